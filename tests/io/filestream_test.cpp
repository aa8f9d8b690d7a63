// The file streams' state on a temporary folder: the open flags and modes, truncation, the read and write buffers
// and their sizes, reads and writes at the end and of nothing, seeking inside and outside the read window, skipping,
// read-and-write files, the retry after a refused open, closing, chunked transfers, and the failures of each call
// through the platform hook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo/configinit.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/iofilestream.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::ErrorMatches;
using zelvotest::OutputCapture;
using zelvotest::Utf8;
using CALL = FileStreamHooks::CALL;
using F = OPENSTREAMFLAGS;

namespace
{

// What the hook saw, and the call kind to fail with what errno after how many calls of that kind.
struct HookRecord
{
    // Indexed by int(call), so the values of CALL have to stay within 0 to 4; a sixth kind would
    // write past the array unless this grows with it.
    int calls[5] = {};
    CALL failCall = CALL::OPEN;
    // Zero means no failure is armed: the hook then counts calls and lets them through.
    int failError = 0;
    // An absolute threshold on the count of failCall, not a number of calls from now on; FailFrom
    // does that conversion.
    int failAfter = 0;
};
// Global because the hook is a plain function pointer with no context argument. SetUp clears it
// for each test, and assigning a new HookRecord() in mid-test clears the counts and disarms the
// failure together.
HookRecord g_record;

// Returning 0 lets the real system call run; any other value is the errno that the stream sees in
// its place. The path and the size are ignored.
int RecordingHook(CALL call, const Char*, Int64)
{
    // The post-increment gives the number of earlier calls and also counts calls that are about to
    // be refused. That is why an open refused twice shows up as Calls(CALL::OPEN) == 2.
    const int seen = g_record.calls[int(call)]++;
    // With >= the failure lasts: once reached, every further call of this kind fails until
    // failError is set back to 0 or the record is replaced.
    if (g_record.failError != 0 && call == g_record.failCall && seen >= g_record.failAfter)
        return g_record.failError;
    return 0;
}

int Calls(CALL call)
{
    return g_record.calls[int(call)];
}

// Fails calls of one kind after a further number of them has passed. With 3 calls already counted
// and after = 1, failAfter becomes 4: the fourth call passes and the fifth fails. With the default
// 0 the very next one fails. One kind can be armed at a time, as a second call overwrites the
// first.
void FailFrom(CALL call, int error, int after = 0)
{
    g_record.failCall = call;
    g_record.failError = error;
    // Reads the current count, so a reset of g_record has to come before FailFrom; the other order
    // would wipe out the armed failure.
    g_record.failAfter = after + g_record.calls[int(call)];
}

std::string MessageOf(const Error& error)
{
    return Utf8(GetErrorObjectMessage(error));
}

// Goes one level down the chain: the stream's errors carry the file message on top and the errno
// text as their cause.
std::string CauseOf(const Error& error)
{
    return MessageOf(GetErrorCause(error));
}

// A writable view of the string's own bytes, with no copy. The string has to outlive the block and
// must not be resized while the block is in use. An empty string gives a block of count 0.
Block<Char> Into(std::string& bytes)
{
    return Block<Char>(bytes.data(), Int(bytes.size()));
}

// Often bound to a temporary made from a literal, which lives until the end of the full
// expression. The block may therefore be passed straight to a call, but not stored for a later
// statement.
Block<const Char> From(const std::string& bytes)
{
    return Block<const Char>(bytes.data(), Int(bytes.size()));
}

class FileStream : public ::testing::Test
{
protected:
    // A failed ASSERT here makes gtest skip the test body, while TearDown still runs. The record
    // is cleared before the hook is set, so the counts start at zero.
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Root();
        g_record = HookRecord();
        FileStreamHooks::SetHook(&RecordingHook);
    }
    // The hook, the chunk size, the notifier and both buffer sizes are shared by the whole
    // process, so they are put back even if a test did not touch them. States local to a test body
    // are already destroyed by now, so their closing writes still went through the hook and into
    // an existing folder.
    void TearDown() override
    {
        FileStreamHooks::SetHook(nullptr);
        FileStreamHooks::SetChunkSize(0);
        SetErrorOpenFileNotify(nullptr);
        // 32 and 1024 are the defaults that ConfigurationAndAttribute expects to find, whichever
        // test ran before it.
        g_fileReadBufferSize = 32;
        g_fileWriteBufferSize = 1024;
        _temporary.Remove();
    }
    std::string PathOf(const std::string& name) const { return _root + "/" + name; }
    Url UrlOf(const std::string& name) const
    {
        // A method with a return value can't use ASSERT, so a failed conversion is recorded with
        // EXPECT and an empty Url is handed back.
        Result<Url> url = zelvotest::FileUrl(PathOf(name).c_str());
        EXPECT_TRUE(url);
        return url ? url.GetValue() : Url();
    }
    std::string UrlText(const std::string& name) const { return Utf8(UrlOf(name).GetUrl()); }
    void Put(const std::string& name, const std::string& bytes) const
    {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next line runs. An existing file is replaced.
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }
    // Reads through a separate stream, so it sees what has reached the file and not what a state
    // still buffers. A missing file gives an empty string just as an empty file does; SizeOf tells
    // the two apart.
    std::string Get(const std::string& name) const
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Asks the file system, so bytes waiting in a state's write buffer are not counted. A missing
    // file gives -1, which the tests use to prove that no file was created.
    Int64 SizeOf(const std::string& name) const
    {
        struct stat info;
        return ::stat(PathOf(name).c_str(), &info) == 0 ? Int64(info.st_size) : -1;
    }
    // A state of the file opened in the mode; the test fails when it does not open.
    void OpenOn(FileStreamState& state, const std::string& name, Int32 mode, F flags = F::NONE) const
    {
        // Replaces the whole Url, including attributes set on it earlier; a test that needs an
        // attribute has to call Open itself.
        state.url = UrlOf(name);
        Result<void> opened = state.Open(mode, flags);
        // ASSERT leaves this helper only: the calling test goes on after a failed open. The
        // conditional keeps GetError from being called on a success.
        ASSERT_TRUE(opened) << (opened ? "" : MessageOf(opened.GetError()));
    }
    // Returns exactly the bytes delivered: the string starts at count and is cut to the reported
    // number, so a read at the end gives "". A failed read also gives "", but fails the test
    // through the EXPECT.
    std::string Read(FileStreamState& state, Int count) const
    {
        std::string bytes(size_t(count), '\0');
        Result<Int64> got = state.ReadEOS(Into(bytes));
        EXPECT_TRUE(got);
        bytes.resize(got ? size_t(got.GetValue()) : 0);
        return bytes;
    }
    // Bytes whose value tells their offset.
    static std::string Pattern(size_t size)
    {
        // Offset 0 gives 'a', 1 gives 'h', 2 gives 'o'. As 7 and 26 share no factor, 26 neighbours
        // within one block of 251 are all different, so a read that is off by a few bytes shows
        // up. The i / 251 term shifts the sequence by one letter per block, so it does not simply
        // repeat every 26 bytes through the file.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = Char('a' + (i * 7 + i / 251) % 26);
        return bytes;
    }

    // Members are built in this order and destroyed in reverse, so the object system is up before
    // the folder is made and goes down after it. gtest makes a new fixture for each test, so each
    // starts with its own folder.
    zelvotest::Started _started;
    zelvotest::TemporaryFolder _temporary{"zelvo-filestream"};
    std::string _root;
};

TEST_F(FileStream, FlagsAndModesAreChecked)
{
    struct Case
    {
        Int32 mode;
        F flags;
        const char* message;
    };
    // Mode 1 reads, 2 writes and 3 does both. Sharing together with writing demands
    // WRITE_DONT_TRUNCATE, and adding SEEK_TO_END does not lift that demand. Modes 0 and 4 are the
    // values just outside the range.
    const Case cases[] = {
        {1, F::WRITE_DONT_TRUNCATE, "OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE not valid for read mode."},
        {2, F::ALLOW_SHARED_READ_WRITE_ACCESS,
         "missing OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE for write mode with "
         "OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS."},
        {3, F::ALLOW_SHARED_READ_WRITE_ACCESS | F::SEEK_TO_END,
         "missing OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE for write mode with "
         "OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS."},
        {4, F::NONE, "Invalid open file mode."},
        {0, F::NONE, "Invalid open file mode."},
    };
    for (const Case& c : cases)
    {
        OutputCapture capture;
        FileStreamState state;
        state.url = UrlOf("new.txt");
        EXPECT_TRUE(ErrorMatches(state.Open(c.mode, c.flags), CORE_ERROR::ILLEGAL_ARGUMENT, c.message)) << c.mode;
        EXPECT_FALSE(state.IsOpen());
        // Still zero after every round: the arguments are checked before the platform is asked for
        // anything.
        EXPECT_EQ(Calls(CALL::OPEN), 0);
        EXPECT_EQ(SizeOf("new.txt"), -1) << "no file made";
        // An unknown mode also prints one "Stop" line, while a bad combination of flags with a
        // valid mode just returns its error.
        EXPECT_EQ(OutputCapture::LinesWith("Stop").size(), c.mode >= 1 && c.mode <= 3 ? 0u : 1u);
    }
    // Sharing with WRITE_DONT_TRUNCATE opens while another opener holds the file for reading and writing.
    Put("shared.txt", "0123");
    FileStreamState first;
    FileStreamState second;
    OpenOn(first, "shared.txt", 3, F::ALLOW_SHARED_READ_WRITE_ACCESS | F::WRITE_DONT_TRUNCATE);
    OpenOn(second, "shared.txt", 2, F::ALLOW_SHARED_READ_WRITE_ACCESS | F::WRITE_DONT_TRUNCATE);
    EXPECT_TRUE(second.Write(From("ab")));
    EXPECT_TRUE(second.Close());
    // The first state was open before the second one wrote, yet its first read finds the new
    // bytes. The second is closed beforehand, since otherwise "ab" could still wait in its buffer.
    EXPECT_EQ(Read(first, 4), "ab23");
    EXPECT_TRUE(first.Close());
}

TEST_F(FileStream, TruncationAndTheEnd)
{
    struct Case
    {
        Int32 mode;
        F flags;
        Int64 position;
        const char* after;
    };
    // In the last row SEEK_TO_END comes without WRITE_DONT_TRUNCATE: the file is emptied first, so
    // its end is position 0. In the row above it the 11 bytes of "old content" stay and writing
    // starts behind them.
    const Case cases[] = {
        {2, F::NONE, 0, "XY"},
        {3, F::NONE, 0, "XY"},
        {2, F::WRITE_DONT_TRUNCATE, 0, "XYd content"},
        {3, F::WRITE_DONT_TRUNCATE, 0, "XYd content"},
        {2, F::WRITE_DONT_TRUNCATE | F::SEEK_TO_END, 11, "old contentXY"},
        {2, F::SEEK_TO_END, 0, "XY"},
    };
    for (const Case& c : cases)
    {
        Put("f.txt", "old content");
        FileStreamState state;
        OpenOn(state, "f.txt", c.mode, c.flags);
        EXPECT_EQ(state.position, c.position);
        // Measured before any write, so it is the open itself that empties the file, not the first
        // flush.
        EXPECT_EQ(SizeOf("f.txt"), HasAny(c.flags, F::WRITE_DONT_TRUNCATE) ? 11 : 0);
        EXPECT_TRUE(state.Write(From("XY")));
        EXPECT_TRUE(state.Close());
        EXPECT_EQ(Get("f.txt"), c.after) << c.mode << " " << int(c.flags);
    }
    // Reading from the end.
    Put("r.txt", "0123456789");
    FileStreamState reader;
    OpenOn(reader, "r.txt", 1, F::SEEK_TO_END);
    EXPECT_EQ(reader.position, 10);
    EXPECT_EQ(Read(reader, 5), "");
    // Reading nothing at the end must not leave the state stuck there: going back to 8 of 10 gives
    // the last two bytes, although five are asked for.
    EXPECT_TRUE(reader.Seek(8));
    EXPECT_EQ(Read(reader, 5), "89");
}

TEST_F(FileStream, BufferSizes)
{
    Put("ten.txt", "0123456789");
    Put("empty.txt", "");
    {
        // ftruncate sets a length of 1 GiB without writing any data. The file is far longer than
        // the buffer sizes tried here, so the configured size decides the capacity and not the
        // length.
        const int fd = ::open(PathOf("sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    struct Case
    {
        const char* name;
        Int32 mode;
        Int64 capacity;
    };
    // A read buffer is the smaller of the configured size and the file length plus 2: 10 gives 12,
    // an empty file gives 2, and 1 GiB gives 32 * 1024. A write buffer has its full size whatever
    // the file holds, and a state that reads and writes has no buffer of its own.
    const Case cases[] = {
        {"ten.txt", 1, 12},          {"empty.txt", 1, 2}, {"sparse.bin", 1, 32 * 1024},
        {"out.txt", 2, 1024 * 1024}, {"io.txt", 3, 0},
    };
    for (const Case& c : cases)
    {
        FileStreamState state;
        OpenOn(state, c.name, c.mode);
        EXPECT_EQ(state.capacity, c.capacity) << c.name;
        EXPECT_EQ(state.buffer != nullptr, c.capacity > 0) << c.name;
        EXPECT_TRUE(state.Close());
    }
    // The configured sizes count; a value outside the range is taken at its nearest end.
    g_fileReadBufferSize = 0;
    FileStreamState clamped;
    OpenOn(clamped, "sparse.bin", 1);
    EXPECT_EQ(clamped.capacity, 1024);
    g_fileReadBufferSize = 1;
    g_fileWriteBufferSize = 2;
    FileStreamState read;
    OpenOn(read, "sparse.bin", 1);
    EXPECT_EQ(read.capacity, 1024);
    FileStreamState write;
    OpenOn(write, "out.txt", 2);
    EXPECT_EQ(write.capacity, 2048);
}

TEST_F(FileStream, ReadsToTheEndAndOfNothing)
{
    Put("ten.txt", "0123456789");
    FileStreamState state;
    OpenOn(state, "ten.txt", 1);
    // The bytes left are the length less the logical position, which moves by what the caller took
    // and not by what the window loaded.
    EXPECT_EQ(state.GetStreamLength().GetValue() - state.position, 10);
    std::string none;
    EXPECT_EQ(state.ReadEOS(Into(none)).GetValue(), 0);
    // At this point the window has not been filled either: opening alone reads nothing.
    EXPECT_EQ(Calls(CALL::READ), 0) << "a read of nothing touches no file";
    EXPECT_EQ(Read(state, 4), "0123");
    EXPECT_EQ(state.GetStreamLength().GetValue() - state.position, 6);
    EXPECT_EQ(Read(state, 100), "456789");
    EXPECT_EQ(Read(state, 100), "");
    // 100 at once from the start: 10, then 0.
    FileStreamState whole;
    OpenOn(whole, "ten.txt", 1);
    EXPECT_EQ(Read(whole, 100), "0123456789");
    EXPECT_EQ(Read(whole, 100), "");
    EXPECT_EQ(whole.position, 10);

    FileStreamState writer;
    OpenOn(writer, "out.txt", 2);
    // Taken after the open and compared after Close, so neither the empty write nor the closing
    // flush may reach the platform.
    const int writes = Calls(CALL::WRITE);
    EXPECT_TRUE(writer.Write(Block<const Char>()));
    EXPECT_TRUE(writer.Close());
    EXPECT_EQ(Calls(CALL::WRITE), writes);
    EXPECT_EQ(SizeOf("out.txt"), 0);
}

TEST_F(FileStream, WriteBufferHoldsBytesUntilFlushed)
{
    // Three ways for waiting bytes to reach the file: an explicit flush, asking for the length,
    // which has to count them, and closing.
    for (int ending = 0; ending < 3; ++ending)
    {
        FileStreamState state;
        // Mode 2 without flags empties the file again in each round, so the size of 0 checked
        // below can't be left over from the round before.
        OpenOn(state, "five.txt", 2);
        EXPECT_TRUE(state.Write(From("hello")));
        // The logical position already counts the five bytes, while the file on disk is still
        // empty.
        EXPECT_EQ(state.position, 5);
        EXPECT_EQ(SizeOf("five.txt"), 0);
        if (ending == 0)
            EXPECT_TRUE(state.FlushBuffer());
        else if (ending == 1)
            EXPECT_EQ(state.GetStreamLength().GetValue(), 5);
        else
            EXPECT_TRUE(state.Close());
        EXPECT_EQ(SizeOf("five.txt"), 5) << ending;
        EXPECT_EQ(Get("five.txt"), "hello");
    }
    // A write larger than the buffer: the waiting bytes go out, then the write itself in one call.
    FileStreamState state;
    OpenOn(state, "big.bin", 2);
    // Twice the default write buffer of 1 MiB, yet below the 16 MiB chunk, so the direct write
    // stays a single call.
    const std::string big = Pattern(2 * 1024 * 1024);
    EXPECT_TRUE(state.Write(From("head")));
    const int before = Calls(CALL::WRITE);
    EXPECT_TRUE(state.Write(From(big)));
    // One call for "head" and one for the 2 MiB. Were the order reversed, the waiting bytes would
    // land behind the large block.
    EXPECT_EQ(Calls(CALL::WRITE) - before, 2);
    EXPECT_EQ(SizeOf("big.bin"), Int64(big.size()) + 4);
    EXPECT_EQ(state.position, Int64(big.size()) + 4);
    // Buffering goes on after a direct write: "tail" waits again and has to land at the new end on
    // Close.
    EXPECT_TRUE(state.Write(From("tail")));
    EXPECT_TRUE(state.Close());
    EXPECT_EQ(Get("big.bin"), "head" + big + "tail");
}

TEST_F(FileStream, SeekingInsideAndOutsideTheReadWindow)
{
    const std::string bytes = Pattern(100000);
    Put("p.bin", bytes);
    FileStreamState state;
    OpenOn(state, "p.bin", 1);
    EXPECT_EQ(Read(state, 10), bytes.substr(0, 10));
    // Ten bytes were asked for, but the whole window of 32768 was loaded, which is why the moves
    // below to offsets under 200 need no further read.
    EXPECT_EQ(Calls(CALL::READ), 1);
    EXPECT_TRUE(state.Seek(3));
    EXPECT_EQ(Read(state, 4), bytes.substr(3, 4));
    EXPECT_TRUE(state.Skip(100));
    // The position was 3 + 4 = 7 after the last read, and the skip of 100 makes it 107.
    EXPECT_EQ(Read(state, 4), bytes.substr(107, 4));
    EXPECT_TRUE(state.Seek(0));
    EXPECT_EQ(Read(state, 10), bytes.substr(0, 10));
    EXPECT_EQ(Calls(CALL::READ), 1) << "inside the window no read";
    EXPECT_TRUE(state.Seek(50000));
    EXPECT_EQ(Read(state, 4), bytes.substr(50000, 4));
    EXPECT_EQ(Calls(CALL::READ), 2) << "outside it a refill";
    EXPECT_TRUE(state.Seek(2));
    EXPECT_EQ(Read(state, 4), bytes.substr(2, 4));
    EXPECT_EQ(Calls(CALL::READ), 3);
    // A read across the window's end keeps the unread bytes and refills behind them.
    EXPECT_TRUE(state.Seek(32760));
    EXPECT_EQ(Read(state, 20), bytes.substr(32760, 20));
    EXPECT_EQ(Calls(CALL::READ), 4);
    EXPECT_EQ(state.windowStart, 32760);
    // Larger than the buffer: straight from the file, from the right place.
    EXPECT_TRUE(state.Seek(1000));
    // 40000 bytes don't fit into 32768. The file's own position stands behind the loaded window,
    // so a direct read has to go back to the logical position 1000 first.
    EXPECT_EQ(Read(state, 40000), bytes.substr(1000, 40000));
    EXPECT_EQ(Read(state, 3), bytes.substr(41000, 3));
    // A null destination advances.
    EXPECT_EQ(state.ReadEOS(Block<Char>(nullptr, 7)).GetValue(), 7);
    EXPECT_EQ(Read(state, 3), bytes.substr(41010, 3));
    EXPECT_EQ(state.ReadEOS(Block<Char>(nullptr, 50000)).GetValue(), 50000);
    EXPECT_EQ(Read(state, 3), bytes.substr(91013, 3));
}

TEST_F(FileStream, SkipBeforeTheStartFails)
{
    Put("s.txt", "abc");
    for (Int32 mode : {1, 2, 3})
    {
        FileStreamState state;
        // The writing modes need WRITE_DONT_TRUNCATE here, or the open would throw away "abc".
        OpenOn(state, "s.txt", mode, mode == 1 ? F::NONE : F::WRITE_DONT_TRUNCATE);
        OutputCapture capture;
        EXPECT_TRUE(
            ErrorMatches(state.Skip(-1), CORE_ERROR::ILLEGAL_ARGUMENT, ("Skip failed in " + UrlText("s.txt")).c_str()));
        EXPECT_EQ(state.position, 0);
        EXPECT_EQ(OutputCapture::LinesWith("Stop").size(), 1u);
        // A negative skip is fine as long as the target is not below 0: 0 to 2 and back to 0.
        EXPECT_TRUE(state.Skip(2));
        EXPECT_TRUE(state.Skip(-2));
        EXPECT_EQ(state.position, 0);
        // Past the largest position: refused the same way.
        EXPECT_TRUE(state.Skip(1));
        EXPECT_TRUE(ErrorMatches(state.Skip(std::numeric_limits<Int64>::max()), CORE_ERROR::ILLEGAL_ARGUMENT,
                                 ("Skip failed in " + UrlText("s.txt")).c_str()));
        EXPECT_EQ(state.position, 1);
    }
}

TEST_F(FileStream, SharedReaderTrustsNoCachedLength)
{
    Put("grow.txt", "0123456789");
    FileStreamState reader;
    OpenOn(reader, "grow.txt", 1, F::ALLOW_SHARED_READ_WRITE_ACCESS);
    // The buffer was sized for the 10 bytes present at open, 10 + 2; the file then grows to 30
    // behind the reader's back.
    EXPECT_EQ(reader.capacity, 12);
    EXPECT_EQ(Read(reader, 4), "0123");
    FileStreamState writer;
    OpenOn(writer, "grow.txt", 2, F::ALLOW_SHARED_READ_WRITE_ACCESS | F::WRITE_DONT_TRUNCATE | F::SEEK_TO_END);
    EXPECT_TRUE(writer.Write(From("abcdefghijklmnopqrst")));
    EXPECT_TRUE(writer.Close());
    EXPECT_EQ(reader.GetStreamLength().GetValue(), 30);
    // Six bytes come from what the file held at first and 20 are new. A reader that relied on the
    // length seen at open would stop after "456789".
    EXPECT_EQ(Read(reader, 100), "456789abcdefghijklmnopqrst");
    EXPECT_EQ(Read(reader, 100), "");
}

TEST_F(FileStream, ReadAndWriteOneFile)
{
    FileStreamState state;
    OpenOn(state, "io.bin", 3);
    EXPECT_TRUE(state.Write(From("abcd")));
    EXPECT_TRUE(state.Seek(0));
    EXPECT_EQ(Read(state, 4), "abcd");
    EXPECT_TRUE(state.Seek(2));
    EXPECT_TRUE(state.Write(From("XY")));
    // Reads right after a write with no Seek between them. A C stream requires a flush or a
    // reposition at such a change of direction, so the state has to take care of it. The position
    // is 2 + 2 = 4, the end, hence "".
    EXPECT_EQ(Read(state, 10), "");
    EXPECT_TRUE(state.Seek(1));
    EXPECT_EQ(Read(state, 10), "bXY");
    // The read before it ended at 4, so this goes back to 2, where the "X" was written.
    EXPECT_TRUE(state.Skip(-2));
    EXPECT_EQ(Read(state, 1), "X");
    EXPECT_EQ(state.GetStreamLength().GetValue(), 4);
    EXPECT_TRUE(state.Close());
    EXPECT_EQ(Get("io.bin"), "abXY");
}

// An observer of refused opens: counts the calls and answers what the test says.
struct Asked
{
    int calls = 0;
    // Handed back through hasObservable: false says that nobody was there to answer, whatever
    // value is returned.
    Bool has = true;
    int answer = 0; // 0 false, 1 true, 2 an Int, 3 an error
};
Asked g_asked;

Result<Data> AnswerAsked(const Url&, OPENSTREAMFLAGS flags, Bool& hasObservable)
{
    ++g_asked.calls;
    // The notifier may be called only when the opener asked for this, so a call without the flag
    // fails the test.
    EXPECT_TRUE(HasAny(flags, F::ASK_FOR_REMOVE_WRITE_PROTECTION));
    hasObservable = g_asked.has;
    if (g_asked.answer == 3)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Data value;
    // A value of the wrong type on purpose: the answer is expected as a Bool, and an Int32 has to
    // be turned into an error instead of being read as true.
    if (g_asked.answer == 2)
        EXPECT_TRUE(SetDataValue<Int32>(value, 7));
    else
        EXPECT_TRUE(SetDataValue<Bool>(value, g_asked.answer == 1));
    return value;
}

TEST_F(FileStream, RefusedOpenForWritingIsTriedOnceMore)
{
    struct Case
    {
        Bool notifier;
        Bool has;
        int answer;
        F flags;
        int opens;
    };
    // The answer false leads to a second open; true or an error ends the matter after the first.
    // Without the flag nobody is asked and nothing is tried again.
    const Case cases[] = {
        {false, false, 0, F::ASK_FOR_REMOVE_WRITE_PROTECTION, 2}, // no observable at all: false, once more
        {true, false, 0, F::ASK_FOR_REMOVE_WRITE_PROTECTION, 2},
        {true, true, 0, F::ASK_FOR_REMOVE_WRITE_PROTECTION, 2},
        {true, true, 1, F::ASK_FOR_REMOVE_WRITE_PROTECTION, 1},
        {true, true, 3, F::ASK_FOR_REMOVE_WRITE_PROTECTION, 1},
        {true, true, 0, F::NONE, 1},
    };
    for (const Case& c : cases)
    {
        SetErrorOpenFileNotify(c.notifier ? &AnswerAsked : nullptr);
        g_asked = Asked{0, c.has, c.answer};
        g_record = HookRecord();
        // Comes after the reset, so the threshold is 0 and the second attempt fails as well; the
        // error that comes back is then the same in all rows.
        FailFrom(CALL::OPEN, EACCES);
        FileStreamState state;
        state.url = UrlOf("w.txt");
        Result<void> opened = state.Open(2, c.flags);
        ASSERT_FALSE(opened);
        EXPECT_EQ(MessageOf(opened.GetError()), "Couldn't open file. (" + UrlText("w.txt") + ")");
        EXPECT_EQ(CauseOf(opened.GetError()), "Errno #13: Permission denied");
        EXPECT_EQ(Calls(CALL::OPEN), c.opens) << c.answer;
        // Asked once at most, even when the file is opened twice: the second refusal does not lead
        // to another question.
        EXPECT_EQ(g_asked.calls, c.notifier && HasAny(c.flags, F::ASK_FOR_REMOVE_WRITE_PROTECTION) ? 1 : 0);
    }
    // Reading is never retried.
    g_record = HookRecord();
    FailFrom(CALL::OPEN, EACCES);
    FileStreamState reader;
    reader.url = UrlOf("w.txt");
    EXPECT_FALSE(reader.Open(1, F::ASK_FOR_REMOVE_WRITE_PROTECTION));
    EXPECT_EQ(Calls(CALL::OPEN), 1);
    // The answers themselves.
    SetErrorOpenFileNotify(&AnswerAsked);
    // Calls the question directly, because the result of Open shows only the refused open and not
    // what went wrong with the answer.
    g_asked = Asked{0, true, 2};
    EXPECT_TRUE(
        ErrorMatches(FileStreamState::AskToRemoveWriteProtection(UrlOf("w.txt"), F::ASK_FOR_REMOVE_WRITE_PROTECTION),
                     CORE_ERROR::ILLEGAL_STATE, nullptr));
    g_asked = Asked{0, true, 3};
    EXPECT_TRUE(
        ErrorMatches(FileStreamState::AskToRemoveWriteProtection(UrlOf("w.txt"), F::ASK_FOR_REMOVE_WRITE_PROTECTION),
                     CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
    g_asked = Asked{0, true, 1};
    EXPECT_TRUE(
        FileStreamState::AskToRemoveWriteProtection(UrlOf("w.txt"), F::ASK_FOR_REMOVE_WRITE_PROTECTION).GetValue());
    // A real read-only file, no observable: refused twice.
    SetErrorOpenFileNotify(nullptr);
    // Also disarms the injected EACCES, so the refusal below comes from the system and the real
    // permission bits.
    g_record = HookRecord();
    Put("ro.txt", "keep");
    ASSERT_EQ(::chmod(PathOf("ro.txt").c_str(), 0444), 0);
    // A user such as root may write in spite of mode 0444; the open would then succeed, so the
    // block is left out.
    if (::access(PathOf("ro.txt").c_str(), W_OK) != 0)
    {
        FileStreamState state;
        state.url = UrlOf("ro.txt");
        EXPECT_FALSE(state.Open(2, F::ASK_FOR_REMOVE_WRITE_PROTECTION));
        EXPECT_EQ(Calls(CALL::OPEN), 2);
        // A refused open for writing must not have emptied the file, even though mode 2 without
        // flags truncates.
        EXPECT_EQ(Get("ro.txt"), "keep");
    }
}

TEST_F(FileStream, MissingFilesAndFolders)
{
    ASSERT_EQ(::mkdir(PathOf("dir").c_str(), 0755), 0);
    struct Case
    {
        const char* name;
        Int32 mode;
        const char* cause;
    };
    // The system lets a directory be opened for plain reading, so the row for mode 1 needs the
    // state to refuse it itself. The writing modes get the same cause.
    const Case cases[] = {
        {"missing.txt", 1, "Errno #2: No such file or directory"},
        {"dir", 1, "Errno #21: Is a directory"},
        {"dir", 2, "Errno #21: Is a directory"},
        {"dir", 3, "Errno #21: Is a directory"},
        {"nofolder/x.txt", 2, "Errno #2: No such file or directory"},
    };
    for (const Case& c : cases)
    {
        FileStreamState state;
        state.url = UrlOf(c.name);
        Result<void> opened = state.Open(c.mode, F::NONE);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(MessageOf(opened.GetError()), "Couldn't open file. (" + UrlText(c.name) + ")");
        EXPECT_EQ(CauseOf(opened.GetError()), c.cause) << c.name << " " << c.mode;
        // The error carries the Url itself, so callers need not parse it out of the message.
        EXPECT_TRUE(GetIoErrorUrl(opened.GetError()) == UrlOf(c.name));
        EXPECT_FALSE(state.IsOpen());
        EXPECT_EQ(state.buffer, nullptr);
    }
    // A Url without a system path: its own error.
    FileStreamState other;
    // The state has a valid but foreign scheme, so there is no path to give to the system and the
    // open has to fail before a file is touched.
    ASSERT_TRUE(other.url.SetScheme(Id::FromLiteral("demo")));
    ASSERT_TRUE(other.url.SetPath(zelvotest::Str("x"), false));
    EXPECT_FALSE(other.Open(1, F::NONE));
    EXPECT_FALSE(other.IsOpen());
}

TEST_F(FileStream, ClosedStatesAndClosingTwice)
{
    FileStreamState state;
    state.url = UrlOf("c.txt");
    const std::string url = UrlText("c.txt");
    Result<Int64> length = state.GetStreamLength();
    ASSERT_FALSE(length);
    // The Url appears twice: once inside the text, and once in the brackets that the I/O error
    // adds to a message. No system call failed, so there is no errno cause.
    EXPECT_EQ(MessageOf(length.GetError()), "GetLength call invalid (" + url + "). (" + url + ")");
    EXPECT_FALSE(GetErrorCause(length.GetError()));
    // On a closed state the moves report ILLEGAL_STATE, but reads and writes report
    // ILLEGAL_ARGUMENT; callers that tell errors apart depend on this difference.
    EXPECT_TRUE(ErrorMatches(state.Seek(1), CORE_ERROR::ILLEGAL_STATE, nullptr));
    EXPECT_TRUE(ErrorMatches(state.Skip(1), CORE_ERROR::ILLEGAL_STATE, nullptr));
    {
        OutputCapture capture;
        std::string bytes(4, '\0');
        EXPECT_TRUE(ErrorMatches(state.ReadEOS(Into(bytes)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
        EXPECT_EQ(OutputCapture::LinesWith("Stop").size(), 1u);
    }
    EXPECT_TRUE(ErrorMatches(state.Write(From("x")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
    // Neither call needs an open file: both do nothing here, and the state can still be opened
    // afterwards.
    state.DisableBuffering();
    EXPECT_TRUE(state.Close());

    OpenOn(state, "c.txt", 2);
    EXPECT_TRUE(state.Write(From("ab")));
    EXPECT_TRUE(state.Close());
    EXPECT_TRUE(state.Close());
    EXPECT_FALSE(state.IsOpen());
    EXPECT_EQ(Get("c.txt"), "ab");
    // Wrong directions and counts.
    OpenOn(state, "c.txt", 1);
    EXPECT_TRUE(ErrorMatches(state.Write(From("x")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
    {
        OutputCapture capture;
        // The null pointer is not what is refused, since a null destination is a legal way to
        // advance; the negative count is.
        EXPECT_TRUE(ErrorMatches(state.ReadEOS(Block<Char>(nullptr, -1)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
        EXPECT_EQ(OutputCapture::LinesWith("Stop").size(), 1u);
    }
    // Opens the state again while it is still open for reading, which closes the reader and
    // empties the file.
    OpenOn(state, "c.txt", 2);
    std::string bytes(2, '\0');
    {
        OutputCapture capture;
        EXPECT_TRUE(ErrorMatches(state.ReadEOS(Into(bytes)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
    }
    EXPECT_TRUE(ErrorMatches(state.Write(Block<const Char>(nullptr, -1)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
    // Null with a count of 0 is a valid empty write, as ReadsToTheEndAndOfNothing shows; null with
    // bytes to write is not.
    EXPECT_TRUE(ErrorMatches(state.Write(Block<const Char>(nullptr, 3)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
}

TEST_F(FileStream, TransfersGoInChunks)
{
    FileStreamHooks::SetChunkSize(7);
    const std::string bytes = Pattern(20);
    FileStreamState state;
    OpenOn(state, "chunks.bin", 3);
    EXPECT_TRUE(state.Write(From(bytes)));
    // Mode 3 has no own buffer, so the 20 bytes go out at once as 7, 7 and 6.
    EXPECT_EQ(Calls(CALL::WRITE), 3);
    EXPECT_TRUE(state.Seek(0));
    EXPECT_EQ(Read(state, 20), bytes);
    EXPECT_EQ(Calls(CALL::READ), 3);
    EXPECT_TRUE(state.Close());
    // The own buffers move in chunks too: a read window of 22 bytes is filled in 4 calls.
    FileStreamState reader;
    OpenOn(reader, "chunks.bin", 1);
    // Clears the counts of the first state, so the number below belongs to this reader alone.
    g_record = HookRecord();
    // Five bytes are asked for, but the whole window is filled. The third call brings 6 of 7, and
    // this short result marks the end, so the rest of the 22 is not asked for.
    EXPECT_EQ(Read(reader, 5), bytes.substr(0, 5));
    EXPECT_EQ(Calls(CALL::READ), 3) << "a window of 22 over 20 bytes: 7, 7, then 6 of 7";
    // The default chunk: 16 MiB and the rest.
    FileStreamHooks::SetChunkSize(0);
    // More than the 1 MiB write buffer, so it goes out directly, and 5 bytes more than one chunk,
    // which forces a second call.
    const std::string large = Pattern((size_t(16) << 20) + 5);
    FileStreamState writer;
    OpenOn(writer, "large.bin", 2);
    g_record = HookRecord();
    EXPECT_TRUE(writer.Write(From(large)));
    EXPECT_EQ(Calls(CALL::WRITE), 2);
    EXPECT_TRUE(writer.Close());
    FileStreamState back;
    OpenOn(back, "large.bin", 1);
    g_record = HookRecord();
    // Asking for 10 bytes more than the file holds must not cost a third call: the last chunk
    // comes back short and ends the read.
    EXPECT_EQ(Read(back, Int(large.size()) + 10), large);
    EXPECT_EQ(Calls(CALL::READ), 2);
}

TEST_F(FileStream, FailuresOfTheSystemCalls)
{
    const std::string big = Pattern(2 * 1024 * 1024);
    // A failed write-out of the waiting bytes.
    {
        FileStreamState state;
        OpenOn(state, "w.bin", 2);
        const std::string url = UrlText("w.bin");
        EXPECT_TRUE(state.Write(From("hello")));
        // Armed after the Write, which merely filled the buffer; the flush is the first call to
        // meet the failure.
        FailFrom(CALL::WRITE, ENOSPC);
        Result<void> flushed = state.FlushBuffer();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(MessageOf(flushed.GetError()), "Couldn't write to " + url + " (" + url + ")");
        EXPECT_EQ(CauseOf(flushed.GetError()), "Errno #28: No space left on device");
        // -1 stands for an empty buffer. The failed bytes are given up, so the Close below
        // succeeds even though the hook still refuses writes.
        EXPECT_EQ(state.windowStart, -1);
        EXPECT_TRUE(state.Close()) << "nothing waits any more";
    }
    // The flush error comes back from Close, which closes anyway.
    {
        // Each block starts with a fresh record, as a failure armed in the block before would
        // otherwise still be in force.
        g_record = HookRecord();
        FileStreamState state;
        OpenOn(state, "w.bin", 2);
        EXPECT_TRUE(state.Write(From("hello")));
        FailFrom(CALL::WRITE, EIO);
        EXPECT_FALSE(state.Close());
        // A caller must not try Close again to save the bytes: the file is closed and the buffer
        // gone even though an error came back.
        EXPECT_FALSE(state.IsOpen());
        EXPECT_EQ(state.buffer, nullptr);
    }
    // A direct write that fails: the count message, the position advanced by what went out.
    {
        g_record = HookRecord();
        FileStreamState state;
        OpenOn(state, "w.bin", 2);
        const std::string url = UrlText("w.bin");
        FailFrom(CALL::WRITE, EIO);
        Result<void> written = state.Write(From(big));
        ASSERT_FALSE(written);
        EXPECT_EQ(MessageOf(written.GetError()),
                  "Could not write requested number of bytes " + url + " 0 != 2097152 (" + url + ")");
        EXPECT_EQ(CauseOf(written.GetError()), "Errno #5: Input/output error");
        EXPECT_EQ(state.position, 0);
    }
    // A failed write-out before a large write: the waiting bytes are dropped, not written again later.
    {
        g_record = HookRecord();
        FileStreamState state;
        OpenOn(state, "w.bin", 2);
        EXPECT_TRUE(state.Write(From("hello")));
        FailFrom(CALL::WRITE, EIO);
        Result<void> written = state.Write(From(big));
        ASSERT_FALSE(written);
        EXPECT_EQ(MessageOf(written.GetError()), UrlText("w.bin")) << "the errno failure: no message";
        EXPECT_EQ(state.windowStart, -1);
        // Writes work again from here. An empty file after Close therefore proves that "hello" was
        // dropped, not merely refused once more.
        g_record.failError = 0;
        EXPECT_TRUE(state.Close());
        EXPECT_EQ(SizeOf("w.bin"), 0);
    }
    // A failed read: the counts, the position unchanged.
    {
        g_record = HookRecord();
        Put("r.txt", "0123456789");
        FileStreamState state;
        OpenOn(state, "r.txt", 1);
        const std::string url = UrlText("r.txt");
        FailFrom(CALL::READ, EIO);
        std::string bytes(4, '\0');
        Result<Int64> got = state.ReadEOS(Into(bytes));
        ASSERT_FALSE(got);
        // 12 is the capacity of the window, 10 + 2, and not the 4 bytes the caller wanted, because
        // the read that failed was the refill.
        EXPECT_EQ(MessageOf(got.GetError()), "fread failed in " + url + " (0 != 12) (" + url + ")");
        EXPECT_EQ(state.position, 0);
        // 40 is larger than the window, so this read goes directly to the file. The count in the
        // message is 10, what the file still holds from position 0, and not 40.
        std::string many(40, '\0');
        got = state.ReadEOS(Into(many));
        ASSERT_FALSE(got);
        EXPECT_EQ(MessageOf(got.GetError()), "fread failed in " + url + " (0 != 10) (" + url + ")");
        g_record.failError = 0;
        EXPECT_EQ(Read(state, 4), "0123") << "the next read works";
    }
    // Seek and skip failures of the C stream leave the position.
    {
        g_record = HookRecord();
        Put("s.txt", "0123456789");
        FileStreamState state;
        // Without an own buffer in mode 3, a Seek has to reach the C stream, where the hook can
        // refuse it.
        OpenOn(state, "s.txt", 3, F::WRITE_DONT_TRUNCATE);
        const std::string url = UrlText("s.txt");
        FailFrom(CALL::SEEK, EINVAL);
        Result<void> moved = state.Seek(4);
        ASSERT_FALSE(moved);
        EXPECT_EQ(MessageOf(moved.GetError()), "Seek error in " + url + " (" + url + ")");
        EXPECT_EQ(CauseOf(moved.GetError()), "Errno #22: Invalid argument");
        moved = state.Skip(4);
        ASSERT_FALSE(moved);
        EXPECT_EQ(MessageOf(moved.GetError()), "Skip failed in " + url + " (" + url + ")");
        EXPECT_EQ(state.position, 0);
        // Finding the length moves the stream as well, so the armed seek failure hits it too. Its
        // message is the bare Url, and the reason is in the cause.
        Result<Int64> length = state.GetStreamLength();
        ASSERT_FALSE(length);
        EXPECT_EQ(MessageOf(length.GetError()), url) << "the errno failure: no message";
        EXPECT_EQ(CauseOf(length.GetError()), "Errno #22: Invalid argument");
        g_record.failError = 0;
        EXPECT_EQ(Read(state, 3), "012");
        // Before the start: refused, nothing moves.
        moved = state.Seek(-1);
        ASSERT_FALSE(moved);
        EXPECT_EQ(MessageOf(moved.GetError()), "Seek error in " + url + " (" + url + ")");
        EXPECT_EQ(state.position, 3);
    }
    // A failing close.
    {
        g_record = HookRecord();
        Put("c.txt", "");
        FileStreamState state;
        OpenOn(state, "c.txt", 1);
        const std::string url = UrlText("c.txt");
        FailFrom(CALL::CLOSE, EIO);
        Result<void> closed = state.Close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(MessageOf(closed.GetError()), "Couldn't close file " + url + " (" + url + ")");
        EXPECT_FALSE(GetErrorCause(closed.GetError()));
        EXPECT_FALSE(state.IsOpen());
        // The failure is reported once. The state already counts as closed, so the second call has
        // nothing to do.
        EXPECT_TRUE(state.Close());
    }
    // A failing seek to the end at open closes the file again.
    {
        g_record = HookRecord();
        FileStreamState state;
        state.url = UrlOf("c.txt");
        FailFrom(CALL::SEEK, EIO);
        // The file itself opens and only the move to its end fails; the state then has to release
        // both the file and the buffer, or a failed Open would leave it half open.
        EXPECT_FALSE(state.Open(2, F::WRITE_DONT_TRUNCATE | F::SEEK_TO_END));
        EXPECT_FALSE(state.IsOpen());
        EXPECT_EQ(state.buffer, nullptr);
    }
}

TEST_F(FileStream, UnbufferedAndDisabledBuffering)
{
    const std::string bytes = Pattern(70000);
    Put("p.bin", bytes);
    // The Url asks for an unbuffered file: no own buffer, no cached length, reads still find the bytes.
    {
        FileStreamState state;
        // Set by hand because the attribute has to be on the Url before Open, and OpenOn would put
        // a plain Url in its place.
        state.url = UrlOf("p.bin");
        Result<Data> key = MakeAttributeKey(g_urlAttributeUnbufferedFile);
        ASSERT_TRUE(key);
        Data flag;
        ASSERT_TRUE(SetDataValue<Bool>(flag, true));
        ASSERT_TRUE(state.url.SetData(key.GetValue(), flag, true));
        ASSERT_TRUE(state.Open(1, F::NONE));
        EXPECT_FALSE(state.allowOwnBuffer);
        EXPECT_EQ(state.buffer, nullptr);
        EXPECT_EQ(state.length, -1);
        EXPECT_EQ(Read(state, 5), bytes.substr(0, 5));
        EXPECT_TRUE(state.Seek(60000));
        EXPECT_EQ(Read(state, 5), bytes.substr(60000, 5));
        // The last read ended at 60005, so the skip leads to 1005.
        EXPECT_TRUE(state.Skip(-59000));
        EXPECT_EQ(Read(state, 5), bytes.substr(1005, 5));
        EXPECT_TRUE(state.Seek(69998));
        EXPECT_EQ(Read(state, 5), bytes.substr(69998));
        EXPECT_EQ(state.GetStreamLength().GetValue(), 70000);
    }
    // Reading: after DisableBuffering the reads go to the file from the logical position.
    {
        FileStreamState state;
        OpenOn(state, "p.bin", 1);
        EXPECT_EQ(Read(state, 5), bytes.substr(0, 5));
        // The file's own position is at the end of the loaded window by now, while the caller
        // stands at 5. The next direct read has to start at 5 and not behind the window.
        state.DisableBuffering();
        EXPECT_FALSE(state.useOwnBuffer);
        EXPECT_EQ(Read(state, 5), bytes.substr(5, 5));
        EXPECT_TRUE(state.Seek(2));
        EXPECT_EQ(Read(state, 3), bytes.substr(2, 3));
        // From 2 + 3 = 5 the skip leads to 40005, past what the first window covered.
        EXPECT_TRUE(state.Skip(40000));
        EXPECT_EQ(Read(state, 3), bytes.substr(40005, 3));
    }
    // Writing: bytes waiting in the buffer land before the ones written directly.
    {
        FileStreamState state;
        OpenOn(state, "w.txt", 2);
        EXPECT_TRUE(state.Write(From("abc")));
        state.DisableBuffering();
        EXPECT_TRUE(state.Write(From("def")));
        // Checked before Close: "def" went straight out, and "abc" had to go before it to keep the
        // order.
        EXPECT_EQ(SizeOf("w.txt"), 6);
        EXPECT_TRUE(state.Seek(1));
        EXPECT_TRUE(state.Write(From("B")));
        EXPECT_TRUE(state.Close());
        EXPECT_EQ(Get("w.txt"), "aBcdef");
    }
}

TEST_F(FileStream, ReopeningCopyingAndDestroying)
{
    // A second open of an open state closes the first file, its waiting bytes written.
    FileStreamState state;
    OpenOn(state, "a.txt", 2);
    EXPECT_TRUE(state.Write(From("first")));
    // OpenOn also replaces the Url before Open closes the old file, so the waiting bytes must
    // follow the open file and not the Url.
    OpenOn(state, "b.txt", 2);
    EXPECT_EQ(Get("a.txt"), "first");
    EXPECT_EQ(state.position, 0);
    EXPECT_TRUE(state.Write(From("second")));
    // A copy keeps the Url, not the open file.
    FileStreamState copy(state);
    EXPECT_FALSE(copy.IsOpen());
    EXPECT_TRUE(copy.url == state.url);
    EXPECT_TRUE(copy.Close());
    // Assignment follows the same rule as the copy constructor, and the source can still write its
    // bytes on Close below.
    copy = state;
    EXPECT_FALSE(copy.IsOpen());
    // Destroying an open state writes what waits.
    {
        FileStreamState temporary;
        OpenOn(temporary, "c.txt", 2);
        EXPECT_TRUE(temporary.Write(From("third")));
    }
    EXPECT_EQ(Get("c.txt"), "third");
    EXPECT_TRUE(state.Close());
    EXPECT_EQ(Get("b.txt"), "second");
}

TEST_F(FileStream, ConfigurationAndAttribute)
{
    struct Expected
    {
        const char* key;
        Int value;
        const char* help;
    };
    const Expected expected[] = {
        {"g_fileReadBufferSize", 32, "File buffer size in kB for reading files."},
        {"g_fileWriteBufferSize", 1024, "File buffer size in kB for writing files."},
    };
    for (const Expected& e : expected)
    {
        const ConfigInit* found = nullptr;
        // The registry holds entries of other modules too, so the entry is searched by key, and
        // null entries or keys are passed over.
        for (Int i = 0; i < GetConfigInitCount(); ++i)
        {
            const ConfigInit* entry = GetConfigInit(i);
            if (entry && entry->key && std::string(entry->key) == e.key)
                found = entry;
        }
        ASSERT_NE(found, nullptr) << e.key;
        EXPECT_EQ(found->type, Int32(CONFIGURATION_TYPE::INT));
        EXPECT_EQ(found->category, Int32(CONFIGURATION_CATEGORY::DEV));
        EXPECT_EQ(found->intMinimum, 1);
        EXPECT_EQ(found->intMaximum, 10000000);
        EXPECT_EQ(std::string(found->help), e.help);
        // The entry points at the live variable, so this compares the current value and depends on
        // TearDown having restored the defaults.
        EXPECT_EQ(*static_cast<const Int*>(found->value), e.value);
    }
    EXPECT_EQ(std::string(g_urlAttributeUnbufferedFile._text), "net.zelvo.url.unbuffered_file");
    // The numbers are fixed here as distinct bits, which lets flags be joined with | and tested
    // one by one: 1 | 4 = 5 is WRITE_DONT_TRUNCATE with SEEK_TO_END.
    EXPECT_EQ(Int32(F::NONE), 0);
    EXPECT_EQ(Int32(F::WRITE_DONT_TRUNCATE), 1);
    EXPECT_EQ(Int32(F::ALLOW_SHARED_READ_WRITE_ACCESS), 2);
    EXPECT_EQ(Int32(F::SEEK_TO_END), 4);
    EXPECT_EQ(Int32(F::FULL_DUPLEX), 8);
    EXPECT_EQ(Int32(F::ASK_FOR_REMOVE_WRITE_PROTECTION), 16);
}

} // namespace
