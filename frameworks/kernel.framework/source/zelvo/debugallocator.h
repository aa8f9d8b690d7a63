// The debug memory model ("debug"): an allocator that tracks every block to report leaks and protects
// memory: guard words around each block, fill patterns, a quarantine for freed blocks, optional guard pages,
// the source location and an optional back-trace of every block, the leak report and the leak graph.
//
// Block layout (p = the block handed out, 16-byte aligned; every block keeps the contract of
// zelvo/allocator.h, it is a tagged block whose owner is the debug allocator):
//   p - 48 .. p - 33  leading guard, 16 bytes of 0x5A
//   p - 32            the size word (the size asked for)
//   p - 24            the owner tag
//   p - 16, p - 8     the caller's weak and count words (0 on a new block)
//   p .. p + size     the caller's bytes: 0xAB on a new block, 0 on a cleared one; GetBlockSize is exactly size
//   p + size ...      trailing guard of 0x5A up to the next multiple of 16 and 16 bytes more
// With g_memoryGuardPages a block above the slot allocator's largest class (8192 bytes) ends at the start of
// an inaccessible page instead: its trailing guard is only the bytes up to the next multiple of 16, and a
// write or read at or past that multiple faults at once. The memory comes from the C heap (from the system
// allocator, with its low-memory protocol, when the C heap has none) and guarded blocks from the system
// allocator's pages; it counts in the system allocator's allocated total, which the C-heap blocks are
// charged to in steps of 256 KiB per shard (so the total may run ahead of them by up to two steps a shard).
//
// What the allocator knows about a block is kept apart from it, in tables of its own (size, location,
// sequence, back-trace, state), so a block that is written over cannot spoil the bookkeeping, and a pointer
// it did not make is recognised without reading the memory around it (beyond the owner tag that every block
// of the process has). The tables are split into 64 shards by 64 MiB regions of address, each under its own
// lock, so threads whose blocks come from different C-heap arenas do not meet.
//
// Checks, at Free, at Realloc and at the leak report, each reported once per block as a CRITICAL | HEADER
// "Stop: " line while the program goes on (@ is the block's address, "0x" and 16 hexadecimal digits; the
// part in parentheses is "(size bytes, allocated at file(line))", or "(size bytes)" without a location):
//   "Stop: Memory block @ (...) was overwritten after its end."     trailing guard changed
//   "Stop: Memory block @ (...) was overwritten before its start."  leading guard, size word or tag changed
//   "Stop: Memory block @ (...) was freed twice."                   Free or Realloc of a block in quarantine
//   "Stop: Memory block @ (...) was written after it was freed."    a quarantined block changed
//   "Stop: Memory block @ was not made by this allocator."          a pointer none of its blocks has, or one
//                                                                   whose leading guard and size word are
//                                                                   both gone (nothing past it is read then)
// A block found damaged is never given back to the heap (the memory may still be in use by whatever wrote
// it); later frees of it are accepted without a line. Realloc of a damaged block still answers a new block
// with the bytes moved over.
//
// Quarantine: a freed block is filled with 0xEF (its weak and count words are set to 0 and watched too, so a
// late release of a count is caught) and waits in its shard's first-in first-out quarantine, bounded by
// blocks and bytes; it is checked and given back when it leaves. ReleaseUnused(true) empties every
// quarantine.
//
// Leak report (at FreeMemoryGlobals and on ReportDebugAllocatorLeaks): nothing when no block is live,
// otherwise "WARNING: Memory leaks: N blocks, M bytes" (WARNING), then per live block in order of allocation
// "  SIZE bytes at file(line)" (DIAGNOSTIC; "  SIZE bytes" without a location) and, for a block with a
// back-trace, one line per frame: "    module!symbol" (the symbol hook's names; "    symbol" when it gave no
// module) or "    0x..." (no hook, no name, or crash mode). The symbol hook is called at most once per
// distinct frame of one report (a cache of the report's own), with a 256-byte name block and a 128-byte
// module block. The report at FreeMemoryGlobals first empties the quarantines; the blocks it lists are not
// listed again by later reports (they are expected to be held by statics, whose frees at exit are accepted
// as any other). In crash mode (EnterCrashHandlerThread) the report frees nothing, calls no hook and writes
// no graph.
//
// Leak graph: with g_writeLeakGraph the report also writes "leakgraph.gml" into the Documents folder (the
// documentsFilePath hook, with a 1024-byte path buffer): a directed GML graph with one node per listed block
// (id = its place in the report, label "SIZE bytes file(line)") and an edge from A to B when a
// pointer-aligned word of A holds an address inside B (a block pointing into itself gives no edge). A path
// that does not fit gives one line "WARNING: Could not write leakgraph.gml: path too long" and no file.
#pragma once

#include <atomic>

#include "zelvo/allocator.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// Configuration (all bool, default false, category 1).
extern Bool g_memoryGuardPages; // large debug blocks against an inaccessible page
extern Bool g_memoryBacktrace;  // record a back-trace for every block of the debug allocator
extern Bool g_writeLeakGraph;   // write leakgraph.gml with the leak report

inline constexpr UChar DEBUG_FILL_NEW = 0xAB;
inline constexpr UChar DEBUG_FILL_FREED = 0xEF;
inline constexpr UChar DEBUG_FILL_GUARD = 0x5A;
inline constexpr Int DEBUG_LEADING_GUARD_BYTES = 16;
inline constexpr Int DEBUG_TRAILING_GUARD_BYTES = 16;
// Bytes in front of a block: the leading guard, the size word, the tag and the caller's two words.
inline constexpr Int DEBUG_FRONT_BYTES = DEBUG_LEADING_GUARD_BYTES + 32;
// Blocks larger than this get a guard page when g_memoryGuardPages is on.
inline constexpr Int DEBUG_GUARD_PAGE_MIN_EXCLUSIVE = 8192;
inline constexpr Int DEBUG_MAX_BACKTRACE_FRAMES = 30;
inline constexpr Int DEBUG_SYMBOL_NAME_BYTES = 256;
inline constexpr Int DEBUG_SYMBOL_MODULE_BYTES = 128;
// Default quarantine bounds, per shard.
inline constexpr Int DEBUG_QUARANTINE_BLOCKS = 256;
inline constexpr Int DEBUG_QUARANTINE_BYTES = Int(2) << 20;

// The one debug allocator of the process: the shared allocator of the debug model (there are no per-thread
// ones; every thread allocates through it, under the lock of the block's shard). A static object that lives
// as long as the process, so blocks of an ended debug model may still be freed and resized. It may also be
// used directly while another model runs.
class DebugAllocator final : public AllocatorBase
{
public:
    void Destroy() override;
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override;
    // Checks the block first; the moved block keeps the original's location, back-trace and place in the
    // report's order. Always moves (a stale pointer to the old block then lands in the quarantine).
    void* Realloc(void* block, Int size, const SourceLocation* location) override;
    // Frees nothing in crash mode.
    void Free(void* block) override;
    Int GetBlockSize(const void* block) override;
    // collectAll: empties the quarantines (checking each block) and answers the bytes given back.
    Int ReleaseUnused(Bool collectAll) override;
    void GetStatistics(AllocatorStatistics* stats) override;
    Bool MergeInto(AllocatorBase* target) override;
    // Reports every live block with its size and location (allocation order is not kept).
    Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) override;
    void SetThreadId(UInt64) override
    {
        // Shared by every thread.
    }

    // The quarantine bounds of each shard (blocks >= 0, bytes >= 0; 0 blocks frees at once after the check).
    // Smaller bounds take effect at the next free.
    void SetQuarantineLimits(Int blocks, Int bytes);
    // The leak report (see above). final: the one at FreeMemoryGlobals, which empties the quarantines first
    // and leaves the blocks it lists out of later reports.
    void ReportLeaks(Bool final);

    // For the one static object only.
    constexpr DebugAllocator() = default;
};

// The process's debug allocator.
DebugAllocator* GetDebugAllocator();

// Runs the leak report when the debug model runs (System::MemoryDiagnostics kind 2); nothing otherwise.
void ReportDebugAllocatorLeaks();

} // namespace zelvo
