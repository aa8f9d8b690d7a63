// Decorators: the eager and the weak decorator component in real classes (empty decorators, setting and
// resetting the decorated object, the weak slot after the object died, copies), a later component whose ToString
// super call reaches the forwarding ToString, chains that close on themselves, and the registrations.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes_support.h"
#include "zelvo/decorator.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo/string.h"

using namespace zelvo;
using namespace classestest;

namespace decoratorstest
{

// constinit makes the compiler build this at compile time, so it is ready before any dynamic
// initialiser runs, in whatever order the registrations execute.
constinit ModuleInfo g_decoratorTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.decorators"), 0, &g_zelvo);

// The per-object data of both test components. Neither keeps more than this one pointer, so
// whatever they print comes from constants or from other components.
struct SelfData
{
    void* self = nullptr;
};

// The cast drops the function's type. Whoever calls through a table must cast back to the exact
// signature, as WrapperToString does with ToStringFn.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The decorated objects print as "target".
String TargetToString(const void*, const FormatStatement*)
{
    return StringFromCString("target");
}

// Wraps what the components before it print in brackets, through its super table.
String WrapperToString(const void* self, const FormatStatement* format);

// Only the first of the eight slots is filled, with ToString. The 8 in the ComponentMethods row
// below must match the length of this array.
const void* const g_targetFunctions[] = {
    Fn(&TargetToString), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ComponentMethods g_targetMethods[] = {{&ObjectInterface::_declaration, g_targetFunctions, 8}};
// This table needs the address of WrapperToString, whose body needs g_wrapperComponent, which in
// turn needs this table through SetupWrapper. The forward declaration above breaks that circle.
const void* const g_wrapperFunctions[] = {
    Fn(&WrapperToString), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const ComponentMethods g_wrapperMethods[] = {{&ObjectInterface::_declaration, g_wrapperFunctions, 8}};
const EntityBase* const g_objectInterfaces[] = {&ObjectInterface::_declaration};

void SetupTarget(ComponentDefinition& component)
{
    SetComponentMethods(component, g_objectInterfaces, 1, &BindComponentMethods<g_targetMethods, 1>);
    SetComponentDataOperations<SelfData>(component);
}

void SetupWrapper(ComponentDefinition& component)
{
    SetComponentMethods(component, g_objectInterfaces, 1, &BindComponentMethods<g_wrapperMethods, 1>);
    SetComponentDataOperations<SelfData>(component);
    // Names the same interface and method that WrapperToString later passes to
    // PrivateGetSuperEntry. The target makes no super call and has no such line.
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration, ObjectInterface::ToString);
}

ZELVO_COMPONENT_REGISTER(g_targetComponent, "net.zelvo.test.component.target", &SetupTarget);
ZELVO_COMPONENT_REGISTER(g_wrapperComponent, "net.zelvo.test.component.wrapper", &SetupWrapper);

// Goes from the component's data to the object, looks up the ToString that lies before the wrapper
// in the class, calls it and puts brackets around the result: "target" becomes "[target]".
String WrapperToString(const void* self, const FormatStatement* format)
{
    const void* object = GetObjectOfComponent(self, g_wrapperComponent);
    const MethodEntry* super =
        PrivateGetSuperEntry(object, g_wrapperComponent, ObjectInterface::_declaration, ObjectInterface::ToString);
    String inner;
    // Both a missing entry and an entry without a function leave inner null, which prints as "[]".
    // The adjustment counts bytes from the start of the object, hence the detour through a char
    // pointer.
    if (super && super->function)
        inner = MethodFunction<ObjectInterface::ToStringFn>(*super)(
            static_cast<const Char*>(object) + super->adjustment, format);
    String text = StringFromCString("[");
    static_cast<void>(String::AppendString(text, inner));
    static_cast<void>(String::AppendString(text, StringFromCString("]")));
    return text;
}

} // namespace decoratorstest

using namespace decoratorstest;

namespace
{

// The count sits in the word in units of REFERENCE_ONE, so the division drops whatever is stored
// below that unit. The argument comes in by reference and adds nothing: 1 means the caller's
// variable is the only holder. The object must not be null.
UInt64 References(const ObjectRef& object)
{
    return ReferenceCountWord(object.GetPointer()) / REFERENCE_ONE;
}

// Builds a class from the components in the given order and creates one object of it. The order
// matters: a later component finds the earlier ones through its super table. The checks are EXPECT
// because ASSERT can't be used in a function that returns a value; after a failed creation the
// caller gets a null reference and has to test for it.
ObjectRef Make(const char* id, std::initializer_list<ComponentDefinition*> components)
{
    Class cls = NewClass(id);
    EXPECT_TRUE(AddAll(cls, components));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    EXPECT_TRUE(made) << MessageOf(made);
    return made ? made.GetValue() : ObjectRef();
}

// Each call sets up a class under the same id again and gives a fresh object, held only by the
// returned reference.
ObjectRef MakeTarget()
{
    return Make("net.zelvo.test.class.target", {&g_targetComponent});
}

// The data of a component in an object.
template <typename T> T& DataOf(const ObjectRef& object, const ComponentDefinition& component)
{
    // The component's data lies at its entry's offset from the start of the object. The component
    // must belong to the object's class, and T must be its data type, since neither is enforced by
    // the cast.
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object.GetPointer()), &component);
    EXPECT_NE(entry, nullptr);
    return *reinterpret_cast<T*>(static_cast<char*>(object.GetPointer()) + entry->_offset);
}

// Tells the null string from an empty one, which a comparison of the text alone could not do.
Bool IsNullString(const String& text)
{
    return text.GetHeldImpl() == nullptr;
}

// ---------------------------------------------------------------------------------------------------------

TEST(Decorators, TheInterfacesAndComponentsAreRegisteredAsDescribed)
{
    struct Row
    {
        const InterfaceDeclaration* interface;
        const char* id;
        const InterfaceDeclaration* base;
        std::vector<std::string> names;
    };
    // The names are compared as ordered lists, so a reordered method fails as well. The eager
    // interface lists two setters that differ only in their suffix, the weak one a single setter.
    const Row rows[] = {
        {&DecoratorInterface::_declaration,
         "net.zelvo.interface.decorator",
         &ObjectInterface::_declaration,
         {"PrivateGetDecoratedObject@af35215710ef97fe"}},
        {&EagerDecoratorInterface::_declaration,
         "net.zelvo.interface.eagerdecorator",
         &DecoratorInterface::_declaration,
         {"PrivateSetDecoratedObject@61f66edbfd40892f", "PrivateSetDecoratedObject@aeb633506d50d1d8"}},
        {&WeakDecoratorInterface::_declaration,
         "net.zelvo.interface.weakdecorator",
         &DecoratorInterface::_declaration,
         {"PrivateSetDecoratedObject@61f66edbfd40892f"}},
    };
    for (const Row& row : rows)
    {
        EXPECT_STREQ(row.interface->_id.GetText(), row.id);
        Block<const EntityBase* const> bases = GetBaseInterfaces(*row.interface);
        // Stops the test before bases[0] is read from an empty block.
        ASSERT_EQ(bases.GetCount(), 1) << row.id;
        EXPECT_EQ(bases[0], row.base) << row.id;
        std::vector<std::string> names;
        // The names lie one behind the other, each closed by a zero, and an empty name ends the
        // list. The step is therefore the length plus one; a null pointer gives an empty list.
        for (const Char* name = row.interface->_methodNames; name && *name; name += std::strlen(name) + 1)
            names.push_back(name);
        EXPECT_EQ(names, row.names) << row.id;
    }
    struct ComponentRow
    {
        const ComponentDefinition* component;
        const char* id;
        const InterfaceDeclaration* interface;
        Int tableBytes;
    };
    // The eager table is 16 bytes larger than the weak one, and its interface has one method more.
    // A change to either interface has to be followed here.
    const ComponentRow components[] = {
        {&g_eagerDecoratorComponent, "net.zelvo.component.eagerdecorator", &EagerDecoratorInterface::_declaration, 176},
        {&g_weakDecoratorComponent, "net.zelvo.component.weakdecorator", &WeakDecoratorInterface::_declaration, 160},
    };
    for (const ComponentRow& row : components)
    {
        EXPECT_STREQ(row.component->_id.GetText(), row.id);
        ASSERT_EQ(row.component->_interfaceCount, 1) << row.id;
        EXPECT_EQ(row.component->_interfaces[0], row.interface) << row.id;
        EXPECT_EQ(row.component->_tableBytes, row.tableBytes) << row.id;
        EXPECT_EQ(row.component->_size, 16) << row.id;
        EXPECT_EQ(row.component->_alignment, 8) << row.id;
        EXPECT_EQ(row.component->_selfPtrOffset, 0) << row.id;
    }
}

TEST(Decorators, ANewDecoratorPrintsAsTheNullStringAndAnswersNull)
{
    struct Row
    {
        const char* classId;
        ComponentDefinition* component;
        const InterfaceDeclaration* interface;
    };
    const Row rows[] = {
        {"net.zelvo.test.class.neweager", &g_eagerDecoratorComponent, &EagerDecoratorInterface::_declaration},
        {"net.zelvo.test.class.newweak", &g_weakDecoratorComponent, &WeakDecoratorInterface::_declaration},
    };
    for (const Row& row : rows)
    {
        ObjectRef decorator = Make(row.classId, {row.component});
        ASSERT_TRUE(decorator) << row.classId;
        EXPECT_TRUE(IsNullString(decorator.ToString())) << row.classId;
        EXPECT_FALSE(DecoratorRef(decorator).GetDecoratedObject()) << row.classId;
        EXPECT_NE(PrivateFindImplementationEntry(decorator.GetPointer(), *row.interface), nullptr) << row.classId;
        EXPECT_NE(PrivateFindImplementationEntry(decorator.GetPointer(), DecoratorInterface::_declaration), nullptr)
            << row.classId << ": the base comes with the interface";
    }
    // The getter has no way to report an error, so an object without a decorator and a null
    // pointer both answer null. The setters below do tell the two cases apart.
    ObjectRef plain = Make("net.zelvo.test.class.nodecorator", {&classesfixture::g_componentA});
    EXPECT_FALSE(PrivateGetDecoratedObject(plain.GetPointer())) << "no decorator";
    EXPECT_FALSE(PrivateGetDecoratedObject(nullptr));
    ExpectError(EagerDecoratorRef(plain).SetDecoratedObject(plain), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Object doesn't implement net.zelvo.interface.eagerdecorator.");
    ExpectError(WeakDecoratorRef(plain).SetDecoratedObject(plain), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Object doesn't implement net.zelvo.interface.weakdecorator.");
    // The argument is a valid object here, so the error can only come from the null decorator
    // reference.
    ExpectError(EagerDecoratorRef().SetDecoratedObject(plain), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(WeakDecoratorRef().SetDecoratedObject(plain), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Decorators, TheEagerDecoratorHoldsExactlyOneReference)
{
    ObjectRef target = MakeTarget();
    ObjectRef other = MakeTarget();
    EagerDecoratorRef decorator(Make("net.zelvo.test.class.eager", {&g_eagerDecoratorComponent}));
    ASSERT_TRUE(target && other && decorator);
    EXPECT_EQ(References(target), 1u);
    ASSERT_TRUE(decorator.SetDecoratedObject(target));
    // A second set of the same object must give back the reference taken by the first: the
    // variable and the decorator make 2, while a leaked one would make 3.
    ASSERT_TRUE(decorator.SetDecoratedObject(target));
    EXPECT_EQ(References(target), 2u) << "set twice, held once";
    EXPECT_EQ(decorator.GetDecoratedObject(), target);
    EXPECT_EQ(TextOf(decorator.ToString()), "target") << "forwarded";
    // Moved in: the source gives its reference, the old object loses the decorator's.
    ObjectRef moved = other;
    // The copy brought other to 2 references. The move hands the copy's reference to the decorator
    // without counting, so other stays at 2, and target falls back to 1 as it is replaced.
    ASSERT_TRUE(decorator.SetDecoratedObject(std::move(moved)));
    EXPECT_FALSE(moved) << "taken over";
    EXPECT_EQ(References(target), 1u);
    EXPECT_EQ(References(other), 2u);
    // The const reference keeps this call from taking the argument over. An object holding a
    // counted reference to itself would never reach zero and never be destroyed.
    ExpectError(decorator.SetDecoratedObject(static_cast<const ObjectRef&>(decorator)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "A decorator can't decorate itself.");
    EXPECT_EQ(decorator.GetDecoratedObject(), other) << "a refused set changes nothing";
    // A null reference is how a decorator is cleared; the held object loses its reference at once.
    ASSERT_TRUE(decorator.SetDecoratedObject(ObjectRef()));
    EXPECT_EQ(References(other), 1u);
    EXPECT_TRUE(IsNullString(decorator.ToString()));
    // The decorator's own end releases what it holds.
    ASSERT_TRUE(decorator.SetDecoratedObject(target));
    // Drops the last reference to the decorator, so the count of target checked next shows what
    // its destruction released.
    decorator.Reset();
    EXPECT_EQ(References(target), 1u);
}

TEST(Decorators, TheWeakDecoratorLetsGoWhenTheObjectDies)
{
    ObjectRef target = MakeTarget();
    WeakDecoratorRef decorator(Make("net.zelvo.test.class.weak", {&g_weakDecoratorComponent}));
    ASSERT_TRUE(target && decorator);
    ASSERT_TRUE(decorator.SetDecoratedObject(target));
    EXPECT_EQ(References(target), 1u) << "a weak reference does not count";
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target.GetPointer()), 1);
    ASSERT_TRUE(decorator.SetDecoratedObject(target));
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target.GetPointer()), 1) << "set twice, registered once";
    // The getter hands out a counted reference, but this temporary ends with the statement, so
    // target is again held by its variable alone before the reset below.
    EXPECT_EQ(decorator.GetDecoratedObject(), target);
    EXPECT_EQ(TextOf(decorator.ToString()), "target");
    // The weak slot does not count, so this releases the last reference and the object dies while
    // the decorator still points to it.
    target.Reset();
    EXPECT_FALSE(decorator.GetDecoratedObject());
    EXPECT_TRUE(IsNullString(decorator.ToString()));
    // A slot that is set goes when the decorator goes.
    ObjectRef second = MakeTarget();
    // The slot emptied by the first object's death can be filled again. second stays alive past
    // the decorator, so its weak count can still be read afterwards.
    ASSERT_TRUE(decorator.SetDecoratedObject(second));
    decorator.Reset();
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(second.GetPointer()), 0);
}

TEST(Decorators, CopiesOfDecorators)
{
    ObjectRef target = MakeTarget();
    // The weak decorator copied onto itself keeps its slot as it is.
    WeakDecoratorRef weak(Make("net.zelvo.test.class.weakcopy", {&g_weakDecoratorComponent}));
    ASSERT_TRUE(weak.SetDecoratedObject(target));
    WeakDecoratorData& data = DataOf<WeakDecoratorData>(weak, g_weakDecoratorComponent);
    // Source and destination are the same data. A copy that cleared its destination first would
    // lose the object it is about to copy.
    ASSERT_TRUE(g_weakDecoratorComponent._copyFrom(&data, &data, g_weakDecoratorComponent));
    EXPECT_EQ(weak.GetDecoratedObject(), target);
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target.GetPointer()), 1);
    // A clone of a shared decorator decorates the same object: weakly or with a reference of its own.
    ObjectRef weakClone = weak;
    // weak and weakClone share one object up to here, so making the clone writable has to copy it.
    // Afterwards each decorator has its own registered slot: two weak references, still one
    // counted.
    ASSERT_TRUE(ObjectRef::MakeWritable(weakClone));
    ASSERT_NE(weakClone, weak);
    EXPECT_EQ(WeakDecoratorRef(weakClone).GetDecoratedObject(), target);
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target.GetPointer()), 2);
    EXPECT_EQ(References(target), 1u);
    EagerDecoratorRef eager(Make("net.zelvo.test.class.eagercopy", {&g_eagerDecoratorComponent}));
    ASSERT_TRUE(eager.SetDecoratedObject(target));
    ObjectRef eagerClone = eager;
    // Again a real copy, since eager still holds the original. The 3 references to target are its
    // variable, eager and the clone.
    ASSERT_TRUE(ObjectRef::MakeWritable(eagerClone));
    ASSERT_NE(eagerClone, eager);
    EXPECT_EQ(References(target), 3u) << "the clone holds its own reference";
    eagerClone.Reset();
    EXPECT_EQ(References(target), 2u);
    EagerDecoratorData& eagerData = DataOf<EagerDecoratorData>(eager, g_eagerDecoratorComponent);
    // Releasing the old object before taking the new one would be wrong here, as both are the
    // same; the count must come out unchanged.
    ASSERT_TRUE(g_eagerDecoratorComponent._copyFrom(&eagerData, &eagerData, g_eagerDecoratorComponent));
    EXPECT_EQ(References(target), 2u) << "copied onto itself";
}

TEST(Decorators, ALaterComponentReachesTheForwardingToStringThroughItsSuperTable)
{
    struct Row
    {
        const char* classId;
        ComponentDefinition* decorator;
        bool decorated;
        const char* text;
    };
    // The undecorated row shows that the null string of the forwarding ToString adds nothing
    // between the brackets.
    const Row rows[] = {
        {"net.zelvo.test.class.wrappedeager", &g_eagerDecoratorComponent, true, "[target]"},
        {"net.zelvo.test.class.wrappedeager", &g_eagerDecoratorComponent, false, "[]"},
        {"net.zelvo.test.class.wrappedweak", &g_weakDecoratorComponent, true, "[target]"},
    };
    ObjectRef target = MakeTarget();
    for (const Row& row : rows)
    {
        // The decorator comes first, so its forwarding ToString is what the wrapper finds as
        // super. For the first row the call runs from the wrapper to the decorator to the target
        // and comes back as "[target]".
        ObjectRef decorator = Make(row.classId, {row.decorator, &g_wrapperComponent});
        ASSERT_TRUE(decorator) << row.classId;
        if (row.decorated)
        {
            // Each setter belongs to its own reference type, so the component of the row decides
            // which one is used.
            Result<void> set = row.decorator == &g_eagerDecoratorComponent
                                   ? EagerDecoratorRef(decorator).SetDecoratedObject(target)
                                   : WeakDecoratorRef(decorator).SetDecoratedObject(target);
            ASSERT_TRUE(set) << row.classId;
        }
        EXPECT_EQ(TextOf(decorator.ToString()), row.text) << row.classId;
        // The wrapper changes only the printing; the decorated object is still reached directly.
        EXPECT_EQ(DecoratorRef(decorator).GetDecoratedObject(), row.decorated ? target : ObjectRef()) << row.classId;
    }
}

TEST(Decorators, ChainsThatCloseOnThemselvesPrintTheNullString)
{
    // A weak decorator of itself, and two eager decorators of each other.
    WeakDecoratorRef weak(Make("net.zelvo.test.class.weakself", {&g_weakDecoratorComponent}));
    // Allowed here although the eager decorator refuses it: a weak slot does not count, so the
    // object does not keep itself alive.
    ASSERT_TRUE(weak.SetDecoratedObject(weak));
    EXPECT_EQ(weak.GetDecoratedObject(), weak);
    // Plain forwarding would call itself without end; the chain has to be noticed and answered
    // with null.
    EXPECT_TRUE(IsNullString(weak.ToString()));
    EagerDecoratorRef first(Make("net.zelvo.test.class.eagerloop", {&g_eagerDecoratorComponent}));
    EagerDecoratorRef second(Make("net.zelvo.test.class.eagerloop", {&g_eagerDecoratorComponent}));
    ASSERT_TRUE(first.SetDecoratedObject(second));
    ASSERT_TRUE(second.SetDecoratedObject(first));
    // Neither decorator refers to itself directly, so the set calls can't refuse this loop and the
    // printing has to cope with it.
    EXPECT_TRUE(IsNullString(first.ToString()));
    // Broken again by hand, so that both can go.
    ASSERT_TRUE(second.SetDecoratedObject(ObjectRef()));
    // first had 2 references, its variable and second's, and is back to 1. first still holds
    // second, which is released when first is destroyed.
    EXPECT_EQ(References(first), 1u);
}

// One thread keeps reading and printing through the decorator while the main thread sets a new
// target and drops it, round after round. This puts the weak slot's lookup against the death of
// its object.
TEST(Decorators, AReaderOfAWeakDecoratorGetsALiveObjectOrNullWhileItDies)
{
    WeakDecoratorRef decorator(Make("net.zelvo.test.class.weakrace", {&g_weakDecoratorComponent}));
    ASSERT_TRUE(decorator);
    constexpr int ROUNDS = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                // Held to the end of this pass, so a target may outlive the main thread's reset
                // and be destroyed on this thread instead.
                ObjectRef seen = decorator.GetDecoratedObject();
                // While seen holds the object its count is at least 1. A zero would mean that an
                // object already dying was handed out.
                if (seen && References(seen) < 1)
                    ++wrong;
                String text = decorator.ToString();
                // A target may die between the two calls, so null is as valid as "target" here,
                // whatever seen was. Anything else counts as wrong.
                if (!IsNullString(text) && TextOf(text) != "target")
                    ++wrong;
            }
        });
    for (int round = 0; round < ROUNDS; ++round)
    {
        ObjectRef target = MakeTarget();
        ASSERT_TRUE(decorator.SetDecoratedObject(target));
        target.Reset();
    }
    // Must come before the join, as the reader loops until it sees the flag.
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // The reader has ended and its last reference is gone, as is the last round's target, so the
    // slot must be empty.
    EXPECT_FALSE(decorator.GetDecoratedObject());
}

} // namespace

// Stands outside the namespaces, hence the qualified names.
ZELVO_STATIC_REGISTER(decoratorstest::g_decoratorTestModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
