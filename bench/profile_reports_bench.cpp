// The three profiling reports of a profile of 10^6 events over 16 threads (an analysed thread with frames that each
// hold a job group and a child scope, 15 workers running the groups' jobs) beside the same lines formatted with
// fmt::format_to and written with fwrite, both from the same analysis and into files; items are report lines.
// The analysis itself has no peer: its rate (events per second) stands alone.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"

#include "zelvo/objectsystem.h"
#include "zelvo/threadprofilinganalysis.h"

using namespace zelvo;

namespace
{

namespace EV = THREAD_PROFILE_EVENT;

// A frame makes 10 + 4 * 15 = 70 events, so FRAMES is 14285 and the profile holds 999950 events,
// just under 10^6.
constexpr Int WORKERS = 15;
// 10 events on the analysed thread and 4 on each worker per frame.
constexpr Int FRAMES = 1000000 / (10 + 4 * WORKERS);

// The events carry the addresses of these texts and not copies, so the texts are static and
// outlive the profile.
const char* const CHILD_NAMES[] = {"Child 0", "Child 1", "Child 2", "Child 3", "Child 4",
                                   "Child 5", "Child 6", "Child 7", "Child 8", "Child 9"};
const char FRAME_NAME[] = "Frame";

// Fields that are not passed stay zero, and two fields of the event are fixed at zero.
ThreadProfileEvent Make(UInt64 time, UInt16 type, UInt64 ptr = 0, UInt16 parameter16 = 0, UInt64 code = 0)
{
    return ThreadProfileEvent{time, type, parameter16, 0, ptr, 0, code, 0};
}

UInt64 Ptr(const void* pointer)
{
    return UInt64(UIntPtr(pointer));
}

// The constructor builds the events and analyses them once. The line count stays 0 until
// CountReportLines has written the reports, which needs the finished analysis.
struct Profile
{
    QueueProfileData data;
    ThreadProfileAnalysis analysis;
    Int64 events = 0;
    Int64 lines = 0;

    Profile()
    {
        // One tick is a microsecond, so the 1000 ticks of a frame make one millisecond.
        data.timerFrequency = 1000000;
        data.cpuPerformanceCoreCount = 8;
        data.cpuVirtualCoreCount = 8;
        data.cpuThreads = 16;
        // Runs to WORKERS inclusive: thread 0 is the analysed one with the worker index -1, and
        // threads 1 to 15 get the indices 0 to 14.
        for (Int t = 0; t <= WORKERS; ++t)
        {
            ThreadProfileData* thread = data.thread.Append();
            thread->SetName(t == 0 ? "Main" : "Worker");
            thread->workerThreadIndex = t - 1;
        }
        for (Int f = 0; f < FRAMES; ++f)
        {
            // Frame f keeps to the ticks from f * 1000 to f * 1000 + 999, so frames never overlap
            // and the events of a thread are appended in order of time.
            const UInt64 base = UInt64(f) * 1000;
            // Starts at 1, so that a group is never 0, the value Make gives an event without a
            // pointer, and it is different in each frame.
            const UInt64 group = UInt64(f + 1);
            const char* child = CHILD_NAMES[f % 10];
            ThreadProfileData& main = data.thread[0];
            // The 0x901 and 0x902 events form pairs with the same pointer, and each carries the
            // time of the other: the frame's first event at 10 names 990, its last at 990 names
            // 10. When a time is moved, its partner has to follow.
            const ThreadProfileEvent frame[] = {
                Make(base + 10, 0x901, Ptr(FRAME_NAME), 1, base + 990),
                Make(base + 20, EV::GROUP_BEGIN, group, 1),
                Make(base + 21, EV::BATCH_DISTRIBUTED_EVENLY, group),
                Make(base + 22, EV::DISTRIBUTION_END),
                Make(base + 22, EV::NESTED_WAIT_BEGIN),
                Make(base + 500, EV::NESTED_WAIT_LEFT),
                Make(base + 600, EV::GROUP_REFERENCE_REMOVED, group),
                Make(base + 700, 0x901, Ptr(child), 1, base + 900),
                Make(base + 900, 0x902, Ptr(child), 1, base + 700),
                Make(base + 990, 0x902, Ptr(FRAME_NAME), 1, base + 10),
            };
            for (const ThreadProfileEvent& event : frame)
                (void)main.event.Append(event);
            for (Int w = 1; w <= WORKERS; ++w)
            {
                ThreadProfileData& worker = data.thread[w];
                // Workers start one tick apart and run for 310 to 450 ticks. The last one begins
                // at 25 + 15 = 40, finishes at 490 and sleeps at 495, still before the main thread
                // leaves its wait at 500.
                const UInt64 begin = base + 25 + UInt64(w);
                const UInt64 end = begin + 300 + UInt64(w * 10);
                (void)worker.event.Append(Make(begin, EV::JOB_TAKEN_BY_THREAD_LOOP, group));
                (void)worker.event.Append(Make(begin, EV::JOB_BEGAN, group));
                (void)worker.event.Append(Make(end, EV::JOB_FINISHED, group));
                (void)worker.event.Append(Make(end + 5, EV::SLEEP_BEGINS));
            }
        }
        // Counted from the arrays and not computed, so the rate of the analysis stays right when
        // the frame layout changes.
        for (const ThreadProfileData& thread : data.thread)
            events += thread.event.GetCount();
        (void)AnalyseProfile(data, analysis);
    }
};

// The reports' files, written through "file" Urls (the object system runs from the first use on).
std::string ReportPath(const char* ending)
{
    // The process id keeps two runs at the same time from writing to each other's files.
    return "/tmp/zelvo_profile_reports_bench_" + std::to_string(getpid()) + ending;
}

using Writer = Result<void> (*)(const ThreadProfileAnalysis&, const OutputStreamRef&);

// True only if the Url was made, the stream opened, the report was written and the stream closed.
Bool WriteReport(const std::string& path, Writer write, const ThreadProfileAnalysis& analysis)
{
    // Initialised on the first call only, so the object system starts once and a failed start is
    // remembered for later calls.
    static const Bool started = StartObjectSystem();
    Url url;
    String text;
    if (!started || !text.SetCString(path.c_str()) || !url.SetSystemPath(text))
        return false;
    Result<OutputStreamRef> stream = url.OpenOutputStream();
    if (!stream)
        return false;
    // The outcome is kept first, so that the stream is closed after a failed write too.
    const Bool written = bool(write(analysis, stream.GetValue()));
    // Close stands on the left of the && because the right side may be skipped; swapped, a failed
    // write would leave out the Close.
    return bool(stream.GetValue().Close()) && written;
}

// The lines of a file (each report line is one write).
Int64 CountLines(const std::string& path)
{
    // Stays 0 for a file that cannot be opened.
    Int64 count = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    {
        // The character is an int so that EOF stays distinct from the byte 0xFF.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
            count += c == '\n' ? 1 : 0;
        std::fclose(file);
    }
    return count;
}

// Writes the three reports once and adds up their lines. Both report benchmarks use this sum as
// their item count, so their rates have the same base.
void CountReportLines(Profile& profile)
{
    const Writer writers[] = {&WriteProfileSummaryText, &WriteProfileSummaryCsv, &WriteProfileDetailsCsv};
    const std::string path = ReportPath("_count.txt");
    for (Writer write : writers)
    {
        // The path is shared by the reports, so each is counted before the next one is written.
        if (WriteReport(path, write, profile.analysis))
            profile.lines += CountLines(path);
    }
    std::remove(path.c_str());
}

// Made by the first benchmark, on the memory model the program runs on, and freed before it goes.
Profile* g_profile = nullptr;

Profile& GetProfile()
{
    // Built on first use, whichever benchmark runs first. Callers fetch it before their timed
    // loop, so neither the building nor the counting is measured. There is no lock, as the
    // benchmarks run on one thread.
    if (!g_profile)
    {
        g_profile = new Profile();
        // A step of its own after the constructor, because it writes reports from the complete
        // analysis.
        CountReportLines(*g_profile);
    }
    return *g_profile;
}

void BM_ProfileReports_Zelvo(benchmark::State& state)
{
    Profile& profile = GetProfile();
    // Writers and paths belong together by index, so a new report needs an entry in both and a new
    // bound in the loop.
    const Writer writers[] = {&WriteProfileSummaryText, &WriteProfileSummaryCsv, &WriteProfileDetailsCsv};
    const std::string paths[] = {ReportPath("_summary.txt"), ReportPath("_summary.csv"), ReportPath("_details.csv")};
    for (auto _ : state)
    {
        for (Int i = 0; i < 3; ++i)
        {
            // Opening and closing the file are part of the time, as in the peer's loop.
            if (!WriteReport(paths[i], writers[i], profile.analysis))
                state.SkipWithError("a report could not be written");
        }
    }
    for (const std::string& path : paths)
        std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * profile.lines);
}
BENCHMARK(BM_ProfileReports_Zelvo)->Unit(benchmark::kMillisecond);

// The peer's lines: formatted into one buffer each, written with one fwrite each.
class FmtLines
{
public:
    // The file is borrowed: the caller opens it and closes it after the last line.
    explicit FmtLines(std::FILE* file) : _file(file) {}
    // A complete line in one call; it discards what is in the buffer, so it must not come between
    // Start and End.
    template <typename... ARGS> void Line(fmt::format_string<ARGS...> format, ARGS&&... values)
    {
        _buffer.clear();
        fmt::format_to(std::back_inserter(_buffer), format, std::forward<ARGS>(values)...);
        _buffer.push_back('\n');
        std::fwrite(_buffer.data(), 1, _buffer.size(), _file);
    }
    // Appends to the current line without writing. A line made of parts needs Start, then its
    // parts, then End.
    template <typename... ARGS> void Part(fmt::format_string<ARGS...> format, ARGS&&... values)
    {
        fmt::format_to(std::back_inserter(_buffer), format, std::forward<ARGS>(values)...);
    }
    // End leaves its text in the buffer, so without this call the next line would begin with the
    // previous one.
    void Start() { _buffer.clear(); }
    void End()
    {
        _buffer.push_back('\n');
        std::fwrite(_buffer.data(), 1, _buffer.size(), _file);
    }

private:
    std::FILE* _file;
    // Clearing keeps the memory, so after the longest line no further allocation is needed.
    fmt::memory_buffer _buffer;
};

// The time text: milliseconds, else microseconds, else nanoseconds, with the given digits.
std::string TimeText(double seconds, int digits)
{
    // 0.0025 s is 2.5 and stays in ms. 0.0000005 s is 0.0005 ms, then 0.5 us, and ends as 500 ns.
    // Zero falls through to ns as well.
    double value = seconds * 1000;
    const char* unit = "ms";
    // The absolute value lets a negative time pick its unit by size.
    if (std::fabs(value) < 1)
    {
        value = seconds * 1e6;
        unit = "us";
        if (std::fabs(value) < 1)
        {
            value = seconds * 1e9;
            unit = "ns";
        }
    }
    // The inner braces take the digits as the precision: 2.5 with one digit gives 2.5 ms, with six
    // digits 2.500000 ms.
    return fmt::format("{:.{}f} {}", value, digits, unit);
}

// The pointer refers into the given string. Passing a temporary works only within one full
// expression, as in the Part calls below; kept in a variable, it would dangle.
const char* Shown(const std::string& name)
{
    return name.empty() ? "unnamed" : name.c_str();
}

std::string Utf8(const String& name)
{
    BaseArray<Char> bytes;
    (void)name.GetCString(bytes);
    // An empty array may have no first element, and a std::string must not be built from a null
    // pointer, hence the empty text. The length comes from the array and not from a terminator.
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", size_t(bytes.GetCount()));
}

// The part of a line shared by the scope list and the execution list. Times are held in seconds,
// so the factor 1000 gives milliseconds and 1e6 microseconds.
void GroupParts(FmtLines& lines, const ScopeTiming& e)
{
    if (e.finalizerDuration != 0)
        lines.Part(" Finalizer {:.2f} ms", e.finalizerDuration * 1000);
    lines.Part(" avg {:.2f} ms min {:.2f} ms max {:.2f} ms", e.kernelAvg * 1000, e.kernelMin * 1000,
               e.kernelMax * 1000);
    lines.Part(" [latency avg {:.2f} us min {:.2f} us max {:.2f} us]", e.latencyAvg * 1e6, e.latencyMin * 1e6,
               e.latencyMax * 1e6);
    // Delays under one microsecond are left out; 0.0000025 s shows as 2.50 us.
    if (e.delayedAvg >= 0.000001)
        lines.Part(" ==> delayed jobs took {:.2f} us", e.delayedAvg * 1e6);
}

void FmtSummaryText(const ThreadProfileAnalysis& a, std::FILE* file)
{
    FmtLines lines(file);
    const ProfileGeneralTotals& t = a.totals;
    // The text ends with a newline of its own and Line adds another, so one write makes two lines,
    // the second one empty.
    lines.Line("============================ General =================================\n");
    lines.Line("Performance cores:  {}", a.cpuPerformanceCoreCount);
    lines.Line("Virtual cores:  {}", a.cpuVirtualCoreCount);
    lines.Line("Efficiency cores:  {}", a.cpuEfficiencyCoreCount);
    lines.Line("Threads used for the queue:  {}", a.cpuThreads);
    lines.Line("");
    lines.Line("Total rendering time:  {:.2f} ms", t.totalTime * 1000);
    // What remains after the threaded time: a total of 10 ms with 4 ms threaded shows 6.00 ms.
    lines.Line("Single-threaded rendering time:  {:.2f} ms", (t.totalTime - t.threadedTime) * 1000);
    lines.Line("Single-threaded finalizer time:  {:.2f} ms", t.finalizerTime * 1000);
    lines.Line("Multithreaded rendering time:  {:.2f} ms", t.multithreadedTime * 1000);
    // Printed with a percent sign and without a factor, so the analysis has to deliver a
    // percentage and not a fraction.
    lines.Line("Multithreaded rendering {:.3f} %", t.multithreadedShare);
    lines.Line("Kernel execution time: {:.2f} ms", t.kernelTime * 1000);
    lines.Line("Worker idle time: {:.2f} ms", t.idleTime * 1000);
    lines.Line("Worker sleep time: {:.2f} ms", t.sleepTime * 1000);
    lines.Line("Threading efficiency {:.3f} %", t.threadingEfficiency);
    lines.Line("Expected scaling would be about {:.3f} x", t.expectedScaling);
    lines.Line("\nTotal rendering time equals single-threaded rendering time plus finalizer time plus multithreaded "
               "rendering time.");
    lines.Line("Threading efficiency is the percentage of multithreaded rendering time during which kernel code is "
               "executed");
    lines.Line("The expected scaling is calculated based on the number of physical performance, efficiency and "
               "virtual cores.");
    lines.Line("This how the scaling should be given the percentage of single-threaded code and the efficiency of "
               "the threading.");
    lines.Line("If your actual scaling is far lower than the expected scaling your code does not scale properly: It "
               "might ");
    lines.Line("contain atomics, mutexes or any other form of synchronisation or is memory-bound and/or out of CPU "
               "caches.");
    lines.Line("No lost events during profiling.");
    lines.Line("\n============================ By Scope =================================\n");
    for (const ScopeTiming& e : a.summary)
    {
        lines.Start();
        lines.Part("{} total {:.2f} ms", Shown(Utf8(e.name)), e.duration * 1000);
        // Scopes without threaded work show only their total; the group figures would say nothing
        // about them.
        if (e.threadedDuration != 0)
        {
            lines.Part(" Threaded {:.2f} ms", e.threadedDuration * 1000);
            GroupParts(lines, e);
            // One value of at least a microsecond is enough to show both.
            if (e.sleep >= 0.000001 || e.idle >= 0.000001)
                lines.Part(" [sleep {:.2f} us idle {:.2f} us]", e.sleep * 1e6, e.idle * 1e6);
        }
        lines.End();
    }
    lines.Line("\n============================ Detailed in Order of Execution =================================\n");
    for (const ScopeTiming& e : a.executionList)
    {
        lines.Start();
        // Indents by depth: an empty text is padded with tabs to the width depth + 1, so depth 0
        // gets one tab and depth 2 gets three.
        lines.Part("{}: {:\t<{}}", TimeText(e.start, 1), "", size_t(e.depth + 1));
        // The self time is the duration without the children: 0.98 ms with 0.20 ms in children
        // shows 0.78 ms.
        lines.Part("{} total {:.2f} ms self {:.2f} ms", Shown(Utf8(e.name)), e.duration * 1000,
                   (e.duration - e.childDuration) * 1000);
        if (e.threadedDuration != 0)
            GroupParts(lines, e);
        lines.End();
    }
}

void FmtSummaryCsv(const ThreadProfileAnalysis& a, std::FILE* file)
{
    FmtLines lines(file);
    lines.Line("Name, Scope Duration (ms), ParallelFor Duration(ms), Single-threaded FinalizerFinalizer Duration(ms), "
               "Kernel Duration (ms), Invocations, Avg. Latency (ms), Avg. Sleep (ms), Avg. Idle (ms)");
    for (const ScopeTiming& e : a.summary)
    {
        const std::string name = Utf8(e.name);
        // Entries without a name and the one called "no scope" get no row here, though the text
        // report lists them.
        if (name.empty() || name == "no scope")
            continue;
        // A double, so the quotients below keep their fractions. Latency, sleep and idle are
        // divided by the invocations, while the kernel average is printed as it is: 0.004 s of
        // sleep over 2 invocations gives 2.000000.
        const double n = double(e.invocations);
        lines.Line("{}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {}, {:.6f}, {:.6f}, {:.6f}", name, e.duration * 1000,
                   e.threadedDuration * 1000, e.finalizerDuration * 1000, e.kernelAvg * 1000, e.invocations,
                   e.latencyAvg * 1000 / n, e.sleep * 1000 / n, e.idle * 1000 / n);
    }
}

// One row per entry of the execution list, none skipped; a missing name leaves its column empty.
// Sleep and idle are not divided by the invocations here, unlike in the summary.
void FmtDetailsCsv(const ThreadProfileAnalysis& a, std::FILE* file)
{
    FmtLines lines(file);
    lines.Line("When (ms), Name, Scope Duration (ms), ParallelFor Duration (ms), Single-Threaded Finalizer Duration "
               "(ms), Avg. Kernel Duration (ms), Min. Kernel Duration (ms), Max. Kernel Duration (ms), Avg. Latency "
               "(ms),  Min. Latency (ms), Max. Latency (ms), Avg. Delayed Execution (ms), Avg. Sleep (ms), Avg. Idle "
               "(ms)");
    for (const ScopeTiming& e : a.executionList)
    {
        // Fourteen columns in the order of the header: the start as text with its own unit, the
        // name, and twelve values in milliseconds. Header, format and arguments must change
        // together.
        lines.Line("{}, {}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, {:.6f}, "
                   "{:.6f}",
                   TimeText(e.start, 6), Utf8(e.name), e.duration * 1000, e.threadedDuration * 1000,
                   e.finalizerDuration * 1000, e.kernelAvg * 1000, e.kernelMin * 1000, e.kernelMax * 1000,
                   e.latencyAvg * 1000, e.latencyMin * 1000, e.latencyMax * 1000, e.delayedAvg * 1000, e.sleep * 1000,
                   e.idle * 1000);
    }
}

void BM_ProfileReports_FmtFwrite(benchmark::State& state)
{
    // This also sets the line count, so the benchmark works when it is the only one selected.
    Profile& profile = GetProfile();
    using Writer = void (*)(const ThreadProfileAnalysis&, std::FILE*);
    const Writer writers[] = {&FmtSummaryText, &FmtSummaryCsv, &FmtDetailsCsv};
    const std::string paths[] = {ReportPath("_fmt_summary.txt"), ReportPath("_fmt_summary.csv"),
                                 ReportPath("_fmt_details.csv")};
    for (auto _ : state)
    {
        for (Int i = 0; i < 3; ++i)
        {
            std::FILE* file = std::fopen(paths[i].c_str(), "wb");
            if (!file)
            {
                state.SkipWithError("a report could not be opened");
                // Leaves only the loop over the reports; after SkipWithError the outer loop ends
                // by itself.
                break;
            }
            writers[i](profile.analysis, file);
            // Closing flushes what stdio still buffers, so the whole output is inside the measured
            // time.
            std::fclose(file);
        }
    }
    for (const std::string& path : paths)
        std::remove(path.c_str());
    // The lines counted in our own reports serve here too, so the ratio of the two rates is the
    // ratio of the times.
    state.SetItemsProcessed(state.iterations() * profile.lines);
}
BENCHMARK(BM_ProfileReports_FmtFwrite)->Unit(benchmark::kMillisecond);

void BM_ProfileAnalysis(benchmark::State& state)
{
    Profile& profile = GetProfile();
    for (auto _ : state)
    {
        // New in each iteration, so no result or memory of an earlier round is reused, and freeing
        // it is timed as well.
        ThreadProfileAnalysis analysis;
        if (!AnalyseProfile(profile.data, analysis))
            state.SkipWithError("the analysis failed");
        // Using the count keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(analysis.executionList.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * profile.events);
}
BENCHMARK(BM_ProfileAnalysis)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(
        argc, argv,
        [](const std::map<std::string, double>& rates)
        {
            // A benchmark that did not run, for instance because of a filter, has the rate 0.
            auto rate = [&](const char* name)
            {
                auto found = rates.find(name);
                return found == rates.end() ? 0.0 : found->second;
            };
            const double ours = rate("BM_ProfileReports_Zelvo");
            const double peer = rate("BM_ProfileReports_FmtFwrite");
            // Without a rate for the peer this prints 0.00 instead of dividing by zero.
            std::printf("reports, ours / fmt::format_to + fwrite: %.2f\n", peer > 0 ? ours / peer : 0.0);
            std::printf("analysis: %.1f million events per second\n", rate("BM_ProfileAnalysis") / 1e6);
            // The pointer is still null if no benchmark asked for the profile, and deleting null
            // does nothing.
            delete g_profile;
            g_profile = nullptr;
        });
}
