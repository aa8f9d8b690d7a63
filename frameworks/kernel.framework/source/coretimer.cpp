// The kernel's clocks (the high-resolution time and the calibrated time-stamp counter frequency) and the core
// timers.
#include "coretimer.h"

#include <cmath>

#include "sys_posix/zelvo/posix_clock.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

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

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitTimeBase, nullptr)
