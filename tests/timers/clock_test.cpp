// The clocks: the high-resolution time and the time-stamp counter frequency, its calibration driven by
// injected clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "coretimer.h"
#include "zelvo_test/startedobjectsystem.h"

namespace
{

using namespace zelvo;

std::atomic<UInt64> g_fakeNanoseconds{0};
std::atomic<UInt64> g_fakeTicks{0};

UInt64 FakePerformanceCounter()
{
    return g_fakeNanoseconds.load();
}
UInt64 FakeTimestampCounter()
{
    return g_fakeTicks.load();
}

// Drives both clocks by hand; puts the real clocks and a fresh calibration back afterwards.
class InjectedClocks : public ::testing::Test
{
protected:
    static constexpr Float64 RATE = 3e9;
    static constexpr UInt64 START_NANOSECONDS = 100000000000ull; // 100 s
    static constexpr UInt64 START_TICKS = 1000000000000ull;

    void SetUp() override
    {
        g_fakeNanoseconds = START_NANOSECONDS;
        g_fakeTicks = START_TICKS;
        g_coreClockHooks.performanceCounter.store(&FakePerformanceCounter);
        g_coreClockHooks.timestampCounter.store(&FakeTimestampCounter);
        ResetTimeBaseForTesting();
    }
    void TearDown() override
    {
        g_coreClockHooks.performanceCounter.store(&CoreClockDefaults::PerformanceCounter);
        g_coreClockHooks.timestampCounter.store(&CoreClockDefaults::TimestampCounter);
        ResetTimeBaseForTesting();
        ASSERT_TRUE(InitTimeBase());
    }

    // Moves both clocks on by seconds, the counter at rate ticks per second.
    static void Advance(Float64 seconds, Float64 rate = RATE)
    {
        g_fakeNanoseconds += UInt64(std::llround(seconds * 1e9));
        g_fakeTicks += UInt64(std::llround(seconds * rate));
    }
    static Float64 Frequency() { return GetTimestampCounterFrequency(ReadTimestampCounter()); }
    static Int32 State() { return g_timeBase.calibrationState.load(); }
};

TEST_F(InjectedClocks, HighResolutionTimeIsTheCounterInSeconds)
{
    EXPECT_DOUBLE_EQ(GetHighResolutionTime(), 100.0);
    Advance(0.25);
    EXPECT_DOUBLE_EQ(GetHighResolutionTime(), 100.25);
    EXPECT_EQ(GetPerformanceFrequency(), 1000000000);
}

TEST_F(InjectedClocks, InitialValueBeforeTheInit)
{
    EXPECT_EQ(Frequency(), INITIAL_TSC_FREQUENCY);
    Advance(10.0);
    EXPECT_EQ(Frequency(), INITIAL_TSC_FREQUENCY);
    EXPECT_EQ(State(), -1);
}

TEST_F(InjectedClocks, RunningEstimateThenStoredAtFiveSeconds)
{
    ASSERT_TRUE(InitTimeBase());
    struct Row
    {
        Float64 advance;
        Float64 rate;
        Float64 expected;
        Int32 state;
    };
    // Times since the init: 1 s, 4.999 s (still running), 5 s (stored), then the rate changes.
    const Row rows[] = {
        {1.0, RATE, RATE, -1}, {3.999, RATE, RATE, -1}, {0.001, RATE, RATE, 0},
        {1.0, 1e9, RATE, 0},   {100.0, 7e9, RATE, 0},
    };
    Int index = 0;
    for (const Row& row : rows)
    {
        Advance(row.advance, row.rate);
        EXPECT_NEAR(Frequency(), row.expected, row.expected * 1e-9) << "row " << index;
        EXPECT_EQ(State(), row.state) << "row " << index;
        ++index;
    }
    EXPECT_NEAR(g_timeBase.tscFrequency.load(), RATE, RATE * 1e-9);
}

TEST_F(InjectedClocks, TooShortAnIntervalAnswersTheLastEstimate)
{
    ASSERT_TRUE(InitTimeBase());
    struct Row
    {
        Float64 elapsed;
        Float64 expected;
    };
    // Right after the init nothing was measured yet; the 1 ms boundary measures.
    const Row fresh[] = {
        {0.0, INITIAL_TSC_FREQUENCY}, {1e-7, INITIAL_TSC_FREQUENCY}, {0.0009, INITIAL_TSC_FREQUENCY}, {0.0001, RATE}};
    Float64 total = 0.0;
    Int index = 0;
    for (const Row& row : fresh)
    {
        Advance(row.elapsed);
        total += row.elapsed;
        Float64 frequency = Frequency();
        EXPECT_TRUE(std::isfinite(frequency)) << "row " << index;
        EXPECT_NEAR(frequency, row.expected, row.expected * 1e-6) << "row " << index << " at " << total << " s";
        ++index;
    }
    // A second init (a restart) with the counter standing still answers the estimate measured before.
    ASSERT_TRUE(InitTimeBase());
    EXPECT_NEAR(Frequency(), RATE, RATE * 1e-6);
    Advance(1e-7);
    EXPECT_NEAR(Frequency(), RATE, RATE * 1e-6);
}

TEST_F(InjectedClocks, CounterBelowTheStart)
{
    ASSERT_TRUE(InitTimeBase());
    Advance(5.0);
    ASSERT_NEAR(Frequency(), RATE, RATE * 1e-9);
    ASSERT_EQ(State(), 0);
    UInt64 start = g_timeBase.calibrationStartTsc.load();

    // A stale caller value while a fresh reading lies above the start: nothing changes.
    EXPECT_NEAR(GetTimestampCounterFrequency(start - 1), RATE, RATE * 1e-9);
    EXPECT_EQ(State(), 0);
    EXPECT_EQ(g_timeBase.calibrationStartTsc.load(), start);

    // The counter was reset: the calibration restarts from the fresh reading and the current time.
    g_fakeTicks = 5000;
    Advance(1.0);
    Float64 answer = GetTimestampCounterFrequency(ReadTimestampCounter());
    EXPECT_EQ(State(), -1);
    EXPECT_EQ(g_timeBase.calibrationStartTsc.load(), g_fakeTicks.load());
    EXPECT_DOUBLE_EQ(g_timeBase.calibrationStartSeconds.load(), GetHighResolutionTime());
    // Nothing measured since the restart: the last estimate.
    EXPECT_NEAR(answer, RATE, RATE * 1e-9);
    // Measuring again at another rate, stored after another 5 s.
    Advance(2.0, 2e9);
    EXPECT_NEAR(Frequency(), 2e9, 2e9 * 1e-9);
    EXPECT_EQ(State(), -1);
    Advance(3.0, 2e9);
    EXPECT_NEAR(Frequency(), 2e9, 2e9 * 1e-9);
    EXPECT_EQ(State(), 0);
}

// Many threads read the frequency while the clocks move through the 5 s mark and the counter is reset: every
// answer is a sound frequency, and one calibration is stored.
TEST_F(InjectedClocks, ReadersFromManyThreadsDuringTheCalibration)
{
    ASSERT_TRUE(InitTimeBase());
    constexpr int THREADS = 8;
    constexpr int READS = 20000;
    std::atomic<int> unsound{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t)
    {
        readers.emplace_back(
            [&]
            {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < READS; ++i)
                {
                    Float64 frequency = GetTimestampCounterFrequency(ReadTimestampCounter());
                    if (!std::isfinite(frequency) || !(frequency > 0.0))
                        unsound.fetch_add(1);
                }
            });
    }
    go = true;
    for (int step = 0; step < 2000; ++step)
    {
        Advance(0.005);
        if (step == 1500)
            g_fakeTicks = 1000;
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(unsound.load(), 0);
    EXPECT_GE(State(), -1);
    EXPECT_LE(State(), 0);
}

TEST(Clocks, RealClocksMoveOn)
{
    Float64 before = GetHighResolutionTime();
    auto steadyBefore = std::chrono::steady_clock::now();
    UInt64 ticksBefore = ReadTimestampCounter();
    while (GetHighResolutionTime() - before < 0.02)
    {
    }
    Float64 elapsed = GetHighResolutionTime() - before;
    Float64 steadyElapsed = std::chrono::duration<Float64>(std::chrono::steady_clock::now() - steadyBefore).count();
    EXPECT_GE(elapsed, 0.02);
    EXPECT_NEAR(elapsed, steadyElapsed, 0.01);
    EXPECT_GT(ReadTimestampCounter(), ticksBefore);
    Float64 frequency = GetTimestampCounterFrequency(ReadTimestampCounter());
    EXPECT_TRUE(std::isfinite(frequency));
    EXPECT_GT(frequency, 0.0);
}

} // namespace

namespace
{

TEST(Clocks, TheObjectSystemStartRunsTheInit)
{
    zelvo::ResetTimeBaseForTesting();
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        EXPECT_NE(zelvo::g_timeBase.calibrationStartSeconds.load(), 0.0);
        EXPECT_EQ(zelvo::g_timeBase.calibrationState.load(), -1);
    }
}

} // namespace
