// File streams: the state of one open local file behind a "file" Url, read and written through the C runtime's
// streams with a buffer of the stream's own.
//
// A file is opened with open (close-on-exec) and wrapped into a C stream with fdopen. Read-only and write-only
// streams switch the C runtime's buffering off and keep a buffer of their own (g_fileReadBufferSize or
// g_fileWriteBufferSize kB; a read buffer never larger than the file plus 2 bytes); a read-and-write stream uses the
// C runtime's buffer of 32,768 bytes instead. Requests larger than the own buffer bypass it, and every transfer
// reaches the C runtime in calls of at most 16 MiB.
//
// No locks: one state belongs to one stream, which must not be used from two threads at once.
#pragma once

#include <cstdio>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/ioconnection.h"
#include "zelvo/objectbase.h"
#include "zelvo/openstreamflags.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// The open modes of a file stream.
inline constexpr Int32 FILESTREAM_MODE_READ = 1;
inline constexpr Int32 FILESTREAM_MODE_WRITE = 2;
inline constexpr Int32 FILESTREAM_MODE_READWRITE = 3;

// The own buffer sizes in kB (1 to 10,000,000; 32 for reading, 1024 for writing).
extern Int g_fileReadBufferSize;
extern Int g_fileWriteBufferSize;

// "net.zelvo.url.unbuffered_file": a Bool attribute of the Url; true asks for a file without the own buffer.
extern AttributeId g_urlAttributeUnbufferedFile;

// The state of one open file. Closed (file null) until Open succeeds, open until Close. The read window holds the
// file bytes [windowStart, windowStart + fill) with cursor = position - windowStart while reads stay inside it; the
// write window collects bytes in buffer[cursor, fill) until the buffer is full, a larger write comes, or the bytes
// are flushed (Flush, Close, GetStreamLength, Seek, Skip). A window is dropped by setting windowStart, cursor and
// fill to -1.
//
// A copy carries the Url, the redirect and the buffering choice but no open file: the copy is closed. Destroying an
// open state closes it (the result is lost; call Close to see it).
struct FileStreamState
{
    FileStreamState() = default;
    FileStreamState(const FileStreamState& other);
    FileStreamState& operator=(const FileStreamState& other);
    ~FileStreamState();

    // Resets the state, opens the file and sets up buffering. An open state is closed first (its error ends the
    // open).
    [[nodiscard]] Result<void> Open(Int32 openMode, OPENSTREAMFLAGS openFlags);
    // Checks the flags and opens the C stream.
    [[nodiscard]] Result<void> OpenFile(Int32 openMode, OPENSTREAMFLAGS openFlags);
    // Makes the own buffer ready for a read or write of count bytes: how many of them it serves (0: the C stream
    // directly).
    [[nodiscard]] Result<Int64> PrepareBuffer(Int64 count);
    // Writes out the bytes waiting in the write buffer and drops the window.
    [[nodiscard]] Result<void> FlushBuffer();
    // The file's length (flushing first unless a cached read length answers).
    [[nodiscard]] Result<Int64> GetStreamLength();
    // Reads up to the block's count bytes: how many came (fewer at the end of the file, 0 there). A null pointer
    // reads and drops them.
    [[nodiscard]] Result<Int64> ReadEOS(const Block<Char>& bytes);
    // Writes the block's bytes.
    [[nodiscard]] Result<void> Write(const Block<const Char>& bytes);
    // Moves to the offset from the start (a read stream only moves its window).
    [[nodiscard]] Result<void> Seek(Int64 offset);
    // Moves by count bytes; a failure leaves the position unchanged.
    [[nodiscard]] Result<void> Skip(Int64 count);
    // Flushes, frees the buffer and closes the C stream; closed afterwards in every case. A closed state succeeds.
    [[nodiscard]] Result<void> Close();
    // From now on reads and writes go to the C stream directly (the buffer stays allocated).
    void DisableBuffering();

    // The observers' answer to a refused open for writing: false without observers.
    [[nodiscard]] static Result<Bool> AskToRemoveWriteProtection(const Url& url, OPENSTREAMFLAGS flags);

    Bool IsOpen() const { return file != nullptr; }

    Int64 position = 0;
    Int64 length = -1; // -1: not yet known
    Char* buffer = nullptr;
    Int64 capacity = 0;
    Int64 windowStart = 0;
    Int64 cursor = 0;
    Int64 fill = 0;
    Bool allowOwnBuffer = true;
    std::FILE* file = nullptr;
    Int32 mode = FILESTREAM_MODE_READ;
    Url url;
    // The connection a file connection redirects to (used by the file connection only).
    IoConnectionRef redirect;
    Bool useOwnBuffer = true;
    OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE;
    Int32 lastOperation = 0; // 0 none, 1 read, 2 write: what the C stream did last

private:
    void DropWindow() { windowStart = cursor = fill = -1; }
    // Read mode: keeps the window when offset lies in it (cursor follows), else drops it.
    void MoveWindowTo(Int64 offset);
    // Seek and Skip after their checks: windowOnly moves just the window (read mode), otherwise the waiting bytes
    // are flushed and the C stream is moved (failure: an IoError with the message, "@" the Url).
    [[nodiscard]] Result<void> MoveTo(Int64 target, Bool windowOnly, const Char* failure);
};

// How AskToRemoveWriteProtection reaches the observers of "ObservableErrorOpenFile" of the IO connection interface,
// set by the connection layer: notify the observable (not creating it) with the Url and the flags. hasObservable:
// false when none exists; otherwise the combined answer of the observers (a Bool, or a value holding one), or the
// error of the notification.
using ErrorOpenFileNotifyFn = Result<Data> (*)(const Url& url, OPENSTREAMFLAGS flags, Bool& hasObservable);
void SetErrorOpenFileNotify(ErrorOpenFileNotifyFn notify);

// Test hooks of the file streams: called before each system call of the kind (path: the system path for OPEN, else
// null; count: the bytes asked of a READ or WRITE call); a non-zero answer fails that call with the answer as errno
// (a READ or WRITE then moves no byte). The chunk size of transfers (0: 16 MiB).
namespace FileStreamHooks
{
enum class CALL
{
    OPEN,
    READ,
    WRITE,
    SEEK,
    CLOSE,
};
using Hook = int (*)(CALL call, const Char* path, Int64 count);
void SetHook(Hook hook);
void SetChunkSize(Int64 size);
} // namespace FileStreamHooks

} // namespace zelvo
