// Early paths.
#include "zelvo/earlyio.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/errorbase.h"
#include "zelvo/iohandler.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// An IllegalArgumentError "<what> "<path>": <the system's reason for error>".
Error SystemError(const SourceLocation& location, const Char* what, const Char* path, int error)
{
    Char reason[256];
    const Char* text = strerror_r(error, reason, sizeof(reason));
    Char message[KERNEL_RESOURCE_PATH_CAPACITY + 320];
    sprintf_safe(message, Int(sizeof(message)), "%s \"%s\": %s", what, path, text ? text : "unknown reason");
    return IllegalArgumentErrorWithMessage(location, message);
}

} // namespace

Result<Url> EarlyUrlFromSystemPath(const Char* path)
{
    Url url;
    if (!path || !path[0])
        return url;
    String text;
    Result<void> set = text.SetCString(path);
    // Asked for early too (the kernel's folders for the language unit's set-up, code running without an object
    // system), when the "file" handler may not be registered yet; SetSystemPath would then keep the path as it is,
    // leading "/" included. Without the handler its own mapping of POSIX paths makes the Url.
    if (set && GetHandlerForScheme(URL_SCHEME_FILE))
        set = url.SetSystemPath(text);
    else if (set)
        set = PosixSetSystemPath(url, text);
    if (!set)
        return set.GetError();
    return url;
}

// ---------------------------------------------------------------------------------------------------------
// Url
// ---------------------------------------------------------------------------------------------------------

Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes)
{
    bytes.Flush();
    const Bool file = url.GetScheme() == URL_SCHEME_FILE;
    if ((!file && !(url.GetScheme() == URL_SCHEME_RELATIVE)) || !url.GetAuthority().GetScheme().IsEmpty())
    {
        String message = StringFromCString("No file path for the Url ");
        (void)message.Append(url.GetUrl());
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }
    if (file && !bytes.Append('/'))
        return OutOfMemory(__LINE__);
    BaseArray<Char> path;
    Result<void> made = url.GetPath().GetCString(path);
    if (!made)
        return made;
    // The system calls need the terminating zero; a zero inside would name another file.
    if (std::memchr(path.GetFirst(), 0, size_t(path.GetCount())) != nullptr)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A path must not hold the character 0.");
    for (Int i = 0; i < path.GetCount(); ++i)
    {
        if (!bytes.Append(path[i]))
            return OutOfMemory(__LINE__);
    }
    if (!bytes.Append(Char(0)))
        return OutOfMemory(__LINE__);
    return OK;
}



} // namespace zelvo
