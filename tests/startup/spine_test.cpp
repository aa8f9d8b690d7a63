// The start-up unit's small operations, without starting the framework: the processor-name cleanup, the version
// text, the exit code and status rules, the language list text, the argument decoding, the per-thread
// flush-to-zero switch and the operations of the system and application classes.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "general.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "startup_seams.h"
#include "zelvo/application.h"
#include "zelvo/errortypes.h"
#include "zelvo/system.h"

namespace
{

using namespace zelvo;

// Gives a String as a std::string, so that the checks compare it with literals and print it
// readably. The length is passed along, so a zero character inside the text does not end it early.
// A failed conversion gives "<error>", which equals none of the expected texts here, so it shows
// up as an ordinary mismatch.
std::string Text(const String& text)
{
    Result<CString> bytes = String::ToCString(text);
    return bytes ? std::string(bytes.GetValue().GetText(), size_t(bytes.GetValue().GetLength())) : "<error>";
}

TEST(Spine, CleanProcessorName)
{
    // The "@" tail goes only when a frequency follows it: "x @ 2 ghz" loses it, whatever the
    // letter case and the blank before the unit, while "a @ b" stays whole. The marks (R), (TM)
    // and (C) are cut wherever they stand, and blanks left at the ends go too, so the last row
    // ends up empty.
    const struct
    {
        const char* input;
        const char* expected;
    } rows[] = {
        {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "Intel Core i7-8700K CPU"},
        {"x @ 2 ghz", "x"},
        {"a @ b", "a @ b"},
        {"(C)opy(R)", "opy"},
        {"  (TM)(TM)  ", ""},
    };
    for (const auto& row : rows)
    {
        const Result<String> cleaned = CleanProcessorName(StringFromCString(row.input));
        ASSERT_TRUE(cleaned) << row.input;
        EXPECT_EQ(Text(cleaned.GetValue()), row.expected) << row.input;
    }
}

TEST(Spine, ExitStatusOfCodes)
{
    // Codes from 0 to 255 pass unchanged and the others become 255. The rows 256 and 1 << 40
    // matter most: their low eight bits are zero, so plain truncation would report success.
    const struct
    {
        Int64 code;
        int status;
    } rows[] = {{0, 0}, {7, 7}, {255, 255}, {-1, 255}, {256, 255}, {Int64(1) << 40, 255}};
    for (const auto& row : rows)
        EXPECT_EQ(ProcessExitStatus(row.code), row.status) << row.code;
}

TEST(Spine, ExitCodeOfLoopResults)
{
    Error illegal = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(SetErrorCode(illegal, 7));
    Error unknown = CreateErrorOfClass(ERROR_CLASS::UNKNOWN, ZELVO_SOURCE_LOCATION);
    // The error without a code is added first, so the expected 7 shows that the search goes past
    // it to the member that carries one. With no coded member, as in onlyUnknown, the result is
    // -1.
    Error both = CreateAggregatedError(ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(AggregatedError::AddError(both, unknown));
    ASSERT_TRUE(AggregatedError::AddError(both, illegal));
    Error onlyUnknown = CreateAggregatedError(ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(AggregatedError::AddError(onlyUnknown, unknown));
    EXPECT_EQ(ExitCodeOfLoopResult(OK), 0);
    EXPECT_EQ(ExitCodeOfLoopResult(Result<void>(onlyUnknown)), -1);
    EXPECT_EQ(ExitCodeOfLoopResult(Result<void>(both)), 7);
    EXPECT_EQ(ExitCodeOfLoopResult(Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION))), -1);
}

TEST(Spine, VersionText)
{
    // The operations are called through a method table filled here, so no registered application
    // object is needed.
    Application::MTable table{};
    FillMyApplicationTable(table);
    const struct
    {
        Int64 version;
        const char* expected;
    } rows[] = {{26999, "26.999"}, {27000, "27.0.0"}, {2026100, "2026.1.0"}};
    // The rows pin both sides of the format change: 26999 is 26 and a remainder of 999 kept whole,
    // 27000 is the first with three parts, and 2026100 splits into 2026 and 100, shown as 1 and 0.
    for (const auto& row : rows)
        EXPECT_EQ(Text(table.FormatVersionString(row.version)), row.expected) << row.version;
}

TEST(Spine, VersionIsAlways2026100AndPassesErrors)
{
    Application::MTable table{};
    FillMyApplicationTable(table);
    Int64 version = 0;
    String build;
    ASSERT_TRUE(table.GetVersion(version, build));
    EXPECT_EQ(version, 2026100);
    EXPECT_EQ(Text(build), "Unknown");
    // The seams are global to the test process, so they are copied here and put back at the end.
    // Only EXPECT checks stand in between, because a failing ASSERT would return before the
    // restore and leave the replacement to later tests.
    const StartupSeams saved = g_startupSeams;
    // Writes the version before it returns the error, so the check for 5 below proves that
    // GetVersion hands on both the failure and what was already stored.
    g_startupSeams.privateGetVersion = [](Int64& v, String&) -> Result<void>
    {
        v = 5;
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no version");
    };
    version = 0;
    EXPECT_FALSE(table.GetVersion(version, build));
    EXPECT_EQ(version, 5);
    g_startupSeams = saved;
}

// Lives outside the test because the lambda that counts in it captures nothing and so needs a
// variable with static storage.
Int g_exitLoopCalls = 0;

TEST(Spine, ShutdownModeEndsTheLoopOnce)
{
    Application::MTable table{};
    FillMyApplicationTable(table);
    const StartupSeams saved = g_startupSeams;
    g_exitLoopCalls = 0;
    g_startupSeams.exitLoop = []() { ++g_exitLoopCalls; };
    // The mode outlasts a test. It is reset before, so that the first SHUTDOWN is accepted, and
    // again at the end, so that later tests do not start in shutdown.
    PrivateResetApplicationMode();
    EXPECT_TRUE(table.SetApplicationMode(APPLICATIONMODE::SHUTDOWN));
    EXPECT_EQ(g_exitLoopCalls, 1);
    // A repeated SHUTDOWN is refused and must not call exitLoop again. Going back to KEEPRUNNING
    // is refused as well: once entered, shutdown is left only through the reset.
    EXPECT_FALSE(table.SetApplicationMode(APPLICATIONMODE::SHUTDOWN));
    EXPECT_EQ(g_exitLoopCalls, 1);
    EXPECT_FALSE(table.SetApplicationMode(APPLICATIONMODE::KEEPRUNNING));
    g_startupSeams = saved;
    PrivateResetApplicationMode();
}

TEST(Spine, ApplicationIdStaysTollivant)
{
    System::MTable table{};
    FillMySystemTable(table);
    table.SetApplicationType("beta");
    EXPECT_TRUE(table.GetApplicationId() == Id::FromLiteral("net.zelvo.application.tollivant"));
    EXPECT_TRUE(PrivateGetStoredApplicationType() == Id::FromLiteral("net.zelvo.application.tollivant"));
    // Plants a different identifier directly, so the next check can tell that SetApplicationType
    // writes the fixed one back and does not merely leave the stored value alone.
    PrivateSetStoredApplicationType(Id::FromLiteral("net.zelvo.application.kesp"));
    table.SetApplicationType("kesp2");
    EXPECT_TRUE(PrivateGetStoredApplicationType() == Id::FromLiteral("net.zelvo.application.tollivant"));
    EXPECT_EQ(FillSystemTable(), 15u);
}

TEST(Spine, LanguageListText)
{
    String text;
    BaseArray<LanguageRef> none;
    FormatLanguageListArgument(text, &none, nullptr);
    EXPECT_EQ(Text(text), "{}");
    BaseArray<LanguageRef> two;
    ASSERT_TRUE(two.Append(LanguageRef()));
    // The same text variable is used again: the expected result without a leading "{}" shows that
    // the call replaces the text instead of appending. An empty reference is written as "nullptr".
    ASSERT_TRUE(two.Append(LanguageRef()));
    FormatLanguageListArgument(text, &two, nullptr);
    EXPECT_EQ(Text(text), "{nullptr,nullptr}");
}

TEST(Spine, ArgumentsDecodeWithReplacement)
{
    // Each byte that cannot be decoded gives its own U+FFFD: one for 0xff, two for the cut-off E2
    // 82, three for the encoded surrogate ED A0 80. The four-byte row, U+1F600, becomes the pair
    // D83D DE00. Literals such as "a\xff" "b" are split because the hex escape would otherwise
    // take in the b.
    const struct
    {
        const char* input;
        std::u16string expected;
    } rows[] = {{"abc", u"abc"},
                {"a\xff" "b", u"a\xfffd" "b"},
                {"\xc3\xa4", u"\x00e4"},
                {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
                {"\xe2\x82", u"\xfffd\xfffd"},
                {"\xed\xa0\x80", u"\xfffd\xfffd\xfffd"}};
    for (const auto& row : rows)
    {
        EXPECT_EQ(Utf8ToUtf16(row.input), row.expected) << row.input;
        // Only rows without a replacement character can be turned back, as U+FFFD no longer tells
        // which byte it stood for.
        if (row.expected.find(u'\xfffd') == std::u16string::npos)
        {
            EXPECT_EQ(Utf16ToUtf8(row.expected.c_str()), row.input);
        }
    }
}

#if defined(__x86_64__)
TEST(Spine, FlushToZeroIsPerThread)
{
    const unsigned before = _mm_getcsr();
    unsigned inThread = 0;
    std::thread worker(
        [&inThread]()
        {
            // Switched off first, so that the bits read afterwards were set by the second call,
            // whatever state the thread began with.
            SetFlushToZero(false);
            SetFlushToZero(true);
            inThread = _mm_getcsr();
        });
    // The join comes before inThread is read, so the two threads never touch it at the same time.
    worker.join();
    // 0x8040 joins the flush-to-zero bit, 0x8000, and the denormals-are-zero bit, 0x0040. Both
    // must be set in the worker, while the register of the calling thread keeps its value.
    EXPECT_EQ(inThread & 0x8040u, 0x8040u);
    EXPECT_EQ(_mm_getcsr(), before);
}
#endif

TEST(Spine, CommandLineValuesAreClampedOrRefused)
{
    // The strings own the characters that argv points to, so they have to outlive the calls. The
    // values cover a number above the limit, which is cut to 2048, a leading dash with a quoted
    // value, and a help category.
    const std::u16string arguments[] = {u"program", u"g_threadCount=99999", u"-g_waitForDebugger=\"1\"", u"help=dev"};
    const Utf16Char* argv[] = {arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(), arguments[3].c_str()};
    const StartupSeams seams = GetDefaultStartupSeams();
    ASSERT_TRUE(seams.initConfigurationDatabase(4, argv, false, false, false));
    EXPECT_EQ(g_threadCount, 2048);
    EXPECT_TRUE(g_waitForDebugger);
    EXPECT_TRUE(seams.isHelpMode());
    EXPECT_EQ(seams.getHelpCategory(), 1);
    const std::u16string bad = u"g_threadCount=abc";
    const Utf16Char* argvBad[] = {arguments[0].c_str(), bad.c_str()};
    // The first database goes before the second is made, and the count returns to 0, so that a
    // refused "abc" is visible as an untouched variable and help mode is seen to end with its
    // database.
    seams.freeConfigurationDatabase();
    g_threadCount = 0;
    ASSERT_TRUE(seams.initConfigurationDatabase(2, argvBad, false, false, false));
    EXPECT_EQ(g_threadCount, 0);
    EXPECT_FALSE(seams.isHelpMode());
    seams.freeConfigurationDatabase();
    g_waitForDebugger = false;
}

// The executable defines the dependency that the kernel units reading configuration variables name.
TEST(Spine, TheExecutableDefinesTheConfigurationDependency)
{
    EXPECT_NE(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".configuration")), nullptr);
}

TEST(Spine, ProcessorArchitectureLookupGivesItsDefault)
{
    // Left empty, so each lookup has to fall back on the default it is given. The system version
    // is asked for without one and therefore fails.
    DataDictionary info;
    const String fallback = StringFromCString("fallback");
    EXPECT_EQ(Text(GetMachineInfoProcessorArchitecture(info, &fallback)), "fallback");
    const Int32 seven = 7;
    EXPECT_EQ(GetMachineInfoProcessorCount(info, &seven), 7);
    EXPECT_FALSE(GetMachineInfoOsVersion(info));
}

// The report's lookups over a machine information without a clock source: no "CPU Speed" line, the languages in
// their text form, the processor line's counts.
TEST(Spine, ReportLookupsOfTheMachineInformation)
{
    // The process id makes the name unique and the test never creates the folder, so nothing can
    // be read below it.
    const std::string root = ::testing::TempDir() + "spine_no_clock_" + std::to_string(::getpid());
    MachineInfoSources sources;
    sources.root = root.c_str();
    DataDictionary info;
    ASSERT_TRUE(PrivateBuildMachineInfo(info, sources));
    EXPECT_FALSE(GetMachineInfoProcessorFrequency(info));
    Result<String> languages = GetMachineInfoLanguages(info);
    ASSERT_TRUE(languages);
    const std::string text = Text(languages.GetValue());
    EXPECT_TRUE(text.size() > 2 && text.front() == '{' && text.back() == '}') << text;
    // Passed as the default, so a missing count would come back as 0 and fail the checks for at
    // least 1.
    const Int32 zero = 0;
    EXPECT_GE(GetMachineInfoProcessorCount(info, &zero), 1);
    EXPECT_GE(GetMachineInfoPhysicalCoreCount(info, &zero), 1);
    Result<Id> source = GetMachineInfoUniqueOsIdSource(info);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source.GetValue().GetText()), "none");
}

TEST(Spine, LanguageIdOfNullIsTheDefaultLanguage)
{
    const LanguageRef fallback = Resource::GetDefaultLanguage();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(GetLanguageId(nullptr) == fallback.GetIdentifier());
    const LanguageRef current = Resource::GetCurrentLanguage();
    EXPECT_TRUE(GetLanguageId(&current) == current.GetIdentifier());
}

TEST(Spine, ReleaseAndClearRef)
{
    Result<Url> url = Url::FromString(StringFromCString("/tmp/x"));
    ASSERT_TRUE(url);
    // A second reference to the same address: clearing it must leave the one inside url intact.
    // The further calls show that an already empty reference and a null pointer are accepted.
    Url held = url.GetValue();
    PrivateReleaseAndClearRef(&held);
    EXPECT_TRUE(held.IsEmpty());
    PrivateReleaseAndClearRef(&held);
    PrivateReleaseAndClearRef(nullptr);
    EXPECT_FALSE(url.GetValue().IsEmpty());
}

TEST(Spine, StartModuleInitJobWithoutSlotRunsInline)
{
    const StartupSeams saved = g_startupSeams;
    static Int loads = 0;
    // The static is initialized only once per process, so it is set again for a repeated run of
    // the test.
    loads = 0;
    g_startupSeams.loadModules = [](ModuleSearchLists&, Block<const Id>, Block<const Id>) -> Result<void>
    {
        ++loads;
        return OK;
    };
    g_startupSeams.isHelpMode = []() -> Bool { return false; };
    g_startupSeams.printConfigurationListings = []() {};
    // With no slot to hold a job the work is done before the call returns, which is why the count
    // can be checked at once, without waiting.
    EXPECT_TRUE(StartModuleInitJob(nullptr, {}, {}));
    EXPECT_EQ(loads, 1);
    g_startupSeams = saved;
}

} // namespace
