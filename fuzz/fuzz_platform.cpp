/*
 * Runs the program against memory instead of a real machine: files are byte vectors in a map, keys
 * come from a queue and heap blocks are counted. Install hands these objects to the program and
 * resets its globals, so it comes before any program code. An open descriptor holds a path and a
 * position but no data, so all descriptors on one path see the same bytes. A broken rule ends the
 * process through Broken.
 */
#include "fuzz_platform.h"

#include "../tests/program_globals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int MemFiles::sopen(const char* path, unsigned access, unsigned, unsigned) {
    const std::string p = path;
    auto it = files.find(p);
    if (it == files.end()) {
        if ((access & kAccCreate) == 0) {
            errno = ENOENT;
            return -1;
        }
        it = files.emplace(p, Bytes{}).first;
    }
    if (access & kAccTruncate) it->second.clear();
    Open o;
    o.path = p;
    o.append = (access & kAccAppend) != 0;
    // Numbers are not reused after a close, so a stale descriptor fails with EBADF instead of
    // reaching another file.
    const int fd = next_fd_++;
    open_[fd] = o;
    return fd;
}

int MemFiles::read(int fd, void* buf, unsigned count) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    Open& o = it->second;
    const Bytes& data = files[o.path];
    std::size_t end = data.size();
    // Imitates a file still being written: each read first reveals `growth` more bytes, up to the
    // real size. With 20 visible and a growth of 10, this read ends at byte 30 at the latest.
    if (o.path == growing_path && growth > 0) {
        o.visible = std::min(data.size(), o.visible + growth);
        end = o.visible;
    }
    // A position at or past the end reads 0 bytes; the test also keeps the unsigned subtraction
    // from wrapping.
    const std::size_t n = o.pos < end ? std::min<std::size_t>(count, end - o.pos) : 0;
    if (n > 0) std::memcpy(buf, data.data() + o.pos, n);
    o.pos += n;
    return static_cast<int>(n);
}

int MemFiles::write(int fd, const void* buf, unsigned count) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    Open& o = it->second;
    Bytes& data = files[o.path];
    // Appending moves to the end before every write, whatever lseek set.
    if (o.append) o.pos = data.size();
    // A write past the end fills the gap with zeros: 2 bytes at position 5 of a 3-byte file make
    // it 7 long, with bytes 3 and 4 zero.
    if (data.size() < o.pos + count) data.resize(o.pos + count);
    if (count > 0) std::memcpy(data.data() + o.pos, buf, count);
    o.pos += count;
    return static_cast<int>(count);
}

long MemFiles::lseek(int fd, long offset, int origin) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    Open& o = it->second;
    const long base = origin == kSeekSet   ? 0
                      : origin == kSeekCur ? static_cast<long>(o.pos)
                                           : static_cast<long>(files[o.path].size());
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    o.pos = static_cast<std::size_t>(base + offset);
    return static_cast<long>(o.pos);
}

int MemFiles::close(int fd) {
    if (open_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int MemFiles::unlink(const char* path) {
    if (files.erase(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int MemFiles::rename(const char* from, const char* to) {
    auto it = files.find(from);
    if (it == files.end()) {
        errno = ENOENT;
        return -1;
    }
    // The data is taken out before the target is assigned, so renaming a file to itself keeps its
    // content; an existing target is replaced.
    Bytes data = std::move(it->second);
    files.erase(it);
    files[to] = std::move(data);
    return 0;
}

bool MemFiles::getcwd(char* buf, std::size_t size) {
    if (size < 2) return false;
    std::strcpy(buf, "/");
    return true;
}

uint16_t KeyConsole::read_key() {
    if (++keys_read > 10000) Broken("a screen kept reading keys after Esc and N");
    if (!keys.empty()) {
        const uint16_t key = keys.front();
        keys.pop_front();
        return key;
    }
    // Once the queue is empty, odd reads give Esc and even ones N, so a screen that ignores one
    // gets the other next.
    return (keys_read & 1) ? KB_ESC : KB_N;
}

void* HeapMemory::zalloc(std::size_t bytes) {
    ++live;
    return std::calloc(1, bytes);
}

void HeapMemory::release(void* block) {
    // Releasing null leaves the count alone, so `live` returns to 0 only when each zalloc has its
    // release.
    if (block != nullptr) --live;
    std::free(block);
}

void FuzzPlatform::Install() {
    // The program gets pointers to this object's members, so the object must outlive the run.
    platform_use({&console, &files, &ports, &clock, &memory});
    ResetProgramGlobals("/H/");
    bios_get_video_mode(&origvmode, &origvpage);
}

void Broken(const char* what) {
    std::fprintf(stderr, "documented rule broken: %s\n", what);
    std::abort();
}
