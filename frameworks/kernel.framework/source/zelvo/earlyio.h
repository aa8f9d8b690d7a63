// Early input and output for the kernel's own files: a minimal input stream (BytesAvailable, ReadEOS,
// SeekSupported, GetPosition, Seek, Close) with a memory and a file implementation, an output stream over the C
// runtime, the detection of what a Url names, and the path-or-stream value that readers
// take over. The URL and stream subsystem takes these over once it exists; until then the Unicode table loader, the
// lexer and the language set-up read and write through them.
#pragma once

#include <cstdio>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/id.h"
#include "zelvo/iofilestream.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// The longest path an early message names, in bytes without the terminating zero.
inline constexpr Int KERNEL_RESOURCE_PATH_CAPACITY = 4095;

// A stream of bytes read from the front. Not thread-safe; one reader at a time.
class EarlyInputStream
{
public:
    virtual ~EarlyInputStream() = default;

    // How many bytes can be read now (for a file: the rest of the file); 0 at the end.
    [[nodiscard]] virtual Result<Int> BytesAvailable() = 0;
    // Reads up to size bytes into buffer and returns how many were read: fewer than asked at the end of the
    // stream, 0 there. A negative size reads nothing.
    [[nodiscard]] virtual Result<Int> ReadEOS(void* buffer, Int size) = 0;
    // Ends reading; later reads fail. Closing twice is allowed.
    [[nodiscard]] virtual Result<void> Close() = 0;

    // Whether Seek and GetPosition work on this stream.
    virtual Bool SeekSupported() const { return false; }
    // The read position in bytes from the start. A stream that cannot seek answers an IllegalStateError.
    [[nodiscard]] virtual Result<Int> GetPosition();
    // Moves the read position to position (0 .. the stream's size); outside that range an
    // IllegalArgumentError, nothing moved. A stream that cannot seek answers an IllegalStateError.
    [[nodiscard]] virtual Result<void> Seek(Int position);
};

// Reads a block of memory that the caller keeps alive. With a chunk size above 0, BytesAvailable reports at
// most that many bytes at a time, so a reader that asks first sees the data in chunks of that size.
class MemoryInputStream final : public EarlyInputStream
{
public:
    MemoryInputStream(const void* data, Int size, Int chunkSize = 0);

    void SetChunkSize(Int chunkSize) { _chunkSize = chunkSize; }
    // A memory stream seeks unless told not to (to stand for streams that cannot).
    void SetSeekSupported(Bool supported) { _seekable = supported; }
    Bool IsClosed() const { return _closed; }

    [[nodiscard]] Result<Int> BytesAvailable() override;
    [[nodiscard]] Result<Int> ReadEOS(void* buffer, Int size) override;
    [[nodiscard]] Result<void> Close() override;
    Bool SeekSupported() const override { return _seekable; }
    [[nodiscard]] Result<Int> GetPosition() override;
    [[nodiscard]] Result<void> Seek(Int position) override;

private:
    const UChar* _data;
    Int _size;
    Int _position = 0;
    Int _chunkSize;
    Bool _closed = false;
    Bool _seekable = true;
};

// Reads a file through the C runtime. The file is closed by Close or by the destructor.

class FileInputStream final : public EarlyInputStream
{
public:
    FileInputStream() = default;
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;
    FileInputStream(FileInputStream&& other) noexcept : _file(other._file) { other._file = nullptr; }
    FileInputStream& operator=(FileInputStream&& other) noexcept;

    // Opens the file for reading; an IllegalArgumentError naming the path and the system's reason when it
    // cannot be opened (or it is a folder). A stream that is open already is closed first.
    [[nodiscard]] Result<void> Open(const Char* path);
    [[nodiscard]] Result<void> Open(const Url& url);
    Bool IsOpen() const { return _file != nullptr; }

    // The rest of the file: its size now minus the read position.
    [[nodiscard]] Result<Int> BytesAvailable() override;
    [[nodiscard]] Result<Int> ReadEOS(void* buffer, Int size) override;
    [[nodiscard]] Result<void> Close() override;
    // An open file seeks.
    Bool SeekSupported() const override { return _file != nullptr; }
    [[nodiscard]] Result<Int> GetPosition() override;
    [[nodiscard]] Result<void> Seek(Int position) override;

private:
    std::FILE* _file = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------------------------------

// A stream of bytes written at the end. Not thread-safe.
class EarlyOutputStream
{
public:
    virtual ~EarlyOutputStream() = default;

    // Writes size bytes (none for size 0); a negative size is an IllegalArgumentError.
    [[nodiscard]] virtual Result<void> Write(const void* bytes, Int size) = 0;
    // Ends writing (what was written reaches its target); later writes fail. Closing twice is allowed.
    [[nodiscard]] virtual Result<void> Close() = 0;
};

// Writes a file through the C runtime. The file is closed by Close or by the destructor.
class FileOutputStream final : public EarlyOutputStream
{
public:
    FileOutputStream() = default;
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    // Opens the file for writing, made when missing: emptied first unless WRITE_DONT_TRUNCATE, positioned at
    // the end with SEEK_TO_END (the other flags do not matter here). An IllegalArgumentError naming the path
    // and the system's reason when it cannot be opened. A stream that is open already is closed first.
    [[nodiscard]] Result<void> Open(const Char* path, OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE);
    [[nodiscard]] Result<void> Open(const Url& url, OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE);
    Bool IsOpen() const { return _file != nullptr; }

    [[nodiscard]] Result<void> Write(const void* bytes, Int size) override;
    // Hands what is buffered to the system; an error when it could not be written or the stream is closed.
    [[nodiscard]] Result<void> Flush();
    // Flushes and closes; an error when the system could not write what was buffered.
    [[nodiscard]] Result<void> Close() override;

private:
    std::FILE* _file = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------------------

// The system path of a Url, zero-terminated, for the early file bodies: a "file" Url without authority names "/"
// and its path, a "relative" one its path as it stands; any other Url is an IllegalArgumentError (the file
// handler maps the rest once it exists).
[[nodiscard]] Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes);

// The Url of a system path (UTF-8): through the "file" handler's SetSystemPath once it is registered, before that
// through its mapping of POSIX paths, so that both give the same Url (an absolute path a "file" Url without
// authority, another one a "relative" Url). Null or empty: the empty Url.
[[nodiscard]] Result<Url> EarlyUrlFromSystemPath(const Char* path);

// ---------------------------------------------------------------------------------------------------------
// A path or a stream
// ---------------------------------------------------------------------------------------------------------

// What a reader takes over: the path of a file, opened once when the stream is first asked for (with the open
// flags given), or a stream the caller keeps alive. Move-only; a moved-from value is empty.
class EarlyUrlOrInputStream
{
public:
    EarlyUrlOrInputStream() = default;
    EarlyUrlOrInputStream(EarlyUrlOrInputStream&& other) noexcept;
    EarlyUrlOrInputStream& operator=(EarlyUrlOrInputStream&& other) noexcept;
    ~EarlyUrlOrInputStream() = default;

    // A path to open, or a stream (null counts as a stream that is missing). name: how the stream is named
    // in messages (the empty path: none).
    static EarlyUrlOrInputStream FromUrl(const Url& url, OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE);
    static EarlyUrlOrInputStream FromStream(EarlyInputStream* stream, const Url& name = Url());

    // The stream: the one held, or the file of the path, opened on the first call (its error is kept and
    // answered again by later calls). A value holding neither gives an IllegalStateError; a missing stream a
    // NullptrError "invalid input stream.".
    [[nodiscard]] Result<EarlyInputStream*> GetInputStream();
    // Closes the stream only when it was opened from the held path; otherwise does nothing.
    [[nodiscard]] Result<void> Close();

    Bool IsEmpty() const { return _kind == KIND::EMPTY; }
    // The path, or the name given with a stream.
    const Url& GetUrl() const { return _url; }
    Bool IsOpenedFromUrl() const { return _opened; }

private:
    enum class KIND : UChar
    {
        EMPTY,
        URL,
        STREAM,
    };

    KIND _kind = KIND::EMPTY;
    Url _url;
    OPENSTREAMFLAGS _flags = OPENSTREAMFLAGS::NONE;
    EarlyInputStream* _stream = nullptr;
    FileInputStream _file;
    Bool _opened = false;
    Error _error;
};

} // namespace zelvo
