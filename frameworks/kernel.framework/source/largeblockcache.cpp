// The large-block cache: freed large blocks kept by size and handed out again, under a combining queue lock
// of its own.
#include "zelvo/largeblockcache.h"

#include <cstring>

#include "zelvo/memoryglobals.h"
#include "zelvo/memoryslot.h"
#include "zelvo/systemallocator.h"

namespace zelvo
{

namespace
{

// Constant-initialized, so allocations made by constructors of other globals already find a usable
// cache. With the null system allocator, System() looks up the global one at each call.
constinit LargeBlockCache g_largeBlockCache{nullptr, LargeBlockCache::DEFAULT_BUDGET_BYTES};

// For counters that threads change outside the queue lock; relaxed is enough because no other data
// is published through them.
inline void Add(std::atomic<Int>& counter, Int delta)
{
    counter.fetch_add(delta, std::memory_order_relaxed);
}

// For counters written only inside the cache's requests: a plain update that any thread may read.
inline void AddLocked(std::atomic<Int>& counter, Int delta)
{
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

inline void ClearHeaderWords(void* block)
{
    UInt64* words = static_cast<UInt64*>(block);
    words[-1] = 0;
    words[-2] = 0;
}

// The owner word holds the charged size with a flag in bit 0, which is masked off: 0x20001 gives
// 0x20000. The charge includes the tag prefix, so usable bytes are this minus
// TAGGED_BLOCK_PREFIX_BYTES.
inline Int ChargedOf(const void* block)
{
    return Int(*TaggedBlockOwnerWord(block) & ~UInt64(1));
}

// The list link lies in the block's own first bytes, so lists need no memory, but the block must
// be unpoisoned before the link is touched.
inline void*& LinkOf(void* block)
{
    return *static_cast<void**>(block);
}

} // namespace

// The requests' contexts.
struct LargeBlockCache::TakeOperation
{
    LargeBlockCache* cache;
    Int charged;
    void* block;
};

// evicted heads a list, linked through LinkOf, of the blocks the caller must hand to ReturnList
// once the request is done.
struct LargeBlockCache::KeepOperation
{
    LargeBlockCache* cache;
    void* block;
    Int charged;
    void* evicted;
};

struct LargeBlockCache::TrimOperation
{
    LargeBlockCache* cache;
    Int limit;
    void* evicted;
    Int bytes;
};

LargeBlockCache* GetLargeBlockCache()
{
    return &g_largeBlockCache;
}

namespace MemoryServiceDefaults
{

Int ReleaseReservedMemory()
{
    return g_largeBlockCache.ReleaseUnused(true);
}

} // namespace MemoryServiceDefaults

SystemAllocator* LargeBlockCache::System() const
{
    return _system ? _system : GetSystemAllocator();
}

Bool LargeBlockCache::IsOwn(const void* block) const
{
    BLOCK_OWNER_KIND kind;
    AllocatorBase* owner = nullptr;
    return DecodeBlockOwnerTag(block, &kind, &owner) && kind == BLOCK_OWNER_KIND::ALLOCATOR && owner == this;
}

// The request lies on this stack frame, so it must be finished with when the wait ends. Callers
// take false to mean that invoke did not run and its context is unchanged.
Bool LargeBlockCache::Run(void (*invoke)(void*), void* context)
{
    CombiningQueueRequest request;
    request.invoke = invoke;
    request.context = context;
    return CombiningQueueLock::EnqueueAndWait(&_lock, &request);
}

void LargeBlockCache::RunTake(void* context)
{
    auto* take = static_cast<TakeOperation*>(context);
    LargeBlockCache* cache = take->cache;
    // The most recently kept block of the size: its pages are the likeliest to be in the processor's caches.
    for (Int i = cache->_count - 1; i >= 0; --i)
    {
        if (cache->_entries[i].charged != take->charged)
            continue;
        take->block = cache->_entries[i].block;
        // Closes the gap without disturbing the age order that EvictLocked relies on: a hit at
        // index 2 of 5 moves two entries down.
        std::memmove(cache->_entries + i, cache->_entries + i + 1, size_t(cache->_count - i - 1) * sizeof(Entry));
        --cache->_count;
        AddLocked(cache->_cachedBlocks, -1);
        AddLocked(cache->_cachedBytes, -take->charged);
        AddLocked(cache->_hits, 1);
        cache->CountLocked(take->charged, 1);
        return;
    }
    AddLocked(cache->_misses, 1);
}

// Unlinks the oldest entries until at most limit bytes are cached and freeEntries slots are free.
// Nothing is freed here: the blocks are pushed on the list for the caller to return after the
// request, which keeps the time under the lock short.
void LargeBlockCache::EvictLocked(Int limit, Int freeEntries, void** list, Int* bytes)
{
    Int cachedBytes = _cachedBytes.load(std::memory_order_relaxed);
    Int evicted = 0;
    // With cached charges 40, 20, 30 and limit 70, the sum 90 is over, the 40 goes, and 50
    // remains. A full table also loses its oldest entry when one free slot is asked for, however
    // few bytes it holds.
    while (evicted < _count && (cachedBytes > limit || MAX_ENTRIES - (_count - evicted) < freeEntries))
    {
        Entry& entry = _entries[evicted];
        slot::UnpoisonBytes(entry.block, entry.charged - TAGGED_BLOCK_PREFIX_BYTES);
        LinkOf(entry.block) = *list;
        *list = entry.block;
        cachedBytes -= entry.charged;
        *bytes += entry.charged;
        ++evicted;
    }
    if (evicted == 0)
        return;
    std::memmove(_entries, _entries + evicted, size_t(_count - evicted) * sizeof(Entry));
    _count -= evicted;
    AddLocked(_cachedBlocks, -evicted);
    _cachedBytes.store(cachedBytes, std::memory_order_relaxed);
    AddLocked(_returned, evicted);
}

// The in-use totals are split between these counters and those changed by Add. One half alone may
// be negative: a fresh block adds 1 to _blocksInUse, keeping it adds -1 to _lockedBlocks, and only
// their sum, 0, has meaning.
void LargeBlockCache::CountLocked(Int charged, Int blocks)
{
    AddLocked(_lockedUsable, blocks * (charged - TAGGED_BLOCK_PREFIX_BYTES));
    AddLocked(_lockedCharged, blocks * charged);
    AddLocked(_lockedBlocks, blocks);
}

void LargeBlockCache::RunKeep(void* context)
{
    auto* keep = static_cast<KeepOperation*>(context);
    LargeBlockCache* cache = keep->cache;
    // Counted before the budget is looked at, since the block leaves use whether it is kept or
    // sent back.
    cache->CountLocked(keep->charged, -1);
    Int budget = cache->GetBudget();
    if (keep->charged > budget / 2)
    {
        // The budget shrank since the caller looked: the block goes back itself.
        slot::UnpoisonBytes(keep->block, keep->charged - TAGGED_BLOCK_PREFIX_BYTES);
        LinkOf(keep->block) = nullptr;
        keep->evicted = keep->block;
        return;
    }
    Int bytes = 0;
    // Room is made for the new block first, so the total stays within the budget and the index
    // used next is below MAX_ENTRIES.
    cache->EvictLocked(budget - keep->charged, 1, &keep->evicted, &bytes);
    cache->_entries[cache->_count++] = Entry{keep->block, keep->charged};
    AddLocked(cache->_cachedBlocks, 1);
    AddLocked(cache->_cachedBytes, keep->charged);
    AddLocked(cache->_kept, 1);
}

void LargeBlockCache::RunTrim(void* context)
{
    auto* trim = static_cast<TrimOperation*>(context);
    // With no free slots asked for, the byte limit alone decides; a limit of 0 empties the cache.
    trim->cache->EvictLocked(trim->limit, 0, &trim->evicted, &trim->bytes);
}

// Must run outside the cache's requests, as it calls the system allocator for each block. A null
// list is fine.
void LargeBlockCache::ReturnList(void* list)
{
    SystemAllocator* system = System();
    while (list)
    {
        void* block = list;
        // The link is read before Free, after which the block's memory may be gone. The tag,
        // cleared when the block was freed, must name the system allocator again before it gets
        // the block.
        list = LinkOf(block);
        WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, system);
        system->Free(block);
    }
}

void LargeBlockCache::Destroy() {}

void* LargeBlockCache::Alloc(Int size, Bool clear, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    SystemAllocator* system = System();
    // Crash mode takes no lock that the crashed code may hold.
    if (size <= slot::MAX_SLOT_REQUEST || IsMemoryCrashMode())
        return system->Alloc(size, clear, location);
    // The same rounding the system allocator charges, so that it can equal the charge stored with
    // a kept block.
    Int charged = SystemAllocator::ChargedBytes(size);
    void* block = nullptr;
    // Blocks above half the budget are not kept, so such a size skips the queue and counts as no
    // miss.
    if (charged <= GetBudget() / 2)
    {
        TakeOperation take{this, charged, nullptr};
        if (Run(&RunTake, &take) && take.block)
        {
            block = take.block;
            slot::UnpoisonBytes(block, charged - TAGGED_BLOCK_PREFIX_BYTES);
            ClearHeaderWords(block);
            if (clear)
                std::memset(block, 0, size_t(charged - TAGGED_BLOCK_PREFIX_BYTES));
        }
    }
    if (!block)
    {
        block = system->Alloc(size, clear, location);
        if (!block)
            return nullptr;
        // Read from the block, so that Free later subtracts exactly what is added here. A cache
        // hit was already counted by RunTake.
        charged = ChargedOf(block);
        Add(_usableInUse, charged - TAGGED_BLOCK_PREFIX_BYTES);
        Add(_chargedInUse, charged);
        Add(_blocksInUse, 1);
    }
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, this);
    return block;
}

void* LargeBlockCache::Realloc(void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return Alloc(size, false, location);
    if (!IsOwn(block))
        return PrivateReallocByMove(this, block, size, location);
    // The system allocator resizes it (in place or by remapping); the tag names it while it does.
    SystemAllocator* system = System();
    Int oldCharged = ChargedOf(block);
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, system);
    void* moved = system->Realloc(block, size, location);
    // The old block is still valid and in use after a failure, so its tag must name this cache
    // again.
    if (!moved)
    {
        WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, this);
        return nullptr;
    }
    WriteBlockOwnerTag(moved, BLOCK_OWNER_KIND::ALLOCATOR, this);
    // Negative when the block shrank; the block count does not change.
    Int delta = ChargedOf(moved) - oldCharged;
    Add(_usableInUse, delta);
    Add(_chargedInUse, delta);
    return moved;
}

void LargeBlockCache::Free(void* block)
{
    if (!block || IsMemoryCrashMode())
        return;
    if (!IsOwn(block))
    {
        FreeAnyBlock(block);
        return;
    }
    Int charged = ChargedOf(block);
    // Alloc sends requests up to MAX_SLOT_REQUEST straight to the system allocator, so a kept
    // block this small would never be handed out again.
    if (charged - TAGGED_BLOCK_PREFIX_BYTES <= slot::MAX_SLOT_REQUEST || charged > GetBudget() / 2)
    {
        // Shrunk by Realloc, or larger than the cache keeps.
        Add(_usableInUse, -(charged - TAGGED_BLOCK_PREFIX_BYTES));
        Add(_chargedInUse, -charged);
        Add(_blocksInUse, -1);
        WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, System());
        System()->Free(block);
        return;
    }
    // A kept block's tag must not look valid to a second free.
    static_cast<UInt64*>(block)[-3] = 0;
    // Done before the request: once the block is kept, another thread may take it and write to it.
    slot::PoisonBytes(block, charged - TAGGED_BLOCK_PREFIX_BYTES);
    KeepOperation keep{this, block, charged, nullptr};
    // RunKeep did not run, so its accounting is done here and the block becomes a list of one for
    // ReturnList.
    if (!Run(&RunKeep, &keep))
    {
        Add(_usableInUse, -(charged - TAGGED_BLOCK_PREFIX_BYTES));
        Add(_chargedInUse, -charged);
        Add(_blocksInUse, -1);
        slot::UnpoisonBytes(block, charged - TAGGED_BLOCK_PREFIX_BYTES);
        LinkOf(block) = nullptr;
        keep.evicted = block;
    }
    ReturnList(keep.evicted);
}

Int LargeBlockCache::GetBlockSize(const void* block)
{
    if (!block)
        return 0;
    // Also in crash mode: moving a block needs its size.
    if (IsOwn(block))
        return SystemAllocator::UsableSizeOf(block);
    return GetAnyBlockSize(block);
}

// Gives back blocks only when collectAll is set; the result is the charged bytes returned,
// prefixes included.
Int LargeBlockCache::ReleaseUnused(Bool collectAll)
{
    if (!collectAll || IsMemoryCrashMode())
        return 0;
    TrimOperation trim{this, 0, nullptr, 0};
    if (!Run(&RunTrim, &trim))
        return 0;
    ReturnList(trim.evicted);
    return trim.bytes;
}

Int LargeBlockCache::SetBudget(Int bytes)
{
    if (bytes < 0)
        bytes = 0;
    // Stored before the trim, since a block kept between a trim and a later store could fill the
    // cache up to the old budget again.
    _budget.store(bytes, std::memory_order_relaxed);
    if (IsMemoryCrashMode())
        return 0;
    TrimOperation trim{this, bytes, nullptr, 0};
    if (!Run(&RunTrim, &trim))
        return 0;
    ReturnList(trim.evicted);
    return trim.bytes;
}

// Adds to the caller's numbers instead of replacing them. Cached blocks count as held but not as
// in use. The counters are read one by one, so the values may be slightly apart while other
// threads allocate.
void LargeBlockCache::GetStatistics(AllocatorStatistics* stats)
{
    if (!stats)
        return;
    stats->bytesInUse += _usableInUse.load(std::memory_order_relaxed) + _lockedUsable.load(std::memory_order_relaxed);
    stats->bytesHeld += _chargedInUse.load(std::memory_order_relaxed) + _lockedCharged.load(std::memory_order_relaxed) +
                        _cachedBytes.load(std::memory_order_relaxed);
    stats->blocksInUse += _blocksInUse.load(std::memory_order_relaxed) + _lockedBlocks.load(std::memory_order_relaxed);
}

void LargeBlockCache::GetCacheStatistics(LargeBlockCacheStatistics* stats) const
{
    if (!stats)
        return;
    stats->hits = _hits.load(std::memory_order_relaxed);
    stats->misses = _misses.load(std::memory_order_relaxed);
    stats->kept = _kept.load(std::memory_order_relaxed);
    stats->returned = _returned.load(std::memory_order_relaxed);
    stats->cachedBlocks = _cachedBlocks.load(std::memory_order_relaxed);
    stats->cachedBytes = _cachedBytes.load(std::memory_order_relaxed);
    stats->budgetBytes = GetBudget();
}

Bool LargeBlockCache::MergeInto(AllocatorBase*)
{
    // Shared by every thread: nothing is kept per thread.
    return true;
}

Bool LargeBlockCache::EnumerateBlocks(AllocatorBlockCallback, void*)
{
    return false;
}

} // namespace zelvo
