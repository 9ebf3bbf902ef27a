// README.md's Quick start and First run, done as a newcomer does them: every
// command of their command blocks, with a scratch directory standing for the
// board's /srv/bbs, the keys the steps name, and the outcome each step
// promises. A command block that changes must change its check here too: the
// first test lists the commands these checks are written for.
#include "tmux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUserBytes = 733;
constexpr std::size_t kDefsBytes = 1141;
const fs::path kSource = KEMBRILO_SOURCE_DIR;
const fs::path kBuild = fs::path(KEMBRILO_BINARY).parent_path();

// The commands of the fenced blocks in the README's sections from "## Quick
// start" to the section after "## First run", in order: one per line, without
// indentation and without a trailing comment.
std::vector<std::string> ReadmeCommands() {
    std::ifstream in(kSource / "README.md");
    std::vector<std::string> commands;
    bool in_sections = false, in_block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            in_sections = line == "## Quick start" || line == "## First run";
        const std::size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos) continue;
        line.erase(0, text);
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            continue;
        }
        if (!in_sections || !in_block) continue;
        if (const std::size_t comment = line.find("  #"); comment != std::string::npos)
            line.erase(line.find_last_not_of(' ', comment) + 1);
        commands.push_back(line);
    }
    return commands;
}

// What `make -n TARGET` would run, with the build directories given.
std::string MakeDryRun(const std::string& target, const std::string& variables) {
    return CommandOutput("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C " +
                         ShellQuote(kSource.string()) + " " + target + " " + variables + " 2>&1");
}

std::string FileText(const fs::path& path) {
    return ReadWholeFile(path);
}

TEST(ReadmeE2E, CommandBlocksAreTheOnesCheckedHere) {
    const std::vector<std::string> expected = {
        "make demo",
        "make test",
        "kembrilo --home /srv/bbs",
        "kembrilo-export --home /srv/bbs -o /srv/bbs/mailing.csv",
    };
    EXPECT_EQ(ReadmeCommands(), expected);
}

// make test: every test in the optimised build and in one with AddressSanitizer
// and UBSan (this suite is one of those runs, so it is not started here).
TEST(ReadmeE2E, MakeTestRunsTheTestsInBothBuilds) {
    ScratchDir scratch("readme");
    const std::string build = (scratch.path() / "b").string();
    const std::string asan = (scratch.path() / "a").string();
    const std::string plan = MakeDryRun("test", "BUILD=" + build + " ASAN_BUILD=" + asan);
    EXPECT_NE(plan.find("-B " + asan + " -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEMBRILO_SANITIZE=ON"),
              std::string::npos)
        << plan;
    EXPECT_NE(plan.find("ctest --test-dir " + build), std::string::npos) << plan;
    EXPECT_NE(plan.find("ctest --test-dir " + asan), std::string::npos) << plan;
}

// make demo: 2,500 sample users in demo/data/ALLUSERS.DAT, the program started
// on them with its settings in demo/, which a second demo keeps.
TEST(ReadmeE2E, MakeDemoStartsTheProgramOnSampleUsersAndKeepsItsSettings) {
    const std::string plan = MakeDryRun("demo", "BUILD=" + kBuild.string());
    ASSERT_NE(plan.find("tools/demo.sh " + kBuild.string()), std::string::npos) << plan;

    // The demo script run from a copy, so that its demo/ is a scratch one.
    ScratchDir scratch("readme");
    ASSERT_FALSE(scratch.path().empty());
    fs::create_directories(scratch.path() / "tools");
    fs::copy_file(kSource / "tools/demo.sh", scratch.path() / "tools/demo.sh");
    const fs::path demo = scratch.path() / "demo";
    TmuxSession::Options options;
    options.cwd = scratch.path();
    options.program = (scratch.path() / "tools/demo.sh").string();
    options.args = {kBuild.string()};
    options.wrapper = ""; // a shell script, not the program
    options.time_scale = 1;
    std::string why;
    {
        TmuxSession session(options);
        ASSERT_TRUE(session.WaitForMenu(&why)) << why;
        EXPECT_EQ(fs::file_size(demo / "data/ALLUSERS.DAT"), 2500 * kUserBytes);
        EXPECT_EQ(fs::file_size(demo / "KEMBRILO.DEF"), kDefsBytes);

        // Ready to search: the settings lead to the sample users.
        session.Send({"Enter"});
        ASSERT_TRUE(session.WaitFor("Names Compared: 2500")) << session.Capture();
        session.Send({"Space"});
        ASSERT_TRUE(session.WaitGone("Names Compared:")) << session.Capture();
        EXPECT_EQ(fs::file_size(demo / "CAPTURED.DAT"), 2500 * kUserBytes);

        // A name saved on Name Disqualify.
        session.Send({"Down", "Enter"});
        ASSERT_TRUE(session.WaitFor("Disqualify Name  1:")) << session.Capture();
        session.Send({"-l", "ZQX"});
        session.Send({"M-s"});
        ASSERT_TRUE(session.WaitGone("Disqualify Name  1:")) << session.Capture();
        session.Escape();
        ASSERT_EQ(session.WaitExit(), 0) << session.Capture() << session.Stderr();
    }
    ASSERT_NE(FileText(demo / "KEMBRILO.DEF").find("ZQX"), std::string::npos);

    TmuxSession again(options);
    ASSERT_TRUE(again.WaitForMenu(&why)) << why;
    EXPECT_NE(FileText(demo / "KEMBRILO.DEF").find("ZQX"), std::string::npos);
    again.Escape();
    EXPECT_EQ(again.WaitExit(), 0) << again.Capture() << again.Stderr();
}

class ReadmeFirstRun : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        fs::create_directories(data_);
        fs::create_directories(cwd_);
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                             ShellQuote((data_ / "ALLUSERS.DAT").string()) + " 40"),
                  0);
    }

    // `kembrilo --home /srv/bbs`, started from another directory.
    std::unique_ptr<TmuxSession> Start() {
        TmuxSession::Options options;
        options.cwd = cwd_;
        options.program = KEMBRILO_BINARY;
        options.args = {"--home", bbs_.string()};
        auto session = std::make_unique<TmuxSession>(options);
        std::string why;
        EXPECT_TRUE(session->WaitForMenu(&why)) << why;
        return session;
    }

    // A README command with the scratch board for /srv/bbs and the built
    // exporter for kembrilo-export.
    std::string Command(std::string command) const {
        for (std::size_t at; (at = command.find("/srv/bbs")) != std::string::npos;)
            command.replace(at, 8, bbs_.string());
        const std::string name = "kembrilo-export";
        if (command.rfind(name, 0) == 0) command.replace(0, name.size(), ShellQuote(EXPORT_BINARY));
        return command;
    }

    ScratchDir scratch_{"readme"};
    const fs::path bbs_ = scratch_.path() / "bbs";
    const fs::path data_ = bbs_ / "data";
    const fs::path cwd_ = scratch_.path() / "cwd";
};

// Step 2's warning: a search before the directory is set ends the program
// with status 50 and names the path it looked for.
TEST_F(ReadmeFirstRun, ASearchBeforeTheDirectoryIsSetEndsTheProgram) {
    auto session = Start();
    ASSERT_TRUE(session);
    EXPECT_EQ(FileText(bbs_ / "KEMBRILO.DEF").size(), kDefsBytes);
    EXPECT_NE(FileText(bbs_ / "KEMBRILO.DEF").find("C:\\WILDCAT\\DATA\\"), std::string::npos);
    session->Send({"Enter"});
    EXPECT_EQ(session->WaitExit(), 50) << session->Capture();
    EXPECT_NE(session->Stderr().find("C:\\WILDCAT\\DATA\\ALLUSERS.DAT"), std::string::npos)
        << session->Stderr();
}

// Steps 1 to 6 and what an envelope run does to the field selection.
TEST_F(ReadmeFirstRun, FromTheFirstStartToAListingEnvelopesAndAnExport) {
    auto session = Start();
    ASSERT_TRUE(session);
    TmuxSession& s = *session;

    // 2. Configuration: Down, Down, Right, Enter; Tab; Ctrl-Y; the directory;
    // Alt-S.
    s.Send({"Down", "Down", "Right", "Enter"});
    ASSERT_TRUE(s.WaitFor("ALLUSERS.DAT File Directory")) << s.Capture();
    s.Send({"Tab", "C-y"});
    s.Send({"-l", data_.string() + "/"});
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("ALLUSERS.DAT File Directory")) << s.Capture();
    EXPECT_NE(FileText(bbs_ / "KEMBRILO.DEF").find(data_.string() + "/"), std::string::npos);

    // 4. Perform Search, the top left cell; any key back to the menu.
    s.Send({"Home", "Enter"});
    ASSERT_TRUE(s.WaitFor("Names Compared: 40")) << s.Capture();
    EXPECT_TRUE(s.WaitFor("Names Listed: 40")) << s.Capture();
    // The counters show before the search has put CAPTURED.DAT in place; the
    // prompt after it.
    ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
    EXPECT_EQ(FileText(bbs_ / "CAPTURED.DAT").size(), 40 * kUserBytes);
    s.Send({"x"});
    ASSERT_TRUE(s.WaitGone("Names Compared:")) << s.Capture();

    // 5. Print, the middle cell. Enter asks "Print?"; No stays on the screen.
    s.Send({"Down", "Right", "Enter"});
    ASSERT_TRUE(s.WaitFor("Print Field Names")) << s.Capture();
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Data is Ready!")) << s.Capture();
    s.Send({"n"});
    ASSERT_TRUE(s.WaitGone("Data is Ready!")) << s.Capture();
    EXPECT_FALSE(fs::exists(bbs_ / "CAPTURED.TXT"));
    // Alt-S prints at once: the menu comes back with no question answered.
    s.Send({"M-s"});
    ASSERT_TRUE(s.WaitGone("Print Field Names")) << s.Capture();
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    const std::string listing = FileText(bbs_ / "CAPTURED.TXT");
    EXPECT_NE(listing.find("       Country: "), std::string::npos) << listing.substr(0, 400);

    // 6. The export: the same 40 users.
    ASSERT_EQ(RunCommand(Command("kembrilo-export --home /srv/bbs -o /srv/bbs/mailing.csv")), 0);
    std::istringstream csv(FileText(bbs_ / "mailing.csv"));
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);)
        rows.push_back(row);
    ASSERT_EQ(rows.size(), 41u);
    EXPECT_EQ(rows[0].rfind("company,title,name,address1,address2,city,state,zip,country,phone", 0),
              0u)
        << rows[0];

    // Envelopes: Print Envelopes on, Esc, yes to the save question: saved
    // and printed at once, one envelope a page, each with its Country.
    s.Send({"Enter"});
    ASSERT_TRUE(s.WaitFor("Print Field Names")) << s.Capture();
    s.Send({"Down", "Down", "Down", "Space"});
    ASSERT_TRUE(s.WaitFor("Y Print Envelopes")) << s.Capture();
    s.Escape();
    ASSERT_TRUE(s.WaitFor("Data has Changed")) << s.Capture();
    s.Send({"y"});
    ASSERT_TRUE(s.WaitGone("Print Field Names")) << s.Capture();
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    const std::string envelopes = FileText(bbs_ / "CAPTURED.TXT");
    EXPECT_NE(envelopes.find('\f'), std::string::npos);
    EXPECT_EQ(envelopes.find("       Country: "), std::string::npos);
    EXPECT_NE(envelopes.find(" USA\r\n"), std::string::npos) << envelopes.substr(0, 400);

    // The field selection is the envelope set now: Country, the phone numbers
    // and Comments show N, and the export leaves them out.
    s.Send({"Up", "Enter"});
    ASSERT_TRUE(s.WaitFor("Select which Field(s) to Print")) << s.Capture();
    for (const char* flag : {"Y Company", "Y ZIP", "N Country", "N Voice Phone", "N Data Phone",
                             "N FAX Phone", "N Comments"})
        EXPECT_TRUE(s.WaitFor(std::string(flag) + " ")) << flag << "\n" << s.Capture();
    s.Escape();
    ASSERT_TRUE(s.WaitGone("Select which Field(s) to Print")) << s.Capture();
    ASSERT_EQ(RunCommand(Command("kembrilo-export --home /srv/bbs -o /srv/bbs/mailing.csv")), 0);
    EXPECT_EQ(FileText(bbs_ / "mailing.csv")
                  .rfind("company,title,name,address1,address2,city,state,zip\r\n", 0),
              0u);

    s.Escape();
    EXPECT_EQ(s.WaitExit(), 0) << s.Capture() << s.Stderr();
}

} // namespace
