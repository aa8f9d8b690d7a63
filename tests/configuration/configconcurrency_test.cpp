// The configuration lock: threads query while another registers variables, as a loading module does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/configinit.h"
#include "zelvo/configuration.h"

namespace
{

// A database of the arguments alone (no environment) with its registered-variable list, as after the start.
bool StartCompleted(zelvotest::Arguments& arguments)
{
    // Whatever an earlier test left in the database is dropped first, so what answers later comes
    // from this start.
    zelvo::FreeConfigurationDatabase();
    const char* empty[] = {nullptr};
    // The block holds just its terminating null, so the start finds no environment variables. It
    // is a local array, which is why the previous block goes back before the function returns, on
    // a failed start too.
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
    const bool started = zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true);
    zelvo::SetConfigurationEnvironmentBlock(previous);
    // The list is created with the lock held. A failed start skips the creation through the
    // short-circuit, but the unlock below still runs because nothing returns in between.
    zelvo::GetConfigurationLock().Lock();
    const bool listed = started && zelvo::CreateRegisteredConfigurationList();
    zelvo::GetConfigurationLock().Unlock();
    return listed;
}

// The 300 integer variables [0, 10] a loading module registers, named prefix + index.
constexpr int VARIABLES = 300;
// Owns the key texts and the integers that the records point into. Neither vector may grow once
// Record() has been called, and the object has to outlive the registration of its variables.
struct ModuleVariables
{
    ModuleVariables(const std::string& prefix, zelvo::Int64 initial) : values(VARIABLES, initial)
    {
        for (int i = 0; i < VARIABLES; ++i)
            keys.push_back(prefix + std::to_string(i));
    }
    // The table record of variable i.
    zelvo::ConfigInit Record(int i)
    {
        // Value-initialized, so the fields not set below are zero or null rather than leftover
        // memory.
        zelvo::ConfigInit record{};
        record.key = keys[size_t(i)].c_str();
        record.value = &values[size_t(i)];
        record.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT);
        record.intMinimum = 0;
        record.intMaximum = 10;
        return record;
    }
    // Registers every variable through the System backend, as the module's table arrives.
    bool Register()
    {
        // Stops at the first refusal; the variables registered before it stay registered. They
        // arrive one at a time, so a reader may see any count in between.
        for (int i = 0; i < VARIABLES; ++i)
            if (!zelvo::PrivateConfigurationRegister(Record(i)))
                return false;
        return true;
    }

    std::vector<std::string> keys;
    std::vector<zelvo::Int64> values;
};

TEST(ConfigurationConcurrency, QueriesWhileAModuleRegisters)
{
    zelvotest::Arguments arguments{u"-g_flag=1", u"-g_level=5"};
    ASSERT_TRUE(StartCompleted(arguments));
    // Taken after the start, because variables may already be listed by then; the check at the end
    // is relative to it.
    const zelvo::Int base = zelvo::PrivateGetConfigurationCount();

    // The keys run from "g_level0" to "g_level299", so none equals the "g_level" given as an
    // argument.
    ModuleVariables module("g_level", 0);
    std::atomic<bool> done{false};
    // Bounds the readers' loops, which end after 60 seconds even if the flag is never set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back(
            [&]
            {
                while (!done.load() && std::chrono::steady_clock::now() < deadline)
                {
                    bool flag = false;
                    EXPECT_TRUE(zelvo::PrivateQueryConfigurationBool("g_flag", &flag, 0, nullptr));
                    EXPECT_TRUE(flag);
                    // Nothing is unregistered during this test, so the count can only grow and
                    // index count - 1 stays valid between the two calls.
                    const zelvo::Int count = zelvo::PrivateGetConfigurationCount();
                    zelvo::ConfigInit record{};
                    if (count > 0)
                    {
                        EXPECT_TRUE(zelvo::PrivateGetConfiguration(count - 1, record));
                    }
                    // Out of range at any moment: count is at least base and no more than base +
                    // 300 variables ever exist, so the highest valid index is base + 299, below
                    // count + 300.
                    EXPECT_FALSE(zelvo::PrivateGetConfiguration(count + VARIABLES, record));
                }
            });
    ASSERT_TRUE(module.Register());
    // Set after the last registration. The joins then have to finish before the database is freed,
    // since the readers still query it.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base + VARIABLES);
    zelvo::FreeConfigurationDatabase();
    bool flag = false;
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationBool("g_flag", &flag, 0, nullptr));
    zelvo::ClearConfigurationHelpTable();
}

// A reader's constant question through the interface: "g_level" answers 5.
void ExpectLevelFive(const zelvo::String& level)
{
    zelvo::Int64 number = 0;
    zelvo::Int32 origin = -1;
    zelvo::Int32 state = -1;
    EXPECT_TRUE(bool(zelvo::ConfigurationInterface::QueryInt(level, number, origin, state)));
    EXPECT_EQ(number, 5);
}

// The interface's queries and broadcasts take the same lock: 8 threads ask through ConfigurationImpl while a
// module registers 300 variables that have no entry (each answers its variable once registered).
TEST(ConfigurationConcurrency, InterfaceQueriesWhileAModuleRegisters)
{
    using zelvo::ConfigurationInterface;
    zelvotest::Arguments arguments{u"-g_level=5", u"-g_name=abc"};
    ASSERT_TRUE(StartCompleted(arguments));

    // The variables start at 7, which differs from the 9 broadcast below, so the final check can
    // tell the two apart.
    ModuleVariables module("g_module", 7);
    const std::vector<std::string>& keys = module.keys;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const zelvo::String first = zelvo::StringFromCString("g_module0");

    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back(
            [&, t]
            {
                const zelvo::String level = zelvo::StringFromCString("g_level");
                const zelvo::String name = zelvo::StringFromCString("g_name");
                // Threads 0 to 7 ask for indexes 0, 37, 74 and so on up to 259, all below 300, so
                // their variables become known at different moments of the registration.
                const zelvo::String mine = zelvo::StringFromCString(keys[size_t(t * 37)].c_str());
                while (!done.load() && std::chrono::steady_clock::now() < deadline)
                {
                    ExpectLevelFive(level);
                    zelvo::Int64 number = 0;
                    zelvo::Int32 origin = -1;
                    zelvo::Int32 state = -1;
                    zelvo::String text;
                    EXPECT_TRUE(bool(ConfigurationInterface::QueryString(name, text, origin, state)));
                    // Failure is expected until the variable is registered, hence a condition and
                    // not an expectation. Once it answers, the value comes from the variable
                    // itself, with origin 0.
                    if (ConfigurationInterface::QueryInt(mine, number, origin, state))
                    {
                        EXPECT_EQ(origin, 0);
                        EXPECT_EQ(state, zelvo::Int32(zelvo::CONFIGURATION_STATE::USED));
                        answered.fetch_add(1);
                    }
                    (void)ConfigurationInterface::BroadcastInt(first, 9);
                }
            });
    ASSERT_TRUE(module.Register());
    // Registration may finish before any reader has completed a round with an answer. Setting the
    // flag at once could then leave the counter at 0, so the main thread waits for one answer or
    // the deadline.
    while (answered.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(answered.load(), 0);
    zelvo::Int64 number = 0;
    zelvo::Int32 origin = -1;
    zelvo::Int32 state = -1;
    for (int i = 0; i < VARIABLES; ++i)
        EXPECT_TRUE(bool(ConfigurationInterface::QueryInt(zelvo::StringFromCString(keys[size_t(i)].c_str()), number,
                                                          origin, state)))
            << keys[size_t(i)];
    zelvo::GetConfigurationLock().Lock();
    const zelvo::Int64 broadcast = module.values[0];
    zelvo::GetConfigurationLock().Unlock();
    // A reader that got an answer broadcasts 9 to "g_module0" later in the same round. Index 0 is
    // registered first, so it is known by then, and after the joins its value has to be 9.
    EXPECT_EQ(broadcast, 9);
    zelvo::FreeConfigurationDatabase();
    EXPECT_FALSE(bool(ConfigurationInterface::QueryInt(zelvo::StringFromCString("g_level"), number, origin, state)))
        << "a query after the free finds nothing";
    zelvo::ClearConfigurationHelpTable();
}

// A module library's table as its binary record hands it over: its records over ModuleVariables.
std::vector<zelvo::ConfigInit> g_tableRecords;
// The two table functions take no context argument, so the records they serve sit in a global.
zelvo::Int TableCount()
{
    return zelvo::Int(g_tableRecords.size());
}
const zelvo::ConfigInit* TableEntry(zelvo::Int index)
{
    // Points into the vector, so the vector must not change while the table is registered.
    return &g_tableRecords[size_t(index)];
}
constexpr zelvo::ConfigTableAccess TABLE{&TableCount, &TableEntry};

// Tables registered and taken out again (as libraries load and unload) while 8 threads query and list.
TEST(ConfigurationConcurrency, TablesComeAndGoWhileThreadsQuery)
{
    using zelvo::ConfigurationInterface;
    zelvotest::Arguments arguments{u"-g_table5=3", u"-g_level=5"};
    ASSERT_TRUE(StartCompleted(arguments));
    const zelvo::Int base = zelvo::PrivateGetConfigurationCount();
    ModuleVariables module("g_table", 1);
    // The record pointers lead into the local module object; refilling here replaces any from an
    // earlier run.
    g_tableRecords.clear();
    for (int i = 0; i < VARIABLES; ++i)
        g_tableRecords.push_back(module.Record(i));

    // Passed over: no table, the executable's own, one registered already; one not registered is not taken out.
    EXPECT_TRUE(bool(zelvo::RegisterConfigurationTable(nullptr)));
    EXPECT_TRUE(bool(zelvo::RegisterConfigurationTable(&zelvo::g_configTableAccess)));
    zelvo::UnregisterConfigurationTable(&TABLE);
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base);
    EXPECT_TRUE(bool(zelvo::RegisterConfigurationTable(&TABLE)));
    // Registering the same table again succeeds without adding anything: the count is base + 300
    // afterwards, not base + 600.
    EXPECT_TRUE(bool(zelvo::RegisterConfigurationTable(&TABLE)));
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base + VARIABLES);
    // The argument "-g_table5=3" was there before the table, and registering replaced the initial
    // 1 with it.
    EXPECT_EQ(module.values[5], 3);
    zelvo::UnregisterConfigurationTable(&TABLE);
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base);

    std::atomic<bool> done{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back(
            [&]
            {
                const zelvo::String level = zelvo::StringFromCString("g_level");
                const zelvo::String mine = zelvo::StringFromCString("g_table7");
                while (!done.load() && std::chrono::steady_clock::now() < deadline)
                {
                    ExpectLevelFive(level);
                    (void)ConfigurationInterface::BroadcastInt(mine, 4);
                    const zelvo::Int count = zelvo::PrivateGetConfigurationCount();
                    // The table has to appear and vanish as a whole for a reader. A count such as
                    // base + 120 would mean that a half-registered table was visible.
                    EXPECT_TRUE(count == base || count == base + VARIABLES) << count;
                    // The table may leave between the count and the next call, so index base + 299
                    // may no longer exist; the result is therefore ignored.
                    zelvo::ConfigInit record{};
                    (void)zelvo::PrivateGetConfiguration(count - 1, record);
                }
            });
    // A cycle ends with the table taken out, so however many run before the deadline, the count
    // returns to base.
    for (int cycle = 0; cycle < 50 && std::chrono::steady_clock::now() < deadline; ++cycle)
    {
        EXPECT_TRUE(bool(zelvo::RegisterConfigurationTable(&TABLE)));
        zelvo::UnregisterConfigurationTable(&TABLE);
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base);
    zelvo::FreeConfigurationDatabase();
    zelvo::ClearConfigurationHelpTable();
}

} // namespace
