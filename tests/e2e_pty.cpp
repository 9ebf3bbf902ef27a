// The terminal console on a pseudo-terminal that the test writes to itself,
// for key timings that tmux cannot give: how long the console waits after an
// Esc before it takes the key as Esc alone.
#include "tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t Lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The key probe on the slave side of a pty, its codes going to a file.
class ProbeOnPty {
  public:
    explicit ProbeOnPty(const std::filesystem::path& codes) : codes_(codes) {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            const int out = ::open(codes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
            ::setenv("TERM", "xterm-256color", 1);
            ::setenv("LC_ALL", "C.UTF-8", 1);
            ::execl(KEYPROBE_BINARY, KEYPROBE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ProbeOnPty() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    ProbeOnPty(const ProbeOnPty&) = delete;
    ProbeOnPty& operator=(const ProbeOnPty&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }

    void Write(const std::string& bytes) const {
        EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads what the probe draws (so that it never blocks on a full pty)
    // until `done` holds; false after five seconds.
    template <typename Done> bool DrainUntil(Done done) {
        const auto end = Clock::now() + 5s;
        while (!done()) {
            if (Clock::now() >= end) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    bool WaitReady() {
        return DrainUntil([&] { return screen_.find("ready") != std::string::npos; });
    }
    // Waits for `count` code lines; returns the codes file.
    std::string WaitCodes(std::size_t count) {
        std::string text;
        DrainUntil([&] {
            text = ReadWholeFile(codes_);
            return Lines(text) >= count;
        });
        return text;
    }
    // Waits until the codes file ends with `tail`; returns it.
    std::string WaitCodesEnding(const std::string& tail) {
        std::string text;
        DrainUntil([&] {
            text = ReadWholeFile(codes_);
            return text.size() >= tail.size() &&
                   text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        });
        return text;
    }
    int WaitExit() {
        int status = 0;
        const bool ended = DrainUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::filesystem::path codes_;
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string screen_;
};

// The console waits 25 ms after an Esc for ncurses to see whether a key
// sequence follows, then 10 ms for a byte of its own: Esc and a letter
// 20 ms apart are one Alt key (which a console without that wait would read
// as Esc and the letter), while an Esc with nothing after it is read as Esc
// alone soon after, long before ncurses' default delay of a second, and the
// letter that follows is a key of its own.
TEST(TerminalPtyE2E, EscThenALetterIsAltOnlyWhenTheyComeTogether) {
    ScratchDir dir("pty");
    ASSERT_FALSE(dir.path().empty());
    ProbeOnPty probe(dir.path() / "codes.txt");
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.WaitReady());

    // On a loaded machine the test or the probe may be held up: what a pair
    // so held up gave proves nothing, and it is sent again, five times at
    // most.
    constexpr int kAttempts = 5;
    std::string before; // the codes read so far
    {
        SCOPED_TRACE("Esc and a letter 20 ms apart");
        constexpr auto kGap = 20ms;
        for (int attempt = 1;; ++attempt) {
            const auto start = Clock::now();
            probe.Write("\x1b");
            std::this_thread::sleep_for(kGap);
            probe.Write("s");
            const bool in_time = Clock::now() - start < kGap + 10ms;
            const std::string codes = probe.WaitCodes(Lines(before) + 1);
            if (in_time || attempt == kAttempts) {
                EXPECT_EQ(codes, before + "1F00\n");
                before = codes;
                break;
            }
            // An 'x' after the pair shows when it has been read.
            probe.Write("x");
            before = probe.WaitCodesEnding("2D78\n");
        }
    }
    {
        SCOPED_TRACE("Esc alone, then a letter");
        // Well within a second: ncurses' default delay would take all of it.
        constexpr auto kPrompt = 500ms;
        for (int attempt = 1;; ++attempt) {
            const auto start = Clock::now();
            probe.Write("\x1b");
            const std::string codes = probe.WaitCodes(Lines(before) + 1);
            const bool in_time = Clock::now() - start < kPrompt;
            EXPECT_EQ(codes, before + "011B\n") << "the Esc waits for the next key";
            probe.Write("s");
            before = probe.WaitCodes(Lines(codes) + 1);
            EXPECT_EQ(before, codes + "1F73\n");
            if (in_time) break;
            if (attempt == kAttempts) {
                ADD_FAILURE() << "Esc alone took longer than " << kPrompt.count() << " ms";
                break;
            }
        }
    }
    probe.Write("q");
    EXPECT_EQ(probe.WaitExit(), 0);
}

} // namespace
