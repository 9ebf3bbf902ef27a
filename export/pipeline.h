// The unsorted export on the machine's cores.
#pragma once

#include "filter.h"
#include "format.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Records per read: large reads keep the system calls few.
inline constexpr unsigned kReadRecords = 256;
// Formatting threads at most: beyond this many the writer is the limit.
inline constexpr unsigned kMaxFormatters = 12;

// A buffer of user records from the memory service.
struct RecordBuffer {
    explicit RecordBuffer(unsigned records)
        : chunk(static_cast<TUserRec*>(mem_zalloc(records * sizeof(TUserRec)))) {}
    ~RecordBuffer() { mem_release(chunk); }
    TUserRec* chunk;
};

enum class StreamResult { Done, NoMemory, ReadFailed, WriteFailed };

// The export on the machine's cores: each formatter takes the number of the
// next block of records, reads that block into a buffer of its own (with a
// positioned read, so that the formatters read side by side and the block is
// still in its cache when it formats it), then formats it; the calling thread
// gathers the finished texts in file order and writes them in large pieces.
// A block that comes back short met the end of the file and is the last, so
// the output is always whole records from the start of the file. The blocks'
// buffers are allocated once and go round, so memory stays the same for
// every size of file.
struct Block {
    Block() : records(kReadRecords) {}
    enum class State { Free, Taken, Ready };
    RecordBuffer records;
    int count = 0;
    std::vector<char> text;
    std::size_t used = 0;
    State state = State::Free;
    std::condition_variable turn; // a formatter waits for the buffer
};

inline void FormatBlock(Block& b, FormatWriter& writer, const SearchFilter* filter) {
    b.used = 0;
    for (int i = 0; i < b.count; ++i) {
        const TUserRec& u = b.records.chunk[i];
        if (filter != nullptr && !RecordPasses(*filter, u)) continue;
        if (b.text.size() < b.used + kMaxRecordText)
            b.text.resize(std::max(2 * b.text.size(), b.used + kMaxRecordText));
        b.used = static_cast<std::size_t>(writer.Record(b.text.data() + b.used, u) - b.text.data());
    }
}

class ExportPipeline {
  public:
    ExportPipeline(int fd, FormatWriter& writer, const SearchFilter* filter)
        : fd_(fd), writer_(writer), filter_(filter) {
        const unsigned cores = static_cast<unsigned>(processors_available());
        formatters_ = std::min(cores > 1 ? cores - 1 : 1u, kMaxFormatters);
        ring_.resize(2 * formatters_ + 2);
        for (auto& b : ring_)
            b = std::make_unique<Block>();
    }

    // Reads, formats and writes the whole file; errno tells why it failed.
    StreamResult Run(ExportOutput& out) {
        for (const auto& b : ring_)
            if (b->records.chunk == nullptr) return StreamResult::NoMemory;
        std::vector<std::thread> threads;
        if (writer_.WholeDocument()) return RunAlone(out);
        try {
            for (unsigned i = 0; i < formatters_; ++i)
                threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // No more threads to be had (a process limit): fewer do the work.
        }
        if (threads.empty()) return RunAlone(out);

        StreamResult result = StreamResult::Done;
        for (std::size_t next = 0;; ++next) {
            Block& b = *ring_[next % ring_.size()];
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return b.state == Block::State::Ready || next == end_; });
            if (next == end_) break;
            lock.unlock();
            const bool written = out.Append(std::string_view(b.text.data(), b.used));
            const int why = errno;
            lock.lock();
            b.state = Block::State::Free;
            written_ = next + 1;
            // Formatters of several later blocks may wait for this buffer; only
            // the next one can take it, so all are woken to look.
            b.turn.notify_all();
            if (!written) {
                result = StreamResult::WriteFailed;
                write_errno_ = why;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        for (const auto& block : ring_)
            block->turn.notify_all();
        for (std::thread& t : threads)
            t.join();
        if (result == StreamResult::WriteFailed) {
            errno = write_errno_;
        } else if (read_errno_ != 0 && failed_block_ == end_) {
            errno = read_errno_;
            result = StreamResult::ReadFailed;
        }
        return result;
    }

  private:
    // The same work in this thread alone, one block after the other.
    StreamResult RunAlone(ExportOutput& out) {
        Block& b = *ring_.front();
        for (uint32_t first = 0;; first += kReadRecords) {
            b.count = ReadUserRecordsAt(fd_, b.records.chunk, kReadRecords, first);
            if (b.count < 0) return StreamResult::ReadFailed;
            if (b.count == 0) return StreamResult::Done;
            FormatBlock(b, writer_, filter_);
            if (!out.Append(std::string_view(b.text.data(), b.used)))
                return StreamResult::WriteFailed;
            if (b.count < static_cast<int>(kReadRecords)) return StreamResult::Done;
        }
    }

    void Work() {
        for (;;) {
            std::size_t seq;
            Block* b = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stop_ || end_ != SIZE_MAX) return;
                seq = next_read_++;
                b = ring_[seq % ring_.size()].get();
                // The buffer is this block's once the writer is done with the
                // block that had it before (several may be waiting for it).
                b->turn.wait(lock, [&] { return stop_ || seq < written_ + ring_.size(); });
                if (stop_) return;
                b->state = Block::State::Taken;
            }
            const int records = ReadUserRecordsAt(fd_, b->records.chunk, kReadRecords,
                                                  static_cast<uint32_t>(seq * kReadRecords));
            if (records > 0) {
                b->count = records;
                FormatBlock(*b, writer_, filter_);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (records < 0 && seq < end_) {
                read_errno_ = errno;
                failed_block_ = seq;
            }
            if (records <= 0) {
                b->state = Block::State::Free;
                end_ = std::min(end_, seq);
            } else {
                b->state = Block::State::Ready;
                if (records < static_cast<int>(kReadRecords)) end_ = std::min(end_, seq + 1);
            }
            ready_.notify_one(); // only the writer waits for a block to be ready or the end
        }
    }

    const int fd_;
    FormatWriter& writer_;
    const SearchFilter* filter_;
    unsigned formatters_ = 1;
    std::vector<std::unique_ptr<Block>> ring_;
    std::size_t next_read_ = 0;     // the next block to be read
    std::size_t written_ = 0;       // the blocks written
    std::mutex mutex_;              // the blocks' states and what follows
    std::condition_variable ready_; // the writer waits
    std::size_t end_ = SIZE_MAX;    // the number of blocks, once the end was met
    bool stop_ = false;
    int read_errno_ = 0;
    std::size_t failed_block_ = SIZE_MAX; // the block whose read failed
    int write_errno_ = 0;
};
