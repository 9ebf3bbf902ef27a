// A private CUPS scheduler for the printing tests: its own configuration,
// spool, state and logs in a scratch directory, listening only on a Unix
// socket there, with the system's filters. Its queues' "capture" backend
// copies the bytes of each job to a file, so a test sees exactly what a
// printer would have received: the job's own bytes on a raw queue, what the
// driver made of them on a queue with one.
#pragma once

#include "scratch.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

class PrivateCupsd {
  public:
    // A queue of this name asks for a password before it takes a job.
    static constexpr const char* kLockedQueue = "locked";

    // Starts cupsd (as lp when run as root: cupsd refuses to run its jobs as
    // root) and waits until it answers. ok() says whether it did.
    PrivateCupsd();
    // Stops it by its process id and removes the directory.
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    std::string socket() const { return (dir() / "cups.sock").string(); }
    const std::filesystem::path& dir() const { return scratch_.path(); }
    // The directory clients use as HOME (for ~/.cups/lpoptions).
    std::filesystem::path home() const { return dir() / "home"; }

    // What a client of this server (and nobody else's) needs in its
    // environment: CUPS_SERVER, CUPS_SERVERROOT and HOME, as NAME=value.
    std::vector<std::string> ClientEnvironment() const;
    // Runs a CUPS command (lpadmin, cupsdisable, lpstat, ...) against this
    // server; returns its exit status.
    int Client(const std::string& command) const;
    // Output of such a command.
    std::string ClientOutput(const std::string& command) const;

    // Adds an enabled queue whose jobs are captured, raw or with the driver
    // of the PPD file `ppd`; true on success.
    bool AddQueue(const std::string& name, const std::string& ppd = "") const;
    // A PPD of a printer that takes plain text as it comes: its queue has a
    // driver, and the capture shows the document as the queue got it.
    std::string TextPrinterPpd() const { return (dir() / "text-printer.ppd").string(); }
    // A PPD of a device that takes raw data only (application/vnd.cups-raw),
    // under a model name of its own: its queue is raw, though not by name.
    std::string RawDevicePpd() const { return (dir() / "raw-device.ppd").string(); }
    // Sends `signal` to the scheduler (SIGSTOP, SIGCONT, SIGKILL).
    void Signal(int signal) const;
    // Removes every queue and job and every captured file.
    void Reset() const;
    // The bytes of the captured jobs of `queue`, in job order.
    std::vector<std::string> Jobs(const std::string& queue) const;
    // The titles of those jobs.
    std::vector<std::string> JobTitles(const std::string& queue) const;
    // The options the scheduler gave the backend for each of those jobs
    // ("media=... orientation-requested=4 ...").
    std::vector<std::string> JobOptions(const std::string& queue) const;
    // The document-format the scheduler holds for each job of `queue`, in
    // job order (asked with Get-Jobs through ipptool); a job that was given
    // more than one has them all, a space between them.
    std::vector<std::string> JobDocumentFormats(const std::string& queue) const;
    // Waits until `queue` captured at least `count` jobs; false on time-out.
    bool WaitForJobs(const std::string& queue, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Jobs the scheduler still holds (pending, held, printing).
    std::string UnfinishedJobs() const;
    // How many requests the scheduler has logged with `what` in their line:
    // an IPP operation ("CUPS-Get-Printers") or a request line's start
    // ("POST /printers/Prn1").
    int Requests(const std::string& operation) const;

  private:
    std::string WithEnvironment(const std::string& command) const;

    ScratchDir scratch_{"cupsd"};
    int pid_ = -1;
    std::string why_;
};

// A Unix socket that takes connections and never answers: a print server
// that hangs.
class SilentServer {
  public:
    explicit SilentServer(const std::string& path);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

  private:
    std::string path_;
    int fd_ = -1;
};

// Stands between the clients and a print server: passes each connection on
// to the server at `upstream` and holds every byte the server sends for
// `hold` before it reaches the client (a server that is slow to answer). The
// requests reach the server at once.
class AnswerHoldingProxy {
  public:
    AnswerHoldingProxy(const std::string& path, const std::string& upstream,
                       std::chrono::milliseconds hold);
    // Stops its thread and closes every connection.
    ~AnswerHoldingProxy();
    AnswerHoldingProxy(const AnswerHoldingProxy&) = delete;
    AnswerHoldingProxy& operator=(const AnswerHoldingProxy&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    // Bytes passed on to the server so far.
    std::size_t BytesToServer() const { return to_server_; }
    // From now on passes on to the server no more than `total` bytes in all
    // (the rest waits) until Resume().
    void PauseAt(std::size_t total) { limit_ = total; }
    void Resume();

  private:
    void Run();

    std::string path_, upstream_;
    std::chrono::milliseconds hold_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<std::size_t> to_server_{0};
    std::atomic<std::size_t> limit_{static_cast<std::size_t>(-1)};
    std::thread thread_;
};

// Text of the printer stream in UTF-8, as the C library's converter reads
// code page 437: bytes below 0x80 as they are.
std::string Cp437AsUtf8(const std::string& bytes);
