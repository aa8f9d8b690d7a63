// The compatibility check over hand-built summaries: each row changes the reference's current copy and names the
// lines both reports must hold afterwards and the result; then the reports that cannot be opened.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/apisummary.h"
#include "zelvo/madetypes.h"
#include "zelvo/sortedids.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;

namespace
{

using Names = std::vector<std::string>;

// One entity of a hand-built summary; a row names only the members it sets.
struct Entity
{
    // May carry a hash suffix after "@", as in net.test.if.h@00000000000000aa.
    std::string id;
    // An unset list and an empty one are different summaries: unset leaves the key out, Names{}
    // stores an empty array. The rows "no bases at all" and "missing base" expect different
    // messages for the two.
    std::optional<Names> methods{};
    std::optional<Names> bases{};
    // Only true is stored; with false Build leaves the key out.
    bool main = false;
    std::optional<UInt64> valueKind{};
    std::optional<Int64> size{};
};
// framework -> kind -> entities
using Api = std::map<std::string, std::map<UInt32, std::vector<Entity>>>;

// EXPECT is used because ASSERT needs a function without a return value. The callers release the
// text once they have handed the id on, except for an entity's id, which stays in its summary
// entry.
Id OwnedId(const std::string& text)
{
    Id id;
    EXPECT_TRUE(Id::Init(id, text.c_str(), Int(text.size()), true));
    return id;
}

// An assertion that fails here leaves only this helper; Build goes on with the property missing,
// and the test is marked as failed.
void SetIds(DataDictionary& properties, const Id& key, const Names& names)
{
    BaseArray<Id> ids;
    for (const std::string& name : names)
    {
        Id id = OwnedId(name);
        ASSERT_TRUE(ids.Append(id));
        Id::ReleaseText(id);
    }
    Result<IdArrayRef> array = IdArrayRef::Create(std::move(ids));
    ASSERT_TRUE(array);
    Data value;
    ASSERT_TRUE(PrivateSetCowArrayData(value, GetIdArrayDataType(), std::move(array.GetValue())));
    Result<Data> keyData = MakeSummaryIdKey(key);
    ASSERT_TRUE(keyData);
    ASSERT_TRUE(properties.SetData(keyData.GetValue(), value));
}

// The key comes in as a Result so that callers can pass it on unchecked. The value must point to
// an object of the layout that type describes, and type is checked before its _id is read.
void SetPlain(DataDictionary& properties, Result<Data> key, const DataTypeImpl* type, const void* value)
{
    ASSERT_TRUE(key);
    ASSERT_NE(type, nullptr);
    Data data;
    ASSERT_TRUE(PrivateSetPlainDataValue(data, type, type->_id, value));
    ASSERT_TRUE(properties.SetData(key.GetValue(), data));
}

// Returns nullptr when the enumeration has no storage; SetPlain turns that into a test failure.
const DataTypeImpl* ValueKindDataType()
{
    const StaticDataTypeStorage* storage =
        GetKernelEnumerationStorage(Id::FromLiteral("net.zelvo.datatype.enum.valuekind"));
    return storage ? &storage->_type : nullptr;
}

// Turns the nested maps into the same structure that BuildSummary returns. Entities keep the order
// of their vector, which matters when two candidates compete. A kind with an empty vector still
// gets its key, with an empty list under it.
DataDictionary Build(const Api& api)
{
    DataDictionary summary;
    for (const auto& [frameworkId, kinds] : api)
    {
        DataDictionary framework;
        for (const auto& [kind, entities] : kinds)
        {
            BaseArray<SummaryEntry> list;
            for (const Entity& entity : entities)
            {
                SummaryEntry entry;
                entry.conversionId = OwnedId(entity.id);
                if (entity.methods)
                    SetIds(entry.settings, SUMMARY_METHODS_KEY, *entity.methods);
                if (entity.bases)
                    SetIds(entry.settings, SUMMARY_BASES_KEY, *entity.bases);
                // A named variable because SetPlain takes the value by address.
                const Bool yes = true;
                if (entity.main)
                    SetPlain(entry.settings, MakeSummaryStringKey(SUMMARY_MAIN_DEFINITION_KEY), &GetBoolDataType(), &yes);
                if (entity.valueKind)
                    SetPlain(entry.settings, MakeSummaryIdKey(SUMMARY_VALUEKIND_KEY), ValueKindDataType(),
                             &*entity.valueKind);
                if (entity.size)
                    SetPlain(entry.settings, MakeSummaryIdKey(SUMMARY_SIZE_KEY),
                             &GetIntegerDataType(INTEGER_TYPE::INT64), &*entity.size);
                EXPECT_TRUE(list.Append(std::move(entry)));
            }
            Result<SummaryEntityList> made = SummaryEntityList::Create(std::move(list));
            EXPECT_TRUE(made);
            Data value;
            EXPECT_TRUE(PrivateSetCowArrayData(value, GetSummaryEntityListDataType(), std::move(made.GetValue())));
            Result<Data> key = MakeSummaryKindKey(kind);
            // The && keeps GetValue() from being called on a key that could not be made.
            EXPECT_TRUE(key && framework.SetData(key.GetValue(), value));
        }
        Data value;
        // The framework is wrapped only after all its kinds are set, since what goes into the
        // summary is this value.
        EXPECT_TRUE(value.SetValue(GetDataDictionaryDataType(), framework));
        Id id = OwnedId(frameworkId);
        Result<Data> key = MakeSummaryIdKey(id);
        EXPECT_TRUE(key && summary.SetData(key.GetValue(), value));
        Id::ReleaseText(id);
    }
    return summary;
}

// Three neighbouring bits. The row that drops "trivially copyable" uses 0x6000000000, so the
// highest of them, 0x8000000000, is the one the report calls TRIVIALLY_COPYABLE.
constexpr UInt64 TRIVIAL = 0xe000000000ull;
constexpr UInt32 VIRTUAL = 1;
constexpr UInt32 NONVIRTUAL = 3;
constexpr UInt32 CLASS = 6;
constexpr UInt32 DATATYPE = 7;
const std::string PUB = "net.test.pub.framework";
const std::string PRIV = "net.test.priv.framework";

// Returns a new copy on each call, so a row's change does not reach the next row. In the entries
// Names{} is a list that is set but empty, while {} leaves the optional unset and the key out of
// the summary.
Api Reference()
{
    Api api;
    api[PUB][VIRTUAL] = {{"net.test.if.a", Names{"Get@0000000000000001", "Set@0000000000000002"},
                          Names{"net.test.if.b"}, false, {}, {}},
                         {"net.test.if.h@00000000000000aa", Names{"Run@0000000000000005"}, Names{}, false, {}, {}}};
    api[PUB][NONVIRTUAL] = {{"net.test.nv.s", Names{"A@0000000000000003", "B@0000000000000004"}, {}, false, {}, {}}};
    api[PUB][CLASS] = {{"net.test.class.c", {}, {}, false, {}, {}}};
    api[PUB][DATATYPE] = {{"net.test.type.t", {}, {}, false, TRIVIAL | 0x10, 8}};
    api[PRIV][CLASS] = {{"net.test.class.p", {}, {}, false, {}, {}}};
    return api;
}

// Gives a reference into api, so a row edits the entity in place; it must not be kept across a
// push_back to the same vector. Looking up an absent framework or kind adds it as empty. When
// nothing matches, the failure is recorded and the change lands in the static dummy.
Entity& Find(Api& api, const std::string& framework, UInt32 kind, const std::string& id)
{
    for (Entity& entity : api[framework][kind])
    {
        if (entity.id == id)
            return entity;
    }
    static Entity none;
    ADD_FAILURE() << "no entity " << id;
    return none;
}

struct Row
{
    const char* name;
    // A plain function pointer: the lambdas of the table can convert to it only as long as they
    // capture nothing.
    void (*change)(Api& current, std::vector<std::string>& frameworks);
    // Findings that break compatibility, closed by the line "Trouble!!". In the table it is empty
    // exactly where compatible is true.
    Names report;
    // Findings that do not break compatibility; a missing class lands here and the result stays
    // true.
    Names secondary;
    bool compatible;
};

// An empty file and an absent one both give no lines. A last line without a newline reads the same
// as one with it.
std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line))
        lines.push_back(line);
    return lines;
}

// The check runs from the reference to the current summary, so losses are reported and additions
// are not. Order counts for the methods of virtual interfaces only: swapping those of
// net.test.nv.s is compatible.
const Row ROWS[] = {
    {"identical", [](Api&, std::vector<std::string>&) {}, {}, {}, true},
    {"removed method",
     [](Api& c, std::vector<std::string>&)
     { Find(c, PUB, VIRTUAL, "net.test.if.a").methods = Names{"Get@0000000000000001"}; },
     {"Missing method Set@0000000000000002 for interface net.test.if.a in framework net.test.pub.framework",
      "Trouble!!"},
     {},
     false},
    {"method inserted before the old ones",
     [](Api& c, std::vector<std::string>&)
     {
         // The new method moves Get from 0 to 1 and Set from 1 to 2. The reported index is the
         // position in the reference, hence 0 and 1, and the new method itself is not mentioned.
         Find(c, PUB, VIRTUAL, "net.test.if.a").methods =
             Names{"New@0000000000000009", "Get@0000000000000001", "Set@0000000000000002"};
     },
     {"Wrong method order for Get@0000000000000001 (index 0) of interface net.test.if.a in framework "
      "net.test.pub.framework",
      "Wrong method order for Set@0000000000000002 (index 1) of interface net.test.if.a in framework "
      "net.test.pub.framework",
      "Trouble!!"},
     {},
     false},
    {"method appended",
     [](Api& c, std::vector<std::string>&)
     {
         // Behind the old methods the new one moves nothing: Get stays at 0 and Set at 1.
         Find(c, PUB, VIRTUAL, "net.test.if.a").methods =
             Names{"Get@0000000000000001", "Set@0000000000000002", "New@0000000000000009"};
     },
     {},
     {},
     true},
    {"non-virtual methods reordered",
     [](Api& c, std::vector<std::string>&)
     { Find(c, PUB, NONVIRTUAL, "net.test.nv.s").methods = Names{"B@0000000000000004", "A@0000000000000003"}; },
     {},
     {},
     true},
    {"missing class", [](Api& c, std::vector<std::string>&) { c[PUB][CLASS] = {{"net.test.class.other"}}; }, {},
     {"Missing Class with id net.test.class.c in framework net.test.pub.framework"}, true},
    {"missing base",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, VIRTUAL, "net.test.if.a").bases = Names{}; },
     {"Missing base interface net.test.if.b for net.test.if.a in framework net.test.pub.framework", "Trouble!!"},
     {},
     false},
    {"no bases at all",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, VIRTUAL, "net.test.if.a").bases.reset(); },
     {"Missing base interfaces for net.test.if.a in framework net.test.pub.framework", "Trouble!!"},
     {},
     false},
    {"no methods at all",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, NONVIRTUAL, "net.test.nv.s").methods.reset(); },
     {"Missing methods in interface net.test.nv.s in framework net.test.pub.framework", "Trouble!!"},
     {},
     false},
    {"hash suffix changed, methods in place",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, VIRTUAL, "net.test.if.h@00000000000000aa").id = "net.test.if.h@00000000000000bb"; },
     {},
     {},
     true},
    {"two candidates, the main definition compared",
     [](Api& c, std::vector<std::string>&)
     {
         // With the suffix changed from aa to bb no id matches exactly, so the check looks for
         // candidates by the part before "@".
         Find(c, PUB, VIRTUAL, "net.test.if.h@00000000000000aa").id = "net.test.if.h@00000000000000bb";
         c[PUB][VIRTUAL].push_back(
             {"net.test.if.h@00000000000000cc", Names{"Other@0000000000000006"}, Names{}, false, {}, {}});
         // Index 0 is net.test.if.a, 1 the renamed bb entity and 2 the one just added. Marking bb
         // makes the check use it, and bb still has Run. Otherwise the last candidate, cc, would
         // be compared.
         c[PUB][VIRTUAL][1].main = true;
     },
     {},
     {},
     true},
    {"two candidates, the last one without a main definition",
     [](Api& c, std::vector<std::string>&)
     {
         Find(c, PUB, VIRTUAL, "net.test.if.h@00000000000000aa").id = "net.test.if.h@00000000000000bb";
         // No candidate is marked here, so the last one, cc, is compared. It has only Other, so
         // Run is reported missing, under the id the reference uses.
         c[PUB][VIRTUAL].push_back(
             {"net.test.if.h@00000000000000cc", Names{"Other@0000000000000006"}, Names{}, false, {}, {}});
     },
     {"Missing method Run@0000000000000005 for interface net.test.if.h@00000000000000aa in framework "
      "net.test.pub.framework",
      "Trouble!!"},
     {},
     false},
    {"value kind changed outside the mask",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, DATATYPE, "net.test.type.t").valueKind = TRIVIAL | 0x20; },
     {},
     {},
     true},
    {"trivially copyable dropped",
     [](Api& c, std::vector<std::string>&)
     { Find(c, PUB, DATATYPE, "net.test.type.t").valueKind = 0x6000000000ull | 0x10; },
     {"VALUEKIND of data type net.test.type.t has changed from "
      "TRIVIALLY_CONSTRUCTIBLE|TRIVIALLY_DESTRUCTIBLE|TRIVIALLY_COPYABLE to "
      "TRIVIALLY_CONSTRUCTIBLE|TRIVIALLY_DESTRUCTIBLE in framework net.test.pub.framework",
      "Trouble!!"},
     {},
     false},
    {"size changed",
     [](Api& c, std::vector<std::string>&) { Find(c, PUB, DATATYPE, "net.test.type.t").size = 16; },
     {"Size of data type net.test.type.t has changed from 8 to 16 in framework net.test.pub.framework", "Trouble!!"},
     {},
     false},
    {"reference framework not checked",
     [](Api& c, std::vector<std::string>& frameworks)
     {
         // The reference still holds this framework. Only the shorter list below keeps it from
         // being reported; the row "missing framework" makes the same removal with the full list
         // and is incompatible.
         c.erase(PRIV);
         frameworks = {PUB};
     },
     {},
     {},
     true},
    {"missing framework", [](Api& c, std::vector<std::string>&) { c.erase(PRIV); },
     {"Missing framework: net.test.priv.framework", "Trouble!!"}, {}, false},
    {"missing kind", [](Api& c, std::vector<std::string>&) { c[PUB].erase(NONVIRTUAL); },
     {"Missing entity type NONVIRTUAL_INTERFACE in framework: net.test.pub.framework", "Trouble!!"}, {}, false},
    {"missing data type", [](Api& c, std::vector<std::string>&) { c[PUB][DATATYPE].clear(); },
     {"Missing Data Type with id net.test.type.t in framework net.test.pub.framework", "Trouble!!"}, {}, false},
    {"additions",
     [](Api& c, std::vector<std::string>&)
     {
         // The new framework is in neither the reference nor the list of checked frameworks.
         c["net.test.new.framework"][CLASS] = {{"net.test.class.n"}};
         // A kind the reference does not have in this framework.
         c[PUB][12] = {{"net.test.registry.r"}};
         c[PUB][CLASS].push_back({"net.test.class.added"});
     },
     {},
     {},
     true},
    {"a method twice in the reference",
     [](Api& c, std::vector<std::string>&)
     {
         // Set through the reference side: see the row's special case below.
         Find(c, PUB, VIRTUAL, "net.test.if.a").methods = Names{"Get@0000000000000001", "Set@0000000000000002"};
     },
     {"Wrong method order for Get@0000000000000001 (index 1) of interface net.test.if.a in framework "
      "net.test.pub.framework",
      "Wrong method order for Set@0000000000000002 (index 2) of interface net.test.if.a in framework "
      "net.test.pub.framework",
      "Trouble!!"},
     {},
     false},
};

// The summaries are built by hand, so no frameworks have to be registered; a started object system
// and a folder for the reports are enough.
class CompareTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
    }
    // After a failure an empty Url is returned so that the test can go on; the failure itself is
    // already recorded.
    Url UrlOf(const char* name)
    {
        Result<Url> url = zelvotest::FileUrl((_folder / name).c_str());
        EXPECT_TRUE(url);
        return url ? url.GetValue() : Url();
    }
    // The list is built as a sorted set, so the order of the names does not matter: PUB, PRIV is
    // stored with PRIV first.
    BaseArray<Id> Frameworks(const std::vector<std::string>& names)
    {
        BaseArray<Id> ids;
        for (const std::string& name : names)
        {
            Id id = OwnedId(name);
            EXPECT_TRUE(InsertIdIntoSortedSet(ids, id));
            Id::ReleaseText(id);
        }
        return ids;
    }

    zelvotest::Started _started;
    zelvotest::TemporaryFolder _temporary{"apisummary_compare"};
    std::filesystem::path _folder;
};

} // namespace

TEST_F(CompareTest, Rows)
{
    for (const Row& row : ROWS)
    {
        Api reference = Reference();
        Api current = Reference();
        std::vector<std::string> frameworks = {PUB, PRIV};
        // Changes only the current side and the list of frameworks; the reference stays as it was
        // built.
        row.change(current, frameworks);
        // The one row that needs another reference, found by its name, so the text must match the
        // table. The reference is Get, Get, Set against Get, Set: the second Get, index 1, is
        // found at 0 and Set, index 2, at 1, which gives the two order messages.
        if (std::string(row.name) == "a method twice in the reference")
            Find(reference, PUB, VIRTUAL, "net.test.if.a").methods =
                Names{"Get@0000000000000001", "Get@0000000000000001", "Set@0000000000000002"};
        const DataDictionary referenceSummary = Build(reference);
        const DataDictionary currentSummary = Build(current);
        // Each row writes to the same two files, so Compare has to replace what the previous row
        // left; a row that expects no lines would otherwise see old ones.
        Result<Bool> result = ApiSummaryInterface::Compare(referenceSummary, currentSummary, Frameworks(frameworks),
                                                           UrlOf("report.txt"), UrlOf("secondary.txt"));
        // GetValue() needs a result, so a check that fails ends the loop here. The expectations
        // below let the remaining rows run, and the row's name tells which one failed.
        ASSERT_TRUE(result) << row.name;
        EXPECT_EQ(result.GetValue(), row.compatible) << row.name;
        EXPECT_EQ(ReadLines(_folder / "report.txt"), row.report) << row.name;
        EXPECT_EQ(ReadLines(_folder / "secondary.txt"), row.secondary) << row.name;
    }
}

TEST_F(CompareTest, ReportsThatCannotBeOpened)
{
    // Compared with itself this summary has no findings, so the failures below come from the
    // reports alone.
    const DataDictionary summary = Build(Reference());
    const BaseArray<Id> frameworks = Frameworks({PUB, PRIV});
    // The folders in between are never created, so a file cannot be opened there.
    Result<Url> missing = zelvotest::FileUrl((_folder / "no" / "such" / "report.txt").c_str());
    ASSERT_TRUE(missing);
    // The bad location takes the place of each report in turn, as either one must make the whole
    // check fail.
    EXPECT_FALSE(ApiSummaryImpl::Compare(summary, summary, frameworks, missing.GetValue(), UrlOf("secondary.txt")));
    EXPECT_FALSE(ApiSummaryImpl::Compare(summary, summary, frameworks, UrlOf("report.txt"), missing.GetValue()));
    // A write that fails (a full device): the stream's error, also for a check with findings.
    Result<Url> full = zelvotest::FileUrl("/dev/full");
    // This Linux device can be opened, but each write to it fails as if the disk were full, so the
    // error appears only once data is written out.
    ASSERT_TRUE(full);
    Api changed = Reference();
    // Leaves a missing framework to report, so that there is text to write to the full device.
    changed.erase(PRIV);
    EXPECT_FALSE(ApiSummaryImpl::Compare(summary, Build(changed), frameworks, full.GetValue(), UrlOf("secondary.txt")));
    EXPECT_FALSE(WriteSummaryDataFile(summary, full.GetValue()));
    // A summary of another form: a framework value that is no dictionary.
    DataDictionary malformed;
    Result<Data> key = MakeSummaryIdKey(Id::FromLiteral("net.test.pub.framework"));
    Result<Data> kind = MakeSummaryKindKey(1);
    ASSERT_TRUE(key && kind);
    // The key is a proper framework id, but its value is the data of a kind key, so the check has
    // to fail when it opens the framework.
    ASSERT_TRUE(malformed.SetData(key.GetValue(), kind.GetValue()));
    EXPECT_FALSE(ApiSummaryImpl::Compare(malformed, summary, frameworks, UrlOf("report.txt"), UrlOf("secondary.txt")));
}
