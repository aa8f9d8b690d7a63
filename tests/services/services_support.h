// What the service tests share: the thread layer with two workers and the built-in job queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "../jobs/jobtest_support.h"
#include "../jobs/testjob.h"
#include "threadlist.h"
#include "zelvo/jobqueue.h"
#include "zelvo/progress.h"

namespace zelvotest
{

class ServiceTest : public JobLayerTest
{
protected:
    void SetUp() override
    {
        JobLayerTest::SetUp();
        StartLayer(2);
        ASSERT_TRUE(zelvo::InitJobQueues());
    }
    void TearDown() override
    {
        zelvo::FreeJobQueues();
        JobLayerTest::TearDown();
    }
    static int Invokes(const zelvo::JobRef& job) { return TestJob::Of(job)->invokes.load(); }
    // Threads that run and are not in the idle pools.
    static zelvo::Int BusyThreads() { return zelvo::GetRunningCoreThreadCount() - zelvo::IdlePool::Count(); }
};

// The clock progress objects read while a ProgressClockTest runs; each test starts it at 100 s.
inline std::atomic<zelvo::Float64> g_progressClock{100.0};

// A service test whose progress objects read g_progressClock instead of the kernel's clock.
class ProgressClockTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        g_progressClock.store(100.0);
        _previousClock = zelvo::g_progressHooks.now.exchange(&Read);
    }
    void TearDown() override
    {
        zelvo::g_progressHooks.now.store(_previousClock);
        ServiceTest::TearDown();
    }

private:
    static zelvo::TimeValue Read() { return zelvo::TimeValue{g_progressClock.load()}; }
    zelvo::TimeValue (*_previousClock)() = nullptr;
};

} // namespace zelvotest
