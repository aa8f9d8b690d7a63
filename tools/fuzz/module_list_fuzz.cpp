// Fuzz target of the ";" split of the module texts (the module paths and the lists of modules to load or skip, as
// the command line and the configuration give them). Besides the sanitizers' findings it aborts when the parts
// differ from the rule: the text cut at each ";", each piece trimmed of the characters up to 32 at both ends, an
// empty text giving none and a ";" at the end adding none, empty pieces elsewhere kept.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "general_modules.h"
#include "sys_posix/zelvo/posix_dll.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("module_list", property, detail.c_str(), g_input, g_size);
}

// The UTF-8 text of a string; a conversion that fails is a failure of the target.
std::string TextOf(const String& text)
{
    std::string bytes;
    if (!GetUtf8Text(text, bytes))
        Fail("a string converts to UTF-8", "out of memory");
    return bytes;
}

// The parts by the rule, over the UTF-8 text (a part ends at a zero byte, as a C text does).
std::vector<std::string> ExpectedParts(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        size_t first = start;
        size_t last = end;
        while (first < last && static_cast<unsigned char>(text[first]) <= 32)
            ++first;
        while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
            --last;
        const std::string piece = text.substr(first, last - first);
        parts.push_back(piece.substr(0, piece.find('\0')));
        start = end + 1;
    }
    return parts;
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
    String text;
    if (!text.SetCString(reinterpret_cast<const Char*>(data), Int(size)))
        return 0;
    BaseArray<String> parts;
    Result<void> split = SplitModuleText(text, parts);
    if (!split)
        Fail("a text in memory splits", "an error");
    const std::vector<std::string> expected = ExpectedParts(TextOf(text));
    if (std::size_t(parts.GetCount()) != expected.size())
        Fail("as many parts as the rule gives", std::to_string(parts.GetCount()));
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const std::string part = TextOf(parts[Int(i)]);
        if (part != expected[i])
            Fail("each part is its trimmed piece", part + " | " + expected[i]);
    }
    return 0;
}
