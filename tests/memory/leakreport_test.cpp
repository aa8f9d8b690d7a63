// The debug model's leak report: its lines at FreeMemoryGlobals and while running, back-traces through the
// stack and symbol hooks with the report's cache, blocks of ended threads, repeated memory cycles, crash
// mode, the leak graph in the Documents folder and the bounded Documents path; and the OS layer's own stack
// capture and Documents folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_backtrace.h"
#include "sys_posix/zelvo/posix_documents.h"
#include "zelvo/corehooks.h"
#include "zelvo/debugallocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/stacktrace.h"
#include "zelvo/system.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;

namespace
{

// Provokes leaks on purpose under the debug model, captures the diagnostic lines and compares them
// with exact text. The fixture starts the debug model before a test and shuts it down afterwards;
// a test allocates with fixed source locations, runs the report directly or through
// FreeMemoryGlobals, and reads what the capture collected. Plain function pointers in
// g_memoryServices and g_symbolQueries let fake frames and names replace the real stack, so the
// fakes keep static state that has to be reset between tests. The tests at the end leave the
// report aside and call the POSIX functions directly.
const SourceLocation A12{"a.cpp", 12, nullptr};
const SourceLocation B30{"dir/b.cpp", 30, nullptr};

// Every diagnostic line (without its line break) with its flags while it lives.
using LineCapture = zelvotest::OutputCapture;

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  | " + line;
    return text;
}

// Fake stack capture: the frames of the next allocations, one list per allocation in turn.
struct FakeFrames
{
    static inline std::vector<std::vector<UIntPtr>> lists;
    static inline size_t next = 0;

    // Ignores the first argument, so the frames reach the block exactly as listed and a test need
    // not allow for frames of the allocator itself.
    static Int Capture(Int, Block<void*> buffer)
    {
        if (next >= lists.size())
            return 0;
        const std::vector<UIntPtr>& frames = lists[next++];
        Int count = std::min<Int>(Int(frames.size()), buffer.GetCount());
        for (Int i = 0; i < count; ++i)
            buffer[i] = reinterpret_cast<void*>(frames[size_t(i)]);
        return count;
    }
};

// Fake symbol queries: the name "sym_<hex>" in the module "mod", no symbol for addresses ending in 0xF, and a
// count of the symbol queries.
struct FakeSymbols
{
    static inline Int calls = 0;
    static inline std::set<UIntPtr> seen;
    // Owns the text behind the pointers handed out by Name. Nodes of a std::set do not move on
    // insertion, so an earlier pointer stays valid while further names are added.
    static inline std::set<std::string> names;

    static Bool Name(const void* address, const Char** raw)
    {
        // Counted before the check for 0xF, so a query without an answer counts too: 0x200F is one
        // of the 5 calls expected in BackTraces.
        ++calls;
        UIntPtr value = reinterpret_cast<UIntPtr>(address);
        seen.insert(value);
        if ((value & 0xF) == 0xF)
            return false;
        Char text[32];
        std::snprintf(text, sizeof(text), "sym_%llx", static_cast<unsigned long long>(value));
        *raw = names.insert(text).first->c_str();
        return true;
    }
    static Bool Module(const void*, Char* module, Int moduleSize)
    {
        std::snprintf(module, size_t(moduleSize), "mod");
        return true;
    }
};

class LeakReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeFrames::lists.clear();
        FakeFrames::next = 0;
        FakeSymbols::calls = 0;
        FakeSymbols::seen.clear();
        // The flags are debug, C model and main thread. An Init while a model runs returns false,
        // so a test that left one running would make the next SetUp fail here.
        ASSERT_TRUE(InitMemoryGlobals(true, false, true));
    }
    void TearDown() override
    {
        {
            LineCapture quiet;
            FreeMemoryGlobals(nullptr);
        }
        // These switches and hooks are process-wide and outlive the memory model, so a fake left
        // installed would serve the next test as well. They are put back after the shutdown, whose
        // report may still use them.
        g_memoryBacktrace = false;
        g_writeLeakGraph = false;
        g_memoryServices.captureStackBackTrace.store(&MemoryServiceDefaults::CaptureStackBackTrace);
        g_memoryServices.findSymbol.store(&MemoryServiceDefaults::FindSymbol);
        g_symbolQueries.getSymbolName.store(&PosixGetSymbolName);
        g_symbolQueries.getModuleName.store(&PosixGetModuleName);
        g_memoryServices.documentsFilePath.store(&MemoryServiceDefaults::DocumentsFilePath);
        unsetenv("XDG_DOCUMENTS_DIR");
    }
};

// Two leaks at FreeMemoryGlobals, in order of allocation; the first line WARNING, the others DIAGNOSTIC; the
// same while running; nothing when there is no leak.
TEST_F(LeakReportTest, TwoLeaks)
{
    // Allocated first and freed before the report: had it been listed, the total would be 201
    // bytes, not 24 + 100 = 124.
    void* freed = System::Alloc(77, A12);
    void* first = System::Alloc(24, A12);
    void* second = System::Alloc(100, B30);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    System::Free(freed);
    const std::vector<std::string> expected = {"WARNING: Memory leaks: 2 blocks, 124 bytes", "  24 bytes at a.cpp(12)",
                                               "  100 bytes at b.cpp(30)"};
    // FreeMemoryGlobals has to be the last row because it ends the model; the two before it leave
    // the blocks in place, so the same lines can be expected again.
    struct Row
    {
        const char* name;
        void (*report)();
    } rows[] = {
        {"ReportDebugAllocatorLeaks", [] { ReportDebugAllocatorLeaks(); }},
        {"MemoryDiagnostics(2)", [] { (void)System::MemoryDiagnostics(2, nullptr, nullptr); }},
        {"FreeMemoryGlobals", [] { FreeMemoryGlobals(nullptr); }},
    };
    for (const Row& row : rows)
    {
        LineCapture capture;
        row.report();
        auto lines = capture.Entries();
        EXPECT_EQ(capture.Lines(), expected) << row.name << Join(capture.Lines());
        ASSERT_EQ(lines.size(), 3u) << row.name;
        EXPECT_EQ(lines[0].flags, OUTPUT::WARNING) << row.name;
        EXPECT_EQ(lines[1].flags, OUTPUT::DIAGNOSTIC) << row.name;
        EXPECT_EQ(lines[2].flags, OUTPUT::DIAGNOSTIC) << row.name;
    }
    // Held by statics: freed after the report without a line, and not listed again.
    LineCapture capture;
    System::Free(first);
    HookFree(second);
    // A new model starts with an empty list: leaks already reported must not come back at its
    // shutdown. The direct call after it runs with no model at all and prints nothing either.
    ASSERT_TRUE(InitMemoryGlobals(true, false, true));
    FreeMemoryGlobals(nullptr);
    ReportDebugAllocatorLeaks();
    EXPECT_TRUE(capture.Lines().empty()) << Join(capture.Lines());
}

// With back-traces, each block line is followed by its frames, named through the symbol queries once per
// distinct named frame (the report's cache); with no hook, addresses only.
TEST_F(LeakReportTest, BackTraces)
{
    // Switched on before the allocations, because the frames are taken when a block is made, not
    // when the report runs.
    g_memoryBacktrace = true;
    g_memoryServices.captureStackBackTrace.store(&FakeFrames::Capture);
    g_symbolQueries.getSymbolName.store(&FakeSymbols::Name);
    g_symbolQueries.getModuleName.store(&FakeSymbols::Module);
    // The first block gets the first list and the second block the other. 0x1000 is in both, which
    // exercises the cache, and 0x200F ends in 0xF, so it has no name and stays an address.
    FakeFrames::lists = {{0x1000, 0x2000, 0x3000}, {0x1000, 0x200F, 0x4000}};
    void* first = System::Alloc(24, A12);
    void* second = System::Alloc(100, B30);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    struct Row
    {
        const char* name;
        MemoryServices::FindSymbolFn hook;
        std::vector<std::string> lines;
        // Six frames are printed but 5 queries are expected with the hook: 0x1000, 0x2000, 0x3000,
        // 0x200F and 0x4000. The second 0x1000 comes from the cache. Without a hook nothing is
        // queried.
        Int calls;
    } rows[] = {
        {"default hook",
         &MemoryServiceDefaults::FindSymbol,
         {"WARNING: Memory leaks: 2 blocks, 124 bytes", "  24 bytes at a.cpp(12)", "    mod!sym_1000",
          "    mod!sym_2000", "    mod!sym_3000", "  100 bytes at b.cpp(30)", "    mod!sym_1000",
          "    0x000000000000200F", "    mod!sym_4000"},
         5},
        {"no hook",
         nullptr,
         {"WARNING: Memory leaks: 2 blocks, 124 bytes", "  24 bytes at a.cpp(12)", "    0x0000000000001000",
          "    0x0000000000002000", "    0x0000000000003000", "  100 bytes at b.cpp(30)", "    0x0000000000001000",
          "    0x000000000000200F", "    0x0000000000004000"},
         0},
    };
    for (const Row& row : rows)
    {
        FakeSymbols::calls = 0;
        g_memoryServices.findSymbol.store(row.hook);
        LineCapture capture;
        ReportDebugAllocatorLeaks();
        EXPECT_EQ(capture.Lines(), row.lines) << row.name << Join(capture.Lines());
        EXPECT_EQ(FakeSymbols::calls, row.calls) << row.name;
    }
    // Realloc keeps the block's location and back-trace.
    void* moved = System::Realloc(first, 30, B30);
    ASSERT_NE(moved, nullptr);
    g_memoryServices.findSymbol.store(&MemoryServiceDefaults::FindSymbol);
    LineCapture capture;
    ReportDebugAllocatorLeaks();
    auto lines = capture.Lines();
    ASSERT_GE(lines.size(), 5u) << Join(lines);
    // The resized block counts with its new size, 30 + 100 = 130, but stays first and keeps
    // a.cpp(12) although Realloc was given B30. The prepared frame lists are used up by now, so a
    // fresh capture would have lost these frames.
    EXPECT_EQ(lines[0], "WARNING: Memory leaks: 2 blocks, 130 bytes");
    EXPECT_EQ(lines[1], "  30 bytes at a.cpp(12)");
    EXPECT_EQ(lines[2], "    mod!sym_1000");
    EXPECT_EQ(lines[4], "    mod!sym_3000");
    System::Free(moved);
    System::Free(second);
}

// The real hooks: backtrace() and dladdr name this test's own exported function.
__attribute__((noinline)) void* AllocateHere()
{
    void* block = System::Alloc(48, A12);
    // Something has to follow the call to System::Alloc: this empty barrier keeps the compiler
    // from turning it into a tail call, which would drop this function's frame from the stack.
    asm volatile("" ::: "memory");
    return block;
}

TEST_F(LeakReportTest, RealHooksNameFrames)
{
    g_memoryBacktrace = true;
    void* block = AllocateHere();
    ASSERT_NE(block, nullptr);
    LineCapture capture;
    ReportDebugAllocatorLeaks();
    auto lines = capture.Lines();
    ASSERT_GE(lines.size(), 3u) << Join(lines);
    EXPECT_EQ(lines[1], "  48 bytes at a.cpp(12)");
    Bool named = false;
    for (const std::string& line : lines)
        named = named || line.find("memory_leakreport!") != std::string::npos;
    EXPECT_TRUE(named) << Join(lines);
    EXPECT_LE(lines.size(), size_t(2 + DEBUG_MAX_BACKTRACE_FRAMES));
    System::Free(block);
}

// Blocks of several threads, ended ones included, are all listed.
TEST_F(LeakReportTest, BlocksOfEndedThreads)
{
    std::vector<void*> blocks;
    std::mutex lock;
    std::vector<std::thread> threads;
    // Sizes 10, 11, 12 and 13 tell the threads' blocks apart; with the final block of 1 byte they
    // add up to 47.
    for (Int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&, i]
            {
                void* block = System::Alloc(10 + i, A12);
                std::lock_guard<std::mutex> guard(lock);
                blocks.push_back(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    void* own = System::Alloc(1, B30);
    LineCapture capture;
    FreeMemoryGlobals(nullptr);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 6u) << Join(lines);
    EXPECT_EQ(lines[0], "WARNING: Memory leaks: 5 blocks, 47 bytes");
    // The threads may allocate in any order, so their lines are compared without order; a multiset
    // still notices a line that is missing or doubled.
    std::multiset<std::string> listed(lines.begin() + 1, lines.end());
    std::multiset<std::string> expected = {"  10 bytes at a.cpp(12)", "  11 bytes at a.cpp(12)",
                                           "  12 bytes at a.cpp(12)", "  13 bytes at a.cpp(12)",
                                           "  1 bytes at b.cpp(30)"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(lines[5], "  1 bytes at b.cpp(30)") << "allocated last";
    for (void* block : blocks)
        System::Free(block);
    System::Free(own);
    ASSERT_TRUE(InitMemoryGlobals(true, false, true));
}

// A full init, allocate, leak, free cycle three times in one process, each with its own report.
TEST_F(LeakReportTest, ThreeCycles)
{
    // SetUp has already started a model, and Init refuses while one runs, so the first cycle needs
    // this shutdown.
    FreeMemoryGlobals(nullptr);
    std::vector<void*> kept;
    for (Int cycle = 1; cycle <= 3; ++cycle)
    {
        ASSERT_TRUE(InitMemoryGlobals(true, false, true)) << cycle;
        ASSERT_EQ(GetMemoryModel(), MEMORY_MODEL::DEBUG) << cycle;
        const SourceLocation here{"cycle.cpp", Int64(cycle), nullptr};
        void* leaked = System::Alloc(cycle * 8, here);
        void* freed = System::Alloc(500, here);
        System::Free(freed);
        kept.push_back(leaked);
        LineCapture capture;
        FreeMemoryGlobals(nullptr);
        const std::vector<std::string> expected = {
            "WARNING: Memory leaks: 1 blocks, " + std::to_string(cycle * 8) + " bytes",
            "  " + std::to_string(cycle * 8) + " bytes at cycle.cpp(" + std::to_string(cycle) + ")"};
        EXPECT_EQ(capture.Lines(), expected) << "cycle " << cycle << Join(capture.Lines());
    }
    LineCapture capture;
    for (void* block : kept)
        System::Free(block);
    EXPECT_TRUE(capture.Lines().empty()) << Join(capture.Lines());
    ASSERT_TRUE(InitMemoryGlobals(true, false, true));
}


std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Int CountOf(const std::string& text, const std::string& part)
{
    Int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The leak graph: a chain of two blocks and a lone one give 3 nodes and 1 edge, in the Documents folder.
TEST_F(LeakReportTest, LeakGraph)
{
    const zelvotest::TemporaryFolder temporary("zelvo_leakgraph", "/tmp");
    const std::string& folder = temporary.Root();
    ASSERT_FALSE(folder.empty());
    setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1);
    g_writeLeakGraph = true;
    auto** head = static_cast<void**>(System::Alloc(24, A12));
    auto* tail = static_cast<unsigned char*>(System::Alloc(100, B30));
    void* lone = System::Alloc(8, B30);
    ASSERT_TRUE(head && tail && lone);
    // An interior pointer counts; a pointer to just past the end and one into itself do not.
    head[0] = tail + 40;
    head[1] = head;
    // The block has 100 bytes, offsets 0 to 99, so tail + 100 lies outside it and gives the lone
    // node no edge.
    reinterpret_cast<void**>(lone)[0] = tail + 100;
    LineCapture capture;
    FreeMemoryGlobals(nullptr);
    // A heading and three blocks: a graph written without trouble adds no line of its own.
    EXPECT_EQ(capture.Lines().size(), 4u) << Join(capture.Lines());
    const std::string graph = ReadFile(folder + "/leakgraph.gml");
    EXPECT_EQ(graph.rfind("graph [\n  directed 1\n", 0), 0u) << graph;
    EXPECT_EQ(CountOf(graph, "node ["), 3) << graph;
    EXPECT_EQ(CountOf(graph, "edge ["), 1) << graph;
    EXPECT_NE(graph.find("node [ id 0 label \"24 bytes a.cpp(12)\" ]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("node [ id 1 label \"100 bytes b.cpp(30)\" ]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("node [ id 2 label \"8 bytes b.cpp(30)\" ]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("edge [ source 0 target 1 ]"), std::string::npos) << graph;
    EXPECT_EQ(graph.substr(graph.size() - 2), "]\n");
    std::remove((folder + "/leakgraph.gml").c_str());
    rmdir(folder.c_str());
    ASSERT_TRUE(InitMemoryGlobals(true, false, true));
}

// The Documents path is bounded: a folder that does not fit skips the graph with one line, and the hook
// itself fails with an empty buffer.
TEST_F(LeakReportTest, DocumentsPathTooLong)
{
    const std::string longFolder = "/tmp/" + std::string(3995, 'd');
    ASSERT_EQ(longFolder.size(), 4000u);
    setenv("XDG_DOCUMENTS_DIR", longFolder.c_str(), 1);
    char buffer[256];
    // Filled with x, so that a zero in the first byte proves the hook wrote an empty string on
    // failure. The folder alone has 4000 characters, far beyond these 256 bytes.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(g_memoryServices.documentsFilePath.load()("leakgraph.gml", buffer, Int(sizeof(buffer))));
    EXPECT_EQ(buffer[0], 0);
    g_writeLeakGraph = true;
    void* block = System::Alloc(24, A12);
    LineCapture capture;
    FreeMemoryGlobals(nullptr);
    const std::vector<std::string> expected = {"WARNING: Memory leaks: 1 blocks, 24 bytes", "  24 bytes at a.cpp(12)",
                                               "WARNING: Could not write leakgraph.gml: path too long"};
    EXPECT_EQ(capture.Lines(), expected) << Join(capture.Lines());
    System::Free(block);
    ASSERT_TRUE(InitMemoryGlobals(true, false, true));
}

// In crash mode the report frees nothing, calls no hook and prints addresses only. Its own process: crash
// mode cannot be left.
void CrashModeReport()
{
    g_memoryBacktrace = true;
    g_memoryServices.captureStackBackTrace.store(&FakeFrames::Capture);
    g_symbolQueries.getSymbolName.store(&FakeSymbols::Name);
    g_symbolQueries.getModuleName.store(&FakeSymbols::Module);
    FakeFrames::lists = {{0x1000}};
    auto* block = static_cast<unsigned char*>(System::Alloc(24, A12));
    auto* freed = static_cast<unsigned char*>(System::Alloc(40, A12));
    System::Free(freed);
    // The trace had to be captured before this point, as no hook may be called from here on. The
    // fake names stay installed, so that a forbidden query would show up in the count.
    EnterCrashHandlerThread();
    LineCapture capture;
    GetDebugAllocator()->ReportLeaks(true);
    // Free must leave the block alone in crash mode: its first byte is compared below with the
    // fill of a new block.
    System::Free(block);
    const std::vector<std::string> expected = {"WARNING: Memory leaks: 1 blocks, 24 bytes", "  24 bytes at a.cpp(12)",
                                               "    0x0000000000001000"};
    Bool ok = capture.Lines() == expected && FakeSymbols::calls == 0 && block[0] == DEBUG_FILL_NEW &&
              freed[0] == DEBUG_FILL_FREED;
    if (!ok)
        std::fprintf(stderr, "%s\n", Join(capture.Lines()).c_str());
    // The exit code is the verdict the parent process reads. _Exit runs no static destructors or
    // at-exit handlers, which would otherwise run in crash mode.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(LeakReportTest, CrashMode)
{
    // The threadsafe style starts the test binary anew for the child, so SetUp and the report run
    // in a process without this one's threads and state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CrashModeReport(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------------------
// The OS layer
// ---------------------------------------------------------------------------------------------------------

struct ScopedEnvironment
{
    // Sets the variable, or removes it for a null value. The old value is copied first because
    // setenv may invalidate the text that getenv returned.
    ScopedEnvironment(const char* name, const char* value) : _name(name)
    {
        if (const char* old = std::getenv(name))
        {
            _had = true;
            _old = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        // An unset variable and an empty one are different states; _had keeps them apart, so that
        // the environment ends up as it was.
        if (_had)
            setenv(_name, _old.c_str(), 1);
        else
            unsetenv(_name);
    }
    const char* _name;
    Bool _had = false;
    std::string _old;
};

TEST(PosixDocuments, Table)
{
    const zelvotest::TemporaryFolder homeFolder("zelvo_leakgraph", "/tmp");
    const zelvotest::TemporaryFolder documentsFolder("zelvo_leakgraph", "/tmp");
    const std::string& home = homeFolder.Root();
    const std::string& homeWithDocuments = documentsFolder.Root();
    // This home has a Documents folder and the other has none, which is what separates the two
    // fallback rows below.
    ASSERT_EQ(mkdir((homeWithDocuments + "/Documents").c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    struct Row
    {
        const char* name;
        // Null removes XDG_DOCUMENTS_DIR; the empty string sets it empty and must lead to the same
        // fallback.
        const char* xdg;
        std::string home;
        // "/docs/f.gml" has 11 characters and needs 12 bytes with its terminator, so 12 is the
        // exact fit and 11 fails.
        Int size;
        Bool ok;
        std::string path;
    } rows[] = {
        {"xdg", "/docs", home, 256, true, "/docs/f.gml"},
        {"xdg with slash", "/docs/", home, 256, true, "/docs/f.gml"},
        {"xdg exact fit", "/docs", home, 12, true, "/docs/f.gml"},
        {"xdg one short", "/docs", home, 11, false, ""},
        {"home with Documents", nullptr, homeWithDocuments, 256, true, homeWithDocuments + "/Documents/f.gml"},
        {"home without Documents", nullptr, home, 256, true, std::string(cwd) + "/f.gml"},
        {"empty xdg", "", homeWithDocuments, 256, true, homeWithDocuments + "/Documents/f.gml"},
    };
    for (const Row& row : rows)
    {
        ScopedEnvironment xdg("XDG_DOCUMENTS_DIR", row.xdg);
        ScopedEnvironment homeVariable("HOME", row.home.c_str());
        // Holds no zero byte to begin with: the text read back below ends correctly only if the
        // function terminated it, also when it fails.
        std::vector<char> buffer(size_t(row.size), 'x');
        EXPECT_EQ(PosixGetDocumentsFilePath("f.gml", buffer.data(), row.size), row.ok) << row.name;
        EXPECT_EQ(std::string(buffer.data()), row.path) << row.name;
    }
    char buffer[16];
    EXPECT_FALSE(PosixGetDocumentsFilePath(nullptr, buffer, 16));
    EXPECT_FALSE(PosixGetDocumentsFilePath("", buffer, 16));
    EXPECT_FALSE(PosixGetDocumentsFilePath("f", buffer, 0));
    rmdir((homeWithDocuments + "/Documents").c_str());
    rmdir(homeWithDocuments.c_str());
    rmdir(home.c_str());
}

// Gives the capture a caller of its own. noinline and the barrier after the call keep this frame
// on the stack, so that skipping one frame drops a known one.
__attribute__((noinline)) Int CaptureInner(Int skip, void** frames, Int capacity)
{
    Int count = PosixCaptureStackBackTrace(skip, Block<void*>(frames, capacity));
    asm volatile("" ::: "memory");
    return count;
}

TEST(PosixBacktrace, CaptureAndSkip)
{
    void* frames[2][64] = {};
    Int counts[2] = {};
    counts[0] = CaptureInner(0, frames[0], 64);
    counts[1] = CaptureInner(1, frames[1], 64);
    ASSERT_GE(counts[0], 4);
    // Beyond the two call sites in this test the stacks are the same, one frame apart.
    EXPECT_EQ(counts[1], counts[0] - 1);
    // Starts at 1, because frames[1][0] and frames[0][1] are return addresses of two different
    // calls in this test. With 4 frames it compares [1][1] with [0][2] and [1][2] with [0][3].
    for (Int i = 1; i + 1 < counts[0]; ++i)
        EXPECT_EQ(frames[1][i], frames[0][i + 1]) << "frame " << i;
    void* all[16] = {};
    void* one[1] = {};
    EXPECT_EQ(CaptureInner(0, one, 1), 1);
    EXPECT_EQ(PosixCaptureStackBackTrace(0, Block<void*>()), 0);
    EXPECT_EQ(PosixCaptureStackBackTrace(-1, Block<void*>(all, 16)), 0);
}

} // namespace
