// zelvo::TimeValue (a span of time in seconds) and zelvo::BytesValue (a count of bytes): one-word values with
// their texts and serializer descriptions. The clock readings that make them live with the timers.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo
{

class FormatStatement;
class String;

struct TimeValue
{
    Float64 _value = 0.0; // seconds

    // The span as text: "<<infinite>>" for the largest finite double; otherwise milliseconds, else microseconds,
    // else nanoseconds ("2500.0 ms"), unless the statement's "timer" entry starts with a unit prefix (compared
    // without case: "min", "mms" minutes and seconds, "m_s" seconds below a minute else minutes and seconds,
    // "s", "ns", "us", "ms", "ps" per second); the rest of the entry is the number's format (".1" without one).
    static String ToString(const TimeValue& value, const FormatStatement* format = nullptr);
    // Describes the member "_value" (float64).
    [[nodiscard]] static Result<void> DescribeIO(void* describer);
    // The kernel's current time: the monotonic high-resolution clock of the timers, in seconds.
    static TimeValue GetCurrent();
};
static_assert(sizeof(TimeValue) == 8 && alignof(TimeValue) == 8, "a time value is one Float64");

struct BytesValue
{
    Int64 _value = 0;
};
static_assert(sizeof(BytesValue) == 8 && alignof(BytesValue) == 8, "a byte count is one Int64");

// value × factor, saturating: a value at or above the largest double / factor gives the infinite time value
// itself when it is that value, else half the largest double.
Float64 PrivateScaleTimeValue(Float64 value, Float64 factor);

// The text of a memory size ("1.5 MB") through the string conversion's memory-size form.
String PrivateFormatMemorySize(Int64 count, const FormatStatement* format);
// Describes the one member "_value" (int64) of a wrapper whose value is one Int64.
[[nodiscard]] Result<void> PrivateDescribeValueMember(void* describer);

} // namespace zelvo
