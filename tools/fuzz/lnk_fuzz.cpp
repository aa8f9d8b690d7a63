// Fuzz target of the shortcut file (".lnk") parser. The input is the content of a shortcut file; the parser reads
// its fields by their offsets and widths. Besides the sanitizers' findings (a read outside the input above all) it
// aborts when an answer breaks what SysResolveLink relies on:
// - a parsed path is not empty and holds no zero;
// - parsing the same bytes again gives the same answer.
#include <cstdint>
#include <cstring>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/url.h"

using namespace zelvo;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so that a read past it is a sanitizer report in the replay too.
    UChar* copy = new UChar[size ? size : 1];
    if (size)
        std::memcpy(copy, data, size);
    const Block<const UChar> bytes(copy, Int(size));
    Result<String> first = ParseShortcutTarget(Url(), bytes);
    Result<String> second = ParseShortcutTarget(Url(), bytes);
    delete[] copy;
    if (Bool(first) != Bool(second))
        zelvofuzz::FailProperty("lnk", "the same bytes give the same answer", nullptr, data, size);
    if (!first)
        return 0;
    const String& path = first.GetValue();
    if (path.IsEmpty() || path.FindIndex(U'\0') >= 0)
        zelvofuzz::FailProperty("lnk", "a parsed path is not empty and holds no zero", nullptr, data, size);
    if (!path.IsEqual(second.GetValue()))
        zelvofuzz::FailProperty("lnk", "the same bytes give the same path", nullptr, data, size);
    return 0;
}
