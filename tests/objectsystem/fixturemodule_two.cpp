// Library two: a later implementation of the hosted interface, a data type, an attribute id.
#include "dynamicmodule_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_fixtureModuleTwo =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.fixturemodule.two"), 0, &g_zelvo);

ZELVO_STATIC_INTERFACE_DEFINE(DynamicOnlyInterface, "net.zelvo.interface.test.dynamiconly", FIXTURE_DYNAMIC_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(HostedInterface, "net.zelvo.interface.test.hosted", FIXTURE_DYNAMIC_METHODS);

namespace
{

Result<Int> Where()
{
    return LATER_ANSWER;
}

void Fill(HostedInterface::MTable& table)
{
    table.Where = &Where;
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(LaterImpl, HostedInterface, &Fill, 0);
ZELVO_DATATYPE_REGISTER(g_twoDataType, "net.zelvo.datatype.fixturemodule.two", nullptr);
ZELVO_DECLARATION_REGISTER(g_twoHostDeclaration, DATATYPE, "net.zelvo.datatype.dynamic.host");
ZELVO_ATTRIBUTE_ID_REGISTER(g_twoAttribute, "net.zelvo.test.fixturemodule.two.attribute");

Int FixtureTwoWhere()
{
    Result<Int> where = HostedInterface::Where();
    return where ? where.GetValue() : -1;
}

AttributeId* FixtureTwoAttribute()
{
    return &g_twoAttribute;
}

ZELVO_STATIC_REGISTER(g_fixtureModuleTwo, nullptr, nullptr)
