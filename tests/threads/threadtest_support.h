// What the thread layer's tests share: a fixture with memory up and the layer down, waiting with a deadline,
// jobs pushed into a record's inbox, and the tasks of the process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "../jobs/stress_support.h"
#include "../jobs/testjob.h"
#include "corejobqueue.h"
#include "threadlist.h"
#include "zelvo/corethread.h"
#include "zelvo/memoryglobals.h"

namespace zelvotest
{

// Waits up to 20 s for condition; true when it held in time.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The ids in /proc/self/task.
inline std::set<int> ProcessTasks()
{
    std::set<int> tasks;
    if (DIR* directory = opendir("/proc/self/task"))
    {
        while (dirent* entry = readdir(directory))
        {
            if (entry->d_name[0] != '.')
                tasks.insert(std::atoi(entry->d_name));
        }
        closedir(directory);
    }
    return tasks;
}

// How many of the threads now running were not in before (one that was may have ended meanwhile: a thread of an
// earlier test can still be leaving).
inline std::set<int> NewTaskIds(const std::set<int>& before)
{
    std::set<int> added;
    for (int task : ProcessTasks())
    {
        if (!before.count(task))
            added.insert(task);
    }
    return added;
}
inline int NewTasks(const std::set<int>& before)
{
    return int(NewTaskIds(before).size());
}

inline std::string TaskName(int tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
    std::string name;
    if (std::FILE* file = std::fopen(path, "r"))
    {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof(buffer), file))
            name = buffer;
        std::fclose(file);
    }
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Pushes a job that runs action into record's inbox (the inbox holds its reference) and wakes the record.
inline zelvo::JobRef PushJob(zelvo::CoreThread* record, std::function<void(TestJob*)> action)
{
    zelvo::JobRef job = TestJob::Make(nullptr, std::move(action));
    (void)zelvo::EnsureJobState(TestJob::Of(job)->Part());
    zelvo::AddReference(job.Get());
    EXPECT_TRUE(record->context.inbox.Push(TestJob::Of(job)->Part()));
    zelvo::WakeCoreThread(record);
    return job;
}

// Memory up for every test; the thread layer is each test's own business, and is taken down if left up.
class ThreadLayerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(zelvo::InitMemoryGlobals(false, true, true)); }
    void TearDown() override
    {
        if (zelvo::AreCoreThreadsRunning())
        {
            zelvo::StopCoreThreads();
            zelvo::FreeCoreThreads();
        }
        zelvo::ReleaseDeadCoreThreads(true);
        zelvo::FreeMemoryGlobals(nullptr);
    }
};

} // namespace zelvotest
