// The spin-lock tracker: the default of the spinEvent hook, through which the kernel's yield delegate hands on
// the lock reports (code 1 after a tracked lock is taken, 3 before it is released) and the wait reports (start
// and end of a spinning wait). While the calling thread's profiling counter is non-zero it writes lock events
// into the thread's event ring.
//
// An acquire becomes the ring's pending event, so that a short uncontended hold costs no ring slot: its release
// drops the pending acquire again unless the hold reached the threshold. Any other push moves the pending event
// into the ring first; the release then always logs its 0x804, so that every 0x803 in a ring has its 0x804. A
// thread keeps the locks whose 0x803 it logged on a small stack of its own for that pairing; beyond its depth an
// acquire is not logged at all.
//
// A thread-local guard keeps the locks that the tracker itself passes (the ring's slow path, the first backtrace
// ring's allocation) out of the reports.
#include "spinlocktracker.h"

#include <algorithm>

#include "coretimer.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constexpr Int OPEN_ACQUIRE_DEPTH = 16;
constexpr Int MAX_TRACE_WORDS = ThreadProfileBacktraceRing::TRACE_WORDS;

struct TrackerThreadState
{
    Bool busy;
    Int openCount;
    const void* open[OPEN_ACQUIRE_DEPTH];
};

constinit thread_local TrackerThreadState t_tracker{};

ThreadProfileEvent MakeLockEvent(const CoreThread* record, UInt16 type, const void* lock, UInt64 time)
{
    ThreadProfileEvent event;
    event._time = time;
    event._type = type;
    event._parameterPtr = UInt64(UIntPtr(lock));
    SetProfileEventJob(record, event);
    return event;
}

// Noinline with the barrier, so that this frame and the tracker's entry are the two frames skipped.
__attribute__((noinline)) void RecordBacktrace(CoreThread* record, UInt64 time, Int length)
{
    void* frames[MAX_TRACE_WORDS];
    auto capture = g_memoryServices.captureStackBackTrace.load(std::memory_order_acquire);
    Int count = capture ? capture(2, Block<void*>(frames, std::min<Int>(length, MAX_TRACE_WORDS))) : 0;
    asm volatile("" ::: "memory");
    ThreadProfileBacktraceRing* ring = record->context.backtraceRing.GetOrCreate();
    if (!ring)
        return;
    UInt64 words[MAX_TRACE_WORDS];
    count = std::clamp<Int>(count, 0, MAX_TRACE_WORDS);
    for (Int i = 0; i < count; ++i)
        words[i] = UInt64(UIntPtr(frames[i]));
    // A full ring drops the trace: the tracker never waits for the drainer.
    (void)ring->Push(time, words, count);
}

void TrackWait(CoreThread* record, const SpinWaitRecord* wait)
{
    if (!wait)
        return;
    if (wait->count == 0)
    {
        record->trackedLockValue = ReadTimestampCounter();
        return;
    }
    if (wait->count != SPIN_WAIT_ENDED)
        return;
    UInt64 now = ReadTimestampCounter();
    ThreadProfileEvent event = MakeLockEvent(record, THREAD_PROFILE_EVENT::LOCK_WAIT_ENDED, wait->address, now);
    // A wait whose start was not seen (the counter was raised meanwhile) is logged as a wait of no length.
    event._code = record->trackedLockValue != 0 ? record->trackedLockValue : now;
    record->trackedLockValue = 0;
    (void)record->context.ring.Push(event);
    Int length = __atomic_load_n(&g_trackSpinBacktrace, __ATOMIC_RELAXED);
    if (length > 0)
        RecordBacktrace(record, now, length);
}

void TrackLocked(TrackerThreadState& state, CoreThread* record, const void* lock)
{
    if (state.openCount == OPEN_ACQUIRE_DEPTH)
        return;
    ThreadProfileEventRing& ring = record->context.ring;
    if (ring.HasPending())
    {
        ThreadProfileEvent pending = ring.GetPending();
        ring.DiscardPending();
        (void)ring.Push(pending);
    }
    ring.SetPending(MakeLockEvent(record, THREAD_PROFILE_EVENT::LOCK_ACQUIRED, lock, ReadTimestampCounter()));
    // A repeated acquire of the same lock is tracked like a new one; the count only tells how long the run is.
    record->trackedLockRepeats = record->trackedLock == lock ? record->trackedLockRepeats + 1 : 1;
    record->trackedLock = lock;
    state.open[state.openCount++] = lock;
}

// Removes lock from the thread's stack of logged acquires; false when it is not there (its acquire was not
// logged).
Bool TakeOpenAcquire(TrackerThreadState& state, const void* lock)
{
    for (Int i = state.openCount - 1; i >= 0; --i)
    {
        if (state.open[i] == lock)
        {
            std::copy(state.open + i + 1, state.open + state.openCount, state.open + i);
            --state.openCount;
            return true;
        }
    }
    return false;
}

// Whether a hold that began at acquired stays below the threshold; the clock is read only when one is set.
Bool HeldBelowThreshold(UInt64 acquired)
{
    Int threshold = __atomic_load_n(&g_trackSpinlockAcquireThreshold, __ATOMIC_RELAXED);
    if (threshold <= 0)
        return true;
    UInt64 now = ReadTimestampCounter();
    Float64 frequency = GetTimestampCounterFrequency(now);
    Float64 nanoseconds = frequency > 0 ? Float64(now - acquired) * 1e9 / frequency : 0;
    return nanoseconds < Float64(threshold);
}

void TrackUnlocking(TrackerThreadState& state, CoreThread* record, const void* lock, Bool profiling)
{
    if (!TakeOpenAcquire(state, lock))
        return;
    ThreadProfileEventRing& ring = record->context.ring;
    if (ring.HasPending() && ring.GetPending()._type == THREAD_PROFILE_EVENT::LOCK_ACQUIRED &&
        ring.GetPending()._parameterPtr == UInt64(UIntPtr(lock)))
    {
        if (!profiling || HeldBelowThreshold(ring.GetPending()._time))
        {
            ring.DiscardPending();
            return;
        }
    }
    // Pushes a pending acquire of this lock first, so that the pair reaches the ring in order.
    (void)ring.Push(MakeLockEvent(record, THREAD_PROFILE_EVENT::LOCK_RELEASED, lock, ReadTimestampCounter()));
}

Bool IsSharedRecord(const CoreThread* record)
{
    return record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1);
}

} // namespace

void SetProfileEventJob(const CoreThread* record, ThreadProfileEvent& event)
{
    JobInterfacePart* job = record->currentJob.load(std::memory_order_relaxed);
    event._job = UInt64(UIntPtr(job));
    event._code = job && job->jumpTable ? UInt64(reinterpret_cast<UIntPtr>(job->jumpTable->invoke)) : 0;
}

namespace CoreHookDefaults
{

void SpinEvent(UInt32 code, const void* lock, const SpinWaitRecord* record)
{
    TrackerThreadState& state = t_tracker;
    if (state.busy)
        return;
    CoreThread* thread = PeekCurrentCoreThread();
    // A thread without a record of its own logs nothing: the shared records' pending event has no owner.
    if (!thread || IsSharedRecord(thread))
        return;
    Bool profiling = thread->context.profiling.load(std::memory_order_relaxed) != 0;
    // A release is looked at even with the counter at 0, so that an acquire logged before it gets its 0x804.
    if (!profiling && (code != SPIN_EVENT_UNLOCKING || state.openCount == 0))
        return;
    state.busy = true;
    switch (code)
    {
    case SPIN_EVENT_LOCKED:
        TrackLocked(state, thread, lock);
        break;
    case SPIN_EVENT_WAIT:
        TrackWait(thread, record);
        break;
    case SPIN_EVENT_UNLOCKING:
        TrackUnlocking(state, thread, lock, profiling);
        break;
    default:
        break;
    }
    state.busy = false;
}

} // namespace CoreHookDefaults

} // namespace zelvo
