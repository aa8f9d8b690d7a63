// Allocation-failure sweeps of the system values on a running object system: UUIDs made, read and written, the
// texts of times, dates and spans, the thread's ring of recent errors, and console output lines. A text that
// cannot be made is the empty String; a UUID write that fails keeps a shared original as it was.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/datetime.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/output.h"
#include "zelvo/system.h"
#include "zelvo/timevalue.h"
#include "zelvo/uuid.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/consolecapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class SystemSweep : public zelvotest::StartedSweepTest
{
};

constexpr const char* UUID_TEXT = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* OTHER_UUID_TEXT = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// A text answered without a way to report a failure: empty after a refused allocation, else the expected text.
void CheckText(SweepRun& run, const String& text, const std::string& expected)
{
    if (run.Outcome(text.IsPopulated()))
        run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
}

} // namespace

TEST_F(SystemSweep, Uuids)
{
    const String text = Str(UUID_TEXT);
    const String other = Str(OTHER_UUID_TEXT);
    const Uuid parsed = Uuid::FromString(text);
    ASSERT_FALSE(parsed.GetError());
    ASSERT_EQ(Utf8(parsed.ToString()), UUID_TEXT);
    ASSERT_TRUE(Uuid::CreateUuidString());
    Sweep({
        {"Uuid::Create",
         [](SweepRun& run)
         {
             run.Start();
             Uuid made = Uuid::Create();
             if (run.Outcome(bool(made)))
                 run.Check(!made.GetError() && !made.IsEmpty(),
                           "no UUID: " + zelvotest::SweepErrorText(made.GetError()));
         }},
        {"Uuid::FromString",
         [&](SweepRun& run)
         {
             run.Start();
             Uuid made = Uuid::FromString(text);
             run.Stop();
             // The object holds the failure when it was made but its text could not be read.
             if (made && made.GetError())
             {
                 run.Outcome(Result<void>(made.GetError()));
                 return;
             }
             if (run.Outcome(bool(made)))
                 run.Check(made.Compare(parsed) == 0, "not the UUID of the text");
         }},
        {"Uuid::ToString",
         [&](SweepRun& run)
         {
             run.Start();
             CheckText(run, parsed.ToString(), UUID_TEXT);
         }},
        {"Uuid::Set of a shared UUID",
         [&](SweepRun& run)
         {
             Uuid copy = parsed;
             run.Start();
             Result<void> set = copy.Set(other);
             if (run.Outcome(set))
                 run.Check(Utf8(copy.ToString()) == OTHER_UUID_TEXT, "the UUID is " + Utf8(copy.ToString()));
             run.Check(Utf8(parsed.ToString()) == UUID_TEXT, "the shared original changed");
         }},
        {"Uuid::CreateUuidString",
         [](SweepRun& run)
         {
             run.Start();
             Result<String> made = Uuid::CreateUuidString();
             if (run.Outcome(made))
                 run.Check(made.GetValue().GetLength() == UUID_TEXT_LENGTH, "the text is " + Utf8(made.GetValue()));
         }},
    });
}

TEST_F(SystemSweep, TimeTexts)
{
    const UniversalDateTime universal = UniversalDateTime::FromUnixTimestamp(86400 + 3661);
    LocalDateTime local;
    local.year = 2024;
    local.month = 5;
    local.day = 6;
    local.hour = 7;
    local.minute = 8;
    local.second = 9;
    Sweep({
        {"UniversalDateTime::Format",
         [&](SweepRun& run)
         {
             run.Start();
             CheckText(run, UniversalDateTime::Format(universal), "1970-01-02 01:01:01");
         }},
        {"UniversalDateTime::ToString",
         [&](SweepRun& run)
         {
             run.Start();
             CheckText(run, UniversalDateTime::ToString(universal), "1970-01-02 01:01:01");
         }},
        {"LocalDateTime::Format",
         [&](SweepRun& run)
         {
             run.Start();
             CheckText(run, LocalDateTime::Format(local, "%d.%m.%Y %H:%M:%S %A"), "06.05.2024 07:08:09 Monday");
         }},
        {"LocalDateTime::ToString",
         [&](SweepRun& run)
         {
             run.Start();
             CheckText(run, LocalDateTime::ToString(local), "2024-05-06 07:08:09");
         }},
        {"TimeValue::ToString",
         [](SweepRun& run)
         {
             run.Start();
             CheckText(run, TimeValue::ToString(TimeValue{2.5}), "2500.0 ms");
         }},
    });
}

// The ring of recent errors is made with the thread's record (before the sweep): keeping an error in it and
// reading it back allocates nothing.
TEST_F(SystemSweep, TheErrorRing)
{
    const Error error = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, Str("kept in the ring"));
    ASSERT_TRUE(error);
    Sweep({
        {"System::SetCurrentError",
         [&](SweepRun& run)
         {
             run.Start();
             const Error* place = System::SetCurrentError(error);
             const Error* last = System::GetLastError();
             run.Stop();
             run.Check(!run.Refused(), "keeping an error allocated");
             if (run.Outcome(place))
                 run.Check(*place == error && last == place && GetCurrentError() == error, "not the error kept");
         }},
        {"System::SetCurrentErrorMove",
         [&](SweepRun& run)
         {
             Error moved = error;
             run.Start();
             const Error* place = System::SetCurrentErrorMove(std::move(moved));
             run.Stop();
             run.Check(!run.Refused(), "keeping an error allocated");
             if (run.Outcome(place))
                 run.Check(*place == error && System::GetLastError() == place, "not the error kept");
         }},
    });
}

// A line laid out for reading falls back to its plain text when the layout cannot be made; either way the line
// is written whole.
TEST_F(SystemSweep, ConsoleLines)
{
    const std::string line = "{alpha: [1, 2, 3], beta: {gamma: \"a text of the line\", delta: [4, 5]}}\n";
    std::string laidOut;
    {
        zelvotest::ConsoleCapture capture;
        System::_ConsoleOutput(line.c_str(), ZELVO_SOURCE_LOCATION, OUTPUT::PRETTYPRINT);
        laidOut = capture.Text();
    }
    ASSERT_FALSE(laidOut.empty());
    Sweep("System::_ConsoleOutput laid out",
          [&](SweepRun& run)
          {
              zelvotest::ConsoleCapture capture;
              run.MayRecover();
              run.Start();
              System::_ConsoleOutput(line.c_str(), ZELVO_SOURCE_LOCATION, OUTPUT::PRETTYPRINT);
              run.Outcome(true);
              const std::string written = capture.Text();
              run.Check(written == laidOut || written == line, "the line written is \"" + written + "\"");
          });
}
