// zelvo::UniversalDateTime (seconds since 1970-01-01 UTC) and zelvo::LocalDateTime (the broken-down fields of a
// local calendar time), with their texts. The readings of the current time live with the system services.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo
{

class FormatStatement;
class String;

struct UniversalDateTime
{
    UInt64 _timestamp = 0;

    // strftime of the statement's "Format" entry (default "%Y-%m-%d %H:%M:%S") in UTC, "C" locale.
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

    // strftime of the statement's "Format" entry (default "%Y-%m-%d %H:%M:%S") over the fields, "C" locale.
    static String ToString(const LocalDateTime& value, const FormatStatement* format = nullptr);
    // The local date and time now: g_localTimeNowHook when set, otherwise time() broken down by localtime_r.
    static LocalDateTime GetNow();
};
// The clock seam of LocalDateTime::GetNow (null: the system's clock); readers load with acquire.
using LocalTimeNowFn = LocalDateTime (*)();
extern constinit std::atomic<LocalTimeNowFn> g_localTimeNowHook;

static_assert(sizeof(LocalDateTime) == 12 && alignof(LocalDateTime) == 4, "a local time is 12 bytes");

} // namespace zelvo
