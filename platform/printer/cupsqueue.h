// The system's print service, CUPS, as the printer ports use it: which queues
// there are and whether they take jobs, and one job streamed to a queue.
//
// The server is the one libcups names (CUPS_SERVER, client.conf, else the
// local scheduler); the user's default queue and options come from LPDEST,
// PRINTER and the lpoptions files as for lp(1). Every exchange has a time
// limit, so that a server that does not answer costs about a second, never a
// hung screen: a connection is given up after kCupsConnectTimeoutMs, an
// answer that does not come within kCupsAnswerTimeoutMs of silence ends the
// exchange. A password prompt never appears: a server that asks for one
// refuses the job.
//
// libcups is loaded when the service is first asked for (a look at the
// queues, a job), never before. Where it cannot be loaded the service
// counts as unreachable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _http_s http_t;

inline constexpr int kCupsConnectTimeoutMs = 500;
inline constexpr int kCupsAnswerTimeoutMs = 500;

// What the print service said about its queues at one moment.
struct QueueSnapshot {
    struct Queue {
        std::string name;
        bool ready = false; // accepting jobs and not stopped
    };
    bool reachable = false; // the server answered
    std::vector<Queue> queues;
    // The user's default destination, or else the server's; empty when there
    // is none.
    std::string default_name;

    // The queue called `name` (CUPS compares names without regard to case);
    // null when there is none.
    const Queue* find(std::string_view name) const;
};

// Asks the print service for its queues (one connection, at most two
// requests).
QueueSnapshot QueryPrintQueues();

// For tests of a machine without libcups: the next call to the service
// loads the shared library `soname` instead (null: libcups again). Only
// while no look and no job is under way.
void SetPrintServiceLibrary(const char* soname);

// Asks the print service from a thread of its own, so that a server that
// does not answer holds the caller for no longer than it is willing to wait
// (libcups itself waits a second for a silent server before any time-out of
// ours applies). The thread blocks every signal: the program's handlers run
// on the thread that drives the screen. A forked child must make its own.
class QueueWatcher {
  public:
    QueueWatcher() = default;
    ~QueueWatcher(); // waits for a look under way to end
    QueueWatcher(const QueueWatcher&) = delete;
    QueueWatcher& operator=(const QueueWatcher&) = delete;

    // A new look at the queues, waited for at most `wait_ms`: a server that
    // has not answered by then reads as unreachable. A look already under
    // way when this is called counts as the new one. Where no thread can be
    // had, the look is taken here.
    QueueSnapshot ask(unsigned wait_ms);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    bool no_thread_ = false;
    bool stopping_ = false;
    bool wanted_ = false;
    bool looking_ = false;
    uint64_t answers_ = 0;
    QueueSnapshot latest_;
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

    // Opens a text/plain job named `title` on `queue`, with the user's
    // options for that queue. False when the server cannot be reached or
    // refuses at once.
    bool start(const std::string& queue, const std::string& title);
    // Adds bytes to the document; false (and the job is abandoned) when they
    // cannot be sent.
    bool write(const char* bytes, std::size_t count);
    // Completes the document; true when the server took the job.
    bool finish();
    // Drops the connection: the server discards the unfinished job.
    void abandon();

    bool active() const { return http_ != nullptr; }
    // The connection's socket while the job is active, else -1.
    int socket() const;

  private:
    bool flush();

    http_t* http_ = nullptr;
    int patience_ = 0; // silences still to wait through
    std::string resource_;
    std::string pending_; // bytes not yet handed to the connection
};
