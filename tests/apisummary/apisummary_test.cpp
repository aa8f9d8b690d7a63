// The API summary of live records: both files of the job for the fixture frameworks against golden texts, the
// public-only and switched-off forms, the version text, the orphan interface's warning, the structured summary's
// properties and its malformed forms, GetAllFrameworks and a missing output folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apisummary_fixture.h"
#include "zelvo/apisummary.h"
#include "zelvo/executionjobs.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using apisummarytest::FixtureFrameworks;

namespace
{

// A path that cannot be opened gives an empty string and no error, so a file that was not written
// shows up in the tests as a failed comparison of lines or text. Binary mode keeps the line ends
// exactly as they were written.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A newline ends a line and is dropped. "a\n\nb" gives "a", "" and "b", while "a\n" gives only
// "a": a final newline adds no empty line, but text after the last newline still counts as a line.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text)
    {
        if (c == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else
            line.push_back(c);
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// With a constant number the file names and the first line of the summary are known beforehand:
// 2026100 goes through FormatFixedVersion and becomes "2026.1.0", as in apisummary_2026.1.0.txt.
Result<void> FixedVersion(Int64& version, String&)
{
    version = 2026100;
    return OK;
}

// A number other than the fixed one is printed as plain digits, so a version from elsewhere would
// show up in the file name and fail the tests.
String FormatFixedVersion(Int64 version)
{
    return version == 2026100 ? StringFromCString("2026.1.0") : String::IntToString(version);
}

// A hook that fails instead of giving a number; NoVersionIsUnknown expects the job to go on with
// the text "unknown".
Result<void> NoVersion(Int64&, String&)
{
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
}

// The lines of the fixture frameworks' groups, under the section titles without their counts.
std::vector<std::string> FixtureGroups(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    bool inFixture = false;
    for (const std::string& line : lines)
    {
        // A title starts without a tab and holds " (", so "Listed Frameworks (12):" is kept as
        // "Listed Frameworks". The count is cut off because it also covers frameworks outside the
        // fixture. The line of totals at the end has no " (" and is no title.
        const bool title = !line.empty() && line[0] != '\t' && line.find(" (") != std::string::npos;
        if (title)
        {
            kept.push_back(line.substr(0, line.find(" (")));
            // The state of the previous section must not reach into the next one, so a section
            // starts as not in the fixture until its first group line decides.
            inFixture = false;
            continue;
        }
        // Exactly one leading tab marks a group's first line, and the nine characters after it
        // decide for the whole group. Deeper lines leave the state alone and so follow their
        // group.
        if (line.size() > 1 && line[0] == '\t' && line[1] != '\t')
            inFixture = line.compare(1, 9, "net.test.") == 0;
        if (inFixture && !line.empty())
            kept.push_back(line);
    }
    return kept;
}

std::string GoldenPath(const char* name)
{
    return std::string(APISUMMARY_GOLDEN_DIR) + "/" + name;
}

// The golden lines; with APISUMMARY_UPDATE_GOLDEN set the file is rewritten from actual first.
std::vector<std::string> Golden(const char* name, const std::vector<std::string>& actual)
{
    // The rewritten file is read back below, so a run with the variable set compares the lines
    // with themselves and cannot notice a difference.
    if (std::getenv("APISUMMARY_UPDATE_GOLDEN"))
    {
        std::ofstream file(GoldenPath(name), std::ios::binary | std::ios::trunc);
        for (const std::string& line : actual)
            file << line << '\n';
    }
    return SplitLines(ReadFile(GoldenPath(name)));
}

// Each test runs against a temporary home folder and replaced version hooks. Members are destroyed
// in reverse order, so _started outlives the fixture frameworks, and _home outlives _homeValue,
// which was given a pointer to its text.
class ApiSummaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_fixture.Register());
        ASSERT_TRUE(_temporary.Ok());
        _home = _temporary.Path();
        // The tests expect the job's files in this folder. It has to exist beforehand, as the job
        // fails without it; AMissingFolderEndsTheJobBeforeTheSecondFile removes it for that
        // reason.
        std::filesystem::create_directories(_home / "Documents");
        // Created here and not as a plain member because the path is known only once the temporary
        // folder has been checked.
        _homeValue = std::make_unique<zelvotest::EnvironmentValue>("HOME", _home.c_str());
        // The hooks are global to the process. exchange() installs the test's function and returns
        // the former one in one step, and TearDown stores that one again for the tests that
        // follow.
        _previousVersion = g_apiSummaryHooks.getVersion.exchange(&FixedVersion);
        _previousFormat = g_apiSummaryHooks.formatVersionString.exchange(&FormatFixedVersion);
    }
    void TearDown() override
    {
        g_apiSummaryHooks.getVersion.store(_previousVersion);
        g_apiSummaryHooks.formatVersionString.store(_previousFormat);
        // 0 is the value with which WriteApiSummaries writes nothing, so a mode set by one test
        // does not stay on for the next.
        g_writeAPISummary = 0;
        // Takes back what _fixture.Register() did in SetUp, so that the next test can register the
        // same frameworks again. The result is dropped on purpose: a failure here is not reported.
        static_cast<void>(UnregisterDynamicModule(_fixture.Binary()));
    }
    std::filesystem::path Documents() const { return _home / "Documents"; }
    std::string FileUrlText(const std::string& name) const { return "file://" + (Documents() / name).string(); }

    zelvotest::Started _started;
    FixtureFrameworks _fixture;
    zelvotest::TemporaryFolder _temporary{"apisummary_home"};
    std::filesystem::path _home;
    zelvotest::EnvironmentValue _noDocuments{"XDG_DOCUMENTS_DIR", nullptr};
    std::unique_ptr<zelvotest::EnvironmentValue> _homeValue;
    ApiSummaryHooks::GetVersionFn _previousVersion = nullptr;
    ApiSummaryHooks::FormatVersionFn _previousFormat = nullptr;
};

// The order is part of the expectation, since BothFilesOfAllFrameworks walks the file along this
// list. The texts are compared literally, including the small "i" in "Nonvirtual interfaces", and
// the first one also selects which methods count as virtual.
const std::vector<std::string> SECTION_TITLES = {"Virtual Interfaces", "Nonvirtual interfaces", "Declarations",
                                                 "Components",         "Classes",               "Data types",
                                                 "Registries"};

} // namespace

TEST_F(ApiSummaryTest, BothFilesOfAllFrameworks)
{
    // With 2 the file must list the same frameworks as GetAllFrameworks(false), the private ones
    // included; with 1 only the public ones are written.
    g_writeAPISummary = 2;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(WriteApiSummaries());
    const std::vector<std::string> written = capture.LinesWith("Writing API summary to ");
    const std::vector<std::string> expectedLines = {
        "Writing API summary to " + FileUrlText("apisummary_2026.1.0.txt"),
        "Writing API summary to " + FileUrlText("apisummary_2026.1.0_X.txt")};
    // Comparing the whole vectors fixes the number of messages and their order, not just their
    // presence.
    EXPECT_EQ(written, expectedLines);

    const std::string text = ReadFile(Documents() / "apisummary_2026.1.0.txt");
    const std::vector<std::string> lines = SplitLines(text);
    // An assertion and not an expectation, because the fixed positions 0 to 3 are indexed right
    // after it.
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[0], "API summary of version 2026.1.0");
    EXPECT_EQ(lines[1], "");
    // The expected list is asked for at run time, since the frameworks of the process include more
    // than the fixture's and their number is no constant of this test.
    Result<BaseArray<Id>> frameworks = ApiSummaryImpl::GetAllFrameworks(false);
    ASSERT_TRUE(frameworks);
    const Int count = frameworks.GetValue().GetCount();
    EXPECT_EQ(lines[2], "Listed Frameworks (" + std::to_string(count) + "):");
    EXPECT_EQ(lines[3], "");
    for (Int i = 0; i < count; ++i)
        EXPECT_EQ(lines[size_t(4 + i)], "\t" + std::string(frameworks.GetValue()[i].GetText())) << i;
    // The sections in their order, each title between empty lines; the method lines counted in the last line.
    size_t at = size_t(4 + count);
    Int virtualMethods = 0;
    Int nonVirtualMethods = 0;
    for (const std::string& title : SECTION_TITLES)
    {
        // Checked before the three reads that follow: the empty line, the title and the empty line
        // after it. A file that ends too early stops the test here instead of being read past its
        // end.
        ASSERT_LT(at + 2, lines.size());
        EXPECT_EQ(lines[at], "") << title;
        // rfind with position 0 only tries the start of the line, so this is a test for the prefix
        // "title (".
        EXPECT_EQ(lines[at + 1].rfind(title + " (", 0), 0u) << lines[at + 1];
        EXPECT_EQ(lines[at + 1].back(), ':');
        EXPECT_EQ(lines[at + 2], "") << title;
        at += 3;
        bool inMethods = false;
        // The loop stops at the empty line without stepping over it, because that line is the one
        // expected before the next title or before the totals.
        while (at < lines.size() && !lines[at].empty())
        {
            const std::string& line = lines[at++];
            ASSERT_EQ(line[0], '\t') << line;
            // Lines with four tabs are list items. They count only while the last shallower line
            // was the "Methods:" heading; another heading or a new entity ends the list, so items
            // of other lists, such as bases, are not counted as methods.
            if (line.rfind("\t\t\t\t", 0) == 0)
            {
                if (inMethods)
                    ++(title == "Virtual Interfaces" ? virtualMethods : nonVirtualMethods);
            }
            else
                inMethods = line == "\t\t\tMethods:";
        }
    }
    // After the last section exactly one empty line and the line of totals may be left; anything
    // more or less fails here.
    ASSERT_EQ(at + 2, lines.size());
    EXPECT_EQ(lines[at], "");
    EXPECT_EQ(lines[at + 1], std::to_string(virtualMethods) + " virtual methods, " + std::to_string(nonVirtualMethods) +
                                 " non-virtual methods");
    // Without this, a summary that lists no methods and totals zero for both would agree with
    // itself and pass.
    EXPECT_GT(nonVirtualMethods, 0);

    const std::vector<std::string> groups = FixtureGroups(lines);
    // Only the fixture's groups are held against the golden file, so a change in another framework
    // of the process does not touch it.
    EXPECT_EQ(groups, Golden("summary_all.txt", groups));
    EXPECT_EQ(ReadFile(Documents() / "apisummary_2026.1.0_X.txt"), text) << "the second file has the same lines";
}

TEST_F(ApiSummaryTest, PublicFrameworksOnly)
{
    g_writeAPISummary = 1;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(WriteApiSummaries());
    const std::string text = ReadFile(Documents() / "apisummary_2026.1.0.txt");
    const std::vector<std::string> lines = SplitLines(text);
    // The search covers the whole text and not just the list of frameworks, so a private id must
    // not turn up inside a public framework's group either.
    EXPECT_EQ(text.find("net.test.priv.framework"), std::string::npos);
    EXPECT_EQ(text.find("net.test.if.private"), std::string::npos);
    EXPECT_EQ(text.find("net.test.plain.module"), std::string::npos);
    const std::vector<std::string> groups = FixtureGroups(lines);
    EXPECT_EQ(groups, Golden("summary_public.txt", groups));
    EXPECT_EQ(ReadFile(Documents() / "apisummary_2026.1.0_X.txt"), text);
}

TEST_F(ApiSummaryTest, SwitchedOffWritesNothing)
{
    g_writeAPISummary = 0;
    zelvotest::OutputCapture capture;
    // Switched off is a success and not an error. The folder was created by SetUp, so its being
    // empty shows that no file was written.
    ASSERT_TRUE(WriteApiSummaries());
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(std::filesystem::is_empty(Documents()));
}

TEST_F(ApiSummaryTest, NoVersionIsUnknown)
{
    // Replaces the hook SetUp installed. TearDown still restores the one from before SetUp,
    // because _previousVersion is not touched here.
    g_apiSummaryHooks.getVersion.store(&NoVersion);
    g_writeAPISummary = 1;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(WriteApiSummaries());
    const std::vector<std::string> lines = SplitLines(ReadFile(Documents() / "apisummary_unknown.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "API summary of version unknown");
    const std::vector<std::string> second = SplitLines(ReadFile(Documents() / "apisummary_unknown_X.txt"));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], "API summary of version unknown");
}

TEST_F(ApiSummaryTest, AMissingFolderEndsTheJobBeforeTheSecondFile)
{
    std::filesystem::remove_all(Documents());
    g_writeAPISummary = 2;
    zelvotest::OutputCapture capture;
    EXPECT_FALSE(WriteApiSummaries());
    // The message for the first file is printed before writing it fails, which is why one line is
    // expected and not none.
    EXPECT_EQ(capture.LinesWith("Writing API summary to ").size(), 1u) << "the second file is not written";
}

TEST_F(ApiSummaryTest, OrphanInterfaceIsReportedPerCollection)
{
    const std::string warning = "WARNING: Unreferenced INTERFACE net.test.if.orphan";
    {
        // The inner scope ends this capture before the one further down begins, so the warnings of
        // the two parts are counted separately.
        zelvotest::OutputCapture capture;
        BaseArray<FrameworkEntityGroup> groups;
        Int count = 0;
        ASSERT_TRUE(CollectFrameworkEntities(EntityBase::TYPE::INTERFACE, false, groups, count));
        const std::vector<std::string> lines = capture.LinesWith(warning);
        ASSERT_EQ(lines.size(), 1u);
        // The position in the warning is compared literally as well, so the text must carry
        // exactly this name and number.
        EXPECT_NE(lines[0].find("api_summary(95)"), std::string::npos) << lines[0];
        // The warning is not the only effect: the orphan must also be left out of the groups that
        // are returned.
        for (const FrameworkEntityGroup& group : groups)
        {
            for (const FrameworkEntity& entity : group.entities)
                EXPECT_STRNE(entity.id.GetText(), "net.test.if.orphan");
        }
    }
    Result<BaseArray<Id>> frameworks = ApiSummaryImpl::GetAllFrameworks(false);
    ASSERT_TRUE(frameworks);
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(ApiSummaryImpl::BuildSummary(frameworks.GetValue(), false));
    // The summary collects the interfaces anew for every framework, so with five frameworks the
    // same warning appears five times.
    EXPECT_EQ(Int(capture.LinesWith(warning).size()), frameworks.GetValue().GetCount()) << "once per framework";
}

TEST_F(ApiSummaryTest, GetAllFrameworksIsSortedAndUnique)
{
    Result<BaseArray<Id>> all = ApiSummaryImpl::GetAllFrameworks(false);
    // One list is taken from the implementation and the other through the interface, so both ways
    // in are exercised.
    Result<BaseArray<Id>> publicOnly = ApiSummaryInterface::GetAllFrameworks(true);
    ASSERT_TRUE(all);
    ASSERT_TRUE(publicOnly);
    auto texts = [](const BaseArray<Id>& ids)
    {
        std::vector<std::string> result;
        for (const Id& id : ids)
            result.emplace_back(id.GetText(), size_t(id.GetLength()));
        return result;
    };
    const std::vector<std::string> allTexts = texts(all.GetValue());
    const std::vector<std::string> publicTexts = texts(publicOnly.GetValue());
    EXPECT_TRUE(std::is_sorted(allTexts.begin(), allTexts.end()));
    // adjacent_find only sees equal neighbours; that is enough to prove the ids unique because the
    // list was just found to be sorted.
    EXPECT_EQ(std::adjacent_find(allTexts.begin(), allTexts.end()), allTexts.end());
    EXPECT_TRUE(std::is_sorted(publicTexts.begin(), publicTexts.end()));
    auto has = [](const std::vector<std::string>& list, const char* id)
    { return std::find(list.begin(), list.end(), id) != list.end(); };
    EXPECT_TRUE(has(allTexts, "net.zelvo.core.framework"));
    EXPECT_TRUE(has(allTexts, "net.test.priv.framework"));
    EXPECT_FALSE(has(publicTexts, "net.test.priv.framework"));
    EXPECT_TRUE(has(publicTexts, "net.test.pub.framework"));
    // These two are missing even from the unrestricted list, unlike the private framework, which
    // is missing only from the public one.
    EXPECT_FALSE(has(allTexts, "net.test.plain.module"));
    EXPECT_FALSE(has(allTexts, "net.zelvo.kernel"));
}

namespace
{

// Gives nullptr for an invalid id, an absent framework or a value that is no dictionary. The
// result points into the summary's data, so the summary has to outlive it.
const DataDictionary* FrameworkOf(const DataDictionary& summary, const char* framework)
{
    Id id;
    if (!Id::Init(id, framework, false))
        return nullptr;
    Result<Data> key = MakeSummaryIdKey(id);
    const Data* value = key ? summary.PrivateGetData(key.GetValue()) : nullptr;
    return value ? static_cast<const DataDictionary*>(Data::GetPtr(*value, &GetDataDictionaryDataType())) : nullptr;
}

// Compares the full conversion id, a hash suffix included, and returns nullptr when nothing
// matches. The pointer leads into the list, which must stay alive while it is used.
const SummaryEntry* EntryOf(const SummaryEntityList& list, const char* id)
{
    for (const SummaryEntry& entry : list.GetBlock())
    {
        if (std::string(entry.conversionId.GetText(), size_t(entry.conversionId.GetLength())) == id)
            return &entry;
    }
    return nullptr;
}

// An absent key and an empty array both give an empty vector; present tells them apart. It is set
// as soon as a value is stored under the key, whatever its type.
std::vector<std::string> IdsUnder(const SummaryEntry& entry, const Id& key, bool* present = nullptr)
{
    std::vector<std::string> ids;
    Result<Data> keyData = MakeSummaryIdKey(key);
    const Data* value = keyData ? entry.settings.PrivateGetData(keyData.GetValue()) : nullptr;
    if (present)
        *present = value != nullptr;
    const auto* array = value ? static_cast<const IdArrayRef*>(Data::GetPtr(*value, &GetIdArrayDataType())) : nullptr;
    if (array)
    {
        for (const Id& id : array->GetBlock())
            ids.emplace_back(id.GetText(), size_t(id.GetLength()));
    }
    return ids;
}

// The stored bytes are read as T without a check of their type, so the caller has to name the
// right one. A fallback that differs from the expected value makes an absent key fail: size 0 is
// asked for with -1, value kind 0 with 1.
template <typename T> T PlainUnder(const SummaryEntry& entry, Result<Data> key, T fallback)
{
    const Data* value = key ? entry.settings.PrivateGetData(key.GetValue()) : nullptr;
    const void* address = value ? value->GetValueAddress() : nullptr;
    return address ? *static_cast<const T*>(address) : fallback;
}

} // namespace

TEST_F(ApiSummaryTest, SummaryProperties)
{
    Result<BaseArray<Id>> frameworks = ApiSummaryImpl::GetAllFrameworks(false);
    ASSERT_TRUE(frameworks);
    zelvotest::OutputCapture capture;
    Result<DataDictionary> summary = ApiSummaryInterface::BuildSummary(frameworks.GetValue(), false);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary.GetValue().GetCount(), frameworks.GetValue().GetCount());

    const DataDictionary* empty = FrameworkOf(summary.GetValue(), "net.test.empty.framework");
    ASSERT_NE(empty, nullptr) << "a framework without entities is there";
    EXPECT_TRUE(empty->IsEmpty());

    const DataDictionary* pub = FrameworkOf(summary.GetValue(), "net.test.pub.framework");
    ASSERT_NE(pub, nullptr);
    // The key itself must be absent for these kinds; an empty list stored under it would fail as
    // well.
    for (const UInt32 absent : {4u, 5u, 6u, 12u})
    {
        Result<Data> key = MakeSummaryKindKey(absent);
        ASSERT_TRUE(key);
        EXPECT_EQ(pub->PrivateGetData(key.GetValue()), nullptr) << "no key for kind " << absent;
    }
    Result<SummaryEntityList> interfaces = GetSummaryEntityList(*pub, 1);
    ASSERT_TRUE(interfaces);
    const SummaryEntry* a = EntryOf(interfaces.GetValue(), "net.test.if.a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(IdsUnder(*a, SUMMARY_BASES_KEY), (std::vector<std::string>{"net.test.if.b1", "net.test.if.b2"}));
    // A virtual interface keeps the order of its slots, here Set before Get. Sorting would hide
    // the order that the compatibility check depends on; the non-virtual interface further down is
    // sorted instead.
    EXPECT_EQ(IdsUnder(*a, SUMMARY_METHODS_KEY),
              (std::vector<std::string>{"Set@0000000000000002", "Get@0000000000000001"}));
    EXPECT_TRUE(PlainUnder<Bool>(*a, MakeSummaryStringKey(SUMMARY_MAIN_DEFINITION_KEY), false));
    const SummaryEntry* single = EntryOf(interfaces.GetValue(), "net.test.if.single");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(IdsUnder(*single, SUMMARY_BASES_KEY), std::vector<std::string>{"net.test.if.b1"});
    const SummaryEntry* nullBases = EntryOf(interfaces.GetValue(), "net.test.if.nullbases");
    ASSERT_NE(nullBases, nullptr);
    bool present = false;
    EXPECT_TRUE(IdsUnder(*nullBases, SUMMARY_BASES_KEY, &present).empty());
    EXPECT_TRUE(present) << "BASES is always there";
    IdsUnder(*nullBases, SUMMARY_METHODS_KEY, &present);
    EXPECT_FALSE(present) << "no METHODS without methods";
    // The fallback is false too, so this holds for a stored false as well as for an absent key.
    EXPECT_FALSE(PlainUnder<Bool>(*nullBases, MakeSummaryStringKey(SUMMARY_MAIN_DEFINITION_KEY), false));
    const SummaryEntry* baseNull = EntryOf(interfaces.GetValue(), "net.test.if.basenull");
    ASSERT_NE(baseNull, nullptr);
    EXPECT_EQ(IdsUnder(*baseNull, SUMMARY_BASES_KEY), std::vector<std::string>{"net.test.if.b2"});

    Result<SummaryEntityList> statics = GetSummaryEntityList(*pub, 3);
    ASSERT_TRUE(statics);
    const SummaryEntry* s = EntryOf(statics.GetValue(), "net.test.nv.s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(IdsUnder(*s, SUMMARY_METHODS_KEY),
              (std::vector<std::string>{"Alpha@0000000000000004", "Zeta@0000000000000003"}))
        << "a non-virtual interface's methods sorted";

    Result<SummaryEntityList> types = GetSummaryEntityList(*pub, 7);
    ASSERT_TRUE(types);
    const SummaryEntry* t = EntryOf(types.GetValue(), "net.test.type.t");
    const SummaryEntry* none = EntryOf(types.GetValue(), "net.test.type.none");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(PlainUnder<Int64>(*t, MakeSummaryIdKey(SUMMARY_SIZE_KEY), -1), 8);
    EXPECT_EQ(PlainUnder<UInt64>(*t, MakeSummaryIdKey(SUMMARY_VALUEKIND_KEY), 0),
              UInt64(apisummarytest::g_fixtureType._valueKind));
    // The type is still listed, and both properties must really be stored as zero, since the
    // fallbacks -1 and 1 would fail here.
    EXPECT_EQ(PlainUnder<Int64>(*none, MakeSummaryIdKey(SUMMARY_SIZE_KEY), -1), 0);
    EXPECT_EQ(PlainUnder<UInt64>(*none, MakeSummaryIdKey(SUMMARY_VALUEKIND_KEY), 1), 0u);
    EXPECT_EQ(EntryOf(types.GetValue(), "net.test.type.plain"), nullptr);
}

TEST_F(ApiSummaryTest, MalformedSummariesAreIllegalState)
{
    // A key that is no Id.
    DataDictionary summary;
    Result<Data> kindKey = MakeSummaryKindKey(1);
    ASSERT_TRUE(kindKey);
    Data dictionary;
    ASSERT_TRUE(dictionary.SetValue(GetDataDictionaryDataType(), DataDictionary()));
    ASSERT_TRUE(summary.SetData(kindKey.GetValue(), dictionary));
    // A kind key stands where a framework id belongs, so reading the ids already fails.
    EXPECT_FALSE(GetSummaryFrameworkIds(summary));
    // A framework value that is no dictionary.
    DataDictionary second;
    Result<Data> frameworkKey = MakeSummaryIdKey(Id::FromLiteral("net.test.pub.framework"));
    ASSERT_TRUE(frameworkKey);
    ASSERT_TRUE(second.SetData(frameworkKey.GetValue(), kindKey.GetValue()));
    // Reading the ids looks at the keys only and succeeds. The wrong value comes to light later,
    // when the writer opens the framework.
    ASSERT_TRUE(GetSummaryFrameworkIds(second));
    Result<Url> url = zelvotest::FileUrl((Documents() / "malformed.txt").c_str());
    ASSERT_TRUE(url);
    zelvotest::OutputCapture capture;
    EXPECT_FALSE(WriteSummaryDataFile(second, url.GetValue()));
    // An entity list of another type.
    DataDictionary framework;
    ASSERT_TRUE(framework.SetData(kindKey.GetValue(), kindKey.GetValue()));
    EXPECT_FALSE(GetSummaryEntityList(framework, 1));
}

TEST_F(ApiSummaryTest, TheJobsAreExecutionJobs)
{
    // Both lookups go by id, so they show that the job and the interface were registered, not
    // merely linked in.
    RegistryImpl* jobs = RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID);
    EXPECT_NE(RegistryImpl::FindEntryValue(jobs, APISUMMARY_JOB_ID, nullptr), nullptr);
    EXPECT_NE(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, APISUMMARY_INTERFACE_ID), nullptr);
    // The method names carry the given hashes, in slot order.
    MethodName names[3];
    Result<Int> parsed = ParseMethodNames(ApiSummaryInterface::_record, names, 3);
    ASSERT_TRUE(parsed);
    // Only the parsed entries of names are filled, so the count has to be right before they are
    // indexed.
    ASSERT_EQ(parsed.GetValue(), 3);
    EXPECT_EQ(std::string(names[0].text, size_t(names[0].length)), "GetAllFrameworks@a3b622cd8e54361a");
    EXPECT_EQ(std::string(names[1].text, size_t(names[1].length)), "BuildSummary@bd2d0c73527a4bb7");
    EXPECT_EQ(std::string(names[2].text, size_t(names[2].length)), "Compare@56e853ef67dfbde3");
}
