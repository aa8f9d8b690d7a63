// The command-line run loop and the run loops' shared state; the binding of the kernel's RunLoopHooks to the bound
// loop. See cmdlinerunloop_impl.h for the design.
#include "cmdlinerunloop_impl.h"

#include <cfloat>
#include <chrono>
#include <thread>
#include <utility>

#include "coretimer.h"
#include "zelvo/atomicref.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/invokecondition.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constexpr SourceLocation LOCATION_RUNLOOP{"cmdlinerunloop_impl", 1, nullptr};

constexpr Int32 STATE_NONE = 0;
constexpr Int32 STATE_MAKING = 1;
constexpr Int32 STATE_MADE = 2;
constexpr Int32 STATE_SHUT_DOWN = 3;

constexpr Float64 DEFAULT_WAIT_INTERVAL = 0.1;

// An observable of the shared state: its slot and the slot of its owner.
struct SharedObservable
{
    LockedRefSlot slot{0};
    std::atomic<void*> owner{nullptr};
};

enum : Int
{
    EXIT_LOOP = 0,
    ACTIVATION_CHANGE = 1,
    RUNLOOP_MESSAGE = 2,
    OBSERVABLE_COUNT = 3
};

struct SharedState
{
    std::atomic<Int32> state{STATE_NONE};
    // Callers that may store an observable while the objects are made; the cleanup waits until none is left.
    std::atomic<Int> creating{0};
    Int makeCount = 0;
    LockedRefSlot trigger{0};
    LockedRefSlot loopStarted{0};
    std::atomic<Float64> waitInterval{DEFAULT_WAIT_INTERVAL};
    std::atomic<Bool> running{false};
    std::atomic<Bool> exitRequested{false};
    // Main thread only.
    Int64 nesting = 0;
    RunLoopExecutionDelegate executionDelegate;
    Spinlock displayLock;
    RunLoopDisplay display;
    SharedObservable observables[OBSERVABLE_COUNT];
};

// The observables in the order of the cleanup, with their names and combiners.
struct ObservableKind
{
    Id name;
    OBSERVABLE_COMBINER combiner;
};
constexpr ObservableKind OBSERVABLE_KINDS[OBSERVABLE_COUNT] = {
    {OBSERVABLE_EXIT_LOOP_NAME, OBSERVABLE_COMBINER::AGGREGATE_ERRORS},
    {OBSERVABLE_ACTIVATION_CHANGE_NAME, OBSERVABLE_COMBINER::AGGREGATE_ERRORS},
    {OBSERVABLE_RUNLOOP_MESSAGE_NAME, OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE},
};

SharedState g_shared;

void ReleaseConditionVariableBlock(void* block)
{
    ConditionVariableReferences::Release(static_cast<ConditionVariableImpl*>(block));
}

// A reference of the caller's to the object in a condition-variable slot, or null.
ConditionVariableRef LoadConditionVariable(LockedRefSlot& slot)
{
    return ConditionVariableRef::Adopt(static_cast<ConditionVariableImpl*>(PrivateLoadLockedRef(slot)));
}

// Empties a condition-variable slot; the slot's reference goes after the swap.
void ReleaseConditionVariableSlot(LockedRefSlot& slot)
{
    if (slot.load(std::memory_order_acquire) != 0)
        PrivateAtomicRefStore(slot, nullptr, &ReleaseConditionVariableBlock);
}

ConditionVariableImpl* AllocDefaultSignal()
{
    return ConditionVariable::Alloc(LOCATION_RUNLOOP);
}

// The main thread's record is the calling thread's (what ThreadServices' thread type 0 tells, without the interface,
// which may be unbound while the object system starts or stops).
Bool IsOnMainThread()
{
    return IsMainThread();
}

// The observable in its slot, made now when create asks and the objects are made (not once they were shut down).
// makeObjects: the shared objects are made first when needed; withoutOwner: made also when its owner cannot be made
// yet (a caller that needs the observable now), otherwise left for a later request.
ObservableRef GetSharedObservable(Int index, Bool create, Bool makeObjects, Bool withoutOwner = true);

// Makes the shared objects unless they exist or were shut down: true when they exist afterwards. Concurrent first
// callers wait for the one that makes them.
Bool MakeSharedObjects()
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_shared.state};
    Bool waited = false;
    for (;;)
    {
        Int32 state = g_shared.state.load(std::memory_order_acquire);
        if (state == STATE_MADE || state == STATE_SHUT_DOWN)
        {
            if (waited)
                PrivateReportSpinWaitEnd(wait);
            return state == STATE_MADE;
        }
        if (state == STATE_NONE &&
            g_shared.state.compare_exchange_weak(state, STATE_MAKING, std::memory_order_acq_rel))
            break;
        waited = true;
        PrivateSpinBackoff(&wait);
    }
    if (waited)
        PrivateReportSpinWaitEnd(wait);
    // The owners are made when their class exists; otherwise on the first request of their observable.
    for (SharedObservable& observable : g_shared.observables)
        static_cast<void>(GetOrCreateObserverOwner(observable.owner));
    ConditionVariableImpl* trigger = ConditionVariable::AllocWithAutoClear(LOCATION_RUNLOOP, true);
    if (!trigger)
    {
        g_shared.state.store(STATE_NONE, std::memory_order_release);
        return false;
    }
    PrivateAtomicRefStore(g_shared.trigger, trigger, &ReleaseConditionVariableBlock);
    ReleaseConditionVariableBlock(trigger);
    ++g_shared.makeCount;
    g_shared.state.store(STATE_MADE, std::memory_order_release);
    static_cast<void>(GetSharedObservable(EXIT_LOOP, true, false, false));
    return true;
}

ObservableRef GetSharedObservable(Int index, Bool create, Bool makeObjects, Bool withoutOwner)
{
    SharedObservable& shared = g_shared.observables[index];
    if (!create)
        return ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(shared.slot)));
    if (makeObjects && !MakeSharedObjects())
        return ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(shared.slot)));
    g_shared.creating.fetch_add(1, std::memory_order_seq_cst);
    ObservableRef observable;
    if (g_shared.state.load(std::memory_order_seq_cst) == STATE_MADE)
    {
        ObjectRef owner = GetOrCreateObserverOwner(shared.owner);
        if (owner || withoutOwner)
            observable = GetLazyObservable(shared.slot, owner, OBSERVABLE_KINDS[index].name, true,
                                           OBSERVABLE_KINDS[index].combiner);
        if (index == EXIT_LOOP && observable)
            observable.SetInverseNotification(true);
    }
    g_shared.creating.fetch_sub(1, std::memory_order_seq_cst);
    return observable;
}

void SetTrigger()
{
    if (ConditionVariableRef trigger = LoadConditionVariable(g_shared.trigger))
        static_cast<void>(ConditionVariable::Set(trigger.Get()));
}

// Waits on the trigger for up to seconds: true when it was set. Without a trigger (the objects could not be made,
// or were shut down) it sleeps a short while and answers true, so that the queue is still served.
Bool WaitForTrigger(Float64 seconds)
{
    if (ConditionVariableRef trigger = LoadConditionVariable(g_shared.trigger))
        return ConditionVariable::Wait(trigger.Get(), TimeValue{seconds}, CONDITIONVARIABLE_WAIT_BLOCKING);
    if (seconds > 0.0)
        std::this_thread::sleep_for(std::chrono::duration<Float64>(seconds < 0.01 ? seconds : 0.01));
    return true;
}

void RunBatch()
{
    ++g_shared.nesting;
    if (JobQueueImpl* queue = JobQueueInterface::GetMainThreadQueue())
        JobQueueInterface::ExecuteJobs(queue, DBL_MAX);
    if (--g_shared.nesting == 0 && g_shared.executionDelegate)
        g_shared.executionDelegate();
}

void NotifyIdle()
{
    static_cast<void>(RunLoopShared::NotifyRunLoopMessage(nullptr));
}

// The end of a loop: one more idle pass, the exit-loop observers (their combined result), the cleanup.
Result<void> EndLoop()
{
    NotifyIdle();
    Result<void> result = RunLoopShared::NotifyExitLoop();
    CleanupRunLoop();
    return result;
}

// ---- The kernel's hooks, pointed at the bound loop while it is initialized.

void HookTriggerMainThreadQueue(CoreThread*, void*)
{
    RunLoop::TriggerMainThreadQueue();
}

void HookInvoke(Float64 seconds)
{
    static_cast<void>(RunLoop::Invoke(seconds));
}

ObservableRef HookObservableActivationChange()
{
    return RunLoop::ObservableActivationChange(true);
}

Result<UInt64> HookAddTimer(Float64 interval, Float64 delay, Float64 tolerance, RunLoopHooks::TimerCallback callback,
                            void* data)
{
    return RunLoop::AddTimer(interval, delay, tolerance, callback, data);
}

void HookRemoveTimer(UInt64 id)
{
    RunLoop::RemoveTimer(id);
}

ObservableRef HookObservableExitLoop(Bool create)
{
    return RunLoop::ObservableExitLoop(create);
}

void HookExitLoop()
{
    RunLoop::ExitLoop();
}

// The seven hooks of a run loop, stored together.
struct HookSet
{
    RunLoopHooks::TriggerFn trigger;
    RunLoopHooks::InvokeFn invoke;
    RunLoopHooks::ActivationObservableFn activation;
    RunLoopHooks::AddTimerFn addTimer;
    RunLoopHooks::RemoveTimerFn removeTimer;
    RunLoopHooks::ExitLoopObservableFn exitObservable;
    RunLoopHooks::ExitLoopFn exitLoop;
};

constexpr HookSet BOUND_HOOKS{&HookTriggerMainThreadQueue, &HookInvoke,      &HookObservableActivationChange,
                              &HookAddTimer,               &HookRemoveTimer, &HookObservableExitLoop,
                              &HookExitLoop};
constexpr HookSet DEFAULT_HOOKS{&RunLoopDefaults::TriggerMainThreadQueue, &RunLoopDefaults::Invoke,
                                &RunLoopDefaults::ObservableActivationChange, &RunLoopDefaults::AddTimer,
                                &RunLoopDefaults::RemoveTimer, &RunLoopDefaults::ObservableExitLoop,
                                &RunLoopDefaults::ExitLoop};

void StoreRunLoopHooks(const HookSet& hooks)
{
    g_runLoopHooks.triggerMainThreadQueue.store(hooks.trigger, std::memory_order_release);
    g_runLoopHooks.invoke.store(hooks.invoke, std::memory_order_release);
    g_runLoopHooks.observableActivationChange.store(hooks.activation, std::memory_order_release);
    g_runLoopHooks.addTimer.store(hooks.addTimer, std::memory_order_release);
    g_runLoopHooks.removeTimer.store(hooks.removeTimer, std::memory_order_release);
    g_runLoopHooks.observableExitLoop.store(hooks.exitObservable, std::memory_order_release);
    g_runLoopHooks.exitLoop.store(hooks.exitLoop, std::memory_order_release);
}

void FreeCmdLineRunLoopUnit()
{
    CleanupRunLoop();
}

} // namespace

std::atomic<CmdLineRunLoopTesting::AllocSignalFn> CmdLineRunLoopTesting::allocLoopStartedSignal{&AllocDefaultSignal};

// ---------------------------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------------------------

Result<void> CmdLineRunLoopImpl::EnterLoopRun()
{
    return EnterLoop(true);
}

Result<void> CmdLineRunLoopImpl::EnterLoop(Bool run)
{
    if (run && !IsOnMainThread())
        return CreateIllegalStateError(LOCATION_RUNLOOP, "The run loop runs on the main thread only.");
    Result<void> started = RunLoopShared::SetLoopStarted();
    if (!started)
        return started;
    if (MakeSharedObjects())
        SetTrigger();
    g_shared.running.store(run, std::memory_order_release);
    if (!run)
        return OK;
    while (!g_shared.exitRequested.load(std::memory_order_acquire))
    {
        NotifyIdle();
        if (WaitForTrigger(g_shared.waitInterval.load(std::memory_order_relaxed)))
            RunBatch();
    }
    g_shared.running.store(false, std::memory_order_release);
    return EndLoop();
}

void CmdLineRunLoopImpl::ExitLoop()
{
    g_shared.exitRequested.store(true, std::memory_order_release);
    SetTrigger();
    if (g_shared.running.load(std::memory_order_acquire))
        return;
    // Off the main thread the end waits for the main thread: the next EnterLoop, or the unit's free handler.
    if (!IsOnMainThread())
        return;
    static_cast<void>(EndLoop());
}

void CmdLineRunLoopImpl::TriggerMainThreadQueue()
{
    if (MakeSharedObjects())
        SetTrigger();
}

Result<UInt64> CmdLineRunLoopImpl::AddTimer(Float64, Float64, Float64, RunLoopTimerCallback, void*)
{
    return UInt64(0);
}

void CmdLineRunLoopImpl::RemoveTimer(UInt64) {}

RunLoopDisplay CmdLineRunLoopImpl::GetLinuxDefaultDisplayAndScreen()
{
    g_shared.displayLock.Lock();
    RunLoopDisplay display = g_shared.display;
    g_shared.displayLock.Unlock();
    return display;
}

ObservableRef CmdLineRunLoopImpl::ObservableExitLoop(Bool create)
{
    return GetSharedObservable(EXIT_LOOP, create, true);
}

ObservableRef CmdLineRunLoopImpl::ObservableActivationChange(Bool create)
{
    return GetSharedObservable(ACTIVATION_CHANGE, create, true);
}

ObservableRef CmdLineRunLoopImpl::ObservableRunLoopMessage(Bool create)
{
    return GetSharedObservable(RUNLOOP_MESSAGE, create, true);
}

void* CmdLineRunLoopImpl::PrivateGetMainThreadQueueTrigger()
{
    return nullptr;
}

void CmdLineRunLoopImpl::PrivateSetWaitInterval(Float64 seconds)
{
    g_shared.waitInterval.store(seconds, std::memory_order_relaxed);
}

void CmdLineRunLoopImpl::PrivateSetDefaultDisplayAndScreen(void* display, UInt32 screen)
{
    g_shared.displayLock.Lock();
    g_shared.display = RunLoopDisplay{display, screen};
    g_shared.displayLock.Unlock();
}

Bool CmdLineRunLoopImpl::Invoke(Float64 seconds)
{
    // After an exit request the main thread queue is still served for the time (a caller may be waiting for a
    // main-thread job), but the answer is false.
    const Float64 end = GetHighResolutionTime() + seconds;
    for (;;)
    {
        const Bool exiting = g_shared.exitRequested.load(std::memory_order_acquire);
        if (!exiting)
            NotifyIdle();
        Float64 left = end - GetHighResolutionTime();
        Float64 interval = g_shared.waitInterval.load(std::memory_order_relaxed);
        if (WaitForTrigger(left < interval ? (left > 0.0 ? left : 0.0) : interval))
            RunBatch();
        // A waiter's condition ends the time early: what it waited for set the trigger once it held.
        if (InvokeConditionHolds() || GetHighResolutionTime() >= end)
            break;
    }
    return !g_shared.exitRequested.load(std::memory_order_acquire);
}

void CmdLineRunLoopImpl::SetMainThreadExecutionDelegate(RunLoopExecutionDelegate& delegate)
{
    if (&delegate == &g_shared.executionDelegate)
        return;
    g_shared.executionDelegate = std::move(delegate);
}

void CleanupRunLoop()
{
    if (!IsOnMainThread())
        return;
    if (g_shared.state.load(std::memory_order_acquire) == STATE_MADE)
    {
        RunBatch();
        // No request stores an observable from now on; the ones under way end first.
        g_shared.state.store(STATE_SHUT_DOWN, std::memory_order_seq_cst);
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_shared.creating};
        Bool waited = false;
        while (g_shared.creating.load(std::memory_order_seq_cst) != 0)
        {
            waited = true;
            PrivateSpinBackoff(&wait);
        }
        if (waited)
            PrivateReportSpinWaitEnd(wait);
        for (SharedObservable& observable : g_shared.observables)
        {
            PrivateResetLazyObservable(observable.slot);
            PrivateReleaseObject(observable.owner.exchange(nullptr, std::memory_order_acq_rel));
        }
        ReleaseConditionVariableSlot(g_shared.trigger);
    }
    ReleaseConditionVariableSlot(g_shared.loopStarted);
}

#define ZELVO_DETAIL_FILL_RUNLOOP_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &CmdLineRunLoopImpl::NAME;
void FillCmdLineRunLoopTable(RunLoopInterface::MTable& table){ZELVO_RUNLOOP_METHODS(ZELVO_DETAIL_FILL_RUNLOOP_SLOT)}
#undef ZELVO_DETAIL_FILL_RUNLOOP_SLOT

// ---------------------------------------------------------------------------------------------------------
// The shared state's operations for the other run loop
// ---------------------------------------------------------------------------------------------------------

Bool RunLoopShared::MakeObjects()
{
    return MakeSharedObjects();
}

Result<void> RunLoopShared::SetLoopStarted()
{
    if (g_shared.loopStarted.load(std::memory_order_acquire) == 0)
    {
        ConditionVariableImpl* signal = CmdLineRunLoopTesting::allocLoopStartedSignal.load(std::memory_order_acquire)();
        if (!signal)
            return CreateOutOfMemoryError(LOCATION_RUNLOOP);
        // A caller that stored one first keeps its own.
        static_cast<void>(
            PrivateAtomicRefCompareAndSwap(g_shared.loopStarted, signal, nullptr, &ReleaseConditionVariableBlock));
        ReleaseConditionVariableBlock(signal);
    }
    if (ConditionVariableRef signal = LoadConditionVariable(g_shared.loopStarted))
        static_cast<void>(ConditionVariable::Set(signal.Get()));
    return OK;
}

void RunLoopShared::WaitForLoopStarted()
{
    if (ConditionVariableRef signal = LoadConditionVariable(g_shared.loopStarted))
        static_cast<void>(ConditionVariable::Wait(signal.Get(), TimeValue{DBL_MAX}, CONDITIONVARIABLE_WAIT_BLOCKING));
}

void RunLoopShared::RunBatch()
{
    zelvo::RunBatch();
}

Bool RunLoopShared::NotifyRunLoopMessage(const void* message)
{
    ObservableRef observable = GetSharedObservable(RUNLOOP_MESSAGE, false, false);
    if (!observable)
        return false;
    Result<Bool> claimed = observable.NotifyBool(message);
    return claimed && claimed.GetValue();
}

Result<void> RunLoopShared::NotifyExitLoop()
{
    if (ObservableRef exitLoop = GetSharedObservable(EXIT_LOOP, false, false))
        return exitLoop.Notify(nullptr);
    return OK;
}

Float64 RunLoopShared::GetWaitInterval()
{
    return g_shared.waitInterval.load(std::memory_order_relaxed);
}

void RunLoopShared::SetRunning(Bool running)
{
    g_shared.running.store(running, std::memory_order_release);
}

Bool RunLoopShared::IsRunning()
{
    return g_shared.running.load(std::memory_order_acquire);
}

// The loop is prepared (without looping) and the hooks reach it.
Result<void> RunLoopShared::StartRunLoop(ImplementationDefinition&)
{
    Result<void> prepared = CmdLineRunLoopImpl::EnterLoop(false);
    if (!prepared)
        return prepared;
    StoreRunLoopHooks(BOUND_HOOKS);
    return OK;
}

// What StartRunLoop prepared goes here too: the unit's free does the same once the whole start ran, but a start
// that failed after the implementation was started never reaches the unit's record, so only this stop runs.
void RunLoopShared::StopRunLoop(ImplementationDefinition&)
{
    CleanupRunLoop();
    StoreRunLoopHooks(DEFAULT_HOOKS);
}

// ---------------------------------------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------------------------------------

Int32 CmdLineRunLoopTesting::GetState()
{
    return g_shared.state.load(std::memory_order_acquire);
}

Int CmdLineRunLoopTesting::GetMakeCount()
{
    return g_shared.makeCount;
}

void* CmdLineRunLoopTesting::GetOwner(Int index)
{
    return index >= 0 && index < OBSERVABLE_COUNT ? g_shared.observables[index].owner.load(std::memory_order_acquire)
                                                  : nullptr;
}

Bool CmdLineRunLoopTesting::IsExitRequested()
{
    return g_shared.exitRequested.load(std::memory_order_acquire);
}

Bool CmdLineRunLoopTesting::IsRunning()
{
    return g_shared.running.load(std::memory_order_acquire);
}

Int64 CmdLineRunLoopTesting::GetNestingCount()
{
    return g_shared.nesting;
}

Float64 CmdLineRunLoopTesting::GetWaitInterval()
{
    return g_shared.waitInterval.load(std::memory_order_relaxed);
}

void CmdLineRunLoopTesting::Reset()
{
    CleanupRunLoop();
    g_shared.state.store(STATE_NONE, std::memory_order_release);
    g_shared.makeCount = 0;
    g_shared.exitRequested.store(false, std::memory_order_release);
    g_shared.running.store(false, std::memory_order_release);
    g_shared.waitInterval.store(DEFAULT_WAIT_INTERVAL, std::memory_order_relaxed);
    g_shared.executionDelegate.Destroy();
    CmdLineRunLoopImpl::PrivateSetDefaultDisplayAndScreen(nullptr, 0);
}

void CmdLineRunLoopTesting::ShutDown()
{
    CleanupRunLoop();
    g_shared.state.store(STATE_SHUT_DOWN, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_IMPLEMENTATION_REGISTER(g_cmdLineRunLoopImplementation, RunLoopInterface, FillCmdLineRunLoopTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_cmdLineRunLoopImplementation._implementationName = CMDLINE_RUNLOOP_IMPLEMENTATION_NAME;
                         g_cmdLineRunLoopImplementation._init = &RunLoopShared::StartRunLoop;
                         g_cmdLineRunLoopImplementation._stop = &RunLoopShared::StopRunLoop)

namespace
{
// The unit's free handler under the record name its users depend on.
constinit InitializationRecord g_cmdLineRunLoopInitialization{};
} // namespace

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {".ApplicationImplDependency"})

ZELVO_DETAIL_STATIC_INIT(::zelvo::InitInitializationRecord(::zelvo::g_cmdLineRunLoopInitialization,
                                                           "cmdlinerunloop_impl.h", nullptr,
                                                           &::zelvo::FreeCmdLineRunLoopUnit,
                                                           ::zelvoFileRegistration.unit))
