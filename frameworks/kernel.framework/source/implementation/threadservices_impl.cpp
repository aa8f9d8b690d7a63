// ThreadServicesImpl, the registration of net.zelvo.interface.threadservices, and zelvo::ThreadRef.
#include "zelvo/threadservices.h"

#include "corejobqueue.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadServicesInterface, "net.zelvo.interface.threadservices",
                                    ZELVO_THREADSERVICES_METHODS, ThreadServicesImpl);

namespace
{

Error NotYet()
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Error NullJob()
{
    return CreateNullptrError(ZELVO_SOURCE_LOCATION);
}

// The calling thread's own record, or null when it has only the shared dummy record (no thread query or setting
// may write that one: every thread without a record shares it).
CoreThread* OwnRecord()
{
    CoreThread* record = GetCurrentCoreThread();
    if (!record || record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1))
        return nullptr;
    return record;
}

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
    return state && state->runState.load(std::memory_order_acquire) < 0;
}

// The answer of a wait that ran out: the caller's cancellation when it asked to stop for it, else the refusal.
Error NotFinished(UInt32 waitFlags, const Char* message)
{
    if ((waitFlags & THREADSERVICES_WAIT_ABORT_ON_CANCEL) && CallerCancelled())
        return CreateStandardErrorWithMessage(CORE_ERROR::OPERATION_CANCELLED, ZELVO_SOURCE_LOCATION,
                                              "Caller was cancelled");
    return CreateJobError(ZELVO_SOURCE_LOCATION, message);
}

// A stored result as the caller's own reference (success for none and for the cancellation marker).
Result<void> StoredResult(ErrorObject* result)
{
    if (!result || result == JOB_CANCELLED_MARKER)
        return OK;
    return Error::Share(result);
}

// A queue without workers: a job enqueued on it runs at once on the enqueuing thread. It serves JOBQUEUE_NONE
// until the built-in threadless queue exists.
CoreJobQueue* ThreadlessStandIn()
{
    static CoreJobQueue* const queue = []
    {
        static CoreJobQueue record;
        CoreJobQueue::Init(&record, "Default Queue", false);
        record.queueKind = 1;
        return &record;
    }();
    return queue;
}

Bool IsCurrentQueue(const JobQueueObject* queue)
{
    return reinterpret_cast<UIntPtr>(queue) == ~UIntPtr(0);
}

// The core record of a queue object (its first field).
CoreJobQueue* CoreQueueOf(JobQueueObject* queue)
{
    return *reinterpret_cast<CoreJobQueue**>(queue);
}

// The core record an enqueue goes to: JOBQUEUE_NONE the threadless queue, JOBQUEUE_CURRENT the thread's default
// queue (the worker pool when the record has none).
CoreJobQueue* EnqueueTarget(JobQueueObject* queue, CoreThread* record)
{
    if (!queue)
        return ThreadlessStandIn();
    if (IsCurrentQueue(queue))
    {
        CoreJobQueue* own = record ? record->defaultQueue : nullptr;
        return own ? own : GetDefaultCoreQueue();
    }
    CoreJobQueue* core = CoreQueueOf(queue);
    return core ? core : ThreadlessStandIn();
}

// The queue of an observer entry: JOBQUEUE_NONE makes an entry without a queue (the observer runs on the notifying
// thread), JOBQUEUE_CURRENT the calling thread's default queue.
CoreJobQueue* ObserverTarget(JobQueueObject* queue)
{
    if (!queue)
        return nullptr;
    if (IsCurrentQueue(queue))
    {
        CoreThread* record = OwnRecord();
        CoreJobQueue* own = record ? record->defaultQueue : nullptr;
        return own ? own : GetDefaultCoreQueue();
    }
    return CoreQueueOf(queue);
}

// The group whose status a job's status object is: a partition's group, unless the group is the job's own
// single-job group.
CoreJobGroup* StatusGroupOf(const JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    if (!state || (state->jobFlags & SINGLE_JOB_GROUP))
        return nullptr;
    return state->group.load(std::memory_order_acquire);
}

// The calling thread's quiescent point: the garbage step of a new epoch and the RCU stamp brought up to date.
void PassQuiescentPoint(CoreThread* record)
{
    if (record)
        IdleGarbageStep(record, 4);
}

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

void ThreadServicesImpl::Enqueue(JobInterfacePart* job, JobQueueObject* queue)
{
    if (!job)
        return;
    CoreThread* record = GetCurrentCoreThread();
    CoreJobState* state = EnsureJobState(job);
    if (!state)
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop: Enqueue: no job state could be had.", __LINE__, __FILE__);
        return;
    }
    EnqueueJobOnCoreQueue(job, EnqueueTarget(queue, record), record);
}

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
    if (!state || state->group.load(std::memory_order_acquire) || !IsJobFinished(state))
    {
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
    if (!state)
        return OK;
    if (IsJobRunning(state))
        return CreateJobError(ZELVO_SOURCE_LOCATION, "The thread is still running. Fix your code.");
    ResetCoreJobState(state);
    return OK;
}

void ThreadServicesImpl::Cancel(JobInterfacePart* job)
{
    if (!job)
        return;
    if (CoreJobState* state = EnsureJobState(job))
        CancelCoreJob(state, true);
}

Result<void> ThreadServicesImpl::AddFinishedObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                     JobQueueObject* queue)
{
    if (!job || !observer)
        return NullJob();
    CoreJobState* state = EnsureJobState(job);
    if (!state)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return zelvo::AddFinishedObserver(state, job, observer, ObserverTarget(queue));
}

Result<void> ThreadServicesImpl::AddCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                      JobQueueObject* queue)
{
    if (!job || !observer)
        return NullJob();
    CoreJobState* state = EnsureJobState(job);
    if (!state)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return zelvo::AddCancelledObserver(state, observer, ObserverTarget(queue));
}

Result<void> ThreadServicesImpl::RemoveCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer)
{
    if (!job || !observer)
        return NullJob();
    CoreJobState* state = EnsureJobState(job);
    if (!state)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return zelvo::RemoveCancelledObserver(state, observer);
}

Bool ThreadServicesImpl::IsRunning(JobInterfacePart* job)
{
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
    return state && IsJobRunning(state);
}

Bool ThreadServicesImpl::IsCancelled(JobInterfacePart* job)
{
    CoreThread* record = OwnRecordIfAny();
    PassQuiescentPoint(record);
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
    return state && CancelledAfterStopRequest(record, job, state);
}

void ThreadServicesImpl::AddJobReference(JobInterfacePart* job)
{
    if (job)
        g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
}

void ThreadServicesImpl::RemoveJobReference(JobInterfacePart* job)
{
    if (job)
        g_jobHooks.release.load(std::memory_order_acquire)(job->GetBlock());
}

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
    return job ? StatusGroupOf(job) : nullptr;
}

// ---- the calling thread ----

void* ThreadServicesImpl::GetCurrentJob()
{
    CoreThread* record = GetCurrentCoreThread();
    JobInterfacePart* current = record ? record->currentJob.load(std::memory_order_acquire) : nullptr;
    if (!current)
        current = GetNoJobMarker();
    return current ? current->GetBlock() : nullptr;
}

void* ThreadServicesImpl::GetCurrentThread()
{
    CoreThread* record = GetCurrentCoreThread();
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

THREADTYPE ThreadServicesImpl::GetCurrentThreadTypeAndRecord(void** out)
{
    CoreThread* record = GetCurrentCoreThread();
    THREADTYPE kind = record ? record->kind : CORETHREAD_ALIEN;
    if (!out)
        return kind;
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
    return GetWorkerThreadCount();
}

void* ThreadServicesImpl::GetStackEnd()
{
    CoreThread* record = GetCurrentCoreThread();
    return record ? reinterpret_cast<void*>(UIntPtr(record->stackLimit)) : nullptr;
}

// ---- groups ----

CoreJobGroup* ThreadServicesImpl::CreateGroup(Int, Int, UInt32)
{
    return nullptr;
}
CoreJobGroup* ThreadServicesImpl::CreateGroupForQueue(JobQueueObject*, Int*, Int, UInt32)
{
    return nullptr;
}
void ThreadServicesImpl::AddGroupReference(CoreJobGroup*) {}
void ThreadServicesImpl::RemoveGroupReference(CoreJobGroup*) {}
Bool ThreadServicesImpl::WaitGroup(CoreJobGroup*, Float64, UInt32)
{
    return false;
}
Result<void> ThreadServicesImpl::GroupGetResult(CoreJobGroup*, Float64, UInt32)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddJob(CoreJobGroup*, JobInterfacePart*, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddJobs(CoreJobGroup*, void**, Int, Int, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddGroup(CoreJobGroup*, CoreJobGroup*)
{
    return NotYet();
}
void ThreadServicesImpl::EnqueueGroup(CoreJobGroup*, JobQueueObject*) {}
Result<void> ThreadServicesImpl::EnqueueGroupAndWait(CoreJobGroup*, JobQueueObject*)
{
    return NotYet();
}
void* ThreadServicesImpl::GetStaticJobBuffer(CoreJobGroup*, Int*)
{
    return nullptr;
}
Result<void> ThreadServicesImpl::GroupBatchAdd(CoreJobGroup*, JobInterfacePart*, void*, Int, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddGroupFinishedObserver(CoreJobGroup*, JobInterfacePart*, JobQueueObject*)
{
    return NotYet();
}
void ThreadServicesImpl::GroupCancel(CoreJobGroup*) {}
void ThreadServicesImpl::GroupMarkAsFinished(CoreJobGroup*) {}

// ---- more of the calling thread ----

Int ThreadServicesImpl::GetCurrentWorkerThreadIndex()
{
    CoreThread* record = GetCurrentCoreThread();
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
    if (OwnRecordIfAny())
        return OK;
    CoreThread* record = CreateCoreThreadForCurrentThread();
    if (!record || record == GetDummyCoreThread(0) || record == GetDummyCoreThread(1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

const void* ThreadServicesImpl::ThreadedExclusiveResource(const void* resource)
{
    CoreThread* record = OwnRecord();
    if (!record)
        return nullptr;
    const void* previous = record->exclusiveResource.exchange(resource, std::memory_order_acq_rel);
    record->context.tracker.exclusiveResource.store(resource, std::memory_order_release);
    return previous;
}

// ---- status objects and predecessors ----

void* ThreadServicesImpl::AddJobStatusReference(JobInterfacePart* job)
{
    if (!job)
        return nullptr;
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
    if (CoreJobGroup* group = StatusGroupOf(job))
        RemoveGroupReference(group);
    else
        RemoveJobReference(job);
}

void* ThreadServicesImpl::DisconnectPredecessor(JobInterfacePart* job, void** out)
{
    CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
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
    if (items <= 0)
    {
        if (out)
            *out = info;
        return 0;
    }
    Int p = maximumPartitions < 1 ? 1 : maximumPartitions;
    Int g = granularity < 1 ? 1 : granularity;
    Int w = workers < 1 ? 1 : workers;
    Int e = processors < 1 ? 1 : processors;
    Int n = items;
    p = p < n ? p : n;
    Int d = (e < p && p <= w) ? (p - e) >> 1 : 0;
    Int size = n / (p - d);
    if (size < g)
    {
        size = g;
        p = n / g;
        if (g > n)
        {
            size = n;
            g = n;
            p = 1;
        }
    }
    info.itemsPerPartition = size;
    info.granularity = Int32(g < 0x7fffffff ? g : 0x7fffffff);
    info.lastLargeIndex = 0x7fff;
    info.lastIndex = 0x7fff;
    if (p > e)
    {
        info.itemsPerSmallPartition = (n - size * e) / (p - e);
        info.smallGranularity = info.granularity / 2 > 0 ? info.granularity / 2 : 1;
        info.lastLargeIndex = Int16(e - 1 < 0x7fff ? e - 1 : 0x7fff);
        info.lastIndex = Int16(p - 1 < 0x7fff ? p - 1 : 0x7fff);
    }
    if (out)
        *out = info;
    return p;
}

Int ThreadServicesImpl::CalculatePartitions(Int items, Int maximumPartitions, Int granularity, PartitionInfo* out)
{
    return CalculatePartitionsFor(items, maximumPartitions, granularity, GetWorkerThreadCount(),
                                  GetLogicalProcessorCount(), out);
}

void ThreadServicesImpl::SetMainThreadYieldDelegate(CoreHooks::YieldFn function)
{
    g_coreHooks.yieldToMainThread.store(function, std::memory_order_release);
}

// ---- zelvo::ThreadRef ----

void ThreadReferences::AddReference(void* block)
{
    ThreadServicesInterface::AddJobReference(JobInterfacePart::FromBlock(block));
}

void ThreadReferences::Release(void* block)
{
    ThreadServicesInterface::RemoveJobReference(JobInterfacePart::FromBlock(block));
}

String ThreadRefToString(const ThreadRef& thread)
{
    return ThreadObjectToString(thread ? JobInterfacePart::FromBlock(thread.Get()) : nullptr);
}

UInt64 ThreadRefHash(const void* pointer)
{
    UInt64 v = UInt64(reinterpret_cast<UIntPtr>(pointer));
    UInt64 w = v ^ (v >> 32);
    UInt64 h = w ^ (w >> 20) ^ (w >> 12);
    return h ^ (h >> 7) ^ (h >> 4);
}

#define ZELVO_DETAIL_FILL_THREADSERVICES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadServicesImpl::NAME;
void FillThreadServicesMethodTable(ThreadServicesInterface::MTable& table){
    ZELVO_THREADSERVICES_METHODS(ZELVO_DETAIL_FILL_THREADSERVICES_SLOT)}
#undef ZELVO_DETAIL_FILL_THREADSERVICES_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_threadServicesImplementation, ThreadServicesInterface, FillThreadServicesMethodTable,
                              0);
ZELVO_DETAIL_STATIC_INIT(g_threadServicesImplementation._implementationName = "ThreadServicesImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
