// Memory statistics, the memory timer and its default timer service on the core timers, the thread-layer and
// RCU stand-ins of the memory-services table, releasing the memory held in reserve, and the error line of the memory
// services.
#include "zelvo/memorystatistics.h"

#include <cstring>

#include "coretimer.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/allocator.h"
#include "zelvo/configinit.h"
#include "zelvo/errorbase.h"
#include "zelvo/largeblockcache.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"
#include "zelvo/systemallocator.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_showMemoryUsage, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "print the memory in use once a second");

namespace
{

// ---------------------------------------------------------------------------------------------------------
// The memory timer and its numbers
// ---------------------------------------------------------------------------------------------------------

constinit std::atomic<void*> g_memoryTimer{nullptr};

// The default timer service's one timer: a core timer whose handle comes first, so that the core timer's
// callback finds the record.
struct TimerServiceRecord
{
    CoreTimer timer;
    void (*callback)(void* context) = nullptr;
    void* context = nullptr;
};
constinit TimerServiceRecord g_timerServiceRecord{};

void RunTimerServiceRecord(void* handle)
{
    auto* record = static_cast<TimerServiceRecord*>(handle);
    record->callback(record->context);
}
constinit std::atomic<Int> g_lastInUse{0};
constinit std::atomic<Int> g_lastHeld{0};
constinit std::atomic<Int> g_ticks{0};

constexpr UInt64 RCU_EPOCH_STEP = 16;
constexpr Int IDLE_THREADS_PER_WORKER = 4;

void MemoryTimerCallback(void*)
{
    PrintMemoryUsage();
}

// The allocators the statistics have added already; each counts once.
struct StatisticsWalk
{
    AllocatorStatistics stats;
    AllocatorBase* counted[4];
};

Bool IsCounted(const StatisticsWalk& walk, const AllocatorBase* allocator)
{
    for (const AllocatorBase* counted : walk.counted)
    {
        if (counted == allocator)
            return true;
    }
    return false;
}

void AddThreadAllocator(void* context, AllocatorBase* allocator)
{
    auto* walk = static_cast<StatisticsWalk*>(context);
    if (allocator && !IsCounted(*walk, allocator))
        allocator->GetStatistics(&walk->stats);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Defaults of the memory services
// ---------------------------------------------------------------------------------------------------------

namespace MemoryServiceDefaults
{

Bool IterateCoreThreads(void (*)(void*, AllocatorBase*), void*)
{
    return false;
}

void* TimerStart(void (*callback)(void* context), void* context, Float delay, Float period, Float tolerance)
{
    if (!callback || g_timerServiceRecord.timer.entry.load(std::memory_order_acquire))
        return nullptr;
    g_timerServiceRecord.callback = callback;
    g_timerServiceRecord.context = context;
    Result<void> started = CoreTimerStart(g_timerServiceRecord.timer, period, delay, tolerance, &RunTimerServiceRecord);
    if (!started)
    {
        // A timer whose thread item could not be made stays armed with its handle until released.
        CoreTimerRelease(g_timerServiceRecord.timer);
        return nullptr;
    }
    return &g_timerServiceRecord;
}

void TimerRelease(void* timer)
{
    if (timer == &g_timerServiceRecord)
        CoreTimerRelease(g_timerServiceRecord.timer);
}

void TimerDisableAll()
{
    CoreTimerDisableAll();
}

void TimerFreeAll()
{
    CoreTimerFreeAll();
}

} // namespace MemoryServiceDefaults

// ---------------------------------------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------------------------------------

Int GetMemoryStatistics(Bool detail, Int* total)
{
    StatisticsWalk walk{};
    AllocatorBase* candidates[4] = {PrivateGetOwnThreadAllocator(), GetMainAllocator(), GetSharedAllocator(),
                                    GetLargeBlockCache()};
    // The cache's blocks are system-allocator blocks: where the system allocator counts, they are in.
    for (AllocatorBase* candidate : candidates)
    {
        if (candidate == GetSystemAllocator())
            candidates[3] = nullptr;
    }
    for (Int i = 0; i < 4; ++i)
    {
        AllocatorBase* allocator = candidates[i];
        if (!allocator || IsCounted(walk, allocator))
            continue;
        allocator->GetStatistics(&walk.stats);
        walk.counted[i] = allocator;
    }
    if (detail)
    {
        auto iterate = g_memoryServices.iterateCoreThreads.load(std::memory_order_acquire);
        if (!iterate || !iterate(&AddThreadAllocator, &walk))
            PrivateIterateLiveThreadAllocators(&AddThreadAllocator, &walk);
    }
    if (total)
        *total = walk.stats.bytesHeld;
    return walk.stats.bytesInUse;
}

Int ReleaseUnusedMemory()
{
    Int released = GetMainAllocator()->ReleaseUnused(true);
    // Nothing left when the main allocator is a slot allocator (it passed collect all on to the cache).
    released += GetLargeBlockCache()->ReleaseUnused(true);
    return released;
}

// ---------------------------------------------------------------------------------------------------------
// The memory timer
// ---------------------------------------------------------------------------------------------------------

void PrintMemoryUsage()
{
    if (std::atomic<UInt64>* epoch = g_memoryServices.rcuEpoch.load(std::memory_order_acquire))
        epoch->fetch_add(RCU_EPOCH_STEP, std::memory_order_acq_rel);
    if (auto update = g_memoryServices.updateRCUSafeStamp.load(std::memory_order_acquire))
        update();
    Int workers = 0;
    if (auto count = g_memoryServices.workerThreadCount.load(std::memory_order_acquire))
        workers = count();
    if (auto idle = g_memoryServices.returnIdleWorkerThreads.load(std::memory_order_acquire))
        idle(IDLE_THREADS_PER_WORKER * workers);
    if (auto dead = g_memoryServices.releaseDeadCoreThreads.load(std::memory_order_acquire))
        dead(false);

    Int held = 0;
    Int inUse = GetMemoryStatistics(true, &held);
    g_lastInUse.store(inUse, std::memory_order_relaxed);
    g_lastHeld.store(held, std::memory_order_relaxed);
    if (detail::ReadFlag(g_showMemoryUsage))
    {
        Char line[96];
        sprintf_safe(line, Int(sizeof(line)), "Memory in use: %lld bytes of %lld bytes", static_cast<long long>(inUse),
                     static_cast<long long>(held));
        OutputText(OUTPUT::DIAGNOSTIC, line, 0, nullptr);
    }
    g_ticks.fetch_add(1, std::memory_order_acq_rel);
}

Int GetLastMemoryUsage(Int* total)
{
    if (total)
        *total = g_lastHeld.load(std::memory_order_relaxed);
    return g_lastInUse.load(std::memory_order_relaxed);
}

Int GetMemoryTimerTicks()
{
    return g_ticks.load(std::memory_order_acquire);
}

Bool PrivateStartMemoryTimer()
{
    auto start = g_memoryServices.timerStart.load(std::memory_order_acquire);
    void* timer =
        start ? start(&MemoryTimerCallback, nullptr, MEMORY_TIMER_SECONDS, MEMORY_TIMER_SECONDS, MEMORY_TIMER_SECONDS)
              : nullptr;
    if (!timer)
        return false;
    g_memoryTimer.store(timer, std::memory_order_release);
    return true;
}

void PrivateReleaseMemoryTimer()
{
    if (void* timer = g_memoryTimer.exchange(nullptr, std::memory_order_acq_rel))
    {
        if (auto release = g_memoryServices.timerRelease.load(std::memory_order_acquire))
            release(timer);
    }
    if (auto disableAll = g_memoryServices.timerDisableAll.load(std::memory_order_acquire))
        disableAll();
}

void PrivateFreeMemoryTimers()
{
    if (auto freeAll = g_memoryServices.timerFreeAll.load(std::memory_order_acquire))
        freeAll();
}

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

void PrintErrorLine(const Char* prefix, const Error& error)
{
    const Int prefixLength = Int(std::strlen(prefix));
    Char local[1024];
    if (prefixLength >= Int(sizeof(local)) / 2)
        return;
    std::memcpy(local, prefix, size_t(prefixLength));
    Char* text = local;
    Int length = GetErrorText(error, local + prefixLength, Int(sizeof(local)) - prefixLength, true);
    if (length >= Int(sizeof(local)) - prefixLength)
    {
        // A long text whole when memory allows, cut otherwise. From the C heap: this reports failures of
        // the allocators themselves.
        if (auto* block = static_cast<Char*>(PosixHeapAlloc(prefixLength + length + 1)))
        {
            std::memcpy(block, prefix, size_t(prefixLength));
            GetErrorText(error, block + prefixLength, length + 1, true);
            text = block;
        }
        else
        {
            length = Int(sizeof(local)) - prefixLength - 1;
        }
    }
    OutputTextWithLength(OUTPUT::DIAGNOSTIC, text, prefixLength + length, 0, nullptr);
    if (text != local)
        PosixHeapFree(text);
}

void PrintMemoryError(const Error& error)
{
    PrintErrorLine("err: ", error);
}

} // namespace zelvo
