// The console: the critical log, where every line goes, pretty printing, the debugger pieces, the output
// categories, the map report, the control handler and the end of the console.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/corehooks.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/system.h"
#include "zelvo_test/consolecapture.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::ConsoleCapture;
using zelvotest::ScopedSlot;

namespace
{

// One made-up location serves each line written through Out, so nothing compared in these tests
// depends on where in the source the call stands.
constexpr SourceLocation HERE{"console_test", 1, nullptr};

// Hands the text over as it is. No newline is added, so callers write their own, and null is
// passed on because one test needs it.
void Out(const Char* text, OUTPUT flags = OUTPUT::NONE)
{
    System::_ConsoleOutput(text, HERE, flags);
}

// Asks for entry 0 just to get the count. The start value -1 matches no expected count, so a call
// that left the count unwritten would fail the comparison instead of passing as 0.
Int64 StoredLines()
{
    Int64 count = -1;
    (void)System::GetCriticalLog(0, &count);
    return count;
}

// Reopens the critical log before and after each test, so a test starts with no stored lines and
// the next one finds an open log even after a test that freed the buffers. The capture is a member
// and so exists before SetUp and until after TearDown.
class Console : public ::testing::Test
{
protected:
    void SetUp() override { PrivateReopenCriticalLog(); }
    void TearDown() override
    {
        PrivateReopenCriticalLog();
        // Some tests switch the output off and leave it off; without this line the ones that
        // follow would capture nothing.
        g_disableConsoleOutput = false;
    }
    ConsoleCapture _capture;
};

// What reached slot 0, call by call.
std::vector<std::string>& Pieces()
{
    // Built on first use and kept for the whole process, so a test that compares the list has to
    // clear it first.
    static std::vector<std::string> pieces;
    return pieces;
}
void RecordPiece(const Char* text, const SourceLocation&, OUTPUT)
{
    // A std::string must not be built from a null pointer; the substitute text keeps such a call
    // visible in the list.
    Pieces().push_back(text ? text : "<null>");
}

} // namespace

TEST_F(Console, ACriticalLineIsStoredWholeBehindTheLocalTime)
{
    // The marker stands behind "x ", not at the start, and the line is still stored. The WARNING
    // line is not, which makes the count 1.
    Out("x CRITICAL: disk full\n");
    Out("WARNING: w\n");
    ASSERT_EQ(StoredLines(), 1);
    const Char* line = System::GetCriticalLog(0, nullptr);
    ASSERT_NE(line, nullptr);
    // The clock value varies, so the pattern fixes just the shape of the prefix, the single space
    // after it and the newline kept at the end.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] x CRITICAL: disk full\n$)"))) << line;
    EXPECT_EQ(System::GetCriticalLog(1, nullptr), nullptr);
    EXPECT_EQ(System::GetCriticalLog(-1, nullptr), nullptr);
    // The time prefix belongs to the stored copy; standard output gets both texts unchanged.
    EXPECT_EQ(_capture.Text(), "x CRITICAL: disk full\nWARNING: w\n");
}

TEST_F(Console, TheLogHoldsTenThousandLinesInBlocks)
{
    g_disableConsoleOutput = true;
    for (int i = 0; i < 10050; ++i)
    {
        std::string text = "CRITICAL: line " + std::to_string(i) + "\n";
        Out(text.c_str());
    }
    EXPECT_EQ(StoredLines(), 10000);
    EXPECT_EQ(System::GetCriticalLog(10000, nullptr), nullptr);
    // With 1024 entries to a block, index 1500 is 1500 - 1024 = 476 in the second block, so the
    // lookup has to cross a block border.
    const Char* line = System::GetCriticalLog(1500, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(std::strstr(line, "] CRITICAL: line 1500\n"), nullptr) << "entry 476 of the second block: " << line;
    EXPECT_NE(std::strstr(System::GetCriticalLog(9999, nullptr), "CRITICAL: line 9999\n"), nullptr);
    EXPECT_EQ(_capture.Text(), "") << "the console was off";

    // Freeing the buffers also closes the log: the count falls to 0 and the next critical line is
    // not stored. The reopening in TearDown undoes this for later tests.
    PrivateFreeConsoleBuffers();
    EXPECT_EQ(StoredLines(), 0);
    EXPECT_EQ(System::GetCriticalLog(0, nullptr), nullptr);
    Out("CRITICAL: after the end\n");
    EXPECT_EQ(StoredLines(), 0) << "a closed log stores nothing";
}

TEST_F(Console, DisabledOutputStillStoresCriticalLines)
{
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // The setter returns the file used so far. It is put back before the temporary file is closed,
    // so that the console never holds a closed stream.
    std::FILE* previous = SetConsoleLogFile(log);
    g_disableConsoleOutput = true;
    Out("CRITICAL: quiet\n");
    g_disableConsoleOutput = false;
    SetConsoleLogFile(previous);
    // The switch silences the log file as well as standard output, while the critical log still
    // counts one line.
    EXPECT_EQ(ConsoleCapture::ReadAll(log), "");
    EXPECT_EQ(_capture.Text(), "");
    EXPECT_EQ(StoredLines(), 1);
    std::fclose(log);
}

TEST_F(Console, EveryLineGoesOnceToTheLogFileAndOnceToStandardOutput)
{
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    std::FILE* previous = SetConsoleLogFile(log);
    Out("one\n");
    // A null text between two ordinary lines adds nothing to either destination and does not
    // disturb the line after it.
    Out(nullptr);
    Out("two\n");
    SetConsoleLogFile(previous);
    EXPECT_EQ(ConsoleCapture::ReadAll(log), "one\ntwo\n");
    EXPECT_EQ(_capture.Text(), "one\ntwo\n");
    std::fclose(log);
}

namespace
{
// The start values -1, -1 and false differ from the expected 0, 100 and true, so an argument that
// never arrived would show.
struct PrettifyCall
{
    Int indentCount = -1;
    Int threshold = -1;
    Bool angle = false;
    Int calls = 0;
};
PrettifyCall g_prettify;
const Char* g_prettifyAnswer = "";

// Records its arguments and ignores the text it is given, answering with g_prettifyAnswer. That
// way the test decides whether the layout step yields something or an empty text.
Result<String> FakePrettify(const XStringImpl*, Int indentCount, const XStringImpl*, Int threshold, Bool angle)
{
    g_prettify.indentCount = indentCount;
    g_prettify.threshold = threshold;
    g_prettify.angle = angle;
    ++g_prettify.calls;
    String text;
    if (!text.SetCString(g_prettifyAnswer, -1))
        return Result<String>(Error());
    return text;
}
} // namespace

TEST_F(Console, PrettyPrintingReplacesTheTextUnlessItGivesNothing)
{
    ScopedSlot prettify(StringInterface::_table.Prettify, &FakePrettify);
    g_prettifyAnswer = "laid out\n";
    Out("{a}\n", OUTPUT::PRETTYPRINT);
    EXPECT_EQ(g_prettify.calls, 1);
    EXPECT_EQ(g_prettify.indentCount, 0);
    EXPECT_EQ(g_prettify.threshold, 100);
    EXPECT_TRUE(g_prettify.angle);
    // With an empty answer the console falls back to the unformatted text, so "{b}" is printed as
    // it was written instead of vanishing.
    g_prettifyAnswer = "";
    Out("{b}\n", OUTPUT::PRETTYPRINT);
    Out("{c}\n");
    EXPECT_EQ(g_prettify.calls, 2) << "only PRETTYPRINT lines are laid out";
    EXPECT_EQ(_capture.Text(), "laid out\n{b}\n{c}\n");
}

namespace
{
std::vector<Int> g_debuggerPieces;
Bool g_pieceTerminated = true;
// Keeps the lengths, not the text. It also reads the unit just behind the piece, which must be 0;
// the && makes one unterminated piece leave the flag false for good.
void RecordDebuggerPiece(const Utf16Char* piece, Int length)
{
    g_debuggerPieces.push_back(length);
    g_pieceTerminated = g_pieceTerminated && piece[length] == 0;
}
Bool Attached()
{
    return true;
}
Bool Detached()
{
    return false;
}
} // namespace

TEST_F(Console, TheDebuggerGetsPiecesOfAtMost3900Units)
{
    // 8000 units split into 3900 + 3900 + 200, so the test sees two full pieces and a shorter
    // rest.
    std::string text(8000, 'a');
    g_debuggerOutputHook.store(&RecordDebuggerPiece);
    // The hook is already in place for this first write, so an empty list shows that the attached
    // check, and not a missing hook, held the text back.
    auto previous = g_coreHooks.debuggerAttached.exchange(&Detached);
    Out(text.c_str());
    EXPECT_TRUE(g_debuggerPieces.empty()) << "no debugger attached";
    g_coreHooks.debuggerAttached.store(&Attached);
    Out(text.c_str());
    g_coreHooks.debuggerAttached.store(previous);
    g_debuggerOutputHook.store(nullptr);
    EXPECT_EQ(g_debuggerPieces, (std::vector<Int>{3900, 3900, 200}));
    EXPECT_TRUE(g_pieceTerminated);
    // Both writes reach standard output in full, 2 x 8000 characters, with or without a debugger.
    EXPECT_EQ(_capture.Text().size(), 16000u);
}

TEST_F(Console, DiagnosticLinesReachTheConsoleSlotOnce)
{
    Pieces().clear();
    {
        // The inner block limits the replaced slot to one line, so the second half of the test
        // runs without the recorder.
        ScopedSlot console(System::_table._ConsoleOutput, &RecordPiece);
        OutputText(OUTPUT::WARNING, "w", 0, nullptr);
    }
    // Prefix, text and newline arrive together in one call; a second route to the slot would show
    // up as a second entry.
    EXPECT_EQ(Pieces(), (std::vector<std::string>{"WARNING: w\n"}));
    zelvotest::OutputCapture capture;
    OutputText(OUTPUT::WARNING, "seen", 0, nullptr);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARNING: seen"}));
}

TEST(ConsoleOutputType, TheCategoriesFollowTheVariables)
{
    struct Row
    {
        Bool diagnostic, warning, critical;
        OUTPUT expected;
    };
    const Row rows[] = {
        {false, true, true, OUTPUT::WARNING | OUTPUT::CRITICAL},
        {true, false, false, OUTPUT::DIAGNOSTIC},
        {false, false, false, OUTPUT::NONE},
        {true, true, true, OUTPUT::DIAGNOSTIC | OUTPUT::WARNING | OUTPUT::CRITICAL},
    };
    // Saved by hand and put back at the end. The checks in between use EXPECT, which does not
    // leave the test, so the restoring lines are reached after a mismatch too.
    const Bool saved[] = {g_diagnostic, g_warning, g_critical};
    for (const Row& row : rows)
    {
        g_diagnostic = row.diagnostic;
        g_warning = row.warning;
        g_critical = row.critical;
        EXPECT_EQ(UInt32(System::GetConsoleOutputType()), UInt32(row.expected));
    }
    // Fixes the number itself: renumbering the enum would leave the symbolic rows above passing
    // but fail here.
    EXPECT_EQ(UInt32(OUTPUT::WARNING | OUTPUT::CRITICAL), 6u);
    // With just the critical category on, the warning must disappear before it reaches the
    // capture, while the critical line comes through.
    g_diagnostic = false;
    g_warning = false;
    g_critical = true;
    {
        zelvotest::OutputCapture capture;
        OutputText(OUTPUT::WARNING, "dropped", 0, nullptr);
        OutputText(OUTPUT::CRITICAL, "kept", 0, nullptr);
        EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"CRITICAL: kept"}));
    }
    g_diagnostic = saved[0];
    g_warning = saved[1];
    g_critical = saved[2];
}

TEST(MapReport, ThreePiecesThroughTheConsole)
{
    struct Row
    {
        Bool enabled;
        Int count, mask;
        const Char* signature;
        std::vector<std::string> expected;
    };
    // The warning piece needs a count above the mask: 20/15 has it, 15/15 does not. A null
    // signature leaves out the last piece, and the disabled report writes nothing at all.
    const Row rows[] = {
        {true, 20, 15, "sig", {"******** OVERLOAD ", "20/15\n", "        sig\n"}},
        {true, 15, 15, "sig", {"15/15\n", "        sig\n"}},
        {true, 20, 15, nullptr, {"******** OVERLOAD ", "20/15\n"}},
        {false, 20, 15, "sig", {}},
    };
    ScopedSlot console(System::_table._ConsoleOutput, &RecordPiece);
    for (const Row& row : rows)
    {
        Pieces().clear();
        g_showSynchronizedHashMapDiagnostics = row.enabled;
        System::PrivateShowSynchronizedHashMapDiagnostics(row.count, row.mask, row.signature);
        EXPECT_EQ(Pieces(), row.expected) << row.count << "/" << row.mask;
    }
    g_showSynchronizedHashMapDiagnostics = false;
}

TEST(ConsoleControl, HandlerAnswers)
{
    struct Row
    {
        Int32 event;
        Int32 answer;
    };
    // Close and Ctrl+C are answered with 1, the other three events with 0. Ctrl+C returns here
    // because g_ctrlCTerminates is not set in this process.
    const Row rows[] = {{CONSOLE_CTRL_CLOSE, 1}, {CONSOLE_CTRL_BREAK, 0}, {CONSOLE_CTRL_LOGOFF, 0},
                        {CONSOLE_CTRL_SHUTDOWN, 0}, {CONSOLE_CTRL_C, 1}};
    for (const Row& row : rows)
        EXPECT_EQ(ConsoleCtrlHandler(row.event), row.answer) << row.event;
}

TEST(ConsoleControlDeathTest, CtrlCEndsTheProcessWithExitCode3WhenSet)
{
    // The threadsafe style runs the statement in a freshly started child process, so the flag set
    // there does not reach the other tests. If the handler returned, _Exit(0) would give 0 instead
    // of the expected 3.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_ctrlCTerminates = true;
            (void)ConsoleCtrlHandler(CONSOLE_CTRL_C);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

// At-exit code may print after the memory shutdown: the console needs only the C heap and stdio.
TEST(ConsoleDeathTest, OutputAfterTheMemoryShutdownStillWorks)
{
    // The child reports through its exit code: 2 if the memory could not be set up, 1 if the
    // stored line, the log file or standard output has the wrong text, 0 if all three agree. The
    // memory is released before the first line is written, which is the order under test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!InitMemoryGlobals(false, false, true))
                std::_Exit(2);
            FreeMemoryGlobals(nullptr);
            PrivateReopenCriticalLog();
            std::FILE* log = std::tmpfile();
            (void)SetConsoleLogFile(log);
            ConsoleCapture console;
            Out("CRITICAL: after the memory\n");
            (void)SetConsoleLogFile(nullptr);
            const Char* stored = System::GetCriticalLog(0, nullptr);
            Bool ok = stored && std::strstr(stored, "CRITICAL: after the memory\n") &&
                      ConsoleCapture::ReadAll(log) == "CRITICAL: after the memory\n" &&
                      console.Text() == "CRITICAL: after the memory\n";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleEnd, TheWaitRule)
{
    struct Row
    {
        Bool waitOnEnd, parent, own;
        APPLICATIONMODE mode;
        Bool waits;
    };
    // The first row is the one that waits; each row after it changes a single input and must not.
    // Waiting therefore takes waitOnEnd, no parent, an own console and the mode DONTWAIT together.
    const Row rows[] = {
        {true, false, true, APPLICATIONMODE::DONTWAIT, true},
        {false, false, true, APPLICATIONMODE::DONTWAIT, false},
        {true, true, true, APPLICATIONMODE::DONTWAIT, false},
        {true, false, false, APPLICATIONMODE::DONTWAIT, false},
        {true, false, true, APPLICATIONMODE::KEEPRUNNING, false},
        {true, false, true, APPLICATIONMODE::SHUTDOWN, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PrivateConsoleEndWaits(row.waitOnEnd, row.parent, row.own, row.mode), row.waits)
            << row.waitOnEnd << row.parent << row.own << Int32(row.mode);
}

TEST(ConsoleEnd, ClosesTheLogFileAndDoesNotWaitOnLinux)
{
    // A named file is used because PrivateConsoleEnd closes the stream, so the content can be read
    // back only by path. mkstemp overwrites the X characters, which is why this is a writable
    // array.
    char path[] = "/tmp/zelvo_console_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE* log = fdopen(fd, "w+b");
    ASSERT_NE(log, nullptr);
    (void)SetConsoleLogFile(log);
    {
        ConsoleCapture capture;
        Out("last\n");
        PrivateInstallCtrlHandler();
        PrivateConsoleEnd();
        EXPECT_EQ(capture.Text(), "last\n") << "no own console: no wait and no prompt";
    }
    // A null answer shows that the console no longer holds the stream. The test does not close it
    // either, as that would be a second fclose.
    EXPECT_EQ(SetConsoleLogFile(nullptr), nullptr) << "closed and forgotten";
    std::FILE* reread = std::fopen(path, "rb");
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(ConsoleCapture::ReadAll(reread), "last\n");
    std::fclose(reread);
    std::remove(path);
}

namespace
{
SUBSYSTEM Undefined()
{
    return SUBSYSTEM::UNDEFINED;
}
// Compares for equality, so the answer is yes when feature 4 is asked for alone and no for a mask
// that combines it with others.
Bool HasFeature4(UInt32 features)
{
    return features == 4;
}
} // namespace

TEST(ConsoleDecision, AnUndefinedSubsystemWithFeature4BecomesWindows)
{
    ConsoleCapture capture;
    auto subsystem = g_applicationHooks.getWindowsSubsystem.exchange(&Undefined);
    auto feature = g_applicationHooks.getFeature.load();
    // Forgets any decision made by earlier output in this process, so that the next line has to
    // decide again with the hooks set here.
    PrivateResetConsoleDecision();
    Out("plain\n");
    EXPECT_EQ(PrivateGetConsoleSubsystem(), SUBSYSTEM::UNDEFINED) << "without feature 4 nothing is stored";
    EXPECT_FALSE(PrivateConsoleSetUpRan());

    g_applicationHooks.getFeature.store(&HasFeature4);
    std::vector<std::thread> writers;
    // Both threads may be the first to reach the decision. One of them makes it, and the other
    // one's line must still come out.
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([t] { Out(t == 0 ? "first\n" : "second\n"); });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(PrivateGetConsoleSubsystem(), SUBSYSTEM::WINDOWS);
    // Set-up is expected just when no debugger has been recorded, so the test also holds when run
    // under one.
    EXPECT_EQ(PrivateConsoleSetUpRan(), !GetDebuggerAttachedRecord()) << "set up once, no own console on Linux";
    std::string text = capture.Text();
    // Searches for each text instead of comparing the whole output, since the threads may write in
    // either order.
    EXPECT_NE(text.find("first\n"), std::string::npos) << "neither first line is lost";
    EXPECT_NE(text.find("second\n"), std::string::npos);

    g_applicationHooks.getFeature.store(feature);
    g_applicationHooks.getWindowsSubsystem.store(subsystem);
    PrivateResetConsoleDecision();
}

// Eight writers of critical lines and a reader of the log at once: every line read is whole.
TEST_F(Console, WritersAndAReaderMeetWithoutTornLines)
{
    // Keeps thousands of lines away from standard output; critical lines are stored regardless.
    g_disableConsoleOutput = true;
    std::atomic<bool> done{false};
    std::atomic<Int64> torn{0};
    std::atomic<Int64> read{0};
    std::thread reader(
        [&]
        {
            const std::regex whole(R"(^\[\d\d:\d\d:\d\d\] CRITICAL: w\d n\d+\n$)");
            while (!done.load())
            {
                Int64 count = 0;
                (void)System::GetCriticalLog(0, &count);
                // Looks at the newest 64 entries, where a half-written line would be met: with 100
                // stored, indices 36 to 99; with 64 or fewer, all of them.
                for (Int64 i = count > 64 ? count - 64 : 0; i < count; ++i)
                {
                    const Char* line = System::GetCriticalLog(i, nullptr);
                    // A null entry is passed over and not counted as torn. Mismatches are counted
                    // here and judged after the threads have ended.
                    if (line && !std::regex_match(line, whole))
                        torn.fetch_add(1);
                    read.fetch_add(1);
                }
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
    {
        writers.emplace_back(
            [w]
            {
                // Eight writers make 24000 lines, more than the log holds, so the reader may also
                // meet the log as it becomes full.
                for (int n = 0; n < 3000; ++n)
                {
                    std::string text = "CRITICAL: w" + std::to_string(w) + " n" + std::to_string(n) + "\n";
                    Out(text.c_str());
                }
            });
    }
    for (std::thread& writer : writers)
        writer.join();
    // Set after the writers have been joined, so the reader runs alongside them to the end and
    // then leaves its loop; joining it first would never return.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    Int64 stored = StoredLines();
    EXPECT_GT(stored, 0);
    EXPECT_LE(stored, 10000) << "lines lost to the busy lock are allowed";
}
