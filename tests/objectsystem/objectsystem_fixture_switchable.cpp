// Fixture unit of the module that a switch turns off.
#include "objectsystem_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_switchableFixtureModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.switchable"), 0, &g_zelvo);

ZELVO_DATATYPE_REGISTER(g_switchableDataType, "net.zelvo.datatype.fixture.switchable", nullptr);

ZELVO_STATIC_REGISTER(g_switchableFixtureModule, nullptr, nullptr)
