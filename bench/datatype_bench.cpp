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

// A Data holding value, or an empty one where it cannot be set (the run then says so).
template <typename T> Data DataOf(benchmark::State& state, const DataTypeImpl& type, T value)
{
    Data data;
    if (!data.SetValue(type, value))
        state.SkipWithError("no value");
    return data;
}

template <typename T> void DataCopy(benchmark::State& state, const DataTypeImpl& type, T value)
{
    Data source = DataOf(state, type, value);
    Data target;
    for (auto _ : state)
    {
        static_cast<void>(Data::CopyFrom(target, source));
        benchmark::DoNotOptimize(target);
        Data::Reset(target);
    }
}

template <typename T> void AnyCopy(benchmark::State& state, T value)
{
    std::any source = value;
    std::any target;
    for (auto _ : state)
    {
        target = source;
        benchmark::DoNotOptimize(target);
        target.reset();
    }
}

// Moves back and forth between two values, so that each round moves a live value.
template <typename T> void DataMove(benchmark::State& state, const DataTypeImpl& type, T value)
{
    Data a = DataOf(state, type, value);
    Data b;
    for (auto _ : state)
    {
        Data::MoveAssign(b, a);
        Data::MoveAssign(a, b);
        benchmark::DoNotOptimize(a);
    }
}

template <typename T> void AnyMove(benchmark::State& state, T value)
{
    std::any a = value;
    std::any b;
    for (auto _ : state)
    {
        b = std::move(a);
        a = std::move(b);
        benchmark::DoNotOptimize(a);
    }
}

void DataCopyInt32(benchmark::State& state)
{
    DataCopy(state, Int32Type(), Int32(42));
}
BENCHMARK(DataCopyInt32);

void AnyCopyInt32(benchmark::State& state)
{
    AnyCopy(state, Int32(42));
}
BENCHMARK(AnyCopyInt32);

void DataCopy24(benchmark::State& state)
{
    DataCopy(state, g_tripleType, Triple24{1, 2, 3});
}
BENCHMARK(DataCopy24);

void AnyCopy24(benchmark::State& state)
{
    AnyCopy(state, Triple24{1, 2, 3});
}
BENCHMARK(AnyCopy24);

void DataMoveInt32(benchmark::State& state)
{
    DataMove(state, Int32Type(), Int32(42));
}
BENCHMARK(DataMoveInt32);

void AnyMoveInt32(benchmark::State& state)
{
    AnyMove(state, Int32(42));
}
BENCHMARK(AnyMoveInt32);

void DataMove24(benchmark::State& state)
{
    DataMove(state, g_tripleType, Triple24{1, 2, 3});
}
BENCHMARK(DataMove24);

void AnyMove24(benchmark::State& state)
{
    AnyMove(state, Triple24{1, 2, 3});
}
BENCHMARK(AnyMove24);

// Copies of one shared handle: a reference taken and dropped each round.
template <typename HANDLE> void HandleCopies(benchmark::State& state, const HANDLE& handle)
{
    for (auto _ : state)
    {
        HANDLE copy = handle;
        benchmark::DoNotOptimize(copy);
    }
}

void HandleCopyStatic(benchmark::State& state)
{
    HandleCopies(state, DataType(&Int32Type()));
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
    HandleCopies(state, DataType(CountedRecord()));
}
BENCHMARK(HandleCopyCounted)->ThreadRange(1, 8);

void SharedPtrCopy(benchmark::State& state)
{
    static std::shared_ptr<Int64> shared = std::make_shared<Int64>(7);
    HandleCopies(state, shared);
}
BENCHMARK(SharedPtrCopy)->ThreadRange(1, 8);

} // namespace
