// The object system's start and stop, its run state, the registration of modules and binaries, the index of
// registered entities, the choice of static-interface implementations, the resolution of declarations and the
// initializer hook that every registered binary record carries.
//
// Everything the object system keeps lives in blocks of the allocation hook (so that memory can start and stop
// around it, and a failing hook shows every allocation); the records it points at belong to their modules.
#include "zelvo/objectsystem.h"

#include <cstring>
#include <new>

#include "corercu.h"
#include "zelvo/allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/objectbase.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

namespace
{

template <typename T> using List = BaseArray<T, 16, BASEARRAYFLAGS::NONE, ObjectSystemAllocator>;
using IndexMap = HashMap<Id, RegisteredEntity*, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

constexpr Int KIND_COUNT = Int(EntityBase::TYPE::COUNT);

// One registered binary record.
struct BinaryRegistration
{
    BinaryRecord* binary;
    Id moduleId; // owned copy, or a literal
    const Url* url;
    const DllRef* library;
    Block<const Id> ids[2];
};

struct ObjectSystemData
{
    IndexMap index[KIND_COUNT];
    // Registered module records in registration order.
    List<ModuleInfo*> modules;
    List<ModuleInfo*> pending;
    List<BinaryRegistration*> binaries;
    // Registered static-interface implementations in registration order.
    List<ImplementationDefinition*> implementations;
    // The counted block of the current snapshot (one reference held here), or null until asked for.
    void* snapshot = nullptr;
};

// Made on first use and never destroyed: records of other binaries may ask it at any time, even at exit.
alignas(ObjectSystemData) unsigned char g_dataStorage[sizeof(ObjectSystemData)];

ObjectSystemData& GetObjectSystemData()
{
    static ObjectSystemData* data = new (g_dataStorage) ObjectSystemData();
    return *data;
}

constinit std::atomic<Int32> g_state{0};
// The data lock and the registration lock (see zelvo/objectsystem.h).
constinit Spinlock g_dataLock;
constinit Spinlock g_registrationLock;
// A start failed after registering: what it left is shut down before the next start.
constinit std::atomic<Bool> g_startFailed{false};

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

constexpr Id CORE_BINARY_NAME = Id::FromLiteral("core");
constexpr Char CHOOSE_IMPLEMENTATION_HELP[] = "choose implementation for an interface";
constexpr Char MODULE_SWITCH_HELP[] = "Enable/Disable Module";
constexpr Char EXTENSION_SWITCH_HELP[] = "Enable/Disable Extension";
constexpr Int32 CHOOSE_IMPLEMENTATION_CATEGORY = 4;
constexpr Int32 MODULE_SWITCH_CATEGORY = 2;
constexpr Int32 EXTENSION_SWITCH_CATEGORY = 3;

Bool IsInterfaceKind(EntityBase::TYPE kind)
{
    return kind == EntityBase::TYPE::INTERFACE || kind == EntityBase::TYPE::INTERFACE_NVMTABLE ||
           kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE;
}

// Kinds whose ids name one entity process-wide. Units, initialization and global records carry file names.
Bool IsIndexedKind(EntityBase::TYPE kind)
{
    switch (kind)
    {
    case EntityBase::TYPE::INTERFACE:
    case EntityBase::TYPE::INTERFACE_NVMTABLE:
    case EntityBase::TYPE::NONVIRTUAL_INTERFACE:
    case EntityBase::TYPE::DECLARATION:
    case EntityBase::TYPE::COMPONENT:
    case EntityBase::TYPE::CLASS:
    case EntityBase::TYPE::DATATYPE:
    case EntityBase::TYPE::MODULE:
    case EntityBase::TYPE::DEPENDENCY:
    case EntityBase::TYPE::REGISTRY:
        return true;
    default:
        return false;
    }
}

EntityBase* LoadLink(EntityBase* const& link)
{
    return std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(link)).load(std::memory_order_acquire);
}

void StoreLink(EntityBase*& link, EntityBase* value)
{
    std::atomic_ref<EntityBase*>(link).store(value, std::memory_order_release);
}

BinaryRecord* BinaryOf(const ModuleInfo& module)
{
    return module._binary ? module._binary : &g_zelvo;
}

// The text of an id for messages: at most limit bytes.
int TextLength(const Id& id, Int limit = 400)
{
    return int(id.GetLength() < limit ? id.GetLength() : limit);
}

void PrintError(const Error& error)
{
    Char text[2048];
    GetErrorText(error, text, Int(sizeof(text)));
    OutputText(OUTPUT::DIAGNOSTIC, text, __LINE__, __FILE__);
}

// The lines of a step that failed: the error's text, then "<step> failed.".
void PrintStepError(const Char* step, const Error& error)
{
    PrintError(error);
    Char line[512];
    sprintf_safe(line, Int(sizeof(line)), "%s failed.", step);
    OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

Error IllegalArgument(Int line, const Char* message)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr}, message);
}

// ---------------------------------------------------------------------------------------------------------
// The index (callers hold the data lock)
// ---------------------------------------------------------------------------------------------------------

RegisteredEntity* FindEntryLocked(EntityBase::TYPE kind, const Id& id)
{
    if (UInt32(kind) >= UInt32(KIND_COUNT) || id.IsEmpty())
        return nullptr;
    RegisteredEntity** found = GetObjectSystemData().index[Int(kind)].FindValue(id);
    return found ? *found : nullptr;
}

EntityBase* FindDefinitionLocked(EntityBase::TYPE kind, const Id& id)
{
    RegisteredEntity* entry = FindEntryLocked(kind, id);
    return entry ? entry->_firstLink : nullptr;
}

// The entry of kind under id, made when missing; null when memory runs out.
RegisteredEntity* GetOrAddEntryLocked(EntityBase::TYPE kind, const Id& id)
{
    if (RegisteredEntity* entry = FindEntryLocked(kind, id))
        return entry;
    static constexpr SourceLocation location{__FILE__, __LINE__, nullptr};
    void* block = HookAlloc(Int(sizeof(RegisteredEntity)), true, &location);
    if (!block)
        return nullptr;
    auto* entry = new (block) RegisteredEntity();
    entry->_kind = kind;
    entry->_flags = EntityBase::FLAG_REGISTERED;
    // The id outlives the module whose literal it may be.
    if (!Id::Init(entry->_id, id.GetText(), id.GetLength(), true))
    {
        HookFree(block);
        return nullptr;
    }
    Bool created = false;
    auto* node = GetObjectSystemData().index[Int(kind)].InsertEntry(entry->_id, created);
    if (!node)
    {
        Id::ReleaseText(entry->_id);
        HookFree(block);
        return nullptr;
    }
    node->_value = entry;
    return entry;
}

void MaybeRemoveEntryLocked(RegisteredEntity* entry)
{
    if (!entry || entry->_firstLink || entry->_definitionCount > 0 || entry->_declarationCount > 0)
        return;
    GetObjectSystemData().index[Int(entry->_kind)].Erase(entry->_id);
    Id::ReleaseText(entry->_id);
    entry->~RegisteredEntity();
    HookFree(entry);
}

template <typename T> Bool RemoveFromList(List<T>& list, const T& value)
{
    for (Int i = 0; i < list.GetCount(); ++i)
    {
        if (list[i] == value)
        {
            list.Erase(i);
            return true;
        }
    }
    return false;
}

template <typename T> Bool ListContains(const List<T>& list, const T& value)
{
    for (const T& item : list)
    {
        if (item == value)
            return true;
    }
    return false;
}

BinaryRegistration* FindBinaryLocked(const BinaryRecord* binary)
{
    for (BinaryRegistration* registration : GetObjectSystemData().binaries)
    {
        if (registration->binary == binary)
            return registration;
    }
    return nullptr;
}

// The units of a module in the order they were made (the list holds the newest first).
Bool CollectUnits(const ModuleInfo& module, List<TranslationUnit*>& units)
{
    units.Flush();
    for (TranslationUnit* unit = std::atomic_ref<TranslationUnit*>(const_cast<TranslationUnit*&>(module._unitHead))
                                     .load(std::memory_order_acquire);
         unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        if (!units.Append(unit))
            return false;
    }
    for (Int i = 0, j = units.GetCount() - 1; i < j; ++i, --j)
        std::swap(units[i], units[j]);
    return true;
}

// The module records of a binary in the order they were made.
Bool CollectModules(const BinaryRecord& binary, List<ModuleInfo*>& modules)
{
    modules.Flush();
    for (ModuleInfo* module = binary.moduleHead.load(std::memory_order_acquire); module;
         module = static_cast<ModuleInfo*>(module->_next))
    {
        if (!modules.Append(module))
            return false;
    }
    for (Int i = 0, j = modules.GetCount() - 1; i < j; ++i, --j)
        std::swap(modules[i], modules[j]);
    return true;
}

void ReportDuplicate(const EntityBase& definition, const EntityBase& first)
{
    const ModuleInfo* owner = GetModuleOfRecord(&first);
    Id ownerId = owner ? owner->_id : Id{};
    Char line[1024];
    sprintf_safe(line, Int(sizeof(line)), "Definition %.*s is already registered by %.*s.", TextLength(definition._id),
                 definition._id.GetText(), TextLength(ownerId), ownerId.GetText());
    OutputText(OUTPUT::WARNING, line, __LINE__, __FILE__);
}

// Takes the module's records out of the index again: every record that carries the registered mark.
void UnindexModuleLocked(ModuleInfo& module)
{
    ObjectSystemData& data = GetObjectSystemData();
    for (TranslationUnit* unit = module._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (EntityBase* definition = unit->_definitionHead; definition; definition = definition->_next)
        {
            if (!(definition->GetFlags() & EntityBase::FLAG_REGISTERED))
                continue;
            PrivateClearEntityFlags(*definition, EntityBase::FLAG_REGISTERED);
            RegisteredEntity* entry = FindEntryLocked(definition->_kind, definition->_id);
            if (definition->_kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
                RemoveFromList(data.implementations, static_cast<ImplementationDefinition*>(definition));
            if (!entry)
                continue;
            --entry->_definitionCount;
            if (LoadLink(entry->_firstLink) == definition)
                StoreLink(entry->_firstLink, nullptr);
            MaybeRemoveEntryLocked(entry);
        }
        PrivateClearEntityFlags(*unit, EntityBase::FLAG_REGISTERED);
    }
    for (EntityBase* declaration = module._declarationHead; declaration; declaration = declaration->_next)
    {
        if (!(declaration->GetFlags() & EntityBase::FLAG_REGISTERED))
            continue;
        PrivateClearEntityFlags(*declaration, EntityBase::FLAG_REGISTERED);
        if (RegisteredEntity* entry = FindEntryLocked(declaration->_kind, declaration->_id))
        {
            --entry->_declarationCount;
            MaybeRemoveEntryLocked(entry);
        }
    }
    if (RegisteredEntity* entry = FindEntryLocked(EntityBase::TYPE::MODULE, module._id))
    {
        if (LoadLink(entry->_firstLink) == &module)
        {
            StoreLink(entry->_firstLink, nullptr);
            --entry->_definitionCount;
        }
        MaybeRemoveEntryLocked(entry);
    }
    PrivateClearEntityFlags(module, EntityBase::FLAG_REGISTERED);
    RemoveFromList(data.modules, &module);
}

// Enters the module's definitions and declarations into the index. On failure what was entered is taken out.
Result<void> IndexModuleLocked(ModuleInfo& module, List<TranslationUnit*>& units)
{
    ObjectSystemData& data = GetObjectSystemData();
    auto fail = [&](Int line) -> Result<void>
    {
        UnindexModuleLocked(module);
        return OutOfMemory(line);
    };
    if (!data.modules.SetCapacityHint(data.modules.GetCount() + 1))
        return OutOfMemory(__LINE__);
    for (TranslationUnit* unit : units)
    {
        for (EntityBase* definition = unit->_definitionHead; definition; definition = definition->_next)
        {
            EntityBase::TYPE kind = definition->_kind;
            if (!IsDefinitionRecord(*definition) || !IsIndexedKind(kind) || definition->_id.IsEmpty())
                continue;
            RegisteredEntity* entry = GetOrAddEntryLocked(kind, definition->_id);
            if (!entry)
                return fail(__LINE__);
            if (kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
            {
                if (!data.implementations.Append(static_cast<ImplementationDefinition*>(definition)))
                {
                    MaybeRemoveEntryLocked(entry);
                    return fail(__LINE__);
                }
            }
            else if (EntityBase* first = LoadLink(entry->_firstLink))
            {
                // Versions of an interface share the id; the first is the main definition.
                if (!IsInterfaceKind(kind))
                {
                    ReportDuplicate(*definition, *first);
                    continue;
                }
            }
            else
                StoreLink(entry->_firstLink, definition);
            ++entry->_definitionCount;
            definition->AddFlags(EntityBase::FLAG_REGISTERED);
        }
        unit->AddFlags(EntityBase::FLAG_REGISTERED);
    }
    for (EntityBase* declaration = module._declarationHead; declaration; declaration = declaration->_next)
    {
        if (IsDefinitionRecord(*declaration) || !IsIndexedKind(declaration->_kind) || declaration->_id.IsEmpty())
            continue;
        RegisteredEntity* entry = GetOrAddEntryLocked(declaration->_kind, declaration->_id);
        if (!entry)
            return fail(__LINE__);
        ++entry->_declarationCount;
        declaration->AddFlags(EntityBase::FLAG_REGISTERED);
    }
    RegisteredEntity* entry = GetOrAddEntryLocked(EntityBase::TYPE::MODULE, module._id);
    if (!entry)
        return fail(__LINE__);
    if (!LoadLink(entry->_firstLink))
    {
        StoreLink(entry->_firstLink, &module);
        ++entry->_definitionCount;
    }
    module.AddFlags(EntityBase::FLAG_REGISTERED);
    static_cast<void>(data.modules.Append(&module)); // room was made above
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------------------------------------

void BindDeclaration(EntityBase& declaration, EntityBase& definition)
{
    StoreLink(declaration._firstLink, &definition);
    EntityReference::Bind(static_cast<EntityReference&>(declaration), &definition._value);
    declaration.AddFlags(EntityBase::FLAG_RESOLVED);
}

void UnbindDeclaration(EntityBase& declaration)
{
    PrivateClearEntityFlags(declaration, EntityBase::FLAG_RESOLVED);
    EntityReference::Bind(static_cast<EntityReference&>(declaration), nullptr);
    StoreLink(declaration._firstLink, nullptr);
}

// Declarations that the object system binds itself (interface records are the interface binding's).
Bool IsBindableDeclaration(const EntityBase& declaration)
{
    return !IsDefinitionRecord(declaration) && !IsInterfaceKind(declaration._kind) &&
           IsIndexedKind(declaration._kind) && declaration._kind != EntityBase::TYPE::MODULE &&
           !declaration._id.IsEmpty();
}

// A definition under the declaration's id of another kind: the declaration's kind does not fit.
Error KindMismatchLocked(const EntityBase& declaration)
{
    for (Int k = 0; k < KIND_COUNT; ++k)
    {
        auto kind = EntityBase::TYPE(k);
        if (kind == declaration._kind || !IsIndexedKind(kind) || IsInterfaceKind(kind) ||
            kind == EntityBase::TYPE::MODULE)
            continue;
        if (EntityBase* definition = FindDefinitionLocked(kind, declaration._id))
        {
            Char message[1024];
            sprintf_safe(message, Int(sizeof(message)), "Declaration %.*s of kind %s is defined as %s",
                         TextLength(declaration._id), declaration._id.GetText(),
                         EntityTypeName(declaration._kind) ? EntityTypeName(declaration._kind) : "?",
                         EntityTypeName(definition->_kind) ? EntityTypeName(definition->_kind) : "?");
            return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, message);
        }
    }
    return Error();
}

// Binds one declaration when its definition is registered: success (bound, or no definition), or the error.
Result<void> ResolveDeclarationLocked(EntityBase& declaration)
{
    if (!IsBindableDeclaration(declaration) || (declaration.GetFlags() & EntityBase::FLAG_RESOLVED))
        return OK;
    if (EntityBase* definition = FindDefinitionLocked(declaration._kind, declaration._id))
    {
        BindDeclaration(declaration, *definition);
        return OK;
    }
    if (Error mismatch = KindMismatchLocked(declaration))
        return mismatch;
    return OK;
}

Result<void> ResolveDeclarationsLocked()
{
    for (BinaryRegistration* registration : GetObjectSystemData().binaries)
    {
        for (ModuleInfo* module = registration->binary->moduleHead.load(std::memory_order_acquire); module;
             module = static_cast<ModuleInfo*>(module->_next))
        {
            for (EntityBase* declaration = module->_declarationHead; declaration; declaration = declaration->_next)
            {
                Result<void> resolved = ResolveDeclarationLocked(*declaration);
                if (!resolved)
                    return resolved;
            }
        }
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Static interfaces
// ---------------------------------------------------------------------------------------------------------

Bool IsStaticInterfaceRecord(const EntityBase& record)
{
    return record._kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE && !IsDefinitionRecord(record);
}

// Whether the key's configured value is option; defaultResult without an entry.
Bool QueryOption(const Id& key, const Char* option, Bool defaultResult)
{
    return g_coreHooks.queryConfigurationOption.load(std::memory_order_acquire)(
        key.GetText(), option ? option : "", false, defaultResult, CHOOSE_IMPLEMENTATION_CATEGORY,
        CHOOSE_IMPLEMENTATION_HELP);
}

// True unless the switch under key is configured off.
Bool IsSwitchedOn(const Id& key, Int32 category, const Char* help)
{
    Bool value = true;
    if (!g_coreHooks.queryConfigurationBool.load(std::memory_order_acquire)(key.GetText(), &value, category, help))
        return true;
    return value;
}

// Chooses the implementation of the static interface id among the registered ones: the configuration entry
// named like the interface decides; without one an only implementation is taken and several leave the interface
// unbound. A binding that exists stays. The caller holds the registration lock.
Result<void> ChooseImplementation(const Id& interfaceId)
{
    List<ImplementationDefinition*> candidates;
    {
        Locked lock(g_dataLock);
        RegisteredEntity* entry = FindEntryLocked(EntityBase::TYPE::NONVIRTUAL_INTERFACE, interfaceId);
        if (!entry)
            return OK;
        EntityBase* bound = LoadLink(entry->_firstLink);
        for (ImplementationDefinition* implementation : GetObjectSystemData().implementations)
        {
            if (!(implementation->_id == interfaceId))
                continue;
            if (bound)
            {
                if (implementation != bound)
                    implementation->AddFlags(ENTITY_FLAG_NOT_CHOSEN);
            }
            else if (!candidates.Append(implementation))
                return OutOfMemory(__LINE__);
        }
        if (bound || candidates.IsEmpty())
            return OK;
    }
    // The configuration is asked without the data lock.
    ImplementationDefinition* chosen = nullptr;
    for (ImplementationDefinition* candidate : candidates)
    {
        if (QueryOption(interfaceId, candidate->_implementationName, false))
        {
            chosen = candidate;
            break;
        }
    }
    Bool configured = chosen || !QueryOption(interfaceId, candidates[0]->_implementationName, true);
    if (!chosen && !configured && candidates.GetCount() == 1)
        chosen = candidates[0];
    if (!chosen)
        return OK;
    Locked lock(g_dataLock);
    RegisteredEntity* entry = FindEntryLocked(EntityBase::TYPE::NONVIRTUAL_INTERFACE, interfaceId);
    if (!entry || LoadLink(entry->_firstLink))
        return OK;
    StoreLink(entry->_firstLink, chosen);
    for (ImplementationDefinition* candidate : candidates)
    {
        if (candidate == chosen)
            PrivateClearEntityFlags(*candidate, ENTITY_FLAG_NOT_CHOSEN);
        else
            candidate->AddFlags(ENTITY_FLAG_NOT_CHOSEN);
    }
    return OK;
}

Result<void> ChooseModuleImplementations(ModuleInfo& module)
{
    for (TranslationUnit* unit = module._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (EntityBase* definition = unit->_definitionHead; definition; definition = definition->_next)
        {
            if (definition->_kind != EntityBase::TYPE::NONVIRTUAL_INTERFACE || !IsDefinitionRecord(*definition) ||
                !(definition->GetFlags() & EntityBase::FLAG_REGISTERED))
                continue;
            Result<void> chosen = ChooseImplementation(definition->_id);
            if (!chosen)
                return chosen;
        }
    }
    return OK;
}

// The table step: every chosen implementation is bound (its own record through its filler, the records of
// its interface in the other binaries by name), and every record that joined later gets its table by name.
Result<void> BindChosenInterfaces()
{
    List<ImplementationDefinition*> chosen;
    List<ModuleInfo*> modules;
    {
        Locked lock(g_dataLock);
        ObjectSystemData& data = GetObjectSystemData();
        for (ImplementationDefinition* implementation : data.implementations)
        {
            if (FindDefinitionLocked(EntityBase::TYPE::NONVIRTUAL_INTERFACE, implementation->_id) == implementation &&
                !chosen.Append(implementation))
                return OutOfMemory(__LINE__);
        }
        for (BinaryRegistration* registration : data.binaries)
        {
            for (ModuleInfo* module = registration->binary->moduleHead.load(std::memory_order_acquire); module;
                 module = static_cast<ModuleInfo*>(module->_next))
            {
                if (!modules.Append(module))
                    return OutOfMemory(__LINE__);
            }
        }
    }
    for (ImplementationDefinition* implementation : chosen)
    {
        auto* record = static_cast<InterfaceDefinition*>(implementation->_firstLink);
        if (record && LoadLink(record->_secondLink) == implementation && IsStaticInterfaceBound(*record))
            continue;
        static_cast<void>(BindStaticImplementation(*implementation));
    }
    for (ModuleInfo* module : modules)
        BindStaticInterfaceRecords(*module);
    return OK;
}

// Before a binary goes: every binding to its implementations and of its own records is undone, and the index
// forgets its chosen implementations. The ids that lost their implementation are collected for a new choice.
// Allocates nothing but the list of those ids, so a registration that failed for want of memory is undone whole.
void UnbindInterfacesOf(BinaryRecord& binary, List<Id>& orphaned)
{
    RemoveInterfaceRecords(binary);
    Locked lock(g_dataLock);
    for (ImplementationDefinition* implementation : GetObjectSystemData().implementations)
    {
        ModuleInfo* owner = GetModuleOfRecord(implementation);
        if (!owner || BinaryOf(*owner) != &binary)
            continue;
        RegisteredEntity* entry = FindEntryLocked(EntityBase::TYPE::NONVIRTUAL_INTERFACE, implementation->_id);
        if (entry && LoadLink(entry->_firstLink) == implementation)
        {
            StoreLink(entry->_firstLink, nullptr);
            // Without memory the interface stays unbound rather than half unlinked.
            static_cast<void>(orphaned.Append(implementation->_id));
        }
    }
}

void ClearImplementationMarks(ModuleInfo& module)
{
    for (TranslationUnit* unit = module._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (EntityBase* definition = unit->_definitionHead; definition; definition = definition->_next)
        {
            if (definition->_kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE && IsDefinitionRecord(*definition))
                PrivateClearEntityFlags(*definition, ENTITY_FLAG_NOT_CHOSEN | EntityBase::FLAG_RESOLVED);
        }
    }
}

// Binds one interface record on request (a forwarder asked): success when it is bound afterwards.
Result<void> RetryInterfaceBinding(InterfaceDefinition& record)
{
    if (IsStaticInterfaceBound(record))
        return OK;
    EntityBase* chosen;
    {
        Locked lock(g_dataLock);
        chosen = FindDefinitionLocked(EntityBase::TYPE::NONVIRTUAL_INTERFACE, record._id);
    }
    if (chosen && BindStaticInterfaceTo(record, *static_cast<ImplementationDefinition*>(chosen)))
        return OK;
    return PrivateGetNullReturnError(2);
}

// ---------------------------------------------------------------------------------------------------------
// Modules and binaries (the caller holds the registration lock)
// ---------------------------------------------------------------------------------------------------------

void DropSnapshotLocked(void*& previous)
{
    previous = GetObjectSystemData().snapshot;
    GetObjectSystemData().snapshot = nullptr;
}

void ReleaseSnapshotBlock(void* block);

void DropSnapshot()
{
    void* previous;
    {
        Locked lock(g_dataLock);
        DropSnapshotLocked(previous);
    }
    ReleaseSnapshotBlock(previous);
}

Bool IsModuleRegisteredLocked(const ModuleInfo& module)
{
    return ListContains(GetObjectSystemData().modules, const_cast<ModuleInfo*>(&module));
}

// The interface part of a module's registration: signatures, then the stubs of its unresolved interfaces.
Result<void> PrepareModuleInterfaces(ModuleInfo& module)
{
    Char message[512];
    const RefusedAllocationWatch watch;
    if (!ComputeInterfaceSignatures(module))
    {
        // Short of memory the signatures are not wrong, only not made.
        if (watch.Seen())
            return OutOfMemory(__LINE__);
        sprintf_safe(message, Int(sizeof(message)), "The interface signatures of module %.*s could not be computed.",
                     TextLength(module._id), module._id.GetText());
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, message);
    }
    if (!CreateUnresolvedStubs(module))
    {
        sprintf_safe(message, Int(sizeof(message)), "The unresolved interface stubs of module %.*s could not be made.",
                     TextLength(module._id), module._id.GetText());
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, message);
    }
    return OK;
}

// Signatures, stubs, index, choice. The module's binary must be registered.
Result<void> RegisterModuleRecord(ModuleInfo& module)
{
    if (module._kind != EntityBase::TYPE::MODULE)
        return IllegalArgument(__LINE__, "A module record is expected.");
    {
        Locked lock(g_dataLock);
        if (IsModuleRegisteredLocked(module))
            return OK;
        if (!FindBinaryLocked(BinaryOf(module)))
            return IllegalArgument(__LINE__, "The module's binary record is not registered.");
    }
    if (!(module.GetFlags() & (EntityBase::MODULE_KERNEL | EntityBase::MODULE_FRAMEWORK)) &&
        !IsSwitchedOn(module._id, MODULE_SWITCH_CATEGORY, MODULE_SWITCH_HELP))
        return OK;
    Result<void> prepared = PrepareModuleInterfaces(module);
    if (!prepared)
        return prepared;
    List<TranslationUnit*> units;
    if (!CollectUnits(module, units))
        return OutOfMemory(__LINE__);
    Locked lock(g_dataLock);
    return IndexModuleLocked(module, units);
}

// A module's registration with the choice of its implementations; on failure the module leaves the index.
Result<void> RegisterAndChoose(ModuleInfo& module)
{
    Result<void> registered = RegisterModuleRecord(module);
    if (registered)
        registered = ChooseModuleImplementations(module);
    if (!registered)
    {
        Locked lock(g_dataLock);
        if (module.GetFlags() & EntityBase::FLAG_REGISTERED)
            UnindexModuleLocked(module);
    }
    return registered;
}

// Everything of a registered binary goes: its interfaces' bindings, its modules' index entries, the bindings of
// declarations to its definitions and of its own declarations, its pending modules, its attribute ids' references,
// its initializer. The interfaces that lost their implementation get a new choice.
void UnregisterBinaryRecord(BinaryRegistration& registration)
{
    BinaryRecord& binary = *registration.binary;
    if (&binary != &g_zelvo)
        g_objectSystemHooks.unregisterBinaryConfiguration.load(std::memory_order_acquire)(binary);
    if (&binary != &g_zelvo && binary.binaryName.GetText() == registration.moduleId.GetText())
        binary.binaryName = Id{};
    List<Id> orphaned;
    UnbindInterfacesOf(binary, orphaned);
    {
        Locked lock(g_dataLock);
        ObjectSystemData& data = GetObjectSystemData();
        for (Int i = data.modules.GetCount() - 1; i >= 0; --i)
        {
            ModuleInfo* module = data.modules[i];
            if (BinaryOf(*module) != &binary)
                continue;
            ClearImplementationMarks(*module);
            UnindexModuleLocked(*module);
        }
        // Declarations anywhere that point into the binary, and the binary's own declarations.
        for (BinaryRegistration* other : data.binaries)
        {
            for (ModuleInfo* module = other->binary->moduleHead.load(std::memory_order_acquire); module;
                 module = static_cast<ModuleInfo*>(module->_next))
            {
                for (EntityBase* declaration = module->_declarationHead; declaration; declaration = declaration->_next)
                {
                    if (!IsBindableDeclaration(*declaration))
                        continue;
                    EntityBase* definition = LoadLink(declaration->_firstLink);
                    if (!definition && !(declaration->GetFlags() & EntityBase::FLAG_RESOLVED))
                        continue;
                    ModuleInfo* owner = GetModuleOfRecord(definition);
                    if (other == &registration || (owner && BinaryOf(*owner) == &binary))
                        UnbindDeclaration(*declaration);
                }
            }
        }
        for (Int i = data.pending.GetCount() - 1; i >= 0; --i)
        {
            if (BinaryOf(*data.pending[i]) == &binary)
                data.pending.Erase(i);
        }
        RemoveFromList(data.binaries, &registration);
    }
    ReleaseAttributeIds(binary);
    binary.SetInitializer(nullptr);
    DropSnapshot();
    if (registration.moduleId.IsOwned())
        Id::ReleaseText(registration.moduleId);
    HookFree(&registration);
    for (const Id& id : orphaned)
        static_cast<void>(ChooseImplementation(id));
    static_cast<void>(BindChosenInterfaces());
}

// A new registration entry for the binary, listed; null when memory runs out.
BinaryRegistration* AddBinaryRegistration(BinaryRecord& binary, const Id& moduleId, const Url* url,
                                          const DllRef* library, Block<const Id> firstIds, Block<const Id> secondIds,
                                          Bool copyId)
{
    static constexpr SourceLocation location{__FILE__, __LINE__, nullptr};
    void* block = HookAlloc(Int(sizeof(BinaryRegistration)), true, &location);
    if (!block)
        return nullptr;
    auto* registration = new (block) BinaryRegistration{&binary, Id{}, url, library, {firstIds, secondIds}};
    if (copyId && !moduleId.IsEmpty())
    {
        if (!Id::Init(registration->moduleId, moduleId.GetText(), moduleId.GetLength(), true))
        {
            HookFree(block);
            return nullptr;
        }
    }
    else
        registration->moduleId = moduleId;
    void* previous = nullptr;
    Bool appended;
    {
        Locked lock(g_dataLock);
        appended = GetObjectSystemData().binaries.Append(registration) != nullptr;
        if (appended)
            DropSnapshotLocked(previous);
    }
    ReleaseSnapshotBlock(previous);
    if (appended)
        return registration;
    if (registration->moduleId.IsOwned())
        Id::ReleaseText(registration->moduleId);
    HookFree(block);
    return nullptr;
}

// Registers every module record of the binary not registered under its id yet, in the order they were made.
Result<void> RegisterBinaryModules(BinaryRecord& binary)
{
    List<ModuleInfo*> modules;
    if (!CollectModules(binary, modules))
        return OutOfMemory(__LINE__);
    for (ModuleInfo* module : modules)
    {
        Bool copy;
        {
            Locked lock(g_dataLock);
            if (IsModuleRegisteredLocked(*module))
                continue;
            copy = &binary != &g_zelvo && FindDefinitionLocked(EntityBase::TYPE::MODULE, module->_id);
        }
        // Every module library carries its own copy of the kernel's module records: they are not registered,
        // but the library's code calls through their interface records, which are bound like any other.
        Result<void> registered = copy ? PrepareModuleInterfaces(*module) : RegisterModuleRecord(*module);
        if (!registered)
            return registered;
    }
    // The implementations are chosen once all modules of the binary are in, so that the order of its modules
    // does not decide between two implementations.
    for (ModuleInfo* module : modules)
    {
        if (!(module->GetFlags() & EntityBase::FLAG_REGISTERED))
            continue;
        Result<void> chosen = ChooseModuleImplementations(*module);
        if (!chosen)
            return chosen;
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The snapshot
// ---------------------------------------------------------------------------------------------------------

struct SnapshotHeader
{
    Int count;
    Int reserved;
};
static_assert(sizeof(SnapshotHeader) == 16);

RegisteredBinary* SnapshotItems(void* block)
{
    return reinterpret_cast<RegisteredBinary*>(static_cast<char*>(block) + sizeof(SnapshotHeader));
}

void* BuildSnapshotLocked()
{
    static constexpr SourceLocation location{__FILE__, __LINE__, nullptr};
    const List<BinaryRegistration*>& binaries = GetObjectSystemData().binaries;
    Int count = binaries.GetCount();
    void* block = HookAlloc(Int(sizeof(SnapshotHeader)) + count * Int(sizeof(RegisteredBinary)), false, &location);
    if (!block)
        return nullptr;
    SetReferenceCountWord(block, REFERENCE_ONE);
    static_cast<SnapshotHeader*>(block)->count = count;
    RegisteredBinary* items = SnapshotItems(block);
    for (Int i = 0; i < count; ++i)
    {
        const BinaryRegistration& registration = *binaries[i];
        Id::AddTextReference(registration.moduleId);
        new (&items[i])
            RegisteredBinary{registration.binary, registration.moduleId, registration.url, registration.library};
    }
    return block;
}

void ReleaseSnapshotBlock(void* block)
{
    if (!block || !ReleaseReference(block))
        return;
    Int count = static_cast<SnapshotHeader*>(block)->count;
    RegisteredBinary* items = SnapshotItems(block);
    for (Int i = 0; i < count; ++i)
        Id::ReleaseText(items[i].moduleId);
    HookFree(block);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------------------

Int32 GetObjectSystemState()
{
    return g_state.load(std::memory_order_acquire);
}

void SetObjectSystemState(Int32 state)
{
    g_state.store(state, std::memory_order_release);
}

Spinlock& GetObjectSystemLock()
{
    return g_dataLock;
}

Spinlock& PrivateGetRegistrationLock()
{
    return g_registrationLock;
}

void RegisteredModules::Release()
{
    ReleaseSnapshotBlock(std::exchange(_reference, nullptr));
    _items = nullptr;
    _count = 0;
}

RegisteredModules GetRegisteredModules()
{
    Locked lock(g_dataLock);
    ObjectSystemData& data = GetObjectSystemData();
    if (!data.snapshot)
        data.snapshot = BuildSnapshotLocked();
    if (!data.snapshot)
        return RegisteredModules();
    AddReference(data.snapshot);
    return RegisteredModules::PrivateAdopt(SnapshotItems(data.snapshot),
                                           static_cast<SnapshotHeader*>(data.snapshot)->count, data.snapshot);
}

EntityBase* FindDefinition(EntityBase::TYPE kind, const Id& id)
{
    Locked lock(g_dataLock);
    return FindDefinitionLocked(kind, id);
}

RegisteredEntity* FindRegisteredEntity(EntityBase::TYPE kind, const Id& id)
{
    Locked lock(g_dataLock);
    return FindEntryLocked(kind, id);
}

Int GetDefinitionCount(EntityBase::TYPE kind)
{
    if (UInt32(kind) >= UInt32(KIND_COUNT))
        return 0;
    Locked lock(g_dataLock);
    Int count = 0;
    for (const auto& node : GetObjectSystemData().index[Int(kind)])
    {
        if (node._value->_firstLink)
            ++count;
    }
    return count;
}

Int ForEachRegisteredEntity(EntityBase::TYPE kind, Bool (*visit)(RegisteredEntity& record, void* context),
                            void* context)
{
    if (UInt32(kind) >= UInt32(KIND_COUNT) || !visit)
        return 0;
    Locked lock(g_dataLock);
    Int visited = 0;
    for (auto& node : GetObjectSystemData().index[Int(kind)])
    {
        ++visited;
        if (!visit(*node._value, context))
            break;
    }
    return visited;
}

Int ForEachRegisteredModule(Bool (*visit)(ModuleInfo& module, void* context), void* context)
{
    if (!visit)
        return 0;
    Locked lock(g_dataLock);
    Int visited = 0;
    for (ModuleInfo* module : GetObjectSystemData().modules)
    {
        ++visited;
        if (!visit(*module, context))
            break;
    }
    return visited;
}

Result<void> RegisterModule(ModuleInfo& module)
{
    Locked registration(g_registrationLock);
    Result<void> registered = RegisterAndChoose(module);
    if (!registered)
        return registered;
    return BindChosenInterfaces();
}

Bool AddPendingModule(ModuleInfo& module)
{
    Locked lock(g_dataLock);
    List<ModuleInfo*>& pending = GetObjectSystemData().pending;
    if (ListContains(pending, &module))
        return true;
    return pending.Append(&module) != nullptr;
}

Bool RegisterPendingModules()
{
    Locked registration(g_registrationLock);
    List<ModuleInfo*> pending;
    {
        Locked lock(g_dataLock);
        pending = std::move(GetObjectSystemData().pending);
    }
    Bool allRegistered = true;
    for (ModuleInfo* module : pending)
    {
        Result<void> registered = RegisterAndChoose(*module);
        if (!registered)
        {
            PrintError(registered.GetError());
            allRegistered = false;
            break;
        }
    }
    if (!BindChosenInterfaces())
        allRegistered = false;
    return allRegistered;
}

Result<void> RegisterDynamicModule(BinaryRecord& binary, const Id& moduleId, const Url* url, const DllRef* library,
                                   Block<const Id> firstIds, Block<const Id> secondIds)
{
    Locked registration(g_registrationLock);
    auto report = [&](Error error) -> Result<void>
    {
        Char text[1536];
        GetErrorText(error, text, Int(sizeof(text)));
        Char line[2048];
        sprintf_safe(line, Int(sizeof(line)), "Registration of module %.*s failed: %s", TextLength(moduleId),
                     moduleId.GetText(), text);
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, line, __LINE__, __FILE__);
        return error;
    };
    BinaryRegistration* known;
    {
        Locked lock(g_dataLock);
        known = FindBinaryLocked(&binary);
    }
    // A binary registered already (the executable's, which the start registers before the framework names it)
    // takes the new names and whatever module records it gained since.
    if (known)
    {
        Id copy{};
        if (!moduleId.IsEmpty() && !Id::Init(copy, moduleId.GetText(), moduleId.GetLength(), true))
            return report(OutOfMemory(__LINE__));
        Id previous;
        void* snapshot;
        {
            Locked lock(g_dataLock);
            previous = known->moduleId;
            known->moduleId = copy;
            known->url = url;
            known->library = library;
            known->ids[0] = firstIds;
            known->ids[1] = secondIds;
            DropSnapshotLocked(snapshot);
        }
        ReleaseSnapshotBlock(snapshot);
        if (previous.IsOwned())
            Id::ReleaseText(previous);
        Result<void> registered = RegisterBinaryModules(binary);
        if (registered)
            registered = BindChosenInterfaces();
        if (registered)
            registered = InternAttributeIds(binary);
        if (!registered)
            return report(registered.GetError());
        binary.SetInitializer(&ObjectSystemInitializer);
        return OK;
    }
    if (!IsSwitchedOn(moduleId, EXTENSION_SWITCH_CATEGORY, EXTENSION_SWITCH_HELP))
        return OK;
    BinaryRegistration* entry = AddBinaryRegistration(binary, moduleId, url, library, firstIds, secondIds, true);
    if (!entry)
        return report(OutOfMemory(__LINE__));
    // The library's binary name is its registration's copy of the module id (its version records read it).
    binary.binaryName = entry->moduleId;
    Result<void> registered = RegisterBinaryModules(binary);
    if (registered)
        registered = BindChosenInterfaces();
    if (registered)
        registered = InternAttributeIds(binary);
    if (registered)
        registered = g_objectSystemHooks.registerBinaryConfiguration.load(std::memory_order_acquire)(binary);
    if (!registered)
    {
        Error error = registered.GetError();
        UnregisterBinaryRecord(*entry);
        return report(error);
    }
    binary.SetInitializer(&ObjectSystemInitializer);
    return OK;
}

Result<void> UnregisterDynamicModule(BinaryRecord& binary)
{
    if (&binary == &g_zelvo)
        return IllegalArgument(__LINE__, "The executable's binary record is unregistered by the shutdown.");
    {
        Locked lock(g_dataLock);
        if (!FindBinaryLocked(&binary))
            return IllegalArgument(__LINE__, "The binary record is not registered.");
    }
    FreeModuleEntities(binary);
    Locked registration(g_registrationLock);
    BinaryRegistration* entry;
    {
        Locked lock(g_dataLock);
        entry = FindBinaryLocked(&binary);
    }
    if (!entry)
        return IllegalArgument(__LINE__, "The binary record is not registered.");
    UnregisterBinaryRecord(*entry);
    return OK;
}

void FreeModuleEntities(BinaryRecord& binary)
{
    PrivateFreeEntities(&binary);
}

Int RemoveRegistrationRecordsIf(TranslationUnit& unit, Bool (*predicate)(EntityBase& record, void* context),
                                void* context)
{
    if (!predicate)
        return 0;
    Locked lock(g_dataLock);
    Int removed = 0;
    EntityBase* previous = nullptr;
    EntityBase* record = unit._definitionHead;
    while (record)
    {
        EntityBase* next = record->_next;
        if (predicate(*record, context))
        {
            if (previous)
                previous->_next = next;
            else
                unit._definitionHead = next;
            if (unit._definitionTail == record)
                unit._definitionTail = previous;
            record->_next = nullptr;
            ++removed;
        }
        else
            previous = record;
        record = next;
    }
    return removed;
}

void ReleaseDeclarationObjects()
{
    List<EntityBase*> records;
    {
        Locked lock(g_dataLock);
        for (ModuleInfo* module : GetObjectSystemData().modules)
        {
            for (TranslationUnit* unit = module->_unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
            {
                for (EntityBase* record = unit->_definitionHead; record; record = record->_next)
                {
                    if (!records.Append(record))
                        break;
                }
            }
        }
    }
    auto release = g_objectSystemHooks.releaseDeclarationObject.load(std::memory_order_acquire);
    for (EntityBase* record : records)
        release(*record);
}

Bool ResolveAndInitialize(Int flags)
{
    Result<void> resolved;
    {
        Locked registration(g_registrationLock);
        Locked lock(g_dataLock);
        resolved = ResolveDeclarationsLocked();
    }
    if (!resolved)
    {
        PrintStepError("Resolving the declarations", resolved.GetError());
        return false;
    }
    return PrivateInitializeEntities(flags);
}

Result<void> ObjectSystemInitializer(EntityBase& entity, void* argument)
{
    if (entity._kind == EntityBase::TYPE::COMPONENT && IsDefinitionRecord(entity))
        return InitializeComponent(static_cast<ComponentDefinition&>(entity), argument);
    if (IsStaticInterfaceRecord(entity))
        return RetryInterfaceBinding(static_cast<InterfaceDefinition&>(entity));
    if (!IsBindableDeclaration(entity))
        return OK;
    Locked lock(g_dataLock);
    Result<void> resolved = ResolveDeclarationLocked(entity);
    if (!resolved)
        return resolved;
    if (!(entity.GetFlags() & EntityBase::FLAG_RESOLVED))
        return PrivateGetNullReturnError(2);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------------------

Bool StartObjectSystem()
{
    if (GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
    {
        if (!g_startFailed.load(std::memory_order_acquire))
            return false;
        ShutdownObjectSystem();
    }
    g_startFailed.store(false, std::memory_order_release);
    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STARTING));
    g_zelvo.binaryName = CORE_BINARY_NAME;
    g_zelvo.SetInitializer(&ObjectSystemInitializer);

    auto abandon = [](const Char* what, const Error& error)
    {
        PrintStepError(what, error);
        g_zelvo.SetInitializer(nullptr);
        SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STOPPED));
        return false;
    };
    Result<void> step = g_objectSystemHooks.initStringMethodTables.load(std::memory_order_acquire)();
    if (!step)
        return abandon("Making the string method tables", step.GetError());
    step = g_objectSystemHooks.initStringConversionMethodTable.load(std::memory_order_acquire)();
    if (!step)
        return abandon("Making the string conversion table", step.GetError());

    // The steps from here on are undone by the shutdown; the initialization prints its own line.
    auto fail = [](const Char* what, const Error& error)
    {
        if (what)
            PrintStepError(what, error);
        g_startFailed.store(true, std::memory_order_release);
        return false;
    };
    {
        Locked registration(g_registrationLock);
        // What a refused registration made already (the index maps' tables) goes with the shutdown.
        if (!AddBinaryRegistration(g_zelvo, CORE_BINARY_NAME, nullptr, nullptr, {}, {}, false))
            return fail("Registering the executable", OutOfMemory(__LINE__));
        step = RegisterBinaryModules(g_zelvo);
        if (step)
            step = BindChosenInterfaces();
    }
    if (!step)
        return fail("Registering the kernel's modules", step.GetError());
    step = PrivateStartImplementations();
    if (!step)
        return fail("Starting the implementations", step.GetError());
    step = InternAttributeIds(g_zelvo);
    if (!step)
        return fail("Interning the attribute ids", step.GetError());
    if (!ResolveAndInitialize(0))
        return fail(nullptr, Error());
    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STARTED));
    return true;
}

void ShutdownObjectSystem(Block<const UChar>)
{
    if (GetObjectSystemState() == Int32(OBJECT_SYSTEM_STATE::STOPPED))
        return;
    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STOPPING));
    PrivateFreeEntities(nullptr);
    g_objectSystemHooks.freeTypeCache.load(std::memory_order_acquire)();
    g_objectSystemHooks.freeConstStrings.load(std::memory_order_acquire)();

    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STARTING));
    {
        Locked registration(g_registrationLock);
        // Module libraries first, the executable's records (the kernel's among them) last.
        for (;;)
        {
            BinaryRegistration* last = nullptr;
            {
                Locked lock(g_dataLock);
                List<BinaryRegistration*>& binaries = GetObjectSystemData().binaries;
                for (Int i = binaries.GetCount() - 1; i >= 0 && !last; --i)
                {
                    if (binaries[i]->binary != &g_zelvo || binaries.GetCount() == 1)
                        last = binaries[i];
                }
            }
            if (!last)
                break;
            UnregisterBinaryRecord(*last);
        }
        void* snapshot;
        {
            Locked lock(g_dataLock);
            ObjectSystemData& data = GetObjectSystemData();
            // Nothing is registered any more; the index holds no entry, the lists give their blocks back.
            for (IndexMap& map : data.index)
            {
                // Entries of records that left without their module (unlinked by RemoveRegistrationRecordsIf).
                for (auto& node : map)
                {
                    Id::ReleaseText(node._value->_id);
                    node._value->~RegisteredEntity();
                    HookFree(node._value);
                }
                map.Reset();
            }
            data.modules.Reset();
            data.pending.Reset();
            data.binaries.Reset();
            data.implementations.Reset();
            DropSnapshotLocked(snapshot);
        }
        ReleaseSnapshotBlock(snapshot);
        FreeInterfaceMap();
    }
    // What the units retired through RCU on their way out is freed while the object model still answers its
    // free functions, not with the thread layer after it.
    RunRCUObserversOfStoppedLayer();
    g_objectSystemHooks.freeMethodMaps.load(std::memory_order_acquire)();
    g_zelvo.SetInitializer(nullptr);
    g_startFailed.store(false, std::memory_order_release);
    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::STOPPED));
    // The stopping thread lets go of its current error too: a start that failed before the error classes existed
    // left its failure in the thread's holder, which the error unit's free (run only once its init ran) never
    // reaches.
    ClearCurrentError();
}

// ---------------------------------------------------------------------------------------------------------
// Hook defaults that need nothing of the entities
// ---------------------------------------------------------------------------------------------------------

namespace ObjectSystemHookDefaults
{

Result<void> InitStringMethodTables()
{
    return OK;
}

Result<void> InitStringConversionMethodTable()
{
    return OK;
}

void FreeTypeCache() {}

void FreeConstStrings() {}

void ReleaseDeclarationObject(EntityBase&) {}

void FreeMethodMaps() {}

Result<void> RegisterBinaryConfiguration(BinaryRecord&)
{
    return OK;
}

void UnregisterBinaryConfiguration(BinaryRecord&) {}

} // namespace ObjectSystemHookDefaults

constinit ObjectSystemHooks g_objectSystemHooks{
    &ObjectSystemHookDefaults::InitStringMethodTables,
    &ObjectSystemHookDefaults::InitStringConversionMethodTable,
    &ObjectSystemHookDefaults::FreeTypeCache,
    &ObjectSystemHookDefaults::FreeConstStrings,
    &ObjectSystemHookDefaults::InitializeLazyDataType,
    &ObjectSystemHookDefaults::NextLazyDataType,
    &ObjectSystemHookDefaults::IsUnregisteredDataTypeError,
    &ObjectSystemHookDefaults::ResolveSuperCallsAndAdapters,
    &ObjectSystemHookDefaults::CreateRegistry,
    &ObjectSystemHookDefaults::RegisterRegistryEntry,
    &ObjectSystemHookDefaults::RegisterClassEntry,
    &ObjectSystemHookDefaults::MakeClassProxy,
    &ObjectSystemHookDefaults::EraseRegistryEntry,
    &ObjectSystemHookDefaults::DestructDefinitionValue,
    &ObjectSystemHookDefaults::ReleaseDeclarationObject,
    &ObjectSystemHookDefaults::FreeMethodMaps,
    &ObjectSystemHookDefaults::RegisterBinaryConfiguration,
    &ObjectSystemHookDefaults::UnregisterBinaryConfiguration,
};

} // namespace zelvo
