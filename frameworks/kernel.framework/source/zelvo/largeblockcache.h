// The large-block cache: blocks above the slot allocator's largest class, kept by size after Free and handed
// out again, so that a program that keeps allocating the same large buffers does not map, fault in and unmap
// fresh pages each time.
//
// The cache is the slot allocator's large-block allocator. Its blocks are system-allocator blocks (C heap
// below SystemAllocator::LARGE_BLOCK_BYTES, own page mappings from there) whose owner tag names the cache
// while they are handed out, so that every free of one comes back here. A freed block whose charged size is
// at most half the budget is kept; the kept blocks are an array in the order they were freed, and a request
// takes the most recently freed block of exactly its charged size (the same rounded size the system
// allocator would charge, so a reused block is indistinguishable from a fresh one apart from its bytes).
// When a block does not fit the budget or the array is full, the oldest blocks go back to the system
// allocator. Requests of at most the largest slot class are not cached and go to the system allocator
// directly.
//
// The array is changed only inside requests of the cache's own CombiningQueueLock; the system allocator is
// called outside them (its failure path runs observers that may free large blocks into the cache).
//
// Emptied by ReleaseUnused(true) (the slot allocator passes its own ReleaseUnused(true) on), by the
// releaseReservedMemory hook (the low-memory protocol), by ReleaseUnusedMemory, by ClearMemoryObservers and
// at FreeMemoryGlobals. The kept blocks stay charged to the system allocator (threshold and limit).
#pragma once

#include <atomic>

#include "zelvo/allocator.h"
#include "zelvo/combiningqueuelock.h"

namespace zelvo
{

class SystemAllocator;

// What GetCacheStatistics reports.
struct LargeBlockCacheStatistics
{
    Int hits;         // requests served by a kept block
    Int misses;       // cacheable requests that went to the system allocator
    Int kept;         // blocks taken in by Free
    Int returned;     // kept blocks given back to the system allocator (budget, full array, trimming)
    Int cachedBlocks; // blocks kept now
    Int cachedBytes;  // their charged bytes
    Int budgetBytes;
};

class LargeBlockCache final : public AllocatorBase
{
public:
    static constexpr Int DEFAULT_BUDGET_BYTES = Int(32) << 20;
    static constexpr Int MAX_ENTRIES = 64;

    // system: where blocks come from and go back to (null: the process's system allocator).
    explicit constexpr LargeBlockCache(SystemAllocator* system = nullptr, Int budgetBytes = DEFAULT_BUDGET_BYTES)
        : _system(system), _budget(budgetBytes > 0 ? budgetBytes : 0)
    {
    }

    void Destroy() override;
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override;
    void* Realloc(void* block, Int size, const SourceLocation* location) override;
    // In crash mode frees nothing (as the system allocator).
    void Free(void* block) override;
    Int GetBlockSize(const void* block) override;
    // collectAll: every kept block goes back; answers the charged bytes given back. Otherwise nothing.
    Int ReleaseUnused(Bool collectAll) override;
    // In use: the usable bytes of the blocks handed out; held: their charged bytes and those of the kept ones.
    void GetStatistics(AllocatorStatistics* stats) override;
    Bool MergeInto(AllocatorBase* target) override;
    Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) override;
    // Shared by every thread.
    void SetThreadId(UInt64) override {}

    // The byte budget of the kept blocks; a smaller budget gives the oldest blocks back at once (answers the
    // bytes given back). Negative values count as 0 (nothing is kept).
    Int SetBudget(Int bytes);
    Int GetBudget() const { return _budget.load(std::memory_order_relaxed); }
    void GetCacheStatistics(LargeBlockCacheStatistics* stats) const;

private:
    struct Entry
    {
        void* block;
        Int charged;
    };
    struct TakeOperation;
    struct KeepOperation;
    struct TrimOperation;

    static void RunTake(void* context);
    static void RunKeep(void* context);
    static void RunTrim(void* context);
    // Takes out the oldest kept blocks until the kept bytes are at most limit, and more while the array has
    // fewer than freeEntries free entries; the blocks are linked through their first word.
    void EvictLocked(Int limit, Int freeEntries, void** list, Int* bytes);
    // Counts blocks handed out (blocks > 0) or given back (blocks < 0) inside a request.
    void CountLocked(Int charged, Int blocks);
    // Gives a list made by EvictLocked back to the system allocator.
    void ReturnList(void* list);
    Bool Run(void (*invoke)(void*), void* context);
    SystemAllocator* System() const;
    Bool IsOwn(const void* block) const;

    SystemAllocator* _system;
    std::atomic<Int> _budget;
    CombiningQueueLock _lock;

    // Changed inside the lock's requests only; the counters are read by statistics from any thread.
    Entry _entries[MAX_ENTRIES] = {};
    Int _count = 0;
    std::atomic<Int> _cachedBytes{0};
    std::atomic<Int> _cachedBlocks{0};
    std::atomic<Int> _hits{0};
    std::atomic<Int> _misses{0};
    std::atomic<Int> _kept{0};
    std::atomic<Int> _returned{0};

    // The blocks handed out: counted inside the requests when they come from or go into the array (no atomic
    // read-modify-write on that path), atomically otherwise; the statistics add both.
    std::atomic<Int> _lockedUsable{0};
    std::atomic<Int> _lockedCharged{0};
    std::atomic<Int> _lockedBlocks{0};
    std::atomic<Int> _usableInUse{0};
    std::atomic<Int> _chargedInUse{0};
    std::atomic<Int> _blocksInUse{0};
};

// The process's large-block cache (static, as long as the process): the slot allocator's large blocks.
LargeBlockCache* GetLargeBlockCache();

} // namespace zelvo
