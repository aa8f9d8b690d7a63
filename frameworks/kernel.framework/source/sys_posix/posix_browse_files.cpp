// The folder iterator of "file" Urls: the entries of one folder in the order readdir gives them, "." and ".."
// left out. Each entry is examined with statx without following links, so flags, size and times come from that
// one call (a link is also asked whether its target is a folder). Names the system gives that are not UTF-8
// cannot be named by a Url; they are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "sys_posix/zelvo/posix_browse_files.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioerror.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// An open folder listing. A copy starts without one, so that two iterators never close the same listing.
struct FolderHandle
{
    DIR* dir = nullptr;

    FolderHandle() = default;
    FolderHandle(const FolderHandle&) {}
    FolderHandle& operator=(const FolderHandle& other)
    {
        if (this != &other)
            Close();
        return *this;
    }
    ~FolderHandle() { Close(); }
    void Close()
    {
        if (dir)
            ::closedir(dir);
        dir = nullptr;
    }
};

struct FileBrowseData
{
    void* self = nullptr;
    Url basePath;
    Url currentPath;
    Url resolvedPath;
    Bool useResolved = false;
    FolderHandle folder;
    String name;
    Int64 size = -1;
    Bool hasEntry = false;
    IOBROWSEFLAGS browseFlags = IOBROWSEFLAGS::NONE;
    IoConnectionRef connection;
    // Seconds since 1970 with a flag each: the system may not give the creation time.
    Int64 creationTime = 0;
    Int64 lastWriteTime = 0;
    Int64 lastAccessTime = 0;
    Bool hasCreationTime = false;
    IoBrowseRef inner;
    Int flags = 0;
};

Error SystemFailure(const SourceLocation& location, const Url& url, int errnoValue)
{
    return CreateIoErrorWithCause(location, url, MakeSystemError(location, Int64(WindowsErrorFromErrno(errnoValue))));
}

// Takes the entry of the given name: its flags, size and times. False when the entry cannot be used (its name is not
// UTF-8, or it vanished before it could be examined).
Bool TakeEntry(FileBrowseData& data, const char* name)
{
    Result<String> text = StringFromSystemBytes(reinterpret_cast<const Char*>(name), -1);
    if (!text)
        return false;
    struct statx info;
    if (::statx(::dirfd(data.folder.dir), name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    data.name = std::move(text.GetValue());
    IOBROWSEFLAGS flags = IOBROWSEFLAGS::NONE;
    Bool directory = S_ISDIR(info.stx_mode);
    if (S_ISLNK(info.stx_mode))
    {
        flags = flags | IOBROWSEFLAGS::IS_LINK;
        // A link to a folder is listed as a folder too, like a junction; deleting trees must look at IS_LINK.
        struct stat target;
        directory = ::fstatat(::dirfd(data.folder.dir), name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (directory)
        flags = flags | IOBROWSEFLAGS::IS_DIRECTORY;
    if ((info.stx_mode & S_IWUSR) == 0)
        flags = flags | IOBROWSEFLAGS::IS_READONLY;
    if (name[0] == '.')
        flags = flags | IOBROWSEFLAGS::IS_HIDDEN | IOBROWSEFLAGS::IS_INVISIBLE;
    data.browseFlags = flags;
    data.size = directory ? -1 : Int64(info.stx_size);
    data.lastWriteTime = Int64(info.stx_mtime.tv_sec);
    data.lastAccessTime = Int64(info.stx_atime.tv_sec);
    data.hasCreationTime = (info.stx_mask & STATX_BTIME) != 0;
    data.creationTime = data.hasCreationTime ? Int64(info.stx_btime.tv_sec) : 0;
    return true;
}

Result<void> BrowseNext(void* at)
{
    FileBrowseData& data = *static_cast<FileBrowseData*>(at);
    if (data.inner)
        return data.inner.GetNext();
    if (!data.folder.dir)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Invalid handle.");
    data.hasEntry = false;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(data.folder.dir);
        if (!entry)
        {
            const int failure = errno;
            data.folder.Close();
            if (failure == 0)
                return OK;
            return SystemFailure(ZELVO_SOURCE_LOCATION, data.basePath, failure);
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (TakeEntry(data, name))
            break;
    }
    data.currentPath = data.basePath;
    if (Result<void> named = data.currentPath.Append(data.name); !named)
        return named;
    data.useResolved = false;
    if ((data.flags & FILEBROWSE_RESOLVE) != 0)
    {
        Result<Url> resolved = data.currentPath.IoNormalize(NORMALIZEFLAGS::SCHEME_BASED);
        if (resolved)
        {
            data.resolvedPath = std::move(resolved.GetValue());
            data.useResolved = true;
        }
    }
    data.hasEntry = true;
    return OK;
}

Result<void> BrowseReset(void* at)
{
    FileBrowseData& data = *static_cast<FileBrowseData*>(at);
    data.inner.Reset();
    data.folder.Close();
    data.hasEntry = false;
    if (data.basePath.IsEmpty())
    {
        Url volumes;
        if (Result<void> set = volumes.SetScheme(Id::FromLiteral("volume")); !set)
            return set;
        Result<IoBrowseRef> inner = volumes.GetBrowseIterator(data.flags);
        if (!inner)
            return inner.GetError();
        data.inner = std::move(inner.GetValue());
        return OK;
    }
    BaseArray<Char> path;
    if (Result<void> converted = PrivateToSystemPath(data.basePath, path); !converted)
        return converted;
    data.folder.dir = ::opendir(reinterpret_cast<const char*>(path.GetFirst()));
    if (!data.folder.dir)
    {
        if ((data.flags & FILEBROWSE_EMPTY_ON_FAILURE) != 0)
            return OK;
        return SystemFailure(ZELVO_SOURCE_LOCATION, data.basePath, errno);
    }
    return BrowseNext(at);
}

Result<void> BrowseInit(void* at, const IoConnectionRef& connection, Int flags)
{
    FileBrowseData& data = *static_cast<FileBrowseData*>(at);
    data.connection = connection;
    data.basePath = connection.GetUrl();
    data.flags = flags;
    return BrowseReset(at);
}

const Url& BrowseBasePath(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    return data.inner ? data.inner.GetBasePath() : data.basePath;
}

Bool BrowseHasEntry(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    return data.inner ? data.inner.HasEntry() : data.hasEntry;
}

Url BrowseCurrentPath(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.GetCurrentPath();
    return data.useResolved ? data.resolvedPath : data.currentPath;
}

IOBROWSEFLAGS BrowseFlags(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    return data.inner ? data.inner.IoGetFlags() : data.browseFlags;
}

Result<IOATTRIBUTES> BrowseAttributes(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.IoGetAttributes();
    return BrowseCurrentPath(at).IoGetAttributes();
}

Result<UniversalDateTime> BrowseTime(const void* at, IOTIMEMODE mode)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.IoGetTime(mode);
    switch (mode)
    {
        case IOTIMEMODE::CREATED:
            if (!data.hasCreationTime)
                return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
            return UniversalDateTime::FromUnixTimestamp(data.creationTime);
        case IOTIMEMODE::ACCESSED: return UniversalDateTime::FromUnixTimestamp(data.lastAccessTime);
        default: return UniversalDateTime::FromUnixTimestamp(data.lastWriteTime);
    }
}

Int64 BrowseSize(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    return data.inner ? data.inner.GetSize() : data.size;
}

String BrowseExtraData(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    return data.inner ? data.inner.GetExtraData() : String();
}

const void* const g_fileBrowseFunctions[] = {Fn(&BrowseInit),       Fn(&BrowseBasePath),   Fn(&BrowseReset),
                                             Fn(&BrowseNext),       Fn(&BrowseHasEntry),   Fn(&BrowseCurrentPath),
                                             Fn(&BrowseFlags),      Fn(&BrowseAttributes), Fn(&BrowseTime),
                                             Fn(&BrowseSize),       Fn(&BrowseExtraData)};
static_assert(std::size(g_fileBrowseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_fileBrowseMethods[] = {
    {&IoBrowseInterface::_declaration, g_fileBrowseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_fileBrowseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupFileBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileBrowseInterfaces, 1, &BindComponentMethods<g_fileBrowseMethods, 1>);
    SetComponentDataOperations<FileBrowseData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioFileBrowseComponent, "net.zelvo.class.iofilebrowse", &SetupFileBrowse);

namespace
{
ComponentDefinition* const g_fileBrowseClassComponents[] = {&g_ioBrowseBaseComponent, &g_ioFileBrowseComponent,
                                                           nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioFileBrowseClassDefinition, "net.zelvo.class.iofilebrowse", CLASS_KIND::NORMAL,
                     g_fileBrowseClassComponents);

Result<IoBrowseRef> CreateFileBrowse(const IoConnectionRef& connection, Int flags)
{
    FileBrowseData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(IOFILEBROWSE_CLASS_ID, g_ioFileBrowseComponent, data);
    if (!made)
        return made.GetError();
    IoBrowseRef browse(std::move(made.GetValue()));
    if (Result<void> initialized = browse.Init(connection, flags); !initialized)
        return initialized.GetError();
    return browse;
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
