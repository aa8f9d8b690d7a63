// Fuzz target of the labels of the volume browse: the input, up to its first zero byte, is the name of a by-label
// link; its label is decoded and made a String as the browse does. Besides the sanitizers' findings it aborts when
// an answer breaks what callers rely on:
// - a label is never longer than its name, and a name without "\" is its own label;
// - writing every byte of the label as "\xNN" and decoding that gives the label again.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_browse_volumes.h"
#include "sys_posix/zelvo/posix_path.h"

using namespace zelvo;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string label = DecodeVolumeLabel(name.c_str());
    const std::string used = name.c_str();
    if (label.size() > used.size())
        zelvofuzz::FailProperty("volume label", "a label is never longer than its name", nullptr, data, size);
    if (used.find('\\') == std::string::npos && label != used)
        zelvofuzz::FailProperty("volume label", "a name without \\ is its own label", nullptr, data, size);
    std::string escaped;
    for (char c : label)
    {
        if (c == 0)
            break;
        char hex[5];
        std::snprintf(hex, sizeof(hex), "\\x%02x", unsigned(static_cast<unsigned char>(c)));
        escaped += hex;
    }
    if (DecodeVolumeLabel(escaped.c_str()) != std::string(label.c_str()))
        zelvofuzz::FailProperty("volume label", "escaping every byte and decoding gives the label", nullptr, data,
                                size);
    (void)StringFromSystemBytes(label.data(), Int(label.size()));
    return 0;
}
