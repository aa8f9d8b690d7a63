// The waiter's side of a fork-join: a thread that waits for a job it enqueued itself runs that job itself when
// nothing else would run it in time; and the stack room that decides whether a wait may still run other jobs.
//
// Why a fork-join tree completes this way, on any number of workers, without a stall or a stack overflow:
// - A helping wait runs jobs from its own sources and from other workers as before; a job whose key is that of
//   an open wait (or of another exclusive resource) is parked, not run. Parking marks the job (run state 4) and
//   wakes the thread waiting for it: a parked job that its waiter waits for never stays behind the wait that
//   parked it. The waiter claims the run (4 becomes 3) and runs the job on its own stack, whichever thread
//   holds the parked entry; that entry only goes later (3 becomes 1). Keys keep apart the jobs a wait takes
//   from elsewhere; a job's own children are not such jobs, and parking them is what stalled a fork-join of one
//   job class or of closure jobs.
// - A thread that does not help (the main thread, a thread of its own) would only block: it runs its own
//   unstarted child at once, wherever its entry is. So does a worker whose stack is too short to help, and a
//   helping wait that found nothing to run (it does not sleep before that look, and no longer than
//   WAITED_JOB_IDLE_SECONDS after it while its child has not started): a child in the queue of a worker that
//   cannot come to it (blocked, or busy with a long job) is not left there, and a waiter that would only sleep
//   does not wait for a busy worker to reach it.
// - So each waited job runs: on its waiter, or on a thread that took it, which makes progress the same way. A
//   job waits only for jobs it enqueued, which start after it; a helping wait runs other jobs on top of its
//   stack, which started after everything below them. A wait below the top of a stack therefore waits for jobs
//   that started later than the jobs above it, two threads cannot wait for each other, and the newest job
//   anywhere always goes on.
// - Stack: a helping wait takes jobs that are not its own only while its stack keeps HELPING_STACK_RESERVE
//   (then it waits without helping, running its child itself). Running the child needs
//   WAITED_JOB_STACK_RESERVE; with less, the child goes to a thread of its own with a fresh stack, which runs
//   it and the children it waits for the same way: a chain of any depth completes, even on one worker.
#include <cfloat>

#include "corejobgroup.h"
#include "corejobqueue.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"

namespace zelvo
{

namespace
{

// On a thread started for a waited job: that job's queue, whose jobs the thread's own waits run as well.
thread_local CoreJobQueue* t_adoptedQueue = nullptr;

// Whether the job may run on thread while it waits: a plain job of thread's queue (or the adopted one). A
// group's jobs go with their group, a queue that does not help keeps its order, and a timer's job or one bound
// to a thread runs where it is.
Bool MayRunHere(const CoreThread* thread, CoreJobState* state)
{
    if (state->group.load(std::memory_order_acquire) || (state->jobFlags & (TIMER_JOB | THREAD_AFFINITY | THREAD_JOB)))
        return false;
    CoreJobQueue* queue = state->queue.load(std::memory_order_acquire);
    if (!queue || std::atomic_ref<UChar>(queue->noHelping).load(std::memory_order_relaxed))
        return false;
    return queue == thread->queue || queue == t_adoptedQueue;
}

Bool NotStarted(signed char runState)
{
    return runState == JOB_IDLE || runState == JOB_CLAIMED_BY_NOTIFICATION || runState == JOB_PARKED;
}

// The run claimed from the queue's entry; null when it started (or ended) meanwhile.
JobInterface::InvokeFn ClaimForWaiter(CoreJobState* state, JobInterfacePart* job)
{
    signed char current = state->runState.load(std::memory_order_acquire);
    while (NotStarted(current))
    {
        if (state->runState.compare_exchange_weak(current, JOB_RUN_BY_WAITER, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
        {
            JobInterface::InvokeFn function = state->function.load(std::memory_order_acquire);
            return function ? function : job->jumpTable->invoke;
        }
    }
    return nullptr;
}

// Runs a claimed job as thread's current job, inside a wait context of its own as a nested run is; the run holds
// a reference of its own, which the finish releases. The queue's entry counts the run when it is dropped.
void RunClaimed(CoreThread* thread, CoreJobState* state, JobInterfacePart* job, JobInterface::InvokeFn function)
{
    g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
    SavedWaitContext saved;
    ParkedJobTracker::EnterWaitContext(thread, &saved, DBL_MAX, false);
    thread->currentJob.store(job, std::memory_order_release);
    ErrorObject* result = function(job->GetBlock(), nullptr);
    thread->currentJob.store(GetNoJobMarker(), std::memory_order_release);
    if (thread->context.profiling.load(std::memory_order_relaxed) != 0)
        LogJobRunEvent(&thread->context, nullptr, job, reinterpret_cast<const void*>(function));
    FinishRunJob(state, job, result);
    // Restores the waiting job as the current one.
    ParkedJobTracker::CloseWaitContext(thread, saved);
}

void ReleaseBlock(void* block)
{
    g_jobHooks.release.load(std::memory_order_acquire)(block);
}

// The body of a thread started for a waited job (data: the job, with a reference for this run).
void RunAdopted(void* data, void*)
{
    auto* job = static_cast<JobInterfacePart*>(data);
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    CoreJobQueue* saved = t_adoptedQueue;
    t_adoptedQueue = state->queue.load(std::memory_order_acquire);
    // A worker may have taken it since: then it runs there.
    if (JobInterface::InvokeFn function = ClaimForWaiter(state, job))
        RunClaimed(GetCurrentCoreThread(), state, job, function);
    t_adoptedQueue = saved;
    ReleaseBlock(job->GetBlock());
}

// The waited job to a thread of its own; false when none could be started (the job stays where it is).
Bool StartAdopted(CoreThread* thread, JobInterfacePart* job)
{
    g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
    void* wrapper = WrapFunctionAsJob(&RunAdopted, job, false);
    if (!wrapper)
    {
        ReleaseBlock(job->GetBlock());
        return false;
    }
    // A start that failed ended the wrapper unrun: its reference on the job is still ours.
    Bool started = StartJobThread(JobInterfacePart::FromBlock(wrapper), thread->priority).IsOk();
    if (!started)
        ReleaseBlock(job->GetBlock());
    ReleaseBlock(wrapper);
    return started;
}

} // namespace

Int64 GetStackRoom(const CoreThread* thread)
{
    // A record made without its stack's bounds knows nothing of it. The record's limit assumes the whole stack
    // size below its top; the system's bound is higher where the thread's own data take part of the stack.
    if (!thread || thread->stackTop == 0)
        return 0;
    UInt64 lowest = GetCallingThreadStackLowest();
    if (lowest < thread->stackLimit)
        lowest = thread->stackLimit;
    UInt64 pointer = PrivateGetStackPointer();
    return pointer > lowest ? Int64(pointer - lowest) : 0;
}

Bool IsWaitedJobPending(const CoreJobState* state)
{
    return NotStarted(state->runState.load(std::memory_order_acquire));
}

Bool RunWaitedJob(CoreThread* thread, CoreJobState* state, JobInterfacePart* job, Bool idle)
{
    signed char runState = state->runState.load(std::memory_order_acquire);
    if (!NotStarted(runState) || !MayRunHere(thread, state))
        return false;
    Int64 room = GetStackRoom(thread);
    // A job that is not parked goes to whoever holds it, unless this thread would only block or idle meanwhile.
    if (runState != JOB_PARKED && !idle && !thread->nonWorker.load(std::memory_order_acquire) &&
        room >= HELPING_STACK_RESERVE)
        return false;
    if (room < WAITED_JOB_STACK_RESERVE)
    {
        // The main thread's jobs run on the main thread only.
        if (state->queue.load(std::memory_order_acquire) == GetMainThreadCoreQueue())
            return false;
        return StartAdopted(thread, job);
    }
    JobInterface::InvokeFn function = ClaimForWaiter(state, job);
    if (!function)
        return false;
    RunClaimed(thread, state, job, function);
    return true;
}

void MarkJobParked(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    // A group's jobs share their partition's state.
    if (!state || IsPartitionState(state))
        return;
    signed char current = state->runState.load(std::memory_order_acquire);
    for (;;)
    {
        if (current != JOB_IDLE && current != JOB_CLAIMED_BY_NOTIFICATION)
            return;
        if (state->runState.compare_exchange_weak(current, JOB_PARKED, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
            break;
    }
    // The thread waiting for it (the finished list's waiting thread, counted by the list) may run it now.
    ObserverList& list = state->finishedObservers;
    list.lock.Lock();
    CoreThread* waiter = list.thread;
    if (waiter)
        AddReference(waiter);
    list.lock.Unlock();
    if (waiter)
    {
        WakeCoreThread(waiter);
        ReleaseCoreThreadRef(&waiter);
    }
}

} // namespace zelvo
