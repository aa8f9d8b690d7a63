// The memory globals: the model and its allocators, the calling thread's allocator slot, the null allocator,
// the memory limit and observers, the physical memory size, and the System memory entry points.
#include "zelvo/memoryglobals.h"

#include <cstring>
#include <new>
#include <pthread.h>

#include "coreconditionvariable.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"

#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/debugallocator.h"
#include "zelvo/internedid.h"
#include "zelvo/largeblockcache.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/slotallocator.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Memory services
// ---------------------------------------------------------------------------------------------------------

namespace MemoryServiceDefaults
{

Bool ClearWeakReferences(void* block)
{
    // No weak reference can exist before the weak-reference services install their own check.
    if (block)
        SetWeakReferenceMark(block, false);
    return true;
}

void ReportLeaks()
{
    ReportDebugAllocatorLeaks();
}

} // namespace MemoryServiceDefaults

constinit MemoryServices g_memoryServices{
    &ReturnIdleWorkerThreadsFromMemory,
    &MemoryServiceDefaults::ReleaseReservedMemory,
    // The weak-reference services are part of the kernel, so their check is there from the start.
    &WeakRefServices::ClearAllWeakReferences,
    &MemoryServiceDefaults::ReportLeaks,
};

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Observer lists: job observer lists whose entries stay after a notification. A notification runs the entries
// of the storage it found, holding it, and allocates nothing; adding and removing leave that storage alone.
// ---------------------------------------------------------------------------------------------------------

constinit ObserverList g_observers[MEMORY_OBSERVER_KINDS]{};

// The job an observer function is wrapped in: the function, its context, and what a removal needs to know
// (whether it was removed, and how many calls are under way).
struct MemoryObserverJob
{
    JobBlockHead head;
    MemoryObserverFunction function;
    void* context;
    std::atomic<Int32> calls;
    std::atomic<Bool> removed;
};

// The observer job the calling thread runs (a removal from inside it must not wait for itself).
constinit thread_local const MemoryObserverJob* t_runningObserver = nullptr;

void* MemoryObserverDestruct(void* block)
{
    return block;
}

ErrorObject* MemoryObserverInvoke(void* block, void*)
{
    auto* job = static_cast<MemoryObserverJob*>(block);
    job->calls.fetch_add(1, std::memory_order_seq_cst);
    if (!job->removed.load(std::memory_order_seq_cst))
    {
        const MemoryObserverJob* outer = std::exchange(t_runningObserver, job);
        job->function(job->context);
        t_runningObserver = outer;
    }
    job->calls.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
}

const void* MemoryObserverGetInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? static_cast<const void*>("MemoryObserver") : nullptr;
}

constexpr JobInterface MEMORY_OBSERVER_INTERFACE{&MemoryObserverDestruct, &MemoryObserverInvoke, &MemoryObserverGetInfo,
                                                 nullptr};

struct ObserverKey
{
    MemoryObserverFunction function;
    void* context;
};

Bool MatchesObserver(const ObserverEntry& entry, void* data)
{
    const auto* job = static_cast<const MemoryObserverJob*>(entry.job.Get());
    const auto* key = static_cast<const ObserverKey*>(data);
    return job && job->head.part.jumpTable == &MEMORY_OBSERVER_INTERFACE && job->function == key->function &&
           job->context == key->context;
}

constinit thread_local Int t_notificationDepth = 0;

// ---------------------------------------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------------------------------------

constinit std::atomic<Int> g_threshold{0};
constinit std::atomic<Bool> g_applicationActive{false};

constexpr Int FALLBACK_PHYSICAL_MEMORY = Int(1) << 30;

// ---------------------------------------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------------------------------------

struct AllocatorList
{
    AllocatorBase** items;
    Int count;
    Int capacity;
};

Bool Append(AllocatorList& list, AllocatorBase* allocator)
{
    if (list.count == list.capacity)
    {
        Int capacity = list.capacity ? list.capacity * 2 : 16;
        auto* items =
            static_cast<AllocatorBase**>(PosixHeapRealloc(list.items, capacity * Int(sizeof(AllocatorBase*))));
        if (!items)
            return false;
        list.items = items;
        list.capacity = capacity;
    }
    list.items[list.count++] = allocator;
    return true;
}

Bool Remove(AllocatorList& list, AllocatorBase* allocator)
{
    for (Int i = 0; i < list.count; ++i)
    {
        if (list.items[i] == allocator)
        {
            list.items[i] = list.items[--list.count];
            return true;
        }
    }
    return false;
}

struct MemoryState
{
    std::atomic<Bool> initialized;
    std::atomic<UInt64> generation;
    std::atomic<MEMORY_MODEL> model;
    std::atomic<AllocatorBase*> shared;
    std::atomic<AllocatorBase*> main;
    std::atomic<UInt64> mainThread;
    // Makes the per-thread allocator of the model; null when every thread uses the shared one.
    AllocatorBase* (*createThreadAllocator)(AllocatorBase* shared);

    // Guards the lists.
    Spinlock lock;
    AllocatorList live;      // per-thread allocators of running threads
    AllocatorList retired;   // merged allocators of ended threads, destroyed by ReleaseThreadAllocator(null)
    AllocatorList lingering; // allocators that could not be merged, so still hold blocks; never destroyed
};

constinit MemoryState g_state{};

// The calling thread's allocator slot. current is what GetThreadAllocator answers while generation matches
// the model's; real is the thread's own allocator (kept while the null allocator is on).
struct ThreadSlot
{
    AllocatorBase* current;
    UInt64 currentGeneration;
    AllocatorBase* real;
    UInt64 realGeneration;
    Bool realOwned; // real is a per-thread allocator made for this thread
    Bool nullEnabled;
    Bool keySet;
};

constinit thread_local ThreadSlot t_slot{};

// The calling thread's allocations that its allocator answered with null (GetRefusedAllocationCount).
constinit thread_local UInt64 t_refusedAllocations = 0;

// A block the thread's allocator answered for size bytes: a null answer is counted as a refusal.
inline void* CountRefusal(void* block, Int size)
{
    if (!block && size > 0) [[unlikely]]
        ++t_refusedAllocations;
    return block;
}

pthread_key_t g_threadEndKey;
pthread_once_t g_threadEndKeyOnce = PTHREAD_ONCE_INIT;
constinit std::atomic<Bool> g_threadEndKeyMade{false};

// ---------------------------------------------------------------------------------------------------------
// The null allocator
// ---------------------------------------------------------------------------------------------------------

class NullAllocator final : public AllocatorBase
{
public:
    constexpr NullAllocator() = default;

    void Destroy() override {}
    void* Alloc(Int, Bool, const SourceLocation*) override { return nullptr; }
    void* Realloc(void*, Int, const SourceLocation*) override { return nullptr; }
    void Free(void* block) override { FreeAnyBlock(block); }
    Int GetBlockSize(const void* block) override { return GetAnyBlockSize(block); }
    Int ReleaseUnused(Bool) override { return 0; }
    void GetStatistics(AllocatorStatistics*) override {}
    Bool MergeInto(AllocatorBase*) override { return true; }
    Bool EnumerateBlocks(AllocatorBlockCallback, void*) override { return false; }
    void SetThreadId(UInt64) override
    {
        // Shared by every thread that switches to it.
    }
};

constinit NullAllocator g_nullAllocator{};

UInt64 Generation()
{
    return g_state.generation.load(std::memory_order_acquire);
}

Int TrimMainAllocator()
{
    return GetMainAllocator()->ReleaseUnused(true);
}

void ThreadEnded(void*);

void MakeThreadEndKey()
{
    if (pthread_key_create(&g_threadEndKey, &ThreadEnded) == 0)
        g_threadEndKeyMade.store(true, std::memory_order_release);
}

// Asks for ThreadEnded at the end of the calling thread.
void WatchThreadEnd(ThreadSlot& slot)
{
    if (slot.keySet)
        return;
    pthread_once(&g_threadEndKeyOnce, &MakeThreadEndKey);
    if (g_threadEndKeyMade.load(std::memory_order_acquire) &&
        pthread_setspecific(g_threadEndKey, reinterpret_cast<void*>(UIntPtr(1))) == 0)
        slot.keySet = true;
}

// The thread's own allocator, when it belongs to the running model.
AllocatorBase* RealAllocator(const ThreadSlot& slot)
{
    return slot.real && slot.realGeneration == Generation() ? slot.real : nullptr;
}

// Leaves the slot as if the thread had never asked for an allocator (the null allocator's state stays).
void ForgetRealAllocator(ThreadSlot& slot)
{
    slot.real = nullptr;
    slot.realGeneration = 0;
    slot.realOwned = false;
    if (!slot.nullEnabled)
    {
        slot.current = nullptr;
        slot.currentGeneration = 0;
    }
}

// Merges the heap of every thread that ends without the thread layer's own end step (alien threads and threads
// without a record; the thread procedure merges its heap first), so its blocks stay valid.
void ThreadEnded(void*)
{
    ThreadSlot& slot = t_slot;
    slot.keySet = false;
    // Also an allocator of an earlier model: it is still listed unless it was released already.
    AllocatorBase* real = slot.real;
    Bool owned = slot.realOwned;
    slot = ThreadSlot{};
    if (real && owned)
        ReleaseThreadAllocator(real);
    // The main thread ended: the shared allocator frees from now on.
    UInt64 self = CurrentAllocatorThreadId();
    if (g_state.mainThread.compare_exchange_strong(self, 0, std::memory_order_acq_rel))
    {
        if (AllocatorBase* shared = g_state.shared.load(std::memory_order_acquire))
            g_state.main.store(shared, std::memory_order_release);
    }
}

AllocatorBase* MakeThreadAllocator(ThreadSlot& slot)
{
    UInt64 generation = Generation();
    if (slot.nullEnabled)
    {
        slot.current = &g_nullAllocator;
        slot.currentGeneration = generation;
        return &g_nullAllocator;
    }
    if (!g_state.initialized.load(std::memory_order_acquire))
        return GetSystemAllocator();
    if (AllocatorBase* real = RealAllocator(slot))
    {
        slot.current = real;
        slot.currentGeneration = generation;
        return real;
    }
    // An allocator of an earlier model that the thread kept across the shutdown is handed over first.
    if (slot.real && slot.realOwned)
        ReleaseThreadAllocator(slot.real);
    AllocatorBase* shared = g_state.shared.load(std::memory_order_acquire);
    AllocatorBase* allocator = shared;
    Bool owned = false;
    if (g_state.createThreadAllocator)
    {
        if (AllocatorBase* made = g_state.createThreadAllocator(shared))
        {
            made->AttachToThread();
            g_state.lock.LockUntracked();
            Bool listed = Append(g_state.live, made);
            g_state.lock.UnlockUntracked();
            if (listed)
            {
                allocator = made;
                owned = true;
            }
            else
            {
                made->MergeInto(shared);
                made->Destroy();
            }
        }
    }
    slot.real = allocator;
    slot.realGeneration = generation;
    slot.realOwned = owned;
    slot.current = allocator;
    slot.currentGeneration = generation;
    if (owned)
        WatchThreadEnd(slot);
    return allocator;
}

void StopLine(const Char* text, const SourceLocation* location)
{
    if (location)
        OutputStop(text, location->GetLine(), location->file);
    else
        OutputStop(text, 0, nullptr);
}

// The weak-reference check before a block changes owner or is freed: true when the block may go on. Inline, so
// that System::Free stays one function without saved registers up to the allocator's Free.
inline __attribute__((always_inline)) Bool ClearWeakReferencesOf(void* block)
{
    if (!MayCarryWeakMark(block) || !HasWeakReferenceMark(block))
        return true;
    return g_memoryServices.clearWeakReferences.load(std::memory_order_acquire)(block);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Observers
// ---------------------------------------------------------------------------------------------------------

MemoryNotificationScope::MemoryNotificationScope()
{
    ++t_notificationDepth;
}

MemoryNotificationScope::~MemoryNotificationScope()
{
    --t_notificationDepth;
}

Bool IsInsideMemoryNotification()
{
    return t_notificationDepth > 0;
}

Bool AddMemoryObserverJob(Int kind, void* job, void* queue)
{
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS || !job)
        return false;
    // A failing allocation of the list must not start the low-memory protocol, which notifies this list.
    MemoryNotificationScope scope;
    return g_observers[kind].Add(job, static_cast<CoreJobQueue*>(queue));
}

Bool AddMemoryObserver(Int kind, MemoryObserverFunction function, void* context, void* queue)
{
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS || !function)
        return false;
    MemoryNotificationScope scope;
    void* memory = HookAlloc(Int(sizeof(MemoryObserverJob)), true, nullptr);
    if (!memory)
        return false;
    auto* job = new (memory) MemoryObserverJob{};
    job->head.part.jumpTable = &MEMORY_OBSERVER_INTERFACE;
    job->function = function;
    job->context = context;
    SetReferenceCountWord(job, REFERENCE_ONE);
    JobRef held = JobRef::Adopt(job);
    return AddMemoryObserverJob(kind, held.Get(), queue);
}

Bool RemoveMemoryObserver(Int kind, MemoryObserverFunction function, void* context)
{
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS)
        return false;
    ObserverKey key{function, context};
    JobRef removed;
    {
        MemoryNotificationScope scope;
        if (!g_observers[kind].RemoveIf(&MatchesObserver, &key, &removed))
            return false;
    }
    // A notification may still hold the entry, or its job may be queued: it calls nothing from now on, and a call
    // under way elsewhere ends before this returns (a removal from inside the call does not wait for itself).
    auto* job = static_cast<MemoryObserverJob*>(removed.Get());
    job->removed.store(true, std::memory_order_seq_cst);
    Int32 own = t_runningObserver == job ? 1 : 0;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, job};
    while (job->calls.load(std::memory_order_seq_cst) > own)
        PrivateSpinBackoff(&spin);
    return true;
}

Int GetMemoryObserverCount(Int kind)
{
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS)
        return 0;
    ObserverList& list = g_observers[kind];
    list.lock.LockUntracked();
    Int count = list.count;
    list.lock.UnlockUntracked();
    return count;
}

void NotifyMemoryObservers(Int kind)
{
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS)
        return;
    MemoryNotificationScope scope;
    g_observers[kind].NotifyAll();
}

void ClearMemoryObservers()
{
    for (ObserverList& list : g_observers)
        list.Destroy();
    (void)ReleaseUnusedMemory();
}

// ---------------------------------------------------------------------------------------------------------
// Limits and physical memory
// ---------------------------------------------------------------------------------------------------------

void SetMemoryThreshold(Int bytes)
{
    g_threshold.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

Int GetMemoryThreshold()
{
    return g_threshold.load(std::memory_order_relaxed);
}

Int GetPhysicalMemorySize(Bool available)
{
    Int physical = 0;
    Int free = 0;
    if (!PosixPhysicalMemory(&physical) || (available && !PosixAvailableMemory(&free)))
    {
        ZELVO_STOP("GlobalMemoryStatusEx failed: this should never happen.");
        return FALLBACK_PHYSICAL_MEMORY;
    }
    if (!available)
        return physical;
    Int limit = -1;
    if (PosixAddressSpaceLimit(&limit) && limit >= 0 && limit < free)
        free = limit;
    return free < physical ? free : physical;
}

Int GetMemoryBelowLimit()
{
    Int threshold = GetMemoryThreshold();
    if (threshold <= 0)
        return GetPhysicalMemorySize(true);
    Int total = SystemAllocator::GetAllocatedTotal();
    return total < threshold ? threshold - total : 0;
}

AllocatorBase* PrivateGetOwnThreadAllocator()
{
    return g_state.initialized.load(std::memory_order_acquire) ? RealAllocator(t_slot) : nullptr;
}

void PrivateIterateLiveThreadAllocators(void (*visitor)(void* context, AllocatorBase* allocator), void* context)
{
    if (!visitor)
        return;
    // Under the lock, so that no listed allocator is merged and destroyed while the visitor reads it.
    g_state.lock.LockUntracked();
    for (Int i = 0; i < g_state.live.count; ++i)
        visitor(context, g_state.live.items[i]);
    g_state.lock.UnlockUntracked();
}

// ---------------------------------------------------------------------------------------------------------
// The model's life
// ---------------------------------------------------------------------------------------------------------

Bool InitMemoryGlobals(Bool debug, Bool c, Bool useThreadAsMain)
{
    if (g_state.initialized.load(std::memory_order_acquire))
        return false;
    // Every model's shared allocator is a static object, so its blocks outlive the model.
    AllocatorBase* shared = GetCLibraryAllocator();
    AllocatorBase* (*createThreadAllocator)(AllocatorBase*) = nullptr;
    MEMORY_MODEL model = MEMORY_MODEL::C;
    if (debug)
    {
        // One allocator for every thread: it keeps all blocks in its own tables.
        model = MEMORY_MODEL::DEBUG;
        shared = GetDebugAllocator();
    }
    else if (!c)
    {
        model = MEMORY_MODEL::RELEASE;
        shared = GetSharedSlotAllocator();
        createThreadAllocator = &CreateSlotAllocator;
    }
    g_state.createThreadAllocator = createThreadAllocator;
    g_state.shared.store(shared, std::memory_order_release);
    g_state.main.store(shared, std::memory_order_release);
    g_state.mainThread.store(0, std::memory_order_release);
    g_state.model.store(model, std::memory_order_release);
    g_state.initialized.store(true, std::memory_order_release);
    g_state.generation.fetch_add(1, std::memory_order_acq_rel);
    if (useThreadAsMain)
        UpdateMainThreadAllocator();
    g_coreHooks.alloc.store(&SystemHookAlloc, std::memory_order_release);
    g_coreHooks.free.store(&SystemHookFree, std::memory_order_release);
    g_coreHooks.blockSize.store(&SystemHookBlockSize, std::memory_order_release);
    if (!PrivateStartMemoryTimer())
    {
        ZELVO_STOP("The memory timer could not be started; memory was not initialized.");
        FreeMemoryGlobals(nullptr);
        return false;
    }
    return true;
}

void FreeMemoryGlobals(void*)
{
    if (!g_state.initialized.load(std::memory_order_acquire))
        return;
    const Bool debugModel = g_state.model.load(std::memory_order_acquire) == MEMORY_MODEL::DEBUG;
    // Still through the model's hooks: the buckets were taken from it.
    PrivateFreeEmptyInternedIdShards();
    // No tick starts from here on; the timers are freed as the last step.
    PrivateReleaseMemoryTimer();
    // From here on, what is allocated outlives the model: the default hook's blocks are freed by anyone.
    g_coreHooks.alloc.store(&CoreHookDefaults::Alloc, std::memory_order_release);
    g_coreHooks.free.store(&CoreHookDefaults::Free, std::memory_order_release);
    g_coreHooks.blockSize.store(&CoreHookDefaults::BlockSize, std::memory_order_release);

    ThreadSlot& slot = t_slot;
    if (AllocatorBase* real = RealAllocator(slot); real && slot.realOwned)
        ReleaseThreadAllocator(real);
    ForgetRealAllocator(slot);
    ReleaseThreadAllocator(nullptr);

    AllocatorBase* shared = g_state.shared.load(std::memory_order_acquire);
    g_state.initialized.store(false, std::memory_order_release);
    g_state.generation.fetch_add(1, std::memory_order_acq_rel);
    g_state.main.store(nullptr, std::memory_order_release);
    g_state.mainThread.store(0, std::memory_order_release);
    // The shared allocator stays recorded: a thread of the ended model that ends later merges into it.
    g_state.model.store(MEMORY_MODEL::NONE, std::memory_order_release);
    g_state.createThreadAllocator = nullptr;

    // The shared allocator stays: blocks of the ended model may still be freed (at-exit destructors).
    if (shared)
        (void)shared->ReleaseUnused(true);
    (void)GetLargeBlockCache()->ReleaseUnused(true);
    // After everything the shutdown gave back, so that only real leaks are listed.
    if (debugModel)
        GetDebugAllocator()->ReportLeaks(true);
    PrivateFreeMemoryTimers();
}

Bool IsMemoryInitialized()
{
    return g_state.initialized.load(std::memory_order_acquire);
}

MEMORY_MODEL GetMemoryModel()
{
    return g_state.model.load(std::memory_order_acquire);
}

void MemorySetApplicationActive(Bool active)
{
    g_applicationActive.store(active, std::memory_order_relaxed);
}

Bool IsMemoryApplicationActive()
{
    return g_applicationActive.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------------
// The thread slot
// ---------------------------------------------------------------------------------------------------------

namespace
{

// GetThreadAllocator and GetMainAllocator inline, for the memory entry points below: their fast paths then make
// no call but the allocator's own.
inline __attribute__((always_inline)) AllocatorBase* ThreadAllocator()
{
    if (IsMemoryCrashMode()) [[unlikely]]
        return GetSystemAllocator();
    ThreadSlot& slot = t_slot;
    if (slot.current && slot.currentGeneration == Generation()) [[likely]]
        return slot.current;
    return MakeThreadAllocator(slot);
}

inline __attribute__((always_inline)) AllocatorBase* MainAllocator()
{
    if (!g_state.initialized.load(std::memory_order_acquire)) [[unlikely]]
        return GetSystemAllocator();
    AllocatorBase* main = g_state.main.load(std::memory_order_acquire);
    return main ? main : GetSystemAllocator();
}

} // namespace

AllocatorBase* GetThreadAllocator()
{
    return ThreadAllocator();
}

void ReleaseThreadAllocator(AllocatorBase* allocator)
{
    if (!allocator)
    {
        g_state.lock.LockUntracked();
        AllocatorList retired = g_state.retired;
        g_state.retired = AllocatorList{};
        g_state.lock.UnlockUntracked();
        for (Int i = 0; i < retired.count; ++i)
            retired.items[i]->Destroy();
        PosixHeapFree(retired.items);
        return;
    }
    g_state.lock.LockUntrackedYielding();
    Bool listed = Remove(g_state.live, allocator);
    g_state.lock.UnlockUntracked();
    if (!listed)
        return;
    AllocatorBase* shared = g_state.shared.load(std::memory_order_acquire);
    if (!shared)
        shared = GetSystemAllocator();
    // The main thread ending leaves the shared allocator as the main one.
    AllocatorBase* expected = allocator;
    if (g_state.main.compare_exchange_strong(expected, shared, std::memory_order_acq_rel))
        g_state.mainThread.store(0, std::memory_order_release);
    ThreadSlot& slot = t_slot;
    if (slot.real == allocator)
        ForgetRealAllocator(slot);
    Bool merged = allocator->MergeInto(shared);
    allocator->SetThreadId(0);
    // An allocator that cannot be listed is never destroyed, so its blocks stay valid.
    g_state.lock.LockUntrackedYielding();
    (void)Append(merged ? g_state.retired : g_state.lingering, allocator);
    g_state.lock.UnlockUntracked();
}

void UpdateMainThreadAllocator()
{
    if (!g_state.initialized.load(std::memory_order_acquire) || IsMemoryCrashMode())
        return;
    ThreadSlot& slot = t_slot;
    AllocatorBase* real = RealAllocator(slot);
    if (!real)
    {
        // With the null allocator on, the thread's own allocator is made behind it.
        Bool nullEnabled = slot.nullEnabled;
        slot.nullEnabled = false;
        real = MakeThreadAllocator(slot);
        slot.nullEnabled = nullEnabled;
        if (nullEnabled)
        {
            slot.current = &g_nullAllocator;
            slot.currentGeneration = Generation();
        }
    }
    g_state.main.store(real, std::memory_order_release);
    g_state.mainThread.store(CurrentAllocatorThreadId(), std::memory_order_release);
    WatchThreadEnd(slot);
}

UInt64 GetMainThreadId()
{
    return g_state.initialized.load(std::memory_order_acquire) ? g_state.mainThread.load(std::memory_order_acquire) : 0;
}

void UseSystemAllocatorForThread()
{
    UseAllocatorForThread(GetSystemAllocator());
}

void PrivateUseSystemAllocatorKeepingHeap()
{
    if (!g_state.initialized.load(std::memory_order_acquire))
        return;
    ThreadSlot& slot = t_slot;
    slot.current = GetSystemAllocator();
    slot.currentGeneration = Generation();
}

void UseAllocatorForThread(AllocatorBase* allocator)
{
    if (!allocator || !g_state.initialized.load(std::memory_order_acquire))
        return;
    ThreadSlot& slot = t_slot;
    AllocatorBase* real = RealAllocator(slot);
    if (real && slot.realOwned)
        ReleaseThreadAllocator(real);
    UInt64 generation = Generation();
    slot.real = allocator;
    slot.realGeneration = generation;
    slot.realOwned = false;
    if (!slot.nullEnabled)
    {
        slot.current = slot.real;
        slot.currentGeneration = generation;
    }
}

AllocatorBase* GetMainAllocator()
{
    return MainAllocator();
}

AllocatorBase* GetSharedAllocator()
{
    if (!g_state.initialized.load(std::memory_order_acquire))
        return GetSystemAllocator();
    AllocatorBase* shared = g_state.shared.load(std::memory_order_acquire);
    return shared ? shared : GetSystemAllocator();
}

// ---------------------------------------------------------------------------------------------------------
// The null allocator
// ---------------------------------------------------------------------------------------------------------

Bool EnableNullAllocator()
{
    ThreadSlot& slot = t_slot;
    if (slot.nullEnabled)
        return false;
    slot.nullEnabled = true;
    slot.current = &g_nullAllocator;
    slot.currentGeneration = Generation();
    return true;
}

Bool DisableNullAllocator()
{
    ThreadSlot& slot = t_slot;
    if (!slot.nullEnabled)
        return false;
    slot.nullEnabled = false;
    slot.current = RealAllocator(slot);
    slot.currentGeneration = slot.current ? Generation() : 0;
    return true;
}

Bool IsNullAllocatorEnabled()
{
    return t_slot.nullEnabled;
}

AllocatorBase* GetNullAllocator()
{
    return &g_nullAllocator;
}

// ---------------------------------------------------------------------------------------------------------
// System memory entry points
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The thread allocator when the slot answers it at once (no crash mode, the slot of the running model), else null.
inline __attribute__((always_inline)) AllocatorBase* ReadyThreadAllocator()
{
    if (IsCrashModeEntered()) [[unlikely]]
        return nullptr;
    ThreadSlot& slot = t_slot;
    return slot.currentGeneration == Generation() ? slot.current : nullptr;
}

__attribute__((noinline)) void* AllocFromThreadAllocator(Int size, Bool clear, const SourceLocation& location)
{
    return CountRefusal(ThreadAllocator()->Alloc(size, clear, &location), size);
}

// A free that needs more than the main allocator's Free: the weak references of a marked block first, or the
// system allocator as the main one.
__attribute__((noinline)) void FreeSlowly(void* block)
{
    if (!ClearWeakReferencesOf(block))
        return;
    MainAllocator()->Free(block);
}

} // namespace

// Alloc and Free keep their common case free of calls but the allocator's own (and Free of saved registers): the
// rest goes out of line.
void* SystemImpl::Alloc(Int size, const SourceLocation& location)
{
    AllocatorBase* allocator = ReadyThreadAllocator();
    if (!allocator) [[unlikely]]
        return AllocFromThreadAllocator(size, false, location);
    return CountRefusal(allocator->Alloc(size, false, &location), size);
}

void* SystemImpl::AllocClear(Int size, const SourceLocation& location)
{
    AllocatorBase* allocator = ReadyThreadAllocator();
    if (!allocator) [[unlikely]]
        return AllocFromThreadAllocator(size, true, location);
    return CountRefusal(allocator->Alloc(size, true, &location), size);
}

void* SystemImpl::Realloc(void* block, Int size, const SourceLocation& location)
{
    if (block)
    {
        // The other owners, or weak references that stay, would keep pointing at the freed memory.
        if (ReferenceCountWord(block) >= REFERENCE_LAST_LIMIT)
        {
            StopLine("Having more than one strong reference to a block which is going to be reallocated is unsafe.",
                     &location);
            return nullptr;
        }
        if (!ClearWeakReferencesOf(block))
        {
            StopLine("You cannot take ownership of a block which is going to be reallocated.", &location);
            return nullptr;
        }
    }
    return CountRefusal(GetThreadAllocator()->Realloc(block, size, &location), size);
}

void SystemImpl::Free(void* block)
{
    if (!block)
        return;
    AllocatorBase* main = g_state.initialized.load(std::memory_order_acquire)
                              ? g_state.main.load(std::memory_order_acquire)
                              : nullptr;
    if (!main || (MayCarryWeakMark(block) && HasWeakReferenceMark(block))) [[unlikely]]
        return FreeSlowly(block);
    main->Free(block);
}

void SystemImpl::PrivateFreeWithDestructor(void* block, void (*destructor)(void* block))
{
    if (!block || !ClearWeakReferencesOf(block))
        return;
    if (destructor)
        destructor(block);
    GetMainAllocator()->Free(block);
}

Int SystemImpl::GetAllocSize(const void* block)
{
    return block ? GetThreadAllocator()->GetBlockSize(block) : 0;
}

Int SystemImpl::MemoryDiagnostics(Int kind, Int* total, Int* available)
{
    if (available)
        *available = GetMemoryBelowLimit();
    switch (kind)
    {
    case -1:
        return 0;
    case 2:
        g_memoryServices.reportLeaks.load(std::memory_order_acquire)();
        return GetMemoryStatistics(false, total);
    case 3:
        return EnableNullAllocator() ? 1 : 0;
    case 4:
        return DisableNullAllocator() ? 1 : 0;
    case 5:
        return TrimMainAllocator();
    case 1:
        return GetMemoryStatistics(true, total);
    default:
        return GetMemoryStatistics(false, total);
    }
}

void SystemImpl::SetMemoryAllocationThreshold(Int bytes)
{
    SetMemoryThreshold(bytes);
}

void* SystemHookAlloc(Int size, Bool clear, const SourceLocation* location)
{
    return CountRefusal(GetThreadAllocator()->Alloc(size, clear, location), size);
}

UInt64 GetRefusedAllocationCount()
{
    return t_refusedAllocations;
}

void SystemHookFree(void* block)
{
    System::Free(block);
}

Int SystemHookBlockSize(const void* block)
{
    return System::GetAllocSize(block);
}

} // namespace zelvo
