// Processor identification: the flag rules and QueryCpuId over fake registers, the cached flags and the
// extension switches, the real processor against /proc/cpuinfo, and the OS version record from uname.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_version.h"
#include "zelvo/corehooks.h"
#include "zelvo/cpuid.h"

using namespace zelvo;

namespace
{

// Checks processor detection mostly on a made-up processor: FakeCpu holds register values,
// SourceOf wraps it in a CpuIdSource, and detection, QueryCpuId and CpuFeatureCache read through
// that source. FlagText turns the resulting flags into a string that table rows can state. The
// fake also records some of the reads, so tests can prove that a register was not asked for. Later
// tests take /proc/cpuinfo and uname as the reference for the real machine. The test of the
// process-wide switches runs in a child process, because it changes shared hooks and cached flags.
constexpr UInt32 SSE3 = 1u << 0, PCLMUL = 1u << 1, SSSE3 = 1u << 9, FMA = 1u << 12, SSE41 = 1u << 19, SSE42 = 1u << 20,
                 AES = 1u << 25, OSXSAVE = 1u << 27, AVX = 1u << 28;
constexpr UInt32 SSE2 = 1u << 26; // leaf 1 EDX
constexpr UInt32 AVX2 = 1u << 5;  // leaf 7 EBX
constexpr UInt32 ALL_ECX = SSE3 | PCLMUL | SSSE3 | FMA | SSE41 | SSE42 | AES | OSXSAVE | AVX;

// A processor made of a few register values. Records which leaves were asked for.
struct FakeCpu
{
    Bool hasCpuId = true;
    UInt32 highestLeaf = 7;
    // Must have at least 12 characters, since FakeCpuId copies exactly 12 bytes from it.
    const Char* vendor = "GenuineIntel";
    UInt32 signature = 0x000906EA;
    UInt32 ebx1 = 0x00100800;
    UInt32 ecx1 = ALL_ECX;
    UInt32 edx1 = SSE2;
    UInt32 ebx7 = AVX2;
    // Bits 1 and 2 stand for the saved XMM and YMM state; the AVX family of flags needs both.
    UInt64 xcr0 = 0x7;
    UInt32 highestExtendedLeaf = 0x80000008;
    const Char* brand = "  Fake Processor @ 3.00GHz  ";

    // The fake reaches the callbacks as a const pointer, so the members that record reads have to
    // be mutable.
    mutable Int extendedControlReads = 0;
    mutable Bool leaf7Read = false;
    mutable Bool brandRead = false;
};

// Only a processor without CPUID gives false. The registers are cleared first, so a leaf with no
// case of its own succeeds with four zeros, and leaf 7 differs from that only in EBX.
Bool FakeCpuId(const void* context, UInt32 leaf, UInt32, CpuIdRegisters* out)
{
    const FakeCpu& cpu = *static_cast<const FakeCpu*>(context);
    *out = {};
    if (!cpu.hasCpuId)
        return false;
    // Like a real processor, answers any leaf; the caller must check the highest leaf.
    switch (leaf)
    {
    case 0:
        out->eax = cpu.highestLeaf;
        // CPUID returns the vendor text in the order EBX, EDX, ECX: "Genu", "ineI", "ntel" for the
        // default vendor.
        std::memcpy(&out->ebx, cpu.vendor, 4);
        std::memcpy(&out->edx, cpu.vendor + 4, 4);
        std::memcpy(&out->ecx, cpu.vendor + 8, 4);
        return true;
    case 1:
        *out = {cpu.signature, cpu.ebx1, cpu.ecx1, cpu.edx1};
        return true;
    case 7:
        cpu.leaf7Read = true;
        out->ebx = cpu.ebx7;
        return true;
    case 0x80000000:
        out->eax = cpu.highestExtendedLeaf;
        return true;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004:
    {
        cpu.brandRead = true;
        // The zeroed 48 bytes pad a short brand. The default brand has 28 characters, so the first
        // leaf returns 16 of them, the second the other 12 and four zeros, and the third only
        // zeros.
        Char text[48] = {};
        // A brand of 48 characters or more fills the array and leaves no terminating zero, as the
        // three leaves allow.
        std::memcpy(text, cpu.brand, std::min(std::strlen(cpu.brand), sizeof(text)));
        // Each leaf supplies 16 bytes: 0x80000003 starts at offset 16 and 0x80000004 at offset 32.
        std::memcpy(out, text + 16 * (leaf - 0x80000002), 16);
        return true;
    }
    default:
        return true;
    }
}

UInt64 FakeExtendedControl(const void* context, UInt32)
{
    const FakeCpu& cpu = *static_cast<const FakeCpu*>(context);
    // Counted because executing XGETBV without OSXSAVE faults on a real processor; the rows state
    // how many reads are allowed.
    ++cpu.extendedControlReads;
    return cpu.xcr0;
}

// The source holds a pointer to the given fake, not a copy, so the fake must outlive it, and the
// read counters can be inspected on the same object afterwards.
CpuIdSource SourceOf(const FakeCpu& cpu)
{
    return {&FakeCpuId, &FakeExtendedControl, &cpu};
}

// Names the set flags in a fixed order with single spaces between them. The expected strings must
// keep that order, with avx2 last.
std::string FlagText(const CpuFeatures& f)
{
    std::string s;
    auto add = [&](Bool on, const char* name)
    {
        if (on)
            s += std::string(s.empty() ? "" : " ") + name;
    };
    add(f.sse2, "sse2");
    add(f.sse3, "sse3");
    add(f.ssse3, "ssse3");
    add(f.sse41, "sse4.1");
    add(f.sse42, "sse4.2");
    add(f.avx, "avx");
    add(f.fma, "fma");
    add(f.aes, "aes");
    add(f.pclmulqdq, "pclmulqdq");
    add(f.avx2, "avx2");
    return s;
}

constexpr CpuFeatures ALL_FLAGS{true, true, true, true, true, true, true, true, true, true};

} // namespace

TEST(CpuFlags, RulesOverFakeRegisters)
{
    struct Row
    {
        const Char* name;
        FakeCpu cpu;
        const Char* expected;
        Int extendedControlReads;
    };
    // Builds a fake that differs from the default only in what the passed function changes, so
    // each row shows just its own deviation.
    auto cpu = [](auto change)
    {
        FakeCpu c;
        change(c);
        return c;
    };
    // OSXSAVE alone decides whether the control register is read: with AVX cleared it is still
    // read once, without OSXSAVE not at all. A value of 0x1 lacks both state bits and 0x3 lacks
    // bit 2, and either way avx, fma, pclmulqdq and avx2 drop out together while aes stays.
    const Row rows[] = {
        {"every bit", FakeCpu{}, "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq avx2", 1},
        {"OSXSAVE and AVX without XGETBV bits 1 and 2", cpu([](FakeCpu& c) { c.xcr0 = 0x1; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 aes", 1},
        {"XGETBV without the YMM state", cpu([](FakeCpu& c) { c.xcr0 = 0x3; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 aes", 1},
        {"no OSXSAVE: XGETBV is never executed", cpu([](FakeCpu& c) { c.ecx1 &= ~OSXSAVE; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 aes", 0},
        {"no AVX bit", cpu([](FakeCpu& c) { c.ecx1 &= ~AVX; }), "sse2 sse3 ssse3 sse4.1 sse4.2 aes", 1},
        {"AES from ECX bit 25 alone",
         cpu(
             [](FakeCpu& c)
             {
                 c.ecx1 = AES;
                 c.edx1 = 0;
                 c.ebx7 = 0;
             }),
         "aes", 0},
        {"PCLMULQDQ bit without the AVX state",
         cpu(
             [](FakeCpu& c)
             {
                 // The AVX2 bit of leaf 7 is still set here, so the empty result also shows that
                 // avx2 is held back without the AVX state.
                 c.ecx1 = PCLMUL;
                 c.edx1 = 0;
             }),
         "", 0},
        {"PCLMULQDQ with the AVX state",
         cpu(
             [](FakeCpu& c)
             {
                 c.ecx1 = PCLMUL | OSXSAVE | AVX;
                 c.edx1 = 0;
                 // Leaf 7 is cleared because the AVX state is now present and the default AVX2 bit
                 // would add avx2 to the result.
                 c.ebx7 = 0;
             }),
         "avx pclmulqdq", 1},
        {"SSE2 from EDX bit 26", cpu([](FakeCpu& c) { c.ecx1 = 0; }), "sse2", 0},
        {"SSE3, SSSE3, SSE4.1, SSE4.2 from ECX bits 0, 9, 19, 20",
         cpu(
             [](FakeCpu& c)
             {
                 c.ecx1 = SSE3 | SSSE3 | SSE41 | SSE42;
                 c.edx1 = 0;
             }),
         "sse3 ssse3 sse4.1 sse4.2", 0},
        {"FMA needs the AVX state",
         cpu(
             [](FakeCpu& c)
             {
                 c.ecx1 = FMA;
                 c.edx1 = 0;
             }),
         "", 0},
        {"AVX2 needs leaf-7 EBX bit 5", cpu([](FakeCpu& c) { c.ebx7 = 0; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq", 1},
        {"leaf 7 only with a highest leaf of at least 7", cpu([](FakeCpu& c) { c.highestLeaf = 6; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq", 1},
        {"no leaf 1", cpu([](FakeCpu& c) { c.highestLeaf = 0; }), "", 0},
        {"vendor HygonGenuine", cpu([](FakeCpu& c) { c.vendor = "HygonGenuine"; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq avx2", 1},
        {"vendor AuthenticAMD", cpu([](FakeCpu& c) { c.vendor = "AuthenticAMD"; }),
         "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq avx2", 1},
        {"no CPUID at all (as on a non-x86 build)", cpu([](FakeCpu& c) { c.hasCpuId = false; }), "", 0},
    };
    for (const Row& row : rows)
    {
        // The source points at the row's own fake, so the read records checked below belong to
        // this single detection.
        CpuFeatures f = DetectCpuFeaturesFrom(SourceOf(row.cpu));
        EXPECT_EQ(FlagText(f), row.expected) << row.name;
        EXPECT_EQ(row.cpu.extendedControlReads, row.extendedControlReads) << row.name;
        // The fake would answer leaf 7 even with a lower highest leaf, so only this record shows
        // that detection respected the limit.
        if (row.cpu.highestLeaf < 7)
        {
            EXPECT_FALSE(row.cpu.leaf7Read) << row.name;
        }
    }
}

TEST(CpuFlags, PureRuleFunction)
{
    struct Row
    {
        const Char* name;
        UInt32 ecx1, edx1, ebx7;
        UInt64 xcr0;
        const Char* expected;
    };
    // ComputeCpuFeatures gets plain register values, which allows combinations a detection would
    // not pass on, such as state bits without OSXSAVE. The value 0x6 has both state bits, while
    // 0x2 and 0x4 have one each, and neither half is enough for avx, fma or avx2.
    const Row rows[] = {
        {"nothing", 0, 0, 0, 0, ""},
        {"AVX2 with the state", OSXSAVE | AVX, 0, AVX2, 0x6, "avx avx2"},
        {"AVX2 without OSXSAVE", AVX, 0, AVX2, 0x6, ""},
        {"only XMM state", OSXSAVE | AVX | FMA, 0, AVX2, 0x2, ""},
        {"only YMM state", OSXSAVE | AVX | FMA, 0, AVX2, 0x4, ""},
        {"AES alone", AES, 0, 0, 0, "aes"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FlagText(ComputeCpuFeatures(row.ecx1, row.edx1, row.ebx7, row.xcr0)), row.expected) << row.name;
}

TEST(CpuFlags, QueryCpuIdOverFakeRegisters)
{
    struct Row
    {
        const Char* name;
        FakeCpu cpu;
        const Char* vendor; // 12 bytes as given, "" when zeroed
        UInt32 vendorCode;
        // When false, the caller's brand buffer must stay as it was.
        Bool brandFilled;
        // When false, the four leaf 1 words must be zero rather than untouched.
        Bool leaf1Stored;
        UInt32 ebx7;
    };
    auto cpu = [](auto change)
    {
        FakeCpu c;
        change(c);
        return c;
    };
    // The brand is all or nothing: with extended leaves ending at 0x80000003 the first two parts
    // could be read, yet nothing is written. It takes a highest extended leaf of at least
    // 0x80000004. A value such as 1, below the extended range, counts as having none.
    const Row rows[] = {
        {"Intel", FakeCpu{}, "GenuineIntel", CPU_VENDOR_INTEL, true, true, AVX2},
        {"AMD", cpu([](FakeCpu& c) { c.vendor = "AuthenticAMD"; }), "AuthenticAMD", CPU_VENDOR_AMD, true, true, AVX2},
        {"Hygon reads leaf 7 too", cpu([](FakeCpu& c) { c.vendor = "HygonGenuine"; }), "HygonGenuine", CPU_VENDOR_OTHER,
         true, true, AVX2},
        {"extended leaves end at 0x80000003", cpu([](FakeCpu& c) { c.highestExtendedLeaf = 0x80000003; }),
         "GenuineIntel", CPU_VENDOR_INTEL, false, true, AVX2},
        {"no extended leaves", cpu([](FakeCpu& c) { c.highestExtendedLeaf = 0x00000001; }), "GenuineIntel",
         CPU_VENDOR_INTEL, false, true, AVX2},
        {"extended leaves exactly to 0x80000004", cpu([](FakeCpu& c) { c.highestExtendedLeaf = 0x80000004; }),
         "GenuineIntel", CPU_VENDOR_INTEL, true, true, AVX2},
        {"highest leaf 6", cpu([](FakeCpu& c) { c.highestLeaf = 6; }), "GenuineIntel", CPU_VENDOR_INTEL, true, true, 0},
        {"highest leaf 0", cpu([](FakeCpu& c) { c.highestLeaf = 0; }), "GenuineIntel", CPU_VENDOR_INTEL, true, false,
         0},
        {"no CPUID", cpu([](FakeCpu& c) { c.hasCpuId = false; }), "", CPU_VENDOR_OTHER, false, false, 0},
    };
    for (const Row& row : rows)
    {
        Char vendor[12];
        Char brand[48];
        // The buffers start with a pattern that is neither zero nor real text, so that output set
        // to zero can be told from output left alone.
        std::memset(vendor, 'X', sizeof(vendor));
        std::memset(brand, 'X', sizeof(brand));
        UInt32 words[6];
        std::memset(words, 0xFF, sizeof(words));
        // The leaf 1 words come out as EAX, EBX, EDX, ECX, while CpuIdRegisters lists ECX before
        // EDX. The checks of words 3 and 4 follow the output order.
        QueryCpuId(SourceOf(row.cpu), vendor, brand, &words[0], &words[1], &words[2], &words[3], &words[4], &words[5]);
        // With no CPUID the row's vendor is empty and the expected result is 12 zero bytes. Both
        // sides are compared with an explicit length, since neither array has a terminator.
        Char expectedVendor[12] = {};
        std::memcpy(expectedVendor, row.vendor, std::strlen(row.vendor));
        EXPECT_EQ(std::string(vendor, 12), std::string(expectedVendor, 12)) << row.name;
        EXPECT_EQ(words[0], row.vendorCode) << row.name;
        EXPECT_EQ(words[1], row.leaf1Stored ? row.cpu.signature : 0u) << row.name;
        EXPECT_EQ(words[2], row.leaf1Stored ? row.cpu.ebx1 : 0u) << row.name;
        EXPECT_EQ(words[3], row.leaf1Stored ? row.cpu.edx1 : 0u) << row.name;
        EXPECT_EQ(words[4], row.leaf1Stored ? row.cpu.ecx1 : 0u) << row.name;
        EXPECT_EQ(words[5], row.ebx7) << row.name;
        if (row.brandFilled)
        {
            // The raw query keeps the spaces around the brand. Only the text itself is compared,
            // not the bytes after it.
            EXPECT_EQ(std::string(brand, std::strlen(row.cpu.brand)), row.cpu.brand) << row.name;
        }
        else
        {
            EXPECT_EQ(std::string(brand, 48), std::string(48, 'X')) << row.name << ": brand untouched";
        }
        // Equality checks both directions: leaf 7 is read whenever it exists, and never when the
        // highest leaf is lower or CPUID is absent.
        EXPECT_EQ(row.cpu.leaf7Read, row.cpu.hasCpuId && row.cpu.highestLeaf >= 7) << row.name;
    }
}

namespace
{

const Char* g_switchOn = nullptr; // the one key the fake configuration turns on
Bool g_answerFalse = false;       // configured, but to false
// Counts calls, to show that applying the switches asks for each of its five keys once.
Int g_queries = 0;

// The return value says whether the key is configured and *value says to what. An unconfigured key
// leaves *value alone.
Bool FakeQuery(const Char* key, Bool* value, Int32, const Char*)
{
    ++g_queries;
    if (g_answerFalse)
    {
        *value = false;
        return true;
    }
    if (g_switchOn && std::strcmp(key, g_switchOn) == 0)
    {
        *value = true;
        return true;
    }
    return false;
}

} // namespace

TEST(CpuFlags, EachSwitchClearsExactlyItsFlags)
{
    struct Row
    {
        const Char* key;
        const Char* expected;
    };
    // The switches do not follow the detection rules: g_disableAVX clears avx but leaves avx2 and
    // fma, while g_disableAVX2 clears both avx2 and avx. The last key is not one that is asked
    // for, so nothing changes.
    const Row rows[] = {
        {"g_disableAVX", "sse2 sse3 ssse3 sse4.1 sse4.2 fma aes pclmulqdq avx2"},
        {"g_disableAVX2", "sse2 sse3 ssse3 sse4.1 sse4.2 fma aes pclmulqdq"},
        {"g_disableFMA", "sse2 sse3 ssse3 sse4.1 sse4.2 avx aes pclmulqdq avx2"},
        {"g_disableAES", "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma pclmulqdq avx2"},
        {"g_disablePCLMULQDQ", "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes avx2"},
        {"g_disableSomethingElse", "sse2 sse3 ssse3 sse4.1 sse4.2 avx fma aes pclmulqdq avx2"},
    };
    // One fake serves every cache in this test, so its read counter adds up to the total checked
    // at the end.
    FakeCpu fake;
    fake.vendor = "HygonGenuine";
    for (const Row& row : rows)
    {
        g_switchOn = row.key;
        // A switch must work in both orders: clearing flags already detected, and holding for
        // flags detected only afterwards.
        for (Bool detectFirst : {false, true})
        {
            CpuFeatureCache cache(SourceOf(fake));
            if (detectFirst)
            {
                cache.Detect();
                EXPECT_EQ(cache.Features(), ALL_FLAGS) << row.key;
            }
            cache.ApplySwitches(&FakeQuery);
            EXPECT_EQ(FlagText(cache.Features()), row.expected) << row.key << (detectFirst ? "" : ", before detection");
            cache.Detect(); // detecting again sets nothing back
            EXPECT_EQ(FlagText(cache.Features()), row.expected) << row.key << ", detected again";
        }
    }
    // With no key turned on, FakeQuery reports each key as unconfigured again, which the second
    // call on the cache below depends on.
    g_switchOn = nullptr;

    // Configured to false, or not configured: nothing changes.
    g_answerFalse = true;
    g_queries = 0;
    CpuFeatureCache cache(SourceOf(fake));
    cache.ApplySwitches(&FakeQuery);
    // One query for each of the five g_disable keys in the rows above; a key answered with false
    // still counts as asked.
    EXPECT_EQ(g_queries, 5);
    EXPECT_EQ(cache.Features(), ALL_FLAGS);
    g_answerFalse = false;
    cache.ApplySwitches(&FakeQuery);
    // A null query function is accepted and changes nothing.
    cache.ApplySwitches(nullptr);
    EXPECT_EQ(cache.Features(), ALL_FLAGS);
    // Six keys in two orders make 12 caches, and the last one makes 13. Each detection reads the
    // control register once, so a repeated Detect or ApplySwitches must not read it again.
    EXPECT_EQ(fake.extendedControlReads, 13) << "one detection per cache";
}

TEST(CpuFlags, CacheTextsAndTrimmedBrand)
{
    struct Row
    {
        const Char* brand;
        UInt32 highestExtendedLeaf;
        const Char* expected;
    };
    // Spaces are trimmed at both ends, and a brand of only spaces becomes empty. The 48-character
    // brand fills all three leaves without a terminator, so the cache has to supply one. Without
    // the brand leaves the result is an empty string, not null.
    const Row rows[] = {
        {"  Fake Processor @ 3.00GHz  ", 0x80000008, "Fake Processor @ 3.00GHz"},
        {"Plain", 0x80000004, "Plain"},
        {"      ", 0x80000004, ""},
        {"No brand leaves", 0x80000001, ""},
        {"0123456789abcdef0123456789abcdef0123456789abcdef", 0x80000004,
         "0123456789abcdef0123456789abcdef0123456789abcdef"},
    };
    for (const Row& row : rows)
    {
        FakeCpu fake;
        fake.vendor = "HygonGenuine";
        fake.brand = row.brand;
        fake.highestExtendedLeaf = row.highestExtendedLeaf;
        CpuFeatureCache cache(SourceOf(fake));
        // Detect is not called here: asking for a text or the flags must be enough to trigger
        // detection.
        EXPECT_STREQ(cache.Vendor(), "HygonGenuine") << row.brand;
        EXPECT_STREQ(cache.Brand(), row.expected) << row.brand;
        EXPECT_EQ(cache.Features(), ALL_FLAGS) << row.brand;
    }
}

namespace
{

// The first processor's "key : value" lines of /proc/cpuinfo.
Bool ReadCpuInfo(std::string* vendor, std::string* model, std::set<std::string>* flags)
{
    std::ifstream in("/proc/cpuinfo");
    if (!in)
        return false;
    auto trim = [](std::string s)
    {
        // The file puts tabs and a space around the colon, so both keys and values need trimming.
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        // For text made only of blanks, find_first_not_of gives npos, and substr with that
        // position would throw.
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string line;
    Bool any = false;
    while (std::getline(in, line))
    {
        // An empty line ends the first processor's block; any keeps empty lines before the first
        // entry from ending the search.
        if (line.empty() && any)
            break;
        // Only the first colon separates key from value, so a value may contain colons itself.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        any = true;
        if (key == "vendor_id")
            *vendor = value;
        else if (key == "model name")
            *model = value;
        else if (key == "flags")
        {
            std::istringstream words(value);
            std::string w;
            while (words >> w)
                flags->insert(w);
        }
    }
    // Without a vendor_id line there is nothing to compare with, and the caller skips the test.
    return any && !vendor->empty();
}

} // namespace

TEST(CpuFlags, ProcessorMatchesProcCpuinfo)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "not an x86-64 processor";
#endif
    std::string vendor, model;
    std::set<std::string> flags;
    if (!ReadCpuInfo(&vendor, &model, &flags))
        GTEST_SKIP() << "no /proc/cpuinfo";
    EXPECT_EQ(std::string(GetCpuVendor()), vendor);
    EXPECT_EQ(std::string(GetCpuBrand()), model);
    const CpuFeatures f = GetCpuFeatures();
    struct Row
    {
        const Char* cpuinfoName;
        Bool flag;
    };
    // The kernel uses names of its own: SSE3 is listed as pni, and SSE4.1 and SSE4.2 are written
    // with underscores.
    const Row rows[] = {
        {"sse2", f.sse2}, {"pni", f.sse3}, {"ssse3", f.ssse3}, {"sse4_1", f.sse41},        {"sse4_2", f.sse42},
        {"avx", f.avx},   {"fma", f.fma},  {"aes", f.aes},     {"pclmulqdq", f.pclmulqdq}, {"avx2", f.avx2},
    };
    // The kernel clears "avx" in /proc/cpuinfo when the OS does not save the YMM state; PCLMULQDQ is only
    // taken together with that state.
    const Bool avxState = flags.count("avx") == 1;
    for (const Row& row : rows)
    {
        Bool expected = flags.count(row.cpuinfoName) == 1;
        if (std::string(row.cpuinfoName) == "pclmulqdq")
            expected = expected && avxState;
        EXPECT_EQ(row.flag, expected) << row.cpuinfoName;
    }

    // The raw query agrees with the cached texts.
    Char v[12], b[48] = {};
    UInt32 code, sig, ebx1, edx1, ecx1, ebx7;
    // This overload takes no source and asks the real processor. The vendor comes back as 12 bytes
    // without a terminator, hence the explicit length below.
    QueryCpuId(v, b, &code, &sig, &ebx1, &edx1, &ecx1, &ebx7);
    EXPECT_EQ(std::string(v, 12), vendor);
    EXPECT_EQ(code, vendor == "GenuineIntel"   ? CPU_VENDOR_INTEL
                    : vendor == "AuthenticAMD" ? CPU_VENDOR_AMD
                                               : CPU_VENDOR_OTHER);
    EXPECT_NE(sig, 0u);
}

namespace
{

// Answers for one key only and reports every other key as not configured.
Bool DisableAvx2(const Char* key, Bool* value, Int32, const Char*)
{
    if (std::strcmp(key, "g_disableAVX2") != 0)
        return false;
    *value = true;
    return true;
}

} // namespace

// The process-wide switches, applied before anything detected: runs in a fresh process.
TEST(CpuFlagsDeathTest, ProcessSwitchesBeforeFirstDetectionStay)
{
    // This style starts the test program again for the child, so flags cached by earlier tests in
    // this process cannot carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hook is set inside the child and leaves this process unchanged. The expected flags are
    // detected afresh from the processor's source, which the switches do not touch, and then lose
    // avx and avx2, the pair that g_disableAVX2 clears. The explicit DetectCpuFeatures call after
    // the switches must not bring them back. The comparison reaches the parent as the exit code, 0
    // for equal.
    EXPECT_EXIT(
        {
            g_coreHooks.queryConfigurationBool.store(&DisableAvx2);
            ApplyCpuExtensionSwitches();
            DetectCpuFeatures();
            CpuFeatures expected = DetectCpuFeaturesFrom(GetProcessorCpuIdSource());
            expected.avx = false;
            expected.avx2 = false;
            std::exit(GetCpuFeatures() == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OsVersion, ParseKernelRelease)
{
    struct Row
    {
        const Char* release;
        UInt32 major, minor, patch;
    };
    // Parsing stops at the first part that does not start with a digit, and the remaining numbers
    // become 0: "4.x.1" gives 4, 0, 0 and not 4, 0, 1. Text after the third number is ignored, and
    // a number too large for 32 bits is held at the maximum.
    const Row rows[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"7.3.0-fc-v793", 7, 3, 0},
        {"5.15", 5, 15, 0},
        {"10.2.300.4", 10, 2, 300},
        {"4.x.1", 4, 0, 0},
        {"99999999999.1", 0xFFFFFFFFu, 1, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Row& row : rows)
    {
        // Starting from 7, which is not expected in the cases with missing parts, shows that all
        // three outputs are written even for null or empty text.
        UInt32 major = 7, minor = 7, patch = 7;
        ParseKernelRelease(row.release, &major, &minor, &patch);
        const Char* name = row.release ? row.release : "(null)";
        EXPECT_EQ(major, row.major) << name;
        EXPECT_EQ(minor, row.minor) << name;
        EXPECT_EQ(patch, row.patch) << name;
    }
}

TEST(OsVersion, RecordFromUname)
{
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    UInt32 major, minor, patch;
    // The expected numbers come from the same parser, so this test checks how the record is
    // filled; the parsing has its own test above.
    ParseKernelRelease(names.release, &major, &minor, &patch);

    struct Row
    {
        const Char* name;
        UInt32 size;
        Bool result;
        Bool extensionWritten;
    };
    // The size field selects how much is written: 276 bytes cover the base part and 284 add the
    // extension. One byte less than the base fails. A size of 400 is accepted, but the record is
    // no larger for it, so writing must not follow that number.
    const Row rows[] = {
        {"full record", 284, true, true}, {"base record", 276, true, false}, {"larger than needed", 400, true, true},
        {"too small", 275, false, false}, {"size 0", 0, false, false},
    };
    for (const Row& row : rows)
    {
        OsVersionRecord record;
        std::memset(&record, 0xAB, sizeof(record));
        // The size is an input and is set after the fill; the call must leave it unchanged, on
        // failure as well.
        record.size = row.size;
        EXPECT_EQ(GetWindowsVersion(&record), row.result) << row.name;
        EXPECT_EQ(record.size, row.size) << row.name;
        if (row.result)
        {
            EXPECT_EQ(record.majorVersion, major) << row.name;
            EXPECT_EQ(record.minorVersion, minor) << row.name;
            // The third number of the kernel release goes into the build number.
            EXPECT_EQ(record.buildNumber, patch) << row.name;
            EXPECT_EQ(record.platformId, OS_PLATFORM_POSIX) << row.name;
            EXPECT_EQ(record.servicePack[0], 0) << row.name;
        }
        else
        {
            EXPECT_EQ(record.majorVersion, 0xABABABABu) << row.name << ": untouched";
        }
        // suiteMask belongs to the extension, so it keeps the fill pattern for the base size as
        // well as for sizes that fail.
        EXPECT_EQ(record.suiteMask, row.extensionWritten ? 0 : 0xABAB) << row.name;
    }
    EXPECT_FALSE(GetWindowsVersion(nullptr));
}
