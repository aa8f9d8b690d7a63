// The slot allocator's heaps: the lock-free paths of the owning thread, remote frees, the slow paths that
// find and retire pages, trimming, statistics, enumeration, merging and the hand-over between threads.
#include "zelvo/slotallocator.h"

#include <cstring>
#include <new>

#include "zelvo/largeblockcache.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemallocator.h"

namespace zelvo
{

using namespace slot;

namespace
{

// The calling thread's key: 0 until the thread first owns a heap, then a number no other thread ever gets.
// No initial-exec model: it would put a module library's whole TLS block into the static TLS area, of which
// a process has room for only a few libraries. Linked into an executable, the access is relaxed anyway.
constinit thread_local UInt64 t_threadKey = 0;
constinit std::atomic<UInt64> g_nextThreadKey{1};

UInt64 CallerKey()
{
    UInt64 key = t_threadKey;
    if (key == 0)
    {
        key = g_nextThreadKey.fetch_add(1, std::memory_order_relaxed);
        t_threadKey = key;
    }
    return key;
}

// The value of a merged heap's news stack: notifications go to the page's new heap instead.
SlotPage* const NEWS_CLOSED = reinterpret_cast<SlotPage*>(UIntPtr(1));

// Heap objects waiting for reuse.
constinit Spinlock g_heapPoolLock;

constexpr auto MakeUsableTable()
{
    struct Table
    {
        UInt32 bytes[CLASS_COUNT];
    } table{};
    for (Int index = 0; index < CLASS_COUNT; ++index)
        table.bytes[index] = ClassUsableBytes(index);
    return table;
}
constexpr auto USABLE = MakeUsableTable();

inline SlotLink* SlotOfBlock(void* block)
{
    return reinterpret_cast<SlotLink*>(static_cast<char*>(block) - BLOCK_HEADER_BYTES);
}

// The count word of a cache (see SlotAllocator): the owner writes it, statistics read it from any thread.
inline UIntPtr CacheCount(const SlotCache* cache)
{
    return __atomic_load_n(&cache->count, __ATOMIC_RELAXED);
}
inline void SetCacheCount(SlotCache* cache, UIntPtr count)
{
    __atomic_store_n(&cache->count, count, __ATOMIC_RELAXED);
}

__attribute__((noinline)) void* ClearBlock(void* block, UInt32 index)
{
    std::memset(block, 0, USABLE.bytes[index]);
    return block;
}

// The header words of a slot that goes into a cache: 0, so that handing it out needs no store. Written while
// the freeing thread has just touched the block's page descriptor and is about to push it, or while a refill
// takes slots from their page; not when the block is handed out again, by which time its line has usually gone
// cold. The slot may be poisoned already.
ZELVO_SLOT_NO_ASAN inline void ClearHeader(void* block)
{
    UInt64* words = static_cast<UInt64*>(block);
    words[-2] = 0;
    words[-1] = 0;
}

// Makes a cached slot of class index a new block (its header words are 0 already), all bytes 0 with clear.
inline void* HandOut(void* block, UInt32 index, Bool clear)
{
    UnpoisonBytes(static_cast<char*>(block) - BLOCK_HEADER_BYTES, BLOCK_HEADER_BYTES + USABLE.bytes[index]);
    if (clear) [[unlikely]]
        return ClearBlock(block, index);
    return block;
}

// The same for a request of size bytes, whose class is only looked up when it is needed.
inline void* HandOutForSize(void* block, UInt64 size, Bool clear)
{
#if ZELVO_SLOT_ASAN
    return HandOut(block, ClassOf(size), clear);
#else
    if (clear) [[unlikely]]
        return ClearBlock(block, ClassOf(size));
    return block;
#endif
}

// The slot index of a block (or of a slot start) within its page.
inline UInt32 SlotIndex(const SlotPage* page, const void* address)
{
    UInt64 offset = UInt64(static_cast<const char*>(address) - PageMemory(page));
    return UInt32((offset * page->reciprocal) >> 32);
}

inline void MarkFree(SlotPage* page, UInt32 slotIndex)
{
    UInt32 word = slotIndex / 64;
    page->freeBits[word] |= UInt64(1) << (slotIndex % 64);
    if (word < page->scanWord)
        page->scanWord = word;
}

// Takes up to want free slots of the page (lowest addresses first) into blocks; answers how many.
UInt32 TakeFromPage(SlotPage* page, UIntPtr* blocks, UInt32 want)
{
    char* memory = PageMemory(page) + BLOCK_HEADER_BYTES;
    UInt32 taken = 0;
    UInt32 word = page->scanWord;
    constexpr UInt32 WORDS = UInt32(SlotPage::BIT_WORDS);
    for (; word < WORDS && taken < want; ++word)
    {
        UInt64 bits = page->freeBits[word];
        while (bits && taken < want)
        {
            UInt32 bit = UInt32(__builtin_ctzll(bits));
            bits &= bits - 1;
            blocks[taken++] = reinterpret_cast<UIntPtr>(memory + UIntPtr(word * 64 + bit) * page->slotBytes);
        }
        page->freeBits[word] = bits;
        if (bits)
            break;
    }
    page->scanWord = word;
    return taken;
}

// Tells the page's heap that a full page got room. Runs on the freeing thread, which never waits for the
// owner: the page is pushed on the heap's news stack.
void NotifyPage(SlotPage* page);

} // namespace

constinit SlotAllocator g_sharedSlotHeap{true};
static_assert(sizeof(SlotAllocator) <= 32 * 1024, "heap objects come from 64 KiB mappings");
namespace
{
SlotAllocator* g_heapPoolHead = nullptr;
}

struct SlotAllocatorAccess
{
    static std::atomic<SlotPage*>& News(SlotAllocator* heap) { return heap->_news; }
    static SlotAllocator*& PoolNext(SlotAllocator* heap) { return heap->_poolNext; }
};

namespace
{

void NotifyPage(SlotPage* page)
{
    if (page->inNews.exchange(1, std::memory_order_acq_rel))
        return;
    SlotAllocator* closedHeap = nullptr;
    for (;;)
    {
        SlotAllocator* heap = page->heap.load(std::memory_order_acquire);
        if (!heap || heap == closedHeap)
        {
            // The page went back to the pool, or its heap ended without handing it on: nobody waits.
            page->inNews.store(0, std::memory_order_release);
            return;
        }
        std::atomic<SlotPage*>& news = SlotAllocatorAccess::News(heap);
        SlotPage* head = news.load(std::memory_order_acquire);
        while (head != NEWS_CLOSED)
        {
            page->newsNext = head;
            if (news.compare_exchange_weak(head, page, std::memory_order_release, std::memory_order_acquire))
                return;
        }
        // Merged away: the page has (or is about to have) another heap.
        closedHeap = heap;
        for (Int spins = 0; spins < 64 && page->heap.load(std::memory_order_acquire) == heap; ++spins)
            __builtin_ia32_pause();
        if (page->heap.load(std::memory_order_acquire) != heap)
            closedHeap = nullptr;
    }
}

void FreeRemote(SlotPage* page, SlotLink* link)
{
    UIntPtr old = page->remote.load(std::memory_order_relaxed);
    do
        StoreLink(link, reinterpret_cast<SlotLink*>(old & ~REMOTE_NOTIFY));
    while (!page->remote.compare_exchange_weak(old, reinterpret_cast<UIntPtr>(link), std::memory_order_release,
                                               std::memory_order_relaxed));
    if (old & REMOTE_NOTIFY) [[unlikely]]
        NotifyPage(page);
}

void ReportBadFree()
{
    OutputText(OUTPUT::CRITICAL, "Stop: Freeing a block that is not in use.", 0, nullptr);
}

// The free of a block whose page the calling thread does not own. Out of line, like every path that leaves
// the owner's fast paths, so that those need no saved registers (each push is a store, and the stores of a
// churn wait in the store buffer behind the misses of the caller's own stores).
__attribute__((noinline)) void FreeNotOwned(SlotPage* page, void* block)
{
    PoisonBytes(static_cast<char*>(block) - BLOCK_HEADER_BYTES, page->slotBytes);
    if (!page->heap.load(std::memory_order_relaxed)) [[unlikely]]
    {
        ReportBadFree();
        return;
    }
    FreeRemote(page, SlotOfBlock(block));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------------------

AllocatorBase* GetSharedSlotAllocator()
{
    return &g_sharedSlotHeap;
}

AllocatorBase* CreateSlotAllocator(AllocatorBase* mergeTarget)
{
    g_heapPoolLock.LockUntracked();
    SlotAllocator* heap = g_heapPoolHead;
    if (heap)
        g_heapPoolHead = SlotAllocatorAccess::PoolNext(heap);
    g_heapPoolLock.UnlockUntracked();
    if (!heap)
    {
        void* storage = TakeHeapStorage(Int(sizeof(SlotAllocator)));
        if (!storage)
            return nullptr;
        heap = new (storage) SlotAllocator(false);
    }
    heap->PrivateReset(mergeTarget);
    return heap;
}

Bool IsSlotAllocator(const AllocatorBase* allocator)
{
    return dynamic_cast<const SlotAllocator*>(allocator) != nullptr;
}

Bool IsSlotBlock(const void* block)
{
    return PageOf(block) != nullptr;
}

void SlotAllocator::PrivateReset(AllocatorBase* mergeTarget)
{
    AllocatorBase::SetThreadId(0);
    _ownerKey.store(NO_OWNER, std::memory_order_release);
    for (SlotPage*& page : _current)
        page = &g_sentinelPage;
    for (UInt32 index = 0; index < UInt32(CLASS_COUNT); ++index)
        SetCacheCount(CacheOf(index), 0);
    _news.store(nullptr, std::memory_order_release);
    _pages = nullptr;
    _reserve = nullptr;
    _reserveCount = 0;
    _retired = false;
    _large = nullptr;
    _mergeTarget = mergeTarget;
    _poolNext = nullptr;
}

void SlotAllocator::SetLargeBlockAllocator(AllocatorBase* large)
{
    _large = large;
}

AllocatorBase* SlotAllocator::LargeAllocator() const
{
    // The cache keeps freed large blocks for the next request of their size.
    return _large ? _large : GetLargeBlockCache();
}

// ---------------------------------------------------------------------------------------------------------
// Access
// ---------------------------------------------------------------------------------------------------------

SlotAllocator::ACCESS SlotAllocator::Enter()
{
    UInt64 owner = _ownerKey.load(std::memory_order_acquire);
    if (owner == t_threadKey)
        return ACCESS::OWNER;
    if (owner != NO_OWNER)
        return ACCESS::FOREIGN;
    _lock.LockUntracked();
    if (_ownerKey.load(std::memory_order_relaxed) == NO_OWNER)
        return ACCESS::LOCKED;
    _lock.UnlockUntracked();
    return _ownerKey.load(std::memory_order_relaxed) == t_threadKey ? ACCESS::OWNER : ACCESS::FOREIGN;
}

void SlotAllocator::Leave(ACCESS access)
{
    if (access == ACCESS::LOCKED)
        _lock.UnlockUntracked();
}

// ---------------------------------------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------------------------------------

// The owner's fast path: a pop from the cache of the request's class. It keeps only what the pop needs in
// registers and leaves every other case to AllocOutOfLine in one tail call, so that it saves no registers.
void* SlotAllocator::Alloc(Int size, Bool clear, const SourceLocation* location)
{
    if (UInt64(size) <= 1024 && !clear) [[likely]]
    {
        SlotCache* cache = &_caches[g_classOfSixteenths[(UInt64(size) + 15) >> 4]];
        UIntPtr count = CacheCount(cache);
        if (_ownerKey.load(std::memory_order_relaxed) == t_threadKey && count != 0) [[likely]]
        {
            --count;
            SetCacheCount(cache, count);
            return HandOutForSize(reinterpret_cast<void*>(cache->blocks[count]), UInt64(size), false);
        }
    }
    return AllocOutOfLine(size, clear, location);
}

// Every request the fast path above does not serve.
__attribute__((noinline)) void* SlotAllocator::AllocOutOfLine(Int size, Bool clear, const SourceLocation* location)
{
    SlotCache* cache;
    if (UInt64(size) <= 1024) [[likely]]
        cache = &_caches[g_classOfSixteenths[(UInt64(size) + 15) >> 4]];
    else if (UInt64(size) <= UInt64(MAX_SLOT_REQUEST))
        cache = &_caches[ComputeClassOf(UInt64(size))];
    else
        return AllocLarge(size, clear, location);
    if (_ownerKey.load(std::memory_order_relaxed) == t_threadKey) [[likely]]
    {
        UIntPtr count = CacheCount(cache);
        if (count) [[likely]]
        {
            --count;
            SetCacheCount(cache, count);
            return HandOutForSize(reinterpret_cast<void*>(cache->blocks[count]), UInt64(size), clear);
        }
        return AllocOwnedSlow(size, ClassOf(UInt64(size)), clear, location);
    }
    return AllocUnowned(size, clear, location);
}

__attribute__((noinline)) void* SlotAllocator::AllocOwnedSlow(Int size, UInt32 index, Bool clear, const SourceLocation* location)
{
    Int charge = 0;
    void* block = TakeSlot(index, clear, &charge);
    // The threshold observers may allocate: they run once the heap is consistent again.
    if (charge)
        SystemAllocator::PrivateAddToAllocatedTotal(charge);
    if (block)
        return block;
    // No page to be had (range used up or not committable): the system allocator and its low-memory
    // protocol answer.
    return LargeAllocator()->Alloc(size, clear, location);
}

__attribute__((noinline)) void* SlotAllocator::AllocUnowned(Int size, Bool clear, const SourceLocation* location)
{
    if (_ownerKey.load(std::memory_order_acquire) != NO_OWNER)
        return this == &g_sharedSlotHeap ? nullptr : g_sharedSlotHeap.Alloc(size, clear, location);
    _lock.LockUntracked();
    if (_ownerKey.load(std::memory_order_relaxed) != NO_OWNER || _retired)
    {
        _lock.UnlockUntracked();
        return g_sharedSlotHeap.Alloc(size, clear, location);
    }
    // A heap handed to this thread by SetThreadId becomes its own now.
    UInt64 thread = GetThreadId();
    if (!_shared && thread != 0 && thread == CurrentAllocatorThreadId())
    {
        _lock.UnlockUntracked();
        SetOwnerKey(CallerKey());
        return Alloc(size, clear, location);
    }
    Int charge = 0;
    void* block = TakeSlot(ClassOf(UInt64(size)), clear, &charge);
    _lock.UnlockUntracked();
    if (charge)
        SystemAllocator::PrivateAddToAllocatedTotal(charge);
    return block ? block : LargeAllocator()->Alloc(size, clear, location);
}

__attribute__((noinline)) void* SlotAllocator::AllocLarge(Int size, Bool clear, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    return LargeAllocator()->Alloc(size, clear, location);
}

void* SlotAllocator::TakeSlot(UInt32 index, Bool clear, Int* charge)
{
    SlotCache* cache = CacheOf(index);
    if (CacheCount(cache) == 0 && !Refill(index, charge))
        return nullptr;
    UIntPtr count = CacheCount(cache) - 1;
    SetCacheCount(cache, count);
    return HandOut(reinterpret_cast<void*>(cache->blocks[count]), index, clear);
}

// Fills the empty cache to half its limit from the class's current page.
Bool SlotAllocator::Refill(UInt32 index, Int* charge)
{
    SlotPage* page = FindPage(index, charge);
    if (!page)
        return false;
    SlotCache* cache = CacheOf(index);
    UInt32 count = UInt32(CacheCount(cache));
    UInt32 half = ClassCacheLimit(index) / 2;
    UInt32 want = half > count ? half - count : 1;
    UInt32 taken = TakeFromPage(page, cache->blocks + count, want);
    for (UInt32 i = 0; i < taken; ++i)
        ClearHeader(reinterpret_cast<void*>(cache->blocks[count + i]));
    SetCacheCount(cache, count + taken);
    page->used.store(page->used.load(std::memory_order_relaxed) + taken, std::memory_order_relaxed);
    return taken != 0;
}

// Gives the oldest blocks of the cache back to their pages, keeping the newest keep.
void SlotAllocator::FlushCache(UInt32 index, UInt32 keep)
{
    SlotCache* cache = CacheOf(index);
    UInt32 count = UInt32(CacheCount(cache));
    if (count <= keep)
        return;
    UIntPtr* blocks = cache->blocks;
    UInt32 flushed = count - keep;
    for (UInt32 i = 0; i < flushed; ++i)
    {
        void* block = reinterpret_cast<void*>(blocks[i]);
        ReturnToPage(PageOf(block), block);
    }
    std::memmove(blocks, blocks + flushed, sizeof(UIntPtr) * keep);
    SetCacheCount(cache, keep);
}

__attribute__((noinline)) void SlotAllocator::FreeIntoFullCache(SlotPage* page, void* block)
{
    UInt32 index = page->classIndex.load(std::memory_order_relaxed);
    FlushCache(index, ClassCacheLimit(index) / 2);
    SlotCache* cache = CacheOf(index);
    UIntPtr count = CacheCount(cache);
    cache->blocks[count] = reinterpret_cast<UIntPtr>(block);
    SetCacheCount(cache, count + 1);
}

void SlotAllocator::FlushAllCaches()
{
    for (UInt32 index = 0; index < UInt32(CLASS_COUNT); ++index)
        FlushCache(index, 0);
}

void SlotAllocator::ReturnToPage(SlotPage* page, void* block)
{
    MarkFree(page, SlotIndex(page, block));
    UInt32 used = page->used.load(std::memory_order_relaxed) - 1;
    page->used.store(used, std::memory_order_relaxed);
    if (used == 0)
        page->weakMarks.store(0, std::memory_order_relaxed);
    MakeAvailable(page);
    // The current page stays even when empty, so that a class that empties and refills does not move pages.
    if (used == 0 && _current[page->classIndex.load(std::memory_order_relaxed)] != page)
        ReleaseEmptyPage(page, HEAP_RESERVE_PAGES);
}

SlotPage* SlotAllocator::FindPage(UInt32 index, Int* charge)
{
    ProcessNews();
    for (;;)
    {
        SlotPage* page = _current[index];
        if (page == &g_sentinelPage)
            break;
        if (page->used.load(std::memory_order_relaxed) < page->capacity || TakeRemote(page))
            return page;
        // Every slot is out: the page leaves the list, and the first remote free will tell. The bit may be
        // armed from an earlier time already (it stays when a local free brings the page back).
        UIntPtr expected = 0;
        if (page->remote.load(std::memory_order_relaxed) != REMOTE_NOTIFY &&
            !page->remote.compare_exchange_strong(expected, REMOTE_NOTIFY, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed))
            continue;
        Unlink(page);
        page->state = PAGE_STATE::FULL;
    }
    SlotPage* page = NewPage(index, charge);
    if (!page)
        return nullptr;
    SlotPage* head = _current[index];
    page->prev = nullptr;
    page->next = head == &g_sentinelPage ? nullptr : head;
    if (page->next)
        page->next->prev = page;
    _current[index] = page;
    return page;
}

SlotPage* SlotAllocator::NewPage(UInt32 index, Int* charge)
{
    SlotPage* page = _reserve;
    if (page)
    {
        _reserve = page->next;
        --_reserveCount;
    }
    else
    {
        if (!EnsureRegion())
            return nullptr;
        Int taken = 0;
        page = TakePoolPage(&taken);
        *charge += taken;
        if (!page)
            return nullptr;
        AddPage(page);
    }
    page->classIndex.store(UInt8(index), std::memory_order_relaxed);
    page->usableBytes = UInt16(ClassUsableBytes(index));
    page->slotBytes = ClassSlotBytes(index);
    page->reciprocal = UInt32(((UInt64(1) << 32) + page->slotBytes - 1) / page->slotBytes);
    UInt32 capacity = ClassCapacity(index);
    page->capacity = UInt16(capacity);
    for (UInt32 word = 0; word < UInt32(SlotPage::BIT_WORDS); ++word)
    {
        UInt32 first = word * 64;
        page->freeBits[word] = first + 64 <= capacity ? ~UInt64(0)
                               : first < capacity     ? (UInt64(1) << (capacity - first)) - 1
                                                      : 0;
    }
    page->scanWord = 0;
    page->used.store(0, std::memory_order_relaxed);
    page->weakMarks.store(0, std::memory_order_relaxed);
    // An empty page has no remote frees; a notify bit left armed from its last life goes.
    page->remote.store(0, std::memory_order_relaxed);
    page->next = nullptr;
    page->prev = nullptr;
    page->state = PAGE_STATE::AVAILABLE;
    page->heap.store(this, std::memory_order_release);
    page->ownerKey.store(_ownerKey.load(std::memory_order_relaxed), std::memory_order_relaxed);
    page->cache = CacheOf(index);
    page->cacheLimit = ClassCacheLimit(index);
    return page;
}

// ---------------------------------------------------------------------------------------------------------
// Page lists (owner, or holder of the lock)
// ---------------------------------------------------------------------------------------------------------

void SlotAllocator::LinkAfterHead(SlotPage* page)
{
    UInt32 index = page->classIndex.load(std::memory_order_relaxed);
    SlotPage* head = _current[index];
    if (head == &g_sentinelPage)
    {
        page->prev = nullptr;
        page->next = nullptr;
        _current[index] = page;
        return;
    }
    page->prev = head;
    page->next = head->next;
    if (head->next)
        head->next->prev = page;
    head->next = page;
}

void SlotAllocator::Unlink(SlotPage* page)
{
    UInt32 index = page->classIndex.load(std::memory_order_relaxed);
    if (page->prev)
        page->prev->next = page->next;
    else if (_current[index] == page)
        _current[index] = page->next ? page->next : &g_sentinelPage;
    if (page->next)
        page->next->prev = page->prev;
    page->next = nullptr;
    page->prev = nullptr;
}

void SlotAllocator::AddPage(SlotPage* page)
{
    page->heapPrev = nullptr;
    page->heapNext = _pages;
    if (_pages)
        _pages->heapPrev = page;
    _pages = page;
}

void SlotAllocator::RemovePage(SlotPage* page)
{
    if (page->heapPrev)
        page->heapPrev->heapNext = page->heapNext;
    else
        _pages = page->heapNext;
    if (page->heapNext)
        page->heapNext->heapPrev = page->heapPrev;
    page->heapNext = nullptr;
    page->heapPrev = nullptr;
}

// Gives the heap and all its pages a new owner key. Under the heap's lock, so that no thread is inside the
// locked path when the lock-free one starts.
void SlotAllocator::SetOwnerKey(UInt64 key)
{
    _lock.LockUntracked();
    _ownerKey.store(key, std::memory_order_release);
    for (SlotPage* page = _pages; page; page = page->heapNext)
        page->ownerKey.store(key, std::memory_order_release);
    _lock.UnlockUntracked();
}

// A full page that has room again goes back into its class list. Its notify bit stays armed: at worst one
// remote free later queues a notification that finds the page available.
void SlotAllocator::MakeAvailable(SlotPage* page)
{
    if (page->state != PAGE_STATE::FULL)
        return;
    page->state = PAGE_STATE::AVAILABLE;
    LinkAfterHead(page);
}

// Marks the page's remote frees free on the page; false when there were none.
Bool SlotAllocator::TakeRemote(SlotPage* page)
{
    if ((page->remote.load(std::memory_order_relaxed) & ~REMOTE_NOTIFY) == 0)
        return false;
    // Only the owner empties the stack, so what was seen is still there; the exchange also drops the
    // notify bit, which a push has cleared already.
    UIntPtr taken = page->remote.exchange(0, std::memory_order_acquire);
    UInt32 count = 0;
    for (SlotLink* link = reinterpret_cast<SlotLink*>(taken & ~REMOTE_NOTIFY); link;)
    {
        SlotLink* next = LoadLink(link);
        MarkFree(page, SlotIndex(page, link));
        ++count;
        link = next;
    }
    UInt32 used = page->used.load(std::memory_order_relaxed) - count;
    page->used.store(used, std::memory_order_relaxed);
    if (used == 0)
        page->weakMarks.store(0, std::memory_order_relaxed);
    return true;
}

void SlotAllocator::ProcessNews()
{
    SlotPage* list = _news.load(std::memory_order_relaxed);
    if (!list || list == NEWS_CLOSED) [[likely]]
        return;
    list = _news.exchange(nullptr, std::memory_order_acquire);
    while (list)
    {
        SlotPage* page = list;
        list = page->newsNext;
        page->inNews.store(0, std::memory_order_release);
        if (page->heap.load(std::memory_order_acquire) != this)
        {
            // Queued by a thread that saw the page's heap before it changed.
            NotifyPage(page);
            continue;
        }
        MakeAvailable(page);
    }
}

void SlotAllocator::ReleaseEmptyPage(SlotPage* page, Int keepInHeap)
{
    Unlink(page);
    page->classIndex.store(NO_CLASS, std::memory_order_relaxed);
    if (_reserveCount < keepInHeap)
    {
        page->state = PAGE_STATE::CACHED;
        page->next = _reserve;
        _reserve = page;
        ++_reserveCount;
        return;
    }
    page->next = nullptr;
    RemovePage(page);
    ReturnPoolPages(page, 1);
}

void SlotAllocator::CollectAllPages(Bool releaseEmpty, Int keepInHeap)
{
    ProcessNews();
    for (SlotPage *page = _pages, *next; page; page = next)
    {
        next = page->heapNext;
        if (page->state != PAGE_STATE::AVAILABLE && page->state != PAGE_STATE::FULL)
            continue;
        if (TakeRemote(page))
            MakeAvailable(page);
        if (releaseEmpty && page->state == PAGE_STATE::AVAILABLE && page->used.load(std::memory_order_relaxed) == 0)
        {
            UInt32 index = page->classIndex.load(std::memory_order_relaxed);
            if (keepInHeap == 0 || _current[index] != page)
                ReleaseEmptyPage(page, keepInHeap);
        }
    }
    // Reserve beyond what is kept goes to the pool.
    while (_reserveCount > keepInHeap)
    {
        SlotPage* page = _reserve;
        _reserve = page->next;
        --_reserveCount;
        page->next = nullptr;
        RemovePage(page);
        ReturnPoolPages(page, 1);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Free
// ---------------------------------------------------------------------------------------------------------

// The owner's fast path: a push on the cache of the block's class with room, in the same way as Alloc's
// (no saved registers); FreeOutOfLine takes the rest.
void SlotAllocator::Free(void* block)
{
    UIntPtr offset = reinterpret_cast<UIntPtr>(block) - g_region.base.load(std::memory_order_relaxed);
    if (offset < g_region.committedBytes.load(std::memory_order_relaxed)) [[likely]]
    {
        SlotPage* page = g_region.pages.load(std::memory_order_relaxed) + (offset >> PAGE_SHIFT);
        // A pooled page has no owner key, so a page that passes this test has a heap and a cache.
        if (page->ownerKey.load(std::memory_order_relaxed) == t_threadKey) [[likely]]
        {
            SlotCache* cache = page->cache;
            UIntPtr count = CacheCount(cache);
            if (count != page->cacheLimit) [[likely]]
            {
                PoisonBytes(static_cast<char*>(block) - BLOCK_HEADER_BYTES, page->slotBytes);
                ClearHeader(block);
                cache->blocks[count] = reinterpret_cast<UIntPtr>(block);
                SetCacheCount(cache, count + 1);
                return;
            }
        }
        else
            return FreeNotOwned(page, block);
    }
    return FreeOutOfLine(block);
}

// Every free the fast path above does not take: a block outside the range, a block of a page the caller does
// not own, and the owner's free into a full cache.
__attribute__((noinline)) void SlotAllocator::FreeOutOfLine(void* block)
{
    SlotPage* page = PageOf(block);
    if (!page)
    {
        if (block)
            FreeAnyBlock(block);
        return;
    }
    // A pooled page has no owner key, so a page that passes this test has a heap and a cache.
    if (page->ownerKey.load(std::memory_order_relaxed) != t_threadKey)
        return FreeNotOwned(page, block);
    PoisonBytes(static_cast<char*>(block) - BLOCK_HEADER_BYTES, page->slotBytes);
    ClearHeader(block);
    SlotCache* cache = page->cache;
    UIntPtr count = CacheCount(cache);
    if (count == page->cacheLimit)
        return page->heap.load(std::memory_order_relaxed)->FreeIntoFullCache(page, block);
    cache->blocks[count] = reinterpret_cast<UIntPtr>(block);
    SetCacheCount(cache, count + 1);
}

Int SlotAllocator::GetBlockSize(const void* block)
{
    if (SlotPage* page = PageOf(block)) [[likely]]
        return page->usableBytes;
    return GetAnyBlockSize(block);
}

// ---------------------------------------------------------------------------------------------------------
// Realloc
// ---------------------------------------------------------------------------------------------------------

void* SlotAllocator::Realloc(void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return Alloc(size, false, location);
    if (SlotPage* page = PageOf(block))
    {
        UInt64 usable = page->usableBytes;
        // Stays where it is while it fits and does not waste more than half of its slot.
        if (UInt64(size) <= usable && (UInt64(size) * 2 > usable || usable <= 32))
            return block;
        return PrivateReallocByMove(this, block, size, location);
    }
    // A large block that stays large is resized by its own allocator (which may remap it in place).
    BLOCK_OWNER_KIND kind;
    AllocatorBase* owner = nullptr;
    if (size > MAX_SLOT_REQUEST && DecodeBlockOwnerTag(block, &kind, &owner) && kind == BLOCK_OWNER_KIND::ALLOCATOR &&
        owner == LargeAllocator())
        return owner->Realloc(block, size, location);
    return PrivateReallocByMove(this, block, size, location);
}

// ---------------------------------------------------------------------------------------------------------
// Trimming, statistics, enumeration
// ---------------------------------------------------------------------------------------------------------

Int SlotAllocator::ReleaseUnused(Bool collectAll)
{
    ACCESS access = Enter();
    if (access != ACCESS::FOREIGN)
    {
        // The caches are the working reserve; collect all gives them back too.
        if (collectAll)
            FlushAllCaches();
        CollectAllPages(true, collectAll ? 0 : HEAP_RESERVE_PAGES);
        Leave(access);
    }
    Int released = TrimPool(collectAll ? 0 : POOL_RESERVE_PAGES);
    // The large blocks kept for reuse are part of the reserve that collect all gives back.
    if (collectAll)
        released += LargeAllocator()->ReleaseUnused(true);
    return released;
}

void SlotAllocator::GetStatistics(AllocatorStatistics* stats)
{
    if (!stats)
        return;
    ACCESS access = Enter();
    if (access != ACCESS::FOREIGN)
        CollectAllPages(false, HEAP_RESERVE_PAGES);
    Int used[CLASS_COUNT] = {};
    Int freeSlots[CLASS_COUNT] = {};
    Int held = 0;
    Int count = CommittedPageCount();
    for (Int i = 0; i < count; ++i)
    {
        SlotPage* page = PageAt(i);
        if (page->heap.load(std::memory_order_relaxed) != this)
            continue;
        held += PAGE_BYTES;
        UInt32 index = page->classIndex.load(std::memory_order_relaxed);
        if (index >= UInt32(CLASS_COUNT))
            continue;
        Int inUse = page->used.load(std::memory_order_relaxed);
        used[index] += inUse;
        freeSlots[index] += Int(ClassCapacity(index)) - inUse;
    }
    // Slots in the caches are free, though their pages count them as handed out.
    for (Int index = 0; index < CLASS_COUNT; ++index)
    {
        Int cached = Int(CacheCount(CacheOf(UInt32(index))));
        if (cached > used[index])
            cached = used[index];
        used[index] -= cached;
        freeSlots[index] += cached;
    }
    if (_shared)
        held += PoolHeldBytes();
    Leave(access);

    stats->bytesHeld += held;
    if (stats->classCount < CLASS_COUNT)
        stats->classCount = CLASS_COUNT;
    for (Int index = 0; index < CLASS_COUNT; ++index)
    {
        Int usable = ClassUsableBytes(index);
        stats->bytesInUse += used[index] * usable;
        stats->blocksInUse += used[index];
        stats->classes[index].blockSize = usable;
        stats->classes[index].blocksInUse += used[index];
        stats->classes[index].blocksFree += freeSlots[index];
    }
}

Bool SlotAllocator::EnumerateBlocks(AllocatorBlockCallback callback, void* context)
{
    if (!callback)
        return false;
    ACCESS access = Enter();
    if (access == ACCESS::FOREIGN)
        return false;
    FlushAllCaches();
    CollectAllPages(false, HEAP_RESERVE_PAGES);
    Leave(access);

    constexpr Int MAX_SLOTS = PAGE_BYTES / 32;
    void* live[MAX_SLOTS];
    Int count = CommittedPageCount();
    for (Int i = 0; i < count; ++i)
    {
        SlotPage* page = PageAt(i);
        if (page->heap.load(std::memory_order_relaxed) != this)
            continue;
        // The page's live slots are gathered first, so that the callback runs without the lock and may
        // allocate.
        access = Enter();
        if (access == ACCESS::FOREIGN)
            return false;
        Int liveCount = 0;
        Int usable = page->usableBytes;
        if (page->heap.load(std::memory_order_relaxed) == this &&
            (page->state == PAGE_STATE::AVAILABLE || page->state == PAGE_STATE::FULL))
        {
            char* memory = PageMemory(page) + BLOCK_HEADER_BYTES;
            for (UInt32 slotIndex = 0; slotIndex < page->capacity; ++slotIndex)
            {
                if (!(page->freeBits[slotIndex / 64] & (UInt64(1) << (slotIndex % 64))))
                    live[liveCount++] = memory + UIntPtr(slotIndex) * page->slotBytes;
            }
        }
        Leave(access);
        for (Int k = 0; k < liveCount; ++k)
        {
            if (!callback(context, live[k], usable, nullptr))
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Threads: hand-over, merge, end
// ---------------------------------------------------------------------------------------------------------

void SlotAllocator::AttachToThread()
{
    SetThreadId(CurrentAllocatorThreadId());
}

void SlotAllocator::SetThreadId(UInt64 threadId)
{
    if (_shared)
        return; // the shared heap belongs to no thread
    AllocatorBase::SetThreadId(threadId);
    if (threadId != 0 && threadId == CurrentAllocatorThreadId() && !_retired)
        SetOwnerKey(CallerKey());
    else
        // Another thread takes the heap over at its next allocation from it (see AllocUnowned).
        SetOwnerKey(NO_OWNER);
}

Bool SlotAllocator::MergeInto(AllocatorBase* target)
{
    auto* into = dynamic_cast<SlotAllocator*>(target);
    if (!into)
        return false;
    if (into == this)
        return true;
    UInt64 key = CallerKey();
    UInt64 targetOwner = into->_ownerKey.load(std::memory_order_acquire);
    if (targetOwner != NO_OWNER && targetOwner != key)
        return false;

    // From here on frees of this heap's blocks take the remote way, and allocations the locked one.
    _ownerKey.store(NO_OWNER, std::memory_order_seq_cst);
    Bool lockTarget = targetOwner == NO_OWNER;
    if (lockTarget && into < this)
        into->_lock.LockUntracked();
    _lock.LockUntracked();
    if (lockTarget && into > this)
        into->_lock.LockUntracked();

    FlushAllCaches();
    ProcessNews();
    SlotPage* moved = _pages;
    _pages = nullptr;
    UInt64 intoKey = into->_ownerKey.load(std::memory_order_relaxed);
    for (SlotPage* page = moved; page; page = page->heapNext)
    {
        UInt32 index = page->classIndex.load(std::memory_order_relaxed);
        if (index < UInt32(CLASS_COUNT))
            page->cache = into->CacheOf(index);
        page->heap.store(into, std::memory_order_seq_cst);
        page->ownerKey.store(intoKey, std::memory_order_release);
    }
    // Late notifications now find the stack closed and go to the page's new heap; those already queued are
    // covered by the look at every page's remote stack below.
    SlotPage* late = _news.exchange(NEWS_CLOSED, std::memory_order_seq_cst);
    while (late && late != NEWS_CLOSED)
    {
        SlotPage* page = late;
        late = page->newsNext;
        page->inNews.store(0, std::memory_order_release);
    }
    for (SlotPage*& page : _current)
        page = &g_sentinelPage;
    _reserve = nullptr;
    _reserveCount = 0;
    _retired = true;

    SlotPage* empty = nullptr;
    Int emptyCount = 0;
    for (SlotPage *page = moved, *next; page; page = next)
    {
        next = page->heapNext;
        page->heapNext = nullptr;
        page->heapPrev = nullptr;
        page->next = nullptr;
        page->prev = nullptr;
        Bool live = page->state == PAGE_STATE::AVAILABLE || page->state == PAGE_STATE::FULL;
        if (live)
        {
            into->TakeRemote(page);
            if (page->used.load(std::memory_order_relaxed) == 0)
                live = false;
        }
        if (!live)
        {
            page->next = empty;
            empty = page;
            ++emptyCount;
            continue;
        }
        into->AddPage(page);
        for (;;)
        {
            if (page->used.load(std::memory_order_relaxed) < page->capacity)
            {
                page->state = PAGE_STATE::AVAILABLE;
                into->LinkAfterHead(page);
                break;
            }
            UIntPtr word = page->remote.load(std::memory_order_relaxed);
            if (word == REMOTE_NOTIFY)
            {
                page->state = PAGE_STATE::FULL;
                break;
            }
            UIntPtr expected = 0;
            if (page->remote.compare_exchange_strong(expected, REMOTE_NOTIFY, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed))
            {
                page->state = PAGE_STATE::FULL;
                break;
            }
            into->TakeRemote(page);
        }
    }
    if (lockTarget)
        into->_lock.UnlockUntracked();
    _lock.UnlockUntracked();
    ReturnPoolPages(empty, emptyCount);
    return true;
}

void SlotAllocator::Destroy()
{
    if (_shared)
        return;
    if (!_retired)
    {
        AllocatorBase* target = _mergeTarget ? _mergeTarget : &g_sharedSlotHeap;
        if (!MergeInto(target))
            (void)MergeInto(&g_sharedSlotHeap);
    }
    AllocatorBase::SetThreadId(0);
    g_heapPoolLock.LockUntracked();
    _poolNext = g_heapPoolHead;
    g_heapPoolHead = this;
    g_heapPoolLock.UnlockUntracked();
}

} // namespace zelvo
