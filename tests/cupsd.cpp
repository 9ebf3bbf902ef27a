/*
 * Starts a real cupsd whose configuration, spool, logs and helper programs all lie in a scratch
 * directory, then works it through the ordinary CUPS command-line clients. A job goes from a
 * client to the scheduler and on to a small shell backend, which leaves its bytes, title and
 * options as files in a directory per queue; the query methods read those files back in job order.
 * Everything depends on the constructor having left a running process id in pid_, so callers check
 * ok() first. Two Unix-socket servers stand in for a print server that never replies and one that
 * replies late, the latter run by a single polling thread. A last function turns code page 437
 * bytes into UTF-8 for comparisons.
 */
#include "cupsd.h"
#include "shell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <grp.h>
#include <iconv.h>
#include <iterator>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Copies each job's bytes to <dir>/job-<id> (and its title to
// job-<id>.title), <dir> being the path of the device URI capture:<dir>.
// The file appears under its name only once it is complete.
constexpr const char* kCaptureBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Job capture for tests"'; exit 0; fi
dir=${DEVICE_URI#capture:}
printf '%s' "$3" > "$dir/job-$1.title"
printf '%s' "$5" > "$dir/job-$1.options"
if [ $# -ge 6 ]; then cat "$6" > "$dir/.job-$1"; else cat > "$dir/.job-$1"; fi
mv "$dir/.job-$1" "$dir/job-$1"
)";

// A PPD of a printer named `model` whose only filter line is `filter`: the
// document types it takes and what becomes of them on the way to the
// backend.
std::string PrinterPpd(const std::string& model, const std::string& filter) {
    // The raw string has its own delimiter because the PPD is full of quotes and parentheses.
    // `model` and `filter` go in unescaped between double quotes, so neither may contain one. In a
    // filter such as "text/plain 0 -", the type is followed by the cost and the program, and "-"
    // means that no program runs. Paper sizes are in points, 72 to the inch: Letter is 612 by 792,
    // which is 8.5 by 11 inches.
    return R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TEXTPRN.PPD"
*Manufacturer: "Test"
*Product: "()ppd" +
           model + R"ppd()"
*ModelName: ")ppd" +
           model + R"ppd("
*ShortNickName: ")ppd" +
           model + R"ppd("
*NickName: ")ppd" +
           model + R"ppd("
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsFilter: ")ppd" +
           filter + R"ppd("
*OpenUI *PageSize: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: Letter
*PageSize Letter: ""
*PageSize A4: ""
*PageSize Env10: ""
*PageSize EnvDL: ""
*CloseUI: *PageSize
*DefaultPageRegion: Letter
*PageRegion Letter: ""
*PageRegion A4: ""
*PageRegion Env10: ""
*PageRegion EnvDL: ""
*DefaultImageableArea: Letter
*ImageableArea Letter: "0 0 612 792"
*ImageableArea A4: "0 0 595 842"
*ImageableArea Env10: "0 0 297 684"
*ImageableArea EnvDL: "0 0 312 624"
*DefaultPaperDimension: Letter
*PaperDimension Letter: "612 792"
*PaperDimension A4: "595 842"
*PaperDimension Env10: "297 684"
*PaperDimension EnvDL: "312 624"
)ppd";
}

// Run as root, the scheduler runs its backends as lp: the directories it
// writes must be lp's.
void GiveToScheduler(const fs::path& path) {
    // Without root the directories already belong to the user the scheduler runs as, so there is
    // nothing to hand over.
    if (::geteuid() != 0) return;
    if (const passwd* lp = ::getpwnam("lp")) ::chown(path.c_str(), lp->pw_uid, lp->pw_gid);
}

// The captured job files of a queue directory, by job number.
std::vector<std::pair<int, fs::path>> JobFiles(const fs::path& dir) {
    std::vector<std::pair<int, fs::path>> files;
    // With an error code the iterator of a missing directory is simply empty, so a queue that has
    // captured nothing gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // Leaves out job-7.title and job-7.options by their dot, and the half-written .job-7
        // because it does not start with "job-".
        if (name.rfind("job-", 0) != 0 || name.find('.') != std::string::npos) continue;
        files.emplace_back(std::atoi(name.c_str() + 4), e.path());
    }
    // Directory order is arbitrary. Sorting on the number puts job 9 before job 10, which sorting
    // on names would reverse.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

PrivateCupsd::PrivateCupsd() {
    const fs::path& dir = scratch_.path();
    // Returning here leaves pid_ at -1, so ok() is false and why() gives the reason.
    if (dir.empty()) {
        why_ = "no scratch directory";
        return;
    }
    std::error_code ec;
    // The scheduler's user must reach its files and the capture directories.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The bin directory becomes the scheduler's ServerBin, so it has to have the layout of
    // /usr/lib/cups. Errors go to `ec` and are not examined here.
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log", "out", "home", "bin",
                            "bin/backend", "bin/filter"})
        fs::create_directories(dir / sub, ec);
    // The system's helper programs, and the capture backend.
    for (const char* sub : {"daemon", "notifier", "cgi-bin", "monitor"}) {
        if (fs::exists(fs::path("/usr/lib/cups") / sub))
            fs::create_symlink(fs::path("/usr/lib/cups") / sub, dir / "bin" / sub, ec);
    }
    // Links the backends one by one, not the directory as a whole, so that the capture backend can
    // be added beside them without touching the system's directory.
    for (const auto& e : fs::directory_iterator("/usr/lib/cups/backend", ec))
        fs::create_symlink(e.path(), dir / "bin/backend" / e.path().filename(), ec);
    for (const auto& e : fs::directory_iterator("/usr/lib/cups/filter", ec))
        fs::create_symlink(e.path(), dir / "bin/filter" / e.path().filename(), ec);
    // Text as it comes: no filter between the job's document and the backend.
    std::ofstream(dir / "text-printer.ppd") << PrinterPpd("Test Text Printer", "text/plain 0 -");
    // Raw data only, under a model name of its own.
    std::ofstream(dir / "raw-device.ppd")
        << PrinterPpd("Test Raw Device", "application/vnd.cups-raw 0 -");
    {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable.
        std::ofstream(dir / "bin/backend/capture") << kCaptureBackend;
        // The mode matters to CUPS: a backend that others may not read and execute is run as root,
        // while this one is to run as the scheduler's job user.
        fs::permissions(dir / "bin/backend/capture",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    }

    // cupsd runs its jobs as User: lp when we are root, else ourselves.
    std::string user = "lp", group_name = "lp";
    // cups-files.conf needs names, not numbers. If the user or group has no entry in the database,
    // the name stays "lp".
    if (::geteuid() != 0) {
        if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
        if (const struct group* gr = ::getgrgid(::getegid())) group_name = gr->gr_name;
    }
    // Several of these lines serve the test methods. AccessLogLevel all logs queries too, and
    // MaxLogSize 0 turns rotation off, so Requests() can count over the whole log. The default
    // policy lets clients add and delete queues without a password; only the locked queue's
    // location asks for one.
    std::ofstream(dir / "cupsd.conf")
        << "Listen " << socket() << "\n"
        << "LogLevel warn\n"
           "AccessLogLevel all\n"
           "Browsing No\n"
           "WebInterface No\n"
           "DefaultAuthType None\n"
           "MaxLogSize 0\n"
           "<Location />\nOrder allow,deny\nAllow all\n"
           "</Location>\n"
        << "<Location /printers/" << kLockedQueue
        << ">\nAuthType Basic\nRequire user no-such-user\n</Location>\n"
           "<Policy default>\n<Limit All>\nOrder deny,allow\n"
           "</Limit>\n</Policy>\n";
    // Points each directory and log at the scratch directory, so that this scheduler shares no
    // state with one the system may be running. ServerBin is the linked tree, which is how the
    // "capture" scheme of a device URI finds its backend.
    std::ofstream(dir / "cups-files.conf")
        << "ServerRoot " << dir.string() << "\nRequestRoot " << (dir / "spool").string()
        << "\nTempDir " << (dir / "spool/tmp").string() << "\nCacheDir " << (dir / "cache").string()
        << "\nStateDir " << (dir / "state").string() << "\nServerBin " << (dir / "bin").string()
        << "\nAccessLog " << (dir / "log/access_log").string() << "\nErrorLog "
        << (dir / "log/error_log").string() << "\nPageLog " << (dir / "log/page_log").string()
        << "\nUser " << user << "\nGroup " << group_name << "\n";
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log", "out"})
        GiveToScheduler(dir / sub);

    // These strings must outlive the spawn call, since the argument list and the file actions are
    // built from their c_str() pointers.
    const std::string conf = (dir / "cupsd.conf").string();
    const std::string files = (dir / "cups-files.conf").string();
    const std::string output = (dir / "log/stdout").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order they were added: standard output is opened on the file first,
    // then standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The -f keeps cupsd in the foreground. Otherwise it would fork away, and the process id kept
    // here would not be the scheduler's.
    const char* argv[] = {"cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "/usr/sbin/cupsd", &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno, so zero is the only
    // success.
    if (rc != 0) {
        why_ = "cannot start /usr/sbin/cupsd (is cups-daemon installed?)";
        return;
    }
    pid_ = pid;
    bool ended = false;
    const bool answers = WaitUntil(
        [&] {
            // With WNOHANG the call returns 0 while cupsd runs and its process id once it has
            // ended, which also reaps it. Noticing the end here saves waiting out the ten seconds.
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            // lpstat -r exits 0 either way: it is what it says that tells.
            return ended || ClientOutput("lpstat -r 2>&1").find("scheduler is running") == 0;
        },
        std::chrono::seconds(10));
    // This is tested before `answers`, because the wait also succeeds when the process has ended.
    if (ended) {
        why_ =
            "cupsd ended at once: " + ReadWholeFile(output) + ReadWholeFile(dir / "log/error_log");
        // The process is already reaped and its number may be given to another one, so it must not
        // be signalled later.
        pid_ = -1;
    } else if (!answers) {
        why_ = "cupsd does not answer: " + ReadWholeFile(dir / "log/error_log");
        StopProcess(pid_, std::chrono::milliseconds(0));
        pid_ = -1;
    }
}

// The directory goes after the scheduler (members end after the body).
PrivateCupsd::~PrivateCupsd() {
    if (pid_ > 0) ::kill(pid_, SIGCONT); // a test may have stopped it
    StopProcess(pid_, std::chrono::seconds(5));
}

void PrivateCupsd::Signal(int signal) const {
    // The guard matters: kill() with -1 would signal every process this user is allowed to signal.
    if (pid_ > 0) ::kill(pid_, signal);
}

std::vector<std::string> PrivateCupsd::ClientEnvironment() const {
    return {"CUPS_SERVER=" + socket(), "CUPS_SERVERROOT=" + dir().string(),
            "HOME=" + home().string()};
}

// The command with this server's client environment.
std::string PrivateCupsd::WithEnvironment(const std::string& command) const {
    // LPDEST and PRINTER name a default queue. Those of the person running the tests must not
    // decide where a job goes.
    std::string env = "env -u LPDEST -u PRINTER";
    for (const std::string& e : ClientEnvironment())
        env += " " + ShellQuote(e);
    // The prefix covers one simple command only. In "a || b" the second command would run without
    // this environment, so such a line has to be wrapped in sh -c, as AddQueue does.
    return env + " " + command;
}

int PrivateCupsd::Client(const std::string& command) const {
    return RunCommand(WithEnvironment(command));
}

std::string PrivateCupsd::ClientOutput(const std::string& command) const {
    return CommandOutput(WithEnvironment(command));
}

bool PrivateCupsd::AddQueue(const std::string& name, const std::string& ppd) const {
    // The capture backend does not create its directory, so it has to exist and be writable for
    // the scheduler's user before the first job arrives.
    const fs::path out = dir() / "out" / name;
    std::error_code ec;
    fs::create_directories(out, ec);
    GiveToScheduler(out);
    const std::string driver = ppd.empty() ? "" : " -P " + ShellQuote(ppd);
    // lpadmin says nothing when it succeeds; what it says otherwise goes to
    // the test's log.
    const std::string said =
        ClientOutput("sh -c " + ShellQuote("lpadmin -p " + ShellQuote(name) + " -v " +
                                           ShellQuote("capture:" + out.string()) + driver +
                                           " -E 2>&1 || echo lpadmin failed"));
    // Looks for the marker echoed on failure and not for empty output, so a mere warning from
    // lpadmin does not count as a failure.
    if (said.find("lpadmin failed") == std::string::npos) return true;
    std::fprintf(stderr, "AddQueue(%s): %s", name.c_str(), said.c_str());
    return false;
}

// The order matters: jobs are cancelled and purged first, then their queues deleted, and only then
// the directories the backend writes to are removed. The access log is kept, so counts from
// Requests() run on across a reset and a test should compare a count before with one after.
void PrivateCupsd::Reset() const {
    Client("cancel -a -x >/dev/null 2>&1");
    std::istringstream queues(ClientOutput("lpstat -e 2>/dev/null"));
    std::string name;
    while (std::getline(queues, name)) {
        if (!name.empty()) Client("lpadmin -x " + ShellQuote(name) + " >/dev/null 2>&1");
    }
    std::error_code ec;
    fs::remove_all(dir() / "out", ec);
    fs::create_directories(dir() / "out", ec);
    fs::remove_all(home(), ec);
    fs::create_directories(home(), ec);
    // The directory was just made anew by this process, so it has to be handed over again.
    // AddQueue does the same for each queue's directory below it.
    GiveToScheduler(dir() / "out");
}

std::vector<std::string> PrivateCupsd::Jobs(const std::string& queue) const {
    std::vector<std::string> jobs;
    for (const auto& [id, path] : JobFiles(dir() / "out" / queue))
        jobs.push_back(ReadWholeFile(path));
    return jobs;
}

std::vector<std::string> PrivateCupsd::JobDocumentFormats(const std::string& queue) const {
    // Writes the request as an ipptool test file. ipptool itself replaces $uri with the address on
    // its command line, and "which-jobs all" takes in the finished jobs as well.
    const fs::path request = dir() / "get-jobs.test";
    std::ofstream(request) << "{\nOPERATION Get-Jobs\nGROUP operation-attributes-tag\n"
                              "ATTR charset attributes-charset utf-8\n"
                              "ATTR naturalLanguage attributes-natural-language en\n"
                              "ATTR uri printer-uri $uri\nATTR keyword which-jobs all\n"
                              "ATTR keyword requested-attributes job-id,document-format\n}\n";
    // ipptool reaches a Unix socket by its path as the URI's host.
    std::string host;
    // Slashes would end the host part of the URI, so /tmp/x/cups.sock becomes
    // %2Ftmp%2Fx%2Fcups.sock.
    for (const char c : socket()) {
        if (c == '/') {
            host += "%2F";
        } else {
            host += c;
        }
    }
    std::istringstream said(ClientOutput("ipptool -tv " +
                                         ShellQuote("ipp://" + host + "/printers/" + queue) + " " +
                                         ShellQuote(request.string()) + " 2>&1"));
    const std::string kFormat = "document-format (mimeMediaType) = ";
    std::map<int, std::string> by_job;
    int job = 0;
    std::string line;
    while (std::getline(said, line)) {
        const std::size_t id = line.find("job-id (integer) = ");
        // Skips the 19 characters of "job-id (integer) = ". The number stays current for the
        // format lines that follow, up to the next job-id.
        if (id != std::string::npos) job = std::atoi(line.c_str() + id + 19);
        const std::size_t format = line.find(kFormat);
        if (format != std::string::npos) by_job[job] += line.substr(format + kFormat.size()) + " ";
    }
    std::vector<std::string> formats;
    // The map yields the jobs by rising number. A job with no format line has no entry, so the
    // result can be shorter than the list of jobs.
    for (auto& [id, format] : by_job) {
        // Each entry was made by appending a format and a space, so it is never empty and the last
        // character is that space.
        format.pop_back();
        formats.push_back(format);
    }
    return formats;
}

std::vector<std::string> PrivateCupsd::JobTitles(const std::string& queue) const {
    std::vector<std::string> titles;
    // The backend writes the title and options before it renames the job file into place, so both
    // exist for any job listed here.
    for (const auto& [id, path] : JobFiles(dir() / "out" / queue))
        titles.push_back(ReadWholeFile(path.string() + ".title"));
    return titles;
}

std::vector<std::string> PrivateCupsd::JobOptions(const std::string& queue) const {
    std::vector<std::string> options;
    for (const auto& [id, path] : JobFiles(dir() / "out" / queue))
        options.push_back(ReadWholeFile(path.string() + ".options"));
    return options;
}

bool PrivateCupsd::WaitForJobs(const std::string& queue, std::size_t count,
                               std::chrono::milliseconds timeout) const {
    // Each file counted is complete, as the backend renames it into place last. A queue directory
    // that does not exist yet counts as no jobs.
    return WaitUntil([&] { return JobFiles(dir() / "out" / queue).size() >= count; }, timeout);
}

std::string PrivateCupsd::UnfinishedJobs() const {
    return ClientOutput("lpstat -W not-completed -o 2>/dev/null");
}

int PrivateCupsd::Requests(const std::string& operation) const {
    std::istringstream log(ReadWholeFile(dir() / "log/access_log"));
    std::string line;
    int n = 0;
    // Adds one for each matching line. The space ends the match, so "POST /printers/Prn1" does not
    // count requests to Prn10.
    while (std::getline(log, line))
        n += line.find(operation + " ") != std::string::npos;
    return n;
}

// Nothing ever calls accept(): the kernel completes connections into the listen queue by itself,
// so a client can connect and send its request, then waits for an answer. Up to about 64
// connections can be queued this way.
SilentServer::SilentServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(fd_, 64);
}

SilentServer::~SilentServer() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

namespace {

// Non-blocking, because one thread serves all connections of the proxy and a call that blocked on
// one would hold up the rest.
int UnixSocket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// The path has to fit into sun_path with its terminating null; snprintf cuts a longer one short.
sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

// One client's connection through the proxy.
struct ProxiedConnection {
    // Both descriptors go back to -1 when the connection is closed, and a negative `client` marks
    // the entry for removal.
    int client = -1;
    int server = -1;
    // Request bytes read from the client that the server has not taken yet.
    std::string to_server;
    // The server's bytes, each chunk with the time it may go on.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> to_client;
    bool server_done = false; // the server closed its side
    bool client_done = false;
};

} // namespace

AnswerHoldingProxy::AnswerHoldingProxy(const std::string& path, const std::string& upstream,
                                       std::chrono::milliseconds hold)
    : path_(path), upstream_(upstream), hold_(hold) {
    // An early return from here or below leaves listen_fd_ at -1 and no thread running, which ok()
    // reports and the destructor allows for.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    const int fd = UnixSocket();
    const sockaddr_un addr = UnixAddress(path_);
    ::unlink(path_.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, since Run() polls it from its first turn.
    listen_fd_ = fd;
    thread_ = std::thread([this] { Run(); });
}

AnswerHoldingProxy::~AnswerHoldingProxy() {
    // The thread has to be joined before the descriptors below are closed, because it polls them
    // until it sees the stop byte.
    if (thread_.joinable()) {
        const char stop = 'x'; // after any resume still in the pipe
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (const int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
}

void AnswerHoldingProxy::Resume() {
    // The limit is lifted before the byte is written. The thread may be asleep in poll() without
    // asking to write to the server; the byte wakes it, and it then builds its poll list with the
    // new limit.
    limit_ = static_cast<std::size_t>(-1);
    const char resume = 'r';
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &resume, 1);
}

void AnswerHoldingProxy::Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<ProxiedConnection> connections;
    const auto close_connection = [](ProxiedConnection& c) {
        ::close(c.client);
        ::close(c.server);
        c.client = c.server = -1;
    };
    for (;;) {
        // The list is rebuilt each turn: the wake pipe, the listener, then two entries for each
        // connection, so connection i has its client at 2 + 2i and its server at 3 + 2i.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        auto next_due = Clock::time_point::max();
        for (const ProxiedConnection& c : connections) {
            // Writability is asked for only when the first chunk is due. A socket is writable
            // nearly all the time, so asking earlier would make poll() return at once, over and
            // over, during the hold.
            const bool due = !c.to_client.empty() && c.to_client.front().first <= Clock::now();
            if (!c.to_client.empty()) next_due = std::min(next_due, c.to_client.front().first);
            // Stops asking for client data once 65536 bytes are waiting, so a client that sends
            // faster than the server reads is slowed down instead of filling memory.
            fds.push_back({c.client,
                           static_cast<short>((c.to_server.size() < 65536 ? POLLIN : 0) |
                                              (due ? POLLOUT : 0)),
                           0});
            fds.push_back(
                {c.server,
                 static_cast<short>((c.server_done ? 0 : POLLIN) |
                                    (c.to_server.empty() || limit_ <= to_server_ ? 0 : POLLOUT)),
                 0});
        }
        // With nothing held back, poll() sleeps until a descriptor has an event.
        int timeout_ms = -1;
        if (next_due != Clock::time_point::max()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_due - Clock::now());
            // The cast drops fractions, so one millisecond is added to avoid waking just too
            // early: with 2.7 ms left, 2 becomes 3. A time already past gives 0.
            timeout_ms = static_cast<int>(std::max<long long>(0, wait.count() + 1));
        }
        // After an interrupting signal the events are all still zero, so the turn goes on
        // harmlessly and the list is built again.
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) {
            char why = 0;
            // Empties the pipe, which would otherwise keep poll() from sleeping. A resume byte
            // needs no further action, as waking was its whole purpose.
            while (::read(wake_[0], &why, 1) == 1) {
                if (why == 'x') return; // asked to stop
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client =
                ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                const int server = UnixSocket();
                const sockaddr_un addr = UnixAddress(upstream_);
                if (::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                    errno != EINPROGRESS) {
                    ::close(server);
                    ::close(client); // as a server that is not there
                } else {
                    connections.push_back({client, server, {}, {}, false, false});
                }
            }
        }
        char buf[65536];
        // The connections polled (one accepted just now waits for the next turn).
        const std::size_t polled = (fds.size() - 2) / 2;
        for (std::size_t i = 0; i < polled; ++i) {
            ProxiedConnection& c = connections[i];
            const short client_events = fds[2 + 2 * i].revents;
            const short server_events = fds[3 + 2 * i].revents;
            // A hang-up or error is handled by reading too: the read first returns data still
            // waiting, then 0 or an error, which ends the connection.
            if ((client_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(c.client, buf, sizeof buf);
                if (n > 0)
                    c.to_server.append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EAGAIN)
                    c.client_done = true;
            }
            if ((server_events & POLLOUT) != 0 && !c.to_server.empty()) {
                // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would
                // end the whole test program.
                const ssize_t n =
                    ::send(c.server, c.to_server.data(), c.to_server.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    // The socket may take only part of the data. The rest stays for a later turn,
                    // and only what was taken is counted.
                    c.to_server.erase(0, static_cast<std::size_t>(n));
                    to_server_ += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN) {
                    c.server_done = true;
                    // The remaining request can no longer be delivered, but answers already held
                    // still go to the client when due.
                    c.to_server.clear();
                }
            }
            if ((server_events & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.server_done) {
                const ssize_t n = ::read(c.server, buf, sizeof buf);
                // The hold is the same for all chunks and they are queued as they arrive, so the
                // front one is always due first. That is why the code looks only at the front.
                // With a hold of 200 ms, a chunk read at 1000 ms goes on from 1200 ms.
                if (n > 0)
                    c.to_client.emplace_back(Clock::now() + hold_,
                                             std::string(buf, static_cast<std::size_t>(n)));
                else if (n == 0 || errno != EAGAIN)
                    c.server_done = true;
            }
            while (!c.to_client.empty() && c.to_client.front().first <= Clock::now()) {
                std::string& chunk = c.to_client.front().second;
                const ssize_t n = ::send(c.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                // The client's buffer is full. The chunk stays due, so the next turn asks poll()
                // to report when the client can take more.
                if (n < 0 && errno == EAGAIN) break;
                if (n <= 0) {
                    c.client_done = true;
                    c.to_client.clear();
                    break;
                }
                // What is left of a partly sent chunk keeps its time and goes out first.
                chunk.erase(0, static_cast<std::size_t>(n));
                if (chunk.empty()) c.to_client.pop_front();
            }
            // When the server closes first, the connection stays open until the held chunks are
            // delivered, or the client would lose the end of the answer. When the client leaves,
            // there is no one to deliver to and it closes at once.
            if (c.client_done || (c.server_done && c.to_client.empty())) close_connection(c);
        }
        // Entries are removed only after the loop, since removing one earlier would shift the
        // others away from their places in `fds`.
        std::erase_if(connections, [](const ProxiedConnection& c) { return c.client < 0; });
    }
    for (ProxiedConnection& c : connections)
        close_connection(c);
}

std::string Cp437AsUtf8(const std::string& bytes) {
    iconv_t cd = ::iconv_open("UTF-8", "IBM437");
    // The message is returned as the text, so a comparison in a test fails and shows the reason.
    if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv has no IBM437";
    std::string out;
    for (const char c : bytes) {
        // The cast is needed where char is signed: 0x89 would otherwise be negative and pass as
        // below 0x80. Control bytes of the printer stream take this branch and stay unchanged.
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
            continue;
        }
        char in[1] = {c};
        // Room enough for one character, which takes at most 4 bytes in UTF-8. For example 0x89
        // becomes the two bytes C3 AB, the letter ë.
        char converted[8];
        char* in_p = in;
        char* out_p = converted;
        std::size_t in_left = 1, out_left = sizeof converted;
        ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
        // The length is how far iconv moved the output pointer, so a byte it could not convert
        // adds nothing.
        out.append(converted, static_cast<std::size_t>(out_p - converted));
    }
    ::iconv_close(cd);
    return out;
}
