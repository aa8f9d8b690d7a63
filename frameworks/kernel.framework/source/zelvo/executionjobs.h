// Execution jobs: work that modules want run once the application has started. Modules enter jobs (JobRef values)
// under ids in the registry net.zelvo.registry.executionjobs (ids conventionally begin with
// "net.zelvo.execution."); the application's start runs them all, ordered by id text, then its own main job, one
// after another on a queue of one worker, the "Execution Queue"; its shutdown waits for them or cancels them.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/id.h"

namespace zelvo
{

class JobRef;
struct JobQueueImpl;

inline constexpr Id EXECUTION_JOBS_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.executionjobs");

// Resets every registered job and enqueues them in id order on a new execution queue, then mainJob (when set; the
// slot is null on return either way), then a new end marker. True when they were enqueued; false when the ids
// cannot be collected or the queue or the marker cannot be made.
[[nodiscard]] Bool RunExecutionJobs(JobRef& mainJob);
// Waits until the end marker has ended; polling keeps the run loop going in steps of 0.2 seconds meanwhile.
// Returns at once when no marker was made.
void WaitForExecutionJobs(Bool polling);
// Cancels the execution queue (stops its worker without waiting); only the first call acts.
void CancelExecutionJobs();

// Test seams: the current execution queue and end marker (not counted; null when none), and a fresh state
// (releases them and clears the cancelled flag).
[[nodiscard]] JobQueueImpl* PrivateGetExecutionQueue();
[[nodiscard]] void* PrivateGetExecutionEndMarker();
void PrivateResetExecutionJobs();

} // namespace zelvo
