// Core condition waits: Set and Wait with and without blocking, the lazily made record, time-out forms, waits
// that name a job, Free with a waiter inside, observer lists, the job's waiter word, and the stress tests of lost
// wake-ups and of the first waiters' race.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "coreconditionvariable.h"
#include "corejobqueue.h"
#include "stress_support.h"
#include "testjob.h"
#include "zelvo/corejob.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::TestJob;

namespace
{

using Clock = std::chrono::steady_clock;

// Counts the condition records' Init calls and mutex takes while it lives.
struct CountingRecords
{
    // The two counters are zeroed before counting is switched on, so the numbers start at 0 for
    // this object. The hooks are global: a second object alive at the same time would zero the
    // first one's numbers, and its destructor would end the counting for both.
    CountingRecords()
    {
        g_conditionRecordHooks.inits.store(0);
        g_conditionRecordHooks.mutexTakes.store(0);
        g_conditionRecordHooks.counting.store(true);
    }
    // Ends the counting but leaves the totals, which stay readable until the next object zeroes
    // them.
    ~CountingRecords() { g_conditionRecordHooks.counting.store(false); }
    static Int64 Inits() { return g_conditionRecordHooks.inits.load(); }
    static Int64 MutexTakes() { return g_conditionRecordHooks.mutexTakes.load(); }
};

// Polls with yields for at most 20 seconds. The condition runs on the calling thread and may be
// called many times, so it must not have side effects.
void WaitUntil(const std::function<bool()>& condition)
{
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!condition() && Clock::now() < end)
        std::this_thread::yield();
    // Asks once more after the loop, so a condition that turns true right at the deadline still
    // passes. The ASSERT leaves this helper, not the test that called it: the test goes on after a
    // failure.
    ASSERT_TRUE(condition());
}

// Ties Free to the scope: the destructor body calls it while the variable still exists, and the
// unique_ptr deletes the memory afterwards. Free waits for a waiter that is inside, so a test has
// to set the variable or let its waiters time out before the scope ends.
struct OwnedVariable
{
    std::unique_ptr<CoreConditionVariable> variable;
    // With step 0 one Set satisfies later waits as well; with step 1 each satisfied wait raises
    // what the next one needs by one.
    explicit OwnedVariable(Int32 target = 1, Int32 step = 0)
        : variable(std::make_unique<CoreConditionVariable>(target, step))
    {
    }
    ~OwnedVariable() { variable->Free(); }
    CoreConditionVariable* operator->() { return variable.get(); }
};

// The count has already reached the target when Wait looks, so it returns true before it needs the
// mutex and condition record. No Init is counted and the 10 seconds are not used.
TEST(CoreConditionVariable, SetBeforeWaitNeitherBlocksNorMakesTheRecord)
{
    CountingRecords counting;
    OwnedVariable v;
    v->Set();
    EXPECT_TRUE(v->Wait(nullptr, 10.0));
    EXPECT_EQ(CountingRecords::Inits(), 0);
    EXPECT_EQ(v->record.initialized.load(), 0);
}

// Zero and NaN give up before the record is made. A negative time-out goes one step further and
// makes the record, yet returns just as fast. The variable is new in each row, so one row's record
// cannot hide another's.
TEST(CoreConditionVariable, TimeoutsThatDoNotWait)
{
    struct Row
    {
        const char* name;
        Float64 timeout;
        bool makesRecord;
    };
    const Row rows[] = {
        {"zero", 0.0, false},
        {"NaN", std::numeric_limits<Float64>::quiet_NaN(), false},
        {"negative polls once", -1.0, true},
    };
    for (const Row& row : rows)
    {
        OwnedVariable v;
        auto start = Clock::now();
        EXPECT_FALSE(v->Wait(nullptr, row.timeout)) << row.name;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << row.name;
        EXPECT_EQ(v->record.initialized.load() != 0, row.makesRecord) << row.name;
        // A wait that fails must take itself off the waiter count, because Free waits for the
        // waiters still counted.
        EXPECT_EQ(v->waiters.load(), 0) << row.name;
    }
}

// Checks the lower bound alone: a busy machine may wake the thread late, but a wait must not
// report a time-out early.
TEST(CoreConditionVariable, TimedOutWaitTakesAtLeastItsTime)
{
    OwnedVariable v;
    auto start = Clock::now();
    EXPECT_FALSE(v->Wait(nullptr, 0.05));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

// Traced: the first Set brings the count to 1 and the first wait uses it up. The second wait needs
// 2, finds 1 and times out after 10 ms. The second Set brings 2, and the third wait succeeds.
TEST(CoreConditionVariable, StepOneRearmsAfterEveryWait)
{
    OwnedVariable v(1, 1);
    v->Set();
    EXPECT_TRUE(v->Wait(nullptr, 1.0));
    EXPECT_FALSE(v->Wait(nullptr, 0.01));
    v->Set();
    EXPECT_TRUE(v->Wait(nullptr, 1.0));
}

// Both threads may find the variable without a record at the same moment. One record has to come
// out of it, since a waiter asleep on a record of its own would miss the wake-up.
TEST(CoreConditionVariable, TwoFirstWaitersShareOneRecordAndOneSetWakesBoth)
{
    CountingRecords counting;
    OwnedVariable v;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { woken += v->Wait(nullptr, 20.0) ? 1 : 0; });
    // Set comes after both threads are counted. An earlier Set would let a late thread return
    // without touching the record, and the Init count would prove nothing.
    WaitUntil([&] { return v->waiters.load() == 2; });
    EXPECT_EQ(CountingRecords::Inits(), 1);
    v->Set();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(woken.load(), 2);
}

// Time-outs too long for a deadline must not turn into a short or past one by overflow. Times
// 1000, the second value still just fits a double, while the third becomes infinity; 5000000
// seconds are about 58 days.
TEST(CoreConditionVariable, EndlessTimeoutsWaitUntilASet)
{
    for (Float64 timeout : {5000000.0, 1.7976931348623156e305, std::numeric_limits<Float64>::max()})
    {
        OwnedVariable v;
        std::atomic<bool> returned{false};
        std::atomic<bool> result{false};
        std::thread waiter(
            [&]
            {
                result = v->Wait(nullptr, timeout);
                returned = true;
            });
        WaitUntil([&] { return v->waiters.load() == 1; });
        // Gives a wrongly converted time-out the chance to expire. Without the pause the check
        // could run before the waiter had returned with its wrong result.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load()) << "time-out " << timeout;
        v->Set();
        waiter.join();
        EXPECT_TRUE(result.load()) << "time-out " << timeout;
    }
}

// The wait names a job, so its record is registered in two places: with the variable and in the
// job's waiter word. Cancelling reaches it through the word, and the wait ends with false long
// before its 20 seconds, although nobody called Set.
TEST(CoreConditionVariable, WaitNamingACancelledJobEndsFalse)
{
    JobRef job = TestJob::Make();
    JobInterfacePart* part = TestJob::Of(job)->Part();
    // The waiter word lives in the job's state, so the state must exist before the test can watch
    // the word.
    CoreJobState* state = EnsureJobState(part);
    ASSERT_NE(state, nullptr);
    OwnedVariable v;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = v->Wait(nullptr, 20.0, part) ? 1 : 0; });
    // Both registrations have to be seen before the cancel below: NotifyAll reaches the records
    // that are in the word at that moment.
    WaitUntil([&] { return JobWaiters::PrivateCount(&state->waiterWord) == 1; });
    WaitUntil([&] { return v->waiters.load() == 1; });
    // What cancelling does to the waiters: the run state turns negative and every registered record is woken.
    state->runState.store(-1);
    JobWaiters::NotifyAll(&state->waiterWord);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(v->count.load(), 0);
    // The waiter takes its record out of the word on its way out. A record left there would dangle
    // once the variable is gone.
    EXPECT_EQ(JobWaiters::PrivateCount(&state->waiterWord), 0);
    // Takes back the run state stored by hand, before the last reference to the job goes.
    state->runState.store(0);
}

// Uses a bare unique_ptr, since the test calls Free itself and OwnedVariable would call it a
// second time.
TEST(CoreConditionVariable, FreeWithAWaiterInsideStopsAndWaitsForIt)
{
    auto v = std::make_unique<CoreConditionVariable>(1);
    // Taken before the thread starts, so the waiter's 0.2 seconds begin later than this point and
    // the 200 ms bound below holds however the threads are scheduled.
    auto start = Clock::now();
    std::thread waiter([&] { EXPECT_FALSE(v->Wait(nullptr, 0.2)); });
    WaitUntil([&] { return v->waiters.load() == 1; });
    zelvotest::OutputCapture capture;
    v->Free();
    // It returned once the waiter had timed out and left.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(v->waiters.load(), 0);
    waiter.join();
    auto lines = zelvotest::OutputCapture::Lines();
    // One critical line for the whole Free, however long it waited. The rfind from position 0 is a
    // prefix test, so the line may go on after the quoted text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("CRITICAL: Stop: The CoreConditionVariable you are waiting for is already being deleted", 0), 0u)
        << lines[0];
}

// With target 3 the first two Sets bring the count to 1 and 2. Nobody can be woken by them, so
// they leave the mutex alone; the third reaches the target and wakes the sleeper.
TEST(CoreConditionVariable, SetBelowTheTargetTakesNoMutex)
{
    OwnedVariable v(3);
    std::thread waiter([&] { EXPECT_TRUE(v->Wait(nullptr, 20.0)); });
    WaitUntil([&] { return v->waiters.load() == 1; });
    // Counted waiters take the mutex on their way to sleep: give it time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A condition wait gives up the mutex in the same step as it falls asleep. Getting the mutex
    // here therefore shows that the waiter is not between its lock and its sleep.
    pthread_mutex_lock(&v->record.mutex);
    pthread_mutex_unlock(&v->record.mutex);
    {
        // Counting starts after the waiter has gone to sleep and ends before the third Set, so
        // that neither the waiter's own mutex use nor the final wake-up gets into the number.
        CountingRecords counting;
        v->Set();
        v->Set();
        EXPECT_EQ(CountingRecords::MutexTakes(), 0);
    }
    v->Set();
    waiter.join();
}

// The record is made in the first blocking wait, so that is where a failing pthread_cond_init
// shows. Wait must return at once and leave the variable as it was: no waiter counted, no record
// marked as made.
TEST(CoreConditionVariable, FailingRecordInitReturnsFalseAndResetsTheWaiters)
{
    // The plus turns the lambda into a plain function pointer, the type the hook stores; it works
    // because the lambda captures nothing.
    auto failing = +[](pthread_cond_t*, const pthread_condattr_t*) -> int { return EAGAIN; };
    auto previous = g_conditionRecordHooks.condInit.exchange(failing);
    OwnedVariable v;
    auto start = Clock::now();
    EXPECT_FALSE(v->Wait(nullptr, 10.0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(v->waiters.load(), 0);
    EXPECT_EQ(v->record.initialized.load(), 0);
    // The hook is global, so the earlier function goes back before other code needs a record. The
    // Set and Wait below show that the failure left the count usable; this wait finds the count
    // reached and needs no record.
    g_conditionRecordHooks.condInit.store(previous);
    v->Set();
    EXPECT_TRUE(v->Wait(nullptr, 1.0));
}

// The test for "reached" must survive the wrap. After round 0 the count is INT32_MAX and the next
// target INT32_MIN. A plain count >= target would call that reached, while the wrapped difference,
// INT32_MAX - INT32_MIN = -1, says one Set is missing.
TEST(CoreConditionVariable, CountsNearTheTopOfTheRangeWrap)
{
    OwnedVariable v(std::numeric_limits<Int32>::max(), 1);
    v->count.store(std::numeric_limits<Int32>::max() - 1);
    // Kept equal to count, as after that many completed Sets; Free waits for Sets that are counted
    // but not yet done.
    v->done.store(std::numeric_limits<Int32>::max() - 1);
    EXPECT_FALSE(v->Wait(nullptr, 0.0));
    for (int i = 0; i < 4; ++i)
    {
        v->Set(); // the count wraps past INT32_MAX on the second round
        EXPECT_TRUE(v->Wait(nullptr, 1.0)) << "round " << i;
        EXPECT_FALSE(v->Wait(nullptr, 0.0)) << "round " << i;
    }
}

// The quiet form raises count and done like Set, so waits succeed, but it leaves the observer list
// alone. The Set that follows shows that the same list would have been called.
TEST(CoreConditionVariable, SetWithoutNotificationLeavesTheObserversAlone)
{
    OwnedVariable v;
    ObserverList list;
    int calls = 0;
    list.callback = [](void* data) { ++*static_cast<int*>(data); };
    list.callbackData = &calls;
    v->observerList.store(&list);
    v->SetWithoutNotification();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(v->done.load(), 1); // so that Free does not wait for it
    EXPECT_TRUE(v->Wait(nullptr, 0.0));
    v->Set();
    EXPECT_EQ(calls, 1);
    list.Destroy();
}

// The hooks are plain function pointers without a context argument, so the steps record what they
// see in static members.
struct SleepSteps
{
    static inline std::atomic<int> enters{0}, leaves{0};
    static inline std::atomic<CoreThread*> thread{nullptr};
    static inline std::atomic<JobInterfacePart*> job{nullptr};
    static void Enter(CoreThread* t, JobInterfacePart* j)
    {
        ++enters;
        thread = t;
        job = j;
    }
    static void Leave(CoreThread*, JobInterfacePart*) { ++leaves; }
};

// The enter and leave steps belong to blocking alone, and they come in pairs even when the wait
// ends by time-out.
TEST(CoreConditionVariable, ThreadStepsFrameTheBlockingLoop)
{
    g_coreWaitHooks.enterSleep.store(&SleepSteps::Enter);
    g_coreWaitHooks.leaveSleep.store(&SleepSteps::Leave);
    JobRef job = TestJob::Make();
    // A made-up non-null address; the steps above store it and the test compares it, nothing more.
    auto* fakeThread = reinterpret_cast<CoreThread*>(&job);
    {
        OwnedVariable v(1, 1);
        // The Set satisfies the first wait without a sleep, and step 1 uses it up, so the second
        // wait has to block until its 10 ms are over.
        v->Set();
        EXPECT_TRUE(v->Wait(fakeThread, 1.0, TestJob::Of(job)->Part()));
        EXPECT_EQ(SleepSteps::enters.load(), 0) << "a wait that does not block";
        EXPECT_FALSE(v->Wait(fakeThread, 0.01, TestJob::Of(job)->Part()));
        EXPECT_EQ(SleepSteps::enters.load(), 1);
        EXPECT_EQ(SleepSteps::leaves.load(), 1);
        EXPECT_EQ(SleepSteps::thread.load(), fakeThread);
        EXPECT_EQ(SleepSteps::job.load(), TestJob::Of(job)->Part());
    }
    // The hooks are global: later waits in this process must find the default steps again.
    g_coreWaitHooks.enterSleep.store(&CoreWaitDefaults::EnterSleep);
    g_coreWaitHooks.leaveSleep.store(&CoreWaitDefaults::LeaveSleep);
}

// ---- observer lists ----

TEST(ObserverList, CountedModeRunsOnTheThirdNotification)
{
    OwnedVariable v;
    ObserverList list;
    list.flags = ObserverList::COUNTED;
    // The number of notifications still to come. Sets 1 and 2 count it down to 2 and 1 without
    // running the entry; the third brings it to 0 and the job runs.
    list.counter.store(3);
    JobRef job = TestJob::Make();
    ASSERT_TRUE(list.Add(job.Get(), nullptr));
    v->observerList.store(&list);
    for (int i = 1; i <= 3; ++i)
    {
        v->Set();
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), i == 3 ? 1 : 0) << "notification " << i;
    }
    list.Destroy();
}

// Runs both modes through the same steps. Keeping leaves the 20 entries and the callback in place;
// clearing drops them all after they have run once.
TEST(ObserverList, EntriesRunInOrderAndClearingEmptiesTheList)
{
    for (bool clear : {false, true})
    {
        ObserverList list;
        list.flags = clear ? ObserverList::CLEAR_AFTER_NOTIFY : 0;
        std::vector<int> order;
        std::vector<JobRef> jobs;
        for (int i = 0; i < 20; ++i)
        {
            jobs.push_back(TestJob::Make(nullptr, [&order, i](TestJob*) { order.push_back(i); }));
            ASSERT_TRUE(list.Add(jobs.back().Get(), nullptr));
        }
        struct Probe
        {
            ObserverList* list;
            bool lockFree = false;
            int calls = 0;
        } probe{&list};
        list.callback = [](void* data)
        {
            auto* p = static_cast<Probe*>(data);
            ++p->calls;
            // The lock was released before the callback.
            p->lockFree = p->list->lock.TryLock();
            // TryLock took the lock, so the probe has to give it back or later calls on the list
            // would wait for it.
            if (p->lockFree)
                p->list->lock.Unlock();
        };
        list.callbackData = &probe;
        list.NotifyAll();
        ASSERT_EQ(order.size(), 20u) << (clear ? "clearing" : "keeping");
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(order[i], i);
        EXPECT_TRUE(probe.lockFree);
        EXPECT_EQ(probe.calls, 1);
        // The test holds one reference per job and each entry another: two per job while the
        // entries stay, one after clearing.
        EXPECT_EQ(list.count, clear ? 0 : 20);
        EXPECT_EQ(list.callback == nullptr, clear);
        // The list's references are gone with its entries: ours are the last.
        for (auto& job : jobs)
            EXPECT_EQ(ReferenceCountWord(job.Get()), clear ? REFERENCE_ONE : 2 * REFERENCE_ONE);
        list.Destroy();
    }
}

// The entry calls Add while its own notification runs, so the list's lock cannot be held during
// the entries; otherwise Add would wait for its own thread. The new job is counted at once but
// does not run in the round that added it.
TEST(ObserverList, AnEntryMayAddToItsOwnList)
{
    ObserverList list;
    JobRef late = TestJob::Make();
    JobRef adder = TestJob::Make(nullptr, [&](TestJob*) { EXPECT_TRUE(list.Add(late.Get(), nullptr)); });
    ASSERT_TRUE(list.Add(adder.Get(), nullptr));
    list.NotifyAll();
    EXPECT_EQ(TestJob::Of(adder)->invokes.load(), 1);
    EXPECT_EQ(TestJob::Of(late)->invokes.load(), 0);
    EXPECT_EQ(list.count, 2);
    // Without this the second round would add the late job once more.
    TestJob::Of(adder)->action = nullptr;
    list.NotifyAll();
    EXPECT_EQ(TestJob::Of(late)->invokes.load(), 1);
    list.Destroy();
}

// A notification works on the storage it began with. All 20 entries run in the first round, even
// the fourth, which was removed before its turn, and nobody is skipped because later entries moved
// up.
TEST(ObserverList, AnEntryRemovedDuringANotificationSkipsNoOtherAndGoesFromTheNext)
{
    ObserverList list;
    std::vector<JobRef> jobs;
    for (int i = 0; i < 20; ++i)
        jobs.push_back(TestJob::Make());
    // The third removes the fourth and itself while the notification runs.
    TestJob::Of(jobs[2])->action = [&](TestJob*)
    {
        EXPECT_TRUE(list.Remove(jobs[3].Get()));
        EXPECT_TRUE(list.Remove(jobs[2].Get()));
        // Removing is not repeatable: the entry is already gone, so the second call reports false.
        EXPECT_FALSE(list.Remove(jobs[2].Get()));
    };
    for (JobRef& job : jobs)
        ASSERT_TRUE(list.Add(job.Get(), nullptr));
    list.NotifyAll();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(TestJob::Of(jobs[i])->invokes.load(), 1) << "entry " << i << " of the held storage";
    EXPECT_EQ(list.count, 18);
    // The two removed jobs stay at 1 invoke and the other 18 reach 2. The removing action does not
    // run again, since its own job has left the list.
    list.NotifyAll();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(TestJob::Of(jobs[i])->invokes.load(), i == 2 || i == 3 ? 1 : 2) << "entry " << i;
    list.Destroy();
}

TEST(ObserverList, TheDefaultQueueIsKeptAsNull)
{
    struct Row
    {
        const char* name;
        CoreJobQueue* given;
        CoreJobQueue* kept;
    };
    const Row rows[] = {
        {"no queue", nullptr, nullptr},
        {"the default queue", GetDefaultCoreQueue(), nullptr},
        {"the standalone queue", GetStandaloneCoreQueue(), GetStandaloneCoreQueue()},
    };
    ObserverList list;
    JobRef job = TestJob::Make();
    // The same job goes in three times. Add does not merge duplicates, so entry i belongs to row
    // i.
    for (const Row& row : rows)
        ASSERT_TRUE(list.Add(job.Get(), row.given)) << row.name;
    for (Int32 i = 0; i < list.count; ++i)
        EXPECT_EQ(list.entries[i].queue, rows[i].kept) << rows[i].name;
    list.Destroy();
}

// ---- the job's waiter word ----

TEST(JobWaiters, SingleRecordThenListInOrder)
{
    std::atomic<UInt64> word{0};
    // The records' addresses are all that matters here: nobody waits on them and nobody wakes
    // them.
    std::vector<ConditionRecord> records(17);
    // A single waiter needs no allocation: the word is the record's address itself.
    ASSERT_TRUE(JobWaiters::Add(&word, &records[0]));
    EXPECT_EQ(word.load(), UInt64(UIntPtr(&records[0])));
    ASSERT_TRUE(JobWaiters::Add(&word, &records[1]));
    // A second waiter turns the word into the address of a list with LIST_BIT set. The low two
    // bits are free for such marks because the addresses are aligned, and they must be masked off
    // before the pointer is used.
    EXPECT_EQ(word.load() & 3, JobWaiters::LIST_BIT);
    EXPECT_EQ(JobWaiters::PrivateCount(&word), 2);
    auto* list = reinterpret_cast<JobWaiters::List*>(word.load() & ~UInt64(3));
    EXPECT_EQ(list->records, list->inlineRecords);
    for (int i = 2; i < 17; ++i)
        ASSERT_TRUE(JobWaiters::Add(&word, &records[i]));
    EXPECT_NE(list->records, list->inlineRecords) << "17 records leave the inline storage";
    EXPECT_EQ(list->capacity % 16, 0);
    // Removing closes the gap and keeps the order. Entry 7 is still record 7, entry 8 is now
    // record 9 and the last, entry 15, is record 16; the loop's extra step of r skips the removed
    // one.
    JobWaiters::Remove(&word, &records[8]);
    ASSERT_EQ(JobWaiters::PrivateCount(&word), 16);
    for (int i = 0, r = 0; i < 16; ++i, ++r)
    {
        if (r == 8)
            ++r;
        EXPECT_EQ(JobWaiters::PrivateAt(&word, i), &records[r]) << "entry " << i;
    }
    JobWaiters::Free(&word);
    EXPECT_EQ(word.load(), 0u);
}

TEST(JobWaiters, GrowthCapacities)
{
    struct Row
    {
        Int32 needed, capacity, expected;
    };
    // The first growth from 0 gives 16, whether 1 or 16 are needed. Later growths leave room to
    // spare: 17 needed over a capacity of 16 gives 64, and 49 over 48 gives 160.
    const Row rows[] = {{1, 0, 16}, {17, 16, 64}, {49, 48, 160}, {16, 0, 16}};
    for (const Row& row : rows)
        EXPECT_EQ(GrowSmallArrayCapacity(row.needed, row.capacity), row.expected)
            << row.needed << " needed, capacity " << row.capacity;
}

// ---- stress ----

TEST(CoreConditionVariableStress, NoLostWakeup)
{
    const int rounds = 200000 / zelvotest::STRESS_SCALE;
    // Two variables with step 1 pass the turn back and forth, and each wait uses up one Set. A
    // wake-up that gets lost leaves a side asleep for its full 2 seconds and shows up as a
    // time-out.
    OwnedVariable ping(1, 1), pong(1, 1);
    std::atomic<int> timeouts{0};
    zelvotest::StressDeadline deadline;
    std::thread other(
        [&]
        {
            for (int i = 0; i < rounds && !deadline.Passed(); ++i)
            {
                // A time-out is counted, yet the answering Set still follows, so one failure does
                // not leave the other side waiting for a turn that never comes.
                if (!ping->Wait(nullptr, 2.0))
                    ++timeouts;
                pong->Set();
            }
        });
    for (int i = 0; i < rounds && !deadline.Passed(); ++i)
    {
        ping->Set();
        if (!pong->Wait(nullptr, 2.0))
            ++timeouts;
    }
    other.join();
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(timeouts.load(), 0) << "every time-out is a lost wake-up";
}

// In each round 16 threads meet a variable that has no record yet, and exactly one Init may come
// of it. The two barriers fence the shared pointer: it is replaced when no thread is inside a
// round.
TEST(CoreConditionVariableStress, LazyInitRace)
{
    constexpr int THREADS = 16;
    const int rounds = 1000 / zelvotest::STRESS_SCALE;
    CountingRecords counting;
    zelvotest::StressDeadline deadline;
    std::unique_ptr<CoreConditionVariable> variable;
    std::atomic<int> failures{0};
    // One place more than there are threads, for the main thread, which takes part in both
    // barriers in every round.
    std::barrier start(THREADS + 1), end(THREADS + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                for (int r = 0; r < rounds; ++r)
                {
                    start.arrive_and_wait();
                    if (!variable->Wait(nullptr, 20.0))
                        ++failures;
                    end.arrive_and_wait();
                }
            });
    for (int r = 0; r < rounds; ++r)
    {
        variable = std::make_unique<CoreConditionVariable>(1);
        // The counter runs on over all rounds, so each round looks at the difference.
        Int64 initsBefore = CountingRecords::Inits();
        start.arrive_and_wait();
        // Set must wait for all 16: a thread arriving after it would return at once and take no
        // part in the race. Once the deadline has passed the loop gives up, but the round still
        // goes through both barriers, so no thread hangs there.
        while (variable->waiters.load() != THREADS && !deadline.Passed())
            std::this_thread::yield();
        EXPECT_EQ(CountingRecords::Inits() - initsBefore, 1) << "round " << r;
        variable->Set();
        // Behind this barrier every thread has returned from Wait, so Free finds nobody inside and
        // the next round may replace the variable.
        end.arrive_and_wait();
        variable->Free();
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
