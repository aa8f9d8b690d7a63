// The System entry points. Memory: every allocation, resize and release of the kernel passes here; blocks
// come from the calling thread's allocator and go back through the main allocator, with the checks that
// protect counted and weakly referenced blocks.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

struct SourceLocation;

struct System
{
    // A new block from the calling thread's allocator (uncleared / all bytes zero); null when memory runs out.
    [[nodiscard]] static void* Alloc(Int size, const SourceLocation& location);
    [[nodiscard]] static void* AllocClear(Int size, const SourceLocation& location);
    // Resizes a block through the calling thread's allocator, keeping its bytes and its count word; a null
    // block asks for a new one. Refused (a "Stop: " line and null, the block unchanged) for a block with more
    // than one strong reference, or whose weak references could not be cleared. Null on failure, and the old
    // block then stays valid.
    [[nodiscard]] static void* Realloc(void* block, Int size, const SourceLocation& location);
    // Releases a block of any allocator through the main allocator; null does nothing. A block with the weak
    // mark has its weak references cleared first; when that fails it is kept.
    static void Free(void* block);
    // The same weak-reference check, then destructor(block), then the free. Failure of the check: neither runs.
    static void PrivateFreeWithDestructor(void* block, void (*destructor)(void* block));
    // The usable size of a block (0 for null).
    static Int GetAllocSize(const void* block);
    // -1 nothing (0); 0, 1 and others: bytes in use, total receives the bytes held; 2: the leak report, then
    // as 0; 3: null allocator on (true when it was switched on); 4: null allocator off (true when it was on);
    // 5: the main allocator's ReleaseUnused(true). available (when given) first receives GetMemoryBelowLimit.
    static Int MemoryDiagnostics(Int kind, Int* total, Int* available);
    // The threshold for the kind-2 notification; 0 switches it off.
    static void SetMemoryAllocationThreshold(Int bytes);
};

// The allocation hook forms of the entry points, which InitMemoryGlobals puts into the core hook table.
void* SystemHookAlloc(Int size, Bool clear, const SourceLocation* location);
void SystemHookFree(void* block);
Int SystemHookBlockSize(const void* block);

} // namespace zelvo
