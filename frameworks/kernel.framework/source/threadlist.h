// The process-wide thread list, the dead-thread list of ended alien threads, the dense thread indices and the
// five idle pools of operating-system threads, with the rule by which pooled threads are given back to the
// system and the orderly stop of every thread.
//
// Lock order: idle-return lock, thread-list lock, a record's state lock. The list holds its records uncounted
// (a record leaves it when it is destroyed); a pool holds one reference on every record it keeps.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/corethread.h"
#include "zelvo/result.h"

namespace zelvo
{

// Memory for a record: a record placed on a cache line inside the allocation (*memory), with room for the count
// word in front; null when none can be had.
[[nodiscard]] CoreThread* AllocRecordMemory(void** memory);

namespace ThreadList
{
// A new record (one reference, the caller's) linked at the end of the list; null when it cannot be allocated.
[[nodiscard]] CoreThread* CreateRecord(CoreJobQueue* queue, CoreJobQueue* defaultQueue, Int16 workerIndex, UChar kind,
                                       Int16 priority, UChar efficiencyCore);
void Add(CoreThread* record);
void AddDead(CoreThread* record);
// Gives the record a dense index when it has none (a freed one first, last in first out).
void AssignIndex(CoreThread* record);
// Unlinks the record (when linked) and gives index (when not -1) back; false when the free-index list cannot
// grow (the index is lost).
Bool Remove(CoreThread* record, Int64 index);
// Gives a dense index back without unlinking anything.
Bool ReleaseIndex(Int64 index);
// Unlinks the record from whichever list holds it.
void Unlink(CoreThread* record);
} // namespace ThreadList

// Calls visitor(data, record) for each listed record in order, under the thread-list lock, until it answers
// false.
void IterateCoreThreadRecords(Bool (*visitor)(void* data, CoreThread* record), void* data);
// The queues of main and worker records (each once) and the standalone and alien records running a job (one
// reference each). "Thread list is currently locked" when the list is busy.
[[nodiscard]] Result<void> CollectThreadsForProfiling(BaseArray<CoreJobQueue*>& queues,
                                                      BaseArray<CoreThread*>& threads);
// Records for the process's threads the list does not know yet (one reference each in threads).
[[nodiscard]] Result<void> CollectForeignThreads(BaseArray<CoreThread*>& threads);
// Records made in advance for every thread of the process not in the list and not the main thread (procRoot:
// the directory of the process's tasks, "/proc/self/task" when null).
[[nodiscard]] Result<void> EnumerateProcessThreads(BaseArray<CoreThread*>& threads, const Char* procRoot = nullptr);
void ReleaseDeadCoreThreads(Bool wait);
// Ends pooled threads beyond limit (0: all). Waits for the idle-return lock only for 0.
Int ReturnIdleWorkerThreads(Int limit);
// The memory layer's entry: never waits for the idle-return lock (a holder may be the caller).
void ReturnIdleWorkerThreadsFromMemory(Int limit);
[[nodiscard]] Bool ReturnIdleWorkersNow();
void StopCoreQueue(CoreJobQueue* queue, Bool freeAll);
// Whether the default queue is stopping (idle threads then stay out of the pools).
[[nodiscard]] Bool IsStoppingCoreThreads();
// Whether the pools take no thread any more: from the stop that frees the layer (StopCoreQueue with freeAll) until
// ReopenIdlePools, which the layer's free calls once the layer is down.
[[nodiscard]] Bool AreIdlePoolsClosed();
void ReopenIdlePools();
void StopAllCoreThreads();
void BlockCoreThread(CoreThread* record);
// Waits until no core thread runs any more, woken by each thread's end (the platform layer): false when timeout
// seconds passed first.
[[nodiscard]] Bool WaitForCoreThreadEnds(Float64 timeout);
// Clears the record's hasHandle and wakes the waiters of WaitForCoreThreadHandleRelease.
void ReleaseCoreThreadHandle(CoreThread* record);
// Waits until the record no longer has its thread, woken by ReleaseCoreThreadHandle.
void WaitForCoreThreadHandleRelease(CoreThread* record);

namespace IdlePool
{
// A record of the pool of the priority, with the pool's reference; null when empty.
[[nodiscard]] CoreThread* Pop(Int16 priority);
// Adds a reference; false when the pool cannot grow.
[[nodiscard]] Bool Push(CoreThread* record);
// Pooled records in all five pools.
[[nodiscard]] Int Count();
} // namespace IdlePool

// Test seams: the clock of ReturnIdleWorkerThreads (null: GetHighResolutionTime), the list's state, its lock
// and the idle-return lock, and the pools' growth refusal.
void PrivateSetIdleReturnClock(Float64 (*clock)());
void PrivateResetIdleReturnState(Float64 lastCheck, Int64 lastIdleCount, Float64 lastReturn);
Spinlock& PrivateGetThreadListLock();
Spinlock& PrivateGetIdleReturnLock();
Spinlock& PrivateGetDeadThreadLock();
[[nodiscard]] Int PrivateGetDeadThreadCount();
[[nodiscard]] Int PrivateGetThreadListCount();
[[nodiscard]] Int PrivateGetFreeIndexCount();
void PrivateSetIdlePoolPushFails(Bool fails);
// Fresh list state (no records may be listed): next index 1, no free indices.
void PrivateResetThreadIndices();

} // namespace zelvo
