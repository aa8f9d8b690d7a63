// Allocation-failure sweeps of the profile analysis on a running object system: the analysis of a session made in
// memory, the three reports written to a memory stream, and the stand-in serializer writing and reading the
// session as a binary document (in memory, and written through the file writer). A failed step answers the
// out-of-memory error; what a run made is freed with it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../profiling/analysis_support.h"
#include "zelvo/datatype.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/threadprofiling.h"
#include "zelvo/threadprofilinganalysis.h"
#include "zelvo/threadprofilingfiles.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::Event;
using zelvotest::MemoryOutputStream;
using zelvotest::ProfileFixture;
using zelvotest::ScopeClose;
using zelvotest::ScopeOpen;
using zelvotest::SweepRun;

namespace
{

class ProfilingSweep : public zelvotest::StartedSweepTest
{
};

constexpr UInt64 GROUP = 0x5500;

// A main thread with the scope "Frame" around one job group and the child scope "Child", and two workers that
// run the group's jobs.
void MakeSession(ProfileFixture& fixture)
{
    namespace EV = THREAD_PROFILE_EVENT;
    fixture.AddThread("Main", -1);
    fixture.AddThread("Worker", 0);
    fixture.AddThread("Worker", 1);
    fixture.SetCores(4, 4, 0, 2);
    ProfileFixture::Add(fixture.data.thread[0],
                        {ScopeOpen(1000, "Frame", 21000), Event(2000, EV::GROUP_BEGIN, GROUP, 1),
                         Event(2100, EV::BATCH_DISTRIBUTED_EVENLY, GROUP), Event(2200, EV::DISTRIBUTION_END),
                         Event(2200, EV::NESTED_WAIT_BEGIN), Event(9200, EV::NESTED_WAIT_LEFT),
                         Event(12000, EV::GROUP_REFERENCE_REMOVED, GROUP), ScopeOpen(13000, "Child", 19000),
                         ScopeClose(19000, "Child", 13000), ScopeClose(21000, "Frame", 1000)});
    ProfileFixture::AddRun(fixture.data.thread[1], 2300, 7300, GROUP);
    ProfileFixture::AddRun(fixture.data.thread[2], 2400, 9100, GROUP);
}

using Writer = Result<void> (*)(const ThreadProfileAnalysis&, const OutputStreamRef&);

// The first line of text that differs from the expected one.
std::string FirstDifference(const std::string& text, const std::string& expected)
{
    size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at])
        ++at;
    const size_t start = expected.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const size_t end = text.find('\n', at);
    return "\"" + text.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\"";
}

} // namespace

// A scope whose name could not be made fails the analysis with out of memory, rather than being summed with the
// unnamed ones.
TEST_F(ProfilingSweep, AnalyseProfileNamesEveryScope)
{
    ProfileFixture fixture;
    MakeSession(fixture);
    ThreadProfileAnalysis analysed;
    ASSERT_TRUE(AnalyseProfile(fixture.data, analysed));
    ASSERT_GT(analysed.summary.GetCount(), 0);
    Sweep("AnalyseProfile",
          [&](SweepRun& run)
          {
              ThreadProfileAnalysis analysis;
              run.Start();
              Result<void> done = AnalyseProfile(fixture.data, analysis);
              if (run.Outcome(done))
                  run.Check(analysis.summary.GetCount() == analysed.summary.GetCount(),
                            "summary of " + std::to_string(analysis.summary.GetCount()) + " scopes");
          });
}

// The reports' lines are laid out by the format hook: short of memory it answers null (the report's out of memory),
// never a line without its number.
TEST_F(ProfilingSweep, ReportsKeepEveryNumber)
{
    ProfileFixture fixture;
    MakeSession(fixture);
    ThreadProfileAnalysis analysed;
    ASSERT_TRUE(AnalyseProfile(fixture.data, analysed));
    const struct
    {
        const char* name;
        Writer write;
    } writers[] = {{"WriteProfileSummaryText", &WriteProfileSummaryText},
                   {"WriteProfileSummaryCsv", &WriteProfileSummaryCsv},
                   {"WriteProfileDetailsCsv", &WriteProfileDetailsCsv}};
    for (const auto& writer : writers)
    {
        MemoryOutputStream whole;
        ASSERT_TRUE(writer.write(analysed, whole)) << writer.name;
        ASSERT_FALSE(whole.Text().empty()) << writer.name;
        Sweep(writer.name,
              [&](SweepRun& run)
              {
                  // The formatter retries a text it could not lay out in its first buffer.
                  run.MayRecover();
                  MemoryOutputStream stream;
                  run.Start();
                  Result<void> written = writer.write(analysed, stream);
                  if (run.Outcome(written))
                      run.Check(stream.Text() == whole.Text(),
                                "the report differs from line " + FirstDifference(stream.Text(), whole.Text()));
              });
    }
}

// The session written as a document and read back. The scope names of the events are written as their hashes: a
// name that could not be made is the out-of-memory error, not the hash 0.
TEST_F(ProfilingSweep, TheBinaryDocument)
{
    ProfileFixture fixture;
    MakeSession(fixture);
    const DataType type(&GetQueueProfileDataType());
    BaseArray<UChar> document;
    ASSERT_TRUE(WriteBinaryDocument(document, PROFILE_DOCUMENT_ID, type, &fixture.data));
    ASSERT_GT(document.GetCount(), 0);
    auto equal = [](const BaseArray<UChar>& a, const BaseArray<UChar>& b)
    {
        if (a.GetCount() != b.GetCount())
            return false;
        for (Int i = 0; i < a.GetCount(); ++i)
            if (a[i] != b[i])
                return false;
        return true;
    };
    auto same = [&](const BaseArray<UChar>& bytes) { return equal(bytes, document); };
    // What a whole read writes again.
    BaseArray<UChar> readBack;
    {
        QueueProfileData read;
        ASSERT_TRUE(ReadBinaryDocument(document.GetFirst(), document.GetCount(), PROFILE_DOCUMENT_ID, type, &read));
        ASSERT_TRUE(WriteBinaryDocument(readBack, PROFILE_DOCUMENT_ID, type, &read));
    }
    zelvotest::TemporaryFolder folder("zelvo_sweep_profile");
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder.PathOf("p.dump");
    const Url url = zelvotest::FileUrl(path.c_str()).GetValue();
    auto fileIsTheDocument = [&]()
    {
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return Int(bytes.size()) == document.GetCount() &&
               std::equal(bytes.begin(), bytes.end(), document.GetFirst(),
                          [](char a, UChar b) { return UChar(a) == b; });
    };
    // Once before the sweep: the first file written makes the stream classes' lasting records.
    {
        Result<DataFormatWriterRef> writer = CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, url);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer.GetValue().WriteDocument(PROFILE_DOCUMENT_ID, type, &fixture.data));
        ASSERT_TRUE(writer.GetValue().CloseOutput());
        ASSERT_TRUE(fileIsTheDocument());
    }
    Sweep({
        {"file writer",
         [&](SweepRun& run)
         {
             Result<DataFormatWriterRef> writer = CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, url);
             ASSERT_TRUE(writer);
             run.Start();
             Result<void> written = writer.GetValue().WriteDocument(PROFILE_DOCUMENT_ID, type, &fixture.data);
             run.Stop();
             Result<void> closed = writer.GetValue().CloseOutput();
             if (run.Outcome(written))
                 run.Check(closed && fileIsTheDocument(), "the file is not the document");
         }},
        {"WriteBinaryDocument",
         [&](SweepRun& run)
         {
             BaseArray<UChar> bytes;
             run.Start();
             Result<void> written = WriteBinaryDocument(bytes, PROFILE_DOCUMENT_ID, type, &fixture.data);
             if (run.Outcome(written))
                 run.Check(same(bytes), "not the document");
         }},
        {"ReadBinaryDocument",
         [&](SweepRun& run)
         {
             // The scope tables read keep their old buckets when doubling them fails.
             run.MayRecover();
             QueueProfileData read;
             run.Start();
             Result<void> done =
                 ReadBinaryDocument(document.GetFirst(), document.GetCount(), PROFILE_DOCUMENT_ID, type, &read);
             if (!run.Outcome(done))
                 return;
             run.Check(read.thread.GetCount() == 3, "threads " + std::to_string(read.thread.GetCount()));
             BaseArray<UChar> again;
             run.Check(WriteBinaryDocument(again, PROFILE_DOCUMENT_ID, type, &read) && equal(again, readBack),
                       "the document read writes other bytes");
         }},
    });
}
