// Allocation-failure sweeps of the made types: GetDataType of type strings (tuples, containers, arrays, pointers,
// functions, parametric types named with their arguments) and the parametric types instantiated directly (vectors,
// const, pointer and counted references). Made types stay cached until the object system stops, even when an outer
// step fails afterwards: every run has an object system of its own, and its blocks are counted after the stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/id.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepOperation;
using zelvotest::SweepRun;

namespace
{

class DataTypeSweep : public zelvotest::AllocationSweepTest
{
protected:
    void SweepInOwnObjectSystem(const std::string& name, const SweepOperation& operation)
    {
        zelvotest::WarmOwnObjectSystem(_allocator, operation);
        Sweep(name, zelvotest::InOwnObjectSystem(operation));
    }
};

std::string TextOf(const Id& id)
{
    return id.IsEmpty() ? std::string() : std::string(id.GetText(), size_t(id.GetLength()));
}

// The type of a text: a type, or the out-of-memory error; the type is the one a second lookup finds.
SweepOperation TypeOfText(std::string text)
{
    return [text](SweepRun& run)
    {
        Id id;
        if (!run.Check(bool(Id::Init(id, text.c_str(), Int(text.size()), false)), "no id"))
            return;
        run.Start();
        Result<DataType> type = GetDataType(id);
        if (!run.Outcome(type))
            return;
        if (!run.Check(bool(type.GetValue()), "no type for " + text))
            return;
        Result<DataType> again = GetDataType(id);
        run.Check(again && again.GetValue() == type.GetValue(), "a second lookup made another type");
    };
}

// A parametric type instantiated over int32 with the integer arguments: an instance of that parametric type.
SweepOperation Instance(EntityReference& declaration, std::vector<Int> integers = {})
{
    return [&declaration, integers](SweepRun& run)
    {
        const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
        const ParametricType* object = GetParametricType(declaration);
        if (!run.Check(object != nullptr, "no parametric type for " + TextOf(declaration._id)))
            return;
        run.Start();
        Result<DataType> type = InstantiateLazyParametricType(declaration, int32,
                                                              Block<const Int>(integers.data(), Int(integers.size())));
        if (!run.Outcome(type))
            return;
        run.Check(type.GetValue() && type.GetValue()->_parametricType == object,
                  "not an instance of " + TextOf(declaration._id));
    };
}

} // namespace

TEST_F(DataTypeSweep, TypeStrings)
{
    const char* texts[] = {
        "int32[A]",
        "(int32 a,int64 b)",
        "{int32 a,int64 b}",
        "(int32,int64)[A]",
        "int32*[]",
        "(int32 a)->(int64 r)",
        "(int32 a,(int64 b,int16 c) d)[A]*",
    };
    for (const char* text : texts)
        SweepInOwnObjectSystem(std::string("GetDataType ") + text, TypeOfText(text));
}

TEST_F(DataTypeSweep, ParametricInstances)
{
    struct Row
    {
        const char* name;
        EntityReference* declaration;
        std::vector<Int> integers;
    };
    const Row rows[] = {
        // vec(Int32, 3) is made with the start (a key type of the type builder): a count of 7 is made here.
        {"vec of int32, 7", &g_vecParametricTypeDeclaration, {7}},
        {"const int32", &g_constTypeDeclaration, {}},
        {"pointer to int32", &g_pointerTypeDeclaration, {}},
        {"strong reference to int32", &g_strongReferenceTypeDeclaration, {}},
        {"base array of int32", &g_baseArrayTypeDeclaration, {}},
    };
    for (const Row& row : rows)
        SweepInOwnObjectSystem(std::string("instantiate ") + row.name, Instance(*row.declaration, row.integers));
}

// The system error declaration's value type, made on first use and kept by its slot until the object system stops.
TEST_F(DataTypeSweep, TheSystemErrorValueType)
{
    SweepInOwnObjectSystem("GetSystemErrorValueType", [](SweepRun& run)
    {
        run.Start();
        Result<DataType> type = GetSystemErrorValueType();
        if (!run.Outcome(type))
            return;
        run.Check(type.GetValue() && type.GetValue()->HasKind(VALUEKIND::COW_REFERENCE), "not a copy-on-write reference");
        Result<DataType> again = GetSystemErrorValueType();
        run.Check(again && again.GetValue() == type.GetValue(), "made twice");
    });
}
