// The timer thread and its heap of due items (sys_posix/zelvo/posix_timerqueue.h describes the rules).
#include "sys_posix/zelvo/posix_timerqueue.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "sys_posix/zelvo/posix_clock.h"
#include "sys_posix/zelvo/posix_memory.h"

namespace zelvo
{

// Runs timed callbacks on one background thread that sleeps until the earliest entry of a binary
// heap is due. Creating a timer starts the thread on demand, pushes an item and wakes the thread
// if that item came to the front; the thread pops due items, calls their ticks with the mutex
// released and pushes periodic ones back. One mutex guards the heap, the running item and the
// epoch. Raising the epoch is how shutdown and fork retire a thread, which compares its own number
// after each time it retakes the mutex.
constinit std::atomic<Int32> g_posixTimerQueueThreadFailure{0};
constinit std::atomic<void (*)(void* parameter)> g_posixTimerQueuePauseHook{nullptr};

namespace
{

constexpr UInt64 NANOSECONDS_PER_MILLISECOND = 1000000;

struct Item
{
    UInt64 due; // CLOCK_MONOTONIC nanoseconds
    UInt64 periodNanoseconds;
    PosixTimerTick tick;
    void* parameter;
    UInt64 generation;
    Int64 id;
};

// Everything below is guarded by g_mutex.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
// Whether g_wake was initialised; it stays true across shutdowns, so a later thread reuses the
// same condition variable.
Bool g_wakeReady = false;
Item* g_heap = nullptr;
Int g_count = 0;
Int g_capacity = 0;
// The thread of the current epoch; a thread whose epoch has passed ends without touching the heap.
Bool g_running = false;
pthread_t g_thread;
UInt64 g_epoch = 0;
// The item whose tick runs (-1: none), and whether it was deleted meanwhile.
Int64 g_runningId = -1;
Bool g_runningDeleted = false;
// Kernel id of the current timer thread, 0 while there is none. It is atomic because
// PosixTimerQueueThreadId reads it without the mutex.
constinit std::atomic<UInt64> g_threadId{0};
// Ids count up from 0, which leaves negative numbers free to mean "no item" in g_runningId and in
// PosixDeleteTimerQueueTimer.
constinit std::atomic<Int64> g_nextId{0};
pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;

Bool Earlier(const Item& a, const Item& b)
{
    // The signed difference keeps the order right even if the counter wraps: due times 5 before
    // and 5 after the wrap differ by -10, so the first still counts as earlier.
    return Int64(a.due - b.due) < 0;
}

void SiftUp(Int at)
{
    while (at > 0)
    {
        Int parent = (at - 1) / 2;
        if (!Earlier(g_heap[at], g_heap[parent]))
            break;
        std::swap(g_heap[at], g_heap[parent]);
        at = parent;
    }
}

void SiftDown(Int at)
{
    for (;;)
    {
        Int first = at;
        Int left = 2 * at + 1;
        Int right = left + 1;
        if (left < g_count && Earlier(g_heap[left], g_heap[first]))
            first = left;
        if (right < g_count && Earlier(g_heap[right], g_heap[first]))
            first = right;
        if (first == at)
            return;
        std::swap(g_heap[at], g_heap[first]);
        at = first;
    }
}

// Returns false when the array can't grow; g_heap and g_capacity are assigned after that check, so
// the existing items stay in place. Capacity goes 16, 32, 64 and so on.
Bool Insert(const Item& item)
{
    if (g_count == g_capacity)
    {
        Int capacity = g_capacity ? g_capacity * 2 : 16;
        auto* grown = static_cast<Item*>(PosixHeapRealloc(g_heap, capacity * Int(sizeof(Item))));
        if (!grown)
            return false;
        g_heap = grown;
        g_capacity = capacity;
    }
    g_heap[g_count] = item;
    SiftUp(g_count++);
    return true;
}

void RemoveAt(Int at)
{
    // The last item fills the gap. If the removed item was itself the last, at equals the new
    // g_count and nothing is left to reorder.
    g_heap[at] = g_heap[--g_count];
    if (at < g_count)
    {
        // The moved item comes from another branch, so it may be later than its new children or
        // earlier than its new parent. At most one of the two calls moves it.
        SiftDown(at);
        SiftUp(at);
    }
}

void DropHeap()
{
    PosixHeapFree(g_heap);
    g_heap = nullptr;
    g_count = 0;
    g_capacity = 0;
}

timespec TimespecOf(UInt64 nanoseconds)
{
    return timespec{time_t(nanoseconds / 1000000000u), long(nanoseconds % 1000000000u)};
}

void EnsureWakeCondition()
{
    if (g_wakeReady)
        return;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The wait deadline is an item's due time, so the condition has to use the same monotonic
    // clock; the default realtime clock would misread it and jump with clock changes.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attributes);
    pthread_condattr_destroy(&attributes);
    g_wakeReady = true;
}

void* RunTimerThread(void* argument)
{
    const auto epoch = UInt64(reinterpret_cast<UIntPtr>(argument));
    // The kernel may defer a sleeping thread's wake-up by its timer slack (50 us by default); ticks are due
    // on time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pthread_mutex_lock(&g_mutex);
    // A shutdown may have passed before this thread first got the mutex; then it must not publish
    // its id over the 0 or a successor's id.
    if (g_epoch == epoch)
        g_threadId.store(PosixGetCurrentThreadId(), std::memory_order_release);
    while (g_epoch == epoch)
    {
        if (g_count == 0)
        {
            pthread_cond_wait(&g_wake, &g_mutex);
            continue;
        }
        UInt64 now = PosixMonotonicCounter();
        if (Int64(g_heap[0].due - now) > 0)
        {
            timespec due = TimespecOf(g_heap[0].due);
            // The result is not needed: after a timeout, a signal or a spurious wake-up the loop
            // looks at the epoch and the front item afresh.
            pthread_cond_timedwait(&g_wake, &g_mutex, &due);
            continue;
        }
        // The tick works from a copy, because the heap may be reordered, reallocated or freed
        // while the mutex is released.
        Item item = g_heap[0];
        RemoveAt(0);
        g_runningId = item.id;
        g_runningDeleted = false;
        pthread_mutex_unlock(&g_mutex);
        if (auto pause = g_posixTimerQueuePauseHook.load(std::memory_order_acquire)) [[unlikely]]
            pause(item.parameter);
        item.tick(item.parameter, item.generation);
        pthread_mutex_lock(&g_mutex);
        // After a shutdown during the tick, g_runningId and the heap may already belong to a newer
        // thread, so this one leaves before writing either.
        if (g_epoch != epoch)
            break;
        g_runningId = -1;
        if (item.periodNanoseconds == 0 || g_runningDeleted)
            continue;
        // The first due time of the period grid after the tick returned.
        now = PosixMonotonicCounter();
        // Example in ms: due 100, period 10, tick returns at 137. The next due time 110 has
        // passed, so (27 / 10 + 1) * 10 = 30 is added and gives 140. Missed periods are skipped,
        // not made up.
        item.due += item.periodNanoseconds;
        if (Int64(item.due - now) <= 0)
            item.due += ((now - item.due) / item.periodNanoseconds + 1) * item.periodNanoseconds;
        (void)Insert(item);
    }
    pthread_mutex_unlock(&g_mutex);
    return nullptr;
}

// Called with g_mutex held.
Int32 StartThread()
{
    if (Int32 failure = g_posixTimerQueueThreadFailure.load(std::memory_order_relaxed))
        return failure;
    EnsureWakeCondition();
    // Raised before the thread exists, so the number it receives is the current one. The caller's
    // mutex holds the thread back until g_thread and g_running are set.
    ++g_epoch;
    // Signals are for the program's threads; the timer thread blocks them all.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the mask is filled around pthread_create
    // and then restored for the caller.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int failed = pthread_create(&g_thread, nullptr, &RunTimerThread, reinterpret_cast<void*>(UIntPtr(g_epoch)));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed)
        return Int32(failed);
    pthread_setname_np(g_thread, "core-timers");
    g_running = true;
    return 0;
}

// A forked child has no timer thread: it forgets the thread and its items.
void LockForFork()
{
    // Holding the mutex across the fork gives the child a heap that no other thread was halfway
    // through changing.
    pthread_mutex_lock(&g_mutex);
}
void UnlockAfterFork()
{
    pthread_mutex_unlock(&g_mutex);
}
void ForgetInChild()
{
    g_running = false;
    ++g_epoch;
    // The array itself is kept for the child's own timers; its next create call finds g_running
    // false and starts a thread.
    g_count = 0;
    g_runningId = -1;
    g_threadId.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_mutex);
}
void InstallForkHandlers()
{
    (void)pthread_atfork(&LockForFork, &UnlockAfterFork, &ForgetInChild);
}

} // namespace

UInt64 PosixGetCurrentThreadId()
{
    return UInt64(syscall(SYS_gettid));
}

UInt64 PosixTimerQueueThreadId()
{
    return g_threadId.load(std::memory_order_acquire);
}

Int64 PosixNewTimerQueueId()
{
    return g_nextId.fetch_add(1, std::memory_order_relaxed);
}

// Returns false with the error number in errorCode, which may be null. A periodMs of 0 gives a
// single tick, and a delay of POSIX_TIMER_INFINITE queues nothing but still starts the thread and
// succeeds.
Bool PosixCreateTimerQueueTimer(Int64 id, PosixTimerTick tick, void* parameter, UInt64 generation, UInt32 delayMs,
                                UInt32 periodMs, Int32* errorCode)
{
    pthread_once(&g_forkHandlersOnce, &InstallForkHandlers);
    Int32 ignored = 0;
    Int32& error = errorCode ? *errorCode : ignored;
    error = 0;
    pthread_mutex_lock(&g_mutex);
    if (!g_running)
        error = StartThread();
    if (error == 0)
    {
        if (delayMs != POSIX_TIMER_INFINITE)
        {
            Item item{PosixMonotonicCounter() + UInt64(delayMs) * NANOSECONDS_PER_MILLISECOND,
                      UInt64(periodMs) * NANOSECONDS_PER_MILLISECOND,
                      tick,
                      parameter,
                      generation,
                      id};
            if (!Insert(item))
                error = ENOMEM;
            else if (g_heap[0].id == id)
            {
                // The thread needs waking just when the new item is the earliest; otherwise its
                // present deadline still comes first.
                pthread_cond_signal(&g_wake);
            }
        }
    }
    pthread_mutex_unlock(&g_mutex);
    return error == 0;
}

void PosixDeleteTimerQueueTimer(Int64 item)
{
    if (item < 0)
        return;
    pthread_mutex_lock(&g_mutex);
    if (item == g_runningId)
    {
        // The running item is not in the heap, so the flag keeps the thread from pushing it back.
        // The call does not wait for the tick to return.
        g_runningDeleted = true;
    }
    else
    {
        for (Int i = 0; i < g_count; ++i)
        {
            if (g_heap[i].id == item)
            {
                RemoveAt(i);
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_mutex);
}

void PosixShutdownTimerQueue()
{
    pthread_mutex_lock(&g_mutex);
    DropHeap();
    g_runningId = -1;
    if (!g_running)
    {
        pthread_mutex_unlock(&g_mutex);
        return;
    }
    g_running = false;
    ++g_epoch;
    pthread_t thread = g_thread;
    g_threadId.store(0, std::memory_order_release);
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_mutex);
    // A tick may shut the queue down from the timer thread, which cannot join itself. Other
    // callers wait here until a tick in progress has returned, so they must not hold a lock that
    // tick needs.
    if (pthread_equal(thread, pthread_self()))
        pthread_detach(thread);
    else
        pthread_join(thread, nullptr);
}

Int PosixTimerQueueItemCount()
{
    pthread_mutex_lock(&g_mutex);
    Int count = g_count;
    pthread_mutex_unlock(&g_mutex);
    return count;
}

} // namespace zelvo
