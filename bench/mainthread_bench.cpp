// The main-thread message loop (DefaultRunLoopImpl, chosen by its configured name):
// - wake: a thread enqueues a job on the main thread queue (TriggerMainThreadQueue sets the loop's eventfd) while
//   the main thread sleeps in the loop, and waits until the job ran; beside it a poll() loop on a self-pipe with a
//   thread of its own and, when libuv is found, uv_async_send to a uv_run loop;
// - timers: one add and one remove with 1, 100 and 10,000 live timers, on the main thread; beside them a
//   std::priority_queue of due times with a std::unordered_map of records, and uv_timer_start/uv_timer_stop.
// Every benchmark the filter picks runs in one pass, so that one output file holds them all, on a thread of its own
// while the main thread sleeps in the loop; the rounds of the timer benchmarks run on the main thread, where the
// timers live, in a job of its queue.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <queue>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "mainthreadrunloop_impl.h"
#include "wake_peers.h"
#include "zelvo/corehooks.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"

using namespace zelvo;
using benchsupport::RateOf;
using benchsupport::RoundTrip;

namespace
{

Bool ChooseMessageLoop(const Char* key, const Char* option, Bool, Bool defaultResult, Int32, const Char*)
{
    if (std::strcmp(key, "net.zelvo.interface.runloop") == 0)
        return ::strcasecmp(option, DEFAULT_RUNLOOP_IMPLEMENTATION_NAME) == 0;
    return defaultResult;
}

// ---- Wake

void MainWake_SelfPipePoll(benchmark::State& state)
{
    RoundTrip trip;
    int pipe[2];
    if (::pipe(pipe) != 0)
    {
        state.SkipWithError("no pipe");
        return;
    }
    std::thread loop(
        [&]
        {
            pollfd descriptor{pipe[0], POLLIN, 0};
            for (;;)
            {
                if (::poll(&descriptor, 1, 100) <= 0)
                    continue;
                char byte = 0;
                if (::read(pipe[0], &byte, 1) != 1 || byte == 'q')
                    return;
                trip.Finish();
            }
        });
    for (auto _ : state)
    {
        const char byte = 'w';
        if (::write(pipe[1], &byte, 1) != 1)
            break;
        trip.WaitAndReset();
    }
    const char quit = 'q';
    if (::write(pipe[1], &quit, 1) == 1)
        loop.join();
    else
        loop.detach();
    ::close(pipe[0]);
    ::close(pipe[1]);
    state.SetItemsProcessed(state.iterations());
}

#if ZELVO_BENCH_WITH_UV
BENCHMARK(benchsupport::RunLibuvWake)->Name("MainWake_Libuv")->UseRealTime();
#endif

BENCHMARK(benchsupport::RunMainQueueWake)->Name("MainWake_Ours")->UseRealTime();
BENCHMARK(MainWake_SelfPipePoll)->UseRealTime();

// ---- Timers

void NoCallback(void*) {}

// Runs the rounds of a timer benchmark on the main thread in a job of its queue; the benchmark's thread waits until
// they ended.
template <void (*ROUNDS)(benchmark::State&)> void OnMainThread(benchmark::State& state)
{
    RoundTrip trip;
    if (!benchsupport::EnqueueOnMainThread(
            [&state, &trip]
            {
                ROUNDS(state);
                trip.Finish();
            }))
    {
        state.SkipWithError("no job");
        return;
    }
    trip.WaitAndReset();
}

void Timers_Ours(benchmark::State& state)
{
    std::vector<UInt64> live;
    for (Int64 index = 0; index < state.range(0); ++index)
        live.push_back(RunLoop::AddTimer(0.0, 1000.0 + Float64(index), 0.0, &NoCallback, nullptr).GetValue());
    for (auto _ : state)
    {
        Result<UInt64> timer = RunLoop::AddTimer(0.0, 500.0, 0.0, &NoCallback, nullptr);
        RunLoop::RemoveTimer(timer.GetValue());
    }
    for (UInt64 timer : live)
        RunLoop::RemoveTimer(timer);
    state.SetItemsProcessed(state.iterations());
}

// A heap of due times and a map of records; removal leaves the heap entry behind (dropped when it comes up or the
// heap is rebuilt), as a timer queue without an index into its heap does.
void Timers_StdPriorityQueue(benchmark::State& state)
{
    struct Record
    {
        void (*callback)(void*);
        void* data;
        long long due;
    };
    using Entry = std::pair<long long, unsigned long long>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    std::unordered_map<unsigned long long, Record> records;
    unsigned long long next = 1;
    auto add = [&](long long due)
    {
        const unsigned long long id = next++;
        records.emplace(id, Record{&NoCallback, nullptr, due});
        heap.emplace(due, id);
        if (heap.size() > 2 * records.size() + 64)
        {
            std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> rebuilt;
            for (const auto& record : records)
                rebuilt.emplace(record.second.due, record.first);
            heap.swap(rebuilt);
        }
        return id;
    };
    for (Int64 index = 0; index < state.range(0); ++index)
        add(1000000 + index);
    for (auto _ : state)
    {
        const unsigned long long id = add(500000);
        records.erase(id);
    }
    benchmark::DoNotOptimize(heap.size());
    state.SetItemsProcessed(state.iterations());
}

#if ZELVO_BENCH_WITH_UV
void Timers_Libuv(benchmark::State& state)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<uv_timer_t> live(size_t(state.range(0)));
    for (size_t index = 0; index < live.size(); ++index)
    {
        uv_timer_init(&loop, &live[index]);
        uv_timer_start(&live[index], [](uv_timer_t*) {}, 1000000 + index, 0);
    }
    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    for (auto _ : state)
    {
        uv_timer_start(&timer, [](uv_timer_t*) {}, 500000, 0);
        uv_timer_stop(&timer);
    }
    for (uv_timer_t& handle : live)
        uv_close(reinterpret_cast<uv_handle_t*>(&handle), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OnMainThread<Timers_Libuv>)->Name("Timers_Libuv")->Arg(1)->Arg(100)->Arg(10000);
#endif

BENCHMARK(OnMainThread<Timers_Ours>)->Name("Timers_Ours")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(OnMainThread<Timers_StdPriorityQueue>)->Name("Timers_StdPriorityQueue")->Arg(1)->Arg(100)->Arg(10000);

void Closing(const std::map<std::string, double>& rates)
{
    const double ours = RateOf(rates, "MainWake_Ours/real_time");
    const double pipe = RateOf(rates, "MainWake_SelfPipePoll/real_time");
    std::printf("\nMain-thread wake, round trips per second (ours / peer):\n");
    std::printf("  ours %10.0f/s  self-pipe poll %10.0f/s (%.2f)\n", ours, pipe, pipe > 0 ? ours / pipe : 0.0);
#if ZELVO_BENCH_WITH_UV
    const double uv = RateOf(rates, "MainWake_Libuv/real_time");
    std::printf("  libuv uv_async_send %10.0f/s (%.2f)\n", uv, uv > 0 ? ours / uv : 0.0);
#endif
    std::printf("Timer add + remove per second (ours / peer):\n");
    for (const char* live : {"1", "100", "10000"})
    {
        const double mine = RateOf(rates, std::string("Timers_Ours/") + live);
        const double queue = RateOf(rates, std::string("Timers_StdPriorityQueue/") + live);
        std::printf("  %5s live: ours %10.0f/s  priority_queue + unordered_map %10.0f/s (%.2f)", live, mine, queue,
                    queue > 0 ? mine / queue : 0.0);
#if ZELVO_BENCH_WITH_UV
        const double uvTimers = RateOf(rates, std::string("Timers_Libuv/") + live);
        std::printf("  libuv %10.0f/s (%.2f)", uvTimers, uvTimers > 0 ? mine / uvTimers : 0.0);
#endif
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!benchsupport::InitReleaseMemory())
        return 1;
    g_coreHooks.queryConfigurationOption.store(&ChooseMessageLoop);
    if (!StartObjectSystem() || !IsRunLoopBound() || RunLoop::_table.Invoke != &DefaultRunLoopImpl::Invoke ||
        !InitCoreThreads(2, true) || !InitJobQueues())
    {
        std::fprintf(stderr, "the object system, the message loop or the job layer could not be started\n");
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
