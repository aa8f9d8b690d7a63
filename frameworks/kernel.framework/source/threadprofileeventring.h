// The per-thread profiling rings: the event ring of 1024 events and the backtrace ring of 256 traces.
//
// Both are bounded queues with a sequence word per slot, at 64-bit positions that grow without bound (only
// signed differences are compared). A slot at position p is free for its producer while its sequence is p,
// holds an event while it is p + 1, and is freed by the consumer that took the event by storing p + the ring's
// size. Producers claim a position by a compare-exchange on head and publish by the sequence store; consumers
// claim by a compare-exchange on tail. A full event ring drops its oldest event (the producer takes it like a
// consumer), so a push never waits for a drainer and a slot is never reused before its event was taken.
//
// The pending event belongs to the ring's own thread: an event prepared but not pushed yet (the spin-lock
// tracker drops short uncontended acquire/release pairs this way). Every push first moves a flagged pending
// event into the ring, so the two keep their order.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/threadprofileevents.h"

namespace zelvo
{

class ThreadProfileEventRing
{
public:
    static constexpr Int SLOT_COUNT = 1024;
    static constexpr UInt64 INDEX_MASK = UInt64(SLOT_COUNT) - 1;

    ThreadProfileEventRing();
    ThreadProfileEventRing(const ThreadProfileEventRing&) = delete;
    ThreadProfileEventRing& operator=(const ThreadProfileEventRing&) = delete;

    // Empties the ring and the pending event (no other thread may use the ring meanwhile).
    void Reset();

    // Appends the event (its first seven fields), after a flagged pending event. Never fails and never waits for
    // a drainer; answers the number of oldest events dropped to make room (0 while the ring is not full).
    Int Push(const ThreadProfileEvent& event)
    {
        if (_pendingFlag) [[unlikely]]
        {
            _pendingFlag = 0;
            Int dropped = PushOne(_pending);
            return dropped + PushOne(event);
        }
        return PushOne(event);
    }

    // Removes the oldest event into event (its last word 0) with its ring position; false when the ring is
    // empty (tail unchanged).
    [[nodiscard]] Bool Pop(ThreadProfileEvent& event, UInt64& position)
    {
        // The common case inline: the oldest slot holds its event and no other consumer takes it meanwhile.
        UInt64 tail = _tail.load(std::memory_order_relaxed);
        Slot& slot = _slots[tail & _indexMask];
        if (slot.sequence.load(std::memory_order_acquire) == Int64(tail + 1) &&
            _tail.compare_exchange_strong(tail, tail + 1, std::memory_order_relaxed, std::memory_order_relaxed))
        {
            Read(slot, event);
            slot.sequence.store(Int64(tail + SLOT_COUNT), std::memory_order_release);
            position = tail;
            return true;
        }
        return PopSlow(event, position);
    }

    // The pending event of the ring's own thread.
    void SetPending(const ThreadProfileEvent& event);
    Bool HasPending() const { return _pendingFlag != 0; }
    const ThreadProfileEvent& GetPending() const { return _pending; }
    void DiscardPending() { _pendingFlag = 0; }

    // The positions, for the collector's loss accounting and for tests.
    UInt64 GetHead() const { return _head.load(std::memory_order_acquire); }
    UInt64 GetTail() const { return _tail.load(std::memory_order_acquire); }

private:
    // The seven fields of an event the ring keeps.
    struct Fields
    {
        UInt64 time;
        UInt16 type;
        UInt16 parameter16;
        UInt32 parameter32;
        UInt64 parameterPtr;
        UInt64 job;
        UInt64 code;
    };
    struct Slot
    {
        std::atomic<Int64> sequence;
        Fields event;
    };

    Int PushOne(const ThreadProfileEvent& event)
    {
        // The common case inline: the head slot is free and no other producer claims it meanwhile.
        UInt64 position = _head.load(std::memory_order_relaxed);
        Slot& slot = _slots[position & _indexMask];
        if (slot.sequence.load(std::memory_order_acquire) == Int64(position) &&
            _head.compare_exchange_strong(position, position + 1, std::memory_order_relaxed, std::memory_order_relaxed))
        {
            Write(slot, event);
            slot.sequence.store(Int64(position + 1), std::memory_order_release);
            return 0;
        }
        return PushSlow(event);
    }
    static void Write(Slot& slot, const ThreadProfileEvent& event)
    {
        slot.event = Fields{event._time,         event._type, event._parameter16, event._parameter32,
                            event._parameterPtr, event._job,  event._code};
    }
    static void Read(const Slot& slot, ThreadProfileEvent& event)
    {
        const Fields& fields = slot.event;
        event = ThreadProfileEvent{fields.time,         fields.type, fields.parameter16, fields.parameter32,
                                   fields.parameterPtr, fields.job,  fields.code,        0};
    }
    Int PushSlow(const ThreadProfileEvent& event);
    Bool PopSlow(ThreadProfileEvent& event, UInt64& position);
    // Takes the oldest event out without reading it; false when there is none to take.
    Bool DropOldest();

    UInt64 _indexMask = INDEX_MASK;
    alignas(64) std::atomic<UInt64> _head{0};
    alignas(64) std::atomic<UInt64> _tail{0};
    alignas(64) Slot _slots[SLOT_COUNT];
    alignas(64) UChar _pendingFlag = 0;
    ThreadProfileEvent _pending;
};

// The return addresses of contended lock acquisitions, filled by the ring's own thread and drained with the
// events.
class ThreadProfileBacktraceRing
{
public:
    static constexpr Int SLOT_COUNT = 256;
    static constexpr UInt64 INDEX_MASK = UInt64(SLOT_COUNT) - 1;
    static constexpr Int TRACE_WORDS = 30;

    ThreadProfileBacktraceRing();
    ThreadProfileBacktraceRing(const ThreadProfileBacktraceRing&) = delete;
    ThreadProfileBacktraceRing& operator=(const ThreadProfileBacktraceRing&) = delete;

    void Reset();

    // Stores min(count, 30) addresses with the event's time (a zero word follows fewer than 30); false when the
    // ring is full (the trace is dropped: the tracker never waits).
    Bool Push(UInt64 time, const UInt64* addresses, Int count);

    // Removes the oldest trace: its time, its 30 words and its position; false when the ring is empty.
    [[nodiscard]] Bool Pop(UInt64& time, UInt64 (&trace)[TRACE_WORDS], UInt64& position);

private:
    struct Slot
    {
        std::atomic<Int64> sequence;
        UInt64 time;
        UInt64 trace[TRACE_WORDS];
    };

    alignas(64) std::atomic<UInt64> _head{0};
    alignas(64) std::atomic<UInt64> _tail{0};
    alignas(64) Slot _slots[SLOT_COUNT];
};

// A thread's backtrace ring, made by the tracker on the first trace (64 KB that most threads never need) and
// freed with the holder. The C heap serves it: the tracker runs inside lock reports, where the kernel's
// allocators (whose locks are reported too) must not be entered.
class ThreadProfileBacktraceRingHolder
{
public:
    ThreadProfileBacktraceRingHolder() = default;
    ThreadProfileBacktraceRingHolder(const ThreadProfileBacktraceRingHolder&) = delete;
    ThreadProfileBacktraceRingHolder& operator=(const ThreadProfileBacktraceRingHolder&) = delete;
    ~ThreadProfileBacktraceRingHolder();

    // The ring, or null when none was made.
    ThreadProfileBacktraceRing* Get() const { return _ring.load(std::memory_order_acquire); }
    // The ring, made on first use; null when it cannot be allocated. Only the ring's own thread makes it.
    ThreadProfileBacktraceRing* GetOrCreate();

private:
    std::atomic<ThreadProfileBacktraceRing*> _ring{nullptr};
};

} // namespace zelvo
