// The dynamic loader behind the library layer: dlopen and its companions, the image base of a loaded object and
// the file mapped at a base in another process.
#include "sys_posix/zelvo/posix_dll.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sys_posix/zelvo/posix_path.h"
#include "sys_posix/zelvo/posix_procfs.h"
#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"

namespace zelvo
{

namespace
{

std::string LastLoaderText()
{
    const Char* text = ::dlerror();
    return text ? std::string(text) : std::string();
}

} // namespace

Result<void> GetUtf8Text(const String& text, std::string& bytes)
{
    BaseArray<Char> converted;
    Result<void> got = text.GetCString(converted);
    if (!got)
        return got;
    bytes.assign(converted.GetFirst(), size_t(converted.GetCount()));
    return OK;
}

Result<void> OutOfMemoryOnly(const Error& error)
{
    if (IsOutOfMemory(error))
        return error;
    return OK;
}

Result<String> GetStringOfUtf8(const std::string& text)
{
    String string;
    Result<void> set = string.SetCString(text.data(), Int(text.size()));
    if (!set)
        return set.GetError();
    return string;
}

Result<void> GetUrlNameUtf8(const Url& url, std::string& name)
{
    Result<void> converted = GetUtf8Text(url.GetPath(), name);
    if (!converted)
        return converted;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && name.size() > 1)
        name.erase(0, slash + 1);
    return OK;
}

Result<void> GetSystemPathText(const Url& url, std::string& path)
{
    if (url.GetScheme() == URL_SCHEME_FILE)
        return PosixGetSystemPathUtf8(url, path);
    Result<String> systemPath = url.GetSystemPath();
    if (!systemPath)
        return systemPath.GetError();
    return GetUtf8Text(systemPath.GetValue(), path);
}

Result<Bool> GetSystemPathIfAny(const Url& url, std::string& path)
{
    Result<void> made = GetSystemPathText(url, path);
    if (made)
        return true;
    Result<void> memory = OutOfMemoryOnly(made.GetError());
    if (!memory)
        return memory.GetError();
    return false;
}

Bool IsFolderPath(const std::string& path, UInt64* device, UInt64* inode)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    if (device)
        *device = UInt64(status.st_dev);
    if (inode)
        *inode = UInt64(status.st_ino);
    return true;
}

Result<Bool> IsSystemFolder(const Url& url, UInt64* device, UInt64* inode)
{
    std::string path;
    Result<Bool> hasPath = GetSystemPathIfAny(url, path);
    if (!hasPath || !hasPath.GetValue())
        return hasPath;
    return IsFolderPath(path, device, inode);
}

void* PosixDlOpen(const Char* path, int flags, std::string& error)
{
    (void)::dlerror();
    void* handle = ::dlopen(path, flags);
    if (!handle)
        error = LastLoaderText();
    return handle;
}

Bool PosixDlClose(void* handle, std::string& error)
{
    (void)::dlerror();
    if (::dlclose(handle) == 0)
        return true;
    error = LastLoaderText();
    return false;
}

void* PosixDlSym(void* handle, const Char* name)
{
    (void)::dlerror();
    return ::dlsym(handle, name);
}

void* PosixDlImageBase(void* handle)
{
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    // l_addr is the load bias (0 for an executable at its link address); the object's base comes from dladdr of
    // its dynamic section, which every loaded object has.
    Dl_info info{};
    if (map->l_ld && ::dladdr(map->l_ld, &info) != 0 && info.dli_fbase)
        return info.dli_fbase;
    return reinterpret_cast<void*>(map->l_addr);
}

Bool PosixObjectOfAddress(const void* address, std::string& path, void** base)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0)
        return false;
    path = info.dli_fname ? info.dli_fname : "";
    if (base)
        *base = info.dli_fbase;
    return true;
}

Bool PosixAddressInObject(const void* address, const void* base)
{
    Dl_info info{};
    return address && ::dladdr(address, &info) != 0 && info.dli_fbase == base;
}

std::string PosixMappedFileAt(UInt32 processId, const void* base, int& errnoValue)
{
    errnoValue = 0;
    Char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/maps", processId);
    std::ifstream file(path);
    if (!file)
    {
        errnoValue = errno != 0 ? errno : ENOENT;
        return std::string();
    }
    std::ostringstream text;
    text << file.rdbuf();
    for (const ProcModule& module : ParseProcMaps(text.str()))
        if (module.start == UInt64(reinterpret_cast<UIntPtr>(base)))
            return module.path;
    return std::string();
}

std::string PosixExecutablePath()
{
    Char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof(target) - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

} // namespace zelvo

namespace zelvo
{

namespace
{

// The protection of the mapping of /proc/self/maps that holds address (PROT_* bits); -1 when none holds it.
int ProtectionOf(const void* address)
{
    std::ifstream file("/proc/self/maps");
    std::string line;
    const auto at = UInt64(reinterpret_cast<UIntPtr>(address));
    while (std::getline(file, line))
    {
        UInt64 start = 0;
        UInt64 end = 0;
        Char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || at < start || at >= end)
            continue;
        return (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
    }
    return -1;
}

} // namespace

Bool PosixStoreWord(void** slot, void* value)
{
    const int protection = ProtectionOf(slot);
    if (protection < 0)
        return false;
    if (protection & PROT_WRITE)
    {
        *slot = value;
        return true;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const UIntPtr page = reinterpret_cast<UIntPtr>(slot) & ~UIntPtr(pageSize - 1);
    const UIntPtr last = (reinterpret_cast<UIntPtr>(slot) + sizeof(void*) - 1) & ~UIntPtr(pageSize - 1);
    const size_t length = size_t(last - page) + size_t(pageSize);
    if (::mprotect(reinterpret_cast<void*>(page), length, protection | PROT_WRITE) != 0)
        return false;
    *slot = value;
    (void)::mprotect(reinterpret_cast<void*>(page), length, protection);
    return true;
}

} // namespace zelvo
