// Timer objects: one counted TimerData per start, driven by a core timer or by the run loop's own timers, the tick
// that enqueues (or calls) the job, the finish of one-shot timers, stopping, and the data type of zelvo::TimerRef.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <new>

#include "coretimer.h"
#include "zelvo/atomicref.h"
#include "zelvo/closurejob.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/threadservices.h"
#include "zelvo/timer.h"

namespace zelvo
{

// One start of a timer. The core timer's callback receives the handle's address, which is the record's.
struct TimerData
{
    CoreTimer coreTimer;
    // The queue the job runs on (counted when it is an object); null for the threadless queue.
    JobQueueImpl* queue = nullptr;
    // Whether the queue runs its jobs at once on the enqueuing thread, and whether it is the main thread queue.
    Bool threadless = false;
    Bool mainQueue = false;
    // The job block (counted) while the timer is armed. Whoever exchanges it out stops the timer.
    std::atomic<void*> job{nullptr};
    // Set by exchange when a one-shot timer fired or was stopped.
    std::atomic<UChar> finished{0};
    std::atomic<UChar> onRunLoop{0};
    Float64 period = 0.0;
    std::atomic<UInt64> runLoopTimerId{0};
    // The timer object (counted) while armed; for a one-shot timer whoever takes it also drops the reference the
    // job's finish hook holds on this record.
    std::atomic<TimerImpl*> timer{nullptr};
    // Taken around every exchange of timer and every count taken on what it holds: a tick or the shutdown's stop
    // that counts the timer must not meet a drop that frees it between the load and the count.
    Spinlock timerLock;
    // The links of the armed list (under its lock), which holds a reference while the record is in it.
    TimerData* armedPrevious = nullptr;
    TimerData* armedNext = nullptr;
    Bool armedListed = false;
};

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{"timer_impl", line, nullptr};
}

constexpr Id STARTED_ID = Id::FromLiteral("ObservableTimerStarted");
constexpr Id FINISHED_ID = Id::FromLiteral("ObservableTimerFinished");
constexpr Id OVERLOAD_ID = Id::FromLiteral("ObservableTimerOverload");

// The longest overload threshold: a tick that takes this long holds up every other timer of the timer thread.
constexpr Float64 MAX_OVERLOAD_THRESHOLD = 0.015;

void DestroyData(TimerData* record);

void ReleaseData(TimerData* record)
{
    if (record && ReleaseReference(record))
        DestroyData(record);
}

// The release function of the timer's record slot.
void ReleaseDataBlock(void* block)
{
    ReleaseData(static_cast<TimerData*>(block));
}

// The current record (a new reference), or null.
TimerData* LoadData(TimerImpl* timer)
{
    return static_cast<TimerData*>(PrivateLoadLockedRef(timer->data));
}

// The record's reference to the timer object, taken out (null when another took it first).
TimerImpl* TakeTimer(TimerData* record)
{
    record->timerLock.LockUntracked();
    TimerImpl* timer = record->timer.exchange(nullptr, std::memory_order_acq_rel);
    record->timerLock.UnlockUntracked();
    return timer;
}

// A reference of the caller's own to the timer object the record holds, or null.
TimerRef ShareTimer(TimerData* record)
{
    record->timerLock.LockUntracked();
    TimerRef held = TimerRef::Share(record->timer.load(std::memory_order_acquire));
    record->timerLock.UnlockUntracked();
    return held;
}

void DropTimer(TimerData* record)
{
    if (TimerImpl* timer = TakeTimer(record))
        TimerInterface::Free(timer);
}

void DropQueue(TimerData* record)
{
    if (JobQueueImpl* queue = std::exchange(record->queue, nullptr))
        JobQueueInterface::Free(queue);
}

void DestroyData(TimerData* record)
{
    DropTimer(record);
    CoreTimerRelease(record->coreTimer);
    DropQueue(record);
    if (void* job = record->job.exchange(nullptr, std::memory_order_acq_rel))
        JobRef::Adopt(job).Reset();
    record->~TimerData();
    HookFree(record);
}

Result<void> NotifySlot(LockedRefSlot& slot, const void* argument)
{
    void* block = PrivateLoadLockedRef(slot);
    if (!block)
        return OK;
    ObservableRef observable = ObservableRef::Adopt(static_cast<ObservableRecord*>(block));
    return observable.Notify(argument);
}

ObservableRef GetObservable(TimerImpl* timer, LockedRefSlot TimerImpl::*member, const Id& name, Bool create)
{
    if (!timer)
        return ObservableRef();
    return GetLazyObservable(timer->*member, timer->owner, name, create);
}

JobInterfacePart* PartOf(void* jobBlock)
{
    return JobInterfacePart::FromBlock(jobBlock);
}

// A one-shot timer disarmed before its job finished: the hook that would have completed the stop must not fire
// for a record it no longer holds.
void ClearFinishHook(TimerData* record, CoreJobState* state)
{
    if (!state)
        return;
    state->finishedObservers.lock.Lock();
    if (state->finishedObservers.callbackData == record)
    {
        state->finishedObservers.callback = nullptr;
        state->finishedObservers.callbackData = nullptr;
    }
    state->finishedObservers.lock.Unlock();
}

// The run loop's timer held the record with a reference of its own; once the run loop let go of the timer it is
// dropped where the run loop calls its timers, on the main thread. A call under way there holds the record
// itself (Tick), and a drop handed to the main thread queue runs after it, or inside it and before its end.
void ReleaseRunLoopHold(TimerData* record)
{
    if (IsMainThread())
    {
        ReleaseData(record);
        return;
    }
    JobQueueImpl* queue = JobQueueInterface::GetMainThreadQueue();
    Result<JobRef> job = queue ? MakeClosureJob(ClosureJob::Closure(
                                                    [record]() -> Result<void>
                                                    {
                                                        ReleaseData(record);
                                                        return OK;
                                                    }),
                                                Here(__LINE__))
                               : Result<JobRef>(CreateOutOfMemoryError(Here(__LINE__)));
    // Without a job the record stays held: a call of the run loop may still be under way.
    if (job)
        ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()), queue);
}

// Every armed record, so that the shutdown can stop the timers that would otherwise hold themselves for ever
// (and fire on while what their jobs use goes).
constinit Spinlock g_armedLock{};
constinit TimerData* g_armedHead = nullptr;

void ListArmed(TimerData* record)
{
    AddReference(record);
    g_armedLock.Lock();
    record->armedPrevious = nullptr;
    record->armedNext = g_armedHead;
    if (g_armedHead)
        g_armedHead->armedPrevious = record;
    g_armedHead = record;
    record->armedListed = true;
    g_armedLock.Unlock();
}

// Unlinks the record; whether it was listed (the list's reference is then the caller's).
Bool UnlinkArmedLocked(TimerData* record)
{
    if (!record->armedListed)
        return false;
    if (record->armedPrevious)
        record->armedPrevious->armedNext = record->armedNext;
    else
        g_armedHead = record->armedNext;
    if (record->armedNext)
        record->armedNext->armedPrevious = record->armedPrevious;
    record->armedPrevious = nullptr;
    record->armedNext = nullptr;
    record->armedListed = false;
    return true;
}

// The caller holds a reference of its own: the list's is never the last here.
void UnlistArmed(TimerData* record)
{
    g_armedLock.Lock();
    const Bool listed = UnlinkArmedLocked(record);
    g_armedLock.Unlock();
    if (listed)
        (void)ReleaseReference(record);
}

// Whether an armed timer was stopped.
Bool StopData(TimerData* record, Bool wait)
{
    void* jobBlock = record->job.exchange(nullptr, std::memory_order_acq_rel);
    if (!jobBlock)
        return false;
    UnlistArmed(record);
    JobRef job = JobRef::Adopt(jobBlock);
    JobInterfacePart* part = PartOf(jobBlock);
    CoreJobState* state = part->state.load(std::memory_order_acquire);
    if (record->onRunLoop.load(std::memory_order_acquire))
    {
        if (UInt64 id = record->runLoopTimerId.exchange(0, std::memory_order_acq_rel))
        {
            g_runLoopHooks.removeTimer.load(std::memory_order_acquire)(id);
            ReleaseRunLoopHold(record);
        }
    }
    else
    {
        // Waits for a tick under way, unless this is that tick's thread.
        CoreTimerRelease(record->coreTimer);
        // A threadless job ran inside the tick just waited for; the main thread cannot wait for its own queue.
        if (state && !record->threadless && !(record->mainQueue && IsMainThread()))
        {
            CancelCoreJob(state, true);
            CoreThread* self = PeekCurrentCoreThread();
            if (!self)
                self = GetDummyCoreThread(0);
            // A job that stops its own timer is not waited for.
            if (wait && !(self && self->currentJob.load(std::memory_order_acquire) == part))
                (void)WaitForJob(state, part, DBL_MAX, WAIT_WAKE_OBSERVER);
        }
    }
    if (record->period != 0.0)
        DropTimer(record);
    else if (!record->finished.exchange(1, std::memory_order_acq_rel))
    {
        // Stopped before its tick: the stop completes the finish itself.
        ClearFinishHook(record, state);
        if (TimerImpl* timer = TakeTimer(record))
        {
            TimerInterface::Free(timer);
            ReleaseData(record);
        }
    }
    // Last: the record's reference may be the job's last, and the job's own state goes with it.
    job.Reset();
    return true;
}

// The finish hook of a one-shot timer's job, and the end of a one-shot run-loop tick.
void FinishOneShot(void* data)
{
    auto* record = static_cast<TimerData*>(data);
    if (!record->finished.load(std::memory_order_acquire))
        return;
    TimerImpl* timer = TakeTimer(record);
    if (!timer)
        return;
    // This record, not whatever the timer holds now: a timer started anew after a stop keeps running.
    if (StopData(record, false))
        (void)NotifySlot(timer->finishedObservable, nullptr);
    TimerInterface::Free(timer);
    ReleaseData(record);
}

void ReportOverload(TimerImpl* timer, Float64 measured, Float64 threshold)
{
    TimerOverload overload{{measured}, {threshold}};
    (void)NotifySlot(timer->overloadObservable, &overload);
}

Float64 OverloadThreshold(Float64 period)
{
    return std::min(period * 0.5, MAX_OVERLOAD_THRESHOLD);
}

void RunLoopTick(TimerData* record, TimerImpl* timer, void* jobBlock)
{
    JobInterfacePart* part = PartOf(jobBlock);
    Float64 before = GetHighResolutionTime();
    ErrorObject* result = part->jumpTable->invoke(jobBlock, nullptr);
    if (result && result != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(result);
    if (record->period == 0.0)
    {
        record->finished.store(1, std::memory_order_release);
        FinishOneShot(record);
        return;
    }
    Float64 measured = GetHighResolutionTime() - before;
    Float64 threshold = OverloadThreshold(record->period);
    if (measured >= threshold)
        ReportOverload(timer, measured, threshold);
}

void CoreTick(TimerData* record, TimerImpl* timer, void* jobBlock)
{
    JobInterfacePart* part = PartOf(jobBlock);
    CoreJobState* state = part->state.load(std::memory_order_acquire);
    if (state && IsJobRunning(state))
    {
        // Never enqueued twice.
        ReportOverload(timer, 0.0, 0.0);
        return;
    }
    Bool borrowed = PeekCurrentCoreThread() == nullptr;
    if (borrowed)
        SetCurrentCoreThread(GetDummyCoreThread(1));
    Bool oneShot = record->period == 0.0;
    Float64 before = record->threadless ? GetHighResolutionTime() : 0.0;
    // A stop that set the flag first has finished the timer already.
    if (!oneShot || !record->finished.exchange(1, std::memory_order_acq_rel))
    {
        if (state)
            ResetCoreJobState(state);
        EnqueueJobOnCoreQueue(part, ResolveCoreJobQueue(record->queue), PeekCurrentCoreThread());
    }
    Float64 measured = 0.0;
    Float64 threshold = MAX_OVERLOAD_THRESHOLD;
    if (!oneShot && record->threadless)
    {
        measured = GetHighResolutionTime() - before;
        threshold = OverloadThreshold(record->period);
    }
    if (borrowed)
        SetCurrentCoreThread(nullptr);
    if (measured >= threshold)
        ReportOverload(timer, measured, threshold);
}

void Tick(void* handle)
{
    auto* record = static_cast<TimerData*>(handle);
    // A run-loop call holds the record until it returns: its job may stop the timer, which drops the run loop's
    // hold.
    struct Held
    {
        TimerData* record;
        ~Held() { ReleaseData(record); }
    };
    const Bool onRunLoop = record->onRunLoop.load(std::memory_order_acquire) != 0;
    if (onRunLoop)
        AddReference(record);
    Held hold{onRunLoop ? record : nullptr};
    void* jobBlock = record->job.load(std::memory_order_acquire);
    if (!jobBlock)
        return;
    // The tick's own hold: the job may stop the timer (and drop the record's reference) while it runs.
    TimerRef held = ShareTimer(record);
    if (!held)
        return;
    TimerImpl* timer = held.Get();
    if (onRunLoop)
        RunLoopTick(record, timer, jobBlock);
    else
        CoreTick(record, timer, jobBlock);
}

void CancelTimer(TimerImpl* timer, Bool wait)
{
    if (!timer)
        return;
    TimerData* record = LoadData(timer);
    if (!record)
        return;
    if (StopData(record, wait))
        (void)NotifySlot(timer->finishedObservable, nullptr);
    ReleaseData(record);
}

// The job's own state record, marked as a timer's. A record a timer gave the job before is reset and kept: the
// worker that finished the job's last run may still be inside its finish notification, so it is never freed
// here. A record of the pool goes back to the pool (its memory stays).
Result<CoreJobState*> GiveOwnState(JobInterfacePart* job)
{
    CoreJobState* previous = job->state.load(std::memory_order_acquire);
    if (previous && IsJobRunning(previous))
        return CreateIllegalStateError(Here(__LINE__), "The job is still running.");
    constexpr UChar OWN_TIMER_STATE = TIMER_JOB | OWN_ALLOCATION;
    if (previous && (previous->jobFlags & OWN_TIMER_STATE) == OWN_TIMER_STATE)
    {
        ResetCoreJobState(previous);
        return previous;
    }
    void* memory = HookAlloc(Int(sizeof(CoreJobState)), false, nullptr);
    if (!memory)
        return CreateOutOfMemoryError(Here(__LINE__));
    auto* state = new (memory) CoreJobState();
    state->jobFlags = OWN_TIMER_STATE;
    if (job->state.compare_exchange_strong(previous, state, std::memory_order_acq_rel, std::memory_order_acquire))
    {
        if (previous)
            ReleaseCoreJobState(previous);
        return state;
    }
    // Another thread gave the job a state meanwhile: the job is in use elsewhere.
    ReleaseCoreJobState(state);
    return CreateIllegalStateError(Here(__LINE__), "The job is still running.");
}

// Undoes step by step what the arming stored.
void Disarm(TimerData* record, CoreJobState* state, Bool oneShot)
{
    UnlistArmed(record);
    if (oneShot)
    {
        ClearFinishHook(record, state);
        ReleaseData(record);
    }
    DropQueue(record);
    DropTimer(record);
    if (void* job = record->job.exchange(nullptr, std::memory_order_acq_rel))
        JobRef::Adopt(job).Reset();
}

} // namespace

void TimerImpl::Free(TimerImpl* timer)
{
    if (!timer || !ReleaseReference(timer))
        return;
    PrivateResetLazyObservable(timer->startedObservable);
    PrivateResetLazyObservable(timer->finishedObservable);
    PrivateResetLazyObservable(timer->overloadObservable);
    PrivateAtomicRefStore(timer->data, nullptr, ReleaseDataBlock);
    timer->~TimerImpl();
    HookFree(timer);
}

Result<TimerImpl*> TimerImpl::Alloc()
{
    void* memory = HookAlloc(Int(sizeof(TimerImpl)), true, nullptr);
    if (!memory)
        return CreateOutOfMemoryError(Here(__LINE__));
    auto* timer = new (memory) TimerImpl();
    // Without the class (the object system not running) the observables have no owner; an owner that could not
    // be made (out of memory) fails the timer, which is answered whole or not at all.
    Result<ObjectRef> owner = CreateObserverObject();
    if (owner)
        timer->owner = std::move(owner.GetValue());
    else if (GetErrorKind(owner.GetError()) != CORE_ERROR::UNRESOLVED)
    {
        timer->~TimerImpl();
        HookFree(timer);
        return owner.GetError();
    }
    SetReferenceCountWord(timer, REFERENCE_ONE);
    return timer;
}

void TimerImpl::CancelAndWait(TimerImpl* timer)
{
    CancelTimer(timer, true);
}

void TimerImpl::Cancel(TimerImpl* timer)
{
    CancelTimer(timer, false);
}

ObservableRef TimerImpl::ObservableTimerStarted(TimerImpl* timer, Bool create)
{
    return GetObservable(timer, &TimerImpl::startedObservable, STARTED_ID, create);
}

ObservableRef TimerImpl::ObservableTimerFinished(TimerImpl* timer, Bool create)
{
    return GetObservable(timer, &TimerImpl::finishedObservable, FINISHED_ID, create);
}

ObservableRef TimerImpl::ObservableTimerOverload(TimerImpl* timer, Bool create)
{
    return GetObservable(timer, &TimerImpl::overloadObservable, OVERLOAD_ID, create);
}

void TimerImpl::PrivateDisableAllTimers()
{
    CoreTimerDisableAll();
    // Every armed timer stops as a cancel would stop it (waiting for a run under way), and lets go of itself.
    for (;;)
    {
        g_armedLock.Lock();
        TimerData* record = g_armedHead;
        if (record)
            (void)UnlinkArmedLocked(record);
        g_armedLock.Unlock();
        if (!record)
            break;
        TimerRef timer = ShareTimer(record);
        if (StopData(record, true) && timer)
            (void)NotifySlot(timer.Get()->finishedObservable, nullptr);
        ReleaseData(record);
    }
}

TimeValue TimeValue::GetCurrent()
{
    return TimeValue{System::GetCustomTimer()};
}

namespace
{
// Serializes the starts of timers (see Start).
constinit Spinlock g_startLock{};
} // namespace

Result<void> TimerImpl::Start(TimerImpl* timer, TimeValue interval, TimeValue delay, TimeValue tolerance,
                              JobInterfacePart* job, JobQueueImpl* queue)
{
    if (!timer || !job)
        return CreateNullptrError(Here(__LINE__));
    JobQueueImpl* target = queue == JOBQUEUE_CURRENT ? JobQueue::GetDestinationQueue() : queue;
    // From the check that the timer is idle to the store of the armed record, one start at a time: two threads
    // starting one idle timer would both arm it, and the record the second store replaced would fire on with
    // nobody able to stop it.
    g_startLock.Lock();
    if (TimerData* current = LoadData(timer))
    {
        Bool armed = current->job.load(std::memory_order_acquire) != nullptr;
        ReleaseData(current);
        if (armed)
        {
            g_startLock.Unlock();
            return CreateIllegalStateError(Here(__LINE__), "Timer is already running.");
        }
    }
    Result<CoreJobState*> owned = GiveOwnState(job);
    if (!owned)
    {
        g_startLock.Unlock();
        return owned.GetError();
    }
    CoreJobState* state = owned.GetValue();

    void* memory = HookAlloc(Int(sizeof(TimerData)), true, nullptr);
    if (!memory)
    {
        PrivateAtomicRefStore(timer->data, nullptr, ReleaseDataBlock);
        g_startLock.Unlock();
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    auto* record = new (memory) TimerData();
    // One reference held through this call; the store adds the slot's own.
    SetReferenceCountWord(record, REFERENCE_ONE);
    record->queue = JobQueueRef::Share(target).Disconnect();
    record->threadless = ResolveCoreJobQueue(target) == GetThreadlessCoreQueue();
    record->mainQueue = target != JOBQUEUE_NONE && target == JobQueue::GetMainThreadQueue();
    record->period = interval._value;
    record->job.store(JobRef::Share(job->GetBlock()).Disconnect(), std::memory_order_release);
    record->timer.store(TimerRef::Share(timer).Disconnect(), std::memory_order_release);
    record->onRunLoop.store(record->mainQueue ? 1 : 0, std::memory_order_release);
    ListArmed(record);
    PrivateAtomicRefStore(timer->data, record, ReleaseDataBlock);
    g_startLock.Unlock();

    Bool oneShot = interval._value == 0.0;
    if (oneShot)
    {
        AddReference(record);
        state->finishedObservers.lock.Lock();
        state->finishedObservers.callback = &FinishOneShot;
        state->finishedObservers.callbackData = record;
        state->finishedObservers.lock.Unlock();
    }

    Result<void> armed = OK;
    if (record->onRunLoop.load(std::memory_order_acquire))
    {
        // The run loop's timer holds the record until the stop takes the timer back (ReleaseRunLoopHold).
        AddReference(record);
        Result<UInt64> id = g_runLoopHooks.addTimer.load(std::memory_order_acquire)(interval._value, delay._value,
                                                                                    tolerance._value, &Tick, record);
        if (!id || id.GetValue() == 0)
            (void)ReleaseReference(record); // this call's reference is still held: never the last
        if (!id)
            armed = id.GetError();
        else if (id.GetValue() == 0)
            record->onRunLoop.store(0, std::memory_order_release); // a loop without timers of its own
        else
            record->runLoopTimerId.store(id.GetValue(), std::memory_order_release);
    }
    if (armed && !record->onRunLoop.load(std::memory_order_acquire))
        armed = CoreTimerStart(record->coreTimer, interval._value, delay._value, tolerance._value, &Tick);
    if (!armed)
    {
        Disarm(record, state, oneShot);
        ReleaseData(record);
        CancelAndWait(timer);
        return armed;
    }
    ReleaseData(record);
    return NotifySlot(timer->startedObservable, nullptr);
}

Bool PrivateTimerDataHoldsTimer(TimerImpl* timer)
{
    TimerData* record = timer ? LoadData(timer) : nullptr;
    if (!record)
        return false;
    Bool holds = record->timer.load(std::memory_order_acquire) != nullptr;
    ReleaseData(record);
    return holds;
}

UInt64 PrivateTimerRunLoopId(TimerImpl* timer)
{
    TimerData* record = timer ? LoadData(timer) : nullptr;
    if (!record)
        return 0;
    UInt64 id = record->runLoopTimerId.load(std::memory_order_acquire);
    ReleaseData(record);
    return id;
}

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::TimerRef
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND TIMER_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_timerType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), TIMER_TYPE_NAME, &g_kernelModule};

void ReleaseTimerInstance(const DataTypeImpl*, const void* instance)
{
    TimerInterface::Free(static_cast<TimerImpl*>(const_cast<void*>(instance)));
}

String TimerToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return IdAtAddressToString(TimerInterface::_record._id, value);
}

Result<void*> NewTimerInstance(const DataTypeImpl*)
{
    Result<TimerImpl*> made = TimerInterface::Alloc();
    if (!made)
        return made.GetError();
    return static_cast<void*>(made.GetValue());
}

constexpr HandleTypeOperations TIMER_TYPE_OPERATIONS{&ReleaseTimerInstance,      &TimerToString,
                                                     &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
                                                     &UndefinedHandleHashCode,   &UndefinedHandleUniqueHashCode,
                                                     &UndefinedHandleDescribeIO, &NewTimerInstance};

Result<void> MakeTimerType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second, TIMER_VALUEKIND,
                              TIMER_TYPE_OPERATIONS);
}

void DestructTimerType()
{
    DataTypeImpl::DestructStatic(g_timerType.Get());
}

Result<void> StartTimers(ImplementationDefinition&)
{
    return OK;
}

void StopTimers(ImplementationDefinition&) {}

// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitTimerUnit()
{
    if (g_timerType.Get()._valueKind != TIMER_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_timerType.Get(), false);
}

} // namespace

const DataTypeImpl* TimerType()
{
    return &g_timerType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(TimerInterface, "net.zelvo.interface.timer", ZELVO_TIMER_METHODS, TimerImpl);

#define ZELVO_DETAIL_FILL_TIMER_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &TimerImpl::NAME;
void FillTimerMethodTable(TimerInterface::MTable& table)
{
    ZELVO_TIMER_METHODS(ZELVO_DETAIL_FILL_TIMER_SLOT)
}
#undef ZELVO_DETAIL_FILL_TIMER_SLOT

constinit ImplementationDefinition g_timerImplementation{};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_timerDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_timerImplementation, TimerInterface::_record, ::zelvoFileRegistration.unit, __FILE__, 0);
    g_timerImplementation._implementationName = TIMER_IMPLEMENTATION_NAME;
    g_timerImplementation._filler = &detail::FillMethodTable<TimerInterface, &FillTimerMethodTable>;
    g_timerImplementation._init = &StartTimers; g_timerImplementation._stop = &StopTimers;
    g_timerImplementation._makeDataType = &MakeTimerType; g_timerImplementation._staticDataType = &g_timerType.Get())

static AtBinaryExit g_destructTimerType{&DestructTimerType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitTimerUnit, nullptr,
                      {zelvo::g_timerDataTypeRegistry, "zelvo/registrybase.h"})
