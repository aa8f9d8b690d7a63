// CoreThread: the counted record of every thread that runs framework code (the main thread, the workers of the
// core queues, threads that run one job of their own and threads the framework did not start), and the
// CoreThreadContext inside it that holds the thread's scheduling state.
//
// A record is reached through one thread-local slot. An operating-system thread may move from record to record
// (idle threads are pooled and handed new records); the dense thread index and the RCU stamp belong to the
// operating-system thread and move with it, everything else stays with the record. A thread that asks for its
// record and has none gets an alien record, or, when none can be made, a shared dummy record: the current record
// is never absent.
//
// Records are counted blocks of the kernel's allocation hook (count word in front, one reference = 16); the last
// release runs DestroyCoreThread and frees the block.
#pragma once

#include <atomic>
#include <pthread.h>
#include <sys/types.h>

#include "coreconditionvariable.h"
#include "sys_posix/zelvo/posix_cpu.h"
#include "threadprofileeventring.h"
#include "xpxcqueues.h"
#include "zelvo/apibase.h"
#include "zelvo/combiningqueuelock.h"
#include "zelvo/corejob.h"
#include "zelvo/crashreportservices.h"
#include "zelvo/error.h"
#include "zelvo/refcount.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

class AllocatorBase;
class ObservableRef;
struct CoreJobQueue;
struct CoreThread;
struct ErrorObject;
struct RCUStamp;
struct SourceLocation;

// Thread kinds.
inline constexpr UChar CORETHREAD_MAIN = 0;
inline constexpr UChar CORETHREAD_WORKER = 1;
inline constexpr UChar CORETHREAD_STANDALONE = 2;
inline constexpr UChar CORETHREAD_ALIEN = 3;

// Record states: who runs the record next.
inline constexpr Int32 CORETHREAD_RUNNING = 0;
inline constexpr Int32 CORETHREAD_SWITCH_WHEN_IDLE = 1;
inline constexpr Int32 CORETHREAD_HAND_OVER = 2;
inline constexpr Int32 CORETHREAD_TERMINATE = 3;

// Stop requests.
inline constexpr UChar CORETHREAD_STOP_NONE = 0;
inline constexpr UChar CORETHREAD_STOP = 1;
inline constexpr UChar CORETHREAD_STOP_DROP_BOUND_JOB = 2;

// Framework thread priorities.
inline constexpr Int16 THREADPRIORITY_NORMAL = 0;
inline constexpr Int16 THREADPRIORITY_ABOVE_NORMAL = 63;
inline constexpr Int16 THREADPRIORITY_BELOW_NORMAL = -63;
inline constexpr Int16 THREADPRIORITY_LOWEST = -127;
inline constexpr Int16 THREADPRIORITY_IDLE = -255;

// The stack every thread of ours is made with: the setting, plus the reserve on top of it.
inline constexpr Int CORETHREAD_STACK_SIZE = 1048576;
inline constexpr Int CORETHREAD_STACK_RESERVE = 131072;

// The operating-system identity of a thread: the pthread and the kernel's thread id. Closing it does nothing.
struct CoreThreadHandle
{
    // Atomic words: the starting thread stores the pthread, the started thread its own id.
    std::atomic<pthread_t> thread{};
    std::atomic<pid_t> tid{0};

    CoreThreadHandle() = default;
    CoreThreadHandle(const CoreThreadHandle& other) { *this = other; }
    CoreThreadHandle& operator=(const CoreThreadHandle& other)
    {
        thread.store(other.thread.load(std::memory_order_acquire), std::memory_order_release);
        tid.store(other.tid.load(std::memory_order_acquire), std::memory_order_release);
        return *this;
    }
};

// The work-stealing deque of a thread: the owner pushes and pops at the bottom, thieves take from the top.
// Indices only grow; index i lives in buffer[i & mask]. Jobs = bottom - top.
struct LocalDeque
{
    static constexpr Int INITIAL_ENTRIES = 256;

    JobInterfacePart** buffer = nullptr;
    Int64 entryCount = INITIAL_ENTRIES;
    Int64 capacity = 0;
    Int64 mask = INITIAL_ENTRIES - 1;
    std::atomic<Int64> top{0};
    std::atomic<Int64> bottom{0};
    Spinlock lock;
};

// One nested wait of a thread: the waiting job's key and the jobs parked while it is open (last in, first out).
struct WaitContextRecord
{
    static constexpr Int INLINE_JOBS = 64;

    const void* key = nullptr;
    JobInterfacePart** jobs = inlineJobs;
    Int32 count = 0;
    Int32 jobCapacity = INLINE_JOBS;
    JobInterfacePart* inlineJobs[INLINE_JOBS]{};
};

// A small array of wait-context records with 16 in place.
struct WaitContextList
{
    static constexpr Int INLINE_ENTRIES = 16;

    WaitContextRecord** entries = inlineEntries;
    Int32 count = 0;
    Int32 entryCapacity = INLINE_ENTRIES;
    WaitContextRecord* inlineEntries[INLINE_ENTRIES]{};
};

struct CoreThreadContext;

// What entering a nested wait saved of the thread, and where its record went (1-based stack index; 0 when none
// was pushed).
struct SavedWaitContext
{
    JobInterfacePart* waitedJob = nullptr;
    Float64 waitTimeout = 0;
    JobInterfacePart* job = nullptr;
    UInt64 lastEventTime = 0;
    UInt64 enterTicks = 0;
    Int32 index = 0;
    // Ours: no record could be had, so the wait blocks instead of running other jobs.
    Bool mustBlock = false;
};

// The tracker of the jobs a thread parked while it waited inside a job, with its pool of records (blocks of 16
// that never move, handed out through a free queue).
struct ParkedJobTracker
{
    static constexpr Int POOL_BLOCK_RECORDS = 16;
    // Jobs a closing context moves to the inbox, and iterations of a resume.
    static constexpr Int MOVE_LIMIT = 16;

    // Opens a nested wait of thread's current job (raises the nesting depth, sets the wait time-out and, with
    // withJob, the waited job).
    static void EnterWaitContext(CoreThread* thread, SavedWaitContext* saved, Float64 timeout, Bool withJob);
    // Closes the innermost context (index as saved): up to 16 of its jobs go to the inbox, a record still holding
    // jobs goes to the pending list. The caller restores the saved fields and the nesting depth.
    static void LeaveWaitContext(ParkedJobTracker* tracker, CoreThreadContext* context, Int32 index);
    // EnterWaitContext's counterpart for the callers that close the whole wait: LeaveWaitContext when a record was
    // pushed, the saved fields restored, the nesting depth lowered.
    static void CloseWaitContext(CoreThread* thread, const SavedWaitContext& saved);
    // Parks job when it must not run here (its key is open in a wait, or it belongs to another exclusive
    // resource); true when parked (or, without a record, put back into the inbox for others).
    [[nodiscard]] static Bool ParkCheck(CoreThreadContext* context, JobInterfacePart* job);
    // Whether job must not run here now: its key is that of an open wait context, or the exclusive resource is
    // set and is not the job's.
    [[nodiscard]] static Bool MustPark(const ParkedJobTracker* tracker, JobInterfacePart* job);
    // Parks a job the caller knows must be parked ("Stop" and the inbox when it must not).
    static void Park(CoreThreadContext* context, JobInterfacePart* job, Int16 workerIndex);
    // A parked job that may run now (of exclusiveResource when set); others taken on the way go into overflow.
    [[nodiscard]] static Bool ResumeParked(ParkedJobTracker* tracker, XpxcQueue<JobInterfacePart*, 16>* overflow,
                                           const void* exclusiveResource, JobInterfacePart** job);
    // A parked job of victim that thief (or, when null, anyone) may run, or null.
    [[nodiscard]] static JobInterfacePart* TakeParkedFor(ParkedJobTracker* victim, ParkedJobTracker* thief);

    WaitContextList stack;
    WaitContextList pending;
    std::atomic<const void*> exclusiveResource{nullptr};
    Spinlock poolLock;
    WaitContextRecord** poolBlocks = nullptr;
    Int32 poolBlockCount = 0;
    Int32 poolBlockCapacity = 0;
    XpxcQueue<WaitContextRecord*, 16> freeRecords;
    // Ours: set while a helping wait must block because a job could not be parked (no record could be had).
    std::atomic<Bool> blockWait{false};
};

// The scheduling state of a thread.
struct CoreThreadContext
{
    static constexpr Int INBOX_FIRST_BLOCK = 16;

    std::atomic<Int32> profiling{0};
    UInt64 lastEventTime = 0;
    XpxcQueue<JobInterfacePart*, INBOX_FIRST_BLOCK> inbox;
    LocalDeque deque;
    ParkedJobTracker tracker;
    std::atomic<Int64> parkedTotal{0};
    std::atomic<UIntPtr> stealSlot{0}; // bit 0 its lock
    ThreadProfileEventRing ring;
    ThreadProfileBacktraceRingHolder backtraceRing;

    // As a new record's context: a deque of 256 entries, an empty inbox and tracker whose pool holds 16 free
    // records, steal slot 0, profiling off (on with g_logCoreJobs). A buffer or record that cannot be had leaves
    // a deque of mask 0 and fewer pooled records; both still work.
    CoreThreadContext();
    ~CoreThreadContext();
    CoreThreadContext(const CoreThreadContext&) = delete;
    CoreThreadContext& operator=(const CoreThreadContext&) = delete;

    // Jobs in the deque and the inbox.
    [[nodiscard]] Int64 PendingJobs() const;

    // ---- The worker loop's job-finding half.
    // The next job of the thread's own sources: the deque's bottom, parked jobs due to resume, the inbox (a job
    // that must wait for an open wait context is parked instead). Records an event of the kind for a job taken.
    [[nodiscard]] static Bool TakeLocalJob(CoreThreadContext* context, JobInterfacePart** job, UInt16 eventKind);
    // A job for thread when its own sources are empty: spinning, balancing, and at last sleeping. Mode 0 the
    // worker loop, 1 inside a helping wait (back as soon as the wake counter fires), 2 the main thread (neither
    // spins nor sleeps). Null when none was found.
    [[nodiscard]] static JobInterfacePart* GetNextJob(CoreJobQueue* queue, CoreThread* thread, Int mode);
    // Sleeps on the thread's wake counter until woken, then looks for a job once more; false only when the
    // thread must end. Returning: the thread goes into its idle pool before it sleeps.
    [[nodiscard]] static Bool WaitForWork(CoreThread* thread, JobInterfacePart** job, Int mode, Bool returning);
    // Pushes at the deque's bottom, doubling it under its lock when full; false only when it cannot grow.
    [[nodiscard]] static Bool PushLocal(LocalDeque* deque, JobInterfacePart* job);
    // A standalone thread whose job ended: the inbox keeps one block of at most 256 slots, the deque goes back
    // to 256 entries (mask 0 when no buffer can be had).
    void ResetForIdle();
};

// The owner's pop at the deque's bottom and a thief's take at its top (the thief tries the lock once). Both
// answer false for an empty deque; on the last job exactly one side wins.
[[nodiscard]] Bool PopLocalBottom(LocalDeque* deque, JobInterfacePart** job);
[[nodiscard]] Bool StealLocalTop(LocalDeque* deque, JobInterfacePart** job);
// A thief's take at the top that keeps the deque's lock: CompleteLocalSteal keeps the job, UndoLocalSteal
// gives it back. False (no lock held) when the deque is empty or locked.
[[nodiscard]] Bool ClaimLocalTop(LocalDeque* deque, JobInterfacePart** job);
void CompleteLocalSteal(LocalDeque* deque);
void UndoLocalSteal(LocalDeque* deque);

// What enqueueing and balancing weigh: deque jobs + inbox jobs + 1 while the thread is busy (its current job is
// not the waiting-for-work dummy).
[[nodiscard]] Int64 GetCoreThreadLoad(const CoreThread* record);
// Whether the thread sleeps or has no operating-system thread (no sleepers on its wake counter: awake).
[[nodiscard]] Bool IsCoreThreadAsleep(const CoreThread* record);
// Parked jobs of the open wait contexts plus 1 when pending contexts exist; stored as the context's parked
// total.
Int64 ComputeParkedTotal(CoreThreadContext* context);

// One of a record's requests for the combining queue lock: the request (its link word is the slot's state word:
// 0 free, -1 disabled, else in use), room for the closure it runs, and the lock it was queued on.
struct alignas(64) LockRequestSlot
{
    static constexpr UIntPtr DISABLED = ~UIntPtr(0);
    static constexpr Int CLOSURE_BYTES = 256;

    CombiningQueueRequest request;
    alignas(16) UChar closure[CLOSURE_BYTES];
    std::atomic<CombiningQueueLock*> lock{nullptr};
    UChar _spare[56];
};
static_assert(sizeof(LockRequestSlot) == 384, "a lock request slot is six cache lines");

// The ring of a thread's recent errors: 32 references held inline, the entries made (up to 32), the errors set
// so far and the lock of the ring. Entry (counter - 1) mod 32 is the most recent.
struct RecentErrors
{
    static constexpr Int SLOTS = 32;

    Error entries[SLOTS];
    Int32 count = 0;
    UInt64 counter = 0;
    Spinlock lock;

    RecentErrors() = default;
    RecentErrors(const RecentErrors&) = delete;
    RecentErrors& operator=(const RecentErrors&) = delete;
};

// Releases every entry of the ring (outside its lock) and empties it.
void ClearRecentErrors(RecentErrors& ring);

struct CoreThread
{
    static constexpr Int LOCK_REQUEST_SLOTS = 12;

    // The thread list's links (the low two bits of the back link are flags).
    CoreThread* listNext = nullptr;
    UIntPtr listPrevious = 0;
    CoreJobQueue* queue = nullptr;
    CoreJobQueue* defaultQueue = nullptr;
    Int16 priority = 0;
    Int16 workerIndex = 0;
    UChar efficiencyCore = 0;
    std::atomic<UChar> fastStart{0};
    std::atomic<UChar> nonWorker{0};
    UChar kind = CORETHREAD_ALIEN;
    UInt64 stackTop = 0;
    UInt64 stackLimit = 0;
    std::atomic<Int64> denseIndex{-1};
    std::atomic<AllocatorBase*> allocator{nullptr};
    Spinlock stateLock;
    std::atomic<Int32> state{CORETHREAD_RUNNING};
    CoreThread* nextRecord = nullptr; // counted while set
    std::atomic<Bool> hasHandle{false};
    CoreThreadHandle handle;
    std::atomic<UChar> stopRequest{CORETHREAD_STOP_NONE};
    std::atomic<void*> boundJob{nullptr}; // counted job block
    CoreConditionVariable wakeCounter;
    std::atomic<Int32> parkedState{0};
    std::atomic<Int64> drainedJobs{0};
    CoreThreadContext context;
    std::atomic<JobInterfacePart*> currentJob{nullptr};
    std::atomic<Int64> jobsRun{0};
    std::atomic<Int32> nestingDepth{0};
    Float64 waitTimeout = 0;
    std::atomic<JobInterfacePart*> waitedJob{nullptr};
    std::atomic<const void*> exclusiveResource{nullptr};
    std::atomic<UInt64> waitStartStamp{42};
    std::atomic<UInt64> seenEpoch{0};
    std::atomic<RCUStamp*> rcuStamp{nullptr};
    RecentErrors recentErrors;
    // The debug-error pair: the key (a preallocation) and the thread's detailed error for it.
    const void* debugErrorKey = nullptr;
    Error debugError;
    CrashReportPropertyList crashReportProperties;
    LockRequestSlot lockRequests[LOCK_REQUEST_SLOTS];
    const void* trackedLock = nullptr;
    UInt64 trackedLockRepeats = 0;
    UInt64 trackedLockValue = 0;
    // Ours: the whole debugger name (the operating system keeps its first 15 bytes), for tests and dumps.
    Char debugName[128]{};
    std::atomic<UInt32> debugNameVersion{0}; // counts the names written (release after the text)
    // Ours: the thread's own job (alien and main records), freed with the record.
    JobInterfacePart* ownJob = nullptr;
    // Ours: the allocation the record lives in (the record itself is placed on a cache line), whether an idle
    // pool holds the record, and the list it is linked in.
    void* memory = nullptr;
    std::atomic<UChar> pooled{0};

    CoreThread() = default;
    CoreThread(const CoreThread&) = delete;
    CoreThread& operator=(const CoreThread&) = delete;
};

struct CoreThreadReferences
{
    static void AddReference(CoreThread* record) { ::zelvo::AddReference(record); }
    static void Release(CoreThread* record);
};

// A counted reference to a record; the last release destroys and frees it.
class CoreThreadRef : public CountedRef<CoreThread, CoreThreadReferences>
{
public:
    using CountedRef::CountedRef;
    static CoreThreadRef Adopt(CoreThread* record)
    {
        CoreThreadRef ref;
        ref.PrivateAdopt(record);
        return ref;
    }
    static CoreThreadRef Share(CoreThread* record)
    {
        CoreThreadRef ref;
        ref.PrivateShare(record);
        return ref;
    }
};

// ---- References in plain slots.
void ReleaseCoreThreadRef(CoreThread** slot);
void ReleaseCoreThreadRefs(CoreThread** slots, Int count);
void PrivateAcquireStrongRef(CoreThread** slot, CoreThread* record);
void SetCoreThreadRef(CoreThread** slot, CoreThread* record);
void MoveCoreThreadRef(CoreThread** target, CoreThread** source);

// ---- Records.
// Makes a record (see the thread layer); null when it cannot be allocated or an alien record has no end-of-thread
// key. An alien record for the calling thread made in advance (thread-id map) is returned instead of a new one.
[[nodiscard]] CoreThread* CreateCoreThread(CoreJobQueue* queue, CoreJobQueue* defaultQueue,
                                           const CoreThreadHandle* handle, pid_t threadId, UInt64 stackTop,
                                           Int stackSize, UChar kind, Bool forCallingThread);
// Constructs a record in place (the block's count word is left alone).
void InitCoreThread(CoreThread* record, CoreJobQueue* queue, CoreJobQueue* defaultQueue, Int16 workerIndex, UChar kind,
                    Int16 priority, UChar efficiencyCore, Bool noFastStart);
// The calling thread's alien record, made now; the first dummy record when none can be made.
[[nodiscard]] CoreThread* CreateCoreThreadForCurrentThread();
void DestroyCoreThread(CoreThread* record);
// The calling thread's record (made on first use; never null).
[[nodiscard]] CoreThread* GetCurrentCoreThread();
// The calling thread's record or null, without making one.
[[nodiscard]] CoreThread* PeekCurrentCoreThread();
void SetCurrentCoreThread(CoreThread* record);
[[nodiscard]] CoreThread* GetMainCoreThread();
[[nodiscard]] CoreThread* GetDummyCoreThread(Int which);

// ---- Life of a record.
// Pushes the record onto its idle pool; after a bounded retry it ends the thread instead (state 3, false).
[[nodiscard]] Bool ReturnToIdlePool(CoreThread* record);
// The per-record loop: the record the thread goes on with (with its state lock held by the giver), or null.
[[nodiscard]] CoreThread* RunCoreThreadRecord(CoreThread* record);
[[nodiscard]] Bool RetireCoreThread(CoreThread* record, Bool stopBoundJob, Bool collectGarbage);
[[nodiscard]] Bool HandOverToPooledThread(CoreThread* pooled, CoreThread* record, Bool wake);
Bool WakeCoreThread(CoreThread* record);
// Modes: 1 the thread ends, 2 it goes idle, 3 idle while nested, 4 an epoch change seen while running.
Bool CollectThreadGarbage(AllocatorBase* allocator, Int mode, UInt64 epoch);
void PrivateCallEpochObserver(CoreThread* record, void* argument);
// Releases recent errors and the debug error.
void CoreThreadJobCleanUp(CoreThread* record);

// ---- The main record.
[[nodiscard]] Bool CreateMainCoreThread(CoreJobQueue* mainQueue, CoreJobQueue* defaultQueue,
                                        const CoreThreadHandle* handle);
void BindMainThreadForShutdown();
void FreeMainCoreThread();

// ---- Jobs of the records.
// A job that calls function(data, argument) when invoked (72 bytes, "WrapFunctionAsJob"), one reference.
// A CoreThread given as data is held counted (the job may outlive the record's thread).
using WrappedJobFunction = void (*)(void* data, void* argument);
[[nodiscard]] void* WrapFunctionAsJob(WrappedJobFunction function, void* data, Bool dataIsCoreThread);

// ---- Observer lists of thread starts and ends and of the main thread.
ObserverList* GetThreadStartedObservers();
ObserverList* GetThreadEndedObservers();
ObserverList* GetMainThreadIdleObservers();
ObserverList* GetMainThreadWakeObservers();

// ---- The thread layer. InitCoreThreads answers false also when the job queues got fewer threads than asked for
// (out of memory); the layer then runs with the threads that were made, and StopCoreThreads and FreeCoreThreads
// end it as after a start that succeeded.
[[nodiscard]] Bool InitCoreThreads(Int threadCountSetting, Bool useCallingThreadAsMain);
void StopCoreThreads();
void FreeCoreThreads();
[[nodiscard]] Bool CoreThreadStart(CoreThread* record);
[[nodiscard]] Bool StartJobOnOwnThread(CoreThread* standalone, CoreThread* caller, JobInterfacePart* job,
                                       Int16 priority);
void SetCoreThreadAffinity(const CoreThreadHandle* handle, CoreThread* record);
Bool SetCoreThreadName(CoreThread* record, JobInterfacePart* job);
void CoreThreadSleep(Float64 seconds, Float64 spinLimit);
[[nodiscard]] pid_t GetCoreThreadId(const CoreThread* record);
[[nodiscard]] pid_t GetCurrentCoreThreadId();
[[nodiscard]] UInt64 PrivateGetStackPointer();
// The lowest address of the calling thread's stack as the system reports it (its thread-local data, which may be
// large, and the guard excluded); 0 when it cannot be had. Asked once per thread.
[[nodiscard]] UInt64 GetCallingThreadStackLowest();
[[nodiscard]] Int GetRunningCoreThreadCount();
// Remembers the calling thread as the main thread (enumerations skip it); false outside the layer.
Bool DuplicateMainThreadHandle();
[[nodiscard]] Int GetWorkerThreadCount();
[[nodiscard]] Int GetLogicalProcessorCount();
[[nodiscard]] Int GetPhysicalCoreCount();
[[nodiscard]] Int GetExtraLogicalCount();
[[nodiscard]] Int GetEfficiencyCoreCount();
// Whether the layer stands (between InitCoreThreads and FreeCoreThreads).
[[nodiscard]] Bool AreCoreThreadsRunning();
// Sets the framework priority on a thread (nice values; EPERM ignored). "Stop: invalid priority" and normal for
// any value outside the table.
void SetCoreThreadPriority(pid_t tid, Int16 priority);

// ---- Running jobs.
// Runs one job on the record (the current job meanwhile), stores a result and finishes it; with profile the
// run is logged (event 0x503).
void RunCoreJob(CoreThread* record, JobInterfacePart* job, Bool profile);
// One step of a thread's run loop: a job of its own, or one found by the worker loop (mode as GetNextJob's),
// run; then the garbage and RCU steps. Whether a job ran.
Bool RunStep(CoreThread* record, Int mode);
// Runs a job at once on the calling thread inside a wait context of its own, under the given worker index.
void RunNestedJob(CoreThread* record, JobInterfacePart* job, Int16 workerIndex);
// Onto the record's deque below nesting depth 64; at 64 or when the push fails, run at once (the current job
// stays what it was).
void DeferOrRunJob(CoreThread* record, JobInterfacePart* job);
// Empties a record that stops: jobs finished unrun, JOB_OPTION_NO_AUTO_CANCEL ones kept unless dropping all.
// A record whose thread ends (or that has none) runs the kept jobs rather than strand them.
void DrainCoreThread(CoreThread* record, Bool dropAll);
// Before a thread sleeps: parked jobs offered to sleeping workers, the steal slot published, the idle garbage
// step.
void PublishIdleWork(CoreThread* record);
// Withdraws the steal slot (waiting while a thief holds its lock); the old value.
UIntPtr TakeBackPublishedWork(CoreThread* record);
// Starts one thread of the queue to take parked work.
void PickWakeTarget(CoreJobQueue* queue);
// The garbage step and RCU stamp update of a thread that goes idle (mode 2 at depth 0, 3 nested, 4 only on an
// epoch change).
void IdleGarbageStep(CoreThread* record, Int mode);
// The main thread runs its queue (the first call binds the main thread); time limit in seconds, the largest
// finite double for none.
void ExecuteMainThreadJobs(CoreJobQueue* queue, Float64 timeLimit);
// Runs the main record's jobs until none is left or the limit is reached (a limit of 0 runs one step).
void RunMainThreadJobs(CoreThread* main, Float64 timeLimit);
// Every job left in the main record's context cancelled and finished unrun; the main record.
CoreThread* CancelMainThreadJobs();
// Binds the calling thread as the main thread; always true.
Bool BindMainThread(CoreJobQueue* queue);
// Event 0x503: the run time since the context's last event (bits 32-47 in _parameter16, 0-31 in _parameter32),
// the group, the job and the function.
void LogJobRunEvent(CoreThreadContext* context, const void* group, JobInterfacePart* job, const void* function);
// Main-thread binding state: 0 unbound, 1 binding, 2 bound (tests reset it).
[[nodiscard]] Int32 GetMainThreadBindingState();
void PrivateSetMainThreadBindingState(Int32 state);

// ---- Hooks that later layers replace.
// The run loop's side: the main thread queue's trigger. Default: a pending flag and a condition variable that a
// main-thread invoke waits on.
struct RunLoopHooks
{
    using TriggerFn = void (*)(CoreThread* record, void* argument);
    // Runs the main thread's queue for seconds (each time the trigger is set; otherwise waits for it).
    using InvokeFn = void (*)(Float64 seconds);
    // The run loop's activation observable (argument Bool), made on first ask; null when it cannot be made.
    using ActivationObservableFn = ObservableRef (*)();
    // The loop's own timers: callback(data) on the main thread after delay seconds, then every interval seconds
    // (once for an interval of 0). The timer's id (not 0), an error, or 0 when the loop has no timers of its
    // own (the command-line loop), so that the caller falls back to a core timer.
    using TimerCallback = void (*)(void* data);
    using AddTimerFn = Result<UInt64> (*)(Float64 interval, Float64 delay, Float64 tolerance, TimerCallback callback,
                                          void* data);
    // Ends a timer of AddTimer; its callback does not start afterwards.
    using RemoveTimerFn = void (*)(UInt64 id);
    // The loop's exit observable (no argument: null), made on first ask with create; null when there is none
    // (without create) or when it cannot be made.
    using ExitLoopObservableFn = ObservableRef (*)(Bool create);
    // The loop ends: its exit observable is notified.
    using ExitLoopFn = void (*)();
    std::atomic<TriggerFn> triggerMainThreadQueue;
    std::atomic<InvokeFn> invoke;
    std::atomic<ActivationObservableFn> observableActivationChange;
    std::atomic<AddTimerFn> addTimer;
    std::atomic<RemoveTimerFn> removeTimer;
    std::atomic<ExitLoopObservableFn> observableExitLoop;
    std::atomic<ExitLoopFn> exitLoop;
};
extern constinit RunLoopHooks g_runLoopHooks;

namespace RunLoopDefaults
{
void TriggerMainThreadQueue(CoreThread* record, void* argument);
void Invoke(Float64 seconds);
ObservableRef ObservableActivationChange();
// No timers of its own: neither an error nor an id.
Result<UInt64> AddTimer(Float64 interval, Float64 delay, Float64 tolerance, RunLoopHooks::TimerCallback callback,
                        void* data);
void RemoveTimer(UInt64 id);
// A stand-in observable named "ObservableExitLoop", kept for the process once made.
ObservableRef ObservableExitLoop(Bool create);
// Notifies the exit observable when it was made (tests end the loop this way).
void ExitLoop();
// The default trigger's state: whether a trigger is pending (cleared by the read), and its condition.
Bool TakeMainThreadTrigger();
CoreConditionVariable& GetMainThreadTriggerCondition();
} // namespace RunLoopDefaults

// Floating-point set-up of every thread of ours. Defaults: flush-to-zero bits of MXCSR (0x8000 | 0x40) set with
// true and left with false; exceptions cleared and all masked.
struct FloatingPointHooks
{
    using SetFlushToZeroFn = void (*)(Bool on);
    using SetChecksFn = void (*)(Bool on);
    std::atomic<SetFlushToZeroFn> setFlushToZero;
    std::atomic<SetChecksFn> setFloatingPointChecks;
};
extern constinit FloatingPointHooks g_floatingPointHooks;

namespace FloatingPointDefaults
{
void SetFlushToZero(Bool on);
void SetFloatingPointChecks(Bool on);
} // namespace FloatingPointDefaults

// What the records do with their RCU stamps; the RCU layer fills the table (null entries: the records have no
// stamps).
struct CoreThreadStampHooks
{
    // A stamp owned by record and marked asleep; null when none can be had (after a bounded retry).
    using AcquireFn = RCUStamp* (*)(CoreThread* record);
    // The stamp back to the pool's free queue.
    using ReleaseFn = void (*)(RCUStamp* stamp);
    // The stamp's owner becomes record (a hand-over); false when the stamp was neither asleep nor seen asleep.
    using SetOwnerFn = Bool (*)(RCUStamp* stamp, CoreThread* record);
    // Before a thread blocks (asleep), after it woke (awake for the current epoch), and at a run step (the
    // current epoch stored, due observers run).
    using StepFn = void (*)(RCUStamp* stamp);

    std::atomic<AcquireFn> acquire;
    std::atomic<ReleaseFn> release;
    std::atomic<SetOwnerFn> setOwner;
    std::atomic<StepFn> sleep;
    std::atomic<StepFn> wake;
    std::atomic<StepFn> update;
    // A record handed to a pooled thread: its stamp, when it has one, must be asleep or seen asleep (a critical
    // line otherwise; the hand-over goes on).
    std::atomic<StepFn> checkAsleep;
};
extern constinit CoreThreadStampHooks g_coreThreadStampHooks;

// The main-thread flag: set when the main thread binds (opens the epoch observer and the main-thread wake
// list's callback), cleared at shutdown.
void SetMainThreadBound(Bool bound);
[[nodiscard]] Bool IsMainThreadBound();

// Test seams of the thread layer: refuse pthread_create, read the topology from another sysfs root, the name
// the record keeps.
void PrivateSetThreadCreateFails(Bool fails);
const Char* PrivateGetCoreThreadName(const CoreThread* record);
// The directory InitCoreThreads reads the topology from (null: the system's).
void PrivateSetTopologyRoot(const Char* root);
// How often CoreThreadSleep slept rather than spun.
Int64 PrivateGetCoreThreadSleepCalls();

// ---- Configuration.
// A configuration word, but also switched by the profiling services while threads are made: read and written
// through LoggingCoreJobs and SetLoggingCoreJobs.
extern Bool g_logCoreJobs;
inline Bool LoggingCoreJobs()
{
    return std::atomic_ref<Bool>(g_logCoreJobs).load(std::memory_order_acquire);
}
inline void SetLoggingCoreJobs(Bool on)
{
    std::atomic_ref<Bool>(g_logCoreJobs).store(on, std::memory_order_release);
}
extern Bool g_parallelForECorePartitioning;
extern Bool g_setDebugThreadName;
extern Bool g_setThreadGroupAffinity;
extern Bool g_dumpProcessorGroups;
extern Bool g_dumpThreadAffinity;
extern Float64 g_getNextJobIdleTime;
extern Bool g_dynamicWorkerIdling;
extern Bool g_alwaysReturnIdleThreads;
extern Bool g_enqueueAddHeuristics;
extern Float64 g_groupWaitIdleTime;
extern Bool g_useFastQueueStart;
extern Bool g_rcuDiag;

} // namespace zelvo
