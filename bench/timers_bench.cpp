// Timer objects against a peer: a timer of 1 ms and one of 10 ms run for 2 s on the "Default Queue", alone and
// beside 100 timers of 10 ms, and the lateness from each ideal tick to the start of the job (mean, 99th percentile,
// maximum, in microseconds) with the ticks that never ran. The peer is a boost::asio::steady_timer re-armed from its
// handler on one io_context thread, each tick posting the work into a boost::asio::thread_pool of as many threads as
// the queue has workers; its lateness runs to the posted task's start. Each case is one benchmark iteration; the
// figures are its counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_support.h"
#include "zelvo/closurejob.h"
#include "zelvo/corethread.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/timer.h"

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int WORKERS = 4;
constexpr double RUN_SECONDS = 2.0;
constexpr int BACKGROUND_TIMERS = 100;
constexpr double BACKGROUND_INTERVAL = 0.010;

// The runs of one measured timer against its ideal ticks first + k × interval. A run that knows its tick (the
// peer's handler does) records it; a run of ours belongs to the latest tick at or before its start, and the ticks
// between two runs never ran (the timer skips ticks whose job is still enqueued or running).
struct Lateness
{
    Clock::time_point first;
    std::chrono::nanoseconds interval;
    std::mutex lock;
    std::vector<double> late; // microseconds
    Int64 lastTick = -1;
    Int64 missed = 0;

    void Record(Clock::time_point ideal)
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(lock);
        late.push_back(std::chrono::duration<double, std::micro>(now - ideal).count());
        lastTick = std::max(lastTick, Int64((ideal - first) / interval));
    }

    void Record()
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(lock);
        const Int64 tick = std::max(lastTick + 1, Int64((now - first) / interval));
        missed += tick - lastTick - 1;
        lastTick = tick;
        late.push_back(std::chrono::duration<double, std::micro>(now - (first + tick * interval)).count());
    }

    // Mean, 99th percentile and maximum lateness in microseconds, the runs and the ticks without a run (those
    // skipped, and those due before the end that never ran).
    void Report(benchmark::State& state, Clock::time_point end)
    {
        std::lock_guard<std::mutex> hold(lock);
        const Int64 due = end > first ? Int64((end - first) / interval) : -1;
        const Int64 runs = Int64(late.size());
        const Int64 unrun = std::max<Int64>(0, due + 1 - runs - missed);
        std::sort(late.begin(), late.end());
        double sum = 0;
        for (double v : late)
            sum += v;
        state.counters["mean_us"] = late.empty() ? 0.0 : sum / double(late.size());
        state.counters["p99_us"] = late.empty() ? 0.0 : late[std::min(late.size() - 1, late.size() * 99 / 100)];
        state.counters["max_us"] = late.empty() ? 0.0 : late.back();
        state.counters["runs"] = double(runs);
        state.counters["missed"] = double(missed + unrun);
    }
};

std::chrono::nanoseconds Nanoseconds(double seconds)
{
    return std::chrono::nanoseconds(Int64(std::llround(seconds * 1e9)));
}

bool Ready()
{
    static const bool ready = StartObjectSystem() && InitCoreThreads(WORKERS, true) && InitJobQueues();
    return ready;
}

// ---- ours: the measured timer and the background timers, each a closure job on the "Default Queue".

struct OurTimer
{
    TimerRef timer;
    JobRef job;
};

Result<OurTimer> StartOurs(double interval, ClosureJob::Closure&& work)
{
    Result<TimerRef> timer = TimerRef::Create();
    if (!timer)
        return timer.GetError();
    Result<JobRef> job = MakeClosureJob(std::move(work), ZELVO_SOURCE_LOCATION);
    if (!job)
        return job.GetError();
    JobInterfacePart* part = static_cast<ClosureJob*>(job.GetValue().Get())->Part();
    if (Result<void> started = Timer::Start(timer.GetValue().Get(), TimeValue{interval}, TimeValue{interval},
                                            TimeValue{0.0}, part, GetDefaultJobQueue());
        !started)
        return started.GetError();
    return OurTimer{timer.GetValue(), job.GetValue()};
}

void Timer_Ours(benchmark::State& state)
{
    if (!Ready())
        return state.SkipWithError("the job system could not be set up");
    const double interval = double(state.range(0)) / 1000.0;
    std::vector<OurTimer> background;
    for (int i = 0; i < int(state.range(1)); ++i)
    {
        Result<OurTimer> made = StartOurs(BACKGROUND_INTERVAL, [] { return Result<void>(OK); });
        if (!made)
            return state.SkipWithError("a background timer could not start");
        background.push_back(made.GetValue());
    }
    for (auto _ : state)
    {
        Lateness lateness;
        lateness.interval = Nanoseconds(interval);
        lateness.first = Clock::now() + lateness.interval;
        Result<OurTimer> measured = StartOurs(interval,
                                              [&lateness]
                                              {
                                                  lateness.Record();
                                                  return Result<void>(OK);
                                              });
        if (!measured)
            return state.SkipWithError("the timer could not start");
        std::this_thread::sleep_for(Nanoseconds(RUN_SECONDS));
        const Clock::time_point end = Clock::now();
        Timer::CancelAndWait(measured.GetValue().timer.Get());
        lateness.Report(state, end);
    }
    for (OurTimer& timer : background)
        Timer::CancelAndWait(timer.timer.Get());
}

// ---- the peer: steady timers on one io_context thread posting into a thread pool.

struct PeerTimer
{
    boost::asio::steady_timer timer;
    Clock::time_point next;
    std::chrono::nanoseconds interval;
    Lateness* lateness = nullptr;
    boost::asio::thread_pool* pool = nullptr;
    std::atomic<bool>* stop = nullptr;

    PeerTimer(boost::asio::io_context& io) : timer(io) {}

    void Arm()
    {
        timer.expires_at(next);
        timer.async_wait(
            [this](const boost::system::error_code& error)
            {
                if (error || stop->load(std::memory_order_acquire))
                    return;
                Lateness* measured = lateness;
                const Clock::time_point ideal = next;
                boost::asio::post(*pool,
                                  [measured, ideal]
                                  {
                                      if (measured)
                                          measured->Record(ideal);
                                  });
                next += interval;
                Arm();
            });
    }
};

void Timer_Asio(benchmark::State& state)
{
    const double interval = double(state.range(0)) / 1000.0;
    for (auto _ : state)
    {
        boost::asio::io_context io;
        boost::asio::thread_pool pool(WORKERS);
        std::atomic<bool> stop{false};
        Lateness lateness;
        lateness.interval = Nanoseconds(interval);
        std::vector<std::unique_ptr<PeerTimer>> timers;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i <= int(state.range(1)); ++i)
        {
            auto timer = std::make_unique<PeerTimer>(io);
            const bool measured = i == int(state.range(1));
            timer->interval = measured ? lateness.interval : Nanoseconds(BACKGROUND_INTERVAL);
            timer->next = start + timer->interval;
            timer->lateness = measured ? &lateness : nullptr;
            timer->pool = &pool;
            timer->stop = &stop;
            timers.push_back(std::move(timer));
        }
        lateness.first = start + lateness.interval;
        for (auto& timer : timers)
            timer->Arm();
        std::thread runner([&io] { io.run(); });
        std::this_thread::sleep_for(Nanoseconds(RUN_SECONDS));
        const Clock::time_point end = Clock::now();
        stop.store(true, std::memory_order_release);
        boost::asio::post(io, [&timers] {
            for (auto& timer : timers)
                timer->timer.cancel();
        });
        runner.join();
        pool.join();
        lateness.Report(state, end);
    }
}

// Arguments: the interval in milliseconds, the number of background timers.
void Cases(benchmark::internal::Benchmark* bench)
{
    bench->Args({1, 0})->Args({10, 0})->Args({1, BACKGROUND_TIMERS})->Args({10, BACKGROUND_TIMERS});
    bench->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Timer_Ours)->Apply(Cases);
BENCHMARK(Timer_Asio)->Apply(Cases);

void Closing(const std::map<std::string, double>&)
{
    if (AreCoreThreadsRunning())
        benchsupport::StopJobLayer();
    ShutdownObjectSystem();
}

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(argc, argv, Closing);
}
