// The monotonic clock and the time-stamp counter on POSIX systems.
#include "sys_posix/zelvo/posix_clock.h"

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZELVO_HAS_RDTSC 1
#else
#define ZELVO_HAS_RDTSC 0
#endif

namespace zelvo
{

UInt64 PosixMonotonicCounter()
{
    timespec now{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id and address.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * UInt64(POSIX_MONOTONIC_FREQUENCY) + UInt64(now.tv_nsec);
}

UInt64 PosixTimestampCounter()
{
#if ZELVO_HAS_RDTSC
    return __rdtsc();
#else
    return PosixMonotonicCounter();
#endif
}

} // namespace zelvo
