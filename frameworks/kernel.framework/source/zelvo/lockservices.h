// The kernel's lock services: asymmetric reader-writer lock slots and serialization of closures on a
// CombiningQueueLock, reached through the static interface net.zelvo.interface.lockservices.
//
// An asymmetric reader-writer lock ("ARW") is a RWLockSlot: one of 512 slots of a block. A reader sets only the
// slot's bit in a 512-bit bitmap that belongs to its own thread (its dense thread index picks the bitmap), so
// readers never write a cache line that another reader writes. A writer takes the slot's 32-bit write word and
// then waits until no thread's bit for the slot is set; readers that find the write word held withdraw their
// bit and wait, so writers are preferred over new readers.
//
// Rules for the caller
// - The RWLockSlot handle stays at its address from AllocRWLockSlot to FreeRWLockSlot; only an unlocked slot is
//   freed.
// - Read locks are not counted: a thread holds a slot's read lock at most once, and never asks for the write
//   lock of a slot whose read lock it holds (it would wait for itself).
// - SerializeAsync's make builds the closure in the 256 bytes it is given, writes its invoke function and
//   answers the context; invoke runs the closure (and ends it) on whatever thread executes the lock's queue.
#pragma once

#include <new>

#include "zelvo/apibase.h"
#include "zelvo/combiningqueuelock.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct RWLockSlotBlock;

// The handle of one lock slot, fields in this order.
struct RWLockSlot
{
    // The slot's bit and its complement; for a fallback slot the 32 bits of these small fields are the lock
    // word itself.
    struct Masks
    {
        UChar bitMask;   // 0x80 >> (index & 7): most significant bit first
        UChar clearMask; // ~bitMask
        UInt16 reserved; // 0
    };
    union Small
    {
        constexpr Small() : masks{0, 0, 0} {}
        Masks masks;
        Spinlock fallbackWord;
    };

    RWLockSlotBlock* block = nullptr; // the block of the slot, or the allocator's fallback block
    Int16 index = -1;                 // 0..511 in the block; -1 for a fallback slot
    UInt16 byteIndex = 0;             // index >> 3: the byte of a thread bitmap with this slot's bit
    Small small;
    Spinlock* writeWord = nullptr; // the block's write word number index, or &small.fallbackWord

    constexpr RWLockSlot() = default;
    RWLockSlot(const RWLockSlot&) = delete;
    RWLockSlot& operator=(const RWLockSlot&) = delete;

    Bool IsFallback() const { return index < 0; }
};
static_assert(sizeof(RWLockSlot) == 24, "block, four small fields and the write word");

// SerializeAsync's closure builder: constructs the closure in storage (CLOSURE_STORAGE bytes, 16-byte aligned),
// writes its invoke function to *invoke and answers the context handed to it.
using SerializeMakeFunction = void* (*)(void* storage, void* argument, void (**invoke)(void* context));
inline constexpr Int SERIALIZE_CLOSURE_STORAGE = 256;

#define ZELVO_LOCKSERVICES_METHODS(METHOD)                                                                             \
    METHOD(Serialize, 0, "", void(::zelvo::CombiningQueueLock*, void (*)(void*), void*))                               \
    METHOD(SerializeAsync, 0, "", void(::zelvo::CombiningQueueLock*, ::zelvo::SerializeMakeFunction, void*))           \
    METHOD(AllocRWLockSlot, 0, "", void(::zelvo::RWLockSlot*))                                                         \
    METHOD(FreeRWLockSlot, 0, "", void(::zelvo::RWLockSlot*))                                                          \
    METHOD(ARWReadLock, 0, "", void(::zelvo::RWLockSlot*))                                                             \
    METHOD(ARWReadUnlock, 0, "", void(::zelvo::RWLockSlot*))                                                           \
    METHOD(ARWWriteLock, 0, "", void(::zelvo::RWLockSlot*))                                                            \
    METHOD(ARWWriteUnlock, 0, "", void(::zelvo::RWLockSlot*))                                                          \
    METHOD(ARWAttemptWriteLock, 0, "", ::zelvo::Bool(::zelvo::RWLockSlot*))

// "net.zelvo.interface.lockservices": bound from the start, so that it works before the object system runs.
ZELVO_STATIC_INTERFACE(LockServicesInterface, ZELVO_LOCKSERVICES_METHODS);

// The implementation behind the interface (corearwlock.cpp and implementation/lockservices_impl.cpp).
struct LockServicesImpl
{
    // Runs invoke(context) under lock; returns once it has run (on this thread or on the executing one). A null
    // invoke is refused with an assertion line and nothing runs.
    static void Serialize(CombiningQueueLock* lock, void (*invoke)(void*), void* context);
    // Builds the closure in a free request slot of the calling thread and queues it; may return before it ran.
    // Without a free slot (all 12 busy, or a thread with disabled slots) it runs synchronously.
    static void SerializeAsync(CombiningQueueLock* lock, SerializeMakeFunction make, void* argument);
    // Never fails: a fallback slot (an exclusive lock inside the handle) when memory runs out.
    static void AllocRWLockSlot(RWLockSlot* slot);
    // Null and fallback slots are ignored.
    static void FreeRWLockSlot(RWLockSlot* slot);
    static void ARWReadLock(RWLockSlot* slot);
    static void ARWReadUnlock(RWLockSlot* slot);
    static void ARWWriteLock(RWLockSlot* slot);
    static void ARWWriteUnlock(RWLockSlot* slot);
    // The write lock unless a reader holds the slot (false, the write word untouched then).
    [[nodiscard]] static Bool ARWAttemptWriteLock(RWLockSlot* slot);
};

} // namespace zelvo
