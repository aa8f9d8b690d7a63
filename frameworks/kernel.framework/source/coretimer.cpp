// The kernel's clocks (the high-resolution time and the calibrated time-stamp counter frequency) and the core
// timers.
#include "coretimer.h"

#include <cmath>
#include <new>
#include <pthread.h>

#include "sys_posix/zelvo/posix_clock.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "sys_posix/zelvo/posix_timerqueue.h"
#include "xpxcqueues.h"
#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Clocks

namespace CoreClockDefaults
{
UInt64 PerformanceCounter()
{
    return PosixMonotonicCounter();
}
UInt64 TimestampCounter()
{
    return PosixTimestampCounter();
}
} // namespace CoreClockDefaults

constinit CoreClockHooks g_coreClockHooks{&CoreClockDefaults::PerformanceCounter, &CoreClockDefaults::TimestampCounter};

constinit TimeBase g_timeBase{
    1.0 / Float64(POSIX_MONOTONIC_FREQUENCY), 0.0, 0, INITIAL_TSC_FREQUENCY, -1, INITIAL_TSC_FREQUENCY};

Int64 GetPerformanceFrequency()
{
    return POSIX_MONOTONIC_FREQUENCY;
}

Result<void> InitTimeBase()
{
    g_timeBase.inverseQpcFrequency.store(1.0 / Float64(GetPerformanceFrequency()), std::memory_order_relaxed);
    g_timeBase.calibrationStartSeconds.store(GetHighResolutionTime(), std::memory_order_relaxed);
    g_timeBase.calibrationStartTsc.store(ReadTimestampCounter(), std::memory_order_relaxed);
    return OK;
}

void ResetTimeBaseForTesting()
{
    g_timeBase.inverseQpcFrequency.store(1.0 / Float64(POSIX_MONOTONIC_FREQUENCY), std::memory_order_relaxed);
    g_timeBase.calibrationStartSeconds.store(0.0, std::memory_order_relaxed);
    g_timeBase.calibrationStartTsc.store(0, std::memory_order_relaxed);
    g_timeBase.tscFrequency.store(INITIAL_TSC_FREQUENCY, std::memory_order_relaxed);
    g_timeBase.lastEstimate.store(INITIAL_TSC_FREQUENCY, std::memory_order_relaxed);
    g_timeBase.calibrationState.store(-1, std::memory_order_release);
}

namespace
{

// The counter was reset since the calibration started when both the caller's value and a fresh reading lie
// below the start; one thread restarts the calibration from now.
void RestartCalibrationIfReset(UInt64 counter)
{
    if (counter >= g_timeBase.calibrationStartTsc.load(std::memory_order_relaxed))
        return;
    Int32 calibrated = 0;
    if (!g_timeBase.calibrationState.compare_exchange_strong(calibrated, 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed))
        return;
    UInt64 fresh = ReadTimestampCounter();
    if (fresh < g_timeBase.calibrationStartTsc.load(std::memory_order_relaxed))
    {
        g_timeBase.calibrationStartSeconds.store(GetHighResolutionTime(), std::memory_order_relaxed);
        g_timeBase.calibrationStartTsc.store(fresh, std::memory_order_relaxed);
        g_timeBase.calibrationState.store(-1, std::memory_order_release);
    }
    else
    {
        g_timeBase.calibrationState.store(0, std::memory_order_release);
    }
}

} // namespace

Float64 GetTimestampCounterFrequency(UInt64 counter)
{
    RestartCalibrationIfReset(counter);
    if (g_timeBase.calibrationState.load(std::memory_order_acquire) >= 0)
        return g_timeBase.tscFrequency.load(std::memory_order_relaxed);
    Float64 startSeconds = g_timeBase.calibrationStartSeconds.load(std::memory_order_relaxed);
    if (startSeconds == 0.0)
        return INITIAL_TSC_FREQUENCY;
    Float64 elapsed = GetHighResolutionTime() - startSeconds;
    UInt64 startTsc = g_timeBase.calibrationStartTsc.load(std::memory_order_relaxed);
    UInt64 now = ReadTimestampCounter();
    // Spin budgets are converted from this value to integers, so an interval too short to measure (or a start
    // that a restart moved meanwhile) answers the last sound estimate instead of an infinite or absurd one.
    if (!(elapsed >= MIN_CALIBRATION_SECONDS) || now < startTsc)
        return g_timeBase.lastEstimate.load(std::memory_order_relaxed);
    Float64 result = Float64(now - startTsc) / elapsed;
    if (!(result > 0.0) || !std::isfinite(result))
        return g_timeBase.lastEstimate.load(std::memory_order_relaxed);
    g_timeBase.lastEstimate.store(result, std::memory_order_relaxed);
    Int32 calibrating = -1;
    if (elapsed >= CALIBRATION_SECONDS && g_timeBase.calibrationState.compare_exchange_strong(
                                              calibrating, 1, std::memory_order_acquire, std::memory_order_relaxed))
    {
        g_timeBase.tscFrequency.store(result, std::memory_order_relaxed);
        g_timeBase.calibrationState.store(0, std::memory_order_release);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Core timers

namespace
{

constexpr Int ENTRIES_PER_BLOCK = 256;

struct CoreTimerBlock
{
    Int count;
    CoreTimerEntry entries[ENTRIES_PER_BLOCK];
};

// The entry pool: blocks of 256 entries listed in a growable array, and the free queue. C heap only.
struct CoreTimerPool
{
    Spinlock lock;
    CoreTimerBlock** blocks = nullptr;
    Int blockCount = 0;
    Int blockCapacity = 0;
};

constinit CoreTimerPool g_pool{};
// The pool's free queue, its first block of 256 slots in place.
constinit XpxcQueue<CoreTimerEntry*, ENTRIES_PER_BLOCK, XPXC_BLOCK_SOURCE::C_HEAP> g_freeQueue;

// The armed list, in arming order.
constinit Spinlock g_timerListLock;
constinit CoreTimerEntry* g_armedHead = nullptr;
constinit CoreTimerEntry* g_armedTail = nullptr;
constinit Int g_armedCount = 0;
constinit std::atomic<Bool> g_timersEnabled{true};

// The entry whose tick runs (for the fork handler).
constinit std::atomic<CoreTimerEntry*> g_tickEntry{nullptr};

// Called with the pool lock held: a block with room for all its entries, listed; false without memory.
Bool AddBlock()
{
    if (g_pool.blockCount == g_pool.blockCapacity)
    {
        // The growth of the kernel's arrays: half as much again, at least what is needed, in chunks of 16.
        Int capacity = 0;
        if (!details::GrowByHalf(g_pool.blockCapacity, capacity) ||
            !details::RoundUpToChunk(std::max(capacity, g_pool.blockCount + 1), 16, capacity))
            return false;
        auto* grown =
            static_cast<CoreTimerBlock**>(PosixHeapRealloc(g_pool.blocks, capacity * Int(sizeof(CoreTimerBlock*))));
        if (!grown)
            return false;
        g_pool.blocks = grown;
        g_pool.blockCapacity = capacity;
    }
    auto* block = static_cast<CoreTimerBlock*>(PosixHeapAlloc(Int(sizeof(CoreTimerBlock))));
    if (!block)
        return false;
    block->count = 0;
    g_pool.blocks[g_pool.blockCount++] = block;
    return true;
}

// Called with the pool lock held: one new, cleared entry at the end of the last block; null without memory.
CoreTimerEntry* AppendEntry()
{
    if ((g_pool.blockCount == 0 || g_pool.blocks[g_pool.blockCount - 1]->count == ENTRIES_PER_BLOCK) && !AddBlock())
        return nullptr;
    CoreTimerBlock* block = g_pool.blocks[g_pool.blockCount - 1];
    return new (&block->entries[block->count++]) CoreTimerEntry();
}

CoreTimerEntry* TakeEntry()
{
    CoreTimerEntry* entry = nullptr;
    if (g_freeQueue.Pop(&entry))
        return entry;
    g_pool.lock.Lock();
    entry = AppendEntry();
    g_pool.lock.Unlock();
    return entry;
}

void ReturnEntry(CoreTimerEntry* entry)
{
    // Without memory for the queue to grow, the entry is simply not reused.
    (void)g_freeQueue.Push(entry);
}

// Unlinks the entry when it is still linked; called with the list lock held.
void Unlink(CoreTimerEntry* entry)
{
    if (!entry->linked)
        return;
    (entry->previous ? entry->previous->next : g_armedHead) = entry->next;
    (entry->next ? entry->next->previous : g_armedTail) = entry->previous;
    entry->previous = entry->next = nullptr;
    entry->linked = false;
    --g_armedCount;
}

void Append(CoreTimerEntry* entry)
{
    entry->previous = g_armedTail;
    entry->next = nullptr;
    (g_armedTail ? g_armedTail->next : g_armedHead) = entry;
    g_armedTail = entry;
    entry->linked = true;
    ++g_armedCount;
}

// Seconds to the timer thread's milliseconds: truncated toward zero, 4294967295 or more never, 0 or less 0.
UInt32 ToMilliseconds(Float64 seconds)
{
    Float64 product = seconds * 1000.0;
    if (product >= 4294967295.0)
        return POSIX_TIMER_INFINITE;
    if (!(product > 0.0))
        return 0;
    return UInt32(product);
}

// The timer thread's call (parameter: the entry). A held lock drops the tick: the previous call has not
// returned, or a stop is under way.
void Tick(void* parameter, UInt64 generation)
{
    auto* entry = static_cast<CoreTimerEntry*>(parameter);
    if (!entry || !entry->lock.TryLock())
        return;
    if (entry->generation.load(std::memory_order_acquire) == generation)
    {
        if (CoreTimerCallback callback = entry->callback.load(std::memory_order_acquire))
        {
            g_tickEntry.store(entry, std::memory_order_relaxed);
            entry->callbackThread.store(PosixGetCurrentThreadId(), std::memory_order_release);
            callback(entry->userData.load(std::memory_order_acquire));
            entry->callbackThread.store(0, std::memory_order_release);
            g_tickEntry.store(nullptr, std::memory_order_relaxed);
        }
    }
    entry->lock.Unlock();
}

// Takes the entry's lock, unless the calling thread runs the entry's callback: its tick holds the lock then (a
// callback that stops its own timer, or that released it and gets the same entry back for a new start). True
// when the lock was taken.
Bool LockUnlessInOwnTick(CoreTimerEntry* entry)
{
    if (entry->callbackThread.load(std::memory_order_acquire) == PosixGetCurrentThreadId())
        return false;
    entry->lock.Lock();
    return true;
}

// A forked child has no timer thread: a tick under way at the fork never ends there, so its entry's lock is
// given up.
void FreeTickEntryInChild()
{
    if (CoreTimerEntry* entry = g_tickEntry.exchange(nullptr, std::memory_order_relaxed))
    {
        entry->callbackThread.store(0, std::memory_order_relaxed);
        entry->lock.~Spinlock();
        new (&entry->lock) Spinlock();
    }
}

// The entries go with their blocks; the queue only forgets them.
void DrainFreeQueue()
{
    CoreTimerEntry* entry = nullptr;
    while (g_freeQueue.Pop(&entry))
    {
    }
}

void FreeBlocks()
{
    for (Int i = 0; i < g_pool.blockCount; ++i)
        PosixHeapFree(g_pool.blocks[i]);
    PosixHeapFree(g_pool.blocks);
    g_pool.blocks = nullptr;
    g_pool.blockCount = 0;
    g_pool.blockCapacity = 0;
}

// At static initialisation: one block of 256 entries, all in the free queue.
[[maybe_unused]] const Bool g_poolFilled = []
{
    (void)pthread_atfork(nullptr, nullptr, &FreeTickEntryInChild);
    g_pool.lock.LockUntracked();
    for (Int i = 0; i < ENTRIES_PER_BLOCK; ++i)
    {
        CoreTimerEntry* entry = AppendEntry();
        if (!entry)
            break;
        ReturnEntry(entry);
    }
    g_pool.lock.UnlockUntracked();
    return true;
}();

// At exit: the timer thread ends and the free queue forgets its entries; the blocks go back once no timer is
// armed any more (an armed entry is still its handle's).
void FreeCoreTimersAtExit()
{
    PosixShutdownTimerQueue();
    DrainFreeQueue();
    g_freeQueue.Free();
    if (g_armedCount == 0)
        FreeBlocks();
}
AtBinaryExit g_freeCoreTimersAtExit{&FreeCoreTimersAtExit};

} // namespace

Result<void> CoreTimerStart(CoreTimer& handle, Float64 period, Float64 delay, Float64 tolerance,
                            CoreTimerCallback callback)
{
    if (!callback)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "callback");
    // Every comparison with NaN is false: its milliseconds would be undefined.
    if (std::isnan(period) || std::isnan(delay))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Timer period and delay must be numbers.");
    if (handle.entry.load(std::memory_order_acquire))
        return PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0);
    CoreTimerEntry* entry = TakeEntry();
    if (!entry)
        return PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0);
    handle.entry.store(entry, std::memory_order_release);

    Bool locked = LockUnlessInOwnTick(entry);
    entry->period = period;
    entry->delay = delay;
    entry->tolerance = tolerance;
    entry->userData.store(&handle, std::memory_order_relaxed);
    entry->callback.store(callback, std::memory_order_release);
    UInt64 generation = entry->generation.load(std::memory_order_relaxed);
    g_timerListLock.Lock();
    Bool enabled = g_timersEnabled.load(std::memory_order_acquire);
    if (enabled)
        Append(entry);
    g_timerListLock.Unlock();
    if (!enabled)
    {
        entry->userData.store(nullptr, std::memory_order_relaxed);
        entry->callback.store(nullptr, std::memory_order_release);
    }
    if (locked)
        entry->lock.Unlock();
    if (!enabled)
    {
        ReturnEntry(entry);
        handle.entry.store(nullptr, std::memory_order_release);
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Timers are disabled");
    }

    UInt32 delayMilliseconds = ToMilliseconds(delay);
    UInt32 periodMilliseconds = ToMilliseconds(period);
    if (period != 0.0 && periodMilliseconds == 0)
        periodMilliseconds = 1;
    // The item's id goes into the handle before its first tick can run (and release the handle).
    Int64 item = PosixNewTimerQueueId();
    handle.windowsTimer.store(item, std::memory_order_seq_cst);
    Int32 errorCode = 0;
    if (!PosixCreateTimerQueueTimer(item, &Tick, entry, generation, delayMilliseconds, periodMilliseconds, &errorCode))
    {
        handle.windowsTimer.store(-1, std::memory_order_release);
        return MakeSystemError(ZELVO_SOURCE_LOCATION, WindowsErrorFromErrno(errorCode));
    }
    // A stop between the arming and the item's making found nothing to delete; the item is of no use then.
    if (entry->generation.load(std::memory_order_seq_cst) != generation)
        PosixDeleteTimerQueueTimer(item);
    return OK;
}

void CoreTimerStop(CoreTimerEntry* entry)
{
    if (!entry)
        return;
    Bool locked = LockUnlessInOwnTick(entry);
    entry->generation.fetch_add(1, std::memory_order_seq_cst);
    if (entry->callback.load(std::memory_order_relaxed))
    {
        auto* handle = static_cast<CoreTimer*>(entry->userData.load(std::memory_order_relaxed));
        entry->userData.store(nullptr, std::memory_order_relaxed);
        entry->callback.store(nullptr, std::memory_order_release);
        Int64 item = handle ? handle->windowsTimer.load(std::memory_order_seq_cst) : -1;
        if (item != -1)
            PosixDeleteTimerQueueTimer(item);
        g_timerListLock.Lock();
        Unlink(entry);
        g_timerListLock.Unlock();
    }
    if (locked)
        entry->lock.Unlock();
}

void CoreTimerRelease(CoreTimer& handle)
{
    CoreTimerEntry* entry = handle.entry.load(std::memory_order_acquire);
    if (!entry)
        return;
    CoreTimerStop(entry);
    handle.windowsTimer.store(-1, std::memory_order_release);
    ReturnEntry(entry);
    handle.entry.store(nullptr, std::memory_order_release);
}

void CoreTimerDisableAll()
{
    g_timersEnabled.store(false, std::memory_order_release);
    for (;;)
    {
        g_timerListLock.Lock();
        CoreTimerEntry* entry = g_armedTail;
        if (entry)
            Unlink(entry);
        g_timerListLock.Unlock();
        if (!entry)
            return;
        CoreTimerStop(entry);
    }
}

void CoreTimerFreeAll()
{
    Bool onTimerThread = PosixTimerQueueThreadId() == PosixGetCurrentThreadId();
    PosixShutdownTimerQueue();
    // From a callback, the tick under way still uses its entry: the memory stays until a later call.
    if (!onTimerThread)
    {
        g_pool.lock.Lock();
        DrainFreeQueue();
        g_freeQueue.Reset();
        FreeBlocks();
        g_pool.lock.Unlock();
        g_timerListLock.Lock();
        g_armedHead = g_armedTail = nullptr;
        g_armedCount = 0;
        g_timerListLock.Unlock();
    }
    g_timersEnabled.store(true, std::memory_order_release);
}

Int64 CoreTimerFreeEntryCount()
{
    return g_freeQueue.Count();
}

Int CoreTimerBlockCount()
{
    g_pool.lock.Lock();
    Int count = g_pool.blockCount;
    g_pool.lock.Unlock();
    return count;
}

Int CoreTimerArmedCount()
{
    g_timerListLock.Lock();
    Int count = g_armedCount;
    g_timerListLock.Unlock();
    return count;
}

Bool CoreTimersEnabled()
{
    return g_timersEnabled.load(std::memory_order_acquire);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitTimeBase, nullptr)
