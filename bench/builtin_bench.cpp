// What the built-in types' operations cost: strided CopyFrom, MoveFrom and Construct of int32, float64, LiteralId and
// Id (owned, counted texts) with the stride equal to the size (one block operation where the type allows it) and
// twice the size, beside memcpy, memmove and memset of the same bytes and a plain element loop; GetUniqueHashCode of
// scalars beside XXH3_128bits called directly; Data copies of an Id beside std::any. The ratios close the run.
#include <any>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "bench_support.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/datatypelib.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;

namespace
{

// Looks up a registered type by its id text and gives null when the id cannot be made or the type
// is unknown. The pointer outlives the local Result and is not owned by the caller, so it is good
// only while the object system keeps the type; main shuts that down after the last benchmark.
const DataTypeImpl* Builtin(const char* id)
{
    Id key;
    if (!Id::Init(key, id, false))
        return nullptr;
    Result<DataType> type = DataTypeLib::GetDataType(key);
    return type ? type.GetValue().GetPointer() : nullptr;
}

// The values index TYPE_IDS, so both lists must keep the same order.
enum class KIND
{
    INT32,
    FLOAT64,
    LITERAL_ID,
    ID
};

const char* const TYPE_IDS[] = {"int32", "float64", "net.zelvo.datatype.literalid", "net.zelvo.datatype.id"};

// Two ranges of count values of the type, the source filled (owned texts for Id), with room for the strided walk.
struct Ranges
{
    // Stays null when the lookup fails; the buffers are then empty, the destructor does nothing,
    // and the benchmarks must check this before they use anything else.
    const DataTypeImpl* type = nullptr;
    Int stride = 0;
    std::vector<char> source;
    std::vector<char> target;

    Ranges(KIND kind, Int count, Int factor)
    {
        type = Builtin(TYPE_IDS[Int(kind)]);
        if (!type)
            return;
        // The distance in bytes from one value to the next. For int32, factor 1 gives 4 and factor
        // 2 gives 8, which leaves a gap of 4 bytes after each value and rules out a single block
        // operation.
        stride = type->_size * factor;
        source.assign(size_t(stride * count), 0);
        target.assign(size_t(stride * count), 0);
        // Both ranges hold constructed values from here on. The copies and moves write over live
        // values, and the destructor destructs both ranges in full, so every operation has to
        // leave them that way.
        type->_construct(type, source.data(), stride, count);
        type->_construct(type, target.data(), stride, count);
        for (Int i = 0; i < count; ++i)
        {
            char* at = source.data() + stride * i;
            switch (kind)
            {
            case KIND::INT32:
                *reinterpret_cast<Int32*>(at) = Int32(i);
                break;
            case KIND::FLOAT64:
                *reinterpret_cast<Float64*>(at) = Float64(i) * 0.5;
                break;
            case KIND::LITERAL_ID:
                *reinterpret_cast<LiteralId*>(at) = LiteralId::FromLiteral("a literal id");
                break;
            case KIND::ID:
            {
                // Each element gets a text of its own. The plain assignment carries the reference
                // into the range without counting it again, and nothing is released here because
                // the destruct of the range gives it back.
                Id id;
                if (Id::Init(id, "an owned id text", true))
                    *reinterpret_cast<Id*>(at) = id;
                break;
            }
            }
        }
    }
    ~Ranges()
    {
        if (!type)
            return;
        // The count is recovered from the buffer: 8000 bytes at stride 8 are 1000 values. The
        // stride cannot be 0 here, since the type was found.
        Int count = Int(source.size()) / stride;
        type->_destruct(type, source.data(), stride, count);
        type->_destruct(type, target.data(), stride, count);
    }
};

// Bytes are counted by the size of a value, not by the stride, so dense and strided runs of one
// type report the same amount of data per round.
void Finish(benchmark::State& state, Int count, Int size)
{
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * size);
}

enum class OP
{
    COPY,
    MOVE,
    CONSTRUCT
};

// Times one of the type's own functions over the two ranges; building and destroying the ranges
// stays outside the loop.
void Operation(benchmark::State& state, KIND kind, OP op, Int factor)
{
    Int count = state.range(0);
    Ranges ranges(kind, count, factor);
    const DataTypeImpl* type = ranges.type;
    if (!type)
    {
        state.SkipWithError("type not registered");
        return;
    }
    for (auto _ : state)
    {
        switch (op)
        {
        case OP::COPY:
            // From the second round on, the target already holds the values of the round before,
            // so for Id a copy also replaces a counted text.
            benchmark::DoNotOptimize(
                type->_copyFrom(type, ranges.target.data(), ranges.stride, ranges.source.data(), ranges.stride, count));
            break;
        case OP::MOVE:
            // Back and forth, so that every round moves full values.
            type->_moveFrom(type, ranges.target.data(), ranges.stride, ranges.source.data(), ranges.stride, count);
            type->_moveFrom(type, ranges.source.data(), ranges.stride, ranges.target.data(), ranges.stride, count);
            break;
        case OP::CONSTRUCT:
            // Types without a destructor can be constructed over again. The others are destructed
            // first so that no value is overwritten while it may own something; that destruct is
            // timed too, and the target ends each round constructed.
            if (type->HasKind(VALUEKIND::TRIVIALLY_DESTRUCTIBLE))
                type->_construct(type, ranges.target.data(), ranges.stride, count);
            else
            {
                type->_destruct(type, ranges.target.data(), ranges.stride, count);
                type->_construct(type, ranges.target.data(), ranges.stride, count);
            }
            break;
        }
        // Makes the compiler treat the written memory as read, so that the stores of a round are
        // not dropped.
        benchmark::ClobberMemory();
    }
    // A move round goes both ways and so counts twice: 1000 int32 values give 2000 items and 8000
    // bytes per round.
    Finish(state, op == OP::MOVE ? 2 * count : count, type->_size);
}

// The peers over the same bytes: the C library's block functions and a plain loop over the values.
void Peer(benchmark::State& state, KIND kind, OP op, Int factor, Bool loop)
{
    Int count = state.range(0);
    Ranges ranges(kind, count, factor);
    if (!ranges.type)
    {
        state.SkipWithError("type not registered");
        return;
    }
    Int size = ranges.type->_size;
    Int stride = ranges.stride;
    char* target = ranges.target.data();
    char* source = ranges.source.data();
    for (auto _ : state)
    {
        if (!loop)
        {
            // The block functions are registered with factor 1 only, where stride times count
            // covers the values without gaps.
            size_t bytes = size_t(stride * count);
            if (op == OP::COPY)
                std::memcpy(target, source, bytes);
            else if (op == OP::MOVE)
            {
                // Two calls per round mirror the back and forth of the type's own move.
                std::memmove(target, source, bytes);
                std::memmove(source, target, bytes);
            }
            else
                std::memset(target, 0, bytes);
        }
        else
        {
            for (Int i = 0; i < count; ++i)
            {
                char* to = target + stride * i;
                char* from = source + stride * i;
                // The loop's construct writes zeros over the value and leaves the gap after it
                // untouched.
                if (op == OP::CONSTRUCT)
                    std::memset(to, 0, size_t(size));
                else if (kind == KIND::ID && op == OP::COPY)
                {
                    // The loop has to count like the type does. Adding the new reference before
                    // releasing the old one keeps the text alive when both sides hold the same
                    // one, which is the case from the second round on.
                    Id& t = *reinterpret_cast<Id*>(to);
                    const Id& f = *reinterpret_cast<const Id*>(from);
                    Id::AddTextReference(f);
                    Id::ReleaseText(t);
                    t = f;
                }
                else if (size == 4)
                    *reinterpret_cast<Int32*>(to) = *reinterpret_cast<const Int32*>(from);
                else if (size == 8)
                    *reinterpret_cast<Int64*>(to) = *reinterpret_cast<const Int64*>(from);
                else
                {
                    // What is neither 4 nor 8 bytes long is one of the two id types, both handled
                    // as 16 bytes.
                    std::memcpy(to, from, 16);
                    if (op == OP::MOVE)
                        std::memcpy(from, to, 16);
                }
            }
        }
        benchmark::ClobberMemory();
    }
    // The block functions copied owned texts without counting them: the target gives its copies up uncounted.
    if (kind == KIND::ID && !loop)
        std::memset(target, 0, size_t(stride * count));
    // Only the block functions count a move round twice, as Operation does.
    Finish(state, op == OP::MOVE && !loop ? 2 * count : count, size);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(100000)->Arg(1000000);
}

// The suffixes are half of a contract with PrintRatios. A case registered here runs as, for
// example, Operation/int32_CopyFrom_dense/1000, and a suffix renamed on one side only turns its
// ratio into 0.
#define ZELVO_BUILTIN_CASES(NAME, KIND_VALUE)                                                                          \
    BENCHMARK_CAPTURE(Operation, NAME##_CopyFrom_dense, KIND_VALUE, OP::COPY, 1)->Apply(Sizes);                        \
    BENCHMARK_CAPTURE(Peer, NAME##_memcpy, KIND_VALUE, OP::COPY, 1, false)->Apply(Sizes);                              \
    BENCHMARK_CAPTURE(Operation, NAME##_CopyFrom_strided, KIND_VALUE, OP::COPY, 2)->Apply(Sizes);                      \
    BENCHMARK_CAPTURE(Peer, NAME##_copyloop_strided, KIND_VALUE, OP::COPY, 2, true)->Apply(Sizes);                     \
    BENCHMARK_CAPTURE(Operation, NAME##_MoveFrom_dense, KIND_VALUE, OP::MOVE, 1)->Apply(Sizes);                        \
    BENCHMARK_CAPTURE(Peer, NAME##_memmove, KIND_VALUE, OP::MOVE, 1, false)->Apply(Sizes);                             \
    BENCHMARK_CAPTURE(Operation, NAME##_Construct_dense, KIND_VALUE, OP::CONSTRUCT, 1)->Apply(Sizes);                  \
    BENCHMARK_CAPTURE(Peer, NAME##_memset, KIND_VALUE, OP::CONSTRUCT, 1, false)->Apply(Sizes);                         \
    BENCHMARK_CAPTURE(Operation, NAME##_Construct_strided, KIND_VALUE, OP::CONSTRUCT, 2)->Apply(Sizes);                \
    BENCHMARK_CAPTURE(Peer, NAME##_setloop_strided, KIND_VALUE, OP::CONSTRUCT, 2, true)->Apply(Sizes);

ZELVO_BUILTIN_CASES(int32, KIND::INT32)
ZELVO_BUILTIN_CASES(float64, KIND::FLOAT64)
ZELVO_BUILTIN_CASES(literalid, KIND::LITERAL_ID)
ZELVO_BUILTIN_CASES(id, KIND::ID)

// Hashes of one scalar value.
void UniqueHashOf(benchmark::State& state, const char* id)
{
    const DataTypeImpl* type = Builtin(id);
    if (!type)
    {
        state.SkipWithError("type not registered");
        return;
    }
    // The same variable serves int32, whose hash covers the first four bytes. Passing it to
    // DoNotOptimize makes the compiler assume it changed, so the hash cannot be computed once
    // ahead of the loop.
    Float64 value = 1.25;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(type->_getUniqueHashCode(type, &value));
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void Xxh3Of(benchmark::State& state, Int size)
{
    // Hashes the same value as UniqueHashOf, over 8 or 4 bytes, so that both sides do the same
    // work.
    Float64 value = 1.25;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(XXH3_128bits(&value, size_t(size)));
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(UniqueHashOf, float64, "float64");
BENCHMARK_CAPTURE(Xxh3Of, float64, 8);
BENCHMARK_CAPTURE(UniqueHashOf, int32, "int32");
BENCHMARK_CAPTURE(Xxh3Of, int32, 4);

// A Data copy of a 16-byte Id with an owned text, beside std::any holding a 16-byte value whose copy counts a text.
struct CountedText
{
    // Id does not count its text when copied, so this wrapper does: each constructor from an id
    // adds a reference and the destructor releases one.
    Id id;
    CountedText() = default;
    explicit CountedText(const Id& from) : id(from) { Id::AddTextReference(id); }
    CountedText(const CountedText& other) : id(other.id) { Id::AddTextReference(id); }
    CountedText& operator=(const CountedText& other)
    {
        // Adding before releasing lets an object be assigned to itself; the other order could free
        // the text while it is still needed.
        Id::AddTextReference(other.id);
        Id::ReleaseText(id);
        id = other.id;
        return *this;
    }
    ~CountedText() { Id::ReleaseText(id); }
};

void DataCopyOfId(benchmark::State& state)
{
    const DataTypeImpl* type = Builtin("net.zelvo.datatype.id");
    Id id;
    if (!type || !Id::Init(id, "an owned id text", true))
    {
        state.SkipWithError("no id");
        return;
    }
    Data source;
    if (!source.SetValue(*type, id))
        state.SkipWithError("no value");
    // The local reference is given up, because the loop works only with what source holds.
    Id::ReleaseText(id);
    Data target;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Data::CopyFrom(target, source));
        // Emptying the target makes the next copy start from an empty Data; dropping the value is
        // therefore timed as well.
        Data::Reset(target);
    }
    state.SetItemsProcessed(state.iterations());
}

void AnyCopyOfId(benchmark::State& state)
{
    Id id;
    if (!Id::Init(id, "an owned id text", true))
    {
        state.SkipWithError("no id");
        return;
    }
    // CountedText has no move constructor, so the any holds a counted copy of the temporary.
    // Counting from the one reference of Init, the text goes to 2 and 3, back to 2 when the
    // temporary ends, and to 1 after the release below.
    std::any source = CountedText(id);
    Id::ReleaseText(id);
    std::any target;
    for (auto _ : state)
    {
        // The copy constructor is not noexcept, so std::any may not keep the value in its internal
        // buffer and each copy allocates.
        target = source;
        benchmark::DoNotOptimize(target);
        target.reset();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(DataCopyOfId);
BENCHMARK(AnyCopyOfId);

double Ratio(const std::map<std::string, double>& rates, const std::string& ours, const std::string& peer)
{
    auto a = rates.find(ours);
    auto b = rates.find(peer);
    // A benchmark left out by a filter, or one that failed, has no rate, and its ratio is then
    // given as 0 instead of dividing.
    if (a == rates.end() || b == rates.end() || b->second == 0)
        return 0;
    return a->second / b->second;
}

void PrintRatios(const std::map<std::string, double>& rates)
{
    std::printf("\nRatios (ours / peer, items per second; above 1 is faster):\n");
    for (const char* name : {"int32", "float64", "literalid", "id"})
    {
        for (const char* size : {"1000", "100000", "1000000"})
        {
            // Rebuilds the registered name from its parts: "Operation", "int32", "CopyFrom_dense"
            // and "1000" give Operation/int32_CopyFrom_dense/1000.
            auto key = [&](const char* fn, const char* what)
            { return std::string(fn) + "/" + name + "_" + what + "/" + size; };
            std::printf("%-9s %8s  CopyFrom/memcpy %.2f  strided CopyFrom/loop %.2f  MoveFrom/memmove %.2f  "
                        "Construct/memset %.2f  strided Construct/loop %.2f\n",
                        name, size, Ratio(rates, key("Operation", "CopyFrom_dense"), key("Peer", "memcpy")),
                        Ratio(rates, key("Operation", "CopyFrom_strided"), key("Peer", "copyloop_strided")),
                        Ratio(rates, key("Operation", "MoveFrom_dense"), key("Peer", "memmove")),
                        Ratio(rates, key("Operation", "Construct_dense"), key("Peer", "memset")),
                        Ratio(rates, key("Operation", "Construct_strided"), key("Peer", "setloop_strided")));
        }
    }
    std::printf("GetUniqueHashCode/XXH3_128bits  float64 %.2f  int32 %.2f\n",
                Ratio(rates, "UniqueHashOf/float64", "Xxh3Of/float64"),
                Ratio(rates, "UniqueHashOf/int32", "Xxh3Of/int32"));
    std::printf("Data copy of an Id / std::any  %.2f\n", Ratio(rates, "DataCopyOfId", "AnyCopyOfId"));
}

} // namespace

int main(int argc, char** argv)
{
    // The memory model comes first and goes last, with the object system started and shut down
    // inside its lifetime.
    if (!benchsupport::InitReleaseMemory())
        return 1;
    if (!StartObjectSystem())
    {
        std::fprintf(stderr, "the object system could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // The reporter gathers the rates while the benchmarks run, so the ratios can be printed only
    // after the run.
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios(reporter.rates);
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return 0;
}
