// Data conversions through the conversion tables: Data::Convert of an Int32 into a String and of a String into an
// Int32 (the direct-copy tests, the table search and the Data wrapping around the string unit's conversions)
// against std::to_chars and std::from_chars called directly; and DataTypeImpl::Convert between two integral types of
// one size (the direct copy) against a plain assignment.
#include <charconv>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/objectsystem.h"
#include "zelvo/string.h"

using namespace zelvo;

namespace
{

struct Setup
{
    DataType string;
    Bool ok = false;

    Setup()
    {
        if (!StartObjectSystem())
            return;
        Result<DataType> interfaceType = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
        if (!interfaceType)
            return;
        Result<DataType> reference = DataTypeLib::GetReferenceType(interfaceType.GetValue(), Int(REFERENCE_CODE::COW));
        if (!reference || !RegisterStringDataTypeConversions())
            return;
        string = reference.GetValue();
        ok = true;
    }
};

Setup& GetSetup()
{
    static Setup setup;
    return setup;
}

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}

void BM_DataConvert_Int32ToString(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
    {
        state.SkipWithError("no String data type");
        return;
    }
    Data source;
    static_cast<void>(source.SetValue(Int32Type(), Int32(-1234567)));
    for (auto _ : state)
    {
        Result<Data> converted = Data::Convert(source, setup.string);
        benchmark::DoNotOptimize(converted);
    }
}
BENCHMARK(BM_DataConvert_Int32ToString);

void BM_ToChars_Int32(benchmark::State& state)
{
    Int32 value = -1234567;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(value);
        char text[16];
        auto [end, error] = std::to_chars(text, text + sizeof(text), value);
        std::string result(text, end);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_ToChars_Int32);

// The same conversion into a value that already holds a String of its own (DataTypeImpl::Convert into the held
// value, as a caller converting into one destination again and again does), against std::to_chars assigned to
// one std::string.
void BM_DataConvert_Int32IntoHeldString(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
    {
        state.SkipWithError("no String data type");
        return;
    }
    const Int32 value = -1234567;
    const ConstDataPtr source{&Int32Type(), &value};
    String held;
    for (auto _ : state)
    {
        Result<void> converted = DataTypeImpl::Convert(setup.string, &held, source, 0);
        benchmark::DoNotOptimize(converted);
        benchmark::DoNotOptimize(held.GetHeldImpl());
    }
}
BENCHMARK(BM_DataConvert_Int32IntoHeldString);

void BM_ToChars_Int32IntoOneString(benchmark::State& state)
{
    Int32 value = -1234567;
    std::string result;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(value);
        char text[16];
        auto [end, error] = std::to_chars(text, text + sizeof(text), value);
        result.assign(text, end);
        benchmark::DoNotOptimize(result.data());
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_ToChars_Int32IntoOneString);

void BM_DataConvert_StringToInt32(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
    {
        state.SkipWithError("no String data type");
        return;
    }
    Data source;
    static_cast<void>(source.SetValue(*setup.string, StringFromCString("-1234567")));
    DataType int32(&Int32Type());
    for (auto _ : state)
    {
        Result<Data> converted = Data::Convert(source, int32);
        benchmark::DoNotOptimize(converted);
    }
}
BENCHMARK(BM_DataConvert_StringToInt32);

void BM_FromChars_Int32(benchmark::State& state)
{
    const std::string text = "-1234567";
    for (auto _ : state)
    {
        Int32 value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_FromChars_Int32);

void BM_Convert_DirectCopy(benchmark::State& state)
{
    DataType destination(&GetIntegerDataType(INTEGER_TYPE::UINT32));
    Int32 value = 7;
    UInt32 result = 0;
    for (auto _ : state)
    {
        Result<void> done = DataTypeImpl::Convert(destination, &result, ConstDataPtr{&Int32Type(), &value});
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Convert_DirectCopy);

void BM_Assign_Peer(benchmark::State& state)
{
    Int32 value = 7;
    UInt32 result = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(value);
        std::memcpy(&result, &value, sizeof(result));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Assign_Peer);

} // namespace
