// The command-line run loop under other threads: jobs enqueued on the main thread queue from many threads while
// the loop runs, concurrent first users of the shared objects, and triggers that race the cleanup. Bounded by
// counts, each under a 60 s guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runloop_support.h"
#include "zelvo_test/racingthreads.h"

using namespace zelvo;

namespace
{

constexpr auto GUARD = std::chrono::seconds(60);
constexpr int THREADS = 8;
constexpr int JOBS = 1000;

class CmdLineRunLoopThreads : public zelvotest::RunLoopTest
{
};

// 8 threads enqueue 1,000 jobs each while the loop runs: every job runs once, on the main thread; the last one
// ends the loop.
TEST_F(CmdLineRunLoopThreads, JobsFromManyThreadsRunOnceOnTheMainThread)
{
    struct Counts
    {
        std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(THREADS * JOBS);
        std::atomic<int> total{0};
        std::atomic<int> offMain{0};
    } counts;
    auto& runs = counts.runs;
    auto& total = counts.total;
    auto& offMain = counts.offMain;
    std::vector<std::vector<JobRef>> jobs(THREADS);
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t)
        producers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < JOBS; ++i)
                {
                    const int index = t * JOBS + i;
                    Counts* shared = &counts;
                    Result<JobRef> made = MakeClosureJob(ClosureJob::Closure(
                                                             [shared, index]() -> Result<void>
                                                             {
                                                                 ++shared->runs[size_t(index)];
                                                                 if (!OnTheMainThread())
                                                                     ++shared->offMain;
                                                                 if (++shared->total == THREADS * JOBS)
                                                                     RunLoop::ExitLoop();
                                                                 return OK;
                                                             }),
                                                         ZELVO_SOURCE_LOCATION);
                    if (!made)
                    {
                        ADD_FAILURE() << "job " << index;
                        continue;
                    }
                    ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(made.GetValue().Get()),
                                                     JobQueueInterface::GetMainThreadQueue());
                    jobs[size_t(t)].push_back(std::move(made.GetValue()));
                }
            });
    std::atomic<bool> ended{false};
    std::thread guard(
        [&]
        {
            const auto until = std::chrono::steady_clock::now() + GUARD;
            while (!ended.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!ended.load())
            {
                ADD_FAILURE() << "the loop did not end within the guard; " << total.load() << " jobs ran";
                RunLoop::ExitLoop();
            }
        });
    EXPECT_TRUE(RunLoop::EnterLoop(true));
    ended.store(true);
    guard.join();
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_EQ(total.load(), THREADS * JOBS);
    EXPECT_EQ(offMain.load(), 0);
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
}

// 16 first users at once make one set of shared objects: one trigger, three owners.
TEST_F(CmdLineRunLoopThreads, ConcurrentFirstUsersMakeOneSet)
{
    CmdLineRunLoopTesting::Reset();
    ASSERT_EQ(CmdLineRunLoopTesting::GetState(), 0);
    zelvotest::RunTogether(16,
                           [](int index)
                           {
                               if (index % 2 == 0)
                                   RunLoop::TriggerMainThreadQueue();
                               else
                                   static_cast<void>(RunLoop::ObservableRunLoopMessage(true));
                           });
    EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 2);
    EXPECT_EQ(CmdLineRunLoopTesting::GetMakeCount(), 1);
    for (Int owner = 0; owner < 3; ++owner)
        EXPECT_NE(CmdLineRunLoopTesting::GetOwner(owner), nullptr) << owner;
    EXPECT_NE(CmdLineRunLoopTesting::GetOwner(0), CmdLineRunLoopTesting::GetOwner(1));
    EXPECT_NE(CmdLineRunLoopTesting::GetOwner(1), CmdLineRunLoopTesting::GetOwner(2));
}

// 8 threads trigger the queue and ask for the observables while the main thread ends the loop and cleans up: a
// late trigger finds no object or one it holds itself, and after the shut-down nothing is made again.
TEST_F(CmdLineRunLoopThreads, TriggersDuringTheCleanupAreHarmless)
{
    for (int round = 0; round < 20; ++round)
    {
        if (round > 0)
        {
            CmdLineRunLoopTesting::Reset();
            RunLoop::TriggerMainThreadQueue();
        }
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> triggers;
        for (int t = 0; t < 8; ++t)
            triggers.emplace_back(
                [&, t]
                {
                    ++started;
                    while (!stop.load())
                    {
                        RunLoop::TriggerMainThreadQueue();
                        if (t % 4 == 0)
                            static_cast<void>(RunLoop::ObservableExitLoop(true));
                    }
                });
        while (started.load() < 8)
            std::this_thread::yield();
        RunLoop::ExitLoop();
        EXPECT_EQ(CmdLineRunLoopTesting::GetState(), 3) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        for (std::thread& trigger : triggers)
            trigger.join();
        EXPECT_FALSE(RunLoop::ObservableExitLoop(false)) << "round " << round;
        EXPECT_EQ(CmdLineRunLoopTesting::GetOwner(0), nullptr) << "round " << round;
    }
}

} // namespace
