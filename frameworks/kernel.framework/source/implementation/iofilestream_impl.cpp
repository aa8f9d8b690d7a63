// File streams over the C runtime: opening with open and fdopen, the own read and write windows, transfers in
// chunks of at most 16 MiB, positioning and closing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/configinit.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/ioerror.h"
#include "zelvo/iofilestream.h"
#include "zelvo/output.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

// Open picks one of these two sizes by the mode and passes it through BufferBytes, which applies
// the same limits again. For reading the size is an upper bound, as a shorter file gets a smaller
// buffer.
ZELVO_CONFIG_INT(g_fileReadBufferSize, 32, 1, 10000000, Int32(CONFIGURATION_CATEGORY::DEV),
                 "File buffer size in kB for reading files.");
ZELVO_CONFIG_INT(g_fileWriteBufferSize, 1024, 1, 10000000, Int32(CONFIGURATION_CATEGORY::DEV),
                 "File buffer size in kB for writing files.");

ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeUnbufferedFile, "net.zelvo.url.unbuffered_file");

namespace
{

constexpr Int64 DEFAULT_CHUNK = Int64(16) << 20;
// The C runtime's buffer of a read-and-write stream.
constexpr Int64 READWRITE_RUNTIME_BUFFER = 32768;
// Equal to the upper limit of both size settings above. The two must change together, or
// BufferBytes would cut down a value that the settings accept.
constexpr Int64 MAX_BUFFER_KB = 10000000;

// Stored with release and loaded with acquire, so a thread that sees a new hook also sees what was
// written before it was set.
std::atomic<FileStreamHooks::Hook> g_streamHook{nullptr};
// Zero or less means that no size was set, and ChunkSize then answers DEFAULT_CHUNK.
std::atomic<Int64> g_chunkSize{0};
std::atomic<ErrorOpenFileNotifyFn> g_errorOpenFileNotify{nullptr};

// The hook's answer for the call (0: go on).
int HookFor(FileStreamHooks::CALL call, const Char* path, Int64 count)
{
    // Loaded once into a local: with two loads, a hook cleared between the test and the call would
    // be called as null.
    FileStreamHooks::Hook hook = g_streamHook.load(std::memory_order_acquire);
    return hook ? hook(call, path, count) : 0;
}

Int64 ChunkSize()
{
    const Int64 size = g_chunkSize.load(std::memory_order_relaxed);
    return size > 0 ? size : DEFAULT_CHUNK;
}

// The errno of a failed call, never 0.
int LastErrno()
{
    // Callers take 0 as success, so a failed call that left errno at 0 has to be reported as
    // something else, here EIO.
    return errno != 0 ? errno : EIO;
}

void StopLine(Int line)
{
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", line, __FILE__);
}

Bool Has(OPENSTREAMFLAGS flags, OPENSTREAMFLAGS flag)
{
    return HasAny(flags, flag);
}

// Reads count bytes in chunks and answers the sum; a chunk that comes short ends it. error: 0 at the end of the file
// (or when all came), else the errno. A null destination reads into scratch space and drops the bytes.
Int64 ReadChunked(std::FILE* file, Char* destination, Int64 count, int& error)
{
    error = 0;
    Char scratch[16384];
    // Read once per transfer, so a SetChunkSize during the loop takes effect with the next
    // transfer.
    const Int64 chunk = ChunkSize();
    Int64 done = 0;
    while (done < count)
    {
        Int64 ask = count - done < chunk ? count - done : chunk;
        // Without a destination each step is also limited to the scratch space: dropping 40000
        // bytes asks for 16384, 16384 and 7232.
        Char* target = scratch;
        if (destination)
            target = destination + done;
        else if (ask > Int64(sizeof(scratch)))
            ask = Int64(sizeof(scratch));
        // The hook is asked before each chunk. When it fails a later one, the bytes of the chunks
        // before it are still in the sum, so a caller can get both a positive count and an error.
        const int hooked = HookFor(FileStreamHooks::CALL::READ, nullptr, ask);
        if (hooked != 0)
        {
            error = hooked;
            break;
        }
        // The end-of-file mark of a C stream is sticky. Clearing it lets a file that has grown be
        // read further, and makes the feof below speak for this fread alone.
        std::clearerr(file);
        // fread need not set errno, so an old value could otherwise be taken for the cause of a
        // short read.
        errno = 0;
        const Int64 got = Int64(std::fread(target, 1, size_t(ask), file));
        done += got;
        if (got < ask)
        {
            error = std::feof(file) ? 0 : LastErrno();
            break;
        }
    }
    return done;
}

// Writes count bytes in chunks and answers the sum; a chunk that goes out short ends it (error: the errno).
Int64 WriteChunked(std::FILE* file, const Char* source, Int64 count, int& error)
{
    // Works like ReadChunked, except that a short chunk is an error in every case, since writing
    // has no end of file.
    error = 0;
    const Int64 chunk = ChunkSize();
    Int64 done = 0;
    while (done < count)
    {
        const Int64 ask = count - done < chunk ? count - done : chunk;
        const int hooked = HookFor(FileStreamHooks::CALL::WRITE, nullptr, ask);
        if (hooked != 0)
        {
            error = hooked;
            break;
        }
        errno = 0;
        const Int64 put = Int64(std::fwrite(source + done, 1, size_t(ask), file));
        done += put;
        if (put < ask)
        {
            error = LastErrno();
            break;
        }
    }
    return done;
}

// fseeko and ftello through the hook: 0 or the errno.
int SeekFile(std::FILE* file, Int64 offset, int whence)
{
    // Seeks and tells share the SEEK call of the hook, so PlaceFileAt can ask it twice: once for
    // the tell and once for the seek.
    const int hooked = HookFor(FileStreamHooks::CALL::SEEK, nullptr, 0);
    if (hooked != 0)
        return hooked;
    return ::fseeko(file, off_t(offset), whence) == 0 ? 0 : LastErrno();
}

int TellFile(std::FILE* file, Int64& where)
{
    where = -1;
    const int hooked = HookFor(FileStreamHooks::CALL::SEEK, nullptr, 0);
    if (hooked != 0)
        return hooked;
    const off_t at = ::ftello(file);
    if (at < 0)
        return LastErrno();
    where = Int64(at);
    return 0;
}

// Moves the C stream to the offset unless it is there: 0 or the errno.
int PlaceFileAt(std::FILE* file, Int64 offset)
{
    // Asking first spares an fseeko, which may discard what the C runtime has buffered, when reads
    // simply follow one another.
    Int64 at = -1;
    const int error = TellFile(file, at);
    if (error != 0 || at == offset)
        return error;
    return SeekFile(file, offset, SEEK_SET);
}

// The failure of a seek, a tell or a buffer write-out: the IoError of the Url without a message.
Error ErrnoFailure(const SourceLocation& location, const Url& url, int error)
{
    return CreateIoErrorWithCause(location, url, CreateErrnoError(location, error));
}

Error ErrnoFailure(const SourceLocation& location, const Url& url, const String& message, int error)
{
    return IoErrorWithUrl(location, url, message, CreateErrnoError(location, error));
}

template <typename... ARGS> String Message(const Char* format, const ARGS&... values)
{
    return FormattedStringToString(FormatText(format, values...));
}

// Whether the Url asks for a file without the own buffer (a missing or unreadable attribute: no).
Bool AsksForUnbufferedFile(const Url& url)
{
    Result<Data> key = MakeAttributeKey(g_urlAttributeUnbufferedFile);
    if (!key)
        return false;
    Result<Data> value = url.GetData(key.GetValue());
    if (!value)
        return false;
    const void* flag = Data::GetPtr(value.GetValue(), &GetBoolDataType());
    return flag && *static_cast<const Bool*>(flag);
}

Int64 BufferBytes(Int kilobytes)
{
    // Clamps before multiplying: 0 gives 1024 bytes and 32 gives 32768. The upper limit gives
    // 10240000000 bytes, more than 32 bits hold, hence the Int64.
    const Int64 kb = kilobytes < 1 ? 1 : (kilobytes > MAX_BUFFER_KB ? MAX_BUFFER_KB : Int64(kilobytes));
    return kb * 1024;
}

int OpenDescriptor(const Char* path, int openFlags)
{
    // A hook failure is turned into errno and -1, the form in which open itself fails, so OpenFile
    // handles both alike.
    const int hooked = HookFor(FileStreamHooks::CALL::OPEN, path, 0);
    if (hooked != 0)
    {
        errno = hooked;
        return -1;
    }
    // O_CLOEXEC keeps the descriptor out of programs started with exec. The 0666 matters when
    // O_CREAT makes a new file, and the umask of the process still reduces it.
    return ::open(path, openFlags | O_CLOEXEC, 0666);
}

} // namespace

// Passing null removes the callback. AskToRemoveWriteProtection then answers false, which OpenFile
// takes as leave to try the open once more.
void SetErrorOpenFileNotify(ErrorOpenFileNotifyFn notify)
{
    g_errorOpenFileNotify.store(notify, std::memory_order_release);
}

namespace FileStreamHooks
{
void SetHook(Hook hook)
{
    g_streamHook.store(hook, std::memory_order_release);
}
void SetChunkSize(Int64 size)
{
    // Relaxed order is enough because the number stands alone and no other data is published with
    // it.
    g_chunkSize.store(size, std::memory_order_relaxed);
}
} // namespace FileStreamHooks

// Copies the description of the stream but not the C stream or the buffer. Each has one owner, and
// sharing them would make Close release them twice. The copy has to be opened before use.
FileStreamState::FileStreamState(const FileStreamState& other)
    : allowOwnBuffer(other.allowOwnBuffer), mode(other.mode), url(other.url), redirect(other.redirect),
      flags(other.flags)
{
}

// Closes the stream held so far, dropping any error of that close, and takes over the description
// only. The target is closed afterwards, even when the other state is open.
FileStreamState& FileStreamState::operator=(const FileStreamState& other)
{
    // Assigning a state to itself must change nothing; without this test it would close its own
    // file.
    if (this != &other)
    {
        (void)Close();
        position = 0;
        length = -1;
        windowStart = cursor = fill = 0;
        useOwnBuffer = true;
        lastOperation = 0;
        allowOwnBuffer = other.allowOwnBuffer;
        mode = other.mode;
        url = other.url;
        redirect = other.redirect;
        flags = other.flags;
    }
    return *this;
}

FileStreamState::~FileStreamState()
{
    (void)Close();
}

// Opens the file, picks one of three buffering schemes, then moves to the end if asked. Each
// failure after OpenFile closes the file again, so an error leaves the state closed.
Result<void> FileStreamState::Open(Int32 openMode, OPENSTREAMFLAGS openFlags)
{
    // A second open on an open state would lose the first file and its buffer.
    if (file)
    {
        Result<void> closed = Close();
        if (!closed)
            return closed;
    }
    // The reset comes before OpenFile because OpenFile may clear allowOwnBuffer, and because
    // GetStreamLength below seeks back to position and must find no cached length.
    flags = openFlags;
    position = 0;
    length = -1;
    lastOperation = 0;
    buffer = nullptr;
    capacity = 0;
    windowStart = 0;
    cursor = 0;
    fill = 0;
    allowOwnBuffer = true;
    useOwnBuffer = true;

    Result<void> opened = OpenFile(openMode, openFlags);
    if (!opened)
        return opened;

    if (!allowOwnBuffer)
    {
        // No window is allocated here. With buffer null, PrepareBuffer answers 0 and each transfer
        // goes straight to the C stream.
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    else if (mode == FILESTREAM_MODE_READWRITE)
    {
        // Reads and writes share the buffer of the C runtime, which keeps them consistent with
        // each other. setvbuf has to come before any other operation on the stream, so it precedes
        // the seeks below.
        std::setvbuf(file, nullptr, _IOFBF, size_t(READWRITE_RUNTIME_BUFFER));
    }
    else
    {
        // The own window replaces the buffer of the C runtime; leaving both on would copy each
        // byte twice.
        std::setvbuf(file, nullptr, _IONBF, 0);
        Int64 size = BufferBytes(mode == FILESTREAM_MODE_WRITE ? g_fileWriteBufferSize : g_fileReadBufferSize);
        if (mode == FILESTREAM_MODE_READ)
        {
            // A short file gets a buffer of its length plus 2: 100 bytes need 102 instead of
            // 32768, and an empty file still asks for 2 rather than 0. If the length can't be
            // found, the configured size stays.
            Result<Int64> known = GetStreamLength();
            if (known && known.GetValue() >= 0 && known.GetValue() < size)
                size = known.GetValue() + 2;
        }
        buffer = static_cast<Char*>(System::Alloc(Int(size), ZELVO_SOURCE_LOCATION));
        if (!buffer)
        {
            (void)Close();
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        capacity = size;
    }

    if (Has(openFlags, OPENSTREAMFLAGS::SEEK_TO_END))
    {
        // The end is found by seeking and then telling, and becomes the position, which later
        // transfers count from.
        int error = SeekFile(file, 0, SEEK_END);
        Int64 end = -1;
        if (error == 0)
            error = TellFile(file, end);
        if (error != 0)
        {
            Error failure = ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
            (void)Close();
            return failure;
        }
        position = end;
        DropWindow();
    }
    return OK;
}

// Checks the flags, opens a descriptor, makes sure that it is no folder and wraps it in a C
// stream. On failure file stays null and no descriptor is left open.
Result<void> FileStreamState::OpenFile(Int32 openMode, OPENSTREAMFLAGS openFlags)
{
    const Bool dontTruncate = Has(openFlags, OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE);
    // Both flag checks come before the file is touched, so a refused combination can't create or
    // truncate anything.
    if (openMode == FILESTREAM_MODE_READ && dontTruncate)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE not valid for read mode.");
    if ((openMode == FILESTREAM_MODE_WRITE || openMode == FILESTREAM_MODE_READWRITE) &&
        Has(openFlags, OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS) && !dontTruncate)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "missing OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE for write mode with "
                                               "OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS.");
    mode = openMode;
    BaseArray<Char> path;
    Result<void> mapped = PrivateToSystemPath(url, path);
    if (!mapped)
        return mapped;

    int openFlagsOfMode = 0;
    const Char* streamMode = nullptr;
    switch (openMode)
    {
    case FILESTREAM_MODE_READ:
        openFlagsOfMode = O_RDONLY;
        streamMode = "rb";
        break;
    case FILESTREAM_MODE_WRITE:
        // Truncation hangs on O_TRUNC alone. Unlike fopen, fdopen doesn't truncate for "wb" or
        // "w+b", so with WRITE_DONT_TRUNCATE the old content survives.
        openFlagsOfMode = O_WRONLY | O_CREAT | (dontTruncate ? 0 : O_TRUNC);
        streamMode = "wb";
        break;
    case FILESTREAM_MODE_READWRITE:
        openFlagsOfMode = O_RDWR | O_CREAT | (dontTruncate ? 0 : O_TRUNC);
        streamMode = "w+b";
        break;
    default:
        StopLine(__LINE__);
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Invalid open file mode.");
    }

    int descriptor = OpenDescriptor(path.GetFirst(), openFlagsOfMode);
    int error = descriptor < 0 ? errno : 0;
    // Asked for EACCES when writing, and just once. An answer of false leads to a second open;
    // true or an error keeps the first failure.
    if (descriptor < 0 && error == EACCES && openMode != FILESTREAM_MODE_READ &&
        Has(openFlags, OPENSTREAMFLAGS::ASK_FOR_REMOVE_WRITE_PROTECTION))
    {
        Result<Bool> answer = AskToRemoveWriteProtection(url, openFlags);
        if (answer && !answer.GetValue())
        {
            descriptor = OpenDescriptor(path.GetFirst(), openFlagsOfMode);
            error = descriptor < 0 ? errno : 0;
        }
    }
    if (descriptor >= 0)
    {
        // Linux opens a folder for reading: it is no file.
        struct stat info;
        // Looks at the descriptor and not at the path, so the result holds for the file that was
        // opened, even if the path has since come to name another one.
        if (::fstat(descriptor, &info) != 0)
            error = LastErrno();
        else if (S_ISDIR(info.st_mode))
            error = EISDIR;
        if (error != 0)
        {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    if (descriptor >= 0)
    {
        // From here the C stream owns the descriptor and fclose closes it. If fdopen fails, the
        // ownership hasn't passed, so it is closed by hand.
        file = ::fdopen(descriptor, streamMode);
        if (!file)
        {
            error = LastErrno();
            ::close(descriptor);
        }
    }
    if (!file)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Couldn't open file.",
                              CreateErrnoError(ZELVO_SOURCE_LOCATION, error != 0 ? error : EIO));

    if (AsksForUnbufferedFile(url))
    {
        allowOwnBuffer = false;
        std::setbuf(file, nullptr);
    }
    return OK;
}

Result<Bool> FileStreamState::AskToRemoveWriteProtection(const Url& url, OPENSTREAMFLAGS flags)
{
    ErrorOpenFileNotifyFn notify = g_errorOpenFileNotify.load(std::memory_order_acquire);
    if (!notify)
        return false;
    Bool hasObservable = false;
    Result<Data> answer = notify(url, flags, hasObservable);
    // Without an observer the content of the answer is ignored, an error included.
    if (!hasObservable)
        return false;
    if (!answer)
        return answer.GetError();
    const void* value = Data::GetPtr(answer.GetValue(), &GetBoolDataType());
    if (!value)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    return *static_cast<const Bool*>(value);
}

// Answers how many of count bytes the window can serve from cursor (reading) or take at fill
// (writing); 0 sends the caller to the C stream. The window holds the file's bytes from
// windowStart on, fill of them valid. When reading, windowStart + cursor is the position.
Result<Int64> FileStreamState::PrepareBuffer(Int64 count)
{
    if (!buffer)
        return Int64(0);
    if (mode == FILESTREAM_MODE_READ)
    {
        // A read larger than the whole buffer bypasses it: with 32768 bytes of capacity, a request
        // for 50000 drops the window and is read directly from the position.
        if (capacity < count)
        {
            DropWindow();
            const int error = PlaceFileAt(file, position);
            if (error != 0)
                return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
            return Int64(0);
        }
        Int64 keep = 0;
        if (position >= windowStart + cursor)
        {
            Int64 available = position < windowStart + fill ? fill - cursor : 0;
            if (available < 0)
            {
                StopLine(__LINE__);
                available = 0;
            }
            if (available >= count)
                return count;
            // The unread rest slides to the front and is kept. With fill 100, cursor 70 and a
            // request for 50, the last 30 bytes move to offset 0. The ranges may overlap, hence
            // memmove.
            if (available > 0 && cursor > 0)
                std::memmove(buffer, buffer + cursor, size_t(available));
            keep = available;
        }
        else if (count <= 0)
        {
            return count;
        }

        Int64 at = -1;
        int error = TellFile(file, at);
        // The refill goes on behind the kept bytes. With position 70 and keep 30 the C stream must
        // stand at 100, where the last fill usually left it, so no seek is needed.
        if (error == 0 && position + keep != at)
            error = SeekFile(file, position + keep - at, SEEK_CUR);
        if (error != 0)
        {
            DropWindow();
            return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
        }
        // Set before the read, so that after a failed refill the window describes just the kept
        // bytes, which are still valid.
        windowStart = position;
        cursor = 0;
        fill = keep;
        const Int64 wanted = capacity - keep;
        const Int64 got = ReadChunked(file, buffer + keep, wanted, error);
        if (got < wanted && error != 0)
            return ErrnoFailure(ZELVO_SOURCE_LOCATION, url,
                                Message("fread failed in @ (@ != @)", url.GetUrl(), got, wanted), error);
        fill += got;
        // Near the end of the file this is less than count, and 0 when nothing is left.
        return fill < count ? fill : count;
    }

    // A negative windowStart marks a dropped window; writing then starts again with an empty one.
    if (windowStart < 0)
        windowStart = cursor = fill = 0;
    // With 1048576 bytes of capacity and 1048000 waiting, a write of 1000 finds 576 free, so the
    // waiting bytes go out first and the buffer starts anew.
    if (capacity < count || capacity - fill < count)
    {
        const Bool bypass = capacity < count;
        if (cursor < fill)
        {
            int error = 0;
            const Int64 waiting = fill - cursor;
            // This must happen before a bypassing write too, or the large block would land in the
            // file ahead of earlier bytes.
            if (WriteChunked(file, buffer + cursor, waiting, error) != waiting)
            {
                DropWindow();
                return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
            }
        }
        if (bypass)
        {
            DropWindow();
            return Int64(0);
        }
        cursor = fill = 0;
    }
    return count;
}

// Hands the waiting bytes to the C stream. It does nothing for reading, nor for a read-and-write
// stream, which has no own buffer and leaves its bytes with the C runtime.
Result<void> FileStreamState::FlushBuffer()
{
    if (!file || !buffer || mode == FILESTREAM_MODE_READ)
        return OK;
    if (cursor < fill)
    {
        int error = 0;
        const Int64 waiting = fill - cursor;
        if (WriteChunked(file, buffer + cursor, waiting, error) != waiting)
        {
            DropWindow();
            return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, Message("Couldn't write to @", url.GetUrl()), error);
        }
    }
    DropWindow();
    return OK;
}

Result<Int64> FileStreamState::GetStreamLength()
{
    if (!file)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, Message("GetLength call invalid (@).", url.GetUrl()));
    // The length is kept just for a file that is read and not shared. When writing or sharing it
    // may change between calls, so it is measured each time.
    if (mode == FILESTREAM_MODE_READ && length >= 0 && !Has(flags, OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS))
        return length;
    // Waiting bytes have to be in the file before its end is measured, or the length would come
    // out too small.
    Result<void> flushed = FlushBuffer();
    if (!flushed)
        return flushed.GetError();
    int error = SeekFile(file, 0, SEEK_END);
    if (error == 0)
        error = TellFile(file, length);
    if (error == 0)
        error = SeekFile(file, position, SEEK_SET);
    if (error != 0)
        return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
    return length;
}

// Answers the number of bytes read, which may be below count at the end of the file and is 0
// there. A null destination skips the bytes but moves the position as usual.
Result<Int64> FileStreamState::ReadEOS(const Block<Char>& bytes)
{
    Int64 count = bytes.GetCount();
    if (!file || count < 0 || mode == FILESTREAM_MODE_WRITE)
    {
        StopLine(__LINE__);
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    }
    if (count == 0)
        return Int64(0);
    // lastOperation is 1 after a read and 2 after a write. C demands a flush or a seek between
    // writing and reading on one stream.
    if (lastOperation != 1)
    {
        std::fflush(file);
        lastOperation = 1;
    }
    Char* destination = bytes.GetFirst();
    if (useOwnBuffer)
    {
        Result<Int64> served = PrepareBuffer(count);
        if (!served)
            return served;
        const Int64 k = served.GetValue();
        if (k > 0)
        {
            if (destination)
                std::memcpy(destination, buffer + cursor, size_t(k));
            // Both move by the same amount, which keeps windowStart + cursor equal to the
            // position.
            cursor += k;
            position += k;
            return k;
        }
    }

    if (mode == FILESTREAM_MODE_READ)
    {
        // A cached length bounds the read unless other openers may change the file.
        if (length >= 0 && !Has(flags, OPENSTREAMFLAGS::ALLOW_SHARED_READ_WRITE_ACCESS))
        {
            if (length <= position)
                return Int64(0);
            // With a length of 100 and a position of 90, a request for 50 is cut to 10.
            if (position + count > length)
                count = length - position;
        }
        // The window moves the C stream away from the position; a direct read starts at the position.
        const int placed = PlaceFileAt(file, position);
        if (placed != 0)
            return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, placed);
    }
    int error = 0;
    const Int64 got = ReadChunked(file, destination, count, error);
    if (got < count && error != 0)
        return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, Message("fread failed in @ (@ != @)", url.GetUrl(), got, count),
                            error);
    position += got;
    return got;
}

Result<void> FileStreamState::Write(const Block<const Char>& bytes)
{
    const Int64 count = bytes.GetCount();
    if (!file || count < 0 || mode == FILESTREAM_MODE_READ || (count > 0 && !bytes.GetFirst()))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (count == 0)
        return OK;
    // The first write after opening or reading seeks to the position. C demands this between
    // reading and writing, and it also puts the stream where the bytes belong.
    if (lastOperation != 2)
    {
        const int error = SeekFile(file, position, SEEK_SET);
        if (error != 0)
            return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, error);
        lastOperation = 2;
    }
    Int64 served = 0;
    if (useOwnBuffer)
    {
        Result<Int64> prepared = PrepareBuffer(count);
        if (!prepared)
            return prepared.GetError();
        served = prepared.GetValue();
    }
    Int64 written = 0;
    int error = 0;
    if (served > 0)
    {
        // PrepareBuffer has made sure that count bytes fit behind fill. They reach the file with a
        // later flush, so a full disk may show up first in a later Write, a Seek or Close.
        std::memcpy(buffer + fill, bytes.GetFirst(), size_t(count));
        fill += count;
        written = count;
    }
    else
    {
        written = WriteChunked(file, bytes.GetFirst(), count, error);
    }
    // Counts the bytes that went out even when the write came short, so the position follows the C
    // stream.
    position += written;
    if (written != count)
        return ErrnoFailure(ZELVO_SOURCE_LOCATION, url,
                            Message("Could not write requested number of bytes @ @ != @", url.GetUrl(), written, count),
                            error);
    return OK;
}

void FileStreamState::MoveWindowTo(Int64 offset)
{
    // The end of the window counts as inside. With windowStart 1000 and fill 500, offset 1200 sets
    // cursor to 200 and 1500 leaves nothing to read, while 1501 drops the window.
    if (windowStart >= 0 && offset >= windowStart && offset <= windowStart + fill)
        cursor = offset - windowStart;
    else
        DropWindow();
}

Result<void> FileStreamState::MoveTo(Int64 target, Bool windowOnly, const Char* failure)
{
    // Nothing is sent to the C stream here. The next read compares its place with the position and
    // seeks when they differ, so several seeks in a row cost no system calls.
    if (windowOnly)
    {
        position = target;
        MoveWindowTo(target);
        return OK;
    }
    // Waiting bytes belong in front of the old position and must be written before the C stream
    // moves.
    Result<void> flushed = FlushBuffer();
    if (!flushed)
        return flushed;
    const int error = SeekFile(file, target, SEEK_SET);
    if (error != 0)
        return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, Message(failure, url.GetUrl()), error);
    position = target;
    return OK;
}

Result<void> FileStreamState::Seek(Int64 offset)
{
    if (!file)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    if (offset == position)
        return OK;
    if (offset < 0)
        return ErrnoFailure(ZELVO_SOURCE_LOCATION, url, Message("Seek error in @", url.GetUrl()), EINVAL);
    return MoveTo(offset, mode == FILESTREAM_MODE_READ, "Seek error in @");
}

Result<void> FileStreamState::Skip(Int64 count)
{
    if (!file)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    if (count == 0)
        return OK;
    // Both limits are tested without overflow. At position 100 a skip of -100 reaches 0 and -101
    // is refused; the upper test subtracts from the maximum instead of adding to the position.
    if (count < -position || (count > 0 && position > std::numeric_limits<Int64>::max() - count))
    {
        StopLine(__LINE__);
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, Message("Skip failed in @", url.GetUrl()));
    }
    // The C stream follows the new position directly (equal to a relative move, but right even when a failed
    // read left the C stream elsewhere).
    return MoveTo(position + count, buffer && mode == FILESTREAM_MODE_READ, "Skip failed in @");
}

// Releases everything even if a step fails, and reports the failure of the flush ahead of that of
// fclose. Bytes accepted by Write may fail first here, so writers need to look at the result.
Result<void> FileStreamState::Close()
{
    if (!file)
        return OK;
    Result<void> flushed = FlushBuffer();
    if (buffer)
        System::Free(buffer);
    buffer = nullptr;
    capacity = 0;
    // A hook failure changes the result but doesn't stop fclose, so the descriptor is released all
    // the same.
    const int hooked = HookFor(FileStreamHooks::CALL::CLOSE, nullptr, 0);
    const int closed = std::fclose(file);
    // fclose gives up the stream even when it fails. Clearing the pointer makes a second Close,
    // such as the destructor's, do nothing.
    file = nullptr;
    if (!flushed)
        return flushed;
    if (closed != 0 || hooked != 0)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, Message("Couldn't close file @", url.GetUrl()));
    return OK;
}

void FileStreamState::DisableBuffering()
{
    if (!file || !useOwnBuffer)
        return;
    // Bytes waiting in a write buffer go out first, so that they land before anything written directly.
    if (mode != FILESTREAM_MODE_READ)
        (void)FlushBuffer();
    // The buffer stays allocated until Close, but reads and writes pass it by. The seek after this
    // is needed because a filled read window leaves the C stream ahead of the position.
    useOwnBuffer = false;
    (void)SeekFile(file, position, SEEK_SET);
}

} // namespace zelvo
