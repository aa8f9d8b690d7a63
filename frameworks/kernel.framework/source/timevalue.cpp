// The texts and serializer descriptions of time spans and byte counts. The unit prefixes of the "timer" option and
// the minutes-and-seconds forms come with the full time service; until then the option is the number's format.
#include "zelvo/timevalue.h"

#include <cfloat>
#include <cmath>

#include "zelvo/datatype.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// v × factor, saturating: a value at or above the largest double / factor gives the infinite time value itself
// when it is that value, else half the largest double.
Float64 Scale(Float64 value, Float64 factor)
{
    if (value >= DBL_MAX / factor)
        return value == DBL_MAX ? DBL_MAX : DBL_MAX / 2;
    return value * factor;
}

Result<void> Describe(void* describer, const Char* name, const DataType& type)
{
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, name, type, 0, 0);
}

} // namespace

String TimeValue::ToString(const TimeValue& value, const FormatStatement* format)
{
    Float64 v = value._value;
    if (v == DBL_MAX)
        return StringFromCString("<<infinite>>");
    Float64 number = Scale(v, 1000.0);
    const Char* unit = " ms";
    if (std::fabs(number) < 1)
    {
        number = Scale(v, 1000000.0);
        unit = " us";
        if (std::fabs(number) < 1)
        {
            number = Scale(v, 1000000000.0);
            unit = " ns";
        }
    }
    Block<const Char> option = FormatStatement::FindText(format, "timer");
    FormatStatement numberFormat;
    Result<void> set = option.GetFirst() && option.GetCount() > 0
                           ? FormatStatement::Set(numberFormat, Block<const Char>(), option)
                           : FormatStatement::Set(numberFormat, nullptr, ".1");
    String text = zelvo::ToString(number, set ? &numberFormat : nullptr);
    if (!text.AppendUtf8(unit))
        return String();
    return text;
}

Result<void> TimeValue::DescribeIO(void* describer)
{
    Result<DataType> seconds = GetDataType(Id::FromLiteral("float64"));
    if (!seconds)
        return seconds.GetError();
    return Describe(describer, "_value", seconds.GetValue());
}

String PrivateFormatMemorySize(Int64 count, const FormatStatement*)
{
    return StringConversion::MemorySizeToString(Int(count), true);
}

Result<void> PrivateDescribeValueMember(void* describer)
{
    DataType value(&GetIntegerDataType(INTEGER_TYPE::INT64));
    return Describe(describer, "_value", value);
}

} // namespace zelvo
