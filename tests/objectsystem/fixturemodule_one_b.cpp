// Library one, second unit: the only implementation of the dynamic-only interface and the unit's init and free.
#include "dynamicmodule_fixture.h"

using namespace zelvo;

extern constinit ModuleInfo g_fixtureModuleOne;

ZELVO_STATIC_INTERFACE_DEFINE(DynamicOnlyInterface, "net.zelvo.interface.test.dynamiconly", FIXTURE_DYNAMIC_METHODS);

namespace
{

Result<Int> Where()
{
    return DYNAMIC_ONLY_ANSWER;
}

void Fill(DynamicOnlyInterface::MTable& table)
{
    table.Where = &Where;
}

Result<void> InitUnit()
{
    return OK;
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(DynamicOnlyImpl, DynamicOnlyInterface, &Fill, 0);

Int FixtureOneWhere()
{
    Result<Int> where = DynamicOnlyInterface::Where();
    return where ? where.GetValue() : -1;
}

ZELVO_STATIC_REGISTER(g_fixtureModuleOne, &InitUnit, nullptr)
