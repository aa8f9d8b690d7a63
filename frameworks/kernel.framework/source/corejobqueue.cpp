// The core queue record: its lifecycle, the four queues of program start, the hand-out of jobs to workers and
// the balancing pass in which an idle worker steals for every idle worker.
#include "corejobqueue.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "corejobgroup.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// The queues are built by the static initializer, before the configuration is read: the default queue's idle
// time is the variable's default then.
struct StaticQueues
{
    CoreJobQueue defaultQueue;
    CoreJobQueue mainThreadQueue;
    CoreJobQueue standaloneThreads;
    CoreJobQueue alienThreads;

    // Only the default queue asks for idle spinning, so it alone takes the configured idle time;
    // the other three get 0.0 from Init.
    StaticQueues()
    {
        CoreJobQueue::Init(&defaultQueue, "Default Queue", true);
        CoreJobQueue::Init(&mainThreadQueue, "Main Thread Queue", false);
        CoreJobQueue::Init(&standaloneThreads, "Standalone Threads", false);
        CoreJobQueue::Init(&alienThreads, "Alien Threads", false);
    }
};

// The queues are a function-local static, built by the first call. A static initializer in another
// unit may therefore ask for a queue before this unit's own initializers have run and still get an
// initialized record.
StaticQueues& Queues()
{
    static StaticQueues queues;
    return queues;
}

// Built with the unit, so that the queues exist before anyone asks.
[[maybe_unused]] StaticQueues& g_queuesAtStart = Queues();

// The end of the processor range handed out last. CreateThreads rounds it up to find the next
// range and advances it with a compare-exchange, so queues created at the same time do not read
// the same position.
constinit std::atomic<Int64> g_coreOffsetCounter{0};

// Makes room for count pointers and never shrinks the array. The references move with the copied
// pointers, so no count changes. On failure the old array and its capacity stay as they were.
Bool GrowThreadArray(CoreJobQueue* queue, Int32 count)
{
    if (count <= queue->threadCapacity)
        return true;
    auto** grown = static_cast<CoreThread**>(HookAlloc(Int(count) * Int(sizeof(CoreThread*)), true, nullptr));
    if (!grown)
        return false;
    if (queue->threadCount)
        std::memcpy(grown, queue->threads, size_t(queue->threadCount) * sizeof(CoreThread*));
    HookFree(queue->threads);
    queue->threads = grown;
    queue->threadCapacity = count;
    return true;
}

} // namespace

CoreJobQueue* GetDefaultCoreQueue()
{
    return &Queues().defaultQueue;
}
CoreJobQueue* GetMainThreadCoreQueue()
{
    return &Queues().mainThreadQueue;
}
CoreJobQueue* GetStandaloneCoreQueue()
{
    return &Queues().standaloneThreads;
}
CoreJobQueue* GetAlienCoreQueue()
{
    return &Queues().alienThreads;
}

// Makes the next queue that is smaller than the machine start again at processor 0.
void PrivateResetCoreOffsetCounter()
{
    g_coreOffsetCounter.store(0, std::memory_order_relaxed);
}

// Overwrites each field without releasing what it held, so the record must not own threads or an
// array at this point; Shutdown is what gives those back. A null name becomes "Job Queue", and a
// long one is cut to NAME_SIZE - 1 characters plus the terminator.
void CoreJobQueue::Init(CoreJobQueue* queue, const Char* name, Bool idleSpinning)
{
    queue->threads = nullptr;
    queue->threadCount = 0;
    queue->threadCapacity = 0;
    queue->lastThread = nullptr;
    queue->coreOffset = 0;
    queue->borrowState.store(0, std::memory_order_relaxed);
    queue->idleTime = idleSpinning ? g_getNextJobIdleTime : 0.0;
    queue->returnIdle = g_alwaysReturnIdleThreads ? 1 : 0;
    queue->lastThreadOptional = 0;
    queue->noHelping = 0;
    queue->queueKind = 0;
    queue->enqueued.store(0, std::memory_order_relaxed);
    queue->balancerIndex.store(BALANCER_FREE, std::memory_order_relaxed);
    queue->balancerLock.store(BALANCER_FREE, std::memory_order_relaxed);
    queue->finishedSnapshot.store(0, std::memory_order_relaxed);
    queue->carefulSteal = 0;
    queue->lastBatchTick.store(0, std::memory_order_relaxed);
    const Char* text = name ? name : "Job Queue";
    Int length = Int(std::strlen(text));
    if (length > NAME_SIZE - 1)
        length = NAME_SIZE - 1;
    std::memcpy(queue->name, text, size_t(length));
    queue->name[length] = 0;
    queue->handle = nullptr;
}

// Fills an empty queue with count workers. It refuses a queue that has threads and a count outside
// 1 to 0x7FFF, since worker indices are passed as Int16. When a record cannot be made it answers
// false but keeps the workers made so far, which Shutdown then stops and releases.
Bool CoreJobQueue::CreateThreads(CoreJobQueue* queue, Int16 priority, Int count, CoreThread** existing)
{
    if (queue->threadCount > 0 || count < 1 || count > 0x7FFF)
        return false;
    Int workers = GetWorkerThreadCount();
    if (count < workers)
    {
        // Queues smaller than the machine take consecutive processor ranges, so that they spread.
        Int64 current = g_coreOffsetCounter.load(std::memory_order_relaxed);
        Int64 offset = 0;
        do
        {
            // Rounds the counter up to a multiple of count and wraps to 0 when the range would
            // pass the last worker. With 8 workers and queues of 3, the offsets are 0, 3, then 0
            // again, because 6 + 3 exceeds 8. A failed exchange reloads current, and the offset is
            // worked out anew.
            offset = ((current + count - 1) / count) * count;
            if (offset + count > workers)
                offset = 0;
        } while (!g_coreOffsetCounter.compare_exchange_weak(current, offset + count, std::memory_order_relaxed));
        queue->coreOffset = Int16(offset);
    }
    else
        queue->coreOffset = 0;
    if (!GrowThreadArray(queue, Int32(count)))
        return false;
    Bool made = true;
    Int logical = GetLogicalProcessorCount();
    Int efficiencyCores = GetEfficiencyCoreCount();
    for (Int i = 0; i < count; ++i)
    {
        // On a machine with efficiency cores, the workers from index logical - 1 up to the one
        // before the last are marked. With 8 logical processors and 12 workers, these are indices
        // 7 to 10; index 11, the queue's last thread, stays unmarked.
        UChar efficiency = (efficiencyCores != 0 && logical - 1 <= i && i < count - 1) ? 1 : 0;
        CoreThread* record = nullptr;
        if (existing && existing[i])
        {
            // A record supplied by the caller is shared, so the queue takes a reference of its
            // own. Shutdown can then release all slots alike, whether the record was supplied or
            // created here.
            record = existing[i];
            AddReference(record);
        }
        else
            record = ThreadList::CreateRecord(queue, queue, Int16(i), CORETHREAD_WORKER, priority, efficiency);
        if (!record)
        {
            made = false;
            break;
        }
        if (queue->noHelping)
            record->nonWorker.store(1, std::memory_order_relaxed);
        CoreThread* previous = queue->threads[i];
        queue->threads[i] = record;
        // The count grows with each filled slot, so if a later record fails, it covers exactly the
        // slots that hold a worker.
        queue->threadCount = Int32(i + 1);
        ReleaseCoreThreadRef(&previous);
    }
    queue->lastThread = queue->threadCount ? queue->threads[queue->threadCount - 1] : nullptr;
    return made;
}

// Works in two passes: every worker is first asked to retire, and only then is each one waited
// for, so that they wind down side by side. The main thread's record is never retired; a queue
// made of just that record has its jobs cancelled instead, and there is nothing to wait for.
void CoreJobQueue::StopThreads(CoreJobQueue* queue, Bool wait)
{
    CoreThread* main = GetMainCoreThread();
    if (queue->threadCount == 1 && main && queue->threads[0] == main)
    {
        (void)CancelMainThreadJobs();
        return;
    }
    for (Int32 i = 0; i < queue->threadCount; ++i)
    {
        CoreThread* worker = queue->threads[i];
        if (!worker || worker == main)
            continue;
        worker->fastStart.store(0, std::memory_order_relaxed);
        SpinWaitRecord spin{0, SPIN_FIRST_STEP, worker};
        // The request is repeated with a growing back-off until it is accepted, so after this loop
        // every worker other than the main thread has been told to stop.
        while (!RetireCoreThread(worker, true, false))
            PrivateSpinBackoff(&spin);
    }
    if (!wait)
        return;
    for (Int32 i = 0; i < queue->threadCount; ++i)
    {
        CoreThread* worker = queue->threads[i];
        if (!worker || worker == main)
            continue;
        WaitForCoreThreadHandleRelease(worker);
    }
}

// Waits until no worker holds the balancer lock and then leaves it at BALANCER_CLOSED.
// TryBecomeBalancer accepts nothing but BALANCER_FREE, so no new balancer can appear. Finding the
// lock closed already counts as success, which lets a second call return.
void CoreJobQueue::CloseBalancing(CoreJobQueue* queue)
{
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &queue->balancerLock};
    for (;;)
    {
        Int64 expected = BALANCER_FREE;
        if (queue->balancerLock.compare_exchange_strong(expected, BALANCER_CLOSED, std::memory_order_acq_rel) ||
            expected == BALANCER_CLOSED)
            break;
        PrivateSpinBackoff(&spin);
    }
    queue->balancerIndex.store(BALANCER_FREE, std::memory_order_release);
}

// The order matters: balancing is closed first because a balancer walks the thread array, then the
// workers are stopped and waited for, and only then are the records released and the array freed.
void CoreJobQueue::Shutdown(CoreJobQueue* queue)
{
    CloseBalancing(queue);
    StopThreads(queue, true);
    // The main record keeps the thread layer's own reference: the queue's goes like every other.
    for (Int32 i = queue->threadCount - 1; i >= 0; --i)
        ReleaseCoreThreadRef(&queue->threads[i]);
    HookFree(queue->threads);
    queue->threads = nullptr;
    queue->threadCount = 0;
    queue->threadCapacity = 0;
    queue->lastThread = nullptr;
    // A queue that is shut down may be given threads again (a new start of the thread layer); its counters
    // counted the workers that went.
    queue->enqueued.store(0, std::memory_order_relaxed);
    queue->finishedSnapshot.store(0, std::memory_order_relaxed);
    queue->borrowState.store(0, std::memory_order_relaxed);
    // The lock is reopened last, with release order, so that a worker that acquires it for a new
    // start sees the counters already reset.
    queue->balancerLock.store(BALANCER_FREE, std::memory_order_release);
}

// ---- hand-out.

namespace
{

constinit std::atomic<Bool> g_holdWorkers{false};
constinit std::atomic<Int64> g_balanceCalls{0};
// How long HandOver keeps trying before the calling thread takes over the work, in seconds.
constinit std::atomic<Float64> g_handOverRetrySeconds{1.0};

void Pause8()
{
    for (Int i = 0; i < 8; ++i)
        PosixCpuPause();
}

// The ticks since start, squeezed into the 16-bit event parameter: 70000 ticks are reported as
// 65535, and a counter that appears to have gone backwards gives 0.
UInt16 ElapsedTicks(UInt64 start)
{
    UInt64 now = ReadTimestampCounter();
    UInt64 elapsed = now > start ? now - start : 0;
    return UInt16(elapsed > 0xFFFF ? 0xFFFF : elapsed);
}

void LogQueueEvent(CoreThread* caller, UInt16 kind, JobInterfacePart* job, UInt16 parameter16, UInt32 parameter32 = 0,
                   const void* pointer = nullptr)
{
    if (caller)
        LogContextEvent(&caller->context, kind, job, parameter16, parameter32, pointer);
}

CoreThread* Caller(CoreThread* caller)
{
    return caller ? caller : GetCurrentCoreThread();
}

// Claims the job for this enqueue: false (and the job left alone) when it was enqueued before.
Bool ClaimJob(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    if (!state)
        state = EnsureJobState(job);
    // Without a state there is nowhere to record the claim. The job is let through, so it still
    // runs, but without the check for a second enqueue.
    if (!state)
        return true;
    // A group's job: its group enqueued it once, and its partition is shared with the other jobs.
    if (IsPartitionState(state))
        return true;
    CoreThread* none = nullptr;
    // The claim is the change of owner from null to the caller. When two threads enqueue the same
    // job at once, one exchange succeeds and the other falls through to the refusal below.
    if (state->owner.compare_exchange_strong(none, caller, std::memory_order_acq_rel))
    {
        state->queue.store(queue, std::memory_order_release);
        return true;
    }
    // A negative run state makes the refusal a quiet one; any other state of an already claimed
    // job is reported as a second enqueue.
    if (state->runState.load(std::memory_order_acquire) < 0)
        return false;
    OutputStop("Enqueue: A job can only be enqueued once.", __LINE__, __FILE__);
    return false;
}

Bool IsWorkerOf(const CoreJobQueue* queue, const CoreThread* thread)
{
    // The index alone proves nothing, as a record of another queue can carry the same number. The
    // slot must hold this very record.
    Int16 index = thread->workerIndex;
    return thread->queue == queue && index >= 0 && index < queue->threadCount && queue->threads[index] == thread;
}

// A setting the queue's creator may change while workers read it.
Bool LastThreadOptional(CoreJobQueue* queue)
{
    return std::atomic_ref<UChar>(queue->lastThreadOptional).load(std::memory_order_relaxed) != 0;
}

// A parked state of 1 is what BorrowLastThread sets. While it lasts, the batch and cyclic
// hand-outs leave the last worker out, and WakeBalancer wakes the one before it.
Bool LastThreadHeld(const CoreJobQueue* queue)
{
    return queue->lastThread && queue->lastThread->parkedState.load(std::memory_order_acquire) == 1;
}

// The job's CoreJobState flags (0 without a state).
UChar JobFlags(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    return state ? state->jobFlags : 0;
}

// The worker the least-loaded rule picks.
Int32 ChooseWorker(const CoreJobQueue* queue, Int32 n)
{
    // A worker without load is taken as soon as it is met, otherwise the smallest load wins and a
    // tie goes to the lower index: loads 3, 1, 1 pick worker 1, and loads 2, 3, 0 pick worker 2.
    Int64 best = GetCoreThreadLoad(queue->threads[0]);
    if (best == 0)
        return 0;
    Int32 chosen = 0;
    // While the last thread is borrowed, or a borrow is being decided, it is left out of the scan.
    // A queue with one worker then scans nothing and keeps worker 0.
    Int32 scan = queue->borrowState.load(std::memory_order_acquire) != 0 ? n - 1 : n;
    for (Int32 i = 1; i < scan; ++i)
    {
        Int64 load = GetCoreThreadLoad(queue->threads[i]);
        if (load == 0)
            return i;
        if (load < best)
        {
            best = load;
            chosen = i;
        }
    }
    return chosen;
}

// The index rule of the chosen-thread hand-outs: worker 0 while few jobs are in flight.
Int64 HeuristicIndex(const CoreJobQueue* queue, Int64 index, Int32 n)
{
    // With 16 workers the limit is 4, so up to 3 jobs in flight keep new work on worker 0. Below 4
    // workers the division gives 0, and the requested index decides.
    if (g_enqueueAddHeuristics && queue->JobsInFlight() < n / 4)
        return 0;
    if (index < 0 || index >= n)
        return 0;
    return index;
}

// A job handed to thread that the calling thread runs instead. The queue counted it in when it was handed
// over, and the balancer weighs jobs in flight against the workers' runs: it counts as thread's run, or the
// estimate would stay one too high for good.
void RunForThread(CoreThread* thread, JobInterfacePart* job)
{
    CoreThread* caller = GetCurrentCoreThread();
    thread->jobsRun.fetch_add(1, std::memory_order_relaxed);
    RunNestedJob(caller, job, caller->workerIndex);
}

// Jobs that did not claim are skipped by the multi-job hand-outs; the others get the queue's reference.
// The reference a queue takes on a job it holds (none on a group's job: the group owns it).
void AddQueueReference(JobInterfacePart* job)
{
    if (!IsPartitionState(job->state.load(std::memory_order_acquire)))
        g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
}

// The claim comes before the reference: a refused job must not gain one, because nobody would run
// it from this queue and give that reference back.
Bool Admit(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job)
{
    if (!ClaimJob(queue, caller, job))
        return false;
    AddQueueReference(job);
    return true;
}

} // namespace

void PrivateSetHoldWorkers(Bool hold)
{
    g_holdWorkers.store(hold, std::memory_order_release);
}

Bool PrivateAreWorkersHeld()
{
    return g_holdWorkers.load(std::memory_order_relaxed);
}

Int64 PrivateGetBalanceCalls()
{
    return g_balanceCalls.load(std::memory_order_relaxed);
}

void PrivateSetHandOverRetryTime(Float64 seconds)
{
    g_handOverRetrySeconds.store(seconds, std::memory_order_relaxed);
}

// Puts the job in the thread's inbox and makes sure that somebody will run it. True means the
// thread was started. False means that the work was run or drained on the calling thread, or left
// to a thread that still has a handle; either way the caller must not hand the job over again.
Bool CoreJobQueue::HandOver(CoreThread* thread, JobInterfacePart* job)
{
    // Bounded: a thread that cannot be started or an inbox that cannot grow must not hang the caller.
    Float64 limit = g_handOverRetrySeconds.load(std::memory_order_relaxed);
    Float64 start = GetHighResolutionTime();
    // Written as a negation so that a limit that is not a number counts as expired instead of
    // looping forever. A limit of 0 still allows one attempt, since each loop tries before it
    // asks.
    auto expired = [&] { return !(GetHighResolutionTime() - start < limit); };
    while (!thread->context.inbox.Push(job))
    {
        if (expired())
        {
            RunForThread(thread, job);
            return false;
        }
        Pause8();
    }
    UInt32 spins = 0;
    for (;;)
    {
        if (CoreThreadStart(thread))
            return true;
        if (thread->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE)
            break;
        if (expired())
            break;
        // Back-off between attempts: pauses first, then short sleeps.
        if (++spins < 64)
            Pause8();
        else
            CoreThreadSleep(0.001, 0);
    }
    // A thread that still has its handle can empty its own inbox, so its jobs are not taken away
    // from it.
    if (thread->hasHandle.load(std::memory_order_acquire))
        return false;
    // No thread will take what the inbox holds: the caller does.
    if (thread->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE)
    {
        DrainCoreThread(thread, false);
        return false;
    }
    // The whole inbox is emptied, not just the job of this call: jobs pushed earlier or by other
    // callers would be stranded there as well.
    JobInterfacePart* taken = nullptr;
    while (thread->context.inbox.Pop(&taken))
        RunForThread(thread, taken);
    return false;
}

// Hands one job to the preferred worker or, failing that, to the least loaded one. On a queue
// without workers the job has run on the calling thread by the time this returns, and it is not
// added to enqueued, as it belongs to no worker's run count.
void CoreJobQueue::Enqueue(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job, Int64 preferred)
{
    caller = Caller(caller);
    Int32 n = queue->threadCount;
    if (!ClaimJob(queue, caller, job))
        return;
    AddQueueReference(job);
    if (n < 1)
    {
        RunNestedJob(caller, job, caller->workerIndex);
        return;
    }
    // The unsigned comparison covers both ends of the range: -1 turns into a huge number, so
    // negative and too large preferences alike go to ChooseWorker. With 4 workers, 3 is taken as
    // given and 4 is not.
    Int32 chosen = UInt64(preferred) >= UInt64(n) ? ChooseWorker(queue, n) : Int32(preferred);
    LogQueueEvent(caller, 0x104, job, UInt16(chosen));
    (void)HandOver(queue->threads[chosen], job);
    // The worker may have finished the job before this addition. The jobs in flight can then drop
    // below zero for a moment, which is why GetNextJob tests for zero or less and not for exactly
    // zero.
    queue->enqueued.fetch_add(1, std::memory_order_relaxed);
}

void CoreJobQueue::EnqueueToThread(CoreJobQueue* queue, CoreThread* caller, JobInterfacePart* job, Int64 index)
{
    caller = Caller(caller);
    Int32 n = queue->threadCount;
    if (!Admit(queue, caller, job))
        return;
    if (n < 1)
    {
        RunNestedJob(caller, job, caller->workerIndex);
        return;
    }
    index = HeuristicIndex(queue, index, n);
    LogQueueEvent(caller, 0x105, job, UInt16(index));
    (void)HandOver(queue->threads[index], job);
    queue->enqueued.fetch_add(1, std::memory_order_relaxed);
    // The target may be busy with other work, so a worker that can steal the job is woken if none
    // is ready.
    WakeBalancer(queue, queue->balancerIndex.load(std::memory_order_acquire), index);
}

void CoreJobQueue::EnqueueListToThread(CoreJobQueue* queue, CoreThread* caller, const void* group,
                                       JobInterfacePart* const* jobs, Int count, Int64 index)
{
    caller = Caller(caller);
    Int32 n = queue->threadCount;
    UInt64 start = ReadTimestampCounter();
    if (n < 1)
    {
        for (Int i = 0; i < count; ++i)
            if (Admit(queue, caller, jobs[i]))
                RunNestedJob(caller, jobs[i], caller->workerIndex);
        return;
    }
    index = HeuristicIndex(queue, index, n);
    Int handed = 0;
    // The whole list goes to one worker and is spread afterwards by stealing. Jobs that are
    // refused are skipped and not counted: of five jobs with one enqueued earlier, handed ends at
    // 4, and that is what enqueued grows by.
    for (Int i = 0; i < count; ++i)
    {
        if (!Admit(queue, caller, jobs[i]))
            continue;
        (void)HandOver(queue->threads[index], jobs[i]);
        ++handed;
    }
    LogQueueEvent(caller, 0x10A, nullptr, ElapsedTicks(start), UInt32(handed), group);
    queue->enqueued.fetch_add(handed, std::memory_order_relaxed);
    WakeBalancer(queue, queue->balancerIndex.load(std::memory_order_acquire), index);
}

// Starts the last usable worker so that it can look for work to steal, but only if it sleeps and
// no balancer is ready. The balancer index is read without the lock, so it is a hint: a stale one
// costs a needless or a delayed wake-up, not a job.
void CoreJobQueue::WakeBalancer(CoreJobQueue* queue, Int64 balancerIndex, Int64 targetIndex)
{
    Int32 n = queue->threadCount;
    if (n < 2)
        return;
    CoreThread* last = LastThreadHeld(queue) ? queue->threads[n - 2] : queue->threads[n - 1];
    if (!IsCoreThreadAsleep(last))
        return;
    // A balancer that is awake with a load below 3 will get round to stealing soon, so nobody else
    // is woken. The worker that just received the job does not count as one, since it is now
    // occupied itself.
    if (balancerIndex >= 0 && balancerIndex < n && balancerIndex != targetIndex)
    {
        CoreThread* balancer = queue->threads[balancerIndex];
        if (!IsCoreThreadAsleep(balancer) && GetCoreThreadLoad(balancer) < 3)
            return;
    }
    (void)CoreThreadStart(last);
}

// Lets the calling thread stand in for the queue's last worker and run one job of the batch under
// that worker's index. Null means no borrowing. A worker of this queue gets itself back without
// touching borrowState, so EnqueueBatch gives the thread back only when the result differs from
// the caller.
CoreThread* CoreJobQueue::BorrowLastThread(CoreJobQueue* queue, CoreThread* caller, Int mode, Int count, Int workers)
{
    if (mode != 1 || count > workers || workers < 1)
        return nullptr;
    CoreThread* last = queue->lastThread;
    if (!last)
        return nullptr;
    if (caller->kind == CORETHREAD_WORKER)
        return caller->queue == queue ? caller : nullptr;
    if (caller->queue != queue && caller->defaultQueue != queue && !LastThreadOptional(queue))
        return nullptr;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &queue->borrowState};
    Int32 state = queue->borrowState.load(std::memory_order_acquire);
    for (;;)
    {
        // borrowState is 0 when the thread is free, 1 while one caller takes or returns it, and
        // otherwise one more than the number of borrowers. The first borrower moves it 0, 1, 2; a
        // second makes it 3. Everyone else waits while it is 1, because the outcome is still open.
        if (state == 1)
        {
            PrivateSpinBackoff(&spin);
            state = queue->borrowState.load(std::memory_order_acquire);
            continue;
        }
        if (queue->borrowState.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel))
            break;
    }
    // The state was 2 or more before the increment, so the thread is already held and this caller
    // merely joins.
    if (state != 0)
        return last;
    auto idle = [last] { return IsCoreThreadAsleep(last) && last->nestingDepth.load(std::memory_order_acquire) == 0; };
    Int32 free = 0;
    if (idle() && last->parkedState.compare_exchange_strong(free, 1, std::memory_order_acq_rel))
    {
        // The idle test is repeated after parkedState is set, because the thread may have been
        // started between the first test and the exchange. In that case the hold is taken back and
        // the borrow fails.
        if (idle())
        {
            // A held thread cannot balance, so if the balancer index points at it, the index moves
            // to worker 0.
            Int64 lastIndex = queue->threadCount - 1;
            (void)queue->balancerIndex.compare_exchange_strong(lastIndex, 0, std::memory_order_acq_rel);
            queue->borrowState.store(2, std::memory_order_release);
            return last;
        }
        last->parkedState.store(0, std::memory_order_release);
    }
    queue->borrowState.store(0, std::memory_order_release);
    return nullptr;
}

// Takes one of three routes. Without workers the jobs run here; a deeply nested worker of this
// queue defers them to itself; otherwise they are dealt out in equal shares, with the last job
// kept for the caller when it could borrow the last thread.
void CoreJobQueue::EnqueueBatch(CoreJobQueue* queue, CoreThread* caller, const void* group,
                                JobInterfacePart* const* jobs, Int count, Int mode, Bool hasParent)
{
    caller = Caller(caller);
    UInt64 start = ReadTimestampCounter();
    Int64 unset = BALANCER_FREE;
    (void)queue->balancerIndex.compare_exchange_strong(unset, 0, std::memory_order_acq_rel);
    Int32 n = queue->threadCount;
    if (n == 0)
    {
        for (Int i = 0; i < count; ++i)
            if (Admit(queue, caller, jobs[i]))
                RunNestedJob(caller, jobs[i], caller->workerIndex);
        return;
    }
    if (IsWorkerOf(queue, caller) && caller->nonWorker.load(std::memory_order_acquire) == 0 &&
        caller->nestingDepth.load(std::memory_order_acquire) >= 2 && !hasParent)
    {
        queue->lastBatchTick.store(start, std::memory_order_relaxed);
        Int deferred = 0;
        for (Int i = count - 1; i >= 0; --i)
        {
            if (!Admit(queue, caller, jobs[i]))
                continue;
            DeferOrRunJob(caller, jobs[i]);
            ++deferred;
        }
        LogQueueEvent(caller, 0x10C, nullptr, ElapsedTicks(start), UInt32(deferred), group);
        queue->enqueued.fetch_add(deferred, std::memory_order_relaxed);
        WakeBalancer(queue, queue->balancerIndex.load(std::memory_order_acquire), 0);
        return;
    }
    CoreThread* borrowed = BorrowLastThread(queue, caller, mode, count, n);
    Int distributed = count;
    // Borrowing requires count to be no larger than the worker count, so the remaining count - 1
    // jobs never reach the last worker. With 4 workers and 4 jobs, workers 0 to 2 get one each and
    // the caller runs the fourth under index 3. If somebody else holds the thread, n is reduced
    // instead.
    if (borrowed)
        distributed = count - 1;
    else if (LastThreadHeld(queue) && n > 1)
        --n;
    queue->lastBatchTick.store(start, std::memory_order_relaxed);
    // Worker j gets floor(i / n) consecutive jobs, one more while j < i mod n.
    Int next = 0;
    Int handed = 0;
    for (Int32 j = 0; j < n && next < distributed; ++j)
    {
        // Ten jobs on four workers give shares of 3, 3, 2 and 2. A refused job still uses up its
        // place in the share, so the positions of the others do not shift.
        Int share = distributed / n + (j < distributed % n ? 1 : 0);
        CoreThread* worker = queue->threads[j];
        for (Int k = 0; k < share; ++k, ++next)
        {
            if (!Admit(queue, caller, jobs[next]))
                continue;
            while (!worker->context.inbox.Push(jobs[next]))
                Pause8();
            ++handed;
        }
    }
    // No worker is started until all shares are in their inboxes. Two jobs on four workers wake
    // two of them, since the others were given nothing.
    Int wake = distributed < n ? distributed : n;
    for (Int32 j = 0; j < wake; ++j)
    {
        CoreThread* worker = queue->threads[j];
        if (!CoreThreadStart(worker) && !worker->hasHandle.load(std::memory_order_acquire))
        {
            // A worker that cannot be started leaves its share to the caller.
            JobInterfacePart* taken = nullptr;
            while (worker->context.inbox.Pop(&taken))
                RunForThread(worker, taken);
        }
    }
    LogQueueEvent(caller, 0x10D, nullptr, ElapsedTicks(start), UInt32(handed), group);
    queue->enqueued.fetch_add(handed, std::memory_order_relaxed);
    if (borrowed)
    {
        if (Admit(queue, caller, jobs[distributed]))
            RunNestedJob(caller, jobs[distributed], borrowed->workerIndex);
        if (caller != borrowed)
        {
            // The caller that brings the share count down from 2 gives the thread back.
            if (queue->borrowState.fetch_sub(1, std::memory_order_acq_rel) == 2)
            {
                borrowed->parkedState.store(0, std::memory_order_release);
                // Jobs may have reached the inbox during the hold, so the thread is started if any
                // are pending.
                if (borrowed->context.PendingJobs() > 0)
                    (void)CoreThreadStart(borrowed);
                queue->borrowState.store(0, std::memory_order_release);
            }
        }
        return;
    }
    // When every worker received a share there is no idle one to feed, so a wake-up for stealing
    // is worthwhile only if some got nothing.
    if (distributed < n)
        WakeBalancer(queue, queue->balancerIndex.load(std::memory_order_acquire), 0);
}

void CoreJobQueue::EnqueueCyclic(CoreJobQueue* queue, CoreThread* caller, const void* group,
                                 JobInterfacePart* const* jobs, Int count)
{
    caller = Caller(caller);
    UInt64 start = ReadTimestampCounter();
    Int32 n = queue->threadCount;
    if (n < 1)
    {
        for (Int i = 0; i < count; ++i)
            if (Admit(queue, caller, jobs[i]))
                RunNestedJob(caller, jobs[i], caller->workerIndex);
        return;
    }
    Int handed = 0;
    // A worker of this queue keeps all the jobs and relies on the others to steal them; any other
    // caller deals them out in turn.
    if (IsWorkerOf(queue, caller) && caller->nonWorker.load(std::memory_order_acquire) == 0)
    {
        for (Int i = count - 1; i >= 0; --i)
        {
            if (!Admit(queue, caller, jobs[i]))
                continue;
            DeferOrRunJob(caller, jobs[i]);
            ++handed;
        }
    }
    else
    {
        Int32 m = LastThreadHeld(queue) && n > 1 ? n - 1 : n;
        // The worker follows from the job's position, not from the number handed over. With three
        // usable workers, jobs 0, 3 and 6 go to worker 0 even if job 1 is refused.
        for (Int i = 0; i < count; ++i)
        {
            if (!Admit(queue, caller, jobs[i]))
                continue;
            (void)HandOver(queue->threads[i % m], jobs[i]);
            ++handed;
        }
    }
    LogQueueEvent(caller, 0x10E, nullptr, ElapsedTicks(start), UInt32(handed), group);
    queue->enqueued.fetch_add(handed, std::memory_order_relaxed);
    WakeBalancer(queue, queue->balancerIndex.load(std::memory_order_acquire), 0);
}

// ---- balancing.

Bool CoreJobQueue::TryBecomeBalancer(CoreJobQueue* queue, Int64 ownIndex)
{
    // An index of -1 can never take the role. The lock test here is a cheap early exit; the
    // exchange further down decides.
    if (ownIndex == -1 || queue->balancerLock.load(std::memory_order_acquire) != BALANCER_FREE)
        return false;
    Int64 previous = queue->balancerIndex.load(std::memory_order_acquire);
    // The previous balancer keeps its claim while it is awake and without load, as it is about to
    // look for work itself. One that sleeps or has become busy may be replaced.
    if (previous >= 0 && previous < queue->threadCount && previous != ownIndex)
    {
        CoreThread* holder = queue->threads[previous];
        if (GetCoreThreadLoad(holder) == 0 && !IsCoreThreadAsleep(holder))
            return false;
    }
    Int64 free = BALANCER_FREE;
    if (!queue->balancerLock.compare_exchange_strong(free, ownIndex, std::memory_order_acq_rel))
        return false;
    queue->balancerIndex.store(ownIndex, std::memory_order_release);
    return true;
}

// Takes one job from the victim without ever waiting for it: first from its inbox, then from its
// deque, then from its parked jobs. The careful way claims a job before removing it, so that its
// flags can be read and a job with thread affinity can be put back.
JobInterfacePart* CoreJobQueue::Steal(CoreThread* victim, CoreThread* thief, Bool careful)
{
    JobInterfacePart* job = nullptr;
    // A victim with a load below 2 keeps its queued work, since moving a single job would merely
    // shift the idleness.
    if (GetCoreThreadLoad(victim) >= 2)
    {
        CoreThreadContext& context = victim->context;
        if (!careful)
        {
            if (context.inbox.Pop(&job) || StealLocalTop(&context.deque, &job))
                return job;
        }
        else
        {
            XpxcQueueClaim claim;
            if (context.inbox.PopClaim(&job, &claim))
            {
                if (!(JobFlags(job) & THREAD_AFFINITY))
                {
                    // The claim is made final only now that the flags allow the job to move. A job
                    // that must stay is returned, and the victim is started so that it runs the
                    // job itself.
                    context.inbox.Finish(claim);
                    return job;
                }
                // A give-back that finds no memory keeps the job here: it goes back as a push would.
                if (!context.inbox.Unpop(claim))
                {
                    while (!context.inbox.Push(job))
                        Pause8();
                }
                (void)CoreThreadStart(victim);
                job = nullptr;
            }
            else if (ClaimLocalTop(&context.deque, &job))
            {
                if (!(JobFlags(job) & THREAD_AFFINITY))
                {
                    CompleteLocalSteal(&context.deque);
                    return job;
                }
                UndoLocalSteal(&context.deque);
                (void)CoreThreadStart(victim);
                job = nullptr;
            }
        }
    }
    // Parked jobs, while the victim has published its tracker.
    CoreThreadContext& context = victim->context;
    if (context.parkedTotal.load(std::memory_order_acquire) <= 0)
        return nullptr;
    // The slot holds the address of the victim's tracker, with the lowest bit as a lock; 0 means
    // not published. A locked or empty slot is given up at once.
    UIntPtr slot = context.stealSlot.load(std::memory_order_acquire);
    if (slot == 0 || (slot & 1) ||
        !context.stealSlot.compare_exchange_strong(slot, slot | 1, std::memory_order_acq_rel))
        return nullptr;
    // The thief's tracker is passed along if its slot can be locked, and null otherwise. Both
    // locks are tried and never waited for, so two workers reaching for each other's slots cannot
    // block one another.
    ParkedJobTracker* thiefTracker = nullptr;
    UIntPtr thiefSlot = 0;
    if (thief)
    {
        thiefSlot = thief->context.stealSlot.load(std::memory_order_acquire);
        if (thiefSlot != 0 && !(thiefSlot & 1) &&
            thief->context.stealSlot.compare_exchange_strong(thiefSlot, thiefSlot | 1, std::memory_order_acq_rel))
            thiefTracker = reinterpret_cast<ParkedJobTracker*>(thiefSlot);
    }
    job = JobStepTakeParkedFor(reinterpret_cast<ParkedJobTracker*>(slot), thiefTracker);
    // Storing the values read before the lock bit was set unlocks the slots, the thief's first and
    // then the victim's.
    if (thiefTracker)
        thief->context.stealSlot.store(thiefSlot, std::memory_order_release);
    context.stealSlot.store(slot, std::memory_order_release);
    return job;
}

// One balancing pass: the caller becomes balancer, finds a job for itself and one for each idle
// worker it can serve, and returns its own. Null means nothing was found or another worker has the
// role. The cursor keeps the role after the return, so whoever owns the cursor must give it up.
JobInterfacePart* CoreJobQueue::GetNextJob(CoreJobQueue* queue, BalanceCursor* cursor)
{
    g_balanceCalls.fetch_add(1, std::memory_order_relaxed);
    if (queue->JobsInFlight() <= 0)
        return nullptr;
    if (!cursor->holdsBalancer)
    {
        if (!TryBecomeBalancer(queue, cursor->ownIndex))
            return nullptr;
        cursor->holdsBalancer = true;
    }
    Int32 n = queue->threadCount;
    // The run counters are read one after another while workers go on, so the sum is an estimate.
    // With 12 jobs enqueued and 9 counted as run, b is 3 and the pass moves at most 3 jobs.
    Int64 finished = 0;
    for (Int32 i = 0; i < n; ++i)
        finished += queue->threads[i]->jobsRun.load(std::memory_order_relaxed);
    queue->finishedSnapshot.store(finished, std::memory_order_relaxed);
    Int64 b = queue->enqueued.load(std::memory_order_relaxed) - finished;
    if (b <= 0)
        return nullptr;
    // An optional last worker that has no thread is neither fed nor robbed. The check of the
    // caller's index still uses the full thread count.
    if (LastThreadOptional(queue) && n > 0 && !queue->threads[n - 1]->hasHandle.load(std::memory_order_acquire))
        --n;
    if (n < 1 || cursor->ownIndex < 0 || cursor->ownIndex >= queue->threadCount)
        return nullptr;
    CoreThread* self = queue->threads[cursor->ownIndex];
    (void)ComputeParkedTotal(&self->context);
    // Steal locks the thief's slot when it can, and that includes this worker's own, so the slot
    // is published for the pass and taken back after it.
    PublishStealSlot(self);
    struct Transfer
    {
        CoreThread* thief;
        JobInterfacePart* job;
    };
    // Jobs for other workers are collected here and handed over after the scan. From the 129th on
    // they are handed over at once, as there is no room left to note them.
    constexpr Int TRANSFERS = 128;
    Transfer transfers[TRANSFERS];
    Int transferCount = 0;
    JobInterfacePart* result = nullptr;
    Int64 resultVictim = -1;
    Int32 victim = 0;
    Int32 scan = 0;
    Int32 failures = 0;
    // Every (idle worker, victim) pair is tried at most once per pass: the pass ends.
    Int64 budget = Int64(n) * Int64(n) + n;
    // Every turn uses up budget, including those that only skip a worker. With four workers the
    // pass ends after 20 turns at the latest, even if work keeps appearing.
    while (b >= 1 && scan < n && budget-- > 0)
    {
        CoreThread* idle = queue->threads[scan];
        // The balancer counts itself as idle until it has a result. Others count when they have no
        // load and are not held by a borrower.
        Bool idleNow = (idle == self && result == nullptr) || (idle != self && GetCoreThreadLoad(idle) == 0 &&
                                                               idle->parkedState.load(std::memory_order_acquire) == 0);
        if (!idleNow)
        {
            ++scan;
            failures = 0;
            continue;
        }
        // More than n misses in a row mean that this idle worker has tried all victims, so the
        // pass moves on to the next one.
        if (failures > n)
        {
            ++scan;
            failures = 0;
            continue;
        }
        // The victim is not reset between idle workers, and a successful theft does not advance
        // it, so one heavily loaded worker can supply several idle ones in a row.
        if (victim >= n)
            victim = 0;
        if (victim == scan)
        {
            // A worker cannot rob itself. With four workers and scan at 3, the next victim is 0.
            victim = scan + 1 >= n ? 0 : scan + 1;
            ++failures;
            continue;
        }
        // The queue's creator may change the setting while workers read it.
        Bool careful = std::atomic_ref<UChar>(queue->carefulSteal).load(std::memory_order_relaxed) != 0;
        JobInterfacePart* job = Steal(queue->threads[victim], idle, careful);
        if (!job)
        {
            ++victim;
            ++failures;
            continue;
        }
        LogQueueEvent(self, 0x301, job, UInt16(victim));
        --b;
        if (idle == self)
        {
            if (JobStepMustPark(self, job))
            {
                // A job that this worker may not run now is parked in its own tracker. It is still
                // waiting, so b is restored, and the search for this worker goes on at the same
                // victim.
                JobStepPark(&self->context, job, self->workerIndex);
                ++b;
                ++failures;
                continue;
            }
            result = job;
            resultVictim = victim;
        }
        else if (transferCount < TRANSFERS)
            transfers[transferCount++] = Transfer{idle, job};
        else
        {
            LogQueueEvent(self, 0x109, job, UInt16(scan));
            (void)HandOver(idle, job);
        }
        ++scan;
        failures = 0;
    }
    (void)TakeBackPublishedWork(self);
    // HandOver may sleep between attempts or run a job on this thread. It is therefore called
    // after the scan, once this worker's published work has been taken back.
    for (Int i = 0; i < transferCount; ++i)
    {
        LogQueueEvent(self, 0x109, transfers[i].job, UInt16(transfers[i].thief->workerIndex));
        (void)HandOver(transfers[i].thief, transfers[i].job);
    }
    if (result)
        LogQueueEvent(self, 0x501, result, UInt16(resultVictim));
    return result;
}

// The reverse of stealing: a worker offers its own parked jobs to the others, at most one to each
// per call. It returns how many were handed over.
Int CoreJobQueue::OfferParkedJobs(CoreJobQueue* queue, Int64 ownIndex)
{
    Int32 n = queue->threadCount;
    if (n <= 1 || ownIndex < 0 || ownIndex >= n)
        return 0;
    CoreThread* self = queue->threads[ownIndex];
    if (self->context.parkedTotal.load(std::memory_order_acquire) == 0)
        return 0;
    Int count = 0;
    for (Int32 q = 0; q < n; ++q)
    {
        CoreThread* other = queue->threads[q];
        if (q == ownIndex || other->parkedState.load(std::memory_order_acquire) != 0)
            continue;
        UIntPtr slot = other->context.stealSlot.load(std::memory_order_acquire);
        // A worker whose slot is unpublished or locked is passed over, so the offer never waits.
        if (slot == 0 || (slot & 1) ||
            !other->context.stealSlot.compare_exchange_strong(slot, slot | 1, std::memory_order_acq_rel))
            continue;
        JobInterfacePart* job = JobStepTakeParkedFor(&self->context.tracker, reinterpret_cast<ParkedJobTracker*>(slot));
        // The slot is unlocked before the hand-over, which can take a while and would otherwise
        // keep the other worker's tracker locked for all that time.
        other->context.stealSlot.store(slot, std::memory_order_release);
        if (!job)
            continue;
        LogQueueEvent(self, 0x606, job, UInt16(ownIndex), UInt32(q));
        if (JobFlags(job) & THREAD_AFFINITY)
            OutputStop("A job with thread affinity must not be suspended.", __LINE__, __FILE__);
        (void)HandOver(other, job);
        ++count;
    }
    LogQueueEvent(self, 0x605, nullptr, UInt16(ownIndex), UInt32(count));
    return count;
}

} // namespace zelvo
