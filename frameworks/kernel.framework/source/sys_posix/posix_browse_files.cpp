// The folder iterator of "file" Urls: the entries of one folder in the order readdir gives them, "." and ".."
// left out. An entry is examined with statx (links not followed) only when its flags, size or times are first asked
// for, so a walk that reads names alone makes no call per entry; a link is also asked whether its target is a folder.
// Names that no Url can hold (not UTF-8, or refused as a name, such as one holding "\") are skipped with a diagnostic
// line, so that one such file does not make the whole folder unlistable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "sys_posix/zelvo/posix_browse_files.h"
#include "sys_posix/zelvo/posix_browse_pipl.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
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

std::atomic<PosixFileBrowseHooks::ReadEntry> g_readEntry{nullptr};
std::atomic<PosixFileBrowseHooks::Examine> g_examine{nullptr};

dirent* ReadEntry(DIR* folder)
{
    PosixFileBrowseHooks::ReadEntry hook = g_readEntry.load(std::memory_order_acquire);
    return hook ? hook(folder) : ::readdir(folder);
}

int Examine(int folder, const char* name, struct statx* info)
{
    constexpr unsigned int MASK = STATX_BASIC_STATS | STATX_BTIME;
    PosixFileBrowseHooks::Examine hook = g_examine.load(std::memory_order_acquire);
    return hook ? hook(folder, name, AT_SYMLINK_NOFOLLOW, MASK, info)
                : ::statx(folder, name, AT_SYMLINK_NOFOLLOW, MASK, info);
}

// 100 ns units from 1601-01-01 to 1970-01-01, and per second.
constexpr Int64 FILETIME_UNIX_EPOCH = 116444736000000000;
constexpr Int64 FILETIME_PER_SECOND = 10000000;

// A time of the system as the 100 ns count since 1601-01-01; 0 (none) for a time before that.
Int64 FileTimeOf(const struct statx_timestamp& time)
{
    const Int64 value = Int64(time.tv_sec) * FILETIME_PER_SECOND + Int64(time.tv_nsec) / 100 + FILETIME_UNIX_EPOCH;
    return value > 0 ? value : 0;
}

// The open search and its current entry. A copy starts without a search (Reset needed), so that two iterators
// never close the same listing.
struct Search
{
    DIR* dir = nullptr;
    Bool hasEntry = false;
    // The current entry's name as the system gave it, zero-terminated, for its examination.
    BaseArray<Char> systemName;
    // Whether the current entry was examined (the flags, size and times below are valid).
    Bool examined = false;
    // The current entry's type as the listing gave it (DT_UNKNOWN when it did not tell).
    unsigned char entryType = DT_UNKNOWN;

    Search() = default;
    Search(const Search&) {}
    Search& operator=(const Search& other)
    {
        if (this != &other)
            Close();
        return *this;
    }
    ~Search() { Close(); }
    void Close()
    {
        if (dir)
            ::closedir(dir);
        dir = nullptr;
        hasEntry = false;
        examined = false;
    }
};

struct FileBrowseData
{
    void* self = nullptr;
    Url basePath;
    Url currentPath;
    Url resolvedPath;
    Bool useResolved = false;
    // Examined lazily by the const operations.
    mutable Search search;
    String name;
    mutable Int64 size = -1;
    mutable IOBROWSEFLAGS browseFlags = IOBROWSEFLAGS::NONE;
    IoConnectionRef connection;
    // 100 ns counts since 1601-01-01 UTC; 0 when the system gave none.
    mutable Int64 creationTime = 0;
    mutable Int64 lastWriteTime = 0;
    mutable Int64 lastAccessTime = 0;
    IoBrowseRef inner;
    Int flags = 0;
};

Error SystemFailure(const SourceLocation& location, const Url& url, int errnoValue)
{
    return CreateIoErrorWithCause(location, url, MakeSystemError(location, Int64(WindowsErrorFromErrno(errnoValue))));
}

// Examines the current entry once: flags, size and times from one statx. An entry that vanished meanwhile keeps the
// flags its name gives, size 0 and no times.
void ExamineEntry(const FileBrowseData& data)
{
    Search& search = data.search;
    if (search.examined || !search.hasEntry || !search.dir)
        return;
    search.examined = true;
    const char* name = search.systemName.GetFirst();
    IOBROWSEFLAGS flags = name[0] == '.' ? IOBROWSEFLAGS::IS_INVISIBLE : IOBROWSEFLAGS::NONE;
    data.browseFlags = flags;
    data.size = 0;
    data.creationTime = data.lastWriteTime = data.lastAccessTime = 0;
    const int folder = ::dirfd(search.dir);
    struct statx info;
    if (Examine(folder, name, &info) != 0)
        return;
    Bool directory = S_ISDIR(info.stx_mode);
    if (S_ISLNK(info.stx_mode))
    {
        flags = flags | IOBROWSEFLAGS::IS_LINK;
        // A link to a folder is listed as a folder too, like a junction; deleting trees must look at IS_LINK.
        struct stat target;
        directory = ::fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (directory)
        flags = flags | IOBROWSEFLAGS::IS_DIRECTORY;
    if ((info.stx_mode & S_IWUSR) == 0)
        flags = flags | IOBROWSEFLAGS::IS_READONLY;
    data.browseFlags = flags;
    data.size = directory ? -1 : Int64(info.stx_size);
    data.lastWriteTime = FileTimeOf(info.stx_mtime);
    data.lastAccessTime = FileTimeOf(info.stx_atime);
    data.creationTime = (info.stx_mask & STATX_BTIME) != 0 ? FileTimeOf(info.stx_btime) : 0;
}

void ReportSkippedName(const FileBrowseData& data, const char* name)
{
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping directory entry with a name that no Url can hold: @ in @",
                 SystemBytesForMessage(name), data.basePath.ToString());
}

Result<void> BrowseNext(void* at)
{
    FileBrowseData& data = *static_cast<FileBrowseData*>(at);
    if (data.inner)
        return data.inner.GetNext();
    Search& search = data.search;
    if (!search.dir)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Invalid handle.");
    search.hasEntry = false;
    search.examined = false;
    Url path;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ReadEntry(search.dir);
        if (!entry)
        {
            const int failure = errno;
            search.Close();
            if (failure == 0)
                return OK;
            return SystemFailure(ZELVO_SOURCE_LOCATION, data.basePath, failure);
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        Result<String> text = StringFromSystemBytes(reinterpret_cast<const Char*>(name), -1);
        path = data.basePath;
        Result<void> appended = text ? path.Append(text.GetValue()) : Result<void>(text.GetError());
        if (!appended)
        {
            // A lack of memory ends the listing with its error; only a name that no Url can hold is skipped.
            if (GetErrorKind(appended.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
                return appended.GetError();
            ReportSkippedName(data, name);
            continue;
        }
        search.systemName.Flush();
        for (const char* p = name;; ++p)
        {
            if (!search.systemName.Append(*p))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            if (*p == 0)
                break;
        }
        data.name = std::move(text.GetValue());
        search.entryType = entry->d_type;
        break;
    }
    data.currentPath = std::move(path);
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
    search.hasEntry = true;
    return OK;
}

Result<void> BrowseReset(void* at)
{
    FileBrowseData& data = *static_cast<FileBrowseData*>(at);
    data.inner.Reset();
    data.search.Close();
    // The root of the file scheme is the folder "/"; an empty Url of any other scheme lists the volumes.
    if (data.basePath.IsEmpty() && !(data.basePath.GetScheme() == URL_SCHEME_FILE))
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
    data.search.dir = ::opendir(reinterpret_cast<const char*>(path.GetFirst()));
    if (!data.search.dir)
    {
        const int failure = errno;
        if ((data.flags & FILEBROWSE_EMPTY_ON_FAILURE) != 0)
            return OK;
        // The failure names the folder's search pattern.
        const String all = StringFromCString("*.*");
        Url pattern = data.basePath;
        if (!all.IsPopulated())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (Result<void> appended = pattern.Append(all); !appended)
            return appended;
        return SystemFailure(ZELVO_SOURCE_LOCATION, pattern, failure);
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
    return data.inner ? data.inner.HasEntry() : data.search.hasEntry;
}

Url BrowseCurrentPath(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.GetCurrentPath();
    return data.useResolved ? data.resolvedPath : data.currentPath;
}

// The flags of the current entry from the listing's entry type alone (FILEBROWSE_KIND_ONLY); false when the type
// does not tell them (a link, an unknown type).
Bool KindFlagsOfListing(const FileBrowseData& data, IOBROWSEFLAGS& flags)
{
    const Search& search = data.search;
    if (search.examined || !search.hasEntry)
        return false;
    const unsigned char type = search.entryType;
    if (type != DT_DIR && type != DT_REG && type != DT_CHR && type != DT_BLK && type != DT_FIFO && type != DT_SOCK)
        return false;
    flags = search.systemName.GetFirst()[0] == '.' ? IOBROWSEFLAGS::IS_INVISIBLE : IOBROWSEFLAGS::NONE;
    if (type == DT_DIR)
        flags = flags | IOBROWSEFLAGS::IS_DIRECTORY;
    return true;
}

IOBROWSEFLAGS BrowseFlags(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.IoGetFlags();
    IOBROWSEFLAGS kind = IOBROWSEFLAGS::NONE;
    if ((data.flags & FILEBROWSE_KIND_ONLY) != 0 && KindFlagsOfListing(data, kind))
        return kind;
    ExamineEntry(data);
    return data.browseFlags;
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
    ExamineEntry(data);
    Int64 value = data.lastWriteTime;
    if (mode == IOTIMEMODE::CREATED)
        value = data.creationTime;
    else if (mode == IOTIMEMODE::ACCESSED)
        value = data.lastAccessTime;
    if (value == 0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "members dwLowDateTime and dwHighDateTime are not set");
    return UniversalDateTime::FromUnixTimestamp(value / FILETIME_PER_SECOND - FILETIME_UNIX_EPOCH / FILETIME_PER_SECOND);
}

Int64 BrowseSize(const void* at)
{
    const FileBrowseData& data = *static_cast<const FileBrowseData*>(at);
    if (data.inner)
        return data.inner.GetSize();
    ExamineEntry(data);
    return data.size;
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
    return CreateInitializedBrowse(IOFILEBROWSE_CLASS_ID, g_ioFileBrowseComponent, connection, flags);
}

namespace PosixFileBrowseHooks
{
void SetReadEntry(ReadEntry call)
{
    g_readEntry.store(call, std::memory_order_release);
}
void SetExamine(Examine call)
{
    g_examine.store(call, std::memory_order_release);
}
} // namespace PosixFileBrowseHooks

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
