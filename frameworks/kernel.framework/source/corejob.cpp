// Job objects: the counting and the last release of a JobRef, DestroyJob, the text forms, the two "JobDummy"
// jobs, and the operations on one job that involve threads: starting it on a thread of its own, enqueueing,
// waiting, observers, keys and exclusive resources.
#include "zelvo/corejob.h"

#include <cfloat>
#include <cmath>

#include "corejobgroup.h"
#include "corejobqueue.h"
#include "jobsteps.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// Constant initialization puts the three defaults in place before any static constructor runs, so
// a job counted that early already finds them. The single-job group code also calls add and
// release through this table.
constinit JobHooks g_jobHooks{&JobHookDefaults::Add, &JobHookDefaults::Release, &JobHookDefaults::State};

void JobHookDefaults::Add(void* block)
{
    AddReference(block);
}

void JobHookDefaults::Release(void* block)
{
    // Any release but the last ends here.
    if (!ReleaseReference(block))
        return;
    JobInterfacePart* job = JobInterfacePart::FromBlock(block);
    // This has to come before the destruction below. A job whose state names a group is not
    // destroyed by its own count: ReleaseGroupJob drops a group reference for a single-job group
    // and only prints a warning for any other group.
    if (CoreJobGroup* group = GetJobGroupOf(job))
    {
        ReleaseGroupJob(job, group);
        return;
    }
    // An observer of the block may take it over: then the job lives on.
    if (HasWeakReferenceMark(block) && !WeakRefServices::ClearAllWeakReferences(block))
        return;
    DestroyJob(JobInterfacePart::FromBlock(block));
}

void* JobHookDefaults::State(const void* block)
{
    return JobInterfacePart::FromBlock(const_cast<void*>(block))->state.load(std::memory_order_acquire);
}

ErrorObject* NoOpJobFunction(void*, void*)
{
    // The marker stands for "cancelled" and is recognised by comparing pointers.
    // CoreJobGroup::AddError, for one, ignores it instead of collecting it as an error.
    return JOB_CANCELLED_MARKER;
}

void DestroyJob(JobInterfacePart* job)
{
    // Read before destruct, because the pointer lies inside the job that is about to end. The
    // state itself is released last, after the job's memory has gone.
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    // The address to free is the one destruct answers, not the job pointer, which points at the
    // interface part within the block.
    void* memory = job->jumpTable->destruct(job->GetBlock());
    HookFree(memory);
    if (state)
        ReleaseCoreJobState(state);
}

namespace
{

String InterfaceText(const Char* kind, const void* pointer, const void* state)
{
    // The longest text fits: "ThreadInterface" gives 15 + 1 + 18 + 16 + 18 + 1 = 69 characters,
    // plus the terminator.
    Char text[96];
    // The two pointers as PointerToString writes them: "0x" and 16 upper-case digits.
    sprintf_safe(text, sizeof(text), "%s 0x%016llX (CoreJobState: 0x%016llX)", kind,
                 static_cast<unsigned long long>(UIntPtr(pointer)), static_cast<unsigned long long>(UIntPtr(state)));
    return StringFromCString(text);
}

} // namespace

String JobToString(const JobRef& job)
{
    if (!job)
        return StringFromCString("nullptr");
    // Prints the address of the interface part, not of the block. ReleaseGroupJob's warning prints
    // the same address, so the two texts can be matched.
    return InterfaceText("JobInterface", JobInterfacePart::FromBlock(job.Get()), job.GetState());
}

String ThreadObjectToString(const JobInterfacePart* thread)
{
    if (!thread)
        return StringFromCString("nullptr");
    return InterfaceText("ThreadInterface", thread, thread->state.load(std::memory_order_acquire));
}

// ---- the dummy jobs ----

namespace
{

// Nothing to destruct: the block goes back as it is, and DestroyJob hands it to HookFree, the
// counterpart of the HookAlloc in MakeDummy.
void* DummyDestruct(void* block)
{
    return block;
}
ErrorObject* DummyInvoke(void*, void*)
{
    return nullptr;
}
const void* DummyGetInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? static_cast<const void*>("JobDummy") : nullptr;
}
// GetJobKey takes this null as the final answer, so a dummy never gets a group, main-thread or
// jump-table key.
const void* DummyGetKey(const void*, const void*, const void*, const void*)
{
    return nullptr;
}

constexpr JobInterface DUMMY_INTERFACE{&DummyDestruct, &DummyInvoke, &DummyGetInfo, &DummyGetKey};

// Both are null until MakeDummyJobs has run and again once FreeDummyJobs has taken them out.
std::atomic<JobBlockHead*> g_noJobMarker{nullptr};
std::atomic<JobBlockHead*> g_waitingForWorkDummy{nullptr};

JobBlockHead* MakeDummy()
{
    auto* head = static_cast<JobBlockHead*>(HookAlloc(Int(sizeof(JobBlockHead)), true, nullptr));
    if (!head)
        return nullptr;
    head->destructionTable = nullptr;
    head->part.jumpTable = &DUMMY_INTERFACE;
    // The memory is raw, so the atomic is constructed in place before EnsureJobState uses it.
    new (&head->part.state) std::atomic<CoreJobState*>(nullptr);
    // This is the reference that FreeDummyJobs later adopts and drops.
    AddReference(head);
    // Without a state the dummy still marks what it marks; a later EnsureJobState may give it one.
    (void)EnsureJobState(&head->part);
    return head;
}

} // namespace

Bool MakeDummyJobs()
{
    JobBlockHead* noJob = MakeDummy();
    JobBlockHead* waiting = MakeDummy();
    if (!noJob || !waiting)
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
    // Stored even when the other allocation failed, so that FreeDummyJobs can still release the
    // one that was made. The caller learns of the failure from the false result.
    g_noJobMarker.store(noJob, std::memory_order_release);
    g_waitingForWorkDummy.store(waiting, std::memory_order_release);
    return noJob && waiting;
}

void FreeDummyJobs()
{
    // The exchange takes the pointers out first: the getters answer null from here on, and a
    // second call finds nothing to release.
    JobBlockHead* dummies[] = {g_noJobMarker.exchange(nullptr, std::memory_order_acq_rel),
                               g_waitingForWorkDummy.exchange(nullptr, std::memory_order_acq_rel)};
    // After FreeCoreJobPool their records are gone with the pool's blocks.
    if (PrivateGetCoreJobPoolBlockCount() == 0)
    {
        // Must precede the Reset below. The last release looks for a group through the state and
        // DestroyJob releases the state; with a null pointer both steps leave the vanished record
        // alone.
        for (JobBlockHead* dummy : dummies)
            if (dummy)
                dummy->part.state.store(nullptr, std::memory_order_release);
    }
    for (JobBlockHead* dummy : dummies)
        if (dummy)
            JobRef::Adopt(dummy).Reset();
}

// Adds no reference: the pointer holds only until FreeDummyJobs, and callers must expect null.
JobInterfacePart* GetNoJobMarker()
{
    JobBlockHead* head = g_noJobMarker.load(std::memory_order_acquire);
    return head ? &head->part : nullptr;
}

JobInterfacePart* GetWaitingForWorkDummy()
{
    JobBlockHead* head = g_waitingForWorkDummy.load(std::memory_order_acquire);
    return head ? &head->part : nullptr;
}

// ---- starting, enqueueing and waiting ----

Result<void> StartJobThread(JobInterfacePart* job, Int16 priority)
{
    CoreJobState* state = EnsureJobState(job);
    if (!state)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (IsJobRunning(state) || IsJobFinished(state))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "The thread has already been started.");
    // A job of a group runs in its group's partition and is counted there, so it cannot also get a
    // thread of its own.
    if (state->group.load(std::memory_order_acquire))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "You tried to start a job which is part of a group.");
    CoreThread* caller = GetCurrentCoreThread();
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), caller->defaultQueue, 0, CORETHREAD_STANDALONE, priority, 0);
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Set before the start, so that the new thread has it from its first wait: WaitForJob and
    // CoreJobGroup::Wait then block instead of registering as a helping waiter.
    record->nonWorker.store(1, std::memory_order_release);
    Bool started = StartJobOnOwnThread(record, caller, job, priority);
    // The running thread holds the record; a start that failed has finished the job unrun.
    ReleaseCoreThreadRef(&record);
    if (!started)
        return CreateJobError(ZELVO_SOURCE_LOCATION, "Thread start failed.");
    return OK;
}

void EnqueueJobOnCoreQueue(JobInterfacePart* job, CoreJobQueue* queue, CoreThread* thread)
{
    CoreJobQueue::Enqueue(queue, thread, job, -1);
}

namespace
{

void WakeWaitingThread(void* data, void*)
{
    WakeCoreThread(static_cast<CoreThread*>(data));
}

// The form RegisterListWaiter and AddObserverOrRun expect: they call it with the list's lock held.
Bool IsStateFinished(const void* data)
{
    return IsJobFinished(static_cast<const CoreJobState*>(data));
}

} // namespace

// Registers thread to be woken when the list is notified. SLOT means the list names the thread
// itself, ENTRY that a wake job was added and handed out in observer; both must be undone with
// UnregisterListWaiter. FINISHED and FAILED leave nothing registered. The loop makes at most two
// passes: the first may find that a wake job is needed, the second places it.
WaiterRegistration RegisterListWaiter(ObserverList* list, Bool (*finished)(const void* data), const void* data,
                                      CoreThread* thread, Bool viaObserver, void** observer)
{
    void* made = nullptr;
    for (;;)
    {
        list->lock.Lock();
        // Asked again on each pass, since the end may have come while the lock was open to make
        // the wake job.
        if (finished(data))
        {
            list->lock.Unlock();
            if (made)
                JobRef::Adopt(made).Reset();
            return WaiterRegistration::FINISHED;
        }
        // The list has room for one thread. A thread already named there is accepted again without
        // a second reference; any other one, or a caller that asks for viaObserver, needs a wake
        // job.
        if (!viaObserver && (!list->thread || list->thread == thread))
        {
            if (!list->thread)
                SetCoreThreadRef(&list->thread, thread);
            list->lock.Unlock();
            // Left over from the first pass if the slot became free in the meantime.
            if (made)
                JobRef::Adopt(made).Reset();
            return WaiterRegistration::SLOT;
        }
        if (made)
        {
            // On success the reference from making the job passes to the caller through observer,
            // and UnregisterListWaiter drops it. On failure it is dropped here.
            Bool added = list->AddLocked(made, nullptr);
            list->lock.Unlock();
            if (!added)
            {
                JobRef::Adopt(made).Reset();
                return WaiterRegistration::FAILED;
            }
            *observer = made;
            return WaiterRegistration::ENTRY;
        }
        // The lock is not held across the allocation, which is why everything is checked anew
        // afterwards.
        list->lock.Unlock();
        made = WrapFunctionAsJob(&WakeWaitingThread, thread, true);
        if (!made)
            return WaiterRegistration::FAILED;
    }
}

void UnregisterListWaiter(ObserverList* list, CoreThread* thread, void* observer)
{
    if (observer)
    {
        (void)list->Remove(observer);
        JobRef::Adopt(observer).Reset();
        return;
    }
    CoreThread* stale = nullptr;
    list->lock.Lock();
    // Only a slot that still names this thread is cleared. The reference is moved out under the
    // lock and dropped after it.
    if (list->thread == thread)
        stale = std::exchange(list->thread, nullptr);
    list->lock.Unlock();
    if (stale)
        ReleaseCoreThreadRef(&stale);
}

// Answers true once the job is finished, false for a timeout, an aborted wait or a refused caller.
// The cases that need no wait come first; then a thread without a record, a non-worker or a
// WAIT_BLOCKING caller blocks, and a worker registers in the finished list and helps while it
// waits. If that registration fails, it blocks as well.
Bool WaitForJob(CoreJobState* state, JobInterfacePart* job, Float64 timeout, UInt32 waitFlags)
{
    // A thread without a record stands for itself only: the shared dummy record never helps nor holds its marks.
    CoreThread* thread = PeekCurrentCoreThread();
    if (thread == GetDummyCoreThread(0) || thread == GetDummyCoreThread(1))
        thread = nullptr;
    // A partition waits for its group.
    if (CoreJobGroup* group = state->group.load(std::memory_order_acquire))
        return CoreJobGroup::Wait(group, timeout, waitFlags);
    if (IsJobFinished(state))
        return true;
    // Cancelled before it ran, so it never will: finished here, exactly once (a runner that takes it later only
    // drops its entry).
    signed char cancelled = JOB_CANCELLED_BEFORE_RUN;
    // Only one thread can win this exchange, so the result and the condition are set once. If the
    // job is in any other run state, nothing changes and the wait goes on.
    if (state->runState.compare_exchange_strong(cancelled, JOB_FINISHED_UNRUN, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
    {
        // Stored before the condition is set, so that a woken waiter finds the result in place.
        SetJobResult(state, job, JOB_CANCELLED_MARKER);
        state->finished.Set();
        return true;
    }
    JobInterfacePart* current = thread ? thread->currentJob.load(std::memory_order_acquire) : nullptr;
    JobInterfacePart* abortJob = (waitFlags & WAIT_ABORT_ON_CANCEL) ? current : nullptr;
    auto blockingWait = [&] { return state->finished.Wait(thread, timeout, abortJob); };
    // The waiter's own child, which it may run itself rather than wait for someone to take it.
    JobInterfacePart* child = thread && !(waitFlags & (WAIT_BLOCKING | WAIT_WAKE_OBSERVER)) &&
                                      state->owner.load(std::memory_order_acquire) == thread
                                  ? job
                                  : nullptr;
    if (!thread || (waitFlags & WAIT_BLOCKING) || thread->nonWorker.load(std::memory_order_acquire))
    {
        // With WAIT_BLOCKING child is null, so this serves non-worker threads waiting for a job
        // they own. The job may have run and still not be finished, hence the second check.
        if (child && RunWaitedJob(thread, state, child) && IsJobFinished(state))
            return true;
        return blockingWait();
    }
    void* observer = nullptr;
    WaiterRegistration registration;
    if (state->owner.load(std::memory_order_acquire) == thread)
        registration = RegisterListWaiter(&state->finishedObservers, &IsStateFinished, state, thread, false, &observer);
    else if (waitFlags & WAIT_WAKE_OBSERVER)
    {
        // Goes in as a wake job even when the list's slot is free, so the slot stays available to
        // another waiter.
        registration = RegisterListWaiter(&state->finishedObservers, &IsStateFinished, state, thread, true, &observer);
        if (registration == WaiterRegistration::FAILED)
            return blockingWait();
    }
    else
    {
        // A worker that does not own the job may wait only if the job's options allow any waiter.
        // Otherwise the call returns false at once, without waiting.
        if (!(GetJobOptions(job) & JOB_OPTION_ANY_WAITER))
        {
            OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Only the enqueuing job is allowed to wait.", __LINE__,
                       __FILE__);
            return false;
        }
        registration = RegisterListWaiter(&state->finishedObservers, &IsStateFinished, state, thread, false, &observer);
    }
    if (registration == WaiterRegistration::FINISHED)
        return true;
    if (registration == WaiterRegistration::FAILED)
        return blockingWait();
    Bool finished = state->finished.WaitHelping(thread, timeout, (waitFlags & WAIT_ABORT_ON_CANCEL) != 0, child);
    // Done whatever the wait answered: after a timeout or an abort the list must not keep naming
    // this thread.
    UnregisterListWaiter(&state->finishedObservers, thread, observer);
    return finished;
}

// ---- observers ----

namespace
{

// Runs an entry made for the moment (the job already finished or was cancelled) and lets it go.
void RunEntryNow(JobInterfacePart* observer, CoreJobQueue* queue)
{
    ObserverEntry entry;
    MakeObserverEntry(&entry, observer->GetBlock(), queue);
    RunObserverEntry(entry, nullptr);
}

// The refusals both observer kinds share: a timer job is not observed, an observer enqueued is not registered.
Result<CoreJobState*> CheckObserver(CoreJobState* state, JobInterfacePart* observer, const Char* timerText,
                                    const Char* onceText)
{
    if (state->jobFlags & TIMER_JOB)
        return CreateJobError(ZELVO_SOURCE_LOCATION, timerText);
    CoreJobState* observerState = EnsureJobState(observer);
    if (!observerState)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // A set owner is taken as the sign that the observer has already been enqueued.
    if (observerState->owner.load(std::memory_order_acquire))
        return CreateJobError(ZELVO_SOURCE_LOCATION, onceText);
    return observerState;
}

} // namespace

Bool AddObserverOrRun(ObserverList* list, Bool (*ended)(const void* data), const void* data, JobInterfacePart* observer,
                      CoreJobQueue* queue)
{
    // The question and the append share one lock. For a group, FinishNotify sets ended under the
    // same lock before it notifies, so an observer is either in the list by then or sees the end
    // and runs here; it cannot be missed. It runs after the unlock, so it may use the list itself.
    // False means only that the entry could not be added.
    list->lock.Lock();
    Bool done = ended(data);
    Bool added = done || list->AddLocked(observer->GetBlock(), queue);
    list->lock.Unlock();
    if (done)
        RunEntryNow(observer, queue);
    return added;
}

Result<void> AddFinishedObserver(CoreJobState* state, JobInterfacePart* job, JobInterfacePart* observer,
                                 CoreJobQueue* queue)
{
    Result<CoreJobState*> checked =
        CheckObserver(state, observer, "AddFinishedObserver: You cannot observe a timer job",
                      "AddFinishedObserver: An observer job can only be registered once.");
    if (!checked)
        return checked.GetError();
    CoreJobState* observerState = checked.GetValue();
    if (GetJobOptions(observer) & JOB_OPTION_ANY_WAITER)
    {
        // The observer keeps a counted reference to the job it observes. It is stored before the
        // registration, which may run the observer at once; a predecessor it replaces is released.
        void* held = JobRef::Share(job->GetBlock()).Disconnect();
        if (void* old = observerState->predecessor.exchange(held, std::memory_order_acq_rel))
            JobRef::Adopt(old).Reset();
    }
    if (!AddObserverOrRun(&state->finishedObservers, &IsStateFinished, state, observer, queue))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<void> AddCancelledObserver(CoreJobState* state, JobInterfacePart* observer, CoreJobQueue* queue)
{
    Result<CoreJobState*> checked =
        CheckObserver(state, observer, "AddCancelledObserver: You cannot observe a timer job",
                      "AddCancelledObserver: An observer job can only be registered once.");
    if (!checked)
        return checked.GetError();
    // A negative run state means cancelled: the observer runs now and no list is made for it.
    if (state->runState.load(std::memory_order_acquire) < 0)
    {
        RunEntryNow(observer, queue);
        return OK;
    }
    ObserverList* list = state->cancelledObservers.load(std::memory_order_acquire);
    if (!list)
    {
        void* memory = HookAlloc(Int(sizeof(ObserverList)), false, nullptr);
        if (!memory)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        auto* made = new (memory) ObserverList();
        made->counter.store(1, std::memory_order_relaxed);
        // This flag empties the list with its notification, which the repeated NotifyAll below
        // relies on.
        made->flags = ObserverList::CLEAR_AFTER_NOTIFY;
        // Two threads may both make the first list. The loser's failed exchange loads the winner's
        // pointer into list, so it destroys its own and adds to the shared one.
        if (state->cancelledObservers.compare_exchange_strong(list, made, std::memory_order_acq_rel,
                                                              std::memory_order_acquire))
            list = made;
        else
        {
            made->~ObserverList();
            HookFree(made);
        }
    }
    if (!list->Add(observer->GetBlock(), queue))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Cancelled while the entry went in: the cancel may have notified before it; a second notification finds
    // the list empty.
    if (state->runState.load(std::memory_order_acquire) < 0)
        list->NotifyAll();
    return OK;
}

Result<void> RemoveCancelledObserver(CoreJobState* state, JobInterfacePart* observer)
{
    Bool cancelled = state->runState.load(std::memory_order_acquire) < 0;
    if (ObserverList* list = state->cancelledObservers.load(std::memory_order_acquire))
    {
        if (list->Remove(observer->GetBlock()))
            return OK;
        // A missing entry is no error after a cancellation, whose notification clears the list,
        // nor for a job that has no owner yet.
        if (cancelled || !state->owner.load(std::memory_order_acquire))
            return OK;
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION,
                                       "Observer removed even though observable is not cancelled");
    }
    // No list exists when the job was cancelled before the observer was added, because
    // AddCancelledObserver then ran it directly.
    if (cancelled)
        return OK;
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "No observers were added");
}

// ---- keys, groups, exclusive resources ----

const void* GetJobKey(JobInterfacePart* job)
{
    // The first rule that applies decides: the job's own getKey, even if it answers null, then a
    // group of several jobs, then the main thread, then the jump table. The third depends on the
    // calling thread, so one job can have different keys on the main thread and on a worker.
    if (job->jumpTable->getKey)
        return job->jumpTable->getKey(job->GetBlock(), nullptr, nullptr, nullptr);
    if (CoreJobState* state = job->state.load(std::memory_order_acquire))
    {
        CoreJobGroup* group = state->group.load(std::memory_order_acquire);
        // A single-job group is passed over, so its job gets the same key as a job without a
        // group.
        if (group && !(state->jobFlags & SINGLE_JOB_GROUP))
            return group;
    }
    if (IsMainThread())
        return reinterpret_cast<const void*>(UIntPtr(2));
    return job->jumpTable;
}

CoreJobGroup* GetJobGroupOf(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    return state ? state->group.load(std::memory_order_acquire) : nullptr;
}

const void* GetJobExclusiveResource(JobInterfacePart* job)
{
    // EnqueueGroup copied the resource from the enqueuing thread; a job without a group has none.
    CoreJobGroup* group = GetJobGroupOf(job);
    return group ? group->exclusiveResource.load(std::memory_order_acquire) : nullptr;
}

// EnqueueGroup makes this the function of each partition when the group has an exclusive resource.
// It stands in for the plain invoke and marks the thread for as long as the job runs.
ErrorObject* RunWithExclusiveResource(void* block, void* argument)
{
    JobInterfacePart* job = JobInterfacePart::FromBlock(block);
    const void* resource = GetJobExclusiveResource(job);
    CoreThread* thread = GetCurrentCoreThread();
    // The previous value is kept because runs can nest: if a job under A runs one under B here,
    // the thread shows B during the inner job and A again after it. The tracker's copy is changed
    // and restored along with it.
    const void* saved = thread->exclusiveResource.exchange(resource, std::memory_order_acq_rel);
    thread->context.tracker.exclusiveResource.store(resource, std::memory_order_release);
    ErrorObject* result = job->jumpTable->invoke(block, argument);
    thread->exclusiveResource.store(saved, std::memory_order_release);
    thread->context.tracker.exclusiveResource.store(saved, std::memory_order_release);
    return result;
}

Bool JobCancelledByStopRequest(const CoreThread* thread, const JobInterfacePart* job)
{
    UChar stop = thread->stopRequest.load(std::memory_order_acquire);
    if (stop == CORETHREAD_STOP_NONE)
        return false;
    // CORETHREAD_STOP spares jobs with JOB_OPTION_NO_AUTO_CANCEL; any other stop request cancels
    // those too.
    return stop != CORETHREAD_STOP || !(GetJobOptions(job) & JOB_OPTION_NO_AUTO_CANCEL);
}

Bool IsMainThread()
{
    CoreThread* record = PeekCurrentCoreThread();
    // A thread without a record is judged by the shared dummy record 0, so it counts as the main
    // thread only while that dummy is the main record.
    if (!record)
        record = GetDummyCoreThread(0);
    // The null check keeps two missing records from comparing equal and answering true.
    return record && record == GetMainCoreThread();
}

} // namespace zelvo
