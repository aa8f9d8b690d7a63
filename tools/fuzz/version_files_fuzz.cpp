// Fuzz target of the readers of the version files and of the user-dirs file. The input is, at once, a "version.h"
// (ParseVersionHeader, and ReadVersionStreams over a memory stream), a "build.txt" (ReadVersionStreams) and a
// "user-dirs.dirs" (written to the configuration folder of the run and read by PosixReadUserDirsEntry for two keys,
// into a large and a small buffer, with the home folder "/home/fuzz" or, for inputs of odd length, "/"). Each answer
// is compared with the rules the readers document, written out here once more:
// - version: for each key PV3_V1 to PV3_V4 its first occurrence before the first zero byte counts, the number
//   behind it read as a C runtime reads a decimal integer with its magnitude saturated at 2^31 - 1, a missing key
//   0; the weighted sum outside VERSION_NUMBER_MINIMUM to VERSION_NUMBER_MAXIMUM is 0;
// - build text: the bytes before the first zero, decoded when they are well-formed UTF-8 (else the empty text),
//   without trailing carriage returns and line feeds;
// - user-dirs: the last line key="value" (after blanks) with the closing quote whose value is absolute or is
//   "$HOME" or starts with "$HOME/" (the home folder put in its place), and whose path fits the buffer, gives the
//   path; a line of 8,192 bytes or more is skipped; a line that gives nothing leaves what an earlier one gave; with
//   none the answer is false and the buffer empty.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys_posix/zelvo/posix_folders.h"
#include "zelvo/versionfile.h"
#include "zelvo_test/memorystreams.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

std::string g_userDirsPath;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("version_files", property, detail);
}

Int64 ExpectedVersion(const std::string& text)
{
    const std::string head = text.substr(0, text.find('\0'));
    static const char* const keys[] = {"PV3_V1", "PV3_V2", "PV3_V3", "PV3_V4"};
    static const Int64 weights[] = {1000, 100, 10, 1};
    Int64 sum = 0;
    for (int k = 0; k < 4; ++k)
    {
        std::size_t at = head.find(keys[k]);
        if (at == std::string::npos)
            continue;
        at += 6;
        while (at < head.size() && std::strchr(" \t\n\v\f\r", head[at]) && head[at] != 0)
            ++at;
        bool negative = false;
        if (at < head.size() && (head[at] == '+' || head[at] == '-'))
            negative = head[at++] == '-';
        Int64 value = 0;
        for (; at < head.size() && head[at] >= '0' && head[at] <= '9'; ++at)
            value = std::min<Int64>(value * 10 + (head[at] - '0'), 2147483647);
        sum += weights[k] * (negative ? -value : value);
    }
    return sum >= VERSION_NUMBER_MINIMUM && sum <= VERSION_NUMBER_MAXIMUM ? sum : 0;
}

std::string ExpectedBuild(const std::string& text)
{
    std::string head = text.substr(0, text.find('\0'));
    if (!zelvofuzz::IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(head.data()), head.size()))
        return std::string();
    while (!head.empty() && (head.back() == '\r' || head.back() == '\n'))
        head.pop_back();
    return head;
}

// The path one line gives for key, or false.
bool ExpectedLine(const std::string& line, const std::string& key, const std::string& home, std::string& path)
{
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0)
        return false;
    at += key.size();
    if (line.compare(at, 2, "=\"") != 0)
        return false;
    at += 2;
    const std::size_t close = line.find('"', at);
    if (close == std::string::npos)
        return false;
    const std::string value = line.substr(at, close - at);
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
        path = (home == "/" && value.size() > 5 ? std::string() : home) + value.substr(5);
    else if (!value.empty() && value[0] == '/')
        path = value;
    else
        return false;
    return true;
}

bool ExpectedUserDirs(const std::string& text, const std::string& key, const std::string& home, std::size_t size,
                      std::string& path)
{
    bool found = false;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string candidate;
        if (end - start < 8192 && ExpectedLine(text.substr(start, end - start), key, home, candidate) &&
            candidate.size() < size)
        {
            path = candidate;
            found = true;
        }
        start = end + 1;
    }
    // The answer is a zero-terminated text: it ends at a zero byte of the value.
    path = path.substr(0, path.find('\0'));
    return found;
}

void CheckUserDirs(const std::string& text)
{
    const std::string home = zelvofuzz::TheInput().size % 2 ? "/" : "/home/fuzz";
    setenv("HOME", home.c_str(), 1);
    const int file = ::open(g_userDirsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        Fail("the user-dirs file of the run can be written");
    const bool written = ::write(file, text.data(), text.size()) == ssize_t(text.size());
    ::close(file);
    if (!written)
        Fail("the user-dirs file of the run can be written");
    for (const char* key : {"XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR"})
    {
        for (std::size_t size : {std::size_t(4096), std::size_t(16)})
        {
            char buffer[4096];
            std::memset(buffer, 'x', sizeof(buffer));
            const Bool found = PosixReadUserDirsEntry(key, buffer, Int(size));
            std::string expected;
            const bool expectedFound = ExpectedUserDirs(text, key, home, size, expected);
            if (found != expectedFound)
                Fail("a user-dirs entry is found exactly when a line gives a path that fits",
                     std::string(key) + (found ? " found " + std::string(buffer, strnlen(buffer, size)) : " not found"));
            if (strnlen(buffer, size) == size)
                Fail("the user-dirs answer is zero-terminated inside the buffer", key);
            if (found && expected != buffer)
                Fail("a user-dirs entry gives the path of the last line that gives one",
                     std::string(key) + ": " + buffer + " for " + expected);
            if (!found && buffer[0] != 0)
                Fail("no user-dirs entry leaves the buffer empty", key);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    char folder[] = "/tmp/version_files_fuzz_XXXXXX";
    if (!::mkdtemp(folder))
        Fail("a configuration folder for the run is made");
    setenv("XDG_CONFIG_HOME", folder, 1);
    g_userDirsPath = std::string(folder) + "/user-dirs.dirs";
    static const std::string file = g_userDirsPath;
    static const std::string dir = folder;
    std::atexit(
        []
        {
            ::unlink(file.c_str());
            ::rmdir(dir.c_str());
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Int64 parsed = ParseVersionHeader(text.data(), Int(size));
    if (parsed != ExpectedVersion(text))
        Fail("the version number is the weighted sum of the first keys' numbers, in range",
             std::to_string(parsed) + " for " + std::to_string(ExpectedVersion(text)));

    zelvotest::MemoryInput buildStream(text);
    zelvotest::MemoryInput headerStream(text);
    Int64 version = -1;
    String build;
    const Result<void> read = ReadVersionStreams(buildStream, headerStream, version, build);
    if (!read)
        Fail("version streams in memory are read", GetErrorMessage(read.GetError()));
    const std::string buildText = zelvofuzz::Utf8Text(build);
    if (buildText != ExpectedBuild(text))
        Fail("the build text is the well-formed text without its trailing line ends", buildText);
    if (version != parsed)
        Fail("a version.h stream gives the number of its text", std::to_string(version));
    zelvotest::MemoryInput onlyHeader(text);
    if (!ReadVersionStreams(InputStreamRef(), onlyHeader, version, build) || version != parsed)
        Fail("a version.h stream gives the number of its text", std::to_string(version));
    if (zelvofuzz::Utf8Text(build) != "Unknown")
        Fail("without a build.txt the build text is \"Unknown\"", zelvofuzz::Utf8Text(build));

    CheckUserDirs(text);
    return 0;
}
