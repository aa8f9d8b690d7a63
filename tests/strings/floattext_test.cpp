// Float texts of the string conversion service: the fixed form with its rounding, the exponent and printf paths
// (and the size of their buffer), the shortest form, the float statement with its warning, memory sizes, and the
// Float ToString front ends.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/stringconversion.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::Utf8;

namespace
{

// Builds the expected text with the C library for values whose digits are too many to write out,
// such as DBL_MAX with its 309 digits before the point. snprintf returns the full length even when
// it had to cut the text, and that length is used unchecked, so a format and value used here must
// yield fewer than 2048 characters.
std::string Printed(const char* format, double value)
{
    std::vector<char> buffer(2048);
    int length = std::snprintf(buffer.data(), buffer.size(), format, value);
    return std::string(buffer.data(), size_t(length));
}

// The parameters of one FloatToString64 call in their order, followed by the text it must give.
// The rows are brace-initialized by position, so a new field in the middle would shift the values
// of the existing rows.
struct Row
{
    Float64 value;
    // Minimum number of characters before the point, a minus sign included. -1 asks for no minimum
    // and -2 selects the shortest form.
    Int charsBefore;
    // Digits after the point. A negative count is an upper bound whose trailing zeros are dropped:
    // 1.5 with -3 gives "1.5", 2.0 gives "2" without a point.
    Int charsAfter;
    Bool exponent;
    Utf32Char fill;
    std::string expected;
};

// Passes null as the statement, so the row's own parameters decide the form, and expects the
// conversion to write no output line whatever the value is.
void CheckRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows)
    {
        // Lives for one row, so the check for silence below belongs to the row named in the
        // failure text.
        OutputCapture capture;
        std::string text = Utf8(StringConversion::FloatToString64(row.value, row.charsBefore, row.charsAfter,
                                                                  row.exponent, row.fill, nullptr));
        EXPECT_EQ(text, row.expected) << "row " << row.value << " " << row.charsBefore << " " << row.charsAfter
                                      << (row.exponent ? " exponent" : "");
        EXPECT_TRUE(OutputCapture::Lines().empty());
    }
}

TEST(FloatText, FixedAndExponentForms)
{
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    const Float64 inf = std::numeric_limits<Float64>::infinity();
    // Ties round in two ways. With fraction digits they go to the even digit: 0.125 gives "0.12"
    // and 0.375 gives "0.38". With none they go away from zero: 2.5 gives "3" and -2.5 gives "-3".
    // The fill goes before the sign, so -5 at width 4 is "00-5". In these rows a blank fill yields
    // one character less than another fill: 3.14 at width 4 has two blanks before the 3, but three
    // zeros. Infinity loses its sign and takes no fill.
    CheckRows({
        {1.5, -1, -3, false, U'0', "1.5"},
        {2.0, -1, -3, false, U'0', "2"},
        {0.0, -1, -3, false, U'0', "0"},
        {-0.0, -1, -3, false, U'0', "0"},
        {-0.0001, -1, -3, false, U'0', "0"},
        {2.05, -1, -3, false, U'0', "2.05"},
        {0.125, -1, 2, false, U'0', "0.12"},
        {0.375, -1, 2, false, U'0', "0.38"},
        {0.999, -1, 2, false, U'0', "1.00"},
        {2.5, -1, 0, false, U'0', "3"},
        {3.5, -1, 0, false, U'0', "4"},
        {-2.5, -1, 0, false, U'0', "-3"},
        {-0.001, -1, 2, false, U'0', "0.00"},
        {3.14, 4, 2, false, U'0', "0003.14"},
        {3.14, 4, 2, false, U' ', "  3.14"},
        {3.14, 4, 2, false, U'*', "***3.14"},
        {-5, 4, 0, false, U'0', "00-5"},
        {123456.0, -1, 2, true, U'0', "1.23e+5"},
        {15000000000.0, -1, -3, true, U'0', "1.5e+10"},
        {1.0, -1, 0, true, U'0', "1e+0"},
        {1e-123, -1, 1, true, U'0', "1.0e-123"},
        {-0.0, -1, -3, true, U'0', "-0e+0"},
        {1e20, -1, -3, false, U'0', "100000000000000000000"},
        {-1e20, -1, 2, false, U'0', "-100000000000000000000.00"},
        {nan, -1, -3, false, U'0', "nan"},
        {inf, -1, -3, false, U'0', "inf"},
        {-inf, 4, 2, true, U'0', "inf"},
    });
}

// A negative number keeps its sign in the fixed form unless every digit written is 0, also when its integer
// part is 0.
TEST(FloatText, NegativeNumbersBelowOne)
{
    // The sign is decided after rounding: -0.0001 with two digits becomes "0.00", with four digits
    // "-0.0001". Rounding may also carry into the integer part, as in -0.999 to "-1.00". At width
    // 4 the "-0" counts as two characters, so two zeros go before it.
    CheckRows({
        {-0.0, -1, 2, false, U'0', "0.00"},
        {-0.25, -1, -3, false, U'0', "-0.25"},
        {-0.25, -1, 2, false, U'0', "-0.25"},
        {-0.25, -1, 0, false, U'0', "0"},
        {-0.0001, -1, 2, false, U'0', "0.00"},
        {-0.0001, -1, 4, false, U'0', "-0.0001"},
        {-0.5, -1, 0, false, U'0', "-1"},
        {-0.4, -1, 0, false, U'0', "0"},
        {-0.999, -1, 2, false, U'0', "-1.00"},
        {-0.05, -1, -3, false, U'0', "-0.05"},
        {-0.25, 4, 2, false, U'0', "00-0.25"},
        {-0.25, 4, 2, false, U' ', " -0.25"},
    });
}

// The switch between the integer and the printf paths, and the fraction limits.
TEST(FloatText, Extremes)
{
    // 9223372036854774784 is the largest double below 2^63, and 9223372036854777856 the next one
    // above it, so the rows sit directly on both sides of the Int64 range. A request for 40
    // fraction digits gives 18. For 3.5e19 the printf width is 303: 300 before the point, the
    // point itself and two digits.
    CheckRows({
        {9223372036854774784.0, -1, -3, false, U'0', "9223372036854774784"},
        {9223372036854775808.0, -1, -3, false, U'0', "9223372036854775808"},
        {9223372036854775808.0, -1, 2, false, U'0', "9223372036854775808.00"},
        {9223372036854777856.0, -1, -3, false, U'0', "9223372036854777856"},
        {-9223372036854777856.0, -1, 1, false, U'0', "-9223372036854777856.0"},
        {0.5, -1, 18, false, U'0', "0.500000000000000000"},
        {0.5, -1, 40, false, U'0', "0.500000000000000000"},
        {0.1, -1, -18, false, U'0', "0.1"},
        {0.25, -1, -40, false, U'0', "0.25"},
        {1e-300, -1, 18, false, U'0', "0.000000000000000000"},
        {5e-324, -1, -18, false, U'0', "0"},
        {DBL_MAX, -1, -3, false, U'0', Printed("%.0f", DBL_MAX)},
        {1e300, -1, -3, false, U'0', Printed("%.0f", 1e300)},
        {3.5e19, 300, 2, false, U'0', Printed("%0303.2f", 3.5e19)},
        {3.5e19, 300, 2, false, U' ', Printed("%303.2f", 3.5e19)},
        {DBL_MAX, -1, 2, true, U'0', "1.80e+308"},
        // Widths beyond the limit are no minimum.
        {1.5, 100000, 1, false, U'0', "1.5"},
        {1e30, 100000, 1, false, U'0', Printed("%.1f", 1e30)},
    });
}

TEST(FloatText, Shortest)
{
    // -2 writes the fewest digits that still identify the Float64, and charsAfter has no part in
    // it. A fixed text keeps at least one fraction digit ("100.0"), while an exponent text has
    // neither a forced ".0" nor a plus sign ("1e21"). Small numbers change form between 0.000001
    // and 1.5e-7. Negative zero loses its sign here, though the exponent form keeps it.
    CheckRows({
        {0.1, -2, 0, false, U'0', "0.1"},
        {100.0, -2, 0, false, U'0', "100.0"},
        {1e21, -2, 0, false, U'0', "1e21"},
        {1.5e-7, -2, 0, false, U'0', "1.5e-7"},
        {0.000001, -2, 0, false, U'0', "0.000001"},
        {12.34, -2, 0, false, U'0', "12.34"},
        {1.234e33, -2, 0, false, U'0', "1.234e33"},
        {-0.0, -2, 0, false, U'0', "0.0"},
        {0.0, -2, 0, false, U'0', "0.0"},
        {-2.5, -2, 0, false, U'0', "-2.5"},
        {DBL_MAX, -2, 0, false, U'0', "1.7976931348623157e308"},
        {5e-324, -2, 0, false, U'0', "5e-324"},
        {2.2250738585072014e-308 / 4, -2, 0, false, U'0', "5.562684646268003e-309"},
        {std::numeric_limits<Float64>::quiet_NaN(), -2, 0, false, U'0', "nan"},
    });
    // The Float32 is widened first, so the digits are the shortest for the Float64 nearest to it:
    // 0.1f gives 0.10000000149011612 and not 0.1.
    EXPECT_EQ(Utf8(StringConversion::FloatToString32(0.1f, -2, 0, false, U'0', nullptr)), "0.10000000149011612");
    EXPECT_EQ(Utf8(StringConversion::FloatToString32(1.5f, -1, -3, false, U'0', nullptr)), "1.5");
}

TEST(FloatText, Statements)
{
    struct StatementRow
    {
        Float64 value;
        const char* statement; // null: an empty statement
        // Null stores the text under the empty key, which answers a lookup of "float" when that
        // key is absent. With "int" as the key such a lookup finds nothing.
        const char* key;
        std::string expected;
        Bool warning;
    };
    // A number before the point is the width, one after it the digit count, and three digits are
    // the default: "5" pads and still writes 3.142. "*" lifts the rounding. An illegal rest keeps
    // what was read before it: "1.2.3" warns and uses two digits. The place of the fill matters:
    // "5'0'" pads with zeros, "'0'5" gives 3.14159 without padding.
    const StatementRow rows[] = {
        {1.5, nullptr, nullptr, "1.500", false},
        {1.5, "2", nullptr, "1.500", false},
        {1.5, "*", nullptr, "1.5", false},
        {1.5, "x", nullptr, "1.500", true},
        {3.14159, "3.2", nullptr, " 3.14", false},
        {3.14159, ".1", nullptr, "3.1", false},
        {3.14159, "5", nullptr, "   3.142", false},
        {3.14159, "5'0'", nullptr, "00003.142", false},
        {3.14159, "'0'5", nullptr, "3.14159", false},
        {3.14159, ".-2", nullptr, "3.14", false},
        {2.0, ".-2", nullptr, "2", false},
        {3.14159, "1.2.3", nullptr, "3.14", true},
        {3.14159, "*2", nullptr, "3.142", true},
        {3.14159, "'0", nullptr, "3.142", true},
        {3.14159, "99999", nullptr, "3.142", true},
        {3.14159, "2", "float", "3.142", false},
        {3.14159, "1", "int", "3.142", false},
    };
    for (const StatementRow& row : rows)
    {
        OutputCapture capture;
        // Stays without entries when the row has no text. Its address is passed all the same, and
        // an empty statement already means three digits: 1.5 gives "1.500", while the call without
        // a statement further down gives "1.5".
        FormatStatement statement;
        if (row.statement)
        {
            ASSERT_TRUE(FormatStatement::Set(statement, row.key, row.statement));
        }
        EXPECT_EQ(Utf8(ToString(row.value, &statement)), row.expected)
            << "row " << (row.statement ? row.statement : "");
        // Illegal statements are reported once and still produce a text, so the warning and the
        // result are checked separately.
        EXPECT_EQ(OutputCapture::LinesWith("Illegal formatting statement detected").size(), row.warning ? 1u : 0u)
            << "row " << (row.statement ? row.statement : "");
    }
    // Without a statement the caller's parameters hold.
    EXPECT_EQ(Utf8(ToString(1.5)), "1.5");
    EXPECT_EQ(Utf8(ToString(1.5f)), "1.5");
    EXPECT_EQ(Utf8(String::FloatToString(2.0)), "2");
    EXPECT_EQ(Utf8(String::FloatToString(3.14159, 6, 2, false, U'0')), "000003.14");
    EXPECT_EQ(Utf8(String::FloatToString(0.1f, -2)), "0.10000000149011612");

    // A float argument of a plain "@" has three fraction digits.
    Float64 value = 1.5;
    // The engine gets the address of the argument and reads it through the formatter at the same
    // position, so value has to outlive both calls below.
    const void* values[] = {&value};
    const ArgumentFormatter formatters[] = {&ToStringFormatter<Float64>};
    String format;
    ASSERT_TRUE(format.SetCString("@|@{float:*}|@0{.1}"));
    // The second placeholder has no argument left: the text is refused.
    EXPECT_EQ(StringConversion::FormatXArgs(format, 1, values, formatters), nullptr);
    // An explicit index does not need an argument of its own, so the three placeholders can share
    // the single value.
    ASSERT_TRUE(format.SetCString("@|@0{float:*}|@0{.1}"));
    EXPECT_EQ(Utf8(FormattedStringToString(StringConversion::FormatXArgs(format, 1, values, formatters))),
              "1.500|1.5|1.5");
}

TEST(FloatText, MemorySizes)
{
    struct SizeRow
    {
        Int size;
        Bool units1024;
        const char* expected;
    };
    // A size moves to the next unit only when it exceeds the limit: 1024 is still "1024 bytes",
    // 1025 is "1.00 KiB", and 1048576 is still "1024.00 KiB". GiB is the last unit, so the largest
    // Int shows as 2^63 / 2^30 = 8589934592.00 GiB. Negative sizes stay in bytes, including the
    // smallest Int, which has no positive counterpart.
    const SizeRow rows[] = {
        {1024, true, "1024 bytes"},
        {1025, true, "1.00 KiB"},
        {1048576, true, "1024.00 KiB"},
        {1048577, true, "1.00 MiB"},
        {1073741824, true, "1024.00 MiB"},
        {1610612736, true, "1.50 GiB"},
        {0, true, "0 bytes"},
        {-5, true, "-5 bytes"},
        {1000, false, "1000 bytes"},
        {1001, false, "1.00 KB"},
        {1000000, false, "1000.00 KB"},
        {2500000, false, "2.50 MB"},
        {2500000000, false, "2.50 GB"},
        {-5, false, "-5 bytes"},
        {std::numeric_limits<Int>::max(), true, "8589934592.00 GiB"},
        {std::numeric_limits<Int>::min(), false, "-9223372036854775808 bytes"},
    };
    for (const SizeRow& row : rows)
        EXPECT_EQ(Utf8(StringConversion::MemorySizeToString(row.size, row.units1024)), row.expected)
            << "row " << row.expected;
}

} // namespace
