// The memory observer lists as job observer lists: entries run on a queue or on the failing thread, removal by
// function and context, removal while notified and from another thread, and jobs added as they are.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../threads/threadtest_support.h"
#include "corejobqueue.h"
#include "memory_test_support.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

std::mutex g_lock;
std::vector<std::string> g_names;

void Record(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_names.push_back(name);
}

// Returns a copy made under the lock, so a test can compare the names without holding g_lock.
std::vector<std::string> Names()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_names;
}

struct Where
{
    std::atomic<pid_t> tid{0};
    std::atomic<CoreThread*> record{nullptr};
};

// Stores record before tid, because the test waits for a non-zero tid and reads record straight
// afterwards; in the other order it could still find null there.
void RecordWhere(void* context)
{
    auto* where = static_cast<Where*>(context);
    where->record.store(PeekCurrentCoreThread());
    where->tid.store(gettid());
}

void RecordName(void* context)
{
    Record(static_cast<const char*>(context));
}

class ObserverJobsTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        ClearMemoryObservers();
        g_names.clear();
        FailingBackend::Reset();
    }
    // Empties the observer lists before the base class takes down its part, the reverse of the
    // order in SetUp.
    void TearDown() override
    {
        ClearMemoryObservers();
        FailingBackend::Reset();
        ThreadLayerTest::TearDown();
    }

    // Kind 0 as a failing allocation makes it.
    static void ProvokeAllocationFailed()
    {
        // The backend fails one try, which notifies kind 0, and the retry succeeds; that is why
        // Alloc still returns a block here.
        SystemAllocator allocator(FailingBackend::Get());
        FailingBackend::Reset(1);
        void* block = allocator.Alloc(100, false, nullptr);
        EXPECT_NE(block, nullptr);
        allocator.Free(block);
        FailingBackend::Reset();
    }
};

TEST_F(ObserverJobsTest, WithAQueueOnAWorkerWithoutOnTheFailingThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreJobQueue queue;
    CoreJobQueue::Init(&queue, "Memory Observer Queue", false);
    ASSERT_TRUE(CoreJobQueue::CreateThreads(&queue, THREADPRIORITY_NORMAL, 4, nullptr));
    Where queued, direct;
    // Both entries share one function and differ in context and queue, so each Where tells where
    // its own entry ran.
    ASSERT_TRUE(AddMemoryObserver(MEMORY_OBSERVER_ALLOCATION_FAILED, &RecordWhere, &queued, &queue));
    ASSERT_TRUE(AddMemoryObserver(MEMORY_OBSERVER_ALLOCATION_FAILED, &RecordWhere, &direct, nullptr));
    ProvokeAllocationFailed();
    // Needs no wait: the entry without a queue has already run on this thread when Alloc returns.
    EXPECT_EQ(direct.tid.load(), gettid());
    ASSERT_TRUE(WaitFor([&] { return queued.tid.load() != 0; }));
    EXPECT_NE(queued.tid.load(), gettid());
    ASSERT_NE(queued.record.load(), nullptr);
    // A different thread id alone would fit any other thread; the record ties the run to a worker
    // of this very queue.
    EXPECT_EQ(queued.record.load()->queue, &queue);
    // Removes the entry that names the queue before the queue is shut down and goes out of scope.
    ClearMemoryObservers();
    CoreJobQueue::Shutdown(&queue);
}

TEST_F(ObserverJobsTest, RemovalByFunctionAndContextKeepsTheOrder)
{
    char a[] = "a", b[] = "b", c[] = "c";
    for (char* name : {a, b, c})
        ASSERT_TRUE(AddMemoryObserver(MEMORY_OBSERVER_RETRY_FAILED, &RecordName, name, nullptr));
    // The context b is listed, but together with RecordName, so the right context with another
    // function removes nothing.
    EXPECT_FALSE(RemoveMemoryObserver(MEMORY_OBSERVER_RETRY_FAILED, &RecordWhere, b));
    EXPECT_TRUE(RemoveMemoryObserver(MEMORY_OBSERVER_RETRY_FAILED, &RecordName, b));
    EXPECT_EQ(GetMemoryObserverCount(MEMORY_OBSERVER_RETRY_FAILED), 2);
    NotifyMemoryObservers(MEMORY_OBSERVER_RETRY_FAILED);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
}

struct SelfRemoving
{
    int index;
    std::atomic<int> runs{0};
};

void RemoveWhenThird(void* context)
{
    auto* self = static_cast<SelfRemoving*>(context);
    self->runs.fetch_add(1);
    if (self->index == 2)
    {
        EXPECT_TRUE(RemoveMemoryObserver(MEMORY_OBSERVER_THRESHOLD, &RemoveWhenThird, self));
    }
}

TEST_F(ObserverJobsTest, TheThirdOfTwentyRemovesItselfAndTheOthersAllRun)
{
    // Sized once and not resized afterwards, because the addresses of the elements are the
    // contexts of the entries.
    std::vector<SelfRemoving> observers(20);
    for (int i = 0; i < 20; ++i)
    {
        observers[i].index = i;
        ASSERT_TRUE(AddMemoryObserver(MEMORY_OBSERVER_THRESHOLD, &RemoveWhenThird, &observers[i], nullptr));
    }
    // Entry 2 leaves the list in the middle of this pass. If the walk simply went on by index over
    // the shortened list, entry 3 would be skipped and its count would stay 0.
    NotifyMemoryObservers(MEMORY_OBSERVER_THRESHOLD);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(observers[i].runs.load(), 1) << "observer " << i;
    // The second pass shows that the removal lasted: entry 2 stays at one run while the other
    // nineteen reach two.
    NotifyMemoryObservers(MEMORY_OBSERVER_THRESHOLD);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(observers[i].runs.load(), i == 2 ? 1 : 2) << "observer " << i;
}

struct Watched
{
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<int> calls{0};
};

// The sleep keeps a call open long enough for a removal to fall into it. If RemoveMemoryObserver
// returned while a call was still sleeping, that call could wake, see removed set and be counted.
void SlowObserver(void* context)
{
    auto* watched = static_cast<Watched*>(context);
    watched->calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (watched->removed.load())
        watched->callsAfterRemoval.fetch_add(1);
}

TEST_F(ObserverJobsTest, AFunctionRemovedFromAnotherThreadIsNotCalledAfterwards)
{
    for (int round = 0; round < 20; ++round)
    {
        Watched watched;
        ASSERT_TRUE(AddMemoryObserver(MEMORY_OBSERVER_THRESHOLD, &SlowObserver, &watched, nullptr));
        std::atomic<bool> stop{false};
        std::thread notifier(
            [&]
            {
                while (!stop.load())
                    NotifyMemoryObservers(MEMORY_OBSERVER_THRESHOLD);
            });
        // The removal starts only once the notifier has made a call, so it meets a loop that is
        // already running.
        ASSERT_TRUE(WaitFor([&] { return watched.calls.load() > 0; }));
        EXPECT_TRUE(RemoveMemoryObserver(MEMORY_OBSERVER_THRESHOLD, &SlowObserver, &watched));
        watched.removed.store(true);
        // Leaves time for further notifications: at 200 microseconds a call, up to ten would fit
        // in if the entry were still listed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.store(true);
        notifier.join();
        EXPECT_EQ(watched.callsAfterRemoval.load(), 0) << "round " << round;
    }
}

TEST_F(ObserverJobsTest, AJobAddedAsItIsRunsOncePerNotification)
{
    JobRef job = TestJob::Make();
    ASSERT_TRUE(AddMemoryObserverJob(MEMORY_OBSERVER_RETRY_FAILED, job.Get(), nullptr));
    // MEMORY_OBSERVER_KINDS is the number of kinds, hence one past the last valid kind, and is
    // refused.
    EXPECT_FALSE(AddMemoryObserverJob(MEMORY_OBSERVER_KINDS, job.Get(), nullptr));
    EXPECT_FALSE(AddMemoryObserverJob(MEMORY_OBSERVER_RETRY_FAILED, nullptr, nullptr));
    for (int i = 1; i <= 3; ++i)
    {
        NotifyMemoryObservers(MEMORY_OBSERVER_RETRY_FAILED);
        EXPECT_EQ(TestJob::Of(job)->invokes.load(), i);
    }
    // Empties the list while job is still in scope; TearDown would do so only after the locals of
    // the test are gone.
    ClearMemoryObservers();
}

} // namespace
