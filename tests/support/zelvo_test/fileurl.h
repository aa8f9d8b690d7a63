// The Url of a system path for the tests, made as the kernel makes it: a String of the UTF-8 path, then
// SetSystemPath (an absolute path gives a "file" Url without authority, another path a "relative" one).
#pragma once

#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/iohandler.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvotest
{

// An empty path gives the empty Url (SetSystemPath refuses it). Tests that run without a started object system
// have no "file" handler, and SetSystemPath would keep the path as it is; there the handler's own mapping makes the
// same Url.
inline zelvo::Result<zelvo::Url> FileUrl(const char* path)
{
    zelvo::Url url;
    if (!path || !path[0])
        return url;
    zelvo::String text;
    zelvo::Result<void> set = text.SetCString(path);
    if (set && zelvo::GetHandlerForScheme(zelvo::URL_SCHEME_FILE))
        set = url.SetSystemPath(text);
    else if (set)
        set = zelvo::PosixSetSystemPath(url, text);
    if (!set)
        return set.GetError();
    return url;
}

} // namespace zelvotest
