// The application object's record and slots: the arguments, the module paths, the feature bits by application id
// and argument, the mode changes with the openurls message, the application-message observable, the openfiles
// arguments and the removal of control characters.
#include <atomic>
#include <mutex>
#include <set>

#include "application_fixture.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/system.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"

namespace
{

using namespace zelvo;
using namespace apptest;

using ApplicationRecordTest = ApplicationTest;

// The process's arguments for the next start (the program first).
struct Arguments
{
    explicit Arguments(std::vector<std::u16string> texts) : _texts(std::move(texts))
    {
        _texts.insert(_texts.begin(), u"tollivant");
        for (const std::u16string& text : _texts)
            _pointers.push_back(text.c_str());
        SetCommandLineArguments(Int32(_pointers.size()), _pointers.data());
    }
    ~Arguments() { SetCommandLineArguments(0, nullptr); }

    std::vector<std::u16string> _texts;
    std::vector<const Utf16Char*> _pointers;
};

// The application id answered while it lives.
struct ApplicationIdScope
{
    explicit ApplicationIdScope(const char* text) : _previous(System::GetApplicationId())
    {
        Id id;
        EXPECT_TRUE(Id::Init(id, text, false)); // a literal: not copied
        SetApplicationId(id);
    }
    ~ApplicationIdScope() { SetApplicationId(_previous); }
    Id _previous;
};

TEST_F(ApplicationRecordTest, ArgumentsWithoutTheProgram)
{
    Arguments arguments({u"one", u"zwei=2"});
    ASSERT_TRUE(Start());
    ASSERT_EQ(PrivateGetCommandLineArgCount(), 2);
    EXPECT_EQ(Utf8(PrivateGetCommandLineArg(0)), "one");
    EXPECT_EQ(Utf8(PrivateGetCommandLineArg(1)), "zwei=2");
    EXPECT_TRUE(PrivateGetCommandLineArg(2).IsEmpty());
    EXPECT_TRUE(PrivateGetCommandLineArg(-1).IsEmpty());
    Stop();
    EXPECT_EQ(PrivateGetCommandLineArgCount(), 0);
    EXPECT_TRUE(PrivateGetCommandLineArg(0).IsEmpty());
}

TEST_F(ApplicationRecordTest, ModulePathsAreCopies)
{
    ASSERT_TRUE(Start());
    BaseArray<Url> paths;
    ASSERT_TRUE(paths.Append(zelvotest::FileUrl("/m/one").GetValue()));
    ASSERT_TRUE(SetModulePaths(paths));
    Result<BaseArray<Url>> copy = GetModulePaths();
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy.GetValue().GetCount(), 1);
    EXPECT_EQ(Utf8(copy.GetValue()[0].GetUrl()), "file:///m/one");
}

TEST_F(ApplicationRecordTest, FeaturesByIdAndArgument)
{
    struct Row
    {
        const char* id;
        std::vector<std::u16string> arguments;
        UInt32 expected;
    };
    constexpr UInt32 CMD = UInt32(APPLICATIONFEATURE::COMMANDLINE);
    constexpr UInt32 LIB = UInt32(APPLICATIONFEATURE::LIBRARY);
    constexpr UInt32 UI = UInt32(APPLICATIONFEATURE::USERINTERFACE);
    const Row rows[] = {
        {"net.zelvo.application.tollivant", {}, UI},
        {"net.zelvo.application.tollivant", {u"--help"}, CMD},
        {"net.zelvo.application.kesp", {u"-help"}, CMD},
        {"net.zelvo.application.tollivant", {u"-nogui"}, CMD},
        {"net.zelvo.application.kesp", {u"-nogui"}, UI},
        {"net.zelvo.application.tollivant", {u"-listen"}, UI},
        {"net.zelvo.application.pv3", {u"-listen"}, CMD},
        {"net.zelvo.application.tollivant", {u"--HELP"}, UI},
        {"net.zelvo.application.tollivant", {u"-nogui2"}, UI},
        {"net.zelvo.application.brisklet_dll", {}, LIB},
        {"net.zelvo.application.brisklet_dll", {u"-nogui"}, LIB | CMD},
        {"net.zelvo.application.commandline", {}, CMD},
        {"net.zelvo.application.python", {}, CMD},
        {"net.zelvo.application.brisklet_static", {}, LIB},
    };
    for (const Row& row : rows)
    {
        ApplicationIdScope id(row.id);
        Arguments arguments(row.arguments);
        ASSERT_TRUE(Start());
        EXPECT_EQ(SetFeature(0, true), row.expected) << row.id << " with " << row.arguments.size() << " arguments";
        Stop();
    }
    ASSERT_TRUE(Start());
    EXPECT_TRUE(PrivateGetFeature(0));
    EXPECT_FALSE(PrivateGetFeature(CMD | UI));
    EXPECT_EQ(SetFeature(CMD, true), CMD | UI);
    EXPECT_TRUE(PrivateGetFeature(CMD | UI));
    EXPECT_EQ(SetFeature(CMD, false), UI);
}

TEST_F(ApplicationRecordTest, ModesMoveForwardAndSendTheOpenUrl)
{
    ASSERT_TRUE(Start());
    String& openUrl = *reinterpret_cast<String*>(&g_openUrl);
    ASSERT_TRUE(openUrl.SetCString("x://1"));
    int received = 0;
    std::string receivedUrls;
    const ObservableRef observable = ObservableApplicationMessage(true);
    ASSERT_TRUE(observable);
    ASSERT_TRUE(observable.ConnectBoolTyped<ApplicationMessage>(
        [&](const ApplicationMessage& message) -> Result<Bool>
        {
            ++received;
            EXPECT_TRUE(*message.messageId == APPMESSAGE_OPENURLS);
            Result<Data> key = MakeAttributeKey(g_appMessageOpenUrlsArguments);
            if (!key)
                return key.GetError();
            Result<Data> value = message.data->GetData(key.GetValue());
            if (!value)
                return value.GetError();
            const auto* urls = static_cast<const CowArrayRef<Url>*>(value.GetValue().GetValueAddress());
            for (const Url& url : urls->GetBlock())
                receivedUrls += "[" + Utf8(url.GetUrl()) + "]";
            return true;
        }));
    EXPECT_EQ(GetApplicationMode(), APPLICATIONMODE::DONTWAIT);
    EXPECT_TRUE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::KEEPRUNNING)));
    EXPECT_EQ(received, 1);
    EXPECT_EQ(receivedUrls, "[x://1]");
    EXPECT_FALSE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::KEEPRUNNING)));
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::SHUTDOWN)));
    EXPECT_FALSE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::SHUTDOWN)));
    EXPECT_FALSE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::DONTWAIT)));
    EXPECT_EQ(GetApplicationMode(), APPLICATIONMODE::SHUTDOWN);
    openUrl.Reset();
}

int g_lockReleases = 0;

TEST_F(ApplicationRecordTest, ReleaseRequestIsNoMode)
{
    const ApplicationObjectHooks previous = SetApplicationObjectHooks({nullptr, [] { ++g_lockReleases; }});
    ASSERT_TRUE(Start());
    g_lockReleases = 0;
    EXPECT_FALSE(PrivateSetApplicationMode(APPLICATIONMODE_RELEASE_INSTALLATION_LOCK));
    EXPECT_EQ(g_lockReleases, 1);
    EXPECT_EQ(GetApplicationMode(), APPLICATIONMODE::DONTWAIT);
    // SHUTDOWN straight from DONTWAIT.
    EXPECT_TRUE(PrivateSetApplicationMode(Int32(APPLICATIONMODE::SHUTDOWN)));
    (void)SetApplicationObjectHooks(previous);
}

TEST_F(ApplicationRecordTest, StartFailsWhenThePlaceholdersCannotBeCorrected)
{
    const ApplicationObjectHooks previous = SetApplicationObjectHooks({[]() -> Bool { return false; }, nullptr});
    {
        zelvotest::OutputCapture output;
        ExpectError(Start(), CORE_ERROR::UNKNOWN, "Could not correct configuration placeholders.");
        // The start says where it stopped.
        const std::vector<std::string> lines = zelvotest::OutputCapture::LinesWith("Stop [application_impl.cpp(");
        EXPECT_EQ(lines.size(), 1u) << zelvotest::OutputCapture::Text();
    }
    (void)SetApplicationObjectHooks(previous);
}

TEST_F(ApplicationRecordTest, MessageObservable)
{
    ASSERT_TRUE(Start());
    EXPECT_FALSE(ObservableApplicationMessage(false));
    Result<Bool> skipped =
        NotifyApplicationMessage(ObservableApplicationMessage(false), APPMESSAGE_OPENFILES, DataDictionary());
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped.GetValue());

    std::set<const void*> seen;
    std::mutex lock;
    zelvotest::RunTogether(8,
                           [&](int)
                           {
                               const ObservableRef made = ObservableApplicationMessage(true);
                               std::lock_guard<std::mutex> guard(lock);
                               seen.insert(made.GetRecord());
                           });
    ASSERT_EQ(seen.size(), 1u);
    const ObservableRef observable = ObservableApplicationMessage(false);
    ASSERT_TRUE(observable);
    EXPECT_EQ(*seen.begin(), observable.GetRecord());

    Result<Bool> none = NotifyApplicationMessage(observable, APPMESSAGE_OPENFILES, DataDictionary());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.GetValue());
    int calls[3] = {};
    const Bool answers[3] = {true, false, true};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(observable.ConnectBoolTyped<ApplicationMessage>(
            [&calls, &answers, i](const ApplicationMessage&) -> Result<Bool>
            {
                ++calls[i];
                return answers[i];
            }));
    Result<Bool> combined = NotifyApplicationMessage(observable, APPMESSAGE_OPENFILES, DataDictionary());
    ASSERT_TRUE(combined);
    EXPECT_FALSE(combined.GetValue());
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);
    observable.PrivateDisconnectAll();
    // An observer that answers no Bool.
    ASSERT_TRUE(
        observable.ConnectTyped<ApplicationMessage>([](const ApplicationMessage&) -> Result<void> { return OK; }));
    ExpectError(NotifyApplicationMessage(observable, APPMESSAGE_OPENFILES, DataDictionary()), CORE_ERROR::ILLEGAL_STATE,
                nullptr);
    // The end of the object disconnects the observers.
    Stop();
    EXPECT_EQ(observable.GetObserverCount(), 0);
    EXPECT_FALSE(ObservableApplicationMessage(false));
}

TEST_F(ApplicationRecordTest, OpenFilesArgumentsAreMovedIntoTheData)
{
    BaseArray<String> files;
    ASSERT_TRUE(files.Append(StringFromCString("a")));
    ASSERT_TRUE(files.Append(StringFromCString("b")));
    DataDictionary data;
    ASSERT_TRUE(SetOpenFilesArguments(data, files));
    EXPECT_TRUE(files.IsEmpty());
    Result<Data> key = MakeAttributeKey(g_appMessageOpenFilesArguments);
    ASSERT_TRUE(key);
    Result<Data> value = data.GetData(key.GetValue());
    ASSERT_TRUE(value);
    ASSERT_EQ(value.GetValue().GetType(), &GetCowArrayDataType<String>());
    const auto* stored = static_cast<const CowArrayRef<String>*>(value.GetValue().GetValueAddress());
    ASSERT_EQ(stored->GetCount(), 2);
    EXPECT_EQ(Utf8(stored->GetBlock()[0]), "a");
    EXPECT_EQ(Utf8(stored->GetBlock()[1]), "b");
}

TEST_F(ApplicationRecordTest, VersionIsReadOnce)
{
    ASSERT_TRUE(Start());
    std::set<std::string> builds;
    std::mutex lock;
    zelvotest::RunTogether(8,
                           [&](int)
                           {
                               Int64 version = -1;
                               String build;
                               const Bool read = Bool(PrivateGetVersion(version, build));
                               std::lock_guard<std::mutex> guard(lock);
                               builds.insert(std::to_string(read) + " " + std::to_string(version) + " " + Utf8(build));
                           });
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(*builds.begin(), "1 0 Unknown");
}

TEST_F(ApplicationRecordTest, RemoveControlCharacters)
{
    struct Row
    {
        std::u32string text;
        std::u32string expected;
    };
    const Row rows[] = {
        {U"a\tb\x1f"
         U"c ",
         U"abc "},
        {U"", U""},
        {U"\x01\x02", U""},
        {U"plain", U"plain"},
        {U"\x1f\x00e4x\n", U"\x00e4x"},
        {U"\U0001F600\r\n", U"\U0001F600"},
    };
    for (const Row& row : rows)
    {
        String text;
        ASSERT_TRUE(text.SetUtf32(reinterpret_cast<const Utf32Char*>(row.text.data()), Int(row.text.size())));
        const String shared = text;
        ASSERT_TRUE(RemoveControlCharacters(text));
        String expected;
        ASSERT_TRUE(
            expected.SetUtf32(reinterpret_cast<const Utf32Char*>(row.expected.data()), Int(row.expected.size())));
        EXPECT_TRUE(text.IsEqual(expected)) << Utf8(text);
        EXPECT_EQ(shared.GetLength(), Int(row.text.size())) << "a shared text stays as it was";
    }
}

} // namespace
