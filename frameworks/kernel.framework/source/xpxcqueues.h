// The job system's unbounded lock-free FIFO for many producers and many consumers: a chain of ring blocks.
//
// Every block is a ring of slots with a sequence number each. A slot whose sequence equals position p is free
// for the producer of p; the producer stores the value and then the sequence p + 1, which hands the slot to the
// consumer of p; the consumer takes the value and stores p + capacity, which frees the slot for the next lap.
// Producers and consumers claim positions with one compare-exchange on the block's enqueue or dequeue index.
// A producer that finds the write block full appends a block of twice the capacity. Blocks live until Reset,
// Trim or Free, so a consumer that fell behind can always go back and rescan from the first block: when a push
// lands in a block that is no longer the write block, the read position returns to the first block.
//
// A queue is a member of its owner. Its first block is embedded (the owner picks its size); appended blocks come
// from the allocation hook, or from the C heap for owners that must not use the hook (the timer pool).
//
// The give-back is in claim form: PopClaim takes a value but leaves its slot unfinished (sequence p + 1), so that
// no producer can reuse the slot while the claim is out; Finish completes the consumption, Unpop gives the value
// back, in place while nobody claimed a later position, else by pushing it again. PopIf looks at the oldest value
// before it claims it.
//
// Indices are 64-bit and every comparison of indices and sequences is a signed difference.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// A block's header: 192 bytes, the two indices each on a cache line of its own; the slots follow.
struct XpxcQueueBlock
{
    UInt64 mask;       // capacity - 1
    Int64 blockNumber; // index in the block list; -1 for the embedded first block
    UChar _headerLine[48];
    std::atomic<UInt64> enqueueIndex;
    UChar _enqueueLine[56];
    std::atomic<UInt64> dequeueIndex;
    UChar _dequeueLine[56];

    constexpr XpxcQueueBlock(UInt64 capacity, Int64 number)
        : mask(capacity - 1), blockNumber(number), _headerLine{}, enqueueIndex(0), _enqueueLine{},
          dequeueIndex(0), _dequeueLine{}
    {
    }
};
static_assert(sizeof(XpxcQueueBlock) == 192, "the block header is three cache lines");

// A slot: the sequence, then the value as WORDS machine words (1: 16-byte slots, 3: 32-byte slots). The words
// are read and written as relaxed atomics; the sequence orders them.
template <Int WORDS> struct XpxcQueueSlot
{
    std::atomic<UInt64> sequence;
    UInt64 words[WORDS];

    constexpr XpxcQueueSlot() : sequence(0), words{} {}
    constexpr explicit XpxcQueueSlot(UInt64 s) : sequence(s), words{} {}
};

// Where appended blocks come from.
enum class XPXC_BLOCK_SOURCE : UChar
{
    ALLOCATION_HOOK = 0, // HookAlloc / HookFree
    C_HEAP = 1,          // PosixHeapAlloc / PosixHeapFree
};

// A value taken by PopClaim: its block and position. The slot stays unfinished until Finish or Unpop.
struct XpxcQueueClaim
{
    XpxcQueueBlock* block = nullptr;
    UInt64 position = 0;
};

class XpxcQueueCore;

// Test seams: the number of times any queue took its growth or read lock, and a hook that a producer calls after
// it read the write block and before it claims a position (null: none).
using XpxcPushHook = void (*)(const XpxcQueueCore* queue, const XpxcQueueBlock* writeBlock);
extern constinit std::atomic<Int64> g_xpxcQueueLockCount;
extern constinit std::atomic<XpxcPushHook> g_xpxcQueuePushHook;

// What all queues share, whatever their value size: the block list, the read and write positions and every
// step that needs no value (growth, advancing, resync, counting, reset, trim, free).
class XpxcQueueCore
{
public:
    XpxcQueueCore(const XpxcQueueCore&) = delete;
    XpxcQueueCore& operator=(const XpxcQueueCore&) = delete;

    // Values in the read block and the listed blocks after it; a snapshot, read without locks.
    [[nodiscard]] Int64 Count() const;
    [[nodiscard]] Bool IsEmpty() const { return Count() == 0; }

    // Frees every appended block and resets the first block. The owner makes sure nobody pushes or pops.
    void Reset();
    // Keeps the most recent appended block of at most 256 slots as the only one and frees the others; for an
    // owner that goes idle (nobody pushes or pops meanwhile).
    void Trim();
    // Destruction: values still held are reported ("Stop") and dropped; then as Reset.
    void Free();

    // Inspection for tests and diagnostics.
    XpxcQueueBlock* PrivateGetWriteBlock() const { return _writeBlock.load(std::memory_order_acquire); }
    XpxcQueueBlock* PrivateGetReadBlock() const { return _readBlock.load(std::memory_order_acquire); }
    XpxcQueueBlock* PrivateGetFirstBlock() const { return _firstBlock; }
    Int64 PrivateGetListedCount() const { return _listedCount.load(std::memory_order_acquire); }
    Int64 PrivateGetNextReadIndex() const { return _nextReadIndex.load(std::memory_order_acquire); }
    // The listed block at index (null outside the list).
    XpxcQueueBlock* PrivateGetListedBlock(Int64 index) const;
    // Starts the indices of the empty, unused first block at position (tests of positions near the top of the
    // 64-bit range).
    void PrivateStartIndicesAt(UInt64 position);

    // A full block b: appends a block of twice the capacity (at least 16) unless another producer does it or did
    // it already. False when memory runs out (the block list unchanged).
    [[nodiscard]] Bool Grow(XpxcQueueBlock* block);
    // The read block b is drained and not the write block: moves the read position on (tries the lock once).
    void AdvanceReadBlock(XpxcQueueBlock* block);
    // A push landed in b after b stopped being the write block: while b holds values, consumers go back to the
    // first block.
    void PrivateResyncQueueBlock(XpxcQueueBlock* block);
    // After a value went back into b: when the read position left b, consumers go back to the first block.
    void PrivateResyncAfterGiveBack(XpxcQueueBlock* block);

protected:
    struct ChunkTable;

    constexpr XpxcQueueCore(XpxcQueueBlock* first, Int slotBytes, XPXC_BLOCK_SOURCE source)
        : _writeBlock(first), _readBlock(first), _firstBlock(first), _slotBytes(slotBytes), _source(source)
    {
    }
    ~XpxcQueueCore() = default;

    // The block list: a table of chunks of 16 block pointers. A grown table keeps its predecessor until Reset,
    // so that a reader that loaded the old table pointer never reads freed memory; chunks never move.
    std::atomic<ChunkTable*> _blockList{nullptr};
    std::atomic<XpxcQueueBlock*> _writeBlock;
    std::atomic<Int64> _listedCount{0};
    Spinlock _growthLock;
    std::atomic<XpxcQueueBlock*> _readBlock;
    std::atomic<Int64> _nextReadIndex{0};
    Spinlock _readLock;
    XpxcQueueBlock* _firstBlock;
    Int _slotBytes;
    XPXC_BLOCK_SOURCE _source;

private:
    void* AllocMemory(Int bytes) const;
    void FreeMemory(void* memory) const;
    Bool AppendBlock(XpxcQueueBlock* block);
    void ResetBlock(XpxcQueueBlock* block) const;
    void FreeBlockList();
    Int64 HeldInBlock(const XpxcQueueBlock* block) const;
    void ResetRead();
    void PrivateReset(Bool reportValues);
};

// A queue of values of T (trivially copyable, at most three words) with an embedded first block of FIRST slots
// (a power of two). Values of one word use 16-byte slots, larger ones 32-byte slots.
template <typename T, Int FIRST, XPXC_BLOCK_SOURCE SOURCE = XPXC_BLOCK_SOURCE::ALLOCATION_HOOK>
class XpxcQueue final : public XpxcQueueCore
{
    static_assert(std::is_trivially_copyable_v<T>, "queue values are copied bytewise");
    static_assert(sizeof(T) <= 24, "a queue value is at most three words");
    static_assert(FIRST >= 2 && (FIRST & (FIRST - 1)) == 0, "the first block's capacity is a power of two");

public:
    static constexpr Int WORDS = sizeof(T) <= 8 ? 1 : 3;
    using Slot = XpxcQueueSlot<WORDS>;

    constexpr XpxcQueue() : XpxcQueue(std::make_index_sequence<FIRST>()) {}
    ~XpxcQueue() { Free(); }

    // Appends; false only when a full block cannot be grown.
    [[nodiscard]] Bool Push(const T& value)
    {
        UInt64 words[WORDS] = {};
        std::memcpy(words, &value, sizeof(T));
        return PushWords(words);
    }

    // Takes the oldest value; false when empty.
    [[nodiscard]] Bool Pop(T* out)
    {
        XpxcQueueClaim claim;
        if (!PopClaim(out, &claim))
            return false;
        Finish(claim);
        return true;
    }

    // Takes the oldest value and leaves its slot unfinished: Finish or Unpop must follow.
    [[nodiscard]] Bool PopClaim(T* out, XpxcQueueClaim* claim)
    {
        for (;;)
        {
            XpxcQueueBlock* block = _readBlock.load(std::memory_order_acquire);
            UInt64 position = block->dequeueIndex.load(std::memory_order_relaxed);
            Slot* slot = SlotAt(block, position);
            Int64 difference = Int64(slot->sequence.load(std::memory_order_acquire) - (position + 1));
            if (difference == 0)
            {
                if (block->dequeueIndex.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                                              std::memory_order_relaxed))
                {
                    ReadValue(slot, out);
                    *claim = {block, position};
                    return true;
                }
            }
            else if (difference < 0 && !PrivateMoveOn(block))
                return false;
        }
    }

    // Completes a claim: the slot is free for the producer of the next lap.
    void Finish(const XpxcQueueClaim& claim)
    {
        SlotAt(claim.block, claim.position)
            ->sequence.store(claim.position + claim.block->mask + 1, std::memory_order_release);
    }

    // Gives a claimed value back at the read end: in its own slot while no later position was claimed in its
    // block, else the claim is finished and the value pushed again. False only when that push found no memory;
    // the value then stays with the caller.
    [[nodiscard]] Bool Unpop(const XpxcQueueClaim& claim)
    {
        XpxcQueueBlock* block = claim.block;
        UInt64 next = claim.position + 1;
        if (block->dequeueIndex.compare_exchange_strong(next, claim.position, std::memory_order_seq_cst,
                                                        std::memory_order_relaxed))
        {
            PrivateResyncAfterGiveBack(block);
            return true;
        }
        T value;
        ReadValue(SlotAt(block, claim.position), &value);
        Finish(claim);
        return Push(value);
    }

    // Takes the oldest value only when test(value) answers true; the value is looked at before it is claimed, so
    // test may see a value that another consumer takes, and must not keep it.
    template <typename TEST> [[nodiscard]] Bool PopIf(TEST&& test, T* out)
    {
        for (;;)
        {
            XpxcQueueBlock* block = _readBlock.load(std::memory_order_acquire);
            UInt64 position = block->dequeueIndex.load(std::memory_order_relaxed);
            Slot* slot = SlotAt(block, position);
            Int64 difference = Int64(slot->sequence.load(std::memory_order_acquire) - (position + 1));
            if (difference == 0)
            {
                T value;
                ReadValue(slot, &value);
                if (block->dequeueIndex.load(std::memory_order_seq_cst) != position)
                    continue;
                if (!test(static_cast<const T&>(value)))
                    return false;
                if (block->dequeueIndex.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                                              std::memory_order_relaxed))
                {
                    slot->sequence.store(position + block->mask + 1, std::memory_order_release);
                    *out = value;
                    return true;
                }
            }
            else if (difference < 0 && !PrivateMoveOn(block))
                return false;
        }
    }

private:
    struct EmbeddedBlock
    {
        XpxcQueueBlock header;
        Slot slots[FIRST];
    };

    template <std::size_t... I>
    constexpr explicit XpxcQueue(std::index_sequence<I...>)
        : XpxcQueueCore(&_first.header, Int(sizeof(Slot)), SOURCE), _first{XpxcQueueBlock(UInt64(FIRST), -1),
                                                                           {Slot(UInt64(I))...}}
    {
    }

    static Slot* SlotAt(XpxcQueueBlock* block, UInt64 position)
    {
        return reinterpret_cast<Slot*>(reinterpret_cast<char*>(block) + sizeof(XpxcQueueBlock)) +
               (position & block->mask);
    }
    static void ReadValue(Slot* slot, T* out)
    {
        UInt64 words[WORDS];
        for (Int i = 0; i < WORDS; ++i)
            words[i] = std::atomic_ref<UInt64>(slot->words[i]).load(std::memory_order_relaxed);
        std::memcpy(static_cast<void*>(out), words, sizeof(T));
    }

    // Nothing at the read position of block: false when it is the write block (empty), else the read position
    // moves on and the caller looks again.
    Bool PrivateMoveOn(XpxcQueueBlock* block)
    {
        if (block == _writeBlock.load(std::memory_order_seq_cst))
            return false;
        AdvanceReadBlock(block);
        return true;
    }

    Bool PushWords(const UInt64* words)
    {
        for (;;)
        {
            XpxcQueueBlock* block = _writeBlock.load(std::memory_order_acquire);
            if (XpxcPushHook hook = g_xpxcQueuePushHook.load(std::memory_order_relaxed)) [[unlikely]]
                hook(this, block);
            UInt64 position = block->enqueueIndex.load(std::memory_order_relaxed);
            Slot* slot = SlotAt(block, position);
            Int64 difference = Int64(slot->sequence.load(std::memory_order_acquire) - position);
            if (difference == 0)
            {
                if (block->enqueueIndex.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                                              std::memory_order_relaxed))
                {
                    for (Int i = 0; i < WORDS; ++i)
                        std::atomic_ref<UInt64>(slot->words[i]).store(words[i], std::memory_order_relaxed);
                    slot->sequence.store(position + 1, std::memory_order_release);
                    if (block != _writeBlock.load(std::memory_order_seq_cst)) [[unlikely]]
                        PrivateResyncQueueBlock(block);
                    return true;
                }
            }
            else if (difference < 0 && !Grow(block))
                return false;
        }
    }

    EmbeddedBlock _first;
};

} // namespace zelvo
