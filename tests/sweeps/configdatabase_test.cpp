// Allocation-failure sweeps of the configuration database on a running object system, its heap function on the
// sweep's allocator: the start over a fixture start-up folder (both files, the environment and the command line;
// a failed start answers false and the free gives every block back), entries added past the first growths (a
// failed add adds nothing, a failed value keeps the old one), the queries with long keys and help records, the
// registration of the table's variables and the start's completion (path markers, string variables, the
// registered list and the configured folders).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../configuration/configdatabase_support.h"
#include "application/configdatabase.h"
#include "zelvo/allocator.h"
#include "zelvo/configinit.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::Arguments;
using zelvotest::SweepRun;

namespace fs = std::filesystem;

namespace
{

// The database's blocks on the calling thread's allocator (the sweep's), so that they are refused and counted.
void* SweepHeap(void* block, std::size_t size)
{
    // One function serves three requests: size 0 frees, a null block allocates, and anything else
    // resizes. The free must be tested first, or a release would reach the allocator as a resize
    // to 0.
    if (size == 0)
    {
        FreeAnyBlock(block);
        return nullptr;
    }
    AllocatorBase* allocator = GetThreadAllocator();
    return block ? allocator->Realloc(block, Int(size), nullptr) : allocator->Alloc(Int(size), false, nullptr);
}

// The application hook is a plain function pointer without a context argument, so the fixture's
// folder reaches FixtureUrl through this global.
std::string g_startup;
// The folders handed to the application layer, read once the run is over.
Url g_configuredTemp;
Url g_configuredPrefs;

// Stands in for the application's folder lookup. With g_startup "/tmp/x", PREFS_DIR gives
// "/tmp/x/prefs"; a kind without a case leaves the path empty and is answered with an
// illegal-state error.
Result<Url> FixtureUrl(APPLICATION_URLTYPE kind)
{
    std::string path;
    switch (kind)
    {
    case APPLICATION_URLTYPE::STARTUP_DIR:
        path = g_startup;
        break;
    case APPLICATION_URLTYPE::CORELIBS_DIR:
        path = g_startup + "/corelibs";
        break;
    case APPLICATION_URLTYPE::TEMP_DIR:
        path = g_startup + "/temp";
        break;
    case APPLICATION_URLTYPE::PREFS_DIR:
        path = g_startup + "/prefs";
        break;
    case APPLICATION_URLTYPE::APPLICATION:
        path = g_startup + "/tollivant";
        break;
    default:
        break;
    }
    if (path.empty())
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    String text;
    Result<void> set = text.SetCString(path.c_str());
    // The text is built while a sweep may be refusing memory, so a failure here is passed on and
    // not turned into an empty Url.
    if (!set)
        return set.GetError();
    return Url::FromString(text);
}

// Turns a Url into comparable text. Each way to fail has its own words in parentheses, so a
// mismatch in a test message tells an unset folder from a path that could not be read.
std::string PathOf(const Url& url)
{
    if (url.IsEmpty())
        return "(empty)";
    Result<String> path = url.GetSystemPath();
    if (!path)
        return "(no path)";
    BaseArray<char> bytes;
    if (!path.GetValue().GetCString(bytes))
        return "(no text)";
    // An empty array has no element 0 to take the address of, hence the count test.
    return std::string(bytes.GetCount() ? &bytes[0] : "", size_t(bytes.GetCount()));
}

void RecordFolders(const Url& temp, const Url& prefs)
{
    g_configuredTemp = temp;
    g_configuredPrefs = prefs;
}

// The null pointer ends the block. The second value carries its quotes along, so the start has a
// quoted environment value to deal with.
const char* const g_environment[] = {"ZELVO_SWEEP_FIRST=one", "g_sweepEnvironment=\"quoted value\"", nullptr};

// The sweep over a fixture start-up folder, the database empty and on the sweep's heap while a test runs.
class ConfigurationSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        // Whatever the database still holds was allocated before SweepHeap is installed further
        // down, so it has to be freed while the earlier heap function is in force.
        FreeConfigurationDatabase();
        ClearConfigurationHelpTable();
        zelvotest::StartedSweepTest::SetUp();
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
        fs::create_directories(_folder / "resource");
        // Set before the hooks are installed, because FixtureUrl reads it as soon as the database
        // asks for a folder.
        g_startup = _folder.string();
        std::string config = "// the sweep's configuration\n"
                             "g_sweepFile = %{g_startupPath}/from the file\n"
                             "g_sweepInherited = \"%{inherit};%{g_sweepFile}\"\n";
        // Enough entries for the entry array to double a few times.
        for (int i = 0; i < 40; ++i)
            config += "g_sweepKey" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
        Write("config.txt", config);
        // The middle part of the file name is the last part of the APPLICATION path that
        // FixtureUrl answers; change one and the other must follow. The value refers to a key that
        // stands in the first file.
        Write("config.tollivant.txt", "g_sweepOwn = own %{g_sweepKey3}\n");
        // Each setter returns what was in force before; TearDown needs these three values to put
        // the process back as it was.
        _previousBlock = SetConfigurationEnvironmentBlock(g_environment);
        _previousHooks = SetConfigurationApplicationHooks({nullptr, nullptr, &FixtureUrl, &RecordFolders});
        _previousHeap = SetConfigurationHeapFunction(&SweepHeap);
    }
    // Undoes SetUp in the order the memory needs: the Urls and the database's blocks go first,
    // while SweepHeap is still the heap function, then the settings are put back, and the object
    // system's part of the fixture comes last.
    void TearDown() override
    {
        g_configuredTemp = Url();
        g_configuredPrefs = Url();
        FreeConfigurationDatabase();
        ClearConfigurationHelpTable();
        SetConfigurationHeapFunction(_previousHeap);
        SetConfigurationApplicationHooks(_previousHooks);
        SetConfigurationEnvironmentBlock(_previousBlock);
        zelvotest::StartedSweepTest::TearDown();
    }

    void Write(const std::string& name, const std::string& bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete before a start reads it.
        std::ofstream(_folder / "resource" / name, std::ios::binary) << bytes;
    }

    Arguments StartArguments() const
    {
        // g_sweepKey1 is also in config.txt as "value 1"; the tests of the text lookup expect
        // "overridden", so they depend on the command line winning. The long value adds 300
        // characters to one argument.
        Arguments arguments{u"g_sweepLine=%{g_sweepKey7}+line", u"-g_sweepSwitch=true", u"g_sweepKey1=overridden",
                            u"g_sweepLong=" + std::u16string(300, u'l'), u"g_sweepTemp=%t%e%m%p%p%a%t%h/x"};
        // The folder's name is known only at run time, so this argument cannot stand in the list
        // above.
        arguments.Add(u"g_startuppath=" + zelvotest::Widen(g_startup));
        return arguments;
    }

    // Starts the database outside the sweep (its checks are test failures), in help mode when asked.
    bool StartUnswept(bool helpMode = false)
    {
        Arguments arguments = StartArguments();
        return InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, helpMode, true);
    }

    zelvotest::TemporaryFolder _temporary{"sweeps_configdatabase"};
    fs::path _folder;
    const char* const* _previousBlock = nullptr;
    ConfigurationApplicationHooks _previousHooks{};
    ConfigurationHeapFunction _previousHeap = nullptr;
};

} // namespace

TEST_F(ConfigurationSweep, StartOverAFixtureFolder)
{
    // This start without refusals gives the reference. Its lines are copied out before the
    // database is freed, and a swept start that reports success must match them exactly, so an
    // entry dropped silently is found.
    ASSERT_TRUE(StartUnswept());
    const std::vector<std::string> expected = zelvotest::EntryLines();
    FreeConfigurationDatabase();
    // The two files hold 43 keys (42 in the first, 1 in the second), so the bound asks for entries
    // beyond those of the files.
    ASSERT_GT(expected.size(), size_t(45));
    const zelvotest::SweepRow row{
        "InitConfigurationDatabase", [&](SweepRun& run)
        {
            Arguments arguments = StartArguments();
            // Declared outside the block so that the output capture has ended before the outcome
            // is judged.
            bool started = false;
            {
                zelvotest::OutputCapture quiet; // a failed start writes a critical line
                run.Start();
                started = InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true);
            }
            if (run.Outcome(started))
                run.Check(zelvotest::EntryLines() == expected, "the entries differ from a start without refusal");
            // Runs after success and failure alike: a start that broke off may have left entries
            // behind, and the next run has to begin with an empty database.
            FreeConfigurationDatabase();
        }};
    SweepWarmed({row});
}

TEST_F(ConfigurationSweep, EntriesAndValues)
{
    const zelvotest::SweepRow row{
        "AddConfigurationEntry", [&](SweepRun& run)
        {
            const ConfigurationDatabase& db = GetConfigurationDatabase();
            bool ok = true;
            run.Start();
            // The loop ends at the first failure, so the checks inside it look at the state that
            // one refusal left behind.
            for (int i = 0; ok && i < 40; ++i)
            {
                const std::string key = "g_entry" + std::to_string(i);
                const Int before = db.count;
                // Odd numbers pass narrow text with -1 as the length, even numbers UTF-16 text
                // with its length given, so both overloads meet refusals.
                ConfigurationEntry* entry = i % 2
                                                ? AddConfigurationEntry(key.c_str(), -1)
                                                : AddConfigurationEntry(zelvotest::Widen(key).c_str(), Int(key.size()));
                if (!entry)
                {
                    run.Check(db.count == before, "a failed add changed the count");
                    ok = false;
                    break;
                }
                // The lengths run from 0 for the first entry to 390 for the last, so the empty
                // value is covered as well as longer ones.
                const std::string value = std::string(size_t(i) * 10, 'v');
                ok = SetConfigurationEntryValue(entry, value.c_str(), Int(value.size()));
                // The entry is new here, so after a failure its value must still be null; the case
                // of an older value to keep comes below.
                run.Check(ok || entry->value == nullptr, "a failed value left a value");
                if (ok && i % 5 == 0)
                {
                    // A second value replaces the first; a failure keeps it.
                    const std::u16string other = u"replaced " + zelvotest::Widen(key);
                    ok = SetConfigurationEntryValue(entry, other.c_str(), Int(other.size()));
                    if (!ok)
                        run.Check(zelvotest::Narrow(entry->value) == value, "a failed value changed the old one");
                }
            }
            if (run.Outcome(ok))
            {
                run.Check(db.count == 40, "added " + std::to_string(db.count) + " entries");
                // The key was added in lower case, so this also checks that the lookup ignores
                // case. 5 is a multiple of 5, so the entry went through the second assignment and
                // no longer holds its 50 letters.
                const ConfigurationEntry* entry = FindConfigurationEntry("G_ENTRY5");
                run.Check(entry && zelvotest::Narrow(entry->value) == "replaced g_entry5", "g_entry5 lost its value");
            }
            FreeConfigurationDatabase();
        }};
    SweepWarmed({row});
}

TEST_F(ConfigurationSweep, QueriesWithLongKeysAndHelp)
{
    // 14 characters and 400 more make a key of 414.
    const std::string longKey = "g_sweepLongKey" + std::string(400, 'k');
    const zelvotest::SweepRow row{
        "queries", [&](SweepRun& run)
        {
            // The start and the long entry are made before run.Start, as preparation: if they
            // fail, the row reports a problem and not an outcome of the queries.
            if (!run.Check(StartUnswept(), "the database did not start"))
                return;
            ConfigurationEntry* entry = AddConfigurationEntry(longKey.c_str(), -1);
            if (!run.Check(entry && SetConfigurationEntryValue(entry, "17", 2), "the long entry cannot be added"))
                return;
            Int64 number = 0;
            Bool flag = false;
            String text;
            run.Start();
            // The results are chained with &&, so the first query that fails skips the ones after
            // it and the run is judged by that failure alone.
            bool ok = FindConfigurationEntry(longKey.c_str()) == entry;
            const std::u16string wide = zelvotest::Widen(longKey);
            ok = ok && FindConfigurationEntryIndex(wide.c_str(), Int(wide.size())) >= 0;
            ok = ok && QueryIntWithHelp(longKey.c_str(), &number, 0, 100, 0, "a long key");
            ok = ok && QueryBoolWithHelp("g_sweepSwitch", &flag, 0, "a switch without value");
            if (ok)
            {
                const Result<Bool> found = QueryConfigurationStringFromDatabase("g_sweepKey1", text);
                // Two things must hold: the lookup had no error, and it found the key.
                ok = found && found.GetValue();
            }
            if (run.Outcome(ok))
            {
                run.Check(number == 17, "the number is " + std::to_string(number));
                BaseArray<char> bytes;
                run.Check(text.GetCString(bytes) && std::string(&bytes[0]) == "overridden", "the text was lost");
            }
            FreeConfigurationDatabase();
        }};
    SweepWarmed({row});
}

// The text lookup answers a copy it cannot make as out of memory, never as a key without entry.
TEST_F(ConfigurationSweep, TheTextLookup)
{
    const zelvotest::SweepRow row{
        "QueryConfigurationStringFromDatabase", [&](SweepRun& run)
        {
            if (!run.Check(StartUnswept(), "the database did not start"))
                return;
            String text;
            run.Start();
            const Result<Bool> found = QueryConfigurationStringFromDatabase("g_sweepKey1", text);
            // The outcome is taken from the Result and not from the Bool in it. A lookup that
            // wrongly answers "no entry" for lack of memory therefore counts as a success here and
            // is caught by the check below.
            if (run.Outcome(found))
            {
                BaseArray<char> bytes;
                run.Check(found.GetValue() && text.GetCString(bytes) && std::string(&bytes[0]) == "overridden",
                          found.GetValue() ? "the text was lost" : "answered as a key without entry");
            }
            else
                run.Check(text.IsEmpty(), "a failed lookup changed the value");
            FreeConfigurationDatabase();
        }};
    SweepWarmed({row});
}

// In help mode a query whose help line cannot be recorded ends without evaluating its entry, and the
// registration of its variable fails; it never answers success with the line missing from the help.
TEST_F(ConfigurationSweep, HelpModeQueriesAndRegistration)
{
    // Takes the first table entry that is a BOOL, has a help text and is not LINKED. The loop
    // stops once one is found, and the assertion after it keeps a table without such an entry from
    // ending in a null access.
    const ConfigInit* variable = nullptr;
    for (Int i = 0; i < GetConfigInitCount() && !variable; ++i)
        if (GetConfigInit(i)->type == Int32(CONFIGURATION_TYPE::BOOL) && GetConfigInit(i)->help &&
            GetConfigInit(i)->category != Int32(CONFIGURATION_CATEGORY::LINKED))
            variable = GetConfigInit(i);
    ASSERT_NE(variable, nullptr);
    const std::string key = variable->key;
    Sweep({
        {"QueryBoolWithHelp in help mode",
         [&](SweepRun& run)
         {
             if (!run.Check(StartUnswept(true), "the database did not start"))
                 return;
             // Drops help records the start may have made, so that one found afterwards comes from
             // the query itself.
             ClearConfigurationHelpTable();
             Bool flag = false;
             run.Start();
             const Bool queried = QueryBoolWithHelp("g_sweepSwitch", &flag, 0, "a switch of the sweep");
             // Stopped before the lookups that follow, which only inspect the result and are not
             // part of the swept step.
             run.Stop();
             const ConfigurationEntry* entry = FindConfigurationEntry("g_sweepSwitch");
             // The command line sets the switch to true and flag begins as false, so a true flag
             // shows that the entry was evaluated. After a failure both traces must be absent:
             // flag still false and the entry still UNASKED.
             if (run.Outcome(queried))
                 run.Check(flag && FindConfigurationHelpRecord("g_sweepSwitch"), "the help line or the value is lost");
             else
                 run.Check(!flag && entry && entry->state == Int32(CONFIGURATION_STATE::UNASKED),
                           "a query without its help line evaluated the entry");
             ClearConfigurationHelpTable();
             FreeConfigurationDatabase();
         }},
        {"RegisterConfigurationVariable in help mode",
         [&](SweepRun& run)
         {
             if (!run.Check(StartUnswept(true), "the database did not start"))
                 return;
             // As in the row above, the table is emptied first; otherwise a record left by the
             // start could hide that the registration lost its line.
             ClearConfigurationHelpTable();
             run.Start();
             const Bool registered = RegisterConfigurationVariable(*variable);
             run.Stop();
             if (run.Outcome(registered))
                 run.Check(FindConfigurationHelpRecord(key.c_str()) != nullptr, "the help line of " + key + " is lost");
             ClearConfigurationHelpTable();
             FreeConfigurationDatabase();
         }},
    });
}

TEST_F(ConfigurationSweep, HelpRecords)
{
    const zelvotest::SweepRow row{
        "AddConfigurationHelpRecord", [&](SweepRun& run)
        {
            bool ok = true;
            run.Start();
            // Past the first 32 buckets, so that the table doubles.
            for (int i = 0; ok && i < 30; ++i)
            {
                const std::string key = "g_help" + std::to_string(i);
                // Taken anew before each add, so a failure at any point of the loop can be checked
                // against the count just before it.
                const Int before = GetConfigurationHelpRecordCount();
                ok = AddConfigurationHelpRecord(key.c_str(), "help", 0, "=[A]") != nullptr;
                if (!ok)
                    run.Check(GetConfigurationHelpRecordCount() == before, "a failed add changed the count");
            }
            // The exact count of 30 holds only if the table was empty at the start; SetUp clears
            // it, and so does the end of each run.
            if (run.Outcome(ok))
                run.Check(GetConfigurationHelpRecordCount() == 30 && FindConfigurationHelpRecord("g_help29"),
                          "records are missing");
            ClearConfigurationHelpTable();
        }};
    SweepWarmed({row});
}

TEST_F(ConfigurationSweep, CompletionAndRegistration)
{
    ASSERT_TRUE(StartUnswept());
    ASSERT_TRUE(CorrectConfigurationPlaceholders());
    const std::vector<std::string> expected = zelvotest::EntryLines();
    const Int registered = PrivateGetConfigurationCount();
    // The folders are kept as text, so the global Urls can be cleared at once while the expected
    // values stay for the comparison in the runs.
    const std::string temp = PathOf(g_configuredTemp);
    const std::string prefs = PathOf(g_configuredPrefs);
    g_configuredTemp = Url();
    g_configuredPrefs = Url();
    FreeConfigurationDatabase();
    // Checks the reference itself against the fixture's folders; otherwise the sweep would only
    // show that a wrong result repeats.
    ASSERT_EQ(temp, g_startup + "/temp");
    ASSERT_EQ(prefs, g_startup + "/prefs");
    // A lower bound, since the registered list may hold variables besides those of the table.
    ASSERT_GE(registered, GetConfigInitCount());
    const zelvotest::SweepRow row{
        "CorrectConfigurationPlaceholders", [&](SweepRun& run)
        {
            if (!run.Check(StartUnswept(), "the database did not start"))
                return;
            // Cleared before the completion, so that folders left from the start or an earlier run
            // cannot pass for ones handed over now.
            g_configuredTemp = Url();
            g_configuredPrefs = Url();
            run.Start();
            // Only the completion lies behind run.Start; the start it builds on was made before
            // without refusals.
            const bool corrected = CorrectConfigurationPlaceholders();
            if (run.Outcome(corrected))
            {
                run.Check(zelvotest::EntryLines() == expected, "the entries differ from a completion without refusal");
                run.Check(PrivateGetConfigurationCount() == registered, "the registered list differs");
                run.Check(PathOf(g_configuredTemp) == temp && PathOf(g_configuredPrefs) == prefs,
                          "the folders handed over are \"" + PathOf(g_configuredTemp) + "\" and \"" +
                              PathOf(g_configuredPrefs) + "\"");
            }
            // The globals outlive the run, so they let go of their Urls here, before the run ends
            // and its blocks are accounted for.
            g_configuredTemp = Url();
            g_configuredPrefs = Url();
            FreeConfigurationDatabase();
        }};
    SweepWarmed({row});
}
