// Job groups: the record, partition tables, waiting, cancelling, errors and destruction, and group building.
#include "corejobgroup.h"

#include "zelvo/errorhelpers.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

Bool CoreJobGroup::Wait(CoreJobGroup* group, Float64, UInt32)
{
    return group && group->IsFinished();
}

void CoreJobGroup::Cancel(CoreJobGroup*, Bool) {}

void CoreJobGroup::AddError(CoreJobGroup*, ErrorObject*) {}

PartitionTable* CoreJobGroup::TakePartitionTable()
{
    return nullptr;
}

void CoreJobGroup::DestroyJobs(CoreJobGroup*) {}

void CoreJobGroup::Destroy(CoreJobGroup*) {}

void CoreJobGroup::RecordReferenceEvent(CoreThreadContext*, CoreJobGroup*, UInt64, Bool) {}

CoreJobGroup* CreateGroup(Int, Int, UInt)
{
    return nullptr;
}

CoreJobGroup* CreateGroupForQueue(CoreJobQueue*, Int* count, Int, UInt)
{
    if (count)
        *count = 1;
    return nullptr;
}

void AddGroupReference(CoreJobGroup*) {}

void RemoveGroupReference(CoreJobGroup*) {}

Result<void> AddJob(CoreJobGroup*, JobInterfacePart*, Int)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

Result<void> AddJobs(CoreJobGroup*, void**, Int, Int, Int)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

Result<void> GroupBatchAdd(CoreJobGroup*, JobInterfacePart*, void*, Int, Int)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

Result<void> AddGroup(CoreJobGroup*, CoreJobGroup*)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

void EnqueueGroup(CoreJobGroup*, CoreJobQueue*, CoreThread*) {}

Result<void> EnqueueGroupAndWait(CoreJobGroup*, CoreJobQueue*)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

Result<void> GetGroupResult(CoreJobGroup*)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

void* GetStaticJobBuffer(CoreJobGroup*, Int* count)
{
    if (count)
        *count = 0;
    return nullptr;
}

Result<void> AddGroupFinishedObserver(CoreJobGroup*, JobInterfacePart*, CoreJobQueue*)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

void GroupMarkAsFinished(CoreJobGroup*) {}

Int CalculateGroupPartitionCount(Int64, Int)
{
    return 1;
}

Result<void> EnqueueSingleJobGroup(CoreJobGroup*, JobInterfacePart*, CoreJobQueue*, CoreThread*)
{
    return CreateJobError(ZELVO_SOURCE_LOCATION, "Job groups are not built yet.");
}

void ReleaseGroupJob(JobInterfacePart*, CoreJobGroup*) {}

Int PrivateGetPartitionTablesMade()
{
    return 0;
}

Int PrivateGetFreePartitionTables()
{
    return 0;
}

void PrivateSetPartitionTableRetryTime(Float64) {}

void PrivateDrainPartitionTables() {}

Int64 JobList::Snapshot::TotalJobs() const
{
    return 0;
}

void JobList::Snapshot::Release() {}

Int32 JobList::Append(const JobListEntry&)
{
    return -1;
}

void JobList::Empty(Int32) {}

JobList::Snapshot JobList::Take()
{
    return {};
}

void JobList::Free() {}

} // namespace zelvo
