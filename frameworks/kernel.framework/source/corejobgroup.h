// CoreJobGroup: a set of jobs run as one unit. Jobs and child groups are collected, the group is enqueued once
// and split into partitions (one CoreJobState per partition, taken from a recycled partition table), and
// waiters wait for the whole group. Here: the record, its partition tables, waiting, cancelling, collecting
// errors and destruction, and the group operations the thread services forward to (creation, adding jobs,
// arrays, batches and child groups, the enqueue, the finished steps, the release and the early finish).
//
// A group is a counted block from the calling thread's allocator: the record (GROUP_RECORD_SIZE bytes), then
// the static job buffer. Jobs in a group are the group's: the queues take no references on them, and the
// group destructs them at its end (or its destruction).
#pragma once

#include <atomic>

#include "coreconditionvariable.h"
#include "zelvo/apibase.h"
#include "zelvo/corejob.h"
#include "zelvo/jobgroup.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct CoreJobQueue;
struct CoreThread;
struct CoreThreadContext;
struct ErrorObject;

// The partition records of one enqueue: a header, capacity pointers to the records' finished conditions, then
// the records. Capacity is the worker count when the table was made.
struct PartitionTable
{
    CoreJobState* records = nullptr;
    Int32 capacity = 0;
    Int32 inUse = 0; // written by the enqueue
    CoreConditionVariable** conditions = nullptr;
};

// CoreJobGroup::Wait and GroupGetResult flags (as the thread services' wait flags).
inline constexpr UInt32 GROUP_WAIT_ABORT_ON_CANCEL = 0x1; // end the wait when the caller's current job is cancelled
inline constexpr UInt32 GROUP_WAIT_ANY_THREAD = 0x4;      // a thread other than the enqueuing one may wait

// Cancel byte values.
inline constexpr signed char GROUP_NOT_STARTED = 0;
inline constexpr signed char GROUP_STARTED = 1;
inline constexpr signed char GROUP_CANCELLED_BEFORE_START = -2;
inline constexpr signed char GROUP_CANCELLED_AFTER_START = -1;

struct CoreJobGroup
{
    std::atomic<UChar> enqueuerWaits{0};
    UChar creationFlags = 0;
    std::atomic<UChar> openFirstPartition{0};
    std::atomic<UChar> earlyFinished{0}; // GroupMarkAsFinished was called
    UChar singleJob = 0;                 // made internally for one job (set before the enqueue)
    UChar profiling = 0;
    Int64 preallocatedCount = 0;
    UInt64 creationTimeStamp = 0;
    std::atomic<CoreThread*> enqueuingThread{nullptr};
    std::atomic<CoreJobQueue*> queue{nullptr};
    std::atomic<PartitionTable*> partitionTable{nullptr};
    std::atomic<const void*> exclusiveResource{nullptr};
    std::atomic<signed char> cancelByte{GROUP_NOT_STARTED};
    std::atomic<CoreJobGroup*> parent{nullptr};
    std::atomic<Int64> jobCounter{0}; // jobs handed out; -1 once the jobs were destructed
    JobList jobList;
    // Child groups, each a counted reference.
    CoreJobGroup** children = nullptr;
    Int32 childCount = 0;
    Int32 childCapacity = 0;
    Spinlock childLock;
    Spinlock resultLock;
    ErrorObject* result = nullptr; // counted AggregatedError, or null
    // Ours: the pending count (partitions and child groups not done) lives in a list of its own, which the
    // partitions' finished conditions count down and whose callback is the group-finished step; the finished
    // list below is notified by that step after the finished condition is set, so that its observers and
    // woken waiters always see the group finished.
    ObserverList pending;
    // Observers of the group's end; its thread is a thread waiting with helping; further helping waiters are
    // wake-up entries of their own.
    ObserverList finishedList;
    std::atomic<UChar> finishSet{0};    // ours: the finished condition was set (exactly once)
    std::atomic<UChar> earlyEndDone{0}; // ours: the early-cancellation error was looked for (exactly once)
    std::atomic<UChar> ended{0};        // ours: the finished list was notified (under its lock)
    CoreConditionVariable finished{1};

    // The group is finished: finished count - target >= 0.
    [[nodiscard]] Bool IsFinished() const { return finished.IsSignalled(); }
    // The static job buffer (null when the group was made for no jobs).
    [[nodiscard]] void* StaticJobBuffer() { return jobList.first.elements; }

    // True when the group finished (time-out in seconds; flags GROUP_WAIT_...).
    [[nodiscard]] static Bool Wait(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags);
    // Cancels the group (fromRoot: the top group above it) and every child group.
    static void Cancel(CoreJobGroup* group, Bool fromRoot);
    // Collects error (a reference is taken) in the group's AggregatedError.
    static void AddError(CoreJobGroup* group, ErrorObject* error);
    // A table from the free list, or a new one for the current worker count; null only when memory cannot
    // be had within a bounded retry.
    [[nodiscard]] static PartitionTable* TakePartitionTable();
    // Destructs the group's jobs once (job counter -1 afterwards).
    static void DestroyJobs(CoreJobGroup* group);
    // The last release: children released, jobs destructed, the table given back, the parts freed.
    static void Destroy(CoreJobGroup* group);
    // Profiling event 0x112 for the group.
    static void RecordReferenceEvent(CoreThreadContext* context, CoreJobGroup* group, UInt64 creationTimeStamp,
                                     Bool flag);
};

// The record's size; the static job buffer follows it.
inline constexpr Int GROUP_RECORD_SIZE = 768;
static_assert(sizeof(CoreJobGroup) <= GROUP_RECORD_SIZE, "the group record fits its room");

// ---- group building (the thread services' group slots forward here; queues are core queues, null being a
// queue without workers whose jobs run on the enqueuing thread).

// A group with room for count jobs of jobSize bytes in its static buffer (flags JOBGROUP_...), from the calling
// thread's allocator, holding one reference; null for a negative count or size, an overflowing size or no memory.
[[nodiscard]] CoreJobGroup* CreateGroup(Int count, Int jobSize, UInt flags);
// As CreateGroup; a count of 0 or less becomes the queue's worker count (1 without workers or from a thread
// nested more than 7 waits deep) and is written back; set back to 1 on failure.
[[nodiscard]] CoreJobGroup* CreateGroupForQueue(CoreJobQueue* queue, Int* count, Int jobSize, UInt flags);
void AddGroupReference(CoreJobGroup* group);
// The group release: on the last reference the group is destroyed and freed.
void RemoveGroupReference(CoreJobGroup* group);
// Adds one job (a counted job block's interface part, which the group takes over). placement 0 spreads jobs
// added to an enqueued group over the workers, any other value sends them to worker 0.
[[nodiscard]] Result<void> AddJob(CoreJobGroup* group, JobInterfacePart* job, Int placement);
// Adds count jobs given as an array of job block pointers (from the kernel allocator; the group takes over the
// array and the jobs).
[[nodiscard]] Result<void> AddJobs(CoreJobGroup* group, void** jobBlocks, Int count, Int stride, Int placement);
// Adds count jobs laid out from buffer every stride bytes, the first one's interface part at firstJob. On the
// static buffer only before the enqueue and within the count given at creation.
[[nodiscard]] Result<void> GroupBatchAdd(CoreJobGroup* group, JobInterfacePart* firstJob, void* buffer, Int count,
                                         Int stride);
[[nodiscard]] Result<void> AddGroup(CoreJobGroup* group, CoreJobGroup* subgroup);
// Splits the group's jobs into partitions and hands them to the queue's workers (caller null: the calling
// thread).
void EnqueueGroup(CoreJobGroup* group, CoreJobQueue* queue, CoreThread* caller);
// Sets the enqueuer-waits byte, enqueues, waits without time-out and answers the group's result.
[[nodiscard]] Result<void> EnqueueGroupAndWait(CoreJobGroup* group, CoreJobQueue* queue);
// The group's collected result (success when it has none); meant for a finished group.
[[nodiscard]] Result<void> GetGroupResult(CoreJobGroup* group);
// The count given at creation and the static job buffer (null when there is none).
[[nodiscard]] void* GetStaticJobBuffer(CoreJobGroup* group, Int* count);
// An observer job run when the group ends (queue null: invoked on the finishing thread), or at once when it
// has ended.
[[nodiscard]] Result<void> AddGroupFinishedObserver(CoreJobGroup* group, JobInterfacePart* observer,
                                                    CoreJobQueue* queue);
// Waiters return now while jobs may still run; a second call writes "Stop: EarlyFinishNotification must only
// be called once." and does nothing.
void GroupMarkAsFinished(CoreJobGroup* group);
// The partition count of N jobs on m workers (at least 1, at most m).
[[nodiscard]] Int CalculateGroupPartitionCount(Int64 jobs, Int workers);

// The thread services' Enqueue with an exclusive resource: job added to group (fresh, made by
// CreateGroup(0, 0, 0)), the group marked as made for one job and enqueued; the caller's creation reference is
// released in every case. An AddJob refusal comes back unchanged (the job is left as it was); the job then ends
// with the group: its last release releases the group.
[[nodiscard]] Result<void> EnqueueSingleJobGroup(CoreJobGroup* group, JobInterfacePart* job, CoreJobQueue* queue,
                                                 CoreThread* caller);

// ---- the group branches of the job operations.

// Whether state is a partition record of a group (not one made for a single job's group).
[[nodiscard]] inline Bool IsPartitionState(const CoreJobState* state)
{
    return state && state->group.load(std::memory_order_acquire) != nullptr;
}
// The last release of a job whose state is a partition: a single job's group is released; a job a group owns
// gets the warning "Job is owned by a group, do not reference it @" and nothing is freed.
void ReleaseGroupJob(JobInterfacePart* job, CoreJobGroup* group);

// Test seams: partition tables made so far and in the free list; the bounded retry of a table (seconds).
[[nodiscard]] Int PrivateGetPartitionTablesMade();
[[nodiscard]] Int PrivateGetFreePartitionTables();
void PrivateSetPartitionTableRetryTime(Float64 seconds);
// Empties the free list of partition tables (tests that change the worker count).
void PrivateDrainPartitionTables();

} // namespace zelvo
