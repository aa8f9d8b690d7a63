// The kernel's folders behind one hook, and the names of new temporary files.
#include "zelvo/kernelfolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "sys_posix/zelvo/posix_application.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioerror.h"
#include "zelvo/uuid.h"

namespace zelvo
{

constinit KernelFolderHooks g_kernelFolderHooks{&KernelFolderHookDefaults::GetFolderUrl};

namespace
{

constexpr Int FIRST_KIND = Int(APPLICATION_URLTYPE::RESOURCE_DIR);
constexpr Int KIND_COUNT = Int(APPLICATION_URLTYPE::PREFS_DIR) - FIRST_KIND + 1;

// The folders set by SetKernelFolderUrl, by kind (the empty Url: none).
struct SetFolders
{
    std::mutex lock;
    Url folders[KIND_COUNT];
};

SetFolders& GetSetFolders()
{
    static SetFolders folders;
    return folders;
}

Bool IsKernelKind(APPLICATION_URLTYPE kind)
{
    return Int(kind) >= FIRST_KIND && Int(kind) < FIRST_KIND + KIND_COUNT;
}

Error UndeterminedFolder(const SourceLocation& location)
{
    return CreateIllegalStateError(location, "The folder of the kernel cannot be determined.");
}

// Appends count bytes of text (-1: up to the zero byte); false when short of memory.
Bool AppendBytes(BaseArray<Char>& path, const Char* text, Int count = -1)
{
    if (count < 0)
        count = Int(std::strlen(text));
    return path.Insert(path.GetCount(), Block<const Char>(text, count));
}

// Drops the trailing "/" of the folder path (but for "/" itself).
void DropTrailingSlashes(BaseArray<Char>& path)
{
    while (path.GetCount() > 1 && path[path.GetCount() - 1] == '/')
        (void)path.Resize(path.GetCount() - 1);
}

// The Url of a folder path made here.
Result<Url> FolderUrl(BaseArray<Char>& path)
{
    DropTrailingSlashes(path);
    if (path.IsEmpty())
        return UndeterminedFolder(ZELVO_SOURCE_LOCATION);
    return UrlFromSystemBytes(path.GetFirst(), path.GetCount());
}

// The folder path first (its trailing "/" dropped) and second joined, in path; false when short of memory.
Bool Join(BaseArray<Char>& path, const Char* first, const Char* second)
{
    path.Flush();
    if (!AppendBytes(path, first))
        return false;
    DropTrailingSlashes(path);
    return AppendBytes(path, second);
}

// "<folder of the executable>/resource".
Result<Url> ResourceFolder()
{
    Char executable[STARTUP_PATH_CAPACITY];
    if (!GetExecutablePath(executable, sizeof(executable)))
        return UndeterminedFolder(ZELVO_SOURCE_LOCATION);
    const Char* slash = std::strrchr(executable, '/');
    if (slash == nullptr)
        return UndeterminedFolder(ZELVO_SOURCE_LOCATION);
    BaseArray<Char> path;
    if (!AppendBytes(path, executable, Int(slash - executable) + 1) || !AppendBytes(path, "resource"))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return FolderUrl(path);
}

// "$XDG_CONFIG_HOME/Zelvo", else "$HOME/.config/Zelvo": the folder the application's preferences lie in.
Result<Url> PreferenceFolder()
{
    const Char* config = std::getenv("XDG_CONFIG_HOME");
    const Char* home = std::getenv("HOME");
    BaseArray<Char> path;
    Bool made;
    if (config && config[0])
        made = Join(path, config, "/Zelvo");
    else if (home && home[0])
        made = Join(path, home, "/.config/Zelvo");
    else
        return UndeterminedFolder(ZELVO_SOURCE_LOCATION);
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return FolderUrl(path);
}

// $TMPDIR (absolute, else /tmp) + "/zelvo-<euid>": made 0700 when missing, used only when private.
Result<Url> TemporaryFolder()
{
    BaseArray<Char> path;
    if (!GetPrivateTempFolderPath(path))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    const Char* text = path.GetFirst();
    Result<Url> folder = UrlFromSystemBytes(text, path.GetCount());
    if (!folder)
        return folder;
    if (::mkdir(text, 0700) == 0)
    {
        // The mode of a new folder passes through the umask; the owner keeps every right.
        (void)::chmod(text, 0700);
    }
    if (!IsPrivateFolder(text))
    {
        String message = StringFromCString("Temporary folder ");
        Result<void> made = message.Append(folder.GetValue().GetUrl());
        if (made)
            made = message.AppendUtf8(" is not private.");
        if (!made)
            return made.GetError();
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, folder.GetValue(), message);
    }
    return folder;
}

} // namespace

namespace KernelFolderHookDefaults
{

Result<Url> GetFolderUrl(APPLICATION_URLTYPE kind)
{
    if (!IsKernelKind(kind))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The kernel has no folder of that kind.");
    {
        SetFolders& set = GetSetFolders();
        std::lock_guard<std::mutex> guard(set.lock);
        const Url& folder = set.folders[Int(kind) - FIRST_KIND];
        if (!folder.IsEmpty())
            return folder;
    }
    switch (kind)
    {
        case APPLICATION_URLTYPE::RESOURCE_DIR: return ResourceFolder();
        case APPLICATION_URLTYPE::TEMP_DIR: return TemporaryFolder();
        case APPLICATION_URLTYPE::PREFS_DIR: return PreferenceFolder();
        default: break;
    }
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The kernel has no folder of that kind.");
}

} // namespace KernelFolderHookDefaults

Bool GetPrivateTempFolderPath(BaseArray<Char>& path)
{
    path.Flush();
    const Char* base = std::getenv("TMPDIR");
    if (!AppendBytes(path, base && base[0] == '/' ? base : "/tmp"))
        return false;
    DropTrailingSlashes(path);
    Char name[48];
    std::snprintf(name, sizeof(name), "%szelvo-%llu", path.GetCount() == 1 ? "" : "/",
                  static_cast<unsigned long long>(::geteuid()));
    if (!AppendBytes(path, name) || !path.Append(Char(0)))
        return false;
    (void)path.Resize(path.GetCount() - 1);
    return true;
}

Bool IsPrivateFolder(const Char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<void> SetKernelFolderUrl(APPLICATION_URLTYPE kind, const Url& folder)
{
    if (!IsKernelKind(kind))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The kernel has no folder of that kind.");
    Url previous;
    {
        SetFolders& set = GetSetFolders();
        std::lock_guard<std::mutex> guard(set.lock);
        previous = set.folders[Int(kind) - FIRST_KIND];
        set.folders[Int(kind) - FIRST_KIND] = folder;
    }
    // The folder set before is released outside the lock.
    return OK;
}

Result<Url> GetTempUrl(const Url& folder)
{
    Result<String> name = Uuid::CreateUuidString();
    if (!name)
        return name.GetError();
    Url url = folder;
    Result<void> appended = url.Append(name.GetValue());
    if (!appended)
        return appended.GetError();
    return url;
}

} // namespace zelvo
