// The large-block cache: the round trip, a freed large block handed back to the next request of its size
// (through the release model too), emptying, the budget with its oldest-first return, realloc, a second
// free of a kept block, statistics, and many threads sharing one cache.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "memory_test_support.h"
#include "zelvo/largeblockcache.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/memoryslot.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/refcount.h"
#include "zelvo/slotallocator.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

// Sizes written as multiples of this stay plain powers of two; what a block costs the cache is
// larger, which is why the budget checks go through SystemAllocator::ChargedBytes.
constexpr Int MIB = Int(1) << 20;

const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

// Returns a copy of the counters, so a test can hold one snapshot from before a step and compare
// it with one taken after.
LargeBlockCacheStatistics CacheStatistics(const LargeBlockCache& cache)
{
    LargeBlockCacheStatistics stats{};
    cache.GetCacheStatistics(&stats);
    return stats;
}

AllocatorStatistics StatisticsOf(AllocatorBase* allocator)
{
    AllocatorStatistics stats{};
    allocator->GetStatistics(&stats);
    return stats;
}

TEST(LargeBlockCache, RoundTripAndRefusedSizes)
{
    SystemAllocator system;
    // Declared after the system allocator it draws from, so it is destroyed first. The private
    // system allocator also makes GetAllocatedBytes count this test's blocks alone.
    LargeBlockCache cache(&system);
    RunAllocatorRoundTrip(&cache, "large-block cache");
    RunAllocatorRefusedSizes(&cache, "large-block cache");
    // Must come before the next check: a kept block still counts as allocated in the system
    // allocator, so its count reaches 0 once the cache has been emptied.
    EXPECT_GT(cache.ReleaseUnused(true), 0) << "the round trip left blocks in the cache";
    EXPECT_EQ(system.GetAllocatedBytes(), 0) << "every block went back";
}

// Free, then the same size again: the same block, counted as a hit, with zero header words (and zero bytes
// when cleared); the slot allocator's large requests go through the process's cache.
TEST(LargeBlockCache, AFreedBlockIsHandedBackForTheSameSize)
{
    struct Row
    {
        const char* name;
        Int size;
        Bool clear;
    } rows[] = {
        {"C-heap sized", 100000, false},
        {"one mapping, 1 MiB", MIB, false},
        {"one mapping, 1 MiB, cleared", MIB, true},
        {"one mapping, 8 MiB", 8 * MIB, false},
    };
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    // The pointer is read once more after FreeMemoryGlobals, so this test relies on the cache
    // object outlasting the shutdown.
    LargeBlockCache* cache = GetLargeBlockCache();
    for (const Row& row : rows)
    {
        (void)cache->ReleaseUnused(true);
        void* block = System::Alloc(row.size, HERE);
        ASSERT_NE(block, nullptr) << row.name;
        EXPECT_EQ(FindBlockAllocator(block), cache) << row.name << ": the slot allocator's large block";
        // Dirties the whole block, so that the cleared row passes only if the reused block is
        // really zeroed again.
        std::memset(block, 0xAB, size_t(row.size));
        // Leaves a nonzero header word behind; without it the HeaderWordsZero check after the
        // reuse would prove nothing.
        SetReferenceCountWord(block, 48);
        // Hits, misses and kept run on across the rows, so they are compared with a snapshot. The
        // cached numbers are compared absolutely, because each row starts with an emptied cache.
        const LargeBlockCacheStatistics before = CacheStatistics(*cache);
        System::Free(block);
        const LargeBlockCacheStatistics freed = CacheStatistics(*cache);
        EXPECT_EQ(freed.kept, before.kept + 1) << row.name;
        EXPECT_EQ(freed.cachedBlocks, 1) << row.name;
        // The cache accounts for the charged size of a block, not the size that was asked for.
        EXPECT_EQ(freed.cachedBytes, SystemAllocator::ChargedBytes(row.size)) << row.name;
#if ZELVO_SLOT_ASAN
        // A write to a kept block is a use after free.
        EXPECT_TRUE(__asan_address_is_poisoned(block)) << row.name;
        EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + row.size - 1)) << row.name;
#endif

        // The request must repeat the size just freed. For the cleared row it goes through
        // AllocClear, which has to find the same kept block.
        void* again = row.clear ? System::AllocClear(row.size, HERE) : System::Alloc(row.size, HERE);
        EXPECT_EQ(again, block) << row.name;
        const LargeBlockCacheStatistics reused = CacheStatistics(*cache);
        EXPECT_EQ(reused.hits, freed.hits + 1) << row.name;
        EXPECT_EQ(reused.misses, freed.misses) << row.name;
        EXPECT_EQ(reused.cachedBlocks, 0) << row.name;
        EXPECT_TRUE(HeaderWordsZero(again)) << row.name;
#if ZELVO_SLOT_ASAN
        // A null answer means no byte of the range is poisoned any more, so the new owner may use
        // the whole block.
        EXPECT_EQ(__asan_region_is_poisoned(again, size_t(row.size)), nullptr) << row.name;
#endif
        if (row.clear)
        {
            EXPECT_TRUE(AllZero(again, row.size)) << row.name;
        }
        EXPECT_GE(System::GetAllocSize(again), row.size) << row.name;
        // The block goes back into the cache and stays there until the next row empties it. After
        // the last row the 8 MiB block is therefore still kept, which the 2 MiB request below
        // depends on.
        System::Free(again);
    }
    // Another size is a miss.
    void* other = System::Alloc(2 * MIB, HERE);
    const LargeBlockCacheStatistics afterOther = CacheStatistics(*cache);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(afterOther.cachedBlocks, 1) << "the 8 MiB block stays";
    System::Free(other);
    FreeMemoryGlobals(nullptr);
    EXPECT_EQ(CacheStatistics(*cache).cachedBlocks, 0) << "the shutdown empties the cache";
}

// Each way of releasing reserve empties the cache and answers at least its bytes; trimming without
// collect all keeps it.
TEST(LargeBlockCache, ReleasingReserveEmptiesTheCache)
{
    struct Row
    {
        const char* name;
        Int (*release)();
        // False for the one way that trims without emptying; there the three blocks must survive.
        Bool empties;
    } rows[] = {
        {"ReleaseUnused(false) of the thread's allocator", [] { return GetThreadAllocator()->ReleaseUnused(false); },
         false},
        {"ReleaseUnused(true) of the thread's allocator", [] { return GetThreadAllocator()->ReleaseUnused(true); },
         true},
        {"ReleaseUnusedMemory", [] { return ReleaseUnusedMemory(); }, true},
        {"ClearMemoryObservers", [] { return ClearMemoryObservers(), Int(-1); }, true},
        {"the low-memory protocol's hook", [] { return g_memoryServices.releaseReservedMemory.load()(); }, true},
        {"MemoryDiagnostics(5)", [] { return System::MemoryDiagnostics(5, nullptr, nullptr); }, true},
    };
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    LargeBlockCache* cache = GetLargeBlockCache();
    for (const Row& row : rows)
    {
        // Three different sizes, so no request can be served by another's block, and the cache
        // holds exactly three blocks once they are freed.
        void* blocks[3] = {System::Alloc(MIB, HERE), System::Alloc(300000, HERE), System::Alloc(3 * MIB, HERE)};
        for (void* block : blocks)
            System::Free(block);
        const LargeBlockCacheStatistics before = CacheStatistics(*cache);
        ASSERT_EQ(before.cachedBlocks, 3) << row.name;
        Int answer = row.release();
        const LargeBlockCacheStatistics after = CacheStatistics(*cache);
        if (row.empties)
        {
            EXPECT_EQ(after.cachedBlocks, 0) << row.name;
            EXPECT_EQ(after.cachedBytes, 0) << row.name;
            // ClearMemoryObservers gives no byte count, so its lambda answers -1 through the comma
            // operator and this comparison is skipped for it.
            if (answer >= 0)
            {
                // A lower bound, because a release may also count reserve held outside this cache.
                EXPECT_GE(answer, before.cachedBytes) << row.name;
            }
        }
        else
        {
            EXPECT_EQ(after.cachedBlocks, 3) << row.name;
        }
        (void)cache->ReleaseUnused(true);
    }
    FreeMemoryGlobals(nullptr);
}

// A cache over its budget gives its oldest blocks back to the system; a block above half the budget is not
// kept; a smaller budget returns the oldest at once.
TEST(LargeBlockCache, TheBudgetReturnsTheOldestBlocks)
{
    SystemAllocator system;
    LargeBlockCache cache(&system, 4 * MIB);
    const Int charged = SystemAllocator::ChargedBytes(MIB);
    void* blocks[4];
    // All four are taken before any is freed, so they are four distinct blocks and four misses.
    // Freeing them in the same order makes blocks[0] the oldest.
    for (void*& block : blocks)
        block = cache.Alloc(MIB, false, nullptr);
    for (void* block : blocks)
        cache.Free(block);
    LargeBlockCacheStatistics stats = CacheStatistics(cache);
    EXPECT_EQ(stats.kept, 4);
    EXPECT_EQ(stats.returned, 1) << "four blocks of 1 MiB and a page pass 4 MiB";
    EXPECT_EQ(stats.cachedBlocks, 3);
    EXPECT_EQ(stats.cachedBytes, 3 * charged);
    EXPECT_EQ(system.GetAllocatedBytes(), 3 * charged) << "the oldest went back to the system";

    // Half the budget is 2 MiB, so a 3 MiB block passes straight back to the system on its free
    // and pushes out none of the three kept ones.
    void* big = cache.Alloc(3 * MIB, false, nullptr);
    ASSERT_NE(big, nullptr);
    cache.Free(big);
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 3) << "above half the budget: not kept";
    EXPECT_EQ(system.GetAllocatedBytes(), 3 * charged);

    // Newest first; the oldest (blocks[0]) went back.
    void* taken[3];
    for (void*& block : taken)
        block = cache.Alloc(MIB, false, nullptr);
    EXPECT_EQ(taken[0], blocks[3]);
    EXPECT_EQ(taken[1], blocks[2]);
    EXPECT_EQ(taken[2], blocks[1]);
    stats = CacheStatistics(cache);
    EXPECT_EQ(stats.hits, 3);
    // Still the four first requests: the 3 MiB request in between is expected to count neither as
    // a hit nor as a miss.
    EXPECT_EQ(stats.misses, 4);
    EXPECT_EQ(stats.cachedBlocks, 0);
    for (void* block : taken)
        cache.Free(block);

    // A smaller budget gives the oldest back at once.
    EXPECT_EQ(cache.SetBudget(3 * MIB), charged) << "three blocks of 1 MiB and a page pass 3 MiB";
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 2);
    EXPECT_EQ(cache.SetBudget(0), 2 * charged);
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 0);
    EXPECT_EQ(system.GetAllocatedBytes(), 0);
    void* three = cache.Alloc(MIB, false, nullptr);
    cache.Free(three);
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 0) << "a budget of 0 keeps nothing";
}

// Realloc keeps the block with the cache; a second free of a kept block is refused with one line.
TEST(LargeBlockCache, ReallocAndASecondFree)
{
    SystemAllocator system;
    LargeBlockCache cache(&system);
    void* block = cache.Alloc(MIB, false, nullptr);
    ASSERT_NE(block, nullptr);
    FillPattern(block, MIB);
    void* grown = cache.Realloc(block, 4 * MIB, nullptr);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(FindBlockAllocator(grown), &cache);
    EXPECT_EQ(FirstPatternMismatch(grown, MIB), -1);
    // The usable size is the charge less the tag prefix. Just the grown block is in use here; the
    // old one has left the count.
    EXPECT_EQ(StatisticsOf(&cache).bytesInUse, SystemAllocator::ChargedBytes(4 * MIB) - TAGGED_BLOCK_PREFIX_BYTES);
    cache.Free(grown);
    // One and not two: the old 1 MiB block of the Realloc was not put into the cache.
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 1);
    {
        OutputCapture capture;
        cache.Free(grown);
        EXPECT_EQ(capture.Count("CRITICAL: Stop: "), 1);
        EXPECT_EQ(capture.Lines().size(), 1u);
    }
    // The refused free must not enter the block a second time, or two later requests could be
    // given the same memory.
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 1);
    // The kept block is the 4 MiB one, which does not serve this 1 MiB request, so the count of 1
    // below still means that block.
    void* small = cache.Alloc(MIB, false, nullptr);
    void* shrunk = cache.Realloc(small, 100, nullptr);
    ASSERT_NE(shrunk, nullptr);
    cache.Free(shrunk);
    EXPECT_EQ(CacheStatistics(cache).cachedBlocks, 1) << "a block shrunk below the large sizes goes back";
    (void)cache.ReleaseUnused(true);
    EXPECT_EQ(system.GetAllocatedBytes(), 0);
    EXPECT_EQ(StatisticsOf(&cache).bytesInUse, 0);
    EXPECT_EQ(StatisticsOf(&cache).bytesHeld, 0);
}

// In use follows the blocks handed out; held covers them and the kept ones.
TEST(LargeBlockCache, Statistics)
{
    SystemAllocator system;
    LargeBlockCache cache(&system);
    const Int usable = SystemAllocator::ChargedBytes(MIB) - TAGGED_BLOCK_PREFIX_BYTES;
    void* block = cache.Alloc(MIB, false, nullptr);
    AllocatorStatistics live = StatisticsOf(&cache);
    EXPECT_EQ(live.bytesInUse, usable);
    EXPECT_EQ(live.blocksInUse, 1);
    EXPECT_GE(live.bytesHeld, live.bytesInUse);
    cache.Free(block);
    AllocatorStatistics kept = StatisticsOf(&cache);
    EXPECT_EQ(kept.bytesInUse, 0);
    EXPECT_EQ(kept.blocksInUse, 0);
    // Usable size plus prefix is the full charge again: a kept block leaves the in-use numbers but
    // is still held from the system.
    EXPECT_EQ(kept.bytesHeld, usable + TAGGED_BLOCK_PREFIX_BYTES);
    (void)cache.ReleaseUnused(true);
    EXPECT_EQ(StatisticsOf(&cache).bytesHeld, 0);
}

// Threads taking and freeing blocks of a few sizes: no block is ever handed to two owners at once.
TEST(LargeBlockCache, ThreadsShareOneCache)
{
    SystemAllocator system;
    LargeBlockCache cache(&system);
    constexpr Int THREADS = 8;
    constexpr Int ROUNDS = 400;
    std::atomic<Int> clashes{0};
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
    {
        // The thread number is captured by value, since the loop changes it while earlier threads
        // are already running.
        threads.emplace_back(
            [&, t]
            {
                const Int sizes[] = {300000, MIB, 2 * MIB};
                for (Int round = 0; round < ROUNDS; ++round)
                {
                    // Each thread steps through the three sizes from its own start: thread 1 in
                    // round 1 takes sizes[2], 2 MiB. Threads 0, 3 and 6 ask for the same size in
                    // the same round, so they compete for the same blocks.
                    Int size = sizes[(t + round) % 3];
                    auto* bytes = static_cast<UInt64*>(cache.Alloc(size, false, nullptr));
                    if (!bytes)
                        continue;
                    // Unique to thread and round, and never 0 because of the + 1: thread 2 in
                    // round 5 writes 0x0000000300000005.
                    const UInt64 mark = UInt64(t + 1) << 32 | UInt64(round);
                    bytes[0] = mark;
                    // Marks the last whole word as well as the first; for 300000 bytes that is
                    // index 37499, byte offset 299992.
                    bytes[size / 8 - 1] = mark;
                    // Gives other threads a chance to run between writing and checking, so a block
                    // with two owners is more likely to show.
                    std::this_thread::yield();
                    if (bytes[0] != mark || bytes[size / 8 - 1] != mark)
                        clashes.fetch_add(1);
                    cache.Free(bytes);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(clashes.load(), 0);
    const LargeBlockCacheStatistics stats = CacheStatistics(cache);
    // Each request counts once as a hit or a miss, 8 * 400 = 3200 in all; a lost counter update
    // between threads would show here.
    EXPECT_EQ(stats.hits + stats.misses, THREADS * ROUNDS);
    EXPECT_GT(stats.hits, 0);
    EXPECT_EQ(StatisticsOf(&cache).bytesInUse, 0);
    (void)cache.ReleaseUnused(true);
    EXPECT_EQ(system.GetAllocatedBytes(), 0);
    EXPECT_TRUE(cache.GetBudget() > 0);
}

} // namespace
