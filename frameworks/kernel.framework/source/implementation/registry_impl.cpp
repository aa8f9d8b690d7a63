// The registries: the process-wide table of registries by id, the entry maps and their entries, the writers'
// in-place or copying changes, the retirement of entries, observers, Register handles, iterators, and the steps of
// registry and registry-entry definitions; the registry of the data types and the eight integer types entered into
// it.
#include <cstring>
#include <new>

#include "corercu.h"
#include "zelvo/corehooks.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

// One entry: its id (the text in the same block), its owner, its value and the link of the registry's retired list.
// Every map holding the entry counts one reference in the block's count word.
struct RegistryEntry
{
    Id _id;
    // Null for entries made through Register; entries from definitions carry the module of the
    // definition's record.
    ModuleInfo* _owner;
    Data _value;
    // Used only once no map holds the entry: PushRetired writes it and FreeRetired follows it.
    RegistryEntry* _nextRetired;
};

using RegistryEntryTable = HashMap<Id, RegistryEntry*, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

// A counted block: one reference for the registry while the map is current, one for every iterator (and count).
struct RegistryEntryMap
{
    RegistryEntryTable _entries;
    // A plain pointer that DestroyMap follows to retire the entries, so the registry has to
    // outlive the last reference to each of its maps, those of iterators included.
    RegistryImpl* _registry;
};

// A node of the append-only observer list. AddObserver links nodes at the tail under the write
// lock, Notify walks them without a lock, and a node is freed only together with its registry, so
// a walk meets no freed node while the registry lives.
struct RegistryObserverNode
{
    RegistryObserver _observer;
    void* _context;
    // Changes once, from null to the next node, and through an atomic_ref, because Notify may be
    // reading it at that moment.
    RegistryObserverNode* _next;
};

namespace
{

using RegistryNode = RegistryEntryTable::Entry;

// Holds a spinlock for the length of a scope, so that early returns, such as those in InsertEntry
// and EraseEntry, release it too. Copying is deleted because a second object would unlock the same
// lock once more.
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

// Gives the length as the int that the precision of %.*s takes, cut at limit. With 800 characters
// of id, a 1024-byte message has 223 left for prefix and suffix besides the closing zero, so a
// long id does not push the end of the sentence out.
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

// The line comes from the caller, so that the error names the place of the failed allocation and
// not this helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// Answers raw memory, or null on failure, which each caller tests before it constructs anything
// there.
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
    // Written for an empty id as well, so the block needs length + 1 characters at text.
    text[length] = 0;
    // OWNED_TEXT is cleared because the text is part of a larger block: an id claiming to own it
    // could have it released apart from that block.
    return length > 0 ? Id{text, id.GetWord() & ~Id::OWNED_TEXT} : Id{};
}

Error CheckValue(const ForwardingDataPtr& value)
{
    if (!value._type)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "value._type");
    if (!value._value)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "value._value");
    return Error();
}

// Gives a moved-in value back to the source it came from, which held the moved-from remains, and empties the Data.
void MoveValueBack(const ForwardingDataPtr& value, Data& made)
{
    const DataTypeImpl* type = value._type;
    if (value._mode == ForwardingDataPtr::MOVE && !made.IsEmpty())
    {
        // A source of kind DATA is itself a Data, so the whole content is assigned back to it. For
        // other types the address is the bare object and one element is moved; the strides of 0
        // have no effect at a count of 1.
        if (type->HasKind(VALUEKIND::DATA))
            Data::MoveAssign(*static_cast<Data*>(value._value), made);
        else
            type->_moveFrom(type, value._value, 0, made.GetValueAddress(), 0, 1);
    }
    Data::Reset(made);
}

// ---- Entries

// A new entry block for id, its value empty, holding the reference of the map it will join.
RegistryEntry* NewEntry(const Id& id, ModuleInfo* owner)
{
    // Header and id text share one block: the id uchar takes sizeof(RegistryEntry) + 5 + 1 bytes,
    // with the zero at index 5 of the text, and one HookFree releases it all.
    void* block = Allocate(Int(sizeof(RegistryEntry)) + id.GetLength() + 1, __LINE__);
    if (!block)
        return nullptr;
    auto* entry = new (block) RegistryEntry{};
    entry->_id = PlaceIdText(reinterpret_cast<Char*>(entry + 1), id);
    entry->_owner = owner;
    // This reference belongs to the map that Insert links the entry into. Until then InsertEntry
    // holds the block and, on failure, frees it directly instead of releasing a reference.
    SetReferenceCountWord(entry, REFERENCE_ONE);
    return entry;
}

// Destructs the value and frees the block.
void FreeEntry(RegistryEntry* entry)
{
    entry->~RegistryEntry();
    HookFree(entry);
}

void FreeEntryCallback(void* entry)
{
    FreeEntry(static_cast<RegistryEntry*>(entry));
}

// ---- The table of registries

using RegistryTable = HashMap<Id, RegistryImpl*, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

// The lock guards the table, not the registries in it: Find unlocks and hands out a bare pointer,
// so the caller has to know that the registry stays alive.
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

// The destroy function given to RegistrationHandle. It looks the registry up by id instead of
// keeping a pointer, so a registry that was freed earlier gives an error from EraseEntry and not a
// stale address. No caller receives the result, so a failure is printed, and the record is freed
// either way.
void DestroyRegistration(void* block)
{
    auto* record = static_cast<RegistrationRecord*>(block);
    Result<void> erased = RegistryImpl::EraseEntry(RegistryImpl::Find(record->registryId), record->entryId);
    if (!erased)
    {
        Char text[1536];
        GetErrorText(erased.GetError(), text, Int(sizeof(text)));
        // The error text takes at most 1535 characters and the fixed prefix 36, so the 1571
        // together fit the 2048 bytes.
        Char line[2048];
        sprintf_safe(line, Int(sizeof(line)), "Error while erasing registry entry: %s", text);
        OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
    }
    // Both ids point into this block and own no text, so freeing the block is the whole clean-up.
    HookFree(block);
}

} // namespace

// What the helpers need of the registries' private parts.
struct RegistryAccess
{
    // Pushes without a lock. A failed exchange loads the present head into head, so _nextRetired
    // has to be set again on each turn. The release order makes the link visible to the acquiring
    // exchange in FreeRetired.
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
        // True means the hook has taken the entry over and nothing here may touch it again. False
        // leaves it to the list, where it waits until the registry itself is freed.
        if (g_registryHooks.addEpochObserver.load(std::memory_order_acquire)(&FreeEntryCallback, entry))
            return;
        PushRetired(registry, entry);
    }

    // Drops the reference of one map. An entry that an older map still holds for an iterator keeps
    // a count, so only the last map to let go retires it.
    static void ReleaseEntry(RegistryImpl& registry, RegistryEntry* entry)
    {
        if (ReleaseReference(entry))
            Retire(registry, entry);
    }

    // Frees entries at once, so it may run only when no reader can still hold the address of a
    // value; Free calls it after giving up the map.
    static void FreeRetired(RegistryImpl& registry)
    {
        // Takes the whole list in one step and then looks again, because destructing a value can
        // run code that retires more entries of this registry.
        while (RegistryEntry* entry = registry._retiredHead.exchange(nullptr, std::memory_order_acquire))
        {
            while (entry)
            {
                // Read before FreeEntry, which frees the block holding the link.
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
        // Fetched first, as DiscardMap frees the map that holds the pointer. Entries that a newer
        // map shares lose one count in the loop; those in no other map are retired.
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
        // Until the loop below has run, the copy holds bare pointers without references. A failure
        // therefore discards it, since DestroyMap would release references that were never taken.
        if (!copy->_entries.PrivateResizeTable(source->_entries.GetCount() + 1) ||
            !copy->_entries.CopyFrom(source->_entries))
        {
            DiscardMap(copy);
            return nullptr;
        }
        // From here on the entries belong to both maps. The callers hold the write lock, so source
        // does not change meanwhile, and its own references keep the entries alive.
        for (RegistryNode& node : copy->_entries)
            AddReference(node._value);
        return copy;
    }

    // A counted reference to the current map (null when there is none), taken under the pointer lock.
    static RegistryEntryMap* AcquireMap(const RegistryImpl& constRegistry)
    {
        RegistryImpl& registry = const_cast<RegistryImpl&>(constRegistry);
        // Reading the pointer and adding the reference must be one step as seen by writers;
        // otherwise one could replace the map in between and drop its last reference.
        registry._pointerLock.ReadLock();
        RegistryEntryMap* map = registry._map;
        if (map)
            AddReference(map);
        registry._pointerLock.ReadUnlock();
        return map;
    }

    // Swaps only the pointer, so readers are shut out for a moment and not while the copy is
    // built. The caller releases the replaced map afterwards, when no new reader can reach it.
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
        // IsShared has to be asked under the writing side: AcquireMap adds references under the
        // reading side, so an unshared map stays unshared until the unlock. Lookup searches under
        // the reading side too and so never sees a half-made change.
        registry._pointerLock.WriteLock();
        if (map && !IsShared(map))
        {
            // Not looked at, because InsertEntry has ruled out an existing id under the same write
            // lock.
            Bool created;
            RegistryNode* node =
                map->_entries.InsertEntryWith(entry->_id, RegistryEntryTable::HashKey(entry->_id), created, fill);
            registry._pointerLock.WriteUnlock();
            return node ? Result<void>(OK) : Result<void>(OutOfMemory(__LINE__));
        }
        registry._pointerLock.WriteUnlock();
        // A map of 3 entries with one iterator has a count of 2. The copy gets room for 4, the 3
        // old entries rise to a count of 2 and the new one stays at 1. After Publish and
        // ReleaseMap the old map is left with 1; freeing the iterator destroys it and takes the 3
        // entries back to 1.
        RegistryEntryMap* copy = CopyMap(registry, map);
        if (!copy)
            return OutOfMemory(__LINE__);
        Bool created;
        if (!copy->_entries.InsertEntryWith(entry->_id, RegistryEntryTable::HashKey(entry->_id), created, fill))
        {
            // The copy has counted its entries by now, so it needs DestroyMap and not DiscardMap.
            // The new entry is not linked and stays with the caller, who frees it.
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
        // Kept aside, because found points into the table that is about to change.
        RegistryEntry* entry = *found;
        registry._pointerLock.WriteLock();
        if (!IsShared(map))
        {
            static_cast<void>(map->_entries.Erase(id));
            registry._pointerLock.WriteUnlock();
            // After the unlock no new lookup finds the entry, and the hook that Retire may call
            // runs without the pointer lock.
            ReleaseEntry(registry, entry);
            return OK;
        }
        registry._pointerLock.WriteUnlock();
        RegistryEntryMap* copy = CopyMap(registry, map);
        // The current map is still as it was, the entry included, so the caller can simply report
        // the failure.
        if (!copy)
            return OutOfMemory(__LINE__);
        static_cast<void>(copy->_entries.Erase(id));
        // Gives up the reference that CopyMap took for the copy. The current map still counts the
        // entry, so it cannot be retired here while lookups can find it; that falls to ReleaseMap
        // below or to the last iterator.
        ReleaseEntry(registry, entry);
        Publish(registry, copy);
        ReleaseMap(map);
        return OK;
    }

    // Calls the observers in the order they were added, on the thread that made the change.
    // InsertEntry and EraseEntry have left the write lock by then, so an observer may call into
    // the registry again. Another writer may have been faster, so id and inserted describe one
    // change and not the present state.
    static void Notify(RegistryImpl& registry, const Id& id, Bool inserted)
    {
        for (RegistryObserverNode* node = registry._observerHead.load(std::memory_order_acquire); node;
             node = std::atomic_ref<RegistryObserverNode*>(node->_next).load(std::memory_order_acquire))
            node->_observer(node->_context, registry, id, inserted);
    }

    // The search runs under the shared side of the pointer lock, so that no writer changes or swaps the map
    // meanwhile; the entry found stays valid after the unlock (erased entries are retired), and its type is tested
    // outside the lock, where a compatibility rule may call into registries again.
    static void* Lookup(const RegistryImpl* constRegistry, const Id& key, const DataTypeImpl* expected, Id* idSlot)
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
        // A null expected accepts every value type. A value of another type looks to the caller
        // like a missing entry.
        if (!entry || (expected && !IsCompatibleRegistryValueType(expected, entry->_value.GetType().GetPointer())))
            return nullptr;
        // Written only on success. The text of this id lies in the entry's block and lasts as long
        // as the entry does.
        if (idSlot)
            *idSlot = entry->_id;
        return entry->_value.GetValueAddress();
    }

    // ---- Life

    static RegistryImpl* NewRegistry(const Id& id, const DataTypeImpl* valueType, Int line)
    {
        void* block = Allocate(Int(sizeof(RegistryImpl)) + id.GetLength() + 1, line);
        if (!block)
            return nullptr;
        auto* registry = new (block) RegistryImpl();
        registry->_id = PlaceIdText(reinterpret_cast<Char*>(registry + 1), id);
        registry->_valueType = DataType(valueType);
        return registry;
    }

    static void DeleteRegistry(RegistryImpl* registry)
    {
        // The nodes are taken down without the write lock, so no other thread may be using the
        // registry any more, neither in Notify nor in AddObserver.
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
        // The reference fixes the set of entries the iterator sees: a writer now finds the map
        // shared and changes a copy instead.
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
        // This can be the last reference to a replaced map. The map is then destroyed and its
        // entries are retired through the registry, which must still exist.
        ReleaseMap(std::exchange(iterator->_map, nullptr));
        iterator->~RegistryIterator();
        HookFree(iterator);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------------------------------------

namespace RegistryHookDefaults
{

Bool IsCompatibleType(const DataTypeImpl* expected, const DataTypeImpl* actual)
{
    return DataType::IsCompatibleWith(expected, actual);
}

} // namespace RegistryHookDefaults

// Constant-initialised, so the hooks work for static initialisers of other files whatever their
// order. Both are loaded atomically at each use, so a function stored later takes effect from the
// next call on.
constinit RegistryHooks g_registryHooks{&RegistryHookDefaults::IsCompatibleType, &AddRCUEpochObserver};

Bool IsCompatibleRegistryValueType(const DataTypeImpl* expected, const DataTypeImpl* actual)
{
    // Identical types need no hook, and two null types count as compatible.
    if (expected == actual)
        return true;
    return g_registryHooks.isCompatibleType.load(std::memory_order_acquire)(expected, actual);
}

// ---------------------------------------------------------------------------------------------------------
// Iterators
// ---------------------------------------------------------------------------------------------------------

const Id& RegistryIterator::GetId() const
{
    // The method answers a reference, so the empty id for an iterator at its end has to outlive
    // the call.
    static constexpr Id EMPTY{};
    return _node ? static_cast<const RegistryNode*>(_node)->_value->_id : EMPTY;
}

// Answers null both at the end and for a value of another type; GetEntryType, which is null only
// at the end, tells the two apart.
void* RegistryIterator::GetEntry(const DataTypeImpl* type) const
{
    if (!_node)
        return nullptr;
    RegistryEntry* entry = static_cast<const RegistryNode*>(_node)->_value;
    if (type && !IsCompatibleRegistryValueType(type, entry->_value.GetType().GetPointer()))
        return nullptr;
    return entry->_value.GetValueAddress();
}

const DataTypeImpl* RegistryIterator::GetEntryType() const
{
    return _node ? static_cast<const RegistryNode*>(_node)->_value->_value.GetType().GetPointer() : nullptr;
}

void RegistryIterator::MoveToNext()
{
    if (!_node)
        return;
    // Rebuilds the hash map's own iterator from the saved entry and position, steps it and saves
    // the parts again. That works across calls because a map with an iterator is shared and so is
    // not changed in place. Once _node is null, further calls do nothing.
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

// Goes up by one for each successful insertion or erasure. The increment follows the change of the
// map, so whoever sees the new stamp here also sees the changed map.
UInt64 RegistryImpl::GetStamp(const RegistryImpl* registry)
{
    return registry ? registry->_stamp.load(std::memory_order_acquire) : 0;
}

const DataTypeImpl* RegistryImpl::GetDataType(const RegistryImpl* registry)
{
    return registry ? registry->_valueType.GetPointer() : nullptr;
}

Result<void> RegistryImpl::AddObserver(RegistryImpl* registry, RegistryObserver observer, void* context)
{
    if (!registry)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "registry");
    if (!observer)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "observer");
    // Made before the lock is taken, so that the spinlock is not held during the allocation.
    auto* node = static_cast<RegistryObserverNode*>(Allocate(Int(sizeof(RegistryObserverNode)), __LINE__));
    if (!node)
        return OutOfMemory(__LINE__);
    new (node) RegistryObserverNode{observer, context, nullptr};
    Locked write(registry->_writeLock);
    // The node is complete before the release store links it, and Notify loads the link with
    // acquire, so a walk in progress sees either null or a finished node. The first node has no
    // tail before it and goes to _observerHead.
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
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "!entryId.IsEmpty()");
    {
        Locked write(registry->_writeLock);
        // Tested under the same lock as the insertion, so two threads cannot both find the id
        // free. The pointer lock is not needed to read _map, since Publish replaces it only under
        // this write lock.
        if (registry->_map && registry->_map->_entries.Contains(entryId))
            return ErrorWithId(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION,
                               "There already exists a registry entry with identifier ", entryId, ".");
        RegistryEntry* entry = NewEntry(entryId, owner);
        if (!entry)
            return OutOfMemory(__LINE__);
        Result<void> made = value._mode == ForwardingDataPtr::MOVE
                                ? Data::MoveFromPtr(entry->_value, MoveDataPtr{value._type, value._value})
                                : Data::SetFromPtr(entry->_value, ConstDataPtr{value._type, value._value});
        if (!made)
        {
            // The entry was never in a map, so no reader can know it and it is freed at once
            // instead of being retired.
            FreeEntry(entry);
            return made;
        }
        Result<void> inserted = RegistryAccess::Insert(*registry, entry);
        if (!inserted)
        {
            // Has to come before FreeEntry, which would destruct the value that was moved in; the
            // caller's source gets it back.
            MoveValueBack(value, entry->_value);
            FreeEntry(entry);
            return inserted;
        }
        // Raised before Notify, so an observer that reads the stamp finds its own change already
        // counted.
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
        // On failure neither the stamp moves nor an observer is called.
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
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "registry");
    Result<void> inserted = InsertEntry(registry, entryId, value, nullptr);
    if (!inserted)
        return inserted.GetError();
    // One block for the record and both texts. For a registry id of 20 characters and an entry id
    // of 5 the texts take 21 + 6 = 27 bytes, and the entry id starts 21 characters behind the
    // record.
    Int size = Int(sizeof(RegistrationRecord)) + registry->_id.GetLength() + 1 + entryId.GetLength() + 1;
    auto* record = static_cast<RegistrationRecord*>(Allocate(size, __LINE__));
    if (!record)
    {
        // The entry is visible by now and the observers have been told, so it is undone by a
        // regular erasure, which notifies them again with inserted false.
        static_cast<void>(EraseEntry(registry, entryId));
        return OutOfMemory(__LINE__);
    }
    Char* text = reinterpret_cast<Char*>(record + 1);
    record->registryId = PlaceIdText(text, registry->_id);
    record->entryId = PlaceIdText(text + registry->_id.GetLength() + 1, entryId);
    return RegistrationHandle(record, &DestroyRegistration);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const Id& key, const DataTypeImpl* expected,
                                   Id* idSlot)
{
    return RegistryAccess::Lookup(registry, key, expected, idSlot);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const Char* key, const DataTypeImpl* expected,
                                   Id* idSlot)
{
    Id id;
    // The id made here serves only this lookup; idSlot receives the entry's own id. A text that
    // gives no id answers null, like an unknown entry.
    if (!registry || !key || !Id::Init(id, key, false))
        return nullptr;
    return RegistryAccess::Lookup(registry, id, expected, idSlot);
}

void* RegistryImpl::FindEntryValue(const RegistryImpl* registry, const InternedId& key,
                                   const DataTypeImpl* expected, Id* idSlot)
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

Result<RegistryImpl*> RegistryImpl::Create(const Id& registryId, const DataTypeImpl* valueType)
{
    if (registryId.IsEmpty())
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "!registryId.IsEmpty()");
    // Built before the table is locked, so that the allocation of the registry stays outside the
    // spinlock. A taken id therefore costs a registry that is deleted again.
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
            // The key is the registry's own id, whose text lives in its block, and not registryId,
            // whose text belongs to the caller. Free has to remove the key before that block goes.
            node = registries.table.InsertEntry(registry->_id, created);
            if (node)
                node->_value = registry;
        }
    }
    // A null node stands for a taken id or for a failed insertion, and exists tells which.
    // Deleting the registry and building the error wait until the table is unlocked.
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
        // The comparison leaves a different registry of the same id in the table.
        if (found && *found == registry)
            static_cast<void>(registries.table.Erase(registry->_id));
        // RegistriesHolder never destructs its table, so the table is reset here when the last
        // registry leaves.
        if (registries.table.IsEmpty())
            registries.table.Reset();
    }
    // The order matters. Releasing the map can push its entries onto the retired list, FreeRetired
    // then empties that list, and only after that may the registry go, since it holds the list's
    // head. Entries taken by the epoch hook are freed through FreeEntryCallback, which needs no
    // registry.
    RegistryAccess::ReleaseMap(std::exchange(registry->_map, nullptr));
    RegistryAccess::FreeRetired(*registry);
    RegistryAccess::DeleteRegistry(registry);
}

Int RegistryImpl::GetCount(const RegistryImpl* registry)
{
    if (!registry)
        return 0;
    // Acts like a short-lived iterator: a writer that comes in between changes a copy, and the
    // release below may then be the one that destroys the old map.
    RegistryEntryMap* map = RegistryAccess::AcquireMap(*registry);
    Int count = map ? map->_entries.GetCount() : 0;
    RegistryAccess::ReleaseMap(map);
    return count;
}

// Counts the entries on the registry's own list, not those the epoch hook took. The number is
// updated apart from the list's head and may lag behind it for a moment.
Int RegistryImpl::GetRetiredCount(const RegistryImpl* registry)
{
    return registry ? registry->_retiredCount.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------------------------------------
// The object system's steps
// ---------------------------------------------------------------------------------------------------------

Result<void> RegistryImpl::PrivateCreateDefinedRegistry(EntityBase& definition)
{
    // A definition without a type function gives a registry whose value type is null.
    RegistryTypeFunction typeFunction = GetRegistryTypeFunction(definition);
    Result<RegistryImpl*> made = Create(definition._id, typeFunction ? typeFunction() : nullptr);
    if (!made)
        return made.GetError();
    // Marks the registry as made for this definition. PrivateFreeDefinedRegistry compares the
    // mark, so a definition whose Create failed on a taken id does not free the registry that
    // someone else made under it.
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
    // Without an entry id of its own the entry goes by the definition's id. OWNED_TEXT is cleared
    // because the text still belongs to definition._id and must not be released through _entryId
    // as well.
    if (entryId.IsEmpty())
        entryId = Id{definition._id._text, definition._id._word & ~Id::OWNED_TEXT};
    Data& slot = entry->_valueSlot;
    // MOVE takes the value out of the definition's slot. If linking the entry fails, InsertEntry
    // moves it back, so the slot has its value again.
    ForwardingDataPtr value{slot.GetType().GetPointer(), slot.GetValueAddress(), ForwardingDataPtr::MOVE};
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
    {
        Data::Reset(entry->_valueSlot);
        return;
    }
    // A statically defined data type: its value word is the handle its maker stored.
    if (definition._kind == EntityBase::TYPE::DATATYPE && definition.HasFlags(EntityBase::FLAG_DEFINITION) &&
        static_cast<EntityDefinition&>(definition)._publisher == &RegisterDefinedDataType)
        DataType::Reset(*GetDefinitionDataType(definition));
}

// ---------------------------------------------------------------------------------------------------------
// The integer types
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The operations of the integer type T: plain copies, comparisons and hashes of its width.
template <typename T> struct IntegerOperations
{
    static constexpr Int WIDTH = Int(sizeof(T));

    // Copies the bytes out, so the address need not be aligned for T.
    static T Read(const void* value)
    {
        T v;
        std::memcpy(&v, value, sizeof(T));
        return v;
    }

    static void Construct(const DataTypeImpl*, void* destination, Int stride, Int count)
    {
        if (count <= 0 || !destination)
            return;
        // Values without gaps are cleared in one call. For Int32 with a stride of 16 and a count
        // of 3, the loop clears 4 bytes each at the offsets 0, 16 and 32 and leaves the gaps
        // alone.
        if (stride == WIDTH)
        {
            std::memset(destination, 0, size_t(count * WIDTH));
            return;
        }
        char* at = static_cast<char*>(destination);
        for (Int i = 0; i < count; ++i, at += stride)
            std::memset(at, 0, sizeof(T));
    }

    static void Destruct(const DataTypeImpl*, void*, Int, Int) {}

    static void Copy(void* destination, Int destinationStride, const void* source, Int sourceStride, Int count)
    {
        if (count <= 0 || !destination || !source)
            return;
        // memcpy requires that the two packed ranges do not overlap; overlapping values have to go
        // through MoveFrom.
        if (destinationStride == WIDTH && sourceStride == WIDTH)
        {
            std::memcpy(destination, source, size_t(count * WIDTH));
            return;
        }
        char* to = static_cast<char*>(destination);
        const char* from = static_cast<const char*>(source);
        for (Int i = 0; i < count; ++i, to += destinationStride, from += sourceStride)
            std::memmove(to, from, sizeof(T));
    }

    static void MoveConstruct(const DataTypeImpl*, void* destination, Int destinationStride, void* source,
                              Int sourceStride, Int count)
    {
        Copy(destination, destinationStride, source, sourceStride, count);
    }

    // Overlap-safe: the values are copied in the direction that reads each source before it is overwritten.
    static void MoveFrom(const DataTypeImpl*, void* destination, Int destinationStride, void* source,
                         Int sourceStride, Int count)
    {
        if (count <= 0 || !destination || !source || destination == source)
            return;
        if (destinationStride == WIDTH && sourceStride == WIDTH)
        {
            std::memmove(destination, source, size_t(count * WIDTH));
            return;
        }
        char* to = static_cast<char*>(destination);
        const char* from = static_cast<const char*>(source);
        // Take Int32, both strides 8, a count of 3, the source at 0 and the destination at 8:
        // backwards copies 16 to 24, 8 to 16 and 0 to 8, while forwards would overwrite the value
        // at 8 before reading it.
        if (detail::CopyBackwards(destination, destinationStride, source))
        {
            for (Int i = count - 1; i >= 0; --i)
                std::memmove(to + destinationStride * i, from + sourceStride * i, sizeof(T));
        }
        else
        {
            for (Int i = 0; i < count; ++i)
                std::memmove(to + destinationStride * i, from + sourceStride * i, sizeof(T));
        }
    }

    static Result<void> CopyFrom(const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                                 Int sourceStride, Int count)
    {
        Copy(destination, destinationStride, source, sourceStride, count);
        return OK;
    }

    // Integers need no destruction: the last release only frees the instance.
    static void ReleaseInstance(const DataTypeImpl*, const void* instance)
    {
        if (instance && ReleaseReference(instance))
            HookFree(const_cast<void*>(instance));
    }

    // The kernel's text of the integer with the statement, so that hexadecimal, widths, fills and the other
    // options read the value at the type's own width and sign, as the direct front ends do.
    static String ToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
    {
        return zelvo::ToString(Read(value), format);
    }

    static Bool IsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
    {
        // These integers have no padding, so equal bytes mean equal values, whatever kind of
        // equality is asked for.
        return std::memcmp(a, b, sizeof(T)) == 0;
    }

    static COMPARERESULT Compare(const DataTypeImpl*, const void* a, const void* b)
    {
        // Compared as T, so the sign counts: the bytes FF FF are less than 0 as Int16 (-1) but
        // greater as UInt16 (65535).
        T x = Read(a);
        T y = Read(b);
        return x < y ? COMPARERESULT::LESS : (y < x ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
    }

    static UInt GetHashCode(const DataTypeImpl*, const void* value)
    {
        T v = Read(value);
        if constexpr (std::is_same_v<T, UChar>)
        {
            // The 32-bit formula below without the shifts that are zero for 8 bits: 0x80 gives
            // 0x80 ^ 0x08 ^ 0x01 = 0x89. A non-negative value so hashes alike in each width up to
            // 32 bits.
            UInt u = UInt(v);
            return u ^ (u >> 4) ^ (u >> 7);
        }
        else if constexpr (std::is_same_v<T, UInt16>)
        {
            // 0x1000 gives 0x1000 ^ 0x1 ^ 0x20 ^ 0x100 = 0x1121. The 32-bit formula agrees: there
            // h is 0x1001, and its shifts add 0x100 and 0x20.
            UInt u = UInt(v);
            return u ^ (u >> 12) ^ (u >> 7) ^ (u >> 4);
        }
        else if constexpr (sizeof(T) <= 4)
        {
            // Char and Int16 are sign-extended first, so that equal values of the signed widths hash alike.
            UInt32 u = UInt32(Int32(v));
            if constexpr (std::is_unsigned_v<T>)
                u = UInt32(v);
            // Folds high bits into the low ones, so that values differing only at the top also
            // differ below: 0x00100000 gives h = 0x00100101 and the result 0x00112113.
            UInt32 h = u ^ (u >> 12) ^ (u >> 20);
            return UInt(h ^ (h >> 4) ^ (h >> 7));
        }
        else
            return PointerHash(UInt64(v));
    }

    static UniqueHash GetUniqueHashCode(const DataTypeImpl*, const void* value)
    {
        // Takes the WIDTH raw bytes, so the same number in another width is different input.
        return ComputeUniqueHash(value, WIDTH);
    }

    static Result<void> DescribeIO(const DataTypeImpl*, void*) { return OK; }

    static Result<void*> NewInstance(const DataTypeImpl*)
    {
        SourceLocation location = ZELVO_SOURCE_LOCATION;
        void* block = HookAlloc(WIDTH, true, &location);
        if (!block)
            return OutOfMemory(__LINE__);
        // The first reference goes to the caller; ReleaseInstance frees the block when the last
        // one is released.
        SetReferenceCountWord(block, REFERENCE_ONE);
        return block;
    }

    static Result<void> InitData(const DataTypeImpl*, UInt64* payload)
    {
        // Writes only the first sizeof(T) bytes, 2 of the word's 8 for UInt16. The others stay
        // undefined, so the word must not be compared or hashed as a whole; IsEqualData goes
        // through IsEqual, which looks at the type's width.
        std::memset(payload, 0, sizeof(T));
        return OK;
    }

    static void DestructData(const DataTypeImpl*, UInt64*) {}

    static Result<void> CopyData(const DataTypeImpl*, UInt64* destination, const UInt64* source)
    {
        std::memcpy(destination, source, sizeof(T));
        return OK;
    }

    static void MoveData(const DataTypeImpl*, UInt64* destination, UInt64* source)
    {
        std::memcpy(destination, source, sizeof(T));
    }

    // The value lies in the payload itself, as no type here is wider than its first word, so the
    // address is good only while the payload stays where it is.
    static void* GetDataPtr(const DataTypeImpl*, const UInt64* payload) { return const_cast<UInt64*>(payload); }

    static Bool IsEqualData(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality)
    {
        return IsEqual(type, a, b, equality);
    }
};

// Has to stay constexpr, because the constinit storages below are built from it. T alone decides
// the size, the value kind and the functions.
template <typename T> constexpr DataTypeImpl MakeIntegerRecord(Id id)
{
    using Ops = IntegerOperations<T>;
    DataTypeImpl record{};
    record._id = id;
    record._size = Int(sizeof(T));
    record._alignment = Int(sizeof(T));
    record._valueKind = std::is_signed_v<T> ? SIGNED_INTEGER_VALUEKIND : INTEGER_VALUEKIND;
    // Static from the start, so that the types serve before the object system runs and are never counted.
    record._flags = DataTypeImpl::FLAG_STATIC;
    record._construct = &Ops::Construct;
    record._destruct = &Ops::Destruct;
    record._moveConstruct = &Ops::MoveConstruct;
    record._moveFrom = &Ops::MoveFrom;
    record._copyFrom = &Ops::CopyFrom;
    record._addInstanceReference = &DataTypeImpl::DefaultAddInstanceReference;
    record._releaseInstance = &Ops::ReleaseInstance;
    record._toString = &Ops::ToString;
    record._isEqual = &Ops::IsEqual;
    record._compare = &Ops::Compare;
    record._getHashCode = &Ops::GetHashCode;
    record._getUniqueHashCode = &Ops::GetUniqueHashCode;
    record._describeIO = &Ops::DescribeIO;
    record._newInstance = &Ops::NewInstance;
    record._initData = &Ops::InitData;
    record._destructData = &Ops::DestructData;
    // An integer has no old value to release, so assigning to a used payload and filling a fresh
    // one are the same copy, and one function serves both slots. The move slots share MoveData for
    // the same reason.
    record._copyFromData = &Ops::CopyData;
    record._copyConstructData = &Ops::CopyData;
    record._moveFromData = &Ops::MoveData;
    record._moveConstructData = &Ops::MoveData;
    record._getDataPtr = &Ops::GetDataPtr;
    record._isEqualData = &Ops::IsEqualData;
    return record;
}

template <typename T> constexpr StaticDataTypeStorage MakeIntegerStorage(Id id, const Char* sourceName)
{
    return StaticDataTypeStorage{{0, 0}, MarkedWithSourceName(MakeIntegerRecord<T>(id)), sourceName, &g_kernelModule};
}

// constinit makes the compiler reject a start value that would need code at run time, so static
// initialisers of other files can use these types whatever the order.
constinit StaticDataTypeStorage g_ucharType = MakeIntegerStorage<UChar>(Id::FromLiteral("uchar"), "zelvo::UChar");
constinit StaticDataTypeStorage g_uint16Type = MakeIntegerStorage<UInt16>(Id::FromLiteral("uint16"), "zelvo::UInt16");
constinit StaticDataTypeStorage g_uint32Type = MakeIntegerStorage<UInt32>(Id::FromLiteral("uint32"), "zelvo::UInt32");
constinit StaticDataTypeStorage g_uint64Type = MakeIntegerStorage<UInt64>(Id::FromLiteral("uint64"), "zelvo::UInt64");
constinit StaticDataTypeStorage g_charType = MakeIntegerStorage<Char>(Id::FromLiteral("char"), "zelvo::Char");
constinit StaticDataTypeStorage g_int16Type = MakeIntegerStorage<Int16>(Id::FromLiteral("int16"), "zelvo::Int16");
constinit StaticDataTypeStorage g_int32Type = MakeIntegerStorage<Int32>(Id::FromLiteral("int32"), "zelvo::Int32");
constinit StaticDataTypeStorage g_int64Type = MakeIntegerStorage<Int64>(Id::FromLiteral("int64"), "zelvo::Int64");

// The at-exit handler of the storages.
struct IntegerTypesAtExit
{
    ~IntegerTypesAtExit()
    {
        // Names all eight storages; a new integer type has to be added here, in GetIntegerDataType
        // and among the definitions below.
        for (StaticDataTypeStorage* storage : {&g_ucharType, &g_uint16Type, &g_uint32Type, &g_uint64Type, &g_charType,
                                               &g_int16Type, &g_int32Type, &g_int64Type})
            DataTypeImpl::DestructStatic(storage->_type);
    }
};
[[maybe_unused]] IntegerTypesAtExit g_integerTypesAtExit;

// The maker of a definition: the default value (the shared zero block), then the static type in the definition's
// value word.
template <StaticDataTypeStorage* STORAGE> Result<void> MakeIntegerType(EntityDefinition& definition)
{
    return ProvideStaticDataTypeOf(definition, STORAGE->_type);
}

} // namespace

const DataTypeImpl& GetIntegerDataType(INTEGER_TYPE type)
{
    // There is no default label, so compilers that check switches over enums can report a missing
    // enumerator. A value outside the enum falls through to the int32 type.
    switch (type)
    {
    case INTEGER_TYPE::UCHAR: return g_ucharType._type;
    case INTEGER_TYPE::UINT16: return g_uint16Type._type;
    case INTEGER_TYPE::UINT32: return g_uint32Type._type;
    case INTEGER_TYPE::UINT64: return g_uint64Type._type;
    case INTEGER_TYPE::CHAR: return g_charType._type;
    case INTEGER_TYPE::INT16: return g_int16Type._type;
    case INTEGER_TYPE::INT32: return g_int32Type._type;
    case INTEGER_TYPE::INT64: return g_int64Type._type;
    }
    return g_int32Type._type;
}


// STORAGE is a template argument, which gives each definition a maker of its own that finds its
// type without further data. PrivateDestructDefinedValue recognises a statically defined data type
// by the _publisher set here.
#define ZELVO_DETAIL_INTEGER_TYPE(NAME, ID, STORAGE)                                                                   \
    ZELVO_DATATYPE_REGISTER(NAME, ID, &MakeIntegerType<&STORAGE>);                                                      \
    ZELVO_DETAIL_STATIC_INIT(NAME._publisher = &RegisterDefinedDataType; NAME._registryId = DATATYPE_REGISTRY_ID)

// Each id repeats the one given to its storage. The two have to stay equal, so that a type is
// entered under the id it carries itself.
ZELVO_DETAIL_INTEGER_TYPE(g_ucharDefinition, "uchar", g_ucharType)
ZELVO_DETAIL_INTEGER_TYPE(g_uint16Definition, "uint16", g_uint16Type)
ZELVO_DETAIL_INTEGER_TYPE(g_uint32Definition, "uint32", g_uint32Type)
ZELVO_DETAIL_INTEGER_TYPE(g_uint64Definition, "uint64", g_uint64Type)
ZELVO_DETAIL_INTEGER_TYPE(g_charDefinition, "char", g_charType)
ZELVO_DETAIL_INTEGER_TYPE(g_int16Definition, "int16", g_int16Type)
ZELVO_DETAIL_INTEGER_TYPE(g_int32Definition, "int32", g_int32Type)
ZELVO_DETAIL_INTEGER_TYPE(g_int64Definition, "int64", g_int64Type)

#undef ZELVO_DETAIL_INTEGER_TYPE

} // namespace zelvo

// The registry of data types (the reflection unit's) is made before the types are entered.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"})
