// Weak references and memory-block observers. A WeakRef is one pointer word registered with the weak-reference
// services: it names a counted block without holding a reference, and the services clear it when the block dies.
// A reader turns it into a strong reference by locking the word (bit 0), taking a reference only while the
// block's count word is at least one reference, and unlocking. An observer is told once, before a block's
// destructor runs, that the block is about to be freed, and may keep it.
//
// A block with weak references or observers carries the weak-reference mark (bit 0 of the word at -16); the rest
// of that word points at the block's record of slots and observers. Freeing a marked block through the memory
// layer (System::Free, System::PrivateFreeWithDestructor, System::Realloc) first calls ClearAllWeakReferences.
//
// Locking: one lock guards every record. It is never held while memory is allocated or freed, nor while an
// observer runs, and it is never waited for while a slot's lock bit is held by the waiter's own service call:
// a service that finds a slot locked lets go of the record lock and tries again.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"
#include "zelvo/result.h"

namespace zelvo
{

// The answer of a memory-block observer.
enum class MEMORY_OBSERVER_FLAGS : Int32
{
    DEFAULT = 0,
    // The observer takes the block over: it is neither destroyed nor freed.
    EXCLUSIVE_OWNERSHIP = 1,
};
ZELVO_FLAG_ENUM_OPERATORS(MEMORY_OBSERVER_FLAGS)

// Called with (context, block, flags answered by the observers before it) when block is about to be freed.
using MemoryBlockObserver = MEMORY_OBSERVER_FLAGS (*)(void* context, void* block, MEMORY_OBSERVER_FLAGS flags);

// A weak-reference slot: the target's address, bit 0 its lock. Not copyable (a copy may fail: use CopyFrom);
// moving hands the registration on, so arrays of slots may grow.
class WeakRef
{
public:
    static constexpr UIntPtr LOCK_BIT = 1;

    constexpr WeakRef() = default;
    WeakRef(const WeakRef&) = delete;
    WeakRef& operator=(const WeakRef&) = delete;
    WeakRef(WeakRef&& other) noexcept { MoveFrom(other); }
    WeakRef& operator=(WeakRef&& other) noexcept
    {
        MoveFrom(other);
        return *this;
    }
    ~WeakRef() { Reset(); }

    // Unregisters the slot when it points somewhere and sets it to null.
    void Reset()
    {
        if (_word.load(std::memory_order_acquire) != 0)
            PrivateReset();
    }
    // Clears this slot, then points it at the source's target and registers it; OutOfMemoryError when the
    // registration cannot be made (this slot stays null).
    [[nodiscard]] Result<void> CopyFrom(const WeakRef& source);
    // Clears this slot, then takes over the source's registration; the source is null afterwards.
    void MoveFrom(WeakRef& source);

    // The target as the word names it, without a reference: only for identity checks, never for use.
    const void* PrivateGetTarget() const
    {
        return reinterpret_cast<const void*>(_word.load(std::memory_order_acquire) & ~LOCK_BIT);
    }
    Bool IsEmpty() const { return _word.load(std::memory_order_acquire) == 0; }
    // The raw word, for the services and for readers of plain lock-bit pointer slots.
    std::atomic<UIntPtr>& PrivateGetWord() const { return _word; }

    // All bytes zero is the empty slot.
    static constexpr Bool ZERO_IS_DEFAULT = true;

private:
    void PrivateReset();

    mutable std::atomic<UIntPtr> _word{0};
};
static_assert(sizeof(WeakRef) == 8, "a weak reference is one word");

struct WeakRefServices
{
    // Points slot at target (a counted block the caller holds a reference to) and registers it; the slot is
    // cleared first. A null target only clears it. OutOfMemoryError when the registration cannot be made
    // (the slot stays null).
    [[nodiscard]] static Result<void> AddWeakReference(WeakRef& slot, const void* target);

    // Attaches an observer to block, called once when the block is about to be freed. False when memory runs
    // out (nothing attached, no mark) or for a null block or observer.
    [[nodiscard]] static Bool AddObserver(void* block, MemoryBlockObserver observer, void* context);

    // Clears every weak reference to block (each slot becomes null), then, unless someone still holds a strong
    // reference (the count word is at least one reference: the block stays and keeps its observers), calls
    // its observers in the order they were added. True when the block may be destroyed and freed; false when
    // it is still referenced or an observer took it over (a second such observer is reported with a "Stop: "
    // line). Afterwards the block is no longer marked unless it stays with observers. Null answers true.
    static Bool ClearAllWeakReferences(void* block);

    // Whether any slot points at block.
    static Bool HasWeakReferences(const void* block);
    // The number of slots that point at block.
    static Int GetWeakReferenceCount(const void* block);

    // Points every slot that points at from at to (a counted block the caller holds a reference to) and moves
    // their registrations. The observers stay with from. OutOfMemoryError when to's record cannot grow (the
    // slots moved so far stay moved); IllegalArgumentError for a null to.
    [[nodiscard]] static Result<void> TransferAllWeakReferences(const void* from, const void* to);
};

// Adds one reference to target only while its count word is at least one reference; false for a block whose
// last reference is gone (it is being destroyed, and no reader may bring it back).
inline Bool PrivateAddReferenceIfAlive(void* target)
{
    std::atomic_ref<UInt64> count(*ReferenceCountWordAddress(target));
    UInt64 seen = count.load(std::memory_order_relaxed);
    while (seen >= REFERENCE_ONE)
    {
        if (count.compare_exchange_weak(seen, seen + REFERENCE_ONE, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
    }
    return false;
}

// The contended part of PrivateLoadLockedRef: waits while another thread holds the slot's lock bit.
void* PrivateLoadLockedRefSlow(std::atomic<UIntPtr>& slot);

// A strong reference from a pointer slot whose bit 0 serves as its lock: locks the slot (spinning with the
// back-off while another thread holds it), adds a reference to the target only while the target's count word is
// at least one reference, and unlocks. Null for an empty slot or a target that is being destroyed. The caller
// owns the reference it gets.
[[nodiscard]] inline void* PrivateLoadLockedRef(std::atomic<UIntPtr>& slot)
{
    UIntPtr word = slot.load(std::memory_order_relaxed);
    if (word == 0)
        return nullptr;
    if ((word & WeakRef::LOCK_BIT) || !slot.compare_exchange_weak(word, word | WeakRef::LOCK_BIT,
                                                                  std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
        return PrivateLoadLockedRefSlow(slot);
    void* target = reinterpret_cast<void*>(word);
    Bool taken = PrivateAddReferenceIfAlive(target);
    slot.store(word, std::memory_order_release);
    return taken ? target : nullptr;
}

[[nodiscard]] inline void* PrivateLoadLockedRef(const WeakRef& slot)
{
    return PrivateLoadLockedRef(slot.PrivateGetWord());
}

} // namespace zelvo
