// The job queue against two peer queues with 8-byte values: push and pop on one thread, then 1 and 1, 4 and 4 and
// 8 and 8 producer and consumer threads (rows with more threads than cores are left out). Items per second; the
// closing lines give the ratio ours / the better peer for each row.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>
#include <tbb/concurrent_queue.h>

#include "bench_support.h"
#include "xpxcqueues.h"

using namespace zelvo;

namespace
{

// The three wrappers give the queues one Push and Pop shape, so the templates below run the same
// code for each. A false from Push means the value was not taken and the caller must retry.
struct OurQueue
{
    XpxcQueue<UInt64, 16> queue;
    bool Push(UInt64 v) { return queue.Push(v); }
    bool Pop(UInt64& v) { return queue.Pop(&v); }
    static constexpr const char* NAME = "XpxcQueue";
};

struct MoodyQueue
{
    moodycamel::ConcurrentQueue<UInt64> queue;
    bool Push(UInt64 v) { return queue.enqueue(v); }
    bool Pop(UInt64& v) { return queue.try_dequeue(v); }
    static constexpr const char* NAME = "ConcurrentQueue";
};

struct TbbQueue
{
    tbb::concurrent_queue<UInt64> queue;
    // The queue is unbounded and its push returns nothing, so success is reported unconditionally.
    bool Push(UInt64 v)
    {
        queue.push(v);
        return true;
    }
    bool Pop(UInt64& v) { return queue.try_pop(v); }
    static constexpr const char* NAME = "TbbQueue";
};

// One thread: a push and a pop per item, the queue holding a few values.
template <typename QUEUE> void OneThread(benchmark::State& state)
{
    auto q = std::make_unique<QUEUE>();
    // Eight values stay in the queue throughout, since each iteration adds one and takes one. Pop
    // therefore never meets an empty queue.
    for (UInt64 i = 0; i < 8; ++i)
        q->Push(i);
    UInt64 sum = 0;
    for (auto _ : state)
    {
        UInt64 v = 0;
        // Pushing the running sum ties each iteration to earlier pops, so the compiler cannot drop
        // the work.
        q->Push(sum);
        q->Pop(v);
        sum += v;
    }
    benchmark::DoNotOptimize(sum);
    UInt64 v;
    while (q->Pop(v))
    {
    }
    state.SetItemsProcessed(state.iterations());
}

// n producers and n consumers move ITEMS values per round.
constexpr UInt64 ITEMS = 400000;

template <typename QUEUE> void ProducersConsumers(benchmark::State& state)
{
    const int n = int(state.range(0));
    // One queue serves all rounds, so each round has to leave it empty for the next.
    auto q = std::make_unique<QUEUE>();
    for (auto _ : state)
    {
        std::atomic<UInt64> popped{0};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        const UInt64 perProducer = ITEMS / UInt64(n);
        for (int p = 0; p < n; ++p)
            threads.emplace_back(
                [&]
                {
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                    {
                    }
                    // Values start at 1. A failed push is retried at once without yielding, so a
                    // full queue costs the producer spinning time.
                    for (UInt64 i = 0; i < perProducer; ++i)
                        while (!q->Push(i + 1))
                        {
                        }
                });
        for (int c = 0; c < n; ++c)
            threads.emplace_back(
                [&]
                {
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                    {
                    }
                    UInt64 v = 0;
                    UInt64 mine = 0;
                    // Consumers leave only when every value of the round has been counted. A
                    // consumer still holding uncounted pops keeps the total short, so nobody can
                    // leave before it reports them.
                    while (popped.load(std::memory_order_relaxed) < perProducer * UInt64(n))
                    {
                        if (q->Pop(v))
                        {
                            ++mine;
                            // Pops are reported in groups of 64 to keep the shared counter from
                            // dominating the measurement. After 70 pops, 64 are added at once and
                            // the other 6 when Pop next finds nothing.
                            if ((mine & 63) == 0)
                            {
                                popped.fetch_add(64, std::memory_order_relaxed);
                                mine = 0;
                            }
                        }
                        else if (mine)
                        {
                            // Without this, a remainder below 64 would never be reported and the
                            // round would not end.
                            popped.fetch_add(mine, std::memory_order_relaxed);
                            mine = 0;
                        }
                    }
                });
        // Waits for all 2 * n threads to reach their spin loop, so none gets a head start.
        // Creating and joining the threads still falls within the timed iteration.
        while (ready.load() != 2 * n)
        {
        }
        go.store(true, std::memory_order_release);
        for (auto& thread : threads)
            thread.join();
    }
    // Dividing and multiplying back gives the number really moved, as the division rounds down.
    // For 1, 4 and 8 it is the full 400,000.
    state.SetItemsProcessed(Int64(state.iterations()) * Int64(ITEMS / UInt64(n) * UInt64(n)));
}

// Must stay above the registrations: they call PairRows during static initialisation, which
// follows the order of definition within the file.
const int g_cores = int(std::thread::hardware_concurrency());

void PairRows(benchmark::internal::Benchmark* bench)
{
    // On 8 cores this adds the rows for 1 and 4, while 8 would need 16 cores.
    for (int n : {1, 4, 8})
        if (2 * n <= g_cores)
            bench->Arg(n);
    bench->UseRealTime();
}

// main builds its lookup keys from these names, so a change here must be repeated there. Arg and
// UseRealTime append to them, giving for example Pairs/XpxcQueue/4/real_time.
BENCHMARK(OneThread<OurQueue>)->Name("OneThread/XpxcQueue");
BENCHMARK(OneThread<MoodyQueue>)->Name("OneThread/ConcurrentQueue");
BENCHMARK(OneThread<TbbQueue>)->Name("OneThread/TbbQueue");
BENCHMARK(ProducersConsumers<OurQueue>)->Name("Pairs/XpxcQueue")->Apply(PairRows);
BENCHMARK(ProducersConsumers<MoodyQueue>)->Name("Pairs/ConcurrentQueue")->Apply(PairRows);
BENCHMARK(ProducersConsumers<TbbQueue>)->Name("Pairs/TbbQueue")->Apply(PairRows);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(
        argc, argv,
        [](std::map<std::string, double>& rates)
        {
            auto ratio = [&](const std::string& row, const std::string& suffix)
            {
                double ours = rates[row + "/XpxcQueue" + suffix];
                double moody = rates[row + "/ConcurrentQueue" + suffix];
                double tbb = rates[row + "/TbbQueue" + suffix];
                // Looking up an absent row yields 0, so a row that was filtered out on the command
                // line prints nothing and never becomes a divisor.
                if (ours <= 0 || moody <= 0 || tbb <= 0)
                    return;
                std::printf("%s%s: ours / ConcurrentQueue %.2f, ours / TbbQueue %.2f, ours / better peer %.2f\n",
                            row.c_str(), suffix.c_str(), ours / moody, ours / tbb, ours / std::max(moody, tbb));
            };
            ratio("OneThread", "");
            for (int n : {1, 4, 8})
            {
                if (2 * n > g_cores)
                    std::printf("Pairs/%d: left out (%d cores)\n", n, g_cores);
                else
                    ratio("Pairs", "/" + std::to_string(n) + "/real_time");
            }
        });
}
