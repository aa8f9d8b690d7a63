// The kernel's records of a job.
//
// A job object is a counted block: its class's destruction table, then the job interface part (the JobInterface
// jump table pointer and the CoreJobState pointer), then the job's data. The job operations receive the address
// of the interface part; the count word sits two pointers in front of it, the block address one pointer.
//
// CoreJobState is what the job system knows of a job: who enqueued it, whether it runs, was cancelled or
// finished, its result, the records of the threads that wait for it and its observers. Records of ordinary jobs
// come from one process-wide pool of blocks of 256 records that never move (other threads hold their addresses);
// a released record goes to a lock-free free queue and is handed out again.
#pragma once

#include <atomic>

#include "coreconditionvariable.h"
#include "zelvo/apibase.h"
#include "zelvo/error.h"
#include "zelvo/job.h"
#include "zelvo/result.h"

namespace zelvo
{

struct CoreJobGroup;
struct CoreJobQueue;
struct CoreThread;

// The jump table of a job class, in slot order (GetKey may be null).
struct JobInterface
{
    // Runs the job's destructor; returns the memory block to free (the block itself for an ordinary job).
    using DestructFn = void* (*)(void* block);
    // Does the work; null for success or one counted error reference, which becomes the job's result. The value
    // JOB_CANCELLED_MARKER is reserved.
    using InvokeFn = ErrorObject* (*)(void* block, void* argument);
    // Kind 0: the job's name (8-bit, zero-terminated, or null); kind 1: the job option bits.
    using GetInfoFn = const void* (*)(const void* block, Int kind, Int reserved);
    // The job's exclusive key.
    using GetKeyFn = const void* (*)(const void* block, const void* reserved1, const void* reserved2,
                                     const void* reserved3);

    DestructFn destruct;
    InvokeFn invoke;
    GetInfoFn getInfo;
    GetKeyFn getKey;
};

// GetInfo kinds.
inline constexpr Int JOB_INFO_NAME = 0;
inline constexpr Int JOB_INFO_OPTIONS = 1;

// Job option bits (GetInfo kind 1).
inline constexpr UInt32 JOB_OPTION_CANCEL_IS_ERROR = 0x1;
inline constexpr UInt32 JOB_OPTION_NO_AUTO_CANCEL = 0x2;
inline constexpr UInt32 JOB_OPTION_ANY_WAITER = 0x4;

// CoreJobState::jobFlags.
inline constexpr UChar TIMER_JOB = 0x01;
inline constexpr UChar OWN_ALLOCATION = 0x02;
inline constexpr UChar THREAD_AFFINITY = 0x04;
inline constexpr UChar THREAD_JOB = 0x08;
inline constexpr UChar SINGLE_JOB_GROUP = 0x10;

// What a cancelled job's work function returns, and that function.
inline ErrorObject* const JOB_CANCELLED_MARKER = reinterpret_cast<ErrorObject*>(UIntPtr(1));
ErrorObject* NoOpJobFunction(void* block, void* argument);

struct CoreJobState;

// The job interface part of a job block.
struct JobInterfacePart
{
    const JobInterface* jumpTable;
    std::atomic<CoreJobState*> state;

    void* GetBlock() { return reinterpret_cast<void**>(this) - 1; }
    static JobInterfacePart* FromBlock(void* block)
    {
        return reinterpret_cast<JobInterfacePart*>(static_cast<void**>(block) + 1);
    }
};

// The head of every job block.
struct JobBlockHead
{
    const void* destructionTable;
    JobInterfacePart part;
};

struct CoreJobState
{
    std::atomic<CoreThread*> owner{nullptr};
    std::atomic<CoreJobGroup*> group{nullptr};
    Int16 partitionIndex = -1;
    UChar jobFlags = 0;
    // 0 idle, 1 running, -2 cancelled before it ran, -1 cancelled while running (or its finish claimed by the
    // runner); ours: 2 claimed by a notification that enqueues the observer job, 3 run by its waiter while a
    // queue still holds it (1 once that entry is dropped), 4 parked by a nested wait and not started, -3 finished
    // unrun by a waiter while a queue still holds it (also 3 once cancelled), -4 that queue entry dropped.
    // Negative: cancelled. While 3 or -3 the queue's entry keeps its claim: the job counts as running, and a
    // finished observer's next run waits for that entry (rerunQueue).
    std::atomic<signed char> runState{0};
    std::atomic<JobInterface::InvokeFn> function{nullptr};
    std::atomic<UInt64> waiterWord{0};
    std::atomic<ErrorObject*> result{nullptr};
    std::atomic<ObserverList*> cancelledObservers{nullptr};
    std::atomic<void*> predecessor{nullptr}; // counted job block
    // Ours: the queue the job was enqueued on (null until then, and for a job on a thread of its own): a waiter
    // runs its own child only where the child's queue would have run it.
    std::atomic<CoreJobQueue*> queue{nullptr};
    // Ours: the queue of a finished observer's run claimed while a queue still held the job's entry; that
    // entry's drop enqueues the run (null: none pending).
    std::atomic<CoreJobQueue*> rerunQueue{nullptr};
    CoreConditionVariable finished;
    ObserverList finishedObservers;

    // As AllocCoreJobState makes a record.
    CoreJobState();
};

// A record from the pool (free queue first, then the next record of the last block); null only when memory for a
// new block cannot be had.
[[nodiscard]] CoreJobState* AllocCoreJobState();
// Gives job a state when it has none (one of two racing threads wins; the loser's record goes back). Null when no
// record can be had within about a second of retrying.
[[nodiscard]] CoreJobState* EnsureJobState(JobInterfacePart* job);
// Whether the job was enqueued or started and has not finished.
[[nodiscard]] Bool IsJobRunning(const CoreJobState* state);
// Releases a record: an own allocation is destroyed and freed, a pool record goes back to the free queue.
void ReleaseCoreJobState(CoreJobState* state);
// Shutdown: records whose finished list still holds entries are made anew, the free queue is emptied and every
// block freed.
void FreeCoreJobPool();
// The last release of a job: Destruct, the returned block freed through the kernel allocator, the state released.
void DestroyJob(JobInterfacePart* job);

// The finished condition's begin counter is past its target.
inline Bool IsJobFinished(const CoreJobState* state)
{
    return state->finished.IsSignalled();
}

// The two "JobDummy" jobs: the no-job marker and the waiting-for-work dummy; false (with a "Stop" line) when one
// could not be made (FreeDummyJobs frees the other).
Bool MakeDummyJobs();
void FreeDummyJobs();
JobInterfacePart* GetNoJobMarker();
JobInterfacePart* GetWaitingForWorkDummy();

// "ThreadInterface " + pointer + " (CoreJobState: " + state pointer + ")".
String ThreadObjectToString(const JobInterfacePart* thread);

// ---- Operations on one job.

// Run states (CoreJobState::runState).
inline constexpr signed char JOB_IDLE = 0;
inline constexpr signed char JOB_RUNNING = 1;
inline constexpr signed char JOB_CLAIMED_BY_NOTIFICATION = 2;
inline constexpr signed char JOB_RUN_BY_WAITER = 3; // ... and a queue still holds it
inline constexpr signed char JOB_PARKED = 4;
inline constexpr signed char JOB_CANCELLED_WHILE_RUNNING = -1;
inline constexpr signed char JOB_CANCELLED_BEFORE_RUN = -2;
inline constexpr signed char JOB_FINISHED_UNRUN = -3;
inline constexpr signed char JOB_FINISHED_UNRUN_DROPPED = -4; // ... and the queue let go of it

// WaitForJob flags.
inline constexpr UInt32 WAIT_ABORT_ON_CANCEL = 0x1; // return early when the waiter's own current job is cancelled
inline constexpr UInt32 WAIT_BLOCKING = 0x2;        // never run other jobs while waiting
inline constexpr UInt32 WAIT_WAKE_OBSERVER = 0x4;   // wait through a wake-up observer job

// The job's option bits (GetInfo kind 1).
[[nodiscard]] UInt32 GetJobOptions(const JobInterfacePart* job);
// Starts job as the body of a new standalone thread of the given priority.
[[nodiscard]] Result<void> StartJobThread(JobInterfacePart* job, Int16 priority);
// Hands job to queue from thread (CoreJobQueue::Enqueue with any worker).
void EnqueueJobOnCoreQueue(JobInterfacePart* job, CoreJobQueue* queue, CoreThread* thread);
// True when the job is finished (time-out in seconds; flags WAIT_...).
[[nodiscard]] Bool WaitForJob(CoreJobState* state, JobInterfacePart* job, Float64 timeout, UInt32 waitFlags);
// The waiter's side of a fork-join (see waitedjobs.cpp): thread, waiting for a job it enqueued itself that has
// not started, runs it here when a nested wait parked it, when thread does not help (it would only block), when
// its stack is too short to help, or when idle (its helping wait found nothing else to run); with too little stack even
// for that, the job goes to a thread of its own, which runs it and the jobs that it waits for alike. True when the job
// was run here (it has finished) or handed to such a thread; false when it is not this thread's to run now.
[[nodiscard]] Bool RunWaitedJob(CoreThread* thread, CoreJobState* state, JobInterfacePart* job, Bool idle = false);
// Whether the job has not started yet (idle, claimed by a notification, or parked).
[[nodiscard]] Bool IsWaitedJobPending(const CoreJobState* state);
// The longest sleep of a helping wait whose child has not started and is not its to run.
inline constexpr Float64 WAITED_JOB_IDLE_SECONDS = 0.002;
// Marks a job parked by a nested wait (4, when it had not started) and wakes the thread waiting for it, which
// may run it now.
void MarkJobParked(JobInterfacePart* job);
// Bytes of stack the calling thread has left above its record's stack limit; 0 when the record does not know
// its stack (or the stack pointer is outside it).
[[nodiscard]] Int64 GetStackRoom(const CoreThread* thread);
// What a helping wait keeps free before it runs another thread's job, and what running a waited job inline
// needs at least.
inline constexpr Int64 HELPING_STACK_RESERVE = 262144;
inline constexpr Int64 WAITED_JOB_STACK_RESERVE = 65536;
// Stores the job's result (one reference of error is taken); JOB_CANCELLED_MARKER marks the job cancelled.
void SetJobResult(CoreJobState* state, JobInterfacePart* job, ErrorObject* error);
// Cancels the job (and its predecessor); cancelGroup cancels a partition's whole group.
void CancelCoreJob(CoreJobState* state, Bool cancelGroup);
// The work function a runner calls; marks the job running. NoOpJobFunction for a cancelled job; null when the job
// was already finished unrun while it sat in a queue: the runner then only drops its reference
// (ReleaseQueuedJob).
[[nodiscard]] JobInterface::InvokeFn GetJobFunction(CoreJobState* state, JobInterfacePart* job);
// What a runner does after the work function returned result: the result stored (SetJobResult), the job
// finished, the queue's reference released.
void FinishRunJob(CoreJobState* state, JobInterfacePart* job, ErrorObject* result);
// The reference a queue held, released.
void ReleaseQueuedJob(JobInterfacePart* job);
[[nodiscard]] Result<void> AddFinishedObserver(CoreJobState* state, JobInterfacePart* job, JobInterfacePart* observer,
                                               CoreJobQueue* queue);
// The drop of a queue entry whose run its waiter took: a finished observer's run that waited for it is claimed
// and enqueued now.
void PassDeferredObserverRun(CoreJobState* state, JobInterfacePart* job);
[[nodiscard]] Result<void> AddCancelledObserver(CoreJobState* state, JobInterfacePart* observer, CoreJobQueue* queue);
[[nodiscard]] Result<void> RemoveCancelledObserver(CoreJobState* state, JobInterfacePart* observer);
// Idle again: owner null, run state 0, function null, not finished, result released.
void ResetCoreJobState(CoreJobState* state);
// Ends a job that will never run (cancelled result, finished once, the queue's or start's reference released).
void FinishUnrunJob(JobInterfacePart* job);
// The key that keeps jobs apart in nested waits: the job's GetKey, else its group, else 2 on the main thread,
// else its jump table.
[[nodiscard]] const void* GetJobKey(JobInterfacePart* job);
[[nodiscard]] CoreJobGroup* GetJobGroupOf(JobInterfacePart* job);
[[nodiscard]] const void* GetJobExclusiveResource(JobInterfacePart* job);
// A work function that runs the job's Invoke with the running thread's exclusive resource set to its group's.
ErrorObject* RunWithExclusiveResource(void* block, void* argument);
// Whether a stop request of thread cancels job when it waits or checks for cancellation: any request, except
// the soft one for a job with JOB_OPTION_NO_AUTO_CANCEL.
[[nodiscard]] Bool JobCancelledByStopRequest(const CoreThread* thread, const JobInterfacePart* job);
// Whether the calling thread's record is the main record.
[[nodiscard]] Bool IsMainThread();

// Inspection for tests: the pool's block count, records handed out of the last block, and free queue length.
Int PrivateGetCoreJobPoolBlockCount();
Int PrivateGetCoreJobPoolFreeCount();
// The records a block of the pool holds.
inline constexpr Int CORE_JOB_POOL_BLOCK_RECORDS = 256;

} // namespace zelvo
