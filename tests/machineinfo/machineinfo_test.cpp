// Machine information: the 24 entries over the real machine and their values against what the test reads itself
// (host name, password entry, machine-id, CPUID leaf 1, /proc/cpuinfo flags, the kernel's flags); the fixture
// sources (os-release, uname values, identifier files, clock files, control characters); the pure pieces; and the
// build state: one build for 16 racing callers, a failing build that answers at once with what it stored.
#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_machineinfo.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"
#include "zelvo/timevalue.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
namespace fs = std::filesystem;

namespace
{

class MachineInfoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StartObjectSystem()); }
    static void TearDownTestSuite() { ShutdownObjectSystem(); }
    void SetUp() override
    {
        PrivateSetMachineInfoSources(nullptr);
        PrivateFreeMachineInfo();
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
    }
    void TearDown() override
    {
        PrivateSetMachineInfoSources(nullptr);
        PrivateFreeMachineInfo();
    }

    void Write(const std::string& relative, const std::string& text)
    {
        const fs::path path = _root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    zelvotest::TemporaryFolder _temporary{"machineinfo"};
    fs::path _root;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The stored Data of an attribute, or null.
const Data* Entry(const DataDictionary& info, const AttributeId& attribute)
{
    Result<Data> key = MakeAttributeKey(attribute);
    return key ? info.PrivateGetData(key.GetValue()) : nullptr;
}

// The type of T's typed setter (the registered type outlives the probe while the object system runs).
template <typename T> const DataTypeImpl* ProbeType()
{
    Data probe;
    EXPECT_TRUE(SetDataValue<T>(probe, T{}));
    return probe.GetType().GetPointer();
}

const DataTypeImpl* RegisteredType(const char* id)
{
    Id name;
    EXPECT_TRUE(Id::Init(name, id, false));
    Result<DataType> type = GetDataType(name);
    return type ? type.GetValue().GetPointer() : nullptr;
}

template <typename T> const T* Value(const DataDictionary& info, const AttributeId& attribute, const DataTypeImpl* type)
{
    const Data* stored = Entry(info, attribute);
    return stored ? static_cast<const T*>(Data::GetPtr(*stored, type)) : nullptr;
}

std::string TextOf(const DataDictionary& info, const AttributeId& attribute)
{
    const String* text = Value<String>(info, attribute, ProbeType<String>());
    return text ? zelvotest::Utf8(*text) : std::string("<missing>");
}

std::string IdOf(const DataDictionary& info, const AttributeId& attribute)
{
    const Id* id = Value<Id>(info, attribute, ProbeType<Id>());
    return id ? std::string(id->GetText(), size_t(id->GetLength())) : std::string("<missing>");
}

// Every key of the build, in its order (1 to 25).
std::vector<const AttributeId*> AllKeys()
{
    return {&g_machineInfoOsVersion,
            &g_machineInfoOsBuildNumber,
            &g_machineInfoComputerName,
            &g_machineInfoUniqueOsIdentifier,
            &g_machineInfoUniqueOsIdentifierSource,
            &g_machineInfoUserName,
            &g_machineInfoLanguages,
            &g_machineInfoNumberOfProcessors,
            &g_machineInfoNumberOfPhysicalCores,
            &g_machineInfoProcessorFrequency,
            &g_machineInfoPhysicalMemory,
            &g_machineInfoProcessorName,
            &g_machineInfoProcessorType,
            &g_machineInfoProcessorFeatures,
            &g_attributeSupportAvx,
            &g_machineInfoSupportSse2,
            &g_machineInfoSupportSse3,
            &g_machineInfoSupportSsse3,
            &g_machineInfoSupportSse41,
            &g_machineInfoSupportSse42,
            &g_attributeSupportFma,
            &g_attributeSupportAes,
            &g_attributeSupportPclmulqdq,
            &g_attributeSupportAvx2,
            &g_machineInfoDisplayDevice};
}

// The processor's features as the kernel names them in /proc/cpuinfo, mapped to the list's names (OSXSAVE is not
// listed there).
std::set<std::string> CpuInfoFeatures(Bool amd)
{
    const std::pair<const char*, const char*> names[] = {{"fpu", "FPU"},       {"mmx", "MMX"},
                                                         {"sse", "SSE"},       {"tsc", amd ? "TSC" : "RDTSC"},
                                                         {"cx8", "CMPXCHG8B"}, {"cmov", "CMOV"},
                                                         {"vme", "VME"},       {"de", "DE"},
                                                         {"pse", "PSE"},       {"msr", "MSR"},
                                                         {"pae", "PAE"},       {"mce", "MCE"},
                                                         {"apic", "APIC"},     {"sep", "SEP"},
                                                         {"mtrr", "MTRR"},     {"pge", "PGE"},
                                                         {"mca", "MCA"},       {"pat", "PAT"},
                                                         {"pse36", "PSE36"},   {"fxsr", "FXSR"},
                                                         {"sse2", "SSE2"},     {"clflush", "CLFLUSH"},
                                                         {"dts", "DS"},        {"ss", "SS"},
                                                         {"tm", "TM"},         {"pni", "SSE3"},
                                                         {"ssse3", "SSSE3"},   {"sse4_1", "SSE4.1"},
                                                         {"sse4_2", "SSE4.2"}, {"est", "Enhanced SpeedStep"},
                                                         {"fma", "FMA"},       {"cx16", "CMPXCHG16B"},
                                                         {"aes", "AES"},       {"avx", "AVX"},
                                                         {"avx2", "AVX2"}};
    const std::set<std::string> amdless = {"SEP", "DS", "SS", "TM", "Enhanced SpeedStep"};
    std::istringstream lines(ReadFile("/proc/cpuinfo"));
    std::string line;
    std::set<std::string> flags;
    while (std::getline(lines, line))
    {
        if (line.compare(0, 5, "flags") != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        while (words >> word)
            flags.insert(word);
        break;
    }
    std::set<std::string> features;
    for (const auto& [flag, name] : names)
    {
        if (flags.count(flag) && !(amd && amdless.count(name)))
            features.insert(name);
    }
    return features;
}

std::set<std::string> SplitList(const std::string& list)
{
    std::set<std::string> names;
    size_t at = 0;
    while (at < list.size())
    {
        size_t end = list.find(", ", at);
        if (end == std::string::npos)
            end = list.size();
        names.insert(list.substr(at, end - at));
        at = end + 2;
    }
    return names;
}

TEST_F(MachineInfoTest, EntriesOfTheRealMachine)
{
    Result<DataDictionary> made = GetMachineInfo();
    ASSERT_TRUE(made);
    const DataDictionary& info = made.GetValue();
    const std::vector<const AttributeId*> keys = AllKeys();
    for (size_t i = 0; i < 24; ++i)
        EXPECT_NE(Entry(info, *keys[i]), nullptr) << "entry " << i + 1;
    EXPECT_EQ(Entry(info, *keys[24]), nullptr);
    EXPECT_EQ(info.GetCount(), 24);

    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    EXPECT_EQ(TextOf(info, g_machineInfoComputerName), host);
    EXPECT_EQ(TextOf(info, g_machineInfoUserName), ::getpwuid(::geteuid())->pw_name);

    if (fs::exists("/etc/machine-id"))
    {
        std::string id = ReadFile("/etc/machine-id");
        if (!id.empty() && id.back() == '\n')
            id.pop_back();
        EXPECT_EQ(TextOf(info, g_machineInfoUniqueOsIdentifier), id);
        EXPECT_EQ(IdOf(info, g_machineInfoUniqueOsIdentifierSource), "cryptographyid");
    }

    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(__get_cpuid(0, &a, &b, &c, &d));
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
    EXPECT_EQ(TextOf(info, g_machineInfoProcessorType), std::string(vendor) + ", stepping " + std::to_string(a & 0xF) +
                                                            ", model " + std::to_string((a >> 4) & 0xF) +
                                                            ", instruction family " + std::to_string((a >> 8) & 0xF));

    const Bool amd = std::string(vendor) == "AuthenticAMD";
    if (amd || std::string(vendor) == "GenuineIntel")
    {
        std::set<std::string> listed = SplitList(TextOf(info, g_machineInfoProcessorFeatures));
        EXPECT_EQ(listed.count("OSXSAVE"), size_t((c >> 27) & 1));
        listed.erase("OSXSAVE");
        EXPECT_EQ(listed, CpuInfoFeatures(amd));
    }

    const Bool* avx2 = Value<Bool>(info, g_attributeSupportAvx2, ProbeType<Bool>());
    ASSERT_NE(avx2, nullptr);
    EXPECT_EQ(*avx2, GetCpuFeatures().avx2);
    const Bool* sse42 = Value<Bool>(info, g_machineInfoSupportSse42, ProbeType<Bool>());
    ASSERT_NE(sse42, nullptr);
    EXPECT_EQ(*sse42, GetCpuFeatures().sse42);

    const Int32* logical = Value<Int32>(info, g_machineInfoNumberOfProcessors, ProbeType<Int32>());
    const Int32* physical = Value<Int32>(info, g_machineInfoNumberOfPhysicalCores, ProbeType<Int32>());
    ASSERT_TRUE(logical && physical);
    EXPECT_GE(*logical, 1);
    EXPECT_GE(*physical, 1);
    const BytesValue* memory =
        Value<BytesValue>(info, g_machineInfoPhysicalMemory, RegisteredType("net.zelvo.datatype.bytesvalue"));
    ASSERT_NE(memory, nullptr);
    EXPECT_GT(memory->_value, 0);
    const CowArrayRef<Id>* languages =
        Value<CowArrayRef<Id>>(info, g_machineInfoLanguages, &GetMachineInfoLanguagesDataType());
    ASSERT_NE(languages, nullptr);
    EXPECT_GE(languages->GetCount(), 1);
    EXPECT_NE(Value<Float64>(info, g_machineInfoProcessorFrequency, RegisteredType("float64")), nullptr);
    EXPECT_NE(Value<Int64>(info, g_machineInfoOsBuildNumber, RegisteredType("int64")), nullptr);
}

TEST_F(MachineInfoTest, FixtureSources)
{
    Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    Write("etc/machine-id", "0123456789abcdef\n");
    MachineInfoSources sources;
    const std::string root = _root.string();
    sources.root = root.c_str();
    sources.sysname = "Linux";
    sources.release = "6.1.0-18-amd64";
    sources.hostName = "bo\tx\x1f";
    sources.userName = "us\ter";
    DataDictionary info;
    ASSERT_TRUE(PrivateBuildMachineInfo(info, sources));
    EXPECT_EQ(TextOf(info, g_machineInfoOsVersion), "Debian GNU/Linux 12 (bookworm), 64 Bit (kernel 6.1.0-18-amd64)");
    const Int64* build = Value<Int64>(info, g_machineInfoOsBuildNumber, RegisteredType("int64"));
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(*build, 6001000);
    EXPECT_EQ(TextOf(info, g_machineInfoComputerName), "box");
    EXPECT_EQ(TextOf(info, g_machineInfoUserName), "us\ter");
    EXPECT_EQ(TextOf(info, g_machineInfoUniqueOsIdentifier), "0123456789abcdef");
    EXPECT_EQ(IdOf(info, g_machineInfoUniqueOsIdentifierSource), "cryptographyid");
    const Float64* clock = Value<Float64>(info, g_machineInfoProcessorFrequency, RegisteredType("float64"));
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(*clock, 0.0);
}

TEST_F(MachineInfoTest, EmptyNamesLeaveTheirEntriesOut)
{
    MachineInfoSources sources;
    const std::string root = _root.string();
    sources.root = root.c_str();
    sources.hostName = "\x01\x02";
    sources.userName = "";
    DataDictionary info;
    ASSERT_TRUE(PrivateBuildMachineInfo(info, sources));
    EXPECT_EQ(Entry(info, g_machineInfoComputerName), nullptr);
    EXPECT_EQ(Entry(info, g_machineInfoUserName), nullptr);
    EXPECT_EQ(info.GetCount(), 22);
}

TEST_F(MachineInfoTest, IdentifierSources)
{
    const std::string root = _root.string();
    std::string id;
    Id source;
    ReadUniqueOsIdentifier(root.c_str(), id, source);
    EXPECT_EQ(id, "");
    EXPECT_EQ(std::string(source.GetText()), "none");
    Write("var/lib/dbus/machine-id", "fallback\n\n");
    ReadUniqueOsIdentifier(root.c_str(), id, source);
    EXPECT_EQ(id, "fallback\n");
    EXPECT_EQ(std::string(source.GetText()), "cryptographyid_fallback");
    Write("etc/machine-id", "first");
    ReadUniqueOsIdentifier(root.c_str(), id, source);
    EXPECT_EQ(id, "first");
    EXPECT_EQ(std::string(source.GetText()), "cryptographyid");
}

TEST_F(MachineInfoTest, ProcessorFrequency)
{
    const struct
    {
        UInt32 mhz;
        Float64 expected;
    } rows[] = {{2899, 2900.0}, {2904, 2910.0}, {3000, 3000.0}, {0, 0.0}, {1, 10.0}, {0xFFFFFFFFu, 4294967300.0}};
    for (const auto& row : rows)
        EXPECT_EQ(RoundProcessorFrequency(row.mhz), row.expected) << row.mhz;

    const std::string root = _root.string();
    EXPECT_EQ(ReadProcessorFrequency(root.c_str()), 0.0);
    Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2904.998\ncpu MHz\t\t: 1000.0\n");
    EXPECT_EQ(ReadProcessorFrequency(root.c_str()), 2910.0);
    Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2899000\n");
    EXPECT_EQ(ReadProcessorFrequency(root.c_str()), 2900.0);
}

TEST(MachineInfoPieces, ProcessorTexts)
{
    EXPECT_EQ(FormatProcessorType("GenuineIntel", 0x000906EA),
              "GenuineIntel, stepping 10, model 14, instruction family 6");
    EXPECT_EQ(FormatProcessorFeatures(CPU_VENDOR_OTHER, ~0u, ~0u, ~0u), "");
    EXPECT_EQ(FormatProcessorFeatures(CPU_VENDOR_INTEL, 0, 0, 0), "");
    EXPECT_EQ(FormatProcessorFeatures(CPU_VENDOR_INTEL, (1u << 0) | (1u << 4) | (1u << 11), 1u << 7, 1u << 5),
              "FPU, RDTSC, SEP, Enhanced SpeedStep, AVX2");
    EXPECT_EQ(FormatProcessorFeatures(CPU_VENDOR_AMD, (1u << 0) | (1u << 4) | (1u << 11), 1u << 7, 1u << 5),
              "FPU, TSC, AVX2");
    EXPECT_EQ(FormatProcessorFeatures(CPU_VENDOR_INTEL, ~0u, ~0u, ~0u),
              "FPU, MMX, SSE, RDTSC, CMPXCHG8B, CMOV, VME, DE, PSE, MSR, PAE, MCE, APIC, SEP, MTRR, PGE, MCA, PAT, "
              "PSE36, FXSR, SSE2, CLFLUSH, DS, SS, TM, SSE3, SSSE3, SSE4.1, SSE4.2, Enhanced SpeedStep, FMA, "
              "CMPXCHG16B, AES, OSXSAVE, AVX, AVX2");
    const struct
    {
        const char* brand;
        const char* expected;
    } names[] = {{"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "Intel Core i7-8700K CPU"},
                 {"  AMD EPYC 7763 64-Core Processor  ", "AMD EPYC 7763 64-Core Processor"},
                 {"", ""}};
    for (const auto& row : names)
    {
        const Result<String> cleaned = CleanProcessorName(StringFromCString(row.brand));
        ASSERT_TRUE(cleaned) << row.brand;
        EXPECT_EQ(zelvotest::Utf8(cleaned.GetValue()), row.expected) << row.brand;
    }
}

TEST_F(MachineInfoTest, SixteenCallersOneBuild)
{
    const Int before = PrivateGetMachineInfoBuildCount();
    std::vector<DataDictionary> answers(16);
    zelvotest::RunTogether(16,
                           [&](int t)
                           {
                               Result<DataDictionary> info = GetMachineInfo();
                               if (info)
                                   answers[size_t(t)] = info.GetValue();
                           });
    EXPECT_EQ(PrivateGetMachineInfoBuildCount() - before, 1);
    for (const DataDictionary& answer : answers)
    {
        EXPECT_EQ(answer.GetCount(), 24);
        EXPECT_TRUE(answer.IsSameRecord(answers[0]));
    }
    Result<DataDictionary> later = GetMachineInfo();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later.GetValue().IsSameRecord(answers[0]));
    EXPECT_EQ(PrivateGetMachineInfoBuildCount() - before, 1);
}

TEST_F(MachineInfoTest, FailedBuildAnswersWhatItStoredAndTriesAgain)
{
    MachineInfoSources failing;
    failing.failEntry = 5;
    PrivateSetMachineInfoSources(&failing);
    const Int before = PrivateGetMachineInfoBuildCount();
    Result<DataDictionary> partial = GetMachineInfo();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial.GetValue().GetCount(), 4);
    EXPECT_NE(Entry(partial.GetValue(), g_machineInfoUniqueOsIdentifier), nullptr);
    EXPECT_EQ(Entry(partial.GetValue(), g_machineInfoUniqueOsIdentifierSource), nullptr);
    EXPECT_EQ(PrivateGetMachineInfoBuildCount() - before, 1);

    // Racing callers of a failing build: each round builds at most once per caller and every caller returns.
    zelvotest::RunTogether(8, [](int) { EXPECT_TRUE(GetMachineInfo()); });
    EXPECT_LE(PrivateGetMachineInfoBuildCount() - before, 9);

    PrivateSetMachineInfoSources(nullptr);
    Result<DataDictionary> full = GetMachineInfo();
    ASSERT_TRUE(full);
    EXPECT_EQ(full.GetValue().GetCount(), 24);
    // The earlier answer kept its own record: the rebuild wrote into a copy.
    EXPECT_EQ(partial.GetValue().GetCount(), 4);
    const Int built = PrivateGetMachineInfoBuildCount();
    ASSERT_TRUE(GetMachineInfo());
    EXPECT_EQ(PrivateGetMachineInfoBuildCount(), built);
}

} // namespace

TEST(MachineInfoPieces, ProcessorFrequencyOfTexts)
{
    // A reading that is no unsigned number, or below 1 MHz, is passed over; the largest readings do not wrap to 0.
    const struct
    {
        const char* maxFrequency;
        const char* cpuinfo;
        Float64 expected;
    } rows[] = {
        {"2899000\n", "cpu MHz\t\t: 1000.0\n", 2900.0},
        {"4294967295000\n", nullptr, 4294967300.0},
        {"4294967296000\n", "cpu MHz\t\t: 2400.0\n", 2400.0},
        {"500\n", "cpu MHz\t\t: 2400.0\n", 2400.0},
        {"-2899000\n", nullptr, 0.0},
        {nullptr, "cpu MHz\t\t: -1\ncpu MHz\t\t: 2400.0\n", 0.0},
        {nullptr, "cpu MHz\t\t: 4294967295.9\n", 4294967300.0},
        {" \t3000000", "x", 3000.0},
        {nullptr, "model name\t: x\n", 0.0},
        {nullptr, nullptr, 0.0},
    };
    for (const auto& row : rows)
    {
        const std::string maxFrequency = row.maxFrequency ? row.maxFrequency : "";
        const std::string cpuinfo = row.cpuinfo ? row.cpuinfo : "";
        EXPECT_EQ(ProcessorFrequencyOfTexts(row.maxFrequency ? &maxFrequency : nullptr, row.cpuinfo ? &cpuinfo : nullptr),
                  row.expected)
            << (row.maxFrequency ? row.maxFrequency : "-") << " | " << (row.cpuinfo ? row.cpuinfo : "-");
    }
}
