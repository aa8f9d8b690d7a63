// Stress tests of the hand-over of operating-system threads between records: workers retired and started
// again with one job each, and pooled threads ended while other threads start standalone records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "threadtest_support.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

class ThreadHandOverStress : public ThreadLayerTest
{
};

TEST_F(ThreadHandOverStress, RetireRestartLoop)
{
    // 10,000 cycles in the plain build; the sanitizers' builds run fewer (the counts scale down by 10 there).
    const int cycles = 10000 / (STRESS_SCALE == 1 ? 1 : 10);
    constexpr Int WORKERS = 4;
    const std::set<int> tasksBefore = ProcessTasks();
    ASSERT_TRUE(InitCoreThreads(WORKERS, true));
    CoreJobQueue* queue = GetDefaultCoreQueue();
    ASSERT_TRUE(WaitFor([] { return GetRunningCoreThreadCount() == WORKERS; }));
    // Without fast start a retired worker runs what its inbox holds before its thread moves on.
    for (Int32 w = 0; w < WORKERS; ++w)
        queue->threads[w]->fastStart.store(0);
    std::vector<std::atomic<int>> runs(size_t(cycles) * WORKERS);
    StressDeadline deadline;
    for (int cycle = 0; cycle < cycles && !deadline.Passed(); ++cycle)
    {
        for (Int32 w = 0; w < WORKERS; ++w)
        {
            CoreThread* worker = queue->threads[w];
            std::atomic<int>* counter = &runs[size_t(cycle) * WORKERS + size_t(w)];
            (void)PushJob(worker, [counter](TestJob*) { counter->fetch_add(1); });
            ASSERT_TRUE(CoreThreadStart(worker)) << "cycle " << cycle;
        }
        for (Int32 w = 0; w < WORKERS; ++w)
        {
            CoreThread* worker = queue->threads[w];
            SpinWaitRecord spin{0, SPIN_FIRST_STEP, worker};
            while (!RetireCoreThread(worker, false, false) && !deadline.Passed())
                PrivateSpinBackoff(&spin);
        }
        for (Int32 w = 0; w < WORKERS; ++w)
        {
            CoreThread* worker = queue->threads[w];
            while (worker->hasHandle.load() && !deadline.Passed())
                std::this_thread::yield();
        }
        // Each thread reaches the pool before the next start looks there, so that the start reuses it (a push
        // still being published counts already, so a start may still make a thread now and then).
        while (IdlePool::Count() < WORKERS && !deadline.Passed())
            std::this_thread::yield();
    }
    if (deadline.Passed())
    {
        for (Int32 w = 0; w < WORKERS; ++w)
        {
            CoreThread* worker = queue->threads[w];
            ADD_FAILURE() << "worker " << w << " state " << worker->state.load() << " handle "
                          << worker->hasHandle.load() << " inbox " << worker->context.inbox.Count() << " pool "
                          << IdlePool::Count() << " running " << GetRunningCoreThreadCount();
        }
    }
    ASSERT_FALSE(deadline.Passed()) << "the cycles took longer than the guard";
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    StopCoreThreads();
    FreeCoreThreads();
    EXPECT_EQ(GetRunningCoreThreadCount(), 0);
    // No OS thread is left over.
    EXPECT_TRUE(WaitFor([&] { return ProcessTasks() == tasksBefore; }));
}

class IdlePoolStress : public ThreadLayerTest
{
};

TEST_F(IdlePoolStress, ReturnWhileStarting)
{
    const int starts = 4000 / (STRESS_SCALE == 1 ? 1 : 8);
    constexpr int STARTERS = 3;
    ASSERT_TRUE(InitCoreThreads(2, true));
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    StressDeadline deadline;
    std::thread returner([&] {
        while (!stop.load() && !deadline.Passed())
        {
            (void)ReturnIdleWorkerThreads(0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> starters;
    for (int s = 0; s < STARTERS; ++s)
    {
        starters.emplace_back([&] {
            for (int i = 0; i < starts / STARTERS && !deadline.Passed(); ++i)
            {
                CoreThread* record = ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0,
                                                              CORETHREAD_STANDALONE, 0, 0);
                if (!record)
                    continue;
                // Two OS threads running one record would run its job twice.
                JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ran.fetch_add(1); });
                if (StartJobOnOwnThread(record, GetCurrentCoreThread(), TestJob::Of(job)->Part(), 0))
                    started.fetch_add(1);
                ReleaseCoreThreadRef(&record);
            }
        });
    }
    for (std::thread& starter : starters)
        starter.join();
    EXPECT_TRUE(WaitFor([&] { return ran.load() == started.load(); }));
    stop.store(true);
    returner.join();
    ASSERT_FALSE(deadline.Passed());
    EXPECT_EQ(ran.load(), started.load());
    EXPECT_GT(started.load(), 0);
    StopCoreThreads();
    FreeCoreThreads();
    EXPECT_EQ(GetRunningCoreThreadCount(), 0);
    ReleaseDeadCoreThreads(true);
}

} // namespace
