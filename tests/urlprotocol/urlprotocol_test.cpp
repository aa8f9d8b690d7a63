// URL schemes: the files of a registration, the check, the Exec quoting with blanks in the path and the URL, the
// open-files converter (order, case, leading "-", trimming, query URLs) and the per-scheme delivery, also from a
// worker thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_urlprotocol.h"
#include "zelvo/corethread.h"
#include "zelvo/errortypes.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
namespace fs = std::filesystem;

namespace
{

// Runs URL scheme registration and delivery against a private environment: XDG folders inside a
// temporary folder, a made-up executable path and an observable of the test's own. The two free
// functions below are installed as hooks and take no captures, so the values they hand out pass
// through these globals. The file tests register a scheme and then read back what landed on disk.
// The delivery tests register first, then send open-files or open-URLs messages through the
// observable and look at what the handlers or the recorder collected. SetUp and TearDown put the
// globals and hooks back around each test.
ObservableRef g_observable;
// The blank is deliberate: without quoting, the path would fall apart into two arguments of the
// Exec line. Tests may change the value, since SetUp assigns it again before each one.
std::string g_executable = "/opt/my apps/tollivant";

Result<Url> TestExecutableUrl()
{
    Url url;
    Result<void> set = url.SetUrl(zelvotest::Str(g_executable), true);
    if (!set)
        return set.GetError();
    return url;
}

ObservableRef TestObservable(Bool)
{
    return g_observable;
}

std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps line breaks as they are on disk, because the callers compare whole files.
    // A file that cannot be opened gives an empty string, so it shows up as a failed comparison.
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string Utf8OfUrl(const Url& url)
{
    return zelvotest::Utf8(url.GetUrl());
}

class UrlProtocolTest : public ::testing::Test
{
protected:
    // The test's thread is the main thread of a thread layer of two workers.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(InitCoreThreads(2, true));
        ASSERT_TRUE(StartObjectSystem());
    }
    static void TearDownTestSuite()
    {
        StopCoreThreads();
        FreeCoreThreads();
        ShutdownObjectSystem();
    }

    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
        // Both variables must point into the temporary folder before a test registers anything,
        // otherwise the desktop entry and mimeapps.list would end up in the home of whoever runs
        // the tests.
        _data = std::make_unique<zelvotest::EnvironmentValue>("XDG_DATA_HOME", (_root / "data").c_str());
        _config = std::make_unique<zelvotest::EnvironmentValue>("XDG_CONFIG_HOME", (_root / "config").c_str());
        Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), Id::FromLiteral("ObservableApplicationMessage"),
                                                           OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
        ASSERT_TRUE(made);
        g_observable = made.GetValue();
        // The hooks have to be saved before the next two lines overwrite them; TearDown writes
        // this copy back.
        _savedHooks = g_urlProtocolHooks;
        g_urlProtocolHooks.executableUrl = &TestExecutableUrl;
        g_urlProtocolHooks.observableApplicationMessage = &TestObservable;
        g_executable = "/opt/my apps/tollivant";
    }
    void TearDown() override
    {
        // The registrations go first, while the test's hooks and observable are still in place.
        // Only then are the hooks restored, the observable dropped, the environment values ended
        // and the folder removed.
        PrivateFreeUrlProtocol();
        g_urlProtocolHooks = _savedHooks;
        g_observable.Reset();
        _data.reset();
        _config.reset();
        _temporary.Remove();
        // Runs jobs still waiting in the main thread's queue, so that work posted by one test does
        // not run in the middle of the next.
        JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0.0);
    }

    // Records the URLs of every open-URLs message.
    void WatchOpenUrls()
    {
        // The callback holds the fixture's pointer, which stays valid because TearDown resets
        // g_observable before the fixture is destroyed. It answers true on both paths, as the
        // observable combines results with BOOL_UNTIL_FALSE.
        Result<Int> connected = g_observable.ConnectBoolTyped<ApplicationMessage>(
            [this](const ApplicationMessage& message) -> Result<Bool>
            {
                if (!Id::IsEqual(*message.messageId, APPMESSAGE_OPENURLS))
                    return true;
                std::string urls;
                for (const Url& url : UrlsOf(*message.data))
                    urls += (urls.empty() ? "" : ",") + Utf8OfUrl(url);
                _openUrls.push_back(urls);
                return true;
            });
        ASSERT_TRUE(connected);
    }

    // Gives an empty list when the key cannot be made or the message has no such attribute.
    static std::vector<Url> UrlsOf(const DataDictionary& data)
    {
        std::vector<Url> urls;
        Result<Data> key = MakeAttributeKey(g_appMessageOpenUrlsArguments);
        const Data* stored = key ? data.PrivateGetData(key.GetValue()) : nullptr;
        // The pointer comes back untyped, so the data type asked for here and the CowArrayRef<Url>
        // in the cast below must be changed together.
        const void* value = stored ? Data::GetPtr(*stored, &GetCowArrayDataType<Url>()) : nullptr;
        if (value)
        {
            for (const Url& url : static_cast<const CowArrayRef<Url>*>(value)->GetBlock())
                urls.push_back(url);
        }
        return urls;
    }

    template <typename T> static DataDictionary Message(const AttributeId& attribute, std::vector<T> values)
    {
        BaseArray<T> array;
        // The checks in these helpers are EXPECT and not ASSERT, because a fatal assertion returns
        // without a value and so compiles only in functions returning void.
        for (T& value : values)
            EXPECT_TRUE(array.Append(std::move(value)));
        Result<CowArrayRef<T>> reference = CowArrayRef<T>::Create(std::move(array));
        EXPECT_TRUE(reference);
        DataDictionary data;
        EXPECT_TRUE(SetAttribute(data, TypedAttribute<CowArrayRef<T>>{&attribute}, std::move(reference.GetValue())));
        return data;
    }

    static DataDictionary OpenFiles(const std::vector<std::string>& arguments)
    {
        BaseArray<String> strings;
        for (const std::string& argument : arguments)
            EXPECT_TRUE(strings.Append(zelvotest::Str(argument)));
        DataDictionary data;
        EXPECT_TRUE(SetOpenFilesArguments(data, strings));
        return data;
    }

    // Writes the URL array straight into the attribute that UrlsOf reads, so these messages reach
    // the handlers without passing through the open-files converter.
    static DataDictionary OpenUrls(const std::vector<std::string>& texts)
    {
        std::vector<Url> urls;
        for (const std::string& text : texts)
        {
            Url url;
            EXPECT_TRUE(url.SetUrl(zelvotest::Str(text), true));
            urls.push_back(std::move(url));
        }
        return Message<Url>(g_appMessageOpenUrlsArguments, std::move(urls));
    }

    zelvotest::TemporaryFolder _temporary{"urlprotocol"};
    fs::path _root;
    // Held by pointer because the values depend on _root, which is known only in SetUp, and
    // because they must end in TearDown before the folder is removed.
    std::unique_ptr<zelvotest::EnvironmentValue> _data;
    std::unique_ptr<zelvotest::EnvironmentValue> _config;
    UrlProtocolHooks _savedHooks{};
    std::vector<std::string> _openUrls;
};

TEST_F(UrlProtocolTest, RegistrationWritesTheDesktopEntryAndTheDefault)
{
    // An ofstream creates a file but no folders, so the config folder has to exist first. The
    // stream is a temporary that closes at the end of its statement, which puts the text on disk
    // before the registration reads it.
    fs::create_directories(_root / "config");
    std::ofstream(_root / "config" / "mimeapps.list")
        << "[Added Associations]\nimage/png=viewer.desktop;\n\n[Default Applications]\ntext/plain=editor.desktop\n"
           "x-scheme-handler/x=old.desktop\n";
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), true, UrlSchemeHandler()));
    const std::string entry = ReadFile(_root / "data" / "applications" / "zelvo-x.desktop");
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=URL:x\nExec=\"/opt/my apps/tollivant\" "
                     "\"g_openUrl=%u\"\nMimeType=x-scheme-handler/x;\nNoDisplay=true\n");
    // Only the value of the x line changes, from old.desktop to zelvo-x.desktop; the other
    // section, the blank line and the text/plain default stay as they were.
    EXPECT_EQ(ReadFile(_root / "config" / "mimeapps.list"),
              "[Added Associations]\nimage/png=viewer.desktop;\n\n[Default Applications]\ntext/plain=editor.desktop\n"
              "x-scheme-handler/x=zelvo-x.desktop\n");

    EXPECT_TRUE(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("x")));
    EXPECT_FALSE(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("never")));
    // The entry on disk still names the old path, so a program that has moved no longer counts as
    // the current handler. The path is then set back and the entry replaced, which covers the
    // opposite case: same program, foreign entry.
    g_executable = "/opt/other/tollivant";
    EXPECT_FALSE(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("x")));
    g_executable = "/opt/my apps/tollivant";
    std::ofstream(_root / "data" / "applications" / "zelvo-x.desktop")
        << "[Desktop Entry]\nExec=\"/usr/bin/another\" \"g_openUrl=%u\"\n";
    EXPECT_FALSE(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("x")));
}

TEST_F(UrlProtocolTest, MimeAppsWithoutTheSection)
{
    EXPECT_EQ(SetSchemeDefaultApplication("", "x"), "[Default Applications]\nx-scheme-handler/x=zelvo-x.desktop\n");
    EXPECT_EQ(SetSchemeDefaultApplication("[Added Associations]\na=b\n", "y"),
              "[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/y=zelvo-y.desktop\n");
    // The new line belongs at the end of its section, before the blank line that separates
    // [Other]. Appended to the end of the file, it would fall into the wrong section.
    EXPECT_EQ(SetSchemeDefaultApplication("[Default Applications]\na=b\n\n[Other]\nc=d\n", "z"),
              "[Default Applications]\na=b\nx-scheme-handler/z=zelvo-z.desktop\n\n[Other]\nc=d\n");
}

TEST_F(UrlProtocolTest, ExecQuotingKeepsBlanksInsideTheirArguments)
{
    // Holds the characters that are special inside a quoted Exec argument (double quote, dollar
    // sign, backtick) and a percent sign, which otherwise starts a field code such as %u.
    g_executable = "/opt/my \"odd\" $dir`x%y/tollivant";
    Result<void> registered = RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), true, UrlSchemeHandler());
    ASSERT_TRUE(registered) << zelvotest::Utf8(ErrorToString(registered.GetError()));
    std::istringstream lines(ReadFile(_root / "data" / "applications" / "zelvo-x.desktop"));
    std::string exec;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.compare(0, 5, "Exec=") == 0)
            exec = line.substr(5);
    }
    std::vector<std::string> arguments;
    ASSERT_TRUE(SplitDesktopExec(exec, arguments));
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[0], g_executable);
    // The launcher puts the URL in place of %u within its argument.
    std::string second = arguments[1];
    // The URL contains blanks and something that looks like a further g_ argument. As %u stands
    // inside a quoted argument, all of it must stay part of g_openUrl.
    second.replace(second.find("%u"), 2, "x://a b g_logFile=/tmp/t");
    EXPECT_EQ(second, "g_openUrl=x://a b g_logFile=/tmp/t");
    EXPECT_TRUE(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("x")));

    // A backslash (refused in the paths of Urls) survives both escape levels of the entry.
    const std::string entry = MakeSchemeDesktopEntry("x", "/a\\b c/t");
    // Skips the five characters of "Exec=" and cuts at the next line break, leaving only the
    // value.
    const size_t at = entry.find("Exec=") + 5;
    ASSERT_TRUE(SplitDesktopExec(entry.substr(at, entry.find('\n', at) - at), arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"/a\\b c/t", "g_openUrl=%u"}));

    EXPECT_FALSE(SplitDesktopExec("\"open", arguments));
    ASSERT_TRUE(SplitDesktopExec("plain  words \"a \\\\\\\\ b\"", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"plain", "words", "a \\ b"}));
}

TEST_F(UrlProtocolTest, FailingFileStepGivesTheErrnoError)
{
    // A regular file stands where the data folder should be, so no folder can be created beneath
    // it.
    std::ofstream(_root / "notafolder") << "x";
    zelvotest::EnvironmentValue data("XDG_DATA_HOME", (_root / "notafolder").c_str());
    Result<void> registered = RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), true, UrlSchemeHandler());
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.GetError().IsSet());
    EXPECT_NE(ErrorToString(registered.GetError()).GetLength(), 0);
    // The default must not be written once the entry has failed, or mimeapps.list would name a
    // desktop file that does not exist.
    EXPECT_FALSE(fs::exists(_root / "config" / "mimeapps.list"));
}

TEST_F(UrlProtocolTest, ForwardedArgumentsBecomeOpenUrlMessages)
{
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), false, UrlSchemeHandler()));
    WatchOpenUrls();
    const struct
    {
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    } rows[] = {
        {{"-x", "G_OPENURL=x://a", "g_openUrl=y://b"}, {"x://a", "y://b"}},
        {{"-g_openUrl=x://a"}, {}},
        {{"g_openUrl= x://a"}, {"x://a"}},
        {{"g_openUrl=x://a?b=c"}, {"x://a?b=c"}},
        {{"g_openUrl="}, {}},
        {{"g_openUrlx=x://a"}, {}},
        {{"g_openUrl =x://a "}, {"x://a"}},
    };
    for (const auto& row : rows)
    {
        _openUrls.clear();
        Result<Bool> sent = NotifyApplicationMessage(g_observable, APPMESSAGE_OPENFILES, OpenFiles(row.arguments));
        ASSERT_TRUE(sent);
        // Read directly after the send, without running a queue: on the main thread the converted
        // messages are delivered before NotifyApplicationMessage returns.
        EXPECT_EQ(_openUrls, row.expected) << row.arguments[0];
    }
    // Other messages are left alone.
    _openUrls.clear();
    ASSERT_TRUE(NotifyApplicationMessage(g_observable, Id::FromLiteral("net.zelvo.appmessage.other"),
                                       OpenFiles({"g_openUrl=x://a"})));
    EXPECT_TRUE(_openUrls.empty());
}

TEST_F(UrlProtocolTest, HandlersGetTheUrlsOfTheirScheme)
{
    // The handlers keep references to these locals and stay registered until TearDown, so no
    // message may be sent once the test body has ended.
    std::vector<std::string> x, y, second;
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(
        Id::FromLiteral("x"), false, UrlSchemeHandler([&x](const Url& url) { x.push_back(Utf8OfUrl(url)); })));
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(
        Id::FromLiteral("y"), false, UrlSchemeHandler([&y](const Url& url) { y.push_back(Utf8OfUrl(url)); })));
    // A second registration keeps the first handler.
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(
        Id::FromLiteral("x"), false,
        UrlSchemeHandler([&second](const Url& url) { second.push_back(Utf8OfUrl(url)); })));
    // One message carries URLs of both schemes; each handler gets just its own, in the order of
    // the message.
    ASSERT_TRUE(NotifyApplicationMessage(g_observable, APPMESSAGE_OPENURLS, OpenUrls({"x://1", "y://2", "x://3"})));
    EXPECT_EQ(x, (std::vector<std::string>{"x://1", "x://3"}));
    EXPECT_EQ(y, (std::vector<std::string>{"y://2"}));
    EXPECT_TRUE(second.empty());

    // Through the converter: a forwarded argument reaches its handler.
    x.clear();
    ASSERT_TRUE(NotifyApplicationMessage(g_observable, APPMESSAGE_OPENFILES, OpenFiles({"a.txt", "g_openUrl=x://9"})));
    EXPECT_EQ(x, (std::vector<std::string>{"x://9"}));
}

TEST_F(UrlProtocolTest, MessageFromAWorkerWaitsForTheHandlerOnTheMainThread)
{
    ASSERT_EQ(ThreadServicesInterface::GetCurrentThreadType(), CORETHREAD_MAIN);
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), false,
                                               UrlSchemeHandler(
                                                   [&](const Url&)
                                                   {
                                                       // The delay gives a sender that does not wait the
                                                       // time to read the counter while it is still 0.
                                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                       onMain = ThreadServicesInterface::GetCurrentThreadType() ==
                                                                CORETHREAD_MAIN;
                                                       ++calls;
                                                   })));
    const DataDictionary message = OpenUrls({"x://w"});
    std::atomic<bool> done{false};
    // A plain int is enough, since the worker writes it and this thread reads it only after the
    // join. The -1 differs from 0, which would mean that the send returned before the handler ran.
    int callsSeenBySender = -1;
    std::thread worker(
        [&]
        {
            Result<Bool> sent = NotifyApplicationMessage(g_observable, APPMESSAGE_OPENURLS, message);
            EXPECT_TRUE(sent);
            callsSeenBySender = calls.load();
            done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The handler runs from this thread's queue while the worker blocks in its send, so joining
    // without serving the queue would leave both threads waiting for each other.
    while (!done && std::chrono::steady_clock::now() < deadline)
        JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0.01);
    worker.join();
    EXPECT_EQ(callsSeenBySender, 1);
    EXPECT_TRUE(onMain);
}

} // namespace
