// The data types the data type library makes on demand for enumerations and delegates: their records, the
// enumerator entries, the insert-only sets that keep one record per key, and what the library's shut-down and its
// unreferenced-type step need to know of them.
//
// A set is an open-addressed table of record pointers with their hashes: lookups take no lock and probe from the
// hash's slot to the first empty one; an insertion takes the set's mutex, looks again and stores a finished record
// in the first empty slot, and the first equal record wins. The table doubles (under the mutex) before it is half
// full or when a probe would pass eight slots; the new table is filled completely before it is published, and the
// tables it replaced stay readable (readers may still walk them) until the set is drained at shut-down, so the
// memory of all tables stays below twice that of the current one. While the library runs nothing leaves a set; a
// record whose last reference goes stays in its set and is handed out again. The record's link word chains it only
// on the leaking-type list at shut-down.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/cstring.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/result.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Deriving a record from another
// ---------------------------------------------------------------------------------------------------------

// Makes record a type derived from base: the id, size, alignment, element type and operations of base, the kind
// bits plus the bits of base outside mask, base as underlying type (counted). The default value is shared with
// base, never owned. What record held before is released first; its static flag is kept.
void InitDataTypeFromUnderlying(DataTypeImpl& record, const DataTypeImpl& base, const Id& id, VALUEKIND bits,
                                VALUEKIND mask);

// Appends count bytes to a text under construction; false when memory runs out.
[[nodiscard]] Bool AppendBytes(BaseArray<Char>& text, const Char* bytes, Int count);

// The first type without CONST_QUALIFIED on the underlying chain of type (type itself when it has none).
const DataTypeImpl* StripConstQualifiers(const DataTypeImpl* type);

// The number of records of a set, its bucket count and its longest chain (walks every bucket; for tests and
// measurements).
struct MadeTypeSetInfo
{
    Int count;
    Int buckets;
    Int longestChain;
};

// The id of the empty state of a made record.
inline constexpr Id UNINITIALIZED_TYPE_ID = Id::FromLiteral("uninitialized");

// ---------------------------------------------------------------------------------------------------------
// Enumerators and enumeration types
// ---------------------------------------------------------------------------------------------------------

// One enumerator: a name and a value of the underlying type. An entry owns its value and, with bit 43 of the
// name's word, a reference to the name's text: a move hands both over and a destroyed entry releases them.
struct IdDataPair
{
    Id name = {};
    Data value;

    IdDataPair() = default;
    IdDataPair(IdDataPair&& other) noexcept : name(std::exchange(other.name, Id{})), value(std::move(other.value)) {}
    IdDataPair& operator=(IdDataPair&& other) noexcept
    {
        if (this != &other)
        {
            Release(this, 1);
            name = std::exchange(other.name, Id{});
            Data::MoveAssign(value, other.value);
        }
        return *this;
    }
    ~IdDataPair() { Release(this, 1); }

    // Makes target a copy of source (an owned name text gains a reference); on failure target is empty again.
    [[nodiscard]] static Result<void> CopyFrom(IdDataPair& target, const IdDataPair& source);
    // Empties count entries from the last to the first: the value (destructed, its type released), then the
    // owned name text. The storage stays with the caller; an emptied entry may be released again.
    static void Release(IdDataPair* entries, Int count);
};
static_assert(sizeof(IdDataPair) == 32, "an enumerator is an id and a Data");

// The enumerator lists that the library builds (GetEnumType's copy, the type-string parser's list).
struct IdDataArray : BaseArray<IdDataPair>
{
    // Room for added more entries behind the count: the address of the first free place, null when memory runs
    // out (the array is then unchanged). A full array grows by the array rule, with flags 2 to exactly count +
    // added, its entries moved over with Relocate. The count stays; the caller constructs the entries and raises
    // it.
    [[nodiscard]] static IdDataPair* Grow(BaseArray<IdDataPair>& array, Int added, Int flags);
    // Moves count entries between separate or overlapping places (front to back when to lies below from); the
    // entries moved from are left with an empty name and no value.
    static void Relocate(IdDataPair* from, IdDataPair* to, Int count);
};

// Appends text in double quotes, with a backslash before every double quote and backslash in it. The null-return
// error when target cannot be made writable (nothing appended), OutOfMemoryError when an append fails (what was
// appended stays).
[[nodiscard]] Result<void> AppendQuotedText(CString& target, const Char* text);

// Whether an enumeration can be made over underlying: not when its values refer to storage that the enumeration
// would not own (references, pointers, data pointers, blocks), since an enumerator would outlive what it refers
// to, nor when they are counted references to a generic type, which cannot release what they hold, nor over
// another enumeration, whose values print as names.
[[nodiscard]] Bool IsSupportedEnumUnderlyingType(const DataTypeImpl& underlying);
// IllegalArgumentError "Unsupported underlying type @ of enumeration.", @ being the underlying type.
[[nodiscard]] Error CreateUnsupportedEnumUnderlyingTypeError(const SourceLocation& location,
                                                             const DataType& underlying);

// The enumeration type of one underlying type and one list of enumerators (value kind ENUM).
struct EnumTypeImpl
{
    DataTypeImpl _type;
    // The enumerators; the capacity is the count rounded up to a multiple of 16.
    IdDataPair* _enumerators;
    Int _count;
    Int _capacity;
    // The next record of the set's chain, and of the leaking-type list at shut-down.
    DataTypeImpl* _link;
    UInt64 _hash;

    // The record of a type made by GetEnumType, or null for any other.
    static EnumTypeImpl* From(const DataTypeImpl* type);
    Block<const IdDataPair> GetEnumerators() const { return Block<const IdDataPair>(_enumerators, _count); }
    // Releases the enumerators and their storage, then DataTypeImpl::DestructStatic.
    static void ReleaseContent(EnumTypeImpl& type);
    static void DrainSet(void (*leaking)(DataTypeImpl* type));
    static MadeTypeSetInfo GetSetInfo();
};

// The library's operations of enumeration types, in the form of their slots.
[[nodiscard]] Result<DataType> GetEnumTypeImpl(const DataType& underlying, Block<const IdDataPair> enumerators);
Block<const IdDataPair> GetEnumeratorsImpl(const DataType& type);
// size 1, 2, 4 or 8; values: one 64-bit word per name; names: zero-terminated texts ended by an empty one.
[[nodiscard]] Result<void> RegisterEnumTypeImpl(DataTypeImpl& record, const Id& id, Int size, Bool isSigned,
                                                Bool isFlags, const void* values, const Char* names);

// The kernel's own enumerations: the maker of the index-th one registers it under id in its static record; the
// static type, or the error of RegisterEnumType. The static storage of a kernel enumeration by its id, or null.
[[nodiscard]] Result<DataType> RegisterEnumReflection(Int index, const Id& id);
const StaticDataTypeStorage* GetKernelEnumerationStorage(const Id& id);

// ---------------------------------------------------------------------------------------------------------
// Delegate types
// ---------------------------------------------------------------------------------------------------------

// The call of a delegate through its type: the delegate value, the place of the result (null for a void
// result) and the addresses of the arguments.
using DelegateInvoker = void (*)(const void* delegate, void* result, Block<void* const> arguments);

// The delegate type of one signature (value kind DELEGATE). Its type arguments are the return type and then the
// parameter types.
struct DelegateTypeImpl
{
    DataTypeImpl _type;
    // Fixed by the first request for the signature.
    DelegateInvoker _invoker;
    UInt64 _userWord;
    DataType* _parameters;
    Int _parameterCount;
    Int _parameterCapacity;
    // The next record of the set's chain, and of the leaking-type list at shut-down.
    DataTypeImpl* _link;
    UInt64 _hash;

    // The record of a type made by GetDelegateType, or null for any other.
    static DelegateTypeImpl* From(const DataTypeImpl* type);
    Block<const DataType> GetParameterTypes() const { return Block<const DataType>(_parameters, _parameterCount); }
    // Frees the default value, releases the parameter types and their storage, then DataTypeImpl::DestructStatic.
    static void ReleaseContent(DelegateTypeImpl& type);
    static void DrainSet(void (*leaking)(DataTypeImpl* type));
    static MadeTypeSetInfo GetSetInfo();
};

// The heap block of a delegate value made by CreateDelegate: the delegate type and the moved callable.
struct DelegateBlock
{
    DataType type;
    DelegateBase callable;
};
static_assert(sizeof(DelegateBlock) == 72, "a delegate block is a handle and a delegate");

// The library's operations of delegate types, in the form of their slots.
[[nodiscard]] Result<DataType> GetDelegateTypeImpl(const DataType& returnType, Block<const DataType> parameterTypes,
                                                   const void* invoker, UInt64 userWord);
[[nodiscard]] Result<DataType> GetDelegateTypeFromResultsImpl(const Result<DataType>& returnType,
                                                              Block<const Result<DataType>> parameterTypes,
                                                              const void* invoker, UInt64 userWord);
[[nodiscard]] Result<void> InvokeDelegateImpl(const DataType& type, const void* delegate, void* result,
                                              Block<void* const> arguments);
// callable: a DelegateBase, moved from (it is empty afterwards). The answer is the new DelegateBlock.
[[nodiscard]] Result<void*> CreateDelegateImpl(const DataType& type, const void* callable);
const DataType& GetDelegateReturnTypeImpl(const DataType& type);
Block<const DataType> GetDelegateParameterTypesImpl(const DataType& type);

// Makes target a delegate value of the type around the callable (moved from): its storage holds the block that
// CreateDelegate made, its invoke word is the type's user word and its manager the library's block manager, which
// copies, moves (the block pointer changes hands) and destroys the block. target is left empty on failure.
[[nodiscard]] Result<void> CreateDelegateValue(DelegateBase& target, const DataType& type, DelegateBase& callable);
// The block of a delegate value made so, or null.
DelegateBlock* GetDelegateBlock(const DelegateBase& value);

// ---------------------------------------------------------------------------------------------------------
// Parametric types the made types use
// ---------------------------------------------------------------------------------------------------------

struct EntityReference;

// Instantiates the parametric type a declaration resolves to; while it resolves to none, the
// unregistered-data-type error of the declaration's id (which the lazily made types do not report).
[[nodiscard]] Result<DataType> InstantiateParametricTypeOrUnregistered(EntityReference& declaration,
                                                                       Block<const Member> typeArguments,
                                                                       Block<const Int> integerArguments);

// ---------------------------------------------------------------------------------------------------------
// Binding, shut-down and diagnostics
// ---------------------------------------------------------------------------------------------------------

enum class MADE_TYPE_SET : Int32
{
    ENUM_TYPES,
    DELEGATE_TYPES,
};

// The address of the link word of a made enumeration or delegate type, null for any other type.
DataTypeImpl** GetMadeTypeLinkWord(DataTypeImpl& type);
// Releases the content of a made enumeration or delegate type and puts the record back into the empty state
// "uninitialized"; its value kind and its flags (without the owned-default-value bit) stay. False for any other
// type.
Bool ResetMadeTypeContent(DataTypeImpl& type);
// Empties a set at shut-down: every record that is still referenced (count word of 16 or more) is handed to
// leaking(type); every other record is destroyed and freed.
void DrainMadeTypeSet(MADE_TYPE_SET set, void (*leaking)(DataTypeImpl* type));
// Destroys and frees a made record that left its set (its content, then the block).
void FreeMadeType(DataTypeImpl& type);

// The figures of a set.
MadeTypeSetInfo GetMadeTypeSetInfo(MADE_TYPE_SET set);

namespace detail
{
// The growing table of a set of made types (see the top of this file). LINK(record) answers the address of the
// record's link word; MATCH(record) whether a record is the one sought. The first table of BUCKETS slots lives in
// the set; the larger ones come from the C heap (a set outlives the memory models), and a failed growth keeps the
// current table while it has room.
template <Int BUCKETS> class MadeTypeSet
{
public:
    static_assert(BUCKETS > 0 && (BUCKETS & (BUCKETS - 1)) == 0, "a power of two of buckets");

    // A probe that would pass this many slots grows the table first.
    static constexpr Int PROBE_LIMIT = 8;

    template <typename LINK, typename MATCH> DataTypeImpl* Find(UInt64 hash, LINK, MATCH match) const
    {
        const Table* table = _table.load(std::memory_order_acquire);
        for (Int i = Int(hash) & table->mask;; i = (i + 1) & table->mask)
        {
            const Slot& slot = table->slots[i];
            DataTypeImpl* at = slot.record.load(std::memory_order_acquire);
            if (!at)
                return nullptr;
            if (slot.hash == hash && match(at))
                return at;
        }
    }

    // The record in the set afterwards: record, or the matching one that another thread stored first; null when
    // the table is full and cannot grow (out of memory; the set is unchanged).
    template <typename LINK, typename MATCH>
    DataTypeImpl* Insert(DataTypeImpl* record, UInt64 hash, LINK link, MATCH match)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        Table* table = _table.load(std::memory_order_relaxed);
        Int probes = 0;
        Int i = Int(hash) & table->mask;
        for (;; i = (i + 1) & table->mask, ++probes)
        {
            DataTypeImpl* at = table->slots[i].record.load(std::memory_order_relaxed);
            if (!at)
                break;
            if (table->slots[i].hash == hash && match(at))
                return at;
        }
        Int count = _count.load(std::memory_order_relaxed);
        if (2 * (count + 1) > table->mask + 1 || probes >= PROBE_LIMIT)
        {
            if (Table* grown = Grow(*table))
            {
                table = grown;
                i = Int(hash) & table->mask;
                while (table->slots[i].record.load(std::memory_order_relaxed))
                    i = (i + 1) & table->mask;
            }
            else if (4 * (count + 1) > 3 * (table->mask + 1))
            {
                return nullptr;
            }
        }
        *link(record) = nullptr;
        table->slots[i].hash = hash;
        table->slots[i].record.store(record, std::memory_order_release);
        _count.store(count + 1, std::memory_order_relaxed);
        return record;
    }

    // Empties the set and calls visit(record) for each record; frees the grown tables. For the shut-down, when
    // nobody else uses the set.
    template <typename LINK, typename VISIT> void Drain(LINK link, VISIT visit)
    {
        Table* table;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            table = _table.exchange(&_first, std::memory_order_acq_rel);
            _count.store(0, std::memory_order_relaxed);
        }
        // The current table holds every record; the older ones hold a part of them.
        for (Int i = 0; i <= table->mask; ++i)
        {
            DataTypeImpl* at = table->slots[i].record.exchange(nullptr, std::memory_order_acq_rel);
            if (at)
            {
                *link(at) = nullptr;
                visit(at);
            }
        }
        for (Table* t = table; t != &_first;)
        {
            Table* older = t->older;
            std::free(t);
            t = older;
        }
        for (Slot& slot : _firstSlots)
            slot.record.store(nullptr, std::memory_order_relaxed);
    }

    // The longest chain is the longest probe: the slots from a record's own slot to the one it is in, plus one.
    template <typename LINK> MadeTypeSetInfo GetInfo(LINK) const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        const Table* table = _table.load(std::memory_order_relaxed);
        MadeTypeSetInfo info{_count.load(std::memory_order_relaxed), table->mask + 1, 0};
        for (Int i = 0; i <= table->mask; ++i)
        {
            const Slot& slot = table->slots[i];
            if (!slot.record.load(std::memory_order_relaxed))
                continue;
            Int chain = ((i - Int(slot.hash)) & table->mask) + 1;
            if (chain > info.longestChain)
                info.longestChain = chain;
        }
        return info;
    }

private:
    struct Slot
    {
        std::atomic<DataTypeImpl*> record{nullptr};
        UInt64 hash = 0;
    };
    struct Table
    {
        Slot* slots;
        Int mask;
        // The table this one replaced (the first table ends the list).
        Table* older;
    };

    // A table of twice the slots with every record of table, published; null when memory is short.
    Table* Grow(const Table& table)
    {
        Int capacity = 2 * (table.mask + 1);
        void* block = std::calloc(1, sizeof(Table) + size_t(capacity) * sizeof(Slot));
        if (!block)
            return nullptr;
        auto* grown = static_cast<Table*>(block);
        grown->slots = reinterpret_cast<Slot*>(grown + 1);
        grown->mask = capacity - 1;
        grown->older = _table.load(std::memory_order_relaxed);
        for (Int i = 0; i <= table.mask; ++i)
        {
            DataTypeImpl* at = table.slots[i].record.load(std::memory_order_relaxed);
            if (!at)
                continue;
            UInt64 hash = table.slots[i].hash;
            Int j = Int(hash) & grown->mask;
            while (grown->slots[j].record.load(std::memory_order_relaxed))
                j = (j + 1) & grown->mask;
            grown->slots[j].hash = hash;
            grown->slots[j].record.store(at, std::memory_order_relaxed);
        }
        _table.store(grown, std::memory_order_release);
        return grown;
    }

    Slot _firstSlots[BUCKETS] = {};
    Table _first{_firstSlots, BUCKETS - 1, nullptr};
    std::atomic<Table*> _table{&_first};
    std::atomic<Int> _count{0};
    mutable std::mutex _mutex;
};
} // namespace detail

} // namespace zelvo
