// Fuzz target of the number readers and writers. The input, decoded as UTF-8 into a String (zero bytes included;
// input that does not decode is left alone), goes to the validating readers String::ToInt32/ToInt64/ToUInt32/
// ToUInt64/ToFloat32/ToFloat64 (with and without trailing characters allowed) and to ScanString with the
// formats "@", "@,@" and "@{x}". Besides the sanitizers' own findings it aborts when an answer breaks what
// callers rely on:
// - a failed reader leaves 0 in its variable;
// - an integer read from the text, written with IntToString/UIntToString and read again, is the same integer;
// - a finite float read from the text, written in the shortest form (characters before the point -2) and read
//   again, is the same float, with at most 17 significant digits;
// - ScanString reports no more used characters than the input has (-1 when it stopped early).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zelvo/basearray.h"
#include "zelvo/objectsystem.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::uint8_t* data, std::size_t size, const std::string& detail)
{
    zelvofuzz::FailProperty("number text", property, detail.c_str(), data, size);
}

using zelvofuzz::Utf8Text;

struct Input
{
    const std::uint8_t* data;
    std::size_t size;
};

template <typename T, typename READ, typename WRITE>
void CheckInteger(const Input& input, const String& text, Bool trailing, READ read, WRITE write)
{
    T value = T(1);
    if (!read(text, value, trailing))
    {
        if (value != 0)
            Fail("a failed integer reader left a value", input.data, input.size, std::to_string(value));
        return;
    }
    const String printed = write(value);
    if (printed.IsEmpty())
        return; // memory ran out
    T again = T(1);
    if (!read(printed, again, false) || again != value)
        Fail("an integer does not read back from its text", input.data, input.size, Utf8Text(printed));
}

// The significant digits of a float text: those of its mantissa without leading and trailing zeros.
Int SignificantDigits(const String& text)
{
    std::string digits;
    for (Int i = 0; i < text.GetLength(); ++i)
    {
        const Utf32Char c = text.GetChar(i);
        if (c == U'e' || c == U'E')
            break;
        if (c >= U'0' && c <= U'9')
            digits += char(c);
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    const size_t last = digits.find_last_not_of('0');
    return Int(last - first + 1);
}

template <typename T, typename READ> void CheckFloat(const Input& input, const String& text, Bool trailing, READ read)
{
    T value = T(1);
    if (!read(text, value, trailing))
    {
        if (value != 0)
            Fail("a failed float reader left a value", input.data, input.size, std::to_string(value));
        return;
    }
    if (!std::isfinite(value))
        return;
    const String printed = String::FloatToString(value, -2, 0);
    if (printed.IsEmpty())
        return;
    T again = T(1);
    if (!read(printed, again, false) || again != value)
        Fail("a float does not read back from its shortest text", input.data, input.size, Utf8Text(printed));
    if constexpr (sizeof(T) == 8)
    {
        if (SignificantDigits(printed) > 17)
            Fail("the shortest text has more than 17 significant digits", input.data, input.size, Utf8Text(printed));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The scanner's messages on input it cannot read stay off.
    setenv("g_runUnitTests", "1", 0);
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Input input{data, size};
    // A copy exactly as long as the input, so that a read past it is the sanitizer's to report.
    std::unique_ptr<Char[]> copy(new Char[size + 1]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    String text;
    if (!text.SetCString(copy.get(), Int(size)))
        return 0;

    for (Bool trailing : {false, true})
    {
        CheckInteger<Int64>(input, text, trailing, &String::ToInt64, [](Int64 v) { return String::IntToString(v); });
        CheckInteger<UInt64>(input, text, trailing, &String::ToUInt64, [](UInt64 v) { return String::UIntToString(v); });
        CheckInteger<Int32>(input, text, trailing, &String::ToInt32, [](Int32 v) { return String::IntToString(v); });
        CheckInteger<UInt32>(input, text, trailing, &String::ToUInt32, [](UInt32 v) { return String::UIntToString(v); });
        CheckFloat<Float64>(input, text, trailing, &String::ToFloat64);
        CheckFloat<Float32>(input, text, trailing, &String::ToFloat32);
    }

    const Int length = text.GetLength();
    Int64 a = 0;
    Int32 b = 0;
    Int used[3] = {};
    static_cast<void>(ScanString(text, StringFromCString("@"), &used[0], a));
    static_cast<void>(ScanString(text, StringFromCString("@,@"), &used[1], a, b));
    static_cast<void>(ScanString(text, StringFromCString("@{x}"), &used[2], b));
    for (Int count : used)
        if (count < -1 || count > length)
            Fail("the scan used more than the input", data, size, std::to_string(count));
    return 0;
}
