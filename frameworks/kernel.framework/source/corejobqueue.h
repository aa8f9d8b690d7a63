// CoreJobQueue: the core record behind every job queue: the ordered workers that serve it, the counters of jobs
// handed in and finished, and the balancer role. Here: the record, its lifecycle (Init, CreateThreads,
// StopThreads, CloseBalancing, Shutdown) and the four queues that exist from program start.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/corethread.h"

namespace zelvo
{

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
};

// The four queues of program start.
CoreJobQueue* GetDefaultCoreQueue();
CoreJobQueue* GetMainThreadCoreQueue();
CoreJobQueue* GetStandaloneCoreQueue();
CoreJobQueue* GetAlienCoreQueue();

// The process-wide rotating counter of core offsets (tests reset it).
void PrivateResetCoreOffsetCounter();

} // namespace zelvo
