// The cost of the thread services' table: one Enqueue + Wait (+ Reset, so that the job can go again) through
// net.zelvo.interface.threadservices against the same steps called directly on the job records, once on the
// threadless queue (the job runs on the caller: only the calls are measured) and once on the worker pool.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cfloat>

#include "corejobqueue.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/jobqueue.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/threadprofilingsession.h"
#include "zelvo/threadservices.h"

using namespace zelvo;

namespace
{

struct CountingJob
{
    JobBlockHead head;
    std::atomic<Int> runs{0};

    static void* Destruct(void* block)
    {
        static_cast<CountingJob*>(block)->~CountingJob();
        return block;
    }
    static ErrorObject* Invoke(void* block, void*)
    {
        static_cast<CountingJob*>(block)->runs.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    static const void* GetInfo(const void*, Int, Int) { return nullptr; }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};
};

// The thread layer with four workers for one benchmark, and one job that goes round and round. The memory model is
// the program's: its main set it up.
class Layer
{
public:
    Layer() : _up(InitCoreThreads(4, true))
    {
        if (!_up)
            return;
        void* memory = HookAlloc(sizeof(CountingJob), true, nullptr);
        _job = new (memory) CountingJob();
        _job->head.part.jumpTable = &CountingJob::INTERFACE;
        AddReference(_job);
        _up = EnsureJobState(Part()) != nullptr;
    }
    ~Layer()
    {
        if (_job)
            g_jobHooks.release.load()(_job);
        if (AreCoreThreadsRunning())
        {
            StopCoreThreads();
            FreeCoreThreads();
        }
        ReleaseDeadCoreThreads(true);
    }
    Bool Up() const { return _up; }
    JobInterfacePart* Part() { return &_job->head.part; }

private:
    Bool _up;
    CountingJob* _job = nullptr;
};

// profiled: the round trip while a profiling session samples the caller's default queue (its workers log their
// job events and the sampler drains them), the price of job-system profiling.
void Direct(benchmark::State& state, Bool threadless, Bool profiled = false)
{
    Layer layer;
    if (!layer.Up())
    {
        state.SkipWithError("the thread layer could not start");
        return;
    }
    JobInterfacePart* job = layer.Part();
    CoreThread* caller = GetCurrentCoreThread();
    CoreJobQueue* queue = threadless ? GetThreadlessCoreQueue() : caller->defaultQueue;
    ThreadProfilingSessionRef session;
    if (profiled)
    {
        CoreJobQueue* const queues[] = {reinterpret_cast<CoreJobQueue*>(-1)};
        Result<ThreadProfilingSessionRef> started = ThreadProfilingServicesImpl::StartProfiling(
            Block<void* const>(), Block<CoreJobQueue* const>(queues, 1), 0, {}, {});
        if (!started)
        {
            state.SkipWithError("the profiling session could not start");
            return;
        }
        session = std::move(started.GetValue());
    }
    for (auto _ : state)
    {
        CoreJobState* jobState = EnsureJobState(job);
        EnqueueJobOnCoreQueue(job, queue, caller);
        benchmark::DoNotOptimize(WaitForJob(jobState, job, DBL_MAX, 0));
        ResetCoreJobState(jobState);
    }
    if (session)
        (void)ThreadProfilingServicesImpl::StopProfiling(session.Get());
}

void ThroughTheTable(benchmark::State& state, Bool threadless)
{
    Layer layer;
    if (!layer.Up())
    {
        state.SkipWithError("the thread layer could not start");
        return;
    }
    JobInterfacePart* job = layer.Part();
    JobQueueImpl* queue = threadless ? JOBQUEUE_NONE : JOBQUEUE_CURRENT;
    for (auto _ : state)
    {
        ThreadServicesInterface::Enqueue(job, queue);
        benchmark::DoNotOptimize(ThreadServicesInterface::Wait(job, DBL_MAX, 0));
        benchmark::DoNotOptimize(ThreadServicesInterface::Reset(job));
    }
}

void ThreadlessDirect(benchmark::State& state)
{
    Direct(state, true);
}
void ThreadlessThroughTheTable(benchmark::State& state)
{
    ThroughTheTable(state, true);
}
void WorkerPoolDirect(benchmark::State& state)
{
    Direct(state, false);
}
void WorkerPoolThroughTheTable(benchmark::State& state)
{
    ThroughTheTable(state, false);
}
void WorkerPoolDirectProfiled(benchmark::State& state)
{
    Direct(state, false, true);
}

} // namespace

BENCHMARK(ThreadlessDirect);
BENCHMARK(ThreadlessThroughTheTable);
BENCHMARK(WorkerPoolDirect)->UseRealTime();
BENCHMARK(WorkerPoolThroughTheTable)->UseRealTime();
BENCHMARK(WorkerPoolDirectProfiled)->UseRealTime();
