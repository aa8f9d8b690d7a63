// The file connection's streams: the round trip through Urls, the read/write stream, copies between the "mem"
// scheme and files, the content length, release without Close and the refused-open observers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io_support.h"
#include "memscheme.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioconnectionfile.h"
#include "zelvo/ioerror.h"
#include "zelvo/iofilestream.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace memtest;
using iotest::MessageOf;
using iotest::Text;

namespace
{

// The stream errors compared here have two layers: the outer message names the Url and the cause
// below it holds the errno text, so tests check the two separately.
std::string CauseOf(const Error& error)
{
    return MessageOf(GetErrorCause(error));
}

// The members are destroyed in reverse order, so _started outlives the folder and the handler
// registration, and both can still use the object system while they go.
class FileStreams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
        // The mem files are reached through a function and are not owned by the fixture. They are
        // cleared on both sides of a test so that nothing added by one is found by the next.
        Fs().Clear();
        _mem = RegisterMemHandler();
    }
    void TearDown() override
    {
        // RefusedOpenAsksTheObservers leaves its hook in place and relies on this line. Without
        // it, opens in later tests would be refused too.
        FileStreamHooks::SetHook(nullptr);
        _mem = RegistrationHandle();
        Fs().Clear();
    }
    std::string PathOf(const std::string& name) const { return _folder.PathOf(name); }
    Url UrlOf(const std::string& name) const { return _folder.UrlOf(name); }
    std::string Contents(const std::string& name) const { return _folder.Read(name); }

    zelvotest::Started _started;
    RegistrationHandle _mem;
    iotest::TempFolder _folder;
};

TEST_F(FileStreams, RoundTripThroughUrls)
{
    // Neither "t" nor "t/u" exists in the fresh folder, so this call has to make both levels.
    ASSERT_TRUE(UrlOf("t/u").IoCreateDirectory(true));
    const Url file = UrlOf("t/u/a.txt");
    {
        Result<OutputStreamRef> output = file.OpenOutputStream(OPENSTREAMFLAGS::NONE);
        ASSERT_TRUE(output);
        ASSERT_TRUE(output.GetValue().Write("hello", 5));
        ASSERT_TRUE(output.GetValue().Close());
    }
    Result<InputStreamRef> input = file.OpenInputStream(OPENSTREAMFLAGS::NONE);
    ASSERT_TRUE(input);
    EXPECT_EQ(input.GetValue().BytesAvailable().GetValue(), 5);
    char bytes[16] = {};
    // The buffer is larger than the file: asking for 16 bytes with 5 left succeeds and returns 5.
    // The next call returns 0, which is how the end is told apart from an error.
    Result<Int64> read = input.GetValue().ReadEOS(bytes, 16);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(bytes, size_t(read.GetValue())), "hello");
    EXPECT_EQ(input.GetValue().ReadEOS(bytes, 16).GetValue(), 0);
    EXPECT_TRUE(input.GetValue().SeekSupported());
    ASSERT_TRUE(input.GetValue().Close());

    EXPECT_EQ(file.IoDetect(), IODETECT::FILE);
    EXPECT_EQ(UrlOf("t").IoDetect(), IODETECT::DIRECTORY);
    const Url missing = UrlOf("t/missing.txt");
    EXPECT_EQ(missing.IoDetect(), IODETECT::NONEXISTENT);
    Result<InputStreamRef> none = missing.OpenInputStream(OPENSTREAMFLAGS::NONE);
    ASSERT_FALSE(none);
    EXPECT_EQ(MessageOf(none.GetError()), "Couldn't open file. (" + Text(missing.GetUrl()) + ")");
    EXPECT_EQ(CauseOf(none.GetError()), "Errno #2: No such file or directory");
    EXPECT_TRUE(GetIoErrorUrl(none.GetError()) == missing);
    // On Linux a read-only open() of a directory succeeds by itself. The refusal must nevertheless
    // come when the stream is opened, not at the first read.
    Result<InputStreamRef> folder = UrlOf("t").OpenInputStream(OPENSTREAMFLAGS::NONE);
    ASSERT_FALSE(folder);
    EXPECT_EQ(MessageOf(folder.GetError()), "Couldn't open file. (" + Text(UrlOf("t").GetUrl()) + ")");
    EXPECT_EQ(CauseOf(folder.GetError()), "Errno #21: Is a directory");
}

TEST_F(FileStreams, InOutStreamReadsWhatItWroteAndHasNoFlush)
{
    Result<InOutputStreamRef> opened = UrlOf("io.bin").OpenInOutputStream(OPENSTREAMFLAGS::NONE);
    ASSERT_TRUE(opened);
    const InOutputStreamRef& stream = opened.GetValue();
    ASSERT_TRUE(stream.Write("abcd", 4));
    // The refused Flush must not harm the stream: the position stays 4 and the calls below go on
    // using it.
    ExpectError(stream.Flush(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_EQ(stream.GetPosition().GetValue(), 4);
    // Reading and writing share one position. After the write it stands at 4, the end, so without
    // this seek the read would find nothing.
    ASSERT_TRUE(stream.Seek(0));
    char bytes[4] = {};
    ASSERT_TRUE(stream.Read(bytes, 4));
    EXPECT_EQ(std::string(bytes, 4), "abcd");
    EXPECT_EQ(stream.BytesAvailable().GetValue(), 0);
    // A negative skip goes back: 4 - 2 = 2, so "XY" replaces "cd" and the length stays 4.
    ASSERT_TRUE(stream.Skip(-2));
    ASSERT_TRUE(stream.Write("XY", 2));
    // The file is compared only after Close, since this stream has no Flush to bring the bytes out
    // earlier.
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(Contents("io.bin"), "abXY");
    // Closing twice does nothing.
    EXPECT_TRUE(stream.Close());
}

TEST_F(FileStreams, OutputStreamFlushesAndReleaseCloses)
{
    {
        Result<OutputStreamRef> output = UrlOf("out.txt").OpenOutputStream(OPENSTREAMFLAGS::NONE);
        ASSERT_TRUE(output);
        ASSERT_TRUE(output.GetValue().Write("xy", 2));
        // The two bytes still wait in the stream's buffer; reading the file through its path shows
        // what has really reached it.
        EXPECT_EQ(Contents("out.txt"), "");
        ASSERT_TRUE(output.GetValue().Flush());
        EXPECT_EQ(Contents("out.txt"), "xy");
        // This byte is neither flushed nor closed explicitly, so only the release at the end of
        // the block can bring it to the file.
        ASSERT_TRUE(output.GetValue().Write("z", 1));
        // An output stream reads nothing.
        InputStreamRef asInput(output.GetValue().GetObject());
        char byte = 0;
        EXPECT_FALSE(asInput.ReadEOS(&byte, 1));
    }
    // The release closed the file with the waiting byte written.
    EXPECT_EQ(Contents("out.txt"), "xyz");
    // Opening for reading with WRITE_DONT_TRUNCATE is refused by the state.
    ExpectError(UrlOf("out.txt").OpenInputStream(OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE), CORE_ERROR::ILLEGAL_ARGUMENT,
                "OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE not valid for read mode.");
}

TEST_F(FileStreams, CopiesBetweenMemAndFiles)
{
    // 95 + 5 = 100 bytes, which gives the pair (100, 100) expected from the last progress call.
    const std::string bytes = std::string(95, 'a') + "hello";
    Fs().AddFile("src.txt", bytes);
    std::vector<std::pair<Int64, Int64>> progress;
    // The calls are all recorded but only the last is compared, so the copy may report in steps of
    // any size.
    auto record = [&](Int64 copied, Int64 total) { progress.emplace_back(copied, total); };
    ASSERT_TRUE(MemUrl("src.txt").IoCopyFile(UrlOf("dst.txt"), false, false, CopyProgressDelegate(record)));
    EXPECT_EQ(Contents("dst.txt"), bytes);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<Int64, Int64>(100, 100)));
    EXPECT_EQ(Fs().inputCloses, 1);
    // And back: the file connection hands a copy to another scheme to the streams.
    ASSERT_TRUE(UrlOf("dst.txt").IoCopyFile(MemUrl("back.txt")));
    EXPECT_EQ(Fs().Bytes("back.txt"), bytes);
    // A failing source leaves no file behind.
    Fs().failReadAfterBlocks = 3;
    EXPECT_FALSE(MemUrl("src.txt").IoCopyFile(UrlOf("broken.txt")));
    // IoDetect is needed here: Contents gives an empty string for a missing file as well as for an
    // empty one, so it could not tell a removed target from a truncated one.
    EXPECT_EQ(UrlOf("broken.txt").IoDetect(), IODETECT::NONEXISTENT);
}

TEST_F(FileStreams, ContentLength)
{
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before its length is asked for.
    std::ofstream(PathOf("seven.txt")) << "1234567";
    std::ofstream(PathOf("empty.txt"));
    // The first element spells out its type so that the list's type can be deduced; the second
    // takes it over.
    for (const auto& [name, length] : {std::pair<const char*, Int64>{"seven.txt", 7}, {"empty.txt", 0}})
    {
        Result<IoConnectionRef> connection = UrlOf(name).OpenConnection();
        ASSERT_TRUE(connection);
        Result<Int64> answered = connection.GetValue().GetContentLength();
        // This checks the Result, not the number in it: a length of 0 is a valid answer for the
        // empty file and must not count as a failure.
        ASSERT_TRUE(answered) << name;
        EXPECT_EQ(answered.GetValue(), length) << name;
    }
    Result<IoConnectionRef> missing = UrlOf("missing.txt").OpenConnection();
    // A connection to a missing file opens without error. The file is looked at only when
    // something is asked of it, so the errno comes with the length.
    ASSERT_TRUE(missing);
    Result<Int64> none = missing.GetValue().GetContentLength();
    ASSERT_FALSE(none);
    EXPECT_EQ(CauseOf(none.GetError()), "Errno #2: No such file or directory");
}

// Opening for writing refused with EACCES (the hook, since the tests may run as root) asks the observers of the
// refused-open observable; false lets the open be tried once more, true stops it.
int g_opens = 0;
// A return of 0 lets the call go ahead, any other value is the errno it fails with. The hook is a
// plain function pointer and cannot capture, hence the global counter. Calls other than OPEN pass
// uncounted.
int RefuseOpen(FileStreamHooks::CALL call, const Char*, Int64)
{
    if (call != FileStreamHooks::CALL::OPEN)
        return 0;
    ++g_opens;
    return EACCES;
}

TEST_F(FileStreams, RefusedOpenAsksTheObservers)
{
    ObservableRef observable = IoConnectionBaseImpl::ObservableErrorOpenFile(true);
    ASSERT_TRUE(observable);
    // Holds what the observer saw and also the answer it gives next. The lambda refers to this one
    // object, so each round below can reset it without connecting again.
    struct Seen
    {
        int calls = 0;
        std::string url;
        OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE;
        Bool answer = false;
    } seen;
    Result<Int> connection = observable.ConnectBoolTyped<ErrorOpenFileNotification>(
        [&seen](const ErrorOpenFileNotification& notification) -> Result<Bool>
        {
            ++seen.calls;
            seen.url = Text(notification.url->GetUrl());
            seen.flags = notification.flags;
            return seen.answer;
        });
    ASSERT_TRUE(connection);
    FileStreamHooks::SetHook(&RefuseOpen);
    const OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::ASK_FOR_REMOVE_WRITE_PROTECTION;
    // With false the first open is refused, the observer is asked, and the second open is refused
    // as well: 2 opens but still 1 question. With true it ends after 1 open. The caller gets the
    // errno of the refusal either way.
    for (const Bool answer : {false, true})
    {
        g_opens = 0;
        seen = Seen{0, "", OPENSTREAMFLAGS::NONE, answer};
        Result<OutputStreamRef> opened = UrlOf("locked.txt").OpenOutputStream(flags);
        ASSERT_FALSE(opened);
        EXPECT_EQ(CauseOf(opened.GetError()), "Errno #13: Permission denied");
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.url, Text(UrlOf("locked.txt").GetUrl()));
        EXPECT_EQ(seen.flags, flags);
        EXPECT_EQ(g_opens, answer ? 1 : 2) << answer;
    }
    // The lambda refers to the local variable seen, so it must be off the observable before the
    // test returns.
    EXPECT_TRUE(observable.Disconnect(connection.GetValue()));
    // The observers run until one answers false: with none connected the answer is true, no retry.
    g_opens = 0;
    EXPECT_FALSE(UrlOf("locked.txt").OpenOutputStream(flags));
    EXPECT_EQ(g_opens, 1);
}

// Showing runs the desktop programs (pointed at scripts that record their arguments): opening wins over showing,
// and neither flag is not implemented.
TEST_F(FileStreams, ShowInOSRunsTheDesktopPrograms)
{
    // The script empties "<its own path>.args" and then appends one line for each argument, so a
    // run leaves just its own arguments there.
    auto recorder = [this](const std::string& name)
    {
        // The script must be closed before it is run, as Linux refuses to execute a file that is
        // open for writing; the temporary stream sees to that.
        std::ofstream(PathOf(name)) << "#!/bin/sh\n: > \"$0.args\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                                       "\"$0.args\"; done\n";
        EXPECT_EQ(chmod(PathOf(name).c_str(), 0755), 0);
        return PathOf(name);
    };
    // A program that was never run has no record, and Lines then gives an empty vector. That is
    // what the check on "show" below relies on.
    auto recorded = [this](const std::string& name) { return _folder.Lines(name + ".args"); };
    const std::string open = recorder("open");
    const std::string show = recorder("show");
    PosixFileIoHooks::SetDesktopPrograms(open.c_str(), show.c_str());
    std::ofstream(PathOf("doc.txt")) << "x";
    Result<IoConnectionRef> connection = UrlOf("doc.txt").OpenConnection();
    ASSERT_TRUE(connection);
    const IoConnectionRef& file = connection.GetValue();

    ASSERT_TRUE(file.IoShowInOS(IOSHOWINOSFLAGS::SHOW_IN_EXPLORER | IOSHOWINOSFLAGS::OPEN_IN_EXPLORER));
    // The record is read without waiting, so the program must have finished by the time IoShowInOS
    // returns.
    EXPECT_EQ(recorded("open"), std::vector<std::string>{PathOf("doc.txt")});
    EXPECT_TRUE(recorded("show").empty());

    ASSERT_TRUE(file.IoShowInOS(IOSHOWINOSFLAGS::SHOW_IN_EXPLORER));
    const std::vector<std::string> shown = recorded("show");
    // One argument names the file by its Url (the temporary folder's name needs no escapes).
    const std::string item = "['file://" + PathOf("doc.txt") + "']";
    // Only this argument is looked for; the others given to the program are left open.
    EXPECT_NE(std::find(shown.begin(), shown.end(), item), shown.end());

    ExpectError(file.IoShowInOS(IOSHOWINOSFLAGS::NONE), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    // TearDown does not reset the programs, so the test does it itself.
    PosixFileIoHooks::SetDesktopPrograms(nullptr, nullptr);
}

} // namespace
