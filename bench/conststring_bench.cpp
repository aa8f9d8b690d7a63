// What finding a cached string constant again costs: GetAndCacheConstString of the String (7-bit kind) and the
// CString cache over 10,000 distinct constants that are all cached already, next to a
// std::unordered_map<const void*, record> behind a std::mutex that does the same lookup, on 1 and 8 threads.
// The closing lines give the longest bucket chain of each cache and the rate ratios.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/cstring.h"

using namespace zelvo;

namespace
{

constexpr Int CONSTANT_COUNT = 10000;
constexpr Int CONSTANT_BYTES = 24;

// The constants: zero-terminated texts at fixed addresses for the life of the process, as literals are.
struct Constants
{
    Char text[CONSTANT_COUNT][CONSTANT_BYTES];
    Int count[CONSTANT_COUNT];
};

const Constants& GetConstants()
{
    static const Constants* constants = []
    {
        auto* made = new Constants{};
        for (Int i = 0; i < CONSTANT_COUNT; ++i)
            made->count[i] = Int(std::snprintf(made->text[i], CONSTANT_BYTES, "constant text %05d", int(i)));
        return made;
    }();
    return *constants;
}

struct PeerTable
{
    std::mutex lock;
    std::unordered_map<const void*, const void*> map;
};

PeerTable& GetPeer()
{
    static PeerTable* table = []
    {
        auto* made = new PeerTable;
        const Constants& constants = GetConstants();
        for (Int i = 0; i < CONSTANT_COUNT; ++i)
            made->map.emplace(constants.text[i],
                              StringInterface::GetAndCacheConstString8(constants.text[i], constants.count[i], 0));
        return made;
    }();
    return *table;
}

// Every constant in both caches, with the buckets of a started object system.
void Prepare()
{
    static const Bool prepared = []
    {
        if (!InitStringMethodTables())
            std::fprintf(stderr, "the constant caches could not get their buckets\n");
        const Constants& constants = GetConstants();
        for (Int i = 0; i < CONSTANT_COUNT; ++i)
        {
            (void)StringInterface::GetAndCacheConstString8(constants.text[i], constants.count[i], 0);
            (void)CStringInterface::GetAndCacheConstString(constants.text[i], constants.count[i]);
        }
        (void)GetPeer();
        return true;
    }();
    benchmark::DoNotOptimize(prepared);
}

// Looks the constants up in a fixed stride from a start of the thread's own: find(text, count) gives what it
// found.
template <typename FIND> void Lookups(benchmark::State& state, FIND find)
{
    Prepare();
    const Constants& constants = GetConstants();
    Int i = Int(state.thread_index()) * 977;
    for (auto _ : state)
    {
        Int k = i % CONSTANT_COUNT;
        benchmark::DoNotOptimize(find(constants.text[k], constants.count[k]));
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StringConstantHit(benchmark::State& state)
{
    Lookups(state,
            [](const Char* text, Int count) { return StringInterface::GetAndCacheConstString8(text, count, 0); });
}

void BM_CStringConstantHit(benchmark::State& state)
{
    Lookups(state, [](const Char* text, Int count) { return CStringInterface::GetAndCacheConstString(text, count); });
}

void BM_MutexMapHit(benchmark::State& state)
{
    PeerTable& table = GetPeer();
    Lookups(state,
            [&table](const Char* text, Int)
            {
                std::lock_guard<std::mutex> guard(table.lock);
                auto it = table.map.find(text);
                return it == table.map.end() ? nullptr : it->second;
            });
}

using benchsupport::RateReporter;

} // namespace

BENCHMARK(BM_StringConstantHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CStringConstantHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexMapHit)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (Int cache = 0; cache < 2; ++cache)
    {
        ConstStringCacheShape shape = PrivateGetConstStringCacheShape(cache);
        std::printf("%s cache: %lld entries, %lld buckets, longest chain %lld\n", cache == 0 ? "String" : "CString",
                    static_cast<long long>(shape.count), static_cast<long long>(shape.mask + 1),
                    static_cast<long long>(shape.longestChain));
    }
    for (const char* threads : {"threads:1", "threads:8"})
    {
        auto rate = [&](const char* name) { return reporter.rates[std::string(name) + "/real_time/" + threads]; };
        double peer = rate("BM_MutexMapHit");
        if (peer > 0)
            std::printf("%s: String %.2fx, CString %.2fx the rate of the mutex map\n", threads,
                        rate("BM_StringConstantHit") / peer, rate("BM_CStringConstantHit") / peer);
    }
    return 0;
}
