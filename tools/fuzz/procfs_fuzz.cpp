// Fuzz target of the readers of the process files of /proc. The whole input goes, as one text, to the stat reader,
// the maps reader and the naming of a process; each of its lines is read as a stat line too, and the processes so
// read form a snapshot whose descendants are looked up. Besides the sanitizers' findings it aborts when an answer
// breaks what callers rely on:
// - a stat line read has a pid other than 0 and, as its name, the text between its first "(" and its last ")";
// - the modules of a maps text are absolute paths without a line break, each once, at most one a line;
// - a base name holds no "/" and ends the path it comes from; a name from a comm text does not end in a line break;
// - the descendants of a process are at most the snapshot, each pid once and never the root, parents before
//   their children.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_procfs.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("procfs", property, detail.c_str(), g_input, g_size);
}

void CheckStat(const std::string& text, std::vector<ProcSnapshotEntry>* snapshot)
{
    ProcStatEntry entry;
    if (!ParseProcStat(text, entry))
        return;
    if (entry.pid == 0)
        Fail("a stat line read has a pid", text);
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        entry.name != text.substr(open + 1, close - open - 1))
        Fail("the name of a stat line lies between its first ( and its last )", entry.name);
    if (snapshot)
        snapshot->push_back({entry, entry.name});
}

void CheckBaseName(const std::string& path)
{
    const std::string base = BaseNameOf(path);
    if (base.find('/') != std::string::npos)
        Fail("a base name holds no /", base);
    if (base.size() > path.size() || path.compare(path.size() - base.size(), base.size(), base) != 0)
        Fail("a base name ends its path", base);
}

void CheckMaps(const std::string& text)
{
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    const std::vector<ProcModule> modules = ParseProcMaps(text);
    if (modules.size() > lines)
        Fail("a maps text gives at most one module a line");
    for (size_t i = 0; i < modules.size(); ++i)
    {
        const std::string& path = modules[i].path;
        if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos)
            Fail("a module is an absolute path without a line break", path);
        for (size_t j = 0; j < i; ++j)
        {
            if (modules[j].path == path)
                Fail("each module once", path);
        }
        CheckBaseName(path);
    }
}

void CheckNames(const std::string& text)
{
    CheckBaseName(text);
    const std::string fromComm = NameOfProcess(std::string(), text);
    if (!fromComm.empty() && fromComm.back() == '\n')
        Fail("a name from a comm text ends in no line break", fromComm);
    if (!text.empty() && NameOfProcess(text, "comm") != BaseNameOf(text))
        Fail("a process with an image is named by its base name", text);
}

void CheckDescendants(const std::vector<ProcSnapshotEntry>& snapshot, UInt32 root)
{
    const std::vector<ProcSnapshotEntry> found = FindDescendants(snapshot, root);
    if (found.size() > snapshot.size())
        Fail("the descendants are at most the snapshot");
    for (size_t i = 0; i < found.size(); ++i)
    {
        const ProcStatEntry& stat = found[i].stat;
        if (stat.pid == root)
            Fail("the root is no descendant of itself", std::to_string(root));
        Bool parentEarlier = stat.parentPid == root;
        for (size_t j = 0; j < i; ++j)
        {
            if (found[j].stat.pid == stat.pid)
                Fail("each descendant once", std::to_string(stat.pid));
            parentEarlier = parentEarlier || found[j].stat.pid == stat.parentPid;
        }
        if (!parentEarlier)
            Fail("parents come before their children", std::to_string(stat.pid));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckStat(text, nullptr);
    CheckMaps(text);
    CheckNames(text);
    std::vector<ProcSnapshotEntry> snapshot;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        CheckStat(text.substr(start, end - start), &snapshot);
        start = end + 1;
    }
    CheckDescendants(snapshot, 1);
    if (!snapshot.empty())
        CheckDescendants(snapshot, snapshot.front().stat.pid);
    return 0;
}
