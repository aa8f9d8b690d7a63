// The weak-reference services: the record of a block's slots and observers behind its weak-reference mark,
// registration and release of slots, the clearing that runs before a marked block is freed, and the transfer of
// slots to another block.
//
// Invariant: a slot is listed in the record of block B exactly when its word, without the lock bit, is B. Both
// change together under the record lock, and only by the slot's own lock holder or by a compare-exchange that
// finds the slot unlocked. So a listed slot is valid memory (its owner resets it before it goes away), and a
// slot's target is alive while the slot names it (the block is cleared from every slot before it is freed).
#include "zelvo/weakrefservices.h"

#include <cstring>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/output.h"
#include "zelvo/slotallocator.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

struct ObserverEntry
{
    MemoryBlockObserver function;
    void* context;
};

constexpr Int INLINE_SLOTS = 4;
constexpr Int FIRST_OBSERVERS = 2;

// The record behind a marked block (16-byte aligned, so its address leaves the mark bit free).
struct WeakRecord
{
    WeakRef** slots;
    Int slotCount;
    Int slotCapacity;
    ObserverEntry* observers;
    Int observerCount;
    Int observerCapacity;
    WeakRef* inlineSlots[INLINE_SLOTS];
};

constexpr SourceLocation LOCATION_RECORD{"weakrefservices_impl", 60, nullptr};
constexpr SourceLocation LOCATION_SLOTS{"weakrefservices_impl", 61, nullptr};
constexpr SourceLocation LOCATION_OBSERVERS{"weakrefservices_impl", 62, nullptr};
constexpr SourceLocation LOCATION_REGISTER{"weakrefservices_impl", 63, nullptr};
constexpr SourceLocation LOCATION_TRANSFER{"weakrefservices_impl", 64, nullptr};

// Guards every record and the record words of all blocks. Untracked: it is taken on the free path, where the
// spin tracker must not be asked to allocate.
constinit Spinlock g_lock;

class RecordLock
{
public:
    RecordLock() { g_lock.LockUntracked(); }
    ~RecordLock() { g_lock.UnlockUntracked(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
};

std::atomic_ref<UInt64> RecordWord(const void* block)
{
    return std::atomic_ref<UInt64>(*WeakMarkWordAddress(block));
}

// The record of a block, or null (also for a bare mark without a record). Under the lock.
WeakRecord* RecordOf(const void* block)
{
    UInt64 word = RecordWord(block).load(std::memory_order_acquire);
    if (!(word & WEAK_REFERENCE_MARK))
        return nullptr;
    return reinterpret_cast<WeakRecord*>(UIntPtr(word & ~UInt64(15)));
}

void Install(const void* block, WeakRecord* record)
{
    NoteWeakMark(block);
    RecordWord(block).store(UInt64(reinterpret_cast<UIntPtr>(record)) | WEAK_REFERENCE_MARK, std::memory_order_release);
}

void Uninstall(const void* block)
{
    RecordWord(block).store(0, std::memory_order_release);
}

Bool IsUnused(const WeakRecord* record)
{
    return record->slotCount == 0 && record->observerCount == 0;
}

// Memory for records and their arrays comes from the allocation hook and goes back outside the lock.
WeakRecord* AllocRecord()
{
    auto* record = static_cast<WeakRecord*>(HookAlloc(Int(sizeof(WeakRecord)), true, &LOCATION_RECORD));
    if (!record)
        return nullptr;
    record->slots = record->inlineSlots;
    record->slotCapacity = INLINE_SLOTS;
    return record;
}

void FreeRecord(WeakRecord* record)
{
    if (!record)
        return;
    if (record->slots != record->inlineSlots)
        HookFree(record->slots);
    HookFree(record->observers);
    HookFree(record);
}

// What a registration may need before it can be made under the lock: a record for a block that has none, and
// larger slot or observer arrays. Allocated with no lock held; what is left over is freed the same way.
struct Spare
{
    WeakRecord* record = nullptr;
    WeakRef** slots = nullptr;
    Int slotCapacity = 0;
    ObserverEntry* observers = nullptr;
    Int observerCapacity = 0;
    // The array a registration replaced (one per locked section at most), freed once the lock is left.
    void* retired = nullptr;

    Spare() = default;
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare()
    {
        FreeRecord(record);
        HookFree(slots);
        HookFree(observers);
        FreeRetired();
    }

    void Retire(void* block)
    {
        ZELVO_ASSERT(!retired);
        retired = block;
    }
    void FreeRetired() { HookFree(ClearPointer(retired)); }
};

// What the lock holder found missing.
enum class NEED
{
    NOTHING,
    RECORD,
    SLOTS,
    OBSERVERS,
};

Int GrownCapacity(Int capacity, Int needed)
{
    Int grown = capacity < 4 ? 4 : capacity * 2;
    return grown < needed ? needed : grown;
}

// Allocates what the lock holder found missing; false when memory runs out.
Bool Provide(Spare& spare, NEED need, Int capacity)
{
    switch (need)
    {
    case NEED::RECORD:
        spare.record = AllocRecord();
        return spare.record != nullptr;
    case NEED::SLOTS:
        HookFree(ClearPointer(spare.slots));
        spare.slots = static_cast<WeakRef**>(HookAlloc(capacity * Int(sizeof(WeakRef*)), false, &LOCATION_SLOTS));
        spare.slotCapacity = spare.slots ? capacity : 0;
        return spare.slots != nullptr;
    case NEED::OBSERVERS:
        HookFree(ClearPointer(spare.observers));
        spare.observers =
            static_cast<ObserverEntry*>(HookAlloc(capacity * Int(sizeof(ObserverEntry)), false, &LOCATION_OBSERVERS));
        spare.observerCapacity = spare.observers ? capacity : 0;
        return spare.observers != nullptr;
    case NEED::NOTHING:
        break;
    }
    return true;
}

// The record of block, installing the spare one when it has none. Under the lock.
WeakRecord* RecordForRegistration(const void* block, Spare& spare)
{
    WeakRecord* record = RecordOf(block);
    if (!record && spare.record)
    {
        record = ClearPointer(spare.record);
        Install(block, record);
    }
    return record;
}

// Room for `extra` more slots in a record, from the spare array when it is large enough. Under the lock.
NEED MakeSlotRoom(WeakRecord* record, Int extra, Spare& spare, Int& capacity)
{
    Int needed = record->slotCount + extra;
    if (needed <= record->slotCapacity)
        return NEED::NOTHING;
    if (spare.slots && spare.slotCapacity >= needed)
    {
        if (record->slotCount > 0)
            std::memcpy(spare.slots, record->slots, size_t(record->slotCount) * sizeof(WeakRef*));
        if (record->slots != record->inlineSlots)
            spare.Retire(record->slots);
        record->slots = ClearPointer(spare.slots);
        record->slotCapacity = spare.slotCapacity;
        spare.slotCapacity = 0;
        return NEED::NOTHING;
    }
    capacity = GrownCapacity(record->slotCapacity, needed);
    return NEED::SLOTS;
}

// Lists slot in block's record and points it at block, or tells what is missing. Under the lock; the slot is
// null and not locked by anyone else.
NEED TryRegister(const void* block, WeakRef& slot, Spare& spare, Int& capacity)
{
    WeakRecord* record = RecordForRegistration(block, spare);
    if (!record)
        return NEED::RECORD;
    NEED need = MakeSlotRoom(record, 1, spare, capacity);
    if (need != NEED::NOTHING)
        return need;
    record->slots[record->slotCount++] = &slot;
    slot.PrivateGetWord().store(reinterpret_cast<UIntPtr>(block), std::memory_order_release);
    return NEED::NOTHING;
}

// Takes out a listed slot. Under the lock. The record, when it is no longer used, is uninstalled and answered
// for the caller to free after the lock.
WeakRecord* Unlist(const void* block, const WeakRef* slot)
{
    WeakRecord* record = RecordOf(block);
    if (!record)
        return nullptr;
    for (Int i = record->slotCount - 1; i >= 0; --i)
    {
        if (record->slots[i] == slot)
        {
            record->slots[i] = record->slots[--record->slotCount];
            break;
        }
    }
    if (!IsUnused(record))
        return nullptr;
    Uninstall(block);
    return record;
}

void ReportWaitEnd(SpinWaitRecord& wait)
{
    if (wait.count == 0 || !detail::ReadFlag(g_trackCpuYield))
        return;
    if (CpuYieldFunction delegate = g_CpuYieldDelegate.load(std::memory_order_acquire))
    {
        wait.count = SPIN_WAIT_ENDED;
        delegate(reinterpret_cast<UIntPtr>(&wait), wait.address);
    }
}

// Sets the lock bit of a slot, waiting while another thread holds it; the slot's target, or 0 for an empty
// slot (then nothing is locked).
UIntPtr LockSlot(std::atomic<UIntPtr>& word)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &word};
    UIntPtr seen = word.load(std::memory_order_relaxed);
    for (;;)
    {
        if (seen == 0)
            break;
        if (seen & WeakRef::LOCK_BIT)
        {
            PrivateSpinBackoff(&wait);
            seen = word.load(std::memory_order_relaxed);
            continue;
        }
        if (word.compare_exchange_weak(seen, seen | WeakRef::LOCK_BIT, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            break;
    }
    ReportWaitEnd(wait);
    return seen;
}

Error OutOfMemory(const SourceLocation& location)
{
    return CreateOutOfMemoryError(location);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Strong reads
// ---------------------------------------------------------------------------------------------------------

void* PrivateLoadLockedRefSlow(std::atomic<UIntPtr>& slot)
{
    UIntPtr word = LockSlot(slot);
    if (word == 0)
        return nullptr;
    void* target = reinterpret_cast<void*>(word);
    Bool taken = PrivateAddReferenceIfAlive(target);
    slot.store(word, std::memory_order_release);
    return taken ? target : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------------------------------------

void WeakRef::PrivateReset()
{
    UIntPtr word = LockSlot(_word);
    if (word == 0)
        return;
    WeakRecord* unused;
    {
        RecordLock lock;
        unused = Unlist(reinterpret_cast<const void*>(word), this);
        _word.store(0, std::memory_order_release);
    }
    FreeRecord(unused);
}

Result<void> WeakRef::CopyFrom(const WeakRef& source)
{
    if (&source == this)
        return OK;
    Reset();
    Spare spare;
    for (;;)
    {
        // The source stays locked while this slot is listed, so its target cannot be cleared meanwhile; the
        // lock bit is let go before anything is allocated.
        UIntPtr word = LockSlot(source._word);
        if (word == 0)
            return OK;
        Int capacity = 0;
        NEED need;
        {
            RecordLock lock;
            need = TryRegister(reinterpret_cast<const void*>(word), *this, spare, capacity);
        }
        source._word.store(word, std::memory_order_release);
        if (need == NEED::NOTHING)
            return OK;
        if (!Provide(spare, need, capacity))
            return OutOfMemory(LOCATION_REGISTER);
    }
}

void WeakRef::MoveFrom(WeakRef& source)
{
    if (&source == this)
        return;
    Reset();
    UIntPtr word = LockSlot(source._word);
    if (word == 0)
        return;
    const void* block = reinterpret_cast<const void*>(word);
    {
        RecordLock lock;
        WeakRecord* record = RecordOf(block);
        Bool listed = false;
        for (Int i = 0; record && i < record->slotCount; ++i)
        {
            if (record->slots[i] == &source)
            {
                record->slots[i] = this;
                listed = true;
                break;
            }
        }
        // A slot that was never listed is not taken over: an unlisted slot would outlive its target.
        _word.store(listed ? word : 0, std::memory_order_release);
        source._word.store(0, std::memory_order_release);
    }
}

Result<void> WeakRefServices::AddWeakReference(WeakRef& slot, const void* target)
{
    slot.Reset();
    if (!target)
        return OK;
    Spare spare;
    for (;;)
    {
        Int capacity = 0;
        NEED need;
        {
            RecordLock lock;
            need = TryRegister(target, slot, spare, capacity);
        }
        if (need == NEED::NOTHING)
            return OK;
        if (!Provide(spare, need, capacity))
            return OutOfMemory(LOCATION_REGISTER);
    }
}

Bool WeakRefServices::AddObserver(void* block, MemoryBlockObserver observer, void* context)
{
    if (!block || !observer)
        return false;
    Spare spare;
    for (;;)
    {
        NEED need = NEED::NOTHING;
        Int capacity = 0;
        {
            RecordLock lock;
            WeakRecord* record = RecordForRegistration(block, spare);
            if (!record)
            {
                need = NEED::RECORD;
            }
            else if (record->observerCount == record->observerCapacity)
            {
                if (spare.observers && spare.observerCapacity > record->observerCount)
                {
                    if (record->observerCount > 0)
                        std::memcpy(spare.observers, record->observers,
                                    size_t(record->observerCount) * sizeof(ObserverEntry));
                    if (record->observers)
                        spare.Retire(record->observers);
                    record->observers = ClearPointer(spare.observers);
                    record->observerCapacity = spare.observerCapacity;
                    spare.observerCapacity = 0;
                }
                else
                {
                    need = NEED::OBSERVERS;
                    capacity = record->observerCapacity ? record->observerCapacity * 2 : FIRST_OBSERVERS;
                }
            }
            if (need == NEED::NOTHING)
            {
                record->observers[record->observerCount++] = ObserverEntry{observer, context};
                return true;
            }
            // A record installed for this call and still empty is not left behind as a mark.
            if (record && IsUnused(record))
            {
                Uninstall(block);
                spare.record = record;
            }
        }
        if (!Provide(spare, need, capacity))
            return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Clearing
// ---------------------------------------------------------------------------------------------------------

Bool WeakRefServices::ClearAllWeakReferences(void* block)
{
    if (!block)
        return true;
    for (;;)
    {
        // The slots: each unlocked one is set to null and unlisted in one step; a locked one (a reader, or a
        // reset waiting for the lock) is tried again after the lock was let go.
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, block};
        for (;;)
        {
            Bool done;
            {
                RecordLock lock;
                WeakRecord* record = RecordOf(block);
                if (!record)
                    break;
                const UIntPtr target = reinterpret_cast<UIntPtr>(block);
                for (Int i = record->slotCount - 1; i >= 0; --i)
                {
                    UIntPtr expected = target;
                    if (record->slots[i]->PrivateGetWord().compare_exchange_strong(
                            expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
                        record->slots[i] = record->slots[--record->slotCount];
                }
                done = record->slotCount == 0;
            }
            if (done)
                break;
            PrivateSpinBackoff(&wait);
        }
        ReportWaitEnd(wait);

        // No slot names the block any more, so no reader can reach it from here on.
        WeakRecord* record = nullptr;
        Bool referenced;
        {
            RecordLock lock;
            WeakRecord* current = RecordOf(block);
            referenced = ReferenceCountWord(block) >= REFERENCE_ONE;
            if (!referenced || !current || IsUnused(current))
            {
                // Dying: the record leaves the block before its observers run, so each runs once. Still
                // referenced: a record with observers stays for the block's real end; a bare mark goes.
                Uninstall(block);
                record = current;
            }
        }
        if (referenced)
        {
            FreeRecord(record);
            return false;
        }

        MEMORY_OBSERVER_FLAGS flags = MEMORY_OBSERVER_FLAGS::DEFAULT;
        if (record)
        {
            for (Int i = 0; i < record->observerCount; ++i)
            {
                const ObserverEntry& entry = record->observers[i];
                MEMORY_OBSERVER_FLAGS answer = entry.function(entry.context, block, flags);
                if (HasAny(answer, MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP))
                {
                    if (HasAny(flags, MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP))
                        ZELVO_STOP("The creator already has asked for exclusive ownership");
                    flags = flags | MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP;
                }
            }
            FreeRecord(record);
        }
        if (HasAny(flags, MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP))
            return false;
        // An observer that registered anew with the dying block is cleared in the next round.
        if (!HasWeakReferenceMark(block))
            return true;
    }
}

Bool WeakRefServices::HasWeakReferences(const void* block)
{
    return GetWeakReferenceCount(block) > 0;
}

Int WeakRefServices::GetWeakReferenceCount(const void* block)
{
    if (!block || !HasWeakReferenceMark(block))
        return 0;
    RecordLock lock;
    WeakRecord* record = RecordOf(block);
    return record ? record->slotCount : 0;
}

Result<void> WeakRefServices::TransferAllWeakReferences(const void* from, const void* to)
{
    if (!to)
        return IllegalArgumentCondition(LOCATION_TRANSFER, "to");
    if (!from || from == to)
        return OK;
    Spare spare;
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, from};
    for (;;)
    {
        NEED need = NEED::NOTHING;
        Int capacity = 0;
        Bool done = false;
        WeakRecord* unused = nullptr;
        {
            RecordLock lock;
            WeakRecord* source = RecordOf(from);
            if (!source || source->slotCount == 0)
                break;
            WeakRecord* target = RecordForRegistration(to, spare);
            if (!target)
                need = NEED::RECORD;
            else
                need = MakeSlotRoom(target, source->slotCount, spare, capacity);
            if (need == NEED::NOTHING)
            {
                const UIntPtr oldTarget = reinterpret_cast<UIntPtr>(from);
                for (Int i = source->slotCount - 1; i >= 0; --i)
                {
                    WeakRef* slot = source->slots[i];
                    UIntPtr expected = oldTarget;
                    if (slot->PrivateGetWord().compare_exchange_strong(expected, reinterpret_cast<UIntPtr>(to),
                                                                       std::memory_order_acq_rel,
                                                                       std::memory_order_relaxed))
                    {
                        target->slots[target->slotCount++] = slot;
                        source->slots[i] = source->slots[--source->slotCount];
                    }
                }
                done = source->slotCount == 0;
                if (done && IsUnused(source))
                {
                    Uninstall(from);
                    unused = source;
                }
            }
            else if (target && IsUnused(target))
            {
                Uninstall(to);
                spare.record = target;
            }
        }
        FreeRecord(unused);
        spare.FreeRetired();
        if (done)
            break;
        if (need == NEED::NOTHING)
            PrivateSpinBackoff(&wait);
        else if (!Provide(spare, need, capacity))
            return OutOfMemory(LOCATION_TRANSFER);
    }
    ReportWaitEnd(wait);
    return OK;
}

} // namespace zelvo
