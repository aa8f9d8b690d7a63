// The extra library folders of the library layer and the report of missing dependencies.
//
// The folder table counts registrations: adding a folder again raises its count, RemoveDllPath lowers it and
// forgets the folder at 0, so one caller's removal never drops a folder another caller still needs. The dynamic
// loader keeps its own search (and reads LD_LIBRARY_PATH itself), so there is nothing to set up per process; the
// once-state of the set-up stays for the callers that wait on it. Instead LoadDll preloads, by absolute path,
// what a module needs from a registered folder; the loader then matches those objects by their soname.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_dll.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/ioerror.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// Url → number of registrations. Not locked: module loading and the free step use it one after the other.
HashMap<Url, Int>& DllPathTable()
{
    static HashMap<Url, Int>* table = new HashMap<Url, Int>; // outlives every static destructor
    return *table;
}

// 0: the set-up has not run, 1: it runs, 2: it has run.
std::atomic<Int32> g_dllSearchSetupState{0};

// Nothing to set on this system: the loader searches its own folders and LD_LIBRARY_PATH.
Result<void> InitDllSearchDirectories()
{
    return OK;
}

Result<void> EnsureDllSearchSetup()
{
    while (g_dllSearchSetupState.load(std::memory_order_acquire) != 2)
    {
        Int32 expected = 0;
        if (g_dllSearchSetupState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        {
            Result<void> done = InitDllSearchDirectories();
            g_dllSearchSetupState.store(done ? 2 : 0, std::memory_order_release);
            return done;
        }
        CpuYield(0, &g_dllSearchSetupState);
    }
    return OK;
}

Bool IsFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folders of a ":"-separated search text, "$ORIGIN" (and "${ORIGIN}") replaced by origin.
void AppendSearchFolders(const std::string& text, const std::string& origin, std::vector<std::string>& folders)
{
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        std::string folder = text.substr(start, end - start);
        for (const Char* token : {"${ORIGIN}", "$ORIGIN"})
            for (size_t at = folder.find(token); at != std::string::npos; at = folder.find(token))
                folder.replace(at, std::strlen(token), origin);
        if (!folder.empty())
            folders.push_back(std::move(folder));
        start = end + 1;
    }
}

// The registered folders as system paths.
Result<void> RegisteredFolders(std::vector<std::string>& folders)
{
    for (const auto& entry : DllPathTable())
    {
        Result<String> path = entry.GetKey().GetSystemPath();
        if (!path)
        {
            Result<void> memory = OutOfMemoryOnly(path.GetError());
            if (!memory)
                return memory;
            continue;
        }
        std::string folder;
        Result<void> converted = GetUtf8Text(path.GetValue(), folder);
        if (!converted)
            return converted;
        folders.push_back(std::move(folder));
    }
    return OK;
}

// The file a needed name stands for, as the loader would search it: a name with "/" is a path; otherwise the
// registered folders, the parent's RUNPATH (or its RPATH without one) with $ORIGIN, LD_LIBRARY_PATH and the
// default folders. "" when no such file exists.
Result<void> FindNeededFile(const std::string& name, const std::string& parentPath, const ElfDynamicInfo& parent,
                            std::string& found)
{
    found.clear();
    if (name.find('/') != std::string::npos)
    {
        if (IsFile(name))
            found = name;
        return OK;
    }
    std::vector<std::string> folders;
    Result<void> registered = RegisteredFolders(folders);
    if (!registered)
        return registered;
    const std::string origin = DirectoryOf(parentPath);
    AppendSearchFolders(parent.runpath.empty() ? parent.rpath : parent.runpath, origin, folders);
    if (const Char* libraryPath = std::getenv("LD_LIBRARY_PATH"))
        AppendSearchFolders(libraryPath, origin, folders);
    for (const Char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
                               "/usr/lib"})
        folders.emplace_back(folder);
    for (const std::string& folder : folders)
    {
        std::string candidate = folder + "/" + name;
        if (IsFile(candidate))
        {
            found = std::move(candidate);
            return OK;
        }
    }
    return OK;
}

// The system path of folder followed by the last name of the system path name ("" when folder has no system
// path or name gives no Url).
Result<void> FileInFolder(const Url& folder, const String& name, std::string& file)
{
    file.clear();
    Url named;
    if (Result<void> set = named.SetSystemPath(name); !set)
        return OutOfMemoryOnly(set.GetError());
    std::string lastName;
    Result<void> got = GetUrlNameUtf8(named, lastName);
    if (!got)
        return got;
    Url inFolder = folder;
    if (Result<void> appended = inFolder.Append(lastName.c_str()); !appended)
        return OutOfMemoryOnly(appended.GetError());
    Result<String> system = inFolder.GetSystemPath();
    if (!system)
        return OutOfMemoryOnly(system.GetError());
    return GetUtf8Text(system.GetValue(), file);
}

Bool Contains(const BaseArray<String>& names, const String& name)
{
    for (const String& known : names)
        if (known == name)
            return true;
    return false;
}

} // namespace

Result<void> DllImpl::AddDllPath(const Url& folder)
{
    if (folder.GetScheme() != URL_SCHEME_FILE)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, folder, "Url is not URLSCHEME_FILESYSTEM.");
    Result<String> path = folder.GetSystemPath();
    if (!path)
        return path.GetError();
    Result<void> setup = EnsureDllSearchSetup();
    if (!setup)
        return setup;
    Bool created = false;
    auto* entry = DllPathTable().InsertEntry(folder, created);
    if (!entry)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    entry->_value = created ? 1 : entry->_value + 1;
    return OK;
}

Result<void> DllImpl::RemoveDllPath(const Url& folder)
{
    auto* entry = DllPathTable().Find(folder);
    if (!entry)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (--entry->_value <= 0)
        (void)DllPathTable().Erase(folder);
    return OK;
}

Int GetDllPathCount(const Url& folder)
{
    const Int* count = DllPathTable().FindValue(folder);
    return count ? *count : 0;
}

void FreeDllPathTable()
{
    DllPathTable().Reset();
}

Result<void> PreloadDllPathDependencies(const std::string& file, BaseArray<void*>& handles)
{
    if (DllPathTable().GetCount() == 0)
        return OK;
    ElfDynamicInfo info;
    if (!ReadElfDynamicInfoFromFile(file.c_str(), info))
        return OK;
    std::vector<std::string> folders;
    Result<void> registered = RegisteredFolders(folders);
    if (!registered)
        return registered;
    for (const std::string& name : info.needed)
    {
        if (name.find('/') != std::string::npos)
            continue;
        for (const std::string& folder : folders)
        {
            const std::string candidate = folder + "/" + name;
            if (!IsFile(candidate))
                continue;
            std::string error;
            if (void* handle = PosixDlOpen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL, error))
            {
                if (!handles.Append(handle))
                {
                    (void)PosixDlClose(handle, error);
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                }
            }
            break;
        }
    }
    return OK;
}

void ClosePreloadedDependencies(BaseArray<void*>& handles)
{
    for (void* handle : handles)
    {
        std::string error;
        (void)PosixDlClose(handle, error);
    }
    handles.Flush();
}

Result<void> FindMissingDependencies(const String& name, const String& path, BaseArray<String>& visited,
                                     BaseArray<String>& texts, const Url& baseFolder)
{
    if (Contains(visited, name))
        return OK;
    if (!visited.Append(name))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    std::string file;
    Result<void> converted = GetUtf8Text(path, file);
    if (!converted)
        return converted;
    ElfDynamicInfo info;
    Bool read = !file.empty() && ReadElfDynamicInfoFromFile(file.c_str(), info);
    if (!read && !baseFolder.IsEmpty())
    {
        // The base folder followed by the last name of name.
        Result<void> inBase = FileInFolder(baseFolder, name, file);
        if (!inBase)
            return inBase;
        read = !file.empty() && ReadElfDynamicInfoFromFile(file.c_str(), info);
    }
    if (!read)
        return OK;
    for (const std::string& needed : info.needed)
    {
        std::string found;
        Result<void> searched = FindNeededFile(needed, file, info, found);
        if (!searched)
            return searched;
        std::string error;
        void* probe = PosixDlOpen(found.empty() ? needed.c_str() : found.c_str(), RTLD_NOW | RTLD_LOCAL, error);
        if (probe)
        {
            (void)PosixDlClose(probe, error);
            continue;
        }
        Result<String> text = GetStringOfUtf8("Could not load " + needed + " due to " + error + ".");
        if (!text)
            return text.GetError();
        if (!texts.Append(text.GetValue()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (!found.empty())
        {
            Result<String> neededName = GetStringOfUtf8(needed);
            if (!neededName)
                return neededName.GetError();
            Result<String> foundPath = GetStringOfUtf8(found);
            if (!foundPath)
                return foundPath.GetError();
            Result<void> deeper =
                FindMissingDependencies(neededName.GetValue(), foundPath.GetValue(), visited, texts, baseFolder);
            if (!deeper)
                return deeper;
        }
    }
    return OK;
}

} // namespace zelvo
