// String encodings: UTF-32 and UTF-16 arrays, byte text through the UTF-8 coding and without one, the
// caller's-buffer form, the system encoding, the conversion loop with its batch and end-of-input rules, and
// sources that lie in the string being set.
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "implementation/utf8blocks_p.h"
#include "zelvo/array.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::Show;

namespace
{

using Text32 = std::u32string;
using Text16 = std::u16string;
using Bytes = std::string;

// A string holding the code points at the narrowest width (SetUtf32 stores them as they are).
String Make(const Text32& text)
{
    String s;
    EXPECT_TRUE(s.SetUtf32(text.data(), Int(text.size())));
    return s;
}

// The same stored at width 4, whatever the characters need.
String Make32(const Text32& text)
{
    String s = Make(text);
    XStringImpl* record = s.MakeWritable();
    EXPECT_NE(record, nullptr);
    if (record)
    {
        EXPECT_TRUE(record->Reencode(XSTRINGMODE::BIT32, 0));
    }
    return s;
}

const char* ModeName(XSTRINGMODE mode)
{
    switch (mode)
    {
    case XSTRINGMODE::BIT7:
        return "BIT7";
    case XSTRINGMODE::BIT8:
        return "BIT8";
    case XSTRINGMODE::BIT16:
        return "BIT16";
    default:
        return "BIT32";
    }
}

Bytes EncodeUtf8(const String& s, const StringEncodingRef& encoding)
{
    BaseArray<Char> bytes;
    Result<void> made = XStringImpl::GetCString(s.GetImpl(), bytes, encoding);
    EXPECT_TRUE(made);
    return Bytes(bytes.GetFirst(), size_t(bytes.GetCount()));
}

Bytes Repeat(const Bytes& fragment, int times)
{
    Bytes text;
    for (int i = 0; i < times; ++i)
        text += fragment;
    return text;
}

const StringEncodingRef NO_ENCODING;
const StringDecodingRef NO_DECODING;

// A conversion of code points to bytes for the loop tests: writes the low byte of each code point and
// behaves as its parameters say.
class TestEncoding final : public StreamConversionObject
{
public:
    static constexpr StreamConversionClass CLASS{"test.encoding", 4, 1};

    struct Behaviour
    {
        Int batch = 1;
        Bool everFinishes = true;  // false: never sets the output-finished flag
        Int needs = 0;             // consumes nothing until this many elements (or the end of the input) are handed
        Bool overConsumes = false; // reports one element more than it was handed
    };

    explicit TestEncoding(Behaviour behaviour) : StreamConversionObject(CLASS, LIFETIME::STATIC), _b(behaviour) {}

    Int GetBatchSize() const override { return _b.batch; }

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int option, Bool inputFinished,
                            Bool& outputFinished) override
    {
        options.push_back(option);
        finishedFlags.push_back(inputFinished);
        if (_b.overConsumes)
            return count + 1;
        if (count < _b.needs && !inputFinished)
            return Int(0);
        const auto* chars = static_cast<const Utf32Char*>(source);
        for (Int i = 0; i < count; ++i)
        {
            auto* place = static_cast<Char*>(destination.Append());
            if (!place)
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            *place = Char(chars[i]);
        }
        if (_b.everFinishes)
            outputFinished = inputFinished;
        return count;
    }

    std::vector<Int> options;
    std::vector<Bool> finishedFlags;

private:
    Behaviour _b;
};

// Units in upper-case hexadecimal separated by blanks: «D83D DE00».
template <typename T> std::string Hex(const T* units, Int count)
{
    std::string text;
    for (Int i = 0; i < count; ++i)
    {
        char hex[16];
        std::snprintf(hex, sizeof(hex), i == 0 ? "%X" : " %X", unsigned(std::make_unsigned_t<T>(units[i])));
        text += hex;
    }
    return text;
}

// The mode and the characters of a string: «BIT8 41 E9».
std::string Describe(const String& s)
{
    Text32 text = CodePoints(s);
    std::string shown = ModeName(s.GetMode());
    if (!text.empty())
        shown += " " + Hex(text.data(), Int(text.size()));
    return shown;
}

std::string Failure(const Error& error)
{
    const char* message = GetErrorMessage(error);
    return std::string("error: ") + (message ? message : "");
}

} // namespace

// What the encodings must show, one row each: the operation and what it gives (characters, units or bytes in
// hexadecimal, "| 0" for the uncounted zero behind an array, "= n" for a returned count, or the error message).
TEST(StringEncoding, TheEncodingsTable)
{
    auto getUtf16 = [](Text32 text)
    {
        Utf16CharArray units;
        Result<void> got = Make32(text).GetUtf16(units);
        return got ? Hex(units.GetFirst(), units.GetCount()) : Failure(got.GetError());
    };
    auto setUtf16 = [](Text16 units)
    {
        String s;
        Result<void> set = s.SetUtf16(units.data(), Int(units.size()));
        return set ? Describe(s) : Failure(set.GetError());
    };
    auto setUtf32 = [](Text32 chars)
    {
        String s;
        Result<void> set = s.SetUtf32(chars.data(), Int(chars.size()));
        return set ? Describe(s) : Failure(set.GetError());
    };
    auto setCString = [](Bytes bytes, const StringDecodingRef& decoding)
    {
        String s;
        Result<void> set = s.SetCString(bytes.data(), Int(bytes.size()), decoding);
        return set ? Describe(s) : Failure(set.GetError());
    };
    auto getCString = [](Text32 text, const StringEncodingRef& encoding)
    {
        BaseArray<Char> bytes;
        Result<void> got = Make(text).GetCString(bytes, encoding);
        return got ? Hex(bytes.GetFirst(), bytes.GetCount()) + " | " + Hex(bytes.GetFirst() + bytes.GetCount(), 1)
                   : Failure(got.GetError());
    };
    auto getCStringBlock = [](Text32 text, Int size)
    {
        Char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        Result<Int> got = Make(text).GetCStringBlock(buffer, size, GetUtf8StringEncoding());
        if (!got)
            return Failure(got.GetError());
        Int shown = got.GetValue() + (size > 0 ? 1 : 0);
        return Hex(buffer, shown) + (shown > 0 ? " = " : "= ") + std::to_string(got.GetValue());
    };
    auto appendNoEncoding = [](Text32 text)
    {
        BaseArray<Char> bytes;
        BaseArrayInterface destination(bytes);
        Result<void> got = XStringImpl::GetCStringAppendArray(Make(text).GetImpl(), destination, NO_ENCODING);
        return got ? Hex(bytes.GetFirst(), bytes.GetCount()) : Failure(got.GetError());
    };
    auto batchOfTwo = [](Text32 text)
    {
        TestEncoding conversion({2, true, 0, false});
        BaseArray<Char> bytes;
        Result<void> got = Make(text).GetCString(bytes, StringEncodingRef(&conversion));
        return got ? Hex(bytes.GetFirst(), bytes.GetCount()) : Failure(got.GetError());
    };
    auto systemEncoding = [](Text32 text)
    {
        BaseArray<Utf16Char> units;
        Result<void> got = Make(text).GetSystemEncoding(units);
        return got ? Hex(units.GetFirst(), units.GetCount()) + "| " + Hex(units.GetFirst() + units.GetCount(), 1)
                   : Failure(got.GetError());
    };

    struct Row
    {
        const char* name;
        std::function<std::string()> run;
        const char* expected;
    } rows[] = {
        {"GetUtf16 of 0x1F600", [&] { return getUtf16(U"\U0001F600"); }, "D83D DE00"},
        {"GetUtf16 of 0x110000", [&] { return getUtf16(Text32(1, char32_t(0x110000))); },
         "error: Illegal 32-Bit encoding"},
        {"GetUtf16 of 0xD800", [&] { return getUtf16(Text32(1, char32_t(0xD800))); }, "error: Illegal 32-Bit encoding"},
        {"SetUtf16 D83D DE00", [&] { return setUtf16(u"\xD83D\xDE00"); }, "BIT32 1F600"},
        {"SetUtf16 of a lone D800", [&] { return setUtf16(u"\xD800"); }, "BIT16 D800"},
        {"SetUtf16 D83D DE00 D800", [&] { return setUtf16(u"\xD83D\xDE00\xD800"); }, "error: Illegal UTF-16 encoding"},
        {"SetUtf32 41 E9", [&] { return setUtf32(U"\u0041\u00E9"); }, "BIT8 41 E9"},
        {"SetUtf32 41 20AC", [&] { return setUtf32(U"\u0041\u20AC"); }, "BIT16 41 20AC"},
        {"SetUtf32 41 1F600", [&] { return setUtf32(U"\u0041\U0001F600"); }, "BIT32 41 1F600"},
        {"SetUtf32 D800 is stored", [&] { return setUtf32(Text32(1, char32_t(0xD800))); }, "BIT16 D800"},
        {"SetCString C3 A9, UTF-8", [&] { return setCString("\xC3\xA9", GetUtf8StringDecoding()); }, "BIT8 E9"},
        {"SetCString C3 A9, no decoding", [&] { return setCString("\xC3\xA9", NO_DECODING); }, "BIT8 C3 A9"},
        {"GetCString abc", [&] { return getCString(U"abc", GetUtf8StringEncoding()); }, "61 62 63 | 0"},
        {"GetCStringBlock abcdef into 4", [&] { return getCStringBlock(U"abcdef", 4); }, "61 62 63 0 = 3"},
        {"GetCStringBlock into 0", [&] { return getCStringBlock(U"abcdef", 0); }, "= 0"},
        {"GetCStringAppendArray 20AC, no encoding", [&] { return appendNoEncoding(U"\u20AC"); }, "AC"},
        {"batch size 2 fed 3", [&] { return batchOfTwo(U"\U0001F600ab"); },
         "error: source size 3 must be a multiple of 2."},
        {"GetSystemEncoding of the empty string", [&] { return systemEncoding(U""); }, "| 0"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.run(), row.expected) << row.name;
}

// The encodings table: each row converts a string one way and names what must come out.
TEST(StringEncoding, GetUtf16)
{
    struct Row
    {
        const char* name;
        Text32 text;
        Text16 expected;
        const char* error; // null: success
    } rows[] = {
        {"emoji becomes a pair", U"\U0001F600", u"\xD83D\xDE00", nullptr},
        {"above U+10FFFF", Text32(1, char32_t(0x110000)), u"", "Illegal 32-Bit encoding"},
        {"a surrogate code point", Text32(1, char32_t(0xD800)), u"", "Illegal 32-Bit encoding"},
        {"7-bit", U"abc", u"abc", nullptr},
        {"8-bit widened", U"a\u00E9", u"a\u00E9", nullptr},
        {"16-bit copied", U"a\u20AC", u"a\u20AC", nullptr},
        {"mixed with pairs", U"a\u20AC\U00010000\U0010FFFF", u"a\u20AC\xD800\xDC00\xDBFF\xDFFF", nullptr},
        {"empty", U"", u"", nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Only a BIT32 string may hold values that are no scalar values; the others are read at their narrowest
        // width too.
        for (Bool wide : {true, false})
        {
            if (!wide && row.error)
                continue;
            String s = wide ? Make32(row.text) : Make(row.text);
            Utf16CharArray units;
            Result<void> got = s.GetUtf16(units);
            if (row.error)
            {
                ExpectError(got, CORE_ERROR::ILLEGAL_ARGUMENT, row.error);
                continue;
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(Show(Text16(units.GetFirst(), size_t(units.GetCount()))), Show(row.expected))
                << (wide ? "stored at width 4" : "stored at its narrowest width");
        }
    }
}

TEST(StringEncoding, GetUtf32AndSystemEncoding)
{
    struct Row
    {
        const char* name;
        Text32 text;
        Text16 system;
    } rows[] = {
        {"empty", U"", u""},
        {"7-bit", U"abc", u"abc"},
        {"8-bit", U"\u00E9\u00FF", u"\u00E9\u00FF"},
        {"16-bit", U"\u20AC", u"\u20AC"},
        {"32-bit", U"x\U0001F600", u"x\xD83D\xDE00"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        String s = Make(row.text);
        Utf32CharArray chars;
        ASSERT_TRUE(s.GetUtf32(chars));
        EXPECT_EQ(Show(Text32(chars.GetFirst(), size_t(chars.GetCount()))), Show(row.text));

        // The system encoding is UTF-16 followed by one zero unit that is not counted.
        BaseArray<Utf16Char> units;
        ASSERT_TRUE(s.GetSystemEncoding(units));
        EXPECT_EQ(Show(Text16(units.GetFirst(), size_t(units.GetCount()))), Show(row.system));
        ASSERT_GT(units.GetCapacity(), units.GetCount());
        EXPECT_EQ(units.GetFirst()[units.GetCount()], 0);
    }
    // A long text leaves the arrays' own buffers.
    Text32 longText(1000, U'\U0001F600');
    String s = Make(longText);
    Utf32CharArray chars;
    ASSERT_TRUE(s.GetUtf32(chars));
    EXPECT_EQ(Text32(chars.GetFirst(), size_t(chars.GetCount())), longText);
    Utf16CharArray units;
    ASSERT_TRUE(s.GetUtf16(units));
    EXPECT_EQ(units.GetCount(), 2000);
    EXPECT_EQ(units.GetCapacity(), 2000);
}

// SetUtf16, including surrogate soup: lone high, lone low, a reversed pair, a pair at the very end.
TEST(StringEncoding, SetUtf16)
{
    struct Row
    {
        const char* name;
        Text16 units;
        XSTRINGMODE mode;
        Text32 expected;
        const char* error; // null: success
    } rows[] = {
        {"a pair", u"\xD83D\xDE00", XSTRINGMODE::BIT32, U"\U0001F600", nullptr},
        {"a lone high surrogate", u"\xD800", XSTRINGMODE::BIT16, Text32(1, char32_t(0xD800)), nullptr},
        {"a pair and a lone high", u"\xD83D\xDE00\xD800", XSTRINGMODE::BIT7, U"", "Illegal UTF-16 encoding"},
        {"a pair and a lone low", u"\xDC00\xD83D\xDE00", XSTRINGMODE::BIT7, U"", "Illegal UTF-16 encoding"},
        {"lone high then text",
         u"\xD800"
         u"a",
         XSTRINGMODE::BIT16, Text32{char32_t(0xD800), U'a'}, nullptr},
        {"a lone low", u"\xDC00", XSTRINGMODE::BIT16, Text32(1, char32_t(0xDC00)), nullptr},
        {"a reversed pair", u"\xDE00\xD83D", XSTRINGMODE::BIT16, Text32{char32_t(0xDE00), char32_t(0xD83D)}, nullptr},
        {"a pair at the very end", u"ab\xD83D\xDE00", XSTRINGMODE::BIT32, U"ab\U0001F600", nullptr},
        {"two pairs", u"\xD800\xDC00\xDBFF\xDFFF", XSTRINGMODE::BIT32, U"\U00010000\U0010FFFF", nullptr},
        {"7-bit", u"abc", XSTRINGMODE::BIT7, U"abc", nullptr},
        {"8-bit", u"a\u00E9", XSTRINGMODE::BIT8, U"a\u00E9", nullptr},
        {"16-bit", u"a\u20AC", XSTRINGMODE::BIT16, U"a\u20AC", nullptr},
        {"empty", u"", XSTRINGMODE::BIT7, U"", nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The target holds text before, so that an error that left it would show.
        String s = Make(U"previous text that is long enough for a block \U0001F600");
        Result<void> set = s.SetUtf16(row.units.data(), Int(row.units.size()));
        if (row.error)
        {
            ExpectError(set, CORE_ERROR::ILLEGAL_ARGUMENT, row.error);
        }
        else
        {
            EXPECT_TRUE(set);
        }
        EXPECT_EQ(ModeName(s.GetMode()), ModeName(row.mode));
        EXPECT_EQ(Show(CodePoints(s)), Show(row.expected));
    }
    // -1 counts up to the first zero unit; a null pointer is the empty text.
    String s;
    ASSERT_TRUE(s.SetUtf16(u"xyz", -1));
    EXPECT_EQ(CodePoints(s), U"xyz");
    ASSERT_TRUE(s.SetSystemEncoding(nullptr, -1));
    EXPECT_EQ(s.GetLength(), 0);
}

TEST(StringEncoding, SetUtf32)
{
    struct Row
    {
        const char* name;
        Text32 chars;
        XSTRINGMODE mode;
    } rows[] = {
        {"8-bit", U"A\u00E9", XSTRINGMODE::BIT8},
        {"16-bit", U"A\u20AC", XSTRINGMODE::BIT16},
        {"32-bit", U"A\U0001F600", XSTRINGMODE::BIT32},
        {"a surrogate is stored", Text32(1, char32_t(0xD800)), XSTRINGMODE::BIT16},
        {"above U+10FFFF is stored", Text32(1, char32_t(0x110000)), XSTRINGMODE::BIT32},
        {"7-bit", U"abc", XSTRINGMODE::BIT7},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        String s = Make(U"\U0001F600 previous");
        ASSERT_TRUE(s.SetUtf32(row.chars.data(), Int(row.chars.size())));
        EXPECT_EQ(ModeName(s.GetMode()), ModeName(row.mode));
        EXPECT_EQ(Show(CodePoints(s)), Show(row.chars));
    }
    String s;
    ASSERT_TRUE(s.SetUtf32(U"up to zero", -1));
    EXPECT_EQ(CodePoints(s), U"up to zero");
}

TEST(StringEncoding, SetCString)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        Bool utf8; // false: no decoding
        XSTRINGMODE mode;
        Text32 expected;
    } rows[] = {
        {"2-byte sequence", "\xC3\xA9", true, XSTRINGMODE::BIT8, U"\u00E9"},
        {"without a decoding", "\xC3\xA9", false, XSTRINGMODE::BIT8, U"\u00C3\u00A9"},
        {"7-bit copied", "abc", true, XSTRINGMODE::BIT7, U"abc"},
        {"7-bit without a decoding", "abc", false, XSTRINGMODE::BIT7, U"abc"},
        {"3-byte sequence", "a\xE2\x82\xAC", true, XSTRINGMODE::BIT16, U"a\u20AC"},
        {"4-byte sequence", "\xF0\x9F\x98\x80!", true, XSTRINGMODE::BIT32, U"\U0001F600!"},
        {"truncated at the end", "a\xE2\x82", true, XSTRINGMODE::BIT16, U"a\uFFFD"},
        {"invalid lead byte",
         "\xFF"
         "a",
         true, XSTRINGMODE::BIT16, U"\uFFFDa"},
        {"broken sequence",
         "\xE2\x82"
         "A",
         true, XSTRINGMODE::BIT16, U"\uFFFDA"},
        {"lone continuation", "\x80", true, XSTRINGMODE::BIT16, U"\uFFFD"},
        {"overlong", "\xC0\xAF", true, XSTRINGMODE::BIT16, U"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", true, XSTRINGMODE::BIT16, U"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", true, XSTRINGMODE::BIT16, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", true, XSTRINGMODE::BIT32, U"\U0010FFFF"},
        {"Latin-1 range decodes to 8 bits", "\xC2\x80\xC3\xBF", true, XSTRINGMODE::BIT8, U"\u0080\u00FF"},
        {"U+0100 needs 16 bits", "\xC4\x80", true, XSTRINGMODE::BIT16, U"\u0100"},
        {"smallest 3-byte and 4-byte scalars", "\xE0\xA0\x80\xF0\x90\x80\x80", true, XSTRINGMODE::BIT32,
         U"\u0800\U00010000"},
        {"7-bit runs between sequences", "abcdefghij\xC3\xA9klmnopqrstu\xE4\xB8\xAD", true, XSTRINGMODE::BIT16,
         U"abcdefghij\u00E9klmnopqrstu\u4E2D"},
        {"broken after a long well-formed start", "abcdefgh\xC3\xA9\xFF", true, XSTRINGMODE::BIT16,
         U"abcdefgh\u00E9\uFFFD"},
        // Runs of well-formed sequences end at each broken piece, which is replaced as on its own.
        {"broken pieces between runs",
         "\xC3\xA9\xE2\x82"
         "A\xE4\xB8\xAD\xED\xA0\x80\xF0\x9F\x98\x80\xF4\x90\x80\x80\xC3\xA9\xC0\xAF\xE4\xB8\xAD",
         true, XSTRINGMODE::BIT32,
         U"\u00E9\uFFFDA\u4E2D\uFFFD\uFFFD\uFFFD\U0001F600\uFFFD\uFFFD\uFFFD\uFFFD\u00E9\uFFFD\uFFFD\u4E2D"},
        {"overlong 4-byte form after a run", "\xC3\xA9\xF0\x8F\xBF\xBF", true, XSTRINGMODE::BIT16,
         U"\u00E9\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"largest scalar after a run", "\xE4\xB8\xAD\xF4\x8F\xBF\xBF", true, XSTRINGMODE::BIT32, U"\u4E2D\U0010FFFF"},
        {"3-byte sequence cut by the end after a run", "\xE4\xB8\xAD\xE4\xB8", true, XSTRINGMODE::BIT16,
         U"\u4E2D\uFFFD"},
        {"4-byte sequence cut by the end after a run", "\xF0\x9F\x98\x80\xF0\x9F\x98", true, XSTRINGMODE::BIT32,
         U"\U0001F600\uFFFD"},
        {"the edges of each length",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
         XSTRINGMODE::BIT32, U"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        String s = Make(U"\U0001F600 previous");
        ASSERT_TRUE(
            s.SetCString(row.bytes.data(), Int(row.bytes.size()), row.utf8 ? GetUtf8StringDecoding() : NO_DECODING));
        EXPECT_EQ(ModeName(s.GetMode()), ModeName(row.mode));
        EXPECT_EQ(Show(CodePoints(s)), Show(row.expected));
    }
    // A negative count reads up to the zero byte; a null pointer or a count of 0 empties the string.
    String s;
    ASSERT_TRUE(s.SetCString("z\xC3\xA9", -1));
    EXPECT_EQ(CodePoints(s), U"z\u00E9");
    ASSERT_TRUE(s.SetCString(nullptr, 5));
    EXPECT_EQ(s.GetLength(), 0);
}

// No bytes (a null pointer or a count of 0) empty a string that holds text and keep its mode, whether its record
// is its own or shared.
TEST(StringEncoding, SetCStringWithoutBytesKeepsTheMode)
{
    const struct
    {
        const char* name;
        Text32 text;
        XSTRINGMODE mode;
    } texts[] = {{"7-bit", U"abc", XSTRINGMODE::BIT7},
                 {"8-bit", U"\u00E9", XSTRINGMODE::BIT8},
                 {"16-bit", U"\u20AC", XSTRINGMODE::BIT16},
                 {"32-bit", U"\U0001F600", XSTRINGMODE::BIT32}};
    const struct
    {
        const char* name;
        const Char* bytes;
        Int count;
        Bool utf8;
    } calls[] = {{"null, count 5", nullptr, 5, true},
                 {"null, up to the zero byte", nullptr, -1, true},
                 {"count 0", "xyz", 0, true},
                 {"count 0 without a decoding", "xyz", 0, false}};
    for (const auto& text : texts)
    {
        for (const auto& call : calls)
        {
            for (Bool shared : {false, true})
            {
                SCOPED_TRACE(std::string(text.name) + ", " + call.name + (shared ? ", shared" : ""));
                String s = Make(text.text);
                ASSERT_EQ(ModeName(s.GetMode()), ModeName(text.mode));
                String other = shared ? s : String();
                ASSERT_TRUE(s.SetCString(call.bytes, call.count, call.utf8 ? GetUtf8StringDecoding() : NO_DECODING));
                EXPECT_EQ(s.GetLength(), 0);
                EXPECT_EQ(ModeName(s.GetMode()), ModeName(text.mode));
                if (shared)
                {
                    EXPECT_EQ(Show(CodePoints(other)), Show(text.text)) << "the other holder keeps the text";
                }
                // The kept mode is a working record: text appended to it reads back.
                ASSERT_TRUE(s.Append(Make(U"\u00E9z")));
                EXPECT_EQ(Show(CodePoints(s)), Show(Text32(U"\u00E9z")));
            }
        }
    }
}

TEST(StringEncoding, GetCString)
{
    struct Row
    {
        const char* name;
        Text32 text;
        Bool utf8; // false: no encoding
        Bytes expected;
    } rows[] = {
        {"7-bit", U"abc", true, "abc"},
        {"8-bit", U"\u00E9", true, "\xC3\xA9"},
        {"16-bit", U"\u20AC", true, "\xE2\x82\xAC"},
        {"32-bit", U"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {"a stored surrogate", Text32(1, char32_t(0xD800)), true, "\xEF\xBF\xBD"},
        {"a value above U+10FFFF", Text32(1, char32_t(0x110000)), true, "\xEF\xBF\xBD"},
        {"low 8 bits without an encoding", U"\u20AC", false, "\xAC"},
        {"low 8 bits of 32-bit text", U"a\U0001F600", false, Bytes("a\0", 2)},
        {"empty", U"", true, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        String s = Make(row.text);
        BaseArray<Char> bytes;
        ASSERT_TRUE(s.GetCString(bytes, row.utf8 ? GetUtf8StringEncoding() : NO_ENCODING));
        EXPECT_EQ(Show(Bytes(bytes.GetFirst(), size_t(bytes.GetCount()))), Show(row.expected));
        // A zero byte follows the last element without being counted.
        ASSERT_GT(bytes.GetCapacity(), bytes.GetCount());
        EXPECT_EQ(bytes.GetFirst()[bytes.GetCount()], 0);
    }
}

TEST(StringEncoding, GetCStringAppendArrayAppends)
{
    // The bytes go behind what the array holds.
    BaseArray<Char> bytes;
    ASSERT_TRUE(bytes.Append('>'));
    BaseArrayInterface destination(bytes);
    String euro = Make(U"\u20AC");
    ASSERT_TRUE(XStringImpl::GetCStringAppendArray(euro.GetImpl(), destination, NO_ENCODING));
    ASSERT_TRUE(XStringImpl::GetCStringAppendArray(euro.GetImpl(), destination, GetUtf8StringEncoding()));
    String ascii = Make(U"ok");
    ASSERT_TRUE(XStringImpl::GetCStringAppendArray(ascii.GetImpl(), destination, GetUtf8StringEncoding()));
    EXPECT_EQ(Show(Bytes(bytes.GetFirst(), size_t(bytes.GetCount()))), Show(Bytes(">\xAC\xE2\x82\xAC"
                                                                                  "ok")));

    // An array of other elements is refused, not written.
    BaseArray<Utf32Char> wide;
    BaseArrayInterface wrong(wide);
    ExpectError(XStringImpl::GetCStringAppendArray(euro.GetImpl(), wrong, GetUtf8StringEncoding()),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(wide.GetCount(), 0);
}

// The caller's buffer receives at most size - 1 bytes and a zero; with UTF-8 only whole sequences.
TEST(StringEncoding, GetCStringBlock)
{
    struct Row
    {
        const char* name;
        Text32 text;
        Int size;
        Bool utf8;
        Bytes expected;
    } rows[] = {
        {"cut to the buffer", U"abcdef", 4, true, "abc"},
        {"fits", U"abc", 4, true, "abc"},
        {"one byte holds only the zero", U"abc", 1, true, ""},
        {"cut before a 2-byte sequence", U"a\u00E9", 3, true, "a"},
        {"2-byte sequence fits", U"a\u00E9", 4, true, "a\xC3\xA9"},
        {"cut inside the second of two 3-byte sequences", U"\u20AC\u20AC", 5, true, "\xE2\x82\xAC"},
        {"cut inside the only 4-byte sequence", U"\U0001F600", 4, true, ""},
        {"cut right after a whole sequence", U"\u20AC\u20AC", 4, true, "\xE2\x82\xAC"},
        {"spills past the buffer", Text32(300, U'\u00E9'), 100, true, Repeat("\xC3\xA9", 49)},
        {"no encoding cuts anywhere", U"\u20AC\u20ACz", 3, false, "\xAC\xAC"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const Bytes& expected = row.expected;
        String s = Make(row.text);
        std::vector<Char> buffer(size_t(row.size) + 8, '#');
        Result<Int> got = s.GetCStringBlock(buffer.data(), row.size, row.utf8 ? GetUtf8StringEncoding() : NO_ENCODING);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.GetValue(), Int(expected.size()));
        EXPECT_EQ(Show(Bytes(buffer.data(), size_t(got.GetValue()))), Show(expected));
        EXPECT_EQ(buffer[size_t(got.GetValue())], 0);
        // Nothing past the buffer is touched.
        for (size_t i = size_t(row.size); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "byte " << i;
    }
    // A buffer of size 0 receives nothing and the count is 0.
    String s = Make(U"abc");
    Char untouched = '#';
    Result<Int> none = s.GetCStringBlock(&untouched, 0, GetUtf8StringEncoding());
    ASSERT_TRUE(none);
    EXPECT_EQ(none.GetValue(), 0);
    EXPECT_EQ(untouched, '#');
}

// A source that lies in the string being set is read before the string's storage changes.
TEST(StringEncoding, SourceInsideTheString)
{
    struct Row
    {
        const char* name;
        Text32 text; // stored at its narrowest width
        Int start;   // the source starts at this character of the stored text
    } rows[] = {
        {"inline 7-bit", U"short", 1},
        {"heap 7-bit", U"a text long enough to live in a heap block of its own", 2},
        {"heap 8-bit", U"\u00E9 a text long enough to live in a heap block of its own", 0},
        {"heap 16-bit", U"\u20AC a text long enough to live in a heap block of its own", 3},
        {"heap 32-bit", U"\U0001F600 a text long enough to live in a heap block of its own", 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        String s = Make(row.text);
        StringInternalData data = s.GetInternalData();
        const Char* first = static_cast<const Char*>(data.data) + row.start * data.bytesPerChar;
        Int count = data.count - row.start;
        Text32 tail = row.text.substr(size_t(row.start));
        // The width of the stored text decides which operation reads it as what it is.
        switch (data.bytesPerChar)
        {
        case 1:
        {
            // Without a decoding, and through the UTF-8 decoding, which runs the conversion for 8-bit text.
            Bytes copy(first, size_t(count));
            ASSERT_TRUE(s.SetCString(first, count, NO_DECODING));
            EXPECT_EQ(Show(CodePoints(s)), Show(tail));
            String viaCopy;
            ASSERT_TRUE(viaCopy.SetCString(copy.data(), count, GetUtf8StringDecoding()));
            String decoded = Make(row.text);
            StringInternalData own = decoded.GetInternalData();
            ASSERT_TRUE(
                decoded.SetCString(static_cast<const Char*>(own.data) + row.start, count, GetUtf8StringDecoding()));
            EXPECT_EQ(Show(CodePoints(decoded)), Show(CodePoints(viaCopy)));
            break;
        }
        case 2:
            ASSERT_TRUE(s.SetUtf16(reinterpret_cast<const Utf16Char*>(first), count));
            EXPECT_EQ(Show(CodePoints(s)), Show(tail));
            break;
        default:
            ASSERT_TRUE(s.SetUtf32(reinterpret_cast<const Utf32Char*>(first), count));
            EXPECT_EQ(Show(CodePoints(s)), Show(tail));
            break;
        }
    }
}

// Every text survives the way out as UTF-8 and back, at sizes past every inline buffer.
TEST(StringEncoding, Utf8RoundTrip)
{
    const Text32 fragments[] = {U"plain ascii ", U"caf\u00E9 \u00FC\u00DF ", U"\u4E2D\u6587\u5B57 ",
                                U"\U0001F600\U0001F680 ", U"mixed \u00E9\u20AC\U0001F600 "};
    for (const Text32& fragment : fragments)
    {
        Text32 text;
        while (text.size() < 5000)
            text += fragment;
        SCOPED_TRACE(Show(fragment));
        String s = Make(text);
        Bytes bytes = EncodeUtf8(s, GetUtf8StringEncoding());
        String back;
        ASSERT_TRUE(back.SetCString(bytes.data(), Int(bytes.size()), GetUtf8StringDecoding()));
        EXPECT_TRUE(CodePoints(back) == text);
        EXPECT_EQ(ModeName(back.GetMode()), ModeName(s.GetMode()));
    }
}

namespace
{

// The code points of the decoding object for the whole of bytes, the way the string decoded every text before
// its well-formed start went block by block.
Text32 DecodeOneByOne(const Bytes& bytes)
{
    BaseArray<Utf32Char> out;
    BaseArrayInterface destination(out);
    Bool done = false;
    Result<Int> consumed = GetUtf8StringDecoding()->ConvertImpl(bytes.data(), Int(bytes.size()), destination,
                                                                STRING_CONVERSION_OPTION, true, done);
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(done);
    return Text32(out.GetFirst(), size_t(out.GetCount()));
}

// The code points of bytes by the rules alone, one character after the other: a well-formed sequence is its
// character, an ill-formed one the replacement character for its longest valid start (at least one byte), and
// decoding goes on at the byte that broke it.
Text32 DecodeByTheRules(const Bytes& bytes)
{
    const auto* units = reinterpret_cast<const UChar*>(bytes.data());
    const Int count = Int(bytes.size());
    Text32 text;
    for (Int i = 0; i < count;)
    {
        const UChar lead = units[i];
        Int need = 0;
        UChar low = 0;
        UChar high = 0;
        if (lead < 0x80 || !GetUtf8LeadRule(lead, need, low, high))
        {
            text += lead < 0x80 ? Utf32Char(lead) : Utf32Char(0xFFFD);
            ++i;
            continue;
        }
        Utf32Char c = lead & (0x3F >> need);
        Int j = i + 1;
        for (Int k = 0; k < need && j < count && units[j] >= low && units[j] <= high; ++k, ++j)
        {
            c = (c << 6) | (units[j] & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        text += j - i == need + 1 ? c : Utf32Char(0xFFFD);
        i = j;
    }
    return text;
}

// The mode a decoded text takes: the narrowest that holds every character, at least 8 bits.
XSTRINGMODE DecodedMode(const Text32& text)
{
    Utf32Char any = 0;
    for (Utf32Char c : text)
        any |= c;
    return any > 0xFFFF ? XSTRINGMODE::BIT32 : any >= 0x100 ? XSTRINGMODE::BIT16 : XSTRINGMODE::BIT8;
}

// The UTF-8 form of code points, by the kernel's encoding.
Bytes Utf8Of(const Text32& text)
{
    return EncodeUtf8(Make(text), GetUtf8StringEncoding());
}

// Random well-formed text of about bytes bytes whose characters come from the classes up to widest (0: 7-bit,
// 1: up to U+00FF, 2: up to U+FFFF, 3: any), with the edge values of each length among them.
Bytes RandomUtf8(std::mt19937& random, size_t bytes, int widest)
{
    static const Utf32Char edges[] = {0x00,   0x7F,   0x80,   0xFF,    0x100,   0x7FF,    0x800,
                                      0xD7FF, 0xE000, 0xFFFF, 0x10000, 0xFFFFF, 0x10FFFF, 0xE9};
    static const Utf32Char limits[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
    Text32 text;
    size_t size = 0;
    while (size < bytes)
    {
        Utf32Char c;
        switch (random() % 4)
        {
        case 0:
            c = edges[random() % std::size(edges)];
            break;
        case 1:
            c = 0x20 + random() % 0x5F;
            break;
        default:
            c = random() % (limits[random() % (widest + 1)] + 1);
            break;
        }
        if (c > limits[widest] || (c >= 0xD800 && c <= 0xDFFF))
            c = 'x';
        text += c;
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return Utf8Of(text);
}

std::vector<UTF8_BLOCK_PATH> RunnablePaths()
{
    std::vector<UTF8_BLOCK_PATH> paths;
    for (UTF8_BLOCK_PATH path : {UTF8_BLOCK_PATH::SCALAR, UTF8_BLOCK_PATH::SSE41, UTF8_BLOCK_PATH::AVX2})
    {
        if (CanRunUtf8BlockPath(path))
            paths.push_back(path);
    }
    return paths;
}

// Scans and decodes bytes on the path at the width the scan asks for; the characters of the well-formed start.
Text32 ScanAndDecode(const Bytes& bytes, UTF8_BLOCK_PATH path, Utf8Prefix& prefix)
{
    const auto* units = reinterpret_cast<const UChar*>(bytes.data());
    prefix = ScanUtf8(units, Int(bytes.size()), path);
    const UChar shift = prefix.highest >= 0xF0 ? 2 : prefix.highest >= 0xC4 ? 1 : 0;
    // One unit more than the characters, which must stay as it is.
    std::vector<UChar> storage(size_t(prefix.characters + 1) << shift, 0xA5);
    DecodeWellFormedUtf8(units, prefix.bytes, prefix.characters, storage.data(), shift, path);
    for (size_t k = size_t(prefix.characters) << shift; k < storage.size(); ++k)
        EXPECT_EQ(storage[k], 0xA5) << "written behind the characters";
    Text32 text;
    for (Int i = 0; i < prefix.characters; ++i)
    {
        Utf32Char c = 0;
        std::memcpy(&c, storage.data() + (i << shift), size_t(1) << shift);
        text += c;
    }
    return text;
}

// The whole check of one text: every path finds the same well-formed start (that of the one-by-one decoding)
// and decodes it the same; SetCString gives the decoding object's characters and mode.
void CheckText(const Bytes& bytes)
{
    const Text32 expected = DecodeOneByOne(bytes);
    ASSERT_EQ(Show(expected), Show(DecodeByTheRules(bytes))) << "the decoding object";
    Utf8Prefix reference{};
    const Text32 start = ScanAndDecode(bytes, UTF8_BLOCK_PATH::SCALAR, reference);
    ASSERT_EQ(Show(start), Show(expected.substr(0, start.size())));
    for (UTF8_BLOCK_PATH path : RunnablePaths())
    {
        SCOPED_TRACE(Int32(path));
        Utf8Prefix prefix{};
        EXPECT_EQ(Show(ScanAndDecode(bytes, path, prefix)), Show(start));
        EXPECT_EQ(prefix.bytes, reference.bytes);
        EXPECT_EQ(prefix.characters, reference.characters);
        EXPECT_EQ(prefix.highest >= 0xF0, reference.highest >= 0xF0);
        EXPECT_EQ(prefix.highest >= 0xC4, reference.highest >= 0xC4);
        EXPECT_EQ(prefix.highest >= 0x80, reference.highest >= 0x80);
    }
    String s = Make(U"\U0001F600 previous");
    ASSERT_TRUE(s.SetCString(bytes.data(), Int(bytes.size()), GetUtf8StringDecoding()));
    EXPECT_EQ(Show(CodePoints(s)), Show(expected));
    // 7-bit bytes are copied as they are; anything decoded is at least 8-bit text; no bytes keep the mode.
    Bool high = false;
    for (Char b : bytes)
        high = high || UChar(b) >= 0x80;
    const XSTRINGMODE mode = bytes.empty() ? XSTRINGMODE::BIT32 : high ? DecodedMode(expected) : XSTRINGMODE::BIT7;
    EXPECT_EQ(ModeName(s.GetMode()), ModeName(mode));
}

} // namespace

// Well-formed text of every width class and length: a start, blocks of 16 and 32 and a rest in every proportion,
// characters across every block boundary.
TEST(StringEncoding, Utf8BlocksWellFormed)
{
    std::mt19937 random(46);
    for (int widest = 0; widest < 4; ++widest)
    {
        for (size_t size = 0; size < 300; ++size)
        {
            SCOPED_TRACE(testing::Message() << "class " << widest << ", " << size << " bytes");
            Bytes text = RandomUtf8(random, size, widest);
            CheckText(text);
            if (HasFailure())
                return;
        }
    }
    // Long runs of one length of sequence, shifted by 0 to 3 bytes of 7-bit text against the blocks.
    for (Utf32Char c : {Utf32Char(0xE9), Utf32Char(0x4E2D), Utf32Char(0x1F600), Utf32Char(0x7FF)})
    {
        for (int shift = 0; shift < 4; ++shift)
        {
            SCOPED_TRACE(testing::Message() << std::hex << UInt32(c) << " shifted by " << shift);
            CheckText(Bytes(size_t(shift), 'a') + Utf8Of(Text32(200, c)));
        }
    }
}

// An ill-formed piece at every position of the blocks (and inside characters): the well-formed start ends before
// it and the rest is decoded as before, one character after the other.
TEST(StringEncoding, Utf8BlocksIllFormed)
{
    const Bytes pieces[] = {"\x80",
                            "\xBF",
                            "\xC0\xAF",
                            "\xC1\xBF",
                            "\xC2",
                            "\xC3\x41",
                            "\xE0\x80\x80",
                            "\xE0\x9F\xBF",
                            "\xED\xA0\x80",
                            "\xE4\xB8",
                            "\xF0\x8F\xBF\xBF",
                            "\xF4\x90\x80\x80",
                            "\xF0\x9F\x98",
                            "\xF5\x80\x80\x80",
                            "\xF8",
                            "\xFF",
                            "\xC3\xA9\xA9"};
    std::mt19937 random(7);
    for (int widest = 0; widest < 4; ++widest)
    {
        const Bytes text = RandomUtf8(random, 140, widest);
        for (const Bytes& piece : pieces)
        {
            for (size_t at = 0; at <= text.size(); at += 1)
            {
                SCOPED_TRACE(testing::Message() << "class " << widest << ", piece "
                                                << Hex(piece.data(), Int(piece.size())) << " at " << at);
                CheckText(text.substr(0, at) + piece + text.substr(at));
                if (HasFailure())
                    return;
            }
        }
    }
}

// The width chosen for the whole text: the first wider character far behind the start, in the middle of a block
// or in the last bytes, and a wider character only after an ill-formed piece.
TEST(StringEncoding, Utf8BlocksWidthSwitch)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        XSTRINGMODE mode;
    } rows[] = {
        {"7-bit, then one 2-byte character at the end", Repeat("a", 1000) + "\xC3\xA9", XSTRINGMODE::BIT8},
        {"Latin-1, then a 3-byte character in a block", Repeat("\xC3\xA9", 500) + "\xE4\xB8\xAD" + Repeat("b", 40),
         XSTRINGMODE::BIT16},
        {"Latin-1, then U+0100", Repeat("\xC3\xA9", 500) + "\xC4\x80" + Repeat("b", 40), XSTRINGMODE::BIT16},
        {"CJK, then a 4-byte character in the last bytes", Repeat("\xE4\xB8\xAD", 300) + "\xF0\x9F\x98\x80",
         XSTRINGMODE::BIT32},
        {"Latin-1, a broken piece, then CJK", Repeat("\xC3\xA9", 300) + "\xC3" + Repeat("\xE4\xB8\xAD", 30),
         XSTRINGMODE::BIT16},
        {"Latin-1, a broken 4-byte piece, then Latin-1",
         Repeat("\xC3\xA9", 300) + "\xF0\x9F\x98" + Repeat("\xC3\xA9", 30), XSTRINGMODE::BIT16},
        {"7-bit, a lone continuation, then emoji", Repeat("a", 300) + "\x80" + Repeat("\xF0\x9F\x98\x80", 30),
         XSTRINGMODE::BIT32},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CheckText(row.bytes);
        String s;
        ASSERT_TRUE(s.SetCString(row.bytes.data(), Int(row.bytes.size()), GetUtf8StringDecoding()));
        EXPECT_EQ(ModeName(s.GetMode()), ModeName(row.mode));
    }
    // The path the string takes is one the processor can run.
    EXPECT_TRUE(CanRunUtf8BlockPath(GetUtf8BlockPath()));
}

// The decoding itself: a sequence cut by the end of a block waits for the rest or for the end of the input.
TEST(StringEncoding, Utf8DecodingBlocks)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        Bool inputFinished;
        Int consumed;
        Text32 out;
        Bool done;
    } rows[] = {
        {"incomplete sequence waits", "a\xE2\x82", false, 1, U"a", false},
        {"incomplete sequence at the end of the input", "a\xE2\x82", true, 3, U"a\uFFFD", true},
        {"complete block", "a\xE2\x82\xAC", false, 4, U"a\u20AC", false},
        {"empty end of input", "", true, 0, U"", true},
        {"lone lead waits", "\xF0", false, 0, U"", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        BaseArray<Utf32Char> out;
        BaseArrayInterface destination(out);
        Bool done = false;
        Result<Int> consumed = GetUtf8StringDecoding()->ConvertImpl(
            row.bytes.data(), Int(row.bytes.size()), destination, STRING_CONVERSION_OPTION, row.inputFinished, done);
        ASSERT_TRUE(consumed);
        EXPECT_EQ(consumed.GetValue(), row.consumed);
        EXPECT_EQ(Show(Text32(out.GetFirst(), size_t(out.GetCount()))), Show(row.out));
        EXPECT_EQ(done, row.done);
    }
    EXPECT_EQ(GetUtf8StringDecoding()->GetBatchSize(), 1);
    EXPECT_EQ(GetUtf8StringEncoding()->GetBatchSize(), 1);
    EXPECT_STREQ(GetUtf8StringEncoding()->GetClass().id, "net.zelvo.stringencoding.utf8");
    EXPECT_STREQ(GetUtf8StringDecoding()->GetClass().id, "net.zelvo.stringdecoding.utf8");
}

// The decoding object on texts longer than the units it stages per call: ill-formed pieces on both sides of
// its edges and of the blocks, and every text handed over in two parts at every place (the first part without
// the end of the input), which gives the characters of the whole.
TEST(StringEncoding, Utf8DecodingObjectRuns)
{
    std::mt19937 random(4646);
    const Bytes pieces[] = {"\x80", "\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (int widest = 0; widest < 4; ++widest)
    {
        const Bytes text = RandomUtf8(random, 5000, widest);
        SCOPED_TRACE(testing::Message() << "class " << widest);
        CheckText(text);
        // Around the first, second and fourth staging edge (in characters of 7-bit text, else somewhere
        // before) and a block edge.
        for (size_t around : {size_t(31), size_t(1023), size_t(2047), size_t(4095)})
        {
            for (const Bytes& piece : pieces)
            {
                for (size_t at = around - 3; at <= around + 3 && at <= text.size(); ++at)
                {
                    SCOPED_TRACE(testing::Message() << "piece " << Hex(piece.data(), Int(piece.size())) << " at "
                                                    << at);
                    const Bytes broken = text.substr(0, at) + piece + text.substr(at);
                    EXPECT_EQ(Show(DecodeOneByOne(broken)), Show(DecodeByTheRules(broken)));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    // In two parts: what the first call leaves (a sequence cut by its end) goes again with the second part.
    const Bytes text = RandomUtf8(random, 700, 3) + "\xE4\xB8" + RandomUtf8(random, 300, 2) + "\xF0";
    const Text32 whole = DecodeByTheRules(text);
    for (size_t split = 0; split <= text.size(); ++split)
    {
        SCOPED_TRACE(testing::Message() << "split at " << split);
        BaseArray<Utf32Char> out;
        BaseArrayInterface destination(out);
        Bool done = true;
        Result<Int> first = GetUtf8StringDecoding()->ConvertImpl(text.data(), Int(split), destination,
                                                                 STRING_CONVERSION_OPTION, false, done);
        ASSERT_TRUE(first);
        EXPECT_FALSE(done);
        ASSERT_LE(first.GetValue(), Int(split));
        EXPECT_GE(first.GetValue(), Int(split) - 3) << "only a cut sequence stays";
        const Int rest = Int(text.size()) - first.GetValue();
        Result<Int> second = GetUtf8StringDecoding()->ConvertImpl(text.data() + first.GetValue(), rest, destination,
                                                                  STRING_CONVERSION_OPTION, true, done);
        ASSERT_TRUE(second);
        EXPECT_EQ(second.GetValue(), rest);
        EXPECT_TRUE(done);
        EXPECT_EQ(Show(Text32(out.GetFirst(), size_t(out.GetCount()))), Show(whole));
        if (HasFailure())
            return;
    }
}

// The loop: the batch check, the option word, gathering a stalled remainder, and conversions that misbehave.
TEST(StringEncoding, ConversionLoop)
{
    struct Row
    {
        const char* name;
        TestEncoding::Behaviour behaviour;
        Text32 text;
        CORE_ERROR error; // COUNT: success, the low bytes of the text come out
        const char* message;
    } rows[] = {
        {"batch size 2 fed 3 elements",
         {2, true, 0, false},
         U"\U0001F600ab",
         CORE_ERROR::ILLEGAL_STATE,
         "source size 3 must be a multiple of 2."},
        {"batch size 2 fed 4 elements", {2, true, 0, false}, U"\U0001F600abc", CORE_ERROR::COUNT, nullptr},
        {"never finishes",
         {1, false, 0, false},
         U"\U0001F600ab",
         CORE_ERROR::ILLEGAL_STATE,
         "conversion test.encoding consumed and wrote nothing at the end of the input without finishing."},
        {"never finishes, empty text",
         {1, false, 0, false},
         U"",
         CORE_ERROR::ILLEGAL_STATE,
         "conversion test.encoding consumed and wrote nothing at the end of the input without finishing."},
        {"needs more than it is handed", {1, true, 100, false}, U"\U0001F600abcdefghij", CORE_ERROR::COUNT, nullptr},
        {"reports more than it was handed",
         {1, true, 0, true},
         U"\U0001F600ab",
         CORE_ERROR::ILLEGAL_STATE,
         "conversion test.encoding consumed 4 of 3 elements."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestEncoding conversion(row.behaviour);
        StringEncodingRef encoding(&conversion);
        String s = Make(row.text);
        BaseArray<Char> bytes;
        Result<void> got = s.GetCString(bytes, encoding);
        for (Int option : conversion.options)
            EXPECT_EQ(option, 65536);
        if (row.error != CORE_ERROR::COUNT)
        {
            ExpectError(got, row.error, row.message);
            EXPECT_EQ(bytes.GetCount(), 0);
            continue;
        }
        ASSERT_TRUE(got);
        Bytes expected;
        for (char32_t c : row.text)
            expected += char(c);
        EXPECT_EQ(Show(Bytes(bytes.GetFirst(), size_t(bytes.GetCount()))), Show(expected));
        // The last step saw the end of the input.
        ASSERT_FALSE(conversion.finishedFlags.empty());
        EXPECT_TRUE(conversion.finishedFlags.back());
    }
}

TEST(StringEncoding, CountedReferences)
{
    static Bool destroyed = false;
    struct Counted final : StreamConversionObject
    {
        Counted() : StreamConversionObject(TestEncoding::CLASS) {}
        ~Counted() override { destroyed = true; }
        Int GetBatchSize() const override { return 1; }
        Result<Int> ConvertImpl(const void*, Int count, ArrayInterface&, Int, Bool, Bool& outputFinished) override
        {
            outputFinished = true;
            return count;
        }
    };
    {
        StringEncodingRef first(new Counted());
        StringEncodingRef second = first;
        EXPECT_EQ(first->GetReferenceCount(), 2);
        first.Reset();
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(second->GetReferenceCount(), 1);
        EXPECT_FALSE(second.IsOfSameClass(GetUtf8StringEncoding()));
    }
    EXPECT_TRUE(destroyed);
    StringEncodingRef copy = GetUtf8StringEncoding();
    EXPECT_TRUE(copy.IsOfSameClass(GetUtf8StringEncoding()));
}
