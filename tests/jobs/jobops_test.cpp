// Operations on one job with the thread layer up: enqueueing exactly once, cancellation, observers, the waiting
// rules, starting a job on a thread of its own, and the exactly-once finish of a job cancelled while queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "../threads/threadtest_support.h"
#include "coreconditionvariable.h"
#include "jobtest_support.h"
#include "zelvo/corejob.h"
#include "zelvo/errorbase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::Gate;
using zelvotest::OutputCapture;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

// Checks what may happen to a single job: enqueue, cancel, observe, wait, start on its own thread,
// reset and run again. The helpers turn a JobRef into the job's interface part and state, and pass
// the calling thread's record at the enqueue, which makes that thread the one allowed to wait.
// Gates hold a job inside its run, so that a test can act while the job is running or while
// another is stuck behind it. Counters of runs and captured output lines then show that each event
// had its effect exactly once. A gate must be opened before the test waits for the job behind it.
class JobOperationsTest : public zelvotest::ThreadLayerTest
{
protected:
    void StartLayer(Int workers)
    {
        ASSERT_TRUE(InitCoreThreads(workers, true));
        _queue = GetDefaultCoreQueue();
        // A wrong worker count would break tests that rely on one worker being busy. The failed
        // assertion leaves only this helper, not the calling test.
        ASSERT_EQ(_queue->threadCount, workers);
    }

    // The state is made on first use, so a job can be cancelled or observed before its enqueue.
    static CoreJobState* StateOf(const JobRef& job) { return EnsureJobState(TestJob::Of(job)->Part()); }
    static JobInterfacePart* PartOf(const JobRef& job) { return TestJob::Of(job)->Part(); }
    void Enqueue(const JobRef& job) { EnqueueJobOnCoreQueue(PartOf(job), _queue, GetCurrentCoreThread()); }
    // The default limit of 20 seconds turns a lost wake-up into a failed check instead of a test
    // that hangs.
    static Bool Wait(const JobRef& job, Float64 timeout = 20.0, UInt32 flags = 0)
    {
        return WaitForJob(StateOf(job), PartOf(job), timeout, flags);
    }
    // An empty Error means that the job left no error.
    static Error ResultOf(const JobRef& job) { return Error::Share(StateOf(job)->result.load()); }

    CoreJobQueue* _queue = nullptr;
};

// Two rounds over the same counters: first the main thread enqueues and waits, then four workers
// do so and run other jobs while they wait. A lost job leaves a counter at 0, a doubled one at 2.
TEST_F(JobOperationsTest, ExactlyOnceFromTheMainRecordAndFromWorkersWaitingWhileHelping)
{
    StartLayer(4);
    constexpr int COUNT = 100000 / zelvotest::STRESS_SCALE;
    std::vector<std::atomic<int>> counters(COUNT);
    {
        std::vector<JobRef> jobs;
        jobs.reserve(COUNT);
        for (int i = 0; i < COUNT; ++i)
        {
            jobs.push_back(TestJob::Make(nullptr, [&counters, i](TestJob*) { counters[i].fetch_add(1); }));
            Enqueue(jobs.back());
        }
        for (int i = 0; i < COUNT; ++i)
            ASSERT_TRUE(Wait(jobs[i])) << "job " << i << " run state " << int(StateOf(jobs[i])->runState.load())
                                       << " invokes " << TestJob::Of(jobs[i])->invokes.load() << " owner "
                                       << StateOf(jobs[i])->owner.load();
    }
    // The exchange checks the first round and sets the counter back to 0 for the second.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(counters[i].exchange(0), 1) << "counter " << i;

    // Four worker jobs enqueue a quarter each and wait for them while helping. Their key is their own: a waiting
    // job parks the jobs of its key, and the counter jobs must run inside the waits.
    static const int OUTER_KEY = 0;
    std::atomic<int> waitedTrue{0};
    std::vector<JobRef> outer;
    for (int w = 0; w < 4; ++w)
    {
        // The loop variable w is captured by value, because the loop moves on before the job runs;
        // the rest is captured by reference and lives until the waits below are done.
        outer.push_back(TestJob::MakeKeyed(
            &OUTER_KEY,
            [&, w](TestJob*)
            {
                CoreThread* self = GetCurrentCoreThread();
                std::vector<JobRef> jobs;
                jobs.reserve(COUNT / 4);
                // The division rounds down, so the quarters may leave up to three counters unused.
                // With 10 counters each worker would take 2, and counters 8 and 9 would stay at 0,
                // which is why the checks below end at COUNT / 4 * 4.
                for (int i = w * (COUNT / 4); i < (w + 1) * (COUNT / 4); ++i)
                {
                    jobs.push_back(TestJob::Make(nullptr, [&counters, i](TestJob*) { counters[i].fetch_add(1); }));
                    // The worker's own record goes in as enqueuer, and that is what allows the
                    // same worker to wait for these jobs.
                    EnqueueJobOnCoreQueue(PartOf(jobs.back()), GetDefaultCoreQueue(), self);
                }
                for (JobRef& job : jobs)
                    waitedTrue.fetch_add(Wait(job) ? 1 : 0);
            }));
        Enqueue(outer.back());
    }
    for (JobRef& job : outer)
        ASSERT_TRUE(Wait(job));
    EXPECT_EQ(waitedTrue.load(), COUNT / 4 * 4);
    for (int i = 0; i < COUNT / 4 * 4; ++i)
        ASSERT_EQ(counters[i].load(), 1) << "counter " << i;
}

// A job cancelled before it runs still finishes: its waiters return, its body never runs, and an
// error is left only if its options ask for one.
TEST_F(JobOperationsTest, CancellationTable)
{
    StartLayer(2);
    struct Row
    {
        const char* name;
        UInt32 options;
        bool waitFirst; // WaitForJob before the enqueue
        // Null where the job must end without an error.
        const char* error;
    };
    const Row rows[] = {
        {"plain, enqueued", 0, false, nullptr},
        {"cancel is error, enqueued", JOB_OPTION_CANCEL_IS_ERROR, false, "Early job cancellation."},
        {"plain, waited", 0, true, nullptr},
        {"cancel is error, waited", JOB_OPTION_CANCEL_IS_ERROR, true, "Early job cancellation."},
    };
    for (const Row& row : rows)
    {
        JobRef job = TestJob::Make();
        TestJob::Of(job)->options = row.options;
        CancelCoreJob(StateOf(job), false);
        if (row.waitFirst)
        {
            auto begun = std::chrono::steady_clock::now();
            EXPECT_TRUE(Wait(job)) << row.name;
            // A cancelled job that was never enqueued has nobody to run it. The wait must notice
            // the cancel by itself and not use up its 20 seconds.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1)) << row.name;
        }
        else
        {
            Enqueue(job);
            EXPECT_TRUE(Wait(job)) << row.name;
        }
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), 0) << row.name;
        if (row.error)
            EXPECT_TRUE(zelvotest::ErrorMatches(ResultOf(job), CORE_ERROR::JOB, row.error)) << row.name;
        else
            EXPECT_FALSE(ResultOf(job)) << row.name;
    }

    // An observer job with a predecessor takes it with it.
    JobRef observed = TestJob::Make();
    JobRef observer = TestJob::Make();
    TestJob::Of(observer)->options = JOB_OPTION_ANY_WAITER;
    ASSERT_TRUE(AddFinishedObserver(StateOf(observed), PartOf(observed), PartOf(observer), nullptr));
    // The observer remembers the job it follows. This link is the way the cancel below reaches
    // that job.
    EXPECT_EQ(StateOf(observer)->predecessor.load(), observed.Get());
    CancelCoreJob(StateOf(observer), false);
    // A negative run state means cancelled.
    EXPECT_LT(StateOf(observed)->runState.load(), 0);
    EXPECT_EQ(StateOf(observer)->predecessor.load(), nullptr);

    // The no-job marker is never cancelled.
    JobInterfacePart* noJob = GetNoJobMarker();
    ASSERT_NE(noJob, nullptr);
    CancelCoreJob(noJob->state.load(), false);
    EXPECT_EQ(noJob->state.load()->runState.load(), JOB_IDLE);

    // A second enqueue: of a live job one line and no second run; of a cancelled one nothing.
    Gate gate;
    // The gate keeps the job unfinished, so the second enqueue meets a job that is still live.
    JobRef live = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    {
        OutputCapture capture;
        Enqueue(live);
        Enqueue(live);
        gate.open.store(true);
        ASSERT_TRUE(Wait(live));
        JobRef cancelled = TestJob::Make();
        CancelCoreJob(StateOf(cancelled), false);
        Enqueue(cancelled);
        Enqueue(cancelled);
        ASSERT_TRUE(Wait(cancelled));
        auto lines = OutputCapture::LinesWith("A job can only be enqueued once.");
        // Both double enqueues fall within this capture, so a single line also shows that the one
        // of the cancelled job was silent.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: Enqueue: A job can only be enqueued once.", 0), 0u) << lines[0];
    }
    EXPECT_EQ(TestJob::Of(live)->invokes.load(), 1);
}

// Observers are themselves jobs. Added too late they run inside the adding call, added in time
// they run when the event comes, and one that was already enqueued is refused.
TEST_F(JobOperationsTest, ObserverTable)
{
    StartLayer(2);
    // A finished observer of a finished job runs at once; after it was enqueued it cannot be added again.
    JobRef done = TestJob::Make();
    Enqueue(done);
    ASSERT_TRUE(Wait(done));
    JobRef observer = TestJob::Make();
    ASSERT_TRUE(AddFinishedObserver(StateOf(done), PartOf(done), PartOf(observer), nullptr));
    // No wait comes before this check: the job was finished, so its observer ran within the call.
    EXPECT_EQ(TestJob::Of(observer)->invokes.load(), 1);
    JobRef queued = TestJob::Make();
    Enqueue(queued);
    ASSERT_TRUE(Wait(queued));
    JobRef other = TestJob::Make();
    ExpectError(AddFinishedObserver(StateOf(other), PartOf(other), PartOf(queued), nullptr), CORE_ERROR::JOB,
                "AddFinishedObserver: An observer job can only be registered once.");
    ExpectError(AddCancelledObserver(StateOf(other), PartOf(queued), nullptr), CORE_ERROR::JOB,
                "AddCancelledObserver: An observer job can only be registered once.");

    // Timer jobs cannot be observed.
    JobRef timer = TestJob::Make();
    // The flag is set directly on the state, as only the flag matters for the refusal.
    StateOf(timer)->jobFlags |= TIMER_JOB;
    JobRef fresh = TestJob::Make();
    ExpectError(AddFinishedObserver(StateOf(timer), PartOf(timer), PartOf(fresh), nullptr), CORE_ERROR::JOB,
                "AddFinishedObserver: You cannot observe a timer job");
    ExpectError(AddCancelledObserver(StateOf(timer), PartOf(fresh), nullptr), CORE_ERROR::JOB,
                "AddCancelledObserver: You cannot observe a timer job");

    // A cancelled observer of a cancelled job runs at once; one added before runs at the cancel, once.
    JobRef cancelled = TestJob::Make();
    JobRef early = TestJob::Make();
    ASSERT_TRUE(AddCancelledObserver(StateOf(cancelled), PartOf(early), nullptr));
    EXPECT_EQ(TestJob::Of(early)->invokes.load(), 0);
    CancelCoreJob(StateOf(cancelled), false);
    CancelCoreJob(StateOf(cancelled), false);
    // Two cancels but one run: the second cancel finds the job already cancelled and notifies
    // nobody.
    EXPECT_EQ(TestJob::Of(early)->invokes.load(), 1);
    JobRef late = TestJob::Make();
    ASSERT_TRUE(AddCancelledObserver(StateOf(cancelled), PartOf(late), nullptr));
    EXPECT_EQ(TestJob::Of(late)->invokes.load(), 1);

    // RemoveCancelledObserver of an entry never added.
    struct Row
    {
        const char* name;
        bool enqueued;
        bool cancel;
        // Tells whether another observer is registered first. A list without the stranger and no
        // list at all are answered with different messages.
        bool list;
        CORE_ERROR kind;
        // Null where the removal must succeed although the entry was never there; the kind above
        // is then not looked at.
        const char* error;
    };
    const Row rows[] = {
        {"enqueued, list with another", true, false, true, CORE_ERROR::ILLEGAL_STATE,
         "Observer removed even though observable is not cancelled"},
        {"enqueued, no list", true, false, false, CORE_ERROR::ILLEGAL_STATE, "No observers were added"},
        {"never enqueued, list", false, false, true, CORE_ERROR::ILLEGAL_STATE, nullptr},
        {"cancelled, list", true, true, true, CORE_ERROR::ILLEGAL_STATE, nullptr},
        {"cancelled, no list", true, true, false, CORE_ERROR::ILLEGAL_STATE, nullptr},
    };
    for (const Row& row : rows)
    {
        Gate gate;
        JobRef job = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
        JobRef another = TestJob::Make();
        JobRef stranger = TestJob::Make();
        if (row.list)
        {
            ASSERT_TRUE(AddCancelledObserver(StateOf(job), PartOf(another), nullptr)) << row.name;
        }
        if (row.enqueued)
        {
            Enqueue(job);
            // Waiting for the gate makes sure that the job is already running. A cancel that came
            // while it was still queued would keep it from ever reaching the gate.
            ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); })) << row.name;
        }
        if (row.cancel)
            CancelCoreJob(StateOf(job), false);
        Result<void> removed = RemoveCancelledObserver(StateOf(job), PartOf(stranger));
        if (row.error)
            ExpectError(removed, row.kind, row.error) << row.name;
        else
            EXPECT_TRUE(removed) << row.name;
        // Opened in each row, as a job left at the gate would keep one of the two workers.
        gate.open.store(true);
        if (row.enqueued)
        {
            ASSERT_TRUE(Wait(job)) << row.name;
        }
    }
    // Found and removed: it does not run at the cancel.
    JobRef job = TestJob::Make();
    JobRef removedObserver = TestJob::Make();
    ASSERT_TRUE(AddCancelledObserver(StateOf(job), PartOf(removedObserver), nullptr));
    EXPECT_TRUE(RemoveCancelledObserver(StateOf(job), PartOf(removedObserver)));
    CancelCoreJob(StateOf(job), false);
    EXPECT_EQ(TestJob::Of(removedObserver)->invokes.load(), 0);
}

// Who may wait for a job, and how. A worker needs to be the enqueuer or pass a flag, while the
// main thread, a foreign thread and a standalone thread simply block. One of the three workers is
// held by the gate, which leaves two for the waiting jobs.
TEST_F(JobOperationsTest, WaitingRules)
{
    StartLayer(3);
    Gate gate;
    JobRef held = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    Enqueue(held);

    // A worker that did not enqueue the job, without any-waiter and without flags 0x2 or 0x4.
    {
        OutputCapture capture;
        std::atomic<int> answer{-1};
        JobRef waiter = TestJob::Make(nullptr, [&](TestJob*) { answer.store(Wait(held, 20.0, 0) ? 1 : 0); });
        Enqueue(waiter);
        ASSERT_TRUE(Wait(waiter));
        // The refusal comes back as false at once, although the time-out was 20 seconds and the
        // job is still held.
        EXPECT_EQ(answer.load(), 0);
        auto lines = OutputCapture::LinesWith("Only the enqueuing job is allowed to wait.");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("CRITICAL: Only the enqueuing job is allowed to wait.", 0), 0u) << lines[0];
    }
    // A time-out of 0 on an unfinished job answers at once, blocking or helping.
    EXPECT_FALSE(Wait(held, 0.0));
    {
        std::atomic<int> zeroAnswer{-1};
        JobRef zero = TestJob::Make(nullptr, [&](TestJob*) { zeroAnswer.store(Wait(held, 0.0, WAIT_WAKE_OBSERVER)); });
        Enqueue(zero);
        ASSERT_TRUE(Wait(zero));
        EXPECT_EQ(zeroAnswer.load(), 0);
    }
    // The main record and an alien thread block (a time-out passes in full).
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(Wait(held, 0.05));
    // The limit lies a little under the 50 ms asked for, to allow for clocks that differ slightly.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(45));
    std::atomic<int> alienAnswer{-1};
    std::thread alien([&] { alienAnswer.store(Wait(held, 20.0, 0) ? 1 : 0); });
    // Flag 0x4: a worker waits through a wake-up observer.
    std::atomic<int> observerAnswer{-1};
    JobRef observing =
        TestJob::Make(nullptr, [&](TestJob*) { observerAnswer.store(Wait(held, 20.0, WAIT_WAKE_OBSERVER) ? 1 : 0); });
    Enqueue(observing);
    // A standalone thread blocks as well.
    std::atomic<int> standaloneAnswer{-1};
    JobRef standalone = TestJob::Make(nullptr, [&](TestJob*) { standaloneAnswer.store(Wait(held, 20.0, 0) ? 1 : 0); });
    // This job gets a thread of its own and so takes none of the three workers.
    ASSERT_TRUE(StartJobThread(PartOf(standalone), THREADPRIORITY_NORMAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After the pause the answers must still be -1: the threads are blocked, and neither was
    // refused.
    EXPECT_EQ(alienAnswer.load(), -1);
    EXPECT_EQ(standaloneAnswer.load(), -1);
    gate.open.store(true);
    alien.join();
    ASSERT_TRUE(Wait(observing));
    ASSERT_TRUE(Wait(standalone));
    EXPECT_EQ(alienAnswer.load(), 1);
    EXPECT_EQ(observerAnswer.load(), 1);
    EXPECT_EQ(standaloneAnswer.load(), 1);

    // Flag 0x1: the waiter's own job cancelled ends the wait with false.
    Gate second;
    std::atomic<int> cancelAnswer{-1};
    std::atomic<CoreThread*> waiterThread{nullptr};
    // Declared outside the outer job's action, since the test has to open its gate and wait for it
    // after the outer wait was broken off.
    JobRef inner;
    JobRef outer =
        TestJob::Make(nullptr,
                      [&](TestJob*)
                      {
                          inner = TestJob::Make(nullptr, [&](TestJob*) { second.Pass(); });
                          EnqueueJobOnCoreQueue(PartOf(inner), GetDefaultCoreQueue(), GetCurrentCoreThread());
                          waiterThread.store(GetCurrentCoreThread());
                          cancelAnswer.store(Wait(inner, 20.0, WAIT_ABORT_ON_CANCEL) ? 1 : 0);
                      });
    Enqueue(outer);
    // The inner job must be running and the outer one close to its wait. Without the first
    // condition the outer worker might run the inner job itself and get stuck at the gate.
    ASSERT_TRUE(WaitFor([&] { return second.entered.load() && waiterThread.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The cancel itself wakes the waiter: its sleep names the waiting job.
    CancelCoreJob(StateOf(outer), false);
    ASSERT_TRUE(WaitFor([&] { return cancelAnswer.load() != -1; }));
    // A false answer while the inner job is still at its gate: the wait ended through the cancel
    // and not through the job.
    EXPECT_EQ(cancelAnswer.load(), 0);
    second.open.store(true);
    ASSERT_TRUE(Wait(outer));
    ASSERT_TRUE(Wait(inner));
}

// The waiter sleeps on a condition nobody signals, so only the time-out can end the wait. A probe
// job pushed to the same thread runs in the meantime and reads the time that is left.
TEST_F(JobOperationsTest, HelpingWaitWithATimeOutReturnsAfterIt)
{
    // One worker: nobody steals the probe from the waiter's inbox.
    StartLayer(1);
    // Starts at a value that no measurement gives, so a waiter that never ran fails the lower
    // bound.
    std::atomic<double> elapsed{-1};
    std::atomic<double> timeoutSeen{-1};
    // A key of its own, or the probe (of the waiter's class) would be parked until the wait ends.
    static const int WAITER_KEY = 0;
    JobRef waiter = TestJob::MakeKeyed(
        &WAITER_KEY,
        [&](TestJob*)
        {
            CoreThread* self = GetCurrentCoreThread();
            CoreConditionVariable never;
            auto begun = std::chrono::steady_clock::now();
            // A job found while waiting reads the wait's time-out: what is left of it.
            JobRef probe =
                zelvotest::PushJob(self, [&](TestJob*) { timeoutSeen.store(GetCurrentCoreThread()->waitTimeout); });
            Bool signalled = never.WaitHelping(self, 0.2, false);
            elapsed.store(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
            EXPECT_FALSE(signalled);
        });
    Enqueue(waiter);
    ASSERT_TRUE(Wait(waiter));
    EXPECT_GE(elapsed.load(), 0.2);
    EXPECT_LT(elapsed.load(), 5.0);
    EXPECT_GT(timeoutSeen.load(), 0.0);
    // The probe runs after the wait began, so it may see at most the full 0.2 and, as the wait is
    // not over, more than 0.
    EXPECT_LE(timeoutSeen.load(), 0.2);

    // A NaN time-out is no wait (and no undefined conversion).
    JobRef nan = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   CoreConditionVariable never;
                                   EXPECT_FALSE(never.WaitHelping(GetCurrentCoreThread(), std::nan(""), false));
                               });
    Enqueue(nan);
    ASSERT_TRUE(Wait(nan));
}

// A job can be started on its own thread once, and not if it belongs to a group. When no thread
// can be made, the job is cancelled so that its waiters do not hang.
TEST_F(JobOperationsTest, StartingTable)
{
    StartLayer(1);
    std::atomic<int> ran{0};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ran.fetch_add(1); });
    ASSERT_TRUE(StartJobThread(PartOf(job), THREADPRIORITY_NORMAL));
    ExpectError(StartJobThread(PartOf(job), THREADPRIORITY_NORMAL), CORE_ERROR::JOB,
                "The thread has already been started.");
    ASSERT_TRUE(Wait(job));
    // Refused again after the job has finished: the end of the run does not make it startable.
    ExpectError(StartJobThread(PartOf(job), THREADPRIORITY_NORMAL), CORE_ERROR::JOB,
                "The thread has already been started.");
    EXPECT_EQ(ran.load(), 1);

    JobRef partition = TestJob::Make();
    CoreJobState* partitionState = StateOf(partition);
    // Only a non-null address is needed for the group check; no group is ever built in these
    // bytes.
    alignas(64) static char fakeGroup[64];
    partitionState->group.store(reinterpret_cast<CoreJobGroup*>(fakeGroup));
    partitionState->partitionIndex = 0;
    ExpectError(StartJobThread(PartOf(partition), THREADPRIORITY_NORMAL), CORE_ERROR::JOB,
                "You tried to start a job which is part of a group.");
    // Both fields go back before the job is released, because nothing may take the bytes for a
    // real group.
    partitionState->group.store(nullptr);
    partitionState->partitionIndex = -1;

    // The standalone thread back in its pool and ended, so that the next start needs a new one.
    ASSERT_TRUE(WaitFor([] { return IdlePool::Count() >= 1; }));
    (void)ReturnIdleWorkerThreads(0);
    // An idle thread would be reused and the start would succeed. The pool has to be empty for the
    // failing thread creation to be reached.
    ASSERT_TRUE(WaitFor([] { return IdlePool::Count() == 0; }));
    PrivateSetThreadCreateFails(true);
    JobRef failing = TestJob::Make();
    // With this option the cancel leaves an error behind, which makes the silent cancellation of
    // the failed start visible.
    TestJob::Of(failing)->options = JOB_OPTION_CANCEL_IS_ERROR;
    ExpectError(StartJobThread(PartOf(failing), THREADPRIORITY_NORMAL), CORE_ERROR::JOB, "Thread start failed.");
    PrivateSetThreadCreateFails(false);
    EXPECT_TRUE(Wait(failing, 1.0));
    EXPECT_EQ(TestJob::Of(failing)->invokes.load(), 0);
    EXPECT_TRUE(zelvotest::ErrorMatches(ResultOf(failing), CORE_ERROR::JOB, "Early job cancellation."));
}

// The single worker is held at the gate, so the second job is surely still queued when it is
// cancelled. Its waiters are released at once, but the queue entry lives on until the worker
// reaches it.
TEST_F(JobOperationsTest, JobCancelledWhileQueuedFinishesOnce)
{
    StartLayer(1);
    Gate gate;
    JobRef blocker = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    Enqueue(blocker);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    JobRef job = TestJob::Make();
    CoreJobState* state = StateOf(job);
    Int32 countBefore = state->finished.count.load();
    Enqueue(job);
    CancelCoreJob(state, false);
    // A time-out of 0 is enough: the cancel has already finished the job for its waiters.
    EXPECT_TRUE(Wait(job, 0.0));
    // A queue still holds it: a reset now would let that entry run it.
    EXPECT_TRUE(IsJobRunning(state));
    gate.open.store(true);
    ASSERT_TRUE(Wait(blocker));
    ASSERT_TRUE(WaitFor([&] { return state->runState.load() == JOB_FINISHED_UNRUN_DROPPED; }));
    EXPECT_FALSE(IsJobRunning(state));
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 0);
    // The count moves by 1 over the cancel and the later drop together, so the drop does not
    // signal a second finish.
    EXPECT_EQ(state->finished.count.load() - countBefore, 1);
    // Reset, it runs as a new job.
    ResetCoreJobState(state);
    Enqueue(job);
    ASSERT_TRUE(Wait(job));
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
}

// A waiting thread may run the job itself and leave the queue entry behind. The job has to count
// as running until that entry is dropped, or a reset in between would let the old entry run it a
// second time.
TEST_F(JobOperationsTest, EntryOfAJobItsWaiterRanKeepsItsClaimUntilDropped)
{
    StartLayer(1);
    CoreJobQueue* mainQueue = GetMainThreadCoreQueue();
    CoreThread* main = GetCurrentCoreThread();
    // The default queue's observers are called where the notification fires: these go through a queue.
    CoreJobQueue observers;
    CoreJobQueue::Init(&observers, "Observers", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&observers, THREADPRIORITY_NORMAL, 1, nullptr));
    // Shuts the queue down on each way out of the test, a failed assertion included. It is
    // declared after the queue, so it is destroyed first.
    struct Stop
    {
        CoreJobQueue* queue;
        ~Stop() { CoreJobQueue::Shutdown(queue); }
    } stop{&observers};
    ASSERT_TRUE(CoreThreadStart(observers.threads[0]));
    struct Row
    {
        const char* name;
        bool cancelInside; // the job cancels itself while its waiter runs it
        bool cancelAfter;  // cancelled once its waiter ran it
        bool observer;     // a finished observer (on the workers) notified meanwhile
    };
    const Row rows[] = {
        {"cancelled while its waiter runs it", true, false, false},
        {"cancelled after its waiter ran it", false, true, false},
        {"a finished observer notified meanwhile", false, false, true},
        {"cancelled, then a finished observer notified", false, true, true},
    };
    for (const Row& row : rows)
    {
        std::atomic<CoreThread*> ranOn{nullptr};
        JobRef job = TestJob::Make(nullptr,
                                   [&](TestJob* self)
                                   {
                                       ranOn.store(GetCurrentCoreThread());
                                       if (row.cancelInside)
                                           CancelCoreJob(self->Part()->state.load(), false);
                                   });
        CoreJobState* state = StateOf(job);
        // Made in each row, but enqueued only where the row asks for an observer.
        JobRef observed = TestJob::Make();
        if (row.observer)
        {
            // The roles are swapped here: the job under test is the observer, and is to be run
            // again on the observers' queue when this other job finishes.
            ASSERT_TRUE(AddFinishedObserver(StateOf(observed), PartOf(observed), PartOf(job), &observers)) << row.name;
        }
        // The main thread's inbox holds the entry while the main thread, waiting, runs the job itself.
        CoreJobQueue::Enqueue(mainQueue, main, PartOf(job), 0);
        ASSERT_TRUE(Wait(job)) << row.name;
        // The run happened on the main thread, inside the wait, so the entry in its inbox is now
        // stale.
        ASSERT_EQ(ranOn.load(), main) << row.name;
        if (row.cancelAfter)
            CancelCoreJob(state, false);
        if (row.observer)
        {
            // Not a helping wait: that would drop the main thread's entry on the way.
            Enqueue(observed);
            ASSERT_TRUE(
                WaitFor([&] { return zelvotest::IsFinished(observed) && state->rerunQueue.load() == &observers; }))
                << row.name;
        }
        // Until that entry goes, a reset would let it run the job on the main thread queue again.
        EXPECT_TRUE(IsJobRunning(state)) << row.name << ", run state " << int(state->runState.load());
        // The notification has arrived, yet the job was not run again. Its next run is only noted
        // in rerunQueue while the old entry exists.
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1) << row.name;
        // The main thread goes through its queue and drops the stale entry without running the
        // job.
        ExecuteMainThreadJobs(mainQueue, 0.01);
        if (row.observer)
        {
            // The notification's run goes to the observer's queue once the entry went (it may already have run
            // there by now).
            ASSERT_TRUE(WaitFor([&] { return TestJob::Of(job)->invokes.load() == 2 && IsJobFinished(state); }))
                << row.name;
        }
        else
        {
            EXPECT_EQ(ranOn.load(), main) << row.name;
            ASSERT_TRUE(WaitFor([&] { return !IsJobRunning(state); })) << row.name;
            EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1) << row.name;
            // The entry is gone, so the reset is allowed now and the job runs as new, this time on
            // the default queue.
            ResetCoreJobState(state);
            Enqueue(job);
            ASSERT_TRUE(Wait(job)) << row.name;
        }
        ExecuteMainThreadJobs(mainQueue, 0.01);
        // Two runs in all rows: one by the waiter and one through the observer queue or the new
        // enqueue. The extra pass over the main queue above would have shown a third.
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), 2) << row.name;
        // Both queues have a single worker, so its record tells which queue made the last run.
        EXPECT_EQ(ranOn.load(), row.observer ? observers.threads[0] : _queue->threads[0]) << row.name;
    }
}

// Three workers are just enough: the enqueuer waits, the target stands at its gate, and the second
// waiter takes the last one.
TEST_F(JobOperationsTest, TwoHelpingWaitersOfOneJobBothReturn)
{
    StartLayer(3);
    Gate gate;
    JobRef target;
    std::atomic<bool> targetMade{false};
    std::atomic<int> returned{0};
    JobRef enqueuer =
        TestJob::Make(nullptr,
                      [&](TestJob*)
                      {
                          target = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
                          // Lets the second job wait although it did not enqueue the target. It is
                          // set before the enqueue, when no other thread knows the job yet.
                          TestJob::Of(target)->options = JOB_OPTION_ANY_WAITER;
                          EnqueueJobOnCoreQueue(PartOf(target), GetDefaultCoreQueue(), GetCurrentCoreThread());
                          targetMade.store(true);
                          returned.fetch_add(Wait(target) ? 1 : 0);
                      });
    Enqueue(enqueuer);
    // The flag is raised after the target was assigned, so from here on other threads may read
    // that variable.
    ASSERT_TRUE(WaitFor([&] { return targetMade.load() && gate.entered.load(); }));
    JobRef second = TestJob::Make(nullptr, [&](TestJob*) { returned.fetch_add(Wait(target) ? 1 : 0); });
    Enqueue(second);
    // Time for the second job to reach its wait. If it came later it would find the target
    // finished and still return, so the pause affects only what is covered.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.open.store(true);
    ASSERT_TRUE(Wait(enqueuer, 10.0));
    ASSERT_TRUE(Wait(second, 10.0));
    EXPECT_EQ(returned.load(), 2);
}

// An observer that stays in its list is enqueued again by each notification once its last run is
// over. Notifications that come during a run start no further one and must not be reported as a
// double enqueue.
TEST_F(JobOperationsTest, QueuedObserverOfAListThatKeepsItsEntriesRunsOncePerNotification)
{
    StartLayer(4);
    // The default queue would be kept as no queue: a queue of its own.
    CoreJobQueue queue;
    CoreJobQueue::Init(&queue, "Observer Queue", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&queue, THREADPRIORITY_NORMAL, 4, nullptr));
    ObserverList list; // flags 0: entries stay after a notification
    Gate gate;
    // The gate starts open, so the first three runs pass straight through.
    gate.open.store(true);
    std::atomic<int> runs{0};
    JobRef observer = TestJob::Make(nullptr,
                                    [&](TestJob*)
                                    {
                                        runs.fetch_add(1);
                                        gate.Pass();
                                    });
    ASSERT_TRUE(list.Add(observer.Get(), &queue));
    OutputCapture capture;
    for (int i = 1; i <= 3; ++i)
    {
        list.NotifyAll();
        // The next notification waits for the finished state and not just for the counter, which
        // is raised while the job is still running.
        ASSERT_TRUE(WaitFor([&] { return runs.load() == i && IsJobFinished(StateOf(observer)); })) << "run " << i;
    }
    gate.open.store(false);
    // The mark of the earlier passes has to be cleared, or the wait below would succeed before the
    // fourth run has begun.
    gate.entered.store(false);
    list.NotifyAll();
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    list.NotifyAll();
    list.NotifyAll();
    gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return IsJobFinished(StateOf(observer)); }));
    // A fifth run caused by the two extra notifications would need a moment to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Three free runs and the held one make 4; the two notifications sent while it stood at the
    // gate add nothing.
    EXPECT_EQ(runs.load(), 4);
    EXPECT_TRUE(OutputCapture::LinesWith("enqueued once").empty());
    // The list goes before the queue it names, so no entry can point to a queue that was shut
    // down.
    list.Destroy();
    CoreJobQueue::Shutdown(&queue);
}

// The key decides which jobs a waiting job holds back. It depends on the job's own key function,
// then on its group, and for a plain job on the thread that asks.
TEST_F(JobOperationsTest, KeysGroupsAndTheMainThread)
{
    StartLayer(1);
    JobRef plain = TestJob::Make();
    // On the main thread a job without its own key has key 2; elsewhere its jump table.
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(GetJobKey(PartOf(plain)), reinterpret_cast<const void*>(UIntPtr(2)));
    const void* elsewhere = nullptr;
    Bool mainElsewhere = true;
    // The key is asked for on another thread, with the job itself unchanged, to show that the
    // answer depends on the caller.
    std::thread other(
        [&]
        {
            elsewhere = GetJobKey(PartOf(plain));
            mainElsewhere = IsMainThread();
        });
    other.join();
    EXPECT_EQ(elsewhere, PartOf(plain)->jumpTable);
    EXPECT_FALSE(mainElsewhere);
    static const int key = 0;
    JobRef keyed = TestJob::MakeKeyed(&key);
    EXPECT_EQ(GetJobKey(PartOf(keyed)), &key);
    JobRef grouped = TestJob::Make();
    alignas(64) static char fakeGroup[64];
    StateOf(grouped)->group.store(reinterpret_cast<CoreJobGroup*>(fakeGroup));
    EXPECT_EQ(GetJobKey(PartOf(grouped)), static_cast<const void*>(fakeGroup));
    EXPECT_EQ(GetJobGroupOf(PartOf(grouped)), reinterpret_cast<CoreJobGroup*>(fakeGroup));
    EXPECT_EQ(GetJobGroupOf(PartOf(plain)), nullptr);
    // Cleared before the job is released, as the address does not belong to a real group.
    StateOf(grouped)->group.store(nullptr);

    // RunWithExclusiveResource sets both copies for the run and restores them.
    CoreThread* self = GetCurrentCoreThread();
    static const int resource = 0;
    self->exclusiveResource.store(&resource);
    self->context.tracker.exclusiveResource.store(&resource);
    // Starts as the resource and not as null, so that the null found below proves that the job ran
    // and saw the replaced value.
    const void* seen = &resource;
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { seen = GetCurrentCoreThread()->exclusiveResource.load(); });
    EXPECT_EQ(RunWithExclusiveResource(job.Get(), nullptr), nullptr);
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(self->exclusiveResource.load(), &resource);
    EXPECT_EQ(self->context.tracker.exclusiveResource.load(), &resource);
    self->exclusiveResource.store(nullptr);
    self->context.tracker.exclusiveResource.store(nullptr);
}

} // namespace

namespace
{

// A thread asked to stop passes the request on to the job its wait names. A plain stop spares a
// job with the no-auto-cancel option, while the stronger request cancels it all the same.
TEST_F(JobOperationsTest, StopRequestCancelsTheJobThatAWaitNames)
{
    StartLayer(1);
    struct Row
    {
        UChar stop;
        UInt32 options;
        bool cancelled;
    };
    const Row rows[] = {
        {CORETHREAD_STOP_NONE, 0, false},
        {CORETHREAD_STOP, 0, true},
        {CORETHREAD_STOP, JOB_OPTION_NO_AUTO_CANCEL, false},
        {CORETHREAD_STOP_DROP_BOUND_JOB, JOB_OPTION_NO_AUTO_CANCEL, true},
    };
    for (const Row& row : rows)
    {
        JobRef job = TestJob::Make();
        TestJob::Of(job)->options = row.options;
        (void)StateOf(job);
        std::thread alien(
            [&]
            {
                CoreThread* self = GetCurrentCoreThread();
                // Set by the thread on its own record before it waits, so the wait meets the
                // request right away.
                self->stopRequest.store(row.stop);
                CoreConditionVariable never;
                (void)never.Wait(self, 0.01, PartOf(job));
                // The record must not go on naming the job after the wait, since the job may be
                // released before the thread ends.
                EXPECT_EQ(self->waitedJob.load(), nullptr);
                self->stopRequest.store(CORETHREAD_STOP_NONE);
            });
        alien.join();
        // Compares the sign of the run state, negative for cancelled, with the row. The join above
        // makes sure that the wait is over.
        EXPECT_EQ(StateOf(job)->runState.load() < 0, row.cancelled)
            << "stop " << int(row.stop) << " options " << row.options;
    }
}

} // namespace
