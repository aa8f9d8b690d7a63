// The built-in logger types and loggers: "Default" keeps and prints, "Process" only prints; the application
// console type's lines, continuations, iteration and reset; the process type's output and flush; copies of
// types whose components hold data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/logger.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/consolecapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

// The captured output below holds only the message text, so passing this location also shows that
// these loggers do not print where a write came from.
const SourceLocation HERE{"/src/app/main.cpp", 12, nullptr};

String Str(const char* text)
{
    return StringFromCString(text);
}

// The length comes from the array's count, not from a search for a terminator. The conversion's
// result is dropped, so a failure shows up only as a text that does not match.
std::string Utf8(const String& text)
{
    BaseArray<Char> bytes;
    (void)text.GetCString(bytes);
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

// A copy of one console entry, so that a test can look at texts and flags after the iteration is
// over and even after the console has been reset.
struct Line
{
    std::string text;
    WRITEMETA meta;
    std::string time;
    Int thread;
};

// A failed iteration is recorded as a test failure, but the lines collected so far are still
// returned. The result can therefore be shorter than expected: check the count before indexing
// into it.
std::vector<Line> LinesOf(const LoggerTypeRef& console)
{
    std::vector<Line> lines;
    EXPECT_TRUE(IterateUserLoggerType(
        console, ApplicationConsoleVisitor(
                     [&](ApplicationConsoleEntry* entry) -> Result<void>
                     {
                         lines.push_back(Line{Utf8(entry->text), entry->meta, Utf8(entry->time), entry->thread});
                         return OK;
                     })));
    return lines;
}

class LoggerTypes : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against an object
    // system that did not start.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    // A console type on a logger of its own.
    LoggerTypeRef NewConsole(LoggerRef& logger)
    {
        // The logger goes out through the parameter because the caller needs both objects. The
        // checks are EXPECT, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. The logger is new and gets one type, so that type is entry 0.
        Result<LoggerRef> made = LoggerRef::Create();
        EXPECT_TRUE(made);
        logger = made.GetValue();
        EXPECT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(LOGGER_TYPE_APPLICATIONCONSOLE_ID)));
        return logger.GetLoggerTypes()[0].type;
    }

    // A member outlives the locals of the test body, so the loggers and types a test holds are
    // released while the object system is still there.
    zelvotest::Started _started;
};

TEST_F(LoggerTypes, DefaultKeepsAndPrintsProcessOnlyPrints)
{
    LoggerRef defaultLogger = FindLogger(LOGGER_DEFAULT_ID);
    LoggerRef processLogger = FindLogger(LOGGER_PROCESS_ID);
    ASSERT_TRUE(defaultLogger);
    ASSERT_TRUE(processLogger);
    EXPECT_EQ(Utf8(defaultLogger.GetName()), "Default");
    EXPECT_EQ(Utf8(processLogger.GetName()), "Process");
    BaseArray<LoggerEntry> entries = defaultLogger.GetLoggerTypes();
    ASSERT_EQ(entries.GetCount(), 2);
    EXPECT_EQ(entries[0].audience, TARGETAUDIENCE::ALL);
    EXPECT_EQ(entries[1].audience, TARGETAUDIENCE::ALL);
    LoggerTypeRef console = entries[0].type;
    // This console belongs to the registered logger, not to the test. Lines already kept in it
    // would break the count of 1 below.
    ResetUserLoggerType(console);
    {
        zelvotest::ConsoleLines capture;
        ASSERT_TRUE(defaultLogger.Write(TARGETAUDIENCE::ALL, Str("hello"), HERE));
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"hello\n"});
        EXPECT_EQ(capture.Entries()[0].flags, OUTPUT::NONE);
    }
    ASSERT_EQ(GetUserLoggerTypeCount(console), 1);
    std::vector<Line> lines = LinesOf(console);
    EXPECT_EQ(lines[0].text, "hello");
    // The kept text has no line end, unlike the printed "hello\n"; that the line is finished shows
    // in the missing NONEWLINE flag.
    EXPECT_FALSE(HasAny(lines[0].meta, WRITEMETA::NONEWLINE));
    EXPECT_EQ(lines[0].time, "");
    EXPECT_EQ(lines[0].thread, -1);
    {
        zelvotest::ConsoleLines capture;
        ASSERT_TRUE(processLogger.Write(TARGETAUDIENCE::ALL, Str("only printed"), HERE));
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{"only printed\n"});
    }
    EXPECT_EQ(processLogger.GetLoggerTypes().GetCount(), 1);
    // Still the one line from "hello": the write to the process logger did not reach the default
    // logger's console.
    EXPECT_EQ(GetUserLoggerTypeCount(console), 1);
    ResetUserLoggerType(console);
}

TEST_F(LoggerTypes, TheConsoleSplitsContinuesAndTrimsLines)
{
    // The writes of a row go to one console in order. texts is what it must then hold, and
    // lastOpen tells whether its last line still waits for a continuation. "p\n\nq\n" gives "p",
    // "" and "q" with none open although NONEWLINE was passed, because the text itself ends the
    // last line.
    struct Row
    {
        const char* name;
        std::vector<std::pair<const char*, WRITEMETA>> writes;
        std::vector<std::string> texts;
        Bool lastOpen;
    } rows[] = {
        {"continued", {{"x", WRITEMETA::NONEWLINE}, {"y\n", WRITEMETA::DEFAULT}}, {"xy"}, false},
        {"three pieces", {{"p\n\nq\n", WRITEMETA::NONEWLINE}}, {"p", "", "q"}, false},
        {"open line", {{"a\nb", WRITEMETA::NONEWLINE}}, {"a", "b"}, true},
        {"trimmed", {{"t \t\r\n", WRITEMETA::DEFAULT}}, {"t"}, false},
        {"empty", {{"", WRITEMETA::DEFAULT}}, {}, false},
    };
    for (const Row& row : rows)
    {
        // A new console for each row, otherwise the open "b" of one row would be continued by the
        // text of the next.
        LoggerRef logger;
        LoggerTypeRef console = NewConsole(logger);
        // The type is written directly: the logger would end every line of a write without NONEWLINE.
        for (const auto& write : row.writes)
            ASSERT_TRUE(console.Write(Str(write.first), HERE, write.second)) << row.name;
        std::vector<Line> lines = LinesOf(console);
        std::vector<std::string> texts;
        for (const Line& line : lines)
            texts.push_back(line.text);
        EXPECT_EQ(texts, row.texts) << row.name;
        // The "empty" row leaves no line at all, and back() must not be called on an empty vector.
        if (!lines.empty())
        {
            EXPECT_EQ(HasAny(lines.back().meta, WRITEMETA::NONEWLINE), row.lastOpen) << row.name;
        }
    }
}

TEST_F(LoggerTypes, IterationStopsAtTheFirstErrorAndResetEmpties)
{
    LoggerRef logger;
    LoggerTypeRef console = NewConsole(logger);
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("one\ntwo\nthree")));
    ASSERT_EQ(GetUserLoggerTypeCount(console), 3);
    // Made once outside the visitor, so that the error coming back can be compared by object: it
    // must be this one, not a copy or a wrapper.
    Error stop = IllegalArgumentErrorWithMessage(HERE, "stop");
    int visited = 0;
    Result<void> iterated = IterateUserLoggerType(console, ApplicationConsoleVisitor(
                                                               [&](ApplicationConsoleEntry*) -> Result<void>
                                                               {
                                                                   ++visited;
                                                                   if (visited == 2)
                                                                       return stop;
                                                                   return OK;
                                                               }));
    ASSERT_FALSE(iterated);
    EXPECT_EQ(iterated.GetError().GetObject(), stop.GetObject());
    EXPECT_EQ(visited, 2);
    ResetUserLoggerType(console);
    EXPECT_EQ(GetUserLoggerTypeCount(console), 0);
    // Removing the type from its logger resets it too (its data dictionary Reset is the console's).
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("again")));
    ASSERT_TRUE(SetLoggerTypeSetting(console, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(9)));
    // The removal gets a reference of its own, as console is still needed to read the count and
    // the setting afterwards.
    LoggerTypeRef removed = console;
    ASSERT_TRUE(logger.RemoveLoggerType(removed));
    EXPECT_EQ(GetUserLoggerTypeCount(console), 0);
    // Reading 9 and not the 1000 passed here shows that the removal drops the lines but keeps the
    // settings.
    EXPECT_EQ(GetLoggerTypeSetting(console, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(1000)), 9);
}

TEST_F(LoggerTypes, TheProcessTypePrintsUtf8AndAlwaysFlushes)
{
    Result<LoggerRef> made = LoggerRef::Create();
    ASSERT_TRUE(made);
    LoggerRef logger = made.GetValue();
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(LOGGER_TYPE_PROCESS_ID)));
    LoggerTypeRef process = logger.GetLoggerTypes()[0].type;
    zelvotest::ConsoleLines capture;
    // An empty text prints nothing, not even a line end, although NONEWLINE is not set.
    ASSERT_TRUE(process.Write(String(), HERE, WRITEMETA::DEFAULT));
    EXPECT_TRUE(capture.Lines().empty());
    String text;
    // Characters of two, three and four UTF-8 bytes, which must come out byte for byte. The text
    // brings its own line end, and no second one may be added.
    ASSERT_TRUE(text.AppendUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\n"));
    ASSERT_TRUE(process.Write(text, HERE, WRITEMETA::DEFAULT));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\n"});
    EXPECT_TRUE(process.Flush());
    EXPECT_TRUE(process.Flush());
}

TEST_F(LoggerTypes, CopyingATypeWithComponentDataIsNotImplemented)
{
    LoggerRef logger;
    LoggerTypeRef console = NewConsole(logger);
    // A second reference to the same object. MakeWritable would have to clone a shared object, and
    // the failed attempt must leave this reference on the original.
    ObjectRef copy = console.GetObject();
    Result<void*> writable = ObjectRef::MakeWritable(copy);
    ExpectError(writable, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Component net.zelvo.core.loggertype.applicationconsole has members, but CopyFrom is not implemented!");
    EXPECT_EQ(copy.GetPointer(), console.GetPointer());
}

} // namespace
