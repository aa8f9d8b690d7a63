// Job groups: the record, its partition tables and their free list, waiting for a group, cancelling it,
// collecting its errors and destroying it; and group building: creation, the job list, adding jobs, arrays,
// batches and child groups, the enqueue with its partition rule, the finished steps, the release and the early
// finish.
#include "corejobgroup.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>

#include "corejobqueue.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "xpxcqueues.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/threadprofileevents.h"

namespace zelvo
{

namespace
{

// A table that memory does not come back for within this time leaves the group to run on the enqueuing thread.
std::atomic<Float64> g_tableRetrySeconds{1.0};
std::atomic<Int> g_tablesMade{0};

constinit XpxcQueue<PartitionTable*, 256> g_freeTables;

void FreeTable(PartitionTable* table)
{
    for (Int32 i = 0; i < table->capacity; ++i)
    {
        CoreJobState* record = table->records + i;
        // A record's finished condition may have counted past a target it was never given: level the two so
        // that its Free does not wait for Sets that will not come.
        record->finished.done.store(record->finished.count.load(std::memory_order_acquire), std::memory_order_release);
        ReleaseJobStateParts(record);
        record->finished.Free();
        JobWaiters::Free(&record->waiterWord);
        record->finishedObservers.Destroy();
        record->~CoreJobState();
    }
    HookFree(table);
    g_tablesMade.fetch_sub(1, std::memory_order_relaxed);
}

void DrainTables()
{
    PartitionTable* table = nullptr;
    while (g_freeTables.Pop(&table))
        FreeTable(table);
}

void DrainTablesAtExit()
{
    DrainTables();
    g_freeTables.Reset();
}
AtBinaryExit g_freeTablesExit{&DrainTablesAtExit};

// Header, then the condition pointers, then the records on a cache line.
Int TableBytes(Int32 capacity)
{
    Int head = (Int(sizeof(PartitionTable)) + Int(capacity) * Int(sizeof(void*)) + 63) / 64 * 64;
    return head + Int(capacity) * Int(sizeof(CoreJobState)) + 64;
}

PartitionTable* MakeTable(Int32 capacity)
{
    void* memory = HookAlloc(TableBytes(capacity), false, nullptr);
    if (!memory)
        return nullptr;
    auto* table = new (memory) PartitionTable();
    table->capacity = capacity;
    table->conditions = reinterpret_cast<CoreConditionVariable**>(table + 1);
    UIntPtr records = (UIntPtr(table->conditions + capacity) + 63) / 64 * 64;
    table->records = reinterpret_cast<CoreJobState*>(records);
    for (Int32 i = 0; i < capacity; ++i)
    {
        CoreJobState* record = new (table->records + i) CoreJobState();
        record->partitionIndex = Int16(i);
        record->finished.count.store(0, std::memory_order_relaxed);
        record->finished.target.store(1, std::memory_order_relaxed);
        record->finished.observerList.store(nullptr, std::memory_order_relaxed);
        table->conditions[i] = &record->finished;
    }
    g_tablesMade.fetch_add(1, std::memory_order_relaxed);
    return table;
}

// A record made ready for a partition of group.
void PreparePartition(CoreJobState* record, CoreJobGroup* group, Int32 index, UChar flags, CoreThread* owner)
{
    record->owner.store(owner, std::memory_order_relaxed);
    record->group.store(group, std::memory_order_relaxed);
    record->partitionIndex = Int16(index);
    record->jobFlags = flags;
    record->runState.store(JOB_IDLE, std::memory_order_relaxed);
    record->function.store(nullptr, std::memory_order_relaxed);
    record->finished.observerList.store(&group->pending, std::memory_order_release);
}

UChar PartitionFlags(const CoreJobGroup* group)
{
    UChar flags = (group->creationFlags & JOBGROUP_THREAD_AFFINITY) ? THREAD_AFFINITY : 0;
    if (group->singleJob)
        flags |= SINGLE_JOB_GROUP;
    return flags;
}

CoreThread* CallingThread()
{
    CoreThread* thread = PeekCurrentCoreThread();
    if (thread == GetDummyCoreThread(0) || thread == GetDummyCoreThread(1))
        return nullptr;
    return thread;
}

// One pending count less (a partition or a child group done); the last runs the pending list's callback.
void CountPendingDown(CoreJobGroup* group)
{
    if (group->pending.counter.fetch_sub(1, std::memory_order_acq_rel) == 1)
        group->pending.NotifyAll();
}

// The finished condition set once, then the finished list's observers and helping waiters notified (after the
// set, so that they see the group finished).
void FinishNotify(CoreJobGroup* group)
{
    if (group->finishSet.exchange(1, std::memory_order_acq_rel) == 0)
        group->finished.Set();
    group->finishedList.lock.Lock();
    group->ended.store(1, std::memory_order_release);
    group->finishedList.lock.Unlock();
    group->finishedList.NotifyAll();
}

// Read under the finished list's lock: an observer entry is appended while this is false.
Bool HasEnded(const void* data)
{
    return static_cast<const CoreJobGroup*>(data)->ended.load(std::memory_order_acquire) != 0;
}

// A helping waiter registers while this is false.
Bool IsGroupFinished(const void* data)
{
    return static_cast<const CoreJobGroup*>(data)->IsFinished();
}

void GroupFinishedStep(void* data)
{
    auto* group = static_cast<CoreJobGroup*>(data);
    FinishNotify(group);
    if (!(group->creationFlags & JOBGROUP_DESTRUCT_JOBS_LAST))
        CoreJobGroup::DestroyJobs(group);
    CoreJobGroup* parent = group->parent.load(std::memory_order_acquire);
    RemoveGroupReference(group);
    if (parent)
        CountPendingDown(parent);
}

void SingleJobFinishedStep(void* data)
{
    auto* group = static_cast<CoreJobGroup*>(data);
    FinishNotify(group);
    // The job reference the enqueue added: its last release releases the group (ReleaseGroupJob).
    JobListEntry entry = group->jobList.first;
    if (group->jobList.length.load(std::memory_order_acquire) > 1)
        entry = group->jobList.storage->Entries()[0];
    if (entry.count == 1 && entry.elements)
        g_jobHooks.release.load(std::memory_order_acquire)(entry.elements);
    RemoveGroupReference(group);
}

// Whether any job of the list asks for its cancellation to be an error.
Bool AnyCancelIsError(const JobList::Snapshot& snapshot)
{
    for (Int32 e = 0; e < snapshot.length; ++e)
    {
        const JobListEntry& entry = snapshot.At(e);
        for (Int64 i = 0; i < entry.JobCount(); ++i)
            if (GetJobOptions(entry.JobAt(i)) & JOB_OPTION_CANCEL_IS_ERROR)
                return true;
    }
    return false;
}

// A group cancelled before it started: "Early job cancellation." once when a job asks for it.
void AddEarlyCancellationError(CoreJobGroup* group)
{
    if (group->earlyEndDone.exchange(1, std::memory_order_acq_rel) != 0)
        return;
    JobList::Snapshot snapshot = group->jobList.Take();
    if (AnyCancelIsError(snapshot))
    {
        Error early = CreateJobError(ZELVO_SOURCE_LOCATION, "Early job cancellation.");
        CoreJobGroup::AddError(group, early.GetObject());
    }
    snapshot.Release();
}

// Copies of the child list, each with a reference of its own (released by the caller).
struct ChildSnapshot
{
    CoreJobGroup* inlineChildren[16];
    CoreJobGroup** children = inlineChildren;
    Int32 count = 0;
    Bool complete = true;

    void Release()
    {
        for (Int32 i = 0; i < count; ++i)
            RemoveGroupReference(children[i]);
        if (children != inlineChildren)
            HookFree(children);
        count = 0;
        children = inlineChildren;
    }
};

void TakeChildren(CoreJobGroup* group, ChildSnapshot* snapshot)
{
    group->childLock.Lock();
    Int32 count = group->childCount;
    if (count > 16)
    {
        auto* made = static_cast<CoreJobGroup**>(HookAlloc(Int(count) * Int(sizeof(void*)), false, nullptr));
        if (made)
            snapshot->children = made;
        else
        {
            count = 16;
            snapshot->complete = false;
        }
    }
    for (Int32 i = 0; i < count; ++i)
    {
        snapshot->children[i] = group->children[i];
        AddGroupReference(group->children[i]);
    }
    snapshot->count = count;
    group->childLock.Unlock();
}

// A group ends without running anything (cancelled before its enqueue): the early error, then the group-finished
// step through its pending count, which its enqueue would have taken.
void EndWithoutRunning(CoreJobGroup* group)
{
    AddEarlyCancellationError(group);
    AddGroupReference(group);
    group->pending.lock.Lock();
    group->pending.callback = &GroupFinishedStep;
    group->pending.callbackData = group;
    group->pending.lock.Unlock();
    CountPendingDown(group);
}

// Runs a job on thread as a nested job would, for a job without a partition (the table could not be had): its
// error goes to the group, its state stays none.
void RunUnpartitionedJob(CoreJobGroup* group, CoreThread* thread, JobInterfacePart* job)
{
    JobInterfacePart* saved = thread ? thread->currentJob.load(std::memory_order_acquire) : nullptr;
    if (thread)
        thread->currentJob.store(job, std::memory_order_release);
    Bool cancelled = group->cancelByte.load(std::memory_order_acquire) < 0;
    ErrorObject* result = cancelled ? JOB_CANCELLED_MARKER : job->jumpTable->invoke(job->GetBlock(), nullptr);
    if (thread)
        thread->currentJob.store(saved, std::memory_order_release);
    if (result == JOB_CANCELLED_MARKER)
    {
        if (GetJobOptions(job) & JOB_OPTION_CANCEL_IS_ERROR)
        {
            Error early = CreateJobError(ZELVO_SOURCE_LOCATION, "Early job cancellation.");
            CoreJobGroup::AddError(group, early.GetObject());
        }
        return;
    }
    if (result)
    {
        CoreJobGroup::AddError(group, result);
        PrivateReleaseErrorReference(result);
    }
}

void EnqueueChildren(ChildSnapshot* children, CoreJobQueue* queue, CoreThread* caller)
{
    for (Int32 i = 0; i < children->count; ++i)
        EnqueueGroup(children->children[i], queue, caller);
    children->Release();
}

Int32 WorkerCount(const CoreJobQueue* queue)
{
    return queue ? queue->threadCount : 0;
}

// The jobs of a batch on the calling thread, in order (a queue without workers).
void RunOnCaller(CoreThread* caller, JobInterfacePart* const* jobs, Int count)
{
    for (Int i = 0; i < count; ++i)
        RunNestedJob(caller, jobs[i], caller->workerIndex);
}

// The partition the calling thread adds jobs to in an enqueued group: its current job's state, or partition 0
// for the enqueuing thread while that is open; null when it has none in this group (other: it runs a job of
// another group's partition).
CoreJobState* CallerPartition(CoreJobGroup* group, CoreThread* thread)
{
    if (!thread)
        return nullptr;
    if (JobInterfacePart* current = thread->currentJob.load(std::memory_order_acquire))
    {
        CoreJobState* state = current->state.load(std::memory_order_acquire);
        if (state && state->group.load(std::memory_order_acquire) == group)
            return state;
    }
    PartitionTable* table = group->partitionTable.load(std::memory_order_acquire);
    if (table && thread == group->enqueuingThread.load(std::memory_order_acquire) &&
        group->openFirstPartition.load(std::memory_order_acquire))
        return table->records;
    return nullptr;
}

Bool IsEnqueued(const CoreJobGroup* group)
{
    return group->enqueuingThread.load(std::memory_order_acquire) != nullptr;
}

// The worker a job added to an enqueued group goes to.
Int64 TargetWorker(CoreJobQueue* queue, CoreThread* thread, Int64 counter, Int placement)
{
    Int32 workers = WorkerCount(queue);
    if (placement != 0)
        return 0;
    if (workers < 1)
        return thread->workerIndex;
    return counter % workers;
}

// Hands a job to a worker of the group's queue (or runs it on the caller without one).
void HandToWorker(CoreJobGroup* group, CoreThread* thread, JobInterfacePart* job, Int64 index)
{
    CoreJobQueue* queue = group->queue.load(std::memory_order_acquire);
    if (WorkerCount(queue) < 1)
    {
        RunNestedJob(thread, job, thread->workerIndex);
        return;
    }
    CoreJobQueue::EnqueueToThread(queue, thread, job, index);
}

// Destructs a job of an entry; the memory it gives back is freed when freeBlock is set.
void DestructJob(JobInterfacePart* job, Bool freeBlock)
{
    void* memory = job->jumpTable->destruct(job->GetBlock());
    if (freeBlock)
        HookFree(memory);
}

// Whether an enqueued group refuses the calling thread's addition (it has no partition there); otherwise
// partition is where the addition goes (null before the enqueue). Decided before a list slot is taken, so that
// the group's end never touches what it refused.
Bool RefusesAddition(CoreJobGroup* group, CoreThread* thread, CoreJobState** partition)
{
    *partition = nullptr;
    if (!IsEnqueued(group))
        return false;
    *partition = CallerPartition(group, thread);
    return *partition == nullptr;
}

const Char* const ADD_JOB_REFUSED = "Once a group has been enqueued only its jobs can add further jobs.";

// Appends the entry of jobs the group takes over; when the group refuses the calling thread's addition or the
// list cannot grow, the jobs are destroyed (destroy) and the error answered. partition: where the jobs go (null
// before the enqueue).
template <typename DESTROY>
Result<void> AppendOwnedJobs(CoreJobGroup* group, CoreThread* thread, const JobListEntry& entry,
                             CoreJobState** partition, DESTROY destroy)
{
    if (RefusesAddition(group, thread, partition))
    {
        destroy();
        return CreateJobError(ZELVO_SOURCE_LOCATION, ADD_JOB_REFUSED);
    }
    if (group->jobList.Append(entry) < 0)
    {
        destroy();
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return OK;
}

// The cancel byte moved to cancelled (0 to -2, a positive one to -1); a negative one stays.
void MarkGroupCancelled(CoreJobGroup* group)
{
    signed char current = group->cancelByte.load(std::memory_order_acquire);
    while (current >= 0)
    {
        signed char cancelled =
            current == GROUP_NOT_STARTED ? GROUP_CANCELLED_BEFORE_START : GROUP_CANCELLED_AFTER_START;
        if (group->cancelByte.compare_exchange_weak(current, cancelled, std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
            return;
    }
}

} // namespace

// ---- the job list ----

Int64 JobList::Snapshot::TotalJobs() const
{
    Int64 total = 0;
    for (Int32 i = 0; i < length; ++i)
        total += At(i).JobCount();
    return total;
}

void JobList::Snapshot::Release()
{
    if (storage)
        (void)ReleaseCountedBlock(storage);
    storage = nullptr;
    length = 0;
}

Int32 JobList::Append(const JobListEntry& entry)
{
    lock.Lock();
    Int32 index = length.load(std::memory_order_relaxed);
    Int32 capacity = storage ? storage->capacity : 0;
    if (index - 1 >= capacity)
    {
        Int32 grown = capacity < 16 ? 16 : Int32((Int64(capacity) * 3 / 2 + 15) / 16 * 16);
        auto* made = static_cast<JobListStorage*>(
            HookAlloc(Int(sizeof(JobListStorage)) + Int(grown) * Int(sizeof(JobListEntry)), false, nullptr));
        if (!made)
        {
            lock.Unlock();
            return -1;
        }
        new (made) JobListStorage();
        made->capacity = grown;
        for (Int32 i = 0; i < index - 1; ++i)
            made->Entries()[i] = storage->Entries()[i];
        SetReferenceCountWord(made, REFERENCE_ONE);
        // A snapshot may still read the old entries: its reference keeps them.
        if (storage)
            (void)ReleaseCountedBlock(storage);
        storage = made;
    }
    storage->Entries()[index - 1] = entry;
    length.store(index + 1, std::memory_order_release);
    lock.Unlock();
    return index;
}

void JobList::Empty(Int32 index)
{
    lock.Lock();
    if (index == 0)
        first.count = 0;
    else if (index < length.load(std::memory_order_relaxed))
        storage->Entries()[index - 1].count = 0;
    lock.Unlock();
}

JobList::Snapshot JobList::Take()
{
    Snapshot snapshot;
    lock.Lock();
    snapshot.first = first;
    snapshot.length = length.load(std::memory_order_relaxed);
    snapshot.storage = storage;
    if (storage)
        AddReference(storage);
    lock.Unlock();
    return snapshot;
}

void JobList::Free()
{
    lock.Lock();
    JobListStorage* held = std::exchange(storage, nullptr);
    length.store(1, std::memory_order_relaxed);
    lock.Unlock();
    if (!held)
        return;
    // A concurrent enqueue may still hold a snapshot of it.
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, held};
    while (ReferenceCountWord(held) > REFERENCE_SHARED_LIMIT)
        PrivateSpinBackoff(&spin);
    (void)ReleaseCountedBlock(held);
}

// ---- the record ----

Bool CoreJobGroup::Wait(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags)
{
    if (group->IsFinished())
        return true;
    CoreThread* thread = CallingThread();
    if (thread && thread == group->enqueuingThread.load(std::memory_order_acquire) &&
        group->openFirstPartition.exchange(0, std::memory_order_acq_rel) == 1)
    {
        // Closing partition 0: the jobs the enqueuing thread added through it now count as handed out.
        if (PartitionTable* table = group->partitionTable.load(std::memory_order_acquire))
            table->records[0].finished.Set();
    }
    if (group->cancelByte.load(std::memory_order_acquire) == GROUP_CANCELLED_BEFORE_START)
    {
        AddEarlyCancellationError(group);
        FinishNotify(group);
        return true;
    }
    if (std::isnan(timeout))
        timeout = 0.0;
    JobInterfacePart* current = thread ? thread->currentJob.load(std::memory_order_acquire) : nullptr;
    if (!thread || thread->nonWorker.load(std::memory_order_acquire))
    {
        JobInterfacePart* abortJob = (waitFlags & GROUP_WAIT_ABORT_ON_CANCEL) ? current : nullptr;
        if (timeout == 0.0)
            return group->IsFinished();
        if (timeout >= DBL_MAX)
        {
            CoreJobQueue* queue = group->queue.load(std::memory_order_acquire);
            Int64 left = group->jobCounter.load(std::memory_order_acquire) -
                         Int64(group->enqueuerWaits.load(std::memory_order_acquire));
            if (queue && queue->idleTime != 0.0 && left < WorkerCount(queue) && g_groupWaitIdleTime > 0.0)
            {
                // Short groups end within this: no kernel wait.
                Float64 until = GetHighResolutionTime() + g_groupWaitIdleTime;
                while (GetHighResolutionTime() < until)
                {
                    if (group->IsFinished())
                        return true;
                    PosixCpuPause();
                }
            }
        }
        return group->finished.Wait(thread, timeout, abortJob);
    }
    if (thread != group->enqueuingThread.load(std::memory_order_acquire) && !(waitFlags & GROUP_WAIT_ANY_THREAD))
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Only the enqueuing job is allowed to wait.", __LINE__, __FILE__);
        return false;
    }
    void* observer = nullptr;
    WaiterRegistration registration =
        RegisterListWaiter(&group->finishedList, &IsGroupFinished, group, thread, false, &observer);
    if (registration == WaiterRegistration::FINISHED)
        return true;
    if (registration == WaiterRegistration::FAILED)
        return group->finished.Wait(thread, timeout, (waitFlags & GROUP_WAIT_ABORT_ON_CANCEL) ? current : nullptr);
    Bool finished = group->finished.WaitHelping(thread, timeout, (waitFlags & GROUP_WAIT_ABORT_ON_CANCEL) != 0);
    UnregisterListWaiter(&group->finishedList, thread, observer);
    return finished;
}

void CoreJobGroup::Cancel(CoreJobGroup* group, Bool fromRoot)
{
    if (fromRoot)
    {
        while (CoreJobGroup* parent = group->parent.load(std::memory_order_acquire))
            group = parent;
    }
    MarkGroupCancelled(group);
    if (PartitionTable* table = group->partitionTable.load(std::memory_order_acquire))
    {
        for (Int32 i = 0; i < table->inUse; ++i)
            CancelCoreJob(table->records + i, false);
    }
    group->childLock.Lock();
    for (Int32 i = 0; i < group->childCount; ++i)
        Cancel(group->children[i], false);
    group->childLock.Unlock();
}

void CoreJobGroup::AddError(CoreJobGroup* group, ErrorObject* error)
{
    if (!error || error == JOB_CANCELLED_MARKER)
        return;
    Error held = Error::Share(error);
    group->resultLock.Lock();
    Error aggregated = Error::Adopt(group->result);
    if (!aggregated)
    {
        aggregated = AggregatedError::Create(ZELVO_SOURCE_LOCATION);
        // Ours: no aggregated error can be made (the object system is not up, or no memory): the first error
        // itself is the result, so that a failed group never reports success.
        if (!AggregatedError::GetList(aggregated))
            aggregated = held;
    }
    // Made writable first when another holder shares it.
    if (aggregated != held && AggregatedError::GetList(aggregated))
        (void)AggregatedError::AddError(aggregated, held);
    group->result = aggregated.Disconnect();
    group->resultLock.Unlock();
}

PartitionTable* CoreJobGroup::TakePartitionTable()
{
    Int32 capacity = Int32(GetWorkerThreadCount());
    if (capacity < 1)
        capacity = 1;
    PartitionTable* table = nullptr;
    while (g_freeTables.Pop(&table))
    {
        // Made for fewer workers than there are now: it goes.
        if (table->capacity >= capacity)
            return table;
        FreeTable(table);
    }
    if ((table = MakeTable(capacity)))
        return table;
    Float64 giveUp = GetHighResolutionTime() + g_tableRetrySeconds.load(std::memory_order_relaxed);
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &g_freeTables};
    while (!(table = MakeTable(capacity)))
    {
        if (GetHighResolutionTime() >= giveUp)
            return nullptr;
        if (g_freeTables.Pop(&table))
            return table;
        PrivateSpinBackoff(&spin);
    }
    return table;
}

void CoreJobGroup::DestroyJobs(CoreJobGroup* group)
{
    Int64 counter = group->jobCounter.exchange(-1, std::memory_order_acq_rel);
    if (counter == -1)
        return;
    Bool destruct = !(group->creationFlags & JOBGROUP_NO_JOB_DESTRUCTION);
    if (!destruct && group->jobList.length.load(std::memory_order_acquire) <= 1)
        return;
    JobList::Snapshot snapshot = group->jobList.Take();
    for (Int32 e = 0; e < snapshot.length; ++e)
    {
        const JobListEntry& entry = snapshot.At(e);
        if (entry.count < 0)
        {
            if (destruct)
                for (Int64 i = 0; i < -entry.count; ++i)
                    DestructJob(entry.JobAt(i), true);
            if (entry.owned)
                HookFree(entry.elements);
        }
        else if (entry.owned && entry.stride == 0)
        {
            // An AddJob entry: one counted job block (an emptied one is its caller's again).
            if (entry.count == 1 && destruct)
                DestructJob(entry.JobAt(0), true);
            else if (entry.count == 1)
                HookFree(entry.elements);
        }
        else
        {
            if (destruct)
                for (Int64 i = 0; i < entry.count; ++i)
                    DestructJob(entry.JobAt(i), false);
            if (entry.owned)
                HookFree(entry.elements);
        }
    }
    snapshot.Release();
}

void CoreJobGroup::Destroy(CoreJobGroup* group)
{
    CoreThread* thread = CallingThread();
    for (Int32 i = 0; i < group->childCount; ++i)
    {
        CoreJobGroup* child = group->children[i];
        if (child->profiling && (child->earlyFinished.load(std::memory_order_acquire) || child->singleJob) && thread &&
            thread == child->enqueuingThread.load(std::memory_order_acquire))
            RecordReferenceEvent(&thread->context, child, child->creationTimeStamp,
                                 (child->creationFlags & JOBGROUP_REFERENCE_EVENT_MARK) != 0);
        // A child another holder keeps must not count a freed parent down at its end.
        child->parent.store(nullptr, std::memory_order_release);
        RemoveGroupReference(child);
    }
    DestroyJobs(group);
    if (PartitionTable* table = group->partitionTable.exchange(nullptr, std::memory_order_acq_rel))
    {
        for (Int32 i = 0; i < table->capacity; ++i)
        {
            CoreJobState* record = table->records + i;
            ReleaseJobStateParts(record);
            record->group.store(nullptr, std::memory_order_relaxed);
            record->finished.observerList.store(nullptr, std::memory_order_relaxed);
        }
        if (!g_freeTables.Push(table))
            FreeTable(table);
    }
    group->finished.Free();
    group->pending.Destroy();
    group->finishedList.Destroy();
    if (group->finishedList.thread)
        ReleaseCoreThreadRef(&group->finishedList.thread);
    if (group->pending.thread)
        ReleaseCoreThreadRef(&group->pending.thread);
    if (ErrorObject* result = std::exchange(group->result, nullptr))
        PrivateReleaseErrorReference(result);
    HookFree(std::exchange(group->children, nullptr));
    group->jobList.Free();
}

void CoreJobGroup::RecordReferenceEvent(CoreThreadContext* context, CoreJobGroup* group, UInt64 creationTimeStamp,
                                        Bool flag)
{
    if (!context)
        return;
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = THREAD_PROFILE_EVENT::GROUP_REFERENCE_REMOVED;
    event._parameter16 = flag ? 1 : 0;
    event._parameterPtr = UInt64(UIntPtr(group));
    event._code = creationTimeStamp;
    (void)context->ring.Push(event);
}

// ---- group building ----

CoreJobGroup* CreateGroup(Int count, Int jobSize, UInt flags)
{
    if (count < 0 || jobSize < 0)
        return nullptr;
    Int buffer = 0;
    if (count > 0 && jobSize > 0)
    {
        if (count > (INT64_MAX - 2 * GROUP_RECORD_SIZE) / jobSize)
            return nullptr;
        buffer = count * jobSize;
    }
    Int size = GROUP_RECORD_SIZE + buffer;
    if (flags >= 64)
    {
        Int extra = Int(flags & ~UInt(JOBGROUP_FLAG_BITS));
        Int rounded = (size + 63) / 64 * 64;
        if (extra < 0 || rounded > INT64_MAX - extra)
            return nullptr;
        size = rounded + extra;
    }
    AllocatorBase* allocator = GetThreadAllocator();
    void* memory = allocator ? allocator->Alloc(size, false, nullptr) : nullptr;
    if (!memory)
        return nullptr;
    auto* group = new (memory) CoreJobGroup();
    SetReferenceCountWord(group, REFERENCE_ONE);
    group->enqueuerWaits.store((flags & JOBGROUP_ENQUEUER_WAITS) ? 1 : 0, std::memory_order_relaxed);
    group->creationFlags = UChar(flags & JOBGROUP_FLAG_BITS);
    group->openFirstPartition.store((flags & JOBGROUP_OPEN_FIRST_PARTITION) ? 1 : 0, std::memory_order_relaxed);
    group->preallocatedCount = count;
    group->creationTimeStamp = ReadTimestampCounter();
    group->jobList.first.elements = buffer > 0 ? static_cast<char*>(memory) + GROUP_RECORD_SIZE : nullptr;
    group->jobList.first.stride = jobSize;
    group->pending.counter.store(1, std::memory_order_relaxed);
    group->pending.flags = ObserverList::COUNTED | ObserverList::CLEAR_AFTER_NOTIFY;
    group->finishedList.flags = ObserverList::CLEAR_AFTER_NOTIFY;
    return group;
}

CoreJobGroup* CreateGroupForQueue(CoreJobQueue* queue, Int* count, Int jobSize, UInt flags)
{
    Int wanted = count ? *count : 0;
    if (wanted <= 0)
    {
        wanted = WorkerCount(queue);
        CoreThread* thread = CallingThread();
        if (wanted == 0 || (thread && thread->nestingDepth.load(std::memory_order_acquire) > 7))
            wanted = 1;
    }
    CoreJobGroup* group = CreateGroup(wanted, jobSize, flags);
    if (!group)
        wanted = 1;
    if (count)
        *count = wanted;
    return group;
}

void AddGroupReference(CoreJobGroup* group)
{
    if (group)
        AddReference(group);
}

void RemoveGroupReference(CoreJobGroup* group)
{
    if (!group)
        return;
    if (group->profiling && (group->earlyFinished.load(std::memory_order_acquire) || group->singleJob))
    {
        CoreThread* thread = CallingThread();
        CoreThread* enqueuer = group->enqueuingThread.load(std::memory_order_acquire);
        if (thread && (thread == enqueuer || (!enqueuer && ReferenceCountWord(group) < REFERENCE_LAST_LIMIT)))
            CoreJobGroup::RecordReferenceEvent(&thread->context, group, group->creationTimeStamp,
                                               (group->creationFlags & JOBGROUP_REFERENCE_EVENT_MARK) != 0);
    }
    if (!ReleaseReference(group))
        return;
    CoreJobGroup::Destroy(group);
    group->~CoreJobGroup();
    FreeAnyBlock(group);
}

namespace
{
// keepOnFailure: a job the list cannot take stays its caller's (the single-job group's caller still holds its
// reference and runs the job itself); otherwise it is the group's from the call on and goes with the refusal.
Result<void> AppendJob(CoreJobGroup* group, JobInterfacePart* job, Int placement, Bool keepOnFailure)
{
    if (!group || !job)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (job->state.load(std::memory_order_acquire))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "Job is already enqueued");
    // A refused job stays its caller's.
    CoreThread* thread = CallingThread();
    CoreJobState* partition = nullptr;
    if (RefusesAddition(group, thread, &partition))
        return CreateJobError(ZELVO_SOURCE_LOCATION, ADD_JOB_REFUSED);
    JobListEntry entry;
    entry.elements = job->GetBlock();
    entry.count = 1;
    entry.stride = 0;
    entry.offset = Int64(sizeof(void*));
    entry.owned = 1;
    if (group->jobList.Append(entry) < 0)
    {
        if (keepOnFailure)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        // The job is the group's from here: it goes, unless it lies in the group's own buffer.
        void* memory = job->jumpTable->destruct(job->GetBlock());
        char* buffer = static_cast<char*>(group->StaticJobBuffer());
        char* at = static_cast<char*>(memory);
        Bool inBuffer = buffer && at >= buffer && at < buffer + group->preallocatedCount * group->jobList.first.stride;
        if (!inBuffer)
            HookFree(memory);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (!partition)
        return OK;
    Int64 old = group->jobCounter.fetch_add(1, std::memory_order_acq_rel);
    partition->finished.target.fetch_add(1, std::memory_order_acq_rel);
    job->state.store(partition, std::memory_order_release);
    HandToWorker(group, thread, job,
                 TargetWorker(group->queue.load(std::memory_order_acquire), thread, old, placement));
    return OK;
}
} // namespace

Result<void> AddJob(CoreJobGroup* group, JobInterfacePart* job, Int placement)
{
    return AppendJob(group, job, placement, false);
}

Result<void> AddJobs(CoreJobGroup* group, void** jobBlocks, Int count, Int stride, Int placement)
{
    if (!group || (!jobBlocks && count > 0))
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count < 1)
        return OK;
    JobListEntry entry;
    entry.elements = jobBlocks;
    entry.count = -count;
    entry.stride = stride;
    entry.owned = 1;
    CoreThread* thread = CallingThread();
    CoreJobState* partition = nullptr;
    Result<void> appended = AppendOwnedJobs(group, thread, entry, &partition,
                                            [&]
                                            {
                                                for (Int i = 0; i < count; ++i)
                                                    DestructJob(JobInterfacePart::FromBlock(jobBlocks[i]), true);
                                                HookFree(jobBlocks);
                                            });
    if (!appended)
        return appended;
    if (!partition)
        return OK;
    Int64 old = group->jobCounter.fetch_add(count, std::memory_order_acq_rel);
    partition->finished.target.fetch_add(Int32(count), std::memory_order_acq_rel);
    for (Int i = 0; i < count; ++i)
        JobInterfacePart::FromBlock(jobBlocks[i])->state.store(partition, std::memory_order_release);
    CoreJobQueue* queue = group->queue.load(std::memory_order_acquire);
    if (placement != 0 && WorkerCount(queue) > 0)
    {
        JobInterfacePart* inlineJobs[64];
        JobInterfacePart** jobs = inlineJobs;
        if (count > 64)
            jobs = static_cast<JobInterfacePart**>(HookAlloc(count * Int(sizeof(void*)), false, nullptr));
        if (jobs)
        {
            for (Int i = 0; i < count; ++i)
                jobs[i] = JobInterfacePart::FromBlock(jobBlocks[i]);
            CoreJobQueue::EnqueueListToThread(queue, thread, group, jobs, count, 0);
            if (jobs != inlineJobs)
                HookFree(jobs);
            return OK;
        }
    }
    for (Int i = 0; i < count; ++i)
        HandToWorker(group, thread, JobInterfacePart::FromBlock(jobBlocks[i]),
                     TargetWorker(queue, thread, old + i, placement));
    return OK;
}

Result<void> GroupBatchAdd(CoreJobGroup* group, JobInterfacePart* firstJob, void* buffer, Int count, Int stride)
{
    if (!group)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count < 1)
        return OK;
    if (!firstJob || !buffer)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Int64 offset = reinterpret_cast<char*>(firstJob) - static_cast<char*>(buffer);
    if (buffer == group->StaticJobBuffer())
    {
        if (IsEnqueued(group))
            return CreateJobError(ZELVO_SOURCE_LOCATION, "Group is already enqueued");
        if (count > group->preallocatedCount)
            return CreateJobError(ZELVO_SOURCE_LOCATION, "Array contains more jobs than preallocation");
        group->jobList.lock.Lock();
        group->jobList.first.count = count;
        group->jobList.first.offset = offset;
        if (stride > 0)
            group->jobList.first.stride = stride;
        group->jobList.lock.Unlock();
        return OK;
    }
    JobListEntry entry;
    entry.elements = buffer;
    entry.count = count;
    entry.stride = stride;
    entry.offset = offset;
    entry.owned = 1;
    // Ours: a thread with no partition in an enqueued group is refused (its jobs would never run).
    CoreThread* thread = CallingThread();
    CoreJobState* partition = nullptr;
    Result<void> appended = AppendOwnedJobs(
        group, thread, entry, &partition,
        [&]
        {
            for (Int i = 0; i < count; ++i)
                DestructJob(reinterpret_cast<JobInterfacePart*>(reinterpret_cast<char*>(firstJob) + i * stride), false);
            HookFree(buffer);
        });
    if (!appended)
        return appended;
    if (!partition)
        return OK;
    group->jobCounter.fetch_add(count, std::memory_order_acq_rel);
    partition->finished.target.fetch_add(Int32(count), std::memory_order_acq_rel);
    for (Int i = 0; i < count; ++i)
    {
        auto* job = reinterpret_cast<JobInterfacePart*>(reinterpret_cast<char*>(firstJob) + i * stride);
        job->state.store(partition, std::memory_order_release);
        HandToWorker(group, thread, job, thread->workerIndex);
    }
    return OK;
}

Result<void> AddGroup(CoreJobGroup* group, CoreJobGroup* subgroup)
{
    if (!group || !subgroup)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    CoreThread* thread = CallingThread();
    // Decided first: a refused subgroup never becomes a child, so its end never counts this group down.
    Bool enqueued = IsEnqueued(group);
    if (enqueued)
    {
        CoreJobState* partition = nullptr;
        if (JobInterfacePart* current = thread ? thread->currentJob.load(std::memory_order_acquire) : nullptr)
            partition = current->state.load(std::memory_order_acquire);
        if (!partition || partition->group.load(std::memory_order_acquire) != group)
            return CreateJobError(ZELVO_SOURCE_LOCATION,
                                  "Once a group has been enqueued only its jobs can add further groups.");
    }
    AddGroupReference(subgroup);
    group->childLock.Lock();
    if (group->cancelByte.load(std::memory_order_acquire) < 0)
        MarkGroupCancelled(subgroup);
    if (group->childCount == group->childCapacity)
    {
        Int32 grown = GrowSmallArrayCapacity(group->childCount + 1, group->childCapacity);
        auto* made = static_cast<CoreJobGroup**>(HookAlloc(Int(grown) * Int(sizeof(void*)), false, nullptr));
        if (!made)
        {
            group->childLock.Unlock();
            RemoveGroupReference(subgroup);
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        for (Int32 i = 0; i < group->childCount; ++i)
            made[i] = group->children[i];
        HookFree(group->children);
        group->children = made;
        group->childCapacity = grown;
    }
    group->children[group->childCount++] = subgroup;
    subgroup->parent.store(group, std::memory_order_release);
    if (enqueued)
        group->pending.counter.fetch_add(1, std::memory_order_acq_rel);
    group->childLock.Unlock();
    if (enqueued)
        EnqueueGroup(subgroup, group->queue.load(std::memory_order_acquire), thread);
    return OK;
}

Int CalculateGroupPartitionCount(Int64 jobs, Int workers)
{
    Int64 m = workers;
    Int64 p;
    if (jobs < 4 * m)
    {
        if (m >= 32)
            p = (jobs + 7) / 8;
        else if (m >= 8)
            p = (jobs + 3) / 4;
        else if (m >= 4)
            p = (jobs + 1) / 2;
        else
            p = jobs;
    }
    else
        p = m;
    if (p > m)
        p = m;
    return p < 1 ? 1 : Int(p);
}

void EnqueueGroup(CoreJobGroup* group, CoreJobQueue* queue, CoreThread* caller)
{
    if (!group)
        return;
    if (!caller)
        caller = GetCurrentCoreThread();
    CoreThread* none = nullptr;
    // Once: a child that one of the parent's jobs enqueued already is not enqueued again.
    if (!group->enqueuingThread.compare_exchange_strong(none, caller, std::memory_order_acq_rel))
        return;
    group->profiling = caller->context.profiling.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    signed char notStarted = GROUP_NOT_STARTED;
    if (!group->cancelByte.compare_exchange_strong(notStarted, GROUP_STARTED, std::memory_order_acq_rel) &&
        notStarted < 0)
    {
        EndWithoutRunning(group);
        return;
    }
    JobList::Snapshot snapshot = group->jobList.Take();
    Int64 total = snapshot.TotalJobs();
    group->queue.store(queue, std::memory_order_release);
    group->exclusiveResource.store(caller->exclusiveResource.load(std::memory_order_acquire),
                                   std::memory_order_release);
    AddGroupReference(group);
    // A group of no jobs and no open partition needs no partition: it ends when its children do.
    Bool needsTable = total > 0 || group->openFirstPartition.load(std::memory_order_acquire);
    PartitionTable* table = needsTable ? CoreJobGroup::TakePartitionTable() : nullptr;
    ChildSnapshot children;
    if (!table)
    {
        // No memory for the partitions (or none needed): every job runs here and now, and the group ends as
        // usual.
        TakeChildren(group, &children);
        group->pending.lock.Lock();
        group->pending.callback = &GroupFinishedStep;
        group->pending.callbackData = group;
        group->pending.lock.Unlock();
        group->pending.counter.store(1 + children.count, std::memory_order_release);
        group->jobCounter.fetch_add(total, std::memory_order_acq_rel);
        for (Int32 e = 0; e < snapshot.length; ++e)
        {
            const JobListEntry& entry = snapshot.At(e);
            for (Int64 i = 0; i < entry.JobCount(); ++i)
                RunUnpartitionedJob(group, caller, entry.JobAt(i));
        }
        group->openFirstPartition.store(0, std::memory_order_release);
        EnqueueChildren(&children, queue, caller);
        snapshot.Release();
        CountPendingDown(group);
        return;
    }
    Int32 workers = WorkerCount(queue);
    Int32 m = workers < table->capacity ? workers : table->capacity;
    Int partitions = CalculateGroupPartitionCount(total, m);
    table->inUse = Int32(partitions);
    UChar flags = PartitionFlags(group);
    for (Int32 i = 0; i < partitions; ++i)
        PreparePartition(table->records + i, group, i, flags, caller);
    group->partitionTable.store(table, std::memory_order_release);

    // The jobs in list order, each partition a consecutive run: q + 1 jobs while r lasts, then q.
    JobInterfacePart* inlineJobs[256];
    JobInterfacePart** jobs = inlineJobs;
    if (total > 256)
        jobs = static_cast<JobInterfacePart**>(HookAlloc(Int(total) * Int(sizeof(void*)), false, nullptr));
    Int64 q = total / partitions;
    Int64 r = total % partitions;
    Int32 partition = 0;
    Int64 left = 0;
    Int64 n = 0;
    for (Int32 e = 0; e < snapshot.length; ++e)
    {
        const JobListEntry& entry = snapshot.At(e);
        for (Int64 i = 0; i < entry.JobCount(); ++i)
        {
            if (left == 0)
            {
                left = q + (r > 0 ? 1 : 0);
                if (r > 0)
                    --r;
                CoreJobState* record = table->records + (n == 0 ? 0 : ++partition);
                record->finished.target.store(
                    Int32(UInt32(record->finished.count.load(std::memory_order_acquire)) + UInt32(left)),
                    std::memory_order_release);
            }
            JobInterfacePart* job = entry.JobAt(i);
            job->state.store(table->records + partition, std::memory_order_release);
            if (jobs)
                jobs[n] = job;
            ++n;
            --left;
        }
    }
    TakeChildren(group, &children);
    group->pending.lock.Lock();
    group->pending.callback = group->singleJob ? &SingleJobFinishedStep : &GroupFinishedStep;
    group->pending.callbackData = group;
    group->pending.lock.Unlock();
    group->pending.counter.store(Int32(partitions) + children.count, std::memory_order_release);
    Bool openFirst = group->openFirstPartition.load(std::memory_order_acquire) != 0;
    if (total > 0)
    {
        group->jobCounter.fetch_add(total, std::memory_order_acq_rel);
        if (openFirst)
            table->records[0].finished.target.fetch_add(1, std::memory_order_acq_rel);
        Bool exclusive = group->exclusiveResource.load(std::memory_order_acquire) != nullptr;
        if (exclusive)
        {
            for (Int32 i = 0; i < partitions; ++i)
                table->records[i].function.store(&RunWithExclusiveResource, std::memory_order_release);
        }
        if (!jobs)
        {
            // No room for the list of jobs: they run here.
            for (Int32 e = 0; e < snapshot.length; ++e)
            {
                const JobListEntry& entry = snapshot.At(e);
                for (Int64 i = 0; i < entry.JobCount(); ++i)
                    RunNestedJob(caller, entry.JobAt(i), caller->workerIndex);
            }
        }
        else if (workers < 1)
            RunOnCaller(caller, jobs, total);
        else if (exclusive)
            CoreJobQueue::EnqueueCyclic(queue, caller, group, jobs, total);
        else
            CoreJobQueue::EnqueueBatch(queue, caller, group, jobs, total,
                                       group->enqueuerWaits.load(std::memory_order_acquire),
                                       group->parent.load(std::memory_order_acquire) != nullptr);
    }
    else if (openFirst)
        table->records[0].finished.target.store(
            Int32(UInt32(table->records[0].finished.count.load(std::memory_order_acquire)) + 1),
            std::memory_order_release);
    if (jobs != inlineJobs)
        HookFree(jobs);
    // Read before the count-down below may end the group.
    Bool countDown = total == 0 && !openFirst;
    EnqueueChildren(&children, queue, caller);
    snapshot.Release();
    if (countDown)
        CountPendingDown(group);
}

Result<void> GetGroupResult(CoreJobGroup* group)
{
    if (!group)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    group->resultLock.Lock();
    Error result = Error::Share(group->result);
    group->resultLock.Unlock();
    if (result)
        return result;
    return OK;
}

Result<void> EnqueueGroupAndWait(CoreJobGroup* group, CoreJobQueue* queue)
{
    if (!group)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    group->enqueuerWaits.store(1, std::memory_order_release);
    EnqueueGroup(group, queue, nullptr);
    if (!CoreJobGroup::Wait(group, DBL_MAX, 0))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "Group not finished yet");
    return GetGroupResult(group);
}

void* GetStaticJobBuffer(CoreJobGroup* group, Int* count)
{
    if (!group)
    {
        if (count)
            *count = 0;
        return nullptr;
    }
    if (count)
        *count = group->preallocatedCount;
    return group->StaticJobBuffer();
}

Result<void> AddGroupFinishedObserver(CoreJobGroup* group, JobInterfacePart* observer, CoreJobQueue* queue)
{
    if (!group || !observer)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (!AddObserverOrRun(&group->finishedList, &HasEnded, group, observer, queue))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

void GroupMarkAsFinished(CoreJobGroup* group)
{
    if (!group)
        return;
    if (group->earlyFinished.exchange(1, std::memory_order_acq_rel) != 0)
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop: EarlyFinishNotification must only be called once.",
                   __LINE__, __FILE__);
        return;
    }
    if (group->finishSet.exchange(1, std::memory_order_acq_rel) == 0)
        group->finished.Set();
    // The helping waiter that the finished list names returns now as well.
    group->finishedList.lock.Lock();
    if (CoreThread* waiting = group->finishedList.thread)
        (void)WakeCoreThread(waiting);
    group->finishedList.lock.Unlock();
    CoreThread* enqueuer = group->enqueuingThread.load(std::memory_order_acquire);
    if (enqueuer && enqueuer->nonWorker.load(std::memory_order_acquire) == 0)
        (void)WakeCoreThread(enqueuer);
}

Result<void> EnqueueSingleJobGroup(CoreJobGroup* group, JobInterfacePart* job, CoreJobQueue* queue, CoreThread* caller)
{
    if (!group || !job)
    {
        RemoveGroupReference(group);
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    }
    Result<void> added = AppendJob(group, job, 0, true);
    if (!added)
    {
        RemoveGroupReference(group);
        return added;
    }
    // One for the job's last release (ReleaseGroupJob), one job reference for the single-job finished step.
    AddGroupReference(group);
    g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
    group->singleJob = 1;
    EnqueueGroup(group, queue, caller);
    if (!group->partitionTable.load(std::memory_order_acquire) && !group->IsFinished())
        ZELVO_STOP("Stop");
    RemoveGroupReference(group);
    return OK;
}

// ---- the group branches of the job operations ----

void ReleaseGroupJob(JobInterfacePart* job, CoreJobGroup* group)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    if (state && (state->jobFlags & SINGLE_JOB_GROUP))
    {
        RemoveGroupReference(group);
        return;
    }
    Char text[96];
    sprintf_safe(text, sizeof(text), "Job is owned by a group, do not reference it @0x%016llX",
                 static_cast<unsigned long long>(UIntPtr(job)));
    OutputText(OUTPUT::WARNING | OUTPUT::HEADER, text, __LINE__, __FILE__);
}

Int PrivateGetPartitionTablesMade()
{
    return g_tablesMade.load(std::memory_order_relaxed);
}

Int PrivateGetFreePartitionTables()
{
    return g_freeTables.Count();
}

void PrivateSetPartitionTableRetryTime(Float64 seconds)
{
    g_tableRetrySeconds.store(seconds, std::memory_order_relaxed);
}

void PrivateDrainPartitionTables()
{
    DrainTables();
}

} // namespace zelvo
