// The profile analysis: the scope walk, the execution list with its merging rules, the choice of the analysed
// thread, the summary by name, the General totals with the core assignment, and the lost events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <random>

#include "analysis_support.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using namespace zelvo;
namespace EV = zelvo::THREAD_PROFILE_EVENT;
using zelvotest::Event;
using zelvotest::Name;
using zelvotest::ProfileFixture;
using zelvotest::ScopeClose;
using zelvotest::ScopeOpen;

// Events carry ticks while the analysis returns seconds. With the fixture's clock of 1000000 ticks
// per second, an event at tick 100 is expected at 100 * US, or 0.0001 s.
constexpr Float64 US = 1e-6;
// Absorbs the rounding of the conversion to seconds. It is a millionth of one tick, so a result
// that is off by even a single tick still fails.
constexpr Float64 NEAR = 1e-12;

// Scope A holding B and C on the analysed thread.
void AddNestedScopes(ProfileFixture& fixture)
{
    // The order gives the events the indexes 0 to 5 (A opens, B opens, B closes, C opens, C
    // closes, A closes), and the scope walk test checks exactly these. The thread has to be the
    // fixture's first, because that test reads thread[0].
    ThreadProfileData& main = fixture.AddThread("Main", -1);
    ProfileFixture::Add(main, {ScopeOpen(100, "A", 600), ScopeOpen(200, "B", 300), ScopeClose(300, "B", 200),
                               ScopeOpen(400, "C", 500), ScopeClose(500, "C", 400), ScopeClose(600, "A", 100)});
}

TEST(ScopeWalk, AScopeWithChildrenComesBackInPieces)
{
    ProfileFixture fixture;
    AddNestedScopes(fixture);
    struct Expected
    {
        // first, last and opening are indexes into the thread's events: the two ends of the piece
        // and the event that opened its scope. A's last part is {4, 5, 0, 0}: it runs from C's
        // close to A's close, but its opening is still event 0.
        Int64 first, last, opening, depth;
        // True only for the piece that ends at its scope's own close; A's first part ends at B's
        // opening instead.
        Bool closing;
    };
    const Expected expected[] = {
        {0, 1, 0, 0, false}, // A before its first child
        {1, 2, 1, 1, true},  // B
        {3, 4, 3, 1, true},  // C
        {4, 5, 0, 0, true},  // A's last part, from C's close on
    };
    // Holds the position between calls, so one state has to serve the whole walk. A fresh one
    // starts at the thread's first event.
    ScopeWalkState state;
    for (const Expected& piece : expected)
    {
        Result<ScopePiece> next = NextScopePiece(fixture.data.thread[0], state);
        ASSERT_TRUE(next);
        const ScopePiece& got = next.GetValue();
        EXPECT_EQ(got.first, piece.first);
        EXPECT_EQ(got.last, piece.last);
        EXPECT_EQ(got.opening, piece.opening);
        EXPECT_EQ(got.depth, piece.depth);
        EXPECT_EQ(got.closing, piece.closing);
    }
    // The end of the walk is a successful result holding a done piece, not a failure, so a caller
    // has to check IsDone() as well as the result itself.
    Result<ScopePiece> done = NextScopePiece(fixture.data.thread[0], state);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done.GetValue().IsDone());
    EXPECT_EQ(state.cursor, -1);
    EXPECT_TRUE(NextScopePiece(fixture.data.thread[0], state).GetValue().IsDone()) << "stays done";
}

TEST(ScopeExecutionList, ParentWithTwoChildren)
{
    ProfileFixture fixture;
    AddNestedScopes(fixture);
    ScopeTimingList list = fixture.ExecutionList();
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(Name(list[0]), "A");
    EXPECT_EQ(list[0].depth, 0);
    EXPECT_NEAR(list[0].start, 100 * US, NEAR);
    // The entry spans the time from 100 to 600. A's own two pieces, 100 to 200 and 500 to 600,
    // would add up to only 200.
    EXPECT_NEAR(list[0].duration, 500 * US, NEAR) << "from A's opening to its closing";
    EXPECT_NEAR(list[0].childDuration, 200 * US, NEAR) << "B + C";
    EXPECT_EQ(list[0].closed, 1);
    // The two pieces of A belong to one opening, so they count as one invocation.
    EXPECT_EQ(list[0].invocations, 1);
    for (Int i : {1, 2})
    {
        EXPECT_EQ(Name(list[i]), i == 1 ? "B" : "C");
        EXPECT_EQ(list[i].depth, 1);
        EXPECT_NEAR(list[i].duration, 100 * US, NEAR);
        EXPECT_EQ(list[i].threadedDuration, 0);
    }
}

TEST(ScopeExecutionList, SameNamedScopesMergeOnlyIntoAnOpenParent)
{
    {
        // The first A has closed before the second opens, so there is no open entry of that name
        // to merge into.
        ProfileFixture fixture;
        ThreadProfileData& main = fixture.AddThread("Main", -1);
        ProfileFixture::Add(main, {ScopeOpen(100, "A", 200), ScopeClose(200, "A", 100), ScopeOpen(300, "A", 400),
                                   ScopeClose(400, "A", 300)});
        ScopeTimingList list = fixture.ExecutionList();
        ASSERT_EQ(list.GetCount(), 2) << "two consecutive top-level scopes stay two entries";
        EXPECT_EQ(list[0].closed, 1);
        EXPECT_EQ(list[0].depth, 0);
        EXPECT_EQ(list[1].depth, 0);
        EXPECT_NEAR(list[1].start, 300 * US, NEAR);
    }
    {
        // The walk gives three pieces: 100 to 200, the inner A from 200 to 300, and the outer rest
        // from 300 to 400. The first two make one entry of 200. The inner close has marked that
        // entry closed, so the rest cannot join it and starts another.
        ProfileFixture fixture;
        ThreadProfileData& main = fixture.AddThread("Main", -1);
        ProfileFixture::Add(main, {ScopeOpen(100, "A", 400), ScopeOpen(200, "A", 300), ScopeClose(300, "A", 200),
                                   ScopeClose(400, "A", 100)});
        ScopeTimingList list = fixture.ExecutionList();
        // The child merges into its parent's entry, which its close marks closed; the parent's rest after the
        // child is a second entry of the name.
        ASSERT_EQ(list.GetCount(), 2);
        EXPECT_EQ(list[0].depth, 0);
        EXPECT_NEAR(list[0].duration, 200 * US, NEAR) << "spans the merged child";
        EXPECT_EQ(list[0].closed, 1);
        EXPECT_EQ(list[1].depth, 0);
        EXPECT_NEAR(list[1].start, 300 * US, NEAR);
        EXPECT_NEAR(list[1].duration, 100 * US, NEAR);
    }
}

TEST(ScopeExecutionList, AJobGroupWithoutItsEndIsAPlainEntry)
{
    ProfileFixture fixture;
    fixture.AddThread("Main", -1);
    fixture.AddThread("Worker", 0);
    // The events go in through thread[0] once both threads exist, because adding the worker ends
    // the validity of the reference that the first AddThread returned.
    ProfileFixture::Add(fixture.data.thread[0],
                        {ScopeOpen(100, "Frame", 500), Event(200, EV::GROUP_BEGIN, 0x77),
                         Event(250, EV::BATCH_DISTRIBUTED_EVENLY, 0x77), ScopeClose(500, "Frame", 100)});
    ScopeTimingList list = fixture.ExecutionList();
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(Name(list[0]), "Frame");
    EXPECT_EQ(Name(list[1]), "JobGroup");
    EXPECT_EQ(list[1].depth, 1);
    EXPECT_EQ(list[1].threadedDuration, 0);
    // With no end event the group lasts until the enclosing Frame closes: 500 - 200. The
    // distribution event at 250 neither ends nor splits it.
    EXPECT_NEAR(list[1].duration, 300 * US, NEAR);
}

TEST(ScopeExecutionList, ClampedAndDroppedPieces)
{
    ProfileFixture fixture;
    // Entry times count from the session's start, so tick 1000 becomes second 0 and Inner's close
    // at 1200 becomes 200 microseconds.
    fixture.data.startTime = 1000;
    ThreadProfileData& main = fixture.AddThread("Main", -1);
    ProfileFixture::Add(main, {ScopeOpen(500, "Early", 800), ScopeClose(800, "Early", 500),
                               ScopeOpen(850, "Outer", 2000), ScopeOpen(900, "Inner", 1200),
                               ScopeClose(1200, "Inner", 900), ScopeClose(2000, "Outer", 850)});
    ScopeTimingList list = fixture.ExecutionList();
    // "Early" ended before the session started; "Outer"'s first part ends at 900, before its clamped start at
    // 1000, and lasts nothing; "Inner" starts at the session's start.
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(Name(list[0]), "Outer");
    EXPECT_EQ(list[0].start, 0);
    EXPECT_NEAR(list[0].duration, 1000 * US, NEAR) << "the first part's 0 and the last part up to 2000";
    EXPECT_EQ(Name(list[1]), "Inner");
    EXPECT_EQ(list[1].start, 0);
    EXPECT_NEAR(list[1].duration, 200 * US, NEAR);
}

TEST(ScopeExecutionList, WithoutATimerFrequencyEveryTimeIsZero)
{
    ProfileFixture fixture;
    // Replaces the frequency set by the fixture's constructor. Ticks cannot be turned into seconds
    // without one, yet the three entries must still be listed, with zero times rather than
    // infinities or NaN.
    fixture.data.timerFrequency = 0;
    AddNestedScopes(fixture);
    ScopeTimingList list = fixture.ExecutionList();
    ASSERT_EQ(list.GetCount(), 3);
    for (const ScopeTiming& entry : list)
    {
        EXPECT_EQ(entry.start, 0);
        EXPECT_EQ(entry.duration, 0);
    }
}

TEST(SelectAnalysedThread, Table)
{
    struct ThreadRow
    {
        const char* name;
        Int64 worker;
        // How many pairs of job events the thread gets, each a JOB_TO_CHOSEN_THREAD and a
        // JOB_BEGAN at the same time.
        int jobEvents;
    };
    struct Row
    {
        std::vector<ThreadRow> threads;
        Int expected;
    };
    // Normally the non-worker thread with the most job events wins, so B with 3 beats A with 1
    // while the worker's 9 are ignored; on a tie the earlier thread wins. A thread named exactly
    // "Main Thread Queue #0" with worker index 0 goes before them all, wherever it stands; a
    // longer name or worker index 1 loses that preference. Without any job events the choice is
    // index 0, even if that is a worker.
    const Row rows[] = {
        {{{"Worker", 0, 9}, {"A", -1, 1}, {"B", -1, 3}}, 2}, {{{"Main Thread Queue #0", 0, 5}, {"A", -1, 2}}, 0},
        {{{"A", -1, 2}, {"Main Thread Queue #0", 0, 5}}, 1}, {{{"A", -1, 1}, {"Main Thread Queue #0x", 0, 5}}, 0},
        {{{"Main Thread Queue #0", 1, 5}, {"A", -1, 1}}, 1}, {{{"W", 0, 0}, {"A", -1, 0}, {"B", -1, 0}}, 0},
        {{{"W", 0, 4}, {"A", -1, 2}, {"B", -1, 2}}, 1},
    };
    for (const Row& row : rows)
    {
        ProfileFixture fixture;
        for (const ThreadRow& entry : row.threads)
        {
            // The reference is used only until the next AddThread, so each thread gets its events
            // before the following one is added.
            ThreadProfileData& thread = fixture.AddThread(entry.name, entry.worker);
            for (int i = 0; i < entry.jobEvents; ++i)
                ProfileFixture::Add(thread, {Event(10 + i, EV::JOB_TO_CHOSEN_THREAD), Event(10 + i, EV::JOB_BEGAN)});
        }
        EXPECT_EQ(SelectAnalysedThread(fixture.data), row.expected) << row.threads[0].name;
    }
    ProfileWorkerList workers;
    ProfileFixture fixture;
    fixture.AddThread("A", -1);
    fixture.AddThread("W0", 0);
    fixture.AddThread("W1", 1);
    ASSERT_TRUE(BuildWorkerList(fixture.data, workers));
    ASSERT_EQ(workers.GetCount(), 2);
    // threadIndex is the position in the session's thread array, not the worker's number: "A"
    // takes position 0, so worker 0 is found at 1.
    EXPECT_EQ(workers[0].threadIndex, 1);
    EXPECT_EQ(workers[1].threadIndex, 2);
    EXPECT_EQ(workers[0].cursor, -1);
}

// Makes a list entry directly, without events. Start keeps its default, so a test that depends on
// it sets it afterwards. Each entry counts as one invocation, which lets the summary's count be
// checked as a plain sum.
ScopeTiming Entry(const char* name, Int64 depth, Float64 duration, Float64 threaded = 0, Float64 kernel = 0)
{
    ScopeTiming timing;
    timing.name = zelvotest::Str(name);
    timing.depth = depth;
    timing.duration = duration;
    timing.threadedDuration = threaded;
    timing.kernelAvg = kernel;
    timing.invocations = 1;
    return timing;
}

TEST(SummarizeByName, SumsByNameWithTheGroupsBelowAndSortsNumbersByValue)
{
    ScopeTimingList list;
    // The list is a tree in depth-first order: an entry's descendants follow it until the depth
    // falls back to its own or less. So the first Frame 10 holds a group with another group
    // inside, and Child with a group of its own. The loop variable is a copy because the elements
    // of an initializer list are const and could not be moved from.
    for (ScopeTiming timing :
         {Entry("Frame 10", 0, 1), Entry("JobGroup", 1, 0.5, 0.5, 0.25), Entry("JobGroup", 2, 0.1, 0.1, 0.05),
          Entry("Child", 1, 0.2), Entry("JobGroup", 2, 0.3, 0.3, 0.125), Entry("Frame 9", 0, 2),
          Entry("Frame 10", 0, 3), Entry("", 0, 0.5)})
        ASSERT_NE(list.Append(std::move(timing)), nullptr);
    ScopeTimingList summary;
    ASSERT_TRUE(SummarizeByName(list, summary));
    ASSERT_EQ(summary.GetCount(), 4) << "the groups have no entries of their own";
    EXPECT_EQ(Name(summary[0]), "");
    EXPECT_EQ(Name(summary[1]), "Child");
    // Digits are compared as numbers, 9 before 10; a plain text comparison would put "Frame 10"
    // first.
    EXPECT_EQ(Name(summary[2]), "Frame 9");
    EXPECT_EQ(Name(summary[3]), "Frame 10");
    const ScopeTiming& frame = summary[3];
    EXPECT_EQ(frame.duration, 4);
    EXPECT_EQ(frame.invocations, 2);
    // The sum is 0.5 for the outer group and 0.3 for the one under Child; the nested 0.1 is
    // already part of the 0.5. The comparison allows for rounding, as these decimals have no exact
    // binary form, while the kernel figures 0.25 + 0.125 are exact.
    EXPECT_DOUBLE_EQ(frame.threadedDuration, 0.8) << "the group nested in a group counts for the outer one only";
    EXPECT_EQ(frame.kernelAvg, 0.375);
    EXPECT_EQ(summary[1].threadedDuration, 0.3);
    EXPECT_EQ(summary[1].kernelAvg, 0.125);
    EXPECT_EQ(summary[2].threadedDuration, 0);
    EXPECT_EQ(summary[0].duration, 0.5);
}

TEST(SummarizeByName, DeepNestingStaysLinear)
{
    // Each plain entry gets the group at the bottom: a pass over the descendants of every entry would take
    // quadratic time here.
    constexpr Int DEPTH = 100000;
    ScopeTimingList list;
    for (Int i = 0; i < DEPTH; ++i)
        ASSERT_NE(list.Append(Entry("Deep", i, 1)), nullptr);
    ASSERT_NE(list.Append(Entry("JobGroup", DEPTH, 1, 1, 1)), nullptr);
    ScopeTimingList summary;
    ASSERT_TRUE(SummarizeByName(list, summary));
    ASSERT_EQ(summary.GetCount(), 1);
    EXPECT_EQ(summary[0].invocations, DEPTH);
    EXPECT_EQ(summary[0].threadedDuration, Float64(DEPTH));
}

TEST(GeneralTotals, CoreAssignment)
{
    struct Row
    {
        // Threads, performance, virtual and efficiency cores, in that order; SetCores takes the
        // thread count last.
        Int16 t, p, v, e;
        Int64 performance, remaining, virtualCores, efficiency;
    };
    // Virtual cores are taken out of the performance count: 8 with 4 virtual leaves 4, though 6
    // with 6 virtual still counts as 6. remaining is what is left after the performance cores,
    // before the other kinds take their share: 16 threads fill 4, leave 12, and then use 4 virtual
    // and 4 efficiency cores. With 10 threads on 8 and 4 cores, 2 remain and use 2 efficiency
    // cores. A thread count of 0 uses every core and leaves none remaining.
    const Row rows[] = {
        {12, 8, 4, 0, 4, 8, 4, 0},  {6, 6, 6, 4, 6, 0, 0, 0},  {0, 8, 2, 4, 6, 0, 2, 4},
        {16, 8, 4, 4, 4, 12, 4, 4}, {10, 8, 0, 4, 8, 2, 0, 2}, {3, 8, 0, 0, 3, 0, 0, 0},
    };
    for (const Row& row : rows)
    {
        ProfileFixture fixture;
        fixture.SetCores(row.p, row.v, row.e, row.t);
        // The assignment needs only the core and thread counts, so an empty list will do.
        ProfileGeneralTotals totals = ComputeGeneralTotals(fixture.data, ScopeTimingList());
        EXPECT_EQ(totals.performanceCoresUsed, row.performance) << row.t << " " << row.p << " " << row.v;
        EXPECT_EQ(totals.remainingThreads, row.remaining) << row.t << " " << row.p << " " << row.v;
        EXPECT_EQ(totals.virtualCoresUsed, row.virtualCores) << row.t << " " << row.p << " " << row.v;
        EXPECT_EQ(totals.efficiencyCoresUsed, row.efficiency) << row.t << " " << row.p << " " << row.v;
    }
}

TEST(GeneralTotals, ScalingShareAndEfficiency)
{
    ProfileFixture fixture;
    fixture.SetCores(8, 0, 0, 8);
    ProfileFixture::Add(fixture.AddThread("Main", -1), {Event(1, 0x502), Event(2, 0x503)});
    ProfileFixture::Add(fixture.AddThread("W", 0), {Event(1, 0x502)});
    ScopeTimingList list;
    ScopeTiming frame = Entry("Frame", 0, 10);
    frame.start = 2;
    ScopeTiming group = Entry("JobGroup", 1, 8, 8, 7);
    group.start = 3;
    ASSERT_NE(list.Append(std::move(frame)), nullptr);
    ASSERT_NE(list.Append(std::move(group)), nullptr);
    ProfileGeneralTotals totals = ComputeGeneralTotals(fixture.data, list);
    EXPECT_EQ(totals.firstSecond, 2);
    // The frame's end, 2 + 10. The group lies inside it, from 3 to 11, and adds nothing to the
    // total time.
    EXPECT_EQ(totals.lastSecond, 12);
    EXPECT_EQ(totals.totalTime, 10);
    EXPECT_EQ(totals.multithreadedTime, 8);
    EXPECT_EQ(totals.kernelTime, 7);
    EXPECT_EQ(totals.performanceCoresUsed, 8);
    // Works out as 0.2 for the serial fifth of the time plus 0.8 * 8 cores * 0.875 efficiency =
    // 5.6 for the threaded part.
    EXPECT_NEAR(totals.expectedScaling, 5.8, 1e-12);
    // Kernel time 7 out of the multithreaded time 8, in percent.
    EXPECT_NEAR(totals.threadingEfficiency, 87.5, 1e-12);
    EXPECT_NEAR(totals.multithreadedShare, 80, 1e-12);
    // Counted over all threads, two on Main and one on the worker.
    EXPECT_EQ(totals.totalEvents, 3);

    // Nothing analysed: every figure 0, the first second included.
    ProfileGeneralTotals empty = ComputeGeneralTotals(fixture.data, ScopeTimingList());
    EXPECT_EQ(empty.firstSecond, 0);
    EXPECT_EQ(empty.lastSecond, 0);
    EXPECT_EQ(empty.totalTime, 0);
    // The ratios have a total time of 0 below the line here; they must come out as 0, since a NaN
    // would fail these comparisons.
    EXPECT_EQ(empty.expectedScaling, 0);
    EXPECT_EQ(empty.multithreadedShare, 0);
    EXPECT_EQ(empty.threadingEfficiency, 0);
}

TEST(CountLostEvents, OnlyInsideTheSpanAndNeverAThreadsFirstEvent)
{
    ProfileFixture fixture;
    fixture.data.startTime = 1000;
    // The last argument is the number of events lost. The span of 100 to 900 microseconds covers
    // ticks 1100 to 1900, so of this thread's losses only the 3 at 1500 count: the 5 are its first
    // event and the 7 come too late.
    ProfileFixture::Add(fixture.AddThread("A", -1),
                        {Event(1100, EV::EVENTS_LOST, 0, 0, 5), Event(1200, 0x502),
                         Event(1500, EV::EVENTS_LOST, 0, 0, 3), Event(2500, EV::EVENTS_LOST, 0, 0, 7)});
    // The 2 at 1150 count, and the 11 at 900 lie before the span although they are stored after
    // it.
    ProfileFixture::Add(fixture.AddThread("B", 0), {Event(1100, 0x502), Event(1150, EV::EVENTS_LOST, 0, 0, 2),
                                                    Event(900, EV::EVENTS_LOST, 0, 0, 11)});
    ProfileLostEvents lost = CountLostEvents(fixture.data, 100 * US, 900 * US);
    EXPECT_EQ(lost.count, 5);
    // Lost time runs from the thread's preceding event to the loss: 1500 - 1200 = 300 on A and
    // 1150 - 1100 = 50 on B. The threads' times are not added up, whereas their counts are, 3 + 2.
    EXPECT_NEAR(lost.duration, 300 * US, NEAR) << "the largest thread's lost time";
    EXPECT_EQ(CountLostEvents(fixture.data, 0, 0).count, 0);
}

TEST(ProfileAnalysisRobustness, RandomEventsNeverBreakTheAnalysisOrTheReports)
{
    // Events of every code the analysis reads, in and out of time order, with odd clocks and core counts: each
    // analysis succeeds and its reports are written. Bounded by a count and a 60 s guard.
    static const char* const NAMES[] = {"A", "B", "void ns::F::G_(int, int)", "say \"hi\""};
    const UInt16 CODES[] = {EV::EVENTS_LOST,
                            EV::BATCH_DISTRIBUTED_EVENLY,
                            EV::DISTRIBUTION_END,
                            EV::GROUP_BEGIN,
                            EV::GROUP_REFERENCE_REMOVED,
                            EV::JOB_TAKEN_BY_THREAD_LOOP,
                            EV::JOB_BEGAN,
                            EV::JOB_FINISHED,
                            EV::NESTED_WAIT_BEGIN,
                            EV::NESTED_WAIT_LEFT,
                            EV::SLEEP_BEGINS,
                            EV::SLEEP_ENDS,
                            0x900,
                            0x901,
                            0x902,
                            0x921,
                            0x922,
                            0x905};
    const Int64 FREQUENCIES[] = {0, -5, 1, 1000000, 1000000000};
    // The fixed seed repeats the same rounds in the same build, so the round number in a failure
    // message leads back to its input. Adding or removing a draw changes everything after it.
    std::mt19937_64 random(20261227);
    // Checked between rounds only. A slow machine runs fewer rounds and still passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    zelvotest::OutputCapture output;
    for (int round = 0; round < 1000 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        // One capture serves all rounds, so it is emptied here; the lines checked at the end then
        // belong to the current round.
        zelvotest::OutputCapture::Clear();
        ProfileFixture fixture;
        fixture.data.timerFrequency = FREQUENCIES[random() % 5];
        fixture.data.startTime = random() % 3 == 0 ? random() % 2000 : 0;
        // The draws are unsigned, so 0 - 2 wraps around and the cast to Int16 brings it back to
        // -2. Performance cores and threads thus range from -2 to 17.
        fixture.SetCores(Int16(random() % 20 - 2), Int16(random() % 9), Int16(random() % 9), Int16(random() % 20 - 2));
        const Int threads = Int(1 + random() % 5);
        // All threads are added before any gets events, which are then reached by index. Thread 0
        // is the one non-worker; the others have worker indexes from 0.
        for (Int t = 0; t < threads; ++t)
            fixture.AddThread(t == 0 ? "Main" : "Worker", t == 0 ? -1 : t - 1);
        const Bool ordered = random() % 2 == 0;
        for (Int t = 0; t < threads; ++t)
        {
            UInt64 time = random() % 100;
            const Int count = Int(random() % 200);
            for (Int i = 0; i < count; ++i)
            {
                // Ordered times never go back but may repeat, as a step can be 0. Unordered ones
                // fall anywhere from 0 to 4999.
                time = ordered ? time + random() % 50 : random() % 5000;
                // Only four pointer values are drawn, so events often refer to the same job or
                // group, also across threads.
                ThreadProfileEvent event = Event(time, CODES[random() % std::size(CODES)], random() % 4,
                                                 UInt16(random() % 2), UInt32(random() % 5));
                if (event._type == 0x900)
                {
                    event._parameter16 = random() % 2 ? 0x200 : 0x201;
                    event._parameterPtr = 0;
                }
                else if (ThreadProfileEventClass(event._type) == 0x09)
                {
                    event._parameter16 = 1;
                    // The small number drawn above must not stay here, because a scope's name is
                    // read through this pointer: it becomes null or the address of a static text
                    // that outlives the analysis.
                    event._parameterPtr = random() % 5 == 0 ? 0 : zelvotest::Ptr(NAMES[random() % 4]);
                    // Opens and closes alike get a partner time 0 to 499 ticks ahead, which need
                    // not match any event of the thread.
                    event._code = time + random() % 500;
                }
                ASSERT_NE(fixture.data.thread[t].event.Append(event), nullptr);
            }
        }
        ThreadProfileAnalysis analysis;
        ASSERT_TRUE(AnalyseProfile(fixture.data, analysis)) << "round " << round;
        zelvotest::MemoryOutputStream text, summary, details;
        ASSERT_TRUE(WriteProfileSummaryText(analysis, text)) << "round " << round;
        ASSERT_TRUE(WriteProfileSummaryCsv(analysis, summary)) << "round " << round;
        ASSERT_TRUE(WriteProfileDetailsCsv(analysis, details)) << "round " << round;
        // Counts write calls, not line breaks: one for each entry and one more, so the writer has
        // to hand over each line in a single call.
        EXPECT_EQ(details.Writes(), int(analysis.executionList.GetCount()) + 1) << "one line per entry";
        // Events out of time order are reported; nothing else is.
        for (const std::string& line : zelvotest::OutputCapture::Lines())
            EXPECT_TRUE(!ordered && line.find("Assertion failed: Check for order of synthetic events") != line.npos)
                << "round " << round << ": " << line;
    }
}

} // namespace
