// Handing jobs to the workers of a core queue, with the workers held asleep so that their inboxes can be read:
// the least-loaded choice, even and cyclic batches, the borrowed last worker, the own-deque path of a nested
// worker, the few-jobs-in-flight rule, and stealing (a victim of load 1 is never robbed; on a careful queue a
// job with thread affinity stays and its victim is woken).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "jobtest_support.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

// The tests share one pattern: hold the workers, enqueue, read the inboxes, then let Finish run
// everything. The numbers are exact because no held worker can take a job between the enqueue and
// the read.
class DistributionTest : public JobLayerTest
{
protected:
    // The counter is optional, and the jobs keep its bare address, so it has to outlive their last
    // run.
    std::vector<JobRef> MakeJobs(Int count, std::atomic<int>* ran = nullptr)
    {
        std::vector<JobRef> jobs;
        for (Int i = 0; i < count; ++i)
            jobs.push_back(MakeStateJob(
                [ran](TestJob*)
                {
                    if (ran)
                        ran->fetch_add(1);
                }));
        return jobs;
    }
    // The parts are bare pointers into the jobs; the vector of JobRefs must stay alive as long as
    // they are used.
    static std::vector<JobInterfacePart*> Parts(const std::vector<JobRef>& jobs)
    {
        std::vector<JobInterfacePart*> parts;
        for (const JobRef& job : jobs)
            parts.push_back(PartOf(job));
        return parts;
    }
    // Compares as many workers as there are expected values, so a shorter list would leave the
    // rest unread.
    void ExpectInboxes(const std::vector<Int64>& expected, const char* what)
    {
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(InboxOf(Int32(i)), expected[i]) << what << ", worker " << i;
    }
    // Lets the held workers run what they got and waits for all of jobs.
    void Finish(const std::vector<JobRef>& jobs)
    {
        // Release comes first: held workers would never finish the jobs, and each wait below would
        // run into its limit.
        Release();
        for (size_t i = 0; i < jobs.size(); ++i)
            EXPECT_TRUE(WaitFor([&] { return IsFinished(jobs[i]); })) << "job " << i;
    }
};

TEST_F(DistributionTest, LeastLoadedChoiceAndEvenAndCyclicBatches)
{
    StartLayer(4);
    Hold();
    std::atomic<int> ran{0};
    std::vector<JobRef> all;
    // All loads 0: worker 0; worker 0 loaded: the first idle one.
    std::vector<JobRef> single = MakeJobs(2, &ran);
    // The -1 names no worker and leaves the choice to the queue.
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(single[0]), -1);
    ExpectInboxes({1, 0, 0, 0}, "first single job");
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(single[1]), -1);
    ExpectInboxes({1, 1, 0, 0}, "second single job");
    all.insert(all.end(), single.begin(), single.end());
    Finish(all);
    // The two workers that ran something must be asleep again before the next Hold, or one still
    // awake could empty its inbox before it is read.
    ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(_queue->threads[0]) && IsIdleAsleep(_queue->threads[1]); }));

    Hold();
    std::vector<JobRef> batch = MakeJobs(10, &ran);
    std::vector<JobInterfacePart*> parts = Parts(batch);
    // 10 jobs for 4 workers are 2 each with 2 left over, and the first two workers take one more.
    // The runs are jobs 0 to 2, 3 to 5, 6 and 7, 8 and 9.
    CoreJobQueue::EnqueueBatch(_queue, nullptr, nullptr, parts.data(), Int(parts.size()), 0);
    ExpectInboxes({3, 3, 2, 2}, "batch of 10");
    // Consecutive runs: worker 1 holds jobs 3, 4 and 5.
    JobInterfacePart* first = nullptr;
    ASSERT_TRUE(_queue->threads[1]->context.inbox.Pop(&first));
    EXPECT_EQ(first, parts[3]);
    // The job was taken out just to look at it. It must go back, or nobody would run it and Finish
    // would wait in vain.
    ASSERT_TRUE(_queue->threads[1]->context.inbox.Push(first));
    Finish(batch);
    for (Int32 i = 0; i < 4; ++i)
        ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(_queue->threads[i]); })) << "worker " << i;

    Hold();
    std::vector<JobRef> cyclic = MakeJobs(6, &ran);
    parts = Parts(cyclic);
    // Here neighbours go to different workers: worker 0 gets jobs 0 and 4, worker 1 gets 1 and 5,
    // and workers 2 and 3 get one each.
    CoreJobQueue::EnqueueCyclic(_queue, nullptr, nullptr, parts.data(), Int(parts.size()));
    ExpectInboxes({2, 2, 1, 1}, "cyclic batch of 6");
    JobInterfacePart* cyclicFirst = nullptr;
    ASSERT_TRUE(_queue->threads[1]->context.inbox.Pop(&cyclicFirst));
    EXPECT_EQ(cyclicFirst, parts[1]) << "job k goes to worker k mod 4";
    ASSERT_TRUE(_queue->threads[1]->context.inbox.Push(cyclicFirst));
    Finish(cyclic);
    // 2 single jobs, 10 of the batch and 6 of the cyclic one: none was lost or run twice by the
    // handing out and the putting back.
    EXPECT_EQ(ran.load(), 18);
}

// With the last worker marked optional, a caller that is no worker can stand in for it: that
// worker's share of the batch runs on the calling thread, inside EnqueueBatch.
TEST_F(DistributionTest, NonWorkerBorrowsTheSleepingLastWorker)
{
    StartLayer(4);
    Hold();
    // The flag is a plain byte that workers may read at the same time, hence the atomic access.
    std::atomic_ref<UChar>(_queue->lastThreadOptional).store(1);
    // Each job writes its own slot, so the slots need no lock, and a slot is read after its job
    // has finished.
    std::vector<pid_t> ranOn(4, 0);
    std::vector<JobRef> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(MakeStateJob([&ranOn, i](TestJob*) { ranOn[size_t(i)] = gettid(); }));
    std::vector<JobInterfacePart*> parts = Parts(jobs);
    CoreJobQueue::EnqueueBatch(_queue, GetCurrentCoreThread(), nullptr, parts.data(), 4, 1);
    // Three distributed, the fourth already run here.
    ExpectInboxes({1, 1, 1, 0}, "borrowed batch of 4");
    // Checked without waiting, since the job has to be done by the time the call returns.
    EXPECT_EQ(ranOn[3], gettid());
    EXPECT_TRUE(IsFinished(jobs[3]));
    EXPECT_EQ(_queue->borrowState.load(), 0) << "the borrow ends with the batch";
    EXPECT_EQ(_queue->lastThread->parkedState.load(), 0);
    Finish(jobs);
    // The other three ran on workers, so their thread ids differ from the caller's.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(ranOn[size_t(i)], gettid()) << "job " << i;
    std::atomic_ref<UChar>(_queue->lastThreadOptional).store(0);
}

// With 8 workers, index 5 is overruled and the job goes to worker 0. With 3 workers the rule does
// not apply, and index 2 goes to worker 2.
TEST_F(DistributionTest, FewJobsInFlightGoToWorkerZeroOnlyWithFourOrMoreWorkers)
{
    struct Row
    {
        Int workers;
        Int64 index;
        Int32 expected;
    };
    for (Row row : {Row{8, 5, 0}, Row{3, 2, 2}})
    {
        StartLayer(row.workers);
        Hold();
        {
            // The jobs go before the layer does (their states live in its pool).
            std::vector<JobRef> jobs = MakeJobs(2);
            // One job in flight first (to the last worker, so that it does not decide the row).
            CoreJobQueue::Enqueue(_queue, nullptr, PartOf(jobs[0]), row.workers - 1);
            CoreJobQueue::EnqueueToThread(_queue, nullptr, PartOf(jobs[1]), row.index);
            // The first job sits in the last worker's inbox. In the row with 3 workers that is
            // also the expected one, so it holds 2 jobs; with 8 workers, worker 0 holds just the
            // one.
            EXPECT_EQ(InboxOf(row.expected), row.expected == row.workers - 1 ? 2 : 1) << row.workers << " workers";
            Finish(jobs);
        }
        // Each row needs a layer of its own size, so this one ends before the next starts: the
        // threads stop first and are freed afterwards.
        StopCoreThreads();
        FreeCoreThreads();
    }
    // The loop has already taken the last layer down, so the fixture must not keep a pointer to
    // its queue.
    _queue = nullptr;
}

// The outer job runs the middle one and that runs the inner one, all on the same worker. At this
// depth EnqueueBatch keeps the jobs with the caller instead of using an inbox.
TEST_F(DistributionTest, NestedWorkerKeepsABatchOnItsOwnDeque)
{
    // One worker: no thief takes from the deque before it is read.
    StartLayer(1);
    std::atomic<int> ran{0};
    std::atomic<Int64> deferred{-1};
    std::vector<JobRef> batch = MakeJobs(3, &ran);
    std::vector<JobInterfacePart*> parts = Parts(batch);
    JobRef inner = MakeStateJob(
        [&](TestJob*)
        {
            CoreThread* self = GetCurrentCoreThread();
            CoreJobQueue::EnqueueBatch(_queue, self, nullptr, parts.data(), 3, 0);
            // Bottom minus top is the number of jobs on the deque. It is read inside the job,
            // while the only worker is busy here and cannot have started one of them.
            deferred.store(self->context.deque.bottom.load() - self->context.deque.top.load());
        });
    JobRef middle = MakeStateJob(
        [&](TestJob*)
        {
            // The nested run gets a reference of its own, beside the one the test's JobRef keeps.
            zelvo::AddReference(inner.Get());
            RunNestedJob(GetCurrentCoreThread(), PartOf(inner), GetCurrentCoreThread()->workerIndex);
        });
    JobRef outer = MakeStateJob(
        [&](TestJob*)
        {
            zelvo::AddReference(middle.Get());
            RunNestedJob(GetCurrentCoreThread(), PartOf(middle), GetCurrentCoreThread()->workerIndex);
        });
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(outer), -1);
    ASSERT_TRUE(WaitFor([&] { return IsFinished(outer); }));
    EXPECT_EQ(deferred.load(), 3) << "depth 2: the batch waits on the caller's deque";
    // The batch can start once the three nested jobs have returned and the worker looks for work
    // again.
    for (size_t i = 0; i < batch.size(); ++i)
        EXPECT_TRUE(WaitFor([&] { return IsFinished(batch[i]); })) << "job " << i;
    EXPECT_EQ(ran.load(), 3);
}

// Steal is called directly from the test, with held workers as victim and thief, so each result
// depends on the inbox contents alone.
TEST_F(DistributionTest, StealingSparesLoadOneAndAffinityJobs)
{
    StartLayer(4);
    Hold();
    CoreThread* victim = _queue->threads[2];
    CoreThread* thief = _queue->threads[1];
    std::vector<JobRef> jobs = MakeJobs(2);
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(jobs[0]), 2);
    EXPECT_EQ(CoreJobQueue::Steal(victim, thief, false), nullptr) << "a victim of load 1 keeps its job";
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(jobs[1]), 2);
    EXPECT_EQ(CoreJobQueue::Steal(victim, thief, false), PartOf(jobs[0])) << "load 2: the oldest job goes";
    // Nobody runs what the direct call has stolen, so the job goes back for Finish to find.
    ASSERT_TRUE(victim->context.inbox.Push(PartOf(jobs[0])));

    // Careful: the affinity job stays first in the inbox and the victim is woken.
    JobRef bound = MakeStateJob();
    // Set before the job is enqueued, so the flag is in place when a thief looks at it. The state
    // exists already, because MakeStateJob makes it.
    PartOf(bound)->state.load()->jobFlags |= THREAD_AFFINITY;
    JobRef plain = MakeStateJob();
    CoreThread* careful = _queue->threads[3];
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(bound), 3);
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(plain), 3);
    // Remembered before the steal, because earlier enqueues may have raised it too.
    Int32 wakes = careful->wakeCounter.count.load();
    // The load is 2, so the load rule would allow a theft. The affinity job at the head stops it,
    // and the plain job behind it is not taken in its place.
    EXPECT_EQ(CoreJobQueue::Steal(careful, thief, true), nullptr);
    EXPECT_EQ(InboxOf(3), 2);
    EXPECT_GT(careful->wakeCounter.count.load(), wakes) << "the victim is woken";
    JobInterfacePart* head = nullptr;
    ASSERT_TRUE(careful->context.inbox.Pop(&head));
    EXPECT_EQ(head, PartOf(bound));
    ASSERT_TRUE(careful->context.inbox.Push(head));
    jobs.push_back(bound);
    jobs.push_back(plain);
    Finish(jobs);
}

// A queue that was set up but never got threads has nobody to hand a job to, so Enqueue runs it
// before returning. That is why the results are read without waiting.
TEST_F(DistributionTest, QueueWithoutWorkersRunsOnTheCallerAndDoubleEnqueueIsRefused)
{
    StartLayer(1);
    CoreJobQueue empty;
    CoreJobQueue::Init(&empty, "Empty", false);
    pid_t ranOn = 0;
    JobRef job = MakeStateJob([&](TestJob*) { ranOn = gettid(); });
    OutputCapture capture;
    CoreJobQueue::Enqueue(&empty, nullptr, PartOf(job), -1);
    EXPECT_EQ(ranOn, gettid());
    EXPECT_TRUE(IsFinished(job));
    // The job has already been through a queue: the second call reports it and leaves the job
    // alone, so its invoke count stays at 1.
    CoreJobQueue::Enqueue(&empty, nullptr, PartOf(job), -1);
    EXPECT_EQ(OutputCapture::LinesWith("CRITICAL: Stop: Enqueue: A job can only be enqueued once.").size(), 1u);
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
    // A cancelled job's second enqueue is quiet.
    JobRef cancelled = MakeStateJob();
    CoreJobQueue::Enqueue(&empty, nullptr, PartOf(cancelled), -1);
    // Stored by hand after the job has run. The repeated enqueue would be reported for any other
    // job; with this run state it is dropped silently, and the one line from above stays the only
    // one.
    PartOf(cancelled)->state.load()->runState.store(JOB_CANCELLED_BEFORE_RUN);
    CoreJobQueue::Enqueue(&empty, nullptr, PartOf(cancelled), -1);
    EXPECT_EQ(OutputCapture::LinesWith("can only be enqueued once").size(), 1u);
}

// Two workers that cannot take a job: one whose thread never starts, and one that has been
// retired. In both cases the job must be finished when Enqueue returns, not left in an inbox.
TEST_F(DistributionTest, HandOverGivesUpInBoundedTimeAndLosesNoJob)
{
    StartLayer(1);
    // Shortens the time for which a hand-over is retried, so that both cases end quickly; the last
    // line sets 1.0 again for later tests.
    PrivateSetHandOverRetryTime(0.05);
    // A worker whose thread cannot be started: the caller runs what its inbox holds.
    CoreJobQueue unstartable;
    CoreJobQueue::Init(&unstartable, "Unstartable", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&unstartable, THREADPRIORITY_NORMAL, 1, nullptr));
    // Switched on after CreateThreads, which sets up the worker without starting its thread. The
    // start is tried, and fails, when the job is handed over.
    PrivateSetThreadCreateFails(true);
    pid_t ranOn = 0;
    JobRef job = MakeStateJob([&](TestJob*) { ranOn = gettid(); });
    CoreJobQueue::Enqueue(&unstartable, nullptr, PartOf(job), -1);
    PrivateSetThreadCreateFails(false);
    EXPECT_TRUE(IsFinished(job));
    EXPECT_EQ(ranOn, gettid());
    // The caller has emptied the inbox as well, so no second run of the job can follow.
    EXPECT_EQ(unstartable.threads[0]->context.PendingJobs(), 0);
    // The queue is a local, so its worker must be shut down before it goes out of scope.
    CoreJobQueue::Shutdown(&unstartable);

    // A worker retired with stop: the job ends (unrun) instead of waiting in an inbox nobody reads.
    CoreJobQueue retired;
    CoreJobQueue::Init(&retired, "Retired", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&retired, THREADPRIORITY_NORMAL, 1, nullptr));
    CoreThread* worker = retired.threads[0];
    ASSERT_TRUE(CoreThreadStart(worker));
    // The worker has to be up and asleep first, so that retiring meets a settled thread and not
    // one still starting.
    ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(worker); }));
    ASSERT_TRUE(RetireCoreThread(worker, true, false));
    // Waits until the thread has let go of its handle; before that it might still read the inbox
    // and take the job.
    ASSERT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); }));
    JobRef late = MakeStateJob();
    CoreJobQueue::Enqueue(&retired, nullptr, PartOf(late), -1);
    EXPECT_TRUE(IsFinished(late));
    EXPECT_EQ(worker->context.PendingJobs(), 0);
    CoreJobQueue::Shutdown(&retired);
    PrivateSetHandOverRetryTime(1.0);
}

} // namespace
