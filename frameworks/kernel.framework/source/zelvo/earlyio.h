// Early input for the kernel's own start-up files: the kernel's resource folder and a minimal input stream
// (BytesAvailable, ReadEOS, Close) with a memory and a file implementation. The URL and stream subsystem
// takes these over once it exists; until then the Unicode table loader and the language set-up read through
// them.
#pragma once

#include <cstdio>

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo
{

// The longest resource folder path kept, in bytes without the terminating zero.
inline constexpr Int KERNEL_RESOURCE_PATH_CAPACITY = 4095;

// The kernel's resource folder, without a trailing "/": the folder set by SetKernelResourcePath, otherwise
// the folder "resource" beside the running executable. Never null; "" when neither can be determined. The
// text stays valid until the folder is set again.
const Char* KernelResourcePath();
// Sets the folder the kernel reads its resources from; null or "" goes back to the default. The text is
// copied (a trailing "/" dropped). False, with nothing changed, when it is longer than the capacity.
Bool SetKernelResourcePath(const Char* path);
// Writes the folder, "/" and name into buffer (zero-terminated); false, with an empty text, when it does
// not fit. name null counts as "".
Bool MakeKernelResourceFilePath(const Char* name, Char* buffer, Int size);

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
};

// Reads a block of memory that the caller keeps alive. With a chunk size above 0, BytesAvailable reports at
// most that many bytes at a time, so a reader that asks first sees the data in chunks of that size.
class MemoryInputStream final : public EarlyInputStream
{
public:
    MemoryInputStream(const void* data, Int size, Int chunkSize = 0);

    void SetChunkSize(Int chunkSize) { _chunkSize = chunkSize; }
    Int GetPosition() const { return _position; }

    [[nodiscard]] Result<Int> BytesAvailable() override;
    [[nodiscard]] Result<Int> ReadEOS(void* buffer, Int size) override;
    [[nodiscard]] Result<void> Close() override;

private:
    const UChar* _data;
    Int _size;
    Int _position = 0;
    Int _chunkSize;
    Bool _closed = false;
};

// Reads a file through the C runtime. The file is closed by Close or by the destructor.
class FileInputStream final : public EarlyInputStream
{
public:
    FileInputStream() = default;
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // Opens the file for reading; an IllegalArgumentError naming the path and the system's reason when it
    // cannot be opened (or it is a folder). A stream that is open already is closed first.
    [[nodiscard]] Result<void> Open(const Char* path);
    Bool IsOpen() const { return _file != nullptr; }

    // The rest of the file: its size now minus the read position.
    [[nodiscard]] Result<Int> BytesAvailable() override;
    [[nodiscard]] Result<Int> ReadEOS(void* buffer, Int size) override;
    [[nodiscard]] Result<void> Close() override;

private:
    std::FILE* _file = nullptr;
};

} // namespace zelvo
