// The slot allocator: the round trip and refused sizes, blocks made on one thread and freed on others,
// realloc across classes and threads, hand-over, merging, trimming, statistics and enumeration, and the
// poisoning of free slots in the AddressSanitizer build.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "memory_test_support.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/memoryslot.h"
#include "zelvo/refcount.h"
#include "zelvo/slotallocator.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"

namespace zelvo
{
namespace
{

using testing::FillPattern;
using testing::FirstPatternMismatch;

// A per-thread heap of the calling thread, handed to the shared heap when it goes out of scope.
class OwnHeap
{
public:
    // CreateSlotAllocator returns the base type, hence the cast. The heap belongs to the thread
    // that runs this constructor, so an OwnHeap has to be created on the thread that will allocate
    // from it.
    OwnHeap() : _heap(static_cast<SlotAllocator*>(CreateSlotAllocator(nullptr)))
    {
        if (_heap)
            _heap->AttachToThread();
    }
    // Merging comes first: it moves blocks that are still live into the shared heap, so they
    // remain valid after Destroy. Tests rely on this when a block outlives the thread that made
    // it.
    ~OwnHeap()
    {
        if (_heap)
        {
            EXPECT_TRUE(_heap->MergeInto(GetSharedSlotAllocator()));
            _heap->Destroy();
        }
    }
    // A copy would merge and destroy the same heap a second time.
    OwnHeap(const OwnHeap&) = delete;
    OwnHeap& operator=(const OwnHeap&) = delete;

    SlotAllocator* operator->() const { return _heap; }
    SlotAllocator* get() const { return _heap; }

private:
    SlotAllocator* _heap;
};

// Takes the base type, so it serves per-thread heaps and the shared heap alike; the result starts
// out zeroed.
AllocatorStatistics StatisticsOf(AllocatorBase* allocator)
{
    AllocatorStatistics stats{};
    allocator->GetStatistics(&stats);
    return stats;
}

// Blocks handed from producers to consumers in batches.
class BlockQueue
{
public:
    void Push(std::vector<void*>&& batch)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _batches.push_back(std::move(batch));
        _ready.notify_one();
    }
    // Sets the flag under the lock, so a consumer cannot miss it between testing the condition and
    // going to sleep. Batches still queued are handed out afterwards.
    void Close()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _closed = true;
        _ready.notify_all();
    }
    // False once closed and drained.
    bool Pop(std::vector<void*>* batch)
    {
        std::unique_lock<std::mutex> guard(_lock);
        // Wakes for a batch or for the end. When both hold, the batch wins, because the test below
        // looks at the list and not at _closed.
        _ready.wait(guard, [this] { return _closed || !_batches.empty(); });
        if (_batches.empty())
            return false;
        *batch = std::move(_batches.back());
        // Takes the newest batch first; the consumers check each block on its own, so the order
        // does not matter.
        _batches.pop_back();
        return true;
    }

private:
    std::mutex _lock;
    std::condition_variable _ready;
    std::vector<std::vector<void*>> _batches;
    bool _closed = false;
};

// ---------------------------------------------------------------------------------------------------------
// Round trip and refused sizes
// ---------------------------------------------------------------------------------------------------------

TEST(SlotAllocator, RoundTripOfAThreadHeapAndOfTheSharedHeap)
{
    OwnHeap heap;
    ASSERT_NE(heap.get(), nullptr);
    testing::RunAllocatorRoundTrip(heap.get(), "slot (thread)");
    testing::RunAllocatorRefusedSizes(heap.get(), "slot (thread)");
    testing::RunAllocatorRoundTrip(GetSharedSlotAllocator(), "slot (shared)");
    testing::RunAllocatorRefusedSizes(GetSharedSlotAllocator(), "slot (shared)");
}

TEST(SlotAllocator, BlocksOfTheSizeClassesAreSlotsAndLargerOnesAreNot)
{
    struct Row
    {
        Int size;
        Bool slot;
        // Upper bound for the usable size. For 17 bytes, for example, GetBlockSize must answer
        // between 17 and 32; for 8193 bytes, past the largest class, up to 64 bytes more are
        // accepted.
        Int usableAtMost;
    };
    const Row rows[] = {
        {0, true, 16},
        {1, true, 16},
        {16, true, 16},
        {17, true, 32},
        {129, true, 160},
        {500, true, 512},
        {513, true, 640},
        {8192, true, 8192},
        {8193, false, 8193 + 64},
        {100000, false, 100000 + 4096},
    };
    OwnHeap heap;
    for (const Row& row : rows)
    {
        const std::string name = "size " + std::to_string(row.size);
        void* block = heap->Alloc(row.size, false, nullptr);
        ASSERT_NE(block, nullptr) << name;
        EXPECT_EQ(IsSlotBlock(block), row.slot) << name;
        EXPECT_GE(heap->GetBlockSize(block), row.size) << name;
        EXPECT_LE(heap->GetBlockSize(block), row.usableAtMost) << name;
        EXPECT_EQ(FindBlockAllocator(block) != nullptr, true) << name;
        heap->Free(block);
    }
}

TEST(SlotAllocator, AFailingLargeReallocLeavesTheBlockAsItWas)
{
    // Declared before heap and so destroyed after it: the heap refers to this allocator for its
    // large blocks until its own end.
    SystemAllocator failing(testing::FailingBackend::Get());
    OwnHeap heap;
    heap->SetLargeBlockAllocator(&failing);
    void* block = heap->Alloc(200, false, nullptr);
    ASSERT_NE(block, nullptr);
    FillPattern(block, 200);
    // The count lies outside the 200 pattern bytes, so it is checked separately: a move that
    // copied only the caller's bytes would lose it.
    SetReferenceCountWord(block, 32);
    testing::FailingBackend::Reset(-1);
    // 1 MiB is beyond the size classes and needs a large block, which the backend refuses. The
    // null result must leave block in the caller's hands.
    EXPECT_EQ(heap->Realloc(block, Int(1) << 20, nullptr), nullptr);
    testing::FailingBackend::Reset(0);
    EXPECT_EQ(FirstPatternMismatch(block, 200), -1);
    EXPECT_EQ(ReferenceCountWord(block), 32u);
    // The same call with a working backend shows that the failed one left the block fit for a
    // later Realloc.
    void* moved = heap->Realloc(block, Int(1) << 20, nullptr);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(FirstPatternMismatch(moved, 200), -1);
    EXPECT_EQ(ReferenceCountWord(moved), 32u);
    heap->Free(moved);
}

// ---------------------------------------------------------------------------------------------------------
// Realloc edge cases
// ---------------------------------------------------------------------------------------------------------

TEST(SlotAllocator, ReallocToZeroAcrossClassesAndThroughALargeBlock)
{
    struct Row
    {
        Int from;
        Int to;
        Bool slotAfter;
    };
    // Each row resizes the block of the previous row.
    const Row rows[] = {
        {100, 0, true},           // to 0 bytes: a valid block
        {0, 300, true},           // up through several classes
        {300, 100 * 1024, false}, // class to large
        {100 * 1024, 200, true},  // and back
        {200, 8192, true},        // the largest class
        {8192, 8193, false},      // one byte more is large
        {8193, 16, true},
    };
    OwnHeap heap;
    void* block = heap->Alloc(rows[0].from, false, nullptr);
    ASSERT_NE(block, nullptr);
    FillPattern(block, rows[0].from);
    // Set once and not renewed in the loop, so the value has to survive all seven moves.
    SetReferenceCountWord(block, 48);
    for (const Row& row : rows)
    {
        const std::string name = std::to_string(row.from) + " -> " + std::to_string(row.to);
        void* resized = heap->Realloc(block, row.to, nullptr);
        ASSERT_NE(resized, nullptr) << name;
        // Only the smaller of both sizes can keep its bytes: 300 -> 102400 checks 300 bytes,
        // 102400 -> 200 checks 200, and 100 -> 0 checks none.
        Int kept = row.from < row.to ? row.from : row.to;
        EXPECT_EQ(FirstPatternMismatch(resized, kept), -1) << name;
        EXPECT_EQ(ReferenceCountWord(resized), 48u) << name;
        EXPECT_EQ(IsSlotBlock(resized), row.slotAfter) << name;
        EXPECT_GE(heap->GetBlockSize(resized), row.to) << name;
        // Refills the whole new size, because the next row expects the pattern over all of its
        // from bytes.
        FillPattern(resized, row.to);
        block = resized;
    }
    heap->Free(block);
    EXPECT_EQ(StatisticsOf(heap.get()).bytesInUse, 0);
}

TEST(SlotAllocator, ReallocOnOneThreadOfABlockMadeOnAnother)
{
    const Int sizes[] = {24, 200, 4000, 50000};
    std::vector<void*> blocks;
    std::thread maker(
        [&]
        {
            // Goes out of scope when the thread function ends, which merges the four live blocks
            // into the shared heap. The main thread therefore resizes blocks whose first heap no
            // longer exists.
            OwnHeap heap;
            for (Int size : sizes)
            {
                void* block = heap->Alloc(size, false, nullptr);
                FillPattern(block, size);
                SetReferenceCountWord(block, 16);
                blocks.push_back(block);
            }
        });
    // The join also makes the vector filled by the other thread visible here.
    maker.join();
    OwnHeap heap;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const std::string name = "size " + std::to_string(sizes[i]);
        // Tripling gives 72, 600, 12000 and 150000 bytes. The third block thereby leaves the size
        // classes, whose largest is 8192, and comes back to them when it shrinks to 1333; the
        // fourth is large all the way.
        void* grown = heap->Realloc(blocks[i], sizes[i] * 3, nullptr);
        ASSERT_NE(grown, nullptr) << name;
        EXPECT_EQ(FirstPatternMismatch(grown, sizes[i]), -1) << name;
        void* shrunk = heap->Realloc(grown, sizes[i] / 3, nullptr);
        ASSERT_NE(shrunk, nullptr) << name;
        EXPECT_EQ(FirstPatternMismatch(shrunk, sizes[i] / 3), -1) << name;
        EXPECT_EQ(ReferenceCountWord(shrunk), 16u) << name;
        heap->Free(shrunk);
    }
    EXPECT_EQ(StatisticsOf(heap.get()).bytesInUse, 0);
    // An absolute 0, so it also needs earlier tests to have left no live block in the shared heap.
    EXPECT_EQ(StatisticsOf(GetSharedSlotAllocator()).bytesInUse, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Cross-thread churn
// ---------------------------------------------------------------------------------------------------------

constexpr Int PRODUCERS = 4;
constexpr Int CONSUMERS = 4;
// With four producers this makes 800000 blocks in one run.
constexpr Int BLOCKS_PER_PRODUCER = 200000;
// 200000 blocks give 781 full batches and a rest of 64, which a producer pushes after its loop.
constexpr Int BATCH = 256;

// Producers allocate blocks of 1 ... 4096 bytes through allocate and hand them to the consumers, which check
// and free them through release.
template <typename Allocate, typename Release, typename ThreadEnd>
void RunProducersAndConsumers(Allocate allocate, Release release, ThreadEnd threadEnd, std::atomic<Int>* bad)
{
    // One queue per consumer: consumer c pops only from queues[c], while the producers push to all
    // of them in turn.
    BlockQueue queues[CONSUMERS];
    std::vector<std::thread> threads;
    for (Int c = 0; c < CONSUMERS; ++c)
    {
        threads.emplace_back(
            [&, c]
            {
                std::vector<void*> batch;
                while (queues[c].Pop(&batch))
                {
                    for (void* block : batch)
                    {
                        auto* bytes = static_cast<UChar*>(block);
                        // Reads the size back from the first two bytes, low byte first. A block of
                        // 300 bytes holds 44 and 1 there, since 44 + 256 = 300, and 44 again in
                        // byte 299.
                        Int size = Int(bytes[0]) | (Int(bytes[1]) << 8);
                        // The range is tested first, so a damaged size is not used as an index
                        // into the block.
                        if (size < 3 || size > 4096 || bytes[size - 1] != UChar(size))
                            bad->fetch_add(1);
                        release(block);
                    }
                }
                // Runs on the consumer's own thread, after its last block.
                threadEnd();
            });
    }
    std::vector<std::thread> producers;
    for (Int p = 0; p < PRODUCERS; ++p)
    {
        producers.emplace_back(
            [&, p]
            {
                // A fixed seed for each producer makes the sequence of sizes the same in every
                // run.
                std::mt19937 random(UInt32(1234 + p));
                std::uniform_int_distribution<Int> sizeOf(1, 4096);
                std::vector<void*> batch;
                for (Int i = 0; i < BLOCKS_PER_PRODUCER; ++i)
                {
                    // The first two bytes hold the size and the last one its low byte: at least 3 bytes.
                    Int size = sizeOf(random);
                    if (size < 3)
                        size = 3;
                    auto* bytes = static_cast<UChar*>(allocate(size));
                    if (!bytes)
                    {
                        // A failed allocation counts as bad, and the producer goes on with the
                        // next size.
                        bad->fetch_add(1);
                        continue;
                    }
                    bytes[0] = UChar(size & 0xFF);
                    bytes[1] = UChar(size >> 8);
                    bytes[size - 1] = UChar(size);
                    batch.push_back(bytes);
                    if (Int(batch.size()) == BATCH)
                    {
                        // Moves on by one queue per batch, so each consumer gets blocks from each
                        // producer. Producer 2 starts with queue 2 at i = 255, then takes queue 3
                        // at i = 511 and queue 0 at i = 767.
                        queues[(p + i / BATCH) % CONSUMERS].Push(std::move(batch));
                        // A vector that was moved from is valid but has unspecified contents;
                        // clear makes it empty for certain.
                        batch.clear();
                    }
                }
                if (!batch.empty())
                    queues[p % CONSUMERS].Push(std::move(batch));
                // The producer may get here while consumers still hold its blocks, so whatever
                // threadEnd does to the heap has to leave those blocks usable.
                threadEnd();
            });
    }
    // The order matters: a queue closed while producers still push could look drained, and its
    // consumer would leave with batches to come. So the producers are joined, then the queues
    // closed, then the consumers joined.
    for (std::thread& producer : producers)
        producer.join();
    for (BlockQueue& queue : queues)
        queue.Close();
    for (std::thread& thread : threads)
        thread.join();
}

TEST(SlotAllocator, BlocksOfFourProducersFreedByFourConsumersLeaveNothingInUse)
{
    AllocatorBase* shared = GetSharedSlotAllocator();
    // The shared heap serves other tests too, so the end is compared with this snapshot and not
    // with 0.
    AllocatorStatistics before = StatisticsOf(shared);
    std::atomic<Int> bad{0};
    // Has static storage duration, so the lambdas use it without a capture. A producer creates its
    // heap on its first allocation; the consumers only free, so theirs stays null and the closing
    // lambda does nothing for them.
    thread_local SlotAllocator* t_heap = nullptr;
    RunProducersAndConsumers(
        [](Int size)
        {
            if (!t_heap)
            {
                t_heap = static_cast<SlotAllocator*>(CreateSlotAllocator(nullptr));
                t_heap->AttachToThread();
            }
            return t_heap->Alloc(size, false, nullptr);
        },
        [shared](void* block) { shared->Free(block); },
        [shared]
        {
            if (t_heap)
            {
                // Runs on the thread that owns the heap. Blocks still waiting in a queue move to
                // the shared heap and are freed there by a consumer later.
                EXPECT_TRUE(t_heap->MergeInto(shared));
                t_heap->Destroy();
                t_heap = nullptr;
            }
        },
        &bad);
    EXPECT_EQ(bad.load(), 0);
    AllocatorStatistics stats = StatisticsOf(shared);
    EXPECT_EQ(stats.bytesInUse, before.bytesInUse);
    EXPECT_EQ(stats.blocksInUse, before.blocksInUse);
    // Compares class by class, since errors in two classes could cancel out in the sum.
    for (Int i = 0; i < stats.classCount; ++i)
        EXPECT_EQ(stats.classes[i].blocksInUse, before.classes[i].blocksInUse) << "class " << i;
}

TEST(SlotAllocator, TheReleaseModelLeavesNothingInUseAfterTheThreadsEnded)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    if (!IsSlotAllocator(GetSharedAllocator()))
    {
        // The globals have to be released before the skip, which returns from the test at once.
        FreeMemoryGlobals(nullptr);
        GTEST_SKIP() << "the release model does not run the slot allocator";
    }
    std::atomic<Int> bad{0};
    RunProducersAndConsumers([](Int size) { return System::Alloc(size, ZELVO_SOURCE_LOCATION); },
                             [](void* block) { System::Free(block); }, [] {}, &bad);
    EXPECT_EQ(bad.load(), 0);

    // A block of a thread that has ended, freed afterwards; a thread that never allocates.
    void* orphan = nullptr;
    // The thread is joined on the spot, so the block has outlived its thread by the time it is
    // examined and freed.
    std::thread([&] { orphan = System::Alloc(777, ZELVO_SOURCE_LOCATION); }).join();
    ASSERT_NE(orphan, nullptr);
    std::thread([] {}).join();
    ReleaseThreadAllocator(nullptr);
    AllocatorStatistics withOrphan = StatisticsOf(GetSharedAllocator());
    // Exactly the orphan: all blocks of the run above must be back already.
    EXPECT_EQ(withOrphan.blocksInUse, 1);
    System::Free(orphan);
    AllocatorStatistics stats = StatisticsOf(GetSharedAllocator());
    EXPECT_EQ(stats.bytesInUse, 0);
    EXPECT_EQ(stats.blocksInUse, 0);
    Int total = -1;
    EXPECT_EQ(GetMemoryStatistics(false, &total), 0);
    FreeMemoryGlobals(nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Pages: full pages come back, trimming, statistics, enumeration
// ---------------------------------------------------------------------------------------------------------

TEST(SlotAllocator, FullPagesFreedByAnotherThreadAreUsedAgain)
{
    constexpr Int COUNT = 20000;
    OwnHeap heap;
    std::vector<void*> blocks(COUNT);
    Int held = 0;
    for (Int round = 0; round < 4; ++round)
    {
        for (void*& block : blocks)
            block = heap->Alloc(64, false, nullptr);
        // bytesHeld counts what the heap has taken, not what is in use, so it shows whether a
        // later round needed new pages.
        Int now = StatisticsOf(heap.get()).bytesHeld;
        if (round == 0)
            held = now;
        // Every page filled by the first round serves the later ones: nothing more is taken.
        EXPECT_EQ(now, held) << "round " << round;
        // The blocks are freed through the shared allocator on a thread that does not own the
        // heap, and the join ends before the next round allocates. The owner therefore has to take
        // back full pages that it did not free itself.
        std::thread(
            [&]
            {
                for (void* block : blocks)
                    GetSharedSlotAllocator()->Free(block);
            })
            .join();
    }
    EXPECT_EQ(StatisticsOf(heap.get()).bytesInUse, 0);
}

// The header words of a handed-out block read 0 however the slot came back: freed by the owner into a cache
// with room or into a full one (the older half goes back to the page), freed by another thread (whose link
// lies in the first word), or never handed out before. The caller's words are dirtied before each free.
TEST(SlotAllocator, HandedOutBlocksHaveZeroHeaderWords)
{
    constexpr Int COUNT = 600; // more than any class's cache holds
    // Writes all ones into the 16 bytes in front of the block, the two header words, so a word
    // that is not reset on the way back shows up at the next allocation.
    auto dirty = [](void* block)
    {
        auto* words = static_cast<UInt64*>(block);
        words[-2] = ~UInt64(0);
        words[-1] = ~UInt64(0);
    };
    // The OR of both words is 0 only if each of them is 0.
    auto headerOf = [](void* block)
    {
        const auto* words = static_cast<const UInt64*>(block);
        return words[-2] | words[-1];
    };
    struct Row
    {
        const char* name;
        Bool remote;    // freed by another thread
        Bool reverse;   // freed newest first
        Bool clear;     // allocated cleared afterwards
    };
    const Row rows[] = {
        {"owner, oldest first", false, false, false},
        {"owner, newest first", false, true, false},
        {"owner, cleared again", false, false, true},
        {"another thread", true, false, false},
    };
    for (Int size : {Int(16), Int(48), Int(128), Int(500), Int(8192)})
    {
        for (const Row& row : rows)
        {
            // Each row starts with a heap of its own, so the cache state of one row does not reach
            // the next.
            OwnHeap heap;
            std::vector<void*> blocks(COUNT);
            for (void*& block : blocks)
            {
                block = heap->Alloc(size, false, nullptr);
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(headerOf(block), 0u) << row.name << ", size " << size << ", first use";
                // Stays in place until the block is freed; between the two allocation loops
                // nothing else cleans the header.
                dirty(block);
            }
            // Reversing changes which blocks are the older ones when the cache overflows, and with
            // that which go back to their page.
            if (row.reverse)
                std::reverse(blocks.begin(), blocks.end());
            if (row.remote)
                std::thread(
                    [&]
                    {
                        for (void* block : blocks)
                            GetSharedSlotAllocator()->Free(block);
                    })
                    .join();
            else
                for (void* block : blocks)
                    heap->Free(block);
            for (void*& block : blocks)
            {
                // In the row with clear set the allocation also zeroes the caller's bytes, and the
                // header must come out as 0 on that path as well.
                block = heap->Alloc(size, row.clear, nullptr);
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(headerOf(block), 0u) << row.name << ", size " << size;
            }
            for (void* block : blocks)
                heap->Free(block);
        }
    }
}

TEST(SlotAllocator, StatisticsAndEnumerationSeeExactlyTheLiveBlocks)
{
    const Int sizes[] = {1, 16, 100, 160, 1000, 5000, 8192};
    OwnHeap heap;
    std::vector<void*> blocks;
    // Sums the usable sizes and not the requested ones, because the statistics count whole slots:
    // a request for 1 byte adds 16.
    Int usable = 0;
    for (Int round = 0; round < 10; ++round)
    {
        for (Int size : sizes)
        {
            blocks.push_back(heap->Alloc(size, false, nullptr));
            usable += heap->GetBlockSize(blocks.back());
        }
    }
    AllocatorStatistics stats = StatisticsOf(heap.get());
    EXPECT_EQ(stats.bytesInUse, usable);
    EXPECT_EQ(stats.blocksInUse, Int(blocks.size()));
    EXPECT_EQ(stats.classCount, slot::CLASS_COUNT);
    EXPECT_GE(stats.bytesHeld, usable);
    EXPECT_EQ(stats.classes[0].blockSize, 16);
    EXPECT_EQ(stats.classes[0].blocksInUse, 20); // sizes 1 and 16

    // Receives the enumeration through the context pointer, since the callback is a plain function
    // without captures.
    struct Seen
    {
        std::vector<void*> blocks;
        Int bytes = 0;
    } seen;
    EXPECT_TRUE(heap->EnumerateBlocks(
        [](void* context, const void* block, Int size, const SourceLocation* location)
        {
            auto* s = static_cast<Seen*>(context);
            s->blocks.push_back(const_cast<void*>(block));
            s->bytes += size;
            return location == nullptr;
        },
        &seen));
    // Sorting both lists makes the comparison independent of the order of the enumeration, while a
    // missing, foreign or doubled block still makes them differ.
    std::sort(seen.blocks.begin(), seen.blocks.end());
    std::vector<void*> expected = blocks;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen.blocks, expected);
    EXPECT_EQ(seen.bytes, usable);

    // Another thread gets no enumeration of a heap it does not own, and its numbers are still right.
    std::thread(
        [&]
        {
            EXPECT_FALSE(
                heap->EnumerateBlocks([](void*, const void*, Int, const SourceLocation*) { return true; }, nullptr));
            EXPECT_EQ(StatisticsOf(heap.get()).bytesInUse, usable);
        })
        .join();

    for (void* block : blocks)
        heap->Free(block);
    stats = StatisticsOf(heap.get());
    EXPECT_EQ(stats.bytesInUse, 0);
    EXPECT_EQ(stats.blocksInUse, 0);

    // Without collect-all the heap keeps a reserve; with it nothing.
    heap->ReleaseUnused(false);
    EXPECT_GT(StatisticsOf(heap.get()).bytesHeld, 0);
    heap->ReleaseUnused(true);
    EXPECT_EQ(StatisticsOf(heap.get()).bytesHeld, 0);
    // The heap held nothing before this call, so it has to take memory anew. The check covers the
    // whole usable size and not only the 40 bytes asked for.
    void* again = heap->Alloc(40, true, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(testing::AllZero(again, heap->GetBlockSize(again)));
    heap->Free(again);
}

// Pooled pages go back to the system in runs of neighbours: every page of more than one batch, handed back out of
// address order, is discarded; the pool's held bytes go down by exactly what was released, and a discarded page
// reads as zero when it is taken again.
TEST(SlotAllocator, TrimmingThePoolDiscardsEveryPooledPage)
{
    ASSERT_TRUE(slot::EnsureRegion());
    constexpr int COUNT = 150;
    // Pooled memory is poisoned for the address checker: the test opens a page as a heap does, and closes it
    // again before it goes back.
    auto take = []() -> slot::SlotPage*
    {
        // TakePoolPage reports through this variable what the page adds to the process total, and
        // the test books the amount itself. It starts at 0, so nothing is added when nothing is
        // reported.
        Int charge = 0;
        slot::SlotPage* page = slot::TakePoolPage(&charge);
        SystemAllocator::PrivateAddToAllocatedTotal(charge);
        if (page)
            slot::UnpoisonBytes(slot::PageMemory(page), slot::PAGE_BYTES);
        return page;
    };
    auto give = [](slot::SlotPage* page)
    {
        // Poisons before the page is returned: once it is in the pool, another thread could take
        // and open it.
        slot::PoisonBytes(slot::PageMemory(page), slot::PAGE_BYTES);
        slot::ReturnPoolPages(page, 1);
    };
    std::vector<slot::SlotPage*> pages;
    for (int i = 0; i < COUNT; ++i)
    {
        slot::SlotPage* page = take();
        ASSERT_NE(page, nullptr);
        // A page that kept its contents would read 0x5a later instead of zero.
        std::memset(slot::PageMemory(page), 0x5a, size_t(slot::PAGE_BYTES));
        pages.push_back(page);
    }
    // Returns pages 0, 2, ... 148 first and then 1, 3, ... 149, so neighbours taken in sequence do
    // not come back one after the other.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int i = pass; i < COUNT; i += 2)
            give(pages[size_t(i)]);
    }
    const Int held = slot::PoolHeldBytes();
    const Int released = slot::TrimPool(0);
    // At least the 150 pages; the pool may have held others from earlier tests, which are released
    // as well.
    EXPECT_GE(released, Int(COUNT) * slot::PAGE_BYTES);
    EXPECT_EQ(slot::PoolHeldBytes(), held - released);
    std::vector<slot::SlotPage*> again;
    for (int i = 0; i < COUNT; ++i)
    {
        slot::SlotPage* page = take();
        ASSERT_NE(page, nullptr);
        // Another thread may have pooled a page meanwhile: only the trimmed ones are known to be zero.
        if (std::find(pages.begin(), pages.end(), page) != pages.end())
        {
            EXPECT_TRUE(testing::AllZero(slot::PageMemory(page), slot::PAGE_BYTES));
        }
        again.push_back(page);
    }
    // Each page goes back to the pool, whether it was among the first 150 or not.
    for (slot::SlotPage* page : again)
        give(page);
}

// ---------------------------------------------------------------------------------------------------------
// Hand-over between threads, allocation from a foreign thread, merge
// ---------------------------------------------------------------------------------------------------------

TEST(SlotAllocator, AHeapHandedToAnotherThreadServesThatThread)
{
    auto* heap = static_cast<SlotAllocator*>(CreateSlotAllocator(nullptr));
    heap->AttachToThread();
    void* first = heap->Alloc(48, false, nullptr);
    ASSERT_NE(first, nullptr);
    std::atomic<UInt64> receiver{0};
    // Carries the hand-over: 1 means the receiver has published its thread id, 2 that the heap is
    // assigned to it, 3 that it has finished with the heap. Only one side uses the heap between
    // two steps.
    std::atomic<Int> step{0};
    std::thread other(
        [&]
        {
            // Stored before step becomes 1, since the main thread reads it as soon as it sees that
            // value.
            receiver = CurrentAllocatorThreadId();
            step = 1;
            while (step.load() != 2)
                std::this_thread::yield();
            // The heap is this thread's now: it allocates and frees without the owner of before.
            void* block = heap->Alloc(48, false, nullptr);
            EXPECT_NE(block, nullptr);
            EXPECT_EQ(heap->GetThreadId(), CurrentAllocatorThreadId());
            heap->Free(block);
            // first was allocated under the previous owner; it now counts as a block of the
            // receiver's heap, which is why none is in use afterwards.
            heap->Free(first);
            EXPECT_EQ(StatisticsOf(heap).blocksInUse, 0);
            step = 3;
        });
    while (step.load() != 1)
        std::this_thread::yield();
    // Done by the old owner while the receiver still spins on step, so the owner does not change
    // while the receiver uses the heap.
    heap->SetThreadId(receiver.load());
    step = 2;
    while (step.load() != 3)
        std::this_thread::yield();
    other.join();

    // A thread that is not the owner allocates from the shared heap instead.
    void* foreign = heap->Alloc(48, false, nullptr);
    ASSERT_NE(foreign, nullptr);
    // The block came from elsewhere, so the count of this heap stays at 0.
    EXPECT_EQ(StatisticsOf(heap).blocksInUse, 0);
    // Called on a heap that did not supply the block, so Free has to find the owner from the block
    // itself.
    heap->Free(foreign);

    // The owning thread has ended, and this thread merges the heap in its place.
    EXPECT_TRUE(heap->MergeInto(GetSharedSlotAllocator()));
    // The system allocator is not a slot allocator, so it is refused as a target.
    EXPECT_FALSE(heap->MergeInto(GetSystemAllocator()));
    heap->Destroy();
}

TEST(SlotAllocator, MergedBlocksStayValidAndFreeable)
{
    std::vector<void*> blocks;
    auto* heap = static_cast<SlotAllocator*>(CreateSlotAllocator(nullptr));
    std::thread(
        [&]
        {
            heap->AttachToThread();
            for (Int i = 0; i < 1000; ++i)
            {
                // Sizes run from 8 to 607 bytes and thus over many classes; 8 is the smallest, so
                // the 8 pattern bytes fit into each block.
                void* block = heap->Alloc(8 + i % 600, false, nullptr);
                FillPattern(block, 8);
                blocks.push_back(block);
            }
            EXPECT_TRUE(heap->MergeInto(GetSharedSlotAllocator()));
        })
        .join();
    // Taken after the merge, so it already includes the 1000 blocks; that is why the end expects
    // 1000 fewer.
    Int before = StatisticsOf(GetSharedSlotAllocator()).blocksInUse;
    heap->Destroy();
    EXPECT_EQ(StatisticsOf(heap).blocksInUse, 0);
    for (void* block : blocks)
    {
        EXPECT_EQ(FirstPatternMismatch(block, 8), -1);
        // Frees through the shared heap, which the merge made responsible for these blocks.
        GetSharedSlotAllocator()->Free(block);
    }
    EXPECT_EQ(StatisticsOf(GetSharedSlotAllocator()).blocksInUse, before - 1000);
}

// ---------------------------------------------------------------------------------------------------------
// AddressSanitizer: free slots are poisoned
// ---------------------------------------------------------------------------------------------------------

#if ZELVO_SLOT_ASAN
TEST(SlotAllocatorDeathTest, UseAfterFreeAndOverrunAreReported)
{
    // In this style the child process runs the test binary anew instead of going on from a plain
    // fork, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row
    {
        const char* name;
        Int offset; // from the block; -1 means: write one byte past the usable end
        Bool freeFirst;
    };
    // The first two rows write into a freed slot, once at its ninth byte and once at the start of
    // its header 16 bytes before the block. The third writes just behind a block that is still
    // live.
    const Row rows[] = {
        {"use after free", 8, true},
        {"header after free", -16, true},
        {"overrun", -1, false},
    };
    for (const Row& row : rows)
    {
        // The statement runs in a child process, so the loop goes on in the parent after the
        // report. The block is accessed through a volatile pointer so that the stray write is
        // really carried out.
        EXPECT_DEATH(
            {
                OwnHeap heap;
                auto* block = static_cast<volatile UChar*>(heap->Alloc(64, false, nullptr));
                Int offset = row.offset == -1 ? heap->GetBlockSize(const_cast<UChar*>(block)) : row.offset;
                if (row.freeFirst)
                    heap->Free(const_cast<UChar*>(block));
                block[offset] = 1;
            },
            "use-after-poison")
            << row.name;
    }
}
#endif

} // namespace
} // namespace zelvo
