// Serialization on the combining queue lock: the exact sum of many threads' increments, the 13th pending
// SerializeAsync of one thread running synchronously, disabled request slots, refused requests, and requests
// stranded in a closed batch that the ending thread runs itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../jobs/stress_support.h"
#include "corearwlock.h"
#include "zelvo/lockservices.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

using Lock = LockServicesInterface;

// A closure that adds one to a counter (and remembers in which order it ran).
struct CountClosure
{
    std::atomic<int>* counter;
    int* order; // may be null
    int position;

    // Static with a plain context pointer, so its address can be handed out as the invoke function
    // beside the storage that holds the closure.
    static void Invoke(void* context)
    {
        auto* closure = static_cast<CountClosure*>(context);
        // fetch_add returns the value before the addition, so the first closure to run sees 1, the
        // second 2.
        const int seen = closure->counter->fetch_add(1) + 1;
        if (closure->order)
            *closure->order = seen;
        // The closure was built with placement new, so nothing else calls its destructor; it ends
        // its own life here and must not be touched afterwards.
        closure->~CountClosure();
    }
};
struct CountArgument
{
    std::atomic<int>* counter;
    int* order;
};
// Builds the closure in the storage it is given and hands back two things: the invoke function
// through the out parameter and the context for it as the return value.
void* MakeCount(void* storage, void* argument, void (**invoke)(void*))
{
    auto* given = static_cast<CountArgument*>(argument);
    *invoke = &CountClosure::Invoke;
    // Copies the pointers out of the argument, so the argument may go away before the closure
    // runs, but the counter and the order entry must outlive the request. A CountClosure that
    // grows has to keep fitting in the storage.
    return new (storage) CountClosure{given->counter, given->order, 0};
}

// Holds the lock's executor inside a Serialize until Release.
class HeldExecutor
{
public:
    // Returns only when Hold is running, so requests made afterwards queue up behind it. The lock
    // must outlive this object, whose thread is still inside Serialize until the destructor joins
    // it.
    explicit HeldExecutor(CombiningQueueLock& lock) : _thread([this, &lock] { Lock::Serialize(&lock, &Hold, this); })
    {
        while (!_inside.load())
            std::this_thread::yield();
    }
    ~HeldExecutor()
    {
        // Without the release Hold would spin forever and the join would never return. Releasing
        // twice is harmless, so a test may have done it earlier.
        Release();
        _thread.join();
    }
    void Release() { _release = true; }

private:
    static void Hold(void* context)
    {
        auto* self = static_cast<HeldExecutor*>(context);
        self->_inside = true;
        while (!self->_release.load())
            std::this_thread::yield();
    }
    std::atomic<bool> _inside{false};
    std::atomic<bool> _release{false};
    // Declared last because members are initialized in this order: the thread starts at once, and
    // Hold uses both flags.
    std::thread _thread;
};

TEST(Serialize, ManyThreadsGiveTheExactSum)
{
    constexpr int THREADS = 16;
    const int increments = 20000;
    CombiningQueueLock lock;
    UInt64 counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                // The counter is a plain integer, so two increments running at once could lose
                // one. The sum must be 16 * 20000 = 320000.
                for (int i = 0; i < increments; ++i)
                    Lock::Serialize(
                        &lock, [](void* context) { ++*static_cast<UInt64*>(context); }, &counter);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, UInt64(THREADS) * UInt64(increments));
    EXPECT_TRUE(lock.IsIdle());
}

TEST(Serialize, ThirteenthPendingAsyncRequestRunsSynchronously)
{
    CombiningQueueLock lock;
    std::atomic<int> counter{0};
    std::atomic<int> returned{0};
    int order[13] = {};
    {
        HeldExecutor executor(lock);
        std::thread caller(
            [&]
            {
                for (int i = 0; i < 13; ++i)
                {
                    // Lives for this pass of the loop only, so the make function has to have read
                    // it by the time SerializeAsync returns, even though the closure runs much
                    // later.
                    CountArgument argument{&counter, &order[i]};
                    Lock::SerializeAsync(&lock, &MakeCount, &argument);
                    returned = i + 1;
                }
            });
        // The wait is wrapped in a lambda so that a timeout fails the assertion instead of hanging
        // the test.
        ASSERT_TRUE(
            [&]
            {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (returned.load() < 12)
                    if (std::chrono::steady_clock::now() > end)
                        return false;
                return true;
            }());
        // Gives a 13th call that wrongly returns early the time to show itself as 13.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(returned.load(), 12) << "the 13th call waits for its request to run";
        EXPECT_EQ(counter.load(), 0);
        // Has to come before the join, because the caller is stuck in its 13th call until the
        // executor goes on.
        executor.Release();
        caller.join();
    }
    EXPECT_EQ(counter.load(), 13);
    // Entry i holds the turn in which request i ran, so the synchronous 13th must not overtake the
    // 12 queued before it.
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(order[i], i + 1) << "request " << i;
    EXPECT_TRUE(lock.IsIdle());
}

TEST(Serialize, RequestSlotsAreTheThreadRecords)
{
    LockRequestSlot* slots = nullptr;
    CoreThread* record = nullptr;
    std::thread(
        [&]
        {
            slots = GetCurrentLockRequestSlots();
            record = GetCurrentCoreThread();
        })
        .join();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(slots, record->lockRequests);
}

TEST(Serialize, DisabledSlotsMakeEveryCallSynchronous)
{
    CombiningQueueLock lock;
    std::atomic<int> counter{0};
    std::atomic<bool> returned{false};
    HeldExecutor executor(lock);
    // Needs a new thread: one that already has its record would make no allocation here, and
    // nothing could fail.
    std::thread caller(
        [&]
        {
            // The thread's record, and with it its request slots, cannot be made: each try gets the disabled ones.
            {
                zelvotest::FailingAllocation failure(1);
                EXPECT_EQ(GetCurrentLockRequestSlots()[0].request.link.load(), LockRequestSlot::DISABLED);
                EXPECT_TRUE(zelvotest::FailingAllocation::Failed());
            }
            {
                // The failure is set up again because the call tries once more to make the record.
                // If that succeeded, the request would get a usable slot and return without
                // waiting.
                zelvotest::FailingAllocation failure(1);
                CountArgument argument{&counter, nullptr};
                Lock::SerializeAsync(&lock, &MakeCount, &argument);
            }
            returned = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The executor is still held, so a synchronous call cannot have returned yet.
    EXPECT_FALSE(returned.load());
    executor.Release();
    caller.join();
    EXPECT_EQ(counter.load(), 1);
}

TEST(Serialize, RefusedRequestsReportAndDoNotRun)
{
    CombiningQueueLock lock;
    std::atomic<int> counter{0};
    struct Row
    {
        const char* name;
        void (*call)(CombiningQueueLock*, std::atomic<int>*);
    };
    const Row rows[] = {
        {"null invoke", [](CombiningQueueLock* l, std::atomic<int>*) { Lock::Serialize(l, nullptr, nullptr); }},
        {"null lock",
         [](CombiningQueueLock*, std::atomic<int>* c)
         {
             // The closure would raise the counter, so a request that ran despite the null lock
             // shows up in the check below.
             Lock::Serialize(
                 nullptr, [](void* x) { ++*static_cast<std::atomic<int>*>(x); }, c);
         }},
        {"async null invoke",
         [](CombiningQueueLock* l, std::atomic<int>*)
         {
             Lock::SerializeAsync(
                 l,
                 [](void*, void*, void (**invoke)(void*)) -> void*
                 {
                     *invoke = nullptr;
                     // Here the make function has already run when the request turns out to have
                     // nothing to invoke, so the refusal has to undo whatever was prepared for it.
                     return nullptr;
                 },
                 nullptr);
         }},
        {"async null make",
         [](CombiningQueueLock* l, std::atomic<int>*) { Lock::SerializeAsync(l, nullptr, nullptr); }},
    };
    for (const Row& row : rows)
    {
        // A new capture for each row, so exactly one line is expected each time.
        zelvotest::OutputCapture capture;
        row.call(&lock, &counter);
        const std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_NE(lines[0].find("Assertion failed: "), std::string::npos) << row.name << ": " << lines[0];
        EXPECT_EQ(counter.load(), 0) << row.name;
        // A refused request must not stay queued, or the lock would never become idle.
        EXPECT_TRUE(lock.IsIdle()) << row.name;
    }
    // The refused asynchronous request left its slot free.
    EXPECT_EQ(GetCurrentLockRequestSlots()[0].request.link.load(), 0u);
}

// Four threads queue 40 requests behind a held executor, which closes its batch after 32 and leaves; nobody
// calls the lock again. The ending threads run what was stranded.
TEST(Serialize, StrandedAsyncRequestsRunWhenTheirThreadEnds)
{
    constexpr int THREADS = 4;
    // Fewer than the 12 requests a thread can have pending, so no call turns synchronous. A
    // synchronous one would wait for the held executor, and the wait for all 40 below would never
    // end.
    constexpr int REQUESTS = 10;
    CombiningQueueLock lock;
    std::atomic<int> counter{0};
    std::atomic<int> queued{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    {
        HeldExecutor executor(lock);
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back(
                [&]
                {
                    for (int i = 0; i < REQUESTS; ++i)
                    {
                        CountArgument argument{&counter, nullptr};
                        Lock::SerializeAsync(&lock, &MakeCount, &argument);
                        ++queued;
                    }
                });
        while (queued.load() < THREADS * REQUESTS)
            std::this_thread::yield();
        // Leaving this block destroys the executor, which releases Hold and joins its thread. Of
        // the 40 requests, 8 are beyond the batch of 32.
        EXPECT_EQ(counter.load(), 0);
    }
    zelvotest::StressDeadline deadline(std::chrono::seconds(60));
    // A join has no time limit, so a separate thread does the joining while this one watches the
    // deadline.
    std::thread watcher(
        [&]
        {
            for (std::thread& thread : threads)
                thread.join();
            ended = 1;
        });
    while (!ended.load() && !deadline.Passed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ended.load()) << "a thread never finished its stranded requests";
    watcher.join();
    EXPECT_EQ(counter.load(), THREADS * REQUESTS);
    EXPECT_TRUE(lock.IsIdle());
}

} // namespace
