// Fixture unit "failing": initialized after "kinds"; its init fails with the error "x" when the switch is on.
// Also a unit whose initialization record has only a free.
#include "objectsystem_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/objectsystem.h"

using objectsystemtest::Events;
using namespace zelvo;

namespace
{

Result<void> InitFailing()
{
    Events::Add("init failing");
    if (g_fixtureControl.failInitialization)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, SourceLocation{}, FIXTURE_INIT_ERROR_TEXT);
    return OK;
}

void FreeFailing()
{
    Events::Add("free failing");
}

} // namespace

ZELVO_STATIC_REGISTER(g_objectSystemFixtureModule, &InitFailing, &FreeFailing, {".fixture.kinds"})
