// The system's print service, CUPS, as the printer ports use it: which queues
// there are and whether they take jobs, and one job streamed to a queue.
//
// The server is the one libcups names (CUPS_SERVER, client.conf, else the
// local scheduler); the user's default queue and options come from LPDEST,
// PRINTER and the lpoptions files as for lp(1). Every exchange has a time
// limit, so that a server that does not answer never hangs the screen: a
// connection is given up after kCupsConnectTimeoutMs, and an exchange ends
// once the server has been silent for kCupsSilenceLimitMs. That limit is as
// long as the printer's busy time-out: a print server that is slow to answer
// (a loaded machine, a server far away) is waited for as a busy printer is,
// not taken for one that is not there. A password prompt never appears: a
// server that asks for one refuses the job.
//
// libcups is loaded when the service is first asked for (a look at the
// queues, a job), never before. Where it cannot be loaded the service
// counts as unreachable.
#pragma once

#include "pc.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _http_s http_t;

inline constexpr int kCupsConnectTimeoutMs = 500;
inline constexpr int kCupsSilenceLimitMs = 3000;

// What the print service said about its queues at one moment.
struct QueueSnapshot {
    struct Queue {
        std::string name;
        bool ready = false; // accepting jobs and not stopped
        // No driver: the queue hands its jobs to the printer as they are
        // (CUPS' raw queues, and printers that take raw data only).
        bool raw = false;
    };
    bool reachable = false; // the server answered
    std::vector<Queue> queues;
    // The user's default destination, or else the server's; empty when there
    // is none.
    std::string default_name;
    // False while the default is still being asked for (the queues are
    // known, default_name is not yet).
    bool default_known = true;

    // The queue called `name` (CUPS compares names without regard to case);
    // null when there is none.
    const Queue* find(std::string_view name) const;
};

// Asks the print service for its queues and the default (one connection,
// two or three requests). `queues_known`, when given, is called with the
// queues as soon as they are known, before the default is asked for.
QueueSnapshot QueryPrintQueues(const std::function<void(const QueueSnapshot&)>& queues_known = {});

// For tests of a machine without libcups: the next call to the service
// loads the shared library `soname` instead (null: libcups again). Only
// while no look and no job is under way.
void SetPrintServiceLibrary(const char* soname);

// Asks the print service from a thread of its own, so that a server that
// is slow to answer holds the caller for no longer than it is willing to
// wait. The thread blocks every signal: the program's handlers run on the
// thread that drives the screen. A forked child must make its own.
class QueueWatcher {
  public:
    QueueWatcher() = default;
    ~QueueWatcher(); // waits for a look under way to end
    QueueWatcher(const QueueWatcher&) = delete;
    QueueWatcher& operator=(const QueueWatcher&) = delete;

    // Starts a new look at the queues, unless one is under way (which then
    // counts as the new one). An answer not yet taken is dropped.
    void look();
    // The answer of the look, once it has come: waits for it at most
    // `wait_ms` and gives it once; empty while the look is under way or
    // when no look was started. The wait begins once libcups is loaded
    // (the first look loads it): loading it is this machine's work, not a
    // server that is slow to answer. The queues may come first, with
    // default_known false; the whole answer follows. A look that could not
    // reach the server answers with an unreachable snapshot. Where no
    // thread can be had, the look is taken here.
    std::optional<QueueSnapshot> answer(unsigned wait_ms);
    // True while a look has been started and its answer not taken.
    bool looking();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    bool no_thread_ = false;
    bool stopping_ = false;
    bool wanted_ = false; // a look is asked for and has not begun
    bool busy_ = false;   // the thread is looking
    bool fresh_ = false;  // latest_ holds an answer not yet taken
    bool loaded_ = false; // the thread has tried to load libcups
    QueueSnapshot latest_;
};

// What a job's document is: the program's printer stream (code page 437
// text, see StreamedJob::start), or a document a command-line tool made.
enum class JobDocument { PrinterStream, Pdf, Utf8Text };

// What a job asks of its queue.
struct JobRequest {
    std::string queue;
    std::string title;
    bool raw = false; // the queue has no driver: the bytes go as they are
    PrintRunKind kind = PrintRunKind::Listing;
    JobDocument document = JobDocument::PrinterStream;
    // The paper a tool's document was made for (a CUPS media name); empty
    // for none.
    std::string media = {};
    // The pages as they were made, not fitted to the printable area
    // (print-scaling=none): a label must land on its label.
    bool actual_size = false;
};

// One print job whose document is sent while it is being made. It goes as a
// single Print-Job request with the document in chunks: the server creates
// the job only when the request is complete, so a program that ends before
// finish() (killed, crashed) leaves no job behind, not half a printout.
class StreamedJob {
  public:
    StreamedJob() = default;
    ~StreamedJob(); // abandons an unfinished job
    StreamedJob(const StreamedJob&) = delete;
    StreamedJob& operator=(const StreamedJob&) = delete;

    // Opens a job on the request's queue, with the user's options for that
    // queue (lpoptions, as lp(1) uses them). A raw queue gets the bytes of
    // the printer stream as they are, in code page 437
    // (`application/vnd.cups-raw`, which no filter touches): such
    // a printer is set up for the PC's character set. Any other queue turns
    // text into pages with its driver and gets `text/plain;charset=utf-8`,
    // each byte above 0x7F as its code-page-437 character. An envelope run
    // on such a queue asks for a #10 envelope in landscape, unless the
    // user's or the system's lpoptions for the queue name a media (or a
    // PageSize): then that one. A tool's document goes as it is (PDF, or
    // `text/plain;charset=utf-8`), on the request's media under the same
    // rule. False when the server cannot be reached or refuses at once.
    bool start(const JobRequest& request);
    // Adds bytes of the printer stream to the document; false (and the job
    // is abandoned) when they cannot be sent.
    bool write(const char* bytes, std::size_t count);
    // Completes the document; true when the server took the job.
    bool finish();
    // Drops the connection: the server discards the unfinished job.
    void abandon();

    bool active() const { return http_ != nullptr; }
    // The queue was stopped when the job started: it keeps the job until it
    // is started again.
    bool queue_stopped() const { return stopped_; }
    // What the print service said of the last step that failed (CUPS' own
    // words), or why it could not be asked.
    const std::string& said() const { return said_; }
    // The connection's socket while the job is active, else -1.
    int socket() const;

  private:
    bool flush();

    http_t* http_ = nullptr;
    void fail(const char* why = nullptr);

    bool utf8_ = false;
    bool stopped_ = false;
    std::string said_;
    int patience_ = 0; // silences still to wait through
    std::string resource_;
    std::string pending_; // bytes not yet handed to the connection
};
