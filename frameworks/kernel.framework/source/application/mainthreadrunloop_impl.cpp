// The main-thread message loop and its timers. See mainthreadrunloop_impl.h for the design.
#include "mainthreadrunloop_impl.h"

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <memory>
#include <new>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "cmdlinerunloop_impl.h"
#include "coretimer.h"
#include "sys_posix/zelvo/posix_mainthread.h"
#include "zelvo/closurejob.h"
#include "zelvo/corejob.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/executionjobs.h"
#include "zelvo/hashmap.h"
#include "zelvo/invokecondition.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/systemerror.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

namespace
{

constexpr SourceLocation LOCATION_MAINTHREAD{"mainthreadrunloop_impl", 1, nullptr};

// At and above this many seconds a time stands for no limit.
constexpr Float64 NO_LIMIT_SECONDS = 1.7976931348623156e305;

MainThreadTrigger g_trigger;
// Guards the event descriptor against its closing while another thread sets it.
Spinlock g_eventLock;

Bool ApplicationFeature(APPLICATIONFEATURE feature)
{
    auto query = g_applicationHooks.getFeature.load(std::memory_order_acquire);
    return query && query(UInt32(feature));
}
std::atomic<RunLoopFeatureQuery> g_featureQuery{&ApplicationFeature};

// ---- Timers

enum : Int32
{
    START_PENDING = 0,
    START_RUNNING = 1,
    START_DONE = 2,
    START_CANCELLED = 3
};

// What a start job and its record share (the job may outlive the record when it was cancelled).
struct StartState
{
    std::atomic<Int32> started{START_PENDING};
};

struct TimerRecord
{
    RunLoopTimerCallback callback = nullptr;
    void* data = nullptr;
    Float64 repeat = 0.0;
    Float64 tolerance = 0.0;
    UInt64 id = 0;
    JobRef startJob;
    // Ours: the first delay (for the start job), the start job's shared word, the calls under way and whether
    // RemoveTimer came during one (the last call then frees the record). Both under the timer lock.
    Float64 delay = 0.0;
    std::shared_ptr<StartState> start;
    Int32 calling = 0;
    Bool removed = false;
};

Spinlock g_timerLock;
HashMap<UInt64, TimerRecord*> g_timers;
std::atomic<Int32> g_reentry{0};
std::atomic<Int> g_liveRecords{0};

void FreeRecord(TimerRecord* record)
{
    delete record;
    g_liveRecords.fetch_sub(1, std::memory_order_relaxed);
}

void PrintSystemError(Int64 code)
{
    OutputError(CreateErrnoError(LOCATION_MAINTHREAD, code));
}

// Ends the message layer's timer on the main thread; a failure is printed.
void KillTimerHere(UInt64 id)
{
    if (!plat::MainThreadMessages::KillTimer(id))
        PrintSystemError(EINVAL);
}

void TimerRoutine(UInt64 id);

// Makes the timer of record (main thread): the result, with the callback called once when a start job failed.
Result<void> CreateTimer(TimerRecord* record, Bool fromStartJob)
{
    static_cast<void>(TimerToleranceMilliseconds(record->tolerance));
    const UInt64 id = plat::MainThreadMessages::SetTimer(0, RunLoopMilliseconds(record->delay), &TimerRoutine);
    if (id == 0)
    {
        if (fromStartJob)
        {
            g_timerLock.Lock();
            ++record->calling;
            g_timerLock.Unlock();
            record->callback(record->data);
            g_timerLock.Lock();
            --record->calling;
            const Bool release = record->removed && record->calling == 0;
            g_timerLock.Unlock();
            if (release)
                FreeRecord(record);
        }
        return CreateErrnoError(LOCATION_MAINTHREAD, ENOMEM);
    }
    g_timerLock.Lock();
    Bool created = false;
    auto* entry = g_timers.InsertEntry(id, created);
    if (entry)
    {
        entry->_value = record;
        record->id = id;
    }
    g_timerLock.Unlock();
    if (!entry)
    {
        KillTimerHere(id);
        return CreateOutOfMemoryError(LOCATION_MAINTHREAD);
    }
    return OK;
}

void TimerRoutine(UInt64 id)
{
    // A callback that runs a nested loop gets no further calls until it returns.
    if (g_reentry.fetch_add(1, std::memory_order_acq_rel) > 0)
    {
        g_reentry.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    g_timerLock.Lock();
    TimerRecord** found = g_timers.FindValue(id);
    if (!found)
    {
        g_timerLock.Unlock();
        g_reentry.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    TimerRecord* record = *found;
    const RunLoopTimerCallback callback = record->callback;
    void* const data = record->data;
    const Bool oneShot = record->repeat == 0.0;
    if (oneShot)
    {
        // Removed before its callback.
        record->id = 0;
        static_cast<void>(g_timers.Erase(id));
    }
    ++record->calling;
    g_timerLock.Unlock();
    if (oneShot)
        KillTimerHere(id);
    callback(data);
    g_timerLock.Lock();
    --record->calling;
    const Bool release = record->removed && record->calling == 0;
    if (!record->removed && record->repeat > 0.0 && record->id == id)
    {
        // From the first period on the timer runs at its repeat interval.
        if (plat::MainThreadMessages::SetTimer(id, RunLoopMilliseconds(record->repeat), &TimerRoutine) != 0)
            record->repeat = -1.0;
    }
    g_timerLock.Unlock();
    if (release)
        FreeRecord(record);
    g_reentry.fetch_sub(1, std::memory_order_acq_rel);
}

Result<void> RunStartJob(TimerRecord* record, const std::shared_ptr<StartState>& state)
{
    Int32 expected = START_PENDING;
    if (!state->started.compare_exchange_strong(expected, START_RUNNING, std::memory_order_acq_rel))
        return OK;
    Result<void> created = CreateTimer(record, true);
    state->started.store(START_DONE, std::memory_order_release);
    return created;
}

// Ends a timer of the message layer from another thread: by a small job on the main thread queue, not waited for.
void KillTimerOnMainThread(UInt64 id)
{
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            [id]() -> Result<void>
                                            {
                                                KillTimerHere(id);
                                                return OK;
                                            }),
                                        LOCATION_MAINTHREAD);
    JobQueueImpl* queue = JobQueueInterface::GetMainThreadQueue();
    if (job && queue)
    {
        ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()), queue);
        return;
    }
    // Without a job the message layer's own lock keeps the call safe.
    KillTimerHere(id);
}

// ---- The event

Int64 CurrentThreadId()
{
    return Int64(::syscall(SYS_gettid));
}

void SetEvent()
{
    g_eventLock.Lock();
    const Int event = g_trigger.event.load(std::memory_order_acquire);
    if (event >= 0)
    {
        const UInt64 one = 1;
        ssize_t written;
        do
            written = ::write(int(event), &one, sizeof(one));
        while (written < 0 && errno == EINTR);
    }
    g_eventLock.Unlock();
}

Int CallWake()
{
    MainThreadTrigger::WakeRoutine wake = g_trigger.wake.load(std::memory_order_acquire);
    return wake ? wake() : 0;
}

void CloseEvent()
{
    g_eventLock.Lock();
    const Int event = g_trigger.event.exchange(-1, std::memory_order_acq_rel);
    g_eventLock.Unlock();
    if (event >= 0)
        ::close(int(event));
}

// The loop end off a running loop: exit-loop observers (their errors dropped), cleanup, the event closed.
void EndLoopHere()
{
    static_cast<void>(RunLoopShared::NotifyExitLoop());
    CleanupRunLoop();
    CloseEvent();
}

// ---- Registration

Result<void> StartDefaultRunLoop(ImplementationDefinition& implementation)
{
    Result<void> started = RunLoopShared::StartRunLoop(implementation);
    if (started)
        plat::MainThreadMessages::SetWindowsServed(true);
    return started;
}

void StopDefaultRunLoop(ImplementationDefinition& implementation)
{
    plat::MainThreadMessages::SetWindowsServed(false);
    RunLoopShared::StopRunLoop(implementation);
}

void FreeDefaultRunLoopUnit()
{
    DefaultRunLoopTesting::FreeTimerTable();
    // The loop's posts and timers went through the main thread's layer, which outlives the loop.
    plat::MainThreadMessages::ReleaseEmptyTables();
}

} // namespace

Int32 TimerToleranceMilliseconds(Float64 seconds)
{
    if (seconds < 0.0)
        return 0;
    if (seconds == 0.0)
        return -1;
    if (seconds >= NO_LIMIT_SECONDS)
        return 0;
    const Float64 milliseconds = seconds * 1000.0;
    return milliseconds < 2147483637.0 ? Int32(milliseconds) : 0;
}

Int64 RunLoopMilliseconds(Float64 seconds)
{
    if (!(seconds > 0.0))
        return 0;
    if (seconds >= NO_LIMIT_SECONDS)
        return -1;
    const Float64 milliseconds = seconds * 1000.0;
    return milliseconds < 9.0e18 ? Int64(milliseconds) : INT64_MAX;
}

// ---------------------------------------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------------------------------------

Result<void> DefaultRunLoopImpl::EnterLoopRun()
{
    return EnterLoop(true);
}

Result<void> DefaultRunLoopImpl::EnterLoop(Bool run)
{
    if (run && !IsMainThread())
        return CreateIllegalStateError(LOCATION_MAINTHREAD, "The run loop runs on the main thread only.");
    if (g_trigger.event.load(std::memory_order_acquire) < 0)
    {
        g_trigger.loopThread.store(UInt64(CurrentThreadId()), std::memory_order_release);
        const int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (event < 0)
        {
            Error error;
            CreateSystemError(error, LOCATION_MAINTHREAD, errno);
            return error;
        }
        g_eventLock.Lock();
        g_trigger.event.store(event, std::memory_order_release);
        g_eventLock.Unlock();
        Result<void> started = RunLoopShared::SetLoopStarted();
        if (!started)
            return started;
    }
    if (RunLoopShared::MakeObjects())
    {
        SetEvent();
        static_cast<void>(CallWake());
    }
    RunLoopShared::SetRunning(run);
    if (!run)
        return OK;
    while (Invoke(DBL_MAX))
    {
    }
    RunLoopShared::SetRunning(false);
    Result<void> result = RunLoopShared::NotifyExitLoop();
    CleanupRunLoop();
    CloseEvent();
    return result;
}

void DefaultRunLoopImpl::ExitLoop()
{
    RunLoopShared::WaitForLoopStarted();
    if (!g_featureQuery.load(std::memory_order_acquire)(APPLICATIONFEATURE::LIBRARY))
        static_cast<void>(plat::MainThreadMessages::PostQuitMessage(0));
    CancelExecutionJobs();
    if (RunLoopShared::IsRunning())
        return;
    // Off the main thread the quit waits for the main thread's next loop.
    if (!IsMainThread())
        return;
    EndLoopHere();
}

void DefaultRunLoopImpl::TriggerMainThreadQueue()
{
    static_cast<void>(TriggerMainThreadQueueWithResult());
}

Int DefaultRunLoopImpl::TriggerMainThreadQueueWithResult()
{
    static_cast<void>(RunLoopShared::MakeObjects());
    SetEvent();
    return CallWake();
}

Result<UInt64> DefaultRunLoopImpl::AddTimer(Float64 interval, Float64 delay, Float64 tolerance,
                                            RunLoopTimerCallback callback, void* data)
{
    if (!callback)
        return CreateNullptrError(LOCATION_MAINTHREAD);
    TimerRecord* record = new (std::nothrow) TimerRecord;
    if (!record)
        return CreateOutOfMemoryError(LOCATION_MAINTHREAD);
    g_liveRecords.fetch_add(1, std::memory_order_relaxed);
    record->callback = callback;
    record->data = data;
    // Only a periodic timer runs at its period from the start; a repeat interval of 0 is always one-shot.
    record->repeat = interval > 0.0 && interval == delay ? -1.0 : interval;
    record->tolerance = tolerance;
    record->delay = delay;
    const UInt64 handle = UInt64(reinterpret_cast<UIntPtr>(record));
    if (IsMainThread())
    {
        Result<void> created = CreateTimer(record, false);
        if (!created)
        {
            RemoveTimer(handle);
            return created.GetError();
        }
        return handle;
    }
    record->start = std::shared_ptr<StartState>(new (std::nothrow) StartState);
    JobQueueImpl* queue = JobQueueInterface::GetMainThreadQueue();
    Result<JobRef> job =
        record->start && queue
            ? MakeClosureJob(ClosureJob::Closure([record, state = record->start]() -> Result<void>
                                                 { return RunStartJob(record, state); }),
                             LOCATION_MAINTHREAD)
            : Result<JobRef>(CreateOutOfMemoryError(LOCATION_MAINTHREAD));
    if (!job)
    {
        record->start.reset();
        RemoveTimer(handle);
        return job.GetError();
    }
    record->startJob = std::move(job.GetValue());
    ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(record->startJob.Get()), queue);
    return handle;
}

void DefaultRunLoopImpl::RemoveTimer(UInt64 timer)
{
    if (timer == 0)
        return;
    TimerRecord* record = reinterpret_cast<TimerRecord*>(UIntPtr(timer));
    if (record->start)
    {
        Int32 expected = START_PENDING;
        if (!record->start->started.compare_exchange_strong(expected, START_CANCELLED, std::memory_order_acq_rel) &&
            !IsMainThread())
        {
            // The start job has begun on the main thread: it ends soon.
            while (record->start->started.load(std::memory_order_acquire) == START_RUNNING)
                std::this_thread::yield();
        }
    }
    g_timerLock.Lock();
    record->removed = true;
    const UInt64 id = record->id;
    if (id != 0)
    {
        record->id = 0;
        static_cast<void>(g_timers.Erase(id));
    }
    const Bool release = record->calling == 0;
    g_timerLock.Unlock();
    if (id != 0)
    {
        if (IsMainThread())
            KillTimerHere(id);
        else
            KillTimerOnMainThread(id);
    }
    if (release)
        FreeRecord(record);
}

void* DefaultRunLoopImpl::PrivateGetMainThreadQueueTrigger()
{
    static_cast<void>(RunLoopShared::MakeObjects());
    return &g_trigger;
}

Bool DefaultRunLoopImpl::Invoke(Float64 seconds)
{
    const Bool limited = seconds < NO_LIMIT_SECONDS;
    const Float64 end = limited ? GetHighResolutionTime() + seconds : 0.0;
    for (;;)
    {
        Int64 wait = RunLoopMilliseconds(RunLoopShared::GetWaitInterval());
        if (limited)
        {
            const Float64 left = end - GetHighResolutionTime();
            if (left <= 0.0)
                return true;
            // Never past the limit (rounded up, so that the wait does not turn into a busy loop).
            const Int64 leftMs = Int64(left * 1000.0) + 1;
            if (wait < 0 || leftMs < wait)
                wait = leftMs;
        }
        // Before EnterLoop made the event, the queue is served at every wait.
        const Int event = g_trigger.event.load(std::memory_order_acquire);
        const plat::WAIT_RESULT waited = plat::MainThreadMessages::Wait(event, wait);
        if (waited == plat::WAIT_RESULT::EVENT || (waited == plat::WAIT_RESULT::TIMEOUT && event < 0))
            RunLoopShared::RunBatch();
        else if (waited == plat::WAIT_RESULT::INPUT)
        {
            plat::Message message;
            while (plat::MainThreadMessages::PeekMessage(message))
            {
                if (message.message == plat::MESSAGE_QUIT)
                    return false;
                if (RunLoopShared::NotifyRunLoopMessage(&message))
                    continue;
                static_cast<void>(plat::MainThreadMessages::DispatchMessage(message));
                RunLoopShared::RunBatch();
            }
        }
        else if (waited == plat::WAIT_RESULT::FAILED && seconds > 0.0)
        {
            // A failing wait must not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        static_cast<void>(RunLoopShared::NotifyRunLoopMessage(nullptr));
        // A waiter's condition ends the time early: what it waited for set the trigger once it held.
        if (InvokeConditionHolds())
            return true;
    }
}

void SetRunLoopFeatureQuery(RunLoopFeatureQuery query)
{
    g_featureQuery.store(query ? query : &ApplicationFeature, std::memory_order_release);
}

#define ZELVO_DETAIL_FILL_RUNLOOP_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &CmdLineRunLoopImpl::NAME;
void FillDefaultRunLoopTable(RunLoopInterface::MTable& table)
{
    // The shared slots first, then this loop's own.
    ZELVO_RUNLOOP_METHODS(ZELVO_DETAIL_FILL_RUNLOOP_SLOT)
    table.EnterLoopRun = &DefaultRunLoopImpl::EnterLoopRun;
    table.EnterLoop = &DefaultRunLoopImpl::EnterLoop;
    table.ExitLoop = &DefaultRunLoopImpl::ExitLoop;
    table.TriggerMainThreadQueue = &DefaultRunLoopImpl::TriggerMainThreadQueue;
    table.AddTimer = &DefaultRunLoopImpl::AddTimer;
    table.RemoveTimer = &DefaultRunLoopImpl::RemoveTimer;
    table.PrivateGetMainThreadQueueTrigger = &DefaultRunLoopImpl::PrivateGetMainThreadQueueTrigger;
    table.Invoke = &DefaultRunLoopImpl::Invoke;
}
#undef ZELVO_DETAIL_FILL_RUNLOOP_SLOT

// ---------------------------------------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------------------------------------


Int DefaultRunLoopTesting::GetLiveTimerRecords()
{
    return g_liveRecords.load(std::memory_order_relaxed);
}

Int DefaultRunLoopTesting::GetTimerTableCount()
{
    g_timerLock.Lock();
    const Int count = g_timers.GetCount();
    g_timerLock.Unlock();
    return count;
}

void DefaultRunLoopTesting::FreeTimerTable()
{
    g_timerLock.Lock();
    for (auto& entry : g_timers)
    {
        TimerRecord* record = entry._value;
        static_cast<void>(plat::MainThreadMessages::KillTimer(entry._key));
        record->id = 0;
        if (record->calling == 0)
            FreeRecord(record);
        else
            record->removed = true;
    }
    g_timers.Reset();
    g_timerLock.Unlock();
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_IMPLEMENTATION_REGISTER(g_defaultRunLoopImplementation, RunLoopInterface, FillDefaultRunLoopTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_defaultRunLoopImplementation._implementationName = DEFAULT_RUNLOOP_IMPLEMENTATION_NAME;
                         g_defaultRunLoopImplementation._init = &StartDefaultRunLoop;
                         g_defaultRunLoopImplementation._stop = &StopDefaultRunLoop)

namespace
{
// The unit's free handler (the timer table) under its record name.
constinit InitializationRecord g_defaultRunLoopInitialization{};
} // namespace

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {".ApplicationImplDependency"})

ZELVO_DETAIL_STATIC_INIT(::zelvo::InitInitializationRecord(::zelvo::g_defaultRunLoopInitialization,
                                                           "win_mainthreadrunloop_impl.h", nullptr,
                                                           &::zelvo::FreeDefaultRunLoopUnit,
                                                           ::zelvoFileRegistration.unit))
