// Fuzz target of the reader of "plugins.json", the user's module folders ({"searchPaths": [["file:///a", true],
// ...]}). Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - a text gives at most one folder a "[" of its own, and every folder read is a Url with a scheme;
// - reading the same text again gives the same folders and switches.
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "general_modules.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("plugins_json", property, detail.c_str(), g_input, g_size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    BaseArray<PluginSearchPath> paths;
    ParsePluginSearchPaths(text, paths);
    Int brackets = 0;
    for (const char c : text)
        brackets += c == '[';
    if (paths.GetCount() > brackets)
        Fail("at most one folder a bracket", std::to_string(paths.GetCount()));
    for (const PluginSearchPath& path : paths)
    {
        if (path.folder.IsEmpty() || path.folder.GetScheme().IsEmpty())
            Fail("every folder is a Url with a scheme");
    }
    BaseArray<PluginSearchPath> again;
    ParsePluginSearchPaths(text, again);
    if (again.GetCount() != paths.GetCount())
        Fail("the same text gives the same folders");
    for (Int i = 0; i < paths.GetCount(); ++i)
    {
        if (again[i].enabled != paths[i].enabled ||
            again[i].folder.Compare(paths[i].folder) != COMPARERESULT::EQUAL)
            Fail("the same text gives the same folders");
    }
    return 0;
}
