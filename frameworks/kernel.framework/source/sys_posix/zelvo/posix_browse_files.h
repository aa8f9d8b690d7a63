// The folder iterator of "file" Urls (net.zelvo.class.iofilebrowse): opendir/readdir over the system path of the
// folder, each entry examined with statx without following links when its flags, size or times are first asked for.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"

namespace zelvo
{

inline constexpr Id IOFILEBROWSE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iofilebrowse");
extern constinit ComponentDefinition g_ioFileBrowseComponent;
extern constinit ClassDefinition g_ioFileBrowseClassDefinition;

// Iterator flags read by the file iterator.
// 1: a folder that cannot be opened lists nothing instead of failing.
inline constexpr Int FILEBROWSE_EMPTY_ON_FAILURE = 1;
// 2: every entry's Url is also resolved (IoNormalize with SCHEME_BASED); GetCurrentPath answers the result.
inline constexpr Int FILEBROWSE_RESOLVE = 2;
// 4: the flags name the entry's kind only: where the listing tells the entry's type (a folder, a file, a device, a
// pipe or a socket), IoGetFlags answers IS_DIRECTORY and IS_INVISIBLE from it without examining the entry, and
// IS_READONLY is not given; a link, or an entry whose type the listing does not tell, is examined as without the
// flag. Size and times are examined as always.
inline constexpr Int FILEBROWSE_KIND_ONLY = 4;

// A new file iterator initialized with the connection and the flags; Init's error is the result.
[[nodiscard]] Result<IoBrowseRef> CreateFileBrowse(const IoConnectionRef& connection, Int flags);

// Test hooks of the file iterator: the calls that read the next entry and examine one (null: the system's).
namespace PosixFileBrowseHooks
{
using ReadEntry = struct dirent* (*)(DIR* folder);
using Examine = int (*)(int folder, const char* name, int flags, unsigned int mask, struct statx* info);
void SetReadEntry(ReadEntry call);
void SetExamine(Examine call);
} // namespace PosixFileBrowseHooks

} // namespace zelvo
