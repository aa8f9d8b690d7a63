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
#include "zelvo/closurejob.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"
#include "zelvo/threadservices.h"

#if ZELVO_BENCH_WITH_UV
#include <uv.h>
#endif

using namespace zelvo;

namespace
{

// The caller's side of every round trip: the flag the woken side sets.
struct RoundTrip
{
    std::atomic<int> done{0};
    void Finish()
    {
        done.store(1, std::memory_order_release);
        done.notify_one();
    }
    void WaitAndReset()
    {
        done.wait(0, std::memory_order_acquire);
        done.store(0, std::memory_order_relaxed);
    }
};

void MainWake_Ours(benchmark::State& state)
{
    RoundTrip trip;
    JobQueueImpl* main = JobQueueInterface::GetMainThreadQueue();
    for (auto _ : state)
    {
        Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                                [&trip]() -> Result<void>
                                                {
                                                    trip.Finish();
                                                    return OK;
                                                }),
                                            ZELVO_SOURCE_LOCATION);
        if (!job)
        {
            state.SkipWithError("no job");
            break;
        }
        ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()), main);
        trip.WaitAndReset();
    }
    state.SetItemsProcessed(state.iterations());
}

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
void MainWake_Libuv(benchmark::State& state)
{
    RoundTrip trip;
    uv_loop_t loop;
    uv_loop_init(&loop);
    struct Handles
    {
        uv_async_t work;
        uv_async_t stop;
        RoundTrip* trip;
    } handles{};
    handles.trip = &trip;
    handles.work.data = &handles;
    handles.stop.data = &handles;
    uv_async_init(&loop, &handles.work, [](uv_async_t* h) { static_cast<Handles*>(h->data)->trip->Finish(); });
    uv_async_init(&loop, &handles.stop,
                  [](uv_async_t* h)
                  {
                      auto* all = static_cast<Handles*>(h->data);
                      uv_close(reinterpret_cast<uv_handle_t*>(&all->work), nullptr);
                      uv_close(reinterpret_cast<uv_handle_t*>(&all->stop), nullptr);
                  });
    std::thread runner([&loop] { uv_run(&loop, UV_RUN_DEFAULT); });
    for (auto _ : state)
    {
        uv_async_send(&handles.work);
        trip.WaitAndReset();
    }
    uv_async_send(&handles.stop);
    runner.join();
    uv_loop_close(&loop);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MainWake_Libuv)->UseRealTime();
#endif

BENCHMARK(MainWake_Ours)->UseRealTime();
BENCHMARK(MainWake_StdConditionVariable)->UseRealTime();

double RateOf(const std::map<std::string, double>& rates, const std::string& name)
{
    auto found = rates.find(name);
    return found == rates.end() ? 0.0 : found->second;
}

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
