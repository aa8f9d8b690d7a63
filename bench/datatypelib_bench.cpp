// The data type library's caches: GetDataType hits for ids of 5, 30 and 80 characters on 1 and 8 threads against a
// std::unordered_map from std::string to DataType behind a std::shared_mutex and without a lock (the floor);
// GetMemberMap and ConcatMemberMap hits against std::unordered_map behind a std::mutex; and the longest chain of the
// member-map cache (fixed at 1024 buckets) after 10^4 and 10^5 distinct maps.
#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/datatypelib.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;

namespace
{

// These lengths must match the Arg values of the GetDataType benchmarks, because LengthIndex maps
// any other length to entry 0.
const Int ID_LENGTHS[] = {5, 30, 80};

// The ids and records that both sides of the comparison look up. Both containers holding
// pointed-to objects are deques, since push_back on a deque leaves existing elements where they
// are. A vector would move them, breaking the ids, which are made without copying their text, and
// the record addresses given to the library and to peer.
struct Types
{
    std::deque<std::string> texts;
    std::deque<DataTypeImpl> records;
    std::vector<Id> ids;
    std::unordered_map<std::string, DataType> peer;
    std::shared_mutex peerMutex;

    Types()
    {
        if (!StartObjectSystem())
            return;
        for (Int length : ID_LENGTHS)
        {
            // The base text has 20 characters. For 5 it is cut to "net.z" and becomes "tet.z"
            // after the next step; for 30 and 80 it is padded with 10 and 60 letters x.
            std::string text = "net.zelvo.bench.type";
            text.resize(size_t(length), 'x');
            text[0] = 't';
            texts.push_back(text);
            Id id;
            static_cast<void>(Id::Init(id, texts.back().c_str(), false));
            ids.push_back(id);
            records.push_back(MakeNativeDataType<Int32>(id));
            static_cast<void>(PrivateRegisterDataType(records.back()));
            // The peer map holds a handle to the very record registered with the library, so the
            // two lookups differ in how they search, not in what they find.
            peer.emplace(texts.back(), DataType(&records.back()));
        }
    }
};

// Initialization of a local static is thread-safe: with 8 threads the first one builds the types
// while the others wait, so the object system is started once.
Types& GetTypes()
{
    static Types types;
    return types;
}

size_t LengthIndex(Int length)
{
    for (size_t i = 0; i < std::size(ID_LENGTHS); ++i)
    {
        if (ID_LENGTHS[i] == length)
            return i;
    }
    return 0;
}

void BM_GetDataType_Library(benchmark::State& state)
{
    Types& types = GetTypes();
    // The id is picked before the loop, so the search in LengthIndex is not timed.
    const Id& id = types.ids[LengthIndex(state.range(0))];
    for (auto _ : state)
    {
        Result<DataType> found = GetDataType(id);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GetDataType_Library)->Arg(5)->Arg(30)->Arg(80)->Threads(1)->Threads(8);

void BM_GetDataType_SharedMutexMap(benchmark::State& state)
{
    Types& types = GetTypes();
    const std::string& key = types.texts[LengthIndex(state.range(0))];
    for (auto _ : state)
    {
        // The lock lasts to the end of the pass, so copying the handle out of the map happens
        // under it as well.
        std::shared_lock<std::shared_mutex> lock(types.peerMutex);
        auto found = types.peer.find(key);
        DataType type = found != types.peer.end() ? found->second : DataType();
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_GetDataType_SharedMutexMap)->Arg(5)->Arg(30)->Arg(80)->Threads(1)->Threads(8);

void BM_GetDataType_UnlockedMap(benchmark::State& state)
{
    Types& types = GetTypes();
    const std::string& key = types.texts[LengthIndex(state.range(0))];
    for (auto _ : state)
    {
        // Going without a lock works because peer is not changed after the constructor of Types
        // has filled it; the threads merely read.
        auto found = types.peer.find(key);
        DataType type = found != types.peer.end() ? found->second : DataType();
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_GetDataType_UnlockedMap)->Arg(5)->Arg(30)->Arg(80)->Threads(1)->Threads(8);

// ---- Member maps

const Int MAP_INDICES[] = {3, 1, 4, 1, 5, 9};
const Int SECOND_INDICES[] = {5, 0, 2};

// Transparent, so that a lookup hashes the caller's indices in place as the library does.
struct VectorHash
{
    using is_transparent = void;
    size_t operator()(std::span<const Int> v) const
    {
        // Adding 1 to each index makes zeros count. Without it an empty list, {0} and {0, 0} would
        // all hash to 0; with it the empty list gives 0 and {0} gives 1. The multiplication makes
        // the order matter, and its unsigned overflow simply wraps.
        size_t h = 0;
        for (Int x : v)
            h = h * 0x9E3779B97F4A7C15ull + size_t(x) + 1;
        return h;
    }
    // Stored keys go through the span overload too. A vector and a span with the same indices must
    // hash alike, or find would look in the wrong bucket.
    size_t operator()(const std::vector<Int>& v) const { return (*this)(std::span<const Int>(v)); }
};
struct VectorEqual
{
    using is_transparent = void;
    bool operator()(std::span<const Int> a, std::span<const Int> b) const
    {
        // The form with both end iterators compares the lengths as well, so a list does not equal
        // a longer one that begins with it.
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};
struct PairHash
{
    size_t operator()(const std::pair<const void*, const void*>& p) const
    {
        // The factor 31 makes the order of the pair count; a plain sum would give (a, b) and (b,
        // a) the same hash.
        return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
    }
};

struct PeerMemberMaps
{
    std::mutex mutex;
    std::unordered_map<std::vector<Int>, const MemberMap*, VectorHash, VectorEqual> maps;
    std::unordered_map<std::pair<const void*, const void*>, const MemberMap*, PairHash> concatenations;
};

PeerMemberMaps& GetPeerMemberMaps()
{
    static PeerMemberMaps peer;
    return peer;
}

void BM_GetMemberMap_Library(benchmark::State& state)
{
    // Called for its effect alone: building the types starts the object system that the library
    // call relies on.
    GetTypes();
    for (auto _ : state)
    {
        Result<const MemberMap*> map = DataTypeLib::GetMemberMap(Block<const Int>(MAP_INDICES));
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_GetMemberMap_Library)->Threads(1)->Threads(8);

void BM_GetMemberMap_MutexMap(benchmark::State& state)
{
    PeerMemberMaps& peer = GetPeerMemberMaps();
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        // Every thread of the run comes through here, hence the lock. Once the key is present, a
        // further emplace changes nothing. The mapped pointer may be null because the loop looks
        // at nothing but the iterator.
        peer.maps.emplace(std::vector<Int>(std::begin(MAP_INDICES), std::end(MAP_INDICES)), nullptr);
    }
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        auto found = peer.maps.find(std::span<const Int>(MAP_INDICES));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GetMemberMap_MutexMap)->Threads(1)->Threads(8);

void BM_ConcatMemberMap_Library(benchmark::State& state)
{
    GetTypes();
    // Both operands are fetched before the loop, so the timing covers the concatenation lookup
    // alone.
    const MemberMap* first = DataTypeLib::GetMemberMap(Block<const Int>(MAP_INDICES)).GetValue();
    const MemberMap* second = DataTypeLib::GetMemberMap(Block<const Int>(SECOND_INDICES)).GetValue();
    for (auto _ : state)
    {
        Result<const MemberMap*> map = DataTypeLib::ConcatMemberMap(first, second);
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_ConcatMemberMap_Library)->Threads(1)->Threads(8);

void BM_ConcatMemberMap_MutexMap(benchmark::State& state)
{
    GetTypes();
    PeerMemberMaps& peer = GetPeerMemberMaps();
    const MemberMap* first = DataTypeLib::GetMemberMap(Block<const Int>(MAP_INDICES)).GetValue();
    const MemberMap* second = DataTypeLib::GetMemberMap(Block<const Int>(SECOND_INDICES)).GetValue();
    // The key consists of the two map addresses, not their indices, so hashing it costs the same
    // however long the maps are.
    std::pair<const void*, const void*> key{first, second};
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        peer.concatenations.emplace(key, first);
    }
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        auto found = peer.concatenations.find(key);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ConcatMemberMap_MutexMap)->Threads(1)->Threads(8);

// ---- Chains

// Fills the member-map cache up to range(0) entries and reports its longest chain and the average.
void BM_MemberMapChains(benchmark::State& state)
{
    GetTypes();
    // Kept across runs, so that the run for 100000 goes on with fresh indices where the one for
    // 10000 stopped, instead of asking for maps that already exist.
    static Int next = 0;
    Int wanted = state.range(0);
    for (auto _ : state)
    {
        // The info walks every chain, so it is asked once.
        Int missing = wanted - GetDataTypeLibMapInfo(DATATYPELIB_MAP::MEMBER_MAPS).count;
        // Tops up the entries already there. If the cache holds enough, missing is zero or
        // negative and nothing is added.
        for (Int i = 0; i < missing; ++i, ++next)
        {
            // The first index differs on each pass, so no two lists are equal: 3 gives {3, 22, 2}.
            const Int indices[] = {next, next * 7 + 1, 2};
            benchmark::DoNotOptimize(DataTypeLib::GetMemberMap(Block<const Int>(indices)));
        }
    }
    DataTypeLibMapInfo info = GetDataTypeLibMapInfo(DATATYPELIB_MAP::MEMBER_MAPS);
    state.counters["entries"] = double(info.count);
    // The mask is one less than the number of buckets, 1023 for 1024. With 100000 entries the
    // average chain is then about 97.7.
    state.counters["buckets"] = double(info.mask + 1);
    state.counters["longestChain"] = double(info.longestChain);
    state.counters["averageChain"] = double(info.count) / double(info.mask + 1);
}
// A second iteration would find the cache already filled and time next to nothing. The smaller
// size has to run first, as nothing here removes entries and its figures would otherwise describe
// the fuller cache.
BENCHMARK(BM_MemberMapChains)->Arg(10000)->Arg(100000)->Iterations(1);

} // namespace
