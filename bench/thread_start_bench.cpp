// Starting work on a thread of its own: a standalone record that finds an idle pooled thread, against a fresh
// pthread_create + join of an empty thread and a std::thread. Each iteration starts one and waits until its job
// ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <pthread.h>
#include <thread>

#include "corejobqueue.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"

using namespace zelvo;

namespace
{

struct CountingJob
{
    JobBlockHead head;
    std::atomic<int>* counter;

    static void* Destruct(void* block) { return block; }
    static ErrorObject* Invoke(void* block, void*)
    {
        static_cast<CountingJob*>(block)->counter->fetch_add(1, std::memory_order_release);
        return nullptr;
    }
    static const void* GetInfo(const void*, Int, Int) { return nullptr; }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};
};

void StandaloneWithPooledThread(benchmark::State& state)
{
    // The memory model is the program's (its main set it up); the thread layer is this benchmark's own.
    if (!InitCoreThreads(1, true))
    {
        state.SkipWithError("the thread layer could not start");
        return;
    }
    std::atomic<int> ran{0};
    int expected = 0;
    for (auto _ : state)
    {
        CoreThread* record =
            ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
        auto* job = static_cast<CountingJob*>(HookAlloc(sizeof(CountingJob), true, nullptr));
        job->head.part.jumpTable = &CountingJob::INTERFACE;
        job->counter = &ran;
        AddReference(job);
        (void)StartJobOnOwnThread(record, GetCurrentCoreThread(), &job->head.part, 0);
        ReleaseCoreThreadRef(&record);
        g_jobHooks.release.load()(job);
        ++expected;
        while (ran.load(std::memory_order_acquire) != expected)
            PosixCpuPause();
        // The thread is back in its pool before the next start (as it would be for a start a moment later).
        while (IdlePool::Count() == 0)
            PosixCpuPause();
    }
    StopCoreThreads();
    FreeCoreThreads();
}
BENCHMARK(StandaloneWithPooledThread)->UseRealTime();

void* EmptyThread(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1, std::memory_order_release);
    return nullptr;
}

void PthreadCreateAndJoin(benchmark::State& state)
{
    std::atomic<int> ran{0};
    for (auto _ : state)
    {
        pthread_t thread;
        pthread_create(&thread, nullptr, &EmptyThread, &ran);
        pthread_join(thread, nullptr);
    }
    benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(PthreadCreateAndJoin)->UseRealTime();

void StdThread(benchmark::State& state)
{
    std::atomic<int> ran{0};
    for (auto _ : state)
    {
        std::thread thread([&] { ran.fetch_add(1, std::memory_order_release); });
        thread.join();
    }
    benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(StdThread)->UseRealTime();

} // namespace
