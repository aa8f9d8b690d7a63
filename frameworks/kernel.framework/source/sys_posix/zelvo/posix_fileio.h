// The file-system operations under the file handler, done with POSIX calls on the system path of a "file" Url.
//
// Operations marked "file only" refuse any other scheme with the IoError "Url is not URLSCHEME_FILESYSTEM.".
// A failing system call is reported as an IoError carrying the Url and, as its cause, a SystemError holding the
// Windows code of errno (WindowsErrorFromErrno), unless an operation names another message or cause. The copy,
// move and rename operations report the destination Url. Nothing here keeps state between calls.
//
// The attributes follow the POSIX mode: READONLY is the absence of the owner's write bit, HIDDEN a name beginning
// with ".", ARCHIVE is never reported, and the nine permission bits map one to one (OWNER_R to S_IRUSR, ...,
// PUBLIC_X to S_IXOTH). Creation times are read from statx when the file system records them and cannot be set.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/ioconnection.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// The system path of the Url as zero-terminated UTF-8 (through the Url's GetSystemPath): the only way a Url
// reaches a system call. A path holding U+0000 is refused.
[[nodiscard]] Result<void> PrivateToSystemPath(const Url& url, BaseArray<Char>& bytes);

// LINK (a symbolic link, not followed), DIRECTORY, FILE (a regular file) or UNKNOWN (a device, pipe or socket)
// (file only). A name that cannot be examined is the system failure; the file connection reads a missing name
// (FILE_NOT_FOUND, PATH_NOT_FOUND) as NONEXISTENT and any other failure as ERRORSTATE.
[[nodiscard]] Result<IODETECT> SysDetect(const Url& url);
// READONLY, HIDDEN and the permission bits (file only).
[[nodiscard]] Result<IOATTRIBUTES> SysGetAttributes(const Url& url);
// Sets the attributes of mask as values says (file only): READONLY clears the three write bits or sets the
// owner's; the permission bits are set exactly; HIDDEN and ARCHIVE are ignored.
[[nodiscard]] Result<void> SysSetAttributes(const Url& url, IOATTRIBUTES values, IOATTRIBUTES mask);
// The time of the slot (file only; folders too). CREATED without a recorded birth time: FunctionNotImplementedError.
[[nodiscard]] Result<UniversalDateTime> SysGetTime(const Url& url, IOTIMEMODE mode);
// Sets the time of the slot, leaving the other one (file only). CREATED: FunctionNotImplementedError.
[[nodiscard]] Result<void> SysSetTime(const Url& url, IOTIMEMODE mode, UniversalDateTime time);
// Deletes a file or an empty folder (file only). A file without the owner's write bit is refused with "Could not
// delete file: Access denied." unless removeWriteProtection, which adds the bit and deletes it.
[[nodiscard]] Result<void> SysDelete(const Url& url, Bool removeWriteProtection);
// Creates the last folder of the path (file only): "SysCreateDirectory failed." on failure.
[[nodiscard]] Result<void> SysCreateDirectory(const Url& url);
// Copies a file. Without overwrite an existing destination fails; with it the copy is written to a sibling
// temporary file and renamed over the destination. Mode and times come from the source; removeWriteProtection
// adds the owner's write bit. Whatever the call made is removed on failure. Copying a file onto itself (the same
// device and inode) succeeds without touching it.
[[nodiscard]] Result<void> SysCopyFile(const Url& source, const Url& destination, Bool overwrite,
                                       Bool removeWriteProtection, const CopyProgressDelegate& progress);
// Moves a file or a folder; an existing destination makes it fail. Across file systems a file is copied and
// removed, a folder recreated and its contents moved.
[[nodiscard]] Result<void> SysMoveFile(const Url& source, const Url& destination);
// Moves the entries of the source folder into the existing destination folder, then removes the source folder.
[[nodiscard]] Result<void> SysMoveDirectoryContents(const Url& source, const Url& destination);
// The outermost non-empty parent of the Url (repeated GetDirectory).
Url SysGetRootUrl(const Url& url);
// Renames within one file system; an existing destination makes it fail (cause: the ErrnoError).
[[nodiscard]] Result<void> SysRename(const Url& source, const Url& destination);
// The bytes available to the caller and the total bytes of the volume holding the Url.
[[nodiscard]] Result<void> SysGetFreeVolumeSpace(const Url& url, Int64& available, Int64& total);
// Whether the volume holding the Url compares names by case and keeps their case.
[[nodiscard]] Result<void> SysGetVolumeCaseFlags(const Url& url, Bool& caseSensitive, Bool& casePreserving);
// Upper-cases a lower-case ASCII drive letter at the start of the path ("c:/x" becomes "C:/x").
[[nodiscard]] Result<void> SysUpperCaseDriveLetter(Url& url);

// Opens the file or folder with the desktop's program for it ("xdg-open" and the system path). A program that
// cannot start, or ends with a status other than 0, gives "SysOpenFileInFinder returned with error code @." with
// the errno or the status.
[[nodiscard]] Result<void> SysOpenFileInFinder(const Url& url);
// Shows the file in the desktop's file manager, selected: the file manager's ShowItems call over the session bus
// ("gdbus call --session" with the encoded "file" URI of the system path), else "xdg-open" of its folder. When
// both fail: "SysShowInFinder returned with error code @." with the errno or the status of the last one.
[[nodiscard]] Result<void> SysShowInFinder(const Url& url);

// Whether the Url leads elsewhere, and where: its final path (realpath, every link followed) when that differs from
// the Url, else for a name ending in ".lnk" the local base path of the shortcut it holds, which must be an
// absolute POSIX path. Otherwise false, with target set to the Url itself. Never fails: a name that cannot be
// resolved, a final path that is not valid UTF-8, or a malformed shortcut answers false.
Bool SysResolveLink(const Url& url, Url& target);
// The local base path stored in the bytes of a shortcut file; an IoError with the Url (or an UnknownError for an
// empty path) when the bytes are no shortcut to a file or folder. Reads nothing outside bytes.
[[nodiscard]] Result<String> ParseShortcutTarget(const Url& url, Block<const UChar> bytes);

// Test hooks: when set, called before each system call of the kind; a non-zero answer fails that call with the
// answer as errno. The chunk size of the copy (0: 16 MiB).
namespace PosixFileIoHooks
{
enum class CALL
{
    OPEN,
    COPY_CHUNK,
    RENAME,
};
using Hook = int (*)(CALL call, const Char* path);
void SetHook(Hook hook);
void SetCopyChunkSize(Int64 size);
// The programs run by SysOpenFileInFinder and SysShowInFinder (null: "xdg-open" and "gdbus"); the texts are copied.
void SetDesktopPrograms(const Char* open, const Char* show);
} // namespace PosixFileIoHooks

} // namespace zelvo
