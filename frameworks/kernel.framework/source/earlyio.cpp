// The early input and output streams (memory and C-runtime file), paths with detection and sorted folder browsing
// and the path-or-stream value.
#include "zelvo/earlyio.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/errorbase.h"
#include "zelvo/iohandler.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

Error ClosedStreamError(const SourceLocation& location)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, location, "The stream is closed.");
}

Error NoSeekError(const SourceLocation& location)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, location, "The stream does not support Seek.");
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// An IllegalArgumentError "<what> "<path>": <the system's reason for error>".
Error SystemError(const SourceLocation& location, const Char* what, const Char* path, int error)
{
    Char reason[256];
    const Char* text = strerror_r(error, reason, sizeof(reason));
    Char message[KERNEL_RESOURCE_PATH_CAPACITY + 320];
    sprintf_safe(message, Int(sizeof(message)), "%s \"%s\": %s", what, path, text ? text : "unknown reason");
    return IllegalArgumentErrorWithMessage(location, message);
}

} // namespace

Result<Url> EarlyUrlFromSystemPath(const Char* path)
{
    Url url;
    if (!path || !path[0])
        return url;
    String text;
    Result<void> set = text.SetCString(path);
    // Asked for early too (the kernel's folders for the language unit's set-up, code running without an object
    // system), when the "file" handler may not be registered yet; SetSystemPath would then keep the path as it is,
    // leading "/" included. Without the handler its own mapping of POSIX paths makes the Url.
    if (set && GetHandlerForScheme(URL_SCHEME_FILE))
        set = url.SetSystemPath(text);
    else if (set)
        set = PosixSetSystemPath(url, text);
    if (!set)
        return set.GetError();
    return url;
}

// ---------------------------------------------------------------------------------------------------------
// EarlyInputStream
// ---------------------------------------------------------------------------------------------------------

Result<Int> EarlyInputStream::GetPosition()
{
    return NoSeekError(ZELVO_SOURCE_LOCATION);
}

Result<void> EarlyInputStream::Seek(Int)
{
    return NoSeekError(ZELVO_SOURCE_LOCATION);
}

// ---------------------------------------------------------------------------------------------------------
// MemoryInputStream
// ---------------------------------------------------------------------------------------------------------

MemoryInputStream::MemoryInputStream(const void* data, Int size, Int chunkSize)
    : _data(static_cast<const UChar*>(data)), _size(data != nullptr && size > 0 ? size : 0), _chunkSize(chunkSize)
{
}

Result<Int> MemoryInputStream::BytesAvailable()
{
    if (_closed)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    const Int rest = _size - _position;
    return _chunkSize > 0 && rest > _chunkSize ? _chunkSize : rest;
}

Result<Int> MemoryInputStream::ReadEOS(void* buffer, Int size)
{
    if (_closed)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    if (size <= 0)
        return Int(0);
    if (buffer == nullptr)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const Int rest = _size - _position;
    const Int count = size < rest ? size : rest;
    if (count > 0)
        std::memcpy(buffer, _data + _position, size_t(count));
    _position += count;
    return count;
}

Result<void> MemoryInputStream::Close()
{
    _closed = true;
    return OK;
}

Result<Int> MemoryInputStream::GetPosition()
{
    if (!_seekable)
        return NoSeekError(ZELVO_SOURCE_LOCATION);
    if (_closed)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    return _position;
}

Result<void> MemoryInputStream::Seek(Int position)
{
    if (!_seekable)
        return NoSeekError(ZELVO_SOURCE_LOCATION);
    if (_closed)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    if (position < 0 || position > _size)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The seek position lies outside the stream.");
    _position = position;
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// FileInputStream
// ---------------------------------------------------------------------------------------------------------

FileInputStream::~FileInputStream()
{
    if (_file != nullptr)
        std::fclose(_file);
}

FileInputStream& FileInputStream::operator=(FileInputStream&& other) noexcept
{
    if (this != &other)
    {
        if (_file != nullptr)
            std::fclose(_file);
        _file = other._file;
        other._file = nullptr;
    }
    return *this;
}

Result<void> FileInputStream::Open(const Url& url)
{
    BaseArray<Char> path;
    Result<void> made = EarlySystemPath(url, path);
    if (!made)
        return made;
    return Open(path.GetFirst());
}

Result<void> FileInputStream::Open(const Char* path)
{
    if (_file != nullptr)
    {
        std::fclose(_file);
        _file = nullptr;
    }
    if (path == nullptr)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    std::FILE* file = std::fopen(path, "rb");
    int error = file ? 0 : errno;
    struct stat status = {};
    if (file != nullptr && (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)))
    {
        error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        std::fclose(file);
        file = nullptr;
    }
    if (file == nullptr)
    {
        Char reason[256];
        const Char* text = strerror_r(error, reason, sizeof(reason));
        Char message[KERNEL_RESOURCE_PATH_CAPACITY + 320];
        sprintf_safe(message, Int(sizeof(message)), "Cannot open \"%s\": %s", path, text ? text : "unknown reason");
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }
    _file = file;
    return OK;
}

Result<Int> FileInputStream::BytesAvailable()
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    struct stat status = {};
    if (fstat(fileno(_file), &status) != 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The size of the file cannot be read.");
    const long position = std::ftell(_file);
    if (position < 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The read position of the file cannot be read.");
    const Int rest = Int(status.st_size) - Int(position);
    return rest > 0 ? rest : Int(0);
}

Result<Int> FileInputStream::ReadEOS(void* buffer, Int size)
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    if (size <= 0)
        return Int(0);
    if (buffer == nullptr)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const size_t count = std::fread(buffer, 1, size_t(size), _file);
    if (count < size_t(size) && std::ferror(_file))
    {
        std::clearerr(_file);
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The file cannot be read.");
    }
    return Int(count);
}

Result<void> FileInputStream::Close()
{
    if (_file != nullptr)
    {
        std::fclose(_file);
        _file = nullptr;
    }
    return OK;
}

Result<Int> FileInputStream::GetPosition()
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    const long position = std::ftell(_file);
    if (position < 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The read position of the file cannot be read.");
    return Int(position);
}

Result<void> FileInputStream::Seek(Int position)
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    struct stat status = {};
    if (fstat(fileno(_file), &status) != 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The size of the file cannot be read.");
    if (position < 0 || position > Int(status.st_size))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The seek position lies outside the stream.");
    if (std::fseek(_file, long(position), SEEK_SET) != 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The file cannot be positioned.");
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// FileOutputStream
// ---------------------------------------------------------------------------------------------------------

FileOutputStream::~FileOutputStream()
{
    if (_file != nullptr)
        std::fclose(_file);
}

Result<void> FileOutputStream::Open(const Char* path, OPENSTREAMFLAGS flags)
{
    if (_file != nullptr)
    {
        std::fclose(_file);
        _file = nullptr;
    }
    if (path == nullptr)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const Bool keep = HasAny(flags, OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE | OPENSTREAMFLAGS::SEEK_TO_END);
    // "r+b" keeps the content but needs the file; a missing one is made with "wb".
    std::FILE* file = std::fopen(path, keep ? "r+b" : "wb");
    if (file == nullptr && keep && errno == ENOENT)
        file = std::fopen(path, "wb");
    if (file == nullptr)
        return SystemError(ZELVO_SOURCE_LOCATION, "Cannot write", path, errno);
    if (HasAny(flags, OPENSTREAMFLAGS::SEEK_TO_END) && std::fseek(file, 0, SEEK_END) != 0)
    {
        const int error = errno;
        std::fclose(file);
        return SystemError(ZELVO_SOURCE_LOCATION, "Cannot write", path, error);
    }
    _file = file;
    return OK;
}

Result<void> FileOutputStream::Open(const Url& url, OPENSTREAMFLAGS flags)
{
    BaseArray<Char> path;
    Result<void> made = EarlySystemPath(url, path);
    if (!made)
        return made;
    return Open(path.GetFirst(), flags);
}

Result<void> FileOutputStream::Write(const void* bytes, Int size)
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    if (size < 0)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (size == 0)
        return OK;
    if (bytes == nullptr)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (std::fwrite(bytes, 1, size_t(size), _file) != size_t(size))
    {
        std::clearerr(_file);
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The file cannot be written.");
    }
    return OK;
}

Result<void> FileOutputStream::Flush()
{
    if (_file == nullptr)
        return ClosedStreamError(ZELVO_SOURCE_LOCATION);
    if (std::fflush(_file) != 0)
    {
        const int error = errno;
        std::clearerr(_file);
        return MakeSystemError(ZELVO_SOURCE_LOCATION, WindowsErrorFromErrno(error));
    }
    return OK;
}

Result<void> FileOutputStream::Close()
{
    if (_file == nullptr)
        return OK;
    const int failed = std::fclose(_file);
    _file = nullptr;
    if (failed != 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "The file cannot be written.");
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Url
// ---------------------------------------------------------------------------------------------------------

Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes)
{
    bytes.Flush();
    const Bool file = url.GetScheme() == URL_SCHEME_FILE;
    if ((!file && !(url.GetScheme() == URL_SCHEME_RELATIVE)) || !url.GetAuthority().GetScheme().IsEmpty())
    {
        String message = StringFromCString("No file path for the Url ");
        (void)message.Append(url.GetUrl());
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }
    if (file && !bytes.Append('/'))
        return OutOfMemory(__LINE__);
    BaseArray<Char> path;
    Result<void> made = url.GetPath().GetCString(path);
    if (!made)
        return made;
    // The system calls need the terminating zero; a zero inside would name another file.
    if (std::memchr(path.GetFirst(), 0, size_t(path.GetCount())) != nullptr)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A path must not hold the character 0.");
    for (Int i = 0; i < path.GetCount(); ++i)
    {
        if (!bytes.Append(path[i]))
            return OutOfMemory(__LINE__);
    }
    if (!bytes.Append(Char(0)))
        return OutOfMemory(__LINE__);
    return OK;
}


// ---------------------------------------------------------------------------------------------------------
// EarlyUrlOrInputStream
// ---------------------------------------------------------------------------------------------------------

EarlyUrlOrInputStream::EarlyUrlOrInputStream(EarlyUrlOrInputStream&& other) noexcept
    : _kind(other._kind), _url(std::move(other._url)), _flags(other._flags), _stream(other._stream),
      _file(std::move(other._file)), _opened(other._opened), _error(std::move(other._error))
{
    other._kind = KIND::EMPTY;
    other._url = Url();
    other._stream = nullptr;
    other._opened = false;
    other._error = Error();
}

EarlyUrlOrInputStream& EarlyUrlOrInputStream::operator=(EarlyUrlOrInputStream&& other) noexcept
{
    if (this != &other)
    {
        _kind = std::exchange(other._kind, KIND::EMPTY);
        _url = std::exchange(other._url, Url());
        _flags = other._flags;
        _stream = std::exchange(other._stream, nullptr);
        _file = std::move(other._file);
        _opened = std::exchange(other._opened, false);
        _error = std::exchange(other._error, Error());
    }
    return *this;
}

EarlyUrlOrInputStream EarlyUrlOrInputStream::FromUrl(const Url& url, OPENSTREAMFLAGS flags)
{
    EarlyUrlOrInputStream value;
    value._kind = KIND::URL;
    value._url = url;
    value._flags = flags;
    return value;
}

EarlyUrlOrInputStream EarlyUrlOrInputStream::FromStream(EarlyInputStream* stream, const Url& name)
{
    EarlyUrlOrInputStream value;
    value._kind = KIND::STREAM;
    value._url = name;
    value._stream = stream;
    return value;
}

Result<EarlyInputStream*> EarlyUrlOrInputStream::GetInputStream()
{
    if (_error.IsSet())
        return _error;
    switch (_kind)
    {
    case KIND::EMPTY:
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The value holds neither a path nor a stream.");
    case KIND::STREAM:
        if (_stream == nullptr)
            return NullptrError::Create(ZELVO_SOURCE_LOCATION, "invalid input stream.");
        return _stream;
    case KIND::URL:
        break;
    }
    if (!_opened)
    {
        Result<void> opened = _file.Open(_url);
        if (!opened)
        {
            _error = opened.GetError();
            return _error;
        }
        _opened = true;
    }
    return static_cast<EarlyInputStream*>(&_file);
}

Result<void> EarlyUrlOrInputStream::Close()
{
    if (!_opened)
        return OK;
    return _file.Close();
}

} // namespace zelvo
