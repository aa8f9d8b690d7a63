// The thread list, the dead-thread list, the dense indices, the idle pools, the return of idle threads and the
// stop of every thread.
#include "threadlist.h"

#include "jobsteps.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <unistd.h>

#include "corearwlock.h"
#include "corejobqueue.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "sys_posix/zelvo/posix_error.h"
#include "xpxcqueues.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

// Flags in the low bits of a record's back link.
constexpr UIntPtr LINKED_LIVE = 1;
constexpr UIntPtr LINKED_DEAD = 2;
constexpr UIntPtr LINK_FLAGS = 3;

struct RecordList
{
    CoreThread* head = nullptr;
    CoreThread* tail = nullptr;
    Int count = 0;
};

constinit Spinlock g_threadListLock{};
constinit RecordList g_threadList{};
constinit Spinlock g_deadThreadLock{};
constinit RecordList g_deadList{};

constinit UInt16* g_freeIndices = nullptr;
constinit Int32 g_freeIndexCount = 0;
constinit Int32 g_freeIndexCapacity = 0;
constinit UInt16 g_nextIndex = 1;

constinit Spinlock g_idleReturnLock{};
constinit Float64 g_lastCheckTime = -1.0e300;
constinit Int64 g_lastIdleCount = 0;
constinit Float64 g_lastReturnTime = 0.0;
constinit std::atomic<Float64 (*)()> g_idleClock{nullptr};
constinit std::atomic<Bool> g_poolPushFails{false};

using PoolQueue = XpxcQueue<CoreThread*, 16>;

// A pool's queue and the number of its records whose push is complete. The queue's own count also counts a push
// that has claimed its slot but not stored the record yet, which no pop can take: a caller that waits for a
// pooled thread and then takes it needs the completed ones. The number may lag a pop for a moment (a pop can
// take a record before its pusher counted it), so it is never read below 0.
struct IdlePoolQueue
{
    PoolQueue queue;
    std::atomic<Int64> pushed{0};

    Bool Push(CoreThread* record)
    {
        if (!queue.Push(record))
            return false;
        pushed.fetch_add(1, std::memory_order_release);
        return true;
    }
    Bool Pop(CoreThread** record)
    {
        if (!queue.Pop(record))
            return false;
        pushed.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }
    Int64 Count() const { return std::max<Int64>(pushed.load(std::memory_order_acquire), 0); }
    // Nobody pushes or pops meanwhile.
    void Reset()
    {
        queue.Reset();
        pushed.store(0, std::memory_order_release);
    }
};

struct IdlePools
{
    // 63, -255, -127, -63, every other priority.
    IdlePoolQueue pools[5];
};

IdlePools& Pools()
{
    static IdlePools pools;
    return pools;
}

Int PoolIndex(Int16 priority)
{
    switch (priority)
    {
    case THREADPRIORITY_ABOVE_NORMAL:
        return 0;
    case THREADPRIORITY_IDLE:
        return 1;
    case THREADPRIORITY_LOWEST:
        return 2;
    case THREADPRIORITY_BELOW_NORMAL:
        return 3;
    default:
        return 4;
    }
}

CoreThread* PreviousOf(const CoreThread* record)
{
    return reinterpret_cast<CoreThread*>(record->listPrevious & ~LINK_FLAGS);
}

void LinkAtEnd(RecordList& list, CoreThread* record, UIntPtr flag)
{
    record->listNext = nullptr;
    record->listPrevious = UIntPtr(list.tail) | flag;
    if (list.tail)
        list.tail->listNext = record;
    else
        list.head = record;
    list.tail = record;
    ++list.count;
}

void UnlinkFrom(RecordList& list, CoreThread* record)
{
    CoreThread* previous = PreviousOf(record);
    CoreThread* next = record->listNext;
    if (previous)
        previous->listNext = next;
    else
        list.head = next;
    if (next)
        next->listPrevious = UIntPtr(previous) | (next->listPrevious & LINK_FLAGS);
    else
        list.tail = previous;
    record->listNext = nullptr;
    record->listPrevious = 0;
    --list.count;
}

Bool PushFreeIndex(Int64 index)
{
    if (g_freeIndexCount == g_freeIndexCapacity)
    {
        Int32 grown = GrowSmallArrayCapacity(g_freeIndexCount + 1, g_freeIndexCapacity);
        // From the C heap: the list lives as long as the process (its indices are handed back up to the exit,
        // after the memory shutdown), so it is no block of a memory model.
        auto* moved = static_cast<UInt16*>(std::malloc(size_t(grown) * sizeof(UInt16)));
        if (!moved)
            return false;
        if (g_freeIndexCount)
            std::memcpy(moved, g_freeIndices, size_t(g_freeIndexCount) * sizeof(UInt16));
        std::free(g_freeIndices);
        g_freeIndices = moved;
        g_freeIndexCapacity = grown;
    }
    g_freeIndices[g_freeIndexCount++] = UInt16(index);
    return true;
}

void FreeIndexList()
{
    std::free(std::exchange(g_freeIndices, nullptr));
    g_freeIndexCount = 0;
    g_freeIndexCapacity = 0;
}

// Empties list (whose lock the caller holds; it is released here) and hands each record, unlinked, to each.
template <typename EACH> void TakeAllRecords(RecordList& list, Spinlock& lock, EACH&& each)
{
    RecordList taken = std::exchange(list, RecordList{});
    for (CoreThread* record = taken.head; record; record = record->listNext)
        record->listPrevious &= ~LINK_FLAGS;
    lock.UnlockUntracked();
    for (CoreThread* record = taken.head; record;)
    {
        CoreThread* next = record->listNext;
        record->listNext = nullptr;
        record->listPrevious = 0;
        each(record);
        record = next;
    }
}

// Hands each listed record that takes(record) answers true for to each(record), with a reference of its own
// that each drops, and without the thread-list lock: the records are collected under the lock in batches, so
// that threads ending meanwhile (which unlink their records) do not queue behind one walk per record. A pass that
// found some looks again; each must leave a record so that takes no longer answers true for it.
template <typename TAKES, typename EACH> void ForListedRecordsInBatches(TAKES&& takes, EACH&& each)
{
    for (;;)
    {
        constexpr Int BATCH = 64;
        CoreThread* found[BATCH];
        Int count = 0;
        g_threadListLock.LockUntrackedYielding();
        for (CoreThread* record = g_threadList.head; record && count < BATCH; record = record->listNext)
        {
            if (!takes(record))
                continue;
            AddReference(record);
            found[count++] = record;
        }
        g_threadListLock.UnlockUntracked();
        if (count == 0)
            break;
        for (Int i = 0; i < count; ++i)
            each(found[i]);
    }
}

Float64 IdleNow()
{
    if (auto clock = g_idleClock.load(std::memory_order_acquire))
        return clock();
    return GetHighResolutionTime();
}

// Tells a record's thread to end once it is not switching or handing over, and drops one reference (the
// pool's, or the caller's).
void EndPooledRecord(CoreThread* record)
{
    record->stateLock.LockUntracked();
    while (record->state.load(std::memory_order_acquire) != CORETHREAD_RUNNING &&
           record->state.load(std::memory_order_acquire) != CORETHREAD_TERMINATE)
    {
        record->stateLock.UnlockUntracked();
        PosixCpuPause();
        record->stateLock.LockUntracked();
    }
    record->state.store(CORETHREAD_TERMINATE, std::memory_order_release);
    record->stopRequest.store(CORETHREAD_STOP_DROP_BOUND_JOB, std::memory_order_release);
    const Bool wake = record->hasHandle.load(std::memory_order_acquire);
    record->stateLock.UnlockUntracked();
    // Woken after the unlock: the thread's first step takes the state lock, and would spin on it while the wake
    // is still in the system call. The wake counts, so the thread sees it whenever it waits next.
    if (wake)
        record->wakeCounter.Set();
    ReleaseCoreThreadRef(&record);
}

void ReleaseDeadAtExit();
void FreeListsAtExit();

} // namespace

// ---- records and indices.

CoreThread* ThreadList::CreateRecord(CoreJobQueue* queue, CoreJobQueue* defaultQueue, Int16 workerIndex, UChar kind,
                                     Int16 priority, UChar efficiencyCore)
{
    void* raw = nullptr;
    CoreThread* record = AllocRecordMemory(&raw);
    if (!record)
        return nullptr;
    InitCoreThread(record, queue, defaultQueue, workerIndex, kind, priority, efficiencyCore,
                   queue && queue->returnIdle);
    record->memory = raw;
    SetReferenceCountWord(record, REFERENCE_ONE);
    Add(record);
    return record;
}

void ThreadList::Add(CoreThread* record)
{
    g_threadListLock.LockUntrackedYielding();
    if ((record->listPrevious & LINK_FLAGS) == 0)
        LinkAtEnd(g_threadList, record, LINKED_LIVE);
    g_threadListLock.UnlockUntracked();
}

void ThreadList::AddDead(CoreThread* record)
{
    g_deadThreadLock.LockUntrackedYielding();
    if ((record->listPrevious & LINK_FLAGS) == 0)
        LinkAtEnd(g_deadList, record, LINKED_DEAD);
    g_deadThreadLock.UnlockUntracked();
}

void ThreadList::Unlink(CoreThread* record)
{
    (void)Remove(record, -1);
}

void ThreadList::AssignIndex(CoreThread* record)
{
    if (record->denseIndex.load(std::memory_order_acquire) != -1)
        return;
    g_threadListLock.LockUntrackedYielding();
    Int64 index;
    if (g_freeIndexCount > 0)
        index = g_freeIndices[--g_freeIndexCount];
    else
        index = g_nextIndex++;
    ReserveRWLockThreadIndex(Int(index));
    record->denseIndex.store(index, std::memory_order_release);
    g_threadListLock.UnlockUntracked();
}

Bool ThreadList::ReleaseIndex(Int64 index)
{
    if (index < 0)
        return true;
    g_threadListLock.LockUntrackedYielding();
    Bool kept = PushFreeIndex(index);
    g_threadListLock.UnlockUntracked();
    return kept;
}

Bool ThreadList::Remove(CoreThread* record, Int64 index)
{
    // One hold of the thread-list lock for the unlink and the index: every ending thread comes here at once at
    // shutdown. The flags are written under the lock of the list that holds the record; a record is in one list
    // at most, and only its owner moves it between them.
    Bool kept = true;
    g_threadListLock.LockUntrackedYielding();
    if (record->listPrevious & LINKED_LIVE)
        UnlinkFrom(g_threadList, record);
    if (index >= 0)
        kept = PushFreeIndex(index);
    g_threadListLock.UnlockUntracked();
    g_deadThreadLock.LockUntrackedYielding();
    if (record->listPrevious & LINKED_DEAD)
        UnlinkFrom(g_deadList, record);
    g_deadThreadLock.UnlockUntracked();
    return kept;
}

// ---- enumerations.

void IterateCoreThreadRecords(Bool (*visitor)(void* data, CoreThread* record), void* data)
{
    g_threadListLock.LockUntrackedYielding();
    for (CoreThread* record = g_threadList.head; record; record = record->listNext)
    {
        if (!visitor(data, record))
            break;
    }
    g_threadListLock.UnlockUntracked();
}

Result<void> CollectThreadsForProfiling(BaseArray<CoreJobQueue*>& queues, BaseArray<CoreThread*>& threads)
{
    if (!g_threadListLock.TryLock())
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Thread list is currently locked");
    JobInterfacePart* waiting = GetWaitingForWorkDummy();
    Bool grown = true;
    for (CoreThread* record = g_threadList.head; record && grown; record = record->listNext)
    {
        if (record->state.load(std::memory_order_acquire) == CORETHREAD_TERMINATE)
            continue;
        if (record->kind == CORETHREAD_STANDALONE || record->kind == CORETHREAD_ALIEN)
        {
            if (record->currentJob.load(std::memory_order_acquire) == waiting)
                continue;
            if ((grown = threads.Append(record) != nullptr))
                AddReference(record);
        }
        else
        {
            Bool known = false;
            for (CoreJobQueue* queue : queues)
                known = known || queue == record->queue;
            if (!known)
                grown = queues.Append(record->queue) != nullptr;
        }
    }
    g_threadListLock.Unlock();
    if (!grown)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<void> EnumerateProcessThreads(BaseArray<CoreThread*>& threads, const Char* procRoot)
{
    const Char* root = procRoot ? procRoot : "/proc/self/task";
    DIR* directory = opendir(root);
    if (!directory)
        return MakeSystemError(ZELVO_SOURCE_LOCATION, LastWindowsError());
    pid_t main = 0;
    if (CoreThread* record = GetMainCoreThread())
        main = record->handle.tid.load(std::memory_order_acquire);
    Result<void> result = OK;
    while (dirent* entry = readdir(directory))
    {
        Char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || tid <= 0 || pid_t(tid) == main)
            continue;
        Bool known = false;
        g_threadListLock.LockUntrackedYielding();
        for (CoreThread* record = g_threadList.head; record && !known; record = record->listNext)
            known = record->hasHandle.load(std::memory_order_acquire) &&
                    record->handle.tid.load(std::memory_order_acquire) == pid_t(tid);
        g_threadListLock.UnlockUntracked();
        if (known)
            continue;
        CoreThreadHandle handle;
        handle.tid.store(pid_t(tid), std::memory_order_relaxed);
        CoreThread* record = CreateCoreThread(GetAlienCoreQueue(), GetDefaultCoreQueue(), &handle, pid_t(tid), 0, 0,
                                              CORETHREAD_ALIEN, false);
        if (!record)
        {
            result = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            break;
        }
        if (!threads.Append(record))
        {
            ReleaseCoreThreadRef(&record);
            result = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            break;
        }
    }
    closedir(directory);
    return result;
}

Result<void> CollectForeignThreads(BaseArray<CoreThread*>& threads)
{
    return EnumerateProcessThreads(threads, nullptr);
}

void ReleaseDeadCoreThreads(Bool wait)
{
    if (!g_deadThreadLock.TryLock())
    {
        if (!wait)
            return;
        g_deadThreadLock.LockUntrackedYielding();
    }
    // The index goes back when the last reference does (another holder may still read the record).
    TakeAllRecords(g_deadList, g_deadThreadLock, [](CoreThread* record) { ReleaseCoreThreadRef(&record); });
}

// ---- idle pools.

CoreThread* IdlePool::Pop(Int16 priority)
{
    CoreThread* record = nullptr;
    if (!Pools().pools[PoolIndex(priority)].Pop(&record))
        return nullptr;
    record->pooled.store(0, std::memory_order_release);
    return record;
}

Bool IdlePool::Push(CoreThread* record)
{
    if (g_poolPushFails.load(std::memory_order_acquire))
        return false;
    AddReference(record);
    record->pooled.store(1, std::memory_order_release);
    if (Pools().pools[PoolIndex(record->priority)].Push(record))
        return true;
    record->pooled.store(0, std::memory_order_release);
    // The caller holds a reference of its own: this one is never the last.
    (void)ReleaseReference(record);
    return false;
}

Int IdlePool::Count()
{
    Int n = 0;
    for (IdlePoolQueue& pool : Pools().pools)
        n += Int(pool.Count());
    return n;
}

namespace
{

Int ReturnIdleThreads(Int limit, Bool mayWait)
{
    if (limit != 0 || !mayWait)
    {
        if (!g_idleReturnLock.TryLock())
            return 0;
    }
    else
        g_idleReturnLock.Lock();
    if (limit == 0)
    {
        g_lastCheckTime = -1.0e300;
        g_lastIdleCount = 0;
    }
    Float64 now = IdleNow();
    if (now - g_lastCheckTime <= 60.0)
    {
        g_idleReturnLock.Unlock();
        return 0;
    }
    Int workers = GetWorkerThreadCount();
    if (now - g_lastReturnTime > 240.0)
        limit = std::min(limit / 4, workers);
    else if (now - g_lastReturnTime > 120.0)
        limit = std::min(limit / 2, 2 * workers);
    // Fullest first; on equal counts: common, 63, -63, -127, -255.
    static constexpr Int ORDER[5] = {4, 0, 3, 2, 1};
    Int ended = 0;
    Int emptyPops = 0;
    Int n = 0;
    for (;;)
    {
        n = 0;
        Int chosen = ORDER[0];
        Int64 most = -1;
        for (Int i : ORDER)
        {
            Int64 count = Pools().pools[i].Count();
            n += count;
            if (count > most)
            {
                most = count;
                chosen = i;
            }
        }
        if (g_lastIdleCount < limit || n <= limit)
            break;
        CoreThread* record = nullptr;
        if (!Pools().pools[chosen].Pop(&record))
        {
            if (++emptyPops == 3)
                break;
            continue;
        }
        emptyPops = 0;
        record->pooled.store(0, std::memory_order_release);
        g_lastReturnTime = now;
        EndPooledRecord(record);
        ++ended;
    }
    g_lastCheckTime = now;
    g_lastIdleCount = n;
    g_idleReturnLock.Unlock();
    return ended;
}

} // namespace

Int ReturnIdleWorkerThreads(Int limit)
{
    return ReturnIdleThreads(limit, true);
}

void ReturnIdleWorkerThreadsFromMemory(Int limit)
{
    // The low-memory protocol may run on a thread that holds the idle-return lock or the thread-list lock (a
    // record's destruction growing the free-index list): a held lock is never waited for.
    if (!g_threadListLock.TryLock())
        return;
    g_threadListLock.UnlockUntracked();
    (void)ReturnIdleThreads(limit, false);
}

Bool ReturnIdleWorkersNow()
{
    if (!g_threadListLock.TryLock())
        return false;
    constexpr Int MOST = 256;
    CoreThread* idle[MOST];
    Int count = 0;
    JobInterfacePart* waiting = GetWaitingForWorkDummy();
    for (CoreThread* record = g_threadList.head; record && count < MOST; record = record->listNext)
    {
        if (record->kind != CORETHREAD_WORKER)
            continue;
        Bool asleep =
            (record->wakeCounter.waiters.load(std::memory_order_acquire) & CoreConditionVariable::WAITER_MASK) != 0 ||
            !record->hasHandle.load(std::memory_order_acquire);
        if (asleep && record->nestingDepth.load(std::memory_order_acquire) == 0 &&
            record->currentJob.load(std::memory_order_acquire) == waiting && record->context.PendingJobs() == 0 &&
            record->context.parkedTotal.load(std::memory_order_acquire) == 0)
        {
            AddReference(record);
            idle[count++] = record;
        }
    }
    g_threadListLock.Unlock();
    Bool retired = false;
    for (Int i = 0; i < count; ++i)
    {
        retired = RetireCoreThread(idle[i], false, false) || retired;
        WakeCoreThread(idle[i]);
        ReleaseCoreThreadRef(&idle[i]);
    }
    if (retired)
        CoreThreadSleep(2.0, 0);
    return true;
}

// ---- stopping.

namespace
{
// Set while the default queue stops: a thread that would go idle now stays out of the pools, which are being
// emptied; the stop ends it where it sleeps.
constinit std::atomic<Bool> g_stoppingDefaultQueue{false};
// Set from the free of the layer's stop until the layer is down: the pools were emptied for the last time, so a
// thread that goes idle then ends instead of pooling itself where nobody would end it.
constinit std::atomic<Bool> g_idlePoolsClosed{false};
} // namespace

Bool IsStoppingCoreThreads()
{
    return g_stoppingDefaultQueue.load(std::memory_order_acquire);
}

Bool AreIdlePoolsClosed()
{
    return g_idlePoolsClosed.load(std::memory_order_acquire);
}

void ReopenIdlePools()
{
    g_idlePoolsClosed.store(false, std::memory_order_release);
}

void StopCoreQueue(CoreJobQueue* queue, Bool freeAll)
{
    Bool isDefault = queue == GetDefaultCoreQueue();
    if (isDefault)
    {
        if (freeAll)
            g_idlePoolsClosed.store(true, std::memory_order_release);
        g_stoppingDefaultQueue.store(true, std::memory_order_release);
    }
    CoreJobQueue::Shutdown(queue);
    if (!isDefault)
        return;
    ReleaseDeadCoreThreads(true);
    g_idleReturnLock.Lock();
    // The pools' references go when their records are stopped below.
    constexpr Int LOCAL = 64;
    CoreThread* localPooled[LOCAL];
    CoreThread** pooled = localPooled;
    Int pooledCount = 0;
    Int pooledCapacity = LOCAL;
    for (IdlePoolQueue& pool : Pools().pools)
    {
        CoreThread* record = nullptr;
        while (pool.Pop(&record))
        {
            record->pooled.store(0, std::memory_order_release);
            if (pooledCount == pooledCapacity)
            {
                Int grown = pooledCapacity * 2;
                auto** moved = static_cast<CoreThread**>(HookAlloc(grown * Int(sizeof(void*)), false, nullptr));
                if (!moved)
                {
                    // No room to remember it: it is stopped now.
                    EndPooledRecord(record);
                    continue;
                }
                std::memcpy(moved, pooled, size_t(pooledCount) * sizeof(void*));
                if (pooled != localPooled)
                    HookFree(pooled);
                pooled = moved;
                pooledCapacity = grown;
            }
            pooled[pooledCount++] = record;
        }
        // No reset yet: a worker that has not been told to end may be pooling itself right now. The pools are
        // reset once every thread has ended, below.
    }
    g_threadListLock.LockUntrackedYielding();
    if (CoreThread* main = GetMainCoreThread())
    {
        if (main->listPrevious & LINKED_LIVE)
            UnlinkFrom(g_threadList, main);
    }
    g_threadListLock.UnlockUntracked();
    // Every running record is told to end. They are collected under the lock and told without it, so that the
    // threads that end meanwhile (and unlink their records) do not queue behind one walk per record; a pass that
    // found some looks again.
    ForListedRecordsInBatches(
        [](const CoreThread* record)
        {
            return record->state.load(std::memory_order_acquire) != CORETHREAD_TERMINATE &&
                   record->kind != CORETHREAD_ALIEN && record->hasHandle.load(std::memory_order_acquire);
        },
        &EndPooledRecord);
    ReleaseCoreThreadRefs(pooled, pooledCount);
    if (pooled != localPooled)
        HookFree(pooled);
    (void)WaitForCoreThreadEnds(DBL_MAX);
    // A thread told to end may have pooled itself on its way out.
    for (IdlePoolQueue& pool : Pools().pools)
    {
        CoreThread* record = nullptr;
        while (pool.Pop(&record))
        {
            record->pooled.store(0, std::memory_order_release);
            ReleaseCoreThreadRef(&record);
        }
        pool.Reset();
    }
    if (freeAll)
    {
        // What is left is held by nobody but the list (records whose references were lost) or belongs to alien
        // threads that still run: those are only unlinked, their thread's end releases them.
        g_threadListLock.LockUntrackedYielding();
        TakeAllRecords(g_threadList, g_threadListLock, [](CoreThread*) {});
        g_threadListLock.LockUntrackedYielding();
        FreeIndexList();
        g_nextIndex = 1;
        g_threadListLock.UnlockUntracked();
    }
    g_stoppingDefaultQueue.store(false, std::memory_order_release);
    g_idleReturnLock.Unlock();
}

void BlockCoreThread(CoreThread* record)
{
    UChar none = CORETHREAD_STOP_NONE;
    if (!record->stopRequest.compare_exchange_strong(none, CORETHREAD_STOP, std::memory_order_acq_rel))
        return;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &record->parkedState};
    for (;;)
    {
        Int32 expected = 0;
        if (record->parkedState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel) || expected == 2)
            break;
        PrivateSpinBackoff(&spin);
    }
    // Kept jobs go back rather than run here: the record's thread runs them when it is let go.
    DrainCoreThreadKeeping(record, false);
}

void StopAllCoreThreads()
{
    g_idleReturnLock.Lock();
    if (CoreThread* main = GetMainCoreThread())
        BlockCoreThread(main);
    // Blocked without the thread-list lock: a drain finishes jobs, and what their ends run may end a thread or
    // make a record (both take the lock). The records are collected under the lock with a reference each and
    // blocked after it; a pass that found some looks again, and a blocked record is not found twice.
    ForListedRecordsInBatches(
        [](const CoreThread* record)
        { return record->stopRequest.load(std::memory_order_acquire) == CORETHREAD_STOP_NONE; },
        [](CoreThread* record)
        {
            BlockCoreThread(record);
            ReleaseCoreThreadRef(&record);
        });
    g_idleReturnLock.Unlock();
}

// ---- test seams.

void PrivateSetIdleReturnClock(Float64 (*clock)())
{
    g_idleClock.store(clock, std::memory_order_release);
}

void PrivateResetIdleReturnState(Float64 lastCheck, Int64 lastIdleCount, Float64 lastReturn)
{
    g_idleReturnLock.Lock();
    g_lastCheckTime = lastCheck;
    g_lastIdleCount = lastIdleCount;
    g_lastReturnTime = lastReturn;
    g_idleReturnLock.Unlock();
}

Spinlock& PrivateGetThreadListLock()
{
    return g_threadListLock;
}
Spinlock& PrivateGetIdleReturnLock()
{
    return g_idleReturnLock;
}
Spinlock& PrivateGetDeadThreadLock()
{
    return g_deadThreadLock;
}

Int PrivateGetDeadThreadCount()
{
    g_deadThreadLock.LockUntrackedYielding();
    Int count = g_deadList.count;
    g_deadThreadLock.UnlockUntracked();
    return count;
}

Int PrivateGetThreadListCount()
{
    g_threadListLock.LockUntrackedYielding();
    Int count = g_threadList.count;
    g_threadListLock.UnlockUntracked();
    return count;
}

Int PrivateGetFreeIndexCount()
{
    g_threadListLock.LockUntrackedYielding();
    Int count = g_freeIndexCount;
    g_threadListLock.UnlockUntracked();
    return count;
}

void PrivateSetIdlePoolPushFails(Bool fails)
{
    g_poolPushFails.store(fails, std::memory_order_release);
}

void PrivateResetThreadIndices()
{
    g_threadListLock.LockUntrackedYielding();
    FreeIndexList();
    g_nextIndex = 1;
    g_threadListLock.UnlockUntracked();
}

namespace
{

void ReleaseDeadAtExit()
{
    ReleaseDeadCoreThreads(true);
}

void FreeListsAtExit()
{
    ReleaseDeadAtExit();
    g_threadListLock.LockUntrackedYielding();
    FreeIndexList();
    g_threadListLock.UnlockUntracked();
}

AtBinaryExit g_freeListsAtExit{&FreeListsAtExit};

} // namespace

} // namespace zelvo
