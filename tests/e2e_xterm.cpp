// The program in a stock xterm (no resources of its own) on a private X
// server (Xvfb), keys typed through the XTEST extension (xdotool): Alt keys
// as a user's keyboard sends them, which tmux cannot show. Xvfb, xterm,
// xdotool and python3 (tests/bindkeys.py) must be installed; a test without
// them fails.
#include "tmux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kDefsSize = 1141;
constexpr std::size_t kDisqualifyNameAt = 128;
constexpr std::size_t kNameSlotSize = 25;
constexpr std::size_t kReturnAddressAt = 981;
constexpr std::size_t kReturnLineSize = 32;
// DECRQM's answer for a private mode: CSI ? 1036 ; 1 $ y (1 set, 2 reset).
constexpr std::size_t kModeAnswerSize = 11;

// Starts `argv` with `env` added to the environment; extra_fd stays open in
// the child under the same number. Returns the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int extra_fd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != extra_fd) close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Ends a process this test started, and collects it.
void Stop(pid_t pid) {
    StopProcess(pid, milliseconds(2000));
}

// An X server of the test's own: Xvfb picks a free display and reports it
// on a pipe (-displayfd), so that tests running side by side never share one.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                      "0", "1024x768x24"},
                     {}, fds[1]);
        close(fds[1]);
        std::string number;
        const auto end = std::chrono::steady_clock::now() + milliseconds(30000);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') {
                name_ = ":" + number;
                break;
            }
            number += c;
        }
        close(fds[0]);
    }
    ~PrivateDisplay() { Stop(pid_); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    // ":N", or empty when the server did not start.
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

class XtermE2E : public testing::Test {
  protected:
    void SetUp() override {
        TmuxSession::Options o = ProgramIn(home_.path());
        program_ = o.program;
        wrapper_ = o.wrapper;
        scale_ = o.time_scale;
    }
    void TearDown() override { StopXterm(); }

    // Runs the program in a stock xterm of 80 x 25 in `locale`; the shell
    // in it notes the terminal's name, sends `before` to the terminal, and
    // after the program notes its exit code and asks xterm for the state of
    // its modes 1036 and 1039 (DECRQM; the answers go to modes.txt).
    void StartXterm(const std::string& locale, const std::string& before) {
        display_ = std::make_unique<PrivateDisplay>();
        ASSERT_FALSE(display_->name().empty())
            << "Xvfb did not start (is the xvfb package installed?)";
        const std::string dir = home_.path().string();
        const std::string inner =
            "cd " + ShellQuote(dir) + " && tty >tty.txt && printf " + ShellQuote(before) + " && " +
            (wrapper_.empty() ? "" : wrapper_ + " ") + ShellQuote(program_) +
            " >stdout.txt 2>stderr.txt; echo $? >exit.txt; stty raw -echo;"
            " printf '\\033[?1036$p\\033[?1039$p';"
            " timeout --foreground 10 dd bs=1 count=" +
            std::to_string(2 * kModeAnswerSize) + " of=modes.txt 2>/dev/null; stty sane";
        // What the terminal is sent is logged, to see what it was told to show.
        xterm_ = Spawn({"xterm", "-geometry", "80x25", "-l", "-lf",
                        (home_.path() / "xterm.log").string(), "-e", "/bin/sh", "-c", inner},
                       {"DISPLAY=" + display_->name(), "LANG=" + locale, "LC_ALL=" + locale});
        ASSERT_GT(xterm_, 0);
        // The window, then the program's raw mode: from then on it takes keys.
        // The window once it is mapped (xterm is the only client of its
        // display), then the keyboard focus on it.
        const std::string found = XdoOutput("search --sync --onlyvisible --classname xterm");
        const std::size_t digits = found.find_first_of("0123456789");
        ASSERT_NE(digits, std::string::npos)
            << "no xterm window (are xterm and xdotool installed?) " << found;
        window_ = found.substr(digits, found.find_first_not_of("0123456789", digits) - digits);
        Xdo("windowfocus --sync " + window_);
        const bool raw = WaitUntil(
            [&] {
                const std::string tty = ReadWholeFile(home_.path() / "tty.txt");
                if (tty.empty()) return false;
                const std::string mode = CommandOutput(
                    "stty -F " + ShellQuote(tty.substr(0, tty.find('\n'))) + " -a 2>/dev/null");
                return mode.find("-icanon") != std::string::npos;
            },
            milliseconds(20000) * scale_);
        ASSERT_TRUE(raw) << "the program did not take the terminal";
    }

    // Binds the keysyms `names` (X names, e.g. udiaeresis) to keys of the
    // display's keyboard of their own while the xterm is open. xdotool types
    // a letter the keyboard lacks by binding a spare key for the moment and
    // taking the binding back at once: a loaded xterm that looks the key up
    // after that finds nothing, and the letter is lost. A letter on a key of
    // its own is typed as 'a' is.
    void BindKeys(const std::string& names) const {
        ASSERT_EQ(RunCommand("DISPLAY=" + display_->name() + " python3 " +
                             ShellQuote(KEMBRILO_SOURCE_DIR "/tests/bindkeys.py") + " " + names),
                  0);
    }

    // The xterm closes with the program.
    void ExpectXtermClosed() {
        if (WaitUntil([&] { return waitpid(xterm_, nullptr, WNOHANG) == xterm_; },
                      milliseconds(10000) * scale_))
            xterm_ = -1;
        EXPECT_EQ(xterm_, -1) << "the xterm is still open";
    }

    // Ends the xterm (when it is still there) and its X server.
    void StopXterm() {
        Stop(xterm_);
        xterm_ = -1;
        display_.reset();
    }

    std::string XdoOutput(const std::string& args) const {
        return CommandOutput("DISPLAY=" + display_->name() + " timeout " +
                             std::to_string(30 * scale_) + " xdotool " + args + " 2>/dev/null");
    }
    // Types keys (xdotool key names) into the focused xterm through XTEST.
    void Xdo(const std::string& args) const {
        const std::string out = CommandOutput("DISPLAY=" + display_->name() + " timeout " +
                                              std::to_string(30 * scale_) + " xdotool " + args +
                                              " 2>&1; echo \"exit $?\"");
        ASSERT_NE(out.find("exit 0\n"), std::string::npos) << "xdotool " << args << ": " << out;
    }

    // The text of a slot of KEMBRILO.DEF, or "(no file)".
    std::string Slot(std::size_t at, std::size_t size) const {
        const std::string def = ReadWholeFile(home_.path() / "KEMBRILO.DEF");
        if (def.size() != kDefsSize) return "(no file)";
        const std::string slot = def.substr(at, size);
        return slot.substr(0, slot.find('\0'));
    }
    // The first disqualified name in KEMBRILO.DEF, or "(no file)".
    std::string FirstName() const { return Slot(kDisqualifyNameAt, kNameSlotSize); }
    bool WaitForFirstName(const std::string& want) const {
        return WaitUntil([&] { return FirstName() == want; }, milliseconds(10000) * scale_);
    }
    int WaitExit() const {
        int code = -1;
        WaitUntil(
            [&] {
                const std::string rc = ReadWholeFile(home_.path() / "exit.txt");
                if (rc.empty() || rc.back() != '\n') return false;
                code = std::atoi(rc.c_str());
                return true;
            },
            milliseconds(10000) * scale_);
        return code;
    }

    ScratchDir home_;
    std::unique_ptr<PrivateDisplay> display_;
    std::string program_;
    std::string wrapper_;
    int scale_ = 1;
    pid_t xterm_ = -1;
    std::string window_;
};

// The name editor's help line names Alt-S (save) and Alt-D (delete). In a
// stock xterm Alt sends the eighth bit, or nothing at all once its meta mode
// is off; the program asks it for ESC and the key.
TEST_F(XtermE2E, AltKeysSaveAndClearInAStockXterm) {
    struct Case {
        const char* locale;
        const char* before; // what the shell sets first
        const char* modes;  // xterm's modes 1036 and 1039 after the program
    };
    const Case cases[] = {
        {"C.UTF-8", "", "\x1b[?1036;2$y\x1b[?1039;2$y"},
        // The user's own setting comes back, not xterm's default.
        {"C", "\x1b[?1036h", "\x1b[?1036;1$y\x1b[?1039;2$y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        for (const char* file : {"KEMBRILO.DEF", "exit.txt", "tty.txt", "modes.txt"})
            fs::remove(home_.path() / file);
        StartXterm(c.locale, c.before);
        // Name Disqualify: "abc" in the first field, Tab, Alt-S saves it.
        Xdo("key --delay 40 Down Return a b c Tab alt+s");
        EXPECT_TRUE(WaitForFirstName("ABC")) << "KEMBRILO.DEF holds \"" << FirstName() << "\"";
        // Back at the menu: the editor again, Alt-D clears the field, Alt-S.
        Xdo("key --delay 40 Return alt+d alt+s");
        EXPECT_TRUE(WaitForFirstName("")) << "KEMBRILO.DEF holds \"" << FirstName() << "\"";
        Xdo("key Escape");
        EXPECT_EQ(WaitExit(), 0) << ReadWholeFile(home_.path() / "stderr.txt");
        const fs::path modes = home_.path() / "modes.txt";
        WaitUntil([&] { return ReadWholeFile(modes).size() == 2 * kModeAnswerSize; },
                  milliseconds(10000) * scale_);
        EXPECT_EQ(ReadWholeFile(modes), c.modes);
        ExpectXtermClosed();
        StopXterm();
    }
}

// Letters typed as a user's keyboard sends them in a UTF-8 xterm: stored as
// their code-page-437 bytes in the name editor and the return-address
// editor; the euro sign, which the code page lacks, types nothing.
TEST_F(XtermE2E, LettersOfTheCodePageAreTypedAsThemselves) {
    std::ofstream(home_.path() / "CAPTURED.DAT").flush(); // nothing to print after the save
    StartXterm("C.UTF-8", "");
    ASSERT_NO_FATAL_FAILURE(BindKeys("ediaeresis udiaeresis ntilde EuroSign"));
    // Each text into a field of its own, then `keys`; each stored text into
    // its slot of KEMBRILO.DEF, slots of `size` bytes from `at` on.
    const auto type_and_check = [&](const std::vector<std::string>& typed, const char* keys,
                                    std::size_t at, std::size_t size,
                                    const std::vector<std::string>& stored) {
        for (const std::string& text : typed) {
            Xdo("type --delay 40 " + ShellQuote(text));
            Xdo("key --delay 40 Tab");
        }
        Xdo(std::string("key --delay 40 ") + keys);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_TRUE(WaitUntil([&] { return Slot(at + size * i, size) == stored[i]; },
                                  milliseconds(10000) * scale_))
                << "field " << i + 1 << ": \"" << Slot(at + size * i, size) << "\"";
        }
    };
    Xdo("key --delay 40 Down Return");
    type_and_check({"zo\xC3\xAB", "M\xC3\xBCller",
                    "Pe\xC3\xB1"
                    "a",
                    "a\xE2\x82\xAC"
                    "b"},
                   "alt+s", kDisqualifyNameAt, kNameSlotSize,
                   {"ZO\x89", "M\x81LLER",
                    "PE\xA4"
                    "A",
                    "AB"});
    // Print (right of Name Disqualify), Edit Return Address, three lines, F10,
    // Alt-S.
    Xdo("key --delay 40 Right Return Up space");
    type_and_check({"zo\xC3\xAB", "M\xC3\xBCller",
                    "Pe\xC3\xB1"
                    "a a\xE2\x82\xAC"
                    "b"},
                   "F10 alt+s", kReturnAddressAt, kReturnLineSize,
                   {"zo\x89", "M\x81ller",
                    "Pe\xA4"
                    "a ab"});
    Xdo("key Escape");
    EXPECT_EQ(WaitExit(), 0) << ReadWholeFile(home_.path() / "stderr.txt");
    // The letters were shown as they were typed, the euro sign never.
    ExpectXtermClosed(); // and its log complete
    const std::string shown = ReadWholeFile(home_.path() / "xterm.log");
    for (const char* letter : {"\xC3\xAB", "\xC3\xBC", "\xC3\xB1"})
        EXPECT_NE(shown.find(letter), std::string::npos) << letter;
    EXPECT_EQ(shown.find("\xE2\x82\xAC"), std::string::npos);
}

} // namespace
