// Fork-join on the workers: a job enqueues a child, works, then waits for it. Every tree completes with the right
// value on any number of workers, whatever the jobs' keys (one class, one key for all, no key, closure jobs), and
// however deep: no stall, no stack overflow.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <string>
#include <thread>

#include "jobtest_support.h"
#include "zelvo/closurejob.h"
#include "zelvo/sourcelocation.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

// A stall shows as a wait that ends unfinished, not as a hung test.
constexpr Float64 TREE_SECONDS = 240.0;

// fib(30) makes 1.3 million jobs at cutoff 1: the sanitizer builds, 20 to 100 times slower per job, take
// fib(24) (75,000 jobs; ThreadSanitizer fib(20), 11,000) at the two smallest cutoffs, and smaller trees for the
// waits from other threads.
#if defined(__SANITIZE_THREAD__)
constexpr int FINE_FIB = 20;
constexpr int WAITER_FIB = 16;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int FINE_FIB = 24;
constexpr int WAITER_FIB = 18;
#else
constexpr int FINE_FIB = 30;
constexpr int WAITER_FIB = 20;
#endif

enum class Kind
{
    OneClass, // no key function: the key is the class's jump table
    Keyed,    // one key for every job
    NoKey,    // a key function answering 0
    Closure,  // closure jobs (no key function, one jump table for all)
};

const char* KindName(Kind kind)
{
    switch (kind)
    {
    case Kind::OneClass:
        return "one class";
    case Kind::Keyed:
        return "keyed";
    case Kind::NoKey:
        return "key 0";
    case Kind::Closure:
        return "closure";
    }
    return "?";
}

constexpr Kind KINDS[] = {Kind::OneClass, Kind::Keyed, Kind::NoKey, Kind::Closure};
const int SHARED_KEY = 0;

Int64 SerialFib(int n)
{
    return n < 2 ? n : SerialFib(n - 1) + SerialFib(n - 2);
}

Int64 Fib(Kind kind, CoreJobQueue* queue, int n, int cutoff);

// A job of the kind computing body into *out.
JobRef MakeJob(Kind kind, std::function<Int64()> body, Int64* out)
{
    if (kind == Kind::Closure)
    {
        Result<JobRef> made =
            MakeClosureJob(ClosureJob::Closure(
                               [body = new std::function<Int64()>(std::move(body)), out]() -> Result<void>
                               {
                                   *out = (*body)();
                                   delete body;
                                   return OK;
                               }),
                           ZELVO_SOURCE_LOCATION);
        return made ? std::move(made.GetValue()) : JobRef();
    }
    JobRef job = TestJob::Make(nullptr, [body = std::move(body), out](TestJob*) { *out = body(); });
    if (kind != Kind::OneClass)
    {
        TestJob::Of(job)->head.part.jumpTable = &TestJob::KEYED_INTERFACE;
        TestJob::Of(job)->key = kind == Kind::Keyed ? &SHARED_KEY : nullptr;
    }
    return job;
}

JobInterfacePart* PartOfBlock(const JobRef& job)
{
    return JobInterfacePart::FromBlock(job.Get());
}

// Enqueues body as a job on queue from the calling thread and waits for it; false when it did not finish in time.
Bool ForkAndWait(Kind kind, CoreJobQueue* queue, std::function<Int64()> body, Int64* out,
                 const std::function<void()>& meanwhile = {})
{
    JobRef job = MakeJob(kind, std::move(body), out);
    if (!job)
        return false;
    JobInterfacePart* part = PartOfBlock(job);
    CoreJobState* state = EnsureJobState(part);
    if (!state)
        return false;
    CoreJobQueue::Enqueue(queue, GetCurrentCoreThread(), part, -1);
    if (meanwhile)
        meanwhile();
    return WaitForJob(state, part, TREE_SECONDS, 0);
}

// fib(n - 1) as a job, fib(n - 2) here, then the wait.
Int64 Fib(Kind kind, CoreJobQueue* queue, int n, int cutoff)
{
    if (n <= cutoff)
        return SerialFib(n);
    Int64 child = -1;
    Int64 other = 0;
    if (!ForkAndWait(
            kind, queue, [=] { return Fib(kind, queue, n - 1, cutoff); }, &child,
            [&] { other = Fib(kind, queue, n - 2, cutoff); }))
        return -1000000;
    return child < 0 ? child : child + other;
}

// A chain: each job enqueues the next and waits for it. With leaves, each job also forks a leaf job first and
// waits for it last (a tree of the chain's depth).
Int64 Chain(Kind kind, CoreJobQueue* queue, int depth, Bool leaves)
{
    if (depth == 0)
        return 1;
    Int64 leaf = 0;
    JobRef leafJob;
    CoreJobState* leafState = nullptr;
    if (leaves)
    {
        leafJob = MakeJob(
            kind, [] { return Int64(1); }, &leaf);
        leafState = EnsureJobState(PartOfBlock(leafJob));
        CoreJobQueue::Enqueue(queue, GetCurrentCoreThread(), PartOfBlock(leafJob), -1);
    }
    Int64 rest = -1;
    if (!ForkAndWait(
            kind, queue, [=] { return Chain(kind, queue, depth - 1, leaves); }, &rest))
        return -1000000;
    if (leaves && !WaitForJob(leafState, PartOfBlock(leafJob), TREE_SECONDS, 0))
        return -1000000;
    return rest < 0 ? rest : rest + leaf;
}

class ForkJoinTest : public JobLayerTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        JobLayerTest::SetUp();
        _workers = GetParam() > 0 ? GetParam() : Int(std::max(1u, std::thread::hardware_concurrency()));
        StartLayer(_workers);
    }
    Int _workers = 0;
};

// The root from the main thread; the whole tree on the workers.
TEST_P(ForkJoinTest, FibCompletesForEveryKindAndCutoff)
{
    for (Kind kind : KINDS)
    {
        for (int cutoff : {1, 2, 10, 16})
        {
            int n = cutoff <= 2 ? FINE_FIB : 30;
            Int64 value = -1;
            Bool finished = ForkAndWait(
                kind, _queue, [=, queue = _queue] { return Fib(kind, queue, n, cutoff); }, &value);
            EXPECT_TRUE(finished && value == SerialFib(n)) << KindName(kind) << ", fib(" << n << "), cutoff " << cutoff
                                                           << ", " << _workers << " workers: " << value;
        }
    }
}

// Deeper than all the workers' stacks together hold: chains and trees of nested waits.
TEST_P(ForkJoinTest, DeepChainsAndTreesComplete)
{
    struct Row
    {
        Kind kind;
        int depth;
        Bool leaves;
    };
    const Row rows[] = {
        {Kind::OneClass, 10000, false},
        {Kind::Closure, 10000, false},
        {Kind::NoKey, 4000, true},
        {Kind::Keyed, 4000, true},
    };
    for (const Row& row : rows)
    {
        Int64 value = -1;
        Bool finished = ForkAndWait(
            row.kind, _queue, [=, queue = _queue] { return Chain(row.kind, queue, row.depth, row.leaves); }, &value);
        EXPECT_TRUE(finished && value == (row.leaves ? row.depth + 1 : 1))
            << KindName(row.kind) << ", depth " << row.depth << (row.leaves ? " with leaves" : "") << ", " << _workers
            << " workers: " << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ForkJoinTest, ::testing::Values(1, 2, 4, 0),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return info.param > 0 ? "W" + std::to_string(info.param) : std::string("AllWorkers"); });

class ForkJoinWaiterTest : public JobLayerTest
{
};

// Waits from threads that are not workers: the main thread inside a job of its own queue (children on the
// workers, and children on the main thread's queue itself), and a thread the framework did not start.
TEST_F(ForkJoinWaiterTest, WaitsFromTheMainThreadQueueAndFromOtherThreadsComplete)
{
    StartLayer(2);
    CoreJobQueue* mainQueue = GetMainThreadCoreQueue();
    struct Row
    {
        const char* name;
        CoreJobQueue* children;
    };
    const Row rows[] = {{"children on the workers", _queue}, {"children on the main thread queue", mainQueue}};
    for (const Row& row : rows)
    {
        for (Kind kind : KINDS)
        {
            Int64 value = -1;
            JobRef root = MakeJob(
                kind, [=] { return Fib(kind, row.children, WAITER_FIB, 2); }, &value);
            JobInterfacePart* part = PartOfBlock(root);
            CoreJobState* state = EnsureJobState(part);
            ASSERT_NE(state, nullptr);
            CoreJobQueue::Enqueue(mainQueue, GetCurrentCoreThread(), part, -1);
            ASSERT_TRUE(WaitFor(
                [&]
                {
                    ExecuteMainThreadJobs(mainQueue, 0.01);
                    return IsJobFinished(state);
                },
                std::chrono::seconds(60)));
            EXPECT_EQ(value, SerialFib(WAITER_FIB)) << row.name << ", " << KindName(kind);
        }
    }
    for (Kind kind : KINDS)
    {
        Int64 value = -1;
        Bool finished = false;
        std::thread other(
            [&]
            {
                finished = ForkAndWait(
                    kind, _queue, [=, queue = _queue] { return Fib(kind, queue, WAITER_FIB + 2, 4); }, &value);
            });
        other.join();
        EXPECT_TRUE(finished && value == SerialFib(WAITER_FIB + 2))
            << "a thread of its own, " << KindName(kind) << ": " << value;
    }
}

} // namespace
