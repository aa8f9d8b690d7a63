// The command-line run loop "CmdLineRunLoopImpl" of net.zelvo.interface.runloop (zelvo/runloop.h): a loop that
// serves only the main thread queue, and the state that every run loop of the process shares.
//
// The shared objects (the trigger, the three observables and their owner objects) are made on first use under a
// state word: 0 none, 1 being made (other first users wait), 2 made, 3 shut down (never made again). The trigger
// lives in a counted slot: a TriggerMainThreadQueue on any thread sets the condition variable through a reference
// of its own, and the cleanup swaps the slot empty before it releases its reference, so that a late trigger never
// meets a freed object. An observer object that cannot be made yet (its class is registered only when the kernel's
// units start, after the loop's initializer ran) is made again on the next request; until then the observable
// has no owner.
//
// Off the main thread ExitLoop only requests the end: the loop end (exit-loop observers, cleanup) always runs on
// the main thread, in the running loop, the next EnterLoop, or the unit's free handler.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/datadictionary.h"
#include "zelvo/result.h"
#include "zelvo/runloop.h"

namespace zelvo
{

struct CmdLineRunLoopImpl
{
    static Result<void> EnterLoopRun();
    static Result<void> EnterLoop(Bool run);
    static void ExitLoop();
    static void TriggerMainThreadQueue();
    static Result<UInt64> AddTimer(Float64 interval, Float64 delay, Float64 tolerance, RunLoopTimerCallback callback,
                                   void* data);
    static void RemoveTimer(UInt64 id);
    static RunLoopDisplay GetLinuxDefaultDisplayAndScreen();
    static ObservableRef ObservableExitLoop(Bool create);
    static ObservableRef ObservableActivationChange(Bool create);
    static ObservableRef ObservableRunLoopMessage(Bool create);
    static void* PrivateGetMainThreadQueueTrigger();
    static void PrivateSetWaitInterval(Float64 seconds);
    static void PrivateSetDefaultDisplayAndScreen(void* display, UInt32 screen);
    static Bool Invoke(Float64 seconds);
    static void SetMainThreadExecutionDelegate(RunLoopExecutionDelegate& delegate);
};

// Writes CmdLineRunLoopImpl's functions into the slots of the table, in slot order.
void FillCmdLineRunLoopTable(RunLoopInterface::MTable& table);

// The cleanup of the shared objects (the unit's free handler): on the main thread only, and only when they exist,
// one last batch of main-thread jobs, the observables disconnected and released with their owners, the trigger and
// the loop-started signal released; the objects are shut down.
void CleanupRunLoop();

// The observable names.
inline constexpr Id OBSERVABLE_EXIT_LOOP_NAME = Id::FromLiteral("ObservableExitLoop");
inline constexpr Id OBSERVABLE_ACTIVATION_CHANGE_NAME = Id::FromLiteral("ObservableActivationChange");
inline constexpr Id OBSERVABLE_RUNLOOP_MESSAGE_NAME = Id::FromLiteral("ObservableRunLoopMessage");

// The shared state's operations that the process's other run loop (the main-thread message loop,
// "DefaultRunLoopImpl") builds on.
namespace RunLoopShared
{
// Makes the shared objects unless they exist or were shut down: true when they exist afterwards.
Bool MakeObjects();
// Makes the loop-started signal when there is none (its failure: OutOfMemoryError) and sets it.
[[nodiscard]] Result<void> SetLoopStarted();
// Waits without time-out until the loop-started signal is set (returns at once when there is none).
void WaitForLoopStarted();
// One batch of main-thread jobs; the execution delegate runs when the outermost batch ends.
void RunBatch();
// Offers message (null: an idle pass) to the run-loop-message observers: true when one claimed it.
Bool NotifyRunLoopMessage(const void* message);
// Notifies the exit-loop observers (without making the observable): their combined result.
[[nodiscard]] Result<void> NotifyExitLoop();
[[nodiscard]] Float64 GetWaitInterval();
void SetRunning(Bool running);
[[nodiscard]] Bool IsRunning();
// The implementation initializer of both loops (the command-line EnterLoop(false), then the kernel's run-loop hooks
// reach the bound loop) and its stop (the hooks' defaults again).
[[nodiscard]] Result<void> StartRunLoop(ImplementationDefinition& implementation);
void StopRunLoop(ImplementationDefinition& implementation);
} // namespace RunLoopShared

// For tests.
namespace CmdLineRunLoopTesting
{
// Makes the loop-started signal (default: a sticky condition variable); null fails EnterLoop with OutOfMemoryError.
using AllocSignalFn = ConditionVariableImpl* (*)();
extern std::atomic<AllocSignalFn> allocLoopStartedSignal;
// The state word (0 none, 1 being made, 2 made, 3 shut down).
[[nodiscard]] Int32 GetState();
// How many times the shared objects were made since the last reset.
[[nodiscard]] Int GetMakeCount();
// The owner objects (not counted; null when not made), in the order exit-loop, activation-change, run-loop-message.
[[nodiscard]] void* GetOwner(Int index);
[[nodiscard]] Bool IsExitRequested();
[[nodiscard]] Bool IsRunning();
[[nodiscard]] Int64 GetNestingCount();
[[nodiscard]] Float64 GetWaitInterval();
// Back to the state of a fresh process: cleans up (on the main thread), then clears the shut-down state, the exit
// request, the wait interval, the display and the execution delegate.
void Reset();
// Cleans up (on the main thread) and leaves the objects shut down, made or not.
void ShutDown();
} // namespace CmdLineRunLoopTesting

} // namespace zelvo
