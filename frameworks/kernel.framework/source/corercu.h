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

// Takes a stamp from the pool (reused first), its word at the current epoch; null when none can be made.
[[nodiscard]] RCUStamp* AcquireRCUStamp();
// Gives a stamp back to the pool's free list; its pending observers run first, as at shutdown.
void ReleaseRCUStamp(RCUStamp* stamp);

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
