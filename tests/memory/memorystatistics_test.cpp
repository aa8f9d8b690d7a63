// Memory statistics and the memory timer: the order of one tick with fake hooks and without any, the usage
// line, the default timer on the core timers' thread, its end and its return, a timer that cannot start, the shutdown
// order of the timer services, GetMemoryStatistics with and without detail, and PrintMemoryError.
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <latch>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "memory_test_support.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

// Every hook of the memory services that the timer and the statistics use, put back after each test.
class MemoryServicesGuard
{
public:
    MemoryServicesGuard()
        : _idle(g_memoryServices.returnIdleWorkerThreads.load()), _start(g_memoryServices.timerStart.load()),
          _release(g_memoryServices.timerRelease.load()), _disableAll(g_memoryServices.timerDisableAll.load()),
          _freeAll(g_memoryServices.timerFreeAll.load()), _epoch(g_memoryServices.rcuEpoch.load()),
          _safeStamp(g_memoryServices.updateRCUSafeStamp.load()), _dead(g_memoryServices.releaseDeadCoreThreads.load()),
          _iterate(g_memoryServices.iterateCoreThreads.load()), _workers(g_memoryServices.workerThreadCount.load())
    {
    }
    ~MemoryServicesGuard()
    {
        g_memoryServices.returnIdleWorkerThreads.store(_idle);
        g_memoryServices.timerStart.store(_start);
        g_memoryServices.timerRelease.store(_release);
        g_memoryServices.timerDisableAll.store(_disableAll);
        g_memoryServices.timerFreeAll.store(_freeAll);
        g_memoryServices.rcuEpoch.store(_epoch);
        g_memoryServices.updateRCUSafeStamp.store(_safeStamp);
        g_memoryServices.releaseDeadCoreThreads.store(_dead);
        g_memoryServices.iterateCoreThreads.store(_iterate);
        g_memoryServices.workerThreadCount.store(_workers);
    }

private:
    MemoryServices::ReturnIdleWorkerThreadsFn _idle;
    MemoryServices::TimerStartFn _start;
    MemoryServices::TimerReleaseFn _release;
    MemoryServices::TimerDisableAllFn _disableAll;
    MemoryServices::TimerFreeAllFn _freeAll;
    std::atomic<UInt64>* _epoch;
    MemoryServices::UpdateRCUSafeStampFn _safeStamp;
    MemoryServices::ReleaseDeadCoreThreadsFn _dead;
    MemoryServices::IterateCoreThreadsFn _iterate;
    MemoryServices::WorkerThreadCountFn _workers;
};

class MemoryStatisticsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        FreeMemoryGlobals(nullptr);
        g_showMemoryUsage = false;
    }
    MemoryServicesGuard _services;
};

// What the fake hooks saw, in order (only the test's thread calls them).
std::vector<std::string> g_events;
std::atomic<UInt64> g_fakeEpoch{1000};

void FakeSafeStamp()
{
    g_events.push_back("safe stamp, epoch " + std::to_string(g_fakeEpoch.load()));
}
Int FakeWorkers()
{
    g_events.push_back("worker count");
    return 3;
}
void FakeIdle(Int keep)
{
    g_events.push_back("idle " + std::to_string(keep));
}
void FakeDead(Bool wait)
{
    g_events.push_back(std::string("dead ") + (wait ? "wait" : "no wait"));
}
void EventLine(const Char* line, Int length, const Char*, Int, OUTPUT)
{
    g_events.push_back("line " + std::string(line, size_t(length)));
}

// One tick with fake hooks: the epoch moves by 16 first, then the safe stamp, the idle return with 4 times
// the worker count, the dead-thread release without waiting, and only then the statistics line.
TEST_F(MemoryStatisticsTest, OneTickRunsItsStepsInOrder)
{
    g_events.clear();
    g_fakeEpoch = 1000;
    g_memoryServices.rcuEpoch.store(&g_fakeEpoch);
    g_memoryServices.updateRCUSafeStamp.store(&FakeSafeStamp);
    g_memoryServices.workerThreadCount.store(&FakeWorkers);
    g_memoryServices.returnIdleWorkerThreads.store(&FakeIdle);
    g_memoryServices.releaseDeadCoreThreads.store(&FakeDead);
    g_showMemoryUsage = true;
    CoreHooks::WriteFn previous = g_coreHooks.write.exchange(&EventLine);
    Int ticks = GetMemoryTimerTicks();
    PrintMemoryUsage();
    g_coreHooks.write.store(previous);
    Int held = 0;
    Int inUse = GetLastMemoryUsage(&held);
    const std::vector<std::string> expected = {
        "safe stamp, epoch 1016",
        "worker count",
        "idle 12",
        "dead no wait",
        "line Memory in use: " + std::to_string(inUse) + " bytes of " + std::to_string(held) + " bytes\n",
    };
    EXPECT_EQ(g_events, expected);
    EXPECT_EQ(g_fakeEpoch.load(), 1016u);
    EXPECT_EQ(GetMemoryTimerTicks(), ticks + 1);
}

// Without hooks a tick advances the memory layer's epoch word and refreshes the numbers; the line only with
// g_showMemoryUsage.
TEST_F(MemoryStatisticsTest, ATickWithoutHooksAdvancesTheEpochAndRefreshesTheNumbers)
{
    struct Row
    {
        Bool show;
        Int lines;
    } rows[] = {{false, 0}, {true, 1}};
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    for (const Row& row : rows)
    {
        const std::string name = row.show ? "shown" : "not shown";
        g_showMemoryUsage = false;
        PrintMemoryUsage();
        Int before = GetLastMemoryUsage(nullptr);
        g_showMemoryUsage = row.show;
        void* block = System::Alloc(Int(1) << 20, HERE);
        ASSERT_NE(block, nullptr);
        UInt64 epoch = g_rcuEpoch.load();
        std::vector<std::string> lines;
        {
            OutputCapture capture;
            PrintMemoryUsage();
            lines = capture.Lines();
        }
        EXPECT_EQ(g_rcuEpoch.load(), epoch + 16) << name;
        Int held = 0;
        Int inUse = GetLastMemoryUsage(&held);
        EXPECT_GE(inUse, before + (Int(1) << 20)) << name;
        EXPECT_GE(held, inUse) << name;
        ASSERT_EQ(Int(lines.size()), row.lines) << name;
        if (row.lines)
        {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex("Memory in use: [0-9]+ bytes of [0-9]+ bytes\n")))
                << lines[0];
        }
        System::Free(block);
    }
}

// The names of the calling process's threads.
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return names;
    while (dirent* entry = readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

Int CountThreads(const std::string& name)
{
    Int count = 0;
    for (const std::string& thread : ThreadNames())
        count += thread == name ? 1 : 0;
    return count;
}

// The kernel clears a joined thread's id before it takes the thread off /proc/self/task, so a count taken
// right after a join can still see it for a moment.
Int SettledThreadCount(const std::string& name, Int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Int count = CountThreads(name);
    while (count != expected && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        count = CountThreads(name);
    }
    return count;
}

// The default timer: a core timer on the "core-timers" thread that ticks about once a second while memory
// runs; the thread is gone after FreeMemoryGlobals and back with the next InitMemoryGlobals.
TEST_F(MemoryStatisticsTest, TheDefaultTimerThreadTicksOnceASecondAndEnds)
{
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(SettledThreadCount("core-timers", 0), 0);
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    EXPECT_EQ(CountThreads("core-timers"), 1);
    auto waitForTick = [](Int after)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (GetMemoryTimerTicks() <= after && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Clock::now();
    };
    Int ticks = GetMemoryTimerTicks();
    waitForTick(ticks);
    const auto first = Clock::now();
    Int afterFirst = GetMemoryTimerTicks();
    EXPECT_GT(afterFirst, ticks);
    const auto second = waitForTick(afterFirst);
    EXPECT_GT(GetMemoryTimerTicks(), afterFirst);
    const double seconds = std::chrono::duration<double>(second - first).count();
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 3.0);
    FreeMemoryGlobals(nullptr);
    EXPECT_EQ(SettledThreadCount("core-timers", 0), 0) << "joined by the shutdown";

    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    EXPECT_EQ(SettledThreadCount("core-timers", 1), 1) << "made again by the second start";
    Int again = GetMemoryTimerTicks();
    waitForTick(again);
    EXPECT_GT(GetMemoryTimerTicks(), again);
    FreeMemoryGlobals(nullptr);
    EXPECT_EQ(SettledThreadCount("core-timers", 0), 0);
}

// A forked child has no timer thread; its shutdown does not wait for one.
TEST_F(MemoryStatisticsTest, AForkedChildShutsDownWithoutTheTimerThread)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        FreeMemoryGlobals(nullptr);
        _exit(IsMemoryInitialized() ? 2 : 0);
    }
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's shutdown hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(CountThreads("core-timers"), 1) << "the parent's timer runs on";
}

std::vector<std::string> g_timerEvents;
Bool g_timerStarts = true;
Int g_timerHandle = 0;
void* FakeTimerStart(void (*callback)(void*), void*, Float delay, Float period, Float tolerance)
{
    g_timerEvents.push_back("start " + std::to_string(delay) + " " + std::to_string(period) + " " +
                            std::to_string(tolerance) + (callback ? "" : " without callback"));
    return g_timerStarts ? &g_timerHandle : nullptr;
}
void FakeTimerRelease(void* timer)
{
    g_timerEvents.push_back(timer == &g_timerHandle ? "release" : "release of another timer");
}
void FakeTimerDisableAll()
{
    g_timerEvents.push_back("disable all");
}
void FakeTimerFreeAll()
{
    // The last step: the memory model has ended and the allocation hook is back at its default.
    Bool ended = !IsMemoryInitialized() && g_coreHooks.alloc.load() == &CoreHookDefaults::Alloc;
    g_timerEvents.push_back(ended ? "free all, last" : "free all, too early");
}

void InstallFakeTimer()
{
    g_timerEvents.clear();
    g_memoryServices.timerStart.store(&FakeTimerStart);
    g_memoryServices.timerRelease.store(&FakeTimerRelease);
    g_memoryServices.timerDisableAll.store(&FakeTimerDisableAll);
    g_memoryServices.timerFreeAll.store(&FakeTimerFreeAll);
}

// The memory timer starts with the memory start-up (period, delay and tolerance 1 s) and ends with the
// shutdown: released, every timer disabled, every timer freed as the last step.
TEST_F(MemoryStatisticsTest, TheTimerServicesAreCalledAtStartAndShutdown)
{
    InstallFakeTimer();
    g_timerStarts = true;
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    FreeMemoryGlobals(nullptr);
    const std::vector<std::string> expected = {
        "start 1.000000 1.000000 1.000000",
        "release",
        "disable all",
        "free all, last",
    };
    EXPECT_EQ(g_timerEvents, expected);
}

// A timer that cannot start fails the memory start-up, which leaves memory uninitialised.
TEST_F(MemoryStatisticsTest, ATimerThatCannotStartFailsTheStartUp)
{
    struct Row
    {
        const char* name;
        Bool debug, c;
    } rows[] = {{"release model", false, false}, {"C model", false, true}};
    for (const Row& row : rows)
    {
        InstallFakeTimer();
        g_timerStarts = false;
        OutputCapture capture;
        EXPECT_FALSE(InitMemoryGlobals(row.debug, row.c, true)) << row.name;
        EXPECT_FALSE(IsMemoryInitialized()) << row.name;
        EXPECT_EQ(GetMemoryModel(), MEMORY_MODEL::NONE) << row.name;
        EXPECT_EQ(capture.Count("CRITICAL: Stop: The memory timer could not be started"), 1) << row.name;
        EXPECT_EQ(g_timerEvents.front(), "start 1.000000 1.000000 1.000000") << row.name;
        EXPECT_EQ(g_timerEvents.back(), "free all, last") << row.name;
        g_timerStarts = true;
    }
}

// Bytes in use rise by at least what is allocated and come back after the frees; the total covers them.
TEST_F(MemoryStatisticsTest, BytesInUseFollowAllocations)
{
    struct Row
    {
        const char* name;
        Bool c;
        Int size;
        Int count;
    } rows[] = {
        {"release, small", false, 100, 50},   {"release, class", false, 5000, 8},
        {"release, large", false, 100000, 3}, {"release, mapped", false, Int(3) << 20, 2},
        {"C library", true, 1000, 20},
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(InitMemoryGlobals(false, row.c, true)) << row.name;
        Int totalBefore = 0;
        Int before = GetMemoryStatistics(false, &totalBefore);
        EXPECT_GE(totalBefore, before) << row.name;
        std::vector<void*> blocks;
        for (Int i = 0; i < row.count; ++i)
            blocks.push_back(System::Alloc(row.size, HERE));
        Int total = 0;
        Int during = GetMemoryStatistics(false, &total);
        EXPECT_GE(during - before, row.size * row.count) << row.name;
        EXPECT_GE(total, during) << row.name;
        for (void* block : blocks)
            System::Free(block);
        Int after = GetMemoryStatistics(false, &total);
        EXPECT_EQ(after, before) << row.name;
        EXPECT_GE(total, after) << row.name;
        FreeMemoryGlobals(nullptr);
    }
}

// With detail the allocators of live threads are counted too.
TEST_F(MemoryStatisticsTest, DetailCoversTheAllocatorsOfLiveThreads)
{
    constexpr Int THREADS = 4;
    constexpr Int BLOCKS = 16;
    constexpr Int SIZE = 4096;
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    Int withoutThreads = GetMemoryStatistics(true, nullptr);
    std::latch allocated(THREADS + 1);
    std::latch measured(1);
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&]
            {
                std::vector<void*> blocks;
                for (Int i = 0; i < BLOCKS; ++i)
                    blocks.push_back(System::Alloc(SIZE, HERE));
                allocated.arrive_and_wait();
                measured.wait();
                for (void* block : blocks)
                    System::Free(block);
            });
    }
    allocated.arrive_and_wait();
    Int total = 0;
    Int detail = GetMemoryStatistics(true, &total);
    Int plain = GetMemoryStatistics(false, nullptr);
    measured.count_down();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GE(detail - withoutThreads, THREADS * BLOCKS * SIZE);
    EXPECT_GE(detail - plain, THREADS * BLOCKS * SIZE) << "the threads' own allocators";
    EXPECT_GE(total, detail);
}

// An allocator of a thread record that the thread layer reports; the memory layer's own list is then not
// walked.
struct ReportingAllocator final : AllocatorBase
{
    void Destroy() override {}
    void* Alloc(Int, Bool, const SourceLocation*) override { return nullptr; }
    void* Realloc(void*, Int, const SourceLocation*) override { return nullptr; }
    void Free(void* block) override { FreeAnyBlock(block); }
    Int GetBlockSize(const void* block) override { return GetAnyBlockSize(block); }
    Int ReleaseUnused(Bool) override { return 0; }
    void GetStatistics(AllocatorStatistics* stats) override
    {
        stats->bytesInUse += 7000;
        stats->bytesHeld += 9000;
    }
    Bool MergeInto(AllocatorBase*) override { return true; }
    Bool EnumerateBlocks(AllocatorBlockCallback, void*) override { return false; }
};
ReportingAllocator g_reporting;

Bool FakeIterate(void (*visitor)(void*, AllocatorBase*), void* context)
{
    visitor(context, &g_reporting);
    visitor(context, GetMainAllocator()); // counted already
    visitor(context, nullptr);
    return true;
}

TEST_F(MemoryStatisticsTest, DetailWalksTheThreadLayersRecordsWhenThereAreAny)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    Int plainTotal = 0;
    Int plain = GetMemoryStatistics(false, &plainTotal);
    g_memoryServices.iterateCoreThreads.store(&FakeIterate);
    Int total = 0;
    Int detail = GetMemoryStatistics(true, &total);
    EXPECT_EQ(detail, plain + 7000);
    EXPECT_EQ(total, plainTotal + 9000);
}

std::vector<std::pair<std::string, OUTPUT>> g_flaggedLines;
void FlaggedLine(const Char* line, Int length, const Char*, Int, OUTPUT flags)
{
    g_flaggedLines.emplace_back(std::string(line, size_t(length)), flags);
}

// "err: " and the error's text, as one plain DIAGNOSTIC line.
TEST(MemoryStatistics, PrintMemoryErrorWritesOneDiagnosticLine)
{
    const SourceLocation location{"b.cpp", 30, nullptr};
    struct Row
    {
        const char* name;
        Error error;
        std::string line;
    } rows[] = {
        {"with a message", CreateStandardErrorWithMessage(CORE_ERROR::UNEXPECTED, location, "x"),
         "err: Unexpected error: x [b.cpp(30)]\n"},
        {"a message that starts with the title", IllegalArgumentErrorWithMessage(location, "Illegal argument: x"),
         "err: Illegal argument: x [b.cpp(30)]\n"},
        {"no error", Error(), "err: \n"},
        {"a long message", UnexpectedErrorWithMessage(location, std::string(3000, 'y').c_str()),
         "err: Unexpected error: " + std::string(3000, 'y') + " [b.cpp(30)]\n"},
    };
    for (const Row& row : rows)
    {
        g_flaggedLines.clear();
        CoreHooks::WriteFn previous = g_coreHooks.write.exchange(&FlaggedLine);
        PrintMemoryError(row.error);
        g_coreHooks.write.store(previous);
        ASSERT_EQ(g_flaggedLines.size(), 1u) << row.name;
        EXPECT_EQ(g_flaggedLines[0].first, row.line) << row.name;
        EXPECT_EQ(UInt32(g_flaggedLines[0].second), UInt32(OUTPUT::DIAGNOSTIC)) << row.name;
    }
}

} // namespace
