// The adapter search: nothing missing gives nothing; an adapter building on an existing component is chosen;
// of two adapters the one serving a strict subset is dropped; equal but different adapters are ambiguous; mode 1
// answers nothing; what nothing can serve is named; ten candidates for one requirement; adapters that need each
// other; adapters added by finalization.
#include <string>

#include "classes_support.h"

using namespace zelvo;
using namespace classesfixture;
using namespace classestest;

namespace
{

MethodRequirement Requirement(const InterfaceDeclaration& interface, Int index)
{
    const InterfaceFamily* family = interface.GetFamily();
    return MethodRequirement{family->_key, family->_methodIds[index]};
}

// The adapters the search answers for the class's components and the requirements, as ids.
Result<std::string> Resolve(const Class& cls, std::initializer_list<MethodRequirement> requirements, Int mode = 0,
                            const ComponentDefinition* component = nullptr)
{
    BaseArray<ComponentDefinition*> adapters;
    Block<const MethodRequirement> block(requirements.begin(), Int(requirements.size()));
    Result<void> resolved = ResolveSuperCallsAndAdapters(adapters, ClassImpl::GetComponents(cls.GetPointer()),
                                                         component, cls.GetPointer(), block, mode);
    if (!resolved)
        return resolved.GetError();
    std::string ids;
    for (ComponentDefinition* adapter : adapters)
        ids += (ids.empty() ? "" : " ") + std::string(adapter->_id.GetText());
    return ids;
}

TEST(Adapters, TheSearchChoosesAsItShould)
{
    struct Row
    {
        const char* name;
        ComponentDefinition* base;
        MethodRequirement requirement;
        const char* adapters; // null: the message
        const char* message;
    };
    const Row rows[] = {
        {"everything served", &g_componentA, Requirement(TestI::_declaration, TestI::m), "", nullptr},
        {"one adapter on an existing component", &g_componentKBase, Requirement(TestK::_declaration, TestK::q),
         "net.zelvo.test.adapter.k", nullptr},
        {"the strict subset is dropped", &g_componentLBase, Requirement(TestL::_declaration, TestL::s),
         "net.zelvo.test.adapter.llarge", nullptr},
        {"ten candidates", &g_componentNBase, Requirement(TestN::_declaration, TestN::b),
         "net.zelvo.test.adapter.nfull", nullptr},
        {"equal and different", &g_componentMBase, Requirement(TestM::_declaration, TestM::v), nullptr,
         "Ambiguous adapters: {net.zelvo.test.adapter.mvw/(nullptr,),net.zelvo.test.adapter.mvx/(nullptr,)}"},
        {"nothing serves it", &g_componentMBase, Requirement(TestK::_declaration, TestK::q), nullptr,
         "Class net.zelvo.test.class.adapters can't be adapted to net.zelvo.test.interface.k.q."},
    };
    for (const Row& row : rows)
    {
        Class cls = NewClass("net.zelvo.test.class.adapters");
        ASSERT_TRUE(AddAll(cls, {row.base})) << row.name;
        Result<std::string> found = Resolve(cls, {row.requirement});
        if (row.adapters)
        {
            ASSERT_TRUE(found) << row.name << ": " << MessageOf(found);
            EXPECT_EQ(found.GetValue(), row.adapters) << row.name;
        }
        else
        {
            ExpectError(found, CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
        }
    }
}

TEST(Adapters, ModeOneAnswersNothing)
{
    Class cls = NewClass("net.zelvo.test.class.modeone");
    ASSERT_TRUE(AddAll(cls, {&g_componentKBase}));
    Result<std::string> found = Resolve(cls, {Requirement(TestK::_declaration, TestK::q)}, 1);
    ASSERT_TRUE(found) << MessageOf(found);
    EXPECT_EQ(found.GetValue(), "");
}

TEST(Adapters, ASuperCallThatNothingServesNamesTheComponent)
{
    Class cls = NewClass("net.zelvo.test.class.supercall");
    ASSERT_TRUE(AddAll(cls, {&g_componentMBase}));
    ExpectError(Resolve(cls, {Requirement(TestK::_declaration, TestK::q)}, 0, &g_componentB),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Component net.zelvo.test.component.b does a super call to net.zelvo.test.interface.k.q, but there is "
                "no super component which implements this method, or which can be adapted to this method.");
}

TEST(Adapters, FinalizationAddsTheAdaptersAClassNeeds)
{
    Class cls = NewClass("net.zelvo.test.class.adapted");
    ASSERT_TRUE(AddAll(cls, {&g_componentKBase}));
    // A class whose interface set is not plain is adapted rather than refused.
    cls->_plainInterfaces = false;
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    Block<ComponentInfo* const> components = ClassImpl::GetComponents(cls.GetPointer());
    ASSERT_EQ(components.GetCount(), 3);
    EXPECT_EQ(components[2]->_descriptor, &g_adapterK);
    const MethodEntry* q = GetObjectMethodEntry(object.GetValue().GetPointer(), TestK::_declaration, TestK::q);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(::zelvo::MethodFunction<TestK::qFn>(*q)(static_cast<const char*>(object.GetValue().GetPointer()) +
                                                      q->adjustment),
              11);
}

TEST(Adapters, MissingMethodsOfAClassThatIsNotPlain)
{
    for (Bool allow : {false, true})
    {
        Bool saved = g_allowMissingMethods;
        g_allowMissingMethods = allow;
        Class cls = NewClass("net.zelvo.test.class.notplain");
        ASSERT_TRUE(AddAll(cls, {&g_componentC}));
        cls->_plainInterfaces = false;
        Result<void> finalized = ClassImpl::Finalize(cls.GetPointer());
        if (allow)
            EXPECT_TRUE(finalized) << MessageOf(finalized);
        else
            ExpectError(
                finalized, CORE_ERROR::ILLEGAL_ARGUMENT,
                "Class net.zelvo.test.class.notplain doesn't implement net.zelvo.test.interface.i.m, but is not "
                "declared abstract.");
        g_allowMissingMethods = saved;
    }
}

// CycleGH serves h and calls f; CycleF serves f and calls g, which CycleGH serves again above the base: each
// adapter needs the other. Either one alone is no cycle.
TEST(Adapters, AdaptersThatNeedEachOtherAreACycle)
{
    struct Row
    {
        const char* name;
        MethodRequirement requirement;
        const ComponentDefinition* component;
        const char* adapters; // null: the message
        const char* message;
    };
    const Row rows[] = {
        {"the class", Requirement(TestCycle::_declaration, TestCycle::h), nullptr, nullptr,
         "Adaptation of class net.zelvo.test.class.cycle leads to adapter cycle."},
        {"a component's super call", Requirement(TestCycle::_declaration, TestCycle::h), &g_componentB, nullptr,
         "Component net.zelvo.test.component.b leads to adapter cycle."},
        {"one of them alone", Requirement(TestCycle::_declaration, TestCycle::f), nullptr,
         "net.zelvo.test.adapter.cyclef", nullptr},
    };
    for (const Row& row : rows)
    {
        Class cls = NewClass("net.zelvo.test.class.cycle");
        ASSERT_TRUE(AddAll(cls, {&g_componentCycleBase})) << row.name;
        Result<std::string> found = Resolve(cls, {row.requirement}, 0, row.component);
        if (row.adapters)
        {
            ASSERT_TRUE(found) << row.name << ": " << MessageOf(found);
            EXPECT_EQ(found.GetValue(), row.adapters) << row.name;
        }
        else
        {
            EXPECT_TRUE(zelvotest::ErrorMatches(found, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.name;
        }
    }
}

} // namespace
