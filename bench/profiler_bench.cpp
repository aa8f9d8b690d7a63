// The thread profiler beside its peers: profiling scopes against a 48-byte event pushed into
// boost::lockfree::spsc_queue (one queue per thread), a sampler drain against moodycamel::ConcurrentQueue's
// try_dequeue_bulk into a std::vector, the expansion of compact end events against building the begin and end list
// and ordering it with std::stable_sort and boost's spinsort; without a peer, a tracked uncontended Spinlock pair
// against an untracked one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <boost/sort/spinsort/spinsort.hpp>
#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>
#include <x86intrin.h>

#include "coretimer.h"
#include "zelvo/corethread.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadprofiling.h"
#include "zelvo/threadprofilingsession.h"

namespace
{

using namespace zelvo;

// With one push per iteration, the peer queues hold at most 512 events before they are emptied.
// That is half of the 1024 they are sized for, so their pushes do not run into a full queue.
constexpr Int DRAIN_EVERY = 512;

// Empties the ring of the calling thread, so each benchmark thread consumes just what it recorded
// itself and no second thread touches the ring.
void DrainOwnRing()
{
    ThreadProfileEventRing& ring = GetCurrentCoreThread()->context.ring;
    ThreadProfileEvent event;
    UInt64 position = 0;
    // Runs until Pop reports nothing left. DoNotOptimize forces each popped event to be
    // materialised, as in the peers' drain loops.
    while (ring.Pop(event, position))
        benchmark::DoNotOptimize(event);
}

void BM_Scope_String(benchmark::State& state)
{
    // Made before the clock starts, so the cost of building the String is not part of a scope.
    String name = StringFromCString("A section");
    ThreadProfilingScopeRecord record;
    Int n = 0;
    for (auto _ : state)
    {
        // The record carries the scope's state from enter to exit. One record is enough for the
        // loop because each scope is closed before the next one opens.
        ThreadProfilingWithScopesImpl::ScopeEnter(name, 1, 0x902, record);
        ThreadProfilingWithScopesImpl::ScopeExit(record);
        // The drain runs on the clock, so every scope pays 1/512 of one. The peer loops drain at
        // the same interval, which keeps the rates comparable.
        if (++n % DRAIN_EVERY == 0)
            DrainOwnRing();
    }
    // Removes what the last partial interval left. After 1000 iterations the loop has drained
    // once, at 512, and the events of the other 488 scopes go here, off the clock, so that the
    // next benchmark on this thread does not inherit them.
    DrainOwnRing();
    state.SetItemsProcessed(state.iterations());
}
// With 8 threads each one runs the whole function with its own locals and its own ring.
// UseRealTime bases the rate on wall time instead of CPU time.
BENCHMARK(BM_Scope_String)->Threads(1)->Threads(8)->UseRealTime();

void BM_Scope_Utf8(benchmark::State& state)
{
    ThreadProfilingScopeRecord record;
    Int n = 0;
    for (auto _ : state)
    {
        // Takes the literal itself, so unlike the String variant there is no name object to
        // prepare before the loop.
        ThreadProfilingWithScopesImpl::ScopeEnterUtf8("A section", 1, 0x902, record);
        ThreadProfilingWithScopesImpl::ScopeExit(record);
        if (++n % DRAIN_EVERY == 0)
            DrainOwnRing();
    }
    DrainOwnRing();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scope_Utf8)->Threads(1)->Threads(8)->UseRealTime();

using SpscQueue = boost::lockfree::spsc_queue<ThreadProfileEvent, boost::lockfree::capacity<1024>>;

void BM_BoostSpsc_ScopeEvent(benchmark::State& state)
{
    // Every benchmark thread makes its own queue, so push and pop stay on one thread. A queue with
    // a compile-time capacity keeps its 1024 events inside the object, about 48 KiB, hence the
    // heap instead of the stack.
    auto queue = std::make_unique<SpscQueue>();
    static const Char* name = "A section";
    Int n = 0;
    ThreadProfileEvent out;
    for (auto _ : state)
    {
        // Two reads of the time stamp counter per event stand for a scope's enter and exit. The
        // later one goes first in the event, the earlier one near its end.
        UInt64 enter = __rdtsc();
        // The name travels as a pointer widened to an integer. The text is not copied, so it must
        // outlive the event, which a string literal does.
        ThreadProfileEvent event{__rdtsc(), 0x902, 1, 0, UInt64(UIntPtr(name)), 1, enter, 0};
        benchmark::DoNotOptimize(queue->push(event));
        if (++n % DRAIN_EVERY == 0)
            while (queue->pop(out))
                benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostSpsc_ScopeEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReaderWriterQueue_ScopeEvent(benchmark::State& state)
{
    moodycamel::ReaderWriterQueue<ThreadProfileEvent> queue(1024);
    static const Char* name = "A section";
    Int n = 0;
    ThreadProfileEvent out;
    for (auto _ : state)
    {
        UInt64 enter = __rdtsc();
        ThreadProfileEvent event{__rdtsc(), 0x902, 1, 0, UInt64(UIntPtr(name)), 1, enter, 0};
        // try_enqueue does not allocate and returns false when there is no room, so the loop
        // measures a push into the memory reserved by the constructor.
        benchmark::DoNotOptimize(queue.try_enqueue(event));
        if (++n % DRAIN_EVERY == 0)
            while (queue.try_dequeue(out))
                benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderWriterQueue_ScopeEvent)->Threads(1)->Threads(8)->UseRealTime();

// ---- Drain: 8 producers fill their rings; the measured thread drains them into the 1024-event blocks.

struct Producers
{
    // Also sets the number of threads, rings or batches in the other drain benchmarks below, so
    // both sides of each comparison change together.
    static constexpr int COUNT = 8;
    std::atomic<bool> stop{false};
    // Stop must run before this vector is destroyed, since destroying a joinable std::thread ends
    // the process. The threads also hold this object's address, so it must not move while they
    // run.
    std::vector<std::thread> threads;
    // Null until producer t has stored its own record, which is what Start waits for.
    std::atomic<CoreThread*> records[COUNT] = {};

    void Start()
    {
        for (int t = 0; t < COUNT; ++t)
            threads.emplace_back(
                [this, t]
                {
                    // Has to be called inside the lambda: it returns the record of the calling
                    // thread, and here that must be the producer's.
                    CoreThread* record = GetCurrentCoreThread();
                    records[t] = record;
                    UInt64 n = 0;
                    ThreadProfileEventRing& ring = record->context.ring;
                    // Relaxed order is enough because the flag guards no other data. The join in
                    // Stop does the synchronising.
                    while (!stop.load(std::memory_order_relaxed))
                    {
                        // Bounded like the peer's producers: a producer waits while its ring is nearly full.
                        if (ring.GetHead() - ring.GetTail() < 1000)
                            (void)ring.Push(ThreadProfileEvent{__rdtsc(), 0x1234, 0, 0, n++, 0, 0, 0});
                        else
                            std::this_thread::yield();
                    }
                });
        // Returns only when all eight slots are filled, so a caller can load any record without a
        // null check.
        for (int t = 0; t < COUNT; ++t)
            while (!records[t].load())
                std::this_thread::yield();
    }
    void Stop()
    {
        // The flag must be set before the joins, as the producers leave their loop on nothing
        // else.
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
};

void BM_Sampler_Drain(benchmark::State& state)
{
    Producers producers;
    producers.Start();
    std::vector<ThreadProfileData> threads(Producers::COUNT);
    // The profile data refers to records of running producers, so draining has to end before Stop
    // lets those threads exit.
    for (int t = 0; t < Producers::COUNT; ++t)
        threads[size_t(t)].thread = producers.records[t].load();
    Int64 events = 0;
    for (auto _ : state)
    {
        for (ThreadProfileData& thread : threads)
        {
            // The list grows across iterations, so the events moved by one drain are the
            // difference. With 3000 before and 3700 after, 700 are added.
            Int before = thread.event.GetCount();
            (void)PrivateDrainProfiledThread(thread);
            events += thread.event.GetCount() - before;
            // The shift binds tighter than the comparison, so the limit is 1,048,576 events.
            // Flushing after the count is taken keeps memory bounded without losing events from
            // the total.
            if (thread.event.GetCount() > 1 << 20)
                thread.event.Flush();
        }
    }
    producers.Stop();
    // The rate counts events, not iterations: a pass that finds the rings empty takes time and
    // adds nothing.
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_Sampler_Drain)->UseRealTime();

void BM_ConcurrentQueue_DequeueBulk(benchmark::State& state)
{
    // Reserves room for 65,536 events, well above the producers' limit of 8,192. That limit rests
    // on size_approx, which may lag, so several producers can overshoot it a little.
    moodycamel::ConcurrentQueue<ThreadProfileEvent> queue(1 << 16);
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < Producers::COUNT; ++t)
        producers.emplace_back(
            [&]
            {
                // A token gives the thread its own sub-queue and spares enqueue the lookup of an
                // implicit producer. It lives in the lambda and so is gone before the queue,
                // because the threads are joined first.
                moodycamel::ProducerToken token(queue);
                UInt64 n = 0;
                while (!stop.load(std::memory_order_relaxed))
                {
                    // Bounded like the rings: a producer waits while the queue holds a lot.
                    if (queue.size_approx() < 8 * 1024)
                        (void)queue.enqueue(token, ThreadProfileEvent{__rdtsc(), 0x1234, 0, 0, n++, 0, 0, 0});
                    else
                        std::this_thread::yield();
                }
            });
    std::vector<ThreadProfileEvent> out;
    ThreadProfileEvent buffer[1024];
    Int64 events = 0;
    for (auto _ : state)
    {
        size_t got = queue.try_dequeue_bulk(buffer, 1024);
        // Each event is copied twice, into the buffer and then into the vector. When got is 0 the
        // range is empty and the insert does nothing.
        out.insert(out.end(), buffer, buffer + got);
        events += Int64(got);
        // clear keeps the capacity, so the vector stops reallocating once it has reached its
        // largest size.
        if (out.size() > (1u << 20))
            out.clear();
    }
    // The producers use the queue and the flag by reference, so they must be stopped and joined
    // before these locals go out of scope.
    stop = true;
    for (std::thread& thread : producers)
        thread.join();
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_ConcurrentQueue_DequeueBulk)->UseRealTime();

// The same without contention: eight full rings drained into the blocks, against eight producers' worth of
// events taken out of a ConcurrentQueue in bulk.
void BM_Sampler_DrainFullRings(benchmark::State& state)
{
    // Eight idle threads lend their records; this thread fills their rings while the clock stands.
    std::atomic<bool> stop{false};
    std::vector<std::thread> owners;
    std::vector<std::atomic<CoreThread*>> records(Producers::COUNT);
    for (int t = 0; t < Producers::COUNT; ++t)
        owners.emplace_back(
            [&, t]
            {
                // Each owner publishes its record and then only sleeps. It has to stay alive until
                // the last drain because the record belongs to it.
                records[size_t(t)] = GetCurrentCoreThread();
                while (!stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
    std::vector<ThreadProfileData> threads(Producers::COUNT);
    for (int t = 0; t < Producers::COUNT; ++t)
    {
        while (!records[size_t(t)].load())
            std::this_thread::yield();
        threads[size_t(t)].thread = records[size_t(t)].load();
    }
    Int64 events = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (ThreadProfileData& thread : threads)
        {
            // Emptying the list before each round means its count after the drain is that round's
            // total, with no earlier count to subtract.
            thread.event.Flush();
            // Pushing into another thread's ring works here because its owner pushes nothing in
            // the meantime: each ring still has a single producer. The drain starts only after all
            // rings are filled, on this same thread.
            for (UInt64 n = 0; n < 1024; ++n)
                (void)thread.thread->context.ring.Push(ThreadProfileEvent{n, 0x1234, 0, 0, n, 0, 0, 0});
        }
        state.ResumeTiming();
        for (ThreadProfileData& thread : threads)
        {
            (void)PrivateDrainProfiledThread(thread);
            events += thread.event.GetCount();
        }
    }
    stop = true;
    for (std::thread& owner : owners)
        owner.join();
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_Sampler_DrainFullRings)->UseRealTime();

void BM_ConcurrentQueue_DequeueBulkFull(benchmark::State& state)
{
    // Has room for 16,384 events, twice the 8 * 1024 = 8,192 of one round. All of them are
    // enqueued by this one thread without a token, so the queue sees a single implicit producer.
    moodycamel::ConcurrentQueue<ThreadProfileEvent> queue(1 << 14);
    std::vector<ThreadProfileEvent> out;
    ThreadProfileEvent buffer[1024];
    Int64 events = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Done off the clock. The capacity survives, so later rounds copy into memory that is
        // already there.
        out.clear();
        for (int t = 0; t < Producers::COUNT; ++t)
            for (UInt64 n = 0; n < 1024; ++n)
                (void)queue.enqueue(ThreadProfileEvent{n, 0x1234, 0, 0, n, 0, 0, 0});
        state.ResumeTiming();
        // Nobody enqueues meanwhile, so a result of 0 means the queue is empty. 8,192 events take
        // at least eight calls plus the one that returns 0.
        while (size_t got = queue.try_dequeue_bulk(buffer, 1024))
        {
            out.insert(out.end(), buffer, buffer + got);
            events += Int64(got);
        }
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_ConcurrentQueue_DequeueBulkFull)->UseRealTime();

// ---- Expansion of 10^6 events, a fifth of them compact job ends.

std::vector<ThreadProfileEvent> MakeRun()
{
    std::vector<ThreadProfileEvent> events;
    events.reserve(1000000);
    UInt64 time = 1000;
    for (Int i = 0; i < 1000000; ++i)
    {
        time += 10;
        // Every fifth event is a compact end with its length, 35, in the fourth field. For i = 4
        // the end is at 1050, so its begin belongs at 1015, between the events at 1010 and 1020
        // and ahead of three events already written.
        if (i % 5 == 4)
            events.push_back(ThreadProfileEvent{time, 0x503, 0, 35, 0, 0, 0, 0});
        else
            events.push_back(ThreadProfileEvent{time, 0x701, 0, 0, 0, 0, 0, 0});
    }
    return events;
}

void BM_Expansion(benchmark::State& state)
{
    std::vector<ThreadProfileEvent> run = MakeRun();
    ThreadProfileEventArray events;
    for (const ThreadProfileEvent& event : run)
        (void)events.Append(event);
    ThreadProfileEventList destination, output, pending;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            ExpandThreadEventsInto(events, 0, events.GetCount(), destination, output, pending).IsOk());
    }
    // Counts the events read, not the begins added. ExpandBySorting does the same, so the rates
    // compare directly.
    state.SetItemsProcessed(state.iterations() * Int64(run.size()));
}
BENCHMARK(BM_Expansion)->Unit(benchmark::kMillisecond);

template <typename SORT> void ExpandBySorting(benchmark::State& state, SORT sort)
{
    std::vector<ThreadProfileEvent> run = MakeRun();
    std::vector<ThreadProfileEvent> list;
    for (auto _ : state)
    {
        list.clear();
        // The run needs 1,200,000 places, one more for each of its 200,000 compact ends. Twice the
        // input covers that, so push_back never reallocates, and after the first iteration the
        // memory is reused.
        list.reserve(run.size() * 2);
        for (const ThreadProfileEvent& event : run)
        {
            if (event._type == 0x503)
            {
                ThreadProfileEvent begin = event;
                // The begin is a copy of its end moved back by the length: 1050 - 35 = 1015. It is
                // appended just before the end, so a stable sort would keep the pair in order even
                // with length 0.
                begin._time -= event._parameter32;
                begin._type = 0x502;
                list.push_back(begin);
            }
            list.push_back(event);
        }
        // The list is nearly sorted on arrival, as only the begins are out of place.
        sort(list);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * Int64(run.size()));
}

bool EarlierEvent(const ThreadProfileEvent& a, const ThreadProfileEvent& b)
{
    // Must stay a strict less-than. Equal times then compare false both ways, which the sorts
    // require and which lets a stable sort keep their order.
    return a._time < b._time;
}

void BM_StableSortExpansion(benchmark::State& state)
{
    ExpandBySorting(state, [](std::vector<ThreadProfileEvent>& list)
                    { std::stable_sort(list.begin(), list.end(), &EarlierEvent); });
}
BENCHMARK(BM_StableSortExpansion)->Unit(benchmark::kMillisecond);

void BM_SpinsortExpansion(benchmark::State& state)
{
    // spinsort is stable like std::stable_sort, so both give the same list.
    ExpandBySorting(state, [](std::vector<ThreadProfileEvent>& list)
                    { boost::sort::spinsort(list.begin(), list.end(), &EarlierEvent); });
}
BENCHMARK(BM_SpinsortExpansion)->Unit(benchmark::kMillisecond);

// ---- The tracker's price: an uncontended pair with the counter raised, tracked and untracked.

void LockPairs(benchmark::State& state, Bool tracked)
{
    CoreThread* record = GetCurrentCoreThread();
    // Raised for the calling thread only and lowered again below, so the pairs run as they would
    // on a profiled thread.
    record->context.profiling.fetch_add(1);
    // The delegate and the tracking flag are global. Both are saved here and put back after the
    // loop, so benchmarks that run later find them unchanged. The function suits one benchmark
    // thread at a time.
    CpuYieldFunction delegate = g_CpuYieldDelegate.load();
    g_CpuYieldDelegate.store(&CpuYield);
    Bool saved = g_trackSpinlocks;
    g_trackSpinlocks = tracked;
    Spinlock lock;
    for (auto _ : state)
    {
        lock.Lock();
        lock.Unlock();
    }
    g_trackSpinlocks = saved;
    g_CpuYieldDelegate.store(delegate);
    record->context.profiling.fetch_sub(1);
    state.SetItemsProcessed(state.iterations());
}

void BM_Spinlock_TrackedPair(benchmark::State& state)
{
    LockPairs(state, true);
}
BENCHMARK(BM_Spinlock_TrackedPair);

void BM_Spinlock_UntrackedPair(benchmark::State& state)
{
    LockPairs(state, false);
}
BENCHMARK(BM_Spinlock_UntrackedPair);

} // namespace
