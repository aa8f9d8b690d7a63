// Job groups against oneTBB, with W = 4 workers and with one per core: a group of 100,000 small jobs (each sums a
// slice of 64 doubles) built in the static job buffer with GroupBatchAdd and run by EnqueueGroupAndWait on the
// worker pool, against tbb::parallel_for over a blocked_range with the default partitioner and with the simple
// partitioner at grain 1; then the enqueue and wait of an empty group and of a group of 8 jobs against a
// tbb::task_group with 0 and 8 run calls and a wait. Time per loop; the closing lines give TBB's time / ours.
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "bench_support.h"
#include "corejobgroup.h"
#include "corejobqueue.h"
#include "zelvo/corethread.h"

using namespace zelvo;

namespace
{

constexpr Int JOBS = 100000;
constexpr Int SLICE = 64;

std::vector<double> g_data;
std::vector<double> g_sums;

double SumSlice(Int index)
{
    const double* slice = g_data.data() + index * SLICE;
    double sum = 0;
    for (Int i = 0; i < SLICE; ++i)
        sum += slice[i];
    return sum;
}

// One slice per job, laid out in the group's static buffer.
struct SumJob
{
    JobBlockHead head;
    Int index;

    static void* Destruct(void* block) { return block; }
    static ErrorObject* Invoke(void* block, void*)
    {
        Int index = static_cast<SumJob*>(block)->index;
        g_sums[size_t(index)] = SumSlice(index);
        return nullptr;
    }
    static const void* GetInfo(const void*, Int, Int) { return nullptr; }
    // Key 0: a waiting worker keeps running the group's own jobs.
    static const void* GetKey(const void*, const void*, const void*, const void*) { return nullptr; }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, &GetKey};
};

// The jobs need no destruction: the group does not walk them at its end.
void RunOursGroup(Int jobs)
{
    CoreJobGroup* group = CreateGroup(jobs, sizeof(SumJob), JOBGROUP_NO_JOB_DESTRUCTION);
    if (!group)
        return;
    auto* buffer = static_cast<SumJob*>(group->StaticJobBuffer());
    for (Int i = 0; i < jobs; ++i)
    {
        SumJob* job = new (buffer + i) SumJob();
        job->head.destructionTable = nullptr;
        job->head.part.jumpTable = &SumJob::INTERFACE;
        job->head.part.state.store(nullptr, std::memory_order_relaxed);
        job->index = i;
    }
    if (jobs > 0)
        (void)GroupBatchAdd(group, &buffer[0].head.part, buffer, jobs, sizeof(SumJob));
    (void)EnqueueGroupAndWait(group, GetDefaultCoreQueue());
    RemoveGroupReference(group);
}

void Sum100k_Ours(benchmark::State& state)
{
    benchsupport::CountedRounds(state, [] { RunOursGroup(JOBS); });
}

void Sum100k_TbbDefault(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    tbb::parallel_for(tbb::blocked_range<Int>(0, JOBS),
                                                      [](const tbb::blocked_range<Int>& range)
                                                      {
                                                          for (Int i = range.begin(); i != range.end(); ++i)
                                                              g_sums[size_t(i)] = SumSlice(i);
                                                      });
                                });
}

void Sum100k_TbbSimpleGrain1(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    tbb::parallel_for(
                                        tbb::blocked_range<Int>(0, JOBS, 1),
                                        [](const tbb::blocked_range<Int>& range)
                                        {
                                            for (Int i = range.begin(); i != range.end(); ++i)
                                                g_sums[size_t(i)] = SumSlice(i);
                                        },
                                        tbb::simple_partitioner());
                                });
}

void EmptyGroup_Ours(benchmark::State& state)
{
    benchsupport::CountedRounds(state, [] { RunOursGroup(0); });
}

void EmptyGroup_TbbTaskGroup(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    tbb::task_group group;
                                    group.wait();
                                });
}

void Group8_Ours(benchmark::State& state)
{
    benchsupport::CountedRounds(state, [] { RunOursGroup(8); });
}

void Group8_TbbTaskGroup(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    tbb::task_group group;
                                    for (Int i = 0; i < 8; ++i)
                                        group.run([i] { g_sums[size_t(i)] = SumSlice(i); });
                                    group.wait();
                                });
}

// The rows of the closing lines: our benchmark "<name>_Ours" against "<name>_<peer>".
struct Pair
{
    const char* name;
    const char* peerName;
};

const Pair PAIRS[] = {
    {"Sum100k", "TbbDefault"},
    {"Sum100k", "TbbSimpleGrain1"},
    {"EmptyGroup", "TbbTaskGroup"},
    {"Group8", "TbbTaskGroup"},
};

// A benchmark "<name>/W:<workers>" that runs body with the thread layer at that worker count and oneTBB limited to
// as many threads.
template <typename BODY> void Register(const char* name, Int workers, BODY body)
{
    const std::string full = std::string(name) + "/W:" + std::to_string(workers);
    benchmark::RegisterBenchmark(full.c_str(),
                                 [workers, body](benchmark::State& state)
                                 {
                                     if (!benchsupport::UseWorkers(int(workers)))
                                         return state.SkipWithError("the job system could not be started");
                                     tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                                                 size_t(workers));
                                     body(state);
                                 })
        ->UseRealTime();
}

void RegisterAll(Int workers)
{
    Register("Sum100k_Ours", workers, &Sum100k_Ours);
    Register("Sum100k_TbbDefault", workers, &Sum100k_TbbDefault);
    Register("Sum100k_TbbSimpleGrain1", workers, &Sum100k_TbbSimpleGrain1);
    Register("EmptyGroup_Ours", workers, &EmptyGroup_Ours);
    Register("EmptyGroup_TbbTaskGroup", workers, &EmptyGroup_TbbTaskGroup);
    Register("Group8_Ours", workers, &Group8_Ours);
    Register("Group8_TbbTaskGroup", workers, &Group8_TbbTaskGroup);
}

} // namespace

// Every worker count's benchmarks run in one pass, so that the filter and the output file see them all.
int main(int argc, char** argv)
{
    if (!benchsupport::InitReleaseMemory())
        return 1;
    g_data.resize(size_t(JOBS * SLICE));
    for (size_t i = 0; i < g_data.size(); ++i)
        g_data[i] = double(i % 1000) * 0.5;
    g_sums.assign(size_t(JOBS), 0.0);
    benchmark::Initialize(&argc, argv);
    std::vector<Int> counts{4};
    if (benchsupport::AllCores() > 4)
        counts.push_back(benchsupport::AllCores());
    for (Int workers : counts)
        RegisterAll(workers);
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    benchsupport::StopWorkers();
    std::printf("\nTBB's time / ours (>= 1.0: ours is faster):\n");
    for (Int workers : counts)
    {
        std::string suffix = "/W:" + std::to_string(workers);
        for (const Pair& pair : PAIRS)
        {
            double ours =
                benchsupport::RateOf(reporter.rates, std::string(pair.name) + "_Ours" + suffix + "/real_time");
            double peer = benchsupport::RateOf(reporter.rates,
                                               std::string(pair.name) + "_" + pair.peerName + suffix + "/real_time");
            if (ours > 0 && peer > 0)
                std::printf("  %-12s vs %-16s W=%-3lld %.2f\n", pair.name, pair.peerName, (long long)workers,
                            ours / peer);
        }
    }
    g_data.clear();
    g_sums.clear();
    FreeMemoryGlobals(nullptr);
    return 0;
}
