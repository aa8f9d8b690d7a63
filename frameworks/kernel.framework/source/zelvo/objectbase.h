// The object system's interface records: the flags of zelvo::InterfaceDefinition (the record itself is declared
// with the other registration records in zelvo/registration.h), the interface declaration record with the fields
// the signature step fills, the interface map and its family records, the interface-table offsets, the binding of
// static interfaces by method name, the unresolved stubs, and the object system's diagnostics (the interface
// histogram and the dependency files); and the class model: classes assembled from components (ClassImpl, its
// method-table block ClassInfo and the per-class ComponentInfo entries), object references, the object interface
// and the registration macros of virtual interfaces and of components that bind methods.
//
// Locking: the interface map has a spin lock of its own, taken inside every function of this header. None of them
// may be called with it held; any may be called with the object-system lock held (that lock is taken first). No
// code of a registered entity runs under it, except an implementation's method-table filler, which only writes
// its table.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/entityreference.h"
#include "zelvo/formatargs.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct InterfaceMapRecord;
struct InterfaceFamily;

// ---------------------------------------------------------------------------------------------------------
// Flags of zelvo::InterfaceDefinition (kind INTERFACE) that the class model reads or writes
// ---------------------------------------------------------------------------------------------------------

// One class implements the interface, registered in the interface map when it is finalized.
inline constexpr UInt32 INTERFACE_FLAG_SINGLE_IMPLEMENTATION = 0x20000;
// The main definition of its interface id (the first one registered): adapter resolution may be skipped. The
// same bit as EntityBase::FLAG_MAIN_DEFINITION, which the first implementation of a static interface carries.
inline constexpr UInt32 INTERFACE_FLAG_PLAIN = 0x40000;
// Added to every class that implements an interface related to it.
inline constexpr UInt32 INTERFACE_FLAG_IMPLIED = 0x80000;
// A class implementing it made its first instance.
inline constexpr UInt32 INTERFACE_FLAG_INSTANTIATED = 0x800000;

// ---------------------------------------------------------------------------------------------------------
// Interface declarations
// ---------------------------------------------------------------------------------------------------------

// The first byte of the interface tables in a class's method-table block; the running table size never starts
// below it.
inline constexpr Int INTERFACE_TABLE_START = 3168;

// The flag that marks a record of kind INTERFACE as an InterfaceDeclaration (a plain EntityReference of that
// kind is too small to be read as one).
inline constexpr UInt32 ENTITY_FLAG_INTERFACE_DECLARATION = 0x100;

// The declaration record of a (virtual) interface, kind INTERFACE, one in every module that uses the interface.
// The header fields: the interface id; first further link the definition (a zelvo::InterfaceDefinition) once
// bound; the value word the interface's index in the class tables of implemented interfaces (the same for all
// versions of one id). ComputeInterfaceSignatures fills the offset, the family record and the depth.
struct InterfaceDeclaration : EntityReference
{
    // With FLAG_SINGLE_BASE the one base interface declaration; otherwise a null-terminated array of base
    // interface declarations, or null.
    const void* _bases = nullptr;
    // "Name@hash" texts one after another, ended by an empty text; null means no methods.
    const Char* _methodNames = nullptr;
    // Bytes readable at _methodNames (the final empty text included); -1 when unknown.
    Int _methodNamesSize = -1;
    // One byte per method; bit 0 (METHOD_FLAG_SUPER_CALL): an overriding component must make a super call.
    const UChar* _methodFlags = nullptr;
    // The method-table offset: the byte of the presence flag, the entries follow at _offset + 1. -1 before the
    // signatures are computed; every version of one id has the offset of the main one.
    Int _offset = -1;
    InterfaceFamily* _family = nullptr;
    // 0 without bases, else one more than the deepest base; 1 for the members of a cycle; -1 before.
    Int _depth = -1;

    // The definition, null while unresolved.
    InterfaceDefinition* GetDefinition() const
    {
        return static_cast<InterfaceDefinition*>(
            std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(_firstLink)).load(std::memory_order_acquire));
    }
    Int GetOffset() const { return std::atomic_ref<Int>(const_cast<Int&>(_offset)).load(std::memory_order_acquire); }
    InterfaceFamily* GetFamily() const
    {
        return std::atomic_ref<InterfaceFamily*>(const_cast<InterfaceFamily*&>(_family))
            .load(std::memory_order_acquire);
    }
    Int GetDepth() const { return _depth; }
    // The index in the class tables of implemented interfaces.
    Int GetIndex() const { return Int(_value); }
};

// A declaration record for constant initialisation; register it with InitEntityDeclaration (kind INTERFACE).
// methodNamesSize counts the final empty text; bases as described at _bases (singleBase: the one base is given).
constexpr InterfaceDeclaration MakeInterfaceDeclaration(Id id, const Char* methodNames, Int methodNamesSize,
                                                        const UChar* methodFlags, const void* bases = nullptr,
                                                        Bool singleBase = false)
{
    InterfaceDeclaration record{};
    record._kind = EntityBase::TYPE::INTERFACE;
    record._id = id;
    record._flags = ENTITY_FLAG_INTERFACE_DECLARATION | (singleBase ? EntityBase::FLAG_SINGLE_BASE : 0);
    record._bases = bases;
    record._methodNames = methodNames;
    record._methodNamesSize = methodNamesSize;
    record._methodFlags = methodFlags;
    return record;
}

// True for a record that is an InterfaceDeclaration: kind INTERFACE, the marker, no definition flags.
inline Bool IsInterfaceDeclaration(const EntityBase& record)
{
    UInt32 flags = record.GetFlags();
    return record._kind == EntityBase::TYPE::INTERFACE && (flags & ENTITY_FLAG_INTERFACE_DECLARATION) &&
           (flags & EntityBase::FLAG_DEFINITION) == 0;
}

// The direct base interfaces {address, count}, as GetBaseInterfaces of an InterfaceDefinition.
Block<const EntityBase* const> GetBaseInterfaces(const InterfaceDeclaration& record);
// The method names of a declaration (see ParseMethodNames of an InterfaceDefinition).
Result<Int> ParseMethodNames(const InterfaceDeclaration& record, MethodName* names, Int capacity);

// The object system's record of one interface id in the interface map, shared by all versions of the id (the
// family key). Its lists change under the interface-map lock.
struct InterfaceMapRecord
{
    // Its own copy.
    Id _id = {};
    // The index in the class tables (value word of the declarations); -1 while only static records use the id.
    Int _index = -1;
    // The method-table offset of every version; -1 until the first declaration (or definition) gave it.
    Int _offset = -1;
    // The method count of the main version, the one whose declaration took the offset.
    Int _methodCount = 0;
    // The declaration whose offset classes use (the first one registered, or the next once its module left).
    InterfaceDeclaration* _mainDeclaration = nullptr;
    // The first definition registered under the id (an InterfaceDefinition, or for a static interface its
    // implementation record); it carries INTERFACE_FLAG_PLAIN.
    EntityBase* _mainDefinition = nullptr;
    // Every registered declaration of the id, all versions and modules, in registration order.
    BaseArray<InterfaceDeclaration*> _declarations;
    // The registered components that implement the id.
    BaseArray<ComponentDefinition*> _components;
    // The class registered as the implementation of a single-implementation interface (none at first), and the
    // entities that wait for it.
    void* _implementationClass = nullptr;
    BaseArray<EntityBase*> _waiting;

    // A static interface: its records in every binary, with the forwarders each held before it was bound.
    struct StaticRecord
    {
        InterfaceDefinition* record;
        void** forwarders; // _methodCount slots, or null for a record without methods
    };
    BaseArray<StaticRecord> _staticRecords;
    // The implementation bound to the id (the first that was bound; it stays until its binary unregisters).
    ImplementationDefinition* _staticImplementation = nullptr;
};

// The family record of one declaration: its interface map record (the family key), the declaration whose
// offset classes use, and its own method names as ids in declaration order and sorted with their indices.
struct InterfaceFamily
{
    InterfaceMapRecord* _key = nullptr;
    InterfaceDeclaration* _offsetDeclaration = nullptr;
    InterfaceDeclaration* _declaration = nullptr;
    // The ids point into the declaration's name list (not owned).
    BaseArray<Id> _methodIds;
    BaseArray<MethodSlot> _sortedMethods;

    // The index of a whole method-name text in this version, or -1.
    Int FindMethod(const Char* text, Int length) const
    {
        return FindMethodSlot(_sortedMethods.GetFirst(), _sortedMethods.GetCount(), text, length);
    }
};

// The lock of the interface map and its records (for readers that walk the lists).
Spinlock& GetInterfaceMapLock();

// Computes the signatures of a module's interfaces: every INTERFACE declaration of the module gets its interface
// map record (made when the id is new), its family record, its offset, its index (value word) and its depth
// (a cycle: "Stop: Cycle in interface hierarchy." once per cycle, its members depth 1); every static-interface
// record of the module joins its map record; the first definition registered under an id becomes its main
// definition (INTERFACE_FLAG_PLAIN); the module's components are listed under the interfaces they implement.
// A declaration that has its signature already is left as it is, so a second call changes nothing. False when
// memory runs out or a method-name list is malformed (its error written as a CRITICAL line); the other records
// of the module are still computed.
[[nodiscard]] Bool ComputeInterfaceSignatures(ModuleInfo& module);

// The running size of the interface tables (INTERFACE_TABLE_START at first; it only grows).
Int GetInterfaceTableSize();
// The offset rule: an interface with d >= 1 methods gets o = (size & ~7) + 7 and the size becomes o + 1 + 16 d;
// one without methods gets o = size and the size grows by one. A size below INTERFACE_TABLE_START is raised to
// it first. Answers o.
Int AssignInterfaceOffset(Int& size, Int methodCount);

// Calls visit(record, context) for every interface map record, in no particular order, under the map lock (the
// visitor must not call into the object system or write diagnostic output); stops when it answers false. The
// number of records visited.
Int ForEachInterfaceMapRecord(Bool (*visit)(InterfaceMapRecord& record, void* context), void* context);

// The interface map record of an id, or null (read it under GetInterfaceMapLock()).
InterfaceMapRecord* FindInterfaceMapRecord(const Id& id);
// The reference record of the registered (virtual) interface with that id, its main declaration, or null.
EntityBase* GetVirtualInterfaceReference(const Id& id);
// Whether a declaration is the main version of its interface: the main declaration, or one with the same method
// names. False for a record without signature.
Bool IsMainInterfaceVersion(const EntityBase& declaration);

// ---------------------------------------------------------------------------------------------------------
// Static interfaces: binding by method name
// ---------------------------------------------------------------------------------------------------------

// Binds a static interface to an implementation: the implementation's own interface record gets its table from
// the filler, in that record's method order, is linked to it and both carry FLAG_RESOLVED; then the record of
// the same id in every other binary known to the interface map gets its table built by name from that table (a
// name the implementation's record lacks keeps its forwarder; a record none of whose names is found stays
// unbound), is linked to the implementation and carries FLAG_RESOLVED. The first implementation bound for an id
// stays: for a later one the answer is false and nothing changes. False also when the filler refuses (nothing
// changed) or memory runs out.
[[nodiscard]] Bool BindStaticImplementation(ImplementationDefinition& implementation);

// Binds one record of a static interface to an implementation of its id: the implementation's own record
// through the filler, any other record by name from the implementation's own record (which is bound first when
// it is not yet). True when the record is bound to that implementation afterwards. False, with nothing changed,
// when the record is bound to another implementation (the first binding stays), the implementation is of another
// interface, the filler refuses, none of the record's names is found, or memory runs out.
[[nodiscard]] Bool BindStaticInterfaceTo(InterfaceDefinition& record, ImplementationDefinition& implementation);
// Unbinds one record: its forwarders back (from the copy the stubs keep), its link and FLAG_RESOLVED cleared.
// The implementation keeps its flags. Nothing for a record that is not bound.
void UnbindStaticInterfaceRecord(InterfaceDefinition& record);

// Binds the record of one static interface by name to the implementation bound for its id. True when the record
// is bound afterwards (it was already, or at least one of its names was found, or it has no methods); false when
// no implementation is bound, none of its names is found, or memory runs out.
Bool BindStaticInterfaceRecord(InterfaceDefinition& record);
// The same for every static-interface record of a module (what a module registered after the implementation
// needs). The number of records bound.
Int BindStaticInterfaceRecords(ModuleInfo& module);

// Takes a binary's records out of the interface map when it unregisters: every interface bound to an
// implementation of the binary is unbound in every binary (each record back to its forwarders, its link and
// FLAG_RESOLVED cleared, the implementation's FLAG_RESOLVED cleared); the binary's own static records get their
// forwarders back and leave the map; its declarations leave their map records (their signature fields reset) and
// its components the component lists.
void RemoveInterfaceRecords(BinaryRecord& binary);

// Frees the interface map and every family record, resetting the records still listed (signature fields, static
// forwarders). The running table size is kept, so offsets given later never meet older ones.
void FreeInterfaceMap();

// ---------------------------------------------------------------------------------------------------------
// Unresolved stubs
// ---------------------------------------------------------------------------------------------------------

// Prepares the stubs of a module's unresolved static interfaces: every record the module declares that no
// implementation is bound to yet joins the interface map with a copy of its forwarders, which the record gets
// back when an implementation is unbound; a slot that is empty gets its forwarder back from that copy. False when
// memory runs out or a slot is empty with no copy to take it from.
[[nodiscard]] Bool CreateUnresolvedStubs(ModuleInfo& module);

// The self-test of the unresolved stubs, only with g_testUnresolved: checks that no slot of an unbound static
// interface is empty and writes "Unresolved interface @ (@ methods)" per such interface. False when a slot is
// empty; true otherwise and without the switch.
Bool TestUnresolvedStubs();

// Configuration variables of this part (bool, default false, category "dev").
extern Bool g_testUnresolved;
extern Bool g_showInterfaceHistogram;
extern Bool g_writeDependencyGraph;

// ---------------------------------------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------------------------------------

// With g_showInterfaceHistogram: "Histogram for number of classes per interface:" and one line "@: @" per
// number of implementers (that number, the number of interfaces with it), counting for each virtual interface the
// classes of "net.zelvo.registry.classes" that implement it (versions of one id count once). Nothing without the
// switch. False when memory runs out.
[[nodiscard]] Bool ShowInterfaceHistogram();

// One dependency between two units (from uses what to defines).
struct UnitDependency
{
    const TranslationUnit* from;
    const TranslationUnit* to;
};

// The place of a diagnostic file: writes the path of the file name into buffer (size bytes, zero-terminated);
// false when it does not fit. Default: the name itself, in the current directory.
using DiagnosticFilePathFn = Bool (*)(const Char* name, Char* buffer, Int size);
extern constinit std::atomic<DiagnosticFilePathFn> g_diagnosticFilePath;
Bool DefaultDiagnosticFilePath(const Char* name, Char* buffer, Int size);

// With g_writeDependencyGraph: writes "depgraph.gml" (a directed GML graph, one node per unit labelled with the
// unit's name and module, one edge per dependency) and "moduledep.txt" (per module the modules its units depend
// on) to the place the path hook gives. A path that does not fit is one line "WARNING: Could not write @: path
// too long" and that file is skipped. Nothing without the switch (true). False when a file cannot be written.
[[nodiscard]] Bool WriteDependencyGraph(Block<const TranslationUnit* const> units, Block<const UnitDependency> edges);

// ---------------------------------------------------------------------------------------------------------
// The class model
// ---------------------------------------------------------------------------------------------------------
//
// A class is an ordered list of components. Every instance is one counted block: word 0 the class's ClassInfo,
// then the class's component pointers (ObjectSuper::_components), then the components' data at their offsets.
// Method k of interface I is called through the 16-byte entry at ClassInfo + o(I) + 1 + 16 k with (object + the
// entry's adjustment, arguments). A component with data keeps the object's address in the word at its
// _selfPtrOffset (so its data type must leave that word to the class model); a component without data is called
// with the address of such a self-pointer word.
//
// Threads: a class is built by one thread while it is open; it is finalized once under its state word (0 open,
// 1 being finalized, 2 finalized; others back off) and read without locks afterwards.

class FormatStatement;
class ObjectRef;
struct ClassImpl;
struct ClassInfo;
struct ComponentInfo;
using ComponentDescriptor = ComponentDefinition;

namespace reflection
{
// The block that serves a class proxy; the class model only allocates it zeroed and releases it.
struct ProxyHandler
{
    void* _words[4];
};
} // namespace reflection

// Component flags the class model reads (beside COMPONENT_FLAG_CLASS_PROXY and COMPONENT_FLAG_ADAPTABLE).
// The component is a class proxy: its id is the id of the component it stands for followed by ".ClassProxy".
inline constexpr UInt32 COMPONENT_FLAG_IS_CLASS_PROXY = 0x8000;
// Nothing but class proxies may follow the component.
inline constexpr UInt32 COMPONENT_FLAG_FINAL = 0x10000;
// An adapter component: its super start comes from the components that serve its super calls.
inline constexpr UInt32 COMPONENT_FLAG_ADAPTER = 0x200000;

// The kinds of classes.
enum class CLASS_KIND : Int32
{
    NORMAL = 0,
    SINGLETON = 1, // one instance, made at finalization and handed out by every Create
    ABSTRACT = 2,  // no instances
};

// The finalization state word of a class.
enum class CLASS_STATE : Int32
{
    OPEN = 0,
    FINALIZING = 1,
    FINALIZED = 2,
};

// One entry of an interface table: the function and the this-adjustment added to the object address.
struct MethodEntry
{
    const void* function;
    Int adjustment;
};
static_assert(sizeof(MethodEntry) == 16, "an entry is two words");

// The entry's function as the method's function pointer type.
template <typename FN> FN MethodFunction(const MethodEntry& entry)
{
    return reinterpret_cast<FN>(const_cast<void*>(entry.function));
}

// The number of names in a method-name list (names one after another, ended by an empty name); 0 for null.
Int CountMethodNames(const Char* methodNames);

// The method-table block of a class: 396 words in front of the interface tables, which begin at byte 3168.
struct ClassInfo
{
    static constexpr Int BUCKET_COUNT = 389;

    ClassImpl* _class;
    // Releases an object of this class (PrivateFreeWithDestructor with DestructInstance).
    void (*_freeObject)(void* object);
    const Char* _idText;
    Int _idLength;
    // The interface-table size when the class was allocated: the offsets this block can serve.
    Int _tableSize;
    // The offset map: at a data component's offset the address of its ComponentInfo. Set at finalization.
    const UChar* _offsetMap;
    // Bucket b: its first entry, or for an empty bucket the first entry of the next non-empty one or the
    // closing entry.
    ComponentInfo* _bucketHeads[BUCKET_COUNT];
    // Word 395: a pointer to the class's own zero-terminated copy of the info text (never the text itself, which
    // would run into the tables); null before finalization.
    const Char* _infoText;

    const UChar* GetBytes() const { return reinterpret_cast<const UChar*>(this); }
    UChar* GetBytes() { return reinterpret_cast<UChar*>(this); }
    // The table of an interface offset (no check).
    const MethodEntry* GetTable(Int offset) const
    {
        return reinterpret_cast<const MethodEntry*>(GetBytes() + offset + 1);
    }
    // Whether a table was requested for the offset in this class.
    Bool HasTable(Int offset) const
    {
        return offset >= INTERFACE_TABLE_START && offset < _tableSize && GetBytes()[offset];
    }
};
static_assert(sizeof(ClassInfo) == INTERFACE_TABLE_START, "the tables follow the 396 words of the class info");

// The entry of one component in one class.
struct ComponentInfo
{
    ComponentDefinition* _descriptor; // null only in the closing entry
    // Where the component's data starts in an instance; 1 to 15 (never 8) for a class proxy.
    Int32 _offset;
    Int32 _position;
    // The position from which the component's super calls are served.
    Int32 _superStart;
    // The entry shares the data of the entry before it.
    Bool _shared;
    // The tables the component overrode when it was bound, one after another in the order of its interfaces.
    MethodEntry* _superTable;
    reflection::ProxyHandler* _proxyHandler;
};

// What making or destroying an instance does for one component, taken from its entry and definition at
// finalization: components with nothing to do have no step. position is the component's place in the class.
struct InstanceStep
{
    Int32 position;
    Int32 offset;
    // Where the self pointer goes in the instance (offset + the component's self-pointer offset), or -1.
    Int32 selfAt;
    // The component-pointer word (1 + position) that receives the component's data address, or 0.
    Int32 pointerWord;
    ComponentDefinition::ConstructFn construct;
    ComponentDefinition::InitFn init;
    ComponentDefinition::FreeFn free;
    ComponentDefinition::DestructFn destruct;
};

// The class record; see the operations of ClassImpl below.
struct ClassRecordFields
{
    Id _id;
    // Every interface the class implements, sorted by depth, then id text; no two with the same family record.
    BaseArray<const InterfaceDeclaration*> _interfaces;
    DataType _dataType;
    BaseArray<UChar> _offsetMap;
    Int _size;
    Int _alignment;
    Int32 _state;
    Int32 _kind;
    // A counted block (the class's meta data dictionary), released with the class; null until set.
    void* _metaData;
    Bool _interfacesMarked;
    Bool _plainInterfaces;
    void* _singletonInstance;
    BaseArray<ComponentInfo*> _components;
    // Grouped by bucket, one zeroed closing entry more than there are components (none while empty).
    BaseArray<ComponentInfo> _componentEntries;
    Int _proxyCount;
    // The owned info text, also what word 395 of the class info points to.
    Char* _infoText;
    Int _tableAreaSize;
    ClassInfo* _classInfo;
    void* _classInfoBlock;
    // The number of component pointers instances of this class carry (g_numComponentPointers at allocation).
    Int _componentPointerCount;
    // Serializes handing out the singleton instance and its observer.
    Spinlock _singletonLock;
    Bool _singletonObserved;
    // The steps of Create and of the destruction of an instance, in component order; made at finalization
    // (empty before: the component list is walked then).
    BaseArray<InstanceStep> _instanceSteps;
    // Made with the steps: the InitObject entry Create calls (null when the class keeps the object component's
    // own, which does nothing); whether no step initializes and no InitObject is called, so that no code but the
    // constructors runs on a new instance before Create hands it out; whether any step frees or destructs.
    const MethodEntry* _initObjectEntry;
    Bool _quietCreate;
    Bool _destroySteps;
};

// A class transformer: called with the class before it is laid out; may add components; an error stops the
// finalization. The entries of "net.zelvo.registry.classtransformers" are of this type.
struct ClassTransformer
{
    Result<void> (*function)(ClassImpl& cls, void* context) = nullptr;
    void* context = nullptr;

    friend Bool operator==(const ClassTransformer& a, const ClassTransformer& b)
    {
        return a.function == b.function && a.context == b.context;
    }
};
// The type of the transformer entries ("net.zelvo.datatype.classtransformer").
const DataTypeImpl& GetClassTransformerType();

// How class handles count (ClassImpl::AddReference and ClassImpl::Release).
struct ClassReferences
{
    static void AddReference(ClassImpl* record);
    static void Release(ClassImpl* record);
};

// A counted reference to a class.
class Class : public CountedRef<ClassImpl, ClassReferences>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference the caller holds.
    static Class Adopt(ClassImpl* record)
    {
        Class handle;
        handle.PrivateAdopt(record);
        return handle;
    }
    // Adds a reference of its own.
    static Class Share(ClassImpl* record)
    {
        Class handle;
        handle.PrivateShare(record);
        return handle;
    }

    ClassImpl* GetPointer() const { return Get(); }
    ClassImpl* operator->() const { return Get(); }
};
// The type of the entries of "net.zelvo.registry.classes" ("net.zelvo.datatype.classref").
const DataTypeImpl& GetClassReferenceType();

// How object handles count: the count word in front of the object; the last release goes through
// PrivateReleaseObject, which destroys the object (and reports a release after the object system shut down).
struct ObjectReferences
{
    static void AddReference(void* object);
    static void Release(void* object);
};

// A counted reference to an object, or null.
class ObjectRef : public CountedRef<void, ObjectReferences>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference the caller holds (a block of count 0 made by CreatePointer counts as one).
    static ObjectRef Adopt(void* object)
    {
        ObjectRef handle;
        handle.PrivateAdopt(object);
        return handle;
    }
    // Adds a reference of its own.
    static ObjectRef Share(void* object)
    {
        ObjectRef handle;
        handle.PrivateShare(object);
        return handle;
    }

    void* GetPointer() const { return Get(); }

    // Makes the object the handle's own: a shared object (count word above 23) is replaced by a private clone
    // (CreatePointer with the block's size, then CopyInstance) holding one reference. The object, or the error:
    // a NullptrError for a null handle, the clone's error otherwise (the handle is unchanged then).
    [[nodiscard]] static Result<void*> MakeWritable(ObjectRef& handle, Int flags = 0);
    // The object's own ToString; "nullptr" for a null reference.
    String ToString(const FormatStatement* format = nullptr) const;
};

// The class info of an object (word 0).
inline const ClassInfo* GetObjectClassInfo(const void* object)
{
    return *static_cast<const ClassInfo* const*>(object);
}
// The entry of method index of the interface (its declaration) in the object's class, or null when the class's
// block cannot serve the interface's offset or has no table for it.
const MethodEntry* GetObjectMethodEntry(const void* object, const InterfaceDeclaration& interface, Int index);

// Drops one reference of an object; the last one destroys it (PrivateDestroyObject). Null does nothing.
void PrivateReleaseObject(void* object);
// Called when an object's count word fell below 32: frees it through System::PrivateFreeWithDestructor with its
// class's DestructInstance.
void PrivateDestroyObject(void* object);
// The class's entry of the component (bucket lookup), or null: the scan stops at the closing entry or at an
// entry of another bucket.
const ComponentInfo* PrivateFindComponentEntry(const ClassInfo* info, const ComponentDefinition* component);
// The same search without the bucket bound: it scans on to the closing entry (used right after Create to reach the
// new object's own component).
const ComponentInfo* PrivateFindInterfaceEntry(const ClassInfo* info, const ComponentDefinition* component);
// The first method entry of the interface in the object's class when the class implements it, else null (the
// data type core's findImplementationEntry hook).
const void* PrivateFindImplementationEntry(const void* object, const EntityBase& interfaceDeclaration);
// The "@" formatter of object references (value: the address of an ObjectRef); "nullptr" for a null reference.
void ObjectToStringCallback(String& result, const void* value, const FormatStatement* statement);
inline FormatArgument MakeFormatArgument(const ObjectRef& object)
{
    return MakeFormatArgumentWithFormatter(&object, &ObjectToStringCallback);
}

// The object a component's this-pointer belongs to: through the self pointer in its data (at _selfPtrOffset),
// or, for a component without data, the self-pointer word the this-pointer addresses.
inline void* GetObjectOfComponent(const void* self, const ComponentDefinition& component)
{
    const Char* at = static_cast<const Char*>(self) + (component._size > 0 ? component._selfPtrOffset : 0);
    return *reinterpret_cast<void* const*>(at);
}
// One super slot of a class: the component, the first interface declaration it lists, the component's super
// table in that class and a copy of that table's first entries (those of the declaration, at most
// SUPER_SLOT_ENTRIES; count of them). Finalization fills the four slots in the 512 bytes in front of the class
// info: a component with a super table takes slot (bucket & 3), else slot ((bucket >> 2) & 3), while one is free;
// a slot no component holds is zero.
inline constexpr Int SUPER_SLOT_COUNT = 4;
inline constexpr Int SUPER_SLOT_ENTRIES = 6;
struct SuperSlot
{
    const ComponentDefinition* component;
    const EntityBase* interface;
    const MethodEntry* table;
    Int count;
    MethodEntry entries[SUPER_SLOT_ENTRIES];
};
static_assert(sizeof(SuperSlot) * SUPER_SLOT_COUNT == 512, "the super slots fill the bytes in front of the class info");
// The super slots of a class info (the 512 bytes in front of it).
inline const SuperSlot* GetSuperSlots(const ClassInfo* info)
{
    return reinterpret_cast<const SuperSlot*>(info) - SUPER_SLOT_COUNT;
}

// The entry a component's super call of method index of the interface reaches: its super table, in the class of
// object, at the place of that interface in the component's interface list. Null when the component is not in
// the class or does not list the interface.
// A call for the first interface the component lists is answered, in the class that holds the component's own
// super slot (ComponentDefinition::_superOwner), from the component itself (the loads of the class info and of
// the component's words, the latter known before the object is); in another class from the component's super
// slot in front of the class info; the rest, and a component without a slot, by the search
// (PrivateFindSuperEntry).
const MethodEntry* PrivateFindSuperEntry(const void* object, const ComponentDefinition& component,
                                         const EntityBase& interface, Int index);
inline const MethodEntry* PrivateGetSuperEntry(const void* object, const ComponentDefinition& component,
                                               const EntityBase& interface, Int index)
{
    // The own slot's path is laid out straight (the compilers do not move the others out of its way for
    // [[likely]]).
    if (__builtin_expect(object &&
                             GetObjectClassInfo(object) == ComponentDefinition::LoadSuperField(component._superOwner) &&
                             &interface == ComponentDefinition::LoadSuperField(component._superInterface),
                         1))
        return ComponentDefinition::LoadSuperField(component._superTable) + index;
    if (object)
    {
        const SuperSlot* slots = GetSuperSlots(GetObjectClassInfo(object));
        const UInt64 bucket = UInt64(component._bucket);
        const SuperSlot* slot = slots + (bucket & 3);
        if (slot->component != &component)
            slot = slots + ((bucket >> 2) & 3);
        if (slot->component == &component && slot->interface == &interface)
            return index < slot->count ? slot->entries + index : slot->table + index;
    }
    return PrivateFindSuperEntry(object, component, interface, index);
}

// ---------------------------------------------------------------------------------------------------------
// Registration of virtual interfaces and of components that bind methods
// ---------------------------------------------------------------------------------------------------------
//
//   #define MY_METHODS(METHOD) METHOD(Get, 0, "", Int(const void*)) METHOD(Set, 1, "", void(void*, Int))
//   ZELVO_INTERFACE(MyInterface, MY_METHODS);                                   // in a header
//   ZELVO_INTERFACE_DECLARE(MyInterface, "net.zelvo.interface.my", nullptr);    // in each unit that uses it
//   ZELVO_INTERFACE_DEFINE(g_myDefinition, MyInterface, "net.zelvo.interface.my", 0); // in the defining unit
//
// Each METHOD entry is (name, flag byte, name text or "", function type with the this-pointer first); the flag
// byte's bit 0 asks overriding components for a super call. MyInterface::Get is the index of Get,
// MyInterface::GetFn its function pointer type. The base is the declaration of the one base interface, or null.

#define ZELVO_DETAIL_METHOD_INDEX(NAME, FLAGS, TEXT, ...) NAME,
#define ZELVO_DETAIL_METHOD_TYPE(NAME, FLAGS, TEXT, ...) using NAME##Fn = std::add_pointer_t<__VA_ARGS__>;

#define ZELVO_INTERFACE(IFACE, METHODS)                                                                                \
    struct IFACE                                                                                                       \
    {                                                                                                                  \
        enum : ::zelvo::Int                                                                                            \
        {                                                                                                              \
            METHODS(ZELVO_DETAIL_METHOD_INDEX) METHOD_COUNT                                                            \
        };                                                                                                             \
        METHODS(ZELVO_DETAIL_METHOD_TYPE)                                                                              \
        static constexpr ::zelvo::MethodDescriptor _methodDescriptors[] = {                                            \
            METHODS(ZELVO_DETAIL_METHOD_DESCRIPTOR)::zelvo::MethodDescriptor{}};                                       \
        static constexpr auto _methodNames =                                                                           \
            ::zelvo::MakeMethodNameList<::zelvo::MethodNameListSize(_methodDescriptors)>(_methodDescriptors);          \
        static constexpr ::zelvo::UChar _methodFlags[] = {METHODS(ZELVO_DETAIL_METHOD_FLAG) 0};                        \
        static ::zelvo::InterfaceDeclaration _declaration;                                                             \
    }

#define ZELVO_INTERFACE_DECLARE(IFACE, ID, BASE)                                                                       \
    constinit ::zelvo::InterfaceDeclaration IFACE::_declaration = ::zelvo::MakeInterfaceDeclaration(                   \
        ::zelvo::Id::FromLiteral(ID), IFACE::_methodNames.text, ::zelvo::Int(sizeof(IFACE::_methodNames.text)),        \
        IFACE::_methodFlags, BASE, true);                                                                              \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDeclaration(                                                           \
        IFACE::_declaration, ::zelvo::EntityBase::TYPE::INTERFACE, ::zelvo::Id::FromLiteral(ID),                       \
        ::zelvoFileRegistration.unit, *::zelvoFileRegistration.module))

// FLAGS: INTERFACE_FLAG_SINGLE_IMPLEMENTATION, INTERFACE_FLAG_IMPLIED (INTERFACE_FLAG_PLAIN is given by the object
// system to the first definition of an id).
#define ZELVO_INTERFACE_DEFINE(NAME, IFACE, ID, FLAGS)                                                                 \
    constinit ::zelvo::InterfaceDefinition NAME = []                                                                   \
    {                                                                                                                  \
        ::zelvo::InterfaceDefinition record{};                                                                         \
        record._kind = ::zelvo::EntityBase::TYPE::INTERFACE;                                                           \
        record._id = ::zelvo::Id::FromLiteral(ID);                                                                     \
        record._methodNames = IFACE::_methodNames.text;                                                                \
        record._methodNamesSize = ::zelvo::Int(sizeof(IFACE::_methodNames.text));                                      \
        record._methodFlags = IFACE::_methodFlags;                                                                     \
        return record;                                                                                                 \
    }();                                                                                                               \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(NAME, ::zelvo::EntityBase::TYPE::INTERFACE,                 \
                                                           ::zelvo::Id::FromLiteral(ID), ::zelvoFileRegistration.unit, \
                                                           __FILE__, FLAGS))

// The methods one component implements of one interface: one function per method of the declaration in its
// order (null: not implemented by the component).
struct ComponentMethods
{
    const InterfaceDeclaration* interface;
    const void* const* functions;
    Int count;
};

// The bind of a component over its method lists: takes the table of every listed interface (GetOrCreateMTable),
// saves the tables first when saveArea is given (one after another in list order), then writes every function
// with the offset as its adjustment. False when a table is not available.
Bool PrivateBindComponentMethods(void* target, Int offset, void* saveArea, const ComponentMethods* lists, Int count);

template <const ComponentMethods* LISTS, Int COUNT> Bool BindComponentMethods(void* target, Int offset, void* saveArea)
{
    return PrivateBindComponentMethods(target, offset, saveArea, LISTS, COUNT);
}

// Sets a component's interface list, its bind function over the method lists and its table bytes (16 per
// method of each listed interface). interfaces must list the same declarations as lists, in the same order.
void SetComponentMethods(ComponentDefinition& component, const EntityBase* const* interfaces, Int count,
                         ComponentDefinition::BindFn bind);

// The copy operation of a component whose data has members but cannot be copied: writes the CRITICAL line
// "Component <id> has members, but CopyFrom is not implemented!" with its location and answers the
// FunctionNotImplementedError, so that a clone of the object fails instead of sharing what it must own.
[[nodiscard]] Result<void> RefuseComponentCopy(void* destination, const void* source,
                                               const ComponentDefinition& component);

// ---------------------------------------------------------------------------------------------------------
// The object interface "net.zelvo.interface.object"
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_OBJECT_METHODS(METHOD)                                                                                   \
    METHOD(ToString, 0, "", ::zelvo::String(const void*, const ::zelvo::FormatStatement*))                             \
    METHOD(InitObject, 0, "", ::zelvo::Result<void>(void*, const void*))                                               \
    METHOD(HandleMessage, 0, "", ::zelvo::Result<void>(void*, const void*))                                            \
    METHOD(HandleConstMessage, 0, "", ::zelvo::Result<void>(const void*, const void*))                                 \
    METHOD(IsEqual, 0, "", ::zelvo::Bool(const void*, const void*, ::zelvo::EQUALITY))                                 \
    METHOD(Compare, 0, "", ::zelvo::COMPARERESULT(const void*, const void*))                                           \
    METHOD(GetHashCodeImpl, 0, "", ::zelvo::UInt(const void*))                                                         \
    METHOD(GetUniqueHashCodeImpl, 0, "", ::zelvo::UniqueHash(const void*))

ZELVO_INTERFACE(ObjectInterface, ZELVO_OBJECT_METHODS);

// The object component "net.zelvo.class.object" (no data; the defaults of the object interface) and the self
// pointer component "net.zelvo.component.selfptrcomponent" (the 8-byte self pointer of a class without data).
extern constinit ComponentDefinition g_objectComponent;
extern constinit ComponentDefinition g_selfPtrComponent;

// ---------------------------------------------------------------------------------------------------------
// ClassImpl: the operations of net.zelvo.interface.class
// ---------------------------------------------------------------------------------------------------------

// The requirement of the adapter search: a method name of an interface (its interface map record).
struct MethodRequirement
{
    InterfaceMapRecord* key;
    Id name;
};

struct ClassImpl : ClassRecordFields
{
    // The 25 operations, in slot order.
    static void Free(ClassImpl* cls);
    // A new open class with one reference, or null when memory runs out.
    static ClassImpl* Alloc(const Id& id, Int32 kind);
    static const Id& GetId(const ClassImpl* cls) { return cls->_id; }
    static Int32 GetKind(const ClassImpl* cls) { return cls->_kind; }
    static Int GetSize(const ClassImpl* cls) { return cls->_size; }
    static Block<ComponentInfo* const> GetComponents(const ClassImpl* cls);
    [[nodiscard]] static Result<void> AddComponent(ClassImpl* cls, ComponentDefinition* component);
    static void RemoveLastComponent(ClassImpl* cls);
    [[nodiscard]] static Result<void> AddComponents(ClassImpl* cls, const ClassImpl* other);
    [[nodiscard]] static Result<void> Finalize(ClassImpl* cls);
    static Bool IsFinalized(const ClassImpl* cls);
    static const BaseArray<const InterfaceDeclaration*>& GetImplementedInterfaces(const ClassImpl* cls)
    {
        return cls->_interfaces;
    }
    static const DataType& GetDataType(const ClassImpl* cls) { return cls->_dataType; }
    [[nodiscard]] static Result<ObjectRef> Create(ClassImpl* cls);
    [[nodiscard]] static Result<void*> CreatePointer(ClassImpl* cls, Int size);
    static Bool IsSubclassOf(const ClassImpl* cls, const ClassImpl* other);
    static String ToString(const ClassImpl* cls, const FormatStatement* format);
    static void* const& GetMetaData(const ClassImpl* cls) { return cls->_metaData; }
    // Takes the counted block (the slot becomes null) and releases the one held; the class's own slot does
    // nothing.
    static void InitMetaData(ClassImpl* cls, void*& metaData);
    static void DeleteInstance(void* object);
    static void DestructInstance(void* object);
    [[nodiscard]] static Result<void> CopyInstance(void* destination, const void* source);
    // A private copy of an object: CreatePointer with the object's block size, then CopyInstance; it holds one
    // reference. The error of either step (nothing is left then).
    [[nodiscard]] static Result<void*> CloneInstance(const void* source);
    static const ClassInfo* GetInfo(const ClassImpl* cls) { return cls->_classInfo; }
    static MethodEntry* GetOrCreateMTable(void* target, const EntityBase& interface);
    [[nodiscard]] static Result<Int> AddProxyComponent(ClassImpl* cls, ComponentDefinition* component, Bool shared);

    // Counting.
    static void AddReference(const ClassImpl* cls);
    // Drops one reference; the last one frees the class.
    static void Release(const ClassImpl* cls);

    // The workers behind the operations.
    [[nodiscard]] static Result<Int> PrivateAddComponent(ClassImpl* cls, ComponentDefinition* component, Bool shared);
    [[nodiscard]] static Result<Int> PrivateAppendComponent(ClassImpl* cls, ComponentDefinition* component,
                                                            Bool shared);
    static ComponentInfo* PrivateInsertComponentInfo(ClassImpl* cls, ComponentDefinition* component, Int offset,
                                                     Int superStart, Bool shared);
    [[nodiscard]] static Result<void> PrivateAddInterfaces(BaseArray<const InterfaceDeclaration*>& list,
                                                           Bool& plainInterfaces,
                                                           Block<const EntityBase* const> interfaces);
    [[nodiscard]] static Result<Int> PrivateCheckSuperCalls(ClassImpl* cls, const ComponentDefinition* component, Int n,
                                                            Bool fill);
    // The component below position n that implements the method, or null; with fill its entry is also made
    // available in the requested family's table (an UnexpectedError in error when that cannot be done).
    static const ComponentInfo* PrivateFindSuperComponent(ClassImpl* cls, Int n, const InterfaceFamily* family,
                                                          const Id& methodName, Bool fill, Error* error);
    [[nodiscard]] static Result<void> PrivateFinalizeClass(ClassImpl* cls);
    [[nodiscard]] static Result<void*> PrivateCreateInstance(ClassImpl* cls, Int bytes);
    // Whether the class implements an interface (any version of its id).
    static Bool PrivateImplements(const ClassImpl* cls, const EntityBase& interfaceDeclaration);
};

// The adapter search: fills adapters with the adapter descriptors to add, in order (empty in mode 1 and when
// nothing is missing). components: the class's entries in position order; component: the one whose super calls
// are resolved, or null when the class itself is adapted.
[[nodiscard]] Result<void> ResolveSuperCallsAndAdapters(BaseArray<ComponentDefinition*>& adapters,
                                                        Block<ComponentInfo* const> components,
                                                        const ComponentDefinition* component, const ClassImpl* cls,
                                                        Block<const MethodRequirement> requirements, Int mode);

// The data type of a finished class's interface set (GetDataTypeOfInterfaces of the data type library, which
// plugs itself in here; until then classes have no data type).
struct ClassModelHooks
{
    using InterfaceTypeFn = Result<DataType> (*)(Block<const EntityBase* const> interfaces);
    std::atomic<InterfaceTypeFn> getDataTypeOfInterfaces;
};
extern constinit ClassModelHooks g_classModelHooks;

// Configuration variables of the class model (category "dev").
extern Bool g_allowMissingMethods;
extern Int g_numComponentPointers;
extern Bool g_listSingletonCandidates;

// The static interface net.zelvo.interface.class over ClassImpl.
#define ZELVO_CLASS_METHODS(METHOD)                                                                                    \
    METHOD(Free, 0, "", void(::zelvo::ClassImpl*))                                                                     \
    METHOD(Alloc, 0, "", ::zelvo::ClassImpl*(const ::zelvo::Id&, ::zelvo::Int32))                                      \
    METHOD(GetId, 0, "", const ::zelvo::Id&(const ::zelvo::ClassImpl*))                                                \
    METHOD(GetKind, 0, "", ::zelvo::Int32(const ::zelvo::ClassImpl*))                                                  \
    METHOD(GetSize, 0, "", ::zelvo::Int(const ::zelvo::ClassImpl*))                                                    \
    METHOD(GetComponents, 0, "", ::zelvo::Block<::zelvo::ComponentInfo* const>(const ::zelvo::ClassImpl*))             \
    METHOD(AddComponent, 0, "", ::zelvo::Result<void>(::zelvo::ClassImpl*, ::zelvo::ComponentDefinition*))             \
    METHOD(RemoveLastComponent, 0, "", void(::zelvo::ClassImpl*))                                                      \
    METHOD(AddComponents, 0, "", ::zelvo::Result<void>(::zelvo::ClassImpl*, const ::zelvo::ClassImpl*))                \
    METHOD(Finalize, 0, "", ::zelvo::Result<void>(::zelvo::ClassImpl*))                                                \
    METHOD(IsFinalized, 0, "", ::zelvo::Bool(const ::zelvo::ClassImpl*))                                               \
    METHOD(GetImplementedInterfaces, 0, "",                                                                            \
           const ::zelvo::BaseArray<const ::zelvo::InterfaceDeclaration*>&(const ::zelvo::ClassImpl*))                 \
    METHOD(GetDataType, 0, "", const ::zelvo::DataType&(const ::zelvo::ClassImpl*))                                    \
    METHOD(Create, 0, "", ::zelvo::Result<::zelvo::ObjectRef>(::zelvo::ClassImpl*))                                    \
    METHOD(CreatePointer, 0, "", ::zelvo::Result<void*>(::zelvo::ClassImpl*, ::zelvo::Int))                            \
    METHOD(IsSubclassOf, 0, "", ::zelvo::Bool(const ::zelvo::ClassImpl*, const ::zelvo::ClassImpl*))                   \
    METHOD(ToString, 0, "", ::zelvo::String(const ::zelvo::ClassImpl*, const ::zelvo::FormatStatement*))               \
    METHOD(GetMetaData, 0, "", void* const&(const ::zelvo::ClassImpl*))                                                \
    METHOD(InitMetaData, 0, "", void(::zelvo::ClassImpl*, void*&))                                                     \
    METHOD(DeleteInstance, 0, "", void(void*))                                                                         \
    METHOD(DestructInstance, 0, "", void(void*))                                                                       \
    METHOD(CopyInstance, 0, "", ::zelvo::Result<void>(void*, const void*))                                             \
    METHOD(GetInfo, 0, "", const ::zelvo::ClassInfo*(const ::zelvo::ClassImpl*))                                       \
    METHOD(GetOrCreateMTable, 0, "", ::zelvo::MethodEntry*(void*, const ::zelvo::EntityBase&))                         \
    METHOD(AddProxyComponent, 0, "",                                                                                   \
           ::zelvo::Result<::zelvo::Int>(::zelvo::ClassImpl*, ::zelvo::ComponentDefinition*, ::zelvo::Bool))

// "net.zelvo.interface.class"
ZELVO_STATIC_INTERFACE(ClassInterface, ZELVO_CLASS_METHODS);

// A class made from components at start-up: a CLASS definition whose value is entered into
// "net.zelvo.registry.classes" under its id. ZELVO_COMPONENT_REGISTER_CLASS makes the plain form (its one
// component in the first further link); ZELVO_CLASS_REGISTER gives kind and a null-terminated component list.
inline constexpr UInt32 ENTITY_FLAG_CLASS_DEFINITION = 0x2000000;
struct ClassDefinition : EntityDefinition
{
    Int32 _classKind = 0;
    ComponentDefinition* const* _componentList = nullptr;
};

#define ZELVO_CLASS_REGISTER(NAME, ID, KIND, COMPONENTS)                                                               \
    constinit ::zelvo::ClassDefinition NAME = ::zelvo::MakeRecord<::zelvo::ClassDefinition>(                           \
        ::zelvo::EntityBase::TYPE::CLASS, ::zelvo::Id::FromLiteral(ID),                                                \
        ::zelvo::EntityBase::FLAG_DEFINITION | ::zelvo::ENTITY_FLAG_CLASS_DEFINITION);                                 \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(NAME, ::zelvo::EntityBase::TYPE::CLASS,                     \
                                                           ::zelvo::Id::FromLiteral(ID), ::zelvoFileRegistration.unit, \
                                                           __FILE__, ::zelvo::ENTITY_FLAG_CLASS_DEFINITION);           \
                             NAME._classKind = ::zelvo::Int32(KIND); NAME._componentList = COMPONENTS)

// The registries of the class model and their REGISTRY definitions, made by the kernel's reflection unit (units
// that define classes name the first as a dependency, so that it is made before their classes), and the types of
// their entries.
extern constinit EntityDefinition g_classRegistryDefinition;
extern constinit EntityDefinition g_classTransformerRegistryDefinition;
const DataTypeImpl* GetClassRegistryEntryType();
const DataTypeImpl* GetClassTransformerRegistryEntryType();
inline constexpr Id CLASS_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.classes");
inline constexpr Id CLASS_TRANSFORMER_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.classtransformers");
// The registered class of an id (the registry's reference), or null.
ClassImpl* FindRegisteredClass(const Id& id);

} // namespace zelvo
