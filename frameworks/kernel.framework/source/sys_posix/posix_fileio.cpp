// The file-system operations of "file" Urls with POSIX calls.
#include "zelvo/posix_fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/posix_error.h"
#include "zelvo/posix_path.h"
#include "zelvo/posix_spawn.h"
#include "zelvo/systemerror.h"
#include "zelvo/uuid.h"

namespace zelvo
{

namespace
{

// 16 MiB (16 * 1048576 = 16777216 bytes) asked for in each round, which is also how often progress
// is reported when the kernel copies full pieces.
constexpr Int64 DEFAULT_COPY_CHUNK = Int64(16) << 20;

// Set through PosixFileIoHooks; null means that the system calls run without being intercepted.
std::atomic<PosixFileIoHooks::Hook> g_hook{nullptr};
// 0 or less selects DEFAULT_COPY_CHUNK; CopyBytes reads it once per copy, so a change does not
// affect a copy under way.
std::atomic<Int64> g_copyChunk{0};

// The hook's answer for the call (0: go on).
int HookFor(PosixFileIoHooks::CALL call, const Char* path)
{
    // Loaded once into a local, so a hook that is removed between the test and the call cannot
    // lead to a call through null.
    PosixFileIoHooks::Hook hook = g_hook.load(std::memory_order_acquire);
    return hook ? hook(call, path) : 0;
}

// Turns the errno into the matching Windows code first, so the cause carries the same code space
// as the rest of the SystemErrors.
Error SystemCause(const SourceLocation& location, int errnoValue)
{
    return MakeSystemError(location, Int64(WindowsErrorFromErrno(errnoValue)));
}

// A failed system call on the Url: the IoError without a message, the SystemError as its cause.
Error SysFailure(const SourceLocation& location, const Url& url, int errnoValue)
{
    return CreateIoErrorWithCause(location, url, SystemCause(location, errnoValue));
}

Error SysFailure(const SourceLocation& location, const Url& url, const Char* message, int errnoValue)
{
    return IoErrorWithUrl(location, url, message, SystemCause(location, errnoValue));
}

// "<text> @." with the Url's text for "@".
Error SysFailureNaming(const SourceLocation& location, const Url& url, const Char* text, const Url& named,
                       int errnoValue)
{
    // Failed appends are ignored on purpose of the result: a shortened message still goes out with
    // the Url and the cause intact.
    String message = StringFromCString(text);
    (void)message.Append(named.GetUrl());
    (void)message.AppendUtf8(".");
    return IoErrorWithUrl(location, url, message, SystemCause(location, errnoValue));
}

// Checked before the conversion to a system path, so that a Url of another scheme is refused with
// a message of its own.
Result<void> RequireFileScheme(const Url& url)
{
    if (url.GetScheme() == URL_SCHEME_FILE)
        return OK;
    return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Url is not URLSCHEME_FILESYSTEM.");
}

// The system path of a "file" Url (file only).
Result<void> FilePath(const Url& url, BaseArray<Char>& path)
{
    Result<void> scheme = RequireFileScheme(url);
    if (!scheme)
        return scheme;
    return PrivateToSystemPath(url, path);
}

// The system path of a "file" Url and its status (lstat, or stat with follow); the system failure otherwise.
Result<void> FileStatus(const Url& url, Bool follow, BaseArray<Char>& path, struct stat& info)
{
    // On success path holds the zero-terminated system path, so callers can go on to use it for
    // chmod and the like.
    Result<void> made = FilePath(url, path);
    if (!made)
        return made;
    if ((follow ? ::stat(path.GetFirst(), &info) : ::lstat(path.GetFirst(), &info)) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    return OK;
}

// The system paths of a source and a destination.
Result<void> BothPaths(const Url& source, const Url& destination, BaseArray<Char>& sourcePath,
                       BaseArray<Char>& destinationPath)
{
    Result<void> made = PrivateToSystemPath(source, sourcePath);
    if (!made)
        return made;
    return PrivateToSystemPath(destination, destinationPath);
}

// Pairs one attribute with one permission bit.
struct ModeBit
{
    IOATTRIBUTES attribute;
    mode_t mode;
};
// SysGetAttributes and SysSetAttributes both walk this table, so what one reports the other can
// set.
constexpr ModeBit MODE_BITS[] = {
    {IOATTRIBUTES::OWNER_R, S_IRUSR},  {IOATTRIBUTES::OWNER_W, S_IWUSR},  {IOATTRIBUTES::OWNER_X, S_IXUSR},
    {IOATTRIBUTES::GROUP_R, S_IRGRP},  {IOATTRIBUTES::GROUP_W, S_IWGRP},  {IOATTRIBUTES::GROUP_X, S_IXGRP},
    {IOATTRIBUTES::PUBLIC_R, S_IROTH}, {IOATTRIBUTES::PUBLIC_W, S_IWOTH}, {IOATTRIBUTES::PUBLIC_X, S_IXOTH},
};

// Owns a descriptor and closes it on every way out. Copying is disabled because two owners would
// close the same number twice, and by then it could belong to another file.
class FileDescriptor
{
public:
    // Accepts the -1 of a failed open, so callers can wrap the call directly and test Get()
    // afterwards.
    explicit FileDescriptor(int fd = -1) : _fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Close(); }
    // Lends the descriptor; the object still closes it.
    int Get() const { return _fd; }
    // The errno of close (0 when it succeeded or nothing was open).
    int Close()
    {
        if (_fd < 0)
            return 0;
        const int result = ::close(_fd);
        // Forgotten even when close fails, since Linux has released the number by then and a
        // second close could hit a descriptor opened meanwhile.
        _fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int _fd;
};

// A hooked failure is stored in errno and answered with -1, so callers handle it just like a
// failed open. Every descriptor is opened close-on-exec, which keeps it out of the programs
// started by this file.
int OpenWithHook(const Char* path, int flags, mode_t mode)
{
    const int hooked = HookFor(PosixFileIoHooks::CALL::OPEN, path);
    if (hooked != 0)
    {
        errno = hooked;
        return -1;
    }
    return ::open(path, flags | O_CLOEXEC, mode);
}

// rename without replacing an existing destination; where the file system lacks RENAME_NOREPLACE, link and
// unlink for files, else a check and rename (which another process may race).
int RenameNoReplace(const Char* source, const Char* destination)
{
    // The result is an errno value, 0 for success, rather than -1 with errno set; the hook's
    // answer can therefore be passed on directly.
    const int hooked = HookFor(PosixFileIoHooks::CALL::RENAME, source);
    if (hooked != 0)
        return hooked;
    if (::renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0)
        return 0;
    // These two can mean that the flag is not supported, so the fallback is tried. Other errors
    // are final, among them EEXIST for a taken destination and EXDEV, on which MoveEntry relies to
    // start a copy.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat info;
    if (::lstat(source, &info) != 0)
        return errno;
    // link fails with EEXIST when the destination exists, so files keep the no-replace rule
    // without a separate check. Folders cannot be hard-linked and need the path below.
    if (!S_ISDIR(info.st_mode))
    {
        if (::link(source, destination) != 0)
            return errno;
        if (::unlink(source) != 0)
        {
            // Saved first because the unlink that takes back the new link may change errno.
            const int error = errno;
            (void)::unlink(destination);
            return error;
        }
        return 0;
    }
    // lstat rather than stat, so a dangling link at the destination also counts as existing.
    if (::lstat(destination, &info) == 0)
        return EEXIST;
    return ::rename(source, destination) == 0 ? 0 : errno;
}

// Whether both name one file (device and inode); false when either cannot be examined.
Bool IsSameFile(const Char* a, const Char* b)
{
    // stat follows links, so a link and its target count as one file, as do two hard links.
    struct stat first;
    struct stat second;
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Copies the bytes of in to out: copy_file_range in pieces, read and write where the kernel cannot.
int CopyBytes(int in, int out, Int64 size, const Char* sourcePath, const CopyProgressDelegate& progress)
{
    // Returns 0 or an errno value. Both descriptors must stand at the position where copying is to
    // start; size serves the progress reports and does not bound the copy.
    const Int64 configured = g_copyChunk.load(std::memory_order_relaxed);
    const Int64 chunk = configured > 0 ? configured : DEFAULT_COPY_CHUNK;
    Bool useRange = true;
    Int64 copied = 0;
    static constexpr Int BUFFER_SIZE = 1 << 16;
    Char* buffer = nullptr;
    int error = 0;
    for (;;)
    {
        const int hooked = HookFor(PosixFileIoHooks::CALL::COPY_CHUNK, sourcePath);
        if (hooked != 0)
        {
            error = hooked;
            break;
        }
        ssize_t done = -1;
        if (useRange)
        {
            // Null offsets make the call advance the descriptors' own positions, so read and write
            // can take over at the right place if a later round has to switch.
            done = ::copy_file_range(in, nullptr, out, nullptr, size_t(chunk), 0);
            // These errors say that this pair of files cannot be copied inside the kernel. The
            // switch holds for the rest of the copy, and the same round goes on with read below.
            if (done < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS))
                useRange = false;
            else if (done < 0)
            {
                error = errno;
                break;
            }
        }
        if (!useRange)
        {
            if (!buffer)
            {
                // Made only when the fallback is needed, and once per copy; the delete after the
                // loop is reached by each exit from it.
                buffer = new (std::nothrow) Char[BUFFER_SIZE];
                if (!buffer)
                {
                    error = ENOMEM;
                    break;
                }
            }
            // The smaller of the two limits: the default chunk gives 65536 bytes a round, a
            // configured chunk of 4096 gives 4096.
            const size_t want = size_t(chunk < BUFFER_SIZE ? chunk : BUFFER_SIZE);
            done = ::read(in, buffer, want);
            if (done < 0)
            {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            // write may take fewer bytes than offered, so it is repeated from where it stopped
            // until the whole block is out.
            for (ssize_t written = 0; written < done;)
            {
                const ssize_t step = ::write(out, buffer + written, size_t(done - written));
                if (step < 0)
                {
                    if (errno == EINTR)
                        continue;
                    error = errno;
                    break;
                }
                written += step;
            }
            // The break inside the write loop leaves that loop alone; this one ends the copy.
            if (error != 0)
                break;
        }
        // The end is where the source yields nothing more, not where size says, so a file that
        // grew since it was examined is copied to its current end.
        if (done == 0)
            break;
        copied += Int64(done);
        // The total is never reported below the amount copied: with a size of 100 and 150 bytes
        // copied, the delegate gets 150 of 150.
        if (!progress.IsEmpty())
            progress(copied, size > copied ? size : copied);
    }
    delete[] buffer;
    // An empty source ends in the first round without a report, so the delegate gets this single
    // one.
    if (error == 0 && copied == 0 && !progress.IsEmpty())
        progress(0, 0);
    return error;
}

// The name of the sibling temporary file of path: ".<name>.<UUID>.tmp" beside it.
Result<void> TemporarySibling(const BaseArray<Char>& path, BaseArray<Char>& temporary)
{
    // The UUID keeps copies running at the same time apart. The file sits in the destination's
    // folder so that the final rename stays within one file system: "/d/b.txt" gives
    // "/d/.b.txt.<UUID>.tmp".
    Result<String> uuid = Uuid::CreateUuidString();
    if (!uuid)
        return uuid.GetError();
    BaseArray<Char> uuidBytes;
    Result<void> text = uuid.GetValue().GetCString(uuidBytes);
    if (!text)
        return text;
    const Char* whole = path.GetFirst();
    const Char* slash = std::strrchr(whole, '/');
    const Char* name = slash ? slash + 1 : whole;
    temporary.Flush();
    // Once an append fails, the short-circuit skips the later ones, so one test at the end is
    // enough.
    Bool ok = true;
    for (const Char* p = whole; p < name; ++p)
        ok = ok && temporary.Append(*p);
    ok = ok && temporary.Append('.');
    for (const Char* p = name; *p; ++p)
        ok = ok && temporary.Append(*p);
    ok = ok && temporary.Append('.');
    for (Int i = 0; i < uuidBytes.GetCount() && uuidBytes[i] != 0; ++i)
        ok = ok && temporary.Append(uuidBytes[i]);
    for (const Char* p = ".tmp"; *p; ++p)
        ok = ok && temporary.Append(*p);
    ok = ok && temporary.Append(Char(0));
    if (!ok)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// The programs of the desktop operations: copies of the texts set by the test hook, null for the defaults.
std::mutex g_desktopProgramLock;
// Both pointers are guarded by g_desktopProgramLock and own memory from malloc, which
// SetDesktopPrograms frees.
Char* g_openProgram = nullptr;
Char* g_showProgram = nullptr;
constexpr Char DEFAULT_OPEN_PROGRAM[] = "xdg-open";
constexpr Char DEFAULT_SHOW_PROGRAM[] = "gdbus";

// Appends a block and adds no zero; callers that need one count it in.
Bool AppendBytes(BaseArray<Char>& array, const Char* bytes, Int count)
{
    return array.Insert(array.GetCount(), Block<const Char>(bytes, count));
}

// Returns null when memory runs out, which SetDesktopPrograms stores like an unset program, so the
// default is used.
Char* CopyText(const Char* text)
{
    const size_t length = std::strlen(text);
    Char* copy = static_cast<Char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

// Moves one entry (file, link or folder) to destination: a rename, across file systems a copy.
Result<void> MoveEntry(const Url& source, const Url& destination, const Char* sourcePath, const Char* destinationPath,
                       int& error)
{
    // Failures come back in two ways: an errno in error, which the caller wraps in its own
    // message, or a failed Result from a nested operation that already carries its text. Callers
    // must check both.
    error = RenameNoReplace(sourcePath, destinationPath);
    if (error != EXDEV)
        return OK;
    struct stat info;
    if (::lstat(sourcePath, &info) != 0)
    {
        error = errno;
        return OK;
    }
    // error still holds EXDEV, which would make the caller report a failure after a successful
    // copy.
    error = 0;
    if (S_ISDIR(info.st_mode))
    {
        // The folder is made first, then filled. SysMoveDirectoryContents calls back into this
        // function for each entry and deletes the source folder itself, so nothing is left to
        // unlink here.
        Result<void> made = SysCreateDirectory(destination);
        if (!made)
            return made;
        return SysMoveDirectoryContents(source, destination);
    }
    // A link is made again with the same target text rather than followed, so a relative target is
    // then read from the new folder.
    if (S_ISLNK(info.st_mode))
    {
        BaseArray<Char> target;
        // One byte more than the stated length, for the zero that readlink does not write and to
        // notice a link that has grown: for a target of 5 bytes, an answer of 6 means that it
        // changed, and EIO is reported.
        if (!target.Resize(Int(info.st_size) + 1))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        const ssize_t length = ::readlink(sourcePath, target.GetFirst(), size_t(info.st_size) + 1);
        if (length < 0 || length > info.st_size)
        {
            error = length < 0 ? errno : EIO;
            return OK;
        }
        target[Int(length)] = 0;
        if (::symlink(target.GetFirst(), destinationPath) != 0)
        {
            error = errno;
            return OK;
        }
    }
    else
    {
        // Without overwrite, so an existing destination makes the copy fail and stays as it is,
        // matching the no-replace rename tried first.
        Result<void> copied = SysCopyFile(source, destination, false, false, CopyProgressDelegate());
        if (!copied)
            return copied;
    }
    // The source goes last, once its copy is complete. If it cannot be removed, the copy is taken
    // back so that the entry does not exist twice.
    if (::unlink(sourcePath) != 0)
    {
        error = errno;
        (void)::unlink(destinationPath);
    }
    return OK;
}

} // namespace

namespace PosixFileIoHooks
{
// The release store pairs with the acquire load in HookFor, so a thread that sees the hook also
// sees what was written before it was set.
void SetHook(Hook hook)
{
    g_hook.store(hook, std::memory_order_release);
}
void SetCopyChunkSize(Int64 size)
{
    g_copyChunk.store(size, std::memory_order_relaxed);
}
// Null restores a default. The texts are copied, so the caller's strings need not live on.
void SetDesktopPrograms(const Char* open, const Char* show)
{
    Char* openCopy = open ? CopyText(open) : nullptr;
    Char* showCopy = show ? CopyText(show) : nullptr;
    Char* previousOpen;
    Char* previousShow;
    {
        // Only the pointers are swapped under the lock. The old texts can be freed after it
        // because DesktopProgram copies the text while holding the lock and keeps no pointer.
        std::lock_guard<std::mutex> guard(g_desktopProgramLock);
        previousOpen = g_openProgram;
        previousShow = g_showProgram;
        g_openProgram = openCopy;
        g_showProgram = showCopy;
    }
    std::free(previousOpen);
    std::free(previousShow);
}
} // namespace PosixFileIoHooks

// On success bytes is zero-terminated and its count includes that zero, so GetFirst() can go
// straight to a system call and path[0] exists even for an empty path.
Result<void> PrivateToSystemPath(const Url& url, BaseArray<Char>& bytes)
{
    bytes.Flush();
    Result<String> path = url.GetSystemPath();
    if (!path)
        return path.GetError();
    Result<void> text = path.GetValue().GetCString(bytes);
    if (!text)
        return text;
    // A zero inside would make the system call name another file.
    if (std::memchr(bytes.GetFirst(), 0, size_t(bytes.GetCount())) != nullptr)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Illegal character U+0000 in name.");
    // Added after the search for a zero, which would otherwise find this one and refuse every
    // name.
    if (!bytes.Append(Char(0)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// Examines the entry itself, so a link answers LINK whatever it points to, even when its target is
// gone.
Result<IODETECT> SysDetect(const Url& url)
{
    BaseArray<Char> path;
    struct stat info;
    Result<void> examined = FileStatus(url, false, path, info);
    if (!examined)
        return examined.GetError();
    if (S_ISLNK(info.st_mode))
        return IODETECT::LINK;
    if (S_ISDIR(info.st_mode))
        return IODETECT::DIRECTORY;
    // A device, pipe or socket is no file: callers that delete what answers FILE must never unlink one.
    return S_ISREG(info.st_mode) ? IODETECT::FILE : IODETECT::UNKNOWN;
}

// Derived from the entry's own mode without following a link: 0444 gives READONLY and the three
// read attributes, 0644 gives those three and OWNER_W.
Result<IOATTRIBUTES> SysGetAttributes(const Url& url)
{
    BaseArray<Char> path;
    struct stat info;
    Result<void> examined = FileStatus(url, false, path, info);
    if (!examined)
        return examined.GetError();
    IOATTRIBUTES attributes = IOATTRIBUTES::NONE;
    if ((info.st_mode & S_IWUSR) == 0)
        attributes = attributes | IOATTRIBUTES::READONLY;
    // POSIX has no hidden flag; a leading dot in the name stands for it.
    const String name = url.GetName();
    if (name.IsPopulated() && name.GetChar(0) == U'.')
        attributes = attributes | IOATTRIBUTES::HIDDEN;
    for (const ModeBit& bit : MODE_BITS)
    {
        if (info.st_mode & bit.mode)
            attributes = attributes | bit.attribute;
    }
    return attributes;
}

Result<void> SysSetAttributes(const Url& url, IOATTRIBUTES values, IOATTRIBUTES mask)
{
    BaseArray<Char> path;
    struct stat info;
    // Links are followed here because chmod follows them too; the mode compared and the mode
    // changed must belong to the same file.
    Result<void> examined = FileStatus(url, true, path, info);
    if (!examined)
        return examined;
    // Keeps the set-user-ID, set-group-ID and sticky bits, which the chmod below would clear
    // otherwise.
    mode_t mode = info.st_mode & 07777;
    // Setting READONLY takes the write bit from everyone, clearing it gives it back to the owner
    // alone: 0666 becomes 0444 and then 0644.
    if (HasAny(mask, IOATTRIBUTES::READONLY))
    {
        if (HasAny(values, IOATTRIBUTES::READONLY))
            mode &= mode_t(~(S_IWUSR | S_IWGRP | S_IWOTH));
        else
            mode |= S_IWUSR;
    }
    // Runs after READONLY, so a permission named in the mask has the last word. Attributes outside
    // the mask keep their state.
    for (const ModeBit& bit : MODE_BITS)
    {
        if (!HasAny(mask, bit.attribute))
            continue;
        if (HasAny(values, bit.attribute))
            mode |= bit.mode;
        else
            mode &= mode_t(~bit.mode);
    }
    // An unchanged mode skips the call, so such a request succeeds even for a user who may not
    // change the file.
    if (mode != (info.st_mode & 07777) && ::chmod(path.GetFirst(), mode) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    return OK;
}

Result<UniversalDateTime> SysGetTime(const Url& url, IOTIMEMODE mode)
{
    BaseArray<Char> path;
    Result<void> made = FilePath(url, path);
    if (!made)
        return made.GetError();
    // statx is used because plain stat has no creation time. Links are followed, and the result is
    // in whole seconds.
    struct statx info;
    if (::statx(AT_FDCWD, path.GetFirst(), 0, STATX_BTIME | STATX_MTIME | STATX_ATIME, &info) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    switch (mode)
    {
        case IOTIMEMODE::MODIFIED: return UniversalDateTime::FromUnixTimestamp(Int64(info.stx_mtime.tv_sec));
        case IOTIMEMODE::ACCESSED: return UniversalDateTime::FromUnixTimestamp(Int64(info.stx_atime.tv_sec));
        default: break;
    }
    // Not every file system records a creation time; the returned mask tells whether the field was
    // filled in, and without this test an unset value would pass for a date.
    if ((info.stx_mask & STATX_BTIME) == 0)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    return UniversalDateTime::FromUnixTimestamp(Int64(info.stx_btime.tv_sec));
}

Result<void> SysSetTime(const Url& url, IOTIMEMODE mode, UniversalDateTime time)
{
    BaseArray<Char> path;
    Result<void> made = FilePath(url, path);
    if (!made)
        return made;
    // The system offers no call to set a creation time, so only the two other stamps are accepted.
    if (mode != IOTIMEMODE::MODIFIED && mode != IOTIMEMODE::ACCESSED)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    // utimensat expects the access time first and the modification time second. The one not asked
    // for is marked UTIME_OMIT, which keeps it and makes its tv_sec irrelevant.
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    struct timespec& slot = times[mode == IOTIMEMODE::ACCESSED ? 0 : 1];
    slot.tv_sec = time_t(Int64(time._timestamp));
    slot.tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.GetFirst(), times, 0) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    return OK;
}

Result<void> SysDelete(const Url& url, Bool removeWriteProtection)
{
    BaseArray<Char> path;
    Result<void> made = FilePath(url, path);
    if (!made)
        return made;
    const Char* name = path.GetFirst();
    struct stat info;
    // lstat, so that a link is deleted itself and its target is left alone.
    if (::lstat(name, &info) != 0)
    {
        const int error = errno;
        if (error == ENOENT)
            return SysFailure(ZELVO_SOURCE_LOCATION, url, "Could not delete file: File not found.", error);
        return SysFailure(ZELVO_SOURCE_LOCATION, url, error);
    }
    if (S_ISDIR(info.st_mode))
    {
        // rmdir removes empty folders only; a folder with contents fails and is not emptied here.
        if (::rmdir(name) == 0)
            return OK;
        if (!removeWriteProtection)
            return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
        // With removeWriteProtection the folder gets its owner's write bit and one more attempt.
        Result<void> writable = SysSetAttributes(url, IOATTRIBUTES::NONE, IOATTRIBUTES::READONLY);
        if (!writable)
            return writable;
        if (::rmdir(name) == 0)
            return OK;
        return SysFailure(ZELVO_SOURCE_LOCATION, url, "RemoveDirectoryW failed.", errno);
    }
    // A file without the owner's write bit counts as write-protected, as on systems with a read-only attribute.
    const Bool protectedFile = !S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
    if (protectedFile && !removeWriteProtection)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, "Could not delete file: Access denied.", EACCES);
    // The result is ignored because unlink depends on the rights of the containing folder, not on
    // the file's mode; whether the file goes is decided by the unlink below.
    if (protectedFile)
        (void)::chmod(name, (info.st_mode & 07777) | S_IWUSR);
    if (::unlink(name) == 0)
        return OK;
    // Kept in a local because several tests and the building of the error follow. ENOENT is
    // possible even after the lstat above, when another process was faster.
    const int error = errno;
    if (error == ENOENT)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, "Could not delete file: File not found.", error);
    if (removeWriteProtection)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, error);
    if (error == EACCES || error == EPERM)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, "Could not delete file: Access denied.", error);
    return SysFailure(ZELVO_SOURCE_LOCATION, url, "DeleteFileW failed.", error);
}

Result<void> SysCreateDirectory(const Url& url)
{
    BaseArray<Char> path;
    Result<void> made = FilePath(url, path);
    if (!made)
        return made;
    // The process's umask takes bits away from 0777. An existing entry of that name is a failure
    // (EEXIST), and missing parent folders are not made.
    if (::mkdir(path.GetFirst(), 0777) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, "SysCreateDirectory failed.", errno);
    return OK;
}

Result<void> SysCopyFile(const Url& source, const Url& destination, Bool overwrite, Bool removeWriteProtection,
                         const CopyProgressDelegate& progress)
{
    BaseArray<Char> sourcePath;
    BaseArray<Char> destinationPath;
    Result<void> made = BothPaths(source, destination, sourcePath, destinationPath);
    if (!made)
        return made;
    const auto failure = [&](int error) {
        return SysFailureNaming(ZELVO_SOURCE_LOCATION, destination, "Could not copy file ", source, error);
    };
    // The open comes before the checks, so that fstat below describes the very file being read
    // even if the name is replaced meanwhile.
    FileDescriptor in(OpenWithHook(sourcePath.GetFirst(), O_RDONLY, 0));
    if (in.Get() < 0)
        return failure(errno);
    struct stat info;
    if (::fstat(in.Get(), &info) != 0)
        return failure(errno);
    // Opening a folder for reading succeeds, so it has to be refused explicitly.
    if (S_ISDIR(info.st_mode))
        return failure(EISDIR);
    // Onto itself (a link, another spelling or a hard link): nothing to do, and nothing may be truncated.
    struct stat existing;
    const Bool exists = ::stat(destinationPath.GetFirst(), &existing) == 0;
    if (exists && existing.st_dev == info.st_dev && existing.st_ino == info.st_ino)
        return OK;
    BaseArray<Char> temporary;
    // When overwriting, the data goes to a temporary sibling that replaces the destination at the
    // end; until then the old file stays whole, also when the copy fails.
    if (overwrite)
    {
        Result<void> named = TemporarySibling(destinationPath, temporary);
        if (!named)
            return named;
    }
    const Char* target = overwrite ? temporary.GetFirst() : destinationPath.GetFirst();
    // O_EXCL makes an existing destination fail with EEXIST when overwrite is off, and ensures
    // that a later cleanup removes a file created here. Only the owner has access until the final
    // mode is set.
    FileDescriptor out(OpenWithHook(target, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    if (out.Get() < 0)
        return failure(errno);
    int error = CopyBytes(in.Get(), out.Get(), Int64(info.st_size), sourcePath.GetFirst(), progress);
    if (error == 0)
    {
        // Mode and times are set after the data, since writing would move the modification time
        // again.
        mode_t mode = info.st_mode & 07777;
        if (removeWriteProtection)
            mode |= S_IWUSR;
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (::fchmod(out.Get(), mode) != 0 || ::futimens(out.Get(), times) != 0)
            error = errno;
    }
    // Closed explicitly because some file systems report a failed write only now; the destructor
    // would drop that error. An earlier error takes precedence.
    const int closed = out.Close();
    if (error == 0)
        error = closed;
    if (error == 0 && overwrite)
    {
        // rename replaces the destination in one step, so other processes see either the old file
        // or the complete new one.
        const int hooked = HookFor(PosixFileIoHooks::CALL::RENAME, target);
        if (hooked != 0)
            error = hooked;
        else if (::rename(target, destinationPath.GetFirst()) != 0)
            error = errno;
    }
    if (error != 0)
    {
        (void)::unlink(target);
        return failure(error);
    }
    return OK;
}

// Climbs one folder at a time and returns the last Url whose parent is not empty-handed, that is,
// the one for which GetDirectory gives an empty Url.
Url SysGetRootUrl(const Url& url)
{
    Url root = url;
    for (;;)
    {
        Url parent = root.GetDirectory();
        if (parent.IsEmpty())
            return root;
        root = parent;
    }
}

Result<void> SysMoveFile(const Url& source, const Url& destination)
{
    BaseArray<Char> sourcePath;
    BaseArray<Char> destinationPath;
    Result<void> made = BothPaths(source, destination, sourcePath, destinationPath);
    if (!made)
        return made;
    const auto failure = [&](int error) {
        return SysFailureNaming(ZELVO_SOURCE_LOCATION, destination, "Could not move file ", source, error);
    };
    // Describes the entry itself, so a link to a folder is moved as a link and does not enter the
    // folder branch.
    struct stat info;
    if (::lstat(sourcePath.GetFirst(), &info) != 0)
        return failure(errno);
    if (IsSameFile(sourcePath.GetFirst(), destinationPath.GetFirst()))
        return OK;
    if (S_ISDIR(info.st_mode))
    {
        // Another file system: the folder is made there and its contents moved one by one.
        BaseArray<Char> parentPath;
        struct stat parent;
        // Device numbers are compared on the destination's parent because the destination need not
        // exist yet. If the parent cannot be examined, MoveEntry runs and reports the reason; it
        // also handles an EXDEV that this comparison misses.
        if (PrivateToSystemPath(destination.GetDirectory(), parentPath) && ::stat(parentPath.GetFirst(), &parent) == 0 &&
            parent.st_dev != info.st_dev)
        {
            Result<void> created = SysCreateDirectory(destination);
            if (!created)
                return created;
            return SysMoveDirectoryContents(source, destination);
        }
    }
    int error = 0;
    Result<void> moved = MoveEntry(source, destination, sourcePath.GetFirst(), destinationPath.GetFirst(), error);
    if (!moved)
        return moved;
    // An errno gets this function's message naming the source; a failed Result was returned above
    // with its own.
    if (error != 0)
        return failure(error);
    return OK;
}

// Moves the entries one by one into the existing folder destination, then deletes source. It stops
// at the first failure: entries already moved stay at the destination, the rest stay in the
// source.
Result<void> SysMoveDirectoryContents(const Url& source, const Url& destination)
{
    BaseArray<Char> sourcePath;
    BaseArray<Char> destinationPath;
    Result<void> made = BothPaths(source, destination, sourcePath, destinationPath);
    if (!made)
        return made;
    const auto failure = [&](int error) {
        return SysFailureNaming(ZELVO_SOURCE_LOCATION, destination, "Could not move directory ", source, error);
    };
    DIR* directory = ::opendir(sourcePath.GetFirst());
    if (!directory)
        return failure(errno);
    Result<void> result = OK;
    for (;;)
    {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so errno is cleared before each call to tell the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(directory);
        if (!entry)
        {
            if (errno != 0)
                result = failure(errno);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // A name that cannot become a String cannot be put into a Url either, so the move stops
        // with EILSEQ instead of leaving the entry behind unnoticed.
        Result<String> name = StringFromSystemBytes(entry->d_name, -1);
        if (!name)
        {
            result = failure(EILSEQ);
            break;
        }
        Url from = source;
        Url to = destination;
        // Each stage runs only if the one before succeeded, so step ends up holding the first
        // failure and MoveEntry never sees a half-made path.
        Result<void> step = from.Append(name.GetValue());
        if (step)
            step = to.Append(name.GetValue());
        BaseArray<Char> fromPath;
        BaseArray<Char> toPath;
        if (step)
            step = PrivateToSystemPath(from, fromPath);
        if (step)
            step = PrivateToSystemPath(to, toPath);
        int error = 0;
        if (step)
            step = MoveEntry(from, to, fromPath.GetFirst(), toPath.GetFirst(), error);
        if (!step)
        {
            result = step;
            break;
        }
        if (error != 0)
        {
            result = failure(error);
            break;
        }
    }
    ::closedir(directory);
    // After a failure the source folder must stay, since it still holds entries.
    if (!result)
        return result;
    // Every entry has gone: the folder is empty.
    return SysDelete(source, true);
}

// Unlike SysMoveFile, this never copies: a destination on another file system is reported as a
// failure.
Result<void> SysRename(const Url& source, const Url& destination)
{
    BaseArray<Char> sourcePath;
    BaseArray<Char> destinationPath;
    Result<void> made = BothPaths(source, destination, sourcePath, destinationPath);
    if (!made)
        return made;
    if (IsSameFile(sourcePath.GetFirst(), destinationPath.GetFirst()))
        return OK;
    const int error = RenameNoReplace(sourcePath.GetFirst(), destinationPath.GetFirst());
    if (error != 0)
        return CreateIoErrorWithCause(ZELVO_SOURCE_LOCATION, destination, CreateErrnoError(ZELVO_SOURCE_LOCATION, error));
    return OK;
}

Result<void> SysGetFreeVolumeSpace(const Url& url, Int64& available, Int64& total)
{
    BaseArray<Char> path;
    Result<void> made = PrivateToSystemPath(url, path);
    if (!made)
        return made;
    struct statvfs info;
    if (::statvfs(path.GetFirst(), &info) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    // f_bavail counts the blocks open to ordinary users, without the reserve for root. Both counts
    // are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    available = Int64(info.f_bavail) * Int64(info.f_frsize);
    total = Int64(info.f_blocks) * Int64(info.f_frsize);
    return OK;
}

Result<void> SysGetVolumeCaseFlags(const Url& url, Bool& caseSensitive, Bool& casePreserving)
{
    BaseArray<Char> path;
    Result<void> made = PrivateToSystemPath(url, path);
    if (!made)
        return made;
    struct statfs info;
    if (::statfs(path.GetFirst(), &info) != 0)
        return SysFailure(ZELVO_SOURCE_LOCATION, url, errno);
    // vfat, exfat, cifs and smb2 compare names without case and keep it; the others compare and keep it.
    switch (UInt64(info.f_type))
    {
        case 0x4d44:
        case 0x2011BAB0:
        case 0xFF534D42:
        case 0xFE534D42:
            caseSensitive = false;
            casePreserving = true;
            break;
        default:
            caseSensitive = true;
            casePreserving = true;
            break;
    }
    return OK;
}

// Works on the Url's text alone and leaves a path without a lower-case letter and colon in front
// unchanged: "c:/x" becomes "C:/x", "/c/x" stays.
Result<void> SysUpperCaseDriveLetter(Url& url)
{
    const String& path = url.GetPath();
    if (path.GetLength() < 2 || path.GetChar(1) != U':')
        return OK;
    const Utf32Char first = path.GetChar(0);
    if (first < U'a' || first > U'z')
        return OK;
    String changed = path;
    changed.SetChar(0, Utf32Char(first - U'a' + U'A'));
    return url.SetPath(changed, false);
}

// ---------------------------------------------------------------------------------------------------------
// The desktop's programs
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A copy of the program name the desktop operation runs (zero-terminated).
Result<void> DesktopProgram(Bool show, BaseArray<Char>& name)
{
    // Held until the text has been copied, because SetDesktopPrograms may free the original right
    // after.
    std::lock_guard<std::mutex> guard(g_desktopProgramLock);
    const Char* set = show ? g_showProgram : g_openProgram;
    const Char* text = set ? set : show ? DEFAULT_SHOW_PROGRAM : DEFAULT_OPEN_PROGRAM;
    name.Flush();
    // The count includes the final zero, so name can be passed as a program argument.
    if (!AppendBytes(name, text, Int(std::strlen(text)) + 1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// 0 when the program ran and ended with status 0; otherwise its status, or the errno that kept it from starting.
Int64 RunForCode(Block<const Char* const> arguments)
{
    Result<Int32> ran = RunProgram(arguments);
    if (!ran)
    {
        const Int64 code = GetErrorObjectCode(ran.GetError());
        // A failure whose error carries code 0 would look like success to the callers, so it
        // becomes -1.
        return code != 0 ? code : Int64(-1);
    }
    return Int64(ran.GetValue());
}

// "<operation> returned with error code <code>." with the Url, no cause.
Error DesktopFailure(const SourceLocation& location, const Url& url, const Char* operation, Int64 code)
{
    // The code is part of the text because no cause is attached. If the text cannot be completed,
    // that failure is returned in its place.
    String message = StringFromCString(operation);
    Result<void> made = message.AppendUtf8(" returned with error code ");
    if (made)
        made = message.Append(String::IntToString(code));
    if (made)
        made = message.AppendUtf8(".");
    if (!made)
        return made.GetError();
    return IoErrorWithUrl(location, url, message);
}

// A path argument no program reads as an option: one beginning with "-" gets "./" in front.
Result<void> PathArgument(const Url& url, BaseArray<Char>& path)
{
    Result<void> made = PrivateToSystemPath(url, path);
    // A Url can yield a relative path such as "-x", which a program would take for an option;
    // "./-x" names the same file.
    if (!made || path[0] != '-')
        return made;
    if (!path.Insert(0, Block<const Char>("./", 2)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// The GVariant text of a one-element string array holding the "file" URI of an absolute system path: every byte
// but the unreserved ones and "/" percent-encoded, so that no quote or backslash is left to escape.
Result<void> FileUriArrayText(const BaseArray<Char>& path, BaseArray<Char>& text)
{
    static constexpr Char HEX[] = "0123456789ABCDEF";
    text.Flush();
    Bool ok = AppendBytes(text, "['file://", 9);
    for (Int i = 0; ok && i < path.GetCount() && path[i] != 0; ++i)
    {
        // Unsigned, so that bytes from 0x80 up give digit indexes between 8 and 15 instead of
        // negative ones.
        const UChar c = UChar(path[i]);
        const Bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            ok = text.Append(Char(c));
        else
            ok = text.Append('%') && text.Append(HEX[c >> 4]) && text.Append(HEX[c & 15]);
    }
    // The count of 3 includes the final zero, which makes text usable as a program argument.
    ok = ok && AppendBytes(text, "']", 3);
    if (!ok)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

} // namespace

Result<void> SysOpenFileInFinder(const Url& url)
{
    BaseArray<Char> path;
    Result<void> made = PathArgument(url, path);
    BaseArray<Char> program;
    if (made)
        made = DesktopProgram(false, program);
    if (!made)
        return made;
    // The array points into path and program, so both must live until the program has ended.
    const Char* const arguments[] = {program.GetFirst(), path.GetFirst()};
    const Int64 code = RunForCode(arguments);
    if (code != 0)
        return DesktopFailure(ZELVO_SOURCE_LOCATION, url, "SysOpenFileInFinder", code);
    return OK;
}

Result<void> SysShowInFinder(const Url& url)
{
    BaseArray<Char> path;
    // The plain path is enough here because it becomes part of a URI and cannot be read as an
    // option; the fallback below uses PathArgument.
    Result<void> made = PrivateToSystemPath(url, path);
    BaseArray<Char> show;
    BaseArray<Char> open;
    BaseArray<Char> items;
    if (made)
        made = DesktopProgram(true, show);
    if (made)
        made = DesktopProgram(false, open);
    if (made)
    {
        // ShowItems wants an absolute URI; a relative system path is taken from the working folder.
        if (path[0] != '/')
        {
            // realpath allocates its result, which is freed once the bytes are copied into path.
            // When it fails, path is left unchanged.
            Char* absolute = ::realpath(path.GetFirst(), nullptr);
            if (absolute)
            {
                path.Flush();
                if (!AppendBytes(path, absolute, Int(std::strlen(absolute)) + 1))
                    made = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                std::free(absolute);
            }
        }
    }
    if (made)
        made = FileUriArrayText(path, items);
    if (!made)
        return made;
    const Char* const call[] = {show.GetFirst(),
                                "call",
                                "--session",
                                "--dest",
                                "org.freedesktop.FileManager1",
                                "--object-path",
                                "/org/freedesktop/FileManager1",
                                "--method",
                                "org.freedesktop.FileManager1.ShowItems",
                                items.GetFirst(),
                                ""};
    // Any failure leads to the fallback, whether the program is missing, could not start or ended
    // with another status.
    Int64 code = RunForCode(call);
    if (code == 0)
        return OK;
    // No file manager on the bus: the folder is opened instead.
    BaseArray<Char> folder;
    made = PathArgument(url.GetDirectory(), folder);
    if (!made)
    {
        // If the parent Url gives no path, the folder is cut from the system path: "/a/b" gives
        // "/a", "/a" gives "/", and a name without a slash gives ".".
        const Char* slash = std::strrchr(path.GetFirst(), '/');
        folder.Flush();
        const Int length = slash == nullptr ? 0 : slash == path.GetFirst() ? 1 : Int(slash - path.GetFirst());
        const Bool ok = length > 0 ? AppendBytes(folder, path.GetFirst(), length) : AppendBytes(folder, ".", 1);
        if (!ok || !folder.Append(Char(0)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    const Char* const fallback[] = {open.GetFirst(), folder.GetFirst()};
    code = RunForCode(fallback);
    if (code != 0)
        return DesktopFailure(ZELVO_SOURCE_LOCATION, url, "SysShowInFinder", code);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Links and shortcuts
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A shortcut is read whole up to this size; its fields lie at the front, so a longer file is parsed from its
// first bytes.
constexpr Int SHORTCUT_READ_LIMIT = Int(1) << 20;

constexpr UChar SHELL_LINK_CLASS_ID[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Little-endian fields at offset, which the caller has checked to lie inside the data.
UInt32 ReadUInt32(const UChar* data, Int64 offset)
{
    // Put together byte by byte, so neither the alignment nor the machine's byte order matters: 78
    // 56 34 12 gives 0x12345678. The casts come before the shifts to keep the top byte out of a
    // sign bit.
    const UChar* p = data + offset;
    return UInt32(p[0]) | (UInt32(p[1]) << 8) | (UInt32(p[2]) << 16) | (UInt32(p[3]) << 24);
}

UInt32 ReadUInt16(const UChar* data, Int64 offset)
{
    const UChar* p = data + offset;
    return UInt32(p[0]) | (UInt32(p[1]) << 8);
}

// Whether a field of width bytes at offset lies inside size bytes.
Bool Fits(Int64 offset, Int64 width, Int64 size)
{
    // Subtracts instead of adding offset and width, so large values cannot overflow. With a size
    // of 80, four bytes at 76 fit and four bytes at 77 do not.
    return offset >= 0 && width >= 0 && offset <= size && width <= size - offset;
}

// Reads the regular file at path (no more than the limit) into bytes; false when it cannot be read.
Bool ReadShortcutBytes(const Char* path, BaseArray<UChar>& bytes)
{
    // Non-blocking, so that a FIFO of that name cannot hold the caller.
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info;
    // Checked on the open descriptor, so it holds for the file that is then read; folders, pipes
    // and devices are refused.
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const Int64 size = Int64(info.st_size) < SHORTCUT_READ_LIMIT ? Int64(info.st_size) : SHORTCUT_READ_LIMIT;
    if (!bytes.Resize(Int(size)))
        return false;
    // read may return less than asked, so it is repeated until the size is reached or the file
    // ends; an interrupted call is tried again.
    Int64 done = 0;
    while (done < size)
    {
        const ssize_t step = ::read(file.Get(), bytes.GetFirst() + done, size_t(size - done));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            break;
        done += Int64(step);
    }
    // A file that shrank while it was read is parsed as far as it was read.
    return bytes.Resize(Int(done));
}

// Sets target to the Url of an absolute POSIX path given as bytes; false when the bytes are no valid UTF-8, name no
// absolute path or make no Url.
Bool UrlOfAbsolutePath(const Char* bytes, Int count, Url& target)
{
    if (count <= 0 || bytes[0] != '/')
        return false;
    Result<Url> made = UrlFromSystemBytes(bytes, count);
    if (!made)
        return false;
    target = made.GetValue();
    return true;
}

// Whether url and its final path name different files by the volume's rule for names.
Bool DiffersFromFinalPath(const Url& url, const Url& finalPath)
{
    // If the volume cannot be queried, the comparison ignores case, so a mere difference in case
    // does not pass for a link.
    Bool caseSensitive = true;
    Bool casePreserving = true;
    if (SysGetVolumeCaseFlags(url, caseSensitive, casePreserving) && caseSensitive)
    {
        Url a = url;
        Url b = finalPath;
        // Without comparable Urls the answer is "no difference", and SysResolveLink goes on to the
        // shortcut check.
        if (!SysUpperCaseDriveLetter(a) || !SysUpperCaseDriveLetter(b))
            return false;
        return a.Compare(b, URLCOMPARE::DEFAULT) != COMPARERESULT::EQUAL;
    }
    const String first = url.GetUrl().ToLower();
    const String second = finalPath.GetUrl().ToLower();
    return !first.IsEqual(second);
}

} // namespace

// Walks from the fixed header over the optional list and the link information to the stored path.
// Each field is checked with Fits before it is read, and sums are kept in 64 bits so that sizes
// from the file cannot wrap them.
Result<String> ParseShortcutTarget(const Url& url, Block<const UChar> bytes)
{
    const UChar* data = bytes.GetFirst();
    const Int64 size = data ? Int64(bytes.GetCount()) : 0;
    const auto malformed = [&](const Char* message) { return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, message); };
    static constexpr Char TOO_SHORT[] = "file is too short to contain a link";
    // More than 20 bytes must be present, which covers the identifier compared below at bytes 4 to
    // 19.
    if (size <= 20)
        return malformed(TOO_SHORT);
    if (data[0] != 0x4C)
        return malformed("invalid magic byte");
    if (std::memcmp(data + 4, SHELL_LINK_CLASS_ID, sizeof(SHELL_LINK_CLASS_ID)) != 0)
        return malformed("unsupported version of the shortcut file format");
    if (!Fits(20, 4, size))
        return malformed(TOO_SHORT);
    const UInt32 flags = ReadUInt32(data, 20);
    if ((flags & 0x2) == 0)
        return malformed("shortcut does not link to a file or directory");
    // The link information follows the 76-byte header directly unless flag 0x1 announces a list in
    // between. The list starts with a 16-bit length that does not count itself: a length of 20
    // puts the link information at 78 + 20 = 98.
    Int64 linkInfo = 76;
    if (flags & 0x1)
    {
        if (!Fits(76, 2, size))
            return malformed(TOO_SHORT);
        linkInfo = 78 + Int64(ReadUInt16(data, 76));
    }
    if (!Fits(linkInfo + 4, 4, size))
        return malformed(TOO_SHORT);
    // Read as signed, so a size of 2 GiB or more turns negative and is refused instead of pointing
    // far past the data.
    const Int64 headerSize = Int64(Int32(ReadUInt32(data, linkInfo + 4)));
    if (headerSize < 0)
        return malformed("invalid link information in the shortcut");
    const Int64 volumeId = linkInfo + headerSize;
    if (!Fits(volumeId, 4, size))
        return malformed(TOO_SHORT);
    const Int64 volumeSize = Int64(Int32(ReadUInt32(data, volumeId)));
    if (volumeSize < 0)
        return malformed("invalid link information in the shortcut");
    // The path starts right behind the volume block: link information at 76 with a header size of
    // 28 puts that block at 104, and a block size of 17 puts the path at 121.
    const Int64 start = volumeId + volumeSize;
    if (!Fits(start, 1, size))
        return malformed(TOO_SHORT);
    // The search is bounded by the data, so a path without its final zero counts as a cut-off
    // file.
    const void* end = std::memchr(data + start, 0, size_t(size - start));
    if (end == nullptr)
        return malformed(TOO_SHORT);
    const Int64 length = static_cast<const UChar*>(end) - (data + start);
    if (length == 0)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, ZELVO_SOURCE_LOCATION,
                                              "no valid path is set in the shortcut");
    return StringFromSystemBytes(reinterpret_cast<const Char*>(data + start), Int(length));
}

// Tries the file system's links first, then the contents of a ".lnk" file. Answers true only when
// the target differs by the first way or was read by the second; otherwise target is url itself.
Bool SysResolveLink(const Url& url, Url& target)
{
    target = url;
    BaseArray<Char> path;
    if (!PrivateToSystemPath(url, path))
        return false;
    // Resolves links in each part of the path, so a file inside a linked folder also gets a new
    // target. It fails for missing files and broken links, and the shortcut check still follows.
    Char* finalPath = ::realpath(path.GetFirst(), nullptr);
    if (finalPath)
    {
        Url resolved;
        const Bool made = UrlOfAbsolutePath(finalPath, Int(std::strlen(finalPath)), resolved);
        std::free(finalPath);
        // A final path that no Url can name (not UTF-8) is not followed.
        if (!made)
            return false;
        // An unchanged path is not the end: a regular ".lnk" file resolves to itself and is
        // examined below.
        if (DiffersFromFinalPath(url, resolved))
        {
            target = resolved;
            return true;
        }
    }
    if (!url.CheckSuffix(StringFromCString("lnk")))
        return false;
    BaseArray<UChar> bytes;
    if (!ReadShortcutBytes(path.GetFirst(), bytes))
        return false;
    Result<String> shortcut = ParseShortcutTarget(url, Block<const UChar>(bytes.GetFirst(), bytes.GetCount()));
    if (!shortcut)
        return false;
    // Only an absolute POSIX path is followed; a drive path names nothing here.
    const String& text = shortcut.GetValue();
    // Filled separately, so that target keeps url when the text makes no path.
    Url made;
    // The first character exists because ParseShortcutTarget refuses an empty path.
    if (text.GetChar(0) != U'/' || !PosixSetSystemPath(made, text))
        return false;
    target = made;
    return true;
}

} // namespace zelvo
