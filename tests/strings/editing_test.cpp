// The string editing operations: parts, case maps, character access, trimming, splitting, the replacements,
// enumerator names and the layout of bracketed text.
#include "zelvo/string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zelvo/allocator.h"
#include "zelvo/errorbase.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::NoMemory;
using zelvotest::OutputCapture;

namespace
{

// Both texts are searched for within captured lines, so they need not be the whole line.
constexpr const char* NOT_ALLOWED = "Stop: This is not allowed, invoking call needs to be fixed.";
constexpr const char* INVALID_INDEX = "Stop: Invalid character index.";

// A string holding text in exactly the width of mode (the appends only widen).
String Make(const std::u32string& text, XSTRINGMODE mode = XSTRINGMODE::BIT7)
{
    String string;
    // Asking for a writable record first means that even an empty text gives a string that holds a
    // record. A null string is therefore never made here; tests that want one use String().
    XStringImpl* record = string.MakeWritable();
    EXPECT_NE(record, nullptr);
    if (!record)
        return string;
    // The mode is set while the string is still empty, so a narrow text such as "abc" can be held
    // in 2-byte or 4-byte form.
    EXPECT_TRUE(record->Reencode(mode, 0));
    if (!text.empty())
    {
        EXPECT_TRUE(string.Append(text.data(), Int(text.size())));
    }
    return string;
}

// Printable form for failure messages: ASCII as itself, anything else as <XXXX>.
std::string Show(const std::u32string& text)
{
    std::string shown;
    for (char32_t c : text)
    {
        if (c >= 0x20 && c < 0x7F)
        {
            shown.push_back(char(c));
        }
        else
        {
            // Room for the longest case: eight hexadecimal digits, two brackets and the terminator
            // take 11 of the 16 bytes.
            char buffer[16];
            std::snprintf(buffer, sizeof(buffer), "<%X>", unsigned(c));
            shown += buffer;
        }
    }
    return shown;
}

// A null string and an empty one both show as nothing, so tests that care about the difference
// check GetHeldImpl as well.
std::string Show(const String& string)
{
    return Show(CodePoints(string));
}

// Counts lines seen by the output capture, so the caller needs a live OutputCapture. The tables
// create one per row, which keeps the lines of one row out of the count of the next.
Int StopLines(const char* text)
{
    return Int(OutputCapture::LinesWith(text).size());
}

// Runs the calling thread on a FailingAllocator.
class StringEditingFaults : public zelvotest::FailingAllocatorTest
{
};

} // namespace

// The second argument packs two forms. An odd value is a count, 2 * count + 1: 5 takes 2
// characters. An even value is an end position, 2 * position: 8 ends before index 4. Negative
// positions count back from the end with -1 as the end itself, so -2 means "to the end" and -4
// leaves out the last character.
TEST(StringEditing, GetPart)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        XSTRINGMODE mode;
        Int start;
        Int end;
        Bool isNull;
        std::u32string expected;
        Int width;
        Int stopLines;
    };
    // A start or end beyond the text gives null and a stop line, while an empty or reversed range
    // gives null silently. A negative start uses the same scale as an end position: -4 in "abcdef"
    // becomes -4 + 6 + 1 = 3, hence "def". With -10 in "abc" the start is still negative, which is
    // silent as well. The huge count is odd and so a count, and it must be rejected without the
    // sum of start and count going wrong.
    const Row rows[] = {
        {"count 2 from 1", U"abcdef", XSTRINGMODE::BIT7, 1, 5, false, U"bc", 1, 0},
        {"count past the end", U"abcdef", XSTRINGMODE::BIT7, 4, 7, true, U"", 0, 1},
        {"empty part at the end", U"abcdef", XSTRINGMODE::BIT7, 6, -2, true, U"", 0, 0},
        {"from the end", U"abcdef", XSTRINGMODE::BIT7, -4, -2, false, U"def", 1, 0},
        {"end position", U"abcdef", XSTRINGMODE::BIT7, 1, 8, false, U"bcd", 1, 0},
        {"negative end position", U"abcdef", XSTRINGMODE::BIT7, 0, -4, false, U"abcde", 1, 0},
        {"whole as a count", U"abcdef", XSTRINGMODE::BIT7, 0, 13, false, U"abcdef", 1, 0},
        {"end before start", U"abcdef", XSTRINGMODE::BIT7, 4, 4, true, U"", 0, 0},
        {"start still negative", U"abc", XSTRINGMODE::BIT7, -10, 3, true, U"", 0, 0},
        {"start beyond the end", U"abc", XSTRINGMODE::BIT7, 5, 1, true, U"", 0, 1},
        {"end position beyond the end", U"abc", XSTRINGMODE::BIT7, 0, 8, true, U"", 0, 1},
        {"4-byte keeps width", U"abcd", XSTRINGMODE::BIT32, 1, 5, false, U"bc", 4, 0},
        {"2-byte keeps width", U"ab\u20AC", XSTRINGMODE::BIT16, 1, -2, false, U"b\u20AC", 2, 0},
        {"empty string", U"", XSTRINGMODE::BIT7, 0, -2, true, U"", 0, 0},
        {"huge count", U"abc", XSTRINGMODE::BIT7, 1, 0x7FFFFFFFFFFFFFFF, true, U"", 0, 1},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        const String text = Make(row.text, row.mode);
        const String part = text.GetPart(row.start, row.end);
        // Every empty result is a null string and not a record of length zero, so the text
        // comparison alone would not be enough.
        EXPECT_EQ(part.GetHeldImpl() == nullptr, row.isNull) << row.name;
        EXPECT_EQ(Show(part), Show(row.expected)) << row.name;
        if (!row.isNull)
        {
            EXPECT_EQ(part.GetImpl()->Width(), row.width) << row.name;
            // A part keeps the mode of its source even when its own characters would fit a
            // narrower one, as "bc" from a 4-byte text does.
            EXPECT_EQ(part.GetMode(), text.GetMode()) << row.name;
        }
        EXPECT_EQ(StopLines(NOT_ALLOWED), row.stopLines) << row.name;
        EXPECT_EQ(Show(text), Show(row.text)) << row.name << ": the source is unchanged";
    }
}

TEST(StringEditing, GetPartStopLineIsCritical)
{
    OutputCapture capture;
    const String text = Make(U"abcdef");
    // The count form of 7 is 3 characters, and from index 4 of 6 only 2 are left.
    EXPECT_EQ(text.GetPart(4, 7).GetHeldImpl(), nullptr);
    const std::vector<OutputCapture::Line> lines = OutputCapture::Entries();
    // Exactly one line may appear in total, so output of any other kind fails the test too.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(NOT_ALLOWED), std::string::npos) << lines[0].text;
    EXPECT_TRUE(HasAny(lines[0].flags, OUTPUT::CRITICAL));
    EXPECT_TRUE(HasAny(lines[0].flags, OUTPUT::HEADER));
}

TEST(StringEditing, CaseMaps)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        XSTRINGMODE mode;
        Bool upper;
        std::u32string expected;
        XSTRINGMODE expectedMode;
    };
    // One-byte results get the narrowest mode that fits, so "abc" in a BIT8 record comes back as
    // BIT7. Wider sources keep their width even if the result would fit in one byte. Upper case of
    // 0xFF is 0x178, which forces a 1-byte text to 2 bytes; the row with characters before and
    // after it checks that what was already mapped survives the change of width.
    const Row rows[] = {
        {"ASCII", U"abc", XSTRINGMODE::BIT7, true, U"ABC", XSTRINGMODE::BIT7},
        {"ASCII in an 8-bit record", U"abc", XSTRINGMODE::BIT8, true, U"ABC", XSTRINGMODE::BIT7},
        {"Latin-1 stays 1 byte", U"a\u00E9", XSTRINGMODE::BIT8, true, U"A\u00C9", XSTRINGMODE::BIT8},
        {"0xFF needs 2 bytes", U"\u00FF", XSTRINGMODE::BIT8, true, U"\u0178", XSTRINGMODE::BIT16},
        {"redo keeps earlier characters", U"ab\u00E9\u00FFc", XSTRINGMODE::BIT8, true, U"AB\u00C9\u0178C",
         XSTRINGMODE::BIT16},
        {"2-byte keeps width", U"abc", XSTRINGMODE::BIT16, true, U"ABC", XSTRINGMODE::BIT16},
        {"2-byte lower to Latin-1 keeps width", U"\u0178", XSTRINGMODE::BIT16, false, U"\u00FF", XSTRINGMODE::BIT16},
        {"4-byte keeps width", U"a\U0001F600", XSTRINGMODE::BIT32, true, U"A\U0001F600", XSTRINGMODE::BIT32},
        {"lower", U"ABC\u00C9", XSTRINGMODE::BIT8, false, U"abc\u00E9", XSTRINGMODE::BIT8},
        {"lower of upper ASCII", U"Hello, World", XSTRINGMODE::BIT7, false, U"hello, world", XSTRINGMODE::BIT7},
        {"empty 1-byte", U"", XSTRINGMODE::BIT8, true, U"", XSTRINGMODE::BIT7},
        {"empty 2-byte", U"", XSTRINGMODE::BIT16, false, U"", XSTRINGMODE::BIT16},
        {"long text on the heap", U"the quick brown fox jumps over the lazy dog", XSTRINGMODE::BIT7, true,
         U"THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG", XSTRINGMODE::BIT7},
    };
    for (const Row& row : rows)
    {
        const String text = Make(row.text, row.mode);
        const String mapped = row.upper ? text.ToUpper() : text.ToLower();
        // An empty text still gives a string with a record, unlike GetPart, which gives null.
        ASSERT_NE(mapped.GetHeldImpl(), nullptr) << row.name;
        EXPECT_EQ(Show(mapped), Show(row.expected)) << row.name;
        EXPECT_EQ(mapped.GetMode(), row.expectedMode) << row.name;
        // The width in bytes is 1 shifted by the mode's shift: 2 for BIT16 and 4 for BIT32.
        EXPECT_EQ(mapped.GetImpl()->Width(), Int(1) << XStringImpl::ShiftOf(row.expectedMode)) << row.name;
        EXPECT_EQ(Show(text), Show(row.text)) << row.name << ": the source is unchanged";
    }
}

TEST(StringEditing, GetChar)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        Int index;
        Bool silenced;
        Utf32Char expected;
        Int stopLines;
    };
    // Valid indexes run from -length to length - 1, and -1 is the last character here: -1 + 3 = 2.
    // This differs from GetPart, where -1 is the position after the last character. An invalid
    // index reads as 0, with a stop line unless the check is silenced.
    const Row rows[] = {
        {"first", U"abc", 0, false, 'a', 0},
        {"last by -1", U"abc", -1, false, 'c', 0},
        {"first by -length", U"abc", -3, false, 'a', 0},
        {"length", U"abc", 3, false, 0, 1},
        {"before the first", U"abc", -4, false, 0, 1},
        {"length, silenced", U"abc", 3, true, 0, 0},
        {"empty string", U"", 0, false, 0, 1},
        {"4-byte value", U"a\U0001F600", 1, false, 0x1F600, 0},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        const String text = Make(row.text);
        // The switch is global, so it is set only around this one call and put back at once;
        // otherwise it would silence the rows and tests that follow.
        g_disableStringAccessCheck = row.silenced;
        EXPECT_EQ(text.GetChar(row.index), row.expected) << row.name;
        g_disableStringAccessCheck = false;
        EXPECT_EQ(StopLines(INVALID_INDEX), row.stopLines) << row.name;
    }
    // The null string has its own check because the rows go through Make, which always creates a
    // record. The capture takes up any line the call prints.
    OutputCapture capture;
    EXPECT_EQ(String().GetChar(0), Utf32Char(0)) << "a null string is empty";
}

TEST(StringEditing, SetChar)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        Int index;
        Utf32Char c;
        std::u32string expected;
        XSTRINGMODE expectedMode;
        Int stopLines;
    };
    // The record is widened before the index is checked. With index 5 in "abc" the text is
    // unchanged, yet the mode is already BIT32. An invalid index combined with a narrow character
    // leaves both alone.
    const Row rows[] = {
        {"widen to 4", U"abc", 0, 0x1F600, U"\U0001F600bc", XSTRINGMODE::BIT32, 0},
        {"bad index widens and stops", U"abc", 5, 0x1F600, U"abc", XSTRINGMODE::BIT32, 1},
        {"last by -1", U"abc", -1, 'z', U"abz", XSTRINGMODE::BIT7, 0},
        {"before the first", U"abc", -4, 'z', U"abc", XSTRINGMODE::BIT7, 1},
        {"Latin-1 sets BIT8", U"abc", 1, 0xE9, U"a\u00E9c", XSTRINGMODE::BIT8, 0},
        {"BMP widens to 2", U"abc", 2, 0x20AC, U"ab\u20AC", XSTRINGMODE::BIT16, 0},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        String text = Make(row.text);
        text.SetChar(row.index, row.c);
        EXPECT_EQ(Show(text), Show(row.expected)) << row.name;
        EXPECT_EQ(text.GetMode(), row.expectedMode) << row.name;
        EXPECT_EQ(StopLines(INVALID_INDEX), row.stopLines) << row.name;
    }
}

TEST(StringEditing, SetCharOutOfMemoryIsQuietUnderTheNullAllocator)
{
    OutputCapture capture;
    // Setting a 4-byte character in this 1-byte text needs more memory, which the scope below
    // refuses.
    String text = Make(U"abcdefghijklmnopqrst");
    {
        NoMemory scope;
        text.SetChar(0, 0x1F600);
    }
    EXPECT_EQ(Show(text), "abcdefghijklmnopqrst");
    EXPECT_EQ(text.GetImpl()->Width(), 1);
    // The failure is silent: SetChar has no result to report it, so the unchanged text is the only
    // sign.
    EXPECT_TRUE(OutputCapture::Lines().empty());
}

TEST(StringEditing, Trim)
{
    struct Row
    {
        const char* name;
        Bool left;
        std::u32string text;
        std::u32string expected;
    };
    // Characters up to and including 0x20 are trimmed, control characters among them. 0xA0 is
    // above that limit and stays, although it is a kind of blank. Only the requested side is
    // touched.
    const Row rows[] = {
        {"left: tab and blank", true, U"\t x", U"x"},
        {"left: control characters", true, U"\x01\x1F\x20x y ", U"x y "},
        {"left: only blanks", true, U"  \t\n", U""},
        {"left: nothing to do", true, U"x ", U"x "},
        {"left: 0xA0 is kept", true, U"\u00A0x", U"\u00A0x"},
        {"left: empty", true, U"", U""},
        {"right: 0xA0 is kept", false, U"x\u00A0", U"x\u00A0"},
        {"right: blanks and controls", false, U" x \t\r\n", U" x"},
        {"right: only blanks", false, U" \t", U""},
        {"right: nothing to do", false, U" x", U" x"},
        {"right: empty", false, U"", U""},
    };
    for (const Row& row : rows)
    {
        String text = Make(row.text);
        // The result reports success and not whether anything was removed, so it is true for texts
        // with nothing to trim.
        EXPECT_TRUE(row.left ? text.TrimLeft() : text.TrimRight()) << row.name;
        EXPECT_EQ(Show(text), Show(row.expected)) << row.name;
    }
}

TEST(StringEditing, Split)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        std::u32string separator;
        Bool trim;
        std::vector<std::u32string> parts;
    };
    // An empty part after the last separator is dropped, while empty parts at the start or in the
    // middle are delivered: "a,,b," gives three parts. Whether the last part is empty is decided
    // before trimming, so the two blanks at the end of "  ,  " still produce a part, which then
    // trims to nothing.
    const Row rows[] = {
        {"empty parts inside, none at the end", U"a,,b,", U",", false, {U"a", U"", U"b"}},
        {"trimmed", U" a , b ", U",", true, {U"a", U"b"}},
        {"untrimmed keeps blanks", U" a , b ", U",", false, {U" a ", U" b "}},
        {"empty string", U"", U",", false, {}},
        {"no separator", U"abc", U",", false, {U"abc"}},
        {"leading separator", U",a", U",", false, {U"", U"a"}},
        {"longer separator", U"a--b--c", U"--", false, {U"a", U"b", U"c"}},
        {"trim to empty parts", U"  ,  ", U",", true, {U"", U""}},
        {"wide text, narrow separator", U"\U0001F600;\u20AC", U";", false, {U"\U0001F600", U"\u20AC"}},
    };
    for (const Row& row : rows)
    {
        std::vector<std::u32string> parts;
        std::vector<std::u32string>* target = &parts;
        const StringSplitReceiver receiver(
            [target](const String& part) -> Result<void>
            {
                target->push_back(CodePoints(part));
                return OK;
            });
        EXPECT_TRUE(Make(row.text).Split(Make(row.separator), row.trim, receiver)) << row.name;
        // Both lists are turned into printable text first, so a failed comparison shows readable
        // parts.
        std::vector<std::string> shown;
        for (const std::u32string& part : parts)
            shown.push_back(Show(part));
        std::vector<std::string> expected;
        for (const std::u32string& part : row.parts)
            expected.push_back(Show(part));
        EXPECT_EQ(shown, expected) << row.name;
    }
}

TEST(StringEditing, SplitFailures)
{
    Int calls = 0;
    Int* counter = &calls;
    const StringSplitReceiver counting(
        [counter](const String&) -> Result<void>
        {
            ++*counter;
            return OK;
        });
    // A null separator and an empty one are refused alike, before the receiver is called.
    ExpectError(Make(U"a,b").Split(String(), false, counting), CORE_ERROR::ILLEGAL_ARGUMENT, "Split symbol missing.");
    ExpectError(Make(U"a,b").Split(Make(U""), true, counting), CORE_ERROR::ILLEGAL_ARGUMENT, "Split symbol missing.");
    EXPECT_EQ(calls, 0);

    // A receiver's error stops the split and comes back unchanged.
    const StringSplitReceiver failing(
        [counter](const String&) -> Result<void>
        {
            // The shared counter is still 0 here, as checked above, so the error is returned for
            // the second part, "b". A final count of 2 shows that "c" and "d" were never
            // delivered.
            if (++*counter == 2)
                return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "enough");
            return OK;
        });
    ExpectError(Make(U"a,b,c,d").Split(Make(U","), false, failing), CORE_ERROR::ILLEGAL_ARGUMENT, "enough");
    EXPECT_EQ(calls, 2);
}

TEST(StringEditing, ReplaceCharacter)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        XSTRINGMODE mode;
        Utf32Char from;
        Utf32Char to;
        std::u32string expected;
        XSTRINGMODE expectedMode;
        Int count;
    };
    // A character too wide for the record cannot occur in it, so nothing is changed and the count
    // is 0. Otherwise the record is widened for the new character whether or not a match exists:
    // replacing 'a' by 0x20AC in "bcd" changes no character but leaves the mode at BIT16.
    // Replacing the only wide character does not narrow the record again.
    const Row rows[] = {
        {"every occurrence", U"aXbXc", XSTRINGMODE::BIT7, 'X', 'Y', U"aYbYc", XSTRINGMODE::BIT7, 2},
        {"none", U"abc", XSTRINGMODE::BIT7, 'X', 'Y', U"abc", XSTRINGMODE::BIT7, 0},
        {"too wide for 1 byte", U"abc", XSTRINGMODE::BIT8, 0x100, 'x', U"abc", XSTRINGMODE::BIT8, 0},
        {"too wide for 2 bytes", U"ab\u20AC", XSTRINGMODE::BIT16, 0x10000, 'x', U"ab\u20AC", XSTRINGMODE::BIT16, 0},
        {"widens to 2", U"abca", XSTRINGMODE::BIT7, 'a', 0x20AC, U"\u20ACbc\u20AC", XSTRINGMODE::BIT16, 2},
        {"widens without a match", U"bcd", XSTRINGMODE::BIT7, 'a', 0x20AC, U"bcd", XSTRINGMODE::BIT16, 0},
        {"Latin-1 sets BIT8", U"abc", XSTRINGMODE::BIT7, 'b', 0xE9, U"a\u00E9c", XSTRINGMODE::BIT8, 1},
        {"4-byte from", U"a\U0001F600", XSTRINGMODE::BIT32, 0x1F600, 'b', U"ab", XSTRINGMODE::BIT32, 1},
    };
    for (const Row& row : rows)
    {
        String text = Make(row.text, row.mode);
        const Result<Int> count = text.Replace(row.from, row.to);
        ASSERT_TRUE(count) << row.name;
        EXPECT_EQ(count.GetValue(), row.count) << row.name;
        EXPECT_EQ(Show(text), Show(row.expected)) << row.name;
        EXPECT_EQ(text.GetMode(), row.expectedMode) << row.name;
    }
}

TEST(StringEditing, ReplaceString)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        Bool characterNeedle;
        std::u32string from;
        std::u32string to;
        std::u32string expected;
        Int count;
    };
    // Matches are taken from left to right without overlap, so "aaa" has one "aa" and becomes
    // "ba". Inserted text is not searched again, which keeps "ab" to "abab" from running forever.
    // An empty needle matches nothing and succeeds with 0.
    const Row rows[] = {
        {"character by string", U"aXbXc", true, U"X", U"YY", U"aYYbYYc", 2},
        {"character by nothing", U"aXbXc", true, U"X", U"", U"abc", 2},
        {"character not found", U"abc", true, U"X", U"YY", U"abc", 0},
        {"matches do not overlap", U"aaa", false, U"aa", U"b", U"ba", 1},
        {"empty needle", U"abc", false, U"", U"x", U"abc", 0},
        {"not found", U"abc", false, U"zz", U"x", U"abc", 0},
        {"replacement is not searched", U"abab", false, U"ab", U"abab", U"abababab", 2},
        {"whole string", U"abc", false, U"abc", U"", U"", 1},
        {"match at both ends", U"xyaxy", false, U"xy", U"-", U"-a-", 2},
        {"replacement widens", U"a.b", false, U".", U"\U0001F600", U"a\U0001F600b", 1},
        {"long result on the heap", U"a,b,c,d,e,f", false, U",", U" and ", U"a and b and c and d and e and f", 5},
    };
    for (const Row& row : rows)
    {
        String text = Make(row.text);
        const String to = Make(row.to);
        // The flag picks the overload: a single character as the needle, or a string. The first
        // form reads from[0], so such rows need a needle that is not empty.
        const Result<Int> count =
            row.characterNeedle ? text.Replace(Utf32Char(row.from[0]), to) : text.Replace(Make(row.from), to);
        ASSERT_TRUE(count) << row.name;
        EXPECT_EQ(count.GetValue(), row.count) << row.name;
        EXPECT_EQ(Show(text), Show(row.expected)) << row.name;
    }
}

TEST(StringEditing, ReplaceWithItself)
{
    String text = Make(U"ab");
    // The string is both the target and the replacement. Its old content must stay readable while
    // the new one is built: "ab" with "a" replaced by "ab" gives "abb".
    const Result<Int> count = text.Replace(Make(U"a"), text);
    ASSERT_TRUE(count);
    EXPECT_EQ(count.GetValue(), 1);
    EXPECT_EQ(Show(text), "abb") << "the replacement is the text before the change";

    String whole = Make(U"xyz");
    // Here the string is its own needle, so the whole text is one match.
    const Result<Int> again = whole.Replace(whole, Make(U"-"));
    ASSERT_TRUE(again);
    EXPECT_EQ(Show(whole), "-");
}

TEST(StringEditing, ReplaceOutOfMemoryLeavesTheText)
{
    String text = Make(U"aXbXc and more text on the heap");
    // Makes sure the string has a writable record before memory is taken away, so the failure
    // comes from the replacement itself.
    ASSERT_NE(text.MakeWritable(), nullptr);
    // Built outside the scope, because making a string needs memory as well.
    const String to = Make(U"YY");
    Result<Int> count = Int(0);
    {
        NoMemory scope;
        count = text.Replace(Utf32Char('X'), to);
    }
    ExpectError(count, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_EQ(Show(text), "aXbXc and more text on the heap");
}

// GetPart and ToUpper return plain strings and can only report lack of memory as a null string,
// while Prettify returns a Result and gives the error. For GetPart, null therefore also stands for
// an empty part.
TEST(StringEditing, OutOfMemoryGivesNull)
{
    const String text = Make(U"abcdefghijklmnopqrstuvwxyz");
    const String indent = Make(U"  ");
    // The results are declared outside so that they outlive the scope and are checked with the
    // normal allocator back in place.
    String part;
    String upper;
    Result<String> pretty = String();
    {
        NoMemory scope;
        part = text.GetPart(1, -2);
        upper = text.ToUpper();
        pretty = text.Prettify(0, indent, 10, false);
    }
    EXPECT_EQ(part.GetHeldImpl(), nullptr);
    EXPECT_EQ(upper.GetHeldImpl(), nullptr);
    ExpectError(pretty, CORE_ERROR::OUT_OF_MEMORY, nullptr);
}

TEST(StringEditing, EnumToString)
{
    static const Char* const FLAG_NAMES[] = {"A", "B"};
    static const UInt32 FLAG_VALUES[] = {1, 2};
    static const Char* const NONE_NAMES[] = {"NONE", "A", "B"};
    static const UInt32 NONE_VALUES[] = {0, 1, 2};
    static const Char* const PLAIN_NAMES[] = {"RED", "GREEN"};
    static const UInt64 PLAIN_VALUES[] = {1, 2};
    static const Char* const SIGNED_NAMES[] = {"MINUS", "ZERO"};
    static const Char SIGNED_VALUES[] = {-1, 0};
    // The 4 is the size in bytes of one table entry and must match the array, UInt32 here; the
    // flag after it tells whether entries are signed. The 2 is the number of entries, and the last
    // flag allows names to be joined.
    const EnumInfo flags{"T", 4, false, FLAG_NAMES, FLAG_VALUES, 2, true};
    const EnumInfo flagsWithNone{"T", 4, false, NONE_NAMES, NONE_VALUES, 3, true};
    const EnumInfo plain{"Colour", 8, false, PLAIN_NAMES, PLAIN_VALUES, 2, false};
    const EnumInfo small{"S", 1, true, SIGNED_NAMES, SIGNED_VALUES, 2, false};
    const EnumInfo unnamed{nullptr, 4, false, FLAG_NAMES, FLAG_VALUES, 2, true};
    // A size of 3 with no value table cannot be read, so the names must not be looked up at all.
    const EnumInfo broken{"X", 3, false, FLAG_NAMES, nullptr, 2, true};

    struct Row
    {
        const char* name;
        const EnumInfo* info;
        UInt64 value;
        const char* expected;
    };
    // Flags are joined only if names cover every bit: 3 is "A|B", but 7 has the unnamed bit 4 and
    // becomes "T(7)" as a whole. A zero entry names the value 0 alone and never joins in. The
    // fallback is the type name with upper-case hexadecimal digits. Without a type name the result
    // is an unsigned decimal, even for 3, which the table could name. For the signed table the
    // entry -1 is extended to 64 bits before comparing, so it matches a value with all bits set.
    const Row rows[] = {
        {"joined flags", &flags, 3, "A|B"},
        {"single flag", &flags, 2, "B"},
        {"unnamed bit", &flags, 4, "T(4)"},
        {"some bits unnamed", &flags, 7, "T(7)"},
        {"zero without a name", &flags, 0, "T(0)"},
        {"zero with a name", &flagsWithNone, 0, "NONE"},
        {"flags with a zero entry", &flagsWithNone, 3, "A|B"},
        {"upper-case hexadecimal", &flags, 0xAB, "T(AB)"},
        {"plain enum exact", &plain, 2, "GREEN"},
        {"plain enum does not join", &plain, 3, "Colour(3)"},
        {"8-byte hexadecimal", &plain, 0x1234567890ull, "Colour(1234567890)"},
        {"signed 1-byte", &small, ~UInt64(0), "MINUS"},
        {"no type name: decimal", &unnamed, 3, "3"},
        {"no type name: unsigned", &unnamed, ~UInt64(0), "18446744073709551615"},
        {"unreadable table", &broken, 1, "X(1)"},
    };
    for (const Row& row : rows)
    {
        const String text = XStringImpl::PrivateEnumToString(*row.info, row.value);
        EXPECT_EQ(Show(text), row.expected) << row.name;
    }
}

// Each row is laid out with indentCount copies of indent in front of every line, and one more for
// each broken group around it. A comma breaks the line at top level and inside broken groups, but
// not in a group that is kept on one line.
TEST(StringEditing, Prettify)
{
    struct Row
    {
        const char* name;
        std::u32string text;
        Int indentCount;
        std::u32string indent;
        Int threshold;
        Bool angleBrackets;
        std::u32string expected;
    };
    // A group stays on one line if the distance from its opening to its closing bracket is at most
    // the threshold: "(abcd)" measures 5, so it stays at 5 and breaks at 4. A group that holds a
    // group of a group breaks whatever the threshold. Brackets without a partner are plain text,
    // so a comma after them counts as top level. With angle brackets on, the '>' of an arrow
    // closes nothing. The explicit length of 5 keeps the zero inside the test text, which the
    // constructor would otherwise stop at.
    const Row rows[] = {
        {"short group", U"f(a,b)", 0, U"  ", 10, false, U"f(a,b)"},
        {"long group", U"f(alpha,beta,gamma)", 0, U"  ", 10, false, U"f(\n  alpha,\n  beta,\n  gamma\n)"},
        {"leading indent", U"x", 2, U"  ", 10, false, U"    x"},
        {"top-level comma", U"a,b", 1, U"-", 10, false, U"-a,\n-b"},
        {"group of a group of a group", U"f(g(h(x)))", 0, U"  ", 100, false, U"f(\n  g(h(x))\n)"},
        {"nested breaks", U"f(g(aaaaaaaaaaaa),b)", 0, U"  ", 10, false, U"f(\n  g(\n    aaaaaaaaaaaa\n  ),\n  b\n)"},
        {"threshold is inclusive", U"f(abcd)", 0, U" ", 5, false, U"f(abcd)"},
        {"just above the threshold", U"f(abcd)", 0, U" ", 4, false, U"f(\n abcd\n)"},
        {"unmatched", U"f(a,b", 0, U"  ", 10, false, U"f(a,\nb"},
        {"mismatched", U"f(a,b]", 0, U"  ", 0, false, U"f(a,\nb]"},
        {"square and curly", U"[{a}]", 0, U" ", 1, false, U"[\n {\n  a\n }\n]"},
        {"angle brackets off", U"v<a,b>", 0, U"  ", 2, false, U"v<a,\nb>"},
        {"angle brackets on", U"v<a,b>", 0, U"  ", 2, true, U"v<\n  a,\n  b\n>"},
        {"arrow inside angles", U"f<a->b>", 0, U"  ", 3, true, U"f<\n  a->b\n>"},
        {"character 0 ends the text", std::u32string(U"ab\0cd", 5), 0, U"", 10, false, U"ab"},
        {"empty", U"", 1, U"\t", 10, false, U"\t"},
    };
    for (const Row& row : rows)
    {
        const Result<String> result =
            Make(row.text).Prettify(row.indentCount, Make(row.indent), row.threshold, row.angleBrackets);
        ASSERT_TRUE(result) << row.name;
        EXPECT_EQ(Show(result.GetValue()), Show(row.expected)) << row.name;
    }
}

// Deep nesting is laid out without recursion: 100,000 open brackets, and as many balanced groups.
TEST(StringEditing, PrettifyDeepNesting)
{
    constexpr Int DEPTH = 100000;
    // None of the brackets has a partner, so all of them are plain text and the output equals the
    // input.
    const std::u32string open(DEPTH, U'(');
    const Result<String> unmatched = Make(open).Prettify(0, Make(U"  "), 10, false);
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(CodePoints(unmatched.GetValue()), open);

    // The two innermost groups are shallow and short; every outer one holds a group of a group.
    const std::u32string balanced = open + std::u32string(DEPTH, U')');
    // The indent is empty on purpose of size: with two blanks per level, 100,000 levels would need
    // about 20 billion characters, while without indent the result grows only in step with the
    // depth.
    const Result<String> laid = Make(balanced).Prettify(0, String(), 10, false);
    ASSERT_TRUE(laid);
    std::u32string expected;
    // All groups but the two innermost break, each adding a line break after its opening and
    // before its closing bracket. That is 99,998 on each side of "(())", or 399,996 characters in
    // all.
    for (Int i = 0; i < DEPTH - 2; ++i)
        expected += U"(\n";
    expected += U"(())";
    for (Int i = 0; i < DEPTH - 2; ++i)
        expected += U"\n)";
    // Compared as a Bool so that a failure does not print two texts of this length.
    EXPECT_TRUE(CodePoints(laid.GetValue()) == expected);
}

// Every single allocation failure during a replacement gives the error and leaves the text as it was; the
// layout returns the error as well.
TEST_F(StringEditingFaults, ReplaceAndPrettifyFailAtEveryStep)
{
    const std::u32string original = U"x,y,z,w: a text long enough for the heap";
    const String to = Make(U" and a replacement that needs a block of its own ");
    const String indent = Make(U"    ");
    Int steps = 0;
    {
        String text = Make(original);
        // Reset after the text is made, so only the requests of the replacement are counted. This
        // first pass runs without a failure and finds how many there are.
        _allocator.requests = 0;
        ASSERT_TRUE(text.Replace(Utf32Char(','), to));
        steps = _allocator.requests;
    }
    // Guards the loop below, which would pass without testing much if the replacement hardly
    // allocated.
    ASSERT_GE(steps, 2) << "the record and at least one block";
    for (Int failAt = 1; failAt <= steps; ++failAt)
    {
        // A new text for every pass, so each replacement starts from the same state and makes the
        // same requests as the counting pass.
        String text = Make(original);
        _allocator.requests = 0;
        _allocator.failAt = failAt;
        const Result<Int> count = text.Replace(Utf32Char(','), to);
        // Switched off before the checks, so that they run with a working allocator.
        _allocator.failAt = 0;
        ExpectError(count, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(Show(text), Show(original)) << "failure at request " << failAt;
    }

    // Nested deeply enough that some groups break and others stay on one line, so failures are met
    // throughout the layout. The string is const and can serve every pass.
    const String nested = Make(U"f(alpha,beta,g(h(i(gamma))),delta,epsilon,zeta)");
    _allocator.requests = 0;
    ASSERT_TRUE(nested.Prettify(1, indent, 10, false));
    steps = _allocator.requests;
    for (Int failAt = 1; failAt <= steps; ++failAt)
    {
        _allocator.requests = 0;
        _allocator.failAt = failAt;
        const Result<String> laid = nested.Prettify(1, indent, 10, false);
        _allocator.failAt = 0;
        ExpectError(laid, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
}
