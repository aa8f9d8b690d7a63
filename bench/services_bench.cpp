// Services on the job system against their peers: cache hits of the asynchronous resource cache (FindOrCreateImpl
// and GetDataImpl of a present key) beside tbb::concurrent_lru_cache's operator[] of a present key and beside
// tbb::concurrent_hash_map::find with a const_accessor (a plain map without eviction: the floor), on 1 and 8
// threads, lookups per second; and Set/Wait ping-pong of two auto-clear condition variable objects between two
// threads that are no workers beside absl::Mutex with absl::CondVar and std::mutex with std::condition_variable,
// round trips per second.
#define TBB_PREVIEW_CONCURRENT_LRU_CACHE 1

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>
#include <tbb/concurrent_lru_cache.h>

#include "bench_support.h"
#include "zelvo/asyncresourcecache.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/corethread.h"
#include "zelvo/jobqueue.h"

using namespace zelvo;

namespace
{

constexpr int KEYS = 256;
constexpr int MAXIMUM = 500;

const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}

Int64 ValueOf(const SharedData& data)
{
    const void* value = data ? Data::GetPtr(data.GetData(), &Int64Type()) : nullptr;
    return value ? *static_cast<const Int64*>(value) : 0;
}

// ---- ours: one cache with every key made once.

struct OurCache
{
    AsyncResourceCacheRef cache;
    std::vector<SharedData> keys;
    // Held, as the users of a key hold its entry: a lookup finds the entry and its resource.
    std::vector<AsyncResourceCacheEntryRef> entries;
};

OurCache* g_ours = nullptr;

bool MakeOurCache()
{
    g_ours = new OurCache();
    Result<AsyncResourceCacheRef> made = AsyncResourceCacheRef::Create(
        ASYNCRESOURCECACHE_FLAG_LIMIT, Data(), 2, MAXIMUM,
        AsyncResourceCreateFunction([](const SharedData& key) -> Result<SharedData>
                                    { return SharedData::Of(Int64Type(), ValueOf(key) * 10); }));
    if (!made)
        return false;
    g_ours->cache = made.GetValue();
    for (Int64 k = 0; k < KEYS; ++k)
    {
        Result<SharedData> key = SharedData::Of(Int64Type(), k);
        if (!key)
            return false;
        g_ours->keys.push_back(key.GetValue());
        Result<AsyncResourceCacheEntryRef> entry = g_ours->cache.FindOrCreateImpl(key.GetValue());
        if (!entry || !entry.GetValue().GetDataImpl(AsyncResourceReadyCallback(), false))
            return false;
        g_ours->entries.push_back(entry.GetValue());
    }
    return true;
}

bool Ready();

// Counts lookups of the keys in turn (each thread from its own place); lookup(k) answers the value of key k.
template <typename LOOKUP> void Hits(benchmark::State& state, LOOKUP lookup)
{
    if (!Ready())
        return state.SkipWithError("the caches could not be set up");
    Int64 sum = 0;
    int k = state.thread_index() * 37;
    benchsupport::CountedRounds(state,
                                [&]
                                {
                                    k = (k + 1) & (KEYS - 1);
                                    sum += lookup(k);
                                });
    benchmark::DoNotOptimize(sum);
}

void CacheHit_Ours(benchmark::State& state)
{
    Hits(state,
         [](int k)
         {
             Result<AsyncResourceCacheEntryRef> entry = g_ours->cache.FindOrCreateImpl(g_ours->keys[size_t(k)]);
             Result<CacheData> data = entry.GetValue().GetDataImpl(AsyncResourceReadyCallback(), true);
             return ValueOf(data.GetValue().resource);
         });
}

// ---- oneTBB's LRU cache and hash map, filled with the same keys.

Int64 MakeValue(Int64 key)
{
    return key * 10;
}

using LruCache = tbb::concurrent_lru_cache<Int64, Int64, Int64 (*)(Int64)>;
LruCache* g_lru = nullptr;

using HashMapPeer = tbb::concurrent_hash_map<Int64, Int64>;
HashMapPeer* g_hashMap = nullptr;

void MakePeers()
{
    g_lru = new LruCache(&MakeValue, MAXIMUM);
    g_hashMap = new HashMapPeer();
    for (Int64 k = 0; k < KEYS; ++k)
    {
        benchmark::DoNotOptimize((*g_lru)[k].value());
        HashMapPeer::accessor slot;
        g_hashMap->insert(slot, k);
        slot->second = MakeValue(k);
    }
}

void CacheHit_TbbLru(benchmark::State& state)
{
    Hits(state,
         [](int k)
         {
             LruCache::handle handle = (*g_lru)[Int64(k)];
             return handle.value();
         });
}

void CacheHit_TbbHashMap(benchmark::State& state)
{
    Hits(state,
         [](int k)
         {
             HashMapPeer::const_accessor slot;
             return g_hashMap->find(slot, Int64(k)) ? slot->second : Int64(0);
         });
}

// ---- Set/Wait ping-pong: the caller sets "ping" and waits for "pong", a partner thread does the opposite; one
// round trip per iteration.

constexpr int ROUND_TRIPS = 100000;

void PingPong_Ours(benchmark::State& state)
{
    if (!Ready())
        return state.SkipWithError("the job system could not be set up");
    ConditionVariableImpl* ping = ConditionVariable::AllocWithAutoClear(ZELVO_SOURCE_LOCATION, true);
    ConditionVariableImpl* pong = ConditionVariable::AllocWithAutoClear(ZELVO_SOURCE_LOCATION, true);
    if (!ping || !pong)
        return state.SkipWithError("no condition variable objects");
    const TimeValue patience{2.0};
    std::atomic<bool> leave{false};
    std::thread partner(
        [&]
        {
            while (true)
            {
                if (!ConditionVariable::Wait(ping, patience, CONDITIONVARIABLE_WAIT_BLOCKING))
                    continue;
                if (leave.load(std::memory_order_acquire))
                    return;
                ConditionVariable::Set(pong);
            }
        });
    for (auto _ : state)
    {
        ConditionVariable::Set(ping);
        while (!ConditionVariable::Wait(pong, patience, CONDITIONVARIABLE_WAIT_BLOCKING))
        {
        }
    }
    state.SetItemsProcessed(state.iterations());
    leave.store(true, std::memory_order_release);
    ConditionVariable::Set(ping);
    partner.join();
    ConditionVariable::Free(ping);
    ConditionVariable::Free(pong);
}

// The peers' auto-clear events: a flag under the mutex, cleared by the wait that takes it.
struct StdEvent
{
    std::mutex mutex;
    std::condition_variable condition;
    bool set = false;
    void Set()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            set = true;
        }
        condition.notify_one();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> hold(mutex);
        condition.wait(hold, [this] { return set; });
        set = false;
    }
};

struct AbslEvent
{
    absl::Mutex mutex;
    absl::CondVar condition;
    bool set = false;
    void Set()
    {
        absl::MutexLock hold(&mutex);
        set = true;
        condition.Signal();
    }
    void Wait()
    {
        absl::MutexLock hold(&mutex);
        while (!set)
            condition.Wait(&mutex);
        set = false;
    }
};

template <typename EVENT> void PingPong_Peer(benchmark::State& state)
{
    EVENT ping, pong;
    std::atomic<bool> leave{false};
    std::thread partner(
        [&]
        {
            while (true)
            {
                ping.Wait();
                if (leave.load(std::memory_order_acquire))
                    return;
                pong.Set();
            }
        });
    for (auto _ : state)
    {
        ping.Set();
        pong.Wait();
    }
    state.SetItemsProcessed(state.iterations());
    leave.store(true, std::memory_order_release);
    ping.Set();
    partner.join();
}

void PingPong_Absl(benchmark::State& state)
{
    PingPong_Peer<AbslEvent>(state);
}

void PingPong_Std(benchmark::State& state)
{
    PingPong_Peer<StdEvent>(state);
}

BENCHMARK(PingPong_Ours)->Iterations(ROUND_TRIPS)->UseRealTime();
BENCHMARK(PingPong_Absl)->Iterations(ROUND_TRIPS)->UseRealTime();
BENCHMARK(PingPong_Std)->Iterations(ROUND_TRIPS)->UseRealTime();

// The object system, two workers, the job queues, our cache and the peers, once for the program.
bool g_layer = false;
bool Ready()
{
    static const bool ready = []
    {
        if (!StartObjectSystem())
            return false;
        g_layer = InitCoreThreads(2, true) && InitJobQueues();
        if (!g_layer || !MakeOurCache())
            return false;
        MakePeers();
        return true;
    }();
    return ready;
}

BENCHMARK(CacheHit_Ours)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CacheHit_TbbLru)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CacheHit_TbbHashMap)->Threads(1)->Threads(8)->UseRealTime();

double RateOf(const std::map<std::string, double>& rates, const std::string& name)
{
    auto found = rates.find(name);
    return found == rates.end() ? 0.0 : found->second;
}

void Closing(const std::map<std::string, double>& rates)
{
    std::printf("\nCache hits, lookups per second (ours / peer):\n");
    for (const char* threads : {"threads:1", "threads:8"})
    {
        const std::string suffix = std::string("/real_time/") + threads;
        const double ours = RateOf(rates, "CacheHit_Ours" + suffix);
        const double lru = RateOf(rates, "CacheHit_TbbLru" + suffix);
        const double map = RateOf(rates, "CacheHit_TbbHashMap" + suffix);
        std::printf(
            "  %-10s ours %12.0f/s  concurrent_lru_cache %12.0f/s (%.2f)  concurrent_hash_map %12.0f/s (%.2f)\n",
            threads, ours, lru, lru > 0 ? ours / lru : 0.0, map, map > 0 ? ours / map : 0.0);
    }
    const std::string pingPong = "/iterations:" + std::to_string(ROUND_TRIPS) + "/real_time";
    const double ours = RateOf(rates, "PingPong_Ours" + pingPong);
    const double withAbsl = RateOf(rates, "PingPong_Absl" + pingPong);
    const double withStd = RateOf(rates, "PingPong_Std" + pingPong);
    std::printf("\nCondition variable ping-pong, round trips per second (ours / peer):\n");
    std::printf("  ours %10.0f/s  absl::Mutex + absl::CondVar %10.0f/s (%.2f)  std::mutex + condition_variable "
                "%10.0f/s (%.2f)\n",
                ours, withAbsl, withAbsl > 0 ? ours / withAbsl : 0.0, withStd, withStd > 0 ? ours / withStd : 0.0);
    delete g_ours;
    delete g_lru;
    delete g_hashMap;
    if (g_layer)
        benchsupport::StopJobLayer();
    ShutdownObjectSystem();
}

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(argc, argv, Closing);
}
