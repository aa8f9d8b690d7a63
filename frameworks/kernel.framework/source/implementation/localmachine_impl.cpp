// Machines: the machine component of the class net.zelvo.class.localmachine (after the observer-object component),
// the static interface net.zelvo.interface.machines (MachinesImpl) with the local machine and the list of remote
// machines under one reader-writer spin lock, the unique id kept in "rpc.prefs", the machine information hook, and
// the data type of the machine implementation factories.
//
// The state word changes by compare-exchange: bits set by different threads are never lost, and each change that
// took effect enqueues its own (old, new) notification on the main thread. GetInterface runs a factory outside the
// interfaces' lock; the entry is marked as being made meanwhile, so that other callers for that id wait and a call
// from inside the factory for its own id fails at once.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "sys_posix/zelvo/posix_machineinfo.h"
#include "zelvo/atomicref.h"
#include "zelvo/closurejob.h"
#include "zelvo/dataregistration.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/jobqueue.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/machine.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/threadservices.h"
#include "zelvo/url.h"
#include "zelvo/uuid.h"

namespace zelvo
{

extern constinit ComponentDefinition g_observerObjectComponent;

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The making state of an implementation object.
enum class INTERFACE_STATE : Int32
{
    MAKING = 1,
    MADE = 2,
    FAILED = 3,
};

struct InterfaceEntry
{
    ObjectRef object;
    INTERFACE_STATE state = INTERFACE_STATE::FAILED;
    // The thread running the factory while MAKING (the address of its marker).
    const void* maker = nullptr;
};

using InterfaceMap = HashMap<Id, InterfaceEntry>;

// The machine component's data.
struct LocalMachineData
{
    void* _self = nullptr;
    InterfaceMap _interfaces;
    Spinlock _interfacesLock;
    String _uniqueId;
    mutable std::atomic<UInt32> _state{0};
    LockedRefSlot _splashMessageObservable{0};
    LockedRefSlot _activationObservable{0};

    LocalMachineData() = default;
    LocalMachineData(const LocalMachineData&) = delete;
    LocalMachineData& operator=(const LocalMachineData&) = delete;
};

LocalMachineData& DataOf(const void* self)
{
    return *static_cast<LocalMachineData*>(const_cast<void*>(self));
}

// Marks the thread that runs a factory.
thread_local const Char t_factoryMarker = 0;

// ---- The static state.

using MachineList = HashMap<String, MachineRef>;

RWSpinlock g_machinesLock;
MachineRef g_localMachine;
MachineList g_remoteMachines;
std::atomic<void*> g_stateChangedOwner{nullptr};
LockedRefSlot g_stateChangedSlot{0};

// The unique id's once-word: 0 not loaded, 1 loading, 2 loaded.
std::atomic<Int32> g_uniqueIdState{0};


// ---- Unique id.

// The type of the Strings in machine information dictionaries.
DataType StringType()
{
    return PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
}

// The type the document writer and reader know Strings by.
DataType DocumentStringType()
{
    Result<DataType> type = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    return type ? type.GetValue() : DataType();
}

Result<void> ReadPrefs(const Url& url, String& id)
{
    Result<DataFormatReaderRef> reader =
        CreateDataFormatReader(FileFormatHandler{BINARY_FILE_FORMAT_ID, BINARY_READER_FACTORY_ID}, url);
    if (!reader)
        return reader.GetError();
    DataType type = DocumentStringType();
    if (!type)
        return CreateNullptrError(Here(__LINE__));
    Result<void> read = reader.GetValue().ReadDocument(PREFS_UUID_FILE_ID, type, &id);
    Result<void> closed = reader.GetValue().CloseInput();
    if (!read)
        return read;
    return closed;
}

Result<void> WritePrefs(const Url& url, String& id)
{
    Result<DataFormatWriterRef> writer = CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, url);
    if (!writer)
        return writer.GetError();
    Result<String> made = Uuid::CreateUuidString();
    if (!made)
        return made.GetError();
    id = std::move(made.GetValue());
    DataType type = DocumentStringType();
    if (!type)
        return CreateNullptrError(Here(__LINE__));
    Result<void> written = writer.GetValue().WriteDocument(PREFS_UUID_FILE_ID, type, &id);
    Result<void> closed = writer.GetValue().CloseOutput();
    if (!written)
        return written;
    return closed;
}

// Reads the id from "rpc.prefs", or makes one and writes it there. Only the folder lookup fails; read and write
// errors are written as diagnostic lines (a failed write, or a file that cannot be looked at, leaves the id empty).
Result<void> LoadUniqueId(String& id)
{
    id = String();
    Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR);
    if (!folder)
        return folder.GetError();
    Url url = std::move(folder.GetValue());
    if (Result<void> appended = url.Append(StringFromCString(MACHINE_PREFS_FILE_NAME)); !appended)
        return appended;
    // A file reached through a link (or in a preference folder that is one) is the file it leads to.
    Url file;
    const IODETECT detected = url.IoDetectFollowingLinks(file);
    if (detected == IODETECT::ERRORSTATE)
    {
        // The file may be there with the id: a new one must not replace it because it could not be looked at.
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "warning: couldn't read prefs @: @", url.ToString(),
                     ErrorToString(GetCurrentError()));
        return OK;
    }
    if (detected == IODETECT::FILE)
    {
        if (Result<void> read = ReadPrefs(file, id); !read)
        {
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "warning: couldn't read prefs @: @", url.ToString(),
                         ErrorToString(read.GetError()));
            id = String();
        }
    }
    if (id.IsEmpty())
    {
        if (Result<void> written = WritePrefs(file, id); !written)
        {
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "error writing prefs @ with error: @", url.ToString(),
                         ErrorToString(written.GetError()));
            id = String();
        }
    }
    return OK;
}

Bool IsLocalMachineData(const LocalMachineData& data)
{
    g_machinesLock.ReadLock();
    const Bool local = g_localMachine.GetPointer() == data._self;
    g_machinesLock.ReadUnlock();
    return local;
}

String MachineGetUniqueId(const void* self)
{
    LocalMachineData& data = DataOf(self);
    if (IsLocalMachineData(data))
    {
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_uniqueIdState};
        for (;;)
        {
            Int32 state = g_uniqueIdState.load(std::memory_order_acquire);
            if (state == 2)
                break;
            if (state == 0 && g_uniqueIdState.compare_exchange_strong(state, 1, std::memory_order_acq_rel))
            {
                const Bool loaded = bool(LoadUniqueId(data._uniqueId));
                g_uniqueIdState.store(loaded ? 2 : 0, std::memory_order_release);
                break;
            }
            PrivateSpinBackoff(&wait);
        }
        PrivateReportSpinWaitEnd(wait);
    }
    return data._uniqueId;
}

Result<DataDictionary> MachineGetMachineInfo(const void*)
{
    return g_machineHooks.getMachineInfo.load(std::memory_order_acquire)();
}

// ---- Interfaces.

Error CreationFailed(Int line)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::NULLPTR, Here(line), "Error creating interface");
}

Result<ObjectRef> MachineGetInterface(const void* self, const Id& interfaceId)
{
    LocalMachineData& data = DataOf(self);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &data._interfacesLock};
    data._interfacesLock.Lock();
    Bool created = false;
    InterfaceEntry* entry = nullptr;
    if (auto* node = data._interfaces.InsertEntry(interfaceId, created))
        entry = &node->GetValue();
    if (!entry)
    {
        data._interfacesLock.Unlock();
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    if (created)
    {
        const auto* factory = static_cast<const CreateObjectRefFunc*>(RegistryImpl::FindEntryValue(
            RegistryImpl::Find(MACHINE_IMPLEMENTATION_FACTORIES_ID), interfaceId, &GetCreateObjectRefFuncDataType()));
        if (!factory || !*factory)
        {
            data._interfacesLock.Unlock();
            String text;
            (void)Id::ToString(interfaceId, text);
            return CreateIllegalStateError(
                Here(__LINE__), FormattedStringToString(FormatText("Error resolving interface '@'.", text)));
        }
        entry->state = INTERFACE_STATE::MAKING;
        entry->maker = &t_factoryMarker;
        data._interfacesLock.Unlock();
        // Registry values stay valid after the lookup; the factory runs without the lock.
        ObjectRef made = (*factory)();
        data._interfacesLock.Lock();
        InterfaceEntry* again = data._interfaces.FindValue(interfaceId);
        if (again)
        {
            again->state = made ? INTERFACE_STATE::MADE : INTERFACE_STATE::FAILED;
            again->maker = nullptr;
            again->object = made;
        }
        data._interfacesLock.Unlock();
        if (!made)
            return CreationFailed(__LINE__);
        return made;
    }
    for (;;)
    {
        if (entry->state != INTERFACE_STATE::MAKING)
            break;
        if (entry->maker == &t_factoryMarker)
        {
            data._interfacesLock.Unlock();
            return CreationFailed(__LINE__);
        }
        data._interfacesLock.Unlock();
        PrivateSpinBackoff(&wait);
        data._interfacesLock.Lock();
        entry = data._interfaces.FindValue(interfaceId);
        if (!entry)
            break;
    }
    PrivateReportSpinWaitEnd(wait);
    ObjectRef object = entry ? entry->object : ObjectRef();
    data._interfacesLock.Unlock();
    if (!object)
        return CreationFailed(__LINE__);
    return object;
}

// ---- State.

Bool IsObjectSystemRunning()
{
    return GetObjectSystemState() >= Int32(OBJECT_SYSTEM_STATE::STARTED);
}

Bool EnqueueStateChange(void* object, UInt32 oldState, UInt32 newState)
{
    JobQueueImpl* queue = JobQueueImpl::GetMainThreadQueue();
    if (!queue)
        return true;
    MachineRef machine(ObjectRef::Share(object));
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            [machine = std::move(machine), oldState, newState]() -> Result<void>
                                            {
                                                ObservableRef observable =
                                                    MachinesImpl::ObservableMachineStateChanged(false);
                                                if (!observable)
                                                    return OK;
                                                return observable.NotifyTyped(
                                                    MachineStateChange{machine, oldState, newState});
                                            }),
                                        Here(__LINE__));
    if (!job)
        return false;
    ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()), queue);
    return true;
}

UInt32 MachineGetState(const void* self)
{
    return DataOf(self)._state.load(std::memory_order_acquire);
}

Bool MachineSetState(const void* self, UInt32 mask, UInt32 value)
{
    LocalMachineData& data = DataOf(self);
    UInt32 oldState = data._state.load(std::memory_order_acquire);
    UInt32 newState = 0;
    do
    {
        newState = (value & mask) | (oldState & ~mask);
        if (newState == oldState)
            return true;
    } while (!data._state.compare_exchange_weak(oldState, newState, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    if (!IsObjectSystemRunning())
        return true;
    return EnqueueStateChange(data._self, oldState, newState);
}

// ---- Text.

const Data* FindComputerName(const DataDictionary& info, Data& key)
{
    Result<Data> made = MakeComputerNameKey();
    if (!made)
        return nullptr;
    key = std::move(made.GetValue());
    return info.PrivateGetData(key);
}

String ComputerNameOf(const void* self)
{
    Result<DataDictionary> info = MachineGetMachineInfo(self);
    if (info)
    {
        Data key;
        if (const Data* value = FindComputerName(info.GetValue(), key); value && !value->IsEmpty())
        {
            DataType type = StringType();
            if (type)
                if (const auto* name = static_cast<const String*>(Data::GetPtr(*value, type.GetPointer())))
                    return *name;
            return Data::ToString(*value);
        }
    }
    return StringFromCString("<< unknown >>");
}

String MachineToString(const void* self, const FormatStatement* format)
{
    Block<const Char> option = FormatStatement::FindText(format, "machine");
    String name = ComputerNameOf(self);
    if (option.GetFirst() && std::strcmp(option.GetFirst(), "N") == 0)
        return name;
    return FormattedStringToString(FormatText("@: @", DataOf(self)._uniqueId, name));
}

// ---- Observables.

// Without an owner: the observable counts its owner, and the machine would keep itself alive through its slot.
ObservableRef MachineSplashMessageReceived(const void* self, Bool create)
{
    return GetLazyObservable(DataOf(self)._splashMessageObservable, ObjectRef(),
                             Id::FromLiteral("ObservablePrivateSplashMessageReceived"), create);
}

ObservableRef MachineActivationChanged(const void* self, Bool create)
{
    return GetLazyObservable(DataOf(self)._activationObservable, ObjectRef(),
                             Id::FromLiteral("ObservableActivationChanged"), create);
}

// When the object is released: the observables' observers disconnected, the observables released.
void LocalMachineFree(void* self)
{
    LocalMachineData& data = DataOf(self);
    PrivateResetLazyObservable(data._splashMessageObservable);
    PrivateResetLazyObservable(data._activationObservable);
}

const void* const g_machineFunctions[] = {
    Fn(&MachineGetUniqueId), Fn(&MachineGetMachineInfo), Fn(&MachineGetInterface),
    Fn(&MachineGetState),    Fn(&MachineSetState),       Fn(&MachineToString),
    Fn(&MachineSplashMessageReceived), Fn(&MachineActivationChanged)};
static_assert(sizeof(g_machineFunctions) / sizeof(g_machineFunctions[0]) == MachineInterface::METHOD_COUNT);
const void* const g_machineObjectFunctions[] = {
    Fn(&MachineToString), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static_assert(sizeof(g_machineObjectFunctions) / sizeof(g_machineObjectFunctions[0]) ==
              ObjectInterface::METHOD_COUNT);
const ComponentMethods g_machineMethods[] = {
    {&MachineInterface::_declaration, g_machineFunctions, MachineInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_machineObjectFunctions, ObjectInterface::METHOD_COUNT}};
const EntityBase* const g_machineInterfaces[] = {&MachineInterface::_declaration, &ObjectInterface::_declaration};

void SetupLocalMachineComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_machineInterfaces, 2, &BindComponentMethods<g_machineMethods, 2>);
    SetComponentDataOperations<LocalMachineData>(component);
    // The interfaces, the lock and the observables belong to one machine: a clone is refused.
    component._copyFrom = &RefuseComponentCopy;
    component._free = &LocalMachineFree;
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_INTERFACE_DECLARE(MachineInterface, "net.zelvo.interface.machine", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_machineInterfaceDefinition, MachineInterface, "net.zelvo.interface.machine", 0);
ZELVO_COMPONENT_REGISTER(g_localMachineComponent, "net.zelvo.class.localmachine", &SetupLocalMachineComponent);

namespace
{
ComponentDefinition* const g_localMachineClassComponents[] = {&g_observerObjectComponent, &g_localMachineComponent,
                                                              nullptr};
}

ZELVO_CLASS_REGISTER(g_localMachineClassDefinition, "net.zelvo.class.localmachine", CLASS_KIND::NORMAL,
                     g_localMachineClassComponents);

// ---------------------------------------------------------------------------------------------------------
// MachineRef
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Calls slot INDEX of the object's machine interface, or answers fallback() without one.
template <Int INDEX, typename FN, typename FALLBACK, typename... ARGS>
decltype(auto) CallMachine(const void* object, FALLBACK&& fallback, ARGS&&... arguments)
{
    const MethodEntry* entry = object ? GetObjectMethodEntry(object, MachineInterface::_declaration, INDEX) : nullptr;
    if (!entry || !entry->function)
        return fallback();
    return MethodFunction<FN>(*entry)(static_cast<const Char*>(object) + entry->adjustment,
                                      std::forward<ARGS>(arguments)...);
}

} // namespace

String MachineRef::GetUniqueId() const
{
    return CallMachine<MachineInterface::GetUniqueId, MachineInterface::GetUniqueIdFn>(GetPointer(),
                                                                                     [] { return String(); });
}

Result<DataDictionary> MachineRef::GetMachineInfo() const
{
    return CallMachine<MachineInterface::GetMachineInfo, MachineInterface::GetMachineInfoFn>(
        GetPointer(), []() -> Result<DataDictionary> { return CreateNullptrError(Here(__LINE__)); });
}

Result<ObjectRef> MachineRef::GetInterface(const Id& interfaceId) const
{
    return CallMachine<MachineInterface::GetInterface, MachineInterface::GetInterfaceFn>(
        GetPointer(), []() -> Result<ObjectRef> { return CreateNullptrError(Here(__LINE__)); }, interfaceId);
}

UInt32 MachineRef::GetState() const
{
    return CallMachine<MachineInterface::GetState, MachineInterface::GetStateFn>(GetPointer(),
                                                                               [] { return UInt32(0); });
}

Bool MachineRef::SetState(UInt32 mask, UInt32 value) const
{
    return CallMachine<MachineInterface::SetState, MachineInterface::SetStateFn>(
        GetPointer(), [] { return false; }, mask, value);
}

String MachineRef::ToString(const FormatStatement* format) const
{
    return CallMachine<MachineInterface::ToString, MachineInterface::ToStringFn>(
        GetPointer(), [] { return StringFromCString("nullptr"); }, format);
}

ObservableRef MachineRef::ObservablePrivateSplashMessageReceived(Bool create) const
{
    return CallMachine<MachineInterface::ObservablePrivateSplashMessageReceived,
                       MachineInterface::ObservablePrivateSplashMessageReceivedFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

ObservableRef MachineRef::ObservableActivationChanged(Bool create) const
{
    return CallMachine<MachineInterface::ObservableActivationChanged,
                       MachineInterface::ObservableActivationChangedFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

// ---------------------------------------------------------------------------------------------------------
// MachinesImpl
// ---------------------------------------------------------------------------------------------------------

MachineRef MachinesImpl::GetLocal()
{
    g_machinesLock.ReadLock();
    MachineRef local = g_localMachine;
    g_machinesLock.ReadUnlock();
    return local;
}

Result<void> MachinesImpl::GetRPCMachines(BaseArray<MachineRef>& machines)
{
    machines.Flush();
    Result<void> result = OK;
    g_machinesLock.ReadLock();
    if (g_localMachine)
    {
        if (!machines.Append(g_localMachine))
            result = CreateOutOfMemoryError(Here(__LINE__));
        for (auto& entry : g_remoteMachines)
        {
            if (!result)
                break;
            if (!machines.Append(entry.GetValue()))
                result = CreateOutOfMemoryError(Here(__LINE__));
        }
    }
    g_machinesLock.ReadUnlock();
    return result;
}

Result<MachineRef> MachinesImpl::FindRPCMachine(const String& id)
{
    g_machinesLock.ReadLock();
    const MachineRef* found = g_remoteMachines.FindValue(id);
    MachineRef machine = found ? *found : MachineRef();
    g_machinesLock.ReadUnlock();
    if (!found)
        return IllegalArgumentErrorWithMessage(Here(__LINE__),
                                               FormattedStringToString(FormatText("Machine not found: @", id)));
    return machine;
}

Result<MachineRef> MachinesImpl::FindOrAddRPCMachine(const String& id, UInt32 state,
                                                     const MachineCreateDelegate& create,
                                                     const MachineUpdateDelegate& update)
{
    if (state != 0 && state != MACHINE_STATE_RPC && state != MACHINE_STATE_REMOTE)
        return CreateIllegalArgumentError(Here(__LINE__));
    g_machinesLock.WriteLock();
    Bool created = false;
    auto* entry = g_remoteMachines.InsertEntry(id, created);
    if (!entry)
    {
        g_machinesLock.WriteUnlock();
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    MachineRef machine;
    if (created)
    {
        Result<MachineRef> made = create ? create(id) : Result<MachineRef>(CreateNullptrError(Here(__LINE__)));
        if (made && !made.GetValue())
            made = CreateNullptrError(Here(__LINE__));
        if (!made)
        {
            (void)g_remoteMachines.Erase(id);
            g_machinesLock.WriteUnlock();
            return made.GetError();
        }
        entry->GetValue() = made.GetValue();
        machine = std::move(made.GetValue());
    }
    else
    {
        machine = entry->GetValue();
        if (update)
        {
            if (Result<void> updated = update(machine); !updated)
            {
                g_machinesLock.WriteUnlock();
                return updated.GetError();
            }
        }
    }
    g_machinesLock.WriteUnlock();
    (void)machine.SetState(state, state);
    return machine;
}

Result<void> MachinesImpl::RemoveRPCMachine(const MachineRef& machine)
{
    MachineRef removed;
    Bool found = false;
    g_machinesLock.WriteLock();
    if (machine)
    {
        for (auto& entry : g_remoteMachines)
        {
            if (entry.GetValue().GetPointer() == machine.GetPointer())
            {
                String key = entry.GetKey();
                removed = std::move(entry.GetValue());
                found = g_remoteMachines.Erase(key);
                break;
            }
        }
    }
    g_machinesLock.WriteUnlock();
    (void)machine.SetState(MACHINE_STATE_RPC | MACHINE_STATE_REMOTE, 0);
    if (!found)
        return CreateIllegalArgumentError(Here(__LINE__));
    return OK;
}

ObservableRef MachinesImpl::ObservableMachineStateChanged(Bool create)
{
    ObjectRef owner = create ? GetOrCreateObserverOwner(g_stateChangedOwner) : ObjectRef();
    return GetLazyObservable(g_stateChangedSlot, owner, Id::FromLiteral("ObservableMachineStateChanged"), create);
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(Machines, "net.zelvo.interface.machines", ZELVO_MACHINES_METHODS, MachinesImpl);

#define ZELVO_DETAIL_FILL_MACHINES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &MachinesImpl::NAME;
void FillMachinesMethodTable(Machines::MTable& table)
{
    ZELVO_MACHINES_METHODS(ZELVO_DETAIL_FILL_MACHINES_SLOT)
}
#undef ZELVO_DETAIL_FILL_MACHINES_SLOT

constinit ImplementationDefinition g_machinesImplementation{};

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinitionFor(g_machinesImplementation, Machines::_record,
                                                 ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_machinesImplementation._implementationName = "MachinesImpl";
                         g_machinesImplementation._filler =
                             &detail::FillMethodTable<Machines, &FillMachinesMethodTable>)

// ---------------------------------------------------------------------------------------------------------
// Machine information
// ---------------------------------------------------------------------------------------------------------

constinit MachineHooks g_machineHooks{{&MachineHookDefaults::GetMachineInfo}};

Result<Data> MakeComputerNameKey()
{
    return MakeInternedIdData(MACHINEINFO_COMPUTERNAME_ID);
}

// The POSIX layer's machine information.
Result<DataDictionary> MachineHookDefaults::GetMachineInfo()
{
    return ::zelvo::GetMachineInfo();
}

// ---------------------------------------------------------------------------------------------------------
// The factories' data type
// ---------------------------------------------------------------------------------------------------------

namespace
{
constinit DataTypeImpl g_createObjectRefFuncType = MakeNativeDataType<CreateObjectRefFunc>(CREATE_OBJECT_REF_FUNC_TYPE_ID);
}

const DataTypeImpl& GetCreateObjectRefFuncDataType()
{
    return g_createObjectRefFuncType;
}

// ---------------------------------------------------------------------------------------------------------
// Initialization and clean-up
// ---------------------------------------------------------------------------------------------------------

namespace
{

void StopMachines();

// The static observer object, then the local machine (state 0xA). A failed start is not recorded, so the shutdown
// would not stop it: it stops what it made itself.
Result<void> StartMachines()
{
    if (Result<void> registered = PrivateRegisterDataTypeOnce(g_createObjectRefFuncType, true); !registered)
        return registered;
    if (!GetOrCreateObserverOwner(g_stateChangedOwner))
        return CreateOutOfMemoryError(Here(__LINE__));
    ClassImpl* cls = FindRegisteredClass(LOCAL_MACHINE_CLASS_ID);
    if (!cls)
    {
        StopMachines();
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, Here(__LINE__),
                                              "The class net.zelvo.class.localmachine is not registered.");
    }
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
    {
        Error error = made.GetError();
        StopMachines();
        return error;
    }
    MachineRef local(std::move(made.GetValue()));
    g_machinesLock.WriteLock();
    g_localMachine = local;
    g_machinesLock.WriteUnlock();
    (void)local.SetState(MACHINE_STATE_RPC | MACHINE_STATE_LOCAL, MACHINE_STATE_RPC | MACHINE_STATE_LOCAL);
    return OK;
}

// The observable reset, the list and the local machine released, the unique id and the machine information
// forgotten.
void StopMachines()
{
    PrivateResetLazyObservable(g_stateChangedSlot);
    MachineList remote;
    MachineRef local;
    g_machinesLock.WriteLock();
    local = std::move(g_localMachine);
    for (auto& entry : g_remoteMachines)
        entry.GetValue().Reset();
    g_remoteMachines.Reset();
    g_machinesLock.WriteUnlock();
    local.Reset();
    g_uniqueIdState.store(0, std::memory_order_release);
    PrivateFreeMachineInfo();
    PrivateReleaseObject(g_stateChangedOwner.exchange(nullptr, std::memory_order_acq_rel));
}

} // namespace

// The machines are made after their class.
constinit GlobalRecord g_machinesRecord{};
ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_machinesRecord, "localmachine_impl.cpp", &StartMachines, &StopMachines,
                                          ::zelvoFileRegistration.unit))

// The registries and the class used here: using them lets their units start first.
ZELVO_DECLARATION_REGISTER(g_machineDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");
ZELVO_DECLARATION_REGISTER(g_machineFactoryRegistry, REGISTRY, "net.zelvo.registry.machineimplementationfactories");
ZELVO_DECLARATION_REGISTER(g_machineObserverClass, CLASS, "net.zelvo.class.observerobject");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_machineDataTypeRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_machineFactoryRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_machineObserverClass, "zelvo/datadictionary.h"})
