// Module discovery and loading (part of the general unit): the module files of the module paths, their order,
// the loading passes with the choice between copies of one module, the registration of the kept libraries, the
// start-up order functions of loaded modules, the renderer fallback, and the module list of the framework start.
#include "general_modules.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "general.h"
#include "sys_posix/zelvo/posix_browse_files.h"
#include "sys_posix/zelvo/posix_dll.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/iobrowse.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/stringconversion.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

namespace
{

constexpr Int MAX_FOLDER_DEPTH = 64;
constexpr UInt64 HIGHEST_CORE_FRAMEWORK_VERSION = ZELVO_CORE_FRAMEWORK_VERSION;

// The early set: the frameworks of the application, searched in this order.
constexpr const Char* EARLY_MODULES[] = {"core.module",   "crypt.module",       "misc.module",         "system.module",
                                         "zelvo.module",  "application.module", "privatelegacy.module"};
// The application's base module.
constexpr const Char* BASE_MODULE = "tollivant";

const String& TextOf(const ConfigStringSlot& variable)
{
    return *reinterpret_cast<const String*>(&variable);
}

Bool EqualIgnoringCase(const String& a, const String& b)
{
    return a.Compare(b, CompareMode::NOCASE) == COMPARERESULT::EQUAL;
}

String LowerName(const Url& file)
{
    return file.GetName().ToLower();
}

// The module records of a binary that count for its id and its report: passed over are the framework records
// (bit 0x1000) and the copy of the kernel's records that every module library carries.
Bool CountsAsModule(const ModuleInfo& module)
{
    return (module._flags & EntityBase::MODULE_FRAMEWORK) == 0 && (module._flags & EntityBase::MODULE_KERNEL) == 0;
}

// (device, inode) of the folders on the current descent path.
struct FolderKey
{
    UInt64 device;
    UInt64 inode;
};

// One search: the folders on the current descent path.
struct Descent
{
    std::vector<FolderKey> path;
    Bool warned = false;
};

// The folder names that are not searched (compared in lower case).
constexpr const Char* SKIPPED_FOLDERS[] = {"generated", "project", "res", "source", "core"};

Bool EndsWith(const std::string& text, const Char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string AsciiLower(std::string text)
{
    for (Char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = Char(c - 'A' + 'a');
    return text;
}

// A folder entry that is searched: not one of the skipped names, no bundle or symbol folder.
Bool IsSearchedFolder(const std::string& lowerName)
{
    for (const Char* skipped : SKIPPED_FOLDERS)
        if (lowerName == skipped)
            return false;
    return !EndsWith(lowerName, ".bundle") && !EndsWith(lowerName, ".dsym");
}

// The folder's (device, inode) when it is a folder.
Result<Bool> FolderKeyOf(const Url& folder, FolderKey& key)
{
    return IsSystemFolder(folder, &key.device, &key.inode);
}

// Whether the file is wanted by the run-mode, the skip list and the load list; name is its last name.
Result<Bool> IsWantedModuleName(const ModuleSearchLists& lists, std::string name)
{
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    if (!g_runPV3Plugin && name.find(".module") == std::string::npos)
        return false;
    if (lists.skipList.GetCount() == 0 && lists.loadList.GetCount() == 0)
        return true;
    Result<String> text = GetStringOfUtf8(name);
    if (!text)
        return text.GetError();
    for (const String& skipped : lists.skipList)
        if (EqualIgnoringCase(text.GetValue(), skipped))
            return false;
    if (lists.loadList.GetCount() == 0)
        return true;
    for (const String& wanted : lists.loadList)
        if (EqualIgnoringCase(text.GetValue(), wanted))
            return true;
    return false;
}

Result<void> FindModuleFilesIn(ModuleSearchLists& lists, const Url& folder, Descent& descent)
{
    FolderKey key{};
    Result<Bool> isFolder = FolderKeyOf(folder, key);
    if (!isFolder)
        return isFolder.GetError();
    if (isFolder.GetValue())
    {
        for (const FolderKey& seen : descent.path)
            if (seen.device == key.device && seen.inode == key.inode)
                return OK; // a link back into the descent: searched already
    }
    if (Int(descent.path.size()) >= MAX_FOLDER_DEPTH)
    {
        if (!descent.warned)
            ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Module search stops at @ folder levels in @",
                         MAX_FOLDER_DEPTH, folder.GetUrl());
        descent.warned = true;
        return OK;
    }
    // The entries' kinds come from the listing where it tells them: no examination per file.
    Result<IoBrowseRef> browse = folder.GetBrowseIterator(FILEBROWSE_KIND_ONLY);
    if (!browse)
        return browse.GetError();
    const IoBrowseRef& iterator = browse.GetValue();
    descent.path.push_back(key);
    Result<void> result = OK;
    std::string name;
    while (iterator.HasEntry())
    {
        const Url entry = iterator.GetCurrentPath();
        const IOBROWSEFLAGS flags = iterator.IoGetFlags();
        result = iterator.GetNext();
        if (!result)
            break;
        result = GetUrlNameUtf8(entry, name);
        if (!result)
            break;
        Bool folderEntry = HasAny(flags, IOBROWSEFLAGS::IS_DIRECTORY);
        if (!folderEntry && HasAny(flags, IOBROWSEFLAGS::IS_LINK))
        {
            FolderKey linked{};
            Result<Bool> linkedFolder = FolderKeyOf(entry, linked);
            if (!linkedFolder)
            {
                result = linkedFolder.GetError();
                break;
            }
            folderEntry = linkedFolder.GetValue();
        }
        if (folderEntry)
        {
            if (!IsSearchedFolder(AsciiLower(name)))
                continue;
            result = FindModuleFilesIn(lists, entry, descent);
            if (!result)
                break;
            continue;
        }
        if (HasAny(flags, IOBROWSEFLAGS::IS_DELETED | IOBROWSEFLAGS::IS_INVISIBLE))
            continue;
        if (!EndsWith(AsciiLower(name), ".xdl64") || name.rfind("._", 0) == 0)
            continue;
        Result<Bool> wanted = IsWantedModuleName(lists, name);
        if (!wanted)
        {
            result = wanted.GetError();
            break;
        }
        if (!wanted.GetValue())
            continue;
        Bool created = false;
        if (!lists.foundFiles.InsertEntry(entry, created))
        {
            result = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            break;
        }
    }
    descent.path.pop_back();
    return result;
}

// foundFiles as an array, sorted as CompareModuleFiles orders them.
Result<void> SortedFoundFiles(const ModuleSearchLists& lists, BaseArray<Url>& files)
{
    files.Flush();
    for (const auto& entry : lists.foundFiles)
        if (!files.Append(entry.GetKey()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return SortModuleFiles(files);
}

// The sort key of a module file: its start-up order and its lower-case name.
struct ModuleFileKey
{
    Int64 order = 0;
    String name;
    Int index = 0;
};

// The order of CompareModuleFiles over two keys.
Bool KeyBefore(Int64 orderA, const String& nameA, Int64 orderB, const String& nameB)
{
    if (orderA != orderB)
        return orderA > orderB;
    return nameA.ComparePart(nameB, CompareMode::CHARACTERS_NUMBERS) == COMPARERESULT::GREATER;
}

String ElapsedText(TimeValue start)
{
    return TimeValue::ToString(TimeValue{TimeValue::GetCurrent()._value - start._value});
}

void StopLine()
{
    OutputStop("", __LINE__, __FILE__);
}

// The pass table entry of one module id.
struct PassEntry
{
    DllRef library;
    Url file;
};

// The version rule for two copies of one module: true when the new copy stays.
Bool KeepNewCopy(const PassEntry& entry, UInt64 oldVersion, const Url& newFile, UInt64 newVersion)
{
    const String oldName = entry.file.GetUrl();
    const String newName = newFile.GetUrl();
    Bool keepNew;
    if (oldVersion >= newVersion)
    {
        keepNew = oldVersion > HIGHEST_CORE_FRAMEWORK_VERSION;
        if (keepNew)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping module @ because its core framework is newer than supported @",
                         oldName, oldVersion);
    }
    else
    {
        keepNew = newVersion <= HIGHEST_CORE_FRAMEWORK_VERSION;
        if (!keepNew)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping module @ because its core framework is newer than supported @",
                         newName, newVersion);
    }
    if (g_moduleDiagnostic)
    {
        if (keepNew)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping module @ for better matching version @", oldName, newName);
        else
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Skipping module @ for better matching version @", newName, oldName);
    }
    return keepNew;
}

Result<void> FindModuleId(const BinaryRecord& binary, Id& id, String& text, Int& count)
{
    id = Id{};
    count = 0;
    text = String();
    for (const ModuleInfo* module = binary.moduleHead.load(std::memory_order_acquire); module;
         module = static_cast<const ModuleInfo*>(module->_next))
    {
        if (!CountsAsModule(*module))
            continue;
        id = module->_id;
        ++count;
        String idText;
        (void)Id::ToString(module->_id, idText);
        text = FormattedStringToString(FormatText("@ @", text, idText));
    }
    return OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------------------------------------

Result<void> FindModuleFiles(ModuleSearchLists& lists, const Url& folder)
{
    Descent descent;
    return FindModuleFilesIn(lists, folder, descent);
}

Result<Bool> IsWantedModuleFile(const ModuleSearchLists& lists, const Url& file)
{
    std::string name;
    Result<void> named = GetUrlNameUtf8(file, name);
    if (!named)
        return named.GetError();
    return IsWantedModuleName(lists, std::move(name));
}

Int64 GetModuleStartupOrder(const String& lowerName)
{
    // The name's ASCII characters as they are and every other one as a byte that no ASCII text matches: the
    // order compares only ASCII texts, and it cannot fail for want of memory.
    std::string name;
    const Int length = lowerName.GetLength();
    name.reserve(size_t(length));
    for (Int index = 0; index < length; ++index)
    {
        const Utf32Char c = lowerName.GetChar(index);
        name.push_back(c < 0x80 ? Char(c) : Char(0x80));
    }
    if (name.find(".module") != std::string::npos)
    {
        for (const Char* early : EARLY_MODULES)
        {
            const size_t at = name.find(early);
            if (at != std::string::npos)
                return at == 0 ? -1 : 0;
        }
        return 0;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return 2;
    const std::string base = name.substr(0, dot);
    if (base == BASE_MODULE)
        return 0;
    return base.find("config") != std::string::npos ? 1 : 2;
}

Bool CompareModuleFiles(const Url& a, const Url& b)
{
    const String nameA = LowerName(a);
    const String nameB = LowerName(b);
    return KeyBefore(GetModuleStartupOrder(nameA), nameA, GetModuleStartupOrder(nameB), nameB);
}

Result<void> SortModuleFiles(BaseArray<Url>& files)
{
    const Int count = files.GetCount();
    if (count < 2)
        return OK;
    BaseArray<ModuleFileKey> keys;
    for (Int index = 0; index < count; ++index)
    {
        ModuleFileKey* key = keys.Append();
        if (!key)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        key->name = LowerName(files[index]);
        key->order = GetModuleStartupOrder(key->name);
        key->index = index;
    }
    std::sort(keys.GetFirst(), keys.GetFirst() + count, [](const ModuleFileKey& a, const ModuleFileKey& b)
              { return KeyBefore(a.order, a.name, b.order, b.name); });
    BaseArray<Url> sorted;
    if (!sorted.Resize(count))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (Int index = 0; index < count; ++index)
        sorted[index] = std::move(files[keys[index].index]);
    files = std::move(sorted);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------------

Result<void> LoadModuleWithVersionCheck(ModuleSearchLists& lists, Int64 pass, BaseArray<Url>& files,
                                        Block<const Id> firstIds, Block<const Id> secondIds)
{
    const String progressText = StringFromCString("Loading Modules");
    HashMap<Id, PassEntry> table;
    while (files.GetCount() > 0)
    {
        const Url& last = files[files.GetCount() - 1];
        if (GetModuleStartupOrder(LowerName(last)) > pass)
            break;
        const TimeValue start = TimeValue::GetCurrent();
        const Url file = last;
        (void)files.Erase(files.GetCount() - 1);

        Result<DllRef> loaded = DllInterface::LoadDll(file, true, true, -1);
        if (!loaded)
        {
            ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Error loading @: @", file.GetUrl(),
                         ErrorToString(loaded.GetError()));
            continue;
        }
        const DllRef& library = loaded.GetValue();
        const String loadTime = ElapsedText(start);
        Result<BinaryRecord*> binary = library.GetBinary();
        if (!binary)
            return binary.GetError();
        Id moduleId;
        String moduleText;
        Int moduleCount = 0;
        (void)FindModuleId(*binary.GetValue(), moduleId, moduleText, moduleCount);
        if (g_moduleDiagnostic)
        {
            if (moduleCount > 1)
                moduleText = FormattedStringToString(FormatText("s@", moduleText));
            if (g_moduleLoadTiming)
                ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "  @ with module@ (@)", file.GetName(), moduleText, loadTime);
            else
                ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "  @ with module@", file.GetName(), moduleText);
        }

        Bool created = false;
        auto* entry = table.InsertEntry(moduleId, created);
        if (!entry)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        PassEntry& kept = entry->_value;
        if (!kept.library)
        {
            kept.library = library;
            kept.file = file;
        }
        else
        {
            Result<BinaryRecord*> oldBinary = kept.library.GetBinary();
            if (!oldBinary)
                return oldBinary.GetError();
            const Bool keepNew = KeepNewCopy(kept, oldBinary.GetValue()->coreFrameworkVersion, file,
                                             binary.GetValue()->coreFrameworkVersion);
            DllRef dropped = keepNew ? kept.library : library;
            if (keepNew)
            {
                kept.library = library;
                kept.file = file;
            }
            Result<void> unloaded = dropped.Unload();
            if (!unloaded)
                return unloaded;
            ModuleDllList::Remove(dropped);
        }
        loaded.GetValue().Reset();

        ++lists.loadedCount;
        const Int64 percent = std::min<Int64>(Int64(Float64(lists.loadedCount) * lists.progressStep), 100);
        SetStartupProgress(FormattedStringToString(FormatText("@ @%", progressText, percent)));
    }

    std::vector<void (*)(BaseArray<Url>&)> orderFunctions;
    for (auto& entry : table)
    {
        PassEntry& kept = entry._value;
        Result<BinaryRecord*> binary = kept.library.GetBinary();
        if (!binary)
            return binary.GetError();
        Result<CString> text = String::ToCString(kept.file.GetUrl());
        if (!text)
            return text.GetError();
        BaseArray<CString>& texts = GetModuleNameTexts();
        if (!texts.Append(text.GetValue()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        const CString& name = texts[texts.GetCount() - 1];
        Id moduleId;
        if (!Id::Init(moduleId, name.GetText(), name.GetLength(), false))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        // The Url and the library the registration keeps live with the module list's node until UnloadAll.
        DllImpl* record = kept.library.GetPointer();
        const DllRef* listed = ModuleDllList::Find(record);
        (void)RegisterDynamicModule(*binary.GetValue(), moduleId, &record->_path, listed, firstIds, secondIds);
        Result<void*> order = kept.library.FindSymbolPointer("QueryStartupOrder");
        if (order)
            orderFunctions.push_back(reinterpret_cast<void (*)(BaseArray<Url>&)>(order.GetValue()));
    }
    table.Reset();
    if (!orderFunctions.empty())
    {
        if (!ResolveAndInitialize(1))
            StopLine();
        for (auto function = orderFunctions.rbegin(); function != orderFunctions.rend(); ++function)
            (*function)(files);
    }
    return OK;
}

Result<void> LoadModules(ModuleSearchLists& lists, Block<const Id> firstIds, Block<const Id> secondIds)
{
    const TimeValue start = TimeValue::GetCurrent();
    for (const Url& path : lists.modulePaths)
    {
        Result<void> found = FindModuleFiles(lists, path);
        if (!found)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Module path @ couldn't be found", path.GetUrl());
    }
    BaseArray<Url> files;
    Result<void> sorted = SortedFoundFiles(lists, files);
    if (!sorted)
        return sorted;
    lists.loadedCount = 0;
    lists.progressStep = files.GetCount() > 0 ? 100.0 / Float64(files.GetCount()) : 1.0;

    Result<void> passed = LoadModuleWithVersionCheck(lists, -1, files, firstIds, secondIds);
    if (!passed)
        return passed;
    if (!ResolveAndInitialize(0))
        StopLine();
    if (!RegisterPendingModules())
        StopLine();
    for (Int64 pass : {0, 1, 2})
    {
        passed = LoadModuleWithVersionCheck(lists, pass, files, firstIds, secondIds);
        if (!passed)
            return passed;
        if (!RegisterPendingModules())
            StopLine();
    }

    // The renderer fallback: the folder "kelvaris" beside the core libraries, when no module carries the id.
    Bool renderer = false;
    {
        const RegisteredModules modules = GetRegisteredModules();
        const Id rendererId = RENDERER_PLUGIN_ID;
        for (const RegisteredBinary& registered : modules)
            for (const ModuleInfo* module = registered.binary->moduleHead.load(std::memory_order_acquire);
                 module && !renderer; module = static_cast<const ModuleInfo*>(module->_next))
                renderer = module->_id == rendererId;
    }
    if (!renderer)
    {
        lists.foundFiles.Flush();
        Result<Url> corelibs = Application::PrivateGetUrl(APPLICATION_URLTYPE::CORELIBS_DIR, "net.zelvo.kernel", &g_zelvo);
        if (!corelibs)
            return corelibs.GetError();
        Url folder = corelibs.GetValue();
        Result<void> named = folder.SetName(StringFromCString("kelvaris"));
        if (!named)
            return named;
        if (folder.IoDetect() == IODETECT::DIRECTORY)
            (void)FindModuleFiles(lists, folder);
        if (lists.foundFiles.GetCount() > 0)
        {
            sorted = SortedFoundFiles(lists, files);
            if (!sorted)
                return sorted;
            passed = LoadModuleWithVersionCheck(lists, 2, files, firstIds, secondIds);
            if (!passed)
                return passed;
        }
    }

    if (g_moduleLoadTiming)
    {
        const std::string rule(62, '-');
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "\n@", rule.c_str());
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "\tLoading Modules: @", ElapsedText(start));
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@\n", rule.c_str());
    }
    return OK;
}

void FreeModuleSearchLists(ModuleSearchLists& lists)
{
    lists.modulePaths.Reset();
    lists.loadList.Reset();
    lists.skipList.Reset();
    lists.foundFiles.Reset();
}

void UnloadAllModules()
{
    (void)ModuleDllList::UnloadAll();
}

// ---------------------------------------------------------------------------------------------------------
// The module list
// ---------------------------------------------------------------------------------------------------------

Result<void> SplitModuleText(const String& text, BaseArray<String>& parts)
{
    std::string all;
    if (Result<void> converted = GetUtf8Text(text, all); !converted)
        return converted;
    size_t start = 0;
    while (start < all.size())
    {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        size_t first = start;
        size_t last = end;
        while (first < last && UChar(all[first]) <= 32)
            ++first;
        while (last > first && UChar(all[last - 1]) <= 32)
            --last;
        String part;
        Result<void> set = part.SetCString(all.substr(first, last - first).c_str());
        if (!set)
            return set;
        if (!parts.Append(std::move(part)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        start = end + 1;
    }
    return OK;
}

namespace
{

Result<void> AppendPaths(BaseArray<Url>& paths, const String& text)
{
    BaseArray<String> parts;
    Result<void> split = SplitModuleText(text, parts);
    if (!split)
        return split;
    for (const String& part : parts)
    {
        Url* path = paths.Append();
        if (!path)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<void> set = path->SetSystemPath(part);
        if (!set)
            return set;
    }
    return OK;
}

Result<void> ReplaceNames(BaseArray<String>& names, const String& text)
{
    names.Flush();
    return SplitModuleText(text, names);
}

// The user's module folders of "plugins.json" in the preference folder. The step is skipped, silently, when the
// preference folder is empty or not absolute (a relative name would read the file of the working directory) and
// when no JSON reader is registered; every other failure ends it silently too.
void AppendPluginSearchPaths(BaseArray<Url>& paths)
{
    Result<Url> prefs = Application::PrivateGetUrl(APPLICATION_URLTYPE::PREFS_DIR, "net.zelvo.kernel", &g_zelvo);
    if (!prefs || prefs.GetValue().IsEmpty() || prefs.GetValue().GetScheme() != URL_SCHEME_FILE)
        return;
    Url file = prefs.GetValue();
    Url target;
    if (!file.Append("plugins.json") || file.IoDetectFollowingLinks(target) != IODETECT::FILE ||
        !g_pluginSearchPathsReader)
        return;
    BaseArray<PluginSearchPath> read;
    g_pluginSearchPathsReader(file, read);
    for (const PluginSearchPath& path : read)
    {
        if (path.enabled && !paths.Append(path.folder))
            return;
    }
}

void ReadPluginSearchPathsFile(const Url& file, BaseArray<PluginSearchPath>& paths)
{
    Result<String> system = file.GetSystemPath();
    std::string path;
    if (!system || !GetUtf8Text(system.GetValue(), path))
        return;
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return;
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    ParsePluginSearchPaths(text, paths);
}

} // namespace

PluginSearchPathsReader g_pluginSearchPathsReader = &ReadPluginSearchPathsFile;

Result<void> ReadModuleList(ModuleSearchLists& lists)
{
    // The configured module path; by default the core libraries folder.
    String configured;
    if (GetCommandLineConfigurationValue("g_modulePath", configured))
    {
        Result<void> added = AppendPaths(lists.modulePaths, configured);
        if (!added)
            return added;
    }
    else
    {
        Result<Url> corelibs = Application::PrivateGetUrl(APPLICATION_URLTYPE::CORELIBS_DIR, "net.zelvo.kernel", &g_zelvo);
        if (!corelibs)
            return corelibs.GetError();
        if (!lists.modulePaths.Append(corelibs.GetValue()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    Result<void> additional = AppendPaths(lists.modulePaths, TextOf(g_additionalModulePath));
    if (!additional)
        return additional;
    AppendPluginSearchPaths(lists.modulePaths);
    if (g_startupSeams.setModulePaths)
    {
        Result<void> handed = g_startupSeams.setModulePaths(lists.modulePaths);
        if (!handed)
            return handed;
    }
    Result<void> names = ReplaceNames(lists.loadList, TextOf(g_modulePositives));
    if (!names)
        return names;
    names = ReplaceNames(lists.skipList, TextOf(g_moduleNegatives));
    if (!names)
        return names;
    if (System::GetApplicationId() == Id::FromLiteral("net.zelvo.application.kesp"))
    {
        lists.loadList.Flush();
        for (const Char* name : GetKespModuleNames())
        {
            String* entry = lists.loadList.Append();
            if (!entry || !entry->SetCString(name))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
    }
    return OK;
}

} // namespace zelvo
