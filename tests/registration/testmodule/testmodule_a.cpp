// First unit of the test module: the module record, a declaration, a data type and the entry points.
#include "testmodule.h"

#include "zelvo/entityreference.h"
#include "zelvo/spinlock.h"

// The entry points below read g_zelvo and the declaration from inside the library, so their
// results show which copies its code was bound to.
constinit zelvo::ModuleInfo g_testModule =
    zelvo::MakeModuleInfo(zelvo::Id::FromLiteral("net.zelvo.testmodule"), 0, &g_zelvo);

ZELVO_DECLARATION_REGISTER(g_testModuleDeclaration, DECLARATION, "net.zelvo.testmodule.declaration");
ZELVO_DATATYPE_REGISTER(g_testModuleDataTypeA, "net.zelvo.datatype.testmodule.a", nullptr);

zelvo::BinaryRecord* TestModuleGetBinaryRecord()
{
    return &g_zelvo;
}

zelvo::ModuleInfo* TestModuleGetModule()
{
    return &g_testModule;
}

void* TestModuleResolveDeclaration(void* defaultValue)
{
    return zelvo::EntityReference::ResolveValue(g_testModuleDeclaration, defaultValue);
}

int TestModuleSpinWait(std::atomic<int>* flag, long steps)
{
    zelvo::SpinWaitRecord wait{0, zelvo::SPIN_FIRST_STEP, flag};
    // The flag is tested before each back-off, so a flag already set or a step count of 0 returns
    // at once, and the bound ends the loop when nothing sets the flag.
    for (long i = 0; i < steps && flag->load() == 0; ++i)
        zelvo::PrivateSpinBackoff(&wait);
    return flag->load();
}

ZELVO_STATIC_REGISTER(g_testModule, nullptr, nullptr)
