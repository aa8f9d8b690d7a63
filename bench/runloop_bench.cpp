// Main-thread wake: a thread enqueues a job on the main thread queue while the main thread sleeps in the
// command-line loop (EnterLoop(true)), and waits until the job ran. Beside it the floor, a std::mutex +
// std::condition_variable ping-pong with a thread of its own, and, when libuv is found, uv_async_send to a uv_run
// loop. Every peer's caller waits the same way (an atomic wait), so the ratios compare the wake paths.
//
// The benchmarks run on a thread of their own: the program's main thread is the loop's.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "wake_peers.h"
#include "zelvo/closurejob.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"
#include "zelvo/threadservices.h"

using namespace zelvo;

namespace
{

using benchsupport::RoundTrip;

void MainWake_StdConditionVariable(benchmark::State& state)
{
    RoundTrip trip;
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stop = false;
    std::thread loop(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;)
            {
                wake.wait(lock, [&] { return pending || stop; });
                if (stop)
                    return;
                pending = false;
                trip.Finish();
            }
        });
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        wake.notify_one();
        trip.WaitAndReset();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    loop.join();
    state.SetItemsProcessed(state.iterations());
}

#if ZELVO_BENCH_WITH_UV
BENCHMARK(benchsupport::RunLibuvWake)->Name("MainWake_Libuv")->UseRealTime();
#endif

BENCHMARK(benchsupport::RunMainQueueWake)->Name("MainWake_Ours")->UseRealTime();
BENCHMARK(MainWake_StdConditionVariable)->UseRealTime();

using benchsupport::RateOf;

void Closing(const std::map<std::string, double>& rates)
{
    const double ours = RateOf(rates, "MainWake_Ours/real_time");
    const double floor = RateOf(rates, "MainWake_StdConditionVariable/real_time");
    std::printf("\nMain-thread wake, round trips per second (ours / peer):\n");
    std::printf("  ours %10.0f/s  std::mutex + condition_variable %10.0f/s (%.2f)\n", ours, floor,
                floor > 0 ? ours / floor : 0.0);
#if ZELVO_BENCH_WITH_UV
    const double uv = RateOf(rates, "MainWake_Libuv/real_time");
    std::printf("  libuv uv_async_send %10.0f/s (%.2f)\n", uv, uv > 0 ? ours / uv : 0.0);
#else
    std::printf("  libuv: not built (libuv1-dev not found)\n");
#endif
}

} // namespace

int main(int argc, char** argv)
{
    if (!benchsupport::InitReleaseMemory())
        return 1;
    if (!StartObjectSystem() || !IsRunLoopBound() || !InitCoreThreads(2, true) || !InitJobQueues())
    {
        std::fprintf(stderr, "the object system, the run loop or the job layer could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchsupport::RateReporter reporter;
    std::thread benchmarks(
        [&reporter]
        {
            benchmark::RunSpecifiedBenchmarks(&reporter);
            RunLoop::ExitLoop();
        });
    const Result<void> looped = RunLoop::EnterLoop(true);
    benchmarks.join();
    benchmark::Shutdown();
    Closing(reporter.rates);
    benchsupport::StopJobLayer();
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return looped ? 0 : 1;
}
