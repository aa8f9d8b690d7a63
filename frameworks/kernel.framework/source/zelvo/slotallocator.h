// The slot allocator: the allocator of the release memory model. Every thread allocates from its own heap
// without locks; any thread frees any block; large requests go to the large-block cache.
//
// Design
// ------
// Arena. On first use one range of address space is reserved (64 GiB, less when that cannot be had) and
// cut into pages of 64 KiB. Pages are committed 2 MiB at a time, and each page has a 384-byte descriptor
// in a separate array, so a block's page is found by subtracting the range base and shifting: one compare
// tells whether a block is ours at all. That compare is the range resolver of zelvo/allocator.h, so the
// main allocator (and FreeAnyBlock) can tell our blocks from every other allocator's.
//
// Size classes. 32 classes of usable sizes 16, 32, ... 128 (steps of 16), then four per doubling: 160,
// 192, 224, 256, 320, ... 7168, 8192. A page holds slots of one class only. Requests of 0 bytes get the
// 16-byte class; requests above 8192 bytes are large blocks, kept by the large-block cache and made by the
// system allocator (its C heap below 256 KiB, page mappings above), which answers null for sizes above
// MAX_BLOCK_SIZE, so no size arithmetic here can wrap.
//
// Slots and headers. A slot is the two header words followed by the usable bytes (in the AddressSanitizer
// build also a 16-byte guard). The block handed out starts 16 bytes into the slot, so it is 16-byte
// aligned and its header words are the caller's: both read 0 when the slot is handed out. They are written
// 0 when the slot enters a cache (the owner's free, the refill from a page), so that handing out stores
// nothing. Nothing of ours is kept in a block or in a free slot, except the link of a slot freed by another
// thread (below), which lies in the word that becomes the weak word.
//
// Heaps. A heap (one SlotAllocator object) owns pages. In front of them it keeps, per class, a cache: a
// stack of pointers to free blocks, inside the heap object (about 32 KiB worth of blocks per class, 4 ...
// 128 of them). The owner thread allocates by popping the cache of the request's class and frees by
// pushing on the cache of the block's class, without any lock or atomic read-modify-write: one comparison
// of an owner key with the calling thread's key (a thread_local number, unique for the life of the
// process), a table lookup, a pop or push and a count store. Allocation does not touch the block it hands
// out; the free clears the freed block's header words, and the last block freed is the first handed out again.
//
// Pages. A page's descriptor holds a bitmap of its free slots, the count of slots that are not free on the
// page (handed out or cached), and, for the owner's free path, the heap's owner key and a pointer to the
// heap's cache of the page's class. An empty cache is refilled with up to half its limit from the class's
// current page (its free bits, then its remote frees); a cache that reaches its limit gives its older half
// back to their pages (bits set again). For each class the heap keeps a list of pages that may have free
// slots; the head is the current page. A page with no slot left leaves the list (FULL) and returns to it
// when a slot comes back. A page that becomes empty goes to the heap's reserve of empty pages (4 pages),
// beyond that to the process-wide pool; the current page of a class stays with its heap even when empty.
//
// Frees. The block's page names its heap. When the calling thread owns that heap, the block goes on the
// heap's cache. Any other thread pushes the slot on the page's remote stack with one compare-exchange (the
// link in the slot's first word) and does not wait for the owner. The owner takes a page's remote stack in
// one exchange when it refills from the page, when it trims, and for its statistics. A full page is in no
// list, so the owner must hear when it gains room: when it marks a page full it arms the notify bit of the
// remote word, and the first remote free that finds the bit (clearing it in the same compare-exchange)
// pushes the page on its heap's news stack. The owner reads its news at the start of every refill and puts
// those pages back in their list.
//
// Heaps without owner. The shared heap (thread field 0, one static object) and any heap whose thread field
// is 0 take Alloc and Realloc from any thread under the heap's spin lock; frees into their pages always go
// the remote way. A thread that calls Alloc on a heap owned by another thread is served by the shared heap.
//
// Hand-over. AttachToThread makes the calling thread the owner. SetThreadId with another thread's id
// leaves the heap without owner key until that thread next allocates from it (its slow path takes the
// key over); 0 detaches it. MergeInto(target) (an ended thread's heap into the shared one) clears the
// owner key first, moves every page to the target (the page's heap pointer changes; slots pushed on a
// page's remote stack meanwhile stay with the page), takes in the remote stacks, closes the news stack so
// that late notifications go to the page's new heap, and gives empty pages to the pool. Heap objects are
// never unmapped, only reused, because a late remote free may still read the old heap's fields.
//
// Reserve. ReleaseUnused(false) takes in remote frees, keeps the caches, the current page of each class and up to 4
// empty pages in the heap and up to 64 committed pages (4 MiB) in the pool, and gives the memory of the other pooled
// pages back to the system (madvise); ReleaseUnused(true) empties the caches and gives back every empty page of the
// heap and every pooled page. A heap asked to trim by a thread other than its owner only trims the pool. Committed
// pages count in the system allocator's allocated total (threshold and limit); pages given back leave it, and count
// again when they are used again.
//
// Statistics and enumeration. GetStatistics reads the descriptors of the heap's pages and its cache counts: bytes in
// use (live blocks times usable size), bytes held (pages, and for the shared heap the committed pages no heap holds
// too) and per class the usable size, live and free slots (cached ones among them). The owner, or a caller holding the
// lock of a heap without owner, first takes in remote frees, so the numbers are exact; another thread gets numbers of a
// moment ago. Large blocks are counted by the system allocator. EnumerateBlocks reports every live slot with its usable
// size; the release model keeps no source locations (null). Another thread than the owner gets false and no calls.
//
// Weak marks. System::Free and System::Realloc must run the weak-reference clearing of a block that carries the
// weak-reference mark (bit 0 of its word at -16). Reading that word on every free was the one touch of a freed
// block's memory, and the block is usually cold by then (in a profile of the one-thread churn nearly all samples
// of System::Free fell on the instruction after that load). So each page descriptor has a weakMarks flag in the
// cache line the free reads anyway: NoteWeakMark sets it before the weak-reference services (or
// SetWeakReferenceMark) put a mark on a block of the page, the owner clears it when the page's count of slots
// not free drops to 0 (no live block can carry a mark then) and when the page is set up for a class, and
// MayCarryWeakMark answers false for a block of a page whose flag is 0, so the free skips the block's header.
// Blocks outside the range (large blocks, other allocators) keep the header check. A remote free reads the flag
// in the same way: the block is live until it is pushed, so the page cannot empty in between.
//
// Measured, and why nothing was changed for it (the one- and eight-thread churn of bench/alloc_churn.cpp: 4,096 live
// blocks of 16 ... 512 bytes per thread, free one and allocate one in its place).
// - Footprint: a heap holds about 1.9 MiB (its own statistics; the churn row's held_MiB counter) for 1.1 MiB
//   live, on one thread as on eight. The statistics per class show where: the sixteen classes the churn uses
//   each need at least one 64 KiB page, and the eight classes of 16 ... 128 bytes hold about 80 KiB live in
//   their eight pages (512 KiB); the larger classes keep a partly used page each (some 300 KiB together). The
//   caches are not the cause (they hold blocks of those same pages). By peak RSS the eight-thread run takes
//   1.95 MiB per thread beside mimalloc's 1.7 (whose small pages are 64 KiB too); the one-thread run 1.0 MiB
//   beside 1.8, since never-touched slots of a page stay unbacked. Nothing was changed for it: the floor is
//   one page per class in use, and smaller pages would halve the slots of the largest classes per page.
// - Churn rate (0.5-0.7 of mimalloc on one and on eight threads, load-dependent): 61 % of the samples of Alloc
//   fall on the store that zeroes the handed-out block's header words, a line last touched when the block was
//   handed out before (its free does not touch it); then Free (18 % of the run), SystemImpl::Alloc (7 %),
//   the weak-flag check (6 %) and GetThreadAllocator (4 %). A write prefetch of the header of the block the
//   cache hands out next was tried and left out: in alternating runs it gained nothing beyond the noise
//   (the caller's own touch of the block misses the same line anyway).
//
// Changed for the churn, and why (alternating runs of the old and new programs).
// - The fast paths save no registers. Every case but the owner's pop from (or push on) a cache with room
//   leaves Alloc and Free in one tail call (AllocOutOfLine; FreeNotOwned for a page of another heap,
//   FreeOutOfLine for the rest), and slotallocator.cpp and
//   memoryglobals.cpp read their thread-local words through TLS descriptors under g++: its default dialect
//   compiles a thread-local read of position-independent code as a call to the TLS resolver, so Alloc had
//   saved six registers and Free three around it, though the linker makes the read direct in an executable.
//   In the churn each push is a store waiting in the store buffer behind the misses of the caller's own
//   stores to cold lines; the profile had put most of Alloc's samples on the instructions after stores.
// - The header words are cleared when a slot enters a cache, not when it is handed out. The clear at the
//   free is a store to the freed block's cold line, which the store buffer absorbs; the block is handed out
//   again soon after (last in, first out) with that line still warm, so the hand-out and the caller's first
//   touch of the block no longer miss. Alone (with the saved registers) it gained nothing; after them it did.
// - System::Alloc and System::Free (memoryglobals.cpp) read the thread slot and the main allocator and check
//   the weak flag inline, and go out of line for every other case, so that Free calls nothing but the
//   allocator's Free and saves no register.
// - Tried and left out: a 2 MiB alignment of the range with transparent huge pages behind each committed run
//   (fewer TLB misses): the churn's rate did not move (the run had its huge page).
// What remains of the gap to mimalloc in the profile: the caller's touch of the block's last byte (a line
// never touched since the block's last use, as with every allocator), the free's clear of the freed block's
// first line, and the two indirect calls on each side (the System table and the virtual Alloc or Free).
//
// AddressSanitizer. Free slots (cached ones too), never-used parts of pages and the guards are poisoned;
// handing a slot out unpoisons its header words and usable bytes, freeing poisons the whole slot. So a use
// after free, including one of the header words, and an overrun past the usable end are reported. The
// range is a root region of the leak checker, which therefore sees C-heap blocks referenced from slots.
#pragma once

#include <atomic>

#include "zelvo/allocator.h"
#include "zelvo/memoryslot.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Entry points for the memory model
// ---------------------------------------------------------------------------------------------------------

// The release model's shared allocator: a static object that lives as long as the process, thread field 0.
// It takes the merges of ended threads and serves threads without an allocator of their own.
AllocatorBase* GetSharedSlotAllocator();

// A new per-thread slot allocator, without owner until AttachToThread. mergeTarget is where Destroy hands
// what the heap still holds (null: the shared slot allocator). Null when no heap object can be had. The
// shape fits the model's per-thread factory.
AllocatorBase* CreateSlotAllocator(AllocatorBase* mergeTarget);

// True when allocator is a slot allocator (shared or per-thread).
Bool IsSlotAllocator(const AllocatorBase* allocator);
// True when block lies in the slot allocator's range (a slot, live or not).
Bool IsSlotBlock(const void* block);

// Before a block is given the weak-reference mark: sets the weak flag of its page (nothing for blocks outside
// the range).
inline void NoteWeakMark(const void* block)
{
    if (slot::SlotPage* page = slot::PageOf(block))
    {
        if (!page->weakMarks.load(std::memory_order_relaxed))
            page->weakMarks.store(1, std::memory_order_release);
    }
}

// False when the block's mark word need not be read: a live slot of a page that no mark was put on since it
// last emptied. True for every block outside the range.
inline Bool MayCarryWeakMark(const void* block)
{
    if (const slot::SlotPage* page = slot::PageOf(block))
        return page->weakMarks.load(std::memory_order_acquire) != 0;
    return true;
}

class SlotAllocator final : public AllocatorBase
{
public:
    void Destroy() override;
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override;
    void* Realloc(void* block, Int size, const SourceLocation* location) override;
    void Free(void* block) override;
    Int GetBlockSize(const void* block) override;
    Int ReleaseUnused(Bool collectAll) override;
    void GetStatistics(AllocatorStatistics* stats) override;
    void AttachToThread() override;
    Bool MergeInto(AllocatorBase* target) override;
    Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) override;
    void SetThreadId(UInt64 threadId) override;

    // Where requests above the largest class go; null: the process's large-block cache (over the system
    // allocator). For tests that need a failing backend.
    void SetLargeBlockAllocator(AllocatorBase* large);

    // Empty pages a heap keeps for reuse, and committed pages the pool keeps, when trimming without collect
    // all.
    static constexpr Int HEAP_RESERVE_PAGES = 4;
    static constexpr Int POOL_RESERVE_PAGES = 64;

    // For the factory and the static shared heap only.
    constexpr explicit SlotAllocator(Bool shared) : _shared(shared)
    {
        for (slot::SlotPage*& page : _current)
            page = &slot::g_sentinelPage;
        for (Int index = 0; index < slot::CLASS_COUNT; ++index)
            _caches[index] = slot::SlotCache{0, _cacheBlocks + slot::ClassCacheStart(index)};
    }
    void PrivateReset(AllocatorBase* mergeTarget);

private:
    friend struct SlotAllocatorAccess;

    // Owner keys: a heap without owner has NO_OWNER, which no thread's key ever equals.
    static constexpr UInt64 NO_OWNER = slot::NO_OWNER_KEY;

    // How the calling thread may touch the heap's lists.
    enum class ACCESS
    {
        OWNER,   // the caller owns the heap: no lock
        LOCKED,  // the heap has no owner and the caller now holds its lock
        FOREIGN, // another thread owns it: only atomics may be read
    };
    ACCESS Enter();
    void Leave(ACCESS access);

    void* AllocOutOfLine(Int size, Bool clear, const SourceLocation* location);
    static void FreeOutOfLine(void* block);
    void* AllocOwnedSlow(Int size, UInt32 index, Bool clear, const SourceLocation* location);
    void* AllocUnowned(Int size, Bool clear, const SourceLocation* location);
    void* AllocLarge(Int size, Bool clear, const SourceLocation* location);
    void* TakeSlot(UInt32 index, Bool clear, Int* charge);
    Bool Refill(UInt32 index, Int* charge);
    void FlushCache(UInt32 index, UInt32 keep);
    void FlushAllCaches();
    void FreeIntoFullCache(slot::SlotPage* page, void* block);
    slot::SlotCache* CacheOf(UInt32 index) { return &_caches[index]; }
    void ReturnToPage(slot::SlotPage* page, void* block);
    slot::SlotPage* FindPage(UInt32 index, Int* charge);
    slot::SlotPage* NewPage(UInt32 index, Int* charge);
    void ProcessNews();
    Bool TakeRemote(slot::SlotPage* page);
    void LinkAfterHead(slot::SlotPage* page);
    void Unlink(slot::SlotPage* page);
    void MakeAvailable(slot::SlotPage* page);
    void ReleaseEmptyPage(slot::SlotPage* page, Int keepInHeap);
    void AddPage(slot::SlotPage* page);
    void RemovePage(slot::SlotPage* page);
    void SetOwnerKey(UInt64 key);
    void CollectAllPages(Bool releaseEmpty, Int keepInHeap);
    AllocatorBase* LargeAllocator() const;

    // Hot: read on every allocation and free.
    alignas(64) std::atomic<UInt64> _ownerKey{NO_OWNER};
    // The free blocks of each class that the heap hands out first.
    alignas(64) slot::SlotCache _caches[slot::CLASS_COUNT];
    slot::SlotPage* _current[slot::CLASS_COUNT];
    alignas(64) UIntPtr _cacheBlocks[slot::CACHE_SLOTS] = {};

    alignas(64) std::atomic<slot::SlotPage*> _news{nullptr};
    Spinlock _lock;
    Bool _shared;
    slot::SlotPage* _pages = nullptr; // every page of the heap (linked through heapNext)
    slot::SlotPage* _reserve = nullptr;
    Int _reserveCount = 0;
    Bool _retired = false; // merged away: takes no owner and serves no allocation any more
    AllocatorBase* _large = nullptr;
    AllocatorBase* _mergeTarget = nullptr;
    SlotAllocator* _poolNext = nullptr; // link among heap objects waiting for reuse
};

} // namespace zelvo
