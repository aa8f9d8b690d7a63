// The core queue record's lifecycle and the four queues of program start.
#include "corejobqueue.h"

#include <cstring>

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

    StaticQueues()
    {
        CoreJobQueue::Init(&defaultQueue, "Default Queue", true);
        CoreJobQueue::Init(&mainThreadQueue, "Main Thread Queue", false);
        CoreJobQueue::Init(&standaloneThreads, "Standalone Threads", false);
        CoreJobQueue::Init(&alienThreads, "Alien Threads", false);
    }
};

StaticQueues& Queues()
{
    static StaticQueues queues;
    return queues;
}

// Built with the unit, so that the queues exist before anyone asks.
[[maybe_unused]] StaticQueues& g_queuesAtStart = Queues();

constinit std::atomic<Int64> g_coreOffsetCounter{0};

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

void PrivateResetCoreOffsetCounter()
{
    g_coreOffsetCounter.store(0, std::memory_order_relaxed);
}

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
        UChar efficiency = (efficiencyCores != 0 && logical - 1 <= i && i < count - 1) ? 1 : 0;
        CoreThread* record = nullptr;
        if (existing && existing[i])
        {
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
        queue->threadCount = Int32(i + 1);
        ReleaseCoreThreadRef(&previous);
    }
    queue->lastThread = queue->threadCount ? queue->threads[queue->threadCount - 1] : nullptr;
    return made;
}

void CoreJobQueue::StopThreads(CoreJobQueue* queue, Bool wait)
{
    CoreThread* main = GetMainCoreThread();
    if (queue->threadCount == 1 && main && queue->threads[0] == main)
    {
        g_coreThreadRunHooks.drain.load(std::memory_order_acquire)(main, true);
        return;
    }
    for (Int32 i = 0; i < queue->threadCount; ++i)
    {
        CoreThread* worker = queue->threads[i];
        if (!worker || worker == main)
            continue;
        worker->fastStart.store(0, std::memory_order_relaxed);
        SpinWaitRecord spin{0, SPIN_FIRST_STEP, worker};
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
        SpinWaitRecord spin{0, SPIN_FIRST_STEP, worker};
        while (worker->hasHandle.load(std::memory_order_acquire))
            PrivateSpinBackoff(&spin);
    }
}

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
    // A queue that is shut down may be given threads again (a new start of the thread layer).
    queue->balancerLock.store(BALANCER_FREE, std::memory_order_release);
}

} // namespace zelvo
