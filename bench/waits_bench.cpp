// Two threads ping-pong through the job system's condition variable (step 1) against std::condition_variable with
// std::mutex and against std::binary_semaphore: round trips per second. Then a Set that reaches no target against a
// relaxed fetch_add. The closing lines give the ratios ours / peer.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "coreconditionvariable.h"

using namespace zelvo;

namespace
{

// The timeout for Wait. The ping-pong loops discard Wait's result, so they depend on this being
// too long to run out.
constexpr Float64 ENDLESS = std::numeric_limits<Float64>::max();

// One iteration is a full round trip: Set on ping wakes the partner, whose Set on pong wakes this
// thread. Neither side resets a variable between rounds, so each must be ready for reuse once its
// Wait returns.
void PingPong_CoreConditionVariable(benchmark::State& state)
{
    auto ping = std::make_unique<CoreConditionVariable>(1, 1);
    auto pong = std::make_unique<CoreConditionVariable>(1, 1);
    std::atomic<bool> stop{false};
    std::thread partner(
        [&]
        {
            for (;;)
            {
                (void)ping->Wait(nullptr, ENDLESS);
                if (stop.load(std::memory_order_acquire))
                    return;
                pong->Set();
            }
        });
    for (auto _ : state)
    {
        ping->Set();
        (void)pong->Wait(nullptr, ENDLESS);
    }
    // The flag is stored before the last Set, so the partner sees it when that Set wakes it.
    // Without the extra Set it would stay blocked in Wait and the join would hang.
    stop.store(true, std::memory_order_release);
    ping->Set();
    partner.join();
    // Only after the join, when the partner can no longer touch either variable.
    ping->Free();
    pong->Free();
    state.SetItemsProcessed(state.iterations());
}

void PingPong_StdConditionVariable(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0; // 0: main's turn, 1: partner's, 2: stop
    std::thread partner(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;)
            {
                // The predicate covers both spurious wakeups and a notification sent before this
                // thread waits. The wait releases the mutex, which is how the other side gets to
                // change turn.
                changed.wait(lock, [&] { return turn != 0; });
                if (turn == 2)
                    return;
                turn = 0;
                changed.notify_all();
            }
        });
    for (auto _ : state)
    {
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the mutex so that it can't fall between the partner's check of turn and
        // its going to sleep, which would lose the notification.
        turn = 2;
    }
    changed.notify_all();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}

void PingPong_BinarySemaphore(benchmark::State& state)
{
    // Both start at zero, so each side blocks until the other releases. The strict alternation
    // keeps the counts at one or below, which a binary semaphore requires.
    std::binary_semaphore ping(0), pong(0);
    std::atomic<bool> stop{false};
    std::thread partner(
        [&]
        {
            for (;;)
            {
                ping.acquire();
                if (stop.load(std::memory_order_acquire))
                    return;
                pong.release();
            }
        });
    for (auto _ : state)
    {
        ping.release();
        pong.acquire();
    }
    stop.store(true, std::memory_order_release);
    ping.release();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}

void SetBelowTarget_CoreConditionVariable(benchmark::State& state)
{
    // With the largest Int32 as the target, the Sets of the loop stay below it and no thread
    // waits, leaving just the cost of counting.
    auto variable = std::make_unique<CoreConditionVariable>(std::numeric_limits<Int32>::max());
    for (auto _ : state)
        variable->Set();
    variable->Free();
    state.SetItemsProcessed(state.iterations());
}

void SetBelowTarget_RelaxedFetchAdd(benchmark::State& state)
{
    std::atomic<Int32> counter{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_relaxed));
    state.SetItemsProcessed(state.iterations());
}

// UseRealTime appends /real_time to the reported name. The two Set benchmarks go without it, which
// is why main's keys for them have no suffix.
BENCHMARK(PingPong_CoreConditionVariable)->UseRealTime();
BENCHMARK(PingPong_StdConditionVariable)->UseRealTime();
BENCHMARK(PingPong_BinarySemaphore)->UseRealTime();
BENCHMARK(SetBelowTarget_CoreConditionVariable);
BENCHMARK(SetBelowTarget_RelaxedFetchAdd);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(
        argc, argv,
        [](std::map<std::string, double>& rates)
        {
            double ours = rates["PingPong_CoreConditionVariable/real_time"];
            double cv = rates["PingPong_StdConditionVariable/real_time"];
            double semaphore = rates["PingPong_BinarySemaphore/real_time"];
            // Looking up an absent name yields 0, so a filtered run prints no ratio instead of
            // dividing by zero. These are ratios of rates, so higher is better for ours: 200
            // against peers at 100 and 250 prints 2.00, 0.80 and 0.80.
            if (ours > 0 && cv > 0 && semaphore > 0)
                std::printf(
                    "Ping-pong: ours / condition_variable %.2f, ours / binary_semaphore %.2f, ours / best %.2f\n",
                    ours / cv, ours / semaphore, ours / std::max(cv, semaphore));
            double set = rates["SetBelowTarget_CoreConditionVariable"];
            double add = rates["SetBelowTarget_RelaxedFetchAdd"];
            if (set > 0 && add > 0)
                std::printf("Set below the target: ours / relaxed fetch_add %.2f\n", set / add);
        });
}
