// Pipes and the standard streams: the anonymous pair, named pipes between two threads, the connection states and
// their errors, sizes beyond 32 bits, copies, and the standard descriptors (in children without them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/objectbase.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace proctest;

namespace
{

// Opens pipes and standard streams through URLs, moves bytes through them and checks the state or
// error after each step. PipeUrl with true opens the serving end of a named pipe and with false
// the client, which fails unless the server was opened first; the bare URL gives both ends in one
// stream. Named ends meet at a socket file in the run folder, whose path the tests rebuild to look
// at the file or plant one. The transfer hook is shared by the whole process, so the fixture
// clears it after each test.
class Pipes : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    void TearDown() override { PipeStreamHooks::SetHook(nullptr); }

    // A name of this test run, so that parallel runs do not meet.
    static std::string Name(const char* base) { return std::string(base) + "-" + std::to_string(getpid()); }

    // Must match the path the server binds, since the tests call stat and bind on it directly.
    static std::string SocketPathOf(const std::string& name)
    {
        Result<String> folder = GetPipeRunFolder();
        EXPECT_TRUE(folder);
        return Text(folder.GetValue()) + "/pipe." + name;
    }

    zelvotest::Started _started;
};

// A failed open is recorded as a test failure and gives an empty reference, so callers test the
// result before using it.
IoPipeInOutputStreamRef OpenPipe(const Url& url)
{
    Result<InOutputStreamRef> stream = url.OpenInOutputStream();
    EXPECT_TRUE(stream) << (stream ? "" : GetErrorMessage(stream.GetError()));
    return stream ? IoPipeInOutputStreamRef(stream.GetValue().GetObject()) : IoPipeInOutputStreamRef();
}

bool CloseOnExec(int descriptor)
{
    // Gives -1 for a closed descriptor, which counts as false: a true result shows that the
    // descriptor is open as well as flagged.
    const int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace

TEST_F(Pipes, AnonymousPairReadsBackWhatItWrote)
{
    IoPipeInOutputStreamRef pipe = OpenPipe(UrlOf("pipe:///"));
    ASSERT_TRUE(pipe);
    // Three bytes fit into the kernel's pipe buffer, so one thread can write and then read without
    // blocking.
    ASSERT_TRUE(pipe.Write("abc", 3));
    char bytes[3] = {};
    Result<Int64> got = pipe.ReadEOS(bytes, 3);
    ASSERT_TRUE(got);
    // ReadEOS may return fewer bytes than asked, so the string takes its length from the result.
    EXPECT_EQ(std::string(bytes, size_t(got.GetValue())), "abc");
    EXPECT_GE(pipe.GetReadHandle(), 0);
    EXPECT_GE(pipe.GetWriteHandle(), 0);
    EXPECT_TRUE(CloseOnExec(pipe.GetReadHandle()));
    EXPECT_TRUE(CloseOnExec(pipe.GetWriteHandle()));
    EXPECT_TRUE(pipe.Close());
    EXPECT_EQ(pipe.GetReadHandle(), -1);
}

TEST_F(Pipes, ServerWaitsForItsClientOnTheFirstWrite)
{
    const std::string name = Name("x");
    IoPipeInOutputStreamRef server = OpenPipe(PipeUrl("pipe:///" + name, true));
    ASSERT_TRUE(server);
    // Without a client the answer is 0, not an error and not the -1 of a closed end.
    EXPECT_EQ(server.BytesAvailable().GetValue(), 0);
    std::atomic<bool> written{false};
    // The write blocks until a client connects, so it needs its own thread while this one opens
    // the client.
    std::thread writer(
        [&]
        {
            EXPECT_TRUE(server.Write("hello", 5));
            written = true;
        });
    // Gives a write that does not wait the time to finish and be noticed. On a slow machine the
    // check can only miss an error, not invent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    IoPipeInOutputStreamRef client = OpenPipe(PipeUrl("pipe:///" + name, false));
    ASSERT_TRUE(client);
    char bytes[5] = {};
    ASSERT_TRUE(client.Read(bytes, 5));
    // Joined before this thread uses the server, so that two threads do not work on the stream at
    // once.
    writer.join();
    EXPECT_EQ(std::string(bytes, 5), "hello");
    // Both ways.
    ASSERT_TRUE(client.Write("back", 4));
    char back[4] = {};
    ASSERT_TRUE(server.Read(back, 4));
    EXPECT_EQ(std::string(back, 4), "back");
    const std::string socketPath = SocketPathOf(name);
    struct stat info;
    EXPECT_EQ(stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(server.Close());
    EXPECT_NE(stat(socketPath.c_str(), &info), 0) << "the server's Close removes its socket file";
}

TEST_F(Pipes, ClientConnectedBeforeTheFirstWriteCounts)
{
    const std::string name = Name("early");
    IoPipeInOutputStreamRef server = OpenPipe(PipeUrl("pipe:///a/" + name, true));
    // "pipe:///a/<name>" uses the last name.
    IoPipeInOutputStreamRef client = OpenPipe(PipeUrl("pipe:///" + name, false));
    // The client is already connected here, so the following write returns on this same thread.
    ASSERT_TRUE(server && client);
    ASSERT_TRUE(server.Write("0123456789", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Ten bytes are waiting, yet the answer is 1: it tells that there is something to read, not
    // how much. It is 0 once the pipe is drained and -1 after Close.
    EXPECT_EQ(client.BytesAvailable().GetValue(), 1);
    char bytes[10];
    ASSERT_TRUE(client.Read(bytes, 10));
    EXPECT_EQ(client.BytesAvailable().GetValue(), 0);
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(client.BytesAvailable().GetValue(), -1);
}

TEST_F(Pipes, OpenFailuresCarryTheSystemError)
{
    const std::string name = Name("taken");
    IoPipeInOutputStreamRef server = OpenPipe(PipeUrl("pipe:///" + name, true));
    ASSERT_TRUE(server);
    // The first server is still open, so its name cannot be served twice. The failure is an I/O
    // error with the system error as its cause.
    Result<InOutputStreamRef> second = PipeUrl("pipe:///" + name, true).OpenInOutputStream();
    ASSERT_FALSE(second);
    EXPECT_TRUE(ErrorImplements(second.GetError(), IoErrorInterface::_declaration));
    EXPECT_TRUE(ErrorImplements(GetErrorCause(second.GetError()), SystemErrorInterface::_declaration));

    const std::string missing = "pipe:///" + Name("none");
    Result<InOutputStreamRef> client = PipeUrl(missing, false).OpenInOutputStream();
    ASSERT_FALSE(client);
    // The error keeps the URL as it was given, not the path of the socket.
    EXPECT_EQ(Text(GetIoErrorUrl(client.GetError()).GetUrl()), missing);
    EXPECT_EQ(CauseCode(client.GetError()), 2);

    // A Unix socket address on Linux holds a path of 108 bytes, so 200 letters do not fit whatever
    // the run folder is.
    Result<InOutputStreamRef> longName = PipeUrl("pipe:///" + std::string(200, 'n'), true).OpenInOutputStream();
    ASSERT_FALSE(longName);
    EXPECT_EQ(CauseCode(longName.GetError()), 206);
}

TEST_F(Pipes, SocketOfAKilledServerIsTakenOver)
{
    const std::string name = Name("stale");
    const std::string path = SocketPathOf(name);
    // A socket bound and left without listener, as a server killed without its Close leaves it.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // Binding creates the socket file. Without a listen call, connections to it are refused.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Closing does not delete the file, so a plain bind to this path would now fail with
    // EADDRINUSE. The server opens only if it replaces the leftover.
    close(stale);
    IoPipeInOutputStreamRef server = OpenPipe(PipeUrl("pipe:///" + name, true));
    ASSERT_TRUE(server);
    IoPipeInOutputStreamRef client = OpenPipe(PipeUrl("pipe:///" + name, false));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.Write("z", 1));
    char byte = 0;
    ASSERT_TRUE(server.Read(&byte, 1));
    EXPECT_EQ(byte, 'z');
}

TEST_F(Pipes, StatesAndModes)
{
    IoPipeInOutputStreamRef pipe = OpenPipe(UrlOf("pipe:///"));
    ExpectError(pipe.Skip(1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ASSERT_TRUE(pipe.Close());
    char byte = 0;
    ExpectError(pipe.ReadEOS(&byte, 1), CORE_ERROR::ILLEGAL_STATE, "invalid mode");
    ExpectError(pipe.Write("a", 1), CORE_ERROR::ILLEGAL_STATE, "invalid mode");

    IoPipeInOutputStreamRef server = OpenPipe(PipeUrl("pipe:///" + Name("closed"), true));
    ASSERT_TRUE(server.Close());
    // The order of these three calls matters: the first read after Close fails with one message
    // and changes the state, so the second read and the write fail with another.
    ExpectError(server.ReadEOS(&byte, 1), CORE_ERROR::ILLEGAL_STATE, "Client is already connected to the pipe.");
    ExpectError(server.ReadEOS(&byte, 1), CORE_ERROR::ILLEGAL_STATE, "Invalid pipe state.");
    ExpectError(server.Write("a", 1), CORE_ERROR::ILLEGAL_STATE, "Invalid pipe state.");
}

namespace
{
// The byte count of each transfer the stream asked for, in order. Tests clear it before each part
// they measure.
std::vector<Int64> g_asked;
// A value of 0 or more is the hook's next answer, given once; -1 means that there is none.
Int64 g_answerOnce = -1;
// Stands in for the system call: the returned count is taken as the number of bytes moved,
// although none are.
Int64 RecordingHook(Bool, Int64 count)
{
    g_asked.push_back(count);
    // The exchange puts -1 back, so later calls report full transfers again.
    if (g_answerOnce >= 0)
        return std::exchange(g_answerOnce, -1);
    return count;
}
} // namespace

TEST_F(Pipes, TransfersAreCutIntoCallsThatFit)
{
    IoPipeInOutputStreamRef pipe = OpenPipe(UrlOf("pipe:///"));
    g_asked.clear();
    // The first transfer reports 0 of 5 bytes, which must end the write with an error instead of
    // being tried again for ever.
    g_answerOnce = 0;
    PipeStreamHooks::SetHook(&RecordingHook);
    Result<void> shortWrite = pipe.Write("abcde", 5);
    ASSERT_FALSE(shortWrite);
    EXPECT_NE(MessageOf(shortWrite.GetError()).find("Could not write the requested number of bytes (5 != 0)."),
              std::string::npos)
        << MessageOf(shortWrite.GetError());

    // 2^32 + 5 bytes: the hook moves them without touching the block, which is never read.
    g_asked.clear();
    // This is 4294967301, which cut to 32 bits would be 5. With at most 0x7FFFF000 (2147479552)
    // bytes per call it takes at least three: two full ones leave 8197.
    const Int64 huge = (Int64(1) << 32) + 5;
    // Not a readable address: it works only while the hook is set, as a real transfer would fail
    // on it.
    const Char* nowhere = reinterpret_cast<const Char*>(uintptr_t(0x1000));
    ASSERT_TRUE(pipe.Write(Block<const Char>(nowhere, Int(huge))));
    Int64 sum = 0;
    for (Int64 asked : g_asked)
    {
        EXPECT_LE(asked, 0x7FFFF000);
        EXPECT_GT(asked, 0);
        sum += asked;
    }
    EXPECT_EQ(sum, huge);
    g_asked.clear();
    // A read makes one call and returns what that gives, where a write goes on to the end. Asked
    // for 4294967296 bytes, it returns 2147479552; cut to 32 bits the request would have been 0.
    Result<Int64> read = pipe.ReadEOS(Block<Char>(const_cast<Char*>(nowhere), Int(Int64(1) << 32)));
    ASSERT_TRUE(read);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], 0x7FFFF000);
    EXPECT_EQ(read.GetValue(), 0x7FFFF000);
}

TEST_F(Pipes, CopyOwnsItsDescriptors)
{
    IoPipeInOutputStreamRef pipe = OpenPipe(UrlOf("pipe:///"));
    // A second reference to the same object, so that MakeWritable has to copy it; the check on the
    // pointers proves that it did.
    ObjectRef shared = pipe.GetObject();
    ASSERT_TRUE(ObjectRef::MakeWritable(shared));
    ASSERT_NE(shared.GetPointer(), pipe.GetPointer());
    IoPipeInOutputStreamRef copy(shared);
    EXPECT_GE(copy.GetReadHandle(), 0);
    EXPECT_NE(copy.GetReadHandle(), pipe.GetReadHandle());
    // Closes the original descriptors. If the copy had only borrowed their numbers, its write and
    // read below would fail.
    ASSERT_TRUE(pipe.Close());
    // The copy's ends still lead to the same pipe.
    ASSERT_TRUE(copy.Write("q", 1));
    char byte = 0;
    ASSERT_TRUE(copy.Read(&byte, 1));
    EXPECT_EQ(byte, 'q');
}

TEST_F(Pipes, WriteToAGoneReaderIsBrokenPipe)
{
    IoPipeInOutputStreamRef pipe = OpenPipe(UrlOf("pipe:///"));
    // Closes the reading end alone and leaves the stream open for writing.
    PrivateCloseHandedOverEnd(pipe.GetObject(), true);
    Result<void> written = pipe.Write("abc", 3);
    ASSERT_FALSE(written);
    // Not the errno value, as EPIPE is 32 on Linux.
    EXPECT_EQ(CauseCode(written.GetError()), 109);
    // An unblocked SIGPIPE would have ended the process by now. This finds the other case, a
    // signal blocked during the write and left pending, which would strike on unblocking.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(Pipes, StandardStreams)
{
    Result<OutputStreamRef> out = UrlOf("stdout:///").OpenOutputStream();
    ASSERT_TRUE(out);
    // An empty write succeeds and leaves the test output untouched.
    EXPECT_TRUE(out.GetValue().Write("", 0));
    // Closes the stream object but not the process's descriptor: later writes through this stream
    // fail, while the test can still print.
    ASSERT_TRUE(out.GetValue().Close());
    EXPECT_GE(fcntl(1, F_GETFD), 0) << "descriptor 1 stays open";
    ExpectError(out.GetValue().Write("x", 1), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");

    Result<InputStreamRef> in = UrlOf("stdin:///").OpenInputStream();
    ASSERT_TRUE(in);
    EXPECT_EQ(in.GetValue().BytesAvailable().GetValue(), 0);
    ExpectError(in.GetValue().Skip(1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);

    // Each URL opens only in its own directions: stdin not for output, and a pipe neither for
    // input nor for output alone.
    ExpectError(UrlOf("stdin:///").OpenOutputStream(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(UrlOf("pipe:///").OpenInputStream(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(UrlOf("pipe:///").OpenOutputStream(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

namespace
{
// In a child without the descriptor: the open's error message, as the exit code 0 when it matches.
void OpenWithoutDescriptor(int descriptor, const char* url, const char* expected)
{
    // Runs in the child of the death test, so the test process keeps its descriptor.
    close(descriptor);
    std::string message;
    if (descriptor == 0)
    {
        Result<InputStreamRef> in = UrlOf(url).OpenInputStream();
        // A successful open gives an empty message, which matches none of the expected texts and
        // so ends in exit code 1.
        message = in ? "" : MessageOf(in.GetError());
    }
    else
    {
        Result<OutputStreamRef> out = UrlOf(url).OpenOutputStream();
        message = out ? "" : MessageOf(out.GetError());
    }
    // Leaves at once, without exit handlers or static destructors; the exit code is all that the
    // parent learns.
    _exit(message == expected ? 0 : 1);
}
} // namespace

TEST_F(Pipes, StandardStreamsOfAProcessWithoutThem)
{
    // This style starts the test program anew for each child instead of only forking, so the child
    // runs this test from SetUp up to its own statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The texts are compared exactly, and stdout's begins with a small letter, unlike the other
    // two. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(OpenWithoutDescriptor(1, "stdout:///", "invalid handle."), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(OpenWithoutDescriptor(0, "stdin:///", "Invalid handle."), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(OpenWithoutDescriptor(2, "stderr:///", "Invalid handle."), ::testing::ExitedWithCode(0), "");
}
