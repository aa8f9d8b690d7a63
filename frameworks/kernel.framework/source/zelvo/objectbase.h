// The object system's interface records: the flags of zelvo::InterfaceDefinition (the record itself is declared
// with the other registration records in zelvo/registration.h), the interface declaration record with the fields
// the signature step fills, the interface map and its family records, the interface-table offsets, the binding of
// static interfaces by method name, the unresolved stubs, and the object system's diagnostics (the interface
// histogram and the dependency files).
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
#include "zelvo/entityreference.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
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
// number of implementers (that number, the number of interfaces with it), counting the registered components of
// each virtual interface. Nothing without the switch. False when memory runs out.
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

} // namespace zelvo
