// DOS file services on the Linux file system.
#include "backend.h"
#include "pc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a DOS-style path into a host path: both separators become '/', and a
// leading drive letter starts at the root.
std::string host_path(const char* path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    // The slashes are already unified here, so "C:\A\B" arrives as "C:/A/B" and becomes "/A/B";
    // "C:B" has no separator and gets one, giving "/B", and a bare "C:" gives "/".
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        p = p.size() > 2 && p[2] == '/' ? p.substr(2) : "/" + p.substr(2);
    return p;
}

// Descriptors are the kernel's own numbers. The one thing remembered between calls is the
// text-mode flag, which sopen sets, write consults and close clears.
class HostFiles final : public FileSystem {
  public:
    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override {
        int flags = O_CLOEXEC;
        // Read-only is what remains when neither write bit is set; kAccReadOnly itself is not
        // tested.
        if (access & kAccWriteOnly)
            flags |= O_WRONLY;
        else if (access & kAccReadWrite)
            flags |= O_RDWR;
        else
            flags |= O_RDONLY;
        if (access & kAccCreate) flags |= O_CREAT;
        if (access & kAccTruncate) flags |= O_TRUNC;
        if (access & kAccExclusive) flags |= O_EXCL;
        if (access & kAccAppend) flags |= O_APPEND;
        // Matters only when the open creates the file, and the umask still applies: 0666 under
        // umask 022 gives 0644. kPermPrivate wins over kPermWrite.
        mode_t mode = (perm & kPermPrivate) ? 0600 : (perm & kPermWrite) ? 0666 : 0444;
        const int fd = ::open(host_path(path).c_str(), flags, mode);
        if (fd < 0) return -1;
        // All three deny modes become the same exclusive flock, which is advisory: it holds off
        // only openers that ask for a lock too.
        if (share == kShareDenyWrite || share == kShareDenyAll || share == kShareDenyRead) {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // A lock held elsewhere is reported as EACCES. The value is saved first because
                // close may change errno.
                const int saved = errno == EWOULDBLOCK ? EACCES : errno;
                ::close(fd);
                errno = saved;
                return -1;
            }
        }
        if (access & kAccText)
            text_fds_[fd % kMaxTracked] = true;
        else
            text_fds_[fd % kMaxTracked] = false;
        return fd;
    }
    int read(int fd, void* buf, unsigned count) override {
        return static_cast<int>(::read(fd, buf, count));
    }
    int write(int fd, const void* buf, unsigned count) override {
        if (!text_fds_[fd % kMaxTracked]) return static_cast<int>(::write(fd, buf, count));
        // Text mode: every LF is stored as CR LF.
        std::string out;
        // Room for one line feed in eight bytes; the string grows if there are more.
        out.reserve(count + count / 8);
        const char* p = static_cast<const char*>(buf);
        for (unsigned i = 0; i < count; ++i) {
            if (p[i] == '\n') out.push_back('\r');
            out.push_back(p[i]);
        }
        const ssize_t n = ::write(fd, out.data(), out.size());
        if (n < 0) return -1;
        // The caller counts its own bytes, not the added CRs: "a\nb" stores 4 bytes and returns 3.
        if (static_cast<size_t>(n) == out.size()) return static_cast<int>(count);
        return 0; // partly stored: report it as short
    }
    long lseek(int fd, long offset, int origin) override {
        const int whence = origin == kSeekEnd ? SEEK_END : origin == kSeekCur ? SEEK_CUR : SEEK_SET;
        return static_cast<long>(::lseek(fd, offset, whence));
    }
    int close(int fd) override {
        text_fds_[fd % kMaxTracked] = false;
        return ::close(fd);
    }
    int unlink(const char* path) override { return ::unlink(host_path(path).c_str()); }
    int rename(const char* from, const char* to) override {
        const std::string f = host_path(from), t = host_path(to);
        struct stat st {};
        // An existing target passes its permission bits to the file about to replace it.
        if (::stat(t.c_str(), &st) == 0) ::chmod(f.c_str(), st.st_mode & 07777);
        return ::rename(f.c_str(), t.c_str());
    }

    bool getcwd(char* buf, std::size_t size) override {
        // One byte is held back for the slash: "/tmp" needs a size of 6.
        if (size < 2 || ::getcwd(buf, size - 1) == nullptr) return false;
        std::size_t n = std::strlen(buf);
        // The root already ends in a slash.
        if (n == 0 || buf[n - 1] != '/') {
            buf[n] = '/';
            buf[n + 1] = '\0';
        }
        return true;
    }

  private:
    static constexpr int kMaxTracked = 1024;
    bool text_fds_[kMaxTracked] = {};
};

} // namespace

FileSystem* host_files() {
    static HostFiles files;
    return &files;
}
