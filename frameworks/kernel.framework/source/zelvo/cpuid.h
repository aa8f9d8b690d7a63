// Processor identification: the CPUID words the machine report needs, the ten cached instruction-set
// flags the kernel's code paths choose by, and the switches that turn extensions off.
#pragma once

#include <atomic>
#include <mutex>

#include "zelvo/apibase.h"

namespace zelvo
{

// Vendor codes of QueryCpuId.
inline constexpr UInt32 CPU_VENDOR_OTHER = 0;
inline constexpr UInt32 CPU_VENDOR_INTEL = 1; // "GenuineIntel"
inline constexpr UInt32 CPU_VENDOR_AMD = 2;   // "AuthenticAMD"

inline constexpr Int CPU_VENDOR_TEXT_SIZE = 12;
inline constexpr Int CPU_BRAND_TEXT_SIZE = 48;

// The four registers one CPUID leaf answers with.
struct CpuIdRegisters
{
    UInt32 eax;
    UInt32 ebx;
    UInt32 ecx;
    UInt32 edx;
};

// Where identification words come from: the processor, or a table in a test. cpuId answers one leaf
// (false and zeroes when the processor has none); extendedControl reads XGETBV and is only asked after
// leaf 1 reported OSXSAVE.
struct CpuIdSource
{
    Bool (*cpuId)(const void* context, UInt32 leaf, UInt32 subleaf, CpuIdRegisters* out);
    UInt64 (*extendedControl)(const void* context, UInt32 index);
    const void* context;
};

// The processor itself (on a non-x86 build every leaf is missing).
const CpuIdSource& GetProcessorCpuIdSource();

// vendor: 12 bytes, filled from leaf 0 (EBX, EDX, ECX), no terminator. brand: 48 bytes from leaves
// 0x80000002 to 0x80000004, filled only when the highest extended leaf is at least 0x80000004, else left
// untouched. The six words are zeroed first; leaf 1 fills signature (EAX), ebx1, edx1 and ecx1 when the
// highest leaf is at least 1, leaf 7 subleaf 0 fills ebx7 when it is at least 7 (for every vendor).
void QueryCpuId(Char* vendor, Char* brand, UInt32* vendorCode, UInt32* signature, UInt32* ebx1, UInt32* edx1,
                UInt32* ecx1, UInt32* ebx7);
void QueryCpuId(const CpuIdSource& source, Char* vendor, Char* brand, UInt32* vendorCode, UInt32* signature,
                UInt32* ebx1, UInt32* edx1, UInt32* ecx1, UInt32* ebx7);

struct CpuFeatures
{
    Bool sse2;
    Bool sse3;
    Bool ssse3;
    Bool sse41;
    Bool sse42;
    Bool avx;
    Bool fma;
    Bool aes;
    Bool pclmulqdq;
    Bool avx2;

    friend Bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// XGETBV(0) bits that say the operating system saves the XMM and the YMM registers.
inline constexpr UInt64 XCR0_XMM_AND_YMM = 0x6;

// The flag rules over leaf 1 ECX/EDX, leaf 7 EBX and XCR0 (pass 0 when OSXSAVE is not set). The vendor
// plays no part: every x86-64 processor answers the same bits.
CpuFeatures ComputeCpuFeatures(UInt32 ecx1, UInt32 edx1, UInt32 ebx7, UInt64 xcr0);

// Reads everything from one source: QueryCpuId, then XGETBV(0) only when OSXSAVE is set.
CpuFeatures DetectCpuFeaturesFrom(const CpuIdSource& source);

// The detected processor and its flags, made once on first use. The process-wide instance reads the
// processor; a test makes its own over a table.
class CpuFeatureCache
{
public:
    // Which extensions a switch turns off: a query answers true with *value set when the key is configured.
    using QueryBoolFn = Bool (*)(const Char* key, Bool* value, Int32 category, const Char* help);

    explicit constexpr CpuFeatureCache(const CpuIdSource& source) : _source(source) {}
    CpuFeatureCache(const CpuFeatureCache&) = delete;
    CpuFeatureCache& operator=(const CpuFeatureCache&) = delete;

    // Detects once; later calls only wait for the first one to finish.
    void Detect();
    // Detects first, then clears the flags of every switch that is configured on.
    void ApplySwitches(QueryBoolFn query);

    CpuFeatures Features();
    // Zero-terminated; the brand without leading and trailing blanks (empty when the processor has none).
    const Char* Vendor();
    const Char* Brand();

private:
    CpuIdSource _source;
    std::once_flag _once;
    std::atomic<UInt32> _flags{0};
    Char _vendor[CPU_VENDOR_TEXT_SIZE + 1] = {};
    Char _brand[CPU_BRAND_TEXT_SIZE + 1] = {};
};

// The process-wide flags. Detection runs once on first use (any of these calls); nothing detects again,
// so flags cleared by ApplyCpuExtensionSwitches stay cleared.
void DetectCpuFeatures();
CpuFeatures GetCpuFeatures();
const Char* GetCpuVendor();
const Char* GetCpuBrand();

// Detects first, then clears by the bool switches g_disableAVX (AVX), g_disableAVX2 (AVX and AVX2),
// g_disableFMA, g_disableAES and g_disablePCLMULQDQ, each read through the configuration query hook.
void ApplyCpuExtensionSwitches();

} // namespace zelvo
