// The waiter's side of a fork-join: a thread about to wait for a job it enqueued itself, and that has not
// started, runs it at once on its own stack; and the stack room that decides whether a wait may still run jobs.
//
// Why a fork-join tree completes this way, on any number of workers, without a stall or a stack overflow:
// - A waited job is never left unstarted behind its waiter. The waiter claims the run (run state 0 or 2 becomes
//   3) wherever the job's entry sits, in any worker's inbox, deque or parked list; that entry only goes later
//   (3 becomes 1). The keys and exclusive resources of open waits do not apply: they keep apart the jobs a wait
//   takes from elsewhere, and a job's own children are not such jobs (parking them is what stalled a fork-join
//   of one job class).
// - So each waited job runs on some thread. A job waits only for jobs it enqueued, which start after it; a
//   helping wait runs other jobs on top of its stack, which started after everything below them. A thread that
//   waits below the top of its stack therefore waits for something that started later than the jobs above it;
//   two threads cannot wait for each other, and the newest job anywhere always makes progress.
// - Stack: a helping wait takes jobs that are not its own only while its stack keeps HELPING_STACK_RESERVE
//   (otherwise it waits without helping: its job runs elsewhere). Running its own child needs
//   WAITED_JOB_STACK_RESERVE; with less, the child goes to a thread of its own with a fresh stack, which runs
//   it, and the children that it waits for, the same way. A chain of any depth completes, even on one worker.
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

// Whether the job is thread's to run while it waits: a plain job of thread's queue (or the adopted one). A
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

Bool NotStarted(const CoreJobState* state)
{
    signed char current = state->runState.load(std::memory_order_acquire);
    return current == JOB_IDLE || current == JOB_CLAIMED_BY_NOTIFICATION;
}

// The run claimed from the queue's entry; null when it started (or ended) meanwhile.
JobInterface::InvokeFn ClaimForWaiter(CoreJobState* state, JobInterfacePart* job)
{
    signed char current = state->runState.load(std::memory_order_acquire);
    while (current == JOB_IDLE || current == JOB_CLAIMED_BY_NOTIFICATION)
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

// Runs a claimed job as thread's current job; the run holds a reference of its own, which the finish releases.
// The queue's entry counts the run when it is dropped.
void RunClaimed(CoreThread* thread, CoreJobState* state, JobInterfacePart* job, JobInterface::InvokeFn function)
{
    g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
    JobInterfacePart* waiting = thread->currentJob.load(std::memory_order_acquire);
    thread->currentJob.store(job, std::memory_order_release);
    ErrorObject* result = function(job->GetBlock(), nullptr);
    thread->currentJob.store(waiting, std::memory_order_release);
    if (thread->context.profiling.load(std::memory_order_relaxed) != 0)
        LogJobRunEvent(&thread->context, nullptr, job, reinterpret_cast<const void*>(function));
    FinishRunJob(state, job, result);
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
    // A record made without its stack's bounds knows nothing of it.
    if (!thread || thread->stackTop == 0)
        return 0;
    UInt64 pointer = PrivateGetStackPointer();
    return pointer > thread->stackLimit ? Int64(pointer - thread->stackLimit) : 0;
}

Bool RunWaitedJob(CoreThread* thread, CoreJobState* state, JobInterfacePart* job)
{
    if (!MayRunHere(thread, state) || !NotStarted(state))
        return false;
    if (GetStackRoom(thread) < WAITED_JOB_STACK_RESERVE)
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

} // namespace zelvo
