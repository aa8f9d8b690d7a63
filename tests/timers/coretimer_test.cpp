// Core timers: periods and delays, callbacks that release or start timers, dropped ticks of a long callback,
// the pool's blocks and free queue, disabling, failures (bad arguments, a held handle, a timer thread that
// cannot be made), a late tick of a reused entry, and starts and releases from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coretimer.h"
#include "sys_posix/zelvo/posix_timerqueue.h"
#include "zelvo/errorbase.h"
#include "zelvo/memoryglobals.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using namespace zelvo;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow the code down, so this flag widens the lateness bound of the long callback
// test and cuts the stress rounds from 10000 to 2000. GCC announces them by macros, Clang through
// __has_feature, which is tested in a nested condition because a compiler without it could not
// parse the call.
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A timer whose handle comes first, so that the callback finds its record.
struct Counted
{
    // Must stay the first member: Count casts the handle's address straight to the record's.
    CoreTimer timer;
    std::atomic<Int> calls{0};
    // -1 stands for no call yet.
    std::atomic<Int64> firstCallNanoseconds{-1};
};

// Reads the steady clock, so that differences between two readings are not disturbed when the wall
// clock is set.
Int64 Nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void Count(void* handle)
{
    auto* record = static_cast<Counted*>(handle);
    // The exchange succeeds only while the field still holds -1, so later calls leave the first
    // time alone. A failed exchange overwrites this variable with the stored time, hence a fresh
    // local in each call.
    Int64 none = -1;
    record->firstCallNanoseconds.compare_exchange_strong(none, Nanoseconds());
    record->calls.fetch_add(1);
}

// Polls every 200 microseconds. The condition is tested before the clock, so it is evaluated at
// least once, even with a limit of 0 seconds.
template <typename F> bool WaitUntil(F&& condition, double seconds = 5.0)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void SleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST(CoreTimer, PeriodsAndDelays)
{
    struct Row
    {
        const char* name;
        Float64 period;
        Float64 delay;
        // Both bounds are inclusive. The 2.5 ms row shows how they are chosen: cut to 2 ms it
        // gives about 150 calls in 0.3 s, just under its 160, while a cut to 1 ms would give about
        // 300 and fail. The lower bounds are far below that, for a loaded machine.
        Int minimumCalls; // within the observation
        Int maximumCalls;
    };
    // Observed for 0.3 s: a 1 ms period gives about 300 calls (fewer when the machine is loaded).
    const Row rows[] = {
        {"one-shot after 10 ms", 0.0, 0.01, 1, 1},
        {"0.4 ms gives 1 ms", 0.0004, 0.0, 60, 320},
        {"negative gives 1 ms", -1.0, 0.0, 60, 320},
        {"2.5 ms stays 2 ms", 0.0025, 0.0, 25, 160},
        {"delay of 4294967.295 s never", 0.001, 4294967.295, 0, 0},
        {"infinite delay never", 0.0, std::numeric_limits<Float64>::infinity(), 0, 0},
        {"negative delay at once", 0.0, -1.0, 1, 1},
        {"minus infinity delay at once", 0.0, -std::numeric_limits<Float64>::infinity(), 1, 1},
    };
    constexpr Int ROWS = Int(sizeof(rows) / sizeof(rows[0]));
    // The records hold atomics and cannot be moved, and the callbacks get the addresses of their
    // handles, so the array is made once at its full size.
    auto records = std::make_unique<Counted[]>(ROWS);
    // Taken before the first start, so the time measured to a call is never shorter than the delay
    // that timer really had.
    Int64 started = Nanoseconds();
    for (Int i = 0; i < ROWS; ++i)
        ASSERT_TRUE(CoreTimerStart(records[i].timer, rows[i].period, rows[i].delay, 1.0, &Count)) << rows[i].name;
    SleepSeconds(0.3);
    // Every timer is released before a count is read: a release waits for a callback running on
    // the timer thread, so the counts are final in the loop below.
    for (Int i = 0; i < ROWS; ++i)
        CoreTimerRelease(records[i].timer);
    for (Int i = 0; i < ROWS; ++i)
    {
        Int calls = records[i].calls.load();
        EXPECT_GE(calls, rows[i].minimumCalls) << rows[i].name;
        EXPECT_LE(calls, rows[i].maximumCalls) << rows[i].name;
        EXPECT_EQ(records[i].timer.entry.load(), nullptr) << rows[i].name;
        EXPECT_EQ(records[i].timer.windowsTimer.load(), -1) << rows[i].name;
    }
    // The 10 ms delay was kept; the negative delay fired at once.
    EXPECT_GE(records[0].firstCallNanoseconds.load() - started, 10000000) << rows[0].name;
    // Index 6 is the row of the negative delay and index 0 the one-shot after 10 ms, so a row put
    // in between has to move these numbers too. The 100 ms leave room for the other starts and a
    // busy machine.
    EXPECT_LT(records[6].firstCallNanoseconds.load() - started, 100000000) << rows[6].name;
}

struct SelfReleasing
{
    CoreTimer timer;
    std::atomic<Int> calls{0};
    std::atomic<bool> returned{false};
};

// Runs on the timer thread inside the timer's own tick. A release that waited for the running
// callback would wait for itself here; the flag set after it shows that the release came back.
void ReleaseOwnTimer(void* handle)
{
    auto* record = static_cast<SelfReleasing*>(handle);
    record->calls.fetch_add(1);
    CoreTimerRelease(record->timer);
    record->returned = true;
}

TEST(CoreTimer, ACallbackReleasesItsOwnTimer)
{
    SelfReleasing record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.001, 0.0, 1.0, &ReleaseOwnTimer));
    ASSERT_TRUE(WaitUntil([&] { return record.returned.load(); }));
    // Time for about 50 more ticks of the 1 ms period; the count stays 1 only if the release
    // inside the callback really ended the timer.
    SleepSeconds(0.05);
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.timer.entry.load(), nullptr);
    EXPECT_EQ(record.timer.windowsTimer.load(), -1);
    CoreTimerRelease(record.timer);
}

struct Restarting
{
    CoreTimer timer;
    std::atomic<Int> calls{0};
    std::atomic<CoreTimerEntry*> firstEntry{nullptr};
    std::atomic<CoreTimerEntry*> secondEntry{nullptr};
    std::atomic<bool> restarted{false};
};

void RestartOnTheSameHandle(void* handle)
{
    auto* record = static_cast<Restarting*>(handle);
    // The restart uses this same callback, so only the first call, which sees 0, restarts. The
    // second just counts itself, which ends the chain at 2.
    if (record->calls.fetch_add(1) != 0)
        return;
    // Read before the release, which sets the handle's entry to null.
    record->firstEntry = record->timer.entry.load();
    CoreTimerRelease(record->timer);
    record->restarted = bool(CoreTimerStart(record->timer, 0.0, 0.0, 1.0, &RestartOnTheSameHandle));
    record->secondEntry = record->timer.entry.load();
}

// A callback that releases its timer and starts it again gets its own entry back (the free queue holds nothing
// else), whose lock its tick holds: the start goes on without it.
TEST(CoreTimer, ACallbackRestartsItsTimerOnItsOwnEntry)
{
    // Takes every free entry for a timer due in 1000 s, so the queue is empty when the callback
    // releases its own entry and the restart can only find that one. With no free entries the
    // array is empty and the loops do nothing.
    Int64 free = CoreTimerFreeEntryCount();
    auto holders = std::make_unique<Counted[]>(size_t(free));
    for (Int64 i = 0; i < free; ++i)
        ASSERT_TRUE(CoreTimerStart(holders[i].timer, 0.0, 1000.0, 1.0, &Count));
    ASSERT_EQ(CoreTimerFreeEntryCount(), 0);
    Restarting record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 0.0, 1.0, &RestartOnTheSameHandle));
    // The second call runs on the timer thread after the first has returned, so at a count of 2
    // the flag and both entry pointers are already stored.
    ASSERT_TRUE(WaitUntil([&] { return record.calls.load() == 2; }));
    EXPECT_TRUE(record.restarted.load());
    EXPECT_EQ(record.firstEntry.load(), record.secondEntry.load());
    CoreTimerRelease(record.timer);
    for (Int64 i = 0; i < free; ++i)
        CoreTimerRelease(holders[i].timer);
}

struct Slow
{
    CoreTimer timer;
    // Guards the vector, which grows on the timer thread and is read on the test's thread.
    std::mutex mutex;
    std::vector<Int64> starts;
};

void RunThirtyMilliseconds(void* handle)
{
    auto* record = static_cast<Slow*>(handle);
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->starts.push_back(Nanoseconds());
    }
    SleepSeconds(0.03);
}

TEST(CoreTimer, ALongCallbackSkipsTheTicksInBetween)
{
    // A call comes no sooner than the previous one returned (nothing queued meanwhile), at the next 10 ms grid point
    // from the start. The spacing and the count hold in every run; that calls land near a grid point depends on how
    // busy the machine is, so up to three runs may try to show it: at least half the calls of one run start within a
    // few milliseconds after a grid point.
    Int64 lateness = SANITIZED ? 6000000 : 4000000;
    size_t onGrid = 0;
    size_t calls = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        Slow record;
        Int64 started = Nanoseconds();
        ASSERT_TRUE(CoreTimerStart(record.timer, 0.01, 0.0, 1.0, &RunThirtyMilliseconds));
        SleepSeconds(0.35);
        CoreTimerRelease(record.timer);
        // A loaded machine may oversleep: the bound follows the time the timer really ran.
        Int64 ran = Nanoseconds() - started;
        std::lock_guard<std::mutex> lock(record.mutex);
        // Three calls also keep the subtraction below from wrapping and leave at least two
        // intervals to judge.
        ASSERT_GE(record.starts.size(), 3u);
        // Each call lasts at least 30 ms, so a run of 350 ms has room for 350 / 30 = 11 whole
        // calls and one more begun: 12 at most.
        EXPECT_LE(record.starts.size(), size_t(ran / 30000000 + 1)) << "ran " << ran << " ns";
        onGrid = 0;
        // The first call has no predecessor and is left out, here and in the loop.
        calls = record.starts.size() - 1;
        for (size_t i = 1; i < record.starts.size(); ++i)
        {
            EXPECT_GE(record.starts[i] - record.starts[i - 1], 30000000) << "call " << i;
            // The remainder is the distance past the last 10 ms grid point. A call 41.5 ms after
            // the start has 1.5 ms and counts; one at 47 ms has 7 ms and does not.
            if ((record.starts[i] - started) % 10000000 < lateness)
                ++onGrid;
        }
        if (onGrid * 2 >= calls)
            break;
    }
    EXPECT_GE(onGrid * 2, calls) << onGrid << " of " << calls;
}

TEST(CoreTimer, ReleasingTwiceOrNeverStartedDoesNothing)
{
    Int64 free = CoreTimerFreeEntryCount();
    CoreTimer never;
    CoreTimerRelease(never);
    EXPECT_EQ(never.entry.load(), nullptr);
    EXPECT_EQ(never.windowsTimer.load(), -1);
    EXPECT_EQ(CoreTimerFreeEntryCount(), free);
    Counted record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 1000.0, 1.0, &Count));
    EXPECT_NE(record.timer.windowsTimer.load(), -1);
    // With an empty free queue the pool made a new entry.
    EXPECT_EQ(CoreTimerFreeEntryCount(), std::max<Int64>(free - 1, 0));
    CoreTimerRelease(record.timer);
    CoreTimerRelease(record.timer);
    // The second release must not put the entry back twice. With 5 free before, the start leaves 4
    // and the releases 5; with 0 free, a new entry is made and 1 is free afterwards.
    EXPECT_EQ(CoreTimerFreeEntryCount(), std::max<Int64>(free, 1));
    EXPECT_EQ(record.calls.load(), 0);
}

TEST(CoreTimer, ThreeHundredTimersMakeASecondBlock)
{
    constexpr Int TIMERS = 300;
    Int64 free = CoreTimerFreeEntryCount();
    auto records = std::make_unique<Counted[]>(TIMERS);
    for (Int i = 0; i < TIMERS; ++i)
        ASSERT_TRUE(CoreTimerStart(records[i].timer, 0.01, 0.0, 1.0, &Count)) << "timer " << i;
    // At least 2, since blocks made for earlier tests may still be there.
    EXPECT_GE(CoreTimerBlockCount(), 2);
    // An exact count, so it relies on earlier tests having released all their timers.
    EXPECT_EQ(CoreTimerArmedCount(), TIMERS);
    // Every timer's entry is its own.
    std::vector<CoreTimerEntry*> entries;
    for (Int i = 0; i < TIMERS; ++i)
        entries.push_back(records[i].timer.entry.load());
    // std::unique finds only neighbouring duplicates, so the pointers are sorted first.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
    ASSERT_TRUE(WaitUntil([&] { return records[TIMERS - 1].calls.load() > 0; }));
    for (Int i = 0; i < TIMERS; ++i)
        CoreTimerRelease(records[i].timer);
    EXPECT_EQ(CoreTimerArmedCount(), 0);
    // With 40 free entries before, 260 are made and all 300 end up free; with 400 free before,
    // none is made and 400 are free again.
    EXPECT_EQ(CoreTimerFreeEntryCount(), std::max<Int64>(free, TIMERS));
}

TEST(CoreTimer, AHandleThatHoldsAnEntry)
{
    Counted record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 1000.0, 1.0, &Count));
    CoreTimerEntry* entry = record.timer.entry.load();
    Int64 item = record.timer.windowsTimer.load();
    // The refused start must leave the handle as it was. If it overwrote the entry, the first
    // timer could no longer be released through its handle.
    Result<void> again = CoreTimerStart(record.timer, 0.0, 0.0, 1.0, &Count);
    EXPECT_TRUE(zelvotest::ErrorMatches(again, CORE_ERROR::OUT_OF_MEMORY, nullptr));
    EXPECT_EQ(record.timer.entry.load(), entry);
    EXPECT_EQ(record.timer.windowsTimer.load(), item);
    CoreTimerRelease(record.timer);
}

TEST(CoreTimer, BadArgumentsTakeNoEntry)
{
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    struct Row
    {
        const char* name;
        Float64 period;
        Float64 delay;
        CoreTimerCallback callback;
        // Null for the missing callback, whose message is searched for one word after the loop
        // instead.
        const char* message;
    };
    const Row rows[] = {
        {"NaN period", nan, 0.0, &Count, "Timer period and delay must be numbers."},
        {"NaN delay", 0.01, nan, &Count, "Timer period and delay must be numbers."},
        {"both NaN", -nan, nan, &Count, "Timer period and delay must be numbers."},
        {"no callback", 0.01, 0.0, nullptr, nullptr},
    };
    Int64 free = CoreTimerFreeEntryCount();
    for (const Row& row : rows)
    {
        CoreTimer handle;
        Result<void> started = CoreTimerStart(handle, row.period, row.delay, 1.0, row.callback);
        EXPECT_TRUE(zelvotest::ErrorMatches(started, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.name;
        EXPECT_EQ(handle.entry.load(), nullptr) << row.name;
        EXPECT_EQ(handle.windowsTimer.load(), -1) << row.name;
        EXPECT_EQ(CoreTimerFreeEntryCount(), free) << row.name;
        EXPECT_EQ(CoreTimerArmedCount(), 0) << row.name;
    }
    CoreTimer handle;
    std::string message = GetErrorMessage(CoreTimerStart(handle, 0.01, 0.0, 1.0, nullptr).GetError());
    EXPECT_NE(message.find("callback"), std::string::npos) << message;
}

struct ThreadSeen
{
    CoreTimer timer;
    std::atomic<UInt64> seen{0};
    std::atomic<UInt64> timerThread{0};
};

void RecordCallbackThread(void* handle)
{
    auto* record = static_cast<ThreadSeen*>(handle);
    // Stored before seen, because the test waits for seen and then reads both.
    record->timerThread = PosixTimerQueueThreadId();
    record->seen = record->timer.entry.load()->callbackThread.load();
}

TEST(CoreTimer, CallbackThreadIsTheTimerThreadDuringACallback)
{
    ThreadSeen record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 0.0, 1.0, &RecordCallbackThread));
    ASSERT_TRUE(WaitUntil([&] { return record.seen.load() != 0; }));
    EXPECT_EQ(record.seen.load(), record.timerThread.load());
    EXPECT_NE(record.seen.load(), PosixGetCurrentThreadId());
    // The field is cleared after the callback returns, while seen was set inside it, so this has
    // to wait. The entry may be read through the handle because a one-shot timer keeps it until
    // the release.
    ASSERT_TRUE(WaitUntil([&] { return record.timer.entry.load()->callbackThread.load() == 0; }));
    CoreTimerRelease(record.timer);
}

struct Starter
{
    CoreTimer timer;
    // A record of its own with the handle first, so that Count can be the callback of the second
    // timer.
    Counted second;
    std::atomic<bool> started{false};
};

void StartSecondTimer(void* handle)
{
    auto* record = static_cast<Starter*>(handle);
    record->started = bool(CoreTimerStart(record->second.timer, 0.0, 0.0, 1.0, &Count));
}

TEST(CoreTimer, ACallbackStartsASecondTimer)
{
    Starter record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 0.0, 1.0, &StartSecondTimer));
    ASSERT_TRUE(WaitUntil([&] { return record.second.calls.load() == 1; }));
    // The timer thread runs both callbacks, so the second timer's call comes after the first
    // callback has stored its result.
    EXPECT_TRUE(record.started.load());
    CoreTimerRelease(record.timer);
    CoreTimerRelease(record.second.timer);
}

struct Blocking
{
    CoreTimer timer;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};

void BlockForAWhile(void* handle)
{
    auto* record = static_cast<Blocking*>(handle);
    record->inside = true;
    SleepSeconds(0.05);
    record->finished = true;
}

// The counterpart of a release from inside the callback: another thread may free the record once
// its release returns, so the release has to sit out the running call. Waiting for inside makes
// sure that a call is under way, and its 50 ms sleep gives the release time to meet it.
TEST(CoreTimer, AReleaseFromAnotherThreadWaitsForTheCallback)
{
    Blocking record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.0, 0.0, 1.0, &BlockForAWhile));
    ASSERT_TRUE(WaitUntil([&] { return record.inside.load(); }));
    CoreTimerRelease(record.timer);
    EXPECT_TRUE(record.finished.load());
}

// Faults of the shared start-up: a start between disabling and freeing is refused; freeing allows starts again.
TEST(CoreTimer, DisabledUntilFreed)
{
    Counted running;
    ASSERT_TRUE(CoreTimerStart(running.timer, 0.001, 0.0, 1.0, &Count));
    ASSERT_TRUE(WaitUntil([&] { return running.calls.load() > 0; }));
    CoreTimerDisableAll();
    EXPECT_FALSE(CoreTimersEnabled());
    EXPECT_EQ(CoreTimerArmedCount(), 0);
    // Disarmed, still held by its handle.
    EXPECT_NE(running.timer.entry.load(), nullptr);
    Int calls = running.calls.load();
    // About 20 periods of the 1 ms timer, in which the count must not move.
    SleepSeconds(0.02);
    EXPECT_EQ(running.calls.load(), calls);

    Int64 free = CoreTimerFreeEntryCount();
    Counted refused;
    Result<void> started = CoreTimerStart(refused.timer, 0.0, 0.0, 1.0, &Count);
    EXPECT_TRUE(zelvotest::ErrorMatches(started, CORE_ERROR::ILLEGAL_STATE, "Timers are disabled"));
    EXPECT_EQ(refused.timer.entry.load(), nullptr);
    EXPECT_EQ(refused.timer.windowsTimer.load(), -1);
    // The entry went back (a new one when the free queue was empty).
    EXPECT_EQ(CoreTimerFreeEntryCount(), std::max<Int64>(free, 1));

    // The handle lets go of its entry before the blocks are freed; afterwards it would point into
    // memory that is gone.
    CoreTimerRelease(running.timer);
    CoreTimerFreeAll();
    EXPECT_TRUE(CoreTimersEnabled());
    EXPECT_EQ(PosixTimerQueueThreadId(), 0u);
    EXPECT_EQ(CoreTimerBlockCount(), 0);
    Counted later;
    // The first start after the freeing has to make both a block and the timer thread anew.
    ASSERT_TRUE(CoreTimerStart(later.timer, 0.0, 0.0, 1.0, &Count));
    EXPECT_EQ(CoreTimerBlockCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return later.calls.load() == 1; }));
    CoreTimerRelease(later.timer);
}

// Disabling while callbacks run on the timer thread and other threads start timers.
TEST(CoreTimer, DisableAllWhileCallbacksRunAndOthersStart)
{
    constexpr Int THREADS = 4;
    constexpr Int PER_THREAD = 64;
    auto records = std::make_unique<Counted[]>(THREADS * PER_THREAD);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<Int> refused{0};
    for (Int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                while (!go.load())
                    std::this_thread::yield();
                for (Int i = 0; i < PER_THREAD; ++i)
                {
                    // Each thread writes only its own 64 records: thread 2 at i = 5 uses record 2
                    // * 64 + 5 = 133.
                    Result<void> started = CoreTimerStart(records[t * PER_THREAD + i].timer, 0.001, 0.0, 1.0, &Count);
                    if (!started)
                        refused.fetch_add(1);
                }
            });
    }
    go = true;
    SleepSeconds(0.002);
    CoreTimerDisableAll();
    // Joined only after the disabling, so that starts may fall before, during and after it.
    for (std::thread& thread : threads)
        thread.join();
    // Whatever started before the disabling was disarmed by it: nothing is armed and nothing is called later.
    EXPECT_EQ(CoreTimerArmedCount(), 0);
    std::vector<Int> calls;
    for (Int i = 0; i < THREADS * PER_THREAD; ++i)
        calls.push_back(records[i].calls.load());
    SleepSeconds(0.02);
    for (Int i = 0; i < THREADS * PER_THREAD; ++i)
        EXPECT_EQ(records[i].calls.load(), calls[size_t(i)]) << "timer " << i;
    // Covers the refused starts too: their handles hold no entry, and releasing those does
    // nothing.
    for (Int i = 0; i < THREADS * PER_THREAD; ++i)
        CoreTimerRelease(records[i].timer);
    // The disabling holds for the whole process; without this, starts in later tests would be
    // refused.
    CoreTimerFreeAll();
    EXPECT_TRUE(CoreTimersEnabled());
}

// A tick taken from the heap but not yet run when its entry is stopped, released and started by another owner:
// the late tick calls nothing.
std::atomic<void*> g_pausedEntry{nullptr};
std::atomic<bool> g_pauseArmed{false};
std::atomic<bool> g_inPause{false};
std::atomic<bool> g_resume{false};

void PauseTick(void* entry)
{
    bool armed = true;
    // Only the first tick after arming turns true into false and stays here; every other tick
    // passes through.
    if (!g_pauseArmed.compare_exchange_strong(armed, false))
        return;
    // Stored before the flag, since the test reads the entry as soon as it sees g_inPause.
    g_pausedEntry = entry;
    g_inPause = true;
    while (!g_resume.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(CoreTimer, ALateTickOfAReusedEntryCallsNothing)
{
    Counted first;
    g_resume = false;
    g_inPause = false;
    g_pauseArmed = true;
    // Installed last, when the flags are reset, so that the tick of the start below is the one
    // that gets held.
    g_posixTimerQueuePauseHook.store(&PauseTick);
    ASSERT_TRUE(CoreTimerStart(first.timer, 0.0, 0.0, 1.0, &Count));
    CoreTimerEntry* entry = first.timer.entry.load();
    ASSERT_TRUE(WaitUntil([] { return g_inPause.load(); }));
    ASSERT_EQ(g_pausedEntry.load(), entry);
    // Returns although a tick is on its way, because the callback itself has not begun.
    CoreTimerRelease(first.timer);

    // Other owners start until the pool hands out the same entry again; it stays armed with a long delay.
    auto others = std::make_unique<Counted[]>(1024);
    Int reused = -1;
    for (Int i = 0; i < 1024 && reused < 0; ++i)
    {
        // Due in 1000 s, so a call counted on any of these timers can only come from the late
        // tick.
        ASSERT_TRUE(CoreTimerStart(others[i].timer, 0.0, 1000.0, 1.0, &Count));
        if (others[i].timer.entry.load() == entry)
            reused = i;
    }
    ASSERT_GE(reused, 0) << "the entry came back from the pool";
    g_resume = true;
    ASSERT_TRUE(WaitUntil([] { return PosixTimerQueueItemCount() > 0; }));
    // Gives the resumed tick time to run through before the counts are read.
    SleepSeconds(0.02);
    g_posixTimerQueuePauseHook.store(nullptr);
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(others[reused].calls.load(), 0) << "the late tick of the first owner called the next one";
    // Stops at the reused index; the records behind it were never started.
    for (Int i = 0; i <= reused; ++i)
        CoreTimerRelease(others[i].timer);
}

// No timer thread can be made: the start answers a system error naming the code, and the memory start-up fails.
TEST(CoreTimer, ATimerThreadThatCannotBeMade)
{
    // Ends the timer thread, so that the next start has to make one and meets the injected
    // failure.
    CoreTimerFreeAll();
    ASSERT_EQ(PosixTimerQueueThreadId(), 0u);
    g_posixTimerQueueThreadFailure.store(EAGAIN);
    Counted record;
    Result<void> started = CoreTimerStart(record.timer, 0.01, 0.0, 1.0, &Count);
    ASSERT_FALSE(started);
    Char text[256];
    GetErrorText(started.GetError(), text, Int(sizeof(text)), false);
    // The number is 536870912 + 11, where 11 is EAGAIN on Linux, and the text after it is the
    // system's message for that code.
    EXPECT_NE(std::string(text).find("Windows System Error #536870923: Resource temporarily unavailable"), std::string::npos) << text;
    // The entry stays armed with the handle until released.
    EXPECT_NE(record.timer.entry.load(), nullptr);
    EXPECT_EQ(CoreTimerArmedCount(), 1);
    CoreTimerRelease(record.timer);
    EXPECT_EQ(CoreTimerArmedCount(), 0);

    {
        zelvotest::OutputCapture capture;
        EXPECT_FALSE(InitMemoryGlobals(false, false, true));
        EXPECT_EQ(capture.Count("CRITICAL: Stop: The memory timer could not be started"), 1);
    }
    EXPECT_FALSE(IsMemoryInitialized());
    // Cleared before the second attempt, which shows that a failed memory start-up can be
    // repeated.
    g_posixTimerQueueThreadFailure.store(0);
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    EXPECT_TRUE(WaitUntil([] { return PosixTimerQueueThreadId() != 0; }));
    FreeMemoryGlobals(nullptr);
    EXPECT_EQ(PosixTimerQueueThreadId(), 0u);
}

// Starts and releases from many threads: no callback runs after its release returned.
struct Watched
{
    CoreTimer timer;
    std::atomic<bool> released{false};
};

// Counted across all records, as a callback gets nothing but its own handle.
std::atomic<Int> g_lateCalls{0};
std::atomic<Int> g_watchedCalls{0};

void CheckNotReleased(void* handle)
{
    auto* record = static_cast<Watched*>(handle);
    g_watchedCalls.fetch_add(1, std::memory_order_relaxed);
    // Pairs with the release store made after CoreTimerRelease has returned: seeing true here
    // proves that this call overlaps or follows the end of the release.
    if (record->released.load(std::memory_order_acquire))
        g_lateCalls.fetch_add(1, std::memory_order_relaxed);
}

TEST(CoreTimerStress, StartReleaseFromManyThreads)
{
    constexpr Int THREADS = 16;
    const Int rounds = SANITIZED ? 2000 : 10000;
    // One record for each round, up to 160,000, all kept until the end, so a late callback finds a
    // live record and is counted instead of touching freed memory.
    auto records = std::make_unique<Watched[]>(size_t(THREADS * rounds));
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::atomic<Int> failures{0};
    std::atomic<bool> timedOut{false};
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (Int i = 0; i < rounds; ++i)
                {
                    Watched& record = records[size_t(t * rounds + i)];
                    if (!CoreTimerStart(record.timer, 0.001, 0.0, 1.0, &CheckNotReleased))
                        failures.fetch_add(1);
                    // Now and then lets other threads in between start and release, so that some
                    // releases meet a due or running tick.
                    if (i % 8 == 0)
                        std::this_thread::yield();
                    CoreTimerRelease(record.timer);
                    record.released.store(true, std::memory_order_release);
                    // Reads the clock only in every 256th round, to keep the pace of starts and
                    // releases high.
                    if ((i & 255) == 0 && Clock::now() > deadline)
                    {
                        timedOut = true;
                        return;
                    }
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Ten periods of the timers, in which a tick that outlived its release would still show up in
    // the counts.
    SleepSeconds(0.01);
    EXPECT_FALSE(timedOut.load()) << "the 60 s guard ran out";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_lateCalls.load(), 0) << "of " << g_watchedCalls.load() << " calls";
    EXPECT_EQ(CoreTimerArmedCount(), 0);
    EXPECT_EQ(PosixTimerQueueItemCount(), 0);
}

} // namespace
