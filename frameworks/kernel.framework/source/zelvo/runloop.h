// The run loop: what the main thread does once the program has started. It waits for work queued on the main thread
// queue, runs it in batches, and ends when asked. The static interface net.zelvo.interface.runloop is bound by the
// object model to the implementation that the configuration entry "net.zelvo.interface.runloop" names (without an
// entry, the only one registered): here that is "CmdLineRunLoopImpl", the loop that serves only the main thread
// queue. Its source is not part of the kernel library: programs that run a loop link the OBJECT library
// zelvo_runloop, which also points the kernel's RunLoopHooks (zelvo/corethread.h) at the bound loop.
//
// Calls go through the interface: RunLoop::EnterLoop(true) runs the loop on the main thread, RunLoop::ExitLoop()
// ends it from any thread. Before the object system bound the interface, the calls answer the unresolved error
// (or a zero value); IsRunLoopBound tells.
//
// Shared state of the loops (one set per process, made on first use and freed at the unit's end): the
// loop-started signal, the trigger (an auto-clear condition variable set by TriggerMainThreadQueue and ExitLoop),
// the wait interval (0.1 s), whether a loop runs, whether exit was requested, the nesting count of main-thread
// batches, the execution delegate, the stored display and screen, and the three observables with their owners:
//   "ObservableExitLoop"          every observer runs, their errors are aggregated; notified once when a loop
//                                 ends, in reverse order of registration, without an argument;
//   "ObservableActivationChange"  the same combiner; argument the new activation state (a Bool); the loop never
//                                 notifies it, the application does;
//   "ObservableRunLoopMessage"    observers answer Bool, until one answers true; argument a pointer to the platform
//                                 message, null for an idle pass (the command-line loop has only idle passes).
// Once the loop's objects were shut down they are never made again: observable requests answer null.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// What a batch of main-thread jobs calls when the nesting count is back at 0.
using RunLoopExecutionDelegate = Delegate<void()>;

// The stored display and screen (only kept and answered on Linux).
struct RunLoopDisplay
{
    void* display = nullptr;
    UInt32 screen = 0;
};

// The loop's own timers (slots 4 and 5): callback(data) on the main thread after delay seconds, then every
// interval seconds; the id (not 0), or 0 when the loop has none (the command-line loop), an error.
using RunLoopTimerCallback = void (*)(void* data);

#define ZELVO_RUNLOOP_METHODS(METHOD)                                                                                  \
    METHOD(EnterLoopRun, 0, "", ::zelvo::Result<void>())                                                               \
    METHOD(EnterLoop, 0, "", ::zelvo::Result<void>(::zelvo::Bool))                                                     \
    METHOD(ExitLoop, 0, "", void())                                                                                    \
    METHOD(TriggerMainThreadQueue, 0, "", void())                                                                      \
    METHOD(AddTimer, 0, "",                                                                                            \
           ::zelvo::Result<::zelvo::UInt64>(::zelvo::Float64, ::zelvo::Float64, ::zelvo::Float64,                     \
                                            ::zelvo::RunLoopTimerCallback, void*))                                     \
    METHOD(RemoveTimer, 0, "", void(::zelvo::UInt64))                                                                  \
    METHOD(GetLinuxDefaultDisplayAndScreen, 0, "", ::zelvo::RunLoopDisplay())                                          \
    METHOD(ObservableExitLoop, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                           \
    METHOD(ObservableActivationChange, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                   \
    METHOD(ObservableRunLoopMessage, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                     \
    METHOD(PrivateGetMainThreadQueueTrigger, 0, "", void*())                                                           \
    METHOD(PrivateSetWaitInterval, 0, "", void(::zelvo::Float64))                                                      \
    METHOD(PrivateSetDefaultDisplayAndScreen, 0, "", void(void*, ::zelvo::UInt32))                                     \
    METHOD(Invoke, 0, "", ::zelvo::Bool(::zelvo::Float64))                                                             \
    METHOD(SetMainThreadExecutionDelegate, 0, "", void(::zelvo::RunLoopExecutionDelegate&))

// "net.zelvo.interface.runloop", 15 slots in the order above:
//   EnterLoopRun                       the first form: EnterLoop(true);
//   EnterLoop(run)                     prepares the loop (signal, shared objects, trigger); with run, loops on the
//                                      main thread until exit is requested, then notifies the exit-loop observers
//                                      and cleans up; their aggregated error, or none;
//   ExitLoop                           requests the end (any thread); on the main thread with no loop running it
//                                      ends the loop on the spot (the exit-loop observers run, their errors are
//                                      dropped); elsewhere the end waits for the main thread: the next EnterLoop,
//                                      or an ExitLoop there (what the shutdown calls);
//   TriggerMainThreadQueue             wakes the loop to run a batch (any thread);
//   AddTimer, RemoveTimer              the loop's own timers (none here: 0, nothing);
//   GetLinuxDefaultDisplayAndScreen    the stored pair;
//   Observable...(create)              the three observables, made when create asks for them; null otherwise;
//   PrivateGetMainThreadQueueTrigger   null here;
//   PrivateSetWaitInterval(seconds)    how long one wait on the trigger lasts;
//   PrivateSetDefaultDisplayAndScreen  stores the pair;
//   Invoke(seconds)                    runs the loop for the time; true when the time ran out, false on an exit
//                                      request (after serving the main thread queue for the time);
//   SetMainThreadExecutionDelegate     takes the delegate over (the argument is left empty).
ZELVO_STATIC_INTERFACE(RunLoopInterface, ZELVO_RUNLOOP_METHODS);
using RunLoop = RunLoopInterface;

inline constexpr Id RUNLOOP_INTERFACE_ID = Id::FromLiteral("net.zelvo.interface.runloop");
inline constexpr const Char* CMDLINE_RUNLOOP_IMPLEMENTATION_NAME = "CmdLineRunLoopImpl";
// The message id the start-up's initialization-finished job sends.
inline constexpr Id MSG_INITIALIZATION_FINISHED = Id::FromLiteral("net.zelvo.msg.initialization.finished");

// Whether the object system bound the interface to an implementation.
[[nodiscard]] Bool IsRunLoopBound();

} // namespace zelvo
