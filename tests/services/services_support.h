// What the service tests share: the thread layer with two workers and the built-in job queues.
#pragma once

#include <gtest/gtest.h>

#include "../jobs/jobtest_support.h"
#include "../jobs/testjob.h"
#include "zelvo/jobqueue.h"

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
};

} // namespace zelvotest
