// 8-bit strings: the block and its growth, search, editing with its position rules, parts, comparison and
// hashing, split and replace, case maps, the copies out, the failure paths that must keep the text, the
// handle's copy on write and the CString forms of strings and ids.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/cstring.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

// The byte count is passed explicitly, so zero bytes and bytes of 0x80 or above go in unchanged. A
// failure is recorded and the test goes on with an empty handle.
CString Make(const std::string& text)
{
    Result<CString> made = CString::FromBytes(text.data(), Int(text.size()));
    EXPECT_TRUE(made);
    return made ? made.GetValue() : CString();
}

std::string Read(const CString& s)
{
    Block<const Char> data = s.GetInternalData();
    return std::string(data.GetFirst(), size_t(data.GetCount()));
}

// The reference is only good while the handle keeps its block. An append to a shared string, for
// example, moves the handle to a clone, so the block has to be fetched again afterwards.
const CStringImpl& BlockOf(const CString& s)
{
    return *s.GetImpl();
}

// GetPart has no error to return, so this output line is how a test can tell a refused range from
// a part that is merely empty.
constexpr const char* STOP_LINE = "Stop: This is not allowed, invoking call needs to be fixed.";

// Refuses every allocation of the calling thread while it lives.
struct NullAllocator
{
    NullAllocator() { EnableNullAllocator(); }
    ~NullAllocator() { DisableNullAllocator(); }
};

} // namespace

TEST(CString, InterfaceHasItsSlots)
{
    // The fixed number makes a change to the interface's method table show up here, so it has to
    // be updated together with the table.
    EXPECT_EQ(CStringInterface::METHOD_COUNT, 39);
    EXPECT_EQ(std::string(CStringInterface::_record._id.GetText()), "net.zelvo.interface.cstring");
    EXPECT_EQ(std::string(g_cstringImplementation._implementationName), "CStringImpl");
}

TEST(CString, BlockAndGrowth)
{
    CString abc = Make("abc");
    const CStringImpl& block = BlockOf(abc);
    EXPECT_EQ(abc.GetLength(), 3);
    EXPECT_EQ(block._count, 4);
    EXPECT_EQ(block._data[3], 0);
    EXPECT_EQ(block._capacity, 4); // SetCString allocates exactly

    CString grown;
    EXPECT_TRUE(grown.Append("abc", 3));
    EXPECT_EQ(BlockOf(grown)._count, 4);
    EXPECT_EQ(BlockOf(grown)._capacity, 16); // the terminator first, into a 16-byte buffer
    EXPECT_TRUE(grown.Append("0123456789abcdef", 16));
    EXPECT_EQ(BlockOf(grown)._capacity, 32); // (4 + 16) * 3 / 2 = 30, rounded up to 16

    // Empty with nothing stored and with only the terminator.
    CStringImpl* nothing = CStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->_count, 0);
    EXPECT_EQ(CStringImpl::GetLength(nothing), 0);
    // Without a buffer, _data holds the block's own address and not null. A null test therefore
    // does not tell whether there is text; _count does.
    EXPECT_EQ(nothing->_data, reinterpret_cast<Char*>(nothing));
    EXPECT_TRUE(CStringImpl::Init(nothing, 0, 0));
    EXPECT_EQ(CStringImpl::GetLength(nothing), 0);
    // Shrink of a never-allocated empty string: one byte holding the terminator.
    EXPECT_TRUE(CStringImpl::Shrink(nothing));
    // There are two forms of an empty string: _count 0 with no buffer, and _count 1 with only the
    // terminator. GetLength must give 0 for both, so it cannot simply subtract one.
    EXPECT_EQ(nothing->_count, 1);
    EXPECT_EQ(nothing->_capacity, 1);
    EXPECT_EQ(nothing->_data[0], 0);
    EXPECT_EQ(CStringImpl::GetLength(nothing), 0);
    CStringImpl::Free(nothing);

    // Init shrinks in place and grows to exactly count + 1.
    CString filled;
    EXPECT_TRUE(filled.Init(5, 'x'));
    EXPECT_EQ(Read(filled), "xxxxx");
    EXPECT_EQ(BlockOf(filled)._capacity, 6);
    EXPECT_TRUE(filled.Init(2, 'y'));
    EXPECT_EQ(Read(filled), "yy");
    // The capacity is still 6, from the 5 characters and terminator of the first Init: the shorter
    // text reuses the buffer.
    EXPECT_EQ(BlockOf(filled)._capacity, 6);
    // A negative count is reported as out of memory. Init gives the old text up even when it
    // fails, so the "yy" is gone afterwards.
    ExpectError(filled.Init(-1, 'z'), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_EQ(filled.GetLength(), 0);
}

TEST(CString, Search)
{
    struct Row
    {
        const char* text;
        const char* needle; // null: a null needle
        Int start;
        Bool last;
        Int expected;
    };
    // An empty or null needle is never found. A backward search takes its start as an exclusive
    // end: in "aXa", start 2 skips the match at 2 and finds the one at 0, start 0 finds nothing,
    // and -1 searches the whole text. A forward search includes its start: in "abab", start 1
    // finds the match at 2. From -1 it begins too late to find the b of "abc", from -3 it finds it
    // at 1.
    const Row rows[] = {
        {"abc", "", 0, false, -1},     {"abc", nullptr, 0, false, -1}, {"aXa", "a", -1, true, 2},
        {"aXa", "a", 2, true, 0},      {"aXa", "a", 0, true, -1},      {"abab", "ab", -1, true, 2},
        {"abab", "ab", 1, false, 2},   {"abc", "b", -1, false, -1},    {"abc", "b", -3, false, 1},
        {"abc", "abcd", 0, false, -1}, {"abc", "c", 3, false, -1},     {"abc", "bc", 1, false, 1},
    };
    for (const Row& row : rows)
    {
        CString text = Make(row.text);
        CString needle = row.needle ? Make(row.needle) : CString();
        Int found = row.last ? text.FindLastIndex(needle, row.start) : text.FindIndex(needle, row.start);
        EXPECT_EQ(found, row.expected) << row.text << " / " << (row.needle ? row.needle : "null") << " from "
                                       << row.start << (row.last ? " backward" : " forward");
    }
    CString aXa = Make("aXa");
    EXPECT_EQ(aXa.FindLastIndex('a', -1), 2);
    EXPECT_EQ(aXa.FindLastIndex('a', 2), 0);
    EXPECT_EQ(aXa.FindIndex('X', 0), 1);
    EXPECT_EQ(aXa.FindIndex('X', 2), -1);
    EXPECT_TRUE(CString::Find(aXa, Make("Xa")));
    // The only match begins at 1, before the start of 2; that it reaches past the start does not
    // count.
    EXPECT_FALSE(CString::Find(aXa, Make("Xa"), 2));
}

// The literals are split in two because a C right after the escape would be read as another hex
// digit of it. The text is five bytes long: a, b, 0xFF, 0xB5 and c.
TEST(CString, UpperSearchesKeepBytesWhoseMappingIsWide)
{
    // The needle is expected in upper case; the text is mapped byte by byte.
    CString text = Make("ab\xFF\xB5"
                        "c");
    // The b and c are not neighbours, as two bytes lie between them. The lower-case needle two
    // lines on fails for another reason: only the text is mapped, so "ab" is compared with "AB".
    EXPECT_EQ(text.FindUpperIndex(Make("BC")), -1);
    EXPECT_EQ(text.FindUpperIndex(Make("AB")), 0);
    EXPECT_EQ(text.FindUpperIndex(Make("ab")), -1);
    // 0xFF and 0xB5 map above one byte: they stay themselves, never a truncated code point.
    EXPECT_EQ(text.FindUpperIndex(Make("\xFF\xB5"
                                       "C")),
              2);
    EXPECT_EQ(text.FindUpperIndex(Make("x")), -1);
    EXPECT_EQ(text.FindLastUpperIndex(Make("\xFF")), 2);
    EXPECT_EQ(text.FindLastUpperIndex(Make("B"), -1), 1);
}

TEST(CString, CharacterAccess)
{
    CString s = Make("abc");
    // Here -1 means the last character, index 3 - 1 = 2. Reading out of range gives 0, as for 3
    // and for -4, which comes to -1.
    EXPECT_EQ(s.GetChar(-1), 'c');
    EXPECT_EQ(s.GetChar(0), 'a');
    EXPECT_EQ(s.GetChar(3), 0);
    EXPECT_EQ(s.GetChar(-4), 0);
    // Writing out of range does nothing and reports nothing. Index 3 is where the terminator lies,
    // so a write there would have left the text without its end.
    s.SetChar(3, 'x');
    EXPECT_EQ(Read(s), "abc");
    s.SetChar(-1, 'x');
    EXPECT_EQ(Read(s), "abx");
    EXPECT_EQ(CString().GetChar(0), 0);
}

TEST(CString, InsertAndErase)
{
    enum OP
    {
        INSERT_RANGE,
        INSERT_CHAR,
        ERASE
    };
    struct Row
    {
        const char* text;
        OP op;
        Int position;
        const char* source;
        // The start and end select a part of the source for INSERT_RANGE. ERASE applies the end to
        // the text itself and ignores the start; INSERT_CHAR uses neither.
        Int start;
        Int end;
        CORE_ERROR error; // COUNT: success
        const char* expected;
    };
    // An end is encoded in one number: 2 * n is the exclusive end position n, 2 * n + 1 is a count
    // of n, and -2 means up to the end. From start 1 of "wxyz", both 2 * 2 + 1 and 3 * 2 select
    // "xy". Negative positions count from behind the last character: -1 on "abc" is 3, so it
    // appends, and -3 on "abcdef" is 6 + 1 - 3 = 4, so erasing from there leaves "abcd". A range
    // that ends before its start or beyond the text is an illegal argument. Inserting a single
    // character at a bad position reports out of memory instead.
    const Row rows[] = {
        {"abc", INSERT_RANGE, 3, "x", 0, -2, CORE_ERROR::COUNT, "abcx"},
        {"abc", INSERT_RANGE, -1, "xy", 0, -2, CORE_ERROR::COUNT, "abcxy"},
        {"abc", INSERT_RANGE, 4, "x", 0, -2, CORE_ERROR::ILLEGAL_ARGUMENT, "abc"},
        {"abc", INSERT_RANGE, 1, "wxyz", 1, 2 * 2 + 1, CORE_ERROR::COUNT, "axybc"},
        {"abc", INSERT_RANGE, 0, "wxyz", 1, 3 * 2, CORE_ERROR::COUNT, "xyabc"},
        {"abc", INSERT_RANGE, 0, "wxyz", 3, 2 * 2, CORE_ERROR::ILLEGAL_ARGUMENT, "abc"},
        {"abc", INSERT_RANGE, 0, "wxyz", 0, 9 * 2, CORE_ERROR::ILLEGAL_ARGUMENT, "abc"},
        {"abc", INSERT_RANGE, 1, "", 0, -2, CORE_ERROR::COUNT, "abc"},
        {"", INSERT_RANGE, 0, "x", 0, -2, CORE_ERROR::COUNT, "x"},
        {"abc", INSERT_CHAR, -1, "x", 0, 0, CORE_ERROR::COUNT, "abcx"},
        {"abc", INSERT_CHAR, 0, "x", 0, 0, CORE_ERROR::COUNT, "xabc"},
        {"abc", INSERT_CHAR, 4, "x", 0, 0, CORE_ERROR::OUT_OF_MEMORY, "abc"},
        {"abc", ERASE, 3, nullptr, 0, 2 * 1 + 1, CORE_ERROR::ILLEGAL_ARGUMENT, "abc"},
        {"abc", ERASE, 0, nullptr, 0, -2, CORE_ERROR::COUNT, ""},
        {"abcdef", ERASE, 1, nullptr, 0, 5 * 2, CORE_ERROR::COUNT, "af"},
        {"abcdef", ERASE, 1, nullptr, 0, 2 * 2 + 1, CORE_ERROR::COUNT, "adef"},
        {"abcdef", ERASE, 7, nullptr, 0, -2, CORE_ERROR::ILLEGAL_ARGUMENT, "abcdef"},
        {"abcdef", ERASE, -3, nullptr, 0, -2, CORE_ERROR::COUNT, "abcd"},
    };
    for (const Row& row : rows)
    {
        CString s = Make(row.text);
        Result<void> done = OK;
        if (row.op == INSERT_RANGE)
            done = s.Insert(row.position, Make(row.source), row.start, row.end);
        else if (row.op == INSERT_CHAR)
            done = s.Insert(row.position, row.source[0]);
        else
            done = s.Erase(row.position, row.end);
        if (row.error == CORE_ERROR::COUNT)
        {
            EXPECT_TRUE(done) << "row " << row.text << " at " << row.position;
        }
        else
        {
            ExpectError(done, row.error, nullptr);
        }
        // The text is compared after failures too, since a refused edit has to leave it unchanged.
        EXPECT_EQ(Read(s), row.expected) << "row " << row.text << " op " << int(row.op) << " at " << row.position;
        // A count of 0 means that there may be no buffer, so the terminator is only read when
        // something is stored.
        EXPECT_EQ(BlockOf(s)._count > 0 ? BlockOf(s)._data[s.GetLength()] : 0, 0) << "terminator of " << row.text;
    }
}

TEST(CString, InsertOfItsOwnText)
{
    CString s = Make("abcdefghijklmnop"); // exactly full: the insertion reallocates
    CStringImpl* block = CString::MakeWritable(s).GetValue();
    // The source is the very text being moved apart. It has to be read as it was before the edit:
    // "ab", then all 16 old characters, then the old rest from c on, 32 in total.
    EXPECT_TRUE(CStringImpl::Insert(block, 2, block, 0, -2));
    EXPECT_EQ(Read(s), "ababcdefghijklmnopcdefghijklmnop");
    // The pointer leads into the block's own buffer. Should the append need a larger one, the
    // three bytes must be copied before the old buffer is freed. Index 1 to 3 of "ababcd..." gives
    // "bab".
    EXPECT_TRUE(CStringImpl::AppendBytes(block, block->_data + 1, 3));
    EXPECT_EQ(Read(s), "ababcdefghijklmnopcdefghijklmnopbab");
    CString t = Make("0123456789");
    // The length to append has to be settled before the text grows, or the copy would chase its
    // own end.
    EXPECT_TRUE(t.Append(t));
    EXPECT_EQ(Read(t), "01234567890123456789");
}

TEST(CString, GetPart)
{
    struct Row
    {
        Int position;
        Int end;
        const char* expected;
        Bool stopLine;
    };
    // The ends are encoded as for Insert. From 4, a count of 2 would end at 6, beyond the 5
    // characters: the part is empty and the stop line is written. Starting at 5 with -2 is a valid
    // empty range and stays silent. Position -3 is 5 + 1 - 3 = 3, which gives "lo".
    const Row rows[] = {
        {1, 2 * 2 + 1, "el", false}, {4, 2 * 2 + 1, "", true}, {5, -2, "", false},
        {0, -2, "hello", false},     {-3, -2, "lo", false},    {1, 3 * 2, "el", false},
    };
    CString hello = Make("hello");
    for (const Row& row : rows)
    {
        // Each row has a capture of its own, so that a stop line from one row is not counted in
        // the next.
        zelvotest::OutputCapture capture;
        CString part = hello.GetPart(row.position, row.end);
        EXPECT_EQ(Read(part), row.expected) << "part " << row.position << ", " << row.end;
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith(STOP_LINE).size(), row.stopLine ? 1u : 0u)
            << "part " << row.position << ", " << row.end;
        if (!*row.expected)
        {
            // An empty part is a handle without a block, not a block with an empty text.
            EXPECT_EQ(part.GetHeldImpl(), nullptr);
        }
    }
}

TEST(CString, ComparePart)
{
    struct Row
    {
        const char* a;
        const char* b;
        CompareMode mode;
        COMPARERESULT expected;
    };
    // BYTEWISE looks at the length first, so "b" is less than "aa"; CHARACTERS goes by the text
    // and puts "aa" first. The modes with numbers compare digit runs by value, so 9 is less than
    // 10. Equal values are decided by the leading zeros: "a007" is greater than "a7", and "0" is
    // less than "00". Leading zeros do not count towards the size of a number, so the long run
    // ending in 1 is still less than 2.
    const Row rows[] = {
        {"b", "aa", CompareMode::BYTEWISE, COMPARERESULT::LESS},
        {"aa", "b", CompareMode::CHARACTERS, COMPARERESULT::LESS},
        {"file9", "file10", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::LESS},
        {"file10", "file9", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::GREATER},
        {"a007", "a7", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::GREATER},
        {"ABC", "abc", CompareMode::NOCASE, COMPARERESULT::EQUAL},
        {"ABC", "abc", CompareMode::CHARACTERS, COMPARERESULT::LESS},
        {"item2", "ITEM10", CompareMode::NOCASE_NUMBERS, COMPARERESULT::LESS},
        {"abc", "abc", CompareMode::BYTEWISE, COMPARERESULT::EQUAL},
        {"", "", CompareMode::CHARACTERS, COMPARERESULT::EQUAL},
        {"", "a", CompareMode::CHARACTERS, COMPARERESULT::LESS},
        {"\xE9", "f", CompareMode::CHARACTERS, COMPARERESULT::LESS}, // decomposes to e + accent
        {"\xE9", "f", CompareMode::BYTEWISE, COMPARERESULT::GREATER},
        {"aa", "b", CompareMode(7), COMPARERESULT::LESS}, // unknown modes act as CHARACTERS
        // Digit runs never wrap: 2^64 + 1 is larger than 2, and a long run is larger than a shorter one.
        {"x18446744073709551617", "x2", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::GREATER},
        {"a99999999999999999999", "a18446744073709551617", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::GREATER},
        {"a00000000000000000000000001", "a2", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::LESS},
        {"v36893488147419103232", "v36893488147419103233", CompareMode::NOCASE_NUMBERS, COMPARERESULT::LESS},
        {"0", "00", CompareMode::CHARACTERS_NUMBERS, COMPARERESULT::LESS},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(Make(row.a).ComparePart(Make(row.b), row.mode), row.expected)
            << row.a << " vs " << row.b << " mode " << int(row.mode);
    }
    // A part of the own text against the whole other.
    CString text = Make("xxabcxx");
    // A count of 3 from position 2 and an end at 5 both select "abc" out of "xxabcxx".
    EXPECT_EQ(text.ComparePart(Make("abc"), CompareMode::BYTEWISE, 2, 3 * 2 + 1), COMPARERESULT::EQUAL);
    EXPECT_EQ(text.ComparePart(Make("abc"), CompareMode::CHARACTERS, 2, 5 * 2), COMPARERESULT::EQUAL);
    // Position 7 is the end of the text, which is still a valid start. The part is empty and
    // equals a handle without a block.
    EXPECT_EQ(text.ComparePart(CString(), CompareMode::CHARACTERS, 7, -2), COMPARERESULT::EQUAL);
}

TEST(CString, Hashes)
{
    EXPECT_EQ(Make("a").GetHashCode(), 97u);
    // Each step multiplies by 31 and adds the next byte: 97 * 31 + 98 = 3105. The terminator is
    // not hashed, or "a" would not give plain 97.
    EXPECT_EQ(Make("ab").GetHashCode(), 3105u);
    EXPECT_EQ(CString().GetHashCode(), 0u);
    // The empty string has a zero unique hash as a case of its own, without a block to read from.
    EXPECT_TRUE(CString().GetUniqueHashCode().IsZero());
    EXPECT_EQ(Make("ab").GetUniqueHashCode(), ComputeUniqueHash("ab", 2));
}

TEST(CString, Split)
{
    struct Row
    {
        const char* text;
        Bool trim;
        std::vector<std::string> parts;
    };
    // An empty part at the front or in the middle is kept, but the one after a trailing separator
    // is dropped: ",a,,b," gives four parts, not five. An empty text gives no parts at all, so the
    // receiver is not called.
    const Row rows[] = {
        {",a,,b,", false, {"", "a", "", "b"}},
        {" a , b ", true, {"a", "b"}},
        {"a", false, {"a"}},
        {"", false, {}},
    };
    for (const Row& row : rows)
    {
        std::vector<std::string> parts;
        CStringSplitReceiver receiver = [&parts](const CString& part) -> Result<void>
        {
            parts.push_back(Read(part));
            return OK;
        };
        EXPECT_TRUE(Make(row.text).Split(Make(","), row.trim, receiver)) << row.text;
        EXPECT_EQ(parts, row.parts) << "split of \"" << row.text << "\"";
    }
    CStringSplitReceiver none = [](const CString&) -> Result<void> { return OK; };
    ExpectError(Make("a,b").Split(CString(), false, none), CORE_ERROR::ILLEGAL_ARGUMENT, "Split symbol missing.");
    // The receiver's error ends the split.
    Int calls = 0;
    CStringSplitReceiver failing = [&calls](const CString&) -> Result<void>
    {
        ++calls;
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    };
    ExpectError(Make("a,b,c").Split(Make(","), false, failing), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // The text has three parts; a single call shows that the split stopped at the first error and
    // passed that error on.
    EXPECT_EQ(calls, 1);
}

TEST(CString, Replace)
{
    struct Row
    {
        const char* text;
        const char* find;
        const char* with;
        Int count;
        const char* expected;
    };
    // The search goes on behind each match, without overlaps: in "aaa" the match at 0 uses two
    // characters and the single one left does not match, so the result is "ba" with a count of 1.
    // The inserted text is not searched again, or "abc" to "abcabc" would never end. An empty
    // search text replaces nothing and is no error.
    const Row rows[] = {
        {"aaa", "aa", "b", 1, "ba"}, {"abc", "x", "y", 0, "abc"}, {"aXbXc", "X", "YY", 2, "aYYbYYc"},
        {"abc", "", "y", 0, "abc"},  {"abab", "ab", "", 2, ""},   {"abc", "abc", "abcabc", 1, "abcabc"},
    };
    for (const Row& row : rows)
    {
        CString s = Make(row.text);
        Result<Int> replaced = s.Replace(Make(row.find), Make(row.with));
        ASSERT_TRUE(replaced) << row.text;
        EXPECT_EQ(replaced.GetValue(), row.count) << row.text << ": " << row.find << " -> " << row.with;
        EXPECT_EQ(Read(s), row.expected) << row.text << ": " << row.find << " -> " << row.with;
    }
    CString s = Make("a.b.c");
    Result<Int> byChar = s.Replace('.', Make("::"));
    EXPECT_EQ(byChar.GetValue(), 2);
    EXPECT_EQ(Read(s), "a::b::c");
    // Replacing one character by another keeps the length. All four colons count, as each is a
    // match of its own.
    Result<Int> inPlace = s.Replace(':', '-');
    EXPECT_EQ(inPlace.GetValue(), 4);
    EXPECT_EQ(Read(s), "a--b--c");
    // The text as both find and replacement.
    CString self = Make("xy");
    // The text is "a--b--c" by now and does not contain "xy", so nothing is replaced.
    Result<Int> itself = s.Replace(self, self);
    EXPECT_EQ(itself.GetValue(), 0);
    // One handle is text, search text and replacement at once, so the result must not be written
    // while the sources are still being read. The match counts as 1 although the text ends up the
    // same.
    Result<Int> whole = self.Replace(self, self);
    EXPECT_EQ(whole.GetValue(), 1);
    EXPECT_EQ(Read(self), "xy");
}

TEST(CString, CaseMaps)
{
    struct Row
    {
        const char* text;
        const char* upper;
        const char* lower;
    };
    // In the first row 0xE9 maps to 0xC9, which still fits in a byte, and so it is changed.
    const Row rows[] = {
        {"a\xE9", "A\xC9", "a\xE9"},
        {"AbC", "ABC", "abc"},
        // 0xFF maps to U+0178 and 0xB5 to U+039C in upper case: the bytes stay as they are.
        {"\xFF\xB5", "\xFF\xB5", "\xFF\xB5"},
        {"", "", ""},
    };
    for (const Row& row : rows)
    {
        CString s = Make(row.text);
        CString upper = s.ToUpper();
        CString lower = s.ToLower();
        EXPECT_EQ(Read(upper), row.upper) << row.text;
        EXPECT_EQ(Read(lower), row.lower) << row.text;
        EXPECT_EQ(BlockOf(upper)._capacity, BlockOf(upper)._count) << "exact copy of " << row.text;
        // The count includes the terminator, so even the result for the empty text has a block
        // with a count of 1.
        EXPECT_EQ(BlockOf(upper)._count, Int(std::strlen(row.text)) + 1) << row.text;
    }
}

TEST(CString, Trim)
{
    struct Row
    {
        const char* text;
        const char* left;
        const char* right;
    };
    // Trimming removes the space and the control characters, here 0x01, 0x1F and the tab. The byte
    // 0xA0 stays, although it is a no-break space in Latin-1.
    const Row rows[] = {
        {"\t x ", "x ", "\t x"},
        {" \x01\x1F", "", ""},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {"", "", ""},
    };
    for (const Row& row : rows)
    {
        CString left = Make(row.text);
        CString right = Make(row.text);
        EXPECT_TRUE(left.TrimLeft());
        EXPECT_TRUE(right.TrimRight());
        EXPECT_EQ(Read(left), row.left) << "trim left of \"" << row.text << "\"";
        EXPECT_EQ(Read(right), row.right) << "trim right of \"" << row.text << "\"";
    }
}

TEST(CString, CopiesOut)
{
    CString hello = Make("hello");
    struct Row
    {
        Int size;
        const char* text;
        Int copied;
    };
    // The size is that of the buffer, terminator included, while the result counts only the
    // characters: size 3 takes "he" and a zero and answers 2. With size 1 there is only room for
    // the terminator.
    const Row rows[] = {{3, "he", 2}, {6, "hello", 5}, {100, "hello", 5}, {1, "", 0}};
    for (const Row& row : rows)
    {
        Char buffer[100];
        // The filling makes a missing terminator visible: the string read back would run on into
        // the # signs.
        std::memset(buffer, '#', sizeof(buffer));
        Result<Int> copied = hello.GetCStringBlock(buffer, row.size);
        EXPECT_EQ(copied.GetValue(), row.copied) << "size " << row.size;
        EXPECT_EQ(std::string(buffer), row.text) << "size " << row.size;
    }
    Char untouched = '#';
    // With size 0 there is no room even for the terminator, so nothing may be written.
    EXPECT_EQ(hello.GetCStringBlock(&untouched, 0).GetValue(), 0);
    EXPECT_EQ(untouched, '#');

    BaseArray<Char> bytes;
    EXPECT_TRUE(hello.GetCString(bytes));
    EXPECT_EQ(bytes.GetCount(), 5);
    // The terminator lies just behind the counted elements: the array has 5 of them but room for
    // at least 6.
    EXPECT_EQ(bytes.GetFirst()[5], 0);
    EXPECT_TRUE(CString().GetCString(bytes));
    EXPECT_EQ(bytes.GetCount(), 0);
    // Even an empty string has to leave room for its terminator, or the read in the next line
    // would be out of bounds.
    ASSERT_GE(bytes.GetCapacity(), 1);
    EXPECT_EQ(bytes.GetFirst()[0], 0);

    BaseArray<Char> appended;
    // The element already in the array shows that the text is added behind it and does not replace
    // it.
    ASSERT_TRUE(appended.Append(Char('>')));
    BaseArrayInterface appendInterface(appended);
    EXPECT_TRUE(hello.GetCStringAppendArray(appendInterface));
    EXPECT_EQ(std::string(appended.GetFirst(), size_t(appended.GetCount())), ">hello");
    // An array of Int32 cannot take Char elements. The interface hides the element type from the
    // compiler, so the call has to check it while running.
    BaseArray<Int32> wrong;
    BaseArrayInterface wrongInterface(wrong);
    ExpectError(hello.GetCStringAppendArray(wrongInterface), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);

    Utf32CharArray chars;
    // Each byte becomes one code point here; nothing is decoded as UTF-8. A lone 0xE9 would not be
    // valid UTF-8, yet it comes out as U+00E9.
    EXPECT_TRUE(Make("a\xE9").GetUtf32(chars));
    ASSERT_EQ(chars.GetCount(), 2);
    EXPECT_EQ(chars[0], U'a');
    EXPECT_EQ(chars[1], Utf32Char(0xE9));

    // Internal data is always a C string.
    EXPECT_STREQ(CString().GetText(), "");
    CStringImpl* terminatorOnly = CStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    EXPECT_TRUE(CStringImpl::Shrink(terminatorOnly));
    EXPECT_STREQ(CStringImpl::GetInternalData(terminatorOnly).GetFirst(), "");
    CStringImpl::Free(terminatorOnly);
}

TEST(CString, Disconnect)
{
    CString s = Make("abc");
    const Char* data = BlockOf(s)._data;
    Result<CStringBuffer> taken = s.Disconnect();
    ASSERT_TRUE(taken);
    // The same pointer comes out, so the buffer was handed over and not copied. Its count of 4
    // includes the terminator. From here on the caller owns it and has to free it, while the
    // string is left empty with a capacity of 0.
    EXPECT_EQ(taken.GetValue().data, data);
    EXPECT_EQ(taken.GetValue().count, 4);
    EXPECT_STREQ(taken.GetValue().data, "abc");
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(BlockOf(s)._capacity, 0);
    System::Free(taken.GetValue().data);

    CString empty;
    Result<CStringBuffer> none = empty.Disconnect();
    ASSERT_TRUE(none);
    // There is no buffer to give away, which is a success with null data, so callers have to allow
    // for null.
    EXPECT_EQ(none.GetValue().data, nullptr);
}

TEST(CString, FailuresKeepTheText)
{
    // Append that needs a new buffer.
    CString full = Make("abcd"); // exact buffer
    // The strings used as arguments are made before the refusal begins, since making them takes
    // memory too.
    CString xyz = Make("xyz");
    {
        NullAllocator refuse;
        ExpectError(full.Append("efgh", 4), CORE_ERROR::OUT_OF_MEMORY, nullptr);
        ExpectError(full.Append(xyz), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(Read(full), "abcd");
    // The handle's Append was tested above; this goes to the block directly, so that the growth of
    // the buffer has to keep the text by itself.
    CStringImpl* block = CString::MakeWritable(full).GetValue();
    CString tail = Make("efgh");
    {
        NullAllocator refuse;
        ExpectError(CStringImpl::Append(block, tail.GetImpl()), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(Read(full), "abcd");

    // Alloc with a source whose buffer cannot be had gives no block at all.
    {
        NullAllocator refuse;
        // The caller gets either a complete copy or null, never a block that lacks its text.
        EXPECT_EQ(CStringImpl::AllocCopy(ZELVO_SOURCE_LOCATION, full.GetImpl()), nullptr);
    }
    // So a shared string that cannot be cloned keeps its text, and the handle its block.
    CString shared = full;
    {
        NullAllocator refuse;
        ExpectError(shared.Append('x'), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(Read(shared), "abcd");
    EXPECT_EQ(shared.GetHeldImpl(), full.GetHeldImpl());

    // Replace builds the new text aside.
    CString replaced = Make("a-b-c");
    CString dash = Make("-");
    // The replacement is longer than the search text, so the result does not fit into the old
    // buffer and needs new memory.
    CString twice = Make("==");
    {
        NullAllocator refuse;
        ExpectError(replaced.Replace(dash, twice), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(Read(replaced), "a-b-c");

    // Init and SetCString give their text up, as they say.
    CString set = Make("abcd");
    {
        NullAllocator refuse;
        ExpectError(set.SetCString("longer text"), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    // The old text is gone, unlike after a failed Append. Whoever needs it after a failed
    // SetCString has to keep a copy.
    EXPECT_EQ(set.GetLength(), 0);
}

TEST(CString, SetCStringFromItsOwnText)
{
    // In place: the bytes move down within the buffer.
    CString s = Make("hello world");
    CStringImpl* block = CString::MakeWritable(s).GetValue();
    // Source and target lie in the same buffer, with "world" moving from index 6 to 0. The bytes
    // have to be read before they are overwritten.
    EXPECT_TRUE(CStringImpl::SetCString(block, block->_data + 6, 5));
    EXPECT_EQ(Read(s), "world");
    // A count of -1 takes the length from the terminator: from index 1 of "world" that is "orld".
    EXPECT_TRUE(CStringImpl::SetCString(block, block->_data + 1, -1));
    EXPECT_EQ(Read(s), "orld");
    // Growing: the terminator included makes one byte more than the buffer holds, so the text goes through a
    // new buffer before the old one is freed.
    CString exact = Make("abc");
    CStringImpl* exactBlock = CString::MakeWritable(exact).GetValue();
    ASSERT_EQ(exactBlock->_capacity, 4);
    // The count of 4 makes the old terminator part of the text, so 4 + 1 = 5 bytes are needed
    // where the buffer has 4.
    EXPECT_TRUE(CStringImpl::SetCString(exactBlock, exactBlock->_data, 4));
    EXPECT_EQ(exact.GetLength(), 4);
    // The 5 bytes are a, b, c, the zero that is now text, and the new terminator, which is the
    // literal's own closing zero. A string comparison would stop at the first zero and miss the
    // rest.
    EXPECT_EQ(std::memcmp(exactBlock->_data, "abc\0", 5), 0);
}

TEST(CString, CopyOnWrite)
{
    CString a = Make("abc");
    CString b = a;
    EXPECT_EQ(a.GetHeldImpl(), b.GetHeldImpl());
    EXPECT_EQ(ReferenceCountWord(a.GetHeldImpl()), 2 * REFERENCE_ONE);
    EXPECT_TRUE(b.Append('d'));
    EXPECT_NE(a.GetHeldImpl(), b.GetHeldImpl());
    EXPECT_EQ(Read(a), "abc");
    EXPECT_EQ(Read(b), "abcd");
    // The append moved b to a clone and released its share, so a is again the only owner and could
    // be changed in place.
    EXPECT_EQ(ReferenceCountWord(a.GetHeldImpl()), REFERENCE_ONE);

    CString null;
    Result<CStringImpl*> made = CString::MakeWritable(null);
    ASSERT_TRUE(made);
    // A handle without a block gets one here and keeps it, so the pointer returned belongs to the
    // handle and must not be freed by the caller.
    EXPECT_EQ(null.GetHeldImpl(), made.GetValue());
    EXPECT_EQ(null.GetLength(), 0);

    // An empty target shares the source; a source that is empty leaves the target alone.
    CString target;
    EXPECT_TRUE(CString::AppendOrShare(target, a));
    EXPECT_EQ(target.GetHeldImpl(), a.GetHeldImpl());
    // The target still shares its block with a, so source and target are the same block. It has to
    // be cloned before the append, which is why a still reads "abc" below.
    EXPECT_TRUE(CString::AppendOrShare(target, a));
    EXPECT_EQ(Read(target), "abcabc");
    EXPECT_EQ(Read(a), "abc");
    EXPECT_TRUE(CString::AppendOrShare(target, CString()));
    EXPECT_EQ(Read(target), "abcabc");
}

TEST(CString, NullArguments)
{
    EXPECT_EQ(CStringImpl::GetLength(nullptr), 0);
    EXPECT_EQ(CStringImpl::FindIndex(nullptr, nullptr, 0), -1);
    // Two null strings are equal, as two empty ones would be. Reading calls treat null as empty,
    // while calls that change the text and can report an error answer with the null pointer error.
    EXPECT_EQ(CStringImpl::ComparePart(nullptr, nullptr, CompareMode::BYTEWISE, 0, -2), COMPARERESULT::EQUAL);
    EXPECT_EQ(CStringImpl::GetPart(nullptr, 0, -2), nullptr);
    ExpectError(CStringImpl::Init(nullptr, 3, 'x'), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(CStringImpl::AppendBytes(nullptr, "x", 1), CORE_ERROR::NULLPTR, nullptr);
    CStringImpl::SetChar(nullptr, 0, 'x');
    CStringImpl::Free(nullptr);
    // The empty block is shared by everyone, so Free has to leave it alone. The next line reads it
    // again to show that it is still there.
    CStringImpl::Free(const_cast<CStringImpl*>(CStringImpl::GetEmpty()));
    EXPECT_EQ(CStringImpl::GetLength(CStringImpl::GetEmpty()), 0);
}

TEST(CString, StringConversions)
{
    Result<String> decoded = CString::ToString(Make("abc"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.GetValue().GetLength(), 3);
    EXPECT_EQ(decoded.GetValue().GetChar(2), U'c');

    // Two bytes become one character: the conversion decodes UTF-8, unlike GetUtf32, which takes
    // each byte for itself.
    Result<String> utf8 = CString::ToString(Make("\xC3\xA9"));
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8.GetValue().GetLength(), 1);
    EXPECT_EQ(utf8.GetValue().GetChar(0), Utf32Char(0xE9));

    String source;
    ASSERT_TRUE(source.Append(Utf32Char(0xE9)));
    ASSERT_TRUE(source.Append(U'x'));
    Result<CString> encoded = String::ToCString(source);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(Read(encoded.GetValue()), "\xC3\xA9x");
    Result<CString> empty = String::ToCString(String());
    ASSERT_TRUE(empty);
    // An empty result is a handle without a block, not a block that holds only a terminator.
    EXPECT_EQ(empty.GetValue().GetHeldImpl(), nullptr);
}

TEST(CString, IdForms)
{
    // The id takes the buffer over; the string gives it up.
    CString built = Make("net.zelvo.x");
    // The address is noted beforehand, because the string no longer has the buffer once the id has
    // taken it over.
    const Char* buffer = BlockOf(built)._data;
    Id taken{};
    ASSERT_TRUE(Id::InitFromCString(taken, built));
    EXPECT_EQ(taken._text, buffer);
    EXPECT_TRUE(taken.IsOwned());
    EXPECT_EQ(taken.GetLength(), 11);
    EXPECT_EQ(taken, Id::FromLiteral("net.zelvo.x"));
    EXPECT_EQ(built.GetLength(), 0);
    // An id that owns its text does not free it by itself, so each one filled here is released by
    // hand.
    Id::ReleaseText(taken);

    // A shared string is cloned first: the other owner keeps its text.
    CString first = Make("shared");
    CString second = first;
    Id fromShared{};
    ASSERT_TRUE(Id::InitFromCString(fromShared, second));
    EXPECT_EQ(Read(first), "shared");
    // The id owns its buffer alone, so it cannot take the one that first is still using. It gets
    // the clone's buffer instead.
    EXPECT_NE(fromShared._text, BlockOf(first)._data);
    EXPECT_EQ(fromShared, Id::FromLiteral("shared"));
    Id::ReleaseText(fromShared);

    Id copied{};
    // Copying leaves the source alone even when it has a single owner, as first does by now.
    // InitFromCString would have emptied it.
    ASSERT_TRUE(Id::CopyFromCString(copied, first));
    EXPECT_EQ(copied, Id::FromLiteral("shared"));
    EXPECT_NE(copied._text, BlockOf(first)._data);
    Id::ReleaseText(copied);

    Id empty{};
    ASSERT_TRUE(Id::InitFromCString(empty, CString()));
    EXPECT_TRUE(empty.IsEmpty());

    CString text;
    ASSERT_TRUE(Id::ToCString(Id::FromLiteral("abc"), text));
    EXPECT_EQ(Read(text), "abc");

    InternedId interned;
    ASSERT_TRUE(InternedId::CopyFromCString(interned, Make("net.zelvo.interned.cstring")));
    EXPECT_EQ(std::string(interned.GetText()), "net.zelvo.interned.cstring");
    InternedId again;
    ASSERT_TRUE(InternedId::CopyFromCString(again, Make("net.zelvo.interned.cstring")));
    // The two ids come from separate strings with separate buffers, and still have to be equal.
    EXPECT_EQ(interned, again);
}
