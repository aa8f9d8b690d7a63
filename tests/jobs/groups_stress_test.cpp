// Races of job groups, each bounded by a count and a 60 s guard: groups built, run and waited for from several
// threads at once (some cancelled before their enqueue), jobs of running groups adding jobs and child groups,
// cancellation while a group runs, the last release of a group while its finished step runs elsewhere, and
// several helping waiters on one group.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <random>
#include <thread>
#include <vector>

#include "groups_support.h"
#include "stress_support.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

class GroupStress : public GroupLayerTest
{
};

// Every round count is divided by this: a STRESS_SCALE of 1 gives 4 and 2000 rounds per thread in
// the first test, 2 gives 16 and 500. The division is integral, so a scale above 1000 would leave
// NestedForkJoin with no rounds at all.
constexpr int SCALE = STRESS_SCALE * STRESS_SCALE * 4;

TEST_F(GroupStress, ManyGroupsFromSeveralThreads)
{
    StartLayer(8);
    constexpr int ROUNDS = 8000 / SCALE;
    StressDeadline deadline;
    std::atomic<int> wrong{0};
    std::atomic<int> unfinished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                // A fixed seed for each thread (1, 7920, 15839, 23758) gives the four threads
                // different sequences that repeat from run to run.
                std::mt19937 random(unsigned(t) * 7919u + 1u);
                for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
                {
                    // The range is 0 to 64, so empty groups take part as well.
                    Int jobs = Int(random() % 65);
                    bool cancel = random() % 10 == 0;
                    StaticGroup made(jobs, random() % 2 ? 0 : JOBGROUP_DESTRUCT_JOBS_LAST);
                    if (cancel)
                        CoreJobGroup::Cancel(made.group, true);
                    // The enqueue has to stay the left operand: a cancelled group is enqueued and
                    // waited for too, and only the result of its wait is disregarded.
                    if (!EnqueueGroupAndWait(made.group, GetDefaultCoreQueue()) && !cancel)
                        wrong.fetch_add(1);
                    if (!made.group->IsFinished())
                        unfinished.fetch_add(1);
                    // A group cancelled before its enqueue must run none of its jobs; in any other
                    // group each job runs exactly once.
                    for (Int i = 0; i < jobs; ++i)
                        if (made.runs[i].load() != (cancel ? 0 : 1))
                            wrong.fetch_add(1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unfinished.load(), 0);
}

TEST_F(GroupStress, JobsAddJobsAndChildGroups)
{
    StartLayer(8);
    constexpr int ROUNDS = 2000 / SCALE;
    StressDeadline deadline;
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
    {
        // Declared inside the round, like the groups, because the actions hold references to them;
        // the wait for top has to cover all added work before these locals go.
        std::atomic<int> extra{0};
        StaticGroup top(16);
        std::vector<std::unique_ptr<StaticGroup>> children;
        for (int c = 0; c < 4; ++c)
            children.push_back(std::make_unique<StaticGroup>(8));
        // The index is captured by value since the action runs after the loop variable has moved
        // on.
        for (Int i = 0; i < 16; ++i)
            top.Job(i)->action = [&, i]
            {
                for (int k = 0; k < 4; ++k)
                {
                    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { extra.fetch_add(1); });
                    // The handle gives up the job only when the group accepted it; a refused job
                    // stays with the handle, never counts, and shows as a total below 64.
                    if (AddJob(top.group, PartOf(job), k % 2))
                        job.Disconnect();
                }
                // Jobs 0, 4, 8 and 12 add children 0, 1, 2 and 3, so each child joins the group
                // once.
                if (i % 4 == 0)
                {
                    EXPECT_TRUE(AddGroup(top.group, children[size_t(i / 4)]->group));
                }
            };
        ASSERT_TRUE(EnqueueGroupAndWait(top.group, GetDefaultCoreQueue())) << "round " << r;
        // 16 jobs adding 4 each make 64. The children get no wait of their own: the wait for top
        // must have covered them too.
        ASSERT_EQ(extra.load(), 64) << "round " << r;
        for (auto& child : children)
        {
            ASSERT_TRUE(child->group->IsFinished()) << "round " << r;
            for (Int i = 0; i < 8; ++i)
                ASSERT_EQ(child->runs[i].load(), 1) << "round " << r;
        }
    }
    EXPECT_FALSE(deadline.Passed());
}

// Fork and join inside jobs: every job of a group runs a group of its own and waits for it while helping.
TEST_F(GroupStress, NestedForkJoin)
{
    StartLayer(8);
    constexpr int ROUNDS = 1000 / SCALE;
    StressDeadline deadline;
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
    {
        std::atomic<int> inner{0};
        std::atomic<int> failed{0};
        StaticGroup outer(8);
        for (Int i = 0; i < 8; ++i)
            outer.Job(i)->action = [&]
            {
                // The nested group lives on the outer job's stack, so its wait has to end with the
                // group finished before the action returns.
                StaticGroup nested(8);
                for (Int k = 0; k < 8; ++k)
                    nested.Job(k)->action = [&] { inner.fetch_add(1); };
                if (!EnqueueGroupAndWait(nested.group, GetDefaultCoreQueue()) || !nested.group->IsFinished())
                    failed.fetch_add(1);
            };
        ASSERT_TRUE(EnqueueGroupAndWait(outer.group, GetDefaultCoreQueue())) << "round " << r;
        // 8 outer jobs with 8 nested ones each make 64.
        ASSERT_EQ(inner.load(), 64) << "round " << r;
        ASSERT_EQ(failed.load(), 0) << "round " << r;
    }
    EXPECT_FALSE(deadline.Passed());
}

TEST_F(GroupStress, CancelWhileRunning)
{
    StartLayer(8);
    constexpr int ROUNDS = 4000 / SCALE;
    StressDeadline deadline;
    std::mt19937 random(17);
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
    {
        StaticGroup made(256);
        std::atomic<bool> go{false};
        // Between 0 and 199 pauses shift the cancel from round to round, so that it can meet the
        // group at different stages.
        int delay = int(random() % 200);
        std::thread canceller(
            [&]
            {
                while (!go.load())
                    std::this_thread::yield();
                for (int spin = 0; spin < delay; ++spin)
                    PosixCpuPause();
                CoreJobGroup::Cancel(made.group, true);
            });
        // Released only now, so that the time taken to start the thread does not count in the
        // delay. The wait's result is ignored because the cancel may come early or late.
        go.store(true);
        (void)EnqueueGroupAndWait(made.group, GetDefaultCoreQueue());
        // The canceller uses the group by reference and must be done before the group is destroyed
        // at the round's end.
        canceller.join();
        ASSERT_TRUE(made.group->IsFinished()) << "round " << r;
        // Whether a job ran depends on when the cancel came, so 0 and 1 are both right; only a
        // second run is an error.
        for (Int i = 0; i < 256; ++i)
            ASSERT_LE(made.runs[i].load(), 1) << "job " << i << " of round " << r;
    }
    EXPECT_FALSE(deadline.Passed());
}

// The enqueuer lets go of the group at once; the group's end (on a worker) then holds the last reference.
TEST_F(GroupStress, LastReleaseWhileTheFinishedStepRuns)
{
    StartLayer(8);
    constexpr int ROUNDS = 20000 / SCALE;
    StressDeadline deadline;
    // Outside the loop because an observer may run after its round is over.
    std::atomic<int> ended{0};
    int started = 0;
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r, ++started)
    {
        CoreJobGroup* group = CreateGroup(4, sizeof(GroupTestJob), 0);
        ASSERT_NE(group, nullptr);
        auto* buffer = static_cast<GroupTestJob*>(group->StaticJobBuffer());
        for (int i = 0; i < 4; ++i)
            new (buffer + i) GroupTestJob(nullptr);
        ASSERT_TRUE(GroupBatchAdd(group, buffer[0].Part(), buffer, 4, sizeof(GroupTestJob)));
        JobRef observer = TestJob::Make(nullptr, [&](TestJob*) { ended.fetch_add(1); });
        // Added before the enqueue, as the group could otherwise finish before it has its
        // observer.
        ASSERT_TRUE(AddGroupFinishedObserver(group, PartOf(observer), nullptr));
        EnqueueGroup(group, GetDefaultCoreQueue(), nullptr);
        // Nothing here may touch the group after this, since no wait precedes it and the group may
        // already be gone.
        RemoveGroupReference(group);
    }
    // Compared with the rounds really started, so an early stop by the deadline still matches. It
    // also keeps the counter alive until the last observer has run.
    EXPECT_TRUE(WaitFor([&] { return ended.load() == started; }, std::chrono::seconds(60)));
    EXPECT_FALSE(deadline.Passed());
}

TEST_F(GroupStress, HelpingWaitersOnOneGroup)
{
    StartLayer(4);
    constexpr int ROUNDS = 2000 / SCALE;
    StressDeadline deadline;
    // Only the addresses matter: three distinct keys, one for each waiter.
    static int keys[3];
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
    {
        StaticGroup made(2, JOBGROUP_OPEN_FIRST_PARTITION | JOBGROUP_DESTRUCT_JOBS_LAST);
        EnqueueGroup(made.group, GetDefaultCoreQueue(), nullptr);
        std::atomic<int> returned{0};
        std::vector<JobRef> waiters;
        for (Int32 i = 0; i < 3; ++i)
        {
            waiters.push_back(TestJob::MakeKeyed(&keys[i],
                                                 [&](TestJob*)
                                                 {
                                                     if (CoreJobGroup::Wait(made.group, DBL_MAX, GROUP_WAIT_ANY_THREAD))
                                                         returned.fetch_add(1);
                                                 }));
            // The state must exist before the enqueue, because the wait further down loads it
            // straight from the job.
            ASSERT_NE(EnsureJobState(PartOf(waiters.back())), nullptr);
            CoreJobQueue::Enqueue(GetDefaultCoreQueue(), nullptr, PartOf(waiters.back()), i);
        }
        EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0));
        // All waiter jobs must end before the round does, as they use the group and the counter on
        // this stack; the 30 seconds turn a stall into a failure.
        for (JobRef& waiter : waiters)
            ASSERT_TRUE(WaitForJob(PartOf(waiter)->state.load(), PartOf(waiter), 30.0, 0)) << "round " << r;
        ASSERT_EQ(returned.load(), 3) << "round " << r;
    }
    EXPECT_FALSE(deadline.Passed());
}

} // namespace
