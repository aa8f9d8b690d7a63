// The memory calls of the OS layer: page mappings, the C heap, the page size and physical memory, the
// available memory and the address-space limit.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The page size (sysconf, read once).
Int PosixPageSize();

// Anonymous, readable and writable, zeroed page mapping of bytes (a multiple of the page size, or rounded up
// to one); null on failure.
void* PosixMapPages(Int bytes);
// Unmaps a range that PosixMapPages or PosixReserveAddressSpace gave (any page-aligned part of it).
void PosixUnmapPages(void* memory, Int bytes);
// Resizes a mapping, moving it when needed (mremap); null on failure, the old mapping unchanged then.
void* PosixRemapPages(void* memory, Int oldBytes, Int newBytes);
// Address space without memory behind it (PROT_NONE, not committed), aligned to alignment (power of two);
// null on failure.
void* PosixReserveAddressSpace(Int bytes, Int alignment);
// Makes a page-aligned part of a reserved range usable (readable, writable, zero on first touch).
Bool PosixCommitPages(void* memory, Int bytes);
// Gives the memory behind a page-aligned range back to the system, keeping the range usable (reads as zero
// afterwards).
void PosixDiscardPages(void* memory, Int bytes);
// Makes a committed page-aligned range inaccessible again and gives its memory back.
void PosixDecommitPages(void* memory, Int bytes);

// The C heap (16-byte aligned on this platform).
void* PosixHeapAlloc(Int bytes);
void* PosixHeapRealloc(void* memory, Int bytes);
void PosixHeapFree(void* memory);
// malloc_usable_size of a C-heap block.
Int PosixHeapUsableSize(void* memory);

// Physical memory facts. Each answers false when the source cannot be read.
// Pages times the page size (sysconf _SC_PHYS_PAGES, _SC_PAGESIZE).
Bool PosixPhysicalMemory(Int* bytes);
// MemAvailable of /proc/meminfo in bytes.
Bool PosixAvailableMemory(Int* bytes);
// The soft RLIMIT_AS; true and -1 when unlimited.
Bool PosixAddressSpaceLimit(Int* bytes);

// Where the physical memory facts come from; tests put in failing ones. Null entries mean the real call.
struct PosixMemoryInfoSource
{
    Bool (*physicalMemory)(Int* bytes);
    Bool (*availableMemory)(Int* bytes);
    Bool (*addressSpaceLimit)(Int* bytes);
};
// Installs a source (null: the real calls) and answers the previous one.
const PosixMemoryInfoSource* PosixSetMemoryInfoSource(const PosixMemoryInfoSource* source);
const PosixMemoryInfoSource* PosixGetMemoryInfoSource();

} // namespace zelvo
