// Allocation-failure sweeps of Data values of tuple and array types: default values, copies and conversions of
// the text form; and the conversions between numbers and Strings. A failed copy leaves the destination empty (its
// documented state); a copy that succeeds equals its source; a failed conversion leaves its destination as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zelvo/datatype.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatypelib.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class DataSweep : public zelvotest::StartedSweepTest
{
protected:
    // The type of a type string; made before the sweep (made types stay cached).
    DataType TypeOf(const char* text)
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
        EXPECT_TRUE(parsed.type) << text;
        return DataType(parsed.type);
    }
};

const char* const TYPES[] = {"(int32,int64,int32,int32)", "(int32 a,(int64 b,float64 c) d)", "int32[A]",
                             "(int32,int64)[A]"};

} // namespace

TEST_F(DataSweep, DefaultValuesAndCopies)
{
    for (const char* typeText : TYPES)
    {
        const DataType type = TypeOf(typeText);
        ASSERT_TRUE(type);
        Sweep(std::string("Data::Init ") + typeText, [&](SweepRun& run)
        {
            Data data;
            run.Start();
            Result<void> made = Data::Init(data, type);
            if (run.Outcome(made))
                run.Check(data.GetType() == type, "another type");
            else
                run.Check(data.IsEmpty(), "a failed Init left a value");
        });
        Data source;
        ASSERT_TRUE(Data::Init(source, type));
        Sweep(std::string("Data::CopyFrom ") + typeText, [&](SweepRun& run)
        {
            Data destination;
            run.Start();
            Result<void> copied = Data::CopyFrom(destination, source);
            if (run.Outcome(copied))
                run.Check(Data::IsEqual(destination, source), "the copy differs");
            else
                run.Check(destination.IsEmpty(), "a failed copy left a value");
        });
    }
}

// The text form of a tuple short of memory is the null string, never the text without a member ("(0,0,,0)").
TEST_F(DataSweep, TheTextOfATupleKeepsEveryMember)
{
    const DataType type = TypeOf(TYPES[0]);
    Data value;
    ASSERT_TRUE(Data::Init(value, type));
    const std::string expected = Utf8(Data::ToString(value));
    Sweep("Data::ToString", [&](SweepRun& run)
    {
        run.Start();
        String text = Data::ToString(value);
        if (run.Outcome(text.GetHeldImpl() != nullptr))
            run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
    });
}

namespace
{

// A conversion of source into a value of destination (both default-made): the value the conversion gives outside
// the sweep, or an error of kind out of memory with the destination left as it was made.
template <typename TO, typename FROM>
zelvotest::SweepOperation Conversion(DataType destination, DataType sourceType, FROM source)
{
    return [destination, sourceType, source](SweepRun& run)
    {
        TO expected{};
        if (!run.Check(bool(DataTypeImpl::Convert(destination, &expected, ConstDataPtr{sourceType.GetPointer(), &source})),
                       "the conversion fails outside the sweep"))
            return;
        TO converted{};
        const TO untouched{};
        run.Start();
        Result<void> done = DataTypeImpl::Convert(destination, &converted, ConstDataPtr{sourceType.GetPointer(), &source});
        if (run.Outcome(done))
            run.Check(destination->_isEqual(destination.GetPointer(), &converted, &expected, EQUALITY::DEEP),
                      "the converted value differs");
        else
            run.Check(destination->_isEqual(destination.GetPointer(), &converted, &untouched, EQUALITY::DEEP),
                      "a failed conversion changed the destination");
    };
}

// The same into a String that the destination already holds alone: written in place where it has room, else a
// new text; a failure leaves the held text as it was.
zelvotest::SweepOperation ConversionIntoHeldString(DataType destination, DataType sourceType, Int64 source,
                                                   std::string before)
{
    return [destination, sourceType, source, before](SweepRun& run)
    {
        String converted = zelvotest::Str(before);
        run.Start();
        Result<void> done = DataTypeImpl::Convert(destination, &converted, ConstDataPtr{sourceType.GetPointer(), &source});
        if (run.Outcome(done))
            run.Check(Utf8(converted) == std::to_string(source), "the text is \"" + Utf8(converted) + "\"");
        else
            run.Check(Utf8(converted) == before, "a failed conversion changed the held text");
    };
}

} // namespace

TEST_F(DataSweep, Conversions)
{
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    const DataType int64Type(&GetIntegerDataType(INTEGER_TYPE::INT64));
    const DataType float64Type = TypeOf("float64");
    ASSERT_TRUE(stringType && int64Type && float64Type);
    const String number = zelvotest::Str("-1234567890123");
    Sweep("Convert int64 to String", Conversion<String>(stringType, int64Type, Int64(-1234567890123)));
    Sweep("Convert float64 to String", Conversion<String>(stringType, float64Type, Float64(2.5e-7)));
    Sweep("Convert String to int64", Conversion<Int64>(int64Type, stringType, number));
    Sweep("Convert int64 into a held String without room",
          ConversionIntoHeldString(stringType, int64Type, INT64_MIN, "inline"));
    Sweep("Convert int64 into a held String with room",
          ConversionIntoHeldString(stringType, int64Type, INT64_MIN, "a held text long enough for the heap"));
}
