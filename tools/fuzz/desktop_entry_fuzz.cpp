// Fuzz target of the desktop-entry and mimeapps.list texts of the URL scheme handlers. The whole input is read as a
// desktop entry (its Exec arguments), as an Exec value, and as a mimeapps.list that gets a scheme's default line;
// its first line, as an executable path, is written into a scheme's entry and read back. Besides the sanitizers'
// findings it aborts when an answer breaks what callers rely on:
// - an entry whose Exec is read has at least one argument;
// - the entry written for a path gives back, read, exactly that path and "g_openUrl=%u";
// - the mimeapps.list text set holds the scheme's line, ends in a line break, and setting it again changes nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_urlprotocol.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("desktop_entry", property, detail.c_str(), g_input, g_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> arguments;
    if (ReadDesktopEntryExec(text, arguments) && arguments.empty())
        Fail("an Exec read has an argument");
    (void)SplitDesktopExec(text, arguments);

    // A path as the system gives it: no line break, no zero byte.
    std::string path = text.substr(0, text.find('\n'));
    path = path.substr(0, path.find('\0'));
    if (!path.empty())
    {
        if (!ReadDesktopEntryExec(MakeSchemeDesktopEntry("x", path), arguments) || arguments.size() != 2 ||
            arguments[0] != path || arguments[1] != "g_openUrl=%u")
            Fail("the entry written for a path reads back as that path",
                 arguments.empty() ? std::string() : arguments[0]);
    }

    const std::string set = SetSchemeDefaultApplication(text, "x");
    if (set.empty() || set.back() != '\n')
        Fail("a mimeapps.list set ends in a line break");
    if (set.find("x-scheme-handler/x=zelvo-x.desktop\n") == std::string::npos)
        Fail("a mimeapps.list set holds the scheme's line");
    if (SetSchemeDefaultApplication(set, "x") != set)
        Fail("setting the scheme's line again changes nothing");
    return 0;
}
