// The real program in a shared board directory: pipes and devices where its
// files belong never hold it, two copies in one home never mix their runs,
// and a failing search still reports when nobody reads its standard output.
#include "kembrilo.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDefsSize = sizeof(DEFS);
constexpr std::size_t kRecordSize = sizeof(TUserRec);
constexpr std::size_t kPrinterAddressAt = offsetof(DEFS, PrinterAddress);
// How long a refused file may take at most: the program waits for nothing.
constexpr auto kPrompt = 3000ms;

class SharedE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        home_ = dir_.path() / "home";
        fs::create_directories(home_ / "bbs");
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(home_.string()) +
                             " " + ShellQuote((home_ / "bbs").string()) + " >/dev/null"),
                  0);
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                             ShellQuote((home_ / "bbs" / "ALLUSERS.DAT").string()) +
                             " 200 >/dev/null"),
                  0);
        users_ = ReadWholeFile(home_ / "bbs" / "ALLUSERS.DAT");
        settings_ = ReadWholeFile(home_ / "KEMBRILO.DEF");
        ASSERT_EQ(users_.size(), 200 * kRecordSize);
    }
    // A copy of the program with `home` as its home directory, running in
    // its own directory `cwd` (where its session keeps its output files).
    std::unique_ptr<TmuxSession> Copy(const std::string& cwd) {
        TmuxSession::Options o = ProgramIn(home_);
        o.cwd = dir_.path() / cwd;
        fs::create_directories(o.cwd);
        o.program = (home_ / "kembrilo").string();
        return std::make_unique<TmuxSession>(o);
    }
    void Search(TmuxSession& s) {
        s.Send({"Home", "Enter"});
        ASSERT_TRUE(s.WaitFor("Press a key to continue...")) << s.Capture();
        s.Send({"Enter"});
        // The menu stays on screen above the search: wait for its end.
        ASSERT_TRUE(s.WaitGone("Press a key to continue...")) << s.Capture();
    }
    void StartPrint(TmuxSession& s) { s.Send({"Down", "Right", "Enter"}); }

    ScratchDir dir_;
    fs::path home_;
    std::string users_, settings_;
};

TEST_F(SharedE2E, PipesAndDevicesNeverHoldTheProgram) {
    enum class Kind { Fifo, ZeroDevice };
    const fs::path def = home_ / "KEMBRILO.DEF";
    const fs::path txt = home_ / "CAPTURED.TXT";
    struct Case {
        const char* what;
        const char* name;
        Kind kind;
        bool captured_first; // a search runs before the case
        std::vector<std::string> keys;
        // True once the program has done what the case asks; polled.
        std::function<bool(const TmuxSession&)> done;
        int exit_code; // the program's, when the case ends it; else -1
    };
    auto shows = [](const char* text) {
        return [text](const TmuxSession& s) { return s.Capture().find(text) != std::string::npos; };
    };
    auto ends = [](const TmuxSession& s) { return s.WaitExit(0ms) >= 0; };
    const Case cases[] = {
        {"a pipe as the user file", "bbs/ALLUSERS.DAT", Kind::Fifo, false, {"Enter"}, ends, 50},
        {"/dev/zero as the user file",
         "bbs/ALLUSERS.DAT",
         Kind::ZeroDevice,
         false,
         {"Enter"},
         ends,
         50},
        {"a pipe as the settings file at start-up",
         "KEMBRILO.DEF",
         Kind::Fifo,
         false,
         {},
         shows("Perform  Search"),
         -1},
        {"a pipe as the temporary settings file",
         "KEMBRILO.$$$",
         Kind::Fifo,
         false,
         {"End", "Left", "Enter", "Up", "Space", "M-s"},
         [&](const TmuxSession&) {
             const std::string d = ReadWholeFile(def);
             return d.size() == kDefsSize && d[kPrinterAddressAt] == 2;
         },
         -1},
        {"a pipe as the captured file at print time",
         "CAPTURED.DAT",
         Kind::Fifo,
         false,
         {"Down", "Right", "Enter", "M-s"},
         shows("Unable to open CAPTURED.DAT"),
         -1},
        {"a pipe as the listing",
         "CAPTURED.TXT",
         Kind::Fifo,
         true,
         {"Down", "Right", "Enter", "M-s"},
         [&](const TmuxSession&) {
             return fs::is_regular_file(fs::symlink_status(txt)) &&
                    ReadWholeFile(txt).find("Name: ") != std::string::npos;
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = home_ / c.name;
        std::unique_ptr<TmuxSession> s;
        if (c.captured_first) {
            s = Copy("a");
            std::string why;
            ASSERT_TRUE(s->WaitForMenu(&why)) << why;
            Search(*s);
        }
        fs::remove(at);
        if (c.kind == Kind::Fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        else
            fs::create_symlink("/dev/zero", at);
        if (!s) s = Copy("a");
        if (!c.keys.empty()) {
            std::string why;
            ASSERT_TRUE(s->WaitForMenu(&why)) << why;
            s->Send(c.keys);
        }
        // The time limit: nothing the program meets may hold it (longer for a
        // program slowed down by its wrapper).
        EXPECT_TRUE(s->WaitUntil([&] { return c.done(*s); }, kPrompt))
            << s->Capture() << s->Stderr();
        if (c.exit_code >= 0) {
            EXPECT_EQ(s->WaitExit(0ms), c.exit_code);
        }

        const std::string name = c.name;
        if (name == "KEMBRILO.$$$") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << "the pipe is gone";
        }
        if (name == "bbs/ALLUSERS.DAT") {
            EXPECT_NE(s->Stderr().find("ALLUSERS.DAT: the settings name "), std::string::npos)
                << s->Stderr();
        }
        s.reset();
        fs::remove(at);
        if (name == "bbs/ALLUSERS.DAT") std::ofstream(at, std::ios::binary) << users_;
        if (name == "KEMBRILO.DEF") std::ofstream(at, std::ios::binary) << settings_;
        fs::remove(home_ / "CAPTURED.DAT");
        fs::remove(home_ / "CAPTURED.TXT");
    }
}

// Copy A has searched and shows its counters (its run lasts until the key);
// copy B, started beside it, may neither search nor print meanwhile and
// touches nothing; once A is back at its menu, B searches.
TEST_F(SharedE2E, TwoCopiesInOneHomeTakeTurns) {
    auto a = Copy("a");
    auto b = Copy("b");
    std::string why;
    ASSERT_TRUE(a->WaitForMenu(&why)) << why;
    ASSERT_TRUE(b->WaitForMenu(&why)) << why;

    a->Send({"Enter"});
    ASSERT_TRUE(a->WaitFor("Press a key to continue...")) << a->Capture();
    const std::string captured = ReadWholeFile(home_ / "CAPTURED.DAT");
    EXPECT_EQ(captured, users_);
    EXPECT_NE(a->Capture().find("Names Listed: 200"), std::string::npos) << a->Capture();

    // The error line stays five seconds, then B is back at its menu.
    const std::string busy = "Another copy of the program is searching or printing";
    b->Send({"Enter"});
    EXPECT_TRUE(b->WaitFor(busy)) << b->Capture();
    EXPECT_EQ(b->Capture().find("Names Compared:"), std::string::npos) << b->Capture();
    EXPECT_TRUE(b->WaitGone(busy, 8000ms)) << b->Capture();
    StartPrint(*b);
    EXPECT_TRUE(b->WaitFor(busy)) << b->Capture();
    EXPECT_EQ(b->Capture().find("Return Address for Envelopes"), std::string::npos);
    EXPECT_TRUE(b->WaitGone(busy, 8000ms)) << b->Capture();
    EXPECT_EQ(ReadWholeFile(home_ / "CAPTURED.DAT"), captured);
    EXPECT_FALSE(fs::exists(home_ / "CAPTURED.TXT"));

    a->Send({"Enter"});
    ASSERT_TRUE(a->WaitFor("Perform  Search")) << a->Capture();
    Search(*b);
    EXPECT_EQ(ReadWholeFile(home_ / "CAPTURED.DAT"), users_);

    a->Escape();
    b->Escape();
    EXPECT_EQ(a->WaitExit(), 0) << a->Stderr();
    EXPECT_EQ(b->WaitExit(), 0) << b->Stderr();
}

// Standard output goes to a reader that has already gone: the failing
// search still ends with its status and its report on standard error.
TEST_F(SharedE2E, AFailingSearchReportsWithoutAReader) {
    fs::remove(home_ / "bbs" / "ALLUSERS.DAT");
    fs::create_directory(dir_.path() / "a");
    std::ofstream(dir_.path() / "a" / "run.sh")
        << "#!/bin/sh\n{ " << ShellQuote((home_ / "kembrilo").string())
        << "; echo $? >rc.txt; } | true\n";
    fs::permissions(dir_.path() / "a" / "run.sh", fs::perms::owner_all);
    TmuxSession::Options o = ProgramIn(home_);
    o.cwd = dir_.path() / "a";
    o.program = (o.cwd / "run.sh").string();
    TmuxSession s(o);
    std::string why;
    ASSERT_TRUE(s.WaitForMenu(&why)) << why;
    s.Send({"Enter"});
    EXPECT_EQ(s.WaitExit(), 0);
    EXPECT_EQ(ReadWholeFile(o.cwd / "rc.txt"), "50\n");
    const std::string err = s.Stderr();
    EXPECT_NE(err.find("/ALLUSERS.DAT: No such file or directory\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ALLUSERS.DAT: the settings name "), std::string::npos) << err;
}

} // namespace
