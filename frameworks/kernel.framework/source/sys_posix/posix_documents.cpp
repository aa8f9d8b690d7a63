// The user's Documents folder of the OS layer.
#include "sys_posix/zelvo/posix_documents.h"
#include "sys_posix/zelvo/posix_folders.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo
{

namespace
{

// Joins folder and name with one '/' (none when folder is empty or ends with one) into buffer; false when
// the path and its zero do not fit in size bytes.
Bool Join(Char* buffer, Int size, const Char* folder, const Char* name)
{
    Int folderLength = Int(std::strlen(folder));
    Int nameLength = Int(std::strlen(name));
    Bool slash = folderLength > 0 && folder[folderLength - 1] != '/';
    // Both lengths are far below the address space, so the sum cannot wrap.
    Int total = folderLength + (slash ? 1 : 0) + nameLength;
    if (total >= size)
        return false;
    std::memcpy(buffer, folder, size_t(folderLength));
    Char* out = buffer + folderLength;
    if (slash)
        *out++ = '/';
    std::memcpy(out, name, size_t(nameLength));
    out[nameLength] = 0;
    return true;
}

Bool IsDirectory(const Char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

Bool PosixGetDocumentsFilePath(const Char* name, Char* buffer, Int size)
{
    if (!buffer || size <= 0)
        return false;
    buffer[0] = 0;
    if (!name || !*name)
        return false;
    Bool done = false;
    Char folder[PATH_MAX];
    const POSIX_FOLDER_SOURCE source = PosixGetDocumentsFolder(folder, Int(sizeof(folder)));
    // The default below the home folder serves only when it exists; else the file lands in the working folder.
    if (source == POSIX_FOLDER_SOURCE::USER_DIRS || source == POSIX_FOLDER_SOURCE::ENVIRONMENT ||
        (source == POSIX_FOLDER_SOURCE::HOME && IsDirectory(folder)))
        done = Join(buffer, size, folder, name);
    else if (getcwd(folder, sizeof(folder)))
        done = Join(buffer, size, folder, name);
    else
        // No working directory to name (it was removed): the bare name still lands in it.
        done = Join(buffer, size, "", name);
    if (!done)
        buffer[0] = 0;
    return done;
}

} // namespace zelvo
