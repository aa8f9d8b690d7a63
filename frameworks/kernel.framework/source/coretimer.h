// The kernel's clocks and core timers.
//
// Clocks: GetHighResolutionTime reads the monotonic clock in seconds; ReadTimestampCounter reads the
// processor's time-stamp counter, and GetTimestampCounterFrequency converts its ticks to seconds. The
// frequency is calibrated against the high-resolution clock: for the first 5 seconds after the unit's init
// every call measures over the whole interval since the init, and the first call at or after 5 seconds fixes
// the value until a counter reset (a caller's value and a fresh reading both below the calibration start)
// restarts the calibration. Profiling time stamps and spin budgets are raw counter ticks.
//
// Core timers: the lowest timer layer. A core timer calls a plain function periodically or once, on the one
// timer thread of the process (sys_posix/zelvo/posix_timerqueue.h), one call after another for all core
// timers, so a callback hands longer work on. The records behind the timers (entries) are pooled in blocks of
// 256 that never move and are never freed while the layer runs; everything comes from the C heap, because the
// memory layer starts a core timer while it is being set up and frees this layer (CoreTimerFreeAll) as the last
// step of its shutdown.
//
// An entry is free (in the pool's free queue), armed (held by a handle, in the armed list, callback set, a
// timer-thread item made), disarmed (held by a handle, callback null, unlinked) or back in the pool. Its lock
// is held by the tick while the callback runs and by a stop while it disarms; a tick that finds it held is
// dropped, so ticks never queue up. Every stop increments the entry's generation, and a tick whose item was
// made for another generation does nothing: a tick already under way when its entry was stopped and reused
// never calls the next owner's callback.
//
// Lock order: an entry's lock, then the armed-list lock; the pool lock is taken alone.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// The two clock readings the time base is built on, replaceable so that tests can drive both clocks.
// Constant-initialised with the defaults; readers load with acquire.
struct CoreClockHooks
{
    // The performance counter: ticks of 1 / GetPerformanceFrequency() seconds (default: CLOCK_MONOTONIC in
    // nanoseconds).
    using PerformanceCounterFn = UInt64 (*)();
    // The time-stamp counter (default: rdtsc; the monotonic nanoseconds where there is none).
    using TimestampCounterFn = UInt64 (*)();

    std::atomic<PerformanceCounterFn> performanceCounter;
    std::atomic<TimestampCounterFn> timestampCounter;
};

extern constinit CoreClockHooks g_coreClockHooks;

namespace CoreClockDefaults
{
UInt64 PerformanceCounter();
UInt64 TimestampCounter();
} // namespace CoreClockDefaults

// The performance counter's ticks per second.
Int64 GetPerformanceFrequency();

// The time base of the calibration (statics of the unit, atomics because any thread may read them while the
// thread that won the calibration state writes them).
struct TimeBase
{
    // 1 / the performance counter's frequency. The frequency of this platform's counter is a constant, so
    // the clock reads seconds before the init as well.
    std::atomic<Float64> inverseQpcFrequency;
    // The high-resolution time at the start of the calibration; 0.0 until the init function has run.
    std::atomic<Float64> calibrationStartSeconds;
    // The time-stamp counter at the start of the calibration.
    std::atomic<UInt64> calibrationStartTsc;
    // The calibrated frequency in ticks per second; 1,000,000 until a calibration has been stored.
    std::atomic<Float64> tscFrequency;
    // -1 calibrating, 0 calibrated, 1 while one thread changes the calibration.
    std::atomic<Int32> calibrationState;
    // The last sound running estimate, answered while too little time has passed to measure one (right after
    // the init or a restart the elapsed time is 0 or tiny and ticks / elapsed is infinite or absurd).
    std::atomic<Float64> lastEstimate;
};

extern constinit TimeBase g_timeBase;

// The frequency before any calibration was stored, and the shortest interval a running estimate is measured
// over.
inline constexpr Float64 INITIAL_TSC_FREQUENCY = 1000000.0;
inline constexpr Float64 MIN_CALIBRATION_SECONDS = 0.001;
// The interval after which the running estimate is stored.
inline constexpr Float64 CALIBRATION_SECONDS = 5.0;

// The current time in seconds (origin arbitrary, monotonic).
inline Float64 GetHighResolutionTime()
{
    return Float64(g_coreClockHooks.performanceCounter.load(std::memory_order_acquire)()) *
           g_timeBase.inverseQpcFrequency.load(std::memory_order_relaxed);
}

// The time-stamp counter now.
inline UInt64 ReadTimestampCounter()
{
    return g_coreClockHooks.timestampCounter.load(std::memory_order_acquire)();
}

// The counter's ticks per second; counter is a value the caller has just read with ReadTimestampCounter.
Float64 GetTimestampCounterFrequency(UInt64 counter);

// The unit's init function: starts the calibration. Also the test seam that restarts it.
[[nodiscard]] Result<void> InitTimeBase();

// Puts the time base back to its state before the init (for tests).
void ResetTimeBaseForTesting();

// ---------------------------------------------------------------------------------------------------------
// Core timers

struct CoreTimer;
// Called with the address of the timer's handle.
using CoreTimerCallback = void (*)(void* handle);

// One pooled record per started timer; never moved once made.
struct CoreTimerEntry
{
    Spinlock lock;
    // The kernel id (gettid) of the thread running the callback at this moment, 0 otherwise.
    std::atomic<UInt64> callbackThread{0};
    Float64 period = 0.0;
    Float64 delay = 0.0;
    // Kept, not used by this layer.
    Float64 tolerance = 0.0;
    // The handle's address; null while disarmed.
    std::atomic<void*> userData{nullptr};
    // Null while disarmed.
    std::atomic<CoreTimerCallback> callback{nullptr};
    // The armed list.
    CoreTimerEntry* previous = nullptr;
    CoreTimerEntry* next = nullptr;
    Bool linked = false;
    // Incremented by every stop, under the lock.
    std::atomic<UInt64> generation{0};
};

// The handle a client owns (a static or a field of its own record); a new handle is {null, -1}. Its address is
// what the callback receives.
struct CoreTimer
{
    std::atomic<CoreTimerEntry*> entry{nullptr};
    // The timer-thread item, -1 for none.
    std::atomic<Int64> windowsTimer{-1};
};

// Calls callback(&handle) after delay seconds, then once every period seconds (only once for a period of
// exactly 0). A delay of 4294967.295 s or more never fires, one of 0 or less fires at once; a period that is not
// 0 fires at least every millisecond. Fails with OutOfMemoryError when the handle holds an entry already (the
// handle unchanged) or no entry can be had; IllegalStateError "Timers are disabled" between CoreTimerDisableAll
// and CoreTimerFreeAll; IllegalArgumentError for a NaN period or delay and for a null callback (no entry taken);
// a SystemError when the timer thread cannot run the timer (the entry stays armed with the handle until
// released).
[[nodiscard]] Result<void> CoreTimerStart(CoreTimer& handle, Float64 period, Float64 delay, Float64 tolerance,
                                          CoreTimerCallback callback);
// Disarms an entry; waits for a running callback unless called from it.
void CoreTimerStop(CoreTimerEntry* entry);
// Stops the timer and returns its entry to the pool; the handle ends as {null, -1}. Nothing for a handle that
// holds no entry.
void CoreTimerRelease(CoreTimer& handle);
// Refuses every later start and stops every armed timer; the entries stay with their handles.
void CoreTimerDisableAll();
// Ends the timer thread (joined unless called on it), frees the pool's memory and allows starts again; made
// when no handle holds an entry any more.
void CoreTimerFreeAll();

// Inspection for tests: entries in the free queue, blocks of entries, armed entries, and whether starts are
// allowed.
Int64 CoreTimerFreeEntryCount();
Int CoreTimerBlockCount();
Int CoreTimerArmedCount();
Bool CoreTimersEnabled();

} // namespace zelvo
