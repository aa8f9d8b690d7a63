// Fixture unit "interfaces": three static interfaces and their implementations. SingleImpl records its table
// and its start function, and what was done before them.
#include "objectsystem_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/objectsystem.h"

using objectsystemtest::Events;
using namespace zelvo;

ZELVO_STATIC_INTERFACE_DEFINE(ChoiceInterface, "net.zelvo.interface.test.choice", FIXTURE_CHOICE_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(SingleInterface, "net.zelvo.interface.test.single", FIXTURE_CHOICE_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(UnnamedInterface, "net.zelvo.interface.test.unnamed", FIXTURE_CHOICE_METHODS);

namespace
{

template <Int VALUE> Result<Int> Answer()
{
    return VALUE;
}

void FillX(ChoiceInterface::MTable& table)
{
    table.Which = &Answer<1>;
}
void FillY(ChoiceInterface::MTable& table)
{
    table.Which = &Answer<2>;
}
void FillP(UnnamedInterface::MTable& table)
{
    table.Which = &Answer<3>;
}
void FillQ(UnnamedInterface::MTable& table)
{
    table.Which = &Answer<4>;
}

void FillSingle(SingleInterface::MTable& table)
{
    Events::Add(
        std::string("table state ") + std::to_string(GetObjectSystemState()) + " module " +
        ((g_objectSystemFixtureModule.GetFlags() & EntityBase::FLAG_REGISTERED) ? "registered" : "unregistered"));
    table.Which = &Answer<5>;
}

UInt64 g_singleStaticType = 0;

Result<void> StartSingle(ImplementationDefinition&)
{
    Events::Add(std::string("start state ") + std::to_string(GetObjectSystemState()) + " table " +
                (IsStaticInterfaceBound(SingleInterface::_record) ? "bound" : "unbound") + " attribute " +
                (g_fixtureAttribute.GetKeyHandle() ? "interned" : "empty"));
    return OK;
}

// The data type maker runs before the start function, with the interface's declaration.
Result<void> MakeSingleType(void* staticDataType, const EntityBase& declaration, UInt64, UInt64)
{
    Events::Add(std::string("make state ") + std::to_string(GetObjectSystemState()) + " " +
                (staticDataType == &g_singleStaticType ? "own type " : "other type ") + declaration._id.GetText());
    return OK;
}

void StopSingle(ImplementationDefinition&)
{
    Events::Add(std::string("free single state ") + std::to_string(GetObjectSystemState()));
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(XImpl, ChoiceInterface, &FillX, 0);
ZELVO_IMPLEMENTATION_REGISTER(YImpl, ChoiceInterface, &FillY, 0);
ZELVO_IMPLEMENTATION_REGISTER(SingleImpl, SingleInterface, &FillSingle, 0);
ZELVO_DETAIL_STATIC_INIT(SingleImpl._init = &StartSingle; SingleImpl._makeDataType = &MakeSingleType;
                         SingleImpl._staticDataType = &g_singleStaticType; SingleImpl._stop = &StopSingle)
ZELVO_IMPLEMENTATION_REGISTER(PImpl, UnnamedInterface, &FillP, 0);
ZELVO_IMPLEMENTATION_REGISTER(QImpl, UnnamedInterface, &FillQ, 0);

ZELVO_STATIC_REGISTER(g_objectSystemFixtureModule, nullptr, nullptr)
