// The allocation-failure sweep: runs one operation again and again, refusing its k-th allocation for k = 1, 2,
// 3, ... until a run reaches no refusal, and checks every run:
// - the operation reported the failure (false, null, or an error of kind out of memory), never success with
//   missing data; a row whose operation documents a retry path calls run.MayRecover(), and then checks the
//   whole result itself;
// - nothing leaked: the live blocks of the debug allocator, which backs the sweep's allocator, are as many after
//   the run as before it (the run's own results released: a row keeps them in locals of its function);
// - the run that reaches no refusal gives the full result (the row's own checks).
// A row whose operation keeps blocks for good when it succeeds (an insert-only cache) says how many with
// run.Keeps(n); they are not counted as leaked.
// A problem is reported as "<row>: k = N: <problem>", so that a fault is reproduced with one number (a leak names
// the sizes and places of the blocks left: "leaky: k = 2: 1 block leaked (64 bytes at file(line))").
//
// Only the calling thread's allocations are swept: the thread runs on the sweep's allocator, other threads keep
// theirs, and their blocks are not counted. A row that hands work to other threads waits for it before it returns.
// The calling thread's current error is cleared before and after every run (an error made current holds a block).
// Caches that keep blocks (interned ids, made types) are warmed before the sweep, so that the runs repeat.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelvo/allocator.h"
#include "zelvo/corethread.h"
#include "zelvo/debugallocator.h"
#include "zelvo/errorbase.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/objectsystem.h"
#include "zelvo/result.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"

namespace zelvotest
{

// The live blocks of the debug allocator.
inline zelvo::Int DebugAllocatorLiveBlocks()
{
    zelvo::AllocatorStatistics statistics{};
    zelvo::GetDebugAllocator()->GetStatistics(&statistics);
    return statistics.blocksInUse;
}

// The live blocks of the debug allocator with their sizes and where they were made ("64 bytes at file(line)",
// "64 bytes" when no place was kept).
inline std::map<const void*, std::string> DebugAllocatorBlocks()
{
    std::map<const void*, std::string> blocks;
    zelvo::GetDebugAllocator()->EnumerateBlocks(
        [](void* context, const void* block, zelvo::Int size, const zelvo::SourceLocation* location) -> zelvo::Bool
        {
            std::string where = std::to_string(size) + " bytes";
            if (location && location->file)
                where += std::string(" at ") + location->file + "(" + std::to_string(location->GetLine()) + ")";
            static_cast<std::map<const void*, std::string>*>(context)->emplace(block, where);
            return true;
        },
        &blocks);
    return blocks;
}

// The text of an error for a problem line.
inline std::string SweepErrorText(const zelvo::Error& error)
{
    if (!error)
        return "no error";
    zelvo::Char text[256];
    zelvo::GetErrorText(error, text, sizeof(text), false);
    return text;
}

// One run of a sweep: the operation calls Start() right before the part under test and Stop() right after it
// (Outcome stops too); allocations outside that part are never refused.
class SweepRun
{
public:
    SweepRun(FailingAllocator& allocator, zelvo::Int k) : _allocator(allocator), _k(k) {}
    SweepRun(const SweepRun&) = delete;
    SweepRun& operator=(const SweepRun&) = delete;
    ~SweepRun() { Stop(); }

    zelvo::Int K() const { return _k; }

    // From here on the k-th allocation of the run (counted over every started part) is refused; a run of k 0
    // refuses none.
    void Start()
    {
        if (_started || _refused)
            return;
        _started = true;
        if (_k > 0)
            _allocator.Arm(_k - _counted);
        else
            _allocator.failAt = 0;
        _startedAt = _allocator.requests;
    }
    void Stop()
    {
        if (!_started)
            return;
        _started = false;
        if (_allocator.failAt != 0 && _allocator.requests >= _allocator.failAt)
            _refused = true;
        else
            _counted += _allocator.requests - _startedAt;
        _allocator.failAt = 0;
        _everStarted = true;
    }

    // Whether the run's k-th allocation was refused (so far).
    bool Refused() const { return _refused || (_started && _allocator.requests >= _allocator.failAt); }
    bool EverStarted() const { return _everStarted || _started; }

    // The operation may answer success after a refused allocation (a documented retry or a kept old state);
    // the row checks the whole result then.
    void MayRecover() { _mayRecover = true; }

    // The operation keeps blocks for good (an entry of an insert-only cache, a made type that stays cached):
    // that many blocks left after the run are not counted as leaked. The row says so once it knows what the run
    // kept (after its outcome), so that a run that keeps nothing is still checked to the block.
    void Keeps(zelvo::Int blocks) { _kept = blocks; }
    zelvo::Int Kept() const { return _kept; }

    // Checks the operation's answer and stops the run: a refused allocation gives a failure of kind out of
    // memory (a success only after MayRecover), a run without refusal a success. True when it succeeded.
    template <typename T> bool Outcome(const zelvo::Result<T>& result)
    {
        Stop();
        if (result)
            return Succeeded();
        const zelvo::Error error = result.GetError();
        if (!_refused)
            Problem("failed without a refused allocation: " + SweepErrorText(error));
        else if (zelvo::GetErrorKind(error) != zelvo::CORE_ERROR::OUT_OF_MEMORY)
            Problem("error \"" + SweepErrorText(error) + "\", expected out of memory");
        return false;
    }
    // The same for an operation that answers false or null on failure.
    bool Outcome(bool succeeded)
    {
        Stop();
        if (succeeded)
            return Succeeded();
        if (!_refused)
            Problem("failed without a refused allocation");
        return false;
    }
    template <typename T> bool Outcome(const T* pointer) { return Outcome(pointer != nullptr); }

    // A check of the row's own that did not hold.
    void Problem(std::string problem) { _problems.push_back(std::move(problem)); }
    // Checks a condition of the row's own: a problem named what when it does not hold.
    bool Check(bool condition, const std::string& what)
    {
        if (!condition)
            Problem(what);
        return condition;
    }

    const std::vector<std::string>& Problems() const { return _problems; }

private:
    bool Succeeded()
    {
        if (_refused && !_mayRecover)
            Problem("success after a failed allocation");
        return true;
    }

    FailingAllocator& _allocator;
    zelvo::Int _k;
    zelvo::Int _counted = 0;   // allocations of the parts stopped before without refusal
    zelvo::Int _startedAt = 0; // the allocator's requests when the part started
    bool _started = false;
    bool _everStarted = false;
    bool _refused = false;
    bool _mayRecover = false;
    zelvo::Int _kept = 0;
    std::vector<std::string> _problems;
};

using SweepOperation = std::function<void(SweepRun& run)>;

// One row of a sweep table.
struct SweepRow
{
    const char* name;
    SweepOperation operation;
};

// The row with MayRecover set for every run (an operation with a documented retry path).
inline SweepRow Recovering(SweepRow row)
{
    SweepOperation operation = std::move(row.operation);
    row.operation = [operation](SweepRun& run)
    {
        run.MayRecover();
        operation(run);
    };
    return row;
}

// What a sweep found: the runs with a refused allocation, whether a run reached the end without one, and the
// problems, each "<row>: k = N: <problem>".
struct SweepSummary
{
    zelvo::Int failingRuns = 0;
    bool completed = false;
    std::vector<std::string> problems;
};

// Sweeps operation on allocator (the calling thread's, backed by the debug allocator) for k = 1 ... limit. A
// stride above 1 samples k = 1, 1 + stride, 1 + 2 stride, ... for operations that allocate thousands of times.
inline SweepSummary SweepAllocations(FailingAllocator& allocator, const std::string& name,
                                     const SweepOperation& operation, zelvo::Int limit = 20000, zelvo::Int stride = 1)
{
    SweepSummary summary;
    for (zelvo::Int k = 1; k <= limit; k += stride)
    {
        zelvo::ClearCurrentError();
        const zelvo::Int before = DebugAllocatorLiveBlocks();
        const std::map<const void*, std::string> blocksBefore = DebugAllocatorBlocks();
        bool refused = false;
        bool started = false;
        zelvo::Int kept = 0;
        std::vector<std::string> problems;
        {
            SweepRun run(allocator, k);
            operation(run);
            run.Stop();
            refused = run.Refused();
            started = run.EverStarted();
            kept = run.Kept();
            problems = run.Problems();
        }
        zelvo::ClearCurrentError();
        zelvo::Int leaked = DebugAllocatorLiveBlocks() - before - kept;
        // A block handed to another thread (the closure of a job that a worker ran for the operation) is released
        // there, maybe after the operation returned: a leak is one that is still there after a grace time.
        for (int waited = 0; leaked > 0 && waited < 2000; ++waited)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            leaked = DebugAllocatorLiveBlocks() - before - kept;
        }
        if (leaked > 0)
        {
            std::string where;
            for (const auto& [block, made] : DebugAllocatorBlocks())
                if (blocksBefore.count(block) == 0)
                    where += (where.empty() ? " (" : "; ") + made;
            problems.push_back(std::to_string(leaked) + (leaked == 1 ? " block leaked" : " blocks leaked") +
                               (where.empty() ? "" : where + ")"));
        }
        if (!started)
            problems.push_back("the run never started");
        for (const std::string& problem : problems)
            summary.problems.push_back(name + ": k = " + std::to_string(k) + ": " + problem);
        if (!refused)
        {
            summary.completed = true;
            break;
        }
        ++summary.failingRuns;
        if (!started)
            break;
    }
    if (!summary.completed)
        summary.problems.push_back(name + ": no run reached the end in " + std::to_string(limit) + " runs");
    return summary;
}

// A row whose operation leaves what it made in caches that only the object system's stop empties (made types
// and parametric instances, kept even when an outer step then fails): every run starts an object system of its
// own (an ENVIRONMENT, zelvotest::Started or one with more around it, whose Ok() tells the start went well), runs
// the row in it, drops the calling thread's current error and stops it, so that the run's blocks are counted once
// the caches gave theirs back. For a fixture without a running object system (AllocationSweepTest); the row is
// run once by WarmOwnObjectSystem before the sweep, so that what a first start keeps for good is made.
template <typename ENVIRONMENT = Started> SweepOperation InOwnObjectSystem(SweepOperation operation)
{
    return [operation](SweepRun& run)
    {
        {
            ENVIRONMENT environment;
            if (run.Check(environment.Ok(), "the object system did not start"))
                operation(run);
            zelvo::ClearCurrentError();
        }
        zelvo::ClearCurrentError();
    };
}

// The warming cycle of such a row: the row run once without refusals (its checks are test failures), and the
// calling thread's record made, which holds a current error made in a run and stays for good.
template <typename ENVIRONMENT = Started> void WarmOwnObjectSystem(FailingAllocator& allocator, const SweepOperation& operation)
{
    {
        ENVIRONMENT environment;
        ASSERT_TRUE(environment.Ok());
        SweepRun run(allocator, 0);
        operation(run);
        for (const std::string& problem : run.Problems())
            ADD_FAILURE() << "warming: " << problem;
        static_cast<void>(zelvo::PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0));
        zelvo::ClearCurrentError();
    }
    zelvo::ClearCurrentError();
}

// The calling thread on a failing allocator whose blocks come from the debug allocator (the memory globals of
// the C-library model, no object system).
class AllocationSweepTest : public FailingAllocatorTest
{
protected:
    AllocationSweepTest() { _allocator.backing = zelvo::GetDebugAllocator(); }

    // Sweeps one operation; every problem fails the test. Answers the summary.
    SweepSummary Sweep(const std::string& name, const SweepOperation& operation, zelvo::Int limit = 20000,
                       zelvo::Int stride = 1)
    {
        SweepSummary summary = SweepAllocations(_allocator, name, operation, limit, stride);
        for (const std::string& problem : summary.problems)
            ADD_FAILURE() << problem;
        return summary;
    }
    // Sweeps every row of a table.
    void Sweep(const std::vector<SweepRow>& rows)
    {
        for (const SweepRow& row : rows)
            Sweep(row.name, row.operation);
    }
    // Runs every row once without refusals (its problems are test failures), so that what a first run keeps for
    // good (interned ids, handlers, caches' first tables) is made before blocks are counted; then sweeps them.
    void SweepWarmed(const std::vector<SweepRow>& rows)
    {
        for (const SweepRow& row : rows)
        {
            SweepRun run(_allocator, 0);
            row.operation(run);
            for (const std::string& problem : run.Problems())
                ADD_FAILURE() << "warming " << row.name << ": " << problem;
        }
        Sweep(rows);
    }
};

// The same on a started object system (started on the memory globals' own allocator, then the calling thread
// goes to the sweep's): the calling thread's record (which holds its ring of recent errors) is made before the
// sweep, so that it is not counted as a block of the first run. No thread layer runs: a job queue with threads of
// its own (a cache's download queue) leaves them in the idle pools when it goes, and the fixture ends them after
// the object system's stop, before the memory globals go.
class StartedSweepTest : public AllocationSweepTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zelvo::InitMemoryGlobals(false, true, false));
        _memory = true;
        ASSERT_TRUE(zelvo::StartObjectSystem());
        _started = true;
        zelvo::ClearCurrentError();
        static_cast<void>(zelvo::PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0));
        zelvo::ClearCurrentError();
        zelvo::UseAllocatorForThread(&_allocator);
        ASSERT_EQ(zelvo::GetThreadAllocator(), &_allocator);
    }
    void TearDown() override
    {
        if (_started)
            zelvo::ShutdownObjectSystem();
        if (_memory)
        {
            EndPooledThreads();
            zelvo::FreeMemoryGlobals(nullptr);
        }
    }

private:
    static void EndPooledThreads()
    {
        zelvo::ReturnIdleWorkerThreadsFromMemory(0);
        for (int waited = 0; zelvo::GetRunningCoreThreadCount() > 0 && waited < 1000; ++waited)
            zelvo::CoreThreadSleep(0.01, 0);
        EXPECT_EQ(zelvo::GetRunningCoreThreadCount(), 0) << "threads of the sweep still run";
        zelvo::ReleaseDeadCoreThreads(true);
    }

    bool _memory = false;
    bool _started = false;
};

} // namespace zelvotest
