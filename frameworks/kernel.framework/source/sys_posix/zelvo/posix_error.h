// The one mapping between errno values and the Windows error codes that every SystemError of this layer
// carries, and the system's text of an errno value.
//
// The rows of the table pair the errno values of the common failures with their Windows codes; any other errno
// e is carried as 0x20000000 | e (bit 29 marks application-defined codes), so no failure loses its cause. The
// reverse answers the first errno of a row, e for a bit-29 code, and 0 for a code that has no errno.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The Windows codes read by the kernel, by their system names.
namespace WindowsError
{
inline constexpr UInt32 SUCCESS = 0;
inline constexpr UInt32 FILE_NOT_FOUND = 2;
inline constexpr UInt32 PATH_NOT_FOUND = 3;
inline constexpr UInt32 TOO_MANY_OPEN_FILES = 4;
inline constexpr UInt32 ACCESS_DENIED = 5;
inline constexpr UInt32 INVALID_HANDLE = 6;
inline constexpr UInt32 NOT_ENOUGH_MEMORY = 8;
inline constexpr UInt32 NOT_SAME_DEVICE = 17;
inline constexpr UInt32 NO_MORE_FILES = 18;
inline constexpr UInt32 WRITE_PROTECT = 19;
inline constexpr UInt32 SHARING_VIOLATION = 32;
inline constexpr UInt32 NOT_SUPPORTED = 50;
inline constexpr UInt32 INVALID_PARAMETER = 87;
inline constexpr UInt32 BROKEN_PIPE = 109;
inline constexpr UInt32 DISK_FULL = 112;
inline constexpr UInt32 DIR_NOT_EMPTY = 145;
inline constexpr UInt32 ALREADY_EXISTS = 183;
inline constexpr UInt32 FILENAME_EXCED_RANGE = 206;
inline constexpr UInt32 PIPE_CONNECTED = 535;
inline constexpr UInt32 TIMEOUT = 1460;
inline constexpr UInt32 CANT_RESOLVE_FILENAME = 1921;
// Bit 29 of a code marks a code of the application: here an errno without a row of its own.
inline constexpr UInt32 APPLICATION_BIT = 0x20000000;
} // namespace WindowsError

// The Windows code of an errno value (0 for 0).
UInt32 WindowsErrorFromErrno(int errnoValue);
// The errno value of a Windows code: the first errno of its row, e for 0x20000000 | e, 0 when it has none.
int ErrnoFromWindowsError(UInt32 code);
// The Windows code of errno as it is now; call it right after the failing call, before anything else may
// change errno.
UInt32 LastWindowsError();

// The C library's text for the errno value code (strerror_r, either form), or null when the library knows none
// for it (it answers "Unknown error …"). buffer may receive the text; the answer stays valid while buffer does.
const Char* PosixErrorText(Int64 code, Char* buffer, Int size);

} // namespace zelvo
