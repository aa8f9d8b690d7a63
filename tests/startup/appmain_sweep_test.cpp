// ApplicationMain swept for refused allocations, one child process per run: the driver's row "refuse" refuses the
// main thread's k-th allocation (SPINE_REFUSE_AT=k; counted from ApplicationMain's call, over the configuration
// database's heap and the main thread's allocator, to the shutdown's first step) under the debug memory model, and
// prints after the shutdown where the refusal was and the debug allocator's live blocks. The run loop is the real
// one: the initialization-finished job ends it once the execution jobs ran.
//
// Every run, for k = 1, 1 + s, 1 + 2 s, ... until one reaches no refusal:
// - ends by itself within RUN_SECONDS, without a signal or a sanitizer report, after the whole ordered shutdown (its trace ends in D14);
// - leaves no block of the debug allocator and prints no leak report;
// - a start that fails ends with status 255 and a line that names what failed;
// - a run that answers success after the refusal (a step that recovers from it) printed the full report of a run
//   without refusal (the start time left aside), not a report with parts missing.
// The run that reaches no refusal starts and stops cleanly with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "childprocess.h"

#include "zelvo_test/temporaryfolder.h"

namespace
{

namespace fs = std::filesystem;
using startuptest::ChildRun;

#ifndef APPMAIN_SWEEP_STRIDE
#define APPMAIN_SWEEP_STRIDE 17
#endif

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What the driver printed after the shutdown about one run.
struct RefusalRun
{
    ChildRun child;
    bool refused = false;
    std::string where; // "after <step> at <place>"
    long long requests = -1;
    long long liveBlocks = -1;
    std::vector<std::string> report; // the lines before the driver's own, the start time left out
};

RefusalRun Parse(ChildRun child)
{
    RefusalRun run;
    bool driverLines = false;
    for (const std::string& line : child.lines)
    {
        long long number = 0;
        char rest[512] = {};
        if (std::sscanf(line.c_str(), "refusal: %lld requests, %511[^\n]", &number, rest) == 2)
        {
            driverLines = true;
            run.requests = number;
            run.refused = StartsWith(rest, "refused ");
            run.where = run.refused ? std::string(rest + 8) : std::string();
        }
        else if (std::sscanf(line.c_str(), "live blocks: %lld", &number) == 1)
            run.liveBlocks = number;
        else if (!driverLines && !StartsWith(line, "Application start      : "))
            run.report.push_back(line);
    }
    run.child = std::move(child);
    return run;
}

bool SanitizerReport(const std::string& text)
{
    return Holds(text, "ERROR: AddressSanitizer") || Holds(text, "ERROR: LeakSanitizer") ||
           Holds(text, "runtime error:") || Holds(text, "WARNING: ThreadSanitizer");
}

// A line that names what failed: the critical lines of the start's stops and errors.
bool NamesTheFailure(const ChildRun& child)
{
    return std::any_of(child.lines.begin(), child.lines.end(),
                       [](const std::string& line) { return StartsWith(line, "CRITICAL: "); });
}

// A module-init job that cannot be started ends the start with -1 and prints nothing, as the start defines: a
// refusal after the start's last step (S21) in a run whose module-init job never ran (no "M" in the trace).
bool TheModuleInitJobCouldNotStart(const ChildRun& child, const std::string& where)
{
    const auto trace = std::find_if(child.lines.begin(), child.lines.end(),
                                    [](const std::string& line) { return StartsWith(line, "trace: "); });
    return StartsWith(where, "after S21 ") && trace != child.lines.end() && !Holds(*trace, " M ");
}

// The first line of a report that differs from the full report's, both given.
std::string FirstDifference(const std::vector<std::string>& report, const std::vector<std::string>& full)
{
    size_t index = 0;
    while (index < report.size() && index < full.size() && report[index] == full[index])
        ++index;
    return "«" + (index < report.size() ? report[index] : std::string("(no line)")) + "» instead of «" +
           (index < full.size() ? full[index] : std::string("(no line)")) + "»";
}

// A run that does not end by then is killed (and fails the sweep): every run ends within a second here.
constexpr int RUN_SECONDS = 20;

class ApplicationMainSweep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
    }

    // One run with the k-th allocation refused (0: none), in a fresh home folder, so that every run starts alike.
    RefusalRun Run(long long k)
    {
        std::error_code ignored;
        fs::remove_all(_folder / "home", ignored);
        fs::create_directories(_folder / "home" / "tmp");
        std::vector<std::string> environment = {"SPINE_REFUSE_AT=" + std::to_string(k)};
        // The sanitizers' settings of the test run reach the driver.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        return Parse(startuptest::RunChild(_folder / "home", ZELVO_SPINE_DRIVER, {"refuse", "g_alloc=debug"},
                                           fs::path(ZELVO_SOURCE_DIR), environment, RUN_SECONDS));
    }

    zelvotest::TemporaryFolder _temporary{"appmain_sweep"};
    fs::path _folder;
};

// The report without the lines of the steps that go on by design after a failure they name: the preference
// folder that could not be made (the start runs without it).
std::vector<std::string> WithoutNamedFailures(const std::vector<std::string>& report)
{
    std::vector<std::string> kept;
    for (const std::string& line : report)
        if (!StartsWith(line, "Could not create preference directory: "))
            kept.push_back(line);
    return kept;
}

// The problems of one run (empty: the run is sound).
std::vector<std::string> Problems(const RefusalRun& run, const RefusalRun& full)
{
    std::vector<std::string> problems;
    const ChildRun& child = run.child;
    if (child.signaled)
        problems.push_back("ended by signal " + std::to_string(child.status - 128));
    if (SanitizerReport(child.err) || SanitizerReport(child.out))
        problems.push_back("sanitizer report:\n" + child.err);
    const auto trace = std::find_if(child.lines.begin(), child.lines.end(),
                                    [](const std::string& line) { return StartsWith(line, "trace: "); });
    if (trace == child.lines.end() || trace->size() < 4 || trace->compare(trace->size() - 4, 4, " D14") != 0)
        problems.push_back("the shutdown did not run to its end");
    if (run.requests < 0 || run.liveBlocks < 0)
        problems.push_back("the driver's lines are missing");
    if (run.liveBlocks != 0 || Holds(child.out, "WARNING: Memory leaks:"))
        problems.push_back(std::to_string(run.liveBlocks) + " blocks left after the shutdown");
    if (!run.refused)
    {
        if (child.status != 0)
            problems.push_back("a run without refusal ended with status " + std::to_string(child.status));
        return problems;
    }
    if (child.status != 0)
    {
        if (child.status != 255)
            problems.push_back("a failed start ended with status " + std::to_string(child.status));
        if (!NamesTheFailure(child) && !TheModuleInitJobCouldNotStart(child, run.where))
            problems.push_back("a failed start printed no line naming what failed");
    }
    else if (WithoutNamedFailures(run.report) != full.report)
        problems.push_back("success after the refusal, but the report differs from the full one: " +
                           FirstDifference(run.report, full.report));
    return problems;
}

TEST_F(ApplicationMainSweep, EveryRefusedAllocationEndsInTheOrderedShutdown)
{
    const auto began = std::chrono::steady_clock::now();
    const RefusalRun full = Run(0);
    ASSERT_EQ(full.child.status, 0) << full.child.out << full.child.err;
    ASSERT_FALSE(full.refused);
    ASSERT_GT(full.requests, 100) << full.child.out;
    for (const std::string& problem : Problems(full, full))
        ADD_FAILURE() << "k = 0: " << problem << "\n" << full.child.out;

    long long failed = 0;
    long long recovered = 0;
    bool completed = false;
    int shown = 0; // the output of the first few runs with problems is shown whole
    // The count varies a little from run to run (the threads' timing): the sweep ends at the first run that
    // reaches no refusal, bounded at twice the full run's count.
    // The environment may ask for another stride (1 sweeps every allocation, for hunting).
    const char* asked = std::getenv("APPMAIN_SWEEP_STRIDE");
    const long long stride = asked && std::atoll(asked) > 0 ? std::atoll(asked) : APPMAIN_SWEEP_STRIDE;
    for (long long k = 1; k <= 2 * full.requests; k += stride)
    {
        const RefusalRun run = Run(k);
        const std::vector<std::string> problems = Problems(run, full);
        for (const std::string& problem : problems)
            ADD_FAILURE() << "k = " << k << " (refused " << run.where << "): " << problem;
        if (!problems.empty() && shown++ < 3)
            ADD_FAILURE() << "k = " << k << ", the output:\n" << run.child.out << run.child.err;
        if (!run.refused)
        {
            completed = true;
            break;
        }
        ++(run.child.status != 0 ? failed : recovered);
    }
    EXPECT_TRUE(completed) << "no run reached the end without a refusal";
    std::printf("%lld requests in the full run; %lld failed starts, %lld recovered runs, stride %lld, %.1f s\n",
                full.requests, failed, recovered, stride,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    EXPECT_GT(failed, 0);
}

} // namespace
