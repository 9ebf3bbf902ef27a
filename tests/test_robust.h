// A file layer for the robustness tests with another writer at work.
#pragma once

#include "harness.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// The file layer of the test, with another writer: before each read of
// ALLUSERS.DAT, the next piece of `pending` is appended to the file, as a
// board that adds users while the search runs.
class GrowingFiles final : public FileSystem {
  public:
    GrowingFiles(FileSystem* inner, std::string path) : inner_(inner), path_(std::move(path)) {}
    std::vector<uint8_t> pending;
    std::vector<std::size_t> pieces; // sizes of the appends, in order
    int reads = 0;

    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override {
        const int fd = inner_->sopen(path, access, share, perm);
        if (fd >= 0 && std::string_view(path).find("ALLUSERS.DAT") != std::string_view::npos)
            user_fd_ = fd;
        return fd;
    }
    int read(int fd, void* buf, unsigned count) override {
        if (fd == user_fd_) {
            ++reads;
            if (next_ < pieces.size()) Append(pieces[next_++]);
        }
        return inner_->read(fd, buf, count);
    }
    int write(int fd, const void* buf, unsigned count) override {
        return inner_->write(fd, buf, count);
    }
    long lseek(int fd, long offset, int origin) override {
        return inner_->lseek(fd, offset, origin);
    }
    int close(int fd) override {
        if (fd == user_fd_) user_fd_ = -1;
        return inner_->close(fd);
    }
    int unlink(const char* path) override { return inner_->unlink(path); }
    int rename(const char* from, const char* to) override { return inner_->rename(from, to); }
    bool getcwd(char* buf, std::size_t size) override { return inner_->getcwd(buf, size); }
    int open_home(const char* dir) override { return inner_->open_home(dir); }

  private:
    void Append(std::size_t n) {
        n = std::min(n, pending.size() - written_);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0) return;
        const ssize_t stored = ::write(fd, pending.data() + written_, n);
        ::close(fd);
        if (stored > 0) written_ += static_cast<std::size_t>(stored);
    }
    FileSystem* inner_;
    std::string path_;
    int user_fd_ = -1;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
};
