// Execution jobs: the registered jobs run in id order, one after another on the execution queue, then the main
// job and the end marker; waiting with and without polling, the one-time cancel and a second run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executionjobs_support.h"
#include "zelvo/dataregistration.h"
#include "zelvo/executionjobs.h"
#include "zelvo/invokecondition.h"
#include "zelvo/jobqueue.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using zelvotest::PartOf;
using zelvotest::TestJob;

namespace
{

class ExecutionJobsTest : public zelvotest::ExecutionJobsLayerTest
{
protected:
    // A job that notes its name when it runs (and how many run at once).
    JobRef Recording(const std::string& name, int sleepMs = 0)
    {
        return TestJob::Make(nullptr,
                             [this, name, sleepMs](TestJob*)
                             {
                                 int running = _running.fetch_add(1) + 1;
                                 if (running > _mostAtOnce.load())
                                     _mostAtOnce.store(running);
                                 if (sleepMs)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
                                 {
                                     std::lock_guard<std::mutex> lock(_mutex);
                                     _order.push_back(name);
                                 }
                                 _running.fetch_sub(1);
                             });
    }
    std::vector<std::string> Order()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _order;
    }
    static bool MarkerEnded()
    {
        void* marker = PrivateGetExecutionEndMarker();
        if (!marker)
            return false;
        JobInterfacePart* part = JobInterfacePart::FromBlock(marker);
        CoreJobState* state = part->state.load();
        return state && IsJobFinished(state);
    }

    std::mutex _mutex;
    std::vector<std::string> _order;
    std::atomic<int> _running{0};
    std::atomic<int> _mostAtOnce{0};
};

TEST(ExecutionJobsRegistry, TakesJobReferences)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    RegistryImpl* registry = RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(RegistryImpl::GetDataType(registry), &GetJobRefDataTypeRecord());
}

TEST_F(ExecutionJobsTest, RegisteredJobsRunInIdOrderThenTheMainJobThenTheMarker)
{
    JobRef b = Recording("b", 20);
    JobRef a = Recording("a", 20);
    Register("net.zelvo.execution.b", b);
    Register("net.zelvo.execution.a", a);
    JobRef mainJob = Recording("main", 5);
    ASSERT_TRUE(RunExecutionJobs(mainJob));
    EXPECT_FALSE(mainJob);
    JobQueueImpl* queue = PrivateGetExecutionQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(queue->coreQueue->name, "Execution Queue");
    EXPECT_EQ(queue->coreQueue->threadCount, 1);
    WaitForExecutionJobs(false);
    EXPECT_TRUE(MarkerEnded());
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b", "main"}));
    EXPECT_EQ(_mostAtOnce.load(), 1);
}

TEST_F(ExecutionJobsTest, WithNothingRegisteredOnlyTheMarkerRuns)
{
    // Before any run there is no marker: the waits return at once.
    WaitForExecutionJobs(false);
    WaitForExecutionJobs(true);
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    ASSERT_NE(PrivateGetExecutionEndMarker(), nullptr);
    WaitForExecutionJobs(false);
    EXPECT_TRUE(MarkerEnded());
    EXPECT_TRUE(Order().empty());
}

std::atomic<int> g_invokes{0};
std::atomic<bool> g_invokeArgumentRight{true};

void CountingInvoke(Float64 seconds)
{
    g_invokes.fetch_add(1);
    if (seconds != 0.2)
        g_invokeArgumentRight.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The invokes of a polling wait for the execution jobs.
int InvokesWhilePolling()
{
    g_invokes.store(0);
    RunLoopHooks::InvokeFn previous = g_runLoopHooks.invoke.exchange(&CountingInvoke);
    WaitForExecutionJobs(true);
    g_runLoopHooks.invoke.store(previous);
    return g_invokes.load();
}

TEST_F(ExecutionJobsTest, PollingKeepsTheRunLoopGoing)
{
    JobRef slow = Recording("slow", 150);
    Register("net.zelvo.execution.slow", slow);
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    EXPECT_GE(InvokesWhilePolling(), 2);
    EXPECT_TRUE(MarkerEnded());
    EXPECT_TRUE(g_invokeArgumentRight.load());
    EXPECT_EQ(Order(), (std::vector<std::string>{"slow"}));
}

std::atomic<int> g_triggers{0};

void CountingTrigger(CoreThread*, void*)
{
    g_triggers.fetch_add(1);
}

// An invoke that lasts until the waiter's condition holds (10 s at most), as a loop woken by its trigger does.
void InvokeUntilTheCondition(Float64 seconds)
{
    g_invokes.fetch_add(1);
    if (seconds != 0.2)
        g_invokeArgumentRight.store(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!InvokeConditionHolds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// While a job still runs, the polling wait lets the invoke end on the marker's end: the condition it installs
// comes to hold, the end sets the trigger, and the wait puts the caller's condition back.
TEST_F(ExecutionJobsTest, PollingEndsWithTheMarker)
{
    JobRef slow = Recording("slow", 300);
    Register("net.zelvo.execution.slow", slow);
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    g_invokes.store(0);
    g_triggers.store(0);
    RunLoopHooks::InvokeFn previousInvoke = g_runLoopHooks.invoke.exchange(&InvokeUntilTheCondition);
    RunLoopHooks::TriggerFn previousTrigger = g_runLoopHooks.triggerMainThreadQueue.exchange(&CountingTrigger);
    WaitForExecutionJobs(true);
    g_runLoopHooks.triggerMainThreadQueue.store(previousTrigger);
    g_runLoopHooks.invoke.store(previousInvoke);
    EXPECT_EQ(g_invokes.load(), 1);
    EXPECT_GE(g_triggers.load(), 1);
    EXPECT_TRUE(g_invokeArgumentRight.load());
    EXPECT_FALSE(InvokeConditionHolds());
    EXPECT_TRUE(MarkerEnded());
    EXPECT_EQ(Order(), (std::vector<std::string>{"slow"}));
}

// Once the jobs have ended the polling wait returns without serving the run loop (an invoke lasts its whole time).
TEST_F(ExecutionJobsTest, PollingAfterTheEndInvokesNothing)
{
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    WaitForExecutionJobs(false);
    EXPECT_EQ(InvokesWhilePolling(), 0);
    EXPECT_TRUE(MarkerEnded());
}

TEST_F(ExecutionJobsTest, ASecondRunResetsTheJobsAndUsesANewQueueAndMarker)
{
    JobRef a = Recording("a");
    Register("net.zelvo.execution.a", a);
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    WaitForExecutionJobs(false);
    JobQueueImpl* firstQueue = PrivateGetExecutionQueue();
    void* firstMarker = PrivateGetExecutionEndMarker();
    // Held so that the new ones cannot reuse the addresses.
    JobQueueRef keptQueue = JobQueueRef::Share(firstQueue);
    JobRef keptMarker = JobRef::Share(firstMarker);

    JobRef mainJob = Recording("main");
    ASSERT_TRUE(RunExecutionJobs(mainJob));
    EXPECT_FALSE(mainJob);
    WaitForExecutionJobs(false);
    EXPECT_NE(PrivateGetExecutionQueue(), firstQueue);
    EXPECT_NE(PrivateGetExecutionEndMarker(), firstMarker);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "a", "main"}));
    EXPECT_EQ(TestJob::Of(a)->invokes.load(), 2);
}

TEST_F(ExecutionJobsTest, CancelActsOnce)
{
    JobRef none;
    ASSERT_TRUE(RunExecutionJobs(none));
    WaitForExecutionJobs(false);
    CoreThread* worker = PrivateGetExecutionQueue()->coreQueue->threads[0];
    CancelExecutionJobs();
    EXPECT_NE(worker->stopRequest.load(), CORETHREAD_STOP_NONE);

    // The second call finds the flag set: the new queue's worker keeps going.
    JobRef a = Recording("a");
    Register("net.zelvo.execution.a", a);
    ASSERT_TRUE(RunExecutionJobs(none));
    CoreThread* second = PrivateGetExecutionQueue()->coreQueue->threads[0];
    CancelExecutionJobs();
    EXPECT_EQ(second->stopRequest.load(), CORETHREAD_STOP_NONE);
    WaitForExecutionJobs(false);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a"}));
}

} // namespace
