// What the worker-loop, execution and distribution tests share: a fixture with the thread layer up, workers held
// asleep so that their inboxes can be read, jobs that note where they ran, and the events of a ring.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../threads/threadtest_support.h"
#include "corejobqueue.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"

namespace zelvotest
{

// A job body held until released, for queues that must stay busy.
struct Gate
{
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    void Pass()
    {
        entered.store(true);
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

inline zelvo::JobInterfacePart* PartOf(const zelvo::JobRef& job)
{
    return TestJob::Of(job)->Part();
}

// A job with a state (so that it can be enqueued and waited for).
inline zelvo::JobRef MakeStateJob(std::function<void(TestJob*)> action = {}, zelvo::UInt32 options = 0)
{
    zelvo::JobRef job = TestJob::Make(nullptr, std::move(action));
    TestJob::Of(job)->options = options;
    EXPECT_NE(zelvo::EnsureJobState(PartOf(job)), nullptr);
    return job;
}

inline bool IsFinished(const zelvo::JobRef& job)
{
    zelvo::CoreJobState* state = PartOf(job)->state.load();
    return state && zelvo::IsJobFinished(state);
}

// Whether the worker sleeps in the worker loop (its current job the waiting-for-work dummy, a waiter on its wake
// counter).
inline bool IsIdleAsleep(const zelvo::CoreThread* worker)
{
    return worker->currentJob.load() == zelvo::GetWaitingForWorkDummy() &&
           (worker->wakeCounter.waiters.load() & zelvo::CoreConditionVariable::WAITER_MASK) != 0 &&
           worker->context.PendingJobs() == 0;
}

inline std::vector<zelvo::ThreadProfileEvent> DrainRing(zelvo::CoreThread* record)
{
    std::vector<zelvo::ThreadProfileEvent> events;
    zelvo::ThreadProfileEvent event;
    zelvo::UInt64 position = 0;
    while (record->context.ring.Pop(event, position))
        events.push_back(event);
    return events;
}

class JobLayerTest : public ThreadLayerTest
{
protected:
    void StartLayer(zelvo::Int workers, bool asMain = true)
    {
        ASSERT_TRUE(zelvo::InitCoreThreads(workers, asMain));
        _queue = zelvo::GetDefaultCoreQueue();
        ASSERT_EQ(_queue->threadCount, workers);
        for (zelvo::Int32 i = 0; i < _queue->threadCount; ++i)
            ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(_queue->threads[i]); })) << "worker " << i;
    }
    // Workers keep sleeping whatever wakes them, until Release.
    void Hold() { zelvo::PrivateSetHoldWorkers(true); }
    void Release()
    {
        zelvo::PrivateSetHoldWorkers(false);
        for (zelvo::Int32 i = 0; i < _queue->threadCount; ++i)
            zelvo::WakeCoreThread(_queue->threads[i]);
    }
    void TearDown() override
    {
        zelvo::PrivateSetHoldWorkers(false);
        if (_queue)
        {
            for (zelvo::Int32 i = 0; i < _queue->threadCount; ++i)
                zelvo::WakeCoreThread(_queue->threads[i]);
        }
        ThreadLayerTest::TearDown();
    }
    zelvo::Int64 InboxOf(zelvo::Int32 worker) const { return _queue->threads[worker]->context.inbox.Count(); }

    zelvo::CoreJobQueue* _queue = nullptr;
};

} // namespace zelvotest
