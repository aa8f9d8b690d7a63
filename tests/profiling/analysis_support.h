// What the analysis, job statistics and report tests share: sessions made in memory with a clock of one tick per
// microsecond, the events of scopes, job groups and jobs in their expanded form, and an output stream in memory
// that can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/threadprofilinganalysis.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo_test/stringtext.h"

namespace zelvotest
{

namespace EV = zelvo::THREAD_PROFILE_EVENT;

// One tick per microsecond, so that event times read as microseconds.
inline constexpr zelvo::Int64 MICROSECOND_CLOCK = 1000000;

inline zelvo::UInt64 Ptr(const void* pointer)
{
    return zelvo::UInt64(zelvo::UIntPtr(pointer));
}

// A scope named by a UTF-8 text, opened at open and closed at close (the expansion puts the close time into the
// open's code word and the open time into the close's).
inline zelvo::ThreadProfileEvent ScopeOpen(zelvo::UInt64 open, const char* name, zelvo::UInt64 close)
{
    return zelvo::ThreadProfileEvent{open, 0x901, 1, 0, Ptr(name), 0, close, 0};
}
inline zelvo::ThreadProfileEvent ScopeClose(zelvo::UInt64 close, const char* name, zelvo::UInt64 open)
{
    return zelvo::ThreadProfileEvent{close, 0x902, 1, 0, Ptr(name), 0, open, 0};
}
// Any other event: its time, code and pointer parameter.
inline zelvo::ThreadProfileEvent Event(zelvo::UInt64 time, zelvo::UInt16 type, zelvo::UInt64 parameterPtr = 0,
                                       zelvo::UInt16 parameter16 = 0, zelvo::UInt32 parameter32 = 0)
{
    return zelvo::ThreadProfileEvent{time, type, parameter16, parameter32, parameterPtr, 0, 0, 0};
}

// A session's data made in memory.
class ProfileFixture
{
public:
    ProfileFixture() { data.timerFrequency = MICROSECOND_CLOCK; }

    // A new thread entry; its address stays valid until the next one is added.
    zelvo::ThreadProfileData& AddThread(const char* name, zelvo::Int64 workerIndex)
    {
        zelvo::ThreadProfileData* thread = data.thread.Append();
        EXPECT_NE(thread, nullptr);
        thread->SetName(name);
        thread->workerThreadIndex = workerIndex;
        return *thread;
    }
    static void Add(zelvo::ThreadProfileData& thread, std::initializer_list<zelvo::ThreadProfileEvent> events)
    {
        for (const zelvo::ThreadProfileEvent& event : events)
            EXPECT_NE(thread.event.Append(event), nullptr);
    }
    // One job run of owner on a worker: taken and begun at begin, finished at end.
    static void AddRun(zelvo::ThreadProfileData& worker, zelvo::UInt64 begin, zelvo::UInt64 end, zelvo::UInt64 owner)
    {
        Add(worker, {Event(begin, EV::JOB_TAKEN_BY_THREAD_LOOP, owner), Event(begin, EV::JOB_BEGAN, owner),
                     Event(end, EV::JOB_FINISHED, owner)});
    }
    void SetCores(zelvo::Int16 performance, zelvo::Int16 virtualCores, zelvo::Int16 efficiency, zelvo::Int16 threads)
    {
        data.cpuPerformanceCoreCount = performance;
        data.cpuVirtualCoreCount = virtualCores;
        data.cpuEfficiencyCoreCount = efficiency;
        data.cpuThreads = threads;
    }

    // The execution list of the analysed thread.
    zelvo::ScopeTimingList ExecutionList()
    {
        zelvo::ProfileWorkerList workers;
        EXPECT_TRUE(zelvo::BuildWorkerList(data, workers));
        zelvo::ScopeExecutionListBuilder builder;
        const zelvo::ThreadProfileData& analysed = data.thread[zelvo::SelectAnalysedThread(data)];
        EXPECT_TRUE(zelvo::AnalyseScopes(data, analysed, workers, &zelvo::NextScopePiece, &zelvo::GetScopeName,
                                         builder.GetSink()));
        return std::move(builder.GetList());
    }

    zelvo::QueueProfileData data;
};

inline std::string Name(const zelvo::ScopeTiming& timing)
{
    return Utf8(timing.name);
}

// Bytes written in memory; with a limit, every write after that many fails (nothing of it kept).
using MemoryOutputStream = MemoryOutput;

} // namespace zelvotest
