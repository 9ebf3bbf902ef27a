// The output of the command-line tools on Linux: standard output, or the
// file named by the path, handled by what the path leads to once opened:
// - a regular file, or nothing yet: made as a temporary file in the target's
//   directory (mkostemp: created exclusively, so never through a link, mode
//   0600) and renamed over the target once complete. rename(2) replaces a link
//   at the target by the file and leaves the link's target alone;
// - a character device (a terminal, /dev/null), a FIFO or a socket, also
//   reached through a link: written into as it is, never replaced or chmod'ed;
// - the file that is already the process's standard output or standard error
//   (/dev/stdout, /dev/stderr): written through that descriptor, so that a
//   system link is never replaced;
// - a directory or anything else: refused, nothing made.
// The path is opened once (O_PATH) and everything after is decided and done
// on that open file, so a name swapped meanwhile changes nothing. The tools
// always run on the host's files, so there is no adapter to choose between.
#include "pc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// SIGXFSZ is ignored by the tools (a write past the size limit fails).
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE};

// The open output file: a temporary one (out_fd), or one written into as it
// is (direct_fd). The temporary name is kept in a fixed buffer as well, for
// the signal handler (which may only call unlink(2), raise(3)).
int out_fd = -1;
int direct_fd = -1;
std::string target_path;
std::string temp_path;
char temp_for_signal[4096];
volatile sig_atomic_t temp_armed = 0;

void RemoveTempAndReraise(int sig) {
    if (temp_armed) unlink(temp_for_signal);
    temp_armed = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

void ArmSignals() {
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

// Opens for writing the FIFO, character device or socket that `opened` (an
// O_PATH descriptor) stands for: through its /proc entry, which reaches that
// very node whatever its name leads to now. Without /proc, the path is
// opened again and must still lead to the same node.
int OpenSpecial(int opened, const struct stat& st, const char* path) {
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
    constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    int fd = open(self.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
        fd = open(path, kFlags);
        if (fd >= 0 && !SameFile(st, fd)) {
            close(fd);
            errno = EAGAIN; // the name was moved while it was opened
            return -1;
        }
    }
    return fd;
}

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
    ArmSignals();
    out_fd = fd;
    target_path = target;
    temp_path = std::move(temp);
    return fd;
}

} // namespace

int out_open(const char* path) {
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

int out_scratch_make(const char* name, char* path, std::size_t size) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    dir += "/kembrilo.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return -1; // mode 0700
    const std::string file = dir + "/" + name;
    if (file.size() >= size) {
        rmdir(dir.c_str());
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, file.c_str(), file.size() + 1);
    return 0;
}

void out_scratch_remove(const char* path) {
    const int saved = errno;
    unlink(path);
    std::string dir = path;
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos) rmdir(dir.substr(0, slash).c_str());
    errno = saved;
}
