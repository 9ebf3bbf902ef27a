// The platform's block service: blocks made side by side on worker threads,
// taken in order on the calling thread, each slot made again only after its
// previous block was taken, and a job stopped early taking nothing after the
// block that stopped it.
#include "pc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sched.h>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Job {
    explicit Job(int slots) : in_slot(static_cast<std::size_t>(slots), -1) {}
    std::vector<long> in_slot; // the block each slot holds
    std::vector<long> taken;
    long stop_at = -1; // take returns false for this block
    std::atomic<int> making{0};
    std::atomic<bool> overlapped{false}; // two makes were under way at once
    std::mutex made_mutex;
    std::set<long> made;
    bool slot_reused_early = false;
};

void Make(long block, int slot, void* context) {
    Job& job = *static_cast<Job*>(context);
    if (job.making.fetch_add(1) > 0) job.overlapped = true;
    // A little work of varying length, so that blocks finish out of order.
    std::this_thread::sleep_for(std::chrono::microseconds((block * 37) % 200));
    job.in_slot[static_cast<std::size_t>(slot)] = block;
    {
        const std::lock_guard<std::mutex> lock(job.made_mutex);
        job.made.insert(block);
    }
    job.making.fetch_sub(1);
}

bool Take(long block, int slot, void* context) {
    Job& job = *static_cast<Job*>(context);
    // The slot still holds this block: no make overwrote it before the take.
    if (job.in_slot[static_cast<std::size_t>(slot)] != block) job.slot_reused_early = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (job.in_slot[static_cast<std::size_t>(slot)] != block) job.slot_reused_early = true;
    job.taken.push_back(block);
    return block != job.stop_at;
}

TEST(BlockService, TakesEveryBlockInOrderAndNeverReusesASlotBeforeItsTake) {
    struct Case {
        const char* what;
        long blocks;
        int slots;
        long stop_at;
    } cases[] = {
        {"more blocks than slots", 100, 4, -1},
        {"two slots", 37, 2, -1},
        {"one block", 1, 6, -1},
        {"stopped in the middle", 100, 5, 41},
        {"stopped at the first block", 50, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job(c.slots);
        job.stop_at = c.stop_at;
        run_blocks(c.blocks, c.slots, Make, Take, &job);
        const long last = c.stop_at >= 0 ? c.stop_at : c.blocks - 1;
        std::vector<long> expected;
        for (long b = 0; b <= last; ++b)
            expected.push_back(b);
        EXPECT_EQ(job.taken, expected);
        EXPECT_FALSE(job.slot_reused_early);
        EXPECT_EQ(job.making.load(), 0) << "every make has returned";
        // A stopped job makes at most a slot's worth of blocks past the stop.
        EXPECT_LE(*job.made.rbegin(), last + c.slots);
        if (processors_available() > 2 && c.slots > 2 && c.blocks > 10 && c.stop_at < 0) {
            EXPECT_TRUE(job.overlapped) << "blocks are made side by side";
        }
    }
}

TEST(BlockService, OneProcessorMakesAndTakesOnTheCallingThread) {
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(processors_available(), 1);
    struct Threads {
        std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        std::vector<int> slots;
    } seen;
    run_blocks(
        20, 4,
        [](long, int slot, void* context) {
            auto& s = *static_cast<Threads*>(context);
            s.elsewhere = s.elsewhere || std::this_thread::get_id() != s.caller;
            s.slots.push_back(slot);
        },
        [](long, int, void* context) {
            auto& s = *static_cast<Threads*>(context);
            s.elsewhere = s.elsewhere || std::this_thread::get_id() != s.caller;
            return true;
        },
        &seen);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_FALSE(seen.elsewhere);
    EXPECT_EQ(seen.slots, std::vector<int>(20, 0));
}

} // namespace
