// Closure jobs: the job class whose Invoke calls its delegate and whose Destruct destroys it.
#include <new>
#include <utility>

#include "zelvo/closurejob.h"
#include "zelvo/corehooks.h"
#include "zelvo/error.h"
#include "zelvo/errorbase.h"
#include "zelvo/refcount.h"

namespace zelvo
{

namespace
{

// Wraps a closure as a reference-counted job. MakeClosureJob allocates the block and installs a
// static jump table, whose functions later invoke, name and destruct the block. The table's
// address doubles as the type tag that IsClosureJob compares.
void* DestructClosureJob(void* block)
{
    static_cast<ClosureJob*>(block)->~ClosureJob();
    // Only the destructor has run; the memory is not freed here, and its address goes back to the
    // caller.
    return block;
}

ErrorObject* InvokeClosureJob(void* block, void*)
{
    Result<void> done = static_cast<ClosureJob*>(block)->closure.Invoke();
    if (done)
        return nullptr;
    // The job's result takes over the error's reference.
    Error error = done.GetError();
    return error.Disconnect();
}

const void* ClosureJobInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? "ClosureJob" : nullptr;
}

constexpr JobInterface CLOSURE_JOB_INTERFACE{&DestructClosureJob, &InvokeClosureJob, &ClosureJobInfo, nullptr};

} // namespace

Bool ClosureJob::IsClosureJob(const void* block)
{
    return block && static_cast<const ClosureJob*>(block)->head.part.jumpTable == &CLOSURE_JOB_INTERFACE;
}

Result<JobRef> MakeClosureJob(ClosureJob::Closure&& closure, const SourceLocation& location)
{
    if (closure.IsEmpty())
        return CreateIllegalArgumentError(location);
    void* memory = HookAlloc(Int(sizeof(ClosureJob)), true, &location);
    if (!memory)
    {
        // No job exists to take over the closure on this path, so it is destroyed before the error
        // is returned.
        closure.Destroy();
        return CreateOutOfMemoryError(location);
    }
    auto* job = new (memory) ClosureJob();
    job->head.part.jumpTable = &CLOSURE_JOB_INTERFACE;
    job->closure = std::move(closure);
    // The one reference set here is the one the returned JobRef adopts.
    SetReferenceCountWord(job, REFERENCE_ONE);
    return JobRef::Adopt(job);
}

} // namespace zelvo
