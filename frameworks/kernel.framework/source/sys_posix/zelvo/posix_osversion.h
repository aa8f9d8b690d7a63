// The operating-system text of the machine information: the Linux form ("<PRETTY_NAME>, 64 Bit (kernel
// <release>)") that the process reports, and the Windows composition from a version record, which this build
// never calls but keeps as a pure function of its inputs (names by version, the 5.2 rules, bitness, editions by
// product type, service pack and build).
#pragma once

#include <string>

#include "sys_posix/zelvo/posix_version.h"
#include "zelvo/apibase.h"

namespace zelvo
{

// The whole text of a small system file (os-release, machine-id, cpuinfo); false when it cannot be opened.
Bool ReadSystemTextFile(const std::string& path, std::string& text);

// The value of PRETTY_NAME in an os-release text: one level of double or single quotes removed, and inside double
// quotes a backslash before a quote, a backslash, a dollar or a backtick dropped; "" when the text has none.
std::string ParseOsReleasePrettyName(const std::string& text);

// The Linux text: the pretty name (the system name when it is empty), ", 64 Bit" for a 64-bit build, then
// " (kernel " release ")".
std::string ComposeLinuxOsText(const std::string& prettyName, const std::string& sysname, const std::string& release);

// The build number of a kernel release: major × 1,000,000 + minor × 1,000 + patch (ParseKernelRelease).
Int64 KernelReleaseBuildNumber(const Char* release);

// The process's text and build number, read below root ("" for the file system itself): root + "/etc/os-release"
// (else root + "/usr/lib/os-release") and uname. Null sysname and release mean uname's. An unreadable uname gives
// the empty text and build 0.
void ReadLinuxOsVersion(const Char* root, const Char* sysname, const Char* release, std::string& text, Int64& build);

// The processor architectures of the Windows composition.
inline constexpr UInt32 WINDOWS_ARCHITECTURE_X86 = 0;
inline constexpr UInt32 WINDOWS_ARCHITECTURE_AMD64 = 9;
inline constexpr UInt32 WINDOWS_ARCHITECTURE_ARM64 = 12;
// The product type of an unlicensed installation.
inline constexpr UInt32 WINDOWS_PRODUCT_UNLICENSED = 0xABCDABCD;

// The edition text of a product type ("Unknown Edition (<type as signed decimal>)" for the unnamed ones).
std::string WindowsEditionText(UInt32 productType);

// The Windows text of a version record: empty unless the platform id is 2 and the major version at least 5.
// architecture is the native processor architecture, serverR2 the system metric SM_SERVERR2, productType the
// product information of the installation (read from major version 6 on).
std::string ComposeWindowsOsText(const OsVersionRecord& version, UInt32 architecture, Bool serverR2,
                                 UInt32 productType);

} // namespace zelvo
