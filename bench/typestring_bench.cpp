// The type-string parser beside the floor of any text-to-type map. ParseDataType of identifiers ("int32", a
// registered id of 100 characters), postfixes ("int32*", "int32-cR", the long id with "*"), a parametric instance
// by id, an enumeration, a generic instantiation, a named tuple and a container, on 1 and 8 threads, against a lookup
// of the same text in std::unordered_map<std::string, const void*> and absl::flat_hash_map<std::string, const void*>
// (1000 other keys beside them), and against the lookups of the text's parts one after the other (what a composite
// costs a map: its ids, parametric types and names). ParseInt of "1234567," runs beside std::from_chars. The counter
// "allocs" is the allocations of one parse after a warm-up, through the allocation hook and the thread's allocator.
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/datatypelib.h"

using namespace zelvo;

namespace
{

constexpr Int OTHER_KEYS = 1000;

// A registered id of 100 characters: longer than the parser's inline buffer, so it is read in place at the end
// of the text and copied to the heap when a postfix follows.
const std::string& LongId()
{
    static const std::string id = []
    {
        std::string text = "net.zelvo.bench.typestring.registered.";
        text.resize(100, 'x');
        return text;
    }();
    return id;
}

struct Text
{
    std::string text;
    std::vector<std::string> parts; // the ids and names a map would look up for it
};

const std::vector<Text>& Texts()
{
    static const std::vector<Text> texts = {
        {"int32", {"int32"}},
        {"int32*", {"int32", "net.zelvo.parametrictype.pointer"}},
        {"int32-cR", {"int32", "net.zelvo.parametrictype.const", "net.zelvo.parametrictype.strongreference"}},
        {"net.zelvo.parametrictype.pointer<int32>", {"net.zelvo.parametrictype.pointer", "int32"}},
        {"enum<int32,\"a\":1,\"b\":2>", {"enum", "int32", "a", "b"}},
        {"net.zelvo.parametrictype.genericinstantiation<int32,int64 n>",
         {"net.zelvo.parametrictype.genericinstantiation", "int32", "int64", "n"}},
        {"(int32 a,int64 b)", {"net.zelvo.parametrictype.tuple", "int32", "a", "int64", "b"}},
        {"{int32 a,int64 b}", {"net.zelvo.parametrictype.container", "int32", "a", "int64", "b"}},
        {LongId(), {LongId()}},
        {LongId() + "*", {LongId(), "net.zelvo.parametrictype.pointer"}},
    };
    return texts;
}

// Counts what goes through the allocation hook and, with the same counter, through the thread's allocator.
benchsupport::CountingAllocator g_counter;
CoreHooks::AllocFn g_previousAlloc = nullptr;

void* CountingHookAlloc(Int size, Bool clear, const SourceLocation* location)
{
    g_counter.count.fetch_add(1, std::memory_order_relaxed);
    return g_previousAlloc(size, clear, location);
}

// The allocations of one call of work(), on the calling thread; one counting at a time, since the hook is the
// process's.
template <typename WORK> Int CountAllocations(WORK work)
{
    AllocatorBase* previous = GetThreadAllocator();
    g_previousAlloc = g_coreHooks.alloc.load();
    g_counter.count.store(0);
    g_coreHooks.alloc.store(&CountingHookAlloc);
    UseAllocatorForThread(&g_counter);
    work();
    UseAllocatorForThread(previous);
    g_coreHooks.alloc.store(g_previousAlloc);
    return g_counter.count.load();
}

// Registered for the process: the registry keeps pointing at it until the object system stops.
bool RegisterLongId()
{
    static DataTypeImpl record = MakeNativeDataType<Int32>(Id::FromLiteral("x"));
    return Id::Init(record._id, LongId().c_str(), false) && PrivateRegisterDataType(record);
}

struct Fixture
{
    std::vector<DataType> types; // the parse of each text, null where it failed
    std::vector<std::string> failures;
    std::vector<Int> allocations;
    std::unordered_map<std::string, const void*> unordered;
    absl::flat_hash_map<std::string, const void*> flat;

    Fixture()
    {
        static const bool registered = RegisterLongId();
        for (Int i = 0; i < OTHER_KEYS; ++i)
        {
            std::string key = "net.zelvo.bench.typestring.other" + std::to_string(i);
            unordered.emplace(key, this);
            flat.emplace(key, this);
        }
        for (const Text& text : Texts())
        {
            ParsedDataType parsed = DataTypeLib::ParseDataType(text.text.c_str());
            types.push_back(parsed.type);
            failures.push_back(parsed.error || !registered ? "\"" + text.text + "\" does not parse" : std::string());
            allocations.push_back(
                CountAllocations([&] { benchmark::DoNotOptimize(DataTypeLib::ParseDataType(text.text.c_str())); }));
            for (const std::string& key : text.parts)
            {
                unordered.emplace(key, this);
                flat.emplace(key, this);
            }
            unordered.emplace(text.text, parsed.type.GetPointer());
            flat.emplace(text.text, parsed.type.GetPointer());
        }
    }
};

// Made by the first benchmark that asks, whichever thread that is.
Fixture*& FixturePointer()
{
    static Fixture* fixture = new Fixture;
    return fixture;
}

Fixture& GetFixture()
{
    return *FixturePointer();
}

// What the benchmarks hold of the object system goes before it stops.
void ReleaseFixture()
{
    delete FixturePointer();
    FixturePointer() = nullptr;
}

bool Skipped(benchmark::State& state, const Fixture& fixture, size_t index)
{
    if (!fixture.failures[index].empty())
    {
        state.SkipWithError(fixture.failures[index].c_str());
        return true;
    }
    return false;
}

void TextArguments(benchmark::internal::Benchmark* bench)
{
    bench->ArgName("text");
    for (size_t i = 0; i < Texts().size(); ++i)
        bench->Arg(Int(i));
    bench->Threads(1)->Threads(8)->UseRealTime();
}

void BM_ParseDataType(benchmark::State& state)
{
    Fixture& fixture = GetFixture();
    const size_t index = size_t(state.range(0));
    if (Skipped(state, fixture, index))
        return;
    const Char* text = Texts()[index].text.c_str();
    benchsupport::CountedRounds(state,
                                [&]
                                {
                                    ParsedDataType parsed = DataTypeLib::ParseDataType(text);
                                    benchmark::DoNotOptimize(parsed);
                                });
    state.counters["allocs"] = double(fixture.allocations[index]);
    state.SetLabel(Texts()[index].text.size() > 40 ? Texts()[index].text.substr(0, 37) + "..." : Texts()[index].text);
}
BENCHMARK(BM_ParseDataType)->Apply(TextArguments);

template <typename MAP> void Lookup(benchmark::State& state, const MAP& map, const std::string& key)
{
    benchsupport::CountedRounds(state,
                                [&]
                                {
                                    auto found = map.find(key);
                                    benchmark::DoNotOptimize(found == map.end() ? nullptr : found->second);
                                });
}

template <typename MAP> void LookupParts(benchmark::State& state, const MAP& map, const std::vector<std::string>& keys)
{
    benchsupport::CountedRounds(state,
                                [&]
                                {
                                    for (const std::string& key : keys)
                                    {
                                        auto found = map.find(key);
                                        benchmark::DoNotOptimize(found == map.end() ? nullptr : found->second);
                                    }
                                });
}

void BM_UnorderedMap(benchmark::State& state)
{
    Lookup(state, GetFixture().unordered, Texts()[size_t(state.range(0))].text);
}
void BM_AbslFlatHashMap(benchmark::State& state)
{
    Lookup(state, GetFixture().flat, Texts()[size_t(state.range(0))].text);
}
void BM_UnorderedMapParts(benchmark::State& state)
{
    LookupParts(state, GetFixture().unordered, Texts()[size_t(state.range(0))].parts);
}
void BM_AbslFlatHashMapParts(benchmark::State& state)
{
    LookupParts(state, GetFixture().flat, Texts()[size_t(state.range(0))].parts);
}
BENCHMARK(BM_UnorderedMap)->Apply(TextArguments);
BENCHMARK(BM_AbslFlatHashMap)->Apply(TextArguments);
BENCHMARK(BM_UnorderedMapParts)->Apply(TextArguments);
BENCHMARK(BM_AbslFlatHashMapParts)->Apply(TextArguments);

// ---- Numbers

const Char NUMBER[] = "1234567,";

void BM_ParseInt(benchmark::State& state)
{
    ParsedInt first = DataTypeLib::ParseInt(NUMBER);
    if (first.error || first.value != 1234567)
    {
        state.SkipWithError("ParseInt does not read 1234567");
        return;
    }
    // Counted once, by whichever thread comes first: the hook is one for the process.
    static const Int allocations = CountAllocations([] { benchmark::DoNotOptimize(DataTypeLib::ParseInt(NUMBER)); });
    state.counters["allocs"] = double(allocations);
    benchsupport::CountedRounds(state,
                                []
                                {
                                    ParsedInt parsed = DataTypeLib::ParseInt(NUMBER);
                                    benchmark::DoNotOptimize(parsed);
                                });
}
BENCHMARK(BM_ParseInt)->Threads(1)->Threads(8)->UseRealTime();

void BM_FromChars(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    const Char* text = NUMBER;
                                    benchmark::DoNotOptimize(text);
                                    Int64 value = 0;
                                    auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
                                    benchmark::DoNotOptimize(value);
                                    benchmark::DoNotOptimize(end);
                                });
}
BENCHMARK(BM_FromChars)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true, &ReleaseFixture);
}
