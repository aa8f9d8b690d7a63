// Execution jobs: the registered jobs of the modules, run once in id order on a queue of one worker, followed by
// the application's main job and an end marker whose end tells that all of them have ended.
#include <atomic>
#include <cfloat>
#include <new>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/invokecondition.h"
#include "zelvo/dataregistration.h"
#include "zelvo/executionjobs.h"
#include "zelvo/job.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/sortedids.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

namespace
{

// The process-wide state: the queue with its token and the end marker are replaced together under the lock.
Spinlock g_lock;
JobQueueImpl* g_queue = nullptr; // counted
JobQueueToken g_token = nullptr;
void* g_endMarker = nullptr; // counted job block
constinit std::atomic<UChar> g_cancelled{0};

// The end marker: a job that does nothing.
void* DestructMarker(void* block)
{
    return block;
}

ErrorObject* InvokeMarker(void*, void*)
{
    return nullptr;
}

const void* MarkerInfo(const void*, Int, Int)
{
    return nullptr;
}

constexpr JobInterface END_MARKER_INTERFACE{&DestructMarker, &InvokeMarker, &MarkerInfo, nullptr};

// The observer of the marker's end: it wakes the run loop that the main thread serves while it waits.
ErrorObject* InvokeWake(void*, void*)
{
    g_runLoopHooks.triggerMainThreadQueue.load(std::memory_order_acquire)(nullptr, nullptr);
    return nullptr;
}

constexpr JobInterface END_WAKE_INTERFACE{&DestructMarker, &InvokeWake, &MarkerInfo, nullptr};

void* MakeBareJob(const JobInterface* table)
{
    void* memory = HookAlloc(Int(sizeof(JobBlockHead)), true, nullptr);
    if (!memory)
        return nullptr;
    auto* head = new (memory) JobBlockHead{nullptr, {}};
    head->part.jumpTable = table;
    head->part.state.store(nullptr, std::memory_order_relaxed);
    SetReferenceCountWord(memory, REFERENCE_ONE);
    return memory;
}

void* MakeEndMarker()
{
    return MakeBareJob(&END_MARKER_INTERFACE);
}

void AddJobReference(void* block)
{
    g_jobHooks.add.load(std::memory_order_acquire)(block);
}

void ReleaseJobReference(void* block)
{
    if (block)
        g_jobHooks.release.load(std::memory_order_acquire)(block);
}

// A job that ran before may run again (one still running keeps its state: the reset refuses it).
void ResetJob(void* block)
{
    (void)ThreadServicesInterface::Reset(JobInterfacePart::FromBlock(block));
}

void EnqueueOn(JobQueueImpl* queue, void* block)
{
    ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(block), queue);
}

const JobRef* EntryJob(RegistryImpl* registry, const Id& id)
{
    return static_cast<const JobRef*>(RegistryImpl::FindEntryValue(registry, id, &GetJobRefDataTypeRecord()));
}

// The ids of the registry's entries, each with a reference on its text; the jobs reset on the way.
Bool CollectIds(RegistryImpl* registry, BaseArray<Id>& ids)
{
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    if (!iterator)
        return registry == nullptr;
    Bool complete = true;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        Id id = iterator->GetId();
        if (const auto* job = static_cast<const JobRef*>(iterator->GetEntry(&GetJobRefDataTypeRecord())); job && *job)
        {
            JobRef held = *job;
            ResetJob(held.Get());
        }
        Id::AddTextReference(id);
        if (!ids.Append(id))
        {
            Id::ReleaseText(id);
            complete = false;
            break;
        }
    }
    iterator->Free();
    return complete;
}

void ReleaseIds(BaseArray<Id>& ids)
{
    for (Int i = 0; i < ids.GetCount(); ++i)
        Id::ReleaseText(ids.GetFirst()[i]);
    ids.Reset();
}

// The end marker with a reference of the caller's, or null.
void* TakeEndMarker()
{
    g_lock.Lock();
    void* marker = g_endMarker;
    if (marker)
        AddJobReference(marker);
    g_lock.Unlock();
    return marker;
}

Bool HasEnded(void* marker, Float64 timeout)
{
    JobInterfacePart* part = JobInterfacePart::FromBlock(marker);
    CoreJobState* state = part->state.load(std::memory_order_acquire);
    if (!state)
        return true;
    return WaitForJob(state, part, timeout, 0);
}

Bool MarkerHasEnded(void* marker)
{
    return HasEnded(marker, 0);
}

// Sets the main thread's trigger once the marker has ended (at once when it has). False when no observer could
// be made: the wait then serves the loop for whole invokes.
Bool WakeRunLoopAtEnd(void* marker)
{
    JobInterfacePart* part = JobInterfacePart::FromBlock(marker);
    CoreJobState* state = part->state.load(std::memory_order_acquire);
    if (!state)
        return true;
    void* wake = MakeBareJob(&END_WAKE_INTERFACE);
    if (!wake)
        return false;
    Result<void> added = AddFinishedObserver(state, part, JobInterfacePart::FromBlock(wake), nullptr);
    ReleaseJobReference(wake);
    return static_cast<Bool>(added);
}

void ReleaseAll()
{
    g_lock.Lock();
    JobQueueImpl* queue = std::exchange(g_queue, nullptr);
    g_token = nullptr;
    void* marker = std::exchange(g_endMarker, nullptr);
    g_lock.Unlock();
    ReleaseJobReference(marker);
    JobQueueImpl::Free(queue);
}

// Every registered job has ended once the marker has: their states go back to the thread layer now, while it runs. A
// job stays in the registry until the object system frees it, after the layer has ended, and its last release must
// then find no state of the layer's.
void DropRegisteredJobStates()
{
    RegistryImpl* registry = RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID);
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    if (!iterator)
        return;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* job = static_cast<const JobRef*>(iterator->GetEntry(&GetJobRefDataTypeRecord()));
        if (!job || !*job)
            continue;
        JobInterfacePart* part = JobInterfacePart::FromBlock(job->Get());
        CoreJobState* state = part->state.load(std::memory_order_acquire);
        if (state && !IsJobRunning(state) && part->state.compare_exchange_strong(state, nullptr))
            ReleaseCoreJobState(state);
    }
    iterator->Free();
}

void FreeExecutionJobs()
{
    ReleaseAll();
}

} // namespace

Bool RunExecutionJobs(JobRef& mainJob)
{
    RegistryImpl* registry = RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID);
    BaseArray<Id> ids;
    if (!CollectIds(registry, ids))
    {
        ReleaseIds(ids);
        mainJob.Reset();
        return false;
    }
    SortIds(ids.GetFirst(), ids.GetCount());
    JobQueueToken token = nullptr;
    Result<JobQueueImpl*> made =
        JobQueueImpl::Alloc(JOBQUEUE_TYPE_BELOW, 1, JOBQUEUE_MODE_ONE_THREAD, "Execution Queue", &token);
    if (!made)
    {
        ReleaseIds(ids);
        mainJob.Reset();
        return false;
    }
    JobQueueImpl* queue = made.GetValue();
    g_lock.Lock();
    JobQueueImpl* previous = std::exchange(g_queue, queue);
    g_token = token;
    g_lock.Unlock();
    JobQueueImpl::Free(previous);

    for (Int i = 0; i < ids.GetCount(); ++i)
    {
        const JobRef* entry = EntryJob(registry, ids.GetFirst()[i]);
        if (!entry || !*entry)
            continue;
        JobRef job = *entry;
        EnqueueOn(queue, job.Get());
    }
    ReleaseIds(ids);
    if (mainJob)
    {
        EnqueueOn(queue, mainJob.Get());
        mainJob.Reset();
    }
    void* marker = MakeEndMarker();
    if (!marker)
        return false;
    EnqueueOn(queue, marker);
    g_lock.Lock();
    void* replaced = std::exchange(g_endMarker, marker);
    g_lock.Unlock();
    ReleaseJobReference(replaced);
    return true;
}

void WaitForExecutionJobs(Bool polling)
{
    void* marker = TakeEndMarker();
    // Without a marker there is nothing to wait for, with polling too: that loop would never end.
    if (!marker)
        return;
    if (polling)
    {
        // Jobs that have all ended need no serving, and the serving ends with the marker: its end sets the
        // trigger, and the invoke returns on the condition rather than after its whole time.
        if (!HasEnded(marker, 0))
        {
            const Bool woken = WakeRunLoopAtEnd(marker);
            InvokeCondition previous =
                woken ? SetInvokeCondition(InvokeCondition{&MarkerHasEnded, marker}) : InvokeCondition{};
            while (!HasEnded(marker, 0))
                g_runLoopHooks.invoke.load(std::memory_order_acquire)(0.2);
            if (woken)
                (void)SetInvokeCondition(previous);
        }
    }
    else
        (void)HasEnded(marker, DBL_MAX);
    ReleaseJobReference(marker);
    DropRegisteredJobStates();
}

void CancelExecutionJobs()
{
    UChar unset = 0;
    if (!g_cancelled.compare_exchange_strong(unset, 1, std::memory_order_acq_rel))
        return;
    g_lock.Lock();
    JobQueueImpl* queue = g_queue;
    if (queue)
        AddReference(queue);
    JobQueueToken token = g_token;
    g_lock.Unlock();
    if (!queue)
        return;
    JobQueueImpl::Cancel(queue, token);
    JobQueueImpl::Free(queue);
}

JobQueueImpl* PrivateGetExecutionQueue()
{
    g_lock.Lock();
    JobQueueImpl* queue = g_queue;
    g_lock.Unlock();
    return queue;
}

void* PrivateGetExecutionEndMarker()
{
    g_lock.Lock();
    void* marker = g_endMarker;
    g_lock.Unlock();
    return marker;
}

void PrivateResetExecutionJobs()
{
    ReleaseAll();
    g_cancelled.store(0, std::memory_order_release);
}

// Whatever the module's free step left.
static AtBinaryExit g_releaseExecutionJobs{&ReleaseAll};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeExecutionJobs, {".configuration"})
