// The string conversion service: integer and float texts, memory sizes, the "@" format engine with its
// statements and formatters, the kernel's format hook over it, reading numbers from text, scanning text by a
// format, and the table and registration of the service.
//
// Texts are gathered as code points in buffers that live in the call (the heap only for long texts) and become a
// String once, at the end. The only shared state (the "C" locale, the readers' shared errors, the cached line
// end) is written while the process or the object system starts and stops, so every operation may run on any
// thread.
#include "zelvo/stringconversion.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/system.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif
#include "rapidjson/internal/dtoa.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zelvo
{

namespace
{

// Choice blocks inside choice blocks deeper than this are an illegal statement: the engine recurses per level.
constexpr Int MAX_CHOICE_NESTING = 64;
// The characters of a statement number that count, as the statements have always read them.
constexpr Int MAX_STATEMENT_NUMBER_LENGTH = 31;
// Beyond this a float text is no longer a fixed-point integer computation (9223372036854775807 as a double).
constexpr Float64 INTEGER_PATH_LIMIT = 9223372036854775807.0;
// POWERS_OF_TEN ends at 10^19, and a fraction scaled by 10^18 plus its rounding step still fits
// UInt64. AppendFloatText cuts charsAfter to this range on both sides of zero, so AppendFixed can
// index the table with the precision without a check of its own.
constexpr Int MAX_FRACTION_DIGITS = 18;

constexpr Char UPPER_DIGITS[] = "0123456789ABCDEF";

// Entry n holds 10^n, up to 10^19, the largest power of ten below 2^64. DecimalDigitCount reads as
// far as entry 19, because 64 bits give the guess 64 * 1233 / 4096 = 19, so the last entry is
// needed for large magnitudes.
constexpr UInt64 POWERS_OF_TEN[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// Accepts the ASCII digits alone. Callers subtract '0' from what passes here to get the digit's
// value, so digits of other scripts have to stay ordinary text.
inline Bool IsDigit(UInt32 c)
{
    return c >= '0' && c <= '9';
}

// The line is that of the reader that refused the statement, which tells the two statement readers
// apart in the output. The warning stops nothing: the callers go on with what they had read so
// far.
void StatementWarning(Int line)
{
    OutputText(OUTPUT::WARNING | OUTPUT::HEADER, "Illegal formatting statement detected", line, __FILE__);
}

// Code points gathered in the call: INLINE of them inside the object, longer runs on the heap (growing to
// 1.5 times the need, in steps of 256).
template <Int INLINE> class CodePoints
{
public:
    // A fresh object points _data at its own _inline. A member-wise copy would point into the
    // other object's array or share its heap block, which both destructors would then free, so
    // copying is deleted and buffers travel by reference.
    CodePoints() = default;
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;
    ~CodePoints()
    {
        if (_data != _inline)
            System::Free(_data);
    }

    const Utf32Char* Get() const { return _data; }
    Utf32Char* Get() { return _data; }
    Int GetCount() const { return _count; }
    void Clear() { _count = 0; }
    // Sets the count without checking or filling anything. AppendPrinted uses it to shorten the
    // text after editing it in place; a count beyond what was written would expose indeterminate
    // entries.
    void SetCount(Int count) { _count = count; }

    // Makes room for n more entries. On failure the contents, the count and the storage stay as
    // they were. On success the storage may have moved, so pointers taken from Get() before the
    // call no longer hold, and the source of an Append must not lie in this same object.
    [[nodiscard]] Bool Reserve(Int n)
    {
        if (n <= _capacity - _count)
            return true;
        // The bound of 2^40 entries keeps the arithmetic of the next step, half as much again and
        // then four bytes per entry, far from overflowing Int.
        Int needed;
        if (n < 0 || __builtin_add_overflow(_count, n, &needed) || needed > (Int(1) << 40))
            return false;
        // A need of 257 gives (257 + 128 + 255) / 256 * 256 = 512 entries, and a need of 1000
        // gives 1536. Growing by half keeps the copying cost of repeated single appends low.
        Int capacity = needed <= 256 ? 256 : (needed + needed / 2 + 255) / 256 * 256;
        auto* data = static_cast<Utf32Char*>(System::Alloc(capacity * Int(sizeof(Utf32Char)), ZELVO_SOURCE_LOCATION));
        if (!data)
            return false;
        // The old entries are copied before the old block is released, and a refused allocation
        // has already returned above, so the text gathered so far is not lost on either path.
        if (_count > 0)
            std::memcpy(data, _data, size_t(_count) * sizeof(Utf32Char));
        if (_data != _inline)
            System::Free(_data);
        _data = data;
        _capacity = capacity;
        return true;
    }
    [[nodiscard]] Bool Append(Utf32Char c)
    {
        if (_count == _capacity && !Reserve(1))
            return false;
        _data[_count++] = c;
        return true;
    }
    [[nodiscard]] Bool Append(const Utf32Char* chars, Int n)
    {
        if (n <= 0)
            return true;
        if (!Reserve(n))
            return false;
        std::memcpy(_data + _count, chars, size_t(n) * sizeof(Utf32Char));
        _count += n;
        return true;
    }
    // Bytes taken as code points 0..255 (the texts made here are ASCII).
    [[nodiscard]] Bool AppendBytes(const Char* bytes, Int n)
    {
        if (n <= 0)
            return true;
        if (!Reserve(n))
            return false;
        // The step through UChar matters where Char is signed: byte 0xE9 has to become code point
        // 0xE9, not a sign-extended 0xFFFFFFE9.
        for (Int i = 0; i < n; ++i)
            _data[_count + i] = Utf32Char(UChar(bytes[i]));
        _count += n;
        return true;
    }
    [[nodiscard]] Bool AppendRun(Utf32Char c, Int n)
    {
        if (n <= 0)
            return true;
        if (!Reserve(n))
            return false;
        for (Int i = 0; i < n; ++i)
            _data[_count + i] = c;
        _count += n;
        return true;
    }
    // The characters of a string record, whatever its width.
    [[nodiscard]] Bool AppendString(const String& text)
    {
        // The record is read through its raw data: four-byte characters are copied in one block,
        // narrower ones are widened one by one. A string without characters or without data
        // appends nothing and counts as success.
        StringInternalData data = text.GetInternalData();
        if (data.count <= 0 || !data.data)
            return true;
        if (data.bytesPerChar == 4)
            return Append(static_cast<const Utf32Char*>(data.data), data.count);
        if (!Reserve(data.count))
            return false;
        Utf32Char* out = _data + _count;
        if (data.bytesPerChar == 2)
        {
            const auto* units = static_cast<const Utf16Char*>(data.data);
            for (Int i = 0; i < data.count; ++i)
                out[i] = Utf32Char(units[i]);
        }
        else
        {
            const auto* bytes = static_cast<const UChar*>(data.data);
            for (Int i = 0; i < data.count; ++i)
                out[i] = Utf32Char(bytes[i]);
        }
        _count += data.count;
        return true;
    }
    void EraseFront(Int n)
    {
        if (n <= 0)
            return;
        if (n > _count)
            n = _count;
        std::memmove(_data, _data + n, size_t(_count - n) * sizeof(Utf32Char));
        _count -= n;
    }
    void Erase(Int index)
    {
        if (index < 0 || index >= _count)
            return;
        std::memmove(_data + index, _data + index + 1, size_t(_count - index - 1) * sizeof(Utf32Char));
        --_count;
    }
    // An empty buffer resets the result instead of storing zero characters. A false return means
    // that the string could not take the text, which callers pass on as a failed operation.
    [[nodiscard]] Bool ToString(String& result) const
    {
        if (_count == 0)
        {
            result.Reset();
            return true;
        }
        return static_cast<Bool>(result.SetUtf32(_data, _count));
    }

private:
    // Left without an initializer, so making a CodePoints<256> does not clear a kilobyte per call.
    // Entries from _count onwards are indeterminate and must be written before they are read.
    Utf32Char _inline[INLINE];
    Utf32Char* _data = _inline;
    Int _count = 0;
    Int _capacity = INLINE;
};

// A statement number as the C library's atol reads it (optional "-", digits up to the first other character),
// of at most 31 characters, saturated far above any width that is accepted.
Int ParseStatementNumber(const Char* text, Int length)
{
    // The cut happens before the sign is looked at, so a "-" uses up one of the 31 characters.
    if (length > MAX_STATEMENT_NUMBER_LENGTH)
        length = MAX_STATEMENT_NUMBER_LENGTH;
    Int i = 0;
    Bool negative = false;
    if (i < length && text[i] == '-')
    {
        negative = true;
        ++i;
    }
    constexpr Int SATURATED = Int(1) << 40;
    Int value = 0;
    for (; i < length && IsDigit(UChar(text[i])); ++i)
    {
        // Once the value has reached 2^40 further digits are skipped instead of multiplied in. A
        // value still below that bound times ten stays under 1.1 * 10^13, so the step cannot
        // overflow, and the clamp after the loop brings the result back to 2^40.
        if (value < SATURATED)
            value = value * 10 + (text[i] - '0');
    }
    if (value > SATURATED)
        value = SATURATED;
    return negative ? -value : value;
}

// Decimal digits written backwards from end; answers the first digit.
// The two-digit texts of 00 ... 99, for writing a pair of digits per division.
constexpr char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

void WritePair(Char* out, UInt32 value)
{
    // The value must be below 100, since it picks two bytes of DIGIT_PAIRS directly: 42 takes the
    // bytes at offsets 84 and 85, the text "42".
    std::memcpy(out, DIGIT_PAIRS + 2 * value, 2);
}

// The eight digits of a value below 10^8, leading zeros kept: two halves of four digits, independent of each
// other, in 32-bit arithmetic.
void WriteEightDigits(Char* out, UInt32 value)
{
    // 12345678 splits into 1234 and 5678, which then give the pairs 12, 34, 56 and 78. A value
    // such as 42 gives 00000042, which WriteDecimal needs for the groups behind the leading one.
    UInt32 high = value / 10000;
    UInt32 low = value - high * 10000;
    WritePair(out, high / 100);
    WritePair(out + 2, high % 100);
    WritePair(out + 4, low / 100);
    WritePair(out + 6, low % 100);
}

// The caller supplies the end of the space, with room for up to 20 digits in front of it. No
// terminating zero is written; the text runs from the returned pointer to end.
Char* WriteDecimal(Char* end, UInt64 magnitude)
{
    // Eight digits per 64-bit division, the rest (below 10^8) in 32-bit steps of two digits.
    while (magnitude >= 100000000)
    {
        // For 1234567890123 the quotient is 12345 and the remainder 67890123, written as one group
        // of eight. The 32-bit loop then puts 45 and 23 in front of it, and the final step the
        // single digit 1.
        UInt64 quotient = magnitude / 100000000;
        end -= 8;
        WriteEightDigits(end, UInt32(magnitude - quotient * 100000000));
        magnitude = quotient;
    }
    UInt32 rest = UInt32(magnitude);
    while (rest >= 100)
    {
        UInt32 quotient = rest / 100;
        end -= 2;
        WritePair(end, rest - quotient * 100);
        rest = quotient;
    }
    if (rest >= 10)
    {
        end -= 2;
        WritePair(end, rest);
    }
    else
    {
        *--end = Char('0' + rest);
    }
    return end;
}

// The number of decimal digits of a magnitude (1 for 0): the bit count gives the count or one less, a
// comparison with the power of ten decides (below 8 there is one digit).
Int DecimalDigitCount(UInt64 magnitude)
{
    // 1233 / 4096 is just below log10(2): the guess is the floor of log10(2^bits), for bits up to 64.
    Int bits = 64 - __builtin_clzll(magnitude | 1);
    // Both 999 and 1000 have 10 bits, so the guess is 12330 >> 12 = 3 for each. The comparison
    // with 10^3 then settles it: 999 has 3 digits, 1000 has 4.
    Int guess = (bits * 1233) >> 12;
    return guess + (guess == 0 || magnitude >= POWERS_OF_TEN[guess] ? 1 : 0);
}

// Signed or unsigned decimal text of the value bits, written straight into out; answers the length (at most 20).
Int DecimalText(Char* out, UInt64 bits, Bool isSigned)
{
    // The negation of the magnitude is the two's complement one; the smallest Int64 included.
    Bool negative = isSigned && Int64(bits) < 0;
    // For the smallest Int64 the bits are 2^63, and 0 - 2^63 in unsigned arithmetic is 2^63 again,
    // the right magnitude, where negating the signed value would overflow.
    UInt64 magnitude = negative ? UInt64(0) - bits : bits;
    // Counting the digits first lets WriteDecimal put them in their final place. For -120 the
    // length is 3 + 1 = 4, the digits fill out[1] to out[3] and the sign goes into out[0], with
    // nothing to move afterwards.
    Int length = DecimalDigitCount(magnitude) + (negative ? 1 : 0);
    WriteDecimal(out + length, magnitude);
    if (negative)
        out[0] = '-';
    return length;
}

// Upper-case hexadecimal of the lowest digits digits of value, leading zeros kept.
void HexDigits(Char* out, UInt64 value, Int digits)
{
    // Filling from the right drops whatever lies above the requested digits: 0x12345 with four
    // digits gives "2345", and 0x2A with four digits gives "002A".
    for (Int i = digits - 1; i >= 0; --i, value >>= 4)
        out[i] = UPPER_DIGITS[value & 15];
}

// ------------------------------------------------------------------------------------------------------------
// Float texts
// ------------------------------------------------------------------------------------------------------------

// The "C" locale of the printf path, made once; null when it cannot be made (the process locale serves then).
locale_t GetCLocale()
{
    // The function-local static makes the locale once, even when several threads arrive together.
    // It is not released, so it stays usable for texts formatted late in the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

// snprintf with the point as decimal separator, whatever the process locale.
[[gnu::format(printf, 3, 0)]] int PrintInCLocale(Char* buffer, size_t size, const Char* format, int width,
                                                 int precision, Float64 value)
{
    // uselocale switches the calling thread alone, so other threads keep their locale. The
    // previous one has to be put back before returning, or later C library calls on this thread
    // would run in the "C" locale.
    locale_t c = GetCLocale();
    locale_t previous = c ? uselocale(c) : locale_t(0);
    int length = std::snprintf(buffer, size, format, width, precision, value);
    if (c)
        uselocale(previous);
    return length;
}

template <Int N> [[nodiscard]] Bool AppendShortest(CodePoints<N>& out, Float64 value)
{
    // The comparison holds for -0.0 as well, so both zeros give "0.0" without a sign.
    if (value == 0)
        return out.AppendBytes("0.0", 3);
    Char buffer[40];
    Char* end = rapidjson::internal::dtoa(value, buffer);
    return out.AppendBytes(buffer, Int(end - buffer));
}

// The text through the C library: exponent form, or values beyond the integer path.
template <Int N>
[[nodiscard]] Bool AppendPrinted(CodePoints<N>& out, Float64 value, Int charsBefore, Int charsAfter, Bool exponent,
                                 Utf32Char fill, Int precision)
{
    // b is the share of the width in front of the point; the exponent form uses 4 whatever
    // charsBefore says. charsBefore 5 with charsAfter 2 gives the width 5 + 2 + 1 = 8. With
    // charsAfter 0 there is no point, so one is taken off and the width comes out as 4 + 0 + 1 =
    // 5.
    Int b = exponent ? 4 : (charsBefore > 0 ? charsBefore : 0);
    if (charsAfter == 0)
        --b;
    Int width = b + precision + 1;
    if (width < 0)
        width = 0;
    const Char* format = exponent ? "%*.*e" : "%*.*f";
    Char stack[512];
    Char* text = stack;
    int length = PrintInCLocale(stack, sizeof(stack), format, int(width), int(precision), value);
    if (length < 0)
        return true;
    // snprintf answers the length of the full text even when it had to cut it. A length equal to
    // the buffer size is already cut, because the terminating zero needs a place too, hence the
    // comparison with >=.
    if (size_t(length) >= sizeof(stack))
    {
        // The magnitude (up to 309 integer digits), the width and the precision decide the size.
        text = static_cast<Char*>(System::Alloc(Int(length) + 1, ZELVO_SOURCE_LOCATION));
        if (!text)
            return false;
        length = PrintInCLocale(text, size_t(length) + 1, format, int(width), int(precision), value);
    }
    Int n = length;
    if (exponent)
    {
        // "e+05" becomes "e+5", "e+00" "e+0"; at least one digit stays.
        for (Int i = 0; i < n; ++i)
        {
            if (text[i] != 'e')
                continue;
            Int digits = i + 1;
            if (digits < n && (text[digits] == '+' || text[digits] == '-'))
                ++digits;
            Int zeros = 0;
            while (digits + zeros < n - 1 && text[digits + zeros] == '0')
                ++zeros;
            if (zeros > 0)
            {
                std::memmove(text + digits, text + digits + zeros, size_t(n - digits - zeros));
                n -= zeros;
            }
            break;
        }
    }
    // From here the text is edited inside out, from start to its end. What was in out before
    // belongs to earlier text and must not be touched, so all indexes below are relative to start.
    Int start = out.GetCount();
    Bool ok = out.AppendBytes(text, n);
    if (text != stack)
        System::Free(text);
    if (!ok)
        return false;
    Utf32Char* chars = out.Get() + start;
    Int count = out.GetCount() - start;
    Int blanks = 0;
    while (blanks < count && chars[blanks] == ' ')
        ++blanks;
    // printf pads with blanks, so the leading blanks are overwritten with the fill afterwards.
    // They stand in front of a minus sign, and so does the fill that replaces them.
    if (b != 0)
    {
        for (Int i = 0; i < blanks; ++i)
            chars[i] = fill;
    }
    else if (blanks > 0)
    {
        std::memmove(chars, chars + blanks, size_t(count - blanks) * sizeof(Utf32Char));
        count -= blanks;
    }
    // A negative charsAfter means at most that many digits. In "1.500e+5" the fraction ends at
    // index 5 and last moves back to 3, which leaves "1.5e+5". In "2.000" no digit survives, so
    // the point goes as well and "2" remains.
    if (charsAfter < 0)
    {
        Int point = -1;
        Int fractionEnd = count;
        for (Int i = 0; i < count; ++i)
        {
            if (chars[i] == '.')
                point = i;
            else if (chars[i] == 'e')
            {
                fractionEnd = i;
                break;
            }
        }
        if (point >= 0)
        {
            Int last = fractionEnd;
            while (last - 1 > point && chars[last - 1] == '0')
                --last;
            if (last - 1 == point)
                --last;
            std::memmove(chars + last, chars + fractionEnd, size_t(count - fractionEnd) * sizeof(Utf32Char));
            count -= fractionEnd - last;
        }
    }
    // A tiny negative value can round to a zero that still has its sign; with the fraction gone
    // that would read "-0".
    if (count == 2 && chars[0] == '-' && chars[1] == '0')
    {
        chars[0] = '0';
        count = 1;
    }
    out.SetCount(start + count);
    return true;
}

// The fixed-point text from integer arithmetic on the integer part and the scaled fraction.
template <Int N>
[[nodiscard]] Bool AppendFixed(CodePoints<N>& out, Float64 value, Int charsBefore, Int charsAfter, Utf32Char fill,
                               Int precision)
{
    // 3.14159 with precision 3 gives integer 3 and scaled 141.59, so fraction is 141 and rest
    // 0.59, which rounds up to 142 and "3.142". The magnitude must fit UInt64 here;
    // AppendFloatText sends larger values to AppendPrinted.
    Float64 magnitude = std::fabs(value);
    UInt64 integer = UInt64(magnitude);
    UInt64 scale = POWERS_OF_TEN[precision];
    Float64 scaled = (magnitude - Float64(integer)) * Float64(scale);
    UInt64 fraction = UInt64(scaled);
    Float64 rest = scaled - Float64(fraction);
    // Ties go to the even neighbour, except that a zero fraction rounds up (2.5 with no digits gives 3).
    if (rest > 0.5 || (rest == 0.5 && (fraction == 0 || (fraction & 1) != 0)))
        ++fraction;
    // Rounding can carry into the integer part: 1.9996 with precision 3 scales to 999.6 and rounds
    // to 1000, which is the whole scale, so the result becomes 2 with fraction 0. With precision 0
    // the scale is 1, and any rounding up takes this path.
    if (fraction >= scale)
    {
        ++integer;
        fraction = 0;
    }
    Bool negative = value < 0;
    Char digits[24];
    Char* digitsEnd = digits + sizeof(digits);
    Char* first = WriteDecimal(digitsEnd, integer);
    Int integerDigits = Int(digitsEnd - first);
    // The sign counts as one of the characters before the point. The result is zero or negative
    // when the number is as wide as asked or wider, and then no fill is written; digits are not
    // cut to fit.
    Int k = charsBefore - integerDigits - (negative ? 1 : 0);
    Bool hasFraction = !(charsAfter == 0 || (charsAfter < 0 && fraction == 0));
    // Taken before the digit loop below divides the fraction down to 0.
    const Bool allZero = integer == 0 && (!hasFraction || fraction == 0);
    Int fractionDigits = precision;
    if (hasFraction && charsAfter < 0)
    {
        // Fraction 500 with precision 3 becomes 5 with one digit. A zero fraction does not get
        // here, because hasFraction is false for it when charsAfter is negative.
        while (fraction % 10 == 0 && fractionDigits > 0)
        {
            fraction /= 10;
            --fractionDigits;
        }
    }
    Int start = out.GetCount();
    if (k > 0 && !out.AppendRun(fill, k))
        return false;
    if (negative && !out.Append(U'-'))
        return false;
    if (!out.AppendBytes(first, integerDigits))
        return false;
    if (hasFraction)
    {
        Char fractionText[24];
        // The digits are filled from the right over the full fractionDigits, so leading zeros of
        // the fraction survive: fraction 5 with two digits is written as "05", giving 1.05 and not
        // 1.5.
        for (Int i = fractionDigits - 1; i >= 0; --i, fraction /= 10)
            fractionText[i] = Char('0' + fraction % 10);
        if (!out.Append(U'.') || !out.AppendBytes(fractionText, fractionDigits))
            return false;
    }
    if (out.GetCount() - start >= 2)
    {
        if (negative && allZero)
        {
            // "-0.00" is "0.00"; the sign goes, wherever the fill put it.
            Int sign = start + (k > 0 ? k : 0);
            out.Erase(sign);
        }
        else if (k >= 0 && out.Get()[start] == ' ')
        {
            out.Erase(start);
        }
    }
    return true;
}

template <Int N>
[[nodiscard]] Bool AppendFloatText(CodePoints<N>& out, Float64 value, Int charsBefore, Int charsAfter, Bool exponent,
                                   Utf32Char fill)
{
    // These texts carry no sign, fill or width, so negative infinity gives "inf" too. They have to
    // be dealt with before AppendFixed, whose conversion to UInt64 has no defined result for them.
    if (std::isnan(value))
        return out.AppendBytes("nan", 3);
    if (std::isinf(value))
        return out.AppendBytes("inf", 3);
    // -2 is the mark ReadFloatStatement sets for "*". It outranks the exponent flag, the fill and
    // charsAfter.
    if (charsBefore == -2)
        return AppendShortest(out, value);
    // A width beyond the limit counts as no width at all instead of being cut to the limit.
    if (charsBefore > FORMAT_STATEMENT_WIDTH_LIMIT)
        charsBefore = -1;
    if (charsAfter > MAX_FRACTION_DIGITS)
        charsAfter = MAX_FRACTION_DIGITS;
    if (charsAfter < -MAX_FRACTION_DIGITS)
        charsAfter = -MAX_FRACTION_DIGITS;
    Int precision = charsAfter < 0 ? -charsAfter : charsAfter;
    // Above this limit the integer part may no longer fit the 64-bit arithmetic of AppendFixed, so
    // the C library writes the digits. The exponent form goes there for values of any size.
    if (exponent || std::fabs(value) > INTEGER_PATH_LIMIT)
        return AppendPrinted(out, value, charsBefore, charsAfter, exponent, fill, precision);
    return AppendFixed(out, value, charsBefore, charsAfter, fill, precision);
}

// The float statement: numbers for the characters before and after the point, "." once, a quoted fill, "*" alone
// for the shortest form. An illegal character ends the reading with the warning; what was read stays.
void ReadFloatStatement(Block<const Char> statement, Int& charsBefore, Int& charsAfter, Utf32Char& fill)
{
    const Char* s = statement.GetFirst();
    Int n = statement.GetCount();
    if (!s || n <= 0)
        return;
    if (n == 1 && s[0] == '*')
    {
        charsBefore = -2;
        return;
    }
    Bool warn = false;
    Int pending = -1;
    auto takePending = [&](Int endIndex)
    {
        if (pending < 0)
            return;
        // Where a number starts decides its meaning: at index 0 it is charsBefore, anywhere later
        // charsAfter. In "5.2" the 5 starts at 0 and the 2 at index 2, giving 5 and 2; ".-3"
        // leaves charsBefore alone and sets charsAfter to -3, at most three digits.
        Int number = ParseStatementNumber(s + pending, endIndex - pending);
        if (pending == 0)
        {
            if (number > FORMAT_STATEMENT_WIDTH_LIMIT)
                warn = true;
            else
                charsBefore = number;
        }
        else
        {
            charsAfter = number;
        }
        pending = -1;
    };
    Bool point = false;
    Int i = 0;
    for (; i < n; ++i)
    {
        Char c = s[i];
        // A "-" belongs to the run of a number wherever it stands. "5-3" is therefore one run,
        // which ParseStatementNumber reads as 5 because it stops at the second sign.
        if (c == '-' || IsDigit(UChar(c)))
        {
            if (pending < 0)
                pending = i;
            continue;
        }
        takePending(i);
        if (c == '.' && !point)
        {
            point = true;
            continue;
        }
        // The fill is exactly one byte between two quotes. A character that takes several bytes in
        // UTF-8 does not match this pattern and ends the reading as illegal.
        if (c == '\'' && i + 2 < n && s[i + 2] == '\'')
        {
            fill = Utf32Char(UChar(s[i + 1]));
            i += 2;
            continue;
        }
        break;
    }
    if (i < n)
        warn = true;
    else
        takePending(n);
    if (warn)
        StatementWarning(__LINE__);
}

String FloatText(Float64 value, Int charsBefore, Int charsAfter, Bool exponent, Utf32Char fill,
                 const FormatStatement* statement)
{
    // A statement, even one without entries, replaces all the formatting arguments. The engine
    // passes a statement for each placeholder, so 1.5 under a bare "@" is written with three fixed
    // digits as "1.500", while ToString without a statement asks for at most three and gives
    // "1.5".
    if (statement)
    {
        charsBefore = -1;
        charsAfter = 3;
        fill = U' ';
        exponent = false;
        ReadFloatStatement(FormatStatement::FindText(statement, "float"), charsBefore, charsAfter, fill);
    }
    CodePoints<64> text;
    String result;
    // Short of memory: no string at all, not an empty one.
    if (!AppendFloatText(text, value, charsBefore, charsAfter, exponent, fill) || !text.ToString(result))
        return String();
    return result;
}

// ------------------------------------------------------------------------------------------------------------
// Memory sizes
// ------------------------------------------------------------------------------------------------------------

template <Int N> [[nodiscard]] Bool AppendMemorySize(CodePoints<N>& out, Int size, Bool units1024)
{
    const Char* unit;
    Float64 quotient;
    if (units1024)
    {
        // The upper bounds are inclusive: 1024 is still "1024 bytes" and 1048576 is "1024.00 KiB".
        // Negative sizes fall into the first case and keep their sign, as in "-5 bytes". No
        // quotient is set there, and the branch without a unit does not read it.
        if (size <= 1024)
            unit = nullptr;
        else if (size <= 1048576)
            unit = " KiB", quotient = Float64(size) / 1024.0;
        else if (size <= 1073741824)
            unit = " MiB", quotient = Float64(size / 1024) / 1024.0;
        else
            unit = " GiB", quotient = Float64(size / 1048576) / 1024.0;
    }
    else
    {
        if (size <= 1000)
            unit = nullptr;
        else if (size <= 1000000)
            unit = " KB", quotient = Float64(size) / 1000.0;
        else if (size <= 1000000000)
            unit = " MB", quotient = Float64(size) / 1000000.0;
        else
            unit = " GB", quotient = Float64(size) / 1000000000.0;
    }
    if (!unit)
    {
        Char digits[24];
        Int length = DecimalText(digits, UInt64(size), true);
        return out.AppendBytes(digits, length) && out.AppendBytes(" bytes", 6);
    }
    // Two fixed digits and no width: 1536 in units of 1024 is 1.5 and becomes "1.50 KiB", 1500 in
    // units of 1000 becomes "1.50 KB".
    return AppendFixed(out, quotient, 0, 2, U'0', 2) && out.AppendBytes(unit, Int(std::strlen(unit)));
}

// ------------------------------------------------------------------------------------------------------------
// Integer texts
// ------------------------------------------------------------------------------------------------------------

// An integer text: fillCount fill characters, then the body (ASCII); or one character ("c").
struct IntegerText
{
    // Holds the longest body made here, which is a decimal, 16 hexadecimal digits or a memory
    // size. Runs of fill are kept as a count in fillCount, so a large width needs no room in it.
    Char body[96];
    Int length = 0;
    Utf32Char fill = U' ';
    Int fillCount = 0;
    Bool single = false;
    Utf32Char character = 0;
};

void PlainDecimal(IntegerText& text, UInt64 bits, Bool isSigned)
{
    text.length = DecimalText(text.body, bits, isSigned);
}

// The text of an integer statement, read left to right: a number (digits, "-") is the width, the last one wins;
// "x"/"X" hexadecimal with 2 * size digits, "y"/"Y" without leading zeros (the last letter wins); "m"/"M" a
// memory size in units of 1024/1000; "'c'" the fill; "c" first: the character of that code; "s": that many
// blanks. Anything else ends the reading with the warning, and the text is made from what was read.
void StatementText(IntegerText& text, UInt64 bits, Bool isSigned, Int size, Block<const Char> statement,
                   Char defaultForm)
{
    const Char* s = statement.GetFirst();
    Int n = s ? statement.GetCount() : 0;
    // size is the byte width of the original value and decides how many hexadecimal digits are
    // written. A value outside 1 to 8 is taken as 8, which keeps 2 * size within the 16 digits
    // produced below.
    if (size < 1 || size > 8)
        size = 8;
    Int width = 0;
    Bool hasWidth = false;
    Char form = defaultForm;
    Bool memory = false;
    Bool units1024 = false;
    Bool warn = false;
    Int pending = -1;
    auto takePending = [&](Int endIndex)
    {
        if (pending < 0)
            return;
        Int number = ParseStatementNumber(s + pending, endIndex - pending);
        pending = -1;
        // A width that is too large also cancels a smaller one read earlier. The reading goes on
        // behind it, so letters that follow still count.
        if (number > FORMAT_STATEMENT_WIDTH_LIMIT)
        {
            warn = true;
            hasWidth = false;
            return;
        }
        width = number;
        hasWidth = true;
    };
    Int i = 0;
    for (; i < n; ++i)
    {
        Char c = s[i];
        if (c == '-' || IsDigit(UChar(c)))
        {
            if (pending < 0)
                pending = i;
            continue;
        }
        takePending(i);
        // In "'0'4" the quoted fill is read first and the 4 ends the statement as the width, so 7
        // becomes "0007". Writing "04" is just the width 4 with the blank fill, because the
        // leading zero is part of the number.
        if (c == 'x' || c == 'X' || c == 'y' || c == 'Y')
        {
            form = c;
            continue;
        }
        if (c == 'm' || c == 'M')
        {
            memory = true;
            units1024 = c == 'm';
            continue;
        }
        if (c == '\'' && i + 2 < n && s[i + 2] == '\'')
        {
            text.fill = Utf32Char(UChar(s[i + 1]));
            i += 2;
            continue;
        }
        // Valid as the first character alone; a "c" further on is illegal. The return skips width
        // and fill, so the text is exactly one code point, taken from the low 32 bits of the
        // value.
        if (c == 'c' && i == 0)
        {
            text.single = true;
            text.character = Utf32Char(UInt32(bits));
            return;
        }
        if (c == 's')
        {
            // The value itself is the number of blanks: 3 gives three blanks and no digits,
            // because length stays 0. A negative value gives none, and one above the limit gives
            // none plus the warning.
            Int count =
                isSigned && Int64(bits) < 0 ? 0 : (bits > UInt64(FORMAT_STATEMENT_WIDTH_LIMIT) ? -1 : Int(bits));
            text.fill = U' ';
            if (count < 0)
                StatementWarning(__LINE__);
            else
                text.fillCount = count;
            return;
        }
        break;
    }
    if (i < n)
        warn = true;
    else
        takePending(n);
    // Asking for hexadecimal and a memory size together is reported, and the hexadecimal form wins
    // because it is tested first below. HexText passes 'x' as its default form, so a memory letter
    // meets this case there as well.
    if (form && memory)
        warn = true;
    if (warn)
        StatementWarning(__LINE__);

    if (form)
    {
        Char all[16];
        HexDigits(all, bits, 16);
        // A signed value arrives sign-extended to 64 bits, so the digits are taken from the right
        // end of all 16. An Int32 of -1 with size 4 gives "ffffffff" for "x", and 255 gives
        // "000000ff", or "ff" for "y".
        Int digits = 2 * size;
        const Char* first = all + 16 - digits;
        if (form == 'y' || form == 'Y')
        {
            while (digits > 1 && *first == '0')
            {
                ++first;
                --digits;
            }
        }
        for (Int d = 0; d < digits; ++d)
        {
            Char c = first[d];
            text.body[d] = (form == 'x' || form == 'y') && c >= 'A' ? Char(c - 'A' + 'a') : c;
        }
        text.length = digits;
    }
    else if (memory)
    {
        CodePoints<96> sizeText;
        if (AppendMemorySize(sizeText, Int(bits), units1024))
        {
            for (Int d = 0; d < sizeText.GetCount(); ++d)
                text.body[d] = Char(sizeText.Get()[d]);
            text.length = sizeText.GetCount();
        }
    }
    else
    {
        PlainDecimal(text, bits, isSigned);
    }
    // The width is a minimum, so a longer text is kept whole. A negative width compares below
    // every length and adds nothing.
    if (hasWidth && width > text.length)
        text.fillCount = width - text.length;
}

// The integer text of a value under the statement's "int" option (plain decimal without one).
void MakeIntegerText(IntegerText& text, UInt64 bits, Bool isSigned, Int size, const FormatStatement* statement)
{
    // FindText falls back to the entry without a key, so "@{x}" and "@{int:x}" reach the same
    // statement text. An empty option text means plain decimal.
    Block<const Char> options = statement ? FormatStatement::FindText(statement, "int") : Block<const Char>();
    if (options.GetFirst() && options.GetCount() > 0)
        StatementText(text, bits, isSigned, size, options, 0);
    else
        PlainDecimal(text, bits, isSigned);
}

template <Int N> [[nodiscard]] Bool AppendIntegerText(CodePoints<N>& out, const IntegerText& text)
{
    if (text.single)
        return out.Append(text.character);
    return out.AppendRun(text.fill, text.fillCount) && out.AppendBytes(text.body, text.length);
}

Result<void> AppendIntegerToString(String& target, const IntegerText& text)
{
    if (!text.single && text.fillCount == 0)
    {
        // The common case, plain ASCII digits: written straight into the string's storage at its width, unless
        // the string's append slot was replaced (then through that slot, widened once).
        if (text.length == 0)
            return OK;
        // Writing into the record directly is allowed only while the interface still points at the
        // kernel's own AppendChars. A replaced slot has to see the append, so the digits are
        // widened and go through target.Append instead.
        if (detail::LoadSlot(StringInterface::_table.AppendChars) == &XStringImpl::AppendChars)
        {
            XStringImpl* record = String::MakeWritable(target);
            if (!record || !record->AppendAscii(text.body, text.length))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            return OK;
        }
        Utf32Char wide[sizeof(text.body)];
        for (Int i = 0; i < text.length; ++i)
            wide[i] = Utf32Char(UChar(text.body[i]));
        return target.Append(wide, text.length);
    }
    CodePoints<128> chars;
    if (!AppendIntegerText(chars, text))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (chars.GetCount() == 0)
        return OK;
    return target.Append(chars.Get(), chars.GetCount());
}

Result<void> AppendIntegerToCString(CString& target, const IntegerText& text)
{
    // A single character takes the route over a String even when it is ASCII; digits with an ASCII
    // fill are already valid UTF-8 and are appended as bytes.
    Bool ascii = !text.single && (text.fillCount == 0 || text.fill < 0x80);
    if (ascii)
    {
        if (text.fillCount > 0)
        {
            // The fill is written in blocks of 256 bytes, so a wide fill needs no allocation of
            // its own. 600 characters go out as 256, 256 and 88. An append that fails part way
            // leaves the blocks before it in the target.
            Char run[256];
            std::memset(run, int(text.fill), sizeof(run));
            for (Int left = text.fillCount; left > 0; left -= Int(sizeof(run)))
            {
                Result<void> appended = target.Append(run, left < Int(sizeof(run)) ? left : Int(sizeof(run)));
                if (!appended)
                    return appended;
            }
        }
        return target.Append(text.body, text.length);
    }
    // A fill or a character beyond ASCII is written as UTF-8, as the string's encoding writes it.
    String wide;
    Result<void> made = AppendIntegerToString(wide, text);
    if (!made)
        return made;
    BaseArray<Char> bytes;
    Result<void> encoded = wide.GetCString(bytes);
    if (!encoded)
        return encoded;
    return target.Append(bytes.GetFirst(), bytes.GetCount());
}

String HexText(UInt64 value, Int digits, Bool prefix, Bool allDigits, const FormatStatement* statement)
{
    // A statement decides the whole form, and prefix and allDigits are ignored. The size is digits
    // / 2, so 8 digits stand for 4 bytes, and the default form 'x' gives lower case where the path
    // without a statement writes upper case.
    if (statement)
    {
        IntegerText text;
        Block<const Char> options = FormatStatement::FindText(statement, "int");
        StatementText(text, value, false, digits / 2, options, 'x');
        String result;
        static_cast<void>(AppendIntegerToString(result, text));
        return result;
    }
    // The digits start two places in, which leaves room for the prefix in front of them.
    Char buffer[20] = {'0', 'x'};
    HexDigits(buffer + 2, value, digits);
    Char* first = buffer + 2;
    if (!allDigits)
    {
        // At least one digit stays, so 0 gives "0". For 0x1F with 8 digits first ends on "1F"; the
        // prefix then overwrites the two zeros just before it, giving "0x1F" without moving the
        // digits.
        while (digits > 1 && *first == '0')
        {
            ++first;
            --digits;
        }
    }
    if (prefix)
    {
        first -= 2;
        digits += 2;
        first[0] = '0';
        first[1] = 'x';
    }
    CodePoints<24> chars;
    String result;
    if (chars.AppendBytes(first, digits))
        static_cast<void>(chars.ToString(result));
    return result;
}

// ------------------------------------------------------------------------------------------------------------
// Format statements
// ------------------------------------------------------------------------------------------------------------

constexpr Int STATEMENT_BUCKETS = 8;

// Header and both texts share one allocation, so freeing the entry frees everything. Key() starts
// right behind the header and Value() lies behind the key and its zero, so keyLength has to be set
// before Value() is used.
struct StatementEntry
{
    StatementEntry* next;
    UInt64 hash;
    Int keyLength;
    Int valueLength;
    // key bytes, zero, value bytes, zero

    Char* Key() { return reinterpret_cast<Char*>(this + 1); }
    const Char* Key() const { return reinterpret_cast<const Char*>(this + 1); }
    const Char* Value() const { return Key() + keyLength + 1; }
};

// The multiplication may wrap, which unsigned arithmetic allows. "int" gives (105 * 31 + 110) * 31
// + 116 = 104431 and bucket 7; the empty key gives 0 and bucket 0.
UInt64 StatementKeyHash(const Char* key, Int length)
{
    UInt64 h = 0;
    for (Int i = 0; i < length; ++i)
        h = h * 31 + UInt64(UChar(key[i]));
    return h;
}

} // namespace

// Allocated cleared, so a new record starts with eight empty chains and count 0. The bucket number
// is not stored with the entries, as it follows from each entry's hash.
struct FormatStatement::Record
{
    StatementEntry* buckets[STATEMENT_BUCKETS];
    Int count;
};

namespace
{

const StatementEntry* FindEntry(const FormatStatement::Record* record, const Char* key, Int length)
{
    if (!record)
        return nullptr;
    UInt64 hash = StatementKeyHash(key, length);
    for (const StatementEntry* entry = record->buckets[hash % STATEMENT_BUCKETS]; entry; entry = entry->next)
    {
        // The hash and the length are compared first, so the bytes are read only for a likely
        // match. Two keys may share a bucket or even a hash; the byte comparison decides. The
        // empty key matches without calling memcmp.
        if (entry->hash == hash && entry->keyLength == length &&
            (length == 0 || std::memcmp(entry->Key(), key, size_t(length)) == 0))
            return entry;
    }
    return nullptr;
}

} // namespace

FormatStatement& FormatStatement::operator=(FormatStatement&& other) noexcept
{
    if (this != &other)
    {
        // The entries held so far are released before the other record is taken over. The test for
        // self-assignment has to come first, or this call would free the record that is about to
        // be kept.
        Free(*this);
        _record = other._record;
        other._record = nullptr;
    }
    return *this;
}

void FormatStatement::Create(FormatStatement& statement)
{
    // Does nothing for a statement that already has its record, so calling it again keeps the
    // entries. Running out of memory stops the program here, whereas Set reports it as an error.
    if (statement._record)
        return;
    statement._record = static_cast<Record*>(System::AllocClear(Int(sizeof(Record)), ZELVO_SOURCE_LOCATION));
    if (!statement._record)
        ZELVO_STOP("Out of memory: a format statement could not be made.");
}

Result<void> FormatStatement::Set(FormatStatement& statement, const Char* key, const Char* value)
{
    return Set(statement, Block<const Char>(key, key ? Int(std::strlen(key)) : 0),
               Block<const Char>(value, value ? Int(std::strlen(value)) : 0));
}

Result<void> FormatStatement::Set(FormatStatement& statement, const Char* key, const CString& value)
{
    return Set(statement, Block<const Char>(key, key ? Int(std::strlen(key)) : 0), value.GetInternalData());
}

Result<void> FormatStatement::Set(FormatStatement& statement, Block<const Char> key, Block<const Char> value)
{
    const Char* keyText = key.GetFirst() ? key.GetFirst() : "";
    Int keyLength = key.GetFirst() && key.GetCount() > 0 ? key.GetCount() : 0;
    const Char* valueText = value.GetFirst() ? value.GetFirst() : "";
    Int valueLength = value.GetFirst() && value.GetCount() > 0 ? value.GetCount() : 0;
    // A statement gets its record with the first entry, so one that is never filled costs no
    // allocation. FindText and GetCount treat a statement without a record as empty.
    if (!statement._record)
    {
        statement._record = static_cast<Record*>(System::AllocClear(Int(sizeof(Record)), ZELVO_SOURCE_LOCATION));
        if (!statement._record)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    Int bytes = Int(sizeof(StatementEntry)) + keyLength + valueLength + 2;
    // The new entry is completed before any chain is touched. A refused allocation leaves the old
    // value in place, and a value that points into the entry being replaced, as a block from
    // FindText does, is copied before that entry is freed.
    auto* entry = static_cast<StatementEntry*>(System::Alloc(bytes, ZELVO_SOURCE_LOCATION));
    if (!entry)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    entry->hash = StatementKeyHash(keyText, keyLength);
    entry->keyLength = keyLength;
    entry->valueLength = valueLength;
    Char* text = entry->Key();
    if (keyLength > 0)
        std::memcpy(text, keyText, size_t(keyLength));
    text[keyLength] = 0;
    if (valueLength > 0)
        std::memcpy(text + keyLength + 1, valueText, size_t(valueLength));
    text[keyLength + 1 + valueLength] = 0;

    StatementEntry** link = &statement._record->buckets[entry->hash % STATEMENT_BUCKETS];
    for (StatementEntry** slot = link; *slot; slot = &(*slot)->next)
    {
        StatementEntry* old = *slot;
        if (old->hash == entry->hash && old->keyLength == keyLength &&
            (keyLength == 0 || std::memcmp(old->Key(), keyText, size_t(keyLength)) == 0))
        {
            // A key that is set again takes the place of the old entry in its chain. The count
            // stays the same, and blocks handed out for the old value end their life here.
            entry->next = old->next;
            *slot = entry;
            System::Free(old);
            return OK;
        }
    }
    entry->next = *link;
    *link = entry;
    ++statement._record->count;
    return OK;
}

// The block points into the entry, so it holds until the key is set again or the statement is
// freed. No entry gives a block with a null pointer, while an entry with an empty value gives a
// valid pointer and length 0; ByteToString depends on that difference.
Block<const Char> FormatStatement::FindText(const FormatStatement* statement, const Char* key)
{
    if (!statement || !statement->_record)
        return {};
    Int length = key ? Int(std::strlen(key)) : 0;
    const StatementEntry* entry = FindEntry(statement->_record, key ? key : "", length);
    // The value without a key serves each kind of argument: for "@{5.2}" a float formatter asking
    // for "float" finds "5.2" under the empty key. An entry with its own key comes first.
    if (!entry && length > 0)
        entry = FindEntry(statement->_record, "", 0);
    if (!entry)
        return {};
    return Block<const Char>(entry->Value(), entry->valueLength);
}

CString FormatStatement::Find(const FormatStatement* statement, const Char* key)
{
    // Gives an independent copy, so unlike the block of FindText it outlives changes to the
    // statement. No entry and a failed copy both come back as an empty CString.
    Block<const Char> text = FindText(statement, key);
    if (!text.GetFirst())
        return CString();
    Result<CString> value = CString::FromBytes(text.GetFirst(), text.GetCount());
    return value ? std::move(value.GetValue()) : CString();
}

void FormatStatement::Free(FormatStatement& statement)
{
    Record* record = ClearPointer(statement._record);
    if (!record)
        return;
    for (StatementEntry* head : record->buckets)
    {
        while (head)
        {
            // The next pointer is read before the entry that holds it is released.
            StatementEntry* next = head->next;
            System::Free(head);
            head = next;
        }
    }
    System::Free(record);
}

Int FormatStatement::GetCount() const
{
    return _record ? _record->count : 0;
}

// ------------------------------------------------------------------------------------------------------------
// Formatters
// ------------------------------------------------------------------------------------------------------------

void FormatStringArgument(String& result, const void* value, const FormatStatement*)
{
    result = value ? *static_cast<const String*>(value) : String();
}

void FormatTextArgument(String& result, const void* value, const FormatStatement*)
{
    // The argument is the address of a text pointer and needs one more step than in
    // FormatInlineTextArgument, whose value already is the address of the first character.
    const Char* text = value ? *static_cast<const Char* const*>(value) : nullptr;
    result = StringFromCString(text);
}

void FormatInlineTextArgument(String& result, const void* value, const FormatStatement*)
{
    result = StringFromCString(static_cast<const Char*>(value));
}

template <typename T> void ToStringFormatter(String& result, const void* value, const FormatStatement* statement)
{
    if (!value)
    {
        result.Reset();
        return;
    }
    T v;
    // The value is copied out bytewise, so the argument's address need not be aligned for T.
    std::memcpy(&v, value, sizeof(T));
    result = ToString(v, statement);
}

// The instances' addresses also serve as the mark of an argument's type: ReadSelector compares
// formatter pointers with them to learn how many bytes to read and whether they are signed.
template void ToStringFormatter<Char>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<UChar>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Int16>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<UInt16>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Int32>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<UInt32>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Int64>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<UInt64>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Utf16Char>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Utf32Char>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Float32>(String&, const void*, const FormatStatement*);
template void ToStringFormatter<Float64>(String&, const void*, const FormatStatement*);

namespace
{

// The formatter of the format hook's built-in argument kinds: value is the whole FormatArgument, written in the
// built-in form of its kind ("x" among the comma-separated options asks integers for hexadecimal).
void BuiltInArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    result.Reset();
    const auto* argument = static_cast<const FormatArgument*>(value);
    if (!argument)
        return;
    Block<const Char> options = FormatStatement::FindText(statement, "int");
    Bool hex = PrivateHasHexOption(options.GetFirst(), options.GetCount());
    Char stack[256];
    // Called without a buffer the function gives the length, and the second call fills a buffer of
    // that size. Both calls must get the same hex flag, or the length would not match the text.
    Int length = PrivateBuiltInArgumentText(*argument, hex, nullptr);
    if (length <= 0)
        return;
    Char* text = stack;
    if (length > Int(sizeof(stack)))
    {
        text = static_cast<Char*>(System::Alloc(length, ZELVO_SOURCE_LOCATION));
        if (!text)
            return;
    }
    PrivateBuiltInArgumentText(*argument, hex, text);
    static_cast<void>(result.SetCString(text, length));
    if (text != stack)
        System::Free(text);
}

// The formatters whose values may select a choice alternative, with the width and sign they are read at.
struct SelectorFormatter
{
    ArgumentFormatter formatter;
    Int size;
    Bool isSigned;
};
// Formatters not listed here, such as those for Float32, Float64, Utf16Char and Utf32Char, cannot
// select an alternative; a choice block over such an argument is an illegal statement.
constexpr SelectorFormatter SELECTOR_FORMATTERS[] = {
    {&ToStringFormatter<Int64>, 8, true},
    {&ToStringFormatter<Int32>, 4, true},
    {&ToStringFormatter<UInt64>, 8, false},
    {&ToStringFormatter<UInt32>, 4, false},
    {&ToStringFormatter<Int16>, 2, true},
    {&ToStringFormatter<UInt16>, 2, false},
    {&ToStringFormatter<Char>, 1, std::is_signed_v<Char>},
    {&ToStringFormatter<UChar>, 1, false},
};

// The selector of a choice block: only an integer argument selects, read at its width and sign (an unsigned value
// above the largest Int64 counts as that).
Bool ReadSelector(ArgumentFormatter formatter, const void* value, Int64& selector)
{
    if (!formatter || !value)
        return false;
    // The format hook passes a pointer to the whole FormatArgument for its built-in kinds, not to
    // the bare value, so the type is looked up inside it.
    if (formatter == &BuiltInArgumentFormatter)
    {
        const auto* argument = static_cast<const FormatArgument*>(value);
        if (argument->type == FORMAT_ARGUMENT_TYPE::INT)
            selector = argument->intValue;
        else if (argument->type == FORMAT_ARGUMENT_TYPE::UINT)
            selector = argument->uintValue > UInt64(std::numeric_limits<Int64>::max())
                           ? std::numeric_limits<Int64>::max()
                           : Int64(argument->uintValue);
        else
            return false;
        return true;
    }
    for (const SelectorFormatter& known : SELECTOR_FORMATTERS)
    {
        if (known.formatter != formatter)
            continue;
        UInt64 bits = 0;
        // Copying into a cleared UInt64 puts the bytes at its low addresses, which are the low
        // bits on a little-endian machine. An Int16 of -2 arrives as 0xFFFE; shifting left by 48
        // and back by 48 spreads its sign and gives -2.
        std::memcpy(&bits, value, size_t(known.size));
        if (known.size < 8)
        {
            Int shift = 64 - 8 * known.size;
            if (known.isSigned)
                selector = Int64(bits << shift) >> shift;
            else
                selector = Int64(bits);
        }
        else
        {
            selector = known.isSigned || bits <= UInt64(std::numeric_limits<Int64>::max())
                           ? Int64(bits)
                           : std::numeric_limits<Int64>::max();
        }
        return true;
    }
    return false;
}

// ------------------------------------------------------------------------------------------------------------
// The format engine
// ------------------------------------------------------------------------------------------------------------

struct EngineCall
{
    // Everything here is borrowed. The format and the arrays must outlive the scan, and values and
    // formatters hold argumentCount entries unless they are null.
    const String& format;
    const Utf32Char* chars;
    Int length;
    Int argumentCount;
    const void* const* values;
    const ArgumentFormatter* formatters;
};

enum class SCAN_STATUS
{
    DONE,    // the text is made; stop names where the scan ended
    ILLEGAL, // an alternative met an illegal statement (its line is written); the enclosing block is illegal too
    FAILED,  // no text
};

// For an alternative that is DONE, stop is the index of the "?" or "}" that ended it, or the end
// of the format. For a whole choice block it is the index behind the closing brace.
struct ScanResult
{
    SCAN_STATUS status;
    Int stop;
};

FormattedString* FormatArguments(const String& format, Int count, const void* const* values,
                                 const ArgumentFormatter* formatters);

// One line of the engine, itself formatted: the message with the format (and an index text) as arguments.
void EngineLine(const Char* message, const EngineCall& call, const String* index = nullptr)
{
    // The message runs through the same engine, with the faulty format as a plain argument whose
    // own "@" signs are not scanned. Each message must contain as many single "@" as arguments are
    // passed here; in a message "@@" stands for a literal sign.
    String text = StringFromCString(message);
    const void* values[2];
    ArgumentFormatter formatters[2];
    Int count = 0;
    if (index)
    {
        values[count] = index;
        formatters[count++] = &FormatStringArgument;
    }
    values[count] = &call.format;
    formatters[count++] = &FormatStringArgument;
    OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatArguments(text, count, values, formatters), 0, nullptr);
}

void IllegalStatementLine(const EngineCall& call)
{
    EngineLine("Illegal formatting statement in string \"@\" detected", call);
}

template <Int N>
[[nodiscard]] Bool FormatOneArgument(const EngineCall& call, Int index, const FormatStatement& statement,
                                     CodePoints<N>& out)
{
    // An argument without a formatter adds nothing and is no failure. The placeholder is still
    // used up, so the arguments behind it keep their numbers.
    ArgumentFormatter formatter = call.formatters ? call.formatters[index] : nullptr;
    if (!formatter)
        return true;
    String text;
    formatter(text, call.values ? call.values[index] : nullptr, &statement);
    return out.AppendString(text);
}

// Splits the option text at "|" into entries and each at its first ":" into key and value.
[[nodiscard]] Bool FillStatement(FormatStatement& statement, const Char* bytes, Int length)
{
    Int entryStart = 0;
    // The loop runs one step past the text so that the last entry is stored like the others.
    // "int:x|float:.2" gives two keyed entries, and "x" alone is stored under the empty key. A "|"
    // splits even between quotes.
    for (Int i = 0; i <= length; ++i)
    {
        if (i < length && bytes[i] != '|')
            continue;
        const Char* entry = bytes + entryStart;
        Int entryLength = i - entryStart;
        // The split is at the first colon, so a value may contain colons itself.
        const Char* colon = static_cast<const Char*>(std::memchr(entry, ':', size_t(entryLength)));
        Result<void> set =
            colon ? FormatStatement::Set(statement, Block<const Char>(entry, Int(colon - entry)),
                                         Block<const Char>(colon + 1, entryLength - Int(colon - entry) - 1))
                  : FormatStatement::Set(statement, Block<const Char>(), Block<const Char>(entry, entryLength));
        if (!set)
            return false;
        entryStart = i + 1;
    }
    return true;
}

// The option text between the braces, as UTF-8, into the statement.
[[nodiscard]] Bool ReadOptionBlock(FormatStatement& statement, const Utf32Char* chars, Int length)
{
    // Empty braces leave the statement without entries, and "@{}" then formats as "@" does.
    if (length == 0)
        return true;
    Bool ascii = true;
    for (Int i = 0; i < length && ascii; ++i)
        ascii = chars[i] < 0x80;
    if (ascii && length <= 256)
    {
        Char bytes[256];
        for (Int i = 0; i < length; ++i)
            bytes[i] = Char(chars[i]);
        return FillStatement(statement, bytes, length);
    }
    String text;
    BaseArray<Char> bytes;
    if (!text.SetUtf32(chars, length) || !text.GetCString(bytes))
        return false;
    return FillStatement(statement, bytes.GetFirst(), bytes.GetCount());
}

template <Int N>
ScanResult Scan(const EngineCall& call, Bool alternative, Int start, Int end, Int& running, CodePoints<N>& out,
                Int depth);

// A choice block whose first alternative starts at position; running names the selector.
template <Int N>
ScanResult Choice(const EngineCall& call, Int position, Int end, Int& running, CodePoints<N>& out, Int depth)
{
    const Utf32Char* chars = call.chars;
    Int64 selector = 0;
    // The nesting limit is tested before the selector is read. Scan has already checked that
    // running is below argumentCount, so indexing the arrays with it stays inside them.
    if (depth >= MAX_CHOICE_NESTING || !ReadSelector(call.formatters ? call.formatters[running] : nullptr,
                                                     call.values ? call.values[running] : nullptr, selector))
    {
        IllegalStatementLine(call);
        return {SCAN_STATUS::ILLEGAL, position};
    }
    CodePoints<32> candidate;
    CodePoints<32> ignored;
    Bool chosen = false;
    Int next = end;
    for (Int p = position;;)
    {
        // An alternative may start with a bound, a number with an optional sign and colon. In
        // "@{?0:none?1:one?many}" the bounds are 0 and 1, and the last alternative has none. A "-"
        // not followed by a digit is part of the text.
        Bool negative = p + 1 < end && chars[p] == '-' && IsDigit(chars[p + 1]);
        if (negative)
            ++p;
        Bool hasBound = false;
        Int64 bound = 0;
        for (; p < end && IsDigit(chars[p]); ++p)
        {
            hasBound = true;
            Int64 digit = Int64(chars[p] - '0');
            // A bound too long for Int64 stays at the largest value, which no selector exceeds.
            // Negating that value is still in range.
            bound = bound > (std::numeric_limits<Int64>::max() - digit) / 10 ? std::numeric_limits<Int64>::max()
                                                                             : bound * 10 + digit;
        }
        if (negative)
            bound = -bound;
        if (p < end && chars[p] == ':')
            ++p;
        // Each alternative starts from the selector's own index in a copy, so "@" inside it prints
        // the selector: "@{?1:one file?@ files}" with 5 gives "5 files". How many arguments an
        // alternative uses has no effect outside it.
        Int inner = running;
        ScanResult alternativeResult;
        // Alternatives behind the chosen one are still scanned, into a buffer that is thrown away.
        // That finds the end of the block past nested blocks, and an illegal statement in them
        // makes the whole block illegal.
        if (chosen)
        {
            ignored.Clear();
            alternativeResult = Scan(call, true, p, end, inner, ignored, depth + 1);
        }
        else
        {
            candidate.Clear();
            alternativeResult = Scan(call, true, p, end, inner, candidate, depth + 1);
            // A bound is an upper limit and the first one that reaches the selector wins: with
            // bounds 0 and 1, -3 takes the first alternative, 1 the second. If none fits,
            // candidate still holds the last alternative scanned, and that becomes the text.
            if (alternativeResult.status == SCAN_STATUS::DONE && (!hasBound || bound >= selector))
                chosen = true;
        }
        if (alternativeResult.status != SCAN_STATUS::DONE)
            return alternativeResult;
        p = alternativeResult.stop;
        // A block without its closing brace ends with the format and is accepted, with next left
        // at end.
        if (p >= end)
            break;
        if (chars[p] == '}')
        {
            next = p + 1;
            break;
        }
        ++p; // "?": the next alternative
    }
    // The block uses up one argument, the selector, whatever its alternatives used.
    ++running;
    if (!out.Append(candidate.Get(), candidate.GetCount()))
        return {SCAN_STATUS::FAILED, next};
    return {SCAN_STATUS::DONE, next};
}

template <Int N>
ScanResult Scan(const EngineCall& call, Bool alternative, Int start, Int end, Int& running, CodePoints<N>& out,
                Int depth)
{
    const Utf32Char* chars = call.chars;
    Bool explicitIndex = false;
    Bool illegal = false;
    Int position = start;
    while (position < end)
    {
        Int run = position;
        while (run < end && chars[run] != '@')
        {
            // Inside an alternative "?" and "}" end the text and are left for Choice to read. At
            // the top level they are ordinary characters.
            if (alternative && (chars[run] == '?' || chars[run] == '}'))
            {
                if (!out.Append(chars + position, run - position))
                    return {SCAN_STATUS::FAILED, run};
                return {SCAN_STATUS::DONE, run};
            }
            ++run;
        }
        if (!out.Append(chars + position, run - position))
            return {SCAN_STATUS::FAILED, run};
        position = run;
        if (position >= end)
            break;
        if (position + 1 < end && chars[position + 1] == '@')
        {
            if (!out.Append(U'@'))
                return {SCAN_STATUS::FAILED, position};
            position += 2;
            continue;
        }
        Int q = position + 1;
        if (q < end && IsDigit(chars[q]))
        {
            // Unsigned with an overflow stop: a digit run too long for 64 bits is an invalid index, never a wrap.
            Int digitsStart = q;
            UInt64 index = 0;
            Bool overflow = false;
            for (; q < end && IsDigit(chars[q]); ++q)
            {
                UInt64 digit = UInt64(chars[q] - '0');
                if (overflow || index > (std::numeric_limits<UInt64>::max() - digit) / 10)
                    overflow = true;
                else
                    index = index * 10 + digit;
            }
            // One explicit index anywhere in this scan switches off the final check that all
            // arguments were used, since such a format may repeat or leave out arguments on
            // purpose.
            explicitIndex = true;
            if (overflow || index >= UInt64(call.argumentCount))
            {
                String indexText;
                static_cast<void>(indexText.SetUtf32(chars + digitsStart, q - digitsStart));
                EngineLine("Format statement contains invalid parameter index @ in string \"@\"", call, &indexText);
                return {SCAN_STATUS::FAILED, position};
            }
            // Indexes count from 0, and plain placeholders continue behind the last explicit one:
            // in "@1 @" the second sign takes argument 2.
            running = Int(index);
        }
        if (running >= call.argumentCount)
        {
            EngineLine("Format statement contains too many '@@' placeholders in string \"@\"", call);
            return {SCAN_STATUS::FAILED, position};
        }
        // Without a brace the argument is formatted with an empty statement object, not with a
        // null one, so formatters use their defaults for statements.
        if (q >= end || chars[q] != '{')
        {
            FormatStatement statement;
            Int index = running;
            if (!FormatOneArgument(call, index, statement, out))
                return {SCAN_STATUS::FAILED, position};
            running = index + 1;
            position = q;
            continue;
        }
        if (q + 1 >= end)
        {
            IllegalStatementLine(call);
            illegal = true;
            break;
        }
        if (chars[q + 1] == '?')
        {
            ScanResult block = Choice(call, q + 2, end, running, out, depth);
            if (block.status == SCAN_STATUS::FAILED)
                return block;
            if (block.status == SCAN_STATUS::ILLEGAL)
            {
                illegal = true;
                break;
            }
            position = block.stop;
            continue;
        }
        Int close = -1;
        for (Int i = q + 1; i < end; ++i)
        {
            // A zero character ends the search for the brace, so an option block that contains one
            // is illegal even if a brace follows later.
            if (chars[i] == 0)
                break;
            if (chars[i] == '}')
            {
                close = i;
                break;
            }
        }
        if (close < 0)
        {
            IllegalStatementLine(call);
            illegal = true;
            break;
        }
        FormatStatement statement;
        if (!ReadOptionBlock(statement, chars + q + 1, close - q - 1))
            return {SCAN_STATUS::FAILED, position};
        Int index = running;
        if (!FormatOneArgument(call, index, statement, out))
            return {SCAN_STATUS::FAILED, position};
        running = index + 1;
        position = close + 1;
    }
    // An illegal statement inside an alternative makes the enclosing block illegal too. At the top
    // level it ends the scan with its own argument still unused, so the text gathered so far
    // stands if an explicit index was seen, and otherwise the count check below fails the call.
    if (illegal && alternative)
        return {SCAN_STATUS::ILLEGAL, position};
    if (alternative || running == call.argumentCount || explicitIndex)
        return {SCAN_STATUS::DONE, position};
    // EngineLine formats its message through this same scan. If that message string came back
    // without a record, its arguments would be left over here; writing another line for it would
    // start the same thing again, so such a format fails silently.
    if (call.format.GetHeldImpl())
        EngineLine("Format statement contains not enough '@@' placeholders in string \"@\"", call);
    return {SCAN_STATUS::FAILED, position};
}

// The engine over a format string; false (no text) when formatting fails. An allocation refused on the way fails it
// too: a formatter answers the null string for a text it could not make, which would otherwise be taken for an
// empty argument and left out.
Bool FormatToString(const String& format, Int count, const void* const* values, const ArgumentFormatter* formatters,
                    String& result)
{
    // Set up before the first allocation, because it is asked at the end whether one was refused
    // during the whole call, including those inside the formatters.
    const RefusedAllocationWatch refusals;
    if (count < 0)
        count = 0;
    StringInternalData data = format.GetInternalData();
    CodePoints<256> formatChars;
    const Utf32Char* chars;
    // Four-byte text is scanned where it lies, so the format has to stay unchanged during the
    // call. An empty format may have no data at all; its length is then 0 and chars is not read.
    if (data.bytesPerChar == 4 || data.count <= 0)
    {
        chars = static_cast<const Utf32Char*>(data.data);
    }
    else
    {
        if (!formatChars.AppendString(format))
            return false;
        chars = formatChars.Get();
    }
    EngineCall call{format, chars, data.count > 0 ? data.count : 0, count, values, formatters};
    CodePoints<256> out;
    Int running = 0;
    ScanResult scanned = Scan(call, false, 0, call.length, running, out, 0);
    if (scanned.status != SCAN_STATUS::DONE || refusals.Seen())
        return false;
    return out.ToString(result);
}

FormattedString* FormatArguments(const String& format, Int count, const void* const* values,
                                 const ArgumentFormatter* formatters)
{
    String text;
    if (!FormatToString(format, count, values, formatters, text))
        return nullptr;
    return AllocFormattedString(std::move(text));
}

// The kernel's format hook: an 8-bit format decoded as UTF-8 through the engine. A format the engine refuses
// (its line is written) is still formatted by the built-in engine, so no message is lost; a lack of memory gives
// null (the built-in engine would leave out the arguments with formatters of their own).
FormattedString* FormatWithArgsHook(const Char* format, Int count, const FormatArgument* arguments)
{
    // Declared ahead of the decoding of the format, so the decision at the end between null and
    // the built-in engine covers that step as well.
    const RefusedAllocationWatch refusals;
    if (!format)
        format = "";
    if (count < 0 || !arguments)
        count = 0;
    String formatString = StringFromCString(format);
    // A non-empty format that decodes to nothing skips the engine, so it is not mistaken for an
    // empty message.
    if (*format == 0 || formatString.IsPopulated())
    {
        constexpr Int STACK_ARGUMENTS = 16;
        const void* valueStack[STACK_ARGUMENTS];
        ArgumentFormatter formatterStack[STACK_ARGUMENTS];
        const void** values = valueStack;
        ArgumentFormatter* formatters = formatterStack;
        void* heap = nullptr;
        if (count > STACK_ARGUMENTS)
        {
            // One block holds both arrays, the value pointers first and the formatters behind
            // them. If it is refused, the engine is skipped and the check at the end returns null.
            heap = System::Alloc(count * Int(sizeof(void*) + sizeof(ArgumentFormatter)), ZELVO_SOURCE_LOCATION);
            if (heap)
            {
                values = static_cast<const void**>(heap);
                formatters =
                    reinterpret_cast<ArgumentFormatter*>(static_cast<Char*>(heap) + count * Int(sizeof(void*)));
            }
        }
        if (count <= STACK_ARGUMENTS || heap)
        {
            for (Int i = 0; i < count; ++i)
            {
                const FormatArgument& argument = arguments[i];
                if (argument.type == FORMAT_ARGUMENT_TYPE::OBJECT)
                {
                    // Objects bring their own formatter and are passed as they are. For the other
                    // kinds the address of the FormatArgument itself is the value, which
                    // BuiltInArgumentFormatter and ReadSelector rely on.
                    values[i] = argument.object;
                    formatters[i] = argument.formatter;
                }
                else
                {
                    values[i] = &argument;
                    formatters[i] = &BuiltInArgumentFormatter;
                }
            }
            String text;
            Bool formatted = FormatToString(formatString, count, values, formatters, text);
            System::Free(heap);
            BaseArray<Char> bytes;
            if (formatted && text.GetCString(bytes))
            {
                // The result carries both forms, the UTF-8 bytes and the String, so a reader of
                // either need not convert. The bytes are copied first and the String is moved in
                // afterwards, once nothing else needs it.
                FormattedString* result = AllocFormattedString(bytes.GetCount());
                if (result)
                {
                    if (bytes.GetCount() > 0)
                        std::memcpy(result->GetText(), bytes.GetFirst(), size_t(bytes.GetCount()));
                    result->GetString() = std::move(text);
                }
                return result;
            }
        }
    }
    if (refusals.Seen())
        return nullptr;
    return CoreHookDefaults::Format(format, count, arguments);
}

} // namespace

// ------------------------------------------------------------------------------------------------------------
// Text to numbers
// ------------------------------------------------------------------------------------------------------------

namespace
{

// The shared failures of the readers, in the order of their init and free pairs.
enum class READER_ERROR : Int
{
    // The numbers are indexes into READER_ERROR_MESSAGES and g_readerErrors, so a new entry needs
    // its message at the same position and a higher READER_ERROR_COUNT, which also sets how many
    // init and free pairs are registered.
    FLOAT_FAILED = 0,
    ADDITIONAL_CHARACTERS = 1,
    FLOAT32_TOO_LARGE = 2,
    INT_FAILED = 3,
    MUST_BE_UNSIGNED = 4,
    TOO_LARGE = 5,
};
constexpr Int READER_ERROR_COUNT = 6;

constexpr const Char* READER_ERROR_MESSAGES[READER_ERROR_COUNT] = {
    STRING_TO_FLOAT_FAILED_MESSAGE, ADDITIONAL_CHARACTERS_MESSAGE,   FLOAT32_TOO_LARGE_MESSAGE,
    STRING_TO_INT_FAILED_MESSAGE,   NUMBER_MUST_BE_UNSIGNED_MESSAGE, NUMBER_TOO_LARGE_MESSAGE,
};

// Made when the unit is initialized and released when it is freed, both while no conversion runs; read
// without a lock in between. What is still held at exit goes with the array's destructor.
constinit Error g_readerErrors[READER_ERROR_COUNT];

// The shared error; while it is not made (before the object system starts, or when making it failed) an
// error of its own with the same message, and the fallback illegal-argument error when not even that can be
// made: a reader never answers a null error.
Error ReaderFailure(READER_ERROR which)
{
    const Error& shared = g_readerErrors[Int(which)];
    if (shared)
        return shared;
    Error made = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, READER_ERROR_MESSAGES[Int(which)]);
    if (made)
        return made;
    return Error::Adopt(GetFallbackError(CORE_ERROR::ILLEGAL_ARGUMENT));
}

template <Int INDEX> Result<void> InitReaderError()
{
    Error made = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, READER_ERROR_MESSAGES[INDEX]);
    // A message that could not be stored gives the shared fallback error without it: the start fails instead of
    // keeping that for every reader.
    if (!GetErrorMessage(made))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Stored after the message check, so a slot holds either nothing or an error with its text,
    // and ReaderFailure can take a set slot as it is.
    g_readerErrors[INDEX] = std::move(made);
    return OK;
}

template <Int INDEX> void FreeReaderError()
{
    g_readerErrors[INDEX] = Error();
}

// The "C" locale of float reading, made before main and freed at exit. Without it (not made yet, already
// freed, or refused) floats are read in the process's locale; "," is turned into "." either way.
constinit std::atomic<locale_t> g_cLocale{locale_t(0)};

void FreeCLocale()
{
    // The exchange takes the pointer out before it is freed, so later readers load null and fall
    // back to strtod, and a second call finds nothing to free.
    if (locale_t locale = g_cLocale.exchange(locale_t(0), std::memory_order_acq_rel))
        freelocale(locale);
}

// The value of a digit in bases up to 36; 36 for anything that is no digit in any base.
inline UInt DigitValue(Utf32Char c)
{
    if (c >= U'0' && c <= U'9')
        return UInt(c - U'0');
    if (c >= U'A' && c <= U'Z')
        return UInt(c - U'A') + 10;
    if (c >= U'a' && c <= U'z')
        return UInt(c - U'a') + 10;
    // 36 is outside every accepted base, so the one comparison digit >= base ends a number at a
    // foreign character as well as at a digit too large for the base.
    return 36;
}

// Per base, a number of digits whose every value fits 64 bits: the largest n with base^n below 2^64.
constexpr auto SAFE_DIGITS = []
{
    struct Table
    {
        Int counts[37] = {};
        constexpr Int operator[](UInt base) const { return counts[base]; }
    } table;
    for (UInt base = 2; base <= 36; ++base)
    {
        // Dividing the limit instead of multiplying first keeps power from wrapping. For base 16
        // the loop stops at 16^15 = 2^60 with 15 digits, for base 2 at 2^63 with 63. The table is
        // worked out at compile time.
        UInt64 power = 1;
        Int n = 0;
        while (power <= std::numeric_limits<UInt64>::max() / base)
        {
            power *= base;
            ++n;
        }
        table.counts[base] = n;
    }
    return table;
}();
static_assert(SAFE_DIGITS[10] == 19 && SAFE_DIGITS[16] == 15 && SAFE_DIGITS[2] == 63);

inline Int CountOf(Block<const Utf32Char> text)
{
    return text.GetFirst() && text.GetCount() > 0 ? text.GetCount() : 0;
}

// Returns the 64 bits of the number; for signed reading the caller casts them to Int64. used
// counts from the start of the block, leading blanks and sign included, so "12ab" in base 10 gives
// 12 with used 2.
Result<UInt64> ReadInteger(Block<const Utf32Char> text, UInt base, Bool accept0x, Bool isSigned, Int& used)
{
    used = 0;
    if (base < 2 || base > 36)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, ILLEGAL_BASE_MESSAGE);
    const Utf32Char* chars = text.GetFirst();
    const Int count = CountOf(text);
    Int at = 0;
    // Blanks and tabs are skipped, other white space is not: a text that starts with a line end
    // has no digits and fails.
    while (at < count && (chars[at] == U' ' || chars[at] == U'\t'))
        ++at;
    if (at == count)
        return ReaderFailure(READER_ERROR::INT_FAILED);
    Bool negative = false;
    if (chars[at] == U'-' || chars[at] == U'+')
    {
        // Unsigned reading refuses the sign itself, so "-0" fails although its value would fit.
        if (chars[at] == U'-')
        {
            if (!isSigned)
                return ReaderFailure(READER_ERROR::MUST_BE_UNSIGNED);
            negative = true;
        }
        if (++at == count)
            return ReaderFailure(READER_ERROR::INT_FAILED);
    }
    // The prefix overrides the base that was passed in: "0x1F" gives 31 for readers asking for
    // base 10, and "-0x10" gives -16. At least one digit must follow, so "0x" fails instead of
    // reading as 0.
    if (accept0x && chars[at] == U'0' && at + 1 < count && (chars[at + 1] == U'x' || chars[at + 1] == U'X'))
    {
        base = 16;
        at += 2;
        if (at == count)
            return ReaderFailure(READER_ERROR::INT_FAILED);
    }
    const Int first = at;
    UInt64 value = 0;
    // The first digits of a number cannot overflow: they are read without the check.
    for (const Int safeEnd = first + std::min(count - first, SAFE_DIGITS[base]); at < safeEnd; ++at)
    {
        const UInt digit = DigitValue(chars[at]);
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    // For base 10 limit is 1844674407370955161 and lastDigit 5. After the first 19 digits of
    // 18446744073709551615 the value equals limit, and the final 5 is accepted; a 6 in its place
    // would be an overflow.
    const UInt64 limit = std::numeric_limits<UInt64>::max() / base;
    const UInt64 lastDigit = std::numeric_limits<UInt64>::max() % base;
    Bool overflow = false;
    for (; at < count; ++at)
    {
        const UInt digit = DigitValue(chars[at]);
        if (digit >= base)
            break;
        // The digits after an overflow are still read, so the used count ends behind the number.
        if (value > limit || (value == limit && digit > lastDigit))
            overflow = true;
        else
            value = value * base + digit;
    }
    // Without a digit used stays 0. An overflowing number, in contrast, sets used before it
    // reports its error.
    if (at == first)
        return ReaderFailure(READER_ERROR::INT_FAILED);
    used = at;
    if (overflow)
        return ReaderFailure(READER_ERROR::TOO_LARGE);
    if (isSigned)
    {
        // The magnitude 2^63 is allowed with a minus sign and refused without one. Subtracting
        // from 0 gives the two's complement bits, so -9223372036854775808 comes out right without
        // a signed overflow.
        constexpr UInt64 SIGNED_LIMIT = UInt64(1) << 63;
        if (negative)
        {
            if (value > SIGNED_LIMIT)
                return ReaderFailure(READER_ERROR::TOO_LARGE);
            return UInt64(0) - value;
        }
        if (value >= SIGNED_LIMIT)
            return ReaderFailure(READER_ERROR::TOO_LARGE);
    }
    return value;
}

// The bytes of float reading live on the stack up to this size (the terminating zero included).
constexpr Int FLOAT_STACK_BYTES = 512;

Result<Float64> ReadFloat(Block<const Utf32Char> text, Int& used)
{
    used = 0;
    const Utf32Char* chars = text.GetFirst();
    const Int count = CountOf(text);
    if (count == 0)
        return ReaderFailure(READER_ERROR::FLOAT_FAILED);
    Char stackBytes[FLOAT_STACK_BYTES];
    Char* bytes = stackBytes;
    // One place is kept for the terminating zero, so a text of 512 characters already needs the
    // heap. The size there is rounded up to whole steps of 512: 512 characters need 513 bytes and
    // get 1024.
    if (count >= FLOAT_STACK_BYTES)
    {
        // An input of this size cannot be a number the heap could hold the copy of.
        if (count > (Int(1) << 40))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        const Int size = (count + 1 + FLOAT_STACK_BYTES - 1) / FLOAT_STACK_BYTES * FLOAT_STACK_BYTES;
        bytes = static_cast<Char*>(System::Alloc(size, ZELVO_SOURCE_LOCATION));
        if (!bytes)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    for (Int i = 0; i < count; ++i)
    {
        const Utf32Char c = chars[i];
        // Each code point becomes exactly one byte, which makes the length strtod consumed equal
        // to the count of code points. Anything above 255 becomes "_", which ends a number, and
        // "1,5" reads as 1.5.
        const Char low = c > 255 ? '_' : Char(UChar(c));
        bytes[i] = low == ',' ? '.' : low;
    }
    // A leading plus-minus or minus-plus sign reads as a plus sign.
    if (chars[0] == U'\u00B1' || chars[0] == U'\u2213')
        bytes[0] = '+';
    bytes[count] = 0;

    Char* end = bytes;
    // strtod sets errno on an error and does not clear it on success, so it is reset first. The
    // value is read right after the call, before releasing the heap copy could change it.
    errno = 0;
    const locale_t locale = g_cLocale.load(std::memory_order_acquire);
    const Float64 value = locale ? strtod_l(bytes, &end, locale) : std::strtod(bytes, &end);
    const Bool outOfRange = errno == ERANGE;
    const Int read = Int(end - bytes);
    if (bytes != stackBytes)
        System::Free(bytes);
    // glibc sets ERANGE also for a subnormal result, which it returns exactly: the texts the kernel writes for
    // the smallest numbers must read back. Only overflow (an infinity) and a nonzero text that underflows to
    // zero fail.
    if (read == 0 || (outOfRange && (value == 0 || std::isinf(value))))
        return ReaderFailure(READER_ERROR::FLOAT_FAILED);
    used = read;
    return value;
}

// The checks the validating readers share: the raw reader's error as it is, then the trailing text.
template <typename T> Error CheckRead(const Result<T>& read, Int used, Block<const Utf32Char> text, Bool allowTrailing)
{
    // The reader's own error comes first, so a number too large for 64 bits is reported as that
    // even when more text follows it. A null Error means that the text was accepted.
    if (!read)
        return read.GetError();
    if (!allowTrailing && used < CountOf(text))
        return ReaderFailure(READER_ERROR::ADDITIONAL_CHARACTERS);
    return Error();
}

Result<Int64> ReadInt64(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<UInt64> read = ReadInteger(text, 10, true, true, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    return Int64(read.GetValue());
}

Result<Int32> ReadInt32(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<UInt64> read = ReadInteger(text, 10, true, true, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    // The range check comes after the shared checks: "99999999999x" without trailing text allowed
    // is reported for the extra character, not for its size.
    const Int64 value = Int64(read.GetValue());
    if (value < std::numeric_limits<Int32>::min() || value > std::numeric_limits<Int32>::max())
        return ReaderFailure(READER_ERROR::TOO_LARGE);
    return Int32(value);
}

Result<UInt64> ReadUInt64(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<UInt64> read = ReadInteger(text, 10, true, false, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    return read.GetValue();
}

Result<UInt32> ReadUInt32(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<UInt64> read = ReadInteger(text, 10, true, false, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    if (read.GetValue() > std::numeric_limits<UInt32>::max())
        return ReaderFailure(READER_ERROR::TOO_LARGE);
    return UInt32(read.GetValue());
}

Result<Float64> ReadFloat64(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<Float64> read = ReadFloat(text, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    return read.GetValue();
}

Result<Float32> ReadFloat32(Block<const Utf32Char> text, Bool allowTrailing)
{
    Int used;
    Result<Float64> read = ReadFloat(text, used);
    if (Error failed = CheckRead(read, used, text, allowTrailing))
        return failed;
    // Infinity is beyond the limit as well: only finite Float32 values pass.
    if (std::fabs(read.GetValue()) > Float64(std::numeric_limits<Float32>::max()))
        return ReaderFailure(READER_ERROR::FLOAT32_TOO_LARGE);
    return Float32(read.GetValue());
}

// The line end as a String and as a CString: made on first use and kept until the service stops (the object
// system's shut-down), so that every call in between answers the same string. While one cannot be made each
// call answers what it got and the next one tries again.
template <typename HANDLE, typename MAKE> HANDLE CachedLineEnd(std::atomic<HANDLE*>& slot, MAKE make)
{
    // Once the slot is filled this load is the whole cost of a call, with no lock. The acquire
    // pairs with the release of the exchange below, so the object behind the pointer is seen
    // complete.
    if (HANDLE* cached = slot.load(std::memory_order_acquire))
        return *cached;
    HANDLE made = make();
    if (made.IsEmpty())
        return made;
    auto* kept = new (std::nothrow) HANDLE(made);
    if (!kept)
        return made;
    HANDLE* expected = nullptr;
    // When two threads make the value together, one exchange succeeds. The other thread deletes
    // its own copy and answers the one that was stored, which the failed exchange has left in
    // expected.
    if (!slot.compare_exchange_strong(expected, kept, std::memory_order_acq_rel, std::memory_order_acquire))
    {
        delete kept;
        return *expected;
    }
    return made;
}

constinit std::atomic<String*> g_lineEnd{nullptr};
constinit std::atomic<CString*> g_lineEndC{nullptr};

String LineEnd()
{
    return CachedLineEnd(g_lineEnd, [] { return StringFromCString(LINE_END); });
}

CString LineEndC()
{
    return CachedLineEnd(g_lineEndC,
                         []
                         {
                             Result<CString> made = CString::FromBytes(LINE_END);
                             return made ? std::move(made.GetValue()) : CString();
                         });
}

// At the service's stop, when no conversion runs any more.
void ReleaseLineEnds()
{
    // The exchange empties the slot before the object is deleted. If the service is used again
    // later, CachedLineEnd finds null and makes the string anew.
    delete g_lineEnd.exchange(nullptr, std::memory_order_acq_rel);
    delete g_lineEndC.exchange(nullptr, std::memory_order_acq_rel);
}

} // namespace

// ------------------------------------------------------------------------------------------------------------
// Scanning
// ------------------------------------------------------------------------------------------------------------

constinit std::atomic<QueryConfigurationStringFn> g_queryConfigurationString{
    &StringConversionHookDefaults::QueryConfigurationString};

Result<Bool> StringConversionHookDefaults::QueryConfigurationString(const Char* key, String& value)
{
    // The default source of configuration values is the process environment. False means that the
    // key is not set, an error that its text could not be stored; value changes in neither case.
    const Char* text = key ? std::getenv(key) : nullptr;
    if (!text)
        return false;
    String made;
    Result<void> set = made.SetCString(text);
    if (!set)
        return set.GetError();
    value = std::move(made);
    return true;
}

namespace
{

// The key whose non-empty value silences the scanner's messages on malformed input.
constexpr const Char* UNIT_TEST_KEY = "g_runUnitTests";

Bool ScanMessagesSilenced()
{
    // A lookup that failed silences nothing: a message too many is better than one lost.
    String value;
    const Result<Bool> found = g_queryConfigurationString.load(std::memory_order_acquire)(UNIT_TEST_KEY, value);
    return found && found.GetValue() && value.IsPopulated();
}

void ScanMessage(const Char* format, const String& input)
{
    if (!ScanMessagesSilenced())
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, format, input);
}

Int64 ScanBasic(Block<const Utf32Char> input, Bool isSigned, Int& used, const String& options, Bool& failed)
{
    failed = false;
    used = 0;
    const Int length = options.GetLength();
    // Reads one code point as its number, whatever it is, blanks included. Scan has turned the
    // options to lower case, so "C" and "X" work like "c" and "x" when the call comes from there.
    if (length == 1 && options.GetChar(0) == U'c')
    {
        // Nothing to read is a failure, not the character behind the block.
        if (CountOf(input) == 0)
        {
            failed = true;
            return 0;
        }
        used = 1;
        return Int64(input[0]);
    }
    const UInt base = length == 1 && options.GetChar(0) == U'x' ? 16 : 10;
    // The prefix is not accepted: "0x1F" with the option "x" reads as 0 with one character used.
    // On an overflow ReadInteger has already set used, so the error branch puts it back to 0.
    Result<UInt64> read = ReadInteger(input, base, false, isSigned, used);
    if (!read)
    {
        used = 0;
        failed = true;
        return 0;
    }
    return Int64(read.GetValue());
}

Bool Scan(const String& input, const String& format, Int* usedOut, Int count, void* const* variables,
          const ArgumentScanner* scanners)
{
    // Set at once, so each failing return below leaves -1 behind. Success replaces it with the
    // number of input characters used.
    if (usedOut)
        *usedOut = -1;
    if (count < 0)
        count = 0;
    if (count > 0 && (!variables || !scanners))
        return false;
    Utf32CharArray text;
    Utf32CharArray pattern;
    if (!input.GetUtf32(text) || !format.GetUtf32(pattern))
        return false;
    const Utf32Char* in = text.GetFirst();
    const Int inCount = text.GetCount();
    const Utf32Char* fmt = pattern.GetFirst();
    const Int fmtCount = pattern.GetCount();

    Int at = 0;
    Int read = 0;
    // The loop ends when either text is used up. Input left over is no error, and usedOut tells
    // where it starts. Plain format text left over is none either: "12" against "@ mm" succeeds
    // with 2 used. Placeholders left over are caught by the count check at the end.
    for (Int f = 0; f < fmtCount && at < inCount;)
    {
        const Utf32Char c = fmt[f];
        if (c != U'@')
        {
            if (c != in[at])
            {
                ScanMessage("Input string \"@\" doesn't match format string", input);
                return false;
            }
            ++f;
            ++at;
            continue;
        }
        if (f + 1 < fmtCount && fmt[f + 1] == U'@')
        {
            if (in[at] != U'@')
            {
                ScanMessage("Input string \"@\" doesn't match format string (@@ incorrectly used)", input);
                return false;
            }
            f += 2;
            ++at;
            continue;
        }
        ++f;
        String options;
        if (f < fmtCount && fmt[f] == U'{')
        {
            Int close = f + 1;
            while (close < fmtCount && fmt[close] != U'}')
                ++close;
            if (close == fmtCount)
                return false;
            String raw;
            if (!raw.SetUtf32(fmt + f + 1, close - f - 1))
                return false;
            options = raw.ToLower();
            f = close + 1;
        }
        // Checked before the arrays are indexed, so a format with more placeholders than variables
        // cannot read past them.
        if (read >= count)
        {
            ScanMessage("ScanString contains too many '@@' placeholders in string \"@\"", input);
            return false;
        }
        Int used = 0;
        Bool failed = true;
        // The scanner gets the whole rest of the input and reports how much it took. failed starts
        // as true, so a null scanner counts as a failed conversion. What earlier scanners stored
        // is not undone when a later step fails.
        if (scanners[read])
            scanners[read](variables[read], Block<const Utf32Char>(in + at, inCount - at), used, options, failed);
        if (failed)
        {
            ScanMessage("ScanString parameter conversion for string \"@\" failed", input);
            return false;
        }
        // A scanner's count is kept inside the input, whatever it reports.
        at += used < 0 ? 0 : used > inCount - at ? inCount - at : used;
        ++read;
    }
    if (read < count)
    {
        // Always written: the call itself is wrong, not the input.
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "ScanString contains not enough '@@' placeholders in string \"@\"", input);
        return false;
    }
    if (usedOut)
        *usedOut = at;
    return true;
}

} // namespace

// ------------------------------------------------------------------------------------------------------------
// The service
// ------------------------------------------------------------------------------------------------------------

// The kernel's implementation of net.zelvo.interface.stringconversion.
struct StringConversionImpl
{
    // The value is widened to Float64 before any digit is made, so the shortest form shows the
    // widened value: 0.1f gives a text starting with 0.100000001.
    static String FloatToString32(Float32 value, Int charsBefore, Int charsAfter, Bool exponent, Utf32Char fill,
                                  const FormatStatement* statement)
    {
        return FloatText(Float64(value), charsBefore, charsAfter, exponent, fill, statement);
    }
    static String FloatToString64(Float64 value, Int charsBefore, Int charsAfter, Bool exponent, Utf32Char fill,
                                  const FormatStatement* statement)
    {
        return FloatText(value, charsBefore, charsAfter, exponent, fill, statement);
    }
    static Result<void> AppendInt(String& target, Int64 value, Int size, const FormatStatement* statement)
    {
        IntegerText text;
        // The sign is carried by the extension to 64 bits, while size keeps the original width for
        // hexadecimal: an Int32 of -1 prints eight digits, not sixteen.
        MakeIntegerText(text, UInt64(value), true, size, statement);
        return AppendIntegerToString(target, text);
    }
    static Result<void> AppendUInt(String& target, UInt64 value, Int size, const FormatStatement* statement)
    {
        IntegerText text;
        MakeIntegerText(text, value, false, size, statement);
        return AppendIntegerToString(target, text);
    }
    static Result<void> AppendIntC(CString& target, Int64 value, Int size, const FormatStatement* statement)
    {
        IntegerText text;
        MakeIntegerText(text, UInt64(value), true, size, statement);
        return AppendIntegerToCString(target, text);
    }
    static Result<void> AppendUIntC(CString& target, UInt64 value, Int size, const FormatStatement* statement)
    {
        IntegerText text;
        MakeIntegerText(text, value, false, size, statement);
        return AppendIntegerToCString(target, text);
    }
    static String MemorySizeToString(Int size, Bool units1024)
    {
        CodePoints<48> text;
        String result;
        // If memory runs out the result stays the default String; the failure is not reported in
        // any other way.
        if (AppendMemorySize(text, size, units1024))
            static_cast<void>(text.ToString(result));
        return result;
    }
    static String HexToString32(UInt32 value, Bool prefix, Bool allDigits, const FormatStatement* statement)
    {
        return HexText(value, 8, prefix, allDigits, statement);
    }
    static String HexToString64(UInt64 value, Bool prefix, Bool allDigits, const FormatStatement* statement)
    {
        return HexText(value, 16, prefix, allDigits, statement);
    }
    static Result<Float32> ToFloat32(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadFloat32(text, allowTrailing);
    }
    static Result<Float64> ToFloat64(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadFloat64(text, allowTrailing);
    }
    static Result<Int64> ToInt64(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadInt64(text, allowTrailing);
    }
    static Result<Int32> ToInt32(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadInt32(text, allowTrailing);
    }
    static Result<UInt64> ToUInt64(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadUInt64(text, allowTrailing);
    }
    static Result<UInt32> ToUInt32(Block<const Utf32Char> text, Bool allowTrailing)
    {
        return ReadUInt32(text, allowTrailing);
    }
    static Result<Float64> StringToFloat(Block<const Utf32Char> text, Int& used) { return ReadFloat(text, used); }
    static Result<UInt64> StringToInteger(Block<const Utf32Char> text, UInt base, Bool accept0x, Bool isSigned,
                                          Int& used)
    {
        return ReadInteger(text, base, accept0x, isSigned, used);
    }
    static String GetLineEnd() { return LineEnd(); }
    static CString GetLineEndC() { return LineEndC(); }
    static FormattedString* FormatXArgs(const String& format, Int count, const void* const* values,
                                        const ArgumentFormatter* formatters)
    {
        return FormatArguments(format, count, values, formatters);
    }
    static Bool ScanStringXArgs(const String& input, const String& format, Int* used, Int count, void* const* variables,
                                const ArgumentScanner* scanners)
    {
        return Scan(input, format, used, count, variables, scanners);
    }
    static Int64 ScanParameterBasic(Block<const Utf32Char> input, Bool isSigned, Int& used, const String& options,
                                    Bool& failed)
    {
        return ScanBasic(input, isSigned, used, options, failed);
    }
};

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(StringConversionInterface, "net.zelvo.interface.stringconversion",
                                    ZELVO_STRINGCONVERSION_METHODS, StringConversionImpl)

#define ZELVO_DETAIL_STORE_CONVERSION_SLOT(NAME, FLAGS, TEXT, ...)                                                     \
    std::atomic_ref(StringConversionInterface::_table.NAME)                                                            \
        .store(&StringConversionImpl::NAME, std::memory_order_release);

Result<void> InitStringConversionMethodTable()
{
    // Each slot is stored on its own through an atomic reference, because other threads may be
    // calling through the table meanwhile. They see the old or the new function of a slot, not a
    // torn pointer.
    ZELVO_STRINGCONVERSION_METHODS(ZELVO_DETAIL_STORE_CONVERSION_SLOT)
    return OK;
}

#undef ZELVO_DETAIL_STORE_CONVERSION_SLOT

#define ZELVO_DETAIL_FILL_CONVERSION_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &StringConversionImpl::NAME;
void FillStringConversionMethodTable(StringConversionInterface::MTable& table)
{
    // Fills the table handed in with plain stores, so that table must not be in use by another
    // thread yet. The method list names the members of StringConversionImpl, and a listed method
    // that the struct does not have fails to compile.
    ZELVO_STRINGCONVERSION_METHODS(ZELVO_DETAIL_FILL_CONVERSION_SLOT)
}
#undef ZELVO_DETAIL_FILL_CONVERSION_SLOT

constinit ImplementationDefinition g_stringConversionImplementation{};

// Runs during static initialization, before main. The stop function is what releases the cached
// line ends, and it has to run after the last conversion, since it deletes them without a lock.
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinitionFor(g_stringConversionImplementation, StringConversionInterface::_record,
                                                 ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_stringConversionImplementation._implementationName = STRINGCONVERSION_IMPLEMENTATION_NAME;
                         g_stringConversionImplementation._filler =
                             &detail::FillMethodTable<StringConversionInterface, &FillStringConversionMethodTable>;
                         g_stringConversionImplementation._stop = [](ImplementationDefinition&) { ReleaseLineEnds(); })

namespace
{
// The six shared reader errors, each with its own init and free pair, made after the unit's other
// registrations when the object system initializes the unit.
constinit InitializationRecord g_readerErrorRecords[READER_ERROR_COUNT]{};

// The fold over the comma operator registers the records from left to right, so the errors are
// made in the order of READER_ERROR. Each index gets its own pair of functions, because the
// records take plain function pointers.
template <Int... INDEX> void RegisterReaderErrors(std::integer_sequence<Int, INDEX...>)
{
    (InitInitializationRecord(g_readerErrorRecords[INDEX], __FILE__, &InitReaderError<INDEX>, &FreeReaderError<INDEX>,
                              ::zelvoFileRegistration.unit),
     ...);
}
} // namespace

ZELVO_DETAIL_STATIC_INIT(RegisterReaderErrors(std::make_integer_sequence<Int, READER_ERROR_COUNT>());
                         g_cLocale.store(newlocale(LC_ALL_MASK, "C", locale_t(0)), std::memory_order_release))
static AtBinaryExit g_freeCLocale{&FreeCLocale};

// ------------------------------------------------------------------------------------------------------------
// Front ends
// ------------------------------------------------------------------------------------------------------------

String FormattedStringToString(FormattedString* formatted)
{
    if (!formatted)
        return String();
    String text;
    // Takes over the object and frees it on the way out. The String is preferred when it holds a
    // record and is moved out; otherwise the bytes are decoded up to their terminating zero.
    if (formatted->GetString().GetHeldImpl() || !formatted->HasText())
        text = std::move(formatted->GetString());
    else
        text = StringFromCString(formatted->GetText());
    FreeFormattedString(formatted);
    return text;
}

CString FormattedStringToCString(FormattedString* formatted)
{
    if (!formatted)
        return CString();
    CString text;
    // The other way round from FormattedStringToString: existing bytes are preferred, and they are
    // taken with their stored length, so zeros inside the text survive.
    if (formatted->HasText())
    {
        Result<CString> bytes = CString::FromBytes(formatted->GetText(), formatted->length);
        if (bytes)
            text = std::move(bytes.GetValue());
    }
    else
    {
        BaseArray<Char> bytes;
        if (formatted->GetString().GetCString(bytes))
        {
            Result<CString> made = CString::FromBytes(bytes.GetFirst(), bytes.GetCount());
            if (made)
                text = std::move(made.GetValue());
        }
    }
    FreeFormattedString(formatted);
    return text;
}

namespace
{

template <typename T> String IntegerToString(T value, const FormatStatement* statement)
{
    String result;
    // The signedness picks the slot at compile time, and sizeof(T) goes along because the 64-bit
    // value no longer shows how wide the original was. A failed append leaves the result as the
    // String had it.
    if constexpr (std::is_signed_v<T>)
        static_cast<void>(StringConversion::AppendInt(result, Int64(value), Int(sizeof(T)), statement));
    else
        static_cast<void>(StringConversion::AppendUInt(result, UInt64(value), Int(sizeof(T)), statement));
    return result;
}

// A Char or UChar: the byte decoded as UTF-8 unless an integer option asks for its number.
String ByteToString(Char byte, UInt64 bits, Bool isSigned, const FormatStatement* statement)
{
    // The pointer is tested, not the length, so an option that is present but empty also asks for
    // the number. 'A' gives "A" without a statement and "41" with "x", two digits because the size
    // is 1.
    if (FormatStatement::FindText(statement, "int").GetFirst())
    {
        String result;
        if (isSigned)
            static_cast<void>(StringConversion::AppendInt(result, Int64(bits), 1, statement));
        else
            static_cast<void>(StringConversion::AppendUInt(result, bits, 1, statement));
        return result;
    }
    String result;
    static_cast<void>(result.SetCString(&byte, 1));
    return result;
}

} // namespace

String ToString(Char value, const FormatStatement* statement)
{
    // The number is sign-extended through Int64 first, so a negative Char keeps its value when an
    // option asks for the number.
    return ByteToString(value, UInt64(Int64(value)), true, statement);
}
String ToString(UChar value, const FormatStatement* statement)
{
    return ByteToString(Char(value), UInt64(value), false, statement);
}
String ToString(Int16 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(UInt16 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(Int32 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(UInt32 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(Int64 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(UInt64 value, const FormatStatement* statement)
{
    return IntegerToString(value, statement);
}
String ToString(Utf16Char value, const FormatStatement* statement)
{
    // Single UTF-16 and UTF-32 characters print as numbers, so U'A' gives "65". The option "c"
    // turns the number back into the character.
    return IntegerToString(UInt16(value), statement);
}
String ToString(Utf32Char value, const FormatStatement* statement)
{
    return IntegerToString(UInt32(value), statement);
}
String ToString(Float32 value, const FormatStatement* statement)
{
    // At most three digits behind the point, with trailing zeros dropped: 1.5 gives "1.5" and 2
    // gives "2". These settings count only without a statement; FloatText replaces them when there
    // is one.
    return StringConversion::FloatToString32(value, -1, -3, false, U'0', statement);
}
String ToString(Float64 value, const FormatStatement* statement)
{
    return StringConversion::FloatToString64(value, -1, -3, false, U'0', statement);
}

String ToHexStringWithIntFormat(UInt64 value, const FormatStatement* statement)
{
    String result;
    // Any option text, empty or not, takes over the form, so a statement of "5" prints a decimal
    // with width 5.
    if (FormatStatement::FindText(statement, "int").GetFirst())
    {
        static_cast<void>(StringConversion::AppendUInt(result, value, 8, statement));
    }
    else
    {
        IntegerText text;
        // With no option the statement "x" and size 8 give all sixteen digits in lower case: 255
        // becomes "00000000000000ff".
        StatementText(text, value, false, 8, Block<const Char>("x", 1), 0);
        static_cast<void>(AppendIntegerToString(result, text));
    }
    return result;
}

String PointerToString(const void* pointer)
{
    // Prefix and all digits are asked for, so each address gives a text of 18 characters in
    // upper-case hexadecimal, and addresses line up below each other.
    return StringConversion::HexToString64(UInt64(reinterpret_cast<UIntPtr>(pointer)), true, true, nullptr);
}

String IdAtAddressToString(const Id& id, const void* address)
{
    String result;
    // Each step that fails gives an empty String, so a caller does not get an id without its
    // address.
    if (!result.SetCString(id.GetText(), id.GetLength()) || !result.Append(U'@'))
        return String();
    if (!String::AppendString(result, PointerToString(address)))
        return String();
    return result;
}

void PrivateReadFloatFormat(Block<const Char> format, Int& charsBefore, Int& charsAfter, Utf32Char& fill)
{
    // Parts that the statement does not name keep the values the caller passed in, so all three
    // must be set before the call.
    ReadFloatStatement(format, charsBefore, charsAfter, fill);
}

String String::FloatToString(Float32 value, Int charsBefore, Int charsAfter, Bool exponent, Utf32Char fill)
{
    return StringConversion::FloatToString32(value, charsBefore, charsAfter, exponent, fill, nullptr);
}

String String::FloatToString(Float64 value, Int charsBefore, Int charsAfter, Bool exponent, Utf32Char fill)
{
    return StringConversion::FloatToString64(value, charsBefore, charsAfter, exponent, fill, nullptr);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})

namespace
{
// Before main: the object system's start step writes the table again, and every FormatWithArgs runs the engine.
[[maybe_unused]] const bool g_stringConversionHooks = []
{
    // Both hooks are stored with release, so a thread that loads one with acquire also sees what
    // was set up before it. The returned bool exists so that a static initializer runs this code.
    zelvo::g_objectSystemHooks.initStringConversionMethodTable.store(&zelvo::InitStringConversionMethodTable,
                                                                     std::memory_order_release);
    zelvo::g_coreHooks.format.store(&zelvo::FormatWithArgsHook, std::memory_order_release);
    return true;
}();
} // namespace
