// The texts of the kernel's time types: TimeValue with its unit options, the UTC and local calendar times with
// strftime into 80 bytes (the "C" locale, the 8-bit decoding), their current values and the weekday rule. The
// unit's initialization step sets the C library's time zone.
#include <cfloat>
#include <clocale>
#include <cmath>
#include <ctime>
#include <locale.h>

#include "zelvo/datatype.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/datetime.h"
#include "zelvo/module.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// Null means the system clock. Constant initialization lets other static initializers read the
// hook before this unit's dynamic initialization has run.
constinit std::atomic<TimeNowFn> g_timeNowHook{nullptr};

// ---------------------------------------------------------------------------------------------------------
// TimeValue
// ---------------------------------------------------------------------------------------------------------

Float64 PrivateScaleTimeValue(Float64 value, Float64 factor)
{
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    // DBL_MAX stands for infinite and stays as it is; other values too large to scale become
    // DBL_MAX / 2, so they cannot be mistaken for infinite.
    if (value >= DBL_MAX / factor)
        return value == DBL_MAX ? DBL_MAX : DBL_MAX / 2;
    return value * factor;
}

namespace
{

constexpr Float64 PER_MINUTE = 0.016666666666666666;

enum class TIMEFORM
{
    SINGLE,
    MINUTES_AND_SECONDS,
};

struct TimeUnitChoice
{
    // Already scaled to the unit for SINGLE. For MINUTES_AND_SECONDS it is still in seconds, and
    // TimeValue::ToString splits it.
    Float64 number;
    const Char* unit; // with its leading space
    TIMEFORM form;
};

// The unit prefixes of the "timer" option in the order they are tried, with the option length each needs.
struct TimeUnitPrefix
{
    const Char* prefix;
    Int length;
};
// The position of an entry is the case number in UnitOfPrefix, so the two must change together. No
// entry begins with another one, so at most one can match an option.
constexpr TimeUnitPrefix TIME_UNIT_PREFIXES[] = {{"min", 3}, {"mms", 3}, {"m_s", 3}, {"s", 1},
                                                 {"ns", 2},  {"us", 2},  {"ms", 2},  {"ps", 2}};

Bool StartsWithIgnoringCase(Block<const Char> text, const TimeUnitPrefix& prefix)
{
    // This test keeps the reads of text[i] below within the block.
    if (text.GetCount() < prefix.length)
        return false;
    for (Int i = 0; i < prefix.length; ++i)
    {
        Char c = text[i];
        // Only the ASCII letters A to Z of the option are folded, so the table's prefixes must be
        // in lower case: "MS" matches "ms".
        if (c >= 'A' && c <= 'Z')
            c = Char(c - 'A' + 'a');
        if (c != prefix.prefix[i])
            return false;
    }
    return true;
}

TimeUnitChoice DefaultUnit(Float64 value)
{
    // Tries ms, then us, then ns, until the number reaches 1 in magnitude: 0.5 gives 500 ms, while
    // 0.0005 gives 0.5 ms and so becomes 500 us. Zero ends up as ns, and large values stay in ms,
    // 90 seconds being 90000 ms.
    TimeUnitChoice choice{PrivateScaleTimeValue(value, 1000.0), " ms", TIMEFORM::SINGLE};
    if (std::fabs(choice.number) < 1)
    {
        choice = {PrivateScaleTimeValue(value, 1000000.0), " us", TIMEFORM::SINGLE};
        if (std::fabs(choice.number) < 1)
            choice = {PrivateScaleTimeValue(value, 1000000000.0), " ns", TIMEFORM::SINGLE};
    }
    return choice;
}

// The unit the prefix selects (index into TIME_UNIT_PREFIXES).
TimeUnitChoice UnitOfPrefix(Int index, Float64 value)
{
    switch (index)
    {
    case 0:
        // A factor below 1 cannot overflow, so this needs no PrivateScaleTimeValue.
        return {value * PER_MINUTE, " min", TIMEFORM::SINGLE};
    case 1:
        return {value, " min", TIMEFORM::MINUTES_AND_SECONDS};
    case 2:
        // Below one minute the value is shown as plain seconds: 45 gives 0.75 minutes and stays 45
        // s, while 90 gives 1.5 and is split into minutes and seconds.
        if (value * PER_MINUTE < 1)
            return {value, " s", TIMEFORM::SINGLE};
        return {value, " min", TIMEFORM::MINUTES_AND_SECONDS};
    case 3:
        return {value, " s", TIMEFORM::SINGLE};
    case 4:
        return {PrivateScaleTimeValue(value, 1000000000.0), " ns", TIMEFORM::SINGLE};
    case 5:
        return {PrivateScaleTimeValue(value, 1000000.0), " us", TIMEFORM::SINGLE};
    case 6:
        return {PrivateScaleTimeValue(value, 1000.0), " ms", TIMEFORM::SINGLE};
    default:
        // The "ps" entry shows the reciprocal, so 0.02 seconds reads as 50 per second. Zero is
        // handled apart to avoid a division by zero.
        return {value == 0 ? 0.0 : 1.0 / value, " per second", TIMEFORM::SINGLE};
    }
}

// Appends the number in a number format ("2'0'.0": width, fill, digits after the point), read as the float
// text reads its statement; false when memory ran out.
Bool AppendNumber(String& text, Float64 number, Block<const Char> numberFormat)
{
    Int before = -1;
    Int after = 3;
    Utf32Char fill = U' ';
    PrivateReadFloatFormat(numberFormat, before, after, fill);
    String part = String::FloatToString(number, before, after, false, fill);
    // A number text has at least one digit: an empty one is a text that could not be made.
    if (part.IsEmpty())
        return false;
    // The first part is moved in rather than appended; later parts report a failed append through
    // the result.
    if (text.IsEmpty())
    {
        text = std::move(part);
        return true;
    }
    return Bool(text.Append(part));
}

Block<const Char> Literal(const Char* text)
{
    // The block points at the caller's characters without the terminator, so the text must outlive
    // it.
    return Block<const Char>(text, Int(std::strlen(text)));
}

} // namespace

String TimeValue::ToString(const TimeValue& value, const FormatStatement* format)
{
    const Float64 v = value._value;
    // Tested before any scaling or option, so an infinite time has the same text in every format.
    if (v == DBL_MAX)
        return StringFromCString("<<infinite>>");
    Block<const Char> option = FormatStatement::FindText(format, "timer");
    // A null entry becomes an empty block, so the code below needs to test only the count.
    if (!option.GetFirst())
        option = Block<const Char>();
    TimeUnitChoice choice = DefaultUnit(v);
    // When no prefix matches, the default unit stays and the whole option is taken as the number
    // format.
    for (Int i = 0; option.GetCount() > 0 && i < Int(sizeof(TIME_UNIT_PREFIXES) / sizeof(TIME_UNIT_PREFIXES[0])); ++i)
    {
        if (!StartsWithIgnoringCase(option, TIME_UNIT_PREFIXES[i]))
            continue;
        choice = UnitOfPrefix(i, v);
        const Int used = TIME_UNIT_PREFIXES[i].length;
        // What follows the prefix is the number format: "ms.2" selects milliseconds and leaves
        // ".2".
        option = Block<const Char>(option.GetFirst() + used, option.GetCount() - used);
        break;
    }
    String text;
    Bool ok = true;
    if (choice.form == TIMEFORM::MINUTES_AND_SECONDS)
    {
        const Float64 m = choice.number * PER_MINUTE;
        // Flooring first keeps the number formatting from rounding the minutes up. For 65 seconds
        // m is about 1.083, minutes is 1 and the rest times 60 is 5, which is filled to two
        // places: "1:05 min". The rest of the option is not used in this form.
        const Float64 minutes = std::floor(m);
        ok = AppendNumber(text, minutes, Literal(".0")) && text.AppendUtf8(":") &&
             AppendNumber(text, (m - minutes) * 60, Literal("2'0'.0"));
    }
    else
    {
        ok = AppendNumber(text, choice.number, option.GetCount() > 0 ? option : Literal(".1"));
    }
    // A failure in any step drops the partial text, so callers get either the whole text or an
    // empty one.
    if (!ok || !text.AppendUtf8(choice.unit))
        return String();
    return text;
}

Result<void> TimeValue::DescribeIO(void* describer)
{
    // The type is looked up by its id, which can fail; the error goes to the caller before
    // anything is described.
    Result<DataType> seconds = GetDataType(Id::FromLiteral("float64"));
    if (!seconds)
        return seconds.GetError();
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, "_value", seconds.GetValue(), 0,
                                                                            0);
}

// ---------------------------------------------------------------------------------------------------------
// Calendar times
// ---------------------------------------------------------------------------------------------------------

namespace
{

Bool IsLeapYear(Int32 year)
{
    // Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

// Returns 0 for Monday to 6 for Sunday. For 1 January 2024, c is 24 and n is 24 + 6 + 1 + 6 - 1 =
// 36 with a century offset of 0; (36 + 6) % 7 is 0, a Monday.
Int PrivateWeekdayOfDate(Int32 year, Int month, Int day)
{
    static constexpr Int MONTH_TABLE[12] = {6, 2, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // These bounds also keep the indexes into both tables valid. A date outside them yields 0.
    if (month < 1 || month > 12 || year < 1700 || year > 2299)
        return 0;
    const Int r = year % 100;
    // Within a century weekdays repeat every 28 years, since 28 years with 7 leap days shift the
    // weekday by 35 days, a multiple of 7.
    const Int c = r % 28;
    // c / 4 already counts the leap day of the year itself, so January and February of a leap year
    // take it off again.
    Int n = c + c / 4 + day + MONTH_TABLE[month - 1] - (month <= 2 && IsLeapYear(year) ? 1 : 0);
    static constexpr Int CENTURY_OFFSET[6] = {5, 3, 1, 0, -2, -4};
    n += CENTURY_OFFSET[(year - 1700) / 100];
    const Int weekday = (n + 6) % 7;
    // The day is not checked, and % keeps the sign of a negative dividend, so a very low day is
    // brought back into 0 to 6 here.
    return weekday < 0 ? weekday + 7 : weekday;
}

namespace
{

locale_t CLocale()
{
    // Created on first use and kept until the process ends; null makes FormatBrokenDown fall back
    // to the global locale.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

// strftime into 80 bytes, read with the 8-bit decoding; the empty String when nothing fits or nothing is made.
String FormatBrokenDown(const std::tm& time, const Char* format)
{
    Char text[80];
    size_t length = 0;
    if (locale_t locale = CLocale())
        length = strftime_l(text, sizeof(text), format ? format : DEFAULT_DATETIME_FORMAT, &time, locale);
    else
        length = std::strftime(text, sizeof(text), format ? format : DEFAULT_DATETIME_FORMAT, &time);
    // A return of 0 means either an empty result or one that did not fit. The buffer's content is
    // undefined in the second case, so it must not be read.
    if (length == 0 || length >= sizeof(text))
        return String();
    text[length] = 0;
    Result<String> made = PrivateStringFromEncodedCString(text, GetBit8StringDecoding());
    // A failed decoding also ends as the empty String, so callers cannot tell it from an empty
    // result.
    return made ? std::move(made).GetValue() : String();
}

const Char* FormatOption(const FormatStatement* statement)
{
    Block<const Char> entry = FormatStatement::FindText(statement, "Format");
    // Only the pointer is handed on and strftime reads up to the terminator, so the entry must end
    // in a null character.
    return entry.GetFirst() && entry.GetCount() > 0 ? entry.GetFirst() : DEFAULT_DATETIME_FORMAT;
}

} // namespace

UniversalDateTime UniversalDateTime::GetNow()
{
    // The hook must return seconds since 1970 in UTC, as std::time does here.
    if (TimeNowFn now = g_timeNowHook.load(std::memory_order_acquire))
        return FromUnixTimestamp(now());
    return FromUnixTimestamp(Int64(std::time(nullptr)));
}

UniversalDateTime UniversalDateTime::FromUnixTimestamp(Int64 seconds)
{
    // Times before 1970 wrap around in the unsigned field: -1 is stored as the largest UInt64.
    // Readers cast back through Int64 to get the negative seconds again.
    return UniversalDateTime{UInt64(seconds)};
}

LocalDateTime UniversalDateTime::ConvertToLocalDateTime(const UniversalDateTime& value)
{
    const std::time_t seconds = std::time_t(Int64(value._timestamp));
    std::tm time{};
    LocalDateTime local{};
    // Set explicitly so that a failed conversion returns a value without daylight saving time.
    local.daylightSavingTime = 0;
    if (!localtime_r(&seconds, &time))
        return local;
    local.year = Int32(time.tm_year + 1900);
    local.month = UChar(time.tm_mon + 1);
    local.day = UChar(time.tm_mday);
    local.hour = UChar(time.tm_hour);
    local.minute = UChar(time.tm_min);
    local.second = UChar(time.tm_sec);
    // The sign matters: positive means daylight saving time, 0 standard time and negative unknown,
    // so the field must stay signed.
    local.daylightSavingTime = Int16(time.tm_isdst);
    return local;
}

String UniversalDateTime::Format(const UniversalDateTime& value, const Char* format)
{
    const std::time_t seconds = std::time_t(Int64(value._timestamp));
    std::tm time{};
    if (!gmtime_r(&seconds, &time))
        return String();
    return FormatBrokenDown(time, format);
}

String UniversalDateTime::ToString(const UniversalDateTime& value, const FormatStatement* format)
{
    return Format(value, FormatOption(format));
}

Result<void> UniversalDateTime::DescribeIO(void* describer)
{
    DataType timestamp(&GetIntegerDataType(INTEGER_TYPE::UINT64));
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, "timestamp", timestamp, 0, 0);
}

LocalDateTime LocalDateTime::GetNow()
{
    // Going through the UTC time makes g_timeNowHook govern the local time as well.
    return UniversalDateTime::ConvertToLocalDateTime(UniversalDateTime::GetNow());
}

String LocalDateTime::Format(const LocalDateTime& value, const Char* format)
{
    // Days of a common year that precede each month. The range check on the month must come before
    // the lookup.
    static constexpr Int DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // strftime takes only fields in range; tm_year must hold year - 1900.
    if (value.month < 1 || value.month > 12 || value.day < 1 || value.day > 31 || value.hour > 23 ||
        value.minute > 59 || value.second > 60 || value.year < INT32_MIN + 1900)
        return String();
    std::tm time{};
    // Cannot overflow, because years below INT32_MIN + 1900 were turned away above.
    time.tm_year = value.year - 1900;
    time.tm_mon = Int32(value.month) - 1;
    time.tm_mday = value.day;
    time.tm_hour = value.hour;
    time.tm_min = value.minute;
    time.tm_sec = value.second;
    time.tm_isdst = value.daylightSavingTime;
    // tm_wday starts with Sunday as 0, while PrivateWeekdayOfDate starts with Monday: Monday's 0
    // becomes 1 and Sunday's 6 becomes 0.
    time.tm_wday = int((PrivateWeekdayOfDate(value.year, value.month, value.day) + 1) % 7);
    // tm_yday counts from 0, and the leap day counts only after February: 1 March 2024 gives 59 +
    // 1 + 1 - 1 = 60.
    time.tm_yday = int(DAYS_BEFORE_MONTH[value.month - 1] + (value.month > 2 && IsLeapYear(value.year) ? 1 : 0) +
                       value.day - 1);
    return FormatBrokenDown(time, format);
}

String LocalDateTime::ToString(const LocalDateTime& value, const FormatStatement* format)
{
    return Format(value, FormatOption(format));
}

namespace
{

// Local times follow TZ, or the system's zone, from the framework's start on.
Result<void> InitDateTimeUnit()
{
    // POSIX does not require localtime_r to set the zone as localtime does, so it is loaded here,
    // before the first conversion relies on it.
    tzset();
    return OK;
}

} // namespace

} // namespace zelvo

// InitDateTimeUnit has internal linkage, so its registration has to stand in this same unit.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitDateTimeUnit, nullptr)
