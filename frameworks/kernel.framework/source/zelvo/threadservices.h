// The thread services: the one entry point through which modules and the rest of the kernel start, enqueue, wait
// for, cancel and observe jobs, build and run job groups, and ask about the calling thread, reached through the
// static interface net.zelvo.interface.threadservices. The table is bound from the start: the job system runs from
// InitCoreThreads on, long before the object system.
//
// Arguments
// - A job is the address of a job's interface part (JobInterfacePart, zelvo/corejob.h); the count word sits two
//   pointers in front of it. GetCurrentJob and GetCurrentThread answer block addresses (one pointer in front).
// - A group is a CoreJobGroup record (counted, count word in front of it).
// - A queue is a job queue object (the address a JobQueueRef holds) or one of two special values: JOBQUEUE_NONE
//   (the threadless default queue: a job enqueued there runs at once on the enqueuing thread, and an observer entry
//   made with it calls the observer on the notifying thread) and JOBQUEUE_CURRENT (the calling thread's default
//   queue).
// - Time-outs are seconds; wait flags are THREADSERVICES_WAIT_... below.
//
// Bad arguments never crash: a null job or group answers NullptrError from the slots with a Result, and false,
// null or 0 (or nothing happens) from the others, without a line.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/jobqueue.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

struct CoreJobGroup;
struct CoreThread;
class String;
class WeakRef;

// Wait flags of Wait, GetResult, WaitGroup and GroupGetResult.
// Stop waiting when the caller's own current job gets cancelled (the Result slots then answer "Caller was
// cancelled").
inline constexpr UInt32 THREADSERVICES_WAIT_ABORT_ON_CANCEL = 0x1;
// Block without running other jobs (jobs only).
inline constexpr UInt32 THREADSERVICES_WAIT_BLOCKING = 0x2;
// For a job: wait through a wake-up observer; for a group: a thread other than the enqueuing one may wait.
inline constexpr UInt32 THREADSERVICES_WAIT_ANY_THREAD = 0x4;

// The out record of CalculatePartitions, fields in this order.
struct PartitionInfo
{
    Int64 itemsPerPartition = 0;
    Int64 itemsPerSmallPartition = 0;
    Int32 granularity = 0;
    Int32 smallGranularity = 0;
    Int16 lastLargeIndex = 0; // 0x7fff when there are no small partitions
    Int16 lastIndex = 0;      // 0x7fff when there are no small partitions
};

// The calling thread's kind (GetCurrentThreadType): CORETHREAD_MAIN, _WORKER, _STANDALONE or _ALIEN.
using THREADTYPE = UChar;

#define ZELVO_THREADSERVICES_METHODS(METHOD)                                                                           \
    METHOD(Start, 0, "", ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::Int16))                            \
    METHOD(Enqueue, 0, "", void(::zelvo::JobInterfacePart*, ::zelvo::JobQueueImpl*))                                   \
    METHOD(Wait, 0, "", ::zelvo::Bool(::zelvo::JobInterfacePart*, ::zelvo::Float64, ::zelvo::UInt32))                  \
    METHOD(GetResult, 0, "", ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::Float64, ::zelvo::UInt32))     \
    METHOD(Reset, 0, "", ::zelvo::Result<void>(::zelvo::JobInterfacePart*))                                            \
    METHOD(Cancel, 0, "", void(::zelvo::JobInterfacePart*))                                                            \
    METHOD(AddFinishedObserver, 0, "",                                                                                 \
           ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::JobInterfacePart*, ::zelvo::JobQueueImpl*))      \
    METHOD(AddCancelledObserver, 0, "",                                                                                \
           ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::JobInterfacePart*, ::zelvo::JobQueueImpl*))      \
    METHOD(RemoveCancelledObserver, 0, "",                                                                             \
           ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::JobInterfacePart*))                              \
    METHOD(IsRunning, 0, "", ::zelvo::Bool(::zelvo::JobInterfacePart*))                                                \
    METHOD(IsCancelled, 0, "", ::zelvo::Bool(::zelvo::JobInterfacePart*))                                              \
    METHOD(AddJobReference, 0, "", void(::zelvo::JobInterfacePart*))                                                   \
    METHOD(RemoveJobReference, 0, "", void(::zelvo::JobInterfacePart*))                                                \
    METHOD(CreateStrongJobReference, 0, "", ::zelvo::Bool(::zelvo::JobInterfacePart*))                                 \
    METHOD(AddWeakJobReference, 0, "", ::zelvo::Result<void>(::zelvo::JobInterfacePart*, ::zelvo::WeakRef*))           \
    METHOD(GetGroup, 0, "", ::zelvo::CoreJobGroup*(::zelvo::JobInterfacePart*))                                        \
    METHOD(GetCurrentJob, 0, "", void*())                                                                              \
    METHOD(GetCurrentThread, 0, "", void*())                                                                           \
    METHOD(GetCurrentThreadType, 0, "", ::zelvo::THREADTYPE())                                                         \
    METHOD(GetCurrentThreadTypeAndRecord, 0, "", ::zelvo::THREADTYPE(void**))                                          \
    METHOD(GetCpuCount, 0, "", ::zelvo::Int())                                                                         \
    METHOD(GetStackEnd, 0, "", void*())                                                                                \
    METHOD(CreateGroup, 0, "", ::zelvo::CoreJobGroup*(::zelvo::Int, ::zelvo::Int, ::zelvo::UInt32))                    \
    METHOD(CreateGroupForQueue, 0, "",                                                                                 \
           ::zelvo::CoreJobGroup*(::zelvo::JobQueueImpl*, ::zelvo::Int*, ::zelvo::Int, ::zelvo::UInt32))               \
    METHOD(AddGroupReference, 0, "", void(::zelvo::CoreJobGroup*))                                                     \
    METHOD(RemoveGroupReference, 0, "", void(::zelvo::CoreJobGroup*))                                                  \
    METHOD(WaitGroup, 0, "", ::zelvo::Bool(::zelvo::CoreJobGroup*, ::zelvo::Float64, ::zelvo::UInt32))                 \
    METHOD(GroupGetResult, 0, "", ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::Float64, ::zelvo::UInt32))    \
    METHOD(AddJob, 0, "", ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::JobInterfacePart*, ::zelvo::Int))     \
    METHOD(AddJobs, 0, "",                                                                                             \
           ::zelvo::Result<void>(::zelvo::CoreJobGroup*, void**, ::zelvo::Int, ::zelvo::Int, ::zelvo::Int))            \
    METHOD(AddGroup, 0, "", ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::CoreJobGroup*))                     \
    METHOD(EnqueueGroup, 0, "", void(::zelvo::CoreJobGroup*, ::zelvo::JobQueueImpl*))                                  \
    METHOD(EnqueueGroupAndWait, 0, "", ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::JobQueueImpl*))          \
    METHOD(GetStaticJobBuffer, 0, "", void*(::zelvo::CoreJobGroup*, ::zelvo::Int*))                                    \
    METHOD(                                                                                                            \
        GroupBatchAdd, 0, "",                                                                                          \
        ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::JobInterfacePart*, void*, ::zelvo::Int, ::zelvo::Int))  \
    METHOD(AddGroupFinishedObserver, 0, "",                                                                            \
           ::zelvo::Result<void>(::zelvo::CoreJobGroup*, ::zelvo::JobInterfacePart*, ::zelvo::JobQueueImpl*))          \
    METHOD(GroupCancel, 0, "", void(::zelvo::CoreJobGroup*))                                                           \
    METHOD(GroupMarkAsFinished, 0, "", void(::zelvo::CoreJobGroup*))                                                   \
    METHOD(GetCurrentWorkerThreadIndex, 0, "", ::zelvo::Int())                                                         \
    METHOD(IsCurrentJobCancelled, 0, "", ::zelvo::Bool())                                                              \
    METHOD(AssimilateAlienThread, 0, "", ::zelvo::Result<void>())                                                      \
    METHOD(ThreadedExclusiveResource, 0, "", const void*(const void*))                                                 \
    METHOD(AddJobStatusReference, 0, "", void*(::zelvo::JobInterfacePart*))                                            \
    METHOD(RemoveJobStatusReference, 0, "", void(::zelvo::JobInterfacePart*))                                          \
    METHOD(DisconnectPredecessor, 0, "", void*(::zelvo::JobInterfacePart*, void**))                                    \
    METHOD(CalculatePartitions, 0, "",                                                                                 \
           ::zelvo::Int(::zelvo::Int, ::zelvo::Int, ::zelvo::Int, ::zelvo::PartitionInfo*))                            \
    METHOD(SetMainThreadYieldDelegate, 0, "", void(::zelvo::CoreHooks::YieldFn))

// "net.zelvo.interface.threadservices"
ZELVO_STATIC_INTERFACE(ThreadServicesInterface, ZELVO_THREADSERVICES_METHODS);

// The implementation behind the interface (implementation/threadservices_impl.cpp), one function per slot.
struct ThreadServicesImpl
{
    // ---- Jobs.
    // The job as the body of a new standalone thread of the priority.
    [[nodiscard]] static Result<void> Start(JobInterfacePart* job, Int16 priority);
    // Onto queue (see the top of the file). With an exclusive resource set on the calling thread the job goes out
    // as a group of its own (SINGLE_JOB_GROUP) that carries the resource.
    static void Enqueue(JobInterfacePart* job, JobQueueImpl* queue);
    // True when the job finished within the time-out.
    [[nodiscard]] static Bool Wait(JobInterfacePart* job, Float64 timeout, UInt32 waitFlags);
    // Waits as Wait, then the job's result (success when none). Not finished: JobError "Job not finished yet", or
    // with THREADSERVICES_WAIT_ABORT_ON_CANCEL and the caller's current job cancelled, OperationCancelledError
    // "Caller was cancelled".
    [[nodiscard]] static Result<void> GetResult(JobInterfacePart* job, Float64 timeout, UInt32 waitFlags);
    // Idle again; a running job is refused with JobError "The thread is still running. Fix your code.".
    [[nodiscard]] static Result<void> Reset(JobInterfacePart* job);
    // Cancels the job (a partition's whole group with it).
    static void Cancel(JobInterfacePart* job);
    [[nodiscard]] static Result<void> AddFinishedObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                          JobQueueImpl* queue);
    [[nodiscard]] static Result<void> AddCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer,
                                                           JobQueueImpl* queue);
    [[nodiscard]] static Result<void> RemoveCancelledObserver(JobInterfacePart* job, JobInterfacePart* observer);
    [[nodiscard]] static Bool IsRunning(JobInterfacePart* job);
    // After the calling thread's quiescent point: whether the job is cancelled (a stop request of the thread
    // cancels it first). False, and no state made, for a job that never had one.
    [[nodiscard]] static Bool IsCancelled(JobInterfacePart* job);
    static void AddJobReference(JobInterfacePart* job);
    // The last release ends the job: a group's job goes back to its group, weak references are cleared first.
    static void RemoveJobReference(JobInterfacePart* job);
    // A reference only while the job is alive (not on its way out); whether one was added.
    [[nodiscard]] static Bool CreateStrongJobReference(JobInterfacePart* job);
    [[nodiscard]] static Result<void> AddWeakJobReference(JobInterfacePart* job, WeakRef* slot);
    // The job's group; null without a state and for a single-job group.
    [[nodiscard]] static CoreJobGroup* GetGroup(JobInterfacePart* job);

    // ---- The calling thread.
    // The block of the thread's current job (the no-job marker's block while it runs none).
    [[nodiscard]] static void* GetCurrentJob();
    // Null on a worker; else the block of the thread's own job object.
    [[nodiscard]] static void* GetCurrentThread();
    [[nodiscard]] static THREADTYPE GetCurrentThreadType();
    // As GetCurrentThreadType; stores the worker index (workers), the main record (a main thread whose non-worker
    // byte is set, else null) or the thread's own record (standalone and alien threads).
    [[nodiscard]] static THREADTYPE GetCurrentThreadTypeAndRecord(void** out);
    // The job system's worker thread count.
    [[nodiscard]] static Int GetCpuCount();
    [[nodiscard]] static void* GetStackEnd();

    // ---- Groups.
    [[nodiscard]] static CoreJobGroup* CreateGroup(Int jobCount, Int jobSize, UInt32 flags);
    // jobCount 0 or less: the queue's worker count (1 when that is 0 or the thread is nested deep); written back.
    [[nodiscard]] static CoreJobGroup* CreateGroupForQueue(JobQueueImpl* queue, Int* jobCount, Int jobSize,
                                                           UInt32 flags);
    static void AddGroupReference(CoreJobGroup* group);
    static void RemoveGroupReference(CoreJobGroup* group);
    [[nodiscard]] static Bool WaitGroup(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags);
    // Waits as WaitGroup, then the group's result; not finished: "Group not finished yet" (or "Caller was
    // cancelled" as GetResult).
    [[nodiscard]] static Result<void> GroupGetResult(CoreJobGroup* group, Float64 timeout, UInt32 waitFlags);
    [[nodiscard]] static Result<void> AddJob(CoreJobGroup* group, JobInterfacePart* job, Int placement);
    // jobs: an array of count job block pointers that the group takes over with the jobs.
    [[nodiscard]] static Result<void> AddJobs(CoreJobGroup* group, void** jobs, Int count, Int stride, Int placement);
    [[nodiscard]] static Result<void> AddGroup(CoreJobGroup* group, CoreJobGroup* subgroup);
    static void EnqueueGroup(CoreJobGroup* group, JobQueueImpl* queue);
    // Enqueues with the enqueuer waiting, waits without time-out and answers the group's result.
    [[nodiscard]] static Result<void> EnqueueGroupAndWait(CoreJobGroup* group, JobQueueImpl* queue);
    // The static job buffer (null when there is none); *count gets the job count given at creation.
    [[nodiscard]] static void* GetStaticJobBuffer(CoreJobGroup* group, Int* count);
    [[nodiscard]] static Result<void> GroupBatchAdd(CoreJobGroup* group, JobInterfacePart* firstJob, void* buffer,
                                                    Int count, Int stride);
    [[nodiscard]] static Result<void> AddGroupFinishedObserver(CoreJobGroup* group, JobInterfacePart* observer,
                                                               JobQueueImpl* queue);
    static void GroupCancel(CoreJobGroup* group);
    static void GroupMarkAsFinished(CoreJobGroup* group);

    // ---- More of the calling thread.
    [[nodiscard]] static Int GetCurrentWorkerThreadIndex();
    [[nodiscard]] static Bool IsCurrentJobCancelled();
    // Gives the calling thread a record of its own; OutOfMemoryError when only the shared dummy record can be had.
    [[nodiscard]] static Result<void> AssimilateAlienThread();
    // Sets the calling thread's exclusive resource; the previous one.
    static const void* ThreadedExclusiveResource(const void* resource);

    // ---- Status objects and predecessors.
    // One reference more on what carries the job's status (its group for a group's job, else the job's block);
    // that object.
    [[nodiscard]] static void* AddJobStatusReference(JobInterfacePart* job);
    static void RemoveJobStatusReference(JobInterfacePart* job);
    // Takes the predecessor reference out of the job's state; its block (or null), also stored in *out.
    [[nodiscard]] static void* DisconnectPredecessor(JobInterfacePart* job, void** out);

    // ---- Partitions of a parallel loop.
    // How items items split into at most maximumPartitions partitions of at least granularity items, with
    // partitions beyond the processor count made smaller. Items 0 or less: 0 partitions and a zeroed record; a
    // maximum or granularity below 1 counts as 1.
    [[nodiscard]] static Int CalculatePartitions(Int items, Int maximumPartitions, Int granularity, PartitionInfo* out);
    // The function the kernel's spin waits call on the main thread (null: yield to the operating system).
    static void SetMainThreadYieldDelegate(CoreHooks::YieldFn function);
};

// How long Enqueue with an exclusive resource retries to make the job's group before it runs the job on the
// calling thread (seconds; tests shorten it).
void PrivateSetSingleJobGroupRetryTime(Float64 seconds);

// CalculatePartitions for the given worker thread count and processor count (the slot passes the job system's).
[[nodiscard]] Int CalculatePartitionsFor(Int items, Int maximumPartitions, Int granularity, Int workers, Int processors,
                                         PartitionInfo* out);

// Writes ThreadServicesImpl's 47 functions into the slots of table, in slot order.
void FillThreadServicesMethodTable(ThreadServicesInterface::MTable& table);

// zelvo::ThreadRef: a counted reference to a thread object (a job object: its block address). Counting goes through
// the thread services' AddJobReference and RemoveJobReference. Its data type "net.zelvo.datatype.threadref" is one
// of the built-in types, made on first use.
struct ThreadReferences
{
    static void AddReference(void* block);
    static void Release(void* block);
};

class ThreadRef : public CountedRef<void, ThreadReferences>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference that the caller holds.
    static ThreadRef Adopt(void* block)
    {
        ThreadRef ref;
        ref.PrivateAdopt(block);
        return ref;
    }
    // Adds a reference of its own.
    static ThreadRef Share(void* block)
    {
        ThreadRef ref;
        ref.PrivateShare(block);
        return ref;
    }
};

// "nullptr" or "ThreadInterface " + the thread's interface part + " (CoreJobState: " + its state + ")".
String ThreadRefToString(const ThreadRef& thread);
// The hash GetHashCode of the type answers for a pointer.
[[nodiscard]] UInt64 ThreadRefHash(const void* pointer);

} // namespace zelvo
