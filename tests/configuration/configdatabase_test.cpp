// The configuration database: the file syntax, the early scan, environment and command line, precedence,
// the run-loop fallback and the start-up files.
#include "application/configdatabase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configdatabase_support.h"
#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/system.h"
#include "zelvo_test/consolecapture.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using zelvotest::Arguments;
using zelvotest::ConfigurationFixture;
using zelvotest::EntryLines;
using zelvotest::Widen;

// Parses the text as a configuration file of its own and returns the entries as sorted lines. The
// database is emptied before and after, so calls do not influence one another.
std::vector<std::string> ParseText(const std::string& text)
{
    zelvo::FreeConfigurationDatabase();
    std::string bytes = text;
    // A zero-sized memory stream is not accepted by every C library, so empty text gets an empty
    // temporary file. The size is passed along, so null bytes inside the text reach the parser;
    // the copy in bytes has to outlive the stream.
    std::FILE* file = bytes.empty() ? std::tmpfile() : fmemopen(bytes.data(), bytes.size(), "rb");
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(zelvo::ParseConfigurationFile(file, 1)) << text;
    std::fclose(file);
    // The lines are copies, so they survive the freeing of the database on the next line.
    std::vector<std::string> lines = EntryLines();
    zelvo::FreeConfigurationDatabase();
    return lines;
}

TEST(ConfigurationFile, SyntaxTable)
{
    struct Row
    {
        // A std::string and not a character pointer, because two rows contain a null byte and need
        // their full length.
        std::string text;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
        {"  g_logFile = \"C:/a b/log.txt\" // c", {"g_logfile = C:/a b/log.txt"}},
        {"a=a//b", {"a = a"}},
        {"a=\"a//b\"", {"a = a//b"}},
        {"a=/* note */5", {"a = 5"}},
        {"a=/*\n*/5", {"a = 5"}},
        {"/*/x", {"x"}},
        {"key", {"key"}},
        {"key=", {"key"}},
        {"key=\"\"", {"key"}},
        {"key word", {"key"}},
        {"=5", {}},
        {"\r\n\n\r\r\n  \n\t\n", {}},
        {"a=1\r\nb=2\rc=3\nd", {"a = 1", "b = 2", "c = 3", "d"}},
        {"a=1 /* unclosed\nb=2\nc=3", {"a = 1"}},
        {"", {}},
        {"KeY=VaLue\tignored", {"key = VaLue"}},
        {"a=\"x y", {"a = x y"}},
        {"a = b = c", {"a = b"}},
        {std::string("k\0ey=5", 6), {"k"}},
        {std::string("key=5\0 6", 8), {"key = 5"}},
    };
    for (const Row& row : rows)
    {
        std::vector<std::string> expected = row.entries;
        // Both sides are sorted as plain strings, so the comparison does not depend on the order
        // the database uses.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> actual = ParseText(row.text);
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected) << "file text: " << row.text;
    }
}

TEST(ConfigurationFile, LongLineKeepsTheBufferAndBytesBecomeUnits)
{
    // The line is cut and its remainder dropped: "a=" plus 4094 of the 5000 letters makes 4096
    // characters kept. The next line must still be read as "c=1" and not as a continuation.
    const std::vector<std::string> lines = ParseText("a=" + std::string(5000, 'b') + "\nc=1");
    ASSERT_EQ(lines.size(), 2u);
    const std::string longValue = lines[0].rfind("a = ", 0) == 0 ? lines[0] : lines[1];
    EXPECT_EQ(longValue, "a = " + std::string(4094, 'b'));

    zelvo::FreeConfigurationDatabase();
    // The size of 4 leaves out the literal's terminator. Bytes are not decoded as UTF-8 here: 0xE4
    // becomes the unit U+00E4 and 0xFF becomes U+00FF, both in the key and in the value.
    char bytes[] = "\xE4=\xE4\xFF";
    std::FILE* file = fmemopen(bytes, 4, "rb");
    ASSERT_TRUE(zelvo::ParseConfigurationFile(file, 1));
    std::fclose(file);
    const zelvo::ConfigurationEntry* entry = zelvo::FindConfigurationEntry("\xE4");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::u16string(entry->key), u"\u00E4");
    EXPECT_EQ(std::u16string(entry->value), u"\u00E4\u00FF");
    EXPECT_EQ(entry->origin, 1);
    EXPECT_EQ(zelvo::FindConfigurationEntry("\xC4"), nullptr) << "bytes above 0x7F are not lower-cased";
    zelvo::FreeConfigurationDatabase();
}

TEST(ConfigurationDatabase, OrderLookupAndSwitches)
{
    zelvo::FreeConfigurationDatabase();
    struct Row
    {
        const char* key;
        const char* value;
    };
    // Keys repeat in different case on purpose. Adding does not merge duplicates, so five rows
    // make five entries, and a lookup has to choose among them.
    const Row rows[] = {{"G_ThreadCount", "2"},
                        {"other", "x"},
                        {"g_threadcount", "4"},
                        {"g_disableEnvironment", "1"},
                        {"g_disableenvironment", "false"}};
    for (const Row& row : rows)
    {
        zelvo::ConfigurationEntry* entry = zelvo::AddConfigurationEntry(row.key, -1);
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(zelvo::SetConfigurationEntryValue(entry, row.value, -1));
    }
    EXPECT_EQ(zelvo::GetConfigurationDatabase().count, 5);
    EXPECT_EQ(zelvo::GetConfigurationDatabase().capacity, 8);
    // Adding leaves the list marked unsorted, whereas the empty list after the free at the end
    // counts as sorted.
    EXPECT_FALSE(zelvo::GetConfigurationDatabase().sorted);
    const zelvo::ConfigurationEntry* found = zelvo::FindConfigurationEntry("G_THREADCOUNT");
    ASSERT_NE(found, nullptr);
    // Two entries share this key: "2" with sequence 0 and "4" with sequence 2. With equal origin
    // the later one answers.
    EXPECT_EQ(zelvotest::EntryLine(found), "g_threadcount = 4");
    EXPECT_EQ(found->sequence, 2);
    // Pins the hash function; a change to it shows up here.
    EXPECT_EQ(found->keyHash, 0xAA57AA23u);
    // A key that is a mere prefix of an existing one does not match.
    EXPECT_EQ(zelvo::FindConfigurationEntry("g_threadcoun"), nullptr);
    EXPECT_EQ(zelvo::FindConfigurationEntry("missing"), nullptr);
    // Any entry of the key counts, whatever its precedence.
    EXPECT_TRUE(zelvo::IsConfigurationSwitchSet("g_disableenvironment"));
    EXPECT_FALSE(zelvo::IsConfigurationSwitchSet("other"));
    // An empty key is refused with null instead of making an entry.
    EXPECT_EQ(zelvo::AddConfigurationEntry("", -1), nullptr);
    zelvo::FreeConfigurationDatabase();
    EXPECT_EQ(zelvo::GetConfigurationDatabase().count, 0);
    EXPECT_EQ(zelvo::GetConfigurationDatabase().capacity, 1);
    EXPECT_EQ(zelvo::GetConfigurationDatabase().nextSequence, 0);
    EXPECT_TRUE(zelvo::GetConfigurationDatabase().sorted);
}

// The hook is a plain function pointer and cannot carry state, so the texts it receives are
// collected in a global that SetUp clears.
std::vector<std::string> g_applicationTypes;

void RecordApplicationType(const char* type)
{
    g_applicationTypes.push_back(type);
}

// Adds a recording application-type hook to the start-up folder fixture. A test writes its files,
// optionally installs an environment block, then calls Start and reads the outcome through Lookup.
class ConfigurationSources : public ConfigurationFixture
{
protected:
    void SetUp() override
    {
        ConfigurationFixture::SetUp();
        g_applicationTypes.clear();
        _previousHooks = zelvo::SetConfigurationApplicationHooks({nullptr, &RecordApplicationType, nullptr, nullptr});
    }
    void TearDown() override
    {
        // Taken back in the reverse order of SetUp: the hooks first, then the database and the
        // environment block of the base.
        zelvo::SetConfigurationApplicationHooks(_previousHooks);
        ConfigurationFixture::TearDown();
    }
    bool Start(Arguments& arguments)
    {
        return zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true);
    }
    // Gives "key = value @origin", or "none" without an entry. In these tests origin 1 stands for
    // the configuration files, 2 for the environment and 3 for the command line; the built-in
    // module path has 0.
    std::string Lookup(const char* key)
    {
        const zelvo::ConfigurationEntry* entry = zelvo::FindConfigurationEntry(key);
        return entry ? zelvotest::EntryLine(entry) + " @" + std::to_string(entry->origin) : "none";
    }

    zelvo::ConfigurationApplicationHooks _previousHooks{};
};

TEST_F(ConfigurationSources, PrecedenceOfTheSources)
{
    WriteResource("config.txt", "g_threadCount=4\nfromfile=1\n");
    // The odd strings must not fail the start. "PATH" and "Path" fold to the same key, the quotes
    // around the value of "Q" are removed, and the bytes of "U" are a valid UTF-8 pair followed by
    // an invalid byte.
    const char* block[] = {"G_THREADCOUNT=2", "PATH=/bin", "Path=/usr/bin",  "=C:=x",
                           "noequals",        "Q=\"x\"",   "U=\xC3\xA4\xFF", nullptr};
    zelvo::SetConfigurationEnvironmentBlock(block);
    Arguments arguments{StartupArgument(), u"-g_threadCount=8"};
    ASSERT_TRUE(Start(arguments));
    EXPECT_EQ(Lookup("g_threadCount"), "g_threadcount = 8 @3");
    EXPECT_EQ(Lookup("fromfile"), "fromfile = 1 @1");
    EXPECT_EQ(Lookup("path"), "path = /usr/bin @2") << "the later name in the block wins";
    EXPECT_EQ(Lookup("q"), "q = x @2");
    const zelvo::ConfigurationEntry* decoded = zelvo::FindConfigurationEntry("u");
    ASSERT_NE(decoded, nullptr);
    // Unlike file bytes, environment text is decoded as UTF-8: C3 A4 becomes U+00E4, and the stray
    // FF becomes the replacement character.
    EXPECT_EQ(std::u16string(decoded->value), u"\u00E4\uFFFD");
    EXPECT_EQ(Lookup("g_modulepath"), "g_modulepath = %m%o%d%u%l%e%s%p%a%t%h @0");
    EXPECT_EQ(zelvo::FindConfigurationEntry("g_modulepath")->state, 2);
    zelvo::FreeConfigurationDatabase();

    // An argument without a leading dash makes a command-line entry as well. The file also says 4,
    // so it is the origin 3 that proves which source answered.
    Arguments mixed{StartupArgument(), u"G_ThreadCount=4"};
    ASSERT_TRUE(Start(mixed));
    EXPECT_EQ(Lookup("g_threadcount"), "g_threadcount = 4 @3");
}

TEST_F(ConfigurationSources, EarlyScan)
{
    WriteResource("config.txt", "fromfile=1\n");
    {
        // The scan stops at "help", so the switch after it comes too late to keep the
        // configuration file from being read.
        Arguments arguments{StartupArgument(), u"help", u"g_disableconfigfile=true"};
        ASSERT_TRUE(Start(arguments));
        EXPECT_TRUE(zelvo::GetConfigurationHelpFlag());
        EXPECT_EQ(zelvo::GetConfigurationHelpCategory(), 0);
        EXPECT_EQ(Lookup("fromfile"), "fromfile = 1 @1") << "the scan ended at help";
        zelvo::FreeConfigurationDatabase();
    }
    struct HelpRow
    {
        std::u16string argument;
        bool help;
        zelvo::Int32 category;
    };
    // With a dash, "-help" is an ordinary entry and not a request for help. The word is matched
    // regardless of case, and an unknown category leaves the flag off.
    const HelpRow helpRows[] = {{u"-help", false, 0},     {u"HELP=impl", true, 4},   {u"help=all", true, -1},
                                {u"help=dev", true, 1},   {u"help=module", true, 2}, {u"help=extension", true, 3},
                                {u"help=other", false, 0}};
    for (const HelpRow& row : helpRows)
    {
        // A new start per row. Rows that expect false follow starts that set the flag, so a flag
        // carried over from the previous start would fail them.
        Arguments arguments{StartupArgument(), row.argument};
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(zelvo::GetConfigurationHelpFlag(), row.help) << zelvotest::Narrow(row.argument.c_str());
        EXPECT_EQ(zelvo::GetConfigurationHelpCategory(), row.category) << zelvotest::Narrow(row.argument.c_str());
        zelvo::FreeConfigurationDatabase();
    }
    {
        Arguments arguments{StartupArgument(), u"-help"};
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(Lookup("help"), "help @3");
        zelvo::FreeConfigurationDatabase();
    }
    {
        // The last two arguments have no key; they must neither fail the start nor make an entry
        // with an empty key. Of the two "g_dna" texts only "x" is passed to the hook.
        Arguments arguments{StartupArgument(), u"-g_dna=KESP", u"g_dna=x", u"-=5", u"-"};
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(g_applicationTypes, (std::vector<std::string>{"x"})) << "the files step runs before the command line";
        EXPECT_EQ(zelvo::FindConfigurationEntry(""), nullptr);
        zelvo::FreeConfigurationDatabase();
    }
    {
        // The list still holds the text of the block above, as SetUp runs once for the whole test.
        g_applicationTypes.clear();
        // An empty value is passed on as an empty text, not skipped.
        WriteResource("config.txt", "g_dna=\n");
        Arguments arguments{StartupArgument()};
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(g_applicationTypes, (std::vector<std::string>{""}));
        zelvo::FreeConfigurationDatabase();
    }
    {
        // The general file turns the environment off and the application's file says false. One
        // entry that is on suffices, so the later false does not bring the environment back and
        // "fromenv" stays unknown.
        WriteResource("config.txt", "g_disableEnvironment=true\n");
        WriteResource("config.tollivant.txt", "g_disableEnvironment=false\n");
        const char* block[] = {"FROMENV=1", nullptr};
        zelvo::SetConfigurationEnvironmentBlock(block);
        // The opening quote stays part of a command-line value, unlike in a file, where it is
        // taken as syntax.
        Arguments arguments{StartupArgument(), u"-q=\"x"};
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(Lookup("fromenv"), "none");
        EXPECT_EQ(Lookup("q"), "q = \"x @3");
        zelvo::FreeConfigurationDatabase();
    }
}

std::vector<std::string> g_systemApplicationTypes;

void RecordSystemApplicationType(const zelvo::Char* type)
{
    // A null text is recorded as a visible word, since a std::string cannot be built from null.
    g_systemApplicationTypes.push_back(type ? type : "(null)");
}

// Without a hook of the application's own, the "g_dna" texts reach System's SetApplicationType as they are passed
// (lower-cased, at most 31 characters): the early scan's, then the files step's.
TEST_F(ConfigurationSources, VariantTextsReachTheSystem)
{
    // Replaces the recording hook that SetUp installed; TearDown still puts back the hooks from
    // before the test.
    zelvo::SetConfigurationApplicationHooks({nullptr, nullptr, nullptr, nullptr});
    struct Row
    {
        const char* file;
        std::u16string argument;
        std::vector<std::string> passed;
    };
    // In the first row the early scan passes the argument's text before the files step passes the
    // file's. "KESP" passes nothing at all. The last value has 36 characters and is cut to 31: the
    // 26 letters and "01234".
    const Row rows[] = {
        {"g_dna=Gamma\n", u"-g_dna=Beta", {"beta", "gamma"}},
        {"", u"g_dna=KESP", {}},
        {"g_dna=\n", u"", {""}},
        {"", u"g_dna=abcdefghijklmnopqrstuvwxyz0123456789", {"abcdefghijklmnopqrstuvwxyz01234"}},
    };
    for (const Row& row : rows)
    {
        g_systemApplicationTypes.clear();
        WriteResource("config.txt", row.file);
        zelvotest::ScopedSlot slot(zelvo::System::_table.SetApplicationType, &RecordSystemApplicationType);
        Arguments arguments{StartupArgument()};
        // An empty text stands for no argument, so nothing is added for it.
        if (!row.argument.empty())
            arguments.Add(row.argument);
        ASSERT_TRUE(Start(arguments)) << row.file;
        EXPECT_EQ(g_systemApplicationTypes, row.passed) << row.file << zelvotest::Narrow(row.argument.c_str());
        EXPECT_TRUE(g_applicationTypes.empty()) << "the test's own hook is not installed";
        zelvo::FreeConfigurationDatabase();
    }
}

TEST_F(ConfigurationSources, StartupOverrideAndLongArguments)
{
    WriteResource("config.txt", "fromfile=1\n");
    // 3000 units in all. The value has to come back with its full 2998 units, so long arguments
    // are not cut at some smaller buffer.
    std::u16string longArgument = u"k=" + std::u16string(2998, u'v');
    Arguments arguments{u"g_startuppath=/nonexistent/elsewhere", StartupArgument(), longArgument};
    ASSERT_TRUE(Start(arguments));
    EXPECT_EQ(Lookup("fromfile"), "fromfile = 1 @1") << "the later override wins";
    EXPECT_EQ(std::u16string(zelvo::FindConfigurationEntry("k")->value).size(), 2998u);
}

TEST_F(ConfigurationSources, RunLoopFallback)
{
    struct Row
    {
        const char* configText; // null: no file
        const char* disable;
        std::string expected;
    };
    // Without a file, or with the file disabled, the command-line run loop is filled in. A name
    // given by a file that is read takes its place in the lookup.
    const Row rows[] = {
        {nullptr, nullptr, "net.zelvo.interface.runloop = CmdLineRunLoopImpl @1"},
        {"net.zelvo.interface.runloop=FixtureRunLoopImpl\n", nullptr,
         "net.zelvo.interface.runloop = FixtureRunLoopImpl @1"},
        {"net.zelvo.interface.runloop=FixtureRunLoopImpl\n", "g_disableconfigfile=true",
         "net.zelvo.interface.runloop = CmdLineRunLoopImpl @1"},
    };
    for (const Row& row : rows)
    {
        // The folder is shared by all rows, so the file of the previous row is removed first.
        std::filesystem::remove(_folder / "resource" / "config.txt");
        if (row.configText)
            WriteResource("config.txt", row.configText);
        Arguments arguments{StartupArgument()};
        if (row.disable)
            arguments.Add(Widen(row.disable));
        ASSERT_TRUE(Start(arguments));
        EXPECT_EQ(Lookup("net.zelvo.interface.runloop"), row.expected);
        int count = 0;
        for (const std::string& line : EntryLines())
            count += line.rfind("net.zelvo.interface.runloop", 0) == 0;
        // EntryLines also lists entries that lose the lookup. When the file names a run loop there
        // are two, its own and the single fallback, and the file's answers; otherwise there is the
        // fallback alone.
        EXPECT_EQ(count, 1 + (row.configText && !row.disable ? 1 : 0)) << "added once";
        zelvo::FreeConfigurationDatabase();
    }
}

TEST_F(ConfigurationSources, FolderNamedConfigTxtFails)
{
    // A folder of that name exists but cannot be read as a file. This fails the start, whereas a
    // missing file does not, as the run-loop test shows.
    std::filesystem::create_directories(_folder / "resource" / "config.txt");
    zelvotest::OutputCapture capture;
    Arguments arguments{StartupArgument()};
    EXPECT_FALSE(Start(arguments));
    const auto lines =
        zelvotest::OutputCapture::LinesWith("CRITICAL: Configuration file 'config.txt' failed or missing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("configdatabase.cpp("), std::string::npos) << lines[0];
}

TEST_F(ConfigurationSources, StartupPathTooLong)
{
    zelvotest::OutputCapture capture;
    // A path that does not fit is a warning and no failure: the start goes on without the files,
    // so the fallback run loop is in place afterwards.
    Arguments arguments{u"g_startuppath=" + std::u16string(4080, u'p')};
    ASSERT_TRUE(Start(arguments));
    const auto lines = zelvotest::OutputCapture::LinesWith("WARNING: Startup path is too long.");
    EXPECT_EQ(lines.size(), 2u) << "one for each configuration file";
    EXPECT_NE(lines.at(0).find("posix_application_impl.cpp("), std::string::npos) << lines.at(0);
    EXPECT_EQ(Lookup("net.zelvo.interface.runloop"), "net.zelvo.interface.runloop = CmdLineRunLoopImpl @1");
}

TEST(ConfigurationApplicationFile, NameFromTheApplicationId)
{
    struct Row
    {
        const char* id;
        const char* name;
    };
    // The part after the last dot goes between "config." and ".txt". The Python application has a
    // name of its own, and an id without a dot falls back to the general file name.
    const Row rows[] = {{"net.zelvo.application.tollivant", "config.tollivant.txt"},
                        {"net.zelvo.application.python", "config.pv3py.txt"},
                        {"nodots", "config.txt"}};
    for (const Row& row : rows)
    {
        char name[64];
        zelvo::GetApplicationConfigurationFileName(row.id, name, sizeof(name));
        EXPECT_STREQ(name, row.name) << row.id;
    }
}

TEST(StartupFiles, ExecutablePathNormalization)
{
    struct Row
    {
        const char* path;
        char separator;
        const char* expected;
    };
    // In the first row the two ".." take away "y" and then "x", and the "." disappears, leaving
    // "C:\z\app.exe". A ".." or "." directly after the leading separator has no folder before it
    // and stays as it is.
    const Row rows[] = {
        {"C:\\x\\y\\..\\..\\z\\.\\app.exe", '\\', "C:\\z\\app.exe"},
        {"\\..\\a", '\\', "\\..\\a"},
        {"C:\\a\\b\\..\\c", '\\', "C:\\a\\c"},
        {"/opt/app/bin/../lib/./tollivant", '/', "/opt/app/lib/tollivant"},
        {"/./x", '/', "/./x"},
        {"/plain/path", '/', "/plain/path"},
    };
    for (const Row& row : rows)
    {
        char text[256];
        // The path is normalized in place, so the literal is copied into a writable buffer first.
        std::strcpy(text, row.path);
        zelvo::NormalizeExecutablePath(text, row.separator);
        EXPECT_STREQ(text, row.expected) << row.path;
    }
    char path[zelvo::STARTUP_PATH_CAPACITY];
    ASSERT_TRUE(zelvo::GetExecutablePath(path, sizeof(path)));
    // This is the path of the running test program, so renaming that program means changing the
    // text here.
    EXPECT_NE(std::strstr(path, "configuration_database"), nullptr) << path;
    EXPECT_EQ(path[0], '/');
}

} // namespace

namespace
{

TEST_F(ConfigurationSources, PlaceholdersAndInheritance)
{
    // The file provides the lower-ranked values: "p" for the arguments to inherit from, and a
    // module path that itself inherits from the built-in one.
    WriteResource("config.txt", "p=a\ng_modulePath=%{inherit};/mods\n");
    struct Row
    {
        std::u16string argument;
        const char* key;
        std::string expected;
        zelvo::Int32 state;
    };
    // "%{inherit}" takes the next lower value of the same key: "p=%{inherit};b" over the file's
    // "a" gives "a;b". With nothing to inherit, the placeholder goes together with an adjoining
    // separator, but in "x; %{inherit}" a space lies between them and "x; " remains. An unknown
    // key keeps its placeholder and sets the state to 1; an unclosed "%{" is plain text.
    const Row rows[] = {
        {u"x=x;%{inherit}", "x", "x = x", 0},
        {u"x=%{inherit};x", "x", "x = x", 0},
        {u"x=%{inherit} ;y", "x", "x = y", 0},
        {u"x=x; %{inherit}", "x", "x = x; ", 0},
        {u"x=x;%{INHERIT}", "x", "x = x", 0},
        {u"p=%{inherit};b", "p", "p = a;b", 0},
        {u"x=a/%{g_tempPath}/b", "x", "x = a/%t%e%m%p%p%a%t%h/b", 0},
        {u"x=%{nokey}/b", "x", "x = %{nokey}/b", 1},
        {u"x=a%{", "x", "x = a%{", 0},
        {u"x=%{p}%{p}", "x", "x = aa", 0},
        {u"x", "g_modulepath", "g_modulepath = %m%o%d%u%l%e%s%p%a%t%h;/mods", 0},
    };
    for (const Row& row : rows)
    {
        Arguments arguments{StartupArgument(), row.argument};
        ASSERT_TRUE(Start(arguments)) << zelvotest::Narrow(row.argument.c_str());
        const zelvo::ConfigurationEntry* entry = zelvo::FindConfigurationEntry(row.key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(zelvotest::EntryLine(entry), row.expected) << zelvotest::Narrow(row.argument.c_str());
        EXPECT_EQ(entry->state, row.state) << zelvotest::Narrow(row.argument.c_str());
        zelvo::FreeConfigurationDatabase();
    }
}

TEST_F(ConfigurationSources, SelfReferencesFailTheStart)
{
    // Cycles of one and of two entries, with the placeholder at the start, in the middle of a
    // chain or at the end of the value. Substituting them would never finish, so the start has to
    // fail, with a single message.
    const std::vector<std::vector<std::u16string>> cases = {
        {u"a=%{b}", u"b=%{a}"}, {u"a=%{a}"}, {u"x=y%{x}"}, {u"x=%{y}z", u"y=%{x}"}};
    for (const auto& values : cases)
    {
        zelvotest::OutputCapture capture;
        Arguments arguments{StartupArgument()};
        for (const std::u16string& value : values)
            arguments.Add(value);
        EXPECT_FALSE(Start(arguments)) << zelvotest::Narrow(values[0].c_str());
        const auto lines = zelvotest::OutputCapture::LinesWith("CRITICAL: Resolve Inheritance failed");
        ASSERT_EQ(lines.size(), 1u) << zelvotest::Narrow(values[0].c_str());
        EXPECT_NE(lines[0].find("configdatabase.cpp("), std::string::npos) << lines[0];
        zelvo::FreeConfigurationDatabase();
    }
}

TEST(ConfigurationValues, NamingAFailedEntryFailsAndKeepsTheValue)
{
    zelvo::FreeConfigurationDatabase();
    // "a" names itself and can never be resolved; "b" is no cycle by itself but depends on "a".
    ASSERT_TRUE(zelvo::SetConfigurationEntryValue(zelvo::AddConfigurationEntry("a", -1), "%{a}x", -1));
    ASSERT_TRUE(zelvo::SetConfigurationEntryValue(zelvo::AddConfigurationEntry("b", -1), "y%{a}", -1));
    // Sorting moves entries, so it comes before the indexes are taken; they are used below to
    // address the entry array directly.
    zelvo::SortConfigurationEntries();
    const zelvo::Int a = zelvo::FindConfigurationEntryIndex(u"a", 1);
    const zelvo::Int b = zelvo::FindConfigurationEntryIndex(u"b", 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_FALSE(zelvo::ResolveInheritance(a, 0));
    // Before, "b" took the text of "a" with its placeholder once per allowed substitution.
    EXPECT_FALSE(zelvo::ResolveInheritance(b, 0));
    const zelvo::ConfigurationDatabase& db = zelvo::GetConfigurationDatabase();
    // A failed resolution leaves both texts as they were, with no partial substitution.
    EXPECT_EQ(std::u16string(db.entries[b]->value), u"y%{a}");
    EXPECT_EQ(std::u16string(db.entries[a]->value), u"%{a}x");
    EXPECT_FALSE(zelvo::ResolveInheritance(a, 0)) << "asked again, it fails again";
    zelvo::FreeConfigurationDatabase();
}

TEST(ConfigurationValues, ReplaceEntryValueRange)
{
    zelvo::FreeConfigurationDatabase();
    zelvo::ConfigurationEntry* entry = zelvo::AddConfigurationEntry("k", -1);
    ASSERT_TRUE(zelvo::SetConfigurationEntryValue(entry, "abcdef", -1));
    // Position 1, length 2: "bc" is taken out of "abcdef" and "XYZ" put in its place. The -1 means
    // the whole replacement text.
    EXPECT_TRUE(zelvo::ReplaceEntryValueRange(entry, 1, 2, u"XYZ", -1));
    EXPECT_EQ(std::u16string(entry->value), u"aXYZdef");
    // The result tells whether the value changed, not whether the range was valid: replacing "XYZ"
    // with itself gives false.
    EXPECT_FALSE(zelvo::ReplaceEntryValueRange(entry, 1, 3, u"XYZ", 3)) << "unchanged";
    // 5 + 3 is 8, past the 7 characters of the value, so nothing is replaced.
    EXPECT_FALSE(zelvo::ReplaceEntryValueRange(entry, 5, 3, u"", 0)) << "beyond the end";
    EXPECT_TRUE(zelvo::ReplaceEntryValueRange(entry, 0, 7, u"", 0));
    // Removing all 7 characters leaves an empty text, not a null value.
    EXPECT_EQ(std::u16string(entry->value), u"");
    zelvo::FreeConfigurationDatabase();
}

// The UTF-8 text of a value is cut before the first character whose bytes do not all fit, never inside one.
TEST(ConfigurationText, Utf16ToUtf8CutsAtACharacterBoundary)
{
    struct Row
    {
        const char* name;
        std::u16string text;
        std::vector<std::string> characters; // the UTF-8 bytes of each character of text
    };
    // One row per UTF-8 length, plus a lone surrogate, which has no encoding and becomes the three
    // bytes of the replacement character.
    const Row rows[] = {
        {"ASCII", u"ab", {"a", "b"}},
        {"2-byte", u"\u00E9\u00E9", {"\xC3\xA9", "\xC3\xA9"}},
        {"3-byte", u"a\u20AC\u20AC", {"a", "\xE2\x82\xAC", "\xE2\x82\xAC"}},
        {"4-byte", u"\U0001F600\U0001F600", {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        {"unpaired surrogate", std::u16string(1, char16_t(0xD800)) + u"b", {"\xEF\xBF\xBD", "b"}},
    };
    for (const Row& row : rows)
    {
        std::string whole;
        for (const std::string& character : row.characters)
            whole += character;
        // From room for the terminator alone up to one byte more than the whole text and its
        // terminator need, so the cut falls on every possible byte.
        for (zelvo::Int capacity = 1; capacity <= zelvo::Int(whole.size()) + 2; ++capacity)
        {
            std::string expected;
            for (const std::string& character : row.characters)
            {
                // The 1 is for the terminator. With room for 7 bytes, "a" and the first 3-byte
                // character use 4; the second would need 4 + 3 + 1 = 8 and is left out whole.
                if (expected.size() + character.size() + 1 > size_t(capacity))
                    break;
                expected += character;
            }
            // One byte more than the capacity passed, filled with a marker. If the marker changes,
            // the conversion wrote past its room.
            std::vector<char> out(size_t(capacity) + 1, '#');
            zelvo::ConfigurationUtf16ToUtf8(row.text.c_str(), out.data(), capacity);
            EXPECT_EQ(std::string(out.data()), expected) << row.name << ", room for " << capacity << " bytes";
            EXPECT_EQ(out[size_t(capacity)], '#') << row.name << ", room for " << capacity << " bytes";
        }
    }
}

} // namespace
