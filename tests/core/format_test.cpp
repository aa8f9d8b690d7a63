// "@" formatting: placeholders and options, the argument kinds, surplus placeholders, the format hook,
// writing a formatted string (and the null one), and the text of a source location.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/formatargs.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

using namespace zelvo;

namespace
{

// The two words of an id, as the formatter reads them.
struct IdWords
{
    const Char* text;
    // Holds the text length from bit 44 upwards; the lower bits carry something else and must not
    // affect the printed text.
    UInt64 word;
};

// Takes ownership: the text is copied out before the string is freed, so the argument must not be
// used afterwards. Null gives "<null>", which keeps a missing result apart from an empty one.
std::string Take(FormattedString* formatted)
{
    if (!formatted)
        return "<null>";
    std::string text(formatted->GetText(), size_t(formatted->length));
    // The terminator stands at index length and is not counted in it.
    EXPECT_EQ(formatted->GetText()[formatted->length], 0) << "zero-terminated";
    FreeFormattedString(formatted);
    return text;
}

TEST(Format, Table)
{
    // "net.zelvo.interface.test" has 24 characters, matching the 24 shifted to bit 44. The 12345
    // in the low bits checks that they are ignored.
    static const IdWords id{"net.zelvo.interface.test", UInt64(24) << 44 | 12345};
    static const IdWords emptyId{nullptr, 0};
    // The line number shares its word with flags: bit 30 is set here, yet only 5 may be printed.
    static const SourceLocation location{"/x/y/z.cpp", (Int64(1) << 30) | 5, "f"};
    struct Row
    {
        const Char* format;
        std::vector<FormatArgument> arguments;
        const Char* expected;
    };
    // "@@" prints one "@" and uses no argument, so "@@@" with 5 gives "@5". Unknown options are
    // skipped, while x gives lowercase hex: 4096 becomes 1000. Pointers are always 16 uppercase
    // digits after 0x. Surplus placeholders are copied with their options, and an unclosed "{x"
    // stays as text after the argument.
    const Row rows[] = {
        {"@ has @ methods",
         {MakeFormatArgument("net.zelvo.interface.test"), MakeFormatArgument(3)},
         "net.zelvo.interface.test has 3 methods"},
        {"@ has @ methods",
         {MakeFormatArgument(*reinterpret_cast<const Id*>(&id)), MakeFormatArgument(3)},
         "net.zelvo.interface.test has 3 methods"},
        {"[@]", {MakeFormatArgument(*reinterpret_cast<const Id*>(&emptyId))}, "[]"},
        {"@@@", {MakeFormatArgument(5)}, "@5"},
        {"@{x}", {MakeFormatArgument(255u)}, "ff"},
        {"@{x}", {MakeFormatArgument(Int64(-1))}, "ffffffffffffffff"},
        {"@{y}", {MakeFormatArgument(255u)}, "255"},
        {"@{y,x}", {MakeFormatArgument(UInt16(4096))}, "1000"},
        {"@", {MakeFormatArgument(reinterpret_cast<const void*>(UIntPtr(0x1234)))}, "0x0000000000001234"},
        {"@{x}", {MakeFormatArgument(reinterpret_cast<const void*>(UIntPtr(0xABCDEF)))}, "0x0000000000ABCDEF"},
        {"@", {MakeFormatArgument(nullptr)}, "0x0000000000000000"},
        {"@", {MakeFormatArgument(-42)}, "-42"},
        {"@", {MakeFormatArgument(std::numeric_limits<Int64>::min())}, "-9223372036854775808"},
        {"@", {MakeFormatArgument(std::numeric_limits<UInt64>::max())}, "18446744073709551615"},
        {"@", {MakeFormatArgument(0)}, "0"},
        {"@", {MakeFormatArgument(true)}, "1"},
        {"at @", {MakeFormatArgument(location)}, "at z.cpp(5)"},
        {"@", {MakeFormatArgument(static_cast<const Char*>(nullptr))}, ""},
        {"@ and @ and @{x}", {MakeFormatArgument(1)}, "1 and @ and @{x}"},
        {"@{x", {MakeFormatArgument(7)}, "7{x"},
        {"no placeholders", {MakeFormatArgument(7)}, "no placeholders"},
        {"", {}, ""},
        {"trailing @", {}, "trailing @"},
    };
    for (const Row& row : rows)
    {
        // An exact-size heap copy, so a read past the list is caught by the address sanitizer.
        std::vector<FormatArgument> arguments = row.arguments;
        EXPECT_EQ(Take(FormatWithArgs(row.format, Int(arguments.size()), arguments.data())), row.expected)
            << "row " << row.expected;
    }
}

TEST(Format, FrontEnd)
{
    const Char* name = "worker";
    Char mutableName[] = "mutable";
    int value = 0;
    // A char array counts as text, not as a pointer, whether or not it is const; the pointer to an
    // int below is printed as an address.
    EXPECT_EQ(Take(FormatText("@ #@ @ @", name, 7, mutableName, std::string("x").size())), "worker #7 mutable 1");
    EXPECT_EQ(Take(FormatText("plain")), "plain");
    std::string pointer = Take(FormatText("@", &value));
    // "0x" and 16 digits make 18 characters, whatever the address is.
    EXPECT_EQ(pointer.size(), 18u);
    EXPECT_EQ(pointer.substr(0, 2), "0x");
    // A null format still yields a string, an empty one; Take would return "<null>" for a null
    // result.
    EXPECT_EQ(Take(FormatWithArgs(nullptr, 0, nullptr)), "");
}

// Ignores the format and returns the argument count as one digit, which works for counts from 0 to
// 9. No terminator is written here, so Take's check relies on AllocFormattedString for it.
FormattedString* FakeFormat(const Char*, Int argumentCount, const FormatArgument*)
{
    FormattedString* formatted = AllocFormattedString(1);
    formatted->GetText()[0] = Char('0' + argumentCount);
    return formatted;
}

TEST(Format, GoesThroughTheHook)
{
    g_coreHooks.format.store(&FakeFormat, std::memory_order_release);
    std::string text = Take(FormatText("@ @", 1, 2));
    // The default goes back before the check, so later tests format normally whatever the outcome.
    g_coreHooks.format.store(&CoreHookDefaults::Format, std::memory_order_release);
    EXPECT_EQ(text, "2");
}

std::vector<std::string> g_lines;

void CaptureWrite(const Char* line, Int length, const Char*, Int, OUTPUT)
{
    g_lines.emplace_back(line, size_t(length));
}
Bool NotAttached()
{
    return false;
}

TEST(Format, OutputFormattedString)
{
    g_lines.clear();
    // Diagnostic lines pass the console's filter only while g_diagnostic is set.
    g_diagnostic = true;
    g_coreHooks.write.store(&CaptureWrite, std::memory_order_release);
    g_coreHooks.debuggerAttached.store(&NotAttached, std::memory_order_release);
    PrivateResetDebuggerAttachedRecord();

    // A null string is reported as a CRITICAL line with the given place, although the call asked
    // for DIAGNOSTIC.
    OutputFormattedString(OUTPUT::DIAGNOSTIC, nullptr, 9, "f.cpp");
    // A plain warning prints no place, so the null file does not matter here.
    OutputFormattedString(OUTPUT::WARNING, FormatText("n=@", 3), 1, nullptr);
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@@ @", "m");
    // This must stay directly above the output call: the macro records its own line, and anything
    // inserted between the two would make the expected number wrong.
    const int headerLine = __LINE__ + 1;
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC | OUTPUT::HEADER, "plain");

    // The hooks and g_diagnostic are restored before the ASSERT below, which would otherwise leave
    // the test with them still changed.
    g_coreHooks.write.store(&CoreHookDefaults::Write, std::memory_order_release);
    g_coreHooks.debuggerAttached.store(&CoreHookDefaults::DebuggerAttached, std::memory_order_release);
    PrivateResetDebuggerAttachedRecord();
    g_diagnostic = false;

    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0], "CRITICAL: Console output failed [f.cpp(9)]\n");
    EXPECT_EQ(g_lines[1], "WARNING: n=3\n");
    EXPECT_EQ(g_lines[2], "@ m\n");
    EXPECT_EQ(g_lines[3], "plain [format_test.cpp(" + std::to_string(headerLine) + ")]\n");
}

TEST(SourceLocation, Text)
{
    struct Row
    {
        const Char* file;
        Int64 lineAndFlags;
        const Char* expected;
    };
    // The name starts after the last slash; a backslash separates only when the path has no slash,
    // so "/src/a\\b.cpp" keeps "a\\b.cpp". A path ending in a slash leaves just the line. The line
    // takes the low 24 bits, whose maximum is 16777215, and the flags above are dropped. A null or
    // "unknown" file gives empty text.
    const Row rows[] = {
        {"/src/a/b.cpp", 12, "b.cpp(12)"},
        {"C:\\a\\b.cpp", 7, "b.cpp(7)"},
        {"b.cpp", 0, "b.cpp(0)"},
        {"/src/a\\b.cpp", 1, "a\\b.cpp(1)"},
        {"a\\b/c.cpp", 2, "c.cpp(2)"},
        {"/src/dir/", 3, "(3)"},
        {"b.cpp", (Int64(0x7F) << 24) | 16777215, "b.cpp(16777215)"},
        {nullptr, 3, ""},
        {"unknown", 3, ""},
    };
    for (const Row& row : rows)
    {
        SourceLocation location{row.file, row.lineAndFlags, nullptr};
        Char buffer[64];
        // The fill leaves no zero in the buffer, so the comparison passes only if the function
        // writes its own terminator, even for empty text.
        std::memset(buffer, 'Z', sizeof(buffer));
        Int length = SourceLocationText(location, buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, row.expected) << "row " << row.expected;
        EXPECT_EQ(length, Int(std::strlen(row.expected))) << "row " << row.expected;
        // With no buffer and size 0 the call only measures, and must report the same length.
        EXPECT_EQ(SourceLocationText(location, nullptr, 0), length) << "measure, row " << row.expected;
    }
    EXPECT_STREQ(SourceLocation{}.file, "unknown");

    Char small[4];
    // "abc.cpp(5)" has 10 characters. The full length is returned even though only three and the
    // terminator fit, so a caller can detect the cut.
    EXPECT_EQ(SourceLocationText(SourceLocation{"abc.cpp", 5, nullptr}, small, sizeof(small)), 10);
    EXPECT_STREQ(small, "abc") << "cut to the buffer, zero-terminated";
}

} // namespace
