// How punctual the core timers are: periodic core timers of 1 ms and 10 ms for 2 s, alone and with 100 timers of
// 10 ms running, beside a timerfd periodic timer of the same period read by a thread of its own in the same run.
// For every call: its lateness against the latest due time of its period grid (mean, 99th percentile, maximum)
// and the ticks skipped before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "coretimer.h"

namespace
{

using namespace zelvo;

UInt64 Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return UInt64(now.tv_sec) * 1000000000u + UInt64(now.tv_nsec);
}

// The call times of one timer, against the grid first + k * period.
struct Calls
{
    UInt64 first = 0;
    UInt64 period = 0;
    std::vector<UInt64> times;
};

struct Figures
{
    Int calls = 0;
    double meanMicroseconds = 0;
    double p99Microseconds = 0;
    double maxMicroseconds = 0;
    Int skipped = 0;
};

Figures Evaluate(const Calls& calls)
{
    Figures figures;
    std::vector<double> lateness;
    Int64 lastTick = -1;
    for (UInt64 time : calls.times)
    {
        if (time < calls.first)
            continue;
        auto tick = Int64((time - calls.first) / calls.period);
        lateness.push_back(double(time - calls.first - UInt64(tick) * calls.period) / 1000.0);
        if (lastTick >= 0 && tick > lastTick + 1)
            figures.skipped += tick - lastTick - 1;
        lastTick = tick;
    }
    figures.calls = Int(lateness.size());
    if (lateness.empty())
        return figures;
    double sum = 0;
    for (double value : lateness)
        sum += value;
    figures.meanMicroseconds = sum / double(lateness.size());
    std::sort(lateness.begin(), lateness.end());
    figures.p99Microseconds = lateness[std::min(lateness.size() - 1, size_t(double(lateness.size()) * 0.99))];
    figures.maxMicroseconds = lateness.back();
    return figures;
}

struct Measured
{
    CoreTimer timer;
    Calls calls;
};

void RecordCall(void* handle)
{
    static_cast<Measured*>(handle)->calls.times.push_back(Now());
}

struct Loaded
{
    CoreTimer timer;
    std::atomic<Int> calls{0};
};

void CountCall(void* handle)
{
    static_cast<Loaded*>(handle)->calls.fetch_add(1, std::memory_order_relaxed);
}

// A timerfd of the same period read by a thread of its own; each read's expiration count beyond 1 is skipped.
void RunTimerfd(UInt64 period, double seconds, Calls& calls)
{
    int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    if (fd < 0)
        return;
    itimerspec setting{};
    setting.it_interval = timespec{time_t(period / 1000000000u), long(period % 1000000000u)};
    calls.period = period;
    calls.first = Now() + period;
    setting.it_value = timespec{time_t(calls.first / 1000000000u), long(calls.first % 1000000000u)};
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    UInt64 end = calls.first + UInt64(seconds * 1e9);
    while (Now() < end)
    {
        UInt64 expirations = 0;
        if (read(fd, &expirations, sizeof(expirations)) != sizeof(expirations))
            break;
        calls.times.push_back(Now());
    }
    close(fd);
}

void Print(const char* name, const Figures& figures)
{
    std::printf("  %-8s calls %5lld  lateness mean %8.1f us  p99 %8.1f us  max %8.1f us  skipped %lld\n", name,
                static_cast<long long>(figures.calls), figures.meanMicroseconds, figures.p99Microseconds,
                figures.maxMicroseconds, static_cast<long long>(figures.skipped));
}

bool Scenario(double periodSeconds, Int loadTimers, double seconds)
{
    std::vector<std::unique_ptr<Loaded>> load;
    for (Int i = 0; i < loadTimers; ++i)
    {
        load.push_back(std::make_unique<Loaded>());
        if (!CoreTimerStart(load.back()->timer, 0.01, 0.0, 1.0, &CountCall))
            return false;
    }
    auto measured = std::make_unique<Measured>();
    measured->calls.times.reserve(size_t(seconds / periodSeconds) * 2 + 16);
    measured->calls.period = UInt64(periodSeconds * 1e9);
    Calls timerfdCalls;
    timerfdCalls.times.reserve(size_t(seconds / periodSeconds) * 2 + 16);
    std::thread timerfdThread([&] { RunTimerfd(UInt64(periodSeconds * 1e9), seconds, timerfdCalls); });
    measured->calls.first = Now() + measured->calls.period;
    if (!CoreTimerStart(measured->timer, periodSeconds, periodSeconds, 1.0, &RecordCall))
        return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + periodSeconds));
    CoreTimerRelease(measured->timer);
    timerfdThread.join();
    for (auto& timer : load)
        CoreTimerRelease(timer->timer);
    std::printf("period %g ms, %lld other timers of 10 ms, %g s:\n", periodSeconds * 1000.0,
                static_cast<long long>(loadTimers), seconds);
    Print("core", Evaluate(measured->calls));
    Print("timerfd", Evaluate(timerfdCalls));
    return true;
}

} // namespace

int main()
{
    // The timer thread is made on first use; made before the measurements, its start-up is in none of them.
    {
        Loaded warmUp;
        if (!CoreTimerStart(warmUp.timer, 0.0, 0.0, 1.0, &CountCall))
            return 1;
        while (warmUp.calls.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CoreTimerRelease(warmUp.timer);
    }
    const double periods[] = {0.001, 0.01};
    const Int loads[] = {0, 100};
    for (Int load : loads)
    {
        for (double period : periods)
        {
            if (!Scenario(period, load, 2.0))
            {
                std::fprintf(stderr, "a core timer could not be started\n");
                return 1;
            }
        }
    }
    CoreTimerDisableAll();
    CoreTimerFreeAll();
    return 0;
}
