// Early paths for the kernel's own files: the system path of a Url and the Url of a system path before the "file"
// handler may exist.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// The longest path an early message names, in bytes without the terminating zero.
inline constexpr Int KERNEL_RESOURCE_PATH_CAPACITY = 4095;

// ---------------------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------------------

// The system path of a Url, zero-terminated, for the early file bodies: a "file" Url without authority names "/"
// and its path, a "relative" one its path as it stands; any other Url is an IllegalArgumentError (the file
// handler maps the rest once it exists).
[[nodiscard]] Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes);

// The Url of a system path (UTF-8): through the "file" handler's SetSystemPath once it is registered, before that
// through its mapping of POSIX paths, so that both give the same Url (an absolute path a "file" Url without
// authority, another one a "relative" Url). Null or empty: the empty Url.
[[nodiscard]] Result<Url> EarlyUrlFromSystemPath(const Char* path);

} // namespace zelvo
