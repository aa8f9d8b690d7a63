// The per-thread profiling rings (threadprofileeventring.h describes the slot protocol).
#include "threadprofileeventring.h"

#include <algorithm>
#include <new>

#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// A slot's state relative to a position: 0 free for it, 1 holding its event, negative the previous lap's.
inline Int64 Lap(Int64 sequence, UInt64 position)
{
    return sequence - Int64(position);
}

// Slot i free for position i, at positions 0.
template <typename SLOT> void ResetRing(std::atomic<UInt64>& head, std::atomic<UInt64>& tail, SLOT* slots, Int size)
{
    for (Int i = 0; i < size; ++i)
        slots[i].sequence.store(i, std::memory_order_relaxed);
    // Released by the positions: a thread that reads them next sees the slots freed.
    tail.store(0, std::memory_order_release);
    head.store(0, std::memory_order_release);
}

// Claims the oldest slot by the compare-exchange on tail, lets take(slot, position) read it, and frees it for
// the next lap; false when the ring is empty.
template <typename SLOT, typename TAKE>
Bool TakeOldest(std::atomic<UInt64>& tail, SLOT* slots, UInt64 mask, Int size, TAKE&& take)
{
    for (;;)
    {
        UInt64 position = tail.load(std::memory_order_relaxed);
        SLOT& slot = slots[position & mask];
        Int64 lap = Lap(slot.sequence.load(std::memory_order_acquire), position);
        if (lap < 1)
            return false;
        if (lap == 1 &&
            tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed, std::memory_order_relaxed))
        {
            take(slot, position);
            slot.sequence.store(Int64(position + UInt64(size)), std::memory_order_release);
            return true;
        }
    }
}

} // namespace

ThreadProfileEventRing::ThreadProfileEventRing()
{
    Reset();
}

void ThreadProfileEventRing::Reset()
{
    _pendingFlag = 0;
    ResetRing(_head, _tail, _slots, SLOT_COUNT);
}

void ThreadProfileEventRing::SetPending(const ThreadProfileEvent& event)
{
    _pending = event;
    _pendingFlag = 1;
}

Int ThreadProfileEventRing::PushSlow(const ThreadProfileEvent& event)
{
    Int dropped = 0;
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &_tail};
    UInt64 position = _head.load(std::memory_order_relaxed);
    for (;;)
    {
        Slot& slot = _slots[position & _indexMask];
        Int64 lap = Lap(slot.sequence.load(std::memory_order_acquire), position);
        if (lap == 0)
        {
            if (_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
            {
                Write(slot, event);
                slot.sequence.store(Int64(position + 1), std::memory_order_release);
                return dropped;
            }
            continue; // position now holds the head another producer left
        }
        if (lap < 0)
        {
            // The slot still holds the previous lap's event: either a consumer is freeing it right now, or the
            // ring is full and its oldest event goes.
            UInt64 tail = _tail.load(std::memory_order_acquire);
            if (_head.load(std::memory_order_relaxed) - tail > _indexMask)
            {
                if (DropOldest())
                    ++dropped;
            }
            else
            {
                PrivateSpinBackoff(&wait);
            }
        }
        position = _head.load(std::memory_order_relaxed);
    }
}

Bool ThreadProfileEventRing::DropOldest()
{
    return TakeOldest(_tail, _slots, _indexMask, SLOT_COUNT, [](Slot&, UInt64) {});
}

Bool ThreadProfileEventRing::PopSlow(ThreadProfileEvent& event, UInt64& position)
{
    return TakeOldest(_tail, _slots, _indexMask, SLOT_COUNT,
                      [&](Slot& slot, UInt64 at)
                      {
                          Read(slot, event);
                          position = at;
                      });
}

// ---------------------------------------------------------------------------------------------------------
// Backtrace ring

ThreadProfileBacktraceRing::ThreadProfileBacktraceRing()
{
    Reset();
}

void ThreadProfileBacktraceRing::Reset()
{
    ResetRing(_head, _tail, _slots, SLOT_COUNT);
}

Bool ThreadProfileBacktraceRing::Push(UInt64 time, const UInt64* addresses, Int count)
{
    UInt64 position = _head.load(std::memory_order_relaxed);
    for (;;)
    {
        Slot& slot = _slots[position & INDEX_MASK];
        Int64 lap = Lap(slot.sequence.load(std::memory_order_acquire), position);
        if (lap < 0)
            return false;
        if (lap > 0)
        {
            position = _head.load(std::memory_order_relaxed);
            continue;
        }
        if (!_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed, std::memory_order_relaxed))
            continue;
        Int words = std::clamp<Int>(count, 0, TRACE_WORDS);
        slot.time = time;
        for (Int i = 0; i < words; ++i)
            slot.trace[i] = addresses[i];
        if (words < TRACE_WORDS)
            slot.trace[words] = 0;
        slot.sequence.store(Int64(position + 1), std::memory_order_release);
        return true;
    }
}

Bool ThreadProfileBacktraceRing::Pop(UInt64& time, UInt64 (&trace)[TRACE_WORDS], UInt64& position)
{
    return TakeOldest(_tail, _slots, INDEX_MASK, SLOT_COUNT,
                      [&](Slot& slot, UInt64 at)
                      {
                          time = slot.time;
                          for (Int i = 0; i < TRACE_WORDS; ++i)
                              trace[i] = slot.trace[i];
                          position = at;
                      });
}

ThreadProfileBacktraceRingHolder::~ThreadProfileBacktraceRingHolder()
{
    delete _ring.load(std::memory_order_acquire);
}

ThreadProfileBacktraceRing* ThreadProfileBacktraceRingHolder::GetOrCreate()
{
    if (ThreadProfileBacktraceRing* ring = _ring.load(std::memory_order_acquire))
        return ring;
    auto* ring = new (std::nothrow) ThreadProfileBacktraceRing();
    if (ring)
        _ring.store(ring, std::memory_order_release);
    return ring;
}

} // namespace zelvo
