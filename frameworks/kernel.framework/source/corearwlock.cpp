// The core reader-writer lock slots: the blocks and their free-slot queues, the slot allocator, the four lock
// operations, and the per-thread dense index and request slots they rely on.
#include "corearwlock.h"

#include <cstring>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

namespace
{

constexpr SourceLocation LOCATION_SEGMENT{"corearwlock", 1, nullptr};
constexpr SourceLocation LOCATION_BITMAPS{"corearwlock", 2, nullptr};

// A waiter for a busy request slot runs a stranded closed batch itself after this many spins.
constexpr UInt32 RUN_STRANDED_BATCH_AFTER_SPINS = 4096;

constinit RWLockSlotAllocator g_slotAllocator{};

RWLockSlotBlock& FallbackBlock()
{
    // The fallback block holds no bitmaps (capacity 0): every thread takes a fallback slot exclusively.
    static RWLockSlotBlock block;
    return block;
}

// Aligns a raw block of bytes + 63 to a cache line.
template <typename T> T* AlignToLine(void* memory)
{
    return reinterpret_cast<T*>((reinterpret_cast<UIntPtr>(memory) + 63) & ~UIntPtr(63));
}

void DestroyBlock(RWLockSlotBlock& block)
{
    if (block.bitmapMemory)
        HookFree(block.bitmapMemory);
    block.~RWLockSlotBlock();
}

void FreeAllBlocksLocked(RWLockSlotAllocator& allocator)
{
    allocator.current.store(nullptr, std::memory_order_release);
    for (RWLockSlotAllocator::Segment* segment = allocator.firstSegment; segment;)
    {
        RWLockSlotAllocator::Segment* next = segment->next;
        for (Int i = 0; i < segment->used; ++i)
            DestroyBlock(segment->blocks[i]);
        HookFree(segment->memory);
        segment = next;
    }
    allocator.firstSegment = nullptr;
    allocator.lastSegment = nullptr;
}

template <typename VISIT> RWLockSlotBlock* FindBlock(RWLockSlotAllocator& allocator, VISIT&& visit)
{
    for (RWLockSlotAllocator::Segment* segment = allocator.firstSegment; segment; segment = segment->next)
        for (Int i = 0; i < segment->used; ++i)
            if (visit(segment->blocks[i]))
                return &segment->blocks[i];
    return nullptr;
}

// Appends a block (and a segment when the last one is full) under the allocator lock and takes its first
// number; null and -1 when memory runs out.
RWLockSlotBlock* AppendBlock(RWLockSlotAllocator& allocator, Int16& number)
{
    number = -1;
    RWLockSlotAllocator::Segment* segment = allocator.lastSegment;
    Bool freshSegment = false;
    if (!segment || segment->used == RWLockSlotAllocator::BLOCKS_PER_SEGMENT)
    {
        void* memory = HookAlloc(Int(sizeof(RWLockSlotAllocator::Segment)) + 63, false, &LOCATION_SEGMENT);
        if (!memory)
            return nullptr;
        segment = AlignToLine<RWLockSlotAllocator::Segment>(memory);
        segment->memory = memory;
        segment->next = nullptr;
        segment->used = 0;
        freshSegment = true;
    }
    RWLockSlotBlock* block = new (&segment->blocks[segment->used]) RWLockSlotBlock();
    block->InitQueue();
    if (allocator.bitmapCount == 0)
    {
        const Int twice = 2 * g_rwLockJobThreadCount.load(std::memory_order_relaxed);
        allocator.bitmapCount = twice >= 65 ? twice : 64;
    }
    const Int capacity =
        allocator.bitmapCount > RWLockSlotBlock::SLOTS ? allocator.bitmapCount : RWLockSlotBlock::SLOTS;
    // Every reserved bitmap is zeroed now, so growing the count later needs no clearing.
    block->bitmapMemory = HookAlloc(capacity * Int(sizeof(RWLockThreadBitmap)) + 63, true, &LOCATION_BITMAPS);
    if (!block->bitmapMemory)
    {
        block->~RWLockSlotBlock();
        if (freshSegment)
            HookFree(segment->memory);
        return nullptr;
    }
    block->bitmaps = AlignToLine<RWLockThreadBitmap>(block->bitmapMemory);
    block->bitmapCapacity = capacity;
    block->bitmapCount.store(allocator.bitmapCount, std::memory_order_release);
    if (freshSegment)
    {
        if (allocator.lastSegment)
            allocator.lastSegment->next = segment;
        else
            allocator.firstSegment = segment;
        allocator.lastSegment = segment;
    }
    ++segment->used;
    number = block->Dequeue();
    return block;
}

void FillSlot(RWLockSlot* slot, RWLockSlotBlock* block, Int16 number)
{
    if (number < 0 || !block)
    {
        slot->block = &FallbackBlock();
        slot->index = -1;
        slot->byteIndex = 0;
        new (&slot->small.fallbackWord) Spinlock();
        slot->writeWord = &slot->small.fallbackWord;
        return;
    }
    slot->block = block;
    slot->index = number;
    slot->byteIndex = UInt16(number >> 3);
    const UChar bit = UChar(0x80 >> (number & 7));
    slot->small.masks = RWLockSlot::Masks{bit, UChar(~bit), 0};
    slot->writeWord = &block->writeWords[number];
}

// Whether any thread's bit of slot is set in its block's bitmaps.
Bool AnyReader(const RWLockSlot* slot)
{
    const RWLockSlotBlock* block = slot->block;
    const Int count = block->bitmapCount.load(std::memory_order_acquire);
    const UChar mask = slot->small.masks.bitMask;
    for (Int t = 0; t < count; ++t)
        if (block->bitmaps[t].bytes[slot->byteIndex].load(std::memory_order_seq_cst) & mask)
            return true;
    return false;
}

// Takes the write word, then reads it once more in the sequentially consistent order: a reader whose read of
// the word missed the take read it before that load, so its bit, stored sequentially consistent before its own
// read, is seen by the reads of the reader bits that follow here.
void TakeWriteWord(RWLockSlot* slot)
{
    slot->writeWord->Lock();
    (void)slot->writeWord->IsHeldSequential();
}

// The calling thread's byte of the slot's bitmaps; null when its dense index is beyond the block's bitmaps,
// and it then reads exclusively through the write word.
std::atomic<UChar>* ReaderByte(const RWLockSlot* slot)
{
    RWLockSlotBlock* block = slot->block;
    // A thread without an index (its record is still being made, or could not be) counts as beyond them.
    const Int thread = GetCurrentDenseThreadIndex();
    return UInt64(thread) < UInt64(block->bitmapCapacity) ? &block->bitmaps[thread].bytes[slot->byteIndex] : nullptr;
}

Bool IsUsable(const RWLockSlot* slot)
{
    if (slot && slot->block && slot->writeWord) [[likely]]
        return true;
    OutputAssertionFailed("slot != nullptr && slot was allocated by AllocRWLockSlot", __LINE__, __FILE__);
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Dense thread indices
// ---------------------------------------------------------------------------------------------------------

// A test's replacement of the calling thread's index (-1: the record's own).
constinit thread_local Int t_denseIndexOverride = -1;

// ---------------------------------------------------------------------------------------------------------
// Request slots
// ---------------------------------------------------------------------------------------------------------

LockRequestSlot* DisabledRequestSlots()
{
    static LockRequestSlot* const slots = []
    {
        static LockRequestSlot storage[LOCK_REQUEST_SLOTS];
        for (LockRequestSlot& slot : storage)
            slot.request.link.store(LockRequestSlot::DISABLED, std::memory_order_relaxed);
        return storage;
    }();
    return slots;
}

} // namespace

std::atomic<Int> g_rwLockJobThreadCount{0};

// ---------------------------------------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------------------------------------

RWLockSlotBlock::RWLockSlotBlock(RWLockSlotBlock&&) noexcept
{
    ZELVO_STOP("");
}

void RWLockSlotBlock::InitQueue()
{
    for (Int k = 0; k < SLOTS; ++k)
        cells[k].sequence.store(UInt16(k), std::memory_order_relaxed);
    enqueuePosition.store(0, std::memory_order_relaxed);
    dequeuePosition.store(0, std::memory_order_relaxed);
    for (Int k = 0; k < SLOTS; ++k)
        (void)Enqueue(Int16(k));
}

Bool RWLockSlotBlock::Enqueue(Int16 value)
{
    for (;;)
    {
        Int64 position = enqueuePosition.load(std::memory_order_relaxed);
        Cell& cell = cells[position & MASK];
        const Int16 difference = Int16(UInt16(cell.sequence.load(std::memory_order_acquire) - UInt16(position)));
        if (difference == 0)
        {
            if (enqueuePosition.compare_exchange_weak(position, Int64(Int16(position + 1)), std::memory_order_relaxed,
                                                      std::memory_order_relaxed))
            {
                cell.value = UInt16(value);
                cell.sequence.store(UInt16(position + 1), std::memory_order_release);
                return true;
            }
        }
        else if (difference < 0)
            return false;
    }
}

Int16 RWLockSlotBlock::Dequeue()
{
    for (;;)
    {
        Int64 position = dequeuePosition.load(std::memory_order_relaxed);
        Cell& cell = cells[position & MASK];
        const Int16 difference = Int16(UInt16(cell.sequence.load(std::memory_order_acquire) - UInt16(position)));
        if (difference == 1)
        {
            if (dequeuePosition.compare_exchange_weak(position, Int64(Int16(position + 1)), std::memory_order_relaxed,
                                                      std::memory_order_relaxed))
            {
                const Int16 value = Int16(cell.value);
                cell.sequence.store(UInt16(position + SLOTS), std::memory_order_release);
                return value;
            }
        }
        else if (difference < 1)
            return -1;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The allocator
// ---------------------------------------------------------------------------------------------------------

RWLockSlotBlock* GetRWLockFallbackBlock()
{
    return &FallbackBlock();
}

void ReserveRWLockThreadIndex(Int index)
{
    RWLockSlotAllocator& allocator = g_slotAllocator;
    allocator.lock.LockUntracked();
    if (allocator.bitmapCount <= index)
    {
        const Int count = (index & ~Int(7)) + 8;
        allocator.bitmapCount = count;
        (void)FindBlock(allocator,
                        [count](RWLockSlotBlock& block)
                        {
                            if (block.bitmapCapacity >= count)
                            {
                                if (block.bitmapCount.load(std::memory_order_relaxed) < count)
                                    block.bitmapCount.store(count, std::memory_order_release);
                            }
                            else
                            {
                                // A closed block covers every index its capacity can; higher ones lock it
                                // exclusively.
                                block.bitmapCount.store(block.bitmapCapacity, std::memory_order_release);
                                block.closed.store(1, std::memory_order_release);
                            }
                            return false;
                        });
    }
    allocator.lock.UnlockUntracked();
}

void FreeRWLockSlotBlocks()
{
    RWLockSlotAllocator& allocator = g_slotAllocator;
    allocator.lock.LockUntracked();
    FreeAllBlocksLocked(allocator);
    allocator.lock.UnlockUntracked();
}

Int GetRWLockBitmapCount()
{
    RWLockSlotAllocator& allocator = g_slotAllocator;
    allocator.lock.LockUntracked();
    const Int count = allocator.bitmapCount;
    allocator.lock.UnlockUntracked();
    return count;
}

void PrivateResetRWLockSlotAllocator()
{
    RWLockSlotAllocator& allocator = g_slotAllocator;
    allocator.lock.LockUntracked();
    FreeAllBlocksLocked(allocator);
    allocator.bitmapCount = 0;
    allocator.lock.UnlockUntracked();
}

namespace
{
// What remains at process exit is freed with the process's statics.
struct FreeBlocksAtExit
{
    ~FreeBlocksAtExit() { FreeRWLockSlotBlocks(); }
} g_freeBlocksAtExit;
} // namespace

// ---------------------------------------------------------------------------------------------------------
// The lock operations
// ---------------------------------------------------------------------------------------------------------

void LockServicesImpl::AllocRWLockSlot(RWLockSlot* slot)
{
    if (!slot)
    {
        OutputAssertionFailed("slot != nullptr", __LINE__, __FILE__);
        return;
    }
    RWLockSlotAllocator& allocator = g_slotAllocator;
    Int16 number = -1;
    RWLockSlotBlock* served = allocator.current.load(std::memory_order_acquire);
    if (served && !served->IsClosed())
        number = served->Dequeue();
    if (number < 0)
    {
        allocator.lock.LockUntracked();
        served = FindBlock(allocator,
                           [&number](RWLockSlotBlock& block)
                           {
                               if (block.IsClosed())
                                   return false;
                               number = block.Dequeue();
                               return number >= 0;
                           });
        if (!served)
            served = AppendBlock(allocator, number);
        allocator.current.store(served, std::memory_order_release);
        allocator.lock.UnlockUntracked();
    }
    FillSlot(slot, served, number);
}

void LockServicesImpl::FreeRWLockSlot(RWLockSlot* slot)
{
    if (!slot || slot->index < 0 || !slot->block)
        return;
    // A full queue means the number was freed twice: it is dropped.
    (void)slot->block->Enqueue(slot->index);
}

void LockServicesImpl::ARWReadLock(RWLockSlot* slot)
{
    if (!IsUsable(slot)) [[unlikely]]
        return;
    std::atomic<UChar>* own = ReaderByte(slot);
    if (!own)
    {
        slot->writeWord->Lock();
        return;
    }
    std::atomic<UChar>& byte = *own;
    const UChar bit = slot->small.masks.bitMask;
    // Only this thread writes its bitmap, so a plain read of the byte is current. The sequentially consistent
    // store and load are the fence between the bit and the write word.
    byte.store(UChar(byte.load(std::memory_order_relaxed) | bit), std::memory_order_seq_cst);
    if (!slot->writeWord->IsHeldSequential()) [[likely]]
        return;
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, slot->writeWord};
    do
    {
        // A writer waits only for readers that were inside before it: step out until it is done.
        byte.store(UChar(byte.load(std::memory_order_relaxed) & ~bit), std::memory_order_release);
        while (slot->writeWord->Word() != 0)
            PrivateSpinBackoff(&wait);
        byte.store(UChar(byte.load(std::memory_order_relaxed) | bit), std::memory_order_seq_cst);
    } while (slot->writeWord->IsHeldSequential());
    PrivateReportSpinWaitEnd(wait);
}

void LockServicesImpl::ARWReadUnlock(RWLockSlot* slot)
{
    if (!IsUsable(slot)) [[unlikely]]
        return;
    std::atomic<UChar>* own = ReaderByte(slot);
    if (!own)
    {
        slot->writeWord->Unlock();
        return;
    }
    own->store(UChar(own->load(std::memory_order_relaxed) & slot->small.masks.clearMask), std::memory_order_release);
}

void LockServicesImpl::ARWWriteLock(RWLockSlot* slot)
{
    if (!IsUsable(slot)) [[unlikely]]
        return;
    TakeWriteWord(slot);
    RWLockSlotBlock* block = slot->block;
    const Int count = block->bitmapCount.load(std::memory_order_acquire);
    const UChar bit = slot->small.masks.bitMask;
    for (Int t = 0; t < count; ++t)
    {
        const std::atomic<UChar>& byte = block->bitmaps[t].bytes[slot->byteIndex];
        if (!(byte.load(std::memory_order_seq_cst) & bit)) [[likely]]
            continue;
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &byte};
        while (byte.load(std::memory_order_seq_cst) & bit)
            PrivateSpinBackoff(&wait);
        PrivateReportSpinWaitEnd(wait);
    }
}

void LockServicesImpl::ARWWriteUnlock(RWLockSlot* slot)
{
    if (!IsUsable(slot)) [[unlikely]]
        return;
    slot->writeWord->Unlock();
}

Bool LockServicesImpl::ARWAttemptWriteLock(RWLockSlot* slot)
{
    if (!IsUsable(slot)) [[unlikely]]
        return false;
    if (AnyReader(slot))
        return false;
    TakeWriteWord(slot);
    if (AnyReader(slot))
    {
        slot->writeWord->Unlock();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The calling thread's dense index and request slots
// ---------------------------------------------------------------------------------------------------------

Int GetCurrentDenseThreadIndex()
{
    if (const Int forced = t_denseIndexOverride; forced >= 0) [[unlikely]]
        return forced;
    CoreThread* record = GetCurrentCoreThread();
    return record ? Int(record->denseIndex.load(std::memory_order_acquire)) : -1;
}

Int PrivateSetCurrentDenseThreadIndex(Int index)
{
    const Int previous = GetCurrentDenseThreadIndex();
    if (index >= 0)
        ReserveRWLockThreadIndex(index);
    t_denseIndexOverride = index;
    return previous;
}

LockRequestSlot* GetCurrentLockRequestSlots()
{
    CoreThread* record = GetCurrentCoreThread();
    // Without a record of its own (the dummy record's slots are disabled too) every call runs synchronously.
    return record ? record->lockRequests : DisabledRequestSlots();
}

void WaitForLockRequestSlots(LockRequestSlot* slots)
{
    if (!slots || slots == DisabledRequestSlots())
        return;
    for (Int i = 0; i < LOCK_REQUEST_SLOTS; ++i)
    {
        LockRequestSlot& slot = slots[i];
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &slot.request.link};
        for (;;)
        {
            const UIntPtr link = slot.request.link.load(std::memory_order_acquire);
            if (link == CombiningQueueLock::LINK_RAN || link == LockRequestSlot::DISABLED)
                break;
            // Enqueue requests alone in a closed batch run only at the next call on their lock, which may
            // never come: run them here.
            if (wait.count >= RUN_STRANDED_BATCH_AFTER_SPINS &&
                CombiningQueueLock::PrivateRunClosedBatch(slot.lock.load(std::memory_order_acquire)))
                continue;
            PrivateSpinBackoff(&wait);
        }
    }
}

} // namespace zelvo
