// CoreJobQueue: the core record behind every job queue: the ordered workers that serve it, the counters of jobs
// handed in and finished, and the balancer role. Here: the record, its lifecycle (Init, CreateThreads,
// StopThreads, CloseBalancing, Shutdown) and the four queues that exist from program start.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/corethread.h"

namespace zelvo
{

struct CoreJobQueue;

// The balancing step's view of its caller: the queue, the caller's worker index (-1 when it is none of the
// queue's), whether it waits inside a job (mode 1), and whether it holds the queue's balancer role.
struct BalanceCursor
{
    CoreJobQueue* queue = nullptr;
    Int64 ownIndex = -1;
    Bool nested = false;
    Bool holdsBalancer = false;
};

struct CoreJobQueue
{
    static constexpr Int NAME_SIZE = 128;
    static constexpr Int64 BALANCER_FREE = -1;
    static constexpr Int64 BALANCER_CLOSED = -2;

    CoreThread** threads = nullptr; // counted
    Int32 threadCount = 0;
    Int32 threadCapacity = 0;
    CoreThread* lastThread = nullptr;
    Int16 coreOffset = 0;
    std::atomic<Int32> borrowState{0};
    Float64 idleTime = 0;
    UChar returnIdle = 0;
    UChar lastThreadOptional = 0;
    UChar noHelping = 0;
    UChar queueKind = 0;
    std::atomic<Int64> enqueued{0};
    std::atomic<Int64> balancerIndex{BALANCER_FREE};
    std::atomic<Int64> balancerLock{BALANCER_FREE};
    std::atomic<Int64> finishedSnapshot{0};
    UChar carefulSteal = 0;
    std::atomic<UInt64> lastBatchTick{0};
    Char name[NAME_SIZE]{};
    void* handle = nullptr;

    // Empty; idle time g_getNextJobIdleTime with idle spinning, else 0; name (127 characters at most) or
    // "Job Queue".
    static void Init(CoreJobQueue* queue, const Char* name, Bool idleSpinning);
    // Gives an empty queue count workers of the priority (existing ones, or new records in the thread list);
    // false when it has workers already or a record cannot be made (those made stay).
    [[nodiscard]] static Bool CreateThreads(CoreJobQueue* queue, Int16 priority, Int count, CoreThread** existing);
    // Ends the workers' threads (a queue whose one worker is the main thread cancels the main thread's jobs).
    static void StopThreads(CoreJobQueue* queue, Bool wait);
    static void CloseBalancing(CoreJobQueue* queue);
    // CloseBalancing, StopThreads with wait, and the workers given back (the main record stays its own).
    static void Shutdown(CoreJobQueue* queue);

    // ---- Hand-out.
    // One job to a worker: preferred (below the worker count) or the least-loaded one. "Stop" for a live job
    // enqueued twice, quiet for a cancelled one; without workers it runs on the caller before this returns.
    static void Enqueue(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job, Int64 preferred);
    // One job, or a list in order, to a chosen worker (worker 0 while few jobs are in flight).
    static void EnqueueToThread(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job, Int64 index);
    static void EnqueueListToThread(CoreJobQueue* queue, CoreThread* caller, const void* group,
                                    JobInterfacePart* const* jobs, Int count, Int64 index);
    // A group's jobs split evenly (consecutive runs per worker; the last one run on the caller when it borrows
    // the last worker), or kept on the caller's deque when it is a nested worker of this queue. hasParent: the
    // group has a parent group (never the own-deque path).
    static void EnqueueBatch(CoreJobQueue* queue, CoreThread* caller, const void* group, JobInterfacePart* const* jobs,
                             Int count, Int mode, Bool hasParent = false);
    // Job k to worker k mod m.
    static void EnqueueCyclic(CoreJobQueue* queue, CoreThread* caller, const void* group, JobInterfacePart* const* jobs,
                              Int count);
    // The last worker lent to the caller of a batch (held parked meanwhile), or null.
    [[nodiscard]] static CoreThread* BorrowLastThread(CoreJobQueue* queue, CoreThread* caller, Int mode, Int count,
                                                      Int workers);
    // Into the thread's inbox and the thread woken or started. Never loses the job: when the inbox cannot grow
    // or the thread cannot be started (after a bounded retry), the caller runs it. Whether the thread started.
    static Bool HandOver(CoreThread* thread, JobInterfacePart* job);
    // Wakes one thread to balance, unless one is running or the last balancer is awake and lightly loaded.
    static void WakeBalancer(CoreJobQueue* queue, Int64 balancerIndex, Int64 targetIndex);

    // ---- Balancing.
    [[nodiscard]] static Bool TryBecomeBalancer(CoreJobQueue* queue, Int64 ownIndex);
    // The balancing step: steals for every idle worker; the caller's own job or null.
    [[nodiscard]] static JobInterfacePart* GetNextJob(CoreJobQueue* queue, BalanceCursor* cursor);
    // One job of a victim that keeps one (load >= 2), or one of its parked jobs; careful: a THREAD_AFFINITY
    // job stays and its victim is woken.
    [[nodiscard]] static JobInterfacePart* Steal(CoreThread* victim, CoreThread* thief, Bool careful);
    // The worker's parked jobs handed to sleeping workers that may run them; the count.
    static Int OfferParkedJobs(CoreJobQueue* queue, Int64 ownIndex);

    // Jobs handed in and not yet counted finished (an estimate).
    [[nodiscard]] Int64 JobsInFlight() const
    {
        return enqueued.load(std::memory_order_relaxed) - finishedSnapshot.load(std::memory_order_relaxed);
    }
};

// Test seams: hold every worker parked before it sleeps (inboxes stay as handed), and the retry time of a
// hand-over (seconds).
void PrivateSetHoldWorkers(Bool hold);
[[nodiscard]] Bool PrivateAreWorkersHeld();
void PrivateSetHandOverRetryTime(Float64 seconds);
// Calls of the balancing step so far, and a hook a thread calls in the worker loop after it re-armed its wake
// counter and just before it sleeps (null: none).
[[nodiscard]] Int64 PrivateGetBalanceCalls();
void PrivateSetBeforeSleepHook(void (*hook)(CoreThread* thread));

// The four queues of program start.
CoreJobQueue* GetDefaultCoreQueue();
CoreJobQueue* GetMainThreadCoreQueue();
CoreJobQueue* GetStandaloneCoreQueue();
CoreJobQueue* GetAlienCoreQueue();

// The process-wide rotating counter of core offsets (tests reset it).
void PrivateResetCoreOffsetCounter();

} // namespace zelvo
