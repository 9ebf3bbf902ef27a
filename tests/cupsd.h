// A private CUPS scheduler for the printing tests: its own configuration,
// spool, state and logs in a scratch directory, listening only on a Unix
// socket there. Its queues are raw queues whose "capture" backend copies the
// bytes of each job to a file, so a test sees exactly what a printer would
// have received.
#pragma once

#include "scratch.h"

#include <chrono>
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

    // Adds an enabled raw queue whose jobs are captured; true on success.
    bool AddQueue(const std::string& name) const;
    // Removes every queue and job and every captured file.
    void Reset() const;
    // The bytes of the captured jobs of `queue`, in job order.
    std::vector<std::string> Jobs(const std::string& queue) const;
    // The titles of those jobs.
    std::vector<std::string> JobTitles(const std::string& queue) const;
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
