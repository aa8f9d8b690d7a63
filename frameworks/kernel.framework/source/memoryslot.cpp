// The slot allocator's arena: reserving the range, committing pages and their descriptors, the pool of
// empty pages, giving memory back, and the storage of heap objects.
#include "zelvo/memoryslot.h"

#include <algorithm>
#include <new>

#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/slotallocator.h"
#include "zelvo/systemallocator.h"

#if ZELVO_SLOT_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zelvo::slot
{

namespace
{

constexpr auto MakeClassTable()
{
    struct Table
    {
        UInt8 entries[65];
    } table{};
    for (Int i = 0; i <= 64; ++i)
        table.entries[i] = UInt8(ComputeClassOf(UInt64(i) * 16));
    return table;
}
constexpr auto CLASS_TABLE = MakeClassTable();

static_assert(ComputeClassOf(0) == 0 && ComputeClassOf(16) == 0 && ComputeClassOf(17) == 1);
static_assert(ComputeClassOf(128) == 7 && ComputeClassOf(129) == 8 && ComputeClassOf(160) == 8);
static_assert(ComputeClassOf(161) == 9 && ComputeClassOf(512) == 15 && ComputeClassOf(513) == 16);
static_assert(ComputeClassOf(8192) == CLASS_COUNT - 1);
static_assert(ClassUsableBytes(8) == 160 && ClassUsableBytes(15) == 512 && ClassUsableBytes(16) == 640);

// Range sizes tried in turn; the first that can be reserved wins.
constexpr Int RANGE_BYTES[] = {Int(64) << 30, Int(16) << 30, Int(4) << 30, Int(1) << 30, Int(256) << 20};

enum class REGION_STATE : Int32
{
    NONE = 0,
    READY = 1,
    FAILED = 2,
};

constinit std::atomic<REGION_STATE> g_regionState{REGION_STATE::NONE};
constinit Spinlock g_regionLock;

// The pool: committed and given-back empty pages, and the bump mark of never-used pages. All under
// g_poolLock.
struct Pool
{
    Spinlock lock;
    SlotPage* committed = nullptr;
    SlotPage* discarded = nullptr;
    std::atomic<Int> committedCount{0};
    Int discardedCount = 0;
    Int bumpPage = 0;       // next never-used page
    Int committedPages = 0; // pages with memory and descriptors so far
    Int rangePages = 0;
};
constinit Pool g_pool;

AllocatorBase* ResolveSlotBlock(const void* block)
{
    return PageOf(block) ? GetSharedSlotAllocator() : nullptr;
}

// Commits the next run of pages and their descriptors and answers its bytes (0 on failure). Under the pool
// lock.
Int CommitMorePages()
{
    if (g_pool.committedPages >= g_pool.rangePages)
        return 0;
    Int first = g_pool.committedPages;
    Int count = COMMIT_PAGES;
    if (first + count > g_pool.rangePages)
        count = g_pool.rangePages - first;
    char* memory = reinterpret_cast<char*>(g_region.base.load(std::memory_order_relaxed)) + (first << PAGE_SHIFT);
    SlotPage* pages = g_region.pages.load(std::memory_order_relaxed);
    // Descriptors first: the range check admits a page only once its descriptor exists.
    char* descriptorStart = reinterpret_cast<char*>(pages + first);
    char* descriptorEnd = reinterpret_cast<char*>(pages + first + count);
    Int osPage = PosixPageSize();
    UIntPtr from = reinterpret_cast<UIntPtr>(descriptorStart) & ~UIntPtr(osPage - 1);
    UIntPtr to = (reinterpret_cast<UIntPtr>(descriptorEnd) + UIntPtr(osPage) - 1) & ~UIntPtr(osPage - 1);
    if (!PosixCommitPages(reinterpret_cast<void*>(from), Int(to - from)))
        return 0;
    if (!PosixCommitPages(memory, count << PAGE_SHIFT))
        return 0;
    for (Int i = 0; i < count; ++i)
        new (pages + first + i) SlotPage();
    PoisonBytes(memory, count << PAGE_SHIFT);
    g_pool.committedPages = first + count;
    g_region.committedBytes.store(UIntPtr(first + count) << PAGE_SHIFT, std::memory_order_release);
    return count << PAGE_SHIFT;
}

} // namespace

constinit const UInt8 g_classOfSixteenths[65] = {
#define ZELVO_SLOT_ROW(i) CLASS_TABLE.entries[i]
    ZELVO_SLOT_ROW(0),  ZELVO_SLOT_ROW(1),  ZELVO_SLOT_ROW(2),  ZELVO_SLOT_ROW(3),  ZELVO_SLOT_ROW(4),
    ZELVO_SLOT_ROW(5),  ZELVO_SLOT_ROW(6),  ZELVO_SLOT_ROW(7),  ZELVO_SLOT_ROW(8),  ZELVO_SLOT_ROW(9),
    ZELVO_SLOT_ROW(10), ZELVO_SLOT_ROW(11), ZELVO_SLOT_ROW(12), ZELVO_SLOT_ROW(13), ZELVO_SLOT_ROW(14),
    ZELVO_SLOT_ROW(15), ZELVO_SLOT_ROW(16), ZELVO_SLOT_ROW(17), ZELVO_SLOT_ROW(18), ZELVO_SLOT_ROW(19),
    ZELVO_SLOT_ROW(20), ZELVO_SLOT_ROW(21), ZELVO_SLOT_ROW(22), ZELVO_SLOT_ROW(23), ZELVO_SLOT_ROW(24),
    ZELVO_SLOT_ROW(25), ZELVO_SLOT_ROW(26), ZELVO_SLOT_ROW(27), ZELVO_SLOT_ROW(28), ZELVO_SLOT_ROW(29),
    ZELVO_SLOT_ROW(30), ZELVO_SLOT_ROW(31), ZELVO_SLOT_ROW(32), ZELVO_SLOT_ROW(33), ZELVO_SLOT_ROW(34),
    ZELVO_SLOT_ROW(35), ZELVO_SLOT_ROW(36), ZELVO_SLOT_ROW(37), ZELVO_SLOT_ROW(38), ZELVO_SLOT_ROW(39),
    ZELVO_SLOT_ROW(40), ZELVO_SLOT_ROW(41), ZELVO_SLOT_ROW(42), ZELVO_SLOT_ROW(43), ZELVO_SLOT_ROW(44),
    ZELVO_SLOT_ROW(45), ZELVO_SLOT_ROW(46), ZELVO_SLOT_ROW(47), ZELVO_SLOT_ROW(48), ZELVO_SLOT_ROW(49),
    ZELVO_SLOT_ROW(50), ZELVO_SLOT_ROW(51), ZELVO_SLOT_ROW(52), ZELVO_SLOT_ROW(53), ZELVO_SLOT_ROW(54),
    ZELVO_SLOT_ROW(55), ZELVO_SLOT_ROW(56), ZELVO_SLOT_ROW(57), ZELVO_SLOT_ROW(58), ZELVO_SLOT_ROW(59),
    ZELVO_SLOT_ROW(60), ZELVO_SLOT_ROW(61), ZELVO_SLOT_ROW(62), ZELVO_SLOT_ROW(63), ZELVO_SLOT_ROW(64),
#undef ZELVO_SLOT_ROW
};

constinit SlotRegion g_region;
constinit SlotPage g_sentinelPage;

Bool EnsureRegion()
{
    REGION_STATE state = g_regionState.load(std::memory_order_acquire);
    if (state != REGION_STATE::NONE) [[likely]]
        return state == REGION_STATE::READY;
    g_regionLock.LockUntracked();
    state = g_regionState.load(std::memory_order_relaxed);
    if (state == REGION_STATE::NONE)
    {
        state = REGION_STATE::FAILED;
        for (Int bytes : RANGE_BYTES)
        {
            Int pageCount = bytes >> PAGE_SHIFT;
            void* descriptors = PosixReserveAddressSpace(pageCount * Int(sizeof(SlotPage)), PosixPageSize());
            if (!descriptors)
                continue;
            void* memory = PosixReserveAddressSpace(bytes, PAGE_BYTES);
            if (!memory)
            {
                PosixUnmapPages(descriptors, pageCount * Int(sizeof(SlotPage)));
                continue;
            }
            g_region.reservedBytes = UIntPtr(bytes);
            g_region.pages.store(static_cast<SlotPage*>(descriptors), std::memory_order_relaxed);
            g_region.base.store(reinterpret_cast<UIntPtr>(memory), std::memory_order_release);
            g_pool.rangePages = pageCount;
#if ZELVO_SLOT_ASAN
            // Blocks of the C heap may be referenced from our slots only; the leak checker must look there.
            __lsan_register_root_region(memory, size_t(bytes));
#endif
            SetBlockRangeResolver(&ResolveSlotBlock);
            state = REGION_STATE::READY;
            break;
        }
        g_regionState.store(state, std::memory_order_release);
    }
    g_regionLock.UnlockUntracked();
    return state == REGION_STATE::READY;
}

SlotPage* TakePoolPage(Int* charge)
{
    *charge = 0;
    g_pool.lock.LockUntracked();
    SlotPage* page = g_pool.committed;
    if (page)
    {
        g_pool.committed = page->next;
        g_pool.committedCount.store(g_pool.committedCount.load(std::memory_order_relaxed) - 1,
                                    std::memory_order_relaxed);
    }
    else if ((page = g_pool.discarded) != nullptr)
    {
        g_pool.discarded = page->next;
        --g_pool.discardedCount;
        *charge = PAGE_BYTES;
    }
    else
    {
        if (g_pool.bumpPage == g_pool.committedPages)
        {
            // Committed pages count in the allocated total from the commit on, used or not.
            *charge = CommitMorePages();
            if (*charge == 0)
            {
                g_pool.lock.UnlockUntracked();
                return nullptr;
            }
        }
        page = PageAt(g_pool.bumpPage++);
    }
    g_pool.lock.UnlockUntracked();
    page->next = nullptr;
    page->prev = nullptr;
    page->discarded = 0;
    return page;
}

void ReturnPoolPages(SlotPage* first, Int count)
{
    if (!first)
        return;
    SlotPage* last = first;
    for (SlotPage* page = first; page; page = page->next)
    {
        page->heap.store(nullptr, std::memory_order_release);
        page->ownerKey.store(NO_OWNER_KEY, std::memory_order_relaxed);
        page->classIndex.store(NO_CLASS, std::memory_order_relaxed);
        page->state = PAGE_STATE::POOLED;
        last = page;
    }
    g_pool.lock.LockUntracked();
    last->next = g_pool.committed;
    g_pool.committed = first;
    g_pool.committedCount.store(g_pool.committedCount.load(std::memory_order_relaxed) + count,
                                std::memory_order_relaxed);
    g_pool.lock.UnlockUntracked();
}

Int TrimPool(Int keepCommitted)
{
    // Pages are taken in batches and neighbours given back in one call: every discard makes the system flush the
    // translation caches of each processor the process runs on, which costs far more than the call itself.
    constexpr Int BATCH = 64;
    SlotPage* batch[BATCH];
    Int released = 0;
    for (;;)
    {
        // The lock is never held across the system call.
        Int taken = 0;
        g_pool.lock.LockUntracked();
        while (taken < BATCH && g_pool.committed &&
               g_pool.committedCount.load(std::memory_order_relaxed) > keepCommitted)
        {
            SlotPage* page = g_pool.committed;
            g_pool.committed = page->next;
            g_pool.committedCount.store(g_pool.committedCount.load(std::memory_order_relaxed) - 1,
                                        std::memory_order_relaxed);
            batch[taken++] = page;
        }
        g_pool.lock.UnlockUntracked();
        if (taken == 0)
            break;

        // Descriptors lie in page order, so neighbouring descriptors describe neighbouring memory.
        std::sort(batch, batch + taken);
        for (Int first = 0; first < taken;)
        {
            Int end = first + 1;
            while (end < taken && batch[end] == batch[end - 1] + 1)
                ++end;
            PosixDiscardPages(PageMemory(batch[first]), (end - first) * PAGE_BYTES);
            first = end;
        }
        for (Int i = 0; i < taken; ++i)
            batch[i]->discarded = 1;
        released += taken * PAGE_BYTES;

        g_pool.lock.LockUntracked();
        for (Int i = 0; i < taken; ++i)
        {
            batch[i]->next = g_pool.discarded;
            g_pool.discarded = batch[i];
        }
        g_pool.discardedCount += taken;
        g_pool.lock.UnlockUntracked();
        if (taken < BATCH)
            break;
    }
    if (released)
        SystemAllocator::PrivateAddToAllocatedTotal(-released);
    return released;
}

Int PoolHeldBytes()
{
    g_pool.lock.LockUntracked();
    Int pages = g_pool.committedCount.load(std::memory_order_relaxed) + g_pool.committedPages - g_pool.bumpPage;
    g_pool.lock.UnlockUntracked();
    return pages * PAGE_BYTES;
}

// ---------------------------------------------------------------------------------------------------------
// Heap storage: 64 KiB mappings cut into room for heap objects.
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Int HEAP_CHUNK_BYTES = Int(64) << 10;

struct HeapStore
{
    Spinlock lock;
    char* chunk = nullptr;
    Int chunkLeft = 0;
};
constinit HeapStore g_heapStore;

} // namespace

void* TakeHeapStorage(Int bytes)
{
    // Whole OS pages apart: the hot lines of two heaps (written all the time by two threads) must not be
    // neighbours that a prefetcher fetches together.
    bytes = (bytes + 4095) & ~Int(4095);
    if (bytes > HEAP_CHUNK_BYTES)
        return nullptr;
    char* fresh = nullptr;
    for (;;)
    {
        g_heapStore.lock.LockUntracked();
        if (g_heapStore.chunkLeft >= bytes)
        {
            void* storage = g_heapStore.chunk;
            g_heapStore.chunk += bytes;
            g_heapStore.chunkLeft -= bytes;
            g_heapStore.lock.UnlockUntracked();
            // Another thread's chunk came first: ours goes back.
            if (fresh)
                PosixUnmapPages(fresh, HEAP_CHUNK_BYTES);
            return storage;
        }
        if (fresh)
        {
            // The rest of the old chunk is too small for this heap; the new one replaces it.
            g_heapStore.chunk = fresh + bytes;
            g_heapStore.chunkLeft = HEAP_CHUNK_BYTES - bytes;
            g_heapStore.lock.UnlockUntracked();
            return fresh;
        }
        g_heapStore.lock.UnlockUntracked();
        // The mapping is made without the lock: the threads that start together all make their heaps at once,
        // and none of them must spin while another is in the system call.
        fresh = static_cast<char*>(PosixMapPages(HEAP_CHUNK_BYTES));
        if (!fresh)
            return nullptr;
    }
}

} // namespace zelvo::slot
