// CoreThread records: construction and destruction, counting, the per-record loop and the hand-over of an
// operating-system thread between records, retirement, the garbage step, alien records and the thread-id map,
// the main record and the two dummy records, the jobs records own, and the stand-in run step.
#include "zelvo/corethread.h"

#include <cfloat>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>

#include "corearwlock.h"
#include "corejobqueue.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "threadlist.h"
#include "zelvo/allocator.h"
#include "zelvo/atomicref.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/datadictionary.h"
#include "zelvo/error.h"
#include "zelvo/invokecondition.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"
#include "zelvo/systemallocator.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_logCoreJobs, false, Int32(CONFIGURATION_CATEGORY::DEV), "debug tool: Log CoreJob distribution");
ZELVO_CONFIG_BOOL(g_parallelForECorePartitioning, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Enable pre-partitioning of ParallelFor");

// No hook is set at start. The code here loads a hook, tests it for null and skips the stamp step
// without one, so records can be made, run and destroyed before stamps are connected.
constinit CoreThreadStampHooks g_coreThreadStampHooks{};
// These slots start with working defaults, because TriggerThroughGate and ExitLoop call what they
// load without testing it for null. A replacement has to be a callable function, not null.
constinit RunLoopHooks g_runLoopHooks{&RunLoopDefaults::TriggerMainThreadQueue, &RunLoopDefaults::Invoke,
                                      &RunLoopDefaults::ObservableActivationChange, &RunLoopDefaults::AddTimer,
                                      &RunLoopDefaults::RemoveTimer,       &RunLoopDefaults::ObservableExitLoop,
                                      &RunLoopDefaults::ExitLoop};

namespace
{

// Assigning this pointer does not touch the record's count. Code that gives a record up has to
// clear or replace it first, as AlienThreadEnded and FreeMainCoreThread do; otherwise the thread
// would go on using freed memory.
constinit thread_local CoreThread* t_currentCoreThread = nullptr;
// Set once the thread's alien record has been given up at its end: what runs later in the thread's exit (other
// keys' destructors) gets the shared dummy record, never a second record that no end would take down.
constinit thread_local Bool t_alienRecordEnded = false;

// Published by CreateMainCoreThread once the record is set up, and emptied by FreeMainCoreThread
// before it drops its reference, so a reader that finds it non-null finds a finished record.
constinit std::atomic<CoreThread*> g_mainRecord{nullptr};
// Entry 0 is the fallback for threads that cannot have a record or have already given theirs up.
// Entry 1 is reached here through GetDummyCoreThread(1).
constinit std::atomic<CoreThread*> g_dummyRecords[2]{};

// The end-of-thread key of alien records: 0 not made, 1 being made, 2 made.
pthread_key_t g_alienKey;
constinit std::atomic<Int32> g_alienKeyState{0};

// Records made in advance for other threads of the process.
struct ThreadIdPair
{
    pid_t tid;
    CoreThread* record; // counted
};
// Guards the array, its count and its capacity. Records are released after the unlock, because
// dropping the last reference runs DestroyCoreThread, which waits for lock requests and runs
// release hooks.
constinit Spinlock g_threadIdMapLock{};
constinit ThreadIdPair* g_threadIdMap = nullptr;
constinit Int32 g_threadIdMapCount = 0;
constinit Int32 g_threadIdMapCapacity = 0;

// Running epoch-observer calls; the sign bit closes the gate.
constinit std::atomic<Int64> g_epochGate{0};
// The smallest Int64. Adding it to a gate with 3 callers inside gives this value plus 3: negative,
// so new callers are refused, while the low bits still count the 3 down as they leave.
constexpr Int64 EPOCH_GATE_CLOSED = Int64(UInt64(1) << 63);
constinit std::atomic<UChar> g_mainThreadBound{0};
// The main-thread binding: 0 unbound, 1 binding, 2 bound.
constinit std::atomic<Int32> g_mainBindingState{0};
// Lets PrivateCallEpochObserver skip an epoch that has already been handled.
constinit std::atomic<UInt64> g_lastObservedEpoch{0};
// Claimed by compare-and-exchange in CollectThreadGarbage, so one thread per epoch does the
// collection of the main or shared heap.
constinit std::atomic<UInt64> g_lastGarbageEpoch{0};

struct ThreadObserverLists
{
    ObserverList started;
    ObserverList ended;
    ObserverList mainIdle;
    ObserverList mainWake;

    ThreadObserverLists()
    {
        // The counter starts at 1, the same value ExecuteMainThreadJobs puts back on a list it has
        // destroyed and goes on using.
        for (ObserverList* list : {&started, &ended, &mainIdle, &mainWake})
            list->counter.store(1, std::memory_order_relaxed);
    }
    ~ThreadObserverLists()
    {
        for (ObserverList* list : {&started, &ended, &mainIdle, &mainWake})
            list->Destroy();
    }
};

ThreadObserverLists& ObserverLists()
{
    // Built on first use. The constructor of g_installRecordSteps asks for it during static
    // initialisation, so the lists do not depend on which thread happens to need them first.
    static ThreadObserverLists lists;
    return lists;
}

// Answers 0 while the memory services have no epoch word. The epoch then never appears to advance,
// so steps that wait for a new epoch stay quiet once 0 has been recorded as seen.
UInt64 CurrentEpoch()
{
    std::atomic<UInt64>* word = g_memoryServices.rcuEpoch.load(std::memory_order_acquire);
    return word ? word->load(std::memory_order_acquire) : 0;
}

void StopLine(const Char* text, Int line)
{
    OutputStop(text, line, __FILE__);
}

// Costs one relaxed load when profiling is off. The types used here are 0x701 before a sleep,
// 0x702 after it, 0x703 for a hand-over and 0x704 when a thread stays with its record. The depth
// is cut to 16 bits and the parked total to 32; the answer of the push is ignored, so logging does
// not change what the thread does next.
void LogEvent(CoreThread* record, UInt16 type, UInt64 job = 0)
{
    if (record->context.profiling.load(std::memory_order_relaxed) == 0)
        return;
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = type;
    event._parameter16 = UInt16(record->nestingDepth.load(std::memory_order_relaxed));
    event._parameter32 = UInt32(record->context.parkedTotal.load(std::memory_order_relaxed));
    event._job = job;
    (void)record->context.ring.Push(event);
}

// ---- record memory: the record sits on a cache line inside its allocation, with the count word in front.

void FreeRecordMemory(CoreThread* record)
{
    // Read before the destructor ends the record's life. The allocation's own address has to be
    // freed, not the record's, because AllocRecordMemory moves the record forward to a cache line.
    void* memory = record->memory;
    record->~CoreThread();
    HookFree(memory);
}

// ---- the thread's own job: 24 bytes, state OWN_ALLOCATION | THREAD_JOB.

void* OwnJobDestruct(void* block)
{
    return block;
}
// Nothing runs here: the job stands for the thread itself, as the current job of a record while no
// queued job is running. Null means no error.
ErrorObject* OwnJobInvoke(void*, void*)
{
    return nullptr;
}
const void* OwnJobGetInfo(const void*, Int, Int)
{
    return nullptr;
}
constexpr JobInterface OWN_JOB_INTERFACE{&OwnJobDestruct, &OwnJobInvoke, &OwnJobGetInfo, nullptr};

// Makes two allocations, the state first and then the three-word block; if the second fails, the
// state is released again. The result points at the part inside the block, so it has to be
// released through ReleaseJobPart, which goes back to the block's address.
JobInterfacePart* MakeOwnJob()
{
    void* stateMemory = HookAlloc(Int(sizeof(CoreJobState)), false, nullptr);
    if (!stateMemory)
        return nullptr;
    auto* state = new (stateMemory) CoreJobState();
    // No partition: the job is not a piece of a partitioned run.
    state->partitionIndex = -1;
    state->jobFlags = OWN_ALLOCATION | THREAD_JOB;
    auto* head = static_cast<JobBlockHead*>(HookAlloc(Int(sizeof(JobBlockHead)), true, nullptr));
    if (!head)
    {
        ReleaseCoreJobState(state);
        return nullptr;
    }
    static_assert(sizeof(JobBlockHead) == 24, "the thread's own job is three words");
    head->destructionTable = nullptr;
    head->part.jumpTable = &OWN_JOB_INTERFACE;
    new (&head->part.state) std::atomic<CoreJobState*>(state);
    SetReferenceCountWord(head, REFERENCE_ONE);
    return &head->part;
}

// Accepts null, which lets failure paths and records without an own job, such as the dummy
// records, call it unconditionally.
void ReleaseJobPart(JobInterfacePart* job)
{
    if (job)
        g_jobHooks.release.load(std::memory_order_acquire)(job->GetBlock());
}

// ---- wrapped functions: 72 bytes that carry their own jump table.

struct WrappedJob
{
    const void* destructionTable;
    JobInterfacePart part;
    JobInterface table;
    WrappedJobFunction function;
    void* data;
};
static_assert(sizeof(WrappedJob) == 72, "a wrapped function job is 72 bytes");

WrappedJob* WrappedFromBlock(void* block)
{
    return static_cast<WrappedJob*>(block);
}
void* WrappedDestruct(void* block)
{
    return block;
}
// Counterpart of the reference that WrapFunctionAsJob adds when its data is a record. A null
// record is accepted, matching the creation side, which adds no reference then.
void* WrappedDestructReleasingThread(void* block)
{
    auto* record = static_cast<CoreThread*>(WrappedFromBlock(block)->data);
    ReleaseCoreThreadRef(&record);
    return block;
}
// A wrapped function has no way to report an error: whatever it does, the job ends with a null
// result.
ErrorObject* WrappedInvoke(void* block, void* argument)
{
    WrappedJob* job = WrappedFromBlock(block);
    job->function(job->data, argument);
    return nullptr;
}
const void* WrappedGetInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? static_cast<const void*>("WrapFunctionAsJob") : nullptr;
}

// ---- the thread-id map.

// The record made in advance for tid, taken out of the map with the map's reference; null when none.
CoreThread* TakeFromThreadIdMap(pid_t tid, Bool* found)
{
    *found = false;
    CoreThread* record = nullptr;
    g_threadIdMapLock.Lock();
    for (Int32 i = 0; i < g_threadIdMapCount; ++i)
    {
        if (g_threadIdMap[i].tid != tid)
            continue;
        *found = true;
        record = g_threadIdMap[i].record;
        // Closes the gap and keeps the order. With 5 pairs and a match at index 1, 5 - 1 - 1 = 3
        // pairs move down; a match in the last place moves none. The count is not touched, so the
        // map's reference passes to the caller.
        std::memmove(&g_threadIdMap[i], &g_threadIdMap[i + 1],
                     size_t(g_threadIdMapCount - i - 1) * sizeof(ThreadIdPair));
        --g_threadIdMapCount;
        break;
    }
    g_threadIdMapLock.Unlock();
    return record;
}

// The map takes a reference of its own, besides the caller's. A thread id that is already present
// gets the new record in the same place, so an id appears at most once. Storing the same record
// again leaves its count unchanged: one reference is added and the replaced one is released.
void PutIntoThreadIdMap(pid_t tid, CoreThread* record)
{
    CoreThread* replaced = nullptr;
    g_threadIdMapLock.Lock();
    Bool stored = false;
    for (Int32 i = 0; i < g_threadIdMapCount && !stored; ++i)
    {
        if (g_threadIdMap[i].tid == tid)
        {
            replaced = g_threadIdMap[i].record;
            AddReference(record);
            g_threadIdMap[i].record = record;
            stored = true;
        }
    }
    if (!stored)
    {
        // The old array is kept until the new one exists, so a failed allocation loses no pair;
        // the capacity then stays equal to the count and the test below skips the insertion.
        if (g_threadIdMapCount == g_threadIdMapCapacity)
        {
            Int32 grown = GrowSmallArrayCapacity(g_threadIdMapCount + 1, g_threadIdMapCapacity);
            auto* moved = static_cast<ThreadIdPair*>(HookAlloc(Int(grown) * Int(sizeof(ThreadIdPair)), false, nullptr));
            if (moved)
            {
                // On the first growth there is no old array, and memcpy must not be given a null
                // pointer even for zero bytes.
                if (g_threadIdMapCount)
                    std::memcpy(moved, g_threadIdMap, size_t(g_threadIdMapCount) * sizeof(ThreadIdPair));
                HookFree(g_threadIdMap);
                g_threadIdMap = moved;
                g_threadIdMapCapacity = grown;
            }
        }
        // A map that cannot grow leaves the record unregistered.
        if (g_threadIdMapCount < g_threadIdMapCapacity)
        {
            AddReference(record);
            g_threadIdMap[g_threadIdMapCount++] = ThreadIdPair{tid, record};
        }
    }
    g_threadIdMapLock.Unlock();
    // Done after the unlock, since this may be the last reference to the replaced record. Null
    // when nothing was replaced.
    ReleaseCoreThreadRef(&replaced);
}

// Detaches the array under the lock and then releases the records without it. A caller that takes
// the lock afterwards finds an empty map that can grow again from zero.
void FreeThreadIdMap()
{
    g_threadIdMapLock.Lock();
    ThreadIdPair* map = std::exchange(g_threadIdMap, nullptr);
    Int32 count = std::exchange(g_threadIdMapCount, 0);
    g_threadIdMapCapacity = 0;
    g_threadIdMapLock.Unlock();
    for (Int32 i = count - 1; i >= 0; --i)
        ReleaseCoreThreadRef(&map[i].record);
    HookFree(map);
}

// ---- alien threads.

void AlienThreadEnded(void* value)
{
    // Called by the thread library as the destructor of the alien key, on the ending thread
    // itself. The order below matters: work that needs the thread's record and allocator comes
    // first, and the record is given up last.
    auto* record = static_cast<CoreThread*>(value);
    if (!record)
        return;
    // Requests the thread queued and nobody else would run are run while the thread can still do it.
    WaitForLockRequestSlots(record->lockRequests);
    // The thread's recent and debug errors go now, while its allocator still serves their release (the dead
    // record may outlive it for long).
    CoreThreadJobCleanUp(record);
    // Set before the current record is replaced. Without it, a later key destructor that asks for
    // the current record after it became null would make a new one.
    t_alienRecordEnded = true;
    if (t_currentCoreThread == record)
        t_currentCoreThread = g_dummyRecords[0].load(std::memory_order_acquire);
    // Observers are told only while the layer has a main record. By now the thread's current
    // record is the dummy, so an observer that asks for it does not get the ending one.
    if (IsMemoryInitialized() && g_mainRecord.load(std::memory_order_acquire))
        ObserverLists().ended.NotifyAll();
    // The memory layer's own end-of-thread step merges the heap; the record must not name it any more.
    record->allocator.store(nullptr, std::memory_order_release);
    // The handle has to go before the record joins the dead list, and the dense index is exchanged
    // for -1 so that it is given back once, not again by DestroyCoreThread.
    ReleaseCoreThreadHandle(record);
    // The index goes back now, not when the dead record is released: a thread started next reuses it at once.
    (void)ThreadList::Remove(record, record->denseIndex.exchange(-1, std::memory_order_acq_rel));
    // Nothing after this touches the record.
    ThreadList::AddDead(record);
}

// One thread moves the state from 0 to 1 and makes the key while the others back off. If the
// creation fails, the state returns to 0, so a waiting thread sees 0 and tries for itself, and a
// later call can still succeed. A false answer means this caller's own attempt failed.
Bool EnsureAlienKey()
{
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &g_alienKeyState};
    for (;;)
    {
        Int32 state = g_alienKeyState.load(std::memory_order_acquire);
        if (state == 2)
            return true;
        if (state == 0)
        {
            if (!g_alienKeyState.compare_exchange_strong(state, 1, std::memory_order_acq_rel))
                continue;
            Bool made = pthread_key_create(&g_alienKey, &AlienThreadEnded) == 0;
            g_alienKeyState.store(made ? 2 : 0, std::memory_order_release);
            return made;
        }
        PrivateSpinBackoff(&spin);
    }
}

// Prefers the allocator that belongs to the calling thread and falls back on the one the memory
// layer serves it with.
AllocatorBase* CallingThreadAllocator()
{
    AllocatorBase* own = PrivateGetOwnThreadAllocator();
    return own ? own : GetThreadAllocator();
}

// ---- the job steps of a run.

// Claims the job's run: the work function, the no-op one for a job cancelled before it ran, or null for a job a
// waiter already finished unrun (the run then only drops the queue's reference).
JobInterface::InvokeFn ClaimJobFunction(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    // A job without a state has nothing that records a cancellation or a finish, so its own invoke
    // function is used directly.
    return state ? GetJobFunction(state, job) : job->jumpTable->invoke;
}

// After the work function: the result stored, the job finished, the queue's reference released.
void CompleteRun(JobInterfacePart* job, ErrorObject* result)
{
    // With a state, FinishRunJob takes over the result and the queue's reference. Without one,
    // nobody could read the result, so an error is released here, except the cancelled marker,
    // which is not an error object to be released.
    if (CoreJobState* state = job->state.load(std::memory_order_acquire))
    {
        FinishRunJob(state, job, result);
        return;
    }
    if (result && result != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(result);
    ReleaseJobPart(job);
}

// Only marks the job. The caller still has to run it through RunCoreJob, where the claim then
// yields the no-op function and the usual completion releases the references. A job without a
// state cannot be marked and runs normally.
void CancelJobStep(JobInterfacePart* job)
{
    if (CoreJobState* state = job->state.load(std::memory_order_acquire))
        CancelCoreJob(state, false);
}

// ---- hand-over.

CoreThread* HandOver(CoreThread* record)
{
    // Needs the state locks of both records held and a next record set. Both locks are released
    // here. The lock of the next record may have been taken by another thread, as RetireCoreThread
    // does for the record it prepares.
    CoreThread* next = record->nextRecord;
    next->handle = record->handle;
    // The flag follows the handle with release order, so a reader that sees the flag set also sees
    // the copied handle.
    next->hasHandle.store(record->hasHandle.load(std::memory_order_acquire), std::memory_order_release);
    // The exchange empties the old record in the same step, so two records do not both claim the
    // thread's index.
    next->denseIndex.store(record->denseIndex.exchange(-1, std::memory_order_acq_rel), std::memory_order_release);
    RCUStamp* stamp = record->rcuStamp.exchange(nullptr, std::memory_order_acq_rel);
    if (stamp)
    {
        if (auto setOwner = g_coreThreadStampHooks.setOwner.load(std::memory_order_acquire))
            (void)setOwner(stamp, next);
    }
    // The stamp follows the operating-system thread; one the next record got for a start that failed goes back
    // to the pool rather than being lost.
    if (RCUStamp* own = next->rcuStamp.exchange(stamp, std::memory_order_acq_rel); own && own != stamp)
    {
        if (auto release = g_coreThreadStampHooks.release.load(std::memory_order_acquire))
            release(own);
    }
    next->stackTop = record->stackTop;
    next->stackLimit = record->stackLimit;
    // Opened after the handle, index, stamp and stack bounds are in place; whoever takes the lock
    // next sees the record with its thread.
    next->stateLock.UnlockUntracked();
    ReleaseCoreThreadHandle(record);
    // The old record is left as one without a thread: no handle, no index, no stamp, no next
    // record, state RUNNING. Clearing the slot does not release the next record, because its
    // reference travels with the return value.
    record->state.store(CORETHREAD_RUNNING, std::memory_order_release);
    record->nextRecord = nullptr;
    record->stateLock.UnlockUntracked();
    LogEvent(next, 0x703);
    // The reference of the next-record slot goes to the thread procedure.
    return next;
}

// ---- the record steps of the waits.

// The waited job stored (or cleared) under the state lock; a stop request seen there cancels the job after it.
void SetWaitedJob(CoreThread* thread, JobInterfacePart* job, JobInterfacePart* checked)
{
    // RetireCoreThread sets its stop request under the same lock. So either the request is seen
    // here, or it is set after the waited job is visible. The cancellation waits until the lock is
    // free, so whatever it triggers does not run under the lock.
    thread->stateLock.LockUntracked();
    thread->waitedJob.store(job, std::memory_order_release);
    Bool cancel = checked && JobCancelledByStopRequest(thread, checked);
    thread->stateLock.UnlockUntracked();
    if (cancel)
    {
        if (CoreJobState* state = checked->state.load(std::memory_order_acquire))
            CancelCoreJob(state, false);
    }
}

// Prepares a record for a blocking wait. The stamp is marked asleep after the waited job has been
// handled, because from then on the thread no longer holds back the epoch and must not read
// RCU-protected data until LeaveSleepStep.
void EnterSleepStep(CoreThread* thread, JobInterfacePart* job)
{
    if (!thread)
        return;
    if (job)
        SetWaitedJob(thread, job, job);
    else
        thread->waitedJob.store(nullptr, std::memory_order_release);
    // Non-zero while the thread waits; LeaveSleepStep puts 0 back.
    thread->waitStartStamp.store(ReadTimestampCounter(), std::memory_order_relaxed);
    if (RCUStamp* stamp = thread->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto sleep = g_coreThreadStampHooks.sleep.load(std::memory_order_acquire))
            sleep(stamp);
    }
    LogEvent(thread, 0x701);
}

void LeaveSleepStep(CoreThread* thread, JobInterfacePart* job)
{
    if (!thread)
        return;
    // The stamp wakes first. The steps after it may cancel a job, and by then the thread has to
    // hold the epoch back again.
    if (RCUStamp* stamp = thread->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto wake = g_coreThreadStampHooks.wake.load(std::memory_order_acquire))
            wake(stamp);
    }
    thread->waitStartStamp.store(0, std::memory_order_relaxed);
    // Clears the waited job and looks once more at the job it waited for, so a stop request that
    // came during the sleep still cancels it.
    SetWaitedJob(thread, nullptr, job);
    LogEvent(thread, 0x702);
}

// Consumes the reference the caller passes in, also when the wake is the last thing that needed
// the record.
void WakeThreadStep(CoreThread* thread)
{
    if (!thread)
        return;
    WakeCoreThread(thread);
    ReleaseCoreThreadRef(&thread);
}

// Connects the wait code to the records through hooks. The constructor runs during static
// initialisation.
struct InstallRecordSteps
{
    InstallRecordSteps()
    {
        g_coreWaitHooks.enterSleep.store(&EnterSleepStep, std::memory_order_release);
        g_coreWaitHooks.leaveSleep.store(&LeaveSleepStep, std::memory_order_release);
        g_coreWaitHooks.wakeThread.store(&WakeThreadStep, std::memory_order_release);
        (void)ObserverLists();
    }
} g_installRecordSteps;

// ---- the main record's wake list and the epoch observer.

Bool EnterEpochGate()
{
    // The old value tells whether the gate was closed, and a refused caller takes its count back.
    // During that moment the gate is one too high, which the shutdown tolerates because it waits
    // for the exact closed value.
    if (g_epochGate.fetch_add(1, std::memory_order_acq_rel) < 0)
    {
        g_epochGate.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

void LeaveEpochGate()
{
    g_epochGate.fetch_sub(1, std::memory_order_acq_rel);
}

// The count is held for the whole hook call, so BindMainThreadForShutdown cannot get past the gate
// while the hook is still running. An unbound main thread or a closed gate makes this a no-op.
void TriggerThroughGate(CoreThread* record, void* argument)
{
    if (!g_mainThreadBound.load(std::memory_order_acquire) || !EnterEpochGate())
        return;
    g_runLoopHooks.triggerMainThreadQueue.load(std::memory_order_acquire)(record, argument);
    LeaveEpochGate();
}

void MainWakeCallback(void* data)
{
    TriggerThroughGate(static_cast<CoreThread*>(data), nullptr);
}

// A flag, not a counter: several triggers before the next TakeMainThreadTrigger lead to one run of
// the queue, which executes until no job is left.
constinit std::atomic<Bool> g_mainTriggerPending{false};

CoreConditionVariable& MainTriggerCondition()
{
    static CoreConditionVariable condition;
    return condition;
}

CoreThread* MakeDummyRecord(CoreJobQueue* defaultQueue)
{
    // A dummy record has no own job, handle or stamp. Its current job stays the no-job marker from
    // InitCoreThread.
    void* memory = nullptr;
    CoreThread* record = AllocRecordMemory(&memory);
    if (!record)
        return nullptr;
    InitCoreThread(record, GetAlienCoreQueue(), defaultQueue, 0, CORETHREAD_ALIEN, 0, 0, false);
    record->memory = memory;
    SetReferenceCountWord(record, REFERENCE_ONE);
    // Disabled slots make every serialized call of a thread without a record synchronous.
    for (LockRequestSlot& slot : record->lockRequests)
        slot.request.link.store(LockRequestSlot::DISABLED, std::memory_order_relaxed);
    if (LoggingCoreJobs())
        record->context.profiling.fetch_sub(1, std::memory_order_relaxed);
    return record;
}

} // namespace

// ---- references.

CoreThread* AllocRecordMemory(void** memory)
{
    // The extra 128 bytes cover the largest shift made below, which is 79 bytes.
    void* raw = HookAlloc(Int(sizeof(CoreThread)) + 128, false, nullptr);
    *memory = raw;
    if (!raw)
        return nullptr;
    // Rounds up to 64 after leaving at least 16 bytes for the count word. A block at 0x1000 gives
    // 0x1040, one at 0x1030 also gives 0x1040 with exactly 16 bytes in front, and one at 0x1031
    // gives 0x1080. No record is constructed yet; InitCoreThread does that.
    UIntPtr at = (UIntPtr(raw) + 16 + 63) & ~UIntPtr(63);
    return reinterpret_cast<CoreThread*>(at);
}

void CoreThreadReferences::Release(CoreThread* record)
{
    // Whoever drops the last reference destroys the record on its own thread, which need not be
    // the thread the record belonged to.
    if (!ReleaseReference(record))
        return;
    DestroyCoreThread(record);
    FreeRecordMemory(record);
}

void ReleaseCoreThreadRef(CoreThread** slot)
{
    // The slot is emptied before the release, so the destruction cannot reach the record through
    // it, and a second call on the same slot does nothing.
    if (CoreThread* record = std::exchange(*slot, nullptr))
        CoreThreadReferences::Release(record);
}

void ReleaseCoreThreadRefs(CoreThread** slots, Int count)
{
    for (Int i = count - 1; i >= 0; --i)
        ReleaseCoreThreadRef(&slots[i]);
}

// For a slot that holds nothing yet: the former content is overwritten without being released.
// SetCoreThreadRef is the one for a slot in use.
void PrivateAcquireStrongRef(CoreThread** slot, CoreThread* record)
{
    *slot = record;
    if (record)
        AddReference(record);
}

void SetCoreThreadRef(CoreThread** slot, CoreThread* record)
{
    if (*slot == record)
        return;
    // The new record is counted before the old one is dropped, because destroying the old one
    // releases its next record, which could be the new one.
    if (record)
        AddReference(record);
    CoreThread* old = std::exchange(*slot, record);
    ReleaseCoreThreadRef(&old);
}

void MoveCoreThreadRef(CoreThread** target, CoreThread** source)
{
    if (target == source)
        return;
    // The count of the moved record does not change. If two different slots held the same record,
    // the target keeps it and the other reference is released.
    CoreThread* old = std::exchange(*target, std::exchange(*source, nullptr));
    ReleaseCoreThreadRef(&old);
}

// ---- records.

void InitCoreThread(CoreThread* record, CoreJobQueue* queue, CoreJobQueue* defaultQueue, Int16 workerIndex, UChar kind,
                    Int16 priority, UChar efficiencyCore, Bool noFastStart)
{
    // Constructs in raw memory, so the count word and the memory pointer are not ready yet. The
    // caller sets both afterwards; FreeRecordMemory needs the pointer.
    new (record) CoreThread();
    record->queue = queue;
    record->defaultQueue = defaultQueue;
    record->workerIndex = workerIndex;
    record->kind = kind;
    record->priority = priority;
    record->efficiencyCore = efficiencyCore;
    // Fast start takes both the caller's consent and the global setting.
    record->fastStart.store(!noFastStart && g_useFastQueueStart ? 1 : 0, std::memory_order_relaxed);
    record->nonWorker.store(kind == CORETHREAD_WORKER ? 0 : 1, std::memory_order_relaxed);
    // DBL_MAX stands for a wait without a time limit.
    record->waitTimeout = DBL_MAX;
    record->currentJob.store(GetNoJobMarker(), std::memory_order_relaxed);
}

// Makes a record for an existing thread and answers it with one reference for the caller, or null.
// For the calling thread it also becomes the current record. For another thread it is filed under
// threadId, and that thread adopts it when it first needs a record; threadId is not used
// otherwise.
CoreThread* CreateCoreThread(CoreJobQueue* queue, CoreJobQueue* defaultQueue, const CoreThreadHandle* handle,
                             pid_t threadId, UInt64 stackTop, Int stackSize, UChar kind, Bool forCallingThread)
{
    AllocatorBase* allocator = CallingThreadAllocator();
    if (kind == CORETHREAD_ALIEN)
    {
        // The key is needed before a record exists, because its destructor takes the record down
        // at the thread's end.
        if (!EnsureAlienKey())
            return nullptr;
        if (forCallingThread && g_threadIdMapCount > 0)
        {
            Bool found = false;
            if (CoreThread* made = TakeFromThreadIdMap(gettid(), &found))
            {
                // An adopted record keeps the handle and stack bounds it was made with; the
                // arguments of this call are not applied. What its maker could not know, the
                // allocator and the thread binding, is filled in here.
                made->allocator.store(allocator, std::memory_order_release);
                t_currentCoreThread = made;
                (void)pthread_setspecific(g_alienKey, made);
                return made;
            }
        }
    }
    JobInterfacePart* ownJob = MakeOwnJob();
    if (!ownJob)
        return nullptr;
    void* memory = nullptr;
    CoreThread* record = AllocRecordMemory(&memory);
    if (!record)
    {
        ReleaseJobPart(ownJob);
        return nullptr;
    }
    InitCoreThread(record, queue, defaultQueue, 0, kind, 0, 0, false);
    record->memory = memory;
    SetReferenceCountWord(record, REFERENCE_ONE);
    record->ownJob = ownJob;
    // Replaces the marker from InitCoreThread, so code that asks for the current job outside a
    // queued job finds the thread's own job with a state.
    record->currentJob.store(ownJob, std::memory_order_relaxed);
    if (handle)
    {
        record->handle = *handle;
        record->hasHandle.store(true, std::memory_order_release);
    }
    record->nonWorker.store(1, std::memory_order_relaxed);
    record->stackTop = stackTop;
    // The stack grows downwards, so the limit is the top less the size.
    record->stackLimit = stackTop - UInt64(stackSize);
    // Index 0 belongs to the main record. Others start at -1, without an index, until the thread
    // list assigns one.
    record->denseIndex.store(kind == CORETHREAD_MAIN ? 0 : -1, std::memory_order_relaxed);
    if (forCallingThread)
    {
        record->allocator.store(allocator, std::memory_order_release);
        t_currentCoreThread = record;
        if (kind == CORETHREAD_ALIEN)
            (void)pthread_setspecific(g_alienKey, record);
    }
    else
        PutIntoThreadIdMap(threadId, record);
    return record;
}

CoreThread* CreateCoreThreadForCurrentThread()
{
    CoreThreadHandle handle;
    handle.thread.store(pthread_self(), std::memory_order_relaxed);
    handle.tid.store(gettid(), std::memory_order_relaxed);
    // Estimates the stack top by rounding the current stack pointer up to 1024 bytes: an address
    // ending in 0x1234 becomes one ending in 0x1400. The limit is derived from it with the layer's
    // standard stack size.
    UInt64 top = (PrivateGetStackPointer() + 1023) & ~UInt64(1023);
    CoreThread* record = CreateCoreThread(GetAlienCoreQueue(), GetDefaultCoreQueue(), &handle,
                                          handle.tid.load(std::memory_order_relaxed), top, CORETHREAD_STACK_SIZE,
                                          CORETHREAD_ALIEN, true);
    // The dummy is returned but not made current, so the next request tries again to make a real
    // record.
    if (!record)
        return g_dummyRecords[0].load(std::memory_order_acquire);
    // The record joins the list before it gets its index from it. An index of -1 can be seen in
    // between.
    ThreadList::Add(record);
    ThreadList::AssignIndex(record);
    return record;
}

CoreThread* PeekCurrentCoreThread()
{
    // Makes nothing, so a thread without a record gets null. Code that must not allocate or
    // register a thread uses this instead of GetCurrentCoreThread.
    return t_currentCoreThread;
}

CoreThread* GetCurrentCoreThread()
{
    // The usual path is one thread-local read. A thread that is new to the layer gets an alien
    // record on its first call here, and one whose alien record has ended gets the dummy.
    if (CoreThread* record = t_currentCoreThread)
        return record;
    if (t_alienRecordEnded) [[unlikely]]
        return g_dummyRecords[0].load(std::memory_order_acquire);
    return CreateCoreThreadForCurrentThread();
}

void SetCurrentCoreThread(CoreThread* record)
{
    t_currentCoreThread = record;
}

CoreThread* GetMainCoreThread()
{
    return g_mainRecord.load(std::memory_order_acquire);
}

CoreThread* GetDummyCoreThread(Int which)
{
    return which == 0 || which == 1 ? g_dummyRecords[which].load(std::memory_order_acquire) : nullptr;
}

void ClearRecentErrors(RecentErrors& ring)
{
    // The errors are moved out under the lock and released when this array goes out of scope,
    // after the unlock. Releasing them may run other code, which must not find the ring locked.
    Error taken[RecentErrors::SLOTS];
    ring.lock.Lock();
    for (Int i = 0; i < RecentErrors::SLOTS; ++i)
        taken[i] = std::move(ring.entries[i]);
    ring.count = 0;
    ring.counter = 0;
    ring.lock.Unlock();
}

void CoreThreadJobCleanUp(CoreThread* record)
{
    ClearRecentErrors(record->recentErrors);
    record->debugErrorKey = nullptr;
    // Moved into a local so that the record's field is already empty while the old error is being
    // released.
    Error previous = std::move(record->debugError);
}

// Runs when the last reference is gone, before the memory is freed. What the record owns is given
// up here: list entry, stamp, queued requests, errors, bound job, next record, inbox, wake counter
// and own job.
void DestroyCoreThread(CoreThread* record)
{
    record->parkedState.store(0, std::memory_order_release);
    Int64 index = -1;
    // FreeMainCoreThread empties g_mainRecord before dropping the main record, so the main record
    // is not exempt then; that is why its handle is released beforehand. Dummy 0 is still in its
    // slot when it is destroyed and is skipped.
    if (record != g_mainRecord.load(std::memory_order_acquire) &&
        record != g_dummyRecords[0].load(std::memory_order_acquire))
    {
        // Alien records keep the handle of a thread we did not start (closing it does nothing).
        if (record->hasHandle.load(std::memory_order_acquire) && record->kind != CORETHREAD_ALIEN)
            StopLine("The thread handle must have been set to nullptr at the end of CoreThread::operator ()", __LINE__);
        // The exchange yields -1 when the index was already given back, as AlienThreadEnded does.
        index = record->denseIndex.exchange(-1, std::memory_order_acq_rel);
    }
    (void)ThreadList::Remove(record, index);
    CoreConditionVariable& wake = record->wakeCounter;
    wake.done.store(wake.count.load(std::memory_order_acquire), std::memory_order_release);
    // The stamp goes back to its pool, not freed, because observers the thread queued on it may
    // still be waiting for their epoch.
    if (RCUStamp* stamp = record->rcuStamp.exchange(nullptr, std::memory_order_acq_rel))
    {
        if (auto release = g_coreThreadStampHooks.release.load(std::memory_order_acquire))
            release(stamp);
    }
    // The record's queued requests live in it: they must have run before it goes.
    WaitForLockRequestSlots(record->lockRequests);
    CoreThreadJobCleanUp(record);
    record->crashReportProperties.Reset();
    if (void* bound = record->boundJob.exchange(nullptr, std::memory_order_acq_rel))
        g_jobHooks.release.load(std::memory_order_acquire)(bound);
    // May destroy the next record in turn, if this slot held its last reference.
    ReleaseCoreThreadRef(&record->nextRecord);
    // Jobs left in the inbox of a record nobody runs end unrun.
    JobInterfacePart* job = nullptr;
    while (record->context.inbox.Pop(&job))
        JobStepFinishUnrun(job);
    wake.Free();
    ReleaseJobPart(std::exchange(record->ownJob, nullptr));
}

// ---- the life of a record.

Bool WakeCoreThread(CoreThread* record)
{
    if (!record)
        return false;
    // Counted, so a wake that arrives before the thread waits is not lost.
    record->wakeCounter.Set();
    return true;
}

// True tells the caller that the record is in the pool or that the layer is stopping; false that
// its thread has to end. The pool is tried up to 64 times with 64 pauses after a failure, so at
// most 4096 pauses.
Bool ReturnToIdlePool(CoreThread* record)
{
    // A pool that cannot grow must not keep the thread spinning: after a bounded retry the thread ends.
    constexpr Int ATTEMPTS = 64;
    if (IsStoppingCoreThreads())
        return true;
    // Outside a start and free of the layer nobody would end a pooled thread: it ends now, rather than wait in
    // the pool until the process exits under it.
    for (Int attempt = 0; attempt < ATTEMPTS && AreCoreThreadsRunning() && !AreIdlePoolsClosed(); ++attempt)
    {
        if (IdlePool::Push(record))
            return true;
        for (Int i = 0; i < 64; ++i)
            PosixCpuPause();
    }
    record->stateLock.LockUntracked();
    // Only a RUNNING record is told to end. HandOverToPooledThread changes the state under the
    // same lock, and a hand-over it has already placed must stay, or the record handed over would
    // not get its thread.
    if (record->state.load(std::memory_order_acquire) == CORETHREAD_RUNNING)
        record->state.store(CORETHREAD_TERMINATE, std::memory_order_release);
    record->stateLock.UnlockUntracked();
    return false;
}

// Runs one record on the calling thread until its state says otherwise. The answer is the record
// to go on with: the next one after a hand-over, the same one when work arrived meanwhile, or null
// when the thread has to end.
CoreThread* RunCoreThreadRecord(CoreThread* record)
{
    t_currentCoreThread = record;
    record->allocator.store(CallingThreadAllocator(), std::memory_order_release);
    if (record->kind != CORETHREAD_STANDALONE)
        (void)SetCoreThreadName(record, nullptr);
    else
    {
        // A standalone record takes its first job before the naming, so that the thread can be
        // named after it.
        JobInterfacePart* job = nullptr;
        if (record->context.inbox.Pop(&job))
        {
            LogContextEvent(&record->context, 0x2FF, job);
            (void)SetCoreThreadName(record, job);
            RunCoreJob(record, job, record->context.profiling.load(std::memory_order_relaxed) != 0);
        }
    }
    // A record told to switch once idle goes on with the jobs it holds (unless it starts fast or is stopped).
    auto keepRunning = [record]
    {
        // Read afresh before each step, without the lock; the decision that counts is made again
        // under the lock after the loop.
        Int32 state = record->state.load(std::memory_order_acquire);
        if (state == CORETHREAD_RUNNING)
            return true;
        return state == CORETHREAD_SWITCH_WHEN_IDLE && record->fastStart.load(std::memory_order_acquire) == 0 &&
               record->stopRequest.load(std::memory_order_acquire) == CORETHREAD_STOP_NONE &&
               record->context.PendingJobs() > 0;
    };
    while (keepRunning())
        (void)RunStep(record, 0);
    CoreThreadJobCleanUp(record);
    // A record that will not run again runs what a drain keeps now, while it holds no lock.
    if (record->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE ||
        record->state.load(std::memory_order_acquire) == CORETHREAD_TERMINATE)
        DrainCoreThread(record, false);
    // The state is read once more under the lock, because a retirement or hand-over may have
    // changed it since the loop ended.
    record->stateLock.LockUntracked();
    Int32 state = record->state.load(std::memory_order_acquire);
    switch (state)
    {
    case CORETHREAD_HAND_OVER:
        return HandOver(record);
    case CORETHREAD_SWITCH_WHEN_IDLE:
        if (record->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE)
        {
            // The variant that does not run jobs, because both state locks are held here. Jobs
            // that must not be cancelled go back into the inbox.
            DrainCoreThreadKeeping(record, false);
            return HandOver(record);
        }
        if (record->context.PendingJobs() > 0 && record->fastStart.load(std::memory_order_acquire) == 0)
        {
            // Work arrived meanwhile: the thread stays with this record.
            CoreThread* next = record->nextRecord;
            // RetireCoreThread left this lock held for a hand-over that is now called off, so it
            // has to be opened here before the prepared record is released.
            next->stateLock.UnlockUntracked();
            record->state.store(CORETHREAD_RUNNING, std::memory_order_release);
            record->nextRecord = nullptr;
            record->stateLock.UnlockUntracked();
            LogEvent(record, 0x704);
            ReleaseCoreThreadRef(&next);
            return record;
        }
        return HandOver(record);
    case CORETHREAD_TERMINATE:
        break;
    default:
        // A state with no way out of the loop is reported, and the thread then ends as it does for
        // TERMINATE.
        StopLine("Safety check: Thread should not terminate", __LINE__);
        break;
    }
    // Given up under the lock, so HandOverToPooledThread, which tests the handle under the same
    // lock, cannot hand a record to a thread that is leaving. The drain comes after the unlock
    // because it may run jobs.
    ReleaseCoreThreadHandle(record);
    record->stateLock.UnlockUntracked();
    DrainCoreThread(record, false);
    return nullptr;
}

// Asks the thread of a record to leave it, from any thread. A replacement record is prepared
// first, outside the lock, since that allocates. The answer is false when the record is already
// being handed over or terminated; a record without a thread, or one already switching, is
// accepted unchanged.
Bool RetireCoreThread(CoreThread* record, Bool stopBoundJob, Bool collectGarbage)
{
    CoreThread* fresh = ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0,
                                                 CORETHREAD_STANDALONE, record->priority, record->efficiencyCore);
    if (collectGarbage)
    {
        UInt64 epoch = CurrentEpoch();
        (void)CollectThreadGarbage(record->allocator.load(std::memory_order_acquire), 2, epoch);
        record->seenEpoch.store(epoch, std::memory_order_release);
        if (RCUStamp* stamp = record->rcuStamp.load(std::memory_order_acquire))
        {
            if (auto update = g_coreThreadStampHooks.update.load(std::memory_order_acquire))
                update(stamp);
        }
    }
    record->stateLock.LockUntracked();
    void* bound = nullptr;
    if (stopBoundJob)
    {
        // Set under the lock together with the look at the bound job. The job gets a reference
        // here, so it survives the unlock even if the record lets go of it.
        record->stopRequest.store(CORETHREAD_STOP_DROP_BOUND_JOB, std::memory_order_release);
        bound = record->boundJob.load(std::memory_order_acquire);
        if (bound)
            g_jobHooks.add.load(std::memory_order_acquire)(bound);
    }
    Bool accepted = true;
    Bool used = false;
    Bool changed = false;
    if (record->hasHandle.load(std::memory_order_acquire))
    {
        Int32 state = record->state.load(std::memory_order_acquire);
        if (state == CORETHREAD_RUNNING)
        {
            if (fresh)
            {
                // This lock stays held past the end of the function. HandOver or
                // RunCoreThreadRecord opens it, so nobody who takes it meets the new record before
                // it has a thread.
                fresh->stateLock.LockUntracked();
                record->nextRecord = fresh;
                record->state.store(CORETHREAD_SWITCH_WHEN_IDLE, std::memory_order_release);
                used = true;
            }
            else
                record->state.store(CORETHREAD_TERMINATE, std::memory_order_release);
            changed = true;
        }
        else if (state != CORETHREAD_SWITCH_WHEN_IDLE)
            accepted = false;
    }
    record->stateLock.UnlockUntracked();
    if (bound)
    {
        CoreJobState* state = JobInterfacePart::FromBlock(bound)->state.load(std::memory_order_acquire);
        if (state)
        {
            // Moves a job that has not started from 0 to -2. If its run state is anything else,
            // the exchange fails and the job is left alone.
            signed char idle = 0;
            (void)state->runState.compare_exchange_strong(idle, -2, std::memory_order_acq_rel);
        }
        g_jobHooks.release.load(std::memory_order_acquire)(bound);
    }
    // A sleeping thread would not notice the new state or the stop request by itself.
    if (bound || changed)
        WakeCoreThread(record);
    // Either the next-record slot owns the replacement or it is released here. It stays unused
    // when the record had no thread, or when its state was no longer RUNNING.
    if (!used)
        ReleaseCoreThreadRef(&fresh);
    return accepted;
}

// Gives an idle pooled thread a record to run. False means the pooled thread is gone or already
// taken, and the caller keeps the record as it was. The state lock of the record has to be held
// when the pooled thread switches, because HandOver opens it.
Bool HandOverToPooledThread(CoreThread* pooled, CoreThread* record, Bool wake)
{
    pooled->stateLock.LockUntracked();
    if (!pooled->hasHandle.load(std::memory_order_acquire) ||
        pooled->state.load(std::memory_order_acquire) != CORETHREAD_RUNNING)
    {
        pooled->stateLock.UnlockUntracked();
        return false;
    }
    if (RCUStamp* stamp = record->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto check = g_coreThreadStampHooks.checkAsleep.load(std::memory_order_acquire))
            check(stamp);
    }
    // This reference belongs to the next-record slot and later goes to the thread procedure
    // through HandOver.
    AddReference(record);
    pooled->nextRecord = record;
    // Stored after the next record, so a thread that reads this state without the lock and goes to
    // hand over finds the slot filled.
    pooled->state.store(CORETHREAD_HAND_OVER, std::memory_order_release);
    pooled->stateLock.UnlockUntracked();
    if (wake)
        WakeCoreThread(pooled);
    return true;
}

// Trims the heap of one thread or, for an allocator without a thread id, the main or shared heap.
// Mode 1 gives the thread's allocator up, mode 2 releases a part, modes 3 and 4 release in full.
// False is answered only while the memory layer is not initialised.
Bool CollectThreadGarbage(AllocatorBase* allocator, Int mode, UInt64 epoch)
{
    if (!IsMemoryInitialized())
        return false;
    if (detail::ReadFlag(g_inCrashhandler))
    {
        // The crashed code may hold the memory layer's lock or have damaged the heap: no merge, no walk.
        if (!IsMemoryCrashMode())
            PrivateUseSystemAllocatorKeepingHeap();
        return true;
    }
    if (mode < 1 || mode > 4)
    {
        // An unknown mode is reported and treated as 3, the full release that keeps the allocator.
        StopLine("wrong garbage mode", __LINE__);
        mode = 3;
    }
    if (!allocator)
        allocator = CallingThreadAllocator();
    if (allocator->GetThreadId() != 0)
    {
        if (mode == 1)
            ReleaseThreadAllocator(allocator);
        else
            (void)allocator->ReleaseUnused(mode != 2);
        return true;
    }
    // The main and shared heaps are trimmed once per epoch. Among threads that arrive with the
    // same new epoch, one wins the exchange and the others return at once.
    UInt64 last = g_lastGarbageEpoch.load(std::memory_order_acquire);
    if (last == epoch || !g_lastGarbageEpoch.compare_exchange_strong(last, epoch, std::memory_order_acq_rel))
        return true;
    Bool collectAll = mode != 2;
    AllocatorBase* main = GetMainAllocator();
    // A main allocator with a thread id belongs to a thread and is not trimmed from here; the
    // shared one is taken instead, unless that is the system allocator.
    if (main->GetThreadId() != 0)
    {
        AllocatorBase* shared = GetSharedAllocator();
        if (shared != GetSystemAllocator())
            (void)shared->ReleaseUnused(collectAll);
    }
    else
        (void)main->ReleaseUnused(collectAll);
    return true;
}

// Wakes the main thread's queue at most about once per epoch, on behalf of threads that are not
// running as workers. The main record counts as a worker while ExecuteMainThreadJobs runs, so it
// does not trigger itself then.
void PrivateCallEpochObserver(CoreThread* record, void* argument)
{
    if (!record || record->nonWorker.load(std::memory_order_acquire) != 1)
        return;
    UInt64 epoch = CurrentEpoch();
    if (g_lastObservedEpoch.load(std::memory_order_acquire) == epoch)
        return;
    TriggerThroughGate(record, argument);
    // Recorded even when the gate refused the trigger; the next attempt comes with the next epoch.
    g_lastObservedEpoch.store(epoch, std::memory_order_release);
}

void SetMainThreadBound(Bool bound)
{
    g_mainThreadBound.store(bound ? 1 : 0, std::memory_order_release);
}

Bool IsMainThreadBound()
{
    return g_mainThreadBound.load(std::memory_order_acquire) != 0;
}

// ---- the main record.

Bool CreateMainCoreThread(CoreJobQueue* mainQueue, CoreJobQueue* defaultQueue, const CoreThreadHandle* handle)
{
    // Without the markers and the placeholder records the layer cannot run: the caller frees what was made.
    if (!MakeDummyJobs())
        return false;
    // The main thread binds at its first execution of the main thread queue.
    g_mainBindingState.store(0, std::memory_order_release);
    // Reopens the gate, which a previous shutdown leaves at the closed value.
    g_epochGate.store(0, std::memory_order_release);
    // The epoch at the start counts as handled, so the first trigger comes with the next one.
    g_lastObservedEpoch.store(CurrentEpoch(), std::memory_order_release);
    UInt64 top = (PrivateGetStackPointer() + 1023) & ~UInt64(1023);
    CoreThread* main =
        CreateCoreThread(mainQueue, defaultQueue, handle, 0, top, CORETHREAD_STACK_SIZE, CORETHREAD_MAIN, true);
    if (main)
    {
        ObserverList& wake = ObserverLists().mainWake;
        wake.lock.Lock();
        wake.callback = &MainWakeCallback;
        wake.callbackData = main;
        wake.lock.Unlock();
        // The list is attached after its callback and data are set. From here on, setting the main
        // record's wake counter leads through MainWakeCallback to the run-loop trigger.
        main->wakeCounter.observerList.store(&wake, std::memory_order_release);
        main->fastStart.store(0, std::memory_order_relaxed);
        main->nonWorker.store(1, std::memory_order_relaxed);
        // Index 0 is the main record's and is never handed out by the thread list.
        ReserveRWLockThreadIndex(0);
        if (auto acquire = g_coreThreadStampHooks.acquire.load(std::memory_order_acquire))
        {
            // The hook may answer null, and the record then runs without a stamp. A stamp that was
            // obtained starts asleep, so the update below makes it a running one.
            main->rcuStamp.store(acquire(main), std::memory_order_release);
            if (RCUStamp* stamp = main->rcuStamp.load(std::memory_order_acquire))
            {
                if (auto update = g_coreThreadStampHooks.update.load(std::memory_order_acquire))
                    update(stamp);
            }
        }
        g_mainRecord.store(main, std::memory_order_release);
    }
    else
        StopLine("The main thread record could not be made", __LINE__);
    Bool placeholders = true;
    // Tried even when the main record failed; the answer covers both, and the caller frees
    // whatever was made.
    for (Int i = 0; i < 2; ++i)
    {
        CoreThread* dummy = MakeDummyRecord(defaultQueue);
        if (!dummy)
        {
            StopLine("The placeholder thread records could not be made", __LINE__);
            placeholders = false;
        }
        g_dummyRecords[i].store(dummy, std::memory_order_release);
    }
    return main != nullptr && placeholders;
}

// Makes the calling thread the main one for the shutdown, whichever thread that is, then closes
// the epoch gate and waits until no trigger is under way. The hooks and the main record may be
// taken down after that.
void BindMainThreadForShutdown()
{
    CoreThread* main = g_mainRecord.load(std::memory_order_acquire);
    if (!main)
        return;
    if (t_currentCoreThread != main)
    {
        main->handle.thread.store(pthread_self(), std::memory_order_release);
        main->handle.tid.store(gettid(), std::memory_order_release);
        main->hasHandle.store(true, std::memory_order_release);
        (void)DuplicateMainThreadHandle();
        t_currentCoreThread = main;
    }
    // Closed once; a second shutdown finds it closed.
    Int64 gate = g_epochGate.load(std::memory_order_acquire);
    // A failed exchange reloads the gate, so callers that enter or leave meanwhile are counted.
    // With 2 callers inside, the gate becomes the closed value plus 2. A gate that is already
    // negative ends the loop, which keeps the constant from being added twice.
    while (gate >= 0 && !g_epochGate.compare_exchange_weak(gate, gate + EPOCH_GATE_CLOSED, std::memory_order_acq_rel))
    {
    }
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &g_epochGate};
    // Equality is needed, not just a negative value: the gate reaches exactly the closed value
    // when the last caller has left.
    while (g_epochGate.load(std::memory_order_acquire) != EPOCH_GATE_CLOSED)
        PrivateSpinBackoff(&spin);
    CoreThreadJobCleanUp(main);
    if (CoreThread* dummy = g_dummyRecords[0].load(std::memory_order_acquire))
        CoreThreadJobCleanUp(dummy);
    if (JobInterfacePart* own = main->ownJob)
    {
        if (CoreJobState* state = own->state.load(std::memory_order_acquire))
        {
            // Here the list is taken out and freed for good, unlike in ExecuteMainThreadJobs,
            // which destroys its content and keeps using it.
            if (ObserverList* list = state->cancelledObservers.exchange(nullptr, std::memory_order_acq_rel))
            {
                list->Destroy();
                list->~ObserverList();
                HookFree(list);
            }
        }
    }
    g_mainThreadBound.store(0, std::memory_order_release);
}

// Undoes CreateMainCoreThread. The waiting map goes first and the dummy jobs last, because the
// main record is still given the no-job marker, which is one of them.
void FreeMainCoreThread()
{
    FreeThreadIdMap();
    for (Int i = 1; i >= 0; --i)
    {
        CoreThread* dummy = g_dummyRecords[i].load(std::memory_order_acquire);
        if (t_currentCoreThread == dummy)
            t_currentCoreThread = nullptr;
        // The global slot is emptied after this release, so DestroyCoreThread can still recognise
        // dummy 0 by it.
        ReleaseCoreThreadRef(&dummy);
        g_dummyRecords[i].store(nullptr, std::memory_order_release);
    }
    ObserverLists().ended.NotifyAll();
    CoreThread* main = g_mainRecord.load(std::memory_order_acquire);
    if (main)
    {
        JobInterfacePart* job = main->currentJob.load(std::memory_order_acquire);
        CoreJobState* state = job ? job->state.load(std::memory_order_acquire) : nullptr;
        if (!state)
            StopLine("Illegal state of main thread: It must have a job state.", __LINE__);
        else if (job == main->ownJob)
            state->finished.Set();
        // The record goes whatever its job was: keeping it would only leak it.
        main->currentJob.store(GetNoJobMarker(), std::memory_order_release);
        ObserverList& wake = ObserverLists().mainWake;
        // The wake counter is detached before the callback is cleared, so a late wake does not
        // reach the record through the list.
        main->wakeCounter.observerList.store(nullptr, std::memory_order_release);
        wake.lock.Lock();
        wake.callback = nullptr;
        wake.callbackData = nullptr;
        wake.lock.Unlock();
        if (t_currentCoreThread == main)
            t_currentCoreThread = nullptr;
        ReleaseCoreThreadHandle(main);
        g_mainRecord.store(nullptr, std::memory_order_release);
        ThreadList::Unlink(main);
        // Drops the creation reference. Somebody who still holds another one keeps the memory
        // alive, but no longer finds the record through GetMainCoreThread.
        ReleaseCoreThreadRef(&main);
    }
    FreeDummyJobs();
}

// ---- jobs.

void* WrapFunctionAsJob(WrappedJobFunction function, void* data, Bool dataIsCoreThread)
{
    auto* job = static_cast<WrappedJob*>(HookAlloc(Int(sizeof(WrappedJob)), true, nullptr));
    if (!job)
        return nullptr;
    job->destructionTable = nullptr;
    job->table = JobInterface{dataIsCoreThread ? &WrappedDestructReleasingThread : &WrappedDestruct, &WrappedInvoke,
                              &WrappedGetInfo, nullptr};
    job->part.jumpTable = &job->table;
    new (&job->part.state) std::atomic<CoreJobState*>(nullptr);
    job->function = function;
    job->data = data;
    if (dataIsCoreThread && data)
        AddReference(data);
    SetReferenceCountWord(job, REFERENCE_ONE);
    return job;
}

ObserverList* GetThreadStartedObservers()
{
    return &ObserverLists().started;
}
ObserverList* GetThreadEndedObservers()
{
    return &ObserverLists().ended;
}
ObserverList* GetMainThreadIdleObservers()
{
    return &ObserverLists().mainIdle;
}
ObserverList* GetMainThreadWakeObservers()
{
    return &ObserverLists().mainWake;
}

// ---- job steps shared with the worker loop and the distribution.

const void* JobStepFunctionOf(JobInterfacePart* job)
{
    // The address of the job's invoke function, used to identify what a job runs; null for a
    // missing job or table.
    return job && job->jumpTable ? reinterpret_cast<const void*>(job->jumpTable->invoke) : nullptr;
}

UInt32 JobStepOptions(JobInterfacePart* job)
{
    return GetJobOptions(job);
}

void JobStepFinishUnrun(JobInterfacePart* job)
{
    FinishUnrunJob(job);
}

Bool JobStepParkCheck(CoreThreadContext* context, JobInterfacePart* job)
{
    return ParkedJobTracker::ParkCheck(context, job);
}

Bool JobStepResumeParked(ParkedJobTracker* tracker, XpxcQueue<JobInterfacePart*, 16>* overflow,
                         const void* exclusiveResource, JobInterfacePart** job)
{
    return ParkedJobTracker::ResumeParked(tracker, overflow, exclusiveResource, job);
}

JobInterfacePart* JobStepTakeParkedFor(ParkedJobTracker* victim, ParkedJobTracker* thief)
{
    return ParkedJobTracker::TakeParkedFor(victim, thief);
}

void JobStepPark(CoreThreadContext* context, JobInterfacePart* job, Int16 workerIndex)
{
    ParkedJobTracker::Park(context, job, workerIndex);
}

Bool JobStepMustPark(CoreThread* thread, JobInterfacePart* job)
{
    return ParkedJobTracker::MustPark(&thread->context.tracker, job);
}

// ---- running jobs.

namespace
{

UInt64 CurrentEpochOf()
{
    return CurrentEpoch();
}

// Publishes the epoch the thread has now seen. A thread that stops doing this holds the safe stamp
// back for the whole process. It belongs between jobs: after it, pointers read under an earlier
// epoch may be reclaimed.
void UpdateStamp(CoreThread* record)
{
    if (RCUStamp* stamp = record->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto update = g_coreThreadStampHooks.update.load(std::memory_order_acquire))
            update(stamp);
    }
}

// Jobs a drain keeps, in order: 16 in place, then growth by half rounded up to a multiple of 16.
struct KeptJobs
{
    static constexpr Int LOCAL = 16;
    JobInterfacePart* local[LOCAL];
    JobInterfacePart** jobs = local;
    Int count = 0;
    Int capacity = LOCAL;

    KeptJobs() = default;
    // Not copyable, because the list pointer may refer to the object's own local array and the
    // destructor frees it otherwise.
    KeptJobs(const KeptJobs&) = delete;
    KeptJobs& operator=(const KeptJobs&) = delete;
    ~KeptJobs()
    {
        if (jobs != local)
            HookFree(jobs);
    }
    Bool Add(JobInterfacePart* job)
    {
        if (count == capacity)
        {
            // From 16 places, half more is 24, rounded up to 32. The old list stays valid if the
            // allocation fails, and the job is then not added.
            Int grown = GrowSmallArrayCapacity(Int32(count + 1), Int32(capacity));
            auto** moved = static_cast<JobInterfacePart**>(HookAlloc(grown * Int(sizeof(void*)), false, nullptr));
            if (!moved)
                return false;
            std::memcpy(moved, jobs, size_t(count) * sizeof(void*));
            if (jobs != local)
                HookFree(jobs);
            jobs = moved;
            capacity = grown;
        }
        jobs[count++] = job;
        return true;
    }
};

void PushBack(CoreThread* record, JobInterfacePart* job)
{
    // Does not return until the inbox has taken the job, so a job that must not be cancelled is
    // not lost when memory is short for a while.
    while (!record->context.inbox.Push(job))
        PosixCpuPause();
}

// The drain; mayRun: kept jobs of a record that will not run again are run here (the caller holds no lock).
void Drain(CoreThread* record, Bool dropAll, Bool mayRun)
{
    // Empties a record's queues. Jobs that allow it end unrun; the others are collected and, after
    // the loop, either run or put back. Putting them back during the loop would make it pop the
    // same jobs again without end.
    CoreThreadContext& context = record->context;
    CoreThread* self = PeekCurrentCoreThread();
    Bool own = self == record;
    // The record's own thread may drain itself at the same moment (its stop): only the owner keeps its event time.
    UInt64 lastEvent = own ? context.lastEventTime : 0;
    // A ring has one producer, its own thread (its pending event is unguarded): a foreign drain logs into the
    // drainer's ring, or nowhere when the drainer has no record.
    CoreThreadContext* events = own ? &context : (self ? &self->context : nullptr);
    KeptJobs kept;
    Int64 finished = 0;
    JobInterfacePart* job = nullptr;
    // A record whose thread ends, or one without a thread drained by another, would strand what it keeps.
    Bool ending = own ? (record->state.load(std::memory_order_acquire) == CORETHREAD_TERMINATE ||
                         record->stopRequest.load(std::memory_order_acquire) != CORETHREAD_STOP_NONE)
                      : !record->hasHandle.load(std::memory_order_acquire);
    Bool runKept = mayRun && ending;
    // On its own thread a record runs its kept jobs directly. A foreign drainer runs them nested
    // on its own record, with worker index -1, because it must not act as the drained one.
    auto runKeptJob = [&](JobInterfacePart* keptJob)
    {
        if (own)
            RunCoreJob(record, keptJob, context.profiling.load(std::memory_order_relaxed) != 0);
        else
            RunNestedJob(self ? self : GetCurrentCoreThread(), keptJob, -1);
    };
    for (;;)
    {
        // The owner takes from its local queue as well. A foreign drainer pops the inbox alone and
        // leaves the deque to its owner.
        if (own)
        {
            if (!CoreThreadContext::TakeLocalJob(&context, &job, 0x206))
                break;
        }
        else
        {
            if (!context.inbox.Pop(&job))
                break;
            if (events)
                LogContextEvent(events, 0x206, job);
        }
        // With dropAll even the jobs marked against automatic cancellation end unrun.
        if (dropAll || !(JobStepOptions(job) & JOB_OPTION_NO_AUTO_CANCEL))
        {
            if (events)
                LogContextEvent(events, 0x503, job);
            JobStepFinishUnrun(job);
            ++finished;
            continue;
        }
        if (!kept.Add(job))
        {
            StopLine("Drain could not keep a job", __LINE__);
            if (runKept)
            {
                // Nobody would take it back: what is kept so far runs now, then this one, and the list is
                // empty again.
                for (Int i = 0; i < kept.count; ++i)
                    runKeptJob(kept.jobs[i]);
                kept.count = 0;
                runKeptJob(job);
                continue;
            }
            // Neither kept nor lost: it goes back now and this drain takes no further job.
            PushBack(record, job);
            break;
        }
    }
    if (own)
        context.lastEventTime = lastEvent;
    for (Int i = 0; i < kept.count; ++i)
    {
        if (runKept)
        {
            runKeptJob(kept.jobs[i]);
            continue;
        }
        PushBack(record, kept.jobs[i]);
        if (self)
            LogContextEvent(&self->context, 0x102, kept.jobs[i]);
    }
    // Counts the jobs that ended unrun; kept ones are not included.
    record->drainedJobs.fetch_add(finished, std::memory_order_relaxed);
}

} // namespace

void DrainCoreThreadKeeping(CoreThread* record, Bool dropAll)
{
    // For callers that hold a state lock: jobs that must stay are put back, not run.
    Drain(record, dropAll, false);
}

// Runs one job taken from a queue and settles its reference. Afterwards the current job is the
// marker, not what it was before, so callers inside another job save and restore it, as
// DeferOrRunJob and RunMainThreadJobs do.
void RunCoreJob(CoreThread* record, JobInterfacePart* job, Bool profile)
{
    record->jobsRun.fetch_add(1, std::memory_order_relaxed);
    record->currentJob.store(job, std::memory_order_release);
    JobInterface::InvokeFn function = ClaimJobFunction(job);
    ErrorObject* result = function ? function(job->GetBlock(), nullptr) : nullptr;
    record->currentJob.store(GetNoJobMarker(), std::memory_order_release);
    // A waiter has already finished this job unrun, so what is left is the queue's reference.
    if (!function)
    {
        ReleaseQueuedJob(job);
        return;
    }
    if (profile)
    {
        // Logged before CompleteRun, which may drop the last reference to the job and with it the
        // state read here.
        CoreJobState* state = job->state.load(std::memory_order_acquire);
        LogJobRunEvent(&record->context, state ? state->group.load(std::memory_order_acquire) : nullptr, job,
                       reinterpret_cast<const void*>(function));
    }
    CompleteRun(job, result);
}

// One round of a record's loop: a job of its own first, otherwise one from its queue, then the
// upkeep. The answer tells whether a job was found, which is how RunMainThreadJobs knows when to
// stop.
Bool RunStep(CoreThread* record, Int mode)
{
    JobInterfacePart* job = nullptr;
    if (!CoreThreadContext::TakeLocalJob(&record->context, &job, 0x202))
        job = CoreThreadContext::GetNextJob(record->queue, record, mode);
    if (job)
        RunCoreJob(record, job, record->context.profiling.load(std::memory_order_relaxed) != 0);
    UInt64 epoch = CurrentEpochOf();
    // The heap is trimmed when the epoch has moved since this record last looked, not after each
    // job.
    if (epoch != record->seenEpoch.load(std::memory_order_relaxed))
    {
        (void)CollectThreadGarbage(record->allocator.load(std::memory_order_acquire), 4, epoch);
        record->seenEpoch.store(epoch, std::memory_order_release);
    }
    // Comes after the job has completed, when the step holds nothing read under the old epoch. It
    // is done without a job too, so an idle round does not hold the safe stamp back.
    UpdateStamp(record);
    return job != nullptr;
}

// Runs a job in the middle of another one, for example from a drain. The worker index and the wait
// fields are replaced for its duration and restored afterwards, so the outer job finds its record
// as it left it.
void RunNestedJob(CoreThread* record, JobInterfacePart* job, Int16 workerIndex)
{
    Int16 savedIndex = record->workerIndex;
    record->workerIndex = workerIndex;
    SavedWaitContext saved;
    ParkedJobTracker::EnterWaitContext(record, &saved, DBL_MAX, false);
    record->currentJob.store(job, std::memory_order_release);
    JobInterface::InvokeFn function = ClaimJobFunction(job);
    ErrorObject* result = function ? function(job->GetBlock(), nullptr) : nullptr;
    record->currentJob.store(GetNoJobMarker(), std::memory_order_release);
    if (function)
        CompleteRun(job, result);
    else
        ReleaseQueuedJob(job);
    // Restores the saved fields and the depth.
    ParkedJobTracker::CloseWaitContext(record, saved);
    // Recent errors are cleared only when the outermost level is reached; deeper down they may
    // still belong to the job that is interrupted.
    if (record->nestingDepth.load(std::memory_order_acquire) == 0)
        CoreThreadJobCleanUp(record);
    record->workerIndex = savedIndex;
}

void DeferOrRunJob(CoreThread* record, JobInterfacePart* job)
{
    // Below a nesting depth of 64 the job is put into the local deque. From 64 on, or when the
    // deque does not take it, it runs at once inside the current job.
    if (record->nestingDepth.load(std::memory_order_acquire) < 64 &&
        CoreThreadContext::PushLocal(&record->context.deque, job))
        return;
    JobInterfacePart* current = record->currentJob.load(std::memory_order_acquire);
    RunCoreJob(record, job, false);
    record->currentJob.store(current, std::memory_order_release);
}

void DrainCoreThread(CoreThread* record, Bool dropAll)
{
    Drain(record, dropAll, true);
}

// Called when a record has nothing to do. A worker lets others see its parked jobs before it goes
// idle; other kinds do only the heap and stamp upkeep.
void PublishIdleWork(CoreThread* record)
{
    if (record->kind == CORETHREAD_WORKER)
    {
        CoreJobQueue* queue = record->queue;
        if (queue)
            (void)CoreJobQueue::OfferParkedJobs(queue, record->workerIndex);
        // Taken before the slot is published, since others may take jobs from then on. The wake
        // comes after the publication, so the chosen thread finds something to steal.
        Int64 total = ComputeParkedTotal(&record->context);
        PublishStealSlot(record);
        if (total > 0 && queue)
            PickWakeTarget(queue);
    }
    // Inside a nested job the full release is asked for (3), at the outermost level the partial
    // one (2).
    IdleGarbageStep(record, record->nestingDepth.load(std::memory_order_acquire) != 0 ? 3 : 2);
}

void PublishStealSlot(CoreThread* record)
{
    std::atomic<UIntPtr>& slot = record->context.stealSlot;
    UIntPtr tracker = UIntPtr(&record->context.tracker);
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &slot};
    for (;;)
    {
        UIntPtr value = slot.load(std::memory_order_acquire);
        // An odd value means somebody is using the slot and has to be waited for. The tracker's
        // address is even, so the lowest bit is free for this. The weak exchange may fail without
        // cause, which the loop covers.
        if (!(value & 1) && slot.compare_exchange_weak(value, tracker, std::memory_order_acq_rel))
            return;
        PrivateSpinBackoff(&spin);
    }
}

// Withdraws what PublishStealSlot offered and answers the former value, 0 when nothing was
// published. Waiting for an even value makes sure that nobody is still working on the tracker when
// the owner goes on.
UIntPtr TakeBackPublishedWork(CoreThread* record)
{
    std::atomic<UIntPtr>& slot = record->context.stealSlot;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &slot};
    for (;;)
    {
        UIntPtr value = slot.load(std::memory_order_acquire);
        if (!(value & 1) && slot.compare_exchange_weak(value, 0, std::memory_order_acq_rel))
            return value;
        PrivateSpinBackoff(&spin);
    }
}

// Chooses a thread to wake for published work. With 4 threads and a balancer index of 7, the
// candidate is 3; if the last thread is parked, it becomes 2. If that one has a load above 2,
// thread 1 is taken instead, provided its load is below 3.
void PickWakeTarget(CoreJobQueue* queue)
{
    // A queue with one thread has no other to wake. The test also keeps the index n - 2 from
    // becoming negative.
    Int32 n = queue->threadCount;
    if (n < 2)
        return;
    Int64 candidate = queue->balancerIndex.load(std::memory_order_acquire);
    if (candidate < 0 || candidate >= n)
        candidate = n - 1;
    if (candidate == n - 1 && queue->lastThread && queue->lastThread->parkedState.load(std::memory_order_acquire) == 1)
        candidate = n - 2;
    CoreThread* chosen = queue->threads[candidate];
    if (GetCoreThreadLoad(chosen) > 2)
    {
        CoreThread* neighbour = queue->threads[candidate == 0 ? n - 1 : candidate - 1];
        if (GetCoreThreadLoad(neighbour) < 3)
            chosen = neighbour;
    }
    (void)CoreThreadStart(chosen);
}

// Mode 4 trims when the epoch has changed; the other modes trim on each call, which suits a thread
// about to go idle.
void IdleGarbageStep(CoreThread* record, Int mode)
{
    UInt64 epoch = CurrentEpochOf();
    if (mode != 4 || epoch != record->seenEpoch.load(std::memory_order_relaxed))
    {
        (void)CollectThreadGarbage(record->allocator.load(std::memory_order_acquire), mode, epoch);
        record->seenEpoch.store(epoch, std::memory_order_release);
    }
    UpdateStamp(record);
}

// Runs the main thread's jobs on the calling thread. The first caller binds the main record to its
// thread; others that arrive meanwhile wait until the binding is done and then leave, unless they
// are that thread.
void ExecuteMainThreadJobs(CoreJobQueue* queue, Float64 timeLimit)
{
    if (g_mainBindingState.load(std::memory_order_acquire) != 2)
    {
        Int32 unbound = 0;
        if (g_mainBindingState.compare_exchange_strong(unbound, 1, std::memory_order_acq_rel))
        {
            (void)BindMainThread(queue);
            g_mainBindingState.store(2, std::memory_order_release);
        }
        else
        {
            SpinWaitRecord spin{0, SPIN_FIRST_STEP, &g_mainBindingState};
            while (g_mainBindingState.load(std::memory_order_acquire) != 2)
                PrivateSpinBackoff(&spin);
        }
    }
    CoreThread* main = GetMainCoreThread();
    // Only the bound thread runs the main record: a caller that lost the binding race must not run it too.
    if (!main || PeekCurrentCoreThread() != main)
        return;
    if (main->nonWorker.load(std::memory_order_acquire) == 1)
    {
        // Marks the main record as working, which keeps PrivateCallEpochObserver quiet for it. A
        // nested call finds 0 here, takes the short path below and leaves the reset to the outer
        // call.
        main->nonWorker.store(0, std::memory_order_release);
        UpdateStamp(main);
        RunMainThreadJobs(main, timeLimit);
        UpdateStamp(main);
        main->nonWorker.store(1, std::memory_order_release);
        if (JobInterfacePart* own = main->ownJob)
        {
            CoreJobState* state = own->state.load(std::memory_order_acquire);
            if (ObserverList* list = state ? state->cancelledObservers.load(std::memory_order_acquire) : nullptr)
            {
                // Observers registered on the main thread's own job last for one run. The list's
                // content is destroyed but its memory stays, and the counter goes back to 1 so
                // that the next run can use it.
                list->Destroy();
                list->lock.Lock();
                list->callbackData = nullptr;
                list->counter.store(1, std::memory_order_release);
                list->lock.Unlock();
            }
        }
        return;
    }
    UpdateStamp(main);
    RunMainThreadJobs(main, timeLimit);
    UpdateStamp(main);
}

void RunMainThreadJobs(CoreThread* main, Float64 timeLimit)
{
    JobInterfacePart* savedCurrent = main->currentJob.load(std::memory_order_acquire);
    UInt64 savedEvent = main->context.lastEventTime;
    CoreConditionVariable& wake = main->wakeCounter;
    // Arms the wake counter for the next set: the target is one above the present count. The sum
    // is made unsigned, so a count of 2147483647 becomes -2147483648 without signed overflow.
    wake.target.store(Int32(UInt32(wake.count.load(std::memory_order_seq_cst)) + 1), std::memory_order_seq_cst);
    if (timeLimit < DBL_MAX)
    {
        // The limit is tested after a step, so at least one step runs and a long job is not
        // interrupted. With a limit of 0.01 s and steps of 4 ms, the third step ends at 12 ms and
        // the loop stops.
        Float64 start = GetHighResolutionTime();
        while (RunStep(main, 2))
        {
            // NaN and negative limits run one step, as 0 does.
            if (!(GetHighResolutionTime() - start < timeLimit))
                break;
        }
    }
    else
    {
        while (RunStep(main, 2))
        {
        }
    }
    CoreThreadJobCleanUp(main);
    // Puts back what the steps changed, because this function may have been called from inside a
    // running job.
    main->context.lastEventTime = savedEvent;
    main->currentJob.store(savedCurrent, std::memory_order_release);
}

// Cancels the jobs waiting for the main thread and sends them through the normal run, so waiters
// are released and references dropped as usual. On another thread only the inbox is emptied, since
// the deque belongs to the main thread.
CoreThread* CancelMainThreadJobs()
{
    CoreThread* main = GetMainCoreThread();
    if (!main)
        return nullptr;
    JobInterfacePart* savedCurrent = main->currentJob.load(std::memory_order_acquire);
    Bool own = PeekCurrentCoreThread() == main;
    JobInterfacePart* job = nullptr;
    for (;;)
    {
        Bool taken = own ? PopLocalBottom(&main->context.deque, &job) || main->context.inbox.Pop(&job)
                         : main->context.inbox.Pop(&job);
        if (!taken)
            break;
        CancelJobStep(job);
        RunCoreJob(main, job, false);
        CoreThreadJobCleanUp(main);
    }
    main->currentJob.store(savedCurrent, std::memory_order_release);
    return main;
}

Bool BindMainThread(CoreJobQueue* queue)
{
    CoreThread* main = GetMainCoreThread();
    if (!main)
        return true;
    CoreThread* current = PeekCurrentCoreThread();
    main->queue = queue;
    // The calling thread takes the main record over if it has no record or just an alien one. A
    // thread running another kind of record keeps it, and ExecuteMainThreadJobs then declines to
    // run jobs there.
    if (!current || (current->kind == CORETHREAD_ALIEN && current != main))
    {
        main->handle.thread.store(pthread_self(), std::memory_order_release);
        main->handle.tid.store(gettid(), std::memory_order_release);
        main->hasHandle.store(true, std::memory_order_release);
        (void)DuplicateMainThreadHandle();
        t_currentCoreThread = main;
        // The main record may have been made on another thread, so its allocator has to become the
        // one of the thread that now runs it.
        main->allocator.store(CallingThreadAllocator(), std::memory_order_release);
        UpdateMainThreadAllocator();
    }
    SetMainThreadBound(true);
    auto observable = g_runLoopHooks.observableActivationChange.load(std::memory_order_acquire);
    if (ObservableRef activation = observable ? observable() : ObservableRef())
    {
        // Any error of the registration is dropped: the memory layer then keeps its activation state.
        Result<Int> connected = activation.ConnectTyped<Bool>(
            [](const Bool& active) -> Result<void>
            {
                MemorySetApplicationActive(active);
                return OK;
            });
        (void)connected;
    }
    return true;
}

void LogJobRunEvent(CoreThreadContext* context, const void* group, JobInterfacePart* job, const void* function)
{
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = 0x503;
    // The time since the record's last event is split over two fields, 48 bits in total:
    // 0x100000005 ticks are stored as 1 in the 16-bit field and 5 in the 32-bit one.
    UInt64 elapsed = event._time - context->lastEventTime;
    event._parameter16 = UInt16(elapsed >> 32);
    event._parameter32 = UInt32(elapsed);
    event._parameterPtr = UInt64(UIntPtr(group));
    event._job = UInt64(UIntPtr(job));
    event._code = UInt64(UIntPtr(function));
    (void)context->ring.Push(event);
}

Int32 GetMainThreadBindingState()
{
    return g_mainBindingState.load(std::memory_order_acquire);
}

void PrivateSetMainThreadBindingState(Int32 state)
{
    g_mainBindingState.store(state, std::memory_order_release);
}

void RunLoopDefaults::TriggerMainThreadQueue(CoreThread*, void*)
{
    // The flag is set before the condition, so a loop woken by the condition finds the flag.
    g_mainTriggerPending.store(true, std::memory_order_release);
    MainTriggerCondition().Set();
}

Bool RunLoopDefaults::TakeMainThreadTrigger()
{
    // Reading and clearing are one step, so a trigger is consumed by a single caller and one that
    // arrives later is kept for the next.
    return g_mainTriggerPending.exchange(false, std::memory_order_acq_rel);
}

CoreConditionVariable& RunLoopDefaults::GetMainThreadTriggerCondition()
{
    return MainTriggerCondition();
}

namespace
{
thread_local InvokeCondition t_invokeCondition;
} // namespace

InvokeCondition SetInvokeCondition(InvokeCondition condition)
{
    // Answers the former condition, so a nested caller can put it back. Conditions are kept per
    // thread.
    return std::exchange(t_invokeCondition, condition);
}

Bool InvokeConditionHolds()
{
    const InvokeCondition& condition = t_invokeCondition;
    // Without a condition the answer is false, so Invoke then ends by its time alone.
    return condition.holds && condition.holds(condition.data);
}

// Serves main-thread triggers until the thread's condition holds or the time is up. Jobs are run
// before either test, so with 0 seconds a pending trigger is still served once.
void RunLoopDefaults::Invoke(Float64 seconds)
{
    CoreConditionVariable& condition = MainTriggerCondition();
    CoreThread* self = GetCurrentCoreThread();
    Float64 start = GetHighResolutionTime();
    for (;;)
    {
        // Re-armed before the flag is read: a trigger after the read wakes the wait below.
        Int32 count = condition.count.load(std::memory_order_seq_cst);
        condition.target.exchange(Int32(UInt32(count) + 1), std::memory_order_seq_cst);
        if (TakeMainThreadTrigger())
            ExecuteMainThreadJobs(GetMainThreadCoreQueue(), DBL_MAX);
        if (InvokeConditionHolds())
            break;
        // What remains of the whole time, not a fresh period after each wake: of 0.5 s with 0.2 s
        // spent, 0.3 s are left to wait. A NaN limit fails the comparison and ends the loop.
        Float64 left = seconds - (GetHighResolutionTime() - start);
        if (!(left > 0.0))
            break;
        (void)condition.Wait(self, left, nullptr);
    }
}

ObservableRef RunLoopDefaults::ObservableActivationChange()
{
    // Made on first ask and kept for the process (observers may stay connected until its end).
    static ObservableRef* observable = []() -> ObservableRef*
    {
        Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), Id::FromLiteral("ObservableActivationChange"));
        if (!made)
            return nullptr;
        // The lambda runs once, under the language's guard for local statics. If the creation
        // fails, that outcome is kept as well, and later calls get an empty reference.
        static ObservableRef kept;
        kept = std::move(made.GetValue());
        return &kept;
    }();
    return observable ? *observable : ObservableRef();
}

Result<UInt64> RunLoopDefaults::AddTimer(Float64, Float64, Float64, RunLoopHooks::TimerCallback, void*)
{
    return UInt64(0);
}

void RunLoopDefaults::RemoveTimer(UInt64) {}

namespace
{
// Kept for the process once made: observers connected at any time stay connected until its end.
constinit LockedRefSlot g_exitLoopObservable{0};
} // namespace

ObservableRef RunLoopDefaults::ObservableExitLoop(Bool create)
{
    return GetLazyObservable(g_exitLoopObservable, ObjectRef(), Id::FromLiteral("ObservableExitLoop"), create);
}

void RunLoopDefaults::ExitLoop()
{
    // Asked with create false and then tested, so when no observable has been made there is nobody
    // to notify and none is created for it.
    ObservableRef observable = g_runLoopHooks.observableExitLoop.load(std::memory_order_acquire)(false);
    if (observable)
        (void)observable.Notify(nullptr);
}

} // namespace zelvo
