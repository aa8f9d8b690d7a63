// zelvo::HashMap: the kernel's chained hash map. The default mode keeps a list of the used buckets beside the
// table, so that iteration, Flush and Reset touch only those; the synchronized mode serves insert-only caches
// that are read without locks. Also the key hashes (PointerHash and the hash fold) and zelvo::UnitType.
#pragma once

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

// The mapped type of a map without values (a set). One byte without meaning; all values are equal.
struct UnitType
{
    friend constexpr Bool operator==(UnitType, UnitType) { return true; }
};

enum class HASHMAP_MODE : Int32
{
    DEFAULT = 0,      // one owner at a time; erase, flush, growth
    SYNCHRONIZED = 1, // lock-free lookups, insertion by compare-exchange, no erase, no growth while shared
};

// The 64-bit mix of integer and pointer keys.
constexpr UInt64 PointerHash(UInt64 x)
{
    UInt64 h = x ^ (x >> 32);
    h = h ^ (h >> 12) ^ (h >> 20);
    return h ^ (h >> 4) ^ (h >> 7);
}
template <typename T> inline UInt64 PointerHash(const T* pointer)
{
    return PointerHash(UInt64(reinterpret_cast<UIntPtr>(pointer)));
}

// Hashes of sequences: from 0, hash = hash * HASH_FOLD_MULTIPLIER + element + 1 per element, modulo 2^64.
inline constexpr UInt64 HASH_FOLD_MULTIPLIER = 0xBF58476D1CE4E5B9ull;
constexpr UInt64 CombineHash(UInt64 hash, UInt64 element)
{
    return hash * HASH_FOLD_MULTIPLIER + element + 1;
}
constexpr UInt64 FoldHashes(const UInt64* elements, Int count)
{
    UInt64 hash = 0;
    for (Int i = 0; i < count; ++i)
        hash = CombineHash(hash, elements[i]);
    return hash;
}

// The key policy of most maps: integers, enumerations and pointers hash with PointerHash, every other key
// with its own GetHashCode() (a zelvo::Id: its word without the owned-text flag); keys compare with ==.
struct DefaultCompare
{
    template <typename K> static UInt64 GetHashCode(const K& key)
    {
        if constexpr (std::is_integral_v<K> || std::is_enum_v<K>)
            return PointerHash(UInt64(key));
        else if constexpr (std::is_pointer_v<K>)
            return PointerHash(key);
        else
            return UInt64(key.GetHashCode());
    }
    template <typename A, typename B> static Bool IsEqual(const A& stored, const B& key) { return stored == key; }
};

// The link every entry starts its chain with: the next entry of the bucket and the entry's stored hash.
struct HashMapLink
{
    void* _next = nullptr;
    UInt64 _hash = 0;
};

// A node of the maps that make their own entries: {next, hash, key, value}.
template <typename K, typename V> struct HashMapNode
{
    HashMapLink _link;
    K _key;
    [[no_unique_address]] V _value;

    HashMapNode* GetNext() const { return static_cast<HashMapNode*>(_link._next); }
    UInt64 GetHash() const { return _link._hash; }
    const K& GetKey() const { return _key; }
    V& GetValue() { return _value; }
    const V& GetValue() const { return _value; }
};

// Entry handlers. HashMapKeyValuePair: the map makes, copies and frees nodes {next, hash, key, value}.
// HashMapKeyHashValuePair: the entries are the caller's records of type K, which carry their own link
// (a HashMapLink returned by their member GetHashMapLink()); the map links and unlinks them and never makes,
// copies or frees one. The key policy then compares a record with a lookup key.
struct HashMapKeyValuePair
{
    static constexpr Bool INTRUSIVE = false;
    template <typename K, typename V> using Entry = HashMapNode<K, V>;
};
struct HashMapKeyHashValuePair
{
    static constexpr Bool INTRUSIVE = true;
    template <typename K, typename V> using Entry = K;
};

// A default-mode bucket: the head of its chain and its position in the list of used buckets (valid while the
// head is not null).
struct HashMapBucket
{
    void* _head;
    Int _position;
};
static_assert(sizeof(HashMapBucket) == 16, "a bucket is two words");

// What the out-of-line routines need to know of a map type.
struct HashMapOps
{
    HashMapLink* (*getLink)(void* entry);
    void* (*allocClear)(Int size, const SourceLocation& location);
    void (*free)(void* block);
    Int loadFactor; // growth limit = buckets * loadFactor / 16; 0: the table never grows by itself
    // Default-mode maps that make their own nodes: the node size (the table block then ends with the map's
    // node pool) and a block allocation without clearing. 0 and null otherwise.
    Int nodeSize;
    void* (*alloc)(Int size, const SourceLocation& location);
};

// A node slab of a default-mode map: this header, then room for capacity nodes. Nodes come from the slab's free
// list, else from the untouched rest; a slab with free room is on its map's list of such slabs.
struct HashMapSlab
{
    HashMapSlab* _nextPartial;
    HashMapSlab* _previousPartial;
    void* _free;
    Int _live;
    Int _capacity;
    Int _untouched;
};
static_assert(sizeof(HashMapSlab) % 16 == 0, "the nodes of a slab keep the block's alignment");

// The node pool of a default-mode map that makes its own nodes, kept at the end of its table block (so the map
// record keeps its six words): the slabs sorted by address (the one-slab directory is the inline word), the
// slabs with free room, and the count of slabs without live nodes (one is kept to absorb insert/erase cycles at
// a slab's edge; a second one goes back to the allocator).
struct HashMapNodePool
{
    HashMapSlab** _slabs;
    Int _slabCount;
    Int _directoryCapacity;
    HashMapSlab* _partial;
    Int _emptySlabs;
    HashMapSlab* _inline;
};

// The six words of every map, in this order, and the type-erased routines over them.
// Default mode: table of (mask + 1) buckets followed in the same block by the list of used buckets (one
// bucket pointer each, 24 bytes a bucket in all). Synchronized mode: a table of (mask + 1) single-word
// bucket heads; the two list words stay zero. A new map reads {null, -1, null, 0, 0, 0}.
class HashMapBase
{
public:
    // Links entry at the head of bucket's chain; a bucket that was empty joins the end of the used list. Counts
    // the entry and, when the count exceeds the growth limit, doubles the table (every entry moved to the head
    // of its new chain, old buckets in order), keeping the old table when that allocation fails. Sets created.
    static void* PrivateInsertNode(HashMapBase& map, void* entry, HashMapBucket* bucket, Bool& created,
                                   const HashMapOps& ops);
    // Gives the table the smallest power of two not below (n * 16 + 16) / 10 + 2 buckets and rehashes; nothing
    // happens when it has that many already. ok is false, with nothing changed, when the block cannot be had.
    static void PrivateResizeTable(HashMapBase& map, Bool& ok, Int n, const HashMapOps& ops);

    // Synchronized mode. Installs a zeroed table of buckets heads (a power of two) with one compare-exchange on
    // the table word when there is none; a thread that loses the race frees its own. The mask is stored before
    // the table is published, so whoever sees the table sees its mask. Answers the installed table, null when
    // memory runs out.
    static void** PrivateInstallSynchronizedTable(HashMapBase& map, Int buckets, const HashMapOps& ops);
    // Synchronized mode, before the map is shared: at least n buckets (a power of two), entries moved by their
    // stored hash, growth forbidden. Only grows; false, with nothing changed, when memory runs out.
    static Bool PrivateResizeSynchronizedTable(HashMapBase& map, Int n, const HashMapOps& ops);

    // Default mode with a node pool. A node of ops.nodeSize bytes from the map's slabs (a new slab of 32 to 256
    // nodes when none has room); null, with the map and its pool unchanged, when a block cannot be had.
    static void* PrivateAllocNode(HashMapBase& map, const HashMapOps& ops);
    // Gives a node back to its slab; a slab left without live nodes goes back to the allocator when another
    // such slab is kept already.
    static void PrivateFreeNode(HashMapBase& map, void* node, const HashMapOps& ops);
    // Frees every slab (the nodes are destroyed already) and empties the pool.
    static void PrivateFreeSlabs(HashMapBase& map, const HashMapOps& ops);
    // The pool at the end of the table block; null without a table or pool.
    static HashMapNodePool* PrivateGetNodePool(const HashMapBase& map, const HashMapOps& ops);
    // Slabs and node capacity of the pool (0, 0 without one).
    static void PrivateGetNodePoolSize(const HashMapBase& map, const HashMapOps& ops, Int& slabs, Int& nodes);

    Int GetCount() const { return LoadWord(_count); }
    Bool IsEmpty() const { return GetCount() == 0; }
    // Bucket count - 1, or -1 without a table.
    Int GetMask() const { return LoadWord(_mask); }
    Int GetGrowthLimit() const { return _limit; }
    Int GetUsedBucketCount() const { return _usedCount; }

protected:
    constexpr HashMapBase() = default;

    // The words a synchronized map shares between threads are read and written atomically.
    static Int LoadWord(const Int& word)
    {
        return std::atomic_ref<Int>(const_cast<Int&>(word)).load(std::memory_order_relaxed);
    }

    void PrivateTakeRecord(HashMapBase& other)
    {
        _table = std::exchange(other._table, nullptr);
        _mask = std::exchange(other._mask, -1);
        _usedBuckets = std::exchange(other._usedBuckets, nullptr);
        _usedCount = std::exchange(other._usedCount, 0);
        _count = std::exchange(other._count, 0);
        _limit = std::exchange(other._limit, 0);
    }
    void PrivateClearRecord()
    {
        _table = nullptr;
        _mask = -1;
        _usedBuckets = nullptr;
        _usedCount = 0;
        _count = 0;
        _limit = 0;
    }
    // Takes an emptied bucket out of the used list: the list's last bucket moves into its place.
    void PrivateUnlistBucket(HashMapBucket* bucket)
    {
        Int position = bucket->_position;
        HashMapBucket* last = _usedBuckets[--_usedCount];
        _usedBuckets[position] = last;
        last->_position = position;
    }

    void* _table = nullptr;
    Int _mask = -1;
    HashMapBucket** _usedBuckets = nullptr;
    Int _usedCount = 0;
    Int _count = 0;
    Int _limit = 0;
};

// The report of a synchronized map that is reset or destroyed while it holds entries: its entry count, its
// mask and the text of its type signature (may be null). Goes to the System report (written only while
// g_showSynchronizedHashMapDiagnostics is set).
void ShowSynchronizedHashMapDiagnostics(Int count, Int mask, const Char* signature);

namespace details
{
// How keys enter and leave a node: by their constructors and destructor; a zelvo::Id (a plain record) takes a
// reference on an owned text when it is copied in and drops it when the node goes.
template <typename T> struct HashMapElementOps
{
    template <typename A> static void Construct(T* place, A&& value) { new (place) T(std::forward<A>(value)); }
    static void Destruct(T* place) { place->~T(); }
};
template <> struct HashMapElementOps<Id>
{
    static void Construct(Id* place, const Id& value)
    {
        *place = value;
        Id::AddTextReference(value);
    }
    static void Destruct(Id* place) { Id::ReleaseText(*place); }
};

struct HashMapNoInit
{
    template <typename V> constexpr Bool operator()(V&) const { return true; }
};

template <Bool PRESENT> struct HashMapSignature
{
    constexpr HashMapSignature() = default;
    constexpr explicit HashMapSignature(const Char*) {}
    static constexpr const Char* Get() { return nullptr; }
};
template <> struct HashMapSignature<true>
{
    constexpr HashMapSignature() = default;
    constexpr explicit HashMapSignature(const Char* text) : _text(text) {}
    constexpr const Char* Get() const { return _text; }
    const Char* _text = nullptr;
};
} // namespace details

template <typename K, typename V = UnitType, typename COMPARE = DefaultCompare,
          typename ENTRYHANDLER = HashMapKeyValuePair, typename ALLOCATOR = DefaultAllocator,
          HASHMAP_MODE MODE = HASHMAP_MODE::DEFAULT, Int INITIALCAPACITY = 16,
          Int LOADFACTOR = (MODE == HASHMAP_MODE::SYNCHRONIZED ? 0 : 10)>
class HashMap : public HashMapBase
{
    static constexpr Bool SYNC = MODE == HASHMAP_MODE::SYNCHRONIZED;
    static constexpr Bool INTRUSIVE = ENTRYHANDLER::INTRUSIVE;

public:
    using KeyType = K;
    using ValueType = V;
    // The node {next, hash, key, value}, or the caller's record for intrusive entries.
    using Entry = typename ENTRYHANDLER::template Entry<K, V>;

    constexpr HashMap() = default;
    // A synchronized map with the text of its type signature, which its report names. The text must outlive
    // the map (a literal).
    constexpr explicit HashMap(const Char* signature) requires SYNC : _signature(signature) {}
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;
    HashMap(HashMap&& other) noexcept requires(!SYNC) { PrivateTakeRecord(other); }
    HashMap& operator=(HashMap&& other) noexcept requires(!SYNC)
    {
        if (this != &other)
        {
            Reset();
            PrivateTakeRecord(other);
        }
        return *this;
    }
    ~HashMap() { Reset(); }

    const Char* GetSignature() const { return _signature.Get(); }

    // ---- Entries

    static HashMapLink& GetLink(Entry& entry)
    {
        if constexpr (INTRUSIVE)
            return entry.GetHashMapLink();
        else
            return entry._link;
    }
    static const HashMapLink& GetLink(const Entry& entry) { return GetLink(const_cast<Entry&>(entry)); }
    static UInt64 GetHash(const Entry& entry) { return GetLink(entry)._hash; }
    static Entry* GetNext(const Entry& entry) { return static_cast<Entry*>(GetLink(entry)._next); }

    template <typename KEY> static UInt64 HashKey(const KEY& key) { return COMPARE::GetHashCode(key); }

    // ---- Lookup

    // The entry of key, or null. No lock in either mode.
    template <typename KEY> Entry* Find(const KEY& key) { return FindHashed(key, HashKey(key)); }
    template <typename KEY> const Entry* Find(const KEY& key) const { return FindHashed(key, HashKey(key)); }
    template <typename KEY> Entry* FindHashed(const KEY& key, UInt64 hash)
    {
        return const_cast<Entry*>(std::as_const(*this).FindHashed(key, hash));
    }
    template <typename KEY> const Entry* FindHashed(const KEY& key, UInt64 hash) const
    {
        const Entry* entry;
        if constexpr (SYNC)
        {
            void** table = LoadTable();
            if (!table)
                return nullptr;
            Int mask = LoadWord(_mask);
            entry = static_cast<const Entry*>(
                std::atomic_ref<void*>(table[hash & UInt64(mask)]).load(std::memory_order_acquire));
        }
        else
        {
            if (!_table)
                return nullptr;
            entry = static_cast<const Entry*>(Buckets()[hash & UInt64(_mask)]._head);
        }
        for (; entry; entry = GetNext(*entry))
        {
            if (GetHash(*entry) == hash && COMPARE::IsEqual(KeyOf(*entry), key))
                return entry;
        }
        return nullptr;
    }
    // The value of key, or null.
    template <typename KEY> V* FindValue(const KEY& key) requires(!INTRUSIVE)
    {
        Entry* entry = Find(key);
        return entry ? &entry->_value : nullptr;
    }
    template <typename KEY> const V* FindValue(const KEY& key) const requires(!INTRUSIVE)
    {
        const Entry* entry = Find(key);
        return entry ? &entry->_value : nullptr;
    }
    template <typename KEY> Bool Contains(const KEY& key) const { return Find(key) != nullptr; }

    // ---- Insertion

    // Find-or-insert. A found key gives its entry with created false. Otherwise a new node {hash, key, value
    // initialised empty} is linked and created is true. Out of memory: null, created false, the map unchanged
    // and OutOfMemoryError as the thread's current error.
    template <typename KEY> Entry* InsertEntry(KEY&& key, Bool& created) requires(!INTRUSIVE)
    {
        UInt64 hash = HashKey(key);
        return InsertEntryWith(std::forward<KEY>(key), hash, created, details::HashMapNoInit());
    }
    template <typename KEY> Entry* InsertEntry(KEY&& key, UInt64 hash, Bool& created) requires(!INTRUSIVE)
    {
        return InsertEntryWith(std::forward<KEY>(key), hash, created, details::HashMapNoInit());
    }
    // The same, with init(V& value) -> Bool filling a new node's value before the node is linked (so that in
    // the synchronized mode nobody sees it unfilled). When init answers false the node is destroyed and the
    // result is null with created false; init reports its own error.
    template <typename KEY, typename INIT>
    Entry* InsertEntryWith(KEY&& key, UInt64 hash, Bool& created, INIT&& init) requires(!INTRUSIVE)
    {
        created = false;
        if constexpr (SYNC)
            return SynchronizedInsert(std::forward<KEY>(key), hash, created, init);
        else
            return DefaultInsert(std::forward<KEY>(key), hash, created, init);
    }
    // Intrusive entries: find-or-insert of the caller's record under key and hash (stored in the record's
    // link). An equal record already in the map is the result, with created false: the caller keeps and
    // disposes of its own record. Null, created false and OutOfMemoryError when the table cannot be had.
    template <typename KEY>
    Entry* InsertRecord(Entry* record, const KEY& key, UInt64 hash, Bool& created) requires INTRUSIVE
    {
        created = false;
        if constexpr (SYNC)
            return SynchronizedPublish(record, key, hash, created);
        else
        {
            if (_table)
            {
                if (Entry* found = FindHashed(key, hash))
                    return found;
            }
            else if (!MakeFirstTable())
                return nullptr;
            GetLink(*record) = HashMapLink{nullptr, hash};
            return Link(record, hash, created);
        }
    }
    // The record itself is the key.
    Entry* InsertRecord(Entry* record, Bool& created) requires INTRUSIVE
    {
        return InsertRecord(record, *record, HashKey(*record), created);
    }

    // ---- Removal (default mode)

    // Erases the entry of key; false when there is none.
    template <typename KEY> Bool Erase(const KEY& key) requires(!SYNC)
    {
        if (!_table)
            return false;
        UInt64 hash = HashKey(key);
        HashMapBucket* bucket = &Buckets()[hash & UInt64(_mask)];
        Entry* previous = nullptr;
        for (Entry* entry = static_cast<Entry*>(bucket->_head); entry; previous = entry, entry = GetNext(*entry))
        {
            if (GetHash(*entry) == hash && COMPARE::IsEqual(KeyOf(*entry), key))
            {
                Unlink(bucket, previous, entry);
                --_count;
                DestroyEntry(entry);
                return true;
            }
        }
        return false;
    }

    // Removes every entry (an intrusive map only forgets its records) and keeps the table: with few entries
    // for the table (16 * count < mask) each listed bucket is cleared, otherwise the whole bucket array.
    void Flush() requires(!SYNC)
    {
        if (_table)
        {
            Bool few = 16 * _count < _mask;
            for (Int i = 0; i < _usedCount; ++i)
            {
                HashMapBucket* bucket = _usedBuckets[i];
                DestroyChain(static_cast<Entry*>(bucket->_head));
                if (few)
                    bucket->_head = nullptr;
            }
            if (!few)
                std::memset(_table, 0, size_t(_mask + 1) * sizeof(HashMapBucket));
            if constexpr (POOLED)
                PrivateFreeSlabs(*this, OPS);
        }
        _usedCount = 0;
        _count = 0;
    }

    // Removes every entry and frees the table: {null, -1, null, 0, 0, 0}. A synchronized map that still holds
    // entries reports itself first. Only while nobody else uses the map.
    void Reset()
    {
        ReportIfNotEmpty();
        if constexpr (SYNC)
            DestroySynchronizedEntries();
        else
        {
            for (Int i = 0; i < _usedCount; ++i)
                DestroyChain(static_cast<Entry*>(_usedBuckets[i]->_head));
            if constexpr (POOLED)
                PrivateFreeSlabs(*this, OPS);
        }
        ALLOCATOR::Free(_table);
        PrivateClearRecord();
    }
    // Intrusive entries: reports as Reset does, then hands every record to dispose(Entry*) (chain by chain,
    // each next link read before the call) and frees the table.
    template <typename DISPOSE> void Reset(DISPOSE&& dispose) requires INTRUSIVE
    {
        ReportIfNotEmpty();
        ForEachChainHead(
            [&](Entry* entry)
            {
                while (entry)
                {
                    Entry* next = GetNext(*entry);
                    dispose(entry);
                    entry = next;
                }
            });
        ALLOCATOR::Free(_table);
        PrivateClearRecord();
    }

    // Synchronized intrusive maps, while unshared: takes record out of its chain without disposing of it.
    // False when it is not in the map.
    Bool Unlink(Entry* record) requires(SYNC&& INTRUSIVE)
    {
        if (!_table)
            return false;
        void** head = &Heads()[GetHash(*record) & UInt64(_mask)];
        for (; *head; head = &GetLink(*static_cast<Entry*>(*head))._next)
        {
            if (*head == record)
            {
                *head = GetLink(*record)._next;
                GetLink(*record)._next = nullptr;
                std::atomic_ref<Int>(_count).fetch_sub(1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    // Default-mode maps of their own nodes: the count of node slabs and the nodes they have room for.
    void GetNodeSlabs(Int& slabs, Int& nodes) const { PrivateGetNodePoolSize(*this, OPS, slabs, nodes); }

    // ---- Sizing

    // Default mode: the smallest power of two not below (n * 16 + 16) / 10 + 2 buckets; false, with nothing
    // changed, when memory runs out or the size would overflow.
    [[nodiscard]] Bool PrivateResizeTable(Int n) requires(!SYNC)
    {
        Bool ok;
        HashMapBase::PrivateResizeTable(*this, ok, n, OPS);
        return ok;
    }
    // Synchronized mode, once and before the map is shared: at least n buckets (a power of two), growth
    // forbidden. Never shrinks.
    [[nodiscard]] Bool ResizeTable(Int n) requires SYNC { return PrivateResizeSynchronizedTable(*this, n, OPS); }

    // ---- Copy

    // Default mode: flushes this map, gives it a table for 16 entries when it has none and copies every source
    // entry in the source's order (same hash, copied key and value) without looking keys up. OutOfMemoryError
    // when the table or a node cannot be had; the entries copied so far stay. Copying a map onto itself does
    // nothing. Synchronized mode: the entries of this map are destroyed, a first table is made when there is
    // none, and the source's entries go in, bucket by bucket, at the head of their chains without search; on
    // failure this map is left without entries.
    Result<void> CopyFrom(const HashMap& source) requires(!INTRUSIVE)
    {
        if (&source == this)
            return OK;
        if constexpr (SYNC)
            return SynchronizedCopyFrom(source);
        else
        {
            Flush();
            if (!_table)
            {
                Bool ok;
                HashMapBase::PrivateResizeTable(*this, ok, 16, OPS);
                if (!ok)
                    return OutOfMemory(__LINE__);
            }
            for (const Entry& entry : source)
            {
                Entry* node = NewNode(entry._key, GetHash(entry));
                if (!node)
                    return OutOfMemory(__LINE__);
                new (&node->_value) V(entry._value);
                Bool created;
                Link(node, GetHash(entry), created);
            }
            return OK;
        }
    }

    // ---- Iteration
    //
    // Default mode: the used list in order, each chain from its head (newest first). Synchronized mode:
    // buckets 0 to the mask, each chain from its head. The iterator is {entry, map, position (in the used
    // list, or the bucket index; -1 while not yet known), previous entry of the chain}.

    template <Bool CONSTANT> class IteratorTemplate
    {
    public:
        using MapPointer = std::conditional_t<CONSTANT, const HashMap*, HashMap*>;
        using EntryPointer = std::conditional_t<CONSTANT, const Entry*, Entry*>;
        using EntryReference = std::conditional_t<CONSTANT, const Entry&, Entry&>;

        IteratorTemplate() = default;
        IteratorTemplate(EntryPointer entry, MapPointer map, Int position, EntryPointer previous)
            : _entry(entry), _map(map), _position(position), _previous(previous)
        {
        }
        operator IteratorTemplate<true>() const requires(!CONSTANT)
        {
            return IteratorTemplate<true>(_entry, _map, _position, _previous);
        }

        EntryReference operator*() const { return *_entry; }
        EntryPointer operator->() const { return _entry; }
        EntryPointer GetEntry() const { return _entry; }
        Int GetPosition() const { return _position; }
        EntryPointer GetPrevious() const { return _previous; }

        IteratorTemplate& operator++()
        {
            if (_position < 0)
                _position = _map->PositionOf(*_entry);
            EntryPointer next = GetNext(*_entry);
            if (next)
            {
                _previous = _entry;
                _entry = next;
                return *this;
            }
            _previous = nullptr;
            _entry = _map->FirstEntryFrom(++_position);
            return *this;
        }
        friend Bool operator==(const IteratorTemplate& a, const IteratorTemplate& b) { return a._entry == b._entry; }

    private:
        friend class HashMap;
        EntryPointer _entry = nullptr;
        MapPointer _map = nullptr;
        Int _position = 0;
        EntryPointer _previous = nullptr;
    };
    using Iterator = IteratorTemplate<false>;
    using ConstIterator = IteratorTemplate<true>;

    Iterator Begin()
    {
        Int position = 0;
        Entry* first = FirstEntryFrom(position);
        return Iterator(first, this, position, nullptr);
    }
    ConstIterator Begin() const
    {
        Int position = 0;
        const Entry* first = FirstEntryFrom(position);
        return ConstIterator(first, this, position, nullptr);
    }
    Iterator End() { return Iterator(nullptr, this, 0, nullptr); }
    ConstIterator End() const { return ConstIterator(nullptr, this, 0, nullptr); }
    Iterator begin() { return Begin(); }
    Iterator end() { return End(); }
    ConstIterator begin() const { return Begin(); }
    ConstIterator end() const { return End(); }
    // An iterator at an entry of this map whose place is not known yet.
    Iterator GetIterator(Entry* entry) { return Iterator(entry, this, -1, nullptr); }

    // Default mode: removes the entry at it and answers the iterator at its successor in iteration order, so
    // that erasing while walking visits every other entry once. When the entry empties its bucket and another
    // bucket moves into the freed place of the used list, the walk goes on with that bucket.
    Iterator Erase(Iterator it) requires(!SYNC)
    {
        Entry* entry = it._entry;
        if (!entry)
            return End();
        HashMapBucket* bucket = &Buckets()[GetHash(*entry) & UInt64(_mask)];
        Int position = it._position < 0 ? bucket->_position : it._position;
        Entry* previous = it._previous;
        if (!previous || GetNext(*previous) != entry)
        {
            previous = nullptr;
            for (Entry* e = static_cast<Entry*>(bucket->_head); e != entry; e = GetNext(*e))
                previous = e;
        }
        Entry* next = GetNext(*entry);
        Iterator result;
        if (previous)
        {
            GetLink(*previous)._next = next;
            result = next ? Iterator(next, this, position, previous)
                          : Iterator(FirstEntryFrom(position + 1), this, position + 1, nullptr);
        }
        else
        {
            bucket->_head = next;
            if (next)
                result = Iterator(next, this, position, nullptr);
            else
            {
                PrivateUnlistBucket(bucket);
                result = position < _usedCount
                             ? Iterator(static_cast<Entry*>(_usedBuckets[position]->_head), this, position, nullptr)
                             : End();
            }
        }
        --_count;
        DestroyEntry(entry);
        return result;
    }

    // ---- Text and size

    // Appends "{", one text per entry in iteration order separated by ",", and "}" to text: the key's text, "->"
    // and the value's text, each under the format statement (a set writes its keys alone, an intrusive map
    // its records' own texts). False when memory runs out (text then keeps its old contents).
    [[nodiscard]] Bool ToString(CharArray& text, const FormatStatement* format = nullptr) const
    {
        details::ListTextWriter writer(text);
        for (const Entry& entry : *this)
        {
            if constexpr (INTRUSIVE || std::is_same_v<V, UnitType>)
                writer.Value(KeyOf(entry), format);
            else
            {
                writer.Element(
                    [&](CharArray& t)
                    {
                        return AppendElementText(t, entry._key, format) && AppendText(t, "->", 2) &&
                               AppendElementText(t, entry._value, format);
                    });
            }
        }
        return writer.Finish();
    }
    // The same text as a string; the null string when memory runs out.
    [[nodiscard]] String ToString(const FormatStatement* format = nullptr) const;

    // The map record, its table (a bucket and its place in the used list, 24 bytes, in default mode; one word
    // in synchronized mode) and the nodes the map made (the records of an intrusive map are the caller's).
    Int GetMemorySize() const
    {
        Int size = Int(sizeof(*this)) +
                   (GetMask() + 1) * (SYNC ? Int(sizeof(void*)) : Int(sizeof(HashMapBucket) + sizeof(void*)));
        if constexpr (!INTRUSIVE)
            size += GetCount() * Int(sizeof(Entry));
        return size;
    }

private:
    // A zeroed block from the allocator; one without AllocClear is cleared here.
    static void* AllocClear(Int size, const SourceLocation& location)
    {
        if constexpr (requires { ALLOCATOR::AllocClear(size, location); })
            return ALLOCATOR::AllocClear(size, location);
        else
        {
            void* block = ALLOCATOR::Alloc(size, location);
            if (block)
                std::memset(block, 0, size_t(size));
            return block;
        }
    }
    static HashMapLink* LinkOf(void* entry) { return &GetLink(*static_cast<Entry*>(entry)); }
    static void FreeBlock(void* block) { ALLOCATOR::Free(block); }
    static void* AllocBlock(Int size, const SourceLocation& location) { return ALLOCATOR::Alloc(size, location); }
    // Default-mode maps of their own nodes take them from per-map slabs.
    static constexpr Bool POOLED = !SYNC && !INTRUSIVE;
    static constexpr HashMapOps OPS{
        &LinkOf, &AllocClear, &FreeBlock, LOADFACTOR, POOLED ? Int(sizeof(Entry)) : 0, POOLED ? &AllocBlock : nullptr};

    static const auto& KeyOf(const Entry& entry)
    {
        if constexpr (INTRUSIVE)
            return entry;
        else
            return entry._key;
    }

    HashMapBucket* Buckets() const { return static_cast<HashMapBucket*>(_table); }
    void** Heads() const { return static_cast<void**>(_table); }
    void** LoadTable() const
    {
        return static_cast<void**>(std::atomic_ref<void*>(const_cast<void*&>(_table)).load(std::memory_order_acquire));
    }

    static Error OutOfMemory(Int line)
    {
        return PrivateSetCurrentErrorOfType(SourceLocation{"hashmap", line, nullptr}, 0);
    }

    // The position of an entry's bucket: in the used list (default mode) or the bucket index.
    Int PositionOf(const Entry& entry) const
    {
        if constexpr (SYNC)
            return Int(GetHash(entry) & UInt64(_mask));
        else
            return Buckets()[GetHash(entry) & UInt64(_mask)]._position;
    }
    // The head of the first non-empty place from position on (position set to it), or null.
    Entry* FirstEntryFrom(Int& position) const
    {
        if constexpr (SYNC)
        {
            void** table = LoadTable();
            if (table)
            {
                Int mask = LoadWord(_mask);
                for (; position <= mask; ++position)
                {
                    void* head = std::atomic_ref<void*>(table[position]).load(std::memory_order_acquire);
                    if (head)
                        return static_cast<Entry*>(head);
                }
            }
            return nullptr;
        }
        else
            return position < _usedCount ? static_cast<Entry*>(_usedBuckets[position]->_head) : nullptr;
    }
    Entry* FirstEntryFrom(Int&& position) const
    {
        Int p = position;
        return FirstEntryFrom(p);
    }

    template <typename F> void ForEachChainHead(F&& f)
    {
        if (!_table)
            return;
        if constexpr (SYNC)
        {
            for (Int i = 0; i <= _mask; ++i)
                f(static_cast<Entry*>(Heads()[i]));
        }
        else
        {
            for (Int i = 0; i < _usedCount; ++i)
                f(static_cast<Entry*>(_usedBuckets[i]->_head));
        }
    }

    void ReportIfNotEmpty() const
    {
        if constexpr (SYNC)
        {
            if (_count > 0)
                ShowSynchronizedHashMapDiagnostics(_count, _mask, _signature.Get());
        }
    }

    // A new node with the key and hash; its value is not constructed yet. Null and OutOfMemoryError.
    template <typename KEY> Entry* NewNode(KEY&& key, UInt64 hash)
    {
        Entry* node;
        if constexpr (POOLED)
            node = static_cast<Entry*>(PrivateAllocNode(*this, OPS));
        else
        {
            static constexpr SourceLocation location{"hashmap", __LINE__, nullptr};
            node = static_cast<Entry*>(ALLOCATOR::Alloc(Int(sizeof(Entry)), location));
        }
        if (!node)
        {
            (void)OutOfMemory(__LINE__);
            return nullptr;
        }
        node->_link = HashMapLink{nullptr, hash};
        details::HashMapElementOps<K>::Construct(&node->_key, std::forward<KEY>(key));
        return node;
    }
    void DestroyEntry(Entry* entry)
    {
        if constexpr (!INTRUSIVE)
        {
            entry->_value.~V();
            details::HashMapElementOps<K>::Destruct(&entry->_key);
            if constexpr (POOLED)
                PrivateFreeNode(*this, entry, OPS);
            else
                ALLOCATOR::Free(entry);
        }
        else
            (void)entry;
    }
    // Destroys every entry of the chain; pooled nodes stay in their slabs, which the caller frees as a whole.
    void DestroyChain(Entry* entry)
    {
        if constexpr (!INTRUSIVE)
        {
            while (entry)
            {
                Entry* next = GetNext(*entry);
                if constexpr (POOLED)
                {
                    entry->_value.~V();
                    details::HashMapElementOps<K>::Destruct(&entry->_key);
                }
                else
                    DestroyEntry(entry);
                entry = next;
            }
        }
        else
            (void)entry;
    }
    // A first table made for an insertion that then failed goes again, so that the map reads as before.
    void DropFirstTable()
    {
        if constexpr (POOLED)
            PrivateFreeSlabs(*this, OPS);
        ALLOCATOR::Free(_table);
        PrivateClearRecord();
    }
    void DestroySynchronizedEntries()
    {
        if constexpr (!INTRUSIVE)
            ForEachChainHead([this](Entry* head) { DestroyChain(head); });
        if (_table)
            std::memset(_table, 0, size_t(_mask + 1) * sizeof(void*));
        _count = 0;
    }

    // Default mode.
    void Unlink(HashMapBucket* bucket, Entry* previous, Entry* entry)
    {
        Entry* next = GetNext(*entry);
        if (previous)
            GetLink(*previous)._next = next;
        else
        {
            bucket->_head = next;
            if (!next)
                PrivateUnlistBucket(bucket);
        }
    }
    Bool MakeFirstTable()
    {
        Bool ok;
        HashMapBase::PrivateResizeTable(*this, ok, INITIALCAPACITY, OPS);
        if (!ok)
            (void)OutOfMemory(__LINE__);
        return ok;
    }
    Entry* Link(Entry* entry, UInt64 hash, Bool& created)
    {
        return static_cast<Entry*>(PrivateInsertNode(*this, entry, &Buckets()[hash & UInt64(_mask)], created, OPS));
    }
    template <typename KEY, typename INIT> Entry* DefaultInsert(KEY&& key, UInt64 hash, Bool& created, INIT& init)
    {
        if (_table)
        {
            if (Entry* found = FindHashed(key, hash))
                return found;
        }
        // The node's slab lives in the table block: a first table made here goes again when the node or its
        // value cannot be had, so that a failure leaves the map as it was.
        Bool firstTable = false;
        if (!_table)
        {
            if (!MakeFirstTable())
                return nullptr;
            firstTable = true;
        }
        Entry* node = NewNode(std::forward<KEY>(key), hash);
        if (!node)
        {
            if (firstTable)
                DropFirstTable();
            return nullptr;
        }
        new (&node->_value) V();
        if (!init(node->_value))
        {
            DestroyEntry(node);
            if (firstTable)
                DropFirstTable();
            return nullptr;
        }
        return Link(node, hash, created);
    }

    // Synchronized mode.
    void** LoadOrInstallTable()
    {
        void** table = LoadTable();
        if (!table)
        {
            table = PrivateInstallSynchronizedTable(*this, INITIALCAPACITY, OPS);
            if (!table)
                (void)OutOfMemory(__LINE__);
        }
        return table;
    }
    // The first entry equal to key from entry on, up to (not including) stop.
    template <typename KEY> static Entry* SearchChain(Entry* entry, const Entry* stop, const KEY& key, UInt64 hash)
    {
        for (; entry != stop; entry = GetNext(*entry))
        {
            if (GetHash(*entry) == hash && COMPARE::IsEqual(KeyOf(*entry), key))
                return entry;
        }
        return nullptr;
    }
    // Publishes entry (link hash already set) at the head of its chain, unless an equal key arrived meanwhile:
    // then that entry is the result and entry is left to the caller.
    template <typename KEY>
    Entry* Publish(std::atomic_ref<void*> bucket, void* head, Entry* entry, const KEY& key, UInt64 hash, Bool& created)
    {
        for (;;)
        {
            GetLink(*entry)._next = head;
            if (bucket.compare_exchange_weak(head, entry, std::memory_order_release, std::memory_order_acquire))
            {
                std::atomic_ref<Int>(_count).fetch_add(1, std::memory_order_relaxed);
                created = true;
                return entry;
            }
            // head now holds the current head: only the entries in front of the one seen before are new.
            if (Entry* found =
                    SearchChain(static_cast<Entry*>(head), static_cast<Entry*>(GetLink(*entry)._next), key, hash))
                return found;
        }
    }
    template <typename KEY, typename INIT> Entry* SynchronizedInsert(KEY&& key, UInt64 hash, Bool& created, INIT& init)
    {
        void** table = LoadOrInstallTable();
        if (!table)
            return nullptr;
        Int mask = LoadWord(_mask);
        std::atomic_ref<void*> bucket(table[hash & UInt64(mask)]);
        void* head = bucket.load(std::memory_order_acquire);
        if (Entry* found = SearchChain(static_cast<Entry*>(head), nullptr, key, hash))
            return found;
        Entry* node = NewNode(std::forward<KEY>(key), hash);
        if (!node)
            return nullptr;
        new (&node->_value) V();
        if (!init(node->_value))
        {
            DestroyEntry(node);
            return nullptr;
        }
        Entry* result = Publish(bucket, head, node, node->_key, hash, created);
        if (result != node)
            DestroyEntry(node);
        return result;
    }
    template <typename KEY> Entry* SynchronizedPublish(Entry* record, const KEY& key, UInt64 hash, Bool& created)
    {
        void** table = LoadOrInstallTable();
        if (!table)
            return nullptr;
        Int mask = LoadWord(_mask);
        std::atomic_ref<void*> bucket(table[hash & UInt64(mask)]);
        void* head = bucket.load(std::memory_order_acquire);
        if (Entry* found = SearchChain(static_cast<Entry*>(head), nullptr, key, hash))
            return found;
        GetLink(*record)._hash = hash;
        return Publish(bucket, head, record, key, hash, created);
    }
    Result<void> SynchronizedCopyFrom(const HashMap& source)
    {
        DestroySynchronizedEntries();
        void** table = LoadOrInstallTable();
        if (!table)
            return GetCurrentError();
        Int mask = _mask;
        for (const Entry& entry : source)
        {
            Entry* node = NewNode(entry._key, GetHash(entry));
            if (!node)
            {
                Error error = GetCurrentError();
                DestroySynchronizedEntries();
                return error;
            }
            new (&node->_value) V(entry._value);
            std::atomic_ref<void*> bucket(table[GetHash(entry) & UInt64(mask)]);
            void* head = bucket.load(std::memory_order_acquire);
            do
                GetLink(*node)._next = head;
            while (!bucket.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
            std::atomic_ref<Int>(_count).fetch_add(1, std::memory_order_relaxed);
        }
        return OK;
    }

    [[no_unique_address]] details::HashMapSignature<SYNC> _signature;
};

} // namespace zelvo

// The string form of the text needs zelvo::String, which itself builds on the contiguous array.
#include "zelvo/string.h"

namespace zelvo
{

template <typename K, typename V, typename COMPARE, typename ENTRYHANDLER, typename ALLOCATOR, HASHMAP_MODE MODE,
          Int INITIALCAPACITY, Int LOADFACTOR>
String HashMap<K, V, COMPARE, ENTRYHANDLER, ALLOCATOR, MODE, INITIALCAPACITY, LOADFACTOR>::ToString(
    const FormatStatement* format) const
{
    return PrivateTextFormToString(*this, format);
}

} // namespace zelvo
