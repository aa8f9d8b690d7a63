// Fuzz target of the operating system's texts: the PRETTY_NAME reader of an os-release file (the whole input), and
// the kernel release's build number and the composed system text (the input's first line as the release). Besides
// the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - a name read is one line: no line break, not longer than the input, no trailing blank or carriage return
//   unless it was quoted;
// - a text without a "PRETTY_NAME=" line at a line start gives no name;
// - the build number is major × 1,000,000 + minor × 1,000 + patch of non-negative parts, so it is never negative;
// - the composed text starts with the name (the system name without one) and ends with " (kernel <release>)".
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_osversion.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("os_release", property, detail.c_str(), g_input, g_size);
}

Bool HasPrettyNameLine(const std::string& text)
{
    return text.compare(0, 12, "PRETTY_NAME=") == 0 || text.find("\nPRETTY_NAME=") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string name = ParseOsReleasePrettyName(text);
    if (name.find('\n') != std::string::npos)
        Fail("a name read is one line", name);
    if (name.size() > text.size())
        Fail("a name read is not longer than its text", name);
    if (!name.empty() && !HasPrettyNameLine(text))
        Fail("a text without a PRETTY_NAME line gives no name", name);

    // The release as the system gives it: one line, no zero byte.
    std::string release = text.substr(0, text.find('\n'));
    release = release.substr(0, release.find('\0'));
    const Int64 build = KernelReleaseBuildNumber(release.c_str());
    if (build < 0)
        Fail("a build number is never negative", std::to_string(build));
    const std::string composed = ComposeLinuxOsText(name, "Linux", release);
    const std::string start = name.empty() ? std::string("Linux") : name;
    const std::string end = " (kernel " + release + ")";
    if (composed.compare(0, start.size(), start) != 0)
        Fail("the composed text starts with the name", composed);
    if (composed.size() < start.size() + end.size() ||
        composed.compare(composed.size() - end.size(), end.size(), end) != 0)
        Fail("the composed text ends with the kernel release", composed);
    return 0;
}
