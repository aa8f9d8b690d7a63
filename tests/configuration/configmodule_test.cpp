// A module library's own table of configuration variables: registered with the library (its variables take
// the configured values before its unit initializes, its copy of the kernel's variables too), reached by a
// broadcast, listed by the help, and taken out again when the library unregisters, its string handles released,
// so that nothing of the database points into the unmapped library and the debug allocator keeps no block.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/configinit.h"
#include "zelvo/configuration.h"
#include "zelvo/iofilestream.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using zelvotest::Arguments;

zelvo::Result<zelvo::Url> ProgramUrl(zelvo::APPLICATION_URLTYPE)
{
    return zelvo::Url::FromString(zelvo::StringFromCString("/opt/tollivant"));
}

template <typename T> void Find(void* handle, const char* name, T& function)
{
    function = reinterpret_cast<T>(dlsym(handle, name));
    ASSERT_NE(function, nullptr) << name;
}

// The fixture library, opened for one test and closed at its end.
struct Library
{
    void* handle = nullptr;
    zelvo::BinaryRecord* record = nullptr;
    const void* base = nullptr;
    zelvo::Int (*levelAtInit)() = nullptr;
    zelvo::Int* (*level)() = nullptr;
    zelvo::ConfigStringSlot* (*label)() = nullptr;
    zelvo::Int* (*readBufferSize)() = nullptr;

    void Open()
    {
        handle = dlopen(FIXTURE_CONFIGTABLE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        record = static_cast<zelvo::BinaryRecord*>(dlsym(handle, "g_zelvo"));
        ASSERT_NE(record, nullptr);
        Find(handle, "ConfigFixtureLevelAtInit", levelAtInit);
        Find(handle, "ConfigFixtureLevel", level);
        Find(handle, "ConfigFixtureLabel", label);
        Find(handle, "ConfigFixtureReadBufferSize", readBufferSize);
        Dl_info info{};
        ASSERT_NE(dladdr(record, &info), 0);
        base = info.dli_fbase;
    }
    // True when address lies in the library's mapping.
    bool Holds(const void* address) const
    {
        Dl_info info{};
        return address && dladdr(address, &info) != 0 && info.dli_fbase == base;
    }
    zelvo::String& Label() const { return *reinterpret_cast<zelvo::String*>(label()); }
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
};

const zelvo::Id MODULE_ID = zelvo::Id::FromLiteral("net.zelvo.test.configtable");

class ConfigurationModuleTables : public zelvotest::ConfigurationFixture
{
protected:
    void SetUp() override
    {
        ConfigurationFixture::SetUp();
        _previousHooks = zelvo::SetConfigurationApplicationHooks({nullptr, nullptr, &ProgramUrl, nullptr});
    }
    void TearDown() override
    {
        zelvo::ShutdownObjectSystem();
        zelvo::SetConfigurationApplicationHooks(_previousHooks);
        zelvo::ClearConfigurationHelpTable();
        ConfigurationFixture::TearDown();
    }
    // The database of the arguments, the object system asking it, and the start's completion.
    void Start(std::initializer_list<std::u16string> texts)
    {
        _arguments = std::make_unique<Arguments>(texts);
        _arguments->Add(StartupArgument());
        ASSERT_TRUE(zelvo::InitConfigurationDatabase(_arguments->Count(), _arguments->Vector(), true, false, true));
        ASSERT_TRUE(zelvo::StartObjectSystem());
        ASSERT_TRUE(zelvo::CorrectConfigurationPlaceholders());
    }
    // Every registered record, in the key order of the list.
    static std::vector<zelvo::ConfigInit> Records()
    {
        std::vector<zelvo::ConfigInit> records;
        zelvo::ConfigInit record{};
        for (zelvo::Int i = 0; zelvo::PrivateGetConfiguration(i, record); ++i)
            records.push_back(record);
        return records;
    }
    static void Stop()
    {
        zelvo::ShutdownObjectSystem();
        zelvo::FreeConfigurationDatabase();
        zelvo::ClearConfigurationHelpTable();
    }
    static std::vector<std::string> Help()
    {
        zelvotest::OutputCapture capture;
        zelvo::PrintCommandLineHelp();
        return zelvotest::OutputCapture::Take();
    }

    std::unique_ptr<Arguments> _arguments;
    zelvo::ConfigurationApplicationHooks _previousHooks{};
};

bool Holds(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ConfigurationModuleTables, ALibrarysVariablesComeAndGoWithIt)
{
    Start({u"-g_fixtureLevel=7", u"g_fixtureLabel=configured", u"g_fileReadBufferSize=64"});
    const zelvo::Int before = zelvo::PrivateGetConfigurationCount();
    ASSERT_GT(before, 0);
    EXPECT_EQ(zelvo::g_fileReadBufferSize, 64);
    std::vector<zelvo::Int> sizes; // the blocks the database holds now
    {
        Library library;
        ASSERT_NO_FATAL_FAILURE(library.Open());
        ASSERT_NE(library.record->configTable, nullptr);
        ASSERT_NE(library.record->configTable, &zelvo::g_configTableAccess);
        const zelvo::Int tableCount = library.record->configTable->getCount();
        EXPECT_EQ(*library.level(), 3) << "the library's own default until it registers";
        EXPECT_EQ(*library.readBufferSize(), 32) << "the library's copy of the kernel's variable";

        ASSERT_TRUE(zelvo::RegisterDynamicModule(*library.record, MODULE_ID, nullptr, nullptr, {}, {}));
        EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), before + tableCount);
        EXPECT_EQ(*library.level(), 7);
        EXPECT_TRUE(library.Label().IsEqual(zelvo::StringFromCString("configured")));
        EXPECT_EQ(*library.readBufferSize(), 64) << "its copy of the kernel's variables is configured too";
        ASSERT_TRUE(zelvo::ResolveAndInitialize());
        EXPECT_EQ(library.levelAtInit(), 7) << "configured before its unit initializes";

        // The broadcast reaches the library's variable (and the query finds its registration).
        EXPECT_TRUE(bool(zelvo::ConfigurationInterface::BroadcastInt(zelvo::StringFromCString("g_fixtureLevel"), 5)));
        EXPECT_EQ(*library.level(), 5);
        zelvo::Int found = 0;
        for (const zelvo::ConfigInit& record : Records())
            found += library.Holds(record.key) || library.Holds(record.value);
        EXPECT_EQ(found, tableCount) << "every record of the library's table is listed";

        ASSERT_TRUE(zelvo::UnregisterDynamicModule(*library.record));
        EXPECT_EQ(zelvo::PrivateGetConfigurationCount(), before);
        for (const zelvo::ConfigInit& record : Records())
        {
            EXPECT_FALSE(library.Holds(record.key) || library.Holds(record.value) || library.Holds(record.help))
                << record.key;
            EXPECT_STRNE(record.key, "g_fixtureLevel");
        }
        EXPECT_EQ(*library.label(), nullptr) << "the handle written into its text variable is released";
        EXPECT_FALSE(bool(zelvo::ConfigurationInterface::BroadcastInt(zelvo::StringFromCString("g_fixtureLevel"), 6)));
    }
    // The executable's own variables keep their registrations.
    EXPECT_EQ(zelvo::g_fileReadBufferSize, 64);
    EXPECT_TRUE(
        bool(zelvo::ConfigurationInterface::BroadcastInt(zelvo::StringFromCString("g_fileReadBufferSize"), 32)));
    EXPECT_EQ(zelvo::g_fileReadBufferSize, 32);
}

// A library registered and never unregistered by hand: the object system's stop takes its table out. Under the
// debug allocator a whole cycle with the library keeps no block that a cycle without it did not keep (the leak
// report of the run names nothing of the library's variables).
TEST_F(ConfigurationModuleTables, TheStopTakesTheTableOutAndNothingLeaks)
{
    ASSERT_TRUE(zelvo::InitMemoryGlobals(true, false, true));
    // What any start keeps for good (the lazily made types) is made by a first cycle.
    Start({});
    Stop();
    const std::map<const void*, std::string> before = zelvotest::DebugAllocatorBlocks();

    Start({u"-g_fixtureLevel=12", u"g_fixtureLabel=text", u"g_fileReadBufferSize=64"});
    Library library;
    ASSERT_NO_FATAL_FAILURE(library.Open());
    ASSERT_TRUE(zelvo::RegisterDynamicModule(*library.record, MODULE_ID, nullptr, nullptr, {}, {}));
    EXPECT_EQ(*library.level(), 9) << "clamped to the library's range";
    EXPECT_TRUE(library.Label().IsEqual(zelvo::StringFromCString("text")));
    ASSERT_TRUE(zelvo::ResolveAndInitialize());
    zelvo::ShutdownObjectSystem();
    EXPECT_EQ(*library.label(), nullptr);
    for (const zelvo::ConfigInit& record : Records())
        EXPECT_FALSE(library.Holds(record.key)) << record.key;
    Stop();

    std::string kept;
    for (const auto& [block, where] : zelvotest::DebugAllocatorBlocks())
        if (!before.count(block))
            kept += where + "\n";
    EXPECT_EQ(kept, "");
    // The report lists what the first cycle kept for good (no test of this executable gives it back).
    zelvotest::OutputCapture capture;
    zelvo::FreeMemoryGlobals(nullptr);
}

TEST_F(ConfigurationModuleTables, TheModuleHelpListsALibrarysOptions)
{
    Start({u"help=module"});
    Library library;
    ASSERT_NO_FATAL_FAILURE(library.Open());
    ASSERT_TRUE(zelvo::RegisterDynamicModule(*library.record, MODULE_ID, nullptr, nullptr, {}, {}));
    const std::vector<std::string> lines = Help();
    EXPECT_TRUE(Holds(lines, "// level of the configuration fixture")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Holds(lines, "g_fixtureLevel=[0..9] (default 3)"));
    EXPECT_TRUE(Holds(lines, "// label of the configuration fixture"));
    EXPECT_TRUE(Holds(lines, "g_fixtureLabel=[string] (default \"plain\")"));

    // Help recorded again in a second start, then the library goes: its texts leave the help table.
    Stop();
    Start({u"help=module"});
    ASSERT_TRUE(zelvo::RegisterDynamicModule(*library.record, MODULE_ID, nullptr, nullptr, {}, {}));
    ASSERT_NE(zelvo::FindConfigurationHelpRecord("g_fixtureLevel"), nullptr);
    ASSERT_TRUE(zelvo::UnregisterDynamicModule(*library.record));
    EXPECT_EQ(zelvo::FindConfigurationHelpRecord("g_fixtureLevel"), nullptr);
    EXPECT_EQ(zelvo::FindConfigurationHelpRecord("g_fixtureLabel"), nullptr);
}

} // namespace
