// Fixture unit "classes": the interfaces, components and adapters of the class tests (see classes_fixture.h).
#include "classes_fixture.h"

#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registration.h"

using namespace zelvo;

namespace classesfixture
{

constinit ModuleInfo g_classesModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.classes"), 0, &g_zelvo);

std::atomic<Int> g_countedConstructs{0};
std::atomic<Int> g_countedDestructs{0};
std::atomic<bool> g_failInitObject{false};

ZELVO_INTERFACE_DECLARE(TestI, "net.zelvo.test.interface.i", nullptr);
ZELVO_INTERFACE_DECLARE(TestJ, "net.zelvo.test.interface.j", &TestI::_declaration);
ZELVO_INTERFACE_DECLARE(TestK, "net.zelvo.test.interface.k", nullptr);
ZELVO_INTERFACE_DECLARE(TestL, "net.zelvo.test.interface.l", nullptr);
ZELVO_INTERFACE_DECLARE(TestM, "net.zelvo.test.interface.m", nullptr);
ZELVO_INTERFACE_DECLARE(TestS, "net.zelvo.test.interface.s", nullptr);
ZELVO_INTERFACE_DECLARE(TestZ, "net.zelvo.test.interface.z", nullptr);
ZELVO_INTERFACE_DEFINE(g_definitionI, TestI, "net.zelvo.test.interface.i", 0);
ZELVO_INTERFACE_DEFINE(g_definitionJ, TestJ, "net.zelvo.test.interface.j", 0);
ZELVO_INTERFACE_DEFINE(g_definitionK, TestK, "net.zelvo.test.interface.k", 0);
ZELVO_INTERFACE_DEFINE(g_definitionL, TestL, "net.zelvo.test.interface.l", 0);
ZELVO_INTERFACE_DEFINE(g_definitionM, TestM, "net.zelvo.test.interface.m", 0);
ZELVO_INTERFACE_DECLARE(TestN, "net.zelvo.test.interface.n", nullptr);
ZELVO_INTERFACE_DEFINE(g_definitionN, TestN, "net.zelvo.test.interface.n", 0);
ZELVO_INTERFACE_DEFINE(g_definitionS, TestS, "net.zelvo.test.interface.s", INTERFACE_FLAG_SINGLE_IMPLEMENTATION);
// Declared after I, so I stays the main version.
ZELVO_INTERFACE_DECLARE(TestIReversed, "net.zelvo.test.interface.i", nullptr);
ZELVO_INTERFACE_DECLARE(TestCycle, "net.zelvo.test.interface.cycle", nullptr);
ZELVO_INTERFACE_DEFINE(g_definitionCycle, TestCycle, "net.zelvo.test.interface.cycle", 0);

namespace
{

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

template <Int VALUE> Int Constant(const void*)
{
    return VALUE;
}

// Components with one interface: the list, its interface block and the setup.
#define CLASSES_COMPONENT_METHODS(NAME, INTERFACE, ...)                                                                \
    const void* const NAME##Functions[] = {__VA_ARGS__};                                                               \
    const ComponentMethods NAME##Methods[] = {                                                                         \
        {&INTERFACE::_declaration, NAME##Functions, Int(sizeof(NAME##Functions) / sizeof(NAME##Functions[0]))}};       \
    const EntityBase* const NAME##Interfaces[] = {&INTERFACE::_declaration};                                           \
    void Set##NAME##Methods(ComponentDefinition& component)                                                            \
    {                                                                                                                  \
        SetComponentMethods(component, NAME##Interfaces, 1, &BindComponentMethods<NAME##Methods, 1>);                  \
    }

Int BN(const void*)
{
    return 1;
}

Int CountedM(const void* self, Int argument)
{
    const void* object = GetObjectOfComponent(self, g_componentCounted);
    const MethodEntry* super = PrivateGetSuperEntry(object, g_componentCounted, TestI::_declaration, TestI::m);
    return ::zelvo::MethodFunction<TestI::mFn>(*super)(static_cast<const Char*>(object) + super->adjustment, argument) +
           10;
}

Int NoSuperM(const void*, Int argument)
{
    return -argument;
}

CLASSES_COMPONENT_METHODS(A, TestI, Fn(&AM), Fn(&BN))
CLASSES_COMPONENT_METHODS(B, TestI, Fn(&BM), nullptr)
CLASSES_COMPONENT_METHODS(NoSuper, TestI, Fn(&NoSuperM), nullptr)
CLASSES_COMPONENT_METHODS(Empty, TestI, nullptr, nullptr)
CLASSES_COMPONENT_METHODS(C, TestI, nullptr, Fn(&Constant<2>))
CLASSES_COMPONENT_METHODS(WithJ, TestJ, Fn(&Constant<3>))
CLASSES_COMPONENT_METHODS(Z, TestZ, Fn(&Constant<4>))
CLASSES_COMPONENT_METHODS(Counted, TestI, Fn(&CountedM), nullptr)
CLASSES_COMPONENT_METHODS(Single, TestS, Fn(&Constant<5>))
CLASSES_COMPONENT_METHODS(KBase, TestK, Fn(&Constant<10>), nullptr)
CLASSES_COMPONENT_METHODS(AdapterK, TestK, nullptr, Fn(&Constant<11>))
CLASSES_COMPONENT_METHODS(LBase, TestL, Fn(&Constant<20>), nullptr)
CLASSES_COMPONENT_METHODS(LSmall, TestL, nullptr, Fn(&Constant<21>))
CLASSES_COMPONENT_METHODS(LLarge, TestL, Fn(&Constant<22>), Fn(&Constant<23>))
CLASSES_COMPONENT_METHODS(MBase, TestM, Fn(&Constant<30>), nullptr, nullptr, nullptr)
CLASSES_COMPONENT_METHODS(MVW, TestM, nullptr, Fn(&Constant<31>), Fn(&Constant<32>), nullptr)
CLASSES_COMPONENT_METHODS(MVX, TestM, nullptr, Fn(&Constant<33>), nullptr, Fn(&Constant<34>))

CLASSES_COMPONENT_METHODS(Reversed, TestIReversed, Fn(&Constant<7>), Fn(&ReversedM))
CLASSES_COMPONENT_METHODS(CycleBase, TestCycle, nullptr, Fn(&Constant<50>), nullptr)
CLASSES_COMPONENT_METHODS(CycleF, TestCycle, Fn(&Constant<51>), nullptr, nullptr)
CLASSES_COMPONENT_METHODS(CycleGH, TestCycle, nullptr, Fn(&Constant<52>), Fn(&Constant<53>))

CLASSES_COMPONENT_METHODS(NBase, TestN, Fn(&Constant<40>), nullptr)
CLASSES_COMPONENT_METHODS(NOne, TestN, nullptr, Fn(&Constant<41>))
CLASSES_COMPONENT_METHODS(NFull, TestN, Fn(&Constant<42>), Fn(&Constant<43>))

template <typename T> void WithData(ComponentDefinition& component)
{
    SetComponentDataOperations<T>(component);
}

void SetupA(ComponentDefinition& component)
{
    SetAMethods(component);
    WithData<Data>(component);
}

void SetupB(ComponentDefinition& component)
{
    SetBMethods(component);
    WithData<Data>(component);
    ComponentDefinition::AddImplementedMethod(component, TestI::_declaration, TestI::m);
}

void SetupNoSuper(ComponentDefinition& component)
{
    SetNoSuperMethods(component);
    WithData<Data>(component);
}

void SetupEmpty(ComponentDefinition& component)
{
    SetEmptyMethods(component);
}

void SetupC(ComponentDefinition& component)
{
    SetCMethods(component);
    WithData<Data>(component);
}

void SetupWithJ(ComponentDefinition& component)
{
    SetWithJMethods(component);
}

void SetupWide(ComponentDefinition& component)
{
    WithData<WideData>(component);
}

void SetupPlain(ComponentDefinition& component)
{
    WithData<Data>(component);
}

void SetupFinal(ComponentDefinition& component)
{
    WithData<Data>(component);
    component.AddFlags(COMPONENT_FLAG_FINAL);
}

void SetupProxied(ComponentDefinition& component)
{
    WithData<ProxiedData>(component);
    component.AddFlags(COMPONENT_FLAG_CLASS_PROXY);
}

void SetupZ(ComponentDefinition& component)
{
    SetZMethods(component);
    WithData<Data>(component);
}

// Writes I.m only into a table collector, never into a class.
Bool BindHollow(void* target, Int offset, void* saveArea)
{
    if (*static_cast<void**>(target) != nullptr)
        return ClassImpl::GetOrCreateMTable(target, TestI::_declaration) != nullptr;
    return BindComponentMethods<AMethods, 1>(target, offset, saveArea);
}

void SetupHollow(ComponentDefinition& component)
{
    SetComponentMethods(component, AInterfaces, 1, &BindHollow);
}

void SetupCounted(ComponentDefinition& component)
{
    SetCountedMethods(component);
    component._construct = [](void* data)
    {
        new (data) Data();
        ++g_countedConstructs;
    };
    component._destruct = [](void* data)
    {
        static_cast<Data*>(data)->~Data();
        ++g_countedDestructs;
    };
    component._copyFrom = [](void* destination, const void* source, const ComponentDefinition&) -> Result<void>
    {
        *static_cast<Data*>(destination) = *static_cast<const Data*>(source);
        return OK;
    };
    component._size = Int(sizeof(Data));
    component._alignment = Int(alignof(Data));
    ComponentDefinition::AddImplementedMethod(component, TestI::_declaration, TestI::m);
}

Result<void> FailingInitObject(void* self, const void* argument)
{
    if (g_failInitObject)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "InitObject refused.");
    // The object component's InitObject lies below.
    const void* object = GetObjectOfComponent(self, g_componentFailingInit);
    const MethodEntry* super = PrivateGetSuperEntry(object, g_componentFailingInit, ObjectInterface::_declaration,
                                                    ObjectInterface::InitObject);
    if (!super || !super->function)
        return OK;
    return ::zelvo::MethodFunction<ObjectInterface::InitObjectFn>(*super)(
        static_cast<Char*>(const_cast<void*>(object)) + super->adjustment, argument);
}

const void* const FailingInitFunctions[] = {
    nullptr, Fn(&FailingInitObject), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ComponentMethods FailingInitMethods[] = {{&ObjectInterface::_declaration, FailingInitFunctions, 8}};
const EntityBase* const FailingInitInterfaces[] = {&ObjectInterface::_declaration};

void SetupFailingInit(ComponentDefinition& component)
{
    SetComponentMethods(component, FailingInitInterfaces, 1, &BindComponentMethods<FailingInitMethods, 1>);
    component._construct = [](void* data)
    {
        new (data) Data();
        ++g_countedConstructs;
    };
    component._destruct = [](void* data)
    {
        static_cast<Data*>(data)->~Data();
        ++g_countedDestructs;
    };
    component._size = Int(sizeof(Data));
    component._alignment = Int(alignof(Data));
}

void SetupSingle(ComponentDefinition& component)
{
    SetSingleMethods(component);
}

void SetupKBase(ComponentDefinition& component)
{
    SetKBaseMethods(component);
    WithData<Data>(component);
}

void SetupAdapterK(ComponentDefinition& component)
{
    SetAdapterKMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupLBase(ComponentDefinition& component)
{
    SetLBaseMethods(component);
    WithData<Data>(component);
}

void SetupLSmall(ComponentDefinition& component)
{
    SetLSmallMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupLLarge(ComponentDefinition& component)
{
    SetLLargeMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupMBase(ComponentDefinition& component)
{
    SetMBaseMethods(component);
    WithData<Data>(component);
}

void SetupMVW(ComponentDefinition& component)
{
    SetMVWMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupMVX(ComponentDefinition& component)
{
    SetMVXMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupNBase(ComponentDefinition& component)
{
    SetNBaseMethods(component);
    WithData<Data>(component);
}

void SetupNOne(ComponentDefinition& component)
{
    SetNOneMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupNFull(ComponentDefinition& component)
{
    SetNFullMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupReversed(ComponentDefinition& component)
{
    SetReversedMethods(component);
    WithData<Data>(component);
}

void SetupCycleBase(ComponentDefinition& component)
{
    SetCycleBaseMethods(component);
    WithData<Data>(component);
}

void SetupCycleF(ComponentDefinition& component)
{
    SetCycleFMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
    ComponentDefinition::AddImplementedMethod(component, TestCycle::_declaration, TestCycle::g);
}

void SetupCycleGH(ComponentDefinition& component)
{
    SetCycleGHMethods(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
    ComponentDefinition::AddImplementedMethod(component, TestCycle::_declaration, TestCycle::f);
}

ComponentDefinition* const g_registeredComponents[] = {&g_componentA, nullptr};

} // namespace

Int AM(const void*, Int argument)
{
    return 1000 + argument;
}

Int ReversedM(const void*, Int argument)
{
    return 2000 + argument;
}

Int BM(const void* self, Int argument)
{
    const void* object = GetObjectOfComponent(self, g_componentB);
    const MethodEntry* super = PrivateGetSuperEntry(object, g_componentB, TestI::_declaration, TestI::m);
    return ::zelvo::MethodFunction<TestI::mFn>(*super)(static_cast<const Char*>(object) + super->adjustment, argument) +
           1;
}

ZELVO_COMPONENT_REGISTER(g_componentA, "net.zelvo.test.component.a", &SetupA);
ZELVO_COMPONENT_REGISTER(g_componentB, "net.zelvo.test.component.b", &SetupB);
ZELVO_COMPONENT_REGISTER(g_componentNoSuper, "net.zelvo.test.component.nosuper", &SetupNoSuper);
ZELVO_COMPONENT_REGISTER(g_componentEmpty, "net.zelvo.test.component.empty", &SetupEmpty);
ZELVO_COMPONENT_REGISTER(g_componentC, "net.zelvo.test.component.c", &SetupC);
ZELVO_COMPONENT_REGISTER(g_componentWithJ, "net.zelvo.test.component.withj", &SetupWithJ);
ZELVO_COMPONENT_REGISTER(g_componentWide, "net.zelvo.test.component.wide", &SetupWide);
ZELVO_COMPONENT_REGISTER(g_componentPlain, "net.zelvo.test.component.plain", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_componentNoData, "net.zelvo.test.component.nodata", nullptr);
ZELVO_COMPONENT_REGISTER(g_componentFinal, "net.zelvo.test.component.final", &SetupFinal);
ZELVO_COMPONENT_REGISTER(g_componentProxied, "net.zelvo.test.component.proxied", &SetupProxied);
ZELVO_COMPONENT_REGISTER(g_componentZ, "net.zelvo.test.component.z", &SetupZ);
ZELVO_COMPONENT_REGISTER(g_componentHollow, "net.zelvo.test.component.hollow", &SetupHollow);
ZELVO_COMPONENT_REGISTER(g_componentCounted, "net.zelvo.test.component.counted", &SetupCounted);
ZELVO_COMPONENT_REGISTER(g_componentFailingInit, "net.zelvo.test.component.failinginit", &SetupFailingInit);
ZELVO_COMPONENT_REGISTER(g_componentSingle, "net.zelvo.test.component.single", &SetupSingle);
ZELVO_COMPONENT_REGISTER(g_componentKBase, "net.zelvo.test.component.kbase", &SetupKBase);
ZELVO_COMPONENT_REGISTER(g_adapterK, "net.zelvo.test.adapter.k", &SetupAdapterK);
ZELVO_COMPONENT_REGISTER(g_componentLBase, "net.zelvo.test.component.lbase", &SetupLBase);
ZELVO_COMPONENT_REGISTER(g_adapterLSmall, "net.zelvo.test.adapter.lsmall", &SetupLSmall);
ZELVO_COMPONENT_REGISTER(g_adapterLLarge, "net.zelvo.test.adapter.llarge", &SetupLLarge);
ZELVO_COMPONENT_REGISTER(g_componentMBase, "net.zelvo.test.component.mbase", &SetupMBase);
ZELVO_COMPONENT_REGISTER(g_adapterMVW, "net.zelvo.test.adapter.mvw", &SetupMVW);
ZELVO_COMPONENT_REGISTER(g_adapterMVX, "net.zelvo.test.adapter.mvx", &SetupMVX);
ZELVO_COMPONENT_REGISTER(g_componentReversed, "net.zelvo.test.component.reversed", &SetupReversed);
ZELVO_COMPONENT_REGISTER(g_componentCycleBase, "net.zelvo.test.component.cyclebase", &SetupCycleBase);
ZELVO_COMPONENT_REGISTER(g_adapterCycleF, "net.zelvo.test.adapter.cyclef", &SetupCycleF);
ZELVO_COMPONENT_REGISTER(g_adapterCycleGH, "net.zelvo.test.adapter.cyclegh", &SetupCycleGH);
ZELVO_COMPONENT_REGISTER(g_componentNBase, "net.zelvo.test.component.nbase", &SetupNBase);
ZELVO_COMPONENT_REGISTER(g_adapterN0, "net.zelvo.test.adapter.n0", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN1, "net.zelvo.test.adapter.n1", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN2, "net.zelvo.test.adapter.n2", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN3, "net.zelvo.test.adapter.n3", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN4, "net.zelvo.test.adapter.n4", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN5, "net.zelvo.test.adapter.n5", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN6, "net.zelvo.test.adapter.n6", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN7, "net.zelvo.test.adapter.n7", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterN8, "net.zelvo.test.adapter.n8", &SetupNOne);
ZELVO_COMPONENT_REGISTER(g_adapterNFull, "net.zelvo.test.adapter.nfull", &SetupNFull);
ComponentDefinition* const g_adaptersN[9] = {&g_adapterN0, &g_adapterN1, &g_adapterN2, &g_adapterN3, &g_adapterN4,
                                             &g_adapterN5, &g_adapterN6, &g_adapterN7, &g_adapterN8};
ZELVO_CLASS_REGISTER(g_registeredClass, "net.zelvo.test.class.registered", CLASS_KIND::NORMAL, g_registeredComponents);

} // namespace classesfixture

ZELVO_STATIC_REGISTER(classesfixture::g_classesModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
