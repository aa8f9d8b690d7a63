// Reader-writer locks around reading a 64-byte record with 0, 1 and 10 per cent writers on 1, 4, 8 and all
// cores: the lock services' slots against tbb::spin_rw_mutex and std::shared_mutex, with the kernel's
// RWSpinlock as our own reference. Then Serialize of a counter increment against std::mutex and Spinlock.
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <tbb/spin_rw_mutex.h>

#include "zelvo/lockservices.h"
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

// Eight 8-byte words fill exactly one 64-byte aligned block, so no other variable shares the
// record's cache line.
struct alignas(64) Record
{
    UInt64 words[8] = {};
};
// One record serves all four lock types although they don't exclude each other: the library runs
// one benchmark at a time.
alignas(64) Record g_record;

// The four adapters offer the same method names, which is all ReadRecord asks of a lock. Here the
// slot has to be allocated before its first use, hence the constructor.
struct SlotLock
{
    RWLockSlot slot;
    SlotLock() { LockServicesInterface::AllocRWLockSlot(&slot); }
    void ReadLock() { LockServicesInterface::ARWReadLock(&slot); }
    void ReadUnlock() { LockServicesInterface::ARWReadUnlock(&slot); }
    void WriteLock() { LockServicesInterface::ARWWriteLock(&slot); }
    void WriteUnlock() { LockServicesInterface::ARWWriteUnlock(&slot); }
};
struct TbbLock
{
    tbb::spin_rw_mutex mutex;
    void ReadLock() { mutex.lock_shared(); }
    void ReadUnlock() { mutex.unlock_shared(); }
    void WriteLock() { mutex.lock(); }
    void WriteUnlock() { mutex.unlock(); }
};
struct SharedMutexLock
{
    std::shared_mutex mutex;
    void ReadLock() { mutex.lock_shared(); }
    void ReadUnlock() { mutex.unlock_shared(); }
    void WriteLock() { mutex.lock(); }
    void WriteUnlock() { mutex.unlock(); }
};
struct RWSpinlockLock
{
    RWSpinlock lock;
    void ReadLock() { lock.ReadLock(); }
    void ReadUnlock() { lock.ReadUnlock(); }
    void WriteLock() { lock.WriteLock(); }
    void WriteUnlock() { lock.WriteUnlock(); }
};

// A function-local static gives one lock per type, built once even when several threads arrive
// together, and then shared by every thread and every run of that type.
template <typename LOCK> LOCK& Instance()
{
    alignas(64) static LOCK lock;
    return lock;
}

// range(0): writers per hundred operations.
template <typename LOCK> void ReadRecord(benchmark::State& state)
{
    LOCK& lock = Instance<LOCK>();
    const UInt32 writers = UInt32(state.range(0));
    // Threads start 37 steps apart (0, 37, 74, ...), so their writing turns don't all coincide.
    UInt32 i = UInt32(state.thread_index()) * 37;
    for (auto _ : state)
    {
        // With writers = 10, thread 0 reads at i = 10 to 99 and writes at 100 to 109: ten writes
        // per hundred, in one burst. With 0 the unsigned comparison is never true.
        if (++i % 100 < writers)
        {
            lock.WriteLock();
            for (UInt64& word : g_record.words)
                ++word;
            lock.WriteUnlock();
        }
        else
        {
            lock.ReadLock();
            UInt64 sum = 0;
            for (UInt64 word : g_record.words)
                sum += word;
            // Without a use of the sum the compiler could drop the reads.
            benchmark::DoNotOptimize(sum);
            lock.ReadUnlock();
        }
    }
    benchmark::DoNotOptimize(g_delegateSet);
}

void ReadThreads(benchmark::internal::Benchmark* b)
{
    const int all = int(std::thread::hardware_concurrency());
    for (int writers : {0, 1, 10})
        b->Arg(writers);
    for (int threads : {1, 4, 8, all})
        b->Threads(threads);
    // Wall-clock time also counts threads that sleep while waiting; CPU time would leave that out.
    b->UseRealTime();
}

BENCHMARK_TEMPLATE(ReadRecord, SlotLock)->Apply(ReadThreads);
BENCHMARK_TEMPLATE(ReadRecord, TbbLock)->Apply(ReadThreads);
BENCHMARK_TEMPLATE(ReadRecord, SharedMutexLock)->Apply(ReadThreads);
BENCHMARK_TEMPLATE(ReadRecord, RWSpinlockLock)->Apply(ReadThreads);

// Separate alignment keeps each lock off the counter's cache line.
alignas(64) CombiningQueueLock g_combiningLock;
alignas(64) std::mutex g_mutex;
alignas(64) Spinlock g_spinlock;
alignas(64) UInt64 g_counter = 0;

void Serialize_Counter(benchmark::State& state)
{
    // The lambda captures nothing and reaches the counter as a global, so the context is null. The
    // increment isn't atomic and relies on the lock alone, as in the two peers below.
    for (auto _ : state)
        LockServicesInterface::Serialize(
            &g_combiningLock, [](void*) { ++g_counter; }, nullptr);
}
void StdMutex_Counter(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        ++g_counter;
    }
}
void Spinlock_Counter(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_spinlock.Lock();
        ++g_counter;
        g_spinlock.Unlock();
    }
}

BENCHMARK(Serialize_Counter)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(StdMutex_Counter)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(Spinlock_Counter)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

} // namespace
