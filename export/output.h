// The output of a run, through the tool output service.
#pragma once

#include "format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// The output is handed on whenever this much has gathered.
inline constexpr std::size_t kOutputFlush = 1 << 20;
// A text this long goes out as it is, after what has gathered: copying it
// would cost more than the system call it saves.
inline constexpr std::size_t kOutputDirect = 32 * 1024;

// The output of a run, gathered and handed on in large pieces.
class ExportOutput {
  public:
    ExportOutput() : buffer_(new char[kOutputFlush + kMaxRecordText]) {}
    ~ExportOutput() {
        if (handle_ >= 0) out_abandon(handle_);
    }
    bool Open(const std::string& path) {
        handle_ = out_open(path.empty() ? nullptr : path.c_str());
        return handle_ >= 0;
    }
    // Room for one record's text.
    char* Cursor() { return buffer_.get() + used_; }
    bool Advance(char* end) {
        used_ = static_cast<std::size_t>(end - buffer_.get());
        return used_ < kOutputFlush || Flush();
    }
    bool Append(std::string_view text) {
        if (text.size() >= kOutputDirect)
            return Flush() && out_write(handle_, text.data(), text.size()) == 0;
        std::size_t done = 0;
        while (done < text.size()) {
            const std::size_t n = std::min(text.size() - done, kMaxRecordText);
            std::memcpy(Cursor(), text.data() + done, n);
            if (!Advance(Cursor() + n)) return false;
            done += n;
        }
        return true;
    }
    bool Commit() {
        if (!Flush()) return false;
        const int handle = handle_;
        handle_ = -1;
        return out_commit(handle) == 0;
    }

  private:
    bool Flush() {
        if (used_ > 0 && out_write(handle_, buffer_.get(), used_) != 0) return false;
        used_ = 0;
        return true;
    }
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    int handle_ = -1;
};
