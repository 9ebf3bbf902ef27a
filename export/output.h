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

// A control byte (C0 but tab, CR and LF, and DEL) would make a terminal act:
// set a title, clear the screen, answer back. On a terminal each is shown by
// its picture instead: U+2400 to U+241F and U+2421 in UTF-8 (ESC is U+241B),
// caret notation in code page 437 (ESC is "^[", DEL "^?").
inline bool IsControlByte(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

inline void ShowControls(std::string_view text, ExportEncoding encoding, std::string& shown) {
    shown.clear();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!IsControlByte(c)) {
            shown += ch;
        } else if (encoding == ExportEncoding::Utf8) {
            shown += "\xE2\x90";
            shown += static_cast<char>(c == 0x7F ? 0xA1 : 0x80 + c);
        } else {
            shown += '^';
            shown += static_cast<char>(c ^ 0x40);
        }
    }
}

// The output of a run, gathered and handed on in large pieces: to the tool
// output (a file, standard output) or, once OpenPrintJob succeeded, as the
// document of a print job.
class ExportOutput {
  public:
    // `record_room`: the most one record's text can take (RecordTextRoom).
    explicit ExportOutput(std::size_t record_room)
        : buffer_(new char[kOutputFlush + record_room]), record_room_(record_room) {}
    ~ExportOutput() {
        if (handle_ < 0) return;
        if (printing_)
            print_job_abandon(handle_);
        else
            out_abandon(handle_);
    }
    bool Open(const std::string& path, ExportEncoding encoding) {
        handle_ = out_open(path.empty() ? nullptr : path.c_str());
        if (handle_ < 0) return false;
        terminal_ = out_is_terminal(handle_);
        encoding_ = encoding;
        return true;
    }
    bool OpenPrintJob(const PrintJobDetails& details) {
        handle_ = print_job_open(details);
        printing_ = handle_ >= 0;
        return printing_;
    }
    // Room for one record's text.
    char* Cursor() { return buffer_.get() + used_; }
    std::size_t record_room() const { return record_room_; }
    bool Advance(char* end) {
        used_ = static_cast<std::size_t>(end - buffer_.get());
        return used_ < kOutputFlush || Flush();
    }
    bool Append(std::string_view text) {
        if (text.size() >= kOutputDirect) return Flush() && Write(text);
        std::size_t done = 0;
        while (done < text.size()) {
            const std::size_t n = std::min(text.size() - done, record_room_);
            std::memcpy(Cursor(), text.data() + done, n);
            if (!Advance(Cursor() + n)) return false;
            done += n;
        }
        return true;
    }
    // `queue_stopped`, for a print job: the queue keeps the job until it is
    // started again.
    bool Commit(bool* queue_stopped = nullptr) {
        if (!Flush()) return false;
        const int handle = handle_;
        handle_ = -1;
        return printing_ ? print_job_finish(handle, queue_stopped) == 0 : out_commit(handle) == 0;
    }

  private:
    bool Write(std::string_view text) {
        return (printing_ ? print_job_write(handle_, text.data(), text.size())
                          : out_write(handle_, text.data(), text.size())) == 0;
    }
    bool Flush() {
        std::string_view text(buffer_.get(), used_);
        if (terminal_) {
            ShowControls(text, encoding_, shown_);
            text = shown_;
        }
        if (!text.empty() && !Write(text)) return false;
        used_ = 0;
        return true;
    }
    std::unique_ptr<char[]> buffer_;
    const std::size_t record_room_;
    std::size_t used_ = 0;
    int handle_ = -1;
    bool terminal_ = false;
    bool printing_ = false;
    ExportEncoding encoding_ = ExportEncoding::Utf8;
    std::string shown_; // the text as the terminal is given it
};
