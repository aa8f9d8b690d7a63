// Nested waits and parked jobs: the wait contexts a thread opens while it waits inside a job, and the jobs it
// parks instead of running them there (a job of a key that an open wait holds, or of another exclusive
// resource). The stack and the pending list belong to the owning thread; other threads reach them only through
// the owner's published steal slot, under its lock.
#include <cfloat>
#include <new>

#include "coretimer.h"
#include "jobsteps.h"
#include "sys_posix/zelvo/posix_cpu.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/output.h"

namespace zelvo
{

namespace
{

// Memory that does not come back within this time makes the wait block instead of spinning for ever.
constexpr Float64 MEMORY_RETRY_SECONDS = 1.0;

// The diagnostics of this unit name the queue source, where the stealing code that shares them lives.
void StopLine(const Char* text, Int line)
{
    OutputStop(text, line, "corejobqueue.cpp");
}

// Events carry the parked total in their 32-bit parameter.
void LogParkEvent(CoreThreadContext* context, UInt16 type, JobInterfacePart* job, UInt16 parameter16 = 0)
{
    LogContextEvent(context, type, job, parameter16, UInt32(context->parkedTotal.load(std::memory_order_relaxed)));
}

void UpdateParkedTotal(CoreThreadContext* context)
{
    (void)ComputeParkedTotal(context);
}

// ---- the record pool ----

// A new block of 16 records: one for the caller, the others onto the free queue.
WaitContextRecord* GrowPool(ParkedJobTracker* tracker)
{
    tracker->poolLock.LockUntracked();
    WaitContextRecord* taken = nullptr;
    if (tracker->poolBlockCount == tracker->poolBlockCapacity)
    {
        Int32 capacity = GrowSmallArrayCapacity(tracker->poolBlockCount + 1, tracker->poolBlockCapacity);
        auto** blocks = static_cast<WaitContextRecord**>(HookAlloc(Int(capacity) * Int(sizeof(void*)), false, nullptr));
        if (!blocks)
        {
            tracker->poolLock.UnlockUntracked();
            return nullptr;
        }
        for (Int32 i = 0; i < tracker->poolBlockCount; ++i)
            blocks[i] = tracker->poolBlocks[i];
        HookFree(tracker->poolBlocks);
        tracker->poolBlocks = blocks;
        tracker->poolBlockCapacity = capacity;
    }
    auto* block = static_cast<WaitContextRecord*>(
        HookAlloc(ParkedJobTracker::POOL_BLOCK_RECORDS * Int(sizeof(WaitContextRecord)), false, nullptr));
    if (block)
    {
        tracker->poolBlocks[tracker->poolBlockCount++] = block;
        for (Int i = 0; i < ParkedJobTracker::POOL_BLOCK_RECORDS; ++i)
            new (&block[i]) WaitContextRecord();
        taken = &block[0];
        for (Int i = 1; i < ParkedJobTracker::POOL_BLOCK_RECORDS; ++i)
        {
            // A free queue that cannot grow keeps the record out of circulation; it is freed with the block.
            (void)tracker->freeRecords.Push(&block[i]);
        }
    }
    tracker->poolLock.UnlockUntracked();
    return taken;
}

// A free record of key; null when none can be had within the retry time.
WaitContextRecord* TakeRecord(ParkedJobTracker* tracker, const void* key)
{
    WaitContextRecord* record = nullptr;
    Float64 giveUp = 0;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, tracker};
    while (!tracker->freeRecords.Pop(&record) && !(record = GrowPool(tracker)))
    {
        Float64 now = GetHighResolutionTime();
        if (giveUp == 0)
            giveUp = now + MEMORY_RETRY_SECONDS;
        else if (now >= giveUp)
            return nullptr;
        PrivateSpinBackoff(&spin);
    }
    record->key = key;
    record->count = 0;
    return record;
}

void ReturnRecord(ParkedJobTracker* tracker, WaitContextRecord* record)
{
    record->key = nullptr;
    record->count = 0;
    if (record->jobs != record->inlineJobs)
    {
        HookFree(record->jobs);
        record->jobs = record->inlineJobs;
        record->jobCapacity = WaitContextRecord::INLINE_JOBS;
    }
    // The free queue's growth failing leaves the record unused until its block goes with the context.
    (void)tracker->freeRecords.Push(record);
}

// ---- the small arrays ----

Bool AppendRecord(WaitContextList* list, WaitContextRecord* record)
{
    if (list->count == list->entryCapacity)
    {
        Int32 capacity = GrowSmallArrayCapacity(list->count + 1, list->entryCapacity);
        auto** entries =
            static_cast<WaitContextRecord**>(HookAlloc(Int(capacity) * Int(sizeof(void*)), false, nullptr));
        if (!entries)
            return false;
        for (Int32 i = 0; i < list->count; ++i)
            entries[i] = list->entries[i];
        if (list->entries != list->inlineEntries)
            HookFree(list->entries);
        list->entries = entries;
        list->entryCapacity = capacity;
    }
    list->entries[list->count++] = record;
    return true;
}

void EraseRecord(WaitContextList* list, Int32 index)
{
    for (Int32 i = index; i + 1 < list->count; ++i)
        list->entries[i] = list->entries[i + 1];
    --list->count;
}

WaitContextRecord* FindRecord(const WaitContextList& list, const void* key, Int32* index = nullptr)
{
    for (Int32 i = 0; i < list.count; ++i)
    {
        if (list.entries[i]->key == key)
        {
            if (index)
                *index = i;
            return list.entries[i];
        }
    }
    return nullptr;
}

// Room for needed jobs: at least 64, else (needed + capacity) * 1.5 raised to a multiple of 64.
Bool PushParked(WaitContextRecord* record, JobInterfacePart* job)
{
    if (record->count == record->jobCapacity)
    {
        Int64 needed = Int64(record->count) + 1;
        Int64 capacity =
            needed <= WaitContextRecord::INLINE_JOBS && record->jobCapacity < WaitContextRecord::INLINE_JOBS
                ? WaitContextRecord::INLINE_JOBS
                : ((needed + record->jobCapacity) * 3 / 2 + 63) / 64 * 64;
        auto** jobs = static_cast<JobInterfacePart**>(HookAlloc(Int(capacity) * Int(sizeof(void*)), false, nullptr));
        if (!jobs)
            return false;
        for (Int32 i = 0; i < record->count; ++i)
            jobs[i] = record->jobs[i];
        if (record->jobs != record->inlineJobs)
            HookFree(record->jobs);
        record->jobs = jobs;
        record->jobCapacity = Int32(capacity);
    }
    record->jobs[record->count++] = job;
    return true;
}

JobInterfacePart* PopParked(WaitContextRecord* record)
{
    return record->count > 0 ? record->jobs[--record->count] : nullptr;
}

// A job that could not be parked for want of memory: back into the inbox for thieves, and the helping wait under
// way blocks, so that this thread neither runs it nor takes it again.
void ParkFailed(CoreThreadContext* context, JobInterfacePart* job)
{
    context->tracker.blockWait.store(true, std::memory_order_release);
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, context};
    Float64 giveUp = GetHighResolutionTime() + MEMORY_RETRY_SECONDS;
    while (!context->inbox.Push(job))
    {
        if (GetHighResolutionTime() >= giveUp)
        {
            // Neither parked nor queued: it ends unrun rather than being lost with its waiters.
            StopLine("A job that could not be parked ends unrun", __LINE__);
            FinishUnrunJob(job);
            return;
        }
        PrivateSpinBackoff(&spin);
    }
}

} // namespace

void ParkedJobTracker::EnterWaitContext(CoreThread* thread, SavedWaitContext* saved, Float64 timeout, Bool withJob)
{
    CoreThreadContext& context = thread->context;
    ParkedJobTracker& tracker = context.tracker;
    JobInterfacePart* current = thread->currentJob.load(std::memory_order_acquire);
    saved->waitedJob = thread->waitedJob.load(std::memory_order_acquire);
    saved->waitTimeout = thread->waitTimeout;
    saved->job = current;
    saved->lastEventTime = context.lastEventTime;
    saved->index = 0;
    saved->mustBlock = false;
    thread->nestingDepth.fetch_add(1, std::memory_order_acq_rel);
    thread->waitTimeout = timeout;
    thread->waitedJob.store(withJob ? current : nullptr, std::memory_order_release);
    saved->enterTicks = ReadTimestampCounter();
    const void* key = current ? GetJobKey(current) : nullptr;
    if (!key)
        return;
    Int32 pendingIndex = 0;
    WaitContextRecord* record = FindRecord(tracker.pending, key, &pendingIndex);
    if (record)
        EraseRecord(&tracker.pending, pendingIndex);
    else
        record = TakeRecord(&tracker, key);
    if (!record || !AppendRecord(&tracker.stack, record))
    {
        // Without a record the jobs of this key could run inside the wait: it blocks instead.
        if (record && (record->count == 0 || !AppendRecord(&tracker.pending, record)))
        {
            while (JobInterfacePart* parked = PopParked(record))
                ParkFailed(&context, parked);
            ReturnRecord(&tracker, record);
        }
        saved->mustBlock = true;
        UpdateParkedTotal(&context);
        return;
    }
    saved->index = tracker.stack.count;
    UpdateParkedTotal(&context);
}

void ParkedJobTracker::LeaveWaitContext(ParkedJobTracker* tracker, CoreThreadContext* context, Int32 index)
{
    if (index != tracker->stack.count)
        StopLine("Stop", __LINE__);
    if (tracker->stack.count == 0)
        return;
    WaitContextRecord* record = tracker->stack.entries[--tracker->stack.count];
    for (Int moved = 0; moved < MOVE_LIMIT && record->count > 0; ++moved)
    {
        JobInterfacePart* job = PopParked(record);
        if (!context->inbox.Push(job))
        {
            (void)PushParked(record, job); // its own slot, free since the pop
            break;
        }
        LogParkEvent(context, 0x604, job);
    }
    if (record->count == 0)
        ReturnRecord(tracker, record);
    else if (!AppendRecord(&tracker->pending, record))
    {
        // No room to keep them parked: they go to the inbox as well.
        while (JobInterfacePart* job = PopParked(record))
            ParkFailed(context, job);
        ReturnRecord(tracker, record);
    }
    UpdateParkedTotal(context);
}

void ParkedJobTracker::CloseWaitContext(CoreThread* thread, const SavedWaitContext& saved)
{
    CoreThreadContext& context = thread->context;
    LogParkEvent(&context, 0x602, saved.job, UInt16(thread->nestingDepth.load(std::memory_order_relaxed)));
    if (saved.index != 0)
        LeaveWaitContext(&context.tracker, &context, saved.index);
    context.lastEventTime = saved.lastEventTime;
    thread->currentJob.store(saved.job, std::memory_order_release);
    thread->waitTimeout = saved.waitTimeout;
    thread->waitedJob.store(saved.waitedJob, std::memory_order_release);
    context.tracker.blockWait.store(false, std::memory_order_release);
    thread->nestingDepth.fetch_sub(1, std::memory_order_acq_rel);
}

Bool ParkedJobTracker::ParkCheck(CoreThreadContext* context, JobInterfacePart* job)
{
    ParkedJobTracker& tracker = context->tracker;
    const void* key = GetJobKey(job);
    if (!key)
        return false;
    if (WaitContextRecord* open = FindRecord(tracker.stack, key))
    {
        if (!PushParked(open, job))
            ParkFailed(context, job);
        UpdateParkedTotal(context);
        MarkJobParked(job);
        return true;
    }
    const void* exclusive = tracker.exclusiveResource.load(std::memory_order_acquire);
    if (!exclusive || GetJobExclusiveResource(job) == exclusive)
        return false;
    WaitContextRecord* record = FindRecord(tracker.pending, key);
    if (!record)
    {
        record = TakeRecord(&tracker, key);
        if (record && !AppendRecord(&tracker.pending, record))
        {
            ReturnRecord(&tracker, record);
            record = nullptr;
        }
    }
    if (!record || !PushParked(record, job))
        ParkFailed(context, job);
    UpdateParkedTotal(context);
    MarkJobParked(job);
    return true;
}

Bool ParkedJobTracker::MustPark(const ParkedJobTracker* tracker, JobInterfacePart* job)
{
    const void* key = GetJobKey(job);
    if (!key)
        return false;
    if (FindRecord(tracker->stack, key))
        return true;
    const void* exclusive = tracker->exclusiveResource.load(std::memory_order_acquire);
    return exclusive && GetJobExclusiveResource(job) != exclusive;
}

void ParkedJobTracker::Park(CoreThreadContext* context, JobInterfacePart* job, Int16 workerIndex)
{
    LogParkEvent(context, 0x603, job);
    if (ParkCheck(context, job))
        return;
    StopLine("You must check HasDependencies before suspending a job.", __LINE__);
    LogParkEvent(context, 0x109, job, UInt16(workerIndex));
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, context};
    Float64 giveUp = GetHighResolutionTime() + MEMORY_RETRY_SECONDS;
    while (!context->inbox.Push(job))
    {
        if (GetHighResolutionTime() >= giveUp)
        {
            FinishUnrunJob(job);
            return;
        }
        PrivateSpinBackoff(&spin);
    }
}

Bool ParkedJobTracker::ResumeParked(ParkedJobTracker* tracker, XpxcQueue<JobInterfacePart*, 16>* overflow,
                                    const void* exclusiveResource, JobInterfacePart** job)
{
    WaitContextList& pending = tracker->pending;
    Int32 position = pending.count - 1;
    for (Int iteration = 0; iteration < MOVE_LIMIT && position >= 0; ++iteration)
    {
        if (position >= pending.count)
            position = pending.count - 1;
        WaitContextRecord* record = pending.entries[position];
        JobInterfacePart* taken = PopParked(record);
        if (!taken)
        {
            EraseRecord(&pending, position);
            ReturnRecord(tracker, record);
            --position;
            continue;
        }
        if (exclusiveResource && GetJobExclusiveResource(taken) != exclusiveResource)
        {
            (void)PushParked(record, taken); // its own slot, free since the pop
            if (position == 0)
                return false;
            --position;
            continue;
        }
        Bool first = position == 0;
        if (record->count == 0)
        {
            EraseRecord(&pending, position);
            ReturnRecord(tracker, record);
        }
        if (first || !overflow || !overflow->Push(taken))
        {
            *job = taken;
            return true;
        }
    }
    return false;
}

JobInterfacePart* ParkedJobTracker::TakeParkedFor(ParkedJobTracker* victim, ParkedJobTracker* thief)
{
    const void* thiefResource = thief ? thief->exclusiveResource.load(std::memory_order_acquire) : nullptr;
    for (Int32 i = 0; i < victim->stack.count; ++i)
    {
        WaitContextRecord* record = victim->stack.entries[i];
        if (record->count == 0)
            continue;
        if (thief)
        {
            if (FindRecord(thief->stack, record->key))
                continue;
            if (thiefResource && GetJobExclusiveResource(record->jobs[0]) != thiefResource)
                continue;
        }
        return PopParked(record);
    }
    JobInterfacePart* job = nullptr;
    if (victim->pending.count > 0 && ResumeParked(victim, nullptr, thiefResource, &job))
        return job;
    return nullptr;
}

} // namespace zelvo
