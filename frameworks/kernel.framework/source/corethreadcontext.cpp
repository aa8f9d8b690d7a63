// The scheduling state inside every CoreThread record, and the worker loop's configuration variables.
#include <new>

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
} // namespace

CoreThreadContext::CoreThreadContext()
{
    if (g_logCoreJobs)
        profiling.fetch_add(1, std::memory_order_relaxed);
    // A buffer that cannot be had leaves mask 0: the push then takes the growth path, which still works.
    deque.buffer = static_cast<JobInterfacePart**>(
        HookAlloc(LocalDeque::INITIAL_ENTRIES * Int(sizeof(JobInterfacePart*)), true, nullptr));
    if (deque.buffer)
        deque.capacity = LocalDeque::INITIAL_ENTRIES;
    else
    {
        deque.entryCount = 1;
        deque.mask = 0;
    }
    // One block of 16 records, all free.
    auto* block = static_cast<WaitContextRecord*>(
        HookAlloc(INITIAL_POOL_RECORDS * Int(sizeof(WaitContextRecord)), false, nullptr));
    auto** blocks =
        block ? static_cast<WaitContextRecord**>(HookAlloc(Int(sizeof(void*)) * 16, true, nullptr)) : nullptr;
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

} // namespace zelvo
