// zelvo::UniversalDateTime (seconds since 1970-01-01 UTC) and zelvo::LocalDateTime (the broken-down fields of a
// local calendar time): their current values, conversions and texts. The texts are strftime in the "C" locale
// into an 80-byte buffer, read with the 8-bit decoding; the default format is "%Y-%m-%d %H:%M:%S".
//
// A text that cannot be made (a field out of range, a year or timestamp the C library cannot hold, a text longer
// than 79 bytes) is the empty String. The unit's initialization step calls tzset, so local times follow TZ from
// then on.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo
{

class FormatStatement;
class String;
struct LocalDateTime;

inline constexpr const Char* DEFAULT_DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";

struct UniversalDateTime
{
    UInt64 _timestamp = 0;

    // The current time: g_timeNowHook when set, otherwise the system's clock (time()).
    static UniversalDateTime GetNow();
    // The seconds since 1970, stored unchanged.
    static UniversalDateTime FromUnixTimestamp(Int64 seconds);
    // The local calendar time of the stored seconds (localtime_r); every field 0 (the daylight flag too) when
    // the C library refuses the timestamp.
    static LocalDateTime ConvertToLocalDateTime(const UniversalDateTime& value);
    // strftime of format (null: the default format) over the UTC time of the seconds.
    static String Format(const UniversalDateTime& value, const Char* format = nullptr);
    // Format with the statement's non-empty "Format" entry, else the default format.
    static String ToString(const UniversalDateTime& value, const FormatStatement* format = nullptr);
    // Describes the member "timestamp" (uint64).
    [[nodiscard]] static Result<void> DescribeIO(void* describer);
};
static_assert(sizeof(UniversalDateTime) == 8, "a universal time is one word");

struct LocalDateTime
{
    Int32 year = 0;
    UChar month = 0;
    UChar day = 0;
    UChar hour = 0;
    UChar minute = 0;
    UChar second = 0;
    // Negative: unknown, 0: standard time, positive: daylight-saving time.
    Int16 daylightSavingTime = -1;

    // The local date and time now: UniversalDateTime::GetNow converted with ConvertToLocalDateTime.
    static LocalDateTime GetNow();
    // strftime of format (null: the default format) over the fields, with the weekday of PrivateWeekdayOfDate
    // and the day of the year filled in.
    static String Format(const LocalDateTime& value, const Char* format = nullptr);
    // Format with the statement's non-empty "Format" entry, else the default format.
    static String ToString(const LocalDateTime& value, const FormatStatement* format = nullptr);
};
static_assert(sizeof(LocalDateTime) == 12 && alignof(LocalDateTime) == 4, "a local time is 12 bytes");

// The weekday of a calendar date, 0 Monday to 6 Sunday, by the table rule for the years 1700 to 2299; 0 for a
// month outside 1 to 12 or a year outside that range.
Int PrivateWeekdayOfDate(Int32 year, Int month, Int day);

// The clock seam of both GetNow functions: answers the seconds since 1970 (null: the system's clock); readers
// load with acquire.
using TimeNowFn = Int64 (*)();
extern constinit std::atomic<TimeNowFn> g_timeNowHook;

} // namespace zelvo
