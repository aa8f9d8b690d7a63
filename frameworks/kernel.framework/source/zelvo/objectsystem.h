// The object system: its start and stop, the run-state word, the registration of modules (the kernel's own
// at start, module libraries later), the index of registered entities, the resolution of declarations and the
// ordered initialization and freeing of everything registered. The interface records, their signatures and the
// binding of static interfaces by method name live in zelvo/objectbase.h.
//
// Locking: one spin lock guards the index, the module lists and the pending list. It is held only while those
// change or are read; no init, free, maker or hook of a registered entity runs under it, so any of those may call
// back into the object system (resolve a declaration, call a forwarder).
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/corehooks.h"
#include "zelvo/id.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

class Url;
class DllRef;

// ---------------------------------------------------------------------------------------------------------
// Run state
// ---------------------------------------------------------------------------------------------------------

// The values of the run-state word. After the start 3; the framework writes 4 once the modules are initialized.
// Shutdown goes 2 (frees running), 1 (the kernel's own modules are unregistered), 0.
enum class OBJECT_SYSTEM_STATE : Int32
{
    STOPPED = 0,
    STARTING = 1, // also: the kernel's modules are being unregistered at the end of shutdown
    STOPPING = 2,
    STARTED = 3,
    MODULES_INITIALIZED = 4,
};

// The process-wide run-state word (acquire / release).
Int32 GetObjectSystemState();
void SetObjectSystemState(Int32 state);

// The object-system spin lock (not re-entrant; see the top of this file).
Spinlock& GetObjectSystemLock();

// Flags the object system writes into records.
// An implementation of a static interface that the choice did not take.
inline constexpr UInt32 ENTITY_FLAG_NOT_CHOSEN = 0x8;
// An entity that the object system initialized (cleared when it is freed); on a unit: its entities went through
// initialization, whether or not that succeeded.
inline constexpr UInt32 ENTITY_FLAG_INITIALIZED = 0x20;
// A component for which the class model makes a ".ClassProxy" component.
inline constexpr UInt32 COMPONENT_FLAG_CLASS_PROXY = 0x4000;
// A component whose interfaces can be adapted to their main versions.
inline constexpr UInt32 COMPONENT_FLAG_ADAPTABLE = 0x100000;

// The divisor and multiplier of a component's bucket: ((id word without bit 43) * 1737350767) mod 389, in
// unsigned 64-bit arithmetic.
inline constexpr UInt64 COMPONENT_BUCKET_MULTIPLIER = 1737350767ull;
inline constexpr UInt64 COMPONENT_BUCKET_COUNT = 389;
constexpr Int ComputeComponentBucket(const Id& id)
{
    return Int((id.GetHashCode() * COMPONENT_BUCKET_MULTIPLIER) % COMPONENT_BUCKET_COUNT);
}

// ---------------------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------------------

// Starts the object system (state 0 -> 1 -> 3): names g_zelvo "core" and puts the kernel's initializer into it,
// runs the two string start steps (either failing stops the start: false, state 0, nothing registered), computes
// the signatures of the executable's module records and registers them, fills the tables of the chosen
// static-interface implementations, runs the implementations' start functions, interns the attribute ids and
// resolves and initializes everything registered. False when any step failed; a failure after the registration
// leaves what was initialized for ShutdownObjectSystem to free (state 1), and a later start first does that. A
// start while the object system runs answers false and changes nothing.
[[nodiscard]] Bool StartObjectSystem();

// Stops the object system: state 2 while the free functions of every initialized entity run in the reverse of
// their initialization order, then the type cache and constant-string steps; state 1 while the modules (the
// kernel's last) are unregistered; then the module lists and the object system's own interned references go and
// the state becomes 0, with the initializer taken out of g_zelvo again. Nothing happens in state 0. The block is
// empty (kept for the callers' form).
void ShutdownObjectSystem(Block<const UChar> unused = {});

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

// Registers one module record of a registered binary: its interface signatures and unresolved stubs, then its
// entities into the index (flag 0x10 on the module, its units, every definition that entered the index and every
// declaration counted there), the choice of its static-interface implementations and the tables that choice
// binds. A module that is registered already answers success; a module whose "Enable/Disable Module" switch (key:
// the module id, category 2; never asked for kernel and framework records) is off is left out and answers
// success. Failures: an IllegalArgumentError for a record that is no module or whose binary is not registered,
// out of memory (nothing of the module stays in the index), or failed signatures or stubs.
[[nodiscard]] Result<void> RegisterModule(ModuleInfo& module);

// Registers a module library's binary record under the module id: the stubs of its unresolved interfaces, its
// module records (those whose id is registered already, such as the library's copy of the kernel's records, are
// left out), their signatures and entity lists, the tables of newly bound static interfaces, the binary's
// attribute ids, and the kernel's initializer in the binary's record. url and library may be null; the id blocks
// are kept as views (they must outlive the registration). When the binary's "Enable/Disable Extension" switch
// (key: the module id, category 3) is off nothing is registered and the answer is success. On failure nothing of
// the binary stays registered, and the error is written as one CRITICAL | HEADER line naming the module id before
// it is answered. A binary registered already (the executable's record, which the start registers) takes the new
// module id, url, library and id blocks and registers the module records it gained since.
[[nodiscard]] Result<void> RegisterDynamicModule(BinaryRecord& binary, const Id& moduleId, const Url* url,
                                                 const DllRef* library, Block<const Id> firstIds,
                                                 Block<const Id> secondIds);

// Puts a module record on the pending list (once). False when memory runs out.
[[nodiscard]] Bool AddPendingModule(ModuleInfo& module);
// Registers the module records of the pending list in their order, stopping at the first failure, and empties
// the list; true when all succeeded.
[[nodiscard]] Bool RegisterPendingModules();

// Runs the free functions of the entities of the binary's modules that were initialized, in the reverse of their
// initialization order. The modules stay registered.
void FreeModuleEntities(BinaryRecord& binary);

// Takes a module library's binary record out again: frees what of it is still initialized, removes its entities
// from the index, unbinds the declarations bound to its definitions and its own declarations, unbinds the static
// interfaces that only it implemented (back to their forwarders), releases its attribute ids' references and
// clears the initializer in its record. An IllegalArgumentError for a binary that is not registered (or g_zelvo,
// which the shutdown unregisters).
[[nodiscard]] Result<void> UnregisterDynamicModule(BinaryRecord& binary);

// One registered binary record, as a snapshot lists it.
struct RegisteredBinary
{
    BinaryRecord* binary;
    Id moduleId; // "core" for the executable
    const Url* url;
    const DllRef* library;
};

// A counted snapshot of the registered binary records {items, count, reference}, taken under the lock. The items
// stay valid while the snapshot is held, whatever is registered or unregistered meanwhile; the module records of
// each binary (ids, flags) can be walked while it is held and the binary stays loaded. Empty when memory ran out.
class RegisteredModules
{
public:
    RegisteredModules() = default;
    RegisteredModules(const RegisteredModules&) = delete;
    RegisteredModules& operator=(const RegisteredModules&) = delete;
    RegisteredModules(RegisteredModules&& other) noexcept
        : _items(std::exchange(other._items, nullptr)), _count(std::exchange(other._count, 0)),
          _reference(std::exchange(other._reference, nullptr))
    {
    }
    RegisteredModules& operator=(RegisteredModules&& other) noexcept
    {
        if (this != &other)
        {
            Release();
            _items = std::exchange(other._items, nullptr);
            _count = std::exchange(other._count, 0);
            _reference = std::exchange(other._reference, nullptr);
        }
        return *this;
    }
    ~RegisteredModules() { Release(); }

    const RegisteredBinary* GetItems() const { return _items; }
    Int GetCount() const { return _count; }
    const RegisteredBinary* begin() const { return _items; }
    const RegisteredBinary* end() const { return _items + _count; }
    // Drops the snapshot's reference.
    void Release();

    // The snapshot of a counted block that the caller gives one reference of.
    static RegisteredModules PrivateAdopt(const RegisteredBinary* items, Int count, void* reference)
    {
        RegisteredModules snapshot;
        snapshot._items = items;
        snapshot._count = count;
        snapshot._reference = reference;
        return snapshot;
    }

private:
    const RegisteredBinary* _items = nullptr;
    Int _count = 0;
    void* _reference = nullptr;
};

[[nodiscard]] RegisteredModules GetRegisteredModules();

// Unlinks from the unit's definition list every record for which predicate(record, context) answers true (under
// the lock; the predicate must not call into the object system). The number of records unlinked.
Int RemoveRegistrationRecordsIf(TranslationUnit& unit, Bool (*predicate)(EntityBase& record, void* context),
                                void* context);

// Releases the objects held by the entity records of the units of all registered modules (through the
// releaseDeclarationObject hook, outside the lock).
void ReleaseDeclarationObjects();

// ---------------------------------------------------------------------------------------------------------
// Resolution and initialization
// ---------------------------------------------------------------------------------------------------------

// Binds every pending declaration of the registered modules to its definition by id (one without a definition
// stays pending and is no failure; a definition of another kind than its declaration, or memory running out,
// is one), then PrivateInitializeEntities(flags). On a resolution failure the error's text is printed as a plain
// line and the answer is false. No flag bit has a meaning yet; they are handed on.
[[nodiscard]] Bool ResolveAndInitialize(Int flags = 0);

// Initializes every registered unit that is not initialized yet: units ordered by dependency groups (frameworks,
// then the modules listing them, then units: a named dependency after the unit defining the name, an entity
// dependency after the unit defining the entity; a cycle is broken by registration order), each unit's entities
// in declaration order and its initialization record last. A failing step stops there: its error text is
// printed as a plain line and the answer is false; what was initialized before stays for the frees.
[[nodiscard]] Bool PrivateInitializeEntities(Int flags = 0);

// The kernel's initializer hook, which the object system puts into every registered binary record: binds a
// declaration by its id, initializes a component (argument: the class that adds it, may be null), retries the
// binding of a static interface.
Result<void> ObjectSystemInitializer(EntityBase& entity, void* argument);

// Initializes a component once (bucket, class proxy, init hook, adapter check; see the hooks). Also reached
// through the initializer hook.
[[nodiscard]] Result<void> InitializeComponent(ComponentDefinition& component, void* classArgument);

// The pieces the start, the stop and the registration hand to the entity initialization.
// The containers of the object system grow through the allocation hook, so that memory may start and stop around
// it and a failing hook reaches every allocation. Only arrays of trivially copyable elements reallocate.
struct ObjectSystemAllocator
{
    static void* Alloc(Int size, const SourceLocation& location) { return HookAlloc(size, false, &location); }
    static void* AllocClear(Int size, const SourceLocation& location) { return HookAlloc(size, true, &location); }
    static void* Realloc(void* block, Int size, const SourceLocation& location)
    {
        void* grown = HookAlloc(size, false, &location);
        if (grown && block)
        {
            Int old = HookBlockSize(block);
            std::memcpy(grown, block, size_t(old < size ? old : size));
            HookFree(block);
        }
        return grown;
    }
    static void Free(void* block) { HookFree(block); }
    static Int GetAllocSize(const void* block) { return HookBlockSize(block); }
};
// A definition record (made by a definition builder; declarations lack the flag).
inline Bool IsDefinitionRecord(const EntityBase& record)
{
    return (record.GetFlags() & EntityBase::FLAG_DEFINITION_FOR) != 0;
}
inline void PrivateClearEntityFlags(EntityBase& record, UInt32 flags)
{
    std::atomic_ref<UInt32>(record._flags).fetch_and(~flags, std::memory_order_acq_rel);
}
// The module record a record belongs to (itself, its unit's owner, its owner's owner), or null.
inline ModuleInfo* GetModuleOfRecord(const EntityBase* record)
{
    for (Int depth = 0; record && depth < 3; ++depth)
    {
        if (record->_kind == EntityBase::TYPE::MODULE)
            return const_cast<ModuleInfo*>(static_cast<const ModuleInfo*>(record));
        record = record->_owner;
    }
    return nullptr;
}

// The lock that serializes registrations, unregistrations and the ordering of an initialization run (never held
// while an entity's code runs; taken before the object-system lock when both are held).
Spinlock& PrivateGetRegistrationLock();
// Runs the start function of every chosen static-interface implementation of the registered modules that has not
// run it yet; the first failure is answered.
[[nodiscard]] Result<void> PrivateStartImplementations();
// Frees every initialized entity, of the binary's modules only when binary is given, in the reverse of the
// initialization order, and clears the units' initialized marks.
void PrivateFreeEntities(const BinaryRecord* binary);

// ---------------------------------------------------------------------------------------------------------
// The index of registered entities
// ---------------------------------------------------------------------------------------------------------

// The index record of one id of one kind: kind, flag 0x10, the id (its own copy), first further link the
// definition (null while there is none); for a static interface the definition is the chosen implementation.
struct RegisteredEntity : EntityBase
{
    // Registered definitions of this id and kind (more than one only for interface versions and static-interface
    // implementations; a repeated definition of any other kind is not registered).
    Int _definitionCount = 0;
    // Registered declarations of this id and kind.
    Int _declarationCount = 0;
};

// The registered definition of kind under id, or null (the System slot).
EntityBase* FindDefinition(EntityBase::TYPE kind, const Id& id);
// The number of registered definitions of the kind (the System slot).
Int GetDefinitionCount(EntityBase::TYPE kind);
// The index record of kind under id, or null. Index records live until their id leaves the index.
RegisteredEntity* FindRegisteredEntity(EntityBase::TYPE kind, const Id& id);

// Calls visit(record, context) for every index record of the kind, in no particular order, under the lock (the
// visitor must not call into the object system); stops when it answers false. The number of records visited.
Int ForEachRegisteredEntity(EntityBase::TYPE kind, Bool (*visit)(RegisteredEntity& record, void* context),
                            void* context);
template <typename F> Int ForEachRegisteredEntity(EntityBase::TYPE kind, F&& visit)
{
    return ForEachRegisteredEntity(
        kind,
        [](RegisteredEntity& record, void* context) -> Bool
        { return (*static_cast<std::remove_reference_t<F>*>(context))(record); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

// Calls visit(module, context) for every registered module record, in registration order, under the lock.
Int ForEachRegisteredModule(Bool (*visit)(ModuleInfo& module, void* context), void* context);

// ---------------------------------------------------------------------------------------------------------
// Start-step and later-step hooks
// ---------------------------------------------------------------------------------------------------------

// The steps that other parts of the system plug in. Readers load with acquire. The defaults: the string steps,
// the type cache and the constant strings do nothing; the lazy data type steps are the lazy records' own
// (zelvo/datatype.h: LazyDataTypeRecord::Initialize and Next, IsUnregisteredDataTypeError); a component is adaptable
// when all its interfaces are main definitions; the registry steps are the registries' own (zelvo/registrybase.h: a
// REGISTRY definition makes its registry, a registry entry definition inserts its value, the undo erases the entry
// and resets the record's value slot); the class and class proxy steps answer a FunctionNotImplementedError naming
// the record; releasing a record's object does nothing; a module library's configuration table is neither
// registered nor taken out.
struct ObjectSystemHooks
{
    using StepFn = Result<void> (*)();
    using VoidStepFn = void (*)();
    // Initializes one lazy data type record that holds no type yet (nothing for one that holds one); with report
    // false it writes no line of its own.
    using LazyInitializeFn = Result<void> (*)(LazyDataTypeRecord& record, Bool report);
    using LazyNextFn = LazyDataTypeRecord* (*)(const LazyDataTypeRecord& record);
    using ErrorTestFn = Bool (*)(const Error& error);
    // Resolves the super calls and adapters of a component in a mode; answers whether its interfaces can be
    // adapted to their main versions, and when not the first interface that cannot.
    using AdaptFn = Bool (*)(ComponentDefinition& component, Int mode, const EntityBase** failedInterface);
    using EntityStepFn = Result<void> (*)(EntityBase& record);
    using EraseEntryFn = Result<void> (*)(const Id& registryId, const Id& entryId);
    using EntityFreeFn = void (*)(EntityBase& record);

    std::atomic<StepFn> initStringMethodTables;
    std::atomic<StepFn> initStringConversionMethodTable;
    std::atomic<VoidStepFn> freeTypeCache;
    std::atomic<VoidStepFn> freeConstStrings;
    std::atomic<LazyInitializeFn> initializeLazyDataType;
    std::atomic<LazyNextFn> nextLazyDataType;
    std::atomic<ErrorTestFn> isUnregisteredDataTypeError;
    std::atomic<AdaptFn> resolveSuperCallsAndAdapters;
    // A REGISTRY definition: makes its registry.
    std::atomic<EntityStepFn> createRegistry;
    // A definition that names a registry and has no registration function of its own: enters its value.
    std::atomic<EntityStepFn> registerRegistryEntry;
    // A CLASS definition: builds the class and enters it into the class registry.
    std::atomic<EntityStepFn> registerClassEntry;
    // A component with COMPONENT_FLAG_CLASS_PROXY: makes its ".ClassProxy" component (size check included).
    std::atomic<EntityStepFn> makeClassProxy;
    std::atomic<EraseEntryFn> eraseRegistryEntry;
    // Destructs the value held by a definition whose registration is undone and releases its type.
    std::atomic<EntityFreeFn> destructDefinitionValue;
    std::atomic<EntityFreeFn> releaseDeclarationObject;
    // The end of the stop, once nothing is registered: frees what the components keep of the class model.
    std::atomic<VoidStepFn> freeMethodMaps;
    using BinaryStepFn = Result<void> (*)(BinaryRecord& binary);
    using BinaryFreeFn = void (*)(BinaryRecord& binary);
    // A module library newly registered by RegisterDynamicModule, its module records registered, before they are
    // resolved and initialized: the configuration registers the variables of the library's own table.
    std::atomic<BinaryStepFn> registerBinaryConfiguration;
    // A module library's registration undone (unregistered, shut down or failed): the configuration takes the
    // library's variables out and releases what it wrote into them.
    std::atomic<BinaryFreeFn> unregisterBinaryConfiguration;
};

extern constinit ObjectSystemHooks g_objectSystemHooks;

namespace ObjectSystemHookDefaults
{
Result<void> InitStringMethodTables();
Result<void> InitStringConversionMethodTable();
void FreeTypeCache();
void FreeConstStrings();
Result<void> InitializeLazyDataType(LazyDataTypeRecord& record, Bool report);
LazyDataTypeRecord* NextLazyDataType(const LazyDataTypeRecord& record);
Bool IsUnregisteredDataTypeError(const Error& error);
Bool ResolveSuperCallsAndAdapters(ComponentDefinition& component, Int mode, const EntityBase** failedInterface);
Result<void> CreateRegistry(EntityBase& record);
Result<void> RegisterRegistryEntry(EntityBase& record);
Result<void> RegisterClassEntry(EntityBase& record);
Result<void> MakeClassProxy(EntityBase& record);
Result<void> EraseRegistryEntry(const Id& registryId, const Id& entryId);
void DestructDefinitionValue(EntityBase& record);
void ReleaseDeclarationObject(EntityBase& record);
void FreeMethodMaps();
Result<void> RegisterBinaryConfiguration(BinaryRecord& binary);
void UnregisterBinaryConfiguration(BinaryRecord& binary);
} // namespace ObjectSystemHookDefaults

} // namespace zelvo
