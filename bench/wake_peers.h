// The peers of the main-thread wake benchmarks: the caller's side of a round trip, the round trip through the bound
// run loop, and a libuv loop woken by uv_async_send (when Debian's libuv1-dev is found: ZELVO_BENCH_WITH_UV).
#pragma once

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/closurejob.h"
#include "zelvo/jobqueue.h"
#include "zelvo/threadservices.h"

#if ZELVO_BENCH_WITH_UV
#include <uv.h>
#endif

namespace benchsupport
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

// Hands work() to the main thread in a job of the main thread queue; false when the job could not be made.
template <typename WORK> bool EnqueueOnMainThread(WORK work)
{
    using namespace zelvo;
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            [work]() -> Result<void>
                                            {
                                                work();
                                                return OK;
                                            }),
                                        ZELVO_SOURCE_LOCATION);
    if (!job)
        return false;
    ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()),
                                     JobQueueInterface::GetMainThreadQueue());
    return true;
}

// Round trips to the bound run loop on the main thread: a job enqueued on the main thread queue finishes the trip.
inline void RunMainQueueWake(benchmark::State& state)
{
    RoundTrip trip;
    for (auto _ : state)
    {
        if (!EnqueueOnMainThread([&trip] { trip.Finish(); }))
        {
            state.SkipWithError("no job");
            break;
        }
        trip.WaitAndReset();
    }
    state.SetItemsProcessed(state.iterations());
}

#if ZELVO_BENCH_WITH_UV
// Round trips to a uv_run loop on a thread of its own, woken by uv_async_send.
inline void RunLibuvWake(benchmark::State& state)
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
#endif

} // namespace benchsupport
