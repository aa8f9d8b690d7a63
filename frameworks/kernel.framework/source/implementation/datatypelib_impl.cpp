// The data type library: its caches (member maps, identity and concatenated member maps, the type lookup by id, the
// sets of made types), the numbered member ids, the fixed type handles with the small records that stand in them
// until the built-in types are registered, type-argument records, named-tuple member lists, and the library's
// start and free functions.
#include "zelvo/datatypelib.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "implementation/membermap_cache_p.h"
#include "implementation/parametric_operations_p.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/dataregistration.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/interfacetype.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// Off by default and read in ReportLeak alone. It controls nothing but the printed line: leaking
// types go through the same reset and free passes whether it is on or off.
ZELVO_CONFIG_BOOL(g_showDataTypeLeaks, false, Int32(CONFIGURATION_CATEGORY::DEV), "Show DataType leaks.");

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------------------

SourceLocation Here(Int line)
{
    // Callers pass their own __LINE__, because the macro written here would expand to this line
    // for every error. The file part can be fixed, since the callers all stand in this file.
    return SourceLocation{__FILE__, line, nullptr};
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

void* Allocate(Int size, Bool clear, Int line)
{
    SourceLocation location = Here(line);
    // A size of zero or less becomes a request for one byte, so that callers can read a null
    // answer as lack of memory and nothing else. GetIdentityMemberMap(0), for example, asks for 0
    // * 8 bytes and still gets a block it can free.
    return HookAlloc(size > 0 ? size : 1, clear, &location);
}

Error NotImplemented(const Char* operation, Int line)
{
    Char text[256];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by DataTypeLibImpl.", operation);
    return CreateStandardErrorWithMessage(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, Here(line), text);
}

// The counterpart of NotImplemented for functions that have no Result to carry an error: the same
// text goes out through OutputStop, and the caller still has to return some value afterwards, as
// GetMemberOrder does with null.
void StopNotImplemented(const Char* operation, Int line)
{
    Char text[256];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by DataTypeLibImpl.", operation);
    OutputStop(text, line, __FILE__);
}

// Chains of underlying types are followed this far at most, so that a malformed chain cannot loop.
constexpr Int UNDERLYING_DEPTH_LIMIT = 256;

// GetMemberMap computes its hash here and so does MemberMapCompare::GetHashCode. Both must keep
// using this one function, or an entry stored under one value would be searched under another. An
// empty block hashes to the start value 0.
UInt64 HashIndices(Block<const Int> indices)
{
    UInt64 hash = 0;
    for (Int index : indices)
        hash = CombineHash(hash, PointerHash(UInt64(index)));
    return hash;
}

// ---------------------------------------------------------------------------------------------------------
// Cache nodes
// ---------------------------------------------------------------------------------------------------------

template <typename K, typename V = UnitType, typename COMPARE = DefaultCompare>
using CacheMap = HashMap<K, V, COMPARE, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED>;

// The one reference of an interned member map, held by its cache node.
class MemberMapReference
{
public:
    explicit MemberMapReference(MemberMap* map) : _map(map) {}
    // The source is left null, so that the destructors of both objects run but just one of them
    // gives the reference back. With copying deleted, this keeps one owner for each map.
    MemberMapReference(MemberMapReference&& other) noexcept : _map(std::exchange(other._map, nullptr)) {}
    MemberMapReference(const MemberMapReference&) = delete;
    MemberMapReference& operator=(const MemberMapReference&) = delete;
    ~MemberMapReference()
    {
        if (_map)
            static_cast<void>(ReleaseCountedBlock(_map));
    }
    const MemberMap* Get() const { return _map; }

private:
    MemberMap* _map;
};

// Lets the cache be searched with a plain block of indices, so that a hit needs no map to be
// allocated first. The second comparison serves insertion, where the key is already a finished
// map, and reduces to the first one.
struct MemberMapCompare
{
    static UInt64 GetHashCode(Block<const Int> indices) { return HashIndices(indices); }
    static Bool IsEqual(const MemberMapReference& stored, Block<const Int> indices)
    {
        // The counts are compared first because the memcmp below takes its length from the stored
        // map: with different counts it could read past the end of the shorter list. An empty list
        // is accepted before memcmp, so its pointer may be null.
        const MemberMap* map = stored.Get();
        if (map->_count != indices.GetCount())
            return false;
        // The indices of the map's own storage need no comparison.
        if (indices.GetFirst() == map->GetIndices() || map->_count == 0)
            return true;
        return std::memcmp(map->GetIndices(), indices.GetFirst(), size_t(map->_count) * sizeof(Int)) == 0;
    }
    static Bool IsEqual(const MemberMapReference& stored, const MemberMapReference& key)
    {
        return IsEqual(stored, key.Get()->GetBlock());
    }
};

// Comparing the two pointers is enough for maps handed out by GetMemberMap, since equal index
// lists share one map there. The order counts: (a, b) and (b, a) are different keys, as the two
// concatenations generally differ.
struct MemberMapPair
{
    const MemberMap* first;
    const MemberMap* second;

    friend Bool operator==(const MemberMapPair&, const MemberMapPair&) = default;
};

struct MemberMapPairCompare
{
    static UInt64 GetHashCode(const MemberMapPair& pair)
    {
        return CombineHash(PointerHash(pair.first), PointerHash(pair.second));
    }
    static Bool IsEqual(const MemberMapPair& stored, const MemberMapPair& key) { return stored == key; }
};

// The cached outcome of a lookup by id: a type, or the error of a malformed id.
struct IdentifierOutcome
{
    // GetDataType stores one of the two and leaves the other empty. OutcomeOf tests them in this
    // order and turns an entry with neither into an empty type.
    DataType type;
    Error error;
};

using MemberMapCache = CacheMap<MemberMapReference, UnitType, MemberMapCompare>;
using IdentityMapCache = CacheMap<Int, const MemberMap*>;
using ConcatenationCache = CacheMap<MemberMapPair, const MemberMap*, MemberMapPairCompare>;
using IdentifierCache = CacheMap<Id, IdentifierOutcome>;

// ---------------------------------------------------------------------------------------------------------
// The library's state
// ---------------------------------------------------------------------------------------------------------

constexpr Int NUMBERED_ID_COUNT = 10000;
// Room for the texts "_0" to "_9999", each with its terminating zero: 10 * 3 + 90 * 4 + 900 * 5 +
// 9000 * 6 = 58890 bytes. Raising NUMBERED_ID_COUNT needs this size raised with it, since
// MakeNumberedIds stops at the end of the buffer and leaves the remaining ids empty.
constexpr Int MEMBER_NAME_BUFFER_SIZE = 70000;
// Start makes the identity maps for the counts 0 to 99, so later requests for them are answered by
// the first lookup in GetIdentityMemberMap, without building an index list.
constexpr Int IDENTITY_MAPS_AT_START = 100;

// This cache owns the member maps. g_identityMaps and g_concatenations store bare pointers to the
// same maps and hold no reference, so they have to be emptied before this one; the failure path of
// Start and DestroyMaps both keep that order.
constinit MemberMapCache g_memberMaps{"zelvo::HashMap<zelvo::Block<const zelvo::Int>, zelvo::MemberMap*>"};
constinit IdentityMapCache g_identityMaps{"zelvo::HashMap<zelvo::Int, const zelvo::MemberMap*>"};
constinit ConcatenationCache g_concatenations{
    "zelvo::HashMap<zelvo::Pair<const zelvo::MemberMap*, const zelvo::MemberMap*>, const zelvo::MemberMap*>"};
constinit IdentifierCache g_identifiers{"zelvo::HashMap<zelvo::Id, zelvo::Pair<zelvo::DataType, zelvo::Error>>"};
// The made types still referenced at shut-down, newest first: each entry is a record, linked on through its own
// link word, or (bit 0 set) a side node for a type without one.
constinit UIntPtr g_leakingTypes = 0;

// Holds the texts of g_numberedIds one after the other. The ids are made without owning their text
// and point into this buffer, so it has to live as long as they do.
constinit Char* g_memberNames = nullptr;
constinit Id g_numberedIds[NUMBERED_ID_COUNT] = {};
constinit const Id g_noNumberedId{};

// ---------------------------------------------------------------------------------------------------------
// The fixed types
// ---------------------------------------------------------------------------------------------------------

constinit const DataType g_noType{};

const DataType& InvalidTypeHandle()
{
    // Goes to the default function directly and not through the getInvalidType hook, because that
    // hook holds the library's own GetInvalidType while the library runs.
    return DataTypeHookDefaults::GetInvalidType();
}

// ---------------------------------------------------------------------------------------------------------
// The type hooks the library takes over while it runs
// ---------------------------------------------------------------------------------------------------------

template <typename Fn> void SwapHook(std::atomic<Fn>& hook, Fn from, Fn to)
{
    // The exchange takes place only if the hook still holds the expected function, so a function
    // that someone else has installed stays in place. A failed exchange writes the value it found
    // into from, which is a copy local to this call and is dropped.
    hook.compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Start calls this with true as one of its last steps and Free with false as its first. The hooks
// are exchanged one by one, not as a unit, so another thread may for a moment see some of them
// changed and others not.
void TakeOverTypeHooks(Bool take)
{
    struct Pair
    {
        DataTypeHooks::GetDataTypeFn getDataType;
        DataTypeHooks::FixedTypeFn getDataTypeType;
        DataTypeHooks::FixedTypeFn getInvalidType;
        DataTypeHooks::IsBaseOfOrSameFn isBaseOfOrSame;
        DataTypeHooks::HandleUnreferencedTypeFn handleUnreferencedType;
    };
    const Pair defaults{&DataTypeHookDefaults::GetDataType, &DataTypeHookDefaults::GetDataTypeType,
                        &DataTypeHookDefaults::GetInvalidType, &DataTypeHookDefaults::IsBaseOfOrSame,
                        &DataTypeHookDefaults::HandleUnreferencedType};
    const Pair library{DataTypeLib::GetDataType, DataTypeLib::GetDataTypeType, DataTypeLib::GetInvalidType,
                       DataTypeLib::PrivateIsBaseOfOrSame, DataTypeLib::PrivateHandleUnreferencedType};
    // One pair of tables serves both directions: what is expected on the way in is what gets
    // installed on the way out. On a second start handleUnreferencedType already holds the
    // library's function; the exchange then finds no default to replace and changes nothing.
    const Pair& from = take ? defaults : library;
    const Pair& to = take ? library : defaults;
    SwapHook(g_dataTypeHooks.getDataType, from.getDataType, to.getDataType);
    SwapHook(g_dataTypeHooks.getDataTypeType, from.getDataTypeType, to.getDataTypeType);
    SwapHook(g_dataTypeHooks.getInvalidType, from.getInvalidType, to.getInvalidType);
    SwapHook(g_dataTypeHooks.isBaseOfOrSame, from.isBaseOfOrSame, to.isBaseOfOrSame);
    // The library's step stays after its shut-down: leaked records that are still referenced go with their last
    // release.
    if (take)
        SwapHook(g_dataTypeHooks.handleUnreferencedType, from.handleUnreferencedType, to.handleUnreferencedType);
}

// ---------------------------------------------------------------------------------------------------------
// Lookup by id
// ---------------------------------------------------------------------------------------------------------

Result<DataType> OutcomeOf(const IdentifierOutcome& outcome)
{
    // The value returned is a copy of what the cache node holds, so repeated lookups of one
    // malformed id hand out the same stored error instead of building a new one.
    if (outcome.type)
        return outcome.type;
    if (outcome.error)
        return outcome.error;
    return DataType();
}

Error ExtraCharactersError(const Id& id)
{
    String message = FormattedStringToString(FormatText("Illegal datatype @: Extra characters at the end.", id));
    return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
}

// ---------------------------------------------------------------------------------------------------------
// Map diagnostics
// ---------------------------------------------------------------------------------------------------------

// The made-type sets are fixed tables: their mask never changes.
DataTypeLibMapInfo InfoOf(const MadeTypeSetInfo& set)
{
    return DataTypeLibMapInfo{set.count, set.buckets - 1, set.longestChain};
}

// ---------------------------------------------------------------------------------------------------------
// Services of later parts of the kernel
// ---------------------------------------------------------------------------------------------------------

Result<DataType> ErrorDataType()
{
    return DataType(&GetErrorDataType());
}

Result<DataType> BuiltinDataValueType()
{
    return DataType(&GetDataDataType());
}

Result<DataType> ErrorType()
{
    // The hook is read on every call, so a provider installed later is used from then on.
    // Conversions should ask here and not ErrorDataType, which is just the value the hook starts
    // with; the same holds for DataValueType and BuiltinDataValueType.
    return g_dataTypeLibHooks.getErrorType.load(std::memory_order_acquire)();
}

Result<DataType> DataValueType()
{
    return g_dataTypeLibHooks.getDataValueType.load(std::memory_order_acquire)();
}

const GenericArrayOperations* Arrays()
{
    // Null until the array operations have been installed in the hook table, which starts with a
    // null entry for them. Each user checks the pointer and the first operation it needs, and
    // answers with a not-implemented error otherwise.
    return g_dataTypeLibHooks.arrays.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------------------
// Type relations
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl* Underlying(const DataTypeImpl* type)
{
    return type->_underlyingType.GetPointer();
}

// The container kind of a type (the codes of CONTAINER_MASK without ARRAY, which is a kind of its own).
constexpr VALUEKIND CONTAINER_KIND_MASK = VALUEKIND(0x380000000000000);

VALUEKIND ContainerKind(const DataTypeImpl* type)
{
    return type->_valueKind & CONTAINER_KIND_MASK;
}

// Declared ahead because the relation is recursive: the member comparisons call it for each pair
// of member types, and it calls them for containers, bundles and tuples.
Bool IsBaseOfOrSameImpl(const DataTypeImpl* a, const DataTypeImpl* b, Int flags);

Bool RelatedMemberTypes(const DataType& a, const DataType& b, Int flags)
{
    // The equality test is more than a shortcut. Two empty member types count as related through
    // it, while IsBaseOfOrSameImpl answers false as soon as one side is null.
    return a == b || IsBaseOfOrSameImpl(a.GetPointer(), b.GetPointer(), flags);
}

// The type-argument members of a (the base) against those of b.
Bool CompareMembers(const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
{
    const TypeArguments* x = a->GetTypeArguments();
    const TypeArguments* y = b->GetTypeArguments();
    Block<const Member> mx = x ? x->GetMemberBlock() : Block<const Member>();
    Block<const Member> my = y ? y->GetMemberBlock() : Block<const Member>();
    // By name, each member of a must have a partner in b, while b may have more members and
    // another order. With a = (x: T) and b = (y: U, x: T) the answer is true, where the comparison
    // by position below would fail on the counts 1 and 2. An a without members is related to any b
    // here.
    if (flags & RELATION_MEMBERS_BY_NAME)
    {
        for (const Member& member : mx)
        {
            // An unnamed member cannot be looked up by name. Without this test it would pair up
            // with the first unnamed member of b.
            if (member.name.IsEmpty())
                return false;
            const Member* match = nullptr;
            for (const Member& candidate : my)
            {
                if (candidate.name == member.name)
                {
                    match = &candidate;
                    break;
                }
            }
            if (!match || !RelatedMemberTypes(member.type, match->type, flags))
                return false;
        }
        return true;
    }
    if (mx.GetCount() != my.GetCount())
        return false;
    for (Int i = 0; i < mx.GetCount(); ++i)
    {
        if (!RelatedMemberTypes(mx[i].type, my[i].type, flags))
            return false;
        // With RELATION_MEMBERS_BY_POSITION the names are ignored. With neither member flag set,
        // members must agree in position, type relation and name together; plain tuples reach this
        // point that way when the caller passes no flags.
        if (!(flags & RELATION_MEMBERS_BY_POSITION) && !(mx[i].name == my[i].name))
            return false;
    }
    return true;
}

// Every definition of a's key list occurs in b's complete list; both are in id order, so one walk suffices.
Bool CoversInterfaces(const DataTypeImpl* a, const DataTypeImpl* b)
{
    // For virtual interfaces _typeArgs points to a null-terminated list of definitions, and a
    // second list, the complete one, follows directly behind that null. Of a the first list is
    // used, of b the second.
    const auto* keys = static_cast<const EntityBase* const*>(a->_typeArgs);
    const auto* other = static_cast<const EntityBase* const*>(b->_typeArgs);
    if (!keys)
        return true;
    // A b without any lists covers a only if a's key list is empty as well.
    if (!other)
        return !*keys;
    // b's complete list follows its key list and its null end.
    while (*other)
        ++other;
    ++other;
    // Neither pointer ever moves back, so both lists must be in the same order. With the keys {P,
    // R} and the complete list {P, Q, R}, P matches at once, Q is skipped and R matches. If b's
    // list ends while a key is still open, a is not covered.
    for (; *keys; ++keys)
    {
        while (*other && *other != *keys)
            ++other;
        if (!*other)
            return false;
        ++other;
    }
    return true;
}

Bool IsBaseOfOrSameImpl(const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
{
    // Each round either decides or replaces a and b by types one level further in and starts again
    // with the flags kept. A missing inner type ends the loop and gives false, as does reaching
    // the depth limit.
    for (Int depth = 0; a && b && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
    {
        // Constness may be added but not dropped: const T as a accepts both T and const T as b,
        // whereas T as a refuses const T at the test behind this loop. Qualifiers are taken off b
        // only together with one of a.
        while (a && a->HasKind(VALUEKIND::CONST_QUALIFIED))
        {
            a = Underlying(a);
            if (b->HasKind(VALUEKIND::CONST_QUALIFIED))
                b = Underlying(b);
            if (!b)
                return false;
        }
        if (!a)
            return false;
        if (b->HasKind(VALUEKIND::CONST_QUALIFIED))
            return false;
        // This stands behind the const tests, so a generic type that is not const does not match a
        // const b. Apart from that, a generic type on either side is related to everything.
        if (a->HasKind(VALUEKIND::GENERIC) || a == b || b->HasKind(VALUEKIND::GENERIC))
            return true;
        // One-sided, unlike the generic type above: the arithmetic placeholder as a accepts
        // integral and floating-point types, but as b it is not accepted by them here and falls
        // through to the later rules.
        if (a->HasKind(VALUEKIND::GENERIC_ARITHMETIC))
            return b->HasKind(VALUEKIND::GENERIC_ARITHMETIC | VALUEKIND::INTEGRAL | VALUEKIND::FLOATING_POINT);
        // Two recursive containers are compared by the first entry of their integer tables alone,
        // without going into their underlying types. If one of them has no such entry they count
        // as unrelated.
        if (a->HasKind(VALUEKIND::RECURSIVE_CONTAINER) && b->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
        {
            const TypeArguments* x = a->GetTypeArguments();
            const TypeArguments* y = b->GetTypeArguments();
            const TypeArgumentIndexTable* tx = x ? &x->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
            const TypeArgumentIndexTable* ty = y ? &y->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
            if (!tx || !ty || tx->_count < 1 || ty->_count < 1)
                return false;
            return tx->_data[0] == ty->_data[0];
        }
        // Here just one side is a recursive container. It is replaced by the type it stands for
        // and the comparison starts over; the other side is left as it is.
        if (a->HasKind(VALUEKIND::RECURSIVE_CONTAINER) || b->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
        {
            if (a->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
                a = Underlying(a);
            if (b->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
                b = Underlying(b);
            continue;
        }
        VALUEKIND common = a->_valueKind & b->_valueKind;
        if (HasAny(common, VALUEKIND::VIRTUAL_INTERFACE))
            return CoversInterfaces(a, b);
        // A struct is compared through its underlying type, but in this direction only: a struct
        // as b can match a tuple as a, while a struct as a is not opened for a tuple as b.
        if (b->HasKind(VALUEKIND::STRUCT) && a->HasKind(VALUEKIND::TUPLE | VALUEKIND::NAMED_TUPLE))
        {
            b = Underlying(b);
            continue;
        }
        // A tuple without names accepts a named tuple by position. The member flags are rebuilt
        // from scratch for this, keeping just RELATION_REVERSE_GENERIC; with a by-name flag left
        // in, the unnamed members of a would fail in CompareMembers.
        if (b->HasKind(VALUEKIND::NAMED_TUPLE) && a->HasKind(VALUEKIND::TUPLE) && !a->HasKind(VALUEKIND::NAMED_TUPLE))
        {
            flags = (flags & RELATION_REVERSE_GENERIC) + RELATION_MEMBERS_BY_POSITION;
            b = Underlying(b);
            continue;
        }
        // A generic type is the base of its direct instantiations, and just one level is looked
        // at. The opposite direction, on the next test, holds only if the caller asks for it with
        // RELATION_REVERSE_GENERIC.
        if (b->HasKind(VALUEKIND::GENERIC_INSTANTIATION) && a == Underlying(b))
            return true;
        if ((flags & RELATION_REVERSE_GENERIC) && a->HasKind(VALUEKIND::GENERIC_INSTANTIATION) && b == Underlying(a))
            return true;
        VALUEKIND kindA = ContainerKind(a);
        VALUEKIND kindB = ContainerKind(b);
        // The general container kind as a accepts every container kind as b; any other kind must
        // be met by the same kind. So with a general a and a more special b the members are
        // compared, and with the two exchanged this rule does not apply.
        if (kindA != VALUEKIND::NONE && ((kindA == VALUEKIND::CONTAINER && kindB != VALUEKIND::NONE) || kindA == kindB))
        {
            if (a->HasKind(VALUEKIND::GENERIC_CONTAINER) || b->HasKind(VALUEKIND::GENERIC_CONTAINER))
                return true;
            // If the caller has chosen no way of comparing, the containers choose: two named ones
            // go by name, two unnamed ones by position, and a mixture is refused. The choice stays
            // in flags and so applies to the nested member types too.
            if (!(flags & (RELATION_MEMBERS_BY_POSITION | RELATION_MEMBERS_BY_NAME)))
            {
                if (a->HasKind(VALUEKIND::NAMED) != b->HasKind(VALUEKIND::NAMED))
                    return false;
                flags |= a->HasKind(VALUEKIND::NAMED) ? RELATION_MEMBERS_BY_NAME : RELATION_MEMBERS_BY_POSITION;
            }
            return CompareMembers(a, b, flags);
        }
        if (HasAny(common, VALUEKIND::BUNDLE))
        {
            if (!(flags & (RELATION_MEMBERS_BY_POSITION | RELATION_MEMBERS_BY_NAME)))
                flags |= RELATION_MEMBERS_BY_NAME;
            return CompareMembers(a, b, flags);
        }
        // These kinds carry their dimensions in _size, so equal sizes are required before the
        // element types are compared. Results and references need no such test. As the element
        // types go through the const rule again, a pointer to const T accepts a pointer to T, but
        // not the other way round.
        constexpr VALUEKIND SIZED_ELEMENTS =
            VALUEKIND::ARRAY | VALUEKIND::BLOCK | VALUEKIND::STRIDED_BLOCK | VALUEKIND::BASEARRAY;
        if (HasAny(common, VALUEKIND::RESULT | VALUEKIND::REF_OR_POINTER) ||
            (HasAny(common, SIZED_ELEMENTS) && a->_size == b->_size))
        {
            a = a->_elementType.GetPointer();
            b = b->_elementType.GetPointer();
            continue;
        }
        if (HasAny(common, VALUEKIND::TUPLE) && a->_size == b->_size)
            return CompareMembers(a, b, flags);
        // When no built-in rule has decided, the parametric types are asked, first the one of a,
        // then that of b if it is a different one. One positive answer is enough, so a parametric
        // type can extend the relation but cannot veto it.
        const ParametricType* pa = a->_parametricType;
        const ParametricType* pb = b->_parametricType;
        if (pa && pa->GetInterface().isBaseOfOrSameInstance(*pa, a, b, flags))
            return true;
        if (pb && pb != pa && pb->GetInterface().isBaseOfOrSameInstance(*pb, a, b, flags))
            return true;
        return false;
    }
    return false;
}

Error AssertionFailed(const Char* condition, Int line)
{
    Char text[256];
    sprintf_safe(text, Int(sizeof(text)), "Assertion failed: Condition %s not fulfilled. ", condition);
    return UnexpectedErrorWithMessage(Here(line), text);
}

Result<DataType> SubstituteImpl(const DataType& type, const TypeSubstitution& function, Int depth)
{
    if (!type)
        return DataType();
    if (depth >= UNDERLYING_DEPTH_LIMIT)
        return AssertionFailed("depth < limit", __LINE__);
    // The function sees the type before its arguments do, and the descent continues in what it
    // returned, not in the original. The result itself is not offered to the function again. An
    // error or an empty answer ends the whole substitution.
    Result<DataType> applied = function.Invoke(type);
    if (!applied)
        return applied;
    DataType r = std::move(applied).GetValue();
    if (!r)
        return AssertionFailed("r", __LINE__);
    const ParametricType* parametric = r->_parametricType;
    if (!parametric)
        return r;
    // Types of these kinds have one argument, which is kept in the element or underlying type and
    // not in a type-argument record. If that argument comes back unchanged, the very same type is
    // returned and nothing is instantiated.
    if (r->HasKind(VALUEKIND::ELEMENT_TYPE_AS_ARG | VALUEKIND::CONST_QUALIFIED))
    {
        const DataType& argument = r->HasKind(VALUEKIND::CONST_QUALIFIED) ? r->_underlyingType : r->_elementType;
        Result<DataType> substituted = SubstituteImpl(argument, function, depth + 1);
        if (!substituted)
            return substituted;
        if (substituted.GetValue() == argument)
            return r;
        const Member member{std::move(substituted).GetValue(), {}};
        return parametric->Instantiate(Block<const Member>(&member, 1), {});
    }
    // For interface types _typeArgs points to entity definitions and not to a type-argument
    // record, so they must be turned away before the record is read.
    const TypeArguments* arguments = r->GetTypeArguments();
    if (!arguments || r->HasKind(VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::NONVIRTUAL_INTERFACE))
        return AssertionFailed("r->HasTypeArguments()", __LINE__);
    // An instantiation of a generic passes the generic itself as first argument. For G with the
    // members A and B the list becomes {G, A, B}, three entries, and G goes through the
    // substitution like the others.
    Bool withBase = r->HasKind(VALUEKIND::GENERIC_INSTANTIATION);
    Int count = arguments->_count + (withBase ? 1 : 0);
    BaseArray<Member> list;
    if (!list.Resize(count))
        return OutOfMemory(__LINE__);
    Int at = 0;
    if (withBase)
        list[at++].type = r->_underlyingType;
    for (const Member& member : arguments->GetMemberBlock())
        list[at++] = member;
    Bool changed = false;
    for (Int i = 0; i < count; ++i)
    {
        Result<DataType> substituted = SubstituteImpl(list[i].type, function, depth + 1);
        if (!substituted)
            return substituted;
        if (!(substituted.GetValue() == list[i].type))
        {
            list[i].type = std::move(substituted).GetValue();
            changed = true;
        }
    }
    // Returning r when nothing changed keeps the identity of the type and saves an instantiation.
    // The integer arguments are not offered to the function and are passed on as they are.
    if (!changed)
        return r;
    const TypeArgumentIndexTable& integers = arguments->_tables[TYPE_ARGUMENT_INTEGERS];
    return parametric->Instantiate(Block<const Member>(list.GetFirst(), count),
                                   Block<const Int>(reinterpret_cast<const Int*>(integers._data), integers._count));
}

// The run-time form of the source-level types: int, uint and float become their 64-bit types.
Result<DataType> RuntimeTypeOf(const DataTypeImpl* type)
{
    // The types are recognised by their ids. The two integer types come from fixed handles and
    // cannot fail, but "float" goes through the lookup by id, whose error is passed on. Any other
    // source-level type stands for itself.
    if (Id::IsEqual(type->_id, Id::FromLiteral("int")))
        return DataType(&GetIntegerDataType(INTEGER_TYPE::INT64));
    if (Id::IsEqual(type->_id, Id::FromLiteral("uint")))
        return DataType(&GetIntegerDataType(INTEGER_TYPE::UINT64));
    if (Id::IsEqual(type->_id, Id::FromLiteral("float")))
        return GetDataType(Id::FromLiteral("float64"));
    return DataType(type);
}

Result<DataType> RuntimeSubstitution(const DataType& type);

// RuntimeSubstitution needs its own delegate again when it meets an enumeration, hence the
// declaration ahead of it. The delegate is a local static, made once on first use, and captures
// nothing.
const TypeSubstitution& RuntimeSubstitutionDelegate()
{
    static const TypeSubstitution substitution([](const DataType& type) -> Result<DataType>
                                               { return RuntimeSubstitution(type); });
    return substitution;
}

Result<DataType> RuntimeSubstitution(const DataType& type)
{
    // The source-level test comes first, so a type with both kinds is mapped by its id. An
    // enumeration is replaced by the run-time form of its underlying type; this starts a
    // substitution of its own, which counts its depth from 0.
    if (type->HasKind(VALUEKIND::SOURCE_LEVEL))
        return RuntimeTypeOf(type.GetPointer());
    if (type->HasKind(VALUEKIND::ENUM))
        return SubstituteImpl(type->_underlyingType, RuntimeSubstitutionDelegate(), 0);
    return type;
}

EntityReference* ReferenceDeclaration(UInt32 kind)
{
    // The kinds 1 and 2 share a declaration, as do 3 and 4, because the even ones differ only in a
    // const target, which ReferenceTypeOf has added by then. ReferenceTypeOf lets no kind above 6
    // through, so the default case covers 6.
    switch (kind)
    {
    case 1:
    case 2:
        return &g_pointerTypeDeclaration;
    case 3:
    case 4:
        return &g_strongReferenceTypeDeclaration;
    case 5:
        return &g_cowReferenceTypeDeclaration;
    default:
        return &g_acowReferenceTypeDeclaration;
    }
}

Result<DataType> ReferenceTypeOf(const DataType& type, Int code)
{
    // A code outside this range means no reference, and the type is returned unchanged;
    // DataTypeForDataImpl relies on it for its initial code 0. The kind is the part above bit 27:
    // 0x20000000 gives 2, a pointer to const, and 0x30000000 gives 3, a strong reference. The
    // upper bound 0x6FFFFFFF still gives 6.
    if (code < Int(REFERENCE_CODE::POINTER) || code > 0x6FFFFFFF)
        return type;
    UInt32 kind = UInt32(code) >> 28;
    DataType target = type;
    if (kind == 2 || kind == 4)
    {
        Result<DataType> constType = InstantiateLazyParametricType(g_constTypeDeclaration, type);
        if (!constType)
            return constType;
        target = std::move(constType).GetValue();
    }
    return InstantiateLazyParametricType(*ReferenceDeclaration(kind), target);
}

Result<DataType> DataTypeForDataImpl(const DataType& type, Int depth)
{
    if (!type)
        return DataType();
    if (depth >= UNDERLYING_DEPTH_LIMIT)
        return AssertionFailed("depth < limit", __LINE__);
    const DataTypeImpl* t = type.GetPointer();
    // References are followed to the object and const qualifiers are dropped afterwards, because
    // the Data form is chosen from the object's own kind. The wanted reference is put back at the
    // end by ReferenceTypeOf.
    for (Int steps = 0; t->HasKind(VALUEKIND::REF_OR_POINTER) && t->_elementType && steps < UNDERLYING_DEPTH_LIMIT;
         ++steps)
        t = t->_elementType.GetPointer();
    const DataTypeImpl* stripped = StripConstQualifiers(t);
    t = stripped ? stripped : t;
    constexpr VALUEKIND KINDS[] = {VALUEKIND::DATAPTR,
                                   VALUEKIND::NONVIRTUAL_INTERFACE,
                                   VALUEKIND::VIRTUAL_INTERFACE,
                                   VALUEKIND::BLOCK,
                                   VALUEKIND::STRIDED_BLOCK,
                                   VALUEKIND::BASEARRAY,
                                   VALUEKIND::RESULT,
                                   VALUEKIND::ARRAY};
    VALUEKIND kind = VALUEKIND::NONE;
    Int kinds = 0;
    for (VALUEKIND candidate : KINDS)
    {
        if (t->HasKind(candidate))
        {
            kind = candidate;
            ++kinds;
        }
    }
    // The special treatment needs exactly one of these kinds. A type with none or with several of
    // them is kept as it is, without a reference around it.
    if (kinds != 1)
        kind = VALUEKIND::NONE;
    DataType result(t);
    Int code = 0;
    switch (kind)
    {
    case VALUEKIND::DATAPTR:
    {
        Result<DataType> data = DataValueType();
        if (!data)
            return data;
        result = std::move(data).GetValue();
        break;
    }
    // An interface carries its reference code in the flags of its definition. A non-virtual
    // interface points to that definition directly, a virtual one to a list of which the first
    // entry is used; an absent definition leaves the code at 0.
    case VALUEKIND::NONVIRTUAL_INTERFACE:
        if (const auto* record = static_cast<const EntityBase*>(t->_typeArgs))
            code = Int(record->_flags);
        break;
    case VALUEKIND::VIRTUAL_INTERFACE:
        if (const auto* list = static_cast<const EntityBase* const*>(t->_typeArgs); list && *list)
            code = Int((*list)->_flags);
        break;
    case VALUEKIND::BLOCK:
    case VALUEKIND::STRIDED_BLOCK:
    case VALUEKIND::BASEARRAY:
    {
        // Elements are converted first, so nesting works from the inside out: a block of blocks of
        // T becomes a copy-on-write reference to an array whose elements are copy-on-write
        // references to arrays of T's own Data form.
        Result<DataType> element = DataTypeForDataImpl(t->_elementType, depth + 1);
        if (!element)
            return element;
        Result<DataType> array = InstantiateLazyParametricType(g_arrayTypeDeclaration, element.GetValue());
        if (!array)
            return array;
        result = std::move(array).GetValue();
        code = Int(REFERENCE_CODE::COW);
        break;
    }
    case VALUEKIND::RESULT:
    {
        Result<DataType> element = DataTypeForDataImpl(t->_elementType, depth + 1);
        if (!element)
            return element;
        Result<DataType> error = ErrorType();
        if (!error)
            return error;
        // A result without a value is represented by its error alone, any other by the tuple
        // (error, value). ConvertToDataImpl and StoreValue expect exactly these two forms, so a
        // change here has to be made there as well.
        if (!element.GetValue() || element.GetValue()->HasKind(VALUEKIND::VOID_TYPE))
            result = std::move(error).GetValue();
        else
        {
            const Member members[] = {{error.GetValue(), {}}, {element.GetValue(), {}}};
            Result<DataType> tuple =
                InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, Block<const Member>(members));
            if (!tuple)
                return tuple;
            result = std::move(tuple).GetValue();
        }
        break;
    }
    case VALUEKIND::ARRAY:
        code = Int(REFERENCE_CODE::COW);
        break;
    default:
        break;
    }
    return ReferenceTypeOf(result, code);
}

// Publishes a member map under its key in one of the insert-only caches (the first equal entry wins); the map the
// cache holds, or the out-of-memory error when no node can be made.
template <typename MAP, typename KEY>
Result<const MemberMap*> CacheMemberMap(MAP& cache, const KEY& key, UInt64 hash, const MemberMap* map)
{
    // The stored value is returned and not the argument, since another thread may have inserted
    // the key in between. Nothing has to be undone for the loser: the map belongs to g_memberMaps,
    // and these caches merely point to it.
    Bool created;
    auto* node = cache.InsertEntryWith(key, hash, created,
                                       [&](const MemberMap*& value)
                                       {
                                           value = map;
                                           return true;
                                       });
    if (!node)
        return OutOfMemory(__LINE__);
    return node->GetValue();
}

// ---------------------------------------------------------------------------------------------------------
// Data conversion and moves
// ---------------------------------------------------------------------------------------------------------

Error Broken(const Char* condition, Int line)
{
    return IllegalArgumentCondition(Here(line), condition);
}

// A message naming a type ("@" the type's name), as an IllegalArgumentError or a NullptrError.
Error NamingType(const Char* format, const DataTypeImpl* type, Bool nullPointer, Int line)
{
    // The handle keeps the type referenced while its name is formatted. If the text cannot be
    // converted for the null-pointer error, the unformatted message with its "@" is used, so that
    // an error comes out in any case.
    DataType handle(type);
    String message = FormattedStringToString(FormatText(format, handle));
    if (!nullPointer)
        return IllegalArgumentErrorWithMessage(Here(line), message);
    Result<CString> text = String::ToCString(message);
    return NullptrError::Create(Here(line), text ? text.GetValue().GetText() : format);
}

const DataTypeImpl* Stripped(const DataTypeImpl* type)
{
    const DataTypeImpl* stripped = StripConstQualifiers(type);
    return stripped ? stripped : type;
}

const DataTypeImpl* NullptrType()
{
    // The callers compare against this pointer by identity: a Data of exactly this type is how a
    // null reference is represented in both directions of the conversion.
    return GetSpecialDataType(SPECIAL_DATATYPE::NULLPTR).GetPointer();
}

const Member* TupleMember(const DataTypeImpl* tuple, Int index)
{
    // Null stands for a missing tuple, a type without arguments and an index past the last member
    // alike. A negative index is not caught, so the caller has to pass zero or more.
    const TypeArguments* arguments = tuple ? tuple->GetTypeArguments() : nullptr;
    if (!arguments || index >= arguments->_count)
        return nullptr;
    return &arguments->GetMembers()[index];
}

// The offset of a tuple member: from the tuple's offset table, else the member's position in words.
Int TupleOffset(const DataTypeImpl* tuple, Int index)
{
    Block<const Int> offsets = GetTupleMemberOffsets(*tuple);
    // Without an entry in the table each member is taken to fill one word of eight bytes, so
    // member 1 lies at offset 8.
    return index < offsets.GetCount() ? offsets[index] : 8 * index;
}

// {pointer, count} of a BLOCK and a BASEARRAY (whose third word is its capacity), {pointer, count, stride} of a
// STRIDED_BLOCK.
struct BlockWords
{
    Char* data;
    Int count;
    Int third;
};

// The type of the Data values and the one-member tuple that holds a Data.
Result<DataType> DataTupleType()
{
    // A Data cannot hold another Data as its plain value type here, so the inner one is wrapped in
    // a tuple of one member. ConvertToDataImpl wraps this way when a DATAPTR points to a Data, and
    // StoreValue recognises the same tuple type when it goes back.
    Result<DataType> data = DataValueType();
    if (!data)
        return data;
    const Member member{data.GetValue(), {}};
    return InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, Block<const Member>(&member, 1));
}

// Moves a converted Data into a typed place.
Result<void> StoreConverted(Data& data, const DataTypeImpl* placeType, void* place)
{
    if (!placeType || !place)
        return CreateIllegalArgumentError(Here(__LINE__));
    // A place of kind DATA takes any content and receives type and value together. Any other place
    // must have exactly the type of the converted value, as the move below works with the
    // functions and the size of placeType. In both cases the value is moved out of data.
    if (placeType->HasKind(VALUEKIND::DATA))
    {
        Data::MoveAssign(*static_cast<Data*>(place), data);
        return OK;
    }
    if (data.GetType().GetPointer() != placeType)
        return CreateIllegalStateError(Here(__LINE__));
    placeType->_moveFrom(placeType, place, 0, data.GetValueAddress(), 0, 1);
    return OK;
}

Result<void> ConvertToDataImpl(Data& target, const DataTypeImpl* wanted, const DataTypeImpl* type, const void* place,
                               Int depth);

// A block of values (a BLOCK, STRIDED_BLOCK or BASEARRAY place) becomes a new array object behind a reference of
// the wanted type.
Result<void> BlockToArray(Data& target, const DataTypeImpl* wanted, const DataTypeImpl* type, const void* place,
                          Int depth)
{
    const DataTypeImpl* arrayType = wanted->_elementType.GetPointer();
    if (!arrayType || !arrayType->HasKind(VALUEKIND::ARRAY))
        return Broken("valueDataType->GetValueKind() & VALUEKIND::ARRAY", __LINE__);
    const DataTypeImpl* element = Stripped(arrayType->_elementType.GetPointer());
    const DataTypeImpl* placeElement = Stripped(type->_elementType.GetPointer());
    if (!element || !placeElement)
        return CreateIllegalArgumentError(Here(__LINE__));
    const GenericArrayOperations* arrays = Arrays();
    if (!arrays || !arrays->newBaseArray)
        return NotImplemented("NewBaseArray", __LINE__);
    BlockWords block;
    // Just the words that the place really has are read: three for a strided block, two for the
    // others. The third word is therefore unset for a block, and for a base array, where it would
    // be the capacity, it is deliberately not taken as stride.
    std::memcpy(&block, place, type->HasKind(VALUEKIND::STRIDED_BLOCK) ? sizeof(BlockWords) : 2 * sizeof(Int));
    Int stride = type->HasKind(VALUEKIND::STRIDED_BLOCK) ? block.third : placeElement->_size;
    // A base array with a negative count is treated as empty, while a block with one is refused
    // below. A positive count requires a data pointer, an empty block may have a null one.
    Int count = type->HasKind(VALUEKIND::BASEARRAY) && block.count < 1 ? 0 : block.count;
    if (count < 0 || (count > 0 && !block.data))
        return CreateIllegalArgumentError(Here(__LINE__));

    void* reference = nullptr;
    Result<void> made = arrays->newBaseArray(DataType(element), &reference);
    if (!made)
        return made;
    // The reference is the caller's until the target holds its own copy.
    struct Held
    {
        // Declared after newBaseArray has succeeded, so a failed creation destroys nothing. From
        // here on each return path drops the local reference; on success the array survives
        // through the copy that SetFromPtr has put into the target.
        const DataTypeImpl* type;
        void** reference;
        ~Held() { type->_destruct(type, reference, 0, 1); }
    } held{wanted, &reference};
    // The array is made writable through the reference before it is resized, because makeWritable
    // gets the address of the reference and may exchange the object behind it. The elements are
    // fetched from that reference afterwards.
    if (!arrays->makeWritable(&reference) || !arrays->resize(reference, count))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < count; ++i)
    {
        const Char* source = block.data + stride * i;
        void* destination = arrays->getElement(reference, i);
        if (!destination)
            return OutOfMemory(__LINE__);
        Result<void> stored = OK;
        // Equal element types are copied directly. Otherwise each element takes the way through a
        // Data of its own, converted by the general function one level deeper and then moved into
        // the array, which allows blocks of blocks.
        if (element == placeElement)
            stored = element->_copyFrom(element, destination, 0, source, 0, 1);
        else
        {
            Data converted;
            stored = ConvertToDataImpl(converted, element, placeElement, source, depth + 1);
            if (stored)
                stored = StoreConverted(converted, element, destination);
        }
        if (!stored)
            return stored;
    }
    return Data::SetFromPtr(target, ConstDataPtr{wanted, &reference});
}

Result<void> ConvertToDataImpl(Data& target, const DataTypeImpl* wanted, const DataTypeImpl* type, const void* place,
                               Int depth)
{
    if (depth >= UNDERLYING_DEPTH_LIMIT)
        return AssertionFailed("depth < limit", __LINE__);
    if (!wanted || !type)
        return CreateIllegalArgumentError(Here(__LINE__));
    if (!place)
        return CreateNullptrError(Here(__LINE__));
    // Each round replaces place by the address stored there, so several levels of pointers
    // collapse into the object's own address. With T** the second address read is that of the T. A
    // null at any level gives a Data of the nullptr type, whatever type was wanted.
    for (Int steps = 0; type->HasKind(VALUEKIND::REF_OR_POINTER); ++steps)
    {
        std::memcpy(&place, place, sizeof(place));
        if (!place)
            return Data::Init(target, DataType(NullptrType()));
        type = type->_elementType.GetPointer();
        if (!type || steps >= UNDERLYING_DEPTH_LIMIT)
            return CreateIllegalArgumentError(Here(__LINE__));
    }
    type = Stripped(type);
    if (type->HasKind(VALUEKIND::RESULT))
    {
        const DataTypeImpl* value = Stripped(type->_elementType.GetPointer());
        Result<DataType> errorType = ErrorType();
        if (!errorType)
            return errorType.GetError();
        // Only this thread's own error slot is read; the word of a result made on another thread stays a failure
        // without the error's details.
        const Error* word = ResultErrorOf(place);
        Error error = !word ? Error() : IsOwnResultErrorWord(word) ? *word : CreateIllegalStateError(Here(__LINE__));
        // The value-less form is the error alone, so the wanted type must be the error type
        // itself. An error that is empty, for a successful result, is stored the same way.
        if (!value || value->HasKind(VALUEKIND::VOID_TYPE))
        {
            if (wanted != errorType.GetValue().GetPointer())
                return Broken("dataType == zelvo::GetDataType<Error>()", __LINE__);
            return Data::SetFromPtr(target, ConstDataPtr{wanted, &error});
        }
        if (!wanted->HasKind(VALUEKIND::TUPLE))
            return Broken("dataType->GetValueKind() & VALUEKIND::TUPLE", __LINE__);
        // The tuple is constructed first, so that the copy and the move below assign to live
        // members. Member 0 takes the error; member 1 takes the value, which lies 8 bytes behind
        // the start of the result place, after the error word, and is converted also when an error
        // is present.
        Result<void> made = Data::Init(target, DataType(wanted));
        if (!made)
            return made;
        const Member* first = TupleMember(wanted, 0);
        const Member* second = TupleMember(wanted, 1);
        if (!first || !second || !first->type || !second->type)
            return CreateIllegalArgumentError(Here(__LINE__));
        auto* tuple = static_cast<Char*>(target.GetValueAddress());
        Result<void> copied =
            first->type->_copyFrom(first->type.GetPointer(), tuple + TupleOffset(wanted, 0), 0, &error, 0, 1);
        if (!copied)
            return copied;
        Data converted;
        Result<void> inner = ConvertToDataImpl(converted, second->type.GetPointer(), value,
                                               static_cast<const Char*>(place) + 8, depth + 1);
        if (!inner)
            return inner;
        return StoreConverted(converted, second->type.GetPointer(), tuple + TupleOffset(wanted, 1));
    }
    if (type->HasKind(VALUEKIND::DATAPTR))
    {
        if (!wanted->HasKind(VALUEKIND::DATA))
            return Broken("dataType->GetValueKind() & VALUEKIND::DATA", __LINE__);
        // The pointed-to value is copied out under its own type. A pointer to a Data is the
        // exception: its address is reinterpreted as the one-member tuple, whose single member
        // lies at the start, so that the fact that it was a Data is not lost.
        const auto& pair = *static_cast<const DataPtr*>(place);
        const DataTypeImpl* pointed = pair._type.GetPointer();
        if (!pointed || !pointed->HasKind(VALUEKIND::DATA))
            return Data::SetFromPtr(target, ConstDataPtr{pointed, pair._value});
        Result<DataType> tuple = DataTupleType();
        if (!tuple)
            return tuple.GetError();
        return Data::SetFromPtr(target, ConstDataPtr{tuple.GetValue().GetPointer(), pair._value});
    }
    // For a type that is not wanted as reference, the wanted and the actual type must be identical
    // after references and const have been taken off; the value is then copied as it is.
    if (!wanted->HasKind(VALUEKIND::REF_OR_POINTER))
    {
        if (type != wanted)
            return Broken("dataType == type", __LINE__);
        return Data::SetFromPtr(target, ConstDataPtr{wanted, place});
    }
    if (type->HasKind(VALUEKIND::BLOCK | VALUEKIND::STRIDED_BLOCK | VALUEKIND::BASEARRAY))
        return BlockToArray(target, wanted, type, place, depth);
    // The Data holds the pointer itself.
    return Data::SetFromPtr(target, ConstDataPtr{wanted, &place});
}

// The place of a base array of any element type: {elements, count, capacity}.
struct RawBaseArray
{
    Char* data;
    Int count;
    Int capacity;
};

void EmptyRawBaseArray(const DataTypeImpl* element, RawBaseArray& array)
{
    // Elements are destroyed before their memory goes. The words are then set to an empty array,
    // so the place is valid even if the filling that follows runs out of memory.
    if (array.data && array.count > 0)
        element->_destruct(element, array.data, element->_size, array.count);
    HookFree(array.data);
    array = RawBaseArray{nullptr, 0, 0};
}

// Expects an array that is already empty, since the three words are overwritten without freeing
// anything. A count of zero leaves them untouched. The elements are constructed and not left raw,
// because the callers copy or store into live values.
Bool FillRawBaseArray(const DataTypeImpl* element, RawBaseArray& array, Int count)
{
    if (count == 0)
        return true;
    // Keeps the multiplication below in range by limiting the block to 2^40 bytes; for elements of
    // 16 bytes that is 2^36 of them. Elements of size zero skip the division.
    if (element->_size > 0 && count > (Int(1) << 40) / element->_size)
        return false;
    auto* data = static_cast<Char*>(Allocate(count * element->_size, false, __LINE__));
    if (!data)
        return false;
    element->_construct(element, data, element->_size, count);
    array = RawBaseArray{data, count, count};
    return true;
}

Result<void> StoreValue(const DataTypeImpl* type, void* place, Int flags, const DataTypeImpl* source, void* value,
                        BaseArray<Data>& temporaries, Int depth);

// A reference to an array object into a BLOCK, STRIDED_BLOCK or BASEARRAY place.
Result<void> StoreArray(const DataTypeImpl* type, void* place, const DataTypeImpl* source, void* value,
                        BaseArray<Data>& temporaries, Int depth)
{
    const DataTypeImpl* arrayType = source->_elementType.GetPointer();
    if (!arrayType || !arrayType->HasKind(VALUEKIND::ARRAY))
        return Broken(
            "dataType->GetValueKind() & VALUEKIND::REF_OR_POINTER && dataType.GetElementType()->GetValueKind() "
            "& VALUEKIND::ARRAY",
            __LINE__);
    const GenericArrayOperations* arrays = Arrays();
    if (!arrays || !arrays->getBlock)
        return NotImplemented("GetBlock", __LINE__);
    void* array;
    std::memcpy(&array, value, sizeof(array));
    // A null reference is taken as an empty array, so the place receives a count of zero instead
    // of an error.
    Int count = array ? arrays->getCount(array) : 0;
    Block<Char> block = array ? arrays->getBlock(array, 0) : Block<Char>();
    // The elements are addressed as one run of memory below. An array that hands out fewer
    // elements in its first block than it has in total is therefore refused before anything in the
    // place is changed.
    if (block.GetCount() != count)
        return IllegalArgumentErrorWithMessage(
            Here(__LINE__),
            "Currently only the BaseArray implementation of ArrayInterface is supported by MoveFromData.");
    const DataTypeImpl* e = Stripped(type->_elementType.GetPointer());
    const DataTypeImpl* f = Stripped(arrayType->_elementType.GetPointer());
    if (!e || !f)
        return CreateIllegalArgumentError(Here(__LINE__));
    auto* words = static_cast<BlockWords*>(place);
    Char* memory = block.GetFirst();
    // With equal element types a block place is not copied: it ends up pointing into the array's
    // own memory, which must stay alive while the block is used. A base array owns its elements
    // and gets copies instead.
    if (e == f)
    {
        if (type->HasKind(VALUEKIND::BASEARRAY))
        {
            auto& target = *static_cast<RawBaseArray*>(place);
            EmptyRawBaseArray(e, target);
            if (!FillRawBaseArray(e, target, count))
                return OutOfMemory(__LINE__);
            return e->_copyFrom(e, target.data, e->_size, memory, f->_size, count);
        }
    }
    else
    {
        RawBaseArray* converted = nullptr;
        if (type->HasKind(VALUEKIND::BASEARRAY))
        {
            converted = static_cast<RawBaseArray*>(place);
            EmptyRawBaseArray(e, *converted);
        }
        else
        {
            // A block cannot own converted elements, so they are put into a base array held by a
            // Data in temporaries. The caller has to keep that list until it no longer uses the
            // block.
            Result<DataType> baseArray = InstantiateLazyParametricType(g_baseArrayTypeDeclaration, DataType(e));
            if (!baseArray)
                return baseArray.GetError();
            Data* temporary = temporaries.Append();
            if (!temporary)
                return OutOfMemory(__LINE__);
            Result<void> made = Data::Init(*temporary, baseArray.GetValue());
            if (!made)
                return made;
            converted = static_cast<RawBaseArray*>(temporary->GetValueAddress());
        }
        if (!converted || !FillRawBaseArray(e, *converted, count))
            return OutOfMemory(__LINE__);
        for (Int i = 0; i < count; ++i)
        {
            // Source and target advance by their own element sizes. With 16 bytes for e and 8 for
            // f, element 2 is read at offset 16 and written at offset 32. Blocks among the
            // elements lead back into StoreArray and add to the same list of temporaries.
            Result<void> stored =
                StoreValue(e, converted->data + e->_size * i, 0, f, memory + f->_size * i, temporaries, depth + 1);
            if (!stored)
                return stored;
        }
        if (type->HasKind(VALUEKIND::BASEARRAY))
            return OK;
        // From here on the converted memory is described, so f has to follow; otherwise a strided
        // block would receive the stride of the source elements.
        memory = converted->data;
        f = e;
    }
    words->data = memory;
    words->count = count;
    if (type->HasKind(VALUEKIND::STRIDED_BLOCK))
        words->third = f->_size;
    return OK;
}

Result<void> StoreValue(const DataTypeImpl* type, void* place, Int flags, const DataTypeImpl* source, void* value,
                        BaseArray<Data>& temporaries, Int depth)
{
    if (depth >= UNDERLYING_DEPTH_LIMIT)
        return AssertionFailed("depth < limit", __LINE__);
    if (!type)
        return CreateIllegalArgumentError(Here(__LINE__));
    void** pointerPlace = nullptr;
    Bool pointerCase = false;
    const DataTypeImpl* pointerType = nullptr;
    // Follows pointers down to the innermost one. For T** at p this ends with type T, pointerPlace
    // being the pointer that p leads to and place the T it currently points at. Later branches
    // redirect that innermost pointer and do not write through it.
    for (Int steps = 0; type && type->HasKind(VALUEKIND::POINTER) && steps < UNDERLYING_DEPTH_LIMIT; ++steps)
    {
        pointerCase = true;
        pointerType = type;
        pointerPlace = static_cast<void**>(place);
        place = pointerPlace ? *pointerPlace : nullptr;
        type = type->_elementType.GetPointer();
    }
    if (!type)
        return CreateIllegalArgumentError(Here(__LINE__));
    type = Stripped(type);
    // Two things count as null: a Data of the nullptr type, and an empty Data if bit 0 of flags
    // permits it. An empty Data without that bit runs into the argument check behind the null
    // branch.
    Bool nullSource = source == NullptrType() || (!source && (flags & 1));
    if (pointerCase && !pointerPlace)
        return NamingType("Cannot store pointer to type @ to a nullptr.", pointerType->_elementType.GetPointer(), true,
                          __LINE__);
    // Storing null to no place at all is accepted as nothing to do, but only for the nullptr type;
    // an empty Data reports the missing place even if bit 0 is set.
    if (!pointerCase && !place)
    {
        if (source == NullptrType())
            return OK;
        return NamingType("Cannot store object of type @ to a nullptr.", type, true, __LINE__);
    }
    // In the pointer case a temporary value of the type receives what is stored, and the pointer points at it.
    auto temporaryPlace = [&]() -> Result<void*>
    {
        Data* temporary = temporaries.Append();
        if (!temporary)
            return OutOfMemory(__LINE__);
        Result<void> made = Data::Init(*temporary, DataType(type));
        if (!made)
            return made.GetError();
        // If the pointer's target is itself a Data, it must point to the Data object and not to
        // the value within, hence the two addresses.
        void* at = type->HasKind(VALUEKIND::DATA) ? static_cast<void*>(temporary) : temporary->GetValueAddress();
        *pointerPlace = at;
        return at;
    };
    if (nullSource)
    {
        if (pointerCase)
        {
            // With any of the low eight flag bits set, a pointer is given a freshly constructed
            // value instead of null: flags of 1 and an empty source yield a pointer to such a
            // temporary, flags of 0 and a nullptr source yield a null pointer. GetError() is empty
            // after a success, which makes the return value OK.
            if (flags & 0xFF)
                return temporaryPlace().GetError();
            *pointerPlace = nullptr;
            return OK;
        }
        // Other places take null in their own way: references through their copy function, so that
        // an old reference is released properly, a Data by becoming empty, a DataPtr by losing
        // type and value. For all remaining types null is an error.
        if (type->HasKind(VALUEKIND::REF_OR_POINTER))
        {
            const void* none = nullptr;
            return type->_copyFrom(type, place, 0, &none, 0, 1);
        }
        if (type->HasKind(VALUEKIND::DATA))
        {
            Data::Reset(*static_cast<Data*>(place));
            return OK;
        }
        if (type->HasKind(VALUEKIND::DATAPTR))
        {
            auto& pair = *static_cast<DataPtr*>(place);
            pair._type.Reset();
            pair._value = nullptr;
            return OK;
        }
        return NamingType("Can't write null reference to type @.", type, false, __LINE__);
    }
    if (!source || !value)
        return CreateIllegalArgumentError(Here(__LINE__));
    if (type->HasKind(VALUEKIND::RESULT))
    {
        if (pointerCase)
        {
            Result<void*> at = temporaryPlace();
            if (!at)
                return at.GetError();
            place = at.GetValue();
        }
        const DataTypeImpl* element = Stripped(type->_elementType.GetPointer());
        Result<DataType> errorType = ErrorType();
        if (!errorType)
            return errorType.GetError();
        Error error;
        // Reverses the two forms made by DataTypeForDataImpl: the bare error for results without a
        // value, otherwise the tuple with the error as member 0 and the value as member 1.
        if (!element || element->HasKind(VALUEKIND::VOID_TYPE))
        {
            if (source != errorType.GetValue().GetPointer())
                return Broken("dataType == zelvo::GetDataType<Error>()", __LINE__);
            error = *static_cast<const Error*>(value);
        }
        else
        {
            if (!source->HasKind(VALUEKIND::TUPLE))
                return Broken("dataType->GetValueKind() & VALUEKIND::TUPLE", __LINE__);
            const Member* first = TupleMember(source, 0);
            const Member* second = TupleMember(source, 1);
            if (!first || !second)
                return CreateIllegalArgumentError(Here(__LINE__));
            // The value goes in first, 8 bytes behind the start of the result. The error word is
            // set after it has been stored, so a conversion that fails returns without having
            // touched the error of the place.
            Result<void> stored =
                StoreValue(element, static_cast<Char*>(place) + 8, 0, second->type.GetPointer(),
                           static_cast<Char*>(value) + TupleOffset(source, 1), temporaries, depth + 1);
            if (!stored)
                return stored;
            error = *reinterpret_cast<const Error*>(static_cast<Char*>(value) + TupleOffset(source, 0));
        }
        SetResultError(place, error);
        return OK;
    }
    if (type->HasKind(VALUEKIND::DATA))
    {
        if (pointerCase)
        {
            Result<void*> at = temporaryPlace();
            if (!at)
                return at.GetError();
            place = at.GetValue();
        }
        return Data::SetFromPtr(*static_cast<Data*>(place), ConstDataPtr{source, value});
    }
    if (type->HasKind(VALUEKIND::DATAPTR))
    {
        if (pointerCase)
        {
            Result<void*> at = temporaryPlace();
            if (!at)
                return at.GetError();
            place = at.GetValue();
        }
        auto& pair = *static_cast<DataPtr*>(place);
        // The pair becomes a view and copies nothing: for a source Data it refers to the value
        // within that Data, for the one-member tuple to the tuple's memory, read as a Data. The
        // source has to outlive the pair.
        if (source->HasKind(VALUEKIND::DATA))
        {
            const auto& inner = *static_cast<const Data*>(value);
            pair._type = inner.GetType();
            pair._value = inner.GetValueAddress();
            return OK;
        }
        Result<DataType> tuple = DataTupleType();
        if (!tuple)
            return tuple.GetError();
        if (source != tuple.GetValue().GetPointer())
            return Broken("dataType == st", __LINE__);
        Result<DataType> data = DataValueType();
        if (!data)
            return data.GetError();
        pair._type = data.GetValue();
        pair._value = value;
        return OK;
    }
    if (source->HasKind(VALUEKIND::REF_OR_POINTER))
    {
        if (type->HasKind(VALUEKIND::BLOCK | VALUEKIND::STRIDED_BLOCK | VALUEKIND::BASEARRAY))
        {
            if (pointerCase)
            {
                Result<void*> at = temporaryPlace();
                if (!at)
                    return at.GetError();
                place = at.GetValue();
            }
            return StoreArray(type, place, source, value, temporaries, depth);
        }
        const DataTypeImpl* sourceElement = source->_elementType.GetPointer();
        VALUEKIND sourceKind = sourceElement ? sourceElement->_valueKind : VALUEKIND::NONE;
        // Here the source is a reference but the target is the object type itself. Such an object
        // is not copied out of its reference, so this works for a pointer target alone, which
        // receives the address held by the reference. The reference keeps the object alive, the
        // pointer does not.
        if (!type->HasKind(VALUEKIND::STRONG_MASK))
        {
            if ((type->_valueKind & sourceKind) == VALUEKIND::NONE)
                return Broken("(type->GetValueKind() & dataType.GetElementType()->GetValueKind()) != VALUEKIND::NONE",
                              __LINE__);
            if (!pointerCase)
                return NamingType("Can't write object reference to non-pointer type @.", type, false, __LINE__);
            std::memcpy(pointerPlace, value, sizeof(void*));
            return OK;
        }
        // For a strong reference the kinds of the two element types need to overlap in at least
        // one bit; whether the types are related in more detail is not examined here. The
        // reference is then moved by the general step at the end.
        const DataTypeImpl* element = type->_elementType.GetPointer();
        if (!element || (element->_valueKind & sourceKind) == VALUEKIND::NONE)
            return Broken("(type.GetElementType()->GetValueKind() & dataType.GetElementType()->GetValueKind()) != "
                          "VALUEKIND::NONE",
                          __LINE__);
    }
    else if (source != type)
        return Broken("dataType == type", __LINE__);
    // For a pointer the value stays where it is and the pointer is directed at it, so the source
    // Data must live as long as the pointer is used. Otherwise the value is moved out and the
    // source keeps a moved-from one.
    if (pointerCase)
    {
        *pointerPlace = value;
        return OK;
    }
    source->_moveFrom(source, place, 0, value, 0, 1);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The leaking-type list
// ---------------------------------------------------------------------------------------------------------

// Flags of the count word of a made type at shut-down.
constexpr UInt64 LEAKING_MARK = 1;
// Usable as a mark in an entry because records and side nodes are aligned to more than one byte,
// which leaves bit 0 of their addresses clear. It has to be masked off before the entry is used as
// a pointer.
constexpr UIntPtr SIDE_NODE_TAG = 1;

struct LeakingSideNode
{
    DataTypeImpl* type;
    UIntPtr next;
};

// The word that links a listed type on: the link word of its set for made types, none for any other.
void* LinkWordOf(DataTypeImpl& type)
{
    // Null means that the type has no link word and needs a side node. PopLeaking asks again, so
    // the answer for a type must be the same as when it was listed; this is why the record keeps
    // its parametric type until it has been taken off.
    if (const ParametricType* parametric = type._parametricType)
    {
        return parametric->GetInterface().getInstanceData(*parametric, type);
    }
    return GetMadeTypeLinkWord(type);
}

UIntPtr LoadLink(const void* word)
{
    UIntPtr value;
    // Copied bytewise because the link word is part of other instance data and is handed over as
    // an untyped address.
    std::memcpy(&value, word, sizeof(value));
    return value;
}

void StoreLink(void* word, UIntPtr value)
{
    std::memcpy(word, &value, sizeof(value));
}

// Sets a flag of the count word; answers whether it was set before.
Bool SetCountFlag(DataTypeImpl* type, UInt64 flag)
{
    // The flags share a word with the reference count, so they are changed by one atomic
    // operation. A separate load and store could lose a reference taken or given back in between.
    // The previous state tells the caller whether it was the first to set the flag.
    return (std::atomic_ref<UInt64>(*ReferenceCountWordAddress(type)).fetch_or(flag, std::memory_order_acq_rel) &
            flag) != 0;
}

// Clears a flag of the count word; answers whether it was set.
Bool ClearCountFlag(DataTypeImpl* type, UInt64 flag)
{
    return (std::atomic_ref<UInt64>(*ReferenceCountWordAddress(type)).fetch_and(~flag, std::memory_order_acq_rel) &
            flag) != 0;
}

void AddLeaking(DataTypeImpl* type)
{
    // The mark doubles as a guard against listing a type twice, which would close the chain into a
    // ring when the link word is overwritten. DestroyMaps drains its sets twice and so may offer
    // the same type again.
    if (!type || SetCountFlag(type, LEAKING_MARK))
        return;
    if (void* link = LinkWordOf(*type))
    {
        // The old head is stored in the link before the head is replaced. Both are plain writes to
        // an unsynchronised list, so adding and removing must not happen on two threads at once.
        StoreLink(link, g_leakingTypes);
        g_leakingTypes = reinterpret_cast<UIntPtr>(type);
        return;
    }
    SourceLocation location = Here(__LINE__);
    auto* node = static_cast<LeakingSideNode*>(HookAlloc(Int(sizeof(LeakingSideNode)), false, &location));
    if (!node)
    {
        // Not listed: the type stays as it is.
        ClearCountFlag(type, LEAKING_MARK);
        return;
    }
    node->type = type;
    node->next = g_leakingTypes;
    g_leakingTypes = reinterpret_cast<UIntPtr>(node) | SIDE_NODE_TAG;
}

// Takes the first entry off the list: its type, the list going on behind it (read before anything changes).
DataTypeImpl* PopLeaking()
{
    UIntPtr entry = g_leakingTypes;
    if (!entry)
        return nullptr;
    if (entry & SIDE_NODE_TAG)
    {
        // The successor has to be read before the node is freed. The leaking mark of the type
        // stays set in both branches; PrivateHandleUnreferencedType needs it to recognise a type
        // that is to be reset.
        auto* node = reinterpret_cast<LeakingSideNode*>(entry & ~SIDE_NODE_TAG);
        DataTypeImpl* type = node->type;
        g_leakingTypes = node->next;
        HookFree(node);
        return type;
    }
    auto* type = reinterpret_cast<DataTypeImpl*>(entry);
    void* link = LinkWordOf(*type);
    g_leakingTypes = link ? LoadLink(link) : 0;
    if (link)
        StoreLink(link, 0);
    return type;
}

Bool IsReportedName(const Id& id)
{
    // Types that have lost their name, or still bear the placeholder id, would give a meaningless
    // line and are left out of the printout.
    if (id.IsEmpty() || !id.GetText() || !*id.GetText())
        return false;
    return !Id::IsEqual(id, UNINITIALIZED_TYPE_ID);
}

void ReportLeak(DataTypeImpl* type)
{
    if (g_showDataTypeLeaks && IsReportedName(type->_id))
    {
        std::printf("Leaking type %s\n", type->_id.GetText());
        std::fflush(stdout);
    }
    // Done for every listed type, printed or not, and before the second pass, which resets the
    // contents of the records.
    DataTypeImpl::FreeDefaultValue(*type);
}

// The last pass over a leaking type: a record nobody holds any more is freed; one that is still referenced stays
// (reset) and is freed by its last release.
void FreeLeaked(DataTypeImpl* type)
{
    // Below REFERENCE_ONE the count word holds nothing but flags, so no reference is left and the
    // memory can go. Otherwise freeing it would leave the remaining holders with a dangling
    // pointer, and the record is marked for its last release instead.
    if (ReferenceCountWord(type) < REFERENCE_ONE)
        HookFree(type);
    else
        DataTypeImpl::MarkFreeOnLastRelease(*type);
}

void SetUninitializedRecord(DataTypeImpl& type)
{
    // Constructs over the record without destroying what was there, so the caller must have done
    // that already, as the call of DestructStatic before it does. The placeholder id then keeps
    // the record out of the report.
    new (&type) DataTypeImpl{};
    type._id = UNINITIALIZED_TYPE_ID;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The implementation
// ---------------------------------------------------------------------------------------------------------

struct DataTypeLibImpl
{
    // ---- Fixed types

    static const DataType& GetDataTypeType() { return GetSpecialDataType(SPECIAL_DATATYPE::DATATYPE); }
    static const DataType& GetVoidType() { return GetSpecialDataType(SPECIAL_DATATYPE::VOID); }
    static const DataType& GetNullptrType() { return GetSpecialDataType(SPECIAL_DATATYPE::NULLPTR); }
    static const DataType& GetGenericType() { return GetSpecialDataType(SPECIAL_DATATYPE::GENERIC); }
    static const DataType& GetGenericArithmeticType()
    {
        return GetSpecialDataType(SPECIAL_DATATYPE::GENERIC_ARITHMETIC);
    }
    static const DataType& GetParametricTypeType() { return GetSpecialDataType(SPECIAL_DATATYPE::PARAMETRIC_TYPE); }
    static const DataType& GetComponentDescriptorType()
    {
        return GetSpecialDataType(SPECIAL_DATATYPE::COMPONENT_DESCRIPTOR);
    }
    static const DataType& GetEllipsisType() { return GetSpecialDataType(SPECIAL_DATATYPE::ELLIPSIS); }
    static const DataType& GetInvalidType() { return InvalidTypeHandle(); }
    static const DataType& PrivateGetPrimaryDataTypeType()
    {
        return GetSpecialDataType(SPECIAL_DATATYPE::PRIMARY_DATATYPE);
    }

    // ---- Operations that later parts of the type system provide

    // ---- Type relations, substitution and reference types

    static Result<DataType> Substitute(const DataType& type, const TypeSubstitution& function)
    {
        return SubstituteImpl(type, function, 0);
    }
    static Result<DataType> GetRuntimeDataType(const DataType& type)
    {
        return SubstituteImpl(type, RuntimeSubstitutionDelegate(), 0);
    }
    static Result<DataType> GetReferenceType(const DataType& type, Int code) { return ReferenceTypeOf(type, code); }
    static Result<DataType> GetDataTypeForData(const DataType& type) { return DataTypeForDataImpl(type, 0); }
    static Bool PrivateIsBaseOfOrSame(const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
    {
        return IsBaseOfOrSameImpl(a, b, flags);
    }

    // ---- Unreferenced and leaking types

    static void PrivateHandleUnreferencedType(DataTypeImpl* record)
    {
        if (!record)
            return;
        // Once the object system has stopped, a record is left alone, because the sets and
        // services used below belong to a running system.
        if (GetObjectSystemState() == Int32(OBJECT_SYSTEM_STATE::STOPPED))
            return;
        const ParametricType* parametric = record->_parametricType;
        // Types with a parametric type, enumerations and delegates live in sets and can be handed
        // out again, so losing the last reference normally does not destroy them. The branches
        // inside handle the leaking types of the shut-down and the one kind that is freed at once.
        if (parametric || record->HasKind(VALUEKIND::ENUM | VALUEKIND::DELEGATE))
        {
            const ParametricTypeInterface* operations = parametric ? &parametric->GetInterface() : nullptr;
            // Clearing the mark while testing it makes the reset happen once: a later call for the
            // same record finds no mark and does not take this branch.
            if (ClearCountFlag(record, LEAKING_MARK))
            {
                VALUEKIND kind = record->_valueKind;
                UInt32 flags = record->GetFlags() & ~DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE;
                // The content is given up in one of three ways: by the parametric type's own
                // initInstance, by ResetMadeTypeContent for enumerations and delegates, or by
                // destroying the record and writing an uninitialised one over it.
                if (operations && operations->initInstance)
                    operations->initInstance(*parametric, *record);
                else if (parametric || !ResetMadeTypeContent(*record))
                {
                    DataTypeImpl::DestructStatic(*record);
                    SetUninitializedRecord(*record);
                }
                // Kind, parametric type and flags survive the reset, since a later last release
                // arrives in this function again and chooses its branch by them. The flag for an
                // owned default value is left out; in the report ReportLeak has already freed that
                // value.
                record->_valueKind = kind;
                record->_parametricType = parametric;
                record->_flags = flags;
                return;
            }
            if (parametric && record->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER))
            {
                if (operations && operations->initInstance)
                    operations->initInstance(*parametric, *record);
                HookFree(record);
            }
            // Otherwise the type stays in its set and is handed out again.
            return;
        }
        if (record->HasKind(VALUEKIND::VIRTUAL_INTERFACE) && !record->HasKind(VALUEKIND::CONST_QUALIFIED))
        {
            // Weak references may still point to an interface type that nobody holds. The record
            // is destroyed only when all of them could be cleared; on a negative answer it remains
            // as it is.
            if (WeakRefServices::ClearAllWeakReferences(record))
            {
                DataTypeImpl::DestructStatic(*record);
                HookFree(record);
            }
            return;
        }
        // All other records are reset in place and their memory is not freed here.
        DataTypeImpl::Reset(*record);
    }

    static void AddLeakingInstantiatedType(DataTypeImpl* type) { AddLeaking(type); }

    using TypeList = BaseArray<DataTypeImpl*, 16, BASEARRAYFLAGS::NONE, ObjectSystemAllocator>;

    // The lazily made instances of the parametric sets, before the sets are emptied: a lazy record holds each,
    // made static, so that its count (frozen from then on) never comes back. The records let go (the next start
    // makes the types again) and the types give up what they hold, so that their sets free what nothing else
    // holds; the types themselves are what taken lists, for UnlistLazilyMadeTypes.
    static void ReleaseLazilyMadeTypes(TypeList& taken)
    {
        ForEachRegisteredModule(
            [](ModuleInfo& module, void* data) -> Bool
            {
                TypeList& list = *static_cast<TypeList*>(data);
                for (LazyDataTypeRecord* record =
                         std::atomic_ref<LazyDataTypeRecord*>(module._lazyDataTypeHead).load(std::memory_order_acquire);
                     record; record = LazyDataTypeRecord::Next(*record))
                {
                    auto* type = const_cast<DataTypeImpl*>(record->_type.GetPointer());
                    // Takes just types that the lazy record has really made, that are static and
                    // that belong to a parametric type. Everything else stays in its record.
                    if (!record->IsMade() || !type || !type->IsStatic() || !type->_parametricType)
                        continue;
                    // Without room it stays made, as before.
                    if (!list.Append(type))
                        return false;
                    // The type is in the list by now, so disconnecting the handle loses nothing.
                    // The state goes to EMPTY last and with release order: whoever sees EMPTY and
                    // makes the type anew also sees the handle given up.
                    static_cast<void>(record->_type.Disconnect());
                    std::atomic_ref<UInt32>(record->_state).store(LazyDataTypeRecord::EMPTY, std::memory_order_release);
                }
                return true;
            },
            &taken);
        // Static types point at each other without counting: their releases among each other are skipped, so no
        // type of the list goes before the sets are emptied.
        for (DataTypeImpl* type : taken)
            DataTypeImpl::DestructStatic(*type);
    }

    // After the sets are emptied, which listed the taken types as leaking (their counts): they lose count and
    // mark, so that the report's passes neither name (they have no id any more) nor renew them, and free them.
    static void UnlistLazilyMadeTypes(TypeList& taken)
    {
        for (DataTypeImpl* type : taken)
        {
            // Types without the mark are passed over. The mask keeps the bits below REFERENCE_ONE
            // except bit 0, so a word with several references, the mark and some other flag
            // retains that other flag alone. FreeLeaked then finds it below REFERENCE_ONE and
            // frees the record.
            if (ReferenceCountWord(type) & LEAKING_MARK)
                std::atomic_ref<UInt64>(*ReferenceCountWordAddress(type))
                    .fetch_and(REFERENCE_ONE - 1 - LEAKING_MARK, std::memory_order_acq_rel);
        }
        // The list is emptied before the report, which frees the records it points to.
        taken.Reset();
    }

    // The three passes of the leak report over the listed types; the list is empty afterwards.
    static void ReportLeakingTypes()
    {
        BaseArray<DataTypeImpl*> types;
        // The whole list is taken off before any type is reset, because the link words lie in the
        // instance data that the reset gives up.
        while (DataTypeImpl* type = PopLeaking())
        {
            if (types.Append(type))
                continue;
            // No room to remember it: this one goes through all passes at once.
            ReportLeak(type);
            PrivateHandleUnreferencedType(type);
            FreeLeaked(type);
        }
        // The passes run over all types one after the other because leaking types may hold each
        // other. If A holds B, resetting A in the second pass releases B, and the third pass can
        // free B even if B stands before A in the list. Doing everything for B first would find it
        // still referenced.
        for (DataTypeImpl* type : types)
            ReportLeak(type);
        for (DataTypeImpl* type : types)
            PrivateHandleUnreferencedType(type);
        for (DataTypeImpl* type : types)
            FreeLeaked(type);
    }

    // A bundle (also behind const qualifiers) hands out its own member order array, a container that of its
    // generic container; a generic container with members has no generic container and answers its own.
    static const void* GetMemberOrder(const DataType& type)
    {
        if (type && type->HasKind(VALUEKIND::BUNDLE))
        {
            const DataTypeImpl* bundle = type.GetPointer();
            while (bundle->HasKind(VALUEKIND::CONST_QUALIFIED) && bundle->_underlyingType)
                bundle = bundle->_underlyingType.GetPointer();
            // The address points into the type's own record, so it is valid as long as the type
            // is. It is the record behind all const qualifiers that counts, since that is the one
            // with the bundle's data.
            return &TupleRecord::MembersOf(*bundle);
        }
        const DataTypeImpl* container = type ? BaseContainerOf(type.GetPointer()) : nullptr;
        if (container && IsContainerRecord(*container))
        {
            const ContainerData& data = ContainerRecord::DataOf(*container);
            const DataTypeImpl* generic = data._genericContainer.GetPointer();
            return generic ? &ContainerRecord::DataOf(*generic)._memberOrder : &data._memberOrder;
        }
        // An empty type, or one that is neither bundle nor container, ends here. The function has
        // no error to return, so the stop output reports it and the caller gets null.
        StopNotImplemented("GetMemberOrder", __LINE__);
        return nullptr;
    }
    // ---- Delegate, enumeration and interface types, made by their own units

    static Result<DataType> GetDelegateType(const DataType& returnType, Block<const DataType> parameterTypes,
                                            const void* invoker, UInt64 userWord)
    {
        return GetDelegateTypeImpl(returnType, parameterTypes, invoker, userWord);
    }
    static Result<DataType> GetDelegateTypeFromResults(const Result<DataType>& returnType,
                                                       Block<const Result<DataType>> parameterTypes,
                                                       const void* invoker, UInt64 userWord)
    {
        return GetDelegateTypeFromResultsImpl(returnType, parameterTypes, invoker, userWord);
    }
    static Result<void> InvokeDelegate(const DataType& type, const void* delegate, void* result,
                                       Block<void* const> arguments)
    {
        return InvokeDelegateImpl(type, delegate, result, arguments);
    }
    static Result<void*> CreateDelegate(const DataType& type, const void* callable)
    {
        return CreateDelegateImpl(type, callable);
    }
    static const DataType& GetDelegateReturnType(const DataType& type) { return GetDelegateReturnTypeImpl(type); }
    static Block<const DataType> GetDelegateParameterTypes(const DataType& type)
    {
        return GetDelegateParameterTypesImpl(type);
    }
    static Result<DataType> GetEnumType(const DataType& underlying, Block<const IdDataPair> enumerators)
    {
        return GetEnumTypeImpl(underlying, enumerators);
    }
    static Block<const IdDataPair> GetEnumerators(const DataType& type) { return GetEnumeratorsImpl(type); }
    static Result<void> RegisterEnumType(DataTypeImpl& record, const Id& id, Int size, Bool isSigned, Bool isFlags,
                                         const void* values, const Char* names)
    {
        return RegisterEnumTypeImpl(record, id, size, isSigned, isFlags, values, names);
    }
    static Result<DataType> GetDataTypeOfInterfaces(Block<const EntityBase* const> interfaces)
    {
        return GetDataTypeOfInterfacesImpl(interfaces);
    }
    static ParsedMember ParseMember(const Char* text) { return PrivateParseMember(text); }
    static ParsedInt ParseInt(const Char* text) { return PrivateParseInt(text); }
    // Carries a static container's members over to a runtime container's. Derived containers stand for their
    // base container; everything else is refused before any container data is read.
    static Result<const MemberMap*> GetMemberMapOfTypes(const DataType& staticType, const DataType& runtimeType)
    {
        if (!staticType || !runtimeType)
            return Broken("staticType && runtimeType", __LINE__);
        const DataTypeImpl* s = BaseContainerOf(staticType.GetPointer());
        const DataTypeImpl* r = BaseContainerOf(runtimeType.GetPointer());
        if (!IsPlainContainer(s) || !IsPlainContainer(r))
            return Broken("(staticType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER && "
                          "(runtimeType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER",
                          __LINE__);
        // The container data may be read only after IsContainerRecord has confirmed that the
        // record has any. A container without a generic container leaves the pointer null and is
        // refused below.
        const DataTypeImpl* sg =
            IsContainerRecord(*s) ? ContainerRecord::DataOf(*s)._genericContainer.GetPointer() : nullptr;
        const DataTypeImpl* rg =
            IsContainerRecord(*r) ? ContainerRecord::DataOf(*r)._genericContainer.GetPointer() : nullptr;
        if (!sg || !rg)
            return Broken("s && r", __LINE__);
        // The const is cast away because the generic container of the runtime type keeps the cache
        // of member maps in its own record and creates it on first use.
        ContainerData& target = ContainerRecord::DataOf(*const_cast<DataTypeImpl*>(rg));
        // Two instances of the same generic container have their members in the same places, so
        // the container's own map answers without a cache lookup. Otherwise the map is searched,
        // or made, in the cache of the runtime side under the static side as key.
        if (sg == rg)
            return target._memberMap;
        Result<::zelvo::MemberMapCache*> cache = GetOrCreateMemberMapCache(target._memberMapCache);
        if (!cache)
            return cache.GetError();
        return FindOrAddMemberMap(*cache.GetValue(), sg, MembersOfType(sg), MembersOfType(rg), r);
    }
    static Block<const Member> MembersOfType(const DataTypeImpl* type)
    {
        const TypeArguments* arguments = type->GetTypeArguments();
        return arguments ? arguments->GetMemberBlock() : Block<const Member>();
    }
    static const DataTypeImpl* BaseContainerOf(const DataTypeImpl* type)
    {
        // Goes one step from a derived container to its base and leaves every other type as it is,
        // so the result is not null for a valid argument. The type must not be null.
        if (type->HasKind(VALUEKIND::EMPTY_CONTAINER | VALUEKIND::STATIC_ARRAY_CONTAINER | VALUEKIND::ARRAY) &&
            type->_auxiliaryType)
            return type->_auxiliaryType.GetPointer();
        return type;
    }
    static Bool IsPlainContainer(const DataTypeImpl* type)
    {
        // The whole code under the mask is compared, not a single bit, because the container kinds
        // are codes sharing that mask and a more special one may contain the bits of the plain
        // one.
        return (type->_valueKind & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER;
    }
    // ---- Data conversion and moves

    static Result<void> ConvertToData(Data& target, const DataType& wanted, const DataType& type, const void* place)
    {
        return ConvertToDataImpl(target, wanted.GetPointer(), type.GetPointer(), place, 0);
    }
    static Result<void> MoveFromData(const DataType& type, void* place, Int flags, Data& source,
                                     BaseArray<Data>& temporaries)
    {
        const DataTypeImpl* sourceType = source.GetType().GetPointer();
        // An empty Data is accepted as null only if bit 0 of flags is set; StoreValue interprets
        // the same bit. With flags of 0 an empty source is reported here, before the place is
        // looked at.
        if (!sourceType && !(flags & 1))
            return Broken("data.GetType() || (flags & 1)", __LINE__);
        return StoreValue(type.GetPointer(), place, flags, sourceType, source.GetValueAddress(), temporaries, 0);
    }

    // ---- Lookup by id

    static ParsedDataType ParseDataType(const Char* text) { return PrivateParseDataType(text); }

    // Successes and malformed ids are cached for the library's life (the same error object comes back); an id
    // that names no registered type is not, so that a type registered later is found.
    static Result<DataType> GetDataType(const Id& id)
    {
        if (id.IsEmpty())
            return IllegalArgumentErrorWithMessage(Here(__LINE__), "GetDataType called with empty identifier.");
        // The hash is computed once and used both for the search and for the insertion below,
        // which depends on the id's text being the same in id and key.
        UInt64 hash = id.GetHashCode();
        if (const auto* node = g_identifiers.FindHashed(id, hash))
            return OutcomeOf(node->GetValue());

        ParsedDataType parsed = DataTypeLib::ParseDataType(id.GetText());
        IdentifierOutcome outcome;
        // Errors come in two sorts. Those that may disappear later are returned without being
        // stored, so the next call parses again; the others depend on the text alone and can be
        // kept.
        if (parsed.error)
        {
            // Nor are failures that pass: a type registered later, memory that was short, a parametric type
            // not bound yet (its preallocated null-return error).
            if (IsUnregisteredDataTypeError(parsed.error) || IsFallbackError(parsed.error) ||
                GetErrorKind(parsed.error) == CORE_ERROR::OUT_OF_MEMORY)
                return parsed.error;
            outcome.error = std::move(parsed.error);
        }
        else if (parsed.end == id.GetText() + id.GetLength())
        {
            // The parser reached the end without an error but also without a type. This is passed
            // on as an empty type and not cached.
            if (!parsed.type)
                return DataType();
            outcome.type = std::move(parsed.type);
        }
        else
            outcome.error = ExtraCharactersError(id);

        // The cache outlives the caller's text: a key that does not own its text gets an owned copy, of which
        // the node takes a reference.
        Id key = id;
        // An id that already owns its text is used as key directly. For the others the copy is
        // made just here, after the parsing, so lookups that hit or fail for a passing reason do
        // not pay for it.
        if (!id.IsOwned() && !Id::Init(key, id.GetText(), id.GetLength(), true))
            return OutOfMemory(__LINE__);
        Bool created;
        auto* node = g_identifiers.InsertEntryWith(key, hash, created,
                                                   [&](IdentifierOutcome& value)
                                                   {
                                                       value = std::move(outcome);
                                                       return true;
                                                   });
        // Gives up the local reference to the copied text whether or not the insertion worked; an
        // inserted node has taken its own by then. Doing this after the null test would leak the
        // text when no node could be made.
        if (!id.IsOwned())
            Id::ReleaseText(key);
        if (!node)
            return OutOfMemory(__LINE__);
        // Answers from the node and not from outcome, which has been moved away or, if another
        // thread was faster, has not been used at all. In that way all callers see the entry that
        // won.
        return OutcomeOf(node->GetValue());
    }

    static const Id& GetNumberedId(Int index)
    {
        // Valid indices run from 0 to 9999. Others are reported through the stop output and get a
        // reference to one shared empty id, so the caller always receives something it can read.
        if (index < 0 || index >= NUMBERED_ID_COUNT)
        {
            Char text[128];
            sprintf_safe(text, Int(sizeof(text)), "Numbered id %lld is outside 0..%lld.", static_cast<long long>(index),
                         static_cast<long long>(NUMBERED_ID_COUNT - 1));
            OutputStop(text, __LINE__, __FILE__);
            return g_noNumberedId;
        }
        return g_numberedIds[index];
    }

    // ---- Member maps

    static Result<const MemberMap*> GetMemberMap(Block<const Int> indices)
    {
        Int count = indices.GetCount();
        if (count < 0 || (count > 0 && !indices.GetFirst()))
            return IllegalArgumentCondition(Here(__LINE__), "indices");
        UInt64 hash = HashIndices(indices);
        if (const auto* node = g_memberMaps.FindHashed(indices, hash))
            return node->GetKey().Get();
        // Keeps the size computation in range: 2^58 indices of 8 bytes are 2^61 bytes, which still
        // fits a signed 64-bit size together with the header.
        if (count > (Int(1) << 58))
            return OutOfMemory(__LINE__);
        auto* map = static_cast<MemberMap*>(Allocate(MemberMap::SizeFor(count), false, __LINE__));
        if (!map)
            return OutOfMemory(__LINE__);
        // Header and indices share one block, which is not cleared on allocation. Count, indices
        // and reference word must therefore all be written before the map is put into the cache,
        // where other threads can see it at once.
        map->_count = count;
        if (count > 0)
            std::memcpy(const_cast<Int*>(map->GetIndices()), indices.GetFirst(), size_t(count) * sizeof(Int));
        SetReferenceCountWord(map, REFERENCE_ONE);
        Bool created;
        // A lost race destroys the new node, and with it the new map.
        auto* node = g_memberMaps.InsertEntry(MemberMapReference(map), hash, created);
        // Without a node the temporary reference has already released the new map, so nothing is
        // left to free.
        if (!node)
            return OutOfMemory(__LINE__);
        // The node's map has to be returned and not the local pointer: after a lost race the local
        // map is gone and the node holds the equal map of the other thread.
        return node->GetKey().Get();
    }

    static Result<const MemberMap*> GetIdentityMemberMap(Int count)
    {
        UInt64 hash = PointerHash(UInt64(count));
        if (const auto* node = g_identityMaps.FindHashed(count, hash))
            return node->GetValue();
        // The range is tested after the lookup, which costs nothing in the common case and does no
        // harm, since a negative count never gets into the cache. It is answered with the
        // out-of-memory error, like a count that is too large.
        if (count < 0 || count > (Int(1) << 58))
            return OutOfMemory(__LINE__);
        Int* indices = static_cast<Int*>(Allocate(count * Int(sizeof(Int)), false, __LINE__));
        if (!indices)
            return OutOfMemory(__LINE__);
        for (Int i = 0; i < count; ++i)
            indices[i] = i;
        // The index list {0, 1, ..., count - 1} is just a template; GetMemberMap copies it or
        // finds an equal map. It is therefore freed before the result is examined, which covers
        // the failure as well.
        Result<const MemberMap*> map = GetMemberMap(Block<const Int>(indices, count));
        HookFree(indices);
        if (!map)
            return map;
        return CacheMemberMap(g_identityMaps, count, hash, map.GetValue());
    }

    static Result<const MemberMap*> ConcatMemberMap(const MemberMap* first, const MemberMap* second)
    {
        if (!first || !second)
            return CreateNullptrError(Here(__LINE__));
        MemberMapPair key{first, second};
        UInt64 hash = MemberMapPairCompare::GetHashCode(key);
        if (const auto* node = g_concatenations.FindHashed(key, hash))
            return node->GetValue();
        // The result has as many entries as second, and entry i is first[second[i]]. With first =
        // {4, 7, 9} and second = {2, 0} it is {9, 4}. Up to 16 entries are built on the stack,
        // longer lists on the heap.
        Int count = second->_count;
        Int inlineIndices[16];
        Int* indices = inlineIndices;
        if (count > Int(sizeof(inlineIndices) / sizeof(Int)))
        {
            indices = static_cast<Int*>(Allocate(count * Int(sizeof(Int)), false, __LINE__));
            if (!indices)
                return OutOfMemory(__LINE__);
        }
        Result<const MemberMap*> map = Error();
        Bool inRange = true;
        for (Int i = 0; i < count; ++i)
        {
            Int m = (*second)[i];
            // One unsigned comparison covers both ends of the range: a negative index such as -1
            // becomes a huge number and fails like one past the end. Nothing is stored in the
            // cache in that case.
            if (UInt(m) >= UInt(first->_count))
            {
                inRange = false;
                break;
            }
            indices[i] = (*first)[m];
        }
        if (inRange)
            map = GetMemberMap(Block<const Int>(indices, count));
        else
            map = IllegalArgumentCondition(Here(__LINE__), "UInt(m) < UInt(first->count)");
        // Freed before the result is examined, so that an index out of range and a failed
        // GetMemberMap do not leave the heap list behind.
        if (indices != inlineIndices)
            HookFree(indices);
        if (!map)
            return map;
        return CacheMemberMap(g_concatenations, key, hash, map.GetValue());
    }

    // ---- Tuples and type arguments

    static const void* GetTupleMemberOffsets(const DataType& type)
    {
        const DataTypeImpl* tuple = type.GetPointer();
        for (Int depth = 0; tuple && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
        {
            // Looks for the first type in the chain that is a tuple and not a const qualifier,
            // since the offsets stand directly behind that tuple's record. A chain without a tuple
            // gives null.
            if (!tuple->HasKind(VALUEKIND::CONST_QUALIFIED) && tuple->HasKind(VALUEKIND::TUPLE_MASK))
                return tuple + 1;
            tuple = tuple->_underlyingType.GetPointer();
        }
        return nullptr;
    }

    static Result<TypeArguments*> CreateTypeArguments(Int count)
    {
        if (count < 0)
            return IllegalArgumentCondition(Here(__LINE__), "count >= 0");
        if (count > (Int(1) << 54))
            return OutOfMemory(__LINE__);
        // The record and its members share one allocation. It is asked for cleared, and then
        // record and members are constructed in it, so each member starts with an empty type and
        // name.
        auto* arguments = static_cast<TypeArguments*>(Allocate(TypeArguments::SizeFor(count), true, __LINE__));
        if (!arguments)
            return OutOfMemory(__LINE__);
        new (arguments) TypeArguments{};
        arguments->_count = count;
        Member* members = arguments->GetMembers();
        for (Int i = 0; i < count; ++i)
            new (&members[i]) Member();
        // The caller receives the single reference and has to give it back with
        // ReleaseTypeArguments, as CreateTypeArgumentsFromMembers does when it fails. The index
        // tables are still empty here; FinalizeTypeArguments builds them once the members are set.
        SetReferenceCountWord(arguments, REFERENCE_ONE);
        return arguments;
    }

    static Result<TypeArguments*> CreateTypeArgumentsFromMembers(Block<const Member> members)
    {
        if (members.GetCount() > 0 && !members.GetFirst())
            return CreateNullptrError(Here(__LINE__));
        Result<TypeArguments*> made = CreateTypeArguments(members.GetCount());
        if (!made)
            return made;
        TypeArguments* arguments = made.GetValue();
        Member* target = arguments->GetMembers();
        for (Int i = 0; i < members.GetCount(); ++i)
            target[i] = members[i];
        if (!FinalizeTypeArguments(arguments))
        {
            // The record is complete enough to be released in the normal way even though its
            // tables are not, and the caller sees just the error.
            ReleaseTypeArguments(arguments);
            return OutOfMemory(__LINE__);
        }
        return arguments;
    }

    // The member start table (count + 1 entries) and the flattened member list: a container member contributes one
    // pair per flattened member of its own type, any other member one pair with -1.
    static Bool FinalizeTypeArguments(TypeArguments* arguments)
    {
        if (!arguments || arguments->_count < 0)
            return false;
        TypeArgumentIndexTable& starts = arguments->_tables[TYPE_ARGUMENT_MEMBER_STARTS];
        TypeArgumentIndexTable& flattened = arguments->_tables[TYPE_ARGUMENT_FLATTENED];
        // A record can be finalised once: entries that are already there would be doubled. A
        // record without members never gets flattened entries, so for it a repeated call passes
        // and gives the same tables.
        if (flattened._count > 0)
            return false;
        Int count = arguments->_count;
        if (!Reserve(starts, count + 1))
            return false;
        for (Int i = starts._count; i <= count; ++i)
            starts._data[i] = 0;
        starts._count = count + 1;
        const Member* members = arguments->GetMembers();
        for (Int i = 0; i < count; ++i)
        {
            // Take three members, the middle one a container with two flattened members of its
            // own. The start table becomes {0, 1, 3, 4} and the flattened list (0, -1), (1, 0),
            // (1, 1), (2, -1). A container without members contributes nothing, and its start
            // equals the next one.
            starts._data[i] = UInt64(flattened._count);
            const DataTypeImpl* type = members[i].type.GetPointer();
            const TypeArguments* own =
                type && type->HasKind(VALUEKIND::CONTAINER_OR_REF) ? type->GetTypeArguments() : nullptr;
            if (own)
            {
                // The second number of a pair is an index into the member type's own flattened
                // list. Nested containers are thus already resolved one level down, provided the
                // member's type was finalised before this record.
                Int inner = own->_tables[TYPE_ARGUMENT_FLATTENED]._count;
                if (!Grow(flattened, inner))
                    return false;
                for (Int j = 0; j < inner; ++j)
                    flattened._data[flattened._count++] = Pair(i, j);
            }
            else
            {
                if (!Grow(flattened, 1))
                    return false;
                flattened._data[flattened._count++] = Pair(i, -1);
            }
        }
        // The additional last entry closes the table: the share of member i is always starts[i +
        // 1] - starts[i], with no special case for the last member.
        starts._data[count] = UInt64(flattened._count);
        return true;
    }

    // ---- Named tuples

    static Int PrivateGetNamedTupleMembers(ModuleInfo& module, NamedTupleMemberRecord& record, NamedTupleFillFn fill)
    {
        std::atomic_ref<UInt64> state(record._state);
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &record};
        for (;;)
        {
            // The record goes from EMPTY through FILLING to FILLED, and the thread that wins the
            // exchange does the work while the others wait. A fill function must not ask for the
            // same record again: its thread would wait here for itself.
            UInt64 current = state.load(std::memory_order_acquire);
            if (current == NamedTupleMemberRecord::FILLED)
                return 2;
            if (current == NamedTupleMemberRecord::EMPTY &&
                state.compare_exchange_strong(current, NamedTupleMemberRecord::FILLING, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                break;
            if (current == NamedTupleMemberRecord::FILLING)
                PrivateSpinBackoff(&wait);
        }
        Member* storage = record.GetStorage();
        // The fill function writes into the record's own storage and returns the number of
        // members. Without a function, or with a negative answer, the record counts as filled with
        // no members.
        Int count = fill ? fill(storage, record) : 0;
        record._members = storage;
        record._count = count > 0 ? count : 0;

        // Puts the record on its module's list, where ReleaseNamedTupleMembers finds it at
        // shut-down. A failed exchange refreshes first, so the link is written anew on each
        // attempt.
        std::atomic_ref<NamedTupleMemberRecord*> head(module._namedTupleMemberHead);
        NamedTupleMemberRecord* first = head.load(std::memory_order_relaxed);
        do
            record._next = first;
        while (!head.compare_exchange_weak(first, &record, std::memory_order_release, std::memory_order_relaxed));

        // Both types are made before the state becomes FILLED, so a reader that sees FILLED with
        // acquire order sees members and types complete. A type that could not be made stays
        // empty, and the record is marked filled all the same.
        MakeNamedTupleType(g_tupleParametricTypeDeclaration, record, record._tupleType);
        MakeNamedTupleType(g_containerParametricTypeDeclaration, record, record._containerType);
        state.store(NamedTupleMemberRecord::FILLED, std::memory_order_release);
        return 2;
    }

    // ---- Start and free

    static Result<void> Start(ImplementationDefinition&)
    {
        // A start that fails is not logged, so the stop does not free it: it undoes its own steps.
        auto fail = [](Error error) -> Result<void>
        {
            // Undoes the steps in the order needed for owning: the ids before their buffer, the
            // caches with bare pointers before g_memberMaps. It may run after any step, since
            // resetting caches that are still empty changes nothing.
            FreeNumberedIds();
            g_identifiers.Reset();
            g_concatenations.Reset();
            g_identityMaps.Reset();
            g_memberMaps.Reset();
            return error;
        };
        if (!SizeTable(g_memberMaps, 1024) || !SizeTable(g_identityMaps, 1024) || !SizeTable(g_concatenations, 1024))
            return fail(OutOfMemory(__LINE__));
        // g_identityMaps gets its entries through the normal function, so the same 100 maps also
        // stand in g_memberMaps, where GetMemberMap finds them for an equal index list.
        for (Int count = 0; count < IDENTITY_MAPS_AT_START; ++count)
        {
            Result<const MemberMap*> map = GetIdentityMemberMap(count);
            if (!map)
                return fail(map.GetError());
        }
        if (!SizeTable(g_identifiers, 1024))
            return fail(OutOfMemory(__LINE__));
        if (!MakeNumberedIds())
            return fail(OutOfMemory(__LINE__));
        RestoreSpecialDataTypes();
        // The hooks are taken over after all steps that can fail, which is why the failure path
        // above does not need to put them back.
        TakeOverTypeHooks(true);
        SwapHook(g_objectSystemHooks.freeTypeCache, &ObjectSystemHookDefaults::FreeTypeCache, &PrivateFreeTypeCache);
        return OK;
    }

    static void Free(ImplementationDefinition&)
    {
        // From here on the type core answers by itself again, so nothing refills the caches emptied below.
        TakeOverTypeHooks(false);
        ReleaseDeclarationObjects();
        TypeList lazilyMade;
        // Has to happen before the parametric sets are emptied on the next line, as the sets are
        // to free what these types held. The list filled here is needed again in
        // UnlistLazilyMadeTypes, once the sets have marked the remaining types.
        ReleaseLazilyMadeTypes(lazilyMade);
        g_dataTypeLibHooks.resetParametricTypeSets.load(std::memory_order_acquire)();
        ReleaseNamedTupleMembers();
        MoveInterfaceTypesToTypeCache();
        DestroyMaps();
        // Stands between the maps, which still add to the leaking list, and the report, which
        // empties it. Run after the report it would touch records already freed.
        UnlistLazilyMadeTypes(lazilyMade);
        ReportLeakingTypes();
        // The error a stored Result of this thread points at goes with the object system.
        ResetResultError();
    }

    // Also the at-exit order: the maps that only point into others go before those that own. Made types that
    // are still referenced go to the leaking-type list.
    static void DestroyMaps()
    {
        DrainMadeTypeSet(MADE_TYPE_SET::DELEGATE_TYPES, &AddLeaking);
        DrainMadeTypeSet(MADE_TYPE_SET::ENUM_TYPES, &AddLeaking);
        g_identifiers.Reset();
        // Drained a second time because the identifier cache has just let go of the types it held,
        // and releasing them can change what the sets contain. A type met in both rounds is listed
        // once, thanks to the mark set by AddLeaking.
        DrainMadeTypeSet(MADE_TYPE_SET::DELEGATE_TYPES, &AddLeaking);
        DrainMadeTypeSet(MADE_TYPE_SET::ENUM_TYPES, &AddLeaking);
        FreeNumberedIds();
        g_concatenations.Reset();
        g_identityMaps.Reset();
        g_memberMaps.Reset();
    }

private:
    static UInt64 Pair(Int member, Int subMember)
    {
        // Both numbers are narrowed to 32 bits and packed into one table word by copying the
        // struct's bytes, so a reader has to copy the word back into a FlattenedMember and must
        // not rely on shifts.
        FlattenedMember pair{Int32(member), Int32(subMember)};
        UInt64 word;
        std::memcpy(&word, &pair, sizeof(word));
        return word;
    }

    // Room for at least capacity words, by the array growth rule: 1.5 times the need, rounded up to 16 words.
    static Bool Reserve(TypeArgumentIndexTable& table, Int capacity)
    {
        if (capacity <= table._capacity)
            return true;
        if (capacity > (Int(1) << 40))
            return false;
        // A need of 5 gives 7 and is rounded up to 16 words; a need of 12 gives 18 and is rounded
        // up to 32. The limit of 2^40 above keeps this arithmetic from overflowing.
        Int grown = ((capacity * 3 / 2) + 15) & ~Int(15);
        auto* data = static_cast<UInt64*>(Allocate(grown * Int(sizeof(UInt64)), false, __LINE__));
        if (!data)
            return false;
        if (table._count > 0)
            std::memcpy(data, table._data, size_t(table._count) * sizeof(UInt64));
        // The old block is freed after its entries have been copied. If the allocation fails, the
        // table is still as it was before the call.
        HookFree(table._data);
        table._data = data;
        table._capacity = grown;
        return true;
    }
    // Reserves room only; the caller raises _count itself with each entry it writes.
    static Bool Grow(TypeArgumentIndexTable& table, Int added) { return Reserve(table, table._count + added); }

    template <typename Map> static Bool SizeTable(Map& map, Int buckets)
    {
        // The mask is the number of buckets less one, so a table asked for 1024 is left alone from
        // a mask of 1023 upwards. A larger table is not shrunk.
        if (map.GetMask() >= buckets - 1)
            return true;
        return map.ResizeTable(buckets);
    }

    static Bool MakeNumberedIds()
    {
        // The new buffer is obtained before the old ids are given up, so a failed allocation
        // leaves the existing ids usable.
        auto* buffer = static_cast<Char*>(Allocate(MEMBER_NAME_BUFFER_SIZE, false, __LINE__));
        if (!buffer)
            return false;
        FreeNumberedIds();
        g_memberNames = buffer;
        Char* ptr = buffer;
        const Int sz = MEMBER_NAME_BUFFER_SIZE;
        for (Int j = 0; j < NUMBERED_ID_COUNT; ++j)
        {
            Int length = sprintf_safe(ptr, sz - (ptr - buffer), "_%lld", static_cast<long long>(j));
            // The id borrows its text from the buffer, as the last argument says, so ten thousand
            // ids need one allocation. The texts follow each other with their terminating zeros:
            // "_0" starts at offset 0, "_1" at 3 and "_10" at 30.
            static_cast<void>(Id::Init(g_numberedIds[j], ptr, length, false));
            ptr += length + 1;
            if (!(ptr < buffer + sz))
            {
                OutputAssertionFailed("ptr < _static.memberNames.GetPointer() + sz", __LINE__, __FILE__);
                break;
            }
        }
        return true;
    }

    static void FreeNumberedIds()
    {
        // All ids are emptied before the buffer goes, because their texts lie in it. The pointer
        // is set to null in the same step, so a repeated call cannot free the buffer twice.
        for (Int j = NUMBERED_ID_COUNT - 1; j >= 0; --j)
            g_numberedIds[j] = Id{};
        HookFree(std::exchange(g_memberNames, nullptr));
    }

    static void MakeNamedTupleType(EntityReference& declaration, NamedTupleMemberRecord& record, DataType& type)
    {
        Result<DataType> made = InstantiateParametricTypeFromHolder(declaration, record.GetMembers());
        if (made)
        {
            type = std::move(made).GetValue();
            return;
        }
        // A failure is not returned: the type stays empty and the error goes to the diagnostic
        // output, unless such messages are suppressed. The line buffer is larger than the text
        // buffer so that the prefix of 38 characters fits in front of a full message.
        if (g_suppressParametricTypeErrors)
            return;
        Char text[2048];
        GetErrorText(made.GetError(), text, Int(sizeof(text)));
        Char line[2200];
        sprintf_safe(line, Int(sizeof(line)), "Error in PrivateGetNamedTupleMembers: %s", text);
        OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
    }

    // The member lists of every module, filled or not, go back to empty.
    static void ReleaseNamedTupleMembers()
    {
        RegisteredModules modules = GetRegisteredModules();
        for (const RegisteredBinary& registered : modules)
        {
            for (ModuleInfo* module = registered.binary->moduleHead.load(std::memory_order_acquire); module;
                 module = static_cast<ModuleInfo*>(module->_next))
            {
                // The exchange detaches the whole list at once, so this walk owns the records on
                // it and a record filled from now on starts a new list.
                NamedTupleMemberRecord* record = std::atomic_ref<NamedTupleMemberRecord*>(module->_namedTupleMemberHead)
                                                     .exchange(nullptr, std::memory_order_acq_rel);
                while (record)
                {
                    // The successor is read, and the link cleared, before the state goes back to
                    // EMPTY. After that another thread may fill the record again and put it on a
                    // list, which would overwrite the link.
                    NamedTupleMemberRecord* next = std::exchange(record->_next, nullptr);
                    for (Int i = 0; i < record->_count; ++i)
                    {
                        // The members lie in the record's own storage and are used again by the
                        // next fill, so their handles are cleared in place and no memory is freed.
                        // The state is stored last, with release order, when nothing of the old
                        // content is left.
                        record->_members[i].type.Reset();
                        record->_members[i].name.Clear();
                    }
                    record->_members = nullptr;
                    record->_count = 0;
                    record->_tupleType.Reset();
                    record->_containerType.Reset();
                    std::atomic_ref<UInt64>(record->_state)
                        .store(NamedTupleMemberRecord::EMPTY, std::memory_order_release);
                    record = next;
                }
            }
        }
    }

    friend DataTypeLibMapInfo zelvo::GetDataTypeLibMapInfo(DATATYPELIB_MAP map);
};

// ---------------------------------------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------------------------------------

Result<DataType> InstantiateParametricTypeFromHolder(EntityReference& holder, Block<const Member> typeArguments)
{
    const ParametricType* type = GetParametricType(holder);
    // Answers with the null-return error when the holder has no parametric type yet. GetDataType
    // does not cache that error, so a lookup made too early does not spoil later ones.
    if (!type)
        return PrivateGetNullReturnError(0);
    return type->Instantiate(typeArguments);
}

Result<DataType> InstantiateLazyParametricType(EntityReference& declaration, const DataType& type,
                                               Block<const Int> integerArguments)
{
    const ParametricType* parametric = GetParametricType(declaration);
    if (!parametric)
        return PrivateGetNullReturnError(0);
    // The type becomes the single, unnamed type argument. This form is used for const, pointer,
    // reference, array and base array types, which all have one argument.
    const Member member{type, {}};
    return parametric->Instantiate(Block<const Member>(&member, 1), integerArguments);
}

void PrivateFreeTypeCache()
{
    FreeInterfaceTypeCache();
}

// The entries are positional, so their order must follow the declaration of the struct. The first
// three work from the beginning; the array operations start as null, which is why their users have
// to check.
constinit DataTypeLibHooks g_dataTypeLibHooks{
    &ErrorDataType,
    &BuiltinDataValueType,
    &ResetParametricTypeSets,
    nullptr,
};

DataTypeLibMapInfo GetDataTypeLibMapInfo(DATATYPELIB_MAP map)
{
    switch (map)
    {
    case DATATYPELIB_MAP::MEMBER_MAPS:
        return GetHashMapInfo(g_memberMaps);
    case DATATYPELIB_MAP::IDENTITY_MAPS:
        return GetHashMapInfo(g_identityMaps);
    case DATATYPELIB_MAP::CONCATENATIONS:
        return GetHashMapInfo(g_concatenations);
    case DATATYPELIB_MAP::INTERFACE_TYPES:
        return GetInterfaceTypeMapInfo(false);
    case DATATYPELIB_MAP::ENUM_TYPES:
        return InfoOf(GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES));
    case DATATYPELIB_MAP::DELEGATE_TYPES:
        return InfoOf(GetMadeTypeSetInfo(MADE_TYPE_SET::DELEGATE_TYPES));
    case DATATYPELIB_MAP::IDENTIFIERS:
        return GetHashMapInfo(g_identifiers);
    case DATATYPELIB_MAP::TYPE_CACHE:
        return GetInterfaceTypeMapInfo(true);
    default:
        // An unknown map is reported with a mask of -1, which corresponds to zero buckets, so it
        // can be told from an existing but empty map.
        return DataTypeLibMapInfo{0, -1, 0};
    }
}

void DataTypeHandleFormatter(String& result, const void* value, const FormatStatement* statement)
{
    // A null value is printed like an empty type handle, so a formatting call needs no type to
    // refer to.
    result = DataType::ToString(value ? *static_cast<const DataType*>(value) : g_noType, statement);
}

template <> void ToStringFormatter<DataType>(String& result, const void* value, const FormatStatement* statement)
{
    DataTypeHandleFormatter(result, value, statement);
}

// ---------------------------------------------------------------------------------------------------------
// The interface and the registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(DataTypeLibInterface, "net.zelvo.interface.datatypelib", ZELVO_DATATYPELIB_METHODS,
                                    DataTypeLibImpl);

namespace
{
// Expands once for each method in the list and assigns the member of DataTypeLibImpl with the same
// name to its slot. A method added to the list without such a member, or with a different
// signature, is therefore refused by the compiler.
#define ZELVO_DETAIL_FILL_DATATYPELIB_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &DataTypeLibImpl::NAME;
void FillDataTypeLibMethodTable(DataTypeLibInterface::MTable& table){
    ZELVO_DATATYPELIB_METHODS(ZELVO_DETAIL_FILL_DATATYPELIB_SLOT)}
#undef ZELVO_DETAIL_FILL_DATATYPELIB_SLOT

Result<void> StartDataTypeLib(ImplementationDefinition& implementation)
{
    return DataTypeLibImpl::Start(implementation);
}

void FreeDataTypeLib(ImplementationDefinition& implementation)
{
    DataTypeLibImpl::Free(implementation);
}
} // namespace

// Exists as a blank object before any dynamic initialisation and is completed by the static
// initialiser below, which enters the filler of the method table and the start and stop functions.
constinit ImplementationDefinition g_dataTypeLibImplementation{};

// The definition is tied to the interface record first and the remaining fields are set
// afterwards, so that InitEntityDefinitionFor cannot overwrite them. The start function entered
// here returns a Result and can refuse; the stop function cannot.
ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_dataTypeLibImplementation, DataTypeLibInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_dataTypeLibImplementation._implementationName = "DataTypeLibImpl";
    g_dataTypeLibImplementation._filler = &detail::FillMethodTable<DataTypeLibInterface, &FillDataTypeLibMethodTable>;
    g_dataTypeLibImplementation._init = &StartDataTypeLib; g_dataTypeLibImplementation._stop = &FreeDataTypeLib)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"}, {".configuration"})
