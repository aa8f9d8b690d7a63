// The allocator class of the kernel, the block contract every allocator keeps, the rule by which any block
// finds the allocator that made it, the calling thread's allocator slot and the null allocator.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

struct SourceLocation;

// ---------------------------------------------------------------------------------------------------------
// Block contract
//
// Every block handed out by an allocator of this process is 16-byte aligned and has 16 header bytes in front
// of it that belong to the caller:
//   block - 8:  the count word (one reference = 16, low four bits flags); 0 on a new block.
//   block - 16: bit 0 is the weak-reference mark, the rest is free for the weak-reference services; 0 on a new
//               block.
// Realloc carries the count word over to a moved block (the weak word too; a caller that moves a marked block
// clears its weak references first).
//
// Which allocator made a block is told outside those two words:
// - An allocator that carves blocks out of address ranges it owns (the slot allocator's arenas) installs a
//   range resolver (SetBlockRangeResolver). For a block inside one of its ranges the resolver answers the
//   allocator whose Free, GetBlockSize and Realloc handle it; outside every range it answers null. It must be
//   cheap (it runs on every free of a foreign block) and callable on any thread at any time, also before
//   InitMemoryGlobals and after FreeMemoryGlobals.
// - Every other block (system allocator, C-library model, the default allocation hook) carries a prefix of
//   two more words in front of the header: block - 24 holds the owner tag (EncodeBlockOwnerTag) and block - 32
//   a word for the owner's own use (the system allocator keeps the charged size there). So such a block has
//   32 bytes in front of it, and its 16-byte alignment is that of the underlying C heap or mapping.
// FreeAnyBlock, GetAnyBlockSize and ReallocAnyBlock apply the rule; the main allocator and the default hook
// free through it, so a block of any allocator and of any thread may be freed by either.
// ---------------------------------------------------------------------------------------------------------

// Bytes in front of a block that belong to the caller (count word and weak word).
inline constexpr Int BLOCK_HEADER_BYTES = 16;
// Bytes in front of a block of the tagged kind (owner tag and owner word before the header).
inline constexpr Int TAGGED_BLOCK_PREFIX_BYTES = 32;
// Alignment of every block.
inline constexpr Int BLOCK_ALIGNMENT = 16;
// Largest size any allocator accepts; larger requests (and negative ones, i.e. sizes of 2^63 and above seen
// as unsigned) answer null without any arithmetic that could wrap.
inline constexpr Int MAX_BLOCK_SIZE = Int(1) << 46;

// True when size is a request that an allocator may try at all (0 ... MAX_BLOCK_SIZE).
constexpr Bool IsValidBlockSize(Int size)
{
    return size >= 0 && size <= MAX_BLOCK_SIZE;
}

class AllocatorBase;

// Kinds of tagged blocks.
enum class BLOCK_OWNER_KIND : UInt32
{
    DEFAULT_HOOK = 1, // made by the default allocation hook from the C heap (aligned_alloc, prefix at base)
    ALLOCATOR = 2,    // made by the AllocatorBase in the tag (system allocator, C-library model, test allocators)
};

// The owner tag of a tagged block: the owner's address with the kind in its top byte (user-space addresses
// stay below 2^47), mixed with the block's own address so that a tag copied to another place or a stale word
// does not decode as valid.
inline constexpr UInt64 BLOCK_OWNER_TAG_KEY = 0x9E3779B97F4A7C15ull;
inline constexpr Int BLOCK_OWNER_KIND_SHIFT = 56;
inline UInt64 EncodeBlockOwnerTag(const void* block, BLOCK_OWNER_KIND kind, const AllocatorBase* owner)
{
    return (UInt64(reinterpret_cast<UIntPtr>(owner)) | (UInt64(kind) << BLOCK_OWNER_KIND_SHIFT)) ^
           UInt64(reinterpret_cast<UIntPtr>(block)) ^ BLOCK_OWNER_TAG_KEY;
}
// Writes the tag of a tagged block (and leaves the owner word alone).
inline void WriteBlockOwnerTag(void* block, BLOCK_OWNER_KIND kind, const AllocatorBase* owner)
{
    reinterpret_cast<UInt64*>(block)[-3] = EncodeBlockOwnerTag(block, kind, owner);
}
// The owner word of a tagged block (block - 32).
inline UInt64* TaggedBlockOwnerWord(const void* block)
{
    return reinterpret_cast<UInt64*>(const_cast<void*>(block)) - 4;
}
// Decodes the tag of a tagged block: true and kind/owner set when the tag is well formed.
Bool DecodeBlockOwnerTag(const void* block, BLOCK_OWNER_KIND* kind, AllocatorBase** owner);

// The range resolver of the allocator that owns address ranges (see above). One per process; null until set.
using BlockRangeResolverFn = AllocatorBase* (*)(const void* block);
void SetBlockRangeResolver(BlockRangeResolverFn resolver);
BlockRangeResolverFn GetBlockRangeResolver();

// The allocator that must free block: the range resolver's answer, otherwise the owner in the tag (null for a
// default-hook block, and null with a "Stop: " line for a block whose tag is broken). A null block gives null.
AllocatorBase* FindBlockAllocator(const void* block);

// Frees a block of any allocator of this process, on any thread. Null does nothing. A block whose owner
// cannot be told is reported ("Stop: ") and left alone.
void FreeAnyBlock(void* block);
// The usable size of a block of any allocator (0 for null or an unknown block).
Int GetAnyBlockSize(const void* block);
// Resizes a block of any allocator through target: when target made the block it resizes it itself;
// otherwise a new block of target receives min(old, new) bytes and the count and weak words, and the old
// block is freed through its owner. Null block: target->Alloc. Failure: null, the old block unchanged.
void* ReallocAnyBlock(AllocatorBase* target, void* block, Int size, const SourceLocation* location);
// The moving part of ReallocAnyBlock, for an allocator whose own Realloc has to move a block to a new one:
// allocates through target, copies min(old usable size, size) bytes, carries both header words and frees the
// old block through FreeAnyBlock. Failure: null, the old block unchanged.
void* PrivateReallocByMove(AllocatorBase* target, void* block, Int size, const SourceLocation* location);

// ---------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------

inline constexpr Int ALLOCATOR_STATISTICS_CLASSES = 64;

// What GetStatistics reports. GetStatistics adds its numbers to the record (so one record can sum several
// allocators); the caller zeroes it first. Class entries are added by index; an allocator without size
// classes leaves them alone and sets nothing in classCount.
struct AllocatorStatistics
{
    Int bytesInUse;  // usable bytes of the live blocks
    Int bytesHeld;   // bytes taken from the system for blocks (in use, cached and overhead)
    Int blocksInUse; // live blocks
    Int classCount;  // entries filled in classes (the largest count any summed allocator reported)
    struct SizeClass
    {
        Int blockSize;   // usable size of a block of the class
        Int blocksInUse; // live blocks of the class
        Int blocksFree;  // free blocks kept for the class
    } classes[ALLOCATOR_STATISTICS_CLASSES];
};

// One live block for EnumerateBlocks: its size and, when the allocator keeps it, where it was made (null when
// not kept). Return false to stop the enumeration.
using AllocatorBlockCallback = Bool (*)(void* context, const void* block, Int size, const SourceLocation* location);

// The calling thread's id as kept in an allocator's thread field (never 0).
UInt64 CurrentAllocatorThreadId();

// ---------------------------------------------------------------------------------------------------------
// AllocatorBase: the operation table of every allocator, in this order. A custom allocator is any
// implementation of it.
//
// - Alloc and Realloc run on the allocator's thread when its thread field is set; an allocator with no thread
//   set takes them from any thread.
// - Free and GetBlockSize accept a block of any allocator (a foreign block goes through FreeAnyBlock /
//   GetAnyBlockSize) and may be called on any thread: the main allocator frees blocks of every thread.
// - ReleaseUnused may be called on any thread; called on another thread than the allocator's own, it trims
//   only what it can without disturbing the owner. MergeInto runs once the allocator's thread no longer
//   allocates through it, on that thread (its end) or another one.
// - An allocator calls the system allocator's Alloc, Realloc and AllocatePages without any lock of its own
//   held: their failure path runs observers that may allocate and free.
// - The memory layer makes a model's allocators through its factory: one shared allocator (no thread set,
//   takes merges, frees for every thread) and, when the model has them, per-thread allocators attached to
//   their thread with AttachToThread. The main allocator is one of them (see GetMainAllocator).
// - No operation throws; failures answer null (or false).
// ---------------------------------------------------------------------------------------------------------
class AllocatorBase
{
public:
    AllocatorBase(const AllocatorBase&) = delete;
    AllocatorBase& operator=(const AllocatorBase&) = delete;

    // Ends the allocator and frees (or recycles) the allocator object itself. The memory layer calls it only
    // after MergeInto, when the allocator holds no block any more. Static allocators ignore it.
    virtual void Destroy() = 0;

    // A new block of at least size usable bytes, all zero when clear is set; null when it cannot be had or
    // the size is invalid. Size 0 gives a valid block. location may be null; an allocator that keeps it copies
    // what it needs (the location need not outlive the call).
    virtual void* Alloc(Int size, Bool clear, const SourceLocation* location) = 0;
    // Resizes block keeping min(old, new) bytes and the count word; null block: Alloc(size, false). On
    // failure null, and block stays valid and unchanged. Size 0 gives a valid (small) block.
    virtual void* Realloc(void* block, Int size, const SourceLocation* location) = 0;
    // Frees a block; null does nothing.
    virtual void Free(void* block) = 0;
    // Usable size of block (at least the size asked for); 0 for null.
    virtual Int GetBlockSize(const void* block) = 0;

    // Two operations without work, kept so that the table has its full shape.
    virtual void Reserved0() {}
    virtual void Reserved1() {}

    // Trims the caches: collectAll false keeps a working reserve, true gives back all that is free. Answers
    // the bytes given back to the system (0 when nothing was).
    virtual Int ReleaseUnused(Bool collectAll) = 0;
    // Adds this allocator's numbers to stats (see AllocatorStatistics). Callable from any thread; the numbers
    // of a busy allocator may be a moment old.
    virtual void GetStatistics(AllocatorStatistics* stats) = 0;
    // Makes the calling thread the allocator's thread (sets the thread field).
    virtual void AttachToThread() { SetThreadId(CurrentAllocatorThreadId()); }
    // Hands this allocator's live blocks and caches to target (an ended thread's allocator to the shared
    // one); afterwards this allocator holds nothing and may be destroyed, and frees of its former blocks (from
    // any thread, also while the merge runs) reach target. False when target cannot take them (another
    // family); nothing changed then.
    virtual Bool MergeInto(AllocatorBase* target) = 0;
    // Calls callback for every live block; answers false when the callback stopped it or the allocator keeps
    // no list of its blocks.
    virtual Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) = 0;
    // Sets the thread field (0: the allocator belongs to no thread).
    virtual void SetThreadId(UInt64 threadId) { _threadId.store(threadId, std::memory_order_release); }

    // The thread field: the thread the allocator belongs to, 0 for none.
    UInt64 GetThreadId() const { return _threadId.load(std::memory_order_acquire); }

protected:
    constexpr AllocatorBase() = default;
    ~AllocatorBase() = default;

    std::atomic<UInt64> _threadId{0};
};

// ---------------------------------------------------------------------------------------------------------
// The calling thread's allocator
// ---------------------------------------------------------------------------------------------------------

// The calling thread's allocator from its thread-local slot, made on demand (the model's per-thread
// allocator, or the shared one when the model has none). Before InitMemoryGlobals and after FreeMemoryGlobals
// the fallback system allocator answers; in crash mode (EnterCrashHandlerThread has run and g_inCrashhandler
// is on) the process's shared system allocator.
AllocatorBase* GetThreadAllocator();
// At thread end: merges allocator into the model's shared allocator and retires it (it is destroyed by the
// next call with null). Null: destroys the retired allocators (at thread-layer shutdown, when no thread uses
// them any more). An allocator that is not a per-thread allocator of the model is left alone.
void ReleaseThreadAllocator(AllocatorBase* allocator);
// Makes the calling thread's allocator the main allocator.
void UpdateMainThreadAllocator();
// Makes the shared system allocator the calling thread's allocator (its previous one is merged and retired).
void UseSystemAllocatorForThread();
// The system allocator answers the calling thread's allocations from now on; the thread's own heap stays listed
// and unmerged (for a thread whose heap must not be touched, as while a crash is handled).
void PrivateUseSystemAllocatorKeepingHeap();
// Makes allocator (a custom one; the caller keeps it alive while any thread or block uses it) the calling
// thread's allocator until memory shuts down; the previous one is merged and retired. Nothing happens while
// memory is not initialised or for null.
void UseAllocatorForThread(AllocatorBase* allocator);
// The thread that UpdateMainThreadAllocator named (0 while there is none).
UInt64 GetMainThreadId();

// The calling thread's allocations refused so far: blocks of a size above 0 asked for through System::Alloc,
// AllocClear, Realloc or the allocation hook that the thread's allocator answered with null. It only grows.
UInt64 GetRefusedAllocationCount();

// Whether the calling thread had an allocation refused since the watch was made. A function that builds a text
// from parts whose functions answer the null string both for "no text" and for a lack of memory tells the two
// apart with it, so that a text with a part missing is never answered as the whole text.
class RefusedAllocationWatch
{
public:
    RefusedAllocationWatch() : _start(GetRefusedAllocationCount()) {}
    Bool Seen() const { return GetRefusedAllocationCount() != _start; }

private:
    UInt64 _start;
};

// The allocator that frees blocks of every thread: the main thread's allocator, the model's shared one
// before a main thread is known, the fallback system allocator after FreeMemoryGlobals.
AllocatorBase* GetMainAllocator();
// The model's shared allocator (takes merges of ended threads); the fallback system allocator when memory is
// not initialised.
AllocatorBase* GetSharedAllocator();

// ---------------------------------------------------------------------------------------------------------
// Null allocator: refuses every request (frees and sizes of real blocks still work).
// ---------------------------------------------------------------------------------------------------------

// Switches the calling thread to the null allocator; true when it was not on before.
Bool EnableNullAllocator();
// Switches the calling thread back to the allocator it had; true when the null allocator was on.
Bool DisableNullAllocator();
// True while the null allocator is the calling thread's allocator.
Bool IsNullAllocatorEnabled();
// The null allocator itself (a static object).
AllocatorBase* GetNullAllocator();

} // namespace zelvo
