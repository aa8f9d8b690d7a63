// The containers beside their peers: zelvo::HashMap against std::unordered_map and absl::flat_hash_map at
// 1e3 to 1e6 entries (insert, find hit, find miss, erase) for random 64-bit keys (each map with its own hash)
// and for 16- and 64-byte std::string keys (XXH3-64 for all three), and the synchronized map's lock-free find
// on 1 and 8 threads. The "zelvo-cheap" cases run the same map on the plain C heap. The absl cases are built
// when the build links absl (ZELVO_BENCH_WITH_ABSL).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "zelvo/hashmap.h"

#if defined(ZELVO_BENCH_WITH_ABSL)
#include <absl/container/flat_hash_map.h>
#endif

using namespace zelvo;

namespace
{

// ---- Keys

struct XxhHash
{
    // Must give the same value as XxhCompare::GetHashCode, so that the string cases differ by map
    // and not by hash function.
    size_t operator()(const std::string& text) const { return size_t(XXH3_64bits(text.data(), text.size())); }
};
// HashMap takes hash and equality together as static functions of one type, where the standard map
// takes two function objects.
struct XxhCompare
{
    static UInt64 GetHashCode(const std::string& text) { return XXH3_64bits(text.data(), text.size()); }
    static Bool IsEqual(const std::string& a, const std::string& b) { return a == b; }
};

// Selects the length of the generated texts and enters the seed through its numeric value, so
// reordering the enumerators changes the generated keys.
enum class KEYS
{
    U64,
    STRING16,
    STRING64,
};

// All three vectors have the same length. lookups is a permutation of present, and missing shares
// no key with them.
template <typename KEY> struct KeySet
{
    std::vector<KEY> present; // in insertion order
    std::vector<KEY> lookups; // the present keys, shuffled
    std::vector<KEY> missing;
};

std::string RandomText(std::mt19937_64& random, size_t length)
{
    // 26 + 26 + 10 + 2 = 64 characters, so the remainder 0 to 63 reaches each of them and never
    // the terminating zero.
    static constexpr Char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::string text(length, ' ');
    for (Char& c : text)
        c = alphabet[random() % 64];
    return text;
}

template <typename KEY> const KeySet<KEY>& GetKeys(KEYS kind, Int n)
{
    // These statics exist once per KEY type, so integer and string keys have separate caches. The
    // lock is held while a set is generated: threads that ask for the same set wait for the first
    // one instead of generating it again.
    static std::mutex lock;
    static std::map<std::pair<Int, Int>, std::unique_ptr<KeySet<KEY>>> cache;
    std::lock_guard<std::mutex> guard(lock);
    // The map owns each set through a unique_ptr and no entry is ever removed, so the returned
    // reference stays valid after the lock is released and while other sets are added.
    auto& slot = cache[{Int(kind), n}];
    if (!slot)
    {
        slot = std::make_unique<KeySet<KEY>>();
        // The seed depends on size and kind alone, so every map gets identical keys: 1000 texts of
        // 16 characters use 1000 * 31 + 1 = 31001.
        std::mt19937_64 random(UInt64(n) * 31 + UInt64(kind));
        std::unordered_set<KEY> seen;
        // Draws until a key is new. Since seen covers both loops below, no key occurs twice in
        // present and none of the missing keys is present.
        auto make = [&]() -> KEY
        {
            for (;;)
            {
                KEY key;
                if constexpr (std::is_same_v<KEY, UInt64>)
                    key = random();
                else
                    key = RandomText(random, kind == KEYS::STRING16 ? 16 : 64);
                if (seen.insert(key).second)
                    return key;
            }
        };
        for (Int i = 0; i < n; ++i)
            slot->present.push_back(make());
        for (Int i = 0; i < n; ++i)
            slot->missing.push_back(make());
        // Shuffled so that finds and erases do not follow the insertion order, which would favour
        // maps that keep their entries in that order in memory.
        slot->lookups = slot->present;
        std::shuffle(slot->lookups.begin(), slot->lookups.end(), random);
    }
    return *slot;
}

// ---- The maps behind one interface

// The C heap without the kernel's block prefix: shows what the map's own layout costs apart from the
// allocator's per-block overhead.
struct CHeapAllocator
{
    // The source location is part of the interface that HashMap calls and has no use on the C
    // heap.
    static void* Alloc(Int size, const SourceLocation&) { return std::malloc(size_t(size)); }
    static void* AllocClear(Int size, const SourceLocation&) { return std::calloc(1, size_t(size)); }
    static void Free(void* block) { std::free(block); }
};

// Gives HashMap the same Insert, Find and Erase as the peers' wrappers, so the benchmark templates
// work with any of them.
template <typename KEY, typename COMPARE, typename ALLOCATOR = DefaultAllocator> struct ZelvoMap
{
    HashMap<KEY, UInt64, COMPARE, HashMapKeyValuePair, ALLOCATOR> map;
    void Insert(const KEY& key, UInt64 value)
    {
        Bool created;
        // The value is assigned whether or not the entry is new, as map[key] = value does in the
        // other wrappers; created only satisfies the signature.
        map.InsertEntry(key, created)->GetValue() = value;
    }
    Bool Find(const KEY& key) const { return map.Find(key) != nullptr; }
    void Erase(const KEY& key) { map.Erase(key); }
};

template <typename KEY, typename HASH> struct StdMap
{
    std::unordered_map<KEY, UInt64, HASH> map;
    void Insert(const KEY& key, UInt64 value) { map[key] = value; }
    Bool Find(const KEY& key) const { return map.find(key) != map.end(); }
    void Erase(const KEY& key) { map.erase(key); }
};

#if defined(ZELVO_BENCH_WITH_ABSL)
template <typename KEY, typename HASH> struct AbslMap
{
    absl::flat_hash_map<KEY, UInt64, HASH> map;
    void Insert(const KEY& key, UInt64 value) { map[key] = value; }
    Bool Find(const KEY& key) const { return map.find(key) != map.end(); }
    void Erase(const KEY& key) { map.erase(key); }
};
#endif

// Each map with its own hash for 64-bit keys, XXH3-64 for strings.
using ZelvoU64 = ZelvoMap<UInt64, DefaultCompare>;
using ZelvoU64CHeap = ZelvoMap<UInt64, DefaultCompare, CHeapAllocator>;
using StdU64 = StdMap<UInt64, std::hash<UInt64>>;
using ZelvoString = ZelvoMap<std::string, XxhCompare>;
using ZelvoStringCHeap = ZelvoMap<std::string, XxhCompare, CHeapAllocator>;
using StdString = StdMap<std::string, XxhHash>;
#if defined(ZELVO_BENCH_WITH_ABSL)
using AbslU64 = AbslMap<UInt64, absl::Hash<UInt64>>;
using AbslString = AbslMap<std::string, XxhHash>;
#endif

// Stores each key's insertion index as its value. Nothing is reserved beforehand, so every map
// grows by its own rules and the finds meet the table that this growth leaves.
template <typename KEY, typename MAP> std::unique_ptr<MAP> Build(const KeySet<KEY>& keys)
{
    auto map = std::make_unique<MAP>();
    for (size_t i = 0; i < keys.present.size(); ++i)
        map->Insert(keys.present[i], UInt64(i));
    return map;
}

// ---- The cases

// Insert and erase time only their own loop (manual time): building and freeing the map around it stay out.
using Clock = std::chrono::steady_clock;

template <typename KEY, typename MAP, KEYS KIND> void Insert(benchmark::State& state)
{
    const KeySet<KEY>& keys = GetKeys<KEY>(KIND, state.range(0));
    for (auto _ : state)
    {
        // A new, empty map for each iteration, as a second pass over the same map would only
        // overwrite existing values.
        auto map = std::make_unique<MAP>();
        Clock::time_point start = Clock::now();
        for (size_t i = 0; i < keys.present.size(); ++i)
            map->Insert(keys.present[i], UInt64(i));
        benchmark::DoNotOptimize(map.get());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One iteration looks up every key once, which is why the items are iterations times the map's
// size. The map is built once before the loop.
template <typename KEY, typename MAP, KEYS KIND> void FindHit(benchmark::State& state)
{
    const KeySet<KEY>& keys = GetKeys<KEY>(KIND, state.range(0));
    std::unique_ptr<MAP> map = Build<KEY, MAP>(keys);
    for (auto _ : state)
    {
        Int found = 0;
        // Summing the results and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the finds.
        for (const KEY& key : keys.lookups)
            found += map->Find(key);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Asks as many keys as the map holds, none of them in it, so each lookup has to run until absence
// is certain.
template <typename KEY, typename MAP, KEYS KIND> void FindMiss(benchmark::State& state)
{
    const KeySet<KEY>& keys = GetKeys<KEY>(KIND, state.range(0));
    std::unique_ptr<MAP> map = Build<KEY, MAP>(keys);
    for (auto _ : state)
    {
        Int found = 0;
        for (const KEY& key : keys.missing)
            found += map->Find(key);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename KEY, typename MAP, KEYS KIND> void Erase(benchmark::State& state)
{
    const KeySet<KEY>& keys = GetKeys<KEY>(KIND, state.range(0));
    for (auto _ : state)
    {
        // Erasing empties the map, so each iteration needs a full one again. It is built before
        // the clock starts and destroyed after the time has been taken.
        std::unique_ptr<MAP> map = Build<KEY, MAP>(keys);
        Clock::time_point start = Clock::now();
        for (const KEY& key : keys.lookups)
            map->Erase(key);
        benchmark::DoNotOptimize(map.get());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Lock-free finds of the synchronized map (sized once before it is shared), and the peer read by the
// same threads without writers.

using SyncU64 =
    HashMap<UInt64, UInt64, DefaultCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED>;

// Keeps one map per type and size for all threads. The first thread builds it under the lock, and
// the others receive it only when it is complete, so the readers never overlap with the inserts.
// GetKeys takes its own lock inside this one; it never calls back here, so the two cannot block
// each other.
template <typename MAP> const MAP& SharedMap(Int n, MAP* (*make)(const KeySet<UInt64>&))
{
    static std::mutex lock;
    static std::map<Int, std::unique_ptr<MAP>> maps;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = maps[n];
    if (!slot)
        slot.reset(make(GetKeys<UInt64>(KEYS::U64, n)));
    return *slot;
}

SyncU64* MakeSync(const KeySet<UInt64>& keys)
{
    auto* map = new SyncU64();
    // The table gets its size for all keys before the first insert, while no other thread can see
    // the map.
    if (!map->ResizeTable(Int(keys.present.size())))
        return map;
    for (size_t i = 0; i < keys.present.size(); ++i)
    {
        Bool created;
        map->InsertEntry(keys.present[i], created)->GetValue() = UInt64(i);
    }
    return map;
}

void SyncFindHit(benchmark::State& state)
{
    const KeySet<UInt64>& keys = GetKeys<UInt64>(KEYS::U64, state.range(0));
    const SyncU64& map = SharedMap<SyncU64>(state.range(0), &MakeSync);
    // Threads start at different places so that they do not read the same entries in step: with
    // 1000 keys, thread 3 starts at 23757 % 1000 = 757. The key set must not be empty, or the
    // remainder would divide by zero.
    size_t start = size_t(state.thread_index()) * 7919 % keys.lookups.size();
    for (auto _ : state)
    {
        Int found = 0;
        // From the start to the end, then from 0 up to the start: each thread asks every key
        // exactly once per iteration without a wrap test in each step.
        for (size_t i = start; i < keys.lookups.size(); ++i)
            found += map.Find(keys.lookups[i]) != nullptr;
        for (size_t i = 0; i < start; ++i)
            found += map.Find(keys.lookups[i]) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

#if defined(ZELVO_BENCH_WITH_ABSL)
AbslU64* MakeAbsl(const KeySet<UInt64>& keys)
{
    auto* map = new AbslU64();
    for (size_t i = 0; i < keys.present.size(); ++i)
        map->Insert(keys.present[i], UInt64(i));
    return map;
}

void AbslSharedFindHit(benchmark::State& state)
{
    const KeySet<UInt64>& keys = GetKeys<UInt64>(KEYS::U64, state.range(0));
    // The map is reached only through a const reference and never changes once shared, which is
    // what lets several threads read it without a lock.
    const AbslU64& map = SharedMap<AbslU64>(state.range(0), &MakeAbsl);
    size_t start = size_t(state.thread_index()) * 7919 % keys.lookups.size();
    for (auto _ : state)
    {
        Int found = 0;
        for (size_t i = start; i < keys.lookups.size(); ++i)
            found += map.Find(keys.lookups[i]);
        for (size_t i = 0; i < start; ++i)
            found += map.Find(keys.lookups[i]);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
#endif

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

// NAME must be a string literal, because it is joined to the prefix at compile time. KIND has to
// fit KEY: for strings, any kind other than STRING16 yields 64-character texts. One use registers
// four benchmarks at four sizes, 16 runs in all, and the caller supplies the last semicolon.
#define ZELVO_MAP_CASES(NAME, KEY, MAP, KIND)                                                                          \
    BENCHMARK(Insert<KEY, MAP, KIND>)->Name("Insert/" NAME)->Apply(Sizes);                                             \
    BENCHMARK(FindHit<KEY, MAP, KIND>)->Name("FindHit/" NAME)->Apply(Sizes);                                           \
    BENCHMARK(FindMiss<KEY, MAP, KIND>)->Name("FindMiss/" NAME)->Apply(Sizes);                                         \
    BENCHMARK(Erase<KEY, MAP, KIND>)->Name("Erase/" NAME)->Apply(Sizes)->UseManualTime()

ZELVO_MAP_CASES("u64/zelvo", UInt64, ZelvoU64, KEYS::U64);
ZELVO_MAP_CASES("u64/zelvo-cheap", UInt64, ZelvoU64CHeap, KEYS::U64);
ZELVO_MAP_CASES("u64/std", UInt64, StdU64, KEYS::U64);
ZELVO_MAP_CASES("str16/zelvo", std::string, ZelvoString, KEYS::STRING16);
ZELVO_MAP_CASES("str16/zelvo-cheap", std::string, ZelvoStringCHeap, KEYS::STRING16);
ZELVO_MAP_CASES("str16/std", std::string, StdString, KEYS::STRING16);
ZELVO_MAP_CASES("str64/zelvo", std::string, ZelvoString, KEYS::STRING64);
ZELVO_MAP_CASES("str64/std", std::string, StdString, KEYS::STRING64);
#if defined(ZELVO_BENCH_WITH_ABSL)
ZELVO_MAP_CASES("u64/absl", UInt64, AbslU64, KEYS::U64);
ZELVO_MAP_CASES("str16/absl", std::string, AbslString, KEYS::STRING16);
ZELVO_MAP_CASES("str64/absl", std::string, AbslString, KEYS::STRING64);
#endif

// Real time makes the 8-thread rate the joint throughput of all threads by the wall clock.
BENCHMARK(SyncFindHit)->Name("SyncFindHit/u64/zelvo")->Apply(Sizes)->Threads(1)->Threads(8)->UseRealTime();
#if defined(ZELVO_BENCH_WITH_ABSL)
BENCHMARK(AbslSharedFindHit)
    ->Name("SyncFindHit/u64/absl-readonly")
    ->Apply(Sizes)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
#endif

} // namespace
