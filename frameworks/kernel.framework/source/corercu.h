// RCU stamps: the global epoch, the per-thread stamp records with their observer queues, the stamp pool, the
// stamp word's protocol and the safe-stamp update that reclaims what no thread can still read.
//
// The epoch starts at 16 and grows by 16 per memory tick, so its low four bits are free for flags in a stamp
// word: bit 0 asleep, bit 1 awake (woke and has not run a step yet), bit 2 seen asleep by the updater. A running
// thread's word is the epoch it last saw. The safe stamp is the smallest epoch, without its flag bits, of the
// threads that run (and the current epoch when none does); an observer queued at epoch e is due once e is below
// the safe stamp. A thread that woke at e carries e | 2 until its next step and still holds e back.
#pragma once

#include <atomic>

#include "xpxcqueues.h"
#include "zelvo/apibase.h"
#include "zelvo/rcu.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct CoreThread;

inline constexpr UInt64 RCU_ASLEEP = 1;
inline constexpr UInt64 RCU_AWAKE = 2;
inline constexpr UInt64 RCU_SEEN_ASLEEP = 4;
inline constexpr UInt64 RCU_FLAG_BITS = 15;
inline constexpr UInt64 RCU_FIRST_EPOCH = 16;
// Added to the epoch by the shutdown run so that every observer is due.
inline constexpr UInt64 RCU_SHUTDOWN_ADVANCE = 123456;

// The global epoch.
extern constinit std::atomic<UInt64> g_rcuEpoch;

// One queued observer: the epoch at the call, the object and its callback (a 32-byte queue slot).
struct RCUObserverEntry
{
    UInt64 epoch;
    void* object;
    RCUObserverCallback callback;
};
using RCUObserverQueue = XpxcQueue<RCUObserverEntry, 128>;

// The stamp of an operating-system thread; it moves with the thread across records.
struct RCUStamp
{
    std::atomic<UInt64> word{0};
    std::atomic<CoreThread*> thread{nullptr};
    RCUObserverQueue observers;
};

struct RCUStampPool;

// Takes a stamp from pool (the free list first, else a new record), its word at the current epoch, no owner;
// false when none can be made.
[[nodiscard]] Bool AcquireRCUStamp(RCUStampPool* pool, RCUStamp** out);
// A stamp for a thread that starts running record: owned by record and marked asleep. With no memory the
// attempts are bounded (RCU_STAMP_ATTEMPTS, with back-off between them) and the answer is null: the record
// runs without a stamp and its observers go to the process-wide queue.
[[nodiscard]] RCUStamp* AcquireThreadRCUStamp(RCUStampPool* pool, CoreThread* record);
inline constexpr Int RCU_STAMP_ATTEMPTS = 64;
// Gives a stamp back to the pool's free list, asleep: the update runs what its thread left queued.
void ReleaseRCUStamp(RCUStamp* stamp);
// Reports the critical line of a stamp handed to a pooled thread while its word says it runs (neither asleep
// nor seen asleep); answers whether the word was right.
Bool CheckRCUStampAsleep(const RCUStamp* stamp);

// The stamp word protocol.
// A running thread publishes the epoch it sees (run step); no flag bits.
void RCUMarkRunning(RCUStamp* stamp);
// Before a blocking wait.
void RCUMarkAsleep(RCUStamp* stamp);
// After the wait: the word becomes epoch | 2; answers the extra attempts that an updater's mark cost.
Int RCUMarkAwake(RCUStamp* stamp);

// Queues an observer on stamp at the current epoch; false when the queue cannot grow.
[[nodiscard]] Bool PushRCUObserver(RCUStamp* stamp, void* object, RCUObserverCallback callback);

// Recomputes the safe stamp and runs the observers of sleeping threads and of the process-wide queue (the
// memory timer calls it after each epoch step).
void PrivateUpdateRCUSafeStamp();
// Runs the due observers of queue (entries queued below safeStamp), in order, stopping at the first not due.
// Answers how many ran.
Int RunRCUObservers(RCUStampPool* pool, RCUObserverQueue* queue, UInt64 safeStamp);
// The pool of the process, and its last computed safe stamp.
RCUStampPool* GetRCUStampPool();
UInt64 GetRCUSafeStamp();
// Runs every observer left, of every stamp and of the process-wide queue (epoch + 123456).
void RunAllRCUObserversForShutdown();
// The same run while no thread of the layer can read what was retired (the layer stopped, or not started): the
// object system's shutdown calls it before it stops, so that what its units retire is freed while what the free
// functions use is still there. With the layer running it does nothing; the epochs decide then.
void RunRCUObserversOfStoppedLayer();
// The last step of the thread layer: the shutdown run, then the free list and the stamp blocks are freed
// and the pool is empty as at process start. While a stamp is still out (a record that outlives the layer)
// the storage stays for the next start and for the exit; answers whether it was freed.
Bool FreeRCUStampPool();
// Stamps made and stamps on the free list (tests and diagnostics).
struct RCUStampCounts
{
    Int made;
    Int free;
};
RCUStampCounts GetRCUStampCounts();

// Whether erased registry entries go through RCU: while the thread layer runs (opened by its start, closed by
// its shutdown run). Before and after, nothing would run their observers for sure, and what is erased while the
// object system starts or shuts down waits for its registry instead.
void SetRCUEpochObserversOpen(Bool open);
// The registries' epoch service: queues callback(context) through RCUImpl::AddObserver and answers true, or
// false while closed or when nothing could be queued (the caller keeps what it wanted to free).
Bool AddRCUEpochObserver(void (*callback)(void* context), void* context);

// The calling thread's stamp (null: none). Until thread records carry their stamps, tests and the thread
// layer set it here.
RCUStamp* GetCurrentRCUStamp();
void SetCurrentRCUStamp(RCUStamp* stamp);

// Statistics of the updater.
struct RCUStatistics
{
    Int updates;
    Float64 totalMilliseconds;
    Int stuckUpdates;
};
RCUStatistics GetRCUStatistics();

} // namespace zelvo
