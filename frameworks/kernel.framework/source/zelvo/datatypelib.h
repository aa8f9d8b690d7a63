// The data type library net.zelvo.interface.datatypelib: the process-wide service for the data types that are made
// on demand and for the shared structures around them (the fixed type handles, member maps, numbered member ids,
// type-argument records, the lookup of types by id and the member lists of named tuples), and the "@" formatter of
// DataType handles.
//
// The library's caches are insert-only synchronized hash maps: lookups take no lock, an insertion publishes a whole
// node with one compare-exchange on its bucket and the first equal node wins, and nothing is removed before the
// library shuts down. What they hand out (member maps, cached types and errors) stays valid until then.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/delegate.h"
#include "zelvo/formatargs.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

struct EntityReference;
struct IdDataPair;

// ---------------------------------------------------------------------------------------------------------
// Shared structures
// ---------------------------------------------------------------------------------------------------------

// A list of member indices, interned by the library: equal lists are one map, so maps compare by pointer. A
// counted block holding the count and then the indices; the library's member-map cache holds its one reference.
struct MemberMap
{
    Int _count;

    const Int* GetIndices() const { return reinterpret_cast<const Int*>(this + 1); }
    Block<const Int> GetBlock() const { return Block<const Int>(GetIndices(), _count); }
    Int operator[](Int index) const { return GetIndices()[index]; }
    static constexpr Int SizeFor(Int count) { return Int(sizeof(MemberMap)) + count * Int(sizeof(Int)); }
};

// The tables FinalizeTypeArguments computes, in TypeArguments::_tables.
inline constexpr Int TYPE_ARGUMENT_MEMBER_STARTS = 0; // one word per member and one more: start in the list below
inline constexpr Int TYPE_ARGUMENT_FLATTENED = 1;     // one word per pair: member index (low half), sub-member
inline constexpr Int TYPE_ARGUMENT_INTEGERS = 2;      // the integer arguments of an instantiation

// One entry of the flattened member list: a member and one flattened member of its container type, or -1.
struct FlattenedMember
{
    Int32 member;
    Int32 subMember;

    friend Bool operator==(const FlattenedMember&, const FlattenedMember&) = default;
};
static_assert(sizeof(FlattenedMember) == sizeof(UInt64), "a pair fills one word of its table");

inline Block<const FlattenedMember> GetFlattenedMembers(const TypeArguments& arguments)
{
    const TypeArgumentIndexTable& table = arguments._tables[TYPE_ARGUMENT_FLATTENED];
    return Block<const FlattenedMember>(reinterpret_cast<const FlattenedMember*>(table._data), table._count);
}
inline Block<const Int> GetMemberStarts(const TypeArguments& arguments)
{
    const TypeArgumentIndexTable& table = arguments._tables[TYPE_ARGUMENT_MEMBER_STARTS];
    return Block<const Int>(reinterpret_cast<const Int*>(table._data), table._count);
}

struct NamedTupleMemberRecord;
// Writes the members of a named tuple into storage and answers their count.
using NamedTupleFillFn = Int (*)(Member* storage, NamedTupleMemberRecord& record);

// The member list of a named tuple that module code declares statically (as a NamedTupleMembers<N>). Filled once
// per process by PrivateGetNamedTupleMembers and linked to its module, which releases it at shut-down.
struct NamedTupleMemberRecord
{
    static constexpr UInt64 EMPTY = 0;
    static constexpr UInt64 FILLING = 1;
    static constexpr UInt64 FILLED = 2;

    Member* _members = nullptr;
    Int _count = 0;
    DataType _tupleType;
    DataType _containerType;
    UInt64 _state = EMPTY;
    NamedTupleMemberRecord* _next = nullptr;

    // The members' storage right behind the record.
    Member* GetStorage() { return reinterpret_cast<Member*>(this + 1); }
    Block<const Member> GetMembers() const { return Block<const Member>(_members, _count); }
    UInt64 GetState() const
    {
        return std::atomic_ref<UInt64>(const_cast<UInt64&>(_state)).load(std::memory_order_acquire);
    }
};

template <Int N> struct NamedTupleMembers : NamedTupleMemberRecord
{
    Member _storage[N];
};

// What ParseDataType, ParseMember and ParseInt answer: an error, or the value and where the text was left.
struct ParsedDataType
{
    Error error;
    DataType type;
    const Char* end = nullptr;
};
struct ParsedMember
{
    Error error;
    Member member;
    const Char* end = nullptr;
};
struct ParsedInt
{
    Error error;
    Int64 value = 0;
    const Char* end = nullptr;
};

// The caller's replacement of one type (a type and its type arguments are walked through it).
using TypeSubstitution = Delegate<Result<DataType>(const DataType&)>;

// ---------------------------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------------------------

// The operations of net.zelvo.interface.datatypelib, in slot order. The fixed-type getters (0-8, 41) answer
// handles the library keeps, never counted; a handle not filled yet is empty.
#define ZELVO_DATATYPELIB_METHODS(METHOD)                                                                              \
    METHOD(GetDataTypeType, 0, "", const DataType&())                                                                  \
    METHOD(GetVoidType, 0, "", const DataType&())                                                                      \
    METHOD(GetNullptrType, 0, "", const DataType&())                                                                   \
    METHOD(GetGenericType, 0, "", const DataType&())                                                                   \
    METHOD(GetGenericArithmeticType, 0, "", const DataType&())                                                         \
    METHOD(GetParametricTypeType, 0, "", const DataType&())                                                            \
    METHOD(GetComponentDescriptorType, 0, "", const DataType&())                                                       \
    METHOD(GetEllipsisType, 0, "", const DataType&())                                                                  \
    METHOD(GetInvalidType, 0, "", const DataType&())                                                                   \
    METHOD(Substitute, 0, "", Result<DataType>(const DataType&, const TypeSubstitution&))                              \
    METHOD(GetRuntimeDataType, 0, "", Result<DataType>(const DataType&))                                               \
    METHOD(GetTupleMemberOffsets, 0, "", const void*(const DataType&))                                                 \
    METHOD(GetMemberOrder, 0, "", const void*(const DataType&))                                                        \
    METHOD(GetDelegateType, 0, "", Result<DataType>(const DataType&, Block<const DataType>, const void*, UInt64))      \
    METHOD(GetDelegateTypeFromResults, 0, "",                                                                          \
           Result<DataType>(const Result<DataType>&, Block<const Result<DataType>>, const void*, UInt64))              \
    METHOD(InvokeDelegate, 0, "", Result<void>(const DataType&, const void*, void*, Block<void* const>))               \
    METHOD(CreateDelegate, 0, "", Result<void*>(const DataType&, const void*))                                         \
    METHOD(GetDelegateReturnType, 0, "", const DataType&(const DataType&))                                             \
    METHOD(GetDelegateParameterTypes, 0, "", Block<const DataType>(const DataType&))                                   \
    METHOD(GetEnumType, 0, "", Result<DataType>(const DataType&, Block<const IdDataPair>))                             \
    METHOD(GetEnumerators, 0, "", Block<const IdDataPair>(const DataType&))                                            \
    METHOD(RegisterEnumType, 0, "", Result<void>(DataTypeImpl&, const Id&, Int, Bool, Bool, const void*, const Char*)) \
    METHOD(GetDataTypeOfInterfaces, 0, "", Result<DataType>(Block<const EntityBase* const>))                           \
    METHOD(GetReferenceType, 0, "", Result<DataType>(const DataType&, Int))                                            \
    METHOD(ParseDataType, 0, "", ParsedDataType(const Char*))                                                          \
    METHOD(ParseMember, 0, "", ParsedMember(const Char*))                                                              \
    METHOD(ParseInt, 0, "", ParsedInt(const Char*))                                                                    \
    METHOD(GetDataType, 0, "", Result<DataType>(const Id&))                                                            \
    METHOD(GetNumberedId, 0, "", const Id&(Int))                                                                       \
    METHOD(GetMemberMap, 0, "", Result<const MemberMap*>(Block<const Int>))                                            \
    METHOD(GetIdentityMemberMap, 0, "", Result<const MemberMap*>(Int))                                                 \
    METHOD(ConcatMemberMap, 0, "", Result<const MemberMap*>(const MemberMap*, const MemberMap*))                       \
    METHOD(GetMemberMapOfTypes, 0, "", Result<const MemberMap*>(const DataType&, const DataType&))                     \
    METHOD(GetDataTypeForData, 0, "", Result<DataType>(const DataType&))                                               \
    METHOD(ConvertToData, 0, "", Result<void>(Data&, const DataType&, const DataType&, const void*))                   \
    METHOD(MoveFromData, 0, "", Result<void>(const DataType&, void*, Int, Data&, BaseArray<Data>&))                    \
    METHOD(PrivateIsBaseOfOrSame, 0, "", Bool(const DataTypeImpl*, const DataTypeImpl*, Int))                          \
    METHOD(CreateTypeArguments, 0, "", Result<TypeArguments*>(Int))                                                    \
    METHOD(CreateTypeArgumentsFromMembers, 0, "", Result<TypeArguments*>(Block<const Member>))                         \
    METHOD(FinalizeTypeArguments, 0, "", Bool(TypeArguments*))                                                         \
    METHOD(PrivateHandleUnreferencedType, 0, "", void(DataTypeImpl*))                                                  \
    METHOD(PrivateGetPrimaryDataTypeType, 0, "", const DataType&())                                                    \
    METHOD(AddLeakingInstantiatedType, 0, "", void(DataTypeImpl*))                                                     \
    METHOD(PrivateGetNamedTupleMembers, 0, "", Int(ModuleInfo&, NamedTupleMemberRecord&, NamedTupleFillFn))

// "net.zelvo.interface.datatypelib"
ZELVO_STATIC_INTERFACE(DataTypeLibInterface, ZELVO_DATATYPELIB_METHODS);

// The forwarders: DataTypeLib::GetMemberMap(...) and the others call the slot of the same name.
using DataTypeLib = DataTypeLibInterface;

// The registration of the library's implementation (its start function sizes the caches, makes the identity member
// maps 0-99 and the numbered ids, and fills the fixed handles; its free function empties every cache).
extern constinit ImplementationDefinition g_dataTypeLibImplementation;

// While false, PrivateGetNamedTupleMembers prints every instantiation error it swallows (the parametric type unit's
// variable).
extern Bool g_suppressParametricTypeErrors;

// Instantiates the parametric type that a declaration holder resolves to with the members and no integer
// arguments; an unresolved holder gives the null-return error.
[[nodiscard]] Result<DataType> InstantiateParametricTypeFromHolder(EntityReference& holder,
                                                                   Block<const Member> typeArguments);

// Instantiates the parametric type of a declaration with one unnamed argument and the integer arguments; the
// null-return error of reason 0 when the declaration resolves to no parametric type.
[[nodiscard]] Result<DataType> InstantiateLazyParametricType(EntityReference& declaration, const DataType& type,
                                                             Block<const Int> integerArguments = {});

// The reference codes of GetReferenceType: the top four bits choose the kind; codes outside 0x10000000 ..
// 0x6FFFFFFF ask for no reference (the type itself).
enum class REFERENCE_CODE : Int32
{
    NONE = 0,
    POINTER = 0x10000000,
    CONST_POINTER = 0x20000000,
    STRONG = 0x30000000,
    CONST_STRONG = 0x40000000,
    COW = 0x50000000,
    ACOW = 0x60000000,
};

// The relation flags of PrivateIsBaseOfOrSame, handed on to nested member comparisons.
inline constexpr Int RELATION_MEMBERS_BY_POSITION = 1; // tuple members by position, names not compared
inline constexpr Int RELATION_MEMBERS_BY_NAME = 2;     // members matched by name
inline constexpr Int RELATION_REVERSE_GENERIC = 4;     // the base of a generic instantiation is related both ways

// The array objects that the Data moves make and read, reached through a reference word (a copy-on-write
// reference to an object of the generic arrays).
struct GenericArrayOperations
{
    // A reference (one held for the caller) to a new empty array of the element type, written to *reference.
    using NewBaseArrayFn = Result<void> (*)(const DataType& elementType, void** reference);
    // Makes the referenced array the caller's own (copy on write); false when memory runs out.
    using MakeWritableFn = Bool (*)(void** reference);
    using GetCountFn = Int (*)(const void* array);
    // Resizes to count elements (new ones default-initialized); false when memory runs out.
    using ResizeFn = Bool (*)(void* array, Int count);
    using GetElementFn = void* (*)(void* array, Int index);
    // The contiguous elements the array hands out from index: their address and count.
    using GetBlockFn = Block<Char> (*)(const void* array, Int index);

    NewBaseArrayFn newBaseArray;
    MakeWritableFn makeWritable;
    GetCountFn getCount;
    ResizeFn resize;
    GetElementFn getElement;
    GetBlockFn getBlock;

    // The array object's own text, equality and hashes (the array type's value operations call them).
    using ToStringFn = String (*)(const void* array, const FormatStatement* format);
    using IsEqualFn = Bool (*)(const void* a, const void* b, EQUALITY equality);
    using GetHashCodeFn = UInt (*)(const void* array);
    using GetUniqueHashCodeFn = UniqueHash (*)(const void* array);

    ToStringFn toString = nullptr;
    IsEqualFn isEqual = nullptr;
    GetHashCodeFn getHashCode = nullptr;
    GetUniqueHashCodeFn getUniqueHashCode = nullptr;
};

// What the library uses of services that later parts of the kernel provide. Readers load with acquire.
struct DataTypeLibHooks
{
    using TypeFn = Result<DataType> (*)();
    using StepFn = void (*)();

    // The zelvo::Error data type. Default: the error layer's (GetErrorDataType).
    std::atomic<TypeFn> getErrorType;
    // The data type of Data values. Default: the built-in "net.zelvo.datatype.data".
    std::atomic<TypeFn> getDataValueType;
    // Resets the instance set of every parametric type at the library's shut-down; instances still referenced go to
    // AddLeakingInstantiatedType. Default: nothing.
    std::atomic<StepFn> resetParametricTypeSets;
    // The array factory and the array operations. Default: none (NewBaseArray answers a
    // FunctionNotImplementedError).
    std::atomic<const GenericArrayOperations*> arrays;
};

extern constinit DataTypeLibHooks g_dataTypeLibHooks;

// The type cache that holds the static interface types between the library's free function and the end of the
// object system's shut-down; its free function, which the object system calls after every entity's free function.
void PrivateFreeTypeCache();

// At shut-down, with this on, every made type still referenced is printed as "Leaking type <id>" on standard
// output.
extern Bool g_showDataTypeLeaks;

// ---------------------------------------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------------------------------------

enum class DATATYPELIB_MAP : Int32
{
    MEMBER_MAPS,
    IDENTITY_MAPS,
    CONCATENATIONS,
    INTERFACE_TYPES,
    ENUM_TYPES,
    DELEGATE_TYPES,
    IDENTIFIERS,
    TYPE_CACHE,
    COUNT,
};

// A map's entry count, its mask (-1: no table) and the length of its longest chain. Walks every bucket, so only
// for tests and measurements.
struct DataTypeLibMapInfo
{
    Int count;
    Int mask;
    Int longestChain;
};
DataTypeLibMapInfo GetDataTypeLibMapInfo(DATATYPELIB_MAP map);

// The figures of a kernel HashMap: count, mask (-1 without a table) and the longest chain of one bucket.
template <typename Map> DataTypeLibMapInfo GetHashMapInfo(const Map& map)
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

// ---------------------------------------------------------------------------------------------------------
// "@" formatting of handles
// ---------------------------------------------------------------------------------------------------------

// The ArgumentFormatter of DataType handles: DataType::ToString of the handle with the statement.
void DataTypeHandleFormatter(String& result, const void* value, const FormatStatement* statement);

inline FormatArgument MakeFormatArgument(const DataType& type)
{
    return MakeFormatArgumentWithFormatter(&type, &DataTypeHandleFormatter);
}
// The same for the string conversion service's formatter choice (ArgumentFormatterOf<DataType>).
template <> void ToStringFormatter<DataType>(String& result, const void* value, const FormatStatement* statement);

} // namespace zelvo
