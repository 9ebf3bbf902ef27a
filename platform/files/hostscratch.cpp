// The scratch file of the command-line tools on Linux, for a library that
// writes only to named files (the workbook's): a new directory under $TMPDIR,
// or /tmp when TMPDIR is a directory other users may change, that only its
// owner may enter, and in it an unnamed file (O_TMPFILE; a named one, created
// exclusively, where the file system has no unnamed files). Both are handed
// out as their descriptors' /proc paths, which lead to them whatever becomes
// of their names, and are reached by descriptor alone after they are made.
// The directory stays locked (flock) while the run lasts; a directory of the
// same user that nobody holds locked is what a run killed outright left
// behind, and the next run removes it.
#include "hostoutput.h"
#include "pc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kPrefix = "kembrilo.";
constexpr std::string_view kTemplate = "kembrilo.XXXXXX";
// The name of the scratch file where it cannot be unnamed.
constexpr const char* kNamedFile = "scratch";
// Attempts at a directory of our own before giving up: another run's
// clean-up may remove a new directory before it is locked.
constexpr int kAttempts = 8;

std::string place;         // the directory the scratch directory is made in
std::string tmpdir_passed; // a TMPDIR that was not used
int parent_fd = -1;        // `place`, open
int dir_fd = -1;           // the scratch directory, open and locked
int file_fd = -1;
off_t read_at = 0;
// For the signal handler: the directory's name in `place` and its identity.
char dir_name[kTemplate.size() + 1] = "";
struct stat dir_stat {};
volatile sig_atomic_t named_file = 0;
volatile sig_atomic_t armed = 0;

std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool CopyOut(const std::string& text, char* buf, std::size_t size) {
    if (text.size() >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

void CloseKeepingErrno(int& fd) {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    fd = -1;
    errno = saved;
}

// True when other users may add, rename or remove entries in the directory:
// it is not the user's or root's, or others may write it and it is not sticky.
bool OthersMayChange(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// A directory of ours that only we may enter.
bool Private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Removes directory `name` of `parent` when it is still the one `fd` is.
void RemoveDirectory(int parent, const char* name, const struct stat& st) {
    struct stat now {};
    if (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the scratch directories of this user's earlier runs that no run
// holds any more, with what they hold.
void RemoveLeftovers(int parent) {
    const int listing = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* e = readdir(entries)) {
        const std::string_view name = e->d_name;
        if (name.size() != kTemplate.size() || name.substr(0, kPrefix.size()) != kPrefix) continue;
        const int fd = openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && Private(st) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Only this user may put anything in it: unlink what is there.
            if (DIR* inside = fdopendir(dup(fd))) {
                while (const dirent* f = readdir(inside))
                    if (std::strcmp(f->d_name, ".") != 0 && std::strcmp(f->d_name, "..") != 0)
                        unlinkat(fd, f->d_name, 0);
                closedir(inside);
            }
            RemoveDirectory(parent, e->d_name, st);
        }
        close(fd);
    }
    closedir(entries);
}

// Opens the directory the scratch directory goes in: TMPDIR, or /tmp when
// TMPDIR is not set or other users may change it.
int OpenPlace() {
    tmpdir_passed.clear();
    const char* tmpdir = std::getenv("TMPDIR");
    place = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    int fd = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && place != "/tmp" && fstat(fd, &st) == 0 && OthersMayChange(st)) {
        close(fd);
        tmpdir_passed = place;
        place = "/tmp";
        fd = open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

// Makes, opens and locks a new private directory in the place.
bool MakeDirectory() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = ProcPath(parent_fd) + "/" + std::string(kTemplate);
        if (mkdtemp(path.data()) == nullptr) return false; // mode 0700
        const std::string name = path.substr(path.size() - kTemplate.size());
        dir_fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) {
            const int why = errno;
            unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
            errno = why;
            if (why == ENOENT) continue; // removed by another run's clean-up
            return false;
        }
        struct stat now {};
        if (flock(dir_fd, LOCK_EX | LOCK_NB) == 0 && fstat(dir_fd, &dir_stat) == 0 &&
            Private(dir_stat) && dir_stat.st_nlink > 0 &&
            fstatat(parent_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == dir_stat.st_ino && now.st_dev == dir_stat.st_dev) {
            std::memcpy(dir_name, name.c_str(), name.size() + 1);
            return true;
        }
        CloseKeepingErrno(dir_fd);
    }
    errno = EAGAIN;
    return false;
}

} // namespace

void ScratchRemoveAtSignal() {
    if (!armed) return;
    armed = 0;
    if (named_file) unlinkat(dir_fd, kNamedFile, 0);
    RemoveDirectory(parent_fd, dir_name, dir_stat);
}

int out_scratch_make(char* file, std::size_t file_size, char* dir, std::size_t dir_size) {
    if (parent_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    parent_fd = OpenPlace();
    if (parent_fd < 0) return -1;
    RemoveLeftovers(parent_fd);
    if (!MakeDirectory()) {
        CloseKeepingErrno(parent_fd);
        return -1;
    }
    OutputArmSignals();
    armed = 1;
    file_fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        named_file = 1;
        file_fd =
            openat(dir_fd, kNamedFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    read_at = 0;
    if (file_fd < 0 || fchmod(file_fd, 0600) != 0 || !CopyOut(ProcPath(file_fd), file, file_size) ||
        !CopyOut(ProcPath(dir_fd), dir, dir_size)) {
        out_scratch_remove();
        return -1;
    }
    return 0;
}

long out_scratch_read(void* buf, std::size_t count) {
    ssize_t n;
    do {
        n = pread(file_fd, buf, count, read_at);
    } while (n < 0 && errno == EINTR);
    if (n > 0) read_at += n;
    return static_cast<long>(n);
}

void out_scratch_remove() {
    const int saved = errno;
    armed = 0;
    CloseKeepingErrno(file_fd);
    if (dir_fd >= 0) {
        if (named_file) unlinkat(dir_fd, kNamedFile, 0);
        RemoveDirectory(parent_fd, dir_name, dir_stat);
    }
    named_file = 0;
    CloseKeepingErrno(dir_fd);
    CloseKeepingErrno(parent_fd);
    errno = saved;
}

const char* out_scratch_place() {
    return place.c_str();
}

const char* out_scratch_passed_tmpdir() {
    return tmpdir_passed.empty() ? nullptr : tmpdir_passed.c_str();
}
