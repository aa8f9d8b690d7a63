// RCU stamps: the epoch word, the stamp pool, the stamp word protocol, the safe-stamp update and the running of
// due observers.
#include "corercu.h"
#include "coretimer.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

constinit std::atomic<UInt64> g_rcuEpoch{RCU_FIRST_EPOCH};

struct RCUStampPool
{
    static constexpr Int STAMPS_PER_BLOCK = 256;
    static constexpr Int WORK_IN_PLACE = 256;
    static constexpr Int STUCK_REPORT_EVERY = 10;

    std::atomic<UInt64> safeStamp{RCU_FIRST_EPOCH};
    Spinlock lock;
    // One update at a time: the work list is run outside the lock.
    Spinlock updateLock;
    RCUStamp** blocks = nullptr; // each block holds STAMPS_PER_BLOCK records that never move
    Int blockCount = 0;
    Int blockCapacity = 0;
    Int usedInLastBlock = STAMPS_PER_BLOCK;
    RCUObserverQueue** workList = workInPlace;
    Int workCount = 0;
    Int workCapacity = WORK_IN_PLACE;
    RCUObserverQueue* workInPlace[WORK_IN_PLACE] = {};
    Int64 totalNanoseconds = 0;
    Int updates = 0;
    Int stuckUpdates = 0;
    // Stamps handed out and not given back; the storage may be freed only while none is.
    std::atomic<Int> outstanding{0};
    std::atomic<Int> freeCount{0};
    XpxcQueue<RCUStamp*, 256> freeList;
    // Observers of threads without a stamp; run by the update once due.
    RCUObserverQueue stamplessObservers;

    static void DropAll(RCUObserverQueue& queue)
    {
        RCUObserverEntry entry;
        while (queue.Pop(&entry))
        {
        }
    }

    // Visits every stamp record made so far (under the lock).
    template <typename VISIT> void ForEachStamp(VISIT&& visit)
    {
        for (Int b = 0; b < blockCount; ++b)
        {
            const Int used = b == blockCount - 1 ? usedInLastBlock : STAMPS_PER_BLOCK;
            for (Int i = 0; i < used; ++i)
                visit(blocks[b][i]);
        }
    }

    // Frees the free list, every stamp record's queue (last record first) before its block, the block list
    // and the work list; what is still queued is dropped. Nobody may hold a stamp.
    void FreeStorage()
    {
        RCUStamp* stamp = nullptr;
        while (freeList.Pop(&stamp))
        {
        }
        freeList.Free();
        freeCount.store(0, std::memory_order_relaxed);
        DropAll(stamplessObservers);
        for (Int b = blockCount - 1; b >= 0; --b)
        {
            const Int used = b == blockCount - 1 ? usedInLastBlock : STAMPS_PER_BLOCK;
            for (Int i = used - 1; i >= 0; --i)
            {
                DropAll(blocks[b][i].observers);
                blocks[b][i].~RCUStamp();
            }
            HookFree(blocks[b]);
        }
        if (blocks)
            HookFree(blocks);
        blocks = nullptr;
        blockCount = 0;
        blockCapacity = 0;
        usedInLastBlock = STAMPS_PER_BLOCK;
        if (workList != workInPlace)
            HookFree(workList);
        workList = workInPlace;
        workCount = 0;
        workCapacity = WORK_IN_PLACE;
    }

    // At process exit: what is still queued is dropped, not run (its objects' owners may be gone already).
    ~RCUStampPool() { FreeStorage(); }
};

namespace
{

constexpr SourceLocation LOCATION_STAMPS{"corercu", 1, nullptr};
constexpr SourceLocation LOCATION_BLOCK_LIST{"corercu", 2, nullptr};
constexpr SourceLocation LOCATION_WORK_LIST{"corercu", 3, nullptr};

RCUStampPool g_pool;

constinit thread_local RCUStamp* t_currentStamp = nullptr;
constinit thread_local Bool t_toldNoRCU = false;
constinit std::atomic<Bool> g_epochObserversOpen{false};

Int64 NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

UInt64 Epoch()
{
    return g_rcuEpoch.load(std::memory_order_acquire);
}

// A new stamp record at the end of the last block (a new block when it is full), under the lock.
RCUStamp* MakeStampLocked(RCUStampPool& pool)
{
    if (pool.usedInLastBlock == RCUStampPool::STAMPS_PER_BLOCK)
    {
        if (pool.blockCount == pool.blockCapacity)
        {
            // Grown by half, a multiple of 16.
            const Int capacity = ((pool.blockCapacity + pool.blockCapacity / 2) | 15) + 1;
            auto* grown =
                static_cast<RCUStamp**>(HookAlloc(capacity * Int(sizeof(RCUStamp*)), false, &LOCATION_BLOCK_LIST));
            if (!grown)
                return nullptr;
            for (Int b = 0; b < pool.blockCount; ++b)
                grown[b] = pool.blocks[b];
            if (pool.blocks)
                HookFree(pool.blocks);
            pool.blocks = grown;
            pool.blockCapacity = capacity;
        }
        auto* block = static_cast<RCUStamp*>(
            HookAlloc(RCUStampPool::STAMPS_PER_BLOCK * Int(sizeof(RCUStamp)), false, &LOCATION_STAMPS));
        if (!block)
            return nullptr;
        pool.blocks[pool.blockCount++] = block;
        pool.usedInLastBlock = 0;
    }
    return new (&pool.blocks[pool.blockCount - 1][pool.usedInLastBlock++]) RCUStamp();
}

// Appends a queue to the work list (under the lock); a list that cannot grow leaves the queue for the next
// update.
void AddWorkLocked(RCUStampPool& pool, RCUObserverQueue* queue)
{
    if (pool.workCount == pool.workCapacity)
    {
        const Int capacity = ((pool.workCapacity + pool.workCapacity / 2) | 255) + 1;
        auto* grown = static_cast<RCUObserverQueue**>(
            HookAlloc(capacity * Int(sizeof(RCUObserverQueue*)), false, &LOCATION_WORK_LIST));
        if (!grown)
            return;
        for (Int i = 0; i < pool.workCount; ++i)
            grown[i] = pool.workList[i];
        if (pool.workList != pool.workInPlace)
            HookFree(pool.workList);
        pool.workList = grown;
        pool.workCapacity = capacity;
    }
    pool.workList[pool.workCount++] = queue;
}

void Diagnostic(const Char* text)
{
    OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

// How long a push whose queue cannot grow is retried before the observer is dropped.
constexpr Float64 PUSH_RETRY_SECONDS = 1.0;

// The stamp's queue, else (no stamp, said once per thread, or a queue that cannot grow) the process-wide queue
// that the update runs. When neither can take the observer (memory), the push is retried with the back-off for
// at most PUSH_RETRY_SECONDS; false then.
Bool AddObserverOfCurrentThread(void* object, RCUObserverCallback callback)
{
    RCUStamp* stamp = GetCurrentRCUStamp();
    if (!stamp && !t_toldNoRCU)
    {
        t_toldNoRCU = true;
        Diagnostic("Thread does not support RCU");
    }
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_pool};
    Float64 deadline = 0;
    Bool pushed = false;
    for (;;)
    {
        pushed = PushRCUObserver(stamp, object, callback) || (stamp && PushRCUObserver(nullptr, object, callback));
        if (pushed)
            break;
        Float64 now = GetHighResolutionTime();
        if (deadline == 0)
            deadline = now + PUSH_RETRY_SECONDS;
        else if (now >= deadline)
            break;
        PrivateSpinBackoff(&wait);
    }
    PrivateReportSpinWaitEnd(wait);
    return pushed;
}

} // namespace

RCUStampPool* GetRCUStampPool()
{
    return &g_pool;
}

UInt64 GetRCUSafeStamp()
{
    return g_pool.safeStamp.load(std::memory_order_acquire);
}

RCUStatistics GetRCUStatistics()
{
    RCUStampPool& pool = g_pool;
    pool.lock.LockUntracked();
    const RCUStatistics statistics{pool.updates, Float64(pool.totalNanoseconds) / 1e6, pool.stuckUpdates};
    pool.lock.UnlockUntracked();
    return statistics;
}

Bool AcquireRCUStamp(RCUStampPool* pool, RCUStamp** out)
{
    *out = nullptr;
    RCUStamp* stamp = nullptr;
    if (pool->freeList.Pop(&stamp))
        pool->freeCount.fetch_sub(1, std::memory_order_relaxed);
    else
    {
        pool->lock.LockUntracked();
        stamp = MakeStampLocked(*pool);
        pool->lock.UnlockUntracked();
        if (!stamp)
            return false;
    }
    pool->outstanding.fetch_add(1, std::memory_order_acq_rel);
    stamp->thread.store(nullptr, std::memory_order_relaxed);
    stamp->word.store(Epoch(), std::memory_order_seq_cst);
    *out = stamp;
    return true;
}

RCUStamp* AcquireThreadRCUStamp(RCUStampPool* pool, CoreThread* record)
{
    RCUStamp* stamp = nullptr;
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, pool};
    for (Int attempt = 0; !AcquireRCUStamp(pool, &stamp); ++attempt)
    {
        // Out of memory: spinning on would keep the thread from ever starting.
        if (attempt + 1 >= RCU_STAMP_ATTEMPTS)
            return nullptr;
        PrivateSpinBackoff(&wait);
    }
    stamp->thread.store(record, std::memory_order_relaxed);
    // Asleep until the thread runs: it holds nobody back before it has read anything.
    stamp->word.exchange(stamp->word.load(std::memory_order_relaxed) | RCU_ASLEEP, std::memory_order_seq_cst);
    return stamp;
}

void ReleaseRCUStamp(RCUStamp* stamp)
{
    if (!stamp)
        return;
    // A free stamp sleeps: it holds nobody back, and the update runs what its thread left queued.
    stamp->thread.store(nullptr, std::memory_order_relaxed);
    stamp->word.store(Epoch() | RCU_ASLEEP, std::memory_order_seq_cst);
    g_pool.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    // A free list that cannot grow keeps the record out of reuse; the update still sees it.
    if (g_pool.freeList.Push(stamp))
        g_pool.freeCount.fetch_add(1, std::memory_order_relaxed);
}

Bool CheckRCUStampAsleep(const RCUStamp* stamp)
{
    if (!stamp || (stamp->word.load(std::memory_order_acquire) & (RCU_ASLEEP | RCU_SEEN_ASLEEP)))
        return true;
    OutputStop("The RCU stamp of a record handed to a pooled thread must be asleep", __LINE__, __FILE__);
    return false;
}

void RCUMarkRunning(RCUStamp* stamp)
{
    const UInt64 epoch = Epoch();
    if (stamp && stamp->word.load(std::memory_order_relaxed) != epoch)
        stamp->word.exchange(epoch, std::memory_order_seq_cst);
}

void RCUMarkAsleep(RCUStamp* stamp)
{
    if (stamp)
        stamp->word.fetch_or(RCU_ASLEEP, std::memory_order_seq_cst);
}

Int RCUMarkAwake(RCUStamp* stamp)
{
    if (!stamp)
        return 0;
    Int attempts = 0;
    for (;;)
    {
        const UInt64 epoch = Epoch();
        UInt64 word = stamp->word.load(std::memory_order_seq_cst);
        ++attempts;
        if (word & RCU_SEEN_ASLEEP)
        {
            // The updater saw this thread asleep and may be running its observers: go back to plain asleep at
            // the current epoch first, so that the next update counts the thread again.
            (void)stamp->word.compare_exchange_strong(word, epoch | RCU_ASLEEP, std::memory_order_seq_cst);
            continue;
        }
        UInt64 asleep = word | RCU_ASLEEP;
        if (stamp->word.compare_exchange_strong(asleep, epoch | RCU_AWAKE, std::memory_order_seq_cst))
            break;
    }
    const Int extra = attempts - 1;
    if (extra > 0 && detail::ReadFlag(g_rcuDiag))
    {
        Char text[64];
        std::snprintf(text, sizeof(text), "RCU: wake up delayed %d loops", int(extra));
        Diagnostic(text);
    }
    return extra;
}

Bool PushRCUObserver(RCUStamp* stamp, void* object, RCUObserverCallback callback)
{
    RCUObserverQueue& queue = stamp ? stamp->observers : g_pool.stamplessObservers;
    return queue.Push(RCUObserverEntry{Epoch(), object, callback});
}

Int RunRCUObservers(RCUStampPool*, RCUObserverQueue* queue, UInt64 safeStamp)
{
    if (!queue)
        return 0;
    Int ran = 0;
    RCUObserverEntry entry;
    while (queue->PopIf([safeStamp](const RCUObserverEntry& e) { return e.epoch < safeStamp; }, &entry))
    {
        if (entry.callback)
            entry.callback(entry.object);
        ++ran;
    }
    return ran;
}

void PrivateUpdateRCUSafeStamp()
{
    RCUStampPool& pool = g_pool;
    pool.updateLock.LockUntracked();
    UInt64 safe = Epoch() & ~RCU_FLAG_BITS;
    const Int64 start = NowNanoseconds();
    const UInt64 old = pool.safeStamp.load(std::memory_order_acquire);

    pool.lock.LockUntracked();
    pool.ForEachStamp(
        [&](RCUStamp& stamp)
        {
            UInt64 word = stamp.word.load(std::memory_order_seq_cst);
            while ((word & RCU_ASLEEP) &&
                   !stamp.word.compare_exchange_weak(word, (word & ~(RCU_ASLEEP | RCU_SEEN_ASLEEP)) | RCU_SEEN_ASLEEP,
                                                     std::memory_order_seq_cst))
            {
            }
            if (!(word & (RCU_ASLEEP | RCU_SEEN_ASLEEP)))
            {
                // A running thread, or one that woke and has not run a step: it may read what was current at
                // its epoch, whatever flag it carries.
                const UInt64 epoch = word & ~RCU_FLAG_BITS;
                if (epoch < safe)
                    safe = epoch;
            }
            else if (!stamp.observers.IsEmpty())
                AddWorkLocked(pool, &stamp.observers);
        });
    pool.safeStamp.store(safe, std::memory_order_release);
    pool.lock.UnlockUntracked();

    // Callbacks run without the lock, last queue first.
    while (pool.workCount > 0)
        (void)RunRCUObservers(&pool, pool.workList[--pool.workCount], safe);
    (void)RunRCUObservers(&pool, &pool.stamplessObservers, safe);

    const Int64 elapsed = NowNanoseconds() - start;
    pool.lock.LockUntracked();
    pool.totalNanoseconds += elapsed;
    ++pool.updates;
    const Bool stuck = safe == old;
    Bool reportStuck = false;
    if (stuck)
    {
        if (++pool.stuckUpdates >= RCUStampPool::STUCK_REPORT_EVERY)
        {
            reportStuck = true;
            pool.stuckUpdates = 0;
        }
    }
    else
        pool.stuckUpdates = 0;
    const Float64 average = Float64(pool.totalNanoseconds) / 1e6 / Float64(pool.updates);
    if (detail::ReadFlag(g_rcuDiag) && reportStuck)
        pool.ForEachStamp(
            [old](RCUStamp& stamp)
            {
                const UInt64 word = stamp.word.load(std::memory_order_acquire);
                if ((word & (RCU_ASLEEP | RCU_SEEN_ASLEEP)) || (word & ~RCU_FLAG_BITS) != old)
                    return;
                Char text[96];
                std::snprintf(text, sizeof(text), "RCU: stuck stamp %d thread 0x%016llX", int(UInt32(old)),
                              (unsigned long long)(UIntPtr(stamp.thread.load(std::memory_order_relaxed))));
                Diagnostic(text);
            });
    pool.lock.UnlockUntracked();
    if (detail::ReadFlag(g_rcuDiag) && !stuck)
    {
        Char text[160];
        std::snprintf(text, sizeof(text), "RCU: new safe stamp %d old stamp %d avg duration %f ms last duration %f ms",
                      int(UInt32(safe)), int(UInt32(old)), average, Float64(elapsed) / 1e6);
        Diagnostic(text);
    }
    pool.updateLock.UnlockUntracked();
}

RCUStampCounts GetRCUStampCounts()
{
    RCUStampPool& pool = g_pool;
    pool.lock.LockUntracked();
    Int made = 0;
    for (Int b = 0; b < pool.blockCount; ++b)
        made += b == pool.blockCount - 1 ? pool.usedInLastBlock : RCUStampPool::STAMPS_PER_BLOCK;
    pool.lock.UnlockUntracked();
    return {made, pool.freeCount.load(std::memory_order_relaxed)};
}

void RunAllRCUObserversForShutdown()
{
    RCUStampPool& pool = g_pool;
    pool.updateLock.LockUntracked();
    const UInt64 everything = Epoch() + RCU_SHUTDOWN_ADVANCE;
    pool.lock.LockUntracked();
    pool.ForEachStamp(
        [&](RCUStamp& stamp)
        {
            if (!stamp.observers.IsEmpty())
                AddWorkLocked(pool, &stamp.observers);
        });
    pool.lock.UnlockUntracked();
    while (pool.workCount > 0)
        (void)RunRCUObservers(&pool, pool.workList[--pool.workCount], everything);
    (void)RunRCUObservers(&pool, &pool.stamplessObservers, everything);
    pool.updateLock.UnlockUntracked();
}

void RunRCUObserversOfStoppedLayer()
{
    if (!g_epochObserversOpen.load(std::memory_order_acquire))
        RunAllRCUObserversForShutdown();
}

Bool FreeRCUStampPool()
{
    RunAllRCUObserversForShutdown();
    RCUStampPool& pool = g_pool;
    pool.updateLock.LockUntracked();
    pool.lock.LockUntracked();
    const Bool unused = pool.outstanding.load(std::memory_order_acquire) == 0;
    if (unused)
        pool.FreeStorage();
    pool.lock.UnlockUntracked();
    pool.updateLock.UnlockUntracked();
    return unused;
}

void SetRCUEpochObserversOpen(Bool open)
{
    g_epochObserversOpen.store(open, std::memory_order_release);
}

Bool AddRCUEpochObserver(void (*callback)(void* context), void* context)
{
    if (!g_epochObserversOpen.load(std::memory_order_acquire))
        return false;
    return AddObserverOfCurrentThread(context, callback);
}

RCUStamp* GetCurrentRCUStamp()
{
    if (t_currentStamp)
        return t_currentStamp;
    CoreThread* record = PeekCurrentCoreThread();
    return record ? record->rcuStamp.load(std::memory_order_acquire) : nullptr;
}

void SetCurrentRCUStamp(RCUStamp* stamp)
{
    t_currentStamp = stamp;
}

namespace
{

// What the thread records do with their stamps.
RCUStamp* AcquireForRecord(CoreThread* record)
{
    return AcquireThreadRCUStamp(&g_pool, record);
}

void CheckHandedStamp(RCUStamp* stamp)
{
    (void)CheckRCUStampAsleep(stamp);
}

Bool SetStampOwner(RCUStamp* stamp, CoreThread* record)
{
    if (!stamp)
        return false;
    const UInt64 word = stamp->word.load(std::memory_order_acquire);
    stamp->thread.store(record, std::memory_order_relaxed);
    return (word & (RCU_ASLEEP | RCU_SEEN_ASLEEP)) != 0;
}

void WakeStamp(RCUStamp* stamp)
{
    (void)RCUMarkAwake(stamp);
}

void StepStamp(RCUStamp* stamp)
{
    if (!stamp)
        return;
    RCUMarkRunning(stamp);
    if (!stamp->observers.IsEmpty())
        (void)RunRCUObservers(&g_pool, &stamp->observers, GetRCUSafeStamp());
}

[[maybe_unused]] const Bool g_stampHooksFilled = []
{
    g_coreThreadStampHooks.acquire.store(&AcquireForRecord, std::memory_order_release);
    g_coreThreadStampHooks.release.store(&ReleaseRCUStamp, std::memory_order_release);
    g_coreThreadStampHooks.setOwner.store(&SetStampOwner, std::memory_order_release);
    g_coreThreadStampHooks.sleep.store(&RCUMarkAsleep, std::memory_order_release);
    g_coreThreadStampHooks.wake.store(&WakeStamp, std::memory_order_release);
    g_coreThreadStampHooks.update.store(&StepStamp, std::memory_order_release);
    g_coreThreadStampHooks.checkAsleep.store(&CheckHandedStamp, std::memory_order_release);
    return true;
}();

} // namespace

void RCUImpl::AddObserver(void* object, RCUObserverCallback callback)
{
    if (!AddObserverOfCurrentThread(object, callback))
        ZELVO_STOP("AddEpochObserver: out of memory, observer dropped.");
}

} // namespace zelvo
