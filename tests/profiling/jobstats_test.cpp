// Job group statistics: the group's window on the analysed thread, the runs collected on the workers with their
// forward-moving cursors, and the kernel, latency, delay, sleep, idle and finalizer figures.
#include <gtest/gtest.h>

#include "analysis_support.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using namespace zelvo;
namespace EV = zelvo::THREAD_PROFILE_EVENT;
using zelvotest::Event;
using zelvotest::Name;
using zelvotest::ProfileFixture;

// Event times are whole microseconds, so expected figures are written as ticks times US. NEAR is a
// millionth of one tick: it absorbs floating-point rounding, while a figure that is off by a
// single tick still fails.
constexpr Float64 US = 1e-6;
constexpr Float64 NEAR = 1e-12;
constexpr UInt64 GROUP = 0x7700;

// The analysed thread and count workers; the analysed thread is entry 0, the workers follow.
ProfileFixture WithWorkers(Int count)
{
    // Worker w sits at thread[w] in the profile but at w - 1 in the worker list and in
    // window.runs, since the analysed thread takes entry 0. The tests use both numberings side by
    // side.
    ProfileFixture fixture;
    fixture.AddThread("Main", -1);
    for (Int i = 0; i < count; ++i)
        fixture.AddThread("Worker", i);
    fixture.SetCores(4, 0, 0, Int16(count));
    return fixture;
}

struct Collected
{
    JobGroupWindow window;
    ScopeTiming timing;
};

// Declared ahead of its body because the overload below calls it with two arguments and needs the
// default start, which may be given just once.
Collected Collect(ProfileFixture& fixture, ProfileWorkerList& workers, Int start = 0);
// The same with a worker list of its own.
Collected Collect(ProfileFixture& fixture)
{
    // This list dies with the call and its cursors with it, so this overload suits tests that look
    // at a single group.
    ProfileWorkerList workers;
    return Collect(fixture, workers);
}

// The window of the group from index start of the analysed thread on, its runs and figures; an empty worker list
// is made first.
Collected Collect(ProfileFixture& fixture, ProfileWorkerList& workers, Int start)
{
    // A list that is already filled is kept as it is, so its cursors carry on from the previous
    // group. Rebuilding it here would lose the positions that consecutive calls depend on.
    if (workers.IsEmpty())
    {
        EXPECT_TRUE(BuildWorkerList(fixture.data, workers));
    }
    Collected result;
    const ThreadProfileData& main = fixture.data.thread[0];
    JobGroupWindowIndexes indexes;
    // UINT64_MAX sets no upper time limit on the search. The checks here are EXPECT because the
    // ASSERT macros return without a value and don't compile in a function that returns a result;
    // after a failure the remaining steps still run.
    EXPECT_TRUE(FindJobGroupWindow(main, start, UINT64_MAX, indexes));
    EXPECT_TRUE(CollectJobWindow(fixture.data, main, indexes, workers, result.window));
    ComputeJobStatistics(result.window, 1e-6, result.timing);
    return result;
}

TEST(JobGroupWindow, FoundWithAndWithoutTheIndex)
{
    ProfileFixture fixture;
    ThreadProfileData& main = fixture.AddThread("Main", -1);
    // Group 2 lies inside group 1, so an end has to be matched by group and not by position: from
    // index 1 the first end met is index 3, yet the answer is 4. Group 1 is removed again at index
    // 6, and the first match still wins.
    ProfileFixture::Add(main, {Event(50, 0x502), Event(100, EV::GROUP_BEGIN, 1), Event(200, EV::GROUP_BEGIN, 2),
                               Event(300, EV::GROUP_REFERENCE_REMOVED, 2), Event(400, EV::GROUP_REFERENCE_REMOVED, 1),
                               Event(500, EV::GROUP_BEGIN, 3), Event(600, EV::GROUP_REFERENCE_REMOVED, 1)});
    struct Row
    {
        Int start;
        UInt64 end;
        Bool found;
        Int begin, last;
    };
    // A start in front of or between groups moves on to the next begin, so start 0 skips the
    // unrelated event and gives 1. Start 4 reaches just group 3, which has no end, and start 7 is
    // one past the last of the seven events.
    const Row rows[] = {
        {0, 1000, true, 1, 4},  {2, 1000, true, 2, 3},
        {1, 1000, true, 1, 4},  {5, 1000, false, 0, 0}, // group 3 never ends
        {0, 60, false, 0, 0},                           // an event later than the piece's end comes before the begin
        {4, 1000, false, 0, 0}, {7, 1000, false, 0, 0},
    };
    JobGroupEndIndex index;
    ASSERT_TRUE(index.Init(main));
    for (const Row& row : rows)
    {
        // Each row runs once with a null index and once with the real one, and both must agree:
        // the index may change the cost of the search but not its answer. The casts give both list
        // elements the same type, without which the loop's list type can't be deduced.
        for (const JobGroupEndIndex* through :
             {static_cast<const JobGroupEndIndex*>(nullptr), static_cast<const JobGroupEndIndex*>(&index)})
        {
            JobGroupWindowIndexes window;
            ASSERT_EQ(FindJobGroupWindow(main, row.start, row.end, window, through), row.found) << row.start;
            // For rows that aren't found the indexes in the table are fillers and aren't compared.
            if (row.found)
            {
                EXPECT_EQ(window.begin, row.begin);
                EXPECT_EQ(window.end, row.last);
            }
        }
    }
}

TEST(JobStatistics, FourWorkersWithOneTenMillisecondRunEach)
{
    ProfileFixture fixture = WithWorkers(4);
    // Both wait events are at 1030, which leaves the analysed thread an empty parallel part. The
    // kernel figures below then come from the workers alone: a part of length 0 counted as a
    // sample would pull kernelMin down to 0.
    ProfileFixture::Add(fixture.data.thread[0],
                        {Event(1000, EV::GROUP_BEGIN, GROUP), Event(1010, EV::BATCH_DISTRIBUTED_EVENLY, GROUP),
                         Event(1020, EV::DISTRIBUTION_END), Event(1030, EV::NESTED_WAIT_BEGIN),
                         Event(1030, EV::NESTED_WAIT_LEFT), Event(20000, EV::GROUP_REFERENCE_REMOVED, GROUP)});
    for (Int w = 1; w <= 4; ++w)
        ProfileFixture::Add(fixture.data.thread[w],
                            {Event(1100, EV::JOB_TAKEN_BY_THREAD_LOOP, GROUP), Event(1100, EV::JOB_BEGAN, GROUP),
                             Event(11100, EV::JOB_FINISHED, GROUP)});
    ProfileWorkerList workers;
    ASSERT_TRUE(BuildWorkerList(fixture.data, workers));
    Collected collected = Collect(fixture, workers);
    EXPECT_EQ(collected.window.enqueueTime, 1010u);
    EXPECT_EQ(collected.window.parallelBegin, 1030u);
    EXPECT_EQ(collected.window.parallelEnd, 1030u);
    ASSERT_EQ(collected.window.runs.GetCount(), 4);
    for (const BaseArray<JobRun>& runs : collected.window.runs)
        ASSERT_EQ(runs.GetCount(), 1);
    const ScopeTiming& timing = collected.timing;
    EXPECT_NEAR(timing.kernelAvg, 0.010, NEAR);
    EXPECT_NEAR(timing.kernelMin, 0.010, NEAR);
    EXPECT_NEAR(timing.kernelMax, 0.010, NEAR);
    EXPECT_NEAR(timing.latencyAvg, 90 * US, NEAR) << "taken - enqueue";
    EXPECT_EQ(timing.delayedAvg, 0);
    // Index 2 is the JOB_FINISHED event itself and not the one after it, so the next collection
    // starts at the finish of the last run.
    for (const ProfileWorker& worker : workers)
        EXPECT_EQ(worker.cursor, 2) << "moved to the run's end";

    // Through the analysis: the group's entry with its window and the kernel time as its child time.
    ScopeTimingList list = fixture.ExecutionList();
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(Name(list[0]), "JobGroup");
    // The duration spans the whole window, 20000 - 1000 ticks, although the parallel part is
    // empty.
    EXPECT_NEAR(list[0].threadedDuration, 19000 * US, NEAR);
    EXPECT_NEAR(list[0].childDuration, 0.010, NEAR);
    EXPECT_NEAR(list[0].kernelMax, 0.010, NEAR);
}

TEST(JobStatistics, RunsAfterTheWindowAreDelayed)
{
    JobGroupWindow window;
    window.windowBegin = 1000;
    window.windowEnd = 5000;
    window.parallelBegin = 1000;
    window.parallelEnd = 5000;
    ASSERT_TRUE(window.runs.Resize(2));
    // The JobRun values are sleepBefore, taken, begin, end and sleepAfter, in that order; a 0
    // marks a time that wasn't recorded.
    ASSERT_NE(window.runs[0].Append(JobRun{0, 0, 6000, 9000, 0}), nullptr); // all of it after the window
    ASSERT_NE(window.runs[1].Append(JobRun{0, 0, 4000, 7000, 0}), nullptr); // ends 2 ms after it
    ScopeTiming timing;
    ComputeJobStatistics(window, 1e-6, timing);
    // A run is delayed by its part behind the window's end at 5000: 9000 - 6000 for the first,
    // 7000 - 5000 for the second.
    EXPECT_NEAR(timing.delayedAvg, (3000 + 2000) / 2 * US, NEAR);
    // Two samples count: the analysed thread's 5000 - 1000 and the second run's 5000 - 4000, which
    // average 2500. The first run has no part inside the window and is left out; as a sample of 0
    // it would make the minimum 0.
    EXPECT_NEAR(timing.kernelMin, 1000 * US, NEAR) << "the part of the late run inside the window";
    EXPECT_NEAR(timing.kernelMax, 4000 * US, NEAR) << "the analysed thread's own part";
    EXPECT_NEAR(timing.kernelAvg, 2500 * US, NEAR);
}

TEST(JobStatistics, AWorkerAsleepAtTheStartAddsItsWakeTime)
{
    ProfileFixture fixture = WithWorkers(1);
    ProfileFixture::Add(fixture.data.thread[0],
                        {Event(1000, EV::GROUP_BEGIN, GROUP), Event(1010, EV::BATCH_DISTRIBUTED_EVENLY, GROUP),
                         Event(1020, EV::DISTRIBUTION_END), Event(5000, EV::GROUP_REFERENCE_REMOVED, GROUP)});
    // The sleep starts at 500, before the group does, and must still be tied to the run as its
    // sleepBefore. The last sleep begins exactly at the window's end, 5000, and still counts as
    // sleepAfter.
    ProfileFixture::Add(fixture.data.thread[1],
                        {Event(500, EV::SLEEP_BEGINS), Event(1040, EV::SLEEP_ENDS),
                         Event(1045, EV::JOB_TAKEN_AFTER_SLEEP, GROUP), Event(1050, EV::JOB_BEGAN, GROUP),
                         Event(2050, EV::JOB_FINISHED, GROUP), Event(5000, EV::SLEEP_BEGINS)});
    Collected collected = Collect(fixture);
    EXPECT_EQ(collected.window.parallelBegin, 1020u) << "the enqueue end without a parallel begin";
    EXPECT_EQ(collected.window.parallelEnd, 5000u) << "the window's end without a parallel end";
    ASSERT_EQ(collected.window.runs[0].GetCount(), 1);
    const JobRun& run = collected.window.runs[0][0];
    EXPECT_EQ(run.sleepBefore, 500u);
    EXPECT_EQ(run.taken, 1045u);
    EXPECT_EQ(run.begin, 1050u);
    EXPECT_EQ(run.end, 2050u);
    EXPECT_EQ(run.sleepAfter, 5000u);
    // The 30 ticks are the run's begin at 1050 less 1020. Neither the sleep before the group nor
    // the wake event at 1040 sets the figure.
    EXPECT_NEAR(collected.timing.sleep, 30 * US, NEAR) << "began 30 us after the parallel begin";
    // Idle time runs from the end of the run to the end of the parallel part, 5000 - 2050.
    EXPECT_NEAR(collected.timing.idle, 2950 * US, NEAR);
    // Latency ends at the take and not at the begin: 1045 - 1010.
    EXPECT_NEAR(collected.timing.latencyAvg, 35 * US, NEAR);
}

TEST(JobStatistics, WithoutEnqueuesNoRunIsCollected)
{
    ProfileFixture fixture = WithWorkers(2);
    ProfileFixture::Add(fixture.data.thread[0],
                        {Event(1000, EV::GROUP_BEGIN, GROUP), Event(1100, EV::NESTED_WAIT_BEGIN),
                         Event(1600, EV::NESTED_WAIT_LEFT), Event(3000, EV::GROUP_REFERENCE_REMOVED, GROUP)});
    // These runs carry the right group and lie inside the window, so the absent enqueue event is
    // the sole reason they are left out.
    for (Int w = 1; w <= 2; ++w)
        ProfileFixture::AddRun(fixture.data.thread[w], 1200, 1400, GROUP);
    Collected collected = Collect(fixture);
    for (const BaseArray<JobRun>& runs : collected.window.runs)
        EXPECT_TRUE(runs.IsEmpty());
    EXPECT_NEAR(collected.timing.kernelAvg, 500 * US, NEAR) << "the analysed thread's own part only";
    EXPECT_NEAR(collected.timing.kernelMin, 500 * US, NEAR);
    EXPECT_NEAR(collected.timing.kernelMax, 500 * US, NEAR);
    EXPECT_EQ(collected.timing.latencyAvg, 0);
    // With no sample the minimum must read 0, not the large start value a running minimum would
    // keep.
    EXPECT_EQ(collected.timing.latencyMin, 0);
    EXPECT_EQ(collected.timing.finalizerDuration, 0) << "no finalizer flag";
}

TEST(JobStatistics, Finalizer)
{
    struct Row
    {
        Bool flag;
        UInt64 parallelEnd, sleepEnd;
        Float64 expected;
    };
    // t1 is windowEnd, 3000. The parallel end is used if it lies inside the window and before t1,
    // otherwise the sleep end is tried by the same rule. In the fourth row a sleep end of 0 lies
    // before the window and must not give 3000 ticks; in the last, 3000 - 3500 would wrap in
    // unsigned arithmetic.
    const Row rows[] = {
        {false, 1600, 0, 0},          // without the flag never
        {true, 1600, 0, 1400 * US},   // t1 - parallel end
        {true, 3000, 2500, 500 * US}, // parallel end at t1: t1 - sleep end
        {true, 3000, 0, 0},           //
        {true, 900, 3500, 0},         // parallel end before the window, sleep end after it
    };
    for (const Row& row : rows)
    {
        JobGroupWindow window;
        window.windowBegin = 1000;
        window.windowEnd = 3000;
        window.parallelBegin = 1000;
        window.parallelEnd = row.parallelEnd;
        window.sleepEnd = row.sleepEnd;
        window.finalizer = row.flag;
        ScopeTiming timing;
        ComputeJobStatistics(window, 1e-6, timing);
        EXPECT_NEAR(timing.finalizerDuration, row.expected, NEAR) << row.parallelEnd << " " << row.sleepEnd;
    }
}

TEST(JobStatistics, FirstLatencyNeedsAnEnqueueBeforeTheTake)
{
    struct Row
    {
        UInt64 enqueue;
        UInt64 taken;
        Float64 expected;
    };
    // No enqueue on the analysed thread, a take before the enqueue, and a take behind it.
    const Row rows[] = {{0, 1500, 0}, {2000, 1500, 0}, {1000, 1500, 500 * US}, {1500, 1500, 0}};
    for (const Row& row : rows)
    {
        JobGroupWindow window;
        window.windowBegin = 1000;
        window.windowEnd = 9000;
        window.enqueueTime = row.enqueue;
        window.parallelBegin = 1000;
        window.parallelEnd = 9000;
        ASSERT_TRUE(window.runs.Resize(1));
        ASSERT_NE(window.runs[0].Append(JobRun{0, row.taken, 1600, 2000, 0}), nullptr);
        ScopeTiming timing;
        ComputeJobStatistics(window, 1e-6, timing);
        EXPECT_NEAR(timing.latencyAvg, row.expected, NEAR) << row.enqueue;
        EXPECT_NEAR(timing.latencyMax, row.expected, NEAR) << row.enqueue;
        EXPECT_LT(timing.latencyMax, 1.0) << "never a wrapped-around difference";
    }
    // A later run's latency is its distance to the run before it.
    JobGroupWindow window;
    // enqueueTime is left unset, so the first run has no latency to offer.
    window.windowEnd = 9000;
    window.parallelEnd = 9000;
    ASSERT_TRUE(window.runs.Resize(1));
    ASSERT_NE(window.runs[0].Append(JobRun{0, 1500, 1600, 2000, 0}), nullptr);
    ASSERT_NE(window.runs[0].Append(JobRun{0, 2100, 2300, 3000, 0}), nullptr);
    ScopeTiming timing;
    ComputeJobStatistics(window, 1e-6, timing);
    // The distance goes from the end of the first run to the begin of the second, 2300 - 2000;
    // measured to its take it would be 100. The first run adds no sample, since a 0 from it would
    // halve the average and make the minimum 0.
    EXPECT_NEAR(timing.latencyAvg, 300 * US, NEAR);
    EXPECT_NEAR(timing.latencyMin, 300 * US, NEAR);
}

TEST(JobStatistics, WorkerCursorsMoveForwardFromGroupToGroup)
{
    ProfileFixture fixture = WithWorkers(1);
    // The enqueue at 4010 names group 1 although it lies in the window of group 2; the one at 4020
    // is group 2's own.
    ProfileFixture::Add(fixture.data.thread[0],
                        {Event(1000, EV::GROUP_BEGIN, 1), Event(1010, EV::BATCH_DISTRIBUTED_EVENLY, 1),
                         Event(3000, EV::GROUP_REFERENCE_REMOVED, 1), Event(4000, EV::GROUP_BEGIN, 2),
                         Event(4010, EV::BATCH_DISTRIBUTED_EVENLY, 1), Event(4020, EV::BATCH_DISTRIBUTED_EVENLY, 2),
                         Event(6000, EV::GROUP_REFERENCE_REMOVED, 2)});
    ProfileFixture::Add(fixture.data.thread[1], {Event(1100, EV::JOB_BEGAN, 1), Event(1300, EV::JOB_FINISHED, 1),
                                                 Event(4100, EV::JOB_BEGAN, 2), Event(4400, EV::JOB_FINISHED, 2)});
    ProfileWorkerList workers;
    ASSERT_TRUE(BuildWorkerList(fixture.data, workers));
    // The groups must be collected in time order with the same list, because a cursor doesn't go
    // back. Start 3 below is the index of the second GROUP_BEGIN.
    Collected first = Collect(fixture, workers, 0);
    ASSERT_EQ(first.window.runs[0].GetCount(), 1);
    // The first collection stops at the finish of group 1's run, index 1, and leaves the run at
    // 4100 for the next window.
    EXPECT_EQ(workers[0].cursor, 1);
    Collected second = Collect(fixture, workers, 3);
    ASSERT_EQ(second.window.runs[0].GetCount(), 1) << "the first group's run is behind the cursor";
    EXPECT_EQ(second.window.runs[0][0].begin, 4100u);
    EXPECT_EQ(workers[0].cursor, 3);
}

TEST(JobStatistics, WorkerEventsOutOfOrderWriteOneLinePerWindow)
{
    ProfileFixture fixture = WithWorkers(1);
    ProfileFixture::Add(fixture.data.thread[0],
                        {Event(1000, EV::GROUP_BEGIN, GROUP), Event(1010, EV::BATCH_DISTRIBUTED_EVENLY, GROUP),
                         Event(5000, EV::GROUP_REFERENCE_REMOVED, GROUP)});
    // Each of the last three events is earlier than the one before it, so the order is broken
    // three times, yet one line is expected for the window.
    ProfileFixture::Add(fixture.data.thread[1],
                        {Event(2000, EV::JOB_BEGAN, GROUP), Event(1500, EV::JOB_FINISHED, GROUP),
                         Event(1200, EV::JOB_BEGAN, GROUP), Event(1100, EV::JOB_FINISHED, GROUP)});
    // The capture has to exist before Collect runs, as the message is written during the
    // collection.
    zelvotest::OutputCapture capture;
    Collected collected = Collect(fixture);
    std::vector<zelvotest::OutputCapture::Line> lines = zelvotest::OutputCapture::Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("Assertion failed: Check for order of synthetic events"), std::string::npos);
    EXPECT_NE(UInt32(lines[0].flags) & UInt32(OUTPUT::CRITICAL), 0u);
    // Begins and finishes are paired by their place in the list, 2000 with 1500 and 1200 with
    // 1100, even though both runs end before they begin.
    EXPECT_EQ(collected.window.runs[0].GetCount(), 2) << "the events are taken as they are";
}

TEST(JobStatistics, ManyGroupsWithoutTheirEndStayLinear)
{
    // Every group's end is looked up in the index: a search to the end of the thread for each would take
    // quadratic time.
    constexpr Int GROUPS = 100000;
    ProfileFixture fixture;
    ThreadProfileData& main = fixture.AddThread("Main", -1);
    for (Int i = 0; i < GROUPS; ++i)
        ASSERT_NE(main.event.Append(Event(UInt64(1000 + i), EV::GROUP_BEGIN, UInt64(i + 1))), nullptr);
    ScopeTimingList list = fixture.ExecutionList();
    ASSERT_EQ(list.GetCount(), 1) << "the nested pieces of one name merge";
    EXPECT_EQ(Name(list[0]), "JobGroup");
    // A group without an end has no window to measure, so the merged entry adds up to exactly 0.
    EXPECT_EQ(list[0].threadedDuration, 0);
}

} // namespace
