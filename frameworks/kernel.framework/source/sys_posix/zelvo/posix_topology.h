// The processor topology of the thread layer: logical processors, the cores they belong to (from sysfs), pseudo
// processor groups of 64 processors, the sorted processor list that thread affinity walks, and its dump.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// One logical processor.
struct ProcessorEntry
{
    UInt16 group;
    Int32 coreIndex;       // physical cores counted in the order they are first seen
    Int32 indexWithinCore; // 0 for the first logical processor of a core, 1 for the next, ...
    UInt64 maskBit;        // the processor's bit within its group
};

inline constexpr Int PROCESSOR_GROUPS = 4;
inline constexpr Int PROCESSORS_PER_GROUP = 64;

// Reads the cores of the given logical processors from sysfsRoot (the directory that holds cpuN/topology;
// "/sys/devices/system/cpu" when null) and builds the sorted list. A processor whose topology cannot be read
// counts as a core of its own. False when the list cannot be allocated (it stays empty).
Bool LoadProcessorTopology(const Char* sysfsRoot, const Int* cpus, Int cpuCount);
void FreeProcessorTopology();

[[nodiscard]] Int GetProcessorEntryCount();
[[nodiscard]] const ProcessorEntry* GetProcessorEntry(Int index);
[[nodiscard]] UInt64 GetProcessorGroupMask(Int group);
[[nodiscard]] Int GetTopologyCoreCount();
[[nodiscard]] Int GetTopologyPackageCount();

// "RelationProcessorCore" and one " [ bits ]" line per core, then "RelationProcessorPackage" and one line per
// package.
void DumpProcessorTopology();

} // namespace zelvo
