// The unsorted export on the processors the process may run on.
#pragma once

#include "filter.h"
#include "format.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Records per read: large reads keep the system calls few.
inline constexpr unsigned kReadRecords = 256;

// A buffer of user records from the memory service.
struct RecordBuffer {
    explicit RecordBuffer(unsigned records)
        : chunk(static_cast<TUserRec*>(mem_zalloc(records * sizeof(TUserRec)))) {}
    ~RecordBuffer() { mem_release(chunk); }
    TUserRec* chunk;
};

enum class StreamResult { Done, NoMemory, ReadFailed, WriteFailed };

// The finished texts of this many blocks can wait for the writer: enough for
// the formatters to go on while one of them is held up (a block takes well
// under a millisecond, a time slice lost to another program several).
inline constexpr unsigned kTextBlocks = 32;

// The export on the processors the process may run on: each formatter takes
// the number of the next block of records, reads that block into a record
// buffer of its own (with a positioned read, so that the formatters read side
// by side and the block is still in its cache when it formats it), then
// formats it into the text buffer of its place in a ring; the calling thread
// writes the finished texts in file order, and while the next of them is not
// finished formats a block of its own, so that no processor waits for a
// formatter that has more to do than it. A block that comes back short met
// the end of the file and is the last, so the output is always whole records
// from the start of the file. The buffers are allocated once and the text
// buffers go round, so memory stays the same for every size of file.
struct TextBlock {
    enum class State { Free, Taken, Ready };
    // Grown as the texts need, and never cleared: only the pages a text
    // reached are ever touched, so memory follows the texts' real size.
    std::unique_ptr<char[]> text;
    std::size_t capacity = 0;
    std::size_t used = 0;
    State state = State::Free;
    std::condition_variable turn; // a formatter waits for the buffer

    // Room for one more record's text of at most `room` bytes.
    void MakeRoom(std::size_t room) {
        if (capacity >= used + room) return;
        const std::size_t grown = std::max(used + 2 * room, capacity + capacity / 2);
        std::unique_ptr<char[]> larger(new char[grown]);
        if (used > 0) std::memcpy(larger.get(), text.get(), used);
        text = std::move(larger);
        capacity = grown;
    }
};

// Formats the records that pass `filter` into `b`, each record's text at most
// `record_room` bytes.
inline void FormatBlock(const TUserRec* records, int count, TextBlock& b, FormatWriter& writer,
                        const SearchFilter* filter, std::size_t record_room) {
    b.used = 0;
    for (int i = 0; i < count; ++i) {
        const TUserRec& u = records[i];
        if (filter != nullptr && !RecordPasses(*filter, u)) continue;
        b.MakeRoom(record_room);
        b.used = static_cast<std::size_t>(writer.Record(b.text.get() + b.used, u) - b.text.get());
    }
}

class ExportPipeline {
  public:
    // `in_order`: the writer takes the records on the calling thread alone.
    ExportPipeline(int fd, FormatWriter& writer, const SearchFilter* filter, bool in_order)
        : fd_(fd), writer_(writer), filter_(filter) {
        // The writer keeps one processor and the formatters take the others:
        // more threads than processors only take turns, and the writer,
        // waiting for its turn, holds up the ring. One processor: the calling
        // thread does it all, with nobody to hand to.
        formatters_ =
            in_order ? 0 : static_cast<unsigned>(processors_formatters(FormatWork::ExportText));
        // One record buffer per formatter, and the writer's own.
        for (unsigned i = 0; i < formatters_ + 1; ++i)
            records_.push_back(std::make_unique<RecordBuffer>(kReadRecords));
        ring_.resize(formatters_ > 0 ? kTextBlocks : 1);
        for (auto& b : ring_)
            b = std::make_unique<TextBlock>();
    }

    // Reads, formats and writes the whole file; errno tells why it failed.
    StreamResult Run(ExportOutput& out) {
        record_room_ = out.record_room();
        for (const auto& r : records_)
            if (r->chunk == nullptr) return StreamResult::NoMemory;
        std::vector<std::thread> threads;
        try {
            for (unsigned i = 0; i < formatters_; ++i)
                threads.emplace_back([this, i] { Work(records_[i]->chunk); });
        } catch (const std::system_error&) {
            // No more threads to be had (a process limit): fewer do the work.
        }
        if (threads.empty()) return RunAlone(out);

        TUserRec* const own_records = records_.back()->chunk;
        StreamResult result = StreamResult::Done;
        std::unique_lock<std::mutex> lock(mutex_);
        for (std::size_t next = 0; next != end_;) {
            TextBlock& b = *ring_[next % ring_.size()];
            if (b.state == TextBlock::State::Ready) {
                lock.unlock();
                const bool written = out.Append(std::string_view(b.text.get(), b.used));
                const int why = errno;
                lock.lock();
                b.state = TextBlock::State::Free;
                written_ = ++next;
                // Formatters of several later blocks may wait for this buffer;
                // only the next one can take it, so all are woken to look.
                b.turn.notify_all();
                if (!written) {
                    result = StreamResult::WriteFailed;
                    write_errno_ = why;
                    break;
                }
            } else if (end_ == SIZE_MAX && next_read_ < written_ + ring_.size()) {
                // The next text is still being made: make a later one
                // meanwhile. Its buffer is free, its last block written.
                const std::size_t seq = next_read_++;
                TextBlock& own = *ring_[seq % ring_.size()];
                own.state = TextBlock::State::Taken;
                lock.unlock();
                const int count = ReadAndFormat(seq, own_records, own);
                lock.lock();
                Finish(seq, count, own);
            } else {
                ready_.wait(lock);
            }
        }
        stop_ = true;
        lock.unlock();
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
        TUserRec* records = records_.front()->chunk;
        TextBlock& b = *ring_.front();
        for (uint64_t first = 0;; first += kReadRecords) {
            const int count = ReadUserRecordsAt(fd_, records, kReadRecords, first);
            if (count < 0) return StreamResult::ReadFailed;
            if (count == 0) return StreamResult::Done;
            FormatBlock(records, count, b, writer_, filter_, record_room_);
            if (!out.Append(std::string_view(b.text.get(), b.used)))
                return StreamResult::WriteFailed;
            if (count < static_cast<int>(kReadRecords)) return StreamResult::Done;
        }
    }

    // Formats the block `seq`, read into `records`, into `b`; returns the
    // records read, -1 when the read failed (errno tells why).
    int ReadAndFormat(std::size_t seq, TUserRec* records, TextBlock& b) {
        const int count =
            ReadUserRecordsAt(fd_, records, kReadRecords, uint64_t{seq} * kReadRecords);
        if (count > 0) FormatBlock(records, count, b, writer_, filter_, record_room_);
        return count;
    }

    // With the lock held: the block `seq` is made, or met the end of the file.
    void Finish(std::size_t seq, int count, TextBlock& b) {
        if (count < 0 && seq < end_) {
            read_errno_ = errno;
            failed_block_ = seq;
        }
        if (count <= 0) {
            b.state = TextBlock::State::Free;
            end_ = std::min(end_, seq);
        } else {
            b.state = TextBlock::State::Ready;
            if (count < static_cast<int>(kReadRecords)) end_ = std::min(end_, seq + 1);
        }
    }

    void Work(TUserRec* records) {
        for (;;) {
            std::size_t seq;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_ || end_ != SIZE_MAX) return;
                seq = next_read_++;
            }
            // The records are this formatter's own: read before the text
            // buffer is free.
            const int count =
                ReadUserRecordsAt(fd_, records, kReadRecords, uint64_t{seq} * kReadRecords);
            TextBlock* b = ring_[seq % ring_.size()].get();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The text buffer is this block's once the writer is done with
                // the block that had it before (several may be waiting for it).
                b->turn.wait(lock, [&] { return stop_ || seq < written_ + ring_.size(); });
                if (stop_) return;
                b->state = TextBlock::State::Taken;
            }
            if (count > 0) FormatBlock(records, count, *b, writer_, filter_, record_room_);
            std::lock_guard<std::mutex> lock(mutex_);
            Finish(seq, count, *b);
            ready_.notify_one(); // only the writer waits for a block to be ready or the end
        }
    }

    const int fd_;
    FormatWriter& writer_;
    const SearchFilter* filter_;
    std::size_t record_room_ = 0;                        // the most one record's text takes
    unsigned formatters_ = 0;                            // 0: the calling thread alone
    std::vector<std::unique_ptr<RecordBuffer>> records_; // the formatters', the writer's
    std::vector<std::unique_ptr<TextBlock>> ring_;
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
