// Job queues: what callers name when they enqueue a job or a group. A job queue object wraps a core queue record
// (the workers that serve it, corejobqueue.h) and is reached through the static interface
// net.zelvo.interface.jobqueue; a zelvo::JobQueueRef is a counted reference to one.
//
// Two values stand for queues without being objects: JOBQUEUE_NONE (null), the threadless queue whose jobs run at
// once on the enqueuing thread, and JOBQUEUE_CURRENT (all bits), the calling thread's default queue.
//
// Whoever makes a queue with Alloc gets its ownership token; every operation that changes the queue takes the
// token and refuses to act without it. Four queues exist from start-up (InitJobQueues): the worker pool's "Default
// Queue", the "Main Thread Queue", the threadless "Default Queue" and the "ServiceIO Queue".
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

struct CoreJobQueue;
struct DataTypeImpl;

// The job queue object: the core record with the workers (its handle points back here), and whether this object
// made the record and frees it with itself (0 for the objects around the static records). A counted block.
struct JobQueueImpl;

// An ownership token: the address of the queue's core record, as Alloc hands it out.
using JobQueueToken = const void*;

inline JobQueueImpl* const JOBQUEUE_NONE = nullptr;
inline JobQueueImpl* const JOBQUEUE_CURRENT = reinterpret_cast<JobQueueImpl*>(~UIntPtr(0));

// The shutdown code's tokens for CancelAndWait on the worker pool and the main thread queue: the first stops every
// framework thread and cancels and waits for the jobs and groups they held, the second stops that queue's
// workers and waits. Odd values, so no core record ever has their address.
inline const void* const JOBQUEUE_TOKEN_STOP_ALL_THREADS = reinterpret_cast<const void*>(UIntPtr(0x5a17));
inline const void* const JOBQUEUE_TOKEN_STOP_QUEUE = reinterpret_cast<const void*>(UIntPtr(0x5a19));

// Queue types (Alloc's first argument).
inline constexpr Int32 JOBQUEUE_TYPE_REFUSED = 0;     // IllegalArgumentError
inline constexpr Int32 JOBQUEUE_TYPE_RUNLOOP = 1;     // no workers; ExecuteJobs runs its jobs
inline constexpr Int32 JOBQUEUE_TYPE_LOWEST = 2;      // workers at the lowest priority
inline constexpr Int32 JOBQUEUE_TYPE_BELOW = 3;       // workers below normal
inline constexpr Int32 JOBQUEUE_TYPE_NORMAL = 4;      // workers at normal priority (7 and up too)
inline constexpr Int32 JOBQUEUE_TYPE_NORMAL_IDLE = 5; // as 4, mode 1 taken as 2
inline constexpr Int32 JOBQUEUE_TYPE_PARKED = 6;      // one idle-priority worker held parked; ExecuteJobs runs its jobs

// Modes (Alloc's third argument; types 2 to 5 and 7 and up).
inline constexpr Int32 JOBQUEUE_MODE_DEFAULT = 1;            // the default idle time
inline constexpr Int32 JOBQUEUE_MODE_NO_SPIN = 2;            // idle time 0
inline constexpr Int32 JOBQUEUE_MODE_NO_SPIN_RETURN = 3;     // idle time 0, idle workers given back
inline constexpr Int32 JOBQUEUE_MODE_ONE_THREAD = 4;         // exactly one worker of its own whose waits block
inline constexpr Int32 JOBQUEUE_MODE_NO_HELPING = 8;         // idle time 0, waits do not help
inline constexpr Int32 JOBQUEUE_MODE_NO_HELPING_RETURN = 11; // idle time 0, waits do not help, idle workers given back

#define ZELVO_JOBQUEUE_METHODS(METHOD)                                                                                 \
    METHOD(Free, 0, "", void(::zelvo::JobQueueImpl*))                                                                  \
    METHOD(Alloc, 0, "",                                                                                               \
           ::zelvo::Result<::zelvo::JobQueueImpl*>(::zelvo::Int32, ::zelvo::Int, ::zelvo::Int32, const ::zelvo::Char*, \
                                                   ::zelvo::JobQueueToken*))                                           \
    METHOD(GetThreadCount, 0, "", ::zelvo::Int(const ::zelvo::JobQueueImpl*))                                          \
    METHOD(GetThreadCountForNesting, 0, "", ::zelvo::Int(const ::zelvo::JobQueueImpl*, ::zelvo::Int))                  \
    METHOD(Cancel, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken))                                        \
    METHOD(CancelAndWait, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken))                                 \
    METHOD(EnableThreadAffinity, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken))                          \
    METHOD(AlwaysUseCurrentThread, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken))                        \
    METHOD(SetIdleSpinTime, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken, ::zelvo::Float64))             \
    METHOD(GetDestinationQueue, 0, "", ::zelvo::JobQueueImpl*())                                                       \
    METHOD(SetQueueDestinationQueue, 0, "",                                                                            \
           ::zelvo::Result<void>(::zelvo::JobQueueImpl*, ::zelvo::JobQueueImpl*, ::zelvo::JobQueueToken))              \
    METHOD(SetDestinationQueue, 0, "", ::zelvo::Result<void>(::zelvo::JobQueueImpl*))                                  \
    METHOD(GetMainThreadQueue, 0, "", ::zelvo::JobQueueImpl*())                                                        \
    METHOD(GetServiceIOQueue, 0, "", ::zelvo::JobQueueImpl*())                                                         \
    METHOD(ExecuteJobs, 0, "", void(::zelvo::JobQueueImpl*, ::zelvo::Float64))

// "net.zelvo.interface.jobqueue": bound from the start (the job system runs before the object system).
ZELVO_STATIC_INTERFACE(JobQueueInterface, ZELVO_JOBQUEUE_METHODS);
using JobQueue = JobQueueInterface;

struct JobQueueImpl
{
    CoreJobQueue* coreQueue = nullptr;
    UChar owned = 0;

    // Releases one reference; the last one drains the queue (or runs the main thread's jobs) and frees it.
    static void Free(JobQueueImpl* queue);
    // A new queue (one reference, the caller's) of the type, thread count (0: the job system's worker count) and
    // mode, named name; *token (when given) receives its ownership token. IllegalArgumentError for type 0, a
    // negative count, and mode 4 with a count other than 1 ("Only one thread is supported."); OutOfMemoryError.
    [[nodiscard]] static Result<JobQueueImpl*> Alloc(Int32 type, Int threadCount, Int32 mode, const Char* name,
                                                     JobQueueToken* token);
    // The queue's worker count (0 without workers; null: the threadless queue; all bits: the calling thread's
    // default queue).
    [[nodiscard]] static Int GetThreadCount(const JobQueueImpl* queue);
    // 1 when the calling thread is nested at least nestingLimit waits deep; else the worker count, at least 1.
    [[nodiscard]] static Int GetThreadCountForNesting(const JobQueueImpl* queue, Int nestingLimit);
    // With the queue's token: stops its workers without waiting.
    static void Cancel(JobQueueImpl* queue, JobQueueToken token);
    // With the queue's token (or a reserved one on the worker pool and the main thread queue): stops and waits.
    static void CancelAndWait(JobQueueImpl* queue, JobQueueToken token);
    static void EnableThreadAffinity(JobQueueImpl* queue, JobQueueToken token);
    static void AlwaysUseCurrentThread(JobQueueImpl* queue, JobQueueToken token);
    // The idle time limited to 0 .. 0.1 seconds (NaN: 0).
    static void SetIdleSpinTime(JobQueueImpl* queue, JobQueueToken token, Float64 seconds);
    // The object of the calling thread's default queue (not counted).
    [[nodiscard]] static JobQueueImpl* GetDestinationQueue();
    // Every worker of the queue gets destination as its default queue (all bits: the worker pool).
    [[nodiscard]] static Result<void> SetQueueDestinationQueue(JobQueueImpl* queue, JobQueueImpl* destination,
                                                               JobQueueToken token);
    // The calling thread's default queue becomes destination (refused on workers, for null and all bits).
    [[nodiscard]] static Result<void> SetDestinationQueue(JobQueueImpl* destination);
    // The built-in queues (not counted); null before InitJobQueues and after FreeJobQueues.
    [[nodiscard]] static JobQueueImpl* GetMainThreadQueue();
    [[nodiscard]] static JobQueueImpl* GetServiceIOQueue();
    // Runs the jobs waiting on a run-loop queue (the main thread queue: for at most timeout seconds).
    static void ExecuteJobs(JobQueueImpl* queue, Float64 timeout);
};

// A counted reference to a job queue object; null holds none.
struct JobQueueReferences
{
    static void AddReference(JobQueueImpl* queue) { ::zelvo::AddReference(queue); }
    static void Release(JobQueueImpl* queue) { JobQueueInterface::Free(queue); }
};

class JobQueueRef : public CountedRef<JobQueueImpl, JobQueueReferences>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference the caller holds.
    static JobQueueRef Adopt(JobQueueImpl* queue)
    {
        JobQueueRef ref;
        ref.PrivateAdopt(queue);
        return ref;
    }
    // Adds a reference of its own (the two special values are held as they are, uncounted).
    static JobQueueRef Share(JobQueueImpl* queue)
    {
        JobQueueRef ref;
        if (queue != JOBQUEUE_NONE && queue != JOBQUEUE_CURRENT)
            ref.PrivateShare(queue);
        return ref;
    }
};

// Writes JobQueueImpl's functions into the slots of the table, in slot order.
void FillJobQueueMethodTable(JobQueueInterface::MTable& table);

inline constexpr const Char* JOBQUEUE_TYPE_NAME = "zelvo::JobQueueRef";
inline constexpr const Char* JOBQUEUE_IMPLEMENTATION_NAME = "JobQueueImpl";
extern constinit ImplementationDefinition g_jobQueueImplementation;
// The data type of zelvo::JobQueueRef values, made when the object system starts; its id reads "uninitialized"
// before that.
const DataTypeImpl* JobQueueType();

// ---- The built-in queues.
// Makes the objects of the worker pool, the main thread queue, the threadless queue and the ServiceIO queue (each
// held by its slot). OutOfMemoryError, or the ServiceIO queue's configuration error; the slots made stay.
[[nodiscard]] Result<void> InitJobQueues();
// Releases the ServiceIO queue, the main thread queue, the threadless queue and the worker pool object.
void FreeJobQueues();
// The worker pool's "Default Queue" object (not counted); null outside InitJobQueues .. FreeJobQueues.
[[nodiscard]] JobQueueImpl* GetDefaultJobQueue();

// ---- Queue arguments, for the thread services and the other enqueuers.
// The core record a queue argument names: null the threadless queue (a record without workers even before
// InitJobQueues, so its jobs run at once), all bits the calling thread's default core queue, else the object's
// record. Never null.
[[nodiscard]] CoreJobQueue* ResolveCoreJobQueue(const JobQueueImpl* queue);
// The object of a core record (its handle), or null.
[[nodiscard]] JobQueueImpl* JobQueueObjectOf(const CoreJobQueue* queue);
// The threadless queue's core record (never null, see above).
[[nodiscard]] CoreJobQueue* GetThreadlessCoreQueue();

} // namespace zelvo
