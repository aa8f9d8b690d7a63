// Run-time data types: the record of a type (DataTypeImpl) with its kind flags and its 22 operations, the counted
// handle DataType, Data values and the typed pointers, the structural type relations, lazily made types, the
// instantiation of parametric types, members and type-argument records, and the hooks through which the type core
// reaches the data type library and the services that come after it.
//
// A record is a counted block: the count word stands in the 8 bytes before it and one reference counts 16. A static
// record (_flags bit 0) is never counted; a record that is static from the start needs no count word in front of it.
//
// Operations on values take the record, addresses, strides (byte distances between consecutive values, 0 with a
// count of 1) and a count. A Data payload is one word: the value itself when the type's _size is at most 8, else the
// address of a heap block holding it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class FormatStatement;
struct DataTypeImpl;
struct Member;
struct TypeArguments;
struct ParametricType;
struct LazyDataTypeRecord;
struct EntityBase;
struct EntityDefinition;
struct ModuleInfo;

// ---------------------------------------------------------------------------------------------------------
// Kind flags
// ---------------------------------------------------------------------------------------------------------

// The container values from CONTAINER upward are codes within CONTAINER_MASK, not single bits. No name has bit 48.
enum class VALUEKIND : UInt64
{
    NONE = 0x0,
    VOID_TYPE = 0x1,
    GENERIC = 0x2,
    GENERIC_ARITHMETIC = 0x4,
    SCALAR = 0x8,
    INTEGRAL = 0x10,
    FLOATING_POINT = 0x20,
    ENUM = 0x40,
    ENUM_LIST = 0x80,
    ENUM_FLAGS = 0x100,
    DATA = 0x200,
    DATAPTR = 0x400,
    NONVIRTUAL_INTERFACE = 0x800,
    VIRTUAL_INTERFACE = 0x1000,
    REF_OR_POINTER = 0x2000,
    POINTER = 0x4000,
    STRONG_REFERENCE = 0x8000,
    COW_REFERENCE = 0x10000,
    UNIQUE_REFERENCE = 0x20000,
    ACOW_REFERENCE = 0x40000,
    LV_REFERENCE = 0x80000,
    RV_REFERENCE = 0x100000,
    TUPLE = 0x200000,
    STRUCT = 0x400000,
    SIMD = 0x800000,
    BLOCK = 0x1000000,
    STRIDED_BLOCK = 0x2000000,
    BASEARRAY = 0x4000000,
    BLOCKARRAY = 0x8000000,
    RESULT = 0x10000000,
    DELEGATE = 0x20000000,
    FUNCTION = 0x40000000,
    CONST_QUALIFIED = 0x80000000,
    SOURCE_LEVEL = 0x100000000,
    DEEP_CONSTNESS = 0x200000000,
    INT_SIZE_OR_LESS = 0x400000000,
    ZERO_INITIALIZED = 0x800000000,
    ORDERED = 0x1000000000,
    TRIVIALLY_CONSTRUCTIBLE = 0x2000000000,
    TRIVIALLY_DESTRUCTIBLE = 0x4000000000,
    TRIVIALLY_COPYABLE = 0x8000000000,
    TRIVIALLY_EQUATABLE = 0x10000000000,
    TRIVIALLY_HASHABLE = 0x20000000000,
    OBJECT_REF = 0x40000000000,
    VALUE = 0x80000000000,
    ELEMENT_TYPE_AS_ARG = 0x100000000000,
    NEVER_NULLPTR = 0x200000000000,
    SIGNED = 0x400000000000,
    GENERIC_INSTANTIATION = 0x800000000000,
    ABSTRACT = 0x2000000000000,
    NAMED = 0x4000000000000,
    CONTAINER_REF = 0x8000000000000,
    GENERIC_CONTAINER = 0x10000000000000,
    RECURSIVE_CONTAINER = 0x20000000000000,
    RESOLVED_RECURSIVE_CONTAINER = 0x40000000000000,
    CONTAINER = 0x80000000000000,
    EMPTY_CONTAINER = 0x100000000000000,
    VIRTUAL_TUPLE_CONTAINER = 0x180000000000000,
    STATIC_ARRAY_CONTAINER = 0x200000000000000,
    ARRAY_CONTAINER = 0x280000000000000,
    ARRAY = 0x400000000000000,
    CONTAINER_MASK = 0x780000000000000,
    NAMED_TUPLE = 0x800000000000000,
    CONTAINS_RECURSIVE_CONTAINER = 0x1000000000000000,
    CONTAINS_INVALID_TYPE = 0x2000000000000000,
    BUNDLE = 0x4000000000000000,
    MIN_DERIVED_CONTAINER = 0x100000000000000,
    MIN_ARRAY_CONTAINER = 0x200000000000000,
    MAX_ARRAY_CONTAINER = 0x280000000000000,
    COW_MASK = 0x50000,
    STRONG_MASK = 0x58000,
    PTR_MASK = 0x7c000,
    CONTAINER_OR_REF = 0x788000000000000,
    REFERENCE_MASK = 0x180000,
    ARITHMETIC_MASK = 0x30,
    TUPLE_MASK = 0x800000000200000,
    TUPLE_INHERIT_MASK = 0xbf800000000,
    POINTER_FLAGS = 0x3cc00006008,
    QUALIFIER_MASK = 0x80000000,
    CONTAINS_MASK = 0x3000000000000000,
};

ZELVO_FLAG_ENUM_OPERATORS(VALUEKIND)

// The element kinds the structural comparisons follow: REF_OR_POINTER | BLOCK | STRIDED_BLOCK | RESULT | ARRAY.
inline constexpr VALUEKIND ELEMENT_KIND_MASK = VALUEKIND(0x400000013002000);

// The kinds of the eight integer types; the signed ones add SIGNED.
inline constexpr VALUEKIND INTEGER_VALUEKIND = VALUEKIND(0xbfc00000018);
inline constexpr VALUEKIND SIGNED_INTEGER_VALUEKIND = VALUEKIND(0x4bfc00000018);

// ---------------------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------------------

// A counted handle on a record, or null (no type). Copying adds a reference and dropping removes one; both are
// skipped for a null or static record.
class DataType
{
public:
    constexpr DataType() = default;
    constexpr DataType(std::nullptr_t) {}
    // A handle of its own on record.
    explicit DataType(const DataTypeImpl* record);
    constexpr DataType(const DataType& other);
    constexpr DataType(DataType&& other) noexcept : _impl(other._impl) { other._impl = nullptr; }
    DataType& operator=(const DataType& other)
    {
        Assign(*this, other);
        return *this;
    }
    DataType& operator=(DataType&& other) noexcept
    {
        MoveAssign(*this, other);
        return *this;
    }
    constexpr ~DataType();

    // Takes over a reference the caller holds (none is needed for a static record).
    static constexpr DataType Adopt(const DataTypeImpl* record)
    {
        DataType handle;
        handle._impl = record;
        return handle;
    }
    // Gives up the reference without releasing it.
    const DataTypeImpl* Disconnect() { return std::exchange(_impl, nullptr); }

    // Nothing when both hold the same record; otherwise the new record gains a reference, the old one loses one.
    static void Assign(DataType& target, const DataType& source);
    // Drops the handle's reference and clears it.
    static void Reset(DataType& handle);
    // Moves a handle without counting; the source becomes null. Nothing for a handle moved onto itself.
    static void MoveAssign(DataType& target, DataType& source);
    void Reset() { Reset(*this); }

    // The name of a type: the full name from the type builder when the statement asks for it ("datatype" is
    // "fullname") and the builder answers a non-empty text, otherwise the text of _id; "nullptr" for null.
    static String ToString(const DataType& handle, const FormatStatement* format = nullptr);
    String ToString(const FormatStatement* format = nullptr) const { return ToString(*this, format); }
    // The record's ToString operation on a value.
    static String ValueToString(const DataTypeImpl& record, const void* value, const FormatStatement* format);

    // Same root, then element by element while both share an element kind (false for a null side).
    static Bool IsSameStructure(const DataType& a, const DataType& b);
    // Whether a value of b may be read as a: the same record, a GENERIC, equal roots, integral roots of one size,
    // or references and pointers whose elements are the same record or related by base-or-same.
    static Bool IsCompatibleWith(const DataTypeImpl* a, const DataTypeImpl* b);
    static Bool IsBaseOfOrSame(const DataType& a, const DataType& b, Int mode);

    const DataTypeImpl* GetPointer() const { return _impl; }
    const DataTypeImpl* operator->() const { return _impl; }
    const DataTypeImpl& operator*() const { return *_impl; }
    explicit operator bool() const { return _impl != nullptr; }
    constexpr Bool IsNull() const { return _impl == nullptr; }
    friend Bool operator==(const DataType& a, const DataType& b) { return a._impl == b._impl; }
    friend Bool operator==(const DataType& a, const DataTypeImpl* b) { return a._impl == b; }

private:
    static void AddHandleReference(const DataTypeImpl* record);
    static void RemoveHandleReference(const DataTypeImpl* record);

    const DataTypeImpl* _impl = nullptr;
};
static_assert(sizeof(DataType) == 8, "a handle is one word");

// Stores record in the handle (releasing what it held); a record that is not static yet first gains one reference
// and is then marked static. The record must not be null.
void MakeStaticDataType(DataType& handle, DataTypeImpl& record);

// The array of the conversions into a type, {data, count, capacity} of DataTypeConversion entries in the order
// they were added; its entries belong to the conversions.
struct DataTypeConversions
{
    void* _data = nullptr;
    Int _count = 0;
    Int _capacity = 0;
};

struct ConstDataPtr;
struct DataPtr;

// Converts the source value into the existing destination value (the destination's type is the type the
// conversion is registered on, counted for the call).
using ConversionFunction = Delegate<Result<void>(const DataPtr& destination, const ConstDataPtr& source)>;

// One conversion into a type: from the values of source (not counted), with flags of the registering code's
// choice that callers may exclude.
struct DataTypeConversion
{
    const DataTypeImpl* _source = nullptr;
    UInt32 _flags = 0;
    ConversionFunction _function;
};

// ---------------------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------------------

struct DataTypeImpl
{
    // The operations, in the order they stand in the record.
    using ConstructFn = void (*)(const DataTypeImpl* type, void* destination, Int stride, Int count);
    using DestructFn = void (*)(const DataTypeImpl* type, void* destination, Int stride, Int count);
    using MoveConstructFn = void (*)(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                                     Int sourceStride, Int count);
    // The ranges may overlap.
    using MoveFromFn = MoveConstructFn;
    using CopyFromFn = Result<void> (*)(const DataTypeImpl* type, void* destination, Int destinationStride,
                                        const void* source, Int sourceStride, Int count);
    using AddInstanceReferenceFn = void (*)(const DataTypeImpl* type, const void* instance);
    using ReleaseInstanceFn = void (*)(const DataTypeImpl* type, const void* instance);
    using ToStringFn = String (*)(const DataTypeImpl* type, const void* value, const FormatStatement* format);
    using IsEqualFn = Bool (*)(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality);
    using CompareFn = COMPARERESULT (*)(const DataTypeImpl* type, const void* a, const void* b);
    using GetHashCodeFn = UInt (*)(const DataTypeImpl* type, const void* value);
    using GetUniqueHashCodeFn = UniqueHash (*)(const DataTypeImpl* type, const void* value);
    // describer: the serializer's description object.
    using DescribeIOFn = Result<void> (*)(const DataTypeImpl* type, void* describer);
    using NewInstanceFn = Result<void*> (*)(const DataTypeImpl* type);
    using InitDataFn = Result<void> (*)(const DataTypeImpl* type, UInt64* payload);
    using DestructDataFn = void (*)(const DataTypeImpl* type, UInt64* payload);
    using CopyFromDataFn = Result<void> (*)(const DataTypeImpl* type, UInt64* destination, const UInt64* source);
    using CopyConstructDataFn = CopyFromDataFn;
    using MoveFromDataFn = void (*)(const DataTypeImpl* type, UInt64* destination, UInt64* source);
    using MoveConstructDataFn = MoveFromDataFn;
    using GetDataPtrFn = void* (*)(const DataTypeImpl* type, const UInt64* payload);
    using IsEqualDataFn = Bool (*)(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality);

    // _flags
    static constexpr UInt32 FLAG_STATIC = 1;
    // The record owns _defaultValue (made by NewInstance; destroyed and freed with the record).
    static constexpr UInt32 FLAG_OWNS_DEFAULT_VALUE = 2;
    // The record is the _type of a StaticDataTypeStorage, which carries its source-level name (StaticSourceNameOf).
    static constexpr UInt32 FLAG_SOURCE_NAME = 4;
    // A flag of a made record's count word: the record left its cache while still referenced, and its last release
    // (RemoveReference) destroys and frees it, whatever the run state.
    static constexpr UInt64 COUNT_FLAG_FREE_ON_LAST_RELEASE = 4;
    // The largest zero-initialized type whose default value is the shared zero block.
    static constexpr Int ZERO_DEFAULT_LIMIT = 1024;
    // Values up to this size sit in the Data payload word itself.
    static constexpr Int INLINE_SIZE = 8;

    Id _id;
    Int _size;
    Int _alignment;
    VALUEKIND _valueKind;
    UInt32 _flags;
    // Counted, except in a RESOLVED_RECURSIVE_CONTAINER, where it is a back link neither counted nor released.
    DataType _underlyingType;
    DataType _elementType;
    DataType _auxiliaryType;
    // Not counted.
    const ParametricType* _parametricType;
    // Most kinds: the counted type-argument record. VIRTUAL_INTERFACE: a null-terminated list of interface
    // declaration records, owned unless CONST_QUALIFIED. NONVIRTUAL_INTERFACE: a pointer the record does not own.
    void* _typeArgs;
    DataTypeConversions _conversions;
    const void* _defaultValue;

    ConstructFn _construct;
    DestructFn _destruct;
    MoveConstructFn _moveConstruct;
    MoveFromFn _moveFrom;
    CopyFromFn _copyFrom;
    AddInstanceReferenceFn _addInstanceReference;
    ReleaseInstanceFn _releaseInstance;
    ToStringFn _toString;
    IsEqualFn _isEqual;
    CompareFn _compare;
    GetHashCodeFn _getHashCode;
    GetUniqueHashCodeFn _getUniqueHashCode;
    DescribeIOFn _describeIO;
    NewInstanceFn _newInstance;
    InitDataFn _initData;
    DestructDataFn _destructData;
    CopyFromDataFn _copyFromData;
    CopyConstructDataFn _copyConstructData;
    MoveFromDataFn _moveFromData;
    MoveConstructDataFn _moveConstructData;
    GetDataPtrFn _getDataPtr;
    IsEqualDataFn _isEqualData;

    // Flags are read with an atomic load: a record is marked static while handles to it may be copied elsewhere.
    UInt32 GetFlags() const
    {
        return std::atomic_ref<UInt32>(const_cast<UInt32&>(_flags)).load(std::memory_order_relaxed);
    }
    void AddFlags(UInt32 flags) { std::atomic_ref<UInt32>(_flags).fetch_or(flags, std::memory_order_relaxed); }
    void ClearFlags(UInt32 flags) { std::atomic_ref<UInt32>(_flags).fetch_and(~flags, std::memory_order_relaxed); }
    Bool IsStatic() const { return (GetFlags() & FLAG_STATIC) != 0; }
    Bool HasKind(VALUEKIND mask) const { return HasAny(_valueKind, mask); }
    Bool IsInline() const { return _size <= INLINE_SIZE; }
    // The type-argument record, null for the interface kinds (whose _typeArgs means something else).
    TypeArguments* GetTypeArguments() const
    {
        if (HasKind(VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::NONVIRTUAL_INTERFACE))
            return nullptr;
        return static_cast<TypeArguments*>(_typeArgs);
    }
    // The type reached by following _underlyingType until it is null (the record itself for a root type).
    static const DataTypeImpl* GetRoot(const DataTypeImpl* type);
    // The text of _id, or "nullptr" for no record; never null.
    static const Char* NameOf(const DataTypeImpl* type);

    // Counting (neither looks at _flags; callers skip static records).
    static void AddReference(const DataTypeImpl* record) { ::zelvo::AddReference(record); }
    // Subtracts one reference; after the last one the record goes to the library's unreferenced-type step, or is
    // destroyed and freed when it carries COUNT_FLAG_FREE_ON_LAST_RELEASE.
    static void RemoveReference(const DataTypeImpl* record);
    static void MarkFreeOnLastRelease(DataTypeImpl& record)
    {
        std::atomic_ref<UInt64>(*ReferenceCountWordAddress(&record))
            .fetch_or(COUNT_FLAG_FREE_ON_LAST_RELEASE, std::memory_order_acq_rel);
    }

    // Life.
    // Makes _defaultValue: the shared zero block for a ZERO_INITIALIZED type of up to 1024 bytes, else a new
    // instance (owned, _flags bit 1). An IllegalStateError when a default exists or the type is ABSTRACT.
    [[nodiscard]] static Result<void> InitDefaultValue(DataTypeImpl& record);
    static void FreeDefaultValue(DataTypeImpl& record);
    // Releases everything the record owns: default value, type references, type arguments, conversions.
    static void Reset(DataTypeImpl& record);
    // The at-exit destructor of a record in static storage: Reset, then the owned text of _id; _id becomes empty.
    static void DestructStatic(DataTypeImpl& record);

    // Conversions.
    // Appends a conversion from source into destination; the function is moved in and the caller's delegate left
    // empty. When the table cannot grow the function is destroyed, the table stays as it was and the answer is the
    // out-of-memory error.
    [[nodiscard]] static Result<void> AddConversion(DataTypeImpl& destination, const DataTypeImpl* source, UInt32 flags,
                                                    ConversionFunction&& function);
    // Converts the source value into the destination value: const qualifiers stripped from both types, a direct
    // copy between compatible types (DataType::IsCompatibleWith) with the destination's CopyFrom, else the first
    // entry of the destination's table for the source whose flags share no bit with mask, else the destination's
    // parametric type, else "No known conversion from @ to @.".
    [[nodiscard]] static Result<void> Convert(const DataType& destination, void* destinationValue,
                                              const ConstDataPtr& source, UInt32 mask = 0);
    Block<const DataTypeConversion> GetConversions() const
    {
        return Block<const DataTypeConversion>(static_cast<const DataTypeConversion*>(_conversions._data),
                                               _conversions._count);
    }

    // Instances of parametric types. Instantiated: the record of an instance (the common part, the class's instance
    // data, the cache link and the key hash; zelvo/parametric_type.h).
    struct Instantiated;
    // Fills record from the underlying type: id (an owned text gains a reference), size, alignment, operations and
    // (shared, never owned) default value of underlying; value kind = kind | (underlying's & ~mask); underlying as
    // underlying type, its element type (or element when given); the parametric type; underlying's type arguments
    // when share is set (counted unless the new kind is an interface kind). The record must be fresh.
    static void InitFromUnderlying(DataTypeImpl& record, const DataTypeImpl& underlying, const Id& id, VALUEKIND kind,
                                   const ParametricType* parametricType, VALUEKIND mask, Bool share,
                                   const DataTypeImpl* element);

    // Type arguments and tuples.
    // Takes over the record of the handle (which becomes null) as _typeArgs, ORing the CONTAINS_MASK bits of the
    // member types into _valueKind; a record held before is not released.
    static void SetTypeArguments(DataTypeImpl& record, TypeArguments*& arguments);
    // Binds a static tuple or struct type to the run-time tuple type describing the same members, after checking
    // that every member sits at the expected offset. On a mismatch the record is left as it was, the line "Offset
    // mismatch of member @ of @." is written and the answer is an IllegalStateError with that text.
    [[nodiscard]] static Result<void> InitFromRuntimeTuple(DataTypeImpl& record, const DataType& runtimeTuple,
                                                           Block<const Int> expectedOffsets);

    // The default operations, which makers put into the slots of a type without an implementation of its own. The
    // unimplemented ones write "Stop: Function <name> not implemented by <type>." and answer a neutral value;
    // UnimplementedCopyFrom and UnimplementedDescribeIO answer a FunctionNotImplementedError instead.
    static void UnimplementedConstruct(const DataTypeImpl* type, void* destination, Int stride, Int count);
    static void UnimplementedDestruct(const DataTypeImpl* type, void* destination, Int stride, Int count);
    static void UnimplementedMoveConstruct(const DataTypeImpl* type, void* destination, Int destinationStride,
                                           void* source, Int sourceStride, Int count);
    // Element by element in the direction that reads every source value before it is overwritten: Destruct, then
    // MoveConstruct; identical addresses are skipped.
    static void DefaultMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                                Int sourceStride, Int count);
    static Result<void> UnimplementedCopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride,
                                              const void* source, Int sourceStride, Int count);
    static void DefaultAddInstanceReference(const DataTypeImpl* type, const void* instance);
    static void DefaultReleaseInstance(const DataTypeImpl* type, const void* instance);
    // "<id>(<address in lower-case hexadecimal>)".
    static String DefaultToString(const DataTypeImpl* type, const void* value, const FormatStatement* format);
    static Bool UnimplementedIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality);
    static COMPARERESULT UnimplementedCompare(const DataTypeImpl* type, const void* a, const void* b);
    static UInt UnimplementedGetHashCode(const DataTypeImpl* type, const void* value);
    static UniqueHash UnimplementedGetUniqueHashCode(const DataTypeImpl* type, const void* value);
    static Result<void> UnimplementedDescribeIO(const DataTypeImpl* type, void* describer);
    static Result<void*> DefaultNewInstance(const DataTypeImpl* type);
    static Result<void> DefaultInitData(const DataTypeImpl* type, UInt64* payload);
    static void DefaultDestructData(const DataTypeImpl* type, UInt64* payload);
    static Result<void> DefaultCopyFromData(const DataTypeImpl* type, UInt64* destination, const UInt64* source);
    static Result<void> DefaultCopyConstructData(const DataTypeImpl* type, UInt64* destination, const UInt64* source);
    static void DefaultMoveFromData(const DataTypeImpl* type, UInt64* destination, UInt64* source);
    static void DefaultMoveConstructData(const DataTypeImpl* type, UInt64* destination, UInt64* source);
    static void* DefaultGetDataPtr(const DataTypeImpl* type, const UInt64* payload);
    static Bool DefaultIsEqualData(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality);

    // Puts the default operation into every empty slot.
    static constexpr void FillDefaultOperations(DataTypeImpl& record);
    // Puts the default operations into all slots (constant-evaluable wherever the record is, since it compares no
    // function addresses).
    static constexpr void SetDefaultOperations(DataTypeImpl& record);
};

constexpr void DataTypeImpl::SetDefaultOperations(DataTypeImpl& record)
{
    record._construct = &UnimplementedConstruct;
    record._destruct = &UnimplementedDestruct;
    record._moveConstruct = &UnimplementedMoveConstruct;
    record._moveFrom = &DefaultMoveFrom;
    record._copyFrom = &UnimplementedCopyFrom;
    record._addInstanceReference = &DefaultAddInstanceReference;
    record._releaseInstance = &DefaultReleaseInstance;
    record._toString = &DefaultToString;
    record._isEqual = &UnimplementedIsEqual;
    record._compare = &UnimplementedCompare;
    record._getHashCode = &UnimplementedGetHashCode;
    record._getUniqueHashCode = &UnimplementedGetUniqueHashCode;
    record._describeIO = &UnimplementedDescribeIO;
    record._newInstance = &DefaultNewInstance;
    record._initData = &DefaultInitData;
    record._destructData = &DefaultDestructData;
    record._copyFromData = &DefaultCopyFromData;
    record._copyConstructData = &DefaultCopyConstructData;
    record._moveFromData = &DefaultMoveFromData;
    record._moveConstructData = &DefaultMoveConstructData;
    record._getDataPtr = &DefaultGetDataPtr;
    record._isEqualData = &DefaultIsEqualData;
}

constexpr void DataTypeImpl::FillDefaultOperations(DataTypeImpl& record)
{
    if (!record._construct)
        record._construct = &UnimplementedConstruct;
    if (!record._destruct)
        record._destruct = &UnimplementedDestruct;
    if (!record._moveConstruct)
        record._moveConstruct = &UnimplementedMoveConstruct;
    if (!record._moveFrom)
        record._moveFrom = &DefaultMoveFrom;
    if (!record._copyFrom)
        record._copyFrom = &UnimplementedCopyFrom;
    if (!record._addInstanceReference)
        record._addInstanceReference = &DefaultAddInstanceReference;
    if (!record._releaseInstance)
        record._releaseInstance = &DefaultReleaseInstance;
    if (!record._toString)
        record._toString = &DefaultToString;
    if (!record._isEqual)
        record._isEqual = &UnimplementedIsEqual;
    if (!record._compare)
        record._compare = &UnimplementedCompare;
    if (!record._getHashCode)
        record._getHashCode = &UnimplementedGetHashCode;
    if (!record._getUniqueHashCode)
        record._getUniqueHashCode = &UnimplementedGetUniqueHashCode;
    if (!record._describeIO)
        record._describeIO = &UnimplementedDescribeIO;
    if (!record._newInstance)
        record._newInstance = &DefaultNewInstance;
    if (!record._initData)
        record._initData = &DefaultInitData;
    if (!record._destructData)
        record._destructData = &DefaultDestructData;
    if (!record._copyFromData)
        record._copyFromData = &DefaultCopyFromData;
    if (!record._copyConstructData)
        record._copyConstructData = &DefaultCopyConstructData;
    if (!record._moveFromData)
        record._moveFromData = &DefaultMoveFromData;
    if (!record._moveConstructData)
        record._moveConstructData = &DefaultMoveConstructData;
    if (!record._getDataPtr)
        record._getDataPtr = &DefaultGetDataPtr;
    if (!record._isEqualData)
        record._isEqualData = &DefaultIsEqualData;
}

// A record in static storage with the header words of a counted block in front of it, so that it may be counted
// until it is made static; the text name and module of its source-level type follow it.
struct StaticDataTypeStorage
{
    UInt64 _header[2];
    DataTypeImpl _type;
    const Char* _sourceName;
    ModuleInfo* _module;

    DataTypeImpl& Get() { return _type; }
    const DataTypeImpl& Get() const { return _type; }
};

// The record with FLAG_SOURCE_NAME, for a StaticDataTypeStorage that carries its source-level name.
constexpr DataTypeImpl MarkedWithSourceName(DataTypeImpl record)
{
    record._flags |= DataTypeImpl::FLAG_SOURCE_NAME;
    return record;
}

// The source-level name ("zelvo::Int32") of a static record that lives in a StaticDataTypeStorage marked with
// FLAG_SOURCE_NAME; null for any other record.
inline const Char* StaticSourceNameOf(const DataTypeImpl* type)
{
    constexpr UInt32 MARKS = DataTypeImpl::FLAG_STATIC | DataTypeImpl::FLAG_SOURCE_NAME;
    if (!type || (type->GetFlags() & MARKS) != MARKS)
        return nullptr;
    const auto* storage = reinterpret_cast<const StaticDataTypeStorage*>(reinterpret_cast<const Char*>(type) -
                                                                         offsetof(StaticDataTypeStorage, _type));
    return storage->_sourceName;
}

// The record of the type of DataType values ("net.zelvo.datatype.datatype": 8 bytes, copies add a reference,
// destruction releases, ToString is DataType::ToString, IsEqual by record, Compare by CompareTypeIds).
DataTypeImpl& GetDataTypeValueRecord();
// The invalid type ("invalid"). Its handle is the kernel's invalid-type sentinel, the value an unbound DATATYPE
// declaration answers, so both name one type.
DataTypeImpl& GetInvalidTypeRecord();

// The eight integer types: static records of plain little-endian two's-complement values, defined and registered
// with the registries.
enum class INTEGER_TYPE : Int32
{
    UCHAR,
    UINT16,
    UINT32,
    UINT64,
    CHAR,
    INT16,
    INT32,
    INT64,
};
const DataTypeImpl& GetIntegerDataType(INTEGER_TYPE type);

// Orders two records by the text of their _id: the same text pointer is 0, a null text sorts first, otherwise the
// sign of the byte-wise comparison (-1, 0 or 1).
Int CompareTypeIds(const DataTypeImpl* a, const DataTypeImpl* b);

// The unique hash of the 8 bytes of a pointer-sized value.
UniqueHash GetPointerUniqueHashCode(UInt64 value);

// Registers a finished record in "net.zelvo.registry.datatypes" under its _id: the registry takes over the
// reference of a local handle (none for a static record). The registry's result.
[[nodiscard]] Result<void> PrivateRegisterDataType(const DataTypeImpl& record);
// The same, but nothing when the registry holds the record already. The object system starts implementations before
// it makes the registries: with deferred set, a missing registry is no error (the maker's unit enters the record
// from its initialization, once the registry exists).
[[nodiscard]] Result<void> PrivateRegisterDataTypeOnce(const DataTypeImpl& record, Bool deferred);
// Registers a copy of the handle under key for owner (or null).
[[nodiscard]] Result<void> PrivateRegisterDataTypeWithOwner(const Id& key, const DataType* handle, ModuleInfo* owner);

// The data type of an implementation's handles (a string interface, the lexer, a language): one byte, static,
// its values references to the implementation's counted records, released and printed by the implementation.
struct HandleTypeOperations
{
    DataTypeImpl::ReleaseInstanceFn releaseInstance;
    DataTypeImpl::ToStringFn toString;
    DataTypeImpl::IsEqualFn isEqual;
    DataTypeImpl::CompareFn compare;
    DataTypeImpl::GetHashCodeFn getHashCode;
    DataTypeImpl::GetUniqueHashCodeFn getUniqueHashCode;
    DataTypeImpl::DescribeIOFn describeIO;
    DataTypeImpl::NewInstanceFn newInstance;
};
// Operations that do nothing and succeed, shared by the slots of types whose values own nothing and need no
// writing.
struct NoOperations
{
    static void Range(const DataTypeImpl*, void*, Int, Int) {}
    static void Move(const DataTypeImpl*, void*, Int, void*, Int, Int) {}
    static Result<void> Copy(const DataTypeImpl*, void*, Int, const void*, Int, Int) { return OK; }
    static void Instance(const DataTypeImpl*, const void*) {}
    static Result<void> InitData(const DataTypeImpl*, UInt64*) { return OK; }
    static void DestructData(const DataTypeImpl*, UInt64*) {}
    static Result<void> CopyData(const DataTypeImpl*, UInt64*, const UInt64*) { return OK; }
    static void MoveData(const DataTypeImpl*, UInt64*, UInt64*) {}
    // The six Data slots of a type whose Data words hold nothing to make, copy or release.
    static void SetDataOperations(DataTypeImpl& record)
    {
        record._initData = &InitData;
        record._destructData = &DestructData;
        record._copyFromData = &CopyData;
        record._copyConstructData = &CopyData;
        record._moveFromData = &MoveData;
        record._moveConstructData = &MoveData;
    }
};

// For handles whose values have no equality, order or hashes: each prints "Stop: <operation> not defined." and
// answers false, INCOMPARABLE or zero; they describe no IO (FunctionNotImplementedError).
Bool UndefinedHandleIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality);
COMPARERESULT UndefinedHandleCompare(const DataTypeImpl* type, const void* a, const void* b);
UInt UndefinedHandleHashCode(const DataTypeImpl* type, const void* value);
UniqueHash UndefinedHandleUniqueHashCode(const DataTypeImpl* type, const void* value);
[[nodiscard]] Result<void> UndefinedHandleDescribeIO(const DataTypeImpl* type, void* describer);
// The maker of such a type's static record: the declaration's id (an owned text gains the record's reference),
// the value kind, the maker's two words as type arguments and default value, the default operations with these;
// then PrivateRegisterDataTypeOnce (deferred), whose result is the answer. The record keeps FLAG_SOURCE_NAME (its
// StaticDataTypeStorage was made with MarkedWithSourceName), so that its type name can be read.
[[nodiscard]] Result<void> MakeHandleDataType(DataTypeImpl& record, const EntityBase& declaration, UInt64 first,
                                              UInt64 second, VALUEKIND valueKind,
                                              const HandleTypeOperations& operations);

// The value word of a DATATYPE definition, which holds the definition's type handle (what a bound declaration
// answers).
inline DataType* GetDefinitionDataType(EntityBase& definition);

// The registration hook of a statically defined type: the definition's maker has stored the type in the
// definition's value word (a DataType handle); it is registered under the definition's id, and the definition
// remembers the entry so that its undo erases it.
[[nodiscard]] Result<void> RegisterDefinedDataType(EntityDefinition& definition);

// The registry of the data types, and its REGISTRY definition (the kernel's reflection unit makes it; units that
// enter types at their initialization name it as a dependency).
inline constexpr Id DATATYPE_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.datatypes");
extern constinit EntityDefinition g_dataTypeRegistryDefinition;

// ---------------------------------------------------------------------------------------------------------
// Records for C++ types
// ---------------------------------------------------------------------------------------------------------

namespace detail
{
template <typename T> T* At(void* base, Int stride, Int index)
{
    return reinterpret_cast<T*>(static_cast<char*>(base) + stride * index);
}
template <typename T> const T* At(const void* base, Int stride, Int index)
{
    return reinterpret_cast<const T*>(static_cast<const char*>(base) + stride * index);
}
// Whether the copy from source to destination must walk from the last value down.
inline Bool CopyBackwards(const void* destination, Int destinationStride, const void* source)
{
    return (destinationStride < 0) == (destination < source);
}
// Calls step(i) for every index in the order that reads each source value before a destination value overwrites
// it, so that overlapping ranges copy and move correctly.
template <typename STEP>
void ForEachPair(const void* destination, Int destinationStride, const void* source, Int count, STEP step)
{
    if (CopyBackwards(destination, destinationStride, source))
    {
        for (Int i = count - 1; i >= 0; --i)
            step(i);
    }
    else
    {
        for (Int i = 0; i < count; ++i)
            step(i);
    }
}
// Zeroes count values of size bytes: one block when they are packed.
inline void ZeroStridedBytes(void* destination, Int stride, Int count, Int size)
{
    if (count <= 0 || size <= 0)
        return;
    if (stride == size)
    {
        std::memset(destination, 0, size_t(size) * size_t(count));
        return;
    }
    for (Int i = 0; i < count; ++i)
        std::memset(At<char>(destination, stride, i), 0, size_t(size));
}
// Whether the bytes that two strided ranges of count values of size bytes span lie apart.
inline Bool RangesApart(const void* destination, Int destinationStride, const void* source, Int sourceStride, Int count,
                        Int size)
{
    auto span = [count, size](const void* base, Int stride)
    {
        const char* first = static_cast<const char*>(base);
        const char* last = first + stride * (count - 1);
        return stride < 0 ? std::pair(last, first + size) : std::pair(first, last + size);
    };
    auto [d0, d1] = span(destination, destinationStride);
    auto [s0, s1] = span(source, sourceStride);
    return d1 <= s0 || s1 <= d0;
}
template <size_t SIZE>
void MoveStridedValues(void* destination, Int destinationStride, const void* source, Int sourceStride, Int count)
{
    if (RangesApart(destination, destinationStride, source, sourceStride, count, Int(SIZE)))
    {
        char* to = static_cast<char*>(destination);
        const char* from = static_cast<const char*>(source);
        for (Int i = 0; i < count; ++i, to += destinationStride, from += sourceStride)
            std::memcpy(to, from, SIZE);
        return;
    }
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    // Through a copy of the whole value, which may overlap its own destination.
                    unsigned char value[SIZE];
                    std::memcpy(value, At<char>(source, sourceStride, i), SIZE);
                    std::memcpy(At<char>(destination, destinationStride, i), value, SIZE);
                });
}
// Moves count values of size bytes between ranges that may overlap: one block move when both are packed, otherwise
// value by value in the reading order, the common sizes without a library call per value.
inline void MoveStridedBytes(void* destination, Int destinationStride, const void* source, Int sourceStride, Int count,
                             Int size)
{
    if (count <= 0 || size <= 0)
        return;
    if (destinationStride == size && sourceStride == size)
    {
        std::memmove(destination, source, size_t(size) * size_t(count));
        return;
    }
    switch (size)
    {
#define ZELVO_MOVE_STRIDED_CASE(N)                                                                                     \
    case N:                                                                                                            \
        MoveStridedValues<N>(destination, destinationStride, source, sourceStride, count);                             \
        return;
        ZELVO_MOVE_STRIDED_CASE(1)
        ZELVO_MOVE_STRIDED_CASE(2)
        ZELVO_MOVE_STRIDED_CASE(3)
        ZELVO_MOVE_STRIDED_CASE(4)
        ZELVO_MOVE_STRIDED_CASE(6)
        ZELVO_MOVE_STRIDED_CASE(8)
        ZELVO_MOVE_STRIDED_CASE(12)
        ZELVO_MOVE_STRIDED_CASE(16)
        ZELVO_MOVE_STRIDED_CASE(24)
        ZELVO_MOVE_STRIDED_CASE(32)
#undef ZELVO_MOVE_STRIDED_CASE
    default:
        ForEachPair(destination, destinationStride, source, count,
                    [&](Int i) {
                        std::memmove(At<char>(destination, destinationStride, i), At<char>(source, sourceStride, i),
                                     size_t(size));
                    });
    }
}
template <typename T>
concept EqualityComparable = requires(const T& a, const T& b)
{
    {
        a == b
        } -> std::convertible_to<bool>;
};
template <typename T>
concept LessComparable = requires(const T& a, const T& b)
{
    {
        a < b
        } -> std::convertible_to<bool>;
};
} // namespace detail

// The kind flags a record for T gets by default.
template <typename T> constexpr VALUEKIND NativeValueKind()
{
    VALUEKIND kind = VALUEKIND::NONE;
    if constexpr (std::is_integral_v<T>)
        kind = kind | VALUEKIND::SCALAR | VALUEKIND::INTEGRAL | VALUEKIND::ORDERED;
    if constexpr (std::is_floating_point_v<T>)
        kind = kind | VALUEKIND::SCALAR | VALUEKIND::FLOATING_POINT | VALUEKIND::ORDERED;
    if constexpr (std::is_signed_v<T>)
        kind = kind | VALUEKIND::SIGNED;
    if constexpr (sizeof(T) <= 8)
        kind = kind | VALUEKIND::INT_SIZE_OR_LESS;
    if constexpr (std::is_trivially_default_constructible_v<T>)
        kind = kind | VALUEKIND::TRIVIALLY_CONSTRUCTIBLE;
    if constexpr (std::is_trivially_destructible_v<T>)
        kind = kind | VALUEKIND::TRIVIALLY_DESTRUCTIBLE;
    if constexpr (std::is_trivially_copyable_v<T>)
        kind = kind | VALUEKIND::TRIVIALLY_COPYABLE;
    return kind;
}

// A static record whose operations are T's own: default construction, destruction, moves (a move over a value
// destructs it and move-constructs in its place), copy assignment (a FunctionNotImplementedError when T has
// none), == and < when T has them (the unimplemented defaults otherwise); every other slot holds the default.
// constinit DataTypeImpl g_pointType = MakeNativeDataType<Point>(Id::FromLiteral("test.point"));
// OVERALIGNED admits a T aligned beyond 16 bytes, whose values the caller only places itself.
template <typename T, Bool OVERALIGNED = false>
constexpr DataTypeImpl MakeNativeDataType(Id id, VALUEKIND kind = NativeValueKind<T>())
{
    static_assert(std::is_default_constructible_v<T> && std::is_move_constructible_v<T>,
                  "a value can be made empty and moved");
    static_assert(OVERALIGNED || alignof(T) <= 16, "heap values are 16-byte aligned");
    DataTypeImpl record{};
    record._id = id;
    record._size = Int(sizeof(T));
    record._alignment = Int(alignof(T));
    record._valueKind = kind;
    record._flags = DataTypeImpl::FLAG_STATIC;
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = [](const DataTypeImpl*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (detail::At<T>(destination, stride, i)) T();
    };
    record._destruct = [](const DataTypeImpl*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            detail::At<T>(destination, stride, i)->~T();
    };
    record._moveConstruct =
        [](const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (detail::At<T>(destination, destinationStride, i))
                T(std::move(*detail::At<T>(source, sourceStride, i)));
    };
    record._moveFrom =
        [](const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
    {
        Bool backwards = detail::CopyBackwards(destination, destinationStride, source);
        for (Int step = 0; step < count; ++step)
        {
            Int i = backwards ? count - 1 - step : step;
            T* target = detail::At<T>(destination, destinationStride, i);
            T* from = detail::At<T>(source, sourceStride, i);
            if (target == from)
                continue;
            // Destruct and move-construct: a T whose assignment only copies still gives up its value.
            target->~T();
            new (target) T(std::move(*from));
        }
    };
    if constexpr (std::is_copy_assignable_v<T>)
        record._copyFrom = [](const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                              Int sourceStride, Int count) -> Result<void>
        {
            for (Int i = 0; i < count; ++i)
                *detail::At<T>(destination, destinationStride, i) = *detail::At<T>(source, sourceStride, i);
            return OK;
        };
    if constexpr (detail::EqualityComparable<T>)
        record._isEqual = [](const DataTypeImpl*, const void* a, const void* b, EQUALITY) -> Bool
        { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
    if constexpr (detail::LessComparable<T>)
        record._compare = [](const DataTypeImpl*, const void* a, const void* b) -> COMPARERESULT
        {
            const T& x = *static_cast<const T*>(a);
            const T& y = *static_cast<const T*>(b);
            return x < y ? COMPARERESULT::LESS : (y < x ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
        };
    return record;
}

// ---------------------------------------------------------------------------------------------------------
// Typed pointers and values
// ---------------------------------------------------------------------------------------------------------

// A value to read: its type and address. The type is not counted; it must outlive the pointer.
struct ConstDataPtr
{
    const DataTypeImpl* _type = nullptr;
    const void* _value = nullptr;

    // The type's ToString of the value; "nulldata" when the type or the pointer is null.
    static String ToString(const ConstDataPtr& pointer, const FormatStatement* format = nullptr);
};

// A value to write: its type (counted) and address.
struct DataPtr
{
    DataType _type;
    void* _value = nullptr;
};

// A value the receiver may move from.
struct MoveDataPtr
{
    const DataTypeImpl* _type = nullptr;
    void* _value = nullptr;
};

// A value that is moved (MOVE) or copied (any other mode).
struct ForwardingDataPtr
{
    static constexpr UChar COPY = 0;
    static constexpr UChar MOVE = 1;

    const DataTypeImpl* _type = nullptr;
    void* _value = nullptr;
    UChar _mode = COPY;

    template <typename T> static ForwardingDataPtr Move(const DataTypeImpl& type, T& value)
    {
        return ForwardingDataPtr{&type, static_cast<void*>(&value), MOVE};
    }
    template <typename T> static ForwardingDataPtr Copy(const DataTypeImpl& type, const T& value)
    {
        return ForwardingDataPtr{&type, const_cast<void*>(static_cast<const void*>(&value)), COPY};
    }
};

// One value of any type with its type: the type handle and the payload word. Never holds a value of a DATA type.
// Failing operations leave the destination empty and never touch the source.
class Data
{
public:
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    // Constant-evaluable for empty values, so that records holding a Data can be constant-initialised.
    constexpr Data(Data&& other) noexcept
    {
        if (!other._type.IsNull())
            MoveAssign(*this, other);
    }
    Data& operator=(Data&& other) noexcept { return MoveAssign(*this, other); }
    constexpr ~Data()
    {
        if (!_type.IsNull())
            Reset(*this);
    }

    // A default value of type; nothing changes when the Data holds that type already, and a null or DATA type
    // leaves it empty.
    [[nodiscard]] static Result<void> Init(Data& data, const DataType& type);
    static void Reset(Data& data);
    [[nodiscard]] static Result<void> CopyFrom(Data& destination, const Data& source);
    // Moves source into destination; source is left empty. A Data moved onto itself changes nothing.
    static Data& MoveAssign(Data& destination, Data& source);
    [[nodiscard]] static Result<void> SetFromPtr(Data& data, const ConstDataPtr& value);
    [[nodiscard]] static Result<void> MoveFromPtr(Data& data, const MoveDataPtr& value);
    // A new Data moved (mode MOVE) or copied from the value.
    [[nodiscard]] static Result<Data> FromForwardingPtr(const ForwardingDataPtr& value);
    // The address of the held value when it can be read as type, else null; for a DATA type the Data itself.
    static void* GetPtr(const Data& data, const DataTypeImpl* type);
    static COMPARERESULT Compare(const Data& a, const Data& b);
    static Bool IsEqual(const Data& a, const Data& b, EQUALITY equality = EQUALITY::SHALLOW);
    // The type's text of the value; "nulldata" for an empty Data.
    static String ToString(const Data& data, const FormatStatement* format = nullptr);
    // A new Data of destination holding the source value converted by DataTypeImpl::Convert (mask 0). A null
    // destination is an IllegalArgumentError; an empty source converts from no type and fails.
    [[nodiscard]] static Result<Data> Convert(const Data& source, const DataType& destination);

    // A copy of value (moved when it is an rvalue).
    template <typename T> [[nodiscard]] Result<void> SetValue(const DataTypeImpl& type, T&& value)
    {
        if constexpr (std::is_lvalue_reference_v<T>)
            return SetFromPtr(*this, ConstDataPtr{&type, &value});
        else
            return MoveFromPtr(*this, MoveDataPtr{&type, &value});
    }

    const DataType& GetType() const { return _type; }
    Bool IsEmpty() const { return _type.IsNull(); }
    // The address of the held value through its own type; null when empty.
    void* GetValueAddress() const;
    UInt64* GetPayload() { return &_payload; }
    const UInt64* GetPayload() const { return &_payload; }

private:
    [[nodiscard]] static Result<void*> HoldType(Data& data, const DataTypeImpl* type);

    DataType _type;
    UInt64 _payload = 0;
};
static_assert(sizeof(Data) == 16, "a Data is a handle and a payload word");

// Whether the object's class implements every interface that the interface type lists; the object or null.
const void* PrivateCastObject(const void* object, const DataType& interfaceType);
// The same for a word holding an object pointer, tested against the element type of an object reference type;
// the reference itself or null.
const void* PrivateCastObjectRef(const void* reference, const DataType& referenceType);

// ---------------------------------------------------------------------------------------------------------
// Members, type arguments, parametric types
// ---------------------------------------------------------------------------------------------------------

// A type and an optional name (type arguments, tuple members).
struct Member
{
    DataType type;
    InternedId name;

    // "<type id> <name>"; without a name the type's id, or "null" when the type is null too.
    static String ToString(const Member& member, const FormatStatement* format = nullptr);
    // Describes "type" (the data type of DataType values) and "name" (the interned-id type) for the serializer.
    [[nodiscard]] static Result<void> DescribeIO(void* describer);
};
static_assert(sizeof(Member) == 16, "a member is two words");

// A growable array of plain words of the library's index tables.
struct TypeArgumentIndexTable
{
    UInt64* _data = nullptr;
    Int _count = 0;
    Int _capacity = 0;
};

// The counted type-argument record: three index tables, the member count and then the members.
struct TypeArguments
{
    TypeArgumentIndexTable _tables[3];
    Int _count;

    Member* GetMembers() { return reinterpret_cast<Member*>(this + 1); }
    const Member* GetMembers() const { return reinterpret_cast<const Member*>(this + 1); }
    Block<const Member> GetMemberBlock() const { return Block<const Member>(GetMembers(), _count); }
    // The bytes of a record of count members.
    static constexpr Int SizeFor(Int count) { return Int(sizeof(TypeArguments)) + count * Int(sizeof(Member)); }
};
static_assert(sizeof(TypeArguments) % alignof(Member) == 0, "the members follow the header");

// Removes one reference; the last one releases the members, the index tables and the record.
void ReleaseTypeArguments(TypeArguments* arguments);

struct ParsedDataType;

// The class table of a parametric type class (tuple, array, reference, ...): seven operation slots in this order,
// then the class record. An object's first word points at the class record, not at slot 0, so that slot k lies
// 7 - k words before it: Instantiate six words, GetInstanceData one word in front of the record.
struct ParametricTypeInterface
{
    // The object's id.
    using GetIdFn = const Id& (*)(const ParametricType& type);
    // The cached instance for the arguments (made on first request, the same record afterwards), with one
    // reference for the caller.
    using InstantiateFn = Result<DataType> (*)(const ParametricType& type, Block<const Member> typeArguments,
                                               Block<const Int> integerArguments);
    // Whether instance a is the same as or a base of instance b; both were made by this type.
    using IsBaseOfOrSameInstanceFn = Bool (*)(const ParametricType& type, const DataTypeImpl* a, const DataTypeImpl* b,
                                              Int flags);
    // Converts into an instance of the type; types without conversions answer their own error.
    using ConvertFromFn = Result<void> (*)(const ParametricType& type, const DataPtr& destination,
                                           const ConstDataPtr& source, UInt32 mask);
    // Reads the arguments between the type's brackets: the instance and where the arguments end.
    using ParseArgumentsFn = ParsedDataType (*)(const ParametricType& type, const Char* text, Int flags);
    // Destructs an instance record and leaves it empty.
    using InitInstanceFn = void (*)(const ParametricType& type, DataTypeImpl& instance);
    // The address of the instance's cache link, just past the class's own instance data.
    using GetInstanceDataFn = void* (*)(const ParametricType& type, const DataTypeImpl& instance);

    GetIdFn getId = nullptr;
    InstantiateFn instantiate = nullptr;
    IsBaseOfOrSameInstanceFn isBaseOfOrSameInstance = nullptr;
    ConvertFromFn convertFrom = nullptr;
    ParseArgumentsFn parseArguments = nullptr;
    InitInstanceFn initInstance = nullptr;
    GetInstanceDataFn getInstanceData = nullptr;
};

// The record behind the slots: a reserved word, the class's free function (frees a heap-made object of the class
// with its instance cache), and the class's type name.
struct ParametricTypeClassRecord
{
    UInt64 _reserved = 0;
    void (*_free)(ParametricType* object) = nullptr;
    const Char* _typeName = nullptr;
    Int _typeNameLength = 0;
};

struct ParametricTypeClassTable
{
    ParametricTypeInterface _slots;
    ParametricTypeClassRecord _record;
};
static_assert(offsetof(ParametricTypeClassTable, _record) == 7 * sizeof(void*), "seven slots before the record");

// A parametric type object: its class, the link of the global list of instance caches with the cache's reset
// function, and its id; the class's instance map and class data follow in the object of the class.
struct ParametricType
{
    const ParametricTypeClassRecord* _class = nullptr;
    ParametricType* _next = nullptr;
    void (*_reset)(ParametricType& type) = nullptr;
    Id _id = {};

    const ParametricTypeInterface& GetInterface() const
    {
        return reinterpret_cast<const ParametricTypeClassTable*>(reinterpret_cast<const Char*>(_class) -
                                                                 offsetof(ParametricTypeClassTable, _record))
            ->_slots;
    }
    // Slot 1 of the object's class.
    [[nodiscard]] Result<DataType> Instantiate(Block<const Member> typeArguments,
                                               Block<const Int> integerArguments = {}) const
    {
        return GetInterface().instantiate(*this, typeArguments, integerArguments);
    }
};

// Instantiation. A null parametric type or argument gives the null-pointer error without calling the type.
[[nodiscard]] Result<DataType> InstantiateParametricType(const ParametricType* type, const DataType& argument,
                                                         Block<const Int> integerArguments = {});
[[nodiscard]] Result<DataType> InstantiateParametricTypeWithArgs(const ParametricType* type,
                                                                 Block<const DataType> arguments,
                                                                 Block<const Int> integerArguments = {});
// The argument's error is the answer when it holds one.
[[nodiscard]] Result<DataType> InstantiateParametricTypeFromResult(const ParametricType* type,
                                                                   const Result<DataType>& argument,
                                                                   Block<const Int> integerArguments = {});
// The first argument in error (in block order) gives the answer.
[[nodiscard]] Result<DataType> InstantiateParametricTypeFromResults(const ParametricType* type,
                                                                    Block<const Result<DataType>> arguments);

// ---------------------------------------------------------------------------------------------------------
// Lazily made types
// ---------------------------------------------------------------------------------------------------------

// One lazily made type of a module, in static storage. The type is made once: the first caller runs the maker while
// the others wait for it; afterwards the record holds the made (static) type or the invalid type.
struct LazyDataTypeRecord
{
    using Maker = Result<DataType> (*)();

    static constexpr UInt32 EMPTY = 0;
    static constexpr UInt32 MAKING = 1;
    static constexpr UInt32 MADE = 2;

    DataType _type;
    LazyDataTypeRecord* _next = nullptr;
    Maker _maker = nullptr;
    UInt32 _state = EMPTY;

    // Empties the record, sets its maker and pushes it at the front of the module's list.
    static void Register(LazyDataTypeRecord& record, Maker maker, ModuleInfo& module);
    // Makes the type (nothing when it is made already). A maker's error is the answer: the record then holds the
    // invalid type and, with report on, the line "Error while initializing data type: " and the error's text is
    // written unless the error is an unregistered-data-type error.
    [[nodiscard]] static Result<void> Initialize(LazyDataTypeRecord& record, Bool report);
    // The record's handle, made first (with report on) when it is not made yet.
    static const DataType& Get(LazyDataTypeRecord& record);
    static LazyDataTypeRecord* Next(const LazyDataTypeRecord& record) { return record._next; }
    Bool IsMade() const
    {
        return std::atomic_ref<UInt32>(const_cast<UInt32&>(_state)).load(std::memory_order_acquire) == MADE;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

// The code that marks an unregistered-data-type error among the core errors.
inline constexpr Int UNREGISTERED_DATA_TYPE_ERROR_CODE = 0x7d7e0001;
// "No datatype registered for id <id>.": while the object system runs an object of the class
// "net.zelvo.error.unregistereddatatype" with the message and the location, otherwise a core error of kind UNKNOWN
// with the code UNREGISTERED_DATA_TYPE_ERROR_CODE.
Error CreateUnregisteredDataTypeError(const SourceLocation& location, const Id& id);
// The same error with "No parametric datatype registered for id <id>.".
Error CreateUnregisteredParametricTypeError(const SourceLocation& location, const Id& id);
// True for both forms.
Bool IsUnregisteredDataTypeError(const Error& error);

// ---------------------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------------------

// What the type core asks of the data type library and of the services that come after it. Readers load with
// acquire; a replacement published with release is seen whole.
struct ArrayView;
struct DescribeHelperClass;

struct DataTypeHooks
{
    // The type of an id. Default: the entry of "net.zelvo.registry.datatypes", else the unregistered-data-type
    // error; the empty id gives "GetDataType called with empty identifier.".
    using GetDataTypeFn = Result<DataType> (*)(const Id& id);
    // The library's fixed handles (never counted). Defaults: the records of this unit.
    using FixedTypeFn = const DataType& (*)();
    // Default: true for the same record or a GENERIC side, else false.
    using IsBaseOfOrSameFn = Bool (*)(const DataTypeImpl* a, const DataTypeImpl* b, Int mode);
    // Default: nothing while the object system is stopped, else DataTypeImpl::Reset.
    using HandleUnreferencedTypeFn = void (*)(DataTypeImpl* record);
    // The type builder's full name. Default: the builder's (zelvo/datatype_builder.h).
    using GetDataTypeNameFn = Result<String> (*)(const DataType& type, Int flags);
    // Whether a format statement's entry "datatype" is "fullname". Default: the builder's test of the entry.
    using WantsFullNameFn = Bool (*)(const FormatStatement* format);
    // The object's implementation entry of an interface declaration, null when its class has none. Default: null.
    using FindImplementationEntryFn = const void* (*)(const void* object, const EntityBase& interfaceDeclaration);
    // One member of a described structure. Default: a FunctionNotImplementedError naming the serializer.
    using DescribeElementFn = Result<void> (*)(void* describer, const Char* name, const DataType& type, Int offset,
                                               Int flags);
    // The member offsets of a run-time tuple type. Default: the offsets that follow a TUPLE record, one per member.
    using GetTupleMemberOffsetsFn = Block<const Int> (*)(const DataTypeImpl& tuple);
    // Destroys the conversion entries of a record (the last first) and frees their storage.
    using ReleaseConversionsFn = void (*)(DataTypeImpl& record);

    std::atomic<GetDataTypeFn> getDataType;
    std::atomic<FixedTypeFn> getDataTypeType;
    std::atomic<FixedTypeFn> getInvalidType;
    std::atomic<IsBaseOfOrSameFn> isBaseOfOrSame;
    std::atomic<HandleUnreferencedTypeFn> handleUnreferencedType;
    std::atomic<GetDataTypeNameFn> getDataTypeName;
    std::atomic<WantsFullNameFn> wantsFullName;
    std::atomic<FindImplementationEntryFn> findImplementationEntry;
    std::atomic<DescribeElementFn> describeElement;
    std::atomic<GetTupleMemberOffsetsFn> getTupleMemberOffsets;
    std::atomic<ReleaseConversionsFn> releaseConversions;
    // An array member reached through its access function (the array view, zelvo/earlyserialize.h), and the
    // describe helper of a type with helper members. Defaults: the stand-in serializer's for its own describers,
    // otherwise the error of describeElement's default.
    using DescribeArrayElementFn = Result<void> (*)(void* describer, const Char* name, const DataType& elementType,
                                                    Int offset, Int flags, ArrayView (*access)(void* container));
    using PrepareHelperClassFn = Result<void> (*)(void* describer, const DescribeHelperClass& helper);
    std::atomic<DescribeArrayElementFn> describeArrayElement;
    std::atomic<PrepareHelperClassFn> prepareHelperClass;
};

extern constinit DataTypeHooks g_dataTypeHooks;

namespace DataTypeHookDefaults
{
Result<DataType> GetDataType(const Id& id);
const DataType& GetDataTypeType();
const DataType& GetInvalidType();
Bool IsBaseOfOrSame(const DataTypeImpl* a, const DataTypeImpl* b, Int mode);
void HandleUnreferencedType(DataTypeImpl* record);
const void* FindImplementationEntry(const void* object, const EntityBase& interfaceDeclaration);
Result<void> DescribeElement(void* describer, const Char* name, const DataType& type, Int offset, Int flags);
Block<const Int> GetTupleMemberOffsets(const DataTypeImpl& tuple);
void ReleaseConversions(DataTypeImpl& record);
Result<void> DescribeArrayElement(void* describer, const Char* name, const DataType& elementType, Int offset,
                                  Int flags, ArrayView (*access)(void* container));
Result<void> PrepareHelperClass(void* describer, const DescribeHelperClass& helper);
} // namespace DataTypeHookDefaults

// The forwarders through the hooks.
[[nodiscard]] inline Result<DataType> GetDataType(const Id& id)
{
    return g_dataTypeHooks.getDataType.load(std::memory_order_acquire)(id);
}
inline const DataType& GetDataTypeType()
{
    return g_dataTypeHooks.getDataTypeType.load(std::memory_order_acquire)();
}
inline const DataType& GetInvalidType()
{
    return g_dataTypeHooks.getInvalidType.load(std::memory_order_acquire)();
}
inline Bool PrivateIsBaseOfOrSame(const DataTypeImpl* a, const DataTypeImpl* b, Int mode)
{
    return g_dataTypeHooks.isBaseOfOrSame.load(std::memory_order_acquire)(a, b, mode);
}
inline void PrivateHandleUnreferencedType(DataTypeImpl* record)
{
    g_dataTypeHooks.handleUnreferencedType.load(std::memory_order_acquire)(record);
}
inline Block<const Int> GetTupleMemberOffsets(const DataTypeImpl& tuple)
{
    return g_dataTypeHooks.getTupleMemberOffsets.load(std::memory_order_acquire)(tuple);
}

// ---------------------------------------------------------------------------------------------------------
// Handle members that need the record
// ---------------------------------------------------------------------------------------------------------

inline DataType::DataType(const DataTypeImpl* record) : _impl(record)
{
    if (record && !record->IsStatic())
        DataTypeImpl::AddReference(record);
}

constexpr DataType::DataType(const DataType& other) : _impl(other._impl)
{
    if (_impl)
        AddHandleReference(_impl);
}

constexpr DataType::~DataType()
{
    if (_impl)
        RemoveHandleReference(_impl);
}

inline void DataType::AddHandleReference(const DataTypeImpl* record)
{
    if (!record->IsStatic())
        DataTypeImpl::AddReference(record);
}

inline void DataType::RemoveHandleReference(const DataTypeImpl* record)
{
    if (!record->IsStatic())
        DataTypeImpl::RemoveReference(record);
}

inline DataType* GetDefinitionDataType(EntityBase& definition)
{
    static_assert(sizeof(definition._value) == sizeof(DataType), "the value word holds one handle");
    return std::launder(reinterpret_cast<DataType*>(&definition._value));
}

} // namespace zelvo
