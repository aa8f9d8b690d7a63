// Races of job queue objects and the execution jobs, each bounded by a count and a 60 s guard: queues released
// while other threads still enqueue to them, queues released on their own workers, and execution runs repeated
// with cancels in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "executionjobs_support.h"
#include "zelvo/dataregistration.h"
#include "zelvo/executionjobs.h"
#include "zelvo/jobqueue.h"
#include "zelvo/registrybase.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

class QueueStress : public JobLayerTest
{
protected:
    void SetUp() override
    {
        JobLayerTest::SetUp();
        StartLayer(4);
        ASSERT_TRUE(InitJobQueues());
    }
    void TearDown() override
    {
        FreeJobQueues();
        JobLayerTest::TearDown();
    }
};

void EnqueueOn(const JobRef& job, JobQueueImpl* queue)
{
    EnqueueJobOnCoreQueue(PartOf(job), ResolveCoreJobQueue(queue), GetCurrentCoreThread());
}

TEST_F(QueueStress, ReleasedWhileOthersEnqueue)
{
    constexpr int ROUNDS = 400 / (STRESS_SCALE * STRESS_SCALE * 4);
    constexpr int THREADS = 3;
    constexpr int JOBS_PER_THREAD = 100;
    StressDeadline deadline;
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        JobQueueToken token = nullptr;
        Result<JobQueueImpl*> made = JobQueue::Alloc(4, 1 + round % 3, 2, "Stress Queue", &token);
        ASSERT_TRUE(made);
        std::atomic<int> runs{0};
        std::vector<std::vector<JobRef>> jobs(THREADS);
        std::vector<std::thread> enqueuers;
        std::atomic<int> ready{0};
        for (int t = 0; t < THREADS; ++t)
        {
            // Each enqueuer holds a reference of its own and drops it when done: the last one destroys the queue.
            JobQueueRef held = JobQueueRef::Share(made.GetValue());
            enqueuers.emplace_back(
                [&, t, held = std::move(held)]() mutable
                {
                    ready.fetch_add(1);
                    while (ready.load() < THREADS)
                        std::this_thread::yield();
                    for (int i = 0; i < JOBS_PER_THREAD; ++i)
                    {
                        jobs[t].push_back(MakeStateJob([&](TestJob*) { runs.fetch_add(1); }));
                        EnqueueOn(jobs[t].back(), held.Get());
                    }
                    held.Reset();
                });
        }
        JobQueue::Free(made.GetValue());
        for (std::thread& thread : enqueuers)
            thread.join();
        // The last release returned only after every job had ended.
        for (int t = 0; t < THREADS; ++t)
        {
            for (size_t i = 0; i < jobs[t].size(); ++i)
            {
                ASSERT_TRUE(IsFinished(jobs[t][i])) << "round " << round << " thread " << t << " job " << i;
                ASSERT_EQ(TestJob::Of(jobs[t][i])->invokes.load(), 1)
                    << "round " << round << " thread " << t << " job " << i;
            }
        }
        ASSERT_EQ(runs.load(), THREADS * JOBS_PER_THREAD) << "round " << round;
    }
    EXPECT_FALSE(deadline.Passed());
}

TEST_F(QueueStress, ReleasedOnTheirOwnWorkers)
{
    constexpr int ROUNDS = 400 / (STRESS_SCALE * STRESS_SCALE * 4);
    StressDeadline deadline;
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        Result<JobQueueImpl*> made = JobQueue::Alloc(4, 2, 2, "Own Worker Queue", nullptr);
        ASSERT_TRUE(made);
        JobQueueImpl* queue = made.GetValue();
        std::atomic<int> runs{0};
        std::vector<JobRef> jobs;
        for (int i = 0; i < 20; ++i)
            jobs.push_back(MakeStateJob([&](TestJob*) { runs.fetch_add(1); }));
        // The enqueuer touches the queue until its enqueue returns: the job lets go only after that.
        std::atomic<bool> handedIn{false};
        JobRef last = MakeStateJob(
            [&, queue](TestJob*)
            {
                for (JobRef& job : jobs)
                    EnqueueOn(job, queue);
                while (!handedIn.load())
                    std::this_thread::yield();
                JobQueue::Free(queue);
            });
        EnqueueOn(last, queue);
        handedIn.store(true);
        ASSERT_TRUE(WaitForJob(PartOf(last)->state.load(), PartOf(last), 20.0, 0)) << "round " << round;
        for (size_t i = 0; i < jobs.size(); ++i)
            ASSERT_TRUE(WaitForJob(PartOf(jobs[i])->state.load(), PartOf(jobs[i]), 20.0, 0))
                << "round " << round << " job " << i;
        ASSERT_EQ(runs.load(), 20) << "round " << round;
    }
    EXPECT_FALSE(deadline.Passed());
}

class ExecutionJobsStress : public ExecutionJobsLayerTest
{
};

TEST_F(ExecutionJobsStress, RepeatedRunsWithCancels)
{
    constexpr int ROUNDS = 800 / (STRESS_SCALE * STRESS_SCALE * 4);
    constexpr int JOBS = 8;
    StressDeadline deadline;
    std::atomic<int> lastSeen{-1};
    std::atomic<bool> ordered{true};
    std::vector<JobRef> jobs;
    for (int i = 0; i < JOBS; ++i)
    {
        // Registered in reverse: the ids order them.
        int index = JOBS - 1 - i;
        jobs.push_back(TestJob::Make(nullptr,
                                     [&, index](TestJob*)
                                     {
                                         if (lastSeen.exchange(index) != index - 1)
                                             ordered.store(false);
                                     }));
        static const char* IDS[JOBS] = {"net.zelvo.execution.0", "net.zelvo.execution.1", "net.zelvo.execution.2",
                                        "net.zelvo.execution.3", "net.zelvo.execution.4", "net.zelvo.execution.5",
                                        "net.zelvo.execution.6", "net.zelvo.execution.7"};
        Register(IDS[index], jobs.back());
    }
    int completed = 0;
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        lastSeen.store(-1);
        JobRef none;
        ASSERT_TRUE(RunExecutionJobs(none)) << "round " << round;
        if (round % 4 == 3)
        {
            // A cancel from another thread while the jobs run: whatever ran, ran in order, and the marker ends.
            std::thread canceller([] { CancelExecutionJobs(); });
            WaitForExecutionJobs(false);
            canceller.join();
            PrivateResetExecutionJobs();
            continue;
        }
        // Polling waits take the run loop's 0.2 s steps: a few rounds only.
        WaitForExecutionJobs(round % 16 == 0);
        ASSERT_EQ(lastSeen.load(), JOBS - 1) << "round " << round;
        ++completed;
    }
    EXPECT_TRUE(ordered.load());
    EXPECT_GT(completed, 0);
    EXPECT_FALSE(deadline.Passed());
}

} // namespace
