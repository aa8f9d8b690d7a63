// The registries: the process-wide table of registries by id, the entry maps and their entries, the writers'
// in-place or copying changes, the retirement of entries, observers, Register handles, iterators, value slots, and
// the steps of registry and registry-entry definitions.
#include <cstring>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

// One entry: its id (the text in the same block), its value's type, owner and address, and the link of the
// registry's retired list. Every map holding the entry counts one reference in the block's count word.
struct RegistryEntry
{
    Id _id;
    const RegistryValueType* _type;
    ModuleInfo* _owner;
    void* _value;
    RegistryEntry* _nextRetired;
};

using RegistryEntryTable = HashMap<Id, RegistryEntry*, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

// A counted block: one reference for the registry while the map is current, one for every iterator (and count).
struct RegistryEntryMap
{
    RegistryEntryTable _entries;
    RegistryImpl* _registry;
};

struct RegistryObserverNode
{
    RegistryObserver _observer;
    void* _context;
    RegistryObserverNode* _next;
};

namespace
{

using RegistryNode = RegistryEntryTable::Entry;

class Locked
{
public:
    explicit Locked(Spinlock& lock) : _lock(lock) { _lock.Lock(); }
    ~Locked() { _lock.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Spinlock& _lock;
};

int TextLength(const Id& id, Int limit = 800)
{
    return int(id.GetLength() < limit ? id.GetLength() : limit);
}

// An error of kind whose message is prefix, the id's text and suffix.
Error ErrorWithId(CORE_ERROR kind, const SourceLocation& location, const Char* prefix, const Id& id, const Char* suffix)
{
    Char message[1024];
    sprintf_safe(message, Int(sizeof(message)), "%s%.*s%s", prefix, TextLength(id), id.GetText(), suffix);
    return CreateStandardErrorWithMessage(kind, location, message);
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

void* Allocate(Int size, Int line)
{
    SourceLocation location{__FILE__, line, nullptr};
    return HookAlloc(size, false, &location);
}

// Writes the id's text and a zero at text and answers the id of that copy (never owned).
Id PlaceIdText(Char* text, const Id& id)
{
    Int length = id.GetLength();
    if (length > 0)
        std::memcpy(text, id.GetText(), size_t(length));
    text[length] = 0;
    return length > 0 ? Id{text, id.GetWord() & ~Id::OWNED_TEXT} : Id{};
}

// Beyond these a size or an alignment is a mistake, not a value.
constexpr Int MAX_VALUE_SIZE = Int(1) << 40;
constexpr Int MAX_VALUE_ALIGNMENT = 4096;

UIntPtr AlignUp(UIntPtr address, Int alignment)
{
    return (address + UIntPtr(alignment - 1)) & ~UIntPtr(alignment - 1);
}

Error CheckValue(const ForwardingDataPtr& value)
{
    if (!value._type)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition value._type not fulfilled. ");
    const RegistryValueType& type = *value._type;
    Int alignment = type._alignment;
    if (type._size < 0 || type._size > MAX_VALUE_SIZE || alignment <= 0 || (alignment & (alignment - 1)) != 0 ||
        alignment > MAX_VALUE_ALIGNMENT)
        return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION, "The registry value type ", type._id,
                           " has an impossible size or alignment.");
    if (type._size > 0 && !value._value)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition value._value not fulfilled. ");
    return Error();
}

void ConstructValue(const RegistryValueType& type, void* target)
{
    if (type._construct)
        type._construct(target);
    else if (type._size > 0)
        std::memset(target, 0, size_t(type._size));
}

void DestructValue(const RegistryValueType& type, void* value)
{
    if (type._destruct)
        type._destruct(value);
}

void MoveConstructValue(const RegistryValueType& type, void* target, void* source)
{
    if (type._moveConstruct)
        type._moveConstruct(target, source);
    else if (type._size > 0)
        std::memcpy(target, source, size_t(type._size));
}

// Makes the value at target from value: moved in mode MOVE, else constructed and copied. A failed copy leaves
// target destructed.
Result<void> MakeValue(void* target, const ForwardingDataPtr& value)
{
    const RegistryValueType& type = *value._type;
    if (value._mode == ForwardingDataPtr::MOVE)
    {
        MoveConstructValue(type, target, value._value);
        return OK;
    }
    ConstructValue(type, target);
    if (type._copyFrom)
    {
        Result<void> copied = type._copyFrom(target, value._value);
        if (!copied)
        {
            DestructValue(type, target);
            return copied;
        }
    }
    else if (type._size > 0)
        std::memcpy(target, value._value, size_t(type._size));
    return OK;
}

// Gives a moved-in value back to the source it came from, which held the moved-from remains.
void MoveValueBack(const ForwardingDataPtr& value, void* made)
{
    const RegistryValueType& type = *value._type;
    if (value._mode == ForwardingDataPtr::MOVE)
    {
        DestructValue(type, value._value);
        MoveConstructValue(type, value._value, made);
    }
    DestructValue(type, made);
}

// ---- Entries

// A new entry block for id and type, its value not made yet, holding the reference of the map it will join.
RegistryEntry* NewEntry(const Id& id, const RegistryValueType& type, ModuleInfo* owner)
{
    Int alignment = type._alignment;
    Int size = Int(sizeof(RegistryEntry)) + (alignment - 1) + type._size + id.GetLength() + 1;
    void* block = Allocate(size, __LINE__);
    if (!block)
        return nullptr;
    auto* entry = new (block) RegistryEntry{};
    UIntPtr at = AlignUp(reinterpret_cast<UIntPtr>(block) + sizeof(RegistryEntry), alignment);
    entry->_value = reinterpret_cast<void*>(at);
    entry->_id = PlaceIdText(reinterpret_cast<Char*>(at + UIntPtr(type._size)), id);
    entry->_type = &type;
    entry->_owner = owner;
    SetReferenceCountWord(entry, REFERENCE_ONE);
    return entry;
}

// Destructs the value and frees the block.
void FreeEntry(RegistryEntry* entry)
{
    DestructValue(*entry->_type, entry->_value);
    HookFree(entry);
}

void FreeEntryCallback(void* entry)
{
    FreeEntry(static_cast<RegistryEntry*>(entry));
}

// ---- The table of registries

using RegistryTable = HashMap<Id, RegistryImpl*, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

struct Registries
{
    Spinlock lock;
    RegistryTable table;
};

// Constant-initialised and never destructed: registries may be freed by at-exit handlers after this file's statics.
union RegistriesHolder
{
    Registries value;
    constexpr RegistriesHolder() : value() {}
    ~RegistriesHolder() {}
};
constinit RegistriesHolder g_registries;

// ---- Register handles

struct RegistrationRecord
{
    Id registryId;
    Id entryId;
};

void DestroyRegistration(void* block)
{
    auto* record = static_cast<RegistrationRecord*>(block);
    Result<void> erased = RegistryImpl::EraseEntry(RegistryImpl::Find(record->registryId), record->entryId);
    if (!erased)
    {
        Char text[1536];
        GetErrorText(erased.GetError(), text, Int(sizeof(text)));
        Char line[2048];
        sprintf_safe(line, Int(sizeof(line)), "Error while erasing registry entry: %s", text);
        OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
    }
    HookFree(block);
}

} // namespace

// What the helpers need of the registries' private parts.
struct RegistryAccess
{
    static void PushRetired(RegistryImpl& registry, RegistryEntry* entry)
    {
        RegistryEntry* head = registry._retiredHead.load(std::memory_order_relaxed);
        do
            entry->_nextRetired = head;
        while (!registry._retiredHead.compare_exchange_weak(head, entry, std::memory_order_release,
                                                            std::memory_order_relaxed));
        registry._retiredCount.fetch_add(1, std::memory_order_relaxed);
    }

    // An entry that no map holds any more: to the epoch service, else onto the registry's retired list. Readers may
    // still hold its value's address, so it is not freed here.
    static void Retire(RegistryImpl& registry, RegistryEntry* entry)
    {
        if (g_registryHooks.addEpochObserver.load(std::memory_order_acquire)(&FreeEntryCallback, entry))
            return;
        PushRetired(registry, entry);
    }

    static void ReleaseEntry(RegistryImpl& registry, RegistryEntry* entry)
    {
        if (ReleaseReference(entry))
            Retire(registry, entry);
    }

    static void FreeRetired(RegistryImpl& registry)
    {
        while (RegistryEntry* entry = registry._retiredHead.exchange(nullptr, std::memory_order_acquire))
        {
            while (entry)
            {
                RegistryEntry* next = entry->_nextRetired;
                FreeEntry(entry);
                registry._retiredCount.fetch_sub(1, std::memory_order_relaxed);
                entry = next;
            }
        }
    }

    // ---- Maps

    static RegistryEntryMap* NewMap(RegistryImpl& registry)
    {
        void* block = Allocate(Int(sizeof(RegistryEntryMap)), __LINE__);
        if (!block)
            return nullptr;
        auto* map = new (block) RegistryEntryMap{RegistryEntryTable(), &registry};
        SetReferenceCountWord(map, REFERENCE_ONE);
        return map;
    }

    // Frees a map whose entries hold no reference of it.
    static void DiscardMap(RegistryEntryMap* map)
    {
        map->~RegistryEntryMap();
        HookFree(map);
    }

    // Frees a map after its last reference, releasing its entries.
    static void DestroyMap(RegistryEntryMap* map)
    {
        RegistryImpl& registry = *map->_registry;
        for (RegistryNode& node : map->_entries)
            ReleaseEntry(registry, node._value);
        DiscardMap(map);
    }

    static void ReleaseMap(RegistryEntryMap* map)
    {
        if (map && ReleaseReference(map))
            DestroyMap(map);
    }

    // A copy of source (an empty map for null) with a reference to every entry and room for one more; null when
    // memory runs out.
    static RegistryEntryMap* CopyMap(RegistryImpl& registry, const RegistryEntryMap* source)
    {
        RegistryEntryMap* copy = NewMap(registry);
        if (!copy || !source)
            return copy;
        if (!copy->_entries.PrivateResizeTable(source->_entries.GetCount() + 1) ||
            !copy->_entries.CopyFrom(source->_entries))
        {
            DiscardMap(copy);
            return nullptr;
        }
        for (RegistryNode& node : copy->_entries)
            AddReference(node._value);
        return copy;
    }

    // A counted reference to the current map (null when there is none), taken under the pointer lock.
    static RegistryEntryMap* AcquireMap(const RegistryImpl& constRegistry)
    {
        RegistryImpl& registry = const_cast<RegistryImpl&>(constRegistry);
        registry._pointerLock.ReadLock();
        RegistryEntryMap* map = registry._map;
        if (map)
            AddReference(map);
        registry._pointerLock.ReadUnlock();
        return map;
    }

    static void Publish(RegistryImpl& registry, RegistryEntryMap* map)
    {
        registry._pointerLock.WriteLock();
        registry._map = map;
        registry._pointerLock.WriteUnlock();
    }

    // ---- Changes, under the write lock

    // Links the entry into the current map: in place when no iterator holds it, else into a copy that replaces it.
    static Result<void> Insert(RegistryImpl& registry, RegistryEntry* entry)
    {
        auto fill = [entry](RegistryEntry*& value)
        {
            value = entry;
            return true;
        };
        RegistryEntryMap* map = registry._map;
        registry._pointerLock.WriteLock();
        if (map && !IsShared(map))
        {
            Bool created;
            RegistryNode* node =
                map->_entries.InsertEntryWith(entry->_id, RegistryEntryTable::HashKey(entry->_id), created, fill);
            registry._pointerLock.WriteUnlock();
            return node ? Result<void>(OK) : Result<void>(OutOfMemory(__LINE__));
        }
        registry._pointerLock.WriteUnlock();
        RegistryEntryMap* copy = CopyMap(registry, map);
        if (!copy)
            return OutOfMemory(__LINE__);
        Bool created;
        if (!copy->_entries.InsertEntryWith(entry->_id, RegistryEntryTable::HashKey(entry->_id), created, fill))
        {
            DestroyMap(copy);
            return OutOfMemory(__LINE__);
        }
        Publish(registry, copy);
        ReleaseMap(map);
        return OK;
    }

    // Takes the entry of id out of the current map, in place or in a copy; its reference is released afterwards.
    static Result<void> Erase(RegistryImpl& registry, const Id& id)
    {
        RegistryEntryMap* map = registry._map;
        RegistryEntry* const* found = map ? map->_entries.FindValue(id) : nullptr;
        if (!found)
            return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION,
                               "There is no registry entry with identifier ", id, ".");
        RegistryEntry* entry = *found;
        registry._pointerLock.WriteLock();
        if (!IsShared(map))
        {
            static_cast<void>(map->_entries.Erase(id));
            registry._pointerLock.WriteUnlock();
            ReleaseEntry(registry, entry);
            return OK;
        }
        registry._pointerLock.WriteUnlock();
        RegistryEntryMap* copy = CopyMap(registry, map);
        if (!copy)
            return OutOfMemory(__LINE__);
        static_cast<void>(copy->_entries.Erase(id));
        ReleaseEntry(registry, entry);
        Publish(registry, copy);
        ReleaseMap(map);
        return OK;
    }

    static void Notify(RegistryImpl& registry, const Id& id, Bool inserted)
    {
        for (RegistryObserverNode* node = registry._observerHead.load(std::memory_order_acquire); node;
             node = std::atomic_ref<RegistryObserverNode*>(node->_next).load(std::memory_order_acquire))
            node->_observer(node->_context, registry, id, inserted);
    }

    // The search runs under the shared side of the pointer lock, so that no writer changes or swaps the map
    // meanwhile; the entry found stays valid after the unlock (erased entries are retired), and its type is tested
    // outside the lock, where a compatibility rule may call into registries again.
    static void* Lookup(const RegistryImpl* constRegistry, const Id& key, const RegistryValueType* expected, Id* idSlot)
    {
        if (!constRegistry)
            return nullptr;
        RegistryImpl& registry = const_cast<RegistryImpl&>(*constRegistry);
        RegistryEntry* entry = nullptr;
        registry._pointerLock.ReadLock();
        if (const RegistryEntryMap* map = registry._map)
        {
            if (RegistryEntry* const* found = map->_entries.FindValue(key))
                entry = *found;
        }
        registry._pointerLock.ReadUnlock();
        if (!entry || (expected && !IsCompatibleRegistryValueType(*expected, *entry->_type)))
            return nullptr;
        if (idSlot)
            *idSlot = entry->_id;
        return entry->_value;
    }

    // ---- Life

    static RegistryImpl* NewRegistry(const Id& id, const RegistryValueType* valueType, Int line)
    {
        void* block = Allocate(Int(sizeof(RegistryImpl)) + id.GetLength() + 1, line);
        if (!block)
            return nullptr;
        auto* registry = new (block) RegistryImpl();
        registry->_id = PlaceIdText(reinterpret_cast<Char*>(registry + 1), id);
        registry->_valueType = valueType;
        return registry;
    }

    static void DeleteRegistry(RegistryImpl* registry)
    {
        RegistryObserverNode* node = registry->_observerHead.exchange(nullptr, std::memory_order_acquire);
        while (node)
        {
            RegistryObserverNode* next = node->_next;
            HookFree(node);
            node = next;
        }
        registry->~RegistryImpl();
        HookFree(registry);
    }

    static void SetDefinition(RegistryImpl& registry, const EntityBase* definition)
    {
        registry._definition = definition;
    }
    static const EntityBase* GetDefinition(const RegistryImpl& registry) { return registry._definition; }

    static RegistryIterator* NewIterator(const RegistryImpl& registry)
    {
        void* block = Allocate(Int(sizeof(RegistryIterator)), __LINE__);
        if (!block)
            return nullptr;
        auto* iterator = new (block) RegistryIterator();
        iterator->_map = AcquireMap(registry);
        if (iterator->_map)
        {
            RegistryEntryTable::Iterator first = iterator->_map->_entries.Begin();
            iterator->_node = first.GetEntry();
            iterator->_position = first.GetPosition();
        }
        return iterator;
    }

    static void DeleteIterator(RegistryIterator* iterator)
    {
        ReleaseMap(std::exchange(iterator->_map, nullptr));
        iterator->~RegistryIterator();
        HookFree(iterator);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Value types and slots
// ---------------------------------------------------------------------------------------------------------

namespace RegistryHookDefaults
{

Bool IsCompatibleType(const RegistryValueType& expected, const RegistryValueType& actual)
{
    return &expected == &actual || (!expected._id.IsEmpty() && expected._id == actual._id);
}

Bool AddEpochObserver(void (*)(void*), void*)
{
    return false;
}

} // namespace RegistryHookDefaults

constinit RegistryHooks g_registryHooks{&RegistryHookDefaults::IsCompatibleType,
                                        &RegistryHookDefaults::AddEpochObserver};

Bool IsCompatibleRegistryValueType(const RegistryValueType& expected, const RegistryValueType& actual)
{
    if (&expected == &actual)
        return true;
    return g_registryHooks.isCompatibleType.load(std::memory_order_acquire)(expected, actual);
}

void* RegistryValueSlot::GetAddress()
{
    if (!_type)
        return nullptr;
    if (FitsInline(*_type))
        return &_payload;
    return reinterpret_cast<void*>(AlignUp(UIntPtr(_payload), _type->_alignment));
}

Result<void> RegistryValueSlot::Set(const ForwardingDataPtr& value)
{
    if (value._value && value._value == GetAddress())
        return OK;
    Reset();
    if (Error invalid = CheckValue(value))
        return invalid;
    const RegistryValueType& type = *value._type;
    void* target = &_payload;
    void* block = nullptr;
    if (!FitsInline(type))
    {
        // Blocks are 16-byte aligned; a larger alignment is found inside a larger block.
        Int slack = type._alignment > 16 ? type._alignment - 16 : 0;
        block = Allocate(type._size + slack, __LINE__);
        if (!block)
            return OutOfMemory(__LINE__);
        target = reinterpret_cast<void*>(AlignUp(reinterpret_cast<UIntPtr>(block), type._alignment));
    }
    Result<void> made = MakeValue(target, value);
    if (!made)
    {
        HookFree(block);
        return made;
    }
    if (block)
        _payload = UInt64(reinterpret_cast<UIntPtr>(block));
    _type = &type;
    return OK;
}

void RegistryValueSlot::Reset()
{
    const RegistryValueType* type = std::exchange(_type, nullptr);
    if (!type)
        return;
    Bool inline_ = FitsInline(*type);
    void* value =
        inline_ ? static_cast<void*>(&_payload) : reinterpret_cast<void*>(AlignUp(UIntPtr(_payload), type->_alignment));
    DestructValue(*type, value);
    if (!inline_)
        HookFree(reinterpret_cast<void*>(UIntPtr(_payload)));
    _payload = 0;
}

// ---------------------------------------------------------------------------------------------------------
// Iterators
// ---------------------------------------------------------------------------------------------------------

const Id& RegistryIterator::GetId() const
{
    static constexpr Id EMPTY{};
    return _node ? static_cast<const RegistryNode*>(_node)->_value->_id : EMPTY;
}

void* RegistryIterator::GetEntry(const RegistryValueType* type) const
{
    if (!_node)
        return nullptr;
    RegistryEntry* entry = static_cast<const RegistryNode*>(_node)->_value;
    if (type && !IsCompatibleRegistryValueType(*type, *entry->_type))
        return nullptr;
    return entry->_value;
}

const RegistryValueType* RegistryIterator::GetEntryType() const
{
    return _node ? static_cast<const RegistryNode*>(_node)->_value->_type : nullptr;
}

void RegistryIterator::MoveToNext()
{
    if (!_node)
        return;
    RegistryEntryTable::ConstIterator at(static_cast<const RegistryNode*>(_node), &_map->_entries, _position, nullptr);
    ++at;
    _node = at.GetEntry();
    _position = at.GetPosition();
}

void RegistryIterator::Free()
{
    RegistryAccess::DeleteIterator(this);
}

// ---------------------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------------------

const Id& RegistryImpl::GetId(const RegistryImpl* registry)
{
    static constexpr Id EMPTY{};
    return registry ? registry->_id : EMPTY;
}

UInt64 RegistryImpl::GetStamp(const RegistryImpl* registry)
{
    return registry ? registry->_stamp.load(std::memory_order_acquire) : 0;
}

const RegistryValueType* RegistryImpl::GetDataType(const RegistryImpl* registry)
{
    return registry ? registry->_valueType : nullptr;
}

Result<void> RegistryImpl::AddObserver(RegistryImpl* registry, RegistryObserver observer, void* context)
{
    if (!registry)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition registry not fulfilled. ");
    if (!observer)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition observer not fulfilled. ");
    auto* node = static_cast<RegistryObserverNode*>(Allocate(Int(sizeof(RegistryObserverNode)), __LINE__));
    if (!node)
        return OutOfMemory(__LINE__);
    new (node) RegistryObserverNode{observer, context, nullptr};
    Locked write(registry->_writeLock);
    if (RegistryObserverNode* tail = registry->_observerTail)
        std::atomic_ref<RegistryObserverNode*>(tail->_next).store(node, std::memory_order_release);
    else
        registry->_observerHead.store(node, std::memory_order_release);
    registry->_observerTail = node;
    return OK;
}

RegistryImpl* RegistryImpl::Find(const Id& registryId)
{
    Registries& registries = g_registries.value;
    Locked lock(registries.lock);
    RegistryImpl* const* found = registries.table.FindValue(registryId);
    return found ? *found : nullptr;
}

Result<void> RegistryImpl::InsertEntry(RegistryImpl* registry, const Id& entryId, const ForwardingDataPtr& value,
                                       ModuleInfo* owner)
{
    if (!registry)
        return ErrorWithId(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "Registry for entry ", entryId,
                           " doesn't exist yet.");
    if (Error invalid = CheckValue(value))
        return invalid;
    if (entryId.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition !entryId.IsEmpty() not fulfilled. ");
    {
        Locked write(registry->_writeLock);
        if (registry->_map && registry->_map->_entries.Contains(entryId))
            return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION,
                               "There already exists a registry entry with identifier ", entryId, ".");
        RegistryEntry* entry = NewEntry(entryId, *value._type, owner);
        if (!entry)
            return OutOfMemory(__LINE__);
        Result<void> made = MakeValue(entry->_value, value);
        if (!made)
        {
            HookFree(entry);
            return made;
        }
        Result<void> inserted = RegistryAccess::Insert(*registry, entry);
        if (!inserted)
        {
            MoveValueBack(value, entry->_value);
            HookFree(entry);
            return inserted;
        }
        registry->_stamp.fetch_add(1, std::memory_order_acq_rel);
    }
    RegistryAccess::Notify(*registry, entryId, true);
    return OK;
}

Result<void> RegistryImpl::EraseEntry(RegistryImpl* registry, const Id& entryId)
{
    if (!registry)
        return ErrorWithId(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "Registry for entry ", entryId,
                           " doesn't exist.");
    {
        Locked write(registry->_writeLock);
        Result<void> erased = RegistryAccess::Erase(*registry, entryId);
        if (!erased)
            return erased;
        registry->_stamp.fetch_add(1, std::memory_order_acq_rel);
    }
    RegistryAccess::Notify(*registry, entryId, false);
    return OK;
}

Result<RegistrationHandle> RegistryImpl::Register(RegistryImpl* registry, const Id& entryId,
                                                  const ForwardingDataPtr& value)
{
    if (!registry)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition registry not fulfilled. ");
    Result<void> inserted = InsertEntry(registry, entryId, value, nullptr);
    if (!inserted)
        return inserted.GetError();
    Int size = Int(sizeof(RegistrationRecord)) + registry->_id.GetLength() + 1 + entryId.GetLength() + 1;
    auto* record = static_cast<RegistrationRecord*>(Allocate(size, __LINE__));
    if (!record)
    {
        static_cast<void>(EraseEntry(registry, entryId));
        return OutOfMemory(__LINE__);
    }
    Char* text = reinterpret_cast<Char*>(record + 1);
    record->registryId = PlaceIdText(text, registry->_id);
    record->entryId = PlaceIdText(text + registry->_id.GetLength() + 1, entryId);
    return RegistrationHandle(record, &DestroyRegistration);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const Id& key, const RegistryValueType* expected,
                                   Id* idSlot)
{
    return RegistryAccess::Lookup(registry, key, expected, idSlot);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const Char* key, const RegistryValueType* expected,
                                   Id* idSlot)
{
    Id id;
    if (!registry || !key || !Id::Init(id, key, false))
        return nullptr;
    return RegistryAccess::Lookup(registry, id, expected, idSlot);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const InternedId& key,
                                   const RegistryValueType* expected, Id* idSlot)
{
    return RegistryAccess::Lookup(registry, key.GetId(), expected, idSlot);
}

RegistryIterator* RegistryImpl::PrivateCreateIterator(const RegistryImpl* registry)
{
    return registry ? RegistryAccess::NewIterator(*registry) : nullptr;
}

UniqueHash RegistryImpl::GetUniqueHashCode(const RegistryImpl* registry)
{
    return registry ? Id::GetUniqueHashCode(registry->_id) : UniqueHash{0, 0};
}

// ---------------------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------------------

Result<RegistryImpl*> RegistryImpl::Create(const Id& registryId, const RegistryValueType* valueType)
{
    if (registryId.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                               "Illegal argument: Condition !registryId.IsEmpty() not fulfilled. ");
    RegistryImpl* registry = RegistryAccess::NewRegistry(registryId, valueType, __LINE__);
    if (!registry)
        return OutOfMemory(__LINE__);
    Bool exists = false;
    RegistryTable::Entry* node = nullptr;
    {
        Registries& registries = g_registries.value;
        Locked lock(registries.lock);
        if (registries.table.Contains(registry->_id))
            exists = true;
        else
        {
            Bool created;
            node = registries.table.InsertEntry(registry->_id, created);
            if (node)
                node->_value = registry;
        }
    }
    if (!node)
    {
        RegistryAccess::DeleteRegistry(registry);
        if (exists)
            return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION,
                               "There already exists a registry with identifier ", registryId, ".");
        return OutOfMemory(__LINE__);
    }
    return registry;
}

void RegistryImpl::Free(RegistryImpl* registry)
{
    if (!registry)
        return;
    {
        Registries& registries = g_registries.value;
        Locked lock(registries.lock);
        RegistryImpl* const* found = registries.table.FindValue(registry->_id);
        if (found && *found == registry)
            static_cast<void>(registries.table.Erase(registry->_id));
        if (registries.table.IsEmpty())
            registries.table.Reset();
    }
    RegistryAccess::ReleaseMap(std::exchange(registry->_map, nullptr));
    RegistryAccess::FreeRetired(*registry);
    RegistryAccess::DeleteRegistry(registry);
}

Int RegistryImpl::GetCount(const RegistryImpl* registry)
{
    if (!registry)
        return 0;
    RegistryEntryMap* map = RegistryAccess::AcquireMap(*registry);
    Int count = map ? map->_entries.GetCount() : 0;
    RegistryAccess::ReleaseMap(map);
    return count;
}

Int RegistryImpl::GetRetiredCount(const RegistryImpl* registry)
{
    return registry ? registry->_retiredCount.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------------------------------------
// The object system's steps
// ---------------------------------------------------------------------------------------------------------

Result<void> RegistryImpl::PrivateCreateDefinedRegistry(EntityBase& definition)
{
    RegistryTypeFunction typeFunction = GetRegistryTypeFunction(definition);
    Result<RegistryImpl*> made = Create(definition._id, typeFunction ? typeFunction() : nullptr);
    if (!made)
        return made.GetError();
    RegistryAccess::SetDefinition(*made.GetValue(), &definition);
    return OK;
}

void RegistryImpl::PrivateFreeDefinedRegistry(EntityBase& definition)
{
    RegistryImpl* registry = Find(definition._id);
    if (registry && RegistryAccess::GetDefinition(*registry) == &definition)
        Free(registry);
}

Result<void> RegistryImpl::PrivateRegisterDefinedEntry(EntityDefinition& definition)
{
    RegistryEntryDefinition* entry = RegistryEntryDefinition::From(definition);
    if (!entry)
        return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION, "The registry entry ", definition._id,
                           " carries no value.");
    Id entryId = definition._entryId;
    if (entryId.IsEmpty())
        entryId = Id{definition._id._text, definition._id._word & ~Id::OWNED_TEXT};
    RegistryValueSlot& slot = entry->_valueSlot;
    ForwardingDataPtr value{slot.GetType(), slot.GetAddress(), ForwardingDataPtr::MOVE};
    Result<void> inserted = InsertEntry(Find(definition._registryId), entryId, value, GetModuleOfRecord(&definition));
    if (!inserted)
    {
        // The undo must not erase an entry of the same id that someone else made.
        Id::ReleaseText(definition._entryId);
        definition._entryId = Id{};
        return inserted;
    }
    definition._entryId = entryId;
    return OK;
}

Result<void> RegistryImpl::PrivateEraseDefinedEntry(const Id& registryId, const Id& entryId)
{
    return EraseEntry(Find(registryId), entryId);
}

void RegistryImpl::PrivateDestructDefinedValue(EntityBase& definition)
{
    if (RegistryEntryDefinition* entry = RegistryEntryDefinition::From(definition))
        entry->_valueSlot.Reset();
}

} // namespace zelvo
