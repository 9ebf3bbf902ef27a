// The DOS file services as the program sees them, on top of a layer whose
// every call is one system call: text mode, read-ahead and write-behind.
//
// Transfers: a read delivers fewer bytes than asked only at the end of the
// file; a write stores everything unless an error stops it. Text mode stores
// each LF as CR LF and reads CR LF back as LF.
//
// Regular files are read and written in pieces of kPiece bytes through one
// page-aligned buffer per open file, so that the program's small reads and
// writes (a block of 16 records, one record's text) cost no system call of
// their own:
// - A read takes what the buffer holds and refills it with reads of up to
//   kPiece bytes. The end of the file is never remembered: a file that grows
//   while it is read (the board adding users) gives its new bytes to the next
//   read. A read that fails after part of a refill keeps the bytes before the
//   failure; the error is reported by the read that needs the bytes after
//   them.
// - Writes are gathered and written when the piece is full (pieces end at
//   multiples of kPiece in the file), before a seek, before a read of the same
//   file, before any open, delete or rename, and at the close. A write that
//   fails or stores less while the buffer holds it is reported by the next
//   write and by the close, which is where the program learns of a failed
//   flush in any case; the bytes after the failure are lost, as a full disk
//   loses them.
// - A binary write of kWriteThrough bytes or more goes to the file at once,
//   after the bytes gathered before it: copying it into the buffer would
//   gain nothing. Its failure is reported by that write and by the close.
// - A seek to the end of a file opened for appending is answered from what
//   this layer wrote, without a system call.
// The layer below opens regular files only, so every file is buffered.
#include "backend.h"
#include "pc.h"
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads and writes of regular files move this many bytes at a time: past
// this size a larger piece saves no more time, and a smaller one costs a
// system call per few blocks of records.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kPageSize = 4096;
// Writes this large are written at once (a print run's block of texts).
constexpr std::size_t kWriteThrough = 64 * 1024;
// The most one call moves, as Linux's own limit per call.
constexpr std::size_t kMaxTransfer = 0x7FFFF000;
// Buffers of closed files kept for the next opens: a search and a print run
// each hold two files.
constexpr std::size_t kSpareBuffers = 2;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

struct OpenFile {
    int fd = -1;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool append = false;
    dev_t dev = 0;
    ino_t ino = 0;
    Buffer buffer; // kPiece bytes, page-aligned, taken at the first transfer

    // Read-ahead: buffer[head, tail) are the file's next bytes; read_error,
    // when set, is what the read of the bytes after them reported.
    std::size_t head = 0;
    std::size_t tail = 0;
    int read_error = 0;
    // The last refill met the end of the file. Holds only within one read:
    // the next one looks again.
    bool end_seen = false;

    // Write-behind: buffer[0, pending) go to the file at the next flush,
    // which comes at the latest when pending reaches limit.
    std::size_t pending = 0;
    std::size_t limit = kPiece;
    // A flush that failed: reported by every later write and by the close.
    int write_error = 0;
    // Where the caller stands in the file (reads and writes alike) and, for
    // a file opened for appending, where its end is with the bytes gathered.
    long long position = 0;
    long long end = 0;

    std::size_t unread() const { return tail - head; }
};

class BufferedFiles final : public FileSystem {
  public:
    explicit BufferedFiles(FileSystem& raw) : raw_(raw) {}

    int sopen(const char* path, unsigned access, unsigned share, unsigned perm) override {
        flush_all(); // the open may read or lock a file that has bytes here
        const int fd = raw_.sopen(path, access, share, perm);
        if (fd < 0) return -1;
        OpenFile f;
        f.fd = fd;
        f.text = (access & kAccBinary) == 0;
        f.readable = (access & kAccWriteOnly) == 0;
        f.writable = (access & kAccReadOnly) == 0;
        f.append = (access & kAccAppend) != 0;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            raw_.close(fd);
            return fail(error);
        }
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        if (f.append) f.end = f.position = static_cast<long long>(st.st_size);
        f.limit = piece_limit(f.position);
        const Changing changing(*this);
        forget(fd); // a descriptor closed behind our back
        files_.push_back(std::move(f));
        return fd;
    }

    int read(int fd, void* buf, unsigned count) override {
        OpenFile* f = find(fd);
        char* out = static_cast<char*>(buf);
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        if (f == nullptr || !f->readable || size == 0) return raw_.read(fd, buf, count);

        if (!flush(*f)) return fail(f->write_error);
        flush_same_file(*f);
        bool at_end = false;
        const long n = read_buffered(*f, out, size, &at_end);
        if (n < 0 || !f->text) return static_cast<int>(n);
        // CR LF -> LF, in place; a CR at the end looks at the byte after it.
        std::size_t got = static_cast<std::size_t>(n);
        std::size_t w = crlf_to_lf(out, got);
        if (w > 0 && out[w - 1] == '\r' && !at_end &&
            (f->unread() > 0 || (!f->end_seen && refill(*f) > 0)) &&
            f->buffer.get()[f->head] == '\n') {
            ++f->head;
            ++f->position;
            out[w - 1] = '\n';
        }
        return static_cast<int>(w);
    }

    int write(int fd, const void* buf, unsigned count) override {
        OpenFile* f = find(fd);
        const char* data = static_cast<const char*>(buf);
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        if (f == nullptr || !f->writable || size == 0) return raw_.write(fd, buf, count);

        if (f->write_error != 0) return fail(f->write_error);
        const Changing changing(*this);
        if (!drop_read_ahead(*f) || !take_buffer(*f)) return -1;
        if (f->append) f->position = f->end;
        const bool ok = f->text ? gather_text(*f, data, size) : gather(*f, data, size);
        if (!ok) return fail(f->write_error);
        return static_cast<int>(size);
    }

    // A positioned read goes past the buffers and leaves the position and
    // what was read ahead as they are. Bytes gathered for the file are
    // written first; where none are, nothing here changes, so that several
    // threads can read one file at once. Writing them out does change the
    // layer, so it is refused (EBUSY) while another positioned read is under
    // way.
    int read_at(int fd, void* buf, unsigned count, long offset) override {
        const ReadAtInFlight in_flight(positioned_reads_);
        OpenFile* f = find(fd);
        if (f != nullptr && gathered_for_file(*f)) {
            if (in_flight.others != 0) return fail(EBUSY);
            if (!flush(*f)) return fail(f->write_error);
            flush_same_file(*f);
        }
        // Fewer bytes than asked only at the end, as for every read here.
        char* out = static_cast<char*>(buf);
        const std::size_t size = count < kMaxTransfer ? count : kMaxTransfer;
        std::size_t got = 0;
        while (got < size) {
            const int n = raw_.read_at(fd, out + got, static_cast<unsigned>(size - got),
                                       offset + static_cast<long>(got));
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<int>(got);
    }

    long lseek(int fd, long offset, int origin) override {
        if (origin != kSeekSet && origin != kSeekCur && origin != kSeekEnd) return fail(EINVAL);
        OpenFile* f = find(fd);
        if (f == nullptr) return raw_.lseek(fd, offset, origin);
        // Appending goes to the end whatever the position, and this process
        // knows where the end of what it appends is.
        if (f->append && f->write_error == 0 && origin == kSeekEnd && offset == 0 &&
            f->unread() == 0) {
            f->position = f->end;
            return to_long(f->end);
        }
        if (!flush(*f)) return fail(f->write_error);
        if (origin == kSeekCur) offset -= static_cast<long>(f->unread());
        f->head = f->tail = 0;
        f->read_error = 0;
        const long pos = raw_.lseek(fd, offset, origin);
        if (pos < 0) return -1;
        f->position = pos;
        if (origin == kSeekEnd && offset == 0) f->end = pos;
        f->limit = piece_limit(pos);
        return pos;
    }

    int close(int fd) override {
        OpenFile* f = find(fd);
        if (f == nullptr) return raw_.close(fd);
        flush(*f);
        const int error = f->write_error;
        const Changing changing(*this);
        forget(fd);
        const int rc = raw_.close(fd);
        if (error != 0) return fail(error);
        return rc;
    }

    int unlink(const char* path) override {
        flush_all();
        return raw_.unlink(path);
    }

    // A file renamed while it is open is renamed only once the bytes
    // gathered for it are stored: a failed flush fails the rename, so that
    // a cut-off file never takes the place of a whole one.
    int rename(const char* from, const char* to) override {
        flush_all();
        struct stat st {};
        if (from != nullptr && raw_.stat(from, &st, false) == 0) {
            for (const OpenFile& f : files_)
                if (f.dev == st.st_dev && f.ino == st.st_ino && f.write_error != 0)
                    return fail(f.write_error);
        }
        return raw_.rename(from, to);
    }

    int commit(int fd) override {
        OpenFile* f = find(fd);
        if (f != nullptr && !flush(*f)) return fail(f->write_error);
        return raw_.commit(fd);
    }

    bool getcwd(char* buf, std::size_t size) override { return raw_.getcwd(buf, size); }

    std::string host_path(const char* path) override { return raw_.host_path(path); }
    int open_home(const char* dir) override { return raw_.open_home(dir); }
    int stat(const char* path, struct stat* st, bool follow_link) override {
        return raw_.stat(path, st, follow_link);
    }

    // Writes out what the buffers gathered, from a handler of a signal that
    // ends the program (a fatal-signal cleanup, see signals.h): plain reads of the layer's state
    // and write(2) only, and nothing while the interrupted code was changing that state. Errors are
    // of no use any more and are not looked at.
    void write_out_at_signal() const {
        if (changing_ != 0) return;
        for (const OpenFile& f : files_) {
            if (f.pending == 0 || f.write_error != 0) continue;
            const char* data = f.buffer.get();
            std::size_t left = f.pending;
            while (left > 0) {
                const ssize_t n = ::write(f.fd, data, left);
                if (n <= 0) break;
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
    }

  private:
    // Marks the time in which the state a signal handler reads is being
    // changed (the open files and the gathered bytes).
    class Changing {
      public:
        explicit Changing(BufferedFiles& files) : files_(files) {
            files_.changing_ = files_.changing_ + 1;
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ~Changing() {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            files_.changing_ = files_.changing_ - 1;
        }
        Changing(const Changing&) = delete;
        Changing& operator=(const Changing&) = delete;

      private:
        BufferedFiles& files_;
    };

    static int fail(int error) {
        errno = error;
        return -1;
    }
    static long to_long(long long v) { return v > LONG_MAX ? LONG_MAX : static_cast<long>(v); }

    // The bytes a piece that starts at `offset` may gather: up to the next
    // multiple of kPiece, so that every later piece is whole and aligned.
    static std::size_t piece_limit(long long offset) {
        const auto into = static_cast<std::size_t>(offset % static_cast<long long>(kPiece));
        return kPiece - into;
    }

    OpenFile* find(int fd) {
        for (OpenFile& f : files_)
            if (f.fd == fd) return &f;
        return nullptr;
    }
    void forget(int fd) {
        for (OpenFile& f : files_)
            if (f.fd == fd && f.buffer && spare_.size() < kSpareBuffers)
                spare_.push_back(std::move(f.buffer));
        std::erase_if(files_, [fd](const OpenFile& f) { return f.fd == fd; });
    }

    // A buffer of a closed file serves the next one: a fresh one costs a
    // mapping and a page fault per page.
    bool take_buffer(OpenFile& f) {
        if (f.buffer) return true;
        if (!spare_.empty()) {
            f.buffer = std::move(spare_.back());
            spare_.pop_back();
            return true;
        }
        f.buffer.reset(static_cast<char*>(std::aligned_alloc(kPageSize, kPiece)));
        if (f.buffer) return true;
        errno = ENOMEM;
        return false;
    }

    // Writes what the buffer gathered. False when it could not all be
    // stored; write_error tells why.
    bool flush(OpenFile& f) {
        if (f.pending == 0) return f.write_error == 0;
        const Changing changing(*this);
        const char* data = f.buffer.get();
        std::size_t stored = 0;
        while (stored < f.pending) {
            const int n =
                raw_.write(f.fd, data + stored, static_cast<unsigned>(f.pending - stored));
            if (n > 0) {
                stored += static_cast<std::size_t>(n);
                continue;
            }
            // No progress and no reason given: a full disk.
            f.write_error = n == 0 ? ENOSPC : errno;
            break;
        }
        f.pending = 0;
        f.limit = piece_limit(f.position);
        if (stored > 0) drop_other_read_aheads(f);
        return f.write_error == 0;
    }

    void flush_all() {
        for (OpenFile& f : files_)
            flush(f);
    }

    bool same_file(const OpenFile& a, const OpenFile& b) const {
        return &a != &b && a.dev == b.dev && a.ino == b.ino;
    }

    // Another descriptor's writes to the file this one reads come first.
    // True when bytes wait to be written to the file of f, through any of
    // its descriptors.
    bool gathered_for_file(const OpenFile& f) const {
        for (const OpenFile& other : files_)
            if (same_file(f, other) && other.pending > 0) return true;
        return f.pending > 0;
    }

    // Counts the positioned reads under way while one is.
    struct ReadAtInFlight {
        explicit ReadAtInFlight(std::atomic<int>& count)
            : count_(count), others(count.fetch_add(1)) {}
        ~ReadAtInFlight() { count_.fetch_sub(1); }
        std::atomic<int>& count_;
        const int others; // the reads that were under way when this one began
    };
    std::atomic<int> positioned_reads_{0};

    void flush_same_file(const OpenFile& f) {
        for (OpenFile& other : files_)
            if (same_file(f, other)) flush(other);
    }

    // What other descriptors read ahead of a file that was just written may
    // be stale: they read it again.
    void drop_other_read_aheads(const OpenFile& f) {
        for (OpenFile& other : files_)
            if (same_file(f, other)) drop_read_ahead(other);
    }

    // Gives back the bytes read ahead, so that the descriptor stands where
    // the caller does.
    bool drop_read_ahead(OpenFile& f) {
        f.read_error = 0;
        if (f.unread() == 0) {
            f.head = f.tail = 0;
            return true;
        }
        const long back = -static_cast<long>(f.unread());
        f.head = f.tail = 0;
        return raw_.lseek(f.fd, back, kSeekCur) >= 0;
    }

    // Copies caller's bytes into the write-behind buffer, writing each
    // piece as it fills; a large write goes to the file at once.
    bool gather(OpenFile& f, const char* data, std::size_t size) {
        if (size >= kWriteThrough) return flush(f) && write_through(f, data, size);
        while (size > 0) {
            const std::size_t n = size < f.limit - f.pending ? size : f.limit - f.pending;
            std::memcpy(f.buffer.get() + f.pending, data, n);
            f.pending += n;
            f.position += static_cast<long long>(n);
            if (f.append) f.end = f.position;
            data += n;
            size -= n;
            if (f.pending == f.limit && !flush(f)) return false;
        }
        return true;
    }

    // Writes the caller's bytes to the file, past the buffer, which holds
    // nothing. False when they could not all be stored; write_error tells why.
    bool write_through(OpenFile& f, const char* data, std::size_t size) {
        std::size_t stored = 0;
        while (stored < size) {
            const int n = raw_.write(f.fd, data + stored, static_cast<unsigned>(size - stored));
            if (n > 0) {
                stored += static_cast<std::size_t>(n);
                continue;
            }
            f.write_error = n == 0 ? ENOSPC : errno; // no progress and no reason: a full disk
            break;
        }
        f.position += static_cast<long long>(stored);
        if (f.append) f.end = f.position;
        f.limit = piece_limit(f.position);
        if (stored > 0) drop_other_read_aheads(f);
        return f.write_error == 0;
    }

    // The same for text: each LF goes in as CR LF. Runs between LFs are
    // found with memchr and copied whole; as many bytes as surely fit (every
    // one doubled, at worst) go in at a time.
    bool gather_text(OpenFile& f, const char* data, std::size_t size) {
        const char* const end = data + size;
        while (data < end) {
            const std::size_t room = (f.limit - f.pending) / 2;
            if (room == 0) { // one byte left in the piece: a CR may end it
                const bool lf = *data == '\n';
                if (!gather(f, lf ? "\r\n" : data, lf ? 2 : 1)) return false;
                ++data;
                continue;
            }
            const char* const stop = data + std::min(room, static_cast<std::size_t>(end - data));
            char* const start = f.buffer.get() + f.pending;
            char* out = start;
            while (data < stop) {
                const auto* lf = static_cast<const char*>(
                    std::memchr(data, '\n', static_cast<std::size_t>(stop - data)));
                const char* const run_end = lf != nullptr ? lf : stop;
                std::memcpy(out, data, static_cast<std::size_t>(run_end - data));
                out += run_end - data;
                data = run_end;
                if (lf != nullptr) {
                    *out++ = '\r';
                    *out++ = '\n';
                    ++data;
                }
            }
            const auto stored = static_cast<std::size_t>(out - start);
            f.pending += stored;
            f.position += static_cast<long long>(stored);
            if (f.append) f.end = f.position;
            if (f.pending == f.limit && !flush(f)) return false;
        }
        return true;
    }

    // Fills the empty buffer with the next bytes of the file, up to kPiece.
    // Returns the bytes it holds; a failure after some of them is kept in
    // read_error, a failure before any is returned as -1.
    long refill(OpenFile& f) {
        f.head = f.tail = 0;
        if (f.read_error != 0) return fail(f.read_error);
        if (!take_buffer(f)) return -1;
        while (f.tail < kPiece) {
            const int n =
                raw_.read(f.fd, f.buffer.get() + f.tail, static_cast<unsigned>(kPiece - f.tail));
            if (n > 0) {
                f.tail += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                f.end_seen = true; // the end of the file, for now
                break;
            }
            if (f.tail == 0) return -1;
            f.read_error = errno;
            break;
        }
        return static_cast<long>(f.tail);
    }

    // Reads until size bytes or the end of the file; -1 when a read fails,
    // even part-way: a failure must not pass for the end of the file, which
    // the program relies on to keep its records aligned.
    long read_buffered(OpenFile& f, char* out, std::size_t size, bool* at_end) {
        std::size_t got = 0;
        f.end_seen = false;
        for (;;) {
            const std::size_t n = size - got < f.unread() ? size - got : f.unread();
            if (n > 0) {
                std::memcpy(out + got, f.buffer.get() + f.head, n);
                f.head += n;
                got += n;
                f.position += static_cast<long long>(n);
            }
            if (got == size) return static_cast<long>(got);
            if (f.end_seen) {
                *at_end = true;
                return static_cast<long>(got);
            }
            const long filled = refill(f);
            if (filled < 0) {
                f.read_error = 0;
                return -1;
            }
            if (filled == 0) {
                *at_end = true;
                return static_cast<long>(got);
            }
        }
    }

    static std::size_t crlf_to_lf(char* text, std::size_t size) {
        std::size_t w = 0;
        for (std::size_t r = 0; r < size; ++r) {
            if (text[r] == '\r' && r + 1 < size && text[r + 1] == '\n') continue;
            text[w++] = text[r];
        }
        return w;
    }

    FileSystem& raw_;
    std::vector<OpenFile> files_; // every descriptor this layer opened
    std::vector<Buffer> spare_;   // buffers of closed files, at most kSpareBuffers
    volatile sig_atomic_t changing_ = 0;
};

} // namespace

std::unique_ptr<FileSystem> buffered_files(FileSystem& raw) {
    return std::make_unique<BufferedFiles>(raw);
}

FileSystem* host_files() {
    static BufferedFiles files(*host_raw_files());
    // A program ended by a signal keeps what it wrote so far.
    static const bool flushed_at_signals =
        AddFatalSignalCleanup([] { files.write_out_at_signal(); });
    (void)flushed_at_signals;
    return &files;
}
