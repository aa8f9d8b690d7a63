// Fixture unit: two entries of the fixture registry, registered before the unit that defines the registry.
#include "registry_fixture.h"
#include "zelvo/errorbase.h"

using namespace zelvo;

namespace registryfixture
{

bool g_failMaker = false;

namespace
{

Result<void> MakeEntry(EntityDefinition& definition)
{
    // The temporary is moved from when the slot takes its value, which leaves it at -1, so its own
    // destruction isn't recorded and 21 is recorded when the stored value goes.
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_fixtureValueType, FixtureValue(21));
}

Result<void> MakeFailingEntry(EntityDefinition& definition)
{
    Result<void> made =
        RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_fixtureValueType, FixtureValue(22));
    // Checked after the slot is filled, so a failing call returns an error while a live 22 is
    // still in the slot. An error of SetValue itself takes precedence and is passed on unchanged.
    if (made && g_failMaker)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "entry maker failed");
    return made;
}

} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_fixtureEntry, "net.zelvo.registry.test.fixture", "net.zelvo.test.registry.entry",
                              &MakeEntry);
ZELVO_REGISTRY_ENTRY_REGISTER(g_fixtureFailingEntry, "net.zelvo.registry.test.fixture",
                              "net.zelvo.test.registry.failing", &MakeFailingEntry);

} // namespace registryfixture

ZELVO_STATIC_REGISTER(registryfixture::g_registryFixtureModule, nullptr, nullptr)
