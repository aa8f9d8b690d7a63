// Unit B (first module): uses the entity of A's header.
#include "entityinit_fixture.h"
#include "entityinit_fixture_a.h"

using namespace zelvo;

namespace
{

Result<void> InitB()
{
    RecordFixtureEvent("init B");
    return OK;
}

void FreeB()
{
    RecordFixtureEvent("free B");
}

} // namespace

ZELVO_STATIC_REGISTER(g_fixtureModuleFirst, &InitB, &FreeB, {g_fixtureADeclaration, "entityinit_fixture_a.h"})
