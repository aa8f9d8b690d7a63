// zelvo::BlockArray: elements in blocks of at most 2^N elements, listed in order in a block list, so that
// appending never moves the elements already stored.
#pragma once

#include "zelvo/basearray.h"

namespace zelvo
{

enum class BLOCKARRAYFLAGS : Int
{
    NONE = 0,
    // Append-only: inserts only at the end, erases only of a range that ends at the end.
    NOINSERTERASE = 1,
};

// The element operations of a block array over runs of elements: construct, copy-assign (false when a copy
// fails), move-assign, destruct. The run-time element types implement the same four operations.
template <typename T> struct BlockArrayElementOperations
{
    static void Construct(T* first, Int n) { ElementOps<T>::Construct(first, n); }
    [[nodiscard]] static Bool CopyFrom(T* target, const T* source, Int n)
    {
        if constexpr (ElementOps<T>::TRIVIAL)
        {
            if (n > 0)
                std::memmove(static_cast<void*>(target), static_cast<const void*>(source), size_t(n) * sizeof(T));
            return true;
        }
        for (Int i = 0; i < n; ++i)
            if (!ElementOps<T>::Assign(target[i], source[i]))
                return false;
        return true;
    }
    static void MoveFrom(T* target, T* source, Int n)
    {
        for (Int i = 0; i < n; ++i)
            ElementOps<T>::MoveAssign(target[i], source[i]);
    }
    static void Destruct(T* first, Int n) { ElementOps<T>::Destruct(first, n); }
};

// A block of a block array as GetBlock reports it: its elements (null when it holds none), their count and
// the index of its first element.
template <typename T> struct BlockArrayRun
{
    T* data;
    Int count;
    Int first;
};

template <typename T, Int N = 10, BLOCKARRAYFLAGS FLAGS = BLOCKARRAYFLAGS::NONE, typename ALLOCATOR = DefaultAllocator>
class BlockArray
{
    static_assert(N >= 1 && N <= 30, "blocks hold 2 to 2^30 elements");

public:
    static constexpr Int BLOCK_SIZE = Int(1) << N;
    static constexpr Int BLOCK_MASK = BLOCK_SIZE - 1;
    // A split at a place above this value moves the tail into a new block behind, otherwise the head into a
    // new block in front.
    static constexpr Int SPLIT_POINT = BLOCK_SIZE / 2 - 1;
    static constexpr Bool APPEND_ONLY = FLAGS == BLOCKARRAYFLAGS::NOINSERTERASE;
    // More than the address space can hold.
    static constexpr Int MAX_BYTES = Int(1) << 47;

    using ValueType = T;
    using RecordAllocator = OwnerWordAllocator<ALLOCATOR>;
    // A block: an array of minimum chunk 2^N behind the owner word.
    using BlockRecord = BaseArray<T, BLOCK_SIZE, BASEARRAYFLAGS::NONE, RecordAllocator>;
    using BlockList = BaseArray<BlockRecord, 16, BASEARRAYFLAGS::NONE, RecordAllocator>;
    using Ops = BlockArrayElementOperations<T>;

    BlockArray() noexcept : _blocks(RecordAllocator(UInt64(reinterpret_cast<UIntPtr>(this)))) {}
    BlockArray(const BlockArray&) = delete;
    BlockArray& operator=(const BlockArray&) = delete;
    BlockArray(BlockArray&& other) noexcept
        : _blocks(std::move(other._blocks)), _usedBlocks(other._usedBlocks), _countBeforeLast(other._countBeforeLast),
          _uniform(other._uniform)
    {
        other.LeaveMovedFrom();
    }
    BlockArray& operator=(BlockArray&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            _blocks = std::move(other._blocks);
            _usedBlocks = other._usedBlocks;
            _countBeforeLast = other._countBeforeLast;
            _uniform = other._uniform;
            other.LeaveMovedFrom();
        }
        return *this;
    }
    ~BlockArray() { Reset(); }

    Int GetCount() const { return _usedBlocks > 0 ? _countBeforeLast + _blocks[_usedBlocks - 1].GetCount() : 0; }
    Bool IsEmpty() const { return GetCount() == 0; }

    // The element at index, which must lie below the count (not checked).
    T* GetElement(Int index)
    {
        Int block, place;
        Locate(index, block, place);
        return _blocks[block].GetFirst() + place;
    }
    const T* GetElement(Int index) const { return const_cast<BlockArray*>(this)->GetElement(index); }
    T& operator[](Int index) { return *GetElement(index); }
    const T& operator[](Int index) const { return *GetElement(index); }

    // The block that holds index; null, 0 and the index itself for an index outside the array.
    BlockArrayRun<T> GetBlock(Int index)
    {
        if (index < 0 || index >= GetCount())
            return BlockArrayRun<T>{nullptr, 0, index};
        Int block, place;
        Locate(index, block, place);
        BlockRecord& record = _blocks[block];
        return BlockArrayRun<T>{record.GetCount() > 0 ? record.GetFirst() : nullptr, record.GetCount(), index - place};
    }
    BlockArrayRun<const T> GetBlock(Int index) const
    {
        BlockArrayRun<T> run = const_cast<BlockArray*>(this)->GetBlock(index);
        return BlockArrayRun<const T>{run.data, run.count, run.first};
    }

    // The block that holds index as a run source (CopyFromArray reads block arrays this way).
    StridedRun<T> GetStridedBlock(Int index) const
    {
        BlockArrayRun<const T> run = GetBlock(index);
        return StridedRun<T>{run.data, run.count, Int(sizeof(T)), run.first};
    }

    // Opens run.GetCount() places at index and, when the run has elements, moves them in (each source element
    // of a non-trivial kind keeps its default value); without them the places are raw and the caller
    // constructs them. The address of the first new element, or null (index outside, memory) with the same
    // elements in the same order as before.
    [[nodiscard]] T* InsertSpace(Int index, Block<T> run)
    {
        Int total = GetCount();
        if (index < 0 || index > total)
            return nullptr;
        if constexpr (APPEND_ONLY)
        {
            if (index != total)
                return nullptr;
        }
        Int n = run.GetCount();
        // Appending into room the last block already has.
        if (_uniform && index == total && n > 0 && _usedBlocks > 0)
        {
            BlockRecord& last = _blocks[_usedBlocks - 1];
            Int count = last.GetCount();
            if (n <= BLOCK_SIZE - count && count + n <= last.GetCapacity())
            {
                T* first = last.GetFirst() + count;
                last.PrivateSetCount(count + n);
                if (run.GetFirst())
                    ElementOps<T>::MoveConstruct(first, run.GetFirst(), n);
                return first;
            }
        }
        if (n > BLOCK_SIZE && !ReserveRecordsFor(total, n))
            return nullptr;
        Int block, place;
        if (_uniform && index == total)
        {
            block = index >> N;
            place = index & BLOCK_MASK;
        }
        else
        {
            _uniform = 0;
            Walk(index, block, place);
        }
        if (n <= 0)
            return AddressAt(block, place);
        T* first = nullptr;
        Int notPlaced = PrivateInsertIntoBlocks(block, place, n, &first);
        if (notPlaced > 0)
        {
            RemoveRaw(index, n - notPlaced);
            return nullptr;
        }
        if (run.GetFirst())
        {
            T* source = run.GetFirst();
            ForEachRun(index, n,
                       [source](T* places, Int k, Int offset)
                       { ElementOps<T>::MoveConstruct(places, source + offset, k); });
        }
        return first;
    }
    [[nodiscard]] T* InsertSpace(Int index, Int n) { return InsertSpace(index, Block<T>(nullptr, n)); }

    // Inserts one default element; its address, or null.
    [[nodiscard]] T* Insert(Int index)
    {
        T* element = InsertSpace(index, 1);
        if (element)
            Ops::Construct(element, 1);
        return element;
    }
    [[nodiscard]] T* Append() { return Insert(GetCount()); }
    [[nodiscard]] T* Append(const T& value)
    {
        return InsertBlockCopy(GetCount(), Block<const T>(&value, 1)) ? GetElement(GetCount() - 1) : nullptr;
    }

    // Inserts copies of the run's elements at index. False, with the old elements restored, when the index
    // lies outside, memory fails or a copy fails.
    [[nodiscard]] Bool InsertBlockCopy(Int index, Block<const T> run)
    {
        Int n = run.GetCount();
        if (n <= 0)
        {
            if (index < 0 || index > GetCount())
                return false;
            (void)InsertSpace(index, Block<T>(nullptr, 0));
            return true;
        }
        if (SourceMayMove(index, run.GetFirst()))
        {
            BaseArray<T> copy;
            return copy.Insert(0, run) && InsertSpace(index, copy.GetBlock()) != nullptr;
        }
        if (!InsertSpace(index, n))
            return false;
        const T* source = run.GetFirst();
        Bool copied = true;
        ForEachRun(index, n, [](T* places, Int k, Int) { Ops::Construct(places, k); });
        ForEachRun(index, n,
                   [&](T* places, Int k, Int offset)
                   {
                       if (copied)
                           copied = Ops::CopyFrom(places, source + offset, k);
                   });
        if (!copied)
            (void)Erase(index, n);
        return copied;
    }

    // Removes count elements at index. The address of the element now at index (the end address when none
    // follows), or null for a range outside the array.
    T* Erase(Int index, Int count = 1)
    {
        if (index < 0 || count < 0)
            return nullptr;
        if (_usedBlocks == 0)
            return index == 0 && count == 0 ? Marker() : nullptr;
        Int total = GetCount();
        if (index >= total)
            return count == 0 && index == total ? EndAddress() : nullptr;
        if (count > total - index)
            return nullptr;
        Bool tail = count == total - index;
        if constexpr (APPEND_ONLY)
        {
            if (!tail)
                return nullptr;
        }
        Int block, place;
        if (!tail)
        {
            _uniform = 0;
            Walk(index, block, place);
        }
        else
        {
            Locate(index, block, place);
        }
        (void)EraseRange(block, place, count);
        if (block < _usedBlocks)
        {
            BlockRecord& record = _blocks[block];
            if (place < record.GetCount())
                return record.GetFirst() + place;
            if (block == _usedBlocks - 1)
                return record.GetFirst() + record.GetCount();
            return _blocks[block + 1].GetFirst();
        }
        return EndAddress();
    }

    // Removes count elements at index; the last elements fill the gap.
    Bool SwapErase(Int index, Int count = 1)
    {
        Int total = GetCount();
        if (index < 0 || count < 0 || index > total || count > total - index)
            return false;
        Int start = index + count > total - count ? index + count : total - count;
        for (Int i = start; i < total; ++i)
            Ops::MoveFrom(GetElement(index + (i - start)), GetElement(i), 1);
        return Erase(total - count, count) != nullptr;
    }

    // Grows (default-constructing, except bytes with ON_GROW_UNINITIALIZED) or shrinks to newCount.
    [[nodiscard]] Bool Resize(Int newCount, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        if (newCount < 0)
            return false;
        Int total = GetCount();
        if (newCount <= total)
            return Erase(newCount, total - newCount) != nullptr;
        if (!InsertSpace(total, newCount - total))
            return false;
        if (!ElementOps<T>::TRIVIAL || !HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
            ForEachRun(total, newCount - total, [](T* places, Int k, Int) { Ops::Construct(places, k); });
        return true;
    }

    // Destructs every element; all storage stays, block 0 stays in use, the array is uniform again.
    void Flush()
    {
        for (Int b = _usedBlocks - 1; b >= 0; --b)
        {
            BlockRecord& record = _blocks[b];
            Ops::Destruct(record.GetFirst(), record.GetCount());
            record.PrivateSetCount(0);
        }
        if (_usedBlocks > 0)
            _usedBlocks = 1;
        _countBeforeLast = 0;
        _uniform = 1;
    }

    // Flush, then all block storage and the block list go back.
    void Reset()
    {
        Flush();
        _blocks.Reset();
        _usedBlocks = 0;
        _countBeforeLast = 0;
        _uniform = 1;
    }

    // Replaces the elements by copies of the source's; OutOfMemoryError with the old elements kept.
    Result<void> CopyFrom(const BlockArray& source)
    {
        if (&source == this)
            return OK;
        BlockArray copy;
        for (Int b = 0; b < source._usedBlocks; ++b)
        {
            const BlockRecord& record = source._blocks[b];
            if (!copy.InsertBlockCopy(copy.GetCount(), record.GetBlock()))
                return PrivateSetCurrentErrorOfType(BASEARRAY_LOCATION_COPY, 0);
        }
        *this = std::move(copy);
        return OK;
    }

    // Appends "{", the element texts under the format statement separated by ",", and "}" to text, as a
    // BaseArray writes them; false when memory runs out (text then keeps its old contents).
    [[nodiscard]] Bool ToString(CharArray& text, const FormatStatement* format = nullptr) const
    {
        details::ListTextWriter writer(text);
        for (Int b = 0; b < _usedBlocks; ++b)
        {
            for (const T& element : _blocks[b])
                writer.Value(element, format);
        }
        return writer.Finish();
    }
    // The same text as a string; the null string when memory runs out.
    [[nodiscard]] String ToString(const FormatStatement* format = nullptr) const;

    // 64 bytes for the array, 32 for every record the block list has room for, and the storage of every
    // block record, spare ones included.
    Int GetMemorySize() const
    {
        Int size = 64 + 32 * _blocks.GetCapacity();
        for (Int b = 0; b < _blocks.GetCount(); ++b)
            size += _blocks[b].GetCapacity() * Int(sizeof(T));
        return size;
    }

    // The record words, for tests and diagnostics.
    Int GetUsedBlockCount() const { return _usedBlocks; }
    Int GetBlockRecordCount() const { return _blocks.GetCount(); }
    Int GetBlockListCapacity() const { return _blocks.GetCapacity(); }
    Int GetCountBeforeLast() const { return _countBeforeLast; }
    Bool IsUniform() const { return _uniform != 0; }
    const BlockRecord& GetBlockRecord(Int block) const { return _blocks[block]; }
    const BlockList& GetBlockList() const { return _blocks; }

    // The steps of the operations above.

    // Opens n raw places at place of block; the number of places it could not open (0 on success), with
    // *first set to the first opened place.
    Int PrivateInsertIntoBlocks(Int block, Int place, Int n, T** first)
    {
        if (n <= 0)
            return n;
        Int target = block;
        if (block == _usedBlocks)
        {
            if (!PrivateAppendBlock())
                return n;
            target = _usedBlocks - 1;
        }
        else if (_blocks[block].GetCount() == BLOCK_SIZE)
        {
            if (!PrivateSplitBlock(block, place))
                return n;
        }
        if (place > _blocks[target].GetCount())
            return n;
        if (_blocks[target].GetCount() + n <= BLOCK_SIZE)
        {
            if (!EnsureRoom(target, n))
            {
                AbandonEmptyLast(target);
                return n;
            }
            *first = OpenPlaces(target, place, n);
            return 0;
        }
        // The run overflows its block: the target is cut at the place and filled up.
        if (place < _blocks[target].GetCount() && !PrivateSplitBlock(target, place))
            return n;
        Int k = BLOCK_SIZE - place < n ? BLOCK_SIZE - place : n;
        if (!EnsureRoom(target, k))
        {
            AbandonEmptyLast(target);
            return n;
        }
        *first = OpenPlaces(target, place, k);
        Int remaining = n - k;
        // The old elements behind the place now start the next block: what does not fit in front of them
        // goes into new blocks before it.
        for (Int next = target + 1; remaining > 0; ++next)
        {
            if (next == _usedBlocks)
            {
                if (!PrivateAppendBlock())
                    return remaining;
            }
            else if (remaining > BLOCK_SIZE - _blocks[next].GetCount())
            {
                if (!PrivateSplitBlock(next, 0))
                    return remaining;
            }
            Int room = BLOCK_SIZE - _blocks[next].GetCount();
            k = remaining < room ? remaining : room;
            if (!EnsureRoom(next, k))
            {
                AbandonEmptyLast(next);
                return remaining;
            }
            (void)OpenPlaces(next, 0, k);
            remaining -= k;
        }
        return 0;
    }

    // A block behind the last used one: a spare record, or a new record with room for 2^N elements (a new
    // record without storage when only that allocation fails). Null when the block list cannot grow.
    BlockRecord* PrivateAppendBlock()
    {
        if (_blocks.GetCount() > _usedBlocks)
        {
            if (_usedBlocks > 0)
                _countBeforeLast += _blocks[_usedBlocks - 1].GetCount();
            return &_blocks[_usedBlocks++];
        }
        BlockRecord* record = _blocks.AppendSpace(1);
        if (!record)
            return nullptr;
        new (record) BlockRecord(RecordAllocator(_blocks.GetAllocator().GetOwner()));
        _blocks.PrivateSetCount(_blocks.GetCount() + 1);
        if (_usedBlocks > 0)
            _countBeforeLast += _blocks[_usedBlocks - 1].GetCount();
        ++_usedBlocks;
        Reserve(*record);
        return record;
    }

    // Splits block at place into two blocks (a new one behind for a place above the split point, in front
    // otherwise); the block that now ends at the place, which keeps the index of block. Null, with nothing
    // changed, when the new record or its storage cannot be had.
    BlockRecord* PrivateSplitBlock(Int block, Int place)
    {
        Bool behind = place > SPLIT_POINT;
        Bool wasLast = block == _usedBlocks - 1;
        Int at = behind ? block + 1 : block;
        BlockRecord* record = _blocks.InsertSpace(at, 1);
        if (!record)
            return nullptr;
        new (record) BlockRecord(RecordAllocator(_blocks.GetAllocator().GetOwner()));
        Reserve(*record);
        if (record->GetCapacity() < BLOCK_SIZE)
        {
            (void)_blocks.Erase(at, 1);
            return nullptr;
        }
        ++_usedBlocks;
        BlockRecord& split = _blocks[behind ? block : block + 1];
        Int count = split.GetCount();
        if (behind)
        {
            ElementOps<T>::Relocate(record->GetFirst(), split.GetFirst() + place, count - place);
            record->PrivateSetCount(count - place);
            split.PrivateSetCount(place);
        }
        else
        {
            ElementOps<T>::Relocate(record->GetFirst(), split.GetFirst(), place);
            ElementOps<T>::Relocate(split.GetFirst(), split.GetFirst() + place, count - place);
            record->PrivateSetCount(place);
            split.PrivateSetCount(count - place);
        }
        if (wasLast)
            _countBeforeLast += place;
        return &_blocks[block];
    }

    // Erases (destructing) k elements from place of block on, through the following blocks; the number of
    // elements it could not erase.
    Int EraseRange(Int block, Int place, Int k) { return RemoveRange(block, place, k, true); }

    // Takes a block out of use, destructing what it still holds: a block before the last loses its record,
    // the last one becomes a spare (and a surplus spare at the end of the list goes).
    void EraseBlock(Int block)
    {
        if (block < 0 || block >= _usedBlocks)
            return;
        BlockRecord& record = _blocks[block];
        Ops::Destruct(record.GetFirst(), record.GetCount());
        if (block < _usedBlocks - 1)
        {
            _countBeforeLast -= record.GetCount();
            record.PrivateSetCount(0);
            (void)_blocks.Erase(block, 1);
            --_usedBlocks;
            return;
        }
        record.PrivateSetCount(0);
        _usedBlocks = block;
        if (_blocks.GetCount() > block + 1)
            (void)_blocks.Erase(_blocks.GetCount() - 1, 1);
        if (_usedBlocks > 0)
            _countBeforeLast -= _blocks[_usedBlocks - 1].GetCount();
    }

private:
    T* Marker() { return reinterpret_cast<T*>(this); }
    T* EndAddress()
    {
        if (_usedBlocks == 0)
            return Marker();
        BlockRecord& last = _blocks[_usedBlocks - 1];
        return last.GetFirst() + last.GetCount();
    }
    T* AddressAt(Int block, Int place)
    {
        if (block < _usedBlocks)
            return _blocks[block].GetCount() > 0 ? _blocks[block].GetFirst() + place : nullptr;
        return EndAddress();
    }

    void LeaveMovedFrom()
    {
        _usedBlocks = 0;
        _countBeforeLast = 0;
        _uniform = APPEND_ONLY ? 1 : 0;
    }

    void Walk(Int index, Int& block, Int& place) const
    {
        Int start = 0;
        for (Int b = 0; b < _usedBlocks; ++b)
        {
            Int count = _blocks[b].GetCount();
            if (index < start + count)
            {
                block = b;
                place = index - start;
                return;
            }
            start += count;
        }
        block = _usedBlocks;
        place = 0;
    }
    void Locate(Int index, Int& block, Int& place) const
    {
        if (_uniform)
        {
            block = index >> N;
            place = index & BLOCK_MASK;
        }
        else
        {
            Walk(index, block, place);
        }
    }

    // Calls f(places, k, offset) for the runs of the n elements from index on, offset counting from index.
    template <typename F> void ForEachRun(Int index, Int n, F&& f)
    {
        if (n <= 0)
            return;
        Int block, place;
        Locate(index, block, place);
        for (Int offset = 0; offset < n && block < _usedBlocks; ++block, place = 0)
        {
            BlockRecord& record = _blocks[block];
            Int k = record.GetCount() - place;
            if (k > n - offset)
                k = n - offset;
            if (k <= 0)
                continue;
            f(record.GetFirst() + place, k, offset);
            offset += k;
        }
    }

    // Whether inserting at index may move the elements at address (a run of this array copied into itself).
    // An append moves no element of a full block: only the last used block's storage can grow, so only it
    // needs a look, which keeps a run of one-by-one appends linear. Anywhere else every block is searched.
    Bool SourceMayMove(Int index, const T* address) const
    {
        if (index != GetCount())
            return HoldsAddress(address);
        if (_usedBlocks == 0)
            return false;
        const BlockRecord& last = _blocks[_usedBlocks - 1];
        return last.GetCapacity() > 0 && address >= last.GetFirst() && address < last.GetFirst() + last.GetCapacity();
    }

    Bool HoldsAddress(const T* address) const
    {
        for (Int b = 0; b < _blocks.GetCount(); ++b)
        {
            const BlockRecord& record = _blocks[b];
            if (record.GetCapacity() > 0 && address >= record.GetFirst() &&
                address < record.GetFirst() + record.GetCapacity())
                return true;
        }
        return false;
    }

    // A large insert first makes sure that the count can exist and that the block list holds its records,
    // so that it fails before it has allocated block after block.
    Bool ReserveRecordsFor(Int total, Int n)
    {
        Int newCount, bytes;
        if (!details::CheckedAdd(total, n, newCount) || !details::CheckedMul(newCount, Int(sizeof(T)), bytes) ||
            bytes > MAX_BYTES)
            return false;
        return _blocks.SetCapacityHint(_blocks.GetCount() + n / BLOCK_SIZE + 2);
    }

    // Room for 2^N elements in a new block: capacity-based growth for a hint of 2^N. A failure leaves the
    // block as it is; the insert that follows asks again.
    static void Reserve(BlockRecord& record)
    {
        Int count = record.GetCount();
        Int capacity = record.GetCapacity();
        if (count >= BLOCK_SIZE || capacity >= BLOCK_SIZE)
            return;
        Int wanted = capacity > 0 ? (capacity + BLOCK_SIZE - count) * 3 / 2 : BLOCK_SIZE - count;
        Int rounded;
        if (details::RoundUpToChunk(wanted, BLOCK_SIZE, rounded))
            (void)record.PrivateChangeCapacity(rounded);
    }

    // Room for n more elements in block: count-based growth.
    Bool EnsureRoom(Int block, Int n)
    {
        BlockRecord& record = _blocks[block];
        Int count = record.GetCount();
        if (record.GetCapacity() >= count + n)
            return true;
        Int wanted = count > 0 ? (count + n) * 3 / 2 : n;
        Int rounded;
        return details::RoundUpToChunk(wanted, BLOCK_SIZE, rounded) && record.PrivateChangeCapacity(rounded);
    }

    // Opens k raw places at place of block (which has room); their address.
    T* OpenPlaces(Int block, Int place, Int k)
    {
        BlockRecord& record = _blocks[block];
        Int count = record.GetCount();
        ElementOps<T>::Relocate(record.GetFirst() + place + k, record.GetFirst() + place, count - place);
        record.PrivateSetCount(count + k);
        if (block != _usedBlocks - 1)
            _countBeforeLast += k;
        return record.GetFirst() + place;
    }

    // A block appended or split off for a failed insert holds nothing: it goes back to the spares.
    void AbandonEmptyLast(Int block)
    {
        if (block == _usedBlocks - 1 && _blocks[block].GetCount() == 0)
            EraseBlock(block);
    }

    // Removes n raw places at index (the undo of a failed insert).
    void RemoveRaw(Int index, Int n)
    {
        if (n <= 0)
            return;
        Int block, place;
        Locate(index, block, place);
        (void)RemoveRange(block, place, n, false);
    }

    Int RemoveRange(Int block, Int place, Int k, Bool destruct)
    {
        if (k <= 0 || block < 0 || block >= _usedBlocks)
            return k;
        if (destruct)
            DestructRange(block, place, k);
        while (k > 0 && block < _usedBlocks)
        {
            BlockRecord& record = _blocks[block];
            Int count = record.GetCount();
            Int n = count - place < k ? count - place : k;
            if (n < 0)
                n = 0;
            ElementOps<T>::Relocate(record.GetFirst() + place, record.GetFirst() + place + n, count - place - n);
            record.PrivateSetCount(count - n);
            if (block != _usedBlocks - 1)
                _countBeforeLast -= n;
            k -= n;
            if (count - n == 0)
                EraseBlock(block);
            else
                ++block;
            place = 0;
        }
        return k;
    }

    // Destructs k elements from place of block on, the last one first.
    void DestructRange(Int block, Int place, Int k)
    {
        if constexpr (!std::is_trivially_destructible_v<T> || std::is_same_v<T, Id>)
        {
            Int endBlock = block;
            Int endPlace = place;
            for (Int b = block, p = place, left = k; left > 0 && b < _usedBlocks; ++b, p = 0)
            {
                Int n = _blocks[b].GetCount() - p;
                if (n > left)
                    n = left;
                if (n < 0)
                    n = 0;
                left -= n;
                endBlock = b;
                endPlace = p + n;
            }
            for (Int b = endBlock; b >= block; --b)
            {
                Int start = b == block ? place : 0;
                Int end = b == endBlock ? endPlace : _blocks[b].GetCount();
                if (end > start)
                    Ops::Destruct(_blocks[b].GetFirst() + start, end - start);
            }
        }
    }

    BlockList _blocks;
    Int _usedBlocks = 0;
    Int _countBeforeLast = 0;
    UInt64 _uniform = 1;
};

static_assert(sizeof(BlockArray<Int>) == 56, "the block array record is seven words");
static_assert(sizeof(BlockArray<Int>::BlockRecord) == 32, "a block record is four words");

} // namespace zelvo

// The string form of the text needs zelvo::String, which itself builds on the contiguous array.
#include "zelvo/string.h"

namespace zelvo
{

template <typename T, Int N, BLOCKARRAYFLAGS FLAGS, typename ALLOCATOR>
String BlockArray<T, N, FLAGS, ALLOCATOR>::ToString(const FormatStatement* format) const
{
    return PrivateTextFormToString(*this, format);
}

} // namespace zelvo
