// The user's folders on Linux: home, configuration, the user-dirs file and the Desktop and Documents folders.
#include "sys_posix/zelvo/posix_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zelvo
{

namespace
{

// Copies count bytes of text (-1: up to its zero) behind the length bytes already in buffer; false when the
// result and its zero do not fit.
Bool Put(Char* buffer, Int size, Int& length, const Char* text, Int count = -1)
{
    // The default of -1 ends here: from now on count is the exact number of bytes, and text needs
    // no zero of its own. ParseUserDirsLine relies on that to copy a value out of the middle of a
    // line.
    if (count < 0)
        count = Int(std::strlen(text));
    // The zero needs a byte too, hence ">=": with size 8 and length 5, two more bytes fit and
    // three are refused. A refusal writes nothing, so buffer keeps its earlier text.
    if (length + count >= size)
        return false;
    std::memcpy(buffer + length, text, size_t(count));
    length += count;
    buffer[length] = 0;
    return true;
}

// Empties a usable buffer and returns false, so that a caller can chain it behind a failed Put and
// no partly built path is left.
Bool Fail(Char* buffer, Int size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    return false;
}

// The folder followed by name ("/Desktop").
Bool Below(Bool found, Char* buffer, Int size, const Char* name)
{
    // found is the answer of the call that filled buffer; only when it is true does buffer hold a
    // folder to extend.
    if (!found)
        return Fail(buffer, size);
    Int length = Int(std::strlen(buffer));
    // name brings its own slash, so "/home/u/" is cut to "/home/u" before "/Desktop" is added.
    while (length > 1 && buffer[length - 1] == '/')
        buffer[--length] = 0;
    return Put(buffer, size, length, name) || Fail(buffer, size);
}

// Treats an empty variable like an unset one. The text belongs to the environment, so the callers
// copy it at once.
const Char* Variable(const Char* name)
{
    const Char* value = std::getenv(name);
    return value && value[0] ? value : nullptr;
}

// Scans one line "key=\"value\"" of the user-dirs file; true with the expanded path in buffer. A line that gives
// no path leaves buffer as it was, so that an earlier line's path stays the answer.
Bool ParseUserDirsLine(const Char* line, Int lineLength, const Char* key, Char* buffer, Int size)
{
    Int at = 0;
    while (at < lineLength && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    const Int keyLength = Int(std::strlen(key));
    // The 2 stands for "=" and the opening quote. It keeps the two reads below inside the line,
    // which has no zero behind it.
    if (lineLength - at < keyLength + 2 || std::memcmp(line + at, key, size_t(keyLength)) != 0)
        return false;
    at += keyLength;
    // This also turns away a longer key that merely begins with the same letters, and blanks
    // around "=".
    if (line[at] != '=' || line[at + 1] != '"')
        return false;
    at += 2;
    const Char* close = static_cast<const Char*>(std::memchr(line + at, '"', size_t(lineLength - at)));
    if (!close)
        return false;
    const Char* value = line + at;
    Int valueLength = Int(close - value);
    Char home[4096];
    Int homeLength = 0;
    // "$HOME" counts only as a whole: "$HOME/Desk" with the home "/home/u" gives "/home/u/Desk",
    // while "$HOMES/Desk" goes to the else branch and is refused for not starting with "/".
    if (valueLength >= 5 && std::memcmp(value, "$HOME", 5) == 0 && (valueLength == 5 || value[5] == '/'))
    {
        if (!PosixGetHomeFolder(home, Int(sizeof(home))))
            return false;
        homeLength = Int(std::strlen(home));
        value += 5;
        valueLength -= 5;
        // "$HOME/x" below the root folder: no doubled "/".
        if (homeLength == 1 && valueLength > 0)
            homeLength = 0;
    }
    else if (valueLength == 0 || value[0] != '/')
        return false;
    // Both parts are measured together before the first Put, because a second Put that failed
    // would already have overwritten an earlier line's path.
    if (homeLength + valueLength >= size)
        return false;
    Int length = 0;
    return Put(buffer, size, length, home, homeLength) && Put(buffer, size, length, value, valueLength);
}

} // namespace

// HOME decides when it is set; the password entry of the effective user is asked only without it.
// A HOME that does not fit is a failure, not a reason to go on.
Bool PosixGetHomeFolder(Char* buffer, Int size)
{
    if (!buffer || size <= 0)
        return false;
    Int length = 0;
    buffer[0] = 0;
    if (const Char* home = Variable("HOME"))
        return Put(buffer, size, length, home) || Fail(buffer, size);
    Char storage[4096];
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // folder's text lies in storage and must be copied before the return.
    if (::getpwuid_r(::geteuid(), &entry, storage, sizeof(storage), &found) != 0 || !found || !found->pw_dir ||
        !found->pw_dir[0])
        return Fail(buffer, size);
    return Put(buffer, size, length, found->pw_dir) || Fail(buffer, size);
}

Bool PosixGetConfigFolder(Char* buffer, Int size)
{
    if (!buffer || size <= 0)
        return false;
    Int length = 0;
    buffer[0] = 0;
    if (const Char* config = Variable("XDG_CONFIG_HOME"))
        return Put(buffer, size, length, config) || Fail(buffer, size);
    return Below(PosixGetHomeFolder(buffer, size), buffer, size, "/.config");
}

Bool PosixReadUserDirsEntry(const Char* key, Char* buffer, Int size)
{
    if (!key || !buffer || size <= 0)
        return false;
    Char path[4096];
    if (!Below(PosixGetConfigFolder(path, Int(sizeof(path))), path, Int(sizeof(path)), "/user-dirs.dirs"))
        return Fail(buffer, size);
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return Fail(buffer, size);
    // The file is read in pieces; a line longer than the piece is skipped.
    Char piece[8192];
    Int kept = 0;
    Bool skipping = false;
    Bool found = false;
    for (;;)
    {
        // New bytes go behind the unfinished line kept from the last round. kept is below the
        // piece's size here, so 0 bytes read means the end of the file.
        const ssize_t got = ::read(file, piece + kept, sizeof(piece) - size_t(kept));
        if (got < 0)
            break;
        const Int end = kept + Int(got);
        Int start = 0;
        for (Int at = 0; at < end; ++at)
        {
            if (piece[at] != '\n')
                continue;
            if (!skipping && ParseUserDirsLine(piece + start, at - start, key, buffer, size))
                found = true; // the last line of the key wins
            skipping = false;
            start = at + 1;
        }
        if (got == 0)
        {
            // The last line may lack its newline and is parsed here.
            if (!skipping && start < end && ParseUserDirsLine(piece + start, end - start, key, buffer, size))
                found = true;
            break;
        }
        kept = end - start;
        if (kept == Int(sizeof(piece)))
        {
            skipping = true;
            kept = 0;
        }
        else
            std::memmove(piece, piece + start, size_t(kept));
    }
    ::close(file);
    return found || Fail(buffer, size);
}

POSIX_FOLDER_SOURCE PosixGetDesktopFolder(Char* buffer, Int size)
{
    if (PosixReadUserDirsEntry("XDG_DESKTOP_DIR", buffer, size))
        return POSIX_FOLDER_SOURCE::USER_DIRS;
    if (Below(PosixGetHomeFolder(buffer, size), buffer, size, "/Desktop"))
        return POSIX_FOLDER_SOURCE::HOME;
    return POSIX_FOLDER_SOURCE::NONE;
}

// A set variable that does not fit ends the search with NONE; the home folder is tried only when
// the variable is missing or empty.
POSIX_FOLDER_SOURCE PosixGetDocumentsFolder(Char* buffer, Int size)
{
    if (PosixReadUserDirsEntry("XDG_DOCUMENTS_DIR", buffer, size))
        return POSIX_FOLDER_SOURCE::USER_DIRS;
    if (const Char* documents = Variable("XDG_DOCUMENTS_DIR"))
    {
        Int length = 0;
        if (buffer && size > 0 && Put(buffer, size, length, documents))
            return POSIX_FOLDER_SOURCE::ENVIRONMENT;
        Fail(buffer, size);
        return POSIX_FOLDER_SOURCE::NONE;
    }
    if (Below(PosixGetHomeFolder(buffer, size), buffer, size, "/Documents"))
        return POSIX_FOLDER_SOURCE::HOME;
    return POSIX_FOLDER_SOURCE::NONE;
}

} // namespace zelvo
