// The clocks of the OS layer: the monotonic clock in nanoseconds and the processor's time-stamp counter.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// Ticks of PosixMonotonicCounter per second: the monotonic clock counts nanoseconds.
inline constexpr Int64 POSIX_MONOTONIC_FREQUENCY = 1000000000;

// CLOCK_MONOTONIC in nanoseconds (origin arbitrary, never going back, not stopped by clock changes).
UInt64 PosixMonotonicCounter();

// The time-stamp counter: rdtsc on x86-64; elsewhere the monotonic clock in nanoseconds, a counter of exactly
// 1e9 ticks per second, which the calibration measures like any other.
UInt64 PosixTimestampCounter();

} // namespace zelvo
