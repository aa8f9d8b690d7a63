// CPUID, XGETBV and yielding on POSIX systems.
#include "sys_posix/zelvo/posix_cpu.h"

#include <sched.h>

#if ZELVO_CPU_X86
#include <cpuid.h>
#endif

namespace zelvo
{

Bool PosixCpuId(UInt32 leaf, UInt32 subleaf, UInt32* eax, UInt32* ebx, UInt32* ecx, UInt32* edx)
{
    *eax = *ebx = *ecx = *edx = 0;
#if ZELVO_CPU_X86
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Checks the highest leaf of the range that leaf belongs to before executing it.
    if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d))
        return false;
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
    return true;
#else
    (void)leaf;
    (void)subleaf;
    return false;
#endif
}

UInt64 PosixReadExtendedControl(UInt32 index)
{
#if ZELVO_CPU_X86
    UInt32 low = 0, high = 0;
    // xgetbv by its encoding, so that no -mxsave is needed.
    __asm__ __volatile__(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(index));
    return (UInt64(high) << 32) | low;
#else
    (void)index;
    return 0;
#endif
}

void PosixYieldProcessor()
{
    sched_yield();
}

} // namespace zelvo
