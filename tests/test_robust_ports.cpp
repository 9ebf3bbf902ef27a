// A printer port that another process holds: the claim gives up after its
// time-out, the port reads as absent and the print run offers to try again.
#include "hostports.h"
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

volatile sig_atomic_t other_alarms = 0;
void OtherAlarmHandler(int) {
    other_alarms = other_alarms + 1;
}

// A pipe nobody writes to: a read of it sleeps until a signal interrupts it,
// as PPCLAIM sleeps while another process holds the port.
struct BlockingPipe {
    int fds[2] = {-1, -1};
    BlockingPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~BlockingPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int Sleep() const {
        char c;
        return static_cast<int>(::read(fds[0], &c, 1));
    }
};

TEST(ClaimTimeout, ASleepingCallIsInterruptedAndEverythingIsPutBack) {
    // Someone else's SIGALRM handler and timer, well in the future.
    struct sigaction theirs {
    }, old{};
    theirs.sa_handler = OtherAlarmHandler;
    sigemptyset(&theirs.sa_mask);
    theirs.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGALRM, &theirs, &old), 0);
    itimerval their_timer{};
    their_timer.it_value.tv_sec = 100;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &their_timer, nullptr), 0);
    other_alarms = 0;

    BlockingPipe pipe;
    const auto start = Clock::now();
    errno = 0;
    const int rc = call_with_timeout(200, [&] { return pipe.Sleep(); });
    const long took = ElapsedMs(start);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1500);
    EXPECT_EQ(other_alarms, 0) << "the time-out is not delivered to the other handler";

    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &OtherAlarmHandler);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    itimerval left{};
    ASSERT_EQ(::getitimer(ITIMER_REAL, &left), 0);
    EXPECT_GT(left.it_value.tv_sec, 90) << "the other timer runs on";
    EXPECT_LE(left.it_value.tv_sec, 100);

    // A call that returns at once leaves no alarm behind.
    const int quick = call_with_timeout(50, [] { return 7; });
    EXPECT_EQ(quick, 7);
    ::usleep(150 * 1000);
    EXPECT_EQ(other_alarms, 0);

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
}

// The ppdev calls of a port that another process holds: PPCLAIM sleeps
// under the real time-out (shortened), everything else is logged.
struct HeldPort {
    std::vector<std::string> log;
    BlockingPipe pipe;
    unsigned timeout_ms = 200;

    PpdevSystem system() {
        PpdevSystem s;
        s.open = [this](const std::string&) {
            log.push_back("open");
            return 100;
        };
        s.ioctl = [this](int, unsigned long request, void*) {
            if (request == PPCLAIM) {
                log.push_back("claim");
                return call_with_timeout(timeout_ms, [&] { return pipe.Sleep(); });
            }
            log.push_back("other");
            return 0;
        };
        s.close = [this](int) { log.push_back("close"); };
        s.now_ms = [] { return uint64_t{50000}; };
        return s;
    }
};

class HeldPortTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_FALSE(ports_dir_.path().empty());
        root_ = ports_dir_.path();
        std::filesystem::create_directories(root_ / "proc" / "parport0");
        std::filesystem::create_directories(root_ / "dev");
        std::ofstream(root_ / "proc" / "parport0" / "base-addr") << "888\t1912\n";
    }
    ScratchDir ports_dir_{"held"};
    std::filesystem::path root_;
};

TEST_F(HeldPortTest, TheClaimGivesUpAndThePortReadsAsAbsent) {
    HeldPort held;
    ParallelPorts parallel((root_ / "proc").string(), (root_ / "dev").string(), held.system());
    const auto start = Clock::now();
    EXPECT_EQ(parallel.in(0x379), 0xFF);
    EXPECT_LT(ElapsedMs(start), 1500);
    EXPECT_EQ(held.log, (std::vector<std::string>{"open", "claim", "close"}));
    // Until the retry time has passed, the status floats without a new claim.
    parallel.out(0x378, 'A');
    EXPECT_EQ(parallel.in(0x379), 0xFF);
    EXPECT_EQ(held.log.size(), 3u);
}

TEST_F(HeldPortTest, PrintingToAHeldPortShowsTheRetryBox) {
    StartScreens();
    HeldPort held;
    ParallelPorts parallel((root_ / "proc").string(), (root_ / "dev").string(), held.system());
    Platform p = platform_current();
    p.ports = &parallel;
    platform_use(p);
    scr_address = video_memory_colour();
    SetColourAttributes();
    clock.advance_ms_per_read = 1000; // the busy wait's three seconds pass at once

    data_chunk = static_cast<TUserRec*>(mem_zalloc(kRecordChunkBytes));
    TUserRec u = BlankUser();
    SetText(u.UserName, "JOHN SMITH");
    WriteFile("CAPTURED.DAT", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&u),
                                                   reinterpret_cast<uint8_t*>(&u) + sizeof u));
    definitions->PrintFunctions[kFnFileOnly].set('N');
    definitions->PrintFunctions[kFnFieldNames].set('N');
    for (auto& f : definitions->PrintFlags)
        f.set('N');
    definitions->PrintFlags[2].set('Y');

    std::string box;
    console.on_key = [&](uint16_t) { box = Text(11, 30, 22); };
    Keys({KB_N});
    const auto start = Clock::now();
    EXPECT_EQ(PrintCapturedRecords(), 0);
    EXPECT_LT(ElapsedMs(start), 2500);
    EXPECT_EQ(box, "\xB3 Printer Not Ready! \xB3");
    EXPECT_EQ(console.beeps, 1);
    const std::vector<uint8_t> txt = ReadFile("CAPTURED.TXT");
    EXPECT_EQ(std::string(txt.begin(), txt.end()), "JOHN SMITH\r\n\r\n\r\n");
    EXPECT_EQ(held.log, (std::vector<std::string>{"open", "claim", "close"}));
}

} // namespace
