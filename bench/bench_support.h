// What several benchmark programs share: a console reporter that keeps the best rate of each benchmark, the main
// of a program that runs on the release memory model, the thread layer at the worker count a benchmark asks for,
// and the timed loop that counts its rounds as items.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/allocator.h"
#include "zelvo/corethread.h"
#include "zelvo/jobqueue.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/objectsystem.h"
#include "zelvo/systemallocator.h"

namespace benchsupport
{

// Ends what a benchmark of the job services started: the built-in queues, then the thread layer.
inline void StopJobLayer()
{
    zelvo::FreeJobQueues();
    zelvo::StopCoreThreads();
    zelvo::FreeCoreThreads();
}

// The worker count of the thread layer that UseWorkers started; 0 while it is down.
inline int g_workers = 0;

// Ends the thread layer that UseWorkers started.
inline void StopWorkers()
{
    if (g_workers == 0)
        return;
    zelvo::StopCoreThreads();
    zelvo::FreeCoreThreads();
    g_workers = 0;
}

// The thread layer with this many workers; it starts anew when a benchmark asks for another count, so that the
// benchmarks of several counts share one run of the program (interleaved or not). False when it could not start.
inline bool UseWorkers(int workers)
{
    if (g_workers != workers)
    {
        StopWorkers();
        g_workers = zelvo::InitCoreThreads(workers, true) ? workers : 0;
    }
    return g_workers != 0;
}

// One worker per core.
inline int AllCores()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Collects the rates while the console reporter prints; with repetitions the best run of each benchmark
// counts (other work on the machine only ever slows a run down). Where only the aggregates of the repetitions
// are reported (--benchmark_report_aggregates_only), their median counts. A rate is kept under the run's name
// without an aggregate's suffix, so that the closing lines find it either way.
class RateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end())
                continue;
            const std::string name = run.run_name.str();
            if (median)
            {
                // The runs themselves, when they were reported, came first and count instead.
                if (!ranOnce.count(name))
                    rates[name] = double(rate->second);
                continue;
            }
            ranOnce.insert(name);
            double& best = rates[name];
            best = std::max(best, double(rate->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;

private:
    std::set<std::string> ranOnce;
};

// The best rate of a benchmark by its name, 0 when it did not run.
inline double RateOf(const std::map<std::string, double>& rates, const std::string& name)
{
    auto found = rates.find(name);
    return found == rates.end() ? 0.0 : found->second;
}

// Sets up the release memory model the application runs on; says so on stderr where it cannot.
inline bool InitReleaseMemory()
{
    if (zelvo::InitMemoryGlobals(false, false, true))
        return true;
    std::fprintf(stderr, "the release memory model could not be set up\n");
    return false;
}

// The main of a program whose benchmarks run on the release memory model and, where asked, the started object
// system. beforeShutdown drops what the benchmarks still hold of the object system.
inline int RunOnReleaseMemory(int argc, char** argv, bool startObjectSystem = false, void (*beforeShutdown)() = nullptr)
{
    if (!InitReleaseMemory())
        return 1;
    if (startObjectSystem && !zelvo::StartObjectSystem())
    {
        std::fprintf(stderr, "the object system could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // A mistyped flag fails the run instead of being passed over, as in Google Benchmark's own main.
    const bool unrecognized = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!unrecognized)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (beforeShutdown)
        beforeShutdown();
    if (startObjectSystem)
        zelvo::ShutdownObjectSystem();
    zelvo::FreeMemoryGlobals(nullptr);
    return unrecognized ? 1 : 0;
}

// The main of a program on the release memory model that reports its ratios at the end: closing(rates) runs after
// the benchmarks with the best rate of each, before the memory model goes.
template <typename CLOSING> int RunWithRates(int argc, char** argv, CLOSING closing)
{
    if (!InitReleaseMemory())
        return 1;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    closing(reporter.rates);
    zelvo::FreeMemoryGlobals(nullptr);
    return 0;
}

// Counts the allocations of a thread while it is installed there; everything else goes to the system allocator.
class CountingAllocator final : public zelvo::AllocatorBase
{
public:
    void Destroy() override {}
    void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location) override
    {
        count.fetch_add(1, std::memory_order_relaxed);
        return zelvo::GetSystemAllocator()->Alloc(size, clear, location);
    }
    void* Realloc(void* block, zelvo::Int size, const zelvo::SourceLocation* location) override
    {
        count.fetch_add(1, std::memory_order_relaxed);
        return zelvo::ReallocAnyBlock(zelvo::GetSystemAllocator(), block, size, location);
    }
    void Free(void* block) override { zelvo::FreeAnyBlock(block); }
    zelvo::Int GetBlockSize(const void* block) override { return zelvo::GetAnyBlockSize(block); }
    zelvo::Int ReleaseUnused(zelvo::Bool) override { return 0; }
    void GetStatistics(zelvo::AllocatorStatistics*) override {}
    zelvo::Bool MergeInto(zelvo::AllocatorBase*) override { return false; }
    zelvo::Bool EnumerateBlocks(zelvo::AllocatorBlockCallback, void*) override { return false; }

    std::atomic<zelvo::Int> count{0};
};

// Runs round() once a timed round (it keeps its own results from the optimizer) and counts each round as an item.
template <typename ROUND> void CountedRounds(benchmark::State& state, ROUND round)
{
    for (auto _ : state)
        round();
    state.SetItemsProcessed(state.iterations());
}

} // namespace benchsupport
