// String search, comparison and hashing over every pair of storage widths, and the streaming unique hasher.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"
#include "zelvo/uniquehash.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/consolecapture.h"

using namespace zelvo;
using zelvotest::CompareResultName;
using zelvotest::ModeOfWidth;
using zelvotest::NoMemory;
using zelvotest::Reversed;
using zelvotest::Show;

namespace
{

using Text = std::u32string;

const Int WIDTHS[] = {1, 2, 4};

// The width never shrinks again: after a character above 0xFFFF it is 4, and a following U+20AC
// leaves it at 4 because the step to 2 needs a width below 2. An empty text has width 1.
Int NarrowestWidth(const Text& text)
{
    Int width = 1;
    for (char32_t c : text)
        width = c > 0xFFFF ? 4 : c > 0xFF && width < 2 ? 2 : width;
    return width;
}

// A string whose characters are stored with width bytes each (width at least the narrowest that holds them).
String Make(const Text& text, Int width)
{
    String string;
    XStringImpl* record = string.MakeWritable();
    EXPECT_NE(record, nullptr);
    if (!record)
        return string;
    // The record gets its width while it is still empty, so the characters appended next are
    // stored in that width. Encoding after the append would test the conversion instead.
    EXPECT_TRUE(record->Reencode(ModeOfWidth(width), 0));
    if (!text.empty())
    {
        EXPECT_TRUE(string.Append(text.data(), Int(text.size())));
    }
    // Appending narrow characters must not change the width chosen above; otherwise the width
    // pairs would silently test the same storage twice.
    EXPECT_EQ(string.GetCharacterWidth(), width);
    return string;
}

std::string Widths(Int a, Int b)
{
    return " (widths " + std::to_string(a) + "/" + std::to_string(b) + ")";
}

// Calls f(widthOfA, widthOfB) for every pair of widths that hold both texts.
template <typename F> void ForWidthPairs(const Text& a, const Text& b, F&& f)
{
    for (Int wa : WIDTHS)
    {
        for (Int wb : WIDTHS)
        {
            // For "abc" and a needle with U+0163 this leaves the widths 1, 2 and 4 for the first
            // and 2 and 4 for the second, six calls in all.
            if (wa >= NarrowestWidth(a) && wb >= NarrowestWidth(b))
                f(wa, wb);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Searching
// ---------------------------------------------------------------------------------------------------------

enum class FIND
{
    FORWARD,
    BACKWARD,
    // The two upper-case searches convert the haystack but take the needle as it is: "ABC" is
    // found in "xabc", while "abc" is not found even in "abc".
    UPPER,
    LAST_UPPER,
};

struct StringSearchRow
{
    Text hay;
    FIND op;
    Text needle;
    // Forward, the first place where a match may begin. Backward, a match must begin before it,
    // and -1 stands for the end of the text.
    Int start;
    Int expected;
};

// An empty needle is never found. In "abab" a backward search from 3 finds 2, but from 2 it finds
// 0, as the start itself is excluded. A forward start of -3 passes over the match at 0 and finds
// 2. Starts outside the text, such as 5 or -9, find nothing instead of being moved to the nearest
// end. U+0163 has the low byte of 'c', so a comparison cut to one byte would find "bc". U+00FF has
// its capital at U+0178, so even a one-byte haystack can match a two-byte needle.
const StringSearchRow STRING_SEARCHES[] = {
    {U"", FIND::FORWARD, U"", 0, -1},
    {U"abc", FIND::FORWARD, U"", 0, -1},
    {U"abc", FIND::BACKWARD, U"", -1, -1},
    {U"", FIND::FORWARD, U"a", 0, -1},
    {U"abab", FIND::FORWARD, U"ab", 0, 0},
    {U"abab", FIND::FORWARD, U"ab", 1, 2},
    {U"abab", FIND::FORWARD, U"ab", 3, -1},
    {U"abab", FIND::FORWARD, U"ab", -3, 2},
    {U"abab", FIND::FORWARD, U"ab", -9, -1},
    {U"abab", FIND::FORWARD, U"ababa", 0, -1},
    {U"xabcabc", FIND::FORWARD, U"abc", 2, 4},
    {U"aab", FIND::FORWARD, U"ab", 0, 1},
    {U"abab", FIND::BACKWARD, U"ab", -1, 2},
    {U"abab", FIND::BACKWARD, U"ab", 2, 0},
    {U"abab", FIND::BACKWARD, U"ab", 3, 2},
    {U"abab", FIND::BACKWARD, U"ab", 0, -1},
    {U"abab", FIND::BACKWARD, U"ab", 5, -1},
    {U"abab", FIND::BACKWARD, U"ab", -9, -1},
    {U"ab", FIND::BACKWARD, U"abc", -1, -1},
    {U"a\u00E9\u20ACb\U0001F600c", FIND::FORWARD, U"\U0001F600c", 0, 4},
    {U"a\u00E9\u20ACb\U0001F600c", FIND::FORWARD, U"\u20ACb", 0, 2},
    {U"a\u00E9\u20ACb\U0001F600c", FIND::BACKWARD, U"\u00E9", -1, 1},
    // A needle character beyond the haystack's width must not match by its low bits.
    {U"abc", FIND::FORWARD, U"b\u0163", 0, -1},
    {U"abc", FIND::FORWARD, U"\u0162", 0, -1},
    {U"a\u0162", FIND::FORWARD, U"\U00010162", 0, -1},
    {U"xabc", FIND::UPPER, U"ABC", 0, 1},
    {U"Abc", FIND::UPPER, U"ABC", 0, 0},
    {U"abc", FIND::UPPER, U"abc", 0, -1},
    {U"\u00FF", FIND::UPPER, U"\u0178", 0, 0},
    {U"abcABC", FIND::LAST_UPPER, U"ABC", -1, 3},
    {U"abcABC", FIND::LAST_UPPER, U"ABC", 3, 0},
    {U"abcABC", FIND::LAST_UPPER, U"abc", -1, -1},
};

TEST(StringSearch, StringSearchesInEveryWidthPair)
{
    for (const StringSearchRow& row : STRING_SEARCHES)
    {
        ForWidthPairs(row.hay, row.needle,
                      [&](Int wh, Int wn)
                      {
                          const String hay = Make(row.hay, wh);
                          const String needle = Make(row.needle, wn);
                          // -2 is no answer of the searches, so an operation that the switch does
                          // not handle fails the comparison.
                          Int found = -2;
                          switch (row.op)
                          {
                          case FIND::FORWARD:
                              found = hay.FindIndex(needle, row.start);
                              break;
                          case FIND::BACKWARD:
                              found = hay.FindLastIndex(needle, row.start);
                              break;
                          case FIND::UPPER:
                              found = hay.FindUpperIndex(needle, row.start);
                              break;
                          case FIND::LAST_UPPER:
                              found = hay.FindLastUpperIndex(needle, row.start);
                              break;
                          }
                          EXPECT_EQ(found, row.expected) << Show(row.hay) << " op " << int(row.op) << " "
                                                         << Show(row.needle) << " from " << row.start << Widths(wh, wn);
                      });
    }
}

struct CharSearchRow
{
    Text hay;
    Bool backward;
    Utf32Char c;
    // Has the same meaning as in the string searches: included when going forward, excluded when
    // going backward.
    Int start;
    Int expected;
};

// In "abcb" a backward search from 3 skips the 'b' at 3 and answers 1, and from 1 it answers -1.
// 0x162 ends in the byte of 'b' and 0x10162 in the two bytes of U+0162, so both would be found if
// the character were cut to the width of the haystack.
const CharSearchRow CHAR_SEARCHES[] = {
    {U"", false, U'a', 0, -1},
    {U"abc", false, U'b', -1, -1},
    {U"abc", false, U'b', -3, 1},
    {U"abc", false, U'b', 0, 1},
    {U"abc", false, U'b', 2, -1},
    {U"abc", false, U'b', 3, -1},
    {U"abc", false, U'b', -5, -1},
    {U"abcb", true, U'b', -1, 3},
    {U"abcb", true, U'b', 3, 1},
    {U"abcb", true, U'b', 1, -1},
    {U"abcb", true, U'b', 0, -1},
    {U"abcb", true, U'b', 5, -1},
    {U"abcb", true, U'b', -6, -1},
    // Characters wider than the string's width are never found, whatever their low bits.
    {U"abc", false, 0x162, 0, -1},
    {U"abc", true, 0x162, -1, -1},
    {U"a\u0162", false, 0x10162, 0, -1},
    {U"a\u00E9\u20AC\U0001F600", false, 0x1F600, 0, 3},
    {U"a\u00E9\u20AC\U0001F600", true, 0xE9, -1, 1},
};

TEST(StringSearch, CharacterSearchesInEveryWidth)
{
    for (const CharSearchRow& row : CHAR_SEARCHES)
    {
        for (Int width : WIDTHS)
        {
            // The text cannot be stored in this width without loss.
            if (width < NarrowestWidth(row.hay))
                continue;
            const String hay = Make(row.hay, width);
            const Int found = row.backward ? hay.FindLastIndex(row.c, row.start) : hay.FindIndex(row.c, row.start);
            EXPECT_EQ(found, row.expected)
                << Show(row.hay) << (row.backward ? " last " : " first ") << std::hex << unsigned(row.c) << std::dec
                << " from " << row.start << " width " << width;
        }
    }
}

TEST(StringSearch, NullRecordsAreEmpty)
{
    const String abc = Make(U"abc", 1);
    // A null haystack and a null needle both answer "not found", as empty texts do.
    EXPECT_EQ(XStringImpl::FindIndex(nullptr, abc.GetImpl(), 0), -1);
    EXPECT_EQ(XStringImpl::FindIndex(abc.GetImpl(), nullptr, 0), -1);
    EXPECT_EQ(XStringImpl::FindLastCharIndex(nullptr, U'a', -1), -1);
    // The start value differs from the expected 2, so the result must come through the pointer.
    Int index = 7;
    EXPECT_TRUE(String::Find(abc, Make(U"c", 4), &index));
    EXPECT_EQ(index, 2);
}

// ---------------------------------------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------------------------------------

struct CompareRow
{
    Text left;
    Text right;
    CompareMode mode;
    // The answer for left against right; the test derives the opposite direction from it.
    COMPARERESULT expected;
};

constexpr CompareMode BYTEWISE = CompareMode::BYTEWISE;
constexpr CompareMode CHARACTERS = CompareMode::CHARACTERS;
constexpr CompareMode NUMBERS = CompareMode::CHARACTERS_NUMBERS;
constexpr CompareMode NOCASE = CompareMode::NOCASE;
constexpr CompareMode NOCASE_NUMBERS = CompareMode::NOCASE_NUMBERS;
// A value that none of the modes used here has. The table expects it to behave like CHARACTERS:
// decomposed forms are equal, but case still counts.
constexpr CompareMode UNKNOWN_MODE = CompareMode(99);
constexpr COMPARERESULT LESS = COMPARERESULT::LESS;
constexpr COMPARERESULT EQUAL = COMPARERESULT::EQUAL;
constexpr COMPARERESULT GREATER = COMPARERESULT::GREATER;

// BYTEWISE does not follow the code points: U+0101 is stored as 01 01 and U+0200 as 00 02, so the
// first byte makes U+0101 the greater one. With NUMBERS, "a105" and "a15" share "a1"; the rests 05
// and 5 would be equal, so the whole runs 105 and 15 must be compared. Runs may be longer than any
// integer type: 18446744073709551616 is 2 to the power of 64 and would wrap to 0 in 64 bits, yet
// it has to be greater than 1.
const CompareRow WHOLE_COMPARISONS[] = {
    // Stored units: length first, then the bytes as if both sides were widened to the wider width.
    {U"b", U"aa", BYTEWISE, LESS},
    {U"\u0100", U"\u00FF", BYTEWISE, LESS},
    {U"a", U"b", BYTEWISE, LESS},
    {U"a", U"a", BYTEWISE, EQUAL},
    {U"ab\u00E9", U"ab\u00E9", BYTEWISE, EQUAL},
    {U"\u0101", U"\u0200", BYTEWISE, GREATER},
    {U"\U00010000", U"\uFFFF", BYTEWISE, LESS},
    {U"x\U0001F600", U"x\U0001F600", BYTEWISE, EQUAL},
    {U"", U"", BYTEWISE, EQUAL},
    {U"", U"a", BYTEWISE, LESS},
    {U"\u00E9", U"e\u0301", BYTEWISE, LESS},
    // Decomposed code points.
    {U"\u00E9", U"e\u0301", CHARACTERS, EQUAL},
    {U"\u00E9", U"e\u0301", NUMBERS, EQUAL},
    {U"\u00E9", U"e\u0301", NOCASE, EQUAL},
    {U"\u00E9", U"e\u0301", NOCASE_NUMBERS, EQUAL},
    {U"\u00E9", U"e\u0301", UNKNOWN_MODE, EQUAL},
    {U"\u1E08", U"C\u0327\u0301", CHARACTERS, EQUAL},
    {U"\u1E08", U"C\u0327", CHARACTERS, GREATER},
    {U"\U0001F600", U"\U0001F600", CHARACTERS, EQUAL},
    {U"\U0001F600", U"\U0001F601", CHARACTERS, LESS},
    {U"abc", U"abd", CHARACTERS, LESS},
    {U"ab", U"abc", CHARACTERS, LESS},
    {U"", U"", CHARACTERS, EQUAL},
    {U"a", U"", CHARACTERS, GREATER},
    {U"ABC", U"abc", CHARACTERS, LESS},
    {U"ABC", U"abc", UNKNOWN_MODE, LESS},
    {U"a10", U"a9", CHARACTERS, LESS},
    // Digit runs by value.
    {U"file9", U"file10", NUMBERS, LESS},
    {U"a007", U"a7", NUMBERS, EQUAL},
    {U"a10", U"a9", NUMBERS, GREATER},
    {U"a7b", U"a07c", NUMBERS, LESS},
    {U"a7", U"a7b", NUMBERS, LESS},
    {U"a7b", U"a7", NUMBERS, GREATER},
    {U"00", U"0", NUMBERS, EQUAL},
    {U"0", U"", NUMBERS, GREATER},
    {U"n18446744073709551616", U"n1", NUMBERS, GREATER},
    {U"123456789012345678901234", U"123456789012345678901235", NUMBERS, LESS},
    {U"x000123456789012345678901234y", U"x123456789012345678901234y", NUMBERS, EQUAL},
    {U"\u00BD", U"1\u20442", NUMBERS, EQUAL},
    // A run that begins within the shared beginning counts its leading digits too.
    {U"a105", U"a15", NUMBERS, GREATER},
    {U"a\u00B905", U"a\u00B95", NUMBERS, GREATER},
    {U"FILE9", U"file10", NUMBERS, LESS},
    // Title case.
    {U"ABC", U"abc", NOCASE, EQUAL},
    {U"ABD", U"abc", NOCASE, GREATER},
    {U"\u00C9", U"\u00E9", NOCASE, EQUAL},
    {U"\u01C4", U"\u01C6", NOCASE, EQUAL},
    {U"FILE9", U"file10", NOCASE_NUMBERS, LESS},
    {U"A007", U"a7", NOCASE_NUMBERS, EQUAL},
    {U"a10", U"A9", NOCASE, LESS},
};

TEST(StringCompare, WholeStringsInEveryWidthPairBothWays)
{
    for (const CompareRow& row : WHOLE_COMPARISONS)
    {
        ForWidthPairs(row.left, row.right,
                      [&](Int wl, Int wr)
                      {
                          const String left = Make(row.left, wl);
                          const String right = Make(row.right, wr);
                          const COMPARERESULT forward = left.Compare(right, row.mode);
                          // Swapping the sides must exactly reverse the answer. This also runs
                          // each uneven width pair with the wider string on either side.
                          const COMPARERESULT backward = right.Compare(left, row.mode);
                          EXPECT_EQ(forward, row.expected)
                              << Show(row.left) << " vs " << Show(row.right) << " mode " << UInt32(row.mode)
                              << Widths(wl, wr) << ": " << CompareResultName(forward);
                          EXPECT_EQ(backward, Reversed(row.expected))
                              << Show(row.right) << " vs " << Show(row.left) << " mode " << UInt32(row.mode)
                              << Widths(wr, wl) << ": " << CompareResultName(backward);
                      });
    }
}

// Texts longer than the blocks the searches and comparisons step over: a difference or a match at each
// place in and around a block is still found.
TEST(StringCompare, LongTextsInEveryWidthPair)
{
    // The letters repeat from 'a' to 'w' with a period of 23, which is no divisor of the block
    // sizes. A 'z' put in anywhere is therefore greater than the letter it replaces.
    Text base;
    for (Int i = 0; i < 150; ++i)
        base += char32_t(U'a' + i % 23);
    // U+0180 has no decomposition, and its low byte 0x80 is above every letter of the base text too.
    const char32_t wide = U'\u0180';
    // Places at the beginning, on both sides of 16, 32 and 64, in the middle and at the very last
    // character.
    for (Int at : {0, 1, 15, 16, 17, 31, 32, 63, 64, 65, 100, 149})
    {
        Text greater = base;
        greater[size_t(at)] = U'z';
        Text wider = base;
        wider[size_t(at)] = wide;
        // The base text fits in one byte per character, so all nine width pairs are run.
        ForWidthPairs(base, base,
                      [&](Int wl, Int wr)
                      {
                          const String left = Make(base, wl);
                          for (CompareMode mode : {BYTEWISE, CHARACTERS, NUMBERS, NOCASE})
                          {
                              EXPECT_EQ(left.Compare(Make(greater, wr), mode), LESS) << "at " << at << Widths(wl, wr);
                              EXPECT_EQ(left.Compare(Make(base, wr), mode), EQUAL) << "at " << at << Widths(wl, wr);
                              // The wide character needs two bytes, so the text that holds it
                              // cannot be made in width 1.
                              if (wr > 1)
                              {
                                  EXPECT_EQ(left.Compare(Make(wider, wr), mode), LESS) << "at " << at << Widths(wl, wr);
                              }
                          }
                          if (wl > 1)
                          {
                              const String hay = Make(wider, wl);
                              // The wide character occurs once, so the forward and the backward
                              // search must agree on its place.
                              EXPECT_EQ(hay.FindIndex(wide, 0), at) << Widths(wl, wr);
                              EXPECT_EQ(hay.FindLastIndex(wide, -1), at) << Widths(wl, wr);
                              if (wr > 1)
                              {
                                  // The needle begins with the wide character and can match
                                  // nowhere else. At 149 substr returns just that one character,
                                  // so the match ends with the text.
                                  EXPECT_EQ(hay.FindIndex(Make(wider.substr(size_t(at), 3), wr), 0), at)
                                      << Widths(wl, wr);
                              }
                          }
                      });
    }
}

struct PartRow
{
    Text left;
    Int start;
    // One number that holds either a length or an end position, told apart by its lowest bit;
    // Count and EndAt build it. The -2 used in the rows equals EndAt(-1), the end of the text.
    Int end;
    Text right;
    COMPARERESULT expected;
};

Int Count(Int n)
{
    // Odd values are lengths: Count(3) is 7.
    return 2 * n + 1;
}

Int EndAt(Int position)
{
    // Even values are end positions: EndAt(4) is 8, and EndAt(-2) is -4, which stays even.
    return 2 * position;
}

// Negative positions count back from one past the last character: in "xabcx" a start of -3 is 5 +
// 1 - 3 = 3 and gives "cx", and an end of -2 is 4. Count(10) is cut to what is left. A start
// behind the text, or an end before the start, gives an empty part that equals "". A start of -5
// in "abc" comes out below 0; that is no part at all and is less than even the empty text.
const PartRow PART_COMPARISONS[] = {
    {U"xabcx", 1, Count(3), U"abc", EQUAL},  {U"xabcx", 1, EndAt(4), U"abc", EQUAL},
    {U"xabcx", 1, -2, U"abcx", EQUAL},       {U"xabcx", -3, -2, U"cx", EQUAL},
    {U"xabcx", 1, EndAt(-2), U"abc", EQUAL}, {U"abc", -5, -2, U"", LESS},
    {U"abc", 1, Count(10), U"bc", EQUAL},    {U"abc", 5, -2, U"", EQUAL},
    {U"abc", 2, EndAt(1), U"", EQUAL},       {U"abc", 0, Count(2), U"abc", LESS},
};

TEST(StringCompare, PartsResolveStartAndEndWord)
{
    for (const PartRow& row : PART_COMPARISONS)
    {
        // The rows are chosen so that both modes give the same answer, which leaves the choice of
        // the part as the thing under test.
        for (CompareMode mode : {BYTEWISE, CHARACTERS})
        {
            ForWidthPairs(row.left, row.right,
                          [&](Int wl, Int wr)
                          {
                              const COMPARERESULT got =
                                  Make(row.left, wl).ComparePart(Make(row.right, wr), mode, row.start, row.end);
                              EXPECT_EQ(got, row.expected) << Show(row.left) << " [" << row.start << ", " << row.end
                                                           << "] vs " << Show(row.right) << " mode " << UInt32(mode)
                                                           << Widths(wl, wr) << ": " << CompareResultName(got);
                          });
        }
    }
}

TEST(StringCompare, SameRecordAndNullOther)
{
    const String abc = Make(U"abc", 2);
    // The whole string against its own record is equal in both modes.
    EXPECT_EQ(abc.ComparePart(abc, BYTEWISE), EQUAL);
    EXPECT_EQ(abc.ComparePart(abc, CHARACTERS), EQUAL);
    // A part of the string against the same record compares the part.
    EXPECT_EQ(abc.ComparePart(abc, BYTEWISE, 1), LESS);
    // The part is "bc". By characters 'b' is above 'a', so it is greater, whereas the bytewise
    // line above compares the lengths 2 and 3 first.
    EXPECT_EQ(abc.ComparePart(abc, CHARACTERS, 1), GREATER);
    // A null record counts as an empty text: "abc" is greater than it, and two nulls are equal.
    EXPECT_EQ(XStringImpl::ComparePart(abc.GetImpl(), nullptr, CHARACTERS, 0, -2), GREATER);
    EXPECT_EQ(XStringImpl::ComparePart(nullptr, nullptr, BYTEWISE, 0, -2), EQUAL);
}

// Decompositions of up to 8 code points need no heap; a longer one that cannot be stored makes the strings
// incomparable rather than equal.
TEST(StringCompare, OutOfMemoryWhileDecomposingIsIncomparable)
{
    // The longest decomposition of the tables, well beyond the 8 code points kept inline.
    const Utf32Char longest = 0xFDFA;
    UniCharDecompositionArray probe;
    ASSERT_TRUE(UnicodeUtilsImpl::UniCharDecomposition(longest, probe));
    // The rest of the test depends on this: with 8 code points or fewer the comparison would not
    // need the heap and could not fail.
    ASSERT_GT(probe.GetCount(), 8);
    Text expanded(probe.begin(), probe.end());

    // One string holds the single character and the other its expansion, so they are equal once
    // decomposed, provided there is memory for it.
    const String ligature = Make(Text(U"x") + Text(1, longest), 2);
    const String spelled = Make(U"x" + expanded, 2);
    const String digits = Make(Text(U"x1") + Text(1, longest), 2);
    const String digitsThenLetter = Make(U"x1y", 1);
    // Done first, while memory is available, to show that the later answer comes from the failed
    // allocation and not from the texts.
    EXPECT_EQ(ligature.Compare(spelled, CHARACTERS), EQUAL);

    // These three characters decompose to 3, 2 and 3 code points, so each fits inline.
    const String precomposed = Make(U"\u1E08\u00E9\u00BD", 2);
    const String decomposed = Make(U"C\u0327\u0301e\u03011\u20442", 2);
    // From here on allocations fail until the end of the test. The strings had to be made before
    // this line.
    NoMemory noMemory;
    EXPECT_EQ(precomposed.Compare(decomposed, CHARACTERS), EQUAL);
    EXPECT_EQ(precomposed.Compare(decomposed, NOCASE_NUMBERS), EQUAL);
    // The comparison cannot know the rest of the text, so it must not claim an order or equality.
    // The next line has the long character on the other side, and the last one has it after a run
    // of digits.
    EXPECT_EQ(ligature.Compare(spelled, CHARACTERS), COMPARERESULT::INCOMPARABLE);
    EXPECT_EQ(spelled.Compare(ligature, NOCASE), COMPARERESULT::INCOMPARABLE);
    EXPECT_EQ(digits.Compare(digitsThenLetter, NUMBERS), COMPARERESULT::INCOMPARABLE);
}

// ---------------------------------------------------------------------------------------------------------
// Hashing
// ---------------------------------------------------------------------------------------------------------

struct HashRow
{
    Text text;
    UInt64 expected;
};

// The code is built as hash * 31 + character, starting from 0: "ab" gives 97 * 31 + 98 = 3105.
// Whole code points enter, not bytes, so U+1F600 alone gives 0x1F600 in its one possible width.
const HashRow HASHES[] = {
    {U"", 0}, {U"a", 97}, {U"ab", 3105}, {U"\u00E9", 0xE9}, {U"a\u20AC", 97 * 31 + 0x20AC}, {U"\U0001F600", 0x1F600},
};

TEST(StringHash, HashCodeDependsOnlyOnTheCharacters)
{
    for (const HashRow& row : HASHES)
    {
        for (Int width : WIDTHS)
        {
            if (width >= NarrowestWidth(row.text))
            {
                EXPECT_EQ(Make(row.text, width).GetHashCode(), row.expected) << Show(row.text) << " width " << width;
            }
        }
    }
}

// The bytes of the text at the narrowest width that holds it, little-endian.
std::vector<UChar> NarrowBytes(const Text& text)
{
    const Int width = NarrowestWidth(text);
    std::vector<UChar> bytes;
    for (char32_t c : text)
    {
        // Writes the low byte first, so U+20AC becomes AC 20. All characters use the width of the
        // widest one: with U+20AC in the text, a '1' becomes 31 00.
        for (Int b = 0; b < width; ++b)
            bytes.push_back(UChar(UInt32(c) >> (8 * b)));
    }
    return bytes;
}

TEST(StringHash, UniqueHashIsTheHashOfTheNarrowestForm)
{
    // The first long text stays within 0x20 to 0xEF, one byte per character. The second runs from
    // 0x100 to 0x1C51 and needs two bytes, so it hashes 2000 bytes.
    Text longLatin;
    Text longBmp;
    for (Int i = 0; i < 1000; ++i)
    {
        longLatin += char32_t(0x20 + i % 0xD0);
        longBmp += char32_t(0x100 + i * 7);
    }
    const Text texts[] = {U"", U"a", U"abc", U"\u00E9t\u00E9", U"\u20AC1", U"x\U0001F600", longLatin, longBmp};
    std::vector<UniqueHash> seen;
    for (const Text& text : texts)
    {
        const std::vector<UChar> bytes = NarrowBytes(text);
        // The reference hash is taken from the narrowest bytes. "abc" stored with four bytes per
        // character must therefore be hashed as 3 bytes, not as 12.
        const UniqueHash expected = ComputeUniqueHash(bytes.data(), Int(bytes.size()));
        for (Int width : WIDTHS)
        {
            if (width >= NarrowestWidth(text))
            {
                EXPECT_EQ(Make(text, width).GetUniqueHashCode(), expected) << Show(text) << " width " << width;
            }
        }
        // Different texts must also differ in their hashes; a function that always returned the
        // same value would otherwise pass.
        for (const UniqueHash& other : seen)
            EXPECT_FALSE(other == expected) << Show(text);
        seen.push_back(expected);
    }
    // The empty text has the hash zero whatever its width, and so does a null record.
    EXPECT_TRUE(Make(U"", 4).GetUniqueHashCode().IsZero());
    EXPECT_TRUE(XStringImpl::GetUniqueHashCode(nullptr).IsZero());
    // A one-byte text hashes its stored bytes.
    const String latin = Make(U"caf\u00E9", 1);
    // Here the stored bytes are already the narrowest form, so the record's own data, 4 bytes for
    // this text, can be hashed directly.
    EXPECT_EQ(latin.GetUniqueHashCode(), ComputeUniqueHash(latin.GetImpl()->_data, latin.GetImpl()->_byteLength));
}

TEST(UniqueHasher, PiecesHashLikeTheWhole)
{
    std::vector<UChar> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = UChar(i * 131 + 7);
    // Lengths on both sides of 16 and of 240, nothing at all, and some much longer ones.
    const Int lengths[] = {0, 1, 15, 16, 17, 240, 241, 1024, 3000};
    // The largest piece is longer than all the lengths, so the data then arrives in a single call.
    const Int chunks[] = {1, 7, 64, 1000, 4096};
    for (Int length : lengths)
    {
        const UniqueHash whole = ComputeUniqueHash(bytes.data(), length);
        for (Int chunk : chunks)
        {
            // Each run needs a state of its own, set up before the first piece is added.
            UniqueHasherState state;
            PrivateHasherInitialize(state);
            // The last piece is cut to what is left: 17 bytes in pieces of 7 arrive as 7, 7 and 3.
            // For length 0 nothing is added, and finalizing right after initializing must give the
            // hash of no bytes.
            for (Int at = 0; at < length; at += chunk)
                PrivateHasherCombine(state, bytes.data() + at, length - at < chunk ? length - at : chunk);
            EXPECT_EQ(PrivateHasherFinalize(state), whole) << length << " bytes in chunks of " << chunk;
        }
    }

    // A hash combined is its 16 bytes, low word first.
    const UniqueHash h{0x0102030405060708, 0x1112131415161718};
    // Low word first, as the combined form expects. With the words swapped the two hashes would
    // differ.
    const UInt64 words[2] = {h.low, h.high};
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    PrivateHasherCombine(state, h);
    EXPECT_EQ(PrivateHasherFinalize(state), ComputeUniqueHash(words, 16));
}

namespace
{

// This hasher ignores its input and always answers {1, 2}, so that result shows that the calls
// went through the replaced slots.
void FixedInitialize(UniqueHasherState&) {}
void FixedCombine(UniqueHasherState&, const void*, Int) {}
UniqueHash FixedFinalize(UniqueHasherState&)
{
    return UniqueHash{1, 2};
}
const UniqueHasher FIXED_HASHER{&FixedInitialize, &FixedCombine, &FixedFinalize};

} // namespace

TEST(UniqueHasher, TheStreamingFormGoesThroughTheSystemSlots)
{
    UniqueHasherState state;
    {
        // Each slot is replaced until the end of this block, where the former function returns.
        zelvotest::ScopedSlot initialize(System::_table.PrivateHasherInitialize, FIXED_HASHER.initialize);
        zelvotest::ScopedSlot combine(System::_table.PrivateHasherCombine, FIXED_HASHER.combine);
        // FIXED_HASHER has no function for adding a finished hash, so a lambda stands in. The plus
        // sign turns it into the plain function pointer that the slot holds.
        zelvotest::ScopedSlot combineHash(System::_table.PrivateHasherCombineHash,
                                          +[](UniqueHasherState&, const UniqueHash&) {});
        zelvotest::ScopedSlot finalize(System::_table.PrivateHasherFinalize, FIXED_HASHER.finalize);
        PrivateHasherInitialize(state);
        PrivateHasherCombine(state, "abc", 3);
        PrivateHasherCombine(state, UniqueHash{3, 4});
        // The real hasher would have to take in "abc" and {3, 4}; the fixed answer shows that
        // neither call reached it.
        EXPECT_EQ(PrivateHasherFinalize(state), (UniqueHash{1, 2}));
    }
    // The replaced initializer left the state untouched, so it must be set up by the real one
    // before it can be used.
    PrivateHasherInitialize(state);
    PrivateHasherCombine(state, "abc", 3);
    EXPECT_EQ(PrivateHasherFinalize(state), ComputeUniqueHash("abc", 3)) << "the kernel's hasher is back";
}
