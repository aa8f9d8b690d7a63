// Fixture unit "components": three components for the bucket table, two versions of one interface and a
// component of each, and the second definition of an id that "kinds" defines first.
#include "objectsystem_fixture.h"
#include "objectsystem_support.h"

using namespace zelvo;

constinit InterfaceDefinition g_interfaceYMain{};
constinit InterfaceDefinition g_interfaceYOther{};

namespace
{

const EntityBase* const MAIN_INTERFACES[] = {&g_interfaceYMain};
const EntityBase* const OTHER_INTERFACES[] = {&g_interfaceYOther};

void ImplementsMain(ComponentDefinition& component)
{
    component._interfaces = MAIN_INTERFACES;
    component._interfaceCount = 1;
}

void ImplementsOther(ComponentDefinition& component)
{
    component._interfaces = OTHER_INTERFACES;
    component._interfaceCount = 1;
}

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_interfaceYMain, EntityBase::TYPE::INTERFACE,
                                              Id::FromLiteral("net.zelvo.interface.y"), ::zelvoFileRegistration.unit,
                                              __FILE__, 0);
                         InitEntityDefinition(g_interfaceYOther, EntityBase::TYPE::INTERFACE,
                                              Id::FromLiteral("net.zelvo.interface.y"), ::zelvoFileRegistration.unit,
                                              __FILE__, 0))
ZELVO_COMPONENT_REGISTER(g_bucketComponentA, "net.zelvo.component.bucket.a", nullptr);
ZELVO_COMPONENT_REGISTER(g_bucketComponentB, "net.zelvo.component.bucket.b", nullptr);
ZELVO_COMPONENT_REGISTER(g_bucketComponentC, "net.zelvo.component.bucketwithalongername.c", nullptr);
ZELVO_COMPONENT_REGISTER(g_componentOfMainVersion, "net.zelvo.component.main", &ImplementsMain);
ZELVO_COMPONENT_REGISTER(g_componentOfOtherVersion, "net.zelvo.component.x", &ImplementsOther);
ZELVO_DATATYPE_REGISTER(g_fixtureTwiceSecond, "net.zelvo.datatype.fixture.twice", nullptr);

ZELVO_STATIC_REGISTER(g_objectSystemFixtureModule, nullptr, nullptr)
