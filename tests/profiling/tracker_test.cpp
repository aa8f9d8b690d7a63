// The spin-lock tracker behind the spinEvent hook: lock pairs kept pending and dropped below the threshold, waits
// logged with their start, backtraces, the pairing of every logged acquire with its release, and contended locks
// on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "../jobs/jobtest_support.h"
#include "coretimer.h"
#include "profiling_support.h"
#include "zelvo/corehooks.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadprofiling.h"

namespace
{

using namespace zelvo;
namespace EV = THREAD_PROFILE_EVENT;
using zelvotest::LockContended;
using zelvotest::SetConfig;

using zelvotest::DrainRing;

// Turns this thread's profiling on for the length of a test and puts the changed settings back
// afterwards. Tests adjust the settings they need, take locks, then read this thread's own ring
// through _record.
class TrackerTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        ASSERT_TRUE(InitCoreThreads(1, true));
        // The threshold is converted with the calibrated counter frequency.
        ASSERT_TRUE(InitTimeBase());
        // Gives the counter time to advance, so the next line can check that the frequency has
        // moved above its initial value before a threshold is converted with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(GetTimestampCounterFrequency(ReadTimestampCounter()), INITIAL_TSC_FREQUENCY);
        // The values must stand in the order in which Saved declares its fields: spinlocks,
        // cpuYield, backtrace, threshold.
        _saved = {g_trackSpinlocks, g_trackCpuYield, g_trackSpinBacktrace, g_trackSpinlockAcquireThreshold};
        // The tests exercise the default hooks, so a different delegate or spinEvent hook left
        // installed ends the setup here.
        ASSERT_EQ(g_CpuYieldDelegate.load(), &CpuYield);
        ASSERT_EQ(g_coreHooks.spinEvent.load(), &CoreHookDefaults::SpinEvent);
        _record = GetCurrentCoreThread();
        // A raised counter is what makes this thread log; TearDown takes the same one back, so a
        // test that changes the counter must leave it balanced.
        _record->context.profiling.fetch_add(1);
        (void)DrainRing(_record);
        // An acquire can wait as pending outside the events that draining returns, so it is
        // discarded separately. Otherwise it could reach the ring during the test.
        _record->context.ring.DiscardPending();
        SetConfig(g_trackSpinlocks, true);
    }
    void TearDown() override
    {
        SetConfig(g_trackSpinlocks, _saved.spinlocks);
        SetConfig(g_trackCpuYield, _saved.cpuYield);
        SetConfig(g_trackSpinBacktrace, _saved.backtrace);
        SetConfig(g_trackSpinlockAcquireThreshold, _saved.threshold);
        _record->context.profiling.fetch_sub(1);
        ThreadLayerTest::TearDown();
    }

    struct Saved
    {
        Bool spinlocks, cpuYield;
        Int backtrace, threshold;
    } _saved{};
    CoreThread* _record = nullptr;
};

// Reduces events to their types in order, so one comparison checks the number, the kinds and the
// sequence at once.
std::vector<UInt16> Types(const std::vector<ThreadProfileEvent>& events)
{
    std::vector<UInt16> types;
    for (const ThreadProfileEvent& event : events)
        types.push_back(event._type);
    return types;
}

TEST_F(TrackerTest, ShortUncontendedPairsLeaveNothing)
{
    Spinlock lock;
    for (Int i = 0; i < 3; ++i)
    {
        lock.Lock();
        lock.Unlock();
    }
    EXPECT_FALSE(_record->context.ring.HasPending());
    EXPECT_TRUE(DrainRing(_record).empty());
    EXPECT_EQ(_record->trackedLock, &lock);
    // Three takes of one lock leave the same address tracked and a repeat count of 3, even though
    // no event was kept.
    EXPECT_EQ(_record->trackedLockRepeats, 3u);
}

TEST_F(TrackerTest, NothingWithTheCounterAtZero)
{
    // Cancels the increment from SetUp; the fetch_add further down restores it for TearDown.
    // Everything else here favours logging: contention, yield tracking, a threshold of 1 and a 1
    // ms hold, so only the counter can explain an empty ring.
    _record->context.profiling.fetch_sub(1);
    SetConfig(g_trackCpuYield, true);
    SetConfig(g_trackSpinlockAcquireThreshold, 1);
    Spinlock lock;
    LockContended(lock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.Unlock();
    _record->context.profiling.fetch_add(1);
    EXPECT_FALSE(_record->context.ring.HasPending());
    EXPECT_TRUE(DrainRing(_record).empty());
}

TEST_F(TrackerTest, ContendedWaitLogsItsEndWithItsStart)
{
    SetConfig(g_trackCpuYield, true);
    Spinlock lock;
    LockContended(lock);
    lock.Unlock();
    std::vector<ThreadProfileEvent> events = DrainRing(_record);
    // Only the wait is logged: the hold that follows it is short, so its acquire and release are
    // dropped.
    ASSERT_EQ(Types(events), std::vector<UInt16>{EV::LOCK_WAIT_ENDED});
    const ThreadProfileEvent& wait = events[0];
    EXPECT_EQ(wait._parameterPtr, UInt64(UIntPtr(&lock)));
    // For a wait, _code carries the start time and _time the end, which lets one event describe
    // the whole interval.
    EXPECT_LT(wait._code, wait._time);
    EXPECT_NE(wait._code, 0u);
    // The expansion makes the wait's begin at its start.
    ThreadProfileEventArray array;
    ASSERT_NE(array.Append(wait), nullptr);
    ThreadProfileEventList output, pending;
    // Expands the single event in the range 0 to 1. The array grows to two entries, with the new
    // begin event placed ahead of the end it was made from.
    ASSERT_TRUE(ExpandThreadEvents(array, 0, 1, output, pending));
    ASSERT_EQ(array.GetCount(), 2);
    EXPECT_EQ(array[0]._type, EV::LOCK_WAIT_BEGAN);
    EXPECT_EQ(array[0]._time, wait._code);
    EXPECT_EQ(array[0]._parameterPtr, UInt64(UIntPtr(&lock)));
}

TEST_F(TrackerTest, LongHoldReachesTheRingInOrder)
{
    // The threshold is in nanoseconds: 1000 is 1 µs, so the 2 ms hold below is about 2000 times
    // longer and its pair must be logged.
    SetConfig(g_trackSpinlockAcquireThreshold, 1000);
    Spinlock lock;
    lock.Lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.Unlock();
    std::vector<ThreadProfileEvent> events = DrainRing(_record);
    ASSERT_EQ(Types(events), (std::vector<UInt16>{EV::LOCK_ACQUIRED, EV::LOCK_RELEASED}));
    EXPECT_EQ(events[0]._parameterPtr, UInt64(UIntPtr(&lock)));
    EXPECT_EQ(events[1]._parameterPtr, UInt64(UIntPtr(&lock)));
    // The acquire also records the job that was current on this thread when the lock was taken.
    EXPECT_EQ(events[0]._job, UInt64(UIntPtr(_record->currentJob.load())));
    EXPECT_GT(events[1]._time, events[0]._time);
    EXPECT_FALSE(_record->context.ring.HasPending());
    // A short hold stays below a threshold of 1 ms.
    SetConfig(g_trackSpinlockAcquireThreshold, 1000000);
    lock.Lock();
    lock.Unlock();
    EXPECT_TRUE(DrainRing(_record).empty());
    EXPECT_FALSE(_record->context.ring.HasPending());
}

TEST_F(TrackerTest, AFlushedAcquireAlwaysGetsItsRelease)
{
    Spinlock outer, inner;
    outer.Lock();
    // Another push inside the hold moves the pending acquire into the ring.
    (void)_record->context.ring.Push(ThreadProfileEvent{ReadTimestampCounter(), 0x1234, 0, 0, 0, 0, 0, 0});
    // A nested pair flushes nothing of its own and is dropped.
    inner.Lock();
    inner.Unlock();
    // This hold is short too, but its acquire is already in the ring, so the release has to follow
    // whatever the threshold says.
    outer.Unlock();
    std::vector<ThreadProfileEvent> events = DrainRing(_record);
    ASSERT_EQ(Types(events), (std::vector<UInt16>{EV::LOCK_ACQUIRED, 0x1234, EV::LOCK_RELEASED}));
    EXPECT_EQ(events[2]._parameterPtr, UInt64(UIntPtr(&outer)));

    // Nested holds: taking the inner lock flushes the outer acquire, whose release is then logged.
    outer.Lock();
    inner.Lock();
    inner.Unlock();
    outer.Unlock();
    events = DrainRing(_record);
    // The inner pair is missing because its acquire was still pending when the short hold ended,
    // so both halves were dropped together.
    ASSERT_EQ(Types(events), (std::vector<UInt16>{EV::LOCK_ACQUIRED, EV::LOCK_RELEASED}));
    EXPECT_EQ(events[0]._parameterPtr, UInt64(UIntPtr(&outer)));
    EXPECT_EQ(events[1]._parameterPtr, UInt64(UIntPtr(&outer)));

    // A release whose acquire was never logged (a try-lock taken before tracking) logs nothing.
    SetConfig(g_trackSpinlocks, false);
    outer.Lock();
    SetConfig(g_trackSpinlocks, true);
    outer.Unlock();
    EXPECT_TRUE(DrainRing(_record).empty());
}

TEST_F(TrackerTest, WaitBacktraceHasAtMostItsLengthAndAZeroWord)
{
    SetConfig(g_trackCpuYield, true);
    SetConfig(g_trackSpinBacktrace, 8);
    Spinlock lock;
    LockContended(lock);
    lock.Unlock();
    std::vector<ThreadProfileEvent> events = DrainRing(_record);
    ASSERT_EQ(Types(events), std::vector<UInt16>{EV::LOCK_WAIT_ENDED});
    ThreadProfileBacktraceRing* ring = _record->context.backtraceRing.Get();
    ASSERT_NE(ring, nullptr);
    UInt64 time = 0, position = 0;
    UInt64 trace[ThreadProfileBacktraceRing::TRACE_WORDS];
    ASSERT_TRUE(ring->Pop(time, trace, position));
    // The trace carries the same time as the wait event, which is what ties the two together
    // across separate rings.
    EXPECT_EQ(time, events[0]._time);
    Int count = 0;
    // Counts the words before the terminating zero. The bound of 30 ends the scan if no zero turns
    // up.
    while (count < 30 && trace[count] != 0)
        ++count;
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 8);
    EXPECT_EQ(trace[count], 0u);
    // One wait produces exactly one trace.
    EXPECT_FALSE(ring->Pop(time, trace, position));
}

// Another thread draining this thread's inbox logs its drain into its own ring: this thread's ring, whose pending
// event the tracker keeps, has this thread as its only producer.
TEST_F(TrackerTest, AForeignDrainLogsIntoTheDrainersRing)
{
    std::atomic<bool> done{false};
    std::atomic<int> drained{0};
    std::atomic<CoreThread*> drainer{nullptr};
    std::thread other(
        [&]
        {
            CoreThread* self = GetCurrentCoreThread();
            // The drainer raises its own counter, so its drains are logged while this thread is
            // profiling as well.
            self->context.profiling.fetch_add(1);
            drainer = self;
            for (int i = 0; i < 2000 && !done; ++i)
            {
                JobRef job = zelvotest::MakeStateJob();
                // The pushed part travels with a reference of its own. If the push fails, Adopt
                // and Reset below give that reference back, while job still holds its own.
                AddReference(job.Get());
                if (!_record->context.inbox.Push(zelvotest::PartOf(job)))
                {
                    JobRef::Adopt(job.Get()).Reset();
                    continue;
                }
                DrainCoreThread(_record, false);
                ++drained;
            }
            self->context.profiling.fetch_sub(1);
        });
    Spinlock lock;
    while (drained.load() < 2000 && !done)
    {
        // Each take leaves a pending event in this thread's ring.
        lock.Lock();
        lock.Unlock();
        // After 200 drains the overlap has been exercised enough; done then stops both loops.
        if (drained.load() >= 200)
            done = true;
    }
    other.join();
    EXPECT_GT(drained.load(), 0);
    for (const ThreadProfileEvent& event : DrainRing(_record))
        EXPECT_NE(event._type, 0x206) << "the drain is the other thread's";
    _record->context.ring.DiscardPending();
}

TEST_F(TrackerTest, ThreadsWithoutRecordsLogNothing)
{
    SetConfig(g_trackSpinlockAcquireThreshold, 1);
    Spinlock lock;
    std::thread other(
        [&]
        {
            // Peek does not create a record, unlike the Get call used elsewhere. The second check
            // after the unlock shows that the tracker did not create one either, although the 1 ms
            // hold exceeds the threshold.
            EXPECT_EQ(PeekCurrentCoreThread(), nullptr);
            lock.Lock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.Unlock();
            EXPECT_EQ(PeekCurrentCoreThread(), nullptr);
        });
    other.join();
    EXPECT_TRUE(DrainRing(_record).empty());
}

// Eight threads take four locks 10^5 times each while a drainer empties their rings: every acquire in a drained
// sequence is followed by its release unless events were lost in between.
class TrackerStress : public TrackerTest
{
};

// Eight producers each fill their own ring while the test's thread is the only consumer. Pairing
// is checked per ring, because events of different threads have no common order here.
TEST_F(TrackerStress, ContendedLocks)
{
    constexpr int THREADS = 8;
    // A scale of 1 gives 100000 rounds. A larger scale is cut by a further factor of 4: a scale of
    // 10 gives 100000 / 10 / 4 = 2500.
    const int rounds = 100000 / zelvotest::STRESS_SCALE / (zelvotest::STRESS_SCALE == 1 ? 1 : 4);
    SetConfig(g_trackCpuYield, true);
    // A threshold this low lets even very short holds reach the ring, which the final check on
    // pairs depends on.
    SetConfig(g_trackSpinlockAcquireThreshold, 40);
    Spinlock locks[4];
    std::atomic<CoreThread*> records[THREADS] = {};
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
    zelvotest::StressDeadline deadline;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                CoreThread* record = GetCurrentCoreThread();
                record->context.profiling.fetch_add(1);
                // Published only after the counter is raised; until then the drainer sees null and
                // skips this slot.
                records[t] = record;
                for (int i = 0; i < rounds && !deadline.Passed(); ++i)
                {
                    // Threads start on different locks and rotate: thread 1 takes locks 1, 2, 3,
                    // 0. Threads 0 and 4 follow the same sequence, so they compete for the same
                    // locks.
                    Spinlock& lock = locks[(i + t) % 4];
                    lock.Lock();
                    lock.Unlock();
                }
                record->context.profiling.fetch_sub(1);
                ++finished;
            });
    // Kept outside the drain lambda because an acquire may be popped in one pass and its release
    // in a later one.
    struct Check
    {
        // All bits set means that no event has been popped from this ring yet, so the first
        // position is accepted as it is.
        UInt64 lastPosition = ~UInt64(0);
        UInt64 openLock = 0;
        Int64 pairs = 0;
    } checks[THREADS];
    auto drain = [&]
    {
        for (int t = 0; t < THREADS; ++t)
        {
            CoreThread* record = records[t].load();
            if (!record)
                continue;
            Check& check = checks[t];
            ThreadProfileEvent event;
            UInt64 position = 0;
            while (record->context.ring.Pop(event, position))
            {
                // Positions are consecutive unless events were lost: 13 after 10 means that 11 and
                // 12 are gone, and either may have been the release of the open acquire.
                if (check.lastPosition != ~UInt64(0) && position != check.lastPosition + 1)
                    check.openLock = 0; // events were lost: the pair may be cut
                // Positions must rise strictly; a repeated or smaller one means an event was
                // delivered twice or out of order.
                if (check.lastPosition != ~UInt64(0) && position <= check.lastPosition)
                    failed = true;
                check.lastPosition = position;
                if (event._type == EV::LOCK_ACQUIRED)
                {
                    // With no gap in between, a second acquire before the release of the first
                    // breaks the pairing. Wait events match neither branch and only advance the
                    // position.
                    if (check.openLock != 0)
                        failed = true;
                    check.openLock = event._parameterPtr;
                }
                else if (event._type == EV::LOCK_RELEASED)
                {
                    // A release with no open acquire is tolerated, since its acquire may have been
                    // lost, but one that names a different lock is a failure.
                    if (check.openLock != 0 && check.openLock != event._parameterPtr)
                        failed = true;
                    if (check.openLock != 0)
                        ++check.pairs;
                    check.openLock = 0;
                }
            }
        }
    };
    while (finished.load() < THREADS)
        drain();
    for (std::thread& thread : threads)
        thread.join();
    // Collects what the threads logged after the last pass of the loop. Without it, an acquire
    // could still look open below.
    drain();
    // Passing the deadline would have cut the rounds short, so it counts as a failure.
    EXPECT_FALSE(deadline.Passed());
    EXPECT_FALSE(failed.load());
    Int64 pairs = 0;
    for (const Check& check : checks)
    {
        EXPECT_EQ(check.openLock, 0u) << "an acquire without its release";
        pairs += check.pairs;
    }
    // Without at least one complete pair, the checks above would pass without having tested
    // anything.
    EXPECT_GT(pairs, 0);
}

} // namespace
