// The thread layer: start-up and shutdown cycles, worker counts, alien records and the thread-id map, the
// states of a retired worker, pooled threads taking new records, the critical lines, sleeping, the epoch
// observer and the jobs records own.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "threadtest_support.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/spinlock.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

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
        EXPECT_EQ(TaskName(GetCoreThreadId(queue->threads[3])), name.substr(0, 15));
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

TEST_F(CoreThreadTest, AlienThreadGetsOneRecordAndItsIndexComesBack)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    CoreThread* seen[2] = {};
    Int64 index = -1;
    std::thread alien(
        [&]
        {
            seen[0] = GetCurrentCoreThread();
            seen[1] = GetCurrentCoreThread();
            index = seen[0]->denseIndex.load();
            void* block = HookAlloc(64, false, nullptr);
            HookFree(block);
        });
    alien.join();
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

TEST_F(CoreThreadTest, RetiredWorkerRunsItsInboxThenSwitches)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    worker->fastStart.store(0);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::atomic<int> ranOn{0};
    JobRef first = PushJob(worker,
                           [&](TestJob*)
                           {
                               ranOn.store(gettid());
                               while (!release.load())
                                   std::this_thread::yield();
                               ran.fetch_add(1);
                           });
    ASSERT_TRUE(WaitFor([&] { return ranOn.load() != 0; }));
    std::atomic<int> laterOn{0};
    JobRef second = PushJob(worker,
                            [&](TestJob*)
                            {
                                laterOn.store(gettid());
                                ran.fetch_add(1);
                            });
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    EXPECT_EQ(worker->state.load(), CORETHREAD_SWITCH_WHEN_IDLE);
    // Already switching: accepted, no second switch.
    CoreThread* next = worker->nextRecord;
    EXPECT_TRUE(RetireCoreThread(worker, false, false));
    EXPECT_EQ(worker->nextRecord, next);
    release.store(true);
    ASSERT_TRUE(WaitFor([&] { return ran.load() == 2; }));
    EXPECT_EQ(laterOn.load(), ranOn.load());
    ASSERT_TRUE(WaitFor([&] { return !worker->hasHandle.load(); }));
    EXPECT_EQ(next->kind, CORETHREAD_STANDALONE);
    EXPECT_TRUE(WaitFor([&] { return next->handle.tid.load() == ranOn.load(); }));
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

TEST_F(CoreThreadTest, StandaloneRecordReusesAPooledThread)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    ASSERT_TRUE(WaitFor([&] { return worker->handle.tid.load() != 0; }));
    pid_t tid = worker->handle.tid.load();
    Int64 index = worker->denseIndex.load();
    ASSERT_TRUE(RetireCoreThread(worker, false, false));
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    std::set<int> tasks = ProcessTasks();
    CoreThread* standalone = ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0,
                                                      CORETHREAD_STANDALONE, THREADPRIORITY_BELOW_NORMAL, 0);
    ASSERT_NE(standalone, nullptr);
    std::atomic<int> ranOn{0};
    JobRef job = TestJob::Make(nullptr, [&](TestJob*) { ranOn.store(gettid()); });
    ASSERT_TRUE(
        StartJobOnOwnThread(standalone, GetMainCoreThread(), TestJob::Of(job)->Part(), THREADPRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(WaitFor([&] { return ranOn.load() != 0; }));
    EXPECT_EQ(ranOn.load(), tid);
    EXPECT_EQ(standalone->denseIndex.load(), index);
    EXPECT_EQ(ProcessTasks(), tasks);
    ASSERT_TRUE(WaitFor([&] { return IdlePool::Count() == 1; }));
    ReleaseCoreThreadRef(&standalone);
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
    EXPECT_EQ(ProcessTasks(), tasks);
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
    // An epoch of the test's own: the memory timer moves the real one.
    static std::atomic<UInt64> ownEpoch{16};
    std::atomic<UInt64>* epoch = &ownEpoch;
    std::atomic<UInt64>* realEpoch = g_memoryServices.rcuEpoch.exchange(epoch);
    // Away from the real epoch, which the observer saw last when the layer started (the memory timer may have
    // moved it to any value by then).
    epoch->store(realEpoch->load() + 1600);
    g_triggers.store(0);
    CoreThread* main = GetMainCoreThread();
    epoch->fetch_add(16);
    PrivateCallEpochObserver(main, nullptr);
    PrivateCallEpochObserver(main, nullptr);
    EXPECT_EQ(g_triggers.load(), 1);
    epoch->fetch_add(16);
    PrivateCallEpochObserver(main, nullptr);
    EXPECT_EQ(g_triggers.load(), 2);
    BindMainThreadForShutdown();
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

} // namespace
