// The class model: a call of an interface method through the class info against a C++ virtual call and a
// std::function call; a super call through the super table against a C++ base-class call; Create and release of a
// two-component object against std::make_shared and new/delete; the bytes of a class info block; the finalization
// of a ten-component class; and the adapter search with ten candidates for one requirement.
#include <functional>
#include <memory>

#include <benchmark/benchmark.h>

#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registration.h"

using namespace zelvo;

namespace benchobjects
{

#define BENCH_K_METHODS(METHOD) METHOD(k, 0, "", ::zelvo::Int(const void*, ::zelvo::Int))
#define BENCH_N_METHODS(METHOD)                                                                                        \
    METHOD(a, 0, "", ::zelvo::Int(const void*))                                                                        \
    METHOD(b, 0, "", ::zelvo::Int(const void*))
ZELVO_INTERFACE(BenchK, BENCH_K_METHODS);
ZELVO_INTERFACE(BenchN, BENCH_N_METHODS);

constinit ModuleInfo g_benchModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.bench.objects"), 0, &g_zelvo);
ZELVO_INTERFACE_DECLARE(BenchK, "net.zelvo.bench.interface.k", nullptr);
ZELVO_INTERFACE_DECLARE(BenchN, "net.zelvo.bench.interface.n", nullptr);
ZELVO_INTERFACE_DEFINE(g_benchKDefinition, BenchK, "net.zelvo.bench.interface.k", 0);
ZELVO_INTERFACE_DEFINE(g_benchNDefinition, BenchN, "net.zelvo.bench.interface.n", 0);

struct Data
{
    void* self = nullptr;
    Int value = 1;
};

extern constinit ComponentDefinition g_base;
extern constinit ComponentDefinition g_over;

namespace
{

Int BaseK(const void* self, Int x)
{
    return x + static_cast<const Data*>(self)->value;
}

Int OverK(const void* self, Int x)
{
    const void* object = GetObjectOfComponent(self, g_over);
    const MethodEntry* super = PrivateGetSuperEntry(object, g_over, BenchK::_declaration, BenchK::k);
    return ::zelvo::MethodFunction<BenchK::kFn>(*super)(static_cast<const Char*>(object) + super->adjustment, x) + 1;
}

template <Int VALUE> Int Constant(const void*)
{
    return VALUE;
}

#define BENCH_COMPONENT_METHODS(NAME, INTERFACE, ...)                                                                  \
    const void* const NAME##Functions[] = {__VA_ARGS__};                                                               \
    const ComponentMethods NAME##Methods[] = {                                                                         \
        {&INTERFACE::_declaration, NAME##Functions, Int(sizeof(NAME##Functions) / sizeof(NAME##Functions[0]))}};       \
    const EntityBase* const NAME##Interfaces[] = {&INTERFACE::_declaration};                                           \
    void Set##NAME##Methods(ComponentDefinition& component)                                                            \
    {                                                                                                                  \
        SetComponentMethods(component, NAME##Interfaces, 1, &BindComponentMethods<NAME##Methods, 1>);                  \
    }

BENCH_COMPONENT_METHODS(Base, BenchK, reinterpret_cast<const void*>(&BaseK))
BENCH_COMPONENT_METHODS(Over, BenchK, reinterpret_cast<const void*>(&OverK))
BENCH_COMPONENT_METHODS(NBase, BenchN, reinterpret_cast<const void*>(&Constant<1>), nullptr)
BENCH_COMPONENT_METHODS(NOne, BenchN, nullptr, reinterpret_cast<const void*>(&Constant<2>))
BENCH_COMPONENT_METHODS(NFull, BenchN, reinterpret_cast<const void*>(&Constant<3>),
                        reinterpret_cast<const void*>(&Constant<4>))

using SetMethods = void (*)(ComponentDefinition&);

// A component of the methods SET with a Data of its own.
template <SetMethods SET> void SetupWithData(ComponentDefinition& component)
{
    SET(component);
    SetComponentDataOperations<Data>(component);
}

// An adapter of the methods SET.
template <SetMethods SET> void SetupAdapter(ComponentDefinition& component)
{
    SET(component);
    component.AddFlags(COMPONENT_FLAG_ADAPTER);
}

void SetupOver(ComponentDefinition& component)
{
    SetupWithData<&SetOverMethods>(component);
    ComponentDefinition::AddImplementedMethod(component, BenchK::_declaration, BenchK::k);
}

void SetupPlain(ComponentDefinition& component)
{
    SetComponentDataOperations<Data>(component);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_base, "net.zelvo.bench.component.base", &SetupWithData<&SetBaseMethods>);
ZELVO_COMPONENT_REGISTER(g_over, "net.zelvo.bench.component.over", &SetupOver);
ZELVO_COMPONENT_REGISTER(g_plain0, "net.zelvo.bench.component.plain0", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain1, "net.zelvo.bench.component.plain1", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain2, "net.zelvo.bench.component.plain2", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain3, "net.zelvo.bench.component.plain3", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain4, "net.zelvo.bench.component.plain4", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain5, "net.zelvo.bench.component.plain5", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain6, "net.zelvo.bench.component.plain6", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_plain7, "net.zelvo.bench.component.plain7", &SetupPlain);
ZELVO_COMPONENT_REGISTER(g_nBase, "net.zelvo.bench.component.nbase", &SetupWithData<&SetNBaseMethods>);
ZELVO_COMPONENT_REGISTER(g_n0, "net.zelvo.bench.adapter.n0", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n1, "net.zelvo.bench.adapter.n1", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n2, "net.zelvo.bench.adapter.n2", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n3, "net.zelvo.bench.adapter.n3", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n4, "net.zelvo.bench.adapter.n4", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n5, "net.zelvo.bench.adapter.n5", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n6, "net.zelvo.bench.adapter.n6", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n7, "net.zelvo.bench.adapter.n7", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_n8, "net.zelvo.bench.adapter.n8", &SetupAdapter<&SetNOneMethods>);
ZELVO_COMPONENT_REGISTER(g_nFull, "net.zelvo.bench.adapter.nfull", &SetupAdapter<&SetNFullMethods>);

} // namespace benchobjects

ZELVO_STATIC_REGISTER(benchobjects::g_benchModule, nullptr, nullptr)

namespace
{

using namespace benchobjects;

const bool g_delegateSet = []
{
    g_CpuYieldDelegate.store(&CpuYield);
    return true;
}();

void EnsureStarted()
{
    static const bool started = StartObjectSystem();
    if (!started)
        std::abort();
}

// A class of the components, not yet finalized.
Class ClassOf(const char* id, std::initializer_list<ComponentDefinition*> components)
{
    Id classId{};
    static_cast<void>(Id::Init(classId, id, false));
    Class cls = Class::Adopt(ClassImpl::Alloc(classId, 0));
    for (ComponentDefinition* component : components)
    {
        if (!ClassImpl::AddComponent(cls.GetPointer(), component))
            std::abort();
    }
    return cls;
}

Class MakeClass(const char* id, std::initializer_list<ComponentDefinition*> components)
{
    Class cls = ClassOf(id, components);
    if (!ClassImpl::Finalize(cls.GetPointer()))
        std::abort();
    return cls;
}

// The peers.
struct VirtualBase
{
    virtual ~VirtualBase() = default;
    virtual Int k(Int x) const { return x + value; }
    Int value = 1;
};
struct VirtualOver : VirtualBase
{
    Int k(Int x) const override { return VirtualBase::k(x) + 1; }
};
struct TwoParts
{
    void* self = nullptr;
    Int a = 1;
    void* otherSelf = nullptr;
    Int b = 1;
};

// Calls of k through the class info of an object of the class made of components.
void ClassInfoCalls(benchmark::State& state, const char* id, std::initializer_list<ComponentDefinition*> components)
{
    EnsureStarted();
    Class cls = MakeClass(id, components);
    ObjectRef object = ClassImpl::Create(cls.GetPointer()).GetValue();
    const void* pointer = object.GetPointer();
    const Int offset = BenchK::_declaration.GetOffset();
    benchmark::DoNotOptimize(pointer);
    Int x = 0;
    for (auto _ : state)
    {
        // Two loads (the class info, the entry) and the indirect call.
        const ClassInfo* info = GetObjectClassInfo(pointer);
        const MethodEntry& entry = info->GetTable(offset)[BenchK::k];
        x = ::zelvo::MethodFunction<BenchK::kFn>(entry)(static_cast<const char*>(pointer) + entry.adjustment, x);
        benchmark::DoNotOptimize(x);
    }
}

// Virtual calls of k on an object whose address is hidden from the compiler.
void VirtualCalls(benchmark::State& state, std::unique_ptr<VirtualBase> object)
{
    const VirtualBase* pointer = object.get();
    benchmark::DoNotOptimize(pointer);
    Int x = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(pointer);
        x = pointer->k(x);
        benchmark::DoNotOptimize(x);
    }
}

void BM_ClassInfoCall(benchmark::State& state)
{
    ClassInfoCalls(state, "net.zelvo.bench.class.call", {&g_base});
}
BENCHMARK(BM_ClassInfoCall);

void BM_VirtualCall(benchmark::State& state)
{
    VirtualCalls(state, std::make_unique<VirtualBase>());
}
BENCHMARK(BM_VirtualCall);

void BM_StdFunctionCall(benchmark::State& state)
{
    Int value = 1;
    std::function<Int(Int)> function = [&value](Int x) { return x + value; };
    benchmark::DoNotOptimize(function);
    Int x = 0;
    for (auto _ : state)
    {
        x = function(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_StdFunctionCall);

// The over component's k calls the base's through the super table.
void BM_SuperCallThroughSuperTable(benchmark::State& state)
{
    ClassInfoCalls(state, "net.zelvo.bench.class.super", {&g_base, &g_over});
}
BENCHMARK(BM_SuperCallThroughSuperTable);

void BM_CppBaseClassCall(benchmark::State& state)
{
    VirtualCalls(state, std::make_unique<VirtualOver>());
}
BENCHMARK(BM_CppBaseClassCall);

void BM_CreateRelease(benchmark::State& state)
{
    EnsureStarted();
    Class cls = MakeClass("net.zelvo.bench.class.create", {&g_base, &g_plain0});
    for (auto _ : state)
    {
        Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
        benchmark::DoNotOptimize(object.GetValue().GetPointer());
    }
}
BENCHMARK(BM_CreateRelease);

void BM_MakeShared(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::shared_ptr<TwoParts> object = std::make_shared<TwoParts>();
        benchmark::DoNotOptimize(object.get());
    }
}
BENCHMARK(BM_MakeShared);

// The same work on 8 threads at once (each thread its own objects of the one class).
void BM_CreateReleaseThreads(benchmark::State& state)
{
    static const bool started = (EnsureStarted(), true);
    benchmark::DoNotOptimize(started);
    static Class* cls = new Class(MakeClass("net.zelvo.bench.class.createthreads", {&g_base, &g_plain0}));
    for (auto _ : state)
    {
        Result<ObjectRef> object = ClassImpl::Create(cls->GetPointer());
        benchmark::DoNotOptimize(object.GetValue().GetPointer());
    }
}
BENCHMARK(BM_CreateReleaseThreads)->Threads(8)->UseRealTime();

void BM_MakeSharedThreads(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::shared_ptr<TwoParts> object = std::make_shared<TwoParts>();
        benchmark::DoNotOptimize(object.get());
    }
}
BENCHMARK(BM_MakeSharedThreads)->Threads(8)->UseRealTime();

void BM_NewDelete(benchmark::State& state)
{
    for (auto _ : state)
    {
        TwoParts* object = new TwoParts();
        benchmark::DoNotOptimize(object);
        delete object;
    }
}
BENCHMARK(BM_NewDelete);

// The class info block of a class and the number of interfaces the kernel (and this program) registered.
void BM_ClassInfoBytes(benchmark::State& state)
{
    EnsureStarted();
    Int interfaces = ForEachInterfaceMapRecord([](InterfaceMapRecord&, void*) -> Bool { return true; }, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(interfaces);
    state.counters["bytes_per_class"] = double(GetInterfaceTableSize() + 512);
    state.counters["table_area"] = double(GetInterfaceTableSize() - INTERFACE_TABLE_START);
    state.counters["interfaces"] = double(interfaces);
}
BENCHMARK(BM_ClassInfoBytes);

void BM_FinalizeTenComponents(benchmark::State& state)
{
    EnsureStarted();
    for (auto _ : state)
    {
        Class cls = MakeClass("net.zelvo.bench.class.ten", {&g_base, &g_over, &g_plain0, &g_plain1, &g_plain2,
                                                            &g_plain3, &g_plain4, &g_plain5, &g_plain6, &g_plain7});
        benchmark::DoNotOptimize(cls.GetPointer());
    }
}
BENCHMARK(BM_FinalizeTenComponents);

void BM_AdapterSearchTenCandidates(benchmark::State& state)
{
    EnsureStarted();
    Class cls = ClassOf("net.zelvo.bench.class.adapters", {&g_nBase});
    const InterfaceFamily* family = BenchN::_declaration.GetFamily();
    MethodRequirement requirement{family->_key, family->_methodIds[BenchN::b]};
    for (auto _ : state)
    {
        BaseArray<ComponentDefinition*> adapters;
        Result<void> resolved =
            ResolveSuperCallsAndAdapters(adapters, ClassImpl::GetComponents(cls.GetPointer()), nullptr,
                                         cls.GetPointer(), Block<const MethodRequirement>(&requirement, 1), 0);
        if (!resolved || adapters.GetCount() != 1 || adapters[0] != &g_nFull)
            std::abort();
        benchmark::DoNotOptimize(adapters.GetFirst());
    }
}
BENCHMARK(BM_AdapterSearchTenCandidates);

} // namespace
