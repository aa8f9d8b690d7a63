// Condition variable objects: set and unset by Set, AddDependency and Clear, zero and NaN time-outs, auto-clear,
// observers (at once on a set object, again on every later Set), the helping wait's entry that goes after every
// wait, a wait that a cancelled job ends, and blocking waiters on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "services_support.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using zelvotest::PartOf;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

class ConditionVariableTest : public zelvotest::ServiceTest
{
protected:
    // A failed creation is recorded as a test failure and answered with an empty reference,
    // because a function that returns a value can't use the ASSERT macros.
    static ConditionVariableRef Make(Bool autoClear = false)
    {
        Result<ConditionVariableRef> made = ConditionVariableRef::Create(autoClear);
        EXPECT_TRUE(made);
        return made ? made.GetValue() : ConditionVariableRef();
    }
    // With the default time-out of 0 this reads the state without waiting. On an auto-clear object
    // it is no mere look: a true answer uses up the set state.
    static Bool Poll(const ConditionVariableRef& object, Float64 timeout = 0.0)
    {
        return ConditionVariable::Wait(object.Get(), TimeValue{timeout}, 0);
    }
};

TEST_F(ConditionVariableTest, SetsDependenciesAndClearDecideTheState)
{
    // Each row: dependencies added, then Sets; whether the object is set after each Set.
    struct Row
    {
        int dependencies;
        // One Set is needed on a fresh object and each dependency adds one more: with 2
        // dependencies, 1 + 2 = 3 Sets, so only the third entry is true. The first row's second
        // entry shows that a further Set leaves a set object set.
        std::vector<bool> afterEachSet;
    } rows[] = {
        {0, {true, true}},
        {2, {false, false, true}},
    };
    for (const Row& row : rows)
    {
        ConditionVariableRef object = Make();
        EXPECT_FALSE(Poll(object)) << "dependencies " << row.dependencies;
        for (int i = 0; i < row.dependencies; ++i)
            ConditionVariable::AddDependency(object.Get());
        for (size_t i = 0; i < row.afterEachSet.size(); ++i)
        {
            // Set answers true for a valid object even when the object stays unset because Sets
            // are still missing, so its result can't stand in for Poll.
            EXPECT_TRUE(ConditionVariable::Set(object.Get()));
            EXPECT_EQ(Poll(object), row.afterEachSet[i]) << "dependencies " << row.dependencies << " set " << i;
        }
    }
    // Clear(2) on a set object: the old target back, two more Sets needed.
    ConditionVariableRef object = Make();
    (void)ConditionVariable::Set(object.Get());
    // Clear answers the target it replaces, here the 1 of a fresh object, and installs 2. The Set
    // made before it no longer counts, so the next Set leaves the object unset and the one after
    // it sets it.
    EXPECT_EQ(ConditionVariable::Clear(object.Get(), 2), 1);
    EXPECT_FALSE(Poll(object));
    (void)ConditionVariable::Set(object.Get());
    EXPECT_FALSE(Poll(object));
    (void)ConditionVariable::Set(object.Get());
    EXPECT_TRUE(Poll(object));
    // A NaN time-out waits as 0 does.
    EXPECT_TRUE(ConditionVariable::Wait(object.Get(), TimeValue{std::numeric_limits<Float64>::quiet_NaN()}, 0));
    (void)ConditionVariable::Clear(object.Get(), 1);
    // The same NaN wait on an unset object answers false. Together with the set object above, this
    // shows that the answer follows the state alone.
    EXPECT_FALSE(ConditionVariable::Wait(object.Get(), TimeValue{std::numeric_limits<Float64>::quiet_NaN()}, 0));
}

TEST_F(ConditionVariableTest, AutoClearReleasesOneWaitPerSet)
{
    ConditionVariableRef object = Make(true);
    (void)ConditionVariable::Set(object.Get());
    // This poll takes the set state and clears the object in one step, so the next poll finds it
    // unset without any Clear.
    EXPECT_TRUE(Poll(object));
    EXPECT_FALSE(Poll(object));
    // An observer added late has to find the object still set, which an auto-clear object can't
    // promise once a wait has taken the state; the observer is therefore refused with an error.
    ExpectError(ConditionVariable::PrivateAddFinishedObserver(object.Get(), TestJob::Make(), JOBQUEUE_NONE),
                CORE_ERROR::ILLEGAL_STATE,
                "ObservableFinished does not support auto-clear because it requires a sticky state.");
}

TEST_F(ConditionVariableTest, ObserversRunAtOnceOnASetObjectAndAgainOnEverySet)
{
    ConditionVariableRef object = Make();
    JobRef direct = TestJob::Make();
    ASSERT_TRUE(ConditionVariable::PrivateAddFinishedObserver(object.Get(), direct, JOBQUEUE_NONE));
    // Adding to an unset object only registers the observer.
    EXPECT_EQ(Invokes(direct), 0);
    (void)ConditionVariable::Set(object.Get());
    // With JOBQUEUE_NONE the observer has run by the time Set returns, so the count is read
    // without waiting.
    EXPECT_EQ(Invokes(direct), 1);
    (void)ConditionVariable::Set(object.Get());
    EXPECT_EQ(Invokes(direct), 2);
    JobRef late = TestJob::Make();
    ASSERT_TRUE(ConditionVariable::PrivateAddFinishedObserver(object.Get(), late, JOBQUEUE_NONE));
    // The object is already set, so the late observer runs during the add itself. It runs once,
    // although two Sets came before it: earlier Sets are not replayed.
    EXPECT_EQ(Invokes(late), 1);

    // On a queue with workers ("Default Queue" entries are called directly): each later Set runs it again once
    // its previous run has ended.
    struct Row
    {
        const char* name;
        JobQueueImpl* queue;
    } rows[] = {{"Default Queue", GetDefaultJobQueue()}, {"ServiceIO Queue", JobQueue::GetServiceIOQueue()}};
    for (const Row& row : rows)
    {
        // A new object per row keeps the entry count checked at the end of the row independent of
        // the observers added above.
        ConditionVariableRef unset = Make();
        JobRef queued = zelvotest::MakeStateJob();
        ASSERT_TRUE(ConditionVariable::PrivateAddFinishedObserver(unset.Get(), queued, row.queue)) << row.name;
        EXPECT_EQ(Invokes(queued), 0) << row.name;
        for (int round = 1; round <= 3; ++round)
        {
            (void)ConditionVariable::Set(unset.Get());
            // Each round waits for its own run before the next Set, so that every Set can be
            // matched with exactly one more invocation.
            ASSERT_TRUE(WaitFor([&] { return Invokes(queued) == round; })) << row.name << " round " << round;
            // On the ServiceIO queue the invocation count can rise before the job has finished.
            // The next round must not call Set until the job has finished, or the Set would meet a
            // run that is still going on. Directly called entries need only the count.
            if (row.queue != GetDefaultJobQueue())
            {
                ASSERT_TRUE(WaitFor([&] { return zelvotest::IsFinished(queued); })) << row.name << " round " << round;
            }
        }
        // Three runs leave one entry: the observer stays registered and is not added again for
        // each Set.
        EXPECT_EQ(PrivateConditionVariableObserverCount(unset.Get()), 1) << row.name;
    }

    ExpectError(ConditionVariable::PrivateAddFinishedObserver(nullptr, direct, JOBQUEUE_NONE), CORE_ERROR::NULLPTR,
                nullptr);
    // Calls without a Result answer a null object with false or 0.
    EXPECT_FALSE(ConditionVariable::Set(nullptr));
    EXPECT_FALSE(ConditionVariable::Wait(nullptr, TimeValue{0.0}, 0));
    EXPECT_EQ(ConditionVariable::Clear(nullptr, 1), 0);
    // Neither of these two calls has an answer to check; the test only needs them to return.
    ConditionVariable::AddDependency(nullptr);
    ConditionVariable::Free(nullptr);
}

TEST_F(ConditionVariableTest, HelpingWaitsLeaveNoEntriesBehind)
{
    ConditionVariableRef object = Make();
    JobRef observer = TestJob::Make();
    ASSERT_TRUE(ConditionVariable::PrivateAddFinishedObserver(object.Get(), observer, JOBQUEUE_NONE));
    // Includes the permanent observer added above, so the later checks compare against this figure
    // and not against 0.
    Int before = PrivateConditionVariableObserverCount(object.Get());
    std::atomic<int> trueResults{0};
    std::atomic<int> falseResults{0};
    // The wait has to run inside a job to take the helping path, which adds an entry to the
    // object's observer list. The lambda refers to locals, so the test waits for the job before it
    // leaves.
    JobRef waiter = zelvotest::MakeStateJob(
        [&](TestJob*)
        {
            for (int i = 0; i < 1000; ++i)
            {
                // Even rounds set the object and odd rounds clear it, so 1000 rounds give 500
                // waits that find it set and 500 that run into the 0.1 ms time-out. Nobody else
                // touches the object, which makes both totals exact.
                if (i % 2 == 0)
                    (void)ConditionVariable::Set(object.Get());
                else
                    (void)ConditionVariable::Clear(object.Get(), 1);
                if (ConditionVariable::Wait(object.Get(), TimeValue{0.0001}, 0))
                    trueResults.fetch_add(1);
                else
                    falseResults.fetch_add(1);
            }
        });
    EnqueueJobOnCoreQueue(PartOf(waiter), GetDefaultCoreQueue(), GetCurrentCoreThread());
    ASSERT_TRUE(WaitForJob(PartOf(waiter)->state.load(), PartOf(waiter), 60.0, 0));
    EXPECT_EQ(trueResults.load(), 500);
    EXPECT_EQ(falseResults.load(), 500);
    // Entries left behind by waits would add up here: one per timed-out wait would give "before" +
    // 500.
    EXPECT_EQ(PrivateConditionVariableObserverCount(object.Get()), before);

    // A helping wait that another thread's Set ends.
    (void)ConditionVariable::Clear(object.Get(), 1);
    std::atomic<int> woken{0};
    JobRef sleeper = zelvotest::MakeStateJob(
        [&](TestJob*)
        {
            if (ConditionVariable::Wait(object.Get(), TimeValue{20.0}, 0))
                woken.fetch_add(1);
        });
    EnqueueJobOnCoreQueue(PartOf(sleeper), GetDefaultCoreQueue(), GetCurrentCoreThread());
    // The extra entry proves that the sleeper is registered before Set is called. Without this
    // step Set could come first, and the wait would return at once without being woken.
    ASSERT_TRUE(WaitFor([&] { return PrivateConditionVariableObserverCount(object.Get()) == before + 1; }));
    (void)ConditionVariable::Set(object.Get());
    // Waits for the end of the job, not just for "woken", so that the entry count below is read
    // after the wait has taken its entry back.
    ASSERT_TRUE(WaitForJob(PartOf(sleeper)->state.load(), PartOf(sleeper), 20.0, 0));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(PrivateConditionVariableObserverCount(object.Get()), before);
}

TEST_F(ConditionVariableTest, WaitOfACancelledJobEndsWithFalse)
{
    // Runs once with the helping wait and once with the blocking one, since cancellation has to
    // end both.
    for (UInt32 flags : {CONDITIONVARIABLE_WAIT_ABORT_ON_CANCEL,
                         CONDITIONVARIABLE_WAIT_ABORT_ON_CANCEL | CONDITIONVARIABLE_WAIT_BLOCKING})
    {
        ConditionVariableRef object = Make();
        std::atomic<bool> entered{false};
        // -1 means that the wait has not returned yet; 0 and 1 are its false and true answers.
        std::atomic<int> result{-1};
        JobRef job = zelvotest::MakeStateJob(
            [&](TestJob*)
            {
                entered.store(true);
                result.store(ConditionVariable::Wait(object.Get(), TimeValue{20.0}, flags) ? 1 : 0);
            });
        EnqueueJobOnCoreQueue(PartOf(job), GetDefaultCoreQueue(), GetCurrentCoreThread());
        ASSERT_TRUE(WaitFor([&] { return entered.load(); })) << "flags " << flags;
        // "entered" is stored before Wait is called, so this pause gives the job time to get into
        // the wait before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CancelCoreJob(PartOf(job)->state.load(), true);
        // Storing the result is the job's last use of the locals it refers to, so the iteration
        // may end only after it has been seen.
        ASSERT_TRUE(WaitFor([&] { return result.load() != -1; })) << "flags " << flags;
        EXPECT_EQ(result.load(), 0) << "flags " << flags;
        // The cancellation ends the wait only; it must not set the object, which other waiters may
        // share.
        EXPECT_FALSE(PrivateIsConditionVariableSet(object.Get()));
    }
}

TEST_F(ConditionVariableTest, BlockingWaitersOnManyThreadsAllReturnOnOneSet)
{
    ConditionVariableRef object = Make();
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back(
            [&]
            {
                if (ConditionVariable::Wait(object.Get(), TimeValue{30.0}, CONDITIONVARIABLE_WAIT_BLOCKING))
                    returned.fetch_add(1);
            });
    // Gives the threads time to block. The result doesn't depend on it: the object is sticky, so a
    // thread that arrives after the Set finds it set and returns as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)ConditionVariable::Set(object.Get());
    for (std::thread& thread : threads)
        thread.join();
    // A single Set releases all six because no wait uses up the state; an auto-clear object would
    // let one of them through.
    EXPECT_EQ(returned.load(), 6);
}

// ---- Stress.

// Set/Wait rounds between two threads that are no workers, on two objects: the caller sets "ping" and waits for
// "pong", the partner the opposite. A lost wake-up shows as a wait that times out (2 s).
class ConditionVariableObjectStress : public ConditionVariableTest
{
protected:
    // Both threads loop up to this bound, so each Set of "ping" in a full run is paired with one
    // Set of "pong".
    static constexpr int ROUNDS = 100000;

    // Sticky objects are cleared by the thread that took the set state, before it answers.
    void PingPong(Bool autoClear)
    {
        ConditionVariableRef ping = Make(autoClear);
        ConditionVariableRef pong = Make(autoClear);
        // Checked before the partner thread exists: returning from here later would destroy a
        // std::thread that has not been joined, which ends the program.
        ASSERT_TRUE(ping && pong);
        const TimeValue patience{2.0};
        std::atomic<int> partnerTimeouts{0};
        std::thread partner(
            [&]
            {
                for (int i = 0; i < ROUNDS; ++i)
                {
                    if (!ConditionVariable::Wait(ping.Get(), patience, CONDITIONVARIABLE_WAIT_BLOCKING))
                    {
                        // The partner stops at its first time-out. It then sets "pong" no more, so
                        // the caller's wait times out too and ends its loop.
                        partnerTimeouts.fetch_add(1);
                        return;
                    }
                    // The clear has to come before "pong" is set. In the other order the caller
                    // could already have set "ping" for the next round, and the clear would wipe
                    // out that Set, which would look like a lost wake-up.
                    if (!autoClear)
                        (void)ConditionVariable::Clear(ping.Get(), 1);
                    (void)ConditionVariable::Set(pong.Get());
                }
            });
        // Bounds the run on a slow machine; the final check on "round" reports this separately
        // from a time-out.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int timeouts = 0;
        int round = 0;
        for (; round < ROUNDS && std::chrono::steady_clock::now() < guard; ++round)
        {
            (void)ConditionVariable::Set(ping.Get());
            if (!ConditionVariable::Wait(pong.Get(), patience, CONDITIONVARIABLE_WAIT_BLOCKING))
            {
                ++timeouts;
                break;
            }
            // Same order as in the partner: "pong" is cleared before the next "ping" lets the
            // partner set it again.
            if (!autoClear)
                (void)ConditionVariable::Clear(pong.Get(), 1);
        }
        if (round < ROUNDS)
            (void)ConditionVariable::Set(ping.Get()); // lets a waiting partner go on to its end
        // The partner uses the locals by reference, and its time-out count is final only after the
        // join.
        partner.join();
        // The break skips the loop's increment, so "round" still names the round that failed.
        EXPECT_EQ(timeouts, 0) << "a wait of the caller timed out in round " << round;
        EXPECT_EQ(partnerTimeouts.load(), 0);
        EXPECT_EQ(round, ROUNDS) << "the 60 s guard ended the rounds";
    }
};

TEST_F(ConditionVariableObjectStress, NoLostWakeup)
{
    // Runs both kinds of object: with auto-clear the wait itself resets the state, with sticky
    // objects the explicit Clear calls do.
    PingPong(true);
    PingPong(false);
}

} // namespace
