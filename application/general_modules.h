// Module discovery and loading, and the module search lists: the module files of the module paths, their start-up
// order, the loading passes with the choice between copies of one module, the registration of the kept libraries,
// and the module list that the framework start reads from the configuration (and "plugins.json").
#pragma once

#include "startup_seams.h"
#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

[[nodiscard]] Result<void> ReadModuleList(ModuleSearchLists& lists);
[[nodiscard]] Result<void> LoadModules(ModuleSearchLists& lists, Block<const Id> firstIds, Block<const Id> secondIds);
// Adds the module files of the folder tree to foundFiles. Links to folders are followed; a folder already on the
// current descent path (same device and inode) is skipped, and the descent stops at 64 levels with one warning.
[[nodiscard]] Result<void> FindModuleFiles(ModuleSearchLists& lists, const Url& folder);
// Whether the file is wanted by the run mode, the skip list and the load list (its name without its last suffix).
[[nodiscard]] Result<Bool> IsWantedModuleFile(const ModuleSearchLists& lists, const Url& file);
// The start-up order of a lower-case file name: -1, 0, 1 or 2.
Int64 GetModuleStartupOrder(const String& lowerName);
// True when a sorts before b (the array ends with the lowest order and, within an order, the smallest name).
Bool CompareModuleFiles(const Url& a, const Url& b);
// Sorts the files as CompareModuleFiles orders them (an unstable introspective sort), each file's name and order
// computed once; the out-of-memory error leaves the files as they were.
[[nodiscard]] Result<void> SortModuleFiles(BaseArray<Url>& files);
[[nodiscard]] Result<void> LoadModuleWithVersionCheck(ModuleSearchLists& lists, Int64 pass, BaseArray<Url>& files,
                                                      Block<const Id> firstIds, Block<const Id> secondIds);
void FreeModuleSearchLists(ModuleSearchLists& lists);
// The module libraries let go at shutdown, the last loaded first.
void UnloadAllModules();

// The ";" parts of a text: each trimmed of the characters up to 32 at both ends; an empty text gives none, a ";"
// at the end adds none, empty parts elsewhere stay.
[[nodiscard]] Result<void> SplitModuleText(const String& text, BaseArray<String>& parts);

// One user module folder of "plugins.json" and whether it is searched.
struct PluginSearchPath
{
    Url folder;
    Bool enabled = false;
};
// The folders of a "plugins.json" text, {"searchPaths": [["file:///a", true], ...]}, in their order. Every problem
// is silent: a text that is no such document gives none, an entry of another form or with a text that is no Url with
// a scheme is passed over, and the list ends where memory runs out.
void ParsePluginSearchPaths(const std::string& text, BaseArray<PluginSearchPath>& paths);
// The reader of "plugins.json" (a stand-in until the data-format readers exist): by default the file read whole and
// given to ParsePluginSearchPaths; a file that cannot be read gives none.
using PluginSearchPathsReader = void (*)(const Url& file, BaseArray<PluginSearchPath>& paths);
extern PluginSearchPathsReader g_pluginSearchPathsReader;
// The modules of the application variant "net.zelvo.application.kesp" (modulelist_kesp.cpp).
Block<const Char* const> GetKespModuleNames();

// The id of the renderer plug-in, whose absence makes the loading search the folder "kelvaris".
inline constexpr Id RENDERER_PLUGIN_ID = Id::FromLiteral("net.kelvaris.rendererplugin");

} // namespace zelvo
