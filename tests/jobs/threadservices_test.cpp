// The thread services reached through their registered table: the job slots and their refusals, the thread
// queries, partitions of a parallel loop, the main thread's yield delegate, the exclusive-resource enqueue, and
// every slot given null.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../threads/threadtest_support.h"
#include "corejobqueue.h"
#include "groups_support.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/jobgroup.h"
#include "zelvo/jobqueue.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadservices.h"
#include "zelvo/weakrefservices.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using zelvotest::Gate;
using zelvotest::OutputCapture;
using zelvotest::TestJob;
using zelvotest::WaitFor;
using TS = ThreadServicesInterface;

namespace
{

// The service slots take a job's part, while the tests own whole blocks through a JobRef. No
// reference is taken here, so the pointer is good only as long as a JobRef or another counted
// reference keeps the block.
JobInterfacePart* PartOf(const JobRef& job)
{
    return TestJob::Of(job)->Part();
}

class ThreadServicesTest : public zelvotest::ThreadLayerTest
{
protected:
    // ASSERT_TRUE returns from this helper only. After a failed start the calling test body goes
    // on, with the failure already recorded.
    void StartLayer(Int workers) { ASSERT_TRUE(InitCoreThreads(workers, true)); }
};

// The gate keeps the held job inside its body, so both refusals are asked for while the job is
// certainly running. The same two slots are asked again once the gate is open, and must then
// succeed.
TEST_F(ThreadServicesTest, ResultsAndRefusalsOfTheJobSlots)
{
    StartLayer(2);
    Gate gate;
    JobRef held = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    TS::Enqueue(PartOf(held), JOBQUEUE_CURRENT);
    // Enqueue returning does not mean that a worker has picked the job up. Without this wait the
    // questions below could meet a job that is still queued rather than one that is running.
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));

    // The timeout of 0.0 turns the call into a plain question: the job cannot finish before the
    // gate opens, and the slot answers with an error instead of waiting for it.
    ExpectError(TS::GetResult(PartOf(held), 0.0, 0), CORE_ERROR::JOB, "Job not finished yet");
    ExpectError(TS::Reset(PartOf(held)), CORE_ERROR::JOB, "The thread is still running. Fix your code.");
    EXPECT_TRUE(TS::IsRunning(PartOf(held)));

    // A job that was cancelled meanwhile asks for the result with wait flag 0x1.
    Result<void> fromCancelled = OK;
    JobRef asking = TestJob::Make(nullptr,
                                  [&](TestJob* self)
                                  {
                                      // The abort flag concerns the job that calls GetResult, not
                                      // the job asked about. Cancelling itself makes this job the
                                      // cancelled caller, while the held job stays uncancelled, as
                                      // the last check of the test shows.
                                      TS::Cancel(self->Part());
                                      fromCancelled =
                                          TS::GetResult(PartOf(held), 0.0, THREADSERVICES_WAIT_ABORT_ON_CANCEL);
                                  });
    // With JOBQUEUE_NONE the job runs inside this call, so the plain local fromCancelled is
    // written and read on the same thread and needs no wait in between.
    TS::Enqueue(PartOf(asking), JOBQUEUE_NONE);
    ExpectError(fromCancelled, CORE_ERROR::OPERATION_CANCELLED, "Caller was cancelled");
    EXPECT_TRUE(IsOperationCancelledError(fromCancelled.GetError()));

    gate.open.store(true);
    EXPECT_TRUE(TS::Wait(PartOf(held), 20.0, 0));
    EXPECT_TRUE(TS::GetResult(PartOf(held), 0.0, 0));
    EXPECT_FALSE(TS::IsRunning(PartOf(held)));
    // This is the call refused above. Once Wait has seen the job finish, the reset is accepted.
    EXPECT_TRUE(TS::Reset(PartOf(held)));
    EXPECT_FALSE(TS::IsCancelled(PartOf(held)));
}

TEST_F(ThreadServicesTest, EnqueueOnTheThreadlessQueueRunsTheJobBeforeItReturns)
{
    StartLayer(2);
    // One plain variable serves both jobs. The first writes it on this thread; the second writes
    // it on a worker, and is read only after Wait has returned true for that job.
    std::thread::id ranOn;
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn = std::this_thread::get_id(); });
    TS::Enqueue(PartOf(job), JOBQUEUE_NONE);
    // Checked with no wait in between: the count must already be 1 when Enqueue comes back.
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(TS::GetResult(PartOf(job), 0.0, 0));

    // JOBQUEUE_CURRENT: the thread's default queue, the worker pool.
    JobRef pooled = TestJob::Make(nullptr, [&](TestJob*) { ranOn = std::this_thread::get_id(); });
    TS::Enqueue(PartOf(pooled), JOBQUEUE_CURRENT);
    ASSERT_TRUE(TS::Wait(PartOf(pooled), 20.0, 0));
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

// What a job's destructor sees of the services while its last reference is being released.
std::atomic<int> g_strongDuringRelease{-1};
// Takes the place of TestJob's destruct entry. It tries to revive the job from inside its own last
// release, records the answer, and then hands over to the normal destruction.
void* DestructProbing(void* block)
{
    // The question has to come before TestJob::Destruct, since the part belongs to the block that
    // is about to be destroyed.
    g_strongDuringRelease.store(TS::CreateStrongJobReference(&static_cast<TestJob*>(block)->head.part) ? 1 : 0);
    return TestJob::Destruct(block);
}
// Differs from a plain test job's table in the destruct entry; invoking and describing the job
// still go to TestJob. It is a namespace constant, so the table outlives any job that points at
// it.
constexpr JobInterface PROBING_INTERFACE{&DestructProbing, &TestJob::Invoke, &TestJob::GetInfo, nullptr};

// The reference word is followed step by step. Counted in units of REFERENCE_ONE it goes 1, 2 with
// the strong reference, 1 after the removal, 2 after the add, 3 with the status reference, then
// back to 2 and 1. A slot that added or dropped one too many would show at the next check.
TEST_F(ThreadServicesTest, ReferencesStatesAndTheStrongReferenceOfAJobOnItsWayOut)
{
    StartLayer(1);
    std::atomic<int> destructs{0};
    JobRef job = TestJob::Make(&destructs);
    JobInterfacePart* part = PartOf(job);
    EXPECT_FALSE(TS::IsCancelled(part));
    EXPECT_EQ(part->state.load(), nullptr) << "IsCancelled makes no state";
    EXPECT_FALSE(TS::IsRunning(part));
    EXPECT_EQ(part->state.load(), nullptr);
    EXPECT_EQ(TS::GetGroup(part), nullptr);

    ASSERT_TRUE(TS::CreateStrongJobReference(part));
    EXPECT_EQ(ReferenceCountWord(job.Get()), 2 * REFERENCE_ONE);
    TS::RemoveJobReference(part);
    TS::AddJobReference(part);
    EXPECT_EQ(ReferenceCountWord(job.Get()), 2 * REFERENCE_ONE);
    // For a job outside a group the status object is the job's own block, so the status reference
    // is counted in the same word as the strong ones.
    EXPECT_EQ(TS::AddJobStatusReference(part), job.Get()) << "a plain job carries its own status";
    EXPECT_EQ(ReferenceCountWord(job.Get()), 3 * REFERENCE_ONE);
    TS::RemoveJobStatusReference(part);
    TS::RemoveJobReference(part);
    EXPECT_EQ(ReferenceCountWord(job.Get()), REFERENCE_ONE);

    WeakRef weak;
    ASSERT_TRUE(TS::AddWeakJobReference(part, &weak));
    EXPECT_EQ(weak.PrivateGetTarget(), job.Get());
    // The JobRef holds the only counted reference left, so this destroys the job. The variable
    // part must not be used from here on; the weak reference can still be asked, as its slot lives
    // on this stack.
    job.Reset();
    EXPECT_EQ(destructs.load(), 1);
    EXPECT_TRUE(weak.IsEmpty()) << "the last release clears the weak references";

    JobRef probing = TestJob::Make();
    // The table is swapped while the job is alive and idle, so that the reset on the next line
    // goes through DestructProbing.
    PartOf(probing)->jumpTable = &PROBING_INTERFACE;
    probing.Reset();
    EXPECT_EQ(g_strongDuringRelease.load(), 0) << "no reference on a job whose last release is under way";

    // The predecessor of an observer job goes to the caller.
    JobRef observed = TestJob::Make();
    JobRef observer = TestJob::Make();
    // The option is set before the observer is registered, so the registration already sees it and
    // there is a predecessor to disconnect later.
    TestJob::Of(observer)->options = JOB_OPTION_ANY_WAITER;
    ASSERT_TRUE(TS::AddFinishedObserver(PartOf(observed), PartOf(observer), JOBQUEUE_NONE));
    void* out = nullptr;
    // The predecessor comes back twice, as the return value and through out, but that is one
    // reference and not two. Releasing both pointers would drop one reference too many.
    void* predecessor = TS::DisconnectPredecessor(PartOf(observer), &out);
    EXPECT_EQ(predecessor, observed.Get());
    EXPECT_EQ(out, observed.Get());
    // The link can be taken only once: a second call finds nothing and returns null. It also shows
    // that the output pointer may be left out.
    EXPECT_EQ(TS::DisconnectPredecessor(PartOf(observer), nullptr), nullptr);
    // Adopt takes over the reference handed out above without adding another, and Reset then gives
    // it back.
    JobRef::Adopt(predecessor).Reset();
    // Disconnecting gave away only the observer's link to its predecessor. The entry on the
    // observed job is still there, so finishing that job still sends the observer off.
    TS::Enqueue(PartOf(observed), JOBQUEUE_NONE);
    EXPECT_TRUE(WaitFor([&] { return TestJob::Of(observer)->invokes.load() == 1; })) << "the observer still runs";
}

TEST_F(ThreadServicesTest, TheCallingThreadsQueries)
{
    StartLayer(2);
    EXPECT_EQ(TS::GetCurrentThreadType(), CORETHREAD_MAIN);
    CoreThread* main = GetCurrentCoreThread();
    // An address no record can have. If the slot left the output untouched, the comparison below
    // would fail instead of passing by luck.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(TS::GetCurrentThreadTypeAndRecord(&out), CORETHREAD_MAIN);
    EXPECT_EQ(out, main->nonWorker.load() ? main : nullptr);
    // The slot hands out the block of the job, while the thread record stores its part, hence
    // GetBlock on the expected side. On the main thread the current job and the thread object are
    // the same block.
    EXPECT_EQ(TS::GetCurrentJob(), main->currentJob.load()->GetBlock());
    EXPECT_EQ(TS::GetCurrentThread(), main->currentJob.load()->GetBlock());
    // The number follows the two workers the layer was started with, not the processors of the
    // machine the test runs on.
    EXPECT_EQ(TS::GetCpuCount(), 2);
    EXPECT_EQ(TS::GetStackEnd(), reinterpret_cast<void*>(UIntPtr(main->stackLimit)));
    EXPECT_EQ(TS::GetCurrentWorkerThreadIndex(), 0);
    EXPECT_TRUE(TS::AssimilateAlienThread());

    // On a worker: no thread object, the worker index in both forms.
    struct Seen
    {
        // The starting values are ones the slots should not return here, so a field the probe
        // never filled in fails its check.
        THREADTYPE kind = 0xff;
        THREADTYPE kindWithRecord = 0xff;
        void* out = reinterpret_cast<void*>(7);
        void* thread = reinterpret_cast<void*>(7);
        void* job = nullptr;
        Int index = -1;
        Int16 workerIndex = -1;
    } seen;
    // The probe only records what it sees. The comparisons are made on the main thread after Wait,
    // so the plain fields are no longer being written when they are read.
    JobRef probe = TestJob::Make(nullptr,
                                 [&](TestJob* self)
                                 {
                                     seen.kind = TS::GetCurrentThreadType();
                                     seen.kindWithRecord = TS::GetCurrentThreadTypeAndRecord(&seen.out);
                                     seen.thread = TS::GetCurrentThread();
                                     seen.job = TS::GetCurrentJob();
                                     seen.index = TS::GetCurrentWorkerThreadIndex();
                                     seen.workerIndex = GetCurrentCoreThread()->workerIndex;
                                     (void)self;
                                 });
    TS::Enqueue(PartOf(probe), JOBQUEUE_CURRENT);
    ASSERT_TRUE(TS::Wait(PartOf(probe), 20.0, 0));
    EXPECT_EQ(seen.kind, CORETHREAD_WORKER);
    EXPECT_EQ(seen.kindWithRecord, CORETHREAD_WORKER);
    // For a worker the record output is not an address: it is the worker index cast to a pointer,
    // and must never be dereferenced. The main thread and the alien thread below are asked through
    // the same slot.
    EXPECT_EQ(seen.out, reinterpret_cast<void*>(UIntPtr(seen.workerIndex)));
    EXPECT_EQ(seen.thread, nullptr);
    EXPECT_EQ(seen.job, probe.Get());
    EXPECT_EQ(seen.index, seen.workerIndex);

    // An alien thread: its own record, made on demand, and its own job object.
    std::thread(
        [&]
        {
            EXPECT_TRUE(TS::AssimilateAlienThread());
            // Read after AssimilateAlienThread, which has to have given this new thread its record
            // by now. The assertion that follows leaves only the lambda, so the join still
            // happens.
            CoreThread* own = PeekCurrentCoreThread();
            ASSERT_NE(own, nullptr);
            void* record = nullptr;
            EXPECT_EQ(TS::GetCurrentThreadTypeAndRecord(&record), CORETHREAD_ALIEN);
            // An alien thread gets the address of its own record, in contrast to a worker, which
            // gets an index.
            EXPECT_EQ(record, own);
            EXPECT_EQ(TS::GetCurrentThread(), own->ownJob->GetBlock());
        })
        .join();
}

TEST_F(ThreadServicesTest, TheExclusiveResourceOfTheCallingThread)
{
    StartLayer(1);
    // Only the address counts as the resource; the value is never read. Being static, the object
    // keeps that address for as long as the program runs.
    static const int resource = 0;
    CoreThread* record = GetCurrentCoreThread();
    // The slot is an exchange: it stores the new resource and returns the one held before. The
    // first call therefore returns null, and the second, which clears the resource, returns this
    // one.
    EXPECT_EQ(TS::ThreadedExclusiveResource(&resource), nullptr);
    EXPECT_EQ(record->exclusiveResource.load(), &resource);
    // The resource is kept in two places, the thread record and the tracker of its context. Both
    // must change together, on setting as well as on clearing.
    EXPECT_EQ(record->context.tracker.exclusiveResource.load(), &resource);
    EXPECT_EQ(TS::ThreadedExclusiveResource(nullptr), &resource);
    EXPECT_EQ(record->context.tracker.exclusiveResource.load(), nullptr);
}

// A stop request of the thread cancels the job it asks about, except a soft one for a job that refuses
// automatic cancellation.
TEST_F(ThreadServicesTest, StopRequestsAndTheCancelledQuestion)
{
    StartLayer(1);
    struct Row
    {
        const char* name;
        UChar request;
        UInt32 options;
        bool cancelled;
    };
    // The two middle rows differ only in the job's option, and the last two only in the strength
    // of the request. Together they show that JOB_OPTION_NO_AUTO_CANCEL holds against a soft
    // request but not against a hard one.
    const Row rows[] = {
        {"no request", CORETHREAD_STOP_NONE, 0, false},
        {"soft request, plain job", CORETHREAD_STOP, 0, true},
        {"soft request, no auto cancel", CORETHREAD_STOP, JOB_OPTION_NO_AUTO_CANCEL, false},
        {"hard request, no auto cancel", CORETHREAD_STOP_DROP_BOUND_JOB, JOB_OPTION_NO_AUTO_CANCEL, true},
    };
    // Each row gets a new thread with a record of its own, so a stop request never reaches the
    // main thread or the next row.
    for (const Row& row : rows)
    {
        std::thread(
            [&]
            {
                ASSERT_TRUE(TS::AssimilateAlienThread());
                JobRef job = TestJob::Make();
                TestJob::Of(job)->options = row.options;
                // IsCancelled makes no state by itself, so the job is given one beforehand, where
                // a cancellation can be kept.
                ASSERT_NE(EnsureJobState(PartOf(job)), nullptr);
                CoreThread* own = PeekCurrentCoreThread();
                // The request is put on the thread's record and not on the job. It reaches the job
                // only when this thread asks about it.
                own->stopRequest.store(row.request);
                EXPECT_EQ(TS::IsCancelled(PartOf(job)), row.cancelled) << row.name;
                own->stopRequest.store(CORETHREAD_STOP_NONE);
                // The answer is kept on the job. With the request gone, a job cancelled by the
                // first question still reads as cancelled, and a spared one still reads as not
                // cancelled.
                EXPECT_EQ(TS::IsCancelled(PartOf(job)), row.cancelled) << row.name << ": stays as it was";
            })
            .join();
    }

    // The question is a quiescent point: a thread that missed an epoch change catches up.
    CoreThread* main = GetCurrentCoreThread();
    // An arbitrary stale epoch. If the question skips the catch-up, the value is still there
    // afterwards and the check fails. The null job shows that the catch-up does not depend on
    // having a job to ask about.
    main->seenEpoch.store(12345);
    EXPECT_FALSE(TS::IsCancelled(nullptr));
    EXPECT_NE(main->seenEpoch.load(), 12345u);
    main->seenEpoch.store(12345);
    EXPECT_FALSE(TS::IsCurrentJobCancelled());
    EXPECT_NE(main->seenEpoch.load(), 12345u);

    // The current job's own question, from inside it.
    Bool before = true;
    // Both flags start as the opposite of what is expected, so a job that never ran cannot pass.
    Bool after = false;
    JobRef self = TestJob::Make(nullptr,
                                [&](TestJob* job)
                                {
                                    before = TS::IsCurrentJobCancelled();
                                    TS::Cancel(job->Part());
                                    after = TS::IsCurrentJobCancelled();
                                });
    TS::Enqueue(PartOf(self), JOBQUEUE_NONE);
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_FALSE(TS::IsCurrentJobCancelled()) << "the main thread runs no job";
}

// A plain TEST without the fixture: CalculatePartitionsFor takes the worker and processor counts
// as arguments, so no thread layer is started and the rows do not depend on the machine.
TEST(ThreadServicesPartitions, TheTableOfCalculatePartitions)
{
    struct Row
    {
        const char* name;
        Int items;
        Int maximum;
        Int granularity;
        Int workers;
        Int processors;
        // expected
        Int partitions;
        PartitionInfo info;
    };
    // In the second row the partitions have two sizes. Indices 0 to 3 take 166 items each and 4 to
    // 7 take 84 each, so 4 * 166 + 4 * 84 = 664 + 336 = 1000. The first row has one size, 8 * 125
    // = 1000. Rows with items but no small partitions carry 0x7fff in both index fields.
    const Row rows[] = {
        {"8 processors, 8 workers", 1000, 8, 10, 8, 8, 8, {125, 0, 10, 0, 0x7fff, 0x7fff}},
        {"12 workers, 4 processors", 1000, 8, 10, 12, 4, 8, {166, 84, 10, 5, 3, 7}},
        {"fewer items than the granularity", 5, 8, 10, 8, 8, 1, {5, 0, 5, 0, 0x7fff, 0x7fff}},
        {"no items", 0, 8, 10, 8, 8, 0, {0, 0, 0, 0, 0, 0}},
        {"negative items", -5, 8, 10, 8, 8, 0, {0, 0, 0, 0, 0, 0}},
        {"no partitions counts as one", 1000, 0, 10, 8, 8, 1, {1000, 0, 10, 0, 0x7fff, 0x7fff}},
        {"granularity 0 counts as one", 16, 8, 0, 8, 8, 8, {2, 0, 1, 0, 0x7fff, 0x7fff}},
        {"items below the partitions", 3, 8, 1, 8, 8, 3, {1, 0, 1, 0, 0x7fff, 0x7fff}},
    };
    for (const Row& row : rows)
    {
        // Filled with -1, which no row expects, so a field the function leaves unwritten is
        // noticed, also in the rows with no items, where all fields must become 0.
        PartitionInfo info{-1, -1, -1, -1, -1, -1};
        EXPECT_EQ(CalculatePartitionsFor(row.items, row.maximum, row.granularity, row.workers, row.processors, &info),
                  row.partitions)
            << row.name;
        EXPECT_EQ(info.itemsPerPartition, row.info.itemsPerPartition) << row.name;
        EXPECT_EQ(info.itemsPerSmallPartition, row.info.itemsPerSmallPartition) << row.name;
        EXPECT_EQ(info.granularity, row.info.granularity) << row.name;
        EXPECT_EQ(info.smallGranularity, row.info.smallGranularity) << row.name;
        EXPECT_EQ(info.lastLargeIndex, row.info.lastLargeIndex) << row.name;
        EXPECT_EQ(info.lastIndex, row.info.lastIndex) << row.name;
    }
    // Through the table, with the live counts: the guards hold there too.
    PartitionInfo info{-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(TS::CalculatePartitions(0, 0, 0, &info), 0);
    EXPECT_EQ(info.itemsPerPartition, 0);
    // A maximum of 0 counts as one partition, which then takes all 100 items. That makes the
    // expected values independent of the live worker and processor counts.
    EXPECT_EQ(TS::CalculatePartitions(100, 0, 0, &info), 1);
    EXPECT_EQ(info.itemsPerPartition, 100);
}

// The main thread's yield function: a long contended wait on the main thread calls it, one on a worker does not.
std::atomic<Int> g_yields{0};
std::atomic<bool> g_yieldOnWorker{false};
// Called from inside a contended wait, so it does nothing but count and note whether the calling
// thread is a worker.
void CountingYield()
{
    g_yields.fetch_add(1);
    if (GetCurrentCoreThread()->kind == CORETHREAD_WORKER)
        g_yieldOnWorker.store(true);
}

TEST_F(ThreadServicesTest, TheMainThreadYieldDelegate)
{
    StartLayer(1);
    // The hook is global to the process. It is kept here and put back at the end, so that later
    // tests do not call into this one's counter.
    CoreHooks::YieldFn previous = g_coreHooks.yieldToMainThread.load();
    TS::SetMainThreadYieldDelegate(&CountingYield);
    EXPECT_EQ(g_coreHooks.yieldToMainThread.load(), &CountingYield);

    // The holder lets go once the waiter yielded (or after a while: a worker never does).
    auto contendedWait = [](Spinlock& lock, std::chrono::milliseconds longest)
    {
        std::atomic<bool> taken{false};
        std::thread holder(
            [&]
            {
                lock.Lock();
                // Set only with the lock already held. The waiter spins on this flag first, so its
                // own Lock is bound to meet a taken lock.
                taken.store(true);
                auto end = std::chrono::steady_clock::now() + longest;
                while (g_yields.load() == 0 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.Unlock();
            });
        while (!taken.load())
            std::this_thread::yield();
        lock.Lock();
        lock.Unlock();
        holder.join();
    };

    Spinlock onMain;
    g_yields.store(0);
    // Ten seconds is only an upper bound for a yield that never comes, since the first counted
    // yield ends the hold early.
    contendedWait(onMain, std::chrono::seconds(10));
    EXPECT_GT(g_yields.load(), 0) << "the main thread's long wait";

    g_yields.store(0);
    g_yieldOnWorker.store(false);
    Spinlock onWorker;
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { contendedWait(onWorker, std::chrono::milliseconds(100)); });
    TS::Enqueue(PartOf(job), JOBQUEUE_CURRENT);
    ASSERT_TRUE(TS::Wait(PartOf(job), 20.0, THREADSERVICES_WAIT_BLOCKING));
    EXPECT_FALSE(g_yieldOnWorker.load()) << "a worker yields to the operating system";
    // Covers both threads: neither the worker's contended wait nor the main thread's wait for the
    // job may have called the delegate.
    EXPECT_EQ(g_yields.load(), 0);

    TS::SetMainThreadYieldDelegate(previous);
}

// Every slot given a null job or group: NullptrError from the Result slots, false, null or 0 from the others,
// nothing from the rest, and never a line.
TEST_F(ThreadServicesTest, NullArgumentsNeverCrashNorWrite)
{
    StartLayer(1);
    // Opened before any slot is called with null, because the calls in the table below are made
    // while the array is being initialised.
    OutputCapture capture;
    JobRef some = TestJob::Make();
    // A live job for the slots that take two arguments, so that one is null and the other is good.
    // The checks at the end show that the refused calls left its reference count and state alone.
    JobInterfacePart* job = PartOf(some);
    WeakRef weak;
    struct ResultRow
    {
        const char* name;
        Result<void> result;
    };
    // The initialiser itself makes the calls, one after another in the order written. The loop
    // afterwards only examines the stored results.
    const ResultRow results[] = {
        {"Start", TS::Start(nullptr, 0)},
        {"GetResult", TS::GetResult(nullptr, 0.0, 0)},
        {"Reset", TS::Reset(nullptr)},
        {"AddFinishedObserver job", TS::AddFinishedObserver(nullptr, job, JOBQUEUE_NONE)},
        {"AddFinishedObserver observer", TS::AddFinishedObserver(job, nullptr, JOBQUEUE_NONE)},
        {"AddCancelledObserver job", TS::AddCancelledObserver(nullptr, job, JOBQUEUE_NONE)},
        {"AddCancelledObserver observer", TS::AddCancelledObserver(job, nullptr, JOBQUEUE_NONE)},
        {"RemoveCancelledObserver", TS::RemoveCancelledObserver(nullptr, job)},
        {"AddWeakJobReference job", TS::AddWeakJobReference(nullptr, &weak)},
        {"AddWeakJobReference slot", TS::AddWeakJobReference(job, nullptr)},
        {"GroupGetResult", TS::GroupGetResult(nullptr, 0.0, 0)},
        {"AddJob group", TS::AddJob(nullptr, job, 0)},
        {"AddJob job", TS::AddJob(nullptr, nullptr, 0)},
        {"AddJobs", TS::AddJobs(nullptr, nullptr, 0, 0, 0)},
        {"AddGroup", TS::AddGroup(nullptr, nullptr)},
        {"EnqueueGroupAndWait", TS::EnqueueGroupAndWait(nullptr, JOBQUEUE_NONE)},
        {"GroupBatchAdd", TS::GroupBatchAdd(nullptr, nullptr, nullptr, 1, 8)},
        {"AddGroupFinishedObserver", TS::AddGroupFinishedObserver(nullptr, job, JOBQUEUE_NONE)},
    };
    for (const ResultRow& row : results)
        ExpectError(row.result, CORE_ERROR::NULLPTR, nullptr) << row.name;

    EXPECT_FALSE(TS::Wait(nullptr, 0.0, 0));
    EXPECT_FALSE(TS::IsRunning(nullptr));
    EXPECT_FALSE(TS::IsCancelled(nullptr));
    EXPECT_FALSE(TS::CreateStrongJobReference(nullptr));
    EXPECT_EQ(TS::GetGroup(nullptr), nullptr);
    EXPECT_FALSE(TS::WaitGroup(nullptr, 0.0, 0));
    // Starts at 5 to show that the refusal writes 0 to the output and does not just leave it
    // alone. The same idea stands behind the non-null out below.
    Int count = 5;
    EXPECT_EQ(TS::GetStaticJobBuffer(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(TS::AddJobStatusReference(nullptr), nullptr);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(TS::DisconnectPredecessor(nullptr, &out), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TS::CalculatePartitions(10, 2, 1, nullptr), 2) << "no record to fill";
    TS::Enqueue(nullptr, JOBQUEUE_NONE);
    TS::Cancel(nullptr);
    TS::AddJobReference(nullptr);
    TS::RemoveJobReference(nullptr);
    TS::AddGroupReference(nullptr);
    TS::RemoveGroupReference(nullptr);
    TS::EnqueueGroup(nullptr, JOBQUEUE_NONE);
    TS::GroupCancel(nullptr);
    TS::GroupMarkAsFinished(nullptr);
    TS::RemoveJobStatusReference(nullptr);
    EXPECT_EQ(TS::GetCurrentThreadTypeAndRecord(nullptr), CORETHREAD_MAIN);
    EXPECT_EQ(TS::CreateGroup(-1, 8, 0), nullptr) << "a negative count";
    // 2^60 elements of 64 bytes make 2^66 bytes, more than 64 bits can hold. The product has to be
    // refused rather than wrapped to a small size.
    EXPECT_EQ(TS::CreateGroup(Int(1) << 60, 64, 0), nullptr) << "a size that overflows";
    EXPECT_EQ(ReferenceCountWord(some.Get()), REFERENCE_ONE);
    EXPECT_EQ(job->state.load(), nullptr) << "no slot made a state for the refused calls";
    EXPECT_TRUE(OutputCapture::Take().empty());
}

TEST_F(ThreadServicesTest, AGroupThroughTheTable)
{
    StartLayer(8);
    using zelvotest::GroupTestJob;
    constexpr Int COUNT = 100;
    // Asks for a group with room for 100 jobs of this size in its own buffer. The caller gets a
    // reference to the group, given back on the last line of the test.
    CoreJobGroup* group = TS::CreateGroup(COUNT, sizeof(GroupTestJob), JOBGROUP_DESTRUCT_JOBS_LAST);
    ASSERT_NE(group, nullptr);
    Int count = 0;
    // The buffer belongs to the group and is raw storage at first. The jobs are constructed in it
    // with placement new and are never deleted here.
    auto* buffer = static_cast<GroupTestJob*>(TS::GetStaticJobBuffer(group, &count));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(count, COUNT);
    // Each job counts its run in an element of its own. The vector is made at its final size,
    // because the jobs keep pointers to the elements and a reallocation would leave them dangling.
    std::vector<std::atomic<int>> runs(COUNT);
    for (Int i = 0; i < COUNT; ++i)
        new (buffer + i) GroupTestJob(&runs[i]);
    // The batch is described by the first job's part, the buffer, the count and the distance
    // between two jobs, so the remaining 99 parts are found by stepping through the buffer.
    ASSERT_TRUE(TS::GroupBatchAdd(group, buffer[0].Part(), buffer, COUNT, sizeof(GroupTestJob)));
    EXPECT_TRUE(TS::EnqueueGroupAndWait(group, JOBQUEUE_CURRENT));
    for (Int i = 0; i < COUNT; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_TRUE(TS::WaitGroup(group, 0.0, 0));
    EXPECT_TRUE(TS::GroupGetResult(group, 0.0, 0));
    // The jobs in the buffer are still used after the group has finished, so they have to be alive
    // at this point. That ends with the release of the group below.
    EXPECT_EQ(TS::GetGroup(buffer[0].Part()), group);
    EXPECT_EQ(TS::AddJobStatusReference(buffer[0].Part()), group) << "a group's job carries the group's status";
    TS::RemoveJobStatusReference(buffer[0].Part());
    TS::RemoveGroupReference(group);
}

TEST_F(ThreadServicesTest, AGroupNotFinishedYet)
{
    StartLayer(2);
    Gate gate;
    // A count and size of 0 make a valid group with no buffer, to be filled through AddJob. Only a
    // negative count or an overflowing size gives null.
    CoreJobGroup* group = TS::CreateGroup(0, 0, 0);
    ASSERT_NE(group, nullptr);
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    // On success the group takes over the caller's reference, which is why the JobRef lets go of
    // it without a release. On failure the assertion leaves first and the JobRef still releases
    // the job.
    ASSERT_TRUE(TS::AddJob(group, PartOf(job), 0));
    job.Disconnect(); // the group's now
    TS::EnqueueGroup(group, JOBQUEUE_CURRENT);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    ExpectError(TS::GroupGetResult(group, 0.0, 0), CORE_ERROR::JOB, "Group not finished yet");
    // A timeout of 0.0 asks without waiting, and the one job is still held at the gate.
    EXPECT_FALSE(TS::WaitGroup(group, 0.0, 0));

    Result<void> fromCancelled = OK;
    JobRef asking =
        TestJob::Make(nullptr,
                      [&](TestJob* self)
                      {
                          TS::Cancel(self->Part());
                          fromCancelled = TS::GroupGetResult(
                              group, 0.0, THREADSERVICES_WAIT_ABORT_ON_CANCEL | THREADSERVICES_WAIT_ANY_THREAD);
                      });
    TS::Enqueue(PartOf(asking), JOBQUEUE_NONE);
    ExpectError(fromCancelled, CORE_ERROR::OPERATION_CANCELLED, "Caller was cancelled");

    gate.open.store(true);
    // The gate is open, but the job may still be on its way out, so this call gets a real timeout
    // where the earlier one had 0.0.
    EXPECT_TRUE(TS::GroupGetResult(group, 20.0, 0));
    TS::RemoveGroupReference(group);
}

// Enqueue from a thread with an exclusive resource: the job goes out as a group of its own that carries the
// resource to its runner.
TEST_F(ThreadServicesTest, AnExclusiveResourceMakesASingleJobGroup)
{
    StartLayer(2);
    static const int resource = 0;
    const void* seen = nullptr;
    // Holds the job in its body while the main thread looks at its state and group below, so those
    // checks do not race with the job finishing.
    Gate gate;
    JobRef job = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   seen = GetCurrentCoreThread()->exclusiveResource.load();
                                   gate.Pass();
                               });
    (void)TS::ThreadedExclusiveResource(&resource);
    // The resource is cleared on this thread right after the call, perhaps before a worker has
    // started the job. What the job sees can therefore only come from what Enqueue put into the
    // group.
    TS::Enqueue(PartOf(job), JOBQUEUE_CURRENT);
    (void)TS::ThreadedExclusiveResource(nullptr);
    CoreJobState* state = PartOf(job)->state.load();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->jobFlags & SINGLE_JOB_GROUP);
    // The state does have a group, but GetGroup hides it: callers that put in a single job are not
    // shown a group they never made.
    EXPECT_NE(state->group.load(), nullptr);
    EXPECT_EQ(TS::GetGroup(PartOf(job)), nullptr) << "a single job's group is no group to its callers";
    EXPECT_EQ(TS::AddJobStatusReference(PartOf(job)), job.Get()) << "it carries its own status";
    TS::RemoveJobStatusReference(PartOf(job));
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    gate.open.store(true);
    EXPECT_TRUE(TS::Wait(PartOf(job), 20.0, THREADSERVICES_WAIT_ANY_THREAD));
    EXPECT_EQ(seen, &resource);
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
}

// When the job's group cannot be made, or refuses the job, the job runs at once on the calling thread, which holds
// the resource; a job still enqueued gets the enqueue's own refusal and nothing else.
TEST_F(ThreadServicesTest, TheExclusiveEnqueueFallsBackToTheCallingThread)
{
    StartLayer(2);
    static const int resource = 0;
    struct Run
    {
        std::thread::id on;
        const void* resource = nullptr;
    };
    // The returned body refers to run and does not copy it, so each Run is declared ahead of its
    // job and stays in scope until the job has run.
    auto recording = [](Run& run)
    {
        return [&run](TestJob*)
        {
            run.on = std::this_thread::get_id();
            run.resource = GetCurrentCoreThread()->exclusiveResource.load();
        };
    };

    // No memory for the group: after the bounded retry.
    Run starved;
    // Made before memory is taken away, since the job itself has to be allocated. Only the group
    // is meant to fail.
    JobRef fresh = TestJob::Make(nullptr, recording(starved));
    // Shortens the retry to 50 ms so that the test is quick. The value is global and is set to 1.0
    // again after the starved call.
    PrivateSetSingleJobGroupRetryTime(0.05);
    (void)TS::ThreadedExclusiveResource(&resource);
    std::chrono::steady_clock::duration took;
    {
        // The scope is kept to the one Enqueue and its timing, so the checks and their messages
        // run with memory available again.
        zelvotest::NoMemory starving;
        auto begun = std::chrono::steady_clock::now();
        TS::Enqueue(PartOf(fresh), JOBQUEUE_CURRENT);
        took = std::chrono::steady_clock::now() - begun;
    }
    PrivateSetSingleJobGroupRetryTime(1.0);
    EXPECT_EQ(TestJob::Of(fresh)->invokes.load(), 1) << "ran before Enqueue returned";
    EXPECT_EQ(starved.on, std::this_thread::get_id());
    EXPECT_EQ(starved.resource, &resource);
    // The bound lies a little under the 50 ms retry time. A call that gave up at the first failed
    // allocation would come back far sooner.
    EXPECT_GE(took, std::chrono::milliseconds(40)) << "the retry came first";
    EXPECT_LT(took, std::chrono::seconds(5));

    // A job with an idle state of its own: the group refuses it; it runs here.
    Run idle;
    JobRef stated = TestJob::Make(nullptr, recording(idle));
    // An existing state is enough for the group to refuse the job, even though the job was never
    // enqueued.
    ASSERT_NE(EnsureJobState(PartOf(stated)), nullptr);
    {
        OutputCapture capture;
        TS::Enqueue(PartOf(stated), JOBQUEUE_CURRENT);
        EXPECT_TRUE(OutputCapture::Take().empty());
    }
    EXPECT_EQ(TestJob::Of(stated)->invokes.load(), 1);
    EXPECT_EQ(idle.on, std::this_thread::get_id());
    EXPECT_EQ(idle.resource, &resource);
    // The refused attempt must leave no mark on the state, or the job would later be taken for one
    // that has a group of its own.
    EXPECT_FALSE(PartOf(stated)->state.load()->jobFlags & SINGLE_JOB_GROUP);

    // A job still enqueued: only the plain enqueue's line.
    (void)TS::ThreadedExclusiveResource(nullptr);
    Gate gate;
    JobRef busy = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    // Enqueued with the resource cleared, so the job goes out plainly and not as a group. The
    // resource is set again only for the second, refused enqueue.
    TS::Enqueue(PartOf(busy), JOBQUEUE_CURRENT);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    (void)TS::ThreadedExclusiveResource(&resource);
    // Declared outside the capture's scope, so the lines are compared after the capture has ended.
    std::vector<std::string> lines;
    {
        OutputCapture capture;
        TS::Enqueue(PartOf(busy), JOBQUEUE_CURRENT);
        lines = OutputCapture::Take();
    }
    (void)TS::ThreadedExclusiveResource(nullptr);
    // Exactly one line: the group's refusal must stay silent, and only the plain enqueue may
    // speak.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Stop: Enqueue: A job can only be enqueued once."), std::string::npos) << lines[0];
    gate.open.store(true);
    EXPECT_TRUE(TS::Wait(PartOf(busy), 20.0, 0));
    // The refused enqueue must not have run the job here as the two cases above did, so the
    // worker's run is the only one.
    EXPECT_EQ(TestJob::Of(busy)->invokes.load(), 1);
}

// Before InitJobQueues (the tables are bound from the start): no built-in queue objects yet, and the special
// queue values still work.
TEST_F(ThreadServicesTest, BeforeTheBuiltInQueues)
{
    StartLayer(1);
    // The thread layer alone does not make these queue objects. JOBQUEUE_NONE and JOBQUEUE_CURRENT
    // are special values and need none of them.
    EXPECT_EQ(JobQueueInterface::GetMainThreadQueue(), nullptr);
    EXPECT_EQ(JobQueueInterface::GetServiceIOQueue(), nullptr);
    JobRef now = TestJob::Make();
    TS::Enqueue(PartOf(now), JOBQUEUE_NONE);
    EXPECT_EQ(TestJob::Of(now)->invokes.load(), 1);
    JobRef pooled = TestJob::Make();
    TS::Enqueue(PartOf(pooled), JOBQUEUE_CURRENT);
    EXPECT_TRUE(TS::Wait(PartOf(pooled), 20.0, 0));
    EXPECT_EQ(TestJob::Of(pooled)->invokes.load(), 1);
}

// While the object system runs, the services' refusals are objects of the job system's two error classes, and the
// table the object system bound is the implementation's.
TEST_F(ThreadServicesTest, TheRefusalsAreErrorObjectsWhileTheObjectSystemRuns)
{
    StartLayer(1);
    // The object system is started on top of the thread layer that is already running, which is
    // why the threads have to be stopped by hand at the end of the test.
    zelvotest::Started objects;
    ASSERT_TRUE(objects.Ok());
    // Compares the bound entry itself, to show that starting the object system left the table
    // pointing at the implementation.
    EXPECT_EQ(ThreadServicesInterface::_table.GetResult, &ThreadServicesImpl::GetResult);
    Gate gate;
    JobRef held = TestJob::Make(nullptr, [&](TestJob*) { gate.Pass(); });
    TS::Enqueue(PartOf(held), JOBQUEUE_CURRENT);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    Result<void> notYet = TS::GetResult(PartOf(held), 0.0, 0);
    ASSERT_FALSE(notYet);
    EXPECT_TRUE(IsErrorObject(notYet.GetError()));
    EXPECT_TRUE(ImplementsErrorInterface(notYet.GetError(), CORE_ERROR::JOB));
    EXPECT_STREQ(GetErrorMessage(notYet.GetError()), "Job not finished yet");
    Result<void> cancelled = OK;
    JobRef asking = TestJob::Make(nullptr,
                                  [&](TestJob* self)
                                  {
                                      TS::Cancel(self->Part());
                                      cancelled = TS::GetResult(PartOf(held), 0.0, THREADSERVICES_WAIT_ABORT_ON_CANCEL);
                                  });
    TS::Enqueue(PartOf(asking), JOBQUEUE_NONE);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(IsErrorObject(cancelled.GetError()));
    EXPECT_TRUE(ImplementsErrorInterface(cancelled.GetError(), CORE_ERROR::OPERATION_CANCELLED));
    EXPECT_TRUE(IsOperationCancelledError(cancelled.GetError()));
    gate.open.store(true);
    EXPECT_TRUE(TS::Wait(PartOf(held), 20.0, 0));
    // The results hold objects of the object system. They and the jobs are let go here, while both
    // the object system and the threads are still up.
    notYet = OK;
    cancelled = OK;
    held.Reset();
    asking.Reset();
    // The layer goes before the object system does (its threads still hold objects of the object system).
    StopCoreThreads();
    FreeCoreThreads();
}

// Queue objects as the slots' queue arguments: jobs, observer entries and groups go to the object's workers; the
// threadless value still runs at once. (The object is laid out by hand around a core queue of the test's own, so
// that the test stays with the services' forwarding.)
TEST_F(ThreadServicesTest, QueueObjectsAsArguments)
{
    StartLayer(2);
    // Three workers against the pool's two, so a count of 3 further down can only come from this
    // queue.
    zelvotest::OwnQueue own(3);
    CoreJobQueue* core = own.Get();
    JobQueueImpl object;
    object.coreQueue = core;
    JobQueueImpl* queue = &object;
    ASSERT_EQ(core->threadCount, 3);
    // Compares thread records and not indices, since a worker of the pool can have the same index
    // as one of this queue.
    auto isWorkerOfQueue = [&](CoreThread* record)
    {
        for (Int32 i = 0; i < core->threadCount; ++i)
            if (core->threads[i] == record)
                return true;
        return false;
    };

    std::atomic<CoreThread*> ranOn{nullptr};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn.store(GetCurrentCoreThread()); });
    TS::Enqueue(PartOf(job), queue);
    ASSERT_TRUE(TS::Wait(PartOf(job), 20.0, 0));
    EXPECT_TRUE(isWorkerOfQueue(ranOn.load()));

    std::atomic<CoreThread*> observedOn{nullptr};
    JobRef observed = TestJob::Make();
    JobRef observer = TestJob::Make(nullptr, [&](TestJob*) { observedOn.store(GetCurrentCoreThread()); });
    ASSERT_TRUE(TS::AddFinishedObserver(PartOf(observed), PartOf(observer), queue));
    // Runs the observed job on this thread at once. Its observer was registered with the queue
    // object and goes there, so the two jobs run on different threads.
    TS::Enqueue(PartOf(observed), JOBQUEUE_NONE);
    EXPECT_EQ(TestJob::Of(observed)->invokes.load(), 1);
    ASSERT_TRUE(WaitFor([&] { return observedOn.load() != nullptr; }));
    EXPECT_TRUE(isWorkerOfQueue(observedOn.load())) << "the observer went to the queue's workers";
    // The observer stores observedOn from inside its body and may still be running when the value
    // is seen. Waiting for its end keeps the captured local valid for as long as it is used.
    ASSERT_TRUE(TS::Wait(PartOf(observer), 20.0, 0));

    Int count = 0;
    // The count is passed in as 0 and comes back as the number of the queue's workers, so the
    // caller learns how many the group was made for.
    CoreJobGroup* group = TS::CreateGroupForQueue(queue, &count, 0, 0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(count, 3) << "the queue's worker count";
    TS::RemoveGroupReference(group);

    JobRef now = TestJob::Make();
    TS::Enqueue(PartOf(now), JOBQUEUE_NONE);
    EXPECT_EQ(TestJob::Of(now)->invokes.load(), 1);
}

} // namespace
