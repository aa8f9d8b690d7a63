// The ordered initialization of registered entities and their frees: the order of the units (dependency groups of
// frameworks, modules and units), one step per kind of entity, the record of what was initialized, and the frees
// that run in the reverse of that record.
//
// The order is computed without recursion (a queue of ready units by registration order, a cycle broken by taking
// the earliest registered unit that waits), so any depth of dependency chains works.
#include <algorithm>
#include <new>

#include "zelvo/allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

namespace
{

template <typename T> using List = BaseArray<T, 16, BASEARRAYFLAGS::NONE, ObjectSystemAllocator>;

// One initialized entity, in initialization order.
struct LogEntry
{
    EntityBase* record;
    ModuleInfo* module;
};

struct InitializationData
{
    List<LogEntry> log;
};

alignas(InitializationData) unsigned char g_initializationStorage[sizeof(InitializationData)];

InitializationData& GetInitializationData()
{
    static InitializationData* data = new (g_initializationStorage) InitializationData();
    return *data;
}

constinit Spinlock g_logLock;
// The thread running an initialization (its token's address), 0 when none runs.
constinit std::atomic<UIntPtr> g_runner{0};
thread_local char t_token;

UIntPtr MyToken()
{
    return reinterpret_cast<UIntPtr>(&t_token);
}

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

void PrintErrorWithPrefix(const Char* prefix, const Error& error)
{
    Char text[1536];
    GetErrorText(error, text, Int(sizeof(text)));
    Char line[2048];
    sprintf_safe(line, Int(sizeof(line)), "%s%s", prefix, text);
    OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// The error of a step that the system does not have yet, naming the record.
Error NotAvailable(const Char* step, const EntityBase& record)
{
    const Char* kind = EntityTypeName(record._kind);
    Char message[1024];
    sprintf_safe(message, Int(sizeof(message)), "%s of %s %.*s is not available yet", step, kind ? kind : "?",
                 TextLength(record._id), record._id.GetText());
    return CreateStandardErrorWithMessage(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, ZELVO_SOURCE_LOCATION, message);
}

// Room in the log for n more entries, so that an entity that initialized can always be recorded.
Bool ReserveLog(Int n)
{
    Locked lock(g_logLock);
    List<LogEntry>& log = GetInitializationData().log;
    if (log.GetCapacity() - log.GetCount() >= n)
        return true;
    // Grows by half at least, as appending would.
    Int wanted = log.GetCount() + n;
    Int grown = log.GetCapacity() + log.GetCapacity() / 2;
    return log.SetCapacityHint(wanted > grown ? wanted : grown);
}

void MarkInitialized(EntityBase& record)
{
    record.AddFlags(ENTITY_FLAG_INITIALIZED);
    Locked lock(g_logLock);
    static_cast<void>(GetInitializationData().log.Append(LogEntry{&record, GetModuleOfRecord(&record)}));
}

Bool IsInitialized(const EntityBase& record)
{
    return (record.GetFlags() & ENTITY_FLAG_INITIALIZED) != 0;
}

// ---------------------------------------------------------------------------------------------------------
// The steps
// ---------------------------------------------------------------------------------------------------------

// A definition whose value word is a text carries no operations.
Bool HasOperations(const EntityBase& record)
{
    return record._value != EntityDefinitionWithText::TEXT_VALUE;
}

// Undoes the registration of a definition: its registry entry is erased, its value destructed, its registration
// id emptied.
void UndoDefinition(EntityDefinition& definition)
{
    if (!definition._entryId.IsEmpty() && !definition._registryId.IsEmpty())
    {
        Result<void> erased = g_objectSystemHooks.eraseRegistryEntry.load(std::memory_order_acquire)(
            definition._registryId, definition._entryId);
        if (!erased)
            PrintErrorWithPrefix("Error while erasing registry entry: ", erased.GetError());
    }
    g_objectSystemHooks.destructDefinitionValue.load(std::memory_order_acquire)(definition);
    if (definition._entryId.IsOwned())
        Id::ReleaseText(definition._entryId);
    definition._entryId = Id{};
}

// DATATYPE and DECLARATION definitions: the maker, then the registration function, or the registry entry when
// the record names a registry and has no function of its own. A failure is undone at once.
Result<void> InitializeDefinition(EntityDefinition& definition)
{
    Result<void> step = OK;
    if (definition._maker)
        step = definition._maker(definition);
    if (step)
    {
        if (definition._publisher)
            step = definition._publisher(definition);
        else if (!definition._registryId.IsEmpty())
            step = g_objectSystemHooks.registerRegistryEntry.load(std::memory_order_acquire)(definition);
    }
    if (!step)
        UndoDefinition(definition);
    return step;
}

Bool IsChosenImplementation(const EntityBase& implementation)
{
    return FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, implementation._id) == &implementation;
}

Result<void> StartImplementation(ImplementationDefinition& implementation)
{
    if (IsInitialized(implementation))
        return OK;
    if (!ReserveLog(1))
        return OutOfMemory(__LINE__);
    if (implementation._makeDataType)
    {
        // An implementation registered for a declaration links it first; otherwise it stands for itself.
        const EntityBase& declaration = implementation._firstLink ? *implementation._firstLink
                                                                  : static_cast<const EntityBase&>(implementation);
        Result<void> made = implementation._makeDataType(implementation._staticDataType, declaration, 0, 0);
        if (!made)
            return made;
    }
    if (implementation._init)
    {
        Result<void> started = implementation._init(implementation);
        if (!started)
            return started;
    }
    MarkInitialized(implementation);
    return OK;
}

// Whether the entity takes part in the initialization at all: the records with ids only once they entered the
// index (a repeated definition did not).
Bool IsRegisteredForInitialization(const EntityBase& record)
{
    if (record._kind == EntityBase::TYPE::GLOBAL || record._kind == EntityBase::TYPE::INITIALIZATION)
        return true;
    return (record.GetFlags() & EntityBase::FLAG_REGISTERED) != 0;
}

// One entity's step; a record whose kind has nothing to do is left unmarked.
Result<void> InitializeEntity(EntityBase& record)
{
    if (IsInitialized(record) || !IsDefinitionRecord(record) || !IsRegisteredForInitialization(record))
        return OK;
    Result<void> step = OK;
    switch (record._kind)
    {
    case EntityBase::TYPE::DATATYPE:
    case EntityBase::TYPE::DECLARATION:
    {
        if (!HasOperations(record))
            return OK;
        auto& definition = static_cast<EntityDefinition&>(record);
        // Without a maker, a registration function or a registry there is nothing to do or undo.
        if (!definition._maker && !definition._publisher && definition._registryId.IsEmpty())
            return OK;
        step = InitializeDefinition(definition);
        break;
    }
    case EntityBase::TYPE::DEPENDENCY:
    {
        auto& definition = static_cast<EntityDefinition&>(record);
        if (!HasOperations(record) || !definition._maker)
            return OK;
        step = definition._maker(definition);
        break;
    }
    case EntityBase::TYPE::GLOBAL:
    {
        auto& global = static_cast<GlobalRecord&>(record);
        if (global._init)
            step = global._init();
        break;
    }
    case EntityBase::TYPE::INITIALIZATION:
    {
        auto& initialization = static_cast<InitializationRecord&>(record);
        if (initialization._init)
            step = initialization._init();
        break;
    }
    case EntityBase::TYPE::COMPONENT:
        return InitializeComponent(static_cast<ComponentDefinition&>(record), nullptr);
    case EntityBase::TYPE::CLASS:
        step = g_objectSystemHooks.registerClassEntry.load(std::memory_order_acquire)(record);
        break;
    case EntityBase::TYPE::REGISTRY:
        step = g_objectSystemHooks.createRegistry.load(std::memory_order_acquire)(record);
        break;
    case EntityBase::TYPE::NONVIRTUAL_INTERFACE:
        if (!IsChosenImplementation(record))
            return OK;
        return StartImplementation(static_cast<ImplementationDefinition&>(record));
    default:
        return OK;
    }
    if (!step)
        return step;
    MarkInitialized(record);
    return OK;
}

void FreeEntity(EntityBase& record)
{
    switch (record._kind)
    {
    case EntityBase::TYPE::DATATYPE:
    case EntityBase::TYPE::DECLARATION:
        if (HasOperations(record))
            UndoDefinition(static_cast<EntityDefinition&>(record));
        break;
    case EntityBase::TYPE::GLOBAL:
        if (auto free = static_cast<GlobalRecord&>(record)._free)
            free();
        break;
    case EntityBase::TYPE::INITIALIZATION:
        if (auto free = static_cast<InitializationRecord&>(record)._free)
            free();
        break;
    case EntityBase::TYPE::NONVIRTUAL_INTERFACE:
        if (auto stop = static_cast<ImplementationDefinition&>(record)._stop)
            stop(static_cast<ImplementationDefinition&>(record));
        break;
    case EntityBase::TYPE::REGISTRY:
        RegistryImpl::PrivateFreeDefinedRegistry(record);
        break;
    case EntityBase::TYPE::COMPONENT:
    {
        auto& component = static_cast<ComponentDefinition&>(record);
        if (component._release)
            component._release(component);
        PrivateClearEntityFlags(component, COMPONENT_FLAG_ADAPTABLE);
        break;
    }
    default:
        break;
    }
    PrivateClearEntityFlags(record, ENTITY_FLAG_INITIALIZED);
}

// The lines of an initialization that failed at an entity (or at its unit, when no entity's step failed): the
// error's text, then what was initialized.
void PrintInitializationError(const EntityBase* record, const TranslationUnit& unit, const Error& error)
{
    PrintError(error);
    Char line[768];
    if (record)
    {
        const Char* kind = EntityTypeName(record->_kind);
        sprintf_safe(line, Int(sizeof(line)), "Initialization of %s %.*s failed.", kind ? kind : "entity",
                     TextLength(record->_id), record->_id.GetText());
    }
    else
    {
        const ModuleInfo* module = unit.GetModule();
        const Id id = module ? module->_id : Id{};
        sprintf_safe(line, Int(sizeof(line)), "Initialization of a unit of %.*s failed.", TextLength(id),
                     id.GetText());
    }
    OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
}

// A unit that failed half-way: its initialization records without an init function only free what the unit's
// entities made, so they are recorded as if the unit had finished, and the shutdown runs their frees (the log has
// room for them).
void KeepUnitFrees(TranslationUnit& unit)
{
    for (EntityBase* record = unit._definitionHead; record; record = record->_next)
    {
        if (record->_kind != EntityBase::TYPE::INITIALIZATION || IsInitialized(*record))
            continue;
        const auto& initialization = static_cast<const InitializationRecord&>(*record);
        if (!initialization._init && initialization._free)
            MarkInitialized(*record);
    }
}

// A unit's entities in declaration order, its initialization record after all the others (its init may use
// what the unit registers).
Result<void> InitializeUnit(TranslationUnit& unit, const EntityBase*& failed)
{
    unit.AddFlags(ENTITY_FLAG_INITIALIZED);
    Int count = 0;
    for (EntityBase* record = unit._definitionHead; record; record = record->_next)
        ++count;
    if (!ReserveLog(count))
        return OutOfMemory(__LINE__);
    for (Int pass = 0; pass < 2; ++pass)
    {
        for (EntityBase* record = unit._definitionHead; record; record = record->_next)
        {
            if ((record->_kind == EntityBase::TYPE::INITIALIZATION) != (pass == 1))
                continue;
            Result<void> step = InitializeEntity(*record);
            if (!step)
            {
                failed = record;
                KeepUnitFrees(unit);
                return step;
            }
        }
    }
    return OK;
}

// A type that cannot be made is reported and left to its first use; a lack of memory fails the start.
Result<void> InitializeLazyDataTypes(ModuleInfo& module)
{
    auto initialize = g_objectSystemHooks.initializeLazyDataType.load(std::memory_order_acquire);
    auto next = g_objectSystemHooks.nextLazyDataType.load(std::memory_order_acquire);
    auto isUnregistered = g_objectSystemHooks.isUnregisteredDataTypeError.load(std::memory_order_acquire);
    for (LazyDataTypeRecord* record =
             std::atomic_ref<LazyDataTypeRecord*>(module._lazyDataTypeHead).load(std::memory_order_acquire);
         record; record = next(*record))
    {
        Result<void> made = initialize(*record, false);
        if (made || isUnregistered(made.GetError()))
            continue;
        if (IsOutOfMemory(made.GetError()))
            return made;
        PrintErrorWithPrefix("Initialization of data type failed: ", made.GetError());
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The order
// ---------------------------------------------------------------------------------------------------------

struct UnitNode
{
    TranslationUnit* unit;
    ModuleInfo* module;
};

struct Edge
{
    Int from;
    Int to;
};

struct ModuleNode
{
    ModuleInfo* module;
    Int firstUnit; // its units are nodes [firstUnit, endUnit)
    Int endUnit;
};

using UnitIndexMap = HashMap<const TranslationUnit*, Int, DefaultCompare, HashMapKeyValuePair, ObjectSystemAllocator>;

// The definition a dependency waits for: an entity dependency the unit that defines the used entity, a named
// dependency the definition of the name.
EntityBase* DependencyTarget(const EntityBase& dependency)
{
    if (EntityBase* entity = dependency._firstLink)
        return IsDefinitionRecord(*entity) ? entity : FindDefinition(entity->_kind, entity->_id);
    if (dependency._secondLink)
        return dependency._secondLink;
    if (dependency._id.IsEmpty())
        return nullptr;
    return FindDefinition(EntityBase::TYPE::DEPENDENCY, dependency._id);
}

TranslationUnit* UnitOf(const EntityBase* record)
{
    if (record && record->_owner && record->_owner->_kind == EntityBase::TYPE::TRANSLATION_UNIT)
        return static_cast<TranslationUnit*>(record->_owner);
    return nullptr;
}

struct Ordering
{
    List<UnitNode> units;
    List<ModuleNode> modules;
    List<Edge> edges;
    List<Int> order;
};

// The registered modules in registration order, copied so that the caller can walk them without the lock;
// false when memory ran out.
Bool SnapshotRegisteredModules(List<ModuleInfo*>& modules)
{
    Bool ok = true;
    struct Context
    {
        List<ModuleInfo*>* modules;
        Bool* ok;
    } context{&modules, &ok};
    ForEachRegisteredModule(
        [](ModuleInfo& module, void* data) -> Bool
        {
            auto* c = static_cast<Context*>(data);
            if (!c->modules->Append(&module))
                *c->ok = false;
            return *c->ok;
        },
        &context);
    return ok;
}

Bool CollectUnits(Ordering& ordering)
{
    List<ModuleInfo*> modules;
    if (!SnapshotRegisteredModules(modules))
        return false;
    List<TranslationUnit*> units;
    for (ModuleInfo* module : modules)
    {
        units.Flush();
        for (TranslationUnit* unit = module->_unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
        {
            if (!IsInitialized(*unit) && !units.Append(unit))
                return false;
        }
        if (units.IsEmpty())
            continue;
        ModuleNode node{module, ordering.units.GetCount(), 0};
        // The list holds the newest unit first.
        for (Int i = units.GetCount() - 1; i >= 0; --i)
        {
            if (!ordering.units.Append(UnitNode{units[i], module}))
                return false;
        }
        node.endUnit = ordering.units.GetCount();
        if (!ordering.modules.Append(node))
            return false;
    }
    return true;
}

// Unit nodes are [0, U), one group node per module follows: every unit of a module leads to its group node,
// and the group node of a framework leads to every unit of a module that lists it.
Bool CollectEdges(Ordering& ordering)
{
    Int unitCount = ordering.units.GetCount();
    UnitIndexMap unitIndex;
    for (Int i = 0; i < unitCount; ++i)
    {
        Bool created;
        auto* entry = unitIndex.InsertEntry(static_cast<const TranslationUnit*>(ordering.units[i].unit), created);
        if (!entry)
            return false;
        entry->_value = i;
    }
    for (Int i = 0; i < unitCount; ++i)
    {
        TranslationUnit* unit = ordering.units[i].unit;
        for (EntityBase* dependency = unit->_dependencyHead; dependency; dependency = dependency->_next)
        {
            TranslationUnit* defining = UnitOf(DependencyTarget(*dependency));
            if (!defining || defining == unit)
                continue;
            if (const Int* from = unitIndex.FindValue(static_cast<const TranslationUnit*>(defining)))
            {
                if (!ordering.edges.Append(Edge{*from, i}))
                    return false;
            }
        }
    }
    for (Int m = 0; m < ordering.modules.GetCount(); ++m)
    {
        const ModuleNode& node = ordering.modules[m];
        Int group = unitCount + m;
        for (Int u = node.firstUnit; u < node.endUnit; ++u)
        {
            if (!ordering.edges.Append(Edge{u, group}))
                return false;
        }
        Block<const Id> frameworks;
        ModuleInfo::GetModuleIdList(*node.module, frameworks);
        for (const Id& id : frameworks)
        {
            EntityBase* framework = FindDefinition(EntityBase::TYPE::MODULE, id);
            for (Int f = 0; f < ordering.modules.GetCount(); ++f)
            {
                if (f == m || ordering.modules[f].module != framework)
                    continue;
                for (Int u = node.firstUnit; u < node.endUnit; ++u)
                {
                    if (!ordering.edges.Append(Edge{unitCount + f, u}))
                        return false;
                }
            }
        }
    }
    return true;
}

struct ReadyItem
{
    Int key; // group nodes -1, units their registration index
    Int node;
};

Bool ReadyLater(const ReadyItem& a, const ReadyItem& b)
{
    return a.key != b.key ? a.key > b.key : a.node > b.node;
}

// Kahn's order over the nodes, the earliest registered ready unit first; when nothing is ready, the earliest
// registered unit that waits is taken, which breaks a cycle by registration order.
Bool ComputeOrder(Ordering& ordering)
{
    Int unitCount = ordering.units.GetCount();
    Int nodeCount = unitCount + ordering.modules.GetCount();
    List<Edge>& edges = ordering.edges;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.from < b.from; });
    List<Int> firstEdge;
    List<Int> waiting;
    List<Bool> done;
    List<ReadyItem> ready;
    if (!firstEdge.Resize(nodeCount + 1) || !waiting.Resize(nodeCount) || !done.Resize(nodeCount) ||
        !ready.SetCapacityHint(nodeCount + 16) || !ordering.order.SetCapacityHint(unitCount))
        return false;
    for (Int n = 0; n <= nodeCount; ++n)
        firstEdge[n] = 0;
    for (const Edge& edge : edges)
    {
        ++firstEdge[edge.from + 1];
        ++waiting[edge.to];
    }
    for (Int n = 0; n < nodeCount; ++n)
        firstEdge[n + 1] += firstEdge[n];
    auto push = [&](Int node) -> Bool
    {
        if (!ready.Append(ReadyItem{node < unitCount ? node : -1, node}))
            return false;
        std::push_heap(ready.begin(), ready.end(), ReadyLater);
        return true;
    };
    for (Int n = 0; n < nodeCount; ++n)
    {
        if (waiting[n] == 0 && !push(n))
            return false;
    }
    Int scan = 0;
    while (ordering.order.GetCount() < unitCount)
    {
        if (ready.IsEmpty())
        {
            while (scan < unitCount && done[scan])
                ++scan;
            if (scan == unitCount || !push(scan))
                return scan == unitCount;
        }
        std::pop_heap(ready.begin(), ready.end(), ReadyLater);
        Int node = ready.GetLast().node;
        ready.Erase(ready.GetCount() - 1);
        if (done[node])
            continue;
        done[node] = true;
        if (node < unitCount)
            static_cast<void>(ordering.order.Append(node));
        for (Int e = firstEdge[node]; e < firstEdge[node + 1]; ++e)
        {
            Int to = edges[e].to;
            if (--waiting[to] == 0 && !done[to] && !push(to))
                return false;
        }
    }
    return true;
}

// The dependency files of the run's units, when they are asked for.
void WriteDependencyFiles(const Ordering& ordering)
{
    if (!g_writeDependencyGraph)
        return;
    Int unitCount = ordering.units.GetCount();
    List<const TranslationUnit*> units;
    List<UnitDependency> dependencies;
    if (!units.SetCapacityHint(unitCount))
        return;
    for (const UnitNode& node : ordering.units)
        static_cast<void>(units.Append(node.unit));
    for (const Edge& edge : ordering.edges)
    {
        // Group edges are the order's, not dependencies of a unit.
        if (edge.from < unitCount && edge.to < unitCount &&
            !dependencies.Append(UnitDependency{ordering.units[edge.to].unit, ordering.units[edge.from].unit}))
            return;
    }
    static_cast<void>(
        WriteDependencyGraph(Block<const TranslationUnit* const>(units.GetFirst(), units.GetCount()),
                             Block<const UnitDependency>(dependencies.GetFirst(), dependencies.GetCount())));
}

// Waits for another thread's run to end and takes the run; false when this thread runs one already.
Bool EnterRun()
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_runner};
    for (;;)
    {
        UIntPtr expected = 0;
        if (g_runner.compare_exchange_strong(expected, MyToken(), std::memory_order_acq_rel))
            return true;
        if (expected == MyToken())
            return false;
        PrivateSpinBackoff(&wait);
    }
}

void LeaveRun()
{
    g_runner.store(0, std::memory_order_release);
}

} // namespace

Bool PrivateInitializeEntities(Int)
{
    // An init function that asks again is inside this run, which goes on with the rest.
    if (!EnterRun())
        return true;
    Ordering ordering;
    Bool ordered;
    {
        Locked registration(PrivateGetRegistrationLock());
        ordered = CollectUnits(ordering) && CollectEdges(ordering) && ComputeOrder(ordering);
    }
    if (!ordered)
    {
        PrintError(OutOfMemory(__LINE__));
        OutputText(OUTPUT::DIAGNOSTIC, "Ordering the units failed.", __LINE__, __FILE__);
        LeaveRun();
        return false;
    }
    WriteDependencyFiles(ordering);
    Bool ok = true;
    for (Int index : ordering.order)
    {
        TranslationUnit& unit = *ordering.units[index].unit;
        if (IsInitialized(unit))
            continue;
        const EntityBase* failed = nullptr;
        Result<void> initialized = InitializeUnit(unit, failed);
        if (!initialized)
        {
            PrintInitializationError(failed, unit, initialized.GetError());
            ok = false;
            break;
        }
    }
    for (Int i = 0; ok && i < ordering.modules.GetCount(); ++i)
    {
        Result<void> made = InitializeLazyDataTypes(*ordering.modules[i].module);
        if (!made)
        {
            PrintErrorWithPrefix("Initialization of data type failed: ", made.GetError());
            ok = false;
        }
    }
    LeaveRun();
    return ok;
}

Result<void> PrivateStartImplementations()
{
    List<ModuleInfo*> modules;
    if (!SnapshotRegisteredModules(modules))
        return OutOfMemory(__LINE__);
    for (ModuleInfo* module : modules)
    {
        for (TranslationUnit* unit = module->_unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
        {
            for (EntityBase* record = unit->_definitionHead; record; record = record->_next)
            {
                if (record->_kind != EntityBase::TYPE::NONVIRTUAL_INTERFACE || !IsDefinitionRecord(*record) ||
                    !(record->GetFlags() & EntityBase::FLAG_REGISTERED) || !IsChosenImplementation(*record))
                    continue;
                Result<void> started = StartImplementation(static_cast<ImplementationDefinition&>(*record));
                if (!started)
                    return started;
            }
        }
    }
    return OK;
}

void PrivateFreeEntities(const BinaryRecord* binary)
{
    auto belongs = [binary](const ModuleInfo* module)
    { return !binary || (module && (module->_binary ? module->_binary : &g_zelvo) == binary); };
    List<LogEntry> taken;
    {
        Locked lock(g_logLock);
        List<LogEntry>& log = GetInitializationData().log;
        if (!binary)
            taken = std::move(log);
        else
        {
            Int kept = 0;
            for (Int i = 0; i < log.GetCount(); ++i)
            {
                if (belongs(log[i].module))
                {
                    // The taken list cannot grow: what stays behind keeps its entry and is freed later.
                    if (!taken.Append(log[i]))
                    {
                        log[kept++] = log[i];
                        continue;
                    }
                }
                else
                    log[kept++] = log[i];
            }
            static_cast<void>(log.Resize(kept));
        }
    }
    for (Int i = taken.GetCount() - 1; i >= 0; --i)
        FreeEntity(*taken[i].record);
    ForEachRegisteredModule(
        [](ModuleInfo& module, void* data) -> Bool
        {
            const BinaryRecord* only = static_cast<const BinaryRecord*>(data);
            if (!only || (module._binary ? module._binary : &g_zelvo) == only)
            {
                for (TranslationUnit* unit = module._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
                    PrivateClearEntityFlags(*unit, ENTITY_FLAG_INITIALIZED);
            }
            return true;
        },
        const_cast<BinaryRecord*>(binary));
}

Result<void> InitializeComponent(ComponentDefinition& component, void*)
{
    if (IsInitialized(component))
        return OK;
    // The reserved word of a component holds the token of the thread that initializes it.
    std::atomic_ref<UInt64> claim(component._reserved);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &component};
    for (;;)
    {
        UInt64 expected = 0;
        if (claim.compare_exchange_strong(expected, UInt64(MyToken()), std::memory_order_acq_rel))
            break;
        // Its own init hook asked for it.
        if (expected == UInt64(MyToken()))
            return OK;
        PrivateSpinBackoff(&wait);
        if (IsInitialized(component))
            return OK;
    }
    auto finish = [&claim](Result<void> result)
    {
        claim.store(0, std::memory_order_release);
        return result;
    };
    if (IsInitialized(component))
        return finish(OK);
    if (!ReserveLog(1))
        return finish(OutOfMemory(__LINE__));
    component._bucket = ComputeComponentBucket(component._id);
    if (component.GetFlags() & COMPONENT_FLAG_CLASS_PROXY)
    {
        Result<void> proxy = g_objectSystemHooks.makeClassProxy.load(std::memory_order_acquire)(component);
        if (!proxy)
            return finish(proxy);
    }
    if (component._componentInit)
    {
        Result<void> initialized = component._componentInit(component);
        if (!initialized)
            return finish(initialized);
    }
    const EntityBase* failed = nullptr;
    // The check answers only yes or no: a refused allocation on its way (the component's method map, the adapter
    // search) is a lack of memory, not an answer about the component.
    RefusedAllocationWatch watch;
    const Bool adaptable =
        g_objectSystemHooks.resolveSuperCallsAndAdapters.load(std::memory_order_acquire)(component, 1, &failed);
    if (watch.Seen())
        return finish(OutOfMemory(__LINE__));
    if (adaptable)
        component.AddFlags(COMPONENT_FLAG_ADAPTABLE);
    else
    {
        PrivateClearEntityFlags(component, COMPONENT_FLAG_ADAPTABLE);
        Id interfaceId = failed ? failed->_id : Id{};
        Char line[1024];
        sprintf_safe(line, Int(sizeof(line)),
                     "Component %.*s implements interface %.*s which can't be adapted to the main version.",
                     TextLength(component._id), component._id.GetText(), TextLength(interfaceId),
                     interfaceId.GetText());
        OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
    }
    MarkInitialized(component);
    return finish(OK);
}

namespace ObjectSystemHookDefaults
{

// Without the class model: an interface can be adapted to its main version only by being it.
Bool ResolveSuperCallsAndAdapters(ComponentDefinition& component, Int, const EntityBase** failedInterface)
{
    for (Int i = 0; i < component._interfaceCount; ++i)
    {
        const EntityBase* record = component._interfaces ? component._interfaces[i] : nullptr;
        if (!record)
            continue;
        Bool main;
        if (IsInterfaceDeclaration(*record))
            main = IsMainInterfaceVersion(*record);
        else
        {
            // A definition record: the main one is the first registered under its id.
            const EntityBase* definition =
                IsDefinitionRecord(*record) ? record
                                            : std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(record->_firstLink))
                                                  .load(std::memory_order_acquire);
            EntityBase* first = definition ? FindDefinition(definition->_kind, definition->_id) : nullptr;
            main = !first || first == definition;
        }
        if (!main)
        {
            if (failedInterface)
                *failedInterface = record;
            return false;
        }
    }
    return true;
}

Result<void> CreateRegistry(EntityBase& record)
{
    return RegistryImpl::PrivateCreateDefinedRegistry(record);
}

// The registry is made first when its definition is registered but its unit comes later in the order.
Result<void> RegisterRegistryEntry(EntityBase& record)
{
    auto& definition = static_cast<EntityDefinition&>(record);
    if (!RegistryImpl::Find(definition._registryId))
    {
        if (EntityBase* registry = FindDefinition(EntityBase::TYPE::REGISTRY, definition._registryId))
        {
            if (!ReserveLog(1))
                return OutOfMemory(__LINE__);
            Result<void> made = InitializeEntity(*registry);
            if (!made)
                return made;
        }
    }
    return RegistryImpl::PrivateRegisterDefinedEntry(definition);
}

Result<void> RegisterClassEntry(EntityBase& record)
{
    return NotAvailable("Class registration", record);
}

Result<void> MakeClassProxy(EntityBase& record)
{
    return NotAvailable("Class proxy", record);
}

Result<void> EraseRegistryEntry(const Id& registryId, const Id& entryId)
{
    return RegistryImpl::PrivateEraseDefinedEntry(registryId, entryId);
}

void DestructDefinitionValue(EntityBase& record)
{
    RegistryImpl::PrivateDestructDefinedValue(record);
}

} // namespace ObjectSystemHookDefaults

} // namespace zelvo
