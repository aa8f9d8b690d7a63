// The worker loop and job execution on core threads: the deque's growth and standalone reset, balancing once
// before sleeping, the helping mode's early return, a wake between re-arm and sleep, return-idle queues, deferral
// at depth 64, drains, the main thread's queue and its binding, and the events of one scripted run.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>
#include <vector>

#include "coretimer.h"
#include "jobtest_support.h"
#include "zelvo/datadictionary.h"
#include "zelvo/memoryglobals.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

class WorkerLoopTest : public JobLayerTest
{
};

// Uses the steady clock, as the callers do for their starting point, so a change of the system
// time cannot bend the measured spans.
Float64 Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<Float64>(std::chrono::steady_clock::now() - since).count();
}

// Jobs 0 to 9 are pushed and 0 to 4 stolen, then 10 to 999 are pushed. That leaves 1000 - 5 = 995
// live entries, too many for 512 slots, so doubling ends at 1024. Stealing takes the oldest entry
// from the top, popping the newest from the bottom.
TEST_F(WorkerLoopTest, DequeGrowsByDoublingAndKeepsItsOrder)
{
    StartLayer(1);
    LocalDeque deque;
    // The deque starts with no buffer and a size of one, so the very first pushes already go
    // through growth.
    deque.buffer = nullptr;
    deque.entryCount = 1;
    deque.mask = 0;
    std::vector<JobInterfacePart*> jobs(1000);
    // Made-up addresses, distinct and never null. The deque only stores and returns them, so they
    // are never dereferenced.
    for (size_t i = 0; i < jobs.size(); ++i)
        jobs[i] = reinterpret_cast<JobInterfacePart*>(UIntPtr(i + 1) * 16);
    // Some taken from the top first, so that growth must move a live range that does not start at 0.
    for (size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(CoreThreadContext::PushLocal(&deque, jobs[i]));
    JobInterfacePart* taken = nullptr;
    for (size_t i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(StealLocalTop(&deque, &taken));
        EXPECT_EQ(taken, jobs[i]);
    }
    for (size_t i = 10; i < jobs.size(); ++i)
        ASSERT_TRUE(CoreThreadContext::PushLocal(&deque, jobs[i]));
    EXPECT_EQ(deque.entryCount, 1024);
    EXPECT_EQ(deque.bottom.load() - deque.top.load(), 995);
    // The decrement happens in the condition, so the body sees 999 down to 5, just the entries
    // that were not stolen.
    for (size_t i = jobs.size(); i-- > 5;)
    {
        ASSERT_TRUE(PopLocalBottom(&deque, &taken)) << i;
        EXPECT_EQ(taken, jobs[i]);
    }
    EXPECT_FALSE(PopLocalBottom(&deque, &taken));
    EXPECT_FALSE(StealLocalTop(&deque, &taken));
    // This deque belongs to no thread, so its buffer has to be freed by hand.
    HookFree(deque.buffer);
}

TEST_F(WorkerLoopTest, IdleWorkerBalancesOnceThenSleeps)
{
    StartLayer(1);
    // Both settings are kept and put back at the end. With an idle time of 0 and dynamic idling
    // off, the worker goes to sleep without a spinning phase, in which it might balance again.
    Float64 idle = _queue->idleTime;
    Bool dynamic = g_dynamicWorkerIdling;
    _queue->idleTime = 0;
    g_dynamicWorkerIdling = false;
    // Jobs in flight make the balancing step look (a pass without them returns at once, not counted apart).
    Int64 before = PrivateGetBalanceCalls();
    JobRef job = MakeStateJob();
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(job), -1);
    ASSERT_TRUE(WaitFor([&] { return IsFinished(job) && IsIdleAsleep(_queue->threads[0]); }));
    // Time for a wrongly repeated pass to happen and be counted. Reading the counter at once could
    // miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(PrivateGetBalanceCalls() - before, 1);
    _queue->idleTime = idle;
    g_dynamicWorkerIdling = dynamic;
}

TEST_F(WorkerLoopTest, HelpingModeReturnsOnAWakeWithoutSleeping)
{
    StartLayer(1);
    // A queue with no threads and no jobs: the waiter below finds nothing to run, and what ends
    // its call is the wake or a timeout.
    CoreJobQueue spinning;
    CoreJobQueue::Init(&spinning, "Spinning", false);
    spinning.idleTime = 0.5;
    std::atomic<bool> started{false};
    std::atomic<Float64> elapsed{-1};
    std::atomic<CoreThread*> record{nullptr};
    std::thread waiter(
        [&]
        {
            CoreThread* self = GetCurrentCoreThread();
            // Three times are kept well apart: the wake after about 20 ms, the end of the spin at
            // 0.5 s, and the sleep of up to 5 s. A result under 0.45 s therefore means the wake
            // ended the spin and no sleep came after it.
            self->waitTimeout = 5.0;
            record.store(self);
            started.store(true);
            auto start = std::chrono::steady_clock::now();
            JobInterfacePart* job = CoreThreadContext::GetNextJob(&spinning, self, 1);
            elapsed.store(Seconds(start));
            EXPECT_EQ(job, nullptr);
            self->waitTimeout = DBL_MAX;
        });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    // Gives the waiter time to get into its spin, so that the wake arrives during it rather than
    // ahead of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    record.load()->wakeCounter.Set();
    waiter.join();
    EXPECT_GE(elapsed.load(), 0.0);
    EXPECT_LT(elapsed.load(), 0.45) << "the spin ended at the wake, and no sleep followed";
}

TEST_F(WorkerLoopTest, NonFiniteOrNegativeIdleTimeSpinsNot)
{
    StartLayer(1);
    // Not a number, a negative time and infinity. None of them may be taken as a length to spin
    // for; infinity in particular would never run out.
    for (Float64 idle : {std::nan(""), -1.0, HUGE_VAL})
    {
        CoreJobQueue queue;
        CoreJobQueue::Init(&queue, "Idle", false);
        queue.idleTime = idle;
        // Starts at -1, so a caller that never got to the measurement fails the lower bound.
        std::atomic<Float64> elapsed{-1};
        std::thread caller(
            [&]
            {
                CoreThread* self = GetCurrentCoreThread();
                // A wake already there: the helping mode comes back instead of sleeping.
                self->wakeCounter.Set();
                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(CoreThreadContext::GetNextJob(&queue, self, 1), nullptr);
                elapsed.store(Seconds(start));
            });
        caller.join();
        EXPECT_GE(elapsed.load(), 0.0) << "idle time " << idle;
        EXPECT_LT(elapsed.load(), 0.5) << "idle time " << idle;
    }
}

std::atomic<int> g_hookCalls{0};
// Only the first call sets the wake; later ones just count. The hook is a plain function pointer,
// so the counter is global and is cleared by the test.
void WakeBeforeSleep(CoreThread* thread)
{
    if (g_hookCalls.fetch_add(1) == 0)
        thread->wakeCounter.Set();
}

TEST_F(WorkerLoopTest, WakeBetweenRearmAndSleepIsNotLost)
{
    StartLayer(1);
    std::atomic<Float64> elapsed{-1};
    g_hookCalls.store(0);
    std::thread sleeper(
        [&]
        {
            CoreThread* self = GetCurrentCoreThread();
            self->waitTimeout = 5.0;
            // The hook puts the wake into the narrow gap after the counter was re-armed and before
            // the thread sleeps. Were it lost there, the sleep would last its full 5 s and break
            // the 2 s bound.
            PrivateSetBeforeSleepHook(&WakeBeforeSleep);
            auto start = std::chrono::steady_clock::now();
            JobInterfacePart* job = nullptr;
            EXPECT_TRUE(CoreThreadContext::WaitForWork(self, &job, 0, false));
            elapsed.store(Seconds(start));
            // The hook is taken out before the thread ends, so that no other sleeping thread calls
            // it in a later test.
            PrivateSetBeforeSleepHook(nullptr);
            self->waitTimeout = DBL_MAX;
        });
    sleeper.join();
    EXPECT_GE(g_hookCalls.load(), 1);
    EXPECT_LT(elapsed.load(), 2.0);
}

TEST_F(WorkerLoopTest, StandaloneThreadShrinksBeforeItSleepsInThePool)
{
    StartLayer(1);
    std::atomic<CoreThread*> record{nullptr};
    // The body runs on a thread of its own and fills that thread's deque and inbox from inside, so
    // both have grown before the thread turns to the pool.
    JobRef body = MakeStateJob(
        [&](TestJob*)
        {
            CoreThread* self = GetCurrentCoreThread();
            record.store(self);
            // 600 on the deque and 1000 in the inbox: both grow well beyond 256.
            for (int i = 0; i < 600; ++i)
            {
                JobRef job = MakeStateJob();
                (void)CoreThreadContext::PushLocal(&self->context.deque, PartOf(job));
                // The deque holds a bare part, so a reference is added on its behalf. Without it
                // the JobRef would destroy the job at the end of this pass.
                zelvo::AddReference(job.Get());
            }
            for (int i = 0; i < 1000; ++i)
            {
                JobRef job = MakeStateJob();
                (void)self->context.inbox.Push(PartOf(job));
                zelvo::AddReference(job.Get());
            }
            // 600 entries do not fit into 512 slots, so the doubling has reached at least 1024.
            EXPECT_GE(self->context.deque.entryCount, 1024);
        });
    ASSERT_TRUE(StartJobThread(PartOf(body), THREADPRIORITY_NORMAL));
    ASSERT_TRUE(WaitFor([&] { return IsFinished(body) && record.load(); }));
    CoreThread* standalone = record.load();
    // The body being finished is too early to look, as the thread still has 1600 jobs and its
    // buffers to deal with. Only once it is pooled and asleep are the sizes read.
    ASSERT_TRUE(WaitFor([&] { return standalone->pooled.load() == 1 && IsIdleAsleep(standalone); }));
    // The mask is always the size less one, so 256 slots go with 255. The two have to shrink
    // together, or indices would point outside the buffer.
    EXPECT_EQ(standalone->context.deque.mask, 255);
    EXPECT_EQ(standalone->context.deque.entryCount, 256);
    EXPECT_LE(standalone->context.inbox.PrivateGetListedCount(), 1);
    EXPECT_LE(standalone->context.inbox.PrivateGetWriteBlock()->mask + 1, 256u);
}

TEST_F(WorkerLoopTest, ReturnIdleQueueSendsItsWorkerToThePool)
{
    StartLayer(1);
    CoreJobQueue returning;
    CoreJobQueue::Init(&returning, "Returning", true);
    // With returnIdle set and no idle time, the worker does not sleep in its own queue when the
    // work is done, but gives its thread back to the pool.
    returning.returnIdle = 1;
    returning.idleTime = 0;
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&returning, THREADPRIORITY_NORMAL, 1, nullptr));
    CoreThread* worker = returning.threads[0];
    // Taken before the job goes out, so the later check sees exactly this one thread arriving,
    // however many were pooled already.
    Int pooled = IdlePool::Count();
    JobRef job = MakeStateJob();
    CoreJobQueue::Enqueue(&returning, nullptr, PartOf(job), -1);
    ASSERT_TRUE(WaitFor([&] { return IsFinished(job); }));
    EXPECT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); })) << "the worker gave its thread back";
    // Its thread sleeps in the pool (and is not on its way there when the layer stops).
    EXPECT_TRUE(WaitFor([&] { return IdlePool::Count() == pooled + 1; }));
    // The queue is a local object, so it is shut down before it goes out of scope.
    CoreJobQueue::Shutdown(&returning);
}

TEST_F(WorkerLoopTest, DeferralStopsAtDepth64)
{
    StartLayer(1);
    CoreThread* self = GetCurrentCoreThread();
    JobRef marker = MakeStateJob();
    JobInterfacePart* saved = self->currentJob.load();
    // The main thread is made to look as if it were inside a job. After each call the marker must
    // still be current, whether the job was deferred or run in place.
    self->currentJob.store(PartOf(marker));
    struct Row
    {
        Int32 depth;
        bool inline_;
    };
    // The two sides of the limit: at depth 63 the job goes onto the thread's own deque, and at 64
    // it is run at once instead.
    for (Row row : {Row{63, false}, Row{64, true}})
    {
        JobRef job = MakeStateJob();
        // The reference that travels with the job into DeferOrRunJob. The JobRef keeps its own, so
        // the run count can still be read afterwards.
        zelvo::AddReference(job.Get());
        self->nestingDepth.store(row.depth);
        DeferOrRunJob(self, PartOf(job));
        self->nestingDepth.store(0);
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), row.inline_ ? 1 : 0) << "depth " << row.depth;
        EXPECT_EQ(self->currentJob.load(), PartOf(marker)) << "depth " << row.depth;
        if (!row.inline_)
        {
            EXPECT_EQ(self->context.deque.bottom.load() - self->context.deque.top.load(), 1);
            // Takes the deferred job off the deque and runs it, which also empties the deque for
            // the next row. The marker is set again afterwards, because this step runs as a new
            // current job.
            EXPECT_TRUE(RunStep(self, 2));
            EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
            self->currentJob.store(PartOf(marker));
        }
    }
    self->currentJob.store(saved);
}

// Of six jobs the odd ones refuse automatic cancellation. A soft drain finishes 0, 2 and 4 and
// keeps 1, 3 and 5; a drain that drops all finishes six. Finished here means without being run, so
// every run count stays 0.
TEST_F(WorkerLoopTest, DrainKeepsNoAutoCancelJobsInOrderOrDropsAll)
{
    StartLayer(2);
    // The workers are held, so nothing but this thread touches the inbox while it is filled,
    // drained and counted.
    Hold();
    CoreThread* worker = _queue->threads[1];
    for (bool dropAll : {false, true})
    {
        std::vector<JobRef> jobs;
        for (int i = 0; i < 6; ++i)
        {
            jobs.push_back(MakeStateJob({}, i % 2 ? JOB_OPTION_NO_AUTO_CANCEL : 0));
            zelvo::AddReference(jobs.back().Get());
            ASSERT_TRUE(worker->context.inbox.Push(PartOf(jobs.back())));
        }
        Int64 drained = worker->drainedJobs.load();
        DrainCoreThread(worker, dropAll);
        EXPECT_EQ(worker->drainedJobs.load() - drained, dropAll ? 6 : 3) << "drop all " << dropAll;
        EXPECT_EQ(InboxOf(1), dropAll ? 0 : 3) << "drop all " << dropAll;
        for (int i = 0; i < 6; ++i)
        {
            bool kept = !dropAll && i % 2;
            EXPECT_EQ(IsFinished(jobs[size_t(i)]), !kept) << "job " << i << " drop all " << dropAll;
            EXPECT_EQ(TestJob::Of(jobs[size_t(i)])->invokes.load(), 0) << "job " << i;
        }
        for (int i = 1; !dropAll && i < 6; i += 2)
        {
            JobInterfacePart* next = nullptr;
            ASSERT_TRUE(worker->context.inbox.Pop(&next));
            EXPECT_EQ(next, PartOf(jobs[size_t(i)])) << "kept in order";
            // The kept jobs are finished by hand, which leaves the inbox empty for the second pass
            // and its counts of 6 and 0.
            FinishUnrunJob(next);
        }
    }
}

TEST_F(WorkerLoopTest, RetiredWorkerRunsTheJobsItKeeps)
{
    StartLayer(2);
    Hold();
    CoreThread* worker = _queue->threads[1];
    JobRef kept = MakeStateJob({}, JOB_OPTION_NO_AUTO_CANCEL);
    // Index 1 puts the job on the very worker that is about to be retired.
    CoreJobQueue::Enqueue(_queue, nullptr, PartOf(kept), 1);
    ASSERT_TRUE(RetireCoreThread(worker, true, false));
    EXPECT_TRUE(WaitFor([&] { return IsFinished(kept); })) << "its waiter returns";
    // The job refuses automatic cancellation, so retiring must run it and not finish it unrun.
    // Someone waiting for it then gets a real result.
    EXPECT_EQ(TestJob::Of(kept)->invokes.load(), 1);
}

TEST_F(WorkerLoopTest, MainThreadQueueSteps)
{
    StartLayer(1);
    CoreThread* main = GetMainCoreThread();
    ASSERT_EQ(GetCurrentCoreThread(), main);
    std::vector<JobRef> jobs;
    for (int i = 0; i < 3; ++i)
    {
        jobs.push_back(MakeStateJob());
        CoreJobQueue::Enqueue(GetMainThreadCoreQueue(), nullptr, PartOf(jobs.back()), 0);
    }
    // The time limit is looked at after a step and not before the first one, so even 0.0 makes
    // progress by one job. Which of the three ran is left open; only the sum is checked.
    RunMainThreadJobs(main, 0.0);
    int ran = 0;
    for (const JobRef& job : jobs)
        ran += TestJob::Of(job)->invokes.load();
    EXPECT_EQ(ran, 1) << "a limit of 0 runs one step";
    // A limit this large never runs out, so the call ends when the queue is empty. The job that
    // already ran must not run a second time.
    ExecuteMainThreadJobs(GetMainThreadCoreQueue(), DBL_MAX);
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(TestJob::Of(jobs[i])->invokes.load(), 1) << "job " << i;
    EXPECT_EQ(GetMainThreadBindingState(), 2);

    // Waiting main-thread jobs are finished unrun when the queue stops.
    std::vector<JobRef> waiting;
    for (int i = 0; i < 3; ++i)
    {
        waiting.push_back(MakeStateJob());
        CoreJobQueue::Enqueue(GetMainThreadCoreQueue(), nullptr, PartOf(waiting.back()), 0);
    }
    EXPECT_EQ(CancelMainThreadJobs(), main);
    for (size_t i = 0; i < waiting.size(); ++i)
    {
        EXPECT_TRUE(IsFinished(waiting[i])) << "job " << i;
        EXPECT_EQ(TestJob::Of(waiting[i])->invokes.load(), 0) << "job " << i;
    }
}

TEST_F(WorkerLoopTest, FirstExecutorBindsTheMainThreadOnceAndFollowsActivation)
{
    StartLayer(1, false);
    ObservableRef activation = RunLoopDefaults::ObservableActivationChange();
    ASSERT_TRUE(activation);
    // Other observers may already be there, so the test compares against this number and not
    // against a fixed one.
    Int observers = activation.GetObserverCount();
    std::atomic<int> ready{0};
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    std::vector<pid_t> tids(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&, t]
            {
                tids[size_t(t)] = gettid();
                ready.fetch_add(1);
                // Both threads spin until the other is there too, so they reach the first call
                // nearly together and compete for the binding.
                while (ready.load() < 2)
                {
                }
                ExecuteMainThreadJobs(GetMainThreadCoreQueue(), 0.0);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(GetMainThreadBindingState(), 2);
    // Two threads raced, yet one observer was added: the loser of the race must not register
    // again.
    EXPECT_EQ(activation.GetObserverCount(), observers + 1) << "bound once";
    pid_t bound = GetCoreThreadId(GetMainCoreThread());
    EXPECT_TRUE(bound == tids[0] || bound == tids[1]) << "the first executor is the main thread";
    EXPECT_TRUE(activation.NotifyTyped<Bool>(true));
    EXPECT_TRUE(IsMemoryApplicationActive());
    EXPECT_TRUE(activation.NotifyTyped<Bool>(false));
    EXPECT_FALSE(IsMemoryApplicationActive());
    // The observable outlives this test, so its observers are taken off here.
    activation.PrivateDisconnectAll();
}

TEST_F(WorkerLoopTest, EventsOfAScriptedRun)
{
    Bool logging = g_logCoreJobs;
    // Switched on before the layer starts, and put back at the end, since the flag is global.
    g_logCoreJobs = true;
    StartLayer(4);
    CoreThread* main = GetMainCoreThread();
    (void)DrainRing(main);
    // With the workers held, the single job and the batch stay queued while the main thread's
    // events are read, and what the workers record later comes from these six jobs.
    Hold();
    for (Int32 i = 0; i < 4; ++i)
        (void)DrainRing(_queue->threads[i]);
    // 0x104 with the target, 0x10D with the count.
    JobRef single = MakeStateJob();
    CoreJobQueue::Enqueue(_queue, main, PartOf(single), -1);
    std::vector<JobRef> batch;
    std::vector<JobInterfacePart*> parts;
    for (int i = 0; i < 5; ++i)
    {
        batch.push_back(MakeStateJob());
        parts.push_back(PartOf(batch.back()));
    }
    CoreJobQueue::EnqueueBatch(_queue, main, nullptr, parts.data(), Int(parts.size()), 0);
    std::vector<ThreadProfileEvent> events = DrainRing(main);
    bool handed = false;
    bool distributed = false;
    for (const ThreadProfileEvent& event : events)
    {
        if (event._type == 0x104)
        {
            handed = true;
            EXPECT_EQ(event._parameter16, 0);
            EXPECT_EQ(event._job, UInt64(UIntPtr(PartOf(single))));
        }
        if (event._type == 0x10D)
        {
            distributed = true;
            // One event stands for the whole batch and carries its size, 5, instead of one event
            // per job.
            EXPECT_EQ(event._parameter32, 5u);
            EXPECT_LE(event._parameter16, 0xFFFF);
        }
    }
    EXPECT_TRUE(handed);
    EXPECT_TRUE(distributed);
    Release();
    ASSERT_TRUE(WaitFor([&] { return IsFinished(single); }));
    for (const JobRef& job : batch)
        ASSERT_TRUE(WaitFor([&] { return IsFinished(job); }));
    // The sleep events are expected below, so the rings are read only after each worker has gone
    // to sleep again.
    for (Int32 i = 0; i < 4; ++i)
        ASSERT_TRUE(WaitFor([&] { return IsIdleAsleep(_queue->threads[i]); }));
    // The single job may have been stolen by another worker: every worker's ring is read.
    events.clear();
    for (Int32 i = 0; i < 4; ++i)
    {
        std::vector<ThreadProfileEvent> ring = DrainRing(_queue->threads[i]);
        events.insert(events.end(), ring.begin(), ring.end());
    }
    bool ran = false;
    bool slept = false;
    for (const ThreadProfileEvent& event : events)
    {
        if (event._type == 0x503 && event._job == UInt64(UIntPtr(PartOf(single))))
        {
            ran = true;
            EXPECT_EQ(event._parameterPtr, 0u) << "a plain job has no group";
            EXPECT_EQ(event._code, UInt64(UIntPtr(reinterpret_cast<const void*>(&TestJob::Invoke))));
            // The run time is split over two fields: the upper 16 of its 48 bits and the lower 32.
            // An upper part of 1 with a lower part of 0 gives 2^32. A small negative time would
            // have bit 47 set and fail the check below.
            UInt64 runTime = (UInt64(event._parameter16) << 32) | event._parameter32;
            EXPECT_LT(runTime, UInt64(1) << 47);
        }
        if (event._type == 0x701 || event._type == 0x702)
        {
            slept = true;
            EXPECT_EQ(event._parameter16, 0) << "nesting depth";
            EXPECT_EQ(event._parameter32, 0u) << "parked total";
        }
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(slept);

    // A steal: worker 0 alone released finds worker 3's jobs by balancing (0x301 and 0x501 with victim 3).
    for (Int32 i = 0; i < 4; ++i)
        _queue->threads[i]->parkedState.store(1);
    // The parked states were set to 1 by hand just before, so the workers stay put while worker 3
    // is loaded.
    Release();
    std::vector<JobRef> loaded;
    for (int i = 0; i < 3; ++i)
    {
        loaded.push_back(MakeStateJob());
        CoreJobQueue::Enqueue(_queue, main, PartOf(loaded.back()), 3);
    }
    for (Int32 i = 0; i < 4; ++i)
        (void)DrainRing(_queue->threads[i]);
    // Worker 0 alone may run now. Its own inbox is empty, so any job it gets has to come from
    // worker 3.
    _queue->threads[0]->parkedState.store(0);
    // A worker balances once before it sleeps; a pass that found the role taken is retried by waking it again.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            WakeCoreThread(_queue->threads[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Of the three jobs two are taken and one stays behind, which matches the two steal
            // events and two results counted below. Worker 0 being asleep means that it has also
            // run what it took.
            return InboxOf(3) == 1 && IsIdleAsleep(_queue->threads[0]);
        }))
        << "inbox of 3: " << InboxOf(3) << ", worker 0 pending " << _queue->threads[0]->context.PendingJobs()
        << ", waiters " << _queue->threads[0]->wakeCounter.waiters.load() << ", idle dummy "
        << (_queue->threads[0]->currentJob.load() == GetWaitingForWorkDummy());
    events = DrainRing(_queue->threads[0]);
    int stolen = 0;
    int results = 0;
    for (const ThreadProfileEvent& event : events)
    {
        if (event._type == 0x301)
        {
            ++stolen;
            EXPECT_EQ(event._parameter16, 3) << "victim";
        }
        if (event._type == 0x501)
        {
            ++results;
            EXPECT_EQ(event._parameter16, 3) << "victim";
        }
    }
    EXPECT_EQ(stolen, 2);
    EXPECT_EQ(results, 2);
    // Frees the other workers as well, so that worker 3 can run the job left in its inbox and the
    // final waits can end.
    for (Int32 i = 0; i < 4; ++i)
        _queue->threads[i]->parkedState.store(0);
    Release();
    for (const JobRef& job : loaded)
        EXPECT_TRUE(WaitFor([&] { return IsFinished(job); }));
    g_logCoreJobs = logging;
}

} // namespace
