// Child processes and the processes of the machine: a process object for a program with its arguments, started
// with its standard streams on pipes (zelvo/iostream_pipe.h) or on a temporary log file, waited for, killed with
// the processes it started, attached by id, listed, and watched until it ends.
//
// On this system a child is started with posix_spawn and an argument array: the program's system path, then each
// argument unchanged (no shell, no quoting). A process handle is a pidfd; the handles of a process live in one
// counted record {pidfd, pid, reaped, exit status} that copies of the object share and whose last release closes
// the pidfd. Our children's exit code is read (and the child reaped) once, the status kept in the record: the exit
// status, or 128 + s after the signal s (a kill reads as 137). Processes that are not our children answer -1.
//
// KILL_ON_EXIT puts the child into a process group of its own, held in a fixed table of 1,024 groups; the groups
// are killed when the binary ends normally or the unit is freed (a death of our process by a signal leaves them
// running). Such a child is read without being reaped, so that its zombie keeps the group id from being reused
// until that kill. HIDE_WINDOW has no effect.
//
// Watching: an object joins the process-wide watch list when it starts, or when an observer connects to its
// "ObservableProcessFinished" (told through the object's "ObserverConnectNotify"). One watcher job polls the pidfds
// of the list; a process that ended leaves the list and its observable is notified with the object (a
// SystemProcessObjectRef). The list is emptied when the run loop exits and when the unit is freed.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/dll.h"
#include "zelvo/errortypes.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/objectbase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/timevalue.h"
#include "zelvo/url.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

// "net.zelvo.interface.systemprocessoperationerror" and "net.zelvo.interface.systemprocesskillederror" (base the
// error interface), the interfaces of the classes "net.zelvo.error.systemprocessoperation" and
// "net.zelvo.error.systemprocesskilled".
ZELVO_INTERFACE(SystemProcessOperationErrorInterface, ZELVO_NO_ERROR_METHODS);
ZELVO_INTERFACE(SystemProcessKilledErrorInterface, ZELVO_NO_ERROR_METHODS);

// The declarations; each holds the prototype of its class while the object system runs.
const EntityBase& GetSystemProcessOperationErrorDeclaration();
const EntityBase& GetSystemProcessKilledErrorDeclaration();

// A new error of the class: a clone of the prototype with the location and, when given, the message.
Error CreateSystemProcessOperationError(const SourceLocation& location);
Error CreateSystemProcessOperationError(const SourceLocation& location, const String& message);
Error CreateSystemProcessKilledError(const SourceLocation& location, const String* message = nullptr);

// The counted-reference types of the two interfaces, made on first use (the UnregisteredDataTypeError while an
// interface has no data type).
[[nodiscard]] Result<DataType> GetSystemProcessOperationErrorRefType();
[[nodiscard]] Result<DataType> GetSystemProcessKilledErrorRefType();

// ---------------------------------------------------------------------------------------------------------
// Process objects
// ---------------------------------------------------------------------------------------------------------

enum class SYSTEMPROCESSFLAGS : UInt32
{
    NONE = 0,
    // Standard output and error go to a new temporary log file (the pipes are ignored), standard input is none.
    LOG_TO_FILE = 0x2,
    // The log file stays when the object goes.
    KEEP_LOG_FILE = 0x4,
    HIDE_WINDOW = 0x10,
    // The child ends with this program (see above).
    KILL_ON_EXIT = 0x20,
};
ZELVO_FLAG_ENUM_OPERATORS(SYSTEMPROCESSFLAGS)

class SystemProcessObjectRef;

// Called with each module of a process; false ends the walk.
using LoadedDllDelegate = Delegate<Result<Bool>(const DllRef&)>;
// Called with each process of the machine (data type "net.zelvo.datatype.processenumlistdelegate"); an error
// ends the enumeration.
using ProcessEnumListDelegate = Delegate<Result<void>(const SystemProcessObjectRef&)>;
inline constexpr Id PROCESS_ENUM_LIST_DELEGATE_TYPE_ID = Id::FromLiteral("net.zelvo.datatype.processenumlistdelegate");
// The data type of ProcessEnumListDelegate (a static record, registered by the process unit's start).
const DataTypeImpl& GetProcessEnumListDelegateDataType();
// StartProcessAndWait's progress: state 0 started, 1 still running or just ended (after each wait of up to 1 s),
// 2 finished.
using ProcessProgressCallback = void (*)(const SystemProcessObjectRef& process, UInt32 state, UInt64 userData,
                                         const Url& logFile);

// "net.zelvo.interface.systemprocessobject" (base "net.zelvo.interface.observerobject").
#define ZELVO_SYSTEMPROCESSOBJECT_METHODS(METHOD)                                                                      \
    METHOD(StartProcess, 0, "", ::zelvo::Result<void>(void*))                                                          \
    METHOD(KillProcess, 0, "", ::zelvo::Result<void>(void*))                                                           \
    METHOD(GetExitCode, 0, "", ::zelvo::Int32(void*))                                                                  \
    METHOD(IsRunning, 0, "", ::zelvo::Bool(void*))                                                                     \
    METHOD(GetProcessId, 0, "", ::zelvo::UInt32(const void*))                                                          \
    METHOD(GetProcessHandle, 0, "", ::zelvo::Int32(const void*))                                                       \
    METHOD(GetProcessUrl, 0, "", ::zelvo::Url(const void*))                                                            \
    METHOD(GetLogFile, 0, "", ::zelvo::Url(const void*))                                                               \
    METHOD(GetUserData, 0, "", ::zelvo::UInt64(const void*))                                                           \
    METHOD(ObservableProcessFinished, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))                             \
    METHOD(GetLoadedDlls, 0, "", ::zelvo::Result<::zelvo::Bool>(void*, const ::zelvo::LoadedDllDelegate&))

ZELVO_INTERFACE(SystemProcessObjectInterface, ZELVO_SYSTEMPROCESSOBJECT_METHODS);

inline constexpr Id SYSTEMPROCESSOBJECT_CLASS_ID = Id::FromLiteral("net.zelvo.class.systemprocessobject");
inline constexpr Id OBSERVABLE_PROCESS_FINISHED_NAME = Id::FromLiteral("ObservableProcessFinished");

// A counted reference to a process object. The operations on a null reference (or an object without the
// interface) answer a NullptrError, -1, false, 0, the empty Url or a null observable.
class SystemProcessObjectRef
{
public:
    SystemProcessObjectRef() noexcept = default;
    explicit SystemProcessObjectRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    explicit operator bool() const { return bool(_object); }
    const ObjectRef& GetObject() const { return _object; }
    void* GetPointer() const { return _object.GetPointer(); }
    void Reset() { _object.Reset(); }
    friend Bool operator==(const SystemProcessObjectRef& a, const SystemProcessObjectRef& b)
    {
        return a._object == b._object;
    }

    [[nodiscard]] Result<void> StartProcess() const;
    [[nodiscard]] Result<void> KillProcess() const;
    Int32 GetExitCode() const;
    Bool IsRunning() const;
    UInt32 GetProcessId() const;
    // The pidfd, or -1.
    Int32 GetProcessHandle() const;
    Url GetProcessUrl() const;
    Url GetLogFile() const;
    UInt64 GetUserData() const;
    ObservableRef ObservableProcessFinished(Bool create) const;
    [[nodiscard]] Result<Bool> GetLoadedDlls(const LoadedDllDelegate& delegate) const;

private:
    ObjectRef _object;
};

// "net.zelvo.interface.systemprocess", implemented by SystemProcessImpl.
#define ZELVO_SYSTEMPROCESS_METHODS(METHOD)                                                                            \
    METHOD(CreateProcess, 0, "",                                                                                       \
           ::zelvo::Result<::zelvo::SystemProcessObjectRef>(                                                           \
               const ::zelvo::Url&, ::zelvo::Block<const ::zelvo::String>, ::zelvo::SYSTEMPROCESSFLAGS, ::zelvo::UInt64, \
               const ::zelvo::ObjectRef&, const ::zelvo::ObjectRef&, const ::zelvo::ObjectRef&))                       \
    METHOD(StartProcessAndWait, 0, "",                                                                                 \
           ::zelvo::Result<::zelvo::SystemProcessObjectRef>(const ::zelvo::Url&, ::zelvo::Block<const ::zelvo::String>, \
                                                            ::zelvo::SYSTEMPROCESSFLAGS,                               \
                                                            ::zelvo::ProcessProgressCallback, ::zelvo::UInt64))        \
    METHOD(GetSystemProcesses, 0, "", ::zelvo::Result<void>(const ::zelvo::ProcessEnumListDelegate&))                 \
    METHOD(GetCurrentProcessId, 0, "", ::zelvo::UInt32())                                                              \
    METHOD(GetProcess, 0, "", ::zelvo::Result<::zelvo::SystemProcessObjectRef>(::zelvo::UInt32))                       \
    METHOD(WaitForProcess, 0, "",                                                                                      \
           ::zelvo::Result<::zelvo::Bool>(const ::zelvo::SystemProcessObjectRef&, const ::zelvo::TimeValue&))

ZELVO_STATIC_INTERFACE(SystemProcessInterface, ZELVO_SYSTEMPROCESS_METHODS);

struct SystemProcessImpl
{
    // A process object for the program (not started). The arguments go to the child unchanged, after the
    // program's system path. Without LOG_TO_FILE the child's standard input is the read end of the input pipe and
    // its output and error the write ends of the output and error pipes (pipe streams of "pipe:///"; an empty one,
    // or another object, gives none). The error of the program's GetSystemPath is answered for a bad program.
    [[nodiscard]] static Result<SystemProcessObjectRef> CreateProcess(const Url& program, Block<const String> arguments,
                                                                      SYSTEMPROCESSFLAGS flags, UInt64 userData,
                                                                      const ObjectRef& inputPipe,
                                                                      const ObjectRef& outputPipe,
                                                                      const ObjectRef& errorPipe);
    // Creates and starts the process without pipes, then waits for it in steps of 1 s (telling the callback)
    // until it ends or the calling job is cancelled; the process object, or the error of the start.
    [[nodiscard]] static Result<SystemProcessObjectRef> StartProcessAndWait(const Url& program,
                                                                            Block<const String> arguments,
                                                                            SYSTEMPROCESSFLAGS flags,
                                                                            ProcessProgressCallback callback,
                                                                            UInt64 userData);
    // Calls the delegate with an attached object for each process that can be attached (one that ended meanwhile is
    // passed over); the delegate's first error.
    [[nodiscard]] static Result<void> GetSystemProcesses(const ProcessEnumListDelegate& delegate);
    static UInt32 GetCurrentProcessId();
    // Attaches to a running process: the SystemError of a process that cannot be opened.
    [[nodiscard]] static Result<SystemProcessObjectRef> GetProcess(UInt32 processId);
    // True when the time-out passed, false when the process ended. A negative time-out is 0, the largest finite
    // double none.
    [[nodiscard]] static Result<Bool> WaitForProcess(const SystemProcessObjectRef& process, const TimeValue& timeout);
};

// Test hooks: the number of KILL_ON_EXIT groups the table may still take is limited to limit (-1: the table's
// size), so that a full table can be shown.
namespace SystemProcessHooks
{
void SetGroupTableLimit(Int limit);
// The number of objects on the watch list.
Int GetWatchListCount();
} // namespace SystemProcessHooks

} // namespace zelvo
