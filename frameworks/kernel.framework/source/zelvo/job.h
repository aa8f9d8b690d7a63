// zelvo::JobRef: a counted reference to a job object. A job is a counted block that begins with its class's
// destruction table, then its job interface part (the jump table pointer and the CoreJobState pointer), then the
// job's data; a JobRef holds the block's address. Counting and the state go through JobHooks, so that the code
// that knows job records (zelvo/corejob.h) decides what a last release does.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"

namespace zelvo
{

class String;

// How a JobRef counts and finds its job's state. Constant-initialised with the defaults; readers load with
// acquire, so a replacement published with release is seen whole.
struct JobHooks
{
    // One reference more on the job block.
    using AddFn = void (*)(void* block);
    // One reference less; the last one destroys the job.
    using ReleaseFn = void (*)(void* block);
    // The job's CoreJobState, null before its first enqueue.
    using StateFn = void* (*)(const void* block);

    std::atomic<AddFn> add;
    std::atomic<ReleaseFn> release;
    std::atomic<StateFn> state;
};

extern constinit JobHooks g_jobHooks;

namespace JobHookDefaults
{
// +16 on the count word in front of the block.
void Add(void* block);
// The last release clears the block's weak references first (an observer may keep the block), then destroys
// the job: Destruct, the returned block freed through the kernel allocator, the state released.
void Release(void* block);
// The state pointer of the job block.
void* State(const void* block);
} // namespace JobHookDefaults

struct JobReferences
{
    static void AddReference(void* block) { g_jobHooks.add.load(std::memory_order_acquire)(block); }
    static void Release(void* block) { g_jobHooks.release.load(std::memory_order_acquire)(block); }
};

class JobRef : public CountedRef<void, JobReferences>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference that the caller holds.
    static JobRef Adopt(void* block)
    {
        JobRef ref;
        ref.PrivateAdopt(block);
        return ref;
    }
    // Adds a reference of its own.
    static JobRef Share(void* block)
    {
        JobRef ref;
        ref.PrivateShare(block);
        return ref;
    }

    // The job's CoreJobState (null when it has none yet).
    void* GetState() const { return Get() ? g_jobHooks.state.load(std::memory_order_acquire)(Get()) : nullptr; }
};

// "JobInterface " + job pointer + " (CoreJobState: " + state pointer + ")"; "nullptr" for a null job. The job
// pointer is the address of the job's interface part.
String JobToString(const JobRef& job);

} // namespace zelvo
