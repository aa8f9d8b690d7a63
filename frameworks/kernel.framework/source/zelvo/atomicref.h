// Reference slots whose bit 0 is a spin lock, the observables made in them on first use, and plain strong
// references moved between places.
//
// A slot is one word: 0 when empty, else the address of a counted block (count word at -8) of which the slot owns
// one reference. Blocks are at least 8-byte aligned, so bit 0 is free: while it is set a thread is reading the
// slot, and no writer replaces the value, so a reader that adds a reference never meets a block whose last
// reference another thread is dropping. The lock is held for a few instructions only; old values are released
// after the slot is unlocked. PrivateLoadLockedRef (zelvo/weakrefservices.h) is the read: a new reference of the
// block, or null when the slot is empty.
//
// The slots hold observables, language sets, timer records and objects, each released its own way, so the
// operations that drop a reference take the release function of the slot's blocks.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/datadictionary.h"
#include "zelvo/id.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

using LockedRefSlot = std::atomic<UIntPtr>;

// Drops one reference of a counted block (never called with null).
using AtomicRefRelease = void (*)(void* block);

// The release function of slots that hold observables.
void ReleaseObservableBlock(void* block);

// Adds a reference to block (when not null), makes it the slot's value and releases the old value.
void PrivateAtomicRefStore(LockedRefSlot& slot, void* block, AtomicRefRelease release);
// Gives destination the value of source with a reference of its own and releases destination's old value.
// Nothing happens when both are the same slot.
void PrivateAtomicRefCopy(LockedRefSlot& destination, LockedRefSlot& source, AtomicRefRelease release);
// Makes block the slot's value only while the slot holds expected: true when it was replaced (the slot added a
// reference to block and released the one it held on expected), false when the slot holds another value (the
// reference counts are as before).
[[nodiscard]] Bool PrivateAtomicRefCompareAndSwap(LockedRefSlot& slot, void* block, void* expected,
                                                  AtomicRefRelease release);

// Empties a slot that holds an observable: the observable's observers are disconnected (outside the lock), then
// the slot's reference is released. An empty slot stays as it is.
void PrivateResetLazyObservable(LockedRefSlot& slot);
// The same, the empty value stored with PrivateAtomicRefStore.
void ResetLazyObservableSlot(LockedRefSlot& slot);

// A new observable for a slot: the owner, the id of the name and the combiner. OutOfMemoryError when it cannot be
// made.
[[nodiscard]] Result<ObservableRef> CreateLazyObservable(const ObjectRef& owner, const Id& name,
                                                         OBSERVABLE_COMBINER combiner = OBSERVABLE_COMBINER::RUN_ALL);
// The observable in the slot; with create, one made now by CreateLazyObservable when the slot is empty (when
// threads race, the one stored first serves every caller and the others are released). Null when there is none
// and create is false, or when none could be made.
[[nodiscard]] ObservableRef GetLazyObservable(LockedRefSlot& slot, const ObjectRef& owner, const Id& name, Bool create,
                                              OBSERVABLE_COMBINER combiner = OBSERVABLE_COMBINER::RUN_ALL);

// The owner object of a process-wide observable, kept in slot (one reference, or null): made by CreateObserverObject
// on first use, the first one stored serving when threads race. Null when none can be made.
[[nodiscard]] ObjectRef GetOrCreateObserverOwner(std::atomic<void*>& slot);

// Plain (not atomic) strong references held as block pointers; the caller guards them.
struct StrongRef
{
    // destination takes source's block, source becomes null, and destination's old block is released. Nothing
    // happens when both are the same place.
    static void MoveAssign(void*& destination, void*& source, AtomicRefRelease release);
};

// The data type of an object interface (that of the interface set holding only it); the
// UnregisteredDataTypeError of the interface's id when it has none, the OutOfMemoryError when the lookup ran out
// of memory.
[[nodiscard]] Result<DataType> PrivateGetInterfaceDataType(const EntityBase& declaration);
// The strong-reference type over an interface's data type, const-qualified first when constant: the maker of the
// lazily made reference types of interfaces. interfaceType is what the interface's lookup answered; its error,
// or an empty type (the UnregisteredDataTypeError of interfaceId), is the answer then.
[[nodiscard]] Result<DataType> MakeInterfaceReferenceType(Result<DataType> interfaceType, const Id& interfaceId,
                                                          Bool constant);

// One block of a generic array as the array answers it: its first element, element count and stride, flags, and
// the shift of a segment length (0 for an array without segments). With a shift s the block is cut into segments
// of 2^s elements counted from its start.
struct ArrayBlock
{
    char* first = nullptr;
    Int count = 0;
    Int stride = 0;
    UChar flags = 0;
    UChar segmentShift = 0;
};

// The block access of a generic array: fills block with the block that holds index and answers its start index.
using ArrayBlockAccess = Result<Int> (*)(const void* array, Int index, ArrayBlock& block);

// Walks a generic array block by block: the array, the current element, the stride, the cached block's start and
// end index, and the current index. Not atomic: its user guards it.
struct ArrayIterator
{
    const void* array = nullptr;
    ArrayBlockAccess access = nullptr;
    char* current = nullptr;
    Int stride = 0;
    Int start = 0;
    Int end = 0;
    Int index = 0;
};

// Moves the iterator to the block that holds its current index (nothing when check is set and the cached block
// holds it already), narrowed to the segment that holds the index; the cached block's start index. The array's
// error, or an IllegalArgumentError when its answer does not hold the index, leaves the iterator as it was.
[[nodiscard]] Result<Int> PrivateFetchArrayBlock(ArrayIterator& iterator, Bool check);

} // namespace zelvo
