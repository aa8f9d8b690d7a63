// The operating system's version in the extended version record the machine report reads.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The extended OS version record, 284 bytes. The caller sets size to the bytes it provides: the fields up
// to servicePack (276 bytes) are the base record, the rest its extension.
struct OsVersionRecord
{
    UInt32 size;
    UInt32 majorVersion;
    UInt32 minorVersion;
    UInt32 buildNumber;
    UInt32 platformId; // 2 would be the NT platform; a POSIX system reports OS_PLATFORM_POSIX
    Utf16Char servicePack[128];
    // Extension:
    UInt16 servicePackMajor;
    UInt16 servicePackMinor;
    UInt16 suiteMask;
    UChar productType;
    UChar reserved;
};
static_assert(sizeof(OsVersionRecord) == 284, "the extended version record is 284 bytes");

inline constexpr UInt32 OS_VERSION_BASE_SIZE = 276;
inline constexpr UInt32 OS_PLATFORM_POSIX = 0;

// Fills the record from uname: the kernel release "major.minor.patch..." goes into majorVersion,
// minorVersion and buildNumber (a missing number reads 0); platform, service pack and the extension stay
// 0. False, the record untouched, when uname fails or size is below the base record.
[[nodiscard]] Bool GetWindowsVersion(OsVersionRecord* record);

// The numbers at the start of a kernel release text such as "6.1.0-18-amd64": up to three decimal numbers
// separated by '.', each ended by anything that is not a digit. Missing or unparsable numbers read 0, a
// number too large for 32 bits saturates. A null text gives three zeros.
void ParseKernelRelease(const Char* release, UInt32* major, UInt32* minor, UInt32* patch);

} // namespace zelvo
