// The lock-free queues: order and growth on one thread, trim and free, three-word values, the give-back forms,
// a late push into an old block, positions near the top of the 64-bit range, failing growth, and the stress
// tests that prove every value comes out exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "xpxcqueues.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

using SmallQueue = XpxcQueue<UInt64, 16>;

// The mask is one less than a power of two, so a mask of 31 means 32 slots.
UInt64 Capacity(const XpxcQueueBlock* block)
{
    return block->mask + 1;
}

// The first block holds 16 values and is not counted in the list. Value 17 finds it full, so the
// listed count becomes 1 and the appended block, twice as large, carries block number 0.
TEST(XpxcQueue, SeventeenValuesAppendABlockOf32AndPopInOrder)
{
    auto queue = std::make_unique<SmallQueue>();
    for (UInt64 v = 1; v <= 17; ++v)
        ASSERT_TRUE(queue->Push(v));
    EXPECT_EQ(queue->PrivateGetListedCount(), 1);
    ASSERT_NE(queue->PrivateGetListedBlock(0), nullptr);
    EXPECT_EQ(Capacity(queue->PrivateGetListedBlock(0)), 32u);
    EXPECT_EQ(queue->PrivateGetListedBlock(0)->blockNumber, 0);
    EXPECT_EQ(queue->Count(), 17);
    for (UInt64 v = 1; v <= 17; ++v)
    {
        UInt64 out = 0;
        ASSERT_TRUE(queue->Pop(&out)) << "value " << v;
        EXPECT_EQ(out, v);
    }
    UInt64 out = 0;
    EXPECT_FALSE(queue->Pop(&out));
    EXPECT_TRUE(queue->IsEmpty());
}

// The lock counter is a global, so the test compares its change across the pop and not its
// absolute value.
TEST(XpxcQueue, PopOnEmptyQueueTakesNoLock)
{
    auto queue = std::make_unique<SmallQueue>();
    Int64 before = g_xpxcQueueLockCount.load();
    UInt64 out = 0;
    EXPECT_FALSE(queue->Pop(&out));
    EXPECT_EQ(g_xpxcQueueLockCount.load() - before, 0);
}

// The first block and the listed blocks of 32, 64, 128 and 256 hold 16 + 32 + 64 + 128 + 256 = 496
// values. Value 497 therefore opens the block of 512, which Trim passes over for the one of 256.
TEST(XpxcQueue, TrimKeepsTheLatestBlockOfAtMost256Slots)
{
    auto queue = std::make_unique<SmallQueue>();
    for (UInt64 v = 0; v < 497; ++v)
        ASSERT_TRUE(queue->Push(v));
    const UInt64 capacities[] = {32, 64, 128, 256, 512};
    ASSERT_EQ(queue->PrivateGetListedCount(), 5);
    for (Int64 i = 0; i < 5; ++i)
        EXPECT_EQ(Capacity(queue->PrivateGetListedBlock(i)), capacities[i]) << "listed block " << i;
    // The address is taken before Trim, so that the checks below can prove the same block was kept
    // and not a new one of equal size.
    XpxcQueueBlock* block256 = queue->PrivateGetListedBlock(3);
    for (UInt64 v = 0; v < 497; ++v)
    {
        UInt64 out = 0;
        ASSERT_TRUE(queue->Pop(&out));
        ASSERT_EQ(out, v);
    }
    queue->Trim();
    EXPECT_EQ(queue->PrivateGetListedCount(), 1);
    // The next read index is one past the only listed block, because that block is already the
    // read block.
    EXPECT_EQ(queue->PrivateGetNextReadIndex(), 1);
    EXPECT_EQ(queue->PrivateGetListedBlock(0), block256);
    EXPECT_EQ(queue->PrivateGetReadBlock(), block256);
    EXPECT_EQ(queue->PrivateGetWriteBlock(), block256);
    // Both indices stay at 256 because that many values went through the block. Equal indices mean
    // empty, and the next push goes on from there into the second lap.
    EXPECT_EQ(block256->enqueueIndex.load(), 256u);
    EXPECT_EQ(block256->dequeueIndex.load(), 256u);
    // The kept block goes on working: its slots are ready for the next lap.
    for (UInt64 v = 0; v < 300; ++v)
        ASSERT_TRUE(queue->Push(v));
    for (UInt64 v = 0; v < 300; ++v)
    {
        UInt64 out = 0;
        ASSERT_TRUE(queue->Pop(&out));
        ASSERT_EQ(out, v);
    }
}

// The first block already has 512 slots, so value 513 appends a block that is larger still. No
// listed block is within the limit of 256, and Trim falls back to the first block for both reading
// and writing.
TEST(XpxcQueue, TrimWithoutSmallBlockLeavesTheFirstBlock)
{
    auto queue = std::make_unique<XpxcQueue<UInt64, 512>>();
    for (UInt64 v = 0; v < 513; ++v)
        ASSERT_TRUE(queue->Push(v));
    UInt64 out = 0;
    while (queue->Pop(&out))
    {
    }
    queue->Trim();
    EXPECT_EQ(queue->PrivateGetListedCount(), 0);
    EXPECT_EQ(queue->PrivateGetNextReadIndex(), 0);
    EXPECT_EQ(queue->PrivateGetReadBlock(), queue->PrivateGetFirstBlock());
    EXPECT_EQ(queue->PrivateGetWriteBlock(), queue->PrivateGetFirstBlock());
    ASSERT_TRUE(queue->Push(7));
    ASSERT_TRUE(queue->Pop(&out));
    EXPECT_EQ(out, 7u);
}

// Of the 20 values, 16 lie in the first block and 4 in the appended one. After 17 pops the read
// position is in the appended block with 3 values left, so Free meets leftovers outside the first
// block.
TEST(XpxcQueue, FreeWithValuesLeftWritesOneStopLineAndResets)
{
    auto queue = std::make_unique<SmallQueue>();
    for (UInt64 v = 0; v < 20; ++v)
        ASSERT_TRUE(queue->Push(v));
    UInt64 out = 0;
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(queue->Pop(&out));
    // The capture has to exist before Free, since it collects what Free writes.
    zelvotest::OutputCapture capture;
    queue->Free();
    auto entries = zelvotest::OutputCapture::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(HasAny(entries[0].flags, OUTPUT::CRITICAL));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix ends at the bracket, which leaves the source line number open.
    EXPECT_EQ(entries[0].text.rfind("CRITICAL: Stop [xpxcqueues.cpp(", 0), 0u) << entries[0].text;
    EXPECT_EQ(queue->PrivateGetListedCount(), 0);
    EXPECT_EQ(queue->Count(), 0);
    EXPECT_FALSE(queue->Pop(&out));
}

// Three words of 8 bytes make 24, and the slot adds one more word, hence the 32 asserted below. A
// single-word value gives 16 in the same way.
struct ThreeWords
{
    UInt64 a, b, c;
};

TEST(XpxcQueue, ThreeWordValuesComeBackWhole)
{
    auto queue = std::make_unique<XpxcQueue<ThreeWords, 128>>();
    static_assert(sizeof(XpxcQueue<ThreeWords, 128>::Slot) == 32);
    static_assert(sizeof(SmallQueue::Slot) == 16);
    // The three words differ from each other for each value, so a word taken from another slot
    // would show. The first 128 values fill the first block and the other 172 go into the block of
    // 256.
    for (UInt64 v = 0; v < 300; ++v)
        ASSERT_TRUE(queue->Push(ThreeWords{v, ~v, v * 3}));
    EXPECT_EQ(Capacity(queue->PrivateGetListedBlock(0)), 256u);
    for (UInt64 v = 0; v < 300; ++v)
    {
        ThreeWords out{};
        ASSERT_TRUE(queue->Pop(&out));
        EXPECT_EQ(out.a, v);
        EXPECT_EQ(out.b, ~v);
        EXPECT_EQ(out.c, v * 3);
    }
}

// PopClaim copies the value out and moves the read position on, so Count drops before Finish is
// called. With no later claim in the way, Unpop can move the position back.
TEST(XpxcQueue, ClaimThenUnpopRestoresTheSamePosition)
{
    auto queue = std::make_unique<SmallQueue>();
    ASSERT_TRUE(queue->Push(1));
    ASSERT_TRUE(queue->Push(2));
    UInt64 out = 0;
    XpxcQueueClaim first;
    ASSERT_TRUE(queue->PopClaim(&out, &first));
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(queue->Count(), 1);
    ASSERT_TRUE(queue->Unpop(first));
    EXPECT_EQ(queue->Count(), 2);
    XpxcQueueClaim again;
    ASSERT_TRUE(queue->PopClaim(&out, &again));
    EXPECT_EQ(out, 1u);
    // Equal block and position show that the value was put back in place. Had it been pushed
    // again, it would have come after 2.
    EXPECT_EQ(again.block, first.block);
    EXPECT_EQ(again.position, first.position);
    queue->Finish(again);
    ASSERT_TRUE(queue->Pop(&out));
    EXPECT_EQ(out, 2u);
    EXPECT_FALSE(queue->Pop(&out));
}

// With a later claim outstanding the read position can't go back, so Unpop still succeeds but the
// value loses its place in the order.
TEST(XpxcQueue, UnpopBehindALaterClaimPushesTheValueAgain)
{
    auto queue = std::make_unique<SmallQueue>();
    ASSERT_TRUE(queue->Push(1));
    ASSERT_TRUE(queue->Push(2));
    UInt64 a = 0, b = 0;
    XpxcQueueClaim claimA, claimB;
    ASSERT_TRUE(queue->PopClaim(&a, &claimA));
    ASSERT_TRUE(queue->PopClaim(&b, &claimB));
    ASSERT_TRUE(queue->Unpop(claimA)); // 2 was claimed after it: 1 goes to the end
    queue->Finish(claimB);
    UInt64 out = 0;
    ASSERT_TRUE(queue->Pop(&out));
    EXPECT_EQ(out, 1u);
    // The finished claim took 2 for good, and 1 came back once, not twice.
    EXPECT_FALSE(queue->Pop(&out));
}

// The predicate sees the value while it is still in the queue. A refusal leaves it there, so the
// next PopIf can take the same 5.
TEST(XpxcQueue, PopIfTestsBeforeItTakes)
{
    auto queue = std::make_unique<SmallQueue>();
    ASSERT_TRUE(queue->Push(5));
    UInt64 out = 0;
    int asked = 0;
    EXPECT_FALSE(queue->PopIf(
        [&](const UInt64& value)
        {
            ++asked;
            EXPECT_EQ(value, 5u);
            return false;
        },
        &out));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(queue->Count(), 1);
    EXPECT_TRUE(queue->PopIf([](const UInt64& value) { return value == 5; }, &out));
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(queue->Count(), 0);
    // This predicate accepts everything, so false can only come from the empty queue.
    EXPECT_FALSE(queue->PopIf([](const UInt64&) { return true; }, &out));
}

// Value 3 used position 0, so the 16 pushes below take positions 1 to 16, and position 16 wraps
// round to slot 0. If Finish had not released that slot, the last push would have to append a
// block.
TEST(XpxcQueue, FinishedClaimIsConsumed)
{
    auto queue = std::make_unique<SmallQueue>();
    ASSERT_TRUE(queue->Push(3));
    UInt64 out = 0;
    XpxcQueueClaim claim;
    ASSERT_TRUE(queue->PopClaim(&out, &claim));
    queue->Finish(claim);
    EXPECT_FALSE(queue->Pop(&out));
    // The slot is free for the next lap: 16 more fit into the first block.
    for (UInt64 v = 0; v < 16; ++v)
        ASSERT_TRUE(queue->Push(v));
    EXPECT_EQ(queue->PrivateGetListedCount(), 0);
    for (UInt64 v = 0; v < 16; ++v)
        ASSERT_TRUE(queue->Pop(&out));
}

// A producer that read the write block waits here until the test lets it go on.
struct HeldProducer
{
    // The state is static because the hook is a plain function pointer and can't carry any context
    // of its own.
    static inline std::atomic<const XpxcQueueCore*> target{nullptr};
    // Both semaphores start at 0, so each acquire blocks until the other thread has released.
    static inline std::binary_semaphore arrived{0};
    static inline std::binary_semaphore resume{0};

    static void Hook(const XpxcQueueCore* queue, const XpxcQueueBlock*)
    {
        // The hook is global, so pushes into other queues must pass straight through.
        if (queue != target.load())
            return;
        // Clearing comes before the release: the test thread wakes on it and pushes into the same
        // queue, and would otherwise block in here too.
        target.store(nullptr); // once
        arrived.release();
        resume.acquire();
    }
};

TEST(XpxcQueue, LatePushIntoAnOldBlockIsStillPopped)
{
    auto queue = std::make_unique<SmallQueue>();
    for (UInt64 v = 0; v < 16; ++v)
        ASSERT_TRUE(queue->Push(v));
    UInt64 out = 0;
    // Free the first block's slots for the next lap, then refill it.
    for (UInt64 v = 0; v < 16; ++v)
        ASSERT_TRUE(queue->Pop(&out));
    // Fifteen values leave exactly one free slot in the first block, which 115 takes below. 116
    // then finds the block full and appends the next one.
    for (UInt64 v = 0; v < 15; ++v)
        ASSERT_TRUE(queue->Push(100 + v));

    // The target is set before the hook is installed and the thread started, so the producer's
    // first call already matches.
    HeldProducer::target.store(queue.get());
    g_xpxcQueuePushHook.store(&HeldProducer::Hook);
    std::thread producer([&] { EXPECT_TRUE(queue->Push(999)); });
    HeldProducer::arrived.acquire(); // it holds the first block as the write block
    // The producer is already inside the hook and stays there; removing it only affects later
    // pushes.
    g_xpxcQueuePushHook.store(nullptr);

    // Fill the last slot, grow, and drain everything: the read position moves past the first block.
    ASSERT_TRUE(queue->Push(115));
    ASSERT_TRUE(queue->Push(116));
    ASSERT_EQ(queue->PrivateGetListedCount(), 1);
    for (UInt64 v = 0; v < 17; ++v)
    {
        ASSERT_TRUE(queue->Pop(&out));
        EXPECT_EQ(out, 100 + v);
    }
    EXPECT_FALSE(queue->Pop(&out));
    EXPECT_EQ(queue->PrivateGetReadBlock(), queue->PrivateGetListedBlock(0));

    // The pops freed the first block's slots, so the held producer claims one of them in a block that is no
    // longer the write block, after the consumers moved past it.
    HeldProducer::resume.release();
    producer.join();
    // No pop has run since the producer went on, so the late push itself moved the read block back
    // to the first block.
    EXPECT_EQ(queue->PrivateGetReadBlock(), queue->PrivateGetFirstBlock());
    ASSERT_TRUE(queue->Pop(&out));
    EXPECT_EQ(out, 999u);
    EXPECT_FALSE(queue->Pop(&out));
}

// The start is set on the empty queue before the first push. Each round pushes 64 values; the
// first fills the block of 16, then one of 32, and puts the last 16 into a third block.
TEST(XpxcQueue, PositionsNearTheTopOfTheRange)
{
    auto queue = std::make_unique<SmallQueue>();
    queue->PrivateStartIndicesAt((UInt64(1) << 63) - 20);
    for (UInt64 round = 0; round < 2; ++round)
    {
        for (UInt64 v = 0; v < 64; ++v)
            ASSERT_TRUE(queue->Push(v)) << "round " << round << " value " << v;
        EXPECT_EQ(queue->Count(), 64);
        for (UInt64 v = 0; v < 64; ++v)
        {
            UInt64 out = 0;
            ASSERT_TRUE(queue->Pop(&out)) << "round " << round << " value " << v;
            ASSERT_EQ(out, v);
        }
    }
}

// Each pass fails a different step of the same growth. With 2 or 3 failing, the new block already
// exists but must not show up in the list.
TEST(XpxcQueue, FailingGrowthAnswersFalseAndLeavesTheListAlone)
{
    // Allocation 1 is the block, 2 the chunk table, 3 the chunk.
    for (int failing : {1, 2, 3})
    {
        auto queue = std::make_unique<SmallQueue>();
        // The first block is filled exactly, so the next push can't succeed without growing.
        for (UInt64 v = 0; v < 16; ++v)
            ASSERT_TRUE(queue->Push(v));
        zelvotest::OutputCapture capture;
        {
            // The inner scope ends the failure before the retry below, which needs working
            // allocations.
            zelvotest::FailingAllocation failure(failing);
            EXPECT_FALSE(queue->Push(16)) << "failing allocation " << failing;
            // This proves the chosen allocation was really reached; otherwise the pass would not
            // test that step.
            EXPECT_TRUE(zelvotest::FailingAllocation::Failed()) << "failing allocation " << failing;
        }
        EXPECT_EQ(queue->PrivateGetListedCount(), 0) << "failing allocation " << failing;
        EXPECT_EQ(queue->PrivateGetWriteBlock(), queue->PrivateGetFirstBlock());
        EXPECT_TRUE(zelvotest::OutputCapture::Lines().empty()) << "failing allocation " << failing;
        ASSERT_TRUE(queue->Push(16)) << "failing allocation " << failing;
        EXPECT_EQ(queue->Count(), 17);
        UInt64 out = 0;
        // Value 16 comes out once and last, so the failed push left no trace of it.
        for (UInt64 v = 0; v <= 16; ++v)
        {
            ASSERT_TRUE(queue->Pop(&out));
            EXPECT_EQ(out, v) << "failing allocation " << failing;
        }
    }
}

TEST(XpxcQueue, HeapSourcedQueueGrowsAndResets)
{
    auto queue = std::make_unique<XpxcQueue<void*, 16, XPXC_BLOCK_SOURCE::C_HEAP>>();
    // The vector is never resized, so the pointers in the queue stay valid and differ for each
    // cell.
    std::vector<int> cells(100);
    for (int& cell : cells)
        ASSERT_TRUE(queue->Push(&cell));
    EXPECT_EQ(queue->Count(), 100);
    void* out = nullptr;
    ASSERT_TRUE(queue->Pop(&out));
    EXPECT_EQ(out, &cells[0]);
    zelvotest::OutputCapture capture;
    while (queue->Pop(&out))
    {
    }
    // The queue was drained first, so Reset has no leftover values to report and writes no line.
    queue->Reset();
    EXPECT_TRUE(zelvotest::OutputCapture::Lines().empty());
    EXPECT_EQ(queue->PrivateGetListedCount(), 0);
}

// Each value has a bit; a second take of the same value is a double.
class TakenValues
{
public:
    // The count is rounded up to whole words: 64 values need one word, 65 need two. The words
    // start at zero, meaning nothing taken.
    explicit TakenValues(UInt64 count) : _bits((count + 63) / 64) {}
    // False when the value was taken before.
    bool Take(UInt64 value)
    {
        // Value 70 maps to bit 6 of word 1.
        UInt64 bit = UInt64(1) << (value % 64);
        // fetch_or returns the old word, so when two threads take the same value only one of them
        // sees the bit clear. Relaxed order is enough, because the bit publishes no other data.
        return (_bits[value / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }
    // Meant for after the threads are joined, when no bit changes any more.
    bool AllTaken(UInt64 count) const
    {
        for (UInt64 v = 0; v < count; ++v)
            if (!(_bits[v / 64].load() & (UInt64(1) << (v % 64))))
                return false;
        return true;
    }

private:
    std::vector<std::atomic<UInt64>> _bits;
};

// The small first block forces the queue to grow while eight producers and eight consumers are
// working on it.
TEST(XpxcQueueStress, ExactlyOnceAcrossGrowth)
{
    constexpr int PRODUCERS = 8, CONSUMERS = 8;
    const UInt64 perProducer = 125000 / zelvotest::STRESS_SCALE;
    const UInt64 total = PRODUCERS * perProducer;
    auto queue = std::make_unique<SmallQueue>();
    TakenValues taken(total);
    std::atomic<UInt64> popped{0};
    std::atomic<int> doubles{0};
    zelvotest::StressDeadline deadline;
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back(
            [&, p]
            {
                // Each producer has its own range, so no value is pushed twice: with 125000 per
                // producer, producer 2 at step 5 pushes 250005. A push that answers false is tried
                // again, so no value is skipped.
                for (UInt64 i = 0; i < perProducer; ++i)
                    while (!queue->Push(p * perProducer + i))
                    {
                    }
            });
    for (int c = 0; c < CONSUMERS; ++c)
        threads.emplace_back(
            [&]
            {
                UInt64 value = 0;
                // An empty queue is no reason to stop, since producers may still be running. The
                // shared count ends the loop, and the deadline ends it if a value got lost.
                while (popped.load(std::memory_order_relaxed) < total && !deadline.Passed())
                    if (queue->Pop(&value))
                    {
                        if (!taken.Take(value))
                            doubles.fetch_add(1);
                        popped.fetch_add(1);
                    }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(deadline.Passed()) << "popped " << popped.load() << " of " << total;
    EXPECT_EQ(doubles.load(), 0);
    EXPECT_EQ(popped.load(), total);
    // The count alone would not do: one value taken twice and another lost still add up to the
    // total.
    EXPECT_TRUE(taken.AllTaken(total));
    UInt64 extra = 0;
    EXPECT_FALSE(queue->Pop(&extra));
}

// Consumers mix PopIf, finished claims and claims given back. Unpop may push a value again, so
// order is not checked, only that each value is finally taken once.
TEST(XpxcQueueStress, ClaimUnpopAgainstProducers)
{
    constexpr int PRODUCERS = 4, CONSUMERS = 4;
    const UInt64 perProducer = 100000 / zelvotest::STRESS_SCALE;
    const UInt64 total = PRODUCERS * perProducer;
    auto queue = std::make_unique<SmallQueue>();
    TakenValues taken(total);
    std::atomic<UInt64> popped{0};
    std::atomic<int> doubles{0};
    std::atomic<int> lostGiveBacks{0};
    zelvotest::StressDeadline deadline;
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back(
            [&, p]
            {
                for (UInt64 i = 0; i < perProducer; ++i)
                    while (!queue->Push(p * perProducer + i))
                    {
                    }
            });
    for (int c = 0; c < CONSUMERS; ++c)
        threads.emplace_back(
            [&, c]
            {
                // The seeds 1 to 4 give each consumer its own repeatable sequence of choices.
                std::minstd_rand random(c + 1);
                UInt64 value = 0;
                XpxcQueueClaim claim;
                while (popped.load(std::memory_order_relaxed) < total && !deadline.Passed())
                {
                    if (random() % 4 == 0)
                    {
                        // A test that refuses every third value it sees.
                        if (queue->PopIf([&](const UInt64& v) { return v % 3 != 0; }, &value))
                        {
                            if (!taken.Take(value))
                                doubles.fetch_add(1);
                            popped.fetch_add(1);
                        }
                        else if (queue->PopClaim(&value, &claim))
                        {
                            queue->Finish(claim);
                            if (!taken.Take(value))
                                doubles.fetch_add(1);
                            popped.fetch_add(1);
                        }
                        continue;
                    }
                    if (!queue->PopClaim(&value, &claim))
                        continue;
                    // Half of the claims made here are given back. Such a value is neither marked
                    // nor counted, because it will be popped again later.
                    if (random() % 2 == 0)
                    {
                        // False means the value did not get back into the queue, so the total
                        // could no longer be reached.
                        if (!queue->Unpop(claim))
                            lostGiveBacks.fetch_add(1);
                        continue;
                    }
                    queue->Finish(claim);
                    if (!taken.Take(value))
                        doubles.fetch_add(1);
                    popped.fetch_add(1);
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(deadline.Passed()) << "popped " << popped.load() << " of " << total;
    EXPECT_EQ(doubles.load(), 0);
    EXPECT_EQ(lostGiveBacks.load(), 0);
    EXPECT_EQ(popped.load(), total);
    EXPECT_TRUE(taken.AllTaken(total));
}

} // namespace
