// The data type library: its caches (member maps, identity and concatenated member maps, the type lookup by id, the
// sets of made types), the numbered member ids, the fixed type handles with the small records that stand in them
// until the built-in types are registered, type-argument records, named-tuple member lists, and the library's
// start and free functions.
#include "zelvo/datatypelib.h"

#include <cstring>
#include <new>
#include <utility>

#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_suppressParametricTypeErrors, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Suppress error messages of ParametricTypeInterface");

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------------------

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

void* Allocate(Int size, Bool clear, Int line)
{
    SourceLocation location = Here(line);
    return HookAlloc(size > 0 ? size : 1, clear, &location);
}

Error NotImplemented(const Char* operation, Int line)
{
    Char text[256];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by DataTypeLibImpl.", operation);
    return CreateStandardErrorWithMessage(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, Here(line), text);
}

void StopNotImplemented(const Char* operation, Int line)
{
    Char text[256];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by DataTypeLibImpl.", operation);
    OutputStop(text, line, __FILE__);
}

// Chains of underlying types are followed this far at most, so that a malformed chain cannot loop.
constexpr Int UNDERLYING_DEPTH_LIMIT = 256;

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

struct MemberMapCompare
{
    static UInt64 GetHashCode(Block<const Int> indices) { return HashIndices(indices); }
    static Bool IsEqual(const MemberMapReference& stored, Block<const Int> indices)
    {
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
    DataType type;
    Error error;
};

// The key of the interface-type caches: the sorted {interface, flag} entries of an interface set, in a block of
// its own.
struct InterfaceSetEntry
{
    const EntityBase* interface;
    Bool flag;
};

class InterfaceSetKey
{
public:
    InterfaceSetKey(InterfaceSetKey&& other) noexcept
        : _entries(std::exchange(other._entries, nullptr)), _count(std::exchange(other._count, 0))
    {
    }
    InterfaceSetKey(const InterfaceSetKey&) = delete;
    InterfaceSetKey& operator=(const InterfaceSetKey&) = delete;
    ~InterfaceSetKey() { HookFree(_entries); }

    [[maybe_unused]] friend Bool operator==(const InterfaceSetKey& a, const InterfaceSetKey& b)
    {
        if (a._count != b._count)
            return false;
        for (Int i = 0; i < a._count; ++i)
        {
            if (a._entries[i].interface != b._entries[i].interface || a._entries[i].flag != b._entries[i].flag)
                return false;
        }
        return true;
    }
    UInt64 GetHashCode() const
    {
        UInt64 hash = 0;
        for (Int i = 0; i < _count; ++i)
            hash = CombineHash(hash, PointerHash(_entries[i].interface) + UInt64(_entries[i].flag));
        return hash;
    }

private:
    InterfaceSetEntry* _entries = nullptr;
    Int _count = 0;
};

using MemberMapCache = CacheMap<MemberMapReference, UnitType, MemberMapCompare>;
using IdentityMapCache = CacheMap<Int, const MemberMap*>;
using ConcatenationCache = CacheMap<MemberMapPair, const MemberMap*, MemberMapPairCompare>;
using InterfaceTypeCache = CacheMap<InterfaceSetKey, DataType>;
using MadeTypeSet = CacheMap<const DataTypeImpl*>;
using IdentifierCache = CacheMap<Id, IdentifierOutcome>;

// ---------------------------------------------------------------------------------------------------------
// The library's state
// ---------------------------------------------------------------------------------------------------------

constexpr Int NUMBERED_ID_COUNT = 10000;
constexpr Int MEMBER_NAME_BUFFER_SIZE = 70000;
constexpr Int IDENTITY_MAPS_AT_START = 100;

constinit MemberMapCache g_memberMaps{"zelvo::HashMap<zelvo::Block<const zelvo::Int>, zelvo::MemberMap*>"};
constinit IdentityMapCache g_identityMaps{"zelvo::HashMap<zelvo::Int, const zelvo::MemberMap*>"};
constinit ConcatenationCache g_concatenations{
    "zelvo::HashMap<zelvo::Pair<const zelvo::MemberMap*, const zelvo::MemberMap*>, const zelvo::MemberMap*>"};
constinit InterfaceTypeCache g_interfaceTypes{
    "zelvo::HashMap<zelvo::ArrayMap<zelvo::InterfaceHandle, zelvo::Bool>, zelvo::DataType>"};
constinit MadeTypeSet g_enumTypes{"zelvo::HashMap<zelvo::EnumTypeImpl*, zelvo::UnitType>"};
constinit MadeTypeSet g_delegateTypes{"zelvo::HashMap<zelvo::DelegateTypeImpl*, zelvo::UnitType>"};
constinit IdentifierCache g_identifiers{"zelvo::HashMap<zelvo::Id, zelvo::Pair<zelvo::DataType, zelvo::Error>>"};
constinit InterfaceTypeCache g_typeCache{
    "zelvo::HashMap<zelvo::ArrayMap<zelvo::InterfaceHandle, zelvo::Bool>, zelvo::DataType>"};
// The made types still referenced at shut-down, newest first.
constinit DataTypeImpl* g_leakingTypes = nullptr;

constinit Char* g_memberNames = nullptr;
constinit Id g_numberedIds[NUMBERED_ID_COUNT] = {};
constinit const Id g_noNumberedId{};

// ---------------------------------------------------------------------------------------------------------
// The fixed types
// ---------------------------------------------------------------------------------------------------------

enum FIXED_HANDLE : Int
{
    FIXED_DATATYPE,
    FIXED_VOID,
    FIXED_NULLPTR,
    FIXED_GENERIC,
    FIXED_GENERIC_ARITHMETIC,
    FIXED_PARAMETRIC_TYPE,
    FIXED_COMPONENT_DESCRIPTOR,
    FIXED_ELLIPSIS,
    FIXED_PRIMARY_DATATYPE,
    FIXED_COUNT,
};

// Filled by the library's start until the built-in types take them over; the invalid type's handle is the
// kernel's sentinel word (GetInvalidTypeHandle).
constinit DataType g_fixedHandles[FIXED_COUNT] = {};
constinit const DataType g_noType{};

constexpr DataTypeImpl MakeFixedRecord(Id id, Int size, Int alignment, VALUEKIND kind)
{
    DataTypeImpl record{};
    record._id = id;
    record._size = size;
    record._alignment = alignment;
    record._valueKind = kind;
    record._flags = DataTypeImpl::FLAG_STATIC;
    return record;
}

// A type without values to speak of: every value is the same, so every operation is trivial. Values of size 8
// (the null pointer) are zero words.
void WriteZeros(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        std::memset(static_cast<char*>(destination) + stride * i, 0, size_t(type->_size));
}

constexpr DataTypeImpl MakeSingleValueRecord(Id id, Int size, Int alignment, VALUEKIND kind)
{
    DataTypeImpl record = MakeFixedRecord(id, size, alignment, kind);
    record._construct = &WriteZeros;
    record._destruct = [](const DataTypeImpl*, void*, Int, Int) {};
    record._moveConstruct = [](const DataTypeImpl* type, void* destination, Int destinationStride, void*, Int,
                               Int count) { WriteZeros(type, destination, destinationStride, count); };
    record._moveFrom = record._moveConstruct;
    record._copyFrom = [](const DataTypeImpl* type, void* destination, Int destinationStride, const void*, Int,
                          Int count) -> Result<void>
    {
        WriteZeros(type, destination, destinationStride, count);
        return OK;
    };
    record._isEqual = [](const DataTypeImpl*, const void*, const void*, EQUALITY) -> Bool { return true; };
    record._compare = [](const DataTypeImpl*, const void*, const void*) { return COMPARERESULT::EQUAL; };
    record._getHashCode = [](const DataTypeImpl*, const void*) -> UInt { return 0; };
    record._getUniqueHashCode = [](const DataTypeImpl*, const void*) { return GetPointerUniqueHashCode(0); };
    DataTypeImpl::FillDefaultOperations(record);
    return record;
}

constexpr VALUEKIND DATATYPE_HANDLE_KIND = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                           VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;

constinit StaticDataTypeStorage g_voidStorage{
    {0, 0},
    MakeSingleValueRecord(Id::FromLiteral("void"), 0, 0, VALUEKIND::VOID_TYPE | VALUEKIND::INT_SIZE_OR_LESS),
    "void",
    &g_coreFrameworkModule};
constinit StaticDataTypeStorage g_nullptrStorage{
    {0, 0},
    MakeSingleValueRecord(Id::FromLiteral("nullptr"), 8, 8, VALUEKIND::INT_SIZE_OR_LESS),
    "",
    &g_coreFrameworkModule};
constinit StaticDataTypeStorage g_genericStorage{
    {0, 0},
    []
    {
        DataTypeImpl record = MakeFixedRecord(Id::FromLiteral("net.zelvo.datatype.generic"), 0, 0,
                                              VALUEKIND::GENERIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT);
        DataTypeImpl::FillDefaultOperations(record);
        return record;
    }(),
    "zelvo::Generic",
    &g_coreFrameworkModule};
constinit StaticDataTypeStorage g_genericArithmeticStorage{
    {0, 0},
    []
    {
        DataTypeImpl record =
            MakeFixedRecord(Id::FromLiteral("net.zelvo.datatype.genericarithmetic"), 1, 0,
                            VALUEKIND::GENERIC_ARITHMETIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT);
        DataTypeImpl::FillDefaultOperations(record);
        return record;
    }(),
    "",
    &g_coreFrameworkModule};
// Its operations are those of DataType values, copied in at start (they live with the type core).
constinit StaticDataTypeStorage g_primaryDataTypeStorage{
    {0, 0},
    MakeFixedRecord(Id::FromLiteral("net.zelvo.datatype.primarydatatype"), 8, 8, DATATYPE_HANDLE_KIND),
    "",
    &g_coreFrameworkModule};

const DataType& InvalidTypeHandle()
{
    return DataTypeHookDefaults::GetInvalidType();
}

void FillFixedHandles()
{
    DataTypeImpl& primary = g_primaryDataTypeStorage._type;
    if (!primary._construct)
    {
        const DataTypeImpl& handles = GetDataTypeValueRecord();
        std::memcpy(static_cast<void*>(&primary._construct), static_cast<const void*>(&handles._construct),
                    sizeof(DataTypeImpl) - offsetof(DataTypeImpl, _construct));
    }
    struct Fill
    {
        FIXED_HANDLE slot;
        DataTypeImpl* record;
    };
    const Fill fills[] = {
        {FIXED_DATATYPE, &GetDataTypeValueRecord()},
        {FIXED_VOID, &g_voidStorage._type},
        {FIXED_NULLPTR, &g_nullptrStorage._type},
        {FIXED_GENERIC, &g_genericStorage._type},
        {FIXED_GENERIC_ARITHMETIC, &g_genericArithmeticStorage._type},
        {FIXED_PRIMARY_DATATYPE, &primary},
    };
    for (const Fill& fill : fills)
    {
        if (!g_fixedHandles[fill.slot])
            MakeStaticDataType(g_fixedHandles[fill.slot], *fill.record);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The type hooks the library takes over while it runs
// ---------------------------------------------------------------------------------------------------------

template <typename Fn> void SwapHook(std::atomic<Fn>& hook, Fn from, Fn to)
{
    hook.compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
}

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
    const Pair& from = take ? defaults : library;
    const Pair& to = take ? library : defaults;
    SwapHook(g_dataTypeHooks.getDataType, from.getDataType, to.getDataType);
    SwapHook(g_dataTypeHooks.getDataTypeType, from.getDataTypeType, to.getDataTypeType);
    SwapHook(g_dataTypeHooks.getInvalidType, from.getInvalidType, to.getInvalidType);
    SwapHook(g_dataTypeHooks.isBaseOfOrSame, from.isBaseOfOrSame, to.isBaseOfOrSame);
    SwapHook(g_dataTypeHooks.handleUnreferencedType, from.handleUnreferencedType, to.handleUnreferencedType);
}

// ---------------------------------------------------------------------------------------------------------
// Lookup by id
// ---------------------------------------------------------------------------------------------------------

Result<DataType> OutcomeOf(const IdentifierOutcome& outcome)
{
    if (outcome.type)
        return outcome.type;
    if (outcome.error)
        return outcome.error;
    return DataType();
}

Bool IsIdentifierCharacter(Char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':';
}

Error ExtraCharactersError(const Id& id)
{
    String message = FormattedStringToString(FormatText("Illegal datatype @: Extra characters at the end.", id));
    return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
}

// ---------------------------------------------------------------------------------------------------------
// Map diagnostics
// ---------------------------------------------------------------------------------------------------------

template <typename Map> DataTypeLibMapInfo InfoOf(const Map& map)
{
    DataTypeLibMapInfo info{map.GetCount(), map.GetMask(), 0};
    if (info.mask < 0)
        return info;
    Int bucket = -1;
    Int chain = 0;
    for (const auto& entry : map)
    {
        Int entryBucket = Int(Map::GetHash(entry) & UInt64(info.mask));
        chain = entryBucket == bucket ? chain + 1 : 1;
        bucket = entryBucket;
        if (chain > info.longestChain)
            info.longestChain = chain;
    }
    return info;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The implementation
// ---------------------------------------------------------------------------------------------------------

struct DataTypeLibImpl
{
    // ---- Fixed types

    static const DataType& GetDataTypeType() { return g_fixedHandles[FIXED_DATATYPE]; }
    static const DataType& GetVoidType() { return g_fixedHandles[FIXED_VOID]; }
    static const DataType& GetNullptrType() { return g_fixedHandles[FIXED_NULLPTR]; }
    static const DataType& GetGenericType() { return g_fixedHandles[FIXED_GENERIC]; }
    static const DataType& GetGenericArithmeticType() { return g_fixedHandles[FIXED_GENERIC_ARITHMETIC]; }
    static const DataType& GetParametricTypeType() { return g_fixedHandles[FIXED_PARAMETRIC_TYPE]; }
    static const DataType& GetComponentDescriptorType() { return g_fixedHandles[FIXED_COMPONENT_DESCRIPTOR]; }
    static const DataType& GetEllipsisType() { return g_fixedHandles[FIXED_ELLIPSIS]; }
    static const DataType& GetInvalidType() { return InvalidTypeHandle(); }
    static const DataType& PrivateGetPrimaryDataTypeType() { return g_fixedHandles[FIXED_PRIMARY_DATATYPE]; }

    // ---- Operations that later parts of the type system provide

    static Result<DataType> Substitute(const DataType&, const TypeSubstitution&)
    {
        return NotImplemented("Substitute", __LINE__);
    }
    static Result<DataType> GetRuntimeDataType(const DataType&)
    {
        return NotImplemented("GetRuntimeDataType", __LINE__);
    }
    static const void* GetMemberOrder(const DataType&)
    {
        StopNotImplemented("GetMemberOrder", __LINE__);
        return nullptr;
    }
    static Result<DataType> GetDelegateType(const DataType&, Block<const DataType>, const void*, UInt64)
    {
        return NotImplemented("GetDelegateType", __LINE__);
    }
    static Result<DataType> GetDelegateTypeFromResults(const Result<DataType>&, Block<const Result<DataType>>,
                                                       const void*, UInt64)
    {
        return NotImplemented("GetDelegateType", __LINE__);
    }
    static Result<void> InvokeDelegate(const DataType&, const void*, void*, Block<void* const>)
    {
        return NotImplemented("InvokeDelegate", __LINE__);
    }
    static Result<void*> CreateDelegate(const DataType&, const void*)
    {
        return NotImplemented("CreateDelegate", __LINE__);
    }
    static const DataType& GetDelegateReturnType(const DataType&)
    {
        StopNotImplemented("GetDelegateReturnType", __LINE__);
        return g_noType;
    }
    static Block<const DataType> GetDelegateParameterTypes(const DataType&)
    {
        StopNotImplemented("GetDelegateParameterTypes", __LINE__);
        return {};
    }
    static Result<DataType> GetEnumType(const DataType&, Block<const IdDataPair>)
    {
        return NotImplemented("GetEnumType", __LINE__);
    }
    static Block<const IdDataPair> GetEnumerators(const DataType&)
    {
        StopNotImplemented("GetEnumerators", __LINE__);
        return {};
    }
    static Result<void> RegisterEnumType(DataTypeImpl&, const Id&, Int, Bool, Bool, const void*, const Char*)
    {
        return NotImplemented("RegisterEnumType", __LINE__);
    }
    static Result<DataType> GetDataTypeOfInterfaces(Block<const EntityBase* const>)
    {
        return NotImplemented("GetDataTypeOfInterfaces", __LINE__);
    }
    static Result<DataType> GetReferenceType(const DataType&, Int)
    {
        return NotImplemented("GetReferenceType", __LINE__);
    }
    static ParsedMember ParseMember(const Char*)
    {
        return ParsedMember{NotImplemented("ParseMember", __LINE__), {}, nullptr};
    }
    static ParsedInt ParseInt(const Char*) { return ParsedInt{NotImplemented("ParseInt", __LINE__), 0, nullptr}; }
    static Result<const MemberMap*> GetMemberMapOfTypes(const DataType&, const DataType&)
    {
        return NotImplemented("GetMemberMap", __LINE__);
    }
    static Result<DataType> GetDataTypeForData(const DataType&)
    {
        return NotImplemented("GetDataTypeForData", __LINE__);
    }
    static Result<void> ConvertToData(Data&, const DataType&, const DataType&, const void*)
    {
        return NotImplemented("ConvertToData", __LINE__);
    }
    static Result<void> MoveFromData(const DataType&, void*, Int, Data&, BaseArray<Data>&)
    {
        return NotImplemented("MoveFromData", __LINE__);
    }
    static void AddLeakingInstantiatedType(DataTypeImpl*)
    {
        StopNotImplemented("AddLeakingInstantiatedType", __LINE__);
    }

    // ---- Type relations and unreferenced types, until their own implementation arrives

    static Bool PrivateIsBaseOfOrSame(const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
    {
        return DataTypeHookDefaults::IsBaseOfOrSame(a, b, flags);
    }
    static void PrivateHandleUnreferencedType(DataTypeImpl* record)
    {
        if (record)
            DataTypeHookDefaults::HandleUnreferencedType(record);
    }

    // ---- Lookup by id

    // Reads one identifier (letters, digits, "_", "." and ":") and looks it up among the registered types: the
    // type and the position behind the identifier, or the unregistered-data-type error. Without an identifier at
    // the start: no type, no error, stopped at the start.
    static ParsedDataType ParseDataType(const Char* text)
    {
        if (!text)
            return ParsedDataType{CreateNullptrError(Here(__LINE__)), {}, nullptr};
        const Char* end = text;
        while (IsIdentifierCharacter(*end) && end - text < Id::MAX_LENGTH)
            ++end;
        Int length = end - text;
        if (length == 0)
            return ParsedDataType{Error(), DataType(), text};
        Id id{};
        Char buffer[256];
        Bool owned = false;
        if (*end == 0)
            static_cast<void>(Id::Init(id, text, length, false));
        else if (length < Int(sizeof(buffer)))
        {
            std::memcpy(buffer, text, size_t(length));
            buffer[length] = 0;
            static_cast<void>(Id::Init(id, buffer, length, false));
        }
        else
        {
            if (!Id::Init(id, text, length, true))
                return ParsedDataType{OutOfMemory(__LINE__), {}, nullptr};
            owned = true;
        }
        Result<DataType> found = DataTypeHookDefaults::GetDataType(id);
        if (owned)
            Id::ReleaseText(id);
        if (!found)
            return ParsedDataType{found.GetError(), {}, nullptr};
        return ParsedDataType{Error(), std::move(found).GetValue(), end};
    }

    // Successes and malformed ids are cached for the library's life (the same error object comes back); an id
    // that names no registered type is not, so that a type registered later is found.
    static Result<DataType> GetDataType(const Id& id)
    {
        if (id.IsEmpty())
            return IllegalArgumentErrorWithMessage(Here(__LINE__), "GetDataType called with empty identifier.");
        UInt64 hash = id.GetHashCode();
        if (const auto* node = g_identifiers.FindHashed(id, hash))
            return OutcomeOf(node->GetValue());

        ParsedDataType parsed = DataTypeLib::ParseDataType(id.GetText());
        IdentifierOutcome outcome;
        if (parsed.error)
        {
            if (IsUnregisteredDataTypeError(parsed.error))
                return parsed.error;
            outcome.error = std::move(parsed.error);
        }
        else if (parsed.end == id.GetText() + id.GetLength())
        {
            if (!parsed.type)
                return DataType();
            outcome.type = std::move(parsed.type);
        }
        else
            outcome.error = ExtraCharactersError(id);

        Bool created;
        auto* node = g_identifiers.InsertEntryWith(id, hash, created,
                                                   [&](IdentifierOutcome& value)
                                                   {
                                                       value = std::move(outcome);
                                                       return true;
                                                   });
        if (!node)
            return OutOfMemory(__LINE__);
        return OutcomeOf(node->GetValue());
    }

    static const Id& GetNumberedId(Int index)
    {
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
            return IllegalArgumentErrorWithMessage(Here(__LINE__),
                                                   "Illegal argument: Condition indices not fulfilled. ");
        UInt64 hash = HashIndices(indices);
        if (const auto* node = g_memberMaps.FindHashed(indices, hash))
            return node->GetKey().Get();
        if (count > (Int(1) << 58))
            return OutOfMemory(__LINE__);
        auto* map = static_cast<MemberMap*>(Allocate(MemberMap::SizeFor(count), false, __LINE__));
        if (!map)
            return OutOfMemory(__LINE__);
        map->_count = count;
        if (count > 0)
            std::memcpy(const_cast<Int*>(map->GetIndices()), indices.GetFirst(), size_t(count) * sizeof(Int));
        SetReferenceCountWord(map, REFERENCE_ONE);
        Bool created;
        // A lost race destroys the new node, and with it the new map.
        auto* node = g_memberMaps.InsertEntry(MemberMapReference(map), hash, created);
        if (!node)
            return OutOfMemory(__LINE__);
        return node->GetKey().Get();
    }

    static Result<const MemberMap*> GetIdentityMemberMap(Int count)
    {
        UInt64 hash = PointerHash(UInt64(count));
        if (const auto* node = g_identityMaps.FindHashed(count, hash))
            return node->GetValue();
        if (count < 0 || count > (Int(1) << 58))
            return OutOfMemory(__LINE__);
        Int* indices = static_cast<Int*>(Allocate(count * Int(sizeof(Int)), false, __LINE__));
        if (!indices)
            return OutOfMemory(__LINE__);
        for (Int i = 0; i < count; ++i)
            indices[i] = i;
        Result<const MemberMap*> map = GetMemberMap(Block<const Int>(indices, count));
        HookFree(indices);
        if (!map)
            return map;
        Bool created;
        auto* node = g_identityMaps.InsertEntryWith(count, hash, created,
                                                    [&](const MemberMap*& value)
                                                    {
                                                        value = map.GetValue();
                                                        return true;
                                                    });
        if (!node)
            return OutOfMemory(__LINE__);
        return node->GetValue();
    }

    static Result<const MemberMap*> ConcatMemberMap(const MemberMap* first, const MemberMap* second)
    {
        if (!first || !second)
            return CreateNullptrError(Here(__LINE__));
        MemberMapPair key{first, second};
        UInt64 hash = MemberMapPairCompare::GetHashCode(key);
        if (const auto* node = g_concatenations.FindHashed(key, hash))
            return node->GetValue();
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
            map = IllegalArgumentErrorWithMessage(
                Here(__LINE__), "Illegal argument: Condition UInt(m) < UInt(first->count) not fulfilled. ");
        if (indices != inlineIndices)
            HookFree(indices);
        if (!map)
            return map;
        Bool created;
        auto* node = g_concatenations.InsertEntryWith(key, hash, created,
                                                      [&](const MemberMap*& value)
                                                      {
                                                          value = map.GetValue();
                                                          return true;
                                                      });
        if (!node)
            return OutOfMemory(__LINE__);
        return node->GetValue();
    }

    // ---- Tuples and type arguments

    static const void* GetTupleMemberOffsets(const DataType& type)
    {
        const DataTypeImpl* tuple = type.GetPointer();
        for (Int depth = 0; tuple && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
        {
            if (!tuple->HasKind(VALUEKIND::CONST_QUALIFIED) && tuple->HasKind(VALUEKIND::TUPLE_MASK))
                return tuple + 1;
            tuple = tuple->_underlyingType.GetPointer();
        }
        return nullptr;
    }

    static Result<TypeArguments*> CreateTypeArguments(Int count)
    {
        if (count < 0)
            return IllegalArgumentErrorWithMessage(Here(__LINE__),
                                                   "Illegal argument: Condition count >= 0 not fulfilled. ");
        if (count > (Int(1) << 54))
            return OutOfMemory(__LINE__);
        auto* arguments = static_cast<TypeArguments*>(Allocate(TypeArguments::SizeFor(count), true, __LINE__));
        if (!arguments)
            return OutOfMemory(__LINE__);
        new (arguments) TypeArguments{};
        arguments->_count = count;
        Member* members = arguments->GetMembers();
        for (Int i = 0; i < count; ++i)
            new (&members[i]) Member();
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
            starts._data[i] = UInt64(flattened._count);
            const DataTypeImpl* type = members[i].type.GetPointer();
            const TypeArguments* own =
                type && type->HasKind(VALUEKIND::CONTAINER_OR_REF) ? type->GetTypeArguments() : nullptr;
            if (own)
            {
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
        Int count = fill ? fill(storage, record) : 0;
        record._members = storage;
        record._count = count > 0 ? count : 0;

        std::atomic_ref<NamedTupleMemberRecord*> head(module._namedTupleMemberHead);
        NamedTupleMemberRecord* first = head.load(std::memory_order_relaxed);
        do
            record._next = first;
        while (!head.compare_exchange_weak(first, &record, std::memory_order_release, std::memory_order_relaxed));

        MakeNamedTupleType(g_tupleParametricTypeDeclaration, record, record._tupleType);
        MakeNamedTupleType(g_containerParametricTypeDeclaration, record, record._containerType);
        state.store(NamedTupleMemberRecord::FILLED, std::memory_order_release);
        return 2;
    }

    // ---- Start and free

    static Result<void> Start(ImplementationDefinition&)
    {
        if (!SizeTable(g_memberMaps, 1024) || !SizeTable(g_identityMaps, 1024) || !SizeTable(g_concatenations, 1024))
            return OutOfMemory(__LINE__);
        for (Int count = 0; count < IDENTITY_MAPS_AT_START; ++count)
        {
            Result<const MemberMap*> map = GetIdentityMemberMap(count);
            if (!map)
                return map.GetError();
        }
        if (!SizeTable(g_interfaceTypes, 4096) || !SizeTable(g_delegateTypes, 1024) || !SizeTable(g_identifiers, 1024))
            return OutOfMemory(__LINE__);
        if (!MakeNumberedIds())
            return OutOfMemory(__LINE__);
        if (!SizeTable(g_enumTypes, 2048))
            return OutOfMemory(__LINE__);
        FillFixedHandles();
        TakeOverTypeHooks(true);
        return OK;
    }

    static void Free(ImplementationDefinition&)
    {
        // From here on the type core answers by itself again, so nothing refills the caches emptied below.
        TakeOverTypeHooks(false);
        ReleaseNamedTupleMembers();
        g_typeCache.Reset();
        DestroyMaps();
    }

    // Also the at-exit order: the maps that only point into others go before those that own.
    static void DestroyMaps()
    {
        g_delegateTypes.Reset();
        g_enumTypes.Reset();
        g_identifiers.Reset();
        g_interfaceTypes.Reset();
        FreeNumberedIds();
        g_concatenations.Reset();
        g_identityMaps.Reset();
        g_memberMaps.Reset();
        g_leakingTypes = nullptr;
    }

private:
    static UInt64 Pair(Int member, Int subMember)
    {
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
        Int grown = ((capacity * 3 / 2) + 15) & ~Int(15);
        auto* data = static_cast<UInt64*>(Allocate(grown * Int(sizeof(UInt64)), false, __LINE__));
        if (!data)
            return false;
        if (table._count > 0)
            std::memcpy(data, table._data, size_t(table._count) * sizeof(UInt64));
        HookFree(table._data);
        table._data = data;
        table._capacity = grown;
        return true;
    }
    static Bool Grow(TypeArgumentIndexTable& table, Int added) { return Reserve(table, table._count + added); }

    template <typename Map> static Bool SizeTable(Map& map, Int buckets)
    {
        if (map.GetMask() >= buckets - 1)
            return true;
        return map.ResizeTable(buckets);
    }

    static Bool MakeNumberedIds()
    {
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
                NamedTupleMemberRecord* record = std::atomic_ref<NamedTupleMemberRecord*>(module->_namedTupleMemberHead)
                                                     .exchange(nullptr, std::memory_order_acq_rel);
                while (record)
                {
                    NamedTupleMemberRecord* next = std::exchange(record->_next, nullptr);
                    for (Int i = 0; i < record->_count; ++i)
                    {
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
    void* value = holder.LoadReference();
    // Binding asks the object system; while it is stopped an unbound holder stays unbound.
    if (!value && GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
        value = EntityReference::ResolveValue(holder, nullptr);
    const ParametricType* type = value ? *static_cast<const ParametricType* const*>(value) : nullptr;
    if (!type)
        return PrivateGetNullReturnError(0);
    return g_dataTypeHooks.instantiateParametricType.load(std::memory_order_acquire)(*type, typeArguments, {});
}

DataTypeLibMapInfo GetDataTypeLibMapInfo(DATATYPELIB_MAP map)
{
    switch (map)
    {
    case DATATYPELIB_MAP::MEMBER_MAPS:
        return InfoOf(g_memberMaps);
    case DATATYPELIB_MAP::IDENTITY_MAPS:
        return InfoOf(g_identityMaps);
    case DATATYPELIB_MAP::CONCATENATIONS:
        return InfoOf(g_concatenations);
    case DATATYPELIB_MAP::INTERFACE_TYPES:
        return InfoOf(g_interfaceTypes);
    case DATATYPELIB_MAP::ENUM_TYPES:
        return InfoOf(g_enumTypes);
    case DATATYPELIB_MAP::DELEGATE_TYPES:
        return InfoOf(g_delegateTypes);
    case DATATYPELIB_MAP::IDENTIFIERS:
        return InfoOf(g_identifiers);
    case DATATYPELIB_MAP::TYPE_CACHE:
        return InfoOf(g_typeCache);
    default:
        return DataTypeLibMapInfo{0, -1, 0};
    }
}

void DataTypeHandleFormatter(String& result, const void* value, const FormatStatement* statement)
{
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

constinit ImplementationDefinition g_dataTypeLibImplementation{};

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_dataTypeLibImplementation, DataTypeLibInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_dataTypeLibImplementation._implementationName = "DataTypeLibImpl";
    g_dataTypeLibImplementation._filler = &detail::FillMethodTable<DataTypeLibInterface, &FillDataTypeLibMethodTable>;
    g_dataTypeLibImplementation._init = &StartDataTypeLib; g_dataTypeLibImplementation._stop = &FreeDataTypeLib)

ZELVO_DECLARATION_REGISTER(g_tupleParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.tuple");
ZELVO_DECLARATION_REGISTER(g_containerParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.container");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
