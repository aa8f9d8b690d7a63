// The debug model: its detection of overwritten guards, double frees, writes after free and strangers (one
// table, exact lines), fill patterns, guard pages, Realloc's checks, the round trip, and its selection by
// InitMemoryGlobals. The detection rows write into the allocator's own guard bytes on purpose; they stay
// inside memory the allocator owns, so they run in the sanitizer build too, except the guard-page death
// test's exact signal (the sanitizer turns the fault into its own exit).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "memory_test_support.h"
#include "zelvo/allocator.h"
#include "zelvo/debugallocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_TEST_ASAN 1
#endif
#endif

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

const SourceLocation A12{"src/a.cpp", 12, nullptr};
const SourceLocation B30{"/x/y/b.cpp", 30, nullptr};

std::string Hex(const void* block)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(block)));
    return text;
}

// The whole critical line without the place behind it: CRITICAL puts its prefix in front, HEADER the place
// " [file(line)]" behind.
std::string StopLine(const std::string& text)
{
    return "CRITICAL: Stop: " + text;
}

Bool IsCriticalHeaderLine(const std::string& line, const std::string& expected)
{
    return line.rfind(expected + " [debugallocator.cpp(", 0) == 0 && line.size() > 2 &&
           line.substr(line.size() - 2) == "]\n";
}

class DebugModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InitMemoryGlobals(true, false, true));
        GetDebugAllocator()->SetQuarantineLimits(DEBUG_QUARANTINE_BLOCKS, DEBUG_QUARANTINE_BYTES);
    }
    void TearDown() override
    {
        g_memoryGuardPages = false;
        OutputCapture quiet;
        FreeMemoryGlobals(nullptr);
    }
};

// InitMemoryGlobals(true, ...) selects the debug model for every thread, also with c set.
TEST(DebugModelSelection, InitSelectsDebugModel)
{
    for (Bool c : {false, true})
    {
        OutputCapture capture;
        ASSERT_TRUE(InitMemoryGlobals(true, c, true)) << "c " << c;
        EXPECT_EQ(GetMemoryModel(), MEMORY_MODEL::DEBUG) << "c " << c;
        EXPECT_EQ(GetThreadAllocator(), GetDebugAllocator()) << "c " << c;
        EXPECT_EQ(GetMainAllocator(), GetDebugAllocator()) << "c " << c;
        void* block = System::Alloc(40, A12);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(FindBlockAllocator(block), GetDebugAllocator());
        System::Free(block);
        FreeMemoryGlobals(nullptr);
        EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
    }
}

// Every fault gives exactly its line, once; the program goes on.
TEST_F(DebugModelTest, DetectionTable)
{
    // A 16-byte aligned pointer into memory of nobody's, whose tag word reads as nothing.
    alignas(16) static unsigned char stranger[256] = {};
    struct Row
    {
        const char* name;
        std::function<void(unsigned char* block)> fault;
        const char* text; // null: the stranger's line
    } rows[] = {
        {"one byte after the end",
         [](unsigned char* b)
         {
             b[24] = 0;
             System::Free(b);
         },
         "was overwritten after its end."},
        {"last padding byte",
         [](unsigned char* b)
         {
             b[31] = 1;
             System::Free(b);
         },
         "was overwritten after its end."},
        {"one byte before the start",
         [](unsigned char* b)
         {
             b[-17] = 0;
             System::Free(b);
         },
         "was overwritten before its start."},
        {"leading guard only",
         [](unsigned char* b)
         {
             b[-40] = 0;
             System::Free(b);
         },
         "was overwritten before its start."},
        {"size word only",
         [](unsigned char* b)
         {
             b[-30] ^= 1;
             System::Free(b);
         },
         "was overwritten before its start."},
        {"guard and size word",
         [](unsigned char* b)
         {
             std::memset(b - 48, 0x41, 24);
             System::Free(b);
         },
         nullptr},
        {"freed twice",
         [](unsigned char* b)
         {
             System::Free(b);
             System::Free(b);
         },
         "was freed twice."},
        {"realloc after free",
         [](unsigned char* b)
         {
             System::Free(b);
             EXPECT_EQ(System::Realloc(b, 50, B30), nullptr);
         },
         "was freed twice."},
        {"written after free",
         [](unsigned char* b)
         {
             System::Free(b);
             b[5] = 0;
             (void)GetDebugAllocator()->ReleaseUnused(true);
         },
         "was written after it was freed."},
        {"count released after free",
         [](unsigned char* b)
         {
             System::Free(b);
             reinterpret_cast<UInt64*>(b)[-1] -= 16;
             (void)GetDebugAllocator()->ReleaseUnused(true);
         },
         "was written after it was freed."},
        {"guard overwritten after free",
         [](unsigned char* b)
         {
             System::Free(b);
             b[24] = 0;
             (void)GetDebugAllocator()->ReleaseUnused(true);
         },
         "was written after it was freed."},
        {"not made by this allocator", [](unsigned char*) { System::Free(stranger + 64); }, nullptr},
    };
    for (const Row& row : rows)
    {
        auto* block = static_cast<unsigned char*>(System::Alloc(24, A12));
        ASSERT_NE(block, nullptr) << row.name;
        const std::string expected =
            row.text ? StopLine("Memory block " + Hex(block) + " (24 bytes, allocated at a.cpp(12)) " + row.text)
                     : StopLine("Memory block " +
                                Hex(std::strcmp(row.name, "not made by this allocator") == 0
                                        ? static_cast<void*>(stranger + 64)
                                        : block) +
                                " was not made by this allocator.");
        std::vector<std::string> lines;
        {
            OutputCapture capture;
            row.fault(block);
            // Reported once: a further free of the same block says nothing more (for the stranger's row it is
            // the block's one free).
            System::Free(block);
            lines = capture.Lines();
        }
        ASSERT_EQ(lines.size(), 1u) << row.name << ": " << (lines.empty() ? "no line" : lines.back());
        EXPECT_TRUE(IsCriticalHeaderLine(lines[0], expected))
            << row.name << "\n  got:      " << lines[0] << "\n  expected: " << expected << " [...]";
        // The program goes on.
        void* next = System::Alloc(24, A12);
        ASSERT_NE(next, nullptr) << row.name;
        System::Free(next);
    }
    // The stranger's bytes were not touched.
    for (unsigned char byte : stranger)
        ASSERT_EQ(byte, 0);
}

// Every byte of what the checks compare counts, at every size and place: one changed byte of a freed
// block (or of its trailing guard) is found when the quarantine gives it back, one changed byte of a live
// block's trailing guard at its free; unchanged blocks pass without a line.
TEST_F(DebugModelTest, EveryByteOfTheCheckedRangesCounts)
{
    const Int sizes[] = {1, 7, 8, 15, 16, 17, 31, 33, 63, 64, 65, 100, 127, 129, 200};
    for (Int size : sizes)
    {
        const Int guardEnd = ((size + 15) & ~Int(15)) + DEBUG_TRAILING_GUARD_BYTES;
        // -1: nothing changed.
        for (Int at = -1; at < guardEnd; ++at)
        {
            const std::string name = std::to_string(size) + " bytes, byte " + std::to_string(at);
            std::vector<std::string> lines;
            {
                OutputCapture capture;
                auto* block = static_cast<unsigned char*>(System::Alloc(size, A12));
                ASSERT_NE(block, nullptr) << name;
                System::Free(block);
                if (at >= 0)
                    block[at] ^= 0x10;
                (void)GetDebugAllocator()->ReleaseUnused(true);
                lines = capture.Lines();
            }
            if (at < 0)
                EXPECT_TRUE(lines.empty()) << name << ": " << lines.front();
            else
                EXPECT_TRUE(lines.size() == 1 && lines[0].find("was written after it was freed.") != std::string::npos)
                    << name << ": " << (lines.empty() ? "no line" : lines.back());
            if (at < size)
                continue;
            {
                OutputCapture capture;
                auto* block = static_cast<unsigned char*>(System::Alloc(size, A12));
                ASSERT_NE(block, nullptr) << name;
                block[at] ^= 0x10;
                System::Free(block);
                lines = capture.Lines();
            }
            EXPECT_TRUE(lines.size() == 1 && lines[0].find("was overwritten after its end.") != std::string::npos)
                << name << " (live): " << (lines.empty() ? "no line" : lines.back());
        }
    }
}

// A damaged block is not given back: its bytes stay as they were, it leaves the statistics' live numbers, and
// it is no leak.
TEST_F(DebugModelTest, DamagedBlockIsHeld)
{
    auto* block = static_cast<unsigned char*>(System::Alloc(64, A12));
    ASSERT_NE(block, nullptr);
    AllocatorStatistics before{};
    GetDebugAllocator()->GetStatistics(&before);
    block[64] = 7;
    OutputCapture capture;
    System::Free(block);
    EXPECT_EQ(capture.Count("CRITICAL: Stop: Memory block "), 1);
    AllocatorStatistics after{};
    GetDebugAllocator()->GetStatistics(&after);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse - 1);
    EXPECT_EQ(after.bytesInUse, before.bytesInUse - 64);
    (void)GetDebugAllocator()->ReleaseUnused(true);
    for (Int i = 0; i < 64; ++i)
        ASSERT_EQ(block[i], DEBUG_FILL_NEW) << "a held block is neither filled nor given back; byte " << i;
    EXPECT_EQ(block[64], 7);
    EXPECT_EQ(GetDebugAllocator()->GetBlockSize(block), 0);
    GetDebugAllocator()->ReportLeaks(false);
    EXPECT_EQ(capture.Lines().size(), 1u) << capture.Lines().back();
}

// New blocks read 0xAB, cleared ones 0; the usable size is the size asked for; a freed block reads 0xEF while
// it waits in the quarantine.
TEST_F(DebugModelTest, FillPatterns)
{
    struct Row
    {
        Int size;
        Bool clear;
        UChar fill;
    } rows[] = {{1, false, 0xAB}, {24, false, 0xAB}, {100, true, 0}, {5000, false, 0xAB}, {20000, true, 0}};
    for (const Row& row : rows)
    {
        const std::string name = std::to_string(row.size) + (row.clear ? " cleared" : "");
        auto* block =
            static_cast<unsigned char*>(row.clear ? System::AllocClear(row.size, A12) : System::Alloc(row.size, A12));
        ASSERT_NE(block, nullptr) << name;
        EXPECT_EQ(System::GetAllocSize(block), row.size) << name;
        EXPECT_TRUE(HeaderWordsZero(block)) << name;
        for (Int i = 0; i < row.size; ++i)
            ASSERT_EQ(block[i], row.fill) << name << " byte " << i;
        System::Free(block);
        for (Int i = 0; i < row.size; ++i)
            ASSERT_EQ(block[i], DEBUG_FILL_FREED) << name << " freed byte " << i;
    }
}

// The round trip every allocator passes, and the refused sizes, with and without guard pages.
TEST_F(DebugModelTest, RoundTrip)
{
    OutputCapture capture;
    RunAllocatorRoundTrip(GetDebugAllocator(), "debug");
    RunAllocatorRefusedSizes(GetDebugAllocator(), "debug");
    g_memoryGuardPages = true;
    RunAllocatorRoundTrip(GetDebugAllocator(), "debug, guard pages");
    EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// Realloc checks the guards first, still moves the bytes, and keeps the original location.
TEST_F(DebugModelTest, ReallocChecksAndKeepsOrigin)
{
    auto* block = static_cast<unsigned char*>(System::Alloc(24, A12));
    ASSERT_NE(block, nullptr);
    FillPattern(block, 24);
    block[-40] = 0;
    OutputCapture capture;
    auto* moved = static_cast<unsigned char*>(System::Realloc(block, 200, B30));
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(IsCriticalHeaderLine(capture.Lines()[0],
                                     StopLine("Memory block " + Hex(block) +
                                              " (24 bytes, allocated at a.cpp(12)) was overwritten before its start.")))
        << capture.Lines()[0];
    EXPECT_EQ(FirstPatternMismatch(moved, 24), -1);
    // The old block is held: freeing it says nothing more.
    System::Free(block);
    // A good block moves without a line, keeping where it was made.
    auto* again = static_cast<unsigned char*>(System::Realloc(moved, 10, B30));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(capture.Lines().size(), 1u) << capture.Lines().back();
    GetDebugAllocator()->ReportLeaks(false);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "WARNING: Memory leaks: 1 blocks, 10 bytes\n");
    EXPECT_EQ(lines[2], "  10 bytes at a.cpp(12)\n");
    System::Free(again);
}

// Blocks of other allocators pass through to them; the debug allocator's blocks are freed by others.
TEST_F(DebugModelTest, ForeignBlocks)
{
    OutputCapture capture;
    void* system = GetSystemAllocator()->Alloc(100, false, nullptr);
    void* hook = CoreHookDefaults::Alloc(50, false, nullptr);
    ASSERT_NE(system, nullptr);
    ASSERT_NE(hook, nullptr);
    EXPECT_GE(System::GetAllocSize(system), 100);
    void* moved = System::Realloc(system, 300, A12);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(FindBlockAllocator(moved), GetDebugAllocator());
    System::Free(moved);
    System::Free(hook);
    void* mine = System::Alloc(70, A12);
    FreeAnyBlock(mine);
    void* mine2 = System::Alloc(70, A12);
    CoreHookDefaults::Free(mine2);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// With guard pages, a write one byte past a large block faults at once.
TEST_F(DebugModelTest, GuardPageStopsOverrun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_memoryGuardPages = true;
    constexpr Int SIZE = Int(1) << 20;
    auto* block = static_cast<volatile unsigned char*>(System::Alloc(SIZE, A12));
    ASSERT_NE(block, nullptr);
    block[SIZE - 1] = 1;
#ifdef ZELVO_TEST_ASAN
    EXPECT_DEATH(block[SIZE] = 1, "");
#else
    EXPECT_EXIT(block[SIZE] = 1, ::testing::KilledBySignal(SIGSEGV), "");
#endif
    // An odd size keeps a few guard bytes before the page, which the free checks.
    auto* odd = static_cast<unsigned char*>(System::Alloc(SIZE - 3, A12));
    ASSERT_NE(odd, nullptr);
    odd[SIZE - 3] = 0;
    OutputCapture capture;
    System::Free(odd);
    System::Free(const_cast<unsigned char*>(block));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].find("was overwritten after its end."), std::string::npos) << capture.Lines()[0];
}

// A quarantine over its bounds checks and gives back its oldest blocks by itself.
TEST_F(DebugModelTest, QuarantineBounds)
{
    GetDebugAllocator()->SetQuarantineLimits(0, 0);
    auto* block = static_cast<unsigned char*>(System::Alloc(40, A12));
    ASSERT_NE(block, nullptr);
    AllocatorStatistics before{};
    GetDebugAllocator()->GetStatistics(&before);
    OutputCapture capture;
    System::Free(block);
    AllocatorStatistics after{};
    GetDebugAllocator()->GetStatistics(&after);
    EXPECT_LT(after.bytesHeld, before.bytesHeld) << "given back at once";
    EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// Threads allocate, hand their blocks to the next thread, which checks and frees them: the statistics come
// back to where they were and no line is written.
TEST_F(DebugModelTest, CrossThreadFrees)
{
    constexpr Int THREADS = 4;
    constexpr Int BLOCKS = 2000;
    AllocatorStatistics before{};
    GetDebugAllocator()->GetStatistics(&before);
    std::vector<std::vector<unsigned char*>> made(THREADS);
    OutputCapture capture;
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&made, t]
            {
                for (Int i = 0; i < BLOCKS; ++i)
                {
                    Int size = 1 + (i * 37 + t) % 700;
                    auto* block = static_cast<unsigned char*>(System::Alloc(size, A12));
                    block[0] = UChar(t);
                    made[size_t(t)].push_back(block);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    for (Int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&made, t]
            {
                Int owner = (t + 1) % THREADS;
                for (unsigned char* block : made[size_t(owner)])
                {
                    EXPECT_EQ(block[0], UChar(owner));
                    System::Free(block);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    AllocatorStatistics after{};
    GetDebugAllocator()->GetStatistics(&after);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
    EXPECT_EQ(after.bytesInUse, before.bytesInUse);
    EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

} // namespace
