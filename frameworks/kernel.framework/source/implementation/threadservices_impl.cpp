// ThreadServicesImpl, the registration of net.zelvo.interface.threadservices, and zelvo::ThreadRef.
#include "zelvo/threadservices.h"

#include "corejobgroup.h"
#include "corejobqueue.h"
#include "coretimer.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// Forwards job, thread and group calls to the core layer after checking for null, turning queue
// handles into core queues and fetching or making the job's state. That state carries run status,
// result, group and observers, so methods that wait, cancel or observe make it on demand, while
// pure queries treat its absence as "nothing happened yet". What belongs to the caller (current
// job, stop request, exclusive resource) lives in its thread record, and a shared dummy record
// counts as having none. The method list fills the interface's table at the end, through which the
// thread reference type also comes back in.
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadServicesInterface, "net.zelvo.interface.threadservices",
                                    ZELVO_THREADSERVICES_METHODS, ThreadServicesImpl);

namespace
{

// Also answers a null group, observer or weak slot, not just a null job.
Error NullJob()
{
    return CreateNullptrError(ZELVO_SOURCE_LOCATION);
}

// The calling thread's own record, or null when it has only the shared dummy record (no thread query or setting
// may write that one: every thread without a record shares it).
CoreThread* OwnRecord()
{
    CoreThread* record = GetCurrentCoreThread();
    // Either dummy can be the current record: a timer tick, for one, installs dummy 1 on a thread
    // that has none while it enqueues.
    if (!record || record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1))
        return nullptr;
    return record;
}

// Same filter as OwnRecord, but on PeekCurrentCoreThread. Its callers read null as "no current
// job, no stop request", except AssimilateAlienThread, which then makes a record.
CoreThread* OwnRecordIfAny()
{
    CoreThread* record = PeekCurrentCoreThread();
    if (!record || record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1))
        return nullptr;
    return record;
}

// Whether the calling thread's current job is cancelled (what wait flag 0x1 looks at).
Bool CallerCancelled()
{
    CoreThread* record = OwnRecordIfAny();
    JobInterfacePart* current = record ? record->currentJob.load(std::memory_order_acquire) : nullptr;
    CoreJobState* state = current ? current->state.load(std::memory_order_acquire) : nullptr;
    // A negative runState is the cancelled state. This is a pure read: unlike
    // IsCurrentJobCancelled it neither passes a quiescent point nor acts on a stop request.
    return state && state->runState.load(std::memory_order_acquire) < 0;
}

// The answer of a wait that ran out: the caller's cancellation when it asked to stop for it, else the refusal.
Error NotFinished(UInt32 waitFlags, const Char* message)
{
    // A failed wait reports just false, so the reason is worked out afterwards. Without the flag a
    // cancelled caller still gets the job error, because it did not ask to stop for cancellation.
    if ((waitFlags & THREADSERVICES_WAIT_ABORT_ON_CANCEL) && CallerCancelled())
        return CreateStandardErrorWithMessage(CORE_ERROR::OPERATION_CANCELLED, ZELVO_SOURCE_LOCATION,
                                              "Caller was cancelled");
    return CreateJobError(ZELVO_SOURCE_LOCATION, message);
}

// A stored result as the caller's own reference (success for none and for the cancellation marker).
Result<void> StoredResult(ErrorObject* result)
{
    // The marker is a sentinel, not an error object with a count, so it must not reach Share. A
    // cancelled job therefore reads as success here; IsCancelled tells the two apart.
    if (!result || result == JOB_CANCELLED_MARKER)
        return OK;
    return Error::Share(result);
}

// The queue of an observer entry: JOBQUEUE_NONE makes an entry without a queue (the observer runs on the notifying
// thread); the others as for an enqueue.
CoreJobQueue* ObserverTarget(JobQueueImpl* queue)
{
    // JOBQUEUE_NONE is sorted out before ResolveCoreJobQueue, because null means "no queue" to the
    // observer functions.
    return queue == JOBQUEUE_NONE ? nullptr : ResolveCoreJobQueue(queue);
}

// Relaxed access is enough: the number stands alone and publishes no other data.
std::atomic<Float64> g_singleJobGroupRetrySeconds{1.0};

// The group of a job enqueued with an exclusive resource, tried again while memory is short; null after the
// bounded retry.
CoreJobGroup* MakeSingleJobGroup(JobInterfacePart* job)
{
    // The first attempt stands outside the loop, so the usual case reads no clock and sets up no
    // spin record.
    if (CoreJobGroup* group = zelvo::CreateGroup(0, 0, 0))
        return group;
    Float64 giveUp = GetHighResolutionTime() + g_singleJobGroupRetrySeconds.load(std::memory_order_relaxed);
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, job};
    for (;;)
    {
        if (CoreJobGroup* group = zelvo::CreateGroup(0, 0, 0))
            return group;
        // The deadline is checked after the attempt, so even a retry time of 0 gives two attempts
        // in all: the one above and one in the loop.
        if (GetHighResolutionTime() >= giveUp)
            return nullptr;
        PrivateSpinBackoff(&spin);
    }
}

// The plain enqueue: the job's state made, then the core queue's hand-out (on a queue without workers the job
// runs at once on the calling thread; a job still enqueued gets the enqueue's own "Stop" line).
void EnqueuePlain(JobInterfacePart* job, CoreJobQueue* queue, CoreThread* record)
{
    // Enqueue returns nothing, so when no state can be made this output is the caller's one sign
    // that the job was not handed out.
    if (!EnsureJobState(job))
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop: Enqueue: no job state could be had.", __LINE__, __FILE__);
        return;
    }
    EnqueueJobOnCoreQueue(job, queue, record);
}

// The state of an observed job (made when it has none); a null job or observer is refused.
Result<CoreJobState*> ObservedState(JobInterfacePart* job, JobInterfacePart* observer)
{
    // Null is refused before EnsureJobState runs, so a refused call leaves the job without a new
    // state.
    if (!job || !observer)
        return NullJob();
    if (CoreJobState* state = EnsureJobState(job))
        return state;
    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
}

// The group whose status a job's status object is: a partition's group, unless the group is the job's own
// single-job group.
CoreJobGroup* StatusGroupOf(const JobInterfacePart* job)
{
    // The group comes back as a plain pointer without a reference of its own; a caller that keeps
    // it must count it, as AddJobStatusReference does.
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    if (!state || (state->jobFlags & SINGLE_JOB_GROUP))
        return nullptr;
    return state->group.load(std::memory_order_acquire);
}

// The calling thread's quiescent point: the garbage step of a new epoch and the RCU stamp brought up to date.
void PassQuiescentPoint(CoreThread* record)
{
    // Callers pass the result of OwnRecordIfAny, so a dummy record does not get here, and a thread
    // without a record skips the step.
    if (record)
        IdleGarbageStep(record, 4);
}

// Turns a stop request on the calling thread into a cancellation of the job, when
// JobCancelledByStopRequest says the request covers it. The cancel comes before the final read of
// runState, so the poll that notices the request can already answer true. A null record leaves
// just the read.
Bool CancelledAfterStopRequest(CoreThread* record, JobInterfacePart* job, CoreJobState* state)
{
    if (record && record->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE &&
        JobCancelledByStopRequest(record, job))
        CancelCoreJob(state, true);
    return state->runState.load(std::memory_order_acquire) < 0;
}

} // namespace

// ---- jobs ----

Result<void> ThreadServicesImpl::Start(JobInterfacePart* job, Int16 priority)
{
    if (!job)
        return NullJob();
    return StartJobThread(job, priority);
}

// A null job is dropped silently, as there is no result to report it with. A caller that holds no
// exclusive resource takes the plain route; otherwise the job must travel with the resource.
void ThreadServicesImpl::Enqueue(JobInterfacePart* job, JobQueueImpl* queue)
{
    if (!job)
        return;
    CoreThread* record = GetCurrentCoreThread();
    if (!record || !record->exclusiveResource.load(std::memory_order_acquire))
    {
        EnqueuePlain(job, ResolveCoreJobQueue(queue), record);
        return;
    }
    // The job goes out as a group of its own, which carries the resource to whoever runs it. Without a group
    // (memory), when the group's list cannot take it (memory), or when the group refuses the job because it has a
    // state already, it runs here, where the resource is held: the job stays its caller's in every refusal.
    CoreJobGroup* group = MakeSingleJobGroup(job);
    if (!group)
    {
        // The threadless queue runs the job on this thread, so on this path it has run before
        // Enqueue returns, whatever queue the caller named.
        EnqueuePlain(job, GetThreadlessCoreQueue(), record);
        return;
    }
    Result<void> sent = EnqueueSingleJobGroup(group, job, ResolveCoreJobQueue(queue), record);
    // JOB is the refusal for an existing state, OUT_OF_MEMORY the one for the list. Only these two
    // lead to the fallback, so a further error kind from EnqueueSingleJobGroup would need its own
    // decision here.
    if (!sent && (GetErrorKind(sent.GetError()) == CORE_ERROR::JOB ||
                  GetErrorKind(sent.GetError()) == CORE_ERROR::OUT_OF_MEMORY))
        EnqueuePlain(job, GetThreadlessCoreQueue(), record);
}

// False covers a null job, no memory for the state, and a wait that ended before the job did. A
// job not yet enqueued gets its state here, so that there is something to wait on.
Bool ThreadServicesImpl::Wait(JobInterfacePart* job, Float64 timeout, UInt32 waitFlags)
{
    if (!job)
        return false;
    CoreJobState* state = EnsureJobState(job);
    return state && WaitForJob(state, job, timeout, waitFlags);
}

Result<void> ThreadServicesImpl::GetResult(JobInterfacePart* job, Float64 timeout, UInt32 waitFlags)
{
    if (!job)
        return NullJob();
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    // Shortcut for a finished job outside any group: its result is read without a wait, whatever
    // the timeout. A job whose state names a group goes through WaitForJob even when it has
    // finished.
    if (!state || state->group.load(std::memory_order_acquire) || !IsJobFinished(state))
    {
        // The state may be null at this point, so it is made and the local replaced before both
        // the wait and the read of the result below.
        state = EnsureJobState(job);
        if (!state)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (!WaitForJob(state, job, timeout, waitFlags))
            return NotFinished(waitFlags, "Job not finished yet");
    }
    return StoredResult(state->result.load(std::memory_order_acquire));
}

Result<void> ThreadServicesImpl::Reset(JobInterfacePart* job)
{
    if (!job)
        return NullJob();
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    // A job without a state has nothing to reset, and none is made for it.
    if (!state)
        return OK;
    // Resetting during a run would change the state under the thread that is executing the job.
    if (IsJobRunning(state))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "The thread is still running. Fix your code.");
    ResetCoreJobState(state);
    return OK;
}

void ThreadServicesImpl::Cancel(JobInterfacePart* job)
{
    if (!job)
        return;
    // The state is made if needed, so that a job cancelled before its first enqueue has somewhere
    // to keep the cancellation.
    if (CoreJobState* state = EnsureJobState(job))
        CancelCoreJob(state, true);
}

Result<void> ThreadServicesImpl::AddFinishedObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                     JobQueueImpl* queue)
{
    Result<CoreJobState*> state = ObservedState(job, observer);
    if (!state)
        return state.GetError();
    // The zelvo:: prefix is needed: inside the member an unqualified name would find the member
    // itself. The same holds for the group forwards below.
    return zelvo::AddFinishedObserver(state.GetValue(), job, observer, ObserverTarget(queue));
}

Result<void> ThreadServicesImpl::AddCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                      JobQueueImpl* queue)
{
    Result<CoreJobState*> state = ObservedState(job, observer);
    if (!state)
        return state.GetError();
    return zelvo::AddCancelledObserver(state.GetValue(), observer, ObserverTarget(queue));
}

Result<void> ThreadServicesImpl::RemoveCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer)
{
    Result<CoreJobState*> state = ObservedState(job, observer);
    // ObservedState makes a state for a removal too, so whether the observer was there is left to
    // the core function's answer.
    if (!state)
        return state.GetError();
    return zelvo::RemoveCancelledObserver(state.GetValue(), observer);
}

Bool ThreadServicesImpl::IsRunning(JobInterfacePart* job)
{
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
    return state && IsJobRunning(state);
}

// Besides answering, this is a polling point: it passes a quiescent point even for a null job, so
// the caller must not keep an RCU-protected pointer across the call. It makes no state; a job
// without one is not cancelled.
Bool ThreadServicesImpl::IsCancelled(JobInterfacePart* job)
{
    CoreThread* record = OwnRecordIfAny();
    PassQuiescentPoint(record);
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
    return state && CancelledAfterStopRequest(record, job, state);
}

void ThreadServicesImpl::AddJobReference(JobInterfacePart* job)
{
    // The hook is loaded at each call, so a replaced hook takes effect with the next count. It
    // receives the job's block, not the interface part.
    if (job)
        g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
}

void ThreadServicesImpl::RemoveJobReference(JobInterfacePart* job)
{
    if (job)
        g_jobHooks.release.load(std::memory_order_acquire)(job->GetBlock());
}

// For a caller that holds no strong reference. True means that one was added, to be given back
// with RemoveJobReference; false means that nothing was counted.
Bool ThreadServicesImpl::CreateStrongJobReference(JobInterfacePart* job)
{
    return job && PrivateAddReferenceIfAlive(job->GetBlock());
}

Result<void> ThreadServicesImpl::AddWeakJobReference(JobInterfacePart* job, WeakRef* slot)
{
    if (!job || !slot)
        return NullJob();
    return WeakRefServices::AddWeakReference(*slot, job->GetBlock());
}

CoreJobGroup* ThreadServicesImpl::GetGroup(JobInterfacePart* job)
{
    // A job with a single-job group, such as Enqueue may make, answers null, so that internal
    // group does not show.
    return job ? StatusGroupOf(job) : nullptr;
}

// ---- the calling thread ----

void* ThreadServicesImpl::GetCurrentJob()
{
    CoreThread* record = GetCurrentCoreThread();
    JobInterfacePart* current = record ? record->currentJob.load(std::memory_order_acquire) : nullptr;
    // Outside any job the marker's block is returned, so null is left for the case where there is
    // no marker either.
    if (!current)
        current = GetNoJobMarker();
    return current ? current->GetBlock() : nullptr;
}

void* ThreadServicesImpl::GetCurrentThread()
{
    CoreThread* record = GetCurrentCoreThread();
    // On a worker the current job is a queued job rather than a thread object, hence null.
    if (!record || record->kind == CORETHREAD_WORKER)
        return nullptr;
    JobInterfacePart* current = record->currentJob.load(std::memory_order_acquire);
    return current ? current->GetBlock() : nullptr;
}

THREADTYPE ThreadServicesImpl::GetCurrentThreadType()
{
    CoreThread* record = GetCurrentCoreThread();
    return record ? record->kind : CORETHREAD_ALIEN;
}

// What out receives depends on the kind. For a worker it is the index itself stored as a pointer
// value, so worker 3 gives address 3, which must not be dereferenced; look at the returned kind
// first.
THREADTYPE ThreadServicesImpl::GetCurrentThreadTypeAndRecord(void** out)
{
    CoreThread* record = GetCurrentCoreThread();
    THREADTYPE kind = record ? record->kind : CORETHREAD_ALIEN;
    if (!out)
        return kind;
    // The index is cut to 16 bits before it is widened, so the stored value is at most 65535. The
    // main thread hands out its record only while nonWorker is set.
    if (!record)
        *out = nullptr;
    else if (kind == CORETHREAD_WORKER)
        *out = reinterpret_cast<void*>(UIntPtr(UInt16(record->workerIndex)));
    else if (kind == CORETHREAD_MAIN)
        *out = record->nonWorker.load(std::memory_order_acquire) ? record : nullptr;
    else
        *out = record;
    return kind;
}

Int ThreadServicesImpl::GetCpuCount()
{
    // This is the number of worker threads, not of processors; CalculatePartitions uses the two
    // separately.
    return GetWorkerThreadCount();
}

void* ThreadServicesImpl::GetStackEnd()
{
    CoreThread* record = GetCurrentCoreThread();
    return record ? reinterpret_cast<void*>(UIntPtr(record->stackLimit)) : nullptr;
}

// ---- groups ----

CoreJobGroup* ThreadServicesImpl::CreateGroup(Int jobCount, Int jobSize, UInt32 flags)
{
    return zelvo::CreateGroup(jobCount, jobSize, flags);
}

CoreJobGroup* ThreadServicesImpl::CreateGroupForQueue(JobQueueImpl* queue, Int* jobCount, Int jobSize, UInt32 flags)
{
    return zelvo::CreateGroupForQueue(ResolveCoreJobQueue(queue), jobCount, jobSize, flags);
}

void ThreadServicesImpl::AddGroupReference(CoreJobGroup* group)
{
    zelvo::AddGroupReference(group);
}

void ThreadServicesImpl::RemoveGroupReference(CoreJobGroup* group)
{
    zelvo::RemoveGroupReference(group);
}

Bool ThreadServicesImpl::WaitGroup(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags)
{
    return group && CoreJobGroup::Wait(group, timeout, waitFlags);
}

Result<void> ThreadServicesImpl::GroupGetResult(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags)
{
    if (!group)
        return NullJob();
    // The group's result is read only after a successful wait, so a group still running gives an
    // error and not a partial result.
    if (!CoreJobGroup::Wait(group, timeout, waitFlags))
        return NotFinished(waitFlags, "Group not finished yet");
    return GetGroupResult(group);
}

Result<void> ThreadServicesImpl::AddJob(CoreJobGroup* group, JobInterfacePart* job, Int placement)
{
    return zelvo::AddJob(group, job, placement);
}

Result<void> ThreadServicesImpl::AddJobs(CoreJobGroup* group, void** jobs, Int count, Int stride, Int placement)
{
    return zelvo::AddJobs(group, jobs, count, stride, placement);
}

Result<void> ThreadServicesImpl::AddGroup(CoreJobGroup* group, CoreJobGroup* subgroup)
{
    return zelvo::AddGroup(group, subgroup);
}

void ThreadServicesImpl::EnqueueGroup(CoreJobGroup* group, JobQueueImpl* queue)
{
    // Unlike Enqueue, this passes no thread record and does not look at the caller's exclusive
    // resource.
    zelvo::EnqueueGroup(group, ResolveCoreJobQueue(queue), nullptr);
}

Result<void> ThreadServicesImpl::EnqueueGroupAndWait(CoreJobGroup* group, JobQueueImpl* queue)
{
    return zelvo::EnqueueGroupAndWait(group, ResolveCoreJobQueue(queue));
}

void* ThreadServicesImpl::GetStaticJobBuffer(CoreJobGroup* group, Int* count)
{
    return zelvo::GetStaticJobBuffer(group, count);
}

Result<void> ThreadServicesImpl::GroupBatchAdd(CoreJobGroup* group, JobInterfacePart* firstJob, void* buffer, Int count,
                                               Int stride)
{
    return zelvo::GroupBatchAdd(group, firstJob, buffer, count, stride);
}

Result<void> ThreadServicesImpl::AddGroupFinishedObserver(CoreJobGroup* group, JobInterfacePart* observer,
                                                          JobQueueImpl* queue)
{
    return zelvo::AddGroupFinishedObserver(group, observer, ObserverTarget(queue));
}

void ThreadServicesImpl::GroupCancel(CoreJobGroup* group)
{
    if (group)
        CoreJobGroup::Cancel(group, true);
}

void ThreadServicesImpl::GroupMarkAsFinished(CoreJobGroup* group)
{
    zelvo::GroupMarkAsFinished(group);
}

// ---- more of the calling thread ----

Int ThreadServicesImpl::GetCurrentWorkerThreadIndex()
{
    CoreThread* record = GetCurrentCoreThread();
    // Threads that are not workers get 0 as well, so 0 does not prove that the caller is a worker;
    // GetCurrentThreadType does.
    return record && record->kind == CORETHREAD_WORKER ? Int(record->workerIndex) : 0;
}

Bool ThreadServicesImpl::IsCurrentJobCancelled()
{
    CoreThread* record = OwnRecordIfAny();
    PassQuiescentPoint(record);
    JobInterfacePart* current = record ? record->currentJob.load(std::memory_order_acquire) : nullptr;
    CoreJobState* state = current ? current->state.load(std::memory_order_acquire) : nullptr;
    return state && CancelledAfterStopRequest(record, current, state);
}

Result<void> ThreadServicesImpl::AssimilateAlienThread()
{
    // Repeated calls are harmless: a thread that already has its own record keeps it.
    if (OwnRecordIfAny())
        return OK;
    CoreThread* record = CreateCoreThreadForCurrentThread();
    // Getting a dummy counts as failure, since the thread would otherwise go on with a record it
    // shares with others.
    if (!record || record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

const void* ThreadServicesImpl::ThreadedExclusiveResource(const void* resource)
{
    CoreThread* record = OwnRecord();
    // Null here means that nothing was set, and it looks the same as "no previous resource".
    if (!record)
        return nullptr;
    // The previous value is returned so the caller can put it back when its section ends. The
    // resource is kept in two places, the record (which Enqueue reads) and the context's tracker,
    // and both must change together.
    const void* previous = record->exclusiveResource.exchange(resource, std::memory_order_acq_rel);
    record->context.tracker.exclusiveResource.store(resource, std::memory_order_release);
    return previous;
}

// ---- status objects and predecessors ----

void* ThreadServicesImpl::AddJobStatusReference(JobInterfacePart* job)
{
    if (!job)
        return nullptr;
    // The returned pointer is the object that was counted: the group for a partition, else the
    // job's own block.
    if (CoreJobGroup* group = StatusGroupOf(job))
    {
        AddGroupReference(group);
        return group;
    }
    AddJobReference(job);
    return job->GetBlock();
}

void ThreadServicesImpl::RemoveJobStatusReference(JobInterfacePart* job)
{
    if (!job)
        return;
    // The target is worked out anew, not remembered from the add. The job's group must be the same
    // at both calls, or the reference would be taken from the wrong object.
    if (CoreJobGroup* group = StatusGroupOf(job))
        RemoveGroupReference(group);
    else
        RemoveJobReference(job);
}

void* ThreadServicesImpl::DisconnectPredecessor(JobInterfacePart* job, void** out)
{
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
    // The exchange lets exactly one of several concurrent callers receive the predecessor; the
    // others get null.
    void* predecessor = state ? state->predecessor.exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    if (out)
        *out = predecessor;
    return predecessor;
}

// ---- partitions ----

Int CalculatePartitionsFor(Int items, Int maximumPartitions, Int granularity, Int workers, Int processors,
                           PartitionInfo* out)
{
    PartitionInfo info;
    // Without items the answer is 0 partitions and a default-filled info.
    if (items <= 0)
    {
        if (out)
            *out = info;
        return 0;
    }
    // Raising each input to at least 1 keeps the divisions below away from zero.
    Int p = maximumPartitions < 1 ? 1 : maximumPartitions;
    Int g = granularity < 1 ? 1 : granularity;
    Int w = workers < 1 ? 1 : workers;
    Int e = processors < 1 ? 1 : processors;
    Int n = items;
    p = p < n ? p : n;
    // With more partitions than processors, but no more than workers, the first e become larger
    // and the rest smaller. For n = 100, p = 8, e = 4, w = 8: d = 2 and size = 100 / 6 = 16. Since
    // d is at most half of p - e, the divisor stays above e, so size * e cannot exceed n.
    Int d = (e < p && p <= w) ? (p - e) >> 1 : 0;
    Int size = n / (p - d);
    // Granularity wins over the wanted count: n = 100 and g = 30 with size 16 gives size 30 and p
    // = 3.
    if (size < g)
    {
        size = g;
        p = n / g;
        // With fewer items than one grain, n / g would be 0 partitions; n = 10 and g = 30 becomes
        // one partition of 10.
        if (g > n)
        {
            size = n;
            g = n;
            p = 1;
        }
    }
    info.itemsPerPartition = size;
    info.granularity = Int32(g < 0x7fffffff ? g : 0x7fffffff);
    // 0x7fff stays when p does not exceed e: all partitions then use the one size and no index
    // marks a change.
    info.lastLargeIndex = 0x7fff;
    info.lastIndex = 0x7fff;
    if (p > e)
    {
        // The later partitions share what the first e leave: (100 - 16 * 4) / 4 = 9 in the example
        // above. With w = 6 instead, d is 0, size is 12 and the later ones get 52 / 4 = 13.
        info.itemsPerSmallPartition = (n - size * e) / (p - e);
        info.smallGranularity = info.granularity / 2 > 0 ? info.granularity / 2 : 1;
        // Both indexes are capped to fit Int16, so 40000 partitions give a lastIndex of 32767
        // while the return value remains 40000. In the example they are 3 and 7.
        info.lastLargeIndex = Int16(e - 1 < 0x7fff ? e - 1 : 0x7fff);
        info.lastIndex = Int16(p - 1 < 0x7fff ? p - 1 : 0x7fff);
    }
    if (out)
        *out = info;
    return p;
}

Int ThreadServicesImpl::CalculatePartitions(Int items, Int maximumPartitions, Int granularity, PartitionInfo* out)
{
    // The arithmetic takes both machine counts as parameters, so it can be worked through for any
    // machine; here they are read anew at each call.
    return CalculatePartitionsFor(items, maximumPartitions, granularity, GetWorkerThreadCount(),
                                  GetLogicalProcessorCount(), out);
}

void ThreadServicesImpl::SetMainThreadYieldDelegate(CoreHooks::YieldFn function)
{
    g_coreHooks.yieldToMainThread.store(function, std::memory_order_release);
}

void PrivateSetSingleJobGroupRetryTime(Float64 seconds)
{
    // A retry already under way keeps its deadline, which MakeSingleJobGroup computes once.
    g_singleJobGroupRetrySeconds.store(seconds, std::memory_order_relaxed);
}

// ---- zelvo::ThreadRef ----

void ThreadReferences::AddReference(void* block)
{
    // A ThreadRef holds the job's block, while the service takes the interface part, hence the
    // conversion here and in Release.
    ThreadServicesInterface::AddJobReference(JobInterfacePart::FromBlock(block));
}

void ThreadReferences::Release(void* block)
{
    ThreadServicesInterface::RemoveJobReference(JobInterfacePart::FromBlock(block));
}

String ThreadRefToString(const ThreadRef& thread)
{
    // An empty reference is passed on as null without going through FromBlock.
    return ThreadObjectToString(thread ? JobInterfacePart::FromBlock(thread.Get()) : nullptr);
}

// Hashes the address, so two references are alike only when they point to the same block. The
// shifts fold higher bits into the low ones, which alignment leaves equal among blocks: 0x40
// becomes 0x44. Null gives 0.
UInt64 ThreadRefHash(const void* pointer)
{
    UInt64 v = UInt64(reinterpret_cast<UIntPtr>(pointer));
    UInt64 w = v ^ (v >> 32);
    UInt64 h = w ^ (w >> 20) ^ (w >> 12);
    return h ^ (h >> 7) ^ (h >> 4);
}

// The table is filled from the same list that defines the interface, so a method listed there but
// absent from ThreadServicesImpl does not compile.
#define ZELVO_DETAIL_FILL_THREADSERVICES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadServicesImpl::NAME;
void FillThreadServicesMethodTable(ThreadServicesInterface::MTable& table){
    ZELVO_THREADSERVICES_METHODS(ZELVO_DETAIL_FILL_THREADSERVICES_SLOT)}
#undef ZELVO_DETAIL_FILL_THREADSERVICES_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_threadServicesImplementation, ThreadServicesInterface, FillThreadServicesMethodTable,
                              0);
ZELVO_DETAIL_STATIC_INIT(g_threadServicesImplementation._implementationName = "ThreadServicesImpl")

} // namespace zelvo

// No init function is passed, unlike the timer unit, which has a data type to enter.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
