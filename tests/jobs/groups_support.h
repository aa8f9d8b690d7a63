// What the group tests share: a job class that lives in a group's static buffer, a group made with such jobs,
// a core queue of its own with a chosen worker count, and a scope in which the calling thread's large
// allocations fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "corejobgroup.h"
#include "corejobqueue.h"
#include "jobtest_support.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/sourcelocation.h"

namespace zelvotest
{

// A job laid out in a buffer (no count word of its own): counts its runs, may fail with a message and run an
// action. Destructions are counted process-wide, since a group may destruct its jobs after a test's scope.
struct GroupTestJob
{
    zelvo::JobBlockHead head;
    std::atomic<int>* runs = nullptr;
    const char* fails = nullptr;
    std::function<void()> action;

    static std::atomic<int>& Destructs()
    {
        static std::atomic<int> destructs{0};
        return destructs;
    }

    explicit GroupTestJob(std::atomic<int>* runCounter) : runs(runCounter)
    {
        head.destructionTable = nullptr;
        head.part.jumpTable = &INTERFACE;
        head.part.state.store(nullptr);
    }
    zelvo::JobInterfacePart* Part() { return &head.part; }

    static void* Destruct(void* block)
    {
        Destructs().fetch_add(1);
        static_cast<GroupTestJob*>(block)->~GroupTestJob();
        return block;
    }
    static zelvo::ErrorObject* Invoke(void* block, void*)
    {
        auto* job = static_cast<GroupTestJob*>(block);
        if (job->runs)
            job->runs->fetch_add(1);
        if (job->action)
            job->action();
        if (job->fails)
            return zelvo::CreateJobError(ZELVO_SOURCE_LOCATION, job->fails).Disconnect();
        return nullptr;
    }
    static const void* GetInfo(const void*, zelvo::Int kind, zelvo::Int)
    {
        return kind == zelvo::JOB_INFO_NAME ? static_cast<const void*>("GroupTestJob") : nullptr;
    }
    static const void* CancelIsErrorInfo(const void*, zelvo::Int kind, zelvo::Int)
    {
        if (kind == zelvo::JOB_INFO_NAME)
            return "GroupTestJob";
        return reinterpret_cast<const void*>(zelvo::UIntPtr(zelvo::JOB_OPTION_CANCEL_IS_ERROR));
    }
    // Without a key function jobs answer their group as key; a helping wait inside a job of the group would
    // park its siblings, so the tests' jobs answer 0.
    static const void* GetKey(const void*, const void*, const void*, const void*) { return nullptr; }
    static constexpr zelvo::JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, &GetKey};
    static constexpr zelvo::JobInterface CANCEL_IS_ERROR_INTERFACE{&Destruct, &Invoke, &CancelIsErrorInfo, &GetKey};
};

// A group whose static buffer holds count GroupTestJobs, added with GroupBatchAdd. By default the jobs stay until
// the group's destruction, so that a test may read their states after the group's end.
struct StaticGroup
{
    zelvo::CoreJobGroup* group = nullptr;
    std::unique_ptr<std::atomic<int>[]> runs;
    zelvo::Int count = 0;

    explicit StaticGroup(zelvo::Int jobs, zelvo::UInt flags = zelvo::JOBGROUP_DESTRUCT_JOBS_LAST)
        : runs(new std::atomic<int>[jobs > 0 ? jobs : 1]), count(jobs)
    {
        group = zelvo::CreateGroup(jobs, sizeof(GroupTestJob), flags);
        if (!group)
            return;
        auto* buffer = static_cast<GroupTestJob*>(group->StaticJobBuffer());
        for (zelvo::Int i = 0; i < jobs; ++i)
        {
            runs[i].store(0);
            new (buffer + i) GroupTestJob(&runs[i]);
        }
        if (jobs > 0)
        {
            EXPECT_TRUE(zelvo::GroupBatchAdd(group, buffer[0].Part(), buffer, jobs, sizeof(GroupTestJob)));
        }
    }
    ~StaticGroup() { zelvo::RemoveGroupReference(group); }
    StaticGroup(const StaticGroup&) = delete;
    StaticGroup& operator=(const StaticGroup&) = delete;

    GroupTestJob* Job(zelvo::Int index) { return static_cast<GroupTestJob*>(group->StaticJobBuffer()) + index; }
    zelvo::JobInterfacePart* JobAt(zelvo::Int index) { return Job(index)->Part(); }
    // The lengths of the runs of jobs that share a partition, in list order; a partition seen in two runs
    // shows as two entries.
    std::vector<zelvo::Int64> Shares()
    {
        std::vector<zelvo::Int64> shares;
        zelvo::CoreJobState* last = nullptr;
        for (zelvo::Int i = 0; i < count; ++i)
        {
            zelvo::CoreJobState* state = JobAt(i)->state.load();
            if (i == 0 || state != last)
                shares.push_back(0);
            ++shares.back();
            last = state;
        }
        return shares;
    }
};

// A core queue of its own with workers workers.
class OwnQueue
{
public:
    explicit OwnQueue(zelvo::Int32 workers) : _queue(std::make_unique<zelvo::CoreJobQueue>())
    {
        zelvo::CoreJobQueue::Init(_queue.get(), "Group Test Queue", false);
        EXPECT_TRUE(zelvo::CoreJobQueue::CreateThreads(_queue.get(), zelvo::THREADPRIORITY_NORMAL, workers, nullptr));
    }
    ~OwnQueue() { zelvo::CoreJobQueue::Shutdown(_queue.get()); }
    OwnQueue(const OwnQueue&) = delete;
    OwnQueue& operator=(const OwnQueue&) = delete;
    zelvo::CoreJobQueue* Get() const { return _queue.get(); }

private:
    std::unique_ptr<zelvo::CoreJobQueue> _queue;
};

// While it lives, the calling thread's requests of more than 1 KB from the allocation hook answer null (other
// threads and small requests go on as before).
class CallerAllocationsFail
{
public:
    CallerAllocationsFail() : _previous(zelvo::g_coreHooks.alloc.load())
    {
        Previous() = _previous;
        Active() = true;
        zelvo::g_coreHooks.alloc.store(&Alloc);
    }
    ~CallerAllocationsFail()
    {
        zelvo::g_coreHooks.alloc.store(_previous);
        Active() = false;
    }
    CallerAllocationsFail(const CallerAllocationsFail&) = delete;
    CallerAllocationsFail& operator=(const CallerAllocationsFail&) = delete;

private:
    static void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location)
    {
        if (Active() && size > 1024)
            return nullptr;
        return Previous()(size, clear, location);
    }
    static bool& Active()
    {
        thread_local bool active = false;
        return active;
    }
    static zelvo::CoreHooks::AllocFn& Previous()
    {
        static zelvo::CoreHooks::AllocFn previous = nullptr;
        return previous;
    }

    zelvo::CoreHooks::AllocFn _previous;
};

class GroupLayerTest : public JobLayerTest
{
protected:
    void TearDown() override
    {
        zelvo::PrivateSetPartitionTableRetryTime(1.0);
        JobLayerTest::TearDown();
    }
};

} // namespace zelvotest
