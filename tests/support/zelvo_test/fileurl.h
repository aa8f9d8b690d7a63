// The Url of a system path for the tests, made as the kernel makes it (EarlyUrlFromSystemPath): an absolute path
// gives a "file" Url without authority, another path a "relative" one, an empty path the empty Url.
#pragma once

#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/url.h"

namespace zelvotest
{

inline zelvo::Result<zelvo::Url> FileUrl(const char* path)
{
    return zelvo::EarlyUrlFromSystemPath(path);
}

} // namespace zelvotest
