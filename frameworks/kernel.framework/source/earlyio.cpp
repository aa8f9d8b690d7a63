// The kernel's resource folder and the early input streams (memory and C-runtime file).
#include "zelvo/earlyio.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "zelvo/errorbase.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

namespace
{

struct ResourceFolder
{
    std::mutex lock;
    Bool isSet = false;
    Char setPath[KERNEL_RESOURCE_PATH_CAPACITY + 1] = {};
    Bool defaultMade = false;
    Char defaultPath[KERNEL_RESOURCE_PATH_CAPACITY + 1] = {};
};

ResourceFolder& GetResourceFolder()
{
    static ResourceFolder folder;
    return folder;
}

// Copies text without its trailing "/" (a lone "/" stays); false when it does not fit.
Bool CopyFolder(const Char* text, Char* target)
{
    Int length = Int(std::strlen(text));
    while (length > 1 && text[length - 1] == '/')
        --length;
    if (length > KERNEL_RESOURCE_PATH_CAPACITY)
        return false;
    std::memcpy(target, text, size_t(length));
    target[length] = 0;
    return true;
}

// "<folder of the executable>/resource", or "" when the executable's path cannot be read.
void MakeDefaultFolder(Char* target)
{
    target[0] = 0;
    Char executable[KERNEL_RESOURCE_PATH_CAPACITY + 1];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    if (length <= 0 || length >= ssize_t(sizeof(executable) - 1))
        return;
    executable[length] = 0;
    Char* slash = std::strrchr(executable, '/');
    if (slash == nullptr)
        return;
    slash[1] = 0;
    static constexpr Char RESOURCE[] = "resource";
    if (std::strlen(executable) + sizeof(RESOURCE) - 1 > size_t(KERNEL_RESOURCE_PATH_CAPACITY))
        return;
    std::strcat(executable, RESOURCE);
    std::memcpy(target, executable, std::strlen(executable) + 1);
}

Error ClosedStreamError(const SourceLocation& location)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, location, "The stream is closed.");
}

} // namespace

const Char* KernelResourcePath()
{
    ResourceFolder& folder = GetResourceFolder();
    std::lock_guard<std::mutex> guard(folder.lock);
    if (folder.isSet)
        return folder.setPath;
    if (!folder.defaultMade)
    {
        MakeDefaultFolder(folder.defaultPath);
        folder.defaultMade = true;
    }
    return folder.defaultPath;
}

Bool SetKernelResourcePath(const Char* path)
{
    ResourceFolder& folder = GetResourceFolder();
    std::lock_guard<std::mutex> guard(folder.lock);
    if (path == nullptr || path[0] == 0)
    {
        folder.isSet = false;
        return true;
    }
    Char copy[KERNEL_RESOURCE_PATH_CAPACITY + 1];
    if (!CopyFolder(path, copy))
        return false;
    std::memcpy(folder.setPath, copy, sizeof(copy));
    folder.isSet = true;
    return true;
}

Bool MakeKernelResourceFilePath(const Char* name, Char* buffer, Int size)
{
    if (buffer == nullptr || size <= 0)
        return false;
    const Int written = sprintf_safe(buffer, size, "%s/%s", KernelResourcePath(), name ? name : "");
    const Int needed = Int(std::strlen(KernelResourcePath())) + 1 + Int(name ? std::strlen(name) : 0);
    if (written != needed)
    {
        buffer[0] = 0;
        return false;
    }
    return true;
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

// ---------------------------------------------------------------------------------------------------------
// FileInputStream
// ---------------------------------------------------------------------------------------------------------

FileInputStream::~FileInputStream()
{
    if (_file != nullptr)
        std::fclose(_file);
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

} // namespace zelvo
