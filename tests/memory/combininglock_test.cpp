// The combining queue lock: exact totals and single runs on 16 threads with the batch bound, an Enqueue
// while another thread executes, the hand-over of a closed batch, refused requests, the idle lock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory_test_support.h"
#include "zelvo/combiningqueuelock.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

// Tells the executing thread apart from the others inside invoke.
thread_local char t_threadMarker;

// Which requests one executing thread ran in a row.
struct RunTracker
{
    const void* thread = nullptr;
    UInt64 serial = 0;
    Int run = 0;
    Int longest = 0;

    void Note()
    {
        UInt64 now = CombiningQueueLock::PrivateExecutionSerial();
        if (thread == &t_threadMarker && serial == now)
            ++run;
        else
        {
            thread = &t_threadMarker;
            serial = now;
            run = 1;
        }
        longest = std::max(longest, run);
    }
};

struct Contended
{
    Int counter = 0;
    std::vector<UChar> runs;
    RunTracker tracker;
};

struct ContendedCall
{
    Contended* shared;
    Int index;
};

void Increment(void* context)
{
    auto* call = static_cast<ContendedCall*>(context);
    ++call->shared->counter;
    ++call->shared->runs[size_t(call->index)];
    call->shared->tracker.Note();
}

// 16 threads of 50,000 increments of a plain counter: the exact total, every request once, no executor
// running more than 32 requests before it hands over, the lock idle afterwards.
TEST(CombiningQueueLock, ContendedIncrementsAreExactAndBatchesAreBounded)
{
    constexpr Int THREADS = 16;
    constexpr Int ITERATIONS = 50000;
    CombiningQueueLock lock;
    Contended shared;
    shared.runs.assign(size_t(THREADS * ITERATIONS), 0);
    std::atomic<Int> refused{0};
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                CombiningQueueRequest request;
                ContendedCall call{&shared, 0};
                request.invoke = &Increment;
                request.context = &call;
                start.arrive_and_wait();
                for (Int i = 0; i < ITERATIONS; ++i)
                {
                    // The request has run when EnqueueAndWait returns, so its context may change.
                    call.index = t * ITERATIONS + i;
                    if (!CombiningQueueLock::EnqueueAndWait(&lock, &request))
                        refused.fetch_add(1);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(shared.counter, THREADS * ITERATIONS);
    Int wrong = 0;
    for (size_t k = 0; k < shared.runs.size(); ++k)
    {
        if (shared.runs[k] != 1 && wrong++ < 5)
            ADD_FAILURE() << "request " << k << " ran " << Int(shared.runs[k]) << " times";
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(shared.tracker.longest, CombiningQueueLock::BATCH_REQUESTS);
    EXPECT_TRUE(lock.IsIdle()) << "tail " << lock.tail.load() << ", hand-over " << lock.handOver.load();
}

void DoNothing(void*) {}

// Threads mixing EnqueueAndWait with Enqueue of requests they reuse once they ran: every request runs once,
// the total is exact, and the lock ends idle. A thread whose Enqueue request has not run yet queues an empty
// request and waits for it, which runs whatever batch is left behind.
TEST(CombiningQueueLock, MixedEnqueueAndEnqueueAndWait)
{
    constexpr Int THREADS = 8;
    constexpr Int ITERATIONS = 20000;
    constexpr Int RING = 4;
    CombiningQueueLock lock;
    Contended shared;
    shared.runs.assign(size_t(THREADS * ITERATIONS), 0);
    std::atomic<Int> refused{0};
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (Int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                CombiningQueueRequest waited;
                ContendedCall waitedCall{&shared, 0};
                waited.invoke = &Increment;
                waited.context = &waitedCall;
                std::vector<CombiningQueueRequest> ring(RING);
                std::vector<ContendedCall> ringCalls(RING, ContendedCall{&shared, 0});
                CombiningQueueRequest empty;
                empty.invoke = &DoNothing;
                auto drain = [&](CombiningQueueRequest& request)
                {
                    while (!request.HasRun())
                    {
                        if (!CombiningQueueLock::EnqueueAndWait(&lock, &empty))
                            refused.fetch_add(1);
                    }
                };
                start.arrive_and_wait();
                for (Int i = 0; i < ITERATIONS; ++i)
                {
                    const Int index = t * ITERATIONS + i;
                    if (i % 2 == 0)
                    {
                        waitedCall.index = index;
                        if (!CombiningQueueLock::EnqueueAndWait(&lock, &waited))
                            refused.fetch_add(1);
                        continue;
                    }
                    CombiningQueueRequest& request = ring[size_t((i / 2) % RING)];
                    drain(request);
                    ringCalls[size_t((i / 2) % RING)].index = index;
                    request.invoke = &Increment;
                    request.context = &ringCalls[size_t((i / 2) % RING)];
                    if (!CombiningQueueLock::Enqueue(&lock, &request))
                        refused.fetch_add(1);
                }
                for (CombiningQueueRequest& request : ring)
                    drain(request);
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(shared.counter, THREADS * ITERATIONS);
    Int wrong = 0;
    for (size_t k = 0; k < shared.runs.size(); ++k)
    {
        if (shared.runs[k] != 1 && wrong++ < 5)
            ADD_FAILURE() << "request " << k << " ran " << Int(shared.runs[k]) << " times";
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(lock.IsIdle()) << "tail " << lock.tail.load() << ", hand-over " << lock.handOver.load();
}

struct Gate
{
    std::atomic<Int> stage{0}; // 1: the blocking request runs; 2: it may finish
};

void BlockUntilOpened(void* context)
{
    auto* gate = static_cast<Gate*>(context);
    gate->stage.store(1);
    while (gate->stage.load() != 2)
        std::this_thread::yield();
}

void CountRun(void* context)
{
    ++*static_cast<Int*>(context);
}

// Holds the lock in a blocking request on another thread until Open.
class BlockedExecutor
{
public:
    explicit BlockedExecutor(CombiningQueueLock* lock) : _lock(lock)
    {
        _request.invoke = &BlockUntilOpened;
        _request.context = &_gate;
        _thread = std::thread([this] { _accepted = CombiningQueueLock::EnqueueAndWait(_lock, &_request); });
        while (_gate.stage.load() != 1)
            std::this_thread::yield();
    }
    ~BlockedExecutor() { Join(); }
    void Open() { _gate.stage.store(2); }
    void Join()
    {
        Open();
        if (_thread.joinable())
            _thread.join();
    }
    Bool Accepted() const { return _accepted; }

private:
    CombiningQueueLock* _lock;
    Gate _gate;
    CombiningQueueRequest _request;
    std::thread _thread;
    Bool _accepted = false;
};

// An Enqueue while another thread executes returns before its request ran; reusing that request before it
// ran is refused with an assertion line; the executing thread runs it before it leaves.
TEST(CombiningQueueLock, EnqueueWhileAnotherThreadExecutesReturnsAtOnce)
{
    CombiningQueueLock lock;
    Int ran = 0;
    CombiningQueueRequest later;
    later.invoke = &CountRun;
    later.context = &ran;
    {
        BlockedExecutor executor(&lock);
        EXPECT_TRUE(CombiningQueueLock::Enqueue(&lock, &later));
        EXPECT_FALSE(later.HasRun()) << "returned before its request ran";
        EXPECT_EQ(ran, 0);
        {
            OutputCapture capture;
            EXPECT_FALSE(CombiningQueueLock::Enqueue(&lock, &later)) << "queued twice";
            EXPECT_FALSE(CombiningQueueLock::EnqueueAndWait(&lock, &later)) << "queued twice";
            const std::vector<std::string> lines = capture.Lines();
            ASSERT_EQ(lines.size(), 2u);
            for (const std::string& line : lines)
                EXPECT_NE(line.find("Assertion failed: request->link == 0"), std::string::npos) << line;
        }
        executor.Join();
        EXPECT_TRUE(executor.Accepted());
    }
    EXPECT_TRUE(later.HasRun()) << "completed later, on the executing thread";
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(lock.IsIdle());
    // Once it ran it may be queued again; on an idle lock it runs at once on the caller.
    EXPECT_TRUE(CombiningQueueLock::Enqueue(&lock, &later));
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(lock.IsIdle());
}

struct Logged
{
    std::vector<Int>* order;
    std::vector<const void*>* threads;
    Int index;
};

void LogRun(void* context)
{
    auto* logged = static_cast<Logged*>(context);
    logged->order->push_back(logged->index);
    logged->threads->push_back(&t_threadMarker);
}

// 100 requests queued with Enqueue behind a blocked executor: it runs its own and 31 more, closes the batch
// and leaves; the rest runs in queue order on the next enqueuer, or on a thread that waits in the closed
// batch; the lock ends idle.
TEST(CombiningQueueLock, AClosedBatchIsHandedOverInOrder)
{
    struct Row
    {
        const char* name;
        Bool waiterInBatch; // a thread already waits in EnqueueAndWait when the batch closes
    } rows[] = {
        {"the next enqueuer continues", false},
        {"a waiting thread takes the batch over", true},
    };
    constexpr Int QUEUED = 100;
    for (const Row& row : rows)
    {
        CombiningQueueLock lock;
        std::vector<Int> order;
        std::vector<const void*> threads;
        std::vector<CombiningQueueRequest> requests(QUEUED + 1);
        std::vector<Logged> contexts(QUEUED + 1);
        for (Int i = 0; i <= QUEUED; ++i)
        {
            contexts[size_t(i)] = Logged{&order, &threads, i};
            requests[size_t(i)].invoke = &LogRun;
            requests[size_t(i)].context = &contexts[size_t(i)];
        }
        CombiningQueueRequest& last = requests[QUEUED];
        std::thread waiter;
        {
            BlockedExecutor executor(&lock);
            for (Int i = 0; i < QUEUED; ++i)
                ASSERT_TRUE(CombiningQueueLock::Enqueue(&lock, &requests[size_t(i)])) << row.name;
            if (row.waiterInBatch)
            {
                waiter = std::thread([&] { EXPECT_TRUE(CombiningQueueLock::EnqueueAndWait(&lock, &last)); });
                while (lock.tail.load() != reinterpret_cast<UIntPtr>(&last))
                    std::this_thread::yield();
            }
            executor.Join();
        }
        if (row.waiterInBatch)
            waiter.join();
        else
        {
            // The executor left after 32 requests: the rest waits for the next enqueuer.
            EXPECT_EQ(lock.tail.load(), CombiningQueueLock::TAIL_CLOSED) << row.name;
            EXPECT_EQ(lock.handOver.load(), reinterpret_cast<UIntPtr>(&requests[31])) << row.name;
            EXPECT_EQ(order.size(), 31u) << row.name;
            EXPECT_FALSE(requests[31].HasRun()) << row.name;
            EXPECT_TRUE(CombiningQueueLock::EnqueueAndWait(&lock, &last)) << row.name;
        }
        ASSERT_EQ(order.size(), size_t(QUEUED + 1)) << row.name;
        for (Int i = 0; i <= QUEUED; ++i)
        {
            EXPECT_EQ(order[size_t(i)], i) << row.name << ": queue order";
            EXPECT_TRUE(requests[size_t(i)].HasRun()) << row.name << ": request " << i;
        }
        // The blocking request and the first 31 ran on the executor; the rest together on one other thread.
        for (Int i = 1; i < 31; ++i)
            EXPECT_EQ(threads[size_t(i)], threads[0]) << row.name << ": request " << i;
        for (Int i = 31; i <= QUEUED; ++i)
        {
            EXPECT_NE(threads[size_t(i)], threads[0]) << row.name << ": request " << i;
            EXPECT_EQ(threads[size_t(i)], threads[31]) << row.name << ": request " << i;
        }
        EXPECT_TRUE(lock.IsIdle()) << row.name;
    }
}

// Requests that break the rules are refused with one assertion line each and left untouched.
TEST(CombiningQueueLock, RefusedRequests)
{
    alignas(64) static UChar storage[256];
    Int ran = 0;
    auto* aligned = reinterpret_cast<CombiningQueueRequest*>(storage);
    auto* misaligned = reinterpret_cast<CombiningQueueRequest*>(storage + 64 + 8);
    CombiningQueueLock lock;
    struct Row
    {
        const char* name;
        CombiningQueueLock* lock;
        CombiningQueueRequest* request;
        Bool withInvoke;
        const char* condition;
    } rows[] = {
        {"not 64-byte aligned", &lock, misaligned, true, "request is 64-byte aligned"},
        {"no invoke", &lock, aligned, false, "request->invoke != nullptr"},
        {"no request", &lock, nullptr, true, "lock != nullptr && request != nullptr"},
        {"no lock", nullptr, aligned, true, "lock != nullptr && request != nullptr"},
    };
    for (const Row& row : rows)
    {
        std::memset(storage, 0, sizeof(storage));
        if (row.request == aligned)
        {
            new (aligned) CombiningQueueRequest;
            aligned->invoke = row.withInvoke ? &CountRun : nullptr;
            aligned->context = &ran;
        }
        else if (row.request == misaligned)
            std::memset(storage + 64, 0x5A, 128);
        for (Bool wait : {true, false})
        {
            const std::string name = std::string(row.name) + (wait ? ", EnqueueAndWait" : ", Enqueue");
            OutputCapture capture;
            Bool accepted = wait ? CombiningQueueLock::EnqueueAndWait(row.lock, row.request)
                                 : CombiningQueueLock::Enqueue(row.lock, row.request);
            EXPECT_FALSE(accepted) << name;
            const std::vector<std::string> lines = capture.Lines();
            ASSERT_EQ(lines.size(), 1u) << name;
            EXPECT_NE(lines[0].find(std::string("Assertion failed: ") + row.condition), std::string::npos)
                << name << ": " << lines[0];
            EXPECT_EQ(ran, 0) << name;
            EXPECT_TRUE(lock.IsIdle()) << name;
            if (row.request == misaligned)
            {
                EXPECT_TRUE(std::all_of(storage + 64, storage + 192, [](UChar b) { return b == 0x5A; })) << name;
            }
        }
    }
}

} // namespace
