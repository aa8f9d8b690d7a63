// Profiling sessions and the services: interval flags, thread selection, sampling with lost events and blocks,
// the marker and reuse queues, the stop rules and the profiling counters, CollectAll, LogEvent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../jobs/jobtest_support.h"
#include "coretimer.h"
#include "profiling_support.h"
#include "zelvo/threadprofilingsession.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using namespace zelvo;
namespace EV = THREAD_PROFILE_EVENT;
using zelvotest::SetConfig;

using zelvotest::DrainRing;
using zelvotest::WaitFor;

using Services = ThreadProfilingServicesImpl;

// Gives each test two workers, a time base and an empty ring for the calling thread. Tests hold
// their sessions in local references, so these are gone before TearDown checks that no session is
// left active.
class SessionTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        // Some tests switch job logging on, so the value is saved before anything can change it
        // and put back in TearDown.
        _logCoreJobs = g_logCoreJobs;
        ASSERT_TRUE(InitCoreThreads(2, true));
        ASSERT_TRUE(InitTimeBase());
        _caller = GetCurrentCoreThread();
        (void)DrainRing(_caller);
        ASSERT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
    }
    void TearDown() override
    {
        g_logCoreJobs = _logCoreJobs;
        EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
        ThreadLayerTest::TearDown();
    }

    // Starts a session or records a test failure and returns an empty reference, which the caller
    // has to test before using it if it wants to stop cleanly.
    static ThreadProfilingSessionRef Start(std::vector<void*> threads, std::vector<CoreJobQueue*> queues, UInt32 flags,
                                           ThreadProfileBlockCallback&& block = {},
                                           ThreadProfileStopCallback&& stop = {})
    {
        // The blocks merely view the two vectors. These are parameters taken by value, so they
        // live until the call has returned.
        Result<ThreadProfilingSessionRef> session = Services::StartProfiling(
            Block<void* const>(threads.data(), Int(threads.size())),
            Block<CoreJobQueue* const>(queues.data(), Int(queues.size())), flags, std::move(block), std::move(stop));
        EXPECT_TRUE(session);
        return session ? session.GetValue() : ThreadProfilingSessionRef();
    }
    static std::vector<std::string> Names(const ThreadProfilingSessionRef& session)
    {
        std::vector<std::string> names;
        for (const ThreadProfileData& thread : session.GetData()->thread)
            names.push_back(thread.name);
        return names;
    }
    // Waits for the sampler's next passes.
    static bool WaitPasses(const ThreadProfilingSessionRef& session, Int64 count)
    {
        // The target is counted from the current number of passes, so passes that ended before the
        // call do not help to reach it.
        Int64 target = PrivateGetSamplerPasses(session.Get()) + count;
        return WaitFor([&] { return PrivateGetSamplerPasses(session.Get()) >= target; });
    }

    Bool _logCoreJobs = false;
    CoreThread* _caller = nullptr;
};

TEST(ThreadProfilingFlags, Interval)
{
    struct Row
    {
        UInt32 flags;
        Float64 seconds;
    };
    // With no interval bit set the interval is 16 ms, and the low bit 0x1 does not change that.
    // With the two top bits set together, the shorter interval of 1 ms wins over 4 ms.
    const Row rows[] = {{0x80000000, 0.001}, {0x40000000, 0.004}, {0x20000000, 0.05},
                        {0, 0.016},          {0xC0000000, 0.001}, {0x1, 0.016}};
    for (const Row& row : rows)
        EXPECT_EQ(GetThreadProfilingInterval(row.flags), row.seconds) << std::hex << row.flags;
}

TEST_F(SessionTest, SelectionOfThreadsAndQueues)
{
    // Empty lists: every thread, the workers named after their queue.
    {
        // The session lives in this block; releasing its last reference ends it, as the count of
        // zero at the end of the test shows without any call to StopProfiling.
        ThreadProfilingSessionRef session = Start({}, {}, 0);
        ASSERT_TRUE(session);
        std::vector<std::string> names = Names(session);
        EXPECT_NE(std::find(names.begin(), names.end(), "Default Queue #0"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "Default Queue #1"), names.end());
        EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 1);
        const QueueProfileData& data = *session.GetData();
        // Zero for as long as the session runs; the stop fills it in.
        EXPECT_EQ(data.endTime, 0u);
        EXPECT_GT(data.timerFrequency, 0);
        EXPECT_EQ(data.cpuThreads, 2);
        for (const ThreadProfileData& thread : data.thread)
        {
            if (std::string(thread.name) == "Default Queue #1")
            {
                EXPECT_EQ(thread.workerThreadIndex, 1);
                EXPECT_EQ(thread.context, GetDefaultCoreQueue());
            }
        }
    }
    // One null entry and no queues: only the caller.
    {
        // A null entry stands for the calling thread. It is not the same as an empty list, which
        // selects every thread.
        void* none = nullptr;
        ThreadProfilingSessionRef session = Start({none}, {}, 0);
        ASSERT_EQ(session.GetData()->thread.GetCount(), 1);
        EXPECT_EQ(session.GetData()->thread[0].thread, _caller);
    }
    // The main thread queue listed from the main thread with a null thread entry: one "Main Thread" entry.
    {
        // The case makes sense only when the test itself runs on the main thread, because then the
        // null entry and the queue name the same thread and have to merge into one entry.
        ASSERT_EQ(_caller, GetMainCoreThread());
        void* none = nullptr;
        ThreadProfilingSessionRef session = Start({none}, {GetMainThreadCoreQueue()}, 0);
        ASSERT_EQ(session.GetData()->thread.GetCount(), 1);
        EXPECT_STREQ(session.GetData()->thread[0].name, "Main Thread");
        EXPECT_EQ(session.GetData()->thread[0].workerThreadIndex, -1);
        EXPECT_EQ(session.GetData()->thread[0].thread, _caller);
    }
    // The default queue through -1: its workers.
    {
        // A queue pointer with all bits set stands for the default queue. The caller is not added,
        // so exactly the two workers are listed.
        ThreadProfilingSessionRef session = Start({}, {reinterpret_cast<CoreJobQueue*>(~UIntPtr(0))}, 0);
        EXPECT_EQ(Names(session), (std::vector<std::string>{"Default Queue #0", "Default Queue #1"}));
        EXPECT_EQ(session.GetData()->queues.GetCount(), 1);
    }
    EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
}

TEST_F(SessionTest, AListedStandaloneThreadIsProfiledUnderItsJobsName)
{
    // The job publishes that it runs and then keeps its thread busy until released, so the thread
    // exists for the whole selection.
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    JobRef job = zelvotest::TestJob::Make(nullptr,
                                          [&](zelvotest::TestJob*)
                                          {
                                              running = true;
                                              while (!release)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          });
    ASSERT_TRUE(StartJobThread(zelvotest::PartOf(job), THREADPRIORITY_NORMAL));
    // The start of the thread is asynchronous; without this wait the session could be started
    // before the job has a thread to be found by.
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    // The list takes the job itself as an entry and resolves it to the thread that runs it.
    ThreadProfilingSessionRef session = Start({job.Get()}, {}, 0);
    ASSERT_EQ(session.GetData()->thread.GetCount(), 1);
    const ThreadProfileData& thread = session.GetData()->thread[0];
    EXPECT_STREQ(thread.name, "TestJob");
    ASSERT_NE(thread.thread, nullptr);
    EXPECT_EQ(thread.thread->kind, CORETHREAD_STANDALONE);
    EXPECT_EQ(session.GetData()->threads.GetCount(), 1) << "the thread object kept with a job reference";
    session = ThreadProfilingSessionRef();
    release = true;
    // The job's function refers to the two flags on this stack frame, so the test must not return
    // before the job has finished.
    ASSERT_TRUE(WaitForJob(zelvotest::PartOf(job)->state.load(), zelvotest::PartOf(job), 20.0, 0));
}

TEST_F(SessionTest, BadListsStartNothing)
{
    // A null pointer with a count of 2, then a valid pointer with a count of -1, then the same for
    // queues: each is refused before a session becomes active, as the count of zero confirms.
    ExpectError(Services::StartProfiling(Block<void* const>(nullptr, 2), {}, 0, {}, {}), CORE_ERROR::ILLEGAL_ARGUMENT,
                nullptr);
    void* one = nullptr;
    ExpectError(Services::StartProfiling(Block<void* const>(&one, -1), {}, 0, {}, {}), CORE_ERROR::ILLEGAL_ARGUMENT,
                nullptr);
    ExpectError(Services::StartProfiling({}, Block<CoreJobQueue* const>(nullptr, 1), 0, {}, {}),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
    ExpectError(Services::StopProfiling(nullptr), CORE_ERROR::NULLPTR, nullptr);
}

TEST_F(SessionTest, ForeignThreadsAndAHeldThreadList)
{
    std::atomic<bool> leave{false};
    std::atomic<pid_t> tid{0};
    std::thread foreign(
        [&]
        {
            // The thread publishes only its system id, and the test later recognises its record in
            // the session by that id.
            tid = GetCurrentCoreThreadId();
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    ASSERT_TRUE(WaitFor([&] { return tid.load() != 0; }));
    // With the thread list held, the selection waits for its release and then succeeds.
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread holder(
        [&]
        {
            PrivateGetThreadListLock().Lock();
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            // Set before the unlock. Whoever gets the list lock after the holder therefore sees
            // true, and a false after the start would mean that the selection did not wait.
            released = true;
            PrivateGetThreadListLock().Unlock();
        });
    // The session must not be started before the list is really held, or there would be nothing to
    // wait for.
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    ThreadProfilingSessionRef session = Start({}, {}, 0);
    EXPECT_TRUE(released.load()) << "the selection returned while the thread list was held";
    holder.join();
    ASSERT_TRUE(session);
    Bool found = false;
    // The kind is checked together with the id: a thread that the job system did not start has to
    // appear as an alien one.
    for (const ThreadProfileData& thread : session.GetData()->thread)
        found = found || (thread.thread && thread.thread->kind == CORETHREAD_ALIEN &&
                          GetCoreThreadId(thread.thread) == tid.load());
    EXPECT_TRUE(found) << "the foreign thread as an alien record";
    // The session is dropped while the foreign thread still runs; only then is the thread let go
    // and joined.
    session = ThreadProfilingSessionRef();
    leave = true;
    foreign.join();
}

TEST_F(SessionTest, LostEventsHalveTheInterval)
{
    void* none = nullptr;
    // The long interval leaves room to log the whole burst between two passes.
    ThreadProfilingSessionRef session = Start({none}, {}, THREADPROFILING_FLAG_INTERVAL_50MS);
    EXPECT_EQ(PrivateGetSamplerInterval(session.Get()), 0.05);
    (void)Services::LogEvent(0x1234, 0, 0, 0);
    // Lets the event with value 0 be drained, so that the sampler has a last known event from
    // which the loss can be measured.
    ASSERT_TRUE(WaitPasses(session, 1));
    // Right after a pass: 1025 events before the next one.
    ASSERT_TRUE(WaitPasses(session, 1));
    // One event more than the ring can keep between two passes: event 1 is overwritten and event 2
    // is the first to survive. If a pass fell into the middle of the loop, nothing would be lost,
    // which is why the loop starts right after one.
    for (UInt64 i = 1; i <= 1025; ++i)
        (void)Services::LogEvent(0x1234, 0, 0, i);
    ASSERT_TRUE(WaitPasses(session, 1));
    // The pass that noticed the loss has halved the interval, from 50 ms to 25 ms.
    EXPECT_EQ(PrivateGetSamplerInterval(session.Get()), 0.025);
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    const ThreadProfileData& thread = session.GetData()->thread[0];
    Int lostAt = -1;
    for (Int i = 0; i < thread.event.GetCount(); ++i)
    {
        if (thread.event[i]._type == EV::EVENTS_LOST)
        {
            lostAt = i;
            break;
        }
    }
    ASSERT_GE(lostAt, 0);
    // The number is the distance from the last drained event to the first surviving one and not
    // the count of lost events: from value 0 to value 2 is 2, with one event lost between them.
    EXPECT_EQ(thread.event[lostAt]._parameter32, 2u);
    ASSERT_LT(lostAt + 1, thread.event.GetCount());
    EXPECT_EQ(thread.event[lostAt + 1]._parameterPtr, 2u) << "the first surviving event";
    // The loss record is dated one tick before the event that follows it, which keeps the array
    // ordered by time.
    EXPECT_EQ(thread.event[lostAt]._time, thread.event[lostAt + 1]._time - 1);
}

// What the block callback has seen, with values[i] belonging to events[i]. Both sides take the
// mutex, because the callback runs while the test is waiting for its results.
struct Blocks
{
    std::mutex mutex;
    std::vector<UInt64> values;
    std::vector<std::vector<std::vector<UInt64>>> events; // block → thread → _parameterPtr
};

TEST_F(SessionTest, MarkersSplitTheRunIntoBlocks)
{
    // Declared before the session, whose callback refers to it, and so destroyed after it.
    Blocks blocks;
    void* none = nullptr;
    ThreadProfilingSessionRef session = Start({none}, {}, THREADPROFILING_FLAG_INTERVAL_1MS,
                                              [&](ThreadProfileBlock& block)
                                              {
                                                  std::lock_guard<std::mutex> lock(blocks.mutex);
                                                  blocks.values.push_back(block.value);
                                                  std::vector<std::vector<UInt64>> threads;
                                                  for (const ThreadProfileEventList& list : block.events)
                                                  {
                                                      // Added before the events are copied, so that a
                                                      // thread without events still shows up as an empty
                                                      // array.
                                                      threads.emplace_back();
                                                      for (const ThreadProfileEvent& event : list)
                                                          threads.back().push_back(event._parameterPtr);
                                                  }
                                                  blocks.events.push_back(threads);
                                              });
    // A marker before every event: a block with one empty array.
    session.SetBlockEndMarker(10);
    (void)Services::LogEvent(0x1234, 0, 0, 1);
    (void)Services::LogEvent(0x1234, 0, 0, 2);
    // A marker closes the block of what was logged before it: 20 gets the events 1 and 2, and 30
    // gets event 3. Event 4 has no marker after it and belongs to no block.
    session.SetBlockEndMarker(20);
    (void)Services::LogEvent(0x1234, 0, 0, 3);
    session.SetBlockEndMarker(30);
    (void)Services::LogEvent(0x1234, 0, 0, 4);
    // All three blocks have to be delivered while the session still runs; the stop comes
    // afterwards.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::lock_guard<std::mutex> lock(blocks.mutex);
            return blocks.values.size() >= 3;
        }));
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    std::lock_guard<std::mutex> lock(blocks.mutex);
    EXPECT_EQ(blocks.values, (std::vector<UInt64>{10, 20, 30}));
    using Threads = std::vector<std::vector<UInt64>>;
    // One thread with no events, which is not the same as a block without threads.
    EXPECT_EQ(blocks.events[0], (Threads{{}}));
    EXPECT_EQ(blocks.events[1], (Threads{{1, 2}}));
    EXPECT_EQ(blocks.events[2], (Threads{{3}}));
    // The events after the last marker stay in the data; those handed out were trimmed.
    const ThreadProfileData& thread = session.GetData()->thread[0];
    // Events handed to the callback are removed from the session's data, so just the one after the
    // last marker is left.
    ASSERT_EQ(thread.event.GetCount(), 1);
    EXPECT_EQ(thread.event[0]._parameterPtr, 4u);
}

TEST_F(SessionTest, MarkerAndReuseQueuesAreBounded)
{
    // Created but never started, so no sampler takes anything out of the queues and their limits
    // can be reached.
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create();
    ASSERT_TRUE(session);
    for (Int i = 0; i < 129; ++i)
        session.SetBlockEndMarker(UInt64(i));
    // The queue holds 128 markers; the 129th is dropped without an error.
    EXPECT_EQ(PrivateGetWaitingMarkerCount(session.Get()), 128);
    ThreadProfileBlock blocks[9];
    for (ThreadProfileBlock& block : blocks)
    {
        // The block needs arrays of its own, because a block without any has nothing to hand back,
        // as the empty one below shows.
        ASSERT_TRUE(block.events.Resize(2));
        ASSERT_NE(block.events[0].Append(ThreadProfileEvent{}), nullptr);
        session.ReuseMemory(block);
    }
    EXPECT_EQ(PrivateGetWaitingReuseCount(session.Get()), 8);
    // Handing memory back moves the arrays out of the block, so a caller must not go on using its
    // events. A refused block keeps them and stays usable.
    for (Int i = 0; i < 8; ++i)
        EXPECT_EQ(blocks[i].events.GetCount(), 0) << "block " << i;
    EXPECT_EQ(blocks[8].events.GetCount(), 2) << "the ninth keeps its arrays";
    // An empty block hands back nothing.
    ThreadProfileBlock empty;
    session.ReuseMemory(empty);
    EXPECT_EQ(PrivateGetWaitingReuseCount(session.Get()), 8);
    // Freeing empties both queues without a complaint.
    zelvotest::OutputCapture capture;
    // The queues are still full at this point, 128 markers and 8 sets of arrays, so the release
    // has to clear them itself.
    session = ThreadProfilingSessionRef();
    EXPECT_EQ(zelvotest::OutputCapture::Count("CRITICAL"), 0);
}

TEST_F(SessionTest, StopRulesGetDataAndCounters)
{
    std::atomic<int> stops{0};
    std::atomic<UInt64> stoppedAt{0};
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    // The counter is compared with its value before the start and not with zero, since other
    // settings can move it too.
    Int32 before = worker->context.profiling.load();
    ThreadProfilingSessionRef session = Start({}, {GetDefaultCoreQueue()}, THREADPROFILING_FLAG_COUNTING, {},
                                              [&](UInt64 end)
                                              {
                                                  stops.fetch_add(1);
                                                  stoppedAt = end;
                                              });
    EXPECT_EQ(worker->context.profiling.load(), before + 1) << "a counting session raises the counter";
    // Before the stop the data comes unexpanded.
    QueueProfileData* data = session.GetData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->flags & QueueProfileData::FLAG_EXPANDED, 0u);
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    // A second stop succeeds but does nothing more: the callback is not called again and the
    // counter is not lowered twice.
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(stoppedAt.load(), data->endTime);
    EXPECT_NE(data->endTime, 0u);
    // The raise of the start is taken back at the stop, while the session object itself is still
    // alive.
    EXPECT_EQ(worker->context.profiling.load(), before);
    // A job-run event in the data: the first GetData after the stop expands it, later ones change nothing.
    ThreadProfileData& thread = data->thread[0];
    // Clears whatever the worker logged, so that the counts below come from the one event appended
    // by hand.
    thread.event.Flush();
    // A finished job is logged as a single event that carries the run's length, here 300 up to the
    // time 1000. Expansion makes two events of it, hence the count of 2.
    ASSERT_NE(thread.event.Append(ThreadProfileEvent{1000, EV::JOB_FINISHED, 0, 300, 0, 0, 0, 0}), nullptr);
    EXPECT_EQ(session.GetData(), data);
    EXPECT_EQ(data->flags & QueueProfileData::FLAG_EXPANDED, QueueProfileData::FLAG_EXPANDED);
    EXPECT_EQ(thread.event.GetCount(), 2);
    (void)session.GetData();
    // The flag set by the first expansion prevents a second one, which would otherwise add events
    // again.
    EXPECT_EQ(thread.event.GetCount(), 2);
}

TEST_F(SessionTest, NonCountingSessionSuppressesJobLogging)
{
    // Suppression happens only while job logging is on; this has to be set before the session
    // starts.
    g_logCoreJobs = true;
    CoreThread* worker = GetDefaultCoreQueue()->threads[1];
    Int32 before = worker->context.profiling.load();
    ThreadProfilingSessionRef first = Start({}, {GetDefaultCoreQueue()}, 0);
    // A session without the counting flag lowers the counter by one, which cancels the raise that
    // job logging gives it.
    EXPECT_EQ(worker->context.profiling.load(), before - 1) << "suppressed";
    // A second session at the same time neither suppresses nor restores.
    ThreadProfilingSessionRef second = Start({}, {GetDefaultCoreQueue()}, 0);
    EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 2);
    EXPECT_EQ(worker->context.profiling.load(), before - 1);
    // Ending the second session changes nothing, because the lowering belongs to the first one,
    // which still runs.
    ASSERT_TRUE(Services::StopProfiling(second.Get()));
    EXPECT_EQ(worker->context.profiling.load(), before - 1);
    // The first session made the change and now takes it back.
    ASSERT_TRUE(Services::StopProfiling(first.Get()));
    EXPECT_EQ(worker->context.profiling.load(), before) << "restored";
}

TEST_F(SessionTest, LogEventLogsWhateverTheCounter)
{
    // The counter of zero is the point of the test: an explicit LogEvent has to be stored even
    // when nothing has enabled profiling for this thread.
    ASSERT_EQ(_caller->context.profiling.load(), 0);
    // The call hands back its last argument, the same value that ends up in _parameterPtr.
    EXPECT_EQ(Services::LogEvent(0x1234, 1, 2, 3), 3u);
    std::vector<ThreadProfileEvent> events = DrainRing(_caller);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]._type, 0x1234);
    EXPECT_EQ(events[0]._parameter16, 1);
    EXPECT_EQ(events[0]._parameter32, 2u);
    EXPECT_EQ(events[0]._parameterPtr, 3u);
    // The caller may or may not be running inside a job, so the expected values for the job and
    // its code are worked out from the thread's current job, with zero for none.
    JobInterfacePart* job = _caller->currentJob.load();
    EXPECT_EQ(events[0]._job, UInt64(UIntPtr(job)));
    EXPECT_EQ(events[0]._code, job ? UInt64(reinterpret_cast<UIntPtr>(job->jumpTable->invoke)) : 0u);
    EXPECT_EQ(Services::GetOrCreateCurrentCoreThread(), _caller);
}

TEST_F(SessionTest, TrackerEventsReachTheSession)
{
    // These are global switches read by every lock in the process, so they are saved here and put
    // back as soon as the session has stopped.
    Bool trackSpinlocks = g_trackSpinlocks, trackCpuYield = g_trackCpuYield;
    Int length = g_trackSpinBacktrace;
    SetConfig(g_trackCpuYield, true);
    SetConfig(g_trackSpinBacktrace, 8);
    void* none = nullptr;
    // Only this thread is profiled. The helper thread that holds the lock is not in the session,
    // so the wait found below is this thread's own.
    ThreadProfilingSessionRef session =
        Start({none}, {}, THREADPROFILING_FLAG_COUNTING | THREADPROFILING_FLAG_INTERVAL_1MS);
    Spinlock lock;
    // Returns with the lock held by this thread, after a wait; that is why an unlock follows
    // without a lock before it.
    zelvotest::LockContended(lock);
    lock.Unlock();
    ASSERT_TRUE(WaitPasses(session, 2));
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    SetConfig(g_trackSpinlocks, trackSpinlocks);
    SetConfig(g_trackCpuYield, trackCpuYield);
    SetConfig(g_trackSpinBacktrace, length);
    const ThreadProfileData& thread = session.GetData()->thread[0];
    ASSERT_GE(thread.backtrace.GetCount(), 1);
    const ThreadProfileBacktrace& trace = thread.backtrace[0];
    Int count = 0;
    // A trace shorter than its 30 places ends at the first zero, so the test for the bound has to
    // come before the element is read.
    while (count < 30 && trace._trace[count] != 0)
        ++count;
    // The length set above limits the recorded frames, although the array has room for 30.
    EXPECT_LE(count, 8);
    Bool waited = false;
    // The begin of the wait is looked for after the stop, since it is GetData that expands the
    // stored events, and it does so only for a stopped session.
    for (Int i = 0; i < thread.event.GetCount(); ++i)
        waited = waited || thread.event[i]._type == EV::LOCK_WAIT_BEGAN;
    EXPECT_TRUE(waited) << "the wait's begin made by the expansion";
}

TEST_F(SessionTest, ReusedArraysServeTheNextBlock)
{
    std::mutex mutex;
    std::vector<const ThreadProfileEvent*> firsts;
    std::vector<Int> capacities;
    // Declared before it is assigned because the callback captures it by reference. A block cannot
    // arrive before the first marker is set, and by then the assignment is done.
    ThreadProfilingSessionRef session;
    void* none = nullptr;
    session = Start({none}, {}, THREADPROFILING_FLAG_INTERVAL_1MS,
                    [&](ThreadProfileBlock& block)
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The address is kept just to be compared with later ones and is never
                        // read through, since the memory goes back to the session a moment later.
                        firsts.push_back(block.events[0].GetFirst());
                        capacities.push_back(block.events[0].GetCapacity());
                        // Handed back: the sampler takes them for the next block.
                        ThreadProfilingSessionInterface::ReuseMemory(session.Get(), block);
                        // The arrays have moved to the session, so the block is empty from here
                        // on.
                        EXPECT_EQ(block.events.GetCount(), 0);
                    });
    for (UInt64 i = 0; i < 3; ++i)
    {
        // Every round logs the same ten events, so an array that was large enough for the first
        // block is large enough for the next ones.
        for (UInt64 j = 0; j < 10; ++j)
            (void)Services::LogEvent(0x1234, 0, 0, j);
        session.SetBlockEndMarker(i);
        ASSERT_TRUE(WaitFor(
            [&]
            {
                // The callback holds this mutex to its end. Once the new entry is visible here,
                // the memory has been handed back too, and the next round can count on finding it.
                std::lock_guard<std::mutex> lock(mutex);
                return firsts.size() > i;
            }));
    }
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(firsts.size(), 3u);
    // The second and third blocks write into the first block's array: nothing new was allocated for them.
    EXPECT_EQ(firsts[1], firsts[0]);
    EXPECT_EQ(firsts[2], firsts[0]);
    EXPECT_EQ(capacities[2], capacities[0]);
    // The third block's arrays came back as well, and no further block has asked for them.
    EXPECT_EQ(PrivateGetWaitingReuseCount(session.Get()), 1) << "the last set waits for a next block";
}

TEST_F(SessionTest, AThreadThatEndsIsDrainedAtTheStop)
{
    std::atomic<bool> logged{false};
    std::atomic<CoreThread*> record{nullptr};
    std::thread worker(
        [&]
        {
            // Asking for the record makes it, so the thread is already known when the session
            // selects its threads.
            record = GetCurrentCoreThread();
            while (!logged)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)Services::LogEvent(0x1234, 0, 0, 77);
        });
    ASSERT_TRUE(WaitFor([&] { return record.load() != nullptr; }));
    // With 50 ms between passes, the event logged just before the thread ends will usually still
    // be in its ring when the stop comes.
    ThreadProfilingSessionRef session = Start({}, {}, THREADPROFILING_FLAG_INTERVAL_50MS);
    Bool listed = false;
    for (const ThreadProfileData& thread : session.GetData()->thread)
        listed = listed || thread.thread == record.load();
    EXPECT_TRUE(listed) << "has handle " << record.load()->hasHandle.load() << " kind " << int(record.load()->kind);
    logged = true;
    // The thread is gone before the stop, so its ring has to remain readable after the thread
    // itself has ended.
    worker.join();
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    Bool found = false;
    for (const ThreadProfileData& thread : session.GetData()->thread)
    {
        // Entries are matched by the address of the record, which the session keeps for the ended
        // thread as well.
        if (thread.thread != record.load())
            continue;
        for (Int i = 0; i < thread.event.GetCount(); ++i)
            found = found || thread.event[i]._parameterPtr == 77;
    }
    EXPECT_TRUE(found) << "the ended thread's event, drained at the stop (also when the sampler never ran)";
}

TEST_F(SessionTest, ABusyCollectionLockSkipsThePass)
{
    // Built by hand and belonging to no session, so no sampler competes for the lock or the ring.
    ThreadProfileData thread;
    thread.thread = _caller;
    (void)Services::LogEvent(0x1234, 0, 0, 1);
    thread.collectionLock.Lock();
    // A drain does not wait for a busy lock. It gives up with 0 and leaves the event in the ring
    // for a later pass.
    EXPECT_EQ(PrivateDrainProfiledThread(thread), 0);
    EXPECT_EQ(thread.event.GetCount(), 0);
    thread.collectionLock.Unlock();
    (void)PrivateDrainProfiledThread(thread);
    // Exactly one, because SetUp emptied the ring and the skipped pass took nothing out.
    ASSERT_EQ(thread.event.GetCount(), 1) << "the event waited in the ring";
    EXPECT_EQ(thread.event[0]._parameterPtr, 1u);
}

// CollectAll raises no count and no counter of threads outside worker groups, so its release changes neither;
// the workers' counters it raised stay raised.
TEST_F(SessionTest, CollectAllReleaseLeavesCountsAlone)
{
    std::atomic<bool> leave{false};
    std::atomic<CoreThread*> alien{nullptr};
    std::thread other(
        [&]
        {
            // Makes a record for a thread that belongs to no worker group, then keeps the thread
            // alive until the end of the test.
            alien = GetCurrentCoreThread();
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    ASSERT_TRUE(WaitFor([&] { return alien.load() != nullptr; }));
    CoreThread* worker = GetDefaultCoreQueue()->threads[0];
    // Read before the collection, since the later checks are made relative to it.
    Int32 workerBefore = worker->context.profiling.load();
    Int32 alienBefore = alien.load()->context.profiling.load();
    {
        // Held in a block of its own, so that the release happens before the counters are compared
        // again.
        Result<ThreadProfilingSessionRef> collected = Services::CollectAll();
        ASSERT_TRUE(collected);
        const QueueProfileData& data = *collected.GetValue().GetData();
        Bool sawAlien = false;
        for (const ThreadProfileData& thread : data.thread)
            sawAlien = sawAlien || (thread.thread == alien.load() && thread.workerThreadIndex == -1);
        EXPECT_TRUE(sawAlien);
        // The collected data comes in a session object, but that object does not count as an
        // active session, even while it is held.
        EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
    }
    EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), 0);
    EXPECT_EQ(alien.load()->context.profiling.load(), alienBefore);
    // The raise made by the collection survives the release, so the worker stands at one above its
    // old value.
    EXPECT_EQ(worker->context.profiling.load(), workerBefore + 1);
    // A following start with g_logCoreJobs on still suppresses.
    g_logCoreJobs = true;
    ThreadProfilingSessionRef session = Start({}, {GetDefaultCoreQueue()}, 0);
    // One up from the collection and one down from the suppression gives the old value. It also
    // shows that this start counted as the first active session, because a later one would not
    // suppress.
    EXPECT_EQ(worker->context.profiling.load(), workerBefore);
    session = ThreadProfilingSessionRef();
    EXPECT_EQ(worker->context.profiling.load(), workerBefore + 1);
    // Takes back by hand the raise that the collection left on this worker.
    worker->context.profiling.fetch_sub(1);
    leave = true;
    other.join();
}

TEST_F(SessionTest, EnableJobSystemProfilingRaisesEveryCounter)
{
    CoreThread* worker = GetDefaultCoreQueue()->threads[1];
    Int32 before = worker->context.profiling.load();
    // Enabling is not tied to a session: it sets the switch and raises the counters, and nothing
    // lowers them by itself.
    ASSERT_TRUE(Services::EnableJobSystemProfiling());
    EXPECT_TRUE(g_logCoreJobs);
    EXPECT_EQ(worker->context.profiling.load(), before + 1);
    // Undoes the raise on each worker of the default queue; the switch is put back by TearDown.
    for (Int32 i = 0; i < GetDefaultCoreQueue()->threadCount; ++i)
        GetDefaultCoreQueue()->threads[i]->context.profiling.fetch_sub(1);
}

// Switching the job system's events on while other threads get their records: each record starts with the
// switch as it finds it, read without a race.
TEST_F(SessionTest, EnableWhileRecordsAreMade)
{
    std::atomic<bool> enabled{false};
    std::atomic<int> made{0};
    std::thread maker(
        [&]
        {
            // Makes at least 4 and at most 40 threads, and stops between these limits as soon as
            // the switch is on. Records are thus being made before, during and possibly after the
            // change.
            for (int i = 0; i < 40 && (i < 4 || !enabled); ++i)
            {
                // Getting a record is all this thread does, since that is the moment when the
                // switch is read.
                std::thread alien([] { (void)GetCurrentCoreThread(); });
                alien.join();
                ++made;
            }
        });
    // Waits for the first record, so that the maker is known to be at work when the switch
    // changes.
    ASSERT_TRUE(WaitFor([&] { return made.load() > 0; }));
    ASSERT_TRUE(Services::EnableJobSystemProfiling());
    enabled = true;
    maker.join();
    EXPECT_TRUE(LoggingCoreJobs());
    for (Int32 i = 0; i < GetDefaultCoreQueue()->threadCount; ++i)
        GetDefaultCoreQueue()->threads[i]->context.profiling.fetch_sub(1);
}

// Eight producers log 10^6 events each against a 1 ms sampler: every event is drained once or counted lost, in
// order.
class EventRingStress : public SessionTest
{
};

TEST_F(EventRingStress, SamplerAgainstProducers)
{
    constexpr int PRODUCERS = 8;
    // The scale is applied squared: a scale of 10 would leave 10,000 of the million events per
    // producer.
    const UInt64 perThread = 1000000 / UInt64(zelvotest::STRESS_SCALE * zelvotest::STRESS_SCALE);
    zelvotest::StressDeadline deadline;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    std::atomic<CoreThread*> records[PRODUCERS] = {};
    for (int t = 0; t < PRODUCERS; ++t)
        producers.emplace_back(
            [&, t]
            {
                // The records have to exist before the session starts, because it selects the
                // threads it finds at that moment. That is why the producers report ready first
                // and log only after go.
                records[t] = GetCurrentCoreThread();
                ++ready;
                while (!go)
                    std::this_thread::yield();
                // The values run from 1 without a gap, so a missing or repeated event can be
                // recognised by its number alone. Zero is left free to mean "none seen yet".
                for (UInt64 i = 1; i <= perThread && !deadline.Passed(); ++i)
                    (void)Services::LogEvent(0x1234, 0, 0, i);
            });
    ASSERT_TRUE(WaitFor([&] { return ready.load() == PRODUCERS; }));
    ThreadProfilingSessionRef session = Start({}, {}, THREADPROFILING_FLAG_INTERVAL_1MS);
    go = true;
    for (std::thread& producer : producers)
        producer.join();
    // All producers have been joined, so the final drain finds rings to which nothing is added any
    // more.
    ASSERT_TRUE(Services::StopProfiling(session.Get()));
    // A producer that ran into the deadline would have logged fewer events, and the check of the
    // last number would then fail for the wrong reason.
    EXPECT_FALSE(deadline.Passed());
    const QueueProfileData& data = *session.GetData();
    for (int t = 0; t < PRODUCERS; ++t)
    {
        const ThreadProfileData* thread = nullptr;
        for (const ThreadProfileData& entry : data.thread)
            thread = entry.thread == records[t].load() ? &entry : thread;
        ASSERT_NE(thread, nullptr) << "producer " << t;
        UInt64 last = 0;
        UInt32 gap = 0;
        UInt64 drained = 0;
        for (Int i = 0; i < thread->event.GetCount(); ++i)
        {
            const ThreadProfileEvent& event = (*thread).event[i];
            if (event._type == EV::EVENTS_LOST)
            {
                // A loss record stands directly before the first event that survived, so its
                // number is kept for the next event of the test's type.
                gap = event._parameter32;
                continue;
            }
            // Other parts of the library may log to the same thread; their events do not take part
            // in the numbering.
            if (event._type != 0x1234)
                continue;
            ++drained;
            // Strictly greater excludes both a repeated event and one out of order.
            ASSERT_GT(event._parameterPtr, last) << "producer " << t << " event " << i;
            if (last != 0 && event._parameterPtr != last + 1)
            {
                // The record gives the distance and not the number of lost events: after 5 the
                // next event 8 needs a record of 3, with 6 and 7 lost. Before the first drained
                // event there is nothing to measure from, so that case is left out.
                ASSERT_EQ(UInt64(gap), event._parameterPtr - last) << "producer " << t << " event " << i;
            }
            // A loss record covers one jump only. Clearing it makes a later jump without its own
            // record fail.
            gap = 0;
            last = event._parameterPtr;
        }
        // Old events are overwritten and never the newest, so the last one has to be there however
        // many were lost.
        EXPECT_EQ(last, perThread) << "the final drain took the last event of producer " << t;
        EXPECT_GT(drained, 0u);
    }
}

// 100 sessions started and stopped while jobs run on the workers: the counters and the active count come back.
class SessionStress : public SessionTest
{
};

TEST_F(SessionStress, StartStopWhileJobsRun)
{
    zelvotest::StressDeadline deadline;
    CoreJobQueue* queue = GetDefaultCoreQueue();
    // Kept per worker, because the sessions change each worker's counter separately while jobs are
    // running on it.
    std::vector<Int32> before;
    for (Int32 i = 0; i < queue->threadCount; ++i)
        before.push_back(queue->threads[i]->context.profiling.load());
    std::atomic<bool> stop{false};
    std::atomic<Int64> ran{0};
    std::atomic<bool> loaderReady{false};
    std::thread load(
        [&]
        {
            // The record first: its making reads g_logCoreJobs, which the sessions below switch.
            CoreThread* self = GetCurrentCoreThread();
            loaderReady = true;
            while (!stop && !deadline.Passed())
            {
                std::vector<JobRef> jobs;
                for (int i = 0; i < 200; ++i)
                {
                    jobs.push_back(zelvotest::MakeStateJob([&](zelvotest::TestJob*) { ran.fetch_add(1); }));
                    // The loader passes its own record as the thread that enqueues, the one it
                    // made before reporting ready.
                    EnqueueJobOnCoreQueue(zelvotest::PartOf(jobs.back()), queue, self);
                }
                // The whole batch is waited for before the vector releases its references, which
                // also limits the queue to 200 jobs of this loader at a time.
                for (JobRef& job : jobs)
                    (void)WaitForJob(zelvotest::PartOf(job)->state.load(), zelvotest::PartOf(job), 20.0, 0);
            }
        });
    // Sessions start only after the loader has its record, so that the plain read of the logging
    // switch does not meet the writes below.
    ASSERT_TRUE(WaitFor([&] { return loaderReady.load(); }));
    for (int i = 0; i < 100 && !deadline.Passed(); ++i)
    {
        // Counting alternates with every round and logging is on in every third, so the first four
        // rounds already cover all four combinations: logging alone, counting alone, neither,
        // both.
        UInt32 flags = (i % 2 ? THREADPROFILING_FLAG_COUNTING : 0) | THREADPROFILING_FLAG_INTERVAL_1MS;
        SetLoggingCoreJobs(i % 3 == 0);
        ThreadProfilingSessionRef session = Start({}, {queue}, flags);
        ASSERT_TRUE(session);
        // Half a millisecond is shorter than the interval of 1 ms, so a stop can come before the
        // sampler's first pass.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        ASSERT_TRUE(Services::StopProfiling(session.Get()));
        (void)session.GetData();
    }
    // The loader is ended and joined before the counters are read, so no job is left to touch
    // them.
    stop = true;
    load.join();
    EXPECT_FALSE(deadline.Passed());
    EXPECT_GT(ran.load(), 0);
    // Every raise and every suppression of the 100 sessions has to be matched by its undoing; a
    // single one missed would leave a worker off by one.
    for (Int32 i = 0; i < queue->threadCount; ++i)
        EXPECT_EQ(queue->threads[i]->context.profiling.load(), before[size_t(i)]) << "worker " << i;
}

} // namespace
