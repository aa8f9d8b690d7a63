// The memory globals: choosing and ending the memory model, the memory limit, the three memory-observer
// lists, the physical memory size, and the hooks through which later layers join the memory services.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/block.h"

namespace zelvo
{

class AllocatorBase;
struct SymbolCache;

// Sets up the memory globals and the per-thread allocator of the chosen model: the debug allocator (debug),
// the C library (c), or, with neither, the release model (slot allocator). useThreadAsMain makes the calling
// thread the main thread. False when the set-up failed; memory then stays uninitialised. False also when memory
// is initialised already. debug wins over c. Starts the memory timer (zelvo/memorystatistics.h); a timer that
// cannot be started fails the set-up with a "Stop: " line.
[[nodiscard]] Bool InitMemoryGlobals(Bool debug, Bool c, Bool useThreadAsMain);
// The final memory shutdown (the argument is unused and null): merges the calling thread's allocator,
// releases the retired ones, points the allocation hook back at its default; the fallback system allocator
// answers from then on. Blocks of the ended model stay valid and may still be freed. The debug model's leak
// report comes out here (zelvo/debugallocator.h). The memory timer is released first; the large-block cache
// is emptied, and the timers are freed as the last step.
void FreeMemoryGlobals(void* unused);
// True between a successful InitMemoryGlobals and FreeMemoryGlobals.
Bool IsMemoryInitialized();
// Records whether the application is active.
void MemorySetApplicationActive(Bool active);
Bool IsMemoryApplicationActive();
// Empties the three observer lists and releases the memory caches (ReleaseUnusedMemory: the main allocator's
// reserve and the large-block cache).
void ClearMemoryObservers();

// The model that runs.
enum class MEMORY_MODEL : Int32
{
    NONE = 0,    // not initialised: the fallback system allocator
    RELEASE = 1, // slot allocator
    C = 2,       // C library
    DEBUG = 3,
};
MEMORY_MODEL GetMemoryModel();

// The physical memory in bytes (pages times page size); with available set, the available memory
// (MemAvailable, bounded by the address-space limit) when that is not larger. On failure a "Stop: " line and
// 1 GiB.
Int GetPhysicalMemorySize(Bool available);
// The bytes still available below the memory limit: threshold minus the allocated total, 0 above it; with no
// threshold, GetPhysicalMemorySize(true).
Int GetMemoryBelowLimit();
// The threshold in bytes that the system allocator's total is compared with; 0 means none.
void SetMemoryThreshold(Int bytes);
Int GetMemoryThreshold();

// Bytes in use summed over the calling thread's allocator, the main and the shared allocator and the large
// blocks of the large-block cache; with detail also over every live thread's allocator (the thread layer's
// records through iterateCoreThreads, else the memory layer's own list). Each allocator counts once. total
// (when given) receives the bytes held.
Int GetMemoryStatistics(Bool detail, Int* total);
// For the statistics: the calling thread's own allocator when it has one (asking makes none), and a walk of
// the per-thread allocators of running threads (visitor runs under the list's lock: it must not allocate).
AllocatorBase* PrivateGetOwnThreadAllocator();
void PrivateIterateLiveThreadAllocators(void (*visitor)(void* context, AllocatorBase* allocator), void* context);

// ---------------------------------------------------------------------------------------------------------
// Memory observers
// ---------------------------------------------------------------------------------------------------------

// Observer kinds.
inline constexpr Int MEMORY_OBSERVER_ALLOCATION_FAILED = 0; // an allocation failed, before the second try
inline constexpr Int MEMORY_OBSERVER_RETRY_FAILED = 1;      // the second try failed, before the last
inline constexpr Int MEMORY_OBSERVER_THRESHOLD = 2;         // the allocated total crossed the threshold upwards
inline constexpr Int MEMORY_OBSERVER_KINDS = 3;

using MemoryObserverFunction = void (*)(void* context);

// Appends an entry to the list of kind: the function wrapped in a job, run with context on queue (a
// CoreJobQueue; null: on the notifying thread); false for another kind, a null function, or when the list cannot
// grow.
[[nodiscard]] Bool AddMemoryObserver(Int kind, MemoryObserverFunction function, void* context, void* queue);
// Appends job (a job block; the list takes a reference of its own) to the list of kind, to run on queue (a
// CoreJobQueue; null: on the notifying thread); false for another kind, a null job, or when the list cannot grow.
[[nodiscard]] Bool AddMemoryObserverJob(Int kind, void* job, void* queue);
// Removes the first entry with this function and context; false when there is none. Once it returns the function
// is not called for this entry (a call under way on another thread has ended; a removal from inside the call
// itself does not wait).
Bool RemoveMemoryObserver(Int kind, MemoryObserverFunction function, void* context);
// The entries of a kind.
Int GetMemoryObserverCount(Int kind);

// Runs the entries of a list in order, outside every lock and without allocating (the storage found is held
// while its entries run; ones added or removed meanwhile count from the next notification). While it runs, the calling
// thread is inside a memory notification: a failing allocation then skips the low-memory protocol.
void NotifyMemoryObservers(Int kind);
// True while the calling thread runs memory observers (or the low-memory protocol).
Bool IsInsideMemoryNotification();
// Marks the calling thread as inside a memory notification while it lives (nests).
class MemoryNotificationScope
{
public:
    MemoryNotificationScope();
    ~MemoryNotificationScope();
    MemoryNotificationScope(const MemoryNotificationScope&) = delete;
    MemoryNotificationScope& operator=(const MemoryNotificationScope&) = delete;
};

// ---------------------------------------------------------------------------------------------------------
// Memory services: how later layers join. Each entry has a default that is the exact behaviour until its
// owner installs its own; readers load with acquire.
// ---------------------------------------------------------------------------------------------------------
// The defaults of the debug allocator's hooks below (stack capture, symbols, the Documents folder).
namespace MemoryServiceDefaults
{
Int CaptureStackBackTrace(Int framesToSkip, Block<void*> buffer);
Bool FindSymbol(const void* address, Char* name, Int nameSize, Char* module, Int moduleSize, SymbolCache* cache);
Bool DocumentsFilePath(const Char* name, Char* buffer, Int size);
} // namespace MemoryServiceDefaults

// The RCU layer's epoch word (16 at start) and its safe-stamp update, which the memory timer drives.
extern constinit std::atomic<UInt64> g_rcuEpoch;
void PrivateUpdateRCUSafeStamp();

// The defaults of the timer and thread-layer hooks below (the memory timer's services).
namespace MemoryServiceDefaults
{
void* TimerStart(void (*callback)(void* context), void* context, Float delay, Float period, Float tolerance);
void TimerRelease(void* timer);
void TimerDisableAll();
void TimerFreeAll();
Bool IterateCoreThreads(void (*visitor)(void* context, AllocatorBase* allocator), void* context);
} // namespace MemoryServiceDefaults

// The thread layer's entries (threadlist.cpp, corethread_posix.cpp); each works while the layer is down.
void ReturnIdleWorkerThreadsFromMemory(Int limit);
void ReleaseDeadCoreThreads(Bool wait);
// The worker count; 0 while the thread layer is down.
Int GetWorkerThreadCountForMemory();

struct MemoryServices
{
    // Ends pooled worker threads (0: all of them); never waits for the thread layer's locks.
    using ReturnIdleWorkerThreadsFn = void (*)(Int keep);
    // Gives back memory held in reserve; answers the bytes released. Default: empties the large-block cache.
    using ReleaseReservedMemoryFn = Int (*)();
    // Clears the weak references of a block whose weak mark is set; false when they could not be cleared
    // (the block must then stay). Default: WeakRefServices::ClearAllWeakReferences.
    using ClearWeakReferencesFn = Bool (*)(void* block);
    // The debug allocator's leak report. Default: ReportDebugAllocatorLeaks (nothing unless the debug model runs).
    using ReportLeaksFn = void (*)();
    // Captures up to buffer's count return addresses of the calling thread, skipping framesToSkip frames
    // besides its own; answers how many it wrote. Default: backtrace().
    using CaptureStackBackTraceFn = Int (*)(Int framesToSkip, Block<void*> buffer);
    // Names the code at a return address: the symbol into name and the module's file name (no directories)
    // into module, each zero-terminated within its size; false when no symbol is known. cache: the caller's
    // symbol cache (zelvo/stacktrace.h), which the leak report owns for one run. Default:
    // StackTraceImpl::PrivateFindSymbol. Null: the leak report prints addresses only. A replacement whose code
    // can go away (a module's) must be taken out again first: the leak report runs at the very end of the
    // process.
    using FindSymbolFn = Bool (*)(const void* address, Char* name, Int nameSize, Char* module, Int moduleSize,
                                  SymbolCache* cache);
    // The path of a file of the given name in the user's Documents folder, zero-terminated in buffer (size
    // bytes); false, with an empty buffer, when it does not fit. Default: $XDG_DOCUMENTS_DIR, else
    // $HOME/Documents, else the working directory.
    using DocumentsFilePathFn = Bool (*)(const Char* name, Char* buffer, Int size);
    // A periodic timer: callback(context) first after delay seconds, then every period seconds, at most
    // tolerance late; answers its handle, null when it could not be started. Default: a core timer (coretimer.h)
    // on the "core-timers" thread; one timer at a time.
    using TimerStartFn = void* (*)(void (*callback)(void* context), void* context, Float delay, Float period,
                                   Float tolerance);
    // No call of the timer starts after this; the default waits for a call that runs (CoreTimerRelease).
    using TimerReleaseFn = void (*)(void* timer);
    // No call of any timer starts after this (CoreTimerDisableAll).
    using TimerDisableAllFn = void (*)();
    // Frees every timer; the default frees the core timer layer and joins its thread (CoreTimerFreeAll).
    using TimerFreeAllFn = void (*)();
    // The RCU safe-stamp step, after the epoch moved (PrivateUpdateRCUSafeStamp).
    using UpdateRCUSafeStampFn = void (*)();
    // Frees the records of ended threads; wait: also waits for those still ending.
    using ReleaseDeadCoreThreadsFn = void (*)(Bool wait);
    // Calls visitor with the allocator of every thread record; false when there is no thread layer, and the
    // memory layer then walks its own list of thread allocators. Default: false.
    using IterateCoreThreadsFn = Bool (*)(void (*visitor)(void* context, AllocatorBase* allocator), void* context);
    // The number of worker threads (0 while the thread layer is down).
    using WorkerThreadCountFn = Int (*)();

    std::atomic<ReturnIdleWorkerThreadsFn> returnIdleWorkerThreads;
    std::atomic<ReleaseReservedMemoryFn> releaseReservedMemory;
    std::atomic<ClearWeakReferencesFn> clearWeakReferences;
    std::atomic<ReportLeaksFn> reportLeaks;
    // Initialised here, so that the table's initializer may leave them out.
    std::atomic<CaptureStackBackTraceFn> captureStackBackTrace{&MemoryServiceDefaults::CaptureStackBackTrace};
    std::atomic<FindSymbolFn> findSymbol{&MemoryServiceDefaults::FindSymbol};
    std::atomic<DocumentsFilePathFn> documentsFilePath{&MemoryServiceDefaults::DocumentsFilePath};
    std::atomic<TimerStartFn> timerStart{&MemoryServiceDefaults::TimerStart};
    std::atomic<TimerReleaseFn> timerRelease{&MemoryServiceDefaults::TimerRelease};
    std::atomic<TimerDisableAllFn> timerDisableAll{&MemoryServiceDefaults::TimerDisableAll};
    std::atomic<TimerFreeAllFn> timerFreeAll{&MemoryServiceDefaults::TimerFreeAll};
    // The global RCU epoch word, which every memory tick advances by 16.
    std::atomic<std::atomic<UInt64>*> rcuEpoch{&g_rcuEpoch};
    std::atomic<UpdateRCUSafeStampFn> updateRCUSafeStamp{&PrivateUpdateRCUSafeStamp};
    std::atomic<ReleaseDeadCoreThreadsFn> releaseDeadCoreThreads{&ReleaseDeadCoreThreads};
    std::atomic<IterateCoreThreadsFn> iterateCoreThreads{&MemoryServiceDefaults::IterateCoreThreads};
    std::atomic<WorkerThreadCountFn> workerThreadCount{&GetWorkerThreadCountForMemory};
};

extern constinit MemoryServices g_memoryServices;

namespace MemoryServiceDefaults
{
Int ReleaseReservedMemory();
Bool ClearWeakReferences(void* block);
void ReportLeaks();
} // namespace MemoryServiceDefaults

} // namespace zelvo
