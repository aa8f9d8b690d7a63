// The sweep helper on toy operations: one that frees what it made when an allocation fails, one that leaks on
// its second allocation's failure, one that reports success after a failed allocation, one that never ends, and one
// that keeps a block in a cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepAllocations;
using zelvotest::SweepRun;
using zelvotest::SweepSummary;

namespace
{

class SweepHelper : public zelvotest::AllocationSweepTest
{
};

// The block the leaking toy keeps, freed by its test after the sweep.
void* g_leaked = nullptr;

// Makes three blocks; when one cannot be had it frees the ones before (or, with leak, keeps the first of them
// when the second fails). False on failure, unless it lies.
bool ThreeBlocks(bool leak, bool lie)
{
    void* blocks[3] = {};
    for (int i = 0; i < 3; ++i)
    {
        blocks[i] = System::Alloc(64 * (i + 1), ZELVO_SOURCE_LOCATION);
        if (!blocks[i])
        {
            if (leak && i == 1)
                g_leaked = blocks[0];
            else
                for (int j = 0; j < i; ++j)
                    System::Free(blocks[j]);
            return lie;
        }
    }
    for (void* block : blocks)
        System::Free(block);
    return true;
}

std::string Joined(const SweepSummary& summary)
{
    std::string text;
    for (const std::string& problem : summary.problems)
        text += problem + "\n";
    return text;
}

} // namespace

TEST_F(SweepHelper, ThreeFailingRunsThenSuccess)
{
    Int runs = 0;
    SweepSummary summary = SweepAllocations(_allocator, "three", [&runs](SweepRun& run)
    {
        ++runs;
        run.Start();
        run.Outcome(ThreeBlocks(false, false));
    });
    EXPECT_TRUE(summary.problems.empty()) << Joined(summary);
    EXPECT_TRUE(summary.completed);
    EXPECT_EQ(summary.failingRuns, 3);
    EXPECT_EQ(runs, 4);
}

TEST_F(SweepHelper, ALeakIsNamedWithItsK)
{
    SweepSummary summary = SweepAllocations(_allocator, "leaky", [](SweepRun& run)
    {
        run.Start();
        run.Outcome(ThreeBlocks(true, false));
    });
    ASSERT_EQ(summary.problems.size(), 1u) << Joined(summary);
    EXPECT_EQ(summary.problems[0].rfind("leaky: k = 2: 1 block leaked (64 bytes at ", 0), 0u) << summary.problems[0];
    EXPECT_NE(summary.problems[0].find("helper_test.cpp("), std::string::npos) << summary.problems[0];
    EXPECT_TRUE(summary.completed);
    EXPECT_EQ(summary.failingRuns, 3);
    System::Free(g_leaked);
    g_leaked = nullptr;
}

TEST_F(SweepHelper, SuccessAfterAFailureIsNamedWithItsK)
{
    SweepSummary summary = SweepAllocations(_allocator, "liar", [](SweepRun& run)
    {
        run.Start();
        run.Outcome(ThreeBlocks(false, true));
    });
    ASSERT_EQ(summary.problems.size(), 3u) << Joined(summary);
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(summary.problems[size_t(k - 1)],
                  "liar: k = " + std::to_string(k) + ": success after a failed allocation");
}

TEST_F(SweepHelper, ResultsOfTheWrongKindAreNamed)
{
    SweepSummary summary = SweepAllocations(_allocator, "kind", [](SweepRun& run)
    {
        run.Start();
        Result<void> result = ThreeBlocks(false, false) ? Result<void>(OK)
                                                        : Result<void>(CreateNullptrError(ZELVO_SOURCE_LOCATION));
        run.Outcome(result);
    });
    ASSERT_EQ(summary.problems.size(), 3u) << Joined(summary);
    EXPECT_NE(summary.problems[0].find("kind: k = 1: error \""), std::string::npos) << summary.problems[0];
    EXPECT_NE(summary.problems[0].find("expected out of memory"), std::string::npos) << summary.problems[0];
}

TEST_F(SweepHelper, ARunThatNeverEndsIsReported)
{
    SweepSummary summary = SweepAllocations(_allocator, "endless", [](SweepRun& run)
    {
        run.Start();
        // Asks once more than the run's k: every run meets its refusal.
        for (Int i = 0; i <= run.K(); ++i)
            System::Free(System::Alloc(16, ZELVO_SOURCE_LOCATION));
        run.Stop();
    }, 50);
    EXPECT_FALSE(summary.completed);
    EXPECT_EQ(summary.failingRuns, 50);
    ASSERT_EQ(summary.problems.size(), 1u) << Joined(summary);
    EXPECT_EQ(summary.problems[0], "endless: no run reached the end in 50 runs");
}

TEST_F(SweepHelper, AllocationsOutsideTheStartedPartsAreNotRefused)
{
    SweepSummary summary = SweepAllocations(_allocator, "parts", [](SweepRun& run)
    {
        void* before = System::Alloc(16, ZELVO_SOURCE_LOCATION);
        run.Check(before != nullptr, "an allocation before the part was refused");
        run.Start();
        void* first = System::Alloc(16, ZELVO_SOURCE_LOCATION);
        run.Stop();
        void* between = System::Alloc(16, ZELVO_SOURCE_LOCATION);
        run.Check(between != nullptr, "an allocation between the parts was refused");
        run.Start();
        void* second = System::Alloc(16, ZELVO_SOURCE_LOCATION);
        run.Outcome(first && second);
        for (void* block : {before, first, between, second})
            System::Free(block);
    });
    EXPECT_TRUE(summary.problems.empty()) << Joined(summary);
    EXPECT_EQ(summary.failingRuns, 2);
}

TEST_F(SweepHelper, ARecoveringRowMaySucceed)
{
    SweepSummary summary = SweepAllocations(_allocator, "retry", [](SweepRun& run)
    {
        run.MayRecover();
        run.Start();
        void* block = System::Alloc(32, ZELVO_SOURCE_LOCATION);
        if (!block)
            block = System::Alloc(32, ZELVO_SOURCE_LOCATION);
        run.Outcome(block != nullptr);
        System::Free(block);
    });
    EXPECT_TRUE(summary.problems.empty()) << Joined(summary);
    EXPECT_EQ(summary.failingRuns, 1);
}

// The current error of a failed run does not count as its leak.
TEST_F(SweepHelper, CurrentErrorsAreClearedBetweenRuns)
{
    Sweep("current error", [](SweepRun& run)
    {
        run.Start();
        void* block = System::Alloc(48, ZELVO_SOURCE_LOCATION);
        if (!block)
            static_cast<void>(PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0));
        run.Outcome(block != nullptr);
        System::Free(block);
    });
}

// A row that keeps what it made for good (a cache) says so: the kept blocks are not leaks, more than it said are.
TEST_F(SweepHelper, KeptBlocksAreNotLeaks)
{
    std::vector<void*> cache;
    for (Int said : {1, 0})
    {
        SweepSummary summary = SweepAllocations(_allocator, "cache", [&cache, said](SweepRun& run)
        {
            run.Start();
            void* block = System::Alloc(24, ZELVO_SOURCE_LOCATION);
            if (run.Outcome(block != nullptr))
            {
                cache.push_back(block);
                run.Keeps(said);
            }
        });
        EXPECT_EQ(summary.failingRuns, 1);
        if (said == 1)
            EXPECT_TRUE(summary.problems.empty()) << Joined(summary);
        else
        {
            ASSERT_EQ(summary.problems.size(), 1u) << Joined(summary);
            EXPECT_EQ(summary.problems[0].rfind("cache: k = 2: 1 block leaked (24 bytes at ", 0), 0u)
                << summary.problems[0];
        }
    }
    for (void* block : cache)
        System::Free(block);
}
