// The analysis of a stopped profiling session: the scope walk over the analysed thread's events, the timed scopes
// in order of execution and summed by name, the figures of the job groups that the workers ran, the General
// totals and the lost events, and the three text reports written from them.
//
// All event times are time-stamp counter ticks; the results are seconds (ticks divided by timerFrequency, 0 for
// every time when the frequency is not positive). The analysis runs on the caller's thread over data that no
// longer records and takes no locks.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/iostream.h"
#include "zelvo/hashmap.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/threadprofiling.h"

namespace zelvo
{

// One piece of the scope walk: the events [first, last], the event that opened the scope (-1 when none), the
// nesting depth, and whether the piece ends at the scope's closing event. The walk is done at (-1, -1).
struct ScopePiece
{
    Int64 first = -1;
    Int64 last = -1;
    Int64 opening = -1;
    Int64 depth = 0;
    Bool closing = false;

    Bool IsDone() const { return first == -1 && last == -1; }
};

// Where the walk over one thread stands: the next search starts at the cursor (-1: done), the innermost open
// scope's opening event and the opening events of the open scopes.
struct ScopeWalkState
{
    Int64 cursor = 0;
    Int64 current = -1;
    BaseArray<Int64> stack;
};

// One entry of the execution list and of the summary list; seconds unless said otherwise. An entry is threaded
// when its threadedDuration is not 0.
struct ScopeTiming
{
    String name;
    Int64 depth = 0;
    // Since the session's startTime.
    Float64 start = 0;
    Float64 duration = 0;
    // Plain scopes: the summed duration of the direct children; job groups: the chosen kernel time.
    Float64 childDuration = 0;
    // How long a job group was open; 0 for plain scopes.
    Float64 threadedDuration = 0;
    Float64 finalizerDuration = 0;
    // Job execution per thread.
    Float64 kernelAvg = 0;
    Float64 kernelMin = 0;
    Float64 kernelMax = 0;
    // Before jobs began.
    Float64 latencyAvg = 0;
    Float64 latencyMin = 0;
    Float64 latencyMax = 0;
    // Job execution after the group closed, per late job.
    Float64 delayedAvg = 0;
    Float64 sleep = 0;
    Float64 idle = 0;
    // 1 for an entry of the execution list, summed in the summary list.
    Int64 invocations = 0;
    // Set when the entry's last piece ended at the scope's closing event.
    UChar closed = 0;

    Bool IsThreaded() const { return threadedDuration != 0; }
};

using ScopeTimingList = BaseArray<ScopeTiming>;

// One worker thread entry of the data and the last of its events used by an earlier job group (-1: none). The
// cursors only move forward, so that each group's search starts behind the events earlier groups used.
struct ProfileWorker
{
    Int threadIndex = 0;
    Int64 cursor = -1;
};

using ProfileWorkerList = BaseArray<ProfileWorker>;

// The thread entries whose workerThreadIndex is not -1, in the order of the entries.
[[nodiscard]] Result<void> BuildWorkerList(const QueueProfileData& data, ProfileWorkerList& workers);

// The thread entry analysed: of the entries with workerThreadIndex -1 and the entry of index 0 named exactly
// "Main Thread Queue #0", the one with the most class-1 events (the first on ties); 0 when none has any.
[[nodiscard]] Int SelectAnalysedThread(const QueueProfileData& data);

// The next piece of the walk over thread's events (openers: class-9 opening events, 0x900 with _parameter16 0x200
// and 0x111; closers: class-9 closing events, 0x900 with _parameter16 0x201 and 0x112). A scope with children comes
// back as its part before the first child, each child, the parts between them and its last part. OutOfMemoryError
// when the stack cannot grow.
[[nodiscard]] Result<ScopePiece> NextScopePiece(const ThreadProfileData& thread, ScopeWalkState& state);

using ScopeWalkFunction = Result<ScopePiece> (*)(const ThreadProfileData& thread, ScopeWalkState& state);
using ScopeNamingFunction = String (*)(const ThreadProfileData& thread, Int index);

// Where AnalyseScopes hands every kept piece.
struct ScopeTimingSink
{
    void* context = nullptr;
    Result<void> (*function)(void* context, ScopeTiming&& timing) = nullptr;
};

// The timed pieces of the analysed thread, in walk order, to the sink: named "" without an opening event,
// "JobGroup" for a job group, otherwise by naming; a piece ending before the session's start is dropped; a job
// group with its window on the analysed thread gets the figures of its jobs (CollectJobWindow,
// ComputeJobStatistics). The first error of the walk, the job collection or the sink ends the analysis.
[[nodiscard]] Result<void> AnalyseScopes(const QueueProfileData& data, const ThreadProfileData& analysed,
                                         ProfileWorkerList& workers, ScopeWalkFunction walk, ScopeNamingFunction naming,
                                         const ScopeTimingSink& sink);

// Builds the execution list from the pieces: the pieces of one scope merge into one entry spanning from its first
// to its last piece, followed by its children; a plain entry's childDuration sums its direct children.
class ScopeExecutionListBuilder
{
public:
    ScopeExecutionListBuilder();

    [[nodiscard]] Result<void> AddScopeTiming(ScopeTiming&& timing);
    // This builder as AnalyseScopes' sink.
    ScopeTimingSink GetSink();

    ScopeTimingList& GetList() { return _list; }
    // The marker entry below the outermost scopes ("rootScope"; its childDuration sums theirs).
    const ScopeTiming& GetRoot() const { return _root; }

private:
    ScopeTiming& Entry(Int64 index) { return index < 0 ? _root : _list[index]; }
    void Pop();

    ScopeTimingList _list;
    ScopeTiming _root;
    BaseArray<Int64> _stack;
    Int64 _depth = -1;
};

// The summary list of an execution list: one entry per name (an empty name is one name), the plain entries'
// fields summed, with the threaded figures of the job groups below them (a group nested in a group counts for
// the outer one only), sorted by name with runs of digits compared by value. OutOfMemoryError when short.
[[nodiscard]] Result<void> SummarizeByName(const ScopeTimingList& executionList, ScopeTimingList& summary);

// The figures of the report's "General" section.
struct ProfileGeneralTotals
{
    // O and P: the first and the last second of the execution list; D = P - O.
    Float64 firstSecond = 0;
    Float64 lastSecond = 0;
    Float64 totalTime = 0;
    // Over the threaded entries: T, F, K, I, S, and M = T - F.
    Float64 threadedTime = 0;
    Float64 finalizerTime = 0;
    Float64 kernelTime = 0;
    Float64 idleTime = 0;
    Float64 sleepTime = 0;
    Float64 multithreadedTime = 0;
    // The cores the queue's threads ran on: performance, the threads left, virtual and efficiency.
    Int64 performanceCoresUsed = 0;
    Int64 remainingThreads = 0;
    Int64 virtualCoresUsed = 0;
    Int64 efficiencyCoresUsed = 0;
    Float64 expectedScaling = 0;
    // Percentages.
    Float64 multithreadedShare = 0;
    Float64 threadingEfficiency = 0;
    Int64 totalEvents = 0;
};

// The totals over the execution list; an empty list gives 0 everywhere (O = P = 0).
[[nodiscard]] ProfileGeneralTotals ComputeGeneralTotals(const QueueProfileData& data,
                                                        const ScopeTimingList& executionList);

struct ProfileLostEvents
{
    Int64 count = 0;
    // The largest thread's lost time.
    Float64 duration = 0;
};

// The 0x001 events within [first, last] seconds (a thread's first event never counts): the summed counts and the
// largest per-thread distance to the events before them.
[[nodiscard]] ProfileLostEvents CountLostEvents(const QueueProfileData& data, Float64 firstSecond, Float64 lastSecond);

// ---------------------------------------------------------------------------------------------------------
// Job group statistics
// ---------------------------------------------------------------------------------------------------------

// The 0x111 and 0x112 events of one job group on the analysed thread.
struct JobGroupWindowIndexes
{
    Int begin = -1;
    Int end = -1;
};

// The 0x112 events of a thread by the group they end, so that finding a group's end does not scan the rest of
// the thread.
class JobGroupEndIndex
{
public:
    [[nodiscard]] Result<void> Init(const ThreadProfileData& thread);
    // The first 0x112 of group after index; -1 when there is none.
    Int FindEnd(UInt64 group, Int after) const;

private:
    HashMap<UInt64, BaseArray<Int>> _ends;
};

// From index start on, the first 0x111 event unless an event later than endTime or the end of the events comes
// first, and the next 0x112 of the same group behind it (through index when given); false when either is missing.
[[nodiscard]] Bool FindJobGroupWindow(const ThreadProfileData& thread, Int start, UInt64 endTime,
                                      JobGroupWindowIndexes& window, const JobGroupEndIndex* index = nullptr);

// One job run on one worker within a job group, in ticks (0: none).
struct JobRun
{
    UInt64 sleepBefore = 0;
    UInt64 taken = 0;
    UInt64 begin = 0;
    UInt64 end = 0;
    UInt64 sleepAfter = 0;
};

struct JobGroupWindow
{
    // One run list per worker, in the order of the worker list.
    BaseArray<BaseArray<JobRun>> runs;
    UInt64 windowBegin = 0;
    UInt64 enqueueTime = 0;
    UInt64 enqueueEnd = 0;
    UInt64 parallelBegin = 0;
    UInt64 parallelEnd = 0;
    UInt64 sleepBegin = 0;
    UInt64 sleepEnd = 0;
    UInt64 windowEnd = 0;
    Bool finalizer = false;
    Int16 cpuThreads = 0;
};

// The runs of the group's jobs on every worker (the jobs of the owners enqueued by 0x10D events in the window),
// advancing the workers' cursors. Workers' events out of time order write one critical line per window and are
// taken as they are. OutOfMemoryError when short.
[[nodiscard]] Result<void> CollectJobWindow(const QueueProfileData& data, const ThreadProfileData& analysed,
                                            JobGroupWindowIndexes indexes, ProfileWorkerList& workers,
                                            JobGroupWindow& window);

// The group's figures in seconds (tick: seconds per tick) into timing's finalizerDuration, kernelAvg, kernelMin,
// kernelMax, latencyAvg, latencyMin, latencyMax, delayedAvg, sleep and idle.
void ComputeJobStatistics(const JobGroupWindow& window, Float64 tick, ScopeTiming& timing);

// ---------------------------------------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------------------------------------

// What the reports are written from.
struct ThreadProfileAnalysis
{
    ScopeTimingList executionList;
    ScopeTimingList summary;
    ProfileGeneralTotals totals;
    ProfileLostEvents lost;
    Int16 cpuPerformanceCoreCount = 0;
    Int16 cpuVirtualCoreCount = 0;
    Int16 cpuEfficiencyCoreCount = 0;
    Int16 cpuThreads = 0;
};

// The worker list, the analysed thread, AnalyseScopes into the execution list, then the summary, the totals and
// the lost events over the list's span.
[[nodiscard]] Result<void> AnalyseProfile(const QueueProfileData& data, ThreadProfileAnalysis& analysis,
                                          ScopeWalkFunction walk = &NextScopePiece,
                                          ScopeNamingFunction naming = &GetScopeName);

// Seconds as milliseconds and as microseconds, saturating: a value too large to be multiplied gives the largest
// finite double when it is that value and half of it otherwise.
[[nodiscard]] Float64 SecondsToMilliseconds(Float64 seconds);
[[nodiscard]] Float64 SecondsToMicroseconds(Float64 seconds);

// The three reports, each line UTF-8 and ended by one line feed. The first failed write ends the report and is
// returned.
[[nodiscard]] Result<void> WriteProfileSummaryText(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream);
[[nodiscard]] Result<void> WriteProfileSummaryCsv(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream);
[[nodiscard]] Result<void> WriteProfileDetailsCsv(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream);

// The Url of a report beside the profile: the name without its suffix and with ending appended ("profile.prf"
// with "_summary.txt" gives "profile_summary.txt").
[[nodiscard]] Result<Url> MakeProfileReportUrl(const Url& profile, const Char* ending);

// Analyses the data and writes "_summary.txt", "_summary.csv" and "_details.csv" beside url, in that order. The
// analysis' error comes before any file is opened; the first error of a file ends the call, the files written
// before it stay.
[[nodiscard]] Result<void> WriteProfileReports(const QueueProfileData& data, const Url& url,
                                               ScopeWalkFunction walk = &NextScopePiece);

} // namespace zelvo
