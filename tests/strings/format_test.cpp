// The "@" format engine: placeholders, explicit indexes, option blocks and the statements they make, choice
// blocks, the engine's diagnostic lines, its guards against hostile formats, format statements, and the kernel's
// format hook on top of it (8-bit formats with the built-in argument kinds).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/formatargs.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

// "<null>" for a failed formatting; the object is freed.
std::string Take(FormattedString* formatted)
{
    // FormattedStringToString turns null into an empty string, so without this test a refused
    // format would look the same as one that gives an empty text.
    if (!formatted)
        return "<null>";
    return Utf8(FormattedStringToString(formatted));
}

// An argument list of (type, value) pairs that owns its values.
class Arguments
{
public:
    // The value gets its own heap object because its raw address goes into _values. Numbers kept
    // directly in a vector would move when it grows and leave the stored addresses dangling. The
    // shared pointers also keep those addresses valid when a row copies the whole list. Inside the
    // class the method name hides the type of the same name, hence the zelvo:: prefix.
    Arguments& Int64(zelvo::Int64 value)
    {
        _ints.push_back(std::shared_ptr<zelvo::Int64>(new zelvo::Int64(value)));
        return Add(_ints.back().get(), &ToStringFormatter<zelvo::Int64>);
    }
    // The argument list carries bare addresses, so the formatter is what tells the engine how wide
    // the value is. An Int32 passed with the Int64 formatter would be read four bytes too far.
    Arguments& Int32(zelvo::Int32 value)
    {
        _int32s.push_back(std::shared_ptr<zelvo::Int32>(new zelvo::Int32(value)));
        return Add(_int32s.back().get(), &ToStringFormatter<zelvo::Int32>);
    }
    Arguments& UInt16(zelvo::UInt16 value)
    {
        _uint16s.push_back(std::shared_ptr<zelvo::UInt16>(new zelvo::UInt16(value)));
        return Add(_uint16s.back().get(), &ToStringFormatter<zelvo::UInt16>);
    }
    // Covers the signed one-byte case: Char(-1) has to be read as -1 and not as 255 when it
    // selects a choice.
    Arguments& Char(zelvo::Char value)
    {
        _chars.push_back(std::shared_ptr<zelvo::Char>(new zelvo::Char(value)));
        return Add(_chars.back().get(), &ToStringFormatter<zelvo::Char>);
    }
    // The address passed on is that of the String object, not of its characters, and it goes with
    // a formatter made for strings.
    Arguments& Text(const std::string& utf8)
    {
        _strings.push_back(std::make_shared<String>(Str(utf8)));
        return Add(_strings.back().get(), &FormatStringArgument);
    }
    // Neither copies nor owns the value, so the caller keeps it alive. Null is allowed as far as
    // the list is concerned, and the tests use it with a formatter that never looks at the value.
    Arguments& With(const void* value, ArgumentFormatter formatter) { return Add(value, formatter); }

    Int Count() const { return Int(_values.size()); }
    // Points into the vector, so another added argument can invalidate it. Format fetches both
    // arrays anew for each call.
    const void* const* Values() const { return _values.data(); }
    const ArgumentFormatter* Formatters() const { return _formatters.data(); }

    // Can be called repeatedly, since the list itself does not change. A refused format comes back
    // as "<null>" through Take.
    std::string Format(const std::string& format) const
    {
        return Take(StringConversion::FormatXArgs(Str(format), Count(), Values(), Formatters()));
    }

private:
    // The one place that extends the two arrays, which keeps formatter i matched to value i as
    // FormatXArgs expects.
    Arguments& Add(const void* value, ArgumentFormatter formatter)
    {
        _values.push_back(value);
        _formatters.push_back(formatter);
        return *this;
    }
    std::vector<std::shared_ptr<zelvo::Int64>> _ints;
    std::vector<std::shared_ptr<zelvo::Int32>> _int32s;
    std::vector<std::shared_ptr<zelvo::UInt16>> _uint16s;
    std::vector<std::shared_ptr<zelvo::Char>> _chars;
    std::vector<std::shared_ptr<String>> _strings;
    std::vector<const void*> _values;
    std::vector<ArgumentFormatter> _formatters;
};

// Returning the list by value is fine, because the addresses in it point to heap objects and not
// into the list itself.
Arguments Ints(std::initializer_list<Int64> values)
{
    Arguments arguments;
    for (Int64 value : values)
        arguments.Int64(value);
    return arguments;
}

TEST(FormatEngine, Placeholders)
{
    struct Row
    {
        const char* format;
        Arguments arguments;
        const char* expected;
        // The output lines in their order, compared as a whole, so an extra line fails the row as
        // well.
        std::vector<std::string> lines;
    };
    // An explicit index also moves the position for the next plain placeholder: "@1 @" with 10,
    // 11, 12 gives "11 12", and the unused 10 is no error. "@@" is a literal and uses no argument,
    // which is why "100@@ done" complains about the one left over. "@{x" gives two lines, since
    // the broken block leaves its argument unused. "a@{" without arguments gives one line, as the
    // missing argument is noticed before the block is read.
    Row rows[] = {
        {"", Ints({}), "", {}},
        {"abc", Ints({}), "abc", {}},
        {"@@", Ints({}), "@", {}},
        {"a@@b", Ints({}), "a@b", {}},
        {"a}b", Ints({}), "a}b", {}},
        {"?:{", Ints({}), "?:{", {}},
        {"@ and @", Ints({1, 2}), "1 and 2", {}},
        {"@1 @0", Arguments().Text("a").Text("b"), "b a", {}},
        {"@1 @", Ints({10, 11, 12}), "11 12", {}},
        {"@12", Ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), "12", {}},
        {"\xC3\xA9@\xE2\x82\xAC", Arguments().Text("\xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC", {}},
        {"100@@ done",
         Ints({1}),
         "<null>",
         {"Format statement contains not enough '@' placeholders in string \"100@@ done\""}},
        {"@ and @",
         Ints({1, 2, 3}),
         "<null>",
         {"Format statement contains not enough '@' placeholders in string \"@ and @\""}},
        {"@ and @", Ints({1}), "<null>", {"Format statement contains too many '@' placeholders in string \"@ and @\""}},
        {"@{x",
         Ints({1}),
         "<null>",
         {"Illegal formatting statement in string \"@{x\" detected",
          "Format statement contains not enough '@' placeholders in string \"@{x\""}},
        {"a@{", Ints({}), "<null>", {"Format statement contains too many '@' placeholders in string \"a@{\""}},
        {"a@{",
         Ints({1}),
         "<null>",
         {"Illegal formatting statement in string \"a@{\" detected",
          "Format statement contains not enough '@' placeholders in string \"a@{\""}},
        {"@2", Ints({1, 2}), "<null>", {"Format statement contains invalid parameter index 2 in string \"@2\""}},
        // An explicit index switches the check for left-over arguments off; the illegal block keeps the text so far.
        {"x@0@{y", Ints({7, 8}), "x7", {"Illegal formatting statement in string \"x@0@{y\" detected"}},
    };
    for (Row& row : rows)
    {
        OutputCapture capture;
        EXPECT_EQ(row.arguments.Format(row.format), row.expected) << "row " << row.format;
        EXPECT_EQ(OutputCapture::Lines(), row.lines) << "row " << row.format;
    }
}

TEST(FormatEngine, TheNullFormatFailsSilentlyWhenArgumentsAreLeft)
{
    OutputCapture capture;
    Int64 value = 1;
    const void* values[] = {&value};
    const ArgumentFormatter formatters[] = {&ToStringFormatter<Int64>};
    // A null format cannot take the argument, so the result is null, but unlike the rows above no
    // line explains it.
    EXPECT_EQ(Take(StringConversion::FormatXArgs(String(), 1, values, formatters)), "<null>");
    // Without arguments nothing is left over, and the result is an object with an empty text and
    // not null.
    EXPECT_EQ(Take(StringConversion::FormatXArgs(String(), 0, nullptr, nullptr)), "");
    EXPECT_TRUE(OutputCapture::Lines().empty());
}

// What a formatter was handed: the entry count and the answers of a few lookups (absent: "-").
struct Seen
{
    // -1 stands for a null statement or a formatter that was not called. 0 means that a statement
    // without entries arrived.
    Int count = -1;
    std::string empty, intKey, floatKey, aKey, unknown;
};
// A formatter is a plain function without a context parameter, so it can hand its findings to the
// test only through a global.
Seen g_seen;

// Turns a lookup into comparable text. A null pointer in the block means absent and becomes "-",
// whereas a key with an empty value has a pointer and a count of 0 and becomes "".
std::string Lookup(const FormatStatement* statement, const char* key)
{
    Block<const Char> text = FormatStatement::FindText(statement, key);
    return text.GetFirst() ? std::string(text.GetFirst(), size_t(text.GetCount())) : "-";
}

// Leaves the value untouched, so the tests can pass null for it. The fixed result "r" lets a row
// see that the formatter ran and that its text arrived.
void RecordingFormatter(String& result, const void*, const FormatStatement* statement)
{
    g_seen.count = statement ? statement->GetCount() : -1;
    g_seen.empty = Lookup(statement, "");
    g_seen.intKey = Lookup(statement, "int");
    g_seen.floatKey = Lookup(statement, "float");
    g_seen.aKey = Lookup(statement, "a");
    g_seen.unknown = Lookup(statement, "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87");
    result = Str("r");
}

TEST(FormatEngine, OptionBlocksBecomeStatements)
{
    struct Row
    {
        const char* format;
        Int count;
        const char* empty;
        const char* intKey;
        const char* floatKey;
        const char* aKey;
        const char* unknown;
    };
    // A part without a colon goes to the empty key, which then answers for absent keys. A part
    // splits at its first colon, so "a:b:c" has the value "b:c". Blanks belong to the key, so " a
    // " is not found as "a". Later parts replace earlier ones: "x|y" leaves "y". In "int:1|int:2|"
    // the last bar adds an empty value for the empty key, which makes two entries, while "{}" adds
    // none.
    const Row rows[] = {
        {"@{x}", 1, "x", "x", "x", "x", "x"},
        {"@{int:x|float:3}", 2, "-", "x", "3", "-", "-"},
        {"@{}", 0, "-", "-", "-", "-", "-"},
        {"@", 0, "-", "-", "-", "-", "-"},
        {"@{a:b:c}", 1, "-", "-", "-", "b:c", "-"},
        {"@{x|y}", 1, "y", "y", "y", "y", "y"},
        {"@{ a : b }", 1, "-", "-", "-", "-", "-"},
        {"@{int:1|int:2|}", 2, "", "2", "", "", ""},
        // Non-ASCII keys and values are taken as UTF-8, byte for byte.
        {"@{\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87:\xE2\x82\xAC|\xC3\xBC}", 2, "\xC3\xBC", "\xC3\xBC", "\xC3\xBC", "\xC3\xBC",
         "\xE2\x82\xAC"},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        // Clears what the previous row recorded. Otherwise a formatter that was never called would
        // pass with old answers.
        g_seen = Seen();
        Arguments arguments;
        arguments.With(nullptr, &RecordingFormatter);
        EXPECT_EQ(arguments.Format(row.format), "r") << "row " << row.format;
        EXPECT_EQ(g_seen.count, row.count) << "row " << row.format;
        EXPECT_EQ(g_seen.empty, row.empty) << "row " << row.format;
        EXPECT_EQ(g_seen.intKey, row.intKey) << "row " << row.format;
        EXPECT_EQ(g_seen.floatKey, row.floatKey) << "row " << row.format;
        EXPECT_EQ(g_seen.aKey, row.aKey) << "row " << row.format;
        EXPECT_EQ(g_seen.unknown, row.unknown) << "row " << row.format;
        EXPECT_TRUE(OutputCapture::Lines().empty()) << "row " << row.format;
    }
}

TEST(FormatEngine, ACodeZeroInsideAnOptionBlockIsIllegal)
{
    OutputCapture capture;
    const std::u32string format = U"@{a\0b}";
    String s;
    ASSERT_TRUE(s.SetUtf32(format.data(), Int(format.size())));
    Arguments arguments = Ints({1});
    EXPECT_EQ(Take(StringConversion::FormatXArgs(s, arguments.Count(), arguments.Values(), arguments.Formatters())),
              "<null>");
    std::vector<std::string> lines = OutputCapture::Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Illegal formatting statement in string", 0), 0u) << lines[0];
}

TEST(FormatEngine, ChoiceBlocks)
{
    struct Row
    {
        const char* format;
        Arguments arguments;
        const char* expected;
    };
    // Choices are tried from the left, and the first whose number is not below the value wins, so
    // -5 takes "?0". One without a number takes whatever is left. Nested blocks and placeholders
    // inside a choice read the selector's own argument: "@{?5:a@{?0:x?y}b?c}" with 2 takes the
    // first choice as 2 <= 5, then "y" as 2 > 0, giving "ayb". A plain "@" after the block goes on
    // with the next argument. The end of the text may replace the closing brace, and a number too
    // large for Int64 still matches the largest value.
    Row rows[] = {
        {"@{?0:none?1:one?many}", Ints({0}), "none"},
        {"@{?0:none?1:one?many}", Ints({-5}), "none"},
        {"@{?0:none?1:one?many}", Ints({1}), "one"},
        {"@{?0:none?1:one?many}", Ints({2}), "many"},
        {"@{?1:one file?@ files}", Ints({3}), "3 files"},
        {"@{?1:one file?@ files}", Ints({1}), "one file"},
        {"[@{?-1:negative?0:zero?positive}]", Ints({-3}), "[negative]"},
        {"@{?0:zero?other", Ints({5}), "other"},
        {"@{?0:zero?other", Ints({0}), "zero"},
        {"@{?:always?never} @", Ints({4, 9}), "always 9"},
        {"@{?5:a@{?0:x?y}b?c}", Ints({2}), "ayb"},
        {"@{?1:@{x}?@{?9:small?big}}", Ints({255}), "big"},
        {"@{?1:@{x}?@{?999:small?big}}", Ints({255}), "small"},
        {"@{?99999999999999999999:huge}", Ints({9223372036854775807}), "huge"},
        // The selector is read at its own width and sign.
        {"@{?0:none?1:one?many}", Arguments().Int32(1), "one"},
        {"@{?0:none?1:one?many}", Arguments().UInt16(65535), "many"},
        {"@{?0:none?1:one?many}", Arguments().Char(-1), "none"},
    };
    for (Row& row : rows)
    {
        OutputCapture capture;
        EXPECT_EQ(row.arguments.Format(row.format), row.expected) << "row " << row.format;
        EXPECT_TRUE(OutputCapture::Lines().empty()) << "row " << row.format;
    }
}

TEST(FormatEngine, OnlyIntegersSelect)
{
    struct Row
    {
        const char* format;
        Arguments arguments;
    };
    // Three ways to lack a selector: a string, an integer formatter without a value, and a
    // formatter the engine has no integer type for. The format is refused in all of them instead
    // of falling through to the last choice.
    Row rows[] = {
        {"@{?0:none?many}", Arguments().Text("12345678")},
        {"@{?0:none?many}", Arguments().With(nullptr, &ToStringFormatter<Int64>)},
        {"@{?0:none?many}", Arguments().With(nullptr, &RecordingFormatter)},
    };
    for (Row& row : rows)
    {
        OutputCapture capture;
        EXPECT_EQ(row.arguments.Format(row.format), "<null>") << "row " << row.format;
        std::vector<std::string> lines = OutputCapture::Lines();
        // Has to stop the test on a mismatch, because lines[0] is read next. The second line is
        // checked by its presence alone.
        ASSERT_EQ(lines.size(), 2u) << "row " << row.format;
        EXPECT_EQ(lines[0], "Illegal formatting statement in string \"@{?0:none?many}\" detected");
    }
}

TEST(FormatEngine, ExplicitIndexesThatOverflowAreInvalid)
{
    // The second number is 2^64 + 1 and would wrap round to the valid index 1, the third is 2^64 -
    // 1 and would become -1 as a signed number, and the last is 2^63, one above the largest Int64.
    // None of them may reach an argument.
    const char* formats[] = {"@99999999999999999999", "@18446744073709551617", "@18446744073709551615",
                             "@9223372036854775808"};
    for (const char* format : formats)
    {
        OutputCapture capture;
        EXPECT_EQ(Ints({1, 2}).Format(format), "<null>") << "row " << format;
        // format + 1 skips the "@", so the message must show the digits as they were written and
        // not a wrapped or clamped number.
        std::vector<std::string> expected = {std::string("Format statement contains invalid parameter index ") +
                                             (format + 1) + " in string \"" + format + "\""};
        EXPECT_EQ(OutputCapture::Lines(), expected) << "row " << format;
    }
}

TEST(FormatEngine, DeepNestingEndsWithTheIllegalStatementLine)
{
    // Ten thousand open blocks: a parser that recursed for each of them without a limit could
    // exhaust the stack.
    std::string nested;
    for (int i = 0; i < 10000; ++i)
        nested += "@{?";
    // The nesting is entered in four ways: directly, inside a choice that is passed over because 1
    // > 0, inside an option block, and inside an option block of the choice that is taken.
    const std::string formats[] = {nested, "@{?0:" + nested, "@{" + nested, "@{?1:a@{" + nested};
    for (const std::string& format : formats)
    {
        OutputCapture capture;
        EXPECT_EQ(Ints({1}).Format(format), "<null>") << "row " << format.substr(0, 12);
        // One report for the whole text. A line from each level on the way back would give
        // thousands.
        EXPECT_EQ(OutputCapture::Count("Illegal formatting statement in string"), 1) << "row " << format.substr(0, 12);
    }
}

TEST(FormatEngine, LongTextsMoveToTheHeap)
{
    // The argument is longer than either piece of the format and ends in a character beyond 16
    // bits, so both the length and the character width of the result exceed those of the format.
    std::string format(300, 'f');
    std::string argument(1000, 'a');
    argument += "\xF0\x9F\x98\x80";
    EXPECT_EQ(Arguments().Text(argument).Format(format + "@" + format), format + argument + format);
}

TEST(FormatStatement, Lookups)
{
    FormatStatement statement;
    EXPECT_EQ(FormatStatement::FindText(nullptr, "int").GetFirst(), nullptr) << "null statement";
    // A default-constructed statement has no table yet, and a lookup must cope with that as well
    // as with a null pointer.
    EXPECT_EQ(FormatStatement::FindText(&statement, "int").GetFirst(), nullptr) << "no table";
    FormatStatement::Create(statement);
    EXPECT_EQ(FormatStatement::FindText(&statement, "int").GetFirst(), nullptr) << "empty table";
    ASSERT_TRUE(FormatStatement::Set(statement, "float", "2"));
    // As long as no empty key exists, an absent key is simply absent. The null key set next
    // changes the answer for the same lookup.
    EXPECT_EQ(Lookup(&statement, "int"), "-") << "absent, no empty key";
    EXPECT_EQ(Lookup(&statement, "float"), "2");
    ASSERT_TRUE(FormatStatement::Set(statement, nullptr, "x"));
    EXPECT_EQ(Lookup(&statement, "int"), "x") << "absent: the empty key answers";
    EXPECT_EQ(Lookup(&statement, ""), "x");
    EXPECT_EQ(Lookup(&statement, nullptr), "x");
    ASSERT_TRUE(FormatStatement::Set(statement, "float", "3"));
    EXPECT_EQ(Lookup(&statement, "float"), "3") << "replaced";
    // "float" was set twice and the empty key once, so replacing must not have added an entry.
    EXPECT_EQ(statement.GetCount(), 2);
    // Keys that share a bucket stay apart.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(FormatStatement::Set(statement, ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str()));
    // The empty key still holds "x", so a key that got lost would answer "x" here and not go
    // unnoticed as an absent one.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(Lookup(&statement, ("k" + std::to_string(i)).c_str()), std::to_string(i));
    CString found = FormatStatement::Find(&statement, "float");
    EXPECT_EQ(std::string(found.GetText()), "3");
    EXPECT_TRUE(FormatStatement::Find(nullptr, "float").IsEmpty());
    // Back to the state without a table: the count is 0 and lookups work but find nothing, not
    // even the empty key's text.
    FormatStatement::Free(statement);
    EXPECT_EQ(statement.GetCount(), 0);
    EXPECT_EQ(FormatStatement::FindText(&statement, "float").GetFirst(), nullptr);
}

TEST(FormatFrontEnds, FormatStringAndTheTakers)
{
    String name = Str("net.zelvo");
    // The literal 255 is an int, so "x" pads it to the eight digits of four bytes, and the plain
    // "@" gives 1.5 its three fraction digits.
    EXPECT_EQ(Take(FormatString(Str("@ has @ methods, @{x} @"), name, 3, 255, 1.5)),
              "net.zelvo has 3 methods, 000000ff 1.500");
    EXPECT_EQ(Take(FormatString(Str("[@]"), "text")), "[text]");
    CString bytes = FormattedStringToCString(FormatString(Str("\xC3\xA9@"), 1));
    // The literal is split because a hexadecimal escape takes in every hex digit that follows:
    // "\xA91" in one piece would be a single escape.
    EXPECT_EQ(std::string(bytes.GetText()), "\xC3\xA9"
                                            "1");
    EXPECT_TRUE(FormattedStringToString(nullptr).IsEmpty());
    EXPECT_TRUE(FormattedStringToCString(nullptr).IsEmpty());
    // A FormattedString of bytes only gives its text as well.
    FormattedString* raw = AllocFormattedString(2);
    // The text is written through this pointer in the next lines, so the test must end here if the
    // allocation failed.
    ASSERT_NE(raw, nullptr);
    raw->GetText()[0] = 'o';
    raw->GetText()[1] = 'k';
    // The conversion releases the object, so raw must neither be used nor freed after this.
    EXPECT_EQ(Utf8(FormattedStringToString(raw)), "ok");
}

TEST(FormatHook, EightBitFormatsGoThroughTheEngine)
{
    String text = Str("\xE2\x82\xAC");
    struct Row
    {
        // Filled while the table is built, so all formats have run before the first comparison.
        std::string got;
        const char* expected;
    };
    // Held in an Int64 variable so that "x" shows sixteen digits. The literal -1 would be an int.
    Int64 minusOne = -1;
    static const SourceLocation location{"/a/b.cpp", 12, nullptr};
    // These formats are 8-bit literals, yet they support choices, explicit indexes and String
    // arguments as the engine does. 2.25 with one digit is a tie and goes to the even 2.2. A
    // source location is written without its directory, as "b.cpp(12)".
    const Row rows[] = {
        {Take(FormatText("[@]", text)), "[\xE2\x82\xAC]"},
        {Take(FormatText("@{?1:one?more}", 1)), "one"},
        {Take(FormatText("@{?1:one?more}", 5u)), "more"},
        {Take(FormatText("@ @{x} @{int:x}", 10, minusOne, 255u)), "10 ffffffffffffffff ff"},
        {Take(FormatText("@1 @0", "a", "b")), "b a"},
        {Take(FormatText("@", 1.5)), "1.500"},
        {Take(FormatText("@{float:.1}", 2.25)), "2.2"},
        {Take(FormatText("at @", location)), "at b.cpp(12)"},
        {Take(FormatText("@", reinterpret_cast<const void*>(UIntPtr(0xAB)))), "0x00000000000000AB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.expected) << "row " << row.expected;
}

TEST(FormatHook, AFormatTheEngineRefusesIsStillWritten)
{
    OutputCapture capture;
    FormattedString* formatted = FormatText("@ and @", 1);
    ASSERT_NE(formatted, nullptr);
    // The engine refuses the format for its second placeholder, but the text is still made from
    // what there is: the 1 goes in and the unmatched "@" stays as it is. A message with a wrong
    // format is therefore not lost.
    EXPECT_EQ(std::string(formatted->GetText(), size_t(formatted->length)), "1 and @");
    // The text was read directly and not through one of the converting functions, so the object
    // has to be freed by hand.
    FreeFormattedString(formatted);
    EXPECT_EQ(OutputCapture::Lines(),
              std::vector<std::string>{"Format statement contains too many '@' placeholders in string \"@ and @\""});
}

TEST(FormatHook, DiagnosticLinesOfStrings)
{
    OutputCapture capture;
    String name = Str("w\xC3\xB6rld");
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "hello @ @", name, 2.5);
    // The same output reached without the macro, from an object that FormatString has already
    // built.
    OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatString(Str("@ of @"), 1, 2), 0, nullptr);
    // One line per call, without a header, and with the non-ASCII name as UTF-8.
    EXPECT_EQ(OutputCapture::Lines(), (std::vector<std::string>{"hello w\xC3\xB6rld 2.500", "1 of 2"}));
}

} // namespace
