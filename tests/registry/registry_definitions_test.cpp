// Registries and registry entries defined in source files: the object system makes the registry (before its own
// unit when an entry needs it), inserts the entries' values, undoes a failing entry without touching an entry of
// the same id that someone else made, and at shutdown erases the entries, resets their slots and frees the registry.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "registry_support.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

using namespace zelvo;
using registryfixture::FixtureValue;
using registryfixture::g_fixtureEntry;
using registryfixture::g_fixtureFailingEntry;
using registryfixture::g_fixtureValueType;
using registrytest::CapturedOutput;
using registrytest::TextOf;

namespace
{

// Starts the object system and stops it again when it goes.
class Started
{
public:
    // The flag is set before the start because the entry makers run during it. The list of
    // destructed values is drained first, so that later checks see only values that went after
    // this point.
    explicit Started(bool failMaker = false)
    {
        registryfixture::g_failMaker = failMaker;
        FixtureValue::TakeDestructed();
        _started = StartObjectSystem();
    }
    // Runs after a failed start too, and a second time where a test has already shut the system
    // down itself. Clearing the flag lets the next test start with a maker that succeeds.
    ~Started()
    {
        ShutdownObjectSystem();
        registryfixture::g_failMaker = false;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // The result is kept rather than asserted in the constructor, because one test expects the
    // start to fail.
    bool Ok() const { return _started; }

private:
    bool _started;
};

// Looks the registry up anew on each call, so it answers null once shutdown has freed the
// registry.
RegistryImpl* FixtureRegistry()
{
    return RegistryImpl::Find(Id::FromLiteral("net.zelvo.registry.test.fixture"));
}

// The cast relies on the lookup being given g_fixtureValueType, the type the registry was made
// with.
const FixtureValue* FindFixtureValue(const char* id)
{
    return static_cast<const FixtureValue*>(RegistryImpl::FindEntryValue(FixtureRegistry(), id, &g_fixtureValueType));
}

TEST(RegistryDefinitions, TheEntryIsFoundAfterTheStartAndErasedAtShutdown)
{
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        RegistryImpl* registry = FixtureRegistry();
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(RegistryImpl::GetDataType(registry), &g_fixtureValueType) << "from the definition's value word";
        const FixtureValue* entry = FindFixtureValue("net.zelvo.test.registry.entry");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->value, 21);
        ASSERT_NE(FindFixtureValue("net.zelvo.test.registry.failing"), nullptr);
        EXPECT_EQ(TextOf(g_fixtureEntry._entryId), "net.zelvo.test.registry.entry");
        // The slot is not empty while the system runs: it still holds the moved-from object, whose
        // value reads -1, until shutdown resets it.
        EXPECT_EQ(static_cast<FixtureValue*>(g_fixtureEntry._valueSlot.GetValueAddress())->value, -1)
            << "the value was moved into the registry";
        EXPECT_TRUE(FixtureValue::TakeDestructed().empty());
        CapturedOutput output;
        // Shut down here rather than by the destructor, because the capture is declared after the
        // starter and would be gone before that destructor ran.
        ShutdownObjectSystem();
        EXPECT_TRUE(CapturedOutput::LinesWith("Error while erasing").empty()) << "the entries went first";
    }
    EXPECT_EQ(FixtureRegistry(), nullptr);
    std::vector<Int> destructed = FixtureValue::TakeDestructed();
    // Sorted because the order in which the two entries are erased is not what is tested. The list
    // holds just the registry's values, 21 and 22, and no -1 for the moved-from objects in the
    // slots.
    std::sort(destructed.begin(), destructed.end());
    EXPECT_EQ(destructed, (std::vector<Int>{21, 22}));
    EXPECT_TRUE(g_fixtureEntry._valueSlot.IsEmpty());
    EXPECT_TRUE(g_fixtureEntry._entryId.IsEmpty());
}

TEST(RegistryDefinitions, AFailingEntryMakerIsUndone)
{
    // Declared before the starter, so that it already captures when the failing maker reports
    // during the start.
    CapturedOutput output;
    Started started(true);
    EXPECT_FALSE(started.Ok());
    EXPECT_EQ(CapturedOutput::LinesWith("entry maker failed").size(), 1u);
    EXPECT_NE(FindFixtureValue("net.zelvo.test.registry.entry"), nullptr) << "the entry before it stays";
    EXPECT_EQ(FindFixtureValue("net.zelvo.test.registry.failing"), nullptr);
    EXPECT_TRUE(g_fixtureFailingEntry._valueSlot.IsEmpty()) << "the slot was reset";
    EXPECT_TRUE(g_fixtureFailingEntry._entryId.IsEmpty());
    // The failing maker had made its value: 22 is listed because undoing the entry destructed it,
    // while 21 is absent because the registry still holds it.
    EXPECT_EQ(FixtureValue::TakeDestructed(), std::vector<Int>{22});
    EXPECT_FALSE(g_fixtureFailingEntry.GetFlags() & ENTITY_FLAG_INITIALIZED);
}

// A module registered at run time whose entry takes an id that is in use already.
TEST(RegistryDefinitions, AFailingInsertionLeavesTheOtherEntryOfTheIdAlone)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    RegistryImpl* registry = FixtureRegistry();
    ASSERT_NE(registry, nullptr);
    // This local and the registry's copy of it both outlive the check of the destructed list
    // below, so 30 must not turn up there.
    FixtureValue mine(30);
    ASSERT_TRUE(RegistryImpl::InsertEntry(registry, Id::FromLiteral("net.zelvo.test.registry.taken"),
                                          ForwardingDataPtr::Copy(g_fixtureValueType, mine), nullptr));

    // The binary, module, unit and record all live on the stack. They have to be unregistered
    // before the test ends, since the starter was declared first and its shutdown runs after they
    // are gone.
    BinaryRecord binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr,
                        g_staticZeroBlock, nullptr};
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.registry.dynamic"), 0, &binary);
    TranslationUnit unit = MakeTranslationUnit(&module);
    InitTranslationUnit(unit, module, "dynamic.cpp", 0);
    RegistryEntryDefinition record{};
    InitEntityDefinition(record, EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.test.registry.taken"), unit,
                         nullptr, ENTITY_FLAG_REGISTRY_ENTRY);
    record._registryId = Id::FromLiteral("net.zelvo.registry.test.fixture");
    // The maker itself succeeds and reaches its slot through the argument, so the failure can only
    // come from inserting under the id already in use.
    record._maker = [](EntityDefinition& definition) -> Result<void>
    { return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_fixtureValueType, FixtureValue(31)); };
    // Registering succeeds even though the id is taken; the clash shows only when the entry is
    // initialized below.
    ASSERT_TRUE(RegisterDynamicModule(binary, module._id, nullptr, nullptr, {}, {}));
    {
        CapturedOutput output;
        EXPECT_FALSE(ResolveAndInitialize());
        EXPECT_EQ(CapturedOutput::LinesWith(
                      "There already exists a registry entry with identifier net.zelvo.test.registry.taken.")
                      .size(),
                  1u);
        // A wrong erase of the other entry would succeed without a message, so this check is not
        // enough alone and the value 30 is looked up as well.
        EXPECT_TRUE(CapturedOutput::LinesWith("Error while erasing").empty());
    }
    const FixtureValue* kept = FindFixtureValue("net.zelvo.test.registry.taken");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->value, 30);
    EXPECT_TRUE(record._valueSlot.IsEmpty());
    // Only the refused value went, and it went once, when the slot was reset.
    EXPECT_EQ(FixtureValue::TakeDestructed(), std::vector<Int>{31});
    FreeModuleEntities(binary);
    ASSERT_TRUE(UnregisterDynamicModule(binary));
    // Removing the module must not erase by id either: its record names the same id as the entry
    // that was inserted by hand.
    EXPECT_NE(FindFixtureValue("net.zelvo.test.registry.taken"), nullptr);
}

TEST(RegistryDefinitions, AnEntryWithoutARegistryFailsVisibly)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    BinaryRecord binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr,
                        g_staticZeroBlock, nullptr};
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.registry.orphan"), 0, &binary);
    TranslationUnit unit = MakeTranslationUnit(&module);
    InitTranslationUnit(unit, module, "orphan.cpp", 0);
    RegistryEntryDefinition record{};
    InitEntityDefinition(record, EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.test.registry.orphan"), unit,
                         nullptr, ENTITY_FLAG_REGISTRY_ENTRY);
    // No registry has this id, so the lookup of the registry fails, not the maker or the
    // insertion.
    record._registryId = Id::FromLiteral("net.zelvo.registry.test.missing");
    record._maker = [](EntityDefinition& definition) -> Result<void>
    { return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_fixtureValueType, FixtureValue(40)); };
    ASSERT_TRUE(RegisterDynamicModule(binary, module._id, nullptr, nullptr, {}, {}));
    {
        CapturedOutput output;
        EXPECT_FALSE(ResolveAndInitialize());
        EXPECT_EQ(
            CapturedOutput::LinesWith("Registry for entry net.zelvo.test.registry.orphan doesn't exist yet.").size(),
            1u);
    }
    EXPECT_TRUE(record._valueSlot.IsEmpty());
    // The 40 shows that the maker ran before the missing registry was noticed, so the undo had a
    // value to destruct although nothing was ever inserted.
    EXPECT_EQ(FixtureValue::TakeDestructed(), std::vector<Int>{40});
    // As above, the stack records leave the system before they go out of scope, entities first and
    // then the module.
    FreeModuleEntities(binary);
    ASSERT_TRUE(UnregisterDynamicModule(binary));
}

} // namespace
