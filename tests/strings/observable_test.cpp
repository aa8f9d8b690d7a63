// Observables while notifications run: what Disconnect and PrivateDisconnectAll guarantee when they return, an
// observer disconnecting itself, and the observers a notification keeps in place. The thread runs on a failing
// allocator, which the observables allocate from; the object system is not started (observables without owner).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "zelvo/datadictionary.h"
#include "zelvo/objectbase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"

using namespace zelvo;

namespace
{

class Observables : public zelvotest::FailingAllocatorTest
{
protected:
    ObservableRef Make(const Id& name)
    {
        Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), name);
        EXPECT_TRUE(made);
        return made ? std::move(made.GetValue()) : ObservableRef();
    }
};

ObservableRef::Observer Counting(std::atomic<Int>& calls)
{
    return ObservableRef::Observer(
        [&calls](const void*) -> Result<void>
        {
            ++calls;
            return OK;
        });
}

// Up to five observers are called without an allocation; for more the list of them takes one block, and when that
// fails nobody is called.
TEST_F(Observables, NotifyKeepsFiveObserversInPlace)
{
    for (Int count : {Int(0), Int(1), Int(5), Int(6), Int(9)})
    {
        ObservableRef observable = Make(Id::FromLiteral("five"));
        std::atomic<Int> calls{0};
        for (Int i = 0; i < count; ++i)
            ASSERT_TRUE(observable.Connect(Counting(calls)));
        const Int requests = _allocator.requests;
        _allocator.Arm(1);
        Result<void> told = observable.Notify(nullptr);
        _allocator.Arm(0);
        if (count <= 5)
        {
            EXPECT_TRUE(told) << count << " observers";
            EXPECT_EQ(calls.load(), count);
            EXPECT_EQ(_allocator.requests, requests) << count << " observers: nothing allocated";
            continue;
        }
        ExpectError(told, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(calls.load(), 0) << count << " observers";
        const Int before = _allocator.requests;
        EXPECT_TRUE(observable.Notify(nullptr));
        EXPECT_EQ(calls.load(), count);
        EXPECT_EQ(_allocator.requests, before + 1) << count << " observers: one block for all";
    }
}

// A disconnection from inside the observer's own call does not wait for that call, also when the call came
// through a notification that the observer itself started.
TEST_F(Observables, AnObserverMayDisconnectItselfFromANestedNotification)
{
    ObservableRef observable = Make(Id::FromLiteral("nested"));
    Int connection = 0;
    Int depth = 0;
    Int calls = 0;
    Result<Int> connected = observable.Connect(ObservableRef::Observer(
        [&](const void*) -> Result<void>
        {
            ++calls;
            if (++depth == 1)
                EXPECT_TRUE(observable.Notify(nullptr));
            else
                EXPECT_TRUE(observable.Disconnect(connection));
            --depth;
            return OK;
        }));
    ASSERT_TRUE(connected);
    connection = connected.GetValue();
    EXPECT_TRUE(observable.Notify(nullptr));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(observable.GetObserverCount(), 0);
    EXPECT_TRUE(observable.Notify(nullptr));
    EXPECT_EQ(calls, 2);
}

// Once Disconnect returns, no call of the observer runs or starts: the context the observer uses is freed right
// after, while eight threads notify all the time. A flag set after Disconnect returned is never seen by the
// observer, and AddressSanitizer sees no use of a freed context.
TEST_F(Observables, NoCallRunsOnceDisconnectReturns)
{
    ObservableRef observable = Make(Id::FromLiteral("churn"));
    struct Context
    {
        std::atomic<bool> disconnected{false};
        std::atomic<Int> calls{0};
    };
    std::atomic<Int> seenAfterDisconnect{0};
    auto observerOf = [&seenAfterDisconnect](Context* context)
    {
        return ObservableRef::Observer(
            [context, &seenAfterDisconnect](const void*) -> Result<void>
            {
                if (context->disconnected.load())
                    ++seenAfterDisconnect;
                // Stay inside the call for a moment, so that disconnections meet running calls.
                for (int i = 0; i < 100; ++i)
                    context->calls.fetch_add(1, std::memory_order_relaxed);
                if (context->disconnected.load())
                    ++seenAfterDisconnect;
                return OK;
            });
    };
    auto retire = [&observable](Int connection, Context* context)
    {
        ASSERT_TRUE(observable.Disconnect(connection));
        context->disconnected.store(true);
        delete context;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 8; ++t)
    {
        notifiers.emplace_back(
            [&]
            {
                while (!stop.load())
                    EXPECT_TRUE(observable.Notify(nullptr));
            });
    }
    // Between three and eight observers at a time: kept in place, or allocated.
    std::vector<std::pair<Int, Context*>> live;
    Int called = 0;
    for (int round = 0; round < 2000; ++round)
    {
        auto* context = new Context;
        Result<Int> connected = observable.Connect(observerOf(context));
        ASSERT_TRUE(connected);
        live.emplace_back(connected.GetValue(), context);
        // Give the notifiers a moment to reach the new observer (bounded, should they not get to run).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (context->calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        called += context->calls.load() > 0 ? 1 : 0;
        if (live.size() > size_t(3 + round % 6))
        {
            const size_t victim = size_t(round) % live.size();
            const auto [connection, old] = live[victim];
            live.erase(live.begin() + std::ptrdiff_t(victim));
            retire(connection, old);
        }
    }
    for (const auto& [connection, context] : live)
        retire(connection, context);
    stop = true;
    for (std::thread& notifier : notifiers)
        notifier.join();
    EXPECT_EQ(seenAfterDisconnect.load(), 0);
    EXPECT_GT(called, 0);
    EXPECT_EQ(observable.GetObserverCount(), 0);
}

// PrivateDisconnectAll waits for a call that runs on another thread; an observer which that call connects while
// PrivateDisconnectAll waits stays connected.
TEST_F(Observables, DisconnectAllWaitsForARunningObserverThatConnectsAnother)
{
    ObservableRef observable = Make(Id::FromLiteral("all"));
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<Int> runnerCalls{0};
    std::atomic<Int> addedCalls{0};
    ASSERT_TRUE(observable.Connect(ObservableRef::Observer(
        [&](const void*) -> Result<void>
        {
            if (++runnerCalls > 1)
                return OK;
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(observable.Connect(Counting(addedCalls)));
            finished = true;
            return OK;
        })));
    std::thread notifier([&] { EXPECT_TRUE(observable.Notify(nullptr)); });
    while (!inside.load())
        std::this_thread::yield();
    observable.PrivateDisconnectAll();
    EXPECT_TRUE(finished.load()) << "PrivateDisconnectAll returned while the observer ran";
    notifier.join();
    EXPECT_EQ(observable.GetObserverCount(), 1);
    EXPECT_TRUE(observable.Notify(nullptr));
    EXPECT_EQ(runnerCalls.load(), 1);
    EXPECT_EQ(addedCalls.load(), 1);
    observable.PrivateDisconnectAll();
    EXPECT_EQ(observable.GetObserverCount(), 0);
}

} // namespace
