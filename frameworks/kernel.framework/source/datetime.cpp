// The texts of calendar times: strftime in the "C" locale into 80 bytes. The weekday and day of the year of a
// local time come with the full time service; until then they are left 0.
#include "zelvo/datetime.h"

#include <clocale>
#include <ctime>
#include <locale.h>

#include "zelvo/datatype.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// Used by Format when the statement carries no pattern; it gives texts such as 2024-03-05
// 07:08:09.
constexpr const Char* DEFAULT_FORMAT = "%Y-%m-%d %H:%M:%S";

locale_t CLocale()
{
    // Made once, on the first call, and kept for the life of the process. It is null when
    // newlocale fails, and Format then uses the global locale.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

String Format(const std::tm& time, const FormatStatement* format)
{
    Block<const Char> entry = FormatStatement::FindText(format, "Format");
    const Char* pattern = entry.GetFirst() && entry.GetCount() > 0 ? entry.GetFirst() : DEFAULT_FORMAT;
    Char text[80];
    size_t length = 0;
    if (locale_t locale = CLocale())
        length = strftime_l(text, sizeof(text), pattern, &time, locale);
    else
        length = std::strftime(text, sizeof(text), pattern, &time);
    // strftime returns 0 when the result does not fit and leaves the buffer's content undefined,
    // so the terminator at index 0 turns that case into an empty text.
    text[length < sizeof(text) ? length : sizeof(text) - 1] = 0;
    return StringFromCString(text);
}

} // namespace

String UniversalDateTime::ToString(const UniversalDateTime& value, const FormatStatement* format)
{
    std::time_t seconds = std::time_t(value._timestamp);
    std::tm time{};
    // gmtime_r fails when the year does not fit into tm_year; the result is then the empty String.
    if (!gmtime_r(&seconds, &time))
        return String();
    return Format(time, format);
}

Result<void> UniversalDateTime::DescribeIO(void* describer)
{
    DataType timestamp(&GetIntegerDataType(INTEGER_TYPE::UINT64));
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, "timestamp", timestamp, 0, 0);
}

String LocalDateTime::ToString(const LocalDateTime& value, const FormatStatement* format)
{
    std::tm time{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    time.tm_year = value.year - 1900;
    time.tm_mon = Int32(value.month) - 1;
    time.tm_mday = value.day;
    time.tm_hour = value.hour;
    time.tm_min = value.minute;
    time.tm_sec = value.second;
    time.tm_isdst = value.daylightSavingTime;
    return Format(time, format);
}

constinit std::atomic<LocalTimeNowFn> g_localTimeNowHook{nullptr};

LocalDateTime LocalDateTime::GetNow()
{
    // A set hook replaces the system clock and the zone conversion entirely. The acquire load
    // makes visible what was written before a release store of the hook.
    if (LocalTimeNowFn now = g_localTimeNowHook.load(std::memory_order_acquire))
        return now();
    const std::time_t seconds = std::time(nullptr);
    std::tm time{};
    LocalDateTime value;
    // On failure the caller gets the default-constructed value, with no error reported.
    if (!localtime_r(&seconds, &time))
        return value;
    value.year = time.tm_year + 1900;
    value.month = UChar(time.tm_mon + 1);
    value.day = UChar(time.tm_mday);
    value.hour = UChar(time.tm_hour);
    value.minute = UChar(time.tm_min);
    value.second = UChar(time.tm_sec);
    value.daylightSavingTime = Int16(time.tm_isdst);
    return value;
}

} // namespace zelvo
