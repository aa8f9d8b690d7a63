// Reference slots whose bit 0 is a spin lock, and the observables made in them on first use.
#include "zelvo/atomicref.h"

#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constexpr UIntPtr SLOT_LOCK = WeakRef::LOCK_BIT;

void* BlockOf(UIntPtr word)
{
    return reinterpret_cast<void*>(word);
}

// Makes block the slot's value once no reader holds the lock bit; the old value, whose reference the caller now
// owns.
void* Replace(LockedRefSlot& slot, void* block)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &slot};
    const UIntPtr value = reinterpret_cast<UIntPtr>(block);
    UIntPtr seen = slot.load(std::memory_order_relaxed);
    for (;;)
    {
        if (!(seen & SLOT_LOCK))
        {
            if (slot.compare_exchange_weak(seen, value, std::memory_order_acq_rel, std::memory_order_relaxed))
                break;
            continue;
        }
        PrivateSpinBackoff(&wait);
        seen = slot.load(std::memory_order_relaxed);
    }
    PrivateReportSpinWaitEnd(wait);
    return BlockOf(seen);
}

void ReleaseIfAny(void* block, AtomicRefRelease release)
{
    if (block)
        release(block);
}

// Disconnects the observers of the observable in the slot, outside the slot's lock.
void DisconnectObservers(LockedRefSlot& slot)
{
    ObservableRef observable = ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
    if (observable)
        observable.PrivateDisconnectAll();
}

} // namespace

void ReleaseObservableBlock(void* block)
{
    ObservableRef released = ObservableRef::Adopt(static_cast<ObservableRecord*>(block));
}

void PrivateAtomicRefStore(LockedRefSlot& slot, void* block, AtomicRefRelease release)
{
    if (block)
        AddReference(block);
    ReleaseIfAny(Replace(slot, block), release);
}

void PrivateAtomicRefCopy(LockedRefSlot& destination, LockedRefSlot& source, AtomicRefRelease release)
{
    if (&destination == &source)
        return;
    // The read adds the reference that the destination takes over.
    void* block = PrivateLoadLockedRef(source);
    ReleaseIfAny(Replace(destination, block), release);
}

Bool PrivateAtomicRefCompareAndSwap(LockedRefSlot& slot, void* block, void* expected, AtomicRefRelease release)
{
    if (block)
        AddReference(block);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &slot};
    const UIntPtr wanted = reinterpret_cast<UIntPtr>(expected);
    UIntPtr seen = slot.load(std::memory_order_relaxed);
    Bool swapped = false;
    for (;;)
    {
        if ((seen & ~SLOT_LOCK) != wanted)
            break;
        if (!(seen & SLOT_LOCK))
        {
            if (slot.compare_exchange_weak(seen, reinterpret_cast<UIntPtr>(block), std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
            {
                swapped = true;
                break;
            }
            continue;
        }
        PrivateSpinBackoff(&wait);
        seen = slot.load(std::memory_order_relaxed);
    }
    PrivateReportSpinWaitEnd(wait);
    if (!swapped)
    {
        // The caller holds its own reference, so this one is never the last.
        if (block)
            static_cast<void>(ReleaseReference(block));
        return false;
    }
    ReleaseIfAny(expected, release);
    return true;
}

void PrivateResetLazyObservable(LockedRefSlot& slot)
{
    if (slot.load(std::memory_order_acquire) == 0)
        return;
    DisconnectObservers(slot);
    ReleaseIfAny(Replace(slot, nullptr), ReleaseObservableBlock);
}

void ResetLazyObservableSlot(LockedRefSlot& slot)
{
    if (slot.load(std::memory_order_acquire) == 0)
        return;
    DisconnectObservers(slot);
    PrivateAtomicRefStore(slot, nullptr, ReleaseObservableBlock);
}

Result<ObservableRef> CreateLazyObservable(const ObjectRef& owner, const Id& name, OBSERVABLE_COMBINER combiner)
{
    return ObservableRef::Create(owner, name, combiner);
}

ObservableRef GetLazyObservable(LockedRefSlot& slot, const ObjectRef& owner, const Id& name, Bool create,
                                OBSERVABLE_COMBINER combiner)
{
    ObservableRef existing = ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
    if (existing || !create)
        return existing;
    Result<ObservableRef> made = CreateLazyObservable(owner, name, combiner);
    if (!made)
        return ObservableRef();
    ObservableRef fresh = std::move(made.GetValue());
    if (PrivateAtomicRefCompareAndSwap(slot, fresh.GetRecord(), nullptr, ReleaseObservableBlock))
        return fresh;
    // Another thread stored one first: that one serves, the new one goes.
    return ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
}

ObjectRef GetOrCreateObserverOwner(std::atomic<void*>& slot)
{
    if (void* owner = slot.load(std::memory_order_acquire))
        return ObjectRef::Share(owner);
    Result<ObjectRef> made = CreateObserverObject();
    if (!made)
        return ObjectRef();
    ObjectRef owner = std::move(made.GetValue());
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, owner.GetPointer(), std::memory_order_acq_rel))
    {
        ObjectReferences::AddReference(owner.GetPointer());
        return owner;
    }
    return ObjectRef::Share(expected);
}

void StrongRef::MoveAssign(void*& destination, void*& source, AtomicRefRelease release)
{
    if (&destination == &source)
        return;
    void* old = destination;
    destination = source;
    source = nullptr;
    ReleaseIfAny(old, release);
}

Result<Int> PrivateFetchArrayBlock(ArrayIterator& iterator, Bool check)
{
    const Int index = iterator.index;
    if (check && iterator.start <= index && index < iterator.end)
        return iterator.start;
    if (!iterator.access)
        return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, __LINE__, nullptr},
                                               "Array has no block access.");
    ArrayBlock block;
    Result<Int> answered = iterator.access(iterator.array, index, block);
    if (!answered)
        return answered;
    Int start = answered.GetValue();
    Int end = start + block.count;
    if (index < start || index >= end || block.stride < 0 || block.segmentShift >= 63)
        return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, __LINE__, nullptr},
                                               "Array block does not hold the index.");
    char* first = block.first + (index - start) * block.stride;
    if (block.segmentShift > 0)
    {
        // Only the segment of 2^shift elements that holds the index is cached.
        const Int segment = Int(1) << block.segmentShift;
        const Int segmentStart = start + (((index - start) >> block.segmentShift) << block.segmentShift);
        end = segmentStart + segment < end ? segmentStart + segment : end;
        start = segmentStart;
    }
    iterator.start = start;
    iterator.end = end;
    iterator.stride = block.stride;
    iterator.current = first;
    return start;
}

Result<DataType> PrivateGetInterfaceDataType(const EntityBase& declaration)
{
    const EntityBase* const interfaces[] = {&declaration};
    Result<DataType> type = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(interfaces, 1));
    // A lookup that ran out of memory says nothing about whether the interface has a type.
    if (!type && GetErrorKind(type.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
        return type;
    if (!type || !type.GetValue())
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr}, declaration._id);
    return type;
}

Result<DataType> MakeInterfaceReferenceType(Result<DataType> interfaceType, const Id& interfaceId, Bool constant)
{
    if (!interfaceType)
        return interfaceType;
    if (!interfaceType.GetValue())
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr}, interfaceId);
    DataType target = std::move(interfaceType).GetValue();
    if (constant)
    {
        Member qualified{std::move(target), InternedId()};
        Result<DataType> constType =
            InstantiateParametricTypeOrUnregistered(g_constTypeDeclaration, Block<const Member>(&qualified, 1), {});
        if (!constType)
            return constType;
        target = std::move(constType).GetValue();
    }
    Member referenced{std::move(target), InternedId()};
    return InstantiateParametricTypeOrUnregistered(g_strongReferenceTypeDeclaration,
                                                   Block<const Member>(&referenced, 1), {});
}

} // namespace zelvo
