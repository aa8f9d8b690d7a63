// The iterator over the mounted volumes. Reset reads the mount table anew; pseudo file systems and memory file
// systems are left out, and a mount point that no Url can hold is skipped with a diagnostic line. A label is the
// name of the by-label link that leads to the mount's source device, its "\x20" escapes decoded.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

#include "sys_posix/zelvo/posix_browse_volumes.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/ioconnection.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

namespace
{

// Lists the root and the mounted volumes as directories and finds the label of the current one. A
// reset fills three parallel arrays, the Urls, the mount points and the sources, and the browse
// then only moves an index over them, so a mount made later shows up after the next reset. The
// mount table is delivered line by line to a callback that filters, removes duplicates and keeps
// the first failure. Labels are not gathered in advance but looked up in the label folder at each
// request; that folder's path is the one piece of state shared by all browses, and a mutex guards
// it.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

constexpr const Char* DEFAULT_LABEL_FOLDER = "/dev/disk/by-label";

std::mutex g_labelFolderLock;
std::string g_labelFolder;

// Returns a copy made under the lock, so the caller can go on using the path while another thread
// sets a new one.
std::string LabelFolder()
{
    std::lock_guard<std::mutex> lock(g_labelFolderLock);
    return g_labelFolder.empty() ? std::string(DEFAULT_LABEL_FOLDER) : g_labelFolder;
}

// An entry of volumes, points and sources with the same index describes the same volume; code that
// adds or clears one of them must do so for all three.
struct VolumeBrowseData
{
    void* self = nullptr;
    Url basePath;
    IoConnectionRef connection;
    BaseArray<Url> volumes;
    // Not changed anywhere here, so VolumesSize reports -1 for each volume.
    Int64 size = -1;
    // Runs from 0 to the count of volumes; being equal to the count means past the end.
    Int64 index = 0;
    Int flags = 0;
    // The mount point and the source of each volume (the source empty when the table has none), for its label.
    std::vector<std::string> points;
    std::vector<std::string> sources;
};

// File systems that hold no user data of their own.
Bool IsPseudoFileSystem(std::string_view type)
{
    static constexpr std::string_view PSEUDO[] = {
        "proc",    "sysfs",     "cgroup",  "cgroup2",   "devpts",    "devtmpfs", "mqueue",      "debugfs", "tracefs",
        "securityfs", "pstore", "bpf",     "autofs",    "hugetlbfs", "configfs", "fusectl", "binfmt_misc", "tmpfs"};
    for (std::string_view pseudo : PSEUDO)
    {
        // The whole name has to match, so a type that merely begins with one of these words is not
        // left out.
        if (type == pseudo)
            return true;
    }
    return false;
}

// The type test comes first and wins even over a source below "/dev/". Network mounts are
// recognized by type, because their source names a server and not a device. So ext4 from
// "/dev/sda1" is listed, nfs from "host:/data" too, but overlay from "overlay" is not.
Bool IsVolume(const MountEntry& entry)
{
    if (IsPseudoFileSystem(entry.type))
        return false;
    return entry.source.substr(0, 5) == "/dev/" || entry.type == "cifs" || entry.type == "smb3" ||
           entry.type == "nfs" || entry.type == "nfs4";
}

// The callback returns nothing, so the first error travels back to VolumesReset in this structure.
struct Collect
{
    VolumeBrowseData& data;
    Error failure;
};

Int IndexOfPoint(const VolumeBrowseData& data, std::string_view point)
{
    for (size_t i = 0; i < data.points.size(); ++i)
    {
        if (data.points[i] == point)
            return Int(i);
    }
    return -1;
}

// Returns OK for a mount point it skips, so one unusable name does not end the listing. In that
// case none of the three arrays grows.
Result<void> AddVolume(VolumeBrowseData& data, std::string_view point, std::string_view source)
{
    Result<Url> url = UrlFromSystemBytes(point.data(), Int(point.size()));
    if (!url)
    {
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping mount point that no Url can hold: @",
                     SystemBytesForMessage(point));
        return OK;
    }
    // The step that can report a failure comes first; if it fails, points and sources are still
    // untouched and the indexes stay in step.
    if (!data.volumes.Append(std::move(url.GetValue())))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    data.points.emplace_back(point);
    data.sources.emplace_back(source);
    return OK;
}

void CollectVolume(void* context, const MountEntry& entry)
{
    Collect& collect = *static_cast<Collect*>(context);
    // The callback cannot stop the reading, so after a failure the remaining lines are passed over
    // and the first error is kept.
    if (collect.failure.IsSet() || !IsVolume(entry))
        return;
    const Int listed = IndexOfPoint(collect.data, entry.mountPoint);
    // A mount point already listed is not added again; the entry from its earlier line stays.
    if (listed >= 0)
    {
        // The root is listed first whatever the table says; it takes the source of its own line.
        if (listed == 0 && collect.data.sources[0].empty())
            collect.data.sources[0] = std::string(entry.source);
        return;
    }
    if (Result<void> added = AddVolume(collect.data, entry.mountPoint, entry.source); !added)
        collect.failure = added.GetError();
}

Result<void> VolumesReset(void* at)
{
    VolumeBrowseData& data = *static_cast<VolumeBrowseData*>(at);
    data.index = 0;
    data.volumes.Reset();
    data.points.clear();
    data.sources.clear();
    // Added before the table is read, so the root takes index 0, the place CollectVolume tests
    // for.
    if (Result<void> root = AddVolume(data, "/", ""); !root)
        return root;
    Collect collect{data, Error()};
    if (Result<void> read = ReadMountTable(&CollectVolume, &collect); !read)
    {
        // A table that could not be read leaves an empty browse, without even the root, so that no
        // partial list is taken for a complete one.
        data.volumes.Reset();
        data.points.clear();
        data.sources.clear();
        return read;
    }
    if (collect.failure.IsSet())
        return collect.failure;
    return OK;
}

Result<void> VolumesInit(void* at, const IoConnectionRef& connection, Int flags)
{
    VolumeBrowseData& data = *static_cast<VolumeBrowseData*>(at);
    data.flags = flags;
    data.connection = connection;
    data.basePath = connection.GetUrl();
    return VolumesReset(at);
}

const Url& VolumesBasePath(const void* at)
{
    return static_cast<const VolumeBrowseData*>(at)->basePath;
}

Bool VolumesHasEntry(const void* at)
{
    const VolumeBrowseData& data = *static_cast<const VolumeBrowseData*>(at);
    return data.index < data.volumes.GetCount();
}

// Stops at the count, so calls past the end change nothing and succeed.
Result<void> VolumesNext(void* at)
{
    VolumeBrowseData& data = *static_cast<VolumeBrowseData*>(at);
    if (data.index < data.volumes.GetCount())
        ++data.index;
    return OK;
}

Url VolumesCurrentPath(const void* at)
{
    const VolumeBrowseData& data = *static_cast<const VolumeBrowseData*>(at);
    return VolumesHasEntry(at) ? data.volumes[data.index] : Url();
}

IOBROWSEFLAGS VolumesFlags(const void*)
{
    return IOBROWSEFLAGS::IS_DIRECTORY;
}

// Past the end this is an error, unlike the current path, which is then an empty Url.
Result<IOATTRIBUTES> VolumesAttributes(const void* at)
{
    const VolumeBrowseData& data = *static_cast<const VolumeBrowseData*>(at);
    if (!VolumesHasEntry(at))
        return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, ZELVO_SOURCE_LOCATION, "volume id out of range");
    return data.volumes[data.index].IoGetAttributes();
}

Result<UniversalDateTime> VolumesTime(const void*, IOTIMEMODE)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Int64 VolumesSize(const void* at)
{
    return static_cast<const VolumeBrowseData*>(at)->size;
}

// A path as written, "." and ".." taken away, without asking the file system.
std::string Lexical(const std::string& path)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        if (name == "..")
        {
            if (!names.empty())
                names.pop_back();
        }
        else if (!name.empty() && name != ".")
        {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& name : names)
        result += "/" + name;
    return result.empty() ? "/" : result;
}

// Where a link in folder leads: the target text joined to the folder when relative.
std::string LinkTarget(const std::string& folder, const char* name)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
    // An entry that is not a link fails here and gives an empty text. It cannot equal a device,
    // because Lexical does not return an empty one.
    if (length <= 0)
        return std::string();
    // readlink writes no terminating null, so the text is built from the returned length.
    const std::string text(target, size_t(length));
    return Lexical(text[0] == '/' ? text : folder + "/" + text);
}

// Searches the label folder for a link that leads to the volume's source, first by comparing paths
// as written, then by resolving both sides. Each failure on the way gives an empty String and no
// error.
String VolumesExtraData(const void* at)
{
    const VolumeBrowseData& data = *static_cast<const VolumeBrowseData*>(at);
    // Past the end there is no volume to read.
    if (!VolumesHasEntry(at) || size_t(data.index) >= data.sources.size() || data.sources[size_t(data.index)].empty())
        return String();
    const std::string& source = data.sources[size_t(data.index)];
    const std::string device = Lexical(source);
    // Allocated by realpath and freed on each way out. It is null when the source cannot be
    // resolved, and then only the comparison of written paths remains.
    char* realDevice = ::realpath(source.c_str(), nullptr);
    const std::string folder = LabelFolder();
    DIR* labels = ::opendir(folder.c_str());
    if (!labels)
    {
        std::free(realDevice);
        return String();
    }
    std::string label;
    Bool found = false;
    while (const dirent* entry = ::readdir(labels))
    {
        if (entry->d_name[0] == '.')
            continue;
        Bool same = LinkTarget(folder, entry->d_name) == device;
        // Needed when the source is itself a link: "/dev/mapper/data" and a label link to
        // "../../dm-0" differ as written but can both resolve to "/dev/dm-0".
        if (!same && realDevice)
        {
            char* real = ::realpath((folder + "/" + entry->d_name).c_str(), nullptr);
            same = real && std::strcmp(real, realDevice) == 0;
            std::free(real);
        }
        if (same)
        {
            // Copied out before the folder is closed, since the entry belongs to the directory
            // stream.
            label = DecodeVolumeLabel(entry->d_name);
            found = true;
            break;
        }
    }
    ::closedir(labels);
    std::free(realDevice);
    if (!found)
        return String();
    // A label whose bytes cannot be converted is reported like a missing one.
    Result<String> text = StringFromSystemBytes(label.data(), Int(label.size()));
    return text ? text.GetValue() : String();
}

// Follows the method order of IoBrowseInterface; the assertion below checks the count but not the
// order.
const void* const g_volumeBrowseFunctions[] = {Fn(&VolumesInit),       Fn(&VolumesBasePath),   Fn(&VolumesReset),
                                               Fn(&VolumesNext),       Fn(&VolumesHasEntry),   Fn(&VolumesCurrentPath),
                                               Fn(&VolumesFlags),      Fn(&VolumesAttributes), Fn(&VolumesTime),
                                               Fn(&VolumesSize),       Fn(&VolumesExtraData)};
static_assert(std::size(g_volumeBrowseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_volumeBrowseMethods[] = {
    {&IoBrowseInterface::_declaration, g_volumeBrowseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_volumeBrowseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupVolumeBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_volumeBrowseInterfaces, 1, &BindComponentMethods<g_volumeBrowseMethods, 1>);
    SetComponentDataOperations<VolumeBrowseData>(component);
    // Set after the data operations so that it replaces the copy entry they may have put there.
    component._copyFrom = &RefuseComponentCopy;
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioVolumeBrowseComponent, "net.zelvo.class.iovolumebrowse", &SetupVolumeBrowse);

namespace
{
ComponentDefinition* const g_volumeBrowseClassComponents[] = {&g_ioBrowseBaseComponent, &g_ioVolumeBrowseComponent,
                                                             nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioVolumeBrowseClassDefinition, "net.zelvo.class.iovolumebrowse", CLASS_KIND::NORMAL,
                     g_volumeBrowseClassComponents);

// Affects later label lookups of all volume browses; a lookup already running goes on with the
// copy it took.
void SetVolumeLabelFolder(const Char* path)
{
    std::lock_guard<std::mutex> lock(g_labelFolderLock);
    g_labelFolder = path ? path : "";
}

// Works byte by byte, so a character of several bytes may come as several escapes. "My\x20Disk"
// becomes "My Disk", since 2 * 16 + 0 is 32, the space.
std::string DecodeVolumeLabel(const char* name)
{
    std::string label;
    for (const char* p = name; *p; ++p)
    {
        auto hex = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1; };
        // The tests run from left to right and stop at the terminating null, so a cut-off escape
        // such as "\x2" at the end is not read past and stays as written.
        if (p[0] == '\\' && p[1] == 'x' && p[2] && p[3] && hex(p[2]) >= 0 && hex(p[3]) >= 0)
        {
            label += char(hex(p[2]) * 16 + hex(p[3]));
            // Together with the loop's own step this passes the four characters of the escape.
            p += 3;
        }
        else
        {
            label += *p;
        }
    }
    return label;
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
