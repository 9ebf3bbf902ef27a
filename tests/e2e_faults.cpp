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
#include <poll.h>
#include <atomic>
#include <climits>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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
        ASSERT_EQ(settings_.size(), sizeof(DEFS));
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
        std::string why;
        ASSERT_TRUE(session_->WaitForMenu(&why)) << why;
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
        // tmux takes the program's last output in its own time.
        std::string alternate;
        session_->WaitUntil([&] {
            alternate = CommandOutput("tmux -S " + ShellQuote(session_->name()) +
                                      " display -p -t main '#{alternate_on}'");
            return alternate == "0\n";
        });
        EXPECT_EQ(alternate, "0\n") << "the alternate screen is left";
        EXPECT_TRUE(session_->WaitGone("Perform  Search")) << session_->Capture();
        const std::string stty = ReadWholeFile(home_ / "stty.txt");
        EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
        EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
        const std::string def = ReadWholeFile(home_ / "KEMBRILO.DEF");
        EXPECT_EQ(def.size(), sizeof(DEFS));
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

// A long search: 100 generated users whose ZIP is on the include list, then
// a hole of empty records (a sparse file, so it costs no disk) that the ZIP
// test drops, long enough that the search still runs when the signal comes.
TEST_F(FaultsE2E, SignalDuringASearch) {
    const std::string all = MakeLongSearch(home_ / "bbs" / "ALLUSERS.DAT", &settings_);
    ASSERT_EQ(all.size(), 100 * sizeof(TUserRec));
    std::ofstream(home_ / "KEMBRILO.DEF", std::ios::binary | std::ios::trunc) << settings_;

    const std::string last_result = all.substr(0, 3 * sizeof(TUserRec));
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        std::ofstream(home_ / "CAPTURED.DAT", std::ios::binary | std::ios::trunc) << last_result;
        Start();
        session_->Send({"Enter"});
        // All the users are listed; the hole is still being read. Their
        // records may still wait in the file layer's buffers.
        EXPECT_TRUE(session_->WaitFor("Names Listed: 100 ")) << session_->Capture();
        EXPECT_EQ(session_->Capture().find("Press a key"), std::string::npos) << "still searching";
        KillAndCheck(c.sig);
        EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_);
        // An unfinished search is no result: the last one stays as it was.
        EXPECT_EQ(ReadWholeFile(home_ / "CAPTURED.DAT"), last_result);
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

// Counts the saves of KEMBRILO.DEF in a directory: each one renames the new
// record over it, and inotify reports every rename. Both halves of the rename
// are watched: inotify merges an event into an identical one still unread,
// so that back-to-back arrivals of KEMBRILO.DEF alone would count as one.
class SaveCounter {
  public:
    explicit SaveCounter(const fs::path& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SaveCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Reads the events that are waiting, waiting up to `wait_ms` for the
    // first; returns the saves counted so far.
    int Count(int wait_ms = 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return saves_;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_MOVED_TO) && e->len > 0 &&
                    std::strcmp(e->name, "KEMBRILO.DEF") == 0)
                    ++saves_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return saves_;
    }

  private:
    int fd_ = -1;
    int saves_ = 0;
};

// A long run of saves is queued on the keyboard (configuration screen, Space
// on the printer port, Alt-S, and again), and the signal comes once a given
// number of them is done, while the rest still run. Each save steps the
// printer choice on by one: the settings file is then exactly the record of
// the last save that completed, whole, whatever the signal interrupted.
TEST_F(FaultsE2E, SignalDuringARunOfSaves) {
    constexpr int kQueued = 600; // as many as one tmux command takes
    for (int saves_first : {1, 2, 3, 5, 8, 13}) {
        for (const SignalCase& c : kSignals) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(saves_first) + " saves");
            const std::string before = ReadWholeFile(home_ / "KEMBRILO.DEF");
            ASSERT_EQ(before.size(), sizeof(DEFS));
            SaveCounter counter(home_);
            ASSERT_TRUE(counter.ok());
            Start();
            session_->Send({"End", "Left"}); // Configuration
            std::vector<std::string> keys;
            for (int i = 0; i < kQueued; ++i)
                for (const char* k : {"Enter", "Up", "Space", "M-s"})
                    keys.push_back(k);
            session_->Send(keys);
            ASSERT_TRUE(session_->WaitUntil([&] { return counter.Count(20) >= saves_first; }))
                << session_->Capture();
            KillAndCheck(c.sig);
            const int saves = counter.Count();
            EXPECT_LT(saves, kQueued) << "the signal came after the run";

            // Every byte but the printer choice is as before; the choice has
            // stepped on once per save.
            const std::string after = ReadWholeFile(home_ / "KEMBRILO.DEF");
            ASSERT_EQ(after.size(), sizeof(DEFS));
            std::string masked_after = after, masked_before = before;
            masked_after[offsetof(DEFS, PrinterAddress)] =
                masked_before[offsetof(DEFS, PrinterAddress)] = 0;
            EXPECT_TRUE(masked_after == masked_before);
            const int choice_before =
                static_cast<unsigned char>(before[offsetof(DEFS, PrinterAddress)]);
            EXPECT_EQ(static_cast<unsigned char>(after[offsetof(DEFS, PrinterAddress)]),
                      (choice_before - 1 + saves) % 3 + 1)
                << saves << " saves from choice " << choice_before;
            // A record cut short by the signal can only be the temporary file.
            if (fs::exists(home_ / "KEMBRILO.$$$")) {
                EXPECT_LE(fs::file_size(home_ / "KEMBRILO.$$$"), sizeof(DEFS));
            }
            session_.reset();
            fs::remove(home_ / "pid.txt");
        }
    }
}

// Ends the program with a signal at a given point of its file work: the
// n-th open or read of a file of the home directory, which the kernel holds
// (a fanotify permission event) until the signal is sent. Every other access
// is let through at once.
class StopAtAccess {
  public:
    struct Point {
        const char* name; // file name in the home directory
        uint64_t event;   // FAN_OPEN_PERM or FAN_ACCESS_PERM
        int nth;          // 1 for the first such access
    };
    StopAtAccess(const fs::path& dir, pid_t pid, Point at, int sig) : at_(at) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD,
                            AT_FDCWD, dir.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        listener_ = std::thread([this, pid, sig] { Listen(pid, sig); });
    }
    ~StopAtAccess() {
        stop_ = true;
        if (listener_.joinable()) listener_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    StopAtAccess(const StopAtAccess&) = delete;
    StopAtAccess& operator=(const StopAtAccess&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool fired() const { return fired_; }

  private:
    void Listen(pid_t pid, int sig) {
        int seen = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            alignas(fanotify_event_metadata) char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* e = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
                if (e->fd < 0) continue;
                char link[64], path[PATH_MAX];
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", e->fd);
                const ssize_t len = ::readlink(link, path, sizeof path - 1);
                path[len > 0 ? len : 0] = '\0';
                if (!fired_ && (e->mask & at_.event) != 0 &&
                    fs::path(path).filename() == at_.name && ++seen == at_.nth) {
                    ::kill(pid, sig); // while the access is held
                    fired_ = true;
                }
                fanotify_response allow{e->fd, FAN_ALLOW};
                (void)!::write(fd_, &allow, sizeof allow);
                ::close(e->fd);
            }
        }
    }

    Point at_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread listener_;
};

// SIGKILL (no clean-up at all) and SIGHUP (a terminal that goes away) in the
// middle of a save and of a print: KEMBRILO.DEF and CAPTURED.TXT stay as
// they were, whole, and the next run saves and prints as if nothing had
// happened: no temporary file left behind is in its way.
TEST_F(FaultsE2E, KilledOrHungUpInTheMiddleOfASaveOrAPrint) {
    // Enough users for the print to read CAPTURED.DAT in several pieces.
    ASSERT_EQ(RunCommand(ShellQuote(GENUSERS_BINARY) + " " +
                         ShellQuote((home_ / "CAPTURED.DAT").string()) + " 3000 >/dev/null"),
              0);
    struct Action {
        const char* what;
        std::vector<std::string> keys; // from the menu
        StopAtAccess::Point point;
        const char* output;    // what the action replaces
        const char* temporary; // where it writes first
    };
    const Action actions[] = {
        // Configuration, the printer choice stepped on, Alt-S: the signal
        // comes as the new record's file is opened.
        {"a save",
         {"End", "Left", "Enter", "Up", "Space", "M-s"},
         {"KEMBRILO.$$$", FAN_OPEN_PERM, 1},
         "KEMBRILO.DEF",
         "KEMBRILO.$$$"},
        // Print, Alt-S on its options screen: the signal comes as the third
        // piece of CAPTURED.DAT is read, the listing part-way written.
        {"a print",
         {"Down", "Right", "Enter", "M-s"},
         {"CAPTURED.DAT", FAN_ACCESS_PERM, 3},
         "CAPTURED.TXT",
         "CAPTURED.$$$"},
    };
    const int signals[] = {SIGKILL, SIGHUP};
    const std::string previous_listing = "the previous listing";
    for (const Action& a : actions) {
        // What the action makes when nothing stops it.
        std::ofstream(home_ / "KEMBRILO.DEF", std::ios::binary | std::ios::trunc) << settings_;
        std::ofstream(home_ / "CAPTURED.TXT", std::ios::binary | std::ios::trunc)
            << previous_listing;
        const std::string before = ReadWholeFile(home_ / a.output);
        const auto done = [&] {
            return ReadWholeFile(home_ / a.output) != before &&
                   !fs::exists(home_ / "KEMBRILO.$$$") && !fs::exists(home_ / "CAPTURED.$$$");
        };
        Start();
        session_->Send(a.keys);
        ASSERT_TRUE(session_->WaitUntil(done, 10000ms)) << a.what << session_->Capture();
        const std::string made = ReadWholeFile(home_ / a.output);
        session_.reset();

        for (int sig : signals) {
            SCOPED_TRACE(std::string(a.what) + (sig == SIGKILL ? ", SIGKILL" : ", SIGHUP"));
            std::ofstream(home_ / "KEMBRILO.DEF", std::ios::binary | std::ios::trunc) << settings_;
            std::ofstream(home_ / "CAPTURED.TXT", std::ios::binary | std::ios::trunc)
                << previous_listing;
            fs::remove(home_ / "pid.txt");
            Start();
            {
                StopAtAccess stop(home_, ProgramPid(), a.point, sig);
                if (!stop.ok()) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";
                session_->Send(a.keys);
                EXPECT_EQ(session_->WaitExit(10000ms), 128 + sig) << session_->Capture();
                EXPECT_TRUE(stop.fired());
            }
            EXPECT_EQ(ReadWholeFile(home_ / "KEMBRILO.DEF"), settings_);
            EXPECT_EQ(ReadWholeFile(home_ / "CAPTURED.TXT"), previous_listing);
            EXPECT_TRUE(fs::exists(home_ / a.temporary)) << "ended before the rename";
            session_.reset();

            // The next run does the same work to the end.
            Start();
            session_->Send(a.keys);
            EXPECT_TRUE(session_->WaitUntil(done, 10000ms)) << session_->Capture();
            EXPECT_EQ(ReadWholeFile(home_ / a.output), made);
            session_.reset();
        }
    }
}

} // namespace
