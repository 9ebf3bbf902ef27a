// The terminal console in a real terminal (tmux): keys as terminals send
// them, glyphs and colours as the terminal receives them, resizes, and the
// terminal given back after a signal.
#include "tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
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
    std::string Tmux(const std::string& args) const {
        return CommandOutput("tmux -S " + ShellQuote(session_->name()) + " " + args +
                             " 2>/dev/null");
    }
    // The screen with its attributes, as tmux re-encodes them (SGR sequences).
    std::vector<std::string> ColourLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Tmux("capture-pane -e -p -t main"));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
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

// Foreground and background SGR numbers of cell (row, col) of a capture
// (0 where tmux shows the default). tmux carries the attributes from one line
// into the next, so the lines before `row` are read too; `col` counts
// characters, not bytes.
struct CellColour {
    int fg = 0;
    int bg = 0;
};
CellColour ColourAt(const std::vector<std::string>& lines, int row, int col) {
    CellColour c;
    for (int r = 0; r <= row && r < static_cast<int>(lines.size()); ++r) {
        const std::string& line = lines[static_cast<std::size_t>(r)];
        int at = 0;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
                const std::size_t end = line.find('m', i);
                if (end == std::string::npos) break;
                std::istringstream params(line.substr(i + 2, end - i - 2));
                std::string p;
                while (std::getline(params, p, ';')) {
                    const int n = p.empty() ? 0 : std::stoi(p);
                    if (n == 0) c = CellColour{};
                    if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) c.fg = n;
                    if (n >= 40 && n <= 47) c.bg = n;
                }
                i = end + 1;
                continue;
            }
            if (static_cast<unsigned char>(line[i]) < 0x20) { // tmux's SO / SI
                ++i;
                continue;
            }
            if (r == row && at == col) return c;
            ++at;
            ++i;
            while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return CellColour{-1, -1};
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
    // eighth-bit Alt-S, a UTF-8 'é' (no PC key), ESC then 's'.
    t.Send({"-H", "1b", "5b", "35", "44"});
    t.Send({"-H", "1b", "4f", "64"});
    t.Send({"-H", "f3"});
    ASSERT_TRUE(WaitCodes(3)) << t.Stdout(); // alone, not the start of a UTF-8 'é'
    t.Send({"-H", "c3", "a9"});
    t.Send({"-H", "1b", "73"});
    t.Send({"q"});
    ASSERT_EQ(t.WaitExit(), 0);
    EXPECT_EQ(Codes(t.Stdout()), "7300 7300 1F00 FFFF 1F00 1071");
}

TEST_F(TerminalE2E, MenuGlyphsAndColours) {
    struct Case {
        const char* term;
        const char* locale;
        const char* frame;   // the top of the menu box
        CellColour border;   // cell (2, 0): attr_BLW
        CellColour cell;     // cell (3, 30): attr_GRBK
        CellColour selected; // cell (3, 6): attr_GRW
        CellColour title;    // cell (0, 20): attr_WBK
    };
    const Case cases[] = {
        // 256 colours: bright white is colour 15 (SGR 97).
        {"xterm-256color", "C.UTF-8", "┌──────", {97, 44}, {30, 42}, {97, 42}, {30, 47}},
        // 8 colours: bright white is bold white (SGR 1;37, shown here as 37).
        {"screen", "C.UTF-8", "┌──────", {37, 44}, {30, 42}, {37, 42}, {30, 47}},
        // No UTF-8: the line-drawing set (tmux prints its letters).
        {"xterm-256color", "C", "lqqqqqq", {97, 44}, {30, 42}, {97, 42}, {30, 47}},
        // No colours: the monochrome mode, plain cells.
        {"vt100", "C.UTF-8", "┌──────", {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.term) + " " + c.locale);
        TmuxSession& t = Start(KEMBRILO_BINARY, c.term, c.locale);
        ASSERT_TRUE(t.WaitFor("Perform  Search"));
        const std::vector<std::string> plain = t.Lines();
        ASSERT_GE(plain.size(), 25u);
        EXPECT_EQ(plain[2].rfind(c.frame, 0), 0u) << plain[2];
        const std::vector<std::string> lines = ColourLines();
        ASSERT_GE(lines.size(), 4u);
        const auto expect = [&](int row, int col, CellColour want) {
            const CellColour got = ColourAt(lines, row, col);
            EXPECT_EQ(got.fg, want.fg) << "row " << row << " col " << col;
            EXPECT_EQ(got.bg, want.bg) << "row " << row << " col " << col;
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
        const CellColour c = ColourAt(ColourLines(), 3, 32);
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
    const CellColour selected = ColourAt(ColourLines(), 3, 32);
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

TEST_F(TerminalE2E, SignalsGiveTheTerminalBack) {
    for (const char* sig : {"TERM", "HUP", "SEGV"}) {
        SCOPED_TRACE(sig);
        TmuxSession& t = Start(KEMBRILO_BINARY, "tmux-256color");
        ASSERT_TRUE(t.WaitFor("Perform  Search"));
        ASSERT_EQ(PaneFlag("#{alternate_on}"), "1");
        const std::string pane_tty = PaneFlag("#{pane_tty}");
        // The program is the only child of the pane's shell.
        RunCommand("pkill -" + std::string(sig) + " -P " + PaneFlag("#{pane_pid}"));
        const int code = t.WaitExit();
        EXPECT_GT(code, 128);
        EXPECT_EQ(PaneFlagBecomes("#{alternate_on}", "0"), "0");
        EXPECT_EQ(PaneFlagBecomes("#{cursor_flag}", "1"), "1");
        EXPECT_EQ(PaneFlagBecomes("#{keypad_cursor_flag}", "0"), "0");
        const std::string mode = CommandOutput("stty -F " + ShellQuote(pane_tty) + " -a");
        EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
        EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
    }
}

} // namespace
