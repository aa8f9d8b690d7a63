// Configuration queries: the evaluation of values into variables with their ranges and entry states, the
// early option and bool queries, and the help records with their value forms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/corehooks.h"
#include "zelvo/stringconversion.h"

namespace
{

// Puts an entry straight into the database, without a command line. Tests watch its state through
// the returned pointer, which must be fetched again after each FreeConfigurationDatabase.
zelvo::ConfigurationEntry* Configure(const char* key, const char* value)
{
    zelvo::ConfigurationEntry* entry = zelvo::AddConfigurationEntry(key, -1);
    EXPECT_NE(entry, nullptr);
    EXPECT_TRUE(zelvo::SetConfigurationEntryValue(entry, value, -1));
    return entry;
}

// The database is shared by the process, so it is emptied before each test as well as after it.
// Apart from the help test, these tests never start it and work only on entries added by
// Configure.
class ConfigurationQueries : public ::testing::Test
{
protected:
    void SetUp() override { zelvo::FreeConfigurationDatabase(); }
    void TearDown() override
    {
        zelvo::FreeConfigurationDatabase();
        zelvo::ClearConfigurationHelpTable();
    }
};

TEST_F(ConfigurationQueries, EvaluationTable)
{
    enum class TYPE
    {
        BOOL,
        INT,
        FLOAT
    };
    // Numbers of all three types are held as double so that one table can serve them. The default
    // is the variable's content before the query, and the range columns are not used for BOOL
    // rows.
    struct Row
    {
        const char* value;
        TYPE type;
        double defaultValue;
        double minimum;
        double maximum;
        double expected;
        // In this table 1 goes with text that yields no value, 2 with a value accepted as it is,
        // and 3 with a value moved to the nearer end of its range.
        zelvo::Int32 state;
        // This is the query's return value. It stays true for a value that was moved into the
        // range and is false only where the text could not be read.
        bool valid;
    };
    // With the range 1 to 64, "100" becomes 64 and "-5" becomes 1, both with state 3, while
    // "12abc" is read up to the first letter and gives 12. The overflowing "-1e400" turns into
    // -DBL_MAX, which already lies within its range and so keeps state 2. "1e400" exceeds its
    // maximum of 1e300 and gets state 3.
    const Row rows[] = {
        {"TRUE", TYPE::BOOL, 0, 0, 0, 1, 2, true},
        {"1", TYPE::BOOL, 0, 0, 0, 1, 2, true},
        {"False", TYPE::BOOL, 1, 0, 0, 0, 2, true},
        {"yes", TYPE::BOOL, 1, 0, 0, 1, 1, false},
        {"100", TYPE::INT, 8, 1, 64, 64, 3, true},
        {"12abc", TYPE::INT, 8, 1, 64, 12, 2, true},
        {"  +7", TYPE::INT, 8, 1, 64, 7, 2, true},
        {"abc", TYPE::INT, 8, 1, 64, 8, 1, false},
        {"99999999999999999999", TYPE::INT, 8, 1, 64, 64, 3, true},
        {"-5", TYPE::INT, 8, 1, 64, 1, 3, true},
        {"1e400", TYPE::FLOAT, 0, 0, 1e300, 1e300, 3, true},
        {"-1e400", TYPE::FLOAT, 0, -DBL_MAX, DBL_MAX, -DBL_MAX, 2, true},
        {"2.5x", TYPE::FLOAT, 0, 0, 10, 2.5, 2, true},
        {"x", TYPE::FLOAT, 4, 0, 10, 4, 1, false},
    };
    for (const Row& row : rows)
    {
        // Emptying the database for each row keeps the state of the previous "k" from carrying
        // over. It also ends the life of the entry pointer from the round before.
        zelvo::FreeConfigurationDatabase();
        zelvo::ConfigurationEntry* entry = Configure("k", row.value);
        double actual = 0;
        bool valid = false;
        switch (row.type)
        {
        case TYPE::BOOL:
        {
            // The variable carries the default into the query. For "yes" it starts as true and
            // must still be true afterwards, because a value that cannot be read leaves it alone.
            bool variable = row.defaultValue != 0;
            valid = zelvo::QueryBoolWithHelp("k", &variable, 0, nullptr);
            actual = variable;
            break;
        }
        case TYPE::INT:
        {
            // The INT rows hold only small whole numbers, so the conversions from double and back
            // lose nothing.
            zelvo::Int64 variable = zelvo::Int64(row.defaultValue);
            valid = zelvo::QueryIntWithHelp("k", &variable, zelvo::Int64(row.minimum), zelvo::Int64(row.maximum), 0,
                                            nullptr);
            actual = double(variable);
            break;
        }
        case TYPE::FLOAT:
        {
            double variable = row.defaultValue;
            valid = zelvo::QueryFloatWithHelp("k", &variable, row.minimum, row.maximum, 0, nullptr);
            actual = variable;
            break;
        }
        }
        // Exact comparison works here because each expected value is either a small number that
        // double holds exactly or the very constant used as the limit.
        EXPECT_EQ(actual, row.expected) << row.value;
        EXPECT_EQ(entry->state, row.state) << row.value;
        EXPECT_EQ(valid, row.valid) << row.value;
    }
    zelvo::FreeConfigurationDatabase();
    // Starting from true makes an unwanted write of false visible. A key without an entry returns
    // false, just like unreadable text, so the return value alone does not tell the two apart.
    bool untouched = true;
    EXPECT_FALSE(zelvo::QueryBoolWithHelp("missing", &untouched, 0, nullptr));
    EXPECT_TRUE(untouched);
}

TEST_F(ConfigurationQueries, EveryRegistrationKeepsItsOwnDefaultAndRange)
{
    struct Row
    {
        const char* value;
        zelvo::Int64 first;
        zelvo::Int64 second;
    };
    // The first variable has default 8 and range 1 to 64, the second default 12 and range 10 to
    // 20. So "100" gives 64 and 20, "-3" gives 1 and 10, and "15" fits both.
    const Row rows[] = {{"abc", 8, 12}, {"100", 64, 20}, {"15", 15, 15}, {"-3", 1, 10}};
    for (const Row& row : rows)
    {
        zelvo::FreeConfigurationDatabase();
        Configure("shared", row.value);
        // Both queries must start from the entry's text. If the first one stored its result there,
        // "abc" would give the second variable 10, which is 8 raised to its minimum, instead of
        // its own default 12.
        zelvo::Int64 first = 8;
        zelvo::Int64 second = 12;
        (void)zelvo::QueryIntWithHelp("shared", &first, 1, 64, 0, nullptr);
        (void)zelvo::QueryIntWithHelp("shared", &second, 10, 20, 0, nullptr);
        EXPECT_EQ(first, row.first) << row.value;
        EXPECT_EQ(second, row.second) << row.value;
    }
}

TEST_F(ConfigurationQueries, OptionQuery)
{
    // While the key has no entry, the fourth argument is the answer: true here, false in the next
    // call.
    EXPECT_TRUE(zelvo::PrivateQueryConfigurationOption("g_alloc", "debug", false, true, 0, nullptr));
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", "debug", false, false, 0, nullptr));
    zelvo::ConfigurationEntry* entry = Configure("g_alloc", "DEBUG");
    // Once an entry exists the default no longer counts. "release" is refused although it is
    // passed as the default, and the entry is marked as not matched.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", "release", false, true, 0, nullptr));
    EXPECT_EQ(entry->state, 1);
    // A true third argument makes the comparison depend on case, so "debug" no longer equals the
    // stored "DEBUG".
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", "debug", true, true, 0, nullptr));
    // A leading part of the value is not a match; the whole text has to agree.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", "debu", false, true, 0, nullptr));
    // Both the key and the option differ in case from the entry here, and with the third argument
    // false they still match.
    EXPECT_TRUE(zelvo::PrivateQueryConfigurationOption("G_ALLOC", "debug", false, false, 0, nullptr));
    EXPECT_EQ(entry->state, 2);
    // Callers ask for the options of one key in turn, so a later option that does not match must
    // not take back the state set by an earlier match.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", "c", false, true, 0, nullptr));
    EXPECT_EQ(entry->state, 2) << "a match stays";
    // A null option never matches, and being marked as the default does not help it.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationOption("g_alloc", nullptr, false, true, 0, nullptr));

    bool value = false;
    Configure("g_flag", "1");
    EXPECT_TRUE(zelvo::PrivateQueryConfigurationBool("g_flag", &value, 0, nullptr));
    EXPECT_TRUE(value);
    // A null key is answered with false instead of being looked up.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationBool(nullptr, &value, 0, nullptr));
}

TEST_F(ConfigurationQueries, HelpRecordsInHelpMode)
{
    zelvotest::Arguments arguments{u"help"};
    // An empty block keeps variables of the machine running the test out of the database. It is a
    // local array, so the previous block returns right after the start.
    const char* empty[] = {nullptr};
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
    ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
    zelvo::SetConfigurationEnvironmentBlock(previous);
    // The records checked below are written only in help mode, so there is no point in going on
    // without it.
    ASSERT_TRUE(zelvo::GetConfigurationHelpFlag());

    // The help takes its default from what the variable holds when the query is made, hence
    // "default true" for this one.
    bool flag = true;
    (void)zelvo::QueryBoolWithHelp("g_b", &flag, 1, "bool help");
    zelvo::Int64 number = 0;
    (void)zelvo::QueryIntWithHelp("g_i", &number, 0, INT64_MAX, 0, "int help");
    double real = 0.5;
    (void)zelvo::QueryFloatWithHelp("g_f", &real, 0, 1, 0, "float help");
    // "A" is asked for twice but must appear once in "[A|B|C]". None of the options is passed as
    // the default, so no default is expected for this key.
    for (const char* option : {"A", "B", "A", "C"})
        (void)zelvo::PrivateQueryConfigurationOption("g_o", option, false, false, 4, "choose");
    (void)zelvo::QueryBoolWithHelp("g_nohelp", &flag, 1, nullptr);

    struct Row
    {
        const char* key;
        const char* valueText;
        zelvo::Int32 category;
    };
    // Floating-point limits and defaults are printed with six decimals, and the largest 64-bit
    // integer is written out as a plain number.
    const Row rows[] = {{"g_b", "=[true|false] (default true)", 1},
                        {"g_i", "=[0..9223372036854775807] (default 0)", 0},
                        {"g_f", "=[0.000000..1.000000] (default 0.500000)", 0},
                        {"g_o", "=[A|B|C]", 4}};
    for (const Row& row : rows)
    {
        const zelvo::ConfigurationHelpRecord* record = zelvo::FindConfigurationHelpRecord(row.key);
        ASSERT_NE(record, nullptr) << row.key;
        EXPECT_STREQ(record->valueText, row.valueText) << row.key;
        EXPECT_EQ(record->category, row.category) << row.key;
    }
    // A null help text leaves no record, even in help mode.
    EXPECT_EQ(zelvo::FindConfigurationHelpRecord("g_nohelp"), nullptr);
    // The table of the registered variables was recorded too, and it grows past its first 32 buckets.
    EXPECT_GT(zelvo::GetConfigurationHelpRecordCount(), 4);
    for (int i = 0; i < 100; ++i)
    {
        // The key is a temporary string that is gone after each round. The later search uses newly
        // built strings, so the table cannot rely on the pointer it was given.
        const std::string key = "g_many" + std::to_string(i);
        (void)zelvo::QueryBoolWithHelp(key.c_str(), &flag, 1, "many");
    }
    // Searching again for all hundred keys after the last insertion shows that records made before
    // the table grew are still found.
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(zelvo::FindConfigurationHelpRecord(("g_many" + std::to_string(i)).c_str()), nullptr) << i;
    zelvo::ClearConfigurationHelpTable();
    EXPECT_EQ(zelvo::GetConfigurationHelpRecordCount(), 0);
    EXPECT_EQ(zelvo::FindConfigurationHelpRecord("g_b"), nullptr);
}

} // namespace

namespace
{

// There is no fixture here, so the test itself empties the database at its start and clears the
// help table at its end.
TEST(ConfigurationHooks, TheDatabaseAnswersWhileItRuns)
{
    zelvo::FreeConfigurationDatabase();
    // The same key stands in the environment in capitals with an empty value and on the command
    // line with the value 1. This decides below which of the two sources wins.
    const char* block[] = {"G_RUNUNITTESTS=", nullptr};
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(block);
    zelvotest::Arguments arguments{u"-g_runUnitTests=1", u"g_dna=kesp", u"novalue", u"-g_flag=true"};
    ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
    zelvo::SetConfigurationEnvironmentBlock(previous);
    // Starting the database redirects these three hooks to its own functions. Code that knows only
    // the hooks then gets its answers from the entries.
    EXPECT_EQ(zelvo::g_coreHooks.queryConfigurationBool.load(), &zelvo::PrivateQueryConfigurationBool);
    EXPECT_EQ(zelvo::g_coreHooks.queryConfigurationOption.load(), &zelvo::PrivateQueryConfigurationOption);
    EXPECT_EQ(zelvo::g_queryConfigurationString.load(), &zelvo::QueryConfigurationStringFromDatabase);

    bool flag = false;
    EXPECT_TRUE(zelvo::g_coreHooks.queryConfigurationBool.load()("g_flag", &flag, 0, nullptr));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(zelvo::g_coreHooks.queryConfigurationOption.load()("g_dna", "KESP", false, false, 0, nullptr));
    zelvo::String value;
    // The result has three outcomes: the call failed, it worked but there is no such key, or the
    // key was found. Negating the result tests for failure, not for the boolean inside, so the
    // order of the two checks matters.
    auto answer = [](const zelvo::Result<zelvo::Bool>& found) -> std::string
    { return !found ? "failed" : found.GetValue() ? "found" : "absent"; };
    ASSERT_EQ(answer(zelvo::g_queryConfigurationString.load()("g_runUnitTests", value)), "found");
    // The text is populated because the command line's 1 takes precedence; the environment's empty
    // value would have left it empty.
    EXPECT_TRUE(value.IsPopulated());
    // An argument without an equals sign still creates an entry, so the key is found and its text
    // is empty.
    ASSERT_EQ(answer(zelvo::g_queryConfigurationString.load()("NOVALUE", value)), "found");
    EXPECT_FALSE(value.IsPopulated());
    EXPECT_EQ(answer(zelvo::g_queryConfigurationString.load()("absent", value)), "absent");

    zelvo::FreeConfigurationDatabase();
    // The free puts the default functions back, so a caller going through the hooks no longer
    // reaches the database.
    EXPECT_EQ(zelvo::g_coreHooks.queryConfigurationBool.load(), &zelvo::CoreHookDefaults::QueryConfigurationBool);
    EXPECT_EQ(zelvo::g_coreHooks.queryConfigurationOption.load(), &zelvo::CoreHookDefaults::QueryConfigurationOption);
    EXPECT_EQ(zelvo::g_queryConfigurationString.load(), &zelvo::StringConversionHookDefaults::QueryConfigurationString);
    // A query after the free finds nothing and does not crash.
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationBool("g_flag", &flag, 0, nullptr));
    // The database function is called directly here because the hook no longer leads to it.
    EXPECT_EQ(answer(zelvo::QueryConfigurationStringFromDatabase("g_rununittests", value)), "absent");
    zelvo::ClearConfigurationHelpTable();
}

} // namespace

namespace
{

// The record stores the variable's address, not its value. Registration and broadcasts write
// through that address, so the variable has to live until the database is freed.
zelvo::ConfigInit IntRecord(const char* key, zelvo::Int64* variable, zelvo::Int32 category = 0)
{
    zelvo::ConfigInit record{};
    record.key = key;
    record.category = category;
    record.value = variable;
    record.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT);
    record.intMinimum = 0;
    record.intMaximum = 100;
    return record;
}

TEST(ConfigurationRegistration, ListsBackendsAndBroadcast)
{
    zelvo::FreeConfigurationDatabase();
    const char* empty[] = {nullptr};
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
    zelvotest::Arguments arguments{u"-g_fixtureLevel=7"};
    ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
    zelvo::SetConfigurationEnvironmentBlock(previous);

    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), 0) << "no list before the start is completed";
    zelvo::ConfigInit record{};
    EXPECT_FALSE(zelvo::PrivateGetConfiguration(0, record));
    // The lock is held by the caller while the list is created, whereas the registration and
    // broadcast calls further down are made without it.
    zelvo::GetConfigurationLock().Lock();
    ASSERT_TRUE(zelvo::CreateRegisteredConfigurationList());
    zelvo::GetConfigurationLock().Unlock();
    // A new list holds exactly the entries of the built-in table. Later counts are given relative
    // to this, so they do not depend on the table's size.
    const zelvo::Int base = zelvo::PrivateGetConfigurationCount();
    EXPECT_EQ(base, zelvo::GetConfigInitCount());

    // A linked registration before its variable, then the variable twice (two binaries), then a bool.
    zelvo::Int64 linked = -1;
    // The variables start with different values, none of them 7, so a 7 can only have come from
    // the command line's entry.
    zelvo::Int64 first = 3;
    zelvo::Int64 second = 4;
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(
        IntRecord("g_fixtureLevel", &linked, zelvo::Int32(zelvo::CONFIGURATION_CATEGORY::LINKED))));
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base) << "waits in the pending list";
    // Registering the real variable also brings in the waiting linked record, so this one call
    // adds two entries to the list.
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(IntRecord("g_fixtureLevel", &first)));
    EXPECT_EQ(first, 7);
    EXPECT_EQ(linked, 7) << "the pending registration received the value";
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(IntRecord("g_fixtureLevel", &second)));
    EXPECT_EQ(second, 7);
    bool onlyBool = false;
    zelvo::ConfigInit boolRecord{};
    boolRecord.key = "g_fixtureBool";
    boolRecord.value = &onlyBool;
    boolRecord.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::BOOL);
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(boolRecord));
    // The four are the linked record, the two variables under the same key, and the bool. Equal
    // keys are kept as separate entries.
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base + 4);

    const zelvo::Int64 broadcast = 9;
    // One call reaches each variable registered under the key, the linked one included.
    EXPECT_TRUE(zelvo::BroadcastConfigurationNumber("g_fixtureLevel", zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT),
                                                    &broadcast));
    EXPECT_EQ(first, 9);
    EXPECT_EQ(second, 9);
    EXPECT_EQ(linked, 9);
    // The key exists, but its variable is a bool, and a broadcast of another type is refused
    // rather than converted. An unknown key gives the same answer.
    EXPECT_FALSE(
        zelvo::BroadcastConfigurationNumber("g_fixtureBool", zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT), &broadcast));
    EXPECT_FALSE(
        zelvo::BroadcastConfigurationNumber("g_nothing", zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT), &broadcast));

    // The list reads back sorted by key; the index is checked.
    const zelvo::Int count = zelvo::PrivateGetConfigurationCount();
    std::string last;
    for (zelvo::Int i = 0; i < count; ++i)
    {
        ASSERT_TRUE(zelvo::PrivateGetConfiguration(i, record));
        // Equal neighbours are allowed because "g_fixtureLevel" is in the list three times. The
        // empty starting text sorts before any key.
        EXPECT_LE(last, std::string(record.key));
        last = record.key;
    }
    // Valid indices run from 0 to count - 1, so the values just outside both ends must be refused.
    EXPECT_FALSE(zelvo::PrivateGetConfiguration(-1, record));
    EXPECT_FALSE(zelvo::PrivateGetConfiguration(count, record));

    // The free also drops the list, which still points at the local variables above, so it has to
    // happen before they go out of scope.
    zelvo::FreeConfigurationDatabase();
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), 0);
    zelvo::ClearConfigurationHelpTable();
}

// The record's value is the address of the slot. The slot itself receives a string handle at
// registration and is set to null again when the database is freed.
zelvo::ConfigInit StringRecord(const char* key, zelvo::ConfigStringSlot* slot, const char* defaultText,
                               zelvo::Int32 category = 0, const char* help = nullptr)
{
    zelvo::ConfigInit record{};
    record.key = key;
    record.help = help;
    record.category = category;
    record.value = slot;
    record.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::STRING);
    record.defaultText = defaultText;
    return record;
}

// Reads the slot in place as a zelvo::String, which works because the slot holds just that
// string's handle. A null handle reads as the empty text.
std::string SlotText(zelvo::ConfigStringSlot& slot)
{
    char text[256] = {};
    const zelvo::Result<zelvo::Int> written =
        reinterpret_cast<zelvo::String*>(&slot)->GetCStringBlock(text, zelvo::Int(sizeof(text)));
    EXPECT_TRUE(bool(written));
    return text;
}

TEST(ConfigurationRegistration, StringVariables)
{
    zelvo::FreeConfigurationDatabase();
    const char* empty[] = {nullptr};
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
    // The keys are in mixed case here and in lower case in the records below, so the lookup has to
    // ignore case. "g_fixtureBare" has no value, and the wide text contains a character outside
    // ASCII.
    zelvotest::Arguments arguments{u"help", u"-g_fixtureName=abc", u"-g_fixtureBare", u"-g_fixtureWide=\u00e4x"};
    ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
    zelvo::SetConfigurationEnvironmentBlock(previous);
    zelvo::GetConfigurationLock().Lock();
    ASSERT_TRUE(zelvo::CreateRegisteredConfigurationList());
    zelvo::GetConfigurationLock().Unlock();

    // A linked registration first; then the variable; then one without entry, one without value, a UTF-16 one.
    zelvo::ConfigStringSlot linked = nullptr;
    zelvo::ConfigStringSlot name = nullptr;
    zelvo::ConfigStringSlot unset = nullptr;
    zelvo::ConfigStringSlot bare = nullptr;
    zelvo::ConfigStringSlot wide = nullptr;
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(
        StringRecord("g_fixturename", &linked, "", zelvo::Int32(zelvo::CONFIGURATION_CATEGORY::LINKED))));
    EXPECT_EQ(linked, nullptr) << "waits for its variable";
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(StringRecord("g_fixturename", &name, "dflt", 0, "name help")));
    // No argument names this key, so the variable gets the default text "keep".
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(StringRecord("g_fixtureunset", &unset, "keep", 0, "unset help")));
    // An entry is present but empty, and it overrides the default: the expected text is empty, not
    // "dflt".
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(StringRecord("g_fixturebare", &bare, "dflt")));
    zelvo::ConfigInit wideRecord = StringRecord("g_fixturewide", &wide, nullptr, 0, "wide help");
    // For this type the default comes from the UTF-16 field, which is why the plain default text
    // was passed as null.
    wideRecord.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::STRING_UTF16);
    wideRecord.defaultTextUtf16 = u"";
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(wideRecord));

    EXPECT_EQ(SlotText(name), "abc");
    EXPECT_EQ(SlotText(linked), "abc") << "the linked registration shares the variable's text";
    EXPECT_EQ(SlotText(unset), "keep");
    EXPECT_EQ(SlotText(bare), "") << "an entry without value gives the empty text";
    // The character U+00E4 becomes the two UTF-8 bytes C3 A4, followed by the plain x.
    EXPECT_EQ(SlotText(wide), "\xc3\xa4x");
    EXPECT_EQ(zelvo::FindConfigurationEntry("g_fixturename")->state,
              zelvo::Int32(zelvo::CONFIGURATION_STATE::USED));

    // Help forms: the default text in quotes, none for an empty default.
    const zelvo::ConfigurationHelpRecord* help = zelvo::FindConfigurationHelpRecord("g_fixturename");
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help->valueText, "=[string] (default \"dflt\")");
    help = zelvo::FindConfigurationHelpRecord("g_fixturewide");
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help->valueText, "=[string]");

    // The broadcast writes string variables only; the handles it replaces are released.
    const zelvo::String replacement = zelvo::StringFromCString("new");
    EXPECT_TRUE(zelvo::BroadcastConfigurationString("g_fixturename", replacement));
    EXPECT_EQ(SlotText(name), "new");
    EXPECT_EQ(SlotText(linked), "new");
    // The handles themselves are compared, not their texts, so two separate copies of "new" would
    // fail here.
    EXPECT_EQ(name, linked) << "counted references of one text";
    zelvo::Int64 number = 0;
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(IntRecord("g_fixturenumber", &number)));
    // The key is registered, but as a number, so a string broadcast must leave it alone and report
    // false.
    EXPECT_FALSE(zelvo::BroadcastConfigurationString("g_fixturenumber", replacement));
    EXPECT_FALSE(zelvo::BroadcastConfigurationString("g_nothing", replacement));

    // The table's string variables with a default text all receive a handle, and lose it at the free.
    zelvo::GetConfigurationLock().Lock();
    // As with the list creation, the caller holds the lock around this call.
    EXPECT_TRUE(zelvo::RegisterConfigurationStringVariables());
    zelvo::GetConfigurationLock().Unlock();
    std::vector<zelvo::ConfigStringSlot*> tableSlots;
    for (zelvo::Int i = 0; i < zelvo::GetConfigInitCount(); ++i)
        if (const zelvo::ConfigInit* entry = zelvo::GetConfigInit(i);
            entry->type == zelvo::Int32(zelvo::CONFIGURATION_TYPE::STRING) && entry->defaultText &&
            entry->defaultText[0]) // an empty text is the null handle
            tableSlots.push_back(static_cast<zelvo::ConfigStringSlot*>(entry->value));
    // This has to be checked before the free; otherwise the nulls found afterwards could simply
    // mean that the slots were never filled.
    for (zelvo::ConfigStringSlot* slot : tableSlots)
        EXPECT_NE(*slot, nullptr);

    // The free releases every handle the database wrote.
    zelvo::FreeConfigurationDatabase();
    for (zelvo::ConfigStringSlot* slot : tableSlots)
        EXPECT_EQ(*slot, nullptr);
    // The braces copy the slots at this point, after the free, so the loop sees the values the
    // free has written into the local variables.
    for (zelvo::ConfigStringSlot slot : {linked, name, unset, bare, wide})
        EXPECT_EQ(slot, nullptr);
    zelvo::ClearConfigurationHelpTable();
}

} // namespace
