// net.zelvo.interface.system: the one table through which the kernel and every module reach console output,
// memory, the thread's current error, configuration entries, interned ids, hashing and the identity of the
// application. The table starts bound to SystemImpl (so it serves the first static initializer); a module
// library's copy is bound by method name to the executable's when the library registers.
//
// Memory: every allocation, resize and release of the kernel passes here; blocks come from the calling thread's
// allocator and go back through the main allocator, with the checks that protect counted and weakly referenced
// blocks.
#pragma once

#include <atomic>
#include <cstdio>

#include "zelvo/apibase.h"
#include "zelvo/configinit.h"
#include "zelvo/delegate.h"
#include "zelvo/error.h"
#include "zelvo/output.h"
#include "zelvo/rcu.h"
#include "zelvo/registration.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

struct SourceLocation;
struct InternedIdRecord;
enum class INTERN : UInt32;

// Receives the context handed to AddEpochObserver.
using EpochObserverCallback = RCUObserverCallback;
// The initialization function of an external dependency.
using ExternalDependencyFunction = void (*)();

// clang-format off
#define ZELVO_SYSTEM_METHODS(METHOD)                                                                                   \
    METHOD(_ConsoleOutput, 0, "", void(const ::zelvo::Char*, const ::zelvo::SourceLocation&, ::zelvo::OUTPUT))          \
    METHOD(GetConsoleOutputType, 0, "", ::zelvo::OUTPUT())                                                             \
    METHOD(Alloc, 0, "", void*(::zelvo::Int, const ::zelvo::SourceLocation&))                                          \
    METHOD(AllocClear, 0, "", void*(::zelvo::Int, const ::zelvo::SourceLocation&))                                     \
    METHOD(Realloc, 0, "", void*(void*, ::zelvo::Int, const ::zelvo::SourceLocation&))                                 \
    METHOD(Free, 0, "", void(void*))                                                                                   \
    METHOD(AddEpochObserver, 0, "", void(void*, ::zelvo::EpochObserverCallback))                                       \
    METHOD(GetAllocSize, 0, "", ::zelvo::Int(const void*))                                                             \
    METHOD(MemoryDiagnostics, 0, "", ::zelvo::Int(::zelvo::Int, ::zelvo::Int*, ::zelvo::Int*))                         \
    METHOD(MemoryAddObserver, 0, "", ::zelvo::Bool(::zelvo::Int, ::zelvo::DelegateBase&))                              \
    METHOD(SetMemoryAllocationThreshold, 0, "", void(::zelvo::Int))                                                    \
    METHOD(GetCustomTimer, 0, "", ::zelvo::Float64())                                                                  \
    METHOD(GetConfigurationCount, 0, "", ::zelvo::Int())                                                               \
    METHOD(GetConfiguration, 0, "", ::zelvo::Bool(::zelvo::Int, ::zelvo::ConfigInit&))                                 \
    METHOD(ConfigurationRegister, 0, "", ::zelvo::Bool(const ::zelvo::ConfigInit&))                                    \
    METHOD(GetCriticalLog, 0, "", const ::zelvo::Char*(::zelvo::Int64, ::zelvo::Int64*))                               \
    METHOD(GetDefinitionCount, 0, "", ::zelvo::Int(::zelvo::EntityBase::TYPE))                                         \
    METHOD(GetVirtualInterfaceReference, 0, "", ::zelvo::EntityBase*(const ::zelvo::Id&))                              \
    METHOD(FindDefinition, 0, "", ::zelvo::EntityBase*(::zelvo::EntityBase::TYPE, const ::zelvo::Id&))                 \
    METHOD(SetDebugErrorObserver, 0, "", ::zelvo::DelegateBase*(::zelvo::DelegateBase&))                               \
    METHOD(ResetDebugErrorObserver, 0, "", void())                                                                     \
    METHOD(SetCurrentError, 0, "", const ::zelvo::Error*(const ::zelvo::Error&))                                       \
    METHOD(SetCurrentErrorMove, 0, "", const ::zelvo::Error*(::zelvo::Error&&))                                        \
    METHOD(GetLastError, 0, "", const ::zelvo::Error*())                                                               \
    METHOD(SetDebugError, 0, "", void(const void*, const ::zelvo::Error&))                                             \
    METHOD(GetDebugError, 0, "", ::zelvo::Error(const void*))                                                          \
    METHOD(PrivateGetInternedId, 0, "", ::zelvo::Bool(const ::zelvo::Id&, ::zelvo::INTERN, ::zelvo::UIntPtr*))         \
    METHOD(PrivateFreeInternedId, 0, "", void(const ::zelvo::InternedIdRecord*))                                       \
    METHOD(PrivateShowSynchronizedHashMapDiagnostics, 0, "", void(::zelvo::Int, ::zelvo::Int, const ::zelvo::Char*))   \
    METHOD(GetPreferencesPathSuffix, 0, "", const ::zelvo::Char*())                                                    \
    METHOD(GetApplicationId, 0, "", const ::zelvo::Id&())                                                              \
    METHOD(SetApplicationType, 0, "", void(const ::zelvo::Char*))                                                      \
    METHOD(PrivateInitExternalDependency, 0, "", ::zelvo::Bool(::zelvo::ExternalDependencyFunction,                    \
                                                                ::zelvo::BinaryRecord*))                                \
    METHOD(PrivateResetExternalDependency, 0, "", ::zelvo::Bool(void*, ::zelvo::BinaryRecord*))                        \
    METHOD(PrivateGetUniqueHashCode, 0, "", ::zelvo::UniqueHash(const void*, ::zelvo::Int))                            \
    METHOD(PrivateHasherInitialize, 0, "", void(::zelvo::UniqueHasherState&))                                          \
    METHOD(PrivateHasherCombine, 0, "", void(::zelvo::UniqueHasherState&, const void*, ::zelvo::Int))                  \
    METHOD(PrivateHasherCombineHash, 0, "", void(::zelvo::UniqueHasherState&, const ::zelvo::UniqueHash&))             \
    METHOD(PrivateHasherFinalize, 0, "", ::zelvo::UniqueHash(::zelvo::UniqueHasherState&))                             \
    METHOD(PrivateFreeWithDestructor, 0, "", void(void*, void (*)(void*)))
// clang-format on

// The static interface: System::Alloc(size, location) and the other entry points call through the table.
ZELVO_STATIC_INTERFACE(System, ZELVO_SYSTEM_METHODS);

// The kernel's implementation of every slot (system_impl.cpp; the memory bodies live in memoryglobals.cpp).
struct SystemImpl
{
    // Console (see system_impl.cpp for the steps).
    static void _ConsoleOutput(const Char* text, const SourceLocation& location, OUTPUT flags);
    // DIAGNOSTIC when g_diagnostic is set, plus WARNING for g_warning, plus CRITICAL for g_critical.
    static OUTPUT GetConsoleOutputType();

    // A new block from the calling thread's allocator (uncleared / all bytes zero); null when memory runs out.
    [[nodiscard]] static void* Alloc(Int size, const SourceLocation& location);
    [[nodiscard]] static void* AllocClear(Int size, const SourceLocation& location);
    // Resizes a block through the calling thread's allocator, keeping its bytes and its count word; a null
    // block asks for a new one. Refused (a "Stop: " line and null, the block unchanged) for a block with more
    // than one strong reference, or whose weak references could not be cleared. Null on failure, and the old
    // block then stays valid.
    [[nodiscard]] static void* Realloc(void* block, Int size, const SourceLocation& location);
    // Releases a block of any allocator through the main allocator; null does nothing. A block with the weak
    // mark has its weak references cleared first; when that fails it is kept.
    static void Free(void* block);
    // The epoch observers of RCU: the one function of net.zelvo.interface.rcu itself (a queue that cannot grow
    // drops the observer with a "Stop" line).
    static constexpr void (&AddEpochObserver)(void* context, EpochObserverCallback callback) = RCUImpl::AddObserver;
    // The usable size of a block (0 for null).
    static Int GetAllocSize(const void* block);
    // -1 nothing (0); 0, 1 and others: bytes in use, total receives the bytes held; 2: the leak report, then
    // as 0; 3: null allocator on (true when it was switched on); 4: null allocator off (true when it was on);
    // 5: the main allocator's ReleaseUnused(true). available (when given) first receives GetMemoryBelowLimit.
    static Int MemoryDiagnostics(Int kind, Int* total, Int* available);
    // Kinds 0-2: the delegate moves into a "WrapDelegateAsJob" job appended to the kind's observer list; false
    // for another kind, an empty delegate, or when memory runs out.
    static Bool MemoryAddObserver(Int kind, DelegateBase& delegate);
    // The threshold for the kind-2 notification; 0 switches it off.
    static void SetMemoryAllocationThreshold(Int bytes);
    // The system timer in seconds.
    static Float64 GetCustomTimer();

    // The configuration database: its entries (0 while none exists), entry index of the table sorted by key
    // (false when none exists or the index is out of range), registration of one more entry.
    static Int GetConfigurationCount();
    static Bool GetConfiguration(Int index, ConfigInit& entry);
    static Bool ConfigurationRegister(const ConfigInit& entry);
    // The stored critical line at index (null when there is none); count receives the number of lines.
    static const Char* GetCriticalLog(Int64 index, Int64* count);

    // Lookups of the object system.
    static Int GetDefinitionCount(EntityBase::TYPE kind);
    static EntityBase* GetVirtualInterfaceReference(const Id& id);
    static EntityBase* FindDefinition(EntityBase::TYPE kind, const Id& id);

    // The process-wide debug-error observer: called with every error set as current (also an empty one).
    static DelegateBase* SetDebugErrorObserver(DelegateBase& delegate);
    static void ResetDebugErrorObserver();
    // The thread's ring of recent errors: a pointer to the slot that holds the error (valid until 32 more are set
    // on this thread), the preallocation of a preallocated error, null for an empty error. Before the object
    // system starts the error is printed and the ShutdownError stands in (the null-pointer and not-implemented
    // preallocations excepted).
    static const Error* SetCurrentError(const Error& error);
    static const Error* SetCurrentErrorMove(Error&& error);
    // The thread's most recent error, or a static empty reference.
    static const Error* GetLastError();
    // The thread's debug error for key (stored only from the start of the object system on).
    static void SetDebugError(const void* key, const Error& error);
    static Error GetDebugError(const void* key);

    static Bool PrivateGetInternedId(const Id& id, INTERN flags, UIntPtr* handle);
    static void PrivateFreeInternedId(const InternedIdRecord* record);
    // The overload report of a synchronized hash map (only while g_showSynchronizedHashMapDiagnostics is set).
    static void PrivateShowSynchronizedHashMapDiagnostics(Int count, Int mask, const Char* signature);
    // "".
    static const Char* GetPreferencesPathSuffix();
    static const Id& GetApplicationId();
    // The application variant named by the configuration ("g_dna"), as 8-bit text.
    static void SetApplicationType(const Char* type);

    // Calls function (when given), registers binary as a dynamic module under its binary name (when given) and
    // resolves and initializes what is pending; false with a "Stop" line when that fails.
    static Bool PrivateInitExternalDependency(ExternalDependencyFunction function, BinaryRecord* binary);
    // Frees the entities of binary's modules and unregisters it; true.
    static Bool PrivateResetExternalDependency(void* list, BinaryRecord* binary);

    // XXH3-128 of the bytes XOR the hash of no bytes; the streaming form keeps its state in the caller's record.
    static UniqueHash PrivateGetUniqueHashCode(const void* data, Int length);
    static void PrivateHasherInitialize(UniqueHasherState& state);
    static void PrivateHasherCombine(UniqueHasherState& state, const void* data, Int length);
    static void PrivateHasherCombineHash(UniqueHasherState& state, const UniqueHash& hash);
    static UniqueHash PrivateHasherFinalize(UniqueHasherState& state);

    // The same weak-reference check as Free, then destructor(block), then the free. Failure of the check:
    // neither runs.
    static void PrivateFreeWithDestructor(void* block, void (*destructor)(void* block));
};

// Writes the kernel's functions into a System table (what binding does; the application's system
// implementation may replace single slots afterwards).
void FillKernelSystemTable(System::MTable& table);

// ---------------------------------------------------------------------------------------------------------
// The console of the process
// ---------------------------------------------------------------------------------------------------------

// Whether the process runs with a console.
enum class SUBSYSTEM : Int32
{
    UNDEFINED = 0,
    CONSOLE = 1,
    WINDOWS = 2,
};

// What the application does when its run ends.
enum class APPLICATIONMODE : Int32
{
    DONTWAIT = 0,
    KEEPRUNNING = 1,
    SHUTDOWN = 2,
};

// What the console asks of the application, until the application object answers: feature bits (default
// none), the application mode (default DONTWAIT) and the subsystem (default CONSOLE when standard output is
// open, else UNDEFINED). Readers load with acquire.
struct ApplicationHooks
{
    std::atomic<Bool (*)(UInt32 features)> getFeature;
    std::atomic<APPLICATIONMODE (*)()> getApplicationMode;
    std::atomic<SUBSYSTEM (*)()> getWindowsSubsystem;
};
extern constinit ApplicationHooks g_applicationHooks;

// The debugger output channel: one piece of at most 3,900 UTF-16 units (zero-terminated) per call. Null (the
// default): no channel, and the debugger is not asked.
using DebuggerOutputFn = void (*)(const Utf16Char* piece, Int length);
extern constinit std::atomic<DebuggerOutputFn> g_debuggerOutputHook;

// Console control events.
inline constexpr Int32 CONSOLE_CTRL_C = 0;
inline constexpr Int32 CONSOLE_CTRL_BREAK = 1;
inline constexpr Int32 CONSOLE_CTRL_CLOSE = 2;
inline constexpr Int32 CONSOLE_CTRL_LOGOFF = 5;
inline constexpr Int32 CONSOLE_CTRL_SHUTDOWN = 6;

// The console control handler: close answers 1; ctrl-C answers 1 and ends the process with exit code 3 when
// g_ctrlCTerminates is set; every other event answers 0 (handled further on).
Int32 ConsoleCtrlHandler(Int32 event);
// Start-up, once the modules are initialized: the ctrl-C handler for a console of the process's own.
void PrivateInstallCtrlHandler();
// Shutdown: closes the critical log and frees its lines.
void PrivateFreeConsoleBuffers();
// Shutdown, last: closes the log file, then waits for return when PrivateConsoleEndWaits says so.
void PrivateConsoleEnd();
// The wait rule of the end of the console.
Bool PrivateConsoleEndWaits(Bool waitOnEnd, Bool parentConsole, Bool ownConsole, APPLICATIONMODE mode);
// The log file every output line also goes to (null: none); answers the previous one.
FILE* SetConsoleLogFile(FILE* file);
// The stream that stands for standard output (null: stdout); answers the previous one.
FILE* SetConsoleStandardOutput(FILE* stream);

// For tests: an empty, open critical log; the console decision forgotten; the decision's subsystem; whether the
// set-up ran.
void PrivateReopenCriticalLog();
void PrivateResetConsoleDecision();
SUBSYSTEM PrivateGetConsoleSubsystem();
Bool PrivateConsoleSetUpRan();

// The application's identity (slots 30 and 31): the id's text must outlive its use. The kernel's own slot 31
// keeps the variant text it was handed last (at most 31 characters).
void SetApplicationId(const Id& id);
struct ApplicationTypeText
{
    Char text[32];
};
ApplicationTypeText GetApplicationType();

// A job that runs the delegate (moved in) once per run and answers "WrapDelegateAsJob" to the name query; one
// reference, null when memory runs out (the delegate is left as it was).
void* PrivateWrapDelegateAsJob(DelegateBase& delegate);

// The calling thread's recent errors are released (its record's ring and its own).
void PrivateClearRecentErrorsOfThread();

// Configuration variables of the console and of the floating-point checks.
extern Bool g_ctrlCTerminates;
extern Bool g_showSynchronizedHashMapDiagnostics;
extern Int g_consoleEncoding;
extern Bool g_consoleWaitOnEnd;
extern Bool g_disableConsoleOutput;
extern Bool g_console;
extern Bool g_consoleDebugger;
extern Bool g_diagnostic;
extern Bool g_warning;
extern Bool g_critical;
extern Bool g_checkFloatZeroDivide;
extern Bool g_checkFloatInvalid;
extern Bool g_checkFloatOverflow;

// The allocation hook forms of the entry points, which InitMemoryGlobals puts into the core hook table.
void* SystemHookAlloc(Int size, Bool clear, const SourceLocation* location);
void SystemHookFree(void* block);
Int SystemHookBlockSize(const void* block);

} // namespace zelvo
