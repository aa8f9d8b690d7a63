// Job objects: the counting and the last release of a JobRef, DestroyJob, the text forms, and the two
// "JobDummy" jobs.
#include "zelvo/corejob.h"

#include "zelvo/corehooks.h"
#include "zelvo/output.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

constinit JobHooks g_jobHooks{&JobHookDefaults::Add, &JobHookDefaults::Release, &JobHookDefaults::State};

void JobHookDefaults::Add(void* block)
{
    AddReference(block);
}

void JobHookDefaults::Release(void* block)
{
    if (!ReleaseReference(block))
        return;
    // An observer of the block may take it over: then the job lives on.
    if (HasWeakReferenceMark(block) && !WeakRefServices::ClearAllWeakReferences(block))
        return;
    DestroyJob(JobInterfacePart::FromBlock(block));
}

void* JobHookDefaults::State(const void* block)
{
    return JobInterfacePart::FromBlock(const_cast<void*>(block))->state.load(std::memory_order_acquire);
}

ErrorObject* NoOpJobFunction(void*, void*)
{
    return JOB_CANCELLED_MARKER;
}

void DestroyJob(JobInterfacePart* job)
{
    CoreJobState* state = job->state.load(std::memory_order_acquire);
    void* memory = job->jumpTable->destruct(job->GetBlock());
    HookFree(memory);
    if (state)
        ReleaseCoreJobState(state);
}

namespace
{

String InterfaceText(const Char* kind, const void* pointer, const void* state)
{
    Char text[96];
    // The two pointers as PointerToString writes them: "0x" and 16 upper-case digits.
    sprintf_safe(text, sizeof(text), "%s 0x%016llX (CoreJobState: 0x%016llX)", kind,
                 static_cast<unsigned long long>(UIntPtr(pointer)), static_cast<unsigned long long>(UIntPtr(state)));
    return StringFromCString(text);
}

} // namespace

String JobToString(const JobRef& job)
{
    if (!job)
        return StringFromCString("nullptr");
    return InterfaceText("JobInterface", JobInterfacePart::FromBlock(job.Get()), job.GetState());
}

String ThreadObjectToString(const JobInterfacePart* thread)
{
    if (!thread)
        return StringFromCString("nullptr");
    return InterfaceText("ThreadInterface", thread, thread->state.load(std::memory_order_acquire));
}

// ---- the dummy jobs ----

namespace
{

void* DummyDestruct(void* block)
{
    return block;
}
ErrorObject* DummyInvoke(void*, void*)
{
    return nullptr;
}
const void* DummyGetInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? static_cast<const void*>("JobDummy") : nullptr;
}
const void* DummyGetKey(const void*, const void*, const void*, const void*)
{
    return nullptr;
}

constexpr JobInterface DUMMY_INTERFACE{&DummyDestruct, &DummyInvoke, &DummyGetInfo, &DummyGetKey};

std::atomic<JobBlockHead*> g_noJobMarker{nullptr};
std::atomic<JobBlockHead*> g_waitingForWorkDummy{nullptr};

JobBlockHead* MakeDummy()
{
    auto* head = static_cast<JobBlockHead*>(HookAlloc(Int(sizeof(JobBlockHead)), true, nullptr));
    if (!head)
        return nullptr;
    head->destructionTable = nullptr;
    head->part.jumpTable = &DUMMY_INTERFACE;
    new (&head->part.state) std::atomic<CoreJobState*>(nullptr);
    AddReference(head);
    // Without a state the dummy still marks what it marks; a later EnsureJobState may give it one.
    (void)EnsureJobState(&head->part);
    return head;
}

} // namespace

void MakeDummyJobs()
{
    JobBlockHead* noJob = MakeDummy();
    JobBlockHead* waiting = MakeDummy();
    if (!noJob || !waiting)
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
    g_noJobMarker.store(noJob, std::memory_order_release);
    g_waitingForWorkDummy.store(waiting, std::memory_order_release);
}

void FreeDummyJobs()
{
    JobBlockHead* dummies[] = {g_noJobMarker.exchange(nullptr, std::memory_order_acq_rel),
                               g_waitingForWorkDummy.exchange(nullptr, std::memory_order_acq_rel)};
    // After FreeCoreJobPool their records are gone with the pool's blocks.
    if (PrivateGetCoreJobPoolBlockCount() == 0)
    {
        for (JobBlockHead* dummy : dummies)
            if (dummy)
                dummy->part.state.store(nullptr, std::memory_order_release);
    }
    for (JobBlockHead* dummy : dummies)
        if (dummy)
            JobRef::Adopt(dummy).Reset();
}

JobInterfacePart* GetNoJobMarker()
{
    JobBlockHead* head = g_noJobMarker.load(std::memory_order_acquire);
    return head ? &head->part : nullptr;
}

JobInterfacePart* GetWaitingForWorkDummy()
{
    JobBlockHead* head = g_waitingForWorkDummy.load(std::memory_order_acquire);
    return head ? &head->part : nullptr;
}

} // namespace zelvo
