// Processor identification and the cached instruction-set flags.
#include "zelvo/cpuid.h"

#include <cstring>

#include "sys_posix/zelvo/posix_cpu.h"
#include "zelvo/corehooks.h"

namespace zelvo
{

namespace
{

// Reads the processor's CPUID registers through a replaceable source, derives the usable
// instruction sets from them and keeps the result for the process. QueryCpuId collects raw
// registers and texts, ComputeCpuFeatures turns the registers into flags, and
// CpuFeatureCache::Detect runs both once, storing the flags as one atomic mask beside the trimmed
// texts. The getters detect on demand, so no init call has to come first. Configuration switches
// can clear bits later, and a caller that kept an earlier copy of the features does not see that.
constexpr UInt32 LEAF1_EDX_SSE2 = 1u << 26;
constexpr UInt32 LEAF1_ECX_SSE3 = 1u << 0;
constexpr UInt32 LEAF1_ECX_PCLMULQDQ = 1u << 1;
constexpr UInt32 LEAF1_ECX_SSSE3 = 1u << 9;
constexpr UInt32 LEAF1_ECX_FMA = 1u << 12;
constexpr UInt32 LEAF1_ECX_SSE41 = 1u << 19;
constexpr UInt32 LEAF1_ECX_SSE42 = 1u << 20;
constexpr UInt32 LEAF1_ECX_AES = 1u << 25;
constexpr UInt32 LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr UInt32 LEAF1_ECX_AVX = 1u << 28;
constexpr UInt32 LEAF7_EBX_AVX2 = 1u << 5;

constexpr UInt32 EXTENDED_LEAVES = 0x80000000u;
constexpr UInt32 LAST_BRAND_LEAF = 0x80000004u;

// The cached flags, one bit each.
constexpr UInt32 FLAG_SSE2 = 1u << 0;
constexpr UInt32 FLAG_SSE3 = 1u << 1;
constexpr UInt32 FLAG_SSSE3 = 1u << 2;
constexpr UInt32 FLAG_SSE41 = 1u << 3;
constexpr UInt32 FLAG_SSE42 = 1u << 4;
constexpr UInt32 FLAG_AVX = 1u << 5;
constexpr UInt32 FLAG_FMA = 1u << 6;
constexpr UInt32 FLAG_AES = 1u << 7;
constexpr UInt32 FLAG_PCLMULQDQ = 1u << 8;
constexpr UInt32 FLAG_AVX2 = 1u << 9;

// The mask lets all flags be loaded or cleared in one atomic operation. Its bit numbers are
// private to the cache and unrelated to the CPUID positions; a new flag needs a line here and in
// FromMask.
UInt32 ToMask(const CpuFeatures& f)
{
    return (f.sse2 ? FLAG_SSE2 : 0u) | (f.sse3 ? FLAG_SSE3 : 0) | (f.ssse3 ? FLAG_SSSE3 : 0) |
           (f.sse41 ? FLAG_SSE41 : 0) | (f.sse42 ? FLAG_SSE42 : 0) | (f.avx ? FLAG_AVX : 0) | (f.fma ? FLAG_FMA : 0) |
           (f.aes ? FLAG_AES : 0) | (f.pclmulqdq ? FLAG_PCLMULQDQ : 0) | (f.avx2 ? FLAG_AVX2 : 0);
}

CpuFeatures FromMask(UInt32 m)
{
    // Positional initialisation: the order has to match the member order of CpuFeatures, or flags
    // silently swap meaning.
    return {(m & FLAG_SSE2) != 0,      (m & FLAG_SSE3) != 0, (m & FLAG_SSSE3) != 0, (m & FLAG_SSE41) != 0,
            (m & FLAG_SSE42) != 0,     (m & FLAG_AVX) != 0,  (m & FLAG_FMA) != 0,   (m & FLAG_AES) != 0,
            (m & FLAG_PCLMULQDQ) != 0, (m & FLAG_AVX2) != 0};
}

struct CpuSwitch
{
    const Char* key;
    const Char* help;
    // Bits of the cached mask, not CPUID bits, that are removed when the switch is on.
    UInt32 clears;
};

// Switches only take bits away. With a full mask of 0x3FF, g_disableAVX2 clears 0x20 and 0x200 and
// leaves 0x1DF. None touches the SSE bits; Crc32c keeps its sse42 answer from its first call, so a
// switch for that bit would have to be applied before it.
constexpr CpuSwitch CPU_SWITCHES[] = {
    {"g_disableAVX", "Do not use the processor's AVX instructions", FLAG_AVX},
    {"g_disableAVX2", "Do not use the processor's AVX and AVX2 instructions", FLAG_AVX | FLAG_AVX2},
    {"g_disableFMA", "Do not use the processor's FMA instructions", FLAG_FMA},
    {"g_disableAES", "Do not use the processor's AES instructions", FLAG_AES},
    {"g_disablePCLMULQDQ", "Do not use the processor's PCLMULQDQ instruction", FLAG_PCLMULQDQ},
};
constexpr Int32 CPU_SWITCH_CATEGORY = 1;

Bool ProcessorCpuId(const void*, UInt32 leaf, UInt32 subleaf, CpuIdRegisters* out)
{
    return PosixCpuId(leaf, subleaf, &out->eax, &out->ebx, &out->ecx, &out->edx);
}

UInt64 ProcessorExtendedControl(const void*, UInt32 index)
{
    return PosixReadExtendedControl(index);
}

constexpr CpuIdSource PROCESSOR_SOURCE{&ProcessorCpuId, &ProcessorExtendedControl, nullptr};

// Zeroes the registers before the call and again on failure, so a source that fails after writing
// some of them leaves no partial values behind.
Bool Leaf(const CpuIdSource& source, UInt32 leaf, UInt32 subleaf, CpuIdRegisters* out)
{
    *out = {};
    if (!source.cpuId || !source.cpuId(source.context, leaf, subleaf, out))
    {
        *out = {};
        return false;
    }
    return true;
}

// The raw result of one detection. The texts are fixed-size byte fields without a guaranteed
// terminator; Detect adds it.
struct Identification
{
    Char vendor[CPU_VENDOR_TEXT_SIZE];
    Char brand[CPU_BRAND_TEXT_SIZE];
    UInt32 vendorCode, signature, ebx1, edx1, ecx1, ebx7;
    CpuFeatures features;
};

void Identify(const CpuIdSource& source, Identification* id)
{
    // Needed for the brand: QueryCpuId leaves that buffer untouched when the brand leaves cannot
    // be read.
    std::memset(id, 0, sizeof(*id));
    QueryCpuId(source, id->vendor, id->brand, &id->vendorCode, &id->signature, &id->ebx1, &id->edx1, &id->ecx1,
               &id->ebx7);
    // XGETBV faults unless the operating system turned it on, which OSXSAVE tells.
    UInt64 xcr0 = 0;
    if ((id->ecx1 & LEAF1_ECX_OSXSAVE) && source.extendedControl)
        xcr0 = source.extendedControl(source.context, 0);
    // With no OSXSAVE bit or no extendedControl function, xcr0 is still 0 here and the
    // AVX-dependent features come out false.
    id->features = ComputeCpuFeatures(id->ecx1, id->edx1, id->ebx7, xcr0);
}

// Constant-initialised, so a caller in any static initializer finds it ready.
constinit CpuFeatureCache g_processorCache(PROCESSOR_SOURCE);

CpuFeatureCache& ProcessorCache()
{
    return g_processorCache;
}

} // namespace

const CpuIdSource& GetProcessorCpuIdSource()
{
    return PROCESSOR_SOURCE;
}

void QueryCpuId(const CpuIdSource& source, Char* vendor, Char* brand, UInt32* vendorCode, UInt32* signature,
                UInt32* ebx1, UInt32* edx1, UInt32* ecx1, UInt32* ebx7)
{
    std::memset(vendor, 0, CPU_VENDOR_TEXT_SIZE);
    *vendorCode = *signature = *ebx1 = *edx1 = *ecx1 = *ebx7 = 0;

    CpuIdRegisters r{};
    if (!Leaf(source, 0, 0, &r))
        return;
    // Saved now because r is reused by the later queries.
    UInt32 highestLeaf = r.eax;
    // The vendor text is spread over the registers in the order EBX, EDX, ECX, not alphabetically.
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    if (std::memcmp(vendor, "GenuineIntel", CPU_VENDOR_TEXT_SIZE) == 0)
        *vendorCode = CPU_VENDOR_INTEL;
    else if (std::memcmp(vendor, "AuthenticAMD", CPU_VENDOR_TEXT_SIZE) == 0)
        *vendorCode = CPU_VENDOR_AMD;

    if (highestLeaf >= 1 && Leaf(source, 1, 0, &r))
    {
        *signature = r.eax;
        *ebx1 = r.ebx;
        *edx1 = r.edx;
        *ecx1 = r.ecx;
    }
    // The check against the highest leaf matters: Intel processors answer a basic leaf beyond it
    // with the data of another leaf, which would be read as AVX2 bits.
    if (highestLeaf >= 7 && Leaf(source, 7, 0, &r))
        *ebx7 = r.ebx;

    if (!Leaf(source, EXTENDED_LEAVES, 0, &r) || r.eax < LAST_BRAND_LEAF)
        return;
    // Collected aside so that a failure at the second or third leaf leaves brand as it was, never
    // half filled.
    Char text[CPU_BRAND_TEXT_SIZE];
    for (UInt32 i = 0; i < 3; ++i)
    {
        if (!Leaf(source, EXTENDED_LEAVES + 2 + i, 0, &r))
            return;
        // Leaves 0x80000002 to 0x80000004 fill offsets 0, 16 and 32. The copy relies on the
        // registers lying in the order EAX, EBX, ECX, EDX.
        std::memcpy(text + 16 * i, &r, 16);
    }
    std::memcpy(brand, text, CPU_BRAND_TEXT_SIZE);
}

void QueryCpuId(Char* vendor, Char* brand, UInt32* vendorCode, UInt32* signature, UInt32* ebx1, UInt32* edx1,
                UInt32* ecx1, UInt32* ebx7)
{
    QueryCpuId(PROCESSOR_SOURCE, vendor, brand, vendorCode, signature, ebx1, edx1, ecx1, ebx7);
}

CpuFeatures ComputeCpuFeatures(UInt32 ecx1, UInt32 edx1, UInt32 ebx7, UInt64 xcr0)
{
    // The processor bit alone is not enough: the operating system must also save both the XMM and
    // YMM state, so the masked value is compared with the whole mask rather than with 0. With xcr0
    // at 0, fma, pclmulqdq and avx2 are false too, while aes and the SSE flags stay.
    const Bool avxState =
        (ecx1 & LEAF1_ECX_OSXSAVE) && (ecx1 & LEAF1_ECX_AVX) && (xcr0 & XCR0_XMM_AND_YMM) == XCR0_XMM_AND_YMM;
    CpuFeatures f{};
    f.sse2 = (edx1 & LEAF1_EDX_SSE2) != 0;
    f.sse3 = (ecx1 & LEAF1_ECX_SSE3) != 0;
    f.ssse3 = (ecx1 & LEAF1_ECX_SSSE3) != 0;
    f.sse41 = (ecx1 & LEAF1_ECX_SSE41) != 0;
    f.sse42 = (ecx1 & LEAF1_ECX_SSE42) != 0;
    f.avx = avxState;
    f.fma = avxState && (ecx1 & LEAF1_ECX_FMA);
    f.aes = (ecx1 & LEAF1_ECX_AES) != 0;
    // Only taken together with the AVX state: the kernel's carry-less multiply paths use the VEX forms.
    f.pclmulqdq = avxState && (ecx1 & LEAF1_ECX_PCLMULQDQ);
    f.avx2 = avxState && (ebx7 & LEAF7_EBX_AVX2);
    return f;
}

// Detects afresh and bypasses the cache, so the switches have no effect on this result.
CpuFeatures DetectCpuFeaturesFrom(const CpuIdSource& source)
{
    Identification id;
    Identify(source, &id);
    return id.features;
}

void CpuFeatureCache::Detect()
{
    // Concurrent first callers wait here until the texts and flags are complete; later calls
    // return at once.
    std::call_once(_once,
                   [this]
                   {
                       Identification id;
                       Identify(_source, &id);
                       std::memcpy(_vendor, id.vendor, CPU_VENDOR_TEXT_SIZE);
                       _vendor[CPU_VENDOR_TEXT_SIZE] = 0;
                       Int begin = 0;
                       // A brand without a zero byte uses the full size, so _brand needs one byte
                       // more for the terminator.
                       Int end = CPU_BRAND_TEXT_SIZE;
                       for (Int i = 0; i < CPU_BRAND_TEXT_SIZE; ++i)
                       {
                           if (id.brand[i] == 0)
                           {
                               end = i;
                               break;
                           }
                       }
                       // Trims padding at both ends: "  AB " starts with begin 0 and end 5, ends
                       // with 2 and 4, and two characters are copied. A blank text meets at begin
                       // == end and becomes empty.
                       while (begin < end && (id.brand[begin] == ' ' || id.brand[begin] == '\t'))
                           ++begin;
                       while (end > begin && (id.brand[end - 1] == ' ' || id.brand[end - 1] == '\t'))
                           --end;
                       std::memcpy(_brand, id.brand + begin, size_t(end - begin));
                       _brand[end - begin] = 0;
                       _flags.store(ToMask(id.features), std::memory_order_release);
                   });
}

void CpuFeatureCache::ApplySwitches(QueryBoolFn query)
{
    // Has to come first: a detection running after the switches would store the full mask over the
    // cleared bits.
    Detect();
    if (!query)
        return;
    for (const CpuSwitch& s : CPU_SWITCHES)
    {
        Bool value = false;
        // A switch the query does not answer, or answers with false, changes nothing. The atomic
        // and-not keeps bits cleared by another thread.
        if (query(s.key, &value, CPU_SWITCH_CATEGORY, s.help) && value)
            _flags.fetch_and(~s.clears, std::memory_order_acq_rel);
    }
}

CpuFeatures CpuFeatureCache::Features()
{
    Detect();
    return FromMask(_flags.load(std::memory_order_acquire));
}

// The pointer refers to the cache's own buffer, written only during detection, so it stays valid
// as long as the cache.
const Char* CpuFeatureCache::Vendor()
{
    Detect();
    return _vendor;
}

const Char* CpuFeatureCache::Brand()
{
    Detect();
    return _brand;
}

void DetectCpuFeatures()
{
    ProcessorCache().Detect();
}

CpuFeatures GetCpuFeatures()
{
    return ProcessorCache().Features();
}

const Char* GetCpuVendor()
{
    return ProcessorCache().Vendor();
}

const Char* GetCpuBrand()
{
    return ProcessorCache().Brand();
}

void ApplyCpuExtensionSwitches()
{
    // The hook is read at each call; while it is null, this only makes sure detection has run.
    ProcessorCache().ApplySwitches(g_coreHooks.queryConfigurationBool.load(std::memory_order_acquire));
}

} // namespace zelvo
