// The thread layer: start-up and shutdown cycles, worker counts, alien records and the thread-id map, the
// states of a retired worker, pooled threads taking new records, the critical lines, sleeping, the epoch
// observer and the jobs records own.
#include <algorithm>
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "corearwlock.h"
#include "corercu.h"
#include "threadtest_support.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/lockservices.h"
#include "zelvo/objectsystem.h"
#include "zelvo/rcu.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/rcustamps.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

Int AffinityCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    return CPU_COUNT(&set);
}

bool HasLine(const OutputCapture&, const std::string& part)
{
    return !OutputCapture::LinesWith(part).empty();
}

// Takes every event from record's ring; the types that were among them.
std::set<UInt16> RingTypes(CoreThread* record)
{
    std::set<UInt16> types;
    ThreadProfileEvent event;
    UInt64 position = 0;
    while (record->context.ring.Pop(event, position))
        types.insert(event._type);
    return types;
}

bool RingHad(CoreThread* record, UInt16 type)
{
    return RingTypes(record).count(type) != 0;
}

// A memory tick as the memory timer makes it, with the calling thread (the main record) running a step first.
void Tick()
{
    RCUMarkRunning(GetMainCoreThread()->rcuStamp.load());
    g_rcuEpoch.fetch_add(16);
    PrivateUpdateRCUSafeStamp();
}

class CoreThreadTest : public ThreadLayerTest
{
};

TEST_F(CoreThreadTest, StartAndShutdownThreeTimes)
{
    std::set<int> before = ProcessTasks();
    g_setDebugThreadName = true;
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        g_CpuYieldDelegate.store(nullptr);
        ASSERT_TRUE(InitCoreThreads(4, true)) << "cycle " << cycle;
        CoreThread* main = GetMainCoreThread();
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->kind, CORETHREAD_MAIN);
        EXPECT_EQ(main->denseIndex.load(), 0);
        EXPECT_EQ(main->nonWorker.load(), 1);
        EXPECT_EQ(GetCurrentCoreThread(), main);
        CoreJobQueue* mainQueue = GetMainThreadCoreQueue();
        ASSERT_EQ(mainQueue->threadCount, 1);
        EXPECT_EQ(mainQueue->threads[0], main);
        CoreJobQueue* queue = GetDefaultCoreQueue();
        ASSERT_EQ(queue->threadCount, 4);
        for (Int32 i = 0; i < 4; ++i)
        {
            CoreThread* worker = queue->threads[i];
            EXPECT_EQ(worker->priority, THREADPRIORITY_BELOW_NORMAL) << "worker " << i;
            ASSERT_TRUE(WaitFor([&] { return worker->debugNameVersion.load() != 0; })) << "worker " << i;
            pid_t tid = GetCoreThreadId(worker);
            errno = 0;
            EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(tid)), 5) << "worker " << i;
        }
        std::string name = PrivateGetCoreThreadName(queue->threads[3]);
        EXPECT_EQ(name.rfind("Default Queue #3: 0x", 0), 0u) << name;
        // The worker names its OS task itself, after its record has the name: a new task starts with its creator's.
        EXPECT_TRUE(WaitFor([&] { return TaskName(GetCoreThreadId(queue->threads[3])) == name.substr(0, 15); }))
            << TaskName(GetCoreThreadId(queue->threads[3]));
        EXPECT_EQ(g_CpuYieldDelegate.load(), &CpuYield);
        EXPECT_EQ(GetWorkerThreadCount(), 4);
        StopCoreThreads();
        FreeCoreThreads();
        EXPECT_EQ(GetRunningCoreThreadCount(), 0);
        EXPECT_TRUE(WaitFor([&] { return ProcessTasks() == before; })) << "cycle " << cycle;
        EXPECT_EQ(GetMainCoreThread(), nullptr);
        EXPECT_EQ(PeekCurrentCoreThread(), nullptr);
    }
    g_setDebugThreadName = false;
}

TEST_F(CoreThreadTest, WorkerCountFollowsTheSetting)
{
    const Int processors = AffinityCount();
    struct Row
    {
        Int setting;
        Int expected;
    };
    const Row rows[] = {{0, processors}, {300, processors}, {-1, processors}, {1, 1}, {256, 256}};
    for (const Row& row : rows)
    {
        ASSERT_TRUE(InitCoreThreads(row.setting, true)) << "setting " << row.setting;
        EXPECT_EQ(GetWorkerThreadCount(), row.expected) << "setting " << row.setting;
        EXPECT_EQ(GetDefaultCoreQueue()->threadCount, row.expected) << "setting " << row.setting;
        EXPECT_EQ(g_memoryServices.workerThreadCount.load()(), row.expected) << "setting " << row.setting;
        StopCoreThreads();
        FreeCoreThreads();
        EXPECT_EQ(g_memoryServices.workerThreadCount.load()(), 0) << "setting " << row.setting;
    }
}

// The first block of reader-writer slots sizes its per-thread bitmaps by the worker count the layer set.
TEST_F(CoreThreadTest, TheWorkerCountSizesTheLockSlotBitmaps)
{
    struct Row
    {
        Int workers;
        Int bitmaps;
    };
    for (const Row& row : {Row{40, 80}, Row{20, 64}})
    {
        ASSERT_TRUE(InitCoreThreads(row.workers, true)) << "workers " << row.workers;
        EXPECT_EQ(g_rwLockJobThreadCount.load(), row.workers);
        PrivateResetRWLockSlotAllocator();
        RWLockSlot slot;
        LockServicesImpl::AllocRWLockSlot(&slot);
        EXPECT_EQ(GetRWLockBitmapCount(), row.bitmaps) << "workers " << row.workers;
        LockServicesImpl::FreeRWLockSlot(&slot);
        StopCoreThreads();
        FreeCoreThreads();
        EXPECT_EQ(g_rwLockJobThreadCount.load(), 0) << "workers " << row.workers;
    }
    PrivateResetRWLockSlotAllocator();
}

TEST_F(CoreThreadTest, AlienThreadGetsOneRecordAndItsIndexComesBack)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    CoreThread* seen[2] = {};
    Int64 index = -1;
    static std::atomic<int> reclaimed{0};
    reclaimed.store(0);
    std::thread alien(
        [&]
        {
            seen[0] = GetCurrentCoreThread();
            seen[1] = GetCurrentCoreThread();
            index = seen[0]->denseIndex.load();
            void* block = HookAlloc(64, false, nullptr);
            HookFree(block);
            // Alien records have no stamp: the observer waits in the process-wide queue.
            RCUInterface::AddObserver(&reclaimed,
                                      [](void* object) { static_cast<std::atomic<int>*>(object)->fetch_add(1); });
        });
    alien.join();
    Tick();
    EXPECT_EQ(reclaimed.load(), 0) << "not in the update of the epoch it was queued at";
    // Within two updates when every other thread sleeps; a worker that wakes in between (idle balancing under a
    // loaded machine) holds the epoch it woke at back until its next step, so later updates may be needed.
    for (int update = 0; update < 2000 && reclaimed.load() == 0; ++update)
    {
        Tick();
        if (reclaimed.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(reclaimed.load(), 1) << "reclaimed once";
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->kind, CORETHREAD_ALIEN);
    EXPECT_EQ(seen[0]->queue, GetAlienCoreQueue());
    EXPECT_EQ(seen[0]->defaultQueue, GetDefaultCoreQueue());
    EXPECT_GE(index, 1);
    EXPECT_EQ(PrivateGetDeadThreadCount(), 1);
    EXPECT_FALSE(seen[0]->hasHandle.load());
    EXPECT_EQ(seen[0]->allocator.load(), nullptr);
    ReleaseDeadCoreThreads(true);
    EXPECT_EQ(PrivateGetDeadThreadCount(), 0);
    CoreThread* next =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(next, nullptr);
    ThreadList::AssignIndex(next);
    EXPECT_EQ(next->denseIndex.load(), index);
    ReleaseCoreThreadRef(&next);
}

TEST_F(CoreThreadTest, RecordMadeInAdvanceIsFoundThroughTheThreadIdMap)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    std::atomic<int> tid{0};
    std::atomic<bool> go{false};
    CoreThread* asked = nullptr;
    std::thread other(
        [&]
        {
            tid.store(gettid());
            while (!go.load())
                std::this_thread::yield();
            asked = GetCurrentCoreThread();
        });
    ASSERT_TRUE(WaitFor([&] { return tid.load() != 0; }));
    BaseArray<CoreThread*> made;
    ASSERT_TRUE(EnumerateProcessThreads(made));
    CoreThread* advance = nullptr;
    for (CoreThread* record : made)
    {
        if (record->handle.tid.load() == tid.load())
            advance = record;
    }
    ASSERT_NE(advance, nullptr);
    Int listed = PrivateGetThreadListCount();
    go.store(true);
    other.join();
    EXPECT_EQ(asked, advance);
    EXPECT_EQ(PrivateGetThreadListCount(), listed);
    // No pair is left: asking again from another thread with the same id cannot happen; the map frees nothing
    // more at shutdown than the references it holds.
    for (CoreThread*& record : made)
        ReleaseCoreThreadRef(&record);
    ReleaseDeadCoreThreads(true);
}

// Retires the worker while one job runs and one waits; with the jobs' references gone before it returns.
void RetireWhileAJobWaits(UChar fastStart, bool runsFirst)
{
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    worker->fastStart.store(fastStart);
    std::atomic<bool> release{false};
    std::atomic<int> ranOn{0};
    std::atomic<int> laterOn{0};
    JobRef first = PushJob(worker,
                           [&](TestJob*)
                           {
                               ranOn.store(gettid());
                               while (!release.load())
                                   std::this_thread::yield();
                           });
    ASSERT_TRUE(WaitFor([&] { return ranOn.load() != 0; }));
    JobRef second = PushJob(worker, [&](TestJob*) { laterOn.store(gettid()); });
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    EXPECT_EQ(worker->state.load(), CORETHREAD_SWITCH_WHEN_IDLE);
    // Already switching: accepted, no second switch.
    CoreThread* next = worker->nextRecord;
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(RetireCoreThread(worker, false, false));
    EXPECT_EQ(worker->nextRecord, next);
    release.store(true);
    ASSERT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); }));
    EXPECT_EQ(next->kind, CORETHREAD_STANDALONE);
    EXPECT_TRUE(WaitFor([&] { return next->handle.tid.load() == ranOn.load(); }));
    if (runsFirst)
    {
        EXPECT_EQ(laterOn.load(), ranOn.load()) << "the waiting job ran first, on the same thread";
    }
    else
    {
        EXPECT_EQ(laterOn.load(), 0) << "the waiting job stays with the record it was given to";
        EXPECT_EQ(worker->context.PendingJobs(), 1);
    }
}

// A worker retired while a job waits in its inbox runs it first (state 1) and then switches to its fresh record;
// with fast start it switches as soon as the running job ends and the waiting job stays with the worker record.
TEST_F(CoreThreadTest, RetiredWorkerRunsItsInboxThenSwitches)
{
    struct Row
    {
        UChar fastStart;
        int ranAfterRetire;
    };
    for (const Row& row : {Row{0, 1}, Row{1, 0}})
    {
        SCOPED_TRACE(testing::Message() << "fast start " << int(row.fastStart));
        ASSERT_TRUE(InitCoreThreads(1, true));
        RetireWhileAJobWaits(row.fastStart, row.ranAfterRetire != 0);
        // The jobs went with the function; the layer may go now.
        StopCoreThreads();
        FreeCoreThreads();
    }
}

TEST_F(CoreThreadTest, RetireStatesTable)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(record, nullptr);
    struct Row
    {
        Int32 state;
        bool handle;
        bool accepted;
    };
    const Row rows[] = {{CORETHREAD_HAND_OVER, true, false},
                        {CORETHREAD_TERMINATE, true, false},
                        {CORETHREAD_TERMINATE, false, true},
                        {CORETHREAD_RUNNING, false, true}};
    for (const Row& row : rows)
    {
        record->state.store(row.state);
        record->hasHandle.store(row.handle);
        EXPECT_EQ(RetireCoreThread(record, false, false), row.accepted)
            << "state " << row.state << " handle " << row.handle;
        EXPECT_EQ(record->nextRecord, nullptr) << "state " << row.state;
    }
    record->hasHandle.store(false);
    record->state.store(CORETHREAD_RUNNING);
    ReleaseCoreThreadRef(&record);
}

TEST_F(CoreThreadTest, RetiredWithoutFreshRecordTerminatesAfterItsDrain)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    // The worker counts itself a little after it stores its id.
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0 && GetRunningCoreThreadCount() == 1; }));
    Int running = GetRunningCoreThreadCount();
    {
        // Only this thread's allocations fail: the fresh record cannot be made.
        NoMemory none;
        EXPECT_TRUE(RetireCoreThread(worker, false, false));
    }
    EXPECT_TRUE(WaitFor([&] { return GetRunningCoreThreadCount() == running - 1; }));
    EXPECT_FALSE(worker->hasHandle.load());
    EXPECT_EQ(worker->state.load(), CORETHREAD_TERMINATE);
}

// The wait for the threads' ends sleeps until an end wakes it, not in timed sleeps: it answers false while one
// runs and true once the last one ended.
TEST_F(CoreThreadTest, WaitingForThreadEndsIsWokenByTheEnd)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0 && GetRunningCoreThreadCount() == 1; }));
    EXPECT_FALSE(WaitForCoreThreadEnds(0.0)) << "one runs";
    EXPECT_FALSE(WaitForCoreThreadEnds(0.02)) << "one still runs";
    const Int64 sleeps = PrivateGetCoreThreadSleepCalls();
    {
        NoMemory none;
        EXPECT_TRUE(RetireCoreThread(worker, false, false));
    }
    EXPECT_TRUE(WaitForCoreThreadEnds(60.0));
    EXPECT_EQ(GetRunningCoreThreadCount(), 0);
    EXPECT_EQ(PrivateGetCoreThreadSleepCalls(), sleeps) << "no sleep of the thread layer";
    EXPECT_TRUE(WaitForCoreThreadEnds(0.0)) << "none runs";
}

TEST_F(CoreThreadTest, StandaloneRecordReusesAPooledThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0; }));
    pid_t tid = worker->handle.tid.load();
    Int64 index = worker->denseIndex.load();
    RCUStamp* stamp = worker->rcuStamp.load();
    ASSERT_NE(stamp, nullptr);
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    std::set<int> tasks = ProcessTasks();
    CoreThread* standalone = ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0,
                                                      CORETHREAD_STANDALONE, THREADPRIORITY_BELOW_NORMAL, 0);
    ASSERT_NE(standalone, nullptr);
    standalone->context.profiling.store(1);
    std::atomic<int> ranOn{0};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn.store(gettid()); });
    ASSERT_TRUE(
        StartJobOnOwnThread(standalone, GetMainCoreThread(), TestJob::Of(job)->Part(), THREADPRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(WaitFor([&] { return ranOn.load() != 0; }));
    EXPECT_EQ(ranOn.load(), tid);
    EXPECT_EQ(standalone->denseIndex.load(), index);
    EXPECT_EQ(standalone->rcuStamp.load(), stamp) << "the stamp follows the operating-system thread";
    EXPECT_EQ(stamp->thread.load(), standalone);
    EXPECT_EQ(NewTasks(tasks), 0);
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    EXPECT_TRUE(RingHad(standalone, 0x703)) << "the receiving record logs the hand-over";
    ReleaseCoreThreadRef(&standalone);
}

// A record whose stamp says it runs cannot be right for a thread that is about to take it: the line, and the
// hand-over goes on with the pooled thread's stamp; the record's own goes back to the pool.
TEST_F(CoreThreadTest, HandOverReportsAStampThatRunsAndGoesOn)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0; }));
    RCUStamp* pooledStamp = worker->rcuStamp.load();
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    CoreThread* standalone = ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0,
                                                      CORETHREAD_STANDALONE, THREADPRIORITY_BELOW_NORMAL, 0);
    ASSERT_NE(standalone, nullptr);
    RCUStamp* own = AcquireThreadRCUStamp(GetRCUStampPool(), standalone);
    ASSERT_NE(own, nullptr);
    RCUMarkRunning(own);
    standalone->rcuStamp.store(own);
    std::atomic<int> ran{0};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ran.store(1); });
    {
        OutputCapture capture;
        ASSERT_TRUE(StartJobOnOwnThread(standalone, GetMainCoreThread(), TestJob::Of(job)->Part(),
                                        THREADPRIORITY_BELOW_NORMAL));
        ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
        auto stops =
            OutputCapture::LinesWith("Stop: The RCU stamp of a record handed to a pooled thread must be asleep");
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_NE(std::string(stops[0]).find("corercu"), std::string::npos) << "the RCU code's line: " << stops[0];
    }
    EXPECT_EQ(standalone->rcuStamp.load(), pooledStamp);
    EXPECT_EQ(pooledStamp->thread.load(), standalone);
    EXPECT_EQ(own->thread.load(), nullptr) << "back in the pool";
    EXPECT_NE(own->word.load() & RCU_ASLEEP, 0u);
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    ReleaseCoreThreadRef(&standalone);
}

// No stamp can be had: the thread starts anyway, says once that it has no RCU, and its observers are reclaimed
// through the process-wide queue within two updates.
TEST_F(CoreThreadTest, RecordStartsWithoutAStampWhenNoneCanBeHad)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(record, nullptr);
    std::atomic<int> ran{0};
    std::atomic<bool> reclaimed{false};
    std::vector<std::string> lines;
    JobRef job = TestJob::Make(nullptr,
                               [&](TestJob*)
                               {
                                   OutputCapture capture;
                                   RCUInterface::AddObserver(&reclaimed, [](void* object)
                                                             { static_cast<std::atomic<bool>*>(object)->store(true); });
                                   lines = OutputCapture::Lines();
                                   ran.store(1);
                               });
    {
        NoRCUStamps none;
        ASSERT_TRUE(StartJobOnOwnThread(record, GetMainCoreThread(), TestJob::Of(job)->Part(), 0));
        ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
    }
    EXPECT_EQ(record->rcuStamp.load(), nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Thread does not support RCU"}));
    Tick();
    Tick();
    EXPECT_TRUE(reclaimed.load());
    ReleaseCoreThreadRef(&record);
}

// Once the layer's free has emptied the pools for the last time, a standalone thread whose job ends then ends too
// instead of pooling itself where nobody would end it; the next start of the layer pools threads again.
TEST_F(CoreThreadTest, AThreadThatGoesIdleWhileTheLayerIsFreedEndsOutsideThePools)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    // The free's stop of the default queue, as FreeCoreThreads begins it.
    StopCoreQueue(GetDefaultCoreQueue(), true);
    ASSERT_TRUE(AreIdlePoolsClosed());
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(record, nullptr);
    std::atomic<int> ran{0};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ran.store(1); });
    ASSERT_TRUE(StartJobOnOwnThread(record, GetMainCoreThread(), TestJob::Of(job)->Part(), 0));
    ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
    EXPECT_TRUE(WaitForCoreThreadEnds(20.0)) << "the thread ended";
    EXPECT_EQ(IdlePool::Count(), 0);
    ReleaseCoreThreadRef(&record);
    // Its state came from the job pool, which the layer's free frees.
    job.Reset();
    FreeCoreThreads();
    EXPECT_FALSE(AreIdlePoolsClosed()) << "open again for the next start";
}

// What is retired through RCU once the layer stopped (by the units' frees, or just before) is freed while the object
// system shuts down, before it stops: the free functions still find the object model; the layer's free finds nothing.
TEST_F(CoreThreadTest, WhatIsRetiredThroughRCUAfterTheStopIsFreedBeforeTheObjectSystemStops)
{
    ASSERT_TRUE(StartObjectSystem());
    ASSERT_TRUE(InitCoreThreads(1, true));
    StopCoreThreads();
    static std::atomic<Int32> stateAtFree{-1};
    stateAtFree.store(-1);
    RCUInterface::AddObserver(nullptr, [](void*) { stateAtFree.store(GetObjectSystemState()); });
    EXPECT_EQ(stateAtFree.load(), -1) << "queued, not run at once";
    ShutdownObjectSystem();
    EXPECT_NE(stateAtFree.load(), -1) << "freed during the shutdown";
    EXPECT_NE(stateAtFree.load(), Int32(OBJECT_SYSTEM_STATE::STOPPED));
    FreeCoreThreads();
}

TEST_F(CoreThreadTest, TwoStartsOfOneRecordMakeOneThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    ASSERT_TRUE(WaitFor([] { return GetRunningCoreThreadCount() == 1; }));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    ASSERT_NE(record, nullptr);
    std::set<int> tasks = ProcessTasks();
    std::atomic<int> ready{0};
    auto start = [&]
    {
        ready.fetch_add(1);
        while (ready.load() < 2)
        {
        }
        (void)CoreThreadStart(record);
    };
    std::thread first(start);
    std::thread second(start);
    first.join();
    second.join();
    EXPECT_TRUE(WaitFor([] { return GetRunningCoreThreadCount() == 2; }));
    // A second thread for the record would run it as a third core thread. Other threads of the process (a timer
    // thread started meanwhile) may come and go, so the new ids only have to hold the record's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GetRunningCoreThreadCount(), 2) << "one operating-system thread for the record";
    EXPECT_TRUE(WaitFor([&] { return record->handle.tid.load() != 0; }));
    std::set<int> added = NewTaskIds(tasks);
    EXPECT_TRUE(added.count(int(record->handle.tid.load()))) << "the record runs on a new thread";
    EXPECT_TRUE(record->hasHandle.load());
    ReleaseCoreThreadRef(&record);
}

TEST_F(CoreThreadTest, StartWithStopRequestTwoAndNoThreadFails)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
    record->stopRequest.store(CORETHREAD_STOP_DROP_BOUND_JOB);
    ASSERT_TRUE(WaitFor([] { return GetRunningCoreThreadCount() == 1; }));
    Int running = GetRunningCoreThreadCount();
    std::set<int> tasks = ProcessTasks();
    EXPECT_FALSE(CoreThreadStart(record));
    EXPECT_EQ(GetRunningCoreThreadCount(), running);
    EXPECT_EQ(NewTasks(tasks), 0);
    ReleaseCoreThreadRef(&record);
}

TEST_F(CoreThreadTest, FailedThreadCreationKeepsIndex)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* record =
        ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 63, 0);
    PrivateSetThreadCreateFails(true);
    EXPECT_FALSE(CoreThreadStart(record));
    PrivateSetThreadCreateFails(false);
    EXPECT_GE(record->denseIndex.load(), 1);
    EXPECT_NE(record->rcuStamp.load(), nullptr) << "the stamp stays with the record";
    EXPECT_FALSE(record->hasHandle.load());
    ReleaseCoreThreadRef(&record);
}

TEST_F(CoreThreadTest, CriticalLines)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    {
        OutputCapture capture;
        CoreThread* record =
            ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
        record->hasHandle.store(true);
        ReleaseCoreThreadRef(&record);
        EXPECT_TRUE(HasLine(capture, "Stop: The thread handle must have been set to nullptr at the end of "
                                     "CoreThread::operator ()"));
    }
    {
        OutputCapture capture;
        EXPECT_TRUE(CollectThreadGarbage(GetThreadAllocator(), 5, 16));
        EXPECT_TRUE(HasLine(capture, "Stop: wrong garbage mode"));
    }
    {
        OutputCapture capture;
        SetCoreThreadPriority(gettid(), 7);
        EXPECT_TRUE(HasLine(capture, "Stop: invalid priority"));
    }
    {
        // The main record's current job without a state.
        JobRef stateless = TestJob::Make();
        CoreThread* main = GetMainCoreThread();
        JobInterfacePart* own = main->currentJob.exchange(TestJob::Of(stateless)->Part());
        StopCoreThreads();
        OutputCapture capture;
        FreeCoreThreads();
        EXPECT_TRUE(HasLine(capture, "Stop: Illegal state of main thread: It must have a job state."));
        (void)own;
    }
}

TEST_F(CoreThreadTest, CrashHandlerGarbageStepOnlySwitchesToTheSystemAllocator)
{
    AllocatorBase* own = GetThreadAllocator();
    ASSERT_NE(own, GetSystemAllocator());
    AllocatorStatistics before{};
    own->GetStatistics(&before);
    g_inCrashhandler = true;
    EXPECT_TRUE(CollectThreadGarbage(own, 1, 16));
    EXPECT_EQ(GetThreadAllocator(), GetSystemAllocator());
    g_inCrashhandler = false;
    AllocatorStatistics after{};
    own->GetStatistics(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    void* block = HookAlloc(32, false, nullptr);
    HookFree(block);
}

TEST_F(CoreThreadTest, SleepTable)
{
    struct Row
    {
        Float64 seconds;
        Float64 spin;
        Float64 atLeast;
        bool sleeps;
    };
    const Row rows[] = {{-1.0, 0.0, 0.001, true},
                        {std::numeric_limits<Float64>::quiet_NaN(), 0.0, 0.001, true},
                        {0.0005, 0.001, 0.0004, false}};
    for (const Row& row : rows)
    {
        Int64 calls = PrivateGetCoreThreadSleepCalls();
        auto start = std::chrono::steady_clock::now();
        CoreThreadSleep(row.seconds, row.spin);
        Float64 elapsed = std::chrono::duration<Float64>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, row.atLeast) << "seconds " << row.seconds;
        EXPECT_EQ(PrivateGetCoreThreadSleepCalls() - calls, row.sleeps ? 1 : 0) << "seconds " << row.seconds;
    }
}

std::atomic<int> g_triggers{0};
void CountTrigger(CoreThread*, void*)
{
    g_triggers.fetch_add(1);
}

TEST_F(CoreThreadTest, EpochObserverCallsTheTriggerOncePerEpochUntilTheGateCloses)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    auto previous = g_runLoopHooks.triggerMainThreadQueue.exchange(&CountTrigger);
    SetMainThreadBound(true);
    // An epoch of the test's own: the memory timer moves the real one. It starts far past the real one, which the
    // main record took as observed when it was made and which a young process may share with a small value.
    static std::atomic<UInt64> ownEpoch{16};
    std::atomic<UInt64>* epoch = &ownEpoch;
    std::atomic<UInt64>* realEpoch = g_memoryServices.rcuEpoch.exchange(epoch);
    ownEpoch.store(std::max(realEpoch ? realEpoch->load() : 0, ownEpoch.load()) + (UInt64(1) << 40));
    g_triggers.store(0);
    CoreThread* main = GetMainCoreThread();
    epoch->fetch_add(16);
    PrivateCallEpochObserver(main, nullptr);
    PrivateCallEpochObserver(main, nullptr);
    EXPECT_EQ(g_triggers.load(), 1);
    epoch->fetch_add(16);
    PrivateCallEpochObserver(main, nullptr);
    EXPECT_EQ(g_triggers.load(), 2);
    // Closing the gate waits for a call that is inside it.
    static std::atomic<bool> entered{false};
    static std::atomic<bool> finished{false};
    g_runLoopHooks.triggerMainThreadQueue.store(
        [](CoreThread*, void*)
        {
            entered.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished.store(true);
        });
    epoch->fetch_add(16);
    std::thread caller([&] { PrivateCallEpochObserver(main, nullptr); });
    EXPECT_TRUE(WaitFor([] { return entered.load(); }));
    BindMainThreadForShutdown();
    EXPECT_TRUE(finished.load()) << "closing waited for the call inside the gate";
    caller.join();
    g_runLoopHooks.triggerMainThreadQueue.store(&CountTrigger);
    epoch->fetch_add(16);
    PrivateCallEpochObserver(main, nullptr);
    EXPECT_EQ(g_triggers.load(), 2);
    g_runLoopHooks.triggerMainThreadQueue.store(previous);
    g_memoryServices.rcuEpoch.store(realEpoch);
}

TEST_F(CoreThreadTest, ObserverEntryOfTheDefaultQueueHoldsNoQueue)
{
    JobRef job = TestJob::Make();
    ObserverEntry entry;
    MakeObserverEntry(&entry, job.Get(), GetDefaultCoreQueue());
    EXPECT_EQ(entry.queue, nullptr);
    RunObserverEntry(entry, nullptr);
    EXPECT_EQ(TestJob::Of(job)->invokes.load(), 1);
    entry.~ObserverEntry();
    new (&entry) ObserverEntry();
}

void WakeThunk(void* data, void*)
{
    WakeCoreThread(static_cast<CoreThread*>(data));
}

TEST_F(CoreThreadTest, WakeUpObserverOutlivesAnEndedAlienThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    void* job = nullptr;
    std::thread alien([&] { job = WrapFunctionAsJob(&WakeThunk, GetCurrentCoreThread(), true); });
    alien.join();
    ASSERT_NE(job, nullptr);
    ReleaseDeadCoreThreads(true);
    auto* part = JobInterfacePart::FromBlock(job);
    EXPECT_STREQ(static_cast<const char*>(part->jumpTable->getInfo(job, JOB_INFO_NAME, 0)), "WrapFunctionAsJob");
    EXPECT_EQ(part->jumpTable->invoke(job, nullptr), nullptr);
    g_jobHooks.release.load()(job);
}

TEST_F(CoreThreadTest, PoolThatCannotGrowEndsTheThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    // The worker counts itself a little after it stores its id.
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0 && GetRunningCoreThreadCount() == 1; }));
    Int running = GetRunningCoreThreadCount();
    PrivateSetIdlePoolPushFails(true);
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    EXPECT_TRUE(WaitFor([&] { return GetRunningCoreThreadCount() == running - 1; }));
    PrivateSetIdlePoolPushFails(false);
    EXPECT_EQ(IdlePool::Count(), 0);
}

// While the layer runs, erased registry entries go through RCU; its shutdown runs them all before the object
// system goes and closes that way; freeing the layer frees the stamp pool.
TEST_F(CoreThreadTest, ShutdownRunsWhatWasRetiredAndFreesTheStamps)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    std::atomic<bool> freed{false};
    auto flag = [](void* object) { static_cast<std::atomic<bool>*>(object)->store(true); };
    EXPECT_TRUE(g_registryHooks.addEpochObserver.load()(flag, &freed));
    EXPECT_NE(GetRCUStampCounts().made, 0);
    StopCoreThreads();
    EXPECT_TRUE(freed.load()) << "the shutdown run";
    std::atomic<bool> late{false};
    EXPECT_FALSE(g_registryHooks.addEpochObserver.load()(flag, &late)) << "closed while the object system ends";
    // An ending thread gives its record, and with it the stamp, back on its way out.
    EXPECT_TRUE(WaitFor([] { return GetRunningCoreThreadCount() == 0; }));
    FreeCoreThreads();
    EXPECT_EQ(GetRCUStampCounts().made, 0) << "every stamp came back and the pool was freed";
    ASSERT_TRUE(InitCoreThreads(1, true));
    EXPECT_NE(GetMainCoreThread()->rcuStamp.load(), nullptr) << "the pool grows again";
}

// The worker's clean-up after its loop releases the errors its last job left; a test error's release is the
// moment between "no work, switch" and the look at the state under the lock. A job arriving then cancels the
// switch: event 0x704, the worker stays with its record and runs the job.
struct CancelledSwitch
{
    static inline CoreThread* worker = nullptr;
    static inline JobInterfacePart* late = nullptr;
    static inline std::atomic<int> releases{0};
    static inline ErrorHooks::ReleaseObjectFn previous = nullptr;
    alignas(16) static inline UInt64 error[4] = {};

    static ErrorObject* Error() { return reinterpret_cast<ErrorObject*>(error); }
    static void Release(ErrorObject* object)
    {
        if (object != Error())
            return previous(object);
        releases.fetch_add(1);
        EXPECT_TRUE(worker->context.inbox.Push(late));
    }
};

TEST_F(CoreThreadTest, WorkArrivingAfterTheLastCheckCancelsTheSwitch)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0; }));
    worker->fastStart.store(0);
    worker->context.profiling.store(1);
    // Asleep (its wait start stamp set; 42 before the thread ran, 0 while it runs): the first job wakes it.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            UInt64 start = worker->waitStartStamp.load();
            return start != 0 && start != 42;
        }));
    (void)RingHad(worker, 0x704);
    std::atomic<int> lateOn{0};
    JobRef late = TestJob::Make(nullptr, [&](TestJob*) { lateOn.store(gettid()); });
    (void)EnsureJobState(TestJob::Of(late)->Part());
    AddReference(late.Get());
    CancelledSwitch::worker = worker;
    CancelledSwitch::late = TestJob::Of(late)->Part();
    CancelledSwitch::previous = g_errorHooks.releaseObject.exchange(&CancelledSwitch::Release);
    std::atomic<int> firstOn{0};
    JobRef first = PushJob(worker,
                           [&](TestJob*)
                           {
                               EXPECT_TRUE(RetireCoreThread(worker, false, false));
                               RecentErrors& errors = worker->recentErrors;
                               errors.entries[0] = ::zelvo::Error::Adopt(CancelledSwitch::Error());
                               errors.count = 1;
                               errors.counter = 1;
                               firstOn.store(gettid());
                           });
    EXPECT_TRUE(WaitFor([&] { return lateOn.load() != 0; }));
    g_errorHooks.releaseObject.store(CancelledSwitch::previous);
    EXPECT_EQ(CancelledSwitch::releases.load(), 1);
    EXPECT_EQ(lateOn.load(), firstOn.load()) << "the same thread, on the same record";
    EXPECT_EQ(worker->state.load(), CORETHREAD_RUNNING);
    EXPECT_EQ(worker->nextRecord, nullptr);
    EXPECT_TRUE(worker->hasHandle.load());
    std::set<UInt16> types = RingTypes(worker);
    EXPECT_EQ(types.count(0x704), 1u) << "the cancelled switch";
    EXPECT_EQ(types.count(0x702), 1u) << "woken for the first job";
}

// What runs in an alien thread's exit after its record was given up (a later key's destructor) gets the shared
// dummy record: no second record is made for a thread that is ending.
pthread_key_t g_lateKey;
std::atomic<CoreThread*> g_lateRecord{nullptr};

void AtLateKeyEnd(void*)
{
    g_lateRecord.store(GetCurrentCoreThread());
}

TEST_F(CoreThreadTest, AnEndedAlienThreadMakesNoSecondRecord)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    // The alien key first, so that the late key's destructor runs after it.
    std::thread first([] { (void)GetCurrentCoreThread(); });
    first.join();
    ReleaseDeadCoreThreads(true);
    ASSERT_EQ(pthread_key_create(&g_lateKey, &AtLateKeyEnd), 0);
    const Int listed = PrivateGetThreadListCount();
    CoreThread* own = nullptr;
    std::thread alien(
        [&]
        {
            own = GetCurrentCoreThread();
            (void)pthread_setspecific(g_lateKey, &g_lateKey);
        });
    alien.join();
    EXPECT_EQ(g_lateRecord.load(), GetDummyCoreThread(0));
    EXPECT_NE(g_lateRecord.load(), own);
    EXPECT_EQ(PrivateGetThreadListCount(), listed) << "no record left behind by the ending thread";
    EXPECT_EQ(PrivateGetDeadThreadCount(), 1) << "the one record of the thread";
    ReleaseDeadCoreThreads(true);
    ASSERT_EQ(pthread_key_delete(g_lateKey), 0);
}

// An alien thread's heap goes once it ends (the memory layer's key), with what its thread-ended observers
// allocated while it ended; the blocks stay valid and are freed once, elsewhere.
struct LateHeap
{
    std::atomic<int> tid{0};
    void* block = nullptr;
    AllocatorBase* heap = nullptr;
    static void AtThreadEnd(void* data, void*)
    {
        auto* self = static_cast<LateHeap*>(data);
        if (gettid() != self->tid.load())
            return;
        self->block = HookAlloc(48, false, nullptr);
        self->heap = PrivateGetOwnThreadAllocator();
    }
};

std::set<AllocatorBase*> LiveHeaps()
{
    std::set<AllocatorBase*> heaps;
    PrivateIterateLiveThreadAllocators([](void* context, AllocatorBase* heap)
                                       { static_cast<std::set<AllocatorBase*>*>(context)->insert(heap); },
                                       &heaps);
    return heaps;
}

TEST_F(CoreThreadTest, AnEndedAlienThreadsHeapsAreMergedOnce)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    LateHeap late;
    void* observer = WrapFunctionAsJob(&LateHeap::AtThreadEnd, &late, false);
    ASSERT_NE(observer, nullptr);
    ASSERT_TRUE(GetThreadEndedObservers()->Add(observer, nullptr));
    g_jobHooks.release.load()(observer);
    void* early = nullptr;
    AllocatorBase* heap = nullptr;
    std::thread alien(
        [&]
        {
            late.tid.store(gettid());
            ASSERT_EQ(GetCurrentCoreThread()->kind, CORETHREAD_ALIEN);
            early = HookAlloc(64, false, nullptr);
            heap = PrivateGetOwnThreadAllocator();
        });
    alien.join();
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(late.block, nullptr) << "the thread-ended observers ran on the ending thread";
    std::set<AllocatorBase*> live = LiveHeaps();
    EXPECT_EQ(live.count(heap), 0u) << "merged when the thread ended";
    EXPECT_EQ(live.count(late.heap), 0u) << "what the thread-ended observers allocated";
    EXPECT_EQ(PrivateGetDeadThreadCount(), 1) << "the record waits on the dead list once";
    HookFree(early);
    HookFree(late.block);
    ReleaseDeadCoreThreads(true);
    EXPECT_EQ(PrivateGetDeadThreadCount(), 0);
    // The observer goes with the layer, before late does.
    StopCoreThreads();
    FreeCoreThreads();
}

} // namespace
