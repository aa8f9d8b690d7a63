// Registration: the lists static initialization built (and that it allocated nothing), the builders, lookups,
// method names and slots, the unresolved forwarders, entity references and attribute interning.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registration_fixture.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

// Counts the allocation hook from before the first ordinary static initializer on.
std::atomic<Int> g_allocCalls{0};
// Starts at -1, a value no count can have, so a main that did not store its reading can't be
// mistaken for a run without allocations.
Int g_allocCallsAtMain = -1;

// Passes the request on unchanged to the default allocator, so the program behaves as it would
// without the counter. Relaxed order is enough because the number alone is of interest and no
// other data is published through it.
void* CountingAlloc(Int size, Bool clear, const SourceLocation* location)
{
    g_allocCalls.fetch_add(1, std::memory_order_relaxed);
    return CoreHookDefaults::Alloc(size, clear, location);
}

// The constructor does the work: an object of this type with static storage swaps the hook during
// static initialization, before main could do it.
struct InstallCountingAlloc
{
    InstallCountingAlloc() { g_coreHooks.alloc.store(&CountingAlloc, std::memory_order_release); }
};
// Priorities up to 100 are reserved for the implementation, so 101 is the earliest one open to a
// program. Objects without a priority are constructed later, in whichever source they stand, so
// their allocations are counted. Without the attribute, the order between source files would be
// unspecified and early calls could be missed.
__attribute__((init_priority(101))) InstallCountingAlloc g_installCountingAlloc;

// Lines compared whole, line break included.
using CapturedOutput = zelvotest::OutputCapture;

// Copies by the stored length instead of looking for a terminator, so a wrong length in an id
// shows up as a failed comparison.
std::string TextOf(const Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// Takes a head of whatever record type the list declares and follows it through the base type's
// link. A null head gives an empty vector. The limit of 1000 ends the walk on a list that was
// linked into a ring, so the test fails on the size instead of hanging.
template <typename T> std::vector<const EntityBase*> Walk(const T* head)
{
    std::vector<const EntityBase*> records;
    for (const EntityBase* at = head; at && records.size() < 1000; at = at->_next)
        records.push_back(at);
    return records;
}

// Compares the id text alone and ignores the registered flag, unlike FindEntityById, so it also
// finds modules that were linked but not yet registered. Returns null when the list ends without a
// match.
ModuleInfo* FindModule(const BinaryRecord& binary, const Char* id)
{
    for (ModuleInfo* module = binary.moduleHead.load(); module; module = static_cast<ModuleInfo*>(module->_next))
    {
        if (TextOf(module->_id) == id)
            return module;
    }
    return nullptr;
}

// A binary record of the test's own, so that hooks set for a test reach no other record.
struct LocalBinary
{
    // The module below stores the address of this member, and the unit is linked to the module. An
    // object of this type must therefore stay where it was built: a copy would still point into
    // the source object.
    BinaryRecord binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr, nullptr,
                        nullptr};
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.registrationtest.local"), 0, &binary);
    TranslationUnit unit{};

    LocalBinary() { InitTranslationUnit(unit, module, "??", 0); }

    // Builds the id at run time, since the text arrives as a parameter and not as a literal. The
    // callers pass string literals, so the text outlives the record. ASSERT_TRUE leaves just this
    // function, which is why it returns void; after a failure the record stays unlinked and the
    // caller goes on.
    void Declare(EntityReference& record, EntityBase::TYPE kind, const Char* id)
    {
        Id text{};
        ASSERT_TRUE(Id::Init(text, id, false));
        InitEntityDeclaration(record, kind, text, unit, module);
    }
};

} // namespace

// A main of its own is needed because the counter has to be read before InitGoogleTest and the
// tests run, as they may use the allocation hook themselves.
int main(int argc, char** argv)
{
    g_allocCallsAtMain = g_allocCalls.load();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace
{

// Compares the reading stored at the start of main, not the live counter, so the result does not
// depend on which tests ran earlier.
TEST(StaticInitialization, NeverCallsTheAllocationHook)
{
    EXPECT_EQ(g_allocCallsAtMain, 0);
}

// Looks at the library's own two modules. The two ASSERT_EQ lines on the module pointers must
// precede the field checks, which would otherwise read through a null pointer when a module is not
// listed.
TEST(StaticInitialization, KernelRecordsAreInTheBinaryRecord)
{
    EXPECT_EQ(g_zelvo.binaryVersion, 2026000u);
    EXPECT_EQ(g_zelvo.coreFrameworkVersion, 2026100u);
    EXPECT_EQ(g_zelvo.GetZeroBlock(), GetStaticZeroBlock());
    ModuleInfo* core = FindModule(g_zelvo, "net.zelvo.core.framework");
    ModuleInfo* kernel = FindModule(g_zelvo, "net.zelvo.kernel");
    ASSERT_EQ(core, &g_coreFrameworkModule);
    ASSERT_EQ(kernel, &g_kernelModule);
    // The flags are written as two parts: the bits particular to the module, and 0x201, which also
    // appears on most of the records the tests below build with a flags argument of 0.
    EXPECT_EQ(core->_flags, 0x8001000u | 0x201u);
    EXPECT_EQ(kernel->_flags, 0x2000u | 0x201u);
    EXPECT_EQ(core->_binary, &g_zelvo);
    EXPECT_EQ(kernel->_kind, EntityBase::TYPE::MODULE);

    // The kernel's register unit: the ".cpuidinit" dependency definition.
    Bool found = false;
    // The lists link base records, so each unit is cast back to its own type before its definition
    // list can be read.
    for (const EntityBase* unit : Walk(kernel->_unitHead))
    {
        for (const EntityBase* record : Walk(static_cast<const TranslationUnit*>(unit)->_definitionHead))
        {
            if (TextOf(record->_id) == ".cpuidinit")
            {
                // Without this marker the test would pass silently if the dependency were gone,
                // because the expectations inside the branch would not run at all.
                found = true;
                EXPECT_EQ(record->_kind, EntityBase::TYPE::DEPENDENCY);
                EXPECT_EQ(record->_flags, 0x201u);
                EXPECT_EQ(record->_owner, unit);
                auto maker = static_cast<const EntityDefinition*>(record)->_maker;
                // Stops the test before the call through the pointer on the next line. The casts
                // there are needed because Walk hands out const base pointers while the maker
                // takes a mutable definition.
                ASSERT_NE(maker, nullptr);
                EXPECT_TRUE(maker(*const_cast<EntityDefinition*>(static_cast<const EntityDefinition*>(record))).IsOk());
            }
        }
    }
    EXPECT_TRUE(found);

    // Both owners pair a module with one of its units, so the module is checked twice: once
    // directly and once by way of the unit.
    RegistrationOwner coreOwner = GetCoreRegistrationOwner();
    RegistrationOwner kernelOwner = GetZelvoFrameworkRegistrationOwner();
    EXPECT_EQ(coreOwner.module, &g_coreFrameworkModule);
    EXPECT_EQ(kernelOwner.module, &g_kernelModule);
    EXPECT_EQ(coreOwner.unit->GetModule(), &g_coreFrameworkModule);
    EXPECT_EQ(kernelOwner.unit->GetModule(), &g_kernelModule);
}

// Compares whole lists, in order and with their exact lengths, so a record that is missing, linked
// twice or linked to the wrong unit fails here. A record added to a fixture source needs a row in
// the matching table below.
TEST(StaticInitialization, FixtureModuleHoldsExactlyTheRegisteredRecords)
{
    ModuleInfo* module = FindModule(g_zelvo, "net.zelvo.registrationtest");
    ASSERT_EQ(module, &fixture::g_fixtureModule);
    EXPECT_EQ(module->_binary, &g_zelvo);

    // Units: one per fixture source plus the two built by hand; the hand-built ones in push order.
    std::vector<const EntityBase*> units = Walk(module->_unitHead);
    // The four are the units of the two fixture sources, g_unityUnit and g_emptyUnit. g_otherUnit
    // does not count, since it was built for the other module.
    ASSERT_EQ(units.size(), 4u);
    const TranslationUnit* unitA = nullptr;
    const TranslationUnit* unitB = nullptr;
    // The units of the two sources are recognized by file name and not by position, because the
    // order in which different source files run their static initializers is not fixed.
    for (const EntityBase* unit : units)
    {
        EXPECT_EQ(unit->_kind, EntityBase::TYPE::TRANSLATION_UNIT);
        EXPECT_EQ(unit->_flags, 0x201u);
        EXPECT_EQ(unit->_owner, module);
        if (TextOf(unit->_id) == fixture::FixtureAFile())
            unitA = static_cast<const TranslationUnit*>(unit);
        if (TextOf(unit->_id) == fixture::FixtureBFile())
            unitB = static_cast<const TranslationUnit*>(unit);
    }
    ASSERT_NE(unitA, nullptr);
    ASSERT_NE(unitB, nullptr);
    // These two can be compared by position, because one initializer builds both: g_unityUnit
    // first, then g_emptyUnit. As units go on the front, the later one is met earlier in the walk.
    auto emptyAt = std::find(units.begin(), units.end(), &fixture::g_emptyUnit);
    auto unityAt = std::find(units.begin(), units.end(), &fixture::g_unityUnit);
    ASSERT_NE(emptyAt, units.end());
    ASSERT_NE(unityAt, units.end());
    EXPECT_LT(emptyAt, unityAt) << "pushed on the front, the later unit comes first";

    // One row of an expected list. The record's address is part of it, so another record with the
    // same id and kind does not pass.
    struct Expected
    {
        const EntityBase* record;
        EntityBase::TYPE kind;
        const Char* id;
        UInt32 flags;
    };
    // Checks one list against its table, row by row. The size assertion guards the indexing, and
    // on a mismatch it leaves just this lambda, so the other lists are still compared. One owner
    // is enough because the records of a list share it.
    auto check = [](const char* list, const std::vector<const EntityBase*>& records, const Expected* expected,
                    size_t count, const EntityBase* owner)
    {
        ASSERT_EQ(records.size(), count) << list;
        for (size_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(records[i], expected[i].record) << list << " row " << i;
            EXPECT_EQ(records[i]->_kind, expected[i].kind) << list << " row " << i;
            EXPECT_EQ(TextOf(records[i]->_id), expected[i].id) << list << " row " << i;
            EXPECT_EQ(records[i]->_flags, expected[i].flags) << list << " row " << i;
            EXPECT_EQ(records[i]->_owner, owner) << list << " row " << i;
        }
    };

    using T = EntityBase::TYPE;
    // Definitions appear in the order they were built, unlike units and declarations, which go on
    // the front. The last row takes its address from the tail pointer, so it proves that walking
    // from the head ends at the tail. The implementation of the interface carries 0x200 where its
    // neighbours have 0x201.
    const Expected definitionsA[] = {
        {&fixture::g_dataType, T::DATATYPE, "net.zelvo.datatype.registrationtest", 0x201},
        {&fixture::g_testImplementation, T::NONVIRTUAL_INTERFACE, "net.zelvo.interface.test", 0x200},
        {&fixture::g_component, T::COMPONENT, "net.zelvo.component.registrationtest", 0x201},
        {&fixture::g_class, T::CLASS, "net.zelvo.class.registrationtest", 0x201},
        {unitA->_definitionTail, T::INITIALIZATION, "registration_fixture_a.cpp", 0x201},
    };
    check("definitions of a", Walk(unitA->_definitionHead), definitionsA, std::size(definitionsA), unitA);
    // The dependency has no variable of its own to compare with, so its address comes from the
    // list head; the id, kind, flags and length carry the check.
    const Expected dependenciesA[] = {{unitA->_dependencyHead, T::DEPENDENCY, "registration_fixture.h", 0}};
    check("dependencies of a", Walk(unitA->_dependencyHead), dependenciesA, std::size(dependenciesA), unitA);
    EXPECT_EQ(unitA->_dependencyHead->_firstLink, &fixture::g_declaration);

    // The global was built before the definition and so comes first. Its flags are 0x281, the
    // usual 0x201 plus 0x80. Its id is the base name of the __FILE__ text, while the unit keeps
    // the text whole.
    const Expected definitionsB[] = {
        {&fixture::g_global, T::GLOBAL, "registration_fixture_b.cpp", 0x281},
        {&fixture::g_declarationDefinition, T::DECLARATION, "net.zelvo.registrationtest.declaration", 0x201},
    };
    check("definitions of b", Walk(unitB->_definitionHead), definitionsB, std::size(definitionsB), unitB);
    const Expected dependenciesB[] = {{unitB->_dependencyHead, T::DEPENDENCY, ".configuration", 0}};
    check("dependencies of b", Walk(unitB->_dependencyHead), dependenciesB, std::size(dependenciesB), unitB);
    // This dependency was given as a bare name, so no declaration is linked to it, in contrast to
    // the one of fixture a.
    EXPECT_EQ(unitB->_dependencyHead->_firstLink, nullptr);

    // The "unity_x" unit took its first definition's file name; the unit without definitions kept "??".
    EXPECT_EQ(TextOf(fixture::g_unityUnit._id), "x/unity_member.cpp");
    // No builder brought this unit a file name, so nothing replaced the placeholder.
    EXPECT_EQ(TextOf(fixture::g_emptyUnit._id), "??");
    EXPECT_EQ(fixture::g_emptyUnit._definitionHead, nullptr);

    // Declarations are pushed on the module's list.
    const Expected declarations[] = {
        {&fixture::TestInterface::_record, T::NONVIRTUAL_INTERFACE, "net.zelvo.interface.test", 0},
        {&fixture::g_declaration, T::DECLARATION, "net.zelvo.registrationtest.declaration", 0},
    };
    // The declarations hang on the module's list, yet their owner is the unit that built them,
    // hence unitA as the last argument. g_otherDeclaration has the same id as the second row but
    // must not show up here, since it was built for the other module.
    check("declarations", Walk(module->_declarationHead), declarations, std::size(declarations), unitA);

    // The records' own fields.
    auto& init = *static_cast<const InitializationRecord*>(unitA->_definitionTail);
    // The tail was already checked to be of kind INITIALIZATION, which is what permits the cast to
    // InitializationRecord above.
    EXPECT_NE(init._init, nullptr);
    EXPECT_NE(init._free, nullptr);
    EXPECT_EQ(fixture::g_testImplementation._firstLink, &fixture::TestInterface::_record);
    EXPECT_EQ(fixture::g_class._firstLink, &fixture::g_component);
    EXPECT_EQ(fixture::g_component._size, Int(sizeof(fixture::ComponentData)));
    EXPECT_EQ(fixture::g_component._alignment, Int(alignof(fixture::ComponentData)));
    EXPECT_EQ(fixture::g_component._superCallCount, 1);
    EXPECT_EQ(fixture::g_component._superCalls[0].interface, &fixture::TestInterface::_record);
    // The fixture passed a null init function and a real free function, and the record has to keep
    // the two apart.
    EXPECT_EQ(fixture::g_global._init, nullptr);
    EXPECT_NE(fixture::g_global._free, nullptr);
    // Nothing has resolved this declaration during static initialization, so neither a reference
    // nor a value is cached in it.
    EXPECT_EQ(fixture::g_declaration._reference, nullptr);
    EXPECT_EQ(fixture::g_declaration._value, 0u);

    // The attribute id, on this binary's list with the kernel's.
    std::vector<std::string> attributes;
    // This list is shared with the library and can hold further ids, so the texts are collected
    // first and looked up, with no claim about order or total length.
    for (AttributeId* node = g_zelvo.attributeHead.load(); node; node = node->_next)
        attributes.push_back(node->_text);
    // A count of exactly 1 catches both a record that was not linked and one that was linked
    // twice.
    for (const char* id : {"net.zelvo.registrationtest.attribute", "net.zelvo.machineinfo.supportavx",
                           "net.zelvo.machineinfo.supportfma", "net.zelvo.machineinfo.supportaes",
                           "net.zelvo.machineinfo.supportpclmulqdq", "net.zelvo.machineinfo.supportavx2"})
        EXPECT_EQ(std::count(attributes.begin(), attributes.end(), id), 1) << id;
    EXPECT_EQ(fixture::g_attribute.GetKeyHandle(), 0u) << "nothing is interned at static initialization";
}

// The id text is shared but the records are separate. Linking the second declaration must neither
// replace the first nor be dropped as a duplicate, so both module lists are examined.
TEST(StaticInitialization, AnIdDeclaredByTwoModulesStaysListedInBoth)
{
    ModuleInfo* other = FindModule(g_zelvo, "net.zelvo.registrationtest.other");
    ASSERT_EQ(other, &fixture::g_otherModule);
    std::vector<const EntityBase*> declarations = Walk(other->_declarationHead);
    ASSERT_EQ(declarations.size(), 1u);
    EXPECT_EQ(declarations[0], &fixture::g_otherDeclaration);
    EXPECT_EQ(declarations[0]->_owner, &fixture::g_otherUnit);
    // Equal ids are the point of this test; if the fixture's two texts drifted apart, the
    // remaining checks would still pass without proving anything.
    EXPECT_TRUE(fixture::g_otherDeclaration._id == fixture::g_declaration._id);
    std::vector<const EntityBase*> mine = Walk(fixture::g_fixtureModule._declarationHead);
    EXPECT_NE(std::find(mine.begin(), mine.end(), &fixture::g_declaration), mine.end());
}

// Slash and backslash both count as separators and the last of either kind wins: "a/b\c.cpp" gives
// "c.cpp". A path without a separator is used whole.
TEST(Builders, InitializationRecordIdIsTheBaseName)
{
    struct Row
    {
        const Char* file;
        const Char* id;
    };
    const Row rows[] = {{"x/y/c.cpp", "c.cpp"}, {"x\\y.cpp", "y.cpp"}, {"a/b\\c.cpp", "c.cpp"}, {"z.cpp", "z.cpp"}};
    for (const Row& row : rows)
    {
        // Each row needs a fresh unit that still has its placeholder name, because the last check
        // of the loop expects the unit to take over the file name of this row.
        LocalBinary local;
        InitializationRecord record{};
        InitInitializationRecord(record, row.file, nullptr, &PrivateNoOp, local.unit);
        EXPECT_EQ(TextOf(record._id), row.id) << row.file;
        EXPECT_EQ(record._kind, EntityBase::TYPE::INITIALIZATION) << row.file;
        EXPECT_EQ(record._owner, &local.unit) << row.file;
        EXPECT_EQ(TextOf(local.unit._id), row.file) << row.file << ": the unit takes the file name";
    }
}

// Builders must be repeatable: a record that is already linked stays at its one place. For the
// unit, the constructor of LocalBinary was the first run and the call below is the second.
TEST(Builders, RunningABuilderTwiceLinksOnce)
{
    LocalBinary local;
    EntityDefinition definition{};
    InitEntityDefinition(definition, EntityBase::TYPE::CLASS, Id::FromLiteral("net.zelvo.class.x"), local.unit,
                         "first.cpp", 0);
    InitEntityDefinition(definition, EntityBase::TYPE::CLASS, Id::FromLiteral("net.zelvo.class.x"), local.unit,
                         "first.cpp", 0);
    InitTranslationUnit(local.unit, local.module, "??", 0);
    EXPECT_EQ(Walk(local.unit._definitionHead).size(), 1u);
    EXPECT_EQ(Walk(local.module._unitHead).size(), 1u);
    EXPECT_EQ(Walk(local.binary.moduleHead.load()).size(), 1u);
    EXPECT_EQ(TextOf(local.unit._id), "first.cpp") << "a placeholder does not undo the file name";

    // Attribute records join this binary's list for good, so this one is static.
    static constinit AttributeId attribute{};
    InitAttributeId(attribute, "net.zelvo.registrationtest.twice");
    // After the first call the record itself is the head. Pushing it again would make it its own
    // successor, and each later walk of this list would run forever.
    AttributeId* head = g_zelvo.attributeHead.load();
    InitAttributeId(attribute, "net.zelvo.registrationtest.twice");
    EXPECT_EQ(g_zelvo.attributeHead.load(), head);
    EXPECT_EQ(head, &attribute);
}

// Both builders take kind and id from the declaration and link the new record into the unit, so
// the caller names neither. The flags show where they differ.
TEST(Builders, DefinitionForAndWithTextCopyTheDeclaration)
{
    LocalBinary local;
    EntityReference declaration{};
    local.Declare(declaration, EntityBase::TYPE::NONVIRTUAL_INTERFACE, "net.zelvo.interface.string");

    ImplementationDefinition implementation{};
    InitEntityDefinitionFor(implementation, declaration, local.unit, "string_impl.cpp", 0x50000000);
    EXPECT_EQ(implementation._kind, EntityBase::TYPE::NONVIRTUAL_INTERFACE);
    EXPECT_TRUE(implementation._id == declaration._id);
    // The caller's 0x50000000 is kept and 0x200 is added. The reference code of 5 on the next line
    // equals the top hex digit of the result.
    EXPECT_EQ(implementation._flags, 0x50000200u);
    EXPECT_EQ(implementation.GetReferenceCode(), 5u);
    EXPECT_EQ(implementation._firstLink, &declaration);

    EntityDefinitionWithText text{};
    InitEntityDefinitionWithText(text, declaration, local.unit, 0, "some text");
    EXPECT_EQ(text._flags, 0x201u);
    // With no value given by the caller, the builder still sets the topmost of the 64 bits, so
    // this field can't be used to tell whether the record was filled in.
    EXPECT_EQ(text._value, 0x8000000000000000u);
    EXPECT_STREQ(text._text, "some text");
    EXPECT_TRUE(text._id == declaration._id);

    std::vector<const EntityBase*> definitions = Walk(local.unit._definitionHead);
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(definitions[0], &implementation);
    EXPECT_EQ(definitions[1], &text);
}

// A global record has to be all zero before it is built. A stray value in one field is enough for
// a refusal, which leaves the record as it was, links nothing and writes one line.
TEST(Builders, GlobalRecordThatIsNotAllZeroIsRefused)
{
    LocalBinary local;
    GlobalRecord record{};
    record._value = 5;
    // The copy is taken before the call, so the comparison below covers the complete record and
    // not just a few chosen fields.
    GlobalRecord before = record;
    // Captured lines are kept outside the capture object, so earlier output is dropped first;
    // otherwise the line counts below would include it. The inner scope ends the capture before
    // the lines are read.
    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        InitGlobalRecord(record, "x/global.cpp", nullptr, &PrivateNoOp, local.unit);
    }
    std::vector<std::string> lines = CapturedOutput::Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix. The rest of the line is left open.
    EXPECT_EQ(lines[0].rfind("CRITICAL: Assertion failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
    EXPECT_EQ(local.unit._definitionHead, nullptr);

    // The same arguments with an untouched record succeed, which shows that the stray value was
    // the reason for the refusal.
    GlobalRecord zero{};
    InitGlobalRecord(zero, "x/global.cpp", nullptr, &PrivateNoOp, local.unit);
    EXPECT_EQ(zero._kind, EntityBase::TYPE::GLOBAL);
    EXPECT_EQ(zero._flags, 0x281u);
    EXPECT_EQ(TextOf(zero._id), "global.cpp");
}

// In contrast to a global record, a component with leftover contents is accepted and its own
// fields are reset: a size of 99 becomes 0. The caller's 0x10000 is joined with 0x201 to give
// 0x10201.
TEST(Builders, ComponentFieldsAreClearedAndTheSecondIdReleased)
{
    LocalBinary local;
    ComponentDefinition component{};
    component._size = 99;
    InitComponentDefinition(component, Id::FromLiteral("net.zelvo.component.x"), local.unit, nullptr, 0x10000);
    EXPECT_EQ(component._size, 0);
    EXPECT_EQ(component._flags, 0x10201u);
    EXPECT_EQ(component._kind, EntityBase::TYPE::COMPONENT);

    // Passing true makes the id own its text, so ReleaseId has something to give back. Afterwards
    // the id must be empty and not merely unowned, so that it no longer refers to the released
    // text.
    ASSERT_TRUE(Id::Init(component._secondId, "net.zelvo.component.x.second", true));
    EXPECT_TRUE(component._secondId.IsOwned());
    ComponentDefinition::ReleaseId(component);
    EXPECT_TRUE(component._secondId.IsEmpty());

    EntityReference interfaceRecord{};
    // Fills the table to its last place. The call after it must be refused with one message and
    // leave the count unchanged, since the entries have a fixed upper number.
    for (Int i = 0; i < ComponentDefinition::MAX_SUPER_CALLS; ++i)
        ComponentDefinition::AddImplementedMethod(component, interfaceRecord, i);
    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        ComponentDefinition::AddImplementedMethod(component, interfaceRecord, 99);
    }
    EXPECT_EQ(component._superCallCount, ComponentDefinition::MAX_SUPER_CALLS);
    ASSERT_EQ(CapturedOutput::Lines().size(), 1u);
    EXPECT_EQ(CapturedOutput::Lines()[0].rfind("CRITICAL: Assertion failed: ", 0), 0u);
}

// Builds a chain of three where the first two share an id and just the second of them is
// registered. The search has to pass over the first match and go on, not give up there.
TEST(Lookup, FindEntityByIdFindsOnlyRegisteredRecords)
{
    EntityBase unregistered{};
    EntityBase registered{};
    EntityBase other{};
    unregistered._id = Id::FromLiteral("net.zelvo.find.a");
    registered._id = Id::FromLiteral("net.zelvo.find.a");
    registered._flags = EntityBase::FLAG_REGISTERED;
    other._id = Id::FromLiteral("net.zelvo.find.b");
    // Carries a second flag beside the registered one, so a lookup that compared the whole flag
    // word instead of testing the one bit would miss this record.
    other._flags = EntityBase::FLAG_REGISTERED | EntityBase::FLAG_RESOLVED;
    unregistered._next = &registered;
    registered._next = &other;

    // An owned id keeps its text in storage of its own, away from the literal in the record.
    // Finding the record with it proves that the text is compared and not the address.
    Id owned{};
    ASSERT_TRUE(Id::Init(owned, "net.zelvo.find.a", true));
    ASSERT_TRUE(owned.IsOwned());
    struct Row
    {
        const char* name;
        EntityBase* head;
        Id id;
        EntityBase* expected;
    };
    const Row rows[] = {
        {"literal id", &unregistered, Id::FromLiteral("net.zelvo.find.a"), &registered},
        {"owned id", &unregistered, owned, &registered},
        {"second", &unregistered, Id::FromLiteral("net.zelvo.find.b"), &other},
        {"unknown", &unregistered, Id::FromLiteral("net.zelvo.find.c"), nullptr},
        {"null head", nullptr, Id::FromLiteral("net.zelvo.find.a"), nullptr},
        {"empty id", &unregistered, Id{}, nullptr},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FindEntityById(row.head, row.id), row.expected) << row.name;
    // The table holds a copy of this id, so the text may be released only after the last row has
    // been looked up.
    Id::ReleaseText(owned);

    LocalBinary local;
    // The overload for a binary follows the same rule for modules: linked but not registered means
    // not found, and setting the flag is all that changes the answer.
    EXPECT_EQ(FindEntityById(local.binary, Id::FromLiteral("net.zelvo.registrationtest.local")), nullptr);
    local.module.AddFlags(EntityBase::FLAG_REGISTERED);
    EXPECT_EQ(FindEntityById(local.binary, Id::FromLiteral("net.zelvo.registrationtest.local")), &local.module);
}

// The same block is filled twice on purpose. The core module has no entries, so a count of 0 after
// the second call shows that the earlier result was replaced and not added to.
TEST(Lookup, ModuleIdListOfTheKernel)
{
    Block<const Id> ids;
    ModuleInfo::GetModuleIdList(g_kernelModule, ids);
    ASSERT_EQ(ids.GetCount(), 1);
    EXPECT_EQ(TextOf(ids[0]), "net.zelvo.core.framework");
    ModuleInfo::GetModuleIdList(g_coreFrameworkModule, ids);
    EXPECT_EQ(ids.GetCount(), 0);
}

// The field _bases has two meanings. With FLAG_SINGLE_BASE it points at the one base record
// itself; without it, at an array of pointers that ends with null. Losing the flag would make a
// reader take the record's own bytes for such an array.
TEST(Lookup, BaseInterfaces)
{
    EntityBase base{};
    EntityBase second{};
    const EntityBase* oneAndNull[] = {&base, nullptr};
    const EntityBase* twoAndNull[] = {&base, &second, nullptr};
    struct Row
    {
        const char* name;
        UInt32 flags;
        const void* bases;
        Int count;
        const EntityBase* first;
    };
    const Row rows[] = {
        {"single base in the record", EntityBase::FLAG_SINGLE_BASE, &base, 1, &base},
        {"null array", 0, nullptr, 0, nullptr},
        {"{base, null}", 0, oneAndNull, 1, &base},
        {"{base, second, null}", 0, twoAndNull, 2, &base},
    };
    for (const Row& row : rows)
    {
        InterfaceDefinition record{};
        record._flags = row.flags;
        record._bases = row.bases;
        Block<const EntityBase* const> bases = GetBaseInterfaces(record);
        EXPECT_EQ(bases.GetCount(), row.count) << row.name;
        // A record without bases has no element to read, so the first one is compared only when
        // the row expects it.
        if (row.count > 0)
        {
            EXPECT_EQ(bases[0], row.first) << row.name;
        }
        EXPECT_EQ(PrivateGetRecordText(record).GetCount(), row.count) << row.name;
    }
}

// The entry COUNT is part of the table, so kinds 0 to 15 give 16 entries. Names and values are
// parallel arrays with the same index.
TEST(Lookup, EnumInfoOfEntityKinds)
{
    const EnumInfo& info = GetEnumInfo(EntityBase::TYPE{});
    EXPECT_EQ(info.size, 4);
    EXPECT_FALSE(info.isSigned);
    // Has to stop the test, as the rows below index up to 15. The checks on size and sign before
    // it justify reading the values as UInt32.
    ASSERT_EQ(info.count, 16);
    const UInt32* values = static_cast<const UInt32*>(info.values);
    struct Row
    {
        Int index;
        const char* name;
    };
    const Row rows[] = {{0, "INVALID_0"}, {3, "NONVIRTUAL_INTERFACE"}, {7, "DATATYPE"}, {14, "GLOBAL"}, {15, "COUNT"}};
    for (const Row& row : rows)
    {
        EXPECT_STREQ(info.names[row.index], row.name) << row.index;
        EXPECT_EQ(values[row.index], UInt32(row.index)) << row.index;
        EXPECT_STREQ(EntityTypeName(EntityBase::TYPE(row.index)), row.name) << row.index;
    }
    // A number outside the table gives null and no substitute text, so callers must be ready for a
    // null name.
    EXPECT_EQ(EntityTypeName(EntityBase::TYPE(99)), nullptr);
}

// Method names.

const Id TEST_INTERFACE_ID = Id::FromLiteral("net.zelvo.interface.test");

// The list in a block of exactly its size, so that a read past its end is an AddressSanitizer error.
std::unique_ptr<char[]> ExactCopy(const char* bytes, size_t size)
{
    // A size of 0 still yields a block, so the parser gets a non-null pointer with nothing to
    // read, which is a different case from a null list.
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), bytes, size);
    return copy;
}

// Entries have the form name@hash, each ended by a null character, and an empty text closes the
// list. The literal writes the null after its last entry, and the compiler adds one more, which is
// that empty text: 21 + 1 + 22 + 1 + 1 = 46 bytes.
TEST(MethodNames, ParseSplitsNamesAndHashes)
{
    const char list[] = "Free@e8f65f7aae835745\0Alloc@5919f426e45d59c6\0";
    auto copy = ExactCopy(list, sizeof(list));
    MethodName names[4];
    Result<Int> count = ParseMethodNames(TEST_INTERFACE_ID, copy.get(), Int(sizeof(list)), names, 4);
    ASSERT_TRUE(count.IsOk());
    ASSERT_EQ(count.GetValue(), 2);
    // nameLength covers the part before the at sign, here 4, and hashLength the part after it, 16.
    // The field length spans the whole entry, 21 for "Free".
    EXPECT_EQ(std::string(names[0].text, size_t(names[0].nameLength)), "Free");
    EXPECT_EQ(std::string(names[0].hash, size_t(names[0].hashLength)), "e8f65f7aae835745");
    EXPECT_EQ(std::string(names[1].text, size_t(names[1].length)), "Alloc@5919f426e45d59c6");
    EXPECT_EQ(std::string(names[1].hash, size_t(names[1].hashLength)), "5919f426e45d59c6");

    // Counting only, and a capacity smaller than the list.
    EXPECT_EQ(ParseMethodNames(TEST_INTERFACE_ID, copy.get(), Int(sizeof(list)), nullptr, 0).GetValue(), 2);
    // With a size of -1 the parser has no byte limit and relies on the closing empty text. The
    // result is the number of entries in the list, 2, even though the array has room for one.
    EXPECT_EQ(ParseMethodNames(TEST_INTERFACE_ID, copy.get(), -1, names, 1).GetValue(), 2);
}

// Accepted hashes have one to sixteen hex digits in either case. Malformed lists must fail as a
// whole, even when the first entry is good, and the error has to name the interface.
TEST(MethodNames, ValidAndMalformedLists)
{
    struct Row
    {
        const char* name;
        const char* bytes; // null: a null list
        size_t size;
        Int count; // -1: malformed
    };
// sizeof includes the null the compiler adds, so a literal ending in "\0" automatically has its
// closing empty text. The last rows bypass the macro to state a shorter size: "A@1\0" with size 4
// leaves that final byte out.
#define ROW(name, literal, count)                                                                                      \
    {                                                                                                                  \
        name, literal, sizeof(literal), count                                                                          \
    }
    const Row rows[] = {
        {"null list", nullptr, 0, 0},
        ROW("empty first text", "", 0),
        ROW("15 hash digits", "GetBlockStartMarker@a80f03952c91a00\0", 1),
        ROW("one hash digit", "X@0\0", 1),
        ROW("upper-case digits", "X@ABCDEF\0", 1),
        ROW("no at sign", "Free\0", -1),
        ROW("non-hex digit", "Free@e8f65g7aae835745\0", -1),
        ROW("blank in hash", "Free@e8f65 7aae835745\0", -1),
        ROW("second at sign", "Free@e8@65\0", -1),
        ROW("empty name", "@e8f65f7aae835745\0", -1),
        ROW("empty hash", "Free@\0", -1),
        ROW("17 hash digits", "Free@e8f65f7aae8357451\0", -1),
        ROW("malformed second entry", "Free@e8f65f7aae835745\0Alloc\0", -1),
        {"no final empty text", "A@1\0", 4, -1},
        {"entry not ended", "A@1", 3, -1},
        {"nothing readable", "A@1", 0, 0},
    };
#undef ROW
    for (const Row& row : rows)
    {
        // The exact copy matters most for the rows with a missing end, where a parser that ran on
        // would leave the block. The null row stays null.
        auto copy = row.bytes ? ExactCopy(row.bytes, row.size) : nullptr;
        Result<Int> count = ParseMethodNames(TEST_INTERFACE_ID, copy.get(), Int(row.size), nullptr, 0);
        if (row.count >= 0)
        {
            ASSERT_TRUE(count.IsOk()) << row.name;
            EXPECT_EQ(count.GetValue(), row.count) << row.name;
            continue;
        }
        ASSERT_FALSE(count.IsOk()) << row.name;
        // Reached for malformed rows alone, as the good ones continue with the next row above.
        Error error = count.GetError();
        EXPECT_EQ(GetErrorKind(error), CORE_ERROR::ILLEGAL_ARGUMENT) << row.name;
        const Char* message = GetErrorMessage(error);
        ASSERT_NE(message, nullptr) << row.name;
        // The interface id passed to the parser must appear in the message, so that whoever reads
        // the error can tell which list was malformed.
        EXPECT_NE(std::strstr(message, "net.zelvo.interface.test"), nullptr) << row.name << ": " << message;
    }
}

// Slots are positions in the interface's own list, and sorting serves the search alone. "Alloc"
// sorts ahead of "Free" but keeps slot 1.
TEST(MethodNames, SlotsByWholeName)
{
    const char interfaceList[] = "Free@e8f65f7aae835745\0Alloc@5919f426e45d59c6\0GetData@2abb662cef3c6ea2\0";
    MethodName interfaceNames[3];
    ASSERT_EQ(
        ParseMethodNames(TEST_INTERFACE_ID, interfaceList, Int(sizeof(interfaceList)), interfaceNames, 3).GetValue(),
        3);
    MethodSlot sorted[3];
    SortMethodSlots(interfaceNames, 3, sorted);

    struct Row
    {
        const char* name;
        Int slot;
    };
    // The name and its hash are matched together over the full length. A name with one digit less
    // or more must miss, and so must the bare name, otherwise a method with a changed signature
    // could be bound.
    const Row rows[] = {
        {"Alloc@5919f426e45d59c6", 1},
        {"Free@e8f65f7aae835745", 0},
        {"GetData@2abb662cef3c6ea2", 2},
        {"SetData@afbd11f0ea28bf56", -1},
        {"Free@e8f65f7aae83574", -1},   // a prefix of a name
        {"Free@e8f65f7aae8357450", -1}, // a name as prefix
        {"Free", -1},
        {"", -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FindMethodSlot(sorted, 3, row.name, Int(std::strlen(row.name))), row.slot) << row.name;

    // The implementation lists {Alloc, Free}: its methods go to slots {1, 0}.
    const char implementationList[] = "Alloc@5919f426e45d59c6\0Free@e8f65f7aae835745\0";
    MethodName implementationNames[2];
    ASSERT_EQ(
        ParseMethodNames(TEST_INTERFACE_ID, implementationList, Int(sizeof(implementationList)), implementationNames, 2)
            .GetValue(),
        2);
    // Shows how an implementation with fewer methods in another order is mapped: each of its names
    // is looked up in the interface's sorted list, giving the slot to fill.
    Int slots[2];
    for (Int i = 0; i < 2; ++i)
        slots[i] = FindMethodSlot(sorted, 3, implementationNames[i].text, implementationNames[i].length);
    EXPECT_EQ(slots[0], 1);
    EXPECT_EQ(slots[1], 0);

    // A 15-digit name binds like any other.
    const char shortList[] = "GetBlockStartMarker@a80f03952c91a00\0SetBlockEndMarker@ac7136f0f517be70\0";
    MethodName shortNames[2];
    ASSERT_EQ(ParseMethodNames(TEST_INTERFACE_ID, shortList, Int(sizeof(shortList)), shortNames, 2).GetValue(), 2);
    MethodSlot shortSorted[2];
    SortMethodSlots(shortNames, 2, shortSorted);
    // The lengths are counted by hand: 19 + 1 + 15 = 35 here and 17 + 1 + 16 = 34 on the next
    // line. A wrong number would make the lookup compare a different name.
    EXPECT_EQ(FindMethodSlot(shortSorted, 2, "GetBlockStartMarker@a80f03952c91a00", 35), 0);
    EXPECT_EQ(FindMethodSlot(shortSorted, 2, "SetBlockEndMarker@ac7136f0f517be70", 34), 1);
}

// A second, separate calculation of the 64-bit FNV-1a hash, so the library's result is not
// compared with itself. Blanks are skipped, so spacing in a signature does not change the hash.
// Reading unsigned characters keeps bytes above 127 from being sign-extended.
UInt64 Fnv1a(const std::string& text)
{
    UInt64 hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text)
    {
        if (c == ' ')
            continue;
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Prints without leading zeros, as the method lists do, so a hash whose top digit is 0 comes out
// with 15 digits or fewer. Sixteen digits and the terminator fit well within the buffer.
std::string Hex(UInt64 value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The hash is taken over the signature text with full type names and without parameter names.
// Changing a type in the declaration changes the hash, and with it the name under which the method
// is bound.
TEST(MethodNames, DeclaredInterfaceGetsOurSignatureHashes)
{
    const InterfaceDefinition& record = fixture::TestInterface::_record;
    EXPECT_EQ(record._kind, EntityBase::TYPE::NONVIRTUAL_INTERFACE);
    EXPECT_EQ(record._methodCount, 2);
    EXPECT_EQ(record._methodFlags[0], 0);
    EXPECT_EQ(record._methodFlags[1], METHOD_FLAG_SUPER_CALL);
    MethodName names[2];
    ASSERT_EQ(ParseMethodNames(record, names, 2).GetValue(), 2);
    EXPECT_EQ(std::string(names[0].text, size_t(names[0].length)),
              "Compute@" + Hex(Fnv1a("::zelvo::Result<::zelvo::Int>(::zelvo::Int, ::zelvo::Int)")));
    EXPECT_EQ(std::string(names[1].text, size_t(names[1].length)), "Count@" + Hex(Fnv1a("::zelvo::Int()")));

    // A given text is used as it stands; hashes print without leading zeros.
    constexpr MethodDescriptor methods[] = {{"Free", "Free@e8f65f7aae835745", "void()", 0}, {"X", "", "", 0}, {}};
    // The list is built at compile time in two steps, because its size is a template argument: the
    // first function computes the bytes needed, the second fills them. The empty last descriptor
    // ends the input.
    constexpr auto list = MakeMethodNameList<MethodNameListSize(methods)>(methods);
    // The lengths are given explicitly because the texts contain null characters. The first part
    // is 21 + 1 + 2 = 24 bytes, and the two nulls at the end finish the last entry and close the
    // list.
    EXPECT_EQ(std::string(list.text, sizeof(list.text)),
              std::string("Free@e8f65f7aae835745\0X@", 24) + Hex(0xcbf29ce484222325ull) + std::string("\0\0", 2));
    static_assert(MethodSignatureHash("int (int)") == MethodSignatureHash("int(int)"));
}

// Forwarders.

std::atomic<Int> g_hookCalls{0};
// Lets one hook play both parts, first leaving the interface unbound and later binding it, so the
// hook itself need not be exchanged in between.
std::atomic<Bool> g_bindOnHook{false};

// Reports success whether or not it bound anything. A forwarder therefore can't take OK as proof
// of a binding. The hook is set on the shared record, so it checks which entity it was asked for.
Result<void> BindingHook(EntityBase& entity, void*)
{
    g_hookCalls.fetch_add(1);
    if (g_bindOnHook.load() && &entity == &fixture::TestInterface::_record)
        BindStaticInterface(fixture::TestInterface::_record, fixture::g_testImplementation);
    return OK;
}

// Runs through the life of one interface: no hook, a hook that does not bind, then a hook that
// does. The order is fixed, because the binding is not undone and the first two stages need
// unbound slots.
TEST(Forwarders, UnresolvedThenBound)
{
    using fixture::TestInterface;
    ASSERT_FALSE(IsStaticInterfaceBound(TestInterface::_record));
    const std::string unresolvedLine =
        "CRITICAL: Method invocation of unresolvable interface net.zelvo.interface.test\n";

    // Without any hook: the answers only.
    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        Result<Int> computed = TestInterface::Compute(1, 2);
        // An unresolved method with a Result answers with an error, while Count, which can't
        // report one, answers 0. The two calls together write a single line.
        ASSERT_FALSE(computed.IsOk());
        EXPECT_EQ(GetErrorKind(computed.GetError()), CORE_ERROR::UNRESOLVED);
        EXPECT_EQ(TestInterface::Count(), 0);
    }
    ASSERT_EQ(CapturedOutput::Lines(), std::vector<std::string>{unresolvedLine});

    // With a hook that does not bind: every call asks it again.
    g_zelvo.SetInitializer(&BindingHook);
    g_hookCalls = 0;
    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        for (int round = 0; round < 2; ++round)
        {
            Result<Int> computed = TestInterface::Compute(1, 2);
            ASSERT_FALSE(computed.IsOk());
            EXPECT_EQ(TextOf(GetErrorClassId(computed.GetError())), "net.zelvo.error.unresolved");
            EXPECT_EQ(TestInterface::Count(), 0);
        }
    }
    // Two rounds of two calls make four hook calls. The failure is not remembered, which is what
    // allows a later binding to take effect.
    EXPECT_EQ(g_hookCalls.load(), 4);
    EXPECT_EQ(CapturedOutput::Lines(), (std::vector<std::string>{unresolvedLine, unresolvedLine}));

    // The hook binds at the next call; the same slots then reach the implementation.
    auto forwarder = detail::LoadSlot(TestInterface::_table.Count);
    // From here on the next call through an unbound slot makes the hook bind the interface. The
    // counter is set back so that exactly this one call can be seen.
    g_bindOnHook = true;
    g_hookCalls = 0;
    EXPECT_EQ(TestInterface::Count(), fixture::IMPLEMENTATION_COUNT);
    EXPECT_EQ(g_hookCalls.load(), 1);
    EXPECT_TRUE(IsStaticInterfaceBound(TestInterface::_record));
    EXPECT_EQ(TestInterface::_record._secondLink, &fixture::g_testImplementation);
    // Compute was not the method that triggered the binding, yet it reaches the implementation
    // too, as 2 + 3 = 5 shows: the binding covers the interface as a whole.
    Result<Int> computed = TestInterface::Compute(2, 3);
    ASSERT_TRUE(computed.IsOk());
    EXPECT_EQ(computed.GetValue(), 5);
    EXPECT_EQ(TestInterface::Count(), fixture::IMPLEMENTATION_COUNT);
    EXPECT_EQ(g_hookCalls.load(), 1) << "a bound slot no longer goes through the hook";
    EXPECT_EQ(forwarder(), fixture::IMPLEMENTATION_COUNT) << "a forwarder taken before the binding follows it";
    // The record is shared by the whole program, so the hook has to be removed here or it would
    // stay in place for the tests that follow.
    g_zelvo.SetInitializer(nullptr);
}

// The implementation carries the id of another interface, so the call must return false instead of
// filling slots with methods that do not belong there.
TEST(Forwarders, BindRefusesAnImplementationOfAnotherInterface)
{
    InterfaceDefinition other =
        MakeStaticInterfaceRecord(Id::FromLiteral("net.zelvo.interface.other"), nullptr, 0, nullptr, nullptr, 0);
    EXPECT_FALSE(BindStaticInterface(other, fixture::g_testImplementation));
}

// Entity references.

std::atomic<Int> g_resolveCalls{0};
std::atomic<Int> g_readersStarted{0};
int g_boundValue = 0;

// Counts the request and reports success without binding, so the tests can tell an unbound answer
// from a failed hook.
Result<void> NoBindingHook(EntityBase&, void*)
{
    g_resolveCalls.fetch_add(1);
    return OK;
}

// Holds the first reader inside the hook until eight readers have announced themselves. The number
// must match the threads the test starts; with fewer, the loop would not end.
Result<void> SlowBindingHook(EntityBase& entity, void*)
{
    g_resolveCalls.fetch_add(1);
    // Let every reader arrive while the binding is in progress.
    while (g_readersStarted.load() < 8)
        std::this_thread::yield();
    // The readers announce themselves just before they read, so being counted does not mean they
    // have reached the declaration yet. The pause gives them time to get there while it is still
    // unbound.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EntityReference::Bind(static_cast<EntityReference&>(entity), &g_boundValue);
    return OK;
}

// Asks for the declaration that is just being resolved. The inner fallback is a separate variable
// from the test's, so the inner and outer answers can't be confused.
Result<void> ReenteringHook(EntityBase& entity, void*)
{
    g_resolveCalls.fetch_add(1);
    // A hook that needs the declaration it is binding gets the unbound answer, not a deadlock.
    int fallback = 0;
    EXPECT_EQ(EntityReference::ResolveValue(static_cast<EntityReference&>(entity), &fallback), &fallback);
    return OK;
}

// A missing hook is reported as an assertion, and the caller still gets its default back. The
// fallback variable serves by its address alone; its value does not matter.
TEST(EntityReference, WithoutHookAssertsAndAnswersTheDefault)
{
    LocalBinary local;
    EntityReference declaration{};
    local.Declare(declaration, EntityBase::TYPE::CLASS, "net.zelvo.class.unbound");
    int fallback = 0;
    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        EXPECT_EQ(EntityReference::ResolveValue(declaration, &fallback), &fallback);
    }
    std::vector<std::string> lines = CapturedOutput::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("CRITICAL: Assertion failed: g_zelvo.GetInitializer()", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("registration.cpp("), std::string::npos) << lines[0];

    CapturedOutput::Clear();
    {
        CapturedOutput capture(CapturedOutput::LINE_BREAKS::KEEP);
        // Calling the hook directly gives an error where ResolveValue gives the default, since
        // this function has a Result to report with. It too writes one line.
        Result<void> result = CallInitializer(declaration, nullptr);
        ASSERT_FALSE(result.IsOk());
        EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::UNRESOLVED);
    }
    EXPECT_EQ(CapturedOutput::Lines().size(), 1u);
}

// The answer depends on kind and id. A data type gives the invalid type sentinel. Two rows are of
// kind DECLARATION, but the one whose id names a parametric type gets a sentinel while the other
// gets the caller's default.
TEST(EntityReference, UnboundAnswersByKind)
{
    LocalBinary local;
    local.binary.SetInitializer(&NoBindingHook);
    EntityReference dataType{};
    EntityReference parametric{};
    EntityReference plain{};
    EntityReference classDeclaration{};
    local.Declare(dataType, EntityBase::TYPE::DATATYPE, "net.zelvo.datatype.unbound");
    local.Declare(parametric, EntityBase::TYPE::DECLARATION, "net.zelvo.parametrictype.unbound");
    local.Declare(plain, EntityBase::TYPE::DECLARATION, "net.zelvo.error.unbound");
    local.Declare(classDeclaration, EntityBase::TYPE::CLASS, "net.zelvo.class.unbound");
    int fallback = 0;
    struct Row
    {
        const char* name;
        EntityReference* declaration;
        void* expected;
    };
    const Row rows[] = {
        {"data type", &dataType, EntityReference::GetInvalidDataTypeSentinel()},
        {"parametric type", &parametric, EntityReference::GetNoParametricTypeSentinel()},
        {"declaration", &plain, &fallback},
        {"class", &classDeclaration, &fallback},
    };
    g_resolveCalls = 0;
    for (const Row& row : rows)
    {
        EXPECT_EQ(EntityReference::ResolveValue(*row.declaration, &fallback), row.expected) << row.name;
        // An unbound answer must not be stored, or the declaration would stay unbound even after a
        // hook became able to bind it.
        EXPECT_EQ(row.declaration->_reference, nullptr) << row.name << ": nothing cached";
        EXPECT_EQ(row.declaration->_reserved, 0u) << row.name;
    }
    EXPECT_EQ(g_resolveCalls.load(), 4) << "each unbound read asks the hook";
    // The sentinel is a readable address that holds a null pointer, so code that looks through it
    // finds null there.
    EXPECT_EQ(*EntityReference::GetNoParametricTypeSentinel(), nullptr);
}

// The hook is set so that an unneeded call would be counted. The default is null, so a correct
// result can have come from the bound value alone.
TEST(EntityReference, BoundWordIsReadWithoutTheHook)
{
    LocalBinary local;
    local.binary.SetInitializer(&NoBindingHook);
    EntityReference declaration{};
    local.Declare(declaration, EntityBase::TYPE::DATATYPE, "net.zelvo.datatype.bound");
    EntityReference::Bind(declaration, &g_boundValue);
    g_resolveCalls = 0;
    EXPECT_EQ(EntityReference::ResolveValue(declaration, nullptr), &g_boundValue);
    EXPECT_EQ(declaration.GetValue(), &g_boundValue);
    EXPECT_EQ(g_resolveCalls.load(), 0);
}

// A count of 1 shows that the request made from inside the hook did not start the hook again,
// which would otherwise recurse without end.
TEST(EntityReference, HookThatAsksForTheSameDeclarationGetsTheUnboundAnswer)
{
    LocalBinary local;
    local.binary.SetInitializer(&ReenteringHook);
    EntityReference declaration{};
    local.Declare(declaration, EntityBase::TYPE::CLASS, "net.zelvo.class.cycle");
    int fallback = 0;
    g_resolveCalls = 0;
    EXPECT_EQ(EntityReference::ResolveValue(declaration, &fallback), &fallback);
    EXPECT_EQ(g_resolveCalls.load(), 1);
}

// Eight threads read an unbound declaration at once. One of them runs the hook, and the others
// must wait for its result instead of calling it again or returning early.
TEST(EntityReference, ConcurrentFirstReadersBindOnce)
{
    LocalBinary local;
    local.binary.SetInitializer(&SlowBindingHook);
    EntityReference declaration{};
    local.Declare(declaration, EntityBase::TYPE::DATATYPE, "net.zelvo.datatype.concurrent");
    g_resolveCalls = 0;
    g_readersStarted = 0;
    // Each thread writes its own element, so no lock is needed, and the joins below make the
    // values visible to this thread. The default is null, so a reader that did not wait for the
    // binding would leave null here.
    void* results[8] = {};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back(
            [&, i]
            {
                g_readersStarted.fetch_add(1);
                results[i] = declaration.GetValue(nullptr);
            });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(g_resolveCalls.load(), 1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(results[i], &g_boundValue) << "reader " << i;
}

// Attribute ids.

TEST(AttributeIds, InterningGivesSharedCountedKeys)
{
    // Two binaries whose attribute records share a text; the first one's text goes away with its module.
    auto firstText = std::make_unique<std::string>("net.zelvo.registrationtest.shared");
    // Equal characters in different storage: the two records can share a key only if interning
    // compares the text and not the pointer.
    std::string secondText = "net.zelvo.registrationtest.shared";
    AttributeId first{0, firstText->c_str(), nullptr};
    AttributeId second{0, secondText.c_str(), nullptr};
    BinaryRecord firstBinary{
        ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, &first, nullptr, nullptr, nullptr};
    BinaryRecord secondBinary{
        ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, &second, nullptr, nullptr, nullptr};
    // The first call creates the key and the second must find it again. Each record then holds one
    // reference, which the count below confirms.
    ASSERT_TRUE(InternAttributeIds(firstBinary).IsOk());
    ASSERT_TRUE(InternAttributeIds(secondBinary).IsOk());
    ASSERT_NE(first.GetKeyHandle(), 0u);
    EXPECT_EQ(first.GetKeyHandle(), second.GetKeyHandle());
    UIntPtr handle = second.GetKeyHandle();
    // Flag bits share the word with the count and are masked off first. The count moves in steps
    // of REFERENCE_ONE, so two holders make 2 * REFERENCE_ONE.
    EXPECT_EQ(ReferenceCountWord(InternedId::RecordOf(handle)) & ~REFERENCE_FLAGS, 2 * REFERENCE_ONE);

    // Releasing comes before the text is destroyed, as it would when a module is unloaded. The
    // second record's handle must stay valid, and the key's text must remain readable, so the key
    // can't depend on the first record's characters.
    ReleaseAttributeIds(firstBinary);
    firstText.reset();
    EXPECT_EQ(first.GetKeyHandle(), 0u);
    EXPECT_EQ(second.GetKeyHandle(), handle);
    EXPECT_STREQ(InternedId::RecordOf(handle)->id.GetText(), "net.zelvo.registrationtest.shared");
    ReleaseAttributeIds(secondBinary);
    EXPECT_EQ(second.GetKeyHandle(), 0u);
}

// The records in the program's own list have no key until they are interned, so the test does that
// explicitly and releases them again at the end.
TEST(AttributeIds, TheBinarysOwnIdsAreInternedAtStart)
{
    ASSERT_TRUE(InternAttributeIds(g_zelvo).IsOk());
    // The record keeps its own reference, so another one is added for the key object to take over.
    // Adopting the bare handle would leave two holders with one reference between them.
    InternedId key = InternedId::Adopt(InternedId::AddHandleReference(g_attributeSupportAvx.GetKeyHandle()));
    EXPECT_STREQ(key.GetText(), "net.zelvo.machineinfo.supportavx");
    InternedId same;
    ASSERT_TRUE(InternedId::InitFromCharPtr(same, "net.zelvo.machineinfo.supportavx", true).IsOk());
    EXPECT_TRUE(same == key) << "the key is the interned id of the text";
    EXPECT_NE(fixture::g_attribute.GetKeyHandle(), 0u);
    // Sets the handles back to 0, the state in which the static initialization test expects the
    // fixture's attribute. The two local keys hold references of their own until the test ends.
    ReleaseAttributeIds(g_zelvo);
    EXPECT_EQ(g_attributeSupportAvx.GetKeyHandle(), 0u);
}

} // namespace
