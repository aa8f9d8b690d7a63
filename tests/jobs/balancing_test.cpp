// Balancing and the hand-outs on their own, with workers held asleep so that inboxes, wake counters and event
// rings can be read: the chosen-thread, list, own-deque and cyclic hand-outs with their events, a pass that
// steals for another idle worker, parked jobs offered to sleeping workers, whom WakeBalancer and PickWakeTarget
// wake, the balancer role, a last worker shared by two borrowers, a hand-over whose inbox cannot grow, a drain
// whose list cannot grow, and a fork-join deeper than deferral goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include "jobtest_support.h"
#include "zelvo/threadprofileevents.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace zelvotest;
namespace EVENT = zelvo::THREAD_PROFILE_EVENT;

namespace
{

// Events carry jobs and groups as 64-bit integers, so expectations turn their pointers into the
// same form before comparing.
UInt64 Address(const void* pointer)
{
    return UInt64(UIntPtr(pointer));
}

// The matches keep the order in which the events were given, so found[0] is the earliest event of
// that type. Tests drain a ring once and filter that one copy several times.
std::vector<ThreadProfileEvent> EventsOf(const std::vector<ThreadProfileEvent>& events, UInt16 type)
{
    std::vector<ThreadProfileEvent> found;
    for (const ThreadProfileEvent& event : events)
    {
        if (event._type == type)
            found.push_back(event);
    }
    return found;
}

// Fixture for tests that read queue state directly. The usual course is StartLayer or
// StartLogging, then Hold so that pushed jobs stay in their inboxes, then the calls and checks,
// and FinishAll at the end to let the workers run what was handed out. QueueOf puts existing
// records into a second queue, which lets the awake main record stand beside sleeping workers at a
// chosen index.
class BalancingTest : public JobLayerTest
{
protected:
    void TearDown() override
    {
        // A queue made of existing records is taken apart without stopping them (they are another queue's).
        for (CoreJobQueue* queue : _borrowedQueues)
        {
            // ReleaseCoreThreadRef takes the address of the array slot, so the array can be freed
            // only after the loop.
            for (Int32 i = queue->threadCount - 1; i >= 0; --i)
                ReleaseCoreThreadRef(&queue->threads[i]);
            HookFree(queue->threads);
            delete queue;
        }
        _borrowedQueues.clear();
        // This is the value StartLogging found. In a test that called StartLayer directly it is
        // the initial false.
        g_logCoreJobs = _logging;
        JobLayerTest::TearDown();
    }
    // The former flag is saved for TearDown. The new one is set before the layer starts, so that
    // logging is already on when the workers come up.
    void StartLogging(Int workers)
    {
        _logging = g_logCoreJobs;
        g_logCoreJobs = true;
        StartLayer(workers);
    }
    // A queue whose workers are the given records (a worker index there is the array's).
    CoreJobQueue* QueueOf(std::vector<CoreThread*> records)
    {
        // The records keep belonging to their first queue, so the new one is listed for TearDown
        // and must not go through Shutdown. The check is an EXPECT because gtest's ASSERT macros
        // return without a value and do not compile in a function that returns one.
        auto* queue = new CoreJobQueue();
        CoreJobQueue::Init(queue, "Made of records", false);
        EXPECT_TRUE(CoreJobQueue::CreateThreads(queue, THREADPRIORITY_NORMAL, Int(records.size()), records.data()));
        _borrowedQueues.push_back(queue);
        return queue;
    }
    // A job with a state and the reference an inbox holds, pushed into worker's inbox.
    JobRef Pushed(CoreThread* worker, std::function<void(TestJob*)> action = {})
    {
        // The push goes around Enqueue, so the queue's enqueued count does not include the job; a
        // test that depends on jobs in flight has to set that count itself. The reference is added
        // before the push because the job may be taken as soon as it is in the inbox.
        JobRef job = MakeStateJob(std::move(action));
        AddReference(job.Get());
        EXPECT_TRUE(worker->context.inbox.Push(PartOf(job)));
        return job;
    }
    void FinishAll(const std::vector<JobRef>& jobs)
    {
        // The held workers must be let go first, or jobs still in their inboxes would keep the
        // waits from succeeding. Jobs in the main record's inbox have no worker, so a test runs
        // those itself with RunStep before it calls this.
        Release();
        for (size_t i = 0; i < jobs.size(); ++i)
            EXPECT_TRUE(WaitFor([&] { return IsFinished(jobs[i]); })) << "job " << i;
    }
    // The count has no meaning on its own: tests compare a reading from before a call with one
    // from after it, with the worker settled in between where an earlier wake could still be
    // pending.
    static Int32 Wakes(const CoreThread* thread) { return thread->wakeCounter.count.load(); }
    // Held workers that were woken go back to sleep: until then they count as running. A wake not yet taken
    // leaves the counter signalled while the sleeper is still counted as waiting.
    void Settle()
    {
        for (Int32 i = 0; i < _queue->threadCount; ++i)
        {
            CoreThread* worker = _queue->threads[i];
            // Both conditions are needed, since a sleeper with an untaken wake still looks asleep.
            // A failed ASSERT here leaves only Settle, not the calling test. Just the workers of
            // _queue are covered, which includes those lent to a queue made by QueueOf.
            ASSERT_TRUE(WaitFor([&] { return IsCoreThreadAsleep(worker) && !worker->wakeCounter.IsSignalled(); }))
                << "worker " << i;
        }
    }

    Bool _logging = false;
    std::vector<CoreJobQueue*> _borrowedQueues;
};

TEST_F(BalancingTest, ChosenListAndCyclicHandOutsWithTheirEvents)
{
    StartLogging(4);
    CoreThread* main = GetMainCoreThread();
    // Held workers leave their inboxes alone, so the counts and orders below are exact.
    Hold();
    (void)DrainRing(main);
    std::vector<JobRef> jobs;
    // One job in flight, so that the few-jobs rule (fewer than 4 / 4) leaves the chosen index alone.
    jobs.push_back(MakeStateJob());
    CoreJobQueue::Enqueue(_queue, main, PartOf(jobs.back()), 3);
    jobs.push_back(MakeStateJob());
    // With four workers the limit is 4 / 4 = 1. One job is in flight by now, 1 is not fewer than
    // 1, and so index 2 stands.
    CoreJobQueue::EnqueueToThread(_queue, main, PartOf(jobs.back()), 2);
    EXPECT_EQ(InboxOf(2), 1);

    // Only the address of GROUP matters; it identifies the group in the events.
    static const int GROUP = 0;
    std::vector<JobInterfacePart*> list;
    for (int i = 0; i < 3; ++i)
    {
        jobs.push_back(MakeStateJob());
        list.push_back(PartOf(jobs.back()));
    }
    // The count grows by jobs and not by calls: one call with a list of three adds 3.
    Int64 enqueued = _queue->enqueued.load();
    CoreJobQueue::EnqueueListToThread(_queue, main, &GROUP, list.data(), 3, 1);
    EXPECT_EQ(_queue->enqueued.load() - enqueued, 3);
    ASSERT_EQ(InboxOf(1), 3);
    // Each round takes the oldest job and puts it back at the end. From a, b, c the inbox becomes
    // b, c, a, then c, a, b, then a, b, c again, so it is unchanged after three rounds and the
    // workers can still run the jobs.
    for (int i = 0; i < 3; ++i)
    {
        JobInterfacePart* next = nullptr;
        ASSERT_TRUE(_queue->threads[1]->context.inbox.Pop(&next));
        EXPECT_EQ(next, list[size_t(i)]) << "the list keeps its order";
        ASSERT_TRUE(_queue->threads[1]->context.inbox.Push(next));
    }

    std::vector<JobInterfacePart*> cyclic;
    for (int i = 0; i < 5; ++i)
    {
        jobs.push_back(MakeStateJob());
        cyclic.push_back(PartOf(jobs.back()));
    }
    CoreJobQueue::EnqueueCyclic(_queue, main, &GROUP, cyclic.data(), 5);

    std::vector<ThreadProfileEvent> events = DrainRing(main);
    std::vector<ThreadProfileEvent> chosen = EventsOf(events, EVENT::JOB_TO_CHOSEN_THREAD);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0]._parameter16, 2);
    EXPECT_EQ(chosen[0]._job, Address(PartOf(jobs[1])));
    // Enqueue logs this type even when it was given an index, which is why the chosen-thread type
    // above appears once, for EnqueueToThread alone.
    EXPECT_EQ(EventsOf(events, EVENT::JOB_TO_LEAST_LOADED_THREAD).size(), 1u) << "Enqueue's own kind";
    struct Row
    {
        UInt16 type;
        UInt32 count;
    };
    // A whole list or batch gives one event, with the number of jobs in _parameter32 and the
    // group's address in _parameterPtr.
    for (Row row : {Row{EVENT::JOB_LIST_TO_THREAD, 3}, Row{EVENT::BATCH_DISTRIBUTED_CYCLICALLY, 5}})
    {
        std::vector<ThreadProfileEvent> found = EventsOf(events, row.type);
        ASSERT_EQ(found.size(), 1u) << "event " << row.type;
        EXPECT_EQ(found[0]._parameter32, row.count) << "event " << row.type;
        EXPECT_EQ(found[0]._parameterPtr, Address(&GROUP)) << "event " << row.type;
        EXPECT_LE(found[0]._parameter16, 0xFFFF) << "event " << row.type;
    }
    FinishAll(jobs);
}

TEST_F(BalancingTest, ListWithoutWorkersRunsInOrderOnTheCaller)
{
    StartLayer(1);
    // This queue gets no CreateThreads, so index 0 in the call below names no worker and the list
    // falls to the caller.
    CoreJobQueue empty;
    CoreJobQueue::Init(&empty, "Empty", false);
    std::vector<int> order;
    std::vector<JobRef> jobs;
    std::vector<JobInterfacePart*> parts;
    for (int i = 0; i < 4; ++i)
    {
        jobs.push_back(MakeStateJob([&order, i](TestJob*) { order.push_back(i); }));
        parts.push_back(PartOf(jobs.back()));
    }
    // The jobs have run by the time the call returns. That is why order can be a plain vector and
    // is read without waiting.
    CoreJobQueue::EnqueueListToThread(&empty, nullptr, nullptr, parts.data(), 4, 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(BalancingTest, NestedBatchOnTheOwnDequeLogsItsEvent)
{
    StartLogging(1);
    CoreThread* worker = _queue->threads[0];
    std::vector<JobRef> batch;
    std::vector<JobInterfacePart*> parts;
    for (int i = 0; i < 3; ++i)
    {
        batch.push_back(MakeStateJob());
        parts.push_back(PartOf(batch.back()));
    }
    // Depth 2 inside the worker: two nested runs.
    JobRef inner =
        MakeStateJob([&](TestJob*) { CoreJobQueue::EnqueueBatch(_queue, nullptr, nullptr, parts.data(), 3, 0); });
    // The outer job runs middle as a nested run, and middle runs inner the same way, so the batch
    // is handed out two levels down on the worker's own thread. Each nested run gets a reference
    // of its own beside the JobRef kept here. The lambdas capture by reference, so the test has to
    // wait for outer before its locals go away.
    JobRef outer = MakeStateJob(
        [&](TestJob*)
        {
            CoreThread* self = GetCurrentCoreThread();
            AddReference(inner.Get());
            JobRef middle = MakeStateJob(
                [&](TestJob*)
                { RunNestedJob(GetCurrentCoreThread(), PartOf(inner), GetCurrentCoreThread()->workerIndex); });
            AddReference(middle.Get());
            RunNestedJob(self, PartOf(middle), self->workerIndex);
        });
    (void)DrainRing(worker);
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(outer), -1);
    ASSERT_TRUE(WaitFor([&] { return IsFinished(outer); }));
    // The batch may still be on the deque when outer has finished, so its jobs are awaited
    // separately before the ring is read.
    for (const JobRef& job : batch)
        ASSERT_TRUE(WaitFor([&] { return IsFinished(job); }));
    std::vector<ThreadProfileEvent> inline_ = EventsOf(DrainRing(worker), EVENT::BATCH_RUN_INLINE);
    ASSERT_EQ(inline_.size(), 1u);
    EXPECT_EQ(inline_[0]._parameter32, 3u);
}

TEST_F(BalancingTest, PassStealsForAnotherIdleWorkerAndHandsOverAfterwards)
{
    StartLogging(4);
    Hold();
    CoreThread* main = GetMainCoreThread();
    CoreThread* idle = _queue->threads[1];
    CoreThread* loaded = _queue->threads[2];
    // The balancer is the main record (index 0 here); worker 1 idles; worker 2 holds three jobs.
    CoreJobQueue* queue = QueueOf({main, idle, loaded});
    std::vector<JobRef> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(Pushed(loaded));
    Int64 finished = 0;
    for (Int32 i = 0; i < 3; ++i)
        finished += queue->threads[i]->jobsRun.load();
    // Jobs in flight are enqueued minus the sum of jobsRun. The records bring the runs of earlier
    // work with them, so these are added in: with 5 runs so far, enqueued becomes 8 and 3 jobs
    // count as in flight, matching the three pushed by hand.
    queue->enqueued.store(finished + 3);
    (void)DrainRing(main);
    BalanceCursor cursor{queue, 0, false, false};
    // The call takes the role for index 0 and makes one balancing pass. Of the victim's jobs 0, 1
    // and 2, job 0 is returned to the caller, job 1 goes into the idle worker's inbox and job 2
    // stays where it is.
    JobInterfacePart* mine = CoreJobQueue::GetNextJob(queue, &cursor);
    EXPECT_TRUE(cursor.holdsBalancer);
    // The lock holds the index of its holder. GetNextJob returns with the role still taken, as
    // cursor.holdsBalancer says, so the test has to free the lock itself further down.
    EXPECT_EQ(queue->balancerLock.load(), 0);
    EXPECT_EQ(mine, PartOf(jobs[0])) << "the balancer's own job is the victim's oldest";
    EXPECT_EQ(idle->context.inbox.Count(), 1) << "the second job went to the idle worker";
    EXPECT_EQ(loaded->context.inbox.Count(), 1) << "the victim keeps one";
    EXPECT_EQ(main->context.stealSlot.load(), 0u) << "the slot is withdrawn";
    std::vector<ThreadProfileEvent> events = DrainRing(main);
    std::vector<ThreadProfileEvent> handed = EventsOf(events, EVENT::JOB_TO_IDLE_THREAD);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]._parameter16, idle->workerIndex);
    EXPECT_EQ(handed[0]._job, Address(PartOf(jobs[1])));
    // Both jobs that left the victim count as stolen, the one kept by the balancer and the one
    // passed on; only the latter also gives a JOB_TO_IDLE_THREAD event.
    EXPECT_EQ(EventsOf(events, EVENT::JOB_STOLEN).size(), 2u);
    queue->balancerLock.store(CoreJobQueue::BALANCER_FREE);
    // The stolen job was returned without being run, so it goes back to the worker's inbox;
    // otherwise FinishAll would wait for a job that no worker holds.
    ASSERT_TRUE(loaded->context.inbox.Push(mine));
    FinishAll(jobs);
}

TEST_F(BalancingTest, TheRolePassesOnOnlyWhenItsHolderIsBusyOrAsleep)
{
    StartLayer(2);
    Hold();
    CoreThread* main = GetMainCoreThread();
    // The steps with holder 0 further down depend on the main record being awake, which it is
    // because it runs this test.
    ASSERT_FALSE(IsCoreThreadAsleep(main));
    CoreJobQueue* queue = QueueOf({main, _queue->threads[0], _queue->threads[1]});
    // An index of -1 stands for no worker, so it cannot take the role.
    EXPECT_FALSE(CoreJobQueue::TryBecomeBalancer(queue, -1));
    // Holder 1 sleeps: the role passes on.
    queue->balancerIndex.store(1);
    EXPECT_TRUE(CoreJobQueue::TryBecomeBalancer(queue, 2));
    EXPECT_EQ(queue->balancerIndex.load(), 2);
    EXPECT_FALSE(CoreJobQueue::TryBecomeBalancer(queue, 1)) << "the lock is held";
    // Freeing the lock leaves balancerIndex at 2. The index names whoever last took the role,
    // while the lock says whether someone is balancing right now.
    queue->balancerLock.store(CoreJobQueue::BALANCER_FREE);
    // Holder 0 is awake: busy it lets go, idle (waiting for work, load 0) it keeps the role.
    queue->balancerIndex.store(0);
    EXPECT_TRUE(CoreJobQueue::TryBecomeBalancer(queue, 1));
    queue->balancerLock.store(CoreJobQueue::BALANCER_FREE);
    queue->balancerIndex.store(0);
    // The current job is swapped for the waiting dummy to make the awake main record look idle,
    // and put back afterwards because the record is still in use.
    JobInterfacePart* current = main->currentJob.load();
    main->currentJob.store(GetWaitingForWorkDummy());
    EXPECT_FALSE(CoreJobQueue::TryBecomeBalancer(queue, 1));
    main->currentJob.store(current);
    // Closed: nobody balances.
    CoreJobQueue::CloseBalancing(queue);
    EXPECT_EQ(queue->balancerLock.load(), CoreJobQueue::BALANCER_CLOSED);
    EXPECT_EQ(queue->balancerIndex.load(), CoreJobQueue::BALANCER_FREE);
    EXPECT_FALSE(CoreJobQueue::TryBecomeBalancer(queue, 1));
    CoreJobQueue::CloseBalancing(queue);
    EXPECT_EQ(queue->balancerLock.load(), CoreJobQueue::BALANCER_CLOSED);
}

TEST_F(BalancingTest, CloseBalancingWaitsForTheHolderAndThenNobodyBalances)
{
    StartLayer(1);
    CoreJobQueue queue;
    CoreJobQueue::Init(&queue, "Spinning", false);
    queue.idleTime = 0.2;
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&queue, THREADPRIORITY_NORMAL, 4, nullptr));
    for (Int32 i = 0; i < 4; ++i)
        ASSERT_TRUE(CoreThreadStart(queue.threads[i]));
    // All four must be asleep before the lock is written by hand, so that no spinning worker
    // changes it at the same time.
    for (Int32 i = 0; i < 4; ++i)
        ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(queue.threads[i]); })) << "worker " << i;
    // A spinning worker holds the role: closing waits until it lets go.
    queue.balancerLock.store(1);
    // The stored 1 plays the part of worker 1 holding the role; no worker is really balancing.
    std::atomic<bool> closed{false};
    std::thread closer(
        [&]
        {
            CoreJobQueue::CloseBalancing(&queue);
            closed.store(true);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pause gives the closer time to reach its wait. If it starts late, closed is still false,
    // so a slow machine cannot fail this check. It is an EXPECT because an early return would
    // destroy a joinable std::thread, which ends the program.
    EXPECT_FALSE(closed.load());
    queue.balancerLock.store(CoreJobQueue::BALANCER_FREE);
    closer.join();
    EXPECT_EQ(queue.balancerLock.load(), CoreJobQueue::BALANCER_CLOSED);
    EXPECT_EQ(queue.balancerIndex.load(), CoreJobQueue::BALANCER_FREE);

    // With a job in flight the workers spin after their jobs and look for the role, which nobody gets; work
    // still runs.
    std::atomic<bool> go{false};
    // The destructor opens go however the test is left, so the blocker's loop ends even when the
    // store below is not reached.
    struct Release
    {
        std::atomic<bool>& go;
        ~Release() { go.store(true); }
    } release{go};
    JobRef blocker = MakeStateJob(
        [&](TestJob*)
        {
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    CoreJobQueue::Enqueue(&queue, nullptr, PartOf(blocker), 0);
    // The quick jobs bring workers 1 to 3 out of sleep while the blocker keeps one job in flight.
    // More than ten further balance calls show that workers keep asking for the role while the
    // lock stays closed.
    Int64 calls = PrivateGetBalanceCalls();
    std::vector<JobRef> quick;
    for (Int32 i = 1; i < 4; ++i)
    {
        quick.push_back(MakeStateJob());
        CoreJobQueue::Enqueue(&queue, nullptr, PartOf(quick.back()), i);
    }
    EXPECT_TRUE(WaitFor([&] { return PrivateGetBalanceCalls() > calls + 10; }));
    EXPECT_EQ(queue.balancerLock.load(), CoreJobQueue::BALANCER_CLOSED);
    JobRef later = MakeStateJob();
    CoreJobQueue::Enqueue(&queue, nullptr, PartOf(later), 2);
    EXPECT_TRUE(WaitFor([&] { return IsFinished(later); }));
    go.store(true);
    EXPECT_TRUE(WaitFor([&] { return IsFinished(blocker); }));
    for (const JobRef& job : quick)
        EXPECT_TRUE(WaitFor([&] { return IsFinished(job); }));
    // The queue is a local with running threads, so it is shut down before it goes out of scope,
    // and only after the blocker has been let go.
    CoreJobQueue::Shutdown(&queue);
}

TEST_F(BalancingTest, OneWorkerQueueWakesNobody)
{
    StartLayer(1);
    CoreJobQueue queue;
    CoreJobQueue::Init(&queue, "Single", false);
    // The worker is created but not started, so the handle check below also shows that neither
    // call starts a thread.
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&queue, THREADPRIORITY_NORMAL, 1, nullptr));
    CoreThread* only = queue.threads[0];
    Int32 wakes = Wakes(only);
    // The two values cover a queue without a balancer and one whose only worker has the role.
    for (Int64 balancer : {-1, 0})
    {
        queue.balancerIndex.store(balancer);
        CoreJobQueue::WakeBalancer(&queue, balancer, 0);
        PickWakeTarget(&queue);
    }
    EXPECT_EQ(Wakes(only), wakes);
    EXPECT_FALSE(only->hasHandle.load()) << "not even started";
    CoreJobQueue::Shutdown(&queue);
}

TEST_F(BalancingTest, WakeBalancerWakesTheLastSleeperUnlessSomeoneBalances)
{
    StartLayer(4);
    Hold();
    CoreThread* main = GetMainCoreThread();
    std::vector<JobRef> jobs;
    struct Row
    {
        const char* what;
        Int64 balancer;
        Int64 target;
        Bool lastHeld;
        Int32 woken; // -1 none
    };
    // All asleep: the last one; the last held parked: the one before it.
    for (Row row : {Row{"no balancer", -1, 0, false, 3}, Row{"sleeping balancer", 1, 0, false, 3},
                    Row{"last held", -1, 0, true, 2}})
    {
        _queue->lastThread->parkedState.store(row.lastHeld ? 1 : 0);
        // The worker woken by the previous row must be asleep again and its wake taken, or it
        // would count as running and change whom this row wakes.
        Settle();
        std::vector<Int32> before;
        for (Int32 i = 0; i < 4; ++i)
            before.push_back(Wakes(_queue->threads[i]));
        CoreJobQueue::WakeBalancer(_queue, row.balancer, row.target);
        // All four workers are compared, so a row fails on a missing wake as well as on an
        // additional one.
        for (Int32 i = 0; i < 4; ++i)
            EXPECT_EQ(Wakes(_queue->threads[i]) != before[size_t(i)], i == row.woken) << row.what << ", worker " << i;
    }
    _queue->lastThread->parkedState.store(0);

    // An awake balancer of load < 3 that is not the target does it; the last worker awake: nobody is woken.
    CoreThread* sleeper = _queue->threads[0];
    // Positions in this queue differ from those in _queue: main is 0, worker 0 is 1 and worker 1
    // is 2, the last. The arguments to WakeBalancer are positions in this queue.
    CoreJobQueue* queue = QueueOf({main, sleeper, _queue->threads[1]});
    CoreThread* last = queue->threads[2];
    Settle();
    Int32 lastWakes = Wakes(last);
    CoreJobQueue::WakeBalancer(queue, 0, 1);
    EXPECT_EQ(Wakes(last), lastWakes) << "the awake balancer balances";
    CoreJobQueue::WakeBalancer(queue, 0, 0);
    EXPECT_NE(Wakes(last), lastWakes) << "the balancer is the target";
    Settle();
    lastWakes = Wakes(last);
    // The job main is running counts as one and the two pushed here bring its load to 3. That is
    // no longer below 3, so main is passed over as balancer and the last worker is woken.
    jobs.push_back(Pushed(main));
    jobs.push_back(Pushed(main));
    CoreJobQueue::WakeBalancer(queue, 0, 1);
    EXPECT_NE(Wakes(last), lastWakes) << "the balancer is loaded (3)";
    Settle();
    // Main is the last worker here and it is awake, so the call has nobody to wake and the sleeper
    // in front of it is left alone.
    CoreJobQueue* awakeLast = QueueOf({sleeper, main});
    Int32 sleeperWakes = Wakes(sleeper);
    CoreJobQueue::WakeBalancer(awakeLast, -1, 0);
    EXPECT_EQ(Wakes(sleeper), sleeperWakes);
    // The main record's two jobs run here.
    while (RunStep(main, 2))
    {
    }
    FinishAll(jobs);
}

TEST_F(BalancingTest, PickWakeTargetStartsTheCandidateOrItsLighterNeighbour)
{
    StartLayer(4);
    Hold();
    std::vector<JobRef> jobs;
    struct Row
    {
        const char* what;
        Int64 balancer;
        Int32 loadedWorker; // given three jobs, -1 none
        Bool lastHeld;
        Int32 woken;
    };
    // The candidate is the balancer, or without one the last worker that is not held parked. A
    // candidate with three jobs gives way to the one before it: 2 gives way to 1, and 0 wraps
    // round to 3.
    for (Row row :
         {Row{"no balancer: the last", -1, -1, false, 3}, Row{"the balancer", 1, -1, false, 1},
          Row{"last held: the one before", -1, -1, true, 2}, Row{"loaded candidate: its neighbour", 2, 2, false, 1},
          Row{"loaded worker 0: the last", 0, 0, false, 3}})
    {
        _queue->lastThread->parkedState.store(row.lastHeld ? 1 : 0);
        _queue->balancerIndex.store(row.balancer);
        std::vector<JobRef> loaded;
        if (row.loadedWorker >= 0)
        {
            for (int i = 0; i < 3; ++i)
                loaded.push_back(Pushed(_queue->threads[row.loadedWorker]));
        }
        std::vector<Int32> before;
        for (Int32 i = 0; i < 4; ++i)
            before.push_back(Wakes(_queue->threads[i]));
        PickWakeTarget(_queue);
        for (Int32 i = 0; i < 4; ++i)
            EXPECT_EQ(Wakes(_queue->threads[i]) != before[size_t(i)], i == row.woken) << row.what << ", worker " << i;
        // The loaded worker's jobs leave again before the next row.
        JobInterfacePart* job = nullptr;
        // The index is tested first so that -1 is not used on the array. The jobs are finished
        // without being run; left in place they would make the worker look loaded in the rows that
        // follow.
        while (row.loadedWorker >= 0 && _queue->threads[row.loadedWorker]->context.inbox.Pop(&job))
            FinishUnrunJob(job);
    }
    _queue->lastThread->parkedState.store(0);
    _queue->balancerIndex.store(CoreJobQueue::BALANCER_FREE);
}

TEST_F(BalancingTest, ParkedJobsAreOfferedToSleepingWorkersThatMayRunThem)
{
    StartLogging(3);
    Hold();
    CoreThread* main = GetMainCoreThread();
    CoreThread* first = _queue->threads[0];
    CoreThread* second = _queue->threads[1];
    CoreThread* heldParked = _queue->threads[2];
    heldParked->parkedState.store(1);
    // The worker held parked sits at position 2, between the two that may take jobs, so the target
    // indices in the events are 1 and 3.
    CoreJobQueue* queue = QueueOf({main, first, heldParked, second});
    EXPECT_EQ(CoreJobQueue::OfferParkedJobs(queue, 0), 0) << "nothing parked";

    // Three jobs of the key the main record waits for are parked on it; one has thread affinity.
    static const int KEY = 0;
    JobRef waiting = TestJob::MakeKeyed(&KEY);
    JobInterfacePart* current = main->currentJob.load();
    // The wait context is entered on behalf of the current job, so main has to look as if it were
    // running a job of KEY before EnterWaitContext.
    main->currentJob.store(PartOf(waiting));
    SavedWaitContext saved;
    ParkedJobTracker::EnterWaitContext(main, &saved, 1.0, false);
    std::vector<JobRef> parked;
    for (int i = 0; i < 3; ++i)
    {
        parked.push_back(TestJob::MakeKeyed(&KEY));
        JobInterfacePart* part = PartOf(parked.back());
        // The state must exist before the job is parked; further down its jobFlags are changed
        // through it.
        ASSERT_NE(EnsureJobState(part), nullptr);
        AddReference(parked.back().Get());
        ASSERT_TRUE(ParkedJobTracker::ParkCheck(&main->context, part));
    }
    // The last parked is the first taken (a LIFO).
    PartOf(parked[2])->state.load()->jobFlags |= THREAD_AFFINITY;
    ASSERT_EQ(ComputeParkedTotal(&main->context), 3);
    (void)DrainRing(main);
    OutputCapture capture;
    // Three jobs are parked but only two sleepers may take one, so one stays. The job with thread
    // affinity is on top and goes first: it logs the stop message and is still moved, as the first
    // event shows.
    EXPECT_EQ(CoreJobQueue::OfferParkedJobs(queue, 0), 2);
    EXPECT_EQ(first->context.inbox.Count(), 1);
    EXPECT_EQ(second->context.inbox.Count(), 1);
    EXPECT_EQ(heldParked->context.inbox.Count(), 0) << "a worker held parked is skipped";
    EXPECT_EQ(OutputCapture::LinesWith("CRITICAL: Stop: A job with thread affinity must not be suspended.").size(), 1u);
    std::vector<ThreadProfileEvent> events = DrainRing(main);
    std::vector<ThreadProfileEvent> moved = EventsOf(events, EVENT::PARKED_JOB_MOVED);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0]._job, Address(PartOf(parked[2])));
    EXPECT_EQ(moved[0]._parameter16, 0);
    EXPECT_EQ(moved[0]._parameter32, 1u) << "target index";
    EXPECT_EQ(moved[1]._parameter32, 3u) << "target index";
    std::vector<ThreadProfileEvent> total = EventsOf(events, EVENT::PARKED_JOBS_MOVED);
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0]._parameter32, 2u);

    // A worker of the waiting key may not take the job: nothing is offered to it.
    heldParked->parkedState.store(0);
    // The only other worker in this queue is no longer held parked, so the key alone decides
    // whether it is offered the job.
    CoreJobQueue* sameKey = QueueOf({main, heldParked});
    WaitContextRecord open;
    open.key = &KEY;
    // The published tracker of the sleeping worker is read through its steal slot.
    auto* tracker = reinterpret_cast<ParkedJobTracker*>(heldParked->context.stealSlot.load());
    ASSERT_EQ(tracker, &heldParked->context.tracker);
    // With this entry the sleeping worker appears to be waiting for KEY itself. The stack stores a
    // pointer to a local, so the count is set back to 0 before the test goes on and the workers
    // are released.
    tracker->stack.entries[0] = &open;
    tracker->stack.count = 1;
    (void)ComputeParkedTotal(&main->context);
    EXPECT_EQ(CoreJobQueue::OfferParkedJobs(sameKey, 0), 0);
    tracker->stack.count = 0;
    // The wait is closed while the keyed job is still main's current job; the former job is put
    // back only afterwards.
    ParkedJobTracker::CloseWaitContext(main, saved);
    main->currentJob.store(current);
    // The last parked job went to the main record's inbox when the wait closed.
    while (RunStep(main, 2))
    {
    }
    FinishAll(parked);
}

TEST_F(BalancingTest, TwoBorrowersShareTheLastWorkerAndTheLastOneWakesIt)
{
    StartLayer(4);
    // The flag is a plain UChar that other threads read, so it is written through atomic_ref. Set
    // to 1, it lets batch callers borrow the last worker.
    std::atomic_ref<UChar>(_queue->lastThreadOptional).store(1);
    CoreThread* last = _queue->lastThread;
    std::atomic<bool> secondJoined{false};
    std::atomic<bool> secondDone{false};
    std::atomic<bool> checked{false};
    std::atomic<Int32> sharedState{0};
    JobRef waitingOnLast;
    // Hands out three plain jobs and, at the end of the batch, the held one, which runs on the
    // calling thread. The caller therefore keeps the worker borrowed for as long as held runs, and
    // the tests steer the overlap from inside it.
    auto batch = [&](std::function<void(TestJob*)> held)
    {
        std::vector<JobRef> jobs;
        std::vector<JobInterfacePart*> parts;
        for (int i = 0; i < 3; ++i)
        {
            jobs.push_back(MakeStateJob());
            parts.push_back(PartOf(jobs.back()));
        }
        jobs.push_back(MakeStateJob(std::move(held)));
        parts.push_back(PartOf(jobs.back()));
        CoreJobQueue::EnqueueBatch(_queue, nullptr, nullptr, parts.data(), 4, 1);
        return jobs;
    };
    std::vector<JobRef> firstJobs;
    std::vector<JobRef> secondJobs;
    std::thread firstCaller(
        [&]
        {
            // The held-back job runs here while the second caller borrows the same worker.
            firstJobs = batch(
                [&](TestJob*)
                {
                    EXPECT_TRUE(WaitFor([&] { return secondJoined.load(); }));
                    EXPECT_TRUE(WaitFor([&] { return secondDone.load() && checked.load(); }));
                });
        });
    // borrowState is 2 with one borrower, 3 with two and 0 with none. The second caller starts
    // only after the first has borrowed, and the first cannot finish until checked is set.
    EXPECT_TRUE(WaitFor([&] { return _queue->borrowState.load() == 2; }));
    std::thread secondCaller(
        [&]
        {
            secondJobs = batch(
                [&](TestJob*)
                {
                    sharedState.store(_queue->borrowState.load());
                    secondJoined.store(true);
                    // The borrowed worker gets a job meanwhile: held parked, it does not run it yet.
                    waitingOnLast = MakeStateJob();
                    // Index 3 is the last of the four workers, the one that is lent.
                    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(waitingOnLast), 3);
                });
            secondDone.store(true);
        });
    // The second caller has returned its share by now while the first still has its own, so the
    // worker must remain parked and its job must not have run.
    secondCaller.join();
    EXPECT_EQ(sharedState.load(), 3) << "two callers share the borrowed worker";
    EXPECT_EQ(last->parkedState.load(), 1) << "still lent to the first caller";
    EXPECT_FALSE(IsFinished(waitingOnLast));
    // This lets the first caller finish, so it has to come after the checks that need the worker
    // still lent.
    checked.store(true);
    firstCaller.join();
    EXPECT_TRUE(WaitFor([&] { return IsFinished(waitingOnLast); })) << "the last borrower woke it";
    EXPECT_EQ(_queue->borrowState.load(), 0);
    EXPECT_EQ(last->parkedState.load(), 0);
    for (std::vector<JobRef>* jobs : {&firstJobs, &secondJobs})
        for (const JobRef& job : *jobs)
            EXPECT_TRUE(WaitFor([&] { return IsFinished(job); }));
    std::atomic_ref<UChar>(_queue->lastThreadOptional).store(0);
}

TEST_F(BalancingTest, HandOverToAFullInboxThatCannotGrowRunsTheJobOnTheCaller)
{
    StartLayer(2);
    Hold();
    // The hand-over retries for this long before the caller runs the job itself; a short time
    // keeps the test quick. The value is set back to 1.0 after the call.
    PrivateSetHandOverRetryTime(0.05);
    CoreThread* target = _queue->threads[1];
    std::vector<JobRef> residents;
    std::vector<JobRef> made;
    // The jobs are made before memory is withheld, since making them needs memory. The loop below
    // stops at the first push that fails, and the check after it shows that 64 were enough to
    // reach that point.
    for (int i = 0; i < 64; ++i)
        made.push_back(MakeStateJob());
    pid_t ranOn = 0;
    JobRef job = MakeStateJob([&](TestJob*) { ranOn = gettid(); });
    auto inFlight = [&]
    {
        Int64 finished = 0;
        for (Int32 i = 0; i < _queue->threadCount; ++i)
            finished += _queue->threads[i]->jobsRun.load();
        return _queue->enqueued.load() - finished;
    };
    Int64 before = 0;
    {
        NoMemory none;
        // Filled until it would have to grow.
        for (const JobRef& resident : made)
        {
            // The reference is added after the push here, unlike in Pushed, so that a refused job
            // gets none. This relies on the worker being held and not taking the job in between.
            if (!target->context.inbox.Push(PartOf(resident)))
                break;
            AddReference(resident.Get());
            residents.push_back(resident);
        }
        ASSERT_LT(residents.size(), made.size());
        before = inFlight();
        CoreJobQueue::Enqueue(_queue, nullptr, PartOf(job), 1);
    }
    PrivateSetHandOverRetryTime(1.0);
    // No waiting is needed, because the job ran inside Enqueue on this thread.
    EXPECT_TRUE(IsFinished(job));
    EXPECT_EQ(ranOn, gettid());
    EXPECT_EQ(target->context.inbox.Count(), Int64(residents.size()));
    // Enqueue adds one to enqueued and the caller's run adds one to a worker's jobsRun, so the
    // difference is the same as before. Without the second step the queue would seem to have one
    // job in flight for good.
    EXPECT_EQ(inFlight(), before) << "the run the caller made counts as the worker's";
    FinishAll(residents);
}

TEST_F(BalancingTest, DrainWhoseListCannotGrowPutsTheJobBackAndStops)
{
    StartLayer(2);
    Hold();
    CoreThread* worker = _queue->threads[1];
    CoreJobQueue dead;
    CoreJobQueue::Init(&dead, "Never started", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&dead, THREADPRIORITY_NORMAL, 1, nullptr));
    CoreThread* threadless = dead.threads[0];
    ASSERT_FALSE(threadless->hasHandle.load());
    FailingAllocator failing;
    AllocatorBase* previous = GetThreadAllocator();
    struct Row
    {
        CoreThread* record;
        bool ending; // no OS thread: the drainer runs what it keeps
    };
    for (Row row : {Row{worker, false}, Row{threadless, true}})
    {
        constexpr int JOBS = 20; // the list keeps 16 in place
        std::vector<JobRef> jobs;
        for (int i = 0; i < JOBS; ++i)
        {
            jobs.push_back(MakeStateJob({}, JOB_OPTION_NO_AUTO_CANCEL));
            AddReference(jobs.back().Get());
            ASSERT_TRUE(row.record->context.inbox.Push(PartOf(jobs.back())));
        }
        Int64 drained = row.record->drainedJobs.load();
        OutputCapture capture;
        // The failing allocator is in place only around the drain, so that what it refuses is the
        // list's growth beyond 16 and not the making of the jobs.
        UseAllocatorForThread(&failing);
        failing.Arm(1);
        DrainCoreThread(row.record, false);
        UseAllocatorForThread(previous);
        std::vector<std::string> stops = OutputCapture::LinesWith("CRITICAL: Stop: ");
        // A single message shows that the drain gives up at the first failure and does not try
        // again with jobs 17 to 19.
        ASSERT_EQ(stops.size(), 1u) << "ending " << row.ending;
        EXPECT_NE(stops[0].find("corethread"), std::string::npos) << stops[0];
        EXPECT_EQ(row.record->drainedJobs.load(), drained);
        if (row.ending)
        {
            // No thread will come to empty this inbox, so the drainer runs all twenty, including
            // the job it had put back.
            for (int i = 0; i < JOBS; ++i)
                EXPECT_EQ(TestJob::Of(jobs[size_t(i)])->invokes.load(), 1) << "job " << i;
            EXPECT_EQ(row.record->context.inbox.Count(), 0);
            continue;
        }
        // The 17th went back at once behind the three not taken; the 16 kept follow.
        std::vector<int> expected = {17, 18, 19, 16};
        for (int i = 0; i < 16; ++i)
            expected.push_back(i);
        ASSERT_EQ(row.record->context.inbox.Count(), JOBS);
        for (size_t i = 0; i < expected.size(); ++i)
        {
            JobInterfacePart* next = nullptr;
            ASSERT_TRUE(row.record->context.inbox.Pop(&next));
            EXPECT_EQ(next, PartOf(jobs[size_t(expected[i])])) << "position " << i;
            EXPECT_EQ(TestJob::Of(jobs[size_t(expected[i])])->invokes.load(), 0);
            FinishUnrunJob(next);
        }
    }
    CoreJobQueue::Shutdown(&dead);
}

TEST_F(BalancingTest, RecursiveForkJoinBeyondDepth64)
{
    // One worker: every level waits on the same thread, so the nesting depth climbs to where deferral stops.
    StartLayer(1);
    constexpr int LEVELS = 100;
    std::vector<JobRef> levels(LEVELS);
    std::atomic<int> ran{0};
    std::atomic<Int32> deepest{0};
    std::atomic<int> inlineRuns{0};
    std::function<void(int)> make;
    make = [&](int level)
    {
        // The level is captured by value because the parameter is gone when the job runs. The
        // other captures are locals of the test, which waits for the root before it ends.
        levels[size_t(level)] =
            TestJob::MakeKeyed(nullptr,
                               [&, level](TestJob*)
                               {
                                   ran.fetch_add(1);
                                   CoreThread* self = GetCurrentCoreThread();
                                   Int32 depth = self->nestingDepth.load();
                                   // Reading and then storing is enough for a maximum here because
                                   // the levels run on one worker.
                                   if (depth > deepest.load())
                                       deepest.store(depth);
                                   if (level + 1 == LEVELS)
                                       return;
                                   JobInterfacePart* child = PartOf(levels[size_t(level + 1)]);
                                   JobInterfacePart* batch[] = {child};
                                   CoreJobQueue::EnqueueBatch(self->queue, self, nullptr, batch, 1, 0);
                                   // A child that is already finished when EnqueueBatch returns
                                   // was run inside that call; a deferred one is still open here
                                   // and runs during the wait below.
                                   if (IsFinished(levels[size_t(level + 1)]))
                                       inlineRuns.fetch_add(1);
                                   EXPECT_TRUE(WaitForJob(child->state.load(), child, 20.0, 0)) << "level " << level;
                               });
        (void)EnsureJobState(PartOf(levels[size_t(level)]));
    };
    // All levels exist before the first is enqueued, because each job reads the entry of the next
    // level.
    for (int level = 0; level < LEVELS; ++level)
        make(level);
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(levels[0]), -1);
    JobInterfacePart* root = PartOf(levels[0]);
    ASSERT_TRUE(WaitForJob(root->state.load(), root, 30.0, 0));
    EXPECT_EQ(ran.load(), LEVELS);
    for (int level = 0; level < LEVELS; ++level)
        EXPECT_EQ(TestJob::Of(levels[size_t(level)])->invokes.load(), 1) << "level " << level;
    EXPECT_EQ(deepest.load(), 64) << "beyond depth 64 the children run inline, without a further wait";
    // Levels 0 to 63 defer their child and go one deeper, so level 64 runs at depth 64. From there
    // on, the children of levels 64 to 98 run inline, which makes 100 - 1 - 64 = 35; level 99 has
    // no child.
    EXPECT_EQ(inlineRuns.load(), LEVELS - 1 - 64) << "every child of a level at depth 64";
}

} // namespace
