// The instance caches of the parametric types beside their peers. Hits: Instantiate of const, pointer and cowref
// through slot 1 of the object, with one hot element (int32) and with 10^3 elements, on 1 and 8 threads, against
// tbb::concurrent_unordered_map (lock-free lookups) and absl::flat_hash_map under a std::shared_mutex (the floor)
// that map the element's address to the same instance record; every contender hands out one reference of the record
// and drops it again. Misses: 10^4 new pointer types (int32*, int32**, ...) against the peers' inserts of 10^4 keys.
// Then the longest chain of a cache of 1024 buckets at 10^4 and 10^5 instances, and the bucket spread of PointerHash
// over 16-byte-aligned heap addresses next to splitmix64 (counters).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <tbb/concurrent_unordered_map.h>

#include "bench_support.h"
#include "zelvo/datatype.h"
#include "zelvo/hashmap.h"
#include "zelvo/parametric_type.h"

using namespace zelvo;

namespace
{

constexpr Int KEY_COUNT = 1000;
constexpr Int MISS_COUNT = 10000;
constexpr Int CHAIN_COUNT = 100000;
constexpr Int BUCKETS = 1024;

// The splitmix64 finalizer: the well-mixed reference for the bucket spread, and the hash of the tbb peer (whose
// default std::hash of a pointer is the address itself, which leaves the low four bits of aligned keys empty).
constexpr UInt64 SplitMix64(UInt64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct SplitMixHash
{
    size_t operator()(const void* key) const { return size_t(SplitMix64(UInt64(reinterpret_cast<UIntPtr>(key)))); }
};

// An int32 copy with an id of its own on the heap. The caches key their records by the element's address, so the
// elements live for the process.
const DataTypeImpl* NewElement(const std::string& id)
{
    auto* record = new DataTypeImpl(MakeNativeDataType<Int32>(Id::FromLiteral("x")));
    if (!Id::Init(record->_id, id.c_str(), true))
        return nullptr;
    return record;
}

enum KIND : Int
{
    KIND_CONST,
    KIND_POINTER,
    KIND_COWREF,
    KIND_COUNT,
};
EntityReference* const DECLARATIONS[KIND_COUNT] = {&g_constTypeDeclaration, &g_pointerTypeDeclaration,
                                                   &g_cowReferenceTypeDeclaration};

using TbbMap = tbb::concurrent_unordered_map<const void*, const void*, SplitMixHash>;
using AbslMap = absl::flat_hash_map<const void*, const void*>;

struct SharedAbslMap
{
    AbslMap map;
    mutable std::shared_mutex lock;
};

// The elements, their instances of the three kinds (one reference each kept here, so no contender ever drops the
// last one) and the peers' maps from the element to the same records. Made on first use, after the object system
// started; dropped by ReleaseFixture before it shuts down.
struct Fixture
{
    Bool ok = false;
    const ParametricType* objects[KIND_COUNT] = {};
    std::vector<Member> hot;  // int32 alone
    std::vector<Member> keys; // KEY_COUNT elements, in a shuffled order
    std::vector<DataType> instances[KIND_COUNT];
    TbbMap tbb[KIND_COUNT];
    SharedAbslMap absl[KIND_COUNT];

    Fixture()
    {
        for (Int kind = 0; kind < KIND_COUNT; ++kind)
        {
            objects[kind] = GetParametricType(*DECLARATIONS[kind]);
            if (!objects[kind])
                return;
        }
        hot.push_back(Member{DataType(&GetIntegerDataType(INTEGER_TYPE::INT32)), InternedId()});
        for (Int i = 0; i < KEY_COUNT; ++i)
        {
            const DataTypeImpl* element = NewElement("bench.hit" + std::to_string(i));
            if (!element)
                return;
            keys.push_back(Member{DataType(element), InternedId()});
        }
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(20));
        for (Int kind = 0; kind < KIND_COUNT; ++kind)
        {
            for (const std::vector<Member>* members : {&hot, &keys})
            {
                for (const Member& member : *members)
                {
                    Result<DataType> made = objects[kind]->Instantiate(Block<const Member>(&member, 1));
                    if (!made)
                        return;
                    const void* key = member.type.GetPointer();
                    const void* record = made.GetValue().GetPointer();
                    tbb[kind].emplace(key, record);
                    absl[kind].map.emplace(key, record);
                    instances[kind].push_back(std::move(made).GetValue());
                }
            }
        }
        ok = true;
    }
};

std::unique_ptr<Fixture>& FixtureSlot()
{
    static std::unique_ptr<Fixture> fixture;
    return fixture;
}

Fixture& GetFixture()
{
    static Fixture* const made = (FixtureSlot() = std::make_unique<Fixture>()).get();
    return *made;
}

// The block instances of the chain measurement, one reference each.
std::vector<DataType>& ChainInstances()
{
    static std::vector<DataType> kept;
    return kept;
}

// The references held here go before the object system shuts down.
void ReleaseFixture()
{
    FixtureSlot().reset();
    std::vector<DataType>().swap(ChainInstances());
}

// ---- Hits

// Arguments: the kind and the key count (1: int32 alone). Each thread walks the keys from its own offset.
template <typename LOOKUP> void Hits(benchmark::State& state, LOOKUP lookup)
{
    Fixture& fixture = GetFixture();
    if (!fixture.ok)
    {
        state.SkipWithError("the instances could not be made");
        return;
    }
    const Int kind = Int(state.range(0));
    const std::vector<Member>& members = state.range(1) == 1 ? fixture.hot : fixture.keys;
    const size_t count = members.size();
    size_t i = (size_t(state.thread_index()) * 127) % count;
    for (auto _ : state)
    {
        lookup(fixture, kind, members[i]);
        if (++i == count)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Hit_Slot1(benchmark::State& state)
{
    Hits(state,
         [](Fixture& fixture, Int kind, const Member& member)
         {
             const ParametricType& object = *fixture.objects[kind];
             Result<DataType> instance = object.GetInterface().instantiate(object, Block<const Member>(&member, 1), {});
             benchmark::DoNotOptimize(instance);
         });
}

void BM_Hit_TbbConcurrentUnorderedMap(benchmark::State& state)
{
    Hits(state,
         [](Fixture& fixture, Int kind, const Member& member)
         {
             const TbbMap& map = fixture.tbb[kind];
             auto found = map.find(member.type.GetPointer());
             DataType instance(found == map.end() ? nullptr : static_cast<const DataTypeImpl*>(found->second));
             benchmark::DoNotOptimize(instance);
         });
}

void BM_Hit_AbslFlatHashMapSharedMutex(benchmark::State& state)
{
    Hits(state,
         [](Fixture& fixture, Int kind, const Member& member)
         {
             const SharedAbslMap& peer = fixture.absl[kind];
             DataType instance;
             {
                 std::shared_lock<std::shared_mutex> lock(peer.lock);
                 auto found = peer.map.find(member.type.GetPointer());
                 if (found != peer.map.end())
                     instance = DataType(static_cast<const DataTypeImpl*>(found->second));
             }
             benchmark::DoNotOptimize(instance);
         });
}

void HitArguments(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"kind", "keys"});
    for (Int kind = 0; kind < KIND_COUNT; ++kind)
    {
        bench->Args({kind, 1});
        bench->Args({kind, KEY_COUNT});
    }
    bench->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_Hit_Slot1)->Apply(HitArguments);
BENCHMARK(BM_Hit_TbbConcurrentUnorderedMap)->Apply(HitArguments);
BENCHMARK(BM_Hit_AbslFlatHashMapSharedMutex)->Apply(HitArguments);

// ---- Misses

// Each round makes MISS_COUNT new pointer types from a new element of its own: element*, element**, ... Every
// round leaves its records in the pointer cache, whose table stays at 1024 buckets.
void BM_Miss_PointerChain_Slot1(benchmark::State& state)
{
    Fixture& fixture = GetFixture();
    if (!fixture.ok)
    {
        state.SkipWithError("the instances could not be made");
        return;
    }
    const ParametricType& object = *fixture.objects[KIND_POINTER];
    static Int round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const DataTypeImpl* element = NewElement("bench.miss" + std::to_string(round++));
        state.ResumeTiming();
        Member member{DataType(element), InternedId()};
        for (Int i = 0; i < MISS_COUNT; ++i)
        {
            Result<DataType> made = object.GetInterface().instantiate(object, Block<const Member>(&member, 1), {});
            if (!made)
            {
                state.SkipWithError("a pointer type could not be made");
                return;
            }
            member.type = std::move(made).GetValue();
        }
        benchmark::DoNotOptimize(member);
    }
    state.counters["cache_count"] = double(GetParametricTypeSetInfo(object).count);
    state.counters["longest_chain"] = double(GetParametricTypeSetInfo(object).longestChain);
    state.SetItemsProcessed(state.iterations() * MISS_COUNT);
}

// The peers insert MISS_COUNT element addresses, each mapped to a record, into an empty map.
const std::vector<const void*>& MissKeys()
{
    static const std::vector<const void*> keys = []
    {
        std::vector<const void*> made;
        for (Int i = 0; i < MISS_COUNT; ++i)
            made.push_back(new DataTypeImpl(MakeNativeDataType<Int32>(Id::FromLiteral("bench.misskey"))));
        return made;
    }();
    return keys;
}

template <typename MAP, typename INSERT> void PeerInserts(benchmark::State& state, INSERT insert)
{
    const std::vector<const void*>& keys = MissKeys();
    for (auto _ : state)
    {
        auto map = std::make_unique<MAP>();
        for (const void* key : keys)
            insert(*map, key);
        benchmark::DoNotOptimize(map.get());
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * MISS_COUNT);
}

void BM_Miss_TbbConcurrentUnorderedMap(benchmark::State& state)
{
    PeerInserts<TbbMap>(state, [](TbbMap& map, const void* key) { map.emplace(key, key); });
}

void BM_Miss_AbslFlatHashMapSharedMutex(benchmark::State& state)
{
    PeerInserts<SharedAbslMap>(state,
                               [](SharedAbslMap& peer, const void* key)
                               {
                                   std::unique_lock<std::shared_mutex> lock(peer.lock);
                                   peer.map.emplace(key, key);
                               });
}

BENCHMARK(BM_Miss_PointerChain_Slot1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Miss_TbbConcurrentUnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Miss_AbslFlatHashMapSharedMutex)->Unit(benchmark::kMillisecond);

// ---- Chains and spread

// The block cache (1024 buckets, used by nothing else here) filled with the blocks of range(0) distinct elements;
// counters: count, mask and longest chain. One round: the cache only grows.
void BM_LongestChain_BlockCache(benchmark::State& state)
{
    const ParametricType* object = GetParametricType(g_blockTypeDeclaration);
    std::vector<DataType>& kept = ChainInstances();
    const Int target = Int(state.range(0));
    for (auto _ : state)
    {
        while (Int(kept.size()) < target)
        {
            const DataTypeImpl* element = NewElement("bench.chain" + std::to_string(kept.size()));
            const Member member{DataType(element), InternedId()};
            Result<DataType> made =
                object ? object->Instantiate(Block<const Member>(&member, 1)) : Result<DataType>(DataType());
            if (!element || !made || !made.GetValue())
            {
                state.SkipWithError("a block type could not be made");
                return;
            }
            kept.push_back(std::move(made).GetValue());
        }
    }
    DataTypeLibMapInfo info = GetParametricTypeSetInfo(*object);
    state.counters["count"] = double(info.count);
    state.counters["buckets"] = double(info.mask + 1);
    state.counters["longest_chain"] = double(info.longestChain);
    state.counters["mean_chain"] = double(info.count) / double(info.mask + 1);
}
BENCHMARK(BM_LongestChain_BlockCache)->Arg(MISS_COUNT)->Arg(CHAIN_COUNT)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(0) heap blocks of range(1) bytes (16-byte aligned, allocated one after the other as a program would), spread
// over BUCKETS by hash & (BUCKETS - 1); counters: the fullest and emptiest bucket and chi-square (expected about
// BUCKETS - 1 for a uniform spread).
const std::vector<UInt64>& HeapAddresses(Int count, Int bytes)
{
    static std::vector<std::unique_ptr<std::vector<UInt64>>> made;
    static std::vector<std::pair<Int, Int>> shapes;
    for (size_t i = 0; i < shapes.size(); ++i)
    {
        if (shapes[i] == std::pair<Int, Int>(count, bytes))
            return *made[i];
    }
    auto addresses = std::make_unique<std::vector<UInt64>>();
    for (Int i = 0; i < count; ++i)
        addresses->push_back(UInt64(reinterpret_cast<UIntPtr>(std::malloc(size_t(bytes))))); // kept for the process
    shapes.emplace_back(count, bytes);
    made.push_back(std::move(addresses));
    return *made.back();
}

template <UInt64 (*HASH)(UInt64)> void BucketSpread(benchmark::State& state)
{
    const std::vector<UInt64>& addresses = HeapAddresses(Int(state.range(0)), Int(state.range(1)));
    std::vector<Int> fill(BUCKETS);
    for (auto _ : state)
    {
        std::fill(fill.begin(), fill.end(), 0);
        for (UInt64 address : addresses)
            ++fill[HASH(address) & UInt64(BUCKETS - 1)];
        benchmark::DoNotOptimize(fill.data());
    }
    const double expected = double(addresses.size()) / double(BUCKETS);
    double chiSquare = 0;
    for (Int n : fill)
        chiSquare += (double(n) - expected) * (double(n) - expected) / expected;
    state.counters["max_fill"] = double(*std::max_element(fill.begin(), fill.end()));
    state.counters["min_fill"] = double(*std::min_element(fill.begin(), fill.end()));
    state.counters["chi_square"] = chiSquare;
    state.SetItemsProcessed(state.iterations() * Int64(addresses.size()));
}

constexpr UInt64 KernelPointerHash(UInt64 x)
{
    return PointerHash(x);
}

void BM_BucketSpread_PointerHash(benchmark::State& state)
{
    BucketSpread<&KernelPointerHash>(state);
}
void BM_BucketSpread_SplitMix64(benchmark::State& state)
{
    BucketSpread<&SplitMix64>(state);
}

void SpreadArguments(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"n", "bytes"});
    for (Int count : {MISS_COUNT, CHAIN_COUNT})
    {
        for (Int bytes : {Int(16), Int(48), Int(sizeof(DataTypeImpl))})
            bench->Args({count, bytes});
    }
}
BENCHMARK(BM_BucketSpread_PointerHash)->Apply(SpreadArguments);
BENCHMARK(BM_BucketSpread_SplitMix64)->Apply(SpreadArguments);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true, &ReleaseFixture);
}
