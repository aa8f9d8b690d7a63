// zelvo::ClosureJob: a job that runs one delegate. The delegate (40 bytes of inline storage) holds whatever the work
// needs; the job calls it once per run and destroys it with the job. The services of the job system use it for
// their small jobs (releases, creations, observers, cancels) instead of writing a job class for each.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/corejob.h"
#include "zelvo/delegate.h"
#include "zelvo/job.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

struct ClosureJob
{
    // The work; an error it answers becomes the job's result.
    using Closure = Delegate<Result<void>()>;

    JobBlockHead head{};
    Closure closure;

    JobInterfacePart* Part() { return &head.part; }
    static ClosureJob* FromPart(JobInterfacePart* part) { return static_cast<ClosureJob*>(part->GetBlock()); }
    // Whether the job block is a closure job.
    static Bool IsClosureJob(const void* block);
};

// A new closure job running closure, held by the returned reference (it has no state until it is first enqueued or
// waited for). An empty closure is an IllegalArgumentError; OutOfMemoryError when the block cannot be had (closure is
// destroyed then).
[[nodiscard]] Result<JobRef> MakeClosureJob(ClosureJob::Closure&& closure, const SourceLocation& location);

} // namespace zelvo
