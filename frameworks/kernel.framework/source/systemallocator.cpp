// The system allocator, the C-library model, and the rule by which a block of any allocator finds the
// allocator that made it.
#include "zelvo/systemallocator.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>

#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constinit std::atomic<BlockRangeResolverFn> g_rangeResolver{nullptr};
constinit std::atomic<Int> g_allocatedTotal{0};

// Bit 0 of a system block's owner word: the block has its own page mapping.
constexpr UInt64 MAPPED_BLOCK = 1;

char* BaseOf(const void* block)
{
    return const_cast<char*>(static_cast<const char*>(block)) - TAGGED_BLOCK_PREFIX_BYTES;
}

void* BlockOf(void* base)
{
    return static_cast<char*>(base) + TAGGED_BLOCK_PREFIX_BYTES;
}

Int RoundUp(Int value, Int step)
{
    return (value + step - 1) & ~(step - 1);
}

void ClearHeader(void* block)
{
    UInt64* words = static_cast<UInt64*>(block);
    words[-1] = 0;
    words[-2] = 0;
}

void CopyHeader(void* to, const void* from)
{
    UInt64* target = static_cast<UInt64*>(to);
    const UInt64* source = static_cast<const UInt64*>(from);
    target[-1] = source[-1];
    target[-2] = source[-2];
}

enum class OWNER
{
    ALLOCATOR,
    DEFAULT_HOOK,
    UNKNOWN
};

OWNER ResolveOwner(const void* block, AllocatorBase** owner)
{
    *owner = nullptr;
    if (BlockRangeResolverFn resolver = g_rangeResolver.load(std::memory_order_acquire))
    {
        if ((*owner = resolver(block)) != nullptr)
            return OWNER::ALLOCATOR;
    }
    BLOCK_OWNER_KIND kind;
    if (!DecodeBlockOwnerTag(block, &kind, owner))
        return OWNER::UNKNOWN;
    return kind == BLOCK_OWNER_KIND::DEFAULT_HOOK ? OWNER::DEFAULT_HOOK : OWNER::ALLOCATOR;
}

void ReportUnknownBlock()
{
    OutputText(OUTPUT::CRITICAL, "Stop: Freeing a block that no allocator of this process made.", 0, nullptr);
}

// The low-memory protocol around one kind of try: idle threads and reserved memory are returned and the
// kind-0 observers run before the second try, the kind-1 observers before the last. A thread that is already
// inside a memory notification gets the answer of its single try, so an observer that allocates cannot
// recurse into the protocol.
template <typename Try> void* WithLowMemoryProtocol(Try&& attempt)
{
    if (void* result = attempt())
        return result;
    if (IsInsideMemoryNotification())
        return nullptr;
    MemoryNotificationScope scope;
    g_memoryServices.returnIdleWorkerThreads.load(std::memory_order_acquire)(0);
    (void)g_memoryServices.releaseReservedMemory.load(std::memory_order_acquire)();
    NotifyMemoryObservers(MEMORY_OBSERVER_ALLOCATION_FAILED);
    if (void* result = attempt())
        return result;
    NotifyMemoryObservers(MEMORY_OBSERVER_RETRY_FAILED);
    return attempt();
}

const SystemMemoryBackend g_posixBackend{
    &PosixHeapAlloc, &PosixHeapRealloc, &PosixHeapFree, &PosixMapPages, &PosixUnmapPages, &PosixRemapPages,
};

constinit SystemAllocator g_systemAllocator{nullptr};
constinit CLibraryAllocator g_cLibraryAllocator{};

// The process's system allocator serves every thread without a thread allocator of its own, so its counters
// would be one cache line all those threads write twice per block (four locked adds per allocation and per
// free). Each thread counts its heap blocks of it in a record of its own instead: the bytes charged (which are
// also its share of the allocated total) and the blocks; the usable bytes follow from them (charged less the
// prefix per block). Only the owning thread writes its record (a plain load and store); a query sums the
// listed records under g_chargesLock and adds the shared counters, so a reader that the writers have
// synchronized with (the same thread, a joined one) gets the exact figure, as with the shared counters. Page
// memory, the other allocators, a thread that has not listed its record yet or has retired it, and every
// charge while a memory threshold is set (its crossing is judged at each charge) take the shared counters.
enum class CHARGES : UChar
{
    UNLISTED,
    LISTING,
    LISTED,
    RETIRED
};

struct ThreadCharges
{
    std::atomic<Int> bytes{0};
    std::atomic<Int> blocks{0};
    ThreadCharges* next = nullptr;
    ThreadCharges* previous = nullptr;
    CHARGES state = CHARGES::UNLISTED;
};

struct ChargeSums
{
    Int bytes = 0;
    Int blocks = 0;
};

constinit thread_local ThreadCharges t_charges{};
constinit Spinlock g_chargesLock{};
constinit ThreadCharges* g_chargesList = nullptr;

// Folds the thread's record into the shared counters when the thread ends.
struct ThreadChargesRetirer
{
    Bool armed = false;
    ~ThreadChargesRetirer()
    {
        if (armed)
            SystemAllocator::PrivateRetireThreadCharges();
    }
};

thread_local ThreadChargesRetirer t_chargesRetirer;

// Lists the calling thread's record. Arming the retirer may allocate (the C library's thread-exit list), so
// the record counts nothing until it is listed: charges in between take the shared counters.
Bool ListThreadCharges(ThreadCharges& own)
{
    if (own.state != CHARGES::UNLISTED)
        return false;
    own.state = CHARGES::LISTING;
    t_chargesRetirer.armed = true;
    g_chargesLock.LockUntracked();
    own.next = g_chargesList;
    if (g_chargesList)
        g_chargesList->previous = &own;
    g_chargesList = &own;
    own.state = CHARGES::LISTED;
    g_chargesLock.UnlockUntracked();
    return true;
}

// The listed records' sums; the caller holds g_chargesLock.
ChargeSums SumThreadChargesLocked()
{
    ChargeSums sums;
    for (const ThreadCharges* record = g_chargesList; record; record = record->next)
    {
        sums.bytes += record->bytes.load(std::memory_order_relaxed);
        sums.blocks += record->blocks.load(std::memory_order_relaxed);
    }
    return sums;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Block owners
// ---------------------------------------------------------------------------------------------------------

Bool DecodeBlockOwnerTag(const void* block, BLOCK_OWNER_KIND* kind, AllocatorBase** owner)
{
    if (!block || (reinterpret_cast<UIntPtr>(block) & UIntPtr(BLOCK_ALIGNMENT - 1)))
        return false;
    UInt64 word =
        static_cast<const UInt64*>(block)[-3] ^ UInt64(reinterpret_cast<UIntPtr>(block)) ^ BLOCK_OWNER_TAG_KEY;
    UInt32 k = UInt32(word >> BLOCK_OWNER_KIND_SHIFT);
    UIntPtr address = UIntPtr(word & ((UInt64(1) << BLOCK_OWNER_KIND_SHIFT) - 1));
    if (k == UInt32(BLOCK_OWNER_KIND::DEFAULT_HOOK) && address == 0)
    {
        *kind = BLOCK_OWNER_KIND::DEFAULT_HOOK;
        *owner = nullptr;
        return true;
    }
    // An owner is a real object: user-space, not in the first page, pointer-aligned.
    if (k == UInt32(BLOCK_OWNER_KIND::ALLOCATOR) && address >= 4096 && address < (UIntPtr(1) << 47) &&
        (address & (alignof(void*) - 1)) == 0)
    {
        *kind = BLOCK_OWNER_KIND::ALLOCATOR;
        *owner = reinterpret_cast<AllocatorBase*>(address);
        return true;
    }
    return false;
}

void SetBlockRangeResolver(BlockRangeResolverFn resolver)
{
    g_rangeResolver.store(resolver, std::memory_order_release);
}

BlockRangeResolverFn GetBlockRangeResolver()
{
    return g_rangeResolver.load(std::memory_order_acquire);
}

AllocatorBase* FindBlockAllocator(const void* block)
{
    if (!block)
        return nullptr;
    AllocatorBase* owner;
    if (ResolveOwner(block, &owner) == OWNER::UNKNOWN)
        OutputText(OUTPUT::CRITICAL, "Stop: A block that no allocator of this process made.", 0, nullptr);
    return owner;
}

void FreeAnyBlock(void* block)
{
    if (!block)
        return;
    AllocatorBase* owner;
    switch (ResolveOwner(block, &owner))
    {
    case OWNER::ALLOCATOR:
        owner->Free(block);
        return;
    case OWNER::DEFAULT_HOOK:
        // The crashed code may hold the C heap's lock.
        if (!IsMemoryCrashMode())
            std::free(BaseOf(block));
        return;
    case OWNER::UNKNOWN:
        ReportUnknownBlock();
        return;
    }
}

Int GetAnyBlockSize(const void* block)
{
    if (!block)
        return 0;
    AllocatorBase* owner;
    switch (ResolveOwner(block, &owner))
    {
    case OWNER::ALLOCATOR:
        return owner->GetBlockSize(block);
    case OWNER::DEFAULT_HOOK:
        return Int(malloc_usable_size(BaseOf(block))) - TAGGED_BLOCK_PREFIX_BYTES;
    case OWNER::UNKNOWN:
        break;
    }
    return 0;
}

void* ReallocAnyBlock(AllocatorBase* target, void* block, Int size, const SourceLocation* location)
{
    if (!target)
        return nullptr;
    return target->Realloc(block, size, location);
}

void* PrivateReallocByMove(AllocatorBase* target, void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return target->Alloc(size, false, location);
    AllocatorBase* owner;
    OWNER kind = ResolveOwner(block, &owner);
    if (kind == OWNER::UNKNOWN)
    {
        ReportUnknownBlock();
        return nullptr;
    }
    Int oldSize;
    if (kind == OWNER::DEFAULT_HOOK)
        oldSize = Int(malloc_usable_size(BaseOf(block))) - TAGGED_BLOCK_PREFIX_BYTES;
    else if (dynamic_cast<SystemAllocator*>(owner))
        // Also in crash mode, where the system allocator's GetBlockSize answers 0.
        oldSize = SystemAllocator::UsableSizeOf(block);
    else
        oldSize = owner->GetBlockSize(block);
    void* moved = target->Alloc(size, false, location);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, size_t(oldSize < size ? oldSize : size));
    CopyHeader(moved, block);
    FreeAnyBlock(block);
    return moved;
}

UInt64 CurrentAllocatorThreadId()
{
    return UInt64(pthread_self());
}


SystemAllocator* GetSystemAllocator()
{
    return &g_systemAllocator;
}

CLibraryAllocator* GetCLibraryAllocator()
{
    return &g_cLibraryAllocator;
}

const SystemMemoryBackend* GetPosixMemoryBackend()
{
    return &g_posixBackend;
}

// ---------------------------------------------------------------------------------------------------------
// SystemAllocator
// ---------------------------------------------------------------------------------------------------------

Int SystemAllocator::GetAllocatedTotal()
{
    g_chargesLock.LockUntracked();
    Int total = g_allocatedTotal.load(std::memory_order_relaxed) + SumThreadChargesLocked().bytes;
    g_chargesLock.UnlockUntracked();
    return total;
}

void SystemAllocator::PrivateAddToAllocatedTotal(Int delta)
{
    Int before = g_allocatedTotal.fetch_add(delta, std::memory_order_relaxed);
    Int threshold = GetMemoryThreshold();
    if (delta > 0 && threshold > 0)
    {
        // The threads' records are part of the total.
        g_chargesLock.LockUntracked();
        before += SumThreadChargesLocked().bytes;
        g_chargesLock.UnlockUntracked();
    }
    // Only the crossing from below to at-or-above notifies; falling below re-arms it by itself.
    if (delta > 0 && threshold > 0 && before < threshold && before + delta >= threshold)
        NotifyMemoryObservers(MEMORY_OBSERVER_THRESHOLD);
}

const SystemMemoryBackend* SystemAllocator::Backend() const
{
    return _backend ? _backend : &g_posixBackend;
}

void SystemAllocator::Charge(Int charged, Int usable, Int blocks)
{
    if (this == &g_systemAllocator && usable == charged - blocks * TAGGED_BLOCK_PREFIX_BYTES &&
        GetMemoryThreshold() <= 0)
    {
        ThreadCharges& own = t_charges;
        if (own.state == CHARGES::LISTED || ListThreadCharges(own))
        {
            own.bytes.store(own.bytes.load(std::memory_order_relaxed) + charged, std::memory_order_relaxed);
            own.blocks.store(own.blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
            return;
        }
    }
    ChargeShared(charged, usable, blocks);
}

void SystemAllocator::ChargeShared(Int charged, Int usable, Int blocks)
{
    _allocatedBytes.fetch_add(charged, std::memory_order_relaxed);
    _usableBytes.fetch_add(usable, std::memory_order_relaxed);
    _blocksInUse.fetch_add(blocks, std::memory_order_relaxed);
    PrivateAddToAllocatedTotal(charged);
}

void SystemAllocator::PrivateRetireThreadCharges()
{
    ThreadCharges& own = t_charges;
    if (own.state != CHARGES::LISTED)
        return;
    g_chargesLock.LockUntracked();
    if (own.previous)
        own.previous->next = own.next;
    else
        g_chargesList = own.next;
    if (own.next)
        own.next->previous = own.previous;
    own.next = own.previous = nullptr;
    // Under the lock, so that a query sees the counts either in the record or in the shared counters. The
    // total does not change: no threshold crossing to judge.
    Int bytes = own.bytes.load(std::memory_order_relaxed);
    Int blocks = own.blocks.load(std::memory_order_relaxed);
    g_systemAllocator._allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
    g_systemAllocator._usableBytes.fetch_add(bytes - blocks * TAGGED_BLOCK_PREFIX_BYTES, std::memory_order_relaxed);
    g_systemAllocator._blocksInUse.fetch_add(blocks, std::memory_order_relaxed);
    g_allocatedTotal.fetch_add(bytes, std::memory_order_relaxed);
    own.bytes.store(0, std::memory_order_relaxed);
    own.blocks.store(0, std::memory_order_relaxed);
    own.state = CHARGES::RETIRED;
    g_chargesLock.UnlockUntracked();
}

Int SystemAllocator::GetAllocatedBytes() const
{
    if (this != &g_systemAllocator)
        return _allocatedBytes.load(std::memory_order_relaxed);
    g_chargesLock.LockUntracked();
    Int bytes = _allocatedBytes.load(std::memory_order_relaxed) + SumThreadChargesLocked().bytes;
    g_chargesLock.UnlockUntracked();
    return bytes;
}

Int SystemAllocator::UsableSizeOf(const void* block)
{
    UInt64 word = *TaggedBlockOwnerWord(block);
    return Int(word & ~MAPPED_BLOCK) - TAGGED_BLOCK_PREFIX_BYTES;
}

Int SystemAllocator::ChargedBytes(Int size)
{
    Int charged = RoundUp(size + TAGGED_BLOCK_PREFIX_BYTES, BLOCK_ALIGNMENT);
    return charged >= LARGE_BLOCK_BYTES ? RoundUp(charged, PosixPageSize()) : charged;
}

void SystemAllocator::Destroy() {}

void* SystemAllocator::TryAlloc(Int size, Bool clear)
{
    Int charged = ChargedBytes(size);
    const SystemMemoryBackend* backend = Backend();
    void* base;
    UInt64 ownerWord;
    if (charged >= LARGE_BLOCK_BYTES)
    {
        base = backend->mapPages(charged);
        ownerWord = UInt64(charged) | MAPPED_BLOCK;
    }
    else
    {
        base = backend->heapAlloc(charged);
        ownerWord = UInt64(charged);
        if (base && (reinterpret_cast<UIntPtr>(base) & UIntPtr(BLOCK_ALIGNMENT - 1)))
        {
            backend->heapFree(base);
            base = nullptr;
        }
        if (base && clear)
            std::memset(base, 0, size_t(charged));
    }
    if (!base)
        return nullptr;
    void* block = BlockOf(base);
    *TaggedBlockOwnerWord(block) = ownerWord;
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, this);
    ClearHeader(block);
    Charge(charged, charged - TAGGED_BLOCK_PREFIX_BYTES, 1);
    return block;
}

void* SystemAllocator::Alloc(Int size, Bool clear, const SourceLocation*)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    return WithLowMemoryProtocol([&] { return TryAlloc(size, clear); });
}

void* SystemAllocator::TryRealloc(void* block, Int size)
{
    UInt64 oldWord = *TaggedBlockOwnerWord(block);
    Int oldCharged = Int(oldWord & ~MAPPED_BLOCK);
    Int charged = RoundUp(size + TAGGED_BLOCK_PREFIX_BYTES, BLOCK_ALIGNMENT);
    Bool wasMapped = (oldWord & MAPPED_BLOCK) != 0;
    Bool mapped = charged >= LARGE_BLOCK_BYTES;
    const SystemMemoryBackend* backend = Backend();
    if (mapped)
        charged = RoundUp(charged, PosixPageSize());
    if (wasMapped == mapped && (!mapped || charged == oldCharged || backend->remapPages))
    {
        if (mapped && charged == oldCharged)
            return block;
        void* base = mapped ? backend->remapPages(BaseOf(block), oldCharged, charged)
                            : backend->heapRealloc(BaseOf(block), charged);
        if (!base)
            return nullptr;
        if (!mapped && (reinterpret_cast<UIntPtr>(base) & UIntPtr(BLOCK_ALIGNMENT - 1)))
        {
            // Cannot happen with a 16-byte aligned heap; the block is lost rather than handed out misaligned.
            return nullptr;
        }
        void* moved = BlockOf(base);
        *TaggedBlockOwnerWord(moved) = UInt64(charged) | (mapped ? MAPPED_BLOCK : 0);
        WriteBlockOwnerTag(moved, BLOCK_OWNER_KIND::ALLOCATOR, this);
        Charge(charged - oldCharged, charged - oldCharged, 0);
        return moved;
    }
    // Between heap and mapping: a new block, the bytes and the header moved over.
    void* moved = TryAlloc(size, false);
    if (!moved)
        return nullptr;
    Int oldUsable = oldCharged - TAGGED_BLOCK_PREFIX_BYTES;
    std::memcpy(moved, block, size_t(oldUsable < size ? oldUsable : size));
    CopyHeader(moved, block);
    if (wasMapped)
        backend->unmapPages(BaseOf(block), oldCharged);
    else
        backend->heapFree(BaseOf(block));
    Charge(-oldCharged, -oldUsable, -1);
    return moved;
}

void* SystemAllocator::Realloc(void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return Alloc(size, false, location);
    if (FindBlockAllocator(block) != this)
        return PrivateReallocByMove(this, block, size, location);
    return WithLowMemoryProtocol([&] { return TryRealloc(block, size); });
}

void SystemAllocator::Free(void* block)
{
    if (!block || IsMemoryCrashMode())
        return;
    AllocatorBase* owner = FindBlockAllocator(block);
    if (owner != this)
    {
        FreeAnyBlock(block);
        return;
    }
    UInt64 word = *TaggedBlockOwnerWord(block);
    Int charged = Int(word & ~MAPPED_BLOCK);
    // A freed block's tag must not look valid to a second free.
    static_cast<UInt64*>(block)[-3] = 0;
    if (word & MAPPED_BLOCK)
        Backend()->unmapPages(BaseOf(block), charged);
    else
        Backend()->heapFree(BaseOf(block));
    Charge(-charged, -(charged - TAGGED_BLOCK_PREFIX_BYTES), -1);
}

Int SystemAllocator::GetBlockSize(const void* block)
{
    if (!block || IsMemoryCrashMode())
        return 0;
    AllocatorBase* owner = FindBlockAllocator(block);
    if (owner != this)
        return GetAnyBlockSize(block);
    return UsableSizeOf(block);
}

void* SystemAllocator::TryAllocatePages(Int bytes, Int alignment)
{
    Int page = PosixPageSize();
    const SystemMemoryBackend* backend = Backend();
    if (alignment <= page)
    {
        void* memory = backend->mapPages(bytes);
        if (memory)
            Charge(bytes, 0, 0);
        return memory;
    }
    Int span = bytes + alignment - page;
    char* memory = static_cast<char*>(backend->mapPages(span));
    if (!memory)
        return nullptr;
    UIntPtr begin = reinterpret_cast<UIntPtr>(memory);
    UIntPtr aligned = (begin + UIntPtr(alignment) - 1) & ~UIntPtr(alignment - 1);
    if (aligned > begin)
        backend->unmapPages(memory, Int(aligned - begin));
    UIntPtr end = begin + UIntPtr(span);
    UIntPtr alignedEnd = aligned + UIntPtr(bytes);
    if (end > alignedEnd)
        backend->unmapPages(reinterpret_cast<void*>(alignedEnd), Int(end - alignedEnd));
    Charge(bytes, 0, 0);
    return reinterpret_cast<void*>(aligned);
}

void* SystemAllocator::AllocatePages(Int bytes, Int alignment)
{
    if (bytes <= 0 || bytes > MAX_BLOCK_SIZE || alignment < 0 || alignment > MAX_BLOCK_SIZE ||
        (alignment & (alignment - 1)))
        return nullptr;
    bytes = RoundUp(bytes, PosixPageSize());
    return WithLowMemoryProtocol([&] { return TryAllocatePages(bytes, alignment); });
}

void SystemAllocator::FreePages(void* memory, Int bytes)
{
    if (!memory || bytes <= 0 || IsMemoryCrashMode())
        return;
    bytes = RoundUp(bytes, PosixPageSize());
    Backend()->unmapPages(memory, bytes);
    Charge(-bytes, 0, 0);
}

Int SystemAllocator::ReleaseUnused(Bool)
{
    return 0;
}

void SystemAllocator::GetStatistics(AllocatorStatistics* stats)
{
    if (!stats)
        return;
    ChargeSums own;
    const Bool shared = this == &g_systemAllocator;
    if (shared)
    {
        g_chargesLock.LockUntracked();
        own = SumThreadChargesLocked();
    }
    stats->bytesInUse += _usableBytes.load(std::memory_order_relaxed) + own.bytes - own.blocks * TAGGED_BLOCK_PREFIX_BYTES;
    stats->bytesHeld += _allocatedBytes.load(std::memory_order_relaxed) + own.bytes;
    stats->blocksInUse += _blocksInUse.load(std::memory_order_relaxed) + own.blocks;
    if (shared)
        g_chargesLock.UnlockUntracked();
}

Bool SystemAllocator::MergeInto(AllocatorBase*)
{
    // Shared by every thread: nothing is kept per thread that would have to move.
    return true;
}

Bool SystemAllocator::EnumerateBlocks(AllocatorBlockCallback, void*)
{
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// CLibraryAllocator
// ---------------------------------------------------------------------------------------------------------

void CLibraryAllocator::Destroy() {}

void* CLibraryAllocator::Alloc(Int size, Bool clear, const SourceLocation*)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    size_t bytes = size_t(size + TAGGED_BLOCK_PREFIX_BYTES);
    void* base = clear ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!base)
        return nullptr;
    if (reinterpret_cast<UIntPtr>(base) & UIntPtr(BLOCK_ALIGNMENT - 1))
    {
        std::free(base);
        return nullptr;
    }
    void* block = BlockOf(base);
    *TaggedBlockOwnerWord(block) = 0;
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, this);
    ClearHeader(block);
    _bytesInUse.fetch_add(Int(malloc_usable_size(base)) - TAGGED_BLOCK_PREFIX_BYTES, std::memory_order_relaxed);
    _blocksInUse.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* CLibraryAllocator::Realloc(void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return Alloc(size, false, location);
    if (FindBlockAllocator(block) != this)
        return PrivateReallocByMove(this, block, size, location);
    Int oldUsable = Int(malloc_usable_size(BaseOf(block)));
    void* base = std::realloc(BaseOf(block), size_t(size + TAGGED_BLOCK_PREFIX_BYTES));
    if (!base)
        return nullptr;
    void* moved = BlockOf(base);
    WriteBlockOwnerTag(moved, BLOCK_OWNER_KIND::ALLOCATOR, this);
    _bytesInUse.fetch_add(Int(malloc_usable_size(base)) - oldUsable, std::memory_order_relaxed);
    return moved;
}

void CLibraryAllocator::Free(void* block)
{
    if (!block)
        return;
    if (FindBlockAllocator(block) != this)
    {
        FreeAnyBlock(block);
        return;
    }
    char* base = BaseOf(block);
    _bytesInUse.fetch_sub(Int(malloc_usable_size(base)) - TAGGED_BLOCK_PREFIX_BYTES, std::memory_order_relaxed);
    _blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    static_cast<UInt64*>(block)[-3] = 0;
    std::free(base);
}

Int CLibraryAllocator::GetBlockSize(const void* block)
{
    if (!block)
        return 0;
    if (FindBlockAllocator(block) != this)
        return GetAnyBlockSize(block);
    return Int(malloc_usable_size(BaseOf(block))) - TAGGED_BLOCK_PREFIX_BYTES;
}

Int CLibraryAllocator::ReleaseUnused(Bool collectAll)
{
    if (collectAll)
        malloc_trim(0);
    return 0;
}

void CLibraryAllocator::GetStatistics(AllocatorStatistics* stats)
{
    if (!stats)
        return;
    Int inUse = _bytesInUse.load(std::memory_order_relaxed);
    stats->bytesInUse += inUse;
    stats->bytesHeld += inUse + _blocksInUse.load(std::memory_order_relaxed) * TAGGED_BLOCK_PREFIX_BYTES;
    stats->blocksInUse += _blocksInUse.load(std::memory_order_relaxed);
}

Bool CLibraryAllocator::MergeInto(AllocatorBase*)
{
    return true;
}

Bool CLibraryAllocator::EnumerateBlocks(AllocatorBlockCallback, void*)
{
    return false;
}

} // namespace zelvo
