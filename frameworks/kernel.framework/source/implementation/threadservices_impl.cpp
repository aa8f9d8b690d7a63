// ThreadServicesImpl, the registration of net.zelvo.interface.threadservices, and zelvo::ThreadRef.
#include "zelvo/threadservices.h"

#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadServicesInterface, "net.zelvo.interface.threadservices",
                                    ZELVO_THREADSERVICES_METHODS, ThreadServicesImpl);

namespace
{

Error NotYet()
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

} // namespace

Result<void> ThreadServicesImpl::Start(JobInterfacePart*, Int16)
{
    return NotYet();
}
void ThreadServicesImpl::Enqueue(JobInterfacePart*, JobQueueObject*) {}
Bool ThreadServicesImpl::Wait(JobInterfacePart*, Float64, UInt32)
{
    return false;
}
Result<void> ThreadServicesImpl::GetResult(JobInterfacePart*, Float64, UInt32)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::Reset(JobInterfacePart*)
{
    return NotYet();
}
void ThreadServicesImpl::Cancel(JobInterfacePart*) {}
Result<void> ThreadServicesImpl::AddFinishedObserver(JobInterfacePart*, JobInterfacePart*, JobQueueObject*)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddCancelledObserver(JobInterfacePart*, JobInterfacePart*, JobQueueObject*)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::RemoveCancelledObserver(JobInterfacePart*, JobInterfacePart*)
{
    return NotYet();
}
Bool ThreadServicesImpl::IsRunning(JobInterfacePart*)
{
    return false;
}
Bool ThreadServicesImpl::IsCancelled(JobInterfacePart*)
{
    return false;
}
void ThreadServicesImpl::AddJobReference(JobInterfacePart*) {}
void ThreadServicesImpl::RemoveJobReference(JobInterfacePart*) {}
Bool ThreadServicesImpl::CreateStrongJobReference(JobInterfacePart*)
{
    return false;
}
Result<void> ThreadServicesImpl::AddWeakJobReference(JobInterfacePart*, WeakRef*)
{
    return NotYet();
}
CoreJobGroup* ThreadServicesImpl::GetGroup(JobInterfacePart*)
{
    return nullptr;
}
void* ThreadServicesImpl::GetCurrentJob()
{
    return nullptr;
}
void* ThreadServicesImpl::GetCurrentThread()
{
    return nullptr;
}
THREADTYPE ThreadServicesImpl::GetCurrentThreadType()
{
    return CORETHREAD_ALIEN;
}
THREADTYPE ThreadServicesImpl::GetCurrentThreadTypeAndRecord(void**)
{
    return CORETHREAD_ALIEN;
}
Int ThreadServicesImpl::GetCpuCount()
{
    return 0;
}
void* ThreadServicesImpl::GetStackEnd()
{
    return nullptr;
}
CoreJobGroup* ThreadServicesImpl::CreateGroup(Int, Int, UInt32)
{
    return nullptr;
}
CoreJobGroup* ThreadServicesImpl::CreateGroupForQueue(JobQueueObject*, Int*, Int, UInt32)
{
    return nullptr;
}
void ThreadServicesImpl::AddGroupReference(CoreJobGroup*) {}
void ThreadServicesImpl::RemoveGroupReference(CoreJobGroup*) {}
Bool ThreadServicesImpl::WaitGroup(CoreJobGroup*, Float64, UInt32)
{
    return false;
}
Result<void> ThreadServicesImpl::GroupGetResult(CoreJobGroup*, Float64, UInt32)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddJob(CoreJobGroup*, JobInterfacePart*, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddJobs(CoreJobGroup*, void**, Int, Int, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddGroup(CoreJobGroup*, CoreJobGroup*)
{
    return NotYet();
}
void ThreadServicesImpl::EnqueueGroup(CoreJobGroup*, JobQueueObject*) {}
Result<void> ThreadServicesImpl::EnqueueGroupAndWait(CoreJobGroup*, JobQueueObject*)
{
    return NotYet();
}
void* ThreadServicesImpl::GetStaticJobBuffer(CoreJobGroup*, Int*)
{
    return nullptr;
}
Result<void> ThreadServicesImpl::GroupBatchAdd(CoreJobGroup*, JobInterfacePart*, void*, Int, Int)
{
    return NotYet();
}
Result<void> ThreadServicesImpl::AddGroupFinishedObserver(CoreJobGroup*, JobInterfacePart*, JobQueueObject*)
{
    return NotYet();
}
void ThreadServicesImpl::GroupCancel(CoreJobGroup*) {}
void ThreadServicesImpl::GroupMarkAsFinished(CoreJobGroup*) {}
Int ThreadServicesImpl::GetCurrentWorkerThreadIndex()
{
    return 0;
}
Bool ThreadServicesImpl::IsCurrentJobCancelled()
{
    return false;
}
Result<void> ThreadServicesImpl::AssimilateAlienThread()
{
    return NotYet();
}
const void* ThreadServicesImpl::ThreadedExclusiveResource(const void*)
{
    return nullptr;
}
void* ThreadServicesImpl::AddJobStatusReference(JobInterfacePart*)
{
    return nullptr;
}
void ThreadServicesImpl::RemoveJobStatusReference(JobInterfacePart*) {}
void* ThreadServicesImpl::DisconnectPredecessor(JobInterfacePart*, void**)
{
    return nullptr;
}
Int ThreadServicesImpl::CalculatePartitions(Int, Int, Int, PartitionInfo*)
{
    return 0;
}
void ThreadServicesImpl::SetMainThreadYieldDelegate(CoreHooks::YieldFn) {}

void ThreadReferences::AddReference(void* block)
{
    ThreadServicesInterface::AddJobReference(JobInterfacePart::FromBlock(block));
}

void ThreadReferences::Release(void* block)
{
    ThreadServicesInterface::RemoveJobReference(JobInterfacePart::FromBlock(block));
}

String ThreadRefToString(const ThreadRef& thread)
{
    return ThreadObjectToString(thread ? JobInterfacePart::FromBlock(thread.Get()) : nullptr);
}

const DataTypeImpl* GetThreadRefDataType()
{
    return nullptr;
}

UInt64 ThreadRefHash(const void* pointer)
{
    UInt64 v = UInt64(reinterpret_cast<UIntPtr>(pointer));
    UInt64 w = v ^ (v >> 32);
    UInt64 h = w ^ (w >> 20) ^ (w >> 12);
    return h ^ (h >> 7) ^ (h >> 4);
}

#define ZELVO_DETAIL_FILL_THREADSERVICES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadServicesImpl::NAME;
void FillThreadServicesMethodTable(ThreadServicesInterface::MTable& table){
    ZELVO_THREADSERVICES_METHODS(ZELVO_DETAIL_FILL_THREADSERVICES_SLOT)}
#undef ZELVO_DETAIL_FILL_THREADSERVICES_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_threadServicesImplementation, ThreadServicesInterface, FillThreadServicesMethodTable,
                              0);
ZELVO_DETAIL_STATIC_INIT(g_threadServicesImplementation._implementationName = "ThreadServicesImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
