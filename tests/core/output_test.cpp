// Diagnostic output: exact line bytes, the filter rule, the debugger record and break matrix, the TracerPid
// parse, and whole lines under concurrent writers through the default sink.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_debugger.h"
#include "zelvo/corehooks.h"
#include "zelvo/output.h"

using namespace zelvo;

namespace
{

struct Captured
{
    std::string line;
    OUTPUT flags;
};

std::mutex g_captureLock;
std::vector<Captured> g_captured;
std::atomic<UInt32> g_mask{0};
std::atomic<Bool> g_attached{false};
std::atomic<int> g_attachedCalls{0};
std::atomic<int> g_breaks{0};

void CaptureWrite(const Char* line, Int length, const Char*, Int, OUTPUT flags)
{
    std::lock_guard<std::mutex> guard(g_captureLock);
    g_captured.push_back({std::string(line, size_t(length)), flags});
}
OUTPUT FakeCategories()
{
    return OUTPUT(g_mask.load());
}
Bool FakeDebuggerAttached()
{
    ++g_attachedCalls;
    return g_attached.load();
}
void FakeBreak()
{
    ++g_breaks;
}

constexpr OUTPUT DIAGNOSTIC = OUTPUT::DIAGNOSTIC;
constexpr OUTPUT WARNING = OUTPUT::WARNING;
constexpr OUTPUT CRITICAL = OUTPUT::CRITICAL;
constexpr OUTPUT HEADER = OUTPUT::HEADER;
constexpr OUTPUT DEFAULT_MASK = DIAGNOSTIC | WARNING | CRITICAL;

class Output : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_captured.clear();
        g_mask = UInt32(DEFAULT_MASK);
        g_attached = false;
        g_attachedCalls = 0;
        g_breaks = 0;
        g_enableDebugBreak = false;
        g_coreHooks.write.store(&CaptureWrite, std::memory_order_release);
        g_coreHooks.categories.store(&FakeCategories, std::memory_order_release);
        g_coreHooks.debuggerAttached.store(&FakeDebuggerAttached, std::memory_order_release);
        g_coreHooks.breakIntoDebugger.store(&FakeBreak, std::memory_order_release);
        PrivateResetDebuggerAttachedRecord();
    }
    void TearDown() override
    {
        g_enableDebugBreak = false;
        g_coreHooks.write.store(&CoreHookDefaults::Write, std::memory_order_release);
        g_coreHooks.categories.store(&CoreHookDefaults::Categories, std::memory_order_release);
        g_coreHooks.debuggerAttached.store(&CoreHookDefaults::DebuggerAttached, std::memory_order_release);
        g_coreHooks.breakIntoDebugger.store(&CoreHookDefaults::BreakIntoDebugger, std::memory_order_release);
        PrivateResetDebuggerAttachedRecord();
    }
    // Output with a fresh record of the given debugger state; the lines the sink received.
    static std::vector<Captured> Run(Bool attached, OUTPUT flags, const Char* text, const Char* file, Int line)
    {
        g_captured.clear();
        g_attached = attached;
        PrivateResetDebuggerAttachedRecord();
        OutputText(flags, text, line, file);
        return g_captured;
    }
};

TEST_F(Output, LineBytes)
{
    struct Row
    {
        OUTPUT flags;
        const Char* text;
        const Char* file;
        Int line;
        Bool attached;
        const Char* expected;
    };
    const Row rows[] = {
        {DIAGNOSTIC, "hello", nullptr, 0, false, "hello\n"},
        {DIAGNOSTIC, "", nullptr, 0, false, "\n"},
        {DIAGNOSTIC, nullptr, nullptr, 0, false, "\n"},
        {DIAGNOSTIC | OUTPUT::NOLINEBREAK, "ab", nullptr, 0, false, "ab"},
        {WARNING, "x", nullptr, 0, false, "WARNING: x\n"},
        {CRITICAL, "Stop: y", nullptr, 0, false, "CRITICAL: Stop: y\n"},
        {WARNING, "x", "/src/a/b.cpp", 12, false, "WARNING: x\n"},
        {WARNING | HEADER, "x", "/src/a/b.cpp", 12, false, "WARNING: x [b.cpp(12)]\n"},
        {WARNING | HEADER, "x", "/src/a/b.cpp", 12, true, "/src/a/b.cpp(12): WARNING: x\n"},
        {CRITICAL | HEADER, "Assertion failed: p", "C:\\a\\b.cpp", 7, false,
         "CRITICAL: Assertion failed: p [b.cpp(7)]\n"},
        {CRITICAL | HEADER, "p", "C:\\a\\b.cpp", 7, true, "C:\\a\\b.cpp(7): CRITICAL: p\n"},
        {DIAGNOSTIC | HEADER, "z", nullptr, 3, false, "z\n"},
        {DIAGNOSTIC | HEADER, "z", nullptr, 3, true, "z\n"},
        {DIAGNOSTIC | HEADER, "z", "unknown", 3, false, "z\n"},
        {DIAGNOSTIC | HEADER, "z", "b.cpp", (Int(1) << 24) + 5, false, "z [b.cpp(5)]\n"},
        {DIAGNOSTIC | HEADER | OUTPUT::NOLINEBREAK, "z", "/b.cpp", 1, true, "/b.cpp(1): z"},
        {DIAGNOSTIC | OUTPUT::PRETTYPRINT, "p", nullptr, 0, false, "p\n"},
    };
    for (const Row& row : rows)
    {
        std::vector<Captured> lines = Run(row.attached, row.flags, row.text, row.file, row.line);
        ASSERT_EQ(lines.size(), 1u) << "row " << row.expected;
        EXPECT_EQ(lines[0].line, row.expected) << "row " << row.expected;
        EXPECT_EQ(lines[0].flags, row.flags) << "flags reach the sink unchanged, row " << row.expected;
    }
}

TEST_F(Output, StopAndAssertionLines)
{
    OutputStop("y", 3, "/a/s.cpp");
    OutputAssertionFailed("p != nullptr", 4, "/a/s.cpp");
    OutputStop(nullptr, 5, nullptr);
    ASSERT_EQ(g_captured.size(), 3u);
    EXPECT_EQ(g_captured[0].line, "CRITICAL: Stop: y [s.cpp(3)]\n");
    EXPECT_EQ(g_captured[0].flags, CRITICAL | HEADER);
    EXPECT_EQ(g_captured[1].line, "CRITICAL: Assertion failed: p != nullptr [s.cpp(4)]\n");
    EXPECT_EQ(g_captured[2].line, "CRITICAL: Stop: \n");
}

TEST_F(Output, Filter)
{
    struct Row
    {
        OUTPUT mask;
        OUTPUT flags;
        const Char* text;
        Bool printed;
    };
    const Row rows[] = {
        {WARNING | CRITICAL, DIAGNOSTIC, "Memory model           : release", true},
        {WARNING | CRITICAL, DIAGNOSTIC | HEADER, "dev note", false},
        {WARNING | CRITICAL, WARNING | HEADER, "w passes", true},
        {CRITICAL, WARNING | HEADER, "w", false},
        {CRITICAL, WARNING, "w plain", false},
        {CRITICAL, CRITICAL | HEADER, "Stop: s", true},
        {OUTPUT::NONE, DIAGNOSTIC, "plain with empty mask", true},
        {OUTPUT::NONE, CRITICAL, "critical with empty mask", false},
        {DEFAULT_MASK, DIAGNOSTIC | HEADER, "header with default mask", true},
    };
    for (const Row& row : rows)
    {
        g_mask = UInt32(row.mask);
        std::vector<Captured> lines = Run(false, row.flags, row.text, "f.cpp", 1);
        EXPECT_EQ(lines.size(), row.printed ? 1u : 0u) << "row " << row.text;
        EXPECT_EQ(OutputPassesFilter(row.flags, row.mask), row.printed) << "row " << row.text;
    }
}

TEST_F(Output, FilterByte)
{
    g_mask = UInt32(CRITICAL);
    EXPECT_EQ(GetOutputFilter(), 4);
    g_coreHooks.categories.store(&CoreHookDefaults::Categories, std::memory_order_release);
    EXPECT_EQ(GetOutputFilter(), 6) << "the console's categories: warnings and critical lines, no diagnostics";
}

TEST_F(Output, BreakMatrix)
{
    struct Row
    {
        Bool attached;
        Bool enabled;
        OUTPUT flags;
        int breaks;
    };
    const Row rows[] = {
        {true, true, CRITICAL | HEADER, 1},   {true, true, WARNING | HEADER, 0},   {true, false, CRITICAL | HEADER, 0},
        {true, false, WARNING | HEADER, 0},   {false, true, CRITICAL | HEADER, 0}, {false, true, WARNING | HEADER, 0},
        {false, false, CRITICAL | HEADER, 0}, {false, false, WARNING | HEADER, 0},
    };
    int index = 0;
    for (const Row& row : rows)
    {
        g_breaks = 0;
        g_enableDebugBreak = row.enabled;
        std::vector<Captured> lines = Run(row.attached, row.flags, "Stop: s", "f.cpp", 1);
        EXPECT_EQ(lines.size(), 1u) << "row " << index;
        EXPECT_EQ(g_breaks.load(), row.breaks) << "row " << index;
        ++index;
    }
}

TEST_F(Output, DebuggerRecordIsTakenOnce)
{
    g_attached = true;
    OutputText(DIAGNOSTIC, "first", 0, nullptr);
    EXPECT_EQ(g_attachedCalls.load(), 1);
    g_attached = false;
    OutputText(WARNING | HEADER, "x", 2, "/p/q.cpp");
    EXPECT_EQ(g_attachedCalls.load(), 1) << "later lines use the record";
    EXPECT_TRUE(GetDebuggerAttachedRecord());
    ASSERT_EQ(g_captured.size(), 2u);
    EXPECT_EQ(g_captured[1].line, "/p/q.cpp(2): WARNING: x\n");

    EXPECT_FALSE(IsDebuggerAttached()) << "reads afresh";
    EXPECT_EQ(g_attachedCalls.load(), 2);
    g_attached = true;
    EXPECT_TRUE(IsDebuggerAttached());
}

TEST(DebuggerParse, TracerPid)
{
    struct Row
    {
        const Char* status;
        Bool attached;
    };
    const Row rows[] = {
        {"TracerPid:\t0", false},
        {"TracerPid:\t4711", true},
        {"Name:\tx\nState:\tR (running)\nTracerPid:\t4711\nUid:\t0\n", true},
        {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tx\nUid:\t0\n", false},
        {"", false},
        {nullptr, false},
        {"XTracerPid:\t9\n", false},
        {"TracerPid:\t10", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsTracerPidAttached(row.status), row.attached) << "row " << (row.status ? row.status : "null");
}

// Sends stdout to a temporary file for the lifetime of the object; Read() restores stdout and returns the bytes.
class StdoutToFile
{
public:
    StdoutToFile()
    {
        std::fflush(stdout);
        Char path[] = "/tmp/zelvo_output_XXXXXX";
        _fd = mkstemp(path);
        unlink(path);
        _saved = dup(1);
        dup2(_fd, 1);
    }
    std::string Read()
    {
        std::fflush(stdout);
        dup2(_saved, 1);
        close(_saved);
        std::string bytes;
        lseek(_fd, 0, SEEK_SET);
        Char chunk[65536];
        for (ssize_t n; (n = read(_fd, chunk, sizeof(chunk))) > 0;)
            bytes.append(chunk, size_t(n));
        close(_fd);
        return bytes;
    }

private:
    int _fd;
    int _saved;
};

TEST_F(Output, ConcurrentLinesStayWholeThroughTheDefaultSink)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 2000;
    constexpr size_t TEXT_BYTES = 200;
    auto makeText = [](int thread, int index)
    {
        std::string text = "t" + std::to_string(thread) + "-" + std::to_string(index) + "-";
        text.resize(TEXT_BYTES, Char('a' + (thread + index) % 26));
        return text;
    };
    g_coreHooks.write.store(&CoreHookDefaults::Write, std::memory_order_release);
    std::string big(100000, 'b');
    big[0] = 'B';
    big[99999] = 'E';

    std::string bytes;
    {
        StdoutToFile redirect;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back(
                [t, &makeText]
                {
                    for (int i = 0; i < LINES; ++i)
                        OutputText(DIAGNOSTIC, makeText(t, i).c_str(), 0, nullptr);
                });
        OutputText(DIAGNOSTIC, big.c_str(), 0, nullptr);
        for (std::thread& thread : threads)
            thread.join();
        bytes = redirect.Read();
    }

    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            expected.insert(makeText(t, i));
    expected.insert(big);

    std::multiset<std::string> seen;
    size_t start = 0;
    while (start < bytes.size())
    {
        size_t end = bytes.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the last line is cut";
        seen.insert(bytes.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(seen.size(), expected.size());
    for (const std::string& text : expected)
        EXPECT_EQ(seen.count(text), 1u) << "line " << text.substr(0, 16);
}

TEST_F(Output, LargeTextReachesTheSinkInOneCall)
{
    std::string big(100000, 'q');
    OutputText(WARNING | HEADER, big.c_str(), 8, "/d/big.cpp");
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].line, "WARNING: " + big + " [big.cpp(8)]\n");
}

TEST(SprintfSafe, Table)
{
    struct Row
    {
        const Char* format;
        const Char* text;
        int number;
        Int size;
        const Char* expected;
    };
    const Row rows[] = {
        {"%s", "abcdef", 0, 4, "abc"},
        {"%s #%d", "worker", 7, 64, "worker #7"},
        {"%s", "abc", 0, 1, ""},
        {"%s", "abc", 0, 4, "abc"},
    };
    for (const Row& row : rows)
    {
        Char buffer[80];
        std::memset(buffer, 'Z', sizeof(buffer));
        Int written = sprintf_safe(buffer, row.size, row.format, row.text, row.number);
        EXPECT_STREQ(buffer, row.expected) << "row " << row.expected;
        EXPECT_EQ(written, Int(std::strlen(row.expected))) << "row " << row.expected;
        EXPECT_EQ(buffer[row.size], 'Z') << "nothing written past size, row " << row.expected;
    }
    Char untouched[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(sprintf_safe(untouched, 0, "%s", "abc"), 0);
    EXPECT_EQ(untouched[0], 'Z') << "size 0 writes nothing";
}

} // namespace
