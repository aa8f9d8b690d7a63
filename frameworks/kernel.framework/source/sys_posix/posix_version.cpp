// The OS version record from uname.
#include "sys_posix/zelvo/posix_version.h"

#include <cstring>
#include <sys/utsname.h>

namespace zelvo
{

// Reads up to three dot-separated numbers from the start of the kernel release, so
// "6.8.0-45-generic" gives 6, 8 and 0; parts not reached stay 0. GetWindowsVersion uses it to fill
// the caller's record.
void ParseKernelRelease(const Char* release, UInt32* major, UInt32* minor, UInt32* patch)
{
    UInt32* parts[3] = {major, minor, patch};
    for (UInt32* p : parts)
        *p = 0;
    if (!release)
        return;
    const Char* c = release;
    for (Int i = 0; i < 3; ++i)
    {
        if (*c < '0' || *c > '9')
            return;
        UInt64 value = 0;
        for (; *c >= '0' && *c <= '9'; ++c)
        {
            value = value * 10 + UInt64(*c - '0');
            // Clamping after each digit keeps the next multiplication by ten within 64 bits,
            // however long the number.
            if (value > 0xFFFFFFFFu)
                value = 0xFFFFFFFFu;
        }
        *parts[i] = UInt32(value);
        if (*c != '.')
            return;
        ++c;
    }
}

Bool GetWindowsVersion(OsVersionRecord* record)
{
    if (!record || record->size < OS_VERSION_BASE_SIZE)
        return false;
    utsname names;
    if (uname(&names) != 0)
        return false;
    UInt32 size = record->size;
    // A record smaller than the full struct is cleared only up to the base size, which the check
    // above guarantees it has.
    std::memset(record, 0, size < sizeof(OsVersionRecord) ? OS_VERSION_BASE_SIZE : sizeof(OsVersionRecord));
    record->size = size;
    ParseKernelRelease(names.release, &record->majorVersion, &record->minorVersion, &record->buildNumber);
    record->platformId = OS_PLATFORM_POSIX;
    return true;
}

} // namespace zelvo
