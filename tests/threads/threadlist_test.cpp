// The thread list and idle pools: returning pooled threads with an injected clock, the enumeration for the
// profiler, the memory layer's entries that never wait, and the processor topology of a synthetic sysfs tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "sys_posix/zelvo/posix_topology.h"
#include "threadtest_support.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

Float64 g_now = 0.0;
Float64 InjectedClock()
{
    return g_now;
}

// count standalone records of priority 0 that ran one job each and went to the idle pool.
// The jobs wait for each other, so that no record finds a thread pooled by an earlier one.
void PoolThreads(Int count)
{
    std::atomic<bool> release{false};
    for (Int i = 0; i < count; ++i)
    {
        CoreThread* record =
            ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
        ASSERT_NE(record, nullptr);
        JobRef job = TestJob::Make(nullptr,
                                   [&](TestJob*)
                                   {
                                       while (!release.load())
                                           std::this_thread::yield();
                                   });
        ASSERT_TRUE(StartJobOnOwnThread(record, GetMainCoreThread(), TestJob::Of(job)->Part(), 0));
        ReleaseCoreThreadRef(&record);
    }
    release.store(true);
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == count; }));
}

void NoIdleReturn(Int) {}

// The memory timer's own calls stay out of the way of the injected clock.
class ThreadListTest : public ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        _timerEntry = g_memoryServices.returnIdleWorkerThreads.exchange(&NoIdleReturn);
    }
    void TearDown() override
    {
        g_memoryServices.returnIdleWorkerThreads.store(_timerEntry);
        PrivateSetIdleReturnClock(nullptr);
        ThreadLayerTest::TearDown();
    }
    MemoryServices::ReturnIdleWorkerThreadsFn _timerEntry = nullptr;
};

TEST_F(ThreadListTest, ReturnIdleWorkerThreadsFollowsItsLimits)
{
    ASSERT_TRUE(InitCoreThreads(8, true));
    // Each thread counts itself once it runs: wait for the 8 workers, so that the count read below stays the base
    // that the 20 ended threads come off.
    ASSERT_TRUE(WaitFor([&] { return GetRunningCoreThreadCount() == 8; }));
    PoolThreads(20);
    Int running = GetRunningCoreThreadCount();
    EXPECT_EQ(running, 28);
    PrivateSetIdleReturnClock(&InjectedClock);
    g_now = 1000.0;
    // Recently returned: the limit stays 32 and nothing is ended.
    PrivateResetIdleReturnState(-1.0e300, 0, 999.0);
    EXPECT_EQ(ReturnIdleWorkerThreads(32), 0);
    // 250 s since the last return, the previous check saw 20: limit min(32 / 4, 8) = 8.
    g_now = 1250.0;
    PrivateResetIdleReturnState(-1.0e300, 20, 1000.0);
    EXPECT_EQ(ReturnIdleWorkerThreads(32), 12);
    EXPECT_EQ(IdlePool::Count(), 8);
    // Within 60 s: nothing is looked at.
    g_now = 1300.0;
    EXPECT_EQ(ReturnIdleWorkerThreads(32), 0);
    EXPECT_EQ(ReturnIdleWorkerThreads(0), 8);
    EXPECT_EQ(IdlePool::Count(), 0);
    EXPECT_TRUE(WaitFor([&] { return GetRunningCoreThreadCount() == running - 20; }));
}

// A record the pools count is one a pop can take: a push still storing its record is not counted yet.
TEST_F(ThreadListTest, APooledRecordCountedIsOneAPopTakes)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(record, nullptr);
    int missed = 0;
    for (int round = 0; round < 400 / STRESS_SCALE; ++round)
    {
        std::thread pusher([&] { EXPECT_TRUE(IdlePool::Push(record)); });
        while (IdlePool::Count() == 0)
            std::this_thread::yield();
        CoreThread* popped = IdlePool::Pop(0);
        missed += popped == record ? 0 : 1;
        pusher.join();
        if (!popped)
            popped = IdlePool::Pop(0);
        ASSERT_EQ(popped, record) << "round " << round;
        ReleaseCoreThreadRef(&popped);
    }
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(IdlePool::Count(), 0);
    ReleaseCoreThreadRef(&record);
}

// Stopping every thread drains their inboxes with the thread list free: the end of a drained job may read it.
TEST_F(ThreadListTest, StopAllDrainsWithoutTheListLock)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    JobRef busy = PushJob(worker,
                          [&](TestJob*)
                          {
                              running = true;
                              while (!release.load())
                                  std::this_thread::yield();
                              left = true;
                          });
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    std::atomic<int> ended{0};
    std::atomic<Int> listed{-1};
    {
        // The inbox holds the drained job's only reference: its end runs in the drain.
        std::shared_ptr<void> onEnd(nullptr,
                                    [&](void*)
                                    {
                                        listed = PrivateGetThreadListCount();
                                        ++ended;
                                    });
        JobRef drained = TestJob::Make(nullptr, [onEnd](TestJob*) {});
        (void)EnsureJobState(TestJob::Of(drained)->Part());
        ASSERT_TRUE(worker->context.inbox.Push(static_cast<TestJob*>(drained.Disconnect())->Part()));
    }
    StopAllCoreThreads();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_GT(listed.load(), 0);
    // The blocked worker ends its job; the layer's stop ends the worker.
    release = true;
    EXPECT_TRUE(WaitFor([&] { return left.load(); }));
}

TEST_F(ThreadListTest, MemoryEntryNeverWaitsForAHeldLock)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    PoolThreads(2);
    Spinlock* locks[] = {&PrivateGetIdleReturnLock(), &PrivateGetThreadListLock()};
    for (Spinlock* lock : locks)
    {
        lock->LockUntracked();
        _timerEntry(0);
        {
            // The low-memory protocol runs the entry while this thread holds the lock.
            NoMemory none;
            EXPECT_EQ(HookAlloc(1 << 20, false, nullptr), nullptr);
        }
        lock->UnlockUntracked();
        EXPECT_EQ(IdlePool::Count(), 2);
    }
    _timerEntry(0);
    EXPECT_EQ(IdlePool::Count(), 0);
}

TEST_F(ThreadListTest, CollectThreadsForProfilingListsEachQueueOnce)
{
    ASSERT_TRUE(InitCoreThreads(4, true));
    BaseArray<CoreJobQueue*> queues;
    BaseArray<CoreThread*> threads;
    ASSERT_TRUE(CollectThreadsForProfiling(queues, threads));
    EXPECT_EQ(queues.GetCount(), 2);
    for (CoreThread*& record : threads)
        ReleaseCoreThreadRef(&record);
    PrivateGetThreadListLock().LockUntracked();
    BaseArray<CoreJobQueue*> none;
    BaseArray<CoreThread*> noThreads;
    Result<void> locked = CollectThreadsForProfiling(none, noThreads);
    PrivateGetThreadListLock().UnlockUntracked();
    EXPECT_TRUE(ErrorMatches(locked, CORE_ERROR::ILLEGAL_STATE, "Thread list is currently locked"));
}

// A tree of one package with 4 cores of 2 siblings: CPUs i and i + 4 share core i.
class TopologyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
        for (int cpu = 0; cpu < 8; ++cpu)
        {
            auto folder = _root / ("cpu" + std::to_string(cpu)) / "topology";
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "core_id") << (cpu % 4) << "\n";
            std::ofstream(folder / "physical_package_id") << 0 << "\n";
        }
        Int cpus[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        ASSERT_TRUE(LoadProcessorTopology(_root.c_str(), cpus, 8));
    }
    void TearDown() override
    {
        FreeProcessorTopology();
    }
    zelvotest::TemporaryFolder _temporary{"zelvo_topology"};
    std::filesystem::path _root;
};

TEST_F(TopologyTest, FirstSiblingsOfEveryCoreComeFirst)
{
    ASSERT_EQ(GetProcessorEntryCount(), 8);
    for (Int i = 0; i < 8; ++i)
    {
        const ProcessorEntry* entry = GetProcessorEntry(i);
        EXPECT_EQ(entry->coreIndex, Int32(i % 4)) << "entry " << i;
        EXPECT_EQ(entry->indexWithinCore, Int32(i / 4)) << "entry " << i;
        EXPECT_EQ(entry->maskBit, UInt64(1) << i) << "entry " << i;
        EXPECT_EQ(entry->group, 0) << "entry " << i;
    }
    EXPECT_EQ(GetProcessorGroupMask(0), 255u);
    EXPECT_EQ(GetTopologyCoreCount(), 4);
    OutputCapture capture;
    DumpProcessorTopology();
    std::vector<std::string> lines = OutputCapture::Lines();
    const std::vector<std::string> expected = {
        "RelationProcessorCore",  " [ 0 4 ]", " [ 1 5 ]", " [ 2 6 ]", " [ 3 7 ]", "RelationProcessorPackage",
        "[ [ 0 1 2 3 4 5 6 7 ] ]"};
    EXPECT_EQ(lines, expected);
}

// A core number the file does not hold (nothing, no digits, no file) makes the processor a core of its own; a
// number with its line end or blanks around it counts.
TEST(TopologyNumbers, UnreadableCoreNumbersMakeCoresOfTheirOwn)
{
    struct Row
    {
        const char* name;
        const char* text; // null: no file
        Int cores;
    };
    const Row rows[] = {{"number and line end", "0\n", 1}, {"blanks around", "  0 \n", 1}, {"empty", "", 2},
                        {"no digits", "x\n", 2},           {"no file", nullptr, 2}};
    for (const Row& row : rows)
    {
        zelvotest::TemporaryFolder temporary{"zelvo_topology_numbers"};
        ASSERT_TRUE(temporary.Ok()) << row.name;
        for (int cpu = 0; cpu < 2; ++cpu)
        {
            auto folder = temporary.Path() / ("cpu" + std::to_string(cpu)) / "topology";
            std::filesystem::create_directories(folder);
            if (row.text)
                std::ofstream(folder / "core_id") << row.text;
            std::ofstream(folder / "physical_package_id") << "0\n";
        }
        Int cpus[2] = {0, 1};
        ASSERT_TRUE(LoadProcessorTopology(temporary.Path().c_str(), cpus, 2)) << row.name;
        EXPECT_EQ(GetTopologyCoreCount(), row.cores) << row.name;
        EXPECT_EQ(GetTopologyPackageCount(), 1) << row.name;
        FreeProcessorTopology();
    }
}

TEST_F(TopologyTest, AffinitySlotsAndTheAffinityLine)
{
    cpu_set_t saved;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved), 0);
    CoreJobQueue queue;
    CoreJobQueue::Init(&queue, "Four", false);
    queue.threadCount = 4;
    CoreThread* record = ThreadList::CreateRecord(&queue, &queue, 2, CORETHREAD_WORKER, 0, 0);
    ASSERT_NE(record, nullptr);
    CoreThreadHandle handle;
    handle.thread.store(pthread_self());
    handle.tid.store(gettid());
    g_dumpThreadAffinity = true;
    {
        OutputCapture capture;
        SetCoreThreadAffinity(&handle, record);
        ASSERT_GE(capture.Lines().size(), 1u);
        const std::string line = capture.Lines()[0];
        char expected[128];
        std::snprintf(expected, sizeof(expected), "Thread %016llX threadId 2, core idx 2 count 8 mask 255 group 0",
                      static_cast<unsigned long long>(pthread_self()));
        EXPECT_EQ(line, expected);
    }
    // A queue of one thread takes consecutive slots from the global counter.
    queue.threadCount = 1;
    std::vector<std::string> slots;
    for (int i = 0; i < 2; ++i)
    {
        OutputCapture capture;
        SetCoreThreadAffinity(&handle, record);
        slots.push_back(capture.Lines().at(0));
    }
    auto slotOf = [](const std::string& line) { return std::atoi(line.c_str() + line.find("core idx ") + 9); };
    EXPECT_EQ((slotOf(slots[0]) + 1) % 8, slotOf(slots[1]));
    g_dumpThreadAffinity = false;
    queue.threadCount = 0;
    ReleaseCoreThreadRef(&record);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved), 0);
}

} // namespace
