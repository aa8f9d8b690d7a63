// The processor and scheduler calls of the OS layer: the CPUID and XGETBV instructions, the spin-wait
// pause and yielding the processor.
#pragma once

#include "zelvo/apibase.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define ZELVO_CPU_X86 1
#else
#define ZELVO_CPU_X86 0
#endif

namespace zelvo
{

// Executes CPUID for leaf and subleaf into the four registers. False (and all four 0) when the processor
// has no such leaf (the basic and extended ranges are checked separately) or is no x86 processor.
Bool PosixCpuId(UInt32 leaf, UInt32 subleaf, UInt32* eax, UInt32* ebx, UInt32* ecx, UInt32* edx);

// XGETBV(index): the extended control register. Only valid when CPUID leaf 1 ECX bit 27 (OSXSAVE) is set;
// the instruction faults otherwise. 0 on a non-x86 build.
UInt64 PosixReadExtendedControl(UInt32 index);

// One spin-wait pause instruction.
inline void PosixCpuPause()
{
#if ZELVO_CPU_X86
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Waits until every earlier load and store of this thread is globally visible: a time-stamp read that follows
// is taken after them. Orders nothing between threads (their ordering lies on the atomic operations).
inline void PosixCpuMemoryBarrier()
{
#if ZELVO_CPU_X86
    _mm_mfence();
#elif defined(__aarch64__)
    __asm__ __volatile__("dsb ish" ::: "memory");
#endif
}

// Gives the processor to another ready thread (sched_yield).
void PosixYieldProcessor();

} // namespace zelvo
