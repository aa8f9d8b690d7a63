// Jobs on the workers of the "Default Queue" against oneTBB, both with W threads doing work (ours: W workers;
// oneTBB: max_allowed_parallelism = W, its caller taking part), for W = 4 and all cores: empty-job throughput from
// one thread and from all workers, one job spawned and waited for (oneTBB: task_group::run + wait, which runs it on
// the caller), a recursive fork-join (fib(30) with serial cutoffs 16 and 10, every node a job of one class), and
// the wake latency of a sleeping worker (median and 99th percentile of 10,000 samples, 2 ms apart). The closing
// lines give the ratios: ours / oneTBB for throughput, oneTBB's time / ours for the spawn, fib and the latencies.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "bench_support.h"
#include "coreconditionvariable.h"
#include "corejobqueue.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

constexpr Float64 ENDLESS = std::numeric_limits<Float64>::max();
constexpr int JOBS = 100000;
constexpr int FIB_N = 30;
constexpr int LATENCY_SAMPLES = 10000;

using benchsupport::AllCores;

// The default queue of the thread layer with W workers; null, with the benchmark skipped, when it could not start.
CoreJobQueue* Layer(benchmark::State& state, int workers)
{
    if (benchsupport::UseWorkers(workers))
        return GetDefaultCoreQueue();
    state.SkipWithError("the thread layer could not start");
    return nullptr;
}

// A job class; JOB::Key gives the key that keeps its nested waits apart.
template <typename JOB> struct JobClass
{
    static void* Destruct(void* block) { return block; }
    static const void* GetInfo(const void*, Int kind, Int)
    {
        return kind == JOB_INFO_NAME ? static_cast<const void*>(JOB::NAME) : nullptr;
    }
    static const void* GetKey(const void* block, const void*, const void*, const void*)
    {
        return JOB::Key(static_cast<const JOB*>(block));
    }
    static constexpr JobInterface INTERFACE{&Destruct, &JOB::Invoke, &GetInfo, &GetKey};

    // A new job held by one reference (the caller's).
    template <typename... ARGS> static JOB* Make(ARGS... args)
    {
        auto* job = new (HookAlloc(Int(sizeof(JOB)), true, nullptr)) JOB{{}, args...};
        job->head.part.jumpTable = &INTERFACE;
        SetReferenceCountWord(job, REFERENCE_ONE);
        return job;
    }
};

void Release(void* block)
{
    JobRef::Adopt(block).Reset();
}

// Enqueued on queue and waited for (a wait that runs other jobs meanwhile).
void EnqueueAndWait(JobInterfacePart* job, CoreJobQueue* queue, CoreThread* caller)
{
    CoreJobQueue::Enqueue(queue, caller, job, -1);
    (void)WaitForJob(job->state.load(std::memory_order_acquire), job, ENDLESS, 0);
}

// Enqueued and let go of: the queue's reference keeps it until it ran.
void Fire(JobInterfacePart* job, CoreJobQueue* queue, CoreThread* caller, Int64 preferred = -1)
{
    CoreJobQueue::Enqueue(queue, caller, job, preferred);
    Release(job->GetBlock());
}

// ---- empty jobs.

struct EmptyJob
{
    JobBlockHead head;
    CoreConditionVariable* done;

    static constexpr const char* NAME = "EmptyJob";
    static const void* Key(const EmptyJob*) { return nullptr; }
    static ErrorObject* Invoke(void* block, void*)
    {
        static_cast<EmptyJob*>(block)->done->Set();
        return nullptr;
    }
};
using EmptyJobs = JobClass<EmptyJob>;

void Empty_Ours_OneThread(benchmark::State& state)
{
    CoreJobQueue* queue = Layer(state, int(state.range(0)));
    if (!queue)
        return;
    CoreThread* self = GetCurrentCoreThread();
    for (auto _ : state)
    {
        CoreConditionVariable done(JOBS);
        for (int i = 0; i < JOBS; ++i)
        {
            EmptyJob* job = EmptyJobs::Make(&done);
            EnqueueJobOnCoreQueue(&job->head.part, queue, self);
            Release(job);
        }
        (void)done.Wait(self, ENDLESS);
        done.Free();
    }
    state.SetItemsProcessed(state.iterations() * JOBS);
}

void Empty_Tbb_OneThread(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
    for (auto _ : state)
    {
        tbb::task_group group;
        for (int i = 0; i < JOBS; ++i)
            group.run([] {});
        group.wait();
    }
    state.SetItemsProcessed(state.iterations() * JOBS);
}

struct SpreadJob
{
    JobBlockHead head;
    CoreConditionVariable* done;
    int count;

    static constexpr const char* NAME = "SpreadJob";
    static const void* Key(const SpreadJob*) { return nullptr; }
    static ErrorObject* Invoke(void* block, void*)
    {
        auto* job = static_cast<SpreadJob*>(block);
        CoreThread* self = GetCurrentCoreThread();
        for (int i = 0; i < job->count; ++i)
            Fire(&EmptyJobs::Make(job->done)->head.part, self->queue, self);
        return nullptr;
    }
};
using SpreadJobs = JobClass<SpreadJob>;

void Empty_Ours_AllWorkers(benchmark::State& state)
{
    int workers = int(state.range(0));
    CoreJobQueue* queue = Layer(state, workers);
    if (!queue)
        return;
    CoreThread* self = GetCurrentCoreThread();
    Int32 total = Int32((JOBS / workers) * workers);
    for (auto _ : state)
    {
        CoreConditionVariable done(total);
        for (int w = 0; w < workers; ++w)
            Fire(&SpreadJobs::Make(&done, JOBS / workers)->head.part, queue, self, w);
        (void)done.Wait(self, ENDLESS);
        done.Free();
    }
    state.SetItemsProcessed(state.iterations() * total);
}

void Empty_Tbb_AllWorkers(benchmark::State& state)
{
    int workers = int(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(workers));
    for (auto _ : state)
    {
        tbb::task_group group;
        for (int w = 0; w < workers; ++w)
            group.run(
                [&group, workers]
                {
                    for (int i = 0; i < JOBS / workers; ++i)
                        group.run([] {});
                });
        group.wait();
    }
    state.SetItemsProcessed(state.iterations() * (JOBS / workers) * workers);
}

// ---- one job spawned and waited for.

struct CountJob
{
    JobBlockHead head;
    Int64* ran;

    static constexpr const char* NAME = "CountJob";
    static const void* Key(const CountJob*) { return nullptr; }
    static ErrorObject* Invoke(void* block, void*)
    {
        ++*static_cast<CountJob*>(block)->ran;
        return nullptr;
    }
};
using CountJobs = JobClass<CountJob>;

void SpawnOne_Ours(benchmark::State& state)
{
    CoreJobQueue* queue = Layer(state, int(state.range(0)));
    if (!queue)
        return;
    CoreThread* self = GetCurrentCoreThread();
    Int64 ran = 0;
    for (auto _ : state)
    {
        CountJob* job = CountJobs::Make(&ran);
        EnqueueAndWait(&job->head.part, queue, self);
        Release(job);
    }
    if (ran != Int64(state.iterations()))
        state.SkipWithError("a job did not run");
    state.SetItemsProcessed(state.iterations());
}

void SpawnOne_Tbb(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
    tbb::task_group group;
    Int64 ran = 0;
    for (auto _ : state)
    {
        group.run([&ran] { ++ran; });
        group.wait();
    }
    if (ran != Int64(state.iterations()))
        state.SkipWithError("a task did not run");
    state.SetItemsProcessed(state.iterations());
}

// ---- recursive fork-join.

Int64 SerialFib(int n)
{
    return n < 2 ? n : SerialFib(n - 1) + SerialFib(n - 2);
}

struct FibJob
{
    JobBlockHead head;
    int n;
    int cutoff;
    Int64 result;

    static constexpr const char* NAME = "FibJob";
    // No key: a node's wait may run any other node (a key of its own would park its own kind).
    static const void* Key(const FibJob*) { return nullptr; }
    static Int64 Node(int n, int cutoff);
    static ErrorObject* Invoke(void* block, void*)
    {
        auto* job = static_cast<FibJob*>(block);
        job->result = Node(job->n, job->cutoff);
        return nullptr;
    }
};
using FibJobs = JobClass<FibJob>;

// Waits nested deeper than this on one stack compute their child here: every helping wait may run another
// node, which waits in turn, and a worker's stack (1 MiB) holds a few thousand of them only.
constexpr Int32 NESTING_LIMIT = 256;

// fib(n - 1) as a job, fib(n - 2) here, then a wait for the job that runs other jobs meanwhile.
Int64 FibJob::Node(int n, int cutoff)
{
    if (n <= cutoff)
        return SerialFib(n);
    CoreThread* self = GetCurrentCoreThread();
    if (self->nestingDepth.load(std::memory_order_relaxed) >= NESTING_LIMIT)
        return Node(n - 1, cutoff) + Node(n - 2, cutoff);
    FibJob* child = FibJobs::Make(n - 1, cutoff, Int64(0));
    CoreJobQueue::Enqueue(self->queue, self, &child->head.part, -1);
    Int64 other = Node(n - 2, cutoff);
    (void)WaitForJob(child->head.part.state.load(std::memory_order_acquire), &child->head.part, ENDLESS, 0);
    Int64 result = child->result + other;
    Release(child);
    return result;
}

void Fib_Ours(benchmark::State& state)
{
    CoreJobQueue* queue = Layer(state, int(state.range(0)));
    if (!queue)
        return;
    int cutoff = int(state.range(1));
    CoreThread* self = GetCurrentCoreThread();
    Int64 sum = 0;
    for (auto _ : state)
    {
        FibJob* root = FibJobs::Make(FIB_N, cutoff, Int64(0));
        EnqueueAndWait(&root->head.part, queue, self);
        sum += root->result;
        Release(root);
    }
    benchmark::DoNotOptimize(sum);
    if (sum != Int64(state.iterations()) * SerialFib(FIB_N))
        state.SkipWithError("wrong fib");
    state.SetItemsProcessed(state.iterations());
}

Int64 TbbFib(int n, int cutoff)
{
    if (n <= cutoff)
        return SerialFib(n);
    Int64 a = 0;
    tbb::task_group group;
    group.run([&] { a = TbbFib(n - 1, cutoff); });
    Int64 b = TbbFib(n - 2, cutoff);
    group.wait();
    return a + b;
}

void Fib_Tbb(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
    int cutoff = int(state.range(1));
    Int64 sum = 0;
    for (auto _ : state)
        sum += TbbFib(FIB_N, cutoff);
    benchmark::DoNotOptimize(sum);
    if (sum != Int64(state.iterations()) * SerialFib(FIB_N))
        state.SkipWithError("wrong fib");
    state.SetItemsProcessed(state.iterations());
}

// ---- wake latency.

Int64 Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Median and 99th percentile in microseconds, by row name.
std::map<std::string, std::pair<double, double>> g_latencies;

void Report(benchmark::State& state, std::vector<Int64>& samples, const char* side)
{
    std::sort(samples.begin(), samples.end());
    double median = double(samples[samples.size() / 2]) / 1000.0;
    double p99 = double(samples[samples.size() * 99 / 100]) / 1000.0;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    g_latencies[std::string(side) + "/" + std::to_string(state.range(0))] = {median, p99};
}

struct StampJob
{
    JobBlockHead head;
    std::atomic<Int64>* started;

    static constexpr const char* NAME = "StampJob";
    static const void* Key(const StampJob*) { return nullptr; }
    static ErrorObject* Invoke(void* block, void*)
    {
        static_cast<StampJob*>(block)->started->store(Now(), std::memory_order_release);
        return nullptr;
    }
};
using StampJobs = JobClass<StampJob>;

// The samples of one side, 2 ms apart: run(started) hands over a job that stores its start time in started,
// returns once it ran and answers the time at which it was handed over.
template <typename RUN> void SampleLatency(benchmark::State& state, const char* side, RUN run)
{
    std::vector<Int64> samples;
    samples.reserve(LATENCY_SAMPLES);
    for (auto _ : state)
    {
        for (int i = 0; i < LATENCY_SAMPLES; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::atomic<Int64> started{0};
            Int64 enqueued = run(started);
            samples.push_back(started.load(std::memory_order_acquire) - enqueued);
        }
    }
    Report(state, samples, side);
}

void Latency_Ours(benchmark::State& state)
{
    CoreJobQueue* queue = Layer(state, int(state.range(0)));
    if (!queue)
        return;
    CoreThread* self = GetCurrentCoreThread();
    SampleLatency(state, "Ours",
                  [&](std::atomic<Int64>& started)
                  {
                      StampJob* job = StampJobs::Make(&started);
                      Int64 enqueued = Now();
                      EnqueueAndWait(&job->head.part, queue, self);
                      Release(job);
                      return enqueued;
                  });
}

void Latency_Tbb(benchmark::State& state)
{
    int workers = int(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(workers));
    // The caller only enqueues and waits: the enqueued work goes to the arena's workers.
    tbb::task_arena arena(workers);
    SampleLatency(state, "Tbb",
                  [&](std::atomic<Int64>& started)
                  {
                      Int64 enqueued = Now();
                      arena.enqueue(
                          [&started]
                          {
                              started.store(Now(), std::memory_order_release);
                              started.notify_one();
                          });
                      started.wait(0, std::memory_order_acquire);
                      return enqueued;
                  });
}

void Register(int workers)
{
    std::string w = "/" + std::to_string(workers);
    benchmark::RegisterBenchmark(("Empty_Ours_OneThread" + w).c_str(), Empty_Ours_OneThread)
        ->Arg(workers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Empty_Tbb_OneThread" + w).c_str(), Empty_Tbb_OneThread)->Arg(workers)->UseRealTime();
    benchmark::RegisterBenchmark(("Empty_Ours_AllWorkers" + w).c_str(), Empty_Ours_AllWorkers)
        ->Arg(workers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Empty_Tbb_AllWorkers" + w).c_str(), Empty_Tbb_AllWorkers)
        ->Arg(workers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("SpawnOne_Ours" + w).c_str(), SpawnOne_Ours)->Arg(workers)->UseRealTime();
    benchmark::RegisterBenchmark(("SpawnOne_Tbb" + w).c_str(), SpawnOne_Tbb)->Arg(workers)->UseRealTime();
    for (int cutoff : {16, 10})
    {
        std::string c = w + "/cutoff" + std::to_string(cutoff);
        benchmark::RegisterBenchmark(("Fib_Ours" + c).c_str(), Fib_Ours)->Args({workers, cutoff})->UseRealTime();
        benchmark::RegisterBenchmark(("Fib_Tbb" + c).c_str(), Fib_Tbb)->Args({workers, cutoff})->UseRealTime();
    }
    benchmark::RegisterBenchmark(("Latency_Ours" + w).c_str(), Latency_Ours)
        ->Arg(workers)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Latency_Tbb" + w).c_str(), Latency_Tbb)->Arg(workers)->Iterations(1)->UseRealTime();
}

// The rate of a registered name (Google Benchmark appends the arguments and "/real_time").
double RateOf(const std::map<std::string, double>& rates, const std::string& name)
{
    for (const auto& [key, rate] : rates)
    {
        if (key.rfind(name + "/", 0) == 0)
            return rate;
    }
    return 0;
}

void Closing(const std::map<std::string, double>& rates)
{
    for (int workers : {4, AllCores()})
    {
        std::string w = "/" + std::to_string(workers);
        std::printf("W = %d\n", workers);
        for (const char* row :
             {"Empty_%s_OneThread", "Empty_%s_AllWorkers", "SpawnOne_%s", "Fib_%s%s/cutoff16", "Fib_%s%s/cutoff10"})
        {
            char ours[96];
            char tbb[96];
            std::string pattern(row);
            bool fib = pattern.rfind("Fib", 0) == 0;
            if (fib)
            {
                std::snprintf(ours, sizeof(ours), row, "Ours", w.c_str());
                std::snprintf(tbb, sizeof(tbb), row, "Tbb", w.c_str());
            }
            else
            {
                std::snprintf(ours, sizeof(ours), (pattern + "%s").c_str(), "Ours", w.c_str());
                std::snprintf(tbb, sizeof(tbb), (pattern + "%s").c_str(), "Tbb", w.c_str());
            }
            double a = RateOf(rates, ours);
            double b = RateOf(rates, tbb);
            if (a == 0 && b == 0)
                continue; // neither side ran (not picked by the filter)
            std::printf("  %-32s ours %12.0f/s  oneTBB %12.0f/s  ratio %.2f\n", ours, a, b, b > 0 ? a / b : 0.0);
        }
        auto ours = g_latencies.find("Ours" + w);
        auto tbb = g_latencies.find("Tbb" + w);
        if (ours != g_latencies.end() && tbb != g_latencies.end())
        {
            const auto& [om, op] = ours->second;
            const auto& [tm, tp] = tbb->second;
            std::printf("  wake latency median ours %.1f us oneTBB %.1f us ratio %.2f; p99 ours %.1f us oneTBB %.1f us "
                        "ratio %.2f\n",
                        om, tm, om > 0 ? tm / om : 0.0, op, tp, op > 0 ? tp / op : 0.0);
        }
    }
    benchsupport::StopWorkers();
}

} // namespace

int main(int argc, char** argv)
{
    Register(4);
    if (AllCores() != 4)
        Register(AllCores());
    return benchsupport::RunWithRates(argc, argv, Closing);
}
