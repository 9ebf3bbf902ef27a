// The real program ended by SIGTERM or SIGHUP in the middle of a search, of
// an editing screen and of a run of saves: the terminal comes back in its
// normal state and KEMBRILO.DEF stays whole.
#include "record_model.h"
#include "tmux.h"

#include <gtest/gtest.h>

#include <atomic>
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
        ASSERT_FALSE(scratch_.path().empty());
        home_ = scratch_.path();
        fs::create_symlink(KEMBRILO_BINARY, home_ / "kembrilo");
        fs::create_directory(home_ / "bbs");
        // Settings that point the search at bbs/.
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " --defs " + ShellQuote(home_.string()) +
                             " " + ShellQuote((home_ / "bbs").string()) + " >/dev/null"),
                  0);
        settings_ = ReadWholeFile(home_ / "KEMBRILO.DEF");
        ASSERT_EQ(settings_.size(), kDefsBytes);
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
    void TearDown() override { session_.reset(); }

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
        EXPECT_EQ(def.size(), kDefsBytes);
    }

    ScratchDir scratch_;
    fs::path home_;
    std::string settings_;
    std::unique_ptr<TmuxSession> session_;
};

struct SignalCase {
    const char* name;
    int sig;
};
const SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// The user file is a pipe that another program fills: the search has read
// 100 generated users and waits for more when the signal comes.
TEST_F(FaultsE2E, SignalDuringASearch) {
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        const fs::path users = home_ / "users.dat";
        ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " + ShellQuote(users.string()) +
                             " 100 >/dev/null"),
                  0);
        const std::string all = ReadWholeFile(users);
        ASSERT_EQ(all.size(), 100 * kUserBytes);
        const fs::path fifo = home_ / "bbs" / "ALLUSERS.DAT";
        fs::remove(fifo);
        fs::remove(home_ / "CAPTURED.DAT");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

        std::atomic<bool> done{false};
        std::thread board([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY); // waits for the search
            if (fd < 0) return;
            std::size_t off = 0;
            while (off < all.size()) {
                const ssize_t n = ::write(fd, all.data() + off, all.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            while (!done)
                std::this_thread::sleep_for(10ms);
            ::close(fd);
        });

        Start();
        // The counters reach the terminal at most every 30 ms: let that time
        // pass after the menu was shown, so that the first block shows.
        std::this_thread::sleep_for(100ms);
        session_->Send({"Enter"});
        EXPECT_TRUE(session_->WaitFor("Names Compared:")) << session_->Capture();
        std::this_thread::sleep_for(200ms);
        KillAndCheck(c.sig);
        done = true;
        if (board.joinable()) {
            // A writer still waiting for a reader is let go.
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            board.join();
            if (fd >= 0) ::close(fd);
        }

        EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_);
        // CAPTURED.DAT: the whole blocks appended before the signal.
        const std::string captured = ReadWholeFile(home_ / "CAPTURED.DAT");
        EXPECT_EQ(captured.size(), 96 * kUserBytes);
        EXPECT_EQ(captured, all.substr(0, captured.size()));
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

// The save is held in its middle: the temporary file is a pipe that nobody
// reads, so the program waits in its open while it holds KEMBRILO.DEF open
// for the replacement. The signal comes then.
TEST_F(FaultsE2E, SignalInTheMiddleOfASave) {
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        const fs::path temp = home_ / "KEMBRILO.$$$";
        fs::remove(temp);
        ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
        Start();
        session_->Send({"End", "Left", "Enter"}); // Configuration
        ASSERT_TRUE(session_->WaitFor("Printer Port Address")) << session_->Capture();
        session_->Send({"Up", "Space", "M-s"});

        // Wait until the program holds the settings file open for the save.
        const fs::path fds = "/proc/" + std::to_string(ProgramPid()) + "/fd";
        bool saving = false;
        for (int i = 0; i < 100 && !saving; ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                std::error_code ec2;
                if (fs::read_symlink(e.path(), ec2) == home_ / "KEMBRILO.DEF") saving = true;
            }
            if (!saving) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(saving) << "the save did not start";
        KillAndCheck(c.sig);
        EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_) << "the old record, whole";
        fs::remove(temp);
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
            ASSERT_EQ(def.size(), kDefsBytes);
            // Every byte but the printer choice is as before; that is 1, 2 or 3.
            std::string masked = def, expected = settings_;
            masked[kPrinterAddressOffset] = expected[kPrinterAddressOffset] = 0;
            EXPECT_EQ(masked, expected);
            const unsigned char choice = static_cast<unsigned char>(def[kPrinterAddressOffset]);
            EXPECT_TRUE(choice >= 1 && choice <= 3) << int(choice);
            // A record cut short by the signal can only be the temporary file.
            if (fs::exists(home_ / "KEMBRILO.$$$")) {
                EXPECT_LE(fs::file_size(home_ / "KEMBRILO.$$$"), kDefsBytes);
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
