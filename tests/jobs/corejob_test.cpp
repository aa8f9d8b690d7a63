// Job records: the pool's blocks and free queue, a new record's fields, EnsureJobState alone and raced,
// IsJobRunning, the "JobDummy" jobs, the last release of a JobRef, the text forms, and running out of memory.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "coreconditionvariable.h"
#include "testjob.h"
#include "zelvo/corejob.h"
#include "zelvo/weakrefservices.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::TestJob;

namespace
{

// Every test starts and ends with an empty pool.
class CoreJobPoolTest : public ::testing::Test
{
protected:
    // The tests count blocks and free records from zero, so nothing may be left over from an
    // earlier one. Locals of a test body are destroyed before TearDown, which lets a JobRef give
    // its state back while the pool still exists.
    void SetUp() override { FreeCoreJobPool(); }
    void TearDown() override { FreeCoreJobPool(); }
};

// A block hands out its 256 records in address order, and the 257th request makes a second block.
// A released record is preferred to the unused ones of that new block.
TEST_F(CoreJobPoolTest, OneBlockOf256BeforeTheNextAndReleasedRecordsFirst)
{
    std::vector<CoreJobState*> records;
    for (int i = 0; i < CORE_JOB_POOL_BLOCK_RECORDS; ++i)
    {
        records.push_back(AllocCoreJobState());
        ASSERT_NE(records.back(), nullptr);
        if (i > 0)
        {
            EXPECT_EQ(records[i], records[i - 1] + 1) << "record " << i;
        }
    }
    EXPECT_EQ(PrivateGetCoreJobPoolBlockCount(), 1);
    records.push_back(AllocCoreJobState());
    EXPECT_EQ(PrivateGetCoreJobPoolBlockCount(), 2);
    ReleaseCoreJobState(records[10]);
    EXPECT_EQ(PrivateGetCoreJobPoolFreeCount(), 1);
    // The free record comes back, so records[10] is in use again and the loop below releases each
    // of the 257 records exactly once.
    EXPECT_EQ(AllocCoreJobState(), records[10]);
    for (CoreJobState* record : records)
        ReleaseCoreJobState(record);
}

TEST_F(CoreJobPoolTest, NewRecordFields)
{
    CoreJobState* state = AllocCoreJobState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->owner.load(), nullptr);
    EXPECT_EQ(state->group.load(), nullptr);
    EXPECT_EQ(state->function.load(), nullptr);
    EXPECT_EQ(state->result.load(), nullptr);
    EXPECT_EQ(state->cancelledObservers.load(), nullptr);
    EXPECT_EQ(state->predecessor.load(), nullptr);
    EXPECT_EQ(state->waiterWord.load(), 0u);
    EXPECT_EQ(state->partitionIndex, -1);
    EXPECT_EQ(state->jobFlags, 0);
    EXPECT_EQ(state->runState.load(), 0);
    // The target is compared with the count, not with a fixed number: a new record is one Set away
    // from finished, whatever its count starts at.
    EXPECT_EQ(state->finished.target.load(), state->finished.count.load() + 1);
    // The finished condition points at the list inside the same record, so its Set notifies the
    // job's own observers.
    EXPECT_EQ(state->finished.observerList.load(), &state->finishedObservers);
    EXPECT_EQ(state->finishedObservers.count, 0);
    // With one notification to go, a list switched to counted mode would run on the very next one.
    EXPECT_EQ(state->finishedObservers.counter.load(), 1);
    EXPECT_EQ(state->finishedObservers.flags, ObserverList::CLEAR_AFTER_NOTIFY);
    EXPECT_FALSE(IsJobFinished(state));
    ReleaseCoreJobState(state);
}

// The state is made on the first request and then stays with the job: asking again gives the same
// pointer, and the JobRef sees it too.
TEST_F(CoreJobPoolTest, EnsureJobStateInstallsOneState)
{
    JobRef job = TestJob::Make();
    JobInterfacePart* part = TestJob::Of(job)->Part();
    CoreJobState* first = EnsureJobState(part);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(EnsureJobState(part), first);
    EXPECT_EQ(job.GetState(), first);
    // The last release gives the state back to the pool before the rounds begin.
    job.Reset();

    // Two threads race on fresh jobs: both see the same state, and the loser's record goes back (else the
    // rounds would use up more than the first block).
    std::barrier start(2);
    // There are more rounds than the 256 records of a block, so one record lost in every round
    // would force a second block. The winner's record returns when the round's JobRef goes out of
    // scope.
    for (int round = 0; round < 300; ++round)
    {
        JobRef raced = TestJob::Make();
        JobInterfacePart* racedPart = TestJob::Of(raced)->Part();
        CoreJobState* seen[2] = {};
        std::thread other(
            [&]
            {
                // Both threads meet here, so the two calls start as close together as the
                // scheduler allows.
                start.arrive_and_wait();
                seen[1] = EnsureJobState(racedPart);
            });
        start.arrive_and_wait();
        seen[0] = EnsureJobState(racedPart);
        other.join();
        ASSERT_NE(seen[0], nullptr);
        ASSERT_EQ(seen[0], seen[1]) << "round " << round;
        ASSERT_EQ(racedPart->state.load(), seen[0]);
    }
    EXPECT_EQ(PrivateGetCoreJobPoolBlockCount(), 1);
}

// A job counts as running while it has an owner and is not finished. The owner is never cleared
// here, so the last check shows that finishing alone ends it.
TEST_F(CoreJobPoolTest, IsJobRunning)
{
    CoreJobState* state = AllocCoreJobState();
    EXPECT_FALSE(IsJobRunning(state)) << "owner null";
    // Any non-null address will do as the owner; the variable just supplies one.
    int owner = 0;
    state->owner.store(reinterpret_cast<CoreThread*>(&owner));
    EXPECT_TRUE(IsJobRunning(state)) << "owner set, not finished";
    state->finished.Set();
    EXPECT_FALSE(IsJobRunning(state)) << "finished";
    ReleaseCoreJobState(state);
}

TEST_F(CoreJobPoolTest, DummyJobs)
{
    MakeDummyJobs();
    // Both dummies answer every call of the jump table without doing work: a name, no options, no
    // key and no result. Each holds one reference and already has its state.
    for (JobInterfacePart* dummy : {GetNoJobMarker(), GetWaitingForWorkDummy()})
    {
        ASSERT_NE(dummy, nullptr);
        void* block = dummy->GetBlock();
        EXPECT_STREQ(static_cast<const char*>(dummy->jumpTable->getInfo(block, JOB_INFO_NAME, 0)), "JobDummy");
        EXPECT_EQ(dummy->jumpTable->getInfo(block, JOB_INFO_OPTIONS, 0), nullptr);
        EXPECT_EQ(dummy->jumpTable->getKey(block, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(dummy->jumpTable->invoke(block, nullptr), nullptr);
        EXPECT_NE(dummy->state.load(), nullptr);
        EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE);
    }
    // The two must differ, since they are told apart by address.
    EXPECT_NE(GetNoJobMarker(), GetWaitingForWorkDummy());
    // The pool goes first; the dummies' release must not touch its freed records (ASan).
    FreeCoreJobPool();
    FreeDummyJobs();
    EXPECT_EQ(GetNoJobMarker(), nullptr);
    EXPECT_EQ(GetWaitingForWorkDummy(), nullptr);
}

// A copy adds a reference and its end takes it off again without destroying the job. The last
// release does two things: it destroys the job and puts its state into the pool's free queue.
TEST_F(CoreJobPoolTest, LastReleaseDestroysTheJobAndReturnsItsState)
{
    std::atomic<int> destructs{0};
    JobRef job = TestJob::Make(&destructs);
    ASSERT_NE(EnsureJobState(TestJob::Of(job)->Part()), nullptr);
    {
        JobRef copy = job;
        EXPECT_EQ(ReferenceCountWord(job.Get()), 2 * REFERENCE_ONE);
    }
    EXPECT_EQ(destructs.load(), 0);
    // Read just before the release, so the check below needs no fixed starting value.
    Int freeBefore = PrivateGetCoreJobPoolFreeCount();
    job.Reset();
    EXPECT_EQ(destructs.load(), 1);
    EXPECT_EQ(PrivateGetCoreJobPoolFreeCount(), freeBefore + 1);
}

// Counts its calls through the context pointer and claims the block for itself, which makes the
// last release stop short of destroying it.
MEMORY_OBSERVER_FLAGS TakeOver(void* context, void*, MEMORY_OBSERVER_FLAGS)
{
    ++*static_cast<int*>(context);
    return MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP;
}

TEST_F(CoreJobPoolTest, AnObserverThatTakesTheBlockOverKeepsTheJob)
{
    std::atomic<int> destructs{0};
    int observed = 0;
    JobRef job = TestJob::Make(&destructs);
    void* block = job.Get();
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &TakeOver, &observed));
    job.Reset();
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(destructs.load(), 0) << "the observer keeps the block";
    // The new owner gives it up for good.
    SetReferenceCountWord(block, REFERENCE_ONE);
    // Adopt takes over the reference set above without adding one, so this Reset is a last release
    // again. This time the observer does not hold it back and the job is destroyed.
    JobRef::Adopt(block).Reset();
    EXPECT_EQ(destructs.load(), 1);
}

TEST_F(CoreJobPoolTest, TextForms)
{
    EXPECT_EQ(zelvotest::Utf8(JobToString(JobRef())), "nullptr");
    JobRef job = TestJob::Make();
    CoreJobState* state = EnsureJobState(TestJob::Of(job)->Part());
    // Room enough: the longer form, the one for ThreadInterface, has 69 characters.
    char expected[128];
    std::snprintf(expected, sizeof(expected), "JobInterface 0x%016llX (CoreJobState: 0x%016llX)",
                  static_cast<unsigned long long>(UIntPtr(TestJob::Of(job)->Part())),
                  static_cast<unsigned long long>(UIntPtr(state)));
    // Addresses have 16 digits with leading zeros, so 0x1000 reads 0x0000000000001000. The first
    // one is the address of the interface part, not of the job's block.
    EXPECT_EQ(zelvotest::Utf8(JobToString(job)), expected);
    std::snprintf(expected, sizeof(expected), "ThreadInterface 0x%016llX (CoreJobState: 0x%016llX)",
                  static_cast<unsigned long long>(UIntPtr(TestJob::Of(job)->Part())),
                  static_cast<unsigned long long>(UIntPtr(state)));
    EXPECT_EQ(zelvotest::Utf8(ThreadObjectToString(TestJob::Of(job)->Part())), expected);
}

// Allocation fails in two places that must both end in a result: making a state, which retries for
// a while and then returns null, and adding a second waiter to a job, which makes the wait return
// false.
TEST_F(CoreJobPoolTest, NoMemoryEndsTheRetries)
{
    ASSERT_TRUE(InitMemoryGlobals(false, true, false));
    JobRef job = TestJob::Make();
    JobRef withState = TestJob::Make();
    CoreJobState* state = EnsureJobState(TestJob::Of(withState)->Part());
    ASSERT_NE(state, nullptr);
    // Use up the block so that the next state needs a new one.
    std::vector<CoreJobState*> rest;
    // Starts at 1 because withState already holds a record of the block; the other 255 fill it up.
    for (int i = 1; i < CORE_JOB_POOL_BLOCK_RECORDS; ++i)
        rest.push_back(AllocCoreJobState());
    // The first waiter fits into the word itself. It is placed here so that the wait below is the
    // second one and needs a list.
    ConditionRecord first;
    first.Construct();
    ASSERT_TRUE(JobWaiters::Add(&state->waiterWord, &first));
    std::thread fresh(
        [&]
        {
            // Lives as long as the lambda, so the shortage covers the two calls under test and has
            // ended before the clean-up.
            zelvotest::NoMemory noMemory;
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(EnsureJobState(TestJob::Of(job)->Part()), nullptr);
            auto took = std::chrono::steady_clock::now() - start;
            // The lower bound shows that the call kept trying before it gave up, the upper one
            // that it does give up.
            EXPECT_GE(took, std::chrono::milliseconds(900));
            EXPECT_LT(took, std::chrono::seconds(10));
            // A second waiter needs a list that cannot be made: the wait fails without waiting its time-out.
            CoreConditionVariable variable(1);
            start = std::chrono::steady_clock::now();
            EXPECT_FALSE(variable.Wait(nullptr, 60.0, TestJob::Of(withState)->Part()));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            variable.Free();
        });
    fresh.join();
    // The failed wait has neither added itself nor disturbed the waiter that was there before.
    EXPECT_EQ(JobWaiters::PrivateCount(&state->waiterWord), 1);
    // The record is a local of this test, so it leaves the word before it goes out of scope.
    JobWaiters::Remove(&state->waiterWord, &first);
    for (CoreJobState* record : rest)
        ReleaseCoreJobState(record);
    // Jobs go first, then the pool that holds their states, then the memory globals beneath both.
    // TearDown frees the pool once more, so that call has to accept an empty pool.
    job.Reset();
    withState.Reset();
    FreeCoreJobPool();
    FreeMemoryGlobals(nullptr);
}

} // namespace
