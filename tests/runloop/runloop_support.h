// What the run-loop tests share: the test's thread as the main thread with two workers, the built-in job queues
// and the object system (which binds the command-line loop and points the run-loop hooks at it), a fresh loop state
// before each test, and jobs on the main thread queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../threads/threadtest_support.h"
#include "cmdlinerunloop_impl.h"
#include "zelvo/closurejob.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"
#include "zelvo/threadservices.h"

namespace zelvotest
{

class RunLoopTest : public ThreadLayerTest
{
protected:
    // The object system first, the thread layer within it, and the layer gone before the object system stops (as
    // the start-up and shutdown of the program order them).
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        zelvo::CmdLineRunLoopTesting::Reset();
        ASSERT_TRUE(zelvo::StartObjectSystem());
        ASSERT_TRUE(zelvo::IsRunLoopBound());
        ASSERT_TRUE(zelvo::InitCoreThreads(2, true));
        ASSERT_TRUE(zelvo::InitJobQueues());
    }
    void TearDown() override
    {
        StopAll();
        ThreadLayerTest::TearDown();
    }
    // The loop's objects, the queues, the thread layer, then the object system (again: nothing more).
    void StopAll()
    {
        zelvo::CmdLineRunLoopTesting::ShutDown();
        _jobs.clear();
        if (zelvo::AreCoreThreadsRunning())
        {
            zelvo::FreeJobQueues();
            zelvo::StopCoreThreads();
            zelvo::FreeCoreThreads();
        }
        zelvo::ShutdownObjectSystem();
    }
    // Stops the object system and starts it again with a fresh loop (the thread layer stays).
    void RestartObjectSystem()
    {
        zelvo::CmdLineRunLoopTesting::ShutDown();
        zelvo::ShutdownObjectSystem();
        zelvo::CmdLineRunLoopTesting::Reset();
        ASSERT_TRUE(zelvo::StartObjectSystem());
    }
    // Enqueues body on the main thread queue (the job is kept until the test ends).
    template <typename F> void OnMainThread(F&& body)
    {
        zelvo::Result<zelvo::JobRef> made = zelvo::MakeClosureJob(
            zelvo::ClosureJob::Closure(
                [body = std::forward<F>(body)]() mutable -> zelvo::Result<void>
                {
                    body();
                    return zelvo::OK;
                }),
            ZELVO_SOURCE_LOCATION);
        ASSERT_TRUE(made);
        zelvo::ThreadServicesInterface::Enqueue(zelvo::JobInterfacePart::FromBlock(made.GetValue().Get()),
                                                zelvo::JobQueueInterface::GetMainThreadQueue());
        _jobs.push_back(std::move(made.GetValue()));
    }
    static bool OnTheMainThread()
    {
        return zelvo::IsMainThread();
    }

    std::vector<zelvo::JobRef> _jobs;
};

} // namespace zelvotest
