// Fixture unit whose initialization record has no init, only a free.
#include "objectsystem_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/objectsystem.h"

namespace
{

void FreeOnly()
{
    objectsystemtest::Events::Add("free freeonly state " + std::to_string(zelvo::GetObjectSystemState()));
}

} // namespace

ZELVO_STATIC_REGISTER(g_objectSystemFixtureModule, nullptr, &FreeOnly)
