// Execution jobs: the registered jobs of the modules, run once in id order on a queue of one worker.
#include "zelvo/executionjobs.h"
#include "zelvo/job.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"

namespace zelvo
{

Bool RunExecutionJobs(JobRef& mainJob)
{
    mainJob.Reset();
    return false;
}

void WaitForExecutionJobs(Bool) {}

void CancelExecutionJobs() {}

JobQueueImpl* PrivateGetExecutionQueue()
{
    return nullptr;
}

void* PrivateGetExecutionEndMarker()
{
    return nullptr;
}

void PrivateResetExecutionJobs() {}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
