// The real program ended by SIGTERM or SIGHUP in the middle of a search, of
// an editing screen and of a run of saves: the terminal comes back in its
// normal state and KEMBRILO.DEF stays whole.
#include "kembrilo.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDefsSize = 1141;
constexpr std::size_t kRecordSize = 733;
constexpr std::size_t kPrinterAddressAt = 925;

std::string CaptureCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

class FaultsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kembrilo-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_symlink(KEMBRILO_BINARY, home_ / "kembrilo");
        fs::create_directory(home_ / "bbs");
        // Settings that point the search at bbs/.
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(home_.string()) +
                             " " + ShellQuote((home_ / "bbs").string()) + " >/dev/null"),
                  0);
        settings_ = ReadWholeFile(home_ / "KEMBRILO.DEF");
        ASSERT_EQ(settings_.size(), kDefsSize);
        // The program runs under a shell that notes its process id (the
        // exec keeps it), and afterwards records the terminal's mode.
        std::ofstream(home_ / "run.sh")
            << "#!/bin/sh\n"
               "sh -c 'echo $$ >pid.txt; exec \"$0\"' \"$PWD/kembrilo\"\n"
               "rc=$?\n"
               "stty -a >stty.txt 2>&1\n"
               "exit $rc\n";
        fs::permissions(home_ / "run.sh", fs::perms::owner_all);
    }
    void TearDown() override {
        session_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    void Start() {
        TmuxSession::Options o;
        o.cwd = home_;
        o.program = (home_ / "run.sh").string();
        session_ = std::make_unique<TmuxSession>(o);
        ASSERT_TRUE(session_->WaitFor("Perform  Search")) << session_->Capture();
    }

    pid_t ProgramPid() const {
        const std::string text = ReadWholeFile(home_ / "pid.txt");
        return static_cast<pid_t>(std::atoi(text.c_str()));
    }

    // Sends the signal to the program and checks what it leaves: the exit
    // code of that signal, the normal screen, echo and canonical input back,
    // and a whole settings file.
    void KillAndCheck(int sig) {
        const pid_t pid = ProgramPid();
        ASSERT_GT(pid, 1);
        ASSERT_EQ(::kill(pid, sig), 0);
        EXPECT_EQ(session_->WaitExit(), 128 + sig) << session_->Capture();
        const std::string alternate = CaptureCommand("tmux -S " + ShellQuote(session_->name()) +
                                                     " display -p -t main '#{alternate_on}'");
        EXPECT_EQ(alternate, "0\n") << "the alternate screen is left";
        EXPECT_EQ(session_->Capture().find("Perform  Search"), std::string::npos)
            << session_->Capture();
        const std::string stty = ReadWholeFile(home_ / "stty.txt");
        EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
        EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
        const std::string def = ReadWholeFile(home_ / "KEMBRILO.DEF");
        EXPECT_EQ(def.size(), kDefsSize);
    }

    fs::path home_;
    std::string settings_;
    std::unique_ptr<TmuxSession> session_;
};

struct SignalCase {
    const char* name;
    int sig;
};
const SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// A long search: 100 generated users whose ZIP is on the include list, then
// a hole of empty records (a sparse file, so it costs no disk) that the ZIP
// test drops, long enough that the search still runs when the signal comes.
TEST_F(FaultsE2E, SignalDuringASearch) {
    const std::string all = MakeLongSearch(home_ / "bbs" / "ALLUSERS.DAT", &settings_);
    ASSERT_EQ(all.size(), 100 * kRecordSize);
    std::ofstream(home_ / "KEMBRILO.DEF", std::ios::binary | std::ios::trunc) << settings_;

    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        fs::remove(home_ / "CAPTURED.DAT");
        Start();
        // The counters reach the terminal at most every 30 ms: let that time
        // pass after the menu was shown, so that the first block shows.
        std::this_thread::sleep_for(100ms);
        session_->Send({"Enter"});
        EXPECT_TRUE(session_->WaitFor("Names Compared:")) << session_->Capture();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(session_->Capture().find("Press a key"), std::string::npos) << "still searching";
        KillAndCheck(c.sig);
        EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_);
        // CAPTURED.DAT: the users of the blocks appended before the signal.
        EXPECT_EQ(ReadWholeFile(home_ / "CAPTURED.DAT"), all);
        session_.reset();
    }
}

TEST_F(FaultsE2E, SignalWhileAScreenIsOpen) {
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        Start();
        session_->Send({"Down", "Enter"}); // the name editor
        ASSERT_TRUE(session_->WaitFor("AltD")) << session_->Capture();
        session_->Send({"-l", "smith"});
        ASSERT_TRUE(session_->WaitFor("smith")) << session_->Capture();
        KillAndCheck(c.sig);
        EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_);
        session_.reset();
    }
}

// A long run of saves is queued on the keyboard (configuration screen, Space
// on the printer port, Alt-S, and again), and the signal comes somewhere in
// the middle: the settings file is always one of the records saved whole.
TEST_F(FaultsE2E, SignalDuringARunOfSaves) {
    int rounds = 0;
    for (int delay_ms : {40, 90, 150, 230, 320, 420}) {
        for (const SignalCase& c : kSignals) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(delay_ms) + " ms");
            ASSERT_EQ(RunCommand("cp " + ShellQuote((home_ / "KEMBRILO.DEF").string()) + " " +
                                 ShellQuote((home_ / "before.def").string())),
                      0);
            Start();
            session_->Send({"End", "Left"}); // Configuration
            std::vector<std::string> keys;
            for (int i = 0; i < 150; ++i)
                for (const char* k : {"Enter", "Up", "Space", "M-s"})
                    keys.push_back(k);
            session_->Send(keys);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            KillAndCheck(c.sig);

            const std::string def = ReadWholeFile(home_ / "KEMBRILO.DEF");
            ASSERT_EQ(def.size(), kDefsSize);
            // Every byte but the printer choice is as before; that is 1, 2 or 3.
            std::string masked = def, expected = settings_;
            masked[kPrinterAddressAt] = expected[kPrinterAddressAt] = 0;
            EXPECT_EQ(masked, expected);
            const unsigned char choice = static_cast<unsigned char>(def[kPrinterAddressAt]);
            EXPECT_TRUE(choice >= 1 && choice <= 3) << int(choice);
            // A record cut short by the signal can only be the temporary file.
            if (fs::exists(home_ / "KEMBRILO.$$$")) {
                EXPECT_LE(fs::file_size(home_ / "KEMBRILO.$$$"), kDefsSize);
            }
            if (ReadWholeFile(home_ / "before.def") != def) ++rounds;
            session_.reset();
            fs::remove(home_ / "pid.txt");
        }
    }
    // The signal came after at least one save most of the time.
    EXPECT_GT(rounds, 0);
}

} // namespace
