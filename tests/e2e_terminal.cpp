// The terminal console in a real terminal (tmux): keys as terminals send
// them, glyphs and colours as the terminal receives them, resizes, and the
// terminal given back after a signal.
#include "record_model.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class TerminalE2E : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
    }
    void TearDown() override { session_.reset(); }
    TmuxSession& Start(const std::string& program, const std::string& term,
                       const std::string& locale = "C.UTF-8", int cols = 80, int rows = 25) {
        TmuxSession::Options o;
        o.cols = cols;
        o.rows = rows;
        o.term = term;
        o.locale = locale;
        o.cwd = dir_;
        o.program = program;
        session_ = std::make_unique<TmuxSession>(o);
        return *session_;
    }
    // The program started through a link in dir_, so that dir_ is its home
    // (KEMBRILO.DEF, CAPTURED.DAT); `wrapper` goes before it in the shell.
    TmuxSession& StartAtHome(const std::string& term, const std::string& locale = "C.UTF-8",
                             const std::string& wrapper = "") {
        TmuxSession::Options o = ProgramIn(dir_);
        o.term = term;
        o.locale = locale;
        if (!wrapper.empty()) o.wrapper = wrapper;
        session_ = std::make_unique<TmuxSession>(o);
        return *session_;
    }
    // Settings that point the search at dir_/bbs, with `users` generated users
    // there.
    void MakeBoard(int users) {
        fs::create_directory(dir_ / "bbs");
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(dir_.string()) +
                             " " + ShellQuote((dir_ / "bbs").string()) + " >/dev/null"),
                  0);
        if (users > 0) {
            ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                                 ShellQuote((dir_ / "bbs" / "ALLUSERS.DAT").string()) + " " +
                                 std::to_string(users) + " >/dev/null"),
                      0);
        }
    }
    // The pane's terminal mode as stty shows it.
    std::string PaneMode() const {
        return CommandOutput("stty -F " + ShellQuote(PaneFlag("#{pane_tty}")) + " -a");
    }
    // The terminal as the shell had it: normal screen, cursor shown, keypad
    // off, line editing and echo on.
    // tmux takes the program's last output in its own time: the flags are
    // waited for.
    void ExpectTerminalGivenBack() const {
        EXPECT_EQ(PaneFlagBecomes("#{alternate_on}", "0"), "0");
        EXPECT_EQ(PaneFlagBecomes("#{cursor_flag}", "1"), "1");
        EXPECT_EQ(PaneFlagBecomes("#{keypad_cursor_flag}", "0"), "0");
        const std::string mode = PaneMode();
        EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
        EXPECT_NE(mode.find(" echo "), std::string::npos) << mode;
        EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
        EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
    }
    std::string Tmux(const std::string& args) const {
        return CommandOutput("tmux -S " + ShellQuote(session_->name()) + " " + args +
                             " 2>/dev/null");
    }
    // The screen with its attributes, as tmux re-encodes them (SGR sequences).
    std::string ColourLines() const { return session_->CaptureWithAttributes(); }
    // tmux's value of a format such as #{alternate_on}.
    std::string PaneFlag(const std::string& format) const {
        std::string v = Tmux("display -p -t main " + ShellQuote(format));
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }
    // Waits until the format has the value `want` (tmux takes the program's
    // output in its own time); the value it has in the end.
    std::string PaneFlagBecomes(const std::string& format, const std::string& want) const {
        std::string v;
        session_->WaitUntil([&] { return (v = PaneFlag(format)) == want; });
        return v;
    }
    // Copies what the program sends to the terminal into `log` from now on.
    void StartLog(const fs::path& log) const {
        Tmux("pipe-pane -t main -o " + ShellQuote("cat >> " + ShellQuote(log.string()) +
                                                  "; touch " + ShellQuote(log.string() + ".done")));
    }
    // Ends the copy; true once everything sent so far is in the log.
    bool FinishLog(const fs::path& log) const {
        Tmux("pipe-pane -t main");
        return session_->WaitUntil([&] { return fs::exists(log.string() + ".done"); });
    }
    // Waits until the probe has printed `count` codes.
    bool WaitCodes(std::size_t count) const {
        return session_->WaitUntil([&] {
            const std::string out = session_->Stdout();
            return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        });
    }

    ScratchDir scratch_{"term"};
    fs::path dir_;
    std::unique_ptr<TmuxSession> session_;
};

std::string Repeated(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

// Waits until row `row` of the screen begins with `start`.
bool WaitForLine(const TmuxSession& t, int row, const std::string& start) {
    return t.WaitUntil([&] {
        const std::vector<std::string> lines = t.Lines();
        return static_cast<int>(lines.size()) > row &&
               lines[static_cast<std::size_t>(row)].rfind(start, 0) == 0;
    });
}

// The codes the probe printed, as "4800 5000 ...".
std::string Codes(const std::string& stdout_text) {
    std::string out;
    std::istringstream in(stdout_text);
    std::string line;
    while (std::getline(in, line))
        out += (out.empty() ? "" : " ") + line;
    return out;
}

// Keys as tmux sends them for each terminal type; the terminfo entries
// differ in which of them ncurses knows (Ctrl-Left is kLFT5 in tmux-256color
// and xterm-256color, unknown to screen; Shift-Tab is an extended name on
// the Linux console), so each type takes its own path to the same codes.
TEST_F(TerminalE2E, KeysDecodeToBiosCodesOnEachTerminalType) {
    const std::vector<std::string> keys = {
        "C-Left", "C-Right", "Home",   "End", "IC",  "DC",    "F1", "F10",   "F11",
        "F12",    "BTab",    "BSpace", "C-y", "Tab", "Enter", "Up", "Down",  "Left",
        "Right",  "PPage",   "NPage",  "Y",   "y",   "N",     "n",  "Space",
    };
    const std::string expected = "7300 7400 4700 4F00 5200 5300 3B00 4400 8500 8600 "
                                 "0F00 0E08 1519 0F09 1C0D 4800 5000 4B00 4D00 4900 "
                                 "5100 1559 1579 314E 316E 3920 011B 1F00 2000 1071";
    for (const char* term : {"tmux-256color", "screen", "xterm-256color", "linux"}) {
        SCOPED_TRACE(term);
        TmuxSession& t = Start(KEYPROBE_BINARY, term);
        ASSERT_TRUE(t.WaitFor("ready"));
        t.Send(keys);
        t.Escape(); // Esc alone: the next key waits until it is read
        ASSERT_TRUE(WaitCodes(keys.size() + 1)) << t.Stdout();
        t.Send({"M-s"});
        t.Send({"M-d"});
        t.Send({"q"});
        ASSERT_EQ(t.WaitExit(), 0);
        EXPECT_EQ(Codes(t.Stdout()), expected);
    }
}

TEST_F(TerminalE2E, AltAndUtf8BytesFromTheTerminal) {
    TmuxSession& t = Start(KEYPROBE_BINARY, "tmux-256color");
    ASSERT_TRUE(t.WaitFor("ready"));
    // Raw bytes: the older xterm and screen Ctrl-Left, the rxvt Ctrl-Left,
    // eighth-bit Alt-S, a UTF-8 'é' (code page 437's 0x82, typed as text),
    // ESC then 's'.
    t.Send({"-H", "1b", "5b", "35", "44"});
    t.Send({"-H", "1b", "4f", "64"});
    t.Send({"-H", "f3"});
    ASSERT_TRUE(WaitCodes(3)) << t.Stdout(); // alone, not the start of a UTF-8 'é'
    t.Send({"-H", "c3", "a9"});
    t.Send({"-H", "1b", "73"});
    t.Send({"q"});
    ASSERT_EQ(t.WaitExit(), 0);
    EXPECT_EQ(Codes(t.Stdout()), "7300 7300 1F00 0082 1F00 1071");
}

// In an 8-bit locale every byte with the eighth bit set is a key typed with
// Alt (a terminal in meta mode): Alt-S, Alt-D.
TEST_F(TerminalE2E, EighthBitAltInAnEightBitLocale) {
    TmuxSession& t = Start(KEYPROBE_BINARY, "xterm", "C");
    ASSERT_TRUE(t.WaitFor("ready"));
    t.Send({"-H", "f3"});
    t.Send({"-H", "e4"});
    t.Send({"q"});
    ASSERT_EQ(t.WaitExit(), 0);
    EXPECT_EQ(Codes(t.Stdout()), "1F00 2000 1071");
}

TEST_F(TerminalE2E, MenuGlyphsAndColours) {
    struct Case {
        const char* term;
        const char* locale;
        const char* frame; // the top of the menu box
        SgrState border;   // cell (2, 0): attr_BLW
        SgrState cell;     // cell (3, 30): attr_GRBK
        SgrState selected; // cell (3, 6): attr_GRW
        SgrState title;    // cell (0, 20): attr_WBK
    };
    const Case cases[] = {
        // 256 colours: bright white is colour 15 (SGR 97).
        {"xterm-256color", "C.UTF-8", "┌──────", {97, 44}, {30, 42}, {97, 42}, {30, 47}},
        // 8 colours: bright white is bold white (SGR 1;37).
        {"screen", "C.UTF-8", "┌──────", {37, 44, kBold}, {30, 42}, {37, 42, kBold}, {30, 47}},
        // No UTF-8: the line-drawing set (tmux prints its letters).
        {"xterm-256color", "C", "lqqqqqq", {97, 44}, {30, 42}, {97, 42}, {30, 47}},
        // No colours: light backgrounds in reverse video, bright text bold, so
        // the highlighted cell stands out from the others.
        {"vt100",
         "C.UTF-8",
         "┌──────",
         {0, 0, kBold},
         {0, 0, kReverse},
         {0, 0, kBold},
         {0, 0, kReverse}},
        {"xterm-mono",
         "C",
         "lqqqqqq",
         {0, 0, kBold},
         {0, 0, kReverse},
         {0, 0, kBold},
         {0, 0, kReverse}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.term) + " " + c.locale);
        TmuxSession& t = Start(KEMBRILO_BINARY, c.term, c.locale);
        ASSERT_TRUE(t.WaitFor("Perform  Search"));
        const std::vector<std::string> plain = t.Lines();
        ASSERT_GE(plain.size(), 25u);
        EXPECT_EQ(plain[2].rfind(c.frame, 0), 0u) << plain[2];
        const std::string lines = ColourLines();
        ASSERT_GE(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
        const auto expect = [&](int row, int col, SgrState want) {
            const SgrState got = SgrStateAtCell(lines, row, col);
            EXPECT_EQ(got.fg, want.fg) << "row " << row << " col " << col;
            EXPECT_EQ(got.bg, want.bg) << "row " << row << " col " << col;
            EXPECT_EQ(got.attrs & ~kBlink, want.attrs) << "row " << row << " col " << col;
        };
        expect(2, 0, c.border);
        expect(3, 30, c.cell);
        expect(3, 6, c.selected);
        expect(0, 20, c.title);
        t.Escape();
        EXPECT_EQ(t.WaitExit(), 0);
    }
}

TEST_F(TerminalE2E, AltSIsOneKeyAndEscAloneExitsPromptly) {
    TmuxSession& t = Start(KEMBRILO_BINARY, "tmux-256color");
    ASSERT_TRUE(t.WaitFor("Perform  Search"));
    // Read as Esc and 's', Alt-S would end the program at the menu.
    t.Send({"M-s"});
    EXPECT_EQ(t.WaitExit(milliseconds(400)), -1);
    const auto start = std::chrono::steady_clock::now();
    t.Send({"Escape"});
    EXPECT_EQ(t.WaitExit(milliseconds(2000)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

TEST_F(TerminalE2E, AHighlightMoveSendsOnlyTheChange) {
    TmuxSession& t = Start(KEMBRILO_BINARY, "xterm-256color");
    ASSERT_TRUE(t.WaitFor("Perform  Search"));
    const fs::path log = dir_ / "pane.log";
    StartLog(log);
    t.Send({"Right"});
    ASSERT_TRUE(t.WaitUntil([&] {
        const SgrState c = SgrStateAtCell(ColourLines(), 3, 32);
        return c.bg == 42 && c.fg == 97;
    }));
    ASSERT_TRUE(FinishLog(log));
    // Two cells of 19 characters change colour: about 90 bytes with ncurses.
    const std::size_t bytes = ReadWholeFile(log).size();
    EXPECT_GT(bytes, 38u);
    EXPECT_LT(bytes, 200u);
    t.Escape();
    EXPECT_EQ(t.WaitExit(), 0);
}

TEST_F(TerminalE2E, ResizesRepaintAndASmallTerminalKeepsRunning) {
    TmuxSession& t = Start(KEMBRILO_BINARY, "tmux-256color");
    ASSERT_TRUE(t.WaitFor("Perform  Search"));
    Tmux("resize-window -t main -x 50 -y 12");
    ASSERT_TRUE(t.WaitFor("Search and List Users"));
    t.Send({"Right"});
    Tmux("resize-window -t main -x 100 -y 30");
    // The part cut off before comes back at the top-left.
    ASSERT_TRUE(t.WaitFor("Exit to DOS"));
    const std::vector<std::string> lines = t.Lines();
    ASSERT_GE(lines.size(), 24u);
    EXPECT_NE(lines[23].find("┘"), std::string::npos);
    // The highlight moved while the terminal was small.
    const SgrState selected = SgrStateAtCell(ColourLines(), 3, 32);
    EXPECT_EQ(selected.fg, 97);
    EXPECT_EQ(selected.bg, 42);
    t.Escape();
    EXPECT_EQ(t.WaitExit(), 0);
}

TEST_F(TerminalE2E, CursorVisibilityPositionAndShape) {
    struct Case {
        const char* term;
        bool shapes; // the terminal gets DECSCUSR
    };
    for (const Case c : {Case{"tmux-256color", true}, Case{"linux", false}}) {
        SCOPED_TRACE(c.term);
        TmuxSession& t = Start(KEYPROBE_BINARY, c.term);
        ASSERT_TRUE(t.WaitFor("ready"));
        const fs::path log = dir_ / (std::string(c.term) + ".log");
        StartLog(log);
        // The log is written by a pipe: wait for a sequence rather than a time.
        const auto log_has = [&](const std::string& needle, std::size_t from) {
            std::size_t at = std::string::npos;
            t.WaitUntil(
                [&] { return (at = ReadWholeFile(log).find(needle, from)) != std::string::npos; });
            return at;
        };
        t.Send({"C-b"}); // block cursor at row 2, column 5
        EXPECT_EQ(PaneFlagBecomes("#{cursor_flag} #{cursor_x} #{cursor_y}", "1 5 2"), "1 5 2");
        std::size_t block_at = std::string::npos;
        if (c.shapes) {
            block_at = log_has("\x1b[1 q", 0);
            EXPECT_NE(block_at, std::string::npos);
        }
        t.Send({"C-u"}); // underline cursor
        std::size_t underline_at = std::string::npos;
        if (c.shapes && block_at != std::string::npos) {
            underline_at = log_has("\x1b[3 q", block_at);
            EXPECT_NE(underline_at, std::string::npos);
        }
        t.Send({"C-x"}); // hidden
        EXPECT_EQ(PaneFlagBecomes("#{cursor_flag}", "0"), "0");
        t.Send({"q"});
        ASSERT_EQ(t.WaitExit(), 0);
        ASSERT_TRUE(FinishLog(log));
        if (c.shapes) {
            // The terminal's own shape comes back at the end (tmux's Se).
            if (underline_at != std::string::npos) {
                EXPECT_NE(ReadWholeFile(log).find("\x1b[2 q", underline_at), std::string::npos);
            }
        } else {
            EXPECT_EQ(ReadWholeFile(log).find(" q"), std::string::npos);
        }
        EXPECT_EQ(PaneFlagBecomes("#{cursor_flag}", "1"), "1");
    }
}

// Every signal whose default action ends the process gives the terminal back
// first, then ends the program with that signal's status.
TEST_F(TerminalE2E, SignalsGiveTheTerminalBack) {
    struct Case {
        const char* name;
        int sig;
    };
    const Case cases[] = {
        {"TERM", SIGTERM},   {"HUP", SIGHUP},       {"SEGV", SIGSEGV}, {"INT", SIGINT},
        {"QUIT", SIGQUIT},   {"ABRT", SIGABRT},     {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
        {"ALRM", SIGALRM},   {"VTALRM", SIGVTALRM}, {"XCPU", SIGXCPU}, {"TRAP", SIGTRAP},
        {"SYS", SIGSYS},     {"PROF", SIGPROF},     {"IO", SIGIO},     {"PWR", SIGPWR},
        {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmuxSession& t = Start(KEMBRILO_BINARY, "tmux-256color");
        ASSERT_TRUE(t.WaitFor("Perform  Search"));
        ASSERT_EQ(PaneFlag("#{alternate_on}"), "1");
        // The program is the only child of the pane's shell.
        RunCommand("pkill -" + std::to_string(c.sig) + " -P " + PaneFlag("#{pane_pid}"));
        EXPECT_EQ(t.WaitExit(), 128 + c.sig);
        ExpectTerminalGivenBack();
    }
}

// SIGPIPE is ignored, so a write to a closed pipe fails and is reported;
// sent on its own it changes nothing.
TEST_F(TerminalE2E, SigpipeIsIgnored) {
    TmuxSession& t = Start(KEMBRILO_BINARY, "tmux-256color");
    ASSERT_TRUE(t.WaitFor("Perform  Search"));
    RunCommand("pkill -PIPE -P " + PaneFlag("#{pane_pid}"));
    t.Send({"Right"});
    ASSERT_TRUE(t.WaitUntil([&] { return SgrStateAtCell(ColourLines(), 3, 32).fg == 97; }))
        << t.Capture();
    t.Escape();
    EXPECT_EQ(t.WaitExit(), 0);
}

// A search whose CAPTURED.DAT grows past the file-size limit: the write
// fails, and the program ends through its write-error path (status 70 and
// the report) with the terminal given back, instead of dying of SIGXFSZ.
TEST_F(TerminalE2E, FileSizeLimitEndsTheSearchWithTheWriteError) {
    MakeBoard(400); // 400 x 733 bytes, past a limit of 100 KiB
    TmuxSession& t =
        StartAtHome("tmux-256color", "C.UTF-8", "sh -c 'ulimit -f 200 && exec \"$0\"'");
    std::string why;
    ASSERT_TRUE(t.WaitForMenu(&why)) << why;
    t.Send({"Enter"});
    EXPECT_EQ(t.WaitExit(), 70) << t.Capture();
    // The write stops part-way, which the search reports as a full disk.
    EXPECT_NE(t.Stderr().find("PerformSearch():  " + (dir_ / "CAPTURED.$$D").string() + ": "),
              std::string::npos)
        << t.Stderr();
    ExpectTerminalGivenBack();
}

// Terminals that cannot show the screen get the refusal and exit code 10
// before anything is written to them; where the terminal's type is unknown,
// a line on standard error says so.
TEST_F(TerminalE2E, TerminalsThatCannotShowTheScreenAreRefused) {
    struct Case {
        const char* term;
        const char* why; // on standard error; "" for nothing
    };
    const Case cases[] = {
        {"dumb", ""}, // no cursor addressing
        {"kembrilo-no-such-terminal",
         "\"kembrilo-no-such-terminal\" (TERM) has no usable terminfo entry"},
        {"", "TERM is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        TmuxSession& t = Start(KEMBRILO_BINARY, c.term);
        EXPECT_EQ(t.WaitExit(), 10) << t.Capture();
        EXPECT_EQ(t.Stdout(), "\n80 x 25 character display required\n");
        const std::string err = t.Stderr();
        if (*c.why == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // Nothing reached the terminal.
        EXPECT_EQ(t.Capture().find_first_not_of(" \n"), std::string::npos) << t.Capture();
    }
    // No terminal at all: a new session without a controlling terminal.
    const std::string cmd = "cd " + ShellQuote(dir_.string()) + " && setsid -w " +
                            ShellQuote(KEMBRILO_BINARY) + " </dev/null >stdout.txt 2>stderr.txt";
    EXPECT_EQ(RunCommand(cmd), 10);
    EXPECT_EQ(ReadWholeFile(dir_ / "stdout.txt"), "\n80 x 25 character display required\n");
    const std::string err = ReadWholeFile(dir_ / "stderr.txt");
    EXPECT_NE(err.find("no terminal"), std::string::npos) << err;
    EXPECT_NE(err.find("/dev/tty"), std::string::npos) << err;
}

// Out of descriptors at start (ulimit -n 6): the terminal cannot be set up,
// and the report names the limit, not the terminal's type.
TEST_F(TerminalE2E, TooFewDescriptorsAtStartAreReportedAsSuch) {
    MakeBoard(0);
    TmuxSession& t = StartAtHome("tmux-256color", "C.UTF-8", "sh -c 'ulimit -n 6 && exec \"$0\"'");
    EXPECT_EQ(t.WaitExit(), 10) << t.Capture();
    const std::string err = t.Stderr();
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
    EXPECT_EQ(err.find("terminfo"), std::string::npos) << err;
}

// Without Unicode, the half blocks of the drop shadows are cells in the
// shadow's colour (reverse video), not blanks like the cells beside them.
TEST_F(TerminalE2E, ShadowsShowWithoutUnicode) {
    // C, and a UTF-8 locale that is not installed (the program then runs in C).
    for (const char* locale : {"C", "kembrilo_XX.UTF-8"}) {
        SCOPED_TRACE(locale);
        TmuxSession& t = Start(KEMBRILO_BINARY, "xterm-256color", locale);
        ASSERT_TRUE(t.WaitFor("Perform  Search"));
        const std::string lines = ColourLines();
        const SgrState lower = SgrStateAtCell(lines, 3, 23); // "▄" after cell 1
        const SgrState beside = SgrStateAtCell(lines, 3, 24);
        const SgrState upper = SgrStateAtCell(lines, 4, 5); // "▀" under cell 1
        EXPECT_EQ(beside.attrs & kReverse, 0);
        EXPECT_NE(lower.attrs & kReverse, 0);
        EXPECT_NE(upper.attrs & kReverse, 0);
        t.Escape();
        EXPECT_EQ(t.WaitExit(), 0);
    }
}

// Print to file and printer without a printer: the retry box. When the user
// answers y, the box must go at once, although the retry then waits about
// three seconds for the printer.
TEST_F(TerminalE2E, TheRetryBoxGoesAsSoonAsTheUserAnswers) {
    MakeBoard(0);
    // Print to File Only off, Print to File & Printer on, first printer port.
    std::string def = ReadWholeFile(dir_ / "KEMBRILO.DEF");
    ASSERT_EQ(def.size(), kDefsBytes);
    def[kPrintFunctions + 2 * kFileOnly] = 'N';
    def[kPrintFunctions + 2 * kFileAndPrinter] = 'Y';
    def[kPrinterAddressOffset] = 1;
    { std::ofstream(dir_ / "KEMBRILO.DEF", std::ios::binary) << def; }
    ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                         ShellQuote((dir_ / "CAPTURED.DAT").string()) + " 3 >/dev/null"),
              0);
    TmuxSession& t = StartAtHome("tmux-256color");
    std::string why;
    ASSERT_TRUE(t.WaitForMenu(&why)) << why;
    t.Send({"Down", "Right", "Enter"}); // Print
    ASSERT_TRUE(t.WaitFor("Return Address for Envelopes")) << t.Capture();
    t.Send({"Enter"});
    ASSERT_TRUE(t.WaitFor("Data is Ready!")) << t.Capture();
    t.Send({"y"});
    ASSERT_TRUE(t.WaitFor("Printer Not Ready!", milliseconds(15000))) << t.Capture();
    t.Send({"y"});
    ASSERT_TRUE(t.WaitGone("Printer Not Ready!", milliseconds(1000)))
        << "the retry box stays while the printer is tried again:\n"
        << t.Capture();
    EXPECT_NE(t.Capture().find("Data is Ready!"), std::string::npos) << t.Capture();
    // The box comes back when the retry fails; Esc gives up.
    ASSERT_TRUE(t.WaitFor("Printer Not Ready!", milliseconds(15000))) << t.Capture();
    t.Escape();
    // Back at the menu (which stays on screen under the print screen).
    EXPECT_TRUE(t.WaitGone("Return Address for Envelopes", milliseconds(15000))) << t.Capture();
    t.Escape();
    EXPECT_EQ(t.WaitExit(milliseconds(15000)), 0) << t.Capture();
}

// A long search is stopped with SIGTSTP and goes on after SIGCONT, as a job
// of a job-control shell: while it is stopped the shell has its terminal
// back, and afterwards the whole screen is there again, frames and shadows
// included. A resize while it runs is shown at once too.
TEST_F(TerminalE2E, StopResumeAndResizeDuringASearch) {
    MakeBoard(0);
    std::string settings = ReadWholeFile(dir_ / "KEMBRILO.DEF");
    ASSERT_EQ(MakeLongSearch(dir_ / "bbs" / "ALLUSERS.DAT", &settings).size(), 100 * kUserBytes);
    std::ofstream(dir_ / "KEMBRILO.DEF", std::ios::binary | std::ios::trunc) << settings;

    TmuxSession& t =
        StartAtHome("tmux-256color", "C.UTF-8",
                    ShellQuote(JOBSHELL_BINARY) + " " + ShellQuote((dir_ / "pid.txt").string()));
    std::string why;
    ASSERT_TRUE(t.WaitForMenu(&why)) << why;
    t.Send({"Enter"});
    const bool searching = t.WaitFor("Names Compared:");
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadWholeFile(dir_ / "pid.txt").c_str()));
    ASSERT_TRUE(searching && pid > 1) << "no search under way:\n" << t.Capture();
    const auto state = [&] {
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    };
    const auto wait_state = [&](const std::function<bool(char)>& ok) {
        return t.WaitUntil([&] { return ok(state()); });
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ::kill(pid, SIGTSTP);
        EXPECT_TRUE(wait_state([](char s) { return s == 'T'; })) << "not stopped: " << state();
        ExpectTerminalGivenBack();
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(wait_state([](char s) { return s != 'T'; }));
        EXPECT_TRUE(WaitForLine(t, 23, "└────")) << t.Capture();
        const std::vector<std::string> lines = t.Lines();
        ASSERT_GE(lines.size(), 24u);
        EXPECT_EQ(lines[2].rfind("┌────", 0), 0u) << t.Capture();
        EXPECT_EQ(lines[3].rfind("│", 0), 0u) << t.Capture();
        EXPECT_NE(lines[3].find("▄"), std::string::npos) << t.Capture();
        EXPECT_NE(lines[4].find("▀▀▀▀"), std::string::npos) << t.Capture();
        EXPECT_NE(lines[11].find("Names Compared:"), std::string::npos) << t.Capture();
        EXPECT_EQ(PaneFlag("#{alternate_on}"), "1");
        EXPECT_NE(PaneMode().find("-icanon"), std::string::npos) << "raw mode again";
    }
    // A resize while the search runs: the part that fits, then all of it.
    Tmux("resize-window -t main -x 60 -y 20");
    EXPECT_TRUE(WaitForLine(t, 2, "┌" + Repeated("─", 59))) << t.Capture();
    EXPECT_TRUE(WaitForLine(t, 11, "│  Names Compared: ")) << t.Capture();
    Tmux("resize-window -t main -x 80 -y 25");
    EXPECT_TRUE(WaitForLine(t, 23, "└" + Repeated("─", 78) + "┘")) << t.Capture();
    EXPECT_EQ(t.Capture().find("Press a key"), std::string::npos) << "still searching";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(t.WaitExit(), 128 + SIGTERM) << t.Capture();
    ExpectTerminalGivenBack();
}

} // namespace
