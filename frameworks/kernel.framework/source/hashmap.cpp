// The out-of-line parts of zelvo::HashMap: linking with growth, table sizing in both modes, and the report of
// synchronized maps that go away while they hold entries.
#include "zelvo/hashmap.h"

#include <cstdio>
#include <cstring>

#include "zelvo/output.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

constexpr Int BUCKET_BYTES = Int(sizeof(HashMapBucket) + sizeof(HashMapBucket*));
constexpr Int MAX_LIMIT = Int(~UInt64(0) >> 1);

Int GrowthLimit(Int buckets, Int loadFactor)
{
    Int limit;
    if (loadFactor <= 0 || __builtin_mul_overflow(buckets, loadFactor, &limit))
        return MAX_LIMIT;
    return limit / 16;
}

// The smallest power of two not below n (n >= 1); 0 when there is none in range.
Int PowerOfTwoAtLeast(Int n)
{
    Int size = 1;
    while (size < n)
    {
        if (size > (MAX_LIMIT >> 1))
            return 0;
        size <<= 1;
    }
    return size;
}

} // namespace

// Rebuilds the default-mode table with size buckets: old buckets in order, each chain from its head, every
// entry to the head of its new chain; the used list is rebuilt in the order buckets receive their first entry.
// False, with the map unchanged, when the block cannot be had.
static Bool RehashDefaultTable(void*& tableWord, Int& mask, HashMapBucket**& usedBuckets, Int& usedCount, Int& limit,
                               Int size, const HashMapOps& ops)
{
    Int bytes;
    if (size <= 0 || __builtin_mul_overflow(size, BUCKET_BYTES, &bytes))
        return false;
    const Int tableBytes = bytes;
    if (ops.nodeSize > 0 && __builtin_add_overflow(bytes, Int(sizeof(HashMapNodePool)), &bytes))
        return false;
    static constexpr SourceLocation location{"hashmap", __LINE__, "rehash"};
    char* block = static_cast<char*>(ops.allocClear(bytes, location));
    if (!block)
        return false;
    if (ops.nodeSize > 0 && tableWord)
    {
        // The pool moves with the table; a one-slab directory is the pool's own word.
        HashMapNodePool* from =
            reinterpret_cast<HashMapNodePool*>(static_cast<char*>(tableWord) + (mask + 1) * BUCKET_BYTES);
        HashMapNodePool* to = reinterpret_cast<HashMapNodePool*>(block + tableBytes);
        *to = *from;
        if (from->_slabs == &from->_inline)
            to->_slabs = &to->_inline;
    }
    HashMapBucket* buckets = reinterpret_cast<HashMapBucket*>(block);
    HashMapBucket** list = reinterpret_cast<HashMapBucket**>(block + size * Int(sizeof(HashMapBucket)));
    UInt64 newMask = UInt64(size - 1);
    Int listed = 0;
    if (tableWord)
    {
        HashMapBucket* old = static_cast<HashMapBucket*>(tableWord);
        for (Int i = 0; i <= mask; ++i)
        {
            for (void* entry = old[i]._head; entry;)
            {
                HashMapLink* link = ops.getLink(entry);
                void* next = link->_next;
                HashMapBucket* bucket = &buckets[link->_hash & newMask];
                if (!bucket->_head)
                {
                    bucket->_position = listed;
                    list[listed++] = bucket;
                }
                link->_next = bucket->_head;
                bucket->_head = entry;
                entry = next;
            }
        }
        ops.free(tableWord);
    }
    tableWord = block;
    mask = size - 1;
    usedBuckets = list;
    usedCount = listed;
    limit = GrowthLimit(size, ops.loadFactor);
    return true;
}

void* HashMapBase::PrivateInsertNode(HashMapBase& map, void* entry, HashMapBucket* bucket, Bool& created,
                                     const HashMapOps& ops)
{
    HashMapLink* link = ops.getLink(entry);
    link->_next = bucket->_head;
    if (!bucket->_head)
    {
        bucket->_position = map._usedCount;
        map._usedBuckets[map._usedCount++] = bucket;
    }
    bucket->_head = entry;
    if (++map._count > map._limit)
    {
        // A failed doubling keeps the old table: the map stays correct with longer chains.
        Int doubled;
        if (!__builtin_mul_overflow(map._mask + 1, Int(2), &doubled))
            (void)RehashDefaultTable(map._table, map._mask, map._usedBuckets, map._usedCount, map._limit, doubled, ops);
    }
    created = true;
    return entry;
}

void HashMapBase::PrivateResizeTable(HashMapBase& map, Bool& ok, Int n, const HashMapOps& ops)
{
    if (n < 0)
        n = 0;
    Int scaled;
    if (__builtin_mul_overflow(n, Int(16), &scaled) || __builtin_add_overflow(scaled, Int(16), &scaled))
    {
        ok = false;
        return;
    }
    Int size = PowerOfTwoAtLeast(scaled / 10 + 2);
    if (size == 0)
    {
        ok = false;
        return;
    }
    if (map._table && size == map._mask + 1)
    {
        ok = true;
        return;
    }
    ok = RehashDefaultTable(map._table, map._mask, map._usedBuckets, map._usedCount, map._limit, size, ops);
}

void** HashMapBase::PrivateInstallSynchronizedTable(HashMapBase& map, Int buckets, const HashMapOps& ops)
{
    std::atomic_ref<void*> tableWord(map._table);
    void* table = tableWord.load(std::memory_order_acquire);
    if (table)
        return static_cast<void**>(table);
    Int size = PowerOfTwoAtLeast(buckets < 1 ? 1 : buckets);
    Int bytes;
    if (size == 0 || __builtin_mul_overflow(size, Int(sizeof(void*)), &bytes))
        return nullptr;
    static constexpr SourceLocation location{"hashmap", __LINE__, nullptr};
    void* block = ops.allocClear(bytes, location);
    if (!block)
        return nullptr;
    // Every thread that gets here installs the same size, so storing the mask before the exchange is harmless
    // for the losers, and a reader that sees the table (acquire) sees its mask.
    std::atomic_ref<Int>(map._mask).store(size - 1, std::memory_order_relaxed);
    std::atomic_ref<Int>(map._limit).store(MAX_LIMIT, std::memory_order_relaxed);
    void* expected = nullptr;
    if (tableWord.compare_exchange_strong(expected, block, std::memory_order_acq_rel, std::memory_order_acquire))
        return static_cast<void**>(block);
    ops.free(block);
    return static_cast<void**>(expected);
}

Bool HashMapBase::PrivateResizeSynchronizedTable(HashMapBase& map, Int n, const HashMapOps& ops)
{
    Int size = PowerOfTwoAtLeast(n < 1 ? 1 : n);
    Int bytes;
    if (size == 0 || __builtin_mul_overflow(size, Int(sizeof(void*)), &bytes))
        return false;
    if (map._table && map._mask + 1 >= size)
        return true;
    static constexpr SourceLocation location{"hashmap", __LINE__, nullptr};
    void** heads = static_cast<void**>(ops.allocClear(bytes, location));
    if (!heads)
        return false;
    if (map._table)
    {
        void** old = static_cast<void**>(map._table);
        UInt64 newMask = UInt64(size - 1);
        for (Int i = 0; i <= map._mask; ++i)
        {
            for (void* entry = old[i]; entry;)
            {
                HashMapLink* link = ops.getLink(entry);
                void* next = link->_next;
                void** head = &heads[link->_hash & newMask];
                link->_next = *head;
                *head = entry;
                entry = next;
            }
        }
        ops.free(old);
    }
    map._table = heads;
    map._mask = size - 1;
    map._limit = MAX_LIMIT;
    return true;
}

// ---- Node slabs

namespace
{

constexpr Int FIRST_SLAB_NODES = 32;
constexpr Int LAST_SLAB_NODES = 256;
// The nodes of a slab start on a cache line: a 32-byte node then never straddles two lines (behind the 48-byte
// header half of them did, so a hit that reads the hash and then the key touched two lines), and a 64-byte
// node fills one. The block has room for the padding whatever its own alignment.
constexpr Int NODE_LINE = 64;
constexpr Int SLAB_BYTES_BEFORE_NODES = Int(sizeof(HashMapSlab)) + NODE_LINE;

char* SlabNodes(HashMapSlab* slab)
{
    UIntPtr first = reinterpret_cast<UIntPtr>(slab + 1);
    return reinterpret_cast<char*>((first + UIntPtr(NODE_LINE - 1)) & ~UIntPtr(NODE_LINE - 1));
}

void LinkPartial(HashMapNodePool& pool, HashMapSlab* slab)
{
    slab->_previousPartial = nullptr;
    slab->_nextPartial = pool._partial;
    if (pool._partial)
        pool._partial->_previousPartial = slab;
    pool._partial = slab;
}

void UnlinkPartial(HashMapNodePool& pool, HashMapSlab* slab)
{
    if (slab->_previousPartial)
        slab->_previousPartial->_nextPartial = slab->_nextPartial;
    else
        pool._partial = slab->_nextPartial;
    if (slab->_nextPartial)
        slab->_nextPartial->_previousPartial = slab->_previousPartial;
    slab->_nextPartial = slab->_previousPartial = nullptr;
}

// The index of the slab holding node: the last one that starts at or before it.
Int SlabIndexOf(const HashMapNodePool& pool, const void* node)
{
    Int low = 0, high = pool._slabCount;
    while (high - low > 1)
    {
        Int middle = (low + high) / 2;
        if (reinterpret_cast<UIntPtr>(pool._slabs[middle]) <= reinterpret_cast<UIntPtr>(node))
            low = middle;
        else
            high = middle;
    }
    return low;
}

// Enters slab into the sorted directory, growing it (doubling) when full. False, nothing changed, when the
// directory cannot grow.
Bool EnterSlab(HashMapNodePool& pool, HashMapSlab* slab, const HashMapOps& ops)
{
    if (pool._slabCount == pool._directoryCapacity)
    {
        Int capacity = pool._directoryCapacity < 4 ? 8 : pool._directoryCapacity * 2;
        static constexpr SourceLocation location{"hashmap", __LINE__, nullptr};
        HashMapSlab** directory = static_cast<HashMapSlab**>(ops.alloc(capacity * Int(sizeof(void*)), location));
        if (!directory)
            return false;
        if (pool._slabCount > 0)
            std::memcpy(directory, pool._slabs, size_t(pool._slabCount) * sizeof(void*));
        if (pool._slabs != &pool._inline)
            ops.free(pool._slabs);
        pool._slabs = directory;
        pool._directoryCapacity = capacity;
    }
    Int at = pool._slabCount;
    while (at > 0 && reinterpret_cast<UIntPtr>(pool._slabs[at - 1]) > reinterpret_cast<UIntPtr>(slab))
        --at;
    std::memmove(pool._slabs + at + 1, pool._slabs + at, size_t(pool._slabCount - at) * sizeof(void*));
    pool._slabs[at] = slab;
    ++pool._slabCount;
    return true;
}

} // namespace

HashMapNodePool* HashMapBase::PrivateGetNodePool(const HashMapBase& map, const HashMapOps& ops)
{
    if (!map._table || ops.nodeSize <= 0)
        return nullptr;
    return reinterpret_cast<HashMapNodePool*>(static_cast<char*>(map._table) + (map._mask + 1) * BUCKET_BYTES);
}

void* HashMapBase::PrivateAllocNode(HashMapBase& map, const HashMapOps& ops)
{
    HashMapNodePool* pool = PrivateGetNodePool(map, ops);
    if (!pool)
        return nullptr;
    if (!pool->_slabs)
    {
        pool->_slabs = &pool->_inline;
        pool->_directoryCapacity = 1;
    }
    HashMapSlab* slab = pool->_partial;
    if (!slab)
    {
        Int shift = pool->_slabCount < 3 ? pool->_slabCount : 3;
        Int capacity = FIRST_SLAB_NODES << shift;
        if (capacity > LAST_SLAB_NODES)
            capacity = LAST_SLAB_NODES;
        static constexpr SourceLocation location{"hashmap", __LINE__, nullptr};
        slab = static_cast<HashMapSlab*>(ops.alloc(SLAB_BYTES_BEFORE_NODES + capacity * ops.nodeSize, location));
        if (!slab)
            return nullptr;
        *slab = HashMapSlab{nullptr, nullptr, nullptr, 0, capacity, 0};
        if (!EnterSlab(*pool, slab, ops))
        {
            ops.free(slab);
            return nullptr;
        }
        LinkPartial(*pool, slab);
        ++pool->_emptySlabs;
    }
    void* node;
    if (slab->_free)
    {
        node = slab->_free;
        slab->_free = *static_cast<void**>(node);
    }
    else
        node = SlabNodes(slab) + slab->_untouched++ * ops.nodeSize;
    if (slab->_live++ == 0)
        --pool->_emptySlabs;
    if (!slab->_free && slab->_untouched == slab->_capacity)
        UnlinkPartial(*pool, slab);
    return node;
}

void HashMapBase::PrivateFreeNode(HashMapBase& map, void* node, const HashMapOps& ops)
{
    HashMapNodePool* pool = PrivateGetNodePool(map, ops);
    Int index = SlabIndexOf(*pool, node);
    HashMapSlab* slab = pool->_slabs[index];
    if (!slab->_free && slab->_untouched == slab->_capacity)
        LinkPartial(*pool, slab);
    *static_cast<void**>(node) = slab->_free;
    slab->_free = node;
    if (--slab->_live > 0)
        return;
    if (pool->_emptySlabs == 0)
    {
        ++pool->_emptySlabs;
        return;
    }
    UnlinkPartial(*pool, slab);
    std::memmove(pool->_slabs + index, pool->_slabs + index + 1, size_t(pool->_slabCount - index - 1) * sizeof(void*));
    --pool->_slabCount;
    ops.free(slab);
}

void HashMapBase::PrivateFreeSlabs(HashMapBase& map, const HashMapOps& ops)
{
    HashMapNodePool* pool = PrivateGetNodePool(map, ops);
    if (!pool)
        return;
    for (Int i = 0; i < pool->_slabCount; ++i)
        ops.free(pool->_slabs[i]);
    if (pool->_slabs && pool->_slabs != &pool->_inline)
        ops.free(pool->_slabs);
    *pool = HashMapNodePool{};
}

void HashMapBase::PrivateGetNodePoolSize(const HashMapBase& map, const HashMapOps& ops, Int& slabs, Int& nodes)
{
    slabs = 0;
    nodes = 0;
    const HashMapNodePool* pool = PrivateGetNodePool(map, ops);
    if (!pool)
        return;
    slabs = pool->_slabCount;
    for (Int i = 0; i < pool->_slabCount; ++i)
        nodes += pool->_slabs[i]->_capacity;
}

// ---- The report

void ShowSynchronizedHashMapDiagnostics(Int count, Int mask, const Char* signature)
{
    System::PrivateShowSynchronizedHashMapDiagnostics(count, mask, signature);
}

} // namespace zelvo
