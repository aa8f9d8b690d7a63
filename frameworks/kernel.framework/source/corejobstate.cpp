// The pool of CoreJobState records: blocks of 256 records that never move, a lock-free free queue in front of
// them, and the operations that hand records out, install them in jobs and take them back.
#include <new>

#include "corejobgroup.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "xpxcqueues.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

namespace
{

// Memory that does not come back within this time fails EnsureJobState instead of spinning for ever.
constexpr Float64 MEMORY_RETRY_SECONDS = 1.0;

struct CoreJobPool
{
    Spinlock lock; // untracked: the spin tracker's own records come from here
    CoreJobState** blocks = nullptr;
    Int blockCount = 0;
    Int blockCapacity = 0;
    Int usedInLast = CORE_JOB_POOL_BLOCK_RECORDS;
};

constinit CoreJobPool g_pool;
constinit XpxcQueue<CoreJobState*, 256> g_freeQueue;

// Before the free queue itself goes at exit: its records are dropped with the blocks, not reported as left over.
void FreeCoreJobPoolAtExit()
{
    FreeCoreJobPool();
}
AtBinaryExit g_coreJobPoolExit{&FreeCoreJobPoolAtExit};

// Room for one more block pointer: 1.5 times plus one, raised to a multiple of 16.
Bool GrowBlockList()
{
    if (g_pool.blockCount < g_pool.blockCapacity)
        return true;
    Int capacity = (g_pool.blockCapacity * 3 / 2 + 1 + 15) / 16 * 16;
    auto* blocks = static_cast<CoreJobState**>(HookAlloc(capacity * Int(sizeof(CoreJobState*)), false, nullptr));
    if (!blocks)
        return false;
    for (Int i = 0; i < g_pool.blockCount; ++i)
        blocks[i] = g_pool.blocks[i];
    HookFree(g_pool.blocks);
    g_pool.blocks = blocks;
    g_pool.blockCapacity = capacity;
    return true;
}

void ResetPoolRecord(CoreJobState* state)
{
    state->owner.store(nullptr, std::memory_order_relaxed);
    state->group.store(nullptr, std::memory_order_relaxed);
    state->partitionIndex = -1;
    state->jobFlags = 0;
    state->runState.store(0, std::memory_order_relaxed);
    state->function.store(nullptr, std::memory_order_relaxed);
    state->predecessor.store(nullptr, std::memory_order_relaxed);
    state->queue.store(nullptr, std::memory_order_relaxed);
    state->rerunQueue.store(nullptr, std::memory_order_relaxed);
}

} // namespace

// What a record's destruction and a pool record's release share: the result and the cancelled observers go.
void ReleaseJobStateParts(CoreJobState* state)
{
    if (ErrorObject* result = state->result.exchange(nullptr, std::memory_order_acq_rel);
        result && result != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(result);
    if (ObserverList* cancelled = state->cancelledObservers.exchange(nullptr, std::memory_order_acq_rel))
    {
        cancelled->Destroy();
        cancelled->~ObserverList();
        HookFree(cancelled);
    }
    if (void* predecessor = state->predecessor.exchange(nullptr, std::memory_order_acq_rel))
        JobRef::Adopt(predecessor).Reset();
}

CoreJobState::CoreJobState()
{
    finished.target.store(1, std::memory_order_relaxed);
    finished.observerList.store(&finishedObservers, std::memory_order_relaxed);
    finishedObservers.counter.store(1, std::memory_order_relaxed);
    finishedObservers.flags = ObserverList::CLEAR_AFTER_NOTIFY;
}

CoreJobState* AllocCoreJobState()
{
    CoreJobState* state = nullptr;
    if (g_freeQueue.Pop(&state))
        return state;
    g_pool.lock.LockUntracked();
    if (g_pool.usedInLast == CORE_JOB_POOL_BLOCK_RECORDS)
    {
        // A block is allocated once for all its records and never grown: records' addresses are held elsewhere.
        auto* block = static_cast<CoreJobState*>(
            HookAlloc(CORE_JOB_POOL_BLOCK_RECORDS * Int(sizeof(CoreJobState)), false, nullptr));
        if (!block || !GrowBlockList())
        {
            HookFree(block);
            g_pool.lock.UnlockUntracked();
            return nullptr;
        }
        g_pool.blocks[g_pool.blockCount++] = block;
        g_pool.usedInLast = 0;
    }
    state = g_pool.blocks[g_pool.blockCount - 1] + g_pool.usedInLast++;
    g_pool.lock.UnlockUntracked();
    return new (state) CoreJobState();
}

CoreJobState* EnsureJobState(JobInterfacePart* job)
{
    if (CoreJobState* state = job->state.load(std::memory_order_acquire))
        return state;
    CoreJobState* made = AllocCoreJobState();
    if (!made)
    {
        Float64 giveUp = GetHighResolutionTime() + MEMORY_RETRY_SECONDS;
        SpinWaitRecord spin{0, SPIN_FIRST_STEP, job};
        while (!(made = AllocCoreJobState()))
        {
            if (GetHighResolutionTime() >= giveUp)
                return nullptr;
            PrivateSpinBackoff(&spin);
        }
    }
    made->owner.store(nullptr, std::memory_order_relaxed);
    made->runState.store(0, std::memory_order_relaxed);
    made->queue.store(nullptr, std::memory_order_relaxed);
    made->function.store(nullptr, std::memory_order_relaxed);
    made->finished.target.exchange(made->finished.count.load(std::memory_order_acquire) + 1, std::memory_order_acq_rel);
    CoreJobState* expected = nullptr;
    if (job->state.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    ReleaseCoreJobState(made);
    return expected;
}

Bool IsJobRunning(const CoreJobState* state)
{
    if (CoreJobGroup* group = state->group.load(std::memory_order_acquire))
        return group->enqueuingThread.load(std::memory_order_acquire) != nullptr && !group->IsFinished();
    if (state->owner.load(std::memory_order_acquire) == nullptr)
        return false;
    // Finished by a waiter while a queue still holds it: a reset now would let the stale entry run it.
    signed char runState = state->runState.load(std::memory_order_acquire);
    return !IsJobFinished(state) || runState == JOB_FINISHED_UNRUN || runState == JOB_RUN_BY_WAITER;
}

void ReleaseCoreJobState(CoreJobState* state)
{
    ReleaseJobStateParts(state);
    if (state->jobFlags & OWN_ALLOCATION)
    {
        state->finishedObservers.Destroy();
        state->finished.Free();
        JobWaiters::Free(&state->waiterWord);
        state->~CoreJobState();
        HookFree(state);
        return;
    }
    ResetPoolRecord(state);
    if (!g_freeQueue.Push(state))
        ZELVO_ASSERT(!"the job record's free queue cannot grow");
}

void FreeCoreJobPool()
{
    g_pool.lock.LockUntracked();
    for (Int b = 0; b < g_pool.blockCount; ++b)
    {
        Int used = b == g_pool.blockCount - 1 ? g_pool.usedInLast : CORE_JOB_POOL_BLOCK_RECORDS;
        for (Int i = 0; i < used; ++i)
        {
            CoreJobState* state = g_pool.blocks[b] + i;
            if (state->finishedObservers.count != 0)
            {
                state->finishedObservers.Destroy();
                state->~CoreJobState();
                new (state) CoreJobState();
            }
            state->finished.Free();
            JobWaiters::Free(&state->waiterWord);
        }
    }
    CoreJobState* released = nullptr;
    while (g_freeQueue.Pop(&released))
    {
    }
    g_freeQueue.Reset();
    for (Int b = 0; b < g_pool.blockCount; ++b)
        HookFree(g_pool.blocks[b]);
    HookFree(g_pool.blocks);
    g_pool.blocks = nullptr;
    g_pool.blockCount = 0;
    g_pool.blockCapacity = 0;
    g_pool.usedInLast = CORE_JOB_POOL_BLOCK_RECORDS;
    g_pool.lock.UnlockUntracked();
}

Int PrivateGetCoreJobPoolBlockCount()
{
    g_pool.lock.LockUntracked();
    Int count = g_pool.blockCount;
    g_pool.lock.UnlockUntracked();
    return count;
}

Int PrivateGetCoreJobPoolFreeCount()
{
    return g_freeQueue.Count();
}

// ---- operations on one job's state ----

namespace
{

// The run state moved to cancelled (0 and a notification's claim to -2, 1 to -1); a negative one stays. A run
// its waiter took while a queue still holds the entry goes to -3: that entry keeps its claim until it is dropped,
// or a reset would let it run the job again.
void MarkCancelled(CoreJobState* state)
{
    signed char current = state->runState.load(std::memory_order_acquire);
    while (current >= 0)
    {
        signed char cancelled = current == JOB_RUN_BY_WAITER ? JOB_FINISHED_UNRUN
                                : current == JOB_RUNNING     ? JOB_CANCELLED_WHILE_RUNNING
                                                             : JOB_CANCELLED_BEFORE_RUN;
        if (state->runState.compare_exchange_weak(current, cancelled, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
            return;
    }
}

void StoreResult(CoreJobState* state, ErrorObject* error)
{
    if (state->result.load(std::memory_order_acquire) == error)
        return;
    if (error)
        PrivateAddErrorReference(error);
    if (ErrorObject* old = state->result.exchange(error, std::memory_order_acq_rel); old && old != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(old);
}

} // namespace

UInt32 GetJobOptions(const JobInterfacePart* job)
{
    if (!job || !job->jumpTable || !job->jumpTable->getInfo)
        return 0;
    return UInt32(
        UIntPtr(job->jumpTable->getInfo(const_cast<JobInterfacePart*>(job)->GetBlock(), JOB_INFO_OPTIONS, 0)));
}

void SetJobResult(CoreJobState* state, JobInterfacePart* job, ErrorObject* error)
{
    CoreJobGroup* group = state->group.load(std::memory_order_acquire);
    if (error == JOB_CANCELLED_MARKER)
    {
        // A partition's run state is shared by its jobs: one job's end unrun does not cancel the others.
        if (!group)
            MarkCancelled(state);
        if (!(GetJobOptions(job) & JOB_OPTION_CANCEL_IS_ERROR))
            return;
        Error early = CreateJobError(ZELVO_SOURCE_LOCATION, "Early job cancellation.");
        if (group)
            CoreJobGroup::AddError(group, early.GetObject());
        else
            StoreResult(state, early.GetObject());
        return;
    }
    // A partition's errors are its group's.
    if (group)
        CoreJobGroup::AddError(group, error);
    else
        StoreResult(state, error);
}

void ReleaseQueuedJob(JobInterfacePart* job)
{
    // A queue holds no reference on a group's job.
    if (IsPartitionState(job->state.load(std::memory_order_acquire)))
        return;
    JobRef::Adopt(job->GetBlock()).Reset();
}

void FinishRunJob(CoreJobState* state, JobInterfacePart* job, ErrorObject* result)
{
    if (result)
    {
        SetJobResult(state, job, result);
        // The work function handed over one reference; the state took its own.
        if (result != JOB_CANCELLED_MARKER)
            PrivateReleaseErrorReference(result);
    }
    if (IsPartitionState(state))
    {
        // One job of the partition less; the last may end the group, which destroys its jobs: job is not
        // touched after this.
        state->finished.Set();
        return;
    }
    state->finished.Set();
    ReleaseQueuedJob(job);
}

JobInterface::InvokeFn GetJobFunction(CoreJobState* state, JobInterfacePart* job)
{
    // A partition is shared by its jobs: the group's cancel byte and the record's cancellation decide, and
    // neither changes here.
    if (CoreJobGroup* group = state->group.load(std::memory_order_acquire))
    {
        if (group->cancelByte.load(std::memory_order_acquire) < 0 ||
            state->runState.load(std::memory_order_acquire) < 0)
            return &NoOpJobFunction;
        JobInterface::InvokeFn function = state->function.load(std::memory_order_acquire);
        return function && function != &NoOpJobFunction ? function : job->jumpTable->invoke;
    }
    signed char current = state->runState.load(std::memory_order_acquire);
    for (;;)
    {
        switch (current)
        {
        case JOB_IDLE:
        case JOB_CLAIMED_BY_NOTIFICATION:
        case JOB_PARKED:
            if (state->runState.compare_exchange_weak(current, JOB_RUNNING, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
            {
                JobInterface::InvokeFn function = state->function.load(std::memory_order_acquire);
                return function ? function : job->jumpTable->invoke;
            }
            continue;
        case JOB_CANCELLED_BEFORE_RUN:
            // The runner claims the finish; a waiter that sees -1 now waits for it instead of finishing.
            if (state->runState.compare_exchange_weak(current, JOB_CANCELLED_WHILE_RUNNING, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
                return &NoOpJobFunction;
            continue;
        case JOB_FINISHED_UNRUN:
            // A waiter finished it while it sat here (or ran it, and it was cancelled): the queue's entry only
            // goes, and hands on what waited for it.
            if (state->runState.compare_exchange_weak(current, JOB_FINISHED_UNRUN_DROPPED, std::memory_order_seq_cst,
                                                      std::memory_order_acquire))
            {
                PassDeferredObserverRun(state, job);
                return nullptr;
            }
            continue;
        case JOB_RUN_BY_WAITER:
            // Its waiter runs (or ran) it: the queue's entry only goes, and hands on what waited for it.
            if (state->runState.compare_exchange_weak(current, JOB_RUNNING, std::memory_order_seq_cst,
                                                      std::memory_order_acquire))
            {
                PassDeferredObserverRun(state, job);
                return nullptr;
            }
            continue;
        default:
            // Running or finished by another taker already: never a second run or finish.
            return nullptr;
        }
    }
}

void FinishUnrunJob(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    if (!state)
    {
        ReleaseQueuedJob(job);
        return;
    }
    if (void* predecessor = state->predecessor.exchange(nullptr, std::memory_order_acq_rel))
        JobRef::Adopt(predecessor).Reset();
    if (IsPartitionState(state))
    {
        // The partition counts the job as done; the run state is the partition's, not this job's.
        if (GetJobOptions(job) & JOB_OPTION_CANCEL_IS_ERROR)
            SetJobResult(state, job, JOB_CANCELLED_MARKER);
        state->finished.Set();
        return;
    }
    signed char current = state->runState.load(std::memory_order_acquire);
    for (;;)
    {
        if (current == JOB_IDLE || current == JOB_CLAIMED_BY_NOTIFICATION || current == JOB_PARKED ||
            current == JOB_CANCELLED_BEFORE_RUN)
        {
            if (state->runState.compare_exchange_weak(current, JOB_CANCELLED_WHILE_RUNNING, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
                break;
            continue;
        }
        Bool heldEntry = current == JOB_FINISHED_UNRUN || current == JOB_RUN_BY_WAITER;
        if (heldEntry && !state->runState.compare_exchange_weak(
                             current, current == JOB_RUN_BY_WAITER ? JOB_RUNNING : JOB_FINISHED_UNRUN_DROPPED,
                             std::memory_order_seq_cst, std::memory_order_acquire))
            continue;
        // Finished (or being run) by someone else: only the reference goes.
        if (heldEntry)
            PassDeferredObserverRun(state, job);
        ReleaseQueuedJob(job);
        return;
    }
    FinishRunJob(state, job, JOB_CANCELLED_MARKER);
}

void ResetCoreJobState(CoreJobState* state)
{
    state->owner.store(nullptr, std::memory_order_release);
    state->queue.store(nullptr, std::memory_order_release);
    state->runState.store(JOB_IDLE, std::memory_order_release);
    state->function.store(nullptr, std::memory_order_release);
    state->finished.target.exchange(Int32(UInt32(state->finished.count.load(std::memory_order_acquire)) + 1),
                                    std::memory_order_acq_rel);
    if (ErrorObject* result = state->result.exchange(nullptr, std::memory_order_acq_rel);
        result && result != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(result);
}

void CancelCoreJob(CoreJobState* state, Bool cancelGroup)
{
    if (CoreJobGroup* group = state->group.load(std::memory_order_acquire); group && cancelGroup)
    {
        CoreJobGroup::Cancel(group, true);
        return;
    }
    if (void* predecessor = state->predecessor.exchange(nullptr, std::memory_order_acq_rel))
    {
        JobRef held = JobRef::Adopt(predecessor);
        if (auto* predecessorState = static_cast<CoreJobState*>(held.GetState()))
            CancelCoreJob(predecessorState, true);
    }
    JobInterfacePart* noJob = GetNoJobMarker();
    if (noJob && noJob->state.load(std::memory_order_acquire) == state)
        return;
    UInt64 word = JobWaiters::Lock(&state->waiterWord);
    MarkCancelled(state);
    state->function.store(&NoOpJobFunction, std::memory_order_release);
    if (word & JobWaiters::LIST_BIT)
    {
        auto* list = reinterpret_cast<JobWaiters::List*>(UIntPtr(word & ~UInt64(3)));
        for (Int32 i = 0; i < list->count; ++i)
            if (list->records[i])
                list->records[i]->Notify(0);
    }
    else if (word != 0)
        reinterpret_cast<ConditionRecord*>(UIntPtr(word))->Notify(0);
    state->waiterWord.store(word, std::memory_order_release);
    if (ObserverList* cancelled = state->cancelledObservers.load(std::memory_order_acquire))
    {
        if (!(cancelled->flags & ObserverList::COUNTED) ||
            cancelled->counter.fetch_sub(1, std::memory_order_acq_rel) == 1)
            cancelled->NotifyAll();
    }
}

} // namespace zelvo
