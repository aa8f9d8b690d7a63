// The Unicode utilities over the prebuilt tables: the interface's slots, character comparison, the string
// decompositions and normalization, right-to-left detection, and the work arrays' inline room.
#include "zelvo/unicodeutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode_support.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using unicodetest::Hex;

namespace
{

// The success check is an EXPECT because the function returns a value, so after a failure the test
// goes on with whatever text holds.
String MakeString(const std::vector<UInt32>& chars)
{
    std::vector<Utf32Char> units(chars.begin(), chars.end());
    String text;
    EXPECT_TRUE(text.SetUtf32(units.data(), Int(units.size())));
    return text;
}

// Gives one element per character, also above U+FFFF: U+1F600 comes out as a single value, not as
// a surrogate pair.
std::vector<UInt32> Chars(const String& text)
{
    std::vector<UInt32> chars;
    for (Int i = 0; i < text.GetLength(); ++i)
        chars.push_back(UInt32(text.GetChar(i)));
    return chars;
}

} // namespace

// The slots of the interface reach the same answers as the functions.
TEST(UnicodeUtils, InterfaceSlots)
{
    // Pins the number of slots, so adding or removing one in the interface must be matched here.
    EXPECT_EQ(UnicodeUtilsInterface::METHOD_COUNT, 13);
    EXPECT_EQ(UnicodeUtilsInterface::UpperCase(0x61), Utf32Char(0x41));
    EXPECT_EQ(UnicodeUtilsInterface::LowerCase(0x41), Utf32Char(0x61));
    EXPECT_EQ(UnicodeUtilsInterface::TitleCase(0x1C6), Utf32Char(0x1C5));
    EXPECT_EQ(UnicodeUtilsInterface::UpperCase(0x1C6), Utf32Char(0x1C4));
    EXPECT_EQ(UnicodeUtilsInterface::UpperCase(0x1F600), Utf32Char(0x1F600));
    EXPECT_EQ(UnicodeUtilsInterface::GetCharacterType(0x30), CHARACTERTYPE::ND);
    EXPECT_EQ(UnicodeUtilsInterface::GetCharacterBiDiType(0x627), CHARACTERBIDITYPE::AL);
    EXPECT_EQ(UnicodeUtilsInterface::UniCodeCompare(0x41, 0x42), COMPARERESULT::LESS);
    // The interface fills the caller's work array. It is copied into a vector through begin and
    // end because Hex takes UInt32 values.
    UniCharDecompositionArray work;
    ASSERT_TRUE(UnicodeUtilsInterface::UniCharDecomposition(0xBD, work));
    EXPECT_EQ(Hex(std::vector<UInt32>(work.begin(), work.end())), "0031 2044 0032");
    UniCharHfsDecompositionArray hfs;
    ASSERT_TRUE(UnicodeUtilsInterface::UniCharHfsDecomposition(0xAC01, hfs));
    EXPECT_EQ(Hex(std::vector<UInt32>(hfs.begin(), hfs.end())), "1100 1161 11A8");
    EXPECT_EQ(Chars(UnicodeUtilsInterface::GetUnicodeVersion()), (std::vector<UInt32>{'8', '.', '0', '.', '0'}));
    EXPECT_FALSE(UnicodeUtilsInterface::IsRightToLeftString(String()));
}

// Characters are ordered by their decompositions, not by their code points, so two different
// characters can be EQUAL.
TEST(UnicodeUtils, CharacterCompare)
{
    struct Row
    {
        Utf32Char a, b;
        COMPARERESULT expected;
    };
    // U+00C0 becomes 0041 0300 and agrees with U+0041 in the first unit, so the longer sequence is
    // GREATER. U+2126 becomes 03A9, which equals U+03A9 itself. U+1F600 has no entry and is
    // compared as its own value.
    static const Row rows[] = {
        {0x212B, 0xC5, COMPARERESULT::EQUAL},     // both 0041 030A
        {0xC5, 0x212B, COMPARERESULT::EQUAL},     //
        {0x41, 0x42, COMPARERESULT::LESS},        //
        {0x42, 0x41, COMPARERESULT::GREATER},     //
        {0xC0, 0x41, COMPARERESULT::GREATER},     // a prefix is LESS
        {0x41, 0xC0, COMPARERESULT::LESS},        //
        {0x1F600, 0x1F600, COMPARERESULT::EQUAL}, // no entries above U+FFFF
        {0x1F600, 0x41, COMPARERESULT::GREATER},  //
        {0x2126, 0x3A9, COMPARERESULT::EQUAL},    //
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(UnicodeUtilsImpl::UniCodeCompare(row.a, row.b), row.expected)
            << std::hex << UInt32(row.a) << " vs " << UInt32(row.b);
    }
}

TEST(UnicodeUtils, StringDecompositions)
{
    struct Row
    {
        const char* name;
        std::vector<UInt32> input;
        const char* full; // DecomposeString
        const char* hfs;  // DecomposeStringHfs (prebuilt HFS table)
    };
    // The input widths vary because a result can need more room per character than its source:
    // U+00E9 fits in one byte, but its decomposition contains U+0301, which does not. The
    // compatibility and Hangul rows are where the two forms differ.
    static const Row rows[] = {
        {"empty", {}, "", ""},
        {"ascii", {'a', 'b', 'c'}, "0061 0062 0063", "0061 0062 0063"},
        {"1-byte e acute", {0xE9}, "0065 0301", "0065 0301"},
        {"2-byte", {0xE9, 0x2126}, "0065 0301 03A9", "0065 0301 2126"},
        {"4-byte", {0x1F600, 0xE9}, "1F600 0065 0301", "1F600 0065 0301"},
        {"compatibility", {0xBD, 0xFB01}, "0031 2044 0032 0066 0069", "00BD FB01"},
        {"hangul", {0xAC00, 0xAC01}, "AC00 AC01", "1100 1161 1100 1161 11A8"},
        {"4-byte hangul", {0xAC01, 0x10400}, "AC01 10400", "1100 1161 11A8 10400"},
    };
    for (const Row& row : rows)
    {
        const String input = MakeString(row.input);
        Result<String> full = UnicodeUtilsImpl::DecomposeString(input);
        ASSERT_TRUE(full) << row.name;
        EXPECT_EQ(Hex(Chars(full.GetValue())), row.full) << row.name;
        Result<String> hfs = UnicodeUtilsImpl::DecomposeStringHfs(input);
        ASSERT_TRUE(hfs) << row.name;
        EXPECT_EQ(Hex(Chars(hfs.GetValue())), row.hfs) << row.name;
        // The input is not changed.
        EXPECT_EQ(Chars(input), row.input) << row.name;
    }
    // An empty string comes back as it is.
    const String empty;
    Result<String> decomposed = UnicodeUtilsImpl::DecomposeString(empty);
    ASSERT_TRUE(decomposed);
    EXPECT_EQ(decomposed.GetValue().GetLength(), 0);
    // Equal implementation pointers show that the same string object is handed back, not merely
    // another string of length 0.
    EXPECT_EQ(decomposed.GetValue().GetHeldImpl(), empty.GetHeldImpl());
}

// Kind 2 gives the result of DecomposeString and kind 5 that of DecomposeStringHfs. U+2126 is in
// the input to tell them apart, as it becomes 03A9 in the first and stays 2126 in the second.
TEST(UnicodeUtils, Normalize)
{
    const String input = MakeString({0xE9, 0x2126});
    struct Row
    {
        Int32 kind;
        const char* expected; // null: fails
    };
    // Besides the unsupported kind 3, the values 0, -1 and 6 lie around the supported ones and
    // must give the same error instead of a string.
    static const Row rows[] = {
        {2, "0065 0301 03A9"}, {5, "0065 0301 2126"}, {3, nullptr}, {0, nullptr}, {-1, nullptr}, {6, nullptr},
    };
    for (const Row& row : rows)
    {
        Result<String> normalized = UnicodeUtilsImpl::NormalizeString(row.kind, input);
        if (row.expected == nullptr)
        {
            ExpectError(normalized, CORE_ERROR::UNEXPECTED, "conversion is not implemented yet");
            continue;
        }
        ASSERT_TRUE(normalized) << row.kind;
        EXPECT_EQ(Hex(Chars(normalized.GetValue())), row.expected) << row.kind;
    }
    // The error must also come through the interface slot unchanged.
    Result<String> slot = UnicodeUtilsInterface::NormalizeString(3, input);
    ExpectError(slot, CORE_ERROR::UNEXPECTED, "conversion is not implemented yet");
}

TEST(UnicodeUtils, RightToLeft)
{
    struct Row
    {
        const char* name;
        std::vector<UInt32> text;
        bool expected;
    };
    // With 49 letters in front, the Hebrew letter is the 50th character and is still found; with
    // 50 in front it is the 51st and must be ignored. The pair fixes the length of the examined
    // prefix at 50.
    std::vector<UInt32> fiftieth(49, 'a');
    fiftieth.push_back(0x5D0);
    std::vector<UInt32> fiftyFirst(50, 'a');
    fiftyFirst.push_back(0x5D0);
    // The limit counts characters, not bytes: 49 four-byte characters still leave the 50th within
    // reach.
    std::vector<UInt32> wideFiftieth(49, 0x1F600);
    wideFiftieth.push_back(0x627);
    // One right-to-left character anywhere in the examined part is enough, and the bidi types R,
    // AL and AN all count. U+10800 gives false because the tables hold no bidi type above U+FFFF.
    const Row rows[] = {
        {"empty", {}, false},
        {"latin", {'a', 'b'}, false},
        {"alef first", {0x5D0, 'a'}, true},
        {"arabic letter (AL)", {'a', 0x627}, true},
        {"arabic-indic digit (AN)", {0x660}, true},
        {"hebrew as 50th", fiftieth, true},
        {"hebrew as 51st", fiftyFirst, false},
        {"4-byte text, arabic as 50th", wideFiftieth, true},
        {"above U+FFFF", {0x10800}, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(UnicodeUtilsImpl::IsRightToLeftString(MakeString(row.text)), row.expected) << row.name;
    }
}

// Decompositions of up to 8 code points stay in the work array's own room.
TEST(UnicodeUtils, WorkArraysKeepSmallDecompositionsInline)
{
    struct Row
    {
        Utf32Char c;
        Int count;
        bool inlineRoom;
    };
    // Three code points fit in the room for 8, while the 18 of U+FDFA do not, so its elements must
    // lie outside the array object.
    static const Row rows[] = {
        {0x41, 1, true},     // no entry
        {0x1E08, 3, true},   // through U+00C7
        {0xFDFA, 18, false}, // the longest decomposition of the database
    };
    for (const Row& row : rows)
    {
        // A new array for each row, because decompositions are appended and would otherwise add up
        // in the count.
        UniCharDecompositionArray work;
        ASSERT_TRUE(UnicodeUtilsImpl::UniCharDecomposition(row.c, work)) << std::hex << UInt32(row.c);
        EXPECT_EQ(work.GetCount(), row.count) << std::hex << UInt32(row.c);
        EXPECT_EQ(work.GetAllocator().IsInline(work.GetFirst()), row.inlineRoom) << std::hex << UInt32(row.c);
    }
}
