// Stress of the job operations: enqueued exactly once from many threads with cancels mixed in, a cancel and a
// wait racing a queued job's run, observers added while their job finishes, and jobs parked by nested waits of
// their own key. Each is bounded by a count and a 60 s deadline that fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "../threads/threadtest_support.h"
#include "zelvo/corejob.h"
#include "zelvo/refcount.h"

using namespace zelvo;
using zelvotest::StressDeadline;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

#if defined(__SANITIZE_THREAD__)
// Divides every round count, so a larger value means a shorter run: at 20, the 100000 cancel
// rounds become 5000.
constexpr int SCALE = 20;
#else
constexpr int SCALE = zelvotest::STRESS_SCALE;
#endif

// A lean job that adds one to its counter.
struct CounterJob
{
    // Make hands out the address of the part inside this head, while the reference count and the
    // interface functions work on the block, hence the GetBlock calls in the tests.
    JobBlockHead head;
    // Borrowed from the test, which must keep the counter alive until the job can no longer run.
    std::atomic<int>* counter;

    // Does no clean-up of its own, since the counter is not owned, and gives back the block it
    // received.
    static void* Destruct(void* block) { return block; }
    static ErrorObject* Invoke(void* block, void*)
    {
        // Relaxed order is enough because the counter guards no other data; the atomic add alone
        // makes a second run show up as 2.
        static_cast<CounterJob*>(block)->counter->fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    static const void* GetInfo(const void*, Int kind, Int)
    {
        return kind == JOB_INFO_NAME ? static_cast<const void*>("CounterJob") : nullptr;
    }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};

    // Builds the block by hand: allocate, set the jump table and counter, then set the count to
    // one. That one reference belongs to the caller, who gives it up with
    // JobRef::Adopt(...).Reset().
    static JobInterfacePart* Make(std::atomic<int>* counter)
    {
        auto* job = new (HookAlloc(Int(sizeof(CounterJob)), true, nullptr)) CounterJob();
        job->head.part.jumpTable = &INTERFACE;
        job->counter = counter;
        SetReferenceCountWord(job, REFERENCE_ONE);
        return &job->head.part;
    }
};

// This fixture and the three below add nothing to their shared base; they only give each stress
// its own suite name.
class JobStress : public zelvotest::ThreadLayerTest
{
};
class CancelWaitStress : public zelvotest::ThreadLayerTest
{
};
class ObserverStress : public zelvotest::ThreadLayerTest
{
};
class ParkStress : public zelvotest::ThreadLayerTest
{
};

// One enqueuer's share: batches of counter jobs, a tenth cancelled at random, all waited for.
void EnqueueShare(int count, unsigned seed, std::atomic<int>* failures, const StressDeadline& deadline)
{
    // Bounds how many counter jobs one share has in flight. The vectors are sized once and reused
    // by every batch, so the counter addresses held by the jobs stay valid.
    constexpr int BATCH = 2000;
    std::mt19937 random(seed);
    std::vector<std::atomic<int>> counters(BATCH);
    std::vector<JobInterfacePart*> jobs(BATCH);
    std::vector<Int32> firstCount(BATCH);
    std::vector<char> cancelled(BATCH);
    CoreThread* self = GetCurrentCoreThread();
    // The deadline is checked between batches; a batch once begun goes through all three passes,
    // so its references are still given back. A count of 5555 makes batches of 2000, 2000 and
    // 1555.
    for (int done = 0; done < count && !deadline.Passed(); done += BATCH)
    {
        int n = std::min(BATCH, count - done);
        for (int i = 0; i < n; ++i)
        {
            counters[i].store(0);
            jobs[i] = CounterJob::Make(&counters[i]);
            CoreJobState* state = EnsureJobState(jobs[i]);
            // Taken before the enqueue, so the later check measures how many times this one
            // enqueue finished the job, whatever the count started at.
            firstCount[i] = state->finished.count.load();
            cancelled[i] = random() % 10 == 0;
            EnqueueJobOnCoreQueue(jobs[i], GetDefaultCoreQueue(), self);
            // The job is already queued here, so the cancel may land before, during or after its
            // run.
            if (cancelled[i])
                CancelCoreJob(state, false);
        }
        for (int i = 0; i < n; ++i)
        {
            CoreJobState* state = jobs[i]->state.load();
            if (!WaitForJob(state, jobs[i], 20.0, 0))
                failures->fetch_add(1);
        }
        for (int i = 0; i < n; ++i)
        {
            CoreJobState* state = jobs[i]->state.load();
            // The queue lets go of a job finished while it was queued a little later.
            while (ReferenceCountWord(jobs[i]->GetBlock()) != REFERENCE_ONE && !deadline.Passed())
                std::this_thread::yield();
            // A cancelled job must finish exactly once too, even if it never ran.
            if (state->finished.count.load() - firstCount[i] != 1)
                failures->fetch_add(1);
            // Without a cancel the job must have run; with one, 0 and 1 are both right, and the
            // next check rejects more than one run.
            if (!cancelled[i] && counters[i].load() != 1)
                failures->fetch_add(1);
            if (counters[i].load() > 1)
                failures->fetch_add(1);
            // Takes over the reference from Make and drops it, after the last read of the state.
            JobRef::Adopt(jobs[i]->GetBlock()).Reset();
        }
    }
}

TEST_F(JobStress, ExactlyOnceFromAllWorkers)
{
    ASSERT_TRUE(InitCoreThreads(8, true));
    StressDeadline deadline;
    constexpr int TOTAL = 1000000 / SCALE;
    // Nine equal shares: eight enqueuer jobs and one plain thread. With SCALE at 20, TOTAL is
    // 50000 and SHARE is 5555; the division drops the remaining 5.
    constexpr int SHARE = TOTAL / 9;
    std::atomic<int> failures{0};
    std::vector<JobRef> enqueuers;
    static const int ENQUEUER_KEY = 0;
    for (int w = 0; w < 8; ++w)
    {
        // All enqueuers have the same key, so one that waits inside its share does not start
        // another enqueuer nested on the same thread. The lambda takes w by value because the loop
        // changes it, and gives each share its own seed.
        enqueuers.push_back(TestJob::MakeKeyed(&ENQUEUER_KEY, [&, w](TestJob*)
                                               { EnqueueShare(SHARE, unsigned(w + 1), &failures, deadline); }));
        EnqueueJobOnCoreQueue(TestJob::Of(enqueuers.back())->Part(), GetDefaultCoreQueue(), GetCurrentCoreThread());
    }
    // Enqueues and waits from a thread that InitCoreThreads did not start, alongside the workers.
    std::thread alien([&] { EnqueueShare(SHARE, 99, &failures, deadline); });
    alien.join();
    for (JobRef& job : enqueuers)
    {
        JobInterfacePart* part = TestJob::Of(job)->Part();
        ASSERT_TRUE(WaitForJob(EnsureJobState(part), part, 60.0, 0));
    }
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CancelWaitStress, FinishExactlyOnce)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    StressDeadline deadline;
    constexpr int ROUNDS = 100000 / SCALE;
    std::atomic<int> ran{0};
    // A plain int is enough, as only the test's own thread counts failures here.
    int failures = 0;
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        JobInterfacePart* job = CounterJob::Make(&ran);
        CoreJobState* state = EnsureJobState(job);
        Int32 first = state->finished.count.load();
        // The counter is shared by all rounds, but a round starts after the previous job was
        // waited for, so the difference belongs to this job alone.
        int ranBefore = ran.load();
        EnqueueJobOnCoreQueue(job, GetDefaultCoreQueue(), GetCurrentCoreThread());
        // Follows the enqueue at once, so that cancel, run and wait compete for the same job.
        CancelCoreJob(state, false);
        if (!WaitForJob(state, job, 20.0, 0))
            ++failures;
        while (ReferenceCountWord(job->GetBlock()) != REFERENCE_ONE && !deadline.Passed())
            std::this_thread::yield();
        // If first was 0, the count must now be 1. The job may have run once or not at all, but
        // must not still be marked as running.
        if (state->finished.count.load() - first != 1 || ran.load() - ranBefore > 1 || IsJobRunning(state))
            ++failures;
        JobRef::Adopt(job->GetBlock()).Reset();
    }
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(failures, 0);
}

TEST_F(ObserverStress, AddWhileFinishing)
{
    ASSERT_TRUE(InitCoreThreads(4, true));
    StressDeadline deadline;
    constexpr int ROUNDS = 20000 / SCALE;
    constexpr int OBSERVERS = 8;
    int failures = 0;
    std::atomic<int> ran{0};
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        // These live for one round on the stack and the observers write to them, so the round has
        // to see every observer run before it ends.
        std::atomic<int> counters[OBSERVERS];
        JobInterfacePart* observers[OBSERVERS];
        for (int i = 0; i < OBSERVERS; ++i)
        {
            counters[i].store(0);
            observers[i] = CounterJob::Make(&counters[i]);
        }
        JobInterfacePart* job = CounterJob::Make(&ran);
        CoreJobState* state = EnsureJobState(job);
        // Queued before the observers are added, so an add can come before, during or after the
        // finish. In each case the observer must be accepted and run once.
        EnqueueJobOnCoreQueue(job, GetDefaultCoreQueue(), GetCurrentCoreThread());
        for (int i = 0; i < OBSERVERS; ++i)
        {
            if (!AddFinishedObserver(state, job, observers[i], nullptr))
                ++failures;
        }
        if (!WaitForJob(state, job, 20.0, 0))
            ++failures;
        for (int i = 0; i < OBSERVERS; ++i)
        {
            // The wait above covers the job, not its observers, so their runs are awaited through
            // the counters.
            while (counters[i].load() == 0 && !deadline.Passed())
                std::this_thread::yield();
        }
        while (ReferenceCountWord(job->GetBlock()) != REFERENCE_ONE && !deadline.Passed())
            std::this_thread::yield();
        for (int i = 0; i < OBSERVERS; ++i)
        {
            if (counters[i].load() != 1)
                ++failures;
            JobRef::Adopt(observers[i]->GetBlock()).Reset();
        }
        JobRef::Adopt(job->GetBlock()).Reset();
    }
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(failures, 0);
}

TEST_F(ParkStress, SameKeyNestedWaits)
{
    ASSERT_TRUE(InitCoreThreads(4, true));
    StressDeadline deadline;
    constexpr int ROUNDS = 2000 / SCALE;
    constexpr int CHILDREN = 16;
    // Keys are told apart by address, not value: both hold 0, yet they are distinct objects. Being
    // static, they outlive every job that points to them.
    static const int WAITING_KEY = 0;
    static const int OTHER_KEY = 0;
    int failures = 0;
    for (int round = 0; round < ROUNDS && !deadline.Passed(); ++round)
    {
        std::atomic<int> counters[2][CHILDREN * 2];
        for (auto& row : counters)
            for (auto& counter : row)
                counter.store(0);
        std::vector<JobRef> parents;
        std::vector<JobRef> children[2];
        for (int p = 0; p < 2; ++p)
        {
            // Even indexes get OTHER_KEY and odd ones WAITING_KEY, 16 of each.
            for (int c = 0; c < CHILDREN * 2; ++c)
            {
                // Half of a parent's children share its key: a thread where it waits parks them.
                children[p].push_back(TestJob::MakeKeyed(c % 2 ? &WAITING_KEY : &OTHER_KEY,
                                                         [&counters, p, c](TestJob*) { counters[p][c].fetch_add(1); }));
            }
            // Both parents use the key of the odd children. The lambda reads children[p] by
            // reference, which is sound because that vector is complete before the parent is
            // queued, and the loop then fills only the other parent's vector.
            parents.push_back(TestJob::MakeKeyed(&WAITING_KEY,
                                                 [&children, p](TestJob*)
                                                 {
                                                     CoreThread* self = GetCurrentCoreThread();
                                                     for (JobRef& child : children[p])
                                                         EnqueueJobOnCoreQueue(TestJob::Of(child)->Part(),
                                                                               GetDefaultCoreQueue(), self);
                                                     // Waits only for the children of the other key; its own key's may
                                                     // be parked right here.
                                                     for (int c = 0; c < CHILDREN * 2; c += 2)
                                                     {
                                                         // The result is dropped here because the test's
                                                         // thread waits for every child again below and
                                                         // counts failures there.
                                                         JobInterfacePart* part = TestJob::Of(children[p][c])->Part();
                                                         (void)WaitForJob(EnsureJobState(part), part, 20.0, 0);
                                                     }
                                                 }));
            EnqueueJobOnCoreQueue(TestJob::Of(parents.back())->Part(), GetDefaultCoreQueue(), GetCurrentCoreThread());
        }
        // Parents come first because they enqueue the children: once a parent has finished, all 32
        // of its children have been queued and can be waited for.
        for (JobRef& parent : parents)
        {
            JobInterfacePart* part = TestJob::Of(parent)->Part();
            if (!WaitForJob(EnsureJobState(part), part, 20.0, 0))
                ++failures;
        }
        for (int p = 0; p < 2; ++p)
        {
            // Covers the odd children too, which no parent waited for, and so also those that were
            // parked. It also keeps the round's counters alive until the children are done with
            // them.
            for (JobRef& child : children[p])
            {
                JobInterfacePart* part = TestJob::Of(child)->Part();
                if (!WaitForJob(EnsureJobState(part), part, 20.0, 0))
                    ++failures;
            }
            for (auto& counter : counters[p])
                if (counter.load() != 1)
                    ++failures;
        }
    }
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(failures, 0);
}

} // namespace
