// The class model: classes assembled from components (the class record, its method-table block and component
// entries), adding and removing components, finalization with the method tables, super calls and the adapter
// search, instances and the singleton's life, object references, the object interface with the object and self
// pointer components, the class registries and the class steps of the object system.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "zelvo/componentobject.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// Read in steps 10 and 14 of PrivateFinalizeClass and in SearchAdapters. When it is set, a method
// without an implementation leaves an empty table entry instead of failing the finalization, and
// the adapter search accepts a path although one of its requirements has no server.
ZELVO_CONFIG_BOOL(g_allowMissingMethods, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "allow missing methods in method tables (will crash if such a method is called)");
// Each pointer adds one 8-byte word to an instance, between the class info word and the data of
// the first component. ClassImpl::Alloc reads the value once per class, so a later change affects
// classes allocated after it and leaves the layout of existing ones alone.
ZELVO_CONFIG_INT(g_numComponentPointers, 0, 0, 10, Int32(CONFIGURATION_CATEGORY::DEV),
                 "number of component pointers to maintain for ObjectSuper::_components");
// Looked at in step 8 of PrivateFinalizeClass, and there just for classes of the normal kind,
// because abstract and singleton classes are no candidates.
ZELVO_CONFIG_BOOL(g_listSingletonCandidates, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "show list of singleton candidates, i.e., non-singleton classes without data members");

namespace
{

constexpr Int BUCKETS = ClassInfo::BUCKET_COUNT;
// Equals the number of entries in PROXY_OFFSETS: the byte offsets 1 to 15 without 8.
// PrivateAppendComponent refuses a further proxy before it would index past the end of that table.
constexpr Int MAX_CLASS_PROXIES = 14;
// A class proxy has no data of its own, so its offset serves as a distinct tag inside the first 16
// bytes of an instance. No value is a multiple of 8 (8 itself is left out), and the test (offset &
// 7) == 0 relies on that: it keeps creation and copying from writing a self pointer for a proxy.
constexpr Int32 PROXY_OFFSETS[MAX_CLASS_PROXIES] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
// The first 512 bytes of a class info block hold the class's super slots.
constexpr Int CLASS_INFO_LEAD = 512;
// ClearSuperSlots zeroes SUPER_SLOT_COUNT slots in front of the ClassInfo. If the two sizes
// differed, that memset would run into the ClassInfo or leave the last slots uncleared.
static_assert(CLASS_INFO_LEAD == Int(sizeof(SuperSlot)) * SUPER_SLOT_COUNT, "the lead is the super slots");
// Size of the stack buffers for error and diagnostic texts in this code.
constexpr Int MESSAGE_SIZE = 2048;

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

[[gnu::format(printf, 3, 4)]] Error MakeError(CORE_ERROR kind, Int line, const Char* format, ...)
{
    // vsnprintf cuts longer text to 2047 characters and a terminating zero, so a message that
    // holds a long list of methods may end early but stays a proper string.
    Char message[MESSAGE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // The line is a parameter because __LINE__ in this body would name the same place for each
    // error. With the caller's value the location points at the check that failed.
    return CreateStandardErrorWithMessage(kind, SourceLocation{__FILE__, line, nullptr}, message);
}

// Takes the caller's line for the same reason as MakeError. It formats no text, so reporting
// exhausted memory needs no message buffer here.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// An assertion of the class model: the critical line, and the UnexpectedError the caller returns.
Error AssertionError(Int line, const Char* condition)
{
    // The condition text is printed first and then repeated in the returned error, so the log
    // shows the assertion even when a caller drops the result.
    OutputAssertionFailed(condition, line, __FILE__);
    return MakeError(CORE_ERROR::UNEXPECTED, line, "Assertion failed: %s", condition);
}

const Char* TextOf(const Id& id)
{
    return id.GetText();
}

const Char* TextOf(const EntityBase* record)
{
    // A null record gives the word nullptr, so callers can pass a record that was not found
    // straight to a %s argument.
    return record ? record->_id.GetText() : "nullptr";
}

// ---------------------------------------------------------------------------------------------------------
// Interfaces and families
// ---------------------------------------------------------------------------------------------------------

const InterfaceDeclaration* AsDeclaration(const EntityBase* record)
{
    // Null and records of another kind both give null. Callers rely on it to test once after the
    // conversion instead of checking the kind before the cast.
    if (!record || !IsInterfaceDeclaration(*record))
        return nullptr;
    return static_cast<const InterfaceDeclaration*>(record);
}

Int MethodCountOf(const InterfaceDeclaration& declaration)
{
    // The family's list of method ids is preferred. A declaration without a family is counted from
    // its name list, so the size of a table can be worked out in that case too.
    if (const InterfaceFamily* family = declaration.GetFamily())
        return family->_methodIds.GetCount();
    return CountMethodNames(declaration._methodNames);
}

InterfaceMapRecord* KeyOf(const InterfaceDeclaration* declaration)
{
    // The record is shared by the versions of an interface. Comparing keys instead of declarations
    // is what lets a component written for one version be found for another.
    const InterfaceFamily* family = declaration ? declaration->GetFamily() : nullptr;
    return family ? family->_key : nullptr;
}

// The definition of a declaration: the one it is linked to, else the main definition registered under its id
// (interface declarations are found through the interface map, not bound one by one).
const InterfaceDefinition* DefinitionOf(const InterfaceDeclaration* declaration)
{
    if (!declaration)
        return nullptr;
    if (const InterfaceDefinition* definition = declaration->GetDefinition())
        return definition;
    InterfaceMapRecord* key = KeyOf(declaration);
    if (!key)
        return nullptr;
    // The lock covers just the reading of the pointer, since the object system may change the
    // record meanwhile. The definition is examined after the unlock.
    Spinlock& lock = GetInterfaceMapLock();
    lock.Lock();
    EntityBase* main = key->_mainDefinition;
    lock.Unlock();
    // The main definition of an id can be a record of another kind, and casting that to
    // InterfaceDefinition would read foreign fields. It therefore counts as not found.
    if (!main || main->_kind != EntityBase::TYPE::INTERFACE)
        return nullptr;
    return static_cast<const InterfaceDefinition*>(main);
}

// ---------------------------------------------------------------------------------------------------------
// Method maps: what a component implements, found by running its bind function against a table collector
// ---------------------------------------------------------------------------------------------------------

struct MethodMapEntry
{
    // The pair of key and name identifies a method across versions of an interface, while family
    // and index say where this component's own version keeps it. FindMethod matches on the pair,
    // and PrivateFindSuperComponent reads the table entry through family and index.
    InterfaceMapRecord* key;
    Id name;
    const InterfaceFamily* family;
    Int index;
};

// Header of a block that holds its entries directly behind it: Entries() starts at this + 1.
// BuildMethodMap allocates header and entries together, so one System::Free releases the whole
// map.
struct MethodMap
{
    // Starts at zero from the cleared allocation and grows while BuildMethodMap fills the entries,
    // so it doubles as the write index there.
    Int count;
    // The component whose slot holds the map, and the next map held by a slot (the list the stop empties).
    ComponentDefinition* owner;
    MethodMap* next;
    MethodMapEntry* Entries() { return reinterpret_cast<MethodMapEntry*>(this + 1); }
    const MethodMapEntry* Entries() const { return reinterpret_cast<const MethodMapEntry*>(this + 1); }
};

struct CollectedTable
{
    // One table filled by a bind function during collection. The collector owns the memory, and
    // BuildMethodMap frees it once the entries have been copied.
    const InterfaceFamily* family;
    MethodEntry* table;
    Int count;
};

// A target whose word 0 is null: GetOrCreateMTable hands out tables of its own from the list at byte 3168.
struct TableCollector
{
    // GetOrCreateMTable tells its two kinds of target apart by this word. A ClassInfo has its
    // class pointer there, which is not null, so the null here selects the collector branch.
    ClassImpl* zero = nullptr;
    // Padding that moves the list to the place where the interface tables begin in a real
    // ClassInfo.
    UChar unused[INTERFACE_TABLE_START - sizeof(void*)] = {};
    BaseArray<CollectedTable>* tables = nullptr;
};
static_assert(offsetof(TableCollector, tables) == INTERFACE_TABLE_START, "the collector's list stands at 3168");

// Guards the list of maps together with the exchange of a component's map slot, so that a map
// stands in the list exactly while a slot holds it. Maps are built outside the lock, because
// building runs a component's bind function and allocates.
constinit Spinlock g_methodMapLock;
// Every map a component's slot holds, under the lock.
constinit MethodMap* g_methodMaps = nullptr;

void LinkMethodMapLocked(MethodMap* map, ComponentDefinition& component)
{
    map->owner = &component;
    map->next = g_methodMaps;
    g_methodMaps = map;
}

void UnlinkMethodMapLocked(MethodMap* map)
{
    // The walk keeps the address of the link instead of the node, so removing the head needs no
    // special case. A map that is not in the list leaves it unchanged.
    for (MethodMap** link = &g_methodMaps; *link; link = &(*link)->next)
    {
        if (*link == map)
        {
            *link = map->next;
            return;
        }
    }
}

// Lets the bind function write into temporary tables, then keeps the entries that received a
// function. A method list with a function, a null and another function gives two map entries, with
// the indices 0 and 2.
MethodMap* BuildMethodMap(const ComponentDefinition& component)
{
    BaseArray<CollectedTable> tables;
    TableCollector collector;
    collector.tables = &tables;
    // A component without a bind function counts as bound and gets an empty map. Null is kept for
    // failure, meaning that binding failed or memory ran out.
    Bool bound = !component._bind || component._bind(&collector, 0, nullptr);
    Int count = 0;
    // First pass: the entries are counted, because header and entries share one allocation of
    // fixed size.
    for (const CollectedTable& table : tables)
    {
        for (Int i = 0; i < table.count; ++i)
            count += table.table[i].function != nullptr;
    }
    MethodMap* map = nullptr;
    if (bound)
        map = static_cast<MethodMap*>(
            System::AllocClear(Int(sizeof(MethodMap)) + count * Int(sizeof(MethodMapEntry)), ZELVO_SOURCE_LOCATION));
    // Second pass over the same tables in the same order. It applies the same test on the
    // function, so it writes exactly the number of entries counted above.
    if (map)
    {
        for (const CollectedTable& table : tables)
        {
            for (Int i = 0; i < table.count; ++i)
            {
                if (table.table[i].function)
                    map->Entries()[map->count++] =
                        MethodMapEntry{table.family->_key, table.family->_methodIds[i], table.family, i};
            }
        }
    }
    // The collected tables go whether or not a map was made. The map holds copies and pointers
    // into the interface family, not into these tables.
    for (const CollectedTable& table : tables)
        System::Free(table.table);
    return map;
}

const MethodMap* LoadMethodMap(const ComponentDefinition& component)
{
    // The acquire order pairs with the exchange that stored the map, so a thread that sees the
    // pointer also sees the finished entries behind it.
    return static_cast<const MethodMap*>(
        std::atomic_ref<void*>(const_cast<void*&>(component._methodMap)).load(std::memory_order_acquire));
}

// Rebuilds the map (interface families are made anew whenever the object system starts). False when memory ran
// out; the component then has no map.
Bool RebuildMethodMap(ComponentDefinition& component)
{
    // Built before the lock is taken. If this gives null, the old map is still dropped below,
    // since its entries may point at interface families that are gone.
    MethodMap* map = BuildMethodMap(component);
    g_methodMapLock.Lock();
    // From here on readers get the new map. The old one is unlinked under the same lock and freed
    // after it, so an entry pointer obtained from FindMethod must not be kept across a rebuild of
    // that component.
    void* old = std::atomic_ref<void*>(component._methodMap).exchange(map, std::memory_order_acq_rel);
    if (old)
        UnlinkMethodMapLocked(static_cast<MethodMap*>(old));
    if (map)
        LinkMethodMapLocked(map, component);
    g_methodMapLock.Unlock();
    System::Free(old);
    return map != nullptr;
}

// Makes the map on first use. Two threads may build one at the same time; the slot accepts the
// first, and both callers end up with the same map.
const MethodMap* GetMethodMap(const ComponentDefinition& component)
{
    if (const MethodMap* map = LoadMethodMap(component))
        return map;
    MethodMap* map = BuildMethodMap(component);
    if (!map)
        return nullptr;
    g_methodMapLock.Lock();
    void* expected = nullptr;
    std::atomic_ref<void*> slot(const_cast<ComponentDefinition&>(component)._methodMap);
    // When another thread was faster, the exchange puts its map into expected. This thread then
    // frees its own copy, which was not linked into the list yet, and returns the other.
    if (!slot.compare_exchange_strong(expected, map, std::memory_order_acq_rel))
    {
        System::Free(map);
        map = static_cast<MethodMap*>(expected);
    }
    else
        LinkMethodMapLocked(map, const_cast<ComponentDefinition&>(component));
    g_methodMapLock.Unlock();
    return map;
}

// The object system's stop: every component's map goes (the interface families it points at go with the stop;
// the next start builds the maps anew).
void FreeMethodMaps()
{
    // Runs in two stages: the list is detached and the slots are emptied under the lock, then the
    // maps are freed outside it. A component asked for its map after the first stage builds a new
    // one instead of reading freed memory.
    g_methodMapLock.Lock();
    MethodMap* list = g_methodMaps;
    g_methodMaps = nullptr;
    // The owner pointer in each map leads back to the slot that holds it, which is why
    // LinkMethodMapLocked records it.
    for (MethodMap* map = list; map; map = map->next)
        std::atomic_ref<void*>(map->owner->_methodMap).store(nullptr, std::memory_order_release);
    g_methodMapLock.Unlock();
    // The list now belongs to this thread alone. The next pointer is read before its map is freed.
    while (list)
    {
        MethodMap* next = list->next;
        System::Free(list);
        list = next;
    }
}

// The entry of (key, name) in the component's map, or null.
const MethodMapEntry* FindMethod(const ComponentDefinition& component, const InterfaceMapRecord* key, const Id& name)
{
    // A plain scan over the component's methods. A component whose map could not be made, and a
    // null key, give the same answer as a method that is not implemented.
    const MethodMap* map = GetMethodMap(component);
    if (!map || !key)
        return nullptr;
    for (Int i = 0; i < map->count; ++i)
    {
        const MethodMapEntry& entry = map->Entries()[i];
        if (entry.key == key && entry.name == name)
            return &entry;
    }
    return nullptr;
}

Bool ServesRequirement(const ComponentDefinition& component, const MethodRequirement& requirement)
{
    return FindMethod(component, requirement.key, requirement.name) != nullptr;
}

// A super call as a requirement; false when its interface has no family or no such method.
Bool SuperCallRequirement(const SuperCall& call, MethodRequirement& requirement)
{
    const InterfaceDeclaration* declaration = AsDeclaration(call.interface);
    const InterfaceFamily* family = declaration ? declaration->GetFamily() : nullptr;
    // The index in a super call counts in the version of the interface that the component was
    // written for, so it is checked against that family's own method list.
    if (!family || call.methodIndex < 0 || call.methodIndex >= family->_methodIds.GetCount())
        return false;
    // Turns the index into key and name. Method 2 of one version may stand at index 4 in another,
    // but the pair stays the same, so a component of either version can serve the call.
    requirement = MethodRequirement{family->_key, family->_methodIds[call.methodIndex]};
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Buckets
// ---------------------------------------------------------------------------------------------------------

Int EntryBucket(const ComponentDefinition* descriptor, Int offset)
{
    // The offset is added to a proxy's bucket, so proxies with different offsets are spread out.
    // With bucket 5, the proxy at offset 3 goes to bucket 8 modulo BUCKETS.
    if (descriptor->GetFlags() & COMPONENT_FLAG_IS_CLASS_PROXY)
        return (offset + descriptor->_bucket) % BUCKETS;
    return descriptor->_bucket;
}

Int EntryBucket(const ComponentInfo& entry)
{
    return EntryBucket(entry._descriptor, entry._offset);
}

// Entries lie in one array sorted by bucket and closed by an entry without a descriptor. A search
// starts at the head of the component's bucket. When bounded, it ends at the first entry of
// another bucket; otherwise it goes on through the later buckets to the closing entry.
const ComponentInfo* FindEntry(const ClassInfo* info, const ComponentDefinition* component, Bool bounded = true)
{
    if (!info || !component)
        return nullptr;
    Int bucket = component->_bucket;
    if (bucket < 0 || bucket >= BUCKETS)
        return nullptr;
    // An empty class has null heads, so the loop does not start. In a class with components an
    // empty bucket's head points at the next bucket's first entry or at the closing entry, which
    // the two tests handle.
    for (const ComponentInfo* entry = info->_bucketHeads[bucket]; entry && entry->_descriptor; ++entry)
    {
        if (bounded && EntryBucket(*entry) != bucket)
            return nullptr;
        if (entry->_descriptor == component)
            return entry;
    }
    return nullptr;
}

Bool IsClassProxy(const ComponentDefinition* component)
{
    return (component->GetFlags() & COMPONENT_FLAG_IS_CLASS_PROXY) != 0;
}

// PrivateAddComponent adds the object component in front of the first other component. Exempting
// the two base components ends that recursion, because the nested call for the object component
// skips the step.
Bool IsBaseComponent(const ComponentDefinition* component)
{
    return component == &g_objectComponent || component == &g_selfPtrComponent;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Method names, tables and binding
// ---------------------------------------------------------------------------------------------------------

Int CountMethodNames(const Char* methodNames)
{
    if (!methodNames)
        return 0;
    Int count = 0;
    // The names stand one behind the other, each ended by a zero, and an empty name ends the list.
    // The bytes a, zero, b, zero, zero therefore count as 2.
    while (*methodNames)
    {
        methodNames += std::strlen(methodNames) + 1;
        ++count;
    }
    return count;
}

// Serves two kinds of target, so a component's bind function can be written once. For a class's
// ClassInfo it returns the place of the table inside the info block. For a TableCollector, whose
// first word is null, it returns a temporary table that BuildMethodMap evaluates and frees.
MethodEntry* ClassImpl::GetOrCreateMTable(void* target, const EntityBase& interface)
{
    const InterfaceDeclaration* declaration = AsDeclaration(&interface);
    if (!target || !declaration)
        return nullptr;
    if (*static_cast<void**>(target))
    {
        auto* info = static_cast<ClassInfo*>(target);
        Int offset = declaration->GetOffset();
        Int count = MethodCountOf(*declaration);
        // A table takes one marker byte at the interface's offset and 16 bytes for each method
        // behind it. With offset 3168 and 3 methods it ends at 3168 + 1 + 48 = 3217, which must
        // not exceed the size of the block. An interface whose offset lies outside is refused with
        // null.
        if (offset < INTERFACE_TABLE_START || offset >= info->_tableSize || offset + 1 + 16 * count > info->_tableSize)
            return nullptr;
        // Marks the table as made. The block starts cleared, so entries no component has written
        // yet read as null functions.
        info->GetBytes()[offset] = 1;
        return reinterpret_cast<MethodEntry*>(info->GetBytes() + offset + 1);
    }
    auto* collector = reinterpret_cast<TableCollector*>(target);
    const InterfaceFamily* family = declaration->GetFamily();
    if (!family || !collector->tables)
        return nullptr;
    // Asking again for the same family returns the same table, so several method lists of one
    // interface end up in one place and BuildMethodMap counts each entry once.
    for (CollectedTable& table : *collector->tables)
    {
        if (table.family == family)
            return table.table;
    }
    Int count = family->_methodIds.GetCount();
    // At least one entry is allocated even for an interface without methods, because callers take
    // a null table as failure.
    auto* table = static_cast<MethodEntry*>(System::AllocClear(16 * (count > 0 ? count : 1), ZELVO_SOURCE_LOCATION));
    if (!table)
        return nullptr;
    // The collector takes ownership with this call. If it can't, the table is freed here, as no
    // one else would know of it.
    if (!collector->tables->Append(CollectedTable{family, table, count}))
    {
        System::Free(table);
        return nullptr;
    }
    return table;
}

// Works in three rounds over the lists: get the tables, save their present entries, write the new
// functions. Getting them all first means that a failure returns before a single entry has been
// changed.
Bool PrivateBindComponentMethods(void* target, Int offset, void* saveArea, const ComponentMethods* lists, Int count)
{
    // Limits a component to 32 interface lists, which avoids an allocation during binding. More
    // lists fail the call.
    MethodEntry* tables[32];
    if (count > 32)
        return false;
    for (Int i = 0; i < count; ++i)
    {
        tables[i] = ClassImpl::GetOrCreateMTable(target, *lists[i].interface);
        if (!tables[i])
            return false;
    }
    // What stands in the tables now comes from the components bound earlier, and is what a super
    // call of this component must reach. It has to be copied before the next loop overwrites it.
    if (saveArea)
    {
        auto* save = static_cast<MethodEntry*>(saveArea);
        for (Int i = 0; i < count; ++i)
        {
            Int methods = MethodCountOf(*lists[i].interface);
            std::memcpy(save, tables[i], size_t(16 * methods));
            // The saved tables follow each other in list order without gaps. PrivateFindSuperEntry
            // steps over them in the order of the component's interfaces, so the two orders must
            // agree.
            save += methods;
        }
    }
    for (Int i = 0; i < count; ++i)
    {
        Int methods = MethodCountOf(*lists[i].interface);
        // A list may be shorter than the interface or longer. The smaller count keeps the writes
        // inside the table and the reads inside the list.
        Int n = lists[i].count < methods ? lists[i].count : methods;
        for (Int k = 0; k < n; ++k)
        {
            // A null function leaves the entry of an earlier component in force. The offset
            // becomes the adjustment that a caller adds to the object address, so the function
            // receives the component's data as its self pointer.
            if (lists[i].functions[k])
                tables[i][k] = MethodEntry{lists[i].functions[k], offset};
        }
    }
    return true;
}

void SetComponentMethods(ComponentDefinition& component, const EntityBase* const* interfaces, Int count,
                         ComponentDefinition::BindFn bind)
{
    component._interfaces = interfaces;
    component._interfaceCount = count;
    component._bind = bind;
    // The sum becomes _tableBytes, the size of the super table that PrivateAppendComponent
    // allocates and the bind function fills. Interfaces of 8 and 2 methods need 16 * 10 = 160
    // bytes.
    Int bytes = 0;
    for (Int i = 0; i < count; ++i)
    {
        // Records that are not interface declarations have no method table and add nothing.
        // PrivateFindSuperEntry skips them in the same way.
        if (const InterfaceDeclaration* declaration = AsDeclaration(interfaces[i]))
            bytes += 16 * CountMethodNames(declaration->_methodNames);
    }
    component._tableBytes = bytes;
}

Result<void> RefuseComponentCopy(void*, const void*, const ComponentDefinition& component)
{
    // The message is logged in addition to the returned error, so the component is named even if
    // the caller discards the result.
    OutputFormattedString(OUTPUT::CRITICAL | OUTPUT::HEADER,
                          FormatText("Component @ has members, but CopyFrom is not implemented!", component._id),
                          __LINE__, __FILE__);
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// The index is used as given: the caller passes one below the interface's method count. The entry
// it gets may still have a null function, which callers such as ObjectRef::ToString test.
const MethodEntry* GetObjectMethodEntry(const void* object, const InterfaceDeclaration& interface, Int index)
{
    if (!object)
        return nullptr;
    const ClassInfo* info = GetObjectClassInfo(object);
    Int offset = interface.GetOffset();
    // No table at this offset means that the class was not bound for this version of the
    // interface.
    if (!info->HasTable(offset))
        return nullptr;
    return info->GetTable(offset) + index;
}

const MethodEntry* PrivateFindSuperEntry(const void* object, const ComponentDefinition& component,
                                         const EntityBase& interface, Int index)
{
    if (!object)
        return nullptr;
    // The class is searched for the component that makes the super call. Its entry owns the table
    // with the methods it overrode in this particular class.
    const ComponentInfo* entry = FindEntry(GetObjectClassInfo(object), &component);
    if (!entry || !entry->_superTable)
        return nullptr;
    // Number of table entries taken by the interfaces in front of the wanted one. If the first
    // interface has 8 methods, method 1 of the second stands at entry 9.
    Int at = 0;
    for (Int i = 0; i < component._interfaceCount; ++i)
    {
        const InterfaceDeclaration* declaration = AsDeclaration(component._interfaces[i]);
        if (!declaration)
            continue;
        // Compared by address, since the component calls through the very declaration it lists and
        // the table layout belongs to that version.
        if (declaration == &interface)
            return entry->_superTable + at + index;
        at += MethodCountOf(*declaration);
    }
    return nullptr;
}

const ComponentInfo* PrivateFindComponentEntry(const ClassInfo* info, const ComponentDefinition* component)
{
    return FindEntry(info, component);
}

const ComponentInfo* PrivateFindInterfaceEntry(const ClassInfo* info, const ComponentDefinition* component)
{
    // Unlike PrivateFindComponentEntry this search does not end with the component's own bucket,
    // so it also finds an entry that was filed under a later one.
    return FindEntry(info, component, false);
}

// ---------------------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------------------

void ClassReferences::AddReference(ClassImpl* record)
{
    ClassImpl::AddReference(record);
}

void ClassReferences::Release(ClassImpl* record)
{
    ClassImpl::Release(record);
}

void ObjectReferences::AddReference(void* object)
{
    ::zelvo::AddReference(object);
}

void ObjectReferences::Release(void* object)
{
    PrivateReleaseObject(object);
}

Result<void*> ObjectRef::MakeWritable(ObjectRef& handle, Int)
{
    // Copy on write: an object with a single owner is handed back as it is, a shared one is cloned
    // first, so that the other owners don't see the change.
    void* object = handle.GetPointer();
    if (!object)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (!IsShared(object))
        return object;
    Result<void*> clone = ClassImpl::CloneInstance(object);
    if (!clone)
        return clone.GetError();
    // CloneInstance returns the clone with one reference, which the handle takes over here without
    // adding another. If cloning fails, the handle is left pointing at the old object.
    handle = ObjectRef::Adopt(clone.GetValue());
    return clone.GetValue();
}

String ObjectRef::ToString(const FormatStatement* format) const
{
    if (!GetPointer())
        return StringFromCString("nullptr");
    const MethodEntry* entry = GetObjectMethodEntry(GetPointer(), ObjectInterface::_declaration, ObjectInterface::ToString);
    // Without a usable entry the text is made of the class id and the address, which is also what
    // the object component's own ToString returns.
    if (!entry || !entry->function)
        return IdAtAddressToString(GetObjectClassInfo(GetPointer())->_class->_id, GetPointer());
    auto function = ::zelvo::MethodFunction<ObjectInterface::ToStringFn>(*entry);
    // The adjustment leads from the object's start to the data of the component that implements
    // ToString, which is the self pointer the function expects.
    return function(static_cast<const Char*>(GetPointer()) + entry->adjustment, format);
}

void ObjectToStringCallback(String& result, const void* value, const FormatStatement* statement)
{
    const ObjectRef* reference = static_cast<const ObjectRef*>(value);
    result = reference ? reference->ToString(statement) : StringFromCString("nullptr");
}

void PrivateReleaseObject(void* object)
{
    // Destruction follows just for the call that gave back the last reference. Null is accepted
    // and ignored.
    if (object && ReleaseReference(object))
        PrivateDestroyObject(object);
}

// ---------------------------------------------------------------------------------------------------------
// The class record
// ---------------------------------------------------------------------------------------------------------

namespace
{

void FreeObjectThunk(void* object)
{
    // Stored in each ClassInfo as its _freeObject function, so an object can be released through
    // its class info without naming ClassImpl.
    PrivateReleaseObject(object);
}

void DestructInstanceThunk(void* object)
{
    // Passed to System::PrivateFreeWithDestructor, which needs a plain function. It tears down the
    // contents, while the memory is the system's part.
    ClassImpl::DestructInstance(object);
}

SuperSlot* SuperSlotsOf(ClassImpl* cls)
{
    return const_cast<SuperSlot*>(GetSuperSlots(cls->_classInfo));
}

// The owner word of a component's own super slot (ComponentDefinition::_superOwner).
std::atomic_ref<const void*> SuperOwnerOf(const ComponentDefinition* component)
{
    return std::atomic_ref<const void*>(const_cast<ComponentDefinition*>(component)->_superOwner);
}

// Gives the component's own super slot to the class of the slot when no other class holds it: the owner word is
// taken first, so that a super call of another class never reads the interface and table written after it; no
// object of this class exists yet to read them.
void TakeOwnSuperSlot(const ClassImpl* cls, const SuperSlot& slot)
{
    auto* component = const_cast<ComponentDefinition*>(slot.component);
    const void* none = nullptr;
    // When another class already holds the component's own slot, the call leaves it alone. This
    // class still has the copy in its own super slots.
    if (!SuperOwnerOf(component).compare_exchange_strong(none, cls->_classInfo, std::memory_order_acq_rel))
        return;
    std::atomic_ref<const EntityBase*>(component->_superInterface).store(slot.interface, std::memory_order_relaxed);
    std::atomic_ref<const MethodEntry*>(component->_superTable).store(slot.table, std::memory_order_relaxed);
}

void ClearSuperSlots(ClassImpl* cls)
{
    // The components' own slots this class holds go back first: no object of the class is left to use them.
    for (const SuperSlot* slot = SuperSlotsOf(cls); slot < SuperSlotsOf(cls) + SUPER_SLOT_COUNT; ++slot)
    {
        // Set anew in each round, because a failed exchange overwrites owner with the value it
        // found, and the next comparison would then test for a foreign class.
        const void* owner = cls->_classInfo;
        if (slot->component)
            static_cast<void>(
                SuperOwnerOf(slot->component).compare_exchange_strong(owner, nullptr, std::memory_order_acq_rel));
    }
    // Runs after the owner words were handed back, since the loop above needs the component
    // pointers that this clears.
    std::memset(static_cast<void*>(SuperSlotsOf(cls)), 0, sizeof(SuperSlot) * SUPER_SLOT_COUNT);
}

void DestroyEntry(ComponentInfo& entry)
{
    System::Free(entry._superTable);
    entry._superTable = nullptr;
    // A shared class proxy points at the handler of the entry in front of it. Leaving the freeing
    // to the entry that is not shared keeps the handler from being freed twice.
    if (entry._proxyHandler && !entry._shared)
        System::PrivateFreeWithDestructor(entry._proxyHandler, nullptr);
    entry._proxyHandler = nullptr;
}

// Frees and destructs the components of an instance in reverse position order: free for the first count
// non-shared entries (those whose init ran), destruct for all.
void DestroyComponents(const ClassImpl* cls, void* object, Int initialized)
{
    Char* base = static_cast<Char*>(object);
    Int count = cls->_components.GetCount();
    // After MakeInstanceSteps the class has a short list of the components that have work to do.
    // Without such a list the component entries are walked, with the same order and the same
    // rules.
    if (!cls->_instanceSteps.IsEmpty())
    {
        // None of the steps has a free or destruct function, so the reverse walks would do
        // nothing.
        if (!cls->_destroySteps)
            return;
        const InstanceStep* steps = cls->_instanceSteps.GetFirst();
        const Int n = cls->_instanceSteps.GetCount();
        for (Int i = n - 1; i >= 0; --i)
        {
            // If the init at position 3 failed, initialized is 3 and the components at positions 0
            // to 2 are freed. The failed one and those behind it did not complete an init and are
            // left out.
            if (steps[i].free && steps[i].position < initialized)
                steps[i].free(base + steps[i].offset);
        }
        // Construction ran for all components before the first init, so destruct is called without
        // regard to initialized. It is a second loop so that a free function can still use data of
        // components that are not destructed yet.
        for (Int i = n - 1; i >= 0; --i)
        {
            if (steps[i].destruct)
                steps[i].destruct(base + steps[i].offset);
        }
        return;
    }
    // The count passed in is limited to the number of components before it is used as an index.
    for (Int i = (initialized < count ? initialized : count) - 1; i >= 0; --i)
    {
        const ComponentInfo* entry = cls->_components[i];
        if (!entry->_shared && entry->_descriptor->_free)
            entry->_descriptor->_free(base + entry->_offset);
    }
    for (Int i = count - 1; i >= 0; --i)
    {
        const ComponentInfo* entry = cls->_components[i];
        if (!entry->_shared && entry->_descriptor->_destruct)
            entry->_descriptor->_destruct(base + entry->_offset);
    }
}

void UnregisterSingleImplementations(ClassImpl* cls);

// The order matters. The singleton instance needs the component list and the tables, unregistering
// needs the interface list, and the super slots lie inside the info block, so each is dealt with
// before what it uses is freed.
void DestroyClass(void* block)
{
    auto* cls = static_cast<ClassImpl*>(block);
    if (void* instance = cls->_singletonInstance)
    {
        // The slot is emptied before the teardown, so code called from a component's free function
        // no longer finds the instance there.
        cls->_singletonInstance = nullptr;
        DestroyComponents(cls, instance, cls->_components.GetCount());
        System::Free(instance);
    }
    UnregisterSingleImplementations(cls);
    if (cls->_classInfo)
        ClearSuperSlots(cls);
    // The pointer that was allocated is freed. _classInfo points 512 bytes into this block, behind
    // the super slots.
    System::Free(cls->_classInfoBlock);
    cls->_classInfoBlock = nullptr;
    cls->_classInfo = nullptr;
    System::Free(cls->_infoText);
    cls->_infoText = nullptr;
    for (ComponentInfo& entry : cls->_componentEntries)
        DestroyEntry(entry);
    if (cls->_metaData)
        static_cast<void>(ReleaseCountedBlock(cls->_metaData));
    // Gives back the text reference that Alloc took for the id.
    Id::ReleaseText(cls->_id);
    // Runs the members' destructors by hand, because the object was made with placement new. The
    // memory itself is left to System::PrivateFreeWithDestructor, which called this function.
    cls->~ClassImpl();
}

} // namespace

void ClassImpl::AddReference(const ClassImpl* cls)
{
    ::zelvo::AddReference(cls);
}

void ClassImpl::Release(const ClassImpl* cls)
{
    // Null is accepted. The call that removes the last reference also destroys the class, so cls
    // must not be used after it.
    if (cls && ReleaseReference(cls))
        Free(const_cast<ClassImpl*>(cls));
}

void ClassImpl::Free(ClassImpl* cls)
{
    if (cls)
        System::PrivateFreeWithDestructor(cls, &DestroyClass);
}

// Makes an open class without components and with one reference, which belongs to the caller. Null
// means that one of the two blocks could not be allocated.
ClassImpl* ClassImpl::Alloc(const Id& id, Int32 kind)
{
    void* block = System::AllocClear(Int(sizeof(ClassImpl)), ZELVO_SOURCE_LOCATION);
    if (!block)
        return nullptr;
    Int tableSize = GetInterfaceTableSize();
    // One block holds 512 bytes of super slots, followed by the ClassInfo with the interface
    // tables. It must start cleared, since null functions, zero marker bytes and empty slots all
    // mean not set.
    void* infoBlock = System::AllocClear(tableSize + CLASS_INFO_LEAD, ZELVO_SOURCE_LOCATION);
    if (!infoBlock)
    {
        System::Free(block);
        return nullptr;
    }
    auto* cls = new (block) ClassImpl();
    cls->_id = id;
    Id::AddTextReference(id);
    Int pointers = g_numComponentPointers;
    // The setting is limited to 0 to 10 again here, and the checked value is stored in the class,
    // so that layout and creation use the same number.
    pointers = pointers < 0 ? 0 : (pointers > 10 ? 10 : pointers);
    cls->_componentPointerCount = pointers;
    // The first word holds the class info pointer and the component pointers follow. With 3
    // pointers the data of the components starts at byte 32.
    cls->_size = 8 + 8 * pointers;
    cls->_alignment = 8;
    cls->_state = Int32(CLASS_STATE::OPEN);
    cls->_kind = kind;
    // True as long as just plain interfaces were added. PrivateAddInterfaces clears it at the
    // first other one, and that decides whether adapters are searched and whether the quick check
    // of step 4 runs.
    cls->_plainInterfaces = true;
    // The part of the block that may be zeroed to undo a binding. The fields in front of
    // INTERFACE_TABLE_START, such as the class pointer and bucket heads, are not part of it.
    cls->_tableAreaSize = tableSize - INTERFACE_TABLE_START;
    cls->_classInfoBlock = infoBlock;
    cls->_classInfo = reinterpret_cast<ClassInfo*>(static_cast<Char*>(infoBlock) + CLASS_INFO_LEAD);
    ClassInfo* info = cls->_classInfo;
    info->_class = cls;
    info->_freeObject = &FreeObjectThunk;
    info->_idText = id.GetText();
    info->_idLength = id.GetLength();
    info->_tableSize = tableSize;
    SetReferenceCountWord(cls, REFERENCE_ONE);
    return cls;
}

Block<ComponentInfo* const> ClassImpl::GetComponents(const ClassImpl* cls)
{
    // An empty list has no first element to point at, so an empty block is made explicitly.
    if (cls->_components.IsEmpty())
        return Block<ComponentInfo* const>(nullptr, 0);
    return Block<ComponentInfo* const>(cls->_components.GetFirst(), cls->_components.GetCount());
}

Bool ClassImpl::IsFinalized(const ClassImpl* cls)
{
    // The acquire order pairs with the release store in EnsureFinalized: a thread that reads
    // FINALIZED here also sees the tables, offsets and steps written before it.
    return std::atomic_ref<Int32>(const_cast<Int32&>(cls->_state)).load(std::memory_order_acquire) ==
           Int32(CLASS_STATE::FINALIZED);
}

Bool ClassImpl::IsSubclassOf(const ClassImpl* cls, const ClassImpl* other)
{
    // A missing or empty other class asks for nothing and so counts as a superclass of each class.
    if (!other || other->_components.IsEmpty())
        return true;
    // Subclassing is a question of components: each component of the other class must occur in
    // this one. Their order and the class ids play no part.
    for (const ComponentInfo* entry : other->_components)
    {
        if (!FindEntry(cls->_classInfo, entry->_descriptor))
            return false;
    }
    return true;
}

String ClassImpl::ToString(const ClassImpl* cls, const FormatStatement* format)
{
    if (!cls)
        return StringFromCString("nullptr");
    BaseArray<Char> text;
    auto append = [&text](const Char* part) -> Bool
    {
        Int length = Int(std::strlen(part));
        // AppendSpace hands out room at the end, and the count is raised after the bytes have been
        // copied. A failure before that leaves the text as it was.
        Char* at = text.AppendSpace(length);
        if (!at)
            return false;
        std::memcpy(at, part, size_t(length));
        text.PrivateSetCount(text.GetCount() + length);
        return true;
    };
    const Char* kind = cls->_kind == Int32(CLASS_KIND::ABSTRACT)    ? "abstract class "
                       : cls->_kind == Int32(CLASS_KIND::SINGLETON) ? "singleton class "
                                                                    : "class ";
    Bool ok = append(kind) && append(TextOf(cls->_id));
    // With the format statement "short" the text ends after the class id, and the list of
    // interfaces is left out.
    Block<const Char> shortText = format ? FormatStatement::FindText(format, "short") : Block<const Char>();
    Bool isShort = shortText.GetFirst() && shortText.GetCount() > 0 && shortText[0] != 0;
    if (ok && !isShort)
    {
        ok = append(" implements ");
        Int written = 0;
        for (const InterfaceDeclaration* interface : cls->_interfaces)
        {
            if (!ok)
                break;
            // Since the object interface comes with the object component, it says nothing about
            // the class. It is named below just when the class has no other interface.
            if (interface->_id == ObjectInterface::_declaration._id)
                continue;
            ok = (written == 0 || append(", ")) && append(TextOf(interface->_id));
            ++written;
        }
        if (ok && written == 0)
            ok = append(TextOf(ObjectInterface::_declaration._id));
    }
    // Any failed append leads to an empty string, not to a text that breaks off.
    if (!ok || !text.Append(Char(0)))
        return String();
    return StringFromCString(text.GetFirst());
}

void ClassImpl::InitMetaData(ClassImpl* cls, void*& metaData)
{
    // Given the class's own field, the lines below would set it to null and release the block it
    // held, so this case returns first.
    if (&metaData == &cls->_metaData)
        return;
    void* old = cls->_metaData;
    // Ownership moves: the class takes over the caller's reference and the caller's pointer
    // becomes null. The block held before is released last.
    cls->_metaData = metaData;
    metaData = nullptr;
    if (old)
        static_cast<void>(ReleaseCountedBlock(old));
}

// ---------------------------------------------------------------------------------------------------------
// Adding and removing components
// ---------------------------------------------------------------------------------------------------------

namespace
{

Bool IsFinalState(const ClassImpl* cls)
{
    return ClassImpl::IsFinalized(cls);
}

// The short name of a method ("m" of "m@1a2b").
struct MethodNameText
{
    Char text[256];
    explicit MethodNameText(const Id& name)
    {
        const Char* full = name.GetText();
        Int length = 0;
        // Stops at the @ sign, at the end of the name or after 255 characters, which leaves room
        // for the terminating zero.
        while (full[length] && full[length] != '@' && length < Int(sizeof(text)) - 1)
        {
            text[length] = full[length];
            ++length;
        }
        text[length] = 0;
    }
};

// _components points into _componentEntries, whose elements move when one is inserted or erased.
// The stored positions are the lasting link, so each pointer is set anew from them.
void RebuildComponentList(ClassImpl* cls)
{
    for (ComponentInfo& entry : cls->_componentEntries)
    {
        // The closing entry has no descriptor and is skipped here. Its zero position would
        // otherwise claim the place of the first component.
        if (entry._descriptor && entry._position >= 0 && entry._position < cls->_components.GetCount())
            cls->_components[entry._position] = &entry;
    }
}

void HeadIndices(const ClassImpl* cls, Int* indices)
{
    const ComponentInfo* first = cls->_componentEntries.GetFirst();
    // Heads are turned into indices before the array changes, as its memory may be moved. SetHeads
    // turns them back into pointers afterwards.
    for (Int b = 0; b < BUCKETS; ++b)
        indices[b] = cls->_classInfo->_bucketHeads[b] ? cls->_classInfo->_bucketHeads[b] - first : 0;
}

void SetHeads(ClassImpl* cls, const Int* indices)
{
    ComponentInfo* first = cls->_componentEntries.GetFirst();
    for (Int b = 0; b < BUCKETS; ++b)
        cls->_classInfo->_bucketHeads[b] = first + indices[b];
}

Bool AddInterfaceList(ClassImpl* cls, const ComponentDefinition* descriptor, Error* error)
{
    Result<void> added = ClassImpl::PrivateAddInterfaces(
        cls->_interfaces, cls->_plainInterfaces,
        Block<const EntityBase* const>(descriptor->_interfaces,
                                       descriptor->_interfaces ? descriptor->_interfaceCount : 0));
    if (!added)
    {
        if (error)
            *error = added.GetError();
        return false;
    }
    return true;
}

// Puts the class back to count components and the given instance size.
void RollBack(ClassImpl* cls, Int count, Int size)
{
    // Each removal also rebuilds the interface list and clears the tables. The instance size is
    // not touched by it, so it is set from the value the caller saved.
    while (cls->_components.GetCount() > count)
        ClassImpl::RemoveLastComponent(cls);
    cls->_size = size;
}

} // namespace

// Enters a component in two lists: _components in the order of adding, and _componentEntries
// sorted by bucket for the lookups. On failure the class is as before. The pointer returned stays
// valid until the next insertion or removal.
ComponentInfo* ClassImpl::PrivateInsertComponentInfo(ClassImpl* cls, ComponentDefinition* component, Int offset,
                                                     Int superStart, Bool shared)
{
    Bool proxy = IsClassProxy(component);
    reflection::ProxyHandler* handler = nullptr;
    // A class proxy that is not shared gets a handler of its own. For a shared one it stays null
    // here, and PrivateAppendComponent copies the handler of the entry in front.
    if (proxy && !shared)
    {
        handler = static_cast<reflection::ProxyHandler*>(
            System::Alloc(Int(sizeof(reflection::ProxyHandler)), ZELVO_SOURCE_LOCATION));
        if (!handler)
            return nullptr;
        std::memset(handler, 0, sizeof(reflection::ProxyHandler));
    }
    // Reserves the place first, with null. The pointer is filled in by RebuildComponentList at the
    // end, when the final addresses of the entries are known.
    if (!cls->_components.Append(nullptr))
    {
        System::Free(handler);
        return nullptr;
    }
    Int bucket = EntryBucket(component, offset);
    Int index;
    if (cls->_componentEntries.IsEmpty())
    {
        // The first component makes two entries, its own and the cleared one that closes the
        // array. Later insertions go in front of the closing entry.
        if (!cls->_componentEntries.Resize(2))
        {
            cls->_components.Erase(cls->_components.GetCount() - 1);
            System::Free(handler);
            return nullptr;
        }
        std::memset(cls->_componentEntries.GetFirst(), 0, 2 * sizeof(ComponentInfo));
        Int indices[BUCKETS];
        // Heads up to the component's bucket point at entry 0, later ones at the closing entry.
        // For bucket 5, buckets 0 to 5 get index 0 and the rest index 1.
        for (Int b = 0; b < BUCKETS; ++b)
            indices[b] = b <= bucket ? 0 : 1;
        SetHeads(cls, indices);
        index = 0;
    }
    else
    {
        Int indices[BUCKETS];
        HeadIndices(cls, indices);
        // The new entry goes to the front of its bucket's run, so no older entry of a lower bucket
        // has to change its place.
        index = indices[bucket];
        ComponentInfo* place = cls->_componentEntries.Insert(index);
        if (!place)
        {
            cls->_components.Erase(cls->_components.GetCount() - 1);
            // A failed insertion must leave valid pointers, so they are set again before the error
            // is reported.
            RebuildComponentList(cls);
            System::Free(handler);
            return nullptr;
        }
        std::memset(place, 0, sizeof(ComponentInfo));
        // The runs of the later buckets have moved up by one. Heads of lower buckets and of this
        // one keep their index.
        for (Int b = bucket + 1; b < BUCKETS; ++b)
            ++indices[b];
        SetHeads(cls, indices);
    }
    ComponentInfo& entry = cls->_componentEntries[index];
    Int32 position = Int32(cls->_components.GetCount() - 1);
    entry._descriptor = component;
    entry._offset = Int32(offset);
    entry._position = position;
    // For an adapter this is the lowest position that its super calls lead to, for other
    // components their own position. The adapter search uses it to judge how far down a chain of
    // adapters reaches.
    entry._superStart = (component->GetFlags() & COMPONENT_FLAG_ADAPTER) ? Int32(superStart) : position;
    entry._shared = shared;
    entry._superTable = nullptr;
    entry._proxyHandler = handler;
    if (proxy)
        ++cls->_proxyCount;
    RebuildComponentList(cls);
    return &entry;
}

// Adds interfaces with their base interfaces to a list sorted by depth and then by id text,
// without entering a family twice. A failure part way leaves what was added so far, so callers
// restore the list themselves.
Result<void> ClassImpl::PrivateAddInterfaces(BaseArray<const InterfaceDeclaration*>& list, Bool& plainInterfaces,
                                             Block<const EntityBase* const> interfaces)
{
    for (const EntityBase* record : interfaces)
    {
        const InterfaceDeclaration* declaration = AsDeclaration(record);
        // An interface has to be defined before it can be implemented, because the flags of the
        // definition decide about adapters.
        const InterfaceDefinition* definition = DefinitionOf(declaration);
        if (!definition)
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Definition for interfaces %s not found.",
                             TextOf(record));
        const InterfaceFamily* family = declaration->GetFamily();
        Int depth = declaration->GetDepth();
        const Char* text = declaration->_id.GetText();
        // Smaller depth comes first, and equal depths are ordered by id text. The search below
        // depends on the list keeping exactly this order.
        auto less = [depth, text](const InterfaceDeclaration* other)
        {
            if (other->GetDepth() != depth)
                return other->GetDepth() < depth;
            return std::strcmp(other->_id.GetText(), text) < 0;
        };
        Int low = 0;
        Int high = list.GetCount();
        while (low < high)
        {
            Int middle = (low + high) / 2;
            if (less(list[middle]))
                low = middle + 1;
            else
                high = middle;
        }
        Bool present = false;
        // Several versions of an interface can share depth and id, so the whole run of equal
        // entries is compared. The same declaration or the same family counts as present, while
        // another version gets its own place.
        for (Int i = low; i < list.GetCount(); ++i)
        {
            const InterfaceDeclaration* other = list[i];
            if (other->GetDepth() != depth || std::strcmp(other->_id.GetText(), text) != 0)
                break;
            if (other == declaration || (family && other->GetFamily() == family))
            {
                present = true;
                break;
            }
        }
        // The base interfaces were added together with the entry that is already there, so they
        // need no second visit.
        if (present)
            continue;
        const InterfaceDeclaration** place = list.Insert(low);
        if (!place)
            return OutOfMemory(__LINE__);
        *place = declaration;
        if (!(definition->GetFlags() & INTERFACE_FLAG_PLAIN))
            plainInterfaces = false;
        // The recursion uses the same list and flag, so a single base interface that is not plain
        // also ends the plain state.
        Result<void> bases = PrivateAddInterfaces(list, plainInterfaces, GetBaseInterfaces(*declaration));
        if (!bases)
            return bases;
    }
    return OK;
}

// Finds the last component before position n that implements the method. With fill it also makes
// sure that the table of the asked family has the entry, copying it from the version the component
// was written for. Null without an error means that no component implements it.
const ComponentInfo* ClassImpl::PrivateFindSuperComponent(ClassImpl* cls, Int n, const InterfaceFamily* family,
                                                          const Id& methodName, Bool fill, Error* error)
{
    if (!family)
        return nullptr;
    if (n > cls->_components.GetCount())
        n = cls->_components.GetCount();
    // Goes backwards, because a later component overrides an earlier one.
    for (Int p = n - 1; p >= 0; --p)
    {
        const ComponentInfo* entry = cls->_components[p];
        const MethodMapEntry* method = FindMethod(*entry->_descriptor, family->_key, methodName);
        if (!method)
            continue;
        if (fill)
        {
            ClassInfo* info = cls->_classInfo;
            const InterfaceFamily* version = method->family;
            Int sourceOffset = version->_declaration ? version->_declaration->GetOffset() : -1;
            // Filling reads tables that binding has already written, so it can run just after the
            // component found was bound. A table that is not there shows a broken order and is
            // reported as an assertion.
            if (!info->HasTable(sourceOffset) || method->index < 0)
            {
                if (error)
                    *error = AssertionError(__LINE__, "src->PrivateIsValid() && idx");
                return nullptr;
            }
            // Copied by value, since making the other table below writes into the same block.
            const MethodEntry source = info->GetTable(sourceOffset)[method->index];
            if (!source.function)
            {
                if (error)
                    *error = AssertionError(__LINE__, "srcEntry.ptr");
                return nullptr;
            }
            // The component implements another version of the interface. If the method is at index
            // 1 there and at index 3 in the asked family, entry 1 of the one table is copied to
            // entry 3 of the other.
            if (version != family)
            {
                MethodEntry* table = family->_declaration ? GetOrCreateMTable(info, *family->_declaration) : nullptr;
                Int index = family->FindMethod(methodName.GetText(), methodName.GetLength());
                if (!table || index < 0)
                {
                    if (error)
                        *error = AssertionError(__LINE__, "idx");
                    return nullptr;
                }
                table[index] = source;
            }
        }
        // Without fill the tables are not looked at, so the answer can be had before the class is
        // bound.
        return entry;
    }
    return nullptr;
}

// Checks that each super call of the component has a server before position n, and returns the
// lowest super start among those servers. With n = 4 and servers whose super starts are 3 and 1,
// the result is 1; without super calls it is n.
Result<Int> ClassImpl::PrivateCheckSuperCalls(ClassImpl* cls, const ComponentDefinition* component, Int n, Bool fill)
{
    Int start = n;
    for (Int i = 0; i < component->_superCallCount && i < ComponentDefinition::MAX_SUPER_CALLS; ++i)
    {
        const SuperCall& call = component->_superCalls[i];
        const InterfaceDeclaration* declaration = AsDeclaration(call.interface);
        const InterfaceFamily* family = declaration ? declaration->GetFamily() : nullptr;
        MethodRequirement requirement{};
        Bool known = SuperCallRequirement(call, requirement);
        const ComponentInfo* found = nullptr;
        if (known)
        {
            Error error;
            found = PrivateFindSuperComponent(cls, n, family, requirement.name, fill, &error);
            // An error from the search means a table that could not be filled, which is different
            // from a method that no component implements.
            if (error)
                return error;
        }
        if (!found)
        {
            // A super call that can't be turned into a requirement has no method name, so an empty
            // id is used for the message.
            MethodNameText name(known ? requirement.name : Id{});
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                             "Component %s does a super call to %s.%s, but there is no super component which "
                             "implements this method.",
                             TextOf(component->_id), TextOf(call.interface), name.text);
        }
        if (found->_superStart < start)
            start = found->_superStart;
    }
    return start;
}

// Puts one component at the end of the class: checks its super calls, picks its offset, makes its
// entry and super table and adds its interfaces. It neither runs the initializer nor looks for
// adapters, which PrivateAddComponent has done before. Returns the position.
Result<Int> ClassImpl::PrivateAppendComponent(ClassImpl* cls, ComponentDefinition* component, Bool shared)
{
    Result<Int> superStart = PrivateCheckSuperCalls(cls, component, cls->_components.GetCount(), false);
    if (!superStart)
        return superStart.GetError();
    Int savedSize = cls->_size;
    Int offset = cls->_size;
    if (component->_size > 0)
    {
        Int alignment = component->_alignment > 0 ? component->_alignment : 1;
        // Rounds up to the alignment, which must be a power of two for this mask to work. Size 44
        // and alignment 8 give (44 + 7) & ~7 = 48.
        offset = (cls->_size + alignment - 1) & ~(alignment - 1);
    }
    const ComponentInfo* last = cls->_components.IsEmpty() ? nullptr : cls->_components.GetLast();
    Bool proxy = IsClassProxy(component);
    if (proxy && shared)
    {
        // A shared proxy uses offset and handler of the proxy directly in front of it, so it can't
        // stand anywhere else.
        if (!last || !IsClassProxy(last->_descriptor))
            return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "Shared class proxy %s doesn't follow a class proxy.",
                             TextOf(component->_id));
        offset = last->_offset;
    }
    else if (proxy)
    {
        if (cls->_proxyCount >= MAX_CLASS_PROXIES)
            return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__,
                             "You can't add more than %d class proxies to a class.", int(MAX_CLASS_PROXIES));
        // Takes the next free tag; _proxyCount has not been raised for this component yet. The
        // first proxy of a class gets offset 1, the eighth gets 9.
        offset = PROXY_OFFSETS[cls->_proxyCount];
    }
    else if (shared && (component->GetFlags() & COMPONENT_FLAG_CLASS_PROXY))
    {
        if (!last || !(last->_descriptor->GetFlags() & COMPONENT_FLAG_CLASS_PROXY))
            return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__,
                             "Shared component %s doesn't follow a component with a class proxy.",
                             TextOf(component->_id));
        // The data belongs to the component in front. This entry points at the same offset, and
        // the size of the class does not grow.
        offset = last->_offset;
    }
    else if (shared)
    {
        return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Component %s can't share the data of %s.",
                         TextOf(component->_id), last ? TextOf(last->_descriptor->_id) : "nullptr");
    }
    else if (component->_size > 0)
    {
        // Moves the size up to the aligned offset. The component's own size is added at the end of
        // the function, when nothing can fail any more.
        cls->_size = offset;
    }
    ComponentInfo* entry = PrivateInsertComponentInfo(cls, component, offset, superStart.GetValue(), shared);
    if (!entry)
    {
        cls->_size = savedSize;
        return OutOfMemory(__LINE__);
    }
    // The insertion may have moved the entries, so last serves just as a test here. The handler is
    // read through the list, where the preceding component now stands at the last place but one.
    if (proxy && shared)
        entry->_proxyHandler = last ? cls->_components[cls->_components.GetCount() - 2]->_proxyHandler : nullptr;
    Int position = entry->_position;
    Int count = cls->_components.GetCount();
    if (component->_tableBytes > 0)
    {
        // Receives the method entries that this component overrides once the class is bound. Until
        // then it is all null.
        auto* table = static_cast<MethodEntry*>(
            System::AllocClear(component->_tableBytes, SourceLocation{__FILE__, __LINE__, "SuperMTable"}));
        if (!table)
        {
            RollBack(cls, count - 1, savedSize);
            return OutOfMemory(__LINE__);
        }
        cls->_components[position]->_superTable = table;
    }
    Error error;
    if (!AddInterfaceList(cls, component, &error))
    {
        RollBack(cls, count - 1, savedSize);
        return error;
    }
    // A shared component brings no data, so it changes neither the alignment nor the size of an
    // instance.
    if (!shared)
    {
        if (component->_alignment > cls->_alignment && component->_size > 0)
            cls->_alignment = component->_alignment;
        cls->_size += component->_size;
    }
    return position;
}

// The way in for a component: it adds the object component if needed, runs the initializer,
// refuses unsuitable components, finds adapters for the super calls and then appends. A failure
// takes the class back to the components it had at the start, including an object component added
// on the way.
Result<Int> ClassImpl::PrivateAddComponent(ClassImpl* cls, ComponentDefinition* component, Bool shared)
{
    // The layout and the tables of a finalized class are in use by its instances, so nothing may
    // be added any more.
    if (IsFinalState(cls))
        return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "Class has already been finalized.");
    if (!component || component->_id.IsEmpty())
        return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Uninitialized component used as argument.");
    // Taken before the object component is added below, so that a failure removes this one as
    // well.
    const Int savedCount = cls->_components.GetCount();
    const Int savedSize = cls->_size;
    auto fail = [cls, savedCount, savedSize](Error error) -> Result<Int>
    {
        RollBack(cls, savedCount, savedSize);
        return error;
    };
    Bool proxy = IsClassProxy(component);
    if (!IsBaseComponent(component))
    {
        if (cls->_components.IsEmpty())
        {
            Result<Int> object = PrivateAddComponent(cls, &g_objectComponent, false);
            if (!object)
                return object.GetError();
        }
        if (!proxy)
        {
            // Just the last component has to be tested: nothing but class proxies can follow a
            // final component through this function, and those are exempt.
            const ComponentDefinition* last = cls->_components.GetLast()->_descriptor;
            if (last->GetFlags() & COMPONENT_FLAG_FINAL)
                return fail(MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__,
                                      "Can't add component %s after final component %s.", TextOf(component->_id),
                                      TextOf(last->_id)));
        }
    }
    // Runs before size, alignment and super calls are read, because an initializer may set them.
    // InitSelfPointer, for example, sets the size of the self pointer component here.
    Result<void> initialized = CallInitializer(*component, cls);
    if (!initialized)
        return fail(initialized.GetError());
    if (!(component->GetFlags() & COMPONENT_FLAG_ADAPTABLE))
        return fail(MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                              "Component %s can't be adapted to the main version of its interface.",
                              TextOf(component->_id)));
    // Adding a component again is no error: -1 says that the class already has it and was left
    // unchanged. Class proxies are exempt, as the same one may stand in a class several times.
    if (!proxy && !cls->_components.IsEmpty() && FindEntry(cls->_classInfo, component))
        return Int(-1);
    // Without super calls there is nothing for an adapter to serve at this point.
    if (component->_superCallCount == 0)
    {
        Result<Int> appended = PrivateAppendComponent(cls, component, shared);
        if (!appended)
            return fail(appended.GetError());
        return appended;
    }
    // The super calls are gathered as requirements for the adapter search. One that can't be
    // expressed this way is not entered and is reported by PrivateCheckSuperCalls when the
    // component is appended.
    BaseArray<MethodRequirement> requirements;
    Bool allPlain = true;
    for (Int i = 0; i < component->_superCallCount && i < ComponentDefinition::MAX_SUPER_CALLS; ++i)
    {
        const SuperCall& call = component->_superCalls[i];
        const InterfaceDeclaration* declaration = AsDeclaration(call.interface);
        const InterfaceDefinition* definition = DefinitionOf(declaration);
        if (!definition)
            return fail(AssertionError(__LINE__, "Condition def not fulfilled. "));
        if (!(definition->GetFlags() & INTERFACE_FLAG_PLAIN))
            allPlain = false;
        MethodRequirement requirement{};
        if (SuperCallRequirement(call, requirement) && !requirements.Append(requirement))
            return fail(OutOfMemory(__LINE__));
    }
    // Adapters are searched unless the class and the interfaces called are plain. In the plain
    // case the check of the super calls during appending is enough.
    if (!(cls->_plainInterfaces && allPlain))
    {
        BaseArray<ComponentDefinition*> adapters;
        Result<void> resolved = ResolveSuperCallsAndAdapters(
            adapters, GetComponents(cls), component, cls,
            Block<const MethodRequirement>(requirements.GetFirst(), requirements.GetCount()), 0);
        if (!resolved)
            return fail(resolved.GetError());
        // The adapters go in before the component, in the order the search returned them, so each
        // is already there when a later one makes its super calls to it.
        for (ComponentDefinition* adapter : adapters)
        {
            Result<Int> appended = PrivateAppendComponent(cls, adapter, false);
            if (!appended)
                return fail(appended.GetError());
        }
    }
    Result<Int> appended = PrivateAppendComponent(cls, component, shared);
    if (!appended)
        return fail(appended.GetError());
    return appended;
}

Result<void> ClassImpl::AddComponent(ClassImpl* cls, ComponentDefinition* component)
{
    // The position is dropped. A component the class already has also ends in success, since -1 is
    // a value and no error.
    Result<Int> added = PrivateAddComponent(cls, component, false);
    if (!added)
        return added.GetError();
    return OK;
}

Result<Int> ClassImpl::AddProxyComponent(ClassImpl* cls, ComponentDefinition* component, Bool shared)
{
    return PrivateAddComponent(cls, component, shared);
}

Result<void> ClassImpl::AddComponents(ClassImpl* cls, const ClassImpl* other)
{
    if (!other)
    {
        Error error = MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                                "Superclass is null. The Id used to get the ClassInterface might have been wrong.");
        // The error passes through StopOnError before it is returned, so a wrong class id shows up
        // where the superclass is used.
        StopOnError(error);
        return error;
    }
    for (const ComponentInfo* entry : other->_components)
    {
        // Class proxies are not taken over from the other class, as their offsets and handlers
        // belong to that class.
        if (IsClassProxy(entry->_descriptor))
            continue;
        // A failure undoes the component that failed. Those taken over in earlier rounds stay in
        // the class.
        Result<Int> added = PrivateAddComponent(cls, entry->_descriptor, entry->_shared);
        if (!added)
            return added.GetError();
    }
    return OK;
}

// Undoes the last insertion and all that was derived from the component list. The instance size is
// left as it is, because the padding in front of the component can't be told from here; callers
// restore it.
void ClassImpl::RemoveLastComponent(ClassImpl* cls)
{
    if (cls->_components.IsEmpty())
        return;
    ComponentInfo* entry = cls->_components.GetLast();
    // Index and bucket are worked out first, as the entry is emptied and then erased.
    Int index = entry - cls->_componentEntries.GetFirst();
    Int bucket = EntryBucket(*entry);
    Bool proxy = IsClassProxy(entry->_descriptor);
    DestroyEntry(*entry);
    Int indices[BUCKETS];
    HeadIndices(cls, indices);
    cls->_componentEntries.Erase(index);
    // The runs behind the erased entry have moved down by one, the opposite of the step in
    // PrivateInsertComponentInfo.
    for (Int b = bucket + 1; b < BUCKETS; ++b)
        --indices[b];
    static_cast<void>(cls->_components.Erase(cls->_components.GetCount() - 1));
    if (proxy)
        --cls->_proxyCount;
    if (cls->_components.IsEmpty())
    {
        // Nothing but the closing entry is left, so the array goes too. The next insertion starts
        // again with two entries and needs null heads and an empty array for it.
        cls->_componentEntries.Reset();
        for (Int b = 0; b < BUCKETS; ++b)
            cls->_classInfo->_bucketHeads[b] = nullptr;
    }
    else
    {
        SetHeads(cls, indices);
        RebuildComponentList(cls);
    }
    // An interface may have come from several components, so the list can't simply drop those of
    // the removed one. It is emptied and filled again from the components that remain.
    cls->_interfaces.Flush();
    cls->_plainInterfaces = true;
    ClearSuperSlots(cls);
    // Entries in the tables may point at functions of the removed component. The class has to be
    // bound anew after this.
    std::memset(cls->_classInfo->GetBytes() + INTERFACE_TABLE_START, 0, size_t(cls->_tableAreaSize));
    for (const ComponentInfo* remaining : cls->_components)
        static_cast<void>(AddInterfaceList(cls, remaining->_descriptor, nullptr));
}

// ---------------------------------------------------------------------------------------------------------
// Finalization
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A text grown piece by piece; false once memory ran out.
struct TextBuilder
{
    BaseArray<Char> text;
    Bool ok = true;

    TextBuilder& Add(const Char* part, Int length = -1)
    {
        // Once memory has run out, further pieces are ignored, so a chain of calls needs one test
        // at the end, made by Finish.
        if (!ok)
            return *this;
        if (length < 0)
            length = Int(std::strlen(part));
        Char* at = text.AppendSpace(length);
        if (!at)
        {
            ok = false;
            return *this;
        }
        std::memcpy(at, part, size_t(length));
        text.PrivateSetCount(text.GetCount() + length);
        return *this;
    }
    // Adds the terminating zero and returns the text, or null if any step failed. The pointer
    // belongs to the builder and is valid while the builder exists.
    const Char* Finish()
    {
        if (ok && !text.Append(Char(0)))
            ok = false;
        return ok ? text.GetFirst() : nullptr;
    }
};

Result<void> RunClassTransformers(ClassImpl* cls)
{
    // Without the registry there are no transformers, which is no error.
    RegistryImpl* registry = RegistryImpl::Find(CLASS_TRANSFORMER_REGISTRY_ID);
    if (!registry)
        return OK;
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    if (!iterator)
        return OutOfMemory(__LINE__);
    Result<void> result = OK;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        // A transformer gets the class itself and may change it, so this runs before the checks,
        // the closure and the binding of the finalization.
        auto* transformer = static_cast<const ClassTransformer*>(iterator->GetEntry(&GetClassTransformerType()));
        if (transformer && transformer->function)
        {
            result = transformer->function(*cls, transformer->context);
            // The first failure ends the walk, and its error becomes the result. The iterator is
            // freed on both ways out.
            if (!result)
                break;
        }
    }
    iterator->Free();
    return result;
}

// Every (family key, method name) pair of the interfaces, each once.
Bool CollectRequirements(const BaseArray<const InterfaceDeclaration*>& interfaces,
                         BaseArray<MethodRequirement>& requirements)
{
    for (const InterfaceDeclaration* interface : interfaces)
    {
        const InterfaceFamily* family = interface->GetFamily();
        if (!family)
            continue;
        for (const Id& name : family->_methodIds)
        {
            Bool known = false;
            for (const MethodRequirement& requirement : requirements)
            {
                // Two versions of an interface share the key, so a method they have in common is
                // entered once. If one has a and b and the other b and c, the list holds a, b and
                // c.
                if (requirement.key == family->_key && requirement.name == name)
                {
                    known = true;
                    break;
                }
            }
            if (!known && !requirements.Append(MethodRequirement{family->_key, name}))
                return false;
        }
    }
    return true;
}

Bool ImplementedByAny(const ClassImpl* cls, const InterfaceMapRecord* key, const Id& name)
{
    for (Int p = cls->_components.GetCount() - 1; p >= 0; --p)
    {
        if (FindMethod(*cls->_components[p]->_descriptor, key, name))
            return true;
    }
    return false;
}

// Appends a list of an interface-map record to target, copied under the interface-map lock (the object system
// may add to the list meanwhile); false when memory runs out.
template <typename LIST, typename T> Bool CopyUnderInterfaceMapLock(const LIST& list, BaseArray<T>& target)
{
    Spinlock& lock = GetInterfaceMapLock();
    lock.Lock();
    Bool ok = true;
    for (const auto& element : list)
    {
        if (!target.Append(element))
        {
            ok = false;
            break;
        }
    }
    lock.Unlock();
    return ok;
}

// The declarations registered under the interface's id.
Bool RelatedDeclarations(const InterfaceDeclaration* interface, BaseArray<const InterfaceDeclaration*>& related)
{
    // An interface without a key has no relatives, which counts as success with an empty list.
    InterfaceMapRecord* key = KeyOf(interface);
    return !key || CopyUnderInterfaceMapLock(key->_declarations, related);
}

// The required-super-call check of the component at position p > 0.
Result<void> CheckRequiredSuperCalls(const ClassImpl* cls, const ComponentInfo* entry)
{
    const ComponentDefinition* component = entry->_descriptor;
    const MethodMap* map = GetMethodMap(*component);
    if (!map)
        return OK;
    for (Int i = 0; i < map->count; ++i)
    {
        const MethodMapEntry& method = map->Entries()[i];
        const InterfaceDeclaration* declaration = method.family->_declaration;
        // Just methods that the interface marks as needing a super call are examined.
        if (!declaration || !declaration->_methodFlags ||
            !(declaration->_methodFlags[method.index] & METHOD_FLAG_SUPER_CALL))
            continue;
        // A component must call the super method if a component in front of it implements the
        // method. If it is the first to do so, there is nothing to call and the rule does not
        // apply.
        Bool earlier = false;
        for (Int p = entry->_position - 1; p >= 0 && !earlier; --p)
            earlier = FindMethod(*cls->_components[p]->_descriptor, method.key, method.name) != nullptr;
        if (!earlier)
            continue;
        Bool calls = false;
        for (Int k = 0; k < component->_superCallCount && k < ComponentDefinition::MAX_SUPER_CALLS && !calls; ++k)
        {
            const SuperCall& call = component->_superCalls[k];
            // The call is recognized by the interface id and the method index, so it may name
            // another declaration object with the same id.
            calls = call.interface && call.methodIndex == method.index && call.interface->_id == declaration->_id;
        }
        if (!calls)
        {
            MethodNameText name(method.name);
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                             "Component %s doesn't make a super call to method %s.%s.", TextOf(component->_id),
                             TextOf(declaration->_id), name.text);
        }
    }
    return OK;
}

void UnregisterSingleImplementations(ClassImpl* cls)
{
    for (const InterfaceDeclaration* interface : cls->_interfaces)
    {
        const InterfaceDefinition* definition = DefinitionOf(interface);
        if (!definition || !(definition->GetFlags() & INTERFACE_FLAG_SINGLE_IMPLEMENTATION))
            continue;
        if (InterfaceMapRecord* record = FindInterfaceMapRecord(interface->_id))
        {
            // The exchange clears the entry just if this class holds it. That makes the function
            // harmless for a class that was not registered, as in a finalization that failed
            // early.
            void* expected = cls;
            std::atomic_ref<void*>(record->_implementationClass)
                .compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        }
    }
}

Result<void> RegisterSingleImplementations(ClassImpl* cls)
{
    for (const InterfaceDeclaration* interface : cls->_interfaces)
    {
        const InterfaceDefinition* definition = DefinitionOf(interface);
        if (!definition || !(definition->GetFlags() & INTERFACE_FLAG_SINGLE_IMPLEMENTATION))
            continue;
        InterfaceMapRecord* record = FindInterfaceMapRecord(interface->_id);
        if (!record)
            return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__,
                             "No component registered for interface %s with single implementation.",
                             TextOf(interface->_id));
        void* expected = nullptr;
        // Claims the interface for this class in one atomic step. Finding the class itself there
        // is accepted, which happens when its list has several declarations with the same id.
        if (!std::atomic_ref<void*>(record->_implementationClass)
                 .compare_exchange_strong(expected, cls, std::memory_order_acq_rel) &&
            expected != cls)
        {
            // The failed exchange left the other class in expected, so the message can name it.
            String other = ClassImpl::ToString(static_cast<const ClassImpl*>(expected), nullptr);
            BaseArray<Char> text;
            Result<void> converted = other.GetCString(text);
            const Char* name = converted && text.Append(Char(0)) ? text.GetFirst() : "nullptr";
            return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__,
                             "There already exists class %s which implements interface %s.", name,
                             TextOf(interface->_id));
        }
        // Records that wait for the single implementation are initialized now. They are copied
        // first, so that the lock is not held while initializers run, which may themselves need
        // the interface map.
        BaseArray<EntityBase*> waiting;
        if (!CopyUnderInterfaceMapLock(record->_waiting, waiting))
            return OutOfMemory(__LINE__);
        for (EntityBase* entity : waiting)
        {
            Result<void> initialized = CallInitializer(*entity, nullptr);
            if (!initialized)
                return initialized;
        }
    }
    return OK;
}

} // namespace

namespace
{
Bool AnyAdapterServes(const MethodRequirement& requirement);
} // namespace

namespace
{

// Declared ahead because InitObjectToCall compares a table entry with the address of this
// function.
Result<void> ObjectInitObject(void*, const void*);

// The InitObject entry Create calls on a new instance of the class, or null: the object component's own
// InitObject does nothing, so a class that keeps it skips the call and the reference held around it.
const MethodEntry* InitObjectToCall(const ClassInfo* info)
{
    const Int offset = ObjectInterface::_declaration.GetOffset();
    if (!info->HasTable(offset))
        return nullptr;
    // Reads the finished table, so the class has to be bound before. A component that overrides
    // InitObject has replaced the entry by then.
    const MethodEntry* init = info->GetTable(offset) + ObjectInterface::InitObject;
    if (!init->function || init->function == reinterpret_cast<const void*>(&ObjectInitObject))
        return nullptr;
    return init;
}

// The steps of the class's components that construct, initialize, free, destruct, take a self pointer or fill a
// component-pointer word; false when memory runs out (the list is then empty). Also whether creation is quiet.
Bool MakeInstanceSteps(ClassImpl* cls)
{
    // The list is made from scratch each time, and the flags get the values that stand for not
    // known yet. An empty list makes creation and destruction walk the component entries instead.
    cls->_instanceSteps.Reset();
    cls->_quietCreate = false;
    cls->_destroySteps = false;
    cls->_initObjectEntry = nullptr;
    const Int count = cls->_components.GetCount();
    for (Int i = 0; i < count; ++i)
    {
        const ComponentInfo* entry = cls->_components[i];
        if (entry->_shared)
            continue;
        const ComponentDefinition* component = entry->_descriptor;
        // Collects what creation and destruction need from an entry and its descriptor. A self
        // pointer is planned for offsets that are multiples of 8, which leaves out the class
        // proxies. Word 1 + i takes the component pointer; 0 means none, as word 0 holds the class
        // info.
        InstanceStep step{Int32(i),
                          entry->_offset,
                          (entry->_offset & 7) == 0 ? Int32(entry->_offset + component->_selfPtrOffset) : -1,
                          i < cls->_componentPointerCount ? Int32(1 + i) : 0,
                          component->_construct,
                          component->_init,
                          component->_free,
                          component->_destruct};
        // A component that has nothing to do in an instance gets no step, which keeps the loops in
        // PrivateCreateInstance and DestroyComponents short.
        if (step.selfAt < 0 && step.pointerWord == 0 && !step.construct && !step.init && !step.free && !step.destruct)
            continue;
        if (!cls->_instanceSteps.Append(step))
        {
            cls->_instanceSteps.Reset();
            return false;
        }
    }
    cls->_initObjectEntry = InitObjectToCall(cls->_classInfo);
    Bool quiet = !cls->_initObjectEntry;
    Bool destroys = false;
    for (const InstanceStep& step : cls->_instanceSteps)
    {
        // Creation is quiet when neither an init function nor an InitObject override runs. Nobody
        // else can then have seen the new object, and Create may set the first reference without
        // an atomic operation.
        quiet = quiet && !step.init;
        destroys = destroys || step.free || step.destruct;
    }
    cls->_quietCreate = quiet;
    cls->_destroySteps = destroys;
    return true;
}

// The first interface declaration a component lists, or null.
const InterfaceDeclaration* FirstDeclarationOf(const ComponentDefinition* component)
{
    for (Int i = 0; i < component->_interfaceCount; ++i)
    {
        if (const InterfaceDeclaration* declaration = AsDeclaration(component->_interfaces[i]))
            return declaration;
    }
    return nullptr;
}

// Gives components with a super table a super slot (see SuperSlot): the component, the first declaration it
// lists and the table the search (PrivateFindSuperEntry) finds in the class, with a copy of the entries of that
// declaration. Components whose table holds an overridden entry of that declaration (a super call can reach a
// function) choose first, then those whose entries there are all empty; later components before earlier ones.
void FillSuperSlots(ClassImpl* cls)
{
    // Starts from empty slots and gives back the components' own slots that this class held, as
    // the tables they point at may be those of an earlier run.
    ClearSuperSlots(cls);
    SuperSlot* slots = SuperSlotsOf(cls);
    for (Int pass = 0; pass < 2; ++pass)
    {
        for (Int i = cls->_components.GetCount() - 1; i >= 0; --i)
        {
            const ComponentDefinition* component = cls->_components[i]->_descriptor;
            const UInt64 bucket = UInt64(component->_bucket);
            // Each component has two possible slots, given by the lowest two bits of its bucket
            // and by the next two. Bucket 6, binary 0110, can use slot 2 or slot 1.
            SuperSlot* first = slots + (bucket & 3);
            SuperSlot* second = slots + ((bucket >> 2) & 3);
            if (first->component == component || second->component == component)
                continue;
            // If both places are taken by other components, this one gets no slot and its super
            // calls use the search in PrivateFindSuperEntry.
            SuperSlot* slot = !first->component ? first : (!second->component ? second : nullptr);
            const ComponentInfo* found = FindEntry(cls->_classInfo, component);
            const InterfaceDeclaration* declaration = FirstDeclarationOf(component);
            if (!slot || !found || !found->_superTable || !declaration)
                continue;
            const Int methods = MethodCountOf(*declaration);
            Bool overrides = false;
            // Just the entries of the first declaration count, because the slot describes that one
            // interface.
            for (Int k = 0; k < methods && !overrides; ++k)
                overrides = found->_superTable[k].function != nullptr;
            if (!overrides && pass == 0)
                continue;
            slot->component = component;
            slot->interface = declaration;
            slot->table = found->_superTable;
            // A slot has room for a fixed number of entries. For an interface with more methods,
            // count tells how many were copied, and slot->table leads to the full table.
            slot->count = methods < SUPER_SLOT_ENTRIES ? methods : SUPER_SLOT_ENTRIES;
            std::memcpy(static_cast<void*>(slot->entries), found->_superTable,
                        sizeof(MethodEntry) * size_t(slot->count));
            TakeOwnSuperSlot(cls, *slot);
        }
    }
}

} // namespace

// Turns an open class into one that can make instances. The components are completed first, then
// bound in position order, and the checks and derived data follow. EnsureFinalized calls it with
// the state at FINALIZING, which keeps other threads out until it returns.
Result<void> ClassImpl::PrivateFinalizeClass(ClassImpl* cls)
{
    // Everything this run adds or makes goes again when it fails, so that a second run starts from the class
    // as it was given.
    const Int savedCount = cls->_components.GetCount();
    const Int savedSize = cls->_size;
    const Int savedAlignment = cls->_alignment;
    BaseArray<const InterfaceDeclaration*> savedInterfaces;
    if (!savedInterfaces.CopyFrom(cls->_interfaces))
        return OutOfMemory(__LINE__);
    const Bool savedPlain = cls->_plainInterfaces;
    // The single way out on failure. Unregistering comes first because it goes by the interfaces
    // the class has at that moment, and RollBack then rebuilds that list.
    auto fail = [&](Error error) -> Result<void>
    {
        UnregisterSingleImplementations(cls);
        RollBack(cls, savedCount, savedSize);
        cls->_alignment = savedAlignment;
        // RollBack has made the list from the components. The saved copy puts back exactly what
        // the class had, and the plain flag goes with it.
        static_cast<void>(cls->_interfaces.CopyFrom(savedInterfaces));
        cls->_plainInterfaces = savedPlain;
        if (!cls->_dataType.IsNull())
            cls->_dataType.Reset();
        cls->_offsetMap.Reset();
        cls->_instanceSteps.Reset();
        cls->_quietCreate = false;
        cls->_destroySteps = false;
        cls->_initObjectEntry = nullptr;
        ClearSuperSlots(cls);
        // The info holds plain pointers into data of the class that is dropped here, so they have
        // to go as well.
        cls->_classInfo->_offsetMap = nullptr;
        cls->_classInfo->_infoText = nullptr;
        System::Free(cls->_infoText);
        cls->_infoText = nullptr;
        std::memset(cls->_classInfo->GetBytes() + INTERFACE_TABLE_START, 0, size_t(cls->_tableAreaSize));
        return error;
    };

    // 1. The object component.
    if (cls->_components.IsEmpty())
    {
        Result<void> added = AddComponent(cls, &g_objectComponent);
        if (!added)
            return fail(added.GetError());
    }
    // 2. An abstract class builds nothing.
    if (cls->_kind == Int32(CLASS_KIND::ABSTRACT))
        return OK;
    // 3. Class transformers.
    Result<void> transformed = RunClassTransformers(cls);
    if (!transformed)
        return fail(transformed.GetError());
    // 4. Quick check of plain classes.
    if (cls->_plainInterfaces)
    {
        // Gathers the names of all methods that no component implements, so a plain class reports
        // them in one message. Step 10 also checks, but it stops at the first.
        TextBuilder missing;
        Int count = 0;
        for (const InterfaceDeclaration* interface : cls->_interfaces)
        {
            const InterfaceFamily* family = interface->GetFamily();
            if (!family)
                continue;
            for (const Id& name : family->_methodIds)
            {
                if (ImplementedByAny(cls, family->_key, name))
                    continue;
                MethodNameText shortName(name);
                if (count++ > 0)
                    missing.Add(", ");
                missing.Add(TextOf(interface->_id)).Add(".").Add(shortName.text);
            }
        }
        if (count > 0)
        {
            const Char* list = missing.Finish();
            if (!list)
                return fail(OutOfMemory(__LINE__));
            return fail(MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                                  "Class %s doesn't implement %s, but is not declared abstract.", TextOf(cls->_id),
                                  list));
        }
    }
    // 5. Interface closure.
    BaseArray<const InterfaceDeclaration*> closed;
    // Works on a copy, because the class's own list stays as it is until step 13 replaces it.
    if (!closed.CopyFrom(cls->_interfaces))
        return fail(OutOfMemory(__LINE__));
    for (;;)
    {
        // Passes are repeated until one adds nothing. The list is sorted, so a new declaration may
        // land in front of the current index and be missed by the running pass.
        Int before = closed.GetCount();
        for (Int i = 0; i < closed.GetCount(); ++i)
        {
            BaseArray<const InterfaceDeclaration*> related;
            if (!RelatedDeclarations(closed[i], related))
                return fail(OutOfMemory(__LINE__));
            for (const InterfaceDeclaration* declaration : related)
            {
                const InterfaceDefinition* definition = DefinitionOf(declaration);
                // Related versions join the list just if their definition carries the implied
                // flag. The class then offers them too, although none of its components names
                // them.
                if (!definition || !(definition->GetFlags() & INTERFACE_FLAG_IMPLIED))
                    continue;
                // A local flag, so that implied interfaces don't change the plain state of the
                // class.
                Bool plain = true;
                const EntityBase* one[] = {declaration};
                Result<void> added = PrivateAddInterfaces(closed, plain, Block<const EntityBase* const>(one, 1));
                if (!added)
                    return fail(added.GetError());
            }
        }
        if (closed.GetCount() == before)
            break;
    }
    // 6. The required methods.
    BaseArray<MethodRequirement> required;
    // Made from the closed list, so the methods of implied versions and base interfaces are
    // required too.
    if (!CollectRequirements(closed, required))
        return fail(OutOfMemory(__LINE__));
    // 7. Adapters. A method that neither a component of the class nor any adapter implements is left to the check
    // of the missing methods (step 10), which names it.
    {
        BaseArray<MethodRequirement> adaptable;
        for (const MethodRequirement& requirement : required)
        {
            // Requirements without any possible server are left out here, since the search would
            // turn them down with a message about adaptation.
            if (!ImplementedByAny(cls, requirement.key, requirement.name) && !AnyAdapterServes(requirement))
                continue;
            if (!adaptable.Append(requirement))
                return fail(OutOfMemory(__LINE__));
        }
        BaseArray<ComponentDefinition*> adapters;
        Result<void> resolved =
            ResolveSuperCallsAndAdapters(adapters, GetComponents(cls), nullptr, cls,
                                         Block<const MethodRequirement>(adaptable.GetFirst(), adaptable.GetCount()), 0);
        if (!resolved)
            return fail(resolved.GetError());
        for (ComponentDefinition* adapter : adapters)
        {
            // Appended directly: adapters come from the search in an order in which each finds its
            // super calls served by what is already there.
            Result<Int> appended = PrivateAppendComponent(cls, adapter, false);
            if (!appended)
                return fail(appended.GetError());
        }
    }
    // 8. The first component with data.
    const ComponentInfo* first = nullptr;
    // Looks for the component whose self pointer the components without data will use.
    for (const ComponentInfo* entry : cls->_components)
    {
        if (entry->_descriptor->_size > 0)
        {
            first = entry;
            break;
        }
    }
    if (!first)
    {
        if (cls->_kind == Int32(CLASS_KIND::NORMAL) && g_listSingletonCandidates)
        {
            Char line[MESSAGE_SIZE];
            sprintf_safe(line, Int(sizeof(line)), "Class %s has no member data, this could be made a singleton class.",
                         TextOf(cls->_id));
            OutputText(OUTPUT::DIAGNOSTIC, line, 0, nullptr);
        }
        // The class has no data at all, so the self pointer component is added. Its one word in
        // the instance gives the other components a self pointer to refer to.
        Result<void> added = AddComponent(cls, &g_selfPtrComponent);
        if (!added)
            return fail(added.GetError());
        for (const ComponentInfo* entry : cls->_components)
        {
            if (entry->_descriptor->_size > 0)
            {
                first = entry;
                break;
            }
        }
        if (!first)
            return fail(AssertionError(__LINE__, "Condition first data component not fulfilled. "));
    }
    // Offset of a word that holds the address of the object in each instance. Functions such as
    // ObjectToString read the object's address from the word their self argument points at.
    const Int32 firstSelf = Int32(first->_offset + first->_descriptor->_selfPtrOffset);
    // 9. Binding in position order.
    ClassInfo* info = cls->_classInfo;
    // Transformers or an earlier attempt may have left entries. Binding has to start from empty
    // tables, as each component saves what it finds there as its super methods.
    std::memset(info->GetBytes() + INTERFACE_TABLE_START, 0, size_t(cls->_tableAreaSize));
    for (ComponentInfo* entry : cls->_components)
    {
        const ComponentDefinition* component = entry->_descriptor;
        if (component->_size == 0 && !IsClassProxy(component))
        {
            // A component without data is called with the address of the self pointer word itself,
            // so its own self pointer offset has to be 0.
            if (component->_selfPtrOffset != 0)
                return fail(AssertionError(__LINE__, "Condition i->_selfPtrOffset == 0 not fulfilled. "));
            entry->_offset = firstSelf;
        }
        // Must come before the component is bound. With fill it brings the entries for its super
        // calls into the tables of the versions it calls, and binding then saves them into the
        // super table.
        Result<Int> served = PrivateCheckSuperCalls(cls, component, entry->_position, true);
        if (!served)
            return fail(served.GetError());
        if (entry->_position > 0)
        {
            // Skipped for the component at position 0, which has nothing in front of it to call.
            Result<void> required = CheckRequiredSuperCalls(cls, entry);
            if (!required)
                return fail(required.GetError());
        }
        // Saves the present entries into the super table and writes the component's functions over
        // them. The adjustment is the final offset, which is why the offsets are settled before.
        if (component->_bind && !component->_bind(info, entry->_offset, entry->_superTable))
            return fail(OutOfMemory(__LINE__));
    }
    // 10. Missing methods.
    for (const InterfaceDeclaration* interface : closed)
    {
        const InterfaceFamily* family = interface->GetFamily();
        if (!family)
            continue;
        for (const Id& name : family->_methodIds)
        {
            Error error;
            // The fill argument is true here as well: a method implemented for another version of
            // the interface is copied into the table of this one, so calls through either version
            // work.
            const ComponentInfo* found =
                PrivateFindSuperComponent(cls, cls->_components.GetCount(), family, name, true, &error);
            if (error)
                return fail(error);
            if (!found && !g_allowMissingMethods)
            {
                MethodNameText shortName(name);
                return fail(MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                                      "Class %s doesn't implement %s.%s, but is not declared abstract.",
                                      TextOf(cls->_id), TextOf(interface->_id), shortName.text));
            }
        }
    }
    // 11. The offset map.
    if (!cls->_offsetMap.Resize(cls->_size + 8))
        return fail(OutOfMemory(__LINE__));
    // The map has one byte for each byte of an instance. At the offset of each component with data
    // it stores the pointer to its entry, and the 8 extra bytes leave room for a pointer at the
    // very end.
    std::memset(cls->_offsetMap.GetFirst(), 0, size_t(cls->_size + 8));
    for (ComponentInfo* entry : cls->_components)
    {
        if (entry->_descriptor->_size <= 0)
            continue;
        // Pointers are 8 bytes long, so offsets that are multiples of 8 keep the stored pointers
        // from overlapping. A component at offset 16 uses bytes 16 to 23.
        if (entry->_offset & (Int32(sizeof(void*)) - 1))
            return fail(AssertionError(
                __LINE__, "Condition (ci->_offset & ((zelvo::Int(sizeof(void*)))-1)) == 0 not fulfilled. "));
        ComponentInfo* address = entry;
        // Copied bytewise, as the map is an array of single bytes and not of pointers.
        std::memcpy(cls->_offsetMap.GetFirst() + entry->_offset, &address, sizeof(address));
    }
    // 12. The info text.
    TextBuilder infoText;
    infoText.Add(TextOf(cls->_id)).Add("(");
    for (const ComponentInfo* entry : cls->_components)
        infoText.Add(TextOf(entry->_descriptor->_id)).Add(",");
    if (!infoText.Finish())
        return fail(OutOfMemory(__LINE__));
    // The count includes the terminating zero that Finish added.
    Int infoLength = infoText.text.GetCount() - 1;
    // The loop leaves a comma behind the last component, which is replaced here. From a(b,c, with
    // length 6 the byte at index 5 changes, giving a(b,c). There is at least the object component,
    // so this comma exists.
    infoText.text[infoLength - 1] = ')';
    cls->_infoText = static_cast<Char*>(System::Alloc(infoLength + 1, ZELVO_SOURCE_LOCATION));
    if (!cls->_infoText)
        return fail(OutOfMemory(__LINE__));
    std::memcpy(cls->_infoText, infoText.text.GetFirst(), size_t(infoLength + 1));
    // The class owns the text and the info just points at it, so both are set together here and
    // cleared together in fail.
    info->_infoText = cls->_infoText;
    info->_offsetMap = cls->_offsetMap.GetFirst();
    // 13. The implemented list and the data type.
    cls->_interfaces = std::move(closed);
    if (auto maker = g_classModelHooks.getDataTypeOfInterfaces.load(std::memory_order_acquire))
    {
        // The hook takes records of the base type, so the list is copied element by element.
        // Without a hook the class keeps a null data type.
        BaseArray<const EntityBase*> records;
        for (const InterfaceDeclaration* interface : cls->_interfaces)
        {
            if (!records.Append(interface))
                return fail(OutOfMemory(__LINE__));
        }
        Result<DataType> type = maker(Block<const EntityBase* const>(records.GetFirst(), records.GetCount()));
        if (!type)
            return fail(type.GetError());
        cls->_dataType = type.GetValue();
    }
    // 14. Completeness of the tables.
    if (!g_allowMissingMethods)
    {
        for (const InterfaceDeclaration* interface : cls->_interfaces)
        {
            Int methods = MethodCountOf(*interface);
            // An interface without methods needs no table, so its marker byte is not asked for.
            if (methods == 0)
                continue;
            Int offset = interface->GetOffset();
            Bool complete = info->HasTable(offset);
            // Each entry of each implemented version must have a function by now, whether bound
            // directly or copied in step 10.
            for (Int k = 0; complete && k < methods; ++k)
                complete = info->GetTable(offset)[k].function != nullptr;
            if (!complete)
                return fail(AssertionError(__LINE__, "Condition e.ptr not fulfilled. "));
        }
    }
    // 15. Single implementations.
    Result<void> registered = RegisterSingleImplementations(cls);
    if (!registered)
        return fail(registered.GetError());
    // The per-component steps of Create and of the destruction of instances.
    if (!MakeInstanceSteps(cls))
        return fail(OutOfMemory(__LINE__));
    // The super slots, before the singleton instance's init may make a super call.
    FillSuperSlots(cls);
    // 16. The singleton instance.
    if (cls->_kind == Int32(CLASS_KIND::SINGLETON))
    {
        // Calls the inner function, because Create would wait in EnsureFinalized for the state
        // that this very call has yet to set. The instance has no reference yet; Create adds one
        // with each hand-out.
        Result<void*> instance = PrivateCreateInstance(cls, cls->_size);
        if (!instance)
            return fail(instance.GetError());
        cls->_singletonInstance = instance.GetValue();
    }
    return OK;
}

namespace
{

// Brings the class to FINALIZED or returns the error of the attempt. One thread does the work
// while the others wait. Code that runs during a finalization must not ask for the same class to
// be finalized, since it would wait here for itself.
Result<void> EnsureFinalized(ClassImpl* cls)
{
    std::atomic_ref<Int32> state(cls->_state);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &cls->_state};
    for (;;)
    {
        Int32 seen = state.load(std::memory_order_acquire);
        if (seen == Int32(CLASS_STATE::FINALIZED))
            return OK;
        if (seen == Int32(CLASS_STATE::OPEN))
        {
            // Just the thread that moves the state from OPEN to FINALIZING runs the finalization.
            // A thread that loses this exchange reads the state again.
            if (state.compare_exchange_strong(seen, Int32(CLASS_STATE::FINALIZING), std::memory_order_acq_rel))
            {
                Result<void> finalized = ClassImpl::PrivateFinalizeClass(cls);
                // The release order publishes what the finalization wrote. After a failure the
                // class is open again, so a waiting thread or a later call makes its own attempt.
                state.store(finalized ? Int32(CLASS_STATE::FINALIZED) : Int32(CLASS_STATE::OPEN),
                            std::memory_order_release);
                return finalized;
            }
            continue;
        }
        // Another thread is at work. The wait gets longer by backing off instead of hammering the
        // state word.
        PrivateSpinBackoff(&wait);
    }
}

} // namespace

Result<void> ClassImpl::Finalize(ClassImpl* cls)
{
    return EnsureFinalized(cls);
}

// ---------------------------------------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The class whose singleton lock this thread holds while it lets the weak-reference services call the observer,
// and whether the observer then left a class reference for it to give back.
thread_local const ClassImpl* t_singletonLockHolder = nullptr;
thread_local Bool t_singletonGiveBack = false;

Bool IsShutDown()
{
    return GetObjectSystemState() == Int32(OBJECT_SYSTEM_STATE::STOPPED);
}

void ReportDanglingRelease(const ClassImpl* cls)
{
    Char line[MESSAGE_SIZE];
    sprintf_safe(
        line, Int(sizeof(line)),
        "Object model already shut down, check for dangling (static) BaseRef or reference to object of type %s",
        TextOf(cls->_id));
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, line, __LINE__, __FILE__);
}

Bool IsSingletonInstance(const ClassImpl* cls, const void* object)
{
    // Being of the singleton kind is not enough: an instance that has not been stored in the
    // class, or no longer is, must not be treated as the singleton.
    return cls->_kind == Int32(CLASS_KIND::SINGLETON) &&
           std::atomic_ref<void*>(const_cast<void*&>(cls->_singletonInstance)).load(std::memory_order_acquire) ==
               object;
}

// Called by the weak-reference services when the singleton instance's block is about to be freed: the block is
// kept (exclusive ownership) and the class reference its hand-out took goes back, unless the instance was handed
// out again meanwhile, in which case the observer registers anew for the next release.
MEMORY_OBSERVER_FLAGS SingletonObserver(void* context, void* block, MEMORY_OBSERVER_FLAGS)
{
    auto* cls = static_cast<ClassImpl*>(context);
    // After the stop the class model is no longer used. The leftover reference is reported, and
    // the services go on in their default way.
    if (IsShutDown())
    {
        ReportDanglingRelease(cls);
        return MEMORY_OBSERVER_FLAGS::DEFAULT;
    }
    if (!IsSingletonInstance(cls, block))
        return MEMORY_OBSERVER_FLAGS::DEFAULT;
    // The observer can be called from inside ReleaseSingletonInstance, where this thread already
    // holds the lock. Locking again would block forever, so the thread-local pointer tells whether
    // it is held.
    const Bool heldByCaller = t_singletonLockHolder == cls;
    if (!heldByCaller)
        cls->_singletonLock.Lock();
    Bool giveBack = false;
    // Another thread took a reference between the last release and this call, so the instance
    // lives on. An observer serves for one release, hence the new registration.
    if (ReferenceCountWord(block) >= REFERENCE_ONE)
    {
        if (!WeakRefServices::AddObserver(block, &SingletonObserver, cls))
            ZELVO_STOP("The singleton observer could not be registered again.");
    }
    else
    {
        // With no reference left outside, the next Create registers the observer again and takes a
        // new class reference.
        cls->_singletonObserved = false;
        giveBack = true;
    }
    if (heldByCaller)
    {
        // The services still use the block: the releasing thread gives the reference back afterwards.
        t_singletonGiveBack = giveBack;
    }
    else
    {
        cls->_singletonLock.Unlock();
        // Released after the unlock, because this may be the last reference, and the lock is part
        // of the class.
        if (giveBack)
            ClassImpl::Release(cls);
    }
    // Keeps the block from being freed, so the class can hand out the same instance again.
    return MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP;
}

// The last release of the singleton instance: under the class's singleton lock, so that it never meets a hand-out
// of the same instance halfway.
void ReleaseSingletonInstance(ClassImpl* cls, void* object)
{
    cls->_singletonLock.Lock();
    if (ReferenceCountWord(object) >= REFERENCE_ONE || !cls->_singletonObserved)
    {
        // Handed out again, or its release was handled already.
        cls->_singletonLock.Unlock();
        return;
    }
    // Tells the observer, which runs in this thread during the next call, that the lock is held
    // and that it should leave its answer in t_singletonGiveBack.
    t_singletonLockHolder = cls;
    t_singletonGiveBack = false;
    System::PrivateFreeWithDestructor(object, &DestructInstanceThunk);
    t_singletonLockHolder = nullptr;
    // Read and reset before the unlock, so the variables are back in their idle state when other
    // code of this thread can run.
    Bool giveBack = t_singletonGiveBack;
    t_singletonGiveBack = false;
    cls->_singletonLock.Unlock();
    // The class may be destroyed here, so this comes after the last use of its lock.
    if (giveBack)
        ClassImpl::Release(cls);
}

} // namespace

void PrivateDestroyObject(void* object)
{
    if (!object)
        return;
    // The class is read from the object's first word while the object is still whole.
    ClassImpl* cls = GetObjectClassInfo(object)->_class;
    if (IsShutDown())
    {
        ReportDanglingRelease(cls);
        return;
    }
    // The singleton takes a way of its own, since its block is kept and the release has to be
    // ordered with hand-outs in Create.
    if (IsSingletonInstance(cls, object))
    {
        ReleaseSingletonInstance(cls, object);
        return;
    }
    System::PrivateFreeWithDestructor(object, &DestructInstanceThunk);
}

// Makes an instance without a reference, for Create, CreatePointer and the finalization. The order
// is: construct all, set the class info word, then for each component the self pointer, init and
// component pointer, and last InitObject. Any failure undoes what was done and frees the memory.
Result<void*> ClassImpl::PrivateCreateInstance(ClassImpl* cls, Int bytes)
{
    if (cls->_kind == Int32(CLASS_KIND::ABSTRACT))
        return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "Can't create an instance of abstract class %s",
                         TextOf(cls->_id));
    // The class id is passed as the name in the source location, so the allocation carries the
    // class it was made for. The bytes may exceed the class size.
    void* object = System::Alloc(bytes, SourceLocation{__FILE__, __LINE__, cls->_id.GetText()});
    if (!object)
        return OutOfMemory(__LINE__);
    Char* base = static_cast<Char*>(object);
    const Int count = cls->_components.GetCount();
    // Frees what was made so far and the memory; for a non-singleton also the class reference when it was taken.
    auto discard = [cls, object](Int initialized, Bool classReference)
    {
        DestroyComponents(cls, object, initialized);
        System::Free(object);
        if (classReference)
            Release(cls);
    };
    void** words = static_cast<void**>(object);
    const InstanceStep* steps = cls->_instanceSteps.GetFirst();
    const Int stepCount = cls->_instanceSteps.GetCount();
    if (stepCount > 0)
    {
        // The steps made at finalization: the same work in the same order as the walk below.
        for (Int i = 0; i < stepCount; ++i)
        {
            // All components are constructed before the first init, so an init function can rely
            // on the data of other components being constructed.
            if (steps[i].construct)
                steps[i].construct(base + steps[i].offset);
        }
        // Written after the constructors and before the first init, so that an init function can
        // reach the class through the object.
        words[0] = cls->_classInfo;
        for (Int i = 0; i < cls->_componentPointerCount; ++i)
            words[1 + i] = nullptr;
        for (Int i = 0; i < stepCount; ++i)
        {
            const InstanceStep& step = steps[i];
            if (step.selfAt >= 0)
            {
                // Written just before the component's own init, which may need the address of the
                // object.
                void* self = object;
                std::memcpy(base + step.selfAt, &self, sizeof(self));
            }
            if (step.init)
            {
                Result<void> initialized = step.init(base + step.offset);
                if (!initialized)
                {
                    // Passes the position of the component that failed: the ones before it are
                    // freed, and all are destructed. The class reference has not been taken yet,
                    // so none is given back.
                    discard(step.position, false);
                    return initialized.GetError();
                }
            }
            // Set after a successful init. During creation a null word therefore means that the
            // component is not ready.
            if (step.pointerWord > 0)
                words[step.pointerWord] = base + step.offset;
        }
    }
    else
    {
        for (Int i = 0; i < count; ++i)
        {
            const ComponentInfo* entry = cls->_components[i];
            if (!entry->_shared && entry->_descriptor->_construct)
                entry->_descriptor->_construct(base + entry->_offset);
        }
        words[0] = cls->_classInfo;
        for (Int i = 0; i < cls->_componentPointerCount; ++i)
            words[1 + i] = nullptr;
    }
    // The test on stepCount makes this loop run just for a class without steps, in which case the
    // block above has constructed the components.
    for (Int i = 0; stepCount == 0 && i < count; ++i)
    {
        const ComponentInfo* entry = cls->_components[i];
        if (entry->_shared)
            continue;
        const ComponentDefinition* component = entry->_descriptor;
        if ((entry->_offset & 7) == 0)
        {
            void* self = object;
            std::memcpy(base + entry->_offset + component->_selfPtrOffset, &self, sizeof(self));
        }
        if (component->_init)
        {
            Result<void> initialized = component->_init(base + entry->_offset);
            if (!initialized)
            {
                discard(i, false);
                return initialized.GetError();
            }
        }
        if (i < cls->_componentPointerCount)
            words[1 + i] = base + entry->_offset;
    }
    const Bool singleton = cls->_kind == Int32(CLASS_KIND::SINGLETON);
    // An instance keeps its class alive, and DestructInstance gives the reference back. The class
    // owns its singleton instance, so a reference here would form a circle and keep both forever.
    if (!singleton)
        AddReference(cls);
    if (const MethodEntry* init = stepCount > 0 ? cls->_initObjectEntry : InitObjectToCall(cls->_classInfo))
    {
        ::zelvo::AddReference(object);
        // InitObject may share and release the object. The temporary reference around the call
        // keeps the count from reaching zero, which would destroy the object while it is being
        // made.
        auto function = ::zelvo::MethodFunction<ObjectInterface::InitObjectFn>(*init);
        Result<void> initialized = function(base + init->adjustment, nullptr);
        // Lowered directly instead of through PrivateReleaseObject, as that would destroy the new
        // object when the count gets back to zero.
        std::atomic_ref<UInt64>(*ReferenceCountWordAddress(object)).fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
        if (!initialized)
        {
            // All inits have run, so the full count is passed. The class reference goes too, for
            // the kinds that took one.
            discard(count, !singleton);
            return initialized.GetError();
        }
        // InitObject stored a reference to the singleton somewhere. That use from outside keeps
        // the class, as a hand-out by Create does.
        if (singleton && ReferenceCountWord(object) >= REFERENCE_ONE)
            AddReference(cls);
    }
    std::atomic_ref<Bool> marked(cls->_interfacesMarked);
    // Done once for each class, while the object system is not beyond the started state. Threads
    // that get here together set the same flags, which does no harm.
    if (!marked.load(std::memory_order_acquire) && GetObjectSystemState() <= Int32(OBJECT_SYSTEM_STATE::STARTED))
    {
        for (const InterfaceDeclaration* interface : cls->_interfaces)
        {
            InterfaceDefinition* definition = const_cast<InterfaceDefinition*>(DefinitionOf(interface));
            if (!definition)
            {
                discard(count, !singleton);
                return AssertionError(__LINE__, "Condition r->GetDefinition() not fulfilled. ");
            }
            definition->AddFlags(INTERFACE_FLAG_INSTANTIATED);
        }
        // Set after the loop, so a failure part way makes the next creation try again.
        marked.store(true, std::memory_order_release);
    }
    return object;
}

Result<ObjectRef> ClassImpl::Create(ClassImpl* cls)
{
    Result<void> finalized = EnsureFinalized(cls);
    if (!finalized)
        return finalized.GetError();
    if (cls->_kind == Int32(CLASS_KIND::SINGLETON))
    {
        // Finalization normally stores the instance. The slot can be empty again, and then one is
        // made here.
        std::atomic_ref<void*> slot(cls->_singletonInstance);
        void* instance = slot.load(std::memory_order_acquire);
        if (!instance)
        {
            Result<void*> made = PrivateCreateInstance(cls, cls->_size);
            if (!made)
                return made.GetError();
            void* expected = nullptr;
            if (slot.compare_exchange_strong(expected, made.GetValue(), std::memory_order_acq_rel))
                instance = made.GetValue();
            else
            {
                DeleteInstance(made.GetValue());
                instance = expected;
            }
        }
        // Raising the count and registering the observer have to look like one step to a thread
        // that releases the last reference at the same time.
        cls->_singletonLock.Lock();
        UInt64 before = std::atomic_ref<UInt64>(*ReferenceCountWordAddress(instance))
                            .fetch_add(REFERENCE_ONE, std::memory_order_acq_rel);
        // This is the first reference outside the class. Later hand-outs find a higher count or
        // the flag set, and just add their reference.
        if (before < REFERENCE_ONE && !cls->_singletonObserved)
        {
            if (!WeakRefServices::AddObserver(instance, &SingletonObserver, cls))
            {
                // Takes the reference back directly, under the same lock, so the instance stays as
                // it was before the call.
                std::atomic_ref<UInt64>(*ReferenceCountWordAddress(instance))
                    .fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
                cls->_singletonLock.Unlock();
                return OutOfMemory(__LINE__);
            }
            cls->_singletonObserved = true;
            // Taken once for the time the instance is in use outside, however many references
            // there are. The observer gives it back after the last release.
            AddReference(cls);
        }
        cls->_singletonLock.Unlock();
        return ObjectRef::Adopt(instance);
    }
    Result<void*> made = PrivateCreateInstance(cls, cls->_size);
    if (!made)
        return made.GetError();
    // Nobody but this thread can know of an instance whose creation ran only constructors: its first reference
    // needs no atomic add.
    if (cls->_quietCreate)
        SetReferenceCountWord(made.GetValue(), ReferenceCountWord(made.GetValue()) + REFERENCE_ONE);
    else
        ::zelvo::AddReference(made.GetValue());
    // The handle takes over the reference set above, so no second one is added.
    return ObjectRef::Adopt(made.GetValue());
}

Result<void*> ClassImpl::CreatePointer(ClassImpl* cls, Int size)
{
    // A negative size asks for the size of the class. With a class size of 48, -1 gives 48 bytes,
    // 64 gives 64, and 32 is refused.
    if (size >= 0 && size < cls->_size)
        return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                         "Illegal argument: Condition size < 0 || size >= _size not fulfilled. ");
    Result<void> finalized = EnsureFinalized(cls);
    if (!finalized)
        return finalized.GetError();
    if (cls->_kind == Int32(CLASS_KIND::SINGLETON))
        return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "CreatePointer can't be used for a singleton class.");
    // Compared again, because the finalization in between may have enlarged the class through
    // adapters or the self pointer component. The caller gets a plain pointer for which no
    // reference was counted; CloneInstance sets the count itself.
    return PrivateCreateInstance(cls, size > cls->_size ? size : cls->_size);
}

void ClassImpl::DestructInstance(void* object)
{
    if (!object)
        return;
    // Class and kind are read first, as the first word of the object is no longer to be relied on
    // after the destruction.
    ClassImpl* cls = GetObjectClassInfo(object)->_class;
    if (IsShutDown())
    {
        ReportDanglingRelease(cls);
        return;
    }
    if (cls->_kind == Int32(CLASS_KIND::SINGLETON))
    {
        void* expected = object;
        std::atomic_ref<void*>(cls->_singletonInstance)
            .compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        cls->_singletonObserved = false;
    }
    else
    {
        // The instance was finished, so free runs for all its components and then destruct.
        DestroyComponents(cls, object, cls->_components.GetCount());
    }
    // Gives back the reference that creation took. It is the last step, since the class may be
    // destroyed by it.
    Release(cls);
}

void ClassImpl::DeleteInstance(void* object)
{
    if (!object)
        return;
    ClassImpl* cls = GetObjectClassInfo(object)->_class;
    if (IsShutDown())
    {
        ReportDanglingRelease(cls);
        return;
    }
    if (cls->_kind != Int32(CLASS_KIND::SINGLETON))
    {
        // Tears the instance down and frees it at once, without the release path of counted
        // objects. CloneInstance uses it for a clone that no one else has seen.
        DestroyComponents(cls, object, cls->_components.GetCount());
        System::Free(object);
    }
    Release(cls);
}

Result<void> ClassImpl::CopyInstance(void* destination, const void* source)
{
    if (!destination || !source)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const ClassImpl* from = GetObjectClassInfo(source)->_class;
    const ClassImpl* to = GetObjectClassInfo(destination)->_class;
    // Goes through the components of the source. The destination may have further components,
    // which are left as they are.
    for (const ComponentInfo* entry : from->_components)
    {
        // The data of a shared entry belongs to the component in front of it and has been copied
        // with that one.
        if (entry->_shared)
            continue;
        // In its own class a component other than a class proxy has the one entry the search would find.
        const ComponentInfo* target =
            from == to && !IsClassProxy(entry->_descriptor) ? entry : FindEntry(to->_classInfo, entry->_descriptor);
        if (!target)
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                             "Component %s doesn't exist in destination class %s.", TextOf(entry->_descriptor->_id),
                             TextOf(to->_id));
        const ComponentDefinition* component = entry->_descriptor;
        if (component->_size <= 0)
            continue;
        // The test comes after the one on the size, so a component without data needs no copy
        // function.
        if (!component->_copyFrom)
            return MakeError(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, __LINE__,
                             "Component %s has members, but CopyFrom is not implemented!", TextOf(component->_id));
        Result<void> copied = component->_copyFrom(static_cast<Char*>(destination) + target->_offset,
                                                   static_cast<const Char*>(source) + entry->_offset, *component);
        // What was copied before stays in the destination. CloneInstance deletes its half-copied
        // object in this case.
        if (!copied)
            return copied;
        // The copy of the data brought the source's self pointer along.
        if ((target->_offset & 7) == 0)
        {
            void* self = destination;
            std::memcpy(static_cast<Char*>(destination) + target->_offset + component->_selfPtrOffset, &self,
                        sizeof(self));
        }
    }
    return OK;
}

Result<void*> ClassImpl::CloneInstance(const void* source)
{
    if (!source)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // Uses the allocated size of the source, so an instance that was made with extra room gets a
    // clone at least as large. A singleton can't be cloned, as CreatePointer refuses it.
    Result<void*> clone = CreatePointer(GetObjectClassInfo(source)->_class, System::GetAllocSize(source));
    if (!clone)
        return clone.GetError();
    Result<void> copied = CopyInstance(clone.GetValue(), source);
    if (!copied)
    {
        DeleteInstance(clone.GetValue());
        return copied.GetError();
    }
    // The clone starts with exactly one reference, which the caller adopts.
    SetReferenceCountWord(clone.GetValue(), REFERENCE_ONE);
    return clone.GetValue();
}

// ---------------------------------------------------------------------------------------------------------
// Super calls and adapters
// ---------------------------------------------------------------------------------------------------------

namespace
{

// State of the depth-first search for one requirement. SearchAdapters changes open, path and
// provided on the way down and restores them on the way up, while the best fields collect results
// across the whole search.
struct AdapterSearch
{
    Block<ComponentInfo* const> components;
    // With 1 the search initializes candidates that are not yet initialized; with 0 it passes over
    // them.
    Int mode = 0;
    // Requirements still to be served, first by an existing component and otherwise by a further
    // adapter.
    BaseArray<MethodRequirement> open;
    BaseArray<ComponentDefinition*> path;
    // The methods of the adapters on the path. A candidate that serves one of them is skipped,
    // which also keeps the search from going in circles.
    BaseArray<MethodRequirement> provided;
    // Highest score found so far. A score is a component position, so -1 means that no path was
    // found.
    Int best = -1;
    // The best paths, one after another; each starts at the index in bestStarts.
    BaseArray<ComponentDefinition*> bestPaths;
    BaseArray<Int> bestStarts;
    Int bestLength = 0;
};

// The largest Int, used as no limit yet for the score and, in Reach, as the mark that no existing
// component was reached.
constexpr Int NO_BOUND = Int(0x7fffffffffffffff);

// The position of the last existing component that serves the requirement, or -1.
Int LastServing(const AdapterSearch& search, const MethodRequirement& requirement)
{
    // From the end, as the last component that implements a method is the one whose function a
    // call reaches.
    for (Int p = search.components.GetCount() - 1; p >= 0; --p)
    {
        if (ServesRequirement(*search.components[p]->_descriptor, requirement))
            return p;
    }
    return -1;
}

// The position of the last existing component that implements any method of the interface record, or -1.
Int LastImplementing(Block<ComponentInfo* const> components, const InterfaceMapRecord* key)
{
    for (Int p = components.GetCount() - 1; p >= 0; --p)
    {
        const MethodMap* map = GetMethodMap(*components[p]->_descriptor);
        for (Int i = 0; map && i < map->count; ++i)
        {
            if (map->Entries()[i].key == key)
                return p;
        }
    }
    return -1;
}

Bool IsExisting(Block<ComponentInfo* const> components, const ComponentDefinition* component)
{
    for (const ComponentInfo* entry : components)
    {
        if (entry->_descriptor == component)
            return true;
    }
    return false;
}

// The registered components of an interface record.
Bool RegisteredComponents(InterfaceMapRecord* key, BaseArray<ComponentDefinition*>& list)
{
    return !key || CopyUnderInterfaceMapLock(key->_components, list);
}

Bool AnyAdapterServes(const MethodRequirement& requirement)
{
    BaseArray<ComponentDefinition*> candidates;
    // When the list can't be copied for lack of memory, the answer is true, so the requirement
    // stays in the adapter search instead of being silently dropped.
    if (!RegisteredComponents(requirement.key, candidates))
        return true;
    for (const ComponentDefinition* candidate : candidates)
    {
        if ((candidate->GetFlags() & COMPONENT_FLAG_ADAPTER) && ServesRequirement(*candidate, requirement))
            return true;
    }
    return false;
}

Bool HasInitializedFlag(const ComponentDefinition* component)
{
    return (component->GetFlags() & ENTITY_FLAG_INITIALIZED) != 0;
}

InterfaceMapRecord* FirstInterfaceKey(const ComponentDefinition* component)
{
    if (!component->_interfaces || component->_interfaceCount <= 0)
        return nullptr;
    // An adapter without super calls builds on the interface it names first. SearchAdapters and
    // the graph both take that interface to find the component it stands on.
    return KeyOf(AsDeclaration(component->_interfaces[0]));
}

// A higher score wins, then the shorter path, and equal ones are kept side by side. With a best
// score of 3 at length 2, a path of score 3 and length 1 replaces it, one of score 3 and length 2
// is added, and one of score 2 is ignored.
Bool RecordBest(AdapterSearch& search, Int score)
{
    Int length = search.path.GetCount();
    if (score > search.best || (score == search.best && length < search.bestLength))
    {
        search.best = score;
        search.bestPaths.Flush();
        search.bestStarts.Flush();
        search.bestLength = length;
    }
    else if (!(score == search.best && length == search.bestLength))
        return true;
    if (!search.bestStarts.Append(search.bestPaths.GetCount()))
        return false;
    for (ComponentDefinition* component : search.path)
    {
        if (!search.bestPaths.Append(component))
            return false;
    }
    return true;
}

// Tries the present path as a solution, then extends it by each adapter that serves an open
// requirement from index first on. The bound is the highest score the path can still reach; it
// gets lower with the components its adapters stand on.
Result<void> SearchAdapters(AdapterSearch& search, Int first, Int bound)
{
    // Score: every open requirement lowers the bound to the super start of its last existing server.
    Int score = bound;
    Bool complete = true;
    for (const MethodRequirement& requirement : search.open)
    {
        // Open requirements served by components with super starts 4 and 1 give the score 1. A
        // high score means that the path builds on components near the end of the class.
        Int position = LastServing(search, requirement);
        if (position < 0)
        {
            // No existing component serves this requirement, so the path is not a solution yet.
            // With g_allowMissingMethods it is accepted with the score reached so far.
            if (!g_allowMissingMethods)
                complete = false;
            break;
        }
        Int start = search.components[position]->_superStart;
        if (start < score)
            score = start;
    }
    if (complete && score >= search.best)
    {
        Bool clash = false;
        for (const MethodRequirement& requirement : search.provided)
        {
            // An adapter on the path provides this method, but an existing component behind the
            // point the path builds on implements it too. Such a path is not recorded.
            Int position = LastServing(search, requirement);
            // An existing component above the score would cover the path's method; the one the path builds on
            // (at the score) may be overridden.
            if (position >= 0 && position > score)
            {
                clash = true;
                break;
            }
        }
        if (!clash && !RecordBest(search, score))
            return OutOfMemory(__LINE__);
    }
    // Expand.
    for (Int i = first; i < search.open.GetCount(); ++i)
    {
        // A copy, because search.open is moved away and back during the loop.
        const MethodRequirement requirement = search.open[i];
        BaseArray<ComponentDefinition*> candidates;
        if (!RegisteredComponents(requirement.key, candidates))
            return OutOfMemory(__LINE__);
        for (ComponentDefinition* candidate : candidates)
        {
            if (!HasInitializedFlag(candidate))
            {
                if (search.mode != 1)
                    continue;
                // The initializer may fill in the super calls and interfaces read below, so a
                // candidate is examined after it ran.
                Result<void> initialized = InitializeComponent(*candidate, nullptr);
                if (!initialized)
                    return initialized;
                if (!HasInitializedFlag(candidate))
                    continue;
            }
            // Only adapter components adapt, and none twice.
            if (!(candidate->GetFlags() & COMPONENT_FLAG_ADAPTER) || IsExisting(search.components, candidate))
                continue;
            Bool skip = false;
            for (const ComponentDefinition* onPath : search.path)
                skip = skip || onPath == candidate;
            for (Int k = 0; !skip && k < search.provided.GetCount(); ++k)
                skip = ServesRequirement(*candidate, search.provided[k]);
            if (skip || !ServesRequirement(*candidate, requirement))
                continue;
            Int childBound = bound;
            if (candidate->_superCallCount == 0)
            {
                // An adapter without super calls stands on the last component that implements its
                // first interface. If there is none, or if it lies below the best score, the
                // candidate can't lead to a better path.
                Int base = LastImplementing(search.components, FirstInterfaceKey(candidate));
                if (base < 0 || base < search.best)
                    continue;
                if (base < childBound)
                    childBound = base;
            }
            // The new open list: the others that the candidate does not serve, then its super calls.
            BaseArray<MethodRequirement> saved;
            if (!saved.CopyFrom(search.open))
                return OutOfMemory(__LINE__);
            BaseArray<MethodRequirement> next;
            Int nextFirst = -1;
            for (Int j = 0; j < saved.GetCount(); ++j)
            {
                // An adapter often serves several open requirements at once, and all of those are
                // dropped from the list.
                if (j == i || ServesRequirement(*candidate, saved[j]))
                    continue;
                // Requirements in front of the current one were already tried by earlier rounds.
                // With open a, b, c and a candidate that serves b, the new list is a, c and the
                // search goes on at index 1, so a is not expanded again.
                if (j > i && nextFirst < 0)
                    nextFirst = next.GetCount();
                if (!next.Append(saved[j]))
                    return OutOfMemory(__LINE__);
            }
            if (nextFirst < 0)
                nextFirst = next.GetCount();
            // The super calls of the adapter become new open requirements. They go to the end,
            // behind nextFirst, so they can be expanded.
            for (Int k = 0; k < candidate->_superCallCount && k < ComponentDefinition::MAX_SUPER_CALLS; ++k)
            {
                MethodRequirement call{};
                if (SuperCallRequirement(candidate->_superCalls[k], call) && !next.Append(call))
                    return OutOfMemory(__LINE__);
            }
            const Int providedCount = search.provided.GetCount();
            if (const MethodMap* map = GetMethodMap(*candidate))
            {
                for (Int k = 0; k < map->count; ++k)
                {
                    if (!search.provided.Append(MethodRequirement{map->Entries()[k].key, map->Entries()[k].name}))
                        return OutOfMemory(__LINE__);
                }
            }
            if (!search.path.Append(candidate))
                return OutOfMemory(__LINE__);
            search.open = std::move(next);
            // One level deeper with the candidate on the path. The three lines after it restore
            // the state before the result is tested, so it is also restored when an error is
            // passed up.
            Result<void> searched = SearchAdapters(search, nextFirst, childBound);
            search.open = std::move(saved);
            static_cast<void>(search.path.Resize(search.path.GetCount() - 1));
            static_cast<void>(search.provided.Resize(providedCount));
            if (!searched)
                return searched;
        }
    }
    return OK;
}

// The graph of the adapter choice.
struct AdapterNode
{
    // Three kinds of node share this struct. The root stands for the component or class that needs
    // adapters. A method node has a key. The others are component nodes: existing ones with a
    // position, and candidates with -1.
    const ComponentDefinition* component; // component nodes and the root
    InterfaceMapRecord* key;              // method nodes
    Id name;
    Int position; // of the existing component it stands for, or -1
    Bool root;
    // Set on method nodes that the root or a candidate asks for. Just for these a provider is
    // chosen.
    Bool needed;
    // Set by Mark for nodes that are reached from the root after the choice.
    Bool marked;
    // Set on providers that lost the choice. Reach and Mark treat such a node as if it were not
    // there.
    Bool rejected;
    // Tarjan's bookkeeping.
    Int index;
    Int low;
    Bool onStack;
};

// Points from the one that needs to the one that provides: from the root to its methods, from a
// method to its providers, from an adapter to the methods it calls or to the component it stands
// on.
struct AdapterEdge
{
    Int from;
    Int to;
};

struct AdapterGraph
{
    BaseArray<AdapterNode> nodes;
    BaseArray<AdapterEdge> edges;

    Int FindComponent(const ComponentDefinition* component) const
    {
        for (Int i = 0; i < nodes.GetCount(); ++i)
        {
            // The root may hold the same component pointer, but it stands for the one who asks, so
            // it is not a match.
            if (!nodes[i].root && !nodes[i].key && nodes[i].component == component)
                return i;
        }
        return -1;
    }
    Int FindMethod(const MethodRequirement& requirement) const
    {
        for (Int i = 0; i < nodes.GetCount(); ++i)
        {
            if (nodes[i].key == requirement.key && nodes[i].name == requirement.name)
                return i;
        }
        return -1;
    }
    // Returns the index of the new node, or -1 when memory ran out. Index and low link start out
    // as not visited.
    Int Add(const AdapterNode& node) { return nodes.Append(node) ? nodes.GetCount() - 1 : -1; }
    Int AddMethod(const MethodRequirement& requirement)
    {
        Int found = FindMethod(requirement);
        if (found >= 0)
            return found;
        return Add(
            AdapterNode{nullptr, requirement.key, requirement.name, -1, false, false, false, false, -1, 0, false});
    }
    Bool Link(Int from, Int to)
    {
        // An edge is entered once, so a provider does not appear twice when the choice collects
        // them.
        for (const AdapterEdge& edge : edges)
        {
            if (edge.from == from && edge.to == to)
                return true;
        }
        return edges.Append(AdapterEdge{from, to}) != nullptr;
    }
    // An adapter that is not part of the class yet. Existing components have a position, and
    // method nodes have a key.
    Bool IsCandidate(Int i) const { return !nodes[i].root && !nodes[i].key && nodes[i].position < 0; }
};

// Text of a node in the ambiguity message: "id/(interface,method)".
void AddNodeText(TextBuilder& text, const AdapterNode& node)
{
    text.Add(node.component ? TextOf(node.component->_id) : "nullptr").Add("/(");
    text.Add(node.key ? TextOf(node.key->_id) : "nullptr").Add(",");
    if (!node.name.IsEmpty())
        text.Add(node.name.GetText());
    text.Add(")");
}

struct Tarjan
{
    AdapterGraph& graph;
    BaseArray<Int> stack;
    BaseArray<Int> order; // nodes in the order of the components found
    BaseArray<Int> sizes; // the size of each component found, in that order
    Int counter = 0;
    Bool ok = true;

    // Finds the groups of nodes that depend on each other in a circle. A group is completed after
    // all groups it points at, so order lists dependencies in front of what needs them; the choice
    // of providers reads it backwards and the result list forwards.
    void Visit(Int v)
    {
        AdapterNode& node = graph.nodes[v];
        node.index = node.low = counter++;
        if (!stack.Append(v))
        {
            ok = false;
            return;
        }
        node.onStack = true;
        for (Int e = 0; e < graph.edges.GetCount() && ok; ++e)
        {
            if (graph.edges[e].from != v)
                continue;
            Int w = graph.edges[e].to;
            if (graph.nodes[w].index < 0)
            {
                // May append to the stack and the lists but adds no nodes, so references into
                // graph.nodes stay valid.
                Visit(w);
                if (graph.nodes[w].low < graph.nodes[v].low)
                    graph.nodes[v].low = graph.nodes[w].low;
            }
            else if (graph.nodes[w].onStack && graph.nodes[w].index < graph.nodes[v].low)
                graph.nodes[v].low = graph.nodes[w].index;
        }
        // The node reaches nothing older that is still open, so it and what lies above it on the
        // stack form one group.
        if (ok && graph.nodes[v].low == graph.nodes[v].index)
        {
            Int size = 0;
            for (;;)
            {
                Int w = stack.GetLast();
                static_cast<void>(stack.Resize(stack.GetCount() - 1));
                graph.nodes[w].onStack = false;
                ok = ok && order.Append(w) != nullptr;
                ++size;
                if (w == v)
                    break;
            }
            // Sizes above 1 mean a circle, which the caller reports.
            ok = ok && sizes.Append(size) != nullptr;
        }
    }
};

// The smallest super start among the existing components reached below a node, and the largest depth at which
// it is reached.
void Reach(const AdapterGraph& graph, Block<ComponentInfo* const> components, Int v, Int depth, Int& smallest,
           Int& deepest, Int guard)
{
    const AdapterNode& node = graph.nodes[v];
    // Rejected nodes end the walk without a result. The guard limits the depth to about the number
    // of nodes, so the recursion ends in any case.
    if (node.rejected || guard > graph.nodes.GetCount())
        return;
    // An existing component ends the branch. Reaching super start 2 at depths 1 and 3 gives
    // smallest 2 and deepest 3, and a start of 1 found later replaces both.
    if (node.position >= 0)
    {
        Int start = components[node.position]->_superStart;
        if (start < smallest)
        {
            smallest = start;
            deepest = depth;
        }
        else if (start == smallest && depth > deepest)
            deepest = depth;
        return;
    }
    for (const AdapterEdge& edge : graph.edges)
    {
        if (edge.from == v)
            Reach(graph, components, edge.to, depth + 1, smallest, deepest, guard + 1);
    }
}

// Whether every method a serves is served by b.
Bool ServesAllOf(const ComponentDefinition* b, const ComponentDefinition* a)
{
    const MethodMap* map = GetMethodMap(*a);
    for (Int i = 0; map && i < map->count; ++i)
    {
        // Methods are compared by key and name, so the two components may be written for different
        // versions. If a implements nothing, the answer is true.
        if (!FindMethod(*b, map->Entries()[i].key, map->Entries()[i].name))
            return false;
    }
    return true;
}

Int MethodCount(const ComponentDefinition* component)
{
    const MethodMap* map = GetMethodMap(*component);
    return map ? map->count : 0;
}

void Mark(AdapterGraph& graph, Int v)
{
    AdapterNode& node = graph.nodes[v];
    // The test on marked ends the walk at nodes already seen, and a rejected provider cuts off
    // what is needed through it alone.
    if (node.marked || node.rejected)
        return;
    node.marked = true;
    for (Int e = 0; e < graph.edges.GetCount(); ++e)
    {
        if (graph.edges[e].from == v)
            Mark(graph, graph.edges[e].to);
    }
}

} // namespace

// Finds the adapters that serve the given requirements on top of the existing components, and
// returns them so that each follows what it depends on. It runs a search for each requirement,
// joins the best paths in one graph, refuses circles and then picks one provider for each needed
// method. With a null component the messages name the class.
Result<void> ResolveSuperCallsAndAdapters(BaseArray<ComponentDefinition*>& adapters,
                                          Block<ComponentInfo* const> components, const ComponentDefinition* component,
                                          const ClassImpl* cls, Block<const MethodRequirement> requirements, Int mode)
{
    // The list is emptied first, so the caller gets no leftovers when there is nothing to resolve.
    adapters.Flush();
    if (requirements.IsEmpty())
        return OK;
    AdapterGraph graph;
    // 1. The root, 2. the existing components.
    if (graph.Add(AdapterNode{component, nullptr, Id{}, -1, true, false, false, false, -1, 0, false}) < 0)
        return OutOfMemory(__LINE__);
    // The root is node 0, so the component at position p becomes node 1 + p. The edges below
    // compute node numbers this way.
    for (Int p = 0; p < components.GetCount(); ++p)
    {
        if (graph.Add(AdapterNode{components[p]->_descriptor, nullptr, Id{}, p, false, false, false, false, -1, 0,
                                  false}) < 0)
            return OutOfMemory(__LINE__);
    }
    // 3. One search per requirement.
    AdapterSearch search;
    search.components = components;
    search.mode = mode;
    for (const MethodRequirement& requirement : requirements)
    {
        if (graph.AddMethod(requirement) < 0)
            return OutOfMemory(__LINE__);
        // The state is reset for each requirement, because a score just compares paths for the
        // same one.
        search.open.Flush();
        search.path.Flush();
        search.provided.Flush();
        search.bestPaths.Flush();
        search.bestStarts.Flush();
        search.best = -1;
        search.bestLength = 0;
        if (!search.open.Append(requirement))
            return OutOfMemory(__LINE__);
        Result<void> searched = SearchAdapters(search, 0, NO_BOUND);
        if (!searched)
            return searched;
        // No path was recorded: neither a component nor a chain of adapters serves the
        // requirement.
        if (search.best < 0)
        {
            MethodNameText name(requirement.name);
            if (component)
                return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__,
                                 "Component %s does a super call to %s.%s, but there is no super component which "
                                 "implements this method, or which can be adapted to this method.",
                                 TextOf(component->_id), requirement.key ? TextOf(requirement.key->_id) : "nullptr",
                                 name.text);
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Class %s can't be adapted to %s.%s.",
                             cls ? TextOf(cls->_id) : "nullptr",
                             requirement.key ? TextOf(requirement.key->_id) : "nullptr", name.text);
        }
        for (ComponentDefinition* adapter : search.bestPaths)
        {
            // The same adapter may be on several best paths or serve several requirements. It gets
            // one node.
            if (graph.FindComponent(adapter) >= 0)
                continue;
            if (graph.Add(AdapterNode{adapter, nullptr, Id{}, -1, false, false, false, false, -1, 0, false}) < 0)
                return OutOfMemory(__LINE__);
            if (const MethodMap* map = GetMethodMap(*adapter))
            {
                for (Int k = 0; k < map->count; ++k)
                {
                    // Each method of the adapter becomes a node, also those nobody asked for. They
                    // matter just if a super call of another adapter needs them, and that sets the
                    // needed flag.
                    if (graph.AddMethod(MethodRequirement{map->Entries()[k].key, map->Entries()[k].name}) < 0)
                        return OutOfMemory(__LINE__);
                }
            }
        }
    }
    // 4. Edges.
    const Int nodeCount = graph.nodes.GetCount();
    for (Int v = 0; v < nodeCount; ++v)
    {
        // A copy, so the kind tests below don't depend on changes made to the graph in the loop.
        AdapterNode node = graph.nodes[v];
        if (node.root)
        {
            for (const MethodRequirement& requirement : requirements)
            {
                Int m = graph.FindMethod(requirement);
                if (m < 0)
                    return AssertionError(__LINE__, "Condition m not fulfilled. ");
                graph.nodes[m].needed = true;
                if (!graph.Link(v, m))
                    return OutOfMemory(__LINE__);
            }
        }
        else if (graph.IsCandidate(v))
        {
            if (node.component->_superCallCount > 0)
            {
                for (Int k = 0; k < node.component->_superCallCount && k < ComponentDefinition::MAX_SUPER_CALLS; ++k)
                {
                    MethodRequirement call{};
                    if (!SuperCallRequirement(node.component->_superCalls[k], call))
                        continue;
                    Int m = graph.FindMethod(call);
                    // A super call without a node is one that no adapter in the graph provides, as
                    // all of their methods have nodes. It leads to no adapter and needs no edge.
                    if (m < 0)
                        continue;
                    graph.nodes[m].needed = true;
                    if (!graph.Link(v, m))
                        return OutOfMemory(__LINE__);
                }
            }
            else
            {
                Int base = LastImplementing(components, FirstInterfaceKey(node.component));
                if (base < 0)
                    return AssertionError(__LINE__, "Condition m not fulfilled. ");
                // Ties an adapter without super calls to the component it stands on, so that Reach
                // finds a position for it.
                if (!graph.Link(v, 1 + base))
                    return OutOfMemory(__LINE__);
            }
        }
        else if (node.key)
        {
            MethodRequirement requirement{node.key, node.name};
            // The method points at each adapter that implements it and, below, at the last
            // existing component that does. These are the providers to choose from.
            for (Int w = 0; w < nodeCount; ++w)
            {
                if (graph.IsCandidate(w) && ServesRequirement(*graph.nodes[w].component, requirement) &&
                    !graph.Link(v, w))
                    return OutOfMemory(__LINE__);
            }
            Int position = LastServing(search, requirement);
            if (position >= 0 && !graph.Link(v, 1 + position))
                return OutOfMemory(__LINE__);
        }
    }
    // 5. Cycles.
    Tarjan tarjan{graph, {}, {}, {}, 0, true};
    // Started from each node not yet visited, as some may not be reachable from the root.
    for (Int v = 0; v < nodeCount && tarjan.ok; ++v)
    {
        if (graph.nodes[v].index < 0)
            tarjan.Visit(v);
    }
    if (!tarjan.ok)
        return OutOfMemory(__LINE__);
    for (Int size : tarjan.sizes)
    {
        // Adapters in a circle would each have to stand in front of the other, so there is no
        // valid order for them.
        if (size > 1)
        {
            if (component)
                return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Component %s leads to adapter cycle.",
                                 TextOf(component->_id));
            return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Adaptation of class %s leads to adapter cycle.",
                             cls ? TextOf(cls->_id) : "nullptr");
        }
    }
    // 6. The choice of providers, from the root downwards.
    for (Int at = tarjan.order.GetCount() - 1; at >= 0; --at)
    {
        // Reads the order backwards, so whoever needs something is settled before what it needs.
        // Providers rejected further up are then already marked when a later method collects its
        // own.
        Int v = tarjan.order[at];
        if (!graph.nodes[v].key || !graph.nodes[v].needed || graph.nodes[v].rejected)
            continue;
        BaseArray<Int> providers;
        for (const AdapterEdge& edge : graph.edges)
        {
            if (edge.from == v && !graph.nodes[edge.to].rejected && !providers.Append(edge.to))
                return OutOfMemory(__LINE__);
        }
        // With one provider there is nothing to choose.
        if (providers.GetCount() <= 1)
            continue;
        BaseArray<Int> smallest;
        BaseArray<Int> deepest;
        Int best = -1;
        for (Int p : providers)
        {
            // For each provider this is the lowest super start it depends on. The provider with
            // the highest such value wins, because it builds on the components closest to the end
            // of the class.
            Int m = NO_BOUND;
            Int d = 0;
            Reach(graph, components, p, 0, m, d, 0);
            if (!smallest.Append(m) || !deepest.Append(d))
                return OutOfMemory(__LINE__);
            if (m != NO_BOUND && m > best)
                best = m;
        }
        BaseArray<Int> kept;
        Int shallowest = NO_BOUND;
        for (Int i = 0; i < providers.GetCount(); ++i)
        {
            // With the values 4, 4 and 2 the first two stay in the choice and the third is
            // rejected.
            if (smallest[i] == best)
            {
                if (!kept.Append(i))
                    return OutOfMemory(__LINE__);
                if (deepest[i] < shallowest)
                    shallowest = deepest[i];
            }
            else
                graph.nodes[providers[i]].rejected = true;
        }
        if (kept.GetCount() > 1)
        {
            for (Int a = 0; a < kept.GetCount(); ++a)
            {
                Int pa = providers[kept[a]];
                if (!graph.IsCandidate(pa))
                    continue;
                for (Int b = 0; b < kept.GetCount(); ++b)
                {
                    Int pb = providers[kept[b]];
                    if (a == b || graph.nodes[pb].rejected)
                        continue;
                    const ComponentDefinition* ca = graph.nodes[pa].component;
                    const ComponentDefinition* cb = graph.nodes[pb].component;
                    // A candidate is dropped if another one serves all its methods and more
                    // besides. Equal sets don't drop each other here, since the count must be
                    // larger.
                    if (ServesAllOf(cb, ca) && MethodCount(cb) > MethodCount(ca))
                    {
                        graph.nodes[pa].rejected = true;
                        break;
                    }
                }
            }
            BaseArray<Int> remaining;
            for (Int i : kept)
            {
                if (!graph.nodes[providers[i]].rejected && !remaining.Append(i))
                    return OutOfMemory(__LINE__);
            }
            Bool ambiguous = false;
            if (remaining.GetCount() > 1)
            {
                for (Int a = 0; a < remaining.GetCount() && !ambiguous; ++a)
                {
                    for (Int b = a + 1; b < remaining.GetCount() && !ambiguous; ++b)
                    {
                        const ComponentDefinition* ca = graph.nodes[providers[remaining[a]]].component;
                        const ComponentDefinition* cb = graph.nodes[providers[remaining[b]]].component;
                        // Remaining providers are interchangeable just if each serves all the
                        // methods of the other. Otherwise the choice would change the behavior of
                        // the class, and it is refused.
                        ambiguous = !(ServesAllOf(ca, cb) && ServesAllOf(cb, ca));
                    }
                }
                if (!ambiguous)
                {
                    Int left = 0;
                    for (Int i : remaining)
                    {
                        // Among interchangeable providers the shortest chain wins: with depths 2
                        // and 4 the one with 2 stays. Two at the same depth are still ambiguous.
                        if (deepest[i] != shallowest)
                            graph.nodes[providers[i]].rejected = true;
                        else
                            ++left;
                    }
                    ambiguous = left > 1;
                }
            }
            if (ambiguous)
            {
                TextBuilder text;
                text.Add("{");
                Int written = 0;
                for (Int i : remaining)
                {
                    if (written++ > 0)
                        text.Add(",");
                    AddNodeText(text, graph.nodes[providers[i]]);
                }
                text.Add("}");
                const Char* list = text.Finish();
                // Names the providers that are left, so the conflict can be found from the
                // message.
                return MakeError(CORE_ERROR::ILLEGAL_ARGUMENT, __LINE__, "Ambiguous adapters: %s", list ? list : "{}");
            }
        }
    }
    // 7. The adapters reachable from the root, dependencies first.
    if (mode != 0)
        return OK;
    // Starts at node 0, the root. Adapters that were searched but lost the choice, or that just a
    // losing adapter needed, stay unmarked.
    Mark(graph, 0);
    for (Int v : tarjan.order)
    {
        // The order puts dependencies first, so the caller can append the adapters one after the
        // other and find each super call served.
        if (graph.IsCandidate(v) && graph.nodes[v].marked &&
            !adapters.Append(const_cast<ComponentDefinition*>(graph.nodes[v].component)))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Lookups, hooks and "@" formatting
// ---------------------------------------------------------------------------------------------------------

Bool ClassImpl::PrivateImplements(const ClassImpl* cls, const EntityBase& interfaceDeclaration)
{
    for (const InterfaceDeclaration* interface : cls->_interfaces)
    {
        // An equal id is enough, so any version of the interface counts as implemented.
        if (interface == &interfaceDeclaration || interface->_id == interfaceDeclaration._id)
            return true;
    }
    return false;
}

const void* PrivateFindImplementationEntry(const void* object, const EntityBase& interfaceDeclaration)
{
    if (!object)
        return nullptr;
    const ClassInfo* info = GetObjectClassInfo(object);
    if (!info || !ClassImpl::PrivateImplements(info->_class, interfaceDeclaration))
        return nullptr;
    if (const InterfaceDeclaration* declaration = AsDeclaration(&interfaceDeclaration))
    {
        // Returns the table of exactly this version when the class has one. Otherwise the class
        // info below serves as a result that is not null, saying that the interface is
        // implemented.
        if (info->HasTable(declaration->GetOffset()))
            return info->GetTable(declaration->GetOffset());
    }
    return info;
}

namespace
{

Bool ImplementsInterfaceHook(const void* object, Int interfaceIndex)
{
    // Null and error objects are left to the default hooks, because an error object is not read
    // through a class info here.
    if (!object || GetCoreErrorRecord(static_cast<const ErrorObject*>(object)))
        return ObjectHelperHookDefaults::ImplementsInterface(object, interfaceIndex);
    for (const InterfaceDeclaration* interface : GetObjectClassInfo(object)->_class->_interfaces)
    {
        if (interface->GetIndex() == interfaceIndex)
            return true;
    }
    return false;
}

FormattedString* ObjectToStringHook(const void* object)
{
    if (!object || GetCoreErrorRecord(static_cast<const ErrorObject*>(object)))
        return ObjectHelperHookDefaults::ToString(object);
    ObjectRef reference = ObjectRef::Share(const_cast<void*>(object));
    return AllocFormattedString(reference.ToString());
}

// ---------------------------------------------------------------------------------------------------------
// The object component and the self pointer component
// ---------------------------------------------------------------------------------------------------------

String ObjectToString(const void* self, const FormatStatement*)
{
    // The self argument points at a word that holds the address of the object. Step 9 of the
    // finalization places components without data there, so the functions of the object component
    // find the object this way.
    const void* object = *static_cast<void* const*>(self);
    return IdAtAddressToString(GetObjectClassInfo(object)->_class->_id, object);
}

Result<void> ObjectInitObject(void*, const void*)
{
    return OK;
}

Result<void> ObjectHandleMessage(void*, const void*)
{
    return OK;
}

Result<void> ObjectHandleConstMessage(const void*, const void*)
{
    return OK;
}

Bool ObjectIsEqual(const void* self, const void* other, EQUALITY)
{
    // Objects are equal when they are the same object. A component that compares by content
    // overrides this.
    return *static_cast<void* const*>(self) == other;
}

COMPARERESULT ObjectCompare(const void* self, const void* other)
{
    const void* object = *static_cast<void* const*>(self);
    // Orders by address, which agrees with ObjectIsEqual: the result is EQUAL just for the same
    // object.
    return object < other ? COMPARERESULT::LESS : (object > other ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

UInt ObjectGetHashCode(const void* self)
{
    return UInt(PointerHash(*static_cast<void* const*>(self)));
}

UniqueHash ObjectGetUniqueHashCode(const void* self)
{
    return GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(*static_cast<void* const*>(self))));
}

// The order is that of the methods of ObjectInterface, since the position here becomes the index
// in the method table. InitObjectToCall relies on it when it compares the InitObject entry with
// the function listed here.
const void* const g_objectFunctions[] = {
    reinterpret_cast<const void*>(&ObjectToString),      reinterpret_cast<const void*>(&ObjectInitObject),
    reinterpret_cast<const void*>(&ObjectHandleMessage), reinterpret_cast<const void*>(&ObjectHandleConstMessage),
    reinterpret_cast<const void*>(&ObjectIsEqual),       reinterpret_cast<const void*>(&ObjectCompare),
    reinterpret_cast<const void*>(&ObjectGetHashCode),   reinterpret_cast<const void*>(&ObjectGetUniqueHashCode),
};
const ComponentMethods g_objectMethods[] = {{&ObjectInterface::_declaration, g_objectFunctions, 8}};
const EntityBase* const g_objectInterfaces[] = {&ObjectInterface::_declaration};

void SetupObjectComponent(ComponentDefinition& component)
{
    // Sets no size, so the component has no data in an instance and is placed at the first self
    // pointer during finalization.
    SetComponentMethods(component, g_objectInterfaces, 1, &BindComponentMethods<g_objectMethods, 1>);
    component._alignment = 1;
}

// Writes nothing: the object interface's table only has to exist (saved first when asked).
Bool BindSelfPointer(void* target, Int, void* saveArea)
{
    MethodEntry* table = ClassImpl::GetOrCreateMTable(target, ObjectInterface::_declaration);
    if (!table)
        return false;
    // The size is that of the super table made for this component, as SetComponentMethods counted
    // the methods of the same single interface.
    if (saveArea)
        std::memcpy(saveArea, table, size_t(16 * MethodCountOf(ObjectInterface::_declaration)));
    return true;
}

Result<void> InitSelfPointer(ComponentDefinition& component)
{
    // One pointer of data. Creation writes the address of the object there, which is all a class
    // without other data needs.
    component._size = 8;
    component._alignment = 8;
    return OK;
}

void SetupSelfPointerComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_objectInterfaces, 1, &BindSelfPointer);
    component._alignment = 1;
    component._componentInit = &InitSelfPointer;
}

// ---------------------------------------------------------------------------------------------------------
// The object system's class steps
// ---------------------------------------------------------------------------------------------------------

Result<void> MakeClassProxy(EntityBase& record)
{
    auto& component = static_cast<ComponentDefinition&>(record);
    // The data must be the self pointer followed by one ProxyHandler and nothing else. Any other
    // layout is reported before a proxy is made.
    if (component._size != component._selfPtrOffset + Int(sizeof(void*)) + Int(sizeof(reflection::ProxyHandler)))
        return MakeError(CORE_ERROR::UNEXPECTED, __LINE__,
                         "Assertion failed: Condition d->_size == d->_selfPtrOffset + (zelvo::Int(sizeof(void*))) + "
                         "(zelvo::Int(sizeof(reflection::ProxyHandler))) not fulfilled. ");
    // A component has one proxy record, so a second call changes nothing.
    if (component._classProxy)
        return OK;
    auto* proxy =
        static_cast<ComponentDefinition*>(System::AllocClear(Int(sizeof(ComponentDefinition)), ZELVO_SOURCE_LOCATION));
    if (!proxy)
        return OutOfMemory(__LINE__);
    new (proxy) ComponentDefinition();
    Char text[1024];
    // The proxy gets an id of its own, the component's id with .ClassProxy behind it.
    sprintf_safe(text, Int(sizeof(text)), "%s.ClassProxy", TextOf(component._id));
    if (!Id::Init(proxy->_id, text, true))
    {
        System::Free(proxy);
        return OutOfMemory(__LINE__);
    }
    proxy->_kind = EntityBase::TYPE::COMPONENT;
    // The flag is what IsClassProxy tests, and with it the special offsets, buckets and handlers
    // apply. No size is set, because the proxy has no data in an instance.
    proxy->_flags = EntityBase::FLAG_DEFINITION | COMPONENT_FLAG_IS_CLASS_PROXY;
    proxy->_owner = component._owner;
    proxy->_alignment = 1;
    // Stored at the end, so a failure before leaves the component without a proxy and the next
    // call tries again.
    component._classProxy = proxy;
    return OK;
}

// Builds the class of a CLASS definition and enters it into the class registry under its id.
Result<void> RegisterClassEntry(EntityBase& record)
{
    Int32 kind = Int32(CLASS_KIND::NORMAL);
    // A registration of a single component becomes a list of one, closed by null like the list of
    // a class definition, so one loop below serves both.
    ComponentDefinition* single[] = {static_cast<ComponentDefinition*>(record._firstLink), nullptr};
    ComponentDefinition* const* components = single;
    if (record.GetFlags() & ENTITY_FLAG_CLASS_DEFINITION)
    {
        auto& definition = static_cast<ClassDefinition&>(record);
        kind = definition._classKind;
        components = definition._componentList;
    }
    RegistryImpl* registry = RegistryImpl::Find(CLASS_REGISTRY_ID);
    if (!registry)
        return MakeError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "Registry for entry %s doesn't exist yet.",
                         TextOf(record._id));
    // The handle owns the new class, so each early return below also frees it with the components
    // added so far.
    Class cls = Class::Adopt(ClassImpl::Alloc(record._id, kind));
    if (!cls)
        return OutOfMemory(__LINE__);
    // Adding in list order fixes the positions: a later component overrides an earlier one.
    for (Int i = 0; components && components[i]; ++i)
    {
        Result<void> added = ClassImpl::AddComponent(cls.GetPointer(), components[i]);
        if (!added)
            return added;
    }
    Result<void> inserted = RegistryImpl::InsertEntry(
        registry, record._id, ForwardingDataPtr::Move(GetClassReferenceType(), cls), GetModuleOfRecord(&record));
    if (!inserted)
        return inserted;
    // Set after the registry accepted the entry, so a record whose class could not be built does
    // not count as registered.
    record.AddFlags(EntityBase::FLAG_REGISTERED);
    return OK;
}

// The object system's adaptability test of a component (mode 1): its interfaces that are not main versions must
// be adaptable to the methods the main version has and theirs lacks. Rebuilds the component's method map first.
Bool ResolveHook(ComponentDefinition& component, Int mode, const EntityBase** failedInterface)
{
    static_cast<void>(RebuildMethodMap(component));
    // The default test decides first. The adapter search below is needed just for components it
    // turns down.
    if (ObjectSystemHookDefaults::ResolveSuperCallsAndAdapters(component, mode, failedInterface))
        return true;
    // A component list of one, the component itself at position 0. The search then treats it as a
    // class that has nothing else, which is the question asked here: can the component alone be
    // adapted.
    ComponentInfo self{&component, 0, 0, 0, false, nullptr, nullptr};
    ComponentInfo* const list[] = {&self};
    for (Int i = 0; i < component._interfaceCount; ++i)
    {
        const InterfaceDeclaration* declaration =
            component._interfaces ? AsDeclaration(component._interfaces[i]) : nullptr;
        const InterfaceFamily* family = declaration ? declaration->GetFamily() : nullptr;
        if (!declaration)
        {
            // Only declarations can be adapted; for any other record the object system's answer stands.
            if (failedInterface)
                *failedInterface = component._interfaces ? component._interfaces[i] : nullptr;
            return false;
        }
        // Without a signature there are no method names to adapt.
        if (!family || IsMainInterfaceVersion(*declaration))
            continue;
        // Compares with the main version. If that has the methods a, b and c and this version has
        // a and b, then c has to come from an adapter.
        const InterfaceDeclaration* main = family->_key->_mainDeclaration;
        const InterfaceFamily* mainFamily = main ? main->GetFamily() : nullptr;
        BaseArray<MethodRequirement> requirements;
        // Without a main version that has a family there is nothing to adapt to, and the test
        // fails.
        Bool ok = mainFamily != nullptr;
        for (Int k = 0; ok && k < mainFamily->_methodIds.GetCount(); ++k)
        {
            const Id& name = mainFamily->_methodIds[k];
            if (family->FindMethod(name.GetText(), name.GetLength()) < 0)
                ok = requirements.Append(MethodRequirement{family->_key, name}) != nullptr;
        }
        BaseArray<ComponentDefinition*> adapters;
        // If no method is lacking, no search is needed. The list of adapters found is dropped, as
        // mode 1 asks just whether there is a solution, and this mode also initializes candidates
        // on the way.
        if (ok && !requirements.IsEmpty())
            ok = Bool(ResolveSuperCallsAndAdapters(
                adapters, Block<ComponentInfo* const>(list, 1), &component, nullptr,
                Block<const MethodRequirement>(requirements.GetFirst(), requirements.GetCount()), 1));
        if (!ok)
        {
            // Tells the caller which interface could not be adapted. The pointer may be null if
            // the caller does not want to know.
            if (failedInterface)
                *failedInterface = component._interfaces[i];
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Data types and registries
// ---------------------------------------------------------------------------------------------------------

constinit DataTypeImpl g_classReferenceType = MakeNativeDataType<Class>(Id::FromLiteral("net.zelvo.datatype.classref"));
constinit DataTypeImpl g_classTransformerType =
    MakeNativeDataType<ClassTransformer>(Id::FromLiteral("net.zelvo.datatype.classtransformer"));

// The static type of ClassImpl ("zelvo::Class").
constinit StaticDataTypeStorage g_classTypeStorage{{0, 0}, DataTypeImpl{}, "zelvo::Class", &g_kernelModule};

void ReleaseClassInstance(const DataTypeImpl*, const void* instance)
{
    ClassImpl::Release(static_cast<const ClassImpl*>(instance));
}

String ClassTypeToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
{
    return ClassImpl::ToString(static_cast<const ClassImpl*>(value), format);
}

Result<void> MakeClassDataType(void* staticDataType, const EntityBase& declaration, UInt64, UInt64)
{
    auto& record = *static_cast<DataTypeImpl*>(staticDataType);
    // The record already has this id, so it was filled by an earlier call.
    if (record._id == declaration._id)
        return OK;
    DataTypeImpl::SetDefaultOperations(record);
    // Shares the text of the declaration's id. The bit for owned text is cleared, so this record
    // does not count as an owner of the text.
    record._id = Id{declaration._id._text, declaration._id._word & ~Id::OWNED_TEXT};
    record._size = 1;
    record._alignment = 1;
    record._valueKind = VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;
    record._flags = DataTypeImpl::FLAG_STATIC;
    record._typeArgs = const_cast<EntityBase*>(&declaration);
    record._releaseInstance = &ReleaseClassInstance;
    record._toString = &ClassTypeToString;
    if (RegistryImpl* registry = RegistryImpl::Find(DATATYPE_REGISTRY_ID))
    {
        // Registers the type unless an entry with this id exists. Without the registry the record
        // is filled but not entered.
        if (!RegistryImpl::FindEntryValue(registry, record._id, nullptr))
            return PrivateRegisterDataType(record);
    }
    return OK;
}

// The method list macro calls this for each method, so the table is filled from the same list that
// declares it, and a new method needs no change here.
#define ZELVO_DETAIL_CLASS_FILL(NAME, FLAGS, TEXT, ...) table.NAME = &ClassImpl::NAME;
void FillClassTable(ClassInterface::MTable& table)
{
    ZELVO_CLASS_METHODS(ZELVO_DETAIL_CLASS_FILL)
}
#undef ZELVO_DETAIL_CLASS_FILL

} // namespace

const DataTypeImpl& GetClassTransformerType()
{
    return g_classTransformerType;
}

const DataTypeImpl& GetClassReferenceType()
{
    return g_classReferenceType;
}

ClassImpl* FindRegisteredClass(const Id& id)
{
    auto* handle = static_cast<const Class*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(CLASS_REGISTRY_ID), id, &g_classReferenceType));
    // The registry keeps the reference. The caller gets a plain pointer and takes its own
    // reference if it wants to hold the class.
    return handle ? handle->GetPointer() : nullptr;
}

Error ClassNotRegisteredError(const SourceLocation& location, const Id& classId)
{
    Char message[256];
    sprintf_safe(message, Int(sizeof(message)), "The class %s is not registered.", classId.GetText());
    return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, location, message);
}

Result<ObjectRef> PrivateCreateWithComponent(const Id& classId, const ComponentDefinition& component, void*& data)
{
    // Set first, so data is null on each path that returns an error.
    data = nullptr;
    ClassImpl* cls = FindRegisteredClass(classId);
    if (!cls)
        return ClassNotRegisteredError(ZELVO_SOURCE_LOCATION, classId);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made;
    void* object = made.GetValue().GetPointer();
    // Uses the wider search over the entries, which does not stop at the component's own bucket.
    const ComponentInfo* entry = PrivateFindInterfaceEntry(GetObjectClassInfo(object), &component);
    if (!entry)
        return CreateUnexpectedError(ZELVO_SOURCE_LOCATION);
    // Points into the new object, so it is valid just as long as a reference to the object is
    // held.
    data = static_cast<Char*>(object) + entry->_offset;
    return made;
}

// Starts with empty hooks, and PrivateFinalizeClass tests the one it uses. A class finalized
// before the hook is set has a null data type.
constinit ClassModelHooks g_classModelHooks{};

ZELVO_INTERFACE_DECLARE(ObjectInterface, "net.zelvo.interface.object", nullptr);
ZELVO_INTERFACE_DEFINE(g_objectInterfaceDefinition, ObjectInterface, "net.zelvo.interface.object", 0);
ZELVO_COMPONENT_REGISTER(g_objectComponent, "net.zelvo.class.object", &SetupObjectComponent);
ZELVO_COMPONENT_REGISTER(g_selfPtrComponent, "net.zelvo.component.selfptrcomponent", &SetupSelfPointerComponent);
const DataTypeImpl* GetClassRegistryEntryType()
{
    return &g_classReferenceType;
}

const DataTypeImpl* GetClassTransformerRegistryEntryType()
{
    return &g_classTransformerType;
}

ZELVO_DECLARATION_REGISTER(g_classTransformerRegistryDeclaration, REGISTRY, "net.zelvo.registry.classtransformers");

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ClassInterface, "net.zelvo.interface.class", ZELVO_CLASS_METHODS, ClassImpl);
ZELVO_IMPLEMENTATION_REGISTER(g_classImplementation, ClassInterface, FillClassTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_classImplementation._makeDataType = &MakeClassDataType;
                         g_classImplementation._staticDataType = &g_classTypeStorage.Get())

// The steps this file takes over from the object system's and the type core's defaults.
ZELVO_DETAIL_STATIC_INIT(
    g_objectSystemHooks.registerClassEntry.store(&RegisterClassEntry, std::memory_order_release);
    g_objectSystemHooks.makeClassProxy.store(&MakeClassProxy, std::memory_order_release);
    g_objectSystemHooks.resolveSuperCallsAndAdapters.store(&ResolveHook, std::memory_order_release);
    g_objectSystemHooks.freeMethodMaps.store(&FreeMethodMaps, std::memory_order_release);
    g_dataTypeHooks.findImplementationEntry.store(&PrivateFindImplementationEntry, std::memory_order_release);
    g_objectHelperHooks.implementsInterface.store(&ImplementsInterfaceHook, std::memory_order_release);
    g_objectHelperHooks.toString.store(&ObjectToStringHook, std::memory_order_release))

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"},
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
