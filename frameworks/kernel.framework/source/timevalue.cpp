// The texts and serializer descriptions of byte counts and one-word value wrappers; the time span's text lives
// with the calendar times (datetime_gmt.cpp).
#include "zelvo/timevalue.h"

#include "zelvo/datatype.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

Result<void> Describe(void* describer, const Char* name, const DataType& type)
{
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, name, type, 0, 0);
}

} // namespace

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
