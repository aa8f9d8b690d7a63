// The full name of strongref(array(int32)) from the type builder (a registry lookup or two per level and the
// composition of its Strings) beside the floor of writing the same text from its three parts with snprintf and
// fmt::format into a std::string. Reported only: the builder composes every name anew by design.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zelvo/datatype_builder.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"

using namespace zelvo;

namespace
{

struct Setup
{
    DataType type;
    Bool ok = false;

    Setup()
    {
        if (!StartObjectSystem())
            return;
        Member element{DataType(&GetIntegerDataType(INTEGER_TYPE::INT32)), InternedId()};
        Result<DataType> array =
            GetParametricType(g_arrayTypeDeclaration)->Instantiate(Block<const Member>(&element, 1));
        if (!array)
            return;
        Member inner{array.GetValue(), InternedId()};
        Result<DataType> strong =
            GetParametricType(g_strongReferenceTypeDeclaration)->Instantiate(Block<const Member>(&inner, 1));
        if (!strong)
            return;
        type = strong.GetValue();
        ok = true;
    }
};

Setup& GetSetup()
{
    static Setup setup;
    return setup;
}

const char* const OUTER = "zelvo::StrongRef";
const char* const MIDDLE = "zelvo::ArrayInterface";
const char* const INNER = "zelvo::Int32";

void BM_TypeBuilderName(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
    {
        state.SkipWithError("no object system");
        return;
    }
    for (auto _ : state)
    {
        Result<String> name = DataTypeBuilder::GetDataTypeName(setup.type, 1);
        benchmark::DoNotOptimize(name);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Snprintf(benchmark::State& state)
{
    for (auto _ : state)
    {
        char buffer[128];
        const int length = std::snprintf(buffer, sizeof(buffer), "%s<%s<%s>>", OUTER, MIDDLE, INNER);
        std::string text(buffer, size_t(length));
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FmtFormat(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::string text = fmt::format("{}<{}<{}>>", OUTER, MIDDLE, INNER);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_TypeBuilderName);
BENCHMARK(BM_Snprintf);
BENCHMARK(BM_FmtFormat);
