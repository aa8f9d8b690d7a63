// The built-in numeric conversions and the vector constructs, side by side with their peers, 10^6 values a round:
// - Int32 -> Float64, Float64 -> Int32 (saturating) and Int64 -> UChar (in range): DataTypeImpl::Convert through the
//   table, the table's converter called directly, a std::clamp + static_cast loop and boost::numeric_cast;
// - Construct of col(Float32, 4), sqmat(vec(Float64, 3), 3) and a SIMD run of float32*4*4 against filling
//   glm::vec4(0, 0, 0, 1) and glm::dmat3(1.0) and, as the floor, memset with the alpha or diagonal writes;
// - ConvertFrom of col(Float32, 4) into col(Float64, 3) against a hand loop.
// The closing lines give the ratios (rates: higher is faster).
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/numeric/conversion/cast.hpp>
#include <glm/glm.hpp>

#include "bench_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"

using namespace zelvo;

namespace
{

constexpr Int COUNT = 1000000;
constexpr size_t VALUES = size_t(COUNT);

struct Setup
{
    bool ok = false;
    const DataTypeImpl* int32 = nullptr;
    const DataTypeImpl* int64 = nullptr;
    const DataTypeImpl* uchar = nullptr;
    const DataTypeImpl* float32 = nullptr;
    const DataTypeImpl* float64 = nullptr;
    DataType colour4;
    DataType colour64;
    DataType squareMatrix;
    DataType simd;

    Setup()
    {
        if (!StartObjectSystem())
            return;
        int32 = &GetIntegerDataType(INTEGER_TYPE::INT32);
        int64 = &GetIntegerDataType(INTEGER_TYPE::INT64);
        uchar = &GetIntegerDataType(INTEGER_TYPE::UCHAR);
        Result<DataType> f32 = GetDataType(Id::FromLiteral("float32"));
        Result<DataType> f64 = GetDataType(Id::FromLiteral("float64"));
        if (!f32 || !f64)
            return;
        // Built-in types are static records: the pointers outlive the handles.
        float32 = f32.GetValue().GetPointer();
        float64 = f64.GetValue().GetPointer();
        const Int four = 4;
        const Int three = 3;
        Result<DataType> c4 =
            InstantiateParametricType(GetParametricType(g_colParametricTypeDeclaration), DataType(float32), {&four, 1});
        Result<DataType> c3 = InstantiateParametricType(GetParametricType(g_colParametricTypeDeclaration),
                                                        DataType(float64), {&three, 1});
        Result<DataType> v3 = InstantiateParametricType(GetParametricType(g_vecParametricTypeDeclaration),
                                                        DataType(float64), {&three, 1});
        if (!c4 || !c3 || !v3)
            return;
        Result<DataType> sq =
            InstantiateParametricType(GetParametricType(g_sqmatParametricTypeDeclaration), v3.GetValue(), {&three, 1});
        const Int lanesAndComponents[2] = {4, 4};
        Result<DataType> s = InstantiateParametricType(GetParametricType(g_simdTypeDeclaration), DataType(float32),
                                                       {lanesAndComponents, 2});
        if (!sq || !s)
            return;
        colour4 = c4.GetValue();
        colour64 = c3.GetValue();
        squareMatrix = sq.GetValue();
        simd = s.GetValue();
        ok = true;
    }
};

Setup& GetSetup()
{
    static Setup setup;
    return setup;
}

const DataTypeConversion* EntryOf(const DataTypeImpl* destination, const DataTypeImpl* source)
{
    for (const DataTypeConversion& entry : destination->GetConversions())
        if (entry._source == source)
            return &entry;
    return nullptr;
}

// The sources of one pair: random, and in the destination's range where a peer would throw outside it.
template <typename S> std::vector<S> Sources(S low, S high)
{
    std::mt19937_64 random(42);
    std::vector<S> values(VALUES);
    if constexpr (std::is_floating_point_v<S>)
    {
        std::uniform_real_distribution<S> pick(low, high);
        for (S& value : values)
            value = pick(random);
    }
    else
    {
        std::uniform_int_distribution<S> pick(low, high);
        for (S& value : values)
            value = pick(random);
    }
    return values;
}

const std::vector<Int32>& Int32Sources()
{
    static const std::vector<Int32> values =
        Sources<Int32>(std::numeric_limits<Int32>::min(), std::numeric_limits<Int32>::max());
    return values;
}

const std::vector<Float64>& Float64Sources()
{
    static const std::vector<Float64> values = Sources<Float64>(-2.0e9, 2.0e9);
    return values;
}

const std::vector<Int64>& Int64Sources()
{
    static const std::vector<Int64> values = Sources<Int64>(0, 255);
    return values;
}

enum class PAIR
{
    INT32_FLOAT64,
    FLOAT64_INT32,
    INT64_UCHAR,
};

template <PAIR P> struct Pair;
template <> struct Pair<PAIR::INT32_FLOAT64>
{
    using S = Int32;
    using D = Float64;
    static const std::vector<S>& Values() { return Int32Sources(); }
    static const DataTypeImpl* Source() { return GetSetup().int32; }
    static const DataTypeImpl* Destination() { return GetSetup().float64; }
    static D Clamp(S value) { return static_cast<D>(value); }
};
template <> struct Pair<PAIR::FLOAT64_INT32>
{
    using S = Float64;
    using D = Int32;
    static const std::vector<S>& Values() { return Float64Sources(); }
    static const DataTypeImpl* Source() { return GetSetup().float64; }
    static const DataTypeImpl* Destination() { return GetSetup().int32; }
    static D Clamp(S value)
    {
        if (value != value)
            return std::numeric_limits<D>::min();
        return static_cast<D>(std::clamp(value, -2147483648.0, 2147483647.0));
    }
};
template <> struct Pair<PAIR::INT64_UCHAR>
{
    using S = Int64;
    using D = UChar;
    static const std::vector<S>& Values() { return Int64Sources(); }
    static const DataTypeImpl* Source() { return GetSetup().int64; }
    static const DataTypeImpl* Destination() { return GetSetup().uchar; }
    static D Clamp(S value) { return static_cast<D>(std::clamp<S>(value, 0, 255)); }
};

template <PAIR P, typename LOOP> void RunPair(benchmark::State& state, LOOP loop)
{
    if (!GetSetup().ok)
    {
        state.SkipWithError("the object system or its types are missing");
        return;
    }
    using D = typename Pair<P>::D;
    const auto& values = Pair<P>::Values();
    std::vector<D> out(values.size());
    for (auto _ : state)
    {
        loop(values, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

template <PAIR P> void BM_Table(benchmark::State& state)
{
    RunPair<P>(
        state,
        [](const auto& values, auto& out)
        {
            const DataType destination(Pair<P>::Destination());
            const DataTypeImpl* source = Pair<P>::Source();
            for (size_t i = 0; i < values.size(); ++i)
                benchmark::DoNotOptimize(DataTypeImpl::Convert(destination, &out[i], ConstDataPtr{source, &values[i]}));
        });
}

template <PAIR P> void BM_Direct(benchmark::State& state)
{
    const DataTypeConversion* entry = GetSetup().ok ? EntryOf(Pair<P>::Destination(), Pair<P>::Source()) : nullptr;
    if (!entry)
    {
        state.SkipWithError("no conversion entry");
        return;
    }
    RunPair<P>(state,
               [entry](const auto& values, auto& out)
               {
                   DataPtr target{DataType(Pair<P>::Destination()), nullptr};
                   ConstDataPtr from{Pair<P>::Source(), nullptr};
                   for (size_t i = 0; i < values.size(); ++i)
                   {
                       target._value = &out[i];
                       from._value = &values[i];
                       benchmark::DoNotOptimize(entry->_function.Invoke(target, from));
                   }
               });
}

template <PAIR P> void BM_Clamp(benchmark::State& state)
{
    RunPair<P>(state,
               [](const auto& values, auto& out)
               {
                   for (size_t i = 0; i < values.size(); ++i)
                       out[i] = Pair<P>::Clamp(values[i]);
               });
}

template <PAIR P> void BM_NumericCast(benchmark::State& state)
{
    RunPair<P>(state,
               [](const auto& values, auto& out)
               {
                   using D = typename Pair<P>::D;
                   for (size_t i = 0; i < values.size(); ++i)
                       out[i] = boost::numeric_cast<D>(values[i]);
               });
}

#define ZELVO_BENCH_PAIR(P, NAME)                                                                                      \
    BENCHMARK(BM_Table<P>)->Name(NAME "/Table");                                                                       \
    BENCHMARK(BM_Direct<P>)->Name(NAME "/Direct");                                                                     \
    BENCHMARK(BM_Clamp<P>)->Name(NAME "/Clamp");                                                                       \
    BENCHMARK(BM_NumericCast<P>)->Name(NAME "/NumericCast");

ZELVO_BENCH_PAIR(PAIR::INT32_FLOAT64, "Int32ToFloat64")
ZELVO_BENCH_PAIR(PAIR::FLOAT64_INT32, "Float64ToInt32")
ZELVO_BENCH_PAIR(PAIR::INT64_UCHAR, "Int64ToUChar")

#undef ZELVO_BENCH_PAIR

// ---- Constructs

// A buffer of count values of the type, aligned for its widest member.
struct Values
{
    std::vector<glm::dvec4> storage;
    void* data = nullptr;

    explicit Values(Int bytes) : storage(size_t(bytes / Int(sizeof(glm::dvec4)) + 2)) { data = storage.data(); }
};

void ConstructRounds(benchmark::State& state, const DataType& type)
{
    if (!GetSetup().ok)
    {
        state.SkipWithError("the object system or its types are missing");
        return;
    }
    Values values(type->_size * COUNT);
    for (auto _ : state)
    {
        type->_construct(type.GetPointer(), values.data, type->_size, COUNT);
        benchmark::DoNotOptimize(values.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

void BM_Colour_Construct(benchmark::State& state)
{
    ConstructRounds(state, GetSetup().colour4);
}

// Rounds of a peer's fill over 10^6 values of T.
template <typename T, typename FILL> void FillRounds(benchmark::State& state, FILL fill)
{
    std::vector<T> values(VALUES);
    for (auto _ : state)
    {
        fill(values);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

void BM_Colour_Glm(benchmark::State& state)
{
    FillRounds<glm::vec4>(state, [](auto& values) { std::fill(values.begin(), values.end(), glm::vec4(0, 0, 0, 1)); });
}

void BM_Colour_Memset(benchmark::State& state)
{
    FillRounds<glm::vec4>(state,
                          [](auto& values)
                          {
                              std::memset(values.data(), 0, values.size() * sizeof(glm::vec4));
                              for (glm::vec4& value : values)
                                  value.w = 1;
                          });
}

void BM_SquareMatrix_Construct(benchmark::State& state)
{
    ConstructRounds(state, GetSetup().squareMatrix);
}

void BM_SquareMatrix_Glm(benchmark::State& state)
{
    FillRounds<glm::dmat3>(state, [](auto& values) { std::fill(values.begin(), values.end(), glm::dmat3(1.0)); });
}

void BM_SquareMatrix_Memset(benchmark::State& state)
{
    FillRounds<glm::dmat3>(state,
                           [](auto& values)
                           {
                               std::memset(static_cast<void*>(values.data()), 0, values.size() * sizeof(glm::dmat3));
                               for (glm::dmat3& value : values)
                                   value[0][0] = value[1][1] = value[2][2] = 1.0;
                           });
}

void BM_Simd_Construct(benchmark::State& state)
{
    ConstructRounds(state, GetSetup().simd);
}

// float32*4*4 values are 16 bytes each, laid out in blocks of four.
void BM_Simd_Memset(benchmark::State& state)
{
    FillRounds<glm::vec4>(state,
                          [](auto& values) { std::memset(values.data(), 0, values.size() * sizeof(glm::vec4)); });
}

BENCHMARK(BM_Colour_Construct)->Name("Colour/Construct");
BENCHMARK(BM_Colour_Glm)->Name("Colour/Glm");
BENCHMARK(BM_Colour_Memset)->Name("Colour/Memset");
BENCHMARK(BM_SquareMatrix_Construct)->Name("SquareMatrix/Construct");
BENCHMARK(BM_SquareMatrix_Glm)->Name("SquareMatrix/Glm");
BENCHMARK(BM_SquareMatrix_Memset)->Name("SquareMatrix/Memset");
BENCHMARK(BM_Simd_Construct)->Name("Simd/Construct");
BENCHMARK(BM_Simd_Memset)->Name("Simd/Memset");

// ---- A colour reduction

void BM_Reduction_ConvertFrom(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
    {
        state.SkipWithError("the object system or its types are missing");
        return;
    }
    std::vector<glm::vec4> from(VALUES, glm::vec4(0.5f, 1, 0.25f, 0.5f));
    std::vector<glm::dvec3> to(VALUES);
    const ParametricType* object = setup.colour64->_parametricType;
    const auto convertFrom = object->GetInterface().convertFrom;
    for (auto _ : state)
    {
        DataPtr target{setup.colour64, nullptr};
        ConstDataPtr source{setup.colour4.GetPointer(), nullptr};
        for (size_t i = 0; i < from.size(); ++i)
        {
            target._value = &to[i];
            source._value = &from[i];
            benchmark::DoNotOptimize(convertFrom(*object, target, source, 0));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

void BM_Reduction_Loop(benchmark::State& state)
{
    std::vector<glm::vec4> from(VALUES, glm::vec4(0.5f, 1, 0.25f, 0.5f));
    std::vector<glm::dvec3> to(VALUES);
    for (auto _ : state)
    {
        for (size_t i = 0; i < from.size(); ++i)
        {
            const double a = from[i].w;
            to[i] = glm::dvec3(from[i].x * a, from[i].y * a, from[i].z * a);
        }
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}

BENCHMARK(BM_Reduction_ConvertFrom)->Name("Reduction/ConvertFrom");
BENCHMARK(BM_Reduction_Loop)->Name("Reduction/Loop");

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(
        argc, argv,
        [](std::map<std::string, double>& rates)
        {
            for (const char* pair : {"Int32ToFloat64", "Float64ToInt32", "Int64ToUChar"})
            {
                const std::string row = pair;
                const double table = rates[row + "/Table"];
                const double direct = rates[row + "/Direct"];
                const double clamp = rates[row + "/Clamp"];
                const double cast = rates[row + "/NumericCast"];
                if (table <= 0 || direct <= 0 || clamp <= 0 || cast <= 0)
                    continue;
                std::printf("%s: direct / clamp %.2f, direct / numeric_cast %.2f, direct / better peer %.2f, "
                            "Convert cost (direct rate / Convert rate) %.2f\n",
                            pair, direct / clamp, direct / cast, direct / std::max(clamp, cast), direct / table);
            }
            for (const char* row : {"Colour", "SquareMatrix"})
            {
                const std::string name = row;
                const double ours = rates[name + "/Construct"];
                const double glm = rates[name + "/Glm"];
                const double floor = rates[name + "/Memset"];
                if (ours > 0 && glm > 0 && floor > 0)
                    std::printf("%s construct: ours / glm %.2f, ours / memset %.2f, ours / better %.2f\n", row,
                                ours / glm, ours / floor, ours / std::max(glm, floor));
            }
            if (rates["Simd/Construct"] > 0 && rates["Simd/Memset"] > 0)
                std::printf("Simd construct: ours / memset %.2f\n", rates["Simd/Construct"] / rates["Simd/Memset"]);
            if (rates["Reduction/ConvertFrom"] > 0 && rates["Reduction/Loop"] > 0)
                std::printf("Reduction: ConvertFrom / hand loop %.2f\n",
                            rates["Reduction/ConvertFrom"] / rates["Reduction/Loop"]);
            if (GetSetup().ok)
            {
                GetSetup().colour4.Reset();
                GetSetup().colour64.Reset();
                GetSetup().squareMatrix.Reset();
                GetSetup().simd.Reset();
                ShutdownObjectSystem();
            }
        });
}
