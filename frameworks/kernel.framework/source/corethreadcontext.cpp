// The scheduling state inside every CoreThread record, the worker loop's job-finding half (own sources,
// spinning, balancing, sleeping) and its configuration variables.
#include <cmath>
#include <cstring>
#include <new>

#include "corejobqueue.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "threadlist.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"

namespace zelvo
{

ZELVO_CONFIG_FLOAT(g_getNextJobIdleTime, 0.0001, 0.0, 1.0, Int32(CONFIGURATION_CATEGORY::DEV),
                   "CoreThreadContext::GetNextJob idle time");
ZELVO_CONFIG_BOOL(g_dynamicWorkerIdling, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Do not balance directly after enqueue to reduce contention");
ZELVO_CONFIG_BOOL(g_alwaysReturnIdleThreads, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Immediately return each worker thread to the global pool as soon as it has no new job");
ZELVO_CONFIG_BOOL(g_enqueueAddHeuristics, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Enqueue to first thread if there are few jobs in flight. #tech3#");
ZELVO_CONFIG_FLOAT(g_groupWaitIdleTime, 0.0001, 0.0, 1.0, Int32(CONFIGURATION_CATEGORY::DEV),
                   "CoreJobGroup::Wait idle time");
ZELVO_CONFIG_BOOL(g_useFastQueueStart, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "QueueStart uses SetWithoutNotification");
ZELVO_CONFIG_BOOL(g_rcuDiag, false, Int32(CONFIGURATION_CATEGORY::DEV), "RCU debugging");

namespace
{
// The records the tracker's pool makes with the context.
constexpr Int INITIAL_POOL_RECORDS = ParkedJobTracker::POOL_BLOCK_RECORDS;
// The context's first deque buffer and record pool are a head start only: a context that cannot have them gets
// them when it first needs them (the push's growth, the pool's growth), so a refusal here loses nothing. Their
// allocations carry this name, so that an allocation-failure test can tell them apart.
constexpr SourceLocation FIRST_BUFFERS_LOCATION{"corethreadcontext", __LINE__, "contextbuffers"};
} // namespace

CoreThreadContext::CoreThreadContext()
{
    if (LoggingCoreJobs())
        profiling.fetch_add(1, std::memory_order_relaxed);
    // A buffer that cannot be had leaves mask 0: the push then takes the growth path, which still works.
    deque.buffer = static_cast<JobInterfacePart**>(
        HookAlloc(LocalDeque::INITIAL_ENTRIES * Int(sizeof(JobInterfacePart*)), true, &FIRST_BUFFERS_LOCATION));
    if (deque.buffer)
        deque.capacity = LocalDeque::INITIAL_ENTRIES;
    else
    {
        deque.entryCount = 1;
        deque.mask = 0;
    }
    // One block of 16 records, all free.
    auto* block = static_cast<WaitContextRecord*>(
        HookAlloc(INITIAL_POOL_RECORDS * Int(sizeof(WaitContextRecord)), false, &FIRST_BUFFERS_LOCATION));
    auto** blocks =
        block ? static_cast<WaitContextRecord**>(HookAlloc(Int(sizeof(void*)) * 16, true, &FIRST_BUFFERS_LOCATION))
              : nullptr;
    if (block && blocks)
    {
        blocks[0] = block;
        tracker.poolBlocks = blocks;
        tracker.poolBlockCount = 1;
        tracker.poolBlockCapacity = 16;
        for (Int i = 0; i < INITIAL_POOL_RECORDS; ++i)
        {
            WaitContextRecord* record = new (&block[i]) WaitContextRecord();
            // The embedded first block holds 16 slots: the pushes cannot fail.
            (void)tracker.freeRecords.Push(record);
        }
    }
    else
    {
        HookFree(block);
        HookFree(blocks);
    }
}

CoreThreadContext::~CoreThreadContext()
{
    WaitContextRecord* record = nullptr;
    while (tracker.freeRecords.Pop(&record))
    {
    }
    tracker.freeRecords.Reset();
    for (Int32 b = 0; b < tracker.poolBlockCount; ++b)
    {
        WaitContextRecord* block = tracker.poolBlocks[b];
        for (Int i = 0; i < ParkedJobTracker::POOL_BLOCK_RECORDS; ++i)
        {
            if (block[i].jobs != block[i].inlineJobs)
                HookFree(block[i].jobs);
            block[i].~WaitContextRecord();
        }
        HookFree(block);
    }
    HookFree(tracker.poolBlocks);
    tracker.poolBlocks = nullptr;
    tracker.poolBlockCount = 0;
    for (WaitContextList* list : {&tracker.stack, &tracker.pending})
    {
        if (list->entries != list->inlineEntries)
            HookFree(list->entries);
        list->entries = list->inlineEntries;
        list->count = 0;
    }
    HookFree(deque.buffer);
    deque.buffer = nullptr;
}

Int64 CoreThreadContext::PendingJobs() const
{
    Int64 local = deque.bottom.load(std::memory_order_acquire) - deque.top.load(std::memory_order_acquire);
    return (local > 0 ? local : 0) + inbox.Count();
}

// ---- the local deque.

// The deque's indices are sequentially consistent atomics: the owner's store of bottom and a thief's store of
// top, each followed by a read of the other index, are what decides the last job.
Bool PopLocalBottom(LocalDeque* deque, JobInterfacePart** job)
{
    Int64 bottom = deque->bottom.load(std::memory_order_relaxed);
    Int64 top = deque->top.load(std::memory_order_seq_cst);
    if (bottom == top || bottom <= 0)
        return false;
    // Both sequentially consistent: a thief's store of top and read of bottom cannot both miss these two.
    deque->bottom.store(bottom - 1, std::memory_order_seq_cst);
    top = deque->top.load(std::memory_order_seq_cst);
    if (top < bottom - 1)
    {
        *job = deque->buffer[(bottom - 1) & deque->mask];
        return true;
    }
    // The last job, or a thief is at work: decide under the lock.
    deque->lock.LockUntracked();
    top = deque->top.load(std::memory_order_seq_cst);
    Bool taken = top < bottom;
    if (taken)
        *job = deque->buffer[(bottom - 1) & deque->mask];
    else
        deque->bottom.store(bottom, std::memory_order_seq_cst);
    deque->lock.UnlockUntracked();
    return taken;
}

Bool ClaimLocalTop(LocalDeque* deque, JobInterfacePart** job)
{
    if (deque->bottom.load(std::memory_order_seq_cst) - deque->top.load(std::memory_order_seq_cst) <= 0)
        return false;
    if (!deque->lock.TryLock())
        return false;
    Int64 top = deque->top.load(std::memory_order_seq_cst);
    deque->top.store(top + 1, std::memory_order_seq_cst);
    if (top < deque->bottom.load(std::memory_order_seq_cst))
    {
        *job = deque->buffer[top & deque->mask];
        return true;
    }
    deque->top.store(top, std::memory_order_seq_cst);
    deque->lock.Unlock();
    return false;
}

void CompleteLocalSteal(LocalDeque* deque)
{
    deque->lock.Unlock();
}

void UndoLocalSteal(LocalDeque* deque)
{
    deque->top.fetch_sub(1, std::memory_order_seq_cst);
    deque->lock.Unlock();
}

Bool StealLocalTop(LocalDeque* deque, JobInterfacePart** job)
{
    if (!ClaimLocalTop(deque, job))
        return false;
    CompleteLocalSteal(deque);
    return true;
}

Bool CoreThreadContext::PushLocal(LocalDeque* deque, JobInterfacePart* job)
{
    Int64 bottom = deque->bottom.load(std::memory_order_relaxed);
    if (bottom < deque->top.load(std::memory_order_seq_cst) + deque->mask)
    {
        deque->buffer[bottom & deque->mask] = job;
        deque->bottom.store(bottom + 1, std::memory_order_seq_cst);
        return true;
    }
    deque->lock.LockUntracked();
    Int64 top = deque->top.load(std::memory_order_seq_cst);
    if (bottom - top >= deque->mask)
    {
        Int64 oldCount = deque->entryCount;
        Int64 newCount = oldCount * 2;
        if (deque->capacity < newCount)
        {
            auto** grown = static_cast<JobInterfacePart**>(
                HookAlloc(Int(newCount) * Int(sizeof(JobInterfacePart*)), true, nullptr));
            if (!grown)
            {
                deque->lock.UnlockUntracked();
                return false;
            }
            if (deque->buffer && oldCount > 0 && deque->capacity > 0)
                std::memcpy(grown, deque->buffer, size_t(oldCount) * sizeof(JobInterfacePart*));
            HookFree(deque->buffer);
            deque->buffer = grown;
            deque->capacity = newCount;
        }
        else
            std::memset(static_cast<void*>(deque->buffer + oldCount), 0, size_t(oldCount) * sizeof(JobInterfacePart*));
        Int64 live = bottom - top;
        if (top > 0)
        {
            // The live range moves to the new half, where the new mask finds it.
            for (Int64 i = 0; i < live; ++i)
                deque->buffer[oldCount + i] = deque->buffer[(top + i) & deque->mask];
            top = oldCount;
            bottom = oldCount + live;
            deque->top.store(top, std::memory_order_seq_cst);
            deque->bottom.store(bottom, std::memory_order_seq_cst);
        }
        deque->entryCount = newCount;
        deque->mask = newCount - 1;
    }
    deque->buffer[bottom & deque->mask] = job;
    deque->bottom.store(bottom + 1, std::memory_order_seq_cst);
    deque->lock.UnlockUntracked();
    return true;
}

void CoreThreadContext::ResetForIdle()
{
    inbox.Trim();
    if (deque.mask == LocalDeque::INITIAL_ENTRIES - 1)
        return;
    deque.lock.LockUntracked();
    if (deque.entryCount > LocalDeque::INITIAL_ENTRIES - 1 && deque.buffer)
        deque.entryCount = LocalDeque::INITIAL_ENTRIES;
    else
    {
        auto* grown = static_cast<JobInterfacePart**>(
            HookAlloc(LocalDeque::INITIAL_ENTRIES * Int(sizeof(JobInterfacePart*)), true, nullptr));
        if (grown)
        {
            HookFree(deque.buffer);
            deque.buffer = grown;
            deque.capacity = LocalDeque::INITIAL_ENTRIES;
            deque.entryCount = LocalDeque::INITIAL_ENTRIES;
        }
    }
    if (deque.buffer && deque.entryCount == LocalDeque::INITIAL_ENTRIES)
        deque.mask = LocalDeque::INITIAL_ENTRIES - 1;
    else
    {
        deque.entryCount = 1;
        deque.mask = 0;
    }
    deque.top.store(0, std::memory_order_seq_cst);
    deque.bottom.store(0, std::memory_order_seq_cst);
    deque.lock.UnlockUntracked();
}

// ---- loads and parked totals.

Int64 GetCoreThreadLoad(const CoreThread* record)
{
    Int64 load = record->context.PendingJobs();
    if (record->currentJob.load(std::memory_order_acquire) != GetWaitingForWorkDummy())
        ++load;
    return load;
}

Bool IsCoreThreadAsleep(const CoreThread* record)
{
    return !record->hasHandle.load(std::memory_order_acquire) ||
           (record->wakeCounter.waiters.load(std::memory_order_acquire) & CoreConditionVariable::WAITER_MASK) != 0;
}

Int64 ComputeParkedTotal(CoreThreadContext* context)
{
    const ParkedJobTracker& tracker = context->tracker;
    Int64 total = tracker.pending.count > 0 ? 1 : 0;
    for (Int32 i = 0; i < tracker.stack.count; ++i)
        total += tracker.stack.entries[i]->count;
    context->parkedTotal.store(total, std::memory_order_release);
    return total;
}

// ---- finding a job.

namespace
{

constinit std::atomic<void (*)(CoreThread*)> g_beforeSleepHook{nullptr};

void LogTaken(CoreThreadContext* context, UInt16 kind, JobInterfacePart* job)
{
    if (context->profiling.load(std::memory_order_relaxed) == 0)
        return;
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = kind;
    event._job = UInt64(UIntPtr(job));
    event._code = UInt64(UIntPtr(JobStepFunctionOf(job)));
    (void)context->ring.Push(event);
    context->lastEventTime = event._time + 1;
}

// A job that must wait for an open wait context is parked instead of taken.
Bool ParkedInstead(CoreThreadContext* context, JobInterfacePart* job)
{
    if (context->tracker.stack.count == 0 || !JobStepParkCheck(context, job))
        return false;
    LogContextEvent(context, 0x603, job);
    return true;
}

// The spin budget in ticks: a non-finite or negative idle time counts as none.
Int64 SpinBudget(const CoreJobQueue* queue, UInt64 now)
{
    // The queue's creator may change the setting while workers read it.
    Float64 idle = std::atomic_ref<Float64>(const_cast<Float64&>(queue->idleTime)).load(std::memory_order_relaxed);
    if (!std::isfinite(idle) || idle <= 0.0)
        return 0;
    Float64 ticks = GetTimestampCounterFrequency(now) * idle;
    if (!std::isfinite(ticks) || ticks <= 0.0)
        return 0;
    return ticks >= 9.0e18 ? Int64(9000000000000000000LL) : Int64(ticks);
}

Bool WakeCounterFired(const CoreThread* thread)
{
    return thread->wakeCounter.IsSignalled();
}

void Pause8()
{
    for (Int i = 0; i < 8; ++i)
        PosixCpuPause();
}

// Subtracts the ticks since *last; a counter that ran backwards spends the budget.
void SpendTicks(Int64* budget, UInt64* last)
{
    UInt64 now = ReadTimestampCounter();
    if (now < *last)
        *budget = 0;
    else
        *budget -= Int64(now - *last);
    *last = now;
}

} // namespace

void LogContextEvent(CoreThreadContext* context, UInt16 kind, JobInterfacePart* job, UInt16 parameter16,
                     UInt32 parameter32, const void* pointer)
{
    if (context->profiling.load(std::memory_order_relaxed) == 0)
        return;
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = kind;
    event._parameter16 = parameter16;
    event._parameter32 = parameter32;
    event._parameterPtr = UInt64(UIntPtr(pointer));
    event._job = UInt64(UIntPtr(job));
    (void)context->ring.Push(event);
}

Bool CoreThreadContext::TakeLocalJob(CoreThreadContext* context, JobInterfacePart** job, UInt16 eventKind)
{
    JobInterfacePart* taken = nullptr;
    Bool found = false;
    // A job that could not be parked went back to the inbox and the wait blocks: nothing more is taken.
    auto blocked = [context] { return context->tracker.blockWait.load(std::memory_order_acquire); };
    while (!blocked() && PopLocalBottom(&context->deque, &taken))
    {
        if (!ParkedInstead(context, taken))
        {
            found = true;
            break;
        }
    }
    if (!found && blocked())
        return false;
    ParkedJobTracker& tracker = context->tracker;
    if (!found && tracker.pending.count > 0)
    {
        auto* overflow = context->inbox.IsEmpty() ? &context->inbox : nullptr;
        found =
            JobStepResumeParked(&tracker, overflow, tracker.exclusiveResource.load(std::memory_order_acquire), &taken);
    }
    while (!found && !blocked() && context->inbox.Pop(&taken))
        found = !ParkedInstead(context, taken);
    if (!found)
        return false;
    *job = taken;
    LogTaken(context, eventKind, taken);
    return true;
}

JobInterfacePart* CoreThreadContext::GetNextJob(CoreJobQueue* queue, CoreThread* thread, Int mode)
{
    CoreThreadContext* context = &thread->context;
    JobInterfacePart* job = nullptr;
    if (TakeLocalJob(context, &job, 0x203))
        return job;
    thread->currentJob.store(GetWaitingForWorkDummy(), std::memory_order_release);
    if (queue == GetStandaloneCoreQueue())
    {
        // The one job this thread was started for has ended: it goes back to the pool small.
        (void)ReturnIdleWorkerThreads(4 * GetWorkerThreadCount());
        context->ResetForIdle();
        (void)SetCoreThreadName(thread, nullptr);
        Bool going = WaitForWork(thread, &job, mode, true);
        while (going && !job && !TakeLocalJob(context, &job, 0x204))
            going = WaitForWork(thread, &job, mode, false);
        (void)SetCoreThreadName(thread, job);
        return job;
    }
    if (mode == 2)
        return nullptr;
    UInt64 last = ReadTimestampCounter();
    Int64 budget = SpinBudget(queue, last);
    Int64 remaining = budget;
    if (g_dynamicWorkerIdling)
    {
        // Right after a batch enqueue the workers that got jobs are busy taking them: balancing now would
        // only contend with them.
        Float64 frequency = GetTimestampCounterFrequency(last);
        UInt64 millisecond = std::isfinite(frequency) && frequency > 0 ? UInt64(frequency / 1000.0) : 0;
        UInt64 phase = queue->lastBatchTick.load(std::memory_order_relaxed) + millisecond - last;
        if (phase > UInt64(budget))
            phase = 0;
        remaining = budget - Int64(phase);
        Int64 phaseLeft = Int64(phase);
        while (phaseLeft > 0)
        {
            if (TakeLocalJob(context, &job, 0x203))
                return job;
            if (mode == 1 && WakeCounterFired(thread))
                return nullptr;
            Pause8();
            UInt64 now = ReadTimestampCounter();
            if (now < last)
            {
                remaining = 0;
                break;
            }
            phaseLeft -= Int64(now - last);
            last = now;
        }
    }
    BalanceCursor cursor;
    cursor.queue = queue;
    Int16 index = thread->workerIndex;
    cursor.ownIndex = (index >= 0 && index < queue->threadCount && queue->threads[index] == thread) ? index : -1;
    cursor.nested = mode == 1;
    cursor.holdsBalancer = false;
    for (;;)
    {
        job = CoreJobQueue::GetNextJob(cursor.queue, &cursor);
        if (job)
            break;
        if (mode == 1 && WakeCounterFired(thread))
            remaining = 0;
        if (TakeLocalJob(context, &job, 0x205))
            break;
        if (remaining < 1)
        {
            if (cursor.holdsBalancer)
            {
                cursor.queue->balancerLock.store(CoreJobQueue::BALANCER_FREE, std::memory_order_release);
                cursor.holdsBalancer = false;
            }
            if (std::atomic_ref<UChar>(queue->returnIdle).load(std::memory_order_relaxed) &&
                thread->nestingDepth.load(std::memory_order_acquire) == 0 &&
                RetireCoreThread(thread, false, false))
                break;
            Bool going = WaitForWork(thread, &job, mode, false);
            if (mode == 1 || !going || job)
                break;
        }
        else
            Pause8();
        SpendTicks(&remaining, &last);
    }
    if (cursor.holdsBalancer)
        cursor.queue->balancerLock.store(CoreJobQueue::BALANCER_FREE, std::memory_order_release);
    return job;
}

Bool CoreThreadContext::WaitForWork(CoreThread* thread, JobInterfacePart** job, Int mode, Bool returning)
{
    *job = nullptr;
    CoreThreadContext* context = &thread->context;
    if (thread->nestingDepth.load(std::memory_order_acquire) == 0)
        CoreThreadJobCleanUp(thread);
    CoreConditionVariable& wake = thread->wakeCounter;
    Int32 count = wake.count.load(std::memory_order_seq_cst);
    Int32 diff = Int32(UInt32(count) - UInt32(wake.target.load(std::memory_order_seq_cst)));
    if (diff >= 0)
        wake.target.exchange(Int32(UInt32(count) + 1), std::memory_order_seq_cst);
    if (TakeLocalJob(context, job, 0x205))
        return true;
    if (mode == 0 || diff < 0)
    {
        PublishIdleWork(thread);
        if (thread->state.load(std::memory_order_acquire) == CORETHREAD_RUNNING)
        {
            // A pool that cannot take the thread ends it (state 3): then there is nothing to wait for.
            if (returning && thread->pooled.load(std::memory_order_acquire) == 0 && !ReturnToIdlePool(thread))
                return false;
            // A Set since the re-arm leaves count - target >= 0: the wait returns at once.
            auto held = [thread]
            {
                return (thread->parkedState.load(std::memory_order_acquire) == 1 || PrivateAreWorkersHeld()) &&
                       thread->nestingDepth.load(std::memory_order_acquire) == 0 &&
                       thread->state.load(std::memory_order_acquire) == CORETHREAD_RUNNING &&
                       thread->stopRequest.load(std::memory_order_acquire) == CORETHREAD_STOP_NONE;
            };
            if (auto hook = g_beforeSleepHook.load(std::memory_order_acquire))
                hook(thread);
            for (;;)
            {
                (void)wake.Wait(thread, thread->waitTimeout, thread->waitedJob.load(std::memory_order_acquire));
                if (!held())
                    break;
                // Re-armed before the second look: a release of the hold with its Set after it is not lost.
                Int32 now = wake.count.load(std::memory_order_seq_cst);
                wake.target.exchange(Int32(UInt32(now) + 1), std::memory_order_seq_cst);
                if (!held())
                    break;
            }
        }
        (void)TakeBackPublishedWork(thread);
        if (thread->state.load(std::memory_order_acquire) != CORETHREAD_RUNNING)
            return false;
        (void)TakeLocalJob(context, job, 0x204);
    }
    return true;
}

void PrivateSetBeforeSleepHook(void (*hook)(CoreThread* thread))
{
    g_beforeSleepHook.store(hook, std::memory_order_release);
}

} // namespace zelvo
