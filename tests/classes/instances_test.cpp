// Instances: the layout with component pointers, CreatePointer's sizes and refusals, the singleton's life (one
// instance, kept when unreferenced, forgotten by DestructInstance) under concurrent use, failed initialization,
// CopyInstance, copy on write, "@" printing, the data type hook, and the release after shut-down.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes_support.h"
#include "zelvo/datatype.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

using namespace zelvo;
using namespace classesfixture;
using namespace classestest;

namespace
{

// The data of a component in an object.
classesfixture::Data* DataOf(void* object, const ComponentDefinition& component)
{
    // The entry found is used at once, so the component has to belong to the object's class. Its
    // offset counts bytes from the start of the object, hence the step through char*.
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &component);
    return reinterpret_cast<classesfixture::Data*>(static_cast<char*>(object) + entry->_offset);
}

// The count word keeps the number of references in units of REFERENCE_ONE, so the division gives a
// plain number that can be compared with before + 1.
UInt64 ClassReferences(const Class& cls)
{
    return ReferenceCountWord(cls.GetPointer()) / REFERENCE_ONE;
}

// Runs the same class layout with no pointer words and with ten, which is more than the class has
// components, so that words without a component are checked too.
TEST(Instances, ComponentPointersHoldTheFirstComponentsData)
{
    struct Row
    {
        Int pointers;
    };
    const Row rows[] = {{0}, {10}};
    for (const Row& row : rows)
    {
        // The global is changed just for the creation of the class and put back before the first
        // ASSERT, which would leave the test early on failure. The later checks still find
        // row.pointers words, so the class has to take the number over when it is made.
        Int saved = g_numComponentPointers;
        g_numComponentPointers = row.pointers;
        Class cls = NewClass("net.zelvo.test.class.pointers");
        g_numComponentPointers = saved;
        ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentProxied}));
        ComponentDefinition* proxy = g_componentProxied._classProxy;
        // The same proxy goes in twice, once for each value of the last argument, so the component
        // table the loop below walks has entries beyond the two that AddAll was given.
        ASSERT_TRUE(ClassImpl::AddProxyComponent(cls.GetPointer(), proxy, false));
        ASSERT_TRUE(ClassImpl::AddProxyComponent(cls.GetPointer(), proxy, true));
        Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
        ASSERT_TRUE(object) << MessageOf(object);
        // The object is read as an array of pointer-sized words. Word 0 is not a component
        // pointer; component i has its pointer in word 1 + i.
        auto* words = static_cast<char**>(object.GetValue().GetPointer());
        Block<ComponentInfo* const> components = ClassImpl::GetComponents(cls.GetPointer());
        for (Int i = 0; i < row.pointers; ++i)
        {
            // A word stays null when there is no component with that index or when the component
            // is shared. Otherwise it holds the address of the component's data inside this very
            // object.
            char* expected = nullptr;
            if (i < components.GetCount() && !components[i]->_shared)
                expected = reinterpret_cast<char*>(words) + components[i]->_offset;
            EXPECT_EQ(words[1 + i], expected) << row.pointers << " pointers, word " << 1 + i;
        }
        // Index 1, although g_componentA was the first one handed to AddAll: entry 0 is a
        // component the test did not list.
        const ComponentInfo* a = components[1];
        // With 0 pointers the data begins at byte 8, right after word 0; with 10 pointers it
        // begins at 8 + 80 = 88. The numbers hold for pointers of 8 bytes.
        EXPECT_EQ(a->_offset, 8 + 8 * row.pointers) << "data after the pointer words";
        auto* data = reinterpret_cast<classesfixture::Data*>(reinterpret_cast<char*>(words) + a->_offset);
        EXPECT_EQ(data->self, words) << "the self pointer";
        EXPECT_EQ(data->value, 1) << "constructed";
    }
}

// A negative size asks for the class's own size, a larger one is granted, and one byte less than
// the class needs is refused.
TEST(Instances, CreatePointerSizes)
{
    Class cls = NewClass("net.zelvo.test.class.createpointer");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    // Finalized before the size is read, because the rows are built from the size of the finished
    // layout.
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    Int size = ClassImpl::GetSize(cls.GetPointer());
    struct Row
    {
        Int requested;
        Int expected; // -1: refused
    };
    const Row rows[] = {{-1, size}, {size + 40, size + 40}, {size - 1, -1}};
    for (const Row& row : rows)
    {
        Result<void*> made = ClassImpl::CreatePointer(cls.GetPointer(), row.requested);
        if (row.expected < 0)
        {
            ExpectError(made, CORE_ERROR::ILLEGAL_ARGUMENT,
                        "Illegal argument: Condition size < 0 || size >= _size not fulfilled. ");
            continue;
        }
        ASSERT_TRUE(made) << row.requested;
        // At least, not exactly: an allocator may hand out a larger block than was asked for.
        EXPECT_GE(System::GetAllocSize(made.GetValue()), row.expected) << row.requested;
        EXPECT_EQ(ReferenceCountWord(made.GetValue()), 0u) << "count 0: the caller owns the raw instance";
        // The raw instance has no reference whose release could end it, so it is deleted directly.
        ClassImpl::DeleteInstance(made.GetValue());
    }
    // The size -1 was accepted for the normal class above, so this refusal comes from the kind of
    // the class. It is a wrong state, not a wrong argument.
    Class singleton = NewClass("net.zelvo.test.class.singletonpointer", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(singleton, {&g_componentA}));
    ExpectError(ClassImpl::CreatePointer(singleton.GetPointer(), -1), CORE_ERROR::ILLEGAL_STATE,
                "CreatePointer can't be used for a singleton class.");
}

TEST(Instances, InstancesHoldTheirClass)
{
    Class cls = NewClass("net.zelvo.test.class.holds");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    // Finalized ahead of reading the count, so that the difference measured below comes from the
    // instance alone.
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    UInt64 before = ClassReferences(cls);
    {
        Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
        ASSERT_TRUE(object);
        EXPECT_EQ(ClassReferences(cls), before + 1);
    }
    EXPECT_EQ(ClassReferences(cls), before) << "the last release gave the class reference back";
}

// Finalization notes what a new instance runs through: the InitObject to call (none for the object component's
// own), whether nothing but constructors run (then the first reference is stored, not added), and whether any
// component frees or destructs. Every instance starts with one reference and gives back its class reference.
TEST(Instances, FinalizationNotesWhatAnInstanceRunsThrough)
{
    struct Row
    {
        const char* id;
        std::initializer_list<ComponentDefinition*> components;
        bool initObject;
        bool quiet;
        bool destroys;
    };
    // The notes are independent of one another: the counted component destructs and still leaves
    // the creation quiet, while an InitObject to call ends the quiet creation.
    const Row rows[] = {
        {"net.zelvo.test.class.notes.a", {&g_componentA}, false, true, false},
        {"net.zelvo.test.class.notes.counted", {&g_componentA, &g_componentCounted}, false, true, true},
        {"net.zelvo.test.class.notes.failinginit", {&g_componentFailingInit}, true, false, true},
    };
    for (const Row& row : rows)
    {
        Class cls = NewClass(row.id);
        ASSERT_TRUE(AddAll(cls, row.components));
        ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
        EXPECT_EQ(cls->_initObjectEntry != nullptr, row.initObject) << row.id;
        EXPECT_EQ(cls->_quietCreate, row.quiet) << row.id;
        EXPECT_EQ(cls->_destroySteps, row.destroys) << row.id;
        UInt64 before = ClassReferences(cls);
        // The counters run on across tests, so what counts is the difference from here, not their
        // value.
        Int constructs = g_countedConstructs.load();
        Int destructs = g_countedDestructs.load();
        {
            Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
            // The third row passes only while g_failInitObject is false; with the flag set its
            // InitObject refuses, and so does Create.
            ASSERT_TRUE(object) << row.id;
            // The whole word is compared, not the divided count, so stray bits below REFERENCE_ONE
            // would show as well. This covers both ways of setting the first reference, stored and
            // added.
            EXPECT_EQ(ReferenceCountWord(object.GetValue().GetPointer()), REFERENCE_ONE) << row.id;
            EXPECT_EQ(ClassReferences(cls), before + 1) << row.id;
        }
        EXPECT_EQ(ClassReferences(cls), before) << row.id;
        EXPECT_EQ(g_countedConstructs.load() - constructs, g_countedDestructs.load() - destructs) << row.id;
    }

    // A data type without a destructor of its own leaves the component's destruct empty.
    struct Plain
    {
        void* self = nullptr;
        Int value = 0;
    };
    struct Owning
    {
        void* self = nullptr;
        String text;
    };
    // Both definitions start zeroed, so a function pointer that is set afterwards came from
    // SetComponentDataOperations. Plain still needs a construct because its members have initial
    // values; the String member is what gives Owning a destructor to run.
    ComponentDefinition plain{};
    ComponentDefinition owning{};
    SetComponentDataOperations<Plain>(plain);
    SetComponentDataOperations<Owning>(owning);
    EXPECT_NE(plain._construct, nullptr);
    EXPECT_EQ(plain._destruct, nullptr);
    EXPECT_NE(owning._construct, nullptr);
    EXPECT_NE(owning._destruct, nullptr);
}

// The instance outlives its references: its count may fall to zero and rise again, and it keeps
// its address through that.
TEST(Singleton, CreateHandsOutTheOneInstanceAndKeepsIt)
{
    Class cls = NewClass("net.zelvo.test.class.singleton", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    UInt64 before = ClassReferences(cls);
    void* first = nullptr;
    {
        Result<ObjectRef> a = ClassImpl::Create(cls.GetPointer());
        Result<ObjectRef> b = ClassImpl::Create(cls.GetPointer());
        ASSERT_TRUE(a) << MessageOf(a);
        ASSERT_TRUE(b);
        first = a.GetValue().GetPointer();
        EXPECT_EQ(first, b.GetValue().GetPointer());
        EXPECT_EQ(first, cls->_singletonInstance);
        // Two references to the instance are alive here, yet the class count rose by one, not two.
        // The class reference belongs to the time in which the instance is handed out, not to the
        // single reference.
        EXPECT_EQ(ClassReferences(cls), before + 1) << "one class reference while handed out";
    }
    EXPECT_EQ(ClassReferences(cls), before) << "given back with the last release";
    EXPECT_EQ(cls->_singletonInstance, first) << "not freed";
    Result<ObjectRef> again = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue().GetPointer(), first) << "handed out again";
    // The instance still answers calls after its count has been down to zero: 1000 + 2 = 1002.
    EXPECT_EQ(CallM(first, 2), 1002);
}

TEST(Singleton, DestructInstanceForgetsTheInstanceAndDestroysNothing)
{
    Class cls = NewClass("net.zelvo.test.class.forget", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentCounted}));
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    Int destructs = g_countedDestructs.load();
    // Disconnect takes the pointer out without releasing it. Otherwise the reference would release
    // the instance at the end of the test, after its memory has been freed below.
    void* instance = object.GetValue().Disconnect();
    ClassImpl::DestructInstance(instance);
    EXPECT_EQ(cls->_singletonInstance, nullptr);
    // Dropping the class's pointer is separate from destroying components, so the counted
    // component's destruct must not have run.
    EXPECT_EQ(g_countedDestructs.load(), destructs) << "no component destroyed";
    // The caller frees the memory; the reference it held goes with it.
    SetReferenceCountWord(instance, 0);
    System::Free(instance);
}

TEST(Singleton, ManyThreadsCreateAndReleaseTheInstance)
{
    Class cls = NewClass("net.zelvo.test.class.stress", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    UInt64 before = ClassReferences(cls);
    // No Create has run yet, but the threads compare what they get with this pointer: finalizing a
    // singleton class already makes its instance.
    void* instance = cls->_singletonInstance;
    // Set up before the threads start, so that a stop reported while they run is caught and found
    // at the end.
    CapturedOutput output;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 100000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < ROUNDS; ++i)
                {
                    // The reference ends with each round, so the count keeps falling to zero while
                    // other threads ask for the instance. The 8 * 100000 = 800000 rounds put
                    // pressure on the steps from zero to one and back, where the class reference
                    // is taken and returned.
                    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
                    if (!object || object.GetValue().GetPointer() != instance)
                        ++wrong;
                }
            });
    // The threads use the test's locals by reference, so they have to end before those go, and
    // before the counts below are read.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ClassReferences(cls), before) << "every hand-out's class reference came back";
    EXPECT_EQ(cls->_singletonInstance, instance);
    // The raw word is compared, so nothing at all may be left in it, not even below REFERENCE_ONE.
    EXPECT_EQ(ReferenceCountWord(instance), 0u);
    EXPECT_TRUE(CapturedOutput::LinesWith("Stop: ").empty());
}

TEST(FailedInstances, ComponentsAreDestroyedAndTheMemoryFreed)
{
    // The flag makes InitObject refuse, which comes after the components were constructed; the
    // failed creation therefore has something to undo.
    g_failInitObject = true;
    for (CLASS_KIND kind : {CLASS_KIND::NORMAL, CLASS_KIND::SINGLETON})
    {
        Class cls = NewClass("net.zelvo.test.class.failinginit", kind);
        ASSERT_TRUE(AddAll(cls, {&g_componentFailingInit}));
        Int constructs = g_countedConstructs.load();
        Int destructs = g_countedDestructs.load();
        UInt64 before = ClassReferences(cls);
        ExpectError(ClassImpl::Create(cls.GetPointer()), CORE_ERROR::ILLEGAL_ARGUMENT, "InitObject refused.");
        EXPECT_EQ(g_countedConstructs.load() - constructs, g_countedDestructs.load() - destructs) << int(kind);
        // Without this check the balance above would also hold if nothing had been constructed: 0
        // == 0.
        EXPECT_GT(g_countedConstructs.load(), constructs) << int(kind);
        EXPECT_EQ(ClassReferences(cls), before) << int(kind);
        // A singleton class must not remember an instance whose initialization failed, or a later
        // Create could hand it out.
        EXPECT_EQ(cls->_singletonInstance, nullptr) << int(kind);
    }
    g_failInitObject = false;

    // The first instance marks the interfaces' definitions; a definition that went is an assertion, and the
    // instance goes with it.
    static InterfaceDefinition definition{};
    static InterfaceDeclaration vanishing =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.test.interface.vanishing"), nullptr, -1, nullptr);
    definition._kind = EntityBase::TYPE::INTERFACE;
    definition.AddFlags(INTERFACE_FLAG_PLAIN);
    // The declaration reaches its definition through this link. Clearing it later is what makes
    // the definition go.
    vanishing._firstLink = &definition;
    static const EntityBase* const interfaces[] = {&vanishing};
    static ComponentDefinition component{};
    component._kind = EntityBase::TYPE::COMPONENT;
    component._flags = EntityBase::FLAG_DEFINITION;
    static_cast<void>(Id::Init(component._id, "net.zelvo.test.local.vanishing", false));
    // The component stores the address of the array, not its contents, so the array has to live as
    // long as the component; both are static.
    component._interfaces = interfaces;
    component._interfaceCount = 1;
    Class cls = NewClass("net.zelvo.test.class.vanishing");
    ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentCounted, &component}));
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    // Cut after Finalize has succeeded, so that the error comes from making the first instance and
    // not from finalizing the class.
    vanishing._firstLink = nullptr;
    Int constructs = g_countedConstructs.load();
    Int destructs = g_countedDestructs.load();
    CapturedOutput output;
    ExpectError(ClassImpl::Create(cls.GetPointer()), CORE_ERROR::UNEXPECTED,
                "Assertion failed: Condition r->GetDefinition() not fulfilled. ");
    // Exactly one construct and one destruct: the assertion fails after the counted component was
    // constructed, and the failed creation destroys it again.
    EXPECT_EQ(g_countedConstructs.load() - constructs, 1);
    EXPECT_EQ(g_countedDestructs.load() - destructs, 1) << "freed, not left behind";
    // With the link back, the same class creates instances: the earlier failure is not kept.
    vanishing._firstLink = &definition;
    EXPECT_TRUE(ClassImpl::Create(cls.GetPointer()));
}

// The source may have fewer components than the destination, but not others. Copying small to
// large works; the other direction finds no place for g_componentC.
TEST(Copies, CopyInstanceCopiesTheSourcesComponents)
{
    Class small = NewClass("net.zelvo.test.class.small");
    Class large = NewClass("net.zelvo.test.class.large");
    ASSERT_TRUE(AddAll(small, {&g_componentA}));
    ASSERT_TRUE(AddAll(large, {&g_componentA, &g_componentC}));
    Result<ObjectRef> from = ClassImpl::Create(small.GetPointer());
    Result<ObjectRef> to = ClassImpl::Create(large.GetPointer());
    ASSERT_TRUE(from);
    ASSERT_TRUE(to);
    void* source = from.GetValue().GetPointer();
    void* destination = to.GetValue().GetPointer();
    // Values unlike the 1 that construction stores in g_componentA, so that a copied value can be
    // told from a fresh one.
    DataOf(source, g_componentA)->value = 42;
    DataOf(destination, g_componentC)->value = 7;
    ASSERT_TRUE(ClassImpl::CopyInstance(destination, source));
    EXPECT_EQ(DataOf(destination, g_componentA)->value, 42);
    // A copy of the bare bytes would have brought the source's address along; the component's copy
    // has to leave the destination's self pointer alone.
    EXPECT_EQ(DataOf(destination, g_componentA)->self, destination) << "its own self pointer";
    EXPECT_EQ(DataOf(destination, g_componentC)->value, 7) << "left as it was";
    ExpectError(ClassImpl::CopyInstance(source, destination), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Component net.zelvo.test.component.c doesn't exist in destination class net.zelvo.test.class.small.");
    ExpectError(ClassImpl::CopyInstance(nullptr, source), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(ClassImpl::CopyInstance(destination, nullptr), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Copies, MakeWritableClonesASharedObject)
{
    Class cls = NewClass("net.zelvo.test.class.cow");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(made);
    ObjectRef first = made.GetValue();
    ObjectRef second = first;
    // Three references share the object here: made, first and second. MakeWritable therefore
    // points second at a clone and leaves the other two with the original.
    Result<void*> writable = ObjectRef::MakeWritable(second);
    ASSERT_TRUE(writable) << MessageOf(writable);
    EXPECT_NE(second.GetPointer(), first.GetPointer()) << "a private clone";
    EXPECT_EQ(ReferenceCountWord(second.GetPointer()), REFERENCE_ONE);
    EXPECT_EQ(CallM(second.GetPointer(), 3), 1003);
    // second now holds the sole reference to its clone, so the second call has nothing to separate
    // and answers the same pointer.
    Result<void*> own = ObjectRef::MakeWritable(second);
    ASSERT_TRUE(own);
    EXPECT_EQ(own.GetValue(), second.GetPointer()) << "not shared: kept";
    ObjectRef empty;
    ExpectError(ObjectRef::MakeWritable(empty), CORE_ERROR::NULLPTR, nullptr);
}

// CloneInstance copies an object of one count into a fresh instance of its class holding one reference, and
// leaves the source's count as it was; a copy within one class copies every component.
TEST(Copies, CloneInstanceCopiesWithoutTouchingTheSourceCount)
{
    Class cls = NewClass("net.zelvo.test.class.clone");
    ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentC}));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(made);
    void* source = made.GetValue().GetPointer();
    DataOf(source, g_componentA)->value = 42;
    DataOf(source, g_componentC)->value = 7;
    // Read while the source already holds its class reference, so the one added below is the
    // clone's own.
    UInt64 classReferences = ClassReferences(cls);
    Result<void*> clone = ClassImpl::CloneInstance(source);
    ASSERT_TRUE(clone) << MessageOf(clone);
    // The clone arrives with one reference, and Adopt takes that one over. Adding another would
    // leave the count at two and keep the clone alive after copy ends.
    ObjectRef copy = ObjectRef::Adopt(clone.GetValue());
    EXPECT_NE(copy.GetPointer(), source);
    EXPECT_EQ(ReferenceCountWord(source), REFERENCE_ONE) << "the source's count untouched";
    EXPECT_EQ(ReferenceCountWord(copy.GetPointer()), REFERENCE_ONE);
    EXPECT_EQ(GetObjectClassInfo(copy.GetPointer()), GetObjectClassInfo(source));
    EXPECT_EQ(ClassReferences(cls), classReferences + 1);
    for (const ComponentDefinition* component : {&g_componentA, &g_componentC})
    {
        EXPECT_EQ(DataOf(copy.GetPointer(), *component)->value, DataOf(source, *component)->value);
        EXPECT_EQ(DataOf(copy.GetPointer(), *component)->self, copy.GetPointer()) << "its own self pointer";
    }
    // The result is 1000 + 3 although the copied value is 42, so it shows that the clone can be
    // called, not what was copied; the loop above checks that.
    EXPECT_EQ(CallM(copy.GetPointer(), 3), 1003);
    ExpectError(ClassImpl::CloneInstance(nullptr), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Objects, PrintingAndTheInterfaceLookups)
{
    Class cls = NewClass("net.zelvo.test.class.print");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(made);
    const ObjectRef& object = made.GetValue();
    std::string text = TextOf(object.ToString());
    // rfind with start position 0 can match only at the beginning, so this tests the prefix. What
    // follows the "@" is left open.
    EXPECT_EQ(text.rfind("net.zelvo.test.class.print@", 0), 0u) << text;
    EXPECT_EQ(TextOf(ObjectRef().ToString()), "nullptr");
    String formatted;
    // The callback gets the address of the reference, not of the object, and has to give the same
    // text as ToString.
    ObjectToStringCallback(formatted, &object, nullptr);
    EXPECT_EQ(TextOf(formatted), text);
    // The class has g_componentA alone, which implements TestI and not TestK. A missing interface
    // and a null object both answer null instead of an error.
    EXPECT_NE(PrivateFindImplementationEntry(object.GetPointer(), TestI::_declaration), nullptr);
    EXPECT_EQ(PrivateFindImplementationEntry(object.GetPointer(), TestK::_declaration), nullptr);
    EXPECT_EQ(PrivateFindImplementationEntry(nullptr, TestI::_declaration), nullptr);
    // The type core calls the lookup through a function pointer held in an atomic: it is loaded
    // first and then called, and must lead to the same entry as the direct call.
    EXPECT_EQ(g_dataTypeHooks.findImplementationEntry.load()(object.GetPointer(), TestI::_declaration),
              PrivateFindImplementationEntry(object.GetPointer(), TestI::_declaration))
        << "the type core's hook";
    // Asked for a component instead of an interface, the lookup answers that component's own
    // entry.
    EXPECT_EQ(PrivateFindInterfaceEntry(ClassImpl::GetInfo(cls.GetPointer()), &g_componentA),
              PrivateFindComponentEntry(ClassImpl::GetInfo(cls.GetPointer()), &g_componentA));
}

// Last: it stops the object system in the middle and starts it again.
TEST(ShutDown, AReleaseAfterTheShutDownIsReportedAndFreesNothing)
{
    Class cls = NewClass("net.zelvo.test.class.dangling");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(made);
    void* object = made.GetValue().GetPointer();
    ObjectRef held = made.GetValue();
    // Assigning an error drops the reference in made. held is then the last one, so its Reset
    // after the shut-down is the release that would normally end the object.
    made = Error();
    ShutdownObjectSystem();
    {
        CapturedOutput output;
        // The object pointer was saved above because held is empty after this, while the object
        // itself has to stay readable for the checks below.
        held.Reset();
        EXPECT_EQ(CapturedOutput::LinesWith("CRITICAL: Object model already shut down, check for dangling (static) "
                                            "BaseRef or reference to object of type net.zelvo.test.class.dangling")
                      .size(),
                  1u);
    }
    // The memory is still there: give it back by hand.
    EXPECT_EQ(GetObjectClassInfo(object)->_class, cls.GetPointer());
    System::Free(object);
    // The late release freed nothing, so the instance's class reference was not given back either;
    // freeing the bare memory does not do it, hence this release.
    ClassImpl::Release(cls.GetPointer());
    // Started again so that whatever runs after this test finds a working object system.
    ASSERT_TRUE(StartObjectSystem());
}

} // namespace
