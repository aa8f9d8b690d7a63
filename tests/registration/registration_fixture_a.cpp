// First fixture unit: a declaration, a data type, the static interface with its implementation, a component
// with its class, and an initialization record, registered through the macros.
#include "registration_fixture.h"

namespace fixture
{

constinit ModuleInfo g_fixtureModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.registrationtest"), 0, &g_zelvo);

namespace
{

Int g_initCalls = 0;

Result<void> InitFixture()
{
    ++g_initCalls;
    return OK;
}

void FreeFixture() {}

Result<Int> ComputeImplementation(Int a, Int b)
{
    return a + b;
}

Int CountImplementation()
{
    return IMPLEMENTATION_COUNT;
}

void FillTestTable(TestInterface::MTable& table)
{
    table.Compute = &ComputeImplementation;
    table.Count = &CountImplementation;
}

void SetupComponent(ComponentDefinition& component)
{
    SetComponentDataOperations<ComponentData>(component);
    ComponentDefinition::AddImplementedMethod(component, TestInterface::_record, 0);
    // Twice on purpose: recorded once.
    ComponentDefinition::AddImplementedMethod(component, TestInterface::_record, 0);
}

} // namespace

ZELVO_DECLARATION_REGISTER(g_declaration, DECLARATION, "net.zelvo.registrationtest.declaration");
ZELVO_DATATYPE_REGISTER(g_dataType, "net.zelvo.datatype.registrationtest", nullptr);
ZELVO_STATIC_INTERFACE_DEFINE(TestInterface, "net.zelvo.interface.test", FIXTURE_TEST_METHODS);
ZELVO_IMPLEMENTATION_REGISTER(g_testImplementation, TestInterface, FillTestTable, 0);
ZELVO_COMPONENT_REGISTER_CLASS(g_component, "net.zelvo.component.registrationtest", &SetupComponent, g_class,
                               "net.zelvo.class.registrationtest");

const Char* FixtureAFile()
{
    return __FILE__;
}

Int FixtureInitCalls()
{
    return g_initCalls;
}

} // namespace fixture

ZELVO_STATIC_REGISTER(fixture::g_fixtureModule, &fixture::InitFixture, &fixture::FreeFixture,
                      {fixture::g_declaration, "registration_fixture.h"})
