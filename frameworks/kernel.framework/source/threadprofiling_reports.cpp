// The profiling reports: "_summary.txt", "_summary.csv" and "_details.csv" written from the analysis of a session
// (zelvo/threadprofilinganalysis.h).
#include "zelvo/formatargs.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadprofilinganalysis.h"
#include "zelvo/timevalue.h"

#include <cfloat>

namespace zelvo
{

namespace
{

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// The largest values that can still be shown in the smaller unit.
constexpr Float64 MILLISECOND_LIMIT = 1.7976931348623156e305;
constexpr Float64 MICROSECOND_LIMIT = 1.7976931348623154e302;

// Keeps the product from overflowing to infinity. DBL_MAX stays DBL_MAX, so it can still be told
// from other values too large to convert, which become half of it: 1e306 seconds in milliseconds
// give DBL_MAX / 2, while 0.25 seconds give 250.
Float64 Saturate(Float64 seconds, Float64 factor, Float64 limit)
{
    if (seconds >= limit)
        return seconds == DBL_MAX ? DBL_MAX : DBL_MAX / 2;
    return seconds * factor;
}

// "@" of a time in seconds as a time text (the placeholder's options are its number format).
void FormatTimeText(String& result, const void* value, const FormatStatement* statement)
{
    result = TimeValue::ToString(TimeValue{*static_cast<const Float64*>(value)}, statement);
}

// Wrapping the seconds in a type of their own selects the Argument overload that prints a time
// text; a bare Float64 is printed as a number.
struct TimeText
{
    Float64 seconds;
};

// The argument is made from the address of the member, so the TimeText has to live until the text
// is formatted. A temporary in the call to Part or Line lasts long enough.
FormatArgument Argument(const TimeText& time)
{
    return MakeFormatArgumentWithFormatter(&time.seconds, &FormatTimeText);
}
// Both overloads have to stand ahead of ReportLines: for built-in types such as Float64, a
// template finds only functions declared before it.
template <typename T> FormatArgument Argument(const T& value)
{
    return MakeFormatArgument(value);
}

// One report's lines: each is put together from formatted parts and written with its line feed in one write; the
// first failed write is kept and ends the report.
class ReportLines
{
public:
    // Only a reference to the stream is kept, so the stream has to outlive this object.
    explicit ReportLines(const OutputStreamRef& stream) : _stream(stream) {}

    // Adds text to the pending line without writing it. Once something has failed it does nothing,
    // so calls can be chained and the result checked once, at End.
    template <typename... ARGS> ReportLines& Part(const Char* format, const ARGS&... values)
    {
        // A Result is true while it holds OK, so this test means that an error is already kept.
        if (!_error)
            return *this;
        FormattedString* formatted;
        // An array without elements is not allowed in C++, hence the separate call for a format
        // without values.
        if constexpr (sizeof...(ARGS) == 0)
        {
            formatted = FormatWithArgs(format, 0, nullptr);
        }
        else
        {
            const FormatArgument arguments[] = {Argument(values)...};
            formatted = FormatWithArgs(format, Int(sizeof...(ARGS)), arguments);
        }
        return Formatted(formatted);
    }

    // A name as a field of a comma-separated line: as it is, or in double quotes (inner ones doubled) when it
    // holds a comma, a double quote or a line break. Valid until the next call.
    const String& CsvField(const String& name)
    {
        // Clears the bytes of the previous name, as the buffer is reused from line to line.
        _bytes.Flush();
        if (!_error || name.IsEmpty())
            return name;
        // On failure the plain name is returned, but the kept error stops Part from using it and
        // comes out at End.
        if (!name.GetCString(_bytes))
        {
            _error = OutOfMemory(__LINE__);
            return name;
        }
        const Int length = _bytes.GetCount();
        Bool quote = false;
        for (Int i = 0; i < length && !quote; ++i)
        {
            const Char c = _bytes[i];
            quote = c == ',' || c == '"' || c == '\n' || c == '\r';
        }
        if (!quote)
            return name;
        // The name Draw, "fast" holds a comma and quotes and becomes "Draw, ""fast""" as a field.
        CharArray quoted;
        Bool ok = AppendText(quoted, "\"", 1);
        // An inner quote gets its extra quote first and is then copied like other bytes. The first
        // failed append ends the loop through ok.
        for (Int i = 0; i < length && ok; ++i)
            ok = (_bytes[i] != '"' || AppendText(quoted, "\"", 1)) && AppendText(quoted, &_bytes[i], 1);
        if (!ok || !AppendText(quoted, "\"", 1) || !_quoted.SetCString(quoted.GetFirst(), quoted.GetCount()))
        {
            _error = OutOfMemory(__LINE__);
            return name;
        }
        // The returned reference is to the one member that the next quoted name overwrites, so a
        // line can hold only one such field. Both CSV writers ask for one per line.
        return _quoted;
    }

    // A count of 0 or less adds nothing.
    ReportLines& Tabs(Int64 count)
    {
        for (Int64 i = 0; i < count; ++i)
            Bytes("\t", 1);
        return *this;
    }

    // Writes the line and its line feed.
    Result<void> End()
    {
        Bytes("\n", 1);
        // The stream is touched only if all parts of the line succeeded, so a line with a failed
        // part is dropped as a whole.
        if (_error)
            _error = _stream.Write(_line.GetFirst(), _line.GetCount());
        // Emptied after a failure too. The kept error is returned again by each later call.
        _line.Flush();
        return _error;
    }

    // Text already added by Part stays in front, since this appends to the same pending line.
    template <typename... ARGS> Result<void> Line(const Char* format, const ARGS&... values)
    {
        Part(format, values...);
        return End();
    }

private:
    ReportLines& Bytes(const Char* bytes, Int length)
    {
        // Empty text is skipped before the append, so it cannot be taken for a failure.
        if (_error && length > 0 && !AppendText(_line, bytes, length))
            _error = OutOfMemory(__LINE__);
        return *this;
    }

    // Appends the formatted text and frees it; null is out of memory.
    ReportLines& Formatted(FormattedString* formatted)
    {
        if (!formatted)
        {
            _error = OutOfMemory(__LINE__);
            return *this;
        }
        if (formatted->HasText())
        {
            // Bytes copies the text into the line, which has to happen before the record that
            // holds it is freed.
            Bytes(formatted->GetText(), formatted->length);
            FreeFormattedString(formatted);
            return *this;
        }
        // The string is kept in a local so that its bytes stay valid until they are appended.
        CString text = FormattedStringToCString(formatted);
        Block<const Char> bytes = text.GetInternalData();
        return Bytes(bytes.GetFirst(), bytes.GetCount());
    }

    const OutputStreamRef& _stream;
    BaseArray<Char> _line;
    // The bytes of the last name made a field, and its quoted form.
    BaseArray<Char> _bytes;
    String _quoted;
    Result<void> _error = OK;
};

// Needs a local ReportLines named lines and a function returning Result<void>, which it leaves at
// the first failed line. It ends without a semicolon, which the use supplies.
#define ZELVO_REPORT_LINE(...)                                                                                         \
    if (Result<void> written = lines.Line(__VA_ARGS__); !written)                                                      \
    return written

Float64 Ms(Float64 seconds)
{
    return SecondsToMilliseconds(seconds);
}

Float64 Us(Float64 seconds)
{
    return SecondsToMicroseconds(seconds);
}

// Smaller delays, sleeps and idle times are left out of the text report. The CSV files list them
// regardless.
constexpr Float64 ONE_MICROSECOND = 0.000001;

// The parts of a job group's line that the summary and the detailed lines share, from the finalizer on.
void GroupParts(ReportLines& lines, const ScopeTiming& entry)
{
    // Each part begins with a blank because it continues a line whose name and total are already
    // in place.
    if (entry.finalizerDuration != 0)
        lines.Part(" Finalizer @{.2} ms", Ms(entry.finalizerDuration));
    lines.Part(" avg @{.2} ms min @{.2} ms max @{.2} ms", Ms(entry.kernelAvg), Ms(entry.kernelMin),
               Ms(entry.kernelMax));
    // Latencies are shown in microseconds, a thousand times finer than the kernel times before
    // them.
    lines.Part(" [latency avg @{.2} us min @{.2} us max @{.2} us]", Us(entry.latencyAvg), Us(entry.latencyMin),
               Us(entry.latencyMax));
    // Compared in seconds, before the conversion: 0.0000004 adds nothing, 0.00002 is shown as 20
    // us.
    if (entry.delayedAvg >= ONE_MICROSECOND)
        lines.Part(" ==> delayed jobs took @{.2} us", Us(entry.delayedAvg));
}

// Where the reports' files are opened, written and closed.
Result<void> WriteReportFile(const Url& profile, const Char* ending, const ThreadProfileAnalysis& analysis,
                             Result<void> (*write)(const ThreadProfileAnalysis&, const OutputStreamRef&))
{
    Result<Url> url = MakeProfileReportUrl(profile, ending);
    if (!url)
        return url.GetError();
    Result<OutputStreamRef> stream = url.GetValue().OpenOutputStream();
    if (!stream)
        return stream.GetError();
    Result<void> written = write(analysis, stream.GetValue());
    // The stream is closed even when writing failed. The write error then wins, while after a good
    // write a failed close is still reported.
    Result<void> closed = stream.GetValue().Close();
    return written ? closed : written;
}

} // namespace

Float64 SecondsToMilliseconds(Float64 seconds)
{
    return Saturate(seconds, 1000.0, MILLISECOND_LIMIT);
}

// A time of 0.0015 seconds gives 1500. Times from MICROSECOND_LIMIT on are capped by Saturate.
Float64 SecondsToMicroseconds(Float64 seconds)
{
    return Saturate(seconds, 1000000.0, MICROSECOND_LIMIT);
}

// Writes the totals, then one line per scope of the summary, then the scopes in order of
// execution. The first failed line ends it, leaving what was written so far in the stream.
Result<void> WriteProfileSummaryText(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream)
{
    const ProfileGeneralTotals& totals = analysis.totals;
    const Float64 d = totals.totalTime;
    const Float64 t = totals.threadedTime;
    const Float64 f = totals.finalizerTime;
    // Made once and kept for the whole report, because shown returns a reference to it for scopes
    // without a name.
    const String unnamed = StringFromCString("unnamed");
    auto shown = [&](const String& name) -> const String& { return name.IsEmpty() ? unnamed : name; };
    ReportLines lines(stream);
    ZELVO_REPORT_LINE("============================ General =================================\n");
    if (Int64(analysis.cpuThreads) >=
        Int64(analysis.cpuPerformanceCoreCount) + analysis.cpuVirtualCoreCount + analysis.cpuEfficiencyCoreCount)
    {
        ZELVO_REPORT_LINE("\nOversubscription Warning: More threads used than CPU cores available! This will affect "
                          "thread preemption and hence increase latency and decrease threading efficiency.\n");
    }
    ZELVO_REPORT_LINE("Performance cores:  @", analysis.cpuPerformanceCoreCount);
    ZELVO_REPORT_LINE("Virtual cores:  @", analysis.cpuVirtualCoreCount);
    ZELVO_REPORT_LINE("Efficiency cores:  @", analysis.cpuEfficiencyCoreCount);
    ZELVO_REPORT_LINE("Threads used for the queue:  @", analysis.cpuThreads);
    ZELVO_REPORT_LINE("");
    ZELVO_REPORT_LINE("Total rendering time:  @{.2} ms", Ms(d));
    // With fewer than two threads nothing ran in parallel, so the threaded time without the
    // finalizer is shown as plain loop time. Totals of 10 ms, 6 ms threaded and 1 ms finalizer
    // give 4 ms rendering and 5 ms loop.
    if (analysis.cpuThreads < 2)
    {
        ZELVO_REPORT_LINE("Single-threaded rendering time:  @{.2} ms", Ms(d - t));
        ZELVO_REPORT_LINE("Single-threaded for loop time:  @{.2} ms", Ms(t - f));
        ZELVO_REPORT_LINE("Kernel execution time:  @{.2} ms", Ms(totals.kernelTime));
    }
    else
    {
        ZELVO_REPORT_LINE("Single-threaded rendering time:  @{.2} ms", Ms(d - t));
        ZELVO_REPORT_LINE("Single-threaded finalizer time:  @{.2} ms", Ms(f));
        ZELVO_REPORT_LINE("Multithreaded rendering time:  @{.2} ms", Ms(totals.multithreadedTime));
        ZELVO_REPORT_LINE("Multithreaded rendering @ %", totals.multithreadedShare);
        ZELVO_REPORT_LINE("Kernel execution time: @{.2} ms", Ms(totals.kernelTime));
        ZELVO_REPORT_LINE("Worker idle time: @{.2} ms", Ms(totals.idleTime));
        ZELVO_REPORT_LINE("Worker sleep time: @{.2} ms", Ms(totals.sleepTime));
        ZELVO_REPORT_LINE("Threading efficiency @ %", totals.threadingEfficiency);
    }
    ZELVO_REPORT_LINE("Expected scaling would be about @ x", totals.expectedScaling);
    ZELVO_REPORT_LINE("\nTotal rendering time equals single-threaded rendering time plus finalizer time plus "
                      "multithreaded rendering time.");
    ZELVO_REPORT_LINE("Threading efficiency is the percentage of multithreaded rendering time during which kernel "
                      "code is executed");
    ZELVO_REPORT_LINE("The expected scaling is calculated based on the number of physical performance, efficiency "
                      "and virtual cores.");
    ZELVO_REPORT_LINE("This how the scaling should be given the percentage of single-threaded code and the "
                      "efficiency of the threading.");
    ZELVO_REPORT_LINE("If your actual scaling is far lower than the expected scaling your code does not scale "
                      "properly: It might ");
    ZELVO_REPORT_LINE("contain atomics, mutexes or any other form of synchronisation or is memory-bound and/or out "
                      "of CPU caches.");
    const ProfileLostEvents& lost = analysis.lost;
    if (lost.count < 1)
    {
        ZELVO_REPORT_LINE("No lost events during profiling.");
    }
    else
    {
        // An empty session has a total time of 0 and gets a share of 0 instead of a division by
        // zero. A loss of 0.002 in 0.5 seconds is 0.4 %, which selects the message for harmless
        // losses.
        const Float64 share = d != 0 ? lost.duration / d * 100.0 : 0.0;
        const TimeText lostTime{lost.duration};
        const TimeText totalTime{d};
        if (share < 1)
        {
            ZELVO_REPORT_LINE("Event loss duration below one percent (@ %). This does not affect precision (@ of @, "
                              "@ of @ events).",
                              share, lostTime, totalTime, lost.count, totals.totalEvents);
        }
        else
        {
            ZELVO_REPORT_LINE("Event loss duration @ % (@ of @, @ of @ events).", share, lostTime, totalTime,
                              lost.count, totals.totalEvents);
        }
    }

    ZELVO_REPORT_LINE("\n============================ By Scope =================================\n");
    for (const ScopeTiming& entry : analysis.summary)
    {
        // The line grows by parts and is written by End below, where a failure of one of the parts
        // shows up too.
        lines.Part("@ total @{.2} ms", shown(entry.name), Ms(entry.duration));
        if (entry.IsThreaded())
        {
            lines.Part(" Threaded @{.2} ms", Ms(entry.threadedDuration));
            GroupParts(lines, entry);
            // One of the two values reaching the threshold is enough to show both.
            if (entry.sleep >= ONE_MICROSECOND || entry.idle >= ONE_MICROSECOND)
                lines.Part(" [sleep @{.2} us idle @{.2} us]", Us(entry.sleep), Us(entry.idle));
        }
        if (Result<void> written = lines.End(); !written)
            return written;
    }

    ZELVO_REPORT_LINE(
        "\n============================ Detailed in Order of Execution =================================\n");
    for (const ScopeTiming& entry : analysis.executionList)
    {
        // The indent follows the nesting: a scope at depth 0 gets one tab, one at depth 2 gets
        // three.
        lines.Part("@: ", TimeText{entry.start}).Tabs(entry.depth + 1);
        // Self time leaves out the children: 8 ms with 5 ms spent in child scopes shows as 3 ms.
        lines.Part("@ total @{.2} ms self @{.2} ms", shown(entry.name), Ms(entry.duration),
                   Ms(entry.duration - entry.childDuration));
        if (entry.IsThreaded())
            GroupParts(lines, entry);
        if (Result<void> written = lines.End(); !written)
            return written;
    }
    return OK;
}

// The column titles and the row format are matched by position alone, nine of each, so a new
// column has to be added to the title, the format and the values together.
Result<void> WriteProfileSummaryCsv(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream)
{
    const String noScope = StringFromCString("no scope");
    ReportLines lines(stream);
    ZELVO_REPORT_LINE("Name, Scope Duration (ms), ParallelFor Duration(ms), Single-threaded FinalizerFinalizer "
                      "Duration(ms), Kernel Duration (ms), Invocations, Avg. Latency (ms), Avg. Sleep (ms), Avg. "
                      "Idle (ms)");
    for (const ScopeTiming& entry : analysis.summary)
    {
        // Time outside named scopes is left out here, while the text report shows entries without
        // a name as "unnamed".
        if (entry.name.IsEmpty() || entry.name.IsEqual(noScope))
            continue;
        // Raised to 1 for the divisions only; the Invocations column shows the stored count, even
        // if it is 0.
        const Float64 invocations = Float64(std::max<Int64>(entry.invocations, 1));
        // Latency, sleep and idle time are spread over the invocations, so 12 ms over 4 calls show
        // as 3 ms. The other times are written as they stand.
        ZELVO_REPORT_LINE("@, @{.6}, @{.6}, @{.6}, @{.6}, @, @{.6}, @{.6}, @{.6}", lines.CsvField(entry.name),
                          Ms(entry.duration), Ms(entry.threadedDuration), Ms(entry.finalizerDuration),
                          Ms(entry.kernelAvg), entry.invocations, Ms(entry.latencyAvg) / invocations,
                          Ms(entry.sleep) / invocations, Ms(entry.idle) / invocations);
    }
    return OK;
}

// Writes one row for each entry of the execution list, with no filter on names and no division by
// invocations. Titles, format and values again have to agree, with fourteen of each.
Result<void> WriteProfileDetailsCsv(const ThreadProfileAnalysis& analysis, const OutputStreamRef& stream)
{
    ReportLines lines(stream);
    ZELVO_REPORT_LINE("When (ms), Name, Scope Duration (ms), ParallelFor Duration (ms), Single-Threaded Finalizer "
                      "Duration (ms), Avg. Kernel Duration (ms), Min. Kernel Duration (ms), Max. Kernel Duration "
                      "(ms), Avg. Latency (ms),  Min. Latency (ms), Max. Latency (ms), Avg. Delayed Execution (ms), "
                      "Avg. Sleep (ms), Avg. Idle (ms)");
    for (const ScopeTiming& entry : analysis.executionList)
    {
        ZELVO_REPORT_LINE(
            "@{.6}, @, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}, @{.6}",
            TimeText{entry.start}, lines.CsvField(entry.name), Ms(entry.duration), Ms(entry.threadedDuration),
            Ms(entry.finalizerDuration), Ms(entry.kernelAvg), Ms(entry.kernelMin), Ms(entry.kernelMax),
            Ms(entry.latencyAvg), Ms(entry.latencyMin), Ms(entry.latencyMax), Ms(entry.delayedAvg), Ms(entry.sleep),
            Ms(entry.idle));
    }
    return OK;
}

// Works on a copy, so the profile's own Url is unchanged. The old suffix goes first because the
// ending brings its own: a profile named run.abc with "_summary.txt" gives run_summary.txt beside
// it.
Result<Url> MakeProfileReportUrl(const Url& profile, const Char* ending)
{
    Url url = profile;
    url.ClearSuffix();
    String name = url.GetName();
    if (!name.AppendUtf8(ending))
        return OutOfMemory(__LINE__);
    if (Result<void> named = url.SetName(name); !named)
        return named.GetError();
    return url;
}

// Analyses the session once and makes all three reports from that result. A failed analysis opens
// no report file; a failed report skips those after it, and files written before stay in place.
Result<void> WriteProfileReports(const QueueProfileData& data, const Url& url, ScopeWalkFunction walk)
{
    ThreadProfileAnalysis analysis;
    if (Result<void> analysed = AnalyseProfile(data, analysis, walk); !analysed)
        return analysed;
    if (Result<void> written = WriteReportFile(url, "_summary.txt", analysis, &WriteProfileSummaryText); !written)
        return written;
    if (Result<void> written = WriteReportFile(url, "_summary.csv", analysis, &WriteProfileSummaryCsv); !written)
        return written;
    return WriteReportFile(url, "_details.csv", analysis, &WriteProfileDetailsCsv);
}

} // namespace zelvo
