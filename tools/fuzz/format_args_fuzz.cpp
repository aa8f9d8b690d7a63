// Fuzz target of the "@" format engine. The input, decoded as UTF-8 (ill-formed bytes become U+FFFD), is the format
// of FormatXArgs over a fixed list of twelve arguments of the kinds callers hand it (integers of every size, floats,
// a String, a text, a character, a pointer-sized value); the input up to its first zero byte is also the format of
// FormatWithArgs (the "@" front end) over the same kinds as tagged arguments. The engine's messages on formats it
// refuses are not written. Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - FormatWithArgs always gives a text (memory does not run out in a fuzz run; a refused format is still written);
// - a format without "@" is written as it stands, by FormatXArgs without arguments and by FormatWithArgs;
// - the format with every "@" doubled is written as the format itself (FormatXArgs without arguments, and
//   FormatWithArgs, which then leaves its arguments unused).
// FormatXArgs answers null for a format that does not take its arguments as they are given; that is allowed.
#include <cstdint>
#include <cstring>
#include <string>

#include "zelvo/corehooks.h"
#include "zelvo/formatargs.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("format_args", property, detail);
}

using zelvofuzz::Utf8Text;

// FormatXArgs over the fixed arguments (the text made is dropped: a format may be refused).
void FormatFixed(const String& format)
{
    static const String name = StringFromCString("net.zelvo.name");
    const Int32 small = -7;
    const Int64 large = 9007199254740993;
    const UInt64 unsignedMax = ~UInt64(0);
    const UInt16 port = 65535;
    const Float64 half = 1.5;
    const Float32 third = 1.0f / 3.0f;
    const Char* text = "\xE2\x82\xAC text";
    const Utf32Char character = U'\U0001F600';
    const Int32 zero = 0;
    const Int64 minusOne = -1;
    const UInt32 count = 3;
    FormattedString* formatted = FormatString(format, small, large, unsignedMax, port, half, third, name, text,
                                              character, zero, minusOne, count);
    static_cast<void>(FormattedStringToString(formatted));
}

// FormatXArgs without arguments, for formats that need none; the target fails when it gives no text.
std::string FormatWithout(const String& format)
{
    FormattedString* formatted = FormatString(format);
    if (!formatted)
        Fail("a format that takes no argument gives a text", "FormatXArgs answered null");
    return Utf8Text(FormattedStringToString(formatted));
}

std::string FormatTagged(const Char* format)
{
    static const Id id = Id::FromLiteral("net.zelvo.id");
    static const SourceLocation location = ZELVO_SOURCE_LOCATION;
    const String name = StringFromCString("name");
    FormattedString* formatted = FormatText(format, Int32(-7), UInt64(~UInt64(0)), "text", id, location,
                                            reinterpret_cast<const void*>(UIntPtr(0xAB)), name, 2.25, Int64(12), 0u);
    if (!formatted)
        Fail("formatting gives a text", "FormatWithArgs answered null");
    return Utf8Text(FormattedStringToString(formatted));
}

std::string Doubled(const std::string& text)
{
    std::string doubled;
    for (char c : text)
    {
        doubled += c;
        if (c == '@')
            doubled += '@';
    }
    return doubled;
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM(zelvofuzz::SilenceOutput())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    String format;
    if (!format.SetCString(reinterpret_cast<const Char*>(data), Int(size)))
        return 0;
    // What the format decodes to, as UTF-8 (ill-formed input replaced), is what a verbatim result must equal.
    const std::string decoded = Utf8Text(format);
    FormatFixed(format);
    if (decoded.find('@') == std::string::npos)
    {
        const std::string written = FormatWithout(format);
        if (written != decoded)
            Fail("a format without \"@\" is written as it stands", written);
    }
    String doubledFormat;
    const std::string doubled = Doubled(decoded);
    if (doubledFormat.SetCString(doubled.data(), Int(doubled.size())))
    {
        const std::string written = FormatWithout(doubledFormat);
        if (written != decoded)
            Fail("a format with every \"@\" doubled is written as the format", written);
    }

    // The front end takes zero-terminated bytes; it writes them as they are or decoded (ill-formed input replaced).
    const std::size_t length = size ? strnlen(reinterpret_cast<const char*>(data), size) : 0;
    const std::string bytes(reinterpret_cast<const char*>(data), length);
    String decodedBytes;
    if (!decodedBytes.SetCString(bytes.data(), Int(bytes.size())))
        return 0;
    const std::string bytesAsText = Utf8Text(decodedBytes);
    const std::string tagged = FormatTagged(bytes.c_str());
    if (bytes.find('@') == std::string::npos && tagged != bytes && tagged != bytesAsText)
        Fail("a format without \"@\" is written as it stands (front end)", tagged);
    const std::string taggedDoubled = FormatTagged(Doubled(bytes).c_str());
    if (taggedDoubled != bytes && taggedDoubled != bytesAsText)
        Fail("a format with every \"@\" doubled is written as the format (front end)", taggedDoubled);
    return 0;
}
