// Factory objects while the object system runs: one object of net.zelvo.class.factory carries the factory
// interface and the attributes of a dictionary object; creating through it, its null cases, the delegates it
// owns, a copy of it, and dictionary object references to objects that are none.
#include <string>
#include <vector>

#include "classes_support.h"
#include "zelvo/factory.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/numberfactory.h"

using namespace zelvo;
using zelvotest::CountingRelease;
using zelvotest::g_releases;
using zelvotest::InitNumber;
using zelvotest::MakeNumber;
using namespace classesfixture;
using namespace classestest;

namespace
{

std::string ClassIdOf(const void* object)
{
    return GetObjectClassInfo(object)->_class->_id.GetText();
}

// The number a factory makes from one argument; -1000000 when it fails.
Int CreateNumber(const FactoryRef& factory, Int argument)
{
    const void* const arguments[] = {&argument};
    Result<void*> made = Factory::Create(factory, FactoryArguments(arguments));
    if (!made)
        return -1000000;
    Int value = *static_cast<Int*>(made.GetValue());
    EXPECT_TRUE(ReleaseCountedBlock(made.GetValue()));
    return value;
}

} // namespace

// A factory is one object of net.zelvo.class.factory: it answers the factory interface and the dictionary object
// interface, and its attributes are the object itself.
TEST(FactoryObjects, OneObjectCarriesTheFactoryAndItsAttributes)
{
    Int base = 100;
    Result<FactoryRef> made =
        FactoryFactoryImpl::PrivateCreate(&MakeNumber, &InitNumber, ZELVO_SOURCE_LOCATION, &base, &CountingRelease);
    ASSERT_TRUE(made) << MessageOf(made);
    const FactoryRef& factory = made.GetValue();
    void* object = factory.GetObject();
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(Factory::IsEarlyFactory(factory.GetRecord()));
    EXPECT_EQ(static_cast<void*>(factory.GetRecord()), object);
    EXPECT_EQ(ClassIdOf(object), "net.zelvo.class.factory");
    EXPECT_NE(GetObjectMethodEntry(object, FactoryInterface::_declaration, FactoryInterface::PrivateGetDelegate),
              nullptr);
    EXPECT_NE(GetObjectMethodEntry(object, DataDictionaryObjectInterface::_declaration,
                                   DataDictionaryObjectInterface::SetData),
              nullptr);
    EXPECT_EQ(Factory::GetLocation(factory.GetRecord())->GetLine(), __LINE__ - 13);

    const FactoryFunctionRecord* delegate = Factory::PrivateGetDelegate(factory.GetRecord());
    ASSERT_NE(delegate, nullptr);
    EXPECT_EQ(delegate->create, &MakeNumber);
    EXPECT_EQ(delegate->init, &InitNumber);
    EXPECT_EQ(delegate->userData, &base);
    EXPECT_EQ(delegate->release, &CountingRelease);

    // The attributes are the factory object: a copy of the handle sees what was set through another.
    DataDictionaryObjectRef attributes = factory.GetAttributes();
    EXPECT_EQ(attributes.GetPointer(), object);
    EXPECT_FALSE(GetAttribute(attributes, STREAMCONVERSION_ISENCODER, false));
    ASSERT_TRUE(SetAttribute(attributes, STREAMCONVERSION_ISENCODER, true));
    FactoryRef copy = factory;
    EXPECT_TRUE(GetAttribute(copy.GetAttributes(), STREAMCONVERSION_ISENCODER, false));
    EXPECT_EQ(copy.GetAttributes().GetDictionary().GetCount(), 1);
}

// Create runs the create and the init through the interface; a failing init releases what was made (once) and
// answers its error.
TEST(FactoryObjects, CreateAndInit)
{
    Int base = 1000;
    Result<FactoryRef> factory =
        FactoryFactoryImpl::PrivateCreate(&MakeNumber, &InitNumber, ZELVO_SOURCE_LOCATION, &base, &CountingRelease);
    ASSERT_TRUE(factory);
    zelvotest::ExpectCreateAndInit(factory.GetValue());
}

// Null factories, factory objects without a create function, and objects that are no factories.
TEST(FactoryObjects, WhatCannotCreate)
{
    Result<FactoryRef> empty = FactoryFactoryImpl::PrivateCreate(nullptr, nullptr, ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(empty);
    Result<FactoryRef> emptyDelegates =
        FactoryFactory::PrivateCreate(FactoryFactory::CreateDelegate(), FactoryFactory::InitDelegate());
    ASSERT_TRUE(emptyDelegates);
    Result<DataDictionaryObjectRef> dictionary = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(dictionary);
    struct Row
    {
        const char* name;
        const FactoryRecord* factory;
        CORE_ERROR kind;
        const char* message;
    } rows[] = {
        {"null", nullptr, CORE_ERROR::NULLPTR, "Factory is nullptr."},
        {"no create function", empty.GetValue().GetRecord(), CORE_ERROR::NULLPTR, "Factory is nullptr."},
        {"empty create delegate", emptyDelegates.GetValue().GetRecord(), CORE_ERROR::NULLPTR, "Factory is nullptr."},
        {"a dictionary object", static_cast<const FactoryRecord*>(dictionary.GetValue().GetPointer()),
         CORE_ERROR::ILLEGAL_ARGUMENT, "Object doesn't implement net.zelvo.interface.factory."},
    };
    for (const Row& row : rows)
    {
        EXPECT_TRUE(zelvotest::ErrorMatches(Factory::Create(row.factory, {}), row.kind, row.message)) << row.name;
        EXPECT_EQ(Factory::PrivateGetDelegate(row.factory), nullptr) << row.name;
    }
    EXPECT_FALSE(Factory::IsEarlyFactory(empty.GetValue().GetRecord()));
    EXPECT_EQ(FactoryRef().GetObject(), nullptr);
    EXPECT_FALSE(FactoryRef().GetAttributes());
}

// A factory of delegates owns them: it calls them, and the end of the object destroys them.
TEST(FactoryObjects, DelegatesAreOwnedByTheObject)
{
    struct Tracked
    {
        std::vector<Int>* log;
        Int seed;
        Tracked(std::vector<Int>* into, Int value) : log(into), seed(value) {}
        Tracked(Tracked&& other) noexcept : log(other.log), seed(other.seed) {}
        Tracked(const Tracked& other) : log(other.log), seed(other.seed) {}
        ~Tracked() { log->push_back(seed); }
        Result<void*> operator()(FactoryArguments arguments) const { return MakeNumber(nullptr, nullptr, arguments); }
    };
    std::vector<Int> destroyed;
    {
        Result<FactoryRef> factory = FactoryFactory::PrivateCreate(
            FactoryFactory::CreateDelegate(Tracked(&destroyed, 9)),
            FactoryFactory::InitDelegate([](void* made, FactoryArguments arguments)
                                         { return InitNumber(nullptr, made, arguments); }));
        ASSERT_TRUE(factory);
        ASSERT_NE(factory.GetValue().GetObject(), nullptr);
        EXPECT_EQ(CreateNumber(factory.GetValue(), 2), 3);
        destroyed.clear();
    }
    EXPECT_EQ(destroyed, (std::vector<Int>{9})) << "the object's end destroys its delegate";
}

// A private copy of a shared factory object calls its own copies of the delegates, also once the original is
// gone; the copy has the original's attributes.
TEST(FactoryObjects, ACopyCallsItsOwnDelegates)
{
    Int offset = 40;
    Result<FactoryRef> made = FactoryFactory::PrivateCreate(FactoryFactory::CreateDelegate(
                                                                [&offset](FactoryArguments arguments) -> Result<void*>
                                                                {
                                                                    Result<void*> number =
                                                                        MakeNumber(nullptr, nullptr, arguments);
                                                                    if (number)
                                                                        *static_cast<Int*>(number.GetValue()) += offset;
                                                                    return number;
                                                                }),
                                                            FactoryFactory::InitDelegate());
    ASSERT_TRUE(made);
    ASSERT_TRUE(SetAttribute(made.GetValue().GetAttributes(), STREAMCONVERSION_ISENCODER, true));
    ObjectRef shared = ObjectRef::Share(made.GetValue().GetObject());
    ObjectRef original = shared;
    Result<void*> writable = ObjectRef::MakeWritable(shared);
    ASSERT_TRUE(writable) << MessageOf(writable);
    ASSERT_FALSE(shared == original) << "a shared object is cloned";
    original.Reset();
    made.GetValue() = FactoryRef();

    AddReference(shared.GetPointer());
    FactoryRef clone = FactoryRef::Adopt(static_cast<FactoryRecord*>(shared.GetPointer()));
    EXPECT_EQ(CreateNumber(clone, 7), 41);
    const FactoryFunctionRecord* delegate = Factory::PrivateGetDelegate(clone.GetRecord());
    ASSERT_NE(delegate, nullptr);
    EXPECT_NE(delegate->userData, nullptr);
    EXPECT_TRUE(GetAttribute(clone.GetAttributes(), STREAMCONVERSION_ISENCODER, false));
}

// A dictionary object reference to an object whose class lacks the interface answers the interface's error.
TEST(DictionaryObjects, ObjectsWithoutTheInterface)
{
    Class cls = NewClass("net.zelvo.test.class.nodictionary");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    DataDictionaryObjectRef reference = DataDictionaryObjectRef::Share(object.GetValue().GetPointer());
    Result<zelvo::Data> key = MakeInternedIdData(Id::FromLiteral("net.zelvo.test.key"));
    ASSERT_TRUE(key);
    const char* message = "Object doesn't implement net.zelvo.interface.datadictionaryobject.";
    ExpectError(reference.SetData(key.GetValue(), zelvo::Data()), CORE_ERROR::ILLEGAL_ARGUMENT, message);
    ExpectError(reference.GetData(key.GetValue()), CORE_ERROR::ILLEGAL_ARGUMENT, message);
    EXPECT_TRUE(reference.GetDictionary().IsEmpty());

    Result<DataDictionaryObjectRef> dictionary = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(ClassIdOf(dictionary.GetValue().GetPointer()), "net.zelvo.class.datadictionaryobject");
}
