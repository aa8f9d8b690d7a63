// Second fixture unit: an attribute id, a GLOBAL record, a named dependency ".configuration", and units built by
// hand: one under "unity_x", one that never gets a definition, and one of a second module that declares the
// first module's declaration id again.
#include "registration_fixture.h"

namespace fixture
{

constinit ModuleInfo g_otherModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.registrationtest.other"), 0, &g_zelvo);

ZELVO_ATTRIBUTE_ID_REGISTER(g_attribute, "net.zelvo.registrationtest.attribute");

constinit GlobalRecord g_global{};
constinit EntityDefinition g_declarationDefinition{};
constinit TranslationUnit g_unityUnit{};
constinit EntityDefinition g_unityDefinition{};
constinit TranslationUnit g_emptyUnit{};
constinit TranslationUnit g_otherUnit{};
constinit EntityReference g_otherDeclaration{};

namespace
{

void FreeGlobal() {}

[[maybe_unused]] const bool g_registered = []
{
    InitGlobalRecord(g_global, __FILE__, nullptr, &FreeGlobal, ::zelvoFileRegistration.unit);
    // The definition of the id that both modules declare.
    InitEntityDefinition(g_declarationDefinition, EntityBase::TYPE::DECLARATION,
                         Id::FromLiteral("net.zelvo.registrationtest.declaration"), ::zelvoFileRegistration.unit,
                         nullptr, 0);

    InitTranslationUnit(g_unityUnit, g_fixtureModule, "unity_x", 0);
    InitEntityDefinition(g_unityDefinition, EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.unity"),
                         g_unityUnit, "x/unity_member.cpp", 0);
    InitTranslationUnit(g_emptyUnit, g_fixtureModule, "??", 0);

    InitTranslationUnit(g_otherUnit, g_otherModule, "??", 0);
    InitEntityDeclaration(g_otherDeclaration, EntityBase::TYPE::DECLARATION,
                          Id::FromLiteral("net.zelvo.registrationtest.declaration"), g_otherUnit, g_otherModule);
    return true;
}();

} // namespace

const Char* FixtureBFile()
{
    return __FILE__;
}

} // namespace fixture

ZELVO_STATIC_REGISTER(fixture::g_fixtureModule, nullptr, nullptr, {".configuration"})
