// The machine information of the process: its keys, the build over the Linux sources (os-release and uname, the
// host name, the machine-id files, the password entry, the preferred languages, the processor counts, cpufreq and
// /proc/cpuinfo, the physical memory, CPUID and the kernel's instruction-set flags) and the shared dictionary
// behind GetMachineInfo.
#include "sys_posix/zelvo/posix_machineinfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "sys_posix/zelvo/posix_osversion.h"
#include "zelvo/application.h"
#include "zelvo/applicationdata.h"
#include "zelvo/corethread.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// These ids are the keys under which PrivateBuildMachineInfo stores its values. The AVX, AVX2,
// FMA, AES and PCLMULQDQ flags are stored under g_attribute ids that are not registered here.
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoOsVersion, "net.zelvo.machineinfo.osversion");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoOsBuildNumber, "net.zelvo.machineinfo.osbuildnumber");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoComputerName, "net.zelvo.machineinfo.computername");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoUniqueOsIdentifier, "net.zelvo.machineinfo.uniqueosidentifier");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoUniqueOsIdentifierSource, "net.zelvo.machineinfo.uniqueosidentifiersource");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoUserName, "net.zelvo.machineinfo.username");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoLanguages, "net.zelvo.machineinfo.languages");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoNumberOfProcessors, "net.zelvo.machineinfo.numberofprocessors");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoNumberOfPhysicalCores, "net.zelvo.machineinfo.numberofphysicalcores");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoProcessorFrequency, "net.zelvo.machineinfo.processorfreqmhz");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoPhysicalMemory, "net.zelvo.machineinfo.physicalmemory");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoProcessorName, "net.zelvo.machineinfo.processorname");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoProcessorType, "net.zelvo.machineinfo.processortype");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoProcessorFeatures, "net.zelvo.machineinfo.processorfeatures");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoSupportSse2, "net.zelvo.machineinfo.supportsse2");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoSupportSse3, "net.zelvo.machineinfo.supportsse3");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoSupportSsse3, "net.zelvo.machineinfo.supportssse3");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoSupportSse41, "net.zelvo.machineinfo.supportsse41");
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoSupportSse42, "net.zelvo.machineinfo.supportsse42");
// The build stores nothing under this id, so a reader must expect the entry to be absent.
ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoDisplayDevice, "net.zelvo.machineinfo.displaydevice");

namespace
{

// The process's dictionary: the handle is read and replaced under the lock, its record is shared copy on write.
std::mutex g_infoLock;
DataDictionary g_info;
// 0: not built, or the last build failed; 1: a caller is building; 2: built. Only the caller that
// moves it from 0 to 1 builds, and a failure returns it to 0 so that a later call tries again.
std::atomic<Int32> g_buildState{0};
// Counts the builds that were started, the failed ones included.
std::atomic<Int> g_buildCount{0};
// Not owned: the record set here must stay alive as long as a build may read it. Null selects the
// real system.
std::atomic<const MachineInfoSources*> g_sources{nullptr};

// A null root becomes an empty prefix, which leaves "/proc/cpuinfo" as it is; the root "/tmp/x"
// turns it into "/tmp/x/proc/cpuinfo".
std::string RootOf(const Char* root)
{
    return root ? root : "";
}

} // namespace

const DataTypeImpl& GetMachineInfoLanguagesDataType()
{
    return GetCowArrayDataType<Id>();
}

// ---------------------------------------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------------------------------------

Float64 RoundProcessorFrequency(UInt32 mhz)
{
    // In 64 bits: the largest clocks would wrap to 0 in 32.
    return Float64(((UInt64(mhz) + 9u) / 10u) * 10u);
}

// Both files are read before either is judged, because a frequency file without a usable number
// still has to fall back on the cpuinfo text. A file that cannot be read is passed on as null.
Float64 ReadProcessorFrequency(const Char* root)
{
    const std::string base = RootOf(root);
    std::string maxFrequency;
    std::string cpuinfo;
    const Bool hasMaxFrequency =
        ReadSystemTextFile(base + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", maxFrequency);
    const Bool hasCpuinfo = ReadSystemTextFile(base + "/proc/cpuinfo", cpuinfo);
    return ProcessorFrequencyOfTexts(hasMaxFrequency ? &maxFrequency : nullptr, hasCpuinfo ? &cpuinfo : nullptr);
}

namespace
{

// The decimal number at the start of text (blanks before it skipped); 0 for a sign or no digit, which strtoull
// would take as a negated (huge) number or 0.
UInt64 LeadingUnsigned(const Char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return 0;
    // Reading stops at the first character that is no digit, so "2893.202" gives 2893. A number
    // too large for 64 bits comes back as the largest value, which the callers refuse or limit.
    return std::strtoull(text, nullptr, 10);
}

} // namespace

Float64 ProcessorFrequencyOfTexts(const std::string* maxFrequency, const std::string* cpuinfo)
{
    if (maxFrequency)
    {
        // Below 1 MHz the file names no usable clock: the processor's text is asked instead.
        const UInt64 megahertz = LeadingUnsigned(maxFrequency->c_str()) / 1000;
        // The file counts in kHz: "2893202" gives 2893 MHz, rounded up to 2900. The upper bound
        // keeps the cast to 32 bits from cutting off high bits.
        if (megahertz > 0 && megahertz <= 0xFFFFFFFFull)
            return RoundProcessorFrequency(UInt32(megahertz));
    }
    if (cpuinfo)
    {
        std::istringstream lines(*cpuinfo);
        std::string line;
        while (std::getline(lines, line))
        {
            // Compares only the line's first 7 characters; a shorter line is simply unequal.
            if (line.compare(0, 7, "cpu MHz") != 0)
                continue;
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // The first "cpu MHz" line with a colon decides, even if its number is 0; later
            // processors are not looked at. "cpu MHz : 2893.202" loses its fraction and gives
            // 2900.
            const UInt64 mhz = LeadingUnsigned(line.c_str() + colon + 1);
            return RoundProcessorFrequency(UInt32(mhz > 0xFFFFFFFFull ? 0xFFFFFFFFull : mhz));
        }
    }
    // 0 tells the reader that neither text named a clock.
    return 0.0;
}

// Takes the first file that can be read, even one with an empty text, and reports through source
// which one it was. With neither file the identifier is empty and the source "none", so both
// outputs are set on every path.
void ReadUniqueOsIdentifier(const Char* root, std::string& identifier, Id& source)
{
    const std::string base = RootOf(root);
    const struct
    {
        const Char* path;
        Id source;
    } FILES[] = {{"/etc/machine-id", Id::FromLiteral("cryptographyid")},
                 {"/var/lib/dbus/machine-id", Id::FromLiteral("cryptographyid_fallback")}};
    for (const auto& file : FILES)
    {
        std::string text;
        if (!ReadSystemTextFile(base + file.path, text))
            continue;
        // Only one newline at the end is removed; other blanks would stay part of the identifier.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        identifier = text;
        source = file.source;
        return;
    }
    identifier.clear();
    source = Id::FromLiteral("none");
}

// Splits the low 12 bits of the CPUID signature into three fields of 4 bits: 0x906EA gives
// stepping 10, model 14 and family 6. The bits above them, with the extended model and family, are
// not added in. A null vendor is written as an empty text.
std::string FormatProcessorType(const Char* vendor, UInt32 signature)
{
    Char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%s, stepping %u, model %u, instruction family %u", vendor ? vendor : "",
                  unsigned(signature & 0xF), unsigned((signature >> 4) & 0xF), unsigned((signature >> 8) & 0xF));
    return buffer;
}

// Turns the feature bits of CPUID into one text separated by commas. E and C select the edx and
// ecx words passed as edx1 and ecx1, B7 the word ebx7. A vendor code other than the two known ones
// gives an empty text, because the table has names for those two only.
std::string FormatProcessorFeatures(UInt32 vendorCode, UInt32 edx1, UInt32 ecx1, UInt32 ebx7)
{
    if (vendorCode != CPU_VENDOR_INTEL && vendorCode != CPU_VENDOR_AMD)
        return std::string();
    enum WORD : UChar
    {
        E,
        C,
        B7
    };
    // The Intel name, the AMD name (null: not listed for AMD), the word and the bit.
    static const struct
    {
        const Char* intel;
        const Char* amd;
        WORD word;
        UChar bit;
    } FEATURES[] = {
        {"FPU", "FPU", E, 0},
        {"MMX", "MMX", E, 23},
        {"SSE", "SSE", E, 25},
        {"RDTSC", "TSC", E, 4},
        {"CMPXCHG8B", "CMPXCHG8B", E, 8},
        {"CMOV", "CMOV", E, 15},
        {"VME", "VME", E, 1},
        {"DE", "DE", E, 2},
        {"PSE", "PSE", E, 3},
        {"MSR", "MSR", E, 5},
        {"PAE", "PAE", E, 6},
        {"MCE", "MCE", E, 7},
        {"APIC", "APIC", E, 9},
        {"SEP", nullptr, E, 11},
        {"MTRR", "MTRR", E, 12},
        {"PGE", "PGE", E, 13},
        {"MCA", "MCA", E, 14},
        {"PAT", "PAT", E, 16},
        {"PSE36", "PSE36", E, 17},
        {"FXSR", "FXSR", E, 24},
        {"SSE2", "SSE2", E, 26},
        {"CLFLUSH", "CLFLUSH", E, 19},
        {"DS", nullptr, E, 21},
        {"SS", nullptr, E, 27},
        {"TM", nullptr, E, 29},
        {"SSE3", "SSE3", C, 0},
        {"SSSE3", "SSSE3", C, 9},
        {"SSE4.1", "SSE4.1", C, 19},
        {"SSE4.2", "SSE4.2", C, 20},
        {"Enhanced SpeedStep", nullptr, C, 7},
        {"FMA", "FMA", C, 12},
        {"CMPXCHG16B", "CMPXCHG16B", C, 13},
        {"AES", "AES", C, 25},
        {"OSXSAVE", "OSXSAVE", C, 27},
        {"AVX", "AVX", C, 28},
        {"AVX2", "AVX2", B7, 5},
    };
    // The table's order is the order of the text, not that of the bits. With only bits 0 and 4 of
    // edx1 set, the result is "FPU, RDTSC" for the first vendor and "FPU, TSC" for the second.
    std::string list;
    for (const auto& feature : FEATURES)
    {
        // A null name leaves the feature out even when its bit is set.
        const Char* name = vendorCode == CPU_VENDOR_INTEL ? feature.intel : feature.amd;
        const UInt32 word = feature.word == E ? edx1 : feature.word == C ? ecx1 : ebx7;
        if (name && (word >> feature.bit) & 1u)
        {
            list += name;
            list += ", ";
        }
    }
    // Every name added its own separator, so the last ", " is cut off. The size test keeps an
    // empty list from being indexed before its start.
    if (list.size() >= 2 && list[list.size() - 2] == ',')
        list.erase(list.size() - 2);
    return list;
}

// Copies by length into a std::string, which keeps the bytes after the CString is gone. A failed
// conversion is returned as an error and not as an empty text.
Result<std::string> Utf8TextOf(const String& text)
{
    Result<CString> bytes = String::ToCString(text);
    if (!bytes)
        return bytes.GetError();
    return std::string(bytes.GetValue().GetText(), size_t(bytes.GetValue().GetLength()));
}

// The String form of CleanProcessorNameText. Converting in and out can fail, and either failure is
// handed to the caller.
Result<String> CleanProcessorName(const String& name)
{
    Result<std::string> text = Utf8TextOf(name);
    if (!text)
        return text.GetError();
    const std::string cleaned = CleanProcessorNameText(std::move(text.GetValue()));
    String result;
    Result<void> set = result.SetCString(cleaned.c_str(), Int(cleaned.size()));
    if (!set)
        return set.GetError();
    return result;
}

// Removes the marks, the clock and surplus blanks: "Maker(R) Chip(TM) 7 CPU @ 3.60GHz" becomes
// "Maker Chip 7 CPU". The order matters, since taking out the marks and the clock leaves double
// and trailing blanks that the last steps clear away.
std::string CleanProcessorNameText(std::string text)
{
    auto replaceAll = [&text](const std::string& what, const std::string& with)
    {
        // The search goes on behind the inserted text, so a replacement is not searched again and
        // the loop ends.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    };
    replaceAll("(R)", "");
    replaceAll("(C)", "");
    // A blank takes this mark's place so that the words around it do not join: "Chip(TM)7" becomes
    // "Chip 7".
    replaceAll("(TM)", " ");
    const size_t at = text.find('@');
    if (at != std::string::npos)
    {
        // The search for "HZ" runs on a capital copy, so "GHz" and "ghz" both match. Only single
        // ASCII letters change, so a position in the copy is also valid in text.
        std::string upper = text;
        for (char& c : upper)
        {
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        }
        const size_t hz = upper.find("HZ", at);
        // Without a unit behind the "@" the text is kept whole.
        if (hz != std::string::npos)
            text.erase(at, hz + 2 - at);
    }
    // Removes one blank of a pair and searches again from the start, so that longer runs shrink to
    // one as well.
    for (size_t pair = text.find("  "); pair != std::string::npos; pair = text.find("  "))
        text.erase(pair, 1);
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    // A text of blanks only has no first character to keep; substr with npos as its start would
    // throw.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// ---------------------------------------------------------------------------------------------------------
// The build
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Stores the entries in order; the first failure stays and ends every later store.
class EntryWriter
{
public:
    // Keeps references, so info and sources must outlive the writer.
    EntryWriter(DataDictionary& info, const MachineInfoSources& sources) : _info(info), _sources(sources) {}

    Bool Ok() const { return !_error.IsSet(); }
    Result<void> Answer() const
    {
        if (Ok())
            return OK;
        return _error;
    }
    void Fail(const Error& error)
    {
        // A later error does not replace the first one, which is the one Answer reports.
        if (Ok())
            _error = error;
    }

    // entry: the entry's number (for the injected failure). The Data is made by the caller's setter.
    void Store(Int entry, const AttributeId& attribute, Data&& value)
    {
        if (!Ok())
            return;
        // The injected failure takes the same way as a real one: entries stored before it remain,
        // later ones are ignored. With failEntry 5, entries 1 to 4 can be stored and nothing from
        // 5 on.
        if (_sources.failEntry == entry)
        {
            Fail(CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "injected machine information failure"));
            return;
        }
        Result<Data> key = MakeAttributeKey(attribute);
        if (!key)
            return Fail(key.GetError());
        // The record behind the handle may still be shared with g_info and with callers of
        // GetMachineInfo. Without a record of its own, the store would change what they already
        // hold.
        Result<void> writable = DataDictionary::MakeWritable(_info);
        if (!writable)
            return Fail(writable.GetError());
        Result<void> stored = _info.SetData(std::move(key.GetValue()), std::move(value));
        if (!stored)
            Fail(stored.GetError());
    }

    // Wraps value in a Data and passes it on to Store. A value that cannot be wrapped counts as
    // the writer's failure, like a store that fails.
    template <typename T> void StoreValue(Int entry, const AttributeId& attribute, T value)
    {
        if (!Ok())
            return;
        Data data;
        Result<void> made = SetDataValue<T>(data, std::move(value));
        if (!made)
            return Fail(made.GetError());
        Store(entry, attribute, std::move(data));
    }

    // With withoutControlCharacters the characters below code 32 are removed first, and an empty rest stores
    // nothing.
    void StoreText(Int entry, const AttributeId& attribute, const std::string& text,
                   Bool withoutControlCharacters = false)
    {
        if (!Ok())
            return;
        String value;
        Result<void> set = value.SetCString(text.c_str(), Int(text.size()));
        // The removal runs only on a text that was set, and its result replaces set, so that one
        // test below covers both steps.
        if (set && withoutControlCharacters)
            set = RemoveControlCharacters(value);
        if (!set)
            return Fail(set.GetError());
        // Only texts that were stripped are dropped when empty. Without the flag an empty text is
        // stored as an entry, as happens to the identifier when no file was found.
        if (withoutControlCharacters && value.IsEmpty())
            return;
        StoreValue<String>(entry, attribute, std::move(value));
    }

private:
    DataDictionary& _info;
    const MachineInfoSources& _sources;
    Error _error;
};

// A name given by the sources goes first, even an empty one; the system is asked only when it is
// null. A failed query gives an empty name, which the build then leaves out.
std::string HostName(const MachineInfoSources& sources)
{
    if (sources.hostName)
        return sources.hostName;
    // gethostname may leave a shortened name without a zero. The array starts zeroed and its last
    // byte is not offered to the call, so the text is ended in any case.
    Char host[HOST_NAME_MAX + 2] = {};
    if (gethostname(host, sizeof(host) - 1) != 0)
        return std::string();
    return host;
}

std::string UserName(const MachineInfoSources& sources)
{
    if (sources.userName)
        return sources.userName;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, and 16384 bytes are used then.
    std::vector<Char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // Asks for the effective user. The call can succeed with a null entry when the user is not
    // listed. The name lies in buffer, so it is copied into the returned string before buffer
    // goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return std::string();
    return found->pw_name;
}

// The preferred languages as an array of ids; the array's copies hold their own references to the texts.
Result<void> StoreLanguages(EntryWriter& writer)
{
    // An earlier failure is already held by the writer, so OK is returned here and the languages
    // are not asked for.
    if (!writer.Ok())
        return OK;
    Result<BaseArray<Id>> languages = GetPreferredUiLanguages();
    if (!languages)
        return languages.GetError();
    Data data;
    Result<void> made = SetDataValueCopy(data, languages.GetValue());
    // The queried ids are released whether or not the copy was made, so this stands before the
    // test of made.
    ReleaseLanguageIds(languages.GetValue());
    if (!made)
        return made;
    writer.Store(7, g_machineInfoLanguages, std::move(data));
    return OK;
}

} // namespace

// Asks each source in turn and stores the answers under fixed entry numbers, which failEntry
// refers to. A failure does not stop the remaining queries, only their stores; info keeps the
// entries stored before it, and the first error is returned.
Result<void> PrivateBuildMachineInfo(DataDictionary& info, const MachineInfoSources& sources)
{
    // Relaxed is enough, because nothing else is ordered by this count.
    g_buildCount.fetch_add(1, std::memory_order_relaxed);
    EntryWriter writer(info, sources);

    // 1-2: the operating system.
    std::string osText;
    Int64 osBuild = 0;
    ReadLinuxOsVersion(sources.root, sources.sysname, sources.release, osText, osBuild);
    writer.StoreText(1, g_machineInfoOsVersion, osText);
    writer.StoreValue<Int64>(2, g_machineInfoOsBuildNumber, osBuild);

    // 3: the host name without control characters; no entry when empty.
    writer.StoreText(3, g_machineInfoComputerName, HostName(sources), true);

    // 4-5: the installation's identifier.
    std::string identifier;
    Id source;
    ReadUniqueOsIdentifier(sources.root, identifier, source);
    writer.StoreText(4, g_machineInfoUniqueOsIdentifier, identifier);
    writer.StoreValue<Id>(5, g_machineInfoUniqueOsIdentifierSource, source);

    // 6: the user name as it is; no entry when empty.
    const std::string user = UserName(sources);
    // Tested here because StoreText without its flag would store an empty text as an entry.
    if (!user.empty())
        writer.StoreText(6, g_machineInfoUserName, user);

    // 7: the preferred languages; a failed query ends the build.
    if (Result<void> languages = StoreLanguages(writer); !languages)
        writer.Fail(languages.GetError());

    // 8-9: the counts, at least 1.
    Int logical = GetLogicalProcessorCount();
    // Also turns a count of 0 or below into 1. It has to be settled before the cores, which may
    // take it over.
    if (logical < 2)
        logical = 1;
    // 0 cores falls back on the logical count: 8 processors and 0 cores are stored as 8 and 8. A
    // negative count becomes 1.
    Int physical = GetPhysicalCoreCount();
    if (physical == 0)
        physical = logical;
    if (physical < 2)
        physical = 1;
    writer.StoreValue<Int32>(8, g_machineInfoNumberOfProcessors, Int32(logical));
    writer.StoreValue<Int32>(9, g_machineInfoNumberOfPhysicalCores, Int32(physical));

    // 10-11: the clock and the memory.
    writer.StoreValue<Float64>(10, g_machineInfoProcessorFrequency, ReadProcessorFrequency(sources.root));
    writer.StoreValue<BytesValue>(11, g_machineInfoPhysicalMemory, BytesValue{Int64(GetPhysicalMemorySize(false))});

    // 12-14: the processor's name, type and features.
    Char vendor[CPU_VENDOR_TEXT_SIZE + 1] = {};
    // One byte more than the text's size, and zeroed, so that a brand of full length still ends in
    // a zero.
    Char brand[CPU_BRAND_TEXT_SIZE + 1] = {};
    UInt32 vendorCode = 0, signature = 0, ebx1 = 0, edx1 = 0, ecx1 = 0, ebx7 = 0;
    // One query supplies the name, the type and the features below, so the three describe the same
    // CPUID source, be it the given one or the processor's own.
    QueryCpuId(sources.cpuId ? *sources.cpuId : GetProcessorCpuIdSource(), vendor, brand, &vendorCode, &signature,
               &ebx1, &edx1, &ecx1, &ebx7);
    // Cleaned as bytes: a String made and read back would lose the name, unreported, when memory runs short.
    writer.StoreText(12, g_machineInfoProcessorName, CleanProcessorNameText(brand));
    writer.StoreText(13, g_machineInfoProcessorType, FormatProcessorType(vendor, signature));
    writer.StoreText(14, g_machineInfoProcessorFeatures, FormatProcessorFeatures(vendorCode, edx1, ecx1, ebx7));

    // 15-24: the kernel's flags. No display device is primary on this system: entry 25 stays out.
    const CpuFeatures features = GetCpuFeatures();
    // The position in this table sets the entry number: avx is 15, sse2 is 16 and avx2, the last,
    // is 24. Moving a row changes the number that failEntry has to name.
    const struct
    {
        const AttributeId* attribute;
        Bool value;
    } FLAGS[] = {{&g_attributeSupportAvx, features.avx},
                 {&g_machineInfoSupportSse2, features.sse2},
                 {&g_machineInfoSupportSse3, features.sse3},
                 {&g_machineInfoSupportSsse3, features.ssse3},
                 {&g_machineInfoSupportSse41, features.sse41},
                 {&g_machineInfoSupportSse42, features.sse42},
                 {&g_attributeSupportFma, features.fma},
                 {&g_attributeSupportAes, features.aes},
                 {&g_attributeSupportPclmulqdq, features.pclmulqdq},
                 {&g_attributeSupportAvx2, features.avx2}};
    Int entry = 15;
    for (const auto& flag : FLAGS)
        writer.StoreValue<Bool>(entry++, *flag.attribute, flag.value);
    return writer.Answer();
}

// ---------------------------------------------------------------------------------------------------------
// The process's dictionary
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Copies the handle under the lock, so that a build or PrivateFreeMachineInfo on another thread
// cannot replace it halfway through the copy.
DataDictionary Snapshot()
{
    std::lock_guard<std::mutex> guard(g_infoLock);
    return g_info;
}

// Reads the pointer anew for each build. With none set, the default record stands for the real
// system.
const MachineInfoSources& CurrentSources()
{
    static const MachineInfoSources REAL{};
    const MachineInfoSources* set = g_sources.load(std::memory_order_acquire);
    return set ? *set : REAL;
}

} // namespace

// The first caller builds, callers that come meanwhile spin until it is done, and later ones take
// the finished handle. A failed build is not reported: the caller gets the entries stored so far,
// and the next call builds again.
Result<DataDictionary> GetMachineInfo()
{
    // Built: the handle stays as it is until PrivateFreeMachineInfo (at shutdown), so a reference is all it costs.
    if (g_buildState.load(std::memory_order_acquire) == 2)
        return g_info;
    // Holds the backoff's progress from one round to the next and names the state being waited
    // for.
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_buildState};
    Bool waited = false;
    for (;;)
    {
        Int32 state = g_buildState.load(std::memory_order_acquire);
        if (state == 2)
            break;
        // A build that ended in a failure while this caller waited: the dictionary as it stands.
        if (state == 0 && waited)
            break;
        // Only one caller wins this exchange. A loser goes on to wait, and if the build then fails
        // it leaves above without repeating it, so a lasting failure is not run once for every
        // waiting caller.
        if (state == 0 && g_buildState.compare_exchange_strong(state, 1, std::memory_order_acq_rel))
        {
            // The entries go into a copy of the handle (its own record once made writable), published whatever
            // the outcome: a failed build keeps what it stored.
            DataDictionary work = Snapshot();
            // The build runs without g_infoLock; only the exchange of the handle below takes it.
            Result<void> built = PrivateBuildMachineInfo(work, CurrentSources());
            {
                std::lock_guard<std::mutex> guard(g_infoLock);
                g_info = work;
            }
            // Must follow the assignment of g_info: the release store of 2 pairs with the acquire
            // load at the top, after which g_info is read without the lock.
            g_buildState.store(built ? 2 : 0, std::memory_order_release);
            break;
        }
        waited = true;
        PrivateSpinBackoff(&wait);
    }
    PrivateReportSpinWaitEnd(wait);
    return Snapshot();
}

// Takes effect with the next build. A dictionary already built stays until PrivateFreeMachineInfo
// returns the state to 0.
void PrivateSetMachineInfoSources(const MachineInfoSources* sources)
{
    g_sources.store(sources, std::memory_order_release);
}

Int PrivateGetMachineInfoBuildCount()
{
    return g_buildCount.load(std::memory_order_relaxed);
}

// No other thread may be in GetMachineInfo during this call, since its short way reads g_info
// without the lock. Afterwards the next GetMachineInfo builds anew.
void PrivateFreeMachineInfo()
{
    // The handle is moved out under the lock and given up after it, so that freeing the record
    // does not run while the lock is held.
    DataDictionary released;
    {
        std::lock_guard<std::mutex> guard(g_infoLock);
        released = std::move(g_info);
    }
    g_buildState.store(0, std::memory_order_release);
    released.Reset();
}

} // namespace zelvo
