// Single instance and command-line forwarding: the installation name, the forwarded text and its splitting, and
// two instances of the start-up driver: the second hands its arguments to the first and ends with 255, the first
// announces them; parallel runs when allowed; a lock without a window; malformed connections dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sys_posix/zelvo/posix_application_identify.h"
#include "sys_posix/zelvo/posix_mainthread.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;

namespace
{

namespace fs = std::filesystem;

String Text(const char* utf8)
{
    return StringFromCString(utf8);
}

std::string Utf8(const String& text)
{
    Result<CString> bytes = String::ToCString(text);
    return bytes ? std::string(bytes.GetValue().GetText()) : std::string("?");
}

std::vector<std::string> Utf8(const BaseArray<String>& list)
{
    std::vector<std::string> texts;
    for (const String& text : list)
        texts.push_back(Utf8(text));
    return texts;
}

// The UTF-16LE bytes of text.
std::vector<UChar> Bytes(const std::u16string& text)
{
    std::vector<UChar> bytes;
    for (char16_t unit : text)
    {
        bytes.push_back(UChar(unit & 0xFF));
        bytes.push_back(UChar(unit >> 8));
    }
    return bytes;
}

std::string InstallationName(const char* path)
{
    Char name[256];
    EXPECT_TRUE(FormInstallationName(Text(path), Id::FromLiteral("net.zelvo.application.tollivant"), name, 256));
    return name;
}

TEST(InstanceNames, InstallationNameIsTheChecksumOfTheLoweredPathAndTheApplicationId)
{
    EXPECT_EQ(InstallationName("/opt/tollivant/bin/tollivant"), "ZELVO_181137266");
    // The path's case does not count, the application id's does.
    EXPECT_EQ(InstallationName("/OPT/Tollivant/BIN/tollivant"), "ZELVO_181137266");
    EXPECT_NE(InstallationName("/opt/tollivant2/bin/tollivant"), "ZELVO_181137266");
    Char other[256];
    ASSERT_TRUE(FormInstallationName(Text("/opt/tollivant/bin/tollivant"), Id::FromLiteral("net.zelvo.application.Tollivant"),
                                     other, 256));
    EXPECT_STRNE(other, "ZELVO_181137266");
    // A field too small is an error, not a cut name.
    EXPECT_FALSE(FormInstallationName(Text("/x"), Id::FromLiteral("y"), other, 8));
}

TEST(InstanceNames, ExchangeAndLockPlaces)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = config ? config : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/instance-config", 1);
    Result<String> exchange = GetInstanceExchangePath();
    ASSERT_TRUE(exchange);
    EXPECT_EQ(Utf8(exchange.GetValue()), "/tmp/instance-config/Zelvo/registry/SOFTWARE/ZelvoApps/exchangeW");
    if (config)
        ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    Result<String> lock = GetInstanceLockPath("ZELVO_1");
    ASSERT_TRUE(lock);
    EXPECT_NE(Utf8(lock.GetValue()).find("/ZelvoAppMutex_ZELVO_1"), std::string::npos);
}

TEST(InstanceSplit, ForwardedTextsSplitIntoArguments)
{
    struct Row
    {
        std::u16string text;
        std::vector<std::string> expected;
    };
    std::u16string tooLong(2049, u'a');
    tooLong[0] = u'p';
    tooLong[1] = u' ';
    const Row rows[] = {
        {u"\"/opt/t/tollivant\" \"/a b/f.txt\" g.txt", {"/a b/f.txt", "g.txt"}},
        {u"x \"\" y", {"y"}},
        {u"x a\"b", {"a\"b"}},
        {tooLong, {}},
        {std::u16string(u"x a\0b c", 7), {"a"}},
        {u"p\t q\n\v r  ", {"q", "r"}},
        {u"p \"open", {"open"}},
        {u"p \"ab\"cd", {"ab", "cd"}},
        {u"only", {}},
        {u"", {}},
        {u"p \u00e4\u4e2d x", {"\u00e4\u4e2d", "x"}},
        // Inside quotes two double quotes stand for one.
        {u"p \"say \"\"hi\"\"\" x", {"say \"hi\"", "x"}},
        {u"p \"\"\"q\"", {"\"q"}},
        {u"p \"\"\"\"", {"\""}},
        {u"p \"a\"\"", {"a\""}},
    };
    for (const Row& row : rows)
    {
        const std::vector<UChar> bytes = Bytes(row.text);
        Result<BaseArray<String>> split = SplitExchangeValue(bytes.data(), Int(bytes.size()));
        ASSERT_TRUE(split);
        EXPECT_EQ(Utf8(split.GetValue()), row.expected) << row.text.size();
    }
    // 2048 units still fit the buffer.
    std::u16string fits(2048, u'b');
    fits[1] = u' ';
    const std::vector<UChar> bytes = Bytes(fits);
    Result<BaseArray<String>> split = SplitExchangeValue(bytes.data(), Int(bytes.size()));
    ASSERT_TRUE(split);
    EXPECT_EQ(split.GetValue().GetCount(), 1);
}

TEST(InstanceSplit, TheFormedCommandLineSplitsBack)
{
    BaseArray<String> arguments;
    for (const char* text : {"/opt/t b/tollivant", "a.txt", "b c.txt", "", "d\"e", "t\tab", "\t", "line\nbreak"})
        ASSERT_TRUE(arguments.Append(Text(text)));
    Utf16CharArray units;
    ASSERT_TRUE(FormForwardedCommandLine(arguments, units));
    const std::u16string formed(reinterpret_cast<const char16_t*>(units.GetFirst()), size_t(units.GetCount()));
    // Every kind of white space the split separates at is quoted, not only the blank.
    EXPECT_EQ(formed, u"\"/opt/t b/tollivant\" a.txt \"b c.txt\" \"\" d\"e \"t\tab\" \"\t\" \"line\nbreak\"");
    const std::vector<UChar> bytes = Bytes(formed);
    Result<BaseArray<String>> split = SplitExchangeValue(bytes.data(), Int(bytes.size()));
    ASSERT_TRUE(split);
    EXPECT_EQ(Utf8(split.GetValue()), (std::vector<std::string>{"a.txt", "b c.txt", "d\"e", "t\tab", "\t", "line\nbreak"}));
}

// An argument with double quotes arrives as given, wherever they stand and whatever else it holds.
TEST(InstanceSplit, DoubleQuotesArriveAsGiven)
{
    struct Row
    {
        const char* argument;
        const char16_t* formed;
    };
    const Row rows[] = {
        {"d\"e", u"d\"e"},
        {"\"quoted", u"\"\"\"quoted\""},
        {"\"", u"\"\"\"\""},
        {"\"\"", u"\"\"\"\"\"\""},
        {"end\"", u"end\""},
        {"say \"hi\"", u"\"say \"\"hi\"\"\""},
        {"\"a b\"", u"\"\"\"a b\"\"\""},
        {"tab\t\"", u"\"tab\t\"\"\""},
    };
    for (const Row& row : rows)
    {
        BaseArray<String> arguments;
        for (const char* text : {"/opt/t b/tollivant", row.argument, "next"})
            ASSERT_TRUE(arguments.Append(Text(text)));
        Utf16CharArray units;
        ASSERT_TRUE(FormForwardedCommandLine(arguments, units));
        const std::u16string formed(reinterpret_cast<const char16_t*>(units.GetFirst()), size_t(units.GetCount()));
        EXPECT_EQ(formed, u"\"/opt/t b/tollivant\" " + std::u16string(row.formed) + u" next") << row.argument;
        const std::vector<UChar> bytes = Bytes(formed);
        Result<BaseArray<String>> split = SplitExchangeValue(bytes.data(), Int(bytes.size()));
        ASSERT_TRUE(split) << row.argument;
        EXPECT_EQ(Utf8(split.GetValue()), (std::vector<std::string>{row.argument, "next"})) << row.argument;
    }
}

// ---- In this process: the lock, the window, the skips

Bool g_commandLineFeature = false;
Bool TestFeature(APPLICATIONFEATURE feature)
{
    return feature == APPLICATIONFEATURE::COMMANDLINE && g_commandLineFeature;
}
Result<String> TestExecutablePath()
{
    return StringFromCString("/opt/instance-test/bin/tollivant");
}

class InstanceInProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        _keptRuntime = runtime ? runtime : "";
        _hadRuntime = runtime != nullptr;
        ::setenv("XDG_RUNTIME_DIR", _folder.c_str(), 1);
        _keptServices = g_instanceServices;
        g_instanceServices.getFeature = &TestFeature;
        g_instanceServices.getExecutablePath = &TestExecutablePath;
        g_commandLineFeature = false;
        g_allowParallelInstance = false;
    }
    void TearDown() override
    {
        plat::MainThreadMessages::SetWindowsServed(false);
        g_instanceServices = _keptServices;
        g_allowParallelInstance = false;
        if (_hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", _keptRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Whether another process can take the lock of the record's installation.
    static bool OtherProcessGetsTheLock(const InstanceRecord& record)
    {
        Result<String> path = GetInstanceLockPath(record.installationName);
        EXPECT_TRUE(path);
        const std::string file = Utf8(path.GetValue());
        const pid_t child = ::fork();
        if (child == 0)
        {
            const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            ::_exit(descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    zelvotest::TemporaryFolder _temporary{"instance_proc", "/tmp"};
    fs::path _folder;
    std::string _keptRuntime;
    bool _hadRuntime = false;
    InstanceServices _keptServices{};
};

// The first check holds the lock and a window (without a socket while no loop serves windows); a second check of
// the installation finds the lock and no window: false, nothing forwarded. Releasing lets another instance start.
TEST_F(InstanceInProcess, TheLockIsHeldUntilReleased)
{
    InstanceRecord record;
    Result<Bool> first = CheckSingleInstance(record);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first.GetValue());
    EXPECT_EQ(std::string(record.installationName).rfind("ZELVO_", 0), 0u);
    EXPECT_EQ(record.openMessage, plat::MainThreadMessages::RegisterWindowMessage("ZelvoAppOpenMessage"));
    EXPECT_GE(record.mutex, 0);
    EXPECT_NE(record.window, 0u);
    EXPECT_EQ(record.socket, -1);
    EXPECT_FALSE(OtherProcessGetsTheLock(record));
    InstanceRecord second;
    Result<Bool> again = CheckSingleInstance(second);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.GetValue());
    EXPECT_EQ(second.window, 0u);
    FreeInstanceRecord(second);
    ReleaseInstallationLock(record);
    EXPECT_EQ(record.mutex, -1);
    EXPECT_TRUE(OtherProcessGetsTheLock(record));
    FreeInstanceRecord(record);
    EXPECT_EQ(record.window, 0u);
    EXPECT_EQ(record.openMessage, 0u);
}

// A command-line process or g_allowParallelInstance: true at once, with neither lock nor window.
TEST_F(InstanceInProcess, SkippedChecksMakeNothing)
{
    for (int row = 0; row < 2; ++row)
    {
        g_commandLineFeature = row == 0;
        g_allowParallelInstance = row == 1;
        InstanceRecord record;
        Result<Bool> checked = CheckSingleInstance(record);
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked.GetValue());
        EXPECT_EQ(record.installationName[0], 0);
        EXPECT_EQ(record.mutex, -1);
        EXPECT_EQ(record.window, 0u);
        EXPECT_TRUE(fs::is_empty(_folder));
    }
}

// A window whose socket cannot be made (its name is taken) is the illegal-state error, made current.
TEST_F(InstanceInProcess, AWindowThatCannotBeMadeIsAnIllegalState)
{
    InstanceRecord named;
    ASSERT_TRUE(MakeInstallationMutexName(named));
    const int taken = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = std::string("AppIdentify.") + named.installationName;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    plat::MainThreadMessages::SetWindowsServed(true);
    const Int windows = plat::MainThreadMessages::GetWindowCount();
    InstanceRecord record;
    Result<Bool> checked = CheckSingleInstance(record);
    ASSERT_FALSE(checked);
    ExpectError(checked, CORE_ERROR::ILLEGAL_STATE, "Illegal state: Condition _appWindow != nullptr not fulfilled. ");
    EXPECT_EQ(record.window, 0u);
    EXPECT_EQ(plat::MainThreadMessages::GetWindowCount(), windows);
    FreeInstanceRecord(record);
    ::close(taken);
}

// ---- Two processes

std::string ReadFile(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct Child
{
    pid_t pid = -1;
    fs::path out;
};

class TwoInstances : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
        fs::create_directories(_folder / "tmp");
        // The runtime folder exists in a session; the run folder beneath it is the kernel's.
        fs::create_directories(_folder / "run");
        _name = InstallationName(fs::canonical(ZELVO_INSTANCE_DRIVER).c_str());
    }
    // Starts the driver (or another program) with the arguments; stdout and stderr go to one file.
    Child Start(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnv = {},
                const std::string& program = ZELVO_INSTANCE_DRIVER)
    {
        Child child;
        child.out = _folder / ("out" + std::to_string(_runs++) + ".txt");
        child.pid = ::fork();
        if (child.pid == 0)
        {
            std::vector<std::string> env = {"HOME=" + _folder.string(), "XDG_CONFIG_HOME=" + (_folder / "config").string(),
                                            "XDG_RUNTIME_DIR=" + (_folder / "run").string(),
                                            "TMPDIR=" + (_folder / "tmp").string(), "PATH=/usr/bin:/bin"};
            // An extra entry replaces the one of its name.
            for (const std::string& extra : extraEnv)
            {
                const std::string key = extra.substr(0, extra.find('=') + 1);
                auto same = std::find_if(env.begin(), env.end(), [&](const std::string& entry)
                                         { return entry.compare(0, key.size(), key) == 0; });
                if (same != env.end())
                    *same = extra;
                else
                    env.push_back(extra);
            }
            std::vector<char*> envp;
            for (std::string& entry : env)
                envp.push_back(entry.data());
            envp.push_back(nullptr);
            std::vector<std::string> copies = {program};
            copies.insert(copies.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& argument : copies)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            if (!freopen(child.out.c_str(), "wb", stdout) || ::dup2(1, 2) < 0 || ::chdir(_folder.c_str()) != 0)
                ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return child;
    }
    // The exit status (killed after 60 s).
    static int Wait(const Child& child)
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(child.pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, &status, 0);
                ADD_FAILURE() << "a child did not end within 60 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static bool WaitForText(const Child& child, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (ReadFile(child.out).find(text) != std::string::npos)
                return true;
            int status = 0;
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid)
                return ReadFile(child.out).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static int Count(const std::string& text, const std::string& part)
    {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
    fs::path LockFile() const { return _folder / "run" / "zelvo" / ("ZelvoAppMutex_" + _name); }
    fs::path ExchangeFile() const { return _folder / "config" / "Zelvo" / "registry" / "SOFTWARE" / "ZelvoApps" / "exchangeW"; }
    // Whether the first instance's window answers on its socket.
    bool WindowAnswers() const { return SendToWindow(nullptr, 0); }
    // Connects to the window's socket and sends the bytes: false when it cannot connect.
    bool SendToWindow(const void* bytes, size_t size) const
    {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "AppIdentify." + _name;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const bool connected = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address),
                                         socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
        if (connected && size)
        {
            EXPECT_EQ(::send(descriptor, bytes, size, MSG_NOSIGNAL), ssize_t(size));
        }
        ::close(descriptor);
        return connected;
    }
    void Stop() const { std::ofstream(_folder / "stop").put('x'); }

    zelvotest::TemporaryFolder _temporary{"instance_run", "/tmp"};
    fs::path _folder;
    std::string _name;
    int _runs = 0;
};

const std::vector<std::string> MESSAGE_LOOP = {"net.zelvo.interface.runloop=DefaultRunLoopImpl"};

// The second instance forwards its arguments and ends with 255; the first announces them and ends.
TEST_F(TwoInstances, TheSecondInstanceForwardsItsCommandLineToTheFirst)
{
    const Child first = Start(MESSAGE_LOOP, {"INSTANCE_KEEP_RUNNING=1"});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    EXPECT_TRUE(fs::exists(LockFile()));
    EXPECT_TRUE(WindowAnswers());
    const Child second = Start({"a.txt", "b c.txt"});
    EXPECT_EQ(Wait(second), 255);
    const std::string secondOut = ReadFile(second.out);
    EXPECT_NE(secondOut.find("Detected another instance of the same installation running. Forwarding command line "
                             "parameters...\n"),
              std::string::npos)
        << secondOut;
    EXPECT_EQ(secondOut.find("Application start"), std::string::npos) << secondOut;
    EXPECT_EQ(Wait(first), 0);
    const std::string firstOut = ReadFile(first.out);
    EXPECT_NE(firstOut.find("Received appFileOpenMessage\n"), std::string::npos) << firstOut;
    EXPECT_NE(firstOut.find("commandline args: {a.txt,b c.txt}\n"), std::string::npos) << firstOut;
    EXPECT_NE(firstOut.find("openfiles: net.zelvo.appmessage.openfiles [a.txt|b c.txt]\n"), std::string::npos)
        << firstOut;
    // The value stays: the second's whole command line.
    const std::string value = ReadFile(ExchangeFile());
    const std::string expected = std::string(ZELVO_INSTANCE_DRIVER) + " a.txt \"b c.txt\"";
    ASSERT_EQ(value.size(), expected.size() * 2);
    for (size_t index = 0; index < expected.size(); ++index)
        EXPECT_EQ(value[index * 2], expected[index]);
}

// Arguments with double quotes reach the first instance as the second was given them.
TEST_F(TwoInstances, ForwardedDoubleQuotesArriveAsGiven)
{
    const Child first = Start(MESSAGE_LOOP, {"INSTANCE_KEEP_RUNNING=1"});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    const Child second = Start({"say \"hi\"", "\"q", "a\"b"});
    EXPECT_EQ(Wait(second), 255);
    EXPECT_EQ(Wait(first), 0);
    const std::string firstOut = ReadFile(first.out);
    EXPECT_NE(firstOut.find("openfiles: net.zelvo.appmessage.openfiles [say \"hi\"|\"q|a\"b]\n"), std::string::npos)
        << firstOut;
}

// Connections that are not one exact record from this user are dropped: no message, the loop goes on.
TEST_F(TwoInstances, MalformedConnectionsAreDropped)
{
    const Child first = Start(MESSAGE_LOOP, {"INSTANCE_KEEP_RUNNING=1"});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    EXPECT_TRUE(SendToWindow("abc", 3));
    ForwardRecord record{};
    std::snprintf(record.message, sizeof(record.message), "%s", INSTANCE_OPEN_MESSAGE_NAME);
    record.wparam = 1;
    record.lparam = 1;
    EXPECT_TRUE(SendToWindow(&record, sizeof(record)));
    record.wparam = 0;
    record.lparam = 2;
    EXPECT_TRUE(SendToWindow(&record, sizeof(record)));
    std::snprintf(record.message, sizeof(record.message), "%s", "OtherMessage");
    record.lparam = 1;
    EXPECT_TRUE(SendToWindow(&record, sizeof(record)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(first.out).find("Received appFileOpenMessage"), std::string::npos) << ReadFile(first.out);
    // A proper record goes through (the exchange value is missing: an empty list).
    std::snprintf(record.message, sizeof(record.message), "%s", INSTANCE_OPEN_MESSAGE_NAME);
    EXPECT_TRUE(SendToWindow(&record, sizeof(record)));
    EXPECT_EQ(Wait(first), 0);
    const std::string out = ReadFile(first.out);
    EXPECT_EQ(Count(out, "Received appFileOpenMessage"), 1) << out;
    EXPECT_NE(out.find("commandline args: {}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("openfiles: net.zelvo.appmessage.openfiles []\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(ExchangeFile()));
}

// Two second instances at once: each writes the value and sends; the first reads the value per message.
TEST_F(TwoInstances, TwoSecondInstancesAtOnce)
{
    const Child first = Start(MESSAGE_LOOP, {"INSTANCE_KEEP_RUNNING=2"});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    const Child one = Start({"one.txt"});
    const Child two = Start({"two.txt"});
    EXPECT_EQ(Wait(one), 255);
    EXPECT_EQ(Wait(two), 255);
    EXPECT_EQ(Wait(first), 0);
    const std::string out = ReadFile(first.out);
    EXPECT_EQ(Count(out, "Received appFileOpenMessage\n"), 2) << out;
    EXPECT_EQ(Count(out, "openfiles: net.zelvo.appmessage.openfiles ["), 2) << out;
    // Each message gives whatever the value held then: one of the two command lines.
    EXPECT_EQ(Count(out, "openfiles: net.zelvo.appmessage.openfiles [one.txt]\n") +
                  Count(out, "openfiles: net.zelvo.appmessage.openfiles [two.txt]\n"),
              2)
        << out;
}

// A record from a peer of another user is dropped (when this test may switch users).
TEST_F(TwoInstances, ARecordFromAnotherUserIsDropped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const Child first = Start(MESSAGE_LOOP, {"INSTANCE_KEEP_RUNNING=1"});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    ForwardRecord record{};
    std::snprintf(record.message, sizeof(record.message), "%s", INSTANCE_OPEN_MESSAGE_NAME);
    record.lparam = 1;
    const pid_t other = ::fork();
    if (other == 0)
    {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(SendToWindow(&record, sizeof(record)) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(first.out).find("Received appFileOpenMessage"), std::string::npos) << ReadFile(first.out);
    EXPECT_TRUE(SendToWindow(&record, sizeof(record)));
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Count(ReadFile(first.out), "Received appFileOpenMessage"), 1);
}

// With g_allowParallelInstance, and with "-nogui" (which makes tollivant's process a command-line one), neither lock,
// window nor value exist, and both instances run.
TEST_F(TwoInstances, ParallelInstancesWhenAllowed)
{
    for (const std::string skip : {"g_allowParallelInstance=true", "-nogui"})
    {
        std::error_code ignored;
        fs::remove(_folder / "stop", ignored);
        std::vector<std::string> arguments = MESSAGE_LOOP;
        arguments.push_back(skip);
        const Child first = Start(arguments, {"INSTANCE_STOP_FILE=" + (_folder / "stop").string()});
        ASSERT_TRUE(WaitForText(first, "instance ready")) << skip << ReadFile(first.out);
        EXPECT_FALSE(WindowAnswers()) << skip;
        EXPECT_FALSE(fs::exists(LockFile())) << skip;
        const Child second = Start({skip, "a.txt"});
        EXPECT_EQ(Wait(second), 0) << skip << ReadFile(second.out);
        Stop();
        EXPECT_EQ(Wait(first), 0) << skip << ReadFile(first.out);
        EXPECT_FALSE(fs::exists(LockFile())) << skip;
        EXPECT_FALSE(fs::exists(ExchangeFile())) << skip;
        EXPECT_EQ(ReadFile(second.out).find("Detected another instance"), std::string::npos) << skip;
        EXPECT_EQ(ReadFile(first.out).find("openfiles:"), std::string::npos) << skip << ReadFile(first.out);
    }
}

// A first instance on the command-line loop serves no window: a second one finds the lock only and ends quietly.
TEST_F(TwoInstances, ALockWithoutAWindowEndsTheSecondQuietly)
{
    const Child first = Start({}, {"INSTANCE_STOP_FILE=" + (_folder / "stop").string()});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    EXPECT_TRUE(fs::exists(LockFile()));
    EXPECT_FALSE(WindowAnswers());
    const Child second = Start({"a.txt"});
    EXPECT_EQ(Wait(second), 255);
    EXPECT_EQ(ReadFile(second.out).find("Detected another instance"), std::string::npos) << ReadFile(second.out);
    Stop();
    EXPECT_EQ(Wait(first), 0) << ReadFile(first.out);
    EXPECT_FALSE(fs::exists(ExchangeFile()));
}

// A runtime folder that does not exist counts as none: the lock lies in the run folder below /tmp, and a second
// instance still finds it. A run folder that is not private leaves no lock, and the instance says so.
TEST_F(TwoInstances, TheLockHasAPlaceWhateverTheRuntimeFolder)
{
    const std::string missing = "XDG_RUNTIME_DIR=" + (_folder / "gone").string();
    const Child first = Start({}, {"INSTANCE_STOP_FILE=" + (_folder / "stop").string(), missing});
    ASSERT_TRUE(WaitForText(first, "instance ready")) << ReadFile(first.out);
    EXPECT_TRUE(fs::exists("/tmp/zelvo-run-" + std::to_string(::geteuid()) + "/ZelvoAppMutex_" + _name));
    const Child second = Start({"a.txt"}, {missing});
    EXPECT_EQ(Wait(second), 255) << ReadFile(second.out);
    Stop();
    EXPECT_EQ(Wait(first), 0) << ReadFile(first.out);
    EXPECT_FALSE(fs::exists(_folder / "gone"));
    EXPECT_EQ(ReadFile(first.out).find("No installation lock"), std::string::npos) << ReadFile(first.out);

    // "zelvo" in the runtime folder is a file: no run folder, no lock.
    std::ofstream(_folder / "run" / "zelvo") << "x";
    const Child unlocked = Start({});
    EXPECT_EQ(Wait(unlocked), 0);
    const std::string out = ReadFile(unlocked.out);
    EXPECT_NE(out.find("WARNING: No installation lock, a second instance may run: "), std::string::npos) << out;
    EXPECT_NE(out.find("is not private."), std::string::npos) << out;
}

// tollivant on the main-thread message loop prints the report and ends with 0.
TEST_F(TwoInstances, TollivantRunsOnTheMessageLoop)
{
    const Child run = Start({"net.zelvo.interface.runloop=DefaultRunLoopImpl", "g_allowParallelInstance=true"}, {},
                            ZELVO_TOLLIVANT);
    EXPECT_EQ(Wait(run), 0);
    const std::string out = ReadFile(run.out);
    EXPECT_NE(out.find("Application start"), std::string::npos) << out;
    EXPECT_NE(out.find("Command line arguments : \"net.zelvo.interface.runloop=DefaultRunLoopImpl\""), std::string::npos)
        << out;
}

} // namespace
