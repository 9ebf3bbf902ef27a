// The printer ports on a private CUPS scheduler: which queue or device serves
// a port, the status a queue gives, and the one job a print run makes.
#include "printerports.h"
#include "signals.h"
#include "cupsd.h"
#include "harness.h"
#include "shell.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a test waits for the print service's first answer of a run: a
// loaded machine and the sanitizers' start of libcups are slow.
constexpr unsigned kAnswerWaitMs = 20000;

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

// The wires of a parallel port: what the port layer hands on to them.
class Wires final : public PortIO {
  public:
    static constexpr uint8_t kStatus = 0x87; // a value no queue-served port reads
    std::set<uint16_t> present;
    int accesses = 0;
    uint8_t in(uint16_t) override {
        ++accesses;
        return kStatus;
    }
    void out(uint16_t, uint8_t) override { ++accesses; }
};

class PrinterPortsCups : public ProgramTest {
  protected:
    static void SetUpTestSuite() {
        cupsd_ = new PrivateCupsd;
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
        for (const std::string& e : cupsd_->ClientEnvironment()) {
            const auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        delete cupsd_;
        cupsd_ = nullptr;
    }
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(cupsd_->ok()) << cupsd_->why();
        ::setenv("CUPS_SERVER", cupsd_->socket().c_str(), 1);
        cupsd_->Reset();
    }

    // Port layer over `wires`, installed as the program's ports.
    PrinterPorts& Ports() {
        printer_ = std::make_unique<PrinterPorts>(
            &wires_, [this](uint16_t base) { return wires_.present.count(base) != 0; }, NowMs);
        Platform p = platform_current();
        p.ports = printer_.get();
        platform_use(p);
        StartScreens();
        return *printer_;
    }

    // The program's printer driver, each byte in turn; false at the first
    // byte the printer did not take.
    static bool PrintAll(const std::string& bytes) {
        for (const char c : bytes) {
            if (Print(static_cast<unsigned char>(c)) != 0) return false;
        }
        return true;
    }

    static void UsePort(int address) {
        definitions->PrinterAddress.set(static_cast<uint16_t>(address));
        ApplyPrinterAddress();
    }

    static PrivateCupsd* cupsd_;
    Wires wires_;
    std::unique_ptr<PrinterPorts> printer_;
};

PrivateCupsd* PrinterPortsCups::cupsd_ = nullptr;

// Every byte value, and the control characters of the listing.
std::string EveryByte() {
    std::string bytes = "Name: A\tB\n\f";
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

TEST_F(PrinterPortsCups, EachPortIsServedInTheOrderOfPreference) {
    struct Case {
        const char* what;
        std::vector<std::string> queues;
        const char* server_default; // lpadmin -d
        const char* user_default;   // ~/.cups/lpoptions
        std::set<uint16_t> devices;
        uint16_t base;
        const char* served_by; // a queue name, "wires" or "nothing"
    } cases[] = {
        {"the queue of the port's name before its device and the default",
         {"Prn1", "desk"},
         "desk",
         nullptr,
         {0x378},
         0x378,
         "Prn1"},
        {"the name in any case", {"prn2", "desk"}, "desk", nullptr, {}, 0x278, "prn2"},
        {"the device before the default queue", {"desk"}, "desk", nullptr, {0x3BC}, 0x3BC, "wires"},
        {"the default queue for a port with neither",
         {"Prn1", "desk"},
         "desk",
         nullptr,
         {},
         0x3BC,
         "desk"},
        {"the user's default before the server's",
         {"desk", "other"},
         "desk",
         "other",
         {},
         0x278,
         "other"},
        {"no queue and no device", {}, nullptr, nullptr, {}, 0x378, "nothing"},
        {"another port's queue does not serve this one",
         {"Prn2"},
         nullptr,
         nullptr,
         {},
         0x378,
         "nothing"},
    };
    for (const Case& c : cases) {
        cupsd_->Reset();
        for (const std::string& q : c.queues)
            ASSERT_TRUE(cupsd_->AddQueue(q)) << c.what << ": " << q;
        if (c.server_default != nullptr) {
            ASSERT_EQ(cupsd_->Client(std::string("lpadmin -d ") + c.server_default), 0);
        }
        if (c.user_default != nullptr) {
            std::filesystem::create_directories(cupsd_->home() / ".cups");
            std::ofstream(cupsd_->home() / ".cups/lpoptions")
                << "Default " << c.user_default << "\n";
        }
        wires_.present = c.devices;
        PrinterPorts& ports = Ports();
        ports.begin_print_run("T", PrintRunKind::Listing);
        ASSERT_TRUE(ports.await_first_answer(kAnswerWaitMs)) << c.what;
        const std::string wanted = c.served_by;
        const uint8_t status = ports.in(static_cast<uint16_t>(c.base + 1));
        if (wanted == "wires") {
            EXPECT_EQ(ports.queue_of(c.base), "") << c.what;
            EXPECT_EQ(status, Wires::kStatus) << c.what;
        } else if (wanted == "nothing") {
            EXPECT_EQ(ports.queue_of(c.base), "") << c.what;
            EXPECT_EQ(status, 0xFF) << c.what << ": as an absent port";
        } else {
            EXPECT_EQ(ports.queue_of(c.base), wanted) << c.what;
            EXPECT_EQ(status, PrinterPorts::kStatusReady) << c.what;
        }
        ports.end_print_run();
    }
}

TEST_F(PrinterPortsCups, ARunIsOneJobOfExactlyTheStrobedBytes) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    Ports();
    UsePort(1);
    // More than one chunk of the stream, with every byte value in it.
    std::string stream;
    while (stream.size() < 20000)
        stream += EveryByte();
    const int queries_before = cupsd_->Requests("CUPS-Get-Printers");
    const auto start = SteadyClock::now();

    printer_run_begin("KEMBRILO listing", PrintRunKind::Listing);
    ASSERT_TRUE(PrintAll(stream));
    // Before the run ends the queue has nothing: no job is half handed on.
    EXPECT_TRUE(cupsd_->Jobs("Prn1").empty());
    printer_run_end();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();

    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{stream});
    EXPECT_EQ(cupsd_->JobTitles("Prn1"), std::vector<std::string>{"KEMBRILO listing"});
    // The queues were looked at when the run began and then at most once a
    // second, not for each of the 20000 bytes.
    EXPECT_LE(cupsd_->Requests("CUPS-Get-Printers") - queries_before, 2 + seconds);

    // A run that offers no byte makes no job; the next run makes the next.
    printer_run_begin("KEMBRILO envelopes", PrintRunKind::Envelopes);
    printer_run_end();
    printer_run_begin("KEMBRILO envelopes", PrintRunKind::Envelopes);
    ASSERT_TRUE(PrintAll("second\f"));
    printer_run_end();
    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 2));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), (std::vector<std::string>{stream, "second\f"}));
    EXPECT_EQ(cupsd_->JobTitles("Prn1"),
              (std::vector<std::string>{"KEMBRILO listing", "KEMBRILO envelopes"}));
}

TEST_F(PrinterPortsCups, StatusFollowsTheQueue) {
    struct Case {
        const char* what;
        const char* command; // after the queue was made
        uint8_t status;
    } cases[] = {
        {"accepting and enabled", nullptr, PrinterPorts::kStatusReady},
        {"stopped", "cupsdisable Prn1", PrinterPorts::kStatusBusy},
        {"refusing jobs", "cupsreject Prn1", PrinterPorts::kStatusBusy},
    };
    for (const Case& c : cases) {
        cupsd_->Reset();
        ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
        if (c.command != nullptr) {
            ASSERT_EQ(cupsd_->Client(c.command), 0) << c.what;
        }
        PrinterPorts& ports = Ports();
        EXPECT_EQ(ports.in(0x379), PrinterPorts::kStatusBusy) << c.what << ": outside a run";
        ports.begin_print_run("T", PrintRunKind::Listing);
        ASSERT_TRUE(ports.await_first_answer(kAnswerWaitMs)) << c.what;
        EXPECT_EQ(ports.in(0x379), c.status) << c.what;
        ports.end_print_run();
    }
}

TEST_F(PrinterPortsCups, AQueueStoppedDuringTheRunHoldsItsJobUntilItIsBack) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    PrinterPorts& ports = Ports();
    UsePort(1);
    printer_run_begin("T", PrintRunKind::Listing);
    ASSERT_TRUE(PrintAll("before "));

    // The port sees the queue's state at its next look, kQueueRecheckMs on.
    const auto within = std::chrono::milliseconds(PrinterPorts::kQueueRecheckMs + 2000);
    ASSERT_EQ(cupsd_->Client("cupsdisable Prn1"), 0);
    EXPECT_TRUE(WaitUntil([&] { return ports.in(0x379) == PrinterPorts::kStatusBusy; }, within));

    ASSERT_EQ(cupsd_->Client("cupsenable Prn1"), 0);
    ASSERT_TRUE(WaitUntil([&] { return ports.in(0x379) == PrinterPorts::kStatusReady; }, within));
    ASSERT_TRUE(PrintAll("after\n"));
    printer_run_end();
    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{"before after\n"});
}

// The data lines hold the byte written while the print service could not be
// asked: once the queue answers, the strobe prints that byte, and the run's
// job holds every byte strobed.
TEST_F(PrinterPortsCups, AByteWrittenBeforeTheQueueAnswersIsPrinted) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    ::setenv("CUPS_SERVER", (cupsd_->dir() / "none.sock").c_str(), 1);
    PrinterPorts& ports = Ports();
    ports.begin_print_run("T", PrintRunKind::Listing);
    ports.out(0x378, 'X');
    EXPECT_EQ(ports.in(0x379), 0xFF) << "nothing serves the port yet";
    ::setenv("CUPS_SERVER", cupsd_->socket().c_str(), 1);
    const auto within = std::chrono::milliseconds(PrinterPorts::kUnreachableRecheckMs + 2000);
    ASSERT_TRUE(WaitUntil([&] { return ports.in(0x379) == PrinterPorts::kStatusReady; }, within));
    const auto strobe = [&] {
        ports.out(0x37A, kPortControlSelectIn | kPortControlInit | kPortControlStrobe);
        ports.out(0x37A, kPortControlSelectIn | kPortControlInit);
    };
    strobe();
    ports.out(0x378, 'Y');
    ASSERT_EQ(ports.in(0x379), PrinterPorts::kStatusReady);
    strobe();
    ports.end_print_run();
    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{"XY"});
}

// A queue that will not take the job (here: it wants a password, which is
// never asked for) reads busy, and the job is tried again only after a
// pause, not on each of the driver's status reads. The refusal is mostly
// known when the job is opened; a server slow to answer may send it only
// while the first bytes are on their way, and the port reads busy from then
// on, before the stream's first few kilobytes have gone.
TEST_F(PrinterPortsCups, AJobTheQueueRefusesReadsBusyAndIsNotRetriedAtOnce) {
    const std::string locked = PrivateCupsd::kLockedQueue;
    ASSERT_TRUE(cupsd_->AddQueue(locked));
    ASSERT_EQ(cupsd_->Client("lpadmin -d " + locked), 0);
    const std::string posts = "POST /printers/" + locked;
    const int posts_before = cupsd_->Requests(posts);
    PrinterPorts& ports = Ports();
    ports.begin_print_run("T", PrintRunKind::Listing);
    ASSERT_TRUE(ports.await_first_answer(kAnswerWaitMs));
    ASSERT_EQ(ports.queue_of(0x378), locked);
    constexpr int kBytes = 3 * 4096;
    int first_busy = -1;
    for (int i = 0; i < kBytes; ++i) {
        ports.out(0x378, 'A');
        const uint8_t status = ports.in(0x379);
        if (first_busy < 0 && status == PrinterPorts::kStatusBusy) first_busy = i;
        if (first_busy >= 0) {
            ASSERT_EQ(status, PrinterPorts::kStatusBusy) << i;
        }
        ports.out(0x37A, kPortControlSelectIn | kPortControlInit | kPortControlStrobe);
        ports.out(0x37A, kPortControlSelectIn | kPortControlInit);
    }
    EXPECT_GE(first_busy, 0) << "the refusal never reached the port";
    EXPECT_LE(first_busy, kBytes / 2);
    ports.end_print_run();
    // One attempt (libcups sends it twice: first without, then with the
    // local credentials the server asked for).
    EXPECT_LE(cupsd_->Requests(posts) - posts_before, 2);
    EXPECT_TRUE(cupsd_->Jobs(locked).empty());
    EXPECT_EQ(cupsd_->UnfinishedJobs(), "");
}

// A print service that cannot be had: no server at all reads as an absent
// port at once; a server that does not answer is a busy printer while it is
// waited for, each status read held for no longer than the port's wait for
// an answer, and an absent port once it has been silent too long.
TEST_F(PrinterPortsCups, AServerThatCannotBeHadReadsBusyWithoutHangingTheScreen) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    const std::string silent_path = (cupsd_->dir() / "silent.sock").string();
    SilentServer silent(silent_path);
    struct Case {
        const char* what;
        std::string server;
        bool busy_first; // busy while the answer is waited for
    } cases[] = {
        {"no server at the socket", (cupsd_->dir() / "none.sock").string(), false},
        {"a server that never answers", silent_path, true},
    };
    // A read may be held a little beyond the port's wait on a loaded machine.
    const auto held_at_most = std::chrono::milliseconds(PrinterPorts::kQueueAnswerWaitMs + 1500);
    for (const Case& c : cases) {
        ::setenv("CUPS_SERVER", c.server.c_str(), 1);
        PrinterPorts& ports = Ports();
        ports.begin_print_run("T", PrintRunKind::Listing);
        bool was_busy = false;
        auto longest = SteadyClock::duration::zero();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto start = SteadyClock::now();
                const uint8_t status = ports.in(0x379);
                longest = std::max(longest, SteadyClock::now() - start);
                was_busy = was_busy || status == PrinterPorts::kStatusBusy;
                return status == 0xFF;
            },
            std::chrono::milliseconds(kCupsSilenceLimitMs + kAnswerWaitMs)))
            << c.what << ": no queue is known, nothing serves";
        EXPECT_EQ(was_busy, c.busy_first) << c.what;
        EXPECT_LE(longest, held_at_most) << c.what;
        // Asked again only after a pause, not on every read.
        const auto start = SteadyClock::now();
        for (int i = 0; i < 1000; ++i)
            ports.in(0x379);
        EXPECT_LE(SteadyClock::now() - start, held_at_most) << c.what;
        ports.end_print_run();
    }

    // The server stops answering while the port's job is open: the port
    // reads busy once a look has given up on it, and the job still ends
    // with what was sent.
    ::setenv("CUPS_SERVER", cupsd_->socket().c_str(), 1);
    Ports();
    UsePort(1);
    printer_run_begin("T", PrintRunKind::Listing);
    ASSERT_TRUE(PrintAll("sent"));
    ::setenv("CUPS_SERVER", silent_path.c_str(), 1);
    EXPECT_TRUE(WaitUntil([] { return port_in(0x379) == PrinterPorts::kStatusBusy; },
                          std::chrono::milliseconds(PrinterPorts::kQueueRecheckMs +
                                                    kCupsSilenceLimitMs + kAnswerWaitMs)));
    clock.advance_ms_per_read = 1000; // the driver's busy wait runs out
    EXPECT_EQ(Print('!'), 1);
    EXPECT_TRUE(printer_run_end());
    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{"sent"});
}

// Without the print service's library (not installed, or a library of that
// name that lacks its functions) the service counts as unreachable: a queue
// named like the port or a default serves nothing, the device at a port
// still serves it, and no job can be started.
TEST_F(PrinterPortsCups, WithoutTheLibraryOfThePrintServiceNoQueueServes) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    ASSERT_TRUE(cupsd_->AddQueue("Prn2"));
    ASSERT_EQ(cupsd_->Client("lpadmin -d Prn1"), 0);
    struct Restore {
        ~Restore() { SetPrintServiceLibrary(nullptr); }
    } restore;
    wires_.present = {0x278};
    for (const char* library : {"libkembrilo-absent.so.2", "libm.so.6"}) {
        SetPrintServiceLibrary(library);
        PrinterPorts& ports = Ports();
        ports.begin_print_run("T", PrintRunKind::Listing);
        ASSERT_TRUE(ports.await_first_answer(kAnswerWaitMs)) << library;
        ports.out(0x378, 'A');
        EXPECT_EQ(ports.in(0x379), 0xFF) << library << ": as an absent port";
        EXPECT_EQ(ports.queue_of(0x378), "") << library;
        EXPECT_EQ(ports.in(0x279), Wires::kStatus) << library << ": the device serves";
        ports.end_print_run();
        StreamedJob job;
        EXPECT_FALSE(job.start({"Prn1", "T"})) << library;
        EXPECT_FALSE(job.active()) << library;
    }

    // With libcups the same ports are the queues'.
    SetPrintServiceLibrary(nullptr);
    PrinterPorts& ports = Ports();
    ports.begin_print_run("T", PrintRunKind::Listing);
    ASSERT_TRUE(ports.await_first_answer(kAnswerWaitMs));
    EXPECT_EQ(ports.in(0x379), PrinterPorts::kStatusReady);
    EXPECT_EQ(ports.queue_of(0x278), "Prn2");
    ports.end_print_run();
    EXPECT_EQ(cupsd_->UnfinishedJobs(), "");
}

// The program ends in the middle of a run: the queue gets no job, not part
// of one.
TEST_F(PrinterPortsCups, AProgramThatEndsDuringARunLeavesNoJob) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    std::string stream;
    while (stream.size() < 20000)
        stream += EveryByte();
    struct Case {
        const char* what;
        int signal; // 0: the run ends normally
    } cases[] = {
        {"the run ends", 0},
        {"SIGTERM through the program's handlers", SIGTERM},
        {"a crash through the program's handlers", SIGSEGV},
        {"SIGKILL", SIGKILL},
    };
    for (const Case& c : cases) {
        cupsd_->Reset();
        ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
        PrinterPorts& ports = Ports();
        UsePort(1);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            InstallTerminalSignalHandlers();
            ports.begin_print_run("T", PrintRunKind::Listing);
            const bool printed = PrintAll(stream);
            if (c.signal == 0) {
                ports.end_print_run();
                std::_Exit(printed ? 0 : 1);
            }
            std::raise(c.signal);
            std::_Exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
            EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
        }
        // A job queued after the end: once it is printed, any job of the
        // ended run would have been printed before it.
        ASSERT_EQ(cupsd_->Client("sh -c 'printf marker | lp -d Prn1 >/dev/null'"), 0);
        ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", c.signal == 0 ? 2 : 1)) << c.what;
        const std::vector<std::string> expected = c.signal == 0
                                                      ? std::vector<std::string>{stream, "marker"}
                                                      : std::vector<std::string>{"marker"};
        EXPECT_EQ(cupsd_->Jobs("Prn1"), expected) << c.what;
        EXPECT_EQ(cupsd_->UnfinishedJobs(), "") << c.what;
    }
}

} // namespace

// A raw queue gets the printer stream as it is, in code page 437, whether
// CUPS made it without a driver or its device takes raw data only; a queue
// with a driver gets the same text in UTF-8, its line feeds, tabs and form
// feeds kept, and the job says so to the driver.
TEST_F(PrinterPortsCups, ADriverQueueGetsTheTextInUtf8AndARawQueueAsItIs) {
    std::string stream = "JOS\x90 MU\xA5OZ\tJ\x81rgen M\x81ller\nLogro\xA4o \xE1\f";
    stream += EveryByte();
    ASSERT_EQ(Cp437AsUtf8("\x81\x82\x84\x94\xA4\xA5\xE1\xC4\xDB"),
              "\xC3\xBC\xC3\xA9\xC3\xA4\xC3\xB6\xC3\xB1\xC3\x91\xC3\x9F\xE2\x94\x80\xE2\x96\x88");
    struct Case {
        const char* what;
        std::string ppd; // "" for a queue without a driver
        std::string expected;
        std::string document_format; // as the job holds it
    } cases[] = {
        {"raw queue", "", stream, "application/vnd.cups-raw"},
        {"a device that takes raw data only", cupsd_->RawDevicePpd(), stream,
         "application/vnd.cups-raw"},
        {"queue with a driver", cupsd_->TextPrinterPpd(), Cp437AsUtf8(stream),
         "text/plain;charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cupsd_->Reset();
        ASSERT_TRUE(cupsd_->AddQueue("Prn1", c.ppd));
        Ports();
        UsePort(1);
        printer_run_begin("KEMBRILO listing", PrintRunKind::Listing);
        ASSERT_TRUE(PrintAll(stream));
        EXPECT_TRUE(printer_run_end());
        ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
        EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{c.expected});
        EXPECT_EQ(cupsd_->JobDocumentFormats("Prn1"), std::vector<std::string>{c.document_format});
    }
}

// Envelopes on a queue with a driver ask for a #10 envelope in landscape,
// unless the user's or the system's lpoptions for the queue choose the
// paper; a listing, and any run on a raw queue, ask for nothing.
TEST_F(PrinterPortsCups, EnvelopeRunsAskForEnvelopePaperUnlessTheUserChoseOne) {
    const std::string env10 = "media=na_number-10_4.125x9.5in";
    const std::string landscape = "orientation-requested=4";
    struct Case {
        const char* what;
        bool driver;
        PrintRunKind kind;
        const char* user_lpoptions;   // ~/.cups/lpoptions
        const char* system_lpoptions; // lpoptions in the server's root
        std::vector<std::string> present, absent;
    } cases[] = {
        {"envelopes", true, PrintRunKind::Envelopes, nullptr, nullptr, {env10, landscape}, {}},
        {"a listing", true, PrintRunKind::Listing, nullptr, nullptr, {}, {env10, landscape}},
        {"the user's media",
         true,
         PrintRunKind::Envelopes,
         "Dest Prn1 media=A4\n",
         nullptr,
         {"media=A4"},
         {env10, landscape}},
        {"the system's media for the queue by any case",
         true,
         PrintRunKind::Envelopes,
         nullptr,
         "Dest prn1 media=EnvDL\n",
         {"media=EnvDL"},
         {env10, landscape}},
        {"another queue's media",
         true,
         PrintRunKind::Envelopes,
         "Dest Other media=A4\n",
         nullptr,
         {env10, landscape},
         {"media=A4"}},
        {"the user's own orientation",
         true,
         PrintRunKind::Envelopes,
         "Dest Prn1 orientation-requested=6\n",
         nullptr,
         {env10, "orientation-requested=6"},
         {landscape}},
        {"the user's page size",
         true,
         PrintRunKind::Envelopes,
         "Dest Prn1 PageSize=EnvDL\n",
         nullptr,
         {"PageSize=EnvDL"},
         {env10, landscape}},
        {"a raw queue", false, PrintRunKind::Envelopes, nullptr, nullptr, {}, {env10, landscape}},
    };
    for (const Case& c : cases) {
        cupsd_->Reset();
        std::filesystem::remove(cupsd_->dir() / "lpoptions");
        ASSERT_TRUE(cupsd_->AddQueue("Prn1", c.driver ? cupsd_->TextPrinterPpd() : ""));
        if (c.user_lpoptions != nullptr) {
            std::filesystem::create_directories(cupsd_->home() / ".cups");
            std::ofstream(cupsd_->home() / ".cups/lpoptions") << c.user_lpoptions;
        }
        if (c.system_lpoptions != nullptr)
            std::ofstream(cupsd_->dir() / "lpoptions") << c.system_lpoptions;
        Ports();
        UsePort(1);
        printer_run_begin("T", c.kind);
        ASSERT_TRUE(PrintAll("To\f")) << c.what;
        EXPECT_TRUE(printer_run_end()) << c.what;
        ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1)) << c.what;
        const std::vector<std::string> options = cupsd_->JobOptions("Prn1");
        ASSERT_EQ(options.size(), 1u) << c.what;
        const std::string words = " " + options[0] + " ";
        for (const std::string& o : c.present)
            EXPECT_NE(words.find(" " + o + " "), std::string::npos) << c.what << ": " << words;
        for (const std::string& o : c.absent)
            EXPECT_EQ(words.find(" " + o + " "), std::string::npos) << c.what << ": " << words;
    }
    std::filesystem::remove(cupsd_->dir() / "lpoptions");
}

// A job the queue does not take at its end (here: it stopped accepting jobs
// while the document was on its way) is reported by the end of the run, and
// nothing is printed.
TEST_F(PrinterPortsCups, AJobRefusedAtItsEndIsReported) {
    ASSERT_TRUE(cupsd_->AddQueue("Prn1"));
    Ports();
    UsePort(1);
    printer_run_begin("T", PrintRunKind::Listing);
    ASSERT_TRUE(PrintAll("refused"));
    ASSERT_EQ(cupsd_->Client("cupsreject Prn1"), 0);
    EXPECT_FALSE(printer_run_end());
    ASSERT_EQ(cupsd_->Client("cupsaccept Prn1"), 0);
    ASSERT_EQ(cupsd_->Client("sh -c 'printf marker | lp -d Prn1 >/dev/null'"), 0);
    ASSERT_TRUE(cupsd_->WaitForJobs("Prn1", 1));
    EXPECT_EQ(cupsd_->Jobs("Prn1"), std::vector<std::string>{"marker"});
}
