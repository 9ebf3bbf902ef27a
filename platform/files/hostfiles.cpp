// DOS file services on the Linux file system: the layer that makes the system
// calls. Each read, write, lseek and close is one system call (retried on
// EINTR); text mode, read-ahead and write-behind are the business of the
// layer above it (filebuffer.cpp), which host_files() puts on top.
//
// Access codes: exactly one of read-only, write-only and read-write; create,
// truncate, exclusive and append as their POSIX counterparts; text or binary
// (neither means text, the DOS C library's default mode). Unknown bits, both
// modes at once or a truncate without write access fail with EINVAL.
//
// What an open reaches: only regular files. A FIFO, a device or a socket is
// refused with EINVAL and a directory with EISDIR, without waiting (the open
// is non-blocking until fstat() has seen what it got), so nothing placed in a
// shared directory can hold the program in an open or feed it endless data.
// An open that may change a file (write access or create) never follows a
// symbolic link in the last component (ELOOP): a link planted in a shared
// directory cannot send the program's writes elsewhere. A read-only open
// follows links, so a sysop may link a file on purpose.
//
// Sharing: deny-all, deny-write and deny-read hold a lock on the file for as
// long as it is open; when another holder has one the open fails with EACCES,
// as DOS reports a sharing violation. An open with write access takes an
// fcntl() write lock on its own open file description, which only a
// descriptor open for writing can take: whoever may merely read a file (a
// lock file, the settings) cannot hold it against the program. A read-only
// open takes a read lock, which excludes the writers, and an exclusive
// flock(), which excludes the other read-only holders. Deny-none and
// compatibility mode take no lock, so a deny-none reader always gets in, even
// while another program holds the file.
//
// Permission of a created file: read-only without kPermWrite (0444), 0666
// with it, 0600 with kPermPrivate; the umask applies as usual. An open with
// kPermPrivate and write access also makes an existing file owner-only, on
// the open descriptor.
//
// The home (open_home): the program's directory, opened once at the start.
// A path that begins with the home's name, and a relative one, are opened,
// renamed and deleted relative to that descriptor (openat, renameat,
// unlinkat), so that a link on the way to the home re-pointed during the run
// sends no file elsewhere. The home's name is a host path, used as written,
// as is a path opened with kAccAsGiven (one from a command line).
//
// Replacing a file (rename): a file this process created exclusively and
// still holds open is the one renamed, or none is. Its owner, group and mode
// are set on that descriptor, never on whatever the name reaches by then,
// and the rename is refused (ESTALE) when the name no longer leads to it: in
// a directory others may write, the name can be swapped for a link to
// another file between the write and the rename.
#include "hostfiles.h"

#include "backend.h"
#include "pc.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A name typed on the program's screens holds the characters above ASCII
// as their code-page-437 bytes; the file system's names are UTF-8.
std::string cp437_as_utf8(std::string_view name) {
    std::string out;
    for (const char c : name) {
        char encoded[3];
        out.append(encoded, static_cast<std::size_t>(Cp437ToUtf8(static_cast<uint8_t>(c), encoded,
                                                                 Cp437Controls::AsControls)));
    }
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (!dir.empty() && dir != "/") path.push_back('/');
    path.append(name);
    return path;
}

// The entries of the directory `dir` (of AT_FDCWD or a descriptor's
// directory), as the DOS path mapping asks for them.
bool exists_in(int dir, const std::string& path) {
    struct stat st {};
    return ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool list_in(int dir, const std::string& path, std::vector<std::string>& names) {
    const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
    ::closedir(d);
    return true;
}

PathProbe probe_in(int dir) {
    return {[dir](const std::string& path) { return exists_in(dir, path); },
            [dir](const std::string& path, std::vector<std::string>& names) {
                return list_in(dir, path, names);
            }};
}

// Maps the components of `p` (separators already '/') from `pos` on.
std::string map_components(const std::string& p, std::size_t pos, bool absolute,
                           const PathProbe& probe) {
    std::vector<std::string_view> parts;
    const std::string_view rest = std::string_view(p).substr(pos);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        if (end > start) parts.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    const bool trailing = !parts.empty() && p.back() == '/';

    // As written: when the whole path exists, every component matched exactly.
    std::string out = absolute ? "/" : "";
    std::string as_written = out;
    for (std::string_view part : parts)
        as_written = join(as_written, part);
    if (parts.empty() || probe.exists(as_written)) return trailing ? as_written + "/" : as_written;

    bool probing = true; // below a component that matched nothing, nothing can
    std::vector<std::string> names;
    for (std::string_view part : parts) {
        std::string next = join(out, part);
        const bool dots = part == "." || part == "..";
        if (probing && !dots && !probe.exists(next)) {
            names.clear();
            const std::string* found = nullptr;
            int matches = 0;
            const std::string utf8 = cp437_as_utf8(part);
            if (probe.list(out.empty() ? "." : out, names)) {
                for (const std::string& name : names) {
                    if (same_ignoring_case(name, part) || same_ignoring_case(name, utf8)) {
                        ++matches;
                        found = &name;
                    }
                }
            }
            if (matches == 1)
                next = join(out, *found);
            else
                probing = false;
        }
        out = std::move(next);
    }
    return trailing ? out + "/" : out;
}

std::string with_slashes(std::string_view dos_path) {
    std::string p(dos_path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

} // namespace

std::string map_dos_path(std::string_view dos_path, const PathProbe& probe) {
    const std::string p = with_slashes(dos_path);
    std::size_t pos = 0;
    bool absolute = false;
    if (p.size() >= 2 && p[1] == ':' && is_ascii_letter(p[0])) {
        absolute = true;
        pos = 2;
    }
    if (pos < p.size() && p[pos] == '/') absolute = true;
    return map_components(p, pos, absolute, probe);
}

std::string map_dos_path_below(std::string_view dos_path, const PathProbe& probe) {
    const std::string mapped = map_components(with_slashes(dos_path), 0, false, probe);
    return mapped.empty() ? "." : mapped;
}

std::string map_dos_path(std::string_view dos_path) {
    static const PathProbe host = probe_in(AT_FDCWD);
    return map_dos_path(dos_path, host);
}

namespace {

constexpr unsigned kAccessModes = kAccReadOnly | kAccWriteOnly | kAccReadWrite;
constexpr unsigned kKnownAccess = kAccessModes | kAccCreate | kAccTruncate | kAccExclusive |
                                  kAccAppend | kAccText | kAccBinary | kAccAsGiven;
// The most one read or write call moves, as Linux's own limit per call.
constexpr std::size_t kMaxTransfer = 0x7FFFF000;
// One system call, retried when a signal interrupts it.
template <typename Call> ssize_t retrying(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    return n;
}

// Closes descriptors of deleted files on a thread of their own: the last
// close of a large file frees its blocks, which takes tens of milliseconds
// for a few hundred megabytes.
void close_in_background(int fd) {
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd); // no thread to be had: close it here
    }
}

// Deleted files at least this large are freed in the background.
constexpr off_t kFreeInBackground = 4 * 1024 * 1024;

// Where a DOS path leads: a directory (the home's descriptor, or AT_FDCWD)
// and the host path from there.
struct Location {
    int dir = AT_FDCWD;
    std::string path;
};

// A DOS path that starts nowhere in particular: no drive letter, no root.
bool is_relative_dos_path(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) return false;
    return path.empty() || (path[0] != '/' && path[0] != '\\');
}

class HostFiles final : public FileSystem {
  public:
    int open_home(const char* dir) override {
        if (home_.fd >= 0) ::close(home_.fd);
        home_ = Home{};
        created_.clear();
        private_files_.clear();
        if (dir == nullptr) return 0;
        const char* name = *dir != '\0' ? dir : ".";
        int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A directory the user may enter but not list: its names are then
        // matched exactly.
        if (fd < 0 && errno == EACCES) fd = ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        home_.fd = fd;
        home_.prefix = dir;
        home_.shown = dir;
        if (home_.shown.empty() || home_.shown[0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) != nullptr) home_.shown = join(cwd, home_.shown);
        }
        if (home_.shown.back() != '/') home_.shown.push_back('/');
        // "./kembrilo" gives the home "./": shown without the "." steps.
        for (std::size_t at; (at = home_.shown.find("/./")) != std::string::npos;)
            home_.shown.erase(at, 2);
        return 0;
    }

    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override {
        if (path == nullptr || (access & ~kKnownAccess) != 0 ||
            ((access & kAccText) != 0 && (access & kAccBinary) != 0)) {
            errno = EINVAL;
            return -1;
        }
        int flags = O_CLOEXEC | O_NOCTTY;
        switch (access & kAccessModes) {
        case kAccReadOnly: flags |= O_RDONLY; break;
        case kAccWriteOnly: flags |= O_WRONLY; break;
        case kAccReadWrite: flags |= O_RDWR; break;
        default: errno = EINVAL; return -1;
        }
        const bool truncate = (access & kAccTruncate) != 0;
        if (truncate && (access & kAccessModes) == kAccReadOnly) {
            errno = EINVAL;
            return -1;
        }
        bool lock = false;
        switch (share) {
        case kShareCompat:
        case kShareDenyNone: break;
        case kShareDenyAll:
        case kShareDenyWrite:
        case kShareDenyRead: lock = true; break;
        default: errno = EINVAL; return -1;
        }
        if (access & kAccCreate) flags |= O_CREAT;
        if (access & kAccExclusive) flags |= O_EXCL;
        if (access & kAccAppend) flags |= O_APPEND;
        const bool writes = (flags & O_ACCMODE) != O_RDONLY;
        if (writes || (flags & O_CREAT) != 0) flags |= O_NOFOLLOW;
        // Non-blocking until fstat() has shown a regular file: a FIFO or a
        // device must not hold the open.
        flags |= O_NONBLOCK;
        const mode_t mode = (perm & kPermPrivate) ? 0600 : (perm & kPermWrite) ? 0666 : 0444;

        // Most opens name a file that exists exactly as written: try that
        // first and look for other letter cases only when it is not there.
        Location at;
        int fd = -1;
        if ((access & kAccAsGiven) != 0) {
            at.path = path;
            fd = ::openat(at.dir, at.path.c_str(), flags, mode);
        } else {
            if ((flags & O_EXCL) == 0) {
                at = locate(path, true);
                fd = ::openat(at.dir, at.path.c_str(), flags & ~O_CREAT, mode);
                if (fd < 0 && errno != ENOENT) return -1;
            }
            if (fd < 0) {
                at = locate(path, false);
                fd = ::openat(at.dir, at.path.c_str(), flags, mode);
            }
        }
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail_open(fd, errno);
        if (S_ISDIR(st.st_mode)) return fail_open(fd, EISDIR);
        if (!S_ISREG(st.st_mode)) return fail_open(fd, EINVAL);
        const int status_flags = ::fcntl(fd, F_GETFL);
        if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
            return fail_open(fd, errno);
        if (lock && !take_lock(fd, writes)) return fail_open(fd, errno);
        // A file held by another must not lose its contents to an open that
        // then fails on the lock: truncate only once the lock is ours (and
        // only a regular file).
        if (truncate && ::ftruncate(fd, 0) != 0) return fail_open(fd, errno);
        if ((perm & kPermPrivate) != 0 && writes) {
            if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
                return fail_open(fd, errno);
            private_files_.insert(key_of(at));
        }
        if ((flags & O_EXCL) != 0) created_[key_of(at)] = Created{fd, false};
        return fd;
    }

    int read(int fd, void* buf, unsigned count) override {
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        return static_cast<int>(retrying([&] { return ::read(fd, buf, size); }));
    }

    int write(int fd, const void* buf, unsigned count) override {
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        return static_cast<int>(retrying([&] { return ::write(fd, buf, size); }));
    }

    int read_at(int fd, void* buf, unsigned count, long offset) override {
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        return static_cast<int>(
            retrying([&] { return ::pread(fd, buf, size, static_cast<off_t>(offset)); }));
    }

    long lseek(int fd, long offset, int origin) override {
        int whence;
        switch (origin) {
        case kSeekSet: whence = SEEK_SET; break;
        case kSeekCur: whence = SEEK_CUR; break;
        case kSeekEnd: whence = SEEK_END; break;
        default: errno = EINVAL; return -1;
        }
        return static_cast<long>(::lseek(fd, static_cast<off_t>(offset), whence));
    }

    int close(int fd) override {
        std::erase_if(created_, [fd](const auto& entry) { return entry.second.fd == fd; });
        return ::close(fd);
    }

    int commit(int fd) override {
        int rc;
        do {
            rc = ::fsync(fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return -1;
        for (auto& [path, created] : created_)
            if (created.fd == fd) created.committed = true;
        return 0;
    }

    int unlink(const char* path) override {
        if (path == nullptr) {
            errno = EINVAL;
            return -1;
        }
        const Location at = locate(path, false);
        const int held = hold_for_freeing(at);
        const int rc = ::unlinkat(at.dir, at.path.c_str(), 0);
        release_held(held, rc == 0);
        if (rc != 0) return -1;
        private_files_.erase(key_of(at));
        created_.erase(key_of(at));
        return 0;
    }

    // The replacing file takes the owner, group and permission bits of a
    // regular file it replaces (never its set-user-id, set-group-id or sticky
    // bit), the owner only where the system permits; a file opened as
    // owner-only stays owner-only and its own: personal data never becomes
    // readable by the owner of the file it replaces. All of it is done on the
    // descriptor that created the file, and only while the name `from` still
    // leads to that file; a file renamed after its close keeps what it has.
    // A file flushed with commit() is renamed durably: the directory is
    // flushed after the rename. rename(2) replaces a link or any other entry
    // at `to` itself and never follows it.
    int rename(const char* from, const char* to) override {
        if (from == nullptr || to == nullptr) {
            errno = EINVAL;
            return -1;
        }
        const Location f = locate(from, false), t = locate(to, false);
        const auto created = created_.find(key_of(f));
        const bool open = created != created_.end();
        const bool committed = open && created->second.committed;
        if (open && !prepare_replacement(created->second.fd, f, t)) return -1;
        const bool keep_private = private_files_.count(key_of(f)) > 0;
        const int held = hold_for_freeing(t);
        const bool renamed = ::renameat(f.dir, f.path.c_str(), t.dir, t.path.c_str()) == 0;
        release_held(held, renamed);
        if (!renamed) return -1;
        if (keep_private) {
            private_files_.erase(key_of(f));
            private_files_.insert(key_of(t));
        }
        if (open) {
            const Created moved = created->second;
            created_.erase(created);
            created_[key_of(t)] = moved;
        }
        if (committed) flush_directory_of(t);
        return 0;
    }

    int stat(const char* path, struct stat* st, bool follow_link) override {
        if (path == nullptr) {
            errno = EINVAL;
            return -1;
        }
        const Location at = locate(path, false);
        return ::fstatat(at.dir, at.path.c_str(), st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
    }

    std::string host_path(const char* path) override {
        if (path == nullptr) return {};
        const Location at = locate(path, false);
        if (at.dir == home_.fd && at.dir >= 0)
            return at.path == "." ? home_.shown : home_.shown + at.path;
        if (!at.path.empty() && at.path[0] == '/') return at.path;
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return at.path;
        return join(cwd, at.path);
    }

    bool getcwd(char* buf, std::size_t size) override {
        if (buf == nullptr || size < 3) {
            errno = ERANGE;
            return false;
        }
        // One byte kept back for the trailing '/'.
        if (::getcwd(buf, size - 1) == nullptr) return false;
        const std::size_t n = std::strlen(buf);
        if (n == 0 || buf[n - 1] != '/') {
            buf[n] = '/';
            buf[n + 1] = '\0';
        }
        return true;
    }

  private:
    // The home, opened once: a path that begins with `prefix`, and a
    // relative one, are taken from `fd`, the directory `prefix` named then.
    struct Home {
        int fd = -1;
        std::string prefix; // as the program names it, a host path
        std::string shown;  // absolute, with its '/', for messages
    };

    // A file an exclusive open created, by its location, while it is open.
    struct Created {
        int fd = -1;
        bool committed = false; // flushed with commit()
    };

    // Where `path` leads. `as_written`: each name as it is written, without
    // looking for other letter cases (the fast first try of an open).
    Location locate(std::string_view path, bool as_written) const {
        static const PathProbe kAsWritten{
            [](const std::string&) { return true; },
            [](const std::string&, std::vector<std::string>&) { return false; }};
        if (home_.fd >= 0) {
            std::string_view below;
            bool in_home = false;
            if (!home_.prefix.empty() && path.starts_with(home_.prefix)) {
                below = path.substr(home_.prefix.size());
                in_home = true;
            } else if (is_relative_dos_path(path)) {
                below = path;
                in_home = true;
            }
            if (in_home)
                return {home_.fd,
                        map_dos_path_below(below, as_written ? kAsWritten : probe_in(home_.fd))};
        }
        return {AT_FDCWD, map_dos_path(path, as_written ? kAsWritten : probe_in(AT_FDCWD))};
    }

    static std::string key_of(const Location& at) { return std::to_string(at.dir) + ':' + at.path; }

    // The lock of a deny-* open (see the top of this file); false with errno
    // EACCES when another holder has one.
    static bool take_lock(int fd, bool writes) {
        struct flock range {};
        range.l_type = writes ? F_WRLCK : F_RDLCK;
        range.l_whence = SEEK_SET; // the whole file, however long it grows
        int rc;
        do {
            rc = ::fcntl(fd, F_OFD_SETLK, &range);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 && !writes) {
            do {
                rc = ::flock(fd, LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
        }
        if (rc == 0) return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK) errno = EACCES;
        return false;
    }

    // Before `from`, the file open as `fd`, replaces `target`: the name must
    // still lead to that file, and the file takes the attributes the rename
    // keeps (see rename). False with errno set when it must not go ahead.
    bool prepare_replacement(int fd, const Location& from, const Location& target) {
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd, &mine) != 0) return false;
        if (::fstatat(from.dir, from.path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            errno = ESTALE;
            return false;
        }
        if (private_files_.count(key_of(from)) > 0) {
            return (mine.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0;
        }
        struct stat old_to {};
        if (::fstatat(target.dir, target.path.c_str(), &old_to, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(old_to.st_mode))
            return true;
        // Without the right to give the file away, at least the group (one
        // of the user's own); else it stays the user's.
        if ((mine.st_uid != old_to.st_uid || mine.st_gid != old_to.st_gid) &&
            ::fchown(fd, old_to.st_uid, old_to.st_gid) != 0)
            (void)!::fchown(fd, static_cast<uid_t>(-1), old_to.st_gid);
        // After the owner: a change of owner clears the set-id bits anyway.
        return ::fchmod(fd, old_to.st_mode & 0777) == 0;
    }

    // Makes a rename into the directory of `at` last through a power
    // failure. Best effort: the rename itself has been done.
    static void flush_directory_of(const Location& at) {
        const std::size_t slash = at.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : at.path.substr(0, slash);
        const int fd = ::openat(at.dir, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        while (::fsync(fd) != 0 && errno == EINTR) {
        }
        ::close(fd);
    }

    // The blocks of a large file are freed when its last name and its last
    // descriptor are gone, which takes tens of milliseconds for a few
    // hundred megabytes. Before a delete or a rename removes the last name
    // of one, this takes a descriptor on it (O_PATH reads nothing, needs no
    // permission on the file and does not follow a link); -1 when there is
    // nothing worth holding.
    static int hold_for_freeing(const Location& at) {
        const int held = ::openat(at.dir, at.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) return -1;
        struct stat st {};
        if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_size < kFreeInBackground) {
            ::close(held);
            return -1;
        }
        return held;
    }
    // Once the name is gone, the freeing happens on a thread of its own.
    static void release_held(int held, bool name_gone) {
        if (held < 0) return;
        const int saved = errno;
        if (name_gone)
            close_in_background(held);
        else
            ::close(held);
        errno = saved;
    }

    static int fail_open(int fd, int error) {
        ::close(fd);
        errno = error;
        return -1;
    }
    Home home_;
    // Locations (key_of) of the files opened owner-only for writing.
    std::unordered_set<std::string> private_files_;
    std::unordered_map<std::string, Created> created_;
};

} // namespace

FileSystem* host_raw_files() {
    static HostFiles files;
    return &files;
}
