// Small critical sections under contention: one shared counter increment and one 64-byte copy into a shared
// buffer, on 1, 8 and 16 threads, through CombiningQueueLock::EnqueueAndWait beside Spinlock and std::mutex.
// A third section (no goal) updates 16 shared cache lines, where keeping the data on one executing thread
// starts to pay.
#include <cstring>
#include <mutex>

#include <benchmark/benchmark.h>

#include "zelvo/combiningqueuelock.h"
#include "zelvo/spinlock.h"

using namespace zelvo;

namespace
{

// As in the running program once the thread layer stands: long waits go to the kernel's CpuYield.
const bool g_delegateSet = []
{
    // This initializer runs during static initialization, before main starts the benchmark
    // threads, so no thread can wait on a lock before the delegate is stored.
    g_CpuYieldDelegate.store(&CpuYield);
    return true;
}();

// Each of these shared objects starts on its own 64-byte boundary, so waiting on a lock does not
// also pull the counter or the buffer from the thread that is working on them.
alignas(64) CombiningQueueLock g_combining;
alignas(64) Spinlock g_spinlock;
alignas(64) std::mutex g_mutex;
alignas(64) Int g_counter = 0;
alignas(64) UChar g_shared[64];

// The alignment also rounds the struct's size up to a multiple of 64, so neighbouring elements of
// g_lines never share a 64-byte line.
struct alignas(64) Line
{
    Int words[8];
};
Line g_lines[16];

// Has the callback signature that a request's invoke needs; the argument is unused, which is why
// the plain lock cases pass nullptr. One word per line is enough to make the executing thread own
// all 16 lines.
void UpdateLines(void*)
{
    for (Line& line : g_lines)
        ++line.words[0];
}

void IncrementCounter(void*)
{
    // A plain increment, not an atomic one: the lock around it is all that keeps counts from being
    // lost.
    ++g_counter;
}

void CopyIntoShared(void* source)
{
    std::memcpy(g_shared, source, sizeof(g_shared));
}

// Each thread copies its own 64 bytes.
struct alignas(64) Source
{
    UChar bytes[64];
    // Thread 9 fills its bytes with the value 9, so up to 256 threads write different contents.
    explicit Source(Int thread) { std::memset(bytes, int(thread & 0xFF), sizeof(bytes)); }
};

void Combining_Increment(benchmark::State& state)
{
    CombiningQueueRequest request;
    request.invoke = &IncrementCounter;
    for (auto _ : state)
    {
        if (!CombiningQueueLock::EnqueueAndWait(&g_combining, &request))
            state.SkipWithError("refused");
    }
    // The flag is read nowhere else; this counts as its use.
    benchmark::DoNotOptimize(g_delegateSet);
}

void Spinlock_Increment(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_spinlock.Lock();
        ++g_counter;
        g_spinlock.Unlock();
    }
}

void StdMutex_Increment(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_mutex.lock();
        ++g_counter;
        g_mutex.unlock();
    }
}

void Combining_Copy64(benchmark::State& state)
{
    // Source and request live on this thread's stack and the request holds a pointer to the
    // source, so both must outlast every call that may still run the callback.
    Source source(state.thread_index());
    CombiningQueueRequest request;
    request.invoke = &CopyIntoShared;
    request.context = source.bytes;
    for (auto _ : state)
    {
        if (!CombiningQueueLock::EnqueueAndWait(&g_combining, &request))
            state.SkipWithError("refused");
    }
}

void Spinlock_Copy64(benchmark::State& state)
{
    Source source(state.thread_index());
    for (auto _ : state)
    {
        g_spinlock.Lock();
        CopyIntoShared(source.bytes);
        g_spinlock.Unlock();
    }
}

void StdMutex_Copy64(benchmark::State& state)
{
    Source source(state.thread_index());
    for (auto _ : state)
    {
        g_mutex.lock();
        CopyIntoShared(source.bytes);
        g_mutex.unlock();
    }
}

void Combining_Update16Lines(benchmark::State& state)
{
    CombiningQueueRequest request;
    request.invoke = &UpdateLines;
    for (auto _ : state)
    {
        if (!CombiningQueueLock::EnqueueAndWait(&g_combining, &request))
            state.SkipWithError("refused");
    }
}

void Spinlock_Update16Lines(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_spinlock.Lock();
        UpdateLines(nullptr);
        g_spinlock.Unlock();
    }
}

void StdMutex_Update16Lines(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_mutex.lock();
        UpdateLines(nullptr);
        g_mutex.unlock();
    }
}

// Real time is the basis for the rates because a thread that sleeps while it waits uses no CPU
// time, and CPU time would hide that wait.
BENCHMARK(Combining_Increment)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(Spinlock_Increment)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(StdMutex_Increment)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(Combining_Copy64)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(Spinlock_Copy64)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(StdMutex_Copy64)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

BENCHMARK(Combining_Update16Lines)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(Spinlock_Update16Lines)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(StdMutex_Update16Lines)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

} // namespace
