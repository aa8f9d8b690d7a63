// Allocation-failure sweeps of the class model on a running object system: classes assembled from 3 to 10
// components and finalized (PrivateFinalizeClass behind Finalize), instances of a finalized class, and the one
// instance of a singleton class. A failed step gives the out-of-memory error; the class and everything a failed
// attempt made go with the run.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../classes/classes_fixture.h"
#include "zelvo/objectbase.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using namespace classesfixture;
using zelvotest::SweepRun;

namespace
{

class ClassSweep : public zelvotest::StartedSweepTest
{
};

// A new open class of the kind under a literal id, or null.
Class NewClass(const Id& id, CLASS_KIND kind = CLASS_KIND::NORMAL)
{
    return Class::Adopt(ClassImpl::Alloc(id, Int32(kind)));
}

Result<void> AddAll(const Class& cls, const std::vector<ComponentDefinition*>& components)
{
    for (ComponentDefinition* component : components)
    {
        Result<void> added = ClassImpl::AddComponent(cls.GetPointer(), component);
        if (!added)
            return added;
    }
    return OK;
}

// I.m through the object's class table.
Int CallM(const void* object, Int argument)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, TestI::_declaration, TestI::m);
    return entry ? MethodFunction<TestI::mFn>(*entry)(static_cast<const char*>(object) + entry->adjustment, argument)
                 : -1;
}

// A class assembled and finalized: finalized with its tables (I.m answers B's override of A's m), or released
// with nothing left after a failure.
zelvotest::SweepOperation Finalizing(std::vector<ComponentDefinition*> components)
{
    return [components](SweepRun& run)
            {
                run.Start();
                Class cls = NewClass(Id::FromLiteral("net.zelvo.test.class.sweep"));
                Result<void> made = cls ? AddAll(cls, components) : Result<void>(OK);
                if (cls && made)
                    made = ClassImpl::Finalize(cls.GetPointer());
                if (!cls)
                    run.Outcome(false);
                else if (run.Outcome(made))
                {
                    run.Check(ClassImpl::IsFinalized(cls.GetPointer()), "not finalized");
                    run.Check(ClassImpl::GetComponents(cls.GetPointer()).GetCount() > Int(components.size()),
                              "the object component is missing");
                    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
                    run.Check(object && CallM(object.GetValue().GetPointer(), 2) == 1003,
                              "I.m does not reach the override");
                }
                else
                    run.Check(!ClassImpl::IsFinalized(cls.GetPointer()), "a failed finalization finished the class");
            };
}

} // namespace

TEST_F(ClassSweep, ClassesFromComponents)
{
    const std::vector<std::vector<ComponentDefinition*>> tables = {
        {&g_componentA, &g_componentB, &g_componentC},
        {&g_componentA, &g_componentPlain, &g_componentB, &g_componentWide, &g_componentC, &g_componentNoData},
        {&g_componentA, &g_componentPlain, &g_componentB, &g_componentWide, &g_componentC, &g_componentWithJ,
         &g_componentKBase, &g_adapterK, &g_componentNoData, &g_componentFinal},
    };
    // The interface sets' types and the interfaces' tables are made by a first finalization of each.
    for (const auto& components : tables)
    {
        Class warm = NewClass(Id::FromLiteral("net.zelvo.test.class.sweep"));
        ASSERT_TRUE(warm);
        ASSERT_TRUE(AddAll(warm, components));
        Result<void> finalized = ClassImpl::Finalize(warm.GetPointer());
        ASSERT_TRUE(finalized) << zelvotest::SweepErrorText(finalized.GetError());
        ASSERT_TRUE(ClassImpl::Create(warm.GetPointer()));
    }
    for (const auto& components : tables)
        Sweep("Finalize with " + std::to_string(components.size()) + " components", Finalizing(components));
}

TEST_F(ClassSweep, InstancesAndSingletons)
{
    Class normal = NewClass(Id::FromLiteral("net.zelvo.test.class.sweep.instances"));
    ASSERT_TRUE(normal);
    ASSERT_TRUE(AddAll(normal, {&g_componentA, &g_componentB, &g_componentWide, &g_componentC}));
    ASSERT_TRUE(ClassImpl::Finalize(normal.GetPointer()));
    ASSERT_TRUE(ClassImpl::Create(normal.GetPointer()));
    const UInt64 references = ReferenceCountWord(normal.GetPointer());
    Sweep({
        {"ClassImpl::Create",
         [&](SweepRun& run)
         {
             run.Start();
             Result<ObjectRef> object = ClassImpl::Create(normal.GetPointer());
             if (run.Outcome(object))
                 run.Check(CallM(object.GetValue().GetPointer(), 2) == 1003, "I.m does not reach the override");
             object = ObjectRef();
             run.Check(ReferenceCountWord(normal.GetPointer()) == references, "the class kept a reference");
         }},
        {"ClassImpl::CreatePointer",
         [&](SweepRun& run)
         {
             run.Start();
             Result<void*> object = ClassImpl::CreatePointer(normal.GetPointer(), ClassImpl::GetSize(normal.GetPointer()));
             if (run.Outcome(object))
             {
                 run.Check(CallM(object.GetValue(), 2) == 1003, "I.m does not reach the override");
                 ClassImpl::DeleteInstance(object.GetValue());
             }
             run.Check(ReferenceCountWord(normal.GetPointer()) == references, "the class kept a reference");
         }},
        // The singleton is made with its class's finalization and kept by the class; Create hands it out. The
        // class is made in the run, so that a failure anywhere leaves nothing.
        {"ClassImpl::Create of a singleton",
         [](SweepRun& run)
         {
             run.Start();
             Class single = NewClass(Id::FromLiteral("net.zelvo.test.class.sweep.singleton"), CLASS_KIND::SINGLETON);
             Result<void> made = single ? AddAll(single, {&g_componentA, &g_componentB})
                                        : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
             Result<ObjectRef> first = made ? ClassImpl::Create(single.GetPointer()) : Result<ObjectRef>(made.GetError());
             if (run.Outcome(first))
             {
                 Result<ObjectRef> second = ClassImpl::Create(single.GetPointer());
                 run.Check(second && second.GetValue().GetPointer() == first.GetValue().GetPointer(),
                           "a second instance");
                 run.Check(CallM(first.GetValue().GetPointer(), 2) == 1003, "I.m does not reach the override");
             }
             else if (single && single->_singletonInstance)
                 run.Check(ReferenceCountWord(single->_singletonInstance) < REFERENCE_ONE,
                           "a failed Create handed out the instance");
         }},
    });
}
