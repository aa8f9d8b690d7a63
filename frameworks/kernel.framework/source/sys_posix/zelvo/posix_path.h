// The mapping between "file" Urls and POSIX paths, and the Windows path rules kept as pure functions for paths
// that come from documents.
//
// SetSystemPath: a drive letter and ":" (alone or followed by "\" or "/"), or two leading backslashes, follow the
// Windows rules; a leading "/" is absolute (every leading "/" dropped, "/" alone is the root file:///); anything
// else is "relative" (one leading "./" dropped). U+0000 is refused everywhere, "\" on the POSIX branches.
//
// GetSystemPath: "/" + the path. A host "localhost" counts as none; another host names a mounted share, looked up
// in the mount table (cifs/smb3 sources "//H/S", nfs/nfs4 sources "H:/P"; the longest match wins).
#pragma once

#include <string>
#include <string_view>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// The file handler's SetSystemPath and GetSystemPath.
[[nodiscard]] Result<void> PosixSetSystemPath(Url& url, const String& systemPath);
[[nodiscard]] Result<String> PosixGetSystemPath(const Url& url);
// The same path as UTF-8 text (what the system calls take).
[[nodiscard]] Result<void> PosixGetSystemPathUtf8(const Url& url, std::string& path);
// The file handler's RemoveUrl: the base rule first; an emptied path with a host gives the scheme "network";
// the root itself gives the scheme "volume".
[[nodiscard]] Result<void> PosixRemoveUrl(Url& url);

// The mount table read by GetSystemPath for Urls with a host and by ReadMountTable (null: "/proc/self/mountinfo").
// The text is copied.
void SetMountInfoPath(const Char* path);

// One line of the mount table with its fields decoded ("\040" and the like): where it is mounted, the type of its
// file system and its source. The views live while the visit runs.
struct MountEntry
{
    std::string_view mountPoint;
    std::string_view type;
    std::string_view source;
};
using MountVisitor = void (*)(void* context, const MountEntry& entry);
// Reads the mount table line by line, in its order; a line that is not a mount line, or whose fields hold a zero
// byte, is passed over. The SystemError of the system when the table cannot be opened.
[[nodiscard]] Result<void> ReadMountTable(MountVisitor visit, void* context);

// A share of a mounted cifs or smb3 file system ("//host/share…"): the server and the share's name.
struct MountedShare
{
    String host;
    String share;
};
// The shares of the mount table in its order (duplicates kept); an unreadable table lists none.
[[nodiscard]] Result<void> ListMountedShares(BaseArray<MountedShare>& shares);

// The Windows rules: a Windows path (drive paths, "\\server\share", the "\\?\" prefixes) to a "file" Url, and
// back (backslashes, "\\server\share\x" for a Url with a host). U+0000 is refused both ways.
[[nodiscard]] Result<void> WindowsPathToUrl(Url& url, const String& windowsPath);
[[nodiscard]] Result<String> UrlToWindowsPath(const Url& url);

// A String of bytes from the system, which must be valid UTF-8 (no replacement characters): an
// IllegalArgumentError otherwise.
[[nodiscard]] Result<String> StringFromSystemBytes(const Char* bytes, Int count);
// System bytes for a message: printable ASCII as it is, every other byte as "\xNN".
String SystemBytesForMessage(std::string_view bytes);
// The Url of a system path given as bytes by the system (count -1: up to the zero byte): StringFromSystemBytes,
// then PosixSetSystemPath.
[[nodiscard]] Result<Url> UrlFromSystemBytes(const Char* bytes, Int count);

// The longest path an early message names, in bytes without the terminating zero.
inline constexpr Int KERNEL_RESOURCE_PATH_CAPACITY = 4095;

// The system path of a Url, zero-terminated, for the kernel's own files before the "file" handler may exist: a
// "file" Url without authority names "/" and its path, a "relative" one its path as it stands; any other Url is an
// IllegalArgumentError (the file handler maps the rest once it exists).
[[nodiscard]] Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes);

// The Url of a system path (UTF-8): through the "file" handler's SetSystemPath once it is registered, before that
// through PosixSetSystemPath, so that both give the same Url (an absolute path a "file" Url without authority,
// another one a "relative" Url). Null or empty: the empty Url.
[[nodiscard]] Result<Url> EarlyUrlFromSystemPath(const Char* path);

} // namespace zelvo
