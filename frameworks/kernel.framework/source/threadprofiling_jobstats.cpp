// Job group statistics: the window of a job group on the analysed thread, the runs of its jobs on the workers
// and the figures made from them (zelvo/threadprofilinganalysis.h).
#include <algorithm>
#include <cstdint>

#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/threadprofilinganalysis.h"

namespace zelvo
{

namespace
{

namespace EV = THREAD_PROFILE_EVENT;

// Callers pass their own __LINE__, so the error names the line that failed and not this helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

using OwnerSet = HashMap<UInt64>;

// Count, minimum, maximum and sum of tick samples.
struct Samples
{
    UInt64 count = 0;
    // Starting at the largest value lets the first sample replace it. Until then the minimum lies
    // above the maximum.
    UInt64 minimum = UINT64_MAX;
    UInt64 maximum = 0;
    UInt64 sum = 0;

    void Add(UInt64 value)
    {
        ++count;
        minimum = std::min(minimum, value);
        maximum = std::max(maximum, value);
        sum += value;
    }
    // With no samples the divisor is raised to 1, so the result is 0 and not a division by zero.
    // Samples 10 and 30 with a tick of 0.5 give 40 / 2 * 0.5 = 10.
    Float64 Average(Float64 tick) const { return Float64(sum) / Float64(std::max<UInt64>(count, 1)) * tick; }
    // Without the check an empty set would report UINT64_MAX ticks. Maximum needs no check because
    // it starts at 0.
    Float64 Minimum(Float64 tick) const { return count ? Float64(minimum) * tick : 0.0; }
    Float64 Maximum(Float64 tick) const { return Float64(maximum) * tick; }
};

// A sum and how many values went into it.
struct CountedSum
{
    UInt64 count = 0;
    UInt64 sum = 0;

    void Add(UInt64 value)
    {
        ++count;
        sum += value;
    }
    Float64 Average(Float64 tick) const { return Float64(sum) / Float64(std::max<UInt64>(count, 1)) * tick; }
};

// Inserting an owner twice counts as success: created is ignored, and only a null entry, which the
// callers report as out of memory, gives false.
Bool InsertOwner(OwnerSet& owners, UInt64 owner)
{
    Bool created = false;
    return owners.InsertEntry(owner, created) != nullptr;
}

// The runs of one worker inside [t0, t1] (see CollectJobWindow).
Result<void> CollectWorkerRuns(const ThreadProfileData& thread, ProfileWorker& worker, const OwnerSet& owners,
                               UInt64 t0, UInt64 t1, BaseArray<JobRun>& runs, Bool& orderReported)
{
    const Int count = thread.event.GetCount();
    // The latest sleep that began before t0 and had not ended by then.
    const ThreadProfileEvent* pendingSleep = nullptr;
    // Together with begun this describes the job that is still open, until its finish event turns
    // both into a run.
    const ThreadProfileEvent* taken = nullptr;
    const ThreadProfileEvent* begun = nullptr;
    // Index in runs of the last job that finished inside the window, -1 while there is none.
    Int lastRun = -1;
    UInt64 previous = 0;
    Bool first = true;
    // The cursor marks the last event already used up, and the scan resumes behind it. Windows
    // sharing a worker list therefore have to be collected in ascending time.
    for (Int i = Int(worker.cursor + 1); i < count; ++i)
    {
        const ThreadProfileEvent& event = thread.event[i];
        if (!first && event._time < previous && !orderReported)
        {
            // Once per window, so that a damaged profile cannot flood the output.
            ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "Assertion failed: Check for order of synthetic events");
            orderReported = true;
        }
        first = false;
        previous = event._time;
        // Events ahead of the window are used up for good, but their sleeps are followed so that a
        // worker already asleep when the window opens is known.
        if (event._time < t0)
        {
            if (event._type == EV::SLEEP_BEGINS)
                pendingSleep = &event;
            else if (event._type == EV::SLEEP_ENDS)
                pendingSleep = nullptr;
            worker.cursor = i;
            continue;
        }
        const Bool owned = owners.Contains(event._parameterPtr);
        // Just the first event behind the window is looked at. If it finishes an owned job that
        // was taken or begun inside, the job overran the window: with t1 = 100, a begin at 90 and
        // a finish at 120 give a run from 90 to 120, whose last 20 ticks ComputeJobStatistics
        // counts as delay. Another event stays unused for the next window.
        if (event._time > t1)
        {
            if (event._type == EV::JOB_FINISHED && owned && (taken || begun))
            {
                worker.cursor = i;
                if (!runs.Append(JobRun{0, taken ? taken->_time : 0, begun ? begun->_time : 0, event._time, 0}))
                    return OutOfMemory(__LINE__);
            }
            break;
        }
        // From here on the cursor moves on owned events only, so foreign events behind the last
        // owned one can still be read for a later window.
        if (owned && ThreadProfileEventClass(event._type) == 0x02)
        {
            taken = &event;
            worker.cursor = i;
        }
        else if (owned && event._type == EV::JOB_BEGAN)
        {
            begun = &event;
            worker.cursor = i;
        }
        else if (owned && event._type == EV::JOB_FINISHED)
        {
            worker.cursor = i;
            // A taken or begin time of 0 means that no such event was seen. Both sleep times start
            // at 0 as well and may be filled in by a later sleep event.
            if (!runs.Append(JobRun{0, taken ? taken->_time : 0, begun ? begun->_time : 0, event._time, 0}))
                return OutOfMemory(__LINE__);
            lastRun = runs.GetCount() - 1;
            // Closing the open job keeps a following finish without its own take or begin from
            // inheriting these times.
            taken = nullptr;
            begun = nullptr;
        }
        else if (event._type == EV::SLEEP_BEGINS && lastRun >= 0)
        {
            // A further sleep before the next finished job overwrites this time, so the last one
            // counts.
            runs[lastRun].sleepAfter = event._time;
            if (pendingSleep)
                runs[lastRun].sleepBefore = pendingSleep->_time;
        }
    }
    return OK;
}

} // namespace

Result<void> JobGroupEndIndex::Init(const ThreadProfileData& thread)
{
    _ends.Reset();
    const Int count = thread.event.GetCount();
    for (Int i = 0; i < count; ++i)
    {
        const ThreadProfileEvent& event = thread.event[i];
        if (event._type != EV::GROUP_REFERENCE_REMOVED)
            continue;
        Bool created = false;
        // A group that ended before gets its existing entry back and gains another index, so one
        // group can have several ends.
        auto* entry = _ends.InsertEntry(event._parameterPtr, created);
        if (!entry || !entry->GetValue().Append(i))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

// Gives the first end strictly behind the given event, or -1. With ends at 4, 9 and 15, after = 9
// gives 15 and after = 15 gives -1.
Int JobGroupEndIndex::FindEnd(UInt64 group, Int after) const
{
    const BaseArray<Int>* ends = _ends.FindValue(group);
    if (!ends)
        return -1;
    // Appended in ascending order.
    const Int* found = std::upper_bound(ends->begin(), ends->end(), after);
    return found == ends->end() ? -1 : *found;
}

// Pairs the first group begin from start on with the first reference removal of the same group
// behind it. The window is written only when both are found and keeps its old content on false.
Bool FindJobGroupWindow(const ThreadProfileData& thread, Int start, UInt64 endTime, JobGroupWindowIndexes& window,
                        const JobGroupEndIndex* index)
{
    const Int count = thread.event.GetCount();
    Int begin = -1;
    for (Int i = std::max<Int>(start, 0); i < count; ++i)
    {
        const ThreadProfileEvent& event = thread.event[i];
        // The limit applies to the begin alone, the end may lie later. Stopping here relies on
        // events in ascending time.
        if (event._time > endTime)
            return false;
        if (event._type == EV::GROUP_BEGIN)
        {
            begin = i;
            break;
        }
    }
    if (begin < 0)
        return false;
    const UInt64 group = thread.event[begin]._parameterPtr;
    Int end = -1;
    // Both ways look for the same event. The index, which must have been built from this thread,
    // replaces the scan over the remaining events with a binary search.
    if (index)
    {
        end = index->FindEnd(group, begin);
    }
    else
    {
        for (Int i = begin + 1; i < count && end < 0; ++i)
        {
            const ThreadProfileEvent& event = thread.event[i];
            if (event._type == EV::GROUP_REFERENCE_REMOVED && event._parameterPtr == group)
                end = i;
        }
    }
    if (end < 0)
        return false;
    window = JobGroupWindowIndexes{begin, end};
    return true;
}

// Takes the analysed thread's own events first, then the owners enqueued by the workers, then the
// runs. Times are set only where an event turns up and are not cleared here, so the window has to
// arrive with them at 0.
Result<void> CollectJobWindow(const QueueProfileData& data, const ThreadProfileData& analysed,
                              JobGroupWindowIndexes indexes, ProfileWorkerList& workers, JobGroupWindow& window)
{
    const UInt64 t0 = analysed.event[indexes.begin]._time;
    const UInt64 t1 = analysed.event[indexes.end]._time;
    window.windowBegin = t0;
    window.windowEnd = t1;
    window.cpuThreads = data.cpuThreads;
    OwnerSet owners;
    for (Int i = indexes.begin; i <= indexes.end; ++i)
    {
        const ThreadProfileEvent& event = analysed.event[i];
        // Repeated events overwrite each other, so the last one inside the window counts.
        switch (event._type)
        {
        case EV::BATCH_DISTRIBUTED_EVENLY:
            window.enqueueTime = event._time;
            if (!InsertOwner(owners, event._parameterPtr))
                return OutOfMemory(__LINE__);
            break;
        case EV::DISTRIBUTION_END:
            window.enqueueEnd = event._time;
            break;
        case EV::GROUP_BEGIN:
            window.finalizer = (event._parameter16 & 1) != 0;
            break;
        case EV::JOB_BEGAN:
        case EV::NESTED_WAIT_BEGIN:
            window.parallelBegin = event._time;
            break;
        case EV::NESTED_WAIT_LEFT:
            window.parallelEnd = event._time;
            break;
        case EV::SLEEP_BEGINS:
            window.sleepBegin = event._time;
            break;
        case EV::SLEEP_ENDS:
            window.sleepEnd = event._time;
            break;
        default:
            break;
        }
    }
    // A time of 0 means that the event was not seen. A group that begins at 100 and ends its
    // distribution at 130 without a job of its own gets 130, and 100 if there is no distribution
    // end either.
    if (window.parallelBegin == 0)
        window.parallelBegin = window.enqueueEnd != 0 ? window.enqueueEnd : t0;
    if (window.parallelEnd == 0)
        window.parallelEnd = t1;

    // The owners the workers enqueued inside the window.
    for (const ProfileWorker& worker : workers)
    {
        const ThreadProfileData& thread = data.thread[worker.threadIndex];
        const Int count = thread.event.GetCount();
        // The cursor is read but not moved, because CollectWorkerRuns has to see the same events
        // again. This pass must be complete before it: a job enqueued by one worker may finish on
        // another.
        for (Int i = Int(worker.cursor + 1); i < count; ++i)
        {
            const ThreadProfileEvent& event = thread.event[i];
            if (event._time < t0)
                continue;
            if (event._time > t1)
                break;
            if (event._type == EV::BATCH_DISTRIBUTED_EVENLY && !InsertOwner(owners, event._parameterPtr))
                return OutOfMemory(__LINE__);
        }
    }

    if (!window.runs.Resize(workers.GetCount()))
        return OutOfMemory(__LINE__);
    Bool orderReported = false;
    for (Int w = 0; w < workers.GetCount(); ++w)
    {
        ProfileWorker& worker = workers[w];
        if (Result<void> collected = CollectWorkerRuns(data.thread[worker.threadIndex], worker, owners, t0, t1,
                                                       window.runs[w], orderReported);
            !collected)
            return collected;
    }
    return OK;
}

// The ticks are unsigned, so each difference is taken behind a comparison; a negative one would
// wrap round to a huge sample.
void ComputeJobStatistics(const JobGroupWindow& window, Float64 tick, ScopeTiming& timing)
{
    const UInt64 t1 = window.windowEnd;
    Samples latency;
    Samples kernel;
    CountedSum wake, sleep, idle, delay;
    for (const BaseArray<JobRun>& runs : window.runs)
    {
        UInt64 prevEnd = 0;
        UInt64 jobTime = 0;
        UInt64 jobCount = 0;
        for (Int i = 0; i < runs.GetCount(); ++i)
        {
            const JobRun& run = runs[i];
            if (run.taken != 0)
            {
                // The first run's latency goes from the enqueue to the take, that of later runs
                // from the previous end to the begin. An enqueue at 100 and a take at 112 give 12;
                // an end at 150 and a begin at 155 then give 5.
                if (i == 0)
                {
                    // Only a take behind a known enqueue gives a latency.
                    if (window.enqueueTime != 0 && run.taken >= window.enqueueTime)
                        latency.Add(run.taken - window.enqueueTime);
                }
                else if (prevEnd != 0 && run.begin != 0 && prevEnd < run.begin)
                {
                    latency.Add(run.begin - prevEnd);
                }
            }
            // A run without a begin is taken to start where the previous one ended. A first run
            // has no such point and is left out by the next check.
            const UInt64 b = run.begin != 0 ? run.begin : prevEnd;
            if (b != 0 && b < run.end)
            {
                if (run.sleepBefore != 0)
                {
                    // Sleep before the parallel section is not counted. Asleep since 80, with a
                    // parallel begin at 100 and a job begin at 130, gives 30 and not 50.
                    const UInt64 w = std::max(run.sleepBefore, window.parallelBegin);
                    if (b >= w)
                        wake.Add(b - w);
                }
                // With a run ending at 150, a sleep from 170 and a parallel end at 200, sleep gets
                // 30 and idle gets 20.
                if (run.sleepAfter != 0 && run.sleepAfter <= window.parallelEnd)
                {
                    sleep.Add(window.parallelEnd - run.sleepAfter);
                    if (run.end <= run.sleepAfter)
                        idle.Add(run.sleepAfter - run.end);
                }
                else if (run.sleepAfter == 0 && run.end <= window.parallelEnd)
                {
                    idle.Add(window.parallelEnd - run.end);
                }
                // With t1 = 200, a run from 210 to 230 is delayed in full by 20, while one from
                // 190 to 230 adds only the 30 behind the window.
                if (b > t1)
                    delay.Add(run.end - b);
                else if (run.end > t1)
                    delay.Add(run.end - t1);
                // The same run from 190 to 230 adds its 10 ticks inside the window to the job
                // time.
                const UInt64 stop = std::min(run.end, t1);
                if (b <= t1 && b < stop)
                {
                    jobTime += stop - b;
                    ++jobCount;
                }
            }
            prevEnd = run.end;
        }
        // One sample per worker, the sum of its jobs. A worker without counted jobs adds none, as
        // a 0 would pull down minimum and average.
        if (jobCount > 0)
            kernel.Add(jobTime);
    }
    // The parallel section of the analysed thread counts as one more sample beside the workers.
    if (window.parallelBegin < window.parallelEnd)
        kernel.Add(window.parallelEnd - window.parallelBegin);

    UInt64 finalizer = 0;
    if (window.finalizer)
    {
        // The finalizer fills the time behind the parallel section: a parallel end at 180 and t1 =
        // 200 give 20. When the parallel end fell back to t1, the last wake-up of the analysed
        // thread is used instead.
        if (window.windowBegin < window.parallelEnd && window.parallelEnd < t1)
            finalizer = t1 - window.parallelEnd;
        else if (window.sleepEnd != 0 && window.sleepEnd < t1)
            finalizer = t1 - window.sleepEnd;
    }
    if (kernel.count > 0 && kernel.maximum < kernel.minimum)
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop: Please check minDuration");

    timing.finalizerDuration = Float64(finalizer) * tick;
    timing.kernelAvg = kernel.Average(tick);
    timing.kernelMin = kernel.Minimum(tick);
    timing.kernelMax = kernel.Maximum(tick);
    timing.latencyAvg = latency.Average(tick);
    timing.latencyMin = latency.Minimum(tick);
    timing.latencyMax = latency.Maximum(tick);
    timing.delayedAvg = delay.Average(tick);
    // The two averages have their own counts, so this is a sum of averages and not an average over
    // all sleeps.
    timing.sleep = wake.Average(tick) + sleep.Average(tick);
    timing.idle = idle.Average(tick);
}

} // namespace zelvo
