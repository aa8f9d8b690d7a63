// The machine information: one DataDictionary per process describing the computer (operating system and build,
// computer and user names, the installation's identifier, the user's languages, the processor's counts, clock,
// name, type, features and instruction-set flags, the physical memory). GetMachineInfo builds it on the first
// request and shares it afterwards; every key is the interned-id Data of its attribute.
//
// Build state: 0 not built, 1 being built, 2 built. A caller builds at most once per call: a failed build stores
// 0 and every caller of that round gets the dictionary as it stands (the entries stored before the failure);
// the next call builds again into a copy.
#pragma once

#include <string>

#include "zelvo/apibase.h"
#include "zelvo/cpuid.h"
#include "zelvo/datadictionary.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

// The keys of this layer, in the order of the build (the five flags avx, fma, aes, pclmulqdq and avx2 are the
// kernel's g_attributeSupport… of zelvo/module.h).
extern constinit AttributeId g_machineInfoOsVersion;                // "net.zelvo.machineinfo.osversion" String
extern constinit AttributeId g_machineInfoOsBuildNumber;            // "….osbuildnumber" Int64
extern constinit AttributeId g_machineInfoComputerName;             // "….computername" String
extern constinit AttributeId g_machineInfoUniqueOsIdentifier;       // "….uniqueosidentifier" String
extern constinit AttributeId g_machineInfoUniqueOsIdentifierSource; // "….uniqueosidentifiersource" Id
extern constinit AttributeId g_machineInfoUserName;                 // "….username" String
extern constinit AttributeId g_machineInfoLanguages;                // "….languages" CowArrayRef<Id>
extern constinit AttributeId g_machineInfoNumberOfProcessors;       // "….numberofprocessors" Int32
extern constinit AttributeId g_machineInfoNumberOfPhysicalCores;    // "….numberofphysicalcores" Int32
extern constinit AttributeId g_machineInfoProcessorFrequency;       // "….processorfreqmhz" Float64
extern constinit AttributeId g_machineInfoPhysicalMemory;           // "….physicalmemory" BytesValue
extern constinit AttributeId g_machineInfoProcessorName;            // "….processorname" String
extern constinit AttributeId g_machineInfoProcessorType;            // "….processortype" String
extern constinit AttributeId g_machineInfoProcessorFeatures;        // "….processorfeatures" String
extern constinit AttributeId g_machineInfoSupportSse2;              // "….supportsse2" Bool
extern constinit AttributeId g_machineInfoSupportSse3;              // "….supportsse3" Bool
extern constinit AttributeId g_machineInfoSupportSsse3;             // "….supportssse3" Bool
extern constinit AttributeId g_machineInfoSupportSse41;             // "….supportsse41" Bool
extern constinit AttributeId g_machineInfoSupportSse42;             // "….supportsse42" Bool
extern constinit AttributeId g_machineInfoDisplayDevice;            // "….displaydevice" String (never filled here)

// The data type of the languages entry: a copy-on-write reference to an array of Id
// ("net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.id>>").
const DataTypeImpl& GetMachineInfoLanguagesDataType();

// Where the build reads the machine. Null members (and a null or empty root) mean the real sources.
struct MachineInfoSources
{
    // Prefix of the system files: /etc/os-release, /etc/machine-id, /var/lib/dbus/machine-id, /proc/cpuinfo and
    // /sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq.
    const Char* root = nullptr;
    // uname's system name and release.
    const Char* sysname = nullptr;
    const Char* release = nullptr;
    // The host name (gethostname) and the user name (the password entry of the effective user).
    const Char* hostName = nullptr;
    const Char* userName = nullptr;
    // The processor identification (QueryCpuId's source).
    const CpuIdSource* cpuId = nullptr;
    // A test's failure: storing entry failEntry (1 to 24) fails with an IllegalStateError; 0 for none.
    Int failEntry = 0;
};

// Fills info (made writable before each entry) with entries 1 to 24 from the sources; the first error of a text
// conversion, the language query, MakeWritable or SetData ends it.
[[nodiscard]] Result<void> PrivateBuildMachineInfo(DataDictionary& info, const MachineInfoSources& sources);

// The process's dictionary (a new reference), built on the first call with the sources set last (the real
// ones by default).
Result<DataDictionary> GetMachineInfo();

// Tests: the sources of later builds (null: the real ones), the number of builds run so far, and the release of
// the dictionary with the state put back to 0 (what the application layer's free function does at shutdown).
void PrivateSetMachineInfoSources(const MachineInfoSources* sources);
Int PrivateGetMachineInfoBuildCount();
void PrivateFreeMachineInfo();

// ---- The pieces of the build, as pure functions.

// The clock of a MHz reading rounded up to a multiple of 10 (computed in 64 bits, so the largest readings do not
// wrap to 0).
Float64 RoundProcessorFrequency(UInt32 mhz);
// The clock read below root: cpufreq's cpuinfo_max_freq (kHz) ÷ 1000, else the integer part of the first
// "cpu MHz" of /proc/cpuinfo, rounded by RoundProcessorFrequency; 0.0 when neither can be read.
Float64 ReadProcessorFrequency(const Char* root);
// The same over the two texts (null: the file could not be read). A reading that is no unsigned decimal number,
// or a cpufreq value below 1 MHz, is passed over.
Float64 ProcessorFrequencyOfTexts(const std::string* maxFrequency, const std::string* cpuinfo);

// The installation's identifier below root: /etc/machine-id ("cryptographyid"), else /var/lib/dbus/machine-id
// ("cryptographyid_fallback"), one trailing line break removed; else "" and "none".
void ReadUniqueOsIdentifier(const Char* root, std::string& identifier, Id& source);

// "<vendor>, stepping <bits 0-3>, model <bits 4-7>, instruction family <bits 8-11>" of the leaf-1 signature.
std::string FormatProcessorType(const Char* vendor, UInt32 signature);
// The feature names whose bits are set, joined by ", ", for the vendor codes 1 and 2 (zelvo/cpuid.h); empty for
// any other vendor.
std::string FormatProcessorFeatures(UInt32 vendorCode, UInt32 edx1, UInt32 ecx1, UInt32 ebx7);

// The processor brand text cleaned: every "(R)" and "(C)" removed, "(TM)" replaced by a blank, from "@" through
// the next "HZ" (any case) erased, double blanks reduced, white space trimmed at both ends.
[[nodiscard]] Result<String> CleanProcessorName(const String& name);
// The same over UTF-8 bytes.
std::string CleanProcessorNameText(std::string text);

// The UTF-8 bytes of a String; the out-of-memory error when they cannot be had.
[[nodiscard]] Result<std::string> Utf8TextOf(const String& text);

} // namespace zelvo
