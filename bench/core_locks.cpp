// Lock cost under contention: Spinlock against std::mutex and pthread_spinlock_t around a short critical
// section (one shared counter increment) on 1, 4, 8 and 16 threads, and RWSpinlock against
// std::shared_mutex with 95 % reads on 8 threads.
#include <mutex>
#include <pthread.h>
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "zelvo/spinlock.h"

using namespace zelvo;

namespace
{

// As in the running program once the thread layer stands: long waits go to the kernel's CpuYield.
const bool g_delegateSet = []
{
    g_CpuYieldDelegate.store(&CpuYield);
    return true;
}();

// Each of these objects starts on a 64-byte boundary of its own, so taking one lock does not
// disturb the cache line of another lock or of the counter.
alignas(64) Spinlock g_spinlock;
alignas(64) std::mutex g_mutex;
alignas(64) pthread_spinlock_t g_pthreadSpin;
// A plain integer, valid to share because every thread of a run increments it under that run's
// lock. The three benchmarks use different locks but run one after another.
alignas(64) Int g_counter = 0;

// Set up during static initialization, before main starts any benchmark thread. The call returns 0
// on success, and the flag keeps that outcome for the benchmark to check.
const bool g_pthreadSpinReady = [] { return pthread_spin_init(&g_pthreadSpin, PTHREAD_PROCESS_PRIVATE) == 0; }();

void Spinlock_Counter(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_spinlock.Lock();
        ++g_counter;
        g_spinlock.Unlock();
    }
    benchmark::DoNotOptimize(g_delegateSet);
}

void StdMutex_Counter(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_mutex.lock();
        ++g_counter;
        g_mutex.unlock();
    }
}

void PthreadSpin_Counter(benchmark::State& state)
{
    if (!g_pthreadSpinReady)
    {
        state.SkipWithError("pthread_spin_init failed");
        return;
    }
    for (auto _ : state)
    {
        pthread_spin_lock(&g_pthreadSpin);
        ++g_counter;
        pthread_spin_unlock(&g_pthreadSpin);
    }
}

// Wall time is what counts here: a thread asleep on a mutex uses hardly any CPU time, so CPU time
// would hide the waiting.
BENCHMARK(Spinlock_Counter)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(StdMutex_Counter)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(PthreadSpin_Counter)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

alignas(64) RWSpinlock g_rwSpinlock;
alignas(64) std::shared_mutex g_sharedMutex;
alignas(64) Int g_shared = 0;

// One write in every twenty operations.
constexpr UInt32 WRITE_EVERY = 20;

void RWSpinlock_95PercentReads(benchmark::State& state)
{
    // Starting at the thread index staggers the writes: thread 0 writes on its 20th pass, thread 7
    // already on its 13th, since 7 + 13 = 20.
    UInt32 i = UInt32(state.thread_index());
    for (auto _ : state)
    {
        if (++i % WRITE_EVERY == 0)
        {
            g_rwSpinlock.WriteLock();
            ++g_shared;
            g_rwSpinlock.WriteUnlock();
        }
        else
        {
            g_rwSpinlock.ReadLock();
            benchmark::DoNotOptimize(g_shared);
            g_rwSpinlock.ReadUnlock();
        }
    }
}

void SharedMutex_95PercentReads(benchmark::State& state)
{
    UInt32 i = UInt32(state.thread_index());
    for (auto _ : state)
    {
        if (++i % WRITE_EVERY == 0)
        {
            g_sharedMutex.lock();
            ++g_shared;
            g_sharedMutex.unlock();
        }
        else
        {
            g_sharedMutex.lock_shared();
            benchmark::DoNotOptimize(g_shared);
            g_sharedMutex.unlock_shared();
        }
    }
}

BENCHMARK(RWSpinlock_95PercentReads)->Threads(8)->UseRealTime();
BENCHMARK(SharedMutex_95PercentReads)->Threads(8)->UseRealTime();

} // namespace
