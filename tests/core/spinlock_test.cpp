// Spin locks and spinning waits: mutual exclusion, try-lock, the reader-writer rules, the back-off steps,
// the yield delegate and its reports, the kernel's CpuYield, and locking on the crash-handling thread.
// Waits are ordered by latches and by what the lock word and the delegate show, never by time.
#include <atomic>
#include <barrier>
#include <dlfcn.h>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "threadlist.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/spinlock.h"

using namespace zelvo;

namespace
{

// What the fake delegate saw. Written from many threads, read after they are joined or while the main
// thread waits for a count.
struct DelegateLog
{
    std::atomic<Int> calls{0};
    std::atomic<Int> lockedEvents{0};
    std::atomic<Int> unlockingEvents{0};
    std::atomic<Int> waitStarts{0};
    std::atomic<Int> waitEnds{0};
    std::atomic<Int> longWaitSteps{0};
    std::atomic<Bool> lockHeldAtEvent{true};
    std::atomic<const void*> lastLock{nullptr};
    std::atomic<const void*> lastRecordAddress{nullptr};

    void Reset()
    {
        calls = 0;
        lockedEvents = 0;
        unlockingEvents = 0;
        waitStarts = 0;
        waitEnds = 0;
        longWaitSteps = 0;
        lockHeldAtEvent = true;
        lastLock = nullptr;
        lastRecordAddress = nullptr;
    }
};

DelegateLog g_log;

// Counts and never yields, so the back-off's own behaviour is what a test sees.
void CountingDelegate(UIntPtr codeOrRecord, const void* lock)
{
    g_log.calls.fetch_add(1);
    g_log.lastLock = lock;
    if (codeOrRecord < SPIN_EVENT_CODE_LIMIT)
    {
        // A tracked take is reported after taking, a release before releasing: the word is held both times.
        if (static_cast<const Spinlock*>(lock)->Word() == 0)
            g_log.lockHeldAtEvent = false;
        if (codeOrRecord == SPIN_EVENT_LOCKED)
            g_log.lockedEvents.fetch_add(1);
        else if (codeOrRecord == SPIN_EVENT_UNLOCKING)
            g_log.unlockingEvents.fetch_add(1);
        return;
    }
    auto* record = reinterpret_cast<const SpinWaitRecord*>(codeOrRecord);
    g_log.lastRecordAddress = record->address;
    if (record->count == 0)
        g_log.waitStarts.fetch_add(1);
    else if (record->count == SPIN_WAIT_ENDED)
        g_log.waitEnds.fetch_add(1);
    else if (record->count > SPIN_YIELD_THRESHOLD)
        g_log.longWaitSteps.fetch_add(1);
}

// Puts the delegate, the switches and the hooks back after each test.
class SpinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _delegate = g_CpuYieldDelegate.load();
        _trackSpinlocks = g_trackSpinlocks;
        _trackCpuYield = g_trackCpuYield;
        _sleep = g_coreHooks.sleep.load();
        _yield = g_coreHooks.yieldToMainThread.load();
        _spinEvent = g_coreHooks.spinEvent.load();
        g_log.Reset();
    }
    void TearDown() override
    {
        g_CpuYieldDelegate.store(_delegate);
        g_trackSpinlocks = _trackSpinlocks;
        g_trackCpuYield = _trackCpuYield;
        g_coreHooks.sleep.store(_sleep);
        g_coreHooks.yieldToMainThread.store(_yield);
        g_coreHooks.spinEvent.store(_spinEvent);
    }

private:
    CpuYieldFunction _delegate = nullptr;
    Bool _trackSpinlocks = false;
    Bool _trackCpuYield = false;
    CoreHooks::SleepFn _sleep = nullptr;
    CoreHooks::YieldFn _yield = nullptr;
    CoreHooks::SpinEventFn _spinEvent = nullptr;
};

// Runs body on count threads that all start together.
template <typename Body> void RunTogether(Int count, Body body)
{
    std::latch start(count);
    std::vector<std::thread> threads;
    for (Int i = 0; i < count; ++i)
        threads.emplace_back(
            [&, i]
            {
                start.arrive_and_wait();
                body(i);
            });
    for (auto& t : threads)
        t.join();
}

} // namespace

TEST_F(SpinTest, DelegateIsAPlainExportedDataWord)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "g_CpuYieldDelegate"), static_cast<void*>(&g_CpuYieldDelegate));
    EXPECT_EQ(sizeof(g_CpuYieldDelegate), sizeof(void*));
}

TEST_F(SpinTest, SpinlockCountsExactlyUnderContention)
{
    struct Row
    {
        const Char* name;
        Int threads;
        Int increments;
        CpuYieldFunction delegate;
    };
    const Row rows[] = {
        {"8 threads, no delegate", 8, 100000, nullptr},
        {"8 threads, kernel CpuYield", 8, 100000, &CpuYield},
        {"64 threads, counting delegate", 64, 5000, &CountingDelegate},
    };
    for (const Row& row : rows)
    {
        g_CpuYieldDelegate.store(row.delegate);
        Spinlock lock;
        Int counter = 0;
        RunTogether(row.threads,
                    [&](Int)
                    {
                        for (Int i = 0; i < row.increments; ++i)
                        {
                            lock.Lock();
                            ++counter;
                            lock.Unlock();
                        }
                    });
        EXPECT_EQ(counter, row.threads * row.increments) << row.name;
        EXPECT_EQ(lock.Word(), 0) << row.name;
    }
}

TEST_F(SpinTest, SixtyFourWaitersReachTheDelegate)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackCpuYield = true;
    constexpr Int THREADS = 64;
    constexpr Int INCREMENTS = 1000;
    Spinlock lock;
    Int counter = 0;
    lock.Lock();
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                for (Int i = 0; i < INCREMENTS; ++i)
                {
                    lock.Lock();
                    ++counter;
                    lock.Unlock();
                }
            });
    // Every thread's first Lock finds the word taken and reports the start of its wait.
    while (g_log.waitStarts.load() < THREADS)
        std::this_thread::yield();
    lock.Unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, THREADS * INCREMENTS);
    EXPECT_GE(g_log.waitEnds.load(), THREADS);
    EXPECT_EQ(lock.Word(), 0);
}

TEST_F(SpinTest, TryLockNeverWaits)
{
    Spinlock lock;
    EXPECT_TRUE(lock.TryLock());
    EXPECT_NE(lock.Word(), 0);
    EXPECT_FALSE(lock.TryLock());
    std::thread other([&] { EXPECT_FALSE(lock.TryLock()); });
    other.join();
    lock.Unlock();
    EXPECT_EQ(lock.Word(), 0);
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

TEST_F(SpinTest, BackoffStepsDoubleAndRestart)
{
    // {step this call uses, count after the call}
    struct Row
    {
        UInt32 step;
        UInt32 countAfter;
    };
    const Row rows[] = {
        {16, 16},     {32, 48},     {64, 112},  {128, 240}, {256, 496}, {512, 1008},
        {1024, 2032}, {2048, 4080}, {16, 4096}, {32, 4128}, {64, 4192}, {128, 4320},
    };
    g_CpuYieldDelegate.store(&CountingDelegate);
    SpinWaitRecord record{0, SPIN_FIRST_STEP, &record};
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        EXPECT_EQ(record.step, rows[i].step) << "step " << i;
        PrivateSpinBackoff(&record);
        EXPECT_EQ(record.count, rows[i].countAfter) << "step " << i;
    }
    EXPECT_EQ(g_log.calls.load(), 0) << "no delegate call for a short wait without tracking";
}

TEST_F(SpinTest, LongWaitHandsEveryStepToTheDelegate)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    SpinWaitRecord record{0, SPIN_FIRST_STEP, &record};
    while (record.count <= SPIN_YIELD_THRESHOLD)
        PrivateSpinBackoff(&record);
    EXPECT_EQ(g_log.calls.load(), 0) << "no call while the count is at most 0x40000";
    const SpinWaitRecord before = record;
    for (Int i = 1; i <= 5; ++i)
    {
        PrivateSpinBackoff(&record);
        EXPECT_EQ(g_log.longWaitSteps.load(), i) << "one call per step";
        EXPECT_EQ(record.count, before.count) << "the back-off itself stops counting";
        EXPECT_EQ(record.step, before.step);
    }
    EXPECT_EQ(g_log.lastRecordAddress.load(), &record);
}

TEST_F(SpinTest, NullDelegateIsNeverCalled)
{
    g_CpuYieldDelegate.store(nullptr);
    g_trackCpuYield = true;
    g_trackSpinlocks = true;
    SpinWaitRecord record{0, SPIN_FIRST_STEP, &record};
    PrivateSpinBackoff(&record);
    EXPECT_EQ(record.count, 16u);
    record.count = SPIN_YIELD_THRESHOLD + 1;
    PrivateSpinBackoff(&record); // yields to the operating system
    EXPECT_EQ(record.count, SPIN_YIELD_THRESHOLD + 1);

    // A contended lock still makes progress.
    Spinlock lock;
    Int counter = 0;
    RunTogether(4,
                [&](Int)
                {
                    for (Int i = 0; i < 20000; ++i)
                    {
                        lock.Lock();
                        ++counter;
                        lock.Unlock();
                    }
                });
    EXPECT_EQ(counter, 80000);
}

TEST_F(SpinTest, WaitStartAndEndAreReportedWithTracking)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackCpuYield = true;
    {
        SpinWaitRecord record{0, SPIN_FIRST_STEP, &record};
        PrivateSpinBackoff(&record);
        PrivateSpinBackoff(&record);
        EXPECT_EQ(g_log.waitStarts.load(), 1) << "one start report, on the first step";
    }
    g_log.Reset();

    Spinlock lock;
    lock.Lock();
    std::thread waiter(
        [&]
        {
            lock.Lock();
            lock.Unlock();
        });
    while (g_log.waitStarts.load() < 1)
        std::this_thread::yield();
    EXPECT_EQ(g_log.lastRecordAddress.load(), &lock);
    EXPECT_EQ(g_log.waitEnds.load(), 0);
    lock.Unlock();
    waiter.join();
    EXPECT_EQ(g_log.waitStarts.load(), 1);
    EXPECT_EQ(g_log.waitEnds.load(), 1) << "one end report after a wait that spun";
}

TEST_F(SpinTest, NoWaitReportsWithoutTracking)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackCpuYield = false;
    Spinlock lock;
    lock.Lock();
    std::atomic<Bool> started{false};
    std::thread waiter(
        [&]
        {
            started = true;
            lock.Lock();
            lock.Unlock();
        });
    while (!started.load())
        std::this_thread::yield();
    lock.Unlock();
    waiter.join();
    EXPECT_EQ(g_log.waitStarts.load(), 0);
    EXPECT_EQ(g_log.waitEnds.load(), 0);
}

TEST_F(SpinTest, TrackedLockReportsTakeAndRelease)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackSpinlocks = true;
    Spinlock lock;
    lock.Lock();
    EXPECT_EQ(g_log.lockedEvents.load(), 1);
    EXPECT_EQ(g_log.lastLock.load(), &lock);
    lock.Unlock();
    EXPECT_EQ(g_log.unlockingEvents.load(), 1);
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
    EXPECT_EQ(g_log.lockedEvents.load(), 2);
    EXPECT_EQ(g_log.unlockingEvents.load(), 2);
    EXPECT_TRUE(g_log.lockHeldAtEvent.load()) << "code 1 after taking, code 3 before releasing";

    // The untracked forms report nothing.
    lock.LockUntracked();
    lock.UnlockUntracked();
    EXPECT_EQ(g_log.lockedEvents.load(), 2);

    g_trackSpinlocks = false;
    lock.Lock();
    lock.Unlock();
    EXPECT_EQ(g_log.calls.load(), 4);
}

TEST_F(SpinTest, TrackedContendedLockReportsOnce)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackSpinlocks = true;
    Spinlock lock;
    Int counter = 0;
    RunTogether(4,
                [&](Int)
                {
                    for (Int i = 0; i < 5000; ++i)
                    {
                        lock.Lock();
                        ++counter;
                        lock.Unlock();
                    }
                });
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(g_log.lockedEvents.load(), 20000);
    EXPECT_EQ(g_log.unlockingEvents.load(), 20000);
    EXPECT_TRUE(g_log.lockHeldAtEvent.load());
}

namespace
{

struct HookLog
{
    Int sleeps = 0;
    Int sleptMilliseconds = 0;
    Int yields = 0;
    Int events = 0;
    UInt32 code = 0;
    const void* lock = nullptr;
    const SpinWaitRecord* record = nullptr;
};
HookLog g_hooks;

void FakeSleep(Int milliseconds)
{
    ++g_hooks.sleeps;
    g_hooks.sleptMilliseconds += milliseconds;
}
void FakeYield()
{
    ++g_hooks.yields;
}
void FakeSpinEvent(UInt32 code, const void* lock, const SpinWaitRecord* record)
{
    ++g_hooks.events;
    g_hooks.code = code;
    g_hooks.lock = lock;
    g_hooks.record = record;
}

} // namespace

// The calling thread as the job system's main thread for as long as it lives (the yield hook serves only that one).
struct MainThreadUp
{
    MainThreadUp() : up(InitMemoryGlobals(false, true, true) && InitCoreThreads(1, true)) {}
    ~MainThreadUp()
    {
        if (AreCoreThreadsRunning())
        {
            StopCoreThreads();
            FreeCoreThreads();
        }
        ReleaseDeadCoreThreads(true);
        FreeMemoryGlobals(nullptr);
    }
    Bool up;
};

TEST_F(SpinTest, CpuYieldTable)
{
    MainThreadUp main;
    ASSERT_TRUE(main.up);
    g_coreHooks.sleep.store(&FakeSleep);
    g_coreHooks.yieldToMainThread.store(&FakeYield);
    g_coreHooks.spinEvent.store(&FakeSpinEvent);
    static const int lockObject = 0;
    const void* lock = &lockObject;

    struct Row
    {
        const Char* name;
        Bool useRecord;
        UInt32 code;  // without a record
        UInt32 count; // with a record
        UInt32 step;
        // expected
        Int sleeps;
        Int yields;
        Int events;
        UInt32 eventCode;
        UInt32 countAfter;
    };
    const Row rows[] = {
        {"code 1", false, SPIN_EVENT_LOCKED, 0, 0, 0, 0, 1, SPIN_EVENT_LOCKED, 0},
        {"code 3", false, SPIN_EVENT_UNLOCKING, 0, 0, 0, 0, 1, SPIN_EVENT_UNLOCKING, 0},
        {"wait start", true, 0, 0, 16, 0, 0, 1, SPIN_EVENT_WAIT, 0},
        {"wait end", true, 0, SPIN_WAIT_ENDED, 64, 0, 0, 1, SPIN_EVENT_WAIT, SPIN_WAIT_ENDED},
        {"short wait", true, 0, 4096, 32, 0, 0, 0, 0, 4096},
        {"long wait yields", true, 0, SPIN_YIELD_THRESHOLD + 16, 32, 0, 1, 0, 0, SPIN_YIELD_THRESHOLD + 48},
        {"at 4,000,000 still yields", true, 0, SPIN_SLEEP_THRESHOLD, 16, 0, 1, 0, 0, SPIN_SLEEP_THRESHOLD + 16},
        {"above 4,000,000 sleeps", true, 0, SPIN_SLEEP_THRESHOLD + 16, 2048, 1, 0, 0, 0,
         SPIN_SLEEP_THRESHOLD + 16 + 2048},
    };
    for (const Row& row : rows)
    {
        g_hooks = {};
        SpinWaitRecord record{row.count, row.step, lock};
        if (row.useRecord)
            CpuYield(reinterpret_cast<UIntPtr>(&record), lock);
        else
            CpuYield(row.code, lock);
        EXPECT_EQ(g_hooks.sleeps, row.sleeps) << row.name;
        EXPECT_EQ(g_hooks.sleptMilliseconds, row.sleeps) << row.name << ": 1 ms per call";
        EXPECT_EQ(g_hooks.yields, row.yields) << row.name;
        EXPECT_EQ(g_hooks.events, row.events) << row.name;
        if (row.events)
        {
            EXPECT_EQ(g_hooks.code, row.eventCode) << row.name;
            EXPECT_EQ(g_hooks.lock, lock) << row.name;
            EXPECT_EQ(g_hooks.record, row.useRecord ? &record : nullptr) << row.name;
        }
        if (row.useRecord)
        {
            EXPECT_EQ(record.count, row.countAfter) << row.name;
        }
    }

    // On any other thread the operating system's yield serves; the main thread's hook is not called.
    g_hooks = {};
    std::thread(
        [&]
        {
            SpinWaitRecord other{SPIN_YIELD_THRESHOLD + 16, 16, lock};
            CpuYield(reinterpret_cast<UIntPtr>(&other), lock);
        })
        .join();
    EXPECT_EQ(g_hooks.yields, 0) << "another thread";

    // Without a main-thread hook the operating system's yield serves; no hook is called.
    g_hooks = {};
    g_coreHooks.yieldToMainThread.store(nullptr);
    SpinWaitRecord record{SPIN_YIELD_THRESHOLD + 16, 16, lock};
    CpuYield(reinterpret_cast<UIntPtr>(&record), lock);
    EXPECT_EQ(g_hooks.yields, 0);
    EXPECT_EQ(record.count, SPIN_YIELD_THRESHOLD + 32);
}

TEST_F(SpinTest, TrackedLockReachesTheSpinHookThroughCpuYield)
{
    g_coreHooks.spinEvent.store(&FakeSpinEvent);
    g_CpuYieldDelegate.store(&CpuYield);
    g_trackSpinlocks = true;
    g_hooks = {};
    Spinlock lock;
    lock.Lock();
    EXPECT_EQ(g_hooks.events, 1);
    EXPECT_EQ(g_hooks.code, SPIN_EVENT_LOCKED);
    EXPECT_EQ(g_hooks.lock, &lock);
    EXPECT_EQ(g_hooks.record, nullptr);
    lock.Unlock();
    EXPECT_EQ(g_hooks.events, 2);
    EXPECT_EQ(g_hooks.code, SPIN_EVENT_UNLOCKING);
    EXPECT_EQ(g_hooks.lock, &lock);
}

TEST_F(SpinTest, ReadersShareAndWritersExclude)
{
    RWSpinlock rw;
    std::barrier bothInside(2);
    std::latch readersMayLeave(1);
    std::atomic<Bool> writerInside{false};
    std::atomic<Int32> wordSeenByWriter{-1};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back(
            [&]
            {
                rw.ReadLock();
                bothInside.arrive_and_wait(); // neither passes until both are inside together
                readersMayLeave.wait();
                EXPECT_FALSE(writerInside.load());
                rw.ReadUnlock();
            });
    while (rw.Word() != 2 * RWSpinlock::ONE_READER)
        std::this_thread::yield();

    std::thread writer(
        [&]
        {
            rw.WriteLock();
            writerInside = true;
            wordSeenByWriter = rw.Word();
            writerInside = false;
            rw.WriteUnlock();
        });
    // The writer marks itself waiting and cannot get in while the readers hold the word.
    while (!(rw.Word() & RWSpinlock::WRITER_WAITS))
        std::this_thread::yield();
    EXPECT_EQ(rw.Word(), 2 * RWSpinlock::ONE_READER + RWSpinlock::WRITER_WAITS);
    EXPECT_FALSE(writerInside.load());
    readersMayLeave.count_down();
    for (auto& t : readers)
        t.join();
    writer.join();
    EXPECT_EQ(wordSeenByWriter.load(), RWSpinlock::WRITER_HOLDS) << "no reader counted in while the writer holds";
    EXPECT_EQ(rw.Word(), 0);
}

TEST_F(SpinTest, WaitingWriterKeepsNewReadersOut)
{
    RWSpinlock rw;
    std::atomic<Int> order{0};
    std::atomic<Int> writerOrder{0};
    std::atomic<Int> readerOrder{0};
    std::atomic<Bool> lateReaderStarted{false};
    std::atomic<Bool> writerHolds{false};
    std::latch writerMayLeave(1);

    rw.ReadLock(); // the first reader
    std::thread writer(
        [&]
        {
            rw.WriteLock();
            writerOrder = ++order;
            writerHolds = true;
            writerMayLeave.wait();
            rw.WriteUnlock();
        });
    while (!(rw.Word() & RWSpinlock::WRITER_WAITS))
        std::this_thread::yield();
    std::thread lateReader(
        [&]
        {
            lateReaderStarted = true;
            rw.ReadLock();
            readerOrder = ++order;
            rw.ReadUnlock();
        });
    while (!lateReaderStarted.load())
        std::this_thread::yield();
    // The late reader came while the writer waited: it must not be counted in now or after the first
    // reader leaves, only once the writer has been in.
    EXPECT_EQ(rw.Word(), RWSpinlock::ONE_READER + RWSpinlock::WRITER_WAITS);
    rw.ReadUnlock();
    while (!writerHolds.load())
        std::this_thread::yield();
    EXPECT_EQ(readerOrder.load(), 0);
    EXPECT_EQ(rw.Word() & ~RWSpinlock::WRITER_WAITS, RWSpinlock::WRITER_HOLDS);
    writerMayLeave.count_down(); // WriteUnlock lets the reader in
    writer.join();
    lateReader.join();
    EXPECT_EQ(writerOrder.load(), 1);
    EXPECT_EQ(readerOrder.load(), 2);
    EXPECT_EQ(rw.Word(), 0);
}

TEST_F(SpinTest, ThousandsOfReadersStayInTheCount)
{
    constexpr Int THREADS = 16;
    constexpr Int LOCKS_PER_THREAD = 256; // each read lock is one reader
    RWSpinlock rw;
    std::latch allInside(THREADS);
    std::latch mayLeave(1);
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                for (Int i = 0; i < LOCKS_PER_THREAD; ++i)
                    rw.ReadLock();
                allInside.count_down();
                mayLeave.wait();
                for (Int i = 0; i < LOCKS_PER_THREAD; ++i)
                    rw.ReadUnlock();
            });
    allInside.wait();
    const Int32 word = rw.Word();
    EXPECT_EQ(word, THREADS * LOCKS_PER_THREAD * RWSpinlock::ONE_READER);
    EXPECT_EQ(word & (RWSpinlock::WRITER_HOLDS | RWSpinlock::WRITER_WAITS), 0);
    mayLeave.count_down();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(rw.Word(), 0);
}

TEST_F(SpinTest, ReadersAndWritersCountExactly)
{
    RWSpinlock rw;
    Int value = 0;
    std::atomic<Int> badReads{0};
    RunTogether(8,
                [&](Int t)
                {
                    for (Int i = 0; i < 20000; ++i)
                    {
                        if (t < 2)
                        {
                            rw.WriteLock();
                            ++value;
                            ++value;
                            rw.WriteUnlock();
                        }
                        else
                        {
                            rw.ReadLock();
                            if (value % 2 != 0)
                                badReads.fetch_add(1);
                            rw.ReadUnlock();
                        }
                    }
                });
    EXPECT_EQ(value, 2 * 2 * 20000);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(rw.Word(), 0);
}

// Last in this file: once a thread entered crash handling the process stays in crash mode.
TEST_F(SpinTest, CrashHandlerBypassesOnlyOnItsOwnThread)
{
    g_CpuYieldDelegate.store(&CountingDelegate);
    g_trackCpuYield = true;
    Spinlock held;
    Spinlock spare;
    std::latch holderHasLock(1);
    std::latch holderMayLeave(1);
    std::thread holder(
        [&]
        {
            held.Lock();
            holderHasLock.count_down();
            holderMayLeave.wait();
            held.Unlock();
        });
    holderHasLock.wait();
    const Int32 holdersWord = held.Word();

    // Set by a plain write, as a configuration source or a module would: no thread is marked yet.
    g_inCrashhandler = true;
    std::atomic<Bool> plainThreadInside{false};
    std::thread plainThread(
        [&]
        {
            held.Lock();
            plainThreadInside = true;
            held.Unlock();
        });
    // Either it waits (and reports so) or it wrongly got in.
    while (g_log.waitStarts.load() < 1 && !plainThreadInside.load())
        std::this_thread::yield();
    EXPECT_FALSE(plainThreadInside.load()) << "an unmarked thread still waits for the holder";

    std::thread crashThread(
        [&]
        {
            EnterCrashHandlerThread();
            held.Lock(); // passes the taken lock
            EXPECT_EQ(held.Word(), holdersWord);
            spare.Lock(); // a free lock is taken as usual
            EXPECT_NE(spare.Word(), 0);
            held.Unlock();
            EXPECT_EQ(held.Word(), holdersWord) << "the holder's word survives the crash thread's unlock";
            spare.Unlock();
            EXPECT_EQ(spare.Word(), 0);
        });
    crashThread.join();
    EXPECT_TRUE(IsCrashModeEntered());
    EXPECT_TRUE(g_inCrashhandler);
    EXPECT_FALSE(plainThreadInside.load());
    EXPECT_EQ(held.Word(), holdersWord);

    // A thread that starts locking in crash mode waits as well.
    std::atomic<Bool> latePlainThreadInside{false};
    std::thread latePlainThread(
        [&]
        {
            held.Lock();
            latePlainThreadInside = true;
            held.Unlock();
        });
    while (g_log.waitStarts.load() < 2 && !latePlainThreadInside.load())
        std::this_thread::yield();
    EXPECT_FALSE(latePlainThreadInside.load());
    EXPECT_FALSE(plainThreadInside.load());

    holderMayLeave.count_down();
    holder.join();
    plainThread.join();
    latePlainThread.join();
    EXPECT_TRUE(plainThreadInside.load());
    EXPECT_TRUE(latePlainThreadInside.load());
    EXPECT_EQ(held.Word(), 0);

    // Other threads lock and unlock normally in crash mode.
    Int counter = 0;
    RunTogether(4,
                [&](Int)
                {
                    for (Int i = 0; i < 10000; ++i)
                    {
                        spare.Lock();
                        ++counter;
                        spare.Unlock();
                    }
                });
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(spare.Word(), 0);
    g_inCrashhandler = false;
}
