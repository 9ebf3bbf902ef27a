// The real program in a real terminal: start-up, the menu, About, the exits.
#include "tmux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A scratch home directory with a link to the program in it, so that the
// program's files land there.
class E2eFoundation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        home = scratch_.path();
        fs::create_symlink(KEMBRILO_BINARY, home / "kembrilo");
    }
    TmuxSession::Options Options(int cols = 80, int rows = 25) const {
        TmuxSession::Options o;
        o.cols = cols;
        o.rows = rows;
        o.cwd = home;
        o.program = (home / "kembrilo").string();
        return o;
    }
    ScratchDir scratch_;
    fs::path home;
};

int CountLines(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

} // namespace

TEST_F(E2eFoundation, MenuAboutAndEscWithStandardOutputRedirected) {
    TmuxSession t(Options());
    ASSERT_TRUE(t.WaitForMenu()) << t.Capture();
    const std::vector<std::string> lines = t.Lines();
    ASSERT_GE(lines.size(), 25u);
    EXPECT_NE(lines[0].find("Search and List Users from the Wildcat BBS Database"),
              std::string::npos);
    EXPECT_NE(lines[7].find("Exit to DOS"), std::string::npos);

    // Right twice reaches About; its box replaces the work box.
    t.Send({"Right"});
    t.Send({"Right"});
    t.Send({"Enter"});
    ASSERT_TRUE(t.WaitFor("Norve:")) << t.Capture();
    t.Send({"x"});
    // The menu stays on screen under the box: wait for the box to go.
    EXPECT_TRUE(t.WaitGone("Norve:")) << t.Capture();
    EXPECT_NE(t.Capture().find("Perform  Search"), std::string::npos) << t.Capture();

    t.Escape();
    EXPECT_EQ(t.WaitExit(), 0) << t.Capture();
    const std::string out = t.Stdout();
    EXPECT_EQ(CountLines(out), 5) << out;
    EXPECT_EQ(out.rfind("KEMBRILO.EXE", 0), 0u) << out;
    EXPECT_EQ(fs::file_size(home / "KEMBRILO.DEF"), 1141u);
}

TEST_F(E2eFoundation, ExitCellEndsTheProgram) {
    TmuxSession t(Options());
    ASSERT_TRUE(t.WaitForMenu()) << t.Capture();
    t.Send({"End"});
    t.Send({"Enter"});
    EXPECT_EQ(t.WaitExit(), 0) << t.Capture();
    EXPECT_EQ(CountLines(t.Stdout()), 5);
}

TEST_F(E2eFoundation, SmallTerminalIsRefusedButTheSettingsFileIsCreated) {
    // Too narrow, and one row too short.
    for (const auto& [cols, rows] : {std::pair{40, 25}, std::pair{80, 24}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        fs::remove(home / "KEMBRILO.DEF");
        TmuxSession t(Options(cols, rows));
        EXPECT_EQ(t.WaitExit(), 10) << t.Capture();
        EXPECT_EQ(t.Stdout(), "\n80 x 25 character display required\n");
        EXPECT_EQ(fs::file_size(home / "KEMBRILO.DEF"), 1141u);
    }
}

TEST_F(E2eFoundation, TerminalWithoutColoursRunsMonochrome) {
    TmuxSession::Options o = Options();
    o.term = "vt100";
    TmuxSession t(o);
    ASSERT_TRUE(t.WaitForMenu()) << t.Capture();
    t.Escape();
    EXPECT_EQ(t.WaitExit(), 0) << t.Capture();
}

TEST_F(E2eFoundation, SigtermLeavesTheTerminalUsable) {
    TmuxSession t(Options());
    ASSERT_TRUE(t.WaitForMenu()) << t.Capture();
    // The program itself, also when it runs under a wrapper such as valgrind.
    RunCommand("pkill -TERM -f " + ShellQuote("(^| )" + (home / "kembrilo").string() + "$"));
    const int code = t.WaitExit();
    EXPECT_EQ(code, 128 + 15) << t.Capture();
    // Back on the normal screen: the menu is gone.
    EXPECT_EQ(t.Capture().find("Perform  Search"), std::string::npos) << t.Capture();
    EXPECT_EQ(fs::file_size(home / "KEMBRILO.DEF"), 1141u);
}
