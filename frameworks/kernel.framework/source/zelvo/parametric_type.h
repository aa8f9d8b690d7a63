// Parametric types: the run-time type constructors (const, atomic, references and pointers, counted references,
// blocks, and the kinds the later parts add) with their instance caches, the declarations through which code
// reaches them, and the routines that fill instance records.
//
// A parametric type object is a static: its class record pointer, the link of the global list of instance caches,
// the cache's reset function and its id (zelvo::ParametricType), then its instance map and the class's data. The
// instance map is a synchronized zelvo::HashMap whose entries are the instance records themselves: a record is built
// completely, then published with one compare-exchange of its bucket head, and lookups take no lock. The map holds
// no reference of its own; a record's count word counts only outside references. Only the object's first set
// getter call sizes the map (before anybody can reach the object); afterwards nothing moves a published record
// until a reset, which runs while no instantiation of the same set runs.
#pragma once

#include <atomic>
#include <type_traits>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/hashmap.h"
#include "zelvo/id.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/result.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Instance records and their keys
// ---------------------------------------------------------------------------------------------------------

// The record of an instance without instance data of its own: the common part, then the two words of the cache
// (the next record of the bucket chain and the key's hash).
struct DataTypeImpl::Instantiated : DataTypeImpl
{
    HashMapLink _cacheLink;

    HashMapLink& GetHashMapLink() { return _cacheLink; }
};

namespace ParametricTypeKey
{
// Records keyed by their underlying type (const, atomic): the argument's address, hashed with PointerHash.
struct Underlying
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::DataTypeImpl::Instantiated, zelvo::UnitType, zelvo::ParametricTypeKey::Underlying, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    static UInt64 GetHashCode(const DataTypeImpl* key) { return PointerHash(key); }
    static Bool IsEqual(const DataTypeImpl& record, const DataTypeImpl* key)
    {
        return record._underlyingType.GetPointer() == key;
    }
};
// Records keyed by their element type (the single-argument kinds).
struct Element
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::DataTypeImpl::Instantiated, zelvo::UnitType, zelvo::ParametricTypeKey::Element, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    static UInt64 GetHashCode(const DataTypeImpl* key) { return PointerHash(key); }
    static Bool IsEqual(const DataTypeImpl& record, const DataTypeImpl* key)
    {
        return record._elementType.GetPointer() == key;
    }
};

// What the keys of several arguments compare: a record's type arguments against a member list, position by position
// by type record and name record, and its integer arguments by count and value.
Bool HaveTypeArguments(const DataTypeImpl& record, Block<const Member> members);
Bool HaveIntegerArguments(const DataTypeImpl& record, Block<const Int> integers);

// The arguments of an instantiation as they are: the members (type and name) and the integer arguments.
struct ArgumentsKey
{
    Block<const Member> members;
    Block<const Int> integers;
};
// Records keyed by their whole argument lists (tuples, function types, intersections and unions, vectors).
struct Default
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::DataTypeImpl::Instantiated, zelvo::UnitType, zelvo::ParametricTypeKey::Default, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    static UInt64 GetHashCode(const ArgumentsKey& key);
    static Bool IsEqual(const DataTypeImpl& record, const ArgumentsKey& key)
    {
        return HaveTypeArguments(record, key.members) && HaveIntegerArguments(record, key.integers);
    }
};

// A generic type and the further arguments applied to it; the generic type is the records' underlying type, not
// one of their type arguments.
struct InstantiationKey
{
    const DataTypeImpl* generic;
    Block<const Member> arguments;
};
struct Instantiation
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::DataTypeImpl::Instantiated, zelvo::UnitType, zelvo::ParametricTypeKey::Instantiation, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    static UInt64 GetHashCode(const InstantiationKey& key);
    static Bool IsEqual(const DataTypeImpl& record, const InstantiationKey& key)
    {
        return record._underlyingType.GetPointer() == key.generic && HaveTypeArguments(record, key.arguments);
    }
};
} // namespace ParametricTypeKey

// The Int64 array that follows the common part of a tuple record (the member offsets) or a bundle record (the member
// indices ordered by the addresses of their name records), laid out as a BaseArray {data, count, capacity}. Its
// entries live in the record's own block behind the cache words, so every path that frees a record (a reset, the
// leaking-type list, the last release of a record that left its cache) frees them too.
struct TupleMemberArray
{
    Int64* _data;
    Int _count;
    Int _capacity;

    Block<const Int64> GetBlock() const { return Block<const Int64>(_data, _count); }
};

// The record of a tuple or bundle instance: the common part, the member array, then the two cache words.
struct TupleRecord : DataTypeImpl
{
    TupleMemberArray _members;
    HashMapLink _cacheLink;

    HashMapLink& GetHashMapLink() { return _cacheLink; }
    // Where the member array's entries lie.
    Int64* GetEntries() { return reinterpret_cast<Int64*>(this + 1); }
    static TupleMemberArray& MembersOf(DataTypeImpl& record) { return static_cast<TupleRecord&>(record)._members; }
    static const TupleMemberArray& MembersOf(const DataTypeImpl& record)
    {
        return static_cast<const TupleRecord&>(record)._members;
    }
};

// The arguments of a tuple or bundle instantiation, which are its cache key (members by type and name record,
// integer arguments by value).
using TupleKey = ParametricTypeKey::ArgumentsKey;

// ---------------------------------------------------------------------------------------------------------
// Containers and recursive containers
// ---------------------------------------------------------------------------------------------------------

// The member-map cache of a generic container (implementation/membermap_cache_p.h).
struct MemberMapCache;

// A container's resolved recursive containers by nesting level (level 0 stays empty), each held with one reference.
using RecursiveTypeArray = BaseArray<DataType, 16, BASEARRAYFLAGS::NONE, ObjectSystemAllocator>;

// What follows the common part of a container record.
struct ContainerData
{
    // Generic containers: the identity map of their member count; null for the others.
    const MemberMap* _memberMap = nullptr;
    // Made on the first member-map request that targets this container; never replaced while the record lives.
    std::atomic<MemberMapCache*> _memberMapCache{nullptr};
    // The same member names with every type void (counted); the empty container is its own, the other generic
    // containers have none.
    DataType _genericContainer;
    RecursiveTypeArray _recursiveTypes;
    // Generic containers: the member indices ascending by the address of their name records; empty otherwise. Its
    // entries lie in the record's block behind the cache words.
    TupleMemberArray _memberOrder{nullptr, 0, 0};
};

// The record of a container instance: the common part, the container data, then the two cache words.
struct ContainerRecord : DataTypeImpl
{
    ContainerData _container;
    HashMapLink _cacheLink;

    HashMapLink& GetHashMapLink() { return _cacheLink; }
    Int64* GetEntries() { return reinterpret_cast<Int64*>(this + 1); }
    static ContainerData& DataOf(DataTypeImpl& record) { return static_cast<ContainerRecord&>(record)._container; }
    static const ContainerData& DataOf(const DataTypeImpl& record)
    {
        return static_cast<const ContainerRecord&>(record)._container;
    }
};

// Whether a record was made by the container parametric type (and so carries the container data).
Bool IsContainerRecord(const DataTypeImpl& record);

// The equality of member types in container keys at nesting level: a recursive container placeholder equals one
// that stands for the same level, resolved or not, so that the unresolved description finds the resolved container.
Bool ContainerTypesEqual(const DataTypeImpl* a, const DataTypeImpl* b, Int level);

namespace ParametricTypeKey
{
// Containers keyed by their members in the unresolved form: types by ContainerTypesEqual, names by record.
struct ContainerMembers
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::ContainerRecord, zelvo::UnitType, zelvo::ParametricTypeKey::ContainerMembers, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    // No final multiplication and no integer part, unlike the argument-list key.
    static UInt64 GetHashCode(Block<const Member> members);
    static Bool IsEqual(const DataTypeImpl& record, Block<const Member> members);
};
// Recursive container placeholders keyed by their one integer argument.
struct Number
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::DataTypeImpl::Instantiated, zelvo::UnitType, zelvo::ParametricTypeKey::Number, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
    static UInt64 GetHashCode(Int number) { return PointerHash(UInt64(number)); }
    static Bool IsEqual(const DataTypeImpl& record, Int number)
    {
        return HaveIntegerArguments(record, Block<const Int>(&number, 1));
    }
};
} // namespace ParametricTypeKey

// One replacement of a member type while a container is made: the member's index and its new type.
struct TypeArgEntry
{
    Int64 index;
    DataType type;
};
struct TypeArgArray : BaseArray<TypeArgEntry>
{
    // Room for added more entries behind the count by the array rule (the old entries move over with their handles);
    // null when memory runs out.
    [[nodiscard]] static TypeArgEntry* Grow(TypeArgArray& array, Int added);
    // The types go from the last entry to the first.
    ~TypeArgArray();
};

// The replacement of a member type T that refers to recursive containers, found at nesting level: with container
// (the container being made) a placeholder for level becomes the resolved recursive container of container, kept in
// recursiveTypes; without one a resolved placeholder goes back to the unresolved one. An empty type: no replacement.
[[nodiscard]] Result<DataType> ResolveRecursiveMember(const DataTypeImpl* type, DataTypeImpl* container, Int level,
                                                      RecursiveTypeArray* recursiveTypes);
// Fills record as the recursive container for number over underlying, made by object; an empty id makes
// "<object id><<number>>".
[[nodiscard]] Result<void> BuildRecursiveContainerInstance(const ParametricType& object, DataTypeImpl& record,
                                                           const Id& id, const DataTypeImpl& underlying, Int number,
                                                           VALUEKIND extra);
// Gives instance the type arguments of members with the replacements applied.
[[nodiscard]] Result<void> AttachContainerTypeArguments(Block<const Member> members, DataTypeImpl& instance,
                                                        const TypeArgArray& replacements);

// The instance map of a parametric type: the records are the entries, the table never grows by itself.
template <typename RECORD, typename KEY>
using ParametricTypeMap =
    HashMap<RECORD, UnitType, KEY, HashMapKeyHashValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED, 16, 0>;

// A parametric type object with its instance map and its class's data, in this order after the common part.
template <typename RECORD, typename KEY, typename CLASSDATA> struct ParametricTypeObject : ParametricType
{
    using Record = RECORD;
    using Key = KEY;
    using ClassData = CLASSDATA;
    using Map = ParametricTypeMap<RECORD, KEY>;

    Map _map{KEY::SIGNATURE};
    CLASSDATA _data{};
};

// The entry count, the mask (-1 without a table) and the longest chain of every object's instance map: the map
// follows the common part of the object.
inline const HashMapBase& GetInstanceMap(const ParametricType& object)
{
    return *reinterpret_cast<const HashMapBase*>(&object + 1);
}
DataTypeLibMapInfo GetParametricTypeSetInfo(const ParametricType& object);
// The const object's instance initializer, which instantiation reaches only for a type without the qualifier (for
// the tests of its own check).
[[nodiscard]] Result<void> PrivateInitQualifiedInstance(const ParametricType& object, const DataTypeImpl* type,
                                                        DataTypeImpl::Instantiated& record);

// ---------------------------------------------------------------------------------------------------------
// The set operations
// ---------------------------------------------------------------------------------------------------------

namespace ParametricTypeSet
{
// Fills a fresh record for key: an error leaves the record for the caller to destroy.
template <typename RECORD, typename KEY>
using InstanceInitializer = Result<void> (*)(const KEY& key, RECORD& record, const ParametricType& object);

// Destructs and frees a record that is no longer (or never was) in a map.
void DestroyRecord(DataTypeImpl& record);
// Allocates a record of size bytes in the fresh state: id "uninitialized", every other field zero, the hash word
// set, no outside reference. Null when memory runs out.
DataTypeImpl* AllocFreshRecord(Int size, HashMapLink& (*link)(void* record), UInt64 hash);
// Writes "ParametricTypeSet::Reset @" with the error (diagnostic output).
void ReportReset(const Error& error);

// The record of key, made by init on a miss and published unless another thread published an equal one first (the
// own record is then destroyed). inserted tells whether this call put it in.
// extra: bytes the record's block holds behind the record (a tuple's member entries).
template <typename OBJECT, typename KEY>
Result<typename OBJECT::Record*> FindOrCreate(OBJECT& object, const std::type_identity_t<KEY>& key, UInt64 hash,
                                              Bool& inserted, InstanceInitializer<typename OBJECT::Record, KEY> init,
                                              Int extra = 0)
{
    using Record = typename OBJECT::Record;
    inserted = false;
    if (Record* found = object._map.FindHashed(key, hash))
        return found;
    auto* record = static_cast<Record*>(AllocFreshRecord(
        Int(sizeof(Record)) + extra, [](void* r) -> HashMapLink& { return static_cast<Record*>(r)->GetHashMapLink(); },
        hash));
    if (!record)
        return CreateOutOfMemoryError(SourceLocation{"parametric_type_impl", __LINE__, nullptr});
    Result<void> made = init(key, *record, object);
    if (made && !record->_defaultValue && !record->HasKind(VALUEKIND::ABSTRACT))
        made = DataTypeImpl::InitDefaultValue(*record);
    if (!made)
    {
        DestroyRecord(*record);
        return made.GetError();
    }
    Bool created = false;
    Record* result = object._map.InsertRecord(record, key, hash, created);
    if (result != record)
        DestroyRecord(*record);
    if (!result)
        return CreateOutOfMemoryError(SourceLocation{"parametric_type_impl", __LINE__, nullptr});
    inserted = created;
    return result;
}

// Empties the map: records still referenced from outside go to DataTypeLib::AddLeakingInstantiatedType, the others
// are destroyed; the map goes back to the state without a table. When the list of referenced records cannot be
// made, the error is reported and the map keeps every record.
template <typename OBJECT> void Reset(OBJECT& object)
{
    using Record = typename OBJECT::Record;
    // Through the allocation hook, as the records.
    BaseArray<Record*, 16, BASEARRAYFLAGS::NONE, ObjectSystemAllocator> referenced;
    for (Record& record : object._map)
    {
        if (ReferenceCountWord(&record) >= REFERENCE_ONE && !referenced.Append(&record))
        {
            ReportReset(CreateOutOfMemoryError(SourceLocation{"parametric_type_impl", __LINE__, nullptr}));
            return;
        }
    }
    for (Record* record : referenced)
    {
        static_cast<void>(object._map.Unlink(record));
        DataTypeLib::AddLeakingInstantiatedType(record);
    }
    object._map.Reset([](Record* record) { DestroyRecord(*record); });
}
} // namespace ParametricTypeSet

// Calls the reset function of every parametric type object on the global list, from the head on (the data type
// library's shut-down).
void ResetParametricTypeSets();
// The head of the global list of parametric type objects (null before the first set getter ran).
ParametricType* GetParametricTypeSets();
// What the exit handler of the parametric type unit does: every set that still holds records reports itself
// (ShowSynchronizedHashMapDiagnostics) and loses them; records that something outside still references are left to
// their holders. Only while nothing instantiates.
void PrivateDestroyParametricTypeSets();

// ---------------------------------------------------------------------------------------------------------
// Instance ids and records
// ---------------------------------------------------------------------------------------------------------

// The element's id text and the suffix, with a dash between when the suffix starts with an ASCII letter and the
// element's text holds none of # ) * + - > ? ] }: int32 and "c" give int32-c, int32-c and "&" give int32-c&. An id
// of its own text; OutOfMemoryError when memory runs out.
[[nodiscard]] Result<Id> MakeInstanceId(const DataTypeImpl* element, const Char* suffix);
// "<parametric id><<element id>>": net.zelvo.parametrictype.range<int32>.
[[nodiscard]] Result<Id> MakeBracketedInstanceId(const Char* parametricTypeId, const DataTypeImpl* element);

// ---------------------------------------------------------------------------------------------------------
// Member lists and type arguments
// ---------------------------------------------------------------------------------------------------------

// The members and type arguments that instance builders and the type-string parser collect.
struct MemberArray : BaseArray<Member>
{
    // Room for added more entries behind the count: the address of the first free place, null when memory runs
    // out (the array is then unchanged). A full array grows by the array rule, with flags 2 to exactly count +
    // added. The count stays; the caller constructs the entries and raises it.
    [[nodiscard]] static Member* Grow(BaseArray<Member>& array, Int added, Int flags);
    // Moves count entries between separate or overlapping places (front to back when destination lies below
    // source); every source entry is left without type and name.
    static void Relocate(Member* source, Member* destination, Int count);
};

// Releases count entries from the last to the first: the name, then the type (null and static ones are skipped).
// The storage stays with the caller.
void ReleaseMemberArray(Member* entries, Int count);
// Releases count handles from the last to the first (null and static types are skipped).
void ReleaseDataTypeArray(DataType* handles, Int count);
// Gives instance a type-argument record of the members with a copy of the integers, ORing the contained-kind
// bits of the member types into its value kind. A record the instance held before is released.
[[nodiscard]] Result<void> AttachInstanceTypeArguments(Block<const Member> members, Block<const Int> integers,
                                                       DataTypeImpl& instance);

// ---------------------------------------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------------------------------------

// The definition of a parametric type: a registry entry of "net.zelvo.registry.parametrictypes" under the type's id
// whose value is the object (typed by DataTypeLib::GetParametricTypeType); the object's address also stands in the
// record's value word, which a bound declaration answers. The creator makes the object through its set getter.
struct ParametricTypeDefinition : RegistryEntryDefinition
{
    using Creator = Result<ParametricType*> (*)(const SourceLocation& location, const Id& registrationId);

    Creator _creator = nullptr;
};

// The initializer of every parametric type definition (its maker): the object from the creator, stored as the
// registry value and in the value word; the object system then inserts the value.
[[nodiscard]] Result<void> InitializeParametricTypeDefinition(EntityDefinition& definition);

// The REGISTRY definition of "net.zelvo.registry.parametrictypes" (the kernel's reflection unit makes it).
extern constinit EntityDefinition g_parametricTypeRegistryDefinition;
inline constexpr Id PARAMETRIC_TYPE_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.parametrictypes");

// The parametric type an object reference resolves to, or null while nothing is bound.
const ParametricType* GetParametricType(EntityReference& declaration);

// The declarations through which code reaches the parametric types.
extern EntityReference g_constTypeDeclaration;                // "net.zelvo.parametrictype.const"
extern EntityReference g_atomicTypeDeclaration;               // "net.zelvo.parametrictype.atomic"
extern EntityReference g_lvReferenceTypeDeclaration;          // "net.zelvo.parametrictype.lvreference"
extern EntityReference g_rvReferenceTypeDeclaration;          // "net.zelvo.parametrictype.rvreference"
extern EntityReference g_pointerTypeDeclaration;              // "net.zelvo.parametrictype.pointer"
extern EntityReference g_strongReferenceTypeDeclaration;      // "net.zelvo.parametrictype.strongreference"
extern EntityReference g_cowReferenceTypeDeclaration;         // "net.zelvo.parametrictype.cowreference"
extern EntityReference g_acowReferenceTypeDeclaration;        // "net.zelvo.parametrictype.acowreference"
extern EntityReference g_uniqueReferenceTypeDeclaration;      // "net.zelvo.parametrictype.uniquereference"
extern EntityReference g_blockTypeDeclaration;                // "net.zelvo.parametrictype.block"
extern EntityReference g_stridedBlockTypeDeclaration;         // "net.zelvo.parametrictype.stridedblock"
extern EntityReference g_tupleParametricTypeDeclaration;      // "net.zelvo.parametrictype.tuple"
extern EntityReference g_bundleParametricTypeDeclaration;     // "net.zelvo.parametrictype.bundle"
extern EntityReference g_rangeTypeDeclaration;                // "net.zelvo.parametrictype.range"
extern EntityReference g_containerParametricTypeDeclaration;  // "net.zelvo.parametrictype.container"
extern EntityReference g_arrayTypeDeclaration;                // "net.zelvo.parametrictype.array"
extern EntityReference g_baseArrayTypeDeclaration;            // "net.zelvo.parametrictype.basearray"
extern EntityReference g_functionParametricTypeDeclaration;   // "net.zelvo.parametrictype.function"
extern EntityReference g_vecParametricTypeDeclaration;        // "net.zelvo.parametrictype.vec"
extern EntityReference g_recursiveContainerTypeDeclaration;   // "net.zelvo.parametrictype.recursivecontainer"
extern EntityReference g_sqmatParametricTypeDeclaration;      // "net.zelvo.parametrictype.sqmat"
extern EntityReference g_genericInstantiationTypeDeclaration; // "net.zelvo.parametrictype.genericinstantiation"
extern EntityReference g_intersectionTypeDeclaration;         // "net.zelvo.parametrictype.intersection"
extern EntityReference g_unionTypeDeclaration;                // "net.zelvo.parametrictype.union"

extern EntityReference g_colParametricTypeDeclaration;    // "net.zelvo.parametrictype.col"
extern EntityReference g_matParametricTypeDeclaration;    // "net.zelvo.parametrictype.mat"
extern EntityReference g_integralConstantTypeDeclaration; // "net.zelvo.parametrictype.integralconstant"

// The unit type "net.zelvo.datatype.unittype", whose members occupy no bytes in a tuple.
extern EntityReference g_unitTypeDeclaration;
// The record the unit type's declaration is bound to; null while it is unbound (no member is then a unit member).
const DataTypeImpl* PrivateGetUnitType();
// Whether a member of this type is a unit member: through lvalue and rvalue references to their element, then
// through const qualifiers.
Bool IsUnitMemberType(const DataTypeImpl* type);

// ---------------------------------------------------------------------------------------------------------
// Vectors, colours and matrices; integral constants and SIMD types
// ---------------------------------------------------------------------------------------------------------

// Builds the members of a vector instance's underlying tuple from the type arguments and the component count.
using MakeVectorMembersFn = Result<void> (*)(MemberArray& members, Block<const Member> args, Int count);

// N members of type argument 0 named x y z w, r g b a or v1 v2 v3 v4, then by their numbered ids ("_4" ...).
[[nodiscard]] Result<void> MakeVectorMembers(MemberArray& members, Block<const Member> args, Int count);
[[nodiscard]] Result<void> MakeColorMembers(MemberArray& members, Block<const Member> args, Int count);
[[nodiscard]] Result<void> MakeSquareMatrixMembers(MemberArray& members, Block<const Member> args, Int count);
// "off" of type argument 0, then "sqmat" of the square matrix of N rows of type argument 1.
[[nodiscard]] Result<void> MakeMatrixMembers(MemberArray& members, Block<const Member> args, Int count);

// vec, col, sqmat and mat: a struct over the tuple of the members that _makeMembers builds.
struct VectorTypeImpl
{
    enum class KIND : Int32
    {
        VECTOR = 0,
        COLOR = 1,
        MATRIX = 2,
        SQUARE_MATRIX = 3,
    };

    // The class data behind the instance map of each of the four objects.
    struct ClassData
    {
        Int64 _typeCount = 0;
        MakeVectorMembersFn _makeMembers = nullptr;
        KIND _vectorKind = KIND::VECTOR;
        VALUEKIND _baseKind = VALUEKIND::NONE;
        VALUEKIND _inheritMask = VALUEKIND::NONE;
    };

    // Members past this count would have no numbered id.
    static constexpr Int MAX_COMPONENTS = 10000;

    [[nodiscard]] static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args,
                                                      Block<const Int> iargs);
    static Bool IsBaseOfOrSameInstance(const ParametricType& object, const DataTypeImpl* a, const DataTypeImpl* b,
                                       Int mode);
    [[nodiscard]] static Result<void> ConvertFrom(const ParametricType& object, const DataPtr& destination,
                                                  const ConstDataPtr& source, UInt32 flags);
    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int flags);

    // The value operations of every vector instance that the tuple's do not serve.
    static void Construct(const DataTypeImpl* type, void* destination, Int stride, Int count);
    [[nodiscard]] static Result<void*> NewInstance(const DataTypeImpl* type);
    [[nodiscard]] static Result<void> InitData(const DataTypeImpl* type, UInt64* payload);
    [[nodiscard]] static Result<void> CopyConstructData(const DataTypeImpl* type, UInt64* destination,
                                                        const UInt64* source);
};

// integralconstant: a one-byte type standing for the constant N (integer argument 0) of the type T (type argument
// 0), Id "T<N>".
struct IntegralConstantImpl
{
    [[nodiscard]] static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args,
                                                      Block<const Int> iargs);
    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int flags);
};

// simd: the type of C components of T stored in blocks of B lanes, one row per component (SimdImpl). Its instance
// record carries the layout figures between the common part and the cache words.
struct SimdElementTypeImpl : DataTypeImpl
{
    const DataTypeImpl* _element = nullptr; // counted by _elementType
    Int64 _components = 0;
    Int64 _lanes = 0;
    Int64 _rowMask = 0;
    Int64 _laneMask = 0;
    Int64 _elementShift = 0;
    Int64 _elementSize = 0;
    Int64 _blockSkip = 0;
    UChar _rowMaskShort = 0;
    UChar _laneShift = 0;
    UInt16 _blockSkipShort = 0;
    HashMapLink _cacheLink;

    HashMapLink& GetHashMapLink() { return _cacheLink; }
};

namespace ParametricTypeKey
{
// SIMD records keyed by their whole argument lists.
struct Simd : Default
{
    static constexpr const Char* SIGNATURE =
        "zelvo::HashMap<zelvo::SimdElementTypeImpl, zelvo::UnitType, zelvo::ParametricTypeKey::Default, "
        "zelvo::HashMapKeyHashValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED, 16, 0>";
};
} // namespace ParametricTypeKey

using SimdObject = ParametricTypeObject<SimdElementTypeImpl, ParametricTypeKey::Simd, UnitType>;
// Whether the object is the SIMD parametric type (whose map holds SimdElementTypeImpl records).
Bool IsSimdObject(const ParametricType& object);

struct SimdImpl
{
    [[nodiscard]] static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args,
                                                      Block<const Int> iargs);
    // The value operations: values addressed by their component 0; the destination stride is not used, a source
    // stride of 0 copies one value into every destination value and any other walks the source's layout.
    static void Construct(const DataTypeImpl* type, void* destination, Int stride, Int count);
    static void MoveConstruct(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                              Int sourceStride, Int count);
    [[nodiscard]] static Result<void> CopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride,
                                               const void* source, Int sourceStride, Int count);
    static String ToString(const DataTypeImpl* type, const void* value, const FormatStatement* format);
};
extern EntityReference g_simdTypeDeclaration; // "net.zelvo.parametrictype.simd"

// The lazily made records of the parametric-type data type (made at the kernel module's initialization).
extern LazyDataTypeRecord g_parametricTypeTypeRecords[3];

} // namespace zelvo
