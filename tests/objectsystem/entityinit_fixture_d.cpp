// Unit D (second module): defines ".configuration".
#include "entityinit_fixture.h"

using namespace zelvo;

constinit EntityDefinition g_configurationDefinition{};

namespace
{

Result<void> MakeConfiguration(EntityDefinition&)
{
    RecordFixtureEvent("make .configuration");
    return OK;
}

Result<void> InitD()
{
    RecordFixtureEvent("init D");
    return OK;
}

void FreeD()
{
    RecordFixtureEvent("free D");
}

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_configurationDefinition, EntityBase::TYPE::DEPENDENCY,
                                              Id::FromLiteral(".configuration"), ::zelvoFileRegistration.unit, __FILE__,
                                              0);
                         g_configurationDefinition._maker = &MakeConfiguration)

ZELVO_STATIC_REGISTER(g_fixtureModuleSecond, &InitD, &FreeD)
