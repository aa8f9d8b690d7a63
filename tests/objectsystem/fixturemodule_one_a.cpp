// Library one, first unit: two global records, a data type, the declarations and the attribute id.
#include "dynamicmodule_fixture.h"

using namespace zelvo;

constinit ModuleInfo g_fixtureModuleOne =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.fixturemodule.one"), 0, &g_zelvo);

namespace
{

FixtureRecorder g_recorder = nullptr;

void Record(const char* event)
{
    if (g_recorder)
        g_recorder(event);
}

Result<void> InitFirst()
{
    Record("one init first");
    return OK;
}
void FreeFirst()
{
    Record("one free first");
}
Result<void> InitSecond()
{
    Record("one init second");
    return OK;
}
void FreeSecond()
{
    Record("one free second");
}

Result<void> MakeOwnDataType(EntityDefinition&)
{
    Record("one make datatype");
    return OK;
}

constinit GlobalRecord g_first{};
constinit GlobalRecord g_second{};

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_first, "fixturemodule_one_first", &InitFirst, &FreeFirst,
                                          ::zelvoFileRegistration.unit))
ZELVO_DATATYPE_REGISTER(g_oneDataType, "net.zelvo.datatype.fixturemodule.one", &MakeOwnDataType);
ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_second, "fixturemodule_one_second", &InitSecond, &FreeSecond,
                                          ::zelvoFileRegistration.unit))
ZELVO_DECLARATION_REGISTER(g_oneHostDeclaration, DATATYPE, "net.zelvo.datatype.dynamic.host");
ZELVO_DECLARATION_REGISTER(g_oneOwnDeclaration, DATATYPE, "net.zelvo.datatype.fixturemodule.one");
ZELVO_ATTRIBUTE_ID_REGISTER(g_oneAttribute, "net.zelvo.test.fixturemodule.one.attribute");

void FixtureOneSetRecorder(FixtureRecorder recorder)
{
    g_recorder = recorder;
}

void* FixtureOneResolveHost(void* defaultValue)
{
    return EntityReference::ResolveValue(g_oneHostDeclaration, defaultValue);
}

EntityReference* FixtureOneOwnDeclaration()
{
    return &g_oneOwnDeclaration;
}

AttributeId* FixtureOneAttribute()
{
    return &g_oneAttribute;
}

ZELVO_STATIC_REGISTER(g_fixtureModuleOne, nullptr, nullptr)
