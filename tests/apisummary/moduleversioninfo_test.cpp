// Module version information: the kernel's two records and their printout in both forms, registration from two
// modules, the put-back of a failed replacement, the description readers, the id hash set and the pair arrays.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/language.h"
#include "zelvo/module.h"
#include "zelvo/moduleversioninfo.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/executionjobs.h"
#include "zelvo/system.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;

namespace
{

using zelvotest::Str;

std::string Text(const String& text)
{
    return zelvotest::Utf8(text);
}

// The variable is reached through a String reference laid over its storage. The cast holds only
// while that storage really contains a live String, so a change of the variable's type must be
// followed here.
String& PrintVariable()
{
    return *reinterpret_cast<String*>(&g_printModuleVersionInfo);
}

// g_printModuleVersionInfo for one scope.
struct PrintMode
{
    explicit PrintMode(const char* mode) { PrintVariable() = Str(mode); }
    // The mode goes back to the empty String, not to the value found before, so two of these
    // scopes must not be nested.
    ~PrintMode() { PrintVariable() = String(); }
};

// ---------------------------------------------------------------------------------------------------------
// The fixture description "net.zelvo.moduleversioninfo"
// ---------------------------------------------------------------------------------------------------------

const AttributeId* const COLUMNS[] = {&g_attributeModuleVersionInfoModuleName, &g_attributeModuleVersionInfoDescription,
                                      &g_attributeModuleVersionInfoVersionNumber,
                                      &g_attributeModuleVersionInfoVersionDate,
                                      &g_attributeModuleVersionInfoUsedInModule};
// Runs parallel to COLUMNS: LoadFixture() reads both with one index and takes the count from
// COLUMNS alone, so a new column needs its name at the same place here.
const char* const COLUMN_NAMES[] = {"Name", "Description", "Version", "Date", "Used in"};

// Builds the description in memory, one entry per column under the column's interned attribute id.
// The category picks the content: "gui" gets an empty description, the string category gets the
// display names, and every other category gets the attribute ids. A description id other than the
// fixture's is refused with an error.
Result<DataDescription> LoadFixture(const Id& category, const LanguageRef&, const Id& description)
{
    if (!(description == MODULEVERSIONINFO_DESCRIPTION_ID))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    DataDescription made;
    if (category == Id::FromLiteral("gui"))
        return made;
    const Bool strings = category == STRING_DESCRIPTION_CATEGORY;
    for (Int i = 0; i < Int(std::size(COLUMNS)); ++i)
    {
        InternedId key;
        Result<void> interned = InternedId::InitFromCharPtr(key, COLUMNS[i]->GetText(), true);
        if (!interned)
            return interned.GetError();
        DataDictionary entry;
        // The two kinds of entry differ in key and in value type: for the first column one holds
        // the String "Name", the other an interned id. PrivateParseCStringAsString() and
        // PrivateParseCStringAsType() each read one of these pairs.
        Result<Data> name = MakeInternedIdData(strings ? TRANSLATED_STRING_KEY : DESCRIPTION_IDENTIFIER_KEY);
        if (!name)
            return name.GetError();
        Data value;
        Result<void> set = strings ? SetDataValue<String>(value, Str(COLUMN_NAMES[i]))
                                   : value.SetValue(GetInternedIdDataType(), key);
        // Each step runs only if the one before it succeeded, so set still holds the first error
        // when it is tested after the chain.
        if (set)
            set = entry.SetData(name.GetValue(), value);
        if (set)
            set = made.SetEntry(key, entry);
        if (!set)
            return set.GetError();
    }
    return made;
}

// The fixture loader for one scope.
struct FixtureDescription
{
    FixtureDescription() : previous(DataDescriptionDatabaseImpl::PrivateSetLoader(&LoadFixture)) {}
    ~FixtureDescription() { DataDescriptionDatabaseImpl::PrivateSetLoader(previous); }
    DataDescriptionLoader previous;
};

std::vector<std::string> Printed(const char* mode)
{
    PrintMode set(mode);
    zelvotest::OutputCapture capture;
    RunModuleVersionInfoOutput();
    return capture.Lines();
}

// The cast rests on the data type handed to the lookup. The result points at the registry's
// record, so it must be fetched again after the entry is replaced or erased.
const DataDictionary* Entry(const Id& id)
{
    return static_cast<const DataDictionary*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID), id, &GetDataDictionaryDataType()));
}

// An id without a record gives an empty list, the same as a record that names no module. Comparing
// with a list that has names therefore also proves that the entry exists.
std::vector<std::string> UsedIn(const Id& id)
{
    std::vector<std::string> names;
    if (const DataDictionary* record = Entry(id))
    {
        for (const String& name : GetUsedInModule(*record).GetBlock())
            names.push_back(Text(name));
    }
    return names;
}

// The registry's ids in iteration order.
std::vector<std::string> RegistryOrder()
{
    std::vector<std::string> ids;
    // The iterator must be given back with Free(). It may be null; then the loop does not run and
    // the order stays empty.
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID));
    for (; iterator && iterator->HasValue(); iterator->MoveToNext())
        ids.emplace_back(iterator->GetId().GetText(), size_t(iterator->GetId().GetLength()));
    if (iterator)
        iterator->Free();
    return ids;
}

Result<void> SetString(DataDictionary& record, const AttributeId& attribute, const char* text)
{
    Result<Data> key = MakeAttributeKey(attribute);
    if (!key)
        return key.GetError();
    Data value;
    Result<void> set = SetDataValue<String>(value, Str(text));
    if (!set)
        return set;
    return record.SetData(key.GetValue(), value);
}

// A module of a binary record of its own, registered under "m".
struct FixtureBinary
{
    FixtureBinary()
    {
        binary.binaryName = Id::FromLiteral("m");
        registered = bool(RegisterDynamicModule(binary, Id::FromLiteral("m"), nullptr, nullptr, {}, {}));
    }
    // The registration was made with a reference to binary, so it has to end before the member's
    // storage goes, and only if it succeeded.
    ~FixtureBinary()
    {
        if (registered)
            static_cast<void>(UnregisterDynamicModule(binary));
    }
    BinaryRecord binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr,
                        g_staticZeroBlock, nullptr};
    // Holds the address of binary, so a FixtureBinary must stay where it was built: the module of
    // a copy would still point into the first object.
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.test.module.m"), 0, &binary);
    Bool registered = false;
};

// Not one of the two records the kernel brings. Tests that register it erase it again, because
// ListAndTableForms counts on exactly two records.
constexpr Id SHARED_ID = Id::FromLiteral("net.test.moduleinfo.shared");

} // namespace

TEST(ModuleVersionInfo, CompilerRecordNamesTheBuildingCompiler)
{
#if defined(__clang__)
    // Clang defines the __GNUC__ macros as well, so it has to be tested for first. Major 17, minor
    // 0 and patch level 6 would give "clang 17.0.6".
    const std::string expected = "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) +
                                 "." + std::to_string(__clang_patchlevel__);
#else
    const std::string expected = "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                                 std::to_string(__GNUC_PATCHLEVEL__);
#endif
    // Asked before the object system starts: the text must not depend on it.
    EXPECT_EQ(Text(GetCompilerVersionText()), expected);
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    const DataDictionary* compiler = Entry(MODULEINFO_COMPILER_ID);
    ASSERT_NE(compiler, nullptr);
    EXPECT_EQ(Text(GetModuleVersionInfoText(*compiler, g_attributeModuleVersionInfoVersionNumber)), expected);
    EXPECT_TRUE(GetModuleVersionInfoText(*compiler, g_attributeModuleVersionInfoVersionDate).IsEmpty());
    EXPECT_EQ(UsedIn(MODULEINFO_COMPILER_ID), std::vector<std::string>{"core"});
    EXPECT_NE(RegistryImpl::FindEntryValue(RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID), MODULEINFO_OUTPUT_JOB_ID,
                                           nullptr),
              nullptr)
        << "the job is an execution job";
}

TEST(ModuleVersionInfo, ListAndTableForms)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    FixtureDescription description;
    const std::string compilerVersion = Text(GetCompilerVersionText());
    // An attribute without a value is left out of the list form: the compiler's block has five
    // lines, dtoa's has six because of its date.
    const std::vector<std::string> compiler = {"----", "Name: compiler", "Description: Compiler Version",
                                               "Version: " + compilerVersion, "Used in: {core}"};
    const std::vector<std::string> dtoa = {"----", "Name: dtoa", "Description: lossless double to string conversion",
                                           "Version: 1.0", "Date: 2014/09/07", "Used in: {core}"};
    // The expected text follows the order in which the registry hands out its records, so the test
    // does not depend on which one comes first.
    const std::vector<std::string> order = RegistryOrder();
    ASSERT_EQ(order.size(), 2u);
    const Bool compilerFirst = order[0] == "net.zelvo.moduleinfo.compiler";
    std::vector<std::string> list = {"Module Information:"};
    for (const auto* record : compilerFirst ? std::vector{&compiler, &dtoa} : std::vector{&dtoa, &compiler})
        list.insert(list.end(), record->begin(), record->end());
    // Each block opens with a rule and one more rule closes the list. With the title that makes 1
    // + 5 + 6 + 1 = 13 lines.
    list.push_back("----");
    EXPECT_EQ(Printed("list"), list);

    // The table keeps a cell for an empty attribute, so the compiler's missing date shows as two
    // tabs in a row. Each cell ends with a tab, the last one too.
    const std::string compilerRow = "compiler\tCompiler Version\t" + compilerVersion + "\t\t{core}\t";
    const std::string dtoaRow = "dtoa\tlossless double to string conversion\t1.0\t2014/09/07\t{core}\t";
    const std::vector<std::string> table = {"Module Information:", "Name\tDescription\tVersion\tDate\tUsed in\t",
                                            compilerFirst ? compilerRow : dtoaRow,
                                            compilerFirst ? dtoaRow : compilerRow, "----"};
    EXPECT_EQ(Printed("table"), table);

    // The mode must match as a whole and in letter case: "lists" only starts with a valid mode,
    // "LIST" and "Table" differ in case. Then even the title line is missing.
    for (const char* other : {"", "lists", "LIST", "Table"})
        EXPECT_TRUE(Printed(other).empty()) << other;
}

TEST(ModuleVersionInfo, TableCellsLoseLineBreaksAndDoubleBlanks)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    FixtureDescription description;
    DataDictionary record;
    ASSERT_TRUE(SetString(record, g_attributeModuleVersionInfoModuleName, "broken"));
    // The cell must come out as "a b c": carriage return and line feed together become one blank,
    // and the two blanks shrink to one. Left in, the line break would split the row.
    ASSERT_TRUE(SetString(record, g_attributeModuleVersionInfoVersionNumber, "a\r\nb  c"));
    // Registered without a module, the record is still listed as used in "core".
    ASSERT_TRUE(StaticModuleVersionInfoImpl::RegisterIntern(SHARED_ID, record, nullptr));
    const std::vector<std::string> lines = Printed("table");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "broken\t\ta b c\t\t{core}\t"), lines.end());
    ASSERT_TRUE(RegistryImpl::EraseEntry(RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID), SHARED_ID));
}

TEST(ModuleVersionInfo, WithoutTheDescriptionNothingIsPrinted)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // Without a loader the columns have no description, and the job prints not even its title. The
    // loader is global, so it is put back for the tests that follow.
    const DataDescriptionLoader previous = DataDescriptionDatabaseImpl::PrivateSetLoader(nullptr);
    EXPECT_TRUE(Printed("list").empty());
    EXPECT_TRUE(Printed("table").empty());
    DataDescriptionDatabaseImpl::PrivateSetLoader(previous);
}

TEST(ModuleVersionInfo, TwoModulesShareOneEntry)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    FixtureBinary fixture;
    ASSERT_TRUE(fixture.registered);
    DataDictionary first;
    ASSERT_TRUE(SetString(first, g_attributeModuleVersionInfoModuleName, "first"));
    ASSERT_TRUE(ModuleVersionInfoInterface::RegisterIntern(SHARED_ID, first, &g_kernelModule));
    DataDictionary second;
    ASSERT_TRUE(SetString(second, g_attributeModuleVersionInfoModuleName, "second"));
    // The later record wins, so the name becomes "second", while the list of modules is carried
    // over from the old record and grows by "m".
    ASSERT_TRUE(ModuleVersionInfoInterface::RegisterIntern(SHARED_ID, second, &fixture.module));
    EXPECT_EQ(UsedIn(SHARED_ID), (std::vector<std::string>{"core", "m"}));
    ASSERT_NE(Entry(SHARED_ID), nullptr);
    EXPECT_EQ(Text(GetModuleVersionInfoText(*Entry(SHARED_ID), g_attributeModuleVersionInfoModuleName)), "second");
    ASSERT_TRUE(ModuleVersionInfoInterface::RegisterIntern(SHARED_ID, second, &fixture.module));
    EXPECT_EQ(UsedIn(SHARED_ID), (std::vector<std::string>{"core", "m"})) << "no name twice";
    ASSERT_TRUE(RegistryImpl::EraseEntry(RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID), SHARED_ID));
}

// Makes one allocation of the replacement fail per round, a later one each time, until a round
// ends without reaching the chosen allocation. Wherever the failure strikes, the registry must
// still hold a record, and the old one if the call failed.
TEST(ModuleVersionInfo, AFailedReplacementPutsTheOldRecordBack)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    FixtureBinary fixture;
    ASSERT_TRUE(fixture.registered);
    DataDictionary old;
    ASSERT_TRUE(SetString(old, g_attributeModuleVersionInfoModuleName, "old"));
    DataDictionary fresh;
    ASSERT_TRUE(SetString(fresh, g_attributeModuleVersionInfoModuleName, "new"));
    Int failures = 0;
    for (int failing = 1; failing < 200; ++failing)
    {
        ASSERT_TRUE(StaticModuleVersionInfoImpl::RegisterIntern(SHARED_ID, old, &g_kernelModule));
        // Both results are declared outside the block, because the checks allocate too and must
        // run after the failing allocator is gone.
        Result<void> replaced = OK;
        Bool reached = false;
        {
            zelvotest::FailingAllocation allocation(failing);
            replaced = StaticModuleVersionInfoImpl::RegisterIntern(SHARED_ID, fresh, &fixture.module);
            reached = zelvotest::FailingAllocation::Failed();
        }
        const DataDictionary* entry = Entry(SHARED_ID);
        ASSERT_NE(entry, nullptr) << "allocation " << failing << ": the registry keeps a record";
        // A failed allocation need not fail the replacement, so the old record is demanded only
        // when the call reports an error.
        if (!replaced)
        {
            ++failures;
            EXPECT_EQ(Text(GetModuleVersionInfoText(*entry, g_attributeModuleVersionInfoModuleName)), "old") << failing;
            EXPECT_EQ(UsedIn(SHARED_ID), std::vector<std::string>{"core"}) << failing;
        }
        ASSERT_TRUE(RegistryImpl::EraseEntry(RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID), SHARED_ID));
        if (!reached)
            break;
    }
    EXPECT_GT(failures, 0) << "some allocation of the replacement failed";
}

TEST(ModuleVersionInfo, DescriptionReaders)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    DataDictionary entry;
    InternedId id;
    EXPECT_FALSE(PrivateParseCStringAsType(entry, id)) << "no key";
    Result<Data> key = MakeInternedIdData(DESCRIPTION_IDENTIFIER_KEY);
    ASSERT_TRUE(key);
    Data text;
    ASSERT_TRUE(SetDataValue<String>(text, Str("not an id")));
    ASSERT_TRUE(entry.SetData(key.GetValue(), text));
    Result<void> wrong = PrivateParseCStringAsType(entry, id);
    ASSERT_FALSE(wrong);
    Result<Data> interned = MakeInternedIdData(Id::FromLiteral("net.test.column"));
    ASSERT_TRUE(interned);
    ASSERT_TRUE(entry.SetData(key.GetValue(), interned.GetValue()));
    ASSERT_TRUE(PrivateParseCStringAsType(entry, id));
    String name;
    ASSERT_TRUE(InternedId::ToString(id, name));
    EXPECT_EQ(Text(name), "net.test.column");

    DataDictionary strings;
    Result<Data> translated = MakeInternedIdData(TRANSLATED_STRING_KEY);
    ASSERT_TRUE(translated);
    // The counterpart with the types swapped: the String refused above is accepted here, and the
    // id accepted above is refused further down.
    ASSERT_TRUE(strings.SetData(translated.GetValue(), text));
    String value;
    ASSERT_TRUE(PrivateParseCStringAsString(strings, value));
    EXPECT_EQ(Text(value), "not an id");
    ASSERT_TRUE(strings.SetData(translated.GetValue(), interned.GetValue()));
    EXPECT_FALSE(PrivateParseCStringAsString(strings, value)) << "an id is no String";
}

TEST(ModuleVersionInfo, DescriptionsKeepTheirOrder)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Result<DataDescription> data = LoadFixture(Id::FromLiteral("data"), LanguageRef(), MODULEVERSIONINFO_DESCRIPTION_ID);
    ASSERT_TRUE(data);
    ASSERT_EQ(data.GetValue().GetEntryCount(), Int(std::size(COLUMNS)));
    for (Int i = 0; i < Int(std::size(COLUMNS)); ++i)
    {
        InternedId key;
        ASSERT_NE(data.GetValue().GetEntryAt(i, &key), nullptr) << i;
        String text;
        ASSERT_TRUE(InternedId::ToString(key, text));
        EXPECT_EQ(Text(text), COLUMNS[i]->GetText()) << i;
    }
    // Valid places run from 0 to 4; both 5, just behind the last entry, and -1 give null.
    EXPECT_EQ(data.GetValue().GetEntryAt(Int(std::size(COLUMNS))), nullptr);
    EXPECT_EQ(data.GetValue().GetEntryAt(-1), nullptr);
}

TEST(ModuleVersionInfo, IdSetMatchesEqualTextsAtOtherAddresses)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    static const char first[] = "net.test.set.entry";
    std::string second = first;
    Id a, b, other;
    ASSERT_TRUE(Id::Init(a, first, false));
    ASSERT_TRUE(Id::Init(b, second.c_str(), true)) << "an owned copy";
    ASSERT_TRUE(Id::Init(other, "net.test.set.other", false));
    // The test means something only if the two texts lie at different addresses; with one address,
    // comparing pointers would already find the entry.
    ASSERT_NE(a.GetText(), b.GetText());
    IdHashSet set;
    Bool created = false;
    Result<IdHashSetNode*> nodeA = PrivateHashMapFindIdEntry(set, a, a.GetHashCode(), created);
    ASSERT_TRUE(nodeA);
    EXPECT_TRUE(created);
    // Equal texts have equal hash codes, so the lookup reaches the entry made for a and must
    // recognise it by its text, not add a second one.
    Result<IdHashSetNode*> nodeB = PrivateHashMapFindIdEntry(set, b, b.GetHashCode(), created);
    ASSERT_TRUE(nodeB);
    EXPECT_FALSE(created);
    EXPECT_EQ(nodeA.GetValue(), nodeB.GetValue());
    Result<IdHashSetNode*> nodeOther = PrivateHashMapFindIdEntry(set, other, other.GetHashCode(), created);
    ASSERT_TRUE(nodeOther);
    EXPECT_TRUE(created);
    EXPECT_NE(nodeOther.GetValue(), nodeA.GetValue());
    EXPECT_EQ(set.GetCount(), 2);
    // An owned first insertion keeps its text alive after the caller's id goes.
    IdHashSet owned;
    ASSERT_TRUE(PrivateHashMapFindIdEntry(owned, b, b.GetHashCode(), created));
    Id::ReleaseText(b);
    EXPECT_TRUE(IdEntryCompare::IsEqual(owned.begin()->GetKey(), a));
    ReleaseIdHashSet(owned);
    ReleaseIdHashSet(set);
}

namespace
{

// A counted block as a tagged reference (its count word in front).
UIntPtr MakeCountedBlock()
{
    void* block = System::Alloc(16, ZELVO_SOURCE_LOCATION);
    // The block starts with a count of one, so the pair that takes the reference is its only
    // owner. The address goes in without the static tag.
    SetReferenceCountWord(block, REFERENCE_ONE);
    return reinterpret_cast<UIntPtr>(block);
}

} // namespace

TEST(ModuleVersionInfo, TaggedPairsMoveOverlappingRangesBothWays)
{
    // The target is no heap block and has no count word, so the tag must keep a release away from
    // it.
    static const UInt64 staticTarget = 0;
    const UIntPtr staticReference = reinterpret_cast<UIntPtr>(&staticTarget) | TaggedRefPair::STATIC_REFERENCE;
    for (const Bool forwards : {true, false})
    {
        BaseArray<TaggedRefPair> pairs;
        ASSERT_NE(AppendTaggedRefPairSpace(pairs, 6), nullptr);
        // Places 1..4 hold the values 1..4; the moved block lands one place down or up.
        for (Int i = 1; i <= 4; ++i)
            pairs[i] = TaggedRefPair(i == 2 ? staticReference : MakeCountedBlock(), UInt64(i));
        const Int from = 1;
        const Int to = forwards ? 0 : 2;
        // Source and target share three places either way. Moving down may start at the low end;
        // moving up must start at the high end, since writing place 2 first would destroy the
        // value 2 before it reached place 3.
        MoveTaggedRefPairs(&pairs[from], &pairs[to], 4);
        for (Int i = 0; i < 4; ++i)
            EXPECT_EQ(pairs[to + i].value, UInt64(i + 1)) << (forwards ? "forwards " : "backwards ") << i;
        EXPECT_EQ(pairs[to + 1].reference, staticReference) << "the static reference moved as it is";
        // The one source place outside the target is 4 after a move down and 1 after a move up. A
        // reference left there would be a second owner of a block that counts only one.
        const Int cleared = forwards ? 4 : 1;
        EXPECT_EQ(pairs[cleared].reference, 0u);
        EXPECT_EQ(pairs[cleared].value, 0u);
    }
    TaggedRefPair alone(staticReference, 7);
    alone.Release();
    EXPECT_EQ(alone.reference, 0u) << "a static reference is dropped without a release";
}
