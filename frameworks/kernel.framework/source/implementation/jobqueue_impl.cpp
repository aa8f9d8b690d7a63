// Job queue objects around core queue records, their configuration by type and mode, their destruction, and the
// four built-in queues.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <new>

#include "corejobgroup.h"
#include "corejobqueue.h"
#include "jobsteps.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/datatype.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{"jobqueue_impl", line, nullptr};
}

void StopLine(const Char* text, Int line)
{
    OutputStop(text, line, "jobqueue_impl");
}

// An object that owns its record lives in one block with it: the object first (the block's address), then the
// record, whose address is the queue's token.
struct OwnedQueueBlock
{
    // Must stay the first member: FinishLastRelease casts a JobQueueImpl pointer straight back to
    // the block, which holds only while both have the same address.
    JobQueueImpl object;
    CoreJobQueue record;
};

// The built-in slots, each holding one reference.
constinit std::atomic<JobQueueImpl*> g_workerPoolQueue{nullptr};
constinit std::atomic<JobQueueImpl*> g_mainThreadQueue{nullptr};
// Null until InitJobQueues and again after FreeJobQueues; GetThreadlessCoreQueue then uses a
// static record instead. DrainQueue also reads this slot to redirect the workers it drains.
constinit std::atomic<JobQueueImpl*> g_threadlessQueue{nullptr};
constinit std::atomic<JobQueueImpl*> g_serviceIOQueue{nullptr};

// Both values are markers rather than objects, so callers test for them before they touch
// coreQueue or the reference count.
Bool IsSpecial(const JobQueueImpl* queue)
{
    return queue == JOBQUEUE_NONE || queue == JOBQUEUE_CURRENT;
}

// The token is the address of the queue's record, as Alloc hands it out. A null token never
// matches, and the markers are ruled out before coreQueue is read.
Bool HasToken(const JobQueueImpl* queue, JobQueueToken token)
{
    return !IsSpecial(queue) && token && queue->coreQueue == token;
}

// Configuration fields that workers read while the creator writes them.
template <typename T> void Store(T& field, T value)
{
    // The fields are plain members, so the atomic access goes through atomic_ref. Relaxed order is
    // enough for a setting that publishes no other data.
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The release here pairs with the acquire in LoadDefaultQueue: a thread that reads the new pointer
// also sees what was written to the queue's record before it was stored.
void StoreDefaultQueue(CoreThread* thread, CoreJobQueue* queue)
{
    std::atomic_ref<CoreJobQueue*>(thread->defaultQueue).store(queue, std::memory_order_release);
}

CoreJobQueue* LoadDefaultQueue(CoreThread* thread)
{
    return std::atomic_ref<CoreJobQueue*>(thread->defaultQueue).load(std::memory_order_acquire);
}

// An object around a record it does not own (the static records of the worker pool and the main thread).
JobQueueImpl* WrapStaticRecord(CoreJobQueue* record)
{
    void* memory = HookAlloc(Int(sizeof(JobQueueImpl)), true, nullptr);
    if (!memory)
        return nullptr;
    auto* object = new (memory) JobQueueImpl();
    object->coreQueue = record;
    // Tells Destroy to free only the object and to leave the record standing.
    object->owned = 0;
    SetReferenceCountWord(object, REFERENCE_ONE);
    // The way back from the record to its object, used by JobQueueObjectOf. Destroy clears it
    // before the object is freed.
    record->handle = object;
    return object;
}

// A new object with a record of its own (no workers yet).
OwnedQueueBlock* MakeOwnedQueue(const Char* name)
{
    void* memory = HookAlloc(Int(sizeof(OwnedQueueBlock)), true, nullptr);
    if (!memory)
        return nullptr;
    auto* block = new (memory) OwnedQueueBlock();
    CoreJobQueue::Init(&block->record, name, true);
    // Object and record point at each other, so either can be reached from the other without a
    // lookup.
    block->record.handle = &block->object;
    block->object.coreQueue = &block->record;
    block->object.owned = 1;
    // The single starting reference belongs to the caller, who either passes it on or undoes the
    // block with FreeOwnedQueue.
    SetReferenceCountWord(&block->object, REFERENCE_ONE);
    return block;
}

// Ends the record first, while object and memory still exist, then runs the destructors in reverse
// order of the members. It does not look at the reference count: it serves both a failed Alloc and
// the last release.
void FreeOwnedQueue(OwnedQueueBlock* block)
{
    CoreJobQueue::Shutdown(&block->record);
    block->record.~CoreJobQueue();
    block->object.~JobQueueImpl();
    HookFree(block);
}

// Types other than the two low ones, JOBQUEUE_TYPE_NORMAL_IDLE among them, get normal priority.
Int16 PriorityOfType(Int32 type)
{
    switch (type)
    {
    case JOBQUEUE_TYPE_LOWEST:
        return THREADPRIORITY_LOWEST;
    case JOBQUEUE_TYPE_BELOW:
        return THREADPRIORITY_BELOW_NORMAL;
    default:
        return THREADPRIORITY_NORMAL;
    }
}

// Whether the calling thread runs on the worker's operating-system thread.
Bool OnThreadOf(const CoreThread* self, const CoreThread* worker)
{
    if (!self)
        return false;
    if (self == worker)
        return true;
    // Two different records can report the same thread id, so a pointer comparison alone is not
    // enough. An id of 0 counts as no thread, and the worker must still have its handle for the
    // match to hold.
    pid_t tid = GetCoreThreadId(worker);
    return tid != 0 && tid == GetCoreThreadId(self) && worker->hasHandle.load(std::memory_order_acquire);
}

// Type 6: the one worker is held parked until the queue goes, so that only ExecuteJobs runs its jobs.
void HoldParked(CoreThread* worker)
{
    // First step: claim the parked state by changing it from 0 to 1. FinishLastRelease sets it
    // back to 0 before the queue is freed.
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &worker->parkedState};
    for (;;)
    {
        // Declared inside the loop because a failed exchange overwrites it with the value found;
        // the next round must expect 0 again.
        Int32 free = 0;
        if (worker->parkedState.compare_exchange_strong(free, 1, std::memory_order_acq_rel))
            break;
        PrivateSpinBackoff(&spin);
    }
    // Second step: holding the state does not mean the worker has already stopped, so wait until
    // it has come to rest.
    SpinWaitRecord settle{0, SPIN_FIRST_STEP, &worker->wakeCounter};
    for (;;)
    {
        // At rest means either waiting on its wake counter or having no thread at all.
        Bool sleeping =
            (worker->wakeCounter.waiters.load(std::memory_order_acquire) & CoreConditionVariable::WAITER_MASK) != 0 ||
            !worker->hasHandle.load(std::memory_order_acquire);
        // The nesting depth must be 0 as well, so that the worker is not inside a job when
        // ExecuteJobs begins to take jobs from its context.
        if (sleeping && worker->nestingDepth.load(std::memory_order_acquire) == 0)
            return;
        PrivateSpinBackoff(&settle);
    }
}

// Sets up a fresh record. For the types with ordinary workers the settings are written before
// CreateThreads, so that the workers start with them. On an error the record is left as it is, and
// Alloc frees the whole block.
Result<void> Configure(CoreJobQueue* record, Int32 type, Int threadCount, Int32 mode)
{
    if (type == JOBQUEUE_TYPE_PARKED)
    {
        // Here the worker comes first because HoldParked needs threads[0]. The requested count and
        // mode play no part for this type.
        if (!CoreJobQueue::CreateThreads(record, THREADPRIORITY_IDLE, 1, nullptr))
            return CreateOutOfMemoryError(Here(__LINE__));
        // A nonzero kind is what lets ExecuteJobs accept the queue and makes DrainQueue run its
        // jobs on the destroying thread.
        record->queueKind = 1;
        HoldParked(record->threads[0]);
        return OK;
    }
    if (type == JOBQUEUE_TYPE_RUNLOOP)
    {
        // No workers are made, so threadCount stays below 1 and ExecuteJobs returns at once for
        // such a queue.
        record->queueKind = 1;
        return OK;
    }
    Int16 priority = PriorityOfType(type);
    // Only the default mode is replaced; a mode the caller chose explicitly is kept for this type
    // too.
    if (type == JOBQUEUE_TYPE_NORMAL_IDLE && mode == JOBQUEUE_MODE_DEFAULT)
        mode = JOBQUEUE_MODE_NO_SPIN;
    CoreThread* prepared = nullptr;
    switch (mode)
    {
    case JOBQUEUE_MODE_DEFAULT:
        // For other types the idle time stays as the record's initialization left it.
        if (type == JOBQUEUE_TYPE_LOWEST)
            record->idleTime = 0;
        break;
    case JOBQUEUE_MODE_NO_SPIN:
        record->idleTime = 0;
        break;
    case JOBQUEUE_MODE_NO_SPIN_RETURN:
        record->idleTime = 0;
        record->returnIdle = 1;
        break;
    case JOBQUEUE_MODE_ONE_THREAD:
        record->idleTime = 0;
        record->noHelping = 1;
        // The worker's record is made up front so that it can be marked before CreateThreads takes
        // it over. Alloc has already made sure that the thread count is exactly 1 in this mode.
        prepared = ThreadList::CreateRecord(record, GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, priority, 0);
        if (!prepared)
            return CreateOutOfMemoryError(Here(__LINE__));
        // Has to be set before the record goes to CreateThreads; later the thread could already be
        // running without the mark.
        prepared->nonWorker.store(1, std::memory_order_release);
        break;
    case JOBQUEUE_MODE_NO_HELPING:
        record->idleTime = 0;
        record->noHelping = 1;
        break;
    case JOBQUEUE_MODE_NO_HELPING_RETURN:
        record->idleTime = 0;
        record->noHelping = 1;
        record->returnIdle = 1;
        break;
    // An unknown mode is not refused but treated like JOBQUEUE_MODE_DEFAULT.
    default:
        if (type == JOBQUEUE_TYPE_LOWEST)
            record->idleTime = 0;
        break;
    }
    // Before the thread layer stands the worker count is not known yet: such a queue gets one worker.
    Int count = threadCount != 0 ? threadCount : GetWorkerThreadCount();
    // For example, a requested count of 0 with a worker thread count of 0 gives 1, while 0 with a
    // worker thread count of 8 gives 8.
    if (count < 1)
        count = 1;
    Bool made = CoreJobQueue::CreateThreads(record, priority, count, prepared ? &prepared : nullptr);
    // Gives up the local reference whether or not the workers were made, hence before the result
    // is checked.
    ReleaseCoreThreadRef(&prepared);
    if (!made)
        return CreateOutOfMemoryError(Here(__LINE__));
    return OK;
}

// ---- Draining.

void FinishLastRelease(JobQueueImpl* queue);

// The longest single wait in HandBack before the worker is started again. A larger value delays a
// job left in the inbox, a smaller one restarts the worker more often.
constexpr Float64 HAND_BACK_SLICE = 0.05;

// A job of a worker that the destroying thread cannot run itself goes back to that worker, and the destroyer
// waits until it has ended. A worker whose thread ended meanwhile makes the hand-over end the job here.
void HandBack(CoreThread* self, CoreThread* worker, JobInterfacePart* job)
{
    // A partition's job carries the group's status: the group is held and waited for, not the job.
    CoreJobGroup* group = GetJobGroupOf(job);
    // Fetched before the hand-over, since the reference is taken and given back through the block
    // and the job may have ended by then.
    void* block = job->GetBlock();
    // The reference keeps the group or the job alive until the wait is over, even if the worker
    // finishes and drops it at once.
    if (group)
        AddGroupReference(group);
    else
        g_jobHooks.add.load(std::memory_order_acquire)(block);
    // Logged before the hand-over, so the event precedes whatever the worker does with the job.
    if (self && self->context.profiling.load(std::memory_order_relaxed) != 0)
        LogContextEvent(&self->context, 0x103, job, UInt16(worker->workerIndex));
    (void)CoreJobQueue::HandOver(worker, job);
    // The wait goes in slices: a worker that gave its thread back to the idle pool just as the job came (the
    // drain lets idle workers return) would leave it in its inbox, so each slice starts the worker again.
    CoreJobState* state = group ? nullptr : job->state.load(std::memory_order_acquire);
    // Repeats until the group or job has ended. A job without a state has nothing to wait for and
    // counts as ended.
    for (;;)
    {
        Bool ended = group ? CoreJobGroup::Wait(group, HAND_BACK_SLICE, WAIT_WAKE_OBSERVER)
                           : (!state || WaitForJob(state, job, HAND_BACK_SLICE, WAIT_WAKE_OBSERVER));
        if (ended)
            break;
        (void)CoreThreadStart(worker);
    }
    // Must mirror the choice made above: the group was referenced if there is one, otherwise the
    // job's block.
    if (group)
        RemoveGroupReference(group);
    else
        g_jobHooks.release.load(std::memory_order_acquire)(block);
}

void DrainOne(CoreThread* self, CoreThread* worker, JobInterfacePart* job, Bool runHere)
{
    // PeekCurrentCoreThread may have found no record for this thread. Running a job needs one, so
    // it is asked for only on this path.
    if (runHere)
        RunNestedJob(self ? self : GetCurrentCoreThread(), job, worker->workerIndex);
    else
        HandBack(self, worker, job);
}

// Takes one job off the top of a worker's deque, under its lock; false when the deque is empty.
Bool TakeFromDeque(CoreThread* worker, JobInterfacePart** job)
{
    LocalDeque& deque = worker->context.deque;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &deque.lock};
    for (;;)
    {
        // Checked again before each attempt, because a steal can fail while jobs are still there
        // and others may empty the deque meanwhile. With bottom 7 and top 4 three jobs are left;
        // with both at 7 there are none.
        if (deque.bottom.load(std::memory_order_acquire) - deque.top.load(std::memory_order_acquire) <= 0)
            return false;
        if (StealLocalTop(&deque, job))
            return true;
        PrivateSpinBackoff(&spin);
    }
}

// Empties the workers of a record that is about to go. The settings come first, so that idle
// workers stop spinning and give their threads back, then the jobs are taken out. The settings are
// not restored here; Destroy does that for the static worker pool.
void DrainQueue(CoreJobQueue* record)
{
    Store(record->idleTime, 0.0);
    for (Int32 i = 0; i < record->threadCount; ++i)
        record->threads[i]->fastStart.store(0, std::memory_order_release);
    Store(record->returnIdle, UChar(1));
    JobQueueImpl* threadless = g_threadlessQueue.load(std::memory_order_acquire);
    // From here on, what the workers' jobs enqueue on JOBQUEUE_CURRENT goes to the threadless
    // queue, so a running job does not refill the queue being drained.
    if (threadless && record->threadCount > 0)
    {
        for (Int32 i = 0; i < record->threadCount; ++i)
            StoreDefaultQueue(record->threads[i], threadless->coreQueue);
    }
    // A thread without a record is none of the workers' and needs none to hand jobs back.
    CoreThread* self = PeekCurrentCoreThread();
    // A parked worker never takes a job handed back to it: its jobs run here, as ExecuteJobs would run them.
    Bool parked = record->queueKind != 0;
    // Two passes, because a job can enqueue more on a worker already visited: a job of worker 1
    // may put one into the inbox of worker 0 after that was emptied, and the second pass finds it.
    for (Int pass = 0; pass < 2; ++pass)
    {
        for (Int32 i = 0; i < record->threadCount; ++i)
        {
            CoreThread* worker = record->threads[i];
            // Decided for each worker. Handing a job back to a worker whose thread is this one
            // would make the thread wait for itself.
            Bool runHere = parked || OnThreadOf(self, worker);
            JobInterfacePart* job = nullptr;
            while (worker->context.inbox.Pop(&job))
                DrainOne(self, worker, job, runHere);
            while (TakeFromDeque(worker, &job))
                DrainOne(self, worker, job, runHere);
        }
        CoreJobQueue::CloseBalancing(record);
    }
}

// Gives false for a thread without a record, as OnThreadOf does for null.
Bool IsWorkerOfRecord(const CoreJobQueue* record, const CoreThread* self)
{
    for (Int32 i = 0; i < record->threadCount; ++i)
    {
        if (OnThreadOf(self, record->threads[i]))
            return true;
    }
    return false;
}

// The release of the record of a queue whose last reference went on one of its own workers: that worker cannot
// wait for its own thread to end, so another thread does it.
void FinishOnOtherThread(void* data, void*)
{
    FinishLastRelease(static_cast<JobQueueImpl*>(data));
}

void FinishLastRelease(JobQueueImpl* queue)
{
    // Valid only for queues with owned set, whose object is the first member of its block; Destroy
    // has dealt with the others before.
    auto* block = reinterpret_cast<OwnedQueueBlock*>(queue);
    CoreJobQueue* record = &block->record;
    // Only a JOBQUEUE_TYPE_PARKED queue has both a kind and one worker here. Its worker is let go
    // before the record is shut down.
    if (record->queueKind && record->threadCount == 1)
    {
        CoreThread* worker = record->threads[0];
        worker->parkedState.store(0, std::memory_order_release);
        // Storing 0 wakes nobody, so a worker that still has jobs pending is started explicitly.
        if (worker->context.PendingJobs() > 0)
            (void)CoreThreadStart(worker);
    }
    FreeOwnedQueue(block);
}

// Runs once, after the last reference is gone. It deals with the waiting jobs first and then frees
// either the object alone, for static records, or the whole block.
void Destroy(JobQueueImpl* queue)
{
    CoreJobQueue* record = queue->coreQueue;
    // The main thread's record has its own way of running jobs; DBL_MAX as the timeout means
    // practically no time limit.
    if (record == GetMainThreadCoreQueue())
        ExecuteMainThreadJobs(record, DBL_MAX);
    else if (queue->owned)
        DrainQueue(record);
    else
    {
        // The static worker pool record outlives its object (the thread layer may start again): the settings the
        // drain changes come back afterwards.
        Float64 idleTime = record->idleTime;
        UChar returnIdle = record->returnIdle;
        DrainQueue(record);
        Store(record->idleTime, idleTime);
        Store(record->returnIdle, returnIdle);
        // The fast start flag is derived again rather than saved: it becomes 1 only if returnIdle
        // is 0 and g_useFastQueueStart is set. With returnIdle 1 it stays 0.
        for (Int32 i = 0; i < record->threadCount; ++i)
            record->threads[i]->fastStart.store(!returnIdle && g_useFastQueueStart ? 1 : 0, std::memory_order_release);
    }
    if (!queue->owned)
    {
        // Cleared before the object is freed, so that JobQueueObjectOf returns null instead of a
        // dangling pointer.
        record->handle = nullptr;
        queue->~JobQueueImpl();
        HookFree(queue);
        return;
    }
    CoreThread* self = PeekCurrentCoreThread();
    // Freeing the record ends its workers, which cannot be done from one of them. The drain above
    // was still possible, as DrainOne runs this worker's own jobs directly.
    if (IsWorkerOfRecord(record, self))
    {
        CoreJobQueue* other = GetDefaultCoreQueue();
        if (void* wrapped = WrapFunctionAsJob(&FinishOnOtherThread, queue, false))
        {
            // Takes over the reference that came with the wrapped job, so it is dropped on each
            // way out of this block.
            JobRef job = JobRef::Adopt(wrapped);
            JobInterfacePart* part = JobInterfacePart::FromBlock(wrapped);
            // The default queue will do only if it is a different record and has workers to run
            // the job; with a thread count of 0 a thread is started just for it.
            if (other != record && other->threadCount > 0)
            {
                EnqueueJobOnCoreQueue(part, other, self);
                return;
            }
            if (StartJobThread(part, THREADPRIORITY_NORMAL))
                return;
        }
        // No other thread can be had: the record stays (its workers keep their memory) rather than be freed
        // under a running worker.
        StopLine("A job queue released on its own worker could not be freed", __LINE__);
        CoreJobQueue::StopThreads(record, false);
        return;
    }
    FinishLastRelease(queue);
}

// The record of the threadless queue before the built-in queues exist (and after they went): without workers,
// so what is enqueued there runs at once.
CoreJobQueue* FallbackThreadlessRecord()
{
    // Initialized on the first call, and by one thread only even if several arrive together, as
    // the language guarantees for a local static.
    static CoreJobQueue* const record = []
    {
        static CoreJobQueue fallback;
        CoreJobQueue::Init(&fallback, "Default Queue", false);
        fallback.queueKind = 1;
        return &fallback;
    }();
    return record;
}

void ReleaseSlot(std::atomic<JobQueueImpl*>& slot)
{
    // The slot is emptied before the reference goes, so nobody can fetch the queue from it during
    // the destruction, and a second call finds null and does nothing. Other holders of a reference
    // keep the queue alive.
    if (JobQueueImpl* queue = slot.exchange(nullptr, std::memory_order_acq_rel))
        JobQueueImpl::Free(queue);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------------------

void JobQueueImpl::Free(JobQueueImpl* queue)
{
    // The markers carry no reference count, so releasing them has no effect.
    if (IsSpecial(queue))
        return;
    if (ReleaseReference(queue))
        Destroy(queue);
}

Result<JobQueueImpl*> JobQueueImpl::Alloc(Int32 type, Int threadCount, Int32 mode, const Char* name,
                                          JobQueueToken* token)
{
    // The arguments are checked before anything is allocated, so a refusal leaves nothing to undo.
    if (type == JOBQUEUE_TYPE_REFUSED)
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "Queue type 0 is not supported.");
    // These two types ignore count and mode in Configure, so a count of -1, for instance, is
    // accepted for them.
    Bool withThreads = type != JOBQUEUE_TYPE_RUNLOOP && type != JOBQUEUE_TYPE_PARKED;
    // Zero is allowed and stands for the general worker thread count.
    if (withThreads && threadCount < 0)
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "The thread count must not be negative.");
    // Zero is refused here as well, since it could turn into more than one worker.
    if (withThreads && mode == JOBQUEUE_MODE_ONE_THREAD && threadCount != 1)
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "Only one thread is supported.");
    OwnedQueueBlock* block = MakeOwnedQueue(name);
    if (!block)
        return CreateOutOfMemoryError(Here(__LINE__));
    Result<void> configured = Configure(&block->record, type, threadCount, mode);
    if (!configured)
    {
        // The object was never handed out, so it is freed directly instead of through its
        // reference count.
        FreeOwnedQueue(block);
        return configured.GetError();
    }
    // Written only on success, so after an error the caller's variable is unchanged. A caller that
    // passes null gets no token for the queue.
    if (token)
        *token = &block->record;
    return &block->object;
}

Int JobQueueImpl::GetThreadCount(const JobQueueImpl* queue)
{
    // Can be 0 for a queue without workers, unlike GetThreadCountForNesting, which returns at
    // least 1.
    return ResolveCoreJobQueue(queue)->threadCount;
}

Int JobQueueImpl::GetThreadCountForNesting(const JobQueueImpl* queue, Int nestingLimit)
{
    // Keeps nested work from spreading further: with a limit of 2, a caller at depth 2 gets 1,
    // while one at depth 1 gets the queue's count.
    if (Int(GetCurrentCoreThread()->nestingDepth.load(std::memory_order_acquire)) >= nestingLimit)
        return 1;
    Int count = ResolveCoreJobQueue(queue)->threadCount;
    return count > 0 ? count : 1;
}

void JobQueueImpl::Cancel(JobQueueImpl* queue, JobQueueToken token)
{
    if (!HasToken(queue, token))
    {
        StopLine("You are not allowed to cancel a queue you haven't created.", __LINE__);
        return;
    }
    // Asks the workers to stop and does not wait for them; CancelAndWait passes true for that.
    CoreJobQueue::StopThreads(queue->coreQueue, false);
}

void JobQueueImpl::CancelAndWait(JobQueueImpl* queue, JobQueueToken token)
{
    if (HasToken(queue, token))
    {
        CoreJobQueue::StopThreads(queue->coreQueue, true);
        return;
    }
    // The queue of the worker pool and that of the main thread are stopped with fixed tokens
    // instead of their record's address. The test for the markers comes first because the rest
    // reads coreQueue.
    Bool builtIn = !IsSpecial(queue) &&
                   (queue->coreQueue == GetDefaultCoreQueue() || queue->coreQueue == GetMainThreadCoreQueue());
    // Stops the threads of all queues, whichever of the two built-in queues was passed.
    if (builtIn && token == JOBQUEUE_TOKEN_STOP_ALL_THREADS)
    {
        StopAllCoreThreads();
        return;
    }
    if (builtIn && token == JOBQUEUE_TOKEN_STOP_QUEUE)
    {
        CoreJobQueue::StopThreads(queue->coreQueue, true);
        return;
    }
    StopLine("You are not allowed to cancel a queue you haven't created.", __LINE__);
}

void JobQueueImpl::EnableThreadAffinity(JobQueueImpl* queue, JobQueueToken token)
{
    if (!HasToken(queue, token))
    {
        StopLine("You are not allowed to enable thread affinity for a queue you haven't created.", __LINE__);
        return;
    }
    // Works together with the next setting: workers that give their threads back when idle would
    // not stay on the same thread.
    Store(queue->coreQueue->carefulSteal, UChar(1));
    Store(queue->coreQueue->returnIdle, UChar(0));
}

void JobQueueImpl::AlwaysUseCurrentThread(JobQueueImpl* queue, JobQueueToken token)
{
    if (!HasToken(queue, token))
    {
        StopLine("You are not allowed to enable the current thread for a queue you haven't created.", __LINE__);
        return;
    }
    Store(queue->coreQueue->lastThreadOptional, UChar(1));
}

void JobQueueImpl::SetIdleSpinTime(JobQueueImpl* queue, JobQueueToken token, Float64 seconds)
{
    if (!HasToken(queue, token))
    {
        StopLine("You are not allowed to modify the spin time for a queue you haven't created.", __LINE__);
        return;
    }
    // A NaN passes both limits: it counts as no spinning.
    Float64 value = std::isnan(seconds) ? 0.0 : seconds;
    // Limits the value to the range 0 to 0.1: -1 becomes 0, 0.02 stays and 5 becomes 0.1.
    if (value < 0)
        value = 0;
    if (value > 0.1)
        value = 0.1;
    Store(queue->coreQueue->idleTime, value);
}

JobQueueImpl* JobQueueImpl::GetDestinationQueue()
{
    // Gives null if the thread's default record has no object at the moment.
    return JobQueueObjectOf(LoadDefaultQueue(GetCurrentCoreThread()));
}

Result<void> JobQueueImpl::SetQueueDestinationQueue(JobQueueImpl* queue, JobQueueImpl* destination, JobQueueToken token)
{
    if (!HasToken(queue, token))
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "You are not allowed change the destination queue.");
    CoreJobQueue* target = nullptr;
    // Here JOBQUEUE_CURRENT means the worker pool, not the calling thread's default queue as in
    // ResolveCoreJobQueue.
    if (destination == JOBQUEUE_CURRENT)
        target = GetDefaultCoreQueue();
    else if (destination == JOBQUEUE_NONE)
        return CreateJobError(Here(__LINE__), "JOBQUEUE_NONE is an invalid queue for SetDestinationQueue()");
    else
        target = destination->coreQueue;
    CoreJobQueue* record = queue->coreQueue;
    // Reaches the workers the record has now. No reference to the destination is taken, so the
    // caller has to keep it alive while these workers may still enqueue there.
    for (Int32 i = 0; i < record->threadCount; ++i)
        StoreDefaultQueue(record->threads[i], target);
    return OK;
}

Result<void> JobQueueImpl::SetDestinationQueue(JobQueueImpl* destination)
{
    CoreThread* self = GetCurrentCoreThread();
    // Each text set below must begin with the six characters of "Stop: ", because the message is
    // formed by skipping exactly that many.
    const Char* refusal = nullptr;
    Int line = 0;
    // A worker's default queue is set from outside, through SetQueueDestinationQueue with the
    // token of its queue.
    if (self->kind == CORETHREAD_WORKER)
    {
        refusal = "Stop: You are not allowed to call SetDestinationQueue() from a worker thread";
        line = __LINE__;
    }
    else if (destination == JOBQUEUE_CURRENT)
    {
        refusal = "Stop: JOBQUEUE_CURRENT is an invalid queue for SetDestinationQueue()";
        line = __LINE__;
    }
    else if (destination == JOBQUEUE_NONE)
    {
        refusal = "Stop: JOBQUEUE_NONE is an invalid queue for SetDestinationQueue()";
        line = __LINE__;
    }
    if (refusal)
    {
        // The line and the error share the text; the error has it without "Stop: ".
        const Char* message = refusal + 6;
        StopLine(message, line);
        return CreateJobError(Here(line), message);
    }
    StoreDefaultQueue(self, destination->coreQueue);
    return OK;
}

JobQueueImpl* JobQueueImpl::GetMainThreadQueue()
{
    return g_mainThreadQueue.load(std::memory_order_acquire);
}

JobQueueImpl* JobQueueImpl::GetServiceIOQueue()
{
    return g_serviceIOQueue.load(std::memory_order_acquire);
}

// Runs waiting jobs on the calling thread, for the main thread's queue or one whose worker is
// parked. The timeout counts only for the main thread's queue; the loop below goes on until no job
// is left.
void JobQueueImpl::ExecuteJobs(JobQueueImpl* queue, Float64 timeout)
{
    CoreJobQueue* record = ResolveCoreJobQueue(queue);
    if (record == GetMainThreadCoreQueue())
    {
        ExecuteMainThreadJobs(record, timeout);
        return;
    }
    // A queue with ordinary workers has kind 0 and runs its jobs itself, so the call is refused.
    if (!record->queueKind)
    {
        StopLine("You are not allowed to call this, only the main thread run loop may", __LINE__);
        return;
    }
    // A queue without workers has nothing waiting: its jobs ran when they were enqueued.
    if (record->threadCount < 1)
        return;
    CoreThread* worker = record->threads[0];
    CoreThreadContext* context = &worker->context;
    CoreThread* self = GetCurrentCoreThread();
    // Remembered and put back at the end, so that the events logged in this loop do not shift the
    // worker context's own time.
    UInt64 eventTime = context->lastEventTime;
    JobInterfacePart* job = nullptr;
    while (CoreThreadContext::TakeLocalJob(context, &job, 0x202))
    {
        void* block = job->GetBlock();
        // Keeps the job alive past its run, because the log call afterwards still uses it.
        g_jobHooks.add.load(std::memory_order_acquire)(block);
        // Function and group are read before the run, as the job may no longer have them
        // afterwards.
        const void* function = JobStepFunctionOf(job);
        const void* group = GetJobGroupOf(job);
        RunNestedJob(self, job, 0);
        if (context->profiling.load(std::memory_order_relaxed) != 0)
            LogJobRunEvent(context, group, job, function);
        g_jobHooks.release.load(std::memory_order_acquire)(block);
    }
    context->lastEventTime = eventTime;
}

// ---------------------------------------------------------------------------------------------------------
// The built-in queues and the queue arguments
// ---------------------------------------------------------------------------------------------------------

Result<void> InitJobQueues()
{
    // Holds the first error only. The remaining queues are still tried after a failure, and slots
    // already filled are skipped, so a repeated call makes just what is lacking.
    Error failure;
    if (!g_workerPoolQueue.load(std::memory_order_acquire))
    {
        JobQueueImpl* pool = WrapStaticRecord(GetDefaultCoreQueue());
        g_workerPoolQueue.store(pool, std::memory_order_release);
        if (!pool)
            failure = CreateOutOfMemoryError(Here(__LINE__));
    }
    if (!g_mainThreadQueue.load(std::memory_order_acquire))
    {
        JobQueueImpl* main = WrapStaticRecord(GetMainThreadCoreQueue());
        g_mainThreadQueue.store(main, std::memory_order_release);
        if (!main && !failure)
            failure = CreateOutOfMemoryError(Here(__LINE__));
    }
    if (!g_threadlessQueue.load(std::memory_order_acquire))
    {
        OwnedQueueBlock* threadless = MakeOwnedQueue("Default Queue");
        // Set before the object is stored in the slot, so no other thread sees the queue without
        // its kind.
        if (threadless)
            threadless->record.queueKind = 1;
        g_threadlessQueue.store(threadless ? &threadless->object : nullptr, std::memory_order_release);
        if (!threadless && !failure)
            failure = CreateOutOfMemoryError(Here(__LINE__));
    }
    // Made after the other three, as it is the one that creates workers of its own. The count of 0
    // lets Configure take the worker thread count.
    if (!g_serviceIOQueue.load(std::memory_order_acquire))
    {
        Result<JobQueueImpl*> serviceIO =
            JobQueueImpl::Alloc(JOBQUEUE_TYPE_NORMAL, 0, JOBQUEUE_MODE_NO_SPIN, "ServiceIO Queue", nullptr);
        if (serviceIO)
            g_serviceIOQueue.store(serviceIO.GetValue(), std::memory_order_release);
        else if (!failure)
            failure = serviceIO.GetError();
    }
    if (failure)
        return failure;
    return OK;
}

void FreeJobQueues()
{
    // Released while the threadless queue is still in its slot, because DrainQueue points the
    // default queue of this queue's workers there.
    ReleaseSlot(g_serviceIOQueue);
    ReleaseSlot(g_mainThreadQueue);
    ReleaseSlot(g_threadlessQueue);
    ReleaseSlot(g_workerPoolQueue);
}

JobQueueImpl* GetDefaultJobQueue()
{
    return g_workerPoolQueue.load(std::memory_order_acquire);
}

// Turns a queue argument into a record: JOBQUEUE_NONE gives the threadless one, JOBQUEUE_CURRENT
// the calling thread's default, and an object its own. Callers can therefore pass the markers
// without a test.
CoreJobQueue* ResolveCoreJobQueue(const JobQueueImpl* queue)
{
    if (queue == JOBQUEUE_NONE)
        return GetThreadlessCoreQueue();
    if (queue == JOBQUEUE_CURRENT)
        return LoadDefaultQueue(GetCurrentCoreThread());
    return queue->coreQueue;
}

JobQueueImpl* JobQueueObjectOf(const CoreJobQueue* queue)
{
    return queue ? static_cast<JobQueueImpl*>(queue->handle) : nullptr;
}

CoreJobQueue* GetThreadlessCoreQueue()
{
    // Gives a usable record even before the built-in queues are made and after they are freed.
    JobQueueImpl* threadless = g_threadlessQueue.load(std::memory_order_acquire);
    return threadless ? threadless->coreQueue : FallbackThreadlessRecord();
}

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::JobQueueRef
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Also serves as a mark: InitJobQueueUnit compares the type's value kind with it to see whether
// MakeJobQueueType has run.
constexpr VALUEKIND JOBQUEUE_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    // A placeholder that stands in the static storage until MakeJobQueueType fills it.
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_jobQueueType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), JOBQUEUE_TYPE_NAME, &g_kernelModule};

// Gives back the one reference a value holds; a null instance holds none. The cast is needed
// because the operation receives its instance as const.
void ReleaseJobQueueInstance(const DataTypeImpl*, const void* instance)
{
    if (instance)
        JobQueueInterface::Free(static_cast<JobQueueImpl*>(const_cast<void*>(instance)));
}

// Only the release is specific to queues. Comparing and hashing have no implementation for this
// type.
constexpr HandleTypeOperations JOBQUEUE_TYPE_OPERATIONS{&ReleaseJobQueueInstance,
                                                        &DataTypeImpl::DefaultToString,
                                                        &DataTypeImpl::UnimplementedIsEqual,
                                                        &DataTypeImpl::UnimplementedCompare,
                                                        &DataTypeImpl::UnimplementedGetHashCode,
                                                        &DataTypeImpl::UnimplementedGetUniqueHashCode,
                                                        &DataTypeImpl::UnimplementedDescribeIO,
                                                        &DataTypeImpl::DefaultNewInstance};

// Fills the static storage in place, so the pointer JobQueueType returns stays the same before and
// after.
Result<void> MakeJobQueueType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              JOBQUEUE_VALUEKIND, JOBQUEUE_TYPE_OPERATIONS);
}

void DestructJobQueueType()
{
    DataTypeImpl::DestructStatic(g_jobQueueType.Get());
}

// Nothing to do here, because the queues are made by InitJobQueueUnit and released by
// FreeJobQueues.
Result<void> StartJobQueues(ImplementationDefinition&)
{
    return OK;
}

void StopJobQueues(ImplementationDefinition&) {}

// The unit's initialization: the data type, when its maker could not enter it yet, then the built-in queues. A
// failed initialization is not recorded for the shutdown, so the queues made before the failure go here.
Result<void> InitJobQueueUnit()
{
    // With a different value kind the type has not been made yet, so there is nothing to enter at
    // this point.
    if (g_jobQueueType.Get()._valueKind == JOBQUEUE_VALUEKIND)
    {
        Result<void> entered = PrivateRegisterDataTypeOnce(g_jobQueueType.Get(), false);
        if (!entered)
            return entered;
    }
    Result<void> made = InitJobQueues();
    if (!made)
        FreeJobQueues();
    return made;
}

} // namespace

const DataTypeImpl* JobQueueType()
{
    return &g_jobQueueType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(JobQueueInterface, "net.zelvo.interface.jobqueue", ZELVO_JOBQUEUE_METHODS,
                                    JobQueueImpl);

// Expands to one assignment for each method in the list, so a listed method without a JobQueueImpl
// member of that name does not compile.
#define ZELVO_DETAIL_FILL_JOBQUEUE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &JobQueueImpl::NAME;
void FillJobQueueMethodTable(JobQueueInterface::MTable& table)
{
    ZELVO_JOBQUEUE_METHODS(ZELVO_DETAIL_FILL_JOBQUEUE_SLOT)
}
#undef ZELVO_DETAIL_FILL_JOBQUEUE_SLOT

constinit ImplementationDefinition g_jobQueueImplementation{};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_jobQueueDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

// Connects the definition with its table filler, its start and stop functions and the maker of the
// data type during static initialization.
ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_jobQueueImplementation, JobQueueInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_jobQueueImplementation._implementationName = JOBQUEUE_IMPLEMENTATION_NAME;
    g_jobQueueImplementation._filler = &detail::FillMethodTable<JobQueueInterface, &FillJobQueueMethodTable>;
    g_jobQueueImplementation._init = &StartJobQueues; g_jobQueueImplementation._stop = &StopJobQueues;
    g_jobQueueImplementation._makeDataType = &MakeJobQueueType;
    g_jobQueueImplementation._staticDataType = &g_jobQueueType.Get())

static AtBinaryExit g_destructJobQueueType{&DestructJobQueueType};

} // namespace zelvo

// Pairs the unit's start with its shutdown. The data type registry is named as a dependency
// because InitJobQueueUnit may enter the type there.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitJobQueueUnit, &zelvo::FreeJobQueues,
                      {zelvo::g_jobQueueDataTypeRegistry, "zelvo/registrybase.h"})
