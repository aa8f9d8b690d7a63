// Unit A (first module): a data type with a maker, a global record and the unit's init and free.
#include "entityinit_fixture_a.h"
#include "entityinit_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_fixtureModuleFirst =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.fixture.first"), 0, &g_zelvo, FIXTURE_FRAMEWORK_IDS, 1);

namespace
{

Result<void> MakeA(EntityDefinition&)
{
    RecordFixtureEvent("make A");
    return OK;
}

Result<void> InitAGlobal()
{
    RecordFixtureEvent("init A.global");
    return OK;
}

void FreeAGlobal()
{
    RecordFixtureEvent("free A.global");
}

Result<void> InitA()
{
    RecordFixtureEvent("init A");
    return OK;
}

void FreeA()
{
    RecordFixtureEvent("free A");
}

constinit GlobalRecord g_aGlobal{};

} // namespace

ZELVO_DECLARATION_REGISTER(g_fixtureADeclaration, DATATYPE, "net.zelvo.datatype.fixture.a");
ZELVO_DATATYPE_REGISTER(g_fixtureADataType, "net.zelvo.datatype.fixture.a", &MakeA);
ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_aGlobal, __FILE__, &InitAGlobal, &FreeAGlobal,
                                          ::zelvoFileRegistration.unit))

ZELVO_STATIC_REGISTER(g_fixtureModuleFirst, &InitA, &FreeA)
