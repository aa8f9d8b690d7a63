// The framework's own unit, registered last of the fixtures.
#include "entityinit_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_fixtureFramework =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.fixtureframework"), EntityBase::MODULE_FRAMEWORK, &g_zelvo);

namespace
{

Result<void> InitFramework()
{
    RecordFixtureEvent("init framework");
    return OK;
}

void FreeFramework()
{
    RecordFixtureEvent("free framework");
}

} // namespace

ZELVO_STATIC_REGISTER(g_fixtureFramework, &InitFramework, &FreeFramework)
