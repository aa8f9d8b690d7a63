// The value-independent steps of the lock-free queues: growth, moving the read position, resync after a late push,
// counting, and the reset, trim and free of an idle queue.
#include "xpxcqueues.h"

#include "sys_posix/zelvo/posix_cpu.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/corehooks.h"
#include "zelvo/output.h"

namespace zelvo
{

constinit std::atomic<Int64> g_xpxcQueueLockCount{0};
constinit std::atomic<XpxcPushHook> g_xpxcQueuePushHook{nullptr};

namespace
{

constexpr Int64 CHUNK_ENTRIES = 16;
// Trim keeps a block of at most this many slots.
constexpr UInt64 TRIM_KEEP_CAPACITY = 256;

struct BlockChunk
{
    std::atomic<XpxcQueueBlock*> blocks[CHUNK_ENTRIES];
};

void CountLock()
{
    g_xpxcQueueLockCount.fetch_add(1, std::memory_order_relaxed);
}

void ReportNotEmpty(Int line)
{
    OutputAssertionFailed("Queue is not empty", line, __FILE__);
}

} // namespace

// The chunk table: its predecessor (kept until the list is freed), its capacity in chunks, then the chunks.
struct XpxcQueueCore::ChunkTable
{
    ChunkTable* previous;
    Int64 capacity;
    std::atomic<BlockChunk*> chunks[1];

    static Int Bytes(Int64 capacity)
    {
        return Int(sizeof(ChunkTable) + (capacity - 1) * sizeof(std::atomic<BlockChunk*>));
    }
};

void* XpxcQueueCore::AllocMemory(Int bytes) const
{
    return _source == XPXC_BLOCK_SOURCE::C_HEAP ? PosixHeapAlloc(bytes) : HookAlloc(bytes, false, nullptr);
}

void XpxcQueueCore::FreeMemory(void* memory) const
{
    if (!memory)
        return;
    if (_source == XPXC_BLOCK_SOURCE::C_HEAP)
        PosixHeapFree(memory);
    else
        HookFree(memory);
}

XpxcQueueBlock* XpxcQueueCore::PrivateGetListedBlock(Int64 index) const
{
    if (index < 0 || index >= _listedCount.load(std::memory_order_acquire))
        return nullptr;
    ChunkTable* table = _blockList.load(std::memory_order_acquire);
    if (!table || index / CHUNK_ENTRIES >= table->capacity)
        return nullptr;
    BlockChunk* chunk = table->chunks[index / CHUNK_ENTRIES].load(std::memory_order_acquire);
    return chunk ? chunk->blocks[index % CHUNK_ENTRIES].load(std::memory_order_acquire) : nullptr;
}

// Stores block at the index listedCount; the caller holds the growth lock. False when the table or a chunk cannot
// be had (the list is unchanged: a chunk or table made on the way stays for the next append).
Bool XpxcQueueCore::AppendBlock(XpxcQueueBlock* block)
{
    Int64 index = _listedCount.load(std::memory_order_relaxed);
    Int64 chunkIndex = index / CHUNK_ENTRIES;
    ChunkTable* table = _blockList.load(std::memory_order_relaxed);
    if (!table || chunkIndex >= table->capacity)
    {
        Int64 capacity = table ? table->capacity + table->capacity / 2 : CHUNK_ENTRIES;
        capacity = (capacity + CHUNK_ENTRIES - 1) / CHUNK_ENTRIES * CHUNK_ENTRIES;
        auto* grown = static_cast<ChunkTable*>(AllocMemory(ChunkTable::Bytes(capacity)));
        if (!grown)
            return false;
        grown->previous = table;
        grown->capacity = capacity;
        for (Int64 i = 0; i < capacity; ++i)
        {
            BlockChunk* chunk =
                table && i < table->capacity ? table->chunks[i].load(std::memory_order_relaxed) : nullptr;
            new (&grown->chunks[i]) std::atomic<BlockChunk*>(chunk);
        }
        _blockList.store(grown, std::memory_order_release);
        table = grown;
    }
    BlockChunk* chunk = table->chunks[chunkIndex].load(std::memory_order_relaxed);
    if (!chunk)
    {
        chunk = static_cast<BlockChunk*>(AllocMemory(sizeof(BlockChunk)));
        if (!chunk)
            return false;
        for (auto& entry : chunk->blocks)
            new (&entry) std::atomic<XpxcQueueBlock*>(nullptr);
        table->chunks[chunkIndex].store(chunk, std::memory_order_release);
    }
    chunk->blocks[index % CHUNK_ENTRIES].store(block, std::memory_order_release);
    _listedCount.store(index + 1, std::memory_order_release);
    return true;
}

void XpxcQueueCore::ResetBlock(XpxcQueueBlock* block) const
{
    UInt64 capacity = block->mask + 1;
    char* slots = reinterpret_cast<char*>(block) + sizeof(XpxcQueueBlock);
    for (UInt64 i = 0; i < capacity; ++i)
    {
        char* slot = slots + i * UInt64(_slotBytes);
        reinterpret_cast<std::atomic<UInt64>*>(slot)->store(i, std::memory_order_relaxed);
        // The first word of the value: a stale pointer must not look like a live entry.
        std::atomic_ref<UInt64>(*reinterpret_cast<UInt64*>(slot + 8)).store(0, std::memory_order_relaxed);
    }
    block->enqueueIndex.store(0, std::memory_order_relaxed);
    block->dequeueIndex.store(0, std::memory_order_release);
}

Int64 XpxcQueueCore::HeldInBlock(const XpxcQueueBlock* block) const
{
    return Int64(block->enqueueIndex.load(std::memory_order_acquire) -
                 block->dequeueIndex.load(std::memory_order_acquire));
}

Bool XpxcQueueCore::Grow(XpxcQueueBlock* block)
{
    if (!_growthLock.TryLock())
        return true;
    CountLock();
    if (block != _writeBlock.load(std::memory_order_acquire))
    {
        _growthLock.Unlock();
        return true;
    }
    UInt64 capacity = 2 * (block->mask + 1);
    if (capacity < 16)
        capacity = 16;
    auto* grown =
        static_cast<XpxcQueueBlock*>(AllocMemory(Int(sizeof(XpxcQueueBlock) + capacity * UInt64(_slotBytes))));
    if (!grown)
    {
        _growthLock.Unlock();
        return false;
    }
    new (grown) XpxcQueueBlock(capacity, _listedCount.load(std::memory_order_relaxed));
    ResetBlock(grown);
    if (!AppendBlock(grown))
    {
        if (HeldInBlock(grown) != 0)
            ReportNotEmpty(__LINE__);
        FreeMemory(grown);
        _growthLock.Unlock();
        return false;
    }
    _writeBlock.store(grown, std::memory_order_seq_cst);
    _growthLock.Unlock();
    return true;
}

void XpxcQueueCore::AdvanceReadBlock(XpxcQueueBlock* block)
{
    if (!_readLock.TryLock())
    {
        PosixCpuPause();
        return;
    }
    CountLock();
    if (_readBlock.load(std::memory_order_relaxed) == block && HeldInBlock(block) == 0)
    {
        Int64 next = _nextReadIndex.load(std::memory_order_relaxed);
        if (XpxcQueueBlock* following = PrivateGetListedBlock(next))
        {
            _nextReadIndex.store(next + 1, std::memory_order_relaxed);
            _readBlock.store(following, std::memory_order_seq_cst);
        }
    }
    _readLock.Unlock();
}

void XpxcQueueCore::ResetRead()
{
    // Untracked: the thread list and idle pools that the spin tracker walks sit on these queues.
    _readLock.LockUntracked();
    CountLock();
    _nextReadIndex.store(0, std::memory_order_relaxed);
    _readBlock.store(_firstBlock, std::memory_order_seq_cst);
    _readLock.UnlockUntracked();
}

void XpxcQueueCore::PrivateResyncQueueBlock(XpxcQueueBlock* block)
{
    if (HeldInBlock(block) != 0)
        ResetRead();
}

void XpxcQueueCore::PrivateResyncAfterGiveBack(XpxcQueueBlock* block)
{
    // Under the read lock: a move of the read block past this one that found it empty before the value came back
    // has then either been stored (and is seen here) or not begun (and will see the value). Checked without the
    // lock, a move between its check and its store would strand the value in a block nobody reads.
    _readLock.LockUntracked();
    CountLock();
    if (_readBlock.load(std::memory_order_seq_cst) != block)
    {
        _nextReadIndex.store(0, std::memory_order_relaxed);
        _readBlock.store(_firstBlock, std::memory_order_seq_cst);
    }
    _readLock.UnlockUntracked();
}

Int64 XpxcQueueCore::Count() const
{
    const XpxcQueueBlock* read = _readBlock.load(std::memory_order_acquire);
    Int64 count = HeldInBlock(read);
    Int64 listed = _listedCount.load(std::memory_order_acquire);
    for (Int64 i = _nextReadIndex.load(std::memory_order_acquire); i < listed; ++i)
    {
        if (const XpxcQueueBlock* block = PrivateGetListedBlock(i); block && block != read)
            count += HeldInBlock(block);
    }
    return count;
}

void XpxcQueueCore::FreeBlockList()
{
    ChunkTable* table = _blockList.exchange(nullptr, std::memory_order_acq_rel);
    if (table)
    {
        for (Int64 i = 0; i < table->capacity; ++i)
            FreeMemory(table->chunks[i].load(std::memory_order_relaxed));
    }
    while (table)
    {
        ChunkTable* previous = table->previous;
        FreeMemory(table);
        table = previous;
    }
}

void XpxcQueueCore::PrivateReset(Bool reportValues)
{
    for (Int64 i = _listedCount.load(std::memory_order_acquire) - 1; i >= 0; --i)
    {
        XpxcQueueBlock* block = PrivateGetListedBlock(i);
        if (!block)
            continue;
        if (reportValues && HeldInBlock(block) != 0)
            ReportNotEmpty(__LINE__);
        FreeMemory(block);
    }
    if (reportValues && HeldInBlock(_firstBlock) != 0)
        ReportNotEmpty(__LINE__);
    ResetBlock(_firstBlock);
    FreeBlockList();
    _listedCount.store(0, std::memory_order_relaxed);
    _nextReadIndex.store(0, std::memory_order_relaxed);
    _writeBlock.store(_firstBlock, std::memory_order_relaxed);
    _readBlock.store(_firstBlock, std::memory_order_seq_cst);
}

void XpxcQueueCore::Reset()
{
    PrivateReset(true);
}

void XpxcQueueCore::Free()
{
    if (Count() != 0)
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
    // The values are dropped, and were reported once.
    PrivateReset(false);
}

void XpxcQueueCore::Trim()
{
    XpxcQueueBlock* kept = nullptr;
    for (Int64 i = _listedCount.load(std::memory_order_acquire) - 1; i >= 0; --i)
    {
        XpxcQueueBlock* block = PrivateGetListedBlock(i);
        if (!block)
            continue;
        if (!kept && block->mask + 1 <= TRIM_KEEP_CAPACITY)
        {
            kept = block;
            continue;
        }
        if (HeldInBlock(block) != 0)
            ReportNotEmpty(__LINE__);
        FreeMemory(block);
    }
    ChunkTable* table = _blockList.load(std::memory_order_relaxed);
    if (kept)
    {
        // The kept block becomes list entry 0; the table and its first chunk stay.
        kept->blockNumber = 0;
        table->chunks[0].load(std::memory_order_relaxed)->blocks[0].store(kept, std::memory_order_relaxed);
        _listedCount.store(1, std::memory_order_relaxed);
        _nextReadIndex.store(1, std::memory_order_relaxed);
        _writeBlock.store(kept, std::memory_order_relaxed);
        _readBlock.store(kept, std::memory_order_seq_cst);
    }
    else
    {
        _listedCount.store(0, std::memory_order_relaxed);
        _nextReadIndex.store(0, std::memory_order_relaxed);
        _writeBlock.store(_firstBlock, std::memory_order_relaxed);
        _readBlock.store(_firstBlock, std::memory_order_seq_cst);
    }
}

void XpxcQueueCore::PrivateStartIndicesAt(UInt64 position)
{
    UInt64 capacity = _firstBlock->mask + 1;
    char* slots = reinterpret_cast<char*>(_firstBlock) + sizeof(XpxcQueueBlock);
    for (UInt64 i = 0; i < capacity; ++i)
    {
        UInt64 p = position + i;
        reinterpret_cast<std::atomic<UInt64>*>(slots + (p & _firstBlock->mask) * UInt64(_slotBytes))
            ->store(p, std::memory_order_relaxed);
    }
    _firstBlock->enqueueIndex.store(position, std::memory_order_relaxed);
    _firstBlock->dequeueIndex.store(position, std::memory_order_release);
}

} // namespace zelvo
