// ConfigurationImpl: the typed queries by key, the help operations and the broadcasts of the configuration
// interface over a started database.
#include <gtest/gtest.h>

#include <string>

#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/configinit.h"
#include "zelvo/configuration.h"

namespace
{

using zelvo::ConfigurationInterface;
using zelvo::Int32;

zelvo::String Key(const char* text)
{
    return zelvo::StringFromCString(text);
}

// The type tells the database how to use the untyped address, so it must fit the variable passed
// in. Only INT records get a range; for the other types these fields stay zero.
zelvo::ConfigInit Record(const char* key, void* variable, zelvo::CONFIGURATION_TYPE type)
{
    zelvo::ConfigInit record{};
    record.key = key;
    record.value = variable;
    record.type = Int32(type);
    if (type == zelvo::CONFIGURATION_TYPE::INT)
    {
        record.intMinimum = 0;
        record.intMaximum = 1000;
    }
    return record;
}

class ConfigurationInterfaceTest : public ::testing::Test
{
protected:
    // The arguments come in by reference and belong to the test, which keeps them alive while the
    // database runs.
    void Start(zelvotest::Arguments& arguments)
    {
        zelvo::FreeConfigurationDatabase();
        const char* empty[] = {nullptr};
        // The block is a local array, so it is replaced by the previous one before Start returns.
        const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
        ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
        zelvo::SetConfigurationEnvironmentBlock(previous);
        zelvo::GetConfigurationLock().Lock();
        ASSERT_TRUE(zelvo::CreateRegisteredConfigurationList());
        zelvo::GetConfigurationLock().Unlock();
    }
    void TearDown() override
    {
        zelvo::FreeConfigurationDatabase();
        zelvo::ClearConfigurationHelpTable();
    }
};

TEST_F(ConfigurationInterfaceTest, QueriesByKey)
{
    zelvotest::Arguments arguments{u"-g_fixtureInt=100", u"-g_fixtureBool=yes", u"-g_fixtureText=hello",
                                   u"-g_fixtureFlag=TRUE", u"-g_fixtureReal=1e400"};
    Start(arguments);
    // Neither output starts with a value that is expected below, so a query that fails to write
    // them is noticed.
    Int32 origin = -1;
    Int32 state = -1;

    zelvo::Int64 number = 0;
    EXPECT_TRUE(bool(ConfigurationInterface::QueryInt(Key("g_fixtureInt"), number, origin, state)));
    EXPECT_EQ(number, 100);
    EXPECT_EQ(origin, Int32(zelvo::CONFIGURATION_ORIGIN::COMMAND_LINE));
    // State 0 is that of an entry nobody has used yet. This query reads the value without marking
    // it, unlike the queries that record help.
    EXPECT_EQ(state, 0) << "the query does not change the database";

    bool flag = true;
    // "yes" is not a boolean text, so the query fails and also sets the output to false.
    // QueryBoolWithHelp, by contrast, leaves its variable as it was.
    EXPECT_FALSE(bool(ConfigurationInterface::QueryBool(Key("g_fixtureBool"), flag, origin, state)));
    EXPECT_FALSE(flag);
    EXPECT_EQ(state, Int32(zelvo::CONFIGURATION_STATE::INVALID));
    EXPECT_TRUE(bool(ConfigurationInterface::QueryBool(Key("g_fixtureFlag"), flag, origin, state)));
    EXPECT_TRUE(flag);

    double real = 0;
    // 1e400 is too large for a double, yet the query succeeds and delivers a value above 1e300
    // instead of an error.
    EXPECT_TRUE(bool(ConfigurationInterface::QueryFloat(Key("g_fixtureReal"), real, origin, state)));
    EXPECT_GT(real, 1e300);

    zelvo::String text = Key("previous");
    EXPECT_TRUE(bool(ConfigurationInterface::QueryString(Key("g_fixtureText"), text, origin, state)));
    EXPECT_TRUE(text.IsEqual(Key("hello")));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(origin, Int32(zelvo::CONFIGURATION_ORIGIN::COMMAND_LINE));

    // No entry but a registered variable: its value, origin 0, state 2. Neither: the error, outputs cleared.
    zelvo::Int64 only = 5;
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(Record("g_fixtureonly", &only, zelvo::CONFIGURATION_TYPE::INT)));
    EXPECT_TRUE(bool(ConfigurationInterface::QueryInt(Key("g_fixtureonly"), number, origin, state)));
    EXPECT_EQ(number, 5);
    EXPECT_EQ(origin, 0);
    EXPECT_EQ(state, Int32(zelvo::CONFIGURATION_STATE::USED));
    // The number still holds 5 from the query before, so the 0 checked next proves that a failed
    // query clears its output.
    EXPECT_FALSE(bool(ConfigurationInterface::QueryInt(Key("g_fixturenone"), number, origin, state)));
    EXPECT_EQ(number, 0);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(bool(ConfigurationInterface::QueryString(Key("g_fixturenone"), text, origin, state)));
    EXPECT_TRUE(text.IsEmpty());
    // An empty key is an error, just like an unknown one.
    EXPECT_FALSE(bool(ConfigurationInterface::QueryInt(zelvo::String(), number, origin, state)));
}

TEST_F(ConfigurationInterfaceTest, Broadcasts)
{
    zelvotest::Arguments arguments{u"-g_fixtureLevel=7"};
    Start(arguments);
    zelvo::Int64 first = 0;
    zelvo::Int64 second = 0;
    bool onlyBool = false;
    zelvo::ConfigStringSlot name = nullptr;
    zelvo::ConfigInit nameRecord = Record("g_fixturename", &name, zelvo::CONFIGURATION_TYPE::STRING);
    // Record leaves the default text null, so it is added by hand. No argument names this key,
    // which makes "first" the variable's text until the broadcast.
    nameRecord.defaultText = "first";
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(Record("g_fixtureLevel", &first, zelvo::CONFIGURATION_TYPE::INT)));
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(Record("g_fixtureLevel", &second, zelvo::CONFIGURATION_TYPE::INT)));
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(Record("g_fixturebool", &onlyBool, zelvo::CONFIGURATION_TYPE::BOOL)));
    EXPECT_TRUE(zelvo::PrivateConfigurationRegister(nameRecord));
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 7);

    EXPECT_TRUE(bool(ConfigurationInterface::BroadcastInt(Key("g_fixtureLevel"), 9)));
    EXPECT_EQ(first, 9);
    EXPECT_EQ(second, 9);
    // A broadcast must use the variable's own type: the integer 1 is refused for a bool, and the
    // matching call after it succeeds.
    EXPECT_FALSE(bool(ConfigurationInterface::BroadcastInt(Key("g_fixturebool"), 1)));
    EXPECT_TRUE(bool(ConfigurationInterface::BroadcastBool(Key("g_fixturebool"), true)));
    EXPECT_TRUE(onlyBool);
    EXPECT_FALSE(bool(ConfigurationInterface::BroadcastFloat(Key("g_fixturenone"), 1.0)));
    EXPECT_TRUE(bool(ConfigurationInterface::BroadcastString(Key("g_fixturename"), Key("second"))));
    // The slot holds a string handle, so it can be read in place as a zelvo::String.
    EXPECT_TRUE(reinterpret_cast<zelvo::String*>(&name)->IsEqual(Key("second")));
    zelvo::String read;
    Int32 origin = -1;
    Int32 state = -1;
    // The query finds no entry and falls back to the registered variable, so it returns the text
    // of the broadcast and not the default.
    EXPECT_TRUE(bool(ConfigurationInterface::QueryString(Key("g_fixturename"), read, origin, state)));
    EXPECT_TRUE(read.IsEqual(Key("second"))) << "a registered variable without entry answers its text";
}

TEST_F(ConfigurationInterfaceTest, HelpOperations)
{
    zelvotest::Arguments arguments{u"help", u"-g_fixturechoice=b", u"-g_fixturehelp=abc"};
    Start(arguments);
    // The three calls build up a single record, and only "B" is passed as the default. "C" is
    // asked for after the match on "b" and must not undo the entry's used state.
    for (const char* option : {"A", "B", "C"})
        EXPECT_TRUE(bool(ConfigurationInterface::AddHelpForOption(Key("g_fixturechoice"), Key(option),
                                                                  std::string(option) == "B", true, 4, "choose")));
    const zelvo::ConfigurationHelpRecord* record = zelvo::FindConfigurationHelpRecord("g_fixturechoice");
    ASSERT_NE(record, nullptr);
    // For options the default is kept in a field of its own, apart from the list, so the two are
    // joined for the comparison. For numbers and strings it is part of the value text.
    EXPECT_EQ(std::string(record->valueText) + record->defaultText, "=[A|B|C] (default B)");
    EXPECT_EQ(zelvo::FindConfigurationEntry("g_fixturechoice")->state, Int32(zelvo::CONFIGURATION_STATE::USED))
        << "b matches B without case";

    zelvo::Int64 untouched = 3;
    // The entry's value "abc" is not a number. The call still succeeds and records the help with
    // the passed value 3 as default, and only the entry's state shows that the text was unusable.
    EXPECT_TRUE(bool(ConfigurationInterface::AddHelpForInt(Key("g_fixturehelp"), untouched, 0, INT64_MAX, 1, "int")));
    record = zelvo::FindConfigurationHelpRecord("g_fixturehelp");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->valueText, "=[0..9223372036854775807] (default 3)");
    EXPECT_EQ(zelvo::FindConfigurationEntry("g_fixturehelp")->state, Int32(zelvo::CONFIGURATION_STATE::INVALID));
    // This key has neither an entry nor a registered variable, and the help is recorded all the
    // same.
    EXPECT_TRUE(bool(ConfigurationInterface::AddHelpForString(Key("g_fixturestring"), Key("x"), 0, "text")));
    EXPECT_STREQ(zelvo::FindConfigurationHelpRecord("g_fixturestring")->valueText, "=[string] (default \"x\")");
}

} // namespace
