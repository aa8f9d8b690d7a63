// Job queue objects around core queue records, their configuration by type and mode, their destruction, and the
// four built-in queues.
#include "corejobqueue.h"
#include "zelvo/datatype.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"

namespace zelvo
{

namespace
{

Error NotYet(Int line)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                                          SourceLocation{"jobqueue_impl", line, nullptr}, "not built yet");
}

} // namespace

void JobQueueImpl::Free(JobQueueImpl*) {}

Result<JobQueueImpl*> JobQueueImpl::Alloc(Int32, Int, Int32, const Char*, JobQueueToken*)
{
    return NotYet(__LINE__);
}

Int JobQueueImpl::GetThreadCount(const JobQueueImpl*)
{
    return 0;
}

Int JobQueueImpl::GetThreadCountForNesting(const JobQueueImpl*, Int)
{
    return 1;
}

void JobQueueImpl::Cancel(JobQueueImpl*, JobQueueToken) {}
void JobQueueImpl::CancelAndWait(JobQueueImpl*, JobQueueToken) {}
void JobQueueImpl::EnableThreadAffinity(JobQueueImpl*, JobQueueToken) {}
void JobQueueImpl::AlwaysUseCurrentThread(JobQueueImpl*, JobQueueToken) {}
void JobQueueImpl::SetIdleSpinTime(JobQueueImpl*, JobQueueToken, Float64) {}

JobQueueImpl* JobQueueImpl::GetDestinationQueue()
{
    return nullptr;
}

Result<void> JobQueueImpl::SetQueueDestinationQueue(JobQueueImpl*, JobQueueImpl*, JobQueueToken)
{
    return NotYet(__LINE__);
}

Result<void> JobQueueImpl::SetDestinationQueue(JobQueueImpl*)
{
    return NotYet(__LINE__);
}

JobQueueImpl* JobQueueImpl::GetMainThreadQueue()
{
    return nullptr;
}

JobQueueImpl* JobQueueImpl::GetServiceIOQueue()
{
    return nullptr;
}

void JobQueueImpl::ExecuteJobs(JobQueueImpl*, Float64) {}

Result<void> InitJobQueues()
{
    return OK;
}

void FreeJobQueues() {}

JobQueueImpl* GetDefaultJobQueue()
{
    return nullptr;
}

CoreJobQueue* ResolveCoreJobQueue(const JobQueueImpl* queue)
{
    if (queue == JOBQUEUE_NONE)
        return GetThreadlessCoreQueue();
    if (queue == JOBQUEUE_CURRENT)
        return GetCurrentCoreThread()->defaultQueue;
    return queue->coreQueue;
}

JobQueueImpl* JobQueueObjectOf(const CoreJobQueue* queue)
{
    return queue ? static_cast<JobQueueImpl*>(queue->handle) : nullptr;
}

CoreJobQueue* GetThreadlessCoreQueue()
{
    static CoreJobQueue* const fallback = []
    {
        static CoreJobQueue record;
        CoreJobQueue::Init(&record, "Default Queue", false);
        record.queueKind = 1;
        return &record;
    }();
    return fallback;
}

const DataTypeImpl* JobQueueType()
{
    return nullptr;
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(JobQueueInterface, "net.zelvo.interface.jobqueue", ZELVO_JOBQUEUE_METHODS,
                                    JobQueueImpl);

#define ZELVO_DETAIL_FILL_JOBQUEUE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &JobQueueImpl::NAME;
void FillJobQueueMethodTable(JobQueueInterface::MTable& table){ZELVO_JOBQUEUE_METHODS(ZELVO_DETAIL_FILL_JOBQUEUE_SLOT)}
#undef ZELVO_DETAIL_FILL_JOBQUEUE_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_jobQueueImplementation, JobQueueInterface, FillJobQueueMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_jobQueueImplementation._implementationName = JOBQUEUE_IMPLEMENTATION_NAME)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
