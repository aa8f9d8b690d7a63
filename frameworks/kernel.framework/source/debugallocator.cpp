// The debug memory model: zelvo/debugallocator.h describes the block layout, the checks and the reports.
#include "zelvo/debugallocator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "coretimer.h"
#include "sys_posix/zelvo/posix_documents.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/configinit.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/memoryslot.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/stacktrace.h"
#include "zelvo/systemallocator.h"

#if ZELVO_SLOT_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zelvo
{

static_assert(DEBUG_GUARD_PAGE_MIN_EXCLUSIVE == slot::MAX_SLOT_REQUEST,
              "large blocks are those above the slot classes");

ZELVO_CONFIG_BOOL(g_memoryGuardPages, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "put large blocks of the debug allocator against an inaccessible page");
ZELVO_CONFIG_BOOL(g_memoryBacktrace, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "record a back-trace for every block of the debug allocator");
ZELVO_CONFIG_BOOL(g_writeLeakGraph, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "write the leaked blocks of the debug allocator to leakgraph.gml in the Documents folder");

namespace MemoryServiceDefaults
{

__attribute__((noinline)) Int CaptureStackBackTrace(Int framesToSkip, Block<void*> buffer)
{
    // This frame is skipped too; the barrier keeps the call from becoming a jump that would leave no frame.
    Int count = PrivateCaptureStackBackTrace(framesToSkip + 1, buffer);
    asm volatile("" ::: "memory");
    return count;
}

Bool FindSymbol(const void* address, Char* name, Int nameSize, Char* module, Int moduleSize, SymbolCache* cache)
{
    Int line = 0;
    return StackTraceImpl::PrivateFindSymbol(UInt(reinterpret_cast<UIntPtr>(address)), Block<Char>(name, nameSize),
                                             Block<Char>(module, moduleSize), line, cache);
}

Bool DocumentsFilePath(const Char* name, Char* buffer, Int size)
{
    return PosixGetDocumentsFilePath(name, buffer, size);
}

} // namespace MemoryServiceDefaults

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Patterns and the block layout
// ---------------------------------------------------------------------------------------------------------

constexpr UInt64 PatternWord(UChar byte)
{
    return 0x0101010101010101ull * byte;
}

UInt64& WordAt(UChar* block, Int index)
{
    return reinterpret_cast<UInt64*>(block)[index];
}

// True when all n bytes at p are byte. Reads nothing outside the n bytes (a guarded block's trailing guard
// ends at an inaccessible page).
Bool IsFilled(const UChar* p, Int n, UChar byte)
{
#if defined(__SSE2__)
    if (n >= 16)
    {
        // Four 16-byte compares a step, one test of their combined mask; the last 16 bytes are compared with one
        // load that may overlap bytes already seen.
        const __m128i pattern = _mm_set1_epi8(static_cast<char>(byte));
        auto load = [p](Int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
        Int i = 0;
        for (; i + 64 <= n; i += 64)
        {
            __m128i same = _mm_and_si128(
                _mm_and_si128(_mm_cmpeq_epi8(load(i), pattern), _mm_cmpeq_epi8(load(i + 16), pattern)),
                _mm_and_si128(_mm_cmpeq_epi8(load(i + 32), pattern), _mm_cmpeq_epi8(load(i + 48), pattern)));
            if (_mm_movemask_epi8(same) != 0xFFFF)
                return false;
        }
        for (; i + 16 <= n; i += 16)
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(load(i), pattern)) != 0xFFFF)
                return false;
        return i == n || _mm_movemask_epi8(_mm_cmpeq_epi8(load(n - 16), pattern)) == 0xFFFF;
    }
#endif
    const UInt64 word = PatternWord(byte);
    Int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        UInt64 value;
        std::memcpy(&value, p + i, sizeof(value));
        if (value != word)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != byte)
            return false;
    return true;
}

constexpr Int Round16(Int n)
{
    return (n + 15) & ~Int(15);
}

Int RoundUp(Int n, Int step)
{
    return (n + step - 1) & ~(step - 1);
}

// Index of the size word and the tag from the block.
constexpr Int SIZE_WORD = -4;
constexpr Int TAG_WORD = -3;

// The end of a block's trailing guard.
UChar* TrailingGuardEnd(UChar* block, Int size, Bool guardPage)
{
    return block + Round16(size) + (guardPage ? 0 : DEBUG_TRAILING_GUARD_BYTES);
}

void PrepareBlock(UChar* block, Int size, Bool clear, Bool guardPage, const AllocatorBase* owner)
{
    static_assert(DEBUG_LEADING_GUARD_BYTES == 16 && DEBUG_TRAILING_GUARD_BYTES == 16, "the guards are two words");
    constexpr UInt64 GUARD = PatternWord(DEBUG_FILL_GUARD);
    WordAt(block, -6) = GUARD;
    WordAt(block, -5) = GUARD;
    WordAt(block, SIZE_WORD) = UInt64(size);
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, owner);
    WordAt(block, -2) = 0;
    WordAt(block, -1) = 0;
    std::memset(block, clear ? 0 : DEBUG_FILL_NEW, size_t(size));
    UChar* start = block + size;
    UChar* end = TrailingGuardEnd(block, size, guardPage);
    if (end - start >= 16)
    {
        // 16 to 31 bytes: two stretches of 16 that may overlap, the first from the end of the caller's bytes.
        std::memcpy(start, &GUARD, 8);
        std::memcpy(start + 8, &GUARD, 8);
        std::memcpy(end - 16, &GUARD, 8);
        std::memcpy(end - 8, &GUARD, 8);
    }
    else
        std::memset(start, DEBUG_FILL_GUARD, size_t(end - start));
}

// ---------------------------------------------------------------------------------------------------------
// Records and shards
// ---------------------------------------------------------------------------------------------------------

enum class STATE : UChar
{
    LIVE = 1,
    QUARANTINED = 2,
    HELD = 3, // freed but found damaged: kept for good, later frees are silent
};

constexpr UChar FLAG_GUARD_PAGE = 1;      // its memory is pages ending in an inaccessible one
constexpr UChar FLAG_LISTED = 2;          // listed by a final report
constexpr UChar FLAG_DAMAGE_REPORTED = 4; // its damage line was written
constexpr UChar FLAG_SYSTEM_MEMORY = 8;   // its memory is a block of the system allocator

enum class DAMAGE : UChar
{
    NONE,
    AFTER_END,
    BEFORE_START,
    FREED_TWICE,
    WRITTEN_AFTER_FREE,
    NOT_OURS,
};

struct Record
{
    Record* hashNext; // also the link of the free list
    Record* queueNext;
    UChar* block;
    Int size;
    UInt64 sequence;
    const Char* file; // interned, without directories; null without a location
    Int32 line;
    STATE state;
    UChar flags;
    UChar frameCount;
    UChar unused;
    void** frames; // a frame cell, or null
};
static_assert(sizeof(Record) == 64, "a record is one cache line");

constexpr Int SHARD_COUNT = 64;
// A shard covers 64 MiB regions of addresses: the C heap gives each thread an arena of its own in such a
// region, and the arenas lie side by side, so one thread's blocks mostly share a shard while up to 64
// threads use different ones. Only speed depends on it.
constexpr Int SHARD_REGION_SHIFT = 26;
constexpr Int META_CHUNK_BYTES = Int(64) << 10;
constexpr Int FRAME_CELL_BYTES = 256;
static_assert(DEBUG_MAX_BACKTRACE_FRAMES * Int(sizeof(void*)) <= FRAME_CELL_BYTES, "the frames fit a cell");
constexpr Int FIRST_BUCKET_BITS = 9;

struct alignas(64) Shard
{
    Spinlock lock;
    Int32 bucketBits = 0;
    Record** buckets = nullptr;
    Int recordCount = 0;
    Record* freeRecords = nullptr;
    void* freeCells = nullptr; // linked through their first word
    Record* queueHead = nullptr;
    Record* queueTail = nullptr;
    Int queueBlocks = 0;
    Int queueBytes = 0;
    // Written under the lock, read by the statistics from any thread.
    std::atomic<Int> liveBytes{0};
    std::atomic<Int> liveBlocks{0};
    std::atomic<Int> heldBytes{0};
    // C-heap bytes charged to the allocated total ahead of use (under the lock).
    Int credit = 0;
};

constinit Shard g_shards[SHARD_COUNT]{};
// The order of allocations: the time stamp counter, which needs no counter shared by every thread, made
// strictly increasing per thread.
constinit thread_local UInt64 t_lastSequence = 0;

UInt64 NextSequence()
{
    UInt64 now = ReadTimestampCounter();
    if (now <= t_lastSequence)
        now = t_lastSequence + 1;
    t_lastSequence = now;
    return now;
}

constinit std::atomic<Int> g_quarantineBlocks{DEBUG_QUARANTINE_BLOCKS};
constinit std::atomic<Int> g_quarantineBytes{DEBUG_QUARANTINE_BYTES};
constinit DebugAllocator g_debugAllocator{};

void Add(std::atomic<Int>& counter, Int delta)
{
    // Only the shard's lock holder writes, so a plain load and store suffice.
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

Shard& ShardOf(const void* block)
{
    // Not mixed: the C heap's arenas lie side by side, so neighbouring regions must get different shards.
    return g_shards[(reinterpret_cast<UIntPtr>(block) >> SHARD_REGION_SHIFT) & (SHARD_COUNT - 1)];
}

// ---------------------------------------------------------------------------------------------------------
// Block memory: the C heap, charged to the system allocator's allocated total in steps per shard (one global
// counter per allocation would be shared by every thread); the system allocator, with its low-memory
// protocol, when the C heap has nothing; pages for guarded blocks.
// ---------------------------------------------------------------------------------------------------------

enum class MEMORY : UChar
{
    HEAP,
    SYSTEM,
    PAGES,
};

constexpr Int CHARGE_STEP = Int(256) << 10;

MEMORY MemoryOf(UChar flags)
{
    return (flags & FLAG_GUARD_PAGE) ? MEMORY::PAGES : (flags & FLAG_SYSTEM_MEMORY) ? MEMORY::SYSTEM : MEMORY::HEAP;
}

UChar FlagsOf(MEMORY memory)
{
    return memory == MEMORY::PAGES ? FLAG_GUARD_PAGE : memory == MEMORY::SYSTEM ? FLAG_SYSTEM_MEMORY : 0;
}

Int HeapBytes(Int size)
{
    return DEBUG_FRONT_BYTES + Round16(size) + DEBUG_TRAILING_GUARD_BYTES;
}

// The bytes a block takes (for the statistics).
Int Footprint(Int size, MEMORY memory)
{
    switch (memory)
    {
    case MEMORY::PAGES:
    {
        Int page = PosixPageSize();
        return RoundUp(DEBUG_FRONT_BYTES + Round16(size), page) + page;
    }
    case MEMORY::SYSTEM:
        return TAGGED_BLOCK_PREFIX_BYTES + HeapBytes(size);
    case MEMORY::HEAP:
        break;
    }
    return HeapBytes(size);
}

// The shard's credit pays for a C-heap block of bytes: under the shard's lock; answers what the allocated total
// must be charged with once the lock is released (a charge may notify the threshold's observers).
Int ChargeHeap(Shard& shard, Int bytes)
{
    shard.credit -= bytes;
    if (shard.credit >= 0)
        return 0;
    Int take = CHARGE_STEP - shard.credit;
    shard.credit += take;
    return take;
}

// A C-heap block of bytes given back returns to the credit: under the shard's lock; answers what the allocated
// total gets back once the lock is released.
Int UnchargeHeap(Shard& shard, Int bytes)
{
    shard.credit += bytes;
    if (shard.credit <= 2 * CHARGE_STEP)
        return 0;
    Int give = shard.credit - CHARGE_STEP;
    shard.credit -= give;
    return give;
}

// Memory for a block of size bytes with room for the front and the trailing guard, or for a guarded one pages
// whose last is made inaccessible. Answers the block's address (null on failure) and the kind of memory.
UChar* AcquireBlockMemory(Int size, Bool guardPage, MEMORY* memory)
{
    Int rounded = Round16(size);
    if (guardPage)
    {
        *memory = MEMORY::PAGES;
        Int page = PosixPageSize();
        Int total = RoundUp(DEBUG_FRONT_BYTES + rounded, page) + page;
        auto* pages = static_cast<UChar*>(GetSystemAllocator()->AllocatePages(total, 0));
        if (!pages)
            return nullptr;
        UChar* guard = pages + total - page;
        PosixDecommitPages(guard, page);
        return guard - rounded;
    }
    Int bytes = HeapBytes(size);
    auto* base = static_cast<UChar*>(PosixHeapAlloc(bytes));
    if (base && !(reinterpret_cast<UIntPtr>(base) & UIntPtr(BLOCK_ALIGNMENT - 1)))
    {
        *memory = MEMORY::HEAP;
        return base + DEBUG_FRONT_BYTES;
    }
    PosixHeapFree(base);
    *memory = MEMORY::SYSTEM;
    base = static_cast<UChar*>(GetSystemAllocator()->Alloc(bytes, false, nullptr));
    return base ? base + DEBUG_FRONT_BYTES : nullptr;
}

// Called without a lock; a C-heap block's charge is given back by the caller (UnchargeHeap).
void ReleaseBlockMemory(UChar* block, Int size, MEMORY memory)
{
    // A block given back must not look like one of ours to a late free.
    WordAt(block, TAG_WORD) = 0;
    switch (memory)
    {
    case MEMORY::PAGES:
    {
        Int page = PosixPageSize();
        UChar* guard = block + Round16(size);
        auto* pages =
            reinterpret_cast<UChar*>(reinterpret_cast<UIntPtr>(block - DEBUG_FRONT_BYTES) & ~UIntPtr(page - 1));
        GetSystemAllocator()->FreePages(pages, Int(guard + page - pages));
        return;
    }
    case MEMORY::SYSTEM:
        GetSystemAllocator()->Free(block - DEBUG_FRONT_BYTES);
        return;
    case MEMORY::HEAP:
        PosixHeapFree(block - DEBUG_FRONT_BYTES);
        return;
    }
}

Int BucketOf(const Shard& shard, const void* block)
{
    return Int((UInt64(reinterpret_cast<UIntPtr>(block) >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - shard.bucketBits));
}

void LockAll()
{
    for (Shard& shard : g_shards)
        shard.lock.LockUntracked();
}

void UnlockAll()
{
    for (Shard& shard : g_shards)
        shard.lock.UnlockUntracked();
}

// The bookkeeping's own memory comes from page mappings, never from an allocator: it is taken under a shard
// lock, and no observer may run there.
Record* TakeRecord(Shard& shard)
{
    if (!shard.freeRecords)
    {
        auto* chunk = static_cast<Record*>(PosixMapPages(META_CHUNK_BYTES));
        if (!chunk)
            return nullptr;
#if ZELVO_SLOT_ASAN
        // The records hold the only pointers to live blocks, and the leak report is this allocator's own.
        __lsan_register_root_region(chunk, size_t(META_CHUNK_BYTES));
#endif
        for (Int i = META_CHUNK_BYTES / Int(sizeof(Record)) - 1; i >= 0; --i)
        {
            chunk[i].hashNext = shard.freeRecords;
            shard.freeRecords = &chunk[i];
        }
        Add(shard.heldBytes, META_CHUNK_BYTES);
    }
    Record* record = shard.freeRecords;
    shard.freeRecords = record->hashNext;
    return record;
}

void** TakeCell(Shard& shard)
{
    if (!shard.freeCells)
    {
        auto* chunk = static_cast<UChar*>(PosixMapPages(META_CHUNK_BYTES));
        if (!chunk)
            return nullptr;
        for (Int offset = META_CHUNK_BYTES - FRAME_CELL_BYTES; offset >= 0; offset -= FRAME_CELL_BYTES)
        {
            *reinterpret_cast<void**>(chunk + offset) = shard.freeCells;
            shard.freeCells = chunk + offset;
        }
        Add(shard.heldBytes, META_CHUNK_BYTES);
    }
    auto** cell = static_cast<void**>(shard.freeCells);
    shard.freeCells = *cell;
    return cell;
}

void PutRecord(Shard& shard, Record* record)
{
    if (record->frames)
    {
        *record->frames = shard.freeCells;
        shard.freeCells = record->frames;
        record->frames = nullptr;
    }
    record->block = nullptr;
    record->hashNext = shard.freeRecords;
    shard.freeRecords = record;
}

Record* Find(const Shard& shard, const void* block)
{
    if (!shard.buckets)
        return nullptr;
    for (Record* record = shard.buckets[BucketOf(shard, block)]; record; record = record->hashNext)
        if (record->block == block)
            return record;
    return nullptr;
}

// Doubles the buckets; false when no memory could be had (the old ones stay).
Bool Grow(Shard& shard)
{
    Int32 bits = shard.bucketBits ? shard.bucketBits + 1 : Int32(FIRST_BUCKET_BITS);
    Int count = Int(1) << bits;
    auto* buckets = static_cast<Record**>(PosixMapPages(count * Int(sizeof(Record*))));
    if (!buckets)
        return false;
    Record** old = shard.buckets;
    Int oldCount = shard.bucketBits ? Int(1) << shard.bucketBits : 0;
    shard.buckets = buckets;
    shard.bucketBits = bits;
    for (Int i = 0; i < oldCount; ++i)
    {
        for (Record* record = old[i]; record;)
        {
            Record* next = record->hashNext;
            Int index = BucketOf(shard, record->block);
            record->hashNext = buckets[index];
            buckets[index] = record;
            record = next;
        }
    }
    if (old)
    {
        PosixUnmapPages(old, oldCount * Int(sizeof(Record*)));
        Add(shard.heldBytes, -oldCount * Int(sizeof(Record*)));
    }
    Add(shard.heldBytes, count * Int(sizeof(Record*)));
    return true;
}

Bool Insert(Shard& shard, Record* record)
{
    if (!shard.buckets || shard.recordCount >= (Int(1) << shard.bucketBits))
    {
        // With buckets already there, a failed growth only makes the chains longer.
        if (!Grow(shard) && !shard.buckets)
            return false;
    }
    Int index = BucketOf(shard, record->block);
    record->hashNext = shard.buckets[index];
    shard.buckets[index] = record;
    ++shard.recordCount;
    return true;
}

void Erase(Shard& shard, Record* record)
{
    Record** link = &shard.buckets[BucketOf(shard, record->block)];
    while (*link && *link != record)
        link = &(*link)->hashNext;
    if (*link)
    {
        *link = record->hashNext;
        --shard.recordCount;
    }
}

template <typename Visit> void ForEachRecord(Shard& shard, Visit&& visit)
{
    if (!shard.buckets)
        return;
    Int count = Int(1) << shard.bucketBits;
    for (Int i = 0; i < count; ++i)
        for (Record* record = shard.buckets[i]; record; record = record->hashNext)
            visit(record);
}

// ---------------------------------------------------------------------------------------------------------
// File names of locations: copied once, because a module's texts may be gone by the time of the report.
// ---------------------------------------------------------------------------------------------------------

constexpr Int MAX_FILE_NAME = 255;

struct InternTable
{
    Spinlock lock;
    const Char** slots = nullptr;
    Int capacity = 0;
    Int count = 0;
    Char* arena = nullptr;
    Int arenaLeft = 0;
};

constinit InternTable g_intern{};

// The last file text a thread asked for, by address (location texts are literals).
struct LastFile
{
    const Char* raw;
    const Char* interned;
};
constinit thread_local LastFile t_lastFile{nullptr, nullptr};

UInt64 HashText(const Char* text, Int length)
{
    UInt64 hash = 0xCBF29CE484222325ull;
    for (Int i = 0; i < length; ++i)
        hash = (hash ^ UChar(text[i])) * 0x100000001B3ull;
    return hash;
}

Bool GrowIntern(InternTable& table)
{
    Int capacity = table.capacity ? table.capacity * 2 : 1024;
    auto* slots = static_cast<const Char**>(PosixMapPages(capacity * Int(sizeof(Char*))));
    if (!slots)
        return false;
    for (Int i = 0; i < table.capacity; ++i)
    {
        const Char* text = table.slots[i];
        if (!text)
            continue;
        Int index = Int(HashText(text, Int(std::strlen(text))) & UInt64(capacity - 1));
        while (slots[index])
            index = (index + 1) & (capacity - 1);
        slots[index] = text;
    }
    if (table.slots)
        PosixUnmapPages(table.slots, table.capacity * Int(sizeof(Char*)));
    table.slots = slots;
    table.capacity = capacity;
    return true;
}

// The one copy of text (cut to 255 bytes); null when no memory could be had.
const Char* InternText(const Char* text)
{
    Int length = Int(std::strlen(text));
    if (length > MAX_FILE_NAME)
        length = MAX_FILE_NAME;
    UInt64 hash = HashText(text, length);
    InternTable& table = g_intern;
    table.lock.LockUntracked();
    const Char* result = nullptr;
    if ((table.count + 1) * 2 <= table.capacity || GrowIntern(table))
    {
        Int index = Int(hash & UInt64(table.capacity - 1));
        for (;;)
        {
            const Char* slot = table.slots[index];
            if (!slot)
                break;
            if (std::strncmp(slot, text, size_t(length)) == 0 && slot[length] == 0)
            {
                result = slot;
                break;
            }
            index = (index + 1) & (table.capacity - 1);
        }
        if (!result)
        {
            if (table.arenaLeft < length + 1)
            {
                table.arena = static_cast<Char*>(PosixMapPages(META_CHUNK_BYTES));
                table.arenaLeft = table.arena ? META_CHUNK_BYTES : 0;
            }
            if (table.arena && table.arenaLeft >= length + 1)
            {
                Char* copy = table.arena;
                std::memcpy(copy, text, size_t(length));
                copy[length] = 0;
                table.arena += length + 1;
                table.arenaLeft -= length + 1;
                table.slots[index] = copy;
                ++table.count;
                result = copy;
            }
        }
    }
    table.lock.UnlockUntracked();
    return result;
}

const Char* InternFile(const SourceLocation* location)
{
    if (!location || !location->file)
        return nullptr;
    LastFile& last = t_lastFile;
    if (last.raw == location->file)
        return last.interned;
    const Char* name = FileNameWithoutDirectories(location->file);
    if (!*name || std::strcmp(name, "unknown") == 0)
        return nullptr;
    const Char* interned = InternText(name);
    if (interned)
        last = LastFile{location->file, interned};
    return interned;
}

// ---------------------------------------------------------------------------------------------------------
// Checks and their lines
// ---------------------------------------------------------------------------------------------------------

DAMAGE CheckLive(const Record& record)
{
    UChar* block = record.block;
    Bool guardIntact = IsFilled(block - DEBUG_FRONT_BYTES, DEBUG_LEADING_GUARD_BYTES, DEBUG_FILL_GUARD);
    Bool sizeIntact = WordAt(block, SIZE_WORD) == UInt64(record.size);
    // Nothing of the block's own front is left to tell it by: treated as a stranger, and its end is not read.
    if (!guardIntact && !sizeIntact)
        return DAMAGE::NOT_OURS;
    if (!guardIntact || !sizeIntact ||
        WordAt(block, TAG_WORD) != EncodeBlockOwnerTag(block, BLOCK_OWNER_KIND::ALLOCATOR, &g_debugAllocator))
        return DAMAGE::BEFORE_START;
    UChar* end = TrailingGuardEnd(block, record.size, record.flags & FLAG_GUARD_PAGE);
    if (!IsFilled(block + record.size, Int(end - (block + record.size)), DEBUG_FILL_GUARD))
        return DAMAGE::AFTER_END;
    return DAMAGE::NONE;
}

// A quarantined block is intact when nothing of it changed since its free.
Bool QuarantineIntact(const Record& record)
{
    if (CheckLive(record) != DAMAGE::NONE)
        return false;
    UChar* block = record.block;
    return WordAt(block, -2) == 0 && WordAt(block, -1) == 0 && IsFilled(block, record.size, DEBUG_FILL_FREED);
}

// What a damage line says about its block, copied out of the record so that it is written without a lock.
struct DamageNote
{
    DAMAGE damage;
    const void* block;
    Int size;
    const Char* file;
    Int32 line;
};

DamageNote NoteOf(DAMAGE damage, const Record& record)
{
    return DamageNote{damage, record.block, record.size, record.file, record.line};
}

void WriteDamage(const DamageNote& note)
{
    if (note.damage == DAMAGE::NONE)
        return;
    Char text[512];
    if (note.damage == DAMAGE::NOT_OURS)
    {
        sprintf_safe(text, Int(sizeof(text)), "Memory block 0x%016llX was not made by this allocator.",
                     static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(note.block)));
        OutputStop(text, __LINE__, __FILE__);
        return;
    }
    const Char* what = "";
    switch (note.damage)
    {
    case DAMAGE::AFTER_END:
        what = "was overwritten after its end.";
        break;
    case DAMAGE::BEFORE_START:
        what = "was overwritten before its start.";
        break;
    case DAMAGE::FREED_TWICE:
        what = "was freed twice.";
        break;
    case DAMAGE::WRITTEN_AFTER_FREE:
        what = "was written after it was freed.";
        break;
    default:
        break;
    }
    unsigned long long address = reinterpret_cast<UIntPtr>(note.block);
    if (note.file)
        sprintf_safe(text, Int(sizeof(text)), "Memory block 0x%016llX (%lld bytes, allocated at %s(%d)) %s", address,
                     static_cast<long long>(note.size), note.file, int(note.line), what);
    else
        sprintf_safe(text, Int(sizeof(text)), "Memory block 0x%016llX (%lld bytes) %s", address,
                     static_cast<long long>(note.size), what);
    OutputStop(text, __LINE__, __FILE__);
}

void ReportStranger(const void* block)
{
    WriteDamage(DamageNote{DAMAGE::NOT_OURS, block, 0, nullptr, 0});
}

// Blocks to give back and lines to write once the shard's lock is released.
class Aftermath
{
public:
    static constexpr Int CAPACITY = 16;

    Bool IsFull() const { return _releaseCount == CAPACITY || _noteCount == CAPACITY; }
    void Release(UChar* block, Int size, MEMORY memory, Int uncharge)
    {
        _releases[_releaseCount++] = Released{block, size, memory};
        _uncharge += uncharge;
    }
    void Note(const DamageNote& note) { _notes[_noteCount++] = note; }

    // Gives the blocks back and writes the lines; answers the bytes given back.
    Int Finish()
    {
        Int bytes = 0;
        for (Int i = 0; i < _releaseCount; ++i)
        {
            const Released& released = _releases[i];
            bytes += Footprint(released.size, released.memory);
            ReleaseBlockMemory(released.block, released.size, released.memory);
        }
        if (_uncharge)
            SystemAllocator::PrivateAddToAllocatedTotal(-_uncharge);
        for (Int i = 0; i < _noteCount; ++i)
            WriteDamage(_notes[i]);
        _releaseCount = 0;
        _noteCount = 0;
        _uncharge = 0;
        return bytes;
    }

private:
    struct Released
    {
        UChar* block;
        Int size;
        MEMORY memory;
    };
    Released _releases[CAPACITY];
    DamageNote _notes[CAPACITY];
    Int _releaseCount = 0;
    Int _noteCount = 0;
    Int _uncharge = 0;
};

// Takes blocks out of the quarantine, oldest first, until it is within the bounds; intact ones are given
// back (by aftermath), changed ones are held and noted. True when it stopped because aftermath is full.
Bool Evict(Shard& shard, Int maxBlocks, Int maxBytes, Aftermath& aftermath)
{
    while (shard.queueHead && (shard.queueBlocks > maxBlocks || shard.queueBytes > maxBytes))
    {
        if (aftermath.IsFull())
            return true;
        Record* record = shard.queueHead;
        shard.queueHead = record->queueNext;
        if (!shard.queueHead)
            shard.queueTail = nullptr;
        --shard.queueBlocks;
        shard.queueBytes -= record->size;
        MEMORY memory = MemoryOf(record->flags);
        if (QuarantineIntact(*record))
        {
            aftermath.Release(record->block, record->size, memory,
                              memory == MEMORY::HEAP ? UnchargeHeap(shard, HeapBytes(record->size)) : 0);
            Add(shard.heldBytes, -Footprint(record->size, memory));
            Erase(shard, record);
            PutRecord(shard, record);
        }
        else
        {
            record->state = STATE::HELD;
            if (!(record->flags & FLAG_DAMAGE_REPORTED))
                aftermath.Note(NoteOf(DAMAGE::WRITTEN_AFTER_FREE, *record));
            record->flags |= FLAG_DAMAGE_REPORTED;
        }
    }
    return false;
}

// Where a block came from: copied from a caller's location, or from the block a Realloc moves.
struct Origin
{
    const Char* file;
    Int32 line;
    Int frameCount;
    UInt64 sequence;
    void* frames[DEBUG_MAX_BACKTRACE_FRAMES];
};

__attribute__((noinline)) Int CaptureFrames(void** frames)
{
    auto capture = g_memoryServices.captureStackBackTrace.load(std::memory_order_acquire);
    if (!capture)
        return 0;
    // This frame and the allocator's Alloc.
    Int count = capture(2, Block<void*>(frames, DEBUG_MAX_BACKTRACE_FRAMES));
    asm volatile("" ::: "memory");
    return count < 0 ? 0 : count > DEBUG_MAX_BACKTRACE_FRAMES ? DEBUG_MAX_BACKTRACE_FRAMES : count;
}

// A new block of the debug allocator with the given origin; null on failure.
UChar* MakeBlock(Int size, Bool clear, const Origin& origin)
{
    Bool guardPage = detail::ReadFlag(g_memoryGuardPages) && size > DEBUG_GUARD_PAGE_MIN_EXCLUSIVE;
    MEMORY memory;
    UChar* block = AcquireBlockMemory(size, guardPage, &memory);
    if (!block)
        return nullptr;
    PrepareBlock(block, size, clear, guardPage, &g_debugAllocator);
    Shard& shard = ShardOf(block);
    shard.lock.LockUntracked();
    Record* record = TakeRecord(shard);
    if (record)
        record->block = block;
    if (!record || !Insert(shard, record))
    {
        if (record)
            PutRecord(shard, record);
        shard.lock.UnlockUntracked();
        ReleaseBlockMemory(block, size, memory);
        return nullptr;
    }
    record->queueNext = nullptr;
    record->size = size;
    record->sequence = origin.sequence;
    record->file = origin.file;
    record->line = origin.line;
    record->state = STATE::LIVE;
    record->flags = FlagsOf(memory);
    record->frameCount = 0;
    record->frames = nullptr;
    if (origin.frameCount > 0)
    {
        // Without a cell the block simply has no back-trace.
        if ((record->frames = TakeCell(shard)) != nullptr)
        {
            std::memcpy(record->frames, origin.frames, size_t(origin.frameCount) * sizeof(void*));
            record->frameCount = UChar(origin.frameCount);
        }
    }
    Add(shard.liveBytes, size);
    Add(shard.liveBlocks, 1);
    Add(shard.heldBytes, Footprint(size, memory));
    Int charge = memory == MEMORY::HEAP ? ChargeHeap(shard, HeapBytes(size)) : 0;
    shard.lock.UnlockUntracked();
    if (charge)
        SystemAllocator::PrivateAddToAllocatedTotal(charge);
    return block;
}

// A live record leaves the live numbers.
void CountOut(Shard& shard, const Record& record)
{
    Add(shard.liveBytes, -record.size);
    Add(shard.liveBlocks, -1);
}

// Puts a live block into its shard's quarantine and evicts what is over the bounds; the lock stays held.
Bool Quarantine(Shard& shard, Record* record, Aftermath& aftermath)
{
    UChar* block = record->block;
    // The caller's words go to 0, not to the pattern: a set weak mark or a high count would send a second free
    // or a Realloc of the freed block elsewhere before it reaches the checks here.
    WordAt(block, -2) = 0;
    WordAt(block, -1) = 0;
    std::memset(block, DEBUG_FILL_FREED, size_t(record->size));
    record->state = STATE::QUARANTINED;
    record->queueNext = nullptr;
    if (shard.queueTail)
        shard.queueTail->queueNext = record;
    else
        shard.queueHead = record;
    shard.queueTail = record;
    ++shard.queueBlocks;
    shard.queueBytes += record->size;
    return Evict(shard, g_quarantineBlocks.load(std::memory_order_relaxed),
                 g_quarantineBytes.load(std::memory_order_relaxed), aftermath);
}

// Runs evictions until the shard is within bounds, releasing the lock around each batch's aftermath. Called
// and returns with the lock released.
Int FinishEvictions(Shard& shard, Bool more, Int maxBlocks, Int maxBytes, Aftermath& aftermath)
{
    Int bytes = aftermath.Finish();
    while (more)
    {
        shard.lock.LockUntracked();
        more = Evict(shard, maxBlocks, maxBytes, aftermath);
        shard.lock.UnlockUntracked();
        bytes += aftermath.Finish();
    }
    return bytes;
}

// The owner of a pointer that is not in the tables, by the block contract; null when it is nobody's.
Bool ForwardForeign(void* block, AllocatorBase** owner, Bool* defaultHook)
{
    BLOCK_OWNER_KIND kind;
    *defaultHook = false;
    if (!DecodeBlockOwnerTag(block, &kind, owner))
        return false;
    if (kind == BLOCK_OWNER_KIND::DEFAULT_HOOK)
    {
        *defaultHook = true;
        return true;
    }
    return *owner != &g_debugAllocator;
}

// Marks a live block as held (it is not given back) once its damage has been reported.
void HoldBlock(UChar* block)
{
    Shard& shard = ShardOf(block);
    shard.lock.LockUntracked();
    if (Record* record = Find(shard, block); record && record->state == STATE::LIVE)
    {
        record->state = STATE::HELD;
        record->flags |= FLAG_DAMAGE_REPORTED;
        CountOut(shard, *record);
    }
    shard.lock.UnlockUntracked();
}

// ---------------------------------------------------------------------------------------------------------
// The leak report
// ---------------------------------------------------------------------------------------------------------

struct LeakEntry
{
    UChar* block;
    Int size;
    UInt64 sequence;
    const Char* file;
    Int32 line;
    DAMAGE damage;
    Int frameCount;
    Int frameStart;
};

// Page memory of the report (never through an allocator: the report also runs on the allocator's behalf).
class PageArray
{
public:
    PageArray() = default;
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;
    ~PageArray()
    {
        // Crash mode frees nothing.
        if (_memory && !IsMemoryCrashMode())
            PosixUnmapPages(_memory, _bytes);
    }
    Bool Make(Int bytes)
    {
        _bytes = bytes > 0 ? bytes : 1;
        _memory = PosixMapPages(_bytes);
        return _memory != nullptr;
    }
    // Doubles (at least to bytes), keeping the contents.
    Bool GrowTo(Int bytes)
    {
        if (bytes <= _bytes && _memory)
            return true;
        Int grown = std::max(bytes, _bytes * 2);
        void* memory = PosixMapPages(grown);
        if (!memory)
            return false;
        if (_memory)
        {
            std::memcpy(memory, _memory, size_t(_bytes));
            PosixUnmapPages(_memory, _bytes);
        }
        _memory = memory;
        _bytes = grown;
        return true;
    }
    template <typename T> T* As() const { return static_cast<T*>(_memory); }

private:
    void* _memory = nullptr;
    Int _bytes = 0;
};

// Each frame as "module!symbol" or "symbol" when the hook names it, else as its address.
void WriteFrames(const LeakEntry& entry, void* const* frames, MemoryServices::FindSymbolFn find, SymbolCache& cache)
{
    Char text[DEBUG_SYMBOL_NAME_BYTES + DEBUG_SYMBOL_MODULE_BYTES + 16];
    for (Int i = 0; i < entry.frameCount; ++i)
    {
        const void* frame = frames[entry.frameStart + i];
        Char name[DEBUG_SYMBOL_NAME_BYTES];
        Char module[DEBUG_SYMBOL_MODULE_BYTES];
        name[0] = 0;
        module[0] = 0;
        Bool named = find && find(frame, name, DEBUG_SYMBOL_NAME_BYTES, module, DEBUG_SYMBOL_MODULE_BYTES, &cache);
        // A hook that wrote past its blocks' ends is not trusted further than their last byte.
        name[DEBUG_SYMBOL_NAME_BYTES - 1] = 0;
        module[DEBUG_SYMBOL_MODULE_BYTES - 1] = 0;
        if (named && name[0] && module[0])
            sprintf_safe(text, Int(sizeof(text)), "    %s!%s", module, name);
        else if (named && name[0])
            sprintf_safe(text, Int(sizeof(text)), "    %s", name);
        else
            sprintf_safe(text, Int(sizeof(text)), "    0x%016llX",
                         static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(frame)));
        OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
    }
}

struct Edge
{
    Int source;
    Int target;
};

struct Span
{
    UIntPtr begin;
    UIntPtr end;
    Int node;
};

// The edges of the leak graph: A to B when a pointer-aligned word of A points into B. Reads the blocks, so
// it runs while every shard is locked. False when memory ran out.
Bool FindEdges(const LeakEntry* entries, Int count, PageArray& edges, Int* edgeCount)
{
    *edgeCount = 0;
    PageArray spans;
    PageArray lastSource;
    if (!spans.Make(count * Int(sizeof(Span))) || !lastSource.Make(count * Int(sizeof(Int))) ||
        !edges.Make(Int(64) * Int(sizeof(Edge))))
        return false;
    Span* span = spans.As<Span>();
    Int* last = lastSource.As<Int>();
    for (Int i = 0; i < count; ++i)
    {
        UIntPtr begin = reinterpret_cast<UIntPtr>(entries[i].block);
        // A block of 0 bytes is still pointed at by its address.
        span[i] = Span{begin, begin + UIntPtr(entries[i].size > 0 ? entries[i].size : 1), i};
        last[i] = -1;
    }
    std::sort(span, span + count, [](const Span& a, const Span& b) { return a.begin < b.begin; });
    Int capacity = 64;
    for (Int source = 0; source < count; ++source)
    {
        const auto* words = reinterpret_cast<const UIntPtr*>(entries[source].block);
        Int wordCount = entries[source].size / Int(sizeof(UIntPtr));
        for (Int k = 0; k < wordCount; ++k)
        {
            UIntPtr value = words[k];
            const Span* after =
                std::upper_bound(span, span + count, value, [](UIntPtr v, const Span& s) { return v < s.begin; });
            if (after == span)
                continue;
            const Span& inside = after[-1];
            if (value >= inside.end || inside.node == source || last[inside.node] == source)
                continue;
            last[inside.node] = source;
            if (*edgeCount == capacity)
            {
                if (!edges.GrowTo(capacity * 2 * Int(sizeof(Edge))))
                    return false;
                capacity *= 2;
            }
            edges.As<Edge>()[(*edgeCount)++] = Edge{source, inside.node};
        }
    }
    return true;
}

constexpr Int LEAK_GRAPH_PATH_BYTES = 1024;
constexpr const Char* LEAK_GRAPH_NAME = "leakgraph.gml";

void WriteLeakGraph(const LeakEntry* entries, Int count, const Edge* edges, Int edgeCount)
{
    Char path[LEAK_GRAPH_PATH_BYTES];
    auto place = g_memoryServices.documentsFilePath.load(std::memory_order_acquire);
    if (!place || !place(LEAK_GRAPH_NAME, path, LEAK_GRAPH_PATH_BYTES))
    {
        OutputText(OUTPUT::WARNING, "Could not write leakgraph.gml: path too long", 0, nullptr);
        return;
    }
    std::FILE* file = std::fopen(path, "wb");
    Bool ok = file != nullptr;
    if (file)
    {
        ok = std::fputs("graph [\n  directed 1\n", file) >= 0;
        for (Int i = 0; ok && i < count; ++i)
        {
            Char label[MAX_FILE_NAME + 64];
            if (entries[i].file)
                sprintf_safe(label, Int(sizeof(label)), "%lld bytes %s(%d)", static_cast<long long>(entries[i].size),
                             entries[i].file, int(entries[i].line));
            else
                sprintf_safe(label, Int(sizeof(label)), "%lld bytes", static_cast<long long>(entries[i].size));
            // GML strings cannot hold a double quote.
            for (Char* c = label; *c; ++c)
                if (*c == '"')
                    *c = '\'';
            ok = std::fprintf(file, "  node [ id %lld label \"%s\" ]\n", static_cast<long long>(i), label) > 0;
        }
        for (Int i = 0; ok && i < edgeCount; ++i)
            ok = std::fprintf(file, "  edge [ source %lld target %lld ]\n", static_cast<long long>(edges[i].source),
                              static_cast<long long>(edges[i].target)) > 0;
        ok = ok && std::fputs("]\n", file) >= 0;
        ok = std::fclose(file) == 0 && ok;
    }
    if (!ok)
        OutputText(OUTPUT::WARNING, "Could not write leakgraph.gml", 0, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// DebugAllocator
// ---------------------------------------------------------------------------------------------------------

DebugAllocator* GetDebugAllocator()
{
    return &g_debugAllocator;
}

void DebugAllocator::Destroy() {}

void* DebugAllocator::Alloc(Int size, Bool clear, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    Origin origin;
    origin.file = InternFile(location);
    origin.line = location ? location->GetLine() : 0;
    origin.frameCount = detail::ReadFlag(g_memoryBacktrace) ? CaptureFrames(origin.frames) : 0;
    origin.sequence = NextSequence();
    return MakeBlock(size, clear, origin);
}

void* DebugAllocator::Realloc(void* block, Int size, const SourceLocation* location)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    if (!block)
        return Alloc(size, false, location);
    if (BlockRangeResolverFn resolver = GetBlockRangeResolver(); resolver && resolver(block))
        return PrivateReallocByMove(this, block, size, location);
    auto* old = static_cast<UChar*>(block);
    Shard& shard = ShardOf(old);
    Origin origin;
    Int oldSize = 0;
    DamageNote note{DAMAGE::NONE, old, 0, nullptr, 0};
    Bool held = false;
    shard.lock.LockUntracked();
    Record* record = Find(shard, old);
    if (!record || record->state != STATE::LIVE)
    {
        if (record && record->state == STATE::QUARANTINED && !(record->flags & FLAG_DAMAGE_REPORTED))
        {
            note = NoteOf(DAMAGE::FREED_TWICE, *record);
            record->flags |= FLAG_DAMAGE_REPORTED;
        }
        Bool known = record != nullptr;
        shard.lock.UnlockUntracked();
        if (known)
        {
            WriteDamage(note);
            return nullptr;
        }
        AllocatorBase* owner;
        Bool defaultHook;
        if (ForwardForeign(block, &owner, &defaultHook))
            return PrivateReallocByMove(this, block, size, location);
        ReportStranger(block);
        return nullptr;
    }
    if (record->flags & FLAG_DAMAGE_REPORTED)
        held = true;
    else if (DAMAGE damage = CheckLive(*record); damage != DAMAGE::NONE)
    {
        note = NoteOf(damage, *record);
        record->flags |= FLAG_DAMAGE_REPORTED;
        held = true;
    }
    origin.file = record->file;
    origin.line = record->line;
    origin.sequence = record->sequence;
    origin.frameCount = record->frameCount;
    if (record->frameCount)
        std::memcpy(origin.frames, record->frames, size_t(record->frameCount) * sizeof(void*));
    oldSize = record->size;
    shard.lock.UnlockUntracked();
    WriteDamage(note);

    UChar* moved = MakeBlock(size, false, origin);
    if (!moved)
        return nullptr;
    std::memcpy(moved, old, size_t(oldSize < size ? oldSize : size));
    WordAt(moved, -2) = WordAt(old, -2);
    WordAt(moved, -1) = WordAt(old, -1);
    // A damaged block may still be written by whatever damaged it: it stays where it is.
    if (held)
        HoldBlock(old);
    else
        Free(old);
    return moved;
}

void DebugAllocator::Free(void* block)
{
    if (!block || IsMemoryCrashMode())
        return;
    if (BlockRangeResolverFn resolver = GetBlockRangeResolver())
    {
        if (AllocatorBase* owner = resolver(block))
        {
            owner->Free(block);
            return;
        }
    }
    auto* p = static_cast<UChar*>(block);
    // The guards are read below: their loads overlap with the table's.
    __builtin_prefetch(p - DEBUG_FRONT_BYTES);
    Shard& shard = ShardOf(p);
    Aftermath aftermath;
    shard.lock.LockUntracked();
    Record* record = Find(shard, p);
    if (record)
        __builtin_prefetch(p + record->size);
    if (!record)
    {
        shard.lock.UnlockUntracked();
        AllocatorBase* owner;
        Bool defaultHook;
        if (!ForwardForeign(block, &owner, &defaultHook))
            ReportStranger(block);
        else if (defaultHook)
            FreeAnyBlock(block);
        else
            owner->Free(block);
        return;
    }
    switch (record->state)
    {
    case STATE::QUARANTINED:
    {
        DamageNote note = NoteOf(DAMAGE::FREED_TWICE, *record);
        if (record->flags & FLAG_DAMAGE_REPORTED)
            note.damage = DAMAGE::NONE;
        record->flags |= FLAG_DAMAGE_REPORTED;
        shard.lock.UnlockUntracked();
        WriteDamage(note);
        return;
    }
    case STATE::HELD:
        shard.lock.UnlockUntracked();
        return;
    case STATE::LIVE:
        break;
    }
    CountOut(shard, *record);
    Bool damaged = record->flags & FLAG_DAMAGE_REPORTED;
    if (!damaged)
    {
        if (DAMAGE damage = CheckLive(*record); damage != DAMAGE::NONE)
        {
            aftermath.Note(NoteOf(damage, *record));
            damaged = true;
        }
    }
    if (damaged)
    {
        record->state = STATE::HELD;
        record->flags |= FLAG_DAMAGE_REPORTED;
        shard.lock.UnlockUntracked();
        aftermath.Finish();
        return;
    }
    Bool more = Quarantine(shard, record, aftermath);
    shard.lock.UnlockUntracked();
    FinishEvictions(shard, more, g_quarantineBlocks.load(std::memory_order_relaxed),
                    g_quarantineBytes.load(std::memory_order_relaxed), aftermath);
}

Int DebugAllocator::GetBlockSize(const void* block)
{
    if (!block)
        return 0;
    if (BlockRangeResolverFn resolver = GetBlockRangeResolver())
    {
        if (AllocatorBase* owner = resolver(block))
            return owner->GetBlockSize(block);
    }
    Shard& shard = ShardOf(block);
    shard.lock.LockUntracked();
    const Record* record = Find(shard, block);
    Int size = record && record->state == STATE::LIVE ? record->size : 0;
    shard.lock.UnlockUntracked();
    if (record)
        return size;
    AllocatorBase* owner;
    Bool defaultHook;
    if (!ForwardForeign(const_cast<void*>(block), &owner, &defaultHook))
        return 0;
    return defaultHook ? GetAnyBlockSize(block) : owner->GetBlockSize(block);
}

Int DebugAllocator::ReleaseUnused(Bool collectAll)
{
    if (!collectAll || IsMemoryCrashMode())
        return 0;
    Int bytes = 0;
    Aftermath aftermath;
    for (Shard& shard : g_shards)
    {
        shard.lock.LockUntracked();
        Bool more = Evict(shard, 0, 0, aftermath);
        shard.lock.UnlockUntracked();
        bytes += FinishEvictions(shard, more, 0, 0, aftermath);
    }
    return bytes;
}

void DebugAllocator::GetStatistics(AllocatorStatistics* stats)
{
    if (!stats)
        return;
    for (const Shard& shard : g_shards)
    {
        stats->bytesInUse += shard.liveBytes.load(std::memory_order_relaxed);
        stats->bytesHeld += shard.heldBytes.load(std::memory_order_relaxed);
        stats->blocksInUse += shard.liveBlocks.load(std::memory_order_relaxed);
    }
}

Bool DebugAllocator::MergeInto(AllocatorBase*)
{
    // Shared by every thread: nothing is kept per thread.
    return true;
}

Bool DebugAllocator::EnumerateBlocks(AllocatorBlockCallback callback, void* context)
{
    if (!callback)
        return false;
    struct Item
    {
        const void* block;
        Int size;
        const Char* file;
        Int32 line;
    };
    PageArray items;
    Int count = 0;
    // Counted and copied in one locked pass each: the callbacks run without a lock, since they may allocate.
    LockAll();
    for (Shard& shard : g_shards)
        ForEachRecord(shard, [&](const Record* record) { count += record->state == STATE::LIVE ? 1 : 0; });
    Bool made = items.Make(count * Int(sizeof(Item)));
    if (made)
    {
        Int index = 0;
        for (Shard& shard : g_shards)
            ForEachRecord(
                shard,
                [&](const Record* record)
                {
                    if (record->state == STATE::LIVE)
                        items.As<Item>()[index++] = Item{record->block, record->size, record->file, record->line};
                });
    }
    UnlockAll();
    if (!made)
        return false;
    for (Int i = 0; i < count; ++i)
    {
        const Item& item = items.As<Item>()[i];
        SourceLocation location{item.file, item.line, nullptr};
        if (!callback(context, item.block, item.size, item.file ? &location : nullptr))
            return false;
    }
    return true;
}

void DebugAllocator::SetQuarantineLimits(Int blocks, Int bytes)
{
    g_quarantineBlocks.store(blocks > 0 ? blocks : 0, std::memory_order_relaxed);
    g_quarantineBytes.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

void DebugAllocator::ReportLeaks(Bool final)
{
    Bool crash = IsMemoryCrashMode();
    if (final && !crash)
        (void)ReleaseUnused(true);
    PageArray snapshot;
    PageArray edges;
    Int count = 0;
    Int frameTotal = 0;
    Int bytes = 0;
    Int edgeCount = 0;
    Bool graph = detail::ReadFlag(g_writeLeakGraph) && !crash;
    Bool graphMade = false;
    LockAll();
    for (Shard& shard : g_shards)
        ForEachRecord(shard,
                      [&](const Record* record)
                      {
                          if (record->state == STATE::LIVE && !(record->flags & FLAG_LISTED))
                          {
                              ++count;
                              frameTotal += record->frameCount;
                              bytes += record->size;
                          }
                      });
    Int framesOffset = count * Int(sizeof(LeakEntry));
    Bool listed = count > 0 && snapshot.Make(framesOffset + frameTotal * Int(sizeof(void*)));
    LeakEntry* entries = listed ? snapshot.As<LeakEntry>() : nullptr;
    void** frames = listed ? reinterpret_cast<void**>(snapshot.As<UChar>() + framesOffset) : nullptr;
    Int index = 0;
    Int frameIndex = 0;
    for (Shard& shard : g_shards)
        ForEachRecord(shard,
                      [&](Record* record)
                      {
                          if (record->state != STATE::LIVE || (record->flags & FLAG_LISTED))
                              return;
                          DAMAGE damage = DAMAGE::NONE;
                          if (!(record->flags & FLAG_DAMAGE_REPORTED) && (damage = CheckLive(*record)) != DAMAGE::NONE)
                              record->flags |= FLAG_DAMAGE_REPORTED;
                          if (final)
                              record->flags |= FLAG_LISTED;
                          if (!entries)
                              return;
                          entries[index] = LeakEntry{record->block, record->size, record->sequence,   record->file,
                                                     record->line,  damage,       record->frameCount, frameIndex};
                          if (record->frameCount)
                              std::memcpy(frames + frameIndex, record->frames,
                                          size_t(record->frameCount) * sizeof(void*));
                          frameIndex += record->frameCount;
                          ++index;
                      });
    if (entries)
    {
        std::sort(entries, entries + count,
                  [](const LeakEntry& a, const LeakEntry& b) { return a.sequence < b.sequence; });
        if (graph)
            graphMade = FindEdges(entries, count, edges, &edgeCount);
    }
    UnlockAll();

    if (count == 0)
        return;
    for (Int i = 0; entries && i < count; ++i)
        WriteDamage(DamageNote{entries[i].damage, entries[i].block, entries[i].size, entries[i].file, entries[i].line});
    Char text[MAX_FILE_NAME + 96];
    sprintf_safe(text, Int(sizeof(text)), "Memory leaks: %lld blocks, %lld bytes", static_cast<long long>(count),
                 static_cast<long long>(bytes));
    OutputText(OUTPUT::WARNING, text, 0, nullptr);
    if (!entries)
        return;
    // Crash mode calls no hook: the code behind it may be what crashed.
    auto find = crash ? nullptr : g_memoryServices.findSymbol.load(std::memory_order_acquire);
    // The report's own cache for this run: each distinct named frame is looked up once.
    SymbolCache cache;
    for (Int i = 0; i < count; ++i)
    {
        const LeakEntry& entry = entries[i];
        if (entry.file)
            sprintf_safe(text, Int(sizeof(text)), "  %lld bytes at %s(%d)", static_cast<long long>(entry.size),
                         entry.file, int(entry.line));
        else
            sprintf_safe(text, Int(sizeof(text)), "  %lld bytes", static_cast<long long>(entry.size));
        OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
        WriteFrames(entry, frames, find, cache);
    }
    FreeSymbolCache(cache);
    if (graph)
    {
        if (graphMade)
            WriteLeakGraph(entries, count, edges.As<Edge>(), edgeCount);
        else
            OutputText(OUTPUT::WARNING, "Could not write leakgraph.gml: out of memory", 0, nullptr);
    }
}

void ReportDebugAllocatorLeaks()
{
    if (GetMemoryModel() == MEMORY_MODEL::DEBUG)
        g_debugAllocator.ReportLeaks(false);
}

} // namespace zelvo
