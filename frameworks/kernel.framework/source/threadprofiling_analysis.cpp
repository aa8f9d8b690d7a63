// The analysis of a profiling session's events: the scope walk, the execution and summary lists, the General
// totals and the lost events (zelvo/threadprofilinganalysis.h).
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "zelvo/allocator.h"
#include "zelvo/errorbase.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/threadprofilinganalysis.h"

namespace zelvo
{

namespace
{

namespace EV = THREAD_PROFILE_EVENT;

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// 0x900 carries its direction in _parameter16.
constexpr UInt16 GENERIC_SCOPE = 0x900;
// These two are values of _parameter16, not event types.
constexpr UInt16 GENERIC_SCOPE_OPEN = 0x200;
constexpr UInt16 GENERIC_SCOPE_CLOSE = 0x201;

// 1 for an event that opens a scope, -1 for one that closes it, 0 for any other: job group begins and ends, 0x900
// by its _parameter16, class 9 by the low bits of the code.
Int ScopeDirection(const ThreadProfileEvent& event)
{
    // ExpandOne makes a GROUP_BEGIN for each removal event, so the walk needs expanded events: in
    // an unexpanded list the removals would close groups that were never opened.
    if (event._type == EV::GROUP_BEGIN)
        return 1;
    if (event._type == EV::GROUP_REFERENCE_REMOVED)
        return -1;
    // Has to come before the test of the low bits, which are 0 in 0x900 and would answer
    // "neither". Any other _parameter16 leaves the event without a direction.
    if (event._type == GENERIC_SCOPE)
        return event._parameter16 == GENERIC_SCOPE_OPEN ? 1 : (event._parameter16 == GENERIC_SCOPE_CLOSE ? -1 : 0);
    if (ThreadProfileEventClass(event._type) != 0x09)
        return 0;
    // 0x905 ends in 1 and opens, 0x906 ends in 2 and closes; 0 and 3 do neither.
    return (event._type & 3) == 1 ? 1 : ((event._type & 3) == 2 ? -1 : 0);
}

// Seconds per tick; 0 when the frequency is not positive.
Float64 Tick(const QueueProfileData& data)
{
    // Callers multiply by this, so a missing frequency turns all times into 0 instead of dividing
    // by zero. At 10,000,000 ticks per second, 5000 ticks are 0.0005 seconds.
    return data.timerFrequency > 0 ? 1.0 / Float64(data.timerFrequency) : 0.0;
}

Result<void> AppendTiming(void* context, ScopeTiming&& timing)
{
    // The context is the builder that GetSink stored there, so the cast is valid only for sinks
    // made by it.
    return static_cast<ScopeExecutionListBuilder*>(context)->AddScopeTiming(std::move(timing));
}

// Adds the fields from threadedDuration to idle, the figures the job groups below a plain scope give its summary.
void AddThreadedFigures(ScopeTiming& to, const ScopeTiming& from)
{
    // All the figures are added, the minima and maxima too: two groups with kernelMax 2 and 3 give
    // 5. A figure missing from this list would stay out of the summary.
    Float64 ScopeTiming::*const FIGURES[] = {&ScopeTiming::threadedDuration,
                                             &ScopeTiming::finalizerDuration,
                                             &ScopeTiming::kernelAvg,
                                             &ScopeTiming::kernelMin,
                                             &ScopeTiming::kernelMax,
                                             &ScopeTiming::latencyAvg,
                                             &ScopeTiming::latencyMin,
                                             &ScopeTiming::latencyMax,
                                             &ScopeTiming::delayedAvg,
                                             &ScopeTiming::sleep,
                                             &ScopeTiming::idle};
    for (Float64 ScopeTiming::*figure : FIGURES)
        to.*figure += from.*figure;
}

// One open entry of the summary pass: its depth, whether it is a job group, its summary entry (-1 for a group)
// and the figures of the groups below it that are not nested in another group below it.
struct OpenSummaryEntry
{
    Int64 depth = 0;
    Bool threaded = false;
    // An index and not a pointer, because the summary entries can move in memory while this one is
    // still open.
    Int summaryIndex = -1;
    // Only the figures from threadedDuration to idle are used.
    ScopeTiming below;
};

} // namespace

// Lists the threads that have a worker index, in session order. Each entry refers to its thread by
// position in data.thread, so the list is valid only as long as that array is unchanged.
Result<void> BuildWorkerList(const QueueProfileData& data, ProfileWorkerList& workers)
{
    workers.Flush();
    for (Int i = 0; i < data.thread.GetCount(); ++i)
    {
        if (data.thread[i].workerThreadIndex != -1 && !workers.Append(ProfileWorker{i, -1}))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

// Picks the thread whose scopes are analysed: among the threads that are no workers, and worker 0
// if it carries the main queue's name, the one with the most events of class 0x01. The comparison
// is strict, so the first of equals wins: counts 3, 7, 7 give the second thread. Without any such
// event the answer is 0, even for an empty session, so the caller checks for that.
Int SelectAnalysedThread(const QueueProfileData& data)
{
    static const Char MAIN_QUEUE_NAME[] = "Main Thread Queue #0";
    Int best = 0;
    Int64 bestCount = 0;
    for (Int i = 0; i < data.thread.GetCount(); ++i)
    {
        const ThreadProfileData& thread = data.thread[i];
        Bool candidate = thread.workerThreadIndex == -1 ||
                         (thread.workerThreadIndex == 0 && std::strcmp(thread.name, MAIN_QUEUE_NAME) == 0);
        if (!candidate)
            continue;
        Int64 count = 0;
        for (Int e = 0; e < thread.event.GetCount(); ++e)
            count += ThreadProfileEventClass(thread.event[e]._type) == 0x01 ? 1 : 0;
        if (count > bestCount)
        {
            best = i;
            bestCount = count;
        }
    }
    return best;
}

Result<ScopePiece> NextScopePiece(const ThreadProfileData& thread, ScopeWalkState& state)
{
    // Each call answers one piece, the stretch between two neighbouring scope changes, and leaves
    // the state ready for the next. For open A (0), open B (1), close (2), close (3) the pieces
    // are 0-1 in A at depth 0, 1-2 in B at depth 1 and 2-3 in A at depth 0, then the empty piece.
    const Int64 a = state.cursor;
    // A negative cursor marks the end of the walk; further calls keep answering the empty piece.
    if (a < 0)
        return ScopePiece{};
    const Int64 count = thread.event.GetCount();
    Int64 pushed = -1;
    for (Int64 i = a; i < count; ++i)
    {
        const Int direction = ScopeDirection(thread.event[i]);
        if (direction > 0)
        {
            const Int64 open = state.stack.GetCount();
            // A second opening ends the piece that began with the first one. It is not pushed yet:
            // the cursor stays on it, so the next call starts there and pushes it exactly once.
            if (pushed != -1)
            {
                state.cursor = i;
                return ScopePiece{pushed, i, state.current, open - 1, false};
            }
            // Other events lie between the last close and this opening. They form a piece of the
            // enclosing scope, or one without an opening when no scope is open. The opening itself
            // is again left to the next call.
            if (i > a)
            {
                state.cursor = i;
                return ScopePiece{a, i, state.current, open < 2 ? 0 : open - 1, false};
            }
            if (!state.stack.Append(i))
                return OutOfMemory(__LINE__);
            state.current = i;
            pushed = i;
        }
        else if (direction < 0)
        {
            // With nothing open, a close still gives a piece: its depth is -1 and its opening is
            // the current one, -1 on an empty stack.
            const Int64 before = state.stack.GetCount();
            Int64 opening = state.current;
            if (before > 0)
            {
                opening = state.stack.GetLast();
                (void)state.stack.Resize(before - 1);
            }
            state.cursor = i + 1;
            state.current = state.stack.IsEmpty() ? -1 : state.stack.GetLast();
            // If the scope was opened in this call, the piece starts at its opening. Otherwise it
            // starts at a - 1, the close that ended the piece before, so no time is lost between
            // them. A close met before any other scope change gets a first index of -1, which
            // AnalyseScopes skips.
            return ScopePiece{opening >= a ? opening : a - 1, i, opening, before - 1, true};
        }
    }
    // Events after the last scope change form no piece.
    state.cursor = -1;
    return ScopePiece{};
}

// Turns each piece from the walk into a ScopeTiming in seconds since the session's start and hands
// it to the sink. Pieces beginning with a job group's begin also get the figures of the group's
// jobs. The first error, from the walk, the naming or the sink, ends the analysis.
Result<void> AnalyseScopes(const QueueProfileData& data, const ThreadProfileData& analysed, ProfileWorkerList& workers,
                           ScopeWalkFunction walk, ScopeNamingFunction naming, const ScopeTimingSink& sink)
{
    const String jobGroupName = StringFromCString("JobGroup");
    if (!jobGroupName.GetHeldImpl())
        return OutOfMemory(__LINE__);
    const Float64 tick = Tick(data);
    const Int64 count = analysed.event.GetCount();
    ScopeWalkState state;
    JobGroupEndIndex groupEnds;
    // The index of group ends is built at the first group met, so a thread without job groups
    // never pays for it.
    Bool groupEndsReady = false;
    for (;;)
    {
        Result<ScopePiece> next = walk(analysed, state);
        if (!next)
            return next.GetError();
        const ScopePiece piece = next.GetValue();
        if (piece.IsDone())
            return OK;
        // Skips pieces with an end outside the events, such as the first index -1 of a close
        // without an opening.
        if (piece.first < 0 || piece.last < 0 || piece.first >= count || piece.last >= count)
            continue;
        const ThreadProfileEvent& first = analysed.event[piece.first];
        const ThreadProfileEvent& last = analysed.event[piece.last];
        const ThreadProfileEvent* opening =
            piece.opening >= 0 && piece.opening < count ? &analysed.event[piece.opening] : nullptr;

        ScopeTiming timing;
        if (!opening)
            timing.name = String();
        else if (opening->_type == EV::GROUP_BEGIN || opening->_type == EV::GROUP_REFERENCE_REMOVED)
            timing.name = jobGroupName;
        else
        {
            // A name is the null string both for an unnamed scope and for one whose name ran out of memory.
            const RefusedAllocationWatch refusals;
            timing.name = naming(analysed, Int(piece.opening));
            if (refusals.Seen())
                return OutOfMemory(__LINE__);
        }

        const UInt64 s = first._time;
        const UInt64 u = last._time;
        UInt64 e = u;
        // Class 9 begins made by the expansion hold their scope's end time in _code. It widens
        // only e, which decides whether the piece is skipped and how far the job window is
        // searched; the duration still ends at u.
        if (opening && ThreadProfileEventClass(opening->_type) == 0x09)
            e = std::max(u, opening->_code);
        // The start is clamped to the session's start. With a start time of 1000, a piece from 900
        // to 1200 begins at second 0 and lasts 200 ticks. One from 900 to 950 is dropped, unless
        // its e reaches 1000.
        const UInt64 m = std::max(data.startTime, s);
        if (e < m)
            continue;
        timing.depth = piece.depth;
        timing.start = Float64(m - data.startTime) * tick;
        // A piece whose last event lies before its clamped start lasts nothing.
        timing.duration = u > m ? Float64(u - m) * tick : 0.0;
        // Each piece says 1, but AddScopeTiming does not add this up when it joins pieces, so a
        // scope cut up by nested ones still counts once.
        timing.invocations = 1;
        timing.closed = piece.closing ? 1 : 0;

        // Only the piece that starts with the begin event collects the jobs. Later pieces of the
        // same group carry no figures, so nothing is collected twice.
        if (first._type == EV::GROUP_BEGIN)
        {
            if (!groupEndsReady)
            {
                if (Result<void> made = groupEnds.Init(analysed); !made)
                    return made;
                groupEndsReady = true;
            }
            JobGroupWindowIndexes indexes;
            if (FindJobGroupWindow(analysed, Int(piece.first), e, indexes, &groupEnds))
            {
                JobGroupWindow window;
                if (Result<void> collected = CollectJobWindow(data, analysed, indexes, workers, window); !collected)
                    return collected;
                ComputeJobStatistics(window, tick, timing);
                timing.threadedDuration =
                    window.windowEnd > window.windowBegin ? Float64(window.windowEnd - window.windowBegin) * tick : 0;
                // The child time is the largest of maximum, average and minimum kernel time that
                // fits into the group's duration. With a duration of 4, a maximum of 5 and an
                // average of 3, it is 3; the minimum is taken unchecked.
                if (timing.kernelMax <= timing.threadedDuration)
                    timing.childDuration = timing.kernelMax;
                else if (timing.kernelAvg <= timing.threadedDuration)
                    timing.childDuration = timing.kernelAvg;
                else
                    timing.childDuration = timing.kernelMin;
            }
        }
        if (Result<void> taken = sink.function(sink.context, std::move(timing)); !taken)
            return taken;
    }
}

ScopeExecutionListBuilder::ScopeExecutionListBuilder()
{
    _root.name = StringFromCString("rootScope");
}

ScopeTimingSink ScopeExecutionListBuilder::GetSink()
{
    // The sink holds a plain pointer to this builder, which must outlive its use.
    return ScopeTimingSink{this, &AppendTiming};
}

void ScopeExecutionListBuilder::Pop()
{
    // The marker at the bottom stays.
    if (_stack.GetCount() < 2)
        return;
    const Int64 popped = _stack.GetLast();
    (void)_stack.Resize(_stack.GetCount() - 1);
    ScopeTiming& top = Entry(_stack.GetLast());
    // A finished entry counts as child time of the one around it. Job groups are left out, as
    // AnalyseScopes already set their child time from the kernel figures.
    if (top.threadedDuration == 0)
        top.childDuration += Entry(popped).duration;
}

Result<void> ScopeExecutionListBuilder::AddScopeTiming(ScopeTiming&& timing)
{
    // The stack holds positions in _list, with the marker -1 at the bottom. It is placed by the
    // first timing.
    if (_stack.IsEmpty() && !_stack.Append(-1))
        return OutOfMemory(__LINE__);
    // The constructor has no way to report the root name it ran out of memory for: the first timing does.
    if (!_root.name.GetHeldImpl())
        return OutOfMemory(__LINE__);
    // One Pop is enough because the walk goes up by one level at a time. Take A from 0 to 3 around
    // B from 1 to 2. A's second piece pops B, which adds 1 to A's child time, then matches A by
    // name and stretches it to 3.
    if (timing.depth < _depth)
        Pop();
    ScopeTiming& top = Entry(_stack.GetLast());
    // A closed entry takes no more pieces, so a second call of the same function right after the
    // first becomes its own entry.
    if (!top.name.IsEqual(timing.name) || top.closed)
    {
        // A sibling replaces the entry before it at the same depth, which is credited to the
        // parent first.
        if (timing.depth == _depth)
            Pop();
        const Int64 depth = timing.depth;
        // Room on the stack is secured before the list grows, so the append to the stack below
        // cannot fail and leave an entry that the stack does not know.
        if (!_stack.SetCapacityHint(_stack.GetCount() + 1))
            return OutOfMemory(__LINE__);
        if (!_list.Append(std::move(timing)))
            return OutOfMemory(__LINE__);
        (void)_stack.Append(_list.GetCount() - 1);
        _depth = depth;
        return OK;
    }
    // Measured from the entry's start to the end of this piece, so the time of the scopes nested
    // in between is included.
    top.duration = timing.start + timing.duration - top.start;
    if (timing.closed)
        top.closed = 1;
    _depth = timing.depth;
    return OK;
}

Result<void> SummarizeByName(const ScopeTimingList& executionList, ScopeTimingList& summary)
{
    // The summary is emptied at once but filled only at the very end, so an error leaves it empty.
    summary.Flush();
    ScopeTimingList entries;
    // The first entry of each name hash, and per entry the next one of the same hash.
    HashMap<UInt64, Int> firstOfHash;
    BaseArray<Int> nextOfHash;
    BaseArray<OpenSummaryEntry> open;

    // Closes the innermost open entry: a plain one keeps the groups below it and hands them up, a group hands up
    // its own figures.
    auto close = [&]()
    {
        // Figures climb through plain entries and stop at a group. For Outer > Group > Inner > a
        // second group, the second group's figures reach Inner but not Outer, which gets Group's
        // own figures only.
        OpenSummaryEntry& done = open.GetLast();
        if (!done.threaded)
            AddThreadedFigures(entries[done.summaryIndex], done.below);
        if (open.GetCount() > 1 && !open[open.GetCount() - 2].threaded)
            AddThreadedFigures(open[open.GetCount() - 2].below, done.below);
        (void)open.Resize(open.GetCount() - 1);
    };

    for (const ScopeTiming& entry : executionList)
    {
        // An entry at the same or a lower depth ends all those at or below its level, so what
        // stays open are exactly its ancestors.
        while (!open.IsEmpty() && open.GetLast().depth >= entry.depth)
            close();
        OpenSummaryEntry* opened = open.Append();
        if (!opened)
            return OutOfMemory(__LINE__);
        opened->depth = entry.depth;
        opened->threaded = entry.IsThreaded();
        if (entry.IsThreaded())
        {
            // A group stands for its own figures in the entries above it; the groups inside it do not count there.
            AddThreadedFigures(opened->below, entry);
        }
        else
        {
            const UInt64 hash = entry.name.GetHashCode();
            Int index = -1;
            if (const Int* found = firstOfHash.FindValue(hash))
            {
                // Different names can share a hash, so the chain is followed and the names
                // themselves are compared.
                for (Int i = *found; i >= 0; i = nextOfHash[i])
                {
                    if (entries[i].name.IsEqual(entry.name))
                    {
                        index = i;
                        break;
                    }
                }
            }
            if (index < 0)
            {
                ScopeTiming* added = entries.Append();
                // nextOfHash grows together with entries, so one index serves both.
                if (!added || !nextOfHash.Append(-1))
                    return OutOfMemory(__LINE__);
                index = entries.GetCount() - 1;
                added->name = entry.name;
                Bool created = false;
                auto* slot = firstOfHash.InsertEntry(hash, created);
                if (!slot)
                    return OutOfMemory(__LINE__);
                // The new entry becomes the head of the chain and points to the former head. If
                // entry 5 has the hash of entry 2, nextOfHash[5] is 2 and the map answers 5.
                if (!created)
                    nextOfHash[index] = slot->GetValue();
                slot->GetValue() = index;
            }
            ScopeTiming& sum = entries[index];
            sum.duration += entry.duration;
            sum.childDuration += entry.childDuration;
            AddThreadedFigures(sum, entry);
            sum.invocations += entry.invocations;
            opened->summaryIndex = index;
        }
    }
    while (!open.IsEmpty())
        close();

    BaseArray<Int> order;
    if (!order.Resize(entries.GetCount()))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < order.GetCount(); ++i)
        order[i] = i;
    // Sorts positions rather than the entries. Being stable, it keeps names that compare equal in
    // the order of their first appearance.
    std::stable_sort(order.begin(), order.end(),
                     [&](Int a, Int b) {
                         return entries[a].name.ComparePart(entries[b].name, CompareMode::CHARACTERS_NUMBERS) ==
                                COMPARERESULT::LESS;
                     });
    if (!summary.SetCapacityHint(entries.GetCount()))
        return OutOfMemory(__LINE__);
    // Each position occurs once in order, so no entry is moved twice; the capacity was secured
    // above.
    for (Int i : order)
        (void)summary.Append(std::move(entries[i]));
    return OK;
}

// An empty execution list leaves the times at their defaults, but the core and event counts are
// still worked out.
ProfileGeneralTotals ComputeGeneralTotals(const QueueProfileData& data, const ScopeTimingList& executionList)
{
    ProfileGeneralTotals totals;
    if (!executionList.IsEmpty())
    {
        Float64 first = DBL_MAX;
        Float64 last = 0;
        for (const ScopeTiming& entry : executionList)
        {
            first = std::min(first, entry.start);
            last = std::max(last, entry.start + entry.duration);
            if (!entry.IsThreaded())
                continue;
            totals.threadedTime += entry.threadedDuration;
            totals.finalizerTime += entry.finalizerDuration;
            totals.kernelTime += entry.kernelAvg;
            totals.idleTime += entry.idle;
            totals.sleepTime += entry.sleep;
        }
        totals.firstSecond = first;
        totals.lastSecond = last;
        totals.totalTime = last - first;
        totals.multithreadedTime = totals.threadedTime - totals.finalizerTime;
    }

    const Int64 p = data.cpuPerformanceCoreCount;
    const Int64 v = data.cpuVirtualCoreCount;
    const Int64 e = data.cpuEfficiencyCoreCount;
    const Int64 t = data.cpuThreads;
    if (t == 0)
    {
        totals.performanceCoresUsed = p - v;
        totals.virtualCoresUsed = v;
        totals.efficiencyCoresUsed = e;
    }
    else
    {
        // Threads go to the performance cores first, and used is capped at t, so r is not
        // negative. With p 16, v 8 and t 20, 8 performance cores are used, 12 threads remain and 8
        // of them take the virtual cores.
        const Int64 used = std::min(p == v ? p : p - v, t);
        const Int64 r = t - used;
        totals.performanceCoresUsed = used;
        totals.remainingThreads = r;
        totals.virtualCoresUsed = v == 0 ? 0 : std::min(r, v);
        totals.efficiencyCoresUsed = e == 0 ? 0 : std::min(e, r - (r > v ? v : 0));
    }

    const Float64 d = totals.totalTime;
    const Float64 mt = totals.multithreadedTime;
    const Float64 k = totals.kernelTime;
    if (d != 0)
    {
        // A virtual core counts as 0.2 and an efficiency core as 0.3 of a performance core. With 8
        // of each of the first two kinds needed, 8 performance, 8 virtual and 4 efficiency cores
        // weigh 10.8. For d 10, mt 4 and k 3 the expected scaling is (6 + 32.4) / 10 = 3.84.
        const Float64 cores = 0.2 * Float64(totals.virtualCoresUsed) + 0.3 * Float64(totals.efficiencyCoresUsed) +
                              Float64(totals.performanceCoresUsed);
        totals.expectedScaling = (d - mt + k * cores) / d;
        totals.multithreadedShare = mt / d * 100.0;
    }
    if (mt != 0)
        totals.threadingEfficiency = k / mt * 100.0;
    // Counts the events of all threads, not just the analysed one.
    for (const ThreadProfileData& thread : data.thread)
        totals.totalEvents += thread.event.GetCount();
    return totals;
}

ProfileLostEvents CountLostEvents(const QueueProfileData& data, Float64 firstSecond, Float64 lastSecond)
{
    const Float64 tick = Tick(data);
    ProfileLostEvents lost;
    UInt64 longest = 0;
    for (const ThreadProfileData& thread : data.thread)
    {
        UInt64 threadLost = 0;
        const Int count = thread.event.GetCount();
        // Starts at 1 because a loss is measured from the event before it.
        for (Int i = 1; i < count; ++i)
        {
            const ThreadProfileEvent& event = thread.event[i];
            if (event._type != EV::EVENTS_LOST)
                continue;
            // The signed distance from the start, so that an event before it stays outside the span.
            const Float64 x = Float64(Int64(event._time - data.startTime)) * tick;
            // Both ends of the span count as inside.
            if (x < firstSecond || x > lastSecond)
                continue;
            lost.count += event._parameter32;
            const UInt64 previous = thread.event[i - 1]._time;
            // Times of neighbouring events need not ascend, so a gap that would be negative counts
            // as 0 instead of wrapping around.
            threadLost += event._time > previous ? event._time - previous : 0;
        }
        // The counts are summed over all threads, but the duration is that of the worst thread,
        // since losses on several threads can overlap in time. Gaps of 30 and 20 ticks on one
        // thread and 40 on another give 50.
        longest = std::max(longest, threadLost);
    }
    lost.duration = Float64(longest) * tick;
    return lost;
}

Result<void> AnalyseProfile(const QueueProfileData& data, ThreadProfileAnalysis& analysis, ScopeWalkFunction walk,
                            ScopeNamingFunction naming)
{
    analysis.cpuPerformanceCoreCount = data.cpuPerformanceCoreCount;
    analysis.cpuVirtualCoreCount = data.cpuVirtualCoreCount;
    analysis.cpuEfficiencyCoreCount = data.cpuEfficiencyCoreCount;
    analysis.cpuThreads = data.cpuThreads;
    ProfileWorkerList workers;
    if (Result<void> built = BuildWorkerList(data, workers); !built)
        return built;
    ScopeExecutionListBuilder builder;
    // SelectAnalysedThread answers 0 for an empty session too, where there is no thread to read.
    // The steps below then work on an empty list.
    if (!data.thread.IsEmpty())
    {
        const ThreadProfileData& analysed = data.thread[SelectAnalysedThread(data)];
        if (Result<void> done = AnalyseScopes(data, analysed, workers, walk, naming, builder.GetSink()); !done)
            return done;
    }
    analysis.executionList = std::move(builder.GetList());
    // The order matters: the summary and the totals read the execution list, and the lost events
    // are counted in the span the totals found. After an error the analysis is only partly filled.
    if (Result<void> summed = SummarizeByName(analysis.executionList, analysis.summary); !summed)
        return summed;
    analysis.totals = ComputeGeneralTotals(data, analysis.executionList);
    analysis.lost = CountLostEvents(data, analysis.totals.firstSecond, analysis.totals.lastSecond);
    return OK;
}

} // namespace zelvo
