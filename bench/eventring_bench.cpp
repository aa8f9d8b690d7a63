// The thread profiler's event ring beside boost::lockfree::spsc_queue of the same 48-byte event and capacity
// 1024: one push and one pop per round, on one thread and on 8 threads each with a ring of its own.
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include "threadprofileeventring.h"

namespace
{

using zelvo::ThreadProfileEvent;
using zelvo::ThreadProfileEventRing;
using zelvo::UInt64;

ThreadProfileEvent EventOf(UInt64 n)
{
    return ThreadProfileEvent{n, 0x503, 1, 2, n, n + 1, n + 2, 0};
}

void BM_EventRing_PushPop(benchmark::State& state)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    ThreadProfileEvent event;
    UInt64 position = 0;
    UInt64 n = 0;
    for (auto _ : state)
    {
        ring->Push(EventOf(n++));
        benchmark::DoNotOptimize(ring->Pop(event, position));
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRing_PushPop)->Threads(1)->Threads(8)->UseRealTime();

using SpscQueue = boost::lockfree::spsc_queue<ThreadProfileEvent, boost::lockfree::capacity<1024>>;

void BM_BoostSpsc_PushPop(benchmark::State& state)
{
    auto queue = std::make_unique<SpscQueue>();
    ThreadProfileEvent event;
    UInt64 n = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(queue->push(EventOf(n++)));
        benchmark::DoNotOptimize(queue->pop(event));
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostSpsc_PushPop)->Threads(1)->Threads(8)->UseRealTime();

// A full ring: every push drops the oldest event (the profiler's steady state without a drainer) beside the
// peer's refused push.
void BM_EventRing_PushFull(benchmark::State& state)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    UInt64 n = 0;
    for (zelvo::Int i = 0; i < ThreadProfileEventRing::SLOT_COUNT; ++i)
        ring->Push(EventOf(n++));
    for (auto _ : state)
        benchmark::DoNotOptimize(ring->Push(EventOf(n++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRing_PushFull)->Threads(1)->UseRealTime();

} // namespace
