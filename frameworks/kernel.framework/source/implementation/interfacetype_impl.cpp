// Interface data types: the reduction of interface sets to the interfaces that are no base of another member, the
// order-independent key of a reduced set, the interface-type cache and the records it hands out, and the
// shut-down of the cache.
#include "zelvo/interfacetype.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/sortedids.h"
#include "zelvo/spinlock.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

constexpr UInt64 KEY_MULTIPLIER = 0xBF58476D1CE4E5B9ull;

// ---------------------------------------------------------------------------------------------------------
// Interface records
// ---------------------------------------------------------------------------------------------------------

Bool IsDefinitionRecord(const EntityBase& record)
{
    return record._kind == EntityBase::TYPE::INTERFACE &&
           (record.GetFlags() & EntityBase::FLAG_DEFINITION) == EntityBase::FLAG_DEFINITION;
}

// The direct bases of an interface record in the order of its base list; none for a record of another kind.
Block<const EntityBase* const> BasesOf(const EntityBase& record)
{
    if (IsInterfaceDeclaration(record))
        return GetBaseInterfaces(static_cast<const InterfaceDeclaration&>(record));
    if (IsDefinitionRecord(record))
        return GetBaseInterfaces(static_cast<const InterfaceDefinition&>(record));
    return {};
}

// The definition of an interface record: a definition stands for itself; a declaration has the one it is linked
// to, else the main definition of its id (declarations are found through the interface map, not bound one by
// one). Null while the defining module is not registered.
const EntityBase* DefinitionOf(const EntityBase& record)
{
    if (record._kind != EntityBase::TYPE::INTERFACE)
        return nullptr;
    if (IsDefinitionRecord(record))
        return &record;
    const EntityBase* linked =
        std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(record._firstLink)).load(std::memory_order_acquire);
    if (linked && linked->_kind == EntityBase::TYPE::INTERFACE)
        return linked;
    if (!IsInterfaceDeclaration(record))
        return nullptr;
    // The family's record once the signature is computed; the lookup by id takes the map's lock itself.
    const InterfaceFamily* family = static_cast<const InterfaceDeclaration&>(record).GetFamily();
    const InterfaceMapRecord* key = family ? family->_key : FindInterfaceMapRecord(record._id);
    if (!key)
        return nullptr;
    Spinlock& lock = GetInterfaceMapLock();
    lock.Lock();
    const EntityBase* main = key->_mainDefinition;
    lock.Unlock();
    return main && IsDefinitionRecord(*main) ? main : nullptr;
}

// The name of an interface in type ids: its definition's id, or the second name when the definition selects it
// (and has one: the same flag bit also marks the main definition of an id, which usually carries no second name).
const Id& NameOf(const EntityBase& definition)
{
    const auto& record = static_cast<const InterfaceDefinition&>(definition);
    if ((record.GetFlags() & EntityBase::FLAG_SECOND_NAME) && !record._secondName.IsEmpty())
        return record._secondName;
    return record._id;
}

// ---------------------------------------------------------------------------------------------------------
// The reduction
// ---------------------------------------------------------------------------------------------------------

// Finds the interface or inserts it at its sorted place; null when memory runs out. inserted tells which.
InterfaceEntry* FindOrInsert(InterfaceList& list, const EntityBase* interface, Bool& inserted)
{
    Int index = FindEntityInSortedArray(interface, list.GetFirst(), list.GetCount());
    inserted = index < 0;
    if (index >= 0)
        return &list[index];
    InterfaceEntry* place = list.InsertSpace(~index, 1);
    if (!place)
        return nullptr;
    *place = InterfaceEntry{interface, false};
    return place;
}

// Flags the bases of the interface, depth first. An interface already in the list had its bases marked when it
// came in (or is being marked further up the walk, in a cycle), so the walk descends only into new ones.
Bool MarkBases(InterfaceList& list, const EntityBase& interface)
{
    for (const EntityBase* base : BasesOf(interface))
    {
        if (!base)
            continue;
        Bool inserted;
        InterfaceEntry* entry = FindOrInsert(list, base, inserted);
        if (!entry)
            return false;
        entry->flag = true;
        if (inserted && !MarkBases(list, *base))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The key
// ---------------------------------------------------------------------------------------------------------

// A sum of independent per-entry values, so that the order of the entries does not matter.
UInt64 KeyHash(Block<const InterfaceEntry> entries)
{
    UInt64 hash = 0;
    for (const InterfaceEntry& entry : entries)
    {
        UInt64 x = (entry.interface->_id.GetWord() & ~Id::OWNED_TEXT) * KEY_MULTIPLIER + UInt64(entry.flag) + 1;
        UInt64 z = x ^ (x >> 30);
        z = z * KEY_MULTIPLIER;
        z = z ^ (z >> 27);
        z = z * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        hash += z + 1;
    }
    return hash;
}

// The cache's key: a reduced list, owned by the node.
struct InterfaceKey
{
    InterfaceList entries;

    explicit InterfaceKey(InterfaceList&& list) : entries(std::move(list)) {}
    InterfaceKey(InterfaceKey&& other) noexcept : entries(std::move(other.entries)) {}
    InterfaceKey(const InterfaceKey&) = delete;
    InterfaceKey& operator=(const InterfaceKey&) = delete;
};

struct InterfaceKeyCompare
{
    static UInt64 GetHashCode(Block<const InterfaceEntry> entries) { return KeyHash(entries); }
    static UInt64 GetHashCode(const InterfaceKey& key) { return KeyHash(key.entries.GetBlock()); }
    // Every entry of the stored key is in the lookup key with the same flag.
    static Bool IsEqual(const InterfaceKey& stored, Block<const InterfaceEntry> lookup)
    {
        if (stored.entries.GetCount() != lookup.GetCount())
            return false;
        for (const InterfaceEntry& entry : stored.entries)
        {
            Int index = FindEntityInSortedArray(entry.interface, lookup.GetFirst(), lookup.GetCount());
            if (index < 0 || lookup[index].flag != entry.flag)
                return false;
        }
        return true;
    }
    static Bool IsEqual(const InterfaceKey& stored, const InterfaceKey& key)
    {
        return IsEqual(stored, key.entries.GetBlock());
    }
};

// Types are few and the table of a synchronized map never grows: room for them from the start.
constexpr Int CACHE_BUCKETS = 4096;
using InterfaceTypeCache = HashMap<InterfaceKey, DataType, InterfaceKeyCompare, HashMapKeyValuePair, DefaultAllocator,
                                   HASHMAP_MODE::SYNCHRONIZED, CACHE_BUCKETS>;
constinit InterfaceTypeCache g_cache{"zelvo::HashMap<zelvo::ArrayMap<zelvo::InterfaceHandle, zelvo::Bool>, "
                                     "zelvo::DataType>"};
// What the cache held when the library shut down: the static types, until the object system's very end.
constinit InterfaceTypeCache g_typeCache{"zelvo::HashMap<zelvo::ArrayMap<zelvo::InterfaceHandle, zelvo::Bool>, "
                                         "zelvo::DataType>"};

// ---------------------------------------------------------------------------------------------------------
// The records
// ---------------------------------------------------------------------------------------------------------

// A made type: the record (first, so that the block is freed as a record) and the lengths of its two lists of
// definitions (at _typeArgs: the reduced set's, a null, the complete set's, a null).
struct InterfaceTypeRecord
{
    DataTypeImpl _type;
    Int _count;
    Int _completeCount;
};

void AddObjectReference(const DataTypeImpl*, const void* instance)
{
    if (instance)
        AddReference(instance);
}

void ReleaseObjectReference(const DataTypeImpl*, const void* instance)
{
    PrivateReleaseObject(const_cast<void*>(instance));
}

// The entry of one object-interface method of the object's class, or null.
const MethodEntry* ObjectEntry(const void* object, Int index)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, ObjectInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

const void* ThisOf(const void* object, const MethodEntry& entry)
{
    return static_cast<const Char*>(object) + entry.adjustment;
}

String ObjectToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
{
    return ObjectRef::Share(const_cast<void*>(value)).ToString(format);
}

Bool ObjectIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY equality)
{
    if (a == b)
        return true;
    const MethodEntry* entry = ObjectEntry(a, ObjectInterface::IsEqual);
    if (!entry || !b)
        return false;
    return MethodFunction<ObjectInterface::IsEqualFn>(*entry)(ThisOf(a, *entry), b, equality);
}

COMPARERESULT ObjectCompare(const DataTypeImpl*, const void* a, const void* b)
{
    if (a == b)
        return COMPARERESULT::EQUAL;
    if (!a || !b)
        return a ? COMPARERESULT::GREATER : COMPARERESULT::LESS;
    const MethodEntry* entry = ObjectEntry(a, ObjectInterface::Compare);
    if (!entry)
        return a < b ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    return MethodFunction<ObjectInterface::CompareFn>(*entry)(ThisOf(a, *entry), b);
}

UInt ObjectGetHashCode(const DataTypeImpl*, const void* value)
{
    const MethodEntry* entry = ObjectEntry(value, ObjectInterface::GetHashCodeImpl);
    if (!entry)
        return UInt(PointerHash(value));
    return MethodFunction<ObjectInterface::GetHashCodeImplFn>(*entry)(ThisOf(value, *entry));
}

UniqueHash ObjectGetUniqueHashCode(const DataTypeImpl*, const void* value)
{
    const MethodEntry* entry = ObjectEntry(value, ObjectInterface::GetUniqueHashCodeImpl);
    if (!entry)
        return GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(value)));
    return MethodFunction<ObjectInterface::GetUniqueHashCodeImplFn>(*entry)(ThisOf(value, *entry));
}

InterfaceTypeRecord* RecordOf(const DataTypeImpl* type)
{
    if (!IsInterfaceDataType(type))
        return nullptr;
    return reinterpret_cast<InterfaceTypeRecord*>(const_cast<DataTypeImpl*>(type));
}

void DestroyRecord(InterfaceTypeRecord* record)
{
    // Releases the definition list (owned: the type is not CONST_QUALIFIED) and the id's text.
    DataTypeImpl::DestructStatic(record->_type);
    HookFree(record);
}

Bool AppendText(BaseArray<Char>& text, const Id& id)
{
    Int length = id.GetLength();
    if (length == 0)
        return true;
    Char* at = text.InsertSpace(text.GetCount(), length);
    if (!at)
        return false;
    std::memcpy(at, id.GetText(), size_t(length));
    return true;
}

Error MissingDefinition(const EntityBase& interface)
{
    Char text[512];
    sprintf_safe(text, Int(sizeof(text)), "Definition for %s is nullptr.", interface._id.GetText());
    return IllegalArgumentErrorWithMessage(Here(__LINE__), text);
}

// Makes the type of a reduced set with its complete set: a counted record with one reference.
Result<DataType> MakeInterfaceType(const InterfaceList& reduced, const InterfaceList& complete)
{
    Int count = reduced.GetCount();
    Int completeCount = complete.GetCount();
    BaseArray<const EntityBase*> definitions;
    if (!definitions.SetCapacityHint(count + completeCount + 2))
        return OutOfMemory(__LINE__);
    BaseArray<Char> text;
    if (!text.Append('<'))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < count; ++i)
    {
        const EntityBase* definition = DefinitionOf(*reduced[i].interface);
        if (!definition)
            return MissingDefinition(*reduced[i].interface);
        if ((i > 0 && !text.Append(',')) || !AppendText(text, NameOf(*definition)) || !definitions.Append(definition))
            return OutOfMemory(__LINE__);
    }
    if (!text.Append('>') || !text.Append(Char(0)) || !definitions.Append(nullptr))
        return OutOfMemory(__LINE__);
    for (const InterfaceEntry& entry : complete)
    {
        const EntityBase* definition = DefinitionOf(*entry.interface);
        if (!definition)
            return MissingDefinition(*entry.interface);
        if (!definitions.Append(definition))
            return OutOfMemory(__LINE__);
    }
    if (!definitions.Append(nullptr))
        return OutOfMemory(__LINE__);

    SourceLocation location = Here(__LINE__);
    Int listBytes = definitions.GetCount() * Int(sizeof(const EntityBase*));
    auto* list = static_cast<const EntityBase**>(HookAlloc(listBytes, false, &location));
    if (!list)
        return OutOfMemory(__LINE__);
    std::memcpy(static_cast<void*>(list), definitions.GetFirst(), size_t(listBytes));
    auto* record = static_cast<InterfaceTypeRecord*>(HookAlloc(Int(sizeof(InterfaceTypeRecord)), true, &location));
    if (!record)
    {
        HookFree(list);
        return OutOfMemory(__LINE__);
    }
    DataTypeImpl& type = record->_type;
    DataTypeImpl::SetDefaultOperations(type);
    if (!Id::Init(type._id, text.GetFirst(), text.GetCount() - 1, true))
    {
        HookFree(list);
        HookFree(record);
        return OutOfMemory(__LINE__);
    }
    type._size = 88;
    type._alignment = 8;
    type._valueKind = VALUEKIND::ABSTRACT | VALUEKIND::VIRTUAL_INTERFACE;
    type._flags = 0;
    type._typeArgs = static_cast<void*>(list);
    type._addInstanceReference = &AddObjectReference;
    type._releaseInstance = &ReleaseObjectReference;
    type._toString = &ObjectToString;
    type._isEqual = &ObjectIsEqual;
    type._compare = &ObjectCompare;
    type._getHashCode = &ObjectGetHashCode;
    type._getUniqueHashCode = &ObjectGetUniqueHashCode;
    record->_count = count;
    record->_completeCount = completeCount;
    SetReferenceCountWord(record, REFERENCE_ONE);
    return DataType::Adopt(&type);
}

// Drops a reference that the caller holds without going to the unreferenced-type step: after the last one the
// record is destroyed here. True when it was the last.
Bool DropReference(InterfaceTypeRecord* record)
{
    if (!record || !ReleaseReference(record))
        return false;
    DestroyRecord(record);
    return true;
}

Result<DataType> GetDataTypeOfInterfacesHook(Block<const EntityBase* const> interfaces)
{
    return GetDataTypeOfInterfacesImpl(interfaces);
}

void ConnectClassModel(Bool connect)
{
    using Fn = ClassModelHooks::InterfaceTypeFn;
    Fn mine = &GetDataTypeOfInterfacesHook;
    if (connect)
    {
        Fn none = nullptr;
        g_classModelHooks.getDataTypeOfInterfaces.compare_exchange_strong(none, mine, std::memory_order_acq_rel);
    }
    else
        g_classModelHooks.getDataTypeOfInterfaces.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------------------

Result<InterfaceList> PrivateRemoveBaseInterfaces(const void* first, Int stride, Int count, Bool keepBases,
                                                  InterfaceList* complete)
{
    InterfaceList list;
    const auto* bytes = static_cast<const Char*>(first);
    for (Int i = 0; bytes && i < count; ++i)
    {
        const EntityBase* interface;
        std::memcpy(&interface, bytes + i * stride, sizeof(interface));
        if (!interface)
            continue;
        Bool inserted;
        if (!FindOrInsert(list, interface, inserted) || !MarkBases(list, *interface))
            return OutOfMemory(__LINE__);
    }
    if (complete && complete != &list)
    {
        Result<void> copied = complete->CopyFrom(list);
        if (!copied)
            return copied.GetError();
    }
    if (keepBases)
        return Result<InterfaceList>(std::move(list));
    Int kept = 0;
    for (Int i = 0; i < list.GetCount(); ++i)
    {
        if (!list[i].flag)
            list[kept++] = list[i];
    }
    if (!list.Resize(kept))
        return OutOfMemory(__LINE__);
    return Result<InterfaceList>(std::move(list));
}

Result<DataType> GetDataTypeOfInterfacesImpl(Block<const EntityBase* const> interfaces)
{
    if (interfaces.IsEmpty())
        return DataType();
    InterfaceList complete;
    Result<InterfaceList> reduction = PrivateRemoveBaseInterfaces(interfaces, false, &complete);
    if (!reduction)
        return reduction.GetError();
    InterfaceList& reduced = reduction.GetValue();
    if (reduced.IsEmpty())
        return DataType();
    Block<const InterfaceEntry> lookup = std::as_const(reduced).GetBlock();
    UInt64 hash = KeyHash(lookup);
    if (const auto* found = g_cache.FindHashed(lookup, hash))
        return found->_value;
    Result<DataType> made = MakeInterfaceType(reduced, complete);
    if (!made)
        return made.GetError();
    DataType type = std::move(made).GetValue();
    Bool created = false;
    auto* node = g_cache.InsertEntryWith(InterfaceKey(std::move(reduced)), hash, created,
                                         [&type](DataType& value)
                                         {
                                             value = type;
                                             return true;
                                         });
    if (!node)
    {
        // The node could not be made; nothing else ever saw the record.
        static_cast<void>(DropReference(RecordOf(type.Disconnect())));
        return OutOfMemory(__LINE__);
    }
    if (!created)
    {
        // An equal set was inserted meanwhile: the loser's node is gone, its record goes too.
        static_cast<void>(DropReference(RecordOf(type.Disconnect())));
        return node->_value;
    }
    return type;
}

Bool IsInterfaceDataType(const DataTypeImpl* type)
{
    return type && type->_addInstanceReference == &AddObjectReference && type->HasKind(VALUEKIND::VIRTUAL_INTERFACE);
}

Block<const EntityBase* const> GetInterfaceTypeDefinitions(const DataTypeImpl* type)
{
    InterfaceTypeRecord* record = RecordOf(type);
    if (!record || !record->_type._typeArgs)
        return {};
    return Block<const EntityBase* const>(static_cast<const EntityBase* const*>(record->_type._typeArgs),
                                          record->_count);
}

Block<const EntityBase* const> GetInterfaceTypeCompleteSet(const DataTypeImpl* type)
{
    InterfaceTypeRecord* record = RecordOf(type);
    if (!record || !record->_type._typeArgs)
        return {};
    return Block<const EntityBase* const>(
        static_cast<const EntityBase* const*>(record->_type._typeArgs) + record->_count + 1, record->_completeCount);
}

void DrainInterfaceTypes(void (*leaking)(DataTypeImpl* type))
{
    ConnectClassModel(false);
    for (auto& node : g_cache)
    {
        auto* record = reinterpret_cast<InterfaceTypeRecord*>(const_cast<DataTypeImpl*>(node._value.Disconnect()));
        if (!record || DropReference(record))
            continue;
        // Still referenced: its last release goes through the unreferenced-type step, unless a taker wants it.
        if (leaking)
            leaking(&record->_type);
    }
    g_cache.Reset();
}

// A type of the type cache: a static one is destroyed unless weak references keep it, any other loses the
// cache's reference; the node forgets it either way.
void FreeCachedType(DataType& handle)
{
    auto* record = const_cast<DataTypeImpl*>(handle.Disconnect());
    if (!record)
        return;
    if (!record->IsStatic())
    {
        DataType::Adopt(record).Reset();
        return;
    }
    // The one reference that made the record static.
    std::atomic_ref<UInt64>(*ReferenceCountWordAddress(record)).fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
    if (WeakRefServices::ClearAllWeakReferences(record))
    {
        DataTypeImpl::DestructStatic(*record);
        HookFree(record);
    }
}

void MoveInterfaceTypesToTypeCache()
{
    ConnectClassModel(false);
    FreeInterfaceTypeCache();
    for (auto& node : g_cache)
    {
        if (!node._value || !node._value->IsStatic())
        {
            static_cast<void>(DropReference(RecordOf(node._value.Disconnect())));
            continue;
        }
        Bool created = false;
        DataType& type = node._value;
        auto* moved = g_typeCache.InsertEntryWith(std::move(node._key), InterfaceTypeCache::GetHash(node), created,
                                                  [&type](DataType& value)
                                                  {
                                                      value = std::move(type);
                                                      return true;
                                                  });
        if (!moved)
            FreeCachedType(type);
    }
    g_cache.Reset();
}

void FreeInterfaceTypeCache()
{
    for (auto& node : g_typeCache)
        FreeCachedType(node._value);
    g_typeCache.Reset();
}

DataTypeLibMapInfo GetInterfaceTypeMapInfo(Bool typeCache)
{
    return GetHashMapInfo(typeCache ? g_typeCache : g_cache);
}

Int GetInterfaceTypeCount()
{
    return g_cache.GetCount();
}

namespace
{

// Classes ask for the types of their interface sets from here on (and already before, for classes finished early).
Result<void> InitInterfaceTypeUnit()
{
    ConnectClassModel(true);
    return OK;
}

} // namespace

ZELVO_DETAIL_STATIC_INIT(ConnectClassModel(true))

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitInterfaceTypeUnit, nullptr,
                      {zelvo::g_dataTypeLibImplementation, "zelvo/datatypelib.h"})
