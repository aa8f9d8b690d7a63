// A crash-handling thread stops a core timer while its callback runs: it passes the entry's lock as every lock
// in crash mode, disarms the entry and returns at once; the callback finishes and never runs again. In a binary
// of its own, since crash mode stays on for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coretimer.h"
#include "zelvo/spinlock.h"

namespace
{

using namespace zelvo;

struct Held
{
    CoreTimer timer;
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> finished{false};
};

void HoldUntilTold(void* handle)
{
    auto* record = static_cast<Held*>(handle);
    record->calls.fetch_add(1);
    record->inside = true;
    while (!record->leave.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    record->finished = true;
}

TEST(CoreTimerCrashMode, TheCrashThreadStopsARunningTimerAtOnce)
{
    Held record;
    ASSERT_TRUE(CoreTimerStart(record.timer, 0.001, 0.0, 1.0, &HoldUntilTold));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!record.inside.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(record.inside.load());

    std::atomic<bool> stopped{false};
    std::thread crashThread(
        [&]
        {
            EnterCrashHandlerThread();
            CoreTimerStop(record.timer.entry.load());
            stopped = true;
        });
    crashThread.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(record.finished.load()) << "the stop returned while the callback still ran";
    EXPECT_EQ(CoreTimerArmedCount(), 0);

    record.leave = true;
    while (!record.finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(record.finished.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(record.calls.load(), 1);
    CoreTimerRelease(record.timer);
    EXPECT_EQ(record.timer.entry.load(), nullptr);
}

} // namespace
