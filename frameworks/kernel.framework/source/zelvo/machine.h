// Computers as objects: the machine the program runs on (the local machine) and the machines reached remotely,
// kept in a process-wide list under a text id.
//
// Every machine has a persistent unique id, a 32-bit state word whose changes are announced on the main thread
// through Machines::ObservableMachineStateChanged, the application's machine information, and implementation
// objects made on demand by the factories of "net.zelvo.registry.machineimplementationfactories". The local
// machine's unique id is made once (the text of a new UUID) and kept in "rpc.prefs" in the kernel's preferences
// folder.
//
// The local machine is an object of the class "net.zelvo.class.localmachine": the observer-object component and
// the machine component behind "net.zelvo.interface.machine". MachineRef is a counted reference to any object
// that implements that interface (remote machines are of classes of their own). The static interface
// "net.zelvo.interface.machines" (Machines, implemented by MachinesImpl) holds the local machine and the list.
//
// State bits used here: the local machine is 0xA after initialization; FindOrAddRPCMachine sets the bit it is given
// (0, 0x2 or 0x4); RemoveRPCMachine clears 0x2 and 0x4. The other bits belong to callers. SetState changes the
// word atomically, so callers on several threads lose no bit; every change that took effect is announced once, in
// the order the changes were made.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/objectbase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

class FormatStatement;
class MachineRef;
struct DataTypeImpl;

inline constexpr Id LOCAL_MACHINE_CLASS_ID = Id::FromLiteral("net.zelvo.class.localmachine");
inline constexpr Id MACHINE_IMPLEMENTATION_FACTORIES_ID =
    Id::FromLiteral("net.zelvo.registry.machineimplementationfactories");
// The machine information's key of the computer name (a String value).
inline constexpr Id MACHINEINFO_COMPUTERNAME_ID = Id::FromLiteral("net.zelvo.machineinfo.computername");
// The document id of "rpc.prefs".
inline constexpr Id PREFS_UUID_FILE_ID = Id::FromLiteral("net.zelvo.fileid.prefsuuid");
inline constexpr const Char* MACHINE_PREFS_FILE_NAME = "rpc.prefs";

// The state bits this kernel sets.
inline constexpr UInt32 MACHINE_STATE_RPC = 0x2;
inline constexpr UInt32 MACHINE_STATE_REMOTE = 0x4;
inline constexpr UInt32 MACHINE_STATE_LOCAL = 0x8;

// A function without arguments that makes an object, null on failure: the value type of the entries of
// "net.zelvo.registry.machineimplementationfactories" (data type "net.zelvo.datatype.createobjectreffunc").
using CreateObjectRefFunc = Delegate<ObjectRef()>;
inline constexpr Id CREATE_OBJECT_REF_FUNC_TYPE_ID = Id::FromLiteral("net.zelvo.datatype.createobjectreffunc");
const DataTypeImpl& GetCreateObjectRefFuncDataType();

// "net.zelvo.interface.machine" (base the object interface), in slot order.
#define ZELVO_MACHINE_METHODS(METHOD)                                                                                  \
    METHOD(GetUniqueId, 0, "", ::zelvo::String(const void*))                                                           \
    METHOD(GetMachineInfo, 0, "", ::zelvo::Result<::zelvo::DataDictionary>(const void*))                               \
    METHOD(GetInterface, 0, "", ::zelvo::Result<::zelvo::ObjectRef>(const void*, const ::zelvo::Id&))                  \
    METHOD(GetState, 0, "", ::zelvo::UInt32(const void*))                                                              \
    METHOD(SetState, 0, "", ::zelvo::Bool(const void*, ::zelvo::UInt32, ::zelvo::UInt32))                              \
    METHOD(ToString, 0, "", ::zelvo::String(const void*, const ::zelvo::FormatStatement*))                             \
    METHOD(ObservablePrivateSplashMessageReceived, 0, "", ::zelvo::ObservableRef(const void*, ::zelvo::Bool))          \
    METHOD(ObservableActivationChanged, 0, "", ::zelvo::ObservableRef(const void*, ::zelvo::Bool))

ZELVO_INTERFACE(MachineInterface, ZELVO_MACHINE_METHODS);

// A counted reference to a machine object, or null. On null (or an object without the machine interface) the
// operations answer a NullptrError where they have a result, and the empty id, 0, false or null otherwise.
class MachineRef
{
public:
    MachineRef() noexcept = default;
    explicit MachineRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    // The unique id (empty until loaded; the first call on the local machine loads it).
    String GetUniqueId() const;
    // The application's machine information (see MachineHooks).
    [[nodiscard]] Result<DataDictionary> GetMachineInfo() const;
    // The object that implements the interface id for this machine, made once by its registered factory. No
    // factory: IllegalStateError "Error resolving interface '<id>'."; a factory that made nothing, and every later
    // call for that id, or a call for the id from inside its own factory: NullptrError "Error creating interface".
    [[nodiscard]] Result<ObjectRef> GetInterface(const Id& interfaceId) const;
    UInt32 GetState() const;
    // The state becomes (value & mask) | (old & ~mask); false only when the notification job could not be made.
    Bool SetState(UInt32 mask, UInt32 value) const;
    // With the format's "machine" option "N" the computer name, else "<unique id>: <computer name>"; the name is
    // "<< unknown >>" when the machine information has none.
    String ToString(const FormatStatement* format = nullptr) const;
    ObservableRef ObservablePrivateSplashMessageReceived(Bool create) const;
    ObservableRef ObservableActivationChanged(Bool create) const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }
    // The same object.
    friend Bool operator==(const MachineRef& a, const MachineRef& b) { return a._object == b._object; }

private:
    ObjectRef _object;
};

// What the observers of Machines::ObservableMachineStateChanged receive.
struct MachineStateChange
{
    MachineRef machine;
    UInt32 oldState = 0;
    UInt32 newState = 0;
};

// The delegates of FindOrAddRPCMachine. They run while the machines' write lock is held: they must not call the
// machines interface (that deadlocks).
using MachineCreateDelegate = Delegate<Result<MachineRef>(const String& id)>;
using MachineUpdateDelegate = Delegate<Result<void>(const MachineRef& machine)>;

// "net.zelvo.interface.machines", in slot order.
#define ZELVO_MACHINES_METHODS(METHOD)                                                                                 \
    METHOD(GetLocal, 0, "", ::zelvo::MachineRef())                                                                     \
    METHOD(GetRPCMachines, 0, "", ::zelvo::Result<void>(::zelvo::BaseArray<::zelvo::MachineRef>&))                     \
    METHOD(FindRPCMachine, 0, "", ::zelvo::Result<::zelvo::MachineRef>(const ::zelvo::String&))                        \
    METHOD(FindOrAddRPCMachine, 0, "",                                                                                 \
           ::zelvo::Result<::zelvo::MachineRef>(const ::zelvo::String&, ::zelvo::UInt32,                               \
                                                const ::zelvo::MachineCreateDelegate&,                                 \
                                                const ::zelvo::MachineUpdateDelegate&))                                \
    METHOD(RemoveRPCMachine, 0, "", ::zelvo::Result<void>(const ::zelvo::MachineRef&))                                 \
    METHOD(ObservableMachineStateChanged, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))

ZELVO_STATIC_INTERFACE(Machines, ZELVO_MACHINES_METHODS);

struct MachinesImpl
{
    // The local machine (null before initialization and after the clean-up).
    static MachineRef GetLocal();
    // The array becomes the local machine followed by the remote machines; OutOfMemoryError when it cannot grow.
    [[nodiscard]] static Result<void> GetRPCMachines(BaseArray<MachineRef>& machines);
    // IllegalArgumentError "Machine not found: <id>" when the list has no machine of that id.
    [[nodiscard]] static Result<MachineRef> FindRPCMachine(const String& id);
    // The machine of id: made by create when new (a failure leaves no entry), else given to update; then its
    // state bit set. A state other than 0, 0x2 or 0x4 is an IllegalArgumentError and changes nothing.
    [[nodiscard]] static Result<MachineRef> FindOrAddRPCMachine(const String& id, UInt32 state,
                                                                const MachineCreateDelegate& create,
                                                                const MachineUpdateDelegate& update);
    // Removes this very machine from the list and clears its bits 0x2 and 0x4, found or not; an
    // IllegalArgumentError when it was not in the list.
    [[nodiscard]] static Result<void> RemoveRPCMachine(const MachineRef& machine);
    // Notified with a MachineStateChange on the main thread.
    static ObservableRef ObservableMachineStateChanged(Bool create);
};

// The hooks of the machines. Readers load with acquire.
struct MachineHooks
{
    // The application's machine information. Default: MachineHookDefaults::GetMachineInfo.
    using GetMachineInfoFn = Result<DataDictionary> (*)();

    std::atomic<GetMachineInfoFn> getMachineInfo;
};
extern constinit MachineHooks g_machineHooks;
namespace MachineHookDefaults
{
// The process's machine information (GetMachineInfo of sys_posix/zelvo/posix_machineinfo.h), which holds
// MACHINEINFO_COMPUTERNAME_ID (as an interned id key) = the host name (String) among its entries.
Result<DataDictionary> GetMachineInfo();
} // namespace MachineHookDefaults

// The key of the computer name in machine information dictionaries.
[[nodiscard]] Result<Data> MakeComputerNameKey();

} // namespace zelvo
