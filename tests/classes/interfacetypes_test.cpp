// Interface data types: the reduction of interface sets (bases flagged, each interface once, strides, diamonds and
// cycles), one type per reduced set whatever the order, the type's record and its value operations on real
// objects, missing definitions, the data types of finished classes, the object branches of Data and the casts
// with real objects, concurrent requests, and the cache's shut-down.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classes_support.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/interfacetype.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

using namespace zelvo;
using namespace classesfixture;
using namespace classestest;

namespace interfacetypestest
{

constinit ModuleInfo g_interfaceTypesTestModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.interfacetypes"), 0, &g_zelvo);

#define INTERFACETYPES_X_METHODS(METHOD) METHOD(x, 0, "", ::zelvo::Int(const void*))
#define INTERFACETYPES_Y_METHODS(METHOD) METHOD(y, 0, "", ::zelvo::Int(const void*))
ZELVO_INTERFACE(TestX, INTERFACETYPES_X_METHODS); // declared, never defined
ZELVO_INTERFACE(TestY, INTERFACETYPES_Y_METHODS); // defined, its base X is not

ZELVO_INTERFACE_DECLARE(TestX, "net.zelvo.interface.x", nullptr);
ZELVO_INTERFACE_DECLARE(TestY, "net.zelvo.test.interface.y", &TestX::_declaration);
ZELVO_INTERFACE_DEFINE(g_definitionY, TestY, "net.zelvo.test.interface.y", 0);

} // namespace interfacetypestest

using namespace interfacetypestest;

namespace
{

using zelvo::Data;

// Records that are never registered, for the reduction alone: a diamond P(Q, R), Q(S), R(S), and a cycle C1, C2.
InterfaceDeclaration Record(Id id, const EntityBase* const* bases)
{
    return MakeInterfaceDeclaration(id, nullptr, 0, nullptr, bases, false);
}
InterfaceDeclaration g_s = Record(Id::FromLiteral("test.diamond.s"), nullptr);
const EntityBase* const g_sBase[] = {&g_s, nullptr};
InterfaceDeclaration g_q = Record(Id::FromLiteral("test.diamond.q"), g_sBase);
InterfaceDeclaration g_r = Record(Id::FromLiteral("test.diamond.r"), g_sBase);
const EntityBase* const g_pBases[] = {&g_q, &g_r, nullptr};
InterfaceDeclaration g_p = Record(Id::FromLiteral("test.diamond.p"), g_pBases);
extern InterfaceDeclaration g_c2;
const EntityBase* const g_c1Bases[] = {&g_c2, nullptr};
InterfaceDeclaration g_c1 = Record(Id::FromLiteral("test.cycle.1"), g_c1Bases);
const EntityBase* const g_c2Bases[] = {&g_c1, nullptr};
InterfaceDeclaration g_c2 = Record(Id::FromLiteral("test.cycle.2"), g_c2Bases);

using Set = std::vector<const EntityBase*>;

Result<DataType> TypeOf(const Set& set)
{
    return GetDataTypeOfInterfacesImpl(Block<const EntityBase* const>(set.data(), Int(set.size())));
}

// "id:flag" per entry.
std::string Describe(const InterfaceList& list)
{
    std::string text;
    for (const InterfaceEntry& entry : list)
        text += std::string(text.empty() ? "" : " ") + entry.interface->_id.GetText() + ":" + (entry.flag ? "1" : "0");
    return text;
}

const EntityBase* DefinitionOf(const InterfaceDeclaration& declaration)
{
    const InterfaceMapRecord* key = declaration.GetFamily() ? declaration.GetFamily()->_key : nullptr;
    return key ? key->_mainDefinition : nullptr;
}

ObjectRef Make(const Class& cls)
{
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    EXPECT_TRUE(made) << MessageOf(made);
    return made ? made.GetValue() : ObjectRef();
}

UInt64 References(const void* object)
{
    return ReferenceCountWord(object) / REFERENCE_ONE;
}

// ---------------------------------------------------------------------------------------------------------

TEST(InterfaceTypes, TheReductionFlagsBasesAndKeepsEveryInterfaceOnce)
{
    struct Row
    {
        const char* what;
        Set input;
        const char* complete;
        const char* reduced;
    };
    const Row rows[] = {
        {"a derived interface after its base",
         {&TestI::_declaration, &TestJ::_declaration},
         "net.zelvo.test.interface.i:1 net.zelvo.test.interface.j:0",
         "net.zelvo.test.interface.j:0"},
        {"unrelated interfaces, in id order",
         {&TestK::_declaration, &TestJ::_declaration},
         "net.zelvo.test.interface.i:1 net.zelvo.test.interface.j:0 net.zelvo.test.interface.k:0",
         "net.zelvo.test.interface.j:0 net.zelvo.test.interface.k:0"},
        {"twice the same",
         {&TestK::_declaration, &TestK::_declaration},
         "net.zelvo.test.interface.k:0",
         "net.zelvo.test.interface.k:0"},
        {"a diamond",
         {&g_p},
         "test.diamond.p:0 test.diamond.q:1 test.diamond.r:1 test.diamond.s:1",
         "test.diamond.p:0"},
        {"a diamond with a base given",
         {&g_s, &g_p},
         "test.diamond.p:0 test.diamond.q:1 test.diamond.r:1 test.diamond.s:1",
         "test.diamond.p:0"},
        {"a cycle", {&g_c1}, "test.cycle.1:1 test.cycle.2:1", ""},
        {"null records are skipped",
         {nullptr, &TestK::_declaration, nullptr},
         "net.zelvo.test.interface.k:0",
         "net.zelvo.test.interface.k:0"},
        {"nothing", {}, "", ""},
    };
    for (const Row& row : rows)
    {
        Block<const EntityBase* const> input(row.input.data(), Int(row.input.size()));
        InterfaceList complete;
        Result<InterfaceList> reduced = PrivateRemoveBaseInterfaces(input, false, &complete);
        ASSERT_TRUE(reduced) << row.what;
        EXPECT_EQ(Describe(reduced.GetValue()), row.reduced) << row.what;
        EXPECT_EQ(Describe(complete), row.complete) << row.what << ": the output list";
        Result<InterfaceList> kept = PrivateRemoveBaseInterfaces(input, true);
        ASSERT_TRUE(kept) << row.what;
        EXPECT_EQ(Describe(kept.GetValue()), row.complete) << row.what << ": keep bases";
    }
    // Read with a stride: records in the second word of 16-byte elements.
    struct Element
    {
        Int pad;
        const EntityBase* interface;
    };
    const Element elements[] = {{1, &TestK::_declaration}, {2, &TestJ::_declaration}};
    Result<InterfaceList> strided = PrivateRemoveBaseInterfaces(&elements[0].interface, Int(sizeof(Element)), 2, false);
    ASSERT_TRUE(strided);
    EXPECT_EQ(Describe(strided.GetValue()), "net.zelvo.test.interface.j:0 net.zelvo.test.interface.k:0");
}

TEST(InterfaceTypes, OneTypePerReducedSetInAnyOrder)
{
    Result<DataType> derived = TypeOf({&TestJ::_declaration});
    ASSERT_TRUE(derived) << MessageOf(derived);
    const DataTypeImpl* type = derived.GetValue().GetPointer();
    ASSERT_NE(type, nullptr);
    struct Row
    {
        const char* what;
        Set set;
        const char* id;
    };
    const Row rows[] = {
        {"a derived interface alone", {&TestJ::_declaration}, "<net.zelvo.test.interface.j>"},
        {"with its base first", {&TestI::_declaration, &TestJ::_declaration}, "<net.zelvo.test.interface.j>"},
        {"with its base last", {&TestJ::_declaration, &TestI::_declaration}, "<net.zelvo.test.interface.j>"},
        {"two interfaces",
         {&TestI::_declaration, &TestK::_declaration},
         "<net.zelvo.test.interface.i,net.zelvo.test.interface.k>"},
        {"two interfaces the other way",
         {&TestK::_declaration, &TestI::_declaration},
         "<net.zelvo.test.interface.i,net.zelvo.test.interface.k>"},
        {"a base of both dropped",
         {&TestK::_declaration, &TestI::_declaration, &TestJ::_declaration},
         "<net.zelvo.test.interface.j,net.zelvo.test.interface.k>"},
    };
    for (const Row& row : rows)
    {
        Result<DataType> made = TypeOf(row.set);
        ASSERT_TRUE(made) << row.what << ": " << MessageOf(made);
        EXPECT_STREQ(made.GetValue()->_id.GetText(), row.id) << row.what;
        Result<DataType> again = TypeOf(row.set);
        ASSERT_TRUE(again) << row.what;
        EXPECT_EQ(again.GetValue(), made.GetValue()) << row.what << ": the same type again";
    }
    EXPECT_EQ(TypeOf({&TestI::_declaration, &TestJ::_declaration}).GetValue().GetPointer(), type);
    EXPECT_EQ(TypeOf({&TestI::_declaration, &TestK::_declaration}).GetValue(),
              TypeOf({&TestK::_declaration, &TestI::_declaration}).GetValue());
    // The library's slot answers the same.
    const EntityBase* const set[] = {&TestJ::_declaration};
    Result<DataType> throughSlot = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(set, 1));
    ASSERT_TRUE(throughSlot) << MessageOf(throughSlot);
    EXPECT_EQ(throughSlot.GetValue().GetPointer(), type);
}

TEST(InterfaceTypes, TheRecordOfAType)
{
    Result<DataType> made = TypeOf({&TestK::_declaration, &TestJ::_declaration});
    ASSERT_TRUE(made) << MessageOf(made);
    const DataTypeImpl* type = made.GetValue().GetPointer();
    EXPECT_EQ(type->_size, 88);
    EXPECT_EQ(type->_alignment, 8);
    EXPECT_EQ(UInt64(type->_valueKind), 0x2000000001000ull);
    EXPECT_EQ(type->_flags, 0u) << "counted, not static";
    EXPECT_TRUE(type->_underlyingType.IsNull() && type->_elementType.IsNull() && !type->_parametricType);
    EXPECT_EQ(type->_defaultValue, nullptr);
    EXPECT_TRUE(IsInterfaceDataType(type));
    EXPECT_FALSE(IsInterfaceDataType(&GetIntegerDataType(INTEGER_TYPE::INT32)));
    // Definitions: the reduced set, a null, the complete set, a null.
    const EntityBase* j = DefinitionOf(TestJ::_declaration);
    const EntityBase* k = DefinitionOf(TestK::_declaration);
    const EntityBase* i = DefinitionOf(TestI::_declaration);
    ASSERT_TRUE(i && j && k);
    auto* list = static_cast<const EntityBase* const*>(type->_typeArgs);
    const EntityBase* expected[] = {j, k, nullptr, i, j, k, nullptr};
    for (Int n = 0; n < Int(sizeof(expected) / sizeof(expected[0])); ++n)
        EXPECT_EQ(list[n], expected[n]) << "word " << n;
    EXPECT_EQ(GetInterfaceTypeDefinitions(type).GetCount(), 2);
    EXPECT_EQ(GetInterfaceTypeCompleteSet(type).GetCount(), 3);
    EXPECT_EQ(GetInterfaceTypeCompleteSet(type)[0], i);
    // The cache keeps the type when the outside references go.
    Int count = GetInterfaceTypeCount();
    made = Error();
    Result<DataType> again = TypeOf({&TestJ::_declaration, &TestK::_declaration});
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue().GetPointer(), type);
    EXPECT_EQ(GetInterfaceTypeCount(), count);
}

TEST(InterfaceTypes, EmptySetsAndMissingDefinitions)
{
    struct Row
    {
        const char* what;
        Set set;
        const char* message; // null: the empty type without error
    };
    const Row rows[] = {
        {"an empty block", {}, nullptr},
        {"only null records", {nullptr, nullptr}, nullptr},
        {"a cycle reduces to nothing", {&g_c1, &g_c2}, nullptr},
        {"an interface whose module is not registered",
         {&TestX::_declaration},
         "Definition for net.zelvo.interface.x is nullptr."},
        {"a defined interface whose base is not",
         {&TestY::_declaration},
         "Definition for net.zelvo.interface.x is nullptr."},
        {"records that were never registered", {&g_p}, "Definition for test.diamond.p is nullptr."},
    };
    for (const Row& row : rows)
    {
        Int count = GetInterfaceTypeCount();
        Result<DataType> made = TypeOf(row.set);
        if (!row.message)
        {
            ASSERT_TRUE(made) << row.what << ": " << MessageOf(made);
            EXPECT_TRUE(made.GetValue().IsNull()) << row.what;
        }
        else
            EXPECT_TRUE(zelvotest::ErrorMatches(made, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.what;
        EXPECT_EQ(GetInterfaceTypeCount(), count) << row.what << ": nothing stays in the cache";
    }
}

TEST(InterfaceTypes, AFinishedClassHasTheTypeOfItsInterfaces)
{
    Class cls = NewClass("net.zelvo.test.class.typed");
    ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentWithJ}));
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    const DataType& type = ClassImpl::GetDataType(cls.GetPointer());
    ASSERT_TRUE(type);
    EXPECT_STREQ(type->_id.GetText(), "<net.zelvo.interface.object,net.zelvo.test.interface.j>");
    Result<DataType> same = TypeOf({&TestJ::_declaration, &ObjectInterface::_declaration});
    ASSERT_TRUE(same);
    EXPECT_EQ(same.GetValue(), type);
}

TEST(InterfaceTypes, ValueOperationsCallTheObjectsMethods)
{
    Class cls = NewClass("net.zelvo.test.class.values");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    ObjectRef first = Make(cls);
    ObjectRef second = Make(cls);
    ASSERT_TRUE(first && second);
    Result<DataType> made = TypeOf({&TestI::_declaration});
    ASSERT_TRUE(made);
    const DataTypeImpl* type = made.GetValue().GetPointer();
    const void* a = first.GetPointer();
    const void* b = second.GetPointer();
    EXPECT_EQ(TextOf(type->_toString(type, a, nullptr)), TextOf(first.ToString()));
    EXPECT_EQ(TextOf(type->_toString(type, nullptr, nullptr)), "nullptr");
    EXPECT_TRUE(type->_isEqual(type, a, a, EQUALITY::SHALLOW));
    EXPECT_FALSE(type->_isEqual(type, a, b, EQUALITY::SHALLOW));
    EXPECT_FALSE(type->_isEqual(type, a, nullptr, EQUALITY::DEEP));
    EXPECT_EQ(type->_compare(type, a, a), COMPARERESULT::EQUAL);
    EXPECT_EQ(type->_compare(type, a, b), a < b ? COMPARERESULT::LESS : COMPARERESULT::GREATER);
    EXPECT_EQ(type->_compare(type, nullptr, b), COMPARERESULT::LESS);
    const MethodEntry* hash = GetObjectMethodEntry(a, ObjectInterface::_declaration, ObjectInterface::GetHashCodeImpl);
    ASSERT_TRUE(hash && hash->function);
    EXPECT_EQ(type->_getHashCode(type, a), MethodFunction<ObjectInterface::GetHashCodeImplFn>(*hash)(
                                               static_cast<const char*>(a) + hash->adjustment));
    EXPECT_EQ(type->_getUniqueHashCode(type, a), type->_getUniqueHashCode(type, a));
    EXPECT_NE(type->_getUniqueHashCode(type, a), type->_getUniqueHashCode(type, b));
    type->_addInstanceReference(type, a);
    EXPECT_EQ(References(a), 2u);
    type->_releaseInstance(type, a);
    EXPECT_EQ(References(a), 1u);
}

// A test-only strong reference type to objects of an interface type (the reference types are made elsewhere):
// ObjectRef values, compared through the element type.
struct ObjectReferenceType
{
    // With the header words of a counted block in front, as every record has.
    StaticDataTypeStorage storage;
    DataTypeImpl& record;

    explicit ObjectReferenceType(const DataType& element, Id id)
        : storage{{0, 0},
                  MakeNativeDataType<ObjectRef>(id, VALUEKIND::OBJECT_REF | VALUEKIND::STRONG_REFERENCE |
                                                        VALUEKIND::REF_OR_POINTER | VALUEKIND::INT_SIZE_OR_LESS),
                  "",
                  nullptr},
          record(storage._type)
    {
        record._elementType = element;
        record._compare = [](const DataTypeImpl* type, const void* x, const void* y)
        {
            const DataTypeImpl* objects = type->_elementType.GetPointer();
            return objects->_compare(objects, static_cast<const ObjectRef*>(x)->GetPointer(),
                                     static_cast<const ObjectRef*>(y)->GetPointer());
        };
    }
    ~ObjectReferenceType() { record._elementType.Reset(); }
};

Data DataOf(const ObjectReferenceType& type, const ObjectRef& object)
{
    Data data;
    EXPECT_TRUE(Data::SetFromPtr(data, ConstDataPtr{&type.record, &object}));
    return data;
}

TEST(InterfaceTypes, TheObjectBranchesOfDataWithRealObjects)
{
    Class onlyI = NewClass("net.zelvo.test.class.onlyi");
    ASSERT_TRUE(AddAll(onlyI, {&g_componentA}));
    Class withJ = NewClass("net.zelvo.test.class.withj");
    ASSERT_TRUE(AddAll(withJ, {&g_componentA, &g_componentWithJ}));
    ObjectRef i = Make(onlyI);
    ObjectRef j = Make(withJ);
    ASSERT_TRUE(i && j);
    Result<DataType> typeI = TypeOf({&TestI::_declaration});
    Result<DataType> typeJ = TypeOf({&TestJ::_declaration});
    Result<DataType> typeIK = TypeOf({&TestI::_declaration, &TestK::_declaration});
    ASSERT_TRUE(typeI && typeJ && typeIK);
    struct CastRow
    {
        const char* what;
        const ObjectRef* object;
        const DataType* type;
        bool cast;
    };
    const CastRow casts[] = {
        {"I as I", &i, &typeI.GetValue(), true},         {"I as J", &i, &typeJ.GetValue(), false},
        {"J as I", &j, &typeI.GetValue(), true},         {"J as J", &j, &typeJ.GetValue(), true},
        {"J as I and K", &j, &typeIK.GetValue(), false},
    };
    for (const CastRow& row : casts)
    {
        const void* object = row.object->GetPointer();
        EXPECT_EQ(PrivateCastObject(object, *row.type), row.cast ? object : nullptr) << row.what;
    }
    ObjectReferenceType refI(typeI.GetValue(), Id::FromLiteral("test.objectref.i"));
    ObjectReferenceType refJ(typeJ.GetValue(), Id::FromLiteral("test.objectref.j"));
    const void* word = i.GetPointer();
    EXPECT_EQ(PrivateCastObjectRef(&word, DataType(&refI.record)), &word);
    EXPECT_EQ(PrivateCastObjectRef(&word, DataType(&refJ.record)), nullptr);
    // GetPtr reads a held object reference through another reference type when the object implements its
    // interfaces.
    Data heldI = DataOf(refI, i);
    Data heldJ = DataOf(refJ, j);
    struct PtrRow
    {
        const char* what;
        const Data* data;
        const DataTypeImpl* as;
        bool readable;
    };
    const PtrRow pointers[] = {
        {"I through its own type", &heldI, &refI.record, true},
        {"I through the J reference", &heldI, &refJ.record, false},
        {"J through the I reference", &heldJ, &refI.record, true},
        {"J through its own type", &heldJ, &refJ.record, true},
    };
    for (const PtrRow& row : pointers)
    {
        void* at = Data::GetPtr(*row.data, row.as);
        EXPECT_EQ(at != nullptr, row.readable) << row.what;
        if (at)
        {
            EXPECT_EQ(static_cast<ObjectRef*>(at)->GetPointer(), row.data == &heldI ? i.GetPointer() : j.GetPointer())
                << row.what;
        }
    }
    // Compare and IsEqual of two object references of different reference types go to the objects.
    Data alsoI = DataOf(refJ, i);
    EXPECT_TRUE(Data::IsEqual(heldI, alsoI));
    EXPECT_FALSE(Data::IsEqual(heldI, heldJ));
    EXPECT_EQ(Data::Compare(heldI, alsoI), COMPARERESULT::EQUAL);
    EXPECT_EQ(Data::Compare(heldI, heldJ),
              i.GetPointer() < j.GetPointer() ? COMPARERESULT::LESS : COMPARERESULT::GREATER);
    Data number;
    ASSERT_TRUE(Data::SetFromPtr(number, ConstDataPtr{&GetIntegerDataType(INTEGER_TYPE::INT32), &word}));
    EXPECT_EQ(Data::Compare(heldI, number), COMPARERESULT::GREATER) << "objects sort after other values";
    EXPECT_EQ(Data::Compare(number, heldI), COMPARERESULT::LESS);
}

TEST(InterfaceTypes, ThreadsAskingForOneNewSetGetOneType)
{
    constexpr int THREADS = 8;
    std::atomic<int> ready{0};
    std::vector<const DataTypeImpl*> seen(THREADS, nullptr);
    std::vector<std::thread> threads;
    Int count = GetInterfaceTypeCount();
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                const EntityBase* const set[] = {&TestL::_declaration, &TestM::_declaration, &TestN::_declaration};
                Result<DataType> made = GetDataTypeOfInterfacesImpl(Block<const EntityBase* const>(set, 3));
                seen[size_t(t)] = made ? made.GetValue().GetPointer() : nullptr;
            });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (int t = 1; t < THREADS; ++t)
        EXPECT_EQ(seen[size_t(t)], seen[0]) << "thread " << t;
    EXPECT_EQ(GetInterfaceTypeCount(), count + 1);
    EXPECT_STREQ(seen[0]->_id.GetText(),
                 "<net.zelvo.test.interface.l,net.zelvo.test.interface.m,net.zelvo.test.interface.n>");
}

std::vector<DataTypeImpl*> g_collected;

void Collect(DataTypeImpl* type)
{
    g_collected.push_back(type);
}

// Last: it empties the cache while the object system runs, then restarts the object system.
TEST(ShutDown, TheDrainFreesWhatOnlyTheCacheHeldAndHandsOverTheRest)
{
    Result<DataType> held = TypeOf({&TestI::_declaration});
    ASSERT_TRUE(held);
    const DataTypeImpl* record = held.GetValue().GetPointer();
    ASSERT_TRUE(TypeOf({&TestK::_declaration}));
    ASSERT_GE(GetInterfaceTypeCount(), 2);
    const DataTypeImpl* unheld = TypeOf({&TestK::_declaration}).GetValue().GetPointer();
    g_collected.clear();
    DrainInterfaceTypes(&Collect);
    EXPECT_EQ(GetInterfaceTypeCount(), 0);
    // Ours, and those of the classes finished so far (which hold their types).
    auto collected = [](const DataTypeImpl* type)
    { return std::find(g_collected.begin(), g_collected.end(), type) != g_collected.end(); };
    EXPECT_TRUE(collected(record)) << "held outside";
    EXPECT_FALSE(collected(unheld)) << "only the cache held it: freed";
    for (const DataTypeImpl* type : g_collected)
        EXPECT_GE(ReferenceCountWord(type), REFERENCE_ONE) << type->_id.GetText() << ": still referenced";
    EXPECT_STREQ(record->_id.GetText(), "<net.zelvo.test.interface.i>");
    // Classes finished now get no type until the next start.
    Class cls = NewClass("net.zelvo.test.class.afterdrain");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    EXPECT_TRUE(ClassImpl::GetDataType(cls.GetPointer()).IsNull());
    // The last release of a type that left the cache frees it through the unreferenced-type step.
    held = Error();
    cls.Reset();
    ShutdownObjectSystem();
    ASSERT_TRUE(StartObjectSystem());
    Class again = NewClass("net.zelvo.test.class.afterstart");
    ASSERT_TRUE(AddAll(again, {&g_componentA}));
    ASSERT_TRUE(ClassImpl::Finalize(again.GetPointer()));
    EXPECT_FALSE(ClassImpl::GetDataType(again.GetPointer()).IsNull()) << "connected again";
}

} // namespace

ZELVO_STATIC_REGISTER(interfacetypestest::g_interfaceTypesTestModule, nullptr, nullptr)
