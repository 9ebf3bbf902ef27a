// The real program in a real terminal (tmux, 80 x 25): start-up time to the
// complete first screen, the bytes it sends for a highlight move, a typed
// character and a resize, and its peak memory during searches; then the
// search and the print runs end to end, from the key to the last output, on
// tmpfs and on the disk, each against cp of the same bytes.
//
//   bench_terminal [--runs N] [--binary PATH] [--genusers PATH] [--dir DIR]
//                  [--records N,N...] [--cores N] [--verbose] [--disk DIR]
//                  [--e2e-only] [--e2e-runs N] [--search-records N]
//                  [--print-records N]
//
// Everything runs pinned to N processors (3 unless told, or all there are
// when there are fewer), as `taskset -c` pins a process: the tmux server it
// starts and every program in its panes inherit the pin.
//
// Every program runs under this file's own launcher inside the tmux pane: it
// waits on a FIFO for the go, takes the time (CLOCK_MONOTONIC, the same clock
// in every process), forks and execs the program and, when it ends, records
// its peak resident set (ru_maxrss of wait4, what /usr/bin/time -v shows).
// The pane's output goes through tmux pipe-pane to a second helper that
// timestamps every chunk as tmux passes it on. The first screen counts as
// complete at the last chunk before the output goes quiet. The same launcher
// runs the baselines: `true`, a plain-text screen written at once, and a
// minimal ncurses program drawing a full coloured screen.
//
// DIR defaults to $BENCH_DIR, else /dev/shm, else /tmp; the disk's directory
// to $BENCH_DISK_DIR, else the build directory. Needs tmux.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include "kembrilo.h"
#include "measure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Median;
using bench::NowNs;
using bench::Quote;
using bench::Run;
using std::chrono::milliseconds;

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a small file whole: to a temporary name, then renamed, so that a
// reader never sees half of it.
void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    WriteAll(fd, text.data(), text.size());
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

void Sleep(int ms) {
    std::this_thread::sleep_for(milliseconds(ms));
}

// ---- helpers that run inside the pane --------------------------------------

// --launch FIFO OUTBASE TERM PROGRAM [ARGS...]: waits for a byte on FIFO,
// writes OUTBASE.start (the time), runs PROGRAM and writes OUTBASE.end
// ("start end status maxrss_kb").
int Launch(int argc, char* argv[]) {
    if (argc < 6) return 2;
    const std::string fifo = argv[2];
    const std::string out = argv[3];
    ::setenv("TERM", argv[4], 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return 2;
    char go = 0;
    while (::read(fd, &go, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    const int64_t start = NowNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[5], argv + 5);
        _exit(127);
    }
    WriteFileAtomically(out + ".start", std::to_string(start) + "\n");
    if (pid < 0) return 2;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const int64_t end = NowNs();
    WriteFileAtomically(out + ".end", std::to_string(start) + " " + std::to_string(end) + " " +
                                          std::to_string(status) + " " +
                                          std::to_string(usage.ru_maxrss) + "\n");
    return 0;
}

// The log of the pane's output: per chunk an 8-byte time, a 4-byte length and
// the bytes.
struct Chunk {
    int64_t at;
    std::string bytes;
};

// --stamp LOG READY: the pipe-pane reader; READY appears once it runs.
int Stamp(const char* log, const char* ready) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) return 2;
    WriteFileAtomically(ready, "ready\n");
    static char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const int64_t at = NowNs();
        char head[12];
        const uint32_t len = static_cast<uint32_t>(n);
        std::memcpy(head, &at, 8);
        std::memcpy(head + 8, &len, 4);
        std::string record(head, sizeof head);
        record.append(buf, static_cast<std::size_t>(n));
        WriteAll(fd, record.data(), record.size());
    }
    ::close(fd);
    return 0;
}

std::vector<Chunk> ReadLog(const fs::path& log) {
    const std::string raw = ReadWholeFile(log);
    std::vector<Chunk> chunks;
    std::size_t i = 0;
    while (i + 12 <= raw.size()) {
        Chunk c;
        uint32_t len = 0;
        std::memcpy(&c.at, raw.data() + i, 8);
        std::memcpy(&len, raw.data() + i + 8, 4);
        if (i + 12 + len > raw.size()) break;
        c.bytes.assign(raw, i + 12, len);
        chunks.push_back(std::move(c));
        i += 12 + len;
    }
    return chunks;
}

std::size_t PayloadBytes(const std::vector<Chunk>& chunks) {
    std::size_t n = 0;
    for (const Chunk& c : chunks)
        n += c.bytes.size();
    return n;
}

// A block of text characters in a border, in one write: what a terminal
// costs to take a full screen without any library.
constexpr int kCols = 80;
constexpr int kRows = 25;

int PlainScreen() {
    std::string screen = "\x1b[H\x1b[2J";
    for (int row = 0; row < kRows; ++row) {
        std::string line(kCols, static_cast<char>('A' + row % 26));
        screen += line;
        if (row + 1 < kRows) screen += "\r\n";
    }
    WriteAll(1, screen.data(), screen.size());
    char key;
    while (::read(0, &key, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

// A minimal ncurses program: a full 80 x 25 screen of box-drawing characters
// and text in two colour pairs, drawn once, then a key.
int NcursesScreen() {
    std::setlocale(LC_ALL, "");
    initscr();
    raw();
    noecho();
    keypad(stdscr, TRUE);
    if (has_colors()) {
        start_color();
        init_pair(1, COLOR_WHITE, COLOR_BLUE);
        init_pair(2, COLOR_BLACK, COLOR_GREEN);
    }
    for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < kCols; ++col) {
            const short pair = static_cast<short>(1 + (row / 3 + col / 20) % 2);
            if (row % 3 == 0) {
                const wchar_t text[2] = {L'\u2500', L'\0'};
                cchar_t cell;
                setcchar(&cell, text, A_NORMAL, pair, nullptr);
                mvadd_wch(row, col, &cell);
            } else {
                mvaddch(row, col, static_cast<chtype>('a' + (row + col) % 26) | COLOR_PAIR(pair));
            }
        }
    }
    refresh();
    getch();
    endwin();
    return 0;
}

// ---- the harness -------------------------------------------------------------

std::string Self() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("bench_terminal") : self.string();
}

class Pane {
  public:
    // Starts tmux with the launcher waiting for the go, and the pane's output
    // logged. `program` and `args` run in `cwd`.
    Pane(const fs::path& work, const fs::path& cwd, const std::string& term,
         const std::vector<std::string>& program)
        : work_(work) {
        static int counter = 0;
        const std::string tag = std::to_string(counter++);
        socket_ = (work / ("tmux-" + tag)).string();
        fifo_ = (work / ("go-" + tag)).string();
        out_ = (work / ("run-" + tag)).string();
        log_ = work / ("pane-" + tag + ".log");
        const std::string ready = (work / ("ready-" + tag)).string();
        ::mkfifo(fifo_.c_str(), 0600);
        std::string command = "exec " + Quote(Self()) + " --launch " + Quote(fifo_) + " " +
                              Quote(out_) + " " + Quote(term);
        for (const std::string& a : program)
            command += " " + Quote(a);
        Tmux("-f /dev/null new-session -d -s main -x " + std::to_string(kCols) + " -y " +
             std::to_string(kRows) + " -c " + Quote(cwd.string()) + " " + Quote(command));
        Tmux("pipe-pane -t main -o " + Quote("exec " + Quote(Self()) + " --stamp " +
                                             Quote(log_.string()) + " " + Quote(ready)));
        const int64_t until = NowNs() + 3000000000LL;
        while (!fs::exists(ready) && NowNs() < until)
            Sleep(1);
        ok_ = fs::exists(ready);
    }
    ~Pane() {
        Tmux("kill-server");
        if (keys_ != nullptr) ::pclose(keys_); // its client ends with the server
        std::error_code ec;
        fs::remove(socket_, ec);
        fs::remove(fifo_, ec);
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    bool ok() const { return ok_; }

    // Lets the launcher start the program.
    bool Go() {
        const int64_t until = NowNs() + 3000000000LL;
        int fd;
        while ((fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            if (errno != ENXIO || NowNs() > until) return false;
            Sleep(1);
        }
        const bool sent = ::write(fd, "g", 1) == 1;
        ::close(fd);
        return sent;
    }

    std::string Tmux(const std::string& args) const {
        return Output("tmux -S " + Quote(socket_) + " " + args + " 2>/dev/null");
    }
    void Send(const std::vector<std::string>& keys) const {
        std::string args = "send-keys -t main";
        for (const std::string& k : keys)
            args += " " + Quote(k);
        if (keys_ != nullptr) {
            args += "\n";
            std::fputs(args.c_str(), keys_);
            std::fflush(keys_);
            return;
        }
        Tmux(args);
    }

    // Sends the keys from now on through one tmux control-mode client that
    // stays attached, rather than through a tmux client started for each: a
    // user's key reaches the program without a process start first. The
    // client takes no output and leaves the window's size alone.
    bool AttachKeyClient() {
        keys_ = ::popen(("exec tmux -S " + Quote(socket_) +
                         " -C attach-session -f no-output,ignore-size -t main >/dev/null 2>&1")
                            .c_str(),
                        "w");
        if (keys_ == nullptr) return false;
        const int64_t until = NowNs() + 3000000000LL;
        while (Tmux("list-clients -F '#{client_control_mode}'").find('1') == std::string::npos) {
            if (NowNs() > until) return false;
            Sleep(1);
        }
        return Tmux("display-message -p -t main '#{window_width}x#{window_height}'") ==
               std::to_string(kCols) + "x" + std::to_string(kRows) + "\n";
    }
    std::string Screen() const { return Tmux("capture-pane -p -t main"); }
    bool WaitForText(const std::string& text, int timeout_ms) const {
        const int64_t until = NowNs() + int64_t{timeout_ms} * 1000000;
        do {
            if (Screen().find(text) != std::string::npos) return true;
            Sleep(10);
        } while (NowNs() < until);
        return false;
    }

    std::uintmax_t LogSize() const {
        std::error_code ec;
        const std::uintmax_t n = fs::file_size(log_, ec);
        return ec ? 0 : n;
    }
    // Waits until the log has grown past `from` and then stays the same for
    // `quiet_ms`; false when nothing came within `timeout_ms`.
    bool WaitQuiet(std::uintmax_t from, int quiet_ms, int timeout_ms) const {
        const int64_t until = NowNs() + int64_t{timeout_ms} * 1000000;
        std::uintmax_t size = LogSize();
        while (size <= from) {
            if (NowNs() > until) return false;
            Sleep(1);
            size = LogSize();
        }
        int64_t changed = NowNs();
        while (NowNs() - changed < int64_t{quiet_ms} * 1000000) {
            Sleep(2);
            const std::uintmax_t now = LogSize();
            if (now != size) {
                size = now;
                changed = NowNs();
            }
        }
        return true;
    }
    std::vector<Chunk> Log() const { return ReadLog(log_); }

    // The launcher's start time, and its line at the program's end.
    int64_t StartNs() const {
        const int64_t until = NowNs() + 3000000000LL;
        std::string s;
        while ((s = ReadWholeFile(out_ + ".start")).empty() && NowNs() < until)
            Sleep(1);
        return s.empty() ? -1 : std::atoll(s.c_str());
    }
    struct End {
        bool ok = false;
        int64_t start = 0, end = 0;
        int status = 0;
        long maxrss_kb = 0;
    };
    End WaitEnd(int timeout_ms) const {
        End e;
        const int64_t until = NowNs() + int64_t{timeout_ms} * 1000000;
        std::string s;
        while ((s = ReadWholeFile(out_ + ".end")).empty() && NowNs() < until)
            Sleep(2);
        std::istringstream in(s);
        e.ok = static_cast<bool>(in >> e.start >> e.end >> e.status >> e.maxrss_kb);
        return e;
    }

  private:
    fs::path work_;
    std::string socket_, fifo_, out_;
    fs::path log_;
    bool ok_ = false;
    FILE* keys_ = nullptr; // the control-mode client's input, once attached
};

constexpr int kQuietMs = 150;

double Ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

struct Timing {
    std::vector<double> ms; // per run
    std::size_t bytes = 0;  // of the last run's first screen
    bool ok = true;
};

// Start-up of one program through the harness: time from the launch to the
// last byte of the first screen (or, with `to_exit`, to the program's end).
Timing StartUp(const fs::path& work, const fs::path& cwd, const std::string& term,
               const std::vector<std::string>& program, int runs, bool to_exit,
               const std::string& expect) {
    Timing t;
    for (int run = -1; run < runs; ++run) { // run -1 warms the caches
        Pane pane(work, cwd, term, program);
        if (!pane.ok() || !pane.Go()) {
            t.ok = false;
            break;
        }
        const int64_t start = pane.StartNs();
        int64_t done = -1;
        if (to_exit) {
            const Pane::End e = pane.WaitEnd(3000);
            if (e.ok) done = e.end;
        } else if (pane.WaitQuiet(0, kQuietMs, 5000)) {
            const std::vector<Chunk> log = pane.Log();
            if (!log.empty()) done = log.back().at;
            t.bytes = PayloadBytes(log);
            if (!expect.empty() && pane.Screen().find(expect) == std::string::npos) done = -1;
        }
        if (start < 0 || done < 0) {
            t.ok = false;
            break;
        }
        if (run >= 0) t.ms.push_back(Ms(done - start));
    }
    return t;
}

// Bytes the program sends after each of several inputs.
struct Samples {
    std::vector<std::size_t> bytes;
    std::string example; // the bytes of the first sample
    bool ok = true;
};

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b)
            out += "\\e";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Applies `input` and returns the bytes the pane received for it.
template <typename Input> bool Measure(const Pane& pane, Input input, Samples& s) {
    const std::size_t before = pane.Log().size();
    const std::uintmax_t size = pane.LogSize();
    input();
    if (!pane.WaitQuiet(size, kQuietMs, 3000)) {
        s.ok = false;
        return false;
    }
    const std::vector<Chunk> log = pane.Log();
    std::string got;
    for (std::size_t i = before; i < log.size(); ++i)
        got += log[i].bytes;
    if (s.bytes.empty()) s.example = got;
    s.bytes.push_back(got.size());
    return true;
}

struct TermFigures {
    std::string term;
    bool ok = false;
    Samples first, moves, open_editor, typed, backspace, grow, shrink;
};

TermFigures Bytes(const fs::path& work, const fs::path& cwd, const std::string& term,
                  const std::string& program) {
    TermFigures f;
    f.term = term;
    Pane pane(work, cwd, term, {program});
    if (!pane.ok()) return f;
    if (!Measure(
            pane, [&] { pane.Go(); }, f.first))
        return f;
    if (pane.Screen().find("Exit to DOS") == std::string::npos) return f;
    // Each key moves the highlight to another cell.
    for (const char* key : {"Right", "Right", "Down", "Left", "Down", "Up", "Right", "Left"}) {
        if (!Measure(
                pane, [&] { pane.Send({key}); }, f.moves))
            return f;
    }
    if (!Measure(
            pane, [&] { pane.Tmux("resize-window -t main -x 100 -y 30"); }, f.grow))
        return f;
    if (!Measure(
            pane, [&] { pane.Tmux("resize-window -t main -x 80 -y 25"); }, f.shrink))
        return f;
    // Home, Down, Enter: the name editor.
    if (!Measure(
            pane,
            [&] {
                pane.Send({"Home", "Down", "Enter"});
            },
            f.open_editor))
        return f;
    if (pane.Screen().find("Disqualify Name  1:") == std::string::npos) return f;
    for (const char* ch : {"S", "M", "I", "T", "H", "s", "o", "n"}) {
        if (!Measure(
                pane,
                [&] {
                    pane.Send({"-l", ch});
                },
                f.typed))
            return f;
    }
    for (int i = 0; i < 3; ++i) {
        if (!Measure(
                pane, [&] { pane.Send({"BSpace"}); }, f.backspace))
            return f;
    }
    f.ok = true;
    return f;
}

struct MemoryRun {
    std::string what;
    long records = 0;
    long maxrss_kb = -1;
    double search_s = -1;
};

// The program started on the settings of `home`, optionally searching, then
// ended with Esc at the menu; its peak resident set.
MemoryRun Memory(const fs::path& work, const fs::path& home, const std::string& program,
                 long records, bool search) {
    MemoryRun m;
    m.records = records;
    Pane pane(work, home, "tmux-256color", {program});
    if (!pane.ok() || !pane.Go() || !pane.WaitForText("Exit to DOS", 5000)) return m;
    if (search) {
        const int64_t t = NowNs();
        pane.Send({"Enter"});
        if (!pane.WaitForText("Press a key to continue...", 120000)) return m;
        m.search_s = static_cast<double>(NowNs() - t) / 1e9;
        pane.Send({"Enter"});
        const int64_t until = NowNs() + 5000000000LL;
        while (pane.Screen().find("Press a key to continue...") != std::string::npos &&
               NowNs() < until)
            Sleep(10);
    }
    pane.Send({"Escape"});
    const Pane::End e = pane.WaitEnd(5000);
    if (e.ok && WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) m.maxrss_kb = e.maxrss_kb;
    return m;
}

// ---- the search and the print run end to end, against cp ------------------

// Sends keys and times them to the last output chunk once `done` holds for
// the screen and the pane has gone quiet; seconds, -1 on a timeout. The time
// starts before tmux send-keys, so it holds the start of a tmux client too
// (a few milliseconds, against the program). The screen is read (a tmux
// client each time) only when the pane's output has grown and then paused:
// reading it over and over while the program works would take processors
// from the program, which is pinned to the same ones.
double KeysToScreen(const Pane& pane, const std::vector<std::string>& keys,
                    bool (*done)(const std::string& screen), int timeout_ms) {
    constexpr int kPauseMs = 5;
    const int64_t start = NowNs();
    std::uintmax_t seen = pane.LogSize();
    pane.Send(keys);
    const int64_t until = start + int64_t{timeout_ms} * 1000000;
    for (;;) {
        const int64_t left_ms = (until - NowNs()) / 1000000;
        if (left_ms <= 0 || !pane.WaitQuiet(seen, kPauseMs, static_cast<int>(left_ms))) return -1;
        seen = pane.LogSize();
        if (done(pane.Screen())) break;
    }
    if (!pane.WaitQuiet(0, kQuietMs, timeout_ms)) return -1;
    const std::vector<Chunk> log = pane.Log();
    if (log.empty() || log.back().at < start) return -1;
    return static_cast<double>(log.back().at - start) / 1e9;
}

bool ShowsPrompt(const std::string& screen) {
    return screen.find("Press a key to continue...") != std::string::npos;
}
bool PromptGone(const std::string& screen) {
    return !ShowsPrompt(screen);
}
bool ShowsPrintOptions(const std::string& screen) {
    return screen.find("Return Address for Envelopes") != std::string::npos;
}
bool PrintOptionsGone(const std::string& screen) {
    return !ShowsPrintOptions(screen);
}

// A search from the menu and back, untimed.
bool SearchOnce(const Pane& pane) {
    return KeysToScreen(pane, {"Enter"}, ShowsPrompt, 120000) >= 0 &&
           KeysToScreen(pane, {"Enter"}, PromptGone, 5000) >= 0;
}

// The print options screen opened from the Print cell and ready for keys.
bool OpenPrintOptions(const Pane& pane) {
    return KeysToScreen(pane, {"Enter"}, ShowsPrintOptions, 5000) >= 0;
}

struct EndToEnd {
    std::string what;
    std::vector<double> program, cp;
    std::uintmax_t bytes = 0; // of what cp copied
    long maxrss_kb = -1;
    bool ok = false;
};

void ReportEndToEnd(const EndToEnd& e) {
    if (!e.ok) {
        std::printf("  %-56s failed\n", e.what.c_str());
        return;
    }
    const double p = Median(e.program), c = Median(e.cp);
    std::printf("  %-56s %8.3f s %8.3f s %6.2fx %9.1f MB %8ld kB\n", e.what.c_str(), p, c, p / c,
                static_cast<double>(e.bytes) / 1e6, e.maxrss_kb);
}

// The settings of a print run: every field with its label, or envelopes
// (incomplete ones too), to file only.
bool WritePrintSettings(const fs::path& home, bool envelopes) {
    const fs::path path = home / "KEMBRILO.DEF";
    std::string bytes = ReadWholeFile(path);
    if (bytes.size() != sizeof(DEFS)) return false;
    DEFS d;
    std::memcpy(&d, bytes.data(), sizeof d);
    for (int i = 0; i < 30; ++i)
        d.PrintFlags[i].set(i < 20 ? kFlagYes : kFlagNo);
    for (auto& f : d.PrintFunctions)
        f.set(kFlagNo);
    d.PrintFunctions[kFnFileOnly].set(kFlagYes);
    if (envelopes) {
        d.PrintFunctions[kFnEnvelopes].set(kFlagYes);
        d.PrintFunctions[kFnIncompleteEnvelopes].set(kFlagYes);
        std::snprintf(d.ReturnAddress[0], sizeof d.ReturnAddress[0], "Norve BBS");
    } else {
        d.PrintFunctions[kFnFieldNames].set(kFlagYes);
    }
    std::memcpy(bytes.data(), &d, sizeof d);
    WriteFileAtomically(path.string(), bytes);
    return true;
}

// A home on the disk with `records` users and the program's default settings.
bool MakeHome(const fs::path& home, const std::string& binary, const std::string& genusers,
              long records) {
    std::error_code ec;
    fs::create_directories(home / "data", ec);
    fs::create_symlink(binary, home / "kembrilo", ec);
    return Run(Quote(genusers) + " " + Quote((home / "data" / "ALLUSERS.DAT").string()) + " " +
               std::to_string(records)) == 0 &&
           Run(Quote(genusers) + " --defs " + Quote(home.string()) + " " +
               Quote((home / "data").string() + "/") + " >/dev/null") == 0;
}

// Enter on Perform Search to the key prompt, interleaved with cp of the user
// file. The previous run's CAPTURED.DAT is there each time, as it is for the
// user, so its deletion counts.
EndToEnd SearchEndToEnd(const fs::path& work, const fs::path& home, int runs) {
    EndToEnd e;
    const std::string users = (home / "data" / "ALLUSERS.DAT").string();
    const std::string copy = (work / "COPY.DAT").string();
    e.bytes = fs::file_size(users);
    Pane pane(work, home, "tmux-256color", {"./kembrilo"});
    if (!pane.ok() || !pane.Go() || !pane.WaitForText("Exit to DOS", 5000) ||
        !pane.AttachKeyClient() || !SearchOnce(pane))
        return e;
    for (int run = 0; run < runs; ++run) {
        const double c = bench::TimeCp(users, copy);
        ::unlink(copy.c_str());
        const double p = KeysToScreen(pane, {"Enter"}, ShowsPrompt, 120000);
        if (c < 0 || p < 0 || KeysToScreen(pane, {"Enter"}, PromptGone, 5000) < 0) return e;
        e.cp.push_back(c);
        e.program.push_back(p);
    }
    pane.Send({"Escape"});
    const Pane::End end = pane.WaitEnd(5000);
    e.maxrss_kb = end.ok ? end.maxrss_kb : -1;
    e.ok = end.ok && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
    return e;
}

// Alt-S on the print options screen back to the menu, interleaved with cp of
// a file of the output's size (the output itself, copied).
EndToEnd PrintRunEndToEnd(const fs::path& work, const fs::path& home, int runs, bool envelopes) {
    EndToEnd e;
    if (!WritePrintSettings(home, envelopes)) return e;
    const std::string txt = (home / "CAPTURED.TXT").string();
    const std::string source = (work / "OUTPUT.TXT").string();
    const std::string copy = (work / "COPY.TXT").string();
    Pane pane(work, home, "tmux-256color", {"./kembrilo"});
    if (!pane.ok() || !pane.Go() || !pane.WaitForText("Exit to DOS", 5000) ||
        !pane.AttachKeyClient())
        return e;
    // The captured file comes from a search; then Down, Right: the Print cell.
    if (!fs::exists(home / "CAPTURED.DAT") && !SearchOnce(pane)) return e;
    pane.Send({"Down"});
    pane.Send({"Right"});
    if (!OpenPrintOptions(pane) || KeysToScreen(pane, {"M-s"}, PrintOptionsGone, 120000) < 0)
        return e;
    std::error_code ec;
    fs::copy_file(txt, source, fs::copy_options::overwrite_existing, ec);
    if (ec) return e;
    e.bytes = fs::file_size(source);
    for (int run = 0; run < runs; ++run) {
        const double c = bench::TimeCp(source, copy);
        ::unlink(copy.c_str());
        if (c < 0 || !OpenPrintOptions(pane)) return e;
        const double p = KeysToScreen(pane, {"M-s"}, PrintOptionsGone, 120000);
        if (p < 0) return e;
        e.cp.push_back(c);
        e.program.push_back(p);
    }
    pane.Send({"Escape"});
    const Pane::End end = pane.WaitEnd(5000);
    e.maxrss_kb = end.ok ? end.maxrss_kb : -1;
    e.ok = end.ok && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0 &&
           fs::file_size(txt) == e.bytes;
    return e;
}

std::string Range(const std::vector<std::size_t>& v) {
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    if (*lo == *hi)
        std::snprintf(buf, sizeof buf, "%zu", *lo);
    else
        std::snprintf(buf, sizeof buf, "%zu (%zu-%zu)", Median(v), *lo, *hi);
    return buf;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "--launch") == 0) return Launch(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--stamp") == 0) return Stamp(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--plain-screen") == 0) return PlainScreen();
    if (argc == 2 && std::strcmp(argv[1], "--ncurses-screen") == 0) return NcursesScreen();

    const fs::path self_dir = fs::path(Self()).parent_path();
    std::string binary = (self_dir / "kembrilo").string();
    std::string genusers = (self_dir / "genusers").string();
    std::string root = bench::TmpfsRoot();
    int runs = 11;
    bool verbose = false;
    std::vector<long> sizes = {100000, 1000000};
    std::string disk_root = bench::DiskRoot();
    int e2e_runs = 7;
    bool e2e_only = false;
    long search_records = 300000;
    long print_records = 100000;
    int cores = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--binary" && i + 1 < argc)
            binary = argv[++i];
        else if (a == "--genusers" && i + 1 < argc)
            genusers = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--records" && i + 1 < argc) {
            sizes.clear();
            std::istringstream in(argv[++i]);
            std::string n;
            while (std::getline(in, n, ','))
                if (!n.empty()) sizes.push_back(std::atol(n.c_str()));
        } else if (a == "--disk" && i + 1 < argc)
            disk_root = argv[++i];
        else if (a == "--e2e-runs" && i + 1 < argc)
            e2e_runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--search-records" && i + 1 < argc)
            search_records = std::max(1L, std::atol(argv[++i]));
        else if (a == "--print-records" && i + 1 < argc)
            print_records = std::max(1L, std::atol(argv[++i]));
        else if (a == "--e2e-only")
            e2e_only = true;
        else if (a == "--cores" && i + 1 < argc)
            cores = std::max(1, std::atoi(argv[++i]));
        else if (a == "--verbose")
            verbose = true;
        else // tools/bench.sh passes its arguments to every benchmark
            std::fprintf(stderr, "bench_terminal: %s ignored\n", a.c_str());
    }
    {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
            !bench::PinTo(allowed, std::min(cores, CPU_COUNT(&allowed)))) {
            std::fprintf(stderr, "bench_terminal: cannot pin to %d processors\n", cores);
            return 1;
        }
    }
    if (Run("tmux -V >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_terminal: tmux is needed\n");
        return 1;
    }
    binary = fs::absolute(binary).string();

    const fs::path work = bench::MakeWorkDir(root, "term");
    if (work.empty()) {
        std::perror(root.c_str());
        return 1;
    }
    // The program's home directory: a link to the binary there makes it the
    // place of KEMBRILO.DEF.
    const fs::path home = work / "home";
    fs::create_directories(home / "data");
    fs::create_symlink(binary, home / "kembrilo");
    const std::string program = "./kembrilo";
    int rc = 0;

    std::string version = Output("tmux -V");
    while (!version.empty() && version.back() == '\n')
        version.pop_back();
    std::printf("terminal benchmark: %s, %d x %d, C.UTF-8, in %s, on %d processors\n",
                version.c_str(), kCols, kRows, work.c_str(), bench::Processors());

    if (!e2e_only) {
        // Start-up.
        struct Row {
            const char* what;
            std::vector<std::string> program;
            bool to_exit;
            const char* expect;
        };
        const std::string self = Self();
        const Row rows[] = {
            {"true (launch to exit: the harness)", {"/bin/true"}, true, ""},
            {"plain text screen, one write", {self, "--plain-screen"}, false, "AAAA"},
            {"minimal ncurses screen", {self, "--ncurses-screen"}, false, "abcd"},
            {"kembrilo main menu", {program}, false, "Exit to DOS"},
        };
        for (const char* term : {"tmux-256color", "xterm-256color"}) {
            std::printf("\nstart-up to the complete first screen, TERM=%s, median of %d runs\n",
                        term, runs);
            std::printf("  %-36s %9s %9s %9s %7s %8s %8s %10s\n", "", "median", "min", "max",
                        "bytes", "x true", "x plain", "x ncurses");
            std::vector<Timing> timings;
            for (const Row& r : rows)
                timings.push_back(StartUp(work, home, term, r.program, runs, r.to_exit, r.expect));
            const double harness = timings[0].ok ? Median(timings[0].ms) : 0;
            const double plain = timings[1].ok ? Median(timings[1].ms) : 0;
            const double curses = timings[2].ok ? Median(timings[2].ms) : 0;
            for (std::size_t i = 0; i < timings.size(); ++i) {
                const Timing& t = timings[i];
                if (!t.ok) {
                    std::printf("  %-36s failed\n", rows[i].what);
                    rc = 1;
                    continue;
                }
                const double med = Median(t.ms);
                const auto [lo, hi] = std::minmax_element(t.ms.begin(), t.ms.end());
                std::printf("  %-36s %6.2f ms %6.2f ms %6.2f ms %7zu", rows[i].what, med, *lo, *hi,
                            t.bytes);
                if (i >= 1 && harness > 0 && plain > 0 && curses > 0)
                    std::printf(" %6.2f x %6.2f x %8.2f x", med / harness, med / plain,
                                med / curses);
                std::printf("\n");
            }
        }

        // Bytes per input.
        std::vector<TermFigures> figures;
        for (const char* term : {"tmux-256color", "xterm-256color"})
            figures.push_back(Bytes(work, home, term, program));
        std::printf("\nbytes sent to the terminal (median (min-max) of the samples)\n");
        std::printf("  %-40s", "");
        for (const TermFigures& f : figures)
            std::printf(" %-20s", f.term.c_str());
        std::printf("\n");
        const struct {
            const char* what;
            Samples TermFigures::*samples;
        } lines[] = {
            {"first screen (menu)", &TermFigures::first},
            {"highlight move on the menu (8 moves)", &TermFigures::moves},
            {"open the name editor (Down Enter)", &TermFigures::open_editor},
            {"typed character in a name field (8)", &TermFigures::typed},
            {"Backspace in a name field (3)", &TermFigures::backspace},
            {"resize to 100 x 30 (full redraw)", &TermFigures::grow},
            {"resize back to 80 x 25 (full redraw)", &TermFigures::shrink},
        };
        for (const auto& line : lines) {
            std::printf("  %-40s", line.what);
            for (const TermFigures& f : figures)
                std::printf(" %-20s", Range((f.*line.samples).bytes).c_str());
            std::printf("\n");
        }
        for (const TermFigures& f : figures) {
            if (!f.ok) {
                std::printf("  %s: the run stopped early (no output or screen not as expected)\n",
                            f.term.c_str());
                rc = 1;
            }
            if (!f.moves.bytes.empty() && Median(f.moves.bytes) >= 200) {
                std::printf("  %s: a highlight move costs 200 bytes or more\n", f.term.c_str());
                rc = 1;
            }
            if (verbose) {
                std::printf("  %s highlight move: %s\n", f.term.c_str(),
                            Printable(f.moves.example).c_str());
                std::printf("  %s typed character: %s\n", f.term.c_str(),
                            Printable(f.typed.example).c_str());
            }
        }

        // Peak memory of the real program in the terminal.
        std::printf(
            "\npeak memory of the program in tmux (ru_maxrss at its end), TERM=tmux-256color\n");
        std::vector<MemoryRun> memory;
        memory.push_back(Memory(work, home, program, 0, false));
        memory.back().what = "menu, then Esc";
        const fs::path users = home / "data" / "ALLUSERS.DAT";
        for (long n : sizes) {
            std::error_code ec;
            fs::remove(users, ec);
            if (Run(Quote(genusers) + " " + Quote(users.string()) + " " + std::to_string(n)) != 0 ||
                Run(Quote(genusers) + " --defs " + Quote(home.string()) + " " +
                    Quote((home / "data").string() + "/") + " >/dev/null") != 0) {
                std::fprintf(stderr, "bench_terminal: genusers failed\n");
                rc = 1;
                break;
            }
            memory.push_back(Memory(work, home, program, n, true));
            memory.back().what = "search of " + std::to_string(n) + " records";
        }
        for (const MemoryRun& m : memory) {
            if (m.maxrss_kb < 0) {
                std::printf("  %-36s failed\n", m.what.c_str());
                rc = 1;
                continue;
            }
            std::printf("  %-36s %8ld kB", m.what.c_str(), m.maxrss_kb);
            if (m.search_s >= 0) std::printf("   (search on screen in %.2f s)", m.search_s);
            std::printf("\n");
        }
        if (memory.size() >= 3 && memory[1].maxrss_kb > 0 && memory.back().maxrss_kb > 0)
            std::printf("  %ld records: %+ld kB against %ld records\n", memory.back().records,
                        memory.back().maxrss_kb - memory[1].maxrss_kb, memory[1].records);
    }

    // The search and the print run end to end, on tmpfs and on the disk.
    for (const std::string& e2e_root : {root, disk_root}) {
        const std::string disk = bench::MakeWorkDir(e2e_root, "e2e");
        if (disk.empty()) {
            std::perror(e2e_root.c_str());
            rc = 1;
            continue;
        }
        std::printf("\nend to end in tmux against cp of the same bytes, %s %s, %d processors, "
                    "median of %d interleaved runs after one warm-up; load average %s\n",
                    bench::FileSystemType(disk).c_str(), e2e_root.c_str(), bench::Processors(),
                    e2e_runs, bench::LoadAverage().c_str());
        std::printf("  %-56s %10s %10s %7s %12s %11s\n", "", "program", "cp", "ratio", "bytes",
                    "peak memory");
        std::vector<EndToEnd> runs_e2e;
        const fs::path search_home = fs::path(disk) / "search";
        if (MakeHome(search_home, binary, genusers, search_records)) {
            runs_e2e.push_back(SearchEndToEnd(disk, search_home, e2e_runs));
            runs_e2e.back().what =
                "search, Enter to the prompt, " + std::to_string(search_records) + " records";
            ReportEndToEnd(runs_e2e.back());
            std::error_code ec;
            fs::remove_all(search_home, ec);
        }
        const fs::path print_home = fs::path(disk) / "print";
        if (MakeHome(print_home, binary, genusers, print_records)) {
            for (bool envelopes : {false, true}) {
                runs_e2e.push_back(PrintRunEndToEnd(disk, print_home, e2e_runs, envelopes));
                runs_e2e.back().what =
                    std::string(envelopes ? "envelopes" : "listing, every field") +
                    ", Alt-S to the menu, " + std::to_string(print_records) + " records";
                ReportEndToEnd(runs_e2e.back());
            }
        }
        for (const EndToEnd& e : runs_e2e)
            if (!e.ok) rc = 1;
        std::printf("  targets: search <= 1.3x cp, print runs <= 2.0x cp; load average at the "
                    "end %s\n",
                    bench::LoadAverage().c_str());
        std::error_code ec;
        fs::remove_all(disk, ec);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
