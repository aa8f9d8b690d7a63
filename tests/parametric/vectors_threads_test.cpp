// Vectors, colours, matrices, integral constants and SIMD types made on many threads at once: every thread gets the
// one instance of each argument list, and values convert into them while others are being made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datatypelib.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/racingthreads.h"

#include "parametric_support.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;

constexpr int THREADS = 8;
constexpr int ROUNDS = 20;

const DataTypeImpl& Registered(const Id& id)
{
    Result<DataType> type = GetDataType(id);
    EXPECT_TRUE(type) << id.GetText();
    // Built-in types are static records: the pointer outlives the handle.
    return type ? *type.GetValue().GetPointer() : Int32Type();
}

class VectorThreads : public Parametric
{
};

TEST_F(VectorThreads, EveryThreadGetsTheSameInstances)
{
    const DataType float32(&Registered(Id::FromLiteral("float32")));
    const DataType float64(&Registered(Id::FromLiteral("float64")));
    const DataType int32(&Int32Type());
    // Per thread and round: the instances of a fixed list of argument lists, some shared by all threads and some
    // (the component counts that depend on the round) made by whichever thread comes first.
    struct Made
    {
        std::vector<const DataTypeImpl*> types;
        std::vector<std::string> failures;
    };
    std::vector<Made> made(THREADS);
    zelvotest::RunTogether(
        THREADS,
        [&](int t)
        {
            Made& mine = made[size_t(t)];
            auto keep = [&](Result<DataType> type)
            {
                if (!type)
                    mine.failures.push_back(MessageOf(type.GetError()));
                mine.types.push_back(type ? type.GetValue().GetPointer() : nullptr);
                return type ? type.GetValue() : DataType();
            };
            for (int round = 0; round < ROUNDS; ++round)
            {
                DataType vec3 = keep(InstantiateWithTypes(g_vecParametricTypeDeclaration, {float64}, {3}));
                keep(InstantiateWithTypes(g_vecParametricTypeDeclaration, {float32}, {Int(2 + round)}));
                keep(InstantiateWithTypes(g_colParametricTypeDeclaration, {float32}, {4}));
                keep(InstantiateWithTypes(g_colParametricTypeDeclaration, {float64}, {Int(1 + round)}));
                keep(InstantiateWithTypes(g_sqmatParametricTypeDeclaration, {vec3}, {3}));
                keep(InstantiateWithTypes(g_matParametricTypeDeclaration, {vec3, vec3}, {3}));
                keep(InstantiateWithTypes(g_integralConstantTypeDeclaration, {int32}, {Int(round)}));
                keep(InstantiateWithTypes(g_simdTypeDeclaration, {float32}, {4, Int(1 + round)}));
                // A conversion into an instance while others are being made.
                Float64 value[3] = {};
                const Float32 v = Float32(t);
                Result<void> converted =
                    vec3 ? DataTypeImpl::Convert(vec3, value, ConstDataPtr{float32.GetPointer(), &v})
                         : Result<void>(OK);
                if (!converted || value[2] != Float64(t))
                    mine.failures.push_back("conversion in thread " + std::to_string(t));
            }
        });
    for (int t = 0; t < THREADS; ++t)
    {
        for (const std::string& failure : made[size_t(t)].failures)
            ADD_FAILURE() << "thread " << t << ": " << failure;
        EXPECT_EQ(made[size_t(t)].types, made[0].types) << "thread " << t;
    }
    for (const DataTypeImpl* type : made[0].types)
        EXPECT_NE(type, nullptr);
}

} // namespace
