// What values of run-time types cost: copying and moving a Data of an Int32 and of a 24-byte type next to std::any
// holding the same values, and copying a DataType handle of a static and of a counted record next to copying a
// std::shared_ptr.
#include <any>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "zelvo/corehooks.h"
#include "zelvo/datatype.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

struct Triple24
{
    Int64 a = 0;
    Int64 b = 0;
    Int64 c = 0;
};
static_assert(sizeof(Triple24) == 24);

constinit DataTypeImpl g_tripleType = MakeNativeDataType<Triple24>(Id::FromLiteral("bench.triple24"));

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}

void DataCopyInt32(benchmark::State& state)
{
    Data source;
    Int32 value = 42;
    if (!source.SetValue(Int32Type(), value))
        state.SkipWithError("no value");
    Data target;
    for (auto _ : state)
    {
        static_cast<void>(Data::CopyFrom(target, source));
        benchmark::DoNotOptimize(target);
        Data::Reset(target);
    }
}
BENCHMARK(DataCopyInt32);

void AnyCopyInt32(benchmark::State& state)
{
    std::any source = Int32(42);
    std::any target;
    for (auto _ : state)
    {
        target = source;
        benchmark::DoNotOptimize(target);
        target.reset();
    }
}
BENCHMARK(AnyCopyInt32);

void DataCopy24(benchmark::State& state)
{
    Data source;
    Triple24 value{1, 2, 3};
    if (!source.SetValue(g_tripleType, value))
        state.SkipWithError("no value");
    Data target;
    for (auto _ : state)
    {
        static_cast<void>(Data::CopyFrom(target, source));
        benchmark::DoNotOptimize(target);
        Data::Reset(target);
    }
}
BENCHMARK(DataCopy24);

void AnyCopy24(benchmark::State& state)
{
    std::any source = Triple24{1, 2, 3};
    std::any target;
    for (auto _ : state)
    {
        target = source;
        benchmark::DoNotOptimize(target);
        target.reset();
    }
}
BENCHMARK(AnyCopy24);

// Moves back and forth between two values, so that each round moves a live value.
void DataMoveInt32(benchmark::State& state)
{
    Data a;
    Int32 value = 42;
    if (!a.SetValue(Int32Type(), value))
        state.SkipWithError("no value");
    Data b;
    for (auto _ : state)
    {
        Data::MoveAssign(b, a);
        Data::MoveAssign(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(DataMoveInt32);

void AnyMoveInt32(benchmark::State& state)
{
    std::any a = Int32(42);
    std::any b;
    for (auto _ : state)
    {
        b = std::move(a);
        a = std::move(b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(AnyMoveInt32);

void DataMove24(benchmark::State& state)
{
    Data a;
    Triple24 value{1, 2, 3};
    if (!a.SetValue(g_tripleType, value))
        state.SkipWithError("no value");
    Data b;
    for (auto _ : state)
    {
        Data::MoveAssign(b, a);
        Data::MoveAssign(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(DataMove24);

void AnyMove24(benchmark::State& state)
{
    std::any a = Triple24{1, 2, 3};
    std::any b;
    for (auto _ : state)
    {
        b = std::move(a);
        a = std::move(b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(AnyMove24);

void HandleCopyStatic(benchmark::State& state)
{
    DataType handle(&Int32Type());
    for (auto _ : state)
    {
        DataType copy = handle;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(HandleCopyStatic)->ThreadRange(1, 8);

// A counted record that lives for the whole run (one reference is never dropped).
DataTypeImpl* CountedRecord()
{
    static DataTypeImpl* record = []
    {
        void* block = HookAlloc(Int(sizeof(DataTypeImpl)), true, nullptr);
        auto* made = new (block) DataTypeImpl(MakeNativeDataType<Int64>(Id::FromLiteral("bench.counted")));
        made->_flags = 0;
        SetReferenceCountWord(made, REFERENCE_ONE);
        return made;
    }();
    return record;
}

void HandleCopyCounted(benchmark::State& state)
{
    DataType handle(CountedRecord());
    for (auto _ : state)
    {
        DataType copy = handle;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(HandleCopyCounted)->ThreadRange(1, 8);

void SharedPtrCopy(benchmark::State& state)
{
    static std::shared_ptr<Int64> shared = std::make_shared<Int64>(7);
    for (auto _ : state)
    {
        std::shared_ptr<Int64> copy = shared;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(SharedPtrCopy)->ThreadRange(1, 8);

} // namespace
