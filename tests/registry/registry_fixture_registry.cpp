// Fixture unit: the module record and the fixture registry, whose entries are FixtureValues.
#include "registry_fixture.h"

using namespace zelvo;

namespace registryfixture
{

constinit ModuleInfo g_registryFixtureModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.registry"), 0, &g_zelvo);
constinit DataTypeImpl g_fixtureValueType =
    MakeNativeDataType<FixtureValue>(Id::FromLiteral("net.zelvo.datatype.test.fixturevalue"));

namespace
{
const DataTypeImpl* FixtureValueType()
{
    return &g_fixtureValueType;
}
} // namespace

ZELVO_REGISTRY_REGISTER(g_fixtureRegistry, "net.zelvo.registry.test.fixture", &FixtureValueType);

} // namespace registryfixture

ZELVO_STATIC_REGISTER(registryfixture::g_registryFixtureModule, nullptr, nullptr)
