// The processor topology read from sysfs.
#include "sys_posix/zelvo/posix_topology.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include "zelvo/corehooks.h"
#include "zelvo/output.h"

namespace zelvo
{

namespace
{

// A core: its package and the processors of each group it holds.
struct CoreRecord
{
    Int64 coreId;
    Int64 packageId;
    UInt64 masks[PROCESSOR_GROUPS];
};

// Collects the processors of all cores that report the same package id.
struct PackageRecord
{
    Int64 packageId;
    UInt64 masks[PROCESSOR_GROUPS];
};

// The loaded state behind the getters. The three arrays are owned here and replaced as a whole by
// each load; nothing locks them, so loading or freeing must not overlap with readers.
struct Topology
{
    ProcessorEntry* entries = nullptr;
    Int entryCount = 0;
    CoreRecord* cores = nullptr;
    Int coreCount = 0;
    PackageRecord* packages = nullptr;
    Int packageCount = 0;
    UInt64 groupMasks[PROCESSOR_GROUPS]{};
};

constinit Topology g_topology{};

// Two of these are read per processor at every start: one read of the few bytes a sysfs number takes, without a
// stream's buffer.
Int64 ReadNumber(const Char* root, Int cpu, const Char* leaf)
{
    // Reads for example "<root>/cpu3/topology/core_id". Each kind of failure, from a missing file
    // to text without digits, comes back as -1.
    Char path[512];
    std::snprintf(path, sizeof(path), "%s/cpu%d/topology/%s", root, Int32(cpu), leaf);
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    // One byte stays free for the terminator. In "12\n" the conversion stops at the newline and
    // gives 12.
    Char text[32];
    ssize_t length = -1;
    do
        length = ::read(descriptor, text, sizeof(text) - 1);
    while (length < 0 && errno == EINTR);
    ::close(descriptor);
    if (length <= 0)
        return -1;
    text[length] = 0;
    Char* end = nullptr;
    // strtoll sets errno on overflow but leaves it alone on success, so an old value has to be
    // cleared first.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE)
        return -1;
    return value;
}

void WriteBits(Char* line, size_t size, const UInt64 mask)
{
    for (Int bit = 0; bit < 64; ++bit)
    {
        if (mask & (UInt64(1) << bit))
        {
            // Appends to what line already holds, so line must be a terminated string. A mask of 5
            // adds " 0 2".
            size_t used = std::strlen(line);
            std::snprintf(line + used, size - used, " %d", Int32(bit));
        }
    }
}

void Line(const Char* text)
{
    OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

} // namespace

// Replaces the loaded topology with that of the given processors. A null root means the system's
// own folder; no processors give an empty topology and true, and a failed allocation gives an
// empty one and false.
Bool LoadProcessorTopology(const Char* sysfsRoot, const Int* cpus, Int cpuCount)
{
    FreeProcessorTopology();
    const Char* root = sysfsRoot ? sysfsRoot : "/sys/devices/system/cpu";
    Topology& t = g_topology;
    if (cpuCount <= 0)
        return true;
    // Each listed processor adds at most one core, one package and one entry, so cpuCount bounds
    // all three arrays. The masks are only ORed into below, so the blocks have to start zeroed.
    t.cores = static_cast<CoreRecord*>(HookAlloc(cpuCount * Int(sizeof(CoreRecord)), true, nullptr));
    t.packages = static_cast<PackageRecord*>(HookAlloc(cpuCount * Int(sizeof(PackageRecord)), true, nullptr));
    t.entries = static_cast<ProcessorEntry*>(HookAlloc(cpuCount * Int(sizeof(ProcessorEntry)), true, nullptr));
    if (!t.cores || !t.packages || !t.entries)
    {
        FreeProcessorTopology();
        return false;
    }
    for (Int i = 0; i < cpuCount; ++i)
    {
        Int cpu = cpus[i];
        // Numbers without a place in the group masks are left out rather than failing the load.
        if (cpu < 0 || cpu >= PROCESSOR_GROUPS * PROCESSORS_PER_GROUP)
            continue;
        // With 64 processors per group, processor 70 is bit 6 of group 1.
        Int group = cpu / PROCESSORS_PER_GROUP;
        UInt64 bit = UInt64(1) << (cpu % PROCESSORS_PER_GROUP);
        Int64 coreId = ReadNumber(root, cpu, "core_id");
        Int64 packageId = ReadNumber(root, cpu, "physical_package_id");
        // Without topology the processor is a core of its own.
        if (coreId < 0)
            coreId = -1 - cpu;
        Int core = 0;
        // Core ids may repeat in another package, so a core is matched by both numbers. Its index
        // is its order of first appearance in cpus.
        while (core < t.coreCount && (t.cores[core].coreId != coreId || t.cores[core].packageId != packageId))
            ++core;
        if (core == t.coreCount)
        {
            t.cores[core].coreId = coreId;
            t.cores[core].packageId = packageId;
            ++t.coreCount;
        }
        t.cores[core].masks[group] |= bit;
        Int package = 0;
        while (package < t.packageCount && t.packages[package].packageId != packageId)
            ++package;
        if (package == t.packageCount)
        {
            t.packages[package].packageId = packageId;
            ++t.packageCount;
        }
        t.packages[package].masks[group] |= bit;
        t.groupMasks[group] |= bit;
    }
    // One entry per processor, core by core, each core's processors in ascending bit order.
    for (Int core = 0; core < t.coreCount; ++core)
    {
        // Counts on across groups, so each processor of a core has its own index within that core.
        Int32 within = 0;
        for (Int group = 0; group < PROCESSOR_GROUPS; ++group)
        {
            for (Int bit = 0; bit < 64; ++bit)
            {
                UInt64 mask = UInt64(1) << bit;
                if (t.cores[core].masks[group] & mask)
                    t.entries[t.entryCount++] = ProcessorEntry{UInt16(group), Int32(core), within++, mask};
            }
        }
    }
    // The first processor of every core comes before any second one. With cores {0, 1} and {2, 3}
    // in one group, the order becomes 0, 2, 1, 3.
    std::sort(t.entries, t.entries + t.entryCount,
              [](const ProcessorEntry& a, const ProcessorEntry& b)
              {
                  if (a.indexWithinCore != b.indexWithinCore)
                      return a.indexWithinCore < b.indexWithinCore;
                  if (a.group != b.group)
                      return a.group < b.group;
                  return a.coreIndex < b.coreIndex;
              });
    return true;
}

void FreeProcessorTopology()
{
    Topology& t = g_topology;
    // The pointers are cleared as they are freed, so a repeated call, such as the one that opens
    // each load, finds nothing left to free.
    HookFree(std::exchange(t.entries, nullptr));
    HookFree(std::exchange(t.cores, nullptr));
    HookFree(std::exchange(t.packages, nullptr));
    t.entryCount = 0;
    t.coreCount = 0;
    t.packageCount = 0;
    for (UInt64& mask : t.groupMasks)
        mask = 0;
}

Int GetProcessorEntryCount()
{
    return g_topology.entryCount;
}

const ProcessorEntry* GetProcessorEntry(Int index)
{
    // An index outside the list gives null. The pointer refers into the loaded array and is valid
    // until the next load or free.
    return index >= 0 && index < g_topology.entryCount ? &g_topology.entries[index] : nullptr;
}

UInt64 GetProcessorGroupMask(Int group)
{
    // A group outside the range reads as 0, the same as a group without processors.
    return group >= 0 && group < PROCESSOR_GROUPS ? g_topology.groupMasks[group] : 0;
}

Int GetTopologyCoreCount()
{
    return g_topology.coreCount;
}

Int GetTopologyPackageCount()
{
    return g_topology.packageCount;
}

void DumpProcessorTopology()
{
    const Topology& t = g_topology;
    Char line[1024];
    Line("RelationProcessorCore");
    for (Int core = 0; core < t.coreCount; ++core)
    {
        for (Int group = 0; group < PROCESSOR_GROUPS; ++group)
        {
            if (!t.cores[core].masks[group])
                continue;
            // A core gets one line per group it has processors in; a mask of 3 prints " [ 0 1 ]".
            std::strcpy(line, " [");
            WriteBits(line, sizeof(line), t.cores[core].masks[group]);
            std::strcat(line, " ]");
            Line(line);
        }
    }
    Line("RelationProcessorPackage");
    for (Int package = 0; package < t.packageCount; ++package)
    {
        // A package gets a single line with a bracket for each used group, such as "[ [ 0 1 2 3 ]
        // ]".
        std::strcpy(line, "[");
        for (Int group = 0; group < PROCESSOR_GROUPS; ++group)
        {
            if (!t.packages[package].masks[group])
                continue;
            std::strcat(line, " [");
            WriteBits(line, sizeof(line), t.packages[package].masks[group]);
            std::strcat(line, " ]");
        }
        std::strcat(line, " ]");
        Line(line);
    }
}

} // namespace zelvo
