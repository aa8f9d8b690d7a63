// Memory statistics, the memory timer and its default timer threads, the thread-layer and RCU stand-ins of
// the memory-services table, releasing the memory held in reserve, and the error line of the memory
// services.
#include "zelvo/memorystatistics.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>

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
// Default timers: one thread per timer, asleep in clock_nanosleep between calls.
// ---------------------------------------------------------------------------------------------------------

struct DefaultTimer
{
    void (*callback)(void* context);
    void* context;
    Float delay;
    Float period;
    std::atomic<Bool> enabled;
    pthread_t thread;
    DefaultTimer* next;
    // The thread's clock readings live here, not on its stack: the thread ends by cancellation, whose
    // unwinding would leave the sanitizers' marks of its stack frames behind.
    timespec due;
    timespec now;
    Bool called;
};

constinit Spinlock g_timersLock;
constinit DefaultTimer* g_timers = nullptr;
pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;

// A forked child has none of the timer threads: it forgets them, so that freeing the timers there does not
// wait for threads that do not exist.
void LockTimersForFork()
{
    g_timersLock.LockUntracked();
}
void UnlockTimersAfterFork()
{
    g_timersLock.UnlockUntracked();
}
void ForgetTimersInChild()
{
    g_timers = nullptr;
    g_timersLock.UnlockUntracked();
}
void InstallForkHandlers()
{
    (void)pthread_atfork(&LockTimersForFork, &UnlockTimersAfterFork, &ForgetTimersInChild);
}

constexpr long NANOSECONDS = 1000000000L;
// A period of 0 or less calls once; the thread then sleeps in steps of this until it is freed.
constexpr Float ONE_SHOT_SLEEP_SECONDS = 1.0e6;

void AddSeconds(timespec& time, Float seconds)
{
    if (!(seconds > 0))
        return;
    if (seconds > ONE_SHOT_SLEEP_SECONDS)
        seconds = ONE_SHOT_SLEEP_SECONDS;
    auto whole = time_t(seconds);
    time.tv_sec += whole;
    time.tv_nsec += long((seconds - Float(whole)) * Float(NANOSECONDS));
    if (time.tv_nsec >= NANOSECONDS)
    {
        time.tv_sec += 1;
        time.tv_nsec -= NANOSECONDS;
    }
}

Bool Earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The timer's next call, a period after the last one; after a stall (a suspended process, a slow call) a
// period from now rather than a burst that catches up.
void ScheduleNext(DefaultTimer* timer)
{
    AddSeconds(timer->due, timer->period > 0 ? timer->period : ONE_SHOT_SLEEP_SECONDS);
    clock_gettime(CLOCK_MONOTONIC, &timer->now);
    if (Earlier(timer->due, timer->now))
    {
        timer->due = timer->now;
        AddSeconds(timer->due, timer->period > 0 ? timer->period : ONE_SHOT_SLEEP_SECONDS);
    }
}

void* RunDefaultTimer(void* argument)
{
    auto* timer = static_cast<DefaultTimer*>(argument);
    // Cancelled (when the timers are freed) only while asleep, so that a call is never cut off.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &timer->due);
    AddSeconds(timer->due, timer->delay);
    for (;;)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &timer->due, nullptr) == EINTR)
        {
        }
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if ((timer->period > 0 || !timer->called) && timer->enabled.load(std::memory_order_acquire))
        {
            timer->callback(timer->context);
            timer->called = true;
        }
        ScheduleNext(timer);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The memory timer and its numbers
// ---------------------------------------------------------------------------------------------------------

constinit std::atomic<void*> g_memoryTimer{nullptr};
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

constinit std::atomic<UInt64> g_rcuEpoch{0};

void UpdateRCUSafeStamp() {}

void ReleaseDeadCoreThreads(Bool) {}

Bool IterateCoreThreads(void (*)(void*, AllocatorBase*), void*)
{
    return false;
}

Int WorkerThreadCount()
{
    return 0;
}

void* TimerStart(void (*callback)(void* context), void* context, Float delay, Float period, Float)
{
    if (!callback)
        return nullptr;
    pthread_once(&g_forkHandlersOnce, &InstallForkHandlers);
    void* storage = PosixHeapAlloc(Int(sizeof(DefaultTimer)));
    if (!storage)
        return nullptr;
    auto* timer = new (storage) DefaultTimer{callback, context, delay, period, {true}, {}, nullptr, {}, {}, false};
    // Signals are for the program's threads; the timer thread blocks them all.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int failed = pthread_create(&timer->thread, nullptr, &RunDefaultTimer, timer);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed)
    {
        timer->~DefaultTimer();
        PosixHeapFree(storage);
        return nullptr;
    }
    pthread_setname_np(timer->thread, "memory-timer");
    g_timersLock.LockUntracked();
    timer->next = g_timers;
    g_timers = timer;
    g_timersLock.UnlockUntracked();
    return timer;
}

void TimerRelease(void* handle)
{
    g_timersLock.LockUntracked();
    for (DefaultTimer* timer = g_timers; timer; timer = timer->next)
    {
        if (timer == handle)
            timer->enabled.store(false, std::memory_order_release);
    }
    g_timersLock.UnlockUntracked();
}

void TimerDisableAll()
{
    g_timersLock.LockUntracked();
    for (DefaultTimer* timer = g_timers; timer; timer = timer->next)
        timer->enabled.store(false, std::memory_order_release);
    g_timersLock.UnlockUntracked();
}

void TimerFreeAll()
{
    g_timersLock.LockUntracked();
    DefaultTimer* list = g_timers;
    g_timers = nullptr;
    g_timersLock.UnlockUntracked();
    while (list)
    {
        DefaultTimer* timer = list;
        list = timer->next;
        timer->enabled.store(false, std::memory_order_release);
        if (pthread_equal(timer->thread, pthread_self()))
        {
            // Freed from its own call: the thread cannot wait for itself; it and its record stay, idle.
            pthread_detach(timer->thread);
            continue;
        }
        pthread_cancel(timer->thread);
        pthread_join(timer->thread, nullptr);
        timer->~DefaultTimer();
        PosixHeapFree(timer);
    }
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

void PrintMemoryError(const Error& error)
{
    static constexpr Char PREFIX[] = "err: ";
    constexpr Int PREFIX_LENGTH = Int(sizeof(PREFIX)) - 1;
    Char local[1024];
    std::memcpy(local, PREFIX, size_t(PREFIX_LENGTH));
    Char* text = local;
    Int length = GetErrorText(error, local + PREFIX_LENGTH, Int(sizeof(local)) - PREFIX_LENGTH, true);
    if (length >= Int(sizeof(local)) - PREFIX_LENGTH)
    {
        // A long text whole when memory allows, cut otherwise. From the C heap: this reports failures of
        // the allocators themselves.
        if (auto* block = static_cast<Char*>(PosixHeapAlloc(PREFIX_LENGTH + length + 1)))
        {
            std::memcpy(block, PREFIX, size_t(PREFIX_LENGTH));
            GetErrorText(error, block + PREFIX_LENGTH, length + 1, true);
            text = block;
        }
        else
        {
            length = Int(sizeof(local)) - PREFIX_LENGTH - 1;
        }
    }
    OutputTextWithLength(OUTPUT::DIAGNOSTIC, text, PREFIX_LENGTH + length, 0, nullptr);
    if (text != local)
        PosixHeapFree(text);
}

} // namespace zelvo
