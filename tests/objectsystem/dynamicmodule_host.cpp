// The executable's fixture unit of the dynamic-module tests: the data type library one declares, the records of
// both interfaces and the first implementation of the hosted one.
#include "dynamicmodule_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_dynamicHostModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.dynamichost"), 0, &g_zelvo);

ZELVO_STATIC_INTERFACE_DEFINE(DynamicOnlyInterface, "net.zelvo.interface.test.dynamiconly", FIXTURE_DYNAMIC_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(HostedInterface, "net.zelvo.interface.test.hosted", FIXTURE_DYNAMIC_METHODS);

namespace
{

Result<Int> Where()
{
    return HOST_ANSWER;
}

void Fill(HostedInterface::MTable& table)
{
    table.Where = &Where;
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(HostImpl, HostedInterface, &Fill, 0);
ZELVO_DATATYPE_REGISTER(g_hostDataType, "net.zelvo.datatype.dynamic.host", nullptr);

ZELVO_STATIC_REGISTER(g_dynamicHostModule, nullptr, nullptr)
