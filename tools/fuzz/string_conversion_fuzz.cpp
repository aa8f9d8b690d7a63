// Fuzz target of the string conversion service's readers: StringToInteger in every base (and the bases it refuses),
// with and without "0x" and sign, StringToFloat, ScanStringXArgs with a fuzzed format over integer variables,
// ScanParameterBasic with fuzzed options and the float format reader of statements (PrivateReadFloatFormat). The
// input's first byte picks the base (its value modulo 40) and the flags (bits 6 and 7); the rest, decoded as UTF-8,
// is cut at its first U+0001 into a format or options text and the text to read. The readers' messages are not
// written. Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - StringToInteger agrees with the rules it documents, written out here again: blanks and tabs, a sign ("-" only
//   when signed), "0x" switching to base 16 when accepted, digits of the base; a value beyond 64 bits, or beyond
//   the signed range when signed, fails; a number read reports the code points it used;
// - a number read by StringToInteger or StringToFloat, read again from just the code points it used, gives the
//   same value and uses all of them;
// - the scanners report no more used characters than the input has (-1 when they stopped early).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/stringconversion.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("string_conversion", property, detail);
}

// The integer reader's rules; false when the text is no number.
bool ExpectedInteger(const std::vector<Utf32Char>& text, UInt base, bool accept0x, bool isSigned, UInt64& value,
                     Int& used)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == U' ' || text[at] == U'\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == U'-' || text[at] == U'+'))
    {
        if (text[at] == U'-' && !isSigned)
            return false;
        negative = text[at++] == U'-';
    }
    if (accept0x && at + 1 < text.size() && text[at] == U'0' && (text[at + 1] == U'x' || text[at + 1] == U'X'))
    {
        base = 16;
        at += 2;
    }
    unsigned __int128 magnitude = 0;
    bool overflow = false;
    const std::size_t first = at;
    for (; at < text.size(); ++at)
    {
        const Utf32Char c = text[at];
        const UInt digit = c >= U'0' && c <= U'9'   ? UInt(c - U'0')
                           : c >= U'a' && c <= U'z' ? UInt(c - U'a') + 10
                           : c >= U'A' && c <= U'Z' ? UInt(c - U'A') + 10
                                                    : 36;
        if (digit >= base)
            break;
        magnitude = magnitude * base + digit;
        if (magnitude > ~UInt64(0))
        {
            overflow = true;
            magnitude = ~UInt64(0);
        }
    }
    if (at == first || overflow)
        return false;
    if (isSigned && (negative ? magnitude > (unsigned __int128)1 << 63 : magnitude >= (unsigned __int128)1 << 63))
        return false;
    value = negative ? UInt64(0) - UInt64(magnitude) : UInt64(magnitude);
    used = Int(at);
    return true;
}

Block<const Utf32Char> BlockOf(const std::vector<Utf32Char>& text, std::size_t count)
{
    return Block<const Utf32Char>(text.empty() ? nullptr : text.data(), Int(count));
}

void CheckInteger(const std::vector<Utf32Char>& text, UInt base, bool accept0x, bool isSigned)
{
    Int used = -5;
    const Result<UInt64> read = StringConversion::StringToInteger(BlockOf(text, text.size()), base, accept0x, isSigned, used);
    if (base < 2 || base > 36)
    {
        if (read)
            Fail("a base outside 2 to 36 is refused", std::to_string(base));
        return;
    }
    UInt64 expected = 0;
    Int expectedUsed = 0;
    const bool number = ExpectedInteger(text, base, accept0x, isSigned, expected, expectedUsed);
    if (bool(read) != number)
        Fail("StringToInteger reads exactly the numbers its rules describe",
             "base " + std::to_string(base) + (read ? " read " + std::to_string(read.GetValue()) : " failed"));
    if (!read)
        return;
    if (read.GetValue() != expected || used != expectedUsed)
        Fail("StringToInteger gives the value and used count of its rules",
             std::to_string(read.GetValue()) + " used " + std::to_string(used) + " for " + std::to_string(expected) +
                 " used " + std::to_string(expectedUsed));
    Int again = -5;
    const Result<UInt64> reread = StringConversion::StringToInteger(BlockOf(text, size_t(used)), base, accept0x, isSigned, again);
    if (!reread || reread.GetValue() != read.GetValue() || again != used)
        Fail("an integer read again from the code points it used is the same");
}

void CheckFloat(const std::vector<Utf32Char>& text)
{
    Int used = -5;
    const Result<Float64> read = StringConversion::StringToFloat(BlockOf(text, text.size()), used);
    if (!read)
    {
        if (used != 0)
            Fail("a failed float read uses nothing", std::to_string(used));
        return;
    }
    if (used < 1 || used > Int(text.size()))
        Fail("a float read uses 1 to all code points", std::to_string(used));
    Int again = -5;
    const Result<Float64> reread = StringConversion::StringToFloat(BlockOf(text, size_t(used)), again);
    const Float64 a = read.GetValue();
    if (!reread || again != used ||
        !(reread.GetValue() == a || (std::isnan(a) && std::isnan(reread.GetValue()))))
        Fail("a float read again from the code points it used is the same",
             reread ? std::to_string(reread.GetValue()) + " used " + std::to_string(again) : "failed");
}

String StringOf(const std::vector<Utf32Char>& text)
{
    String string;
    if (!string.SetUtf32(text.empty() ? nullptr : text.data(), Int(text.size())))
        return String();
    return string;
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM(zelvofuzz::SilenceOutput())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    if (size == 0)
        return 0;
    const UInt base = UInt(data[0] & 0x3F) % 40;
    const bool accept0x = (data[0] & 0x40) != 0;
    const bool isSigned = (data[0] & 0x80) != 0;
    String decoded;
    if (!decoded.SetCString(reinterpret_cast<const Char*>(data + 1), Int(size - 1)))
        return 0;
    Utf32CharArray chars;
    if (!decoded.GetUtf32(chars))
        return 0;
    std::vector<Utf32Char> all(chars.begin(), chars.end());
    std::vector<Utf32Char> options, text = all;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == 1)
        {
            options.assign(all.begin(), all.begin() + std::ptrdiff_t(i));
            text.assign(all.begin() + std::ptrdiff_t(i) + 1, all.end());
            break;
        }

    CheckInteger(text, base, accept0x, isSigned);
    CheckInteger(text, 10, true, true);
    CheckFloat(text);

    const String input = StringOf(text);
    const String format = StringOf(options);
    Int64 a = 0;
    Int32 b = 0;
    UInt16 c = 0;
    Int used = -5;
    static_cast<void>(ScanString(input, format, &used, a, b, c));
    if (used < -1 || used > input.GetLength())
        Fail("the scan used no more than the input", std::to_string(used));

    Bool failed = false;
    Int basicUsed = -5;
    static_cast<void>(
        StringConversion::ScanParameterBasic(BlockOf(text, text.size()), isSigned, basicUsed, format, failed));
    if (!failed && (basicUsed < 0 || basicUsed > Int(text.size())))
        Fail("a scanned parameter uses no more than the input", std::to_string(basicUsed));

    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    Int before = 0, after = 0;
    Utf32Char fill = 0;
    PrivateReadFloatFormat(Block<const Char>(bytes.data(), Int(bytes.size())), before, after, fill);
    return 0;
}
