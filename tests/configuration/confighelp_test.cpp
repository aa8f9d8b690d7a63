// The start completion (path markers, string variables, the registered list, the configured folders), the
// command-line help and the listings of unknown and of all entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/configinit.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

// Starts the configuration database from a made-up argument list in each test, then checks the
// stored entries or the captured output against exact text. Folder paths come from file-level
// strings that the hook functions read, so a test changes the program path by assigning a string.
// Checks on resolved folders call CorrectConfigurationPlaceholders after Start, because markers
// are replaced there and not while the arguments are read. A test that starts the database twice
// frees it in between. The registered variables here supply known names, ranges and categories for
// the help and the validation.
ZELVO_CONFIG_INT(g_helpFixtureCount, 0, 0, 2048, 0, "number of fixture threads");
// The two newlines in the help text must come out as two adjacent comment lines with no blank one
// between them. The upper bound is the largest 64-bit value, so the printed range also checks that
// no digit is lost. The number before the text is the category: 0 is listed by plain help, 1 by
// help=dev, 2 by help=module.
ZELVO_CONFIG_INT(g_helpFixtureLimit, 5, 0, INT64_MAX, 1, "a limit\n\nin two lines");
ZELVO_CONFIG_BOOL(g_helpFixtureSwitch, true, 1, "switch the fixture");
ZELVO_CONFIG_BOOL(g_helpFixtureModule, false, 2, "a module switch");

namespace
{

using zelvotest::Arguments;
using zelvotest::OutputCapture;
using zelvotest::Widen;

// The folders the application layer would give: the start-up folder and its core libraries, a temporary
// folder, and no preferences folder (its marker becomes the empty text).
std::string g_startup;
std::string g_programPath;
std::string g_configuredTemp;
std::string g_configuredPrefs;
// Counts the calls of RecordFolders, so that a test can tell one report of the folders from none
// or several.
zelvo::Int g_folderCalls = 0;

// Installed as a plain function pointer, so it can capture nothing and reads the globals instead.
// A kind without a case leaves the path empty and ends in the error result, as does APPLICATION
// once g_programPath is cleared.
zelvo::Result<zelvo::Url> FixtureUrl(zelvo::APPLICATION_URLTYPE kind)
{
    std::string path;
    switch (kind)
    {
    case zelvo::APPLICATION_URLTYPE::STARTUP_DIR: path = g_startup; break;
    case zelvo::APPLICATION_URLTYPE::CORELIBS_DIR: path = g_startup + "/corelibs"; break;
    // The space is deliberate test data: the expected values below show that it must survive the
    // replacement of a marker.
    case zelvo::APPLICATION_URLTYPE::TEMP_DIR: path = "/tmp/fixture temp"; break;
    case zelvo::APPLICATION_URLTYPE::APPLICATION: path = g_programPath; break;
    default: break;
    }
    if (path.empty())
        return zelvo::CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    return zelvo::Url::FromString(zelvo::StringFromCString(path.c_str()));
}

// Each way of having no path gives its own text in brackets, so a failed comparison shows which
// step stopped. An empty Url is told apart first, since the tests expect exactly that for a folder
// that cannot be had.
std::string PathOf(const zelvo::Url& url)
{
    if (url.IsEmpty())
        return "(empty)";
    zelvo::Result<zelvo::String> path = url.GetSystemPath();
    if (!path)
        return "(no path)";
    zelvo::BaseArray<char> bytes;
    if (!path.GetValue().GetCString(bytes))
        return "(no text)";
    // The string is built from the count, not from a terminator, and an empty array is never
    // indexed.
    return std::string(bytes.GetCount() ? &bytes[0] : "", size_t(bytes.GetCount()));
}

// Turns the Urls into text during the call, so the tests compare plain strings and hold no
// reference to the arguments.
void RecordFolders(const zelvo::Url& temp, const zelvo::Url& prefs)
{
    ++g_folderCalls;
    g_configuredTemp = PathOf(temp);
    g_configuredPrefs = PathOf(prefs);
}

std::string Text(const zelvo::String& text)
{
    zelvo::BaseArray<char> bytes;
    if (!text.GetCString(bytes))
        return "(no text)";
    return std::string(bytes.GetCount() ? &bytes[0] : "", size_t(bytes.GetCount()));
}

// The key may be written in mixed case, while the returned line shows the stored lower-case key:
// Value("g_modulePath") gives "g_modulepath = ...". A key without an entry gives "none".
std::string Value(const char* key)
{
    const zelvo::ConfigurationEntry* entry = zelvo::FindConfigurationEntry(key);
    return entry ? zelvotest::EntryLine(entry) : "none";
}

class ConfigurationCompletion : public zelvotest::ConfigurationFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ConfigurationFixture::SetUp();
        g_startup = Folder();
        g_programPath = Folder() + "/tollivant";
        // These globals outlive a test. Without the reset, the expected single folder call would
        // depend on which tests ran before.
        g_configuredTemp.clear();
        g_configuredPrefs.clear();
        g_folderCalls = 0;
        _previousHooks = zelvo::SetConfigurationApplicationHooks({nullptr, nullptr, &FixtureUrl, &RecordFolders});
    }
    // The help table is cleared separately from the base teardown, and the earlier hooks go back
    // in so that other tests do not get this fixture's folders.
    void TearDown() override
    {
        zelvo::SetConfigurationApplicationHooks(_previousHooks);
        zelvo::ClearConfigurationHelpTable();
        ConfigurationFixture::TearDown();
    }
    // Appends the start-up argument to the caller's own list, so a list passed twice carries it
    // twice. The caller checks the result, because a failed start leaves nothing worth comparing.
    bool Start(Arguments& arguments, bool reportProblems = true)
    {
        arguments.Add(StartupArgument());
        return zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, reportProblems);
    }

    zelvotest::Started _started; // the file Urls need the IO handlers
    zelvo::ConfigurationApplicationHooks _previousHooks{};
};

TEST_F(ConfigurationCompletion, PathMarkersStringVariablesAndFolders)
{
    // A marker is a folder name with a percent sign before each letter. The arguments cover a
    // reference to a variable (x), a marker alone (y), one whose folder is refused (z) and two in
    // a row (w). In g_modulePath, %{inherit} stands for the value the variable had before, here
    // the core library folder.
    Arguments arguments{u"g_modulePath=%{inherit};/mods", u"x=a/%{g_tempPath}/b", u"y=%t%e%m%p%p%a%t%h",
                        u"z=[%p%r%e%f%s%p%a%t%h]", u"w=%s%t%a%r%t%u%p%p%a%t%h%s%t%a%r%t%u%p%p%a%t%h"};
    ASSERT_TRUE(Start(arguments));
    EXPECT_EQ(Value("x"), "x = a/%t%e%m%p%p%a%t%h/b") << "markers stay until the correction";
    // The registered list is still empty after the start; the correction fills it, as the lower
    // bound on the count further down confirms.
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), 0);
    ASSERT_TRUE(zelvo::CorrectConfigurationPlaceholders());
    EXPECT_EQ(Value("g_modulePath"), "g_modulepath = " + g_startup + "/corelibs;/mods");
    EXPECT_EQ(Value("x"), "x = a//tmp/fixture temp/b");
    EXPECT_EQ(Value("y"), "y = /tmp/fixture temp");
    EXPECT_EQ(Value("z"), "z = []") << "a folder that cannot be had gives the empty text";
    EXPECT_EQ(Value("w"), "w = " + g_startup + g_startup);
    EXPECT_EQ(Value("g_startupPath"), "g_startuppath = " + g_startup);
    EXPECT_GE(zelvo::PrivateGetConfigurationCount(), zelvo::GetConfigInitCount());
    zelvo::ConfigInit record{};
    // Valid indexes run from 0 to count - 1, so the two nearest values outside must be refused.
    EXPECT_FALSE(zelvo::PrivateGetConfiguration(-1, record));
    EXPECT_FALSE(zelvo::PrivateGetConfiguration(zelvo::PrivateGetConfigurationCount(), record));
    // The folder variables take the path defaults' folders and reach the application layer.
    EXPECT_EQ(Text(*reinterpret_cast<zelvo::String*>(&g_tempPath)), "/tmp/fixture temp");
    EXPECT_EQ(Text(*reinterpret_cast<zelvo::String*>(&g_prefsPath)), "");
    EXPECT_EQ(g_folderCalls, 1);
    EXPECT_EQ(g_configuredTemp, "/tmp/fixture temp");
    // The refused preferences folder still reaches the hook, as an empty Url and not as a skipped
    // call.
    EXPECT_EQ(g_configuredPrefs, "(empty)");
    zelvo::FreeConfigurationDatabase();

    // Configured folders win over those of FixtureUrl: the temporary folder is replaced, and the
    // preferences folder gets a value although the hook has none.
    Arguments overridden{u"g_tempPath=/tmp/mine", u"g_prefsPath=/tmp/prefs"};
    ASSERT_TRUE(Start(overridden));
    ASSERT_TRUE(zelvo::CorrectConfigurationPlaceholders());
    EXPECT_EQ(g_configuredTemp, "/tmp/mine");
    EXPECT_EQ(g_configuredPrefs, "/tmp/prefs");
}

// The usage text, the name in it replaced.
std::vector<std::string> Usage(const std::string& name)
{
    // Adjacent literals join, so each long sentence is a single output line. The name appears
    // twice, and the example line has index 4, which the category test relies on.
    return {":::: Help for Command Line ::::",
            "",
            "Command line values cannot contain spaces, otherwise quotation marks are necessary (either around the "
            "assigned value itself or the whole assignment). Command line parameters supersede values set by a "
            "configuration file or environment variable.",
            "",
            "Example usage: " + name +
                " g_threadCount=5 g_logfile=\"/Desktop/Main Drive/test.log\" g_diagnostic=true",
            "",
            "To reroute the console output to the current console use:",
            "start /b /wait \"parentconsole\" " + name,
            "In the console window type \"chcp 65001\" and choose the \"Lucida Console\" font in the terminal "
            "windows to get correct unicode characters printed.",
            "",
            "",
            ":::: Description of all parameters ::::",
            "",
            "// display regular help",
            "help",
            "",
            "// display specific help for development, controlling modules, registries or implementations",
            "help=[dev|module|extension|impl|all]",
            ""};
}

bool HoldsRun(const std::vector<std::string>& lines, const std::vector<std::string>& run)
{
    // The run must appear in order and without other lines between, which ties a description to
    // the option printed beneath it.
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

TEST_F(ConfigurationCompletion, HelpPrintsTheUsageAndTheChosenCategory)
{
    Arguments arguments{u"help=dev"};
    ASSERT_TRUE(Start(arguments));
    ASSERT_TRUE(zelvo::GetConfigurationHelpFlag());
    ASSERT_TRUE(zelvo::CorrectConfigurationPlaceholders());
    const zelvo::Int records = zelvo::GetConfigurationHelpRecordCount();
    EXPECT_GT(records, 0);
    {
        OutputCapture capture;
        // An empty program path makes the hook fail. The print must then write nothing and also
        // keep the records, or the real print below would have nothing to list.
        g_programPath.clear();
        zelvo::PrintCommandLineHelp();
        EXPECT_TRUE(OutputCapture::Lines().empty()) << "no application Url: nothing";
        EXPECT_EQ(zelvo::GetConfigurationHelpRecordCount(), records);
    }
    g_programPath = Folder() + "/tollivant";
    OutputCapture capture;
    zelvo::PrintCommandLineHelp();
    const std::vector<std::string> lines = OutputCapture::Take();
    const std::vector<std::string> usage = Usage("tollivant");
    // Checked first because the next comparison steps usage.size() lines into the output and would
    // run past the end of a shorter one.
    ASSERT_GE(lines.size(), usage.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + zelvo::Int(usage.size())), usage);
    EXPECT_TRUE(HoldsRun(lines, {"// disable any configuration file (can only be set by command line)",
                                 "g_disableConfigFile=[true|false] (default false)", ""}));
    EXPECT_TRUE(HoldsRun(lines, {"// switch the fixture", "g_helpFixtureSwitch=[true|false] (default true)", ""}));
    EXPECT_TRUE(HoldsRun(lines, {"// a limit", "// in two lines",
                                 "g_helpFixtureLimit=[0..9223372036854775807] (default 5)", ""}));
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line.find("g_helpFixtureCount"), std::string::npos) << "category 0 is not listed";
        EXPECT_EQ(line.find("g_helpFixtureModule"), std::string::npos) << "category 2 is not listed";
    }
    // A successful print uses up the records, unlike the failed one above.
    EXPECT_EQ(zelvo::GetConfigurationHelpRecordCount(), 0);
    zelvo::PrintCommandLineHelp();
    EXPECT_EQ(OutputCapture::Take(), usage) << "a second print finds the table empty";
}

TEST_F(ConfigurationCompletion, HelpCategoriesAndTheQuotedName)
{
    struct Row
    {
        std::u16string word;
        std::vector<std::string> listed;
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {u"help", {"g_helpFixtureCount=[0..2048] (default 0)"}, {"g_helpFixtureSwitch=", "g_helpFixtureModule="}},
        {u"help=module", {"g_helpFixtureModule=[true|false] (default false)"}, {"g_helpFixtureCount="}},
        {u"help=all",
         {"g_helpFixtureCount=[0..2048] (default 0)", "g_helpFixtureSwitch=[true|false] (default true)",
          "g_helpFixtureModule=[true|false] (default false)"},
         {}},
    };
    g_programPath = Folder() + "/my program";
    for (const Row& row : rows)
    {
        Arguments arguments{row.word};
        ASSERT_TRUE(Start(arguments));
        OutputCapture capture;
        zelvo::PrintCommandLineHelp();
        const std::vector<std::string> lines = OutputCapture::Take();
        const std::string word = zelvotest::Narrow(row.word.c_str());
        // The 30 characters are 15 for "Example usage: ", 12 for the name with its quotation marks
        // and 3 for " g_". The quotation marks are expected because this program name contains a
        // space.
        EXPECT_EQ(lines.at(4).substr(0, 30), "Example usage: \"my program\" g_") << word;
        // Holds the position of each wanted line in the order of the row. For help=all that order
        // is category 0, 1, 2, so rising positions show that the groups are not mixed.
        std::vector<size_t> at;
        for (const std::string& wanted : row.listed)
        {
            const auto found = std::find(lines.begin(), lines.end(), wanted);
            EXPECT_NE(found, lines.end()) << word << ": " << wanted;
            at.push_back(size_t(found - lines.begin()));
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << word << ": the categories follow one another";
        // Searching backwards from position 0 can match only at the start of the line, so a name
        // inside a description does not count.
        for (const std::string& line : lines)
            for (const std::string& absent : row.absent)
                EXPECT_NE(line.rfind(absent, 0), 0u) << word << ": " << line;
        // The loop starts the database again for the next row, while TearDown runs once after all
        // of them. Entries and help records must therefore go here.
        zelvo::FreeConfigurationDatabase();
        zelvo::ClearConfigurationHelpTable();
    }
}

std::string WarningsOf(const std::vector<OutputCapture::Line>& lines)
{
    std::string text;
    for (const OutputCapture::Line& line : lines)
        text += line.text + "\n";
    return text;
}

TEST_F(ConfigurationCompletion, ValidationReportsWhatNothingAccepted)
{
    // The process id keeps test processes running at the same time from sharing the file.
    const std::string existing = "/tmp/zelvo_validation_" + std::to_string(::getpid()) + ".txt";
    // The unnamed stream closes at the end of this statement, so the file exists in full before
    // the start looks at the arguments.
    std::ofstream(existing) << "x";
    WriteResource("config.txt", "fromfileandenv=1\n");
    // FROMFILEANDENV is also in the configuration file and is reported; ONLYENV is in the
    // environment alone and must pass silently. The null pointer ends the block.
    const char* block[] = {"ONLYENV=1", "FROMFILEANDENV=2", nullptr};
    zelvo::SetConfigurationEnvironmentBlock(block);
    // Three arguments must be reported: text for a number, -3 below the minimum of 0, and a name
    // nobody registered. The other three must not: nogui, the path of an existing file, and a
    // valid switch.
    Arguments arguments{u"-g_helpFixtureCount=abc", u"-g_helpFixtureLimit=-3", u"-foo=1", u"nogui",
                        Widen(existing), u"-g_helpFixtureSwitch=true"};
    ASSERT_TRUE(Start(arguments));
    {
        OutputCapture capture;
        zelvo::ValidateCommandLineArguments();
        const std::vector<OutputCapture::Line> lines = OutputCapture::Entries();
        const std::string all = WarningsOf(lines);
        ASSERT_GE(lines.size(), 2u) << all;
        EXPECT_EQ(lines.front().text, "");
        EXPECT_EQ(lines.back().text, "");
        // Requires the warning at the start of the line and the reporting source file's name in
        // that same line.
        auto holds = [&](const std::string& text)
        {
            for (const OutputCapture::Line& line : lines)
                if (line.text.rfind("WARNING: " + text, 0) == 0 && line.text.find("configdatabase_help.cpp(") !=
                                                                        std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(holds("Unknown parameter \"abc\" for command line argument \"g_helpfixturecount\"")) << all;
        EXPECT_TRUE(holds("Parameter \"-3\" for command line argument \"g_helpfixturelimit\" out of range")) << all;
        EXPECT_TRUE(holds("Unknown command line argument \"foo\"")) << all;
        EXPECT_TRUE(holds("Unknown environment variable \"fromfileandenv\"")) << all;
        EXPECT_EQ(all.find("nogui"), std::string::npos) << all;
        EXPECT_EQ(all.find("zelvo_validation_"), std::string::npos) << all;
        EXPECT_EQ(all.find("onlyenv"), std::string::npos) << all;
        EXPECT_EQ(all.find("g_helpfixtureswitch"), std::string::npos) << all;
        EXPECT_EQ(all.find("g_temppath"), std::string::npos) << all;
    }
    zelvo::FreeConfigurationDatabase();
    // The same faulty arguments again, so the silence comes from the flag and not from a lack of
    // problems.
    ASSERT_TRUE(Start(arguments, false));
    {
        OutputCapture capture;
        zelvo::PrintConfigurationListings();
        EXPECT_TRUE(OutputCapture::Lines().empty()) << "reportProblems off: nothing at all";
    }
    std::filesystem::remove(existing);
}

TEST_F(ConfigurationCompletion, FullListing)
{
    WriteResource("config.txt", "g_helpFixtureCount=4\n");
    const char* block[] = {"SOMEVAR=x", nullptr};
    zelvo::SetConfigurationEnvironmentBlock(block);
    Arguments arguments{u"-g_helpFixtureCount=8", u"g_outputConfiguration=true", u"g_outputUnknownConfiguration=0"};
    ASSERT_TRUE(Start(arguments));
    EXPECT_EQ(g_helpFixtureCount, 8);
    ASSERT_TRUE(zelvo::CorrectConfigurationPlaceholders());
    OutputCapture capture;
    zelvo::PrintConfigurationListings();
    const std::vector<std::string> lines = OutputCapture::Take();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Full list of all configuration database entries:");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "g_helpfixturecount = 8 (command line argument)"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("g_helpfixturecount", 0) == 0; }),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "g_modulepath = " + g_startup + "/corelibs (application value)"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "somevar = x (environment variable)"), 1);
    // The variable keeps the configured 8 after the test, so its default is put back for later
    // ones.
    g_helpFixtureCount = 0;
}

TEST_F(ConfigurationCompletion, OriginNames)
{
    struct Row
    {
        zelvo::Int32 origin;
        const char* name;
    };
    // Origins 0 to 3 have their own names; the values just outside on both sides and a distant one
    // fall back to the name of 0.
    const Row rows[] = {
        {0, "application value"},     {1, "configuration file value"}, {2, "environment variable"},
        {3, "command line argument"}, {4, "application value"},        {-1, "application value"},
        {77, "application value"},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(zelvo::GetConfigurationOriginName(row.origin), row.name) << row.origin;

    // The listing names an entry of another origin the same way.
    Arguments arguments{u"g_outputConfiguration=true"};
    ASSERT_TRUE(Start(arguments));
    zelvo::ConfigurationEntry* entry = zelvo::AddConfigurationEntry("g_otherorigin", -1);
    ASSERT_NE(entry, nullptr);
    const char16_t value[] = u"5";
    ASSERT_TRUE(zelvo::SetConfigurationEntryValue(entry, reinterpret_cast<const zelvo::Utf16Char*>(value), 1));
    // Set by hand to a number without a name, so that the listing has to take the same fallback as
    // the direct calls above.
    entry->origin = 9;
    OutputCapture capture;
    zelvo::ListConfiguration();
    const std::vector<std::string> lines = OutputCapture::Take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "g_otherorigin = 5 (application value)"), 1);
}

} // namespace
