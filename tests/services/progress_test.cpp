// Progress objects: the implicit job and added jobs, the overall progress, progress that never goes back, the
// rate-limited notification (with an injected clock), cancelled jobs, the details text, the cancel delegate,
// bad input, null references, the refused copy, and a completion that arrives while a slow observer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "services_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/progress.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::WaitFor;

namespace
{

// The injected clock: a store moves the time that progress objects see. The figures below assume
// that the fixture starts it at 100, so a store of 102.0 means that 2 s have passed.
std::atomic<Float64>& g_clock = zelvotest::g_progressClock;

class ProgressTest : public zelvotest::ProgressClockTest
{
protected:
    static ProgressRef Make()
    {
        Result<ProgressRef> made = ProgressRef::Create();
        EXPECT_TRUE(made);
        return made ? made.GetValue() : ProgressRef();
    }
    // Index -1 asks for the overall progress. A failure is recorded and answered with -1.0, which
    // no valid progress equals.
    static Float64 Overall(const ProgressRef& progress)
    {
        Result<Float64> value = progress.GetProgress(-1);
        EXPECT_TRUE(value);
        return value ? value.GetValue() : -1.0;
    }
    // Counts the notifications and keeps the last one's figures.
    struct Counter
    {
        std::atomic<int> count{0};
        // -1.0 marks a figure that no notification has written yet.
        std::atomic<Float64> overall{-1.0};
        std::atomic<Float64> elapsed{-1.0};
        std::atomic<Float64> total{-1.0};
    };
    // The counter is captured by reference, so no notification may come once it is gone.
    static void Observe(const ProgressRef& progress, Counter& counter)
    {
        ObservableRef observable = progress.ObservableProgressNotification(true);
        // ASSERT macros leave only this helper, not the calling test, which goes on with an
        // unconnected counter.
        ASSERT_TRUE(observable);
        // Captures the bare pointer for comparison only. A captured ProgressRef would make the
        // object's own observer hold the object and keep it alive.
        ASSERT_TRUE(observable.ConnectTyped<ProgressNotification>(
            [&counter, object = progress.GetPointer()](const ProgressNotification& n) -> Result<void>
            {
                EXPECT_EQ(n.progress->GetPointer(), object);
                counter.overall.store(n.overall);
                counter.elapsed.store(n.elapsed._value);
                counter.total.store(n.total._value);
                counter.count.fetch_add(1);
                return OK;
            }));
    }
};

TEST_F(ProgressTest, ANewObjectHasTheImplicitJobThatTheFirstAddClaims)
{
    ProgressRef progress = Make();
    EXPECT_EQ(Overall(progress), 0.0);
    // The implicit job counts with weight 1.0 before anybody has added a job.
    EXPECT_EQ(progress.GetTotalWeight(), 1.0);
    EXPECT_FALSE(progress.ObservableProgressNotification(false)) << "the observable is made on demand only";
    Result<Int> first = progress.AddProgressJob(3.0, StringFromCString("first"));
    ASSERT_TRUE(first);
    // The first add answers index 0 and replaces the implicit weight, so the total is 3 and not 1
    // + 3 = 4. Only the second add makes a new job, at index 1, for a total of 3 + 1 = 4.
    EXPECT_EQ(first.GetValue(), 0);
    EXPECT_EQ(progress.GetTotalWeight(), 3.0) << "the implicit job took the weight, no job was added";
    Result<Int> second = progress.AddProgressJob(1.0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.GetValue(), 1);
    EXPECT_EQ(progress.GetTotalWeight(), 4.0);
    // Jobs 0 and 1 exist, so 2 is the first index past the end.
    ExpectError(progress.GetProgress(2), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST_F(ProgressTest, OverallProgressIsTheWeightedMeanOrIndeterminate)
{
    struct Row
    {
        const char* name;
        std::vector<Float64> weights;
        std::vector<Float64> values;
        Float64 expected;
    };
    // First row: (1 * 1.0 + 3 * 0) / (1 + 3) = 0.25. A weight sum of 0 gives 0.0 instead of a
    // division by zero. DBL_MAX is the mark for indeterminate, and one such job makes the whole
    // indeterminate, whatever the others report.
    const Row rows[] = {
        {"weights 1 and 3 at 1.0 and 0", {1.0, 3.0}, {1.0, 0.0}, 0.25},
        {"weights 1 and 1 at 0.5 and 0.5", {1.0, 1.0}, {0.5, 0.5}, 0.5},
        {"a weight sum of 0", {0.0, 0.0}, {0.5, 1.0}, 0.0},
        {"above 1 is clamped", {1.0}, {7.0}, 1.0},
        {"one indeterminate job", {1.0, 3.0}, {DBL_MAX, 0.5}, DBL_MAX},
    };
    for (const Row& row : rows)
    {
        ProgressRef progress = Make();
        // The first add claims the implicit job, so the job indices match the positions in the
        // row.
        for (Float64 weight : row.weights)
            ASSERT_TRUE(progress.AddProgressJob(weight)) << row.name;
        for (size_t i = 0; i < row.values.size(); ++i)
            EXPECT_TRUE(progress.SetProgressAndCheckBreak(Int(i), row.values[i])) << row.name;
        // Compared exactly: the expected values are exact in binary, and DBL_MAX has to come
        // through as the mark itself.
        EXPECT_EQ(Overall(progress), row.expected) << row.name;
    }
}

TEST_F(ProgressTest, ProgressNeverGoesBackAndTimeIsProjected)
{
    ProgressRef progress = Make();
    EXPECT_EQ(progress.GetTime().elapsed._value, 0.0) << "before the first progress";
    EXPECT_EQ(progress.GetTime().total._value, 0.0);
    // The first progress starts the time measurement, here at 100 on the injected clock.
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 0.5));
    // The lower value is no error: the call succeeds and the job keeps 0.5.
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 0.4));
    EXPECT_EQ(Overall(progress), 0.5);
    g_clock.store(102.0);
    EXPECT_EQ(progress.GetTime().elapsed._value, 2.0);
    // The total is projected from the elapsed time and the progress: 2.0 / 0.5 = 4.0.
    EXPECT_EQ(progress.GetTime().total._value, 4.0);
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, DBL_MAX));
    EXPECT_EQ(Overall(progress), DBL_MAX);
    // Nothing can be projected from an indeterminate progress, so the total carries the same
    // DBL_MAX mark.
    EXPECT_EQ(progress.GetTime().total._value, DBL_MAX);
    // The "never back" rule doesn't hold against DBL_MAX; otherwise a job could not leave the
    // indeterminate state, since any real progress is smaller.
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 0.1)) << "an indeterminate job takes any value";
    EXPECT_EQ(Overall(progress), 0.1);
}

TEST_F(ProgressTest, NotificationsAreRateLimitedButTheCompletionAlwaysArrives)
{
    ProgressRef progress = Make();
    ASSERT_TRUE(progress.InitProgress(TimeValue{0.0}, TimeValue{1.0}));
    Counter counter;
    Observe(progress, counter);
    const Float64 steps[] = {0.1, 0.2, 0.3};
    for (int i = 0; i < 3; ++i)
    {
        // The steps fall at 100.0, 100.05 and 100.1, all well within the one second passed to
        // InitProgress.
        g_clock.store(100.0 + 0.05 * i);
        ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, steps[i]));
    }
    // Leaves open whether the first of the steps is notified; what counts is that three steps
    // don't give more than one notification.
    EXPECT_LE(counter.count.load(), 1);
    const int before = counter.count.load();
    g_clock.store(100.15);
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 1.0));
    // Compared with the count just before, so the check holds whether or not an earlier step was
    // notified.
    EXPECT_EQ(counter.count.load(), before + 1) << "the completion skips the rate limit";
    EXPECT_EQ(counter.overall.load(), 1.0);
    // 100.15 - 100 is not exact in binary, hence the tolerance.
    EXPECT_NEAR(counter.elapsed.load(), 0.15, 1e-9);
}

TEST_F(ProgressTest, AnIndeterminateProgressIsRateLimited)
{
    ProgressRef progress = Make();
    ASSERT_TRUE(progress.InitProgress(TimeValue{0.0}, TimeValue{1.0}));
    Counter counter;
    Observe(progress, counter);
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    // Job 0 stays indeterminate, so the overall progress is DBL_MAX from here on. That is
    // numerically above 1.0: a plain "at least 1.0" test would take it for the completion, which
    // skips the rate limit, and would notify on every step below.
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, DBL_MAX));
    for (int i = 1; i <= 5; ++i)
    {
        g_clock.store(100.0 + 0.01 * i);
        ASSERT_TRUE(progress.SetProgressAndCheckBreak(1, 0.1 * i));
    }
    EXPECT_LE(counter.count.load(), 1);
    // Two seconds after the start the limit has run out, so this step is notified and carries the
    // indeterminate mark in both figures.
    g_clock.store(102.0);
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(1, 0.9));
    EXPECT_EQ(counter.overall.load(), DBL_MAX);
    EXPECT_EQ(counter.total.load(), DBL_MAX);
}

TEST_F(ProgressTest, ACancelledJobLosesItsWeight)
{
    ProgressRef progress = Make();
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 1.0));
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(2, 1.0));
    EXPECT_FALSE(progress.IsCancelled(1));
    // The total is 3.0 before this call; the unfinished job 1 takes its 1.0 with it.
    ASSERT_TRUE(progress.CancelJob(1));
    EXPECT_TRUE(progress.IsCancelled(1));
    // The cancelled job learns of it from its next report, which fails instead of storing the
    // value.
    ExpectError(progress.SetProgressAndCheckBreak(1, 0.5), CORE_ERROR::OPERATION_CANCELLED, nullptr);
    EXPECT_EQ(progress.GetTotalWeight(), 2.0);
    // (1 + 1) / 2 = 1.0 over jobs 0 and 2. With job 1 still counted it would stay at 2 / 3 and
    // never complete.
    EXPECT_EQ(Overall(progress), 1.0) << "job 1 no longer counts";
    // A job that reached 1.0 keeps its weight when cancelled.
    ASSERT_TRUE(progress.CancelJob(2));
    // Job 2 was finished before the cancel, so its report still succeeds and the total stays at
    // 2.0.
    EXPECT_TRUE(progress.SetProgressAndCheckBreak(2, 1.0));
    EXPECT_EQ(progress.GetTotalWeight(), 2.0);
    // Here -1 stands for the job of the calling thread, unlike in GetProgress, where it means the
    // overall progress.
    EXPECT_FALSE(progress.IsCancelled(-1)) << "the calling thread runs no cancelled job";
}

TEST_F(ProgressTest, IndicesOutsideTheJobsAreRefused)
{
    ProgressRef progress = Make();
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ExpectError(progress.GetProgress(5), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // -1 is a valid index for GetProgress, so -2 is the first negative one to be refused.
    ExpectError(progress.GetProgress(-2), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ExpectError(progress.SetProgressAndCheckBreak(5, 0.5), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ExpectError(progress.CancelJob(5), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // IsCancelled answers a plain Bool and can't report a bad index; it answers false.
    EXPECT_FALSE(progress.IsCancelled(5));
}

TEST_F(ProgressTest, BadWeightsAndValuesChangeNothing)
{
    ProgressRef progress = Make();
    Counter counter;
    Observe(progress, counter);
    // NaN needs a check of its own: it compares false with everything, so "less than 0" alone
    // would let it through, and one NaN weight would spoil the whole weighted mean.
    const Float64 weights[] = {std::numeric_limits<Float64>::quiet_NaN(), std::numeric_limits<Float64>::infinity(),
                               -1.0};
    for (Float64 weight : weights)
    {
        ExpectError(progress.AddProgressJob(weight), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_EQ(progress.GetTotalWeight(), 1.0) << "weight " << weight;
    }
    ExpectError(progress.SetProgressAndCheckBreak(0, std::numeric_limits<Float64>::quiet_NaN()),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(Overall(progress), 0.0);
    // Refused input must not notify either, or observers would be told of a change that did not
    // happen.
    EXPECT_EQ(counter.count.load(), 0);
    Result<Int> claimed = progress.AddProgressJob(2.0);
    ASSERT_TRUE(claimed);
    // Index 0 shows that the three refused adds did not claim the implicit job; otherwise this add
    // would get index 1.
    EXPECT_EQ(claimed.GetValue(), 0) << "the implicit job is still unclaimed";
}

TEST_F(ProgressTest, TheIllegalStateConditionMessage)
{
    // The condition text is pasted into the message as it is, and the blank after the full stop is
    // part of it. The Result is built here because ExpectError checks results, not bare errors.
    ExpectError(Result<void>(IllegalStateCondition(ZELVO_SOURCE_LOCATION, "_jobs.GetCount() == 1")),
                CORE_ERROR::ILLEGAL_STATE, "Illegal state: Condition _jobs.GetCount() == 1 not fulfilled. ");
}

TEST_F(ProgressTest, DetailsText)
{
    ProgressRef progress = Make();
    Counter counter;
    Observe(progress, counter);
    // Looks at the held implementation, because IsEmpty would not tell an absent text from an
    // empty one.
    EXPECT_FALSE(progress.GetDetailsText().GetHeldImpl()) << "absent until set";
    g_clock.store(500.0);
    progress.SetDetailsText(StringFromCString("copying"));
    progress.SetDetailsText(StringFromCString("copying"));
    // Two calls, one notification: a text equal to the current one is no change.
    EXPECT_EQ(counter.count.load(), 1);
    // The clock stands at 500, yet elapsed is 0 and not 400, because time counts from the first
    // progress and not from the creation of the object.
    EXPECT_EQ(counter.elapsed.load(), 0.0) << "no progress yet: nothing has elapsed";
    EXPECT_EQ(counter.total.load(), 0.0);
    EXPECT_TRUE(progress.GetDetailsText().IsEqual(StringFromCString("copying")));
    progress.SetDetailsText(String()); // an absent text counts as empty: a change from "copying"
    EXPECT_TRUE(progress.GetDetailsText().IsEmpty());
}

TEST_F(ProgressTest, AFailedDetailsNotificationIsWritten)
{
    ProgressRef progress = Make();
    ObservableRef observable = progress.ObservableProgressNotification(true);
    // SetDetailsText has no result through which the observer's error could reach the caller, so
    // the error is written to the output instead.
    ASSERT_TRUE(observable.ConnectTyped<ProgressNotification>(
        [](const ProgressNotification&) -> Result<void> { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION); }));
    // Capturing starts right before the call under test, so output from the set-up is not counted.
    zelvotest::OutputCapture capture;
    progress.SetDetailsText(StringFromCString("x"));
    std::vector<std::string> lines = zelvotest::OutputCapture::LinesWith("err: ");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches only at the start of the line, which makes this a "starts
    // with" check.
    EXPECT_EQ(lines[0].rfind("err: ", 0), 0u) << lines[0];
}

TEST_F(ProgressTest, TheCancelDelegateGetsTheObject)
{
    ProgressRef progress = Make();
    EXPECT_FALSE(progress.SupportsCancelJob());
    // Index -1 goes to the cancel delegate, while 0 and up cancel a single job.
    EXPECT_TRUE(progress.CancelJob(-1)) << "without a delegate nothing happens";
    void* seen = nullptr;
    ASSERT_TRUE(progress.SetCancelJobDelegate(ProgressCancelDelegate(
        [&seen](const ObjectRef& object) -> Result<void>
        {
            seen = object.GetPointer();
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "refused");
        })));
    EXPECT_TRUE(progress.SupportsCancelJob());
    // The delegate's own error comes back to the caller unchanged.
    ExpectError(progress.CancelJob(-1), CORE_ERROR::ILLEGAL_STATE, "refused");
    EXPECT_EQ(seen, progress.GetPointer());
    // An empty delegate takes the old one away, and with it the reference to the local "seen".
    ASSERT_TRUE(progress.SetCancelJobDelegate(ProgressCancelDelegate()));
    EXPECT_FALSE(progress.SupportsCancelJob());
}

TEST_F(ProgressTest, ANestedCheckFromAnObserverReturns)
{
    ProgressRef progress = Make();
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    ASSERT_TRUE(progress.AddProgressJob(1.0));
    std::atomic<int> calls{0};
    ObservableRef observable = progress.ObservableProgressNotification(true);
    ASSERT_TRUE(observable.ConnectTyped<ProgressNotification>(
        [&](const ProgressNotification& n) -> Result<void>
        {
            calls.fetch_add(1);
            // The first notification has 0.5 overall (job 0 at 1.0, job 1 at 0) and reports job 1
            // as done from inside the observer. The second has 1.0, so the condition ends the
            // chain.
            if (n.overall < 1.0)
                return n.progress->SetProgressAndCheckBreak(1, 1.0);
            return OK;
        }));
    // This report starts the time measurement at 100, so that the one at 101.0 has a second
    // elapsed and is notified.
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 0.0)) << "the start; nothing has elapsed, nothing is notified";
    EXPECT_EQ(calls.load(), 0);
    g_clock.store(101.0);
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 1.0));
    EXPECT_EQ(Overall(progress), 1.0);
    // The nested call only stores its value and returns; the outer check then sees the change and
    // notifies again. The two calls carry 0.5 and 1.0.
    EXPECT_EQ(calls.load(), 2) << "the nested change is checked once the outer check ends";
}

TEST_F(ProgressTest, TheCompletionDuringASlowObserverArrivesOnce)
{
    ProgressRef progress = Make();
    // The clock stays at 101.0 below, far within these 10 s, so the second notification can only
    // come from the completion's exemption from the rate limit.
    ASSERT_TRUE(progress.InitProgress(TimeValue{0.0}, TimeValue{10.0}));
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> completions{0};
    ObservableRef observable = progress.ObservableProgressNotification(true);
    ASSERT_TRUE(observable.ConnectTyped<ProgressNotification>(
        [&](const ProgressNotification& n) -> Result<void>
        {
            // Counted before the spin, so a completion would show up in the check for 0 even while
            // the observer is held.
            if (n.overall >= 1.0)
                completions.fetch_add(1);
            entered.store(true);
            // Holds the notifying thread inside the observer until the test lets go. "release"
            // stays true afterwards, so a later notification passes straight through.
            while (!release.load())
                std::this_thread::yield();
            return OK;
        }));
    ASSERT_TRUE(progress.SetProgressAndCheckBreak(0, 0.0));
    g_clock.store(101.0);
    std::thread slow([&] { EXPECT_TRUE(progress.SetProgressAndCheckBreak(0, 0.5)); });
    // From here on the slow thread is known to be inside the observer with 0.5 overall, and the
    // next report meets a running check.
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    EXPECT_TRUE(progress.SetProgressAndCheckBreak(0, 1.0)) << "returns while the other check runs";
    // The 1.0 is stored but not yet notified: the report left that to the check on the slow
    // thread.
    EXPECT_EQ(completions.load(), 0);
    release.store(true);
    // The slow thread notifies the completion before its report returns, so the count is final
    // after the join. 0 would mean a lost completion, 2 that both threads sent it.
    slow.join();
    EXPECT_EQ(completions.load(), 1);
}

TEST_F(ProgressTest, ANullReferenceAnswersNullptrOrNothing)
{
    ProgressRef none;
    ExpectError(none.InitProgress(TimeValue{}, TimeValue{}), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.AddProgressJob(1.0), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.SetProgressAndCheckBreak(0, 0.5), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.GetProgress(-1), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.SetCancelJobDelegate(ProgressCancelDelegate()), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.CancelJob(-1), CORE_ERROR::NULLPTR, nullptr);
    // Methods without a Result have no way to report the null reference and answer 0, false or an
    // absent value instead; SetDetailsText does nothing.
    EXPECT_EQ(none.GetTotalWeight(), 0.0);
    EXPECT_FALSE(none.ObservableProgressNotification(true));
    EXPECT_EQ(none.GetTime().elapsed._value, 0.0);
    EXPECT_FALSE(none.GetDetailsText().GetHeldImpl());
    none.SetDetailsText(StringFromCString("x"));
    EXPECT_FALSE(none.SupportsCancelJob());
    EXPECT_FALSE(none.IsCancelled(0));
    // An object of another class has no progress interface.
    Result<ObjectRef> other = CreateObserverObject();
    ASSERT_TRUE(other);
    // Wrapping an object of another class succeeds; the missing interface shows only at the call,
    // with the same error as a null reference.
    ExpectError(ProgressRef(other.GetValue()).GetProgress(-1), CORE_ERROR::NULLPTR, nullptr);
}

TEST_F(ProgressTest, CopyingAnObjectIsRefused)
{
    ProgressRef progress = Make();
    // A second reference to the same object: MakeWritable has to copy a shared object, and that
    // copy is what gets refused.
    ObjectRef copy = progress.GetObject();
    Result<void*> writable = ObjectRef::MakeWritable(copy);
    ExpectError(writable, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Component net.zelvo.image.class.mediasessionprogressobject has members, but CopyFrom is not "
                "implemented!");
    // The failed call leaves "copy" pointing at the original, neither reset nor replaced by a
    // half-made object.
    EXPECT_EQ(copy.GetPointer(), progress.GetPointer());
}

} // namespace
