// The command-line run loop on the main thread of the test: ending it with and without a running loop, the
// exit-loop observers' order and errors, Invoke, nested batches and the execution delegate, the run-loop-message
// observers, the hooks that reach the bound loop, and the failing loop-started signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runloop_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/executionjobs.h"
#include "zelvo/invokecondition.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace zelvo
{
extern ImplementationDefinition g_cmdLineRunLoopImplementation;
}

namespace
{

class CmdLineRunLoop : public zelvotest::RunLoopTest
{
protected:
    // Connects an exit-loop observer that notes its number (and answers error when set).
    void ConnectExitObserver(int number, Error error = Error())
    {
        ObservableRef exitLoop = RunLoop::ObservableExitLoop(true);
        ASSERT_TRUE(exitLoop);
        ASSERT_TRUE(exitLoop.Connect(ObservableRef::Observer(
            [this, number, error](const void*) -> Result<void>
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _order.push_back(number);
                _onMain.push_back(OnTheMainThread());
                if (error)
                    return error;
                return OK;
            })));
    }
    std::vector<int> Order()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _order;
    }

    std::mutex _mutex;
    std::vector<int> _order;
    std::vector<bool> _onMain;
};

TEST_F(CmdLineRunLoop, InterfaceIsBoundToTheCommandLineLoop)
{
    EXPECT_EQ(RunLoop::_table.EnterLoop, &CmdLineRunLoopImpl::EnterLoop);
    EXPECT_EQ(RunLoop::_table.SetMainThreadExecutionDelegate, &CmdLineRunLoopImpl::SetMainThreadExecutionDelegate);
    // The initializer prepared the loop without running it.
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    EXPECT_FALSE(CmdLineRunLoopTesting::IsRunning());
    EXPECT_EQ(CmdLineRunLoopTesting::GetWaitInterval(), 0.1);
    Result<UInt64> timer = RunLoop::AddTimer(1.0, 1.0, 0.0, nullptr, nullptr);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer.GetValue(), 0u);
    EXPECT_EQ(RunLoop::PrivateGetMainThreadQueueTrigger(), nullptr);
    int screen = 0;
    RunLoop::PrivateSetDefaultDisplayAndScreen(&screen, 3);
    RunLoopDisplay display = RunLoop::GetLinuxDefaultDisplayAndScreen();
    EXPECT_EQ(display.display, &screen);
    EXPECT_EQ(display.screen, 3u);
}

TEST_F(CmdLineRunLoop, ObservablesHaveTheirNamesCombinersAndOwners)
{
    struct Row
    {
        ObservableRef (*get)(Bool);
        const char* name;
        OBSERVABLE_COMBINER combiner;
        Int owner;
    };
    const Row rows[] = {
        {RunLoop::ObservableExitLoop, "ObservableExitLoop", OBSERVABLE_COMBINER::AGGREGATE_ERRORS, 0},
        {RunLoop::ObservableActivationChange, "ObservableActivationChange", OBSERVABLE_COMBINER::AGGREGATE_ERRORS, 1},
        {RunLoop::ObservableRunLoopMessage, "ObservableRunLoopMessage", OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE, 2},
    };
    for (const Row& row : rows)
    {
        ObservableRef made = row.get(true);
        ASSERT_TRUE(made) << row.name;
        EXPECT_STREQ(made.GetName().GetText(), row.name);
        EXPECT_EQ(made.GetCombiner(), row.combiner) << row.name;
        EXPECT_EQ(row.get(false).GetRecord(), made.GetRecord()) << row.name;
        EXPECT_NE(CmdLineRunLoopTesting::GetOwner(row.owner), nullptr) << row.name;
        EXPECT_EQ(made.GetOwner().GetPointer(), CmdLineRunLoopTesting::GetOwner(row.owner)) << row.name;
    }
}

// The kernel's hooks reach the bound loop while the object system runs, and their defaults afterwards.
TEST_F(CmdLineRunLoop, HooksReachTheBoundLoop)
{
    ObservableRef exitLoop = RunLoop::ObservableExitLoop(true);
    EXPECT_EQ(g_runLoopHooks.observableExitLoop.load()(false).GetRecord(), exitLoop.GetRecord());
    ObservableRef activation = g_runLoopHooks.observableActivationChange.load()();
    ASSERT_TRUE(activation);
    EXPECT_EQ(activation.GetRecord(), RunLoop::ObservableActivationChange(false).GetRecord());
    Result<UInt64> timer = g_runLoopHooks.addTimer.load()(1.0, 0.0, 0.0, nullptr, nullptr);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer.GetValue(), 0u);
    std::atomic<bool> ran{false};
    OnMainThread([&ran] { ran.store(true); });
    g_runLoopHooks.invoke.load()(0.0);
    EXPECT_TRUE(ran.load());
    g_runLoopHooks.exitLoop.load()();
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
    // The observables hold their owners, objects that go before the object system.
    exitLoop.Reset();
    activation.Reset();
    StopAll();
    EXPECT_EQ(g_runLoopHooks.observableExitLoop.load(), &RunLoopDefaults::ObservableExitLoop);
    EXPECT_EQ(g_runLoopHooks.invoke.load(), &RunLoopDefaults::Invoke);
    EXPECT_EQ(g_runLoopHooks.triggerMainThreadQueue.load(), &RunLoopDefaults::TriggerMainThreadQueue);
}

// ExitLoop on the main thread with no loop running ends the loop at once: the observers run once, newest first,
// and the objects are shut down for good.
TEST_F(CmdLineRunLoop, ExitLoopWithoutALoopEndsItOnTheSpot)
{
    ConnectExitObserver(1);
    ConnectExitObserver(2, CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "dropped"));
    ConnectExitObserver(3);
    RunLoop::ExitLoop();
    EXPECT_EQ(Order(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
    EXPECT_FALSE(RunLoop::ObservableExitLoop(true));
    EXPECT_FALSE(RunLoop::ObservableRunLoopMessage(true));
    EXPECT_EQ(CmdLineRunLoopTesting::GetOwner(0), nullptr);
    // A later loop returns at once, without error, and nobody is notified again.
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    RunLoop::ExitLoop();
    EXPECT_EQ(Order().size(), 3u);
    EXPECT_EQ(CmdLineRunLoopTesting::GetMakeCount(), 1);
}

// The loop's result is the exit-loop observers' aggregated error; every observer ran.
TEST_F(CmdLineRunLoop, ObserverErrorsAreAggregatedIntoTheLoopsResult)
{
    ConnectExitObserver(1, CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "first"));
    ConnectExitObserver(2);
    ConnectExitObserver(3, CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, ZELVO_SOURCE_LOCATION, "third"));
    OnMainThread([] { RunLoop::ExitLoop(); });
    Result<void> result = RunLoop::EnterLoop(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(Order(), (std::vector<int>{3, 2, 1}));
    const Error& error = result.GetError();
    ASSERT_EQ(AggregatedError::GetCount(error), 2);
    ExpectError(AggregatedError::GetError(error, 0), CORE_ERROR::UNKNOWN, "third");
    ExpectError(AggregatedError::GetError(error, 1), CORE_ERROR::ILLEGAL_STATE, "first");
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
}

TEST_F(CmdLineRunLoop, WithoutObserversTheLoopSucceeds)
{
    OnMainThread([] { RunLoop::ExitLoop(); });
    EXPECT_TRUE(RunLoop::EnterLoopRun());
    EXPECT_FALSE(CmdLineRunLoopTesting::IsRunning());
}

// Off the main thread ExitLoop only asks for the end, running loop or not: the loop end runs on the main thread.
TEST_F(CmdLineRunLoop, ExitLoopOffTheMainThreadLeavesTheEndToTheMainThread)
{
    ConnectExitObserver(1);
    std::thread([] { RunLoop::ExitLoop(); }).join();
    EXPECT_TRUE(CmdLineRunLoopTesting::IsExitRequested());
    EXPECT_TRUE(Order().empty());
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    // The next loop ends at once, here.
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    EXPECT_EQ(Order(), (std::vector<int>{1}));
    EXPECT_EQ(_onMain, (std::vector<bool>{true}));
}

// A worker's ExitLoop wakes the loop through the trigger, also when one wait lasts 10 s.
TEST_F(CmdLineRunLoop, ExitLoopFromAWorkerWakesTheLoop)
{
    for (Float64 interval : {0.1, 10.0})
    {
        if (interval != 0.1)
            RestartObjectSystem();
        RunLoop::PrivateSetWaitInterval(interval);
        std::atomic<bool> entered{false};
        OnMainThread([&entered] { entered.store(true); });
        std::thread worker(
            [&entered]
            {
                while (!entered.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                RunLoop::ExitLoop();
            });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(RunLoop::EnterLoop(true)) << interval;
        const Float64 took = std::chrono::duration<Float64>(std::chrono::steady_clock::now() - start).count();
        worker.join();
        // Not a timing measure: a loop that missed the trigger would sleep out the whole interval.
        if (interval > 1.0)
        {
            EXPECT_LT(took, interval / 2) << "the trigger ended the wait";
        }
    }
}

// Invoke(0): one idle pass and one wait; it answers true (the time ran out).
TEST_F(CmdLineRunLoop, InvokeForNoTimeMakesOneIdlePass)
{
    ObservableRef message = RunLoop::ObservableRunLoopMessage(true);
    std::atomic<int> idle{0};
    ASSERT_TRUE(message.ConnectBool(ObservableRef::BoolObserver(
        [&idle](const void* argument) -> Result<Bool>
        {
            EXPECT_EQ(argument, nullptr);
            ++idle;
            return false;
        })));
    EXPECT_TRUE(RunLoop::Invoke(0.0));
    EXPECT_EQ(idle.load(), 1);
}

// A run-loop-message observer that answers true marks the message handled: the later ones are not called.
TEST_F(CmdLineRunLoop, RunLoopMessageObserverAnsweringTrueStopsTheLaterOnes)
{
    ObservableRef message = RunLoop::ObservableRunLoopMessage(true);
    std::vector<int> called;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(message.ConnectBool(ObservableRef::BoolObserver(
            [&called, i](const void*) -> Result<Bool>
            {
                called.push_back(i);
                return i == 1;
            })));
    EXPECT_TRUE(RunLoop::Invoke(0.0));
    EXPECT_EQ(called, (std::vector<int>{0, 1}));
}

// A job that runs Invoke inside a batch: the nested batch leaves the execution delegate to the outermost one.
TEST_F(CmdLineRunLoop, ExecutionDelegateRunsOnceFromTheOutermostBatch)
{
    std::atomic<int> delegated{0};
    std::atomic<Int64> nestingInDelegate{-1};
    RunLoopExecutionDelegate delegate(
        [&]
        {
            ++delegated;
            nestingInDelegate.store(CmdLineRunLoopTesting::GetNestingCount());
        });
    RunLoop::SetMainThreadExecutionDelegate(delegate);
    EXPECT_TRUE(delegate.IsEmpty()) << "taken over";
    std::atomic<Int64> nestingInInner{0};
    OnMainThread(
        [&]
        {
            OnMainThread([&] { nestingInInner.store(CmdLineRunLoopTesting::GetNestingCount()); });
            EXPECT_TRUE(RunLoop::Invoke(0.0));
            EXPECT_EQ(delegated.load(), 0) << "not from the nested batch";
        });
    EXPECT_TRUE(RunLoop::Invoke(0.0));
    EXPECT_EQ(nestingInInner.load(), 2);
    EXPECT_EQ(delegated.load(), 1);
    EXPECT_EQ(nestingInDelegate.load(), 0);
    // The delegate uses this test's locals: an empty one takes its place before the cleanup's last batch.
    RunLoopExecutionDelegate none;
    RunLoop::SetMainThreadExecutionDelegate(none);
    EXPECT_TRUE(RunLoop::Invoke(0.0));
    EXPECT_EQ(delegated.load(), 1);
}

// A waiter's condition ends an invoke before its time: the condition set and the trigger pulled by another thread
// before or during the invoke, never missed (each invoke would otherwise last 30 s).
TEST_F(CmdLineRunLoop, InvokeEndsOnTheWaitersCondition)
{
    std::atomic<bool> done{false};
    InvokeCondition condition{[](void* data) -> Bool { return static_cast<std::atomic<bool>*>(data)->load(); }, &done};
    const InvokeCondition previous = SetInvokeCondition(condition);
    for (int round = 0; round < 100; ++round)
    {
        done.store(false);
        std::thread setter(
            [&done, round]
            {
                std::this_thread::sleep_for(std::chrono::microseconds((round % 10) * 200));
                done.store(true);
                g_runLoopHooks.triggerMainThreadQueue.load()(nullptr, nullptr);
            });
        if (round % 2 == 0)
            setter.join();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(RunLoop::Invoke(30.0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "round " << round;
        if (setter.joinable())
            setter.join();
    }
    (void)SetInvokeCondition(previous);
    EXPECT_FALSE(InvokeConditionHolds());
}

// After an exit request Invoke still serves the main thread queue for its time (a job may wait for a main-thread
// job), and answers false.
TEST_F(CmdLineRunLoop, InvokeAfterAnExitRequestServesTheQueueAndAnswersFalse)
{
    std::thread([] { RunLoop::ExitLoop(); }).join();
    std::atomic<bool> ran{false};
    std::thread([&] { OnMainThread([&ran] { ran.store(true); }); }).join();
    EXPECT_FALSE(RunLoop::Invoke(0.05));
    EXPECT_TRUE(ran.load());
}

// An execution job that asks for the end and then waits for a main-thread job: the loop ends, and the polling wait
// for the execution jobs keeps serving the main thread queue (through the invoke hook) until that job ran.
TEST_F(CmdLineRunLoop, ExecutionJobWaitingForTheMainThreadEndsAfterTheLoop)
{
    PrivateResetExecutionJobs();
    struct Shared
    {
        std::atomic<bool> mainRan{false};
        std::atomic<bool> onMain{false};
        std::atomic<bool> timedOut{false};
    } shared;
    Shared* state = &shared;
    Result<JobRef> job = MakeClosureJob(
        ClosureJob::Closure(
            [state]() -> Result<void>
            {
                RunLoop::ExitLoop();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (CmdLineRunLoopTesting::GetState() != 3 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                Result<JobRef> onMain = MakeClosureJob(ClosureJob::Closure(
                                                           [state]() -> Result<void>
                                                           {
                                                               state->onMain.store(OnTheMainThread());
                                                               state->mainRan.store(true);
                                                               return OK;
                                                           }),
                                                       ZELVO_SOURCE_LOCATION);
                if (!onMain)
                    return onMain.GetError();
                ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(onMain.GetValue().Get()),
                                                 JobQueueInterface::GetMainThreadQueue());
                while (!state->mainRan.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                state->timedOut.store(!state->mainRan.load());
                return OK;
            }),
        ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(job);
    JobRef mainJob = std::move(job.GetValue());
    ASSERT_TRUE(RunExecutionJobs(mainJob));
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    WaitForExecutionJobs(true);
    EXPECT_TRUE(shared.mainRan.load());
    EXPECT_TRUE(shared.onMain.load());
    EXPECT_FALSE(shared.timedOut.load());
    PrivateResetExecutionJobs();
}

// A loop-started signal that cannot be made fails the loop with the out-of-memory error.
TEST_F(CmdLineRunLoop, FailingLoopStartedSignalFailsTheLoop)
{
    CmdLineRunLoopTesting::Reset();
    auto previous = CmdLineRunLoopTesting::allocLoopStartedSignal.exchange([]() -> ConditionVariableImpl*
                                                                           { return nullptr; });
    Result<void> entered = RunLoop::EnterLoop(true);
    CmdLineRunLoopTesting::allocLoopStartedSignal.store(previous);
    ExpectError(entered, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_FALSE(CmdLineRunLoopTesting::IsRunning());
}

// The unit's free handler cleans up what a program leaves (a loop prepared and never run), in the shutdown's order:
// the thread layer stopped, then the object system, then the layer freed.
TEST_F(CmdLineRunLoop, TheUnitsEndCleansUpTheLoopObjects)
{
    ConnectExitObserver(1);
    ASSERT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    FreeJobQueues();
    StopCoreThreads();
    ShutdownObjectSystem();
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
    EXPECT_EQ(CmdLineRunLoopTesting::GetOwner(0), nullptr);
    EXPECT_TRUE(Order().empty()) << "the observers are not told: no loop ended";
    FreeCoreThreads();
}

// A start that fails after the run-loop implementation was started stops the implementation but never reaches the
// unit's free handler: the implementation's stop cleans up what its start prepared.
TEST_F(CmdLineRunLoop, TheImplementationsStopCleansUpTheLoopObjects)
{
    ConnectExitObserver(1);
    ASSERT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    ASSERT_NE(CmdLineRunLoopTesting::GetOwner(0), nullptr);
    g_cmdLineRunLoopImplementation._stop(g_cmdLineRunLoopImplementation);
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
    EXPECT_EQ(CmdLineRunLoopTesting::GetOwner(0), nullptr);
    EXPECT_TRUE(Order().empty()) << "the observers are not told: no loop ended";
}

TEST_F(CmdLineRunLoop, EnterLoopRunsOnTheMainThreadOnly)
{
    Result<void> elsewhere = OK;
    std::thread([&elsewhere] { elsewhere = RunLoop::EnterLoop(true); }).join();
    ExpectError(elsewhere, CORE_ERROR::ILLEGAL_STATE, "The run loop runs on the main thread only.");
    EXPECT_FALSE(CmdLineRunLoopTesting::IsRunning());
}

} // namespace
