// Early paths and the sorted folder listing.
#include "zelvo/earlyio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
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

namespace
{

// Code-point order, a prefix first: for UTF-8 names the order of their bytes.
Bool IsBefore(const String& a, const String& b)
{
    const Int common = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
    for (Int i = 0; i < common; ++i)
    {
        const Utf32Char x = a.GetChar(i);
        const Utf32Char y = b.GetChar(i);
        if (x != y)
            return x < y;
    }
    return a.GetLength() < b.GetLength();
}

} // namespace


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


Result<IoBrowseIterator> EarlyBrowseSorted(const Url& folder)
{
    IoBrowseIterator iterator;
    Result<void> made = iterator.Init(folder);
    if (!made)
        return made.GetError();
    return iterator;
}

// ---------------------------------------------------------------------------------------------------------
// IoBrowseIterator
// ---------------------------------------------------------------------------------------------------------

Result<void> IoBrowseIterator::Init(const Url& folder)
{
    _folder = folder;
    _names.Reset();
    _position = 0;
    BaseArray<Char> path;
    Result<void> made = EarlySystemPath(folder, path);
    if (!made)
        return made;
    DIR* directory = opendir(path.GetFirst());
    if (directory == nullptr)
        return SystemError(ZELVO_SOURCE_LOCATION, "Cannot browse", path.GetFirst(), errno);
    Error failure;
    for (;;)
    {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr)
        {
            if (errno != 0)
                failure = SystemError(ZELVO_SOURCE_LOCATION, "Cannot browse", path.GetFirst(), errno);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        String name;
        if (!name.AppendUtf8(entry->d_name) || !_names.Append(std::move(name)))
        {
            failure = OutOfMemory(__LINE__);
            break;
        }
    }
    closedir(directory);
    if (failure.IsSet())
    {
        _names.Reset();
        return failure;
    }
    std::sort(_names.begin(), _names.end(), &IsBefore);
    return OK;
}

String IoBrowseIterator::GetCurrentName() const
{
    return HasEntry() ? _names[_position] : String();
}

Url IoBrowseIterator::GetCurrentPath() const
{
    if (!HasEntry())
        return Url();
    Url path = _folder;
    return path.Append(_names[_position]) ? path : Url();
}

Result<void> IoBrowseIterator::GetNext()
{
    if (HasEntry())
        ++_position;
    return OK;
}

} // namespace zelvo
