// The instance caches of the parametric types beside their peers. Hits: Instantiate of const, pointer and cowref
// through slot 1 of the object, with one hot element (int32) and with 10^3 elements, on 1 and 8 threads, against
// tbb::concurrent_unordered_map (lock-free lookups) and absl::flat_hash_map under a std::shared_mutex (the floor)
// that map the element's address to the same instance record; every contender hands out one reference of the record
// and drops it again. Tuple-key hits: (int32 a,int64 b) and a tuple of four named members against the same peers
// keyed by the member list (types and name records). Strided copies: CopyFrom and MoveFrom of 10^3 to 10^7 values of
// the trivially copyable (int32,int32,int32) and (int64,int64), at a stride of their size (the block path) and of
// twice it, against memcpy/memmove of the same bytes and a plain loop over the values' struct, in bytes per second;
// and of (int64,counted), which goes member by member, against a loop of the member operations.
// Member maps: the cached map of {int32 a,int64 b} onto {int64 b,int32 c,int32 a} through GetMemberMapOfTypes,
// against std::unordered_map under a std::mutex and tbb::concurrent_unordered_map keyed by the pair of records.
// Misses: 10^4 new pointer types (int32*, int32**, ...) against the peers' inserts of 10^4 keys.
// Then the longest chain of a cache of 1024 buckets at 10^4 and 10^5 instances, and the bucket spread of PointerHash
// over 16-byte-aligned heap addresses next to splitmix64 (counters).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <tbb/concurrent_unordered_map.h>

#include "bench_support.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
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

// Each fixture is made on first use, after the object system started, and dropped by ReleaseFixture before it shuts
// down.
template <typename FIXTURE> std::unique_ptr<FIXTURE>& Slot()
{
    static std::unique_ptr<FIXTURE> fixture;
    return fixture;
}

template <typename FIXTURE> FIXTURE& Get()
{
    static FIXTURE* const made = (Slot<FIXTURE>() = std::make_unique<FIXTURE>()).get();
    return *made;
}

// The fixture, or null when it could not be made (the benchmark is skipped with the message).
template <typename FIXTURE> FIXTURE* Ready(benchmark::State& state, const char* message)
{
    FIXTURE& fixture = Get<FIXTURE>();
    if (fixture.ok)
        return &fixture;
    state.SkipWithError(message);
    return nullptr;
}

// The block instances of the chain measurement, one reference each.
std::vector<DataType>& ChainInstances()
{
    static std::vector<DataType> kept;
    return kept;
}

// ---- Hits

// Arguments: the kind and the key count (1: int32 alone). Each thread walks the keys from its own offset.
template <typename LOOKUP> void Hits(benchmark::State& state, LOOKUP lookup)
{
    Fixture* ready = Ready<Fixture>(state, "the instances could not be made");
    if (!ready)
        return;
    Fixture& fixture = *ready;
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

// ---- Tuple keys

// The peers' key of a member list as the tuple set keys it: each member's type and name record (names are
// interned, so equal names share their record) and the count.
constexpr Int MAX_KEY_MEMBERS = 4;
struct MemberListKey
{
    const void* words[2 * MAX_KEY_MEMBERS] = {};
    Int count = 0;

    explicit MemberListKey(Block<const Member> members) : count(members.GetCount())
    {
        for (Int i = 0; i < count && i < MAX_KEY_MEMBERS; ++i)
        {
            words[2 * i] = members[i].type.GetPointer();
            words[2 * i + 1] = members[i].name.GetRecord();
        }
    }
    bool operator==(const MemberListKey& other) const
    {
        return count == other.count && std::equal(words, words + 2 * count, other.words);
    }
};

struct MemberListHash
{
    size_t operator()(const MemberListKey& key) const
    {
        UInt64 hash = UInt64(key.count);
        for (Int i = 0; i < 2 * key.count; ++i)
            hash = SplitMix64(hash ^ UInt64(reinterpret_cast<UIntPtr>(key.words[i])));
        return size_t(hash);
    }
};

using TbbTupleMap = tbb::concurrent_unordered_map<MemberListKey, const void*, MemberListHash>;
struct SharedAbslTupleMap
{
    absl::flat_hash_map<MemberListKey, const void*, MemberListHash> map;
    mutable std::shared_mutex lock;
};

InternedId MemberName(const char* text)
{
    InternedId name;
    static_cast<void>(InternedId::InitFromCharPtr(name, text, true));
    return name;
}

// (int32 a,int64 b) and (int32 a,int64 b,int32 c,int64 d), one reference each kept here, and the peers' maps from
// their member lists to the same records.
struct TupleFixture
{
    Bool ok = false;
    const ParametricType* tuples = nullptr;
    std::vector<Member> lists[2];
    std::vector<DataType> instances;
    TbbTupleMap tbb;
    SharedAbslTupleMap absl;

    TupleFixture()
    {
        tuples = GetParametricType(g_tupleParametricTypeDeclaration);
        if (!tuples)
            return;
        const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
        const DataType int64(&GetIntegerDataType(INTEGER_TYPE::INT64));
        lists[0] = {{int32, MemberName("a")}, {int64, MemberName("b")}};
        lists[1] = {
            {int32, MemberName("a")}, {int64, MemberName("b")}, {int32, MemberName("c")}, {int64, MemberName("d")}};
        for (const std::vector<Member>& list : lists)
        {
            const Block<const Member> members(list.data(), Int(list.size()));
            Result<DataType> made = tuples->Instantiate(members);
            if (!made)
                return;
            tbb.emplace(MemberListKey(members), made.GetValue().GetPointer());
            absl.map.emplace(MemberListKey(members), made.GetValue().GetPointer());
            instances.push_back(std::move(made).GetValue());
        }
        ok = std::string(instances[0]->_id.GetText()) == "(int32 a,int64 b)";
    }
};

// Argument: the member count (2 or 4).
template <typename LOOKUP> void TupleHits(benchmark::State& state, LOOKUP lookup)
{
    TupleFixture* ready = Ready<TupleFixture>(state, "the tuples could not be made");
    if (!ready)
        return;
    TupleFixture& fixture = *ready;
    const std::vector<Member>& list = fixture.lists[state.range(0) == 2 ? 0 : 1];
    const Block<const Member> members(list.data(), Int(list.size()));
    for (auto _ : state)
        lookup(fixture, members);
    state.SetItemsProcessed(state.iterations());
}

void BM_TupleHit_Slot1(benchmark::State& state)
{
    TupleHits(state,
              [](TupleFixture& fixture, Block<const Member> members)
              {
                  Result<DataType> instance = fixture.tuples->GetInterface().instantiate(*fixture.tuples, members, {});
                  benchmark::DoNotOptimize(instance);
              });
}

void BM_TupleHit_TbbConcurrentUnorderedMap(benchmark::State& state)
{
    TupleHits(state,
              [](TupleFixture& fixture, Block<const Member> members)
              {
                  auto found = fixture.tbb.find(MemberListKey(members));
                  DataType instance(found == fixture.tbb.end() ? nullptr
                                                               : static_cast<const DataTypeImpl*>(found->second));
                  benchmark::DoNotOptimize(instance);
              });
}

void BM_TupleHit_AbslFlatHashMapSharedMutex(benchmark::State& state)
{
    TupleHits(state,
              [](TupleFixture& fixture, Block<const Member> members)
              {
                  const MemberListKey key(members);
                  DataType instance;
                  {
                      std::shared_lock<std::shared_mutex> lock(fixture.absl.lock);
                      auto found = fixture.absl.map.find(key);
                      if (found != fixture.absl.map.end())
                          instance = DataType(static_cast<const DataTypeImpl*>(found->second));
                  }
                  benchmark::DoNotOptimize(instance);
              });
}

void TupleHitArguments(benchmark::internal::Benchmark* bench)
{
    bench->ArgName("members")->Arg(2)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_TupleHit_Slot1)->Apply(TupleHitArguments);
BENCHMARK(BM_TupleHit_TbbConcurrentUnorderedMap)->Apply(TupleHitArguments);
BENCHMARK(BM_TupleHit_AbslFlatHashMapSharedMutex)->Apply(TupleHitArguments);

// ---- Strided copies of tuple values

// The tuples: (int32,int32,int32) and (int64,int64), both trivially copyable, and (int64,counted), whose counted
// member (an int64 that counts the calls of its copy and move) makes the tuple copy member by member.
enum TUPLE_SHAPE : Int
{
    SHAPE_INT32X3,
    SHAPE_INT64X2,
    SHAPE_COUNTED,
    SHAPE_COUNT,
};

struct Int32x3
{
    Int32 a, b, c;
};
struct Int64x2
{
    Int64 a, b;
};

Int64 g_memberCalls = 0;

void CopyInt64s(void* destination, Int destinationStride, const void* source, Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
        std::memcpy(static_cast<char*>(destination) + i * destinationStride,
                    static_cast<const char*>(source) + i * sourceStride, 8);
}

const DataTypeImpl* CountedInt64()
{
    static DataTypeImpl* const record = []
    {
        auto* made = new DataTypeImpl(GetIntegerDataType(INTEGER_TYPE::INT64));
        static_cast<void>(Id::Init(made->_id, "bench.countedint64", false));
        made->_valueKind = made->_valueKind & ~VALUEKIND::TRIVIALLY_COPYABLE;
        made->_copyFrom = [](const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                             Int sourceStride, Int count) -> Result<void>
        {
            ++g_memberCalls;
            CopyInt64s(destination, destinationStride, source, sourceStride, count);
            return OK;
        };
        made->_moveFrom =
            [](const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
        {
            ++g_memberCalls;
            CopyInt64s(destination, destinationStride, source, sourceStride, count);
        };
        return made;
    }();
    return record;
}

struct CopyFixture
{
    Bool ok = false;
    DataType tuples[SHAPE_COUNT];
    std::vector<char> source;
    std::vector<char> destination;

    CopyFixture()
    {
        const ParametricType* object = GetParametricType(g_tupleParametricTypeDeclaration);
        if (!object)
            return;
        const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
        const DataType int64(&GetIntegerDataType(INTEGER_TYPE::INT64));
        const std::vector<Member> lists[SHAPE_COUNT] = {
            {{int32, {}}, {int32, {}}, {int32, {}}},
            {{int64, {}}, {int64, {}}},
            {{int64, {}}, {DataType(CountedInt64()), {}}},
        };
        for (Int shape = 0; shape < SHAPE_COUNT; ++shape)
        {
            Result<DataType> made =
                object->Instantiate(Block<const Member>(lists[shape].data(), Int(lists[shape].size())));
            if (!made)
                return;
            tuples[shape] = std::move(made).GetValue();
        }
        ok = tuples[SHAPE_INT32X3]->_size == 12 && tuples[SHAPE_INT64X2]->_size == 16 &&
             tuples[SHAPE_INT32X3]->HasKind(VALUEKIND::TRIVIALLY_COPYABLE) &&
             tuples[SHAPE_INT64X2]->HasKind(VALUEKIND::TRIVIALLY_COPYABLE) &&
             !tuples[SHAPE_COUNTED]->HasKind(VALUEKIND::TRIVIALLY_COPYABLE);
    }
};

// Arguments: the shape, the value count and the stride in value sizes (1: the block path). The two buffers grow to
// the largest case asked and are written before the timing starts. Bytes processed: those of the values.
struct CopyCase
{
    const DataTypeImpl* type = nullptr;
    char* destination = nullptr;
    char* source = nullptr;
    Int count = 0;
    Int stride = 0;
};

template <typename COPY> void StridedCopies(benchmark::State& state, COPY copy)
{
    CopyFixture* ready = Ready<CopyFixture>(state, "the tuples could not be made");
    if (!ready)
        return;
    CopyFixture& fixture = *ready;
    CopyCase c;
    c.type = fixture.tuples[state.range(0)].GetPointer();
    c.count = Int(state.range(1));
    c.stride = c.type->_size * Int(state.range(2));
    const size_t bytes = size_t(c.count * c.stride);
    if (fixture.source.size() < bytes)
    {
        fixture.source.assign(bytes, 1);
        fixture.destination.assign(bytes, 0);
    }
    c.source = fixture.source.data();
    c.destination = fixture.destination.data();
    g_memberCalls = 0;
    for (auto _ : state)
    {
        copy(c);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * c.count * c.type->_size);
    state.counters["member_calls_per_value"] =
        double(g_memberCalls) / double(std::max<Int64>(1, Int64(state.iterations()) * c.count));
}

void BM_TupleCopy_CopyFrom(benchmark::State& state)
{
    StridedCopies(state,
                  [](const CopyCase& c)
                  {
                      Result<void> copied =
                          c.type->_copyFrom(c.type, c.destination, c.stride, c.source, c.stride, c.count);
                      benchmark::DoNotOptimize(copied);
                  });
}

void BM_TupleMove_MoveFrom(benchmark::State& state)
{
    StridedCopies(state, [](const CopyCase& c)
                  { c.type->_moveFrom(c.type, c.destination, c.stride, c.source, c.stride, c.count); });
}

// The same bytes in one piece (whatever the stride).
void BM_TupleCopy_Memcpy(benchmark::State& state)
{
    StridedCopies(state,
                  [](const CopyCase& c) { std::memcpy(c.destination, c.source, size_t(c.count * c.type->_size)); });
}

void BM_TupleMove_Memmove(benchmark::State& state)
{
    StridedCopies(state,
                  [](const CopyCase& c) { std::memmove(c.destination, c.source, size_t(c.count * c.type->_size)); });
}

// The loop a program writes over the values' own struct, at the stride.
template <typename T> void PlainLoop(const CopyCase& c)
{
    const Int step = c.stride / Int(sizeof(T));
    T* destination = reinterpret_cast<T*>(c.destination);
    const T* source = reinterpret_cast<const T*>(c.source);
    for (Int i = 0; i < c.count; ++i)
        destination[i * step] = source[i * step];
}

void BM_TupleCopy_PlainLoop(benchmark::State& state)
{
    StridedCopies(state,
                  [](const CopyCase& c) { c.type->_size == 12 ? PlainLoop<Int32x3>(c) : PlainLoop<Int64x2>(c); });
}

void BM_TupleMove_PlainLoop(benchmark::State& state)
{
    StridedCopies(state,
                  [](const CopyCase& c) { c.type->_size == 12 ? PlainLoop<Int32x3>(c) : PlainLoop<Int64x2>(c); });
}

// The member-wise peer: each value's members through their own operations, one value at a time.
template <Bool MOVE> void MemberLoop(const CopyCase& c)
{
    const DataTypeImpl* members[] = {&GetIntegerDataType(INTEGER_TYPE::INT64), CountedInt64()};
    for (Int i = 0; i < c.count; ++i)
    {
        char* destination = c.destination + i * c.stride;
        char* source = c.source + i * c.stride;
        for (Int m = 0; m < 2; ++m)
        {
            const DataTypeImpl* member = members[m];
            if constexpr (MOVE)
                member->_moveFrom(member, destination + 8 * m, 0, source + 8 * m, 0, 1);
            else
                benchmark::DoNotOptimize(member->_copyFrom(member, destination + 8 * m, 0, source + 8 * m, 0, 1));
        }
    }
}

void BM_TupleCopy_MemberLoop(benchmark::State& state)
{
    StridedCopies(state, &MemberLoop<false>);
}

void BM_TupleMove_MemberLoop(benchmark::State& state)
{
    StridedCopies(state, &MemberLoop<true>);
}

void CopyArguments(benchmark::internal::Benchmark* bench, std::initializer_list<Int> shapes)
{
    bench->ArgNames({"shape", "n", "stride"});
    for (Int shape : shapes)
    {
        for (Int count = 1000; count <= 10000000; count *= 10)
        {
            bench->Args({shape, count, 1});
            bench->Args({shape, count, 2});
        }
    }
}

void AllShapes(benchmark::internal::Benchmark* bench)
{
    CopyArguments(bench, {SHAPE_INT32X3, SHAPE_INT64X2, SHAPE_COUNTED});
}
void TrivialShapes(benchmark::internal::Benchmark* bench)
{
    CopyArguments(bench, {SHAPE_INT32X3, SHAPE_INT64X2});
}
void CountedShape(benchmark::internal::Benchmark* bench)
{
    CopyArguments(bench, {SHAPE_COUNTED});
}

BENCHMARK(BM_TupleCopy_CopyFrom)->Apply(AllShapes);
BENCHMARK(BM_TupleCopy_Memcpy)->Apply(TrivialShapes);
BENCHMARK(BM_TupleCopy_PlainLoop)->Apply(TrivialShapes);
BENCHMARK(BM_TupleCopy_MemberLoop)->Apply(CountedShape);
BENCHMARK(BM_TupleMove_MoveFrom)->Apply(AllShapes);
BENCHMARK(BM_TupleMove_Memmove)->Apply(TrivialShapes);
BENCHMARK(BM_TupleMove_PlainLoop)->Apply(TrivialShapes);
BENCHMARK(BM_TupleMove_MemberLoop)->Apply(CountedShape);

// ---- Member maps

// The map of {int32 a,int64 b} onto {int64 b,int32 c,int32 a} (2, 0) from the library's per-record cache, against
// std::unordered_map under a std::mutex and tbb::concurrent_unordered_map keyed by the pair of records.
struct TypePair
{
    const void* source = nullptr;
    const void* target = nullptr;
    bool operator==(const TypePair& other) const { return source == other.source && target == other.target; }
};

struct TypePairHash
{
    size_t operator()(const TypePair& key) const
    {
        return size_t(SplitMix64(SplitMix64(UInt64(reinterpret_cast<UIntPtr>(key.source))) ^
                                 UInt64(reinterpret_cast<UIntPtr>(key.target))));
    }
};

struct MemberMapFixture
{
    Bool ok = false;
    DataType source;
    DataType target;
    TypePair key;
    std::unordered_map<TypePair, const MemberMap*, TypePairHash> unordered;
    std::mutex lock;
    tbb::concurrent_unordered_map<TypePair, const MemberMap*, TypePairHash> tbb;

    MemberMapFixture()
    {
        const ParametricType* containers = GetParametricType(g_containerParametricTypeDeclaration);
        if (!containers)
            return;
        const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
        const DataType int64(&GetIntegerDataType(INTEGER_TYPE::INT64));
        const Member sourceMembers[] = {{int32, MemberName("a")}, {int64, MemberName("b")}};
        const Member targetMembers[] = {{int64, MemberName("b")}, {int32, MemberName("c")}, {int32, MemberName("a")}};
        Result<DataType> madeSource = containers->Instantiate(Block<const Member>(sourceMembers, 2));
        Result<DataType> madeTarget = containers->Instantiate(Block<const Member>(targetMembers, 3));
        if (!madeSource || !madeTarget)
            return;
        source = std::move(madeSource).GetValue();
        target = std::move(madeTarget).GetValue();
        Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(source, target);
        if (!map || !map.GetValue() || map.GetValue()->_count != 2 || map.GetValue()->GetIndices()[0] != 2)
            return;
        key = TypePair{source.GetPointer(), target.GetPointer()};
        // Other pairs beside it, as a program's cache would hold.
        for (Int i = 0; i < KEY_COUNT; ++i)
        {
            unordered.emplace(TypePair{&key, reinterpret_cast<const void*>(UIntPtr(i))}, nullptr);
            tbb.emplace(TypePair{&key, reinterpret_cast<const void*>(UIntPtr(i))}, nullptr);
        }
        unordered.emplace(key, map.GetValue());
        tbb.emplace(key, map.GetValue());
        ok = true;
    }
};

template <typename LOOKUP> void MemberMapHits(benchmark::State& state, LOOKUP lookup)
{
    MemberMapFixture* ready = Ready<MemberMapFixture>(state, "the containers or their member map could not be made");
    if (!ready)
        return;
    MemberMapFixture& fixture = *ready;
    for (auto _ : state)
        benchmark::DoNotOptimize(lookup(fixture));
    state.SetItemsProcessed(state.iterations());
}

void BM_MemberMapHit_GetMemberMapOfTypes(benchmark::State& state)
{
    MemberMapHits(state,
                  [](MemberMapFixture& fixture)
                  {
                      Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(fixture.source, fixture.target);
                      return map ? map.GetValue() : nullptr;
                  });
}

void BM_MemberMapHit_UnorderedMapMutex(benchmark::State& state)
{
    MemberMapHits(state,
                  [](MemberMapFixture& fixture) -> const MemberMap*
                  {
                      const TypePair key{fixture.source.GetPointer(), fixture.target.GetPointer()};
                      std::lock_guard<std::mutex> lock(fixture.lock);
                      auto found = fixture.unordered.find(key);
                      return found == fixture.unordered.end() ? nullptr : found->second;
                  });
}

void BM_MemberMapHit_TbbConcurrentUnorderedMap(benchmark::State& state)
{
    MemberMapHits(state,
                  [](MemberMapFixture& fixture) -> const MemberMap*
                  {
                      const TypePair key{fixture.source.GetPointer(), fixture.target.GetPointer()};
                      auto found = fixture.tbb.find(key);
                      return found == fixture.tbb.end() ? nullptr : found->second;
                  });
}

BENCHMARK(BM_MemberMapHit_GetMemberMapOfTypes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemberMapHit_UnorderedMapMutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemberMapHit_TbbConcurrentUnorderedMap)->Threads(1)->Threads(8)->UseRealTime();

// ---- Misses

// Each round makes MISS_COUNT new pointer types from a new element of its own: element*, element**, ... Every
// round leaves its records in the pointer cache, whose table stays at 1024 buckets.
void BM_Miss_PointerChain_Slot1(benchmark::State& state)
{
    Fixture* ready = Ready<Fixture>(state, "the instances could not be made");
    if (!ready)
        return;
    Fixture& fixture = *ready;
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

// The references held here go before the object system shuts down.
void ReleaseFixture()
{
    Slot<Fixture>().reset();
    Slot<TupleFixture>().reset();
    Slot<CopyFixture>().reset();
    Slot<MemberMapFixture>().reset();
    std::vector<DataType>().swap(ChainInstances());
}

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true, &ReleaseFixture);
}
