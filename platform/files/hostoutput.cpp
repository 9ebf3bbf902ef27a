// The output of the command-line tools on Linux: standard output, or the
// file named by the path, handled by what the path leads to once opened:
// - a regular file, or nothing yet: made as a temporary file in the target's
//   directory (mkostemp: created exclusively, so never through a link, mode
//   0600) and renamed over the target once complete. rename(2) replaces a link
//   at the target by the file and leaves the link's target alone;
// - a character device, a FIFO or a socket, also reached through a link:
//   written into as it is, never replaced or chmod'ed, but only when the node
//   and every link on the way to it belong to the user or to root, so that a
//   node another user planted at the name never receives the list. The null
//   device and the process's own terminal are always written into. A FIFO
//   that no process opens for reading is given up after a while;
// - the file that is already the process's standard output or standard error
//   (/dev/stdout, /dev/stderr): written through that descriptor, so that a
//   system link is never replaced;
// - a directory or anything else: refused, nothing made.
// The path is opened once (O_PATH) and everything after is decided and done
// on that open file, so a name swapped meanwhile changes nothing. The tools
// always run on the host's files, so there is no adapter to choose between.
#include "hostoutput.h"
#include "pc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The signals that end the process and before which the temporary output and
// the scratch directory go: the ways a run is stopped, and the crashes a
// library may end it with (GLib aborts or traps when it cannot make a thread).
// SIGXFSZ is counted instead (out_size_limit_reached).
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGABRT,
                            SIGSEGV, SIGBUS, SIGFPE, SIGILL,  SIGTRAP, SIGSYS};

// How long a FIFO may go without a reader before the output gives up on it.
constexpr std::chrono::milliseconds kFifoReaderWait{10000};
// Tests shorten the wait through this variable (milliseconds).
constexpr const char* kFifoWaitVariable = "KEMBRILO_FIFO_WAIT_MS";
// The most links a path may lead through, as the kernel allows.
constexpr int kMaxLinks = 40;

// The open output file: a temporary one (out_fd), or one written into as it
// is (direct_fd). The temporary name is kept in a fixed buffer as well, for
// the signal handler (which may only call unlink(2), raise(3)).
int out_fd = -1;
int direct_fd = -1;
std::string target_path;
std::string temp_path;
char temp_for_signal[4096];
volatile sig_atomic_t temp_armed = 0;
volatile sig_atomic_t size_limit_reached = 0;
// Why the last out_open refused, when errno alone does not say.
std::string open_failure;

void RemoveTempAndReraise(int sig) {
    if (temp_armed) unlink(temp_for_signal);
    temp_armed = 0;
    ScratchRemoveAtSignal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void CountSizeLimit(int) {
    size_limit_reached = 1;
}

void ForgetTemp() {
    temp_armed = 0;
    temp_path.clear();
    target_path.clear();
    out_fd = -1;
}

bool SameFile(const struct stat& a, int fd) {
    struct stat b {};
    return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// === Special files of other users ===

const char* KindOf(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    return "a file";
}

bool OwnOrRoots(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// "nobody (uid 65534)", or the number alone for a user without a name.
std::string UserName(uid_t uid) {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    const std::string number = "uid " + std::to_string(uid);
    return found != nullptr ? std::string(found->pw_name) + " (" + number + ")" : number;
}

void RefuseForeign(const struct stat& st) {
    open_failure = std::string("it is ") + KindOf(st) + " of " + UserName(st.st_uid) +
                   "; a FIFO, socket or device is written into only when it and every link "
                   "to it belong to you or to root";
    errno = EPERM;
}

// The device number of the process's controlling terminal, or 0 without one
// (field 7 of /proc/self/stat, in the kernel's own encoding).
dev_t ControllingTerminal() {
    std::FILE* f = std::fopen("/proc/self/stat", "re");
    if (f == nullptr) return 0;
    std::string stat;
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';)
        stat += static_cast<char>(c);
    std::fclose(f);
    const std::size_t name_end = stat.rfind(')'); // the command name may hold spaces
    if (name_end == std::string::npos) return 0;
    char state = 0;
    long ppid = 0, group = 0, session = 0;
    unsigned long tty = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld %ld %lu", &state, &ppid, &group,
                    &session, &tty) != 5 ||
        tty == 0)
        return 0;
    return makedev((tty >> 8) & 0xFFF, (tty & 0xFF) | ((tty >> 12) & 0xFFF00));
}

// The null device and the terminal the process runs on are the caller's
// whoever owns their nodes.
bool AlwaysWritable(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    if (st.st_rdev == makedev(1, 3) || st.st_rdev == makedev(5, 0)) return true; // null, tty
    const dev_t terminal = ControllingTerminal();
    return terminal != 0 && st.st_rdev == terminal;
}

// Walks `path` one name at a time, as the kernel resolves it, so that every
// symbolic link on the way is seen; true when each belongs to the user or to
// root and the walk ends at the node `opened` stands for. Otherwise false with
// errno set (EPERM with open_failure for a link of another user, EAGAIN when
// the path no longer leads to that node).
bool LinksAreOwn(const char* path, const struct stat& opened) {
    std::string rest = path;
    int at = open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int links = 0;
    while (at >= 0) {
        const std::size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos) break; // at the end
        const std::size_t end = rest.find('/', start);
        const std::string name = rest.substr(start, end - start);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
        const int next = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (next < 0 || fstat(next, &st) != 0) {
            const int saved = errno;
            if (next >= 0) close(next);
            close(at);
            errno = saved;
            return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            close(at);
            at = next;
            continue;
        }
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlinkat(next, "", target.data(), target.size());
        close(next);
        if (!OwnOrRoots(st) || ++links > kMaxLinks || n <= 0 ||
            static_cast<std::size_t>(n) >= target.size()) {
            close(at);
            if (!OwnOrRoots(st)) {
                open_failure = std::string("it leads through ") + KindOf(st) + " of " +
                               UserName(st.st_uid) +
                               "; a FIFO, socket or device is written into only when it and "
                               "every link to it belong to you or to root";
                errno = EPERM;
            } else {
                errno = links > kMaxLinks ? ELOOP : EAGAIN;
            }
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        rest = target + "/" + rest;
        if (target[0] == '/') {
            close(at);
            at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    if (at < 0) return false;
    const bool same = SameFile(opened, at);
    close(at);
    if (!same) errno = EAGAIN; // the path was changed while it was looked at
    return same;
}

std::chrono::milliseconds FifoReaderWait() {
    const char* value = std::getenv(kFifoWaitVariable);
    if (value == nullptr || *value == '\0') return kFifoReaderWait;
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    return *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : kFifoReaderWait;
}

// Opens a FIFO for writing once a process has it open for reading, asking
// again and again (non-blocking: an open would otherwise wait for ever) until
// the reader wait is over.
int OpenFifo(const char* name) {
    const auto wait = FifoReaderWait();
    const auto give_up = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            // The list is written with ordinary blocking writes.
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return fd;
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (errno != ENXIO) return -1;
        if (std::chrono::steady_clock::now() >= give_up) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(wait.count()) / 1000);
            open_failure = std::string("no process opened the FIFO for reading within ") + seconds +
                           " seconds";
            errno = ENXIO;
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Opens for writing the FIFO, character device or socket that `opened` (an
// O_PATH descriptor) stands for: through its /proc entry, which reaches that
// very node whatever its name leads to now. Without /proc, the path is
// opened again and must still lead to the same node.
int OpenSpecial(int opened, const struct stat& st, const char* path) {
    if (!AlwaysWritable(st) && (!OwnOrRoots(st) || !LinksAreOwn(path, st))) {
        if (!OwnOrRoots(st)) RefuseForeign(st);
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(opened);
    if (S_ISSOCK(st.st_mode)) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, self.c_str(), self.size() + 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }
    const bool proc = access("/proc/self/fd", F_OK) == 0;
    const char* name = proc ? self.c_str() : path;
    const int fd =
        S_ISFIFO(st.st_mode) ? OpenFifo(name) : open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && !proc && !SameFile(st, fd)) {
        close(fd);
        errno = EAGAIN; // the name was moved while it was opened
        return -1;
    }
    return fd;
}

} // namespace

void OutputArmSignals() {
    for (int sig : kSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue; // nohup and friends stay in force
        struct sigaction sa {};
        sa.sa_handler = RemoveTempAndReraise;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void OutputCountSizeLimit() {
    // Caught rather than ignored: the write still fails with EFBIG, and a
    // library that does not check its writes cannot hide that it lost bytes.
    struct sigaction sa {};
    sa.sa_handler = CountSizeLimit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &sa, nullptr);
}

namespace {

// The temporary file beside `path`, registered for removal at a signal.
int OpenTemporary(const char* path) {
    const std::string target = path;
    const std::size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    if (temp.size() >= sizeof temp_for_signal) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // mkostemp creates with 0600 less the umask: make sure the owner can read.
    if (fchmod(fd, 0600) != 0) {
        const int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    std::memcpy(temp_for_signal, temp.c_str(), temp.size() + 1);
    temp_armed = 1;
    OutputArmSignals();
    out_fd = fd;
    target_path = target;
    temp_path = std::move(temp);
    return fd;
}

} // namespace

int out_open(const char* path) {
    open_failure.clear();
    if (path == nullptr) return STDOUT_FILENO;
    if (out_fd >= 0 || direct_fd >= 0 || *path == '\0') {
        errno = *path == '\0' ? ENOENT : EBUSY;
        return -1;
    }
    const int opened = open(path, O_PATH | O_CLOEXEC);
    if (opened < 0) return errno == ENOENT ? OpenTemporary(path) : -1;
    struct stat st {};
    int fd = -1;
    if (fstat(opened, &st) != 0) {
        // errno tells why
    } else if (SameFile(st, STDOUT_FILENO) || SameFile(st, STDERR_FILENO)) {
        fd = fcntl(SameFile(st, STDOUT_FILENO) ? STDOUT_FILENO : STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        direct_fd = fd;
    } else if (S_ISREG(st.st_mode)) {
        fd = OpenTemporary(path);
    } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        fd = OpenSpecial(opened, st, path);
        direct_fd = fd;
    } else {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    const int saved = errno;
    close(opened);
    errno = saved;
    return fd;
}

const char* out_open_failure() {
    return open_failure.c_str();
}

bool out_size_limit_reached() {
    return size_limit_reached != 0;
}

bool out_is_terminal(int handle) {
    return isatty(handle) == 1;
}

int out_write(int handle, const void* buf, std::size_t count) {
    const char* data = static_cast<const char*>(buf);
    while (count > 0) {
        const ssize_t n = write(handle, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

int out_commit(int handle) {
    if (handle == direct_fd) {
        direct_fd = -1;
        return close(handle);
    }
    if (handle != out_fd) {
        // Standard output: nothing to complete but what is still buffered
        // below us; a pipe or terminal reports its errors at the write.
        return 0;
    }
    int rc = close(handle);
    if (rc == 0) rc = rename(temp_path.c_str(), target_path.c_str());
    if (rc != 0) {
        const int saved = errno;
        unlink(temp_path.c_str());
        errno = saved;
    }
    ForgetTemp();
    return rc;
}

void out_abandon(int handle) {
    const int saved = errno;
    if (handle == direct_fd) {
        direct_fd = -1;
        close(handle);
        errno = saved;
        return;
    }
    if (handle != out_fd) return;
    close(handle);
    unlink(temp_path.c_str());
    ForgetTemp();
    errno = saved;
}

bool out_is_open_file(const char* path, int fd) {
    struct stat named {
    }, open{};
    return path != nullptr && lstat(path, &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}
