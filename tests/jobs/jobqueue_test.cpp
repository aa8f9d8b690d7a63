// Job queue objects: configuration by type and mode, the creator's token, destinations, ExecuteJobs, the built-in
// queues and the destruction that runs or finishes every job still waiting on the queue's workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "corejobgroup.h"
#include "jobtest_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::PartOf;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

// Drives queue objects through the public JobQueue calls and then reads the core records behind
// them: workers, stop flags, spin time and inboxes. A fixture test starts the layer, makes queues
// with Make, which keeps a reference in _made and leaves the creator's token in _token, and moves
// jobs with Enqueue and Wait. Dropping those references is what starts a queue's destruction, so
// the release tests empty _made or move its entry out first. The last test stands apart from the
// fixture and runs against a started object system.
class JobQueueTest : public zelvotest::JobLayerTest
{
protected:
    void StartQueues(Int workers)
    {
        StartLayer(workers);
        // A failed assertion leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(InitJobQueues());
    }
    void TearDown() override
    {
        // The built-in queue objects have to go while the layer they sit on is still up, so the
        // base class is torn down last.
        FreeJobQueues();
        JobLayerTest::TearDown();
    }

    // A queue made through the interface, released at the end of the test.
    JobQueueImpl* Make(Int32 type, Int count, Int32 mode, const Char* name = "Test Queue")
    {
        // Overwrites _token on each successful call. A test that makes two queues must copy the
        // first token before it makes the second.
        Result<JobQueueImpl*> made = JobQueue::Alloc(type, count, mode, name, &_token);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Callers check for nullptr themselves.
        EXPECT_TRUE(made) << "type " << type << " count " << count << " mode " << mode;
        if (!made)
            return nullptr;
        // Adopt takes over the reference that Alloc handed out, without adding one. The raw
        // pointer returned below is good only while a reference, normally this entry, is held.
        _made.push_back(JobQueueRef::Adopt(made.GetValue()));
        return made.GetValue();
    }
    static void Enqueue(const JobRef& job, JobQueueImpl* queue)
    {
        // ResolveCoreJobQueue also accepts the markers JOBQUEUE_NONE and JOBQUEUE_CURRENT, and
        // JOBQUEUE_CURRENT depends on the thread that asks. The method is static and uses the
        // current thread, so jobs can call it from a worker as well.
        EnqueueJobOnCoreQueue(PartOf(job), ResolveCoreJobQueue(queue), GetCurrentCoreThread());
    }
    static Bool Wait(const JobRef& job, Float64 timeout = 20.0)
    {
        // Tests pass a timeout of 0 where the job must already have finished, and keep the default
        // where a worker still has to get to it.
        return WaitForJob(PartOf(job)->state.load(), PartOf(job), timeout, 0);
    }

    JobQueueToken _token = nullptr;
    // One reference for each queue from Make. Entries a test leaves here are dropped with the
    // fixture object, after TearDown has returned.
    std::vector<JobQueueRef> _made;
};

TEST_F(JobQueueTest, AllocRefusesBadConfigurations)
{
    StartQueues(2);
    // Each row breaks one rule. For types 3 and 4, mode 4 wants exactly one thread, so both 2 and
    // 0 are refused, although a count of 0 is accepted with mode 2 in the next test.
    struct Row
    {
        Int32 type;
        Int count;
        Int32 mode;
        const char* message;
    } rows[] = {
        {0, 1, 1, "Queue type 0 is not supported."},
        {3, 2, 4, "Only one thread is supported."},
        {4, 0, 4, "Only one thread is supported."},
        {4, -1, 1, "The thread count must not be negative."},
    };
    for (const Row& row : rows)
    {
        // A local token that starts as null, so the check after the refusal notices if Alloc wrote
        // one.
        JobQueueToken token = nullptr;
        Result<JobQueueImpl*> made = JobQueue::Alloc(row.type, row.count, row.mode, "Refused", &token);
        EXPECT_TRUE(zelvotest::ErrorMatches(made, CORE_ERROR::ILLEGAL_ARGUMENT, row.message))
            << "type " << row.type << " count " << row.count << " mode " << row.mode;
        EXPECT_EQ(token, nullptr);
    }
}

TEST_F(JobQueueTest, TypesAndModesConfigureTheWorkers)
{
    StartQueues(3);
    // The type decides the priority: lowest for 2, below normal for 3, normal for 4, 5 and 7. In
    // these rows mode 3 sets returnIdle, mode 8 sets noHelping and mode 11 sets both. A count of 0
    // gives as many workers as the layer started, here 3, and type 1 gets none even when 5 are
    // asked for.
    struct Row
    {
        Int32 type;
        Int count;
        Int32 mode;
        Int workers;
        Int16 priority;
        bool spins;
        UChar returnIdle;
        UChar noHelping;
        UChar queueKind;
    } rows[] = {
        {2, 2, 1, 2, THREADPRIORITY_LOWEST, false, 0, 0, 0},
        {3, 2, 1, 2, THREADPRIORITY_BELOW_NORMAL, true, 0, 0, 0},
        {4, 0, 2, 3, THREADPRIORITY_NORMAL, false, 0, 0, 0},
        {5, 1, 1, 1, THREADPRIORITY_NORMAL, false, 0, 0, 0},
        {7, 2, 3, 2, THREADPRIORITY_NORMAL, false, 1, 0, 0},
        {4, 2, 8, 2, THREADPRIORITY_NORMAL, false, 0, 1, 0},
        {4, 2, 11, 2, THREADPRIORITY_NORMAL, false, 1, 1, 0},
        {4, 1, 9, 1, THREADPRIORITY_NORMAL, true, 0, 0, 0},
        {1, 5, 4, 0, 0, true, 0, 0, 1},
    };
    for (const Row& row : rows)
    {
        JobQueueImpl* queue = Make(row.type, row.count, row.mode);
        ASSERT_NE(queue, nullptr);
        CoreJobQueue* record = queue->coreQueue;
        std::string name = "type " + std::to_string(row.type) + " mode " + std::to_string(row.mode);
        // The token compares equal to the queue's core record, so two queues alive at the same
        // time have different tokens. Compare it inside the loop, since the next Make replaces it.
        EXPECT_EQ(_token, record) << name;
        EXPECT_EQ(record->handle, queue) << name;
        // A queue made through Alloc owns its core record. The objects for the pool and the main
        // thread queue show 0 in TheBuiltInQueues.
        EXPECT_EQ(queue->owned, 1) << name;
        EXPECT_EQ(JobQueue::GetThreadCount(queue), row.workers) << name;
        // Only whether the workers spin at all is checked, not for how long.
        EXPECT_EQ(record->idleTime > 0, row.spins) << name;
        EXPECT_EQ(record->returnIdle, row.returnIdle) << name;
        EXPECT_EQ(record->noHelping, row.noHelping) << name;
        EXPECT_EQ(record->queueKind, row.queueKind) << name;
        // The type 1 row has no threads, so this loop is skipped and the priority 0 in that row is
        // never compared.
        for (Int32 i = 0; i < record->threadCount; ++i)
        {
            EXPECT_EQ(record->threads[i]->priority, row.priority) << name;
            EXPECT_EQ(record->threads[i]->kind, CORETHREAD_WORKER) << name;
        }
    }
}

TEST_F(JobQueueTest, TheExecutionQueueHasOneWorkerOfItsOwnWhoseWaitsBlock)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(3, 1, 4, "Execution Queue");
    ASSERT_NE(queue, nullptr);
    CoreJobQueue* record = queue->coreQueue;
    ASSERT_EQ(record->threadCount, 1);
    CoreThread* worker = record->threads[0];
    EXPECT_EQ(worker->kind, CORETHREAD_STANDALONE);
    EXPECT_EQ(worker->priority, THREADPRIORITY_BELOW_NORMAL);
    EXPECT_EQ(worker->nonWorker.load(), 1);
    // Work this worker sends to JOBQUEUE_CURRENT goes to the pool, not back to its own queue.
    EXPECT_EQ(worker->defaultQueue, GetDefaultCoreQueue());
    EXPECT_STREQ(record->name, "Execution Queue");

    // The first job waits for a second one on the same queue: a helping wait would run it inside.
    JobRef second = zelvotest::MakeStateJob();
    // Starts as true, so a false at the end proves that the wait really ran and gave up.
    std::atomic<bool> sawFinished{true};
    // The only worker is busy in this job, so the second one cannot start and the wait runs out
    // after 0.2 seconds with false.
    JobRef first = zelvotest::MakeStateJob([&](TestJob*) { sawFinished.store(Wait(second, 0.2)); });
    // The order matters: if the second job went in ahead, it could be finished before the wait
    // began and the wait would return true.
    Enqueue(first, queue);
    Enqueue(second, queue);
    ASSERT_TRUE(Wait(first));
    EXPECT_FALSE(sawFinished.load());
    ASSERT_TRUE(Wait(second));
    EXPECT_EQ(TestJob::Of(second)->invokes.load(), 1);
}

TEST_F(JobQueueTest, ThreadCountsAndTheNestingLimit)
{
    StartQueues(3);
    EXPECT_EQ(JobQueue::GetThreadCount(GetDefaultJobQueue()), 3);
    EXPECT_EQ(JobQueue::GetThreadCount(JOBQUEUE_NONE), 0);
    // Asked from the test thread, JOBQUEUE_CURRENT resolves to that thread's default queue, which
    // is the pool with its 3 workers.
    EXPECT_EQ(JobQueue::GetThreadCount(JOBQUEUE_CURRENT), 3);
    // The nesting variant gives 1 where the plain count would be 0: the threadless queue has no
    // workers but still counts as one thread. A limit of 0 on the pool also gives 1, while a limit
    // of 4 gives all 3 workers.
    EXPECT_EQ(JobQueue::GetThreadCountForNesting(JOBQUEUE_NONE, 4), 1);
    EXPECT_EQ(JobQueue::GetThreadCountForNesting(GetDefaultJobQueue(), 4), 3);
    EXPECT_EQ(JobQueue::GetThreadCountForNesting(GetDefaultJobQueue(), 0), 1);
    EXPECT_EQ(JobQueue::GetThreadCount(JobQueue::GetServiceIOQueue()), 3);
}

TEST_F(JobQueueTest, AParkedQueueRunsItsJobsOnlyThroughExecuteJobs)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(6, 4, 2, "Parked");
    ASSERT_NE(queue, nullptr);
    CoreJobQueue* record = queue->coreQueue;
    // Type 6 gets a single worker record, although a count of 4 was passed.
    ASSERT_EQ(record->threadCount, 1);
    CoreThread* worker = record->threads[0];
    EXPECT_EQ(worker->priority, THREADPRIORITY_IDLE);
    EXPECT_EQ(worker->parkedState.load(), 1);
    EXPECT_EQ(record->queueKind, 1);

    std::atomic<CoreThread*> ranOn{nullptr};
    JobRef job = zelvotest::MakeStateJob([&](TestJob*) { ranOn.store(GetCurrentCoreThread()); });
    Enqueue(job, queue);
    // Leaves time for a worker to take the job if one were running. That the worker has no thread
    // handle, checked below, explains why none does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 0);
    EXPECT_FALSE(worker->hasHandle.load());

    // The run is logged into the parked worker's ring, and its event time stays as it was.
    worker->context.profiling.store(1);
    const UInt64 eventTime = worker->context.lastEventTime;
    JobQueue::ExecuteJobs(queue, 0);
    worker->context.profiling.store(0);
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
    // The job ran on the thread that called ExecuteJobs and saw that thread as current, even
    // though the event is logged under the parked worker.
    EXPECT_EQ(ranOn.load(), GetCurrentCoreThread());
    EXPECT_EQ(worker->context.lastEventTime, eventTime);
    int runEvents = 0;
    // Only events that carry this job's address are counted, so other entries in the ring do not
    // disturb the result.
    for (const ThreadProfileEvent& event : zelvotest::DrainRing(worker))
        runEvents += event._type == 0x503 && event._job == UInt64(UIntPtr(PartOf(job))) ? 1 : 0;
    EXPECT_EQ(runEvents, 1);
    EXPECT_TRUE(Wait(job, 0));
    EXPECT_EQ(worker->parkedState.load(), 1);

    // Jobs still waiting when the queue goes run before the release returns.
    JobRef late = zelvotest::MakeStateJob();
    Enqueue(late, queue);
    _made.clear();
    EXPECT_EQ(TestJob::Of(late)->invokes.load(), 1);
}

TEST_F(JobQueueTest, SetIdleSpinTimeIsLimited)
{
    StartQueues(1);
    JobQueueImpl* queue = Make(4, 1, 1);
    ASSERT_NE(queue, nullptr);
    // The value is limited to the range 0 to 0.1: 5 becomes 0.1, -1 becomes 0, and 0.05 stays. NaN
    // compares false with everything, so a limit built on plain comparisons can let it through; it
    // has to end up as 0.
    struct Row
    {
        Float64 seconds;
        Float64 stored;
    } rows[] = {{5, 0.1}, {-1, 0}, {0.05, 0.05}, {std::nan(""), 0}, {INFINITY, 0.1}, {-INFINITY, 0}};
    for (const Row& row : rows)
    {
        JobQueue::SetIdleSpinTime(queue, _token, row.seconds);
        EXPECT_EQ(queue->coreQueue->idleTime, row.stored) << "seconds " << row.seconds;
    }
}

TEST_F(JobQueueTest, ChangesWithoutTheTokenWriteTheirLineAndChangeNothing)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(4, 2, 1);
    ASSERT_NE(queue, nullptr);
    // Copied now because the next Make puts the other queue's token into _token.
    JobQueueToken token = _token;
    JobQueueImpl* other = Make(4, 1, 1);
    ASSERT_NE(other, nullptr);
    // A genuine token, but of another queue, so a check that only looks for a non-null token would
    // not pass this test.
    JobQueueToken wrong = _token;
    CoreJobQueue* record = queue->coreQueue;
    const Float64 idle = record->idleTime;
    // The lambdas capture nothing and so convert to plain function pointers, which gives all five
    // calls one signature.
    struct Row
    {
        const char* line;
        void (*call)(JobQueueImpl*, JobQueueToken);
    } rows[] = {
        {"CRITICAL: Stop: You are not allowed to cancel a queue you haven't created.",
         [](JobQueueImpl* q, JobQueueToken t) { JobQueue::Cancel(q, t); }},
        {"CRITICAL: Stop: You are not allowed to cancel a queue you haven't created.",
         [](JobQueueImpl* q, JobQueueToken t) { JobQueue::CancelAndWait(q, t); }},
        {"CRITICAL: Stop: You are not allowed to enable thread affinity for a queue you haven't created.",
         [](JobQueueImpl* q, JobQueueToken t) { JobQueue::EnableThreadAffinity(q, t); }},
        {"CRITICAL: Stop: You are not allowed to enable the current thread for a queue you haven't created.",
         [](JobQueueImpl* q, JobQueueToken t) { JobQueue::AlwaysUseCurrentThread(q, t); }},
        {"CRITICAL: Stop: You are not allowed to modify the spin time for a queue you haven't created.",
         [](JobQueueImpl* q, JobQueueToken t) { JobQueue::SetIdleSpinTime(q, t, 0.0); }},
    };
    for (const Row& row : rows)
    {
        // The third value is a shutdown token. It works on the pool, as the CancelAndWait test at
        // the end of the fixture shows, but must be refused for a queue made by Alloc.
        for (JobQueueToken bad : {wrong, JobQueueToken(nullptr), JOBQUEUE_TOKEN_STOP_QUEUE})
        {
            // A new capture for each call, so exactly one line is expected every time.
            OutputCapture capture;
            row.call(queue, bad);
            std::vector<std::string> lines = OutputCapture::Lines();
            ASSERT_EQ(lines.size(), 1u) << row.line;
            // The text from " [" on is cut off before comparing, so only the message itself has to
            // match.
            EXPECT_EQ(lines[0].substr(0, lines[0].find(" [")), row.line);
        }
    }
    // Five calls with three tokens each have been refused by now; the record and the workers' stop
    // requests must look as they did before.
    EXPECT_EQ(record->idleTime, idle);
    EXPECT_EQ(record->carefulSteal, 0);
    EXPECT_EQ(record->lastThreadOptional, 0);
    for (Int32 i = 0; i < record->threadCount; ++i)
        EXPECT_EQ(record->threads[i]->stopRequest.load(), CORETHREAD_STOP_NONE);

    // With the token each takes effect.
    JobQueue::EnableThreadAffinity(queue, token);
    JobQueue::AlwaysUseCurrentThread(queue, token);
    // Affinity shows up as carefulSteal and leaves returnIdle alone, and the use of the current
    // thread shows up as lastThreadOptional.
    EXPECT_EQ(record->carefulSteal, 1);
    EXPECT_EQ(record->returnIdle, 0);
    EXPECT_EQ(record->lastThreadOptional, 1);
    // The changed queue must still run work. This has to come before the cancel, which ends its
    // workers.
    JobRef job = zelvotest::MakeStateJob();
    Enqueue(job, queue);
    EXPECT_TRUE(Wait(job));
    JobQueue::CancelAndWait(queue, token);
    // No polling is needed, as CancelAndWait returns only when the workers' threads are gone.
    for (Int32 i = 0; i < record->threadCount; ++i)
        EXPECT_FALSE(record->threads[i]->hasHandle.load()) << "worker " << i;
}

TEST_F(JobQueueTest, SetDestinationQueueOfAQueue)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(4, 2, 1);
    ASSERT_NE(queue, nullptr);
    JobQueueToken token = _token;
    JobQueueImpl* destination = Make(4, 1, 1, "Destination");
    ASSERT_NE(destination, nullptr);
    CoreJobQueue* record = queue->coreQueue;

    OutputCapture capture;
    // By now _token belongs to the destination, so it is the wrong one for this queue. These
    // refusals come back as errors only and print no line, unlike the calls in the previous test.
    ExpectError(JobQueue::SetQueueDestinationQueue(queue, destination, _token), CORE_ERROR::ILLEGAL_ARGUMENT,
                "You are not allowed change the destination queue.");
    ExpectError(JobQueue::SetQueueDestinationQueue(queue, JOBQUEUE_NONE, token), CORE_ERROR::JOB,
                "JOBQUEUE_NONE is an invalid queue for SetDestinationQueue()");
    EXPECT_TRUE(OutputCapture::Lines().empty());
    // JOBQUEUE_CURRENT is resolved for the calling test thread, whose queue is the pool, so the
    // workers keep the pool as their destination.
    EXPECT_TRUE(JobQueue::SetQueueDestinationQueue(queue, JOBQUEUE_CURRENT, token));
    for (Int32 i = 0; i < record->threadCount; ++i)
        EXPECT_EQ(record->threads[i]->defaultQueue, GetDefaultCoreQueue());

    ASSERT_TRUE(JobQueue::SetQueueDestinationQueue(queue, destination, token));
    for (Int32 i = 0; i < record->threadCount; ++i)
        EXPECT_EQ(record->threads[i]->defaultQueue, destination->coreQueue);
    // Work a worker of the queue sends to JOBQUEUE_CURRENT runs on the destination's worker.
    for (int round = 0; round < 4; ++round)
    {
        std::atomic<CoreThread*> ranOn{nullptr};
        JobRef inner = zelvotest::MakeStateJob([&](TestJob*) { ranOn.store(GetCurrentCoreThread()); });
        JobRef outer = zelvotest::MakeStateJob(
            [&](TestJob*)
            {
                // Runs on a worker of the queue. That worker's defaultQueue decides where
                // JOBQUEUE_CURRENT leads, not the queue the worker belongs to.
                EnqueueJobOnCoreQueue(PartOf(inner), ResolveCoreJobQueue(JOBQUEUE_CURRENT), GetCurrentCoreThread());
                EXPECT_EQ(JobQueue::GetDestinationQueue(), destination);
            });
        Enqueue(outer, queue);
        // The inner job is enqueued only from within the outer one. Both must finish before the
        // round ends, since their lambdas refer to its locals.
        ASSERT_TRUE(Wait(outer));
        ASSERT_TRUE(Wait(inner));
        // The destination has one worker, so threads[0] is the only thread of that queue the job
        // can have run on.
        EXPECT_EQ(ranOn.load(), destination->coreQueue->threads[0]) << "round " << round;
    }
}

TEST_F(JobQueueTest, SetDestinationQueueOfTheCallingThread)
{
    StartQueues(2);
    JobQueueImpl* destination = Make(4, 1, 1, "Destination");
    ASSERT_NE(destination, nullptr);
    // JOBQUEUE_CURRENT is refused here, while SetQueueDestinationQueue accepts it.
    struct Row
    {
        JobQueueImpl* destination;
        const char* message;
    } rows[] = {
        {JOBQUEUE_CURRENT, "JOBQUEUE_CURRENT is an invalid queue for SetDestinationQueue()"},
        {JOBQUEUE_NONE, "JOBQUEUE_NONE is an invalid queue for SetDestinationQueue()"},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        ExpectError(JobQueue::SetDestinationQueue(row.destination), CORE_ERROR::JOB, row.message);
        // This call reports twice: it returns the error and also writes it as a line.
        std::vector<std::string> lines = OutputCapture::Lines();
        ASSERT_EQ(lines.size(), 1u) << row.message;
        EXPECT_EQ(lines[0].substr(0, lines[0].find(" [")), std::string("CRITICAL: Stop: ") + row.message);
    }
    {
        OutputCapture capture;
        // Filled in by the job on a worker and read only after Wait has returned, so the two
        // threads do not touch it at the same time.
        Error refused;
        JobRef job = zelvotest::MakeStateJob(
            [&](TestJob*)
            {
                Result<void> set = JobQueue::SetDestinationQueue(destination);
                if (!set)
                    refused = set.GetError();
            });
        Enqueue(job, GetDefaultJobQueue());
        ASSERT_TRUE(Wait(job));
        EXPECT_TRUE(zelvotest::ErrorMatches(refused, CORE_ERROR::JOB,
                                            "You are not allowed to call SetDestinationQueue() from a worker thread"));
        std::vector<std::string> lines = OutputCapture::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, lines[0].find(" [")),
                  "CRITICAL: Stop: You are not allowed to call SetDestinationQueue() from a worker thread");
    }
    CoreThread* self = GetCurrentCoreThread();
    // Saved so the test thread can be given its own queue back at the end; the destination lives
    // no longer than this fixture.
    CoreJobQueue* before = self->defaultQueue;
    EXPECT_EQ(JobQueue::GetDestinationQueue(), GetDefaultJobQueue());
    ASSERT_TRUE(JobQueue::SetDestinationQueue(destination));
    EXPECT_EQ(self->defaultQueue, destination->coreQueue);
    EXPECT_EQ(JobQueue::GetDestinationQueue(), destination);
    self->defaultQueue = before;
}

TEST_F(JobQueueTest, ExecuteJobsIsForRunLoopQueues)
{
    StartQueues(2);
    JobQueueImpl* plain = Make(4, 1, 1);
    ASSERT_NE(plain, nullptr);
    {
        OutputCapture capture;
        JobQueue::ExecuteJobs(plain, 0);
        std::vector<std::string> lines = OutputCapture::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, lines[0].find(" [")),
                  "CRITICAL: Stop: You are not allowed to call this, only the main thread run loop may");
    }
    // A run-loop queue without a worker (and the threadless queue) has nothing waiting: back at once.
    JobQueueImpl* runLoop = Make(1, 0, 0);
    ASSERT_NE(runLoop, nullptr);
    OutputCapture capture;
    JobQueue::ExecuteJobs(runLoop, 0);
    JobQueue::ExecuteJobs(JOBQUEUE_NONE, 0);
    EXPECT_TRUE(OutputCapture::Lines().empty());
    JobRef job = zelvotest::MakeStateJob();
    Enqueue(job, runLoop);
    // With no worker to pass it to, the job is finished by the time Enqueue returns; no
    // ExecuteJobs call follows.
    EXPECT_TRUE(Wait(job, 0));
}

TEST_F(JobQueueTest, TheBuiltInQueues)
{
    // Only the layer is started, without InitJobQueues, so the state before the built-in queues
    // exist can be seen.
    StartLayer(3);
    // Before they exist: the threadless queue still runs jobs at once, JOBQUEUE_CURRENT is the thread's queue.
    EXPECT_EQ(JobQueue::GetMainThreadQueue(), nullptr);
    EXPECT_EQ(JobQueue::GetServiceIOQueue(), nullptr);
    EXPECT_EQ(GetDefaultJobQueue(), nullptr);
    EXPECT_EQ(ResolveCoreJobQueue(JOBQUEUE_CURRENT), GetCurrentCoreThread()->defaultQueue);
    {
        JobRef job = zelvotest::MakeStateJob();
        Enqueue(job, JOBQUEUE_NONE);
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
    }

    ASSERT_TRUE(InitJobQueues());
    JobQueueImpl* pool = GetDefaultJobQueue();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->coreQueue, GetDefaultCoreQueue());
    EXPECT_EQ(pool->owned, 0);
    // The link goes both ways: the object points at its core record and the record's handle points
    // back.
    EXPECT_EQ(GetDefaultCoreQueue()->handle, pool);
    JobQueueImpl* main = JobQueue::GetMainThreadQueue();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->coreQueue, GetMainThreadCoreQueue());
    EXPECT_EQ(main->owned, 0);
    CoreJobQueue* threadless = ResolveCoreJobQueue(JOBQUEUE_NONE);
    EXPECT_STREQ(threadless->name, "Default Queue");
    // The name is misleading: this is the queue behind JOBQUEUE_NONE, a record of its own without
    // workers, and not the pool.
    EXPECT_NE(threadless, GetDefaultCoreQueue());
    EXPECT_EQ(threadless->threadCount, 0);
    EXPECT_EQ(threadless->queueKind, 1);
    ASSERT_NE(JobQueueObjectOf(threadless), nullptr);
    EXPECT_EQ(JobQueueObjectOf(threadless)->owned, 1);
    JobQueueImpl* serviceIO = JobQueue::GetServiceIOQueue();
    ASSERT_NE(serviceIO, nullptr);
    EXPECT_STREQ(serviceIO->coreQueue->name, "ServiceIO Queue");
    EXPECT_EQ(serviceIO->coreQueue->threadCount, 3);
    EXPECT_EQ(serviceIO->coreQueue->idleTime, 0);
    EXPECT_EQ(serviceIO->coreQueue->threads[0]->priority, THREADPRIORITY_NORMAL);
    EXPECT_EQ(JobQueue::GetDestinationQueue(), pool);
    {
        std::atomic<CoreThread*> ranOn{nullptr};
        JobRef job = zelvotest::MakeStateJob([&](TestJob*) { ranOn.store(GetCurrentCoreThread()); });
        Enqueue(job, serviceIO);
        ASSERT_TRUE(Wait(job));
        // Any of the three workers may have taken the job, so the thread's queue is compared and
        // not the thread.
        EXPECT_EQ(ranOn.load()->queue, serviceIO->coreQueue);
    }
    // The main thread queue's jobs run when the run loop executes it.
    {
        JobRef job = zelvotest::MakeStateJob();
        Enqueue(job, main);
        JobQueue::ExecuteJobs(main, 1.0);
        EXPECT_TRUE(Wait(job, 0));
    }

    // TearDown calls this again after the test, so a second call has to be harmless.
    FreeJobQueues();
    EXPECT_EQ(GetDefaultJobQueue(), nullptr);
    EXPECT_EQ(JobQueue::GetMainThreadQueue(), nullptr);
    EXPECT_EQ(JobQueue::GetServiceIOQueue(), nullptr);
    // The core pool outlives its queue object, so its handle must be cleared or it would point at
    // an object that is gone.
    EXPECT_EQ(GetDefaultCoreQueue()->handle, nullptr);
    EXPECT_EQ(ResolveCoreJobQueue(JOBQUEUE_NONE)->threadCount, 0);
}

TEST_F(JobQueueTest, ReleasingAQueueRunsOrFinishesEveryWaitingJob)
{
    StartQueues(2);
    for (int round = 0; round < 10; ++round)
    {
        JobQueueImpl* queue = Make(4, 3, 2);
        ASSERT_NE(queue, nullptr);
        std::vector<JobRef> jobs;
        // 60 jobs of at least 200 microseconds on 3 workers take 4 milliseconds or more, so the
        // release normally finds many of them still waiting.
        for (int i = 0; i < 60; ++i)
        {
            jobs.push_back(
                zelvotest::MakeStateJob([](TestJob*) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }));
            Enqueue(jobs.back(), queue);
        }
        // A second reference released from another thread: the destruction may run anywhere.
        JobQueueRef shared = _made.back();
        // From here shared holds the only reference, which makes the Reset on the other thread the
        // one that destroys the queue.
        _made.pop_back();
        std::thread releaser([&] { shared.Reset(); });
        releaser.join();
        // The join has returned, so the destruction is complete and every job must already be
        // done. A count of exactly 1 also shows that no job was run by both a worker and the
        // release.
        for (size_t i = 0; i < jobs.size(); ++i)
        {
            ASSERT_TRUE(Wait(jobs[i], 0)) << "round " << round << " job " << i;
            EXPECT_EQ(TestJob::Of(jobs[i])->invokes.load(), 1) << "round " << round << " job " << i;
        }
    }
}

TEST_F(JobQueueTest, ReleasingAQueueWaitsForTheGroupsItsWorkersHold)
{
    StartQueues(2);
    for (int round = 0; round < 5; ++round)
    {
        JobQueueImpl* queue = Make(4, 3, 2);
        ASSERT_NE(queue, nullptr);
        CoreJobGroup* group = CreateGroup(0, 0, 0);
        ASSERT_NE(group, nullptr);
        // Lives for one round and is used by reference in the jobs, so the whole group must have
        // finished before the round ends.
        std::atomic<int> runs{0};
        for (int i = 0; i < 40; ++i)
        {
            // The group takes the job's reference over.
            JobRef job = TestJob::Make(nullptr,
                                       [&](TestJob*)
                                       {
                                           std::this_thread::sleep_for(std::chrono::microseconds(200));
                                           runs.fetch_add(1);
                                       });
            ASSERT_TRUE(AddJob(group, PartOf(job), 0));
            (void)job.Disconnect();
        }
        EnqueueGroup(group, queue->coreQueue, nullptr);
        _made.clear();
        // The test still holds its own group reference, so the group can be asked after the queue
        // is gone. That reference is given back at the end of the round.
        EXPECT_TRUE(CoreJobGroup::Wait(group, 0, 0)) << "round " << round;
        EXPECT_EQ(runs.load(), 40) << "round " << round;
        RemoveGroupReference(group);
    }
}

TEST_F(JobQueueTest, ReleasingAQueueOnItsOwnWorkerRunsItsJobsThere)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(4, 1, 2);
    ASSERT_NE(queue, nullptr);
    JobQueueRef held = _made.back();
    // Leaves held as the only reference, so its Reset inside the job destroys the queue.
    _made.clear();
    CoreThread* worker = queue->coreQueue->threads[0];
    // The worker is looked at again after the queue has gone, so its thread object is kept alive
    // by a reference of its own.
    CoreThreadRef keptWorker = CoreThreadRef::Share(worker);
    std::vector<JobRef> waiting;
    for (int i = 0; i < 5; ++i)
        waiting.push_back(zelvotest::MakeStateJob());
    std::atomic<int> ranHere{0};
    for (JobRef& job : waiting)
        TestJob::Of(job)->action = [&](TestJob*) { ranHere.fetch_add(GetCurrentCoreThread() == worker ? 1 : 0); };
    std::atomic<bool> handedIn{false};
    JobRef last = zelvotest::MakeStateJob(
        [&](TestJob*)
        {
            // The waiting jobs sit in this worker's inbox: the release runs them here, nested.
            for (JobRef& job : waiting)
                Enqueue(job, queue);
            // The enqueuer touches the queue until its enqueue returns.
            while (!handedIn.load())
                std::this_thread::yield();
            // The queue's only worker is running this very job, so the release cannot wait for
            // that worker to empty the inbox. The raw queue pointer must not be used after this.
            held.Reset();
        });
    Enqueue(last, queue);
    handedIn.store(true);
    ASSERT_TRUE(Wait(last));
    for (JobRef& job : waiting)
        ASSERT_TRUE(Wait(job));
    EXPECT_EQ(ranHere.load(), 5);
    // The record went on another thread.
    EXPECT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); }));
}

TEST_F(JobQueueTest, ReleasingACancelledQueueWhoseWorkerEndedReturns)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(3, 1, 4, "Execution Queue");
    ASSERT_NE(queue, nullptr);
    JobQueueToken token = _token;
    CoreThread* worker = queue->coreQueue->threads[0];
    // Keeps the only worker inside the blocker, so the held job is still waiting when the queue is
    // cancelled.
    zelvotest::Gate gate;
    JobRef blocker = zelvotest::MakeStateJob([&](TestJob*) { gate.Pass(); });
    JobRef held = zelvotest::MakeStateJob();
    Enqueue(blocker, queue);
    Enqueue(held, queue);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    std::atomic<bool> waiterDone{false};
    std::thread waiter(
        [&]
        {
            (void)Wait(held, 60.0);
            waiterDone.store(true);
        });
    // Cancel, not CancelAndWait: the gate is still closed, so waiting here for the worker to end
    // would never return.
    JobQueue::Cancel(queue, token);
    gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); }));
    // A job left in the inbox of the ended worker (as a late enqueue leaves it) goes to the release's drain.
    JobRef late = zelvotest::MakeStateJob();
    // Push is called directly instead of going through an enqueue, so the reference that goes with
    // the inbox entry is added by hand.
    AddReference(late.Get());
    ASSERT_TRUE(worker->context.inbox.Push(PartOf(late)));
    _made.clear();
    EXPECT_TRUE(Wait(late, 0));
    waiter.join();
    EXPECT_TRUE(waiterDone.load());
    // The waiter would also come back after its 60 second timeout; this check shows that the held
    // job was really finished.
    EXPECT_TRUE(Wait(held, 0));
    EXPECT_TRUE(Wait(blocker, 0));
}

TEST_F(JobQueueTest, CancelAndWaitTakesTheShutdownTokensOnTheBuiltInQueuesOnly)
{
    StartQueues(2);
    JobQueueImpl* queue = Make(4, 1, 1);
    ASSERT_NE(queue, nullptr);
    {
        OutputCapture capture;
        // Each of the two shutdown tokens is refused with a line of its own, and the worker gets
        // no stop request.
        JobQueue::CancelAndWait(queue, JOBQUEUE_TOKEN_STOP_QUEUE);
        JobQueue::CancelAndWait(queue, JOBQUEUE_TOKEN_STOP_ALL_THREADS);
        EXPECT_EQ(OutputCapture::Lines().size(), 2u);
        EXPECT_EQ(queue->coreQueue->threads[0]->stopRequest.load(), CORETHREAD_STOP_NONE);
    }
    JobQueueImpl* serviceIO = JobQueue::GetServiceIOQueue();
    JobRef job = zelvotest::MakeStateJob();
    Enqueue(job, serviceIO);
    ASSERT_TRUE(Wait(job));
    OutputCapture capture;
    // On the pool the same token is accepted without a line, and the workers' threads have ended
    // when the call returns. TearDown then runs with the pool already stopped.
    JobQueue::CancelAndWait(GetDefaultJobQueue(), JOBQUEUE_TOKEN_STOP_QUEUE);
    EXPECT_TRUE(OutputCapture::Lines().empty());
    CoreJobQueue* pool = GetDefaultCoreQueue();
    for (Int32 i = 0; i < pool->threadCount; ++i)
        EXPECT_FALSE(pool->threads[i]->hasHandle.load()) << "worker " << i;
}

// While the object system runs: the built-in queues exist and zelvo::JobQueueRef has its interface type.
TEST(JobQueueDataType, AnInterfaceTypeWhoseInstanceReleaseDropsAReference)
{
    {
        // The inner block ends the object system's life, so the checks after it can see the
        // built-in queues gone.
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        const DataTypeImpl& type = *JobQueueType();
        EXPECT_STREQ(type._id.GetText(), "net.zelvo.interface.jobqueue");
        EXPECT_EQ(type._valueKind, VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT);
        EXPECT_EQ(g_jobQueueImplementation._staticDataType, &type);
        Result<DataType> found = GetDataType(Id::FromLiteral("net.zelvo.interface.jobqueue"));
        ASSERT_TRUE(found);
        // The lookup by id must give the very same type object, so addresses are compared.
        EXPECT_EQ(found.GetValue().GetPointer(), &type);

        JobQueueImpl* pool = GetDefaultJobQueue();
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(JobQueue::GetServiceIOQueue(), nullptr);
        ASSERT_NE(JobQueue::GetMainThreadQueue(), nullptr);
        // Adds a reference for the release below to take, so the pool keeps the ones it had.
        AddReference(pool);
        UInt64 before = ReferenceCountWord(pool);
        type._releaseInstance(&type, pool);
        // One reference counts as REFERENCE_ONE in the count word, so that is the exact drop
        // expected, not simply 1.
        EXPECT_EQ(ReferenceCountWord(pool), before - REFERENCE_ONE);
        EXPECT_FALSE(type._toString(&type, pool, nullptr).IsEmpty());
    }
    EXPECT_EQ(GetDefaultJobQueue(), nullptr);
    EXPECT_EQ(JobQueue::GetServiceIOQueue(), nullptr);
}

} // namespace
