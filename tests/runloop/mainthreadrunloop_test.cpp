// The main-thread message loop bound by its configured name: the timers on a test clock (periods, one-shots, the
// start job of a worker's timer, removal before and racing it, callbacks that add, remove and nest), the tolerance
// rule, and the loop (the quit message, messages claimed by an observer, ExitLoop from a worker, the trigger).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <thread>
#include <vector>

#include "mainthreadrunloop_impl.h"
#include "runloop_support.h"
#include "sys_posix/zelvo/posix_mainthread.h"
#include "zelvo/corehooks.h"

using namespace zelvo;

namespace
{

std::atomic<Int64> g_testNow{0};
Int64 TestClock()
{
    return g_testNow.load();
}

Bool ChooseDefaultRunLoop(const Char* key, const Char* option, Bool, Bool defaultResult, Int32, const Char*)
{
    if (std::strcmp(key, "net.zelvo.interface.runloop") == 0)
        return ::strcasecmp(option, DEFAULT_RUNLOOP_IMPLEMENTATION_NAME) == 0;
    return defaultResult;
}

class MainThreadRunLoop : public zelvotest::RunLoopTest
{
protected:
    void SetUp() override
    {
        _previousQuery = g_coreHooks.queryConfigurationOption.exchange(&ChooseDefaultRunLoop);
        plat::MainThreadMessages::Reset();
        g_testNow.store(0);
        zelvotest::RunLoopTest::SetUp();
        // The event of the loop, as the main thread's first EnterLoop makes it.
        ASSERT_TRUE(RunLoop::EnterLoop(false));
    }
    void TearDown() override
    {
        DefaultRunLoopTesting::FreeTimerTable();
        SetRunLoopFeatureQuery(nullptr);
        zelvotest::RunLoopTest::TearDown();
        plat::MainThreadMessages::Reset();
        g_coreHooks.queryConfigurationOption.store(_previousQuery);
    }
    // Serves the loop for a moment (a few milliseconds of real time) at the test clock's time, again while a
    // message, a due timer or the trigger waits (a loaded machine may end a short Invoke before its first wait).
    static void Pump()
    {
        auto* trigger = static_cast<MainThreadTrigger*>(RunLoop::PrivateGetMainThreadQueueTrigger());
        for (int round = 0; round < 100; ++round)
        {
            static_cast<void>(RunLoop::Invoke(0.002));
            const Int event = trigger->event.load();
            pollfd descriptor{int(event), POLLIN, 0};
            const bool triggered = event >= 0 && ::poll(&descriptor, 1, 0) == 1;
            if (!triggered && !plat::MainThreadMessages::HasInput())
                return;
        }
    }
    static void UseTestClock()
    {
        plat::MainThreadMessages::SetClock(&TestClock);
    }

    CoreHooks::QueryConfigurationOptionFn _previousQuery = nullptr;
};

// What a timer callback notes.
struct Fired
{
    std::mutex lock;
    std::vector<Int64> at;
    void Note()
    {
        std::lock_guard<std::mutex> guard(lock);
        at.push_back(g_testNow.load());
    }
    std::vector<Int64> Times()
    {
        std::lock_guard<std::mutex> guard(lock);
        return at;
    }
    static void Callback(void* data)
    {
        static_cast<Fired*>(data)->Note();
    }
};

TEST_F(MainThreadRunLoop, InterfaceIsBoundToTheMessageLoopByItsName)
{
    EXPECT_EQ(RunLoop::_table.EnterLoop, &DefaultRunLoopImpl::EnterLoop);
    EXPECT_EQ(RunLoop::_table.Invoke, &DefaultRunLoopImpl::Invoke);
    EXPECT_EQ(RunLoop::_table.AddTimer, &DefaultRunLoopImpl::AddTimer);
    // The shared slots are the command-line loop's.
    EXPECT_EQ(RunLoop::_table.ObservableExitLoop, &CmdLineRunLoopImpl::ObservableExitLoop);
    EXPECT_EQ(RunLoop::_table.PrivateSetWaitInterval, &CmdLineRunLoopImpl::PrivateSetWaitInterval);
    EXPECT_EQ(RunLoop::_table.SetMainThreadExecutionDelegate, &CmdLineRunLoopImpl::SetMainThreadExecutionDelegate);
    EXPECT_TRUE(plat::MainThreadMessages::AreWindowsServed());
    // The kernel's timer hooks reach this loop.
    Fired fired;
    Result<UInt64> timer = g_runLoopHooks.addTimer.load()(0.0, 1.0, 0.0, &Fired::Callback, &fired);
    ASSERT_TRUE(timer);
    EXPECT_NE(timer.GetValue(), 0u);
    EXPECT_EQ(DefaultRunLoopTesting::GetTimerTableCount(), 1);
    g_runLoopHooks.removeTimer.load()(timer.GetValue());
    EXPECT_EQ(DefaultRunLoopTesting::GetTimerTableCount(), 0);
    EXPECT_EQ(DefaultRunLoopTesting::GetLiveTimerRecords(), 0);
}

TEST_F(MainThreadRunLoop, ToleranceAndMillisecondRules)
{
    struct Row
    {
        Float64 seconds;
        Int32 tolerance;
        Int64 milliseconds;
    };
    const Row rows[] = {{-1.0, 0, 0},       {0.0, -1, 0},         {0.01, 10, 10},          {1e306, 0, -1},
                        {2147483.0, 2147483000, 2147483000}, {2147483.64, 0, 2147483640}, {0.0015, 1, 1}, {0.05, 50, 50}};
    for (const Row& row : rows)
    {
        EXPECT_EQ(TimerToleranceMilliseconds(row.seconds), row.tolerance) << row.seconds;
        EXPECT_EQ(RunLoopMilliseconds(row.seconds), row.milliseconds) << row.seconds;
    }
}

// The firing times of timers on the test clock, served every 5 ms up to 250 ms.
TEST_F(MainThreadRunLoop, TimersFireAtTheirDelayThenAtTheirRepeatInterval)
{
    struct Row
    {
        Float64 repeat;
        Float64 delay;
        std::vector<Int64> expected;
    };
    const Row rows[] = {
        {0.05, 0.05, {50, 100, 150, 200, 250}},
        {0.0, 0.05, {50}},
        {0.1, 0.02, {20, 120, 220}},
        // A zero-delay one-shot fires once, not forever.
        {0.0, 0.0, {0}},
    };
    UseTestClock();
    for (const Row& row : rows)
    {
        g_testNow.store(0);
        Fired fired;
        Result<UInt64> timer = RunLoop::AddTimer(row.repeat, row.delay, 0.0, &Fired::Callback, &fired);
        ASSERT_TRUE(timer);
        for (Int64 now = 0; now <= 250; now += 5)
        {
            g_testNow.store(now);
            Pump();
        }
        EXPECT_EQ(fired.Times(), row.expected) << row.repeat << " " << row.delay;
        RunLoop::RemoveTimer(timer.GetValue());
        EXPECT_EQ(plat::MainThreadMessages::GetTimerCount(), 0);
    }
    EXPECT_EQ(DefaultRunLoopTesting::GetLiveTimerRecords(), 0);
}

// A worker's timer is made by its start job inside the loop; removed before that job began, it never exists.
TEST_F(MainThreadRunLoop, AWorkersTimerIsMadeByItsStartJob)
{
    UseTestClock();
    Fired fired;
    UInt64 handle = 0;
    std::thread([&] { handle = RunLoop::AddTimer(0.0, 0.01, 0.0, &Fired::Callback, &fired).GetValue(); }).join();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(DefaultRunLoopTesting::GetTimerTableCount(), 0);
    EXPECT_EQ(plat::MainThreadMessages::GetTimerCount(), 0);
    Pump();
    EXPECT_EQ(DefaultRunLoopTesting::GetTimerTableCount(), 1);
    g_testNow.store(10);
    Pump();
    EXPECT_EQ(fired.Times(), (std::vector<Int64>{10}));
    RunLoop::RemoveTimer(handle);

    Fired never;
    std::thread(
        [&]
        {
            UInt64 removed = RunLoop::AddTimer(0.0, 0.0, 0.0, &Fired::Callback, &never).GetValue();
            RunLoop::RemoveTimer(removed);
        })
        .join();
    for (int round = 0; round < 5; ++round)
        Pump();
    EXPECT_TRUE(never.Times().empty());
    EXPECT_EQ(plat::MainThreadMessages::GetTimerCount(), 0);
    EXPECT_EQ(DefaultRunLoopTesting::GetLiveTimerRecords(), 0);
}

// Workers add and remove timers while the main thread runs their start jobs: each timer is either never made or
// made and then removed, and nothing is left.
TEST_F(MainThreadRunLoop, RemoveTimerRacesTheStartJob)
{
    constexpr int COUNT = 300;
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread worker(
        [&]
        {
            for (int index = 0; index < COUNT; ++index)
            {
                Result<UInt64> timer = RunLoop::AddTimer(
                    0.0, 0.0, 0.0, [](void* data) { static_cast<std::atomic<int>*>(data)->fetch_add(1); }, &calls);
                if (index % 3 != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(index % 50));
                RunLoop::RemoveTimer(timer.GetValue());
            }
            done.store(true);
        });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < guard)
        Pump();
    worker.join();
    for (int round = 0; round < 5; ++round)
        Pump();
    EXPECT_TRUE(done.load());
    EXPECT_LE(calls.load(), COUNT);
    EXPECT_EQ(DefaultRunLoopTesting::GetTimerTableCount(), 0);
    EXPECT_EQ(plat::MainThreadMessages::GetTimerCount(), 0);
    EXPECT_EQ(DefaultRunLoopTesting::GetLiveTimerRecords(), 0);
}

struct Nesting
{
    std::atomic<int> calls{0};
    std::atomic<int> callsInside{-1};
};

// A callback that runs a nested loop gets no second call until it returns.
TEST_F(MainThreadRunLoop, ANestedLoopInACallbackGetsNoSecondCall)
{
    UseTestClock();
    Nesting nesting;
    Result<UInt64> timer = RunLoop::AddTimer(
        0.01, 0.01, 0.0,
        [](void* data)
        {
            Nesting& state = *static_cast<Nesting*>(data);
            if (state.calls.fetch_add(1) == 0)
            {
                for (Int64 now = 20; now <= 100; now += 10)
                {
                    g_testNow.store(now);
                    static_cast<void>(RunLoop::Invoke(0.002));
                }
                state.callsInside.store(state.calls.load());
            }
        },
        &nesting);
    ASSERT_TRUE(timer);
    g_testNow.store(10);
    Pump();
    EXPECT_EQ(nesting.callsInside.load(), 1);
    g_testNow.store(200);
    Pump();
    EXPECT_EQ(nesting.calls.load(), 2);
    RunLoop::RemoveTimer(timer.GetValue());
}

struct SelfRemoving
{
    UInt64 self = 0;
    UInt64 added = 0;
    Fired fired;
    std::atomic<int> calls{0};
};

// A callback that removes its own timer and adds another, and one that waits for a worker removing its timer:
// neither waits for the timer lock, and the records go after the calls.
TEST_F(MainThreadRunLoop, CallbacksMayAddAndRemoveTimers)
{
    UseTestClock();
    SelfRemoving state;
    Result<UInt64> timer = RunLoop::AddTimer(
        0.01, 0.01, 0.0,
        [](void* data)
        {
            SelfRemoving& s = *static_cast<SelfRemoving*>(data);
            s.calls.fetch_add(1);
            RunLoop::RemoveTimer(s.self);
            s.added = RunLoop::AddTimer(0.0, 0.01, 0.0, &Fired::Callback, &s.fired).GetValue();
        },
        &state);
    ASSERT_TRUE(timer);
    state.self = timer.GetValue();
    for (Int64 now = 10; now <= 40; now += 10)
    {
        g_testNow.store(now);
        Pump();
    }
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_EQ(state.fired.Times(), (std::vector<Int64>{20}));
    RunLoop::RemoveTimer(state.added);

    struct Waiting
    {
        UInt64 self = 0;
        std::atomic<int> calls{0};
    } waiting;
    timer = RunLoop::AddTimer(
        0.01, 0.01, 0.0,
        [](void* data)
        {
            Waiting& w = *static_cast<Waiting*>(data);
            w.calls.fetch_add(1);
            std::thread([&w] { RunLoop::RemoveTimer(w.self); }).join();
        },
        &waiting);
    ASSERT_TRUE(timer);
    waiting.self = timer.GetValue();
    for (Int64 now = 50; now <= 100; now += 10)
    {
        g_testNow.store(now);
        Pump();
    }
    EXPECT_EQ(waiting.calls.load(), 1);
    EXPECT_EQ(plat::MainThreadMessages::GetTimerCount(), 0);
    EXPECT_EQ(DefaultRunLoopTesting::GetLiveTimerRecords(), 0);
}

struct WindowLog
{
    std::vector<UInt32> messages;
    static Int64 Procedure(void* context, UInt64, UInt32 message, UInt64, Int64)
    {
        static_cast<WindowLog*>(context)->messages.push_back(message);
        return 0;
    }
};

// A quit message ends Invoke with false; the messages behind it stay in the queue.
TEST_F(MainThreadRunLoop, AQuitMessageEndsInvokeBeforeTheMessagesBehindIt)
{
    WindowLog log;
    Result<UInt64> window = plat::MainThreadMessages::CreateWindow(&WindowLog::Procedure, &log);
    ASSERT_TRUE(window);
    ASSERT_TRUE(plat::MainThreadMessages::PostMessage(window.GetValue(), 0x401, 0, 0));
    ASSERT_TRUE(plat::MainThreadMessages::PostQuitMessage(0));
    ASSERT_TRUE(plat::MainThreadMessages::PostMessage(window.GetValue(), 0x402, 0, 0));
    EXPECT_FALSE(RunLoop::Invoke(1.0));
    EXPECT_EQ(log.messages, (std::vector<UInt32>{0x401}));
    EXPECT_EQ(plat::MainThreadMessages::GetQueuedCount(), 1);
    // Without a quit the time runs out.
    EXPECT_TRUE(RunLoop::Invoke(0.01));
    EXPECT_EQ(log.messages, (std::vector<UInt32>{0x401, 0x402}));
    EXPECT_TRUE(plat::MainThreadMessages::DestroyWindow(window.GetValue()));
}

// A message that a run-loop-message observer claims reaches no window procedure and runs no batch.
TEST_F(MainThreadRunLoop, AClaimedMessageIsNeitherDispatchedNorFollowedByABatch)
{
    WindowLog log;
    Result<UInt64> window = plat::MainThreadMessages::CreateWindow(&WindowLog::Procedure, &log);
    ASSERT_TRUE(window);
    std::atomic<int> batches{0};
    RunLoopExecutionDelegate delegate([&batches] { batches.fetch_add(1); });
    RunLoop::SetMainThreadExecutionDelegate(delegate);
    std::vector<UInt32> seen;
    ObservableRef messages = RunLoop::ObservableRunLoopMessage(true);
    ASSERT_TRUE(messages);
    ASSERT_TRUE(messages.ConnectBool(ObservableRef::BoolObserver(
        [&seen](const void* argument) -> Result<Bool>
        {
            if (!argument)
                return false;
            const plat::Message& message = *static_cast<const plat::Message*>(argument);
            seen.push_back(message.message);
            return message.message == 0x501;
        })));
    // Let the loop settle (the prepared trigger runs one batch).
    static_cast<void>(RunLoop::Invoke(0.01));
    for (UInt32 value : {0x501u, 0x502u})
    {
        batches.store(0);
        ASSERT_TRUE(plat::MainThreadMessages::PostMessage(window.GetValue(), value, 0, 0));
        static_cast<void>(RunLoop::Invoke(0.01));
        EXPECT_EQ(batches.load(), value == 0x501u ? 0 : 1) << value;
    }
    EXPECT_EQ(seen, (std::vector<UInt32>{0x501, 0x502}));
    EXPECT_EQ(log.messages, (std::vector<UInt32>{0x502}));
    RunLoopExecutionDelegate empty;
    RunLoop::SetMainThreadExecutionDelegate(empty);
}

// ExitLoop from a worker while the loop runs ends it; the exit-loop observers run on the main thread.
TEST_F(MainThreadRunLoop, ExitLoopFromAWorkerEndsTheRunningLoop)
{
    std::atomic<bool> observerOnMain{false};
    ObservableRef exitLoop = RunLoop::ObservableExitLoop(true);
    ASSERT_TRUE(exitLoop);
    ASSERT_TRUE(exitLoop.Connect(ObservableRef::Observer(
        [&observerOnMain](const void*) -> Result<void>
        {
            observerOnMain.store(IsMainThread());
            return OK;
        })));
    exitLoop.Reset();
    std::atomic<bool> entered{false};
    OnMainThread([&entered] { entered.store(true); });
    std::thread worker(
        [&entered]
        {
            while (!entered.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            RunLoop::ExitLoop();
        });
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    worker.join();
    EXPECT_TRUE(observerOnMain.load());
    EXPECT_FALSE(CmdLineRunLoopTesting::IsRunning());
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
}

// Off the main thread, with no loop running, ExitLoop posts the quit only; with the feature LIBRARY not even that.
TEST_F(MainThreadRunLoop, ExitLoopOffTheMainThreadPostsTheQuitOnly)
{
    SetRunLoopFeatureQuery([](APPLICATIONFEATURE feature) { return feature == APPLICATIONFEATURE::LIBRARY; });
    std::thread([] { RunLoop::ExitLoop(); }).join();
    EXPECT_EQ(plat::MainThreadMessages::GetQueuedCount(), 0);
    SetRunLoopFeatureQuery([](APPLICATIONFEATURE) { return false; });
    std::thread([] { RunLoop::ExitLoop(); }).join();
    EXPECT_EQ(plat::MainThreadMessages::GetQueuedCount(), 1);
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    // The next loop on the main thread ends on it.
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3);
}

std::atomic<int> g_wakes{0};
Int CountingWake()
{
    return g_wakes.fetch_add(1) + 41;
}

// TriggerMainThreadQueue sets the event and answers the result of the wake routine stored through the trigger.
TEST_F(MainThreadRunLoop, TheTriggerSetsTheEventAndCallsTheWakeRoutine)
{
    ASSERT_TRUE(RunLoop::EnterLoop(false));
    auto* trigger = static_cast<MainThreadTrigger*>(RunLoop::PrivateGetMainThreadQueueTrigger());
    ASSERT_NE(trigger, nullptr);
    const Int event = trigger->event.load();
    ASSERT_GE(event, 0);
    EXPECT_EQ(trigger->loopThread.load(), UInt64(::gettid()));
    // Drain what EnterLoop set.
    EXPECT_TRUE(RunLoop::Invoke(0.005));
    EXPECT_EQ(DefaultRunLoopImpl::TriggerMainThreadQueueWithResult(), 0);
    trigger->wake.store(&CountingWake);
    g_wakes.store(0);
    EXPECT_EQ(DefaultRunLoopImpl::TriggerMainThreadQueueWithResult(), 41);
    EXPECT_EQ(g_wakes.load(), 1);
    pollfd descriptor{int(event), POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 0), 1);
    // A job queued from a worker runs in the loop.
    std::atomic<bool> ran{false};
    std::thread([this, &ran] { OnMainThread([&ran] { ran.store(true); }); }).join();
    EXPECT_TRUE(zelvotest::WaitFor(
        [&ran]
        {
            static_cast<void>(RunLoop::Invoke(0.005));
            return ran.load();
        }));
    trigger->wake.store(nullptr);
}

} // namespace
