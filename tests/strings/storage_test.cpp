// String storage: new records, widths and re-encoding, the growth rule, copy on write, Init, Shrink, Append,
// Insert and Erase with their position rules, Alloc with and without a source, the shared empty record and the
// registration, and the handle's helpers.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::ModeOfWidth;
using zelvotest::NoMemory;
using zelvotest::Show;

namespace
{

using Text32 = std::u32string;

// A string of the characters stored at least at width (wider than they need when asked).
String Make(const Text32& text, Int width = 1)
{
    // An empty text with width 1 leaves the handle null, since the Append is skipped and a null
    // handle already reports width 1. An empty text with a larger width does get a record of its
    // own from MakeWritable below.
    String s;
    if (!text.empty())
    {
        EXPECT_TRUE(s.Append(text.data(), Int(text.size())));
    }
    if (s.GetCharacterWidth() < width)
    {
        // Reencode changes the record in place, so the handle must be its only owner first.
        // MakeWritable also supplies a record when the handle holds none.
        XStringImpl* record = s.MakeWritable();
        // The ASSERT macros need a function that returns void, so a null record is only noted here
        // and the check below keeps it from being used.
        EXPECT_NE(record, nullptr);
        if (record)
        {
            // Hint 0 asks for no room beyond the text itself. Five characters widened to 4 bytes
            // therefore take a block of exactly 20 bytes, and the capacity checks further down
            // count on that.
            EXPECT_TRUE(record->Reencode(ModeOfWidth(width), 0));
        }
    }
    return s;
}

// Adds the count word's references of the held record (0 for a null handle).
UInt64 References(const String& s)
{
    // The division turns the count word into whole references; whatever the word holds below
    // REFERENCE_ONE is dropped.
    return s.GetHeldImpl() ? ReferenceCountWord(s.GetHeldImpl()) / REFERENCE_ONE : 0;
}

// Short texts sit in the record's own 16-byte buffer and longer ones in a separate block. The data
// pointer tells them apart, which the capacity cannot do: a new record is inline with capacity 0.
Bool IsInlineStorage(const XStringImpl* record)
{
    return record->_data == record->_buffer;
}

// Indexed directly by character width, so entries 0 and 3 are only fillers for widths that do not
// exist. The second character of each entry is the one that needs the width.
const Text32 SAMPLE_OF_WIDTH[] = {U"", U"ab", U"a\u0100", U"", U"a\U0001F600"};
// Shares no character with the samples above, so a character that ends up on the wrong side of an
// insertion shows in the comparison.
const Text32 SOURCE_OF_WIDTH[] = {U"", U"xy", U"x\u0101", U"", U"x\U0001F601"};

} // namespace

// A new record is empty, 7-bit, one byte wide and owns no block.
TEST(StringStorage, NewRecord)
{
    // The record is handled without a String here, so the test itself must give it back with Free.
    XStringImpl* record = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->_mode, XSTRINGMODE::BIT7);
    EXPECT_EQ(XStringImpl::GetLength(record), 0);
    EXPECT_EQ(XStringImpl::GetCharacterWidth(record), 1);
    EXPECT_TRUE(IsInlineStorage(record));
    // The inline buffer is not counted yet. The capacity becomes 16 once space is first requested,
    // as the growth test shows with InsertSpace.
    EXPECT_EQ(record->_capacity, 0);
    StringInternalData data = XStringImpl::GetVariableInternalData(record);
    EXPECT_EQ(data.count, 0);
    EXPECT_EQ(data.bytesPerChar, 1);
    // Even an empty record gives a usable pointer, so callers can tell a length of 0 from missing
    // data.
    EXPECT_NE(data.data, nullptr);
    XStringImpl::Free(record);

    // A null record reads as the shared empty string.
    EXPECT_EQ(XStringImpl::GetLength(nullptr), 0);
    EXPECT_EQ(XStringImpl::GetCharacterWidth(nullptr), 1);
    EXPECT_EQ(XStringImpl::GetVariableInternalData(nullptr).count, 0);
    XStringImpl::Free(nullptr);
}

// The storage table: {start text, width, operation, expected text, width, result}.
TEST(StringStorage, Operations)
{
    struct Row
    {
        const char* name;
        // Characters of the string before the operation. An empty text at width 1 runs the
        // operation on a null handle, which covers the path that has to create a record.
        Text32 start;
        // Least stored width at the start. Make widens to it when the characters alone would need
        // less, as for 'xyz' at 4 bytes.
        Int width;
        // A plain function pointer, so the lambdas in the rows must not capture anything.
        Result<void> (*operation)(String& s);
        // Checked for failing rows as well: a refused operation must leave the text alone, except
        // for Init with a negative count, which empties the string before it reports.
        Text32 expected;
        // Width of the storage afterwards, not the width the remaining characters need. Erasing
        // the only 4-byte character still leaves 4, because only Shrink narrows.
        Int expectedWidth;
        // Kept per row because the kind depends on the operation: position 10 in 'abc' gives
        // ILLEGAL_ARGUMENT when a string is inserted, but OUT_OF_MEMORY when a single character
        // is.
        CORE_ERROR error; // COUNT: success
    };
    // A negative start counts from length + 1: in 'abcdef' -1 is position 6, -3 is 4, and -8 gives
    // -1 and is refused. The last argument of Erase and of the string Insert has two forms. An odd
    // 2n + 1 is a count, so Erase(1, 5) removes 2 characters. An even 2i is an end position i with
    // the same rule for negatives: -2 is the end of the text, and -4 is position 5, so Erase(1,
    // -4) leaves 'af'.
    const Row rows[] = {
        {"Init(5, 'a') on a 4-byte string", U"xyz", 4, [](String& s) { return s.Init(5, 0x61); }, U"aaaaa", 4,
         CORE_ERROR::COUNT},
        {"Init(3, U+1F600) on an empty string", U"", 1, [](String& s) { return s.Init(3, 0x1F600); },
         U"\U0001F600\U0001F600\U0001F600", 4, CORE_ERROR::COUNT},
        {"Init(0, 'a')", U"abc", 1, [](String& s) { return s.Init(0, 0x61); }, U"", 1, CORE_ERROR::COUNT},
        {"Init(-1, 'a') empties", U"abc", 1, [](String& s) { return s.Init(-1, 0x61); }, U"", 1,
         CORE_ERROR::OUT_OF_MEMORY},
        {"'abc' + U+00E9", U"abc", 1, [](String& s) { return s.Append(Utf32Char(0xE9)); }, U"abc\u00E9", 1,
         CORE_ERROR::COUNT},
        {"'abc' U+00E9 + U+20AC", U"abc\u00E9", 1, [](String& s) { return s.Append(Utf32Char(0x20AC)); },
         U"abc\u00E9\u20AC", 2, CORE_ERROR::COUNT},
        {"Erase(1, 5)", U"abcdef", 1, [](String& s) { return s.Erase(1, 5); }, U"adef", 1, CORE_ERROR::COUNT},
        {"Erase(2, -2)", U"abcdef", 1, [](String& s) { return s.Erase(2, -2); }, U"ab", 1, CORE_ERROR::COUNT},
        {"Erase(7, -2)", U"abcdef", 1, [](String& s) { return s.Erase(7, -2); }, U"abcdef", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Erase(-1, -2) erases nothing", U"abcdef", 1, [](String& s) { return s.Erase(-1, -2); }, U"abcdef", 1,
         CORE_ERROR::COUNT},
        {"Erase(-3, 3) from the end", U"abcdef", 1, [](String& s) { return s.Erase(-3, 3); }, U"abcdf", 1,
         CORE_ERROR::COUNT},
        {"Erase(-8, -2) stays negative", U"abcdef", 1, [](String& s) { return s.Erase(-8, -2); }, U"abcdef", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Erase(1, -4) end counted from the end", U"abcdef", 1, [](String& s) { return s.Erase(1, -4); }, U"af", 1,
         CORE_ERROR::COUNT},
        {"Erase(3, 2) end before start", U"abcdef", 1, [](String& s) { return s.Erase(3, 2); }, U"abcdef", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Erase(3, 9) count past the end", U"abcdef", 1, [](String& s) { return s.Erase(3, 9); }, U"abcdef", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Erase(0, 13) count to the end", U"abcdef", 1, [](String& s) { return s.Erase(0, 13); }, U"", 1,
         CORE_ERROR::COUNT},
        {"Erase of a 4-byte character keeps the width", U"a\U0001F600b", 1, [](String& s) { return s.Erase(1, 3); },
         U"ab", 4, CORE_ERROR::COUNT},
        {"Insert(-1, 'xy', 0, -2) appends", U"abc", 1, [](String& s) { return s.Insert(-1, Make(U"xy"), 0, -2); },
         U"abcxy", 1, CORE_ERROR::COUNT},
        {"Insert(10, 'xy', 0, -2)", U"abc", 1, [](String& s) { return s.Insert(10, Make(U"xy"), 0, -2); }, U"abc", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Insert(-5, 'xy') stays negative", U"abc", 1, [](String& s) { return s.Insert(-5, Make(U"xy"), 0, -2); },
         U"abc", 1, CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Insert(0, 'xyz', -2, -2) start from the end", U"abc", 1,
         [](String& s) { return s.Insert(0, Make(U"xyz"), -2, -2); }, U"zabc", 1, CORE_ERROR::COUNT},
        {"Insert(1, 'xyz', 1, 3) one character", U"abc", 1, [](String& s) { return s.Insert(1, Make(U"xyz"), 1, 3); },
         U"aybc", 1, CORE_ERROR::COUNT},
        {"Insert(1, 'xyz', 1, 7) count past the end", U"abc", 1,
         [](String& s) { return s.Insert(1, Make(U"xyz"), 1, 7); }, U"abc", 1, CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Insert(1, 'xyz', 4, -2) start past the end", U"abc", 1,
         [](String& s) { return s.Insert(1, Make(U"xyz"), 4, -2); }, U"abc", 1, CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Insert(1, 'xyz', 3, -2) nothing", U"abc", 1, [](String& s) { return s.Insert(1, Make(U"xyz"), 3, -2); },
         U"abc", 1, CORE_ERROR::COUNT},
        {"Insert(1, 'xyz', 2, 2) end before start", U"abc", 1,
         [](String& s) { return s.Insert(1, Make(U"xyz"), 2, 2); }, U"abc", 1, CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Insert(0, null) nothing", U"abc", 1, [](String& s) { return s.Insert(0, String(), 0, -2); }, U"abc", 1,
         CORE_ERROR::COUNT},
        {"Insert(10, 'x')", U"abc", 1, [](String& s) { return s.Insert(10, Utf32Char('x')); }, U"abc", 1,
         CORE_ERROR::OUT_OF_MEMORY},
        {"Insert(-1, 'x') appends", U"abc", 1, [](String& s) { return s.Insert(-1, Utf32Char('x')); }, U"abcx", 1,
         CORE_ERROR::COUNT},
        {"Insert(0, U+1F600) widens", U"abc", 1, [](String& s) { return s.Insert(0, Utf32Char(0x1F600)); },
         U"\U0001F600abc", 4, CORE_ERROR::COUNT},
        {"Insert(1, U+00E9) stays one byte", U"abc", 1, [](String& s) { return s.Insert(1, Utf32Char(0xE9)); },
         U"a\u00E9bc", 1, CORE_ERROR::COUNT},
        {"Append of zero-terminated characters", U"ab", 1, [](String& s) { return s.Append(U"c\u0100d", -1); },
         U"abc\u0100d", 2, CORE_ERROR::COUNT},
        {"Append of a null pointer with -1", U"ab", 1, [](String& s) { return s.Append(nullptr, -1); }, U"ab", 1,
         CORE_ERROR::COUNT},
        {"Append of a null pointer with a count", U"ab", 1, [](String& s) { return s.Append(nullptr, 3); }, U"ab", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Append of a count below -1", U"ab", 1, [](String& s) { return s.Append(U"x", -2); }, U"ab", 1,
         CORE_ERROR::ILLEGAL_ARGUMENT},
        {"Append truncates nothing after the selection", U"", 1,
         [](String& s) { return s.Append(U"\u00FF\U0010FFFF", 2); }, U"\u00FF\U0010FFFF", 4, CORE_ERROR::COUNT},
    };
    for (const Row& row : rows)
    {
        // Each row gets a fresh string, so an operation that fails or widens has no effect on the
        // rows after it.
        String s = Make(row.start, row.width);
        Result<void> result = row.operation(s);
        if (row.error == CORE_ERROR::COUNT)
            EXPECT_TRUE(result) << row.name;
        else
            EXPECT_TRUE(zelvotest::ErrorMatches(result, row.error, nullptr)) << row.name;
        EXPECT_EQ(CodePoints(s), row.expected) << row.name << ": " << Show(CodePoints(s));
        // Also checked after a failure, since a refused operation must not leave the string
        // widened.
        EXPECT_EQ(s.GetCharacterWidth(), row.expectedWidth) << row.name;
    }
}

// Failures of the position checks carry only their location.
TEST(StringStorage, IllegalArgumentsCarryNoMessage)
{
    // One string serves both calls, which works because the refused Erase leaves its six
    // characters in place.
    String s = Make(U"abcdef");
    Result<void> erased = s.Erase(7, -2);
    ExpectError(erased, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // The message is null rather than an empty text, so code that prints an error has to allow for
    // a missing message.
    EXPECT_EQ(GetErrorMessage(erased.GetError()), nullptr);
    Result<void> inserted = s.Insert(10, Make(U"xy"), 0, -2);
    ExpectError(inserted, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(GetErrorMessage(inserted.GetError()), nullptr);
}

// Width selection: 0xE9 moves 7-bit to 8-bit without storage change, 0x20AC widens to 2 and keeps the text.
TEST(StringStorage, WidthSelection)
{
    // The steps build on each other: each Append starts from the mode the one before it left
    // behind.
    String s = Make(U"abc");
    EXPECT_EQ(s.GetMode(), XSTRINGMODE::BIT7);
    ASSERT_TRUE(s.Append(Utf32Char(0xE9)));
    EXPECT_EQ(s.GetMode(), XSTRINGMODE::BIT8);
    EXPECT_EQ(s.GetCharacterWidth(), 1);
    ASSERT_TRUE(s.Append(Utf32Char(0x20AC)));
    EXPECT_EQ(s.GetMode(), XSTRINGMODE::BIT16);
    EXPECT_EQ(s.GetCharacterWidth(), 2);
    // Widening rewrites the characters already stored, so the older ones, U+00E9 included, must
    // read the same from 2-byte units.
    EXPECT_EQ(CodePoints(s), U"abc\u00E9\u20AC");

    // A run: the scan from the end stops at the first 4-byte character; 0x80..0xFF turns 7-bit into 8-bit.
    struct RunRow
    {
        Text32 run;
        XSTRINGMODE mode;
    };
    // The widest character decides the mode wherever it stands, so it appears at the start, in the
    // middle and at the end. A lone surrogate such as 0xD800 is not rejected: it is stored as an
    // ordinary 2-byte unit and read back unchanged.
    const RunRow runs[] = {
        {U"abc", XSTRINGMODE::BIT7},
        {U"a\u0080", XSTRINGMODE::BIT8},
        {U"\u00FFa", XSTRINGMODE::BIT8},
        {U"a\u0100b", XSTRINGMODE::BIT16},
        {U"\u00E9\u0100", XSTRINGMODE::BIT16},
        {U"\U00010000a\u0100", XSTRINGMODE::BIT32},
        {Text32(1, char32_t(0xD800)), XSTRINGMODE::BIT16},
    };
    for (const RunRow& row : runs)
    {
        String r;
        ASSERT_TRUE(r.Append(row.run.data(), Int(row.run.size()))) << Show(row.run);
        EXPECT_EQ(r.GetMode(), row.mode) << Show(row.run);
        EXPECT_EQ(CodePoints(r), row.run) << Show(row.run);
    }
}

// Shrink of a 4-byte string of ASCII on the heap: 8-bit (never 7-bit), width 1, back in the inline buffer.
TEST(StringStorage, Shrink)
{
    // Ten characters of 4 bytes make 40 bytes, more than the 16 inline ones, so the text starts in
    // a block of its own.
    String s = Make(U"0123456789", 4);
    const XStringImpl* record = s.GetImpl();
    EXPECT_EQ(record->_byteLength, 40);
    EXPECT_FALSE(IsInlineStorage(record));
    ASSERT_TRUE(s.Shrink());
    // Fetched again after the change, because a handle may hold another record after a modifying
    // call, as copy on write shows.
    record = s.GetImpl();
    // The text is plain ASCII, yet the result is 8-bit: narrowing does not return to the 7-bit
    // mode. Code that compares modes must not expect equal texts to have equal modes.
    EXPECT_EQ(record->_mode, XSTRINGMODE::BIT8);
    EXPECT_EQ(s.GetCharacterWidth(), 1);
    EXPECT_EQ(record->_byteLength, 10);
    EXPECT_TRUE(IsInlineStorage(record));
    EXPECT_EQ(CodePoints(s), U"0123456789");

    struct Row
    {
        Text32 text;
        Int width;
        XSTRINGMODE mode;
        Int capacity;
    };
    // Capacities are in bytes. The last row goes from 52 bytes at width 2 to 26 at width 1, which
    // is too long for the inline buffer. Shrink takes exactly 26 and does not round up to 32 as
    // the growth rule would.
    const Row rows[] = {
        {U"abc", 1, XSTRINGMODE::BIT7, 16},                        // 7-bit strings stay as they are
        {U"a\u00E9", 2, XSTRINGMODE::BIT8, 16},                    // 2 -> 1
        {U"a\u0100", 4, XSTRINGMODE::BIT16, 16},                   // 4 -> 2
        {U"a\U0001F600", 4, XSTRINGMODE::BIT32, 16},               // stays 4
        {U"abcdefghijklmnopqrstuvwxyz", 2, XSTRINGMODE::BIT8, 26}, // heap block of exactly 26 bytes
    };
    for (const Row& row : rows)
    {
        String r = Make(row.text, row.width);
        ASSERT_TRUE(r.Shrink()) << Show(row.text);
        EXPECT_EQ(r.GetMode(), row.mode) << Show(row.text);
        EXPECT_EQ(r.GetImpl()->_capacity, row.capacity) << Show(row.text);
        EXPECT_EQ(CodePoints(r), row.text) << Show(row.text);
    }
}

// The growth rule: 1.5 x (length + n) rounded up to 16, n alone for an empty string, 16 inline.
TEST(StringStorage, Growth)
{
    const Text32 twenty = U"abcdefghijklmnopqrst";
    String s;
    ASSERT_TRUE(s.Append(twenty.data(), 20));
    EXPECT_EQ(s.GetImpl()->_capacity, 32) << "20 characters appended to an empty string";

    String t = Make(U"0123456789");
    // Ten bytes fit into the record itself, so the capacity is the size of the inline buffer and
    // the growth rule is not applied.
    EXPECT_EQ(t.GetImpl()->_capacity, 16);
    EXPECT_TRUE(IsInlineStorage(t.GetImpl()));
    ASSERT_TRUE(t.Append(twenty.data(), 10));
    EXPECT_EQ(t.GetImpl()->_capacity, 32) << "10 appended to 10: 1.5 x 20 = 30, rounded up";
    EXPECT_FALSE(IsInlineStorage(t.GetImpl()));
    // The length goes from 20 to 22 bytes, within the 32 reserved before.
    ASSERT_TRUE(t.Append(twenty.data(), 2));
    EXPECT_EQ(t.GetImpl()->_capacity, 32) << "room left: no growth";
    // The length would be 33, one more than the capacity, so this is the smallest append that
    // forces a new block here.
    ASSERT_TRUE(t.Append(twenty.data(), 11));
    EXPECT_EQ(t.GetImpl()->_capacity, 64) << "33 bytes: 49.5 rounded up";
    EXPECT_EQ(CodePoints(t), U"0123456789abcdefghijababcdefghijk");

    // The space rule by itself.
    XStringImpl* record = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    ASSERT_NE(record, nullptr);
    // Three bytes are opened in an empty record. The length counts them at once although nothing
    // has been written into them, so a caller has to fill them before the text is read.
    EXPECT_TRUE(record->InsertSpace(0, 3));
    EXPECT_EQ(record->_capacity, 16);
    EXPECT_FALSE(record->InsertSpace(4, 1)) << "a position beyond the length";
    EXPECT_FALSE(record->InsertSpace(-1, 1));
    // Still the three bytes from the first call: both refused positions, 4 and -1, returned before
    // changing the length.
    EXPECT_EQ(record->_byteLength, 3);
    XStringImpl::Free(record);
}

// A copied handle adds one reference; a change through the copy clones the record and leaves the original.
TEST(StringStorage, CopyOnWrite)
{
    // The 31 characters do not fit inline, so the clone made below has to copy a separate block as
    // well as the record.
    String original = Make(U"shared text longer than sixteen");
    EXPECT_EQ(References(original), 1u);
    String copy = original;
    EXPECT_EQ(copy.GetHeldImpl(), original.GetHeldImpl());
    EXPECT_EQ(References(original), 2u);
    ASSERT_TRUE(copy.Append(Utf32Char('!')));
    // A writing call on a shared record first gives the handle its own clone and drops its
    // reference to the old one. That is why both counts are 1 afterwards.
    EXPECT_NE(copy.GetHeldImpl(), original.GetHeldImpl());
    EXPECT_EQ(References(original), 1u);
    EXPECT_EQ(References(copy), 1u);
    EXPECT_EQ(CodePoints(original), U"shared text longer than sixteen");
    EXPECT_EQ(CodePoints(copy), U"shared text longer than sixteen!");

    // The clone keeps the width; a sole owner changes in place.
    String wide = Make(U"ab", 4);
    String other = wide;
    // Kept only for comparing addresses. The handle wide keeps this record alive, so the clone
    // cannot be placed at the same address and the comparison is reliable.
    const XStringImpl* before = other.GetHeldImpl();
    // The argument 3 means a count of one (2 x 1 + 1), so only the 'a' goes and 'b' remains for
    // the text check below.
    ASSERT_TRUE(other.Erase(0, 3));
    EXPECT_NE(other.GetHeldImpl(), before);
    EXPECT_EQ(other.GetCharacterWidth(), 4);
    const XStringImpl* sole = other.GetHeldImpl();
    ASSERT_TRUE(other.Append(Utf32Char('c')));
    EXPECT_EQ(other.GetHeldImpl(), sole);
    EXPECT_EQ(CodePoints(other), U"bc");

    // Assignment, moves and resets keep the counts right.
    String a = Make(U"a");
    String b = a;
    String& alias = b;
    // Self-assignment, done through a reference. The handle must come out still holding its
    // record, with the count at 2 for a and b.
    b = alias;
    EXPECT_EQ(References(a), 2u);
    // A move hands the reference over: b becomes null and the count stays at 2, now held by a and
    // c.
    String c = std::move(b);
    EXPECT_EQ(b.GetHeldImpl(), nullptr);
    EXPECT_EQ(References(a), 2u);
    c.Reset();
    EXPECT_EQ(References(a), 1u);
    EXPECT_TRUE(c.IsEmpty());
    // Reset leaves a null handle, which reads as the shared empty record instead of giving a null
    // pointer.
    EXPECT_EQ(c.GetImpl(), XStringImpl::GetEmpty());
}

// Insert and Append for every pair of widths, the source in the middle and at the end.
TEST(StringStorage, InsertAndAppendAcrossWidths)
{
    for (Int targetWidth : {1, 2, 4})
    {
        for (Int sourceWidth : {1, 2, 4})
        {
            for (Bool storedWider : {false, true})
            {
                // Either the characters need the width, or ASCII text is stored that wide.
                Text32 target = storedWider ? U"ab" : SAMPLE_OF_WIDTH[targetWidth];
                Text32 source = storedWider ? U"xy" : SOURCE_OF_WIDTH[sourceWidth];
                std::string name = "target width " + std::to_string(targetWidth) + ", source width " +
                                   std::to_string(sourceWidth) + (storedWider ? ", ASCII" : "");
                // When the source is a string, its stored width counts and not what its characters
                // need. ASCII stored at 4 bytes therefore widens a 1-byte target to 4.
                Int width = targetWidth > sourceWidth ? targetWidth : sourceWidth;

                String inserted = Make(target, targetWidth);
                // Position 1 lies between the two characters of the target, so its tail has to
                // move, and has to be re-encoded too when the source is wider.
                ASSERT_TRUE(inserted.Insert(1, Make(source, sourceWidth), 0, -2)) << name;
                EXPECT_EQ(CodePoints(inserted), target.substr(0, 1) + source + target.substr(1)) << name;
                EXPECT_EQ(inserted.GetCharacterWidth(), width) << name;

                String part = Make(target, targetWidth);
                // Takes one character (3 is 2 x 1 + 1) from index 1 of the source, which in the
                // samples is the one that needs the source's width.
                ASSERT_TRUE(part.Insert(0, Make(source, sourceWidth), 1, 3)) << name;
                EXPECT_EQ(CodePoints(part), source.substr(1, 1) + target) << name;
                EXPECT_EQ(part.GetCharacterWidth(), width) << name;

                String appended = Make(target, targetWidth);
                ASSERT_TRUE(appended.Append(Make(source, sourceWidth))) << name;
                EXPECT_EQ(CodePoints(appended), target + source) << name;
                EXPECT_EQ(appended.GetCharacterWidth(), width) << name;

                String chars = Make(target, targetWidth);
                ASSERT_TRUE(chars.Append(source.data(), Int(source.size()))) << name;
                EXPECT_EQ(CodePoints(chars), target + source) << name;
                // Plain characters carry no stored width, so their values decide. The ASCII text
                // 'xy' leaves the target's width as it was, even where the string it came from was
                // stored wider.
                Int charsWidth = storedWider ? targetWidth : width;
                EXPECT_EQ(chars.GetCharacterWidth(), charsWidth) << name;
            }
        }
    }
}

// Widening for an insertion reserves room for the whole result at once (the hint).
TEST(StringStorage, WideningHint)
{
    String s = Make(U"0123456789");
    String wide = Make(U"abcdefghij", 4);
    // Two changes fall together here, 1 to 4 bytes per character and 10 to 20 characters. Widening
    // with the final count as hint takes one block of 20 x 4 = 80 bytes. The growth rule would
    // have given 1.5 x 80 = 120, rounded up to 128.
    ASSERT_TRUE(s.Insert(5, wide, 0, -2));
    EXPECT_EQ(s.GetCharacterWidth(), 4);
    EXPECT_EQ(s.GetImpl()->_capacity, 80) << "20 characters of 4 bytes, reserved exactly";
    EXPECT_EQ(CodePoints(s), U"01234abcdefghij56789");

    // A 1-byte 8-bit source turns 7-bit into 8-bit without touching the storage.
    String seven = Make(U"abc");
    // Both records use one byte per character, so only the mode has to change to admit values
    // above 0x7F.
    ASSERT_TRUE(seven.Append(Make(U"\u00E9")));
    EXPECT_EQ(seven.GetMode(), XSTRINGMODE::BIT8);
    EXPECT_EQ(seven.GetImpl()->_capacity, 16);
}

// Sources inside the string itself: Append, Insert of itself, and characters read from its own storage.
TEST(StringStorage, SourceInsideTheString)
{
    for (Int width : {1, 2, 4})
    {
        std::string name = "width " + std::to_string(width);
        String s = Make(U"abcdefghijkl", width);
        // Source and target are the same handle. Twelve characters become 24, which exceeds the
        // storage at every width, so the characters must still be readable when the block is
        // replaced.
        ASSERT_TRUE(String::AppendString(s, s)) << name;
        EXPECT_EQ(CodePoints(s), U"abcdefghijklabcdefghijkl") << name;

        String t = Make(U"abcdefghijkl", width);
        // The insertion point 4 lies inside the copied range 2 to 12, so opening the gap would
        // split the source. The expected text shows that the characters inserted are those from
        // before the gap was made.
        ASSERT_TRUE(t.Insert(4, t, 2, -2)) << name;
        EXPECT_EQ(CodePoints(t), U"abcdcdefghijklefghijkl") << name;

        String u = Make(U"abcdefghijkl", width);
        // Copies two characters from index 6 (5 is 2 x 2 + 1), behind the insertion point, where
        // opening the gap moves them to index 8. At width 1 the result has 14 bytes and needs no
        // larger storage, so this covers the shift without growth.
        ASSERT_TRUE(u.Insert(4, u, 6, 5)) << name;
        EXPECT_EQ(CodePoints(u), U"abcdghefghijkl") << name;
    }
    String w = Make(U"abcdefgh", 4);
    // The pointer leads into the string's own storage and is good only until the string changes.
    // It must not be used again after the Append below.
    StringInternalData data = w.GetInternalData();
    // Stops the test if the width is not 4, because the cast below reads the bytes as 4-byte
    // characters.
    ASSERT_EQ(data.bytesPerChar, 4);
    ASSERT_TRUE(w.Append(static_cast<const Utf32Char*>(data.data), data.count));
    EXPECT_EQ(CodePoints(w), U"abcdefghabcdefgh");
}

// Alloc with a source copies mode and bytes, inline for 16 bytes or fewer, an exact block otherwise.
TEST(StringStorage, AllocCopy)
{
    struct Row
    {
        Text32 text;
        Int width;
        Bool inlineStorage;
        Int capacity;
    };
    // The limit is in bytes and not in characters: 8 characters of 2 bytes just fit the 16 inline
    // ones, while 5 characters of 4 bytes need a block of 20. A copy reserves what it needs
    // without rounding, hence 17 and not 32.
    const Row rows[] = {
        {U"", 1, true, 16},
        {U"abc", 1, true, 16},
        {U"abcdefgh", 2, true, 16},
        {U"abcde", 4, false, 20},
        {U"abcdefghijklmnopq", 1, false, 17},
    };
    for (const Row& row : rows)
    {
        String s = Make(row.text, row.width);
        XStringImpl* copy = XStringImpl::AllocCopy(ZELVO_SOURCE_LOCATION, s.GetImpl());
        ASSERT_NE(copy, nullptr) << Show(row.text);
        // The handle takes over the first reference of the copy, so the count is 1 and no Free
        // follows. The raw pointer stays usable as long as held exists.
        String held = String::Adopt(copy);
        EXPECT_EQ(References(held), 1u);
        EXPECT_EQ(held.GetMode(), s.GetMode()) << Show(row.text);
        EXPECT_EQ(IsInlineStorage(copy), row.inlineStorage) << Show(row.text);
        EXPECT_EQ(copy->_capacity, row.capacity) << Show(row.text);
        EXPECT_EQ(CodePoints(held), row.text) << Show(row.text);
    }
    // A null source gives a new empty record, so a null result always means that memory ran out.
    XStringImpl* empty = XStringImpl::AllocCopy(ZELVO_SOURCE_LOCATION, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(XStringImpl::GetLength(empty), 0);
    XStringImpl::Free(empty);
}

// When the characters' block cannot be had, Alloc with a source answers null rather than an empty record, and
// the handle reports the failure instead of turning the text into "".
TEST(StringStorage, FailedCopyIsReported)
{
    // A source whose text is too large for any block: the record is made, its block is refused.
    Char text[4] = {'a', 'b', 'c', 0};
    // The record claims 2^50 bytes but points to only four, so the copy has to give up before it
    // reads any characters.
    XStringImpl huge{XSTRINGMODE::BIT7, 0, {}, text, Int(1) << 50, XStringImpl::CONSTANT_CAPACITY};
    EXPECT_EQ(XStringImpl::AllocCopy(ZELVO_SOURCE_LOCATION, &huge), nullptr);

    String original = Make(U"a text that lives on the heap");
    // A second handle to the record is needed here: a sole owner would already be writable and
    // MakeWritable would have nothing to allocate.
    String copy = original;
    {
        // Allocations fail only while this object lives. The strings are built before the block
        // and their texts are compared after it.
        NoMemory none;
        EXPECT_EQ(XStringImpl::Alloc(ZELVO_SOURCE_LOCATION), nullptr);
        EXPECT_EQ(String::MakeWritable(copy), nullptr);
        EXPECT_EQ(copy.GetHeldImpl(), original.GetHeldImpl()) << "the handle is unchanged";
        Result<void> appended = copy.Append(Utf32Char('!'));
        ExpectError(appended, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        // Erase needs no room for its result, but the record is shared, so it still has to be
        // cloned before it can change.
        Result<void> erased = copy.Erase(0, 3);
        ExpectError(erased, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        Result<void> joined = String::AppendString(copy, original);
        ExpectError(joined, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        String empty;
        // A null handle has no record to write to, so one must be allocated. On failure the handle
        // stays null.
        EXPECT_EQ(String::MakeWritable(empty), nullptr);
        EXPECT_EQ(empty.GetHeldImpl(), nullptr);
    }
    EXPECT_EQ(CodePoints(copy), U"a text that lives on the heap");
    EXPECT_EQ(CodePoints(original), U"a text that lives on the heap");
    // Both handles still share one record: no failed call dropped or added a reference.
    EXPECT_EQ(References(original), 2u);
}

// Allocation failures inside the operations: the out-of-memory error, Init leaves the string empty, the others
// leave the text as it was.
TEST(StringStorage, OutOfMemory)
{
    String s = Make(U"abc");
    // The string is the only owner, so its changes stay in this record and the pointer remains
    // good for the calls on it below.
    XStringImpl* record = s.MakeWritable();
    ASSERT_NE(record, nullptr);
    {
        NoMemory none;
        ExpectError(XStringImpl::Init(record, 100, 'x'), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    // Init gives up the old text before it asks for room for 100 characters, so 'abc' is gone
    // although the call failed.
    EXPECT_EQ(CodePoints(s), U"");
    EXPECT_TRUE(IsInlineStorage(record));

    const Text32 longText = U"abcdefghijklmnopqrstuvwxyz";
    // Ten bytes in a 16-byte buffer, chosen so that every call in the next block has to allocate.
    ASSERT_TRUE(s.Append(longText.data(), 10));
    String seven = Make(U"xxxxxxx");
    {
        NoMemory none;
        ExpectError(XStringImpl::AppendChars(record, longText.data(), 26), CORE_ERROR::OUT_OF_MEMORY, nullptr);
        // Seven more characters make 17 bytes, one more than the inline buffer holds.
        ExpectError(XStringImpl::Append(record, seven.GetImpl()), CORE_ERROR::OUT_OF_MEMORY, nullptr);
        ExpectError(XStringImpl::Insert(record, 0, seven.GetImpl(), 0, -2), CORE_ERROR::OUT_OF_MEMORY, nullptr);
        // A 4-byte character widens all eleven to 44 bytes, so the failure comes during an
        // insertion that also re-encodes.
        ExpectError(XStringImpl::InsertChar(record, 0, 0x1F600), CORE_ERROR::OUT_OF_MEMORY, nullptr);
        ExpectError(record->Reencode(XSTRINGMODE::BIT32, 0), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(CodePoints(s), U"abcdefghij");
    // A failed widening must not leave the new mode behind, or the old bytes would be read at the
    // wrong width.
    EXPECT_EQ(s.GetCharacterWidth(), 1);
}

// Re-encoding: widening and narrowing in place and through a new block, the mode without a width change.
TEST(StringStorage, Reencode)
{
    struct Row
    {
        Text32 text;
        Int width;
        XSTRINGMODE mode;
        Int hint;
        Int capacity;
    };
    // The hint is the number of characters to make room for: 10 at 4 bytes reserves 40 although
    // the text needs 12. Narrowing keeps the block, so 17 characters go from 68 bytes to 34 while
    // the capacity stays 68.
    const Row rows[] = {
        {U"abc", 1, XSTRINGMODE::BIT16, 0, 16},   {U"abc", 1, XSTRINGMODE::BIT32, 0, 16},
        {U"abcde", 1, XSTRINGMODE::BIT32, 0, 20}, {U"abc", 1, XSTRINGMODE::BIT32, 10, 40},
        {U"abc", 4, XSTRINGMODE::BIT8, 0, 16},    {U"abcdefghijklmnopq", 4, XSTRINGMODE::BIT16, 0, 68},
        {U"abc", 1, XSTRINGMODE::BIT8, 0, 16},
    };
    for (const Row& row : rows)
    {
        std::string name = Show(row.text) + " width " + std::to_string(row.width) + " to mode " +
                           std::to_string(int(row.mode)) + " hint " + std::to_string(row.hint);
        String s = Make(row.text, row.width);
        XStringImpl* record = s.MakeWritable();
        ASSERT_TRUE(record->Reencode(row.mode, row.hint)) << name;
        EXPECT_EQ(record->_mode, row.mode) << name;
        // The shift is stored beside the mode, so both have to change together or lengths and
        // positions would be worked out for the wrong width.
        EXPECT_EQ(record->_shift, XStringImpl::ShiftOf(row.mode)) << name;
        EXPECT_EQ(record->_capacity, row.capacity) << name;
        EXPECT_EQ(CodePoints(s), row.text) << name;
    }
}

// The shared empty record: the fallback before the start hook, a record of its own afterwards, the fallback
// again after the stop hook; null handles and arguments work throughout.
TEST(StringStorage, SharedEmptyAndRegistration)
{
    EXPECT_EQ(StringInterface::METHOD_COUNT, 47);
    // Starts from an empty table, so an entry the filler skips would differ from a bound one in
    // the byte comparison.
    StringInterface::MTable filled{};
    FillStringMethodTable(filled);
    EXPECT_EQ(std::memcmp(&filled, &StringInterface::_table, sizeof(filled)), 0)
        << "the table starts bound to the functions the filler writes";
    EXPECT_EQ(filled.Free, &XStringImpl::Free);
    EXPECT_EQ(filled.GetCharacterWidth, &XStringImpl::GetCharacterWidth);

    // Masked before the comparison, so further flags may be set on the registration without
    // failing the test.
    EXPECT_EQ(g_xstringImplementation.GetFlags() & XSTRING_IMPLEMENTATION_FLAGS, XSTRING_IMPLEMENTATION_FLAGS);
    EXPECT_STREQ(g_xstringImplementation._implementationName, "XStringImpl");
    EXPECT_STREQ(XSTRING_TYPE_NAME, "zelvo::String");
    EXPECT_EQ(g_xstringImplementation._firstLink, &StringInterface::_record);
    EXPECT_FALSE(g_disableStringAccessCheck);
    ASSERT_NE(g_xstringImplementation._init, nullptr);
    ASSERT_NE(g_xstringImplementation._stop, nullptr);

    // The record in use before the hook runs. It is kept so that the check after the stop hook can
    // tell that this same record is back.
    const XStringImpl* before = XStringImpl::GetEmpty();
    EXPECT_EQ(before->_mode, XSTRINGMODE::BIT7);
    EXPECT_EQ(before->Length(), 0);
    // The test runs the hooks by hand. Each start needs its stop, or later tests would see a
    // different empty record.
    ASSERT_TRUE(g_xstringImplementation._init(g_xstringImplementation));
    const XStringImpl* shared = XStringImpl::GetEmpty();
    EXPECT_EQ(shared->_mode, XSTRINGMODE::BIT7);
    EXPECT_EQ(shared->Length(), 0);
    // Exactly one reference, with nothing else set in the count word.
    EXPECT_EQ(ReferenceCountWord(shared), REFERENCE_ONE);
    String null;
    // A null handle stores no pointer to the empty record and looks it up on each call. That is
    // why it can still be read after the stop hook has changed the record.
    EXPECT_EQ(null.GetImpl(), shared);
    EXPECT_EQ(null.GetLength(), 0);
    g_xstringImplementation._stop(g_xstringImplementation);
    EXPECT_EQ(XStringImpl::GetEmpty(), before);
    EXPECT_EQ(null.GetLength(), 0);
    String made = Make(U"after");
    ASSERT_TRUE(made.Append(String()));
    EXPECT_EQ(CodePoints(made), U"after");

    // Adopting the empty record takes a reference of its own instead of claiming the first one.
    String adopted = String::Adopt(const_cast<XStringImpl*>(XStringImpl::GetEmpty()));
    EXPECT_EQ(adopted.GetLength(), 0);
    adopted.Reset();
    EXPECT_EQ(XStringImpl::GetEmpty()->Length(), 0);
}

// AppendString: an empty source changes nothing, an empty target takes a reference to the source.
TEST(StringStorage, AppendString)
{
    String source = Make(U"source");
    String target;
    ASSERT_TRUE(String::AppendString(target, source));
    // Nothing is copied for an empty target: both handles hold one record with two references.
    EXPECT_EQ(target.GetHeldImpl(), source.GetHeldImpl());
    const XStringImpl* held = target.GetHeldImpl();
    ASSERT_TRUE(String::AppendString(target, String()));
    EXPECT_EQ(target.GetHeldImpl(), held);
    // The record is shared with source at this point, so the target is cloned before the '+' is
    // added and source keeps its text.
    ASSERT_TRUE(String::AppendString(target, Make(U"+")));
    EXPECT_EQ(CodePoints(target), U"source+");
    EXPECT_EQ(CodePoints(source), U"source");
}

// The number texts: decimal, upper-case hexadecimal without prefix.
TEST(StringStorage, NumberTexts)
{
    struct Row
    {
        String text;
        Text32 expected;
    };
    // The limits are covered on purpose. The smallest Int64 has no positive counterpart of the
    // same type, so negating it first would overflow. Zero must still give one digit.
    const Row rows[] = {
        {String::UIntToString(0), U"0"},
        {String::UIntToString(std::numeric_limits<UInt64>::max()), U"18446744073709551615"},
        {String::IntToString(-42), U"-42"},
        {String::IntToString(std::numeric_limits<Int64>::min()), U"-9223372036854775808"},
        {String::HexToString(UInt64(0xABCDEF0123ull)), U"ABCDEF0123"},
        {String::HexToString(UInt32(255)), U"FF"},
        {String::HexToString(UInt64(0)), U"0"},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(CodePoints(row.text), row.expected) << Show(row.expected);
        EXPECT_EQ(row.text.GetCharacterWidth(), 1) << Show(row.expected);
    }
}

// The UTF-8 helpers, diagnostic output and the string forms of ids and errors.
TEST(StringStorage, Utf8HelpersIdsAndErrors)
{
    // A null pointer is accepted and gives an empty string, the same as "".
    EXPECT_TRUE(StringFromCString(nullptr).IsEmpty());
    EXPECT_TRUE(StringFromCString("").IsEmpty());
    EXPECT_EQ(CodePoints(StringFromCString("abc")), U"abc");
    String accented = StringFromCString("h\xC3\xA9llo \xE2\x82\xAC");
    EXPECT_EQ(CodePoints(accented), U"h\u00E9llo \u20AC");

    String appended = Make(U"x");
    // With -1 the bytes are read up to the terminating zero, as Append does for characters.
    ASSERT_TRUE(appended.AppendUtf8("\xC3\xA9y", -1));
    EXPECT_EQ(CodePoints(appended), U"x\u00E9y");

    {
        zelvotest::OutputCapture capture;
        OutputString(OUTPUT::DIAGNOSTIC, accented, __LINE__, __FILE__);
        OutputString(OUTPUT::DIAGNOSTIC, String(), __LINE__, __FILE__);
        std::vector<std::string> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "h\xC3\xA9llo \xE2\x82\xAC");
        // An empty string still produces a line of its own, which is why two lines are expected.
        EXPECT_EQ(lines[1], "");
    }

    Id id{};
    ASSERT_TRUE(Id::InitFromString(id, accented));
    EXPECT_TRUE(id.IsOwned());
    EXPECT_STREQ(id.GetText(), "h\xC3\xA9llo \xE2\x82\xAC");
    // Counted in UTF-8 bytes and not in characters: of the 7 characters, U+00E9 takes 2 bytes and
    // U+20AC takes 3, so 5 + 2 + 3 = 10.
    EXPECT_EQ(id.GetLength(), 10);
    String back;
    ASSERT_TRUE(Id::ToString(id, back));
    EXPECT_TRUE(back.IsEqual(accented));
    // The id owns its copy of the text, so it has to be released by hand.
    Id::ReleaseText(id);
    Id empty{};
    ASSERT_TRUE(Id::InitFromString(empty, String()));
    EXPECT_TRUE(empty.IsEmpty());
    // The string still holds the text from the first id, so this also shows that ToString replaces
    // old content.
    ASSERT_TRUE(Id::ToString(empty, back));
    EXPECT_TRUE(back.IsEmpty());

    InternedId interned;
    ASSERT_TRUE(InternedId::InitFromString(interned, accented));
    EXPECT_STREQ(interned.GetText(), "h\xC3\xA9llo \xE2\x82\xAC");
    InternedId again;
    ASSERT_TRUE(InternedId::InitFromString(again, StringFromCString("h\xC3\xA9llo \xE2\x82\xAC")));
    // Built from a different string with the same text, yet it has the same record. Equal interned
    // ids can therefore be compared by record instead of by text.
    EXPECT_EQ(again.GetRecord(), interned.GetRecord());
    String internedText;
    ASSERT_TRUE(InternedId::ToString(interned, internedText));
    EXPECT_TRUE(internedText.IsEqual(accented));
    ASSERT_TRUE(InternedId::ToString(InternedId(), internedText));
    EXPECT_TRUE(internedText.IsEmpty());

    ExpectError(Result<void>(IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, accented)),
                CORE_ERROR::ILLEGAL_ARGUMENT, "h\xC3\xA9llo \xE2\x82\xAC");
    ExpectError(Result<void>(UnexpectedErrorWithMessage(ZELVO_SOURCE_LOCATION, StringFromCString("odd"))),
                CORE_ERROR::UNEXPECTED, "odd");
    ExpectError(Result<void>(CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "not now")), CORE_ERROR::ILLEGAL_STATE,
                "not now");
    Error stateless = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    EXPECT_EQ(GetErrorKind(stateless), CORE_ERROR::ILLEGAL_STATE);
    EXPECT_EQ(GetErrorMessage(stateless), nullptr);
    // An empty message is stored as none at all, so the result is null and not "".
    EXPECT_EQ(GetErrorMessage(IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, String())), nullptr);
}

// A zero byte is text like any other: an id made from a string keeps it at the start, inside and at the end, and
// gives it back. Interned ids refuse zero bytes wherever they stand; an error message ends at its first one.
TEST(StringStorage, IdsKeepZeroBytes)
{
    using namespace std::string_literals;
    struct ZeroRow
    {
        Text32 text;
        std::string bytes;
    };
    // The s suffix keeps the full length of each literal. A plain literal would be cut at its
    // first zero byte when turned into a string, and the rows would lose what they test.
    const ZeroRow rows[] = {
        {U"a\0"s, "a\0"s}, {U"\0a"s, "\0a"s},   {U"a\0b"s, "a\0b"s},
        {U"\0"s, "\0"s},   {U"\0\0"s, "\0\0"s}, {U"\u00E9\0"s, "\xC3\xA9\0"s},
    };
    for (const ZeroRow& row : rows)
    {
        const std::string name = Show(row.bytes);
        const String text = Make(row.text);
        Id id{};
        ASSERT_TRUE(Id::InitFromString(id, text)) << name;
        // Built from pointer and length, because reading up to a terminator would stop at the
        // first zero byte of the text.
        EXPECT_EQ(std::string(id.GetText(), size_t(id.GetLength())), row.bytes) << name;
        // A terminator follows the counted bytes and is not part of the length, so for 'a' and a
        // zero byte the length is 2 and a further zero stands at index 2.
        EXPECT_EQ(id.GetText()[id.GetLength()], 0) << name;
        String back;
        ASSERT_TRUE(Id::ToString(id, back)) << name;
        EXPECT_EQ(CodePoints(back), row.text) << name;
        Id::ReleaseText(id);

        InternedId interned;
        ExpectError(InternedId::InitFromString(interned, text), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_TRUE(interned.IsEmpty()) << name;
        // The part a C string would show: 'a' for the text with a zero between 'a' and 'b', and
        // nothing for one that begins with a zero. In the latter case the error is expected to
        // have no message.
        const std::string message = row.bytes.substr(0, row.bytes.find('\0'));
        ExpectError(Result<void>(IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, text)),
                    CORE_ERROR::ILLEGAL_ARGUMENT, message.empty() ? nullptr : message.c_str());
    }
}

// Find answers whether the sought text occurs and where.
TEST(StringStorage, Find)
{
    String text = Make(U"abcabc");
    // Starts with a value that no search can give, so the check shows that Find really wrote the
    // index.
    Int index = 99;
    EXPECT_TRUE(String::Find(text, Make(U"ca"), &index));
    EXPECT_EQ(index, 2);
    // The search starts at index 2 and so passes over the match at 1. The result still counts from
    // the start of the text: 4, not 2.
    EXPECT_TRUE(String::Find(text, Make(U"bc"), &index, 2));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(String::Find(text, Make(U"x"), &index));
    // A failed search overwrites the earlier index with -1, so an old position cannot be mistaken
    // for a match.
    EXPECT_EQ(index, -1);
    // The index may be left out when only the answer matters. Starting at 4 misses both 'a'
    // characters, at 0 and 3.
    EXPECT_FALSE(String::Find(text, Make(U"a"), nullptr, 4));
}
