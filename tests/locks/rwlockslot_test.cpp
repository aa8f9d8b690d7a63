// Reader-writer lock slots: the order in which numbers are handed out and reused, the writer's attempt with a
// reader or a writer inside, writers preferred over new readers, threads beyond a block's bitmaps, growth and
// closing of blocks, the fallback slot when memory runs out, and the stress test of reader-writer exclusion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../jobs/stress_support.h"
#include "corearwlock.h"
#include "zelvo/corethread.h"
#include "zelvo/lockservices.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

using Lock = LockServicesInterface;

// Gives the allocator back its fresh state for tests that count blocks and bitmaps.
class RWLockSlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void)GetCurrentDenseThreadIndex();
        // The thread's index is taken before the reset, so a reservation that comes with handing
        // it out cannot fall between the reset and the counts a test checks.
        PrivateResetRWLockSlotAllocator();
    }
    // FreedNumberComesBackBehindTheFreeOnes ends with its slots still allocated and leaves it to
    // this reset to give the next test a fresh start.
    void TearDown() override { PrivateResetRWLockSlotAllocator(); }
};

// Waits until done() holds or two seconds passed.
template <typename DONE> bool WaitFor(DONE&& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The condition is tested before the clock, so a condition that already holds counts even when
    // the time is up. done() runs many times and must not change what it tests.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives another thread time to reach the call in which it should block. The checks after it expect
// that something has not happened, so a slow machine cannot make them fail while the lock works;
// it can only hide an error.
void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST_F(RWLockSlotTest, NumbersComeFromOneBlockInOrderThenANewBlock)
{
    // One slot more than the 512 of a block, so the last allocation has to open a second block.
    auto slots = std::make_unique<RWLockSlot[]>(513);
    for (int i = 0; i < 513; ++i)
        Lock::AllocRWLockSlot(&slots[i]);
    for (int i = 0; i < 512; ++i)
    {
        EXPECT_EQ(slots[i].index, i) << "slot " << i;
        EXPECT_EQ(slots[i].block, slots[0].block) << "slot " << i;
        // Eight slots share a byte, highest bit first. Slot 10 has byte 1 and bit 0x80 >> 2 =
        // 0x20, and its clear mask is 0xDF.
        EXPECT_EQ(slots[i].byteIndex, i >> 3) << "slot " << i;
        EXPECT_EQ(slots[i].small.masks.bitMask, 0x80 >> (i & 7)) << "slot " << i;
        // The operator ~ works on int, so without the cast ~0x20 would be -33 and not the byte
        // 0xDF.
        EXPECT_EQ(slots[i].small.masks.clearMask, UChar(~(0x80 >> (i & 7)))) << "slot " << i;
        EXPECT_EQ(slots[i].writeWord, &slots[0].block->writeWords[i]) << "slot " << i;
    }
    EXPECT_NE(slots[512].block, slots[0].block);
    EXPECT_EQ(slots[512].index, 0);
    for (int i = 0; i < 513; ++i)
        Lock::FreeRWLockSlot(&slots[i]);
}

TEST_F(RWLockSlotTest, FreedNumberComesBackBehindTheFreeOnes)
{
    auto slots = std::make_unique<RWLockSlot[]>(512);
    for (int i = 0; i < 3; ++i)
        Lock::AllocRWLockSlot(&slots[i]);
    // Number 1 comes back while 3 to 511 have never been used, so an allocator that prefers
    // returned numbers would hand out 1 in the loop below, where 3 is expected.
    Lock::FreeRWLockSlot(&slots[1]);
    // 3 .. 511 were free before 1 came back.
    for (int i = 3; i < 512; ++i)
    {
        Lock::AllocRWLockSlot(&slots[i]);
        // Stops at the first wrong number, because one number out of turn shifts all that follow.
        ASSERT_EQ(slots[i].index, i);
    }
    RWLockSlot again;
    Lock::AllocRWLockSlot(&again);
    // Numbers 0, 2 and 3 to 511 are taken, so 1 is the last free one. Getting it in the same block
    // shows that a returned number is used before a new block is opened.
    EXPECT_EQ(again.index, 1);
    EXPECT_EQ(again.block, slots[0].block);
    // Freeing null has to return without a crash; nothing else is checked here.
    Lock::FreeRWLockSlot(nullptr);
}

TEST_F(RWLockSlotTest, AttemptWithAReaderInsideFails)
{
    RWLockSlot slot;
    Lock::AllocRWLockSlot(&slot);
    // The phases order the two threads: 1 means the reader is inside, 2 lets it leave, 3 means it
    // has unlocked.
    std::atomic<int> phase{0};
    std::thread reader(
        [&]
        {
            Lock::ARWReadLock(&slot);
            phase = 1;
            while (phase.load() != 2)
                std::this_thread::yield();
            Lock::ARWReadUnlock(&slot);
            phase = 3;
        });
    ASSERT_TRUE(WaitFor([&] { return phase.load() == 1; }));
    // A reader inside makes the attempt return false at once. If it waited instead, the test would
    // hang, since the reader leaves only after phase 2 is set below.
    EXPECT_FALSE(Lock::ARWAttemptWriteLock(&slot));
    // A failed attempt has to take its mark back. A write word left set would keep later readers
    // out on behalf of a writer that does not exist.
    EXPECT_EQ(slot.writeWord->Word(), 0);
    phase = 2;
    // After the join the reader's unlock is complete, so the next attempt cannot meet a reader
    // that is still on its way out.
    reader.join();
    EXPECT_TRUE(Lock::ARWAttemptWriteLock(&slot));
    EXPECT_NE(slot.writeWord->Word(), 0);
    Lock::ARWWriteUnlock(&slot);
    EXPECT_EQ(slot.writeWord->Word(), 0);
    Lock::FreeRWLockSlot(&slot);
}

TEST_F(RWLockSlotTest, AttemptWithAWriterInsideWaitsThenSucceeds)
{
    RWLockSlot slot;
    Lock::AllocRWLockSlot(&slot);
    Lock::ARWWriteLock(&slot);
    // -1 means the attempt has not returned, 0 that it was refused, 1 that it got the lock.
    std::atomic<int> result{-1};
    std::thread attempt([&] { result = Lock::ARWAttemptWriteLock(&slot) ? 1 : 0; });
    Pause();
    EXPECT_EQ(result.load(), -1) << "the attempt waits for the writer";
    Lock::ARWWriteUnlock(&slot);
    attempt.join();
    EXPECT_EQ(result.load(), 1);
    // The first writer has unlocked by now, so a word that is not zero belongs to the attempt,
    // whose thread ended without unlocking.
    EXPECT_NE(slot.writeWord->Word(), 0);
    // This thread releases a write lock that the ended thread took, so the test also needs write
    // ownership not to be tied to a thread.
    Lock::ARWWriteUnlock(&slot);
    Lock::FreeRWLockSlot(&slot);
}

TEST_F(RWLockSlotTest, WaitingWriterKeepsNewReadersOut)
{
    RWLockSlot slot;
    Lock::AllocRWLockSlot(&slot);
    std::atomic<bool> releaseFirst{false}, releaseWriter{false};
    std::atomic<bool> firstIn{false}, writerIn{false}, secondIn{false};
    std::thread first(
        [&]
        {
            Lock::ARWReadLock(&slot);
            firstIn = true;
            while (!releaseFirst.load())
                std::this_thread::yield();
            Lock::ARWReadUnlock(&slot);
        });
    ASSERT_TRUE(WaitFor([&] { return firstIn.load(); }));
    std::thread writer(
        [&]
        {
            Lock::ARWWriteLock(&slot);
            writerIn = true;
            while (!releaseWriter.load())
                std::this_thread::yield();
            Lock::ARWWriteUnlock(&slot);
        });
    // The write word becomes nonzero while the first reader is still inside, which shows that the
    // writer has announced itself. The second reader may start only after this; earlier it could
    // enter ahead of the writer and the checks below would fail.
    ASSERT_TRUE(WaitFor([&] { return slot.writeWord->Word() != 0; }));
    std::thread second(
        [&]
        {
            Lock::ARWReadLock(&slot);
            secondIn = true;
            Lock::ARWReadUnlock(&slot);
        });
    Pause();
    EXPECT_FALSE(writerIn.load()) << "the writer waits for the reader that was inside";
    EXPECT_FALSE(secondIn.load()) << "a new reader waits behind the waiting writer";
    // Letting the first reader go must admit the writer and not the second reader, though both are
    // waiting at this point.
    releaseFirst = true;
    ASSERT_TRUE(WaitFor([&] { return writerIn.load(); }));
    Pause();
    EXPECT_FALSE(secondIn.load()) << "the new reader waits while the writer is inside";
    // The second reader can finish only after the writer has left, so this has to come before the
    // joins.
    releaseWriter = true;
    first.join();
    writer.join();
    second.join();
    EXPECT_TRUE(secondIn.load());
    Lock::FreeRWLockSlot(&slot);
}

TEST_F(RWLockSlotTest, ThreadIndicesGrowOpenBlocksAndCloseFullOnes)
{
    RWLockSlot first;
    Lock::AllocRWLockSlot(&first);
    ASSERT_FALSE(first.IsFallback());
    RWLockSlotBlock* block = first.block;
    EXPECT_EQ(block->bitmapCapacity, 512);
    EXPECT_EQ(block->bitmapCount.load(), 64);
    EXPECT_EQ(GetRWLockBitmapCount(), 64);

    struct Row
    {
        Int index;
        Int globalCount;
        Int blockCount;
        bool closed;
    };
    // The rows run in order on the same block and the counts only grow. Index 70 raises 64 to 72,
    // so 71 finds its bitmap already there. Index 600 needs 608, more than the block's capacity of
    // 512, so the block stops at 512 and closes while the global count goes on to 608.
    const Row rows[] = {
        {10, 64, 64, false},   // below the count: nothing
        {70, 72, 72, false},   // the next multiple of 8 above the index
        {71, 72, 72, false},   //
        {600, 608, 512, true}, // beyond the capacity: closed, all its bitmaps in use
    };
    for (const Row& row : rows)
    {
        ReserveRWLockThreadIndex(row.index);
        EXPECT_EQ(GetRWLockBitmapCount(), row.globalCount) << "index " << row.index;
        EXPECT_EQ(block->bitmapCount.load(), row.blockCount) << "index " << row.index;
        EXPECT_EQ(block->IsClosed(), row.closed) << "index " << row.index;
    }

    // The closed block hands out nothing more; the next block covers every index.
    RWLockSlot second;
    Lock::AllocRWLockSlot(&second);
    EXPECT_NE(second.block, block);
    EXPECT_EQ(second.index, 0);
    // The new block is made for the global count reached above, not for the 512 that the first
    // block started with.
    EXPECT_EQ(second.block->bitmapCapacity, 608);
    EXPECT_EQ(second.block->bitmapCount.load(), 608);

    // The closed block's slot still works, and a thread beyond its bitmaps reads it exclusively.
    Lock::ARWReadLock(&first);
    // This thread's index lies below the block's 512 bitmaps, so it is counted as a reader there
    // and the write word stays zero.
    EXPECT_EQ(first.writeWord->Word(), 0);
    Lock::ARWReadUnlock(&first);
    std::thread beyond(
        [&]
        {
            (void)PrivateSetCurrentDenseThreadIndex(600);
            Lock::ARWReadLock(&first);
            // Index 600 has no bitmap in a block of 512, so the reader has to take the write word,
            // as a writer would.
            EXPECT_NE(first.writeWord->Word(), 0) << "reads exclusively";
            Lock::ARWReadUnlock(&first);
            // The caller uses the same unlock for both ways of reading, so the unlock itself has
            // to find out which one was used. A word left set would block everyone after it.
            EXPECT_EQ(first.writeWord->Word(), 0) << "the read unlock releases the write word";
            Lock::ARWReadLock(&second);
            EXPECT_EQ(second.writeWord->Word(), 0) << "the new block has a bitmap for index 600";
            Lock::ARWReadUnlock(&second);
        });
    beyond.join();
    // A writer gets through only if both kinds of read above left nothing behind; otherwise this
    // call would hang.
    Lock::ARWWriteLock(&first);
    Lock::ARWWriteUnlock(&first);
    Lock::FreeRWLockSlot(&first);
    Lock::FreeRWLockSlot(&second);
}

TEST_F(RWLockSlotTest, FallbackSlotWhenMemoryRunsOut)
{
    // 1: the segment of blocks, 2: the bitmaps of the new block.
    for (int failing : {1, 2})
    {
        RWLockSlot slot;
        {
            // The failure is confined to this scope, so the lock calls and the second allocation
            // below run with memory available again.
            zelvotest::FailingAllocation failure(failing);
            Lock::AllocRWLockSlot(&slot);
            EXPECT_TRUE(zelvotest::FailingAllocation::Failed()) << "failing allocation " << failing;
        }
        EXPECT_TRUE(slot.IsFallback()) << "failing allocation " << failing;
        EXPECT_EQ(slot.block, GetRWLockFallbackBlock()) << "failing allocation " << failing;
        // The fallback word lies in the slot itself, so slots that share the fallback block still
        // lock independently of each other.
        EXPECT_EQ(slot.writeWord, &slot.small.fallbackWord) << "failing allocation " << failing;
        Lock::ARWReadLock(&slot);
        EXPECT_NE(slot.writeWord->Word(), 0) << "readers lock a fallback slot exclusively";
        Lock::ARWReadUnlock(&slot);
        EXPECT_EQ(slot.writeWord->Word(), 0);
        EXPECT_TRUE(Lock::ARWAttemptWriteLock(&slot));
        Lock::ARWWriteUnlock(&slot);
        // Hangs if the unlock after the successful attempt left the word set.
        Lock::ARWWriteLock(&slot);
        Lock::ARWWriteUnlock(&slot);
        Lock::FreeRWLockSlot(&slot);
        EXPECT_TRUE(slot.IsFallback()) << "freeing a fallback slot does nothing";

        // Memory back: a real block again.
        RWLockSlot real;
        Lock::AllocRWLockSlot(&real);
        EXPECT_FALSE(real.IsFallback()) << "failing allocation " << failing;
        // Number 0 shows that the failed allocation used up no number, also when the segment was
        // there and just the bitmaps were missing.
        EXPECT_EQ(real.index, 0) << "failing allocation " << failing;
        Lock::FreeRWLockSlot(&real);
        // The second pass needs an allocator without blocks again. With the block just made still
        // in place, a new slot would need no memory and the second allocation would never come to
        // fail.
        PrivateResetRWLockSlotAllocator();
    }
}

TEST_F(RWLockSlotTest, ReusedThreadIndexStartsWithClearBits)
{
    RWLockSlot slot;
    Lock::AllocRWLockSlot(&slot);
    Int firstIndex = -1;
    // The thread is joined in the same statement, so it has ended and given its index back before
    // the next one starts.
    std::thread(
        [&]
        {
            firstIndex = GetCurrentDenseThreadIndex();
            Lock::ARWReadLock(&slot);
            Lock::ARWReadUnlock(&slot);
        })
        .join();
    Int secondIndex = -2;
    std::thread([&] { secondIndex = GetCurrentDenseThreadIndex(); }).join();
    EXPECT_EQ(secondIndex, firstIndex) << "an ended thread's index is handed out again first";
    // The first thread's read must leave no bit behind under the index that is now reused. A
    // leftover bit would look like a reader inside and make this attempt fail.
    EXPECT_TRUE(Lock::ARWAttemptWriteLock(&slot));
    Lock::ARWWriteUnlock(&slot);
    Lock::FreeRWLockSlot(&slot);
}

// The index a reader uses is its thread record's, and the thread list reserved bitmaps for it when it handed it out.
TEST(RWLockSlotThreadIndex, ComesFromTheThreadRecord)
{
    // The two start values differ, so the comparison at the end cannot pass if the thread never
    // set them.
    Int index = -2;
    Int64 recordIndex = -3;
    Int bitmaps = 0;
    std::thread(
        [&]
        {
            index = GetCurrentDenseThreadIndex();
            recordIndex = GetCurrentCoreThread()->denseIndex.load();
            // Read before the override below, which reserves bitmaps of its own and would hide a
            // missing reservation for the ordinary index.
            bitmaps = GetRWLockBitmapCount();
            // The test seam overrides the record's index and gives it back on -1.
            EXPECT_EQ(PrivateSetCurrentDenseThreadIndex(700), index);
            EXPECT_EQ(GetCurrentDenseThreadIndex(), 700);
            // Indices start at 0, so index 700 needs at least 701 bitmaps.
            EXPECT_GT(GetRWLockBitmapCount(), 700) << "an overriding index is reserved too";
            EXPECT_EQ(PrivateSetCurrentDenseThreadIndex(-1), 700);
            EXPECT_EQ(GetCurrentDenseThreadIndex(), index);
        })
        .join();
    EXPECT_GE(index, 0);
    EXPECT_EQ(index, recordIndex);
    EXPECT_GT(bitmaps, index) << "the index was reserved when the thread list handed it out";
}

TEST(RWLockSlotBadInput, NullSlotIsReported)
{
    zelvotest::OutputCapture output;
    Lock::ARWReadLock(nullptr);
    Lock::ARWReadUnlock(nullptr);
    Lock::ARWWriteLock(nullptr);
    Lock::ARWWriteUnlock(nullptr);
    EXPECT_FALSE(Lock::ARWAttemptWriteLock(nullptr));
    // Constructed but never given to AllocRWLockSlot, so it has to be refused just as null is.
    // Five calls with null and two with this slot make the seven lines expected below.
    RWLockSlot never;
    Lock::ARWReadLock(&never);
    EXPECT_FALSE(Lock::ARWAttemptWriteLock(&never));
    // One assertion line per call.
    EXPECT_EQ(zelvotest::OutputCapture::LinesWith(
                  "Assertion failed: slot != nullptr && slot was allocated by AllocRWLockSlot")
                  .size(),
              7u)
        << zelvotest::OutputCapture::Text();
}

// 8 readers and a writer share a 64-byte record; the writer never sees a reader inside and the readers never
// see a half-written record.
TEST(RWLockSlotStress, ReaderWriterExclusion)
{
    constexpr int READERS = 8;
    const int operations = 1000000;
    RWLockSlot slot;
    Lock::AllocRWLockSlot(&slot);
    struct alignas(64) Record
    {
        UInt64 words[8] = {};
    } record;
    // Counts readers between lock and unlock. Its relaxed operations add no ordering of their own,
    // so the order between readers and writer has to come from the lock.
    std::atomic<int> inside{0};
    std::atomic<int> done{0};
    std::atomic<long> badReads{0}, badWrites{0};
    zelvotest::StressDeadline deadline;
    std::vector<std::thread> threads;
    for (int r = 0; r < READERS; ++r)
        threads.emplace_back(
            [&]
            {
                // Each of the 9 threads makes 1000000 / 9 = 111111 rounds unless the deadline
                // passes first.
                for (int i = 0; i < operations / (READERS + 1) && !deadline.Passed(); ++i)
                {
                    Lock::ARWReadLock(&slot);
                    inside.fetch_add(1, std::memory_order_relaxed);
                    const UInt64 first = record.words[0];
                    // Counts differing words, not reads, so one torn record can add up to 7.
                    for (UInt64 word : record.words)
                        if (word != first)
                            badReads.fetch_add(1, std::memory_order_relaxed);
                    // Must come before the unlock. Afterwards the writer may already be inside and
                    // would count a reader that has in fact left.
                    inside.fetch_sub(1, std::memory_order_relaxed);
                    Lock::ARWReadUnlock(&slot);
                }
                done.fetch_add(1);
            });
    threads.emplace_back(
        [&]
        {
            UInt64 value = 0;
            for (int i = 0; i < operations / (READERS + 1) && !deadline.Passed(); ++i)
            {
                Lock::ARWWriteLock(&slot);
                if (inside.load(std::memory_order_relaxed) != 0)
                    badWrites.fetch_add(1, std::memory_order_relaxed);
                // A new value each round makes a mixture of old and new words visible to a reader.
                ++value;
                for (UInt64& word : record.words)
                    word = value;
                Lock::ARWWriteUnlock(&slot);
            }
            done.fetch_add(1);
        });
    for (std::thread& thread : threads)
        thread.join();
    // A passed deadline cuts the loops short, so zero bad reads and writes would then stand for
    // fewer rounds than intended.
    EXPECT_FALSE(deadline.Passed()) << "the stress test ran out of time";
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(badWrites.load(), 0);
    Lock::FreeRWLockSlot(&slot);
}

} // namespace
