// Unit C (second module): names ".configuration".
#include "entityinit_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_fixtureModuleSecond =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.fixture.second"), 0, &g_zelvo, FIXTURE_FRAMEWORK_IDS, 1);

namespace
{

Result<void> InitC()
{
    RecordFixtureEvent("init C");
    return OK;
}

void FreeC()
{
    RecordFixtureEvent("free C");
}

} // namespace

ZELVO_STATIC_REGISTER(g_fixtureModuleSecond, &InitC, &FreeC, {".configuration"})
