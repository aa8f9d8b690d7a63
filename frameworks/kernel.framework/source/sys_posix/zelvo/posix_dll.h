// The dynamic loader as the library layer uses it (dlopen, dlsym, dlclose, dladdr, dlinfo, /proc/<pid>/maps), and
// the bounded reader of the dynamic section of ELF files that names what a library needs.
#pragma once

#include <string>
#include <vector>

#include "zelvo/apibase.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// The UTF-8 text of a string, as the loader's calls take it; the failure of the conversion (out of memory) is
// reported.
[[nodiscard]] Result<void> GetUtf8Text(const String& text, std::string& bytes);
// The error when it is the out-of-memory error, else OK: for the steps where any other failure means that nothing
// is there.
[[nodiscard]] Result<void> OutOfMemoryOnly(const Error& error);
// The string of UTF-8 text, the out-of-memory error when it cannot be made.
[[nodiscard]] Result<String> GetStringOfUtf8(const std::string& text);
// The UTF-8 text of the last name of a Url's path ("/" for the path "/", "" for an empty path or one ending in
// "/"), the out-of-memory error when it cannot be made.
[[nodiscard]] Result<void> GetUrlNameUtf8(const Url& url, std::string& name);
// Whether the Url names a folder (stat of its system path, links followed), with the folder's device and inode;
// false when nothing is there or the Url has no system path; the out-of-memory error when the path cannot be made.
[[nodiscard]] Result<Bool> IsSystemFolder(const Url& url, UInt64* device = nullptr, UInt64* inode = nullptr);
// The UTF-8 text of the Url's system path ("file" Urls directly, the others through their handler); the
// handler's error when it has none.
[[nodiscard]] Result<void> GetSystemPathText(const Url& url, std::string& path);
// The same, but false when the Url has no system path; only the out-of-memory error is passed on.
[[nodiscard]] Result<Bool> GetSystemPathIfAny(const Url& url, std::string& path);
// Whether the system path names a folder (links followed), with the folder's device and inode.
Bool IsFolderPath(const std::string& path, UInt64* device = nullptr, UInt64* inode = nullptr);

// dlopen of path with flags; null on failure with the loader's text in error.
void* PosixDlOpen(const Char* path, int flags, std::string& error);
// dlclose; false with the loader's text in error when it fails.
Bool PosixDlClose(void* handle, std::string& error);
// dlsym; null when the symbol is missing.
void* PosixDlSym(void* handle, const Char* name);
// The image base of a dlopen handle (the start of the object's first mapping), null when it cannot be read.
void* PosixDlImageBase(void* handle);
// The file and image base of the object that holds address (dladdr); false when none does.
Bool PosixObjectOfAddress(const void* address, std::string& path, void** base);
// Whether address lies in the object whose image base is base (dladdr names the same object).
Bool PosixAddressInObject(const void* address, const void* base);
// The file mapped at the image base in /proc/<pid>/maps ("" when none is); errnoValue is set when the maps
// cannot be read.
std::string PosixMappedFileAt(UInt32 processId, const void* base, int& errnoValue);
// The executable's file (/proc/self/exe), "" when it cannot be read.
std::string PosixExecutablePath();

// What the dynamic section of an ELF file names: its DT_NEEDED libraries in order, its DT_RUNPATH and DT_RPATH
// texts. Every header, segment, dynamic entry, string offset and string end is checked against the image: a
// malformed image answers false and nothing.
struct ElfDynamicInfo
{
    std::vector<std::string> needed;
    std::string runpath;
    std::string rpath;
};
Bool ReadElfDynamicInfo(const UChar* image, UInt size, ElfDynamicInfo& info);
// The same over a file (read whole, at most 1 GiB); false when it cannot be read or is malformed.
Bool ReadElfDynamicInfoFromFile(const Char* path, ElfDynamicInfo& info);

} // namespace zelvo

namespace zelvo
{
// Stores value into the word at slot; a word in a read-only page is made writable for the store (mprotect) and
// its protection restored. False when the page cannot be made writable.
Bool PosixStoreWord(void** slot, void* value);
} // namespace zelvo
