// Integer texts of the string conversion service: plain decimal and hexadecimal, integer statements (forms,
// widths, fills, memory sizes, characters, blank runs) with their warning and their width limit, the String and
// CString targets, the ToString front ends of the integer types, pointer and id texts, and the service's table.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/cstring.h"
#include "zelvo/id.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/consolecapture.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::Utf8;

namespace
{

// A statement whose empty key holds text (null: no statement at all).
struct Statement
{
    explicit Statement(const char* text)
    {
        if (text)
        {
            // EXPECT and not ASSERT, because a fatal assertion returns from the function it stands
            // in and cannot be used in a constructor.
            EXPECT_TRUE(FormatStatement::Set(statement, nullptr, text));
        }
    }
    // Passes on the difference between no statement and an empty one: null text gives a null
    // pointer, "" a real statement. The pointer leads into this object, so the object must live
    // until the call that uses it is over.
    const FormatStatement* Get(const char* text) const { return text ? &statement : nullptr; }
    FormatStatement statement;
};

// The value travels as an Int64 whatever its type, and size gives the bytes it really has, which
// decides the digit count of "x": -1 at size 4 is "ffffffff". The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string SignedText(Int64 value, Int size, const char* statement)
{
    Statement s(statement);
    String text;
    EXPECT_TRUE(StringConversion::AppendInt(text, value, size, s.Get(statement)));
    return Utf8(text);
}

// Kept apart from the signed helper because the same 64 bits read differently: all ones are -1
// there and 18446744073709551615 here.
std::string UnsignedText(UInt64 value, Int size, const char* statement)
{
    Statement s(statement);
    String text;
    EXPECT_TRUE(StringConversion::AppendUInt(text, value, size, s.Get(statement)));
    return Utf8(text);
}

constexpr const char* WARNING_TEXT = "Illegal formatting statement detected";

// One type for both signs, so signed and unsigned cases can stand in the same list.
struct Row
{
    Bool isSigned;
    // The value as 64 bits. isSigned decides whether they go to AppendInt, after a cast back, or
    // to AppendUInt.
    UInt64 bits;
    // Size of the original integer type in bytes.
    Int size;
    const char* statement;
    std::string expected;
    Bool warning;
};

Row S(Int64 value, Int size, const char* statement, std::string expected, Bool warning = false)
{
    // The cast works modulo 2^64 and CheckRows reverses it, so a negative value survives: -1 is
    // stored as 2^64 - 1 and comes back as -1.
    return {true, UInt64(value), size, statement, std::move(expected), warning};
}
Row U(UInt64 value, Int size, const char* statement, std::string expected, Bool warning = false)
{
    return {false, value, size, statement, std::move(expected), warning};
}

void CheckRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows)
    {
        std::string name = std::to_string(row.bits) + "/" + std::to_string(row.size) + " '" +
                           (row.statement ? row.statement : "<none>") + "'";
        // Opened before the conversion, since the warning is written while the text is built.
        OutputCapture capture;
        std::string text = row.isSigned ? SignedText(Int64(row.bits), row.size, row.statement)
                                        : UnsignedText(row.bits, row.size, row.statement);
        EXPECT_EQ(text, row.expected) << "row " << name;
        std::vector<OutputCapture::Line> lines = OutputCapture::Entries();
        EXPECT_EQ(lines.size(), row.warning ? 1u : 0u) << "row " << name;
        // The count was only an EXPECT, so it is tested again before lines[0] is used.
        if (row.warning && lines.size() == 1)
        {
            // rfind with position 0 compares the beginning alone, so whatever follows the fixed
            // words is left open.
            EXPECT_EQ(lines[0].text.rfind(std::string("WARNING: ") + WARNING_TEXT, 0), 0u) << lines[0].text;
            EXPECT_EQ(lines[0].flags, OUTPUT::WARNING | OUTPUT::HEADER) << "row " << name;
        }
    }
}

TEST(IntegerText, Statements)
{
    // "x" writes all digits of the size, "y" just the needed ones, and capitals give capital
    // digits. A width counts the whole text with its sign, so -42 with "5'0'" is "00-42". Of two
    // widths the later one holds: "4x8" pads "00ff" to eight. Of two forms the first one holds,
    // with a warning, as in "xm". An unfinished fill is dropped while the width stays: "5'0" pads
    // with blanks. For "s" the value is the number of blanks, and a negative one gives none.
    CheckRows({
        S(0, 8, nullptr, "0"),
        S(-1, 8, nullptr, "-1"),
        S(42, 8, nullptr, "42"),
        S(std::numeric_limits<Int64>::min(), 8, nullptr, "-9223372036854775808"),
        S(42, 8, "", "42"),
        S(-1, 4, "x", "ffffffff"),
        S(255, 2, "X", "00FF"),
        S(255, 8, "Y", "FF"),
        S(0, 8, "y", "0"),
        S(42, 8, "8", "      42"),
        S(42, 8, "8'0'", "00000042"),
        S(42, 8, "'0'8", "00000042"),
        S(255, 2, "4x8", "    00ff"),
        S(-42, 8, "5'0'", "00-42"),
        S(42, 8, "-8", "42"),
        S(2048, 8, "m", "2.00 KiB"),
        S(2048, 8, "M", "2.05 KB"),
        S(2048, 8, "12m", "    2.00 KiB"),
        S(2048, 8, "xm", "0000000000000800", true),
        S(65, 8, "c", "A"),
        S(65, 8, "c8", "A"),
        S(65, 1, "xc", "41", true),
        S(3, 8, "s", "   "),
        S(-1, 8, "s", ""),
        S(42, 8, "z", "42", true),
        S(42, 8, "5z", "   42", true),
        S(42, 8, "'0", "42", true),
        S(42, 8, "5'0", "   42", true),
        S(42, 8, "x'", "000000000000002a", true),
    });
}

// Every width at the extremes of both signs, with and without a statement.
TEST(IntegerText, ExtremesAtEverySize)
{
    // Hexadecimal shows the two's complement at the given size, so -128 in one byte is "80"
    // without the sign bits of the wider Int64. The smallest Int64 cannot be negated within its
    // own type, so its digits need an unsigned path. With its sign it has 20 characters, so width
    // 22 adds two blanks.
    CheckRows({
        S(-128, 1, nullptr, "-128"),
        S(-128, 1, "x", "80"),
        S(127, 1, "X", "7F"),
        U(255, 1, nullptr, "255"),
        U(255, 1, "X", "FF"),
        U(0, 1, "x", "00"),
        S(-32768, 2, nullptr, "-32768"),
        S(-32768, 2, "x", "8000"),
        S(32767, 2, "y", "7fff"),
        U(65535, 2, nullptr, "65535"),
        U(65535, 2, "X", "FFFF"),
        S(std::numeric_limits<Int32>::min(), 4, nullptr, "-2147483648"),
        S(std::numeric_limits<Int32>::min(), 4, "X", "80000000"),
        S(std::numeric_limits<Int32>::max(), 4, "12'0'", "002147483647"),
        U(std::numeric_limits<UInt32>::max(), 4, nullptr, "4294967295"),
        U(std::numeric_limits<UInt32>::max(), 4, "x", "ffffffff"),
        S(std::numeric_limits<Int64>::min(), 8, "x", "8000000000000000"),
        S(std::numeric_limits<Int64>::min(), 8, "22", "  -9223372036854775808"),
        S(std::numeric_limits<Int64>::max(), 8, "Y", "7FFFFFFFFFFFFFFF"),
        U(std::numeric_limits<UInt64>::max(), 8, nullptr, "18446744073709551615"),
        U(std::numeric_limits<UInt64>::max(), 8, "X", "FFFFFFFFFFFFFFFF"),
        U(std::numeric_limits<UInt64>::max(), 8, "21", " 18446744073709551615"),
    });
}

// Widths and blank runs beyond the limit are refused with the warning; the text is built without them.
TEST(IntegerText, WidthsAreClamped)
{
    // 4096 is the last width accepted and 4097 the first refused. The 11-digit width does not fit
    // in 32 bits and the 38-digit one not in 64, so neither may wrap round to a small number. The
    // largest UInt64 as a blank count must warn: read as signed it would be -1, which gives no
    // blanks silently.
    CheckRows({
        S(42, 8, "99999999999", "42", true),
        S(42, 8, "99999999999999999999999999999999999999", "42", true),
        S(42, 8, "4097", "42", true),
        S(42, 8, "4096", std::string(4094, ' ') + "42"),
        S(1000000000000, 8, "s", "", true),
        S(4097, 8, "s", "", true),
        S(4096, 8, "s", std::string(4096, ' ')),
        U(std::numeric_limits<UInt64>::max(), 8, "s", "", true),
    });

    OutputCapture capture;
    Int64 value = 42;
    const void* values[] = {&value};
    const ArgumentFormatter formatters[] = {&ToStringFormatter<Int64>};
    String format;
    ASSERT_TRUE(format.SetCString("[@{99999999999}]"));
    // The refused width does not make the engine refuse the format: the brackets and the number
    // still arrive, with a single warning.
    EXPECT_EQ(Utf8(FormattedStringToString(StringConversion::FormatXArgs(format, 1, values, formatters))), "[42]");
    EXPECT_EQ(OutputCapture::LinesWith(WARNING_TEXT).size(), 1u);
}

TEST(IntegerText, StatementsThroughTheEngine)
{
    struct EngineRow
    {
        const char* format;
        // The arguments are stored here and passed by address, so they have to stay in place until
        // FormatXArgs returns.
        std::vector<Int64> values;
        const char* expected;
    };
    // With both keys present an integer follows "int" and ignores "float". The two "@{c}" blocks
    // each take their own argument, 72 and 105.
    const EngineRow rows[] = {
        {"@{5'0'}", {-42}, "00-42"},        {"@{int:x}", {255}, "00000000000000ff"}, {"@{float:2|int:Y}", {255}, "FF"},
        {"@{m}", {1610612736}, "1.50 GiB"}, {"@{c}@{c}", {72, 105}, "Hi"},
    };
    for (const EngineRow& row : rows)
    {
        std::vector<const void*> values;
        std::vector<ArgumentFormatter> formatters;
        // The reference matters: the address of a by-value loop variable would be the same for
        // each element and dangling by the time the engine reads it.
        for (const Int64& value : row.values)
        {
            values.push_back(&value);
            formatters.push_back(&ToStringFormatter<Int64>);
        }
        String format;
        ASSERT_TRUE(format.SetCString(row.format));
        EXPECT_EQ(Utf8(FormattedStringToString(
                      StringConversion::FormatXArgs(format, Int(values.size()), values.data(), formatters.data()))),
                  row.expected)
            << "row " << row.format;
    }
}

TEST(IntegerText, Hexadecimal)
{
    // Its width of 4 is below the eight digits of a 32-bit value, so it adds nothing, but its
    // presence alone changes the result.
    FormatStatement four;
    ASSERT_TRUE(FormatStatement::Set(four, nullptr, "4"));
    // Never filled. It shows that an empty statement does not count as none.
    FormatStatement empty;
    struct HexRow
    {
        String text;
        const char* expected;
    };
    // Without a statement the second argument adds "0x" and the third pads to the full size, both
    // with capital digits. With one, even an empty one, both arguments are ignored and the text is
    // that of the form "x": 0x1F gives "0000001f" although prefix and padding are asked for.
    const HexRow rows[] = {
        {StringConversion::HexToString64(0x1F, false, false, nullptr), "1F"},
        {StringConversion::HexToString64(0x1F, true, false, nullptr), "0x1F"},
        {StringConversion::HexToString64(0x1F, false, true, nullptr), "000000000000001F"},
        {StringConversion::HexToString64(0, false, false, nullptr), "0"},
        {StringConversion::HexToString64(0, true, false, nullptr), "0x0"},
        {StringConversion::HexToString64(~UInt64(0), true, true, nullptr), "0xFFFFFFFFFFFFFFFF"},
        {StringConversion::HexToString32(0x1F, false, true, nullptr), "0000001F"},
        {StringConversion::HexToString32(0x1F, true, false, nullptr), "0x1F"},
        {StringConversion::HexToString32(0x1F, false, false, &four), "0000001f"},
        {StringConversion::HexToString32(0x1F, true, true, &empty), "0000001f"},
        {StringConversion::HexToString64(0x1F, true, true, &empty), "000000000000001f"},
        {String::HexToString(UInt64(0xABC)), "ABC"},
        {String::HexToString(UInt32(0)), "0"},
        {String::IntToString(-7), "-7"},
        {String::IntToString(std::numeric_limits<Int64>::min()), "-9223372036854775808"},
        {String::UIntToString(std::numeric_limits<UInt64>::max()), "18446744073709551615"},
    };
    for (const HexRow& row : rows)
        EXPECT_EQ(Utf8(row.text), row.expected) << "row " << row.expected;
}

// Every digit count from 1 to 20, at both of its ends, against the standard library's text; and appended to
// strings of every character width, which keep their width and their text before.
TEST(IntegerText, EveryDigitCountMatchesToChars)
{
    std::vector<UInt64> values = {0};
    // Has no condition because the exit lies inside: 10^19 is the last power of ten in a UInt64,
    // and another multiplication by 10 would wrap.
    for (UInt64 power = 1;; power *= 10)
    {
        values.push_back(power);
        values.push_back(power - 1);
        values.push_back(power + 1);
        // Tested before the multiplication and after the three values are stored, so 10^19 and its
        // neighbours are still included.
        if (power > std::numeric_limits<UInt64>::max() / 10)
            break;
    }
    values.push_back(std::numeric_limits<UInt64>::max());
    for (UInt64 value : values)
    {
        EXPECT_EQ(UnsignedText(value, 8, nullptr), std::to_string(value));
        // Clearing the top bit keeps the number within Int64, so the negation cannot overflow:
        // 2^64 - 1 becomes -(2^63 - 1).
        Int64 negative = -Int64(value & 0x7FFFFFFFFFFFFFFF);
        EXPECT_EQ(SignedText(negative, 8, nullptr), std::to_string(negative));
    }
    // The prefixes need one, two, three and four bytes in UTF-8, with code points that demand ever
    // wider characters.
    for (const char* prefix : {"ab", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
    {
        String target;
        ASSERT_TRUE(target.SetCString(prefix));
        Int width = target.GetCharacterWidth();
        // The value does not fit in 32 bits, so its digits cannot come from a 32-bit path.
        ASSERT_TRUE(StringConversion::AppendInt(target, -9876543210, 8, nullptr));
        EXPECT_EQ(Utf8(target), std::string(prefix) + "-9876543210");
        EXPECT_EQ(target.GetCharacterWidth(), width) << prefix;
    }
}

// Counts calls through the replaced slot. It is global because the slot takes a plain function,
// which cannot carry a counter of its own.
Int g_appendCharsCalls = 0;

Result<void> CountedAppendChars(XStringImpl* self, const Utf32Char* chars, Int count)
{
    ++g_appendCharsCalls;
    // Forwards to the regular implementation, so the replacement is visible in the counter and not
    // in the text.
    return XStringImpl::AppendChars(self, chars, count);
}

// Plain digits go straight into the target's storage at its width: a target with room keeps its block, a
// shared one is copied first (the other holder keeps its text), a wide one stays wide, and a replaced append
// slot of the string table is still the one that appends.
TEST(IntegerText, DigitsWrittenIntoTheTargetsStorage)
{
    struct Row
    {
        const char* prefix;
        Int64 value;
    };
    // Pairs texts of different character widths with long and short numbers. The last prefix is
    // longer than the inline storage.
    const Row rows[] = {
        {"", 0},
        {"", std::numeric_limits<Int64>::min()},
        {"ab", std::numeric_limits<Int32>::min()},
        {"\xc3\xa9", std::numeric_limits<Int64>::max()},
        {"\xe2\x82\xac", std::numeric_limits<Int64>::min()},
        {"\xf0\x9f\x98\x80", -1},
        {"a text longer than the sixteen bytes held inline", std::numeric_limits<Int64>::min()},
    };
    // Counts the rows that really had room. The check after the loop fails if none did, since the
    // comparison of the storage would then never have run.
    Int withRoom = 0;
    for (const Row& row : rows)
    {
        const std::string expected = std::string(row.prefix) + std::to_string(row.value);
        String target;
        ASSERT_TRUE(target.SetCString(row.prefix));
        const Int width = target.GetCharacterWidth();
        // Makes a second holder of the same text before the append, so digits written without a
        // copy would show up in it.
        String other = target;
        ASSERT_TRUE(StringConversion::AppendInt(target, row.value, 8, nullptr));
        EXPECT_EQ(Utf8(target), expected);
        EXPECT_EQ(target.GetCharacterWidth(), width) << expected;
        EXPECT_EQ(Utf8(other), row.prefix) << "the other holder keeps its text";

        // With room: the same block, the digits appended behind the text.
        ASSERT_TRUE(target.Init(64, U'-'));
        ASSERT_TRUE(target.Erase(0, -2));
        ASSERT_TRUE(target.SetCString(row.prefix));
        // Appended before the pointers are noted, so a change of block caused by the preparations
        // is not held against the append under test.
        ASSERT_TRUE(StringConversion::AppendInt(target, 7, 8, nullptr));
        const XStringImpl* record = target.GetHeldImpl();
        const Char* storage = record->_data;
        // 20 characters are the longest 64-bit number, as in "-9223372036854775808". Capacity and
        // length are in bytes, hence the factor of the character width. The room is measured and
        // not assumed, because 64 narrow characters may be too few for wide text.
        const Bool room = record->_capacity - record->_byteLength >= 20 * record->Width();
        ASSERT_TRUE(StringConversion::AppendInt(target, row.value, 8, nullptr));
        EXPECT_EQ(Utf8(target), std::string(row.prefix) + "7" + std::to_string(row.value));
        // The record has to stay the same with or without room. The storage behind it may move
        // when it has to grow, so its address is compared only under the condition below.
        EXPECT_EQ(target.GetHeldImpl(), record) << expected;
        if (room)
        {
            EXPECT_EQ(record->_data, storage) << expected;
            ++withRoom;
        }
    }
    EXPECT_GT(withRoom, 0);

    // The digit count is guessed from the bit count: every power of two and its neighbours.
    for (int bit = 0; bit < 64; ++bit)
    {
        // The bit count alone does not settle the digit count: 512 and 1023 both have ten bits but
        // three and four digits, so a guess needs a correction. The set runs from 0 at bit 0 up to
        // 2^63 + 1 without overflow.
        for (UInt64 value : {(UInt64(1) << bit) - 1, UInt64(1) << bit, (UInt64(1) << bit) + 1})
            EXPECT_EQ(UnsignedText(value, 8, nullptr), std::to_string(value));
    }

    g_appendCharsCalls = 0;
    {
        // The table is shared by all strings, so the replacement is confined to this block.
        zelvotest::ScopedSlot replaced(StringInterface::_table.AppendChars, &CountedAppendChars);
        String target;
        ASSERT_TRUE(target.SetCString("\xe2\x82\xac"));
        ASSERT_TRUE(StringConversion::AppendUInt(target, std::numeric_limits<UInt64>::max(), 8, nullptr));
        EXPECT_EQ(Utf8(target), "\xe2\x82\xac" "18446744073709551615");
    }
    // All twenty digits must arrive in one call. 0 would mean that the replaced slot was bypassed.
    EXPECT_EQ(g_appendCharsCalls, 1);
}

TEST(IntegerText, AppendsToItsTarget)
{
    String target;
    ASSERT_TRUE(target.SetCString("n="));
    ASSERT_TRUE(StringConversion::AppendInt(target, -3, 8, nullptr));
    ASSERT_TRUE(StringConversion::AppendUInt(target, 7, 8, nullptr));
    // No separator is added and the earlier text is kept, so -3 and 7 stand side by side.
    EXPECT_EQ(Utf8(target), "n=-37");

    struct CRow
    {
        Int64 value;
        const char* statement;
        const char* expected;
    };
    // A CString holds bytes, so the character form has to encode: 65 takes one byte, 0xE9 two and
    // 0x1F600 four.
    const CRow rows[] = {
        {42, nullptr, "n=42"},
        {-42, "5'0'", "n=00-42"},
        {65, "c", "n=A"},
        {0xE9, "c", "n=\xC3\xA9"},
        {0x1F600, "c", "n=\xF0\x9F\x98\x80"},
        {255, "x", "n=00000000000000ff"},
        {2048, "m", "n=2.00 KiB"},
        {3, "s", "n=   "},
    };
    for (const CRow& row : rows)
    {
        Statement s(row.statement);
        // Creating the bytes can fail, so the result is tested before its value is moved out.
        Result<CString> made = CString::FromBytes("n=");
        ASSERT_TRUE(made);
        CString bytes = std::move(made.GetValue());
        ASSERT_TRUE(StringConversion::AppendIntC(bytes, row.value, 8, s.Get(row.statement)));
        EXPECT_EQ(std::string(bytes.GetText()), row.expected) << "row " << row.expected;
    }
    // Starts empty, so the append also has to work without any earlier text.
    CString unsignedBytes;
    ASSERT_TRUE(StringConversion::AppendUIntC(unsignedBytes, std::numeric_limits<UInt64>::max(), 8, nullptr));
    EXPECT_EQ(std::string(unsignedBytes.GetText()), "18446744073709551615");
}

TEST(IntegerText, ToStringOfTheIntegerTypes)
{
    Statement hex("x");
    // Has an entry, but none an integer can use: neither "int" nor the empty key. Such a statement
    // must leave the default form unchanged.
    FormatStatement plain;
    ASSERT_TRUE(FormatStatement::Set(plain, "float", "2"));
    struct ToRow
    {
        String text;
        const char* expected;
    };
    // Char and UChar are written as characters until a statement asks for another form, while the
    // UTF-16 and UTF-32 character types are numbers. A UChar of 0xC8 is no complete UTF-8
    // character and becomes U+FFFD. ToHexStringWithIntFormat uses "x" at eight bytes when it finds
    // no integer statement. One it does find replaces that form entirely: "6" gives the decimal "
    // 255". The temporary Statement objects last until the whole table is initialized, so their
    // pointers hold during the calls.
    const ToRow rows[] = {
        {ToString(Char('A')), "A"},
        {ToString(Char('A'), &plain), "A"},
        {ToString(Char('A'), &hex.statement), "41"},
        {ToString(Char(-1), &hex.statement), "ff"},
        {ToString(UChar('z')), "z"},
        {ToString(UChar(0xC8)), "\xEF\xBF\xBD"},
        {ToString(UChar(200), &hex.statement), "c8"},
        {ToString(Int16(-5)), "-5"},
        {ToString(Int16(-5), &hex.statement), "fffb"},
        {ToString(UInt16(65535)), "65535"},
        {ToString(Int32(-2)), "-2"},
        {ToString(Int32(-2), &hex.statement), "fffffffe"},
        {ToString(UInt32(4000000000u)), "4000000000"},
        {ToString(Int64(-9)), "-9"},
        {ToString(UInt64(9)), "9"},
        {ToString(Utf32Char(0x1F600)), "128512"},
        {ToString(Utf16Char(0x20AC)), "8364"},
        {ToHexStringWithIntFormat(255, nullptr), "00000000000000ff"},
        {ToHexStringWithIntFormat(255, &plain), "00000000000000ff"},
        {ToHexStringWithIntFormat(255, &hex.statement), "00000000000000ff"},
        {ToHexStringWithIntFormat(255, Statement("y").Get("y")), "ff"},
        {ToHexStringWithIntFormat(255, Statement("6").Get("6")), "   255"},
        {PointerToString(reinterpret_cast<const void*>(UIntPtr(0x1234))), "0x0000000000001234"},
        {PointerToString(nullptr), "0x0000000000000000"},
        {IdAtAddressToString(Id::FromLiteral("net.zelvo.x"), reinterpret_cast<const void*>(UIntPtr(0xAB))),
         "net.zelvo.x@0x00000000000000AB"},
        {IdAtAddressToString(Id{}, nullptr), "@0x0000000000000000"},
    };
    for (const ToRow& row : rows)
        EXPECT_EQ(Utf8(row.text), row.expected) << "row " << row.expected;
}

TEST(StringConversionService, TableInSlotOrder)
{
    // The position in this list is part of the check: a method that is added, removed or moved in
    // the interface needs the same change here and in the number 22.
    const char* names[] = {"FloatToString32", "FloatToString64",   "AppendInt",          "AppendUInt",
                           "AppendIntC",      "AppendUIntC",       "MemorySizeToString", "HexToString32",
                           "HexToString64",   "ToFloat32",         "ToFloat64",          "ToInt64",
                           "ToInt32",         "ToUInt64",          "ToUInt32",           "StringToFloat",
                           "StringToInteger", "GetLineEnd",        "GetLineEndC",        "FormatXArgs",
                           "ScanStringXArgs", "ScanParameterBasic"};
    // Must stop the test, because the loop below reads 22 descriptors and names without further
    // bounds.
    ASSERT_EQ(StringConversionInterface::METHOD_COUNT, 22);
    for (Int i = 0; i < 22; ++i)
        EXPECT_STREQ(StringConversionInterface::_methodDescriptors[i].name, names[i]) << "slot " << i;
    EXPECT_EQ(std::string(StringConversionInterface::_record._id.GetText()), "net.zelvo.interface.stringconversion");
    // The hook must hold the very function that is called below, so the object system fills the
    // table the same way.
    EXPECT_EQ(g_objectSystemHooks.initStringConversionMethodTable.load(), &InitStringConversionMethodTable);

    // A copy made before the table is filled again. The comparison shows that a second
    // initialization succeeds and leaves every slot as it was.
    StringConversionInterface::MTable before = StringConversionInterface::_table;
    EXPECT_TRUE(InitStringConversionMethodTable());
    EXPECT_EQ(std::memcmp(&before, &StringConversionInterface::_table, sizeof(before)), 0);
}

} // namespace
