// Timer objects: one-shot and periodic timers on the worker pool, overloads of a busy job and of a slow job on
// the threadless queue, stops from outside and from the job itself, timers on the main thread queue with the
// default run loop and with a run loop that has timers of its own, and the refusals of Start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "coretimer.h"
#include "services_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo/timer.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/racingthreads.h"

using namespace zelvo;
using zelvotest::PartOf;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

// The calls below pass Timer::Start three of these in a row: the interval, the delay before the
// first tick, and a third value that is zero throughout these tests. An interval of zero makes a
// one-shot timer, anything above zero a periodic one.
TimeValue Seconds(Float64 value)
{
    return TimeValue{value};
}

// What the observables of one timer reported.
struct Reports
{
    // Atomic because the observers may count on a worker while the test thread polls the value.
    // The counts are never reset, so a timer started twice is expected to reach 2.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // Guards overloads, which the overload observer appends to while the test thread may be
    // reading.
    std::mutex lock;
    std::vector<TimerOverload> overloads;

    // Returns a copy taken under the lock, so a caller can walk it while a timer that is still
    // armed goes on appending.
    std::vector<TimerOverload> Overloads()
    {
        std::lock_guard<std::mutex> guard(lock);
        return overloads;
    }
};

// Each test makes its own timer, usually connects a Reports to it before the start, and then
// checks three things: the counters, how often the job was invoked, and whether the armed timer
// still holds itself.
class TimerTest : public zelvotest::ServiceTest
{
protected:
    // Uses EXPECT instead of ASSERT because gtest's fatal assertions need a function that returns
    // void. A failed creation is recorded and an empty reference handed back.
    static TimerRef MakeTimer()
    {
        Result<TimerRef> made = TimerRef::Create();
        EXPECT_TRUE(made);
        return made ? made.GetValue() : TimerRef();
    }
    // Connects counters to the three observables.
    static void Observe(TimerImpl* timer, Reports& reports)
    {
        // Passing true creates the observable if it does not exist yet. The observers keep a
        // reference to reports, so it has to live until the last notification. An ASSERT failing
        // here leaves only this helper, not the test that called it.
        ASSERT_TRUE(Timer::ObservableTimerStarted(timer, true)
                        .Connect(ObservableRef::Observer(
                            [&reports](const void*) -> Result<void>
                            {
                                reports.started.fetch_add(1);
                                return OK;
                            })));
        ASSERT_TRUE(Timer::ObservableTimerFinished(timer, true)
                        .Connect(ObservableRef::Observer(
                            [&reports](const void*) -> Result<void>
                            {
                                reports.finished.fetch_add(1);
                                return OK;
                            })));
        // Unlike the other two, this observable carries data: the typed connection hands over the
        // measured time and the threshold, which are kept for later inspection.
        ASSERT_TRUE(Timer::ObservableTimerOverload(timer, true)
                        .ConnectTyped<TimerOverload>(
                            [&reports](const TimerOverload& overload) -> Result<void>
                            {
                                std::lock_guard<std::mutex> guard(reports.lock);
                                reports.overloads.push_back(overload);
                                return OK;
                            }));
    }
};

TEST_F(TimerTest, OneShotRunsOnceThenFinishesAndLetsGoOfTheTimer)
{
    // Follows a one-shot from start to finish and then starts the same object again, to show that
    // the finish leaves it reusable.
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    JobRef job = TestJob::Make();
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.01), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    // Needs no wait: the started notification has been delivered by the time Start returns.
    EXPECT_EQ(reports.started.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return reports.finished.load() == 1; }));
    // Five times the 10 ms delay, enough for a wrong second tick to show up in the two counts
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Invokes(job), 1);
    EXPECT_EQ(reports.finished.load(), 1);
    // An armed timer holds a reference to itself. The finish has to give it back, or the object
    // would never be freed.
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    EXPECT_TRUE(reports.Overloads().empty());
    // Idle again: it may be started anew.
    ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    // The second finish adds to the first, hence 2, and the job's count likewise goes from 1 to 2.
    ASSERT_TRUE(WaitFor([&] { return reports.finished.load() == 2; }));
    EXPECT_EQ(Invokes(job), 2);
}

TEST_F(TimerTest, PeriodicTimerRunsUntilCancelAndWaitReturns)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    // Nonzero exactly while the job's body is executing, so reading it after the stop tells
    // whether a run was still under way.
    std::atomic<int> running{0};
    JobRef job = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   running.fetch_add(1);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   running.fetch_sub(1);
                               });
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.01), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    // With an interval of 10 ms and no delay, four runs take a few dozen milliseconds. Seeing
    // several proves that the timer repeats.
    ASSERT_TRUE(WaitFor([&] { return Invokes(job) >= 4; }));
    Timer::CancelAndWait(timer.Get());
    // This is what sets CancelAndWait apart from Cancel: once it returns, no run of the job is in
    // progress on a worker.
    EXPECT_EQ(running.load(), 0);
    // The count is taken after the stop and compared 60 ms later, six intervals on, so a tick that
    // survived the stop would raise it.
    int seen = Invokes(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(Invokes(job), seen);
    EXPECT_EQ(reports.finished.load(), 1);
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    // A second stop finds nothing armed.
    Timer::Cancel(timer.Get());
    // Still 1, because the finished notification belongs to the stop that disarmed the timer, not
    // to each call of Cancel.
    EXPECT_EQ(reports.finished.load(), 1);
}

TEST_F(TimerTest, BusyJobIsReportedAndNeverEnqueuedTwice)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    std::atomic<int> running{0};
    // The highest number of runs seen at the same time. It must end at 1 although two workers are
    // available to run the job twice.
    std::atomic<int> most{0};
    JobRef job = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   int now = running.fetch_add(1) + 1;
                                   int seen = most.load();
                                   // Raises the maximum without a lock. A failed exchange reloads
                                   // seen, so the loop ends once the value is stored or another
                                   // run has stored one at least as high. With now 2 and seen 1 it
                                   // stores 2; with now 1 and seen 1 it does nothing.
                                   while (now > seen && !most.compare_exchange_weak(seen, now))
                                   {
                                   }
                                   // Eight times the 5 ms interval, so several ticks find the job
                                   // still busy during each run.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                   running.fetch_sub(1);
                               });
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.005), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    ASSERT_TRUE(WaitFor([&] { return Invokes(job) >= 3; }));
    Timer::CancelAndWait(timer.Get());
    EXPECT_EQ(most.load(), 1);
    std::vector<TimerOverload> overloads = reports.Overloads();
    ASSERT_FALSE(overloads.empty());
    for (const TimerOverload& overload : overloads)
    {
        // Zeros mark the report for a job that was still busy at the tick. Nothing was timed, in
        // contrast to the slow-job reports in the next test.
        EXPECT_EQ(overload.measured._value, 0.0);
        EXPECT_EQ(overload.threshold._value, 0.0);
    }
}

TEST_F(TimerTest, SlowJobOnTheThreadlessQueueReportsItsTimeAndThreshold)
{
    struct Row
    {
        Float64 interval;
        // The threshold expected for the interval beside it. For 0.02 s it is half the interval,
        // 0.01 s; for 1 s it is 0.015 s, far below half.
        Float64 threshold;
    } rows[] = {{1.0, 0.015}, {0.02, 0.01}};
    for (const Row& row : rows)
    {
        TimerRef timer = MakeTimer();
        Reports reports;
        Observe(timer.Get(), reports);
        // The 20 ms sleep exceeds both thresholds, 15 ms and 10 ms, so a single run is enough to
        // cause a report in either row.
        JobRef job =
            TestJob::Make(nullptr, [](TestJob*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        // Without a queue the job runs inside the tick itself, which is why the tick can measure
        // how long it took. On the worker pool the tick only enqueues.
        ASSERT_TRUE(
            Timer::Start(timer.Get(), Seconds(row.interval), Seconds(0.0), Seconds(0.0), PartOf(job), JOBQUEUE_NONE))
            << "interval " << row.interval;
        ASSERT_TRUE(WaitFor([&] { return !reports.Overloads().empty(); })) << "interval " << row.interval;
        Timer::CancelAndWait(timer.Get());
        for (const TimerOverload& overload : reports.Overloads())
        {
            // sleep_for blocks for at least the time asked, so 0.02 is a firm lower bound. There
            // is no upper one, since a loaded machine may take longer.
            EXPECT_GE(overload.measured._value, 0.02) << "interval " << row.interval;
            EXPECT_DOUBLE_EQ(overload.threshold._value, row.threshold) << "interval " << row.interval;
        }
    }
}

TEST_F(TimerTest, CancelOfAnIdleTimerNotifiesNothing)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    Timer::Cancel(timer.Get());
    Timer::CancelAndWait(timer.Get());
    // Both kinds of stop have run by now, and neither reports a finish because there was no start
    // to end.
    EXPECT_EQ(reports.finished.load(), 0);
    // Observables are made only when asked for with creation allowed.
    TimerRef fresh = MakeTimer();
    // Asking without creation on a timer nobody observes yields an empty reference and leaves the
    // timer without an observable, so a plain query costs nothing.
    EXPECT_FALSE(Timer::ObservableTimerFinished(fresh.Get(), false));
    ObservableRef made = Timer::ObservableTimerFinished(fresh.Get(), true);
    ASSERT_TRUE(made);
    // The same record comes back, so observers connected through either reference share one list.
    EXPECT_EQ(Timer::ObservableTimerFinished(fresh.Get(), false).GetRecord(), made.GetRecord());
    EXPECT_EQ(made.GetName(), Id::FromLiteral("ObservableTimerFinished"));
}

TEST_F(TimerTest, DroppingEveryReferenceDoesNotStopAnArmedTimer)
{
    TimerRef timer = MakeTimer();
    JobRef job = TestJob::Make();
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.005), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    // A plain pointer that holds nothing. It stays valid after the Reset below only because the
    // armed timer keeps itself alive.
    TimerImpl* raw = timer.Get();
    timer.Reset();
    // Read after the reference is gone, so the three further runs waited for below have to come
    // from ticks of a timer no test variable holds.
    int seen = Invokes(job);
    ASSERT_TRUE(WaitFor([&] { return Invokes(job) >= seen + 3; }));
    // The armed record still holds the object.
    TimerRef again = TimerRef::Share(raw);
    // The stop gives up the timer's hold on itself. From here on the reference in again is what
    // keeps the object alive for the check that follows.
    Timer::CancelAndWait(again.Get());
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(again.Get()));
}

TEST_F(TimerTest, StartRefusesAnArmedTimerAndBadArguments)
{
    TimerRef timer = MakeTimer();
    JobRef job = TestJob::Make();
    // The 10 s delay keeps the timer armed without a tick for the whole check, which is also why
    // the job's count is still 0 after the stop.
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(1.0), Seconds(10.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    ExpectError(Timer::Start(timer.Get(), Seconds(1.0), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()),
                CORE_ERROR::ILLEGAL_STATE, "Timer is already running.");
    // The refused start must not disturb the first one: the timer is still armed and still holds
    // itself.
    EXPECT_TRUE(PrivateTimerDataHoldsTimer(timer.Get()));
    Timer::CancelAndWait(timer.Get());
    EXPECT_EQ(Invokes(job), 0);

    // A NaN interval: the core timer refuses, the arming is undone and the timer stays usable.
    Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    ExpectError(Timer::Start(timer.Get(), Seconds(nan), Seconds(0.0), Seconds(0.0), PartOf(job), nullptr),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // Start has already armed the timer when the core timer refuses. If the hold were not taken
    // back, the object would leak and the next start would be refused as already running.
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    ASSERT_TRUE(WaitFor([&] { return Invokes(job) == 1; }));

    // Null objects.
    ExpectError(Timer::Start(nullptr, Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(job), nullptr),
                CORE_ERROR::NULLPTR, nullptr);
    ExpectError(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), nullptr, nullptr),
                CORE_ERROR::NULLPTR, nullptr);
    // The stops and Free accept null silently, whereas Start answers null with an error. The test
    // passes if these three calls simply return.
    Timer::Cancel(nullptr);
    Timer::CancelAndWait(nullptr);
    Timer::Free(nullptr);
    // A null timer gives an empty observable even when creation is allowed, so callers have to
    // test the result before connecting.
    EXPECT_FALSE(Timer::ObservableTimerStarted(nullptr, true));
    EXPECT_FALSE(Timer::ObservableTimerOverload(nullptr, true));
}

TEST_F(TimerTest, StartedObserverErrorIsTheResultOfStart)
{
    TimerRef timer = MakeTimer();
    // The observer fails on purpose, to show where its error ends up.
    ASSERT_TRUE(Timer::ObservableTimerStarted(timer.Get(), true)
                    .Connect(ObservableRef::Observer([](const void*) -> Result<void>
                                                     { return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION); })));
    JobRef job = TestJob::Make();
    Result<void> started =
        Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue());
    // A failed result does not mean here that the timer is idle. The observer's error is passed
    // on, yet the timer stays armed and the job still runs, as the next check shows.
    EXPECT_FALSE(started);
    ASSERT_TRUE(WaitFor([&] { return Invokes(job) == 1; }));
}

TEST_F(TimerTest, JobThatCancelsItsOwnTimerIsNotWaitedFor)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    TimerImpl* raw = timer.Get();
    std::atomic<bool> returned{false};
    JobRef job = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   // The stop is called from within the run it would otherwise
                                   // wait for. Waiting for itself would block this worker for
                                   // good, so reaching the next statement is the point of the
                                   // test.
                                   Timer::CancelAndWait(raw);
                                   returned.store(true);
                               });
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.005), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    // Eight intervals of 5 ms, time enough for a further tick to run the job again if the stop had
    // not taken hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(Invokes(job), 1);
    EXPECT_EQ(reports.finished.load(), 1);

    // The same on the threadless queue, where the job runs inside the tick.
    returned.store(false);
    JobRef inline_ = TestJob::Make(nullptr,
                                   [&](TestJob*)
                                   {
                                       Timer::Cancel(raw);
                                       returned.store(true);
                                   });
    ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.005), Seconds(0.0), Seconds(0.0), PartOf(inline_), nullptr));
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(Invokes(inline_), 1);
    // One finish from each of the two starts. The stop made inside the tick must report just once,
    // although the tick still has to return through the timer afterwards.
    EXPECT_EQ(reports.finished.load(), 2);
}

TEST_F(TimerTest, OneShotStoppedBeforeItsTickFinishesAtOnce)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    JobRef job = TestJob::Make();
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.0), Seconds(10.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    Timer::Cancel(timer.Get());
    // Checked without waiting: the tick is 10 s away and no run is under way, so the stop itself
    // has to deliver the finish before it returns.
    EXPECT_EQ(reports.finished.load(), 1);
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    // The job's finish hook is gone with the stop.
    CoreJobState* state = PartOf(job)->state.load();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->finishedObservers.callback, nullptr);
    EXPECT_EQ(Invokes(job), 0);
}

TEST_F(TimerTest, FinishOfAnOldOneShotLeavesANewStartArmed)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    // Holds the first job inside its body until the test opens it, which puts the old run's end at
    // a chosen moment after the new start.
    zelvotest::Gate gate;
    JobRef first = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(first), GetDefaultJobQueue()));
    // The stop must come while the job is running, not while it is queued; otherwise there would
    // be no late finish to test.
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    Timer::Cancel(timer.Get());
    // Cancel does not wait, so the finish is reported while the first job is still held at the
    // gate.
    EXPECT_EQ(reports.finished.load(), 1);
    JobRef second = TestJob::Make();
    // The 0.2 s delay leaves a window in which the old job finishes while the new start is armed
    // and has not ticked yet.
    ASSERT_TRUE(
        Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.2), Seconds(0.0), PartOf(second), GetDefaultJobQueue()));
    gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return zelvotest::IsFinished(first); }));
    // The first job has ended, but its finish belongs to a start that was already stopped. Were it
    // taken for the current one, the new start would be disarmed and the second job would not run.
    EXPECT_TRUE(PrivateTimerDataHoldsTimer(timer.Get()));
    ASSERT_TRUE(WaitFor([&] { return Invokes(second) == 1; }));
    // One finish came from the Cancel and one from the second job.
    ASSERT_TRUE(WaitFor([&] { return reports.finished.load() == 2; }));
}

TEST_F(TimerTest, MainThreadTimerWithTheDefaultRunLoopIsEnqueuedOnTheMainThreadQueue)
{
    TimerRef timer = MakeTimer();
    Reports reports;
    Observe(timer.Get(), reports);
    // A plain variable suffices, as the job is expected to run on this very thread while it pumps
    // the run loop.
    std::thread::id ranOn;
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn = std::this_thread::get_id(); });
    // The run loop's first run binds the main thread, after which enqueues trigger it.
    JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0.0);
    ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.01), Seconds(0.0), PartOf(job),
                             JobQueue::GetMainThreadQueue()));
    // Zero means that no timer was registered with the run loop: the default one has none of its
    // own, so the tick enqueues the job instead.
    EXPECT_EQ(PrivateTimerRunLoopId(timer.Get()), 0u);
    // The job can run only while this thread pumps, so the test pumps in slices of 0.02 s instead
    // of sleeping. The 20 s limit turns a job that never arrives into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Invokes(job) == 0 && std::chrono::steady_clock::now() < deadline)
        g_runLoopHooks.invoke.load()(0.02);
    EXPECT_EQ(Invokes(job), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_TRUE(WaitFor([&] { return reports.finished.load() == 1; }));
}

// A run loop with timers of its own: AddTimer is recorded, the callback runs when the test pumps invoke.
struct RunLoopDouble
{
    // The state is static because the hooks are plain function pointers that carry no object. It
    // therefore outlives a test, and each test resets the values it relies on.
    static inline std::mutex lock;
    static inline RunLoopHooks::TimerCallback callback = nullptr;
    static inline void* data = nullptr;
    static inline UInt64 removed = 0;
    static inline int added = 0;

    // Ignores the three times: a pump stands for a tick that is due, so the tests that use it do
    // not depend on the clock.
    static Result<UInt64> AddTimer(Float64, Float64, Float64, RunLoopHooks::TimerCallback function, void* argument)
    {
        std::lock_guard<std::mutex> guard(lock);
        callback = function;
        data = argument;
        ++added;
        // A fixed id other than 0, so that it can be told from the 0 of a timer without a run loop
        // timer and recognized again in RemoveTimer.
        return UInt64(7);
    }
    static void RemoveTimer(UInt64 id)
    {
        std::lock_guard<std::mutex> guard(lock);
        removed = id;
        // From now on Invoke does nothing, just as a real run loop would no longer call a removed
        // timer.
        callback = nullptr;
    }
    static void Invoke(Float64)
    {
        // Copies the callback and its argument under the lock and calls it after releasing it. The
        // tick of a one-shot calls RemoveTimer, which takes the same mutex; calling with the lock
        // held would deadlock.
        RunLoopHooks::TimerCallback function;
        void* argument;
        {
            std::lock_guard<std::mutex> guard(lock);
            function = callback;
            argument = data;
        }
        if (function)
            function(argument);
    }
};

TEST_F(TimerTest, MainThreadTimerThroughARunLoopWithTimersIsCalledOnTheMainThread)
{
    // Each exchange returns the hook that was installed, so that it can be put back at the end for
    // the tests that follow. The inner block lets go of the timer and the job before that happens.
    auto addTimer = g_runLoopHooks.addTimer.exchange(&RunLoopDouble::AddTimer);
    auto removeTimer = g_runLoopHooks.removeTimer.exchange(&RunLoopDouble::RemoveTimer);
    auto invoke = g_runLoopHooks.invoke.exchange(&RunLoopDouble::Invoke);
    {
        TimerRef timer = MakeTimer();
        Reports reports;
        Observe(timer.Get(), reports);
        std::thread::id ranOn;
        JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn = std::this_thread::get_id(); });
        JobQueueImpl* main = JobQueue::GetMainThreadQueue();
        RunLoopDouble::added = 0;
        // Periodic: every pump calls the job, until the stop removes the run loop's timer.
        ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.01), Seconds(0.0), Seconds(0.0), PartOf(job), main));
        // One registration serves all ticks; the run loop does the repeating.
        EXPECT_EQ(RunLoopDouble::added, 1);
        EXPECT_EQ(PrivateTimerRunLoopId(timer.Get()), 7u);
        g_runLoopHooks.invoke.load()(0.0);
        g_runLoopHooks.invoke.load()(0.0);
        // Two pumps, two runs, and no wait: the callback runs the job directly on the pumping
        // thread instead of enqueuing it.
        EXPECT_EQ(Invokes(job), 2);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        Timer::CancelAndWait(timer.Get());
        EXPECT_EQ(RunLoopDouble::removed, 7u);
        g_runLoopHooks.invoke.load()(0.0);
        // The pump after the stop found no callback, so the count stays at 2.
        EXPECT_EQ(Invokes(job), 2);
        EXPECT_EQ(reports.finished.load(), 1);

        // One-shot: the tick finishes the timer inline.
        RunLoopDouble::removed = 0;
        ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(job), main));
        g_runLoopHooks.invoke.load()(0.0);
        EXPECT_EQ(Invokes(job), 3);
        EXPECT_EQ(reports.finished.load(), 2);
        // Nobody called a stop here: the one-shot's own tick removed the run loop's timer,
        // reported the finish and released the hold before the pump returned.
        EXPECT_EQ(RunLoopDouble::removed, 7u);
        EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    }
    g_runLoopHooks.addTimer.store(addTimer);
    g_runLoopHooks.removeTimer.store(removeTimer);
    g_runLoopHooks.invoke.store(invoke);
}

// A call of the run loop that is under way when another thread stops the timer and drops it still finds its
// record: the run loop's hold goes on the main thread, after the call.
TEST_F(TimerTest, ARunLoopCallUnderWayStillFindsItsRecord)
{
    // The invoke hook is left alone, because this test makes the run loop's call itself, at a
    // moment of its choosing.
    auto addTimer = g_runLoopHooks.addTimer.exchange(&RunLoopDouble::AddTimer);
    auto removeTimer = g_runLoopHooks.removeTimer.exchange(&RunLoopDouble::RemoveTimer);
    {
        TimerRef timer = MakeTimer();
        JobRef job = TestJob::Make();
        ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.01), Seconds(0.0), Seconds(0.0), PartOf(job),
                                 JobQueue::GetMainThreadQueue()));
        // Copied before the stop, since the removal clears the callback. The copies play the part
        // of a run loop that has already decided to call.
        RunLoopHooks::TimerCallback call = nullptr;
        void* argument = nullptr;
        {
            std::lock_guard<std::mutex> guard(RunLoopDouble::lock);
            call = RunLoopDouble::callback;
            argument = RunLoopDouble::data;
        }
        ASSERT_NE(call, nullptr);
        // The stop has to come from another thread than the main one, as that is the case in which
        // the record cannot be released on the spot.
        std::thread stopper(
            [&]
            {
                Timer::CancelAndWait(timer.Get());
                // Drops the test's last reference, so that only the run loop's hold still keeps
                // the record for the call below.
                timer = TimerRef();
            });
        // Joining first makes the order certain: the late call comes after both the stop and the
        // drop.
        stopper.join();
        // The call the run loop made before the stop: the timer is stopped, so its job does not run.
        call(argument);
        EXPECT_EQ(Invokes(job), 0);
        // Runs what the stop left for the main thread, which is where the run loop's hold is given
        // up.
        JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0);
    }
    g_runLoopHooks.addTimer.store(addTimer);
    g_runLoopHooks.removeTimer.store(removeTimer);
}

// A one-shot timer that holds the only reference to its job, stopped before its tick: the job goes once, after
// the stop is done with it.
TEST_F(TimerTest, StopOfAOneShotHoldingItsJobsLastReference)
{
    TimerRef timer = MakeTimer();
    // Counts destructions of the job, so a job freed early, twice or not at all gives a value
    // other than the expected one.
    std::atomic<int> destructs{0};
    {
        JobRef job = TestJob::Make(&destructs);
        ASSERT_TRUE(
            Timer::Start(timer.Get(), Seconds(0.0), Seconds(30.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()));
    }
    // The test's reference ended with the block, yet the job is alive: the armed timer holds it,
    // and the 30 s delay rules out a tick.
    EXPECT_EQ(destructs.load(), 0);
    Timer::CancelAndWait(timer.Get());
    // Exactly 1 as soon as the stop returns, with no wait for a worker.
    EXPECT_EQ(destructs.load(), 1);
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
}

// Two threads starting one idle timer at once: one start arms it, the other is refused, and one stop ends it.
TEST_F(TimerTest, TwoStartsOfOneIdleTimerArmItOnce)
{
    // The two starts overlap only by chance in any one round, so many rounds with a fresh timer
    // are needed to hit the narrow moments.
    for (int round = 0; round < 200; ++round)
    {
        TimerRef timer = MakeTimer();
        JobRef jobs[2] = {TestJob::Make(), TestJob::Make()};
        std::atomic<int> armed{0};
        std::atomic<int> refused{0};
        zelvotest::RunTogether(2,
                               [&](int t)
                               {
                                   // The 30 s delay keeps the winner armed while the loser tries.
                                   // With a short one the winner could finish first, and both
                                   // starts would rightly succeed.
                                   Result<void> started =
                                       Timer::Start(timer.Get(), Seconds(0.0), Seconds(30.0), Seconds(0.0),
                                                    PartOf(jobs[t]), GetDefaultJobQueue());
                                   (started ? armed : refused).fetch_add(1);
                               });
        ASSERT_EQ(armed.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 1) << "round " << round;
        // A single stop has to be enough. If the refused start had left a hold of its own, the
        // check below would still find one.
        Timer::CancelAndWait(timer.Get());
        EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get())) << "round " << round;
    }
}

TEST_F(TimerTest, StartAfterDisablingAllTimersFails)
{
    TimerRef timer = MakeTimer();
    JobRef job = TestJob::Make();
    Timer::PrivateDisableAllTimers();
    ExpectError(Timer::Start(timer.Get(), Seconds(0.01), Seconds(0.0), Seconds(0.0), PartOf(job), GetDefaultJobQueue()),
                CORE_ERROR::ILLEGAL_STATE, "Timers are disabled");
    // The refusal comes without a lasting hold, so the timer is freed normally when the test's
    // reference goes.
    EXPECT_FALSE(PrivateTimerDataHoldsTimer(timer.Get()));
    // The memory layer's shutdown in the fixture's tear-down frees the core timers, which allows starts again.
}

// One-shot timers that nobody else holds, finishing on the workers while the shutdown's stop walks the armed list:
// the stop's count on a timer and the finish letting go of it meet without either touching a freed timer (TSan,
// ASan).
TEST_F(TimerTest, DisablingAllTimersMeetsOneShotsFinishingOnTheirOwn)
{
    constexpr int TIMERS = 200;
    // Kept outside the loop so that the invocation counts can still be read after the timers have
    // freed themselves.
    std::vector<JobRef> jobs;
    for (int i = 0; i < TIMERS; ++i)
    {
        TimerRef timer = MakeTimer();
        jobs.push_back(TestJob::Make());
        ASSERT_TRUE(Timer::Start(timer.Get(), Seconds(0.0), Seconds(0.0), Seconds(0.0), PartOf(jobs.back()),
                                 GetDefaultJobQueue()))
            << "timer " << i;
        // The timer's own hold is the last one.
    }
    // Called right after the last start, while some timers have finished, some are ticking and
    // others are still waiting, which gives the meeting the test is after.
    Timer::PrivateDisableAllTimers();
    // A one-shot runs at most once, stopped or not.
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_LE(Invokes(jobs[i]), 1) << "timer " << i;
}

// ---- Stress.

// Start/CancelAndWait cycles on 1 ms timers from 4 threads, each with its own timer and job: the job never runs
// twice at once and never after CancelAndWait returned.
class TimerObjectStress : public TimerTest
{
};

TEST_F(TimerObjectStress, StopStartNoDoubleRun)
{
    constexpr int THREADS = 4;
    // 10000 cycles split over 4 threads, 2500 for each.
    constexpr int CYCLES = 10000 / THREADS;
    // Ends the cycles on a machine too slow for them, so that the test fails with a message
    // instead of running on without limit.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> overlaps{0};
    std::atomic<int> lateRuns{0};
    std::atomic<int> cycles{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                TimerRef timer = MakeTimer();
                std::atomic<int> running{0};
                // True from the return of CancelAndWait until just before the next start. A job
                // that reads true is running when it should not.
                std::atomic<bool> stopped{false};
                JobRef job = TestJob::Make(nullptr,
                                           [&](TestJob*)
                                           {
                                               if (stopped.load())
                                                   lateRuns.fetch_add(1);
                                               // fetch_add returns the value before the addition: 0
                                               // for a run that is alone, 1 if another is still
                                               // inside.
                                               if (running.fetch_add(1) != 0)
                                                   overlaps.fetch_add(1);
                                               // Gives up the processor between the two counter
                                               // changes, which widens the window in which a second
                                               // run would be noticed.
                                               std::this_thread::yield();
                                               running.fetch_sub(1);
                                           });
                for (int i = 0; i < CYCLES && std::chrono::steady_clock::now() < guard; ++i)
                {
                    // Has to come before Start, as the first tick may run the job before Start
                    // returns and would otherwise count as late.
                    stopped.store(false);
                    Result<void> started =
                        Timer::Start(timer.Get(), Seconds(0.001), Seconds(0.0), Seconds(0.0), PartOf(job),
                                     GetDefaultJobQueue());
                    // A run cancelled by the last stop may still be leaving the queue: try again.
                    while (!started && std::chrono::steady_clock::now() < guard)
                    {
                        std::this_thread::yield();
                        started = Timer::Start(timer.Get(), Seconds(0.001), Seconds(0.0), Seconds(0.0), PartOf(job),
                                               GetDefaultJobQueue());
                    }
                    // The retry loop above ends without a start only when the 60 s are over, so
                    // this counts a thread that never got its timer going again.
                    if (!started)
                    {
                        failures.fetch_add(1);
                        break;
                    }
                    // Every fourth cycle waits 1.5 ms, longer than the 1 ms interval, so that the
                    // stop meets ticks and runs. The others stop at once and exercise a stop close
                    // to the start.
                    if (i % 4 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(1500));
                    Timer::CancelAndWait(timer.Get());
                    // Set only after the stop has returned; setting it earlier would count runs
                    // that CancelAndWait is still rightly waiting for.
                    stopped.store(true);
                    cycles.fetch_add(1);
                }
                // Whatever is still queued must not run now.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
    // The threads use the counters above by reference, so they have to end before the totals are
    // read and the counters go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(lateRuns.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // 4 times 2500, so 10000 completed cycles. A lower total means the checks above covered less
    // than intended.
    EXPECT_EQ(cycles.load(), THREADS * CYCLES) << "the 60 s guard ended the cycles";
}

} // namespace
