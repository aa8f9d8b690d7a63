// Fuzz target of the bounded reader of an ELF file's dynamic section (what a library needs and where it asks to be
// searched). The input is the whole file image. Besides the sanitizers' findings it aborts when an answer breaks
// what callers rely on:
// - a refused image answers nothing (no needed names, no search paths);
// - the texts read hold no zero byte and, all together, are no larger than a few times the image (no text is copied
//   over and over);
// - reading the same image again gives the same answer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_dll.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("elf_dynamic", property, detail.c_str(), g_input, g_size);
}

void CheckText(const std::string& text, std::size_t& total)
{
    if (text.find('\0') != std::string::npos)
        Fail("a text read holds no zero byte", text);
    total += text.size() + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    // A copy of the input's own size, so that a read past its end is the sanitizers' to catch.
    std::vector<UChar> image(data, data + size);
    ElfDynamicInfo info;
    info.needed.push_back("left over");
    info.runpath = "left over";
    const Bool read = ReadElfDynamicInfo(image.data(), UInt(image.size()), info);
    if (!read)
    {
        if (!info.needed.empty() || !info.runpath.empty() || !info.rpath.empty())
            Fail("a refused image answers nothing");
        return 0;
    }
    std::size_t total = 0;
    for (const std::string& name : info.needed)
        CheckText(name, total);
    CheckText(info.runpath, total);
    CheckText(info.rpath, total);
    if (total > 4 * size + 8192)
        Fail("the texts read are at most a few times the image", std::to_string(total));
    ElfDynamicInfo again;
    if (!ReadElfDynamicInfo(image.data(), UInt(image.size()), again) || again.needed != info.needed ||
        again.runpath != info.runpath || again.rpath != info.rpath)
        Fail("the same image gives the same answer");
    return 0;
}
