// Time texts: the time span's unit options and number formats, the calendar times in UTC and local time, the
// weekday rule against the C library, the one clock seam of both GetNow functions, and fields out of range.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "zelvo/datetime.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/timevalue.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Utf8;

namespace
{

// TZ=UTC for one test, the C library told of it and told again of the old zone afterwards.
class UtcZone
{
public:
    // The member is initialised before the constructor body runs, so TZ is already set when tzset
    // reads it.
    UtcZone() : _zone("TZ", "UTC") { tzset(); }
    ~UtcZone() { tzset(); }

private:
    zelvotest::EnvironmentValue _zone;
};

TEST(TimeValueText, UnitsAndNumberFormats)
{
    const struct
    {
        // In seconds. The largest double stands for an endless span and prints as a fixed text,
        // whichever unit is asked for.
        Float64 value;
        // A unit, a number of decimals behind a dot, or both; null means no statement. "ps" gives
        // the reciprocal, 1 / 0.5 = 2.0, and answers 0.0 for zero rather than dividing by it.
        const char* statement;
        // 125 seconds are 2 x 60 + 5 and read "2:05 min", while 30 seconds under m_s stay in
        // seconds. For the sign, -4e-11 is -0.04 ns, which rounds to 0.0 and loses its minus;
        // -1e-10 is -0.1 ns and keeps it.
        const char* text;
    } rows[] = {
        {2.5, nullptr, "2500.0 ms"},
        {0.0005, nullptr, "500.0 us"},
        {2e-9, nullptr, "2.0 ns"},
        {0.0, nullptr, "0.0 ns"},
        {-2.5, nullptr, "-2500.0 ms"},
        // Below one unit the sign stays unless every digit written is 0.
        {-5e-10, nullptr, "-0.5 ns"},
        {-1e-10, nullptr, "-0.1 ns"},
        {-4e-11, nullptr, "0.0 ns"},
        {-5e-10, "timer:ns.2", "-0.50 ns"},
        {-2.5e-10, "timer:ns.0", "0 ns"},
        {-0.0005, "timer:ms", "-0.5 ms"},
        {-0.0005, "timer:s.2", "0.00 s"},
        {1.7976931348623157e308, nullptr, "<<infinite>>"},
        {1.7976931348623157e308, "timer:s", "<<infinite>>"},
        {2.5, "timer:s", "2.5 s"},
        {2.5, "timer:S.3", "2.500 s"},
        {125, "timer:mms", "2:05 min"},
        {125, "timer:MMS.3", "2:05 min"},
        {30, "timer:m_s", "30.0 s"},
        {90, "timer:m_s", "1:30 min"},
        {90, "timer:min", "1.5 min"},
        {0.5, "timer:ps", "2.0 per second"},
        {0, "timer:ps", "0.0 per second"},
        {2.5, "timer:.3", "2500.000 ms"},
        {2.5, "timer:ms.0", "2500 ms"},
        {2.5, "timer:us", "2500000.0 us"},
        {2.5, "timer:ns.0", "2500000000 ns"},
        // A statement with only an empty-key entry supplies the option.
        {2.5, ".3", "2500.000 ms"},
        {2.5, "s.2", "2.50 s"},
    };
    for (const auto& row : rows)
    {
        zelvotest::Statement statement(row.statement);
        EXPECT_EQ(Utf8(TimeValue::ToString(TimeValue{row.value}, statement.Get())), row.text)
            << row.value << " " << (row.statement ? row.statement : "-");
    }
}

TEST(TimeValueText, NonFiniteValuesGoThroughTheScale)
{
    // +infinity saturates to half the largest double, in milliseconds.
    const std::string infinite = Utf8(TimeValue::ToString(TimeValue{std::numeric_limits<Float64>::infinity()}));
    // Half the largest double is about 8.98846567431157e307. Comparing the leading 15 digits is
    // enough to tell it from other results without spelling out a number of 308 digits.
    EXPECT_EQ(infinite.substr(0, 15), "898846567431157");
    EXPECT_EQ(infinite.substr(infinite.size() - 5), ".0 ms");
    // A value just at the saturation threshold of the factor 1000 saturates too.
    const std::string threshold = Utf8(TimeValue::ToString(TimeValue{1.7976931348623156e305}));
    EXPECT_EQ(threshold.substr(0, 15), "898846567431157");
    // The largest double passes through unscaled, so it remains recognisable as the endless span.
    // A finite value that overflows, such as 1e306 x 1000, becomes half of it instead and is not
    // mistaken for endless.
    EXPECT_EQ(PrivateScaleTimeValue(DBL_MAX, 1000.0), DBL_MAX);
    EXPECT_EQ(PrivateScaleTimeValue(1e306, 1000.0), DBL_MAX / 2);
    EXPECT_EQ(PrivateScaleTimeValue(2.0, 1000.0), 2000.0);
    // NaN neither crashes nor loses its unit.
    const std::string nan = Utf8(TimeValue::ToString(TimeValue{std::numeric_limits<Float64>::quiet_NaN()}));
    EXPECT_GE(nan.size(), 3u);
    // The unit alone is checked, because how NaN is spelled is left to the number formatting.
    EXPECT_EQ(nan.substr(nan.size() - 3), " ms");
    zelvotest::Statement minutes("timer:mms");
    // The minutes form has to split the value into two parts, which NaN does not allow in a
    // meaningful way; the test asks just for some text.
    EXPECT_FALSE(Utf8(TimeValue::ToString(TimeValue{std::numeric_limits<Float64>::quiet_NaN()}, minutes.Get())).empty());
}

TEST(CalendarTimes, LocalFormatsWithWeekdayAndDayOfYear)
{
    UtcZone zone;
    const struct
    {
        // Months and days count from 1. The value carries no weekday or day of the year, so %A, %a
        // and %j need them worked out from the date: 1 March 2024 is 31 + 29 + 1 = day 61.
        LocalDateTime value;
        const char* format;
        // Empty stands for a refusal. Second 60 is accepted as a leap second and 61 is not. The
        // smallest Int32 year cannot be turned into the C library's years since 1900 without
        // overflow, and the long row of %Y writes four bytes for each.
        const char* text;
    } rows[] = {
        {{2000, 1, 1, 0, 0, 0, 0}, "%A", "Saturday"},
        {{2024, 12, 31, 0, 0, 0, 0}, "%j", "366"},
        {{2023, 12, 31, 0, 0, 0, 0}, "%j", "365"},
        {{2024, 3, 1, 0, 0, 0, 0}, "%j", "061"},
        {{1999, 12, 31, 0, 0, 0, 0}, "%a", "Fri"},
        {{2024, 3, 9, 7, 5, 4, 0}, nullptr, "2024-03-09 07:05:04"},
        {{2024, 3, 9, 7, 5, 60, 0}, "%S", "60"},
        // Fields the C library does not take, and texts that do not fit 79 bytes: the empty String.
        {{2024, 3, 0, 7, 5, 4, 0}, nullptr, ""},
        {{2024, 13, 1, 7, 5, 4, 0}, nullptr, ""},
        {{2024, 0, 1, 7, 5, 4, 0}, nullptr, ""},
        {{2024, 3, 9, 25, 5, 4, 0}, nullptr, ""},
        {{2024, 3, 9, 7, 60, 4, 0}, nullptr, ""},
        {{2024, 3, 9, 7, 5, 61, 0}, nullptr, ""},
        {{std::numeric_limits<Int32>::min(), 3, 9, 7, 5, 4, 0}, nullptr, ""},
        {{2024, 3, 9, 7, 5, 4, 0}, "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", ""},
        {{2024, 3, 9, 7, 5, 4, 0}, "", ""},
    };
    for (const auto& row : rows)
    {
        // The int casts make month and day print as numbers in the failure message, even if their
        // type is character-sized.
        EXPECT_EQ(Utf8(LocalDateTime::Format(row.value, row.format)), row.text)
            << row.value.year << "-" << int(row.value.month) << "-" << int(row.value.day) << " "
            << (row.format ? row.format : "-");
    }
    // ToString reads "Format", or the empty key, and keeps the default for an empty value.
    const LocalDateTime day{2000, 1, 1, 12, 0, 0, 0};
    // An empty "Format:" gives the default layout here, unlike Format called directly with "",
    // which gives an empty text in the rows above.
    const struct
    {
        const char* statement;
        const char* text;
    } statements[] = {{nullptr, "2000-01-01 12:00:00"},
                      {"Format:%a %d", "Sat 01"},
                      {"%A", "Saturday"},
                      {"Format:", "2000-01-01 12:00:00"}};
    for (const auto& row : statements)
    {
        zelvotest::Statement statement(row.statement);
        EXPECT_EQ(Utf8(LocalDateTime::ToString(day, statement.Get())), row.text)
            << (row.statement ? row.statement : "-");
    }
}

TEST(CalendarTimes, UniversalTextsAndConversions)
{
    UtcZone zone;
    EXPECT_EQ(Utf8(UniversalDateTime::ToString(UniversalDateTime{0})), "1970-01-01 00:00:00");
    // One day plus 3661 seconds, that is 1 hour, 1 minute and 1 second into 2 January.
    EXPECT_EQ(Utf8(UniversalDateTime::Format(UniversalDateTime::FromUnixTimestamp(86400 + 3661))),
              "1970-01-02 01:01:01");
    // One second before the epoch lies in 1969, so the stored unsigned value must be read as
    // signed again when it is formatted.
    EXPECT_EQ(Utf8(UniversalDateTime::Format(UniversalDateTime::FromUnixTimestamp(-1), "%Y")), "1969");
    zelvotest::Statement year("Format:%Y");
    EXPECT_EQ(Utf8(UniversalDateTime::ToString(UniversalDateTime{951782400}, year.Get())), "2000");
    // The field is unsigned and a negative time is kept as its wrapped bit pattern, so ordering
    // two such fields directly would put it after later times.
    EXPECT_EQ(UniversalDateTime::FromUnixTimestamp(-5)._timestamp, UInt64(-5));
    // A timestamp whose year an int cannot hold: the empty text, and a local time of zeros.
    const UniversalDateTime huge = UniversalDateTime::FromUnixTimestamp(std::numeric_limits<Int64>::max());
    EXPECT_EQ(Utf8(UniversalDateTime::Format(huge)), "");
    const LocalDateTime refused = UniversalDateTime::ConvertToLocalDateTime(huge);
    // Month 0 and day 0 belong to no real date, so the refused result can be told from a converted
    // one, and Format would refuse it as well.
    EXPECT_EQ(refused.year, 0);
    EXPECT_EQ(refused.month, 0);
    EXPECT_EQ(refused.day, 0);
    EXPECT_EQ(refused.hour, 0);
    EXPECT_EQ(refused.second, 0);
    EXPECT_EQ(refused.daylightSavingTime, 0);
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, added to the start of 29 February 2000, a
    // leap day.
    const LocalDateTime local = UniversalDateTime::ConvertToLocalDateTime(UniversalDateTime{951782400 + 3723});
    EXPECT_EQ(local.year, 2000);
    EXPECT_EQ(local.month, 2);
    EXPECT_EQ(local.day, 29);
    EXPECT_EQ(local.hour, 1);
    EXPECT_EQ(local.minute, 2);
    EXPECT_EQ(local.second, 3);
    EXPECT_EQ(local.daylightSavingTime, 0);
}

TEST(CalendarTimes, LocalTimesFollowTheZone)
{
    // In POSIX notation EST5 is five hours west of UTC without summer time, so the epoch falls at
    // 19:00 on the day before, which also changes the year.
    zelvotest::EnvironmentValue zone("TZ", "EST5");
    tzset();
    const LocalDateTime local = UniversalDateTime::ConvertToLocalDateTime(UniversalDateTime{0});
    EXPECT_EQ(local.year, 1969);
    EXPECT_EQ(local.day, 31);
    EXPECT_EQ(local.hour, 19);
    EXPECT_EQ(Utf8(LocalDateTime::Format(local)), "1969-12-31 19:00:00");
    // UTC texts stay UTC.
    EXPECT_EQ(Utf8(UniversalDateTime::ToString(UniversalDateTime{0})), "1970-01-01 00:00:00");
    unsetenv("TZ");
    tzset();
}

TEST(CalendarTimes, TheWeekdayRuleMatchesTheCLibrary)
{
    Int checked = 0;
    // These are the first and last years the rule accepts; the years on either side are checked
    // after the loop.
    for (Int32 year = 1700; year <= 2299; ++year)
    {
        for (int month = 1; month <= 12; ++month)
        {
            for (int day = 1; day <= 31; ++day)
            {
                std::tm date{};
                date.tm_year = year - 1900;
                date.tm_mon = month - 1;
                date.tm_mday = day;
                // timegm normalises the fields it is given: 30 February 2023 turns into 2 March.
                // The changed day number is what exposes a date that does not exist.
                const std::time_t seconds = timegm(&date);
                if (date.tm_mday != day)
                    continue; // not a day of this month
                std::tm back{};
                ASSERT_TRUE(gmtime_r(&seconds, &back));
                // The C library counts from Sunday = 0 and the rule from Monday = 0. Sunday
                // becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
                const Int expected = (back.tm_wday + 6) % 7;
                ASSERT_EQ(PrivateWeekdayOfDate(year, month, day), expected) << year << "-" << month << "-" << day;
                ++checked;
            }
        }
    }
    // 600 x 365 + 145 = 219145. The count proves that the skip above left out no real day.
    EXPECT_EQ(checked, 219145); // 600 years, 145 of them leap years
    // A refused date yields 0, which is also Monday, so a caller cannot recognise a refusal by the
    // result.
    EXPECT_EQ(PrivateWeekdayOfDate(2000, 13, 1), 0);
    EXPECT_EQ(PrivateWeekdayOfDate(2000, 0, 1), 0);
    EXPECT_EQ(PrivateWeekdayOfDate(1699, 12, 31), 0);
    EXPECT_EQ(PrivateWeekdayOfDate(2300, 1, 1), 0);
}

Int64 FixedSeconds()
{
    return 951782400; // 2000-02-29 00:00:00 UTC
}

TEST(CalendarTimes, OneClockSeamServesBothNows)
{
    UtcZone zone;
    // The real clock is read before and after the call, and the result has to lie between the two,
    // so a second that ticks over meanwhile does no harm.
    const Int64 before = Int64(std::time(nullptr));
    const UniversalDateTime now = UniversalDateTime::GetNow();
    EXPECT_GE(Int64(now._timestamp), before);
    EXPECT_LE(Int64(now._timestamp), Int64(std::time(nullptr)));
    g_timeNowHook.store(&FixedSeconds);
    EXPECT_EQ(UniversalDateTime::GetNow()._timestamp, 951782400u);
    const LocalDateTime local = LocalDateTime::GetNow();
    // The hook is global, so it is removed as soon as both values have been taken, ahead of the
    // remaining checks.
    g_timeNowHook.store(nullptr);
    EXPECT_EQ(local.year, 2000);
    EXPECT_EQ(local.month, 2);
    EXPECT_EQ(local.day, 29);
    EXPECT_EQ(local.hour, 0);
}

} // namespace
