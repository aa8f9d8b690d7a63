// The arena under the slot allocator: one reserved address range cut into 64 KiB pages, the descriptor of
// each page, the size classes, the process-wide pool of empty pages, and the sanitizer hooks that keep
// free slots poisoned. Only the slot allocator uses it; zelvo/slotallocator.h describes the whole design.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelvo/allocator.h"
#include "zelvo/spinlock.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_SLOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_SLOT_ASAN 1
#endif
#endif
#ifndef ZELVO_SLOT_ASAN
#define ZELVO_SLOT_ASAN 0
#endif

#if ZELVO_SLOT_ASAN
#include <sanitizer/asan_interface.h>
// Code that reads or writes the link word of a poisoned free slot.
#define ZELVO_SLOT_NO_ASAN __attribute__((no_sanitize_address))
#else
#define ZELVO_SLOT_NO_ASAN
#endif

namespace zelvo
{

class SlotAllocator;

namespace slot
{

using UInt8 = std::uint8_t;

// ---------------------------------------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------------------------------------

inline constexpr Int PAGE_SHIFT = 16;
inline constexpr Int PAGE_BYTES = Int(1) << PAGE_SHIFT;
// Pages are committed this many at a time (2 MiB), with their descriptors (32 x 128 bytes = one OS page).
inline constexpr Int COMMIT_PAGES = 32;

// Requests up to this size get a slot; larger ones go to the large-block allocator.
inline constexpr Int MAX_SLOT_REQUEST = 8192;
inline constexpr Int CLASS_COUNT = 32;

// In the AddressSanitizer build every slot ends in a poisoned guard, so that an overrun past the usable
// end is reported even when the next slot is live.
inline constexpr Int SLOT_GUARD_BYTES = ZELVO_SLOT_ASAN ? 16 : 0;

// Usable bytes of a class: 16 ... 128 in steps of 16, then four classes per doubling up to 8192.
constexpr UInt32 ClassUsableBytes(Int index)
{
    if (index < 8)
        return UInt32((index + 1) * 16);
    Int bits = 7 + (index - 8) / 4;
    Int quarter = (index - 8) % 4;
    return UInt32((Int(1) << bits) + ((quarter + 1) << (bits - 2)));
}

// Bytes of one slot: the two header words, the usable bytes and the guard.
constexpr UInt32 ClassSlotBytes(Int index)
{
    return UInt32(BLOCK_HEADER_BYTES + ClassUsableBytes(index) + SLOT_GUARD_BYTES);
}

constexpr UInt32 ClassCapacity(Int index)
{
    return UInt32(PAGE_BYTES / ClassSlotBytes(index));
}

// Slots a heap keeps in the cache of a class before it gives half of them back to their pages: about
// 32 KiB, at least 4 and at most 128 slots.
constexpr UInt32 ClassCacheLimit(Int index)
{
    UInt32 limit = UInt32(32 * 1024) / ClassSlotBytes(index);
    return limit < 4 ? 4 : limit > 128 ? 128 : limit;
}

// The blocks of a heap's caches lie in one array, each class's room (its limit) after the previous one's:
// where the room of a class starts, and the array's size.
constexpr UInt32 ClassCacheStart(Int index)
{
    UInt32 start = 0;
    for (Int i = 0; i < index; ++i)
        start += ClassCacheLimit(i);
    return start;
}
inline constexpr UInt32 CACHE_SLOTS = ClassCacheStart(CLASS_COUNT);

// The cache of one class in a heap: how many free blocks it holds and where they are (a stack, newest on
// top). The owner writes the count; statistics read it from any thread with atomic loads.
struct SlotCache
{
    UIntPtr count;
    UIntPtr* blocks;
};

static_assert(ClassUsableBytes(CLASS_COUNT - 1) == MAX_SLOT_REQUEST, "the last class holds the largest request");
static_assert(ClassCapacity(CLASS_COUNT - 1) >= 7, "a page holds several slots of the largest class");

// Class of a request of at most MAX_SLOT_REQUEST bytes. Up to 1024 bytes a table lookup, above it the
// position of the highest bit and the next two bits.
extern const UInt8 g_classOfSixteenths[65];

constexpr UInt32 ComputeClassOf(UInt64 size)
{
    if (size <= 128)
        return size == 0 ? 0 : UInt32((size + 15) / 16 - 1);
    UInt64 last = size - 1;
    Int bits = 63 - __builtin_clzll(last);
    return UInt32(8 + (bits - 7) * 4 + Int((last >> (bits - 2)) & 3));
}

inline UInt32 ClassOf(UInt64 size)
{
    if (size <= 1024) [[likely]]
        return g_classOfSixteenths[(size + 15) >> 4];
    return ComputeClassOf(size);
}

// ---------------------------------------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------------------------------------

// The first word of a slot freed by another thread: its link on the page's remote stack (the word that
// becomes the weak word at block - 16 of a live block).
struct SlotLink
{
    SlotLink* next;
};

enum class PAGE_STATE : UInt8
{
    UNUSED = 0,    // never handed out (behind the bump mark) or the sentinel
    AVAILABLE = 1, // in its heap's list of its class
    FULL = 2,      // in no list: every slot was handed out; the remote word carries the notify bit
    CACHED = 3,    // empty, in its heap's reserve of empty pages
    POOLED = 4,    // empty, in the process-wide pool
};

// The owner key of a heap (and of its pages) that no thread owns; no thread's key ever equals it.
inline constexpr UInt64 NO_OWNER_KEY = ~UInt64(0);

// Bit 0 of the remote word: the page is full and its owner wants to hear of the first remote free.
inline constexpr UIntPtr REMOTE_NOTIFY = 1;
inline constexpr UInt8 NO_CLASS = 0xFF;

// The descriptor of one page, in a separate array indexed by the page's position in the range, so that the
// pages themselves hold nothing but slots. Free slots of the page are bits, so neither handing slots to a
// cache nor taking them back touches the slots' memory.
struct alignas(128) SlotPage
{
    static constexpr Int BIT_WORDS = (PAGE_BYTES / 32 + 63) / 64;

    // Owner-side part, read on every free of the owner.
    std::atomic<UInt32> used{0}; // slots not free on the page (handed out, cached, or freed remotely)
    UInt16 capacity = 0;         // slots in the page
    UInt16 usableBytes = 0;      // usable bytes of a slot
    UInt32 slotBytes = 0;        // stride
    UInt32 reciprocal = 0;       // ceil(2^32 / slotBytes): offset * reciprocal >> 32 is the slot index
    UInt32 scanWord = 0;         // no free bit below this word of freeBits
    std::atomic<UInt8> classIndex{NO_CLASS};
    PAGE_STATE state = PAGE_STATE::UNUSED;
    // 1 once a block of the page was given the weak-reference mark; 0 again when the page empties. A free
    // reads the block's mark word only while it is 1.
    std::atomic<UInt8> weakMarks{0};
    UInt32 cacheLimit = 0;                      // the limit of the cache below
    std::atomic<SlotAllocator*> heap{nullptr};  // the heap whose page it is; null in the pool
    std::atomic<UInt64> ownerKey{NO_OWNER_KEY}; // the heap's owner key, so a free needs no look at the heap
    SlotCache* cache = nullptr;                 // the heap's cache of the page's class
    // Shared part and links.
    alignas(64) std::atomic<UIntPtr> remote{0}; // slots freed by other threads (lock-free stack) | REMOTE_NOTIFY
    std::atomic<UInt8> inNews{0};               // queued on a heap's news stack
    UInt8 discarded = 0;                        // pooled and given back to the system (reads as zero)
    SlotPage* newsNext = nullptr;               // link on a heap's news stack
    SlotPage* heapNext = nullptr;               // the list of all pages of the heap
    SlotPage* heapPrev = nullptr;
    SlotPage* next = nullptr; // list links (class list, reserve, pool)
    SlotPage* prev = nullptr;
    // Owner-side: bit i set = slot i is free on the page.
    alignas(64) UInt64 freeBits[BIT_WORDS] = {};
};
static_assert(sizeof(SlotPage) == 384, "a page descriptor is six cache lines");

// The reserved range and its descriptors. Read on every free, written when the committed part grows.
struct alignas(64) SlotRegion
{
    std::atomic<UIntPtr> base{0};
    std::atomic<UIntPtr> committedBytes{0}; // pages below base + committedBytes have descriptors
    std::atomic<SlotPage*> pages{nullptr};
    UIntPtr reservedBytes = 0;
};
extern constinit SlotRegion g_region;

// The descriptor of a block inside the committed range, else null.
inline SlotPage* PageOf(const void* block)
{
    UIntPtr offset = reinterpret_cast<UIntPtr>(block) - g_region.base.load(std::memory_order_relaxed);
    if (offset >= g_region.committedBytes.load(std::memory_order_relaxed))
        return nullptr;
    return g_region.pages.load(std::memory_order_relaxed) + (offset >> PAGE_SHIFT);
}

inline char* PageMemory(const SlotPage* page)
{
    UIntPtr index = UIntPtr(page - g_region.pages.load(std::memory_order_relaxed));
    return reinterpret_cast<char*>(g_region.base.load(std::memory_order_relaxed) + (index << PAGE_SHIFT));
}

// Committed pages so far (descriptors 0 ... count - 1 exist).
inline Int CommittedPageCount()
{
    return Int(g_region.committedBytes.load(std::memory_order_acquire) >> PAGE_SHIFT);
}

inline SlotPage* PageAt(Int index)
{
    return g_region.pages.load(std::memory_order_relaxed) + index;
}

// The page every empty class list points at: it never has a free slot, so the allocation fast path needs
// no test for an empty list.
extern constinit SlotPage g_sentinelPage;

// Reserves the range on first use and installs the range resolver. False when no range could be had (the
// slot allocator then serves every request from its large-block allocator).
Bool EnsureRegion();

// An empty page for a heap: from the pool (committed pages first), else newly committed. *charge receives
// the bytes to add to the allocated total once no lock is held. Null when the range is used up or the
// commit fails.
SlotPage* TakePoolPage(Int* charge);
// Gives empty pages (linked through next, count of them) to the pool.
void ReturnPoolPages(SlotPage* first, Int count);
// Gives the memory of pooled pages back to the system, keeping keepCommitted pages; answers the bytes.
Int TrimPool(Int keepCommitted);
// Bytes of committed pages that no heap holds (pooled with memory, or committed and never used).
Int PoolHeldBytes();

// Storage for heap objects, never given back: a thread that frees a block may still read the heap of the
// block's page just after that heap ended, so heap objects are only reused as heap objects.
void* TakeHeapStorage(Int bytes);

// ---------------------------------------------------------------------------------------------------------
// Poisoning (AddressSanitizer build only; no code otherwise)
// ---------------------------------------------------------------------------------------------------------

inline void PoisonBytes(const void* memory, Int bytes)
{
#if ZELVO_SLOT_ASAN
    ASAN_POISON_MEMORY_REGION(memory, size_t(bytes));
#else
    (void)memory;
    (void)bytes;
#endif
}

inline void UnpoisonBytes(const void* memory, Int bytes)
{
#if ZELVO_SLOT_ASAN
    ASAN_UNPOISON_MEMORY_REGION(memory, size_t(bytes));
#else
    (void)memory;
    (void)bytes;
#endif
}

ZELVO_SLOT_NO_ASAN inline SlotLink* LoadLink(const SlotLink* link)
{
    return link->next;
}

ZELVO_SLOT_NO_ASAN inline void StoreLink(SlotLink* link, SlotLink* next)
{
    link->next = next;
}

} // namespace slot
} // namespace zelvo
