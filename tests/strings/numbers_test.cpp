// Reading numbers from text: the raw integer and float readers with their used counts, the validating readers
// with their range and trailing-text checks, the String front ends, the shared failure errors and what stands in
// for them when they were not made, the float copy's heap path, the line end, and the service's registration.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;

namespace
{

// Most checks here are tables: rows pair an input with the expected text, and a loop feeds the
// input to a reader and compares. Outcome turns a Result into that text, either the printed value
// or "error: " plus the message, and the constants built by Err have the same form, so one string
// comparison covers success and failure. Text passes on the string's own pointer and length, so
// the string must outlive the reader's call; a temporary does, up to the end of the full
// expression. Tests of shared errors depend on whether the object system runs:
// SharedErrorsWhileTheObjectSystemRuns starts and stops it itself, and the one for failures
// without it expects it not to be running.
Block<const Utf32Char> Text(const std::u32string& text)
{
    return Block<const Utf32Char>(text.data(), Int(text.size()));
}

std::string Message(const Error& error)
{
    // A null message is mapped to a visible text because constructing a std::string from a null
    // pointer is undefined.
    const Char* message = GetErrorMessage(error);
    return message ? message : "<none>";
}

// Either the value or the message of the error, for one readable comparison per row.
template <typename T> std::string Outcome(const Result<T>& result)
{
    // The error is looked at first, since a failed result has no value to print. Its prefix keeps
    // a message from being mistaken for a number.
    if (!result)
        return "error: " + Message(result.GetError());
    // std::to_string prints floating-point values with six decimals, so 1e-310 would become
    // "0.000000". The branch is chosen at compile time, so integers never take the detour through
    // double, which would round 9223372036854775807.
    if constexpr (std::is_floating_point_v<T>)
    {
        Char text[64];
        // Seventeen significant digits tell any two doubles apart, and %g drops trailing zeros, so
        // 1.5 stays "1.5". A Float32 widens to double without loss. The longest texts, such as
        // "-2.2250738585072014e-308", have 24 characters and fit easily.
        std::snprintf(text, sizeof(text), "%.17g", double(result.GetValue()));
        return text;
    }
    else
        return std::to_string(result.GetValue());
}

std::string Err(const char* message)
{
    // Must use the same prefix as the error branch of Outcome, or no failure row would match.
    return std::string("error: ") + message;
}

const std::string INT_FAILED = Err(STRING_TO_INT_FAILED_MESSAGE);
const std::string TRAILING = Err(ADDITIONAL_CHARACTERS_MESSAGE);
const std::string TOO_LARGE = Err(NUMBER_TOO_LARGE_MESSAGE);
const std::string UNSIGNED = Err(NUMBER_MUST_BE_UNSIGNED_MESSAGE);
const std::string FLOAT_FAILED = Err(STRING_TO_FLOAT_FAILED_MESSAGE);
const std::string FLOAT32_LARGE = Err(FLOAT32_TOO_LARGE_MESSAGE);

struct Row
{
    std::u32string input;
    // Passed on to the reader: with true, "12abc" yields 12; with false, the same text is an
    // error.
    Bool allowTrailing;
    std::string expected;
};

TEST(Numbers, ToInt64)
{
    // The limits are tried on both sides: 9223372036854775807 is the largest value, while the
    // negative side reaches one further, to -9223372036854775808, in decimal and in hexadecimal.
    // "0x" without a digit fails as a whole and is not read as a zero with "x" left over.
    const Row rows[] = {
        {U"42", false, "42"},
        {U"  -17", false, "-17"},
        {U"\t+5", false, "5"},
        {U"0x1F", false, "31"},
        {U"0X1f", false, "31"},
        {U"0", false, "0"},
        {U"0x", false, INT_FAILED},
        {U"+", false, INT_FAILED},
        {U"-", false, INT_FAILED},
        {U"", false, INT_FAILED},
        {U"   ", false, INT_FAILED},
        {U"x1", false, INT_FAILED},
        {U"12 ", false, TRAILING},
        {U"12 ", true, "12"},
        {U"12abc", true, "12"},
        {U"9223372036854775807", false, "9223372036854775807"},
        {U"9223372036854775808", false, TOO_LARGE},
        {U"-9223372036854775808", false, "-9223372036854775808"},
        {U"-9223372036854775809", false, TOO_LARGE},
        {U"99999999999999999999999", false, TOO_LARGE},
        // Overflow is reported before the trailing text, since the digits are all read.
        {U"99999999999999999999999 ", false, TOO_LARGE},
        {U"0x7fffffffffffffff", false, "9223372036854775807"},
        {U"0x8000000000000000", false, TOO_LARGE},
        {U"-0x8000000000000000", false, "-9223372036854775808"},
        // Full-width digits are no digits.
        {U"\uFF11", false, INT_FAILED},
    };
    // Subtracting the array's start from the row's address gives the index, so a failed comparison
    // names its row. This needs the loop variable to be a reference; a copy would have an
    // unrelated address.
    for (const Row& row : rows)
        EXPECT_EQ(Outcome(StringConversion::ToInt64(Text(row.input), row.allowTrailing)), row.expected)
            << "row #" << (&row - rows);
}

TEST(Numbers, TheOtherIntegerReaders)
{
    // A minus sign alone decides the outcome here: "-" without digits is reported as a sign error,
    // whereas ToInt64 reports the same text as a failed conversion.
    const Row uint64Rows[] = {
        {U"18446744073709551615", false, "18446744073709551615"},
        {U"18446744073709551616", false, TOO_LARGE},
        {U"0xffffffffffffffff", false, "18446744073709551615"},
        {U"-1", false, UNSIGNED},
        {U"-", false, UNSIGNED},
        {U"+7", false, "7"},
        {U"7 ", false, TRAILING},
    };
    for (const Row& row : uint64Rows)
        EXPECT_EQ(Outcome(StringConversion::ToUInt64(Text(row.input), row.allowTrailing)), row.expected)
            << "ToUInt64 row #" << (&row - uint64Rows);

    // "4294967296x" is both too large for 32 bits and followed by text, and the trailing text
    // wins. The 64-bit readers report the overflow first when the digits exceed 64 bits.
    const Row uint32Rows[] = {
        {U"4294967295", false, "4294967295"},
        {U"4294967296", false, TOO_LARGE},
        {U"-1", false, UNSIGNED},
        {U"4294967296x", false, TRAILING},
        {U"12x", true, "12"},
    };
    for (const Row& row : uint32Rows)
        EXPECT_EQ(Outcome(StringConversion::ToUInt32(Text(row.input), row.allowTrailing)), row.expected)
            << "ToUInt32 row #" << (&row - uint32Rows);

    // Hexadecimal input obeys the same signed range as decimal: 0x7FFFFFFF is 2147483647, the
    // largest value accepted.
    const Row int32Rows[] = {
        {U"2147483647", false, "2147483647"}, {U"-2147483648", false, "-2147483648"}, {U"2147483648", false, TOO_LARGE},
        {U"-2147483649", false, TOO_LARGE},   {U"0x7FFFFFFF", false, "2147483647"},   {U"", false, INT_FAILED},
    };
    for (const Row& row : int32Rows)
        EXPECT_EQ(Outcome(StringConversion::ToInt32(Text(row.input), row.allowTrailing)), row.expected)
            << "ToInt32 row #" << (&row - int32Rows);
}

TEST(Numbers, StringToIntegerWithBasesAndUsedCounts)
{
    struct BaseRow
    {
        std::u32string input;
        UInt base;
        Bool accept0x;
        // Decides whether a minus sign is accepted. The result type is UInt64 either way, so a
        // negative number comes back as its two's complement bits.
        Bool isSigned;
        std::string expected;
        // The number of code points consumed, counting leading blanks, sign and prefix, but not
        // what follows the last digit.
        Int used;
    };
    // Reading stops at the first character that is no digit of the base: "789" in base 8 gives 7
    // with one used. "zz" in base 36 is 35 * 36 + 35 = 1295. "  12 " uses four, two blanks and two
    // digits. "-5" gives 2^64 - 5 = 18446744073709551611. On overflow the count still covers all
    // the digits, 20 for 18446744073709551616, while a missing digit or a refused sign leaves it
    // at 0.
    const BaseRow rows[] = {
        {U"ff", 16, false, false, "255", 2},
        {U"fg", 16, false, false, "15", 1},
        {U"FF", 16, false, false, "255", 2},
        {U"789", 8, false, false, "7", 1},
        {U"2", 2, false, false, INT_FAILED, 0},
        {U"101", 2, false, false, "5", 3},
        {U"zz", 36, false, false, "1295", 2},
        {U"  12 ", 10, false, true, "12", 4},
        // Without "0x" accepted the prefix is a zero followed by a stop.
        {U"0x10", 16, false, false, "0", 1},
        {U"0x10", 10, true, false, "16", 4},
        {U"-5", 10, false, true, "18446744073709551611", 2},
        {U"-5", 10, false, false, UNSIGNED, 0},
        {U"18446744073709551615", 10, false, false, "18446744073709551615", 20},
        {U"18446744073709551616", 10, false, false, TOO_LARGE, 20},
        {U"18446744073709551616", 10, false, true, TOO_LARGE, 20},
        {U"ffffffffffffffff", 16, false, false, "18446744073709551615", 16},
        {U"10000000000000000", 16, false, false, TOO_LARGE, 17},
        {U"9999999999999999999", 10, false, false, "9999999999999999999", 19},
        {U"1111111111111111111111111111111111111111111111111111111111111111", 2, false, false, "18446744073709551615",
         64},
        {U"11111111111111111111111111111111111111111111111111111111111111111", 2, false, false, TOO_LARGE, 65},
    };
    for (const BaseRow& row : rows)
    {
        // No row expects -7, so a reader that left the count unwritten on some path would be
        // noticed.
        Int used = -7;
        Result<UInt64> read =
            StringConversion::StringToInteger(Text(row.input), row.base, row.accept0x, row.isSigned, used);
        EXPECT_EQ(Outcome(read), row.expected) << "row #" << (&row - rows);
        EXPECT_EQ(used, row.used) << "row #" << (&row - rows);
    }
}

TEST(Numbers, AnIllegalBaseIsANewErrorEachTime)
{
    // Values just outside the range 2 to 36, whose two ends the table of bases above reads
    // successfully, and one far beyond it.
    for (UInt base : {0u, 1u, 37u, 1000u})
    {
        // Starts above zero, so that the final check proves the count is reset when the base is
        // refused.
        Int used = 3;
        Result<UInt64> first = StringConversion::StringToInteger(Text(U"1"), base, false, false, used);
        Result<UInt64> second = StringConversion::StringToInteger(Text(U"1"), base, false, false, used);
        ExpectError(first, CORE_ERROR::ILLEGAL_ARGUMENT, ILLEGAL_BASE_MESSAGE);
        ExpectError(second, CORE_ERROR::ILLEGAL_ARGUMENT, ILLEGAL_BASE_MESSAGE);
        // Both results are still alive here, so their error objects cannot share an address by
        // reuse of freed memory. Different addresses therefore mean two objects.
        EXPECT_NE(first.GetError().GetObject(), second.GetError().GetObject()) << "base " << base;
        EXPECT_EQ(used, 0) << "base " << base;
    }
}

TEST(Numbers, ReadersAcceptANullBlock)
{
    Int used = 9;
    // The null pointer counts more than the length beside it: neither the 5 here nor the -3 below
    // may lead to a read, and the text is treated as empty.
    EXPECT_EQ(Outcome(StringConversion::StringToInteger(Block<const Utf32Char>(nullptr, 5), 10, true, true, used)),
              INT_FAILED);
    EXPECT_EQ(Outcome(StringConversion::StringToFloat(Block<const Utf32Char>(nullptr, 5), used)), FLOAT_FAILED);
    EXPECT_EQ(Outcome(StringConversion::ToInt64(Block<const Utf32Char>(nullptr, -3), false)), INT_FAILED);
    // ToInt64 has no count to write, so this sees what StringToFloat, the last reader given the
    // variable, left in it.
    EXPECT_EQ(used, 0);
}

TEST(Numbers, Floats)
{
    // Produced by the same formatting as the results, so the rows need not assume how the C
    // library spells infinity.
    const std::string infinity = Outcome(Result<Float64>(std::numeric_limits<Float64>::infinity()));
    const Row float64Rows[] = {
        {U"1,5", false, "1.5"},
        {U"1.5", false, "1.5"},
        {U"  -2.25e2", false, "-225"},
        {U"1e400", false, FLOAT_FAILED},
        {U"1e-400", false, FLOAT_FAILED},
        {U"-1e-400", false, FLOAT_FAILED},
        // A subnormal result reads although the C library reports it as out of range.
        {U"1e-310", false, "9.9999999999999694e-311"},
        {U"-5e-324", false, "-4.9406564584124654e-324"},
        {U"0e-400", false, "0"},
        {U"2.2250738585072014e-308", false, "2.2250738585072014e-308"},
        {U"abc", false, FLOAT_FAILED},
        {U"", false, FLOAT_FAILED},
        {U"inf", false, infinity},
        {U"0x1p4", false, "16"},
        {U"3.5 ", false, TRAILING},
        {U"3.5 ", true, "3.5"},
        // A leading plus-minus or minus-plus sign is a plus sign; elsewhere it stops the number.
        {U"\u00B12.5", false, "2.5"},
        {U"\u22131", false, "1"},
        {U"1\u00B1", false, TRAILING},
        // A code point above 255 stops the number instead of being read as its low byte ("1" + U+0132 is not "12").
        {U"1\u01322", true, "1"},
        {U"1\u01322", false, TRAILING},
    };
    for (const Row& row : float64Rows)
        EXPECT_EQ(Outcome(StringConversion::ToFloat64(Text(row.input), row.allowTrailing)), row.expected)
            << "ToFloat64 row #" << (&row - float64Rows);

    // The order of the checks shows in the messages: "1e400" already fails as a Float64, "1e39 "
    // is stopped by its trailing blank, and "1e39" alone gets as far as the Float32 range. The
    // largest finite Float32, 3.4028234663852886e38, is accepted; infinity is not, although
    // ToFloat64 accepts it.
    const Row float32Rows[] = {
        {U"1,5", false, "1.5"},
        {U"inf", false, FLOAT32_LARGE},
        {U"-inf", false, FLOAT32_LARGE},
        {U"1e39", false, FLOAT32_LARGE},
        {U"3.4028234663852886e38", false, "3.4028234663852886e+38"},
        {U"1e400", false, FLOAT_FAILED},
        {U"x", false, FLOAT_FAILED},
        {U"1e39 ", false, TRAILING},
    };
    for (const Row& row : float32Rows)
        EXPECT_EQ(Outcome(StringConversion::ToFloat32(Text(row.input), row.allowTrailing)), row.expected)
            << "ToFloat32 row #" << (&row - float32Rows);

    // Kept out of the table because a NaN's printed form may vary with its sign and the C library;
    // std::isnan does not depend on the text.
    Result<Float64> nan = StringConversion::ToFloat64(Text(U"nan"), false);
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan.GetValue()));
}

// What FloatToString writes in the shortest form reads back to the same bits, the subnormal numbers included.
TEST(Numbers, ShortestFloatTextsReadBack)
{
    // These values surround the two edges of the range: the smallest subnormals of both signs, the
    // step from subnormal to normal at DBL_MIN, and the largest finite number.
    const Float64 rows[] = {
        std::numeric_limits<Float64>::denorm_min(),
        1e-310,
        DBL_MIN,
        DBL_MIN / 2,
        std::nextafter(DBL_MIN, 0.0), // the largest subnormal
        -std::numeric_limits<Float64>::denorm_min(),
        1e308,
        DBL_MAX,
    };
    for (const Float64 value : rows)
    {
        const String text = StringConversion::FloatToString64(value, -2, 0, false, U'0', nullptr);
        Float64 read = 0;
        EXPECT_TRUE(String::ToFloat64(text, read)) << "row " << zelvotest::Utf8(text);
        // Compares bits rather than values, so a lost sign or a difference in the last place would
        // show.
        EXPECT_EQ(std::memcmp(&read, &value, sizeof(value)), 0) << "row " << zelvotest::Utf8(text);
        // Must stay alive through the raw read below, which works on this array's memory. The raw
        // reader is tried as well because it returns the used count, which the String front end
        // does not.
        Utf32CharArray chars;
        ASSERT_TRUE(text.GetUtf32(chars));
        Int used = 0;
        Result<Float64> raw =
            StringConversion::StringToFloat(Block<const Utf32Char>(chars.GetFirst(), chars.GetCount()), used);
        ASSERT_TRUE(raw) << "row " << zelvotest::Utf8(text);
        EXPECT_EQ(std::memcmp(&raw.GetValue(), &value, sizeof(value)), 0) << "row " << zelvotest::Utf8(text);
        EXPECT_EQ(used, chars.GetCount()) << "row " << zelvotest::Utf8(text);
    }
    // Underflow to zero and overflow still fail.
    for (const char* text : {"1e-400", "1e400", "-1e400"})
    {
        // The starting value is neither zero nor an expected result, so the check for 0 proves
        // that the failing call wrote it.
        Float64 read = 7;
        ExpectError(String::ToFloat64(Str(text), read), CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_FLOAT_FAILED_MESSAGE);
        EXPECT_EQ(read, 0) << "row " << text;
    }
}

TEST(Numbers, StringToFloatCountsWhatItRead)
{
    struct UsedRow
    {
        std::u32string input;
        std::string expected;
        Int used;
    };
    // A number takes one decimal separator: "1,5,5" stops at the second comma after three code
    // points. "  2.5x" uses five, the two blanks included. "1e999" is out of range and reports 0
    // used, although its characters form a number.
    const UsedRow rows[] = {
        {U"  2.5x", "2.5", 5},       {U"7", "7", 1}, {U"1,5,5", "1.5", 3}, {U"x", FLOAT_FAILED, 0},
        {U"1e999", FLOAT_FAILED, 0},
    };
    for (const UsedRow& row : rows)
    {
        Int used = -1;
        EXPECT_EQ(Outcome(StringConversion::StringToFloat(Text(row.input), used)), row.expected)
            << "row #" << (&row - rows);
        EXPECT_EQ(used, row.used) << "row #" << (&row - rows);
    }
}

TEST(Numbers, LongFloatTextsTakeTheHeap)
{
    // 511 code points still fit the stack copy with its zero; 512 and more do not.
    for (Int length : {Int(511), Int(512), Int(600), Int(1025)})
    {
        std::u32string text = U"\u00B11,25";
        // The start has five code points, so length - 5 zeros are added. Zeros at the end of the
        // fraction leave the value at 1.25 whatever the length, and the used count must still
        // cover them all.
        text.append(size_t(length) - text.size(), U'0');
        Int used = 0;
        EXPECT_EQ(Outcome(StringConversion::StringToFloat(Text(text), used)), "1.25") << "length " << length;
        EXPECT_EQ(used, length) << "length " << length;
    }
    std::u32string stopped(600, U'0');
    stopped[0] = U'1';
    stopped[1] = U'.';
    stopped[2] = U'5';
    // The low byte of U+0100 is zero. The reader must stop here because of the code point itself,
    // at index 550, which is then also the used count; the zeros before it keep the value at 1.5.
    stopped[550] = U'\u0100';
    Int used = 0;
    EXPECT_EQ(Outcome(StringConversion::StringToFloat(Text(stopped), used)), "1.5");
    EXPECT_EQ(used, 550);
}

TEST(Numbers, StringFrontEnds)
{
    // The outputs in this test start at 5, a value no call is expected to produce, so the zero
    // written by a failing call can be told from an untouched variable.
    Int64 i64 = 5;
    EXPECT_TRUE(String::ToInt64(Str("  -17"), i64));
    EXPECT_EQ(i64, -17);
    ExpectError(String::ToInt64(Str("12 "), i64), CORE_ERROR::ILLEGAL_ARGUMENT, ADDITIONAL_CHARACTERS_MESSAGE);
    EXPECT_EQ(i64, 0) << "the value is written on failure too";
    // The same text that just failed is accepted once the optional third argument allows trailing
    // characters.
    EXPECT_TRUE(String::ToInt64(Str("12 "), i64, true));
    EXPECT_EQ(i64, 12);

    Int32 i32 = 5;
    ExpectError(String::ToInt32(Str("2147483648"), i32), CORE_ERROR::ILLEGAL_ARGUMENT, NUMBER_TOO_LARGE_MESSAGE);
    EXPECT_EQ(i32, 0);
    EXPECT_TRUE(String::ToInt32(Str("0x10"), i32));
    EXPECT_EQ(i32, 16);

    UInt64 u64 = 5;
    EXPECT_TRUE(String::ToUInt64(Str("18446744073709551615"), u64));
    EXPECT_EQ(u64, std::numeric_limits<UInt64>::max());
    ExpectError(String::ToUInt64(Str("-1"), u64), CORE_ERROR::ILLEGAL_ARGUMENT, NUMBER_MUST_BE_UNSIGNED_MESSAGE);
    EXPECT_EQ(u64, 0u);

    UInt32 u32 = 5;
    ExpectError(String::ToUInt32(Str("4294967296"), u32), CORE_ERROR::ILLEGAL_ARGUMENT, NUMBER_TOO_LARGE_MESSAGE);
    EXPECT_EQ(u32, 0u);
    EXPECT_TRUE(String::ToUInt32(Str("4294967295"), u32));
    EXPECT_EQ(u32, 4294967295u);

    // UTF-8 text: the plus-minus sign and the comma.
    Float64 f64 = 5;
    // The literal is split because a hexadecimal escape takes all the hexadecimal digits that
    // follow it: joined, "\xB1" and "1,5" would start with the single escape \xB11.
    EXPECT_TRUE(String::ToFloat64(Str("\xC2\xB1"
                                      "1,5"),
                                  f64));
    EXPECT_EQ(f64, 1.5);
    ExpectError(String::ToFloat64(Str(""), f64), CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_FLOAT_FAILED_MESSAGE);
    EXPECT_EQ(f64, 0.0);

    Float32 f32 = 5;
    ExpectError(String::ToFloat32(Str("1e39"), f32), CORE_ERROR::ILLEGAL_ARGUMENT, FLOAT32_TOO_LARGE_MESSAGE);
    EXPECT_EQ(f32, 0.0f);
    EXPECT_TRUE(String::ToFloat32(Str("0,25"), f32));
    // 0.25 is a power of two and exact in binary, so comparing with == is sound.
    EXPECT_EQ(f32, 0.25f);
    // A null string is the empty text.
    ExpectError(String::ToFloat32(String(), f32), CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_FLOAT_FAILED_MESSAGE);
}

// Refuses every allocation of the core's hook while it lives.
class RefusingHookAllocator
{
public:
    // The hook is global, so while this object lives it also affects other threads that allocate
    // through it. The exchange installs the refusal and fetches the former hook in one step,
    // leaving no gap in which another change could be lost.
    RefusingHookAllocator() { _previous = g_coreHooks.alloc.exchange(&Refuse, std::memory_order_acq_rel); }
    // Puts back whatever was installed before, so nested instances must end in reverse order, as
    // scoped locals do.
    ~RefusingHookAllocator() { g_coreHooks.alloc.store(_previous, std::memory_order_release); }
    // A copy's destructor would restore the hook too, possibly while the original is still meant
    // to refuse.
    RefusingHookAllocator(const RefusingHookAllocator&) = delete;
    RefusingHookAllocator& operator=(const RefusingHookAllocator&) = delete;

private:
    // Static, so that its address is a plain function pointer that fits the hook. Null is how an
    // allocation function reports failure.
    static void* Refuse(Int, Bool, const SourceLocation*) { return nullptr; }
    CoreHooks::AllocFn _previous = nullptr;
};

// Without a running object system the shared errors are not made: every failure is an error of its own with the
// same message, and the class's fallback error when not even that can be made. Never a null error.
TEST(Numbers, FailuresBeforeTheSharedErrorsExist)
{
    // Both results are kept until the comparison of their objects; were the first released
    // earlier, the second could be given the same address.
    Result<Int64> first = StringConversion::ToInt64(Text(U"x"), false);
    Result<Int64> second = StringConversion::ToInt64(Text(U"x"), false);
    ExpectError(first, CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_INT_FAILED_MESSAGE);
    ExpectError(second, CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_INT_FAILED_MESSAGE);
    EXPECT_NE(first.GetError().GetObject(), second.GetError().GetObject());
    EXPECT_FALSE(IsFallbackError(first.GetError()));

    // Declared outside the inner scope so that the error outlives the refusal. The checks, which
    // may allocate themselves, then run with the former hook back in place.
    Error refused;
    {
        RefusingHookAllocator refuse;
        refused = StringConversion::ToInt64(Text(U"x"), false).GetError();
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(IsFallbackError(refused));
    EXPECT_EQ(GetErrorKind(refused), CORE_ERROR::ILLEGAL_ARGUMENT);
}

TEST(Numbers, TheHeapCopyReportsOutOfMemory)
{
    // 700 digits exceed the stack copy, so a heap block is needed. The number is also far beyond
    // the range of Float64, so had the block been granted, the error would be a failed conversion
    // instead of the expected one.
    std::u32string text(700, U'1');
    Int used = 4;
    // The lambda limits the null allocator to the read itself; the expectations after it run with
    // normal allocation again.
    Result<Float64> read = [&]
    {
        EnableNullAllocator();
        Result<Float64> r = StringConversion::StringToFloat(Text(text), used);
        DisableNullAllocator();
        return r;
    }();
    ExpectError(read, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_EQ(used, 0);
    // The short path needs no allocation.
    {
        EnableNullAllocator();
        Result<Float64> r = StringConversion::StringToFloat(Text(U"2.5"), used);
        DisableNullAllocator();
        // Formatted after the allocator is switched back, because Outcome builds a string.
        EXPECT_EQ(Outcome(r), "2.5");
    }
}

// With the object system running, the six failures are shared objects made at its start and let go at its stop.
TEST(Numbers, SharedErrorsWhileTheObjectSystemRuns)
{
    ASSERT_TRUE(StartObjectSystem());
    String lineEnd = StringConversion::GetLineEnd();
    // Equal held pointers mean both calls hand out one cached string, not two with the same
    // content.
    EXPECT_EQ(StringConversion::GetLineEnd().GetHeldImpl(), lineEnd.GetHeldImpl());
    // The handles are emptied so that this test holds no reference to the cached strings when the
    // object system stops; both variables are filled again afterwards.
    lineEnd.Reset();
    CString lineEndC = StringConversion::GetLineEndC();
    EXPECT_EQ(StringConversion::GetLineEndC().GetHeldImpl(), lineEndC.GetHeldImpl());
    lineEndC.Reset();
    struct SharedRow
    {
        std::u32string input;
        Int reader; // 0 ToInt64, 1 ToUInt64, 2 ToFloat64, 3 ToFloat32
        const char* message;
    };
    const SharedRow rows[] = {
        {U"x", 0, STRING_TO_INT_FAILED_MESSAGE},     {U"1 ", 0, ADDITIONAL_CHARACTERS_MESSAGE},
        {U"-1", 1, NUMBER_MUST_BE_UNSIGNED_MESSAGE}, {U"99999999999999999999", 1, NUMBER_TOO_LARGE_MESSAGE},
        {U"x", 2, STRING_TO_FLOAT_FAILED_MESSAGE},   {U"1e39", 3, FLOAT32_TOO_LARGE_MESSAGE},
    };
    // Returns the error by value, so it lives on after the temporary Result it came from is gone.
    auto read = [](const SharedRow& row) -> Error
    {
        switch (row.reader)
        {
        case 0:
            return StringConversion::ToInt64(Text(row.input), false).GetError();
        case 1:
            return StringConversion::ToUInt64(Text(row.input), false).GetError();
        case 2:
            return StringConversion::ToFloat64(Text(row.input), false).GetError();
        default:
            return StringConversion::ToFloat32(Text(row.input), false).GetError();
        }
    };
    // Holds bare addresses, not references, so it does not keep the errors alive past the stop.
    // They are only compared, never followed.
    std::vector<ErrorObject*> seen;
    for (const SharedRow& row : rows)
    {
        // Two separate failures with the same cause; holding both at once makes equal addresses
        // prove a shared object.
        Error first = read(row);
        Error second = read(row);
        EXPECT_TRUE(zelvotest::ErrorMatches(first, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.message;
        EXPECT_EQ(first.GetObject(), second.GetObject()) << row.message;
        // Comparing with the errors of the earlier rows shows that different causes do not share
        // an object: six rows, six addresses.
        for (ErrorObject* other : seen)
            EXPECT_NE(first.GetObject(), other) << row.message;
        seen.push_back(first.GetObject());
    }
    {
        // The illegal base stays a new error each time.
        Int used;
        Error a = StringConversion::StringToInteger(Text(U"1"), 1, false, false, used).GetError();
        Error b = StringConversion::StringToInteger(Text(U"1"), 1, false, false, used).GetError();
        EXPECT_NE(a.GetObject(), b.GetObject());
    }
    // Errors made while the object system runs are let go before it stops.
    ShutdownObjectSystem();

    // The line end was let go with the service and is made again.
    lineEnd = StringConversion::GetLineEnd();
    // The length is asserted first, so that the access to character 0 below is not reached on an
    // empty string.
    ASSERT_EQ(lineEnd.GetLength(), 1);
    EXPECT_EQ(lineEnd.GetChar(0), U'\n');
    EXPECT_EQ(StringConversion::GetLineEnd().GetHeldImpl(), lineEnd.GetHeldImpl());
    lineEndC = StringConversion::GetLineEndC();
    ASSERT_EQ(lineEndC.GetLength(), 1);
    EXPECT_EQ(StringConversion::GetLineEndC().GetHeldImpl(), lineEndC.GetHeldImpl());

    // The readers keep working after the stop: the same message arrives, but not in the shared
    // object recorded for the first row.
    Error after = StringConversion::ToInt64(Text(U"x"), false).GetError();
    EXPECT_TRUE(zelvotest::ErrorMatches(after, CORE_ERROR::ILLEGAL_ARGUMENT, STRING_TO_INT_FAILED_MESSAGE));
    EXPECT_NE(after.GetObject(), seen[0]);
}

TEST(StringConversionService, LineEndIsOneCachedString)
{
    String first = StringConversion::GetLineEnd();
    String second = StringConversion::GetLineEnd();
    ASSERT_EQ(first.GetLength(), 1);
    EXPECT_EQ(first.GetChar(0), U'\n');
    // Without this check the next comparison would also pass for two strings that hold nothing.
    EXPECT_NE(first.GetHeldImpl(), nullptr);
    EXPECT_EQ(first.GetHeldImpl(), second.GetHeldImpl());

    CString firstC = StringConversion::GetLineEndC();
    CString secondC = StringConversion::GetLineEndC();
    ASSERT_EQ(firstC.GetLength(), 1);
    // The length is given explicitly, so building the string does not depend on a terminating zero
    // after the line end.
    EXPECT_EQ(std::string(CStringImpl::GetInternalData(firstC.GetImpl()).GetFirst(), 1), "\n");
    EXPECT_EQ(firstC.GetHeldImpl(), secondC.GetHeldImpl());
    EXPECT_STREQ(LINE_END, "\n");
}

TEST(StringConversionService, RegistrationFillsEverySlot)
{
    EXPECT_STREQ(g_stringConversionImplementation._implementationName, "StringConversionImpl");
    EXPECT_EQ(g_stringConversionImplementation._firstLink, &StringConversionInterface::_record);
    ASSERT_NE(g_stringConversionImplementation._filler, nullptr);

    // Cleared first, so a slot the filler skipped would stay null and be caught by the loop below.
    StringConversionInterface::MTable filled{};
    EXPECT_TRUE(g_stringConversionImplementation._filler(&filled, StringConversionInterface::METHOD_COUNT));
    // The live table holds the same bytes as a freshly filled one, which shows it has been bound
    // to this implementation.
    EXPECT_EQ(std::memcmp(&filled, &StringConversionInterface::_table, sizeof(filled)), 0);
    StringConversionInterface::MTable untouched{};
    // The filler compares the caller's method count with its own; a count one too small must be
    // refused.
    EXPECT_FALSE(g_stringConversionImplementation._filler(&untouched, StringConversionInterface::METHOD_COUNT - 1));

    // Every slot holds a function of this unit, none of them the unbound forwarder.
    const void* const* slots = reinterpret_cast<const void* const*>(&filled);
    // Treats the table as an array of pointers, which requires METHOD_COUNT to match the number of
    // slots; a larger count would read past its end.
    for (Int i = 0; i < StringConversionInterface::METHOD_COUNT; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(filled.ToInt64, StringConversionInterface::_table.ToInt64);
    EXPECT_EQ(filled.ScanParameterBasic, StringConversionInterface::_table.ScanParameterBasic);
}

} // namespace
