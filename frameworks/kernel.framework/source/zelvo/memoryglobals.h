// The memory globals: choosing and ending the memory model, the memory limit, the three memory-observer
// lists, the physical memory size, and the hooks through which later layers join the memory services.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

class AllocatorBase;

// Sets up the memory globals and the per-thread allocator of the chosen model: the debug allocator (debug),
// the C library (c), or, with neither, the release model (slot allocator). useThreadAsMain makes the calling
// thread the main thread. False when the set-up failed (the debug model is not available yet and answers
// false with a critical line); memory then stays uninitialised. False also when memory is initialised already.
[[nodiscard]] Bool InitMemoryGlobals(Bool debug, Bool c, Bool useThreadAsMain);
// The final memory shutdown (the argument is unused and null): merges the calling thread's allocator,
// releases the retired ones, points the allocation hook back at its default; the fallback system allocator
// answers from then on. Blocks of the ended model stay valid and may still be freed.
void FreeMemoryGlobals(void* unused);
// True between a successful InitMemoryGlobals and FreeMemoryGlobals.
Bool IsMemoryInitialized();
// Records whether the application is active.
void MemorySetApplicationActive(Bool active);
Bool IsMemoryApplicationActive();
// Empties the three observer lists and trims the main allocator.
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

// Bytes in use summed over the calling thread's allocator, the main and the shared allocator; total (when
// given) receives the bytes held.
Int GetMemoryStatistics(Bool detail, Int* total);

// ---------------------------------------------------------------------------------------------------------
// Memory observers
// ---------------------------------------------------------------------------------------------------------

// Observer kinds.
inline constexpr Int MEMORY_OBSERVER_ALLOCATION_FAILED = 0; // an allocation failed, before the second try
inline constexpr Int MEMORY_OBSERVER_RETRY_FAILED = 1;      // the second try failed, before the last
inline constexpr Int MEMORY_OBSERVER_THRESHOLD = 2;         // the allocated total crossed the threshold upwards
inline constexpr Int MEMORY_OBSERVER_KINDS = 3;

using MemoryObserverFunction = void (*)(void* context);

// One entry of an observer list. A null queue means the entry runs directly on the notifying thread.
struct MemoryObserverEntry
{
    MemoryObserverFunction function;
    void* context;
    void* queue;
};

// Appends an entry to the list of kind; false for another kind, a null function, or when the list cannot
// grow.
[[nodiscard]] Bool AddMemoryObserver(Int kind, MemoryObserverFunction function, void* context, void* queue);
// Removes the first entry with this function and context; false when there is none.
Bool RemoveMemoryObserver(Int kind, MemoryObserverFunction function, void* context);
// The entries of a kind.
Int GetMemoryObserverCount(Int kind);

// Runs the entries of a list in order through the observer runner, outside every lock (the list's lock is
// held only while entries are copied out). While it runs, the calling thread is inside a memory notification:
// a failing allocation then skips the low-memory protocol.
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
struct MemoryServices
{
    // Ends pooled worker threads (0: all of them). Default: nothing (no pool yet).
    using ReturnIdleWorkerThreadsFn = void (*)(Int keep);
    // Gives back memory held in reserve (the large-block cache); answers the bytes released. Default: 0.
    using ReleaseReservedMemoryFn = Int (*)();
    // Runs one observer entry. Default: calls function(context) directly.
    using RunObserverEntryFn = void (*)(const MemoryObserverEntry* entry, Int kind);
    // Clears the weak references of a block whose weak mark is set; false when they could not be cleared
    // (the block must then stay). Default: clears the mark and answers true.
    using ClearWeakReferencesFn = Bool (*)(void* block);
    // The debug allocator's leak report. Default: nothing.
    using ReportLeaksFn = void (*)();

    std::atomic<ReturnIdleWorkerThreadsFn> returnIdleWorkerThreads;
    std::atomic<ReleaseReservedMemoryFn> releaseReservedMemory;
    std::atomic<RunObserverEntryFn> runObserverEntry;
    std::atomic<ClearWeakReferencesFn> clearWeakReferences;
    std::atomic<ReportLeaksFn> reportLeaks;
};

extern constinit MemoryServices g_memoryServices;

namespace MemoryServiceDefaults
{
void ReturnIdleWorkerThreads(Int keep);
Int ReleaseReservedMemory();
void RunObserverEntry(const MemoryObserverEntry* entry, Int kind);
Bool ClearWeakReferences(void* block);
void ReportLeaks();
} // namespace MemoryServiceDefaults

} // namespace zelvo
