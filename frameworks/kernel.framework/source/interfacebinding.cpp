// Interface signatures, table offsets and family records, the interface map, the binding of static interfaces by
// method name, and the unresolved stubs.
//
// Nothing is written to the diagnostic output while the map lock is held: the output may reach a logger behind a
// static interface, whose forwarder comes back here to bind itself.
#include "zelvo/objectbase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zelvo/configinit.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace zelvo
{

// Keeps a map from interface ids to records and uses it to number and place virtual interfaces and
// to bind static ones. A module's declarations first receive a family, an offset and a depth, and
// its static records are listed with a copy of their forwarders; its definitions and components
// are then noted under their ids. Binding fills the implementation's own record first and copies
// from there, by method name, into the other records of the id. When a binary leaves, its entries
// go and the forwarders return, but the map records stay. One lock guards the map; helpers with
// Locked in their name expect the caller to hold it.
ZELVO_CONFIG_BOOL(g_testUnresolved, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "test the stubs of unresolved interfaces at start");

namespace
{

// As many slots as BindStaticInterface fills.
constexpr Int MAX_STATIC_SLOTS = 256;
// Both marks are negative, so a depth of 0 or more means a finished result. The second mark stands
// only while ComputeDepthLocked has the declaration on its stack, and meeting it again there is
// how a cycle is recognised.
constexpr Int DEPTH_UNKNOWN = -1;
constexpr Int DEPTH_IN_PROGRESS = -2;

constinit Spinlock g_interfaceMapLock;
// Changed only under the map lock, but atomic because GetInterfaceTableSize reads it without the
// lock.
constinit std::atomic<Int> g_interfaceTableSize{INTERFACE_TABLE_START};

// Holds the map lock for the length of a scope, so that the many early returns below release it
// too. Copying is deleted because a copy would unlock a second time.
class Locked
{
public:
    Locked() { g_interfaceMapLock.Lock(); }
    ~Locked() { g_interfaceMapLock.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

using InterfaceMap = HashMap<Id, InterfaceMapRecord*>;
using StaticRecord = InterfaceMapRecord::StaticRecord;

struct InterfaceState
{
    InterfaceMap map;
    // The next index in the class tables.
    Int virtualCount = 0;
};

// Made on first use, under the lock; freed by FreeInterfaceMap.
constinit InterfaceState* g_state = nullptr;

// The block is cleared before the constructor runs, and the result is null when memory runs out.
// Since the object is built by placement new, it has to be released with DeleteRecord and not with
// delete.
template <typename T> T* NewRecord()
{
    void* block = System::AllocClear(Int(sizeof(T)), ZELVO_SOURCE_LOCATION);
    return block ? new (block) T() : nullptr;
}

template <typename T> void DeleteRecord(T* record)
{
    if (!record)
        return;
    record->~T();
    System::Free(record);
}

// Null is a normal answer: with create false before anything was registered or after
// FreeInterfaceMap, with create true when memory runs out.
InterfaceState* StateLocked(Bool create)
{
    if (!g_state && create)
        g_state = NewRecord<InterfaceState>();
    return g_state;
}

void** SlotsOf(const InterfaceDefinition& record)
{
    return static_cast<void**>(record._methodTable);
}

// The acquire load pairs with the release store in StoreSlot: a thread that reads a new function
// pointer also sees what was written before that pointer was stored.
void* LoadSlot(void** slots, Int index)
{
    return __atomic_load_n(&slots[index], __ATOMIC_ACQUIRE);
}

void StoreSlot(void** slots, Int index, void* function)
{
    __atomic_store_n(&slots[index], function, __ATOMIC_RELEASE);
}

// The const_cast only serves std::atomic_ref, which is given the non-const type here; the link is
// loaded and not written.
EntityBase* LoadLink(EntityBase* const& link)
{
    return std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(link)).load(std::memory_order_acquire);
}

void StoreLink(EntityBase*& link, EntityBase* value)
{
    std::atomic_ref<EntityBase*>(link).store(value, std::memory_order_release);
}

// An atomic and-operation, so that a flag another thread sets in the same word at the same moment
// is not lost, as it could be with a separate read and write.
void ClearFlags(EntityBase& record, UInt32 flags)
{
    std::atomic_ref<UInt32>(record._flags).fetch_and(~flags, std::memory_order_acq_rel);
}

// Has to hold before a table is indexed by _methodCount. A table with 0 methods passes, as does
// one with 256; a null table, a negative count or 257 does not.
Bool HasUsableTable(const InterfaceDefinition& record)
{
    return record._methodTable && record._methodCount >= 0 && record._methodCount <= MAX_STATIC_SLOTS;
}

// Static interface records and implementations share the kind NONVIRTUAL_INTERFACE and are told
// apart by flags alone: here neither definition flag may be set, while IsImplementationRecord asks
// for FLAG_DEFINITION_FOR. No record passes both tests, which is what makes the casts after them
// valid.
Bool IsStaticInterfaceRecord(const EntityBase& record)
{
    return record._kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE &&
           (record.GetFlags() & (EntityBase::FLAG_DEFINITION | EntityBase::FLAG_DEFINITION_FOR)) == 0;
}

Bool IsImplementationRecord(const EntityBase& record)
{
    return record._kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE &&
           (record.GetFlags() & EntityBase::FLAG_DEFINITION_FOR) != 0;
}

Bool IsInterfaceDefinitionRecord(const EntityBase& record)
{
    return record._kind == EntityBase::TYPE::INTERFACE &&
           (record.GetFlags() & EntityBase::FLAG_DEFINITION) == EntityBase::FLAG_DEFINITION;
}

// The implementation's own interface record, or null when it names none.
InterfaceDefinition* OwnRecordOf(ImplementationDefinition& implementation)
{
    EntityBase* record = implementation._firstLink;
    if (!record || !IsStaticInterfaceRecord(*record))
        return nullptr;
    return static_cast<InterfaceDefinition*>(record);
}

template <typename T> Bool Contains(const BaseArray<T>& array, const T& value)
{
    for (const T& element : array)
    {
        if (element == value)
            return true;
    }
    return false;
}

// Removes the first match only and does nothing when there is none, so an undo path may call it
// without knowing whether the value was ever added.
template <typename T> void EraseValue(BaseArray<T>& array, const T& value)
{
    for (Int i = 0; i < array.GetCount(); ++i)
    {
        if (array[i] == value)
        {
            array.Erase(i);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Map records
// ---------------------------------------------------------------------------------------------------------

InterfaceMapRecord* FindRecordLocked(const Id& id)
{
    if (!g_state || id.IsEmpty())
        return nullptr;
    InterfaceMapRecord** found = g_state->map.FindValue(id);
    return found ? *found : nullptr;
}

// Finds or creates the record of an id; null for an empty id or when memory runs out. A failure
// undoes the steps already taken, so no half-made record stays in the map.
InterfaceMapRecord* MakeRecordLocked(const Id& id)
{
    if (id.IsEmpty())
        return nullptr;
    if (InterfaceMapRecord* found = FindRecordLocked(id))
        return found;
    InterfaceState* state = StateLocked(true);
    if (!state)
        return nullptr;
    InterfaceMapRecord* record = NewRecord<InterfaceMapRecord>();
    if (!record)
        return nullptr;
    // The last argument asks for an own copy of the text. The record stays in the map after the
    // binary that supplied the id has left, so it must not point into that binary. ReleaseText
    // gives the copy back and has to run before the record is deleted.
    if (!Id::Init(record->_id, id.GetText(), id.GetLength(), true))
    {
        DeleteRecord(record);
        return nullptr;
    }
    Bool created = false;
    InterfaceMap::Entry* entry = state->map.InsertEntry(record->_id, created);
    if (!entry)
    {
        Id::ReleaseText(record->_id);
        DeleteRecord(record);
        return nullptr;
    }
    entry->GetValue() = record;
    return record;
}

// Compares addresses, not ids: several static records can be listed under one id, each with its
// own table and its own copy of forwarders.
StaticRecord* FindStaticLocked(InterfaceMapRecord& map, const InterfaceDefinition& record)
{
    for (StaticRecord& entry : map._staticRecords)
    {
        if (entry.record == &record)
            return &entry;
    }
    return nullptr;
}

// Lists a static record under its id, with a copy of the forwarders it holds while unbound. A record that is
// bound already when it is first seen has no forwarders to copy.
StaticRecord* AddStaticLocked(InterfaceMapRecord& map, InterfaceDefinition& record)
{
    if (StaticRecord* found = FindStaticLocked(map, record))
        return found;
    void** copy = nullptr;
    Int count = record._methodCount;
    // The copy must be made before the first binding overwrites the slots, since it is the source
    // from which RestoreForwardersLocked refills them. That is why the binding paths list a record
    // before they touch its table.
    if (HasUsableTable(record) && count > 0 && !(record.GetFlags() & EntityBase::FLAG_RESOLVED))
    {
        copy = static_cast<void**>(System::Alloc(count * Int(sizeof(void*)), ZELVO_SOURCE_LOCATION));
        if (!copy)
            return nullptr;
        void** slots = SlotsOf(record);
        for (Int i = 0; i < count; ++i)
            copy[i] = LoadSlot(slots, i);
    }
    StaticRecord* entry = map._staticRecords.Append(StaticRecord{&record, copy});
    if (!entry)
        System::Free(copy);
    return entry;
}

// The record gets its forwarders back and is unlinked.
void RestoreForwardersLocked(StaticRecord& entry)
{
    InterfaceDefinition& record = *entry.record;
    if (entry.forwarders && HasUsableTable(record))
    {
        void** slots = SlotsOf(record);
        for (Int i = 0; i < record._methodCount; ++i)
        {
            // A slot that was null when the copy was made is left as it is, so restoring never
            // replaces a function by null.
            if (entry.forwarders[i])
                StoreSlot(slots, i, entry.forwarders[i]);
        }
    }
    ClearFlags(record, EntityBase::FLAG_RESOLVED);
    StoreLink(record._secondLink, nullptr);
}

// Brings a declaration back to the state before ComputeDeclarationLocked. The null family is what
// counts there: with a family still set, the declaration would be taken as done and never listed
// again.
void ResetDeclaration(InterfaceDeclaration& declaration)
{
    std::atomic_ref<InterfaceFamily*>(declaration._family).store(nullptr, std::memory_order_release);
    std::atomic_ref<Int>(declaration._offset).store(-1, std::memory_order_release);
    declaration._depth = DEPTH_UNKNOWN;
    declaration._value = 0;
}

void FreeFamily(InterfaceDeclaration& declaration)
{
    // The pointer is fetched first because the reset clears the field, and the record is deleted
    // last so that the declaration no longer names it by then.
    InterfaceFamily* family = declaration.GetFamily();
    ResetDeclaration(declaration);
    DeleteRecord(family);
}

// After the main declaration left: the next declaration of the id takes its place in every family record.
void ReplaceMainDeclarationLocked(InterfaceMapRecord& map)
{
    map._mainDeclaration = map._declarations.IsEmpty() ? nullptr : map._declarations[0];
    for (InterfaceDeclaration* declaration : map._declarations)
    {
        if (InterfaceFamily* family = declaration->GetFamily())
            family->_offsetDeclaration = map._mainDeclaration;
    }
}

void DeleteMapRecordLocked(InterfaceMapRecord* map)
{
    // Without the flag BindOwnRecordLocked will fill the implementation's own record again if it
    // is bound later, instead of taking it as done.
    if (ImplementationDefinition* implementation = map->_staticImplementation)
        ClearFlags(*implementation, EntityBase::FLAG_RESOLVED);
    for (StaticRecord& entry : map->_staticRecords)
    {
        RestoreForwardersLocked(entry);
        System::Free(entry.forwarders);
    }
    for (InterfaceDeclaration* declaration : map->_declarations)
        FreeFamily(*declaration);
    Id::ReleaseText(map->_id);
    DeleteRecord(map);
}

// ---------------------------------------------------------------------------------------------------------
// Signatures
// ---------------------------------------------------------------------------------------------------------

// The method names of a declaration in a new array; false with the error, or with none when memory ran out.
Bool ParseNames(const InterfaceDeclaration& declaration, BaseArray<MethodName>& names, Error& error)
{
    // The first call, without an array, only checks and counts the names; the second fills the
    // array of that size. Its result can be ignored because the same list has just been parsed
    // without an error.
    Result<Int> counted = ParseMethodNames(declaration, nullptr, 0);
    if (!counted)
    {
        error = counted.GetError();
        return false;
    }
    Int count = counted.GetValue();
    if (!names.Resize(count))
        return false;
    if (count > 0)
        static_cast<void>(ParseMethodNames(declaration, names.GetFirst(), count));
    return true;
}

// Gives a declaration its map record, family record, offset and index; nothing when it has them. False when a
// name list is malformed (error set) or memory runs out.
Bool ComputeDeclarationLocked(InterfaceDeclaration& declaration, Error& error)
{
    if (declaration.GetFamily())
        return true;
    BaseArray<MethodName> names;
    if (!ParseNames(declaration, names, error))
        return false;
    Int count = names.GetCount();
    InterfaceMapRecord* map = MakeRecordLocked(declaration._id);
    if (!map)
        return false;
    InterfaceFamily* family = NewRecord<InterfaceFamily>();
    if (!family)
        return false;
    // The && chain stops at the first failed allocation, and the loop then does not start. The
    // failure path below removes the declaration from the list and deletes the family, so that a
    // later call begins afresh; the map record itself stays.
    Bool ok = family->_methodIds.Resize(count) && family->_sortedMethods.Resize(count) &&
              map->_declarations.Append(&declaration) != nullptr;
    for (Int i = 0; ok && i < count; ++i)
    {
        // Each name ends with its zero, so the id can point into the list.
        ok = Id::Init(family->_methodIds[i], names[i].text, names[i].length, false);
    }
    if (!ok)
    {
        EraseValue(map->_declarations, &declaration);
        DeleteRecord(family);
        return false;
    }
    if (count > 0)
        SortMethodSlots(names.GetFirst(), count, family->_sortedMethods.GetFirst());
    // Index and offset belong to the id and are given once. A second declaration of the same id,
    // or one from a binary loaded again after it left, finds them set and shares them. The state
    // cannot be null here, since MakeRecordLocked has succeeded.
    if (map->_index < 0)
        map->_index = StateLocked(false)->virtualCount++;
    if (map->_offset < 0)
    {
        Int size = g_interfaceTableSize.load(std::memory_order_relaxed);
        map->_offset = AssignInterfaceOffset(size, count);
        map->_methodCount = count;
        g_interfaceTableSize.store(size, std::memory_order_release);
    }
    // The declaration is in the list already, so the first one of an id becomes its own main
    // declaration. Its family is not attached yet, so the loop in the call passes over it; the
    // assignment below fills in _offsetDeclaration instead.
    if (!map->_mainDeclaration)
        ReplaceMainDeclarationLocked(*map);
    family->_key = map;
    family->_offsetDeclaration = map->_mainDeclaration;
    family->_declaration = &declaration;
    declaration._value = UInt64(map->_index);
    std::atomic_ref<Int>(declaration._offset).store(map->_offset, std::memory_order_release);
    // Stored last and with release order: a thread that finds the family through an acquire load
    // also sees the offset, the index and the filled method arrays. Storing it earlier would
    // expose a declaration that is only partly set up.
    std::atomic_ref<InterfaceFamily*>(declaration._family).store(family, std::memory_order_release);
    return true;
}

// One level of the walk in ComputeDepthLocked: the declaration, the index of the base to visit
// next, the largest depth its finished bases have demanded so far, and whether a cycle ran through
// it.
struct DepthFrame
{
    InterfaceDeclaration* record;
    Int nextBase;
    Int depth;
    Bool inCycle;
};

// Null for a null pointer and for a record of another kind, so callers can pass over foreign list
// entries. The const is cast away because depth, offset and family are written into the
// declaration itself.
InterfaceDeclaration* AsDeclaration(const EntityBase* record)
{
    if (!record || !IsInterfaceDeclaration(*record))
        return nullptr;
    return const_cast<InterfaceDeclaration*>(static_cast<const InterfaceDeclaration*>(record));
}

// The depth of a declaration and of every base below it, without recursion. Each back edge is one cycle, whose
// members get depth 1. False when memory runs out (the records on the way keep an unknown depth).
Bool ComputeDepthLocked(InterfaceDeclaration& start, Int& cycles)
{
    if (start._depth >= 0)
        return true;
    BaseArray<DepthFrame> stack;
    if (!stack.Append(DepthFrame{&start, 0, 0, false}))
        return false;
    start._depth = DEPTH_IN_PROGRESS;
    while (!stack.IsEmpty())
    {
        // The reference holds only until the stack changes, since Append may move the frames. The
        // branch that appends therefore continues at once, and a finished frame is copied before
        // it is erased.
        DepthFrame& top = stack.GetLast();
        Block<const EntityBase* const> bases = GetBaseInterfaces(*top.record);
        if (top.nextBase < bases.GetCount())
        {
            InterfaceDeclaration* base = AsDeclaration(bases[top.nextBase++]);
            if (!base)
                continue;
            // For A with base B and B with base A, the walk enters A, then B, and meets A still in
            // progress. It counts one cycle and marks the frames from the top down to A. B ends
            // with depth 1; A has been offered 2 by then, but its mark makes it 1 as well.
            if (base->_depth == DEPTH_IN_PROGRESS)
            {
                ++cycles;
                for (Int i = stack.GetCount() - 1; i >= 0; --i)
                {
                    stack[i].inCycle = true;
                    if (stack[i].record == base)
                        break;
                }
                continue;
            }
            // Without cycles the depth is the longest way down to a declaration without bases:
            // such a declaration has 0, and one whose bases have depths 0 and 2 gets 3.
            if (base->_depth >= 0)
            {
                top.depth = std::max(top.depth, base->_depth + 1);
                continue;
            }
            base->_depth = DEPTH_IN_PROGRESS;
            if (!stack.Append(DepthFrame{base, 0, 0, false}))
            {
                // The marks must be taken back on every frame; one left behind would make the next
                // walk report a cycle that does not exist. Bases finished before the failure keep
                // their depth.
                base->_depth = DEPTH_UNKNOWN;
                for (DepthFrame& frame : stack)
                    frame.record->_depth = DEPTH_UNKNOWN;
                return false;
            }
            continue;
        }
        DepthFrame done = top;
        stack.Erase(stack.GetCount() - 1);
        Int depth = done.inCycle ? 1 : done.depth;
        done.record->_depth = depth;
        if (!stack.IsEmpty())
            stack.GetLast().depth = std::max(stack.GetLast().depth, depth + 1);
    }
    return true;
}

// The first definition registered under an id is its main one.
Bool NoteDefinitionLocked(EntityBase& definition)
{
    InterfaceMapRecord* map = MakeRecordLocked(definition._id);
    if (!map)
        return false;
    // Only the definition that becomes the main one receives the flag. After
    // RemoveInterfaceRecords has cleared the field, the next definition noted under the id takes
    // the place.
    if (!map->_mainDefinition)
    {
        map->_mainDefinition = &definition;
        definition.AddFlags(INTERFACE_FLAG_PLAIN);
    }
    return true;
}

Bool NoteComponentLocked(ComponentDefinition& component, Error& error, Int& cycles)
{
    Bool ok = true;
    for (Int i = 0; component._interfaces && i < component._interfaceCount; ++i)
    {
        InterfaceDeclaration* declaration = AsDeclaration(component._interfaces[i]);
        if (!declaration)
            continue;
        // The declaration is computed here if it has no family yet, so that GetFamily below cannot
        // be null. A failure skips this one interface and the others are still listed, though the
        // result is false.
        if (!ComputeDeclarationLocked(*declaration, error) || !ComputeDepthLocked(*declaration, cycles))
        {
            ok = false;
            continue;
        }
        InterfaceMapRecord* map = declaration->GetFamily()->_key;
        // The test keeps a component from being listed twice when it names an interface twice or
        // its module is passed in again.
        if (!Contains(map->_components, &component) && !map->_components.Append(&component))
            ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Binding by name
// ---------------------------------------------------------------------------------------------------------

Bool IsBoundTo(const InterfaceDefinition& record, const ImplementationDefinition& implementation)
{
    return LoadLink(record._secondLink) == &implementation && (record.GetFlags() & EntityBase::FLAG_RESOLVED);
}

Bool ParseRecordNames(const InterfaceDefinition& record, BaseArray<MethodName>& names)
{
    Result<Int> counted = ParseMethodNames(record, nullptr, 0);
    if (!counted || !names.Resize(counted.GetValue()))
        return false;
    if (names.GetCount() > 0)
        static_cast<void>(ParseMethodNames(record, names.GetFirst(), names.GetCount()));
    return true;
}

// Builds the table of record by name from source, the implementation's own record, which is bound.
Bool RemapLocked(InterfaceDefinition& record, InterfaceDefinition& source, ImplementationDefinition& implementation)
{
    if (!HasUsableTable(record) || !HasUsableTable(source))
        return false;
    Int count = record._methodCount;
    BaseArray<MethodName> names;
    BaseArray<MethodName> sourceNames;
    BaseArray<MethodSlot> sorted;
    BaseArray<void*> values;
    // Everything that can fail for lack of memory happens before the first slot is written, so a
    // failed remap leaves the table, the link and the flag as they were.
    if (!ParseRecordNames(record, names) || !ParseRecordNames(source, sourceNames) ||
        !sorted.Resize(sourceNames.GetCount()) || !values.Resize(count))
        return false;
    if (sourceNames.GetCount() > 0)
        SortMethodSlots(sourceNames.GetFirst(), sourceNames.GetCount(), sorted.GetFirst());
    void** slots = SlotsOf(record);
    void** sourceSlots = SlotsOf(source);
    Int found = 0;
    for (Int i = 0; i < count; ++i)
    {
        // Each slot starts from its present value and changes only when the source has the name.
        // With the names A, B, C here and C, A in the source, the slots become source slot 1, the
        // old slot 1 and source slot 0, and found is 2. Slots beyond the name list also keep their
        // value.
        values[i] = LoadSlot(slots, i);
        if (i >= names.GetCount())
            continue;
        Int slot = FindMethodSlot(sorted.GetFirst(), sorted.GetCount(), names[i].text, names[i].length);
        if (slot < 0 || slot >= source._methodCount)
            continue;
        values[i] = LoadSlot(sourceSlots, slot);
        ++found;
    }
    // A record with methods of which not one is found counts as not bound. A record with no
    // methods at all has nothing to find and is bound.
    if (count > 0 && found == 0)
        return false;
    for (Int i = 0; i < count; ++i)
        StoreSlot(slots, i, values[i]);
    // The link follows the slots, so a thread that reads it with LoadLink also sees the new
    // functions. IsBoundTo asks for both link and flag.
    StoreLink(record._secondLink, &implementation);
    record.AddFlags(EntityBase::FLAG_RESOLVED);
    return true;
}

// The implementation's own record bound through the filler (nothing when it is bound to it already).
Bool BindOwnRecordLocked(InterfaceDefinition& source, ImplementationDefinition& implementation)
{
    // The flag of the implementation is checked besides that of the record: if either was cleared,
    // the table is filled again.
    if (IsBoundTo(source, implementation) && (implementation.GetFlags() & EntityBase::FLAG_RESOLVED))
        return true;
    return BindStaticInterface(source, implementation);
}

// The map record of a binding, with both records listed; null when the pair does not fit or memory ran out.
InterfaceMapRecord* PrepareBindingLocked(InterfaceDefinition& record, ImplementationDefinition& implementation,
                                         InterfaceDefinition*& source)
{
    source = OwnRecordOf(implementation);
    // The pair fits only when the implementation names a static record of its own and that record
    // has the same id. The own record is listed as well, so that its forwarders are copied before
    // it is filled.
    if (!source || !IsStaticInterfaceRecord(record) || !(source->_id == record._id))
        return nullptr;
    InterfaceMapRecord* map = MakeRecordLocked(record._id);
    if (!map || !AddStaticLocked(*map, record) || !AddStaticLocked(*map, *source))
        return nullptr;
    return map;
}

Bool BindToLocked(InterfaceDefinition& record, ImplementationDefinition& implementation)
{
    InterfaceDefinition* source = nullptr;
    InterfaceMapRecord* map = PrepareBindingLocked(record, implementation, source);
    if (!map)
        return false;
    if (IsBoundTo(record, implementation))
        return true;
    // The first binding stays.
    EntityBase* current = LoadLink(record._secondLink);
    // A record resolved to another implementation keeps it, and the next test refuses a second
    // implementation for the whole id. Binding the same pair again succeeds, so repeated calls do
    // no harm.
    if (current && current != &implementation && (record.GetFlags() & EntityBase::FLAG_RESOLVED))
        return false;
    if (map->_staticImplementation && map->_staticImplementation != &implementation)
        return false;
    if (!BindOwnRecordLocked(*source, implementation))
        return false;
    // Set only once the own record is bound, because RemapLocked and later bindings read their
    // functions out of that table. It stays set even if the remap of this one record fails.
    map->_staticImplementation = &implementation;
    if (&record == source)
        return true;
    return RemapLocked(record, *source, implementation);
}

Bool BelongsTo(const EntityBase& record, const BinaryRecord& binary)
{
    return &GetBinaryRecordOf(record) == &binary;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------------------------------------

Spinlock& GetInterfaceMapLock()
{
    return g_interfaceMapLock;
}

// The bases of a declaration as a block, empty when it has none. With FLAG_SINGLE_BASE the field
// _bases is itself the pointer to the one base, so the block covers the field inside the record;
// otherwise it points to an array that ends with a null pointer. Either way the block refers to
// the declaration's memory and holds only as long as that does.
Block<const EntityBase* const> GetBaseInterfaces(const InterfaceDeclaration& record)
{
    if (record.GetFlags() & EntityBase::FLAG_SINGLE_BASE)
    {
        if (!record._bases)
            return Block<const EntityBase* const>();
        return Block<const EntityBase* const>(reinterpret_cast<const EntityBase* const*>(&record._bases), 1);
    }
    auto bases = static_cast<const EntityBase* const*>(record._bases);
    if (!bases)
        return Block<const EntityBase* const>();
    Int count = 0;
    while (bases[count])
        ++count;
    return Block<const EntityBase* const>(bases, count);
}

Result<Int> ParseMethodNames(const InterfaceDeclaration& record, MethodName* names, Int capacity)
{
    return ParseMethodNames(record._id, record._methodNames, record._methodNamesSize, names, capacity);
}

// Runs in three passes under one lock: families, offsets and static records; then depths; then
// definitions and components. A failure makes the result false but does not stop the passes, so
// one malformed name list does not keep the others out. Of several errors the last is reported.
Bool ComputeInterfaceSignatures(ModuleInfo& module)
{
    Bool ok = true;
    Error error;
    Int cycles = 0;
    {
        Locked lock;
        for (EntityBase* record = module._declarationHead; record; record = record->_next)
        {
            if (InterfaceDeclaration* declaration = AsDeclaration(record))
            {
                if (!ComputeDeclarationLocked(*declaration, error))
                    ok = false;
            }
            else if (IsStaticInterfaceRecord(*record))
            {
                InterfaceMapRecord* map = MakeRecordLocked(record->_id);
                if (!map || !AddStaticLocked(*map, *static_cast<InterfaceDefinition*>(record)))
                    ok = false;
            }
        }
        for (EntityBase* record = module._declarationHead; record; record = record->_next)
        {
            InterfaceDeclaration* declaration = AsDeclaration(record);
            if (declaration && !ComputeDepthLocked(*declaration, cycles))
                ok = false;
        }
        for (TranslationUnit* unit = module._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
        {
            for (EntityBase* definition = unit->_definitionHead; definition; definition = definition->_next)
            {
                if (IsInterfaceDefinitionRecord(*definition) || IsImplementationRecord(*definition))
                {
                    if (!NoteDefinitionLocked(*definition))
                        ok = false;
                }
                else if (definition->_kind == EntityBase::TYPE::COMPONENT)
                {
                    if (!NoteComponentLocked(*static_cast<ComponentDefinition*>(definition), error, cycles))
                        ok = false;
                }
            }
        }
    }
    // Cycles are only counted under the lock and reported here, once for each back edge found.
    for (Int i = 0; i < cycles; ++i)
        ZELVO_STOP("Cycle in interface hierarchy.");
    if (error)
    {
        Char text[1024];
        GetErrorText(error, text, Int(sizeof(text)));
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, text, __LINE__, __FILE__);
    }
    return ok;
}

Int GetInterfaceTableSize()
{
    return g_interfaceTableSize.load(std::memory_order_acquire);
}

// Reserves room for an interface and returns its place. An interface without methods takes one
// index. Otherwise the offset is the last index of the current group of eight, so the methods
// start on a multiple of 8, and each takes 16. With size 20, if that is not below the start, and 2
// methods, the offset is 23 and size becomes 24 + 32 = 56; the next interface with methods gets
// 63.
Int AssignInterfaceOffset(Int& size, Int methodCount)
{
    if (size < INTERFACE_TABLE_START)
        size = INTERFACE_TABLE_START;
    if (methodCount <= 0)
        return size++;
    Int offset = (size & ~Int(7)) + 7;
    size = offset + 1 + 16 * methodCount;
    return offset;
}

InterfaceMapRecord* FindInterfaceMapRecord(const Id& id)
{
    Locked lock;
    return FindRecordLocked(id);
}

EntityBase* GetVirtualInterfaceReference(const Id& id)
{
    Locked lock;
    InterfaceMapRecord* map = FindRecordLocked(id);
    return map ? map->_mainDeclaration : nullptr;
}

// True for the main declaration itself and for another declaration of the id whose methods match
// it in number, identity and order. The ids are compared by text because each family's ids point
// into its own declaration's name list.
Bool IsMainInterfaceVersion(const EntityBase& record)
{
    InterfaceDeclaration* declaration = AsDeclaration(&record);
    if (!declaration)
        return false;
    // The lock also covers the comparison, since RemoveInterfaceRecords could otherwise free
    // either family in the middle of it.
    Locked lock;
    InterfaceFamily* family = declaration->GetFamily();
    if (!family || !family->_key)
        return false;
    const InterfaceDeclaration* main = family->_key->_mainDeclaration;
    if (!main || main == declaration)
        return main == declaration;
    const InterfaceFamily* mainFamily = main->GetFamily();
    if (!mainFamily || mainFamily->_methodIds.GetCount() != family->_methodIds.GetCount())
        return false;
    for (Int i = 0; i < family->_methodIds.GetCount(); ++i)
    {
        if (!Id::IsEqual(family->_methodIds[i], mainFamily->_methodIds[i], EQUALITY::DEEP))
            return false;
    }
    return true;
}

Bool BindStaticInterfaceTo(InterfaceDefinition& record, ImplementationDefinition& implementation)
{
    Locked lock;
    return BindToLocked(record, implementation);
}

// Binds the implementation's own record, then gives its functions to the records already listed
// under the id. Records that appear later come through BindStaticInterfaceRecord and find the
// implementation in the map. False only when the own record is missing or cannot be bound.
Bool BindStaticImplementation(ImplementationDefinition& implementation)
{
    InterfaceDefinition* source = OwnRecordOf(implementation);
    if (!source)
        return false;
    Locked lock;
    if (!BindToLocked(*source, implementation))
        return false;
    InterfaceMapRecord* map = FindRecordLocked(source->_id);
    for (Int i = 0; map && i < map->_staticRecords.GetCount(); ++i)
    {
        InterfaceDefinition& record = *map->_staticRecords[i].record;
        if (&record == source || IsBoundTo(record, implementation))
            continue;
        // A record none of whose names the implementation has stays unbound; that is no failure.
        if (!(record.GetFlags() & EntityBase::FLAG_RESOLVED))
            static_cast<void>(RemapLocked(record, *source, implementation));
    }
    return true;
}

void UnbindStaticInterfaceRecord(InterfaceDefinition& record)
{
    Locked lock;
    InterfaceMapRecord* map = FindRecordLocked(record._id);
    StaticRecord* entry = map ? FindStaticLocked(*map, record) : nullptr;
    if (!entry)
    {
        // Never seen here: no copy of its forwarders; it only loses its link.
        if (record.GetFlags() & EntityBase::FLAG_RESOLVED)
        {
            ClearFlags(record, EntityBase::FLAG_RESOLVED);
            StoreLink(record._secondLink, nullptr);
        }
        return;
    }
    // When the record is the implementation's own, the table that other records are remapped from
    // is about to hold forwarders again. The map forgets the implementation first, so that no
    // later binding copies those.
    if (map->_staticImplementation && OwnRecordOf(*map->_staticImplementation) == &record)
        map->_staticImplementation = nullptr;
    RestoreForwardersLocked(*entry);
}

Bool BindStaticInterfaceRecord(InterfaceDefinition& record)
{
    Locked lock;
    if (!IsStaticInterfaceRecord(record))
        return false;
    InterfaceMapRecord* map = MakeRecordLocked(record._id);
    // The record is listed before the test for an implementation. So a false result for lack of
    // one still leaves it where BindStaticImplementation will find it.
    if (!map || !AddStaticLocked(*map, record) || !map->_staticImplementation)
        return false;
    return BindToLocked(record, *map->_staticImplementation);
}

Int BindStaticInterfaceRecords(ModuleInfo& module)
{
    Int bound = 0;
    // The lock is taken anew for each record inside the call. Records that were bound before count
    // too, since binding the same pair again returns true.
    for (EntityBase* record = module._declarationHead; record; record = record->_next)
    {
        if (IsStaticInterfaceRecord(*record) && BindStaticInterfaceRecord(*static_cast<InterfaceDefinition*>(record)))
            ++bound;
    }
    return bound;
}

void RemoveInterfaceRecords(BinaryRecord& binary)
{
    Locked lock;
    if (!g_state)
        return;
    for (auto& node : g_state->map)
    {
        InterfaceMapRecord& map = *node.GetValue();
        // The implementation goes first, because records of other binaries may hold its functions
        // in their slots; they get their forwarders back before that code disappears. Entries of
        // the leaving binary itself are dropped only afterwards.
        if (ImplementationDefinition* implementation = map._staticImplementation;
            implementation && BelongsTo(*implementation, binary))
        {
            for (StaticRecord& entry : map._staticRecords)
            {
                if (LoadLink(entry.record->_secondLink) == implementation)
                    RestoreForwardersLocked(entry);
            }
            ClearFlags(*implementation, EntityBase::FLAG_RESOLVED);
            map._staticImplementation = nullptr;
        }
        // Runs backwards because Erase moves the later entries down by one, which a forward loop
        // would skip. The forwarders are written back before their copy is freed.
        for (Int i = map._staticRecords.GetCount() - 1; i >= 0; --i)
        {
            StaticRecord& entry = map._staticRecords[i];
            if (!BelongsTo(*entry.record, binary))
                continue;
            RestoreForwardersLocked(entry);
            System::Free(entry.forwarders);
            map._staticRecords.Erase(i);
        }
        Bool mainLeft = false;
        for (Int i = map._declarations.GetCount() - 1; i >= 0; --i)
        {
            InterfaceDeclaration* declaration = map._declarations[i];
            if (!BelongsTo(*declaration, binary))
                continue;
            mainLeft = mainLeft || declaration == map._mainDeclaration;
            FreeFamily(*declaration);
            map._declarations.Erase(i);
        }
        // Waits until every declaration of the binary is erased, so that the new main declaration
        // cannot be another one that is leaving.
        if (mainLeft)
            ReplaceMainDeclarationLocked(map);
        for (Int i = map._components.GetCount() - 1; i >= 0; --i)
        {
            if (BelongsTo(*map._components[i], binary))
                map._components.Erase(i);
        }
        for (Int i = map._waiting.GetCount() - 1; i >= 0; --i)
        {
            if (BelongsTo(*map._waiting[i], binary))
                map._waiting.Erase(i);
        }
        if (map._mainDefinition && BelongsTo(*map._mainDefinition, binary))
            map._mainDefinition = nullptr;
    }
}

// Calls visit until it returns false and returns the number of records visited, including the one
// that stopped it: 3 when the third of five ends the walk. The lock is held throughout, so visit
// must not call functions that take it and must not write to the diagnostic output.
Int ForEachInterfaceMapRecord(Bool (*visit)(InterfaceMapRecord& record, void* context), void* context)
{
    Locked lock;
    Int visited = 0;
    if (!g_state)
        return 0;
    for (auto& node : g_state->map)
    {
        ++visited;
        if (!visit(*node.GetValue(), context))
            break;
    }
    return visited;
}

void FreeInterfaceMap()
{
    Locked lock;
    if (!g_state)
        return;
    for (auto& node : g_state->map)
        DeleteMapRecordLocked(node.GetValue());
    DeleteRecord(g_state);
    g_state = nullptr;
}

// Sees to it that each slot of an unbound static record holds a function. Listing the record first
// copies the forwarders; a slot that is null afterwards is refilled from that copy. A slot that is
// null in the copy too, as when it was empty at the first listing, makes the result false.
Bool CreateUnresolvedStubs(ModuleInfo& module)
{
    Locked lock;
    Bool ok = true;
    for (EntityBase* record = module._declarationHead; record; record = record->_next)
    {
        if (!IsStaticInterfaceRecord(*record))
            continue;
        auto& interface = *static_cast<InterfaceDefinition*>(record);
        if (!HasUsableTable(interface))
            continue;
        InterfaceMapRecord* map = MakeRecordLocked(interface._id);
        StaticRecord* entry = map ? AddStaticLocked(*map, interface) : nullptr;
        if (!entry)
        {
            ok = false;
            continue;
        }
        if (interface.GetFlags() & EntityBase::FLAG_RESOLVED)
            continue;
        void** slots = SlotsOf(interface);
        for (Int i = 0; i < interface._methodCount; ++i)
        {
            if (LoadSlot(slots, i))
                continue;
            if (entry->forwarders && entry->forwarders[i])
                StoreSlot(slots, i, entry->forwarders[i]);
            else
                ok = false;
        }
    }
    return ok;
}

Bool TestUnresolvedStubs()
{
    if (!g_testUnresolved)
        return true;
    Bool ok = true;
    // Collects the text under the lock for output after it is released.
    BaseArray<Char> lines;
    {
        Locked lock;
        if (g_state)
        {
            for (auto& node : g_state->map)
            {
                InterfaceMapRecord& map = *node.GetValue();
                for (const StaticRecord& entry : map._staticRecords)
                {
                    const InterfaceDefinition& record = *entry.record;
                    if (IsStaticInterfaceBound(record) || !HasUsableTable(record))
                        continue;
                    void** slots = SlotsOf(record);
                    for (Int i = 0; i < record._methodCount; ++i)
                        ok = ok && LoadSlot(slots, i) != nullptr;
                    Char line[512];
                    // The id is cut at 400 characters so that the line fits: 21 before it, 2 after
                    // it, at most 3 digits for a usable table and 10 for the rest give 436, below
                    // the 512 of the buffer. The line break at the end is what the loop below
                    // splits on.
                    Int length = sprintf_safe(line, Int(sizeof(line)), "Unresolved interface %.*s (%lld methods)\n",
                                              int(std::min<Int>(record._id.GetLength(), 400)), record._id.GetText(),
                                              static_cast<long long>(record._methodCount));
                    // When memory runs out the line is missing from the output, but the result of
                    // the test does not change.
                    static_cast<void>(AppendText(lines, line, length));
                }
            }
        }
    }
    // One OutputText per line, outside the lock.
    const Char* at = lines.GetFirst();
    const Char* end = at + lines.GetCount();
    while (at < end)
    {
        const Char* stop = static_cast<const Char*>(std::memchr(at, '\n', size_t(end - at)));
        if (!stop)
            stop = end;
        OutputTextWithLength(OUTPUT::DIAGNOSTIC, at, Int(stop - at), __LINE__, __FILE__);
        at = stop + 1;
    }
    return ok;
}

} // namespace zelvo
