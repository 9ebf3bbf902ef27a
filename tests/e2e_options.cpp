// The real program's command line: the answers it gives without opening the
// screen, and the home directory it takes from --home or KEMBRILO_HOME.
#include "kembrilo.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The order of a directory_iterator is unspecified, so callers can compare with a literal list
    // only after this sort.
    std::sort(names.begin(), names.end());
    return names;
}

// A scratch tree: bin/kembrilo (a link to the program), work/ (the current
// directory), the homes a/ and b/, and a file where a home could be.
class OptionsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty path the names below would be relative and land in the current directory;
        // a fatal failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(dir_.path().empty());
        for (const char* d : {"bin", "work", "a", "b"})
            fs::create_directory(dir_.path() / d);
        // Started through this link, the program has bin/ as its apparent directory, so a file put
        // beside it shows up in Names(bin()).
        fs::create_symlink(KEMBRILO_BINARY, bin() / "kembrilo");
        std::ofstream(dir_.path() / "file") << "not a directory\n";
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path work() const { return dir_.path() / "work"; }

    ScratchDir dir_{"options"};
};

} // namespace

TEST_F(OptionsE2E, AnswersWithoutTheScreenAndCreatesNothing) {
    const std::string a = (dir_.path() / "a").string();
    const std::string file = (dir_.path() / "file").string();
    struct Case {
        const char* what;
        std::string env; // NAME=value, or empty
        std::vector<std::string> args;
        int status;
        std::string out_start; // what standard output begins with; "" for nothing
        std::string err_part;  // found on standard error; "" for nothing there
    };
    // Status 2 goes with a command line that is refused, 50 with a home that cannot be entered.
    // Two rows fix the order of the checks: -h answers although the home is a file, and --colour
    // is refused although the home is good.
    const Case cases[] = {
        {"--help", "", {"--help"}, 0, "Usage: kembrilo [--home DIR]\n", ""},
        {"-h", "", {"-h"}, 0, "Usage: kembrilo [--home DIR]\n", ""},
        {"help wins over a home that is no directory", "", {"--home", file, "-h"}, 0, "Usage:", ""},
        {"--version", "", {"--version"}, 0, "kembrilo 1.", ""},
        {"-V", "", {"-V"}, 0, "kembrilo 1.", ""},
        {"unknown long option", "", {"--colour"}, 2, "", "kembrilo: unknown option '--colour'"},
        {"unknown short option", "", {"-x"}, 2, "", "kembrilo: unknown option '-x'"},
        {"an argument", "", {"ALLUSERS.DAT"}, 2, "", "unexpected argument 'ALLUSERS.DAT'"},
        {"--home without its value", "", {"--home"}, 2, "", "option '--home' needs a value"},
        {"empty --home", "", {"--home="}, 2, "", "--home needs a directory"},
        {"--home that is a file",
         "",
         {"--home", file},
         50,
         "",
         "--home " + file + ": Not a directory"},
        {"--home that is missing",
         "",
         {"--home", a + "/none"},
         50,
         "",
         "No such file or directory"},
        {"KEMBRILO_HOME that is a file",
         "KEMBRILO_HOME=" + file,
         {},
         50,
         "",
         "KEMBRILO_HOME=" + file + ": Not a directory"},
        {"a bad option before a good home",
         "KEMBRILO_HOME=" + a,
         {"--colour"},
         2,
         "",
         "'--colour'"},
    };
    const std::string wrapper = E2eWrapperFromEnvironment();
    // Both files lie at the top of the tree, outside the directories checked below for being
    // empty.
    const fs::path out = dir_.path() / "out.txt";
    const fs::path err = dir_.path() / "err.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A KEMBRILO_HOME inherited from the tester's shell would change the rows that set none,
        // so env drops it before a row's own value is added.
        std::string command = "cd " + ShellQuote(work().string()) + " && env -u KEMBRILO_HOME";
        // Skipped when empty, since env would take a quoted empty word as the command to run.
        if (!c.env.empty()) command += " " + ShellQuote(c.env);
        // The wrapper stays unquoted so that the shell splits it into a command and its arguments;
        // an empty one adds just a space.
        command += " " + wrapper + " " + ShellQuote((bin() / "kembrilo").string());
        for (const std::string& arg : c.args)
            command += " " + ShellQuote(arg);
        // Each redirection truncates its file, so no row sees the output of the one before.
        command += " </dev/null >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
        EXPECT_EQ(RunCommand(command), c.status);
        const std::string said = ReadWholeFile(out);
        const std::string complained = ReadWholeFile(err);
        // Silence needs its own comparison: every string begins with "", so the prefix test would
        // pass on any output.
        if (c.out_start.empty()) {
            EXPECT_EQ(said, "");
        } else {
            // Searching backwards from position 0 can match only there, which makes this a prefix
            // test; "kembrilo 1." leaves the rest of the version open.
            EXPECT_EQ(said.rfind(c.out_start, 0), 0u) << said;
        }
        if (c.err_part.empty()) {
            EXPECT_EQ(complained, "");
        } else {
            EXPECT_NE(complained.find(c.err_part), std::string::npos) << complained;
        }
        // Nothing read or created anywhere: no settings, no lock, no banner.
        EXPECT_EQ(Names(bin()), std::vector<std::string>{"kembrilo"});
        EXPECT_TRUE(fs::is_empty(work()));
        EXPECT_TRUE(fs::is_empty(dir_.path() / "a"));
        EXPECT_EQ(ReadWholeFile(dir_.path() / "file"), "not a directory\n");
    }
}

// A search started with each way of naming the home: the settings are read
// from there and CAPTURED.DAT is written there, and nothing appears beside the
// program or in the other directories.
TEST_F(OptionsE2E, SettingsAndCapturedFilesLiveInTheHomeGiven) {
    const fs::path data = dir_.path() / "data";
    fs::create_directory(data);
    ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                         ShellQuote((data / "ALLUSERS.DAT").string()) + " 40 >/dev/null"),
              0);
    const std::string users = ReadWholeFile(data / "ALLUSERS.DAT");
    const std::string a = (dir_.path() / "a").string();
    const std::string b = (dir_.path() / "b").string();
    const std::string backslashed = (dir_.path() / "bs\\home").string();
    const std::string slashed = (dir_.path() / "bs" / "home").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string env;
        std::string home;
        std::string other;
    };
    const Case cases[] = {
        {"--home", {"--home", a}, "", a, b},
        {"KEMBRILO_HOME", {}, "KEMBRILO_HOME=" + b, b, a},
        {"--home over KEMBRILO_HOME", {"--home", b + "/"}, "KEMBRILO_HOME=" + a, b, a},
        {"a relative --home", {"--home", "../a"}, "", a, b},
        // A name of the system, used as written: not bs/home.
        {"a --home with a backslash", {"--home", backslashed}, "", backslashed, slashed},
    };
    fs::create_directory(dir_.path() / "bs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& d : {c.home, c.other}) {
            fs::remove_all(d);
            fs::create_directory(d);
        }
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(c.home) + " " +
                             ShellQuote(data.string() + "/") + " >/dev/null"),
                  0);
        for (const auto& entry : fs::directory_iterator(work()))
            fs::remove_all(entry.path());

        TmuxSession::Options o;
        o.cwd = work();
        o.program = (bin() / "kembrilo").string();
        o.args = c.args;
        if (!c.env.empty()) o.extra_env.push_back(c.env);
        TmuxSession s(o);
        std::string why;
        ASSERT_TRUE(s.WaitForMenu(&why)) << why;
        s.Send({"Enter"});
        ASSERT_TRUE(s.WaitFor("Names Listed: 40")) << s.Capture();
        ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
        s.Send({"Enter"});
        ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
        s.Escape();
        EXPECT_EQ(s.WaitExit(), 0) << s.Stderr();

        EXPECT_EQ(ReadWholeFile(fs::path(c.home) / "CAPTURED.DAT"), users);
        EXPECT_EQ(fs::file_size(fs::path(c.home) / "KEMBRILO.DEF"), sizeof(DEFS));
        EXPECT_EQ(Names(bin()), std::vector<std::string>{"kembrilo"});
        EXPECT_TRUE(fs::is_empty(c.other));
        EXPECT_EQ(Names(work()),
                  (std::vector<std::string>{"exit.txt", "stderr.txt", "stdout.txt"}));
    }
}

// The home is the directory its name led to at the start: a link given as
// --home and re-pointed while the program runs (to a directory the sysop
// never meant, holding users of its own) takes no search, lock, print or
// save there, and a relative user-file directory is the home's.
TEST_F(OptionsE2E, AHomeLinkRepointedWhileTheProgramRunsLeavesItsFilesWhereTheyWere) {
    const fs::path a = dir_.path() / "a";
    const fs::path b = dir_.path() / "b";
    const fs::path link = dir_.path() / "home";
    for (const auto& [home, users] : {std::pair{a, 40}, std::pair{b, 7}}) {
        fs::create_directory(home / "data");
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                             ShellQuote((home / "data" / "ALLUSERS.DAT").string()) + " " +
                             std::to_string(users) + " >/dev/null"),
                  0);
    }
    ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(a.string()) +
                         " data/ >/dev/null"),
              0);
    const std::string settings = ReadWholeFile(a / "KEMBRILO.DEF");
    fs::permissions(b, fs::perms::owner_all);
    fs::create_directory_symlink(a, link);

    TmuxSession::Options o;
    o.cwd = work();
    o.program = (bin() / "kembrilo").string();
    o.args = {"--home", link.string()};
    TmuxSession s(o);
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    fs::create_directory_symlink(b, dir_.path() / "next");
    fs::rename(dir_.path() / "next", link);

    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Names Listed: 40")) << s.Capture();
    ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
    // Print, Alt-S on its options: the settings saved, the listing printed.
    s.Send({"Down", "Right", "Enter"});
    ASSERT_TRUE(s.WaitFor("Return Address for Envelopes")) << s.Capture();
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Return Address for Envelopes")) << s.Capture();
    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Stderr();

    EXPECT_EQ(ReadWholeFile(a / "CAPTURED.DAT"), ReadWholeFile(a / "data" / "ALLUSERS.DAT"));
    EXPECT_EQ(Names(a), (std::vector<std::string>{"CAPTURED.DAT", "CAPTURED.TXT", "KEMBRILO.DEF",
                                                  "KEMBRILO.LCK", "data"}));
    EXPECT_GT(fs::file_size(a / "CAPTURED.TXT"), 0u);
    EXPECT_EQ(ReadWholeFile(a / "KEMBRILO.DEF").size(), settings.size());
    EXPECT_EQ(Names(b), std::vector<std::string>{"data"});
}
