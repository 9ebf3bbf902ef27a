/*
 * Runs a program in a detached tmux session on its own socket and reads back what it did. The
 * constructor builds nested shell commands that start the program and leave its output and exit
 * code as files in the working directory. Later calls send keys or capture the pane through that
 * same socket, and the waiting methods poll those captures and files, with time-outs stretched by
 * the session's time scale. Captures with attributes go through one cell walker, which carries the
 * SGR state from character to character for the lookup functions. The remaining helpers prepare a
 * user file, its settings and the start options.
 */
#include "tmux.h"

#include "kembrilo.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

// Returns an empty string when the generator fails, its file has an unexpected size or the file
// can't be extended. The settings image must already reach past both ZIP offsets, since it is
// overwritten in place.
std::string MakeLongSearch(const std::filesystem::path& users, std::string* settings) {
    constexpr std::size_t kZipAt = offsetof(TUserRec, Zip);
    constexpr std::size_t kZipFlagAt = offsetof(DEFS, ZIPFlag);
    constexpr std::size_t kZipIncludeAt = offsetof(DEFS, ZIPInclude);
    constexpr off_t kRecords = 20'000'000;
    constexpr std::size_t kUsers = 100;
    if (RunCommand(ShellQuote(GENUSERS_BINARY) + " " + ShellQuote(users.string()) + " " +
                   std::to_string(kUsers) + " >/dev/null") != 0)
        return {};
    std::string all = ReadWholeFile(users);
    if (all.size() != kUsers * sizeof(TUserRec)) return {};
    // Each ZIP is a length byte, 5, and five digits, six bytes in all. The literal is split
    // because \x05 followed directly by digits would be read as one longer hex escape.
    for (std::size_t r = 0; r < kUsers; ++r)
        all.replace(r * sizeof(TUserRec) + kZipAt, 6,
                    "\x05"
                    "12345");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is extended. Extending first would be undone by trunc.
    std::ofstream(users, std::ios::binary | std::ios::trunc) << all;
    if (::truncate(users.c_str(), kRecords * static_cast<off_t>(sizeof(TUserRec))) != 0) return {};
    (*settings)[kZipFlagAt] = 1;
    // The explicit length 6 keeps the closing NUL. Here the text starts at the first byte, without
    // the length byte used in the user records.
    settings->replace(kZipIncludeAt, 6, std::string("12345\0", 6));
    return all;
}

TmuxSession::Options ProgramIn(const std::filesystem::path& home) {
    std::error_code ec;
    // The error code overload keeps a link left by an earlier call for the same directory from
    // throwing.
    std::filesystem::create_symlink(KEMBRILO_BINARY, home / "kembrilo", ec);
    TmuxSession::Options options;
    options.cwd = home;
    options.program = "./kembrilo";
    return options;
}

namespace {

// Applies the parameters of one SGR sequence.
void ApplySgr(const std::string& params_text, SgrState& state) {
    std::vector<int> params;
    std::istringstream in(params_text);
    for (std::string p; std::getline(in, p, ';');)
        params.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
    // An empty parameter list, as in ESC[m, means the same as a single 0: reset.
    if (params.empty()) params.push_back(0);
    for (std::size_t k = 0; k < params.size(); ++k) {
        const int n = params[k];
        if (n == 38 || n == 48) { // extended colour: 5;n or 2;r;g;b follow
            // Skips the colour's own numbers so that they aren't taken for attributes. In 38;5;1
            // the index moves from 0 to 2 and the loop steps to 3; without the skip, the 5 would
            // turn on blink. The 2;r;g;b form needs 4.
            k += k + 1 < params.size() && params[k + 1] == 5 ? 2 : 4;
            continue;
        }
        if (n == 0) state = SgrState{};
        constexpr std::pair<int, int> kOn[] = {
            {1, kBold}, {2, kDim}, {4, kUnderline}, {5, kBlink}, {7, kReverse}};
        for (const auto& [sgr, bit] : kOn)
            if (n == sgr) state.attrs |= bit;
        // SGR has one off code for both bold and dim.
        if (n == 22) state.attrs &= ~(kBold | kDim);
        if (n == 24) state.attrs &= ~kUnderline;
        if (n == 25) state.attrs &= ~kBlink;
        if (n == 27) state.attrs &= ~kReverse;
        if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) state.fg = n;
        if (n == 39) state.fg = 0;
        if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) state.bg = n;
        if (n == 49) state.bg = 0;
    }
}

} // namespace

void ForEachCell(const std::string& capture, const std::function<bool(const Cell&)>& visit) {
    // One cell lives through the whole walk, so attributes carry over line ends until a sequence
    // changes them.
    Cell cell;
    for (std::size_t i = 0; i < capture.size();) {
        const unsigned char c = static_cast<unsigned char>(capture[i]);
        if (c == '\x1b' && i + 1 < capture.size() && capture[i + 1] == '[') {
            const std::size_t end = capture.find_first_not_of("0123456789;", i + 2);
            // A sequence cut off at the end of the capture ends the walk.
            if (end == std::string::npos) return;
            if (capture[end] == 'm') ApplySgr(capture.substr(i + 2, end - i - 2), cell.sgr);
            i = end + 1;
            continue;
        }
        if (c == '\n') {
            ++cell.row;
            cell.col = 0;
            ++i;
            continue;
        }
        if (c < 0x20) { // tmux's SO and SI around line-drawing letters
            ++i;
            continue;
        }
        cell.at = i;
        if (!visit(cell)) return;
        ++cell.col;
        ++i;
        // Steps over UTF-8 continuation bytes (0x80 to 0xBF), so a three-byte line-drawing
        // character takes one column.
        while (i < capture.size() && (static_cast<unsigned char>(capture[i]) & 0xC0) == 0x80)
            ++i;
    }
}

// With no character at or after the offset, the result is the default state, not the -1 values of
// SgrStateAtCell.
SgrState SgrStateAt(const std::string& capture, std::size_t at) {
    SgrState state;
    ForEachCell(capture, [&](const Cell& cell) {
        if (cell.at < at) return true;
        state = cell.sgr;
        return false;
    });
    return state;
}

SgrState SgrStateAtCell(const std::string& capture, int row, int col) {
    SgrState state{-1, -1, -1};
    ForEachCell(capture, [&](const Cell& cell) {
        // Cells come in reading order, so the first one at or past the wanted place settles it. If
        // a row is too short, the next row's first cell stops the walk and the -1 values stay.
        if (cell.row < row || (cell.row == row && cell.col < col)) return true;
        if (cell.row == row && cell.col == col) state = cell.sgr;
        return false;
    });
    return state;
}

std::string E2eWrapperFromEnvironment() {
    const char* wrapper = std::getenv("KEMBRILO_E2E_WRAPPER");
    return wrapper != nullptr ? wrapper : "";
}

TmuxSession::TmuxSession(const Options& o)
    : cwd_(o.cwd), time_scale_(o.time_scale > 0 ? o.time_scale : 1) {
    name_ = (socket_dir_.path() / "socket").string();
    // No print service unless a test names one: a CUPS scheduler of the
    // machine must not take the printer port of a test.
    std::string env = "env -u LPDEST -u PRINTER CUPS_SERVER=" +
                      ShellQuote((o.cwd / "no-print-service.sock").string()) +
                      " TERM=" + ShellQuote(o.term) + " LANG=" + ShellQuote(o.locale) +
                      " LC_ALL=" + ShellQuote(o.locale);
    // These follow the defaults because env lets the last assignment of a name win.
    for (const std::string& e : o.extra_env)
        env += " " + ShellQuote(e);
    // The wrapper stays unquoted so that the shell splits it into words.
    const std::string wrapper = o.wrapper.empty() ? "" : o.wrapper + " ";
    std::string args;
    for (const std::string& a : o.args)
        args += " " + ShellQuote(a);
    // The exit code is written only once the program has ended. The sleep then keeps the pane
    // open, so the last screen can still be captured.
    const std::string inner = "cd " + ShellQuote(o.cwd.string()) + " && " + env + " " + wrapper +
                              ShellQuote(o.program) + args +
                              " >stdout.txt 2>stderr.txt; echo $? >exit.txt; sleep 30";
    // A file left by an earlier session in this directory would make WaitExit report the old code.
    std::filesystem::remove(o.cwd / "exit.txt");
    // Quoted twice because two shells read it: one runs the tmux command, the other is started by
    // tmux for the pane. The empty configuration keeps the user's own tmux settings out.
    const std::string cmd = "tmux -S " + ShellQuote(name_) +
                            " -f /dev/null new-session -d -s main -x " + std::to_string(o.cols) +
                            " -y " + std::to_string(o.rows) + " " +
                            ShellQuote("sh -c " + ShellQuote(inner));
    RunCommand(cmd);
    RunCommand("tmux -S " + ShellQuote(name_) + " set-option -g default-terminal " +
               ShellQuote(o.term) + " >/dev/null 2>&1");
}

TmuxSession::~TmuxSession() {
    // This runs before the members are destroyed, so the socket's directory still exists.
    RunCommand("tmux -S " + ShellQuote(name_) + " kill-server >/dev/null 2>&1");
}

void TmuxSession::Send(const std::vector<std::string>& keys) {
    std::string cmd = "tmux -S " + ShellQuote(name_) + " send-keys -t main";
    for (const std::string& k : keys)
        cmd += " " + ShellQuote(k);
    RunCommand(cmd);
}

void TmuxSession::Escape() {
    Send({"Escape"});
}

std::string TmuxSession::Capture() const {
    return CommandOutput("tmux -S " + ShellQuote(name_) + " capture-pane -p -t main");
}

std::string TmuxSession::CaptureWithAttributes() const {
    return CommandOutput("tmux -S " + ShellQuote(name_) + " capture-pane -e -p -t main");
}

std::vector<std::string> TmuxSession::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Capture());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool TmuxSession::WaitUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) const {
    // The qualified name calls the free function; unqualified, this method would be looked up.
    // Scaling happens only here, so 5000 ms at scale 20 becomes 100 seconds.
    return ::WaitUntil(done, timeout * time_scale_);
}

bool TmuxSession::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Capture().find(text) != std::string::npos; }, timeout);
}

// Succeeds at once if the text hasn't appeared yet, so wait for it to show first.
bool TmuxSession::WaitGone(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Capture().find(text) == std::string::npos; }, timeout);
}

namespace {

// The number of characters of a line of a capture (UTF-8).
std::size_t Characters(const std::string& line) {
    std::size_t n = 0;
    // Counts the bytes that begin a character: 80 three-byte characters are 240 bytes but count as
    // 80.
    for (const char c : line)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// True when the main menu is on the screen whole. The screen reaches tmux
// row by row, and may do so in pieces: the menu's grid can show before the
// rows under it. The last row drawn is the bottom of the work box, row 23,
// 80 characters wide.
bool MenuDrawn(const std::vector<std::string>& lines) {
    bool grid = false;
    for (const std::string& line : lines)
        grid = grid || line.find("Perform  Search") != std::string::npos;
    // The size test must come before the access to row 23.
    return grid && lines.size() > 23 && Characters(lines[23]) >= 80;
}

} // namespace

bool TmuxSession::WaitForMenu(std::string* why) const {
    int exit_code = -1;
    bool menu = false;
    // A start-up under a sanitizer on a loaded machine takes seconds; a
    // program that ends instead ends the wait at once.
    WaitUntil(
        [&] {
            menu = MenuDrawn(Lines());
            // A zero time-out stays zero under any scale, so this look at the exit code adds no
            // wait of its own.
            if (!menu) exit_code = WaitExit(std::chrono::milliseconds(0));
            return menu || exit_code >= 0;
        },
        std::chrono::milliseconds(15000));
    if (menu) return true;
    if (why != nullptr)
        *why = "no menu (exit code " + std::to_string(exit_code) + "):\n" + Capture() + Stdout() +
               Stderr();
    return false;
}

int TmuxSession::WaitExit(std::chrono::milliseconds timeout) const {
    int code = -1;
    WaitUntil(
        [&] {
            const std::string rc = ReadWholeFile(cwd_ / "exit.txt");
            // The shell creates the file before echo fills it. The closing newline shows that the
            // whole number has arrived.
            if (rc.empty() || rc.back() != '\n') return false;
            code = std::atoi(rc.c_str());
            return true;
        },
        timeout);
    return code;
}

std::string TmuxSession::Stdout() const {
    return ReadWholeFile(cwd_ / "stdout.txt");
}
std::string TmuxSession::Stderr() const {
    return ReadWholeFile(cwd_ / "stderr.txt");
}
