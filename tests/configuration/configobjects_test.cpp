// The object system's configuration questions answered by the database: a module switched off on the command
// line, an implementation chosen by its interface's key, and the help those questions record in help mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../objectsystem/objectsystem_fixture.h"
#include "application/configdatabase.h"
#include "configdatabase_support.h"
#include "zelvo/cpuid.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using zelvotest::Arguments;

// The requested type is ignored, so each request gets the same fixed path. SetUp installs this as
// the third of the four application hooks and leaves the other three null.
zelvo::Result<zelvo::Url> ProgramUrl(zelvo::APPLICATION_URLTYPE)
{
    return zelvo::Url::FromString(zelvo::StringFromCString("/opt/tollivant"));
}

// Start and Stop can be called several times within one test. The hooks are set once in SetUp and
// stay in place across those rounds until TearDown puts the earlier ones back.
class ConfigurationObjectSystem : public zelvotest::ConfigurationFixture
{
protected:
    void SetUp() override
    {
        ConfigurationFixture::SetUp();
        _previousHooks = zelvo::SetConfigurationApplicationHooks({nullptr, nullptr, &ProgramUrl, nullptr});
        // The fixture's data types name a registry this executable does not make: their erasure is a no-op.
        _previousErase = zelvo::g_objectSystemHooks.eraseRegistryEntry.exchange(
            [](const zelvo::Id&, const zelvo::Id&) -> zelvo::Result<void> { return zelvo::OK; });
    }
    void TearDown() override
    {
        // The shutdown comes first, while the erase hook set in SetUp is still in place. A test
        // that already ended with Stop() reaches this call a second time, so it has to accept an
        // object system that is no longer running.
        zelvo::ShutdownObjectSystem();
        zelvo::g_objectSystemHooks.eraseRegistryEntry.store(_previousErase);
        zelvo::SetConfigurationApplicationHooks(_previousHooks);
        // The help table is shared by the whole process, so records left here would turn up in the
        // help of a later test.
        zelvo::ClearConfigurationHelpTable();
        ConfigurationFixture::TearDown();
    }
    // The database of the arguments, then the object system asking it.
    void Start(std::initializer_list<std::u16string> texts)
    {
        Arguments arguments(texts);
        arguments.Add(StartupArgument());
        // The arguments move into the member before the database sees them, so the vector it is
        // given outlives this call. From here on only the stored object may be used, as the local
        // one has been moved from.
        _arguments.push_back(std::move(arguments));
        // A failing ASSERT leaves only Start, not the test that called it. The order matters too:
        // the object system puts its questions to the database while it starts.
        ASSERT_TRUE(zelvo::InitConfigurationDatabase(_arguments.back().Count(), _arguments.back().Vector(), true,
                                                     false, true));
        ASSERT_TRUE(zelvo::StartObjectSystem());
    }
    std::vector<std::string> Help()
    {
        // The capture has to exist before the help is printed. The returned lines are taken while
        // it is still in scope, since a return value is built before locals are destroyed.
        zelvotest::OutputCapture capture;
        zelvo::PrintCommandLineHelp();
        return zelvotest::OutputCapture::Take();
    }
    void Stop()
    {
        // The object system goes down before the database it questions. Clearing the help as well
        // lets the next Start in the same test record its help from an empty table.
        zelvo::ShutdownObjectSystem();
        zelvo::FreeConfigurationDatabase();
        zelvo::ClearConfigurationHelpTable();
    }

    std::vector<Arguments> _arguments;
    zelvo::ConfigurationApplicationHooks _previousHooks{};
    zelvo::ObjectSystemHooks::EraseEntryFn _previousErase = nullptr;
};

// The comparison covers the whole line, not a part of it, so an expected text must include the
// comment slashes or the default in brackets exactly as printed.
bool Holds(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ConfigurationObjectSystem, AModuleSwitchedOffOnTheCommandLine)
{
    Start({u"-net.zelvo.test.switchable=false", u"help=module"});
    // Only the named module stays unregistered; the other fixture module shows that the switch
    // does not reach further than its own key.
    EXPECT_FALSE(g_switchableFixtureModule.HasFlags(zelvo::EntityBase::FLAG_REGISTERED));
    EXPECT_TRUE(g_objectSystemFixtureModule.HasFlags(zelvo::EntityBase::FLAG_REGISTERED));
    const std::vector<std::string> lines = Help();
    EXPECT_TRUE(Holds(lines, "// Enable/Disable Module"));
    // The help names the declared default, true, although the command line has just set the value
    // to false.
    EXPECT_TRUE(Holds(lines, "net.zelvo.test.switchable=[true|false] (default true)"));
    Stop();

    // A start without the switch registers the same module again, so being switched off does not
    // outlast Stop(). TearDown ends this second round.
    Start({});
    EXPECT_TRUE(g_switchableFixtureModule.HasFlags(zelvo::EntityBase::FLAG_REGISTERED));
}

TEST_F(ConfigurationObjectSystem, TheEntryChoosesTheImplementation)
{
    const zelvo::Id& choice = ChoiceInterface::_record._id;
    // The value is written in lower case and still selects YImpl, so candidate names are matched
    // without regard to case.
    Start({u"net.zelvo.interface.test.choice=yimpl"});
    EXPECT_EQ(zelvo::FindDefinition(zelvo::EntityBase::TYPE::NONVIRTUAL_INTERFACE, choice), &YImpl);
    // The entry counts as used only because one of the candidates matched its value.
    EXPECT_EQ(zelvo::FindConfigurationEntry("net.zelvo.interface.test.choice")->state,
              zelvo::Int32(zelvo::CONFIGURATION_STATE::USED));
    Stop();

    // Without the entry nothing is bound, and the help lists each candidate once.
    Start({u"help=impl"});
    EXPECT_EQ(zelvo::FindDefinition(zelvo::EntityBase::TYPE::NONVIRTUAL_INTERFACE, choice), nullptr);
    const std::vector<std::string> lines = Help();
    EXPECT_TRUE(Holds(lines, "net.zelvo.interface.test.choice=[XImpl|YImpl]"));
    EXPECT_TRUE(Holds(lines, "// choose implementation for an interface"));
}

using ConfigurationObjectSystemDeathTest = ConfigurationObjectSystem;

// The processor switches clear the flags for the whole process: run in a fresh one.
TEST_F(ConfigurationObjectSystemDeathTest, DisablingAvx2LosesAvxAndAvx2)
{
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, SetUp included, so the cleared processor flags never reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process leaves by exit, past the fixture's tear-down: it takes its own start-up folder away.
    const auto check = [this]
    {
        Arguments arguments{u"g_disableAVX2=1"};
        arguments.Add(StartupArgument());
        // Each outcome has its own exit code: 2 when the database does not start, 3 when the entry
        // is missing or not marked used, 1 when the flags differ, and 0 on success.
        if (!zelvo::InitConfigurationDatabase(arguments.Count(), arguments.Vector(), true, false, true))
            return 2;
        zelvo::ApplyCpuExtensionSwitches();
        // The expectation is detected anew and loses only the two AVX flags, so the comparison
        // also fails if the switch clears any other flag. On a processor without AVX both
        // assignments change nothing.
        zelvo::CpuFeatures expected = zelvo::DetectCpuFeaturesFrom(zelvo::GetProcessorCpuIdSource());
        expected.avx = false;
        expected.avx2 = false;
        const zelvo::ConfigurationEntry* entry = zelvo::FindConfigurationEntry("g_disableAVX2");
        if (!entry || entry->state != zelvo::Int32(zelvo::CONFIGURATION_STATE::USED))
            return 3;
        return zelvo::GetCpuFeatures() == expected ? 0 : 1;
    };
    EXPECT_EXIT(
        {
            const int code = check();
            std::error_code ignored;
            std::filesystem::remove_all(_folder, ignored);
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigurationObjectSystem, TheDeveloperHelpListsTheProcessorSwitches)
{
    Start({u"help=dev"});
    const zelvo::CpuFeatures before = zelvo::GetCpuFeatures();
    zelvo::ApplyCpuExtensionSwitches();
    EXPECT_TRUE(zelvo::GetCpuFeatures() == before) << "no switch set, nothing cleared";
    const std::vector<std::string> lines = Help();
    EXPECT_TRUE(Holds(lines, "// Do not use the processor's AVX and AVX2 instructions"));
    EXPECT_TRUE(Holds(lines, "g_disableAVX2=[true|false] (default false)"));
}

// The scanner asks for "g_runUnitTests" through the database: set on the command line or in the environment it
// silences the messages on malformed input, unless the environment is not read.
TEST_F(ConfigurationObjectSystem, RunUnitTestsSilencesTheScanner)
{
    struct Row
    {
        std::u16string argument;
        const char* environment;
        bool silenced;
    };
    const Row rows[] = {
        {u"g_runUnitTests=1", nullptr, true},
        {u"-g_runUnitTests=1", nullptr, true},
        {u"nothing", "g_runUnitTests=1", true},
        {u"g_disableEnvironment=true", "g_runUnitTests=1", false},
        {u"nothing", nullptr, false},
    };
    for (const Row& row : rows)
    {
        // A row without an environment text gives a block whose first element is already the
        // terminator, which is an empty environment.
        const char* block[] = {row.environment, nullptr};
        const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(block);
        Start({row.argument});
        // The block is a local array, so the previous one is put back as soon as the database has
        // started.
        zelvo::SetConfigurationEnvironmentBlock(previous);
        std::vector<std::string> lines;
        {
            zelvotest::OutputCapture capture;
            zelvo::Int value = -99;
            // The text "b5" fails against "a@" at its first character, so the scan fails in each
            // row and only the printed message differs.
            EXPECT_FALSE(
                zelvo::ScanString(zelvo::StringFromCString("b5"), zelvo::StringFromCString("a@"), nullptr, value));
            lines = zelvotest::OutputCapture::Take();
        }
        const bool printed = std::any_of(lines.begin(), lines.end(), [](const std::string& line)
                                         { return line.find("doesn't match format string") != std::string::npos; });
        EXPECT_EQ(printed, !row.silenced) << zelvotest::Narrow(row.argument.c_str()) << " / "
                                          << (row.environment ? row.environment : "no environment");
        // Without this the next row's Start would meet a running database that still holds this
        // row's entries.
        Stop();
    }
}

} // namespace
