// The thread layer on POSIX threads: starting threads or handing records to pooled ones, priorities as nice
// values, affinity over pseudo processor groups, thread names, sleeping, and the start-up and shutdown of the
// whole layer.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "corearwlock.h"
#include "corejobqueue.h"
#include "corercu.h"
#include "coretimer.h"
#include "jobsteps.h"
#include "sys_posix/zelvo/posix_topology.h"
#include "threadlist.h"
#include "zelvo/allocator.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_setDebugThreadName, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "debug tool: set thread names, defaults to true if SetThreadDescription is available.");
ZELVO_CONFIG_BOOL(g_setThreadGroupAffinity, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Allow setting of thread group affinity");
ZELVO_CONFIG_BOOL(g_dumpProcessorGroups, false, Int32(CONFIGURATION_CATEGORY::DEV), "Display diagnostic info");
ZELVO_CONFIG_BOOL(g_dumpThreadAffinity, false, Int32(CONFIGURATION_CATEGORY::DEV), "Display diagnostic info");

constinit FloatingPointHooks g_floatingPointHooks{&FloatingPointDefaults::SetFlushToZero,
                                                  &FloatingPointDefaults::SetFloatingPointChecks};

namespace
{

// The TLS slot is a thread_local pointer; this word only tells whether the layer "allocated" it (-1 before).
constinit std::atomic<Int32> g_tlsState{-1};
constinit std::atomic<Bool> g_layerRunning{false};

constinit std::atomic<Int> g_workerThreadCount{1};
constinit std::atomic<Int> g_logicalProcessorCount{0};
constinit std::atomic<Int> g_physicalCoreCount{0};
constinit std::atomic<Int> g_extraLogicalCount{0};
constinit std::atomic<Int> g_efficiencyCoreCount{0};
constinit std::atomic<Int> g_runningThreadCount{0};
// Counts the ends of running threads; who waits for them sleeps on this word (a futex) until it changes.
constinit std::atomic<UInt32> g_threadEndCount{0};
// Raised each time a record lets go of its thread (hasHandle false); waiters sleep on it.
constinit std::atomic<UInt32> g_handleReleaseCount{0};
constinit std::atomic<Int32> g_handleReleaseWaiters{0};

constinit std::atomic<pid_t> g_mainThreadTid{0};
constinit std::atomic<UInt32> g_affinityCounter{0};
constinit std::atomic<Bool> g_topologyDumped{false};
constinit std::atomic<Bool> g_threadCreateFails{false};
constinit std::atomic<const Char*> g_sysfsRoot{nullptr};
constinit std::atomic<Int64> g_sleepCalls{0};

void StopLine(const Char* text, Int line)
{
    OutputStop(text, line, __FILE__);
}

// The handle's pthread as text: 16 upper-case hexadecimal digits.
unsigned long long HandleValue(const CoreThreadHandle& handle)
{
    return static_cast<unsigned long long>(handle.thread.load(std::memory_order_acquire));
}

void* CoreThreadProc(void* argument);

} // namespace

// ---- floating point.

void FloatingPointDefaults::SetFlushToZero(Bool on)
{
#if defined(__x86_64__)
    if (on)
        _mm_setcsr(_mm_getcsr() | 0x8000 | 0x40);
#else
    (void)on;
#endif
}

void FloatingPointDefaults::SetFloatingPointChecks(Bool on)
{
    (void)zelvo::SetFloatingPointChecks(on);
}

namespace
{

void ApplyFloatingPointSetUp()
{
    g_floatingPointHooks.setFlushToZero.load(std::memory_order_acquire)(true);
    g_floatingPointHooks.setFloatingPointChecks.load(std::memory_order_acquire)(true);
}

} // namespace

// ---- counts and identities.

Int GetWorkerThreadCount()
{
    return g_workerThreadCount.load(std::memory_order_acquire);
}
Int GetLogicalProcessorCount()
{
    return g_logicalProcessorCount.load(std::memory_order_acquire);
}
Int GetPhysicalCoreCount()
{
    return g_physicalCoreCount.load(std::memory_order_acquire);
}
Int GetExtraLogicalCount()
{
    return g_extraLogicalCount.load(std::memory_order_acquire);
}
Int GetEfficiencyCoreCount()
{
    return g_efficiencyCoreCount.load(std::memory_order_acquire);
}
Int GetRunningCoreThreadCount()
{
    return g_runningThreadCount.load(std::memory_order_acquire);
}

namespace
{

// A running thread ended (or was never made): the count goes down first, then the waiters are woken.
void CountThreadEnd()
{
    g_runningThreadCount.fetch_sub(1, std::memory_order_seq_cst);
    g_threadEndCount.fetch_add(1, std::memory_order_seq_cst);
    (void)syscall(SYS_futex, &g_threadEndCount, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A framework thread counts as ended once nothing of it runs any more: after its thread_local destructors and
// the memory layer's end of the thread, which free errors and merge the thread's heap. The last key destructor
// of the thread counts the end; without the key the thread counts it when its procedure returns.
constinit pthread_key_t g_threadEndKey{};
constinit std::atomic<Bool> g_threadEndKeyMade{false};
pthread_once_t g_threadEndKeyOnce = PTHREAD_ONCE_INIT;

void CountThreadEndAtKeyEnd(void*)
{
    CountThreadEnd();
}

void MakeThreadEndKey()
{
    if (pthread_key_create(&g_threadEndKey, &CountThreadEndAtKeyEnd) == 0)
        g_threadEndKeyMade.store(true, std::memory_order_release);
}

void CountThreadEndOnceItsEndRan()
{
    if (g_threadEndKeyMade.load(std::memory_order_acquire) &&
        pthread_setspecific(g_threadEndKey, reinterpret_cast<void*>(UIntPtr(1))) == 0)
        return;
    CountThreadEnd();
}

} // namespace

void ReleaseCoreThreadHandle(CoreThread* record)
{
    record->hasHandle.store(false, std::memory_order_seq_cst);
    g_handleReleaseCount.fetch_add(1, std::memory_order_seq_cst);
    // A waiter counts itself before it reads the word and the flag: one this load misses sees the flag false.
    if (g_handleReleaseWaiters.load(std::memory_order_seq_cst) > 0)
        (void)syscall(SYS_futex, &g_handleReleaseCount, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WaitForCoreThreadHandleRelease(CoreThread* record)
{
    // A thread told to stop usually lets go at once; a short spin spares the sleep.
    for (Int spins = 0; spins < 128; ++spins)
    {
        if (!record->hasHandle.load(std::memory_order_acquire))
            return;
        __builtin_ia32_pause();
    }
    g_handleReleaseWaiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;)
    {
        const UInt32 seen = g_handleReleaseCount.load(std::memory_order_seq_cst);
        if (!record->hasHandle.load(std::memory_order_seq_cst))
            break;
        // The main thread keeps its run loop alive in between (the thread may wait for one of its jobs); the sleep
        // lasts a slice at most, so that it does so now and then.
        if (IsMainThread())
        {
            if (auto yield = g_coreHooks.yieldToMainThread.load(std::memory_order_acquire))
                yield();
        }
        timespec slice{0, 10000000};
        (void)syscall(SYS_futex, &g_handleReleaseCount, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
    }
    g_handleReleaseWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

Bool WaitForCoreThreadEnds(Float64 timeout)
{
    const Float64 deadline = GetHighResolutionTime() + timeout;
    for (;;)
    {
        // The end count is read before the running count: an end after that read changes the word, so the
        // sleep below returns at once or is woken.
        const UInt32 seen = g_threadEndCount.load(std::memory_order_seq_cst);
        if (g_runningThreadCount.load(std::memory_order_seq_cst) <= 0)
            return true;
        const Float64 left = deadline - GetHighResolutionTime();
        if (!(left > 0.0))
            return false;
        // As before each sleep of CoreThreadSleep, the main thread tells its idle observers (a thread may wait for
        // that to end); the sleep lasts a slice at most, so that they hear it again now and then.
        CoreThread* self = PeekCurrentCoreThread();
        if (self && self == GetMainCoreThread())
            GetMainThreadIdleObservers()->NotifyAll();
        const Float64 slice = left < 0.01 ? left : 0.01;
        timespec duration{0, long(slice * 1e9)};
        (void)syscall(SYS_futex, &g_threadEndCount, FUTEX_WAIT_PRIVATE, seen, &duration, nullptr, 0);
    }
}
Int GetWorkerThreadCountForMemory()
{
    return g_layerRunning.load(std::memory_order_acquire) ? g_workerThreadCount.load(std::memory_order_acquire) : 0;
}
Bool AreCoreThreadsRunning()
{
    return g_layerRunning.load(std::memory_order_acquire);
}

pid_t GetCoreThreadId(const CoreThread* record)
{
    return record ? record->handle.tid.load(std::memory_order_acquire) : 0;
}

pid_t GetCurrentCoreThreadId()
{
    return gettid();
}

UInt64 PrivateGetStackPointer()
{
    return UInt64(UIntPtr(__builtin_frame_address(0)));
}

UInt64 GetCallingThreadStackLowest()
{
    // Per operating-system thread: the main thread's answer costs a read of the process's mappings.
    thread_local UInt64 lowest = ~UInt64(0);
    if (lowest == ~UInt64(0))
    {
        lowest = 0;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0)
        {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0)
                lowest = UInt64(UIntPtr(address));
            pthread_attr_destroy(&attributes);
        }
    }
    return lowest;
}

Bool DuplicateMainThreadHandle()
{
    g_mainThreadTid.store(gettid(), std::memory_order_release);
    return true;
}

void PrivateSetThreadCreateFails(Bool fails)
{
    g_threadCreateFails.store(fails, std::memory_order_release);
}

const Char* PrivateGetCoreThreadName(const CoreThread* record)
{
    return record->debugName;
}

void PrivateSetTopologyRoot(const Char* root)
{
    g_sysfsRoot.store(root, std::memory_order_release);
}

Int64 PrivateGetCoreThreadSleepCalls()
{
    return g_sleepCalls.load(std::memory_order_acquire);
}

// ---- priorities, affinity, names, sleeping.

void SetCoreThreadPriority(pid_t tid, Int16 priority)
{
    Int nice = 0;
    Bool idle = false;
    switch (priority)
    {
    case THREADPRIORITY_NORMAL:
        break;
    case THREADPRIORITY_ABOVE_NORMAL:
        nice = -5;
        break;
    case THREADPRIORITY_BELOW_NORMAL:
        nice = 5;
        break;
    case THREADPRIORITY_LOWEST:
        nice = 10;
        break;
    case THREADPRIORITY_IDLE:
        idle = true;
        break;
    default:
        StopLine("invalid priority", __LINE__);
        break;
    }
    sched_param parameter{};
    // A raise the process may not make (EPERM) leaves the thread as it is.
    (void)sched_setscheduler(tid, idle ? SCHED_IDLE : SCHED_OTHER, &parameter);
    if (!idle)
        (void)setpriority(PRIO_PROCESS, id_t(tid), nice);
}

void SetCoreThreadAffinity(const CoreThreadHandle* handle, CoreThread* record)
{
    Bool expected = false;
    if (g_dumpProcessorGroups && g_topologyDumped.compare_exchange_strong(expected, true))
        DumpProcessorTopology();
    if (!g_setThreadGroupAffinity)
        return;
    Int number = 0;
    if (record->queue && record->queue->threadCount >= 2)
        number = Int(record->workerIndex) + Int(record->queue->coreOffset);
    else
        number = Int(g_affinityCounter.fetch_add(1, std::memory_order_relaxed));
    Int count = GetProcessorEntryCount();
    if (count == 0)
        return;
    Int slot = Int(UInt64(number) % UInt64(count));
    const ProcessorEntry* entry = GetProcessorEntry(slot);
    UInt64 mask = GetProcessorGroupMask(entry->group);
    if (g_dumpThreadAffinity)
    {
        Char line[160];
        std::snprintf(line, sizeof(line), "Thread %016llX threadId %d, core idx %d count %d mask %llu group %llu",
                      HandleValue(*handle), Int32(number), Int32(slot), Int32(count),
                      static_cast<unsigned long long>(mask), static_cast<unsigned long long>(entry->group));
        OutputText(OUTPUT::DIAGNOSTIC, line, 0, nullptr);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (Int bit = 0; bit < 64; ++bit)
    {
        if (mask & (UInt64(1) << bit))
            CPU_SET(size_t(Int(entry->group) * PROCESSORS_PER_GROUP + bit), &set);
    }
    pthread_t thread = handle->thread.load(std::memory_order_acquire);
    if (pthread_setaffinity_np(thread, sizeof(set), &set) != 0)
        StopLine("The thread affinity could not be set", __LINE__);
}

Bool SetCoreThreadName(CoreThread* record, JobInterfacePart* job)
{
    if (!g_setDebugThreadName)
        return false;
    Char text[128];
    unsigned long long self = static_cast<unsigned long long>(UIntPtr(record));
    unsigned long long handle = HandleValue(record->handle);
    if (record->kind == CORETHREAD_STANDALONE)
    {
        const Char* name = "sleeping";
        if (job)
        {
            const void* info = job->jumpTable && job->jumpTable->getInfo
                                   ? job->jumpTable->getInfo(job->GetBlock(), JOB_INFO_NAME, 0)
                                   : nullptr;
            name = info ? static_cast<const Char*>(info) : "unknown";
        }
        std::snprintf(text, sizeof(text), "%s: 0x%016llX (Hnd 0x%016llX)", name, self, handle);
    }
    else
    {
        const Char* queueName = record->queue ? record->queue->name : "";
        // A long queue name cuts the text at the record's 128 characters, as for any other name.
        if (std::snprintf(text, sizeof(text), "%s #%d: 0x%016llX (Q 0x%016llX, Id 0x%016llX)", queueName,
                          Int32(record->workerIndex), self, static_cast<unsigned long long>(UIntPtr(record->queue)),
                          handle) < 0)
            text[0] = 0;
    }
    std::memcpy(record->debugName, text, sizeof(text));
    record->debugNameVersion.fetch_add(1, std::memory_order_release);
    Char shortName[16];
    std::memcpy(shortName, text, 15);
    shortName[15] = 0;
    pthread_t thread =
        record == PeekCurrentCoreThread() ? pthread_self() : record->handle.thread.load(std::memory_order_acquire);
    if (record == PeekCurrentCoreThread() || record->hasHandle.load(std::memory_order_acquire))
        (void)pthread_setname_np(thread, shortName);
    return true;
}

void CoreThreadSleep(Float64 seconds, Float64 spinLimit)
{
    // NaN is no duration: it sleeps as a negative one does; an endless one as long as the clock allows.
    if (std::isnan(seconds) || seconds < 0.0)
        seconds = 0.001;
    if (seconds > 2147483.0)
        seconds = 2147483.0;
    CoreThread* self = PeekCurrentCoreThread();
    if (!self)
        self = GetDummyCoreThread(0);
    if (self && self == GetMainCoreThread())
        GetMainThreadIdleObservers()->NotifyAll();
    if (spinLimit > seconds)
    {
        // The monotonic clock serves as the tick source: it needs no calibration.
        Float64 last = GetHighResolutionTime();
        Float64 left = seconds;
        while (left > 0.0)
        {
            for (Int i = 0; i < 8; ++i)
                PosixCpuPause();
            Float64 now = GetHighResolutionTime();
            if (now < last)
                break;
            left -= now - last;
            last = now;
        }
        return;
    }
    g_sleepCalls.fetch_add(1, std::memory_order_relaxed);
    Int64 milliseconds = Int64(seconds * 1000.0);
    timespec duration{time_t(milliseconds / 1000), long((milliseconds % 1000) * 1000000)};
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR)
    {
    }
}

// ---- starting records.

Bool CoreThreadStart(CoreThread* record)
{
    if (record->parkedState.load(std::memory_order_acquire) != 0)
    {
        UChar stop = record->stopRequest.load(std::memory_order_acquire);
        if (stop == CORETHREAD_STOP_NONE)
            return true;
        DrainCoreThread(record, stop == CORETHREAD_STOP_DROP_BOUND_JOB);
    }
    if (record->fastStart.load(std::memory_order_acquire) && record->hasHandle.load(std::memory_order_acquire))
    {
        record->wakeCounter.SetWithoutNotification();
        return true;
    }
    record->stateLock.LockUntracked();
    if (record->hasHandle.load(std::memory_order_acquire))
    {
        record->stateLock.UnlockUntracked();
        record->wakeCounter.Set();
        return true;
    }
    UChar stop = record->stopRequest.load(std::memory_order_acquire);
    if (stop != CORETHREAD_STOP_NONE)
    {
        // Under the state lock kept jobs go back: the thread started below runs them before it ends.
        DrainCoreThreadKeeping(record, stop == CORETHREAD_STOP_DROP_BOUND_JOB);
        if (stop == CORETHREAD_STOP_DROP_BOUND_JOB)
        {
            record->stateLock.UnlockUntracked();
            return false;
        }
    }
    std::atomic<UInt64>* epoch = g_memoryServices.rcuEpoch.load(std::memory_order_acquire);
    record->seenEpoch.store(epoch ? epoch->load(std::memory_order_acquire) : 0, std::memory_order_release);
    // An idle thread of the same priority takes the record over; the record stays locked until it does.
    while (CoreThread* pooled = IdlePool::Pop(record->priority))
    {
        Bool handed = HandOverToPooledThread(pooled, record, true);
        ReleaseCoreThreadRef(&pooled);
        if (handed)
            return true;
    }
    ThreadList::AssignIndex(record);
    if (!record->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto acquire = g_coreThreadStampHooks.acquire.load(std::memory_order_acquire))
            record->rcuStamp.store(acquire(record), std::memory_order_release);
    }
    Bool created = false;
    if (!g_threadCreateFails.load(std::memory_order_acquire))
    {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0)
        {
            (void)pthread_attr_setstacksize(&attributes, size_t(CORETHREAD_STACK_SIZE + CORETHREAD_STACK_RESERVE));
            (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            // The new thread's reference, taken before it can run. It counts as running from here: the layer's
            // end waits for it before it frees what a starting thread reads (the processor topology).
            AddReference(record);
            g_runningThreadCount.fetch_add(1, std::memory_order_acq_rel);
            pthread_t thread;
            created = pthread_create(&thread, &attributes, &CoreThreadProc, record) == 0;
            if (created)
            {
                record->handle.thread.store(thread, std::memory_order_release);
                record->hasHandle.store(true, std::memory_order_release);
            }
            else
            {
                CountThreadEnd();
                (void)ReleaseReference(record);
            }
            pthread_attr_destroy(&attributes);
        }
    }
    record->stateLock.UnlockUntracked();
    return created;
}

Bool StartJobOnOwnThread(CoreThread* standalone, CoreThread* caller, JobInterfacePart* job, Int16 priority)
{
    if (priority != standalone->priority && standalone->hasHandle.load(std::memory_order_acquire))
    {
        standalone->priority = priority;
        SetCoreThreadPriority(standalone->handle.tid.load(std::memory_order_acquire), priority);
        SetCoreThreadAffinity(&standalone->handle, standalone);
    }
    CoreJobState* state = EnsureJobState(job);
    CoreThread* none = nullptr;
    if (!state || !state->owner.compare_exchange_strong(none, caller, std::memory_order_acq_rel))
        return false;
    g_jobHooks.add.load(std::memory_order_acquire)(job->GetBlock());
    if (caller && caller->context.profiling.load(std::memory_order_relaxed))
    {
        ThreadProfileEvent event;
        event._time = ReadTimestampCounter();
        event._type = 0x1FF;
        event._job = UInt64(UIntPtr(job));
        (void)caller->context.ring.Push(event);
    }
    if (standalone->context.inbox.Push(job) && CoreThreadStart(standalone))
        return true;
    // Neither queued nor started: the job ends cancelled. One still in the inbox ends with the record.
    JobInterfacePart* left = nullptr;
    if (standalone->context.inbox.Pop(&left))
        FinishUnrunJob(left);
    return false;
}

namespace
{

void* CoreThreadProc(void* argument)
{
    auto* record = static_cast<CoreThread*>(argument);
    // The starter stores the pthread under the state lock; the thread's own id is known here only.
    record->stateLock.LockUntracked();
    record->handle.thread.store(pthread_self(), std::memory_order_release);
    record->handle.tid.store(gettid(), std::memory_order_release);
    record->stateLock.UnlockUntracked();
    SetCurrentCoreThread(record);
    SetCoreThreadPriority(gettid(), record->priority);
    ApplyFloatingPointSetUp();
    GetThreadStartedObservers()->NotifyAll();
    UInt64 top = (PrivateGetStackPointer() + 1023) & ~UInt64(1023);
    record->stackTop = top;
    record->stackLimit = top - UInt64(CORETHREAD_STACK_SIZE);
    record->waitStartStamp.store(0, std::memory_order_relaxed);
    if (RCUStamp* stamp = record->rcuStamp.load(std::memory_order_acquire))
    {
        if (auto wake = g_coreThreadStampHooks.wake.load(std::memory_order_acquire))
            wake(stamp);
    }
    while (record)
    {
        SetCoreThreadAffinity(&record->handle, record);
        CoreThread* next = RunCoreThreadRecord(record);
        if (next == record)
            continue;
        // The next record came with a reference of its own (the next-record slot's).
        ReleaseCoreThreadRef(&record);
        record = next;
    }
    SetCurrentCoreThread(GetDummyCoreThread(0));
    GetThreadEndedObservers()->NotifyAll();
    AllocatorBase* own = PrivateGetOwnThreadAllocator();
    std::atomic<UInt64>* epoch = g_memoryServices.rcuEpoch.load(std::memory_order_acquire);
    (void)CollectThreadGarbage(own ? own : GetThreadAllocator(), 1, epoch ? epoch->load() : 0);
    SetCurrentCoreThread(nullptr);
    g_floatingPointHooks.setFlushToZero.load(std::memory_order_acquire)(false);
    CountThreadEndOnceItsEndRan();
    return nullptr;
}

Int CountAffinityProcessors(Int* cpus, Int capacity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    Int count = 0;
    for (Int cpu = 0; cpu < CPU_SETSIZE && count < capacity; ++cpu)
    {
        if (CPU_ISSET(size_t(cpu), &set))
            cpus[count++] = cpu;
    }
    return count;
}

} // namespace

// ---- the layer.

Bool InitCoreThreads(Int threadCountSetting, Bool useCallingThreadAsMain)
{
    if (g_layerRunning.load(std::memory_order_acquire))
        return false;
    g_tlsState.store(1, std::memory_order_release);
    // After the memory layer's key (made with the first allocation): its end of a thread runs before this one's.
    pthread_once(&g_threadEndKeyOnce, &MakeThreadEndKey);
    ApplyFloatingPointSetUp();
    Int cpus[PROCESSOR_GROUPS * PROCESSORS_PER_GROUP];
    Int cpuCount = CountAffinityProcessors(cpus, PROCESSOR_GROUPS * PROCESSORS_PER_GROUP);
    Int workers = cpuCount > 0 ? cpuCount : 1;
    // Without its tables the topology would read as no cores at all, and affinity would have no processors.
    if (!LoadProcessorTopology(g_sysfsRoot.load(std::memory_order_acquire), cpus, cpuCount))
    {
        StopLine("The processor topology could not be read", __LINE__);
        g_tlsState.store(-1, std::memory_order_release);
        return false;
    }
    Int cores = GetTopologyPackageCount() >= 1 && GetTopologyCoreCount() >= 1 ? GetTopologyCoreCount() : 0;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > workers && cpuCount == 0)
        workers = Int(online);
    g_logicalProcessorCount.store(workers, std::memory_order_release);
    g_physicalCoreCount.store(cores, std::memory_order_release);
    g_extraLogicalCount.store(workers > cores ? workers - cores : 0, std::memory_order_release);
    g_efficiencyCoreCount.store(0, std::memory_order_release);
    if (threadCountSetting >= 1 && threadCountSetting <= 256)
        workers = threadCountSetting;
    g_workerThreadCount.store(workers, std::memory_order_release);
    // Sizes the reader-writer slots' per-thread bitmaps when their first block is made.
    g_rwLockJobThreadCount.store(workers, std::memory_order_release);

    CoreThreadHandle mainHandle;
    mainHandle.thread.store(pthread_self(), std::memory_order_relaxed);
    mainHandle.tid.store(gettid(), std::memory_order_relaxed);
    (void)DuplicateMainThreadHandle();
    if (g_setDebugThreadName)
        (void)pthread_setname_np(pthread_self(), "MainThread");
    if (g_dumpProcessorGroups)
    {
        g_topologyDumped.store(true, std::memory_order_release);
        DumpProcessorTopology();
    }
    if (!CreateMainCoreThread(GetMainThreadCoreQueue(), GetDefaultCoreQueue(), &mainHandle))
    {
        FreeMainCoreThread();
        // As the layer's free does: the job states of the records and markers that were made came from the pool,
        // the main record's stamp from the stamp pool.
        FreeCoreJobPool();
        (void)FreeRCUStampPool();
        FreeProcessorTopology();
        g_tlsState.store(-1, std::memory_order_release);
        return false;
    }
    CoreThread* main = GetMainCoreThread();
    if (!useCallingThreadAsMain)
    {
        ReleaseCoreThreadHandle(main);
        SetCurrentCoreThread(nullptr);
        (void)CreateCoreThreadForCurrentThread();
    }
    const Bool mainQueueMade = CoreJobQueue::CreateThreads(GetMainThreadCoreQueue(), THREADPRIORITY_NORMAL, 1, &main);
    if (ReturnIdleWorkersNow())
        (void)ReturnIdleWorkerThreads(0);
    ThreadList::Add(main);
    g_layerRunning.store(true, std::memory_order_release);
    CoreJobQueue* defaultQueue = GetDefaultCoreQueue();
    const Bool workersMade = CoreJobQueue::CreateThreads(defaultQueue, THREADPRIORITY_BELOW_NORMAL, workers, nullptr);
    for (Int32 i = 0; i < defaultQueue->threadCount; ++i)
        (void)CoreThreadStart(defaultQueue->threads[i]);
    g_CpuYieldDelegate.store(&CpuYield, std::memory_order_release);
    SetRCUEpochObserversOpen(true);
    if (!mainQueueMade || !workersMade)
    {
        // Fewer threads than asked for (a main thread queue without its thread, workers missing) is a failed
        // start; the layer runs with what was made until StopCoreThreads and FreeCoreThreads end it.
        StopLine("The threads of the job queues could not be made", __LINE__);
        return false;
    }
    return true;
}

void StopCoreThreads()
{
    if (!g_layerRunning.load(std::memory_order_acquire))
        return;
    BindMainThreadForShutdown();
    StopAllCoreThreads();
    StopCoreQueue(GetDefaultCoreQueue(), false);
    CoreJobQueue::Shutdown(GetStandaloneCoreQueue());
    // Everything retired through RCU is freed while the object system still runs; what is erased while it shuts
    // down waits for its registry again.
    SetRCUEpochObserversOpen(false);
    RunAllRCUObserversForShutdown();
}

void FreeCoreThreads()
{
    if (!g_layerRunning.load(std::memory_order_acquire))
        return;
    SetRCUEpochObserversOpen(false);
    CoreJobQueue::Shutdown(GetMainThreadCoreQueue());
    CoreJobQueue::Shutdown(GetStandaloneCoreQueue());
    StopCoreQueue(GetDefaultCoreQueue(), true);
    // A standalone thread whose job was cancelled before it ran may still be starting (it reads the topology
    // for its affinity), and a thread counts as ended only after its end ran: what follows frees what they use
    // (the job pool, the stamps, the lock slots). One still running user code after a while is left to itself.
    (void)WaitForCoreThreadEnds(2.0);
    ReleaseThreadAllocator(nullptr);
    FreeMainCoreThread();
    FreeCoreJobPool();
    // The main record gave its stamp back; a record that outlives the layer keeps the pool's storage alive.
    (void)FreeRCUStampPool();
    g_tlsState.store(-1, std::memory_order_release);
    for (ObserverList* list : {GetThreadStartedObservers(), GetThreadEndedObservers(), GetMainThreadIdleObservers()})
    {
        list->Destroy();
        list->counter.store(1, std::memory_order_release);
    }
    FreeProcessorTopology();
    g_topologyDumped.store(false, std::memory_order_release);
    g_affinityCounter.store(0, std::memory_order_release);
    g_mainThreadTid.store(0, std::memory_order_release);
    g_workerThreadCount.store(1, std::memory_order_release);
    g_rwLockJobThreadCount.store(0, std::memory_order_release);
    // Last: every thread that could hold a reader-writer slot has ended.
    FreeRWLockSlotBlocks();
    g_layerRunning.store(false, std::memory_order_release);
    // Nothing pools itself without the layer; the next start finds the pools open.
    ReopenIdlePools();
}

} // namespace zelvo
