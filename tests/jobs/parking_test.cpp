// Nested waits and parked jobs, on the calling thread's record: contexts keyed by the waiting job, jobs parked
// under an open key or another exclusive resource, the hand-back when a context closes, resuming, thieves, and
// what happens when no record can be had.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <thread>
#include <vector>

#include "../threads/threadtest_support.h"
#include "zelvo/corejob.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::TestJob;

namespace
{

// The test body plays the waiting thread itself: Enter opens a wait under a key, Queued makes a
// job as a queue would hold it, and ParkCheck then answers whether that job is set aside (true) or
// may run here (false). What CloseWaitContext hands back is read from this thread's own inbox with
// TakeInbox. Each job taken there still carries the queue's reference, which the test has to give
// up through Drop or ReleaseQueuedJob.
class ParkingTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        ASSERT_TRUE(InitCoreThreads(1, true));
        _self = GetCurrentCoreThread();
        _context = &_self->context;
        // Enter overwrites the current job with a test job, so the original value is kept here for
        // TearDown to put back.
        _noJob = _self->currentJob.load();
    }
    void TearDown() override
    {
        // Whatever a test left in the inbox ends unrun.
        JobInterfacePart* job = nullptr;
        while (_context->inbox.Pop(&job))
            FinishUnrunJob(job);
        // This comes before the jobs are cleared, because the current job may still point at one
        // that _jobs holds.
        _self->currentJob.store(_noJob);
        _jobs.clear();
        ThreadLayerTest::TearDown();
    }

    // A keyed job with a state and the reference a queue would hold.
    JobInterfacePart* Queued(const void* key)
    {
        _jobs.push_back(TestJob::MakeKeyed(key));
        JobInterfacePart* part = TestJob::Of(_jobs.back())->Part();
        (void)EnsureJobState(part);
        // Two references exist from here on: the one in _jobs, which keeps the pointer valid until
        // TearDown, and this one, which ReleaseQueuedJob or FinishUnrunJob uses up.
        AddReference(_jobs.back().Get());
        return part;
    }
    // Opens a wait of a job of key on the calling thread.
    SavedWaitContext Enter(const void* key, zelvotest::NoMemory* (*starve)() = nullptr)
    {
        // The job is made before starve is called, since making it allocates too; the shortage
        // must hit nothing but EnterWaitContext. The NoMemory object is deleted straight
        // afterwards, so the rest of the test can allocate again.
        _jobs.push_back(TestJob::MakeKeyed(key));
        _self->currentJob.store(TestJob::Of(_jobs.back())->Part());
        if (starve)
        {
            SavedWaitContext saved;
            zelvotest::NoMemory* none = starve();
            ParkedJobTracker::EnterWaitContext(_self, &saved, DBL_MAX, false);
            delete none;
            return saved;
        }
        SavedWaitContext saved;
        ParkedJobTracker::EnterWaitContext(_self, &saved, DBL_MAX, false);
        return saved;
    }
    // Empties the inbox in the order it pops, which lets tests compare positions. The queue's
    // references pass to the caller.
    std::vector<JobInterfacePart*> TakeInbox()
    {
        std::vector<JobInterfacePart*> taken;
        JobInterfacePart* job = nullptr;
        while (_context->inbox.Pop(&job))
            taken.push_back(job);
        return taken;
    }
    static void Drop(const std::vector<JobInterfacePart*>& jobs)
    {
        for (JobInterfacePart* job : jobs)
            ReleaseQueuedJob(job);
    }

    CoreThread* _self = nullptr;
    CoreThreadContext* _context = nullptr;
    JobInterfacePart* _noJob = nullptr;
    std::vector<JobRef> _jobs;
    // Keys and resources are compared by address, so the shared value 0 does not matter: three
    // separate objects give three different identities.
    static inline const int KEY_A = 0;
    static inline const int KEY_B = 0;
    static inline const int RESOURCE = 0;
};

// Of two jobs offered during a wait on KEY_A, the one with the same key is parked and the one with
// KEY_B is let through. Closing the wait moves the parked job to the inbox and leaves neither an
// open context nor a pending entry.
TEST_F(ParkingTest, JobOfTheWaitingKeyIsParkedAndReturnsWhenTheWaitEnds)
{
    SavedWaitContext saved = Enter(&KEY_A);
    EXPECT_EQ(saved.index, 1);
    EXPECT_EQ(_self->nestingDepth.load(), 1);
    JobInterfacePart* same = Queued(&KEY_A);
    JobInterfacePart* other = Queued(&KEY_B);
    EXPECT_TRUE(ParkedJobTracker::ParkCheck(_context, same));
    EXPECT_FALSE(ParkedJobTracker::ParkCheck(_context, other));
    EXPECT_EQ(_context->parkedTotal.load(), 1);
    ParkedJobTracker::CloseWaitContext(_self, saved);
    EXPECT_EQ(_self->nestingDepth.load(), 0);
    EXPECT_EQ(_self->currentJob.load(), saved.job);
    EXPECT_EQ(_context->tracker.stack.count, 0);
    EXPECT_EQ(_context->tracker.pending.count, 0);
    std::vector<JobInterfacePart*> back = TakeInbox();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], same);
    Drop(back);
    // This job was let through and never entered a queue, so its queue reference is dropped by
    // hand.
    ReleaseQueuedJob(other);
}

// No wait is open here, so there is no context to park under and the job lands in the pending
// list. Passing RESOURCE to ResumeParked leaves it there; passing null releases it.
TEST_F(ParkingTest, OtherExclusiveResourceIsParkedPendingAndResumedOnceCleared)
{
    _context->tracker.exclusiveResource.store(&RESOURCE);
    JobInterfacePart* job = Queued(&KEY_B);
    EXPECT_TRUE(ParkedJobTracker::ParkCheck(_context, job));
    EXPECT_EQ(_context->tracker.pending.count, 1);
    JobInterfacePart* resumed = nullptr;
    EXPECT_FALSE(ParkedJobTracker::ResumeParked(&_context->tracker, nullptr, &RESOURCE, &resumed));
    _context->tracker.exclusiveResource.store(nullptr);
    ASSERT_TRUE(ParkedJobTracker::ResumeParked(&_context->tracker, nullptr, nullptr, &resumed));
    EXPECT_EQ(resumed, job);
    EXPECT_EQ(_context->tracker.pending.count, 0);
    ReleaseQueuedJob(job);
}

// Closing a context hands back at most 16 jobs at once. With 20 parked, numbers 19 down to 4 go to
// the inbox, and 3 down to 0 stay together in one pending record.
TEST_F(ParkingTest, LeavingAContextOfTwentyMovesSixteenAndKeepsFourPending)
{
    SavedWaitContext saved = Enter(&KEY_A);
    std::vector<JobInterfacePart*> parked;
    for (int i = 0; i < 20; ++i)
    {
        parked.push_back(Queued(&KEY_A));
        ASSERT_TRUE(ParkedJobTracker::ParkCheck(_context, parked.back())) << "job " << i;
    }
    EXPECT_EQ(_context->parkedTotal.load(), 20);
    ParkedJobTracker::CloseWaitContext(_self, saved);
    std::vector<JobInterfacePart*> moved = TakeInbox();
    ASSERT_EQ(moved.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(moved[i], parked[19 - i]) << "newest first, position " << i;
    ASSERT_EQ(_context->tracker.pending.count, 1);
    EXPECT_EQ(_context->tracker.pending.entries[0]->count, 4);
    // The total was 20 while the context was open, one for each job; now the leftover record
    // counts as one, although it holds four jobs.
    EXPECT_EQ(_context->parkedTotal.load(), 1);
    // The rest comes back through resuming, newest first.
    for (int i = 3; i >= 0; --i)
    {
        JobInterfacePart* resumed = nullptr;
        ASSERT_TRUE(ParkedJobTracker::ResumeParked(&_context->tracker, nullptr, nullptr, &resumed));
        EXPECT_EQ(resumed, parked[i]);
        moved.push_back(resumed);
    }
    // The pending record leaves the list once its fourth and last job has been resumed.
    EXPECT_EQ(_context->tracker.pending.count, 0);
    Drop(moved);
}

// A null key means the job excludes nobody. Waiting under it yields index 0 and an empty stack,
// and a job with a null key passes ParkCheck even while an exclusive resource is set.
TEST_F(ParkingTest, KeyZeroOpensNoContextAndIsNeverParked)
{
    SavedWaitContext saved = Enter(nullptr);
    EXPECT_EQ(saved.index, 0);
    EXPECT_EQ(_context->tracker.stack.count, 0);
    JobInterfacePart* job = Queued(nullptr);
    EXPECT_FALSE(ParkedJobTracker::ParkCheck(_context, job));
    _context->tracker.exclusiveResource.store(&RESOURCE);
    EXPECT_FALSE(ParkedJobTracker::ParkCheck(_context, job));
    _context->tracker.exclusiveResource.store(nullptr);
    ParkedJobTracker::CloseWaitContext(_self, saved);
    ReleaseQueuedJob(job);
}

// Park is called directly, without ParkCheck, for a job that neither an open key nor a resource
// holds back. Parked, it would have nothing to wait for, so it goes to the inbox instead.
TEST_F(ParkingTest, ParkingAJobThatMayRunWritesTheLineAndQueuesIt)
{
    _context->profiling.fetch_add(1);
    ThreadProfileEvent event;
    UInt64 position = 0;
    // Events already in the ring are thrown away, so that the list compared below holds just what
    // Park adds.
    while (_context->ring.Pop(event, position))
    {
    }
    JobInterfacePart* job = Queued(&KEY_B);
    {
        OutputCapture capture;
        ParkedJobTracker::Park(_context, job, 3);
        EXPECT_EQ(OutputCapture::LinesWith("Stop: You must check HasDependencies before suspending a job.").size(), 1u);
    }
    std::vector<JobInterfacePart*> queued = TakeInbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], job);
    std::vector<UInt16> types;
    UInt16 workerIndex = 0;
    while (_context->ring.Pop(event, position))
    {
        types.push_back(event._type);
        // The 16-bit parameter of this event carries the worker index given to Park, here 3.
        if (event._type == 0x109)
            workerIndex = event._parameter16;
    }
    EXPECT_EQ(types, (std::vector<UInt16>{0x603, 0x109}));
    EXPECT_EQ(workerIndex, 3);
    _context->profiling.fetch_sub(1);
    Drop(queued);
}

// Contexts close innermost first, and the index states which one the caller believes that is. Here
// 2 is innermost and 1 is passed: the mismatch is reported, yet the context of KEY_B is the one
// removed and KEY_A stays open.
TEST_F(ParkingTest, WrongIndexWritesStopAndClosesTheInnermost)
{
    SavedWaitContext outer = Enter(&KEY_A);
    SavedWaitContext inner = Enter(&KEY_B);
    ASSERT_EQ(inner.index, 2);
    {
        OutputCapture capture;
        ParkedJobTracker::LeaveWaitContext(&_context->tracker, _context, 1);
        EXPECT_EQ(OutputCapture::LinesWith("Stop").size(), 1u);
    }
    EXPECT_EQ(_context->tracker.stack.count, 1);
    EXPECT_EQ(_context->tracker.stack.entries[0]->key, &KEY_A);
    // Index 0 stands for a wait without a context. Left at 2, the close below would ask for a
    // context that is gone while the outer one is still open.
    inner.index = 0; // already closed
    ParkedJobTracker::CloseWaitContext(_self, inner);
    ParkedJobTracker::CloseWaitContext(_self, outer);
    EXPECT_EQ(_context->tracker.stack.count, 0);
}

// A thief is itself a waiter with open keys, and a job sharing one of them would be as stuck there
// as here. The thief's tracker is built by hand with a single record whose key is switched from
// KEY_A, which is refused, to KEY_B, which gets the job.
TEST_F(ParkingTest, ThievesTakeOnlyWhatTheyMayRun)
{
    SavedWaitContext saved = Enter(&KEY_A);
    JobInterfacePart* job = Queued(&KEY_A);
    ASSERT_TRUE(ParkedJobTracker::ParkCheck(_context, job));
    ParkedJobTracker thief;
    WaitContextRecord open;
    open.key = &KEY_A;
    thief.stack.entries[0] = &open;
    thief.stack.count = 1;
    EXPECT_EQ(ParkedJobTracker::TakeParkedFor(&_context->tracker, &thief), nullptr);
    open.key = &KEY_B;
    EXPECT_EQ(ParkedJobTracker::TakeParkedFor(&_context->tracker, &thief), job);
    // The local record is destroyed before the tracker that points at it, so it is taken off the
    // thief's stack first.
    thief.stack.count = 0;
    EXPECT_EQ(ParkedJobTracker::TakeParkedFor(&_context->tracker, nullptr), nullptr);
    ParkedJobTracker::CloseWaitContext(_self, saved);
    // The thief took the job out of the context, so closing the wait did not hand it back and its
    // reference is dropped here.
    ReleaseQueuedJob(job);
}

TEST_F(ParkingTest, WithoutARecordTheWaitBlocksAndTheJobGoesToTheInbox)
{
    // Every record of the pool on the stack, then no memory for more.
    std::vector<SavedWaitContext> open;
    // Each element lends its address as a distinct key, so every Enter below uses up a record of
    // its own.
    static int keys[ParkedJobTracker::POOL_BLOCK_RECORDS];
    for (int& key : keys)
        open.push_back(Enter(&key));
    ASSERT_EQ(_context->tracker.stack.count, ParkedJobTracker::POOL_BLOCK_RECORDS);
    // Index 0 alone would look like a wait under a null key; mustBlock tells the two apart.
    SavedWaitContext starved = Enter(&KEY_A, [] { return new zelvotest::NoMemory(); });
    EXPECT_EQ(starved.index, 0);
    EXPECT_TRUE(starved.mustBlock);

    // A job of another resource that cannot be parked goes back for thieves, and the wait under way blocks.
    _context->tracker.exclusiveResource.store(&RESOURCE);
    JobInterfacePart* job = Queued(&KEY_B);
    {
        zelvotest::NoMemory none;
        // True means that the job must not run here, not that it was parked: with no record to
        // hold it, it is found in the inbox below.
        EXPECT_TRUE(ParkedJobTracker::ParkCheck(_context, job));
    }
    _context->tracker.exclusiveResource.store(nullptr);
    EXPECT_TRUE(_context->tracker.blockWait.load());
    std::vector<JobInterfacePart*> back = TakeInbox();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], job);
    Drop(back);
    ParkedJobTracker::CloseWaitContext(_self, starved);
    EXPECT_FALSE(_context->tracker.blockWait.load());
    // Reverse order, since each saved index has to match the innermost context at the time it is
    // closed.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        ParkedJobTracker::CloseWaitContext(_self, *it);
    EXPECT_EQ(_context->tracker.stack.count, 0);
}

TEST_F(ParkingTest, HelpingWaitThatCannotGetARecordBlocksWithoutRunningJobs)
{
    // The wait runs on a worker; its inbox holds a job that a helping wait would run.
    CoreJobQueue* queue = GetDefaultCoreQueue();
    CoreThread* worker = queue->threads[0];
    std::atomic<bool> done{false};
    std::atomic<bool> signalled{false};
    std::atomic<int> bystanderRuns{0};
    CoreConditionVariable condition;
    JobRef waiter =
        zelvotest::PushJob(worker,
                           [&](TestJob*)
                           {
                               CoreThread* self = GetCurrentCoreThread();
                               // All records taken, no memory: the helping wait must block.
                               std::vector<WaitContextRecord*> taken;
                               WaitContextRecord* record = nullptr;
                               // Emptying the free list by hand leaves allocation as the only
                               // source of a record, and NoMemory closes that one. The bystander
                               // is pushed before NoMemory exists because making a job allocates.
                               while (self->context.tracker.freeRecords.Pop(&record))
                                   taken.push_back(record);
                               (void)zelvotest::PushJob(self, [&](TestJob*) { bystanderRuns.fetch_add(1); });
                               {
                                   zelvotest::NoMemory none;
                                   signalled.store(condition.WaitHelping(self, 20.0, false));
                               }
                               // The sole worker is still inside this job, so any run counted here
                               // must have happened within the wait.
                               EXPECT_EQ(bystanderRuns.load(), 0);
                               // The records go back before the job ends, so the worker's later
                               // waits find them again.
                               for (WaitContextRecord* back : taken)
                                   (void)self->context.tracker.freeRecords.Push(back);
                               done.store(true);
                           });
    // Leaves the wait time in which a helping one would have picked up the bystander; a signal
    // sent at once could end it too early to show that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    condition.Set();
    ASSERT_TRUE(zelvotest::WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(signalled.load());
    // With the waiter finished, the worker's ordinary loop gets to the bystander and runs it
    // exactly once.
    ASSERT_TRUE(zelvotest::WaitFor([&] { return bystanderRuns.load() == 1; }));
}

} // namespace

namespace
{

TEST_F(ParkingTest, AJobOfTheWaitersKeyTakenDuringTheWaitRunsAfterIt)
{
    // One worker: the waiter's own loop takes the second job, which shares its key.
    static const int KEY = 0;
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    CoreConditionVariable release;
    std::atomic<bool> waitEnded{false};
    // Stays -1 until the second job runs, which then stores 1 if the wait was still open and 0 if
    // it had ended.
    std::atomic<int> ranDuringWait{-1};
    std::atomic<bool> waiting{false};
    JobRef second;
    JobRef first = TestJob::MakeKeyed(
        &KEY,
        [&](TestJob*)
        {
            CoreThread* self = GetCurrentCoreThread();
            second = TestJob::MakeKeyed(&KEY, [&](TestJob*) { ranDuringWait.store(waitEnded.load() ? 0 : 1); });
            EnqueueJobOnCoreQueue(TestJob::Of(second)->Part(), GetDefaultCoreQueue(), self);
            waiting.store(true);
            EXPECT_TRUE(release.WaitHelping(self, 20.0, false));
            EXPECT_EQ(ranDuringWait.load(), -1);
            waitEnded.store(true);
        });
    EnqueueJobOnCoreQueue(TestJob::Of(first)->Part(), GetDefaultCoreQueue(), _self);
    ASSERT_TRUE(zelvotest::WaitFor([&] { return waiting.load(); }));
    // Gives the helping wait a chance to take the second job from the queue. It must set it aside,
    // so the value is still -1 afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ranDuringWait.load(), -1);
    // Nothing attaches the variable to the waiter: it is woken to look again.
    release.Set();
    WakeCoreThread(worker);
    ASSERT_TRUE(zelvotest::WaitFor([&] { return ranDuringWait.load() != -1; }, std::chrono::seconds(5)));
    EXPECT_EQ(ranDuringWait.load(), 0);
}

} // namespace
