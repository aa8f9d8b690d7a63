// Closure jobs (a job running one delegate) and the run loop's exit observable with its stand-in notification.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "services_support.h"
#include "zelvo/closurejob.h"
#include "zelvo/corethread.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace
{

class ClosureJobTest : public zelvotest::ServiceTest
{
};

// Hands out a raw pointer into the job's block; it holds no reference of its own here, so the
// JobRef passed in has to stay alive while the part is used.
JobInterfacePart* Part(const JobRef& job)
{
    return JobInterfacePart::FromBlock(job.Get());
}

TEST_F(ClosureJobTest, NamesItselfAndHasNoOptions)
{
    Result<JobRef> made =
        MakeClosureJob(ClosureJob::Closure([]() -> Result<void> { return OK; }), ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(made);
    JobInterfacePart* part = Part(made.GetValue());
    EXPECT_TRUE(ClosureJob::IsClosureJob(made.GetValue().Get()));
    // Jump table entries take the block, not the part, and getInfo answers an untyped pointer,
    // hence GetBlock() and the cast.
    EXPECT_STREQ(static_cast<const char*>(part->jumpTable->getInfo(part->GetBlock(), JOB_INFO_NAME, 0)), "ClosureJob");
    EXPECT_EQ(part->jumpTable->getInfo(part->GetBlock(), JOB_INFO_OPTIONS, 0), nullptr);
    // The null options entry reads as "no flags" through GetJobOptions, so a job class need not
    // supply one.
    EXPECT_EQ(GetJobOptions(part), 0u);
}

TEST_F(ClosureJobTest, RunsItsClosureOnAQueueAndAnswersItsError)
{
    // Atomic because the closure runs on the queue while this thread reads the count.
    std::atomic<int> runs{0};
    Result<JobRef> ok = MakeClosureJob(ClosureJob::Closure(
                                           [&runs]() -> Result<void>
                                           {
                                               runs.fetch_add(1);
                                               return OK;
                                           }),
                                       ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(ok);
    ThreadServicesInterface::Enqueue(Part(ok.GetValue()), GetDefaultJobQueue());
    // GetResult waits for the job, up to 20 s, so the count below is read after the closure has
    // run.
    EXPECT_TRUE(ThreadServicesInterface::GetResult(Part(ok.GetValue()), 20.0, 0));
    EXPECT_EQ(runs.load(), 1);

    Result<JobRef> failing = MakeClosureJob(
        ClosureJob::Closure([]() -> Result<void> { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no"); }),
        ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(failing);
    // The second job goes to JOBQUEUE_NONE instead of a real queue; the closure's error must still
    // reach GetResult with its code and text unchanged.
    ThreadServicesInterface::Enqueue(Part(failing.GetValue()), JOBQUEUE_NONE);
    ExpectError(ThreadServicesInterface::GetResult(Part(failing.GetValue()), 20.0, 0), CORE_ERROR::ILLEGAL_STATE, "no");
}

TEST_F(ClosureJobTest, DestroysItsClosureWithTheJobRunOrNot)
{
    auto held = std::make_shared<int>(7);
    for (bool run : {false, true})
    {
        Result<JobRef> made =
            MakeClosureJob(ClosureJob::Closure([held]() -> Result<void> { return OK; }), ZELVO_SOURCE_LOCATION);
        ASSERT_TRUE(made);
        // One reference is "held" itself and one is the copy captured in the job's closure; a
        // count of 3 would mean that a temporary closure was left alive.
        EXPECT_EQ(held.use_count(), 2) << "run " << run;
        if (run)
        {
            ThreadServicesInterface::Enqueue(Part(made.GetValue()), GetDefaultJobQueue());
            EXPECT_TRUE(ThreadServicesInterface::Wait(Part(made.GetValue()), 20.0, 0));
        }
        made.GetValue().Reset();
        // The count is polled instead of read once, which allows for a worker that drops its
        // reference to the job only after Wait has returned.
        EXPECT_TRUE(zelvotest::WaitFor([&held] { return held.use_count() == 1; })) << "run " << run;
    }
}

TEST_F(ClosureJobTest, RefusesAnEmptyClosure)
{
    ExpectError(MakeClosureJob(ClosureJob::Closure(), ZELVO_SOURCE_LOCATION), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST_F(ClosureJobTest, ExitLoopNotifiesTheExitObservable)
{
    // Each hook is an atomic function pointer: load() fetches it and the second pair of
    // parentheses calls it. The argument says whether to create the observable if there is none
    // yet.
    ObservableRef observable = g_runLoopHooks.observableExitLoop.load()(true);
    ASSERT_TRUE(observable);
    EXPECT_STREQ(observable.GetName().GetText(), "ObservableExitLoop");
    // Asked again, with or without create: the same observable.
    EXPECT_EQ(g_runLoopHooks.observableExitLoop.load()(false).GetRecord(), observable.GetRecord());
    EXPECT_EQ(g_runLoopHooks.observableExitLoop.load()(true).GetRecord(), observable.GetRecord());

    std::atomic<int> calls{0};
    // Starts as a non-null address, so the later nullptr check proves that the observer was given
    // a null argument and not merely that "seen" was left alone.
    const void* seen = &calls;
    Result<Int> connection = observable.Connect(ObservableRef::Observer(
        [&calls, &seen](const void* argument) -> Result<void>
        {
            seen = argument;
            calls.fetch_add(1);
            return OK;
        }));
    ASSERT_TRUE(connection);
    g_runLoopHooks.exitLoop.load()();
    // No wait is needed before this check: exitLoop calls the observers before it returns.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, nullptr);
    g_runLoopHooks.exitLoop.load()();
    EXPECT_EQ(calls.load(), 2);
    // The observer refers to the locals "calls" and "seen", while the observable is reached
    // through a global hook. Without the disconnect a later exitLoop could call it with dangling
    // references.
    EXPECT_TRUE(observable.Disconnect(connection.GetValue()));
}

} // namespace
