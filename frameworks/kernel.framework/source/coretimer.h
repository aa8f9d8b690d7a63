// The kernel's clocks and core timers.
//
// Clocks: GetHighResolutionTime reads the monotonic clock in seconds; ReadTimestampCounter reads the
// processor's time-stamp counter, and GetTimestampCounterFrequency converts its ticks to seconds. The
// frequency is calibrated against the high-resolution clock: for the first 5 seconds after the unit's init
// every call measures over the whole interval since the init, and the first call at or after 5 seconds fixes
// the value until a counter reset (a caller's value and a fresh reading both below the calibration start)
// restarts the calibration. Profiling time stamps and spin budgets are raw counter ticks.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"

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

} // namespace zelvo
