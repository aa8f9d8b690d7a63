// The mapping between "file" Urls and POSIX paths, the mount table reader and the Windows path rules.
#include "zelvo/posix_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

// Turns system paths in POSIX or Windows spelling into Urls and back, and finds the local folder
// under which a network share is mounted. On the way in, PosixSetSystemPath hands drive and "\\"
// texts to WindowsPathToUrl; both store a path without "/" at its end and let the scheme tell
// absolute from relative. On the way out, SystemPathText puts "/" in front of a local path, or for
// a host asks FindMount, which walks the mount table through ReadMountTable and keeps the longest
// matching share. The only shared state is the mount table's path, guarded by a mutex.
constexpr Id SCHEME_NETWORK = Id::FromLiteral("network");
constexpr Id SCHEME_VOLUME = Id::FromLiteral("volume");
constexpr const Char* DEFAULT_MOUNTINFO = "/proc/self/mountinfo";
constexpr const Char* ZERO_MESSAGE = "Illegal character U+0000 in name.";
constexpr const Char* BACKSLASH_MESSAGE = "Illegal character '\\' in name.";

// Guards g_mountInfoPath. It is held just long enough to copy or swap the path, not while the
// table is read or a visitor runs.
std::mutex g_mountInfoLock;
// A malloc copy owned here and replaced by SetMountInfoPath; null selects DEFAULT_MOUNTINFO.
Char* g_mountInfoPath = nullptr;

Bool IsLetter(Char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds ASCII only. Bytes of multi-byte UTF-8 characters pass unchanged, so EqualNoCase treats "Ä"
// and "ä" as different.
Char LowerAscii(Char c)
{
    return (c >= 'A' && c <= 'Z') ? Char(c - 'A' + 'a') : c;
}

Bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// The UTF-8 bytes of text (zeros inside kept), without a terminator.
Result<void> Utf8Of(const String& text, BaseArray<Char>& bytes)
{
    bytes.Flush();
    return text.GetCString(bytes);
}

// The view borrows the array's memory, so it must not be used after the array grows, is flushed or
// goes out of scope.
std::string_view View(const BaseArray<Char>& bytes)
{
    return std::string_view(bytes.GetFirst(), size_t(bytes.GetCount()));
}

Result<String> StringOf(std::string_view text)
{
    String result;
    // The length is passed along because a view has no terminator and is often a slice of a longer
    // text.
    Result<void> set = result.SetCString(text.data(), Int(text.size()));
    if (!set)
        return set.GetError();
    return result;
}

// A drive letter and ":" alone or followed by "\" or "/".
Bool IsDrivePrefix(std::string_view text)
{
    // "C:", "C:\x" and "C:/x" pass. "C:x" does not, so PosixSetSystemPath keeps it as an ordinary
    // relative name.
    return text.size() >= 2 && IsLetter(text[0]) && text[1] == ':' &&
           (text.size() == 2 || text[2] == '\\' || text[2] == '/');
}

Result<void> SetFileSchemeWithoutAuthority(Url& url)
{
    // Clears the host first, so that a Url used before does not keep its old server. Callers start
    // from this state and then switch to the relative or network scheme where the path asks for
    // it.
    Result<void> cleared = url.SetAuthority(String());
    if (!cleared)
        return cleared;
    return url.SetScheme(URL_SCHEME_FILE);
}

// Drops a leading "./" of a relative path with the separators after it, and so every "./" in front: "././x" and
// ".//x" name what "x" names, and the path written back from the Url must give the same Url again.
void DropCurrentFolderPrefix(std::string_view& path)
{
    // ".//./x" becomes "x" and "./" becomes empty, while ".", "../x" and ".x" stay as they are.
    while (path.substr(0, 2) == "./")
    {
        path.remove_prefix(2);
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
    }
}

// Decodes the octal escapes ("\040") of a mount table field.
void DecodeMountField(std::string_view field, BaseArray<Char>& decoded, Bool& ok)
{
    // ok is only ever set to false here, so the caller sets it to true once and can decode several
    // fields before testing it.
    decoded.Flush();
    for (size_t i = 0; i < field.size() && ok; ++i)
    {
        Char c = field[i];
        // The first digit stops at 3 so that the value fits a byte ("\377" is 255). A backslash
        // without three such digits after it is kept as a plain character.
        if (c == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7')
        {
            // For "\040" this gives (0 << 6) | (4 << 3) | 0 = 32, a space. A space must be escaped
            // in the table because it separates the fields.
            c = Char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        }
        // A decoded zero makes the field fail, since no path can hold one.
        if (c == 0 || !decoded.Append(c))
            ok = false;
    }
}

Bool IsValidUtf8(const Char* bytes, Int count)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    Int i = 0;
    while (i < count)
    {
        const unsigned char c = p[i];
        Int extra;
        UInt32 code;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. That
        // is why two-byte sequences need no range check further down.
        if (c >= 0xC2 && c <= 0xDF)
        {
            extra = 1;
            code = c & 0x1F;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            extra = 2;
            code = c & 0x0F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            extra = 3;
            code = c & 0x07;
        }
        else
        {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its bytes are read: with 2
        // bytes left and extra == 2, the third byte is not there.
        if (count - i <= extra)
            return false;
        for (Int k = 1; k <= extra; ++k)
        {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0), surrogates (ED A0 80 gives 0xD800) and values
        // above Unicode's end (F4 90 80 80 gives 0x110000).
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// The best mount of the share that serves host/path: the mount point and the rest of the path.
struct MountMatch
{
    BaseArray<Char> mountPoint;
    // Empty when the path names the share itself; otherwise it has no separator in front.
    BaseArray<Char> rest;
    // The length of the share as written in the table plus one, used to rank matches; it is at
    // least 1 for any match.
    size_t length = 0;
    Bool found = false;
};

// Whether path is share or begins with share + "/" (case as asked); the rest after it.
Bool MatchSharePath(std::string_view path, std::string_view share, Bool ignoreCase, std::string_view& rest)
{
    // Url paths carry no "/" in front, but an NFS export does, so "/export/data/" is compared as
    // "export/data".
    while (!share.empty() && share.front() == '/')
        share.remove_prefix(1);
    while (!share.empty() && share.back() == '/')
        share.remove_suffix(1);
    // An export of "/" is empty after trimming and serves every path of its host, with the whole
    // path as the rest.
    if (share.empty())
    {
        rest = path;
        return true;
    }
    if (path.size() < share.size())
        return false;
    const std::string_view head = path.substr(0, share.size());
    if (ignoreCase ? !EqualNoCase(head, share) : head != share)
        return false;
    if (path.size() == share.size())
    {
        rest = std::string_view();
        return true;
    }
    // The match has to end at a separator: share "data" serves "data/x" but not "data2/x".
    if (path[share.size()] != '/')
        return false;
    rest = path.substr(share.size() + 1);
    return true;
}

// The fields of a mount table line (decoded), or false for a line that is not one.
Bool ParseMountLine(std::string_view line, BaseArray<Char>& mountPoint, std::string_view& type, BaseArray<Char>& source)
{
    // id parent major:minor root mountpoint options [optional fields] - type source superoptions
    std::string_view fields[32];
    size_t count = 0;
    // Takes at most 32 fields. The rest of the line keeps its leading space, which the next round
    // strips, so runs of spaces give no empty fields.
    while (!line.empty() && count < 32)
    {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty())
            break;
        const size_t end = line.find(' ');
        fields[count++] = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    // Fields 0 to 5 are fixed and any number of optional ones may follow, so the search for "-"
    // starts at 6. In "36 35 0:30 / /mnt rw shared:1 - nfs srv:/x rw" it stops at 7, which makes
    // field 8 the type and field 9 the source.
    size_t dash = 6;
    while (dash < count && fields[dash] != "-")
        ++dash;
    // Without a "-", dash ends at count or above and the line is refused here; so is one that
    // lacks the type or the source after it.
    if (count < 5 || dash + 2 >= count)
        return false;
    // The type is not decoded or copied. It points into the line and is valid only as long as the
    // line buffer is.
    type = fields[dash + 1];
    Bool ok = true;
    DecodeMountField(fields[dash + 2], source, ok);
    DecodeMountField(fields[4], mountPoint, ok);
    return ok;
}

void ConsiderMountLine(const MountEntry& entry, std::string_view host, std::string_view path, MountMatch& best)
{
    const std::string_view type = entry.type;
    const std::string_view src = entry.source;
    const std::string_view mountPoint = entry.mountPoint;
    // A mount point is an absolute path; an entry with any other one is unused.
    if (mountPoint.empty() || mountPoint[0] != '/' || !IsValidUtf8(mountPoint.data(), Int(mountPoint.size())) ||
        !IsValidUtf8(src.data(), Int(src.size())))
        return;
    std::string_view share;
    Bool ignoreCase = false;
    // An SMB source reads "//server/share", perhaps with a folder after it. Host and share are
    // both compared without regard to ASCII case.
    if (type == "cifs" || type == "smb3")
    {
        if (src.size() < 3 || src[0] != '/' || src[1] != '/')
            return;
        const std::string_view rest = src.substr(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos || !EqualNoCase(rest.substr(0, slash), host))
            return;
        share = rest.substr(slash + 1);
        ignoreCase = true;
        // "//server/" names no share. Let through, it would match every path of the host, as an
        // empty share does in MatchSharePath.
        if (share.empty())
            return;
    }
    else if (type == "nfs" || type == "nfs4")
    {
        // An NFS source reads "server:/export". The host ignores ASCII case, but the export must
        // match exactly.
        const size_t colon = src.find(':');
        if (colon == std::string_view::npos || !EqualNoCase(src.substr(0, colon), host))
            return;
        share = src.substr(colon + 1);
    }
    else
    {
        return;
    }
    std::string_view rest;
    if (!MatchSharePath(path, share, ignoreCase, rest))
        return;
    // The longest share wins and the first of equal length stays. For "data/a/b" the export
    // "/data" counts 6 and "/data/a" counts 8, so the second one serves it with "b" as the rest.
    const size_t length = share.size() + 1;
    if (best.found && length <= best.length)
        return;
    // best is emptied only after the new entry has won, so that a losing line leaves the earlier
    // match as it was.
    best.mountPoint.Flush();
    best.rest.Flush();
    for (Char c : mountPoint)
    {
        if (!best.mountPoint.Append(c))
            return;
    }
    for (Char c : rest)
    {
        if (!best.rest.Append(c))
            return;
    }
    best.length = length;
    best.found = true;
}

// Reads the mount table and finds the share serving host/path; an unreadable table serves nothing.
void FindMount(std::string_view host, std::string_view path, MountMatch& best)
{
    // The visitor is a plain function pointer and cannot capture, so host, path and result travel
    // through its context pointer.
    struct Search
    {
        std::string_view host;
        std::string_view path;
        MountMatch& best;
    } search{host, path, best};
    (void)ReadMountTable(
        [](void* context, const MountEntry& entry) {
            Search& at = *static_cast<Search*>(context);
            ConsiderMountLine(entry, at.host, at.path, at.best);
        },
        &search);
}

// The UTF-8 bytes of the host (none without a host authority) and of the path; an embedded Url as the
// authority has no system path.
Result<void> HostAndPathOf(const Url& url, BaseArray<Char>& host, BaseArray<Char>& path)
{
    // The host is the path of the authority Url. An authority with no scheme or with
    // URL_SCHEME_AUTHORITY passes; any other scheme means a nested Url and is refused.
    const Url& authority = url.GetAuthority();
    if (!authority.IsEmpty() && !authority.GetScheme().IsEmpty() && !(authority.GetScheme() == URL_SCHEME_AUTHORITY))
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "GetSystemPath does not support an authority for this Url.");
    Result<void> read = Utf8Of(authority.GetPath(), host);
    if (!read)
        return read;
    return Utf8Of(url.GetPath(), path);
}

} // namespace

Result<String> StringFromSystemBytes(const Char* bytes, Int count)
{
    // A negative count means that bytes ends with a zero.
    if (count < 0)
        count = Int(std::strlen(bytes));
    if (!IsValidUtf8(bytes, count))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The system name is not valid UTF-8.");
    return StringOf(std::string_view(bytes, size_t(count)));
}

String SystemBytesForMessage(std::string_view bytes)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    BaseArray<Char> shown;
    for (const char c : bytes)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        const Bool plain = byte >= 0x20 && byte < 0x7F;
        // A byte outside 0x20 to 0x7E is shown as four characters: 0xE4 becomes "\xE4" from the
        // digits 14 and 4. A backslash is printed as it is, so the text is for reading and cannot
        // be turned back reliably.
        const Char escaped[] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 15]};
        for (Int i = 0; i < (plain ? 1 : 4); ++i)
        {
            if (!shown.Append(plain ? Char(byte) : escaped[i]))
                return String();
        }
    }
    String text;
    (void)text.SetCString(shown.GetFirst(), shown.GetCount());
    return text;
}

Result<Url> UrlFromSystemBytes(const Char* bytes, Int count)
{
    Result<String> text = StringFromSystemBytes(bytes, count);
    if (!text)
        return text.GetError();
    Url url;
    // Calls the POSIX conversion directly instead of url.SetSystemPath, so it does not depend on a
    // registered handler.
    Result<void> set = PosixSetSystemPath(url, text.GetValue());
    if (!set)
        return set.GetError();
    return url;
}

Result<void> ReadMountTable(MountVisitor visit, void* context)
{
    BaseArray<Char> tablePath;
    {
        // The path is copied together with its terminator while the lock is held. SetMountInfoPath
        // may then free the old string while the table is still being read.
        std::lock_guard<std::mutex> lock(g_mountInfoLock);
        const Char* source = g_mountInfoPath ? g_mountInfoPath : DEFAULT_MOUNTINFO;
        for (const Char* p = source;; ++p)
        {
            if (!tablePath.Append(*p))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            if (*p == 0)
                break;
        }
    }
    // The "e" sets close-on-exec, so a child process started meanwhile does not inherit the
    // descriptor.
    FILE* file = std::fopen(tablePath.GetFirst(), "re");
    if (!file)
        return MakeSystemError(ZELVO_SOURCE_LOCATION, Int64(LastWindowsError()));
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    BaseArray<Char> mountPoint;
    BaseArray<Char> source;
    // getline allocates and grows line itself and returns a negative length at the end or on an
    // error; the buffer is freed once after the loop.
    while ((length = getline(&line, &capacity, file)) >= 0)
    {
        std::string_view text(line, size_t(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        std::string_view type;
        // Lines that do not parse are skipped. The entry's views point into buffers that the next
        // line overwrites, so a visitor must copy what it wants to keep.
        if (ParseMountLine(text, mountPoint, type, source))
            visit(context, MountEntry{View(mountPoint), type, View(source)});
    }
    std::free(line);
    std::fclose(file);
    return OK;
}

Result<void> ListMountedShares(BaseArray<MountedShare>& shares)
{
    shares.Flush();
    struct Collect
    {
        BaseArray<MountedShare>& shares;
        // The visitor has no way to stop the reading, so after a failure this flag makes it pass
        // over the remaining lines.
        Bool failed = false;
    } collect{shares};
    (void)ReadMountTable(
        [](void* context, const MountEntry& entry)
        {
            Collect& at = *static_cast<Collect*>(context);
            if (at.failed || (entry.type != "cifs" && entry.type != "smb3"))
                return;
            std::string_view src = entry.source;
            if (src.size() < 3 || src[0] != '/' || src[1] != '/' || !IsValidUtf8(src.data(), Int(src.size())))
                return;
            src.remove_prefix(2);
            const size_t slash = src.find('/');
            if (slash == std::string_view::npos || slash == 0)
                return;
            std::string_view share = src.substr(slash + 1);
            // Keeps only the first folder: "//server/share/sub" is listed as host "server" and
            // share "share". A share mounted twice is listed twice.
            share = share.substr(0, share.find('/'));
            if (share.empty())
                return;
            Result<String> host = StringOf(src.substr(0, slash));
            Result<String> name = StringOf(share);
            // The entry is appended only once both strings exist, so the list never holds a
            // half-filled one.
            MountedShare* made = host && name ? at.shares.Append() : nullptr;
            if (!made)
            {
                at.failed = true;
                return;
            }
            made->host = std::move(host.GetValue());
            made->share = std::move(name.GetValue());
        },
        &collect);
    // Running out of memory is the one error reported. A table that can't be read gives an empty
    // list and OK.
    if (collect.failed)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

void SetMountInfoPath(const Char* path)
{
    // The copy is made before the lock is taken, and a null path returns to the default table.
    Char* copy = nullptr;
    if (path)
    {
        const size_t length = std::strlen(path);
        copy = static_cast<Char*>(std::malloc(length + 1));
        if (copy)
            std::memcpy(copy, path, length + 1);
    }
    Char* previous;
    {
        std::lock_guard<std::mutex> lock(g_mountInfoLock);
        previous = g_mountInfoPath;
        g_mountInfoPath = copy;
    }
    // Freed after the swap. No reader can still hold the old pointer, because ReadMountTable uses
    // it only under the lock.
    std::free(previous);
}

Result<void> WindowsPathToUrl(Url& url, const String& windowsPath)
{
    // "C:\a" gives a file Url with path "C:/a", "\\srv\share\x" gives host "srv" with path
    // "share/x", and "a\b" gives a relative Url. A single leading "\" is an error, since it names
    // neither a drive nor a server.
    BaseArray<Char> bytes;
    Result<void> read = Utf8Of(windowsPath, bytes);
    if (!read)
        return read;
    std::string_view text = View(bytes);
    if (text.find('\0') != std::string_view::npos)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, ZERO_MESSAGE);
    // The long-path prefixes: \\?\UNC\server\share is \\server\share, \\?\C:\x is C:\x.
    BaseArray<Char> work;
    size_t skip = 0;
    // The longer prefix is tested first because "\\?\" matches it too, and "UNC" would then be
    // read as a folder name. Its 8 characters are replaced by "//", so the rest is handled like
    // any server path.
    if (text.substr(0, 8) == "\\\\?\\UNC\\")
    {
        if (!work.Append('/') || !work.Append('/'))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        skip = 8;
    }
    else if (text.substr(0, 4) == "\\\\?\\")
    {
        skip = 4;
    }
    for (size_t i = skip; i < text.size(); ++i)
    {
        if (!work.Append(text[i] == '\\' ? '/' : text[i]))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    // From here on url is changed, so a later error leaves it reset and not with its former value.
    Result<void> reset = SetFileSchemeWithoutAuthority(url);
    if (!reset)
        return reset;
    std::string_view path = View(work);
    if (path.empty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Url path is empty.");
    // Any letter with ":" stays a file Url, even "C:x"; only the other forms need a host or
    // another scheme.
    if (!(path.size() >= 2 && IsLetter(path[0]) && path[1] == ':'))
    {
        if (path.substr(0, 2) == "//")
        {
            // In "//srv/share/x" the search from 2 finds the slash at 5, so the server is the 3
            // characters "srv" and the path becomes "share/x".
            const size_t slash = path.find('/', 2);
            const std::string_view server = path.substr(2, slash == std::string_view::npos ? path.npos : slash - 2);
            // Two slashes without a server name after them name no share (taken as no host they would read as a
            // local path), and "?" is the long-path prefix, which names no server either.
            if (server.empty() || server == "?")
                return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Path does not contain valid address.");
            Result<String> host = StringOf(server);
            if (!host)
                return host.GetError();
            Result<void> authority = url.SetAuthority(host.GetValue());
            if (!authority)
                return authority;
            if (slash == std::string_view::npos)
            {
                path = std::string_view();
            }
            else
            {
                path = path.substr(slash + 1);
                if (path.empty())
                {
                    // "\\srv\" names the server as a whole and not a share on it, which the
                    // network scheme expresses.
                    Result<void> scheme = url.SetScheme(SCHEME_NETWORK);
                    if (!scheme)
                        return scheme;
                }
            }
        }
        else if (path.front() == '/')
        {
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Path does not contain valid address.");
        }
        else
        {
            Result<void> scheme = url.SetScheme(URL_SCHEME_RELATIVE);
            if (!scheme)
                return scheme;
            DropCurrentFolderPrefix(path);
        }
    }
    // As for POSIX paths, every "/" at the end goes (SetPath alone drops one).
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // By now "C:\" has become "C:" and "\\srv\share\" has the path "share".
    Result<String> stored = StringOf(path);
    if (!stored)
        return stored.GetError();
    return url.SetPath(stored.GetValue(), true);
}

Result<String> UrlToWindowsPath(const Url& url)
{
    BaseArray<Char> server;
    BaseArray<Char> path;
    Result<void> read = HostAndPathOf(url, server, path);
    if (!read)
        return read.GetError();
    BaseArray<Char> text;
    Bool ok = true;
    // The separator after the server is written even for an empty path. The result "\\srv\" is the
    // form that WindowsPathToUrl reads as a whole server.
    if (server.GetCount() > 0)
    {
        ok = text.Append('/') && text.Append('/');
        for (Char c : View(server))
            ok = ok && text.Append(c);
        ok = ok && text.Append('/');
    }
    for (Char c : View(path))
        ok = ok && text.Append(c);
    if (!ok)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    const std::string_view whole = View(text);
    if (whole.find('\0') != std::string_view::npos)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, ZERO_MESSAGE);
    // Starting at 2 leaves the colon of a drive at index 1 alone, while "C:/a:b" is refused.
    const size_t colon = whole.find(':', 2);
    if (whole.size() > 2 && colon != std::string_view::npos)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Illegal character ':' in name.");
    if (whole.find('\\') != std::string_view::npos)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, BACKSLASH_MESSAGE);
    // Separators are converted last. Done before the check above, they could not be told from a
    // backslash inside a name.
    for (Int i = 0; i < text.GetCount(); ++i)
    {
        if (text[i] == '/')
            text[i] = '\\';
    }
    return StringOf(View(text));
}

Result<void> PosixSetSystemPath(Url& url, const String& systemPath)
{
    BaseArray<Char> bytes;
    Result<void> read = Utf8Of(systemPath, bytes);
    if (!read)
        return read;
    std::string_view text = View(bytes);
    if (text.find('\0') != std::string_view::npos)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, ZERO_MESSAGE);
    // A Windows path from a document gives the Url it gives on Windows.
    if (IsDrivePrefix(text) || text.substr(0, 2) == "\\\\")
        return WindowsPathToUrl(url, systemPath);
    // The Windows forms have left by now, so a backslash found below belongs to a POSIX name and
    // is refused.
    Result<void> reset = SetFileSchemeWithoutAuthority(url);
    if (!reset)
        return reset;
    if (text.empty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Url path is empty.");
    if (text.find('\\') != std::string_view::npos)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, BACKSLASH_MESSAGE);
    // Both "/" and "///" end as a file Url with an empty path, and "//a/" has the path "a". The
    // lost "/" is kept in the scheme, and SystemPathText writes it again.
    if (text.front() == '/')
    {
        // Linux reads "//x" as "/x": every leading "/" goes.
        while (!text.empty() && text.front() == '/')
            text.remove_prefix(1);
    }
    else
    {
        Result<void> scheme = url.SetScheme(URL_SCHEME_RELATIVE);
        if (!scheme)
            return scheme;
        DropCurrentFolderPrefix(text);
    }
    // "a//" names what "a" names; keeping a "/" at the end would make a Url that its own system path does not give.
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    Result<String> path = StringOf(text);
    if (!path)
        return path.GetError();
    return url.SetPath(path.GetValue(), false);
}

// The bytes of the system path of a "file" Url.
static Result<void> SystemPathText(const Url& url, BaseArray<Char>& text)
{
    // text is appended to, so callers pass an empty array.
    BaseArray<Char> hostBytes;
    BaseArray<Char> pathBytes;
    Result<void> read = HostAndPathOf(url, hostBytes, pathBytes);
    if (!read)
        return read.GetError();
    std::string_view host = View(hostBytes);
    const std::string_view path = View(pathBytes);
    // "localhost" in any case means this machine and needs no mount.
    if (EqualNoCase(host, "localhost"))
        host = std::string_view();
    if (host.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, ZERO_MESSAGE);
    if (host.find('\\') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, BACKSLASH_MESSAGE);
    Bool ok = true;
    if (!host.empty())
    {
        MountMatch match;
        FindMount(host, path, match);
        if (!match.found)
        {
            String message = StringFromCString("Network share //");
            const size_t slash = path.find('/');
            // The message names only the share: for "share/x/y" this is "share", and a path
            // without "/" is taken whole.
            Result<String> first = StringOf(path.substr(0, slash));
            Result<String> server = StringOf(host);
            if (!first || !server)
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            (void)message.Append(server.GetValue());
            (void)message.Append(U'/');
            (void)message.Append(first.GetValue());
            (void)message.AppendUtf8(" is not mounted on this system.");
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, message);
        }
        for (Char c : View(match.mountPoint))
            ok = ok && text.Append(c);
        if (match.rest.GetCount() > 0)
        {
            // A share mounted at "/" already ends with the separator. Otherwise "/mnt/data" and
            // "a/b" join to "/mnt/data/a/b".
            if (text.GetCount() == 0 || text[text.GetCount() - 1] != '/')
                ok = ok && text.Append('/');
            for (Char c : View(match.rest))
                ok = ok && text.Append(c);
        }
    }
    else
    {
        // "C:" and "C:/x" come from Windows paths. Without this check they would name a local
        // "/C:/x".
        if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':' && (path.size() == 2 || path[2] == '/'))
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Drive-letter paths are not supported on this system.");
        // An empty path gives "/", the root.
        ok = text.Append('/');
        for (Char c : path)
            ok = ok && text.Append(c);
    }
    if (!ok)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<String> PosixGetSystemPath(const Url& url)
{
    BaseArray<Char> text;
    Result<void> made = SystemPathText(url, text);
    if (!made)
        return made.GetError();
    return StringOf(View(text));
}

Result<void> PosixGetSystemPathUtf8(const Url& url, std::string& path)
{
    BaseArray<Char> text;
    Result<void> made = SystemPathText(url, text);
    if (!made)
        return made;
    // The bytes go over unconverted, and path is assigned only on success, so an error leaves it
    // unchanged.
    path.assign(text.GetFirst(), size_t(text.GetCount()));
    return OK;
}

Result<void> PosixRemoveUrl(Url& url)
{
    // Read before the Url is shortened, since the scheme chosen below depends on the host it came
    // with.
    const Bool hasHost = !url.GetAuthority().IsEmpty();
    if (url.GetPath().IsEmpty())
    {
        if (hasHost)
            return IoHandlerDefaults::RemoveUrl(url);
        // Above the local root comes the list of volumes, which has a scheme of its own.
        return url.SetScheme(SCHEME_VOLUME);
    }
    Result<void> removed = IoHandlerDefaults::RemoveUrl(url);
    if (!removed)
        return removed;
    // Removing the last part of host "srv" with path "share" leaves the server as a whole, in the
    // same form that WindowsPathToUrl gives for "\\srv\".
    if (url.GetPath().IsEmpty() && hasHost)
        return url.SetScheme(SCHEME_NETWORK);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The kernel's own paths, before the "file" handler may exist
// ---------------------------------------------------------------------------------------------------------

Result<Url> EarlyUrlFromSystemPath(const Char* path)
{
    Url url;
    // Null or an empty path gives an empty Url and no error.
    if (!path || !path[0])
        return url;
    String text;
    Result<void> set = text.SetCString(path);
    // Takes the normal way once a "file" handler is registered and converts directly before that.
    // If SetCString failed, neither branch runs and its error is returned below.
    if (set && GetHandlerForScheme(URL_SCHEME_FILE))
        set = url.SetSystemPath(text);
    else if (set)
        set = PosixSetSystemPath(url, text);
    if (!set)
        return set.GetError();
    return url;
}

Result<void> EarlySystemPath(const Url& url, BaseArray<Char>& bytes)
{
    bytes.Flush();
    const Bool file = url.GetScheme() == URL_SCHEME_FILE;
    // Only file and relative Urls whose authority has no scheme are taken, so the path can be
    // written without looking at the mount table.
    if ((!file && !(url.GetScheme() == URL_SCHEME_RELATIVE)) || !url.GetAuthority().GetScheme().IsEmpty())
    {
        String message = StringFromCString("No file path for the Url ");
        (void)message.Append(url.GetUrl());
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }
    // An absolute path is stored without its "/", so it is added here; a relative one starts with
    // its first name.
    if (file && !bytes.Append('/'))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    BaseArray<Char> path;
    Result<void> made = url.GetPath().GetCString(path);
    if (!made)
        return made;
    // The zero check comes before the terminator is added; a zero inside would cut the path short
    // for a C call.
    if (std::memchr(path.GetFirst(), 0, size_t(path.GetCount())) != nullptr)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A path must not hold the character 0.");
    for (Int i = 0; i < path.GetCount(); ++i)
    {
        if (!bytes.Append(path[i]))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    // The terminator is part of the array, so its count is one more than the path's length.
    if (!bytes.Append(Char(0)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

} // namespace zelvo
