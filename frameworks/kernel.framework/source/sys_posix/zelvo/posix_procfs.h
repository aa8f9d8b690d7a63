// Readers of the process files of /proc, as pure functions over their text, and the snapshot of the machine's
// processes built from them.
#pragma once

#include <string>
#include <vector>

#include "zelvo/apibase.h"

namespace zelvo
{

// One line of /proc/<pid>/stat: the id, the name between the first "(" and the last ")" (it may hold blanks and
// parentheses), the parent's id and the start time (clock ticks after boot).
struct ProcStatEntry
{
    UInt32 pid = 0;
    UInt32 parentPid = 0;
    UInt64 startTime = 0;
    std::string name;
};

// False when the text is no stat line.
Bool ParseProcStat(const std::string& text, ProcStatEntry& entry);

// The file-backed modules of /proc/<pid>/maps: each file once, with the start of its first mapping, in the order of
// the file; anonymous and special mappings ("[heap]", "[vdso]", ...) are passed over.
struct ProcModule
{
    UInt64 start = 0;
    std::string path;
};
std::vector<ProcModule> ParseProcMaps(const std::string& text);

// The base name of a path ("" for "").
std::string BaseNameOf(const std::string& path);

// A process's name: the base name of its image path, else its comm text without the line break (a kernel thread
// or a process whose exe link cannot be read).
std::string NameOfProcess(const std::string& image, const std::string& comm);

// The processes of the machine: every /proc/[0-9]* whose stat can be read, named by the base name of its exe link,
// else by its comm file.
struct ProcSnapshotEntry
{
    ProcStatEntry stat;
    std::string name;
};
std::vector<ProcSnapshotEntry> TakeProcessSnapshot();

// The target of /proc/<pid>/exe ("" when it cannot be read).
std::string ReadProcessImage(UInt32 pid);

// The descendants of root in the snapshot, parents before their children; a process counts as a child only when
// it started no earlier than its parent, and each process once (so a parent id equal to its own id, or a loop of
// reused ids, ends).
std::vector<ProcSnapshotEntry> FindDescendants(const std::vector<ProcSnapshotEntry>& snapshot, UInt32 root);

} // namespace zelvo
