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

namespace
{

TEST(ConfigurationConcurrency, QueriesWhileAModuleRegisters)
{
    zelvo::FreeConfigurationDatabase();
    const char* empty[] = {nullptr};
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(empty);
    zelvotest::Arguments arguments{u"-g_flag=1", u"-g_level=5"};
    ASSERT_TRUE(zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true));
    zelvo::SetConfigurationEnvironmentBlock(previous);
    zelvo::GetConfigurationLock().Lock();
    ASSERT_TRUE(zelvo::CreateRegisteredConfigurationList());
    zelvo::GetConfigurationLock().Unlock();
    const zelvo::Int base = zelvo::PrivateGetConfigurationCount();

    constexpr int VARIABLES = 300;
    std::vector<std::string> keys;
    for (int i = 0; i < VARIABLES; ++i)
        keys.push_back("g_level" + std::to_string(i));
    std::vector<zelvo::Int64> values(VARIABLES, 0);
    std::atomic<bool> done{false};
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
                    const zelvo::Int count = zelvo::PrivateGetConfigurationCount();
                    zelvo::ConfigInit record{};
                    if (count > 0)
                        EXPECT_TRUE(zelvo::PrivateGetConfiguration(count - 1, record));
                    EXPECT_FALSE(zelvo::PrivateGetConfiguration(count + VARIABLES, record));
                }
            });
    for (int i = 0; i < VARIABLES; ++i)
    {
        zelvo::ConfigInit record{};
        record.key = keys[i].c_str();
        record.value = &values[i];
        record.type = zelvo::Int32(zelvo::CONFIGURATION_TYPE::INT);
        record.intMinimum = 0;
        record.intMaximum = 10;
        ASSERT_TRUE(zelvo::PrivateConfigurationRegister(record));
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), base + VARIABLES);
    zelvo::FreeConfigurationDatabase();
    bool flag = false;
    EXPECT_FALSE(zelvo::PrivateQueryConfigurationBool("g_flag", &flag, 0, nullptr));
    zelvo::ClearConfigurationHelpTable();
}

} // namespace
