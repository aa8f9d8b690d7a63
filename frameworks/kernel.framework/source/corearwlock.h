// The core reader-writer lock slots behind the lock services: blocks of 512 slots with one bitmap per dense
// thread index, the process-wide slot allocator, and what the thread layer calls when it hands out a dense
// thread index or shuts down. Also the per-thread request slots of SerializeAsync.
//
// Blocks and their bitmap arrays never move once made (blocks live in segments of 256), so lock and unlock
// index them without any lock. A block's bitmap array is reserved once (capacity) and its count grows inside
// that capacity as dense thread indices grow; a block whose capacity cannot cover a new index is closed: it
// hands out no further slots, and a thread whose index is at or above its capacity takes its slots
// exclusively (the write word) even for reading.
#pragma once

#include <atomic>

#include "zelvo/combiningqueuelock.h"
#include "zelvo/corethread.h"
#include "zelvo/lockservices.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// One thread's bits for the 512 slots of a block: one cache line. Only the owning thread writes it.
struct alignas(64) RWLockThreadBitmap
{
    std::atomic<UChar> bytes[64];
};
static_assert(sizeof(RWLockThreadBitmap) == 64, "a bitmap is one cache line");

struct RWLockSlotBlock
{
    static constexpr Int SLOTS = 512;
    static constexpr Int MASK = SLOTS - 1;

    struct Cell
    {
        std::atomic<UInt16> sequence;
        UInt16 value;
    };

    RWLockSlotBlock() = default;
    RWLockSlotBlock(const RWLockSlotBlock&) = delete;
    RWLockSlotBlock& operator=(const RWLockSlotBlock&) = delete;
    // Blocks never move; a move is reported as a critical line and changes nothing.
    RWLockSlotBlock(RWLockSlotBlock&&) noexcept;

    // 1. Thread bitmaps: capacity reserved at creation, count (≤ capacity) bitmaps in use, all zero when made.
    RWLockThreadBitmap* bitmaps = nullptr; // 64-byte aligned inside bitmapMemory
    void* bitmapMemory = nullptr;
    Int bitmapCapacity = 0;
    std::atomic<Int> bitmapCount{0};

    // 2. Free-slot queue: positions are 16-bit counters kept sign-extended, each on its own cache line.
    alignas(64) std::atomic<Int64> enqueuePosition{0};
    alignas(64) std::atomic<Int64> dequeuePosition{0};
    alignas(64) Cell cells[SLOTS];

    // 3. Set once the bitmap capacity can no longer cover every thread index.
    std::atomic<UChar> closed{0};

    // 4. One write word per slot.
    Spinlock writeWords[SLOTS];

    // Fills the queue with 0..511 in order.
    void InitQueue();
    // False when the queue is full (the number was freed twice); the number is dropped then.
    Bool Enqueue(Int16 value);
    // -1 when empty.
    Int16 Dequeue();

    Bool IsClosed() const { return closed.load(std::memory_order_acquire) != 0; }
};

// The slot allocator of the process (one static instance in corearwlock.cpp).
struct RWLockSlotAllocator
{
    static constexpr Int BLOCKS_PER_SEGMENT = 256;

    struct Segment
    {
        Segment* next;
        void* memory; // the allocation the segment is aligned inside
        Int used;
        RWLockSlotBlock blocks[BLOCKS_PER_SEGMENT];
    };

    Spinlock lock;                                  // guards all below except the current block
    Int bitmapCount = 0;                            // 0 until set; the bitmaps every open block holds
    Segment* firstSegment = nullptr;                // the block list, in order
    Segment* lastSegment = nullptr;                 //
    std::atomic<RWLockSlotBlock*> current{nullptr}; // served the last allocation; read without the lock
};

// The fallback block of every fallback slot: no bitmaps, so every thread takes its slots exclusively.
RWLockSlotBlock* GetRWLockFallbackBlock();

// Called each time a dense thread index is handed to a thread, while the thread-list lock is held: grows
// every open block to cover index, closing those whose capacity cannot.
void ReserveRWLockThreadIndex(Int index);
// The last shutdown step of the thread layer: frees every block; slots must not be used afterwards.
void FreeRWLockSlotBlocks();

// The per-thread bitmap count of the allocator (tests and diagnostics).
Int GetRWLockBitmapCount();
// Frees every block and sets the bitmap count back to 0, as if the process had just started; only for tests
// that need a fresh allocator (no slot may be in use).
void PrivateResetRWLockSlotAllocator();
// The job system's thread count that sizes the first block's bitmaps (0 until the thread layer sets it).
extern std::atomic<Int> g_rwLockJobThreadCount;

// ---------------------------------------------------------------------------------------------------------
// The calling thread's dense index and request slots
// ---------------------------------------------------------------------------------------------------------

// The dense index of the calling thread's record (made for the thread if it has none yet): small, counted from
// 0, taken back when the thread ends and handed out again before new ones; -1 while the thread has none, and it
// then reads exclusively. The thread list calls ReserveRWLockThreadIndex for every index it hands out.
Int GetCurrentDenseThreadIndex();
// Replaces the calling thread's dense index (tests of indices beyond a block's capacity; -1 goes back to the
// record's); the record keeps its own, given back when the thread ends. Returns the previous value.
Int PrivateSetCurrentDenseThreadIndex(Int index);

inline constexpr Int LOCK_REQUEST_SLOTS = CoreThread::LOCK_REQUEST_SLOTS;

// The 12 request slots of the calling thread's record (each a request, its closure storage and the lock it was
// queued on); a thread whose record could not be made gets shared disabled slots, on which every SerializeAsync
// runs synchronously.
LockRequestSlot* GetCurrentLockRequestSlots();
// Waits until every queued request of slots has run; a request stranded in a closed batch that nobody will
// run is run by the waiter itself once it has waited 4,096 spins.
void WaitForLockRequestSlots(LockRequestSlot* slots);

} // namespace zelvo
