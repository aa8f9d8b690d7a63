// Scanning text by a format: placeholders with their scanners and options, literal characters and "@@", the
// used count, the five diagnostic lines and their silencing by the "g_runUnitTests" configuration value, and the
// basic integer scanner with its decimal, hexadecimal and character forms.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/stringconversion.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::Str;

namespace
{

// The block points into the string's own characters, so the string must outlive it. Its size
// counts code points, not bytes.
Block<const Utf32Char> Text(const std::u32string& text)
{
    return Block<const Utf32Char>(text.data(), Int(text.size()));
}

// Answers the configuration lookup with a fixed value (null: no value) while it lives.
class ConfiguredRunUnitTests
{
public:
    explicit ConfiguredRunUnitTests(const char* value)
    {
        // The value is set before the hook is exchanged, so a lookup that reaches Query already
        // sees it.
        Value() = value;
        _previous = g_queryConfigurationString.exchange(&Query, std::memory_order_acq_rel);
    }
    // Puts back the hook found at construction. Nested objects must therefore end in reverse
    // order, as scopes do.
    ~ConfiguredRunUnitTests() { g_queryConfigurationString.store(_previous, std::memory_order_release); }
    // A copy would restore the hook a second time, so copying is ruled out.
    ConfiguredRunUnitTests(const ConfiguredRunUnitTests&) = delete;
    ConfiguredRunUnitTests& operator=(const ConfiguredRunUnitTests&) = delete;

    // Keys in the order they were looked up. Query is a plain function pointer without a context,
    // so the list has to be static. It outlives each object, and a test that counts lookups must
    // clear it first.
    static inline std::vector<std::string> asked;

private:
    // Returns a reference to a local static, which serves both as the setter for the constructor
    // and as the getter for Query.
    static const char*& Value()
    {
        static const char* value = nullptr;
        return value;
    }
    static Result<Bool> Query(const Char* key, String& value)
    {
        asked.push_back(key ? key : "<null>");
        // No value is a successful lookup that answers false, which differs from an error result.
        if (!Value())
            return false;
        value = StringFromCString(Value());
        return true;
    }
    QueryConfigurationStringFn _previous = nullptr;
};

// The three answers of the text lookup by name.
std::string Answer(const Result<Bool>& found)
{
    // The error case is tested first, because the value may be read from a successful result only.
    return !found ? "failed" : found.GetValue() ? "found" : "absent";
}

constexpr const char* NO_LINE = "";

struct ScanRow
{
    const char* input;
    const char* format;
    Int arguments; // integer variables handed over (at most 3)
    Bool result;
    Int used;                  // -1 on failure
    // May be shorter than arguments; variables beyond the list are not compared.
    std::vector<Int64> values; // the variables afterwards (they start at -99)
    std::string line;          // the one diagnostic line expected, NO_LINE for none
};

void CheckRows(const std::vector<ScanRow>& rows)
{
    for (const ScanRow& row : rows)
    {
        const std::string name = std::string("'") + row.format + "' on '" + row.input + "'";
        // -99 occurs in no input, so a variable that still holds it was not written.
        Int64 variables[3] = {-99, -99, -99};
        // The scan gets three pointers and three scanners each time, but row.arguments tells it
        // how many of them it may use.
        void* const pointers[3] = {&variables[0], &variables[1], &variables[2]};
        const ArgumentScanner scanners[3] = {&ScanIntegerArgument<Int64>, &ScanIntegerArgument<Int64>,
                                             &ScanIntegerArgument<Int64>};
        OutputCapture capture;
        // 77 is no expected count, so a scan that leaves used unwritten is noticed.
        Int used = 77;
        Bool scanned = StringConversion::ScanStringXArgs(Str(row.input), Str(row.format), &used, row.arguments,
                                                         pointers, scanners);
        EXPECT_EQ(scanned, row.result) << name;
        EXPECT_EQ(used, row.used) << name;
        for (size_t i = 0; i < row.values.size(); ++i)
            EXPECT_EQ(variables[i], row.values[i]) << name << " variable " << i;
        std::vector<OutputCapture::Line> lines = OutputCapture::Entries();
        if (row.line.empty())
        {
            EXPECT_TRUE(lines.empty()) << name << ": " << (lines.empty() ? "" : lines[0].text);
        }
        else
        {
            // Also guards the access to lines[0]. On a mismatch it returns from this function, so
            // the rows after it are not run.
            ASSERT_EQ(lines.size(), 1u) << name;
            EXPECT_EQ(lines[0].text, row.line) << name;
            EXPECT_EQ(lines[0].flags, OUTPUT::DIAGNOSTIC) << name;
        }
    }
}

TEST(Scanning, FormatsAgainstInputs)
{
    // Without a configuration value the diagnostics are printed, as the expected lines below need.
    ConfiguredRunUnitTests notSet(nullptr);
    // In "@@@" the first two characters stand for a literal '@' and the third is the placeholder,
    // so "@7" reads 7 and uses 2 characters. "1 2" with one variable stores 1 and then meets a
    // placeholder with nowhere to write; with three variables it stores both and one is left over.
    // In "@{}}" the options are empty and the second brace is literal text, so "12}" uses 3. The
    // umlaut is two bytes but one code point, so that row uses 2.
    CheckRows({
        {"3,4", "@,@", 2, true, 3, {3, 4}, NO_LINE},
        {"5", "@ apples", 1, true, 1, {5}, NO_LINE},
        {"5 apples", "@ apples", 1, true, 8, {5}, NO_LINE},
        {"-12;0", "@;@", 2, true, 5, {-12, 0}, NO_LINE},
        {"b5", "a@", 1, false, -1, {-99}, "Input string \"b5\" doesn't match format string"},
        {"@7", "@@@", 1, true, 2, {7}, NO_LINE},
        {"x7", "@@@", 1, false, -1, {-99}, "Input string \"x7\" doesn't match format string (@ incorrectly used)"},
        {"x", "@", 1, false, -1, {-99}, "ScanString parameter conversion for string \"x\" failed"},
        {"1 2", "@ @", 1, false, -1, {1}, "ScanString contains too many '@' placeholders in string \"1 2\""},
        {"1 2", "@ @", 3, false, -1, {1, 2, -99}, "ScanString contains not enough '@' placeholders in string \"1 2\""},
        {"ff", "@{X}", 1, true, 2, {255}, NO_LINE},
        {"A", "@{c}", 1, true, 1, {65}, NO_LINE},
        {"AB", "@{C}@{c}", 2, true, 2, {65, 66}, NO_LINE},
        {"", "@", 1, false, -1, {-99}, "ScanString contains not enough '@' placeholders in string \"\""},
        {"", "", 0, true, 0, {}, NO_LINE},
        {"abc", "", 0, true, 0, {}, NO_LINE},
        {"abc", "abc", 0, true, 3, {}, NO_LINE},
        // The input runs out first: the rest of the format is not compared.
        {"ab", "abcdef", 0, true, 2, {}, NO_LINE},
        // An option block without its end ends the scan silently.
        {"12", "@{x", 1, false, -1, {-99}, NO_LINE},
        // Only the first "}" closes the block.
        {"12}", "@{}}", 1, true, 3, {12}, NO_LINE},
        // Characters are compared as code points.
        {"\xC3\xA4"
         "5",
         "\xC3\xA4@",
         1,
         true,
         2,
         {5},
         NO_LINE},
        {"a5", "\xC3\xA4@", 1, false, -1, {-99}, "Input string \"a5\" doesn't match format string"},
    });
}

TEST(Scanning, VariablesReadBeforeAFailureKeepTheirValues)
{
    // Each value is stored as soon as its placeholder is read, not at the end of a successful
    // scan. In both rows below the 1 is therefore kept, whether the second part fails by
    // conversion or by a literal.
    ConfiguredRunUnitTests notSet(nullptr);
    CheckRows({
        {"1,x", "@,@", 2, false, -1, {1, -99}, "ScanString parameter conversion for string \"1,x\" failed"},
        {"1;2", "@,@", 2, false, -1, {1, -99}, "Input string \"1;2\" doesn't match format string"},
    });
}

TEST(Scanning, RunUnitTestsSilencesAllButTheMissingPlaceholders)
{
    ConfiguredRunUnitTests set("1");
    // Four of the five rows below are silenced and ask for the value once each, hence four equal
    // keys. The last one prints without asking.
    ConfiguredRunUnitTests::asked.clear();
    CheckRows({
        {"b5", "a@", 1, false, -1, {-99}, NO_LINE},
        {"x7", "@@@", 1, false, -1, {-99}, NO_LINE},
        {"1 2", "@ @", 1, false, -1, {1}, NO_LINE},
        {"x", "@", 1, false, -1, {-99}, NO_LINE},
        {"1 2", "@ @", 3, false, -1, {1, 2, -99}, "ScanString contains not enough '@' placeholders in string \"1 2\""},
    });
    // Asked each time a silenced message was due, and only then.
    EXPECT_EQ(ConfiguredRunUnitTests::asked, std::vector<std::string>(4, "g_runUnitTests"));
}

TEST(Scanning, AnEmptyRunUnitTestsValueSilencesNothing)
{
    // The lookup succeeds here with an empty text, and that counts like no value: the message is
    // still printed.
    ConfiguredRunUnitTests empty("");
    CheckRows({{"b5", "a@", 1, false, -1, {-99}, "Input string \"b5\" doesn't match format string"}});
}

TEST(Scanning, TheDefaultLookupReadsTheEnvironment)
{
    // The test needs the default hook in place, since the scan further down goes through it. A
    // replacement left by another test would stop it here.
    ASSERT_EQ(g_queryConfigurationString.load(), &StringConversionHookDefaults::QueryConfigurationString);
    const char* previous = std::getenv("g_runUnitTests");
    // Copied because the pointer from getenv may no longer be valid once the environment is
    // changed. Later on, previous serves just as a flag.
    std::string saved = previous ? previous : "";
    ASSERT_EQ(setenv("g_runUnitTests", "yes", 1), 0);
    String value;
    EXPECT_EQ(Answer(StringConversionHookDefaults::QueryConfigurationString("g_runUnitTests", value)), "found");
    EXPECT_TRUE(value == Str("yes"));
    {
        OutputCapture capture;
        // The mismatch is at the first character, before the placeholder is reached, so no
        // variables are needed. The message is suppressed by the value now in the environment.
        EXPECT_FALSE(ScanString(Str("b5"), Str("a@"), nullptr));
        EXPECT_TRUE(OutputCapture::Lines().empty());
    }
    ASSERT_EQ(unsetenv("g_runUnitTests"), 0);
    EXPECT_EQ(Answer(StringConversionHookDefaults::QueryConfigurationString("g_runUnitTests", value)), "absent");
    EXPECT_EQ(Answer(StringConversionHookDefaults::QueryConfigurationString(nullptr, value)), "absent");
    // A variable that was not set before is already back in its old state after unsetenv.
    if (previous)
        setenv("g_runUnitTests", saved.c_str(), 1);
}

TEST(Scanning, BadArgumentListsFailWithoutCrashing)
{
    ConfiguredRunUnitTests notSet(nullptr);
    OutputCapture capture;
    Int used = 5;
    // One argument is announced but both lists are null. The scan fails, and since the list
    // compared further down has a single line from the next call, this one prints nothing.
    EXPECT_FALSE(StringConversion::ScanStringXArgs(Str("1"), Str("@"), &used, 1, nullptr, nullptr));
    EXPECT_EQ(used, -1);
    // A missing scanner is a failed conversion.
    Int64 value = 0;
    void* const pointers[] = {&value};
    const ArgumentScanner scanners[] = {nullptr};
    EXPECT_FALSE(StringConversion::ScanStringXArgs(Str("1"), Str("@"), &used, 1, pointers, scanners));
    EXPECT_EQ(OutputCapture::Lines(),
              std::vector<std::string>{"ScanString parameter conversion for string \"1\" failed"});
    // A negative count is no arguments; a null used count is allowed.
    EXPECT_TRUE(StringConversion::ScanStringXArgs(Str("a"), Str("a"), nullptr, -4, nullptr, nullptr));
}

// A scanner that claims more than the input keeps the position inside the input.
void Greedy(void*, Block<const Utf32Char>, Int& used, const String&, Bool& failed)
{
    // Reports success with 1000 characters used and ignores its target, which is why the null
    // pointer handed over is harmless.
    used = 1000;
    failed = false;
}

TEST(Scanning, AScannerCannotMoveOutsideTheInput)
{
    void* const pointers[] = {nullptr};
    const ArgumentScanner scanners[] = {&Greedy};
    Int used = 0;
    // The position is limited to the input's 3 characters. The input is then at its end, so the
    // 'x' left in the format is not compared and the scan succeeds.
    EXPECT_TRUE(StringConversion::ScanStringXArgs(Str("abc"), Str("@x"), &used, 1, pointers, scanners));
    EXPECT_EQ(used, 3);
}

TEST(Scanning, TheTypedFrontEndChecksRanges)
{
    ConfiguredRunUnitTests set("1");
    Int32 small = 0;
    UInt16 tiny = 0;
    Int used = 0;
    // Both limits are met exactly: 65535 is the largest UInt16, and 2 + 1 + 5 characters make 8.
    EXPECT_TRUE(ScanString(Str("-7/65535"), Str("@/@"), &used, small, tiny));
    EXPECT_EQ(small, -7);
    EXPECT_EQ(tiny, 65535);
    EXPECT_EQ(used, 8);
    // 65536 is one too many for UInt16. The conversion fails and the variable keeps its old value.
    EXPECT_FALSE(ScanString(Str("1/65536"), Str("@/@"), &used, small, tiny));
    EXPECT_EQ(tiny, 65535);
    // One above the largest Int32, 2147483647.
    EXPECT_FALSE(ScanString(Str("2147483648"), Str("@"), nullptr, small));
    UInt64 big = 0;
    // The largest UInt64 lies beyond Int64, so the value must not pass through a signed type with
    // a range check.
    EXPECT_TRUE(ScanString(Str("18446744073709551615"), Str("@"), nullptr, big));
    EXPECT_EQ(big, 18446744073709551615ull);
    EXPECT_FALSE(ScanString(Str("-1"), Str("@"), nullptr, big));
}

TEST(Scanning, ScanParameterBasic)
{
    struct BasicRow
    {
        std::u32string input;
        Bool isSigned;
        const char* options; // null: a plain "@"
        Int64 value;
        Int used;
        Bool failed;
    };
    // In "0xff" with "x" the scan reads the 0 and stops at the letter x, so a prefix is not
    // understood: value 0, one character used. An empty option text or an unknown one such as "xx"
    // fails, unlike no options at all. A minus needs isSigned, and twenty nines exceed 64 bits.
    // Failed rows answer value 0 and used 0.
    const BasicRow rows[] = {
        {U"42,", true, nullptr, 42, 2, false},
        {U"-42", true, nullptr, -42, 3, false},
        {U"-42", false, nullptr, 0, 0, true},
        {U"ff", true, "x", 255, 2, false},
        {U"0xff", true, "x", 0, 1, false},
        {U"ff", true, "", 0, 0, true},
        {U"ff", true, "xx", 0, 0, true},
        {U"A", true, "c", 65, 1, false},
        {U"\U0001F600z", false, "c", 0x1F600, 1, false},
        // An empty input has no first character to read.
        {U"", true, "c", 0, 0, true},
        {U"", true, nullptr, 0, 0, true},
        {U"99999999999999999999", false, nullptr, 0, 0, true},
    };
    for (const BasicRow& row : rows)
    {
        // Both outputs start with values the row does not expect, so each must really be written.
        Int used = -5;
        Bool failed = !row.failed;
        Int64 value = StringConversion::ScanParameterBasic(Text(row.input), row.isSigned, used,
                                                           row.options ? Str(row.options) : String(), failed);
        EXPECT_EQ(value, row.value) << "row #" << (&row - rows);
        EXPECT_EQ(used, row.used) << "row #" << (&row - rows);
        EXPECT_EQ(failed, row.failed) << "row #" << (&row - rows);
    }
    Int used = 3;
    Bool failed = false;
    // A block that claims 4 characters but has no data must fail before anything is read through
    // the null pointer.
    EXPECT_EQ(StringConversion::ScanParameterBasic(Block<const Utf32Char>(nullptr, 4), true, used, Str("c"), failed),
              0);
    EXPECT_TRUE(failed);
}

} // namespace
