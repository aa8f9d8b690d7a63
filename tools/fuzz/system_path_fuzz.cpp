// Fuzz target of the mapping between "file" Urls and system paths. The input is a mount table text (the lines of
// /proc/self/mountinfo), a line "====" and a path text; without that line the whole input is the path and the
// mount table is empty. The path goes to SetSystemPath and back through GetSystemPath with that mount table, and to
// the two Windows functions. Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - the system path of a Url holds no zero, and a Url with a host maps to an absolute path;
// - for an absolute POSIX path (a "file" Url without authority) SetSystemPath(GetSystemPath(u)) gives u again;
// - UrlToWindowsPath(WindowsPathToUrl(p)) is stable after one round (an empty one aside);
// - the shares listed from the mount table are at most one a line, each with a host and a name that hold no "/"
//   and no zero, and, in a table without escapes, its "//host/share" is in the text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/url.h"

using namespace zelvo;

namespace
{

int g_tableFile = -1;
std::string g_tablePath;
const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

// The property and, as its detail, the text concerned.
[[noreturn]] void Fail(const char* property, const String& detail = String())
{
    BaseArray<Char> bytes;
    if (!detail.GetCString(bytes) || !bytes.Append(Char(0)))
        bytes.Flush();
    zelvofuzz::FailProperty("system path", property, bytes.IsEmpty() ? nullptr : bytes.GetFirst(), g_input, g_size);
}

void RemoveTable()
{
    if (g_tableFile >= 0)
        close(g_tableFile);
    SetMountInfoPath(nullptr);
    if (!g_tablePath.empty())
        std::remove(g_tablePath.c_str());
}

// The mount table file holds exactly the text.
void WriteTable(const char* text, std::size_t size)
{
    if (ftruncate(g_tableFile, 0) != 0 || pwrite(g_tableFile, text, size, 0) != ssize_t(size))
        std::abort();
}

Bool HasZero(const String& text)
{
    return text.FindIndex(U'\0') >= 0;
}

void CheckPosix(const String& text)
{
    Url url;
    if (!url.SetSystemPath(text))
        return;
    Result<String> path = url.GetSystemPath();
    if (!path)
        return;
    if (HasZero(path.GetValue()))
        Fail("a system path holds no zero", path.GetValue());
    const Bool file = url.GetScheme() == URL_SCHEME_FILE;
    if (file && !url.GetAuthority().IsEmpty() && path.GetValue().GetChar(0) != U'/')
        Fail("a Url with a host maps to an absolute path", path.GetValue());
    if (!file || !url.GetAuthority().IsEmpty())
        return;
    Url again;
    if (!again.SetSystemPath(path.GetValue()))
        Fail("the system path of a Url reads back", path.GetValue());
    if (!(again == url))
        Fail("SetSystemPath(GetSystemPath(u)) gives u", again.GetUrl());
}

void CheckWindows(const String& text)
{
    Url url;
    if (!WindowsPathToUrl(url, text))
        return;
    Result<String> first = UrlToWindowsPath(url);
    if (!first)
        return;
    if (HasZero(first.GetValue()))
        Fail("a Windows path holds no zero", first.GetValue());
    // "." and "./" leave the empty relative Url, whose empty text is no path to read.
    if (first.GetValue().IsEmpty())
        return;
    Url again;
    if (!WindowsPathToUrl(again, first.GetValue()))
        Fail("the Windows path of a Url reads back", first.GetValue());
    Result<String> second = UrlToWindowsPath(again);
    if (!second)
        Fail("the Windows path of a Url read back is written again", again.GetUrl());
    if (!second.GetValue().IsEqual(first.GetValue()))
        Fail("UrlToWindowsPath(WindowsPathToUrl(p)) is stable after one round", second.GetValue());
}

void CheckShares(const char* table, std::size_t size)
{
    BaseArray<MountedShare> shares;
    if (!ListMountedShares(shares))
        Fail("the shares of a readable mount table are listed");
    std::size_t lines = 1;
    for (std::size_t i = 0; i < size; ++i)
        lines += table[i] == '\n';
    if (std::size_t(shares.GetCount()) > lines)
        Fail("at most one share a line");
    const std::string text(table, size);
    for (const MountedShare& share : shares)
    {
        for (const String* part : {&share.host, &share.share})
        {
            if (part->IsEmpty() || HasZero(*part) || part->FindIndex(U'/') >= 0)
                Fail("a share has a host and a name without / or zero", *part);
        }
        BaseArray<Char> host;
        BaseArray<Char> name;
        if (!share.host.GetCString(host) || !share.share.GetCString(name))
            continue;
        // An escape ("\040" for a blank) decodes to any byte; a table without one holds its sources as they are.
        const std::string source = "//" + std::string(host.GetFirst(), size_t(host.GetCount())) + "/" +
                                   std::string(name.GetFirst(), size_t(name.GetCount()));
        if (text.find('\\') == std::string::npos && text.find(source) == std::string::npos)
            Fail("a share's //host/share is in the mount table", share.host);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelvo-mountinfo-fuzz-XXXXXX";
    g_tableFile = mkstemp(pattern.data());
    if (g_tableFile < 0)
        std::abort();
    g_tablePath = pattern;
    SetMountInfoPath(g_tablePath.c_str());
    std::atexit(&RemoveTable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const char* text = reinterpret_cast<const char*>(data);
    static constexpr char SEPARATOR[] = "====\n";
    static constexpr std::size_t SEPARATOR_SIZE = sizeof(SEPARATOR) - 1;
    std::size_t pathStart = 0;
    std::size_t tableSize = 0;
    for (std::size_t at = 0; at + SEPARATOR_SIZE <= size; ++at)
    {
        if ((at == 0 || text[at - 1] == '\n') && std::memcmp(text + at, SEPARATOR, SEPARATOR_SIZE) == 0)
        {
            tableSize = at;
            pathStart = at + SEPARATOR_SIZE;
            break;
        }
    }
    WriteTable(text, tableSize);
    CheckShares(text, tableSize);
    String path;
    if (!path.SetCString(text + pathStart, Int(size - pathStart)))
        return 0;
    CheckPosix(path);
    CheckWindows(path);
    return 0;
}
