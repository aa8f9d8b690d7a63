// What the execution-job tests share: the thread layer up and the execution jobs' registry made as the object
// system makes it, without the object system (whose shut-down beside a running thread layer leaves the classes'
// retired values to the layer's end); a fresh execution state before and after each test.
#pragma once

#include "jobtest_support.h"
#include "zelvo/dataregistration.h"
#include "zelvo/executionjobs.h"
#include "zelvo/registrybase.h"

namespace zelvotest
{

class ExecutionJobsLayerTest : public JobLayerTest
{
protected:
    void SetUp() override
    {
        JobLayerTest::SetUp();
        StartLayer(2);
        zelvo::Result<zelvo::RegistryImpl*> made =
            zelvo::RegistryImpl::Create(zelvo::EXECUTION_JOBS_REGISTRY_ID, &zelvo::GetJobRefDataTypeRecord());
        ASSERT_TRUE(made);
        _registry = made.GetValue();
        zelvo::PrivateResetExecutionJobs();
    }
    void TearDown() override
    {
        _handles.clear();
        zelvo::PrivateResetExecutionJobs();
        zelvo::RegistryImpl::Free(_registry);
        JobLayerTest::TearDown();
    }
    // Enters job under id; the entry goes with the test.
    void Register(const zelvo::Char* id, const zelvo::JobRef& job)
    {
        zelvo::Id key;
        ASSERT_TRUE(zelvo::Id::Init(key, id, false));
        zelvo::Result<zelvo::RegistrationHandle> handle = zelvo::RegistryImpl::Register(
            _registry, key, zelvo::ForwardingDataPtr::Copy(zelvo::GetJobRefDataTypeRecord(), job));
        ASSERT_TRUE(handle) << id;
        _handles.push_back(std::move(handle.GetValue()));
    }

    zelvo::RegistryImpl* _registry = nullptr;
    std::vector<zelvo::RegistrationHandle> _handles;
};

} // namespace zelvotest
