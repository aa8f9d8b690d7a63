// The profiling reports: the three files of a fixture profile against golden files, the variations of their
// lines, the unit conversions, quoting in the comma-separated files, and failed writes and opens.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/temporaryfolder.h"

namespace
{

using namespace zelvo;
namespace EV = zelvo::THREAD_PROFILE_EVENT;
using zelvotest::Event;
using zelvotest::MemoryOutputStream;
using zelvotest::ProfileFixture;
using zelvotest::ScopeClose;
using zelvotest::ScopeOpen;

// This one value stands for the job group in the main thread's events and in the workers' runs,
// which is what ties the runs below to the group opened inside "Frame".
constexpr UInt64 GROUP = 0x4400;

// An analysed thread with the scope "Frame" holding one job group (with the finalizer flag) and the plain child
// "Child", and four workers running the group's jobs: one run each, the last worker a second one that ends after
// the group.
void MakeFixture(ProfileFixture& fixture)
{
    // The main thread has to be added first: its events go to thread[0], and the loop over the
    // workers writes to thread[w + 1].
    fixture.AddThread("Main", -1);
    for (Int i = 0; i < 4; ++i)
        fixture.AddThread("Worker", i);
    fixture.SetCores(8, 4, 0, 4);
    // Open and close events name each other's time, so a changed time has to be changed in both.
    // The tests read these times as microseconds: "Frame" from 1000 to 31000 is the total of 30
    // ms, the group from 2000 to 22000 is 20 ms and "Child" from 23000 to 29000 is 6 ms.
    ProfileFixture::Add(fixture.data.thread[0],
                        {ScopeOpen(1000, "Frame", 31000), Event(2000, EV::GROUP_BEGIN, GROUP, 1),
                         Event(2100, EV::BATCH_DISTRIBUTED_EVENLY, GROUP), Event(2200, EV::DISTRIBUTION_END),
                         Event(2200, EV::NESTED_WAIT_BEGIN), Event(12200, EV::NESTED_WAIT_LEFT),
                         Event(22000, EV::GROUP_REFERENCE_REMOVED, GROUP), ScopeOpen(23000, "Child", 29000),
                         ScopeClose(29000, "Child", 23000), ScopeClose(31000, "Frame", 1000)});
    // The three arrays are read by worker index. The runs last 5, 6, 7 and 8 ms (2300 to 7300 for
    // the first worker), so no two workers are equally busy.
    const UInt64 begins[] = {2300, 2400, 2500, 2600};
    const UInt64 ends[] = {7300, 8400, 9500, 10600};
    // Zero means that no sleep event is added. The last worker has none because it goes on to a
    // second run.
    const UInt64 sleeps[] = {7500, 8500, 9600, 0};
    for (Int w = 0; w < 4; ++w)
    {
        ThreadProfileData& worker = fixture.data.thread[w + 1];
        ProfileFixture::AddRun(worker, begins[w], ends[w], GROUP);
        if (sleeps[w] != 0)
            ProfileFixture::Add(worker, {Event(sleeps[w], EV::SLEEP_BEGINS)});
    }
    // Starts 100 after that worker's first run and ends at 23000, which is 1000 after the group's
    // reference was removed at 22000.
    ProfileFixture::AddRun(fixture.data.thread[4], 10700, 23000, GROUP);
}

// Reads in binary, so line ends are compared byte for byte. A file that cannot be opened gives an
// empty string, just like an empty file, and callers that care have to check for that.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Follows symbolic links, and takes each failure of stat as "not there", not just a missing name.
Bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A fresh folder for the files of one test, removed with everything in it at the end.
struct TempFolder
{
    zelvotest::TemporaryFolder folder{"zelvo_reports"};
    // Members are initialised in the order of their declaration, so folder has to stay above path,
    // whose initialiser calls it.
    const std::string& path = folder.Root();
};

// A path that cannot be converted is recorded as a test failure, and the test goes on with an
// empty Url; the fatal ASSERT macros cannot be used in a function that returns a value.
Url FileUrl(const std::string& path)
{
    Result<Url> url = zelvotest::FileUrl(path.c_str());
    EXPECT_TRUE(url);
    return url ? url.GetValue() : Url();
}

// The fixture dies at the return while the tests go on reading and changing the analysis, names
// included.
ThreadProfileAnalysis AnalysedFixture()
{
    ProfileFixture fixture;
    MakeFixture(fixture);
    ThreadProfileAnalysis analysis;
    EXPECT_TRUE(AnalyseProfile(fixture.data, analysis));
    return analysis;
}

using Writer = Result<void> (*)(const ThreadProfileAnalysis&, const OutputStreamRef&);
// The allocation test joins the outputs in this order for its expected text and again for each
// attempt, so both have to walk the same array.
const Writer WRITERS[] = {&WriteProfileSummaryText, &WriteProfileSummaryCsv, &WriteProfileDetailsCsv};

// Each call writes into a new stream, so a test can change the analysis and call again. After a
// failed write the lines that arrived before it are still returned.
std::vector<std::string> Lines(const ThreadProfileAnalysis& analysis,
                               Result<void> (*write)(const ThreadProfileAnalysis&, const OutputStreamRef&))
{
    MemoryOutputStream stream;
    EXPECT_TRUE(write(analysis, stream));
    return stream.Lines();
}

// The whole line has to be equal; a line that merely contains the text does not count.
Bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A reverse search limited to position 0 can match at the start of the line only, so it is a
// prefix test that does not scan the rest.
Bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start)
{
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

TEST(ProfileReports, FixtureAgainstGoldenFiles)
{
    ProfileFixture fixture;
    MakeFixture(fixture);
    TempFolder temp;
    const std::string& folder = temp.path;
    // The profile's own name just supplies the folder and the stem "profile" for the three
    // reports.
    ASSERT_TRUE(WriteProfileReports(fixture.data, FileUrl(folder + "/profile.prf")));
    for (const char* name : {"profile_summary.txt", "profile_summary.csv", "profile_details.csv"})
    {
        const std::string golden = ReadFile(std::string(ZELVO_PROFILING_GOLDEN_DIR) + "/" + name);
        // Without this check a missing golden file would read as empty and would equal a report
        // that was not written either.
        ASSERT_FALSE(golden.empty()) << name;
        EXPECT_EQ(ReadFile(folder + "/" + name), golden) << name;
    }
    EXPECT_FALSE(Exists(folder + "/profile.prf")) << "the reports only";
}

// A Url that cannot be turned into a system path gives an empty string, which then fails the
// comparison with the expected path.
std::string SystemPath(const Url& url)
{
    BaseArray<Char> path;
    return PrivateToSystemPath(url, path) ? std::string(path.GetFirst()) : std::string();
}

TEST(ProfileReports, ReportUrlsAreMadeFromTheProfilesUrl)
{
    // The extension is replaced: "profile.prf" loses ".prf" and gets "_summary.txt". The second
    // case has no extension to lose, so the suffix is simply appended to "profile".
    Result<Url> url = MakeProfileReportUrl(FileUrl("/tmp/run/profile.prf"), "_summary.txt");
    ASSERT_TRUE(url);
    EXPECT_EQ(SystemPath(url.GetValue()), "/tmp/run/profile_summary.txt");
    url = MakeProfileReportUrl(FileUrl("/tmp/run/profile"), "_details.csv");
    ASSERT_TRUE(url);
    EXPECT_EQ(SystemPath(url.GetValue()), "/tmp/run/profile_details.csv");
}

TEST(ProfileReports, GeneralSectionVariations)
{
    ThreadProfileAnalysis analysis = AnalysedFixture();
    // With one thread the report changes its wording to the single-threaded lines and leaves out
    // the worker lines, which the checks below look for by their beginnings.
    analysis.cpuThreads = 1;
    std::vector<std::string> lines = Lines(analysis, &WriteProfileSummaryText);
    EXPECT_TRUE(Contains(lines, "Single-threaded rendering time:  10.00 ms"));
    EXPECT_TRUE(Contains(lines, "Single-threaded for loop time:  10.20 ms"));
    EXPECT_TRUE(Contains(lines, "Kernel execution time:  9.46 ms"));
    EXPECT_FALSE(AnyStartsWith(lines, "Worker idle time"));
    EXPECT_FALSE(AnyStartsWith(lines, "Worker sleep time"));
    EXPECT_FALSE(AnyStartsWith(lines, "Threading efficiency 9"));
    EXPECT_FALSE(AnyStartsWith(lines, "Single-threaded finalizer time"));

    struct Row
    {
        Int16 threads, performance, virtualCores, efficiency;
        Bool warning;
    };
    // The sum of the three core counts is what differs. Sixteen threads on 8 + 4 + 4 = 16 cores
    // get the warning, on 8 + 4 + 5 = 17 they do not, and four threads on 12 cores do not either.
    for (const Row& row : {Row{16, 8, 4, 4, true}, Row{16, 8, 4, 5, false}, Row{4, 8, 4, 0, false}})
    {
        analysis.cpuThreads = row.threads;
        analysis.cpuPerformanceCoreCount = row.performance;
        analysis.cpuVirtualCoreCount = row.virtualCores;
        analysis.cpuEfficiencyCoreCount = row.efficiency;
        lines = Lines(analysis, &WriteProfileSummaryText);
        EXPECT_EQ(AnyStartsWith(lines, "Oversubscription Warning: More threads used than CPU cores available! This "
                                       "will affect thread preemption and hence increase latency and decrease "
                                       "threading efficiency."),
                  row.warning)
            << row.efficiency;
        // The place matters as well as the text: the warning is the fourth line, set off from the
        // header by an empty third one.
        EXPECT_EQ(lines[2].empty() && lines[3].rfind("Oversubscription", 0) == 0, row.warning) << "after the header";
    }
}

TEST(ProfileReports, EventLossLines)
{
    ThreadProfileAnalysis analysis = AnalysedFixture();
    // The percentages in the rows rest on this total: 0.00015 s of 0.030 s is 0.5 %, and 0.0006 s
    // is 2 %. If the fixture's length changes, the expected lines have to change too.
    ASSERT_EQ(analysis.totals.totalTime, 0.030);
    struct Row
    {
        Int64 count;
        // In seconds, like the total time; the report picks microseconds or milliseconds for
        // display.
        Float64 duration;
        const char* line;
    };
    const Row rows[] = {
        {0, 0.0, "No lost events during profiling."},
        {4, 0.00015,
         "Event loss duration below one percent (0.500 %). This does not affect precision (150.0 us of 30.0 ms, 4 "
         "of 28 events)."},
        {4, 0.0006, "Event loss duration 2.000 % (600.0 us of 30.0 ms, 4 of 28 events)."},
    };
    for (const Row& row : rows)
    {
        analysis.lost = ProfileLostEvents{row.count, row.duration};
        EXPECT_TRUE(Contains(Lines(analysis, &WriteProfileSummaryText), row.line)) << row.line;
    }
}

TEST(ProfileReports, ScopeLinesUnnamedAndDepth)
{
    ThreadProfileAnalysis analysis = AnalysedFixture();
    // The child one level deeper, without a name, in both lists.
    ScopeTiming& child = analysis.executionList[2];
    // The text report indents by one tab more than the depth, so depth 2 gives the three tabs
    // expected below.
    child.depth = 2;
    child.name = String();
    // The two lists are sorted differently: "Child" is entry 0 of the summary but entry 2 of the
    // execution list, after "Frame" and the job group. Each list has its own copy of the name to
    // clear.
    analysis.summary[0].name = String();
    std::vector<std::string> text = Lines(analysis, &WriteProfileSummaryText);
    EXPECT_TRUE(Contains(text, "unnamed total 6.00 ms")) << "a plain scope's summary line is its total only";
    EXPECT_TRUE(Contains(text, "23.0 ms: \t\t\tunnamed total 6.00 ms self 6.00 ms"));
    std::vector<std::string> summary = Lines(analysis, &WriteProfileSummaryCsv);
    // The header and "Frame" remain.
    ASSERT_EQ(summary.size(), 2u) << "no line for the entry without a name";
    EXPECT_EQ(summary[1].rfind("Frame, ", 0), 0u);
    std::vector<std::string> details = Lines(analysis, &WriteProfileDetailsCsv);
    // The details keep the entry that the summary drops: the header and three scopes, with an
    // empty field where the name would be.
    ASSERT_EQ(details.size(), 4u);
    EXPECT_EQ(details[3].rfind("23.000000 ms, , 6.000000, ", 0), 0u);

    analysis.summary[0].name = zelvotest::Str("no scope");
    EXPECT_EQ(Lines(analysis, &WriteProfileSummaryCsv).size(), 2u) << "\"no scope\" is left out too";
}

TEST(ProfileReports, CsvFieldsWithCommasAndQuotesAreQuoted)
{
    ThreadProfileAnalysis analysis = AnalysedFixture();
    analysis.summary[0].name = zelvotest::Str("void f(int, int)");
    // A quote inside a field is doubled and the field is quoted as a whole, so say "hi" is
    // expected as "say ""hi""" in the file.
    analysis.summary[1].name = zelvotest::Str("say \"hi\"");
    analysis.executionList[0].name = zelvotest::Str("void f(int, int)");
    analysis.executionList[2].name = zelvotest::Str("two\nlines");
    std::vector<std::string> summary = Lines(analysis, &WriteProfileSummaryCsv);
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary[1], "\"void f(int, int)\", 6.000000, 0.000000, 0.000000, 0.000000, 1, 0.000000, 0.000000, "
                          "0.000000");
    EXPECT_EQ(summary[2].rfind("\"say \"\"hi\"\"\", 30.000000, 20.000000, ", 0), 0u);
    // The raw text is searched here because one name contains a line break, which would spread its
    // record over two entries of Lines.
    MemoryOutputStream details;
    ASSERT_TRUE(WriteProfileDetailsCsv(analysis, details));
    EXPECT_NE(details.Text().find("\n1.000000 ms, \"void f(int, int)\", 30.000000, "), std::string::npos);
    EXPECT_NE(details.Text().find("\n2.000000 ms, JobGroup, 20.000000, "), std::string::npos) << "others stay bare";
    EXPECT_NE(details.Text().find("\n23.000000 ms, \"two\nlines\", 6.000000, "), std::string::npos);
    // The literal is split because a hexadecimal escape takes in all hex digits that follow it,
    // and the "e" of the name would be read as part of the last byte.
    analysis.executionList[1].name = zelvotest::Str("Gr\xC3\xB6\xC3\x9F"
                                                    "e, klein");
    MemoryOutputStream utf8;
    ASSERT_TRUE(WriteProfileDetailsCsv(analysis, utf8));
    EXPECT_NE(utf8.Text().find("\n2.000000 ms, \"Gr\xC3\xB6\xC3\x9F"
                             "e, klein\", 20.000000, "),
              std::string::npos)
        << "UTF-8, quoted";
    // The text report shows names as they are.
    EXPECT_TRUE(Contains(Lines(analysis, &WriteProfileSummaryText), "void f(int, int) total 6.00 ms"));
}

TEST(ProfileReports, SaturatingUnitConversions)
{
    // Times 1000 this value lands at the very end of the Float64 range, and the conversion answers
    // DBL_MAX / 2 there. DBL_MAX itself is handed through unchanged instead of becoming infinity.
    EXPECT_EQ(SecondsToMilliseconds(1.7976931348623156e305), DBL_MAX / 2);
    EXPECT_EQ(SecondsToMilliseconds(DBL_MAX), DBL_MAX);
    // One half and one quarter are exact in binary, so the ordinary results can be compared
    // without a tolerance.
    EXPECT_EQ(SecondsToMilliseconds(0.5), 500);
    EXPECT_EQ(SecondsToMicroseconds(1.7976931348623154e302), DBL_MAX / 2);
    EXPECT_EQ(SecondsToMicroseconds(DBL_MAX), DBL_MAX);
    EXPECT_EQ(SecondsToMicroseconds(0.25), 250000);
}

TEST(ProfileReports, TheFirstFailedWriteEndsTheReport)
{
    ThreadProfileAnalysis analysis = AnalysedFixture();
    using Writer = Result<void> (*)(const ThreadProfileAnalysis&, const OutputStreamRef&);
    for (Writer write :
         {Writer(&WriteProfileSummaryText), Writer(&WriteProfileSummaryCsv), Writer(&WriteProfileDetailsCsv)})
    {
        // The summary table has just three lines in this fixture, so the comma-separated reports
        // have to fail early for the failure to be reached at all.
        const Int limit = write == Writer(&WriteProfileSummaryText) ? 10 : 2;
        MemoryOutputStream stream{int(limit)};
        Result<void> written = write(analysis, stream);
        EXPECT_TRUE(zelvotest::ErrorMatches(written, CORE_ERROR::ILLEGAL_STATE, "No space left on device"));
        EXPECT_EQ(stream.Writes(), int(limit));
        // The attempt that failed is counted too, hence one more than the writes that succeeded.
        EXPECT_EQ(stream.Attempts(), int(limit) + 1) << "nothing tried after the failure";
        const std::string kept = stream.Text();
        // A second run without a limit gives the complete report, and what the limited stream kept
        // has to be its beginning.
        MemoryOutputStream whole;
        ASSERT_TRUE(write(analysis, whole));
        EXPECT_EQ(whole.Text().rfind(kept, 0), 0u) << "the lines before it are whole";
    }
}

TEST(ProfileReports, AFileThatCannotBeOpenedEndsTheCall)
{
    ProfileFixture fixture;
    MakeFixture(fixture);
    TempFolder temp;
    const std::string& folder = temp.path;
    // A folder in the place of the second file.
    ASSERT_EQ(mkdir((folder + "/p_summary.csv").c_str(), 0700), 0);
    // The reports are written in the order text, summary table, details table, so the folder in
    // the second place leaves one file before it and one file never started.
    EXPECT_FALSE(WriteProfileReports(fixture.data, FileUrl(folder + "/p.dump")));
    EXPECT_TRUE(Exists(folder + "/p_summary.txt")) << "the file written before stays";
    EXPECT_FALSE(Exists(folder + "/p_details.csv")) << "the remaining files are not written";

    // A missing parent folder is an error and is not created on the way.
    EXPECT_FALSE(WriteProfileReports(fixture.data, FileUrl(folder + "/missing/p.dump")));
    EXPECT_FALSE(Exists(folder + "/missing"));
}

TEST(ProfileReports, EveryFailedAllocationIsTheOutOfMemoryError)
{
    // The analysis and the three reports with each of their allocations failing in turn: the out-of-memory error
    // or, past the last allocation, the whole reports.
    ProfileFixture fixture;
    // Made before any allocation is set to fail, so that the failures hit the analysis and the
    // writers and not the fixture.
    MakeFixture(fixture);
    std::string whole;
    for (const Writer write : WRITERS)
    {
        MemoryOutputStream stream;
        ASSERT_TRUE(write(AnalysedFixture(), stream));
        whole += stream.Text();
    }
    Bool completed = false;
    int failing = 1;
    // The bound keeps the loop finite if an attempt without a failed allocation never comes.
    for (; failing <= 20000 && !completed; ++failing)
    {
        std::string text;
        Result<void> result = OK;
        {
            // Makes the allocation with this ordinal fail until the block ends. The block closes
            // before the assertions, which therefore run with allocations working again.
            zelvotest::FailingAllocation failure(failing);
            ThreadProfileAnalysis analysis;
            result = AnalyseProfile(fixture.data, analysis);
            for (const Writer write : WRITERS)
            {
                MemoryOutputStream stream;
                // After the first error the remaining writers are skipped, so result keeps that
                // error for the check below.
                if (result)
                    result = write(analysis, stream);
                text += stream.Text();
            }
            // No failure means that the ordinal lies past the last allocation, so this attempt ran
            // undisturbed and its text has to equal the expected one.
            completed = !zelvotest::FailingAllocation::Failed();
        }
        if (completed)
        {
            ASSERT_TRUE(result);
            EXPECT_EQ(text, whole);
        }
        else if (!result)
        {
            ASSERT_TRUE(zelvotest::ErrorMatches(result, CORE_ERROR::OUT_OF_MEMORY, nullptr)) << failing;
        }
    }
    EXPECT_TRUE(completed);
    // The loop increments once more after the completed attempt. The check shows that allocations
    // really were counted; otherwise the first attempt would complete and the test would prove
    // nothing.
    EXPECT_GT(failing, 20) << "the lists' allocations failed in turn";
}

TEST(ProfileReports, AFullDiskFailsTheReport)
{
    ProfileFixture fixture;
    MakeFixture(fixture);
    TempFolder temp;
    const std::string& folder = temp.path;
    // Whatever is buffered fails to reach the device at the latest when the file is closed.
    ASSERT_EQ(symlink("/dev/full", (folder + "/p_summary.txt").c_str()), 0);
    // Opening the report follows the link to /dev/full, a device on which writes fail for lack of
    // space while opening it succeeds.
    Result<void> written = WriteProfileReports(fixture.data, FileUrl(folder + "/p.dump"));
    EXPECT_FALSE(written);
    // The failure has to be noticed by the time the first file is closed, before the second one is
    // opened.
    EXPECT_FALSE(Exists(folder + "/p_summary.csv"));
}

} // namespace
