// The program's work on several processors: blocks made side by side on
// worker threads and taken in order on the calling thread.
#include "pc.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

int processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

int processors_formatters(FormatWork work) {
    // The most formatting threads each work keeps busy, by FormatWork: the
    // exporter's texts are quickly made, a PDF page takes the layout of its
    // blocks, a print run's texts go to the printer one byte at a time.
    constexpr int kMostFormatters[] = {12, 8, 4};
    return std::min(processors_available() - 1, kMostFormatters[static_cast<int>(work)]);
}

namespace {

class BlockJob {
  public:
    BlockJob(long blocks, int slots, void (*make)(long, int, void*), bool (*take)(long, int, void*),
             void* context)
        : blocks_(blocks), slots_(slots), make_(make), take_(take), context_(context),
          made_(static_cast<std::size_t>(slots), -1), turns_(static_cast<std::size_t>(slots)) {}

    // The calling thread takes the blocks in order while the workers make them.
    void Run(int workers) {
        std::vector<std::thread> threads;
        {
            // Signals go to the calling thread, whose handlers know the
            // program's state; the workers never take one.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            try {
                for (int i = 0; i < workers; ++i)
                    threads.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No more threads to be had (a process limit): fewer do the work.
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        if (threads.empty()) {
            RunAlone();
            return;
        }
        for (long block = 0; block < blocks_; ++block) {
            const int slot = static_cast<int>(block % slots_);
            std::condition_variable& turn = turns_[static_cast<std::size_t>(slot)];
            {
                // Waiting for a block, the calling thread makes the next one
                // whose slot is free: taking may need little of its processor.
                std::unique_lock<std::mutex> lock(mutex_);
                while (made_[static_cast<std::size_t>(slot)] != block) {
                    if (next_ < blocks_ && next_ < taken_ + slots_)
                        MakeNext(lock);
                    else
                        turn.wait(lock);
                }
            }
            const bool go_on = take_(block, slot, context_);
            std::lock_guard<std::mutex> lock(mutex_);
            taken_ = block + 1;
            turn.notify_all(); // the maker of the slot's next block
            if (!go_on) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            for (std::condition_variable& turn : turns_)
                turn.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
    }

    void RunAlone() {
        for (long block = 0; block < blocks_; ++block) {
            make_(block, 0, context_);
            if (!take_(block, 0, context_)) return;
        }
    }

  private:
    // Makes block next_, whose slot is free, with `lock` released meanwhile.
    void MakeNext(std::unique_lock<std::mutex>& lock) {
        const long block = next_++;
        const auto slot = static_cast<std::size_t>(block % slots_);
        lock.unlock();
        make_(block, static_cast<int>(slot), context_);
        lock.lock();
        made_[slot] = block;
        turns_[slot].notify_all(); // the taker waits for it
    }

    void Work() {
        for (;;) {
            long block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stop_ || next_ >= blocks_) return;
                block = next_++;
                // The slot is this block's once the block before it in the
                // slot has been taken.
                turns_[static_cast<std::size_t>(block % slots_)].wait(
                    lock, [&] { return stop_ || block < taken_ + slots_; });
                if (stop_) return;
            }
            const int slot = static_cast<int>(block % slots_);
            make_(block, slot, context_);
            std::lock_guard<std::mutex> lock(mutex_);
            made_[static_cast<std::size_t>(slot)] = block;
            turns_[static_cast<std::size_t>(slot)].notify_all(); // the taker waits for it
        }
    }

    const long blocks_;
    const int slots_;
    void (*const make_)(long, int, void*);
    bool (*const take_)(long, int, void*);
    void* const context_;
    std::mutex mutex_;       // everything below
    std::vector<long> made_; // per slot: the block last made in it
    // Per slot: its taker waits for its block to be made, the maker of its
    // next block for it to be taken.
    std::vector<std::condition_variable> turns_;
    long next_ = 0;  // the next block to be made
    long taken_ = 0; // the blocks taken so far
    bool stop_ = false;
};

} // namespace

void run_blocks(long blocks, int slots, void (*make)(long, int, void*),
                bool (*take)(long, int, void*), void* context) {
    if (blocks <= 0) return;
    if (slots < 1) slots = 1;
    // The calling thread has a processor of its own: taking the blocks in
    // order is what the whole job waits for.
    int workers = processors_available() - 1;
    if (workers > slots - 1) workers = slots - 1;
    if (workers > blocks - 1) workers = static_cast<int>(blocks - 1);
    BlockJob job(blocks, slots, make, take, context);
    if (workers <= 0)
        job.RunAlone();
    else
        job.Run(workers);
}
