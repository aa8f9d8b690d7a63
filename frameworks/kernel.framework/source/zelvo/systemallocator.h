// The system allocator (C heap for small requests, page mappings for large ones, with the process's allocated
// total, the low-memory protocol and the threshold notification) and the C-library model's allocator.
#pragma once

#include <atomic>

#include "zelvo/allocator.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// Where the system allocator gets its memory. The real one is the C heap and mmap; tests put in one that
// fails on purpose. heapAlloc answers 16-byte aligned memory; mapPages answers zeroed, page-aligned memory;
// remapPages may be null (then a mapped block is moved by copying).
struct SystemMemoryBackend
{
    void* (*heapAlloc)(Int bytes);
    void* (*heapRealloc)(void* memory, Int bytes);
    void (*heapFree)(void* memory);
    void* (*mapPages)(Int bytes);
    void (*unmapPages)(void* memory, Int bytes);
    void* (*remapPages)(void* memory, Int oldBytes, Int newBytes);
};

// The operating system's memory: malloc/realloc/free and mmap/munmap/mremap.
const SystemMemoryBackend* GetPosixMemoryBackend();

// Blocks are tagged (see zelvo/allocator.h): 32 bytes in front, the charged size in the owner word with bit 0
// set for a mapped block. Safe on any thread; keeps no thread field.
class SystemAllocator final : public AllocatorBase
{
public:
    // Blocks whose charged size (size + 32) reaches this come from their own page mapping.
    static constexpr Int LARGE_BLOCK_BYTES = Int(256) * 1024;

    // A null backend means the operating system's.
    explicit constexpr SystemAllocator(const SystemMemoryBackend* backend = nullptr) : _backend(backend) {}

    void Destroy() override;
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override;
    void* Realloc(void* block, Int size, const SourceLocation* location) override;
    // In crash mode frees nothing.
    void Free(void* block) override;
    // In crash mode answers 0.
    Int GetBlockSize(const void* block) override;
    Int ReleaseUnused(Bool collectAll) override;
    void GetStatistics(AllocatorStatistics* stats) override;
    Bool MergeInto(AllocatorBase* target) override;
    Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) override;

    // Page memory for allocators that carve it up themselves (the slot allocator's arenas): bytes rounded up
    // to whole pages, aligned to alignment (a power of two; at most the page size means page-aligned), zeroed,
    // counted in the allocated total, with the same failure protocol and threshold notification as Alloc. Null
    // on failure. FreePages takes the same bytes (it rounds the same way) and does nothing in crash mode.
    void* AllocatePages(Int bytes, Int alignment);
    void FreePages(void* memory, Int bytes);

    // The bytes this allocator has handed out and not yet got back (charged sizes and pages).
    Int GetAllocatedBytes() const;

    // The allocated total of every system allocator of the process, which the threshold and
    // GetMemoryBelowLimit compare with.
    static Int GetAllocatedTotal();
    // Adds delta (may be negative) to the allocated total, notifying the kind-2 observers when it crosses the
    // threshold upwards; for memory an allocator takes from the system past this class (reserved ranges it
    // commits itself). Call it with no allocator lock held.
    static void PrivateAddToAllocatedTotal(Int delta);
    // Moves the calling thread's own counts of the process's system allocator into its shared counters; run
    // when the thread ends (later charges of the thread take the shared counters).
    static void PrivateRetireThreadCharges();

    // The usable size of a block of any system allocator, also in crash mode (for moving it).
    static Int UsableSizeOf(const void* block);
    // The bytes a request of size (valid) is charged: size and the 32 prefix bytes rounded up to 16, and up to
    // whole pages from LARGE_BLOCK_BYTES on. The usable size of the block is this less the prefix.
    static Int ChargedBytes(Int size);

private:
    const SystemMemoryBackend* Backend() const;
    void* TryAlloc(Int size, Bool clear);
    void* TryRealloc(void* block, Int size);
    void* TryAllocatePages(Int bytes, Int alignment);
    void Charge(Int charged, Int usable, Int blocks);
    void ChargeShared(Int charged, Int usable, Int blocks);

    const SystemMemoryBackend* _backend;
    std::atomic<Int> _allocatedBytes{0};
    std::atomic<Int> _usableBytes{0};
    std::atomic<Int> _blocksInUse{0};
};

// The C-library model ("c"): malloc, realloc and free, usable size from malloc_usable_size less the 32 prefix
// bytes. Safe on any thread; keeps no thread field. No failure protocol: malloc's answer is final.
class CLibraryAllocator final : public AllocatorBase
{
public:
    constexpr CLibraryAllocator() = default;

    void Destroy() override;
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override;
    void* Realloc(void* block, Int size, const SourceLocation* location) override;
    void Free(void* block) override;
    Int GetBlockSize(const void* block) override;
    Int ReleaseUnused(Bool collectAll) override;
    void GetStatistics(AllocatorStatistics* stats) override;
    Bool MergeInto(AllocatorBase* target) override;
    Bool EnumerateBlocks(AllocatorBlockCallback callback, void* context) override;

private:
    std::atomic<Int> _bytesInUse{0};
    std::atomic<Int> _blocksInUse{0};
};

// The process's shared system allocator: it serves large blocks of the slot allocator, the threads that use
// the system allocator, crash mode, and it is the fallback before InitMemoryGlobals and after
// FreeMemoryGlobals. A static object that lives as long as the process.
SystemAllocator* GetSystemAllocator();
// The process's C-library allocator (static, as long as the process).
CLibraryAllocator* GetCLibraryAllocator();

// True while memory runs in crash mode: EnterCrashHandlerThread has run and g_inCrashhandler is on. Inline: every
// allocation asks it.
inline Bool IsMemoryCrashMode()
{
    return IsCrashModeEntered() && detail::ReadFlag(g_inCrashhandler);
}

} // namespace zelvo
