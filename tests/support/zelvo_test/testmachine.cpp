// The machine class of the tests (see testmachine.h).
#include "zelvo_test/testmachine.h"
#include "zelvo_test/stringtext.h"

#include <atomic>

#include <gtest/gtest.h>

#include "zelvo/errortypes.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/string.h"

using namespace zelvo;

namespace zelvotest
{

namespace
{

// Builds a machine class by hand from tables of type-erased function pointers and hands out
// objects of it. SetupTestMachine binds the two tables to one component, the class is registered
// over that component, and MakeTestMachine finds the class by its id and creates an instance.
// RemoteTestMachine gives that factory to the machine registry and takes the machine out again
// when it goes. What an object holds of its own is the state word, which GetState and SetState
// share.
constinit ModuleInfo g_testMachineModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.machine"), 0, &g_zelvo);

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

struct TestMachineData
{
    void* _self = nullptr;
    // Mutable because the interface functions get a const self, and SetState still has to store
    // through it.
    mutable std::atomic<UInt32> _state{0};
};

// The cast takes self as the address of the data itself, which goes with the self offset of 0 set
// in SetupTestMachine.
const TestMachineData& DataOf(const void* self)
{
    return *static_cast<const TestMachineData*>(self);
}

String HostText(const void*, const FormatStatement*)
{
    return StringFromCString("host");
}

String NoId(const void*)
{
    return String();
}

Result<DataDictionary> NoInfo(const void*)
{
    return DataDictionary();
}

Result<ObjectRef> NoInterface(const void*, const Id&)
{
    return CreateNullptrError(ZELVO_SOURCE_LOCATION);
}

ObservableRef NoObservable(const void*, Bool)
{
    return ObservableRef();
}

UInt32 GetState(const void* self)
{
    return DataOf(self)._state.load();
}

Bool SetState(const void* self, UInt32 mask, UInt32 value)
{
    UInt32 old = DataOf(self)._state.load();
    // A failed exchange loads the current word into old, so the merge is computed anew and bits
    // set meanwhile by another thread survive. With old 0101, mask 0011 and value 0010 the new
    // word is 0110.
    while (!DataOf(self)._state.compare_exchange_weak(old, (value & mask) | (old & ~mask)))
    {
    }
    return true;
}

// The position decides which method a function serves. Fn erases the signatures, so the compiler
// notices neither a swapped pair nor a wrong parameter list; the assertion below checks the count
// alone.
const void* const g_machineFunctions[] = {Fn(&NoId),     Fn(&NoInfo),   Fn(&NoInterface),  Fn(&GetState),
                                          Fn(&SetState), Fn(&HostText), Fn(&NoObservable), Fn(&NoObservable)};
static_assert(sizeof(g_machineFunctions) / sizeof(g_machineFunctions[0]) == MachineInterface::METHOD_COUNT);
const void* const g_objectFunctions[] = {Fn(&HostText), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ComponentMethods g_methods[] = {
    {&MachineInterface::_declaration, g_machineFunctions, MachineInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_objectFunctions, ObjectInterface::METHOD_COUNT}};
const EntityBase* const g_interfaces[] = {&MachineInterface::_declaration, &ObjectInterface::_declaration};

void SetupTestMachine(ComponentDefinition& component)
{
    SetComponentMethods(component, g_interfaces, 2, &BindComponentMethods<g_methods, 2>);
    SetComponentDataOperations<TestMachineData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_testMachineComponent, "net.zelvo.test.class.machine", &SetupTestMachine);

namespace
{
ComponentDefinition* const g_testMachineComponents[] = {&g_testMachineComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_testMachineClass, "net.zelvo.test.class.machine", CLASS_KIND::NORMAL, g_testMachineComponents);

Result<MachineRef> MakeTestMachine()
{
    ClassImpl* cls = FindRegisteredClass(Id::FromLiteral("net.zelvo.test.class.machine"));
    if (!cls)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    return MachineRef(std::move(made.GetValue()));
}

RemoteTestMachine::RemoteTestMachine(const char* id, UInt32 state)
{
    Result<MachineRef> added = Machines::FindOrAddRPCMachine(
        StringFromCString(id), state, MachineCreateDelegate([](const String&) { return MakeTestMachine(); }),
        MachineUpdateDelegate([](const MachineRef&) -> Result<void> { return OK; }));
    if (!added)
    {
        // A constructor has no result to return, so the error becomes a test failure and _machine
        // stays empty, which the destructor checks before removing.
        ADD_FAILURE() << id << ": " << Utf8(ErrorToString(added.GetError()));
        return;
    }
    _machine = std::move(added.GetValue());
}

RemoteTestMachine::~RemoteTestMachine()
{
    if (_machine)
    {
        EXPECT_TRUE(Machines::RemoveRPCMachine(_machine));
    }
}

} // namespace zelvotest

ZELVO_STATIC_REGISTER(zelvotest::g_testMachineModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
