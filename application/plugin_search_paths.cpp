// The reader of the "plugins.json" text of the user's module folders. RapidJSON's parser stack does its first
// growth check with an offset from a null pointer (defined in practice, undefined to the sanitizers): this source is
// compiled without that one check (application/CMakeLists.txt), so that the sanitized builds and the fuzz target
// keep every other one.
#include <string>

#include "general_modules.h"

#include "rapidjson/document.h"

namespace zelvo
{

void ParsePluginSearchPaths(const std::string& text, BaseArray<PluginSearchPath>& paths)
{
    rapidjson::Document document;
    // Iterative: a deeply nested text must not use up the thread's stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return;
    // Read through a const view: its member iterators are one type, so == has a single reading in C++20 (a
    // mutable iterator against the library's const one is ambiguous with the reversed candidate).
    const rapidjson::Value& root = document;
    const auto list = root.FindMember("searchPaths");
    if (list == root.MemberEnd() || !list->value.IsArray())
        return;
    for (const auto& entry : list->value.GetArray())
    {
        if (!entry.IsArray() || entry.Size() != 2 || !entry[0].IsString() || !entry[1].IsBool())
            continue;
        String urlText;
        if (!urlText.SetCString(entry[0].GetString(), Int(entry[0].GetStringLength())))
            return;
        Result<Url> folder = Url::FromString(urlText);
        // A folder must name its scheme: one without would be taken relative to the working folder.
        if (!folder || folder.GetValue().IsEmpty() || folder.GetValue().GetScheme().IsEmpty())
            continue;
        PluginSearchPath* added = paths.Append();
        if (!added)
            return;
        added->folder = std::move(folder.GetValue());
        added->enabled = entry[1].GetBool();
    }
}

} // namespace zelvo
