// Type relations and the types derived from others: base-or-same with its relation flags (const wrappers, generic
// types, tuples and structures, interface sets, containers, element types, the parametric types' say), the
// substitution of type arguments and the run-time form of types, the reference types by reference code, and the type
// under which a value is held in a Data.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "fakeparametric.h"
#include "zelvo/datatypelib.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace fakeparametric;

namespace
{

// Handed back as a pointer so that it can go straight into the row tables and into Related(),
// where Int32Type() needs an address-of.
const DataTypeImpl* UInt32Type()
{
    return &GetIntegerDataType(INTEGER_TYPE::UINT32);
}

// Asks whether a is a base of b or the same type; the order matters, as many rows below expect
// different answers for the two directions. Raw pointers are passed rather than DataType handles,
// so a row can give a null on either side.
Bool Related(const DataTypeImpl* a, const DataTypeImpl* b, Int flags = 0)
{
    return DataTypeLib::PrivateIsBaseOfOrSame(a, b, flags);
}

// Makes the pointer type through the same reference-code lookup that ByReferenceCode tests. A
// failure is recorded without ending the test, and the caller then gets an empty DataType.
DataType PointerTo(const DataType& element)
{
    Result<DataType> made = DataTypeLib::GetReferenceType(element, Int(REFERENCE_CODE::POINTER));
    EXPECT_TRUE(made) << (made ? "" : ErrorText(made.GetError()));
    return made ? made.GetValue() : DataType();
}

// The kernel's tuple of the members.
template <size_t N> DataType Tuple(const Member (&members)[N])
{
    // N is deduced from the array, so the block's length cannot drift from the member list. As in
    // PointerTo(), a failure is recorded and gives an empty handle.
    Result<DataType> made = datatypelibtest::MakeTuple(Block<const Member>(members, Int(N)));
    EXPECT_TRUE(made) << (made ? "" : ErrorText(made.GetError()));
    return made ? made.GetValue() : DataType();
}

// The instances the kernel's tuple type holds in its set.
Int TupleInstances()
{
    // Only differences between two calls are meaningful: the set may already hold tuples made
    // earlier. A missing tuple type is recorded as a failure and counted as 0.
    const ParametricType* tuples = GetParametricType(g_tupleParametricTypeDeclaration);
    EXPECT_NE(tuples, nullptr);
    return tuples ? GetParametricTypeSetInfo(*tuples).count : 0;
}

// The instances the kernel's pointer type holds in its set.
Int PointerInstances()
{
    // Goes through the declaration, so the count is that of whichever parametric type is bound to
    // it at the time of the call.
    const ParametricType* pointer = GetParametricType(g_pointerTypeDeclaration);
    EXPECT_NE(pointer, nullptr);
    return pointer ? GetInstanceMap(*pointer).GetCount() : 0;
}

// A static record with members (named when a name is given).
struct MemberRecord
{
    Held held;

    // A negative size stands for 8 bytes per member, whatever the members' own sizes: two members
    // give 16 and an empty list gives 0. An explicit size, 0 included, is taken as given.
    MemberRecord(const char* id, VALUEKIND kind, std::vector<std::pair<const DataTypeImpl*, const char*>> members,
                 Int size = -1)
        : held(Hold(PlainRecord(id, size >= 0 ? size : Int(8 * members.size()), kind)))
    {
        std::vector<Member> list;
        for (auto& [type, name] : members)
        {
            // The name starts out empty and stays so for a null name; the by-name rows rely on
            // this to have a member that cannot be found by name.
            Member member{DataType(type), {}};
            if (name)
            {
                EXPECT_TRUE(InternedId::InitFromCharPtr(member.name, name, true));
            }
            list.push_back(std::move(member));
        }
        Result<TypeArguments*> arguments =
            DataTypeLib::CreateTypeArgumentsFromMembers(Block<const Member>(list.data(), Int(list.size())));
        EXPECT_TRUE(arguments);
        TypeArguments* record = arguments.GetValue();
        // The arguments are attached only now, after the plain record has been built, so the
        // record has no members until the constructor ends.
        DataTypeImpl::SetTypeArguments(held._type, record);
    }
    // The destructor body runs before the member held is destroyed, so the record is reset while
    // it still exists. Records that refer to one another must therefore be declared with the one
    // referred to first.
    ~MemberRecord() { DataTypeImpl::Reset(held._type); }
    // Taking the address of a MemberRecord yields the address of the type record inside it, which
    // is what lets the tests write &tuple for a DataTypeImpl pointer. The wrapper's own address
    // would need std::addressof.
    DataTypeImpl* operator&() { return &held._type; }
    DataTypeImpl& Get() { return held._type; }
};

class Relations : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // library that did not start. The fixture is built anew for each test.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    datatypelibtest::Started _started;
};

// ---- Base or same

TEST_F(Relations, GenericAndConstWrappers)
{
    Held plainHeld = Hold(PlainRecord("test.plain", 4));
    Held constHeld = Hold(PlainRecord("test.const", 4, VALUEKIND::CONST_QUALIFIED));
    constHeld._type._underlyingType = DataType(&plainHeld._type);
    Held constConstHeld = Hold(PlainRecord("test.constconst", 4, VALUEKIND::CONST_QUALIFIED));
    // This closes a chain of const of const of plain. The row "const const, plain" expects a yes,
    // so the answer has to hold through both const layers and not just the first.
    constConstHeld._type._underlyingType = DataType(&constHeld._type);
    Held arithmeticHeld = Hold(PlainRecord("test.float", 8, VALUEKIND::FLOATING_POINT));
    const DataTypeImpl* generic = DataTypeLib::GetGenericType().GetPointer();
    const DataTypeImpl* arithmetic = DataTypeLib::GetGenericArithmeticType().GetPointer();
    struct Row
    {
        const char* name;
        const DataTypeImpl* a;
        const DataTypeImpl* b;
        Bool expected;
    };
    // Most pairs appear with their expected direction: a const a accepts a non-const b, but not
    // the reverse, while the generic type matches from either side. The generic arithmetic type is
    // narrower and takes integral and floating point kinds but refuses the plain record. A null on
    // either side gives false and no failure.
    const Row rows[] = {
        {"generic, any", generic, &Int32Type(), true},
        {"any, generic", &Int32Type(), generic, true},
        {"same", &Int32Type(), &Int32Type(), true},
        {"non-const, const", &plainHeld._type, &constHeld._type, false},
        {"const, non-const", &constHeld._type, &plainHeld._type, true},
        {"const, const", &constHeld._type, &constHeld._type, true},
        {"const const, plain", &constConstHeld._type, &plainHeld._type, true},
        {"arithmetic, integral", arithmetic, &Int32Type(), true},
        {"arithmetic, floating point", arithmetic, &arithmeticHeld._type, true},
        {"arithmetic, plain", arithmetic, &plainHeld._type, false},
        {"unrelated", &Int32Type(), UInt32Type(), false},
        {"null", nullptr, &Int32Type(), false},
        {"null b", &Int32Type(), nullptr, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Related(row.a, row.b), row.expected) << row.name;
    EXPECT_TRUE(DataType::IsBaseOfOrSame(DataType(&constHeld._type), DataType(&plainHeld._type), 0))
        << "the type core asks the library";
    // The two records that were given an underlying type by hand are reset from the outside in, so
    // each lets go of its target while that target still exists. plainHeld refers to nothing and
    // needs no such step.
    DataTypeImpl::Reset(constConstHeld._type);
    DataTypeImpl::Reset(constHeld._type);
}

TEST_F(Relations, TuplesStructuresAndMembers)
{
    MemberRecord tuple("test.tuple", VALUEKIND::TUPLE, {{&Int32Type(), nullptr}, {UInt32Type(), nullptr}});
    MemberRecord otherTuple("test.tuple2", VALUEKIND::TUPLE, {{&Int32Type(), nullptr}, {UInt32Type(), nullptr}});
    MemberRecord swapped("test.swapped", VALUEKIND::TUPLE, {{UInt32Type(), nullptr}, {&Int32Type(), nullptr}});
    MemberRecord named("test.named", VALUEKIND::NAMED_TUPLE, {{&Int32Type(), "x"}, {UInt32Type(), "y"}});
    // The underlying types form the chain structure, named, otherTuple. The record tuple is not
    // part of it, so the rows that start from tuple turn on its members and not on meeting the
    // same record along the chain. Destruction in reverse order of declaration takes the chain
    // apart from its outer end.
    named.Get()._underlyingType = DataType(&otherTuple);
    MemberRecord structure("test.struct", VALUEKIND::STRUCT, {{&Int32Type(), "x"}, {UInt32Type(), "y"}});
    structure.Get()._underlyingType = DataType(&named);
    MemberRecord bundle("test.bundle", VALUEKIND::BUNDLE, {{&Int32Type(), "x"}});
    // The member x sits second here but first in bundle. By name, x is found with its int32 type;
    // by position, bundle's int32 meets uint32 at index 0 and the relation fails.
    MemberRecord bundleWide("test.bundlewide", VALUEKIND::BUNDLE, {{UInt32Type(), "y"}, {&Int32Type(), "x"}});
    MemberRecord bundleUnnamed("test.bundleunnamed", VALUEKIND::BUNDLE, {{&Int32Type(), nullptr}});
    struct Row
    {
        const char* name;
        DataTypeImpl* a;
        DataTypeImpl* b;
        Int flags;
        Bool expected;
    };
    // Bundles are matched by name unless RELATION_MEMBERS_BY_POSITION is given. The other
    // direction fails because bundle has no y to offer, so b may have more members than a but not
    // fewer. The last row shows that RELATION_REVERSE_GENERIC leaves the matching by name as it
    // is.
    const Row rows[] = {
        {"tuple, struct of the same members", &tuple, &structure, 0, true},
        {"struct, tuple", &structure, &tuple, 0, false},
        {"tuple, same members", &tuple, &otherTuple, 0, true},
        {"tuple, other order", &tuple, &swapped, 0, false},
        {"tuple, named tuple by position", &tuple, &named, 0, true},
        {"named tuple, struct", &named, &structure, 0, true},
        {"bundle members by name", &bundle, &bundleWide, 0, true},
        {"bundle the other way", &bundleWide, &bundle, 0, false},
        {"bundle by position", &bundle, &bundleWide, RELATION_MEMBERS_BY_POSITION, false},
        {"an unnamed member cannot be found by name", &bundleUnnamed, &bundle, 0, false},
        {"bundle members by name with the reverse flag", &bundle, &bundleWide, RELATION_REVERSE_GENERIC, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Related(row.a, row.b, row.flags), row.expected) << row.name;
}

TEST_F(Relations, InterfaceSetsCoverTheirBases)
{
    static EntityReference a = MakeRecord<EntityReference>(EntityBase::TYPE::INTERFACE, Id::FromLiteral("test.a"));
    static EntityReference b = MakeRecord<EntityReference>(EntityBase::TYPE::INTERFACE, Id::FromLiteral("test.b"));
    static EntityReference c = MakeRecord<EntityReference>(EntityBase::TYPE::INTERFACE, Id::FromLiteral("test.c"));
    // The key list, a null end, the complete list in id order, a null end.
    const EntityBase* listA[] = {&a, nullptr, &a, nullptr};
    const EntityBase* listB[] = {&b, nullptr, &a, &b, nullptr}; // b derives from a
    // Against listB, whose complete part is a and b, the entry a is found and c is not, so this
    // set is no base of typeB. Conversely {a} is a base of this set because a is in its complete
    // part.
    const EntityBase* listAC[] = {&a, &c, nullptr, &a, &c, nullptr};
    constexpr VALUEKIND INTERFACE_KIND = VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::ABSTRACT;
    Held typeA = Hold(PlainRecord("<test.a>", 88, INTERFACE_KIND));
    Held typeB = Hold(PlainRecord("<test.b>", 88, INTERFACE_KIND));
    Held typeAC = Hold(PlainRecord("<test.a,test.c>", 88, INTERFACE_KIND));
    // The lists are arrays on this stack frame, lent to the records by plain assignment; they have
    // to stay in place until the records let go of them below.
    typeA._type._typeArgs = listA;
    typeB._type._typeArgs = listB;
    typeAC._type._typeArgs = listAC;
    EXPECT_TRUE(Related(&typeA._type, &typeB._type)) << "{a} is a base of {b}";
    EXPECT_FALSE(Related(&typeB._type, &typeA._type));
    EXPECT_TRUE(Related(&typeA._type, &typeAC._type));
    EXPECT_FALSE(Related(&typeAC._type, &typeB._type)) << "c is missing";
    // The borrowed lists are taken out again before the Held objects are destroyed, so that no
    // record is left holding an array it does not own.
    for (Held* held : {&typeA, &typeB, &typeAC})
        held->_type._typeArgs = nullptr;
}

TEST_F(Relations, ElementsContainersAndParametricTypes)
{
    // The pointer type's set keeps its records until the shut-down, so their elements live on past the test.
    static Held base = Hold(PlainRecord("test.base", 8, VALUEKIND::GENERIC));
    // The base element has the GENERIC kind, so a pointer to it matches int32* from both sides.
    // int32* and uint32* come from the same parametric type and differ only in elements that are
    // unrelated, hence the no.
    DataType toBase = PointerTo(DataType(&base._type));
    DataType toInt = PointerTo(DataType(&Int32Type()));
    DataType toUInt = PointerTo(DataType(UInt32Type()));
    EXPECT_TRUE(Related(toBase.GetPointer(), toInt.GetPointer())) << "element types";
    EXPECT_TRUE(Related(toInt.GetPointer(), toBase.GetPointer())) << "a generic b";
    EXPECT_FALSE(Related(toInt.GetPointer(), toUInt.GetPointer())) << "the element comparison decides";

    // Blocks compare their elements only when their sizes agree.
    Held blockOfBase = Hold(PlainRecord("test.blockbase", 16, VALUEKIND::BLOCK));
    blockOfBase._type._elementType = DataType(&base._type);
    Held blockOfInt = Hold(PlainRecord("test.blockint", 16, VALUEKIND::BLOCK));
    blockOfInt._type._elementType = DataType(&Int32Type());
    // Its element is int32, just as in blockOfInt, which the generic base accepts. Only the size
    // differs, 24 against 16, so the size alone causes the refusal.
    Held oddBlock = Hold(PlainRecord("test.oddblock", 24, VALUEKIND::BLOCK));
    oddBlock._type._elementType = DataType(&Int32Type());
    EXPECT_TRUE(Related(&blockOfBase._type, &blockOfInt._type));
    EXPECT_FALSE(Related(&blockOfBase._type, &oddBlock._type));

    // Containers: a generic container is related to any of its kind; named and unnamed ones are not.
    MemberRecord container("test.container", VALUEKIND::CONTAINER, {{&Int32Type(), nullptr}});
    // It has the same single int32 member as container, so the two opposite answers below come
    // from the container kinds and not from the members.
    MemberRecord arrayContainer("test.arraycontainer", VALUEKIND::ARRAY_CONTAINER, {{&Int32Type(), nullptr}});
    MemberRecord genericContainer("test.genericcontainer", VALUEKIND::CONTAINER | VALUEKIND::GENERIC_CONTAINER, {});
    MemberRecord namedContainer("test.namedcontainer", VALUEKIND::CONTAINER | VALUEKIND::NAMED, {{&Int32Type(), "x"}});
    // The extra member y does no harm when this type stands as b: namedContainer asks only for x,
    // and finds it with the same type. Put against the unnamed container, namedContainer fails
    // although both hold a single int32.
    MemberRecord namedContainer2("test.namedcontainer2", VALUEKIND::CONTAINER | VALUEKIND::NAMED,
                                 {{&Int32Type(), "x"}, {UInt32Type(), "y"}});
    EXPECT_TRUE(Related(&container, &arrayContainer)) << "container, derived container kind";
    EXPECT_FALSE(Related(&arrayContainer, &container));
    EXPECT_TRUE(Related(&genericContainer, &arrayContainer));
    EXPECT_FALSE(Related(&container, &namedContainer)) << "named against unnamed";
    EXPECT_TRUE(Related(&namedContainer, &namedContainer2)) << "named members by name";

    // Recursive containers compare the first integer argument.
    FakeParametricType recursive("test.recursive", SHAPE::MEMBERS,
                                 VALUEKIND::RECURSIVE_CONTAINER | VALUEKIND::CONTAINER);
    const Member members[] = {{DataType(&Int32Type()), {}}};
    const Member otherMembers[] = {{DataType(UInt32Type()), {}}};
    const Int one[] = {1};
    const Int two[] = {2};
    // r1 and r2 share their members and differ in the integer, 1 against 2, and are unrelated. r1
    // and r1Other differ in the member, int32 against uint32, but share the integer 1, and are
    // related.
    DataType r1 = recursive.Get(Block<const Member>(members), Block<const Int>(one)).GetValue();
    DataType r2 = recursive.Get(Block<const Member>(members), Block<const Int>(two)).GetValue();
    DataType r1Other = recursive.Get(Block<const Member>(otherMembers), Block<const Int>(one)).GetValue();
    EXPECT_FALSE(Related(r1.GetPointer(), r2.GetPointer()));
    EXPECT_TRUE(Related(r1.GetPointer(), r1Other.GetPointer())) << "the same recursion, whatever the members";

    // The parametric types decide last, a's first, then b's when it is another one.
    FakeParametricType others("test.others", SHAPE::ELEMENT, VALUEKIND::NONE);
    DataType x = others.Get(DataType(&Int32Type())).GetValue();
    DataType y = others.Get(DataType(UInt32Type())).GetValue();
    EXPECT_FALSE(Related(x.GetPointer(), y.GetPointer()));
    // Until here the fake said no, and so did the elements, int32 and uint32. With the answer
    // switched, the same pair becomes related, so the yes comes from the parametric type.
    others.SetAnswer(true);
    EXPECT_TRUE(Related(x.GetPointer(), y.GetPointer()));
    EXPECT_TRUE(Related(&Int32Type(), y.GetPointer())) << "b's parametric type is asked too";

    // These records got their element types by direct assignment, so they are reset by hand. The
    // MemberRecords above do this in their own destructors.
    for (Held* held : {&blockOfBase, &blockOfInt, &oddBlock})
        DataTypeImpl::Reset(held->_type);
}

TEST_F(Relations, GenericInstantiations)
{
    Held base = Hold(PlainRecord("test.template", 8));
    Held instance = Hold(PlainRecord("test.instance", 8, VALUEKIND::GENERIC_INSTANTIATION));
    // The underlying type links the instance to its template. Without flags only the template
    // counts as the base; RELATION_REVERSE_GENERIC also accepts the instance in the place of a.
    instance._type._underlyingType = DataType(&base._type);
    EXPECT_TRUE(Related(&base._type, &instance._type));
    EXPECT_FALSE(Related(&instance._type, &base._type));
    EXPECT_TRUE(Related(&instance._type, &base._type, RELATION_REVERSE_GENERIC));
    // Lets go of the link while base is still alive; base was declared first and so is destroyed
    // last.
    DataTypeImpl::Reset(instance._type);
}

// ---- Substitution

TEST_F(Relations, SubstituteRebuildsOnlyWhatChanges)
{
    const Member members[] = {{DataType(&Int32Type()), {}}, {PointerTo(DataType(&Int32Type())), {}}};
    const DataType tuple = Tuple(members);
    ASSERT_STREQ(tuple->_id.GetText(), "(int32,int32*)");
    // Counted after the tuple and its int32* have been made, so later differences show only what
    // the substitutions add. The two sets are summed because one substitution can add to both.
    Int made = TupleInstances() + PointerInstances();

    TypeSubstitution same([](const DataType& type) -> Result<DataType> { return type; });
    Result<DataType> unchanged = DataTypeLib::Substitute(tuple, same);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged.GetValue(), tuple) << "the same record";
    EXPECT_EQ(TupleInstances() + PointerInstances(), made) << "no new instance";

    TypeSubstitution widen(
        [](const DataType& type) -> Result<DataType>
        {
            // Only int32 itself is replaced; for int32* this function returns its argument. The
            // pointer still becomes int64*, because the substitution goes down into the element
            // and rebuilds the types above it.
            if (type.GetPointer() == &Int32Type())
                return DataType(&GetIntegerDataType(INTEGER_TYPE::INT64));
            return type;
        });
    Result<DataType> widened = DataTypeLib::Substitute(tuple, widen);
    ASSERT_TRUE(widened) << ErrorText(widened.GetError());
    EXPECT_STREQ(widened.GetValue()->_id.GetText(), "(int64,int64*)");
    EXPECT_EQ(widened.GetValue()->_parametricType, tuple->_parametricType) << "rebuilt by the tuple type";
    EXPECT_EQ(TupleInstances() + PointerInstances(), made + 2) << "the new tuple and int64*";

    // An empty DataType from the callback is not taken as "leave as it is": it ends the
    // substitution with an assertion error. To keep a type, the callback must return that type.
    TypeSubstitution empty([](const DataType&) -> Result<DataType> { return DataType(); });
    ExpectError(DataTypeLib::Substitute(tuple, empty), CORE_ERROR::UNEXPECTED,
                "Assertion failed: Condition r not fulfilled. ");
    // An error from the callback comes out of Substitute with its own code and message, not
    // wrapped in another.
    TypeSubstitution failing([](const DataType&) -> Result<DataType>
                             { return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "refused"); });
    ExpectError(DataTypeLib::Substitute(tuple, failing), CORE_ERROR::ILLEGAL_ARGUMENT, "refused");
    // The callback here refuses every type, so success shows that an empty input is answered with
    // an empty type before the callback's refusal can matter.
    Result<DataType> none = DataTypeLib::Substitute(DataType(), failing);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.GetValue());

    // A parametric instance without type arguments, or an interface type, cannot be rebuilt.
    FakeParametricType bare("test.bare", SHAPE::MEMBERS, VALUEKIND::NONE);
    Held nothing = Hold(PlainRecord("test.bareinstance", 8));
    // The record claims to be an instance of the fake but has no arguments to rebuild it from. The
    // fake is declared before the record, so this raw pointer stays valid for the record's whole
    // life.
    nothing._type._parametricType = &bare.Object();
    ExpectError(DataTypeLib::Substitute(DataType(&nothing._type), same), CORE_ERROR::UNEXPECTED,
                "Assertion failed: Condition r->HasTypeArguments() not fulfilled. ");
    Held interfaceType = Hold(PlainRecord("test.interfacetype", 8, VALUEKIND::NONVIRTUAL_INTERFACE));
    interfaceType._type._parametricType = &bare.Object();
    ExpectError(DataTypeLib::Substitute(DataType(&interfaceType._type), same), CORE_ERROR::UNEXPECTED,
                "Assertion failed: Condition r->HasTypeArguments() not fulfilled. ");
}

TEST_F(Relations, RuntimeTypesOfSourceLevelAndEnumerations)
{
    // The tuple set keeps its records, which hold their members, until the object system shuts down.
    static Held sourceInt = Hold(PlainRecord("int", 8, VALUEKIND::SOURCE_LEVEL | VALUEKIND::INTEGRAL));
    static Held enumType = Hold(PlainRecord("test.enum", 4, VALUEKIND::ENUM));
    // The run-time form of an enumeration is its underlying type, so test.enum turns into uint32.
    // The 8-byte source-level int turns into int64. Both changes happen inside the tuple, which
    // its own parametric type then rebuilds as (int64,uint32).
    enumType._type._underlyingType = DataType(UInt32Type());
    const Member members[] = {{DataType(&sourceInt._type), {}}, {DataType(&enumType._type), {}}};
    const DataType tuple = Tuple(members);
    ASSERT_STREQ(tuple->_id.GetText(), "(int,test.enum)");
    Result<DataType> runtime = DataTypeLib::GetRuntimeDataType(tuple);
    ASSERT_TRUE(runtime) << ErrorText(runtime.GetError());
    EXPECT_STREQ(runtime.GetValue()->_id.GetText(), "(int64,uint32)");
    EXPECT_EQ(runtime.GetValue()->_parametricType, tuple->_parametricType);
    // A type that is already in run-time form comes back as the very same record, which is why
    // pointers are compared here and not ids.
    Result<DataType> plain = DataTypeLib::GetRuntimeDataType(DataType(&Int32Type()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.GetValue().GetPointer(), &Int32Type());
}

// ---- Reference types and the types of Data values

// The kernel's const, pointer, counted reference, tuple and array types.
class ReferenceTypes : public Relations
{
};

TEST_F(ReferenceTypes, ByReferenceCode)
{
    struct Row
    {
        Int code;
        const char* id;
    };
    // The top four bits choose the reference type and the lower 28 make no difference: 0x10000000
    // and 0x1FFFFFFF both give int32*. Top digits 1 to 6 each add a wrapper; with 0, 7 or F, as in
    // -1, the element type comes back unchanged.
    const Row rows[] = {
        {0, "int32"},
        {0x0FFFFFFF, "int32"},
        {0x70000000, "int32"},
        {-1, "int32"},
        {0x10000000, "int32*"},
        {0x1FFFFFFF, "int32*"},
        {0x20000000, "int32-c*"},
        {0x30000000, "int32-R"},
        {0x40000000, "int32-cR"},
        {0x50000000, "int32-C"},
        {0x5FFFFFFF, "int32-C"},
        {0x60000000, "int32-A"},
        {0x6FFFFFFF, "int32-A"},
    };
    for (const Row& row : rows)
    {
        Result<DataType> made = DataTypeLib::GetReferenceType(DataType(&Int32Type()), row.code);
        ASSERT_TRUE(made) << row.code;
        EXPECT_STREQ(made.GetValue()->_id.GetText(), row.id) << row.code;
    }
    // Asking twice must give the same instance, since types are compared by handle. With this code
    // the const sits on the element: the result is a pointer to a const int32, not a const
    // pointer.
    Result<DataType> twice = DataTypeLib::GetReferenceType(DataType(&Int32Type()), 0x20000000);
    EXPECT_EQ(twice.GetValue(), DataTypeLib::GetReferenceType(DataType(&Int32Type()), 0x20000000).GetValue());
    EXPECT_TRUE(twice.GetValue()->_elementType->HasKind(VALUEKIND::CONST_QUALIFIED));
    Result<DataType> constInt =
        InstantiateParametricType(GetParametricType(g_constTypeDeclaration), DataType(&Int32Type()));
    ASSERT_TRUE(constInt);
    EXPECT_EQ(twice.GetValue()->_elementType, constInt.GetValue()) << "the const type's own instance";
}

// A fake bound over a real declaration stands in while it lives; afterwards the declaration answers the real
// object again, and what is made through it comes from the real set.
TEST_F(Relations, ABoundFakeGivesTheRealObjectBack)
{
    struct Row
    {
        EntityReference* declaration;
        const char* id;
    };
    // Each id belongs to the instance for int32 made by the real parametric type. The fake would
    // give test.fake<int32> instead, so the id tells which of the two made a type.
    const Row rows[] = {
        {&g_constTypeDeclaration, "int32-c"},           {&g_pointerTypeDeclaration, "int32*"},
        {&g_strongReferenceTypeDeclaration, "int32-R"}, {&g_cowReferenceTypeDeclaration, "int32-C"},
        {&g_acowReferenceTypeDeclaration, "int32-A"},
    };
    for (const Row& row : rows)
    {
        const char* name = row.declaration->_id.GetText();
        // Remembered before anything is bound, so that the check after the inner block can tell
        // that exactly this object is back.
        const ParametricType* real = GetParametricType(*row.declaration);
        ASSERT_NE(real, nullptr) << name;
        {
            FakeParametricType fake("test.fake", SHAPE::ELEMENT, VALUEKIND::NONE);
            // The inner block sets the lifetime: at its end bound goes first and fake second, so
            // the declaration is released before the object it was bound to disappears.
            Bound bound(*row.declaration, fake);
            EXPECT_EQ(GetParametricType(*row.declaration), &fake.Object()) << name;
            Result<DataType> made =
                InstantiateParametricType(GetParametricType(*row.declaration), DataType(&Int32Type()));
            ASSERT_TRUE(made) << name << ": " << ErrorText(made.GetError());
            EXPECT_STREQ(made.GetValue()->_id.GetText(), "test.fake<int32>") << name;
        }
        EXPECT_EQ(GetParametricType(*row.declaration), real) << name;
        // The same request as inside the block, for the same int32. It must not find the fake's
        // instance again, so both the id and the parametric type are checked.
        Result<DataType> made = InstantiateParametricType(GetParametricType(*row.declaration), DataType(&Int32Type()));
        ASSERT_TRUE(made) << name << ": " << ErrorText(made.GetError());
        EXPECT_STREQ(made.GetValue()->_id.GetText(), row.id) << name;
        EXPECT_EQ(made.GetValue()->_parametricType, real) << name;
    }
    // The library's own lookups go through the declarations too.
    Result<DataType> pointer = DataTypeLib::GetReferenceType(DataType(&Int32Type()), Int(REFERENCE_CODE::POINTER));
    ASSERT_TRUE(pointer);
    EXPECT_STREQ(pointer.GetValue()->_id.GetText(), "int32*");
}

TEST_F(ReferenceTypes, WithoutTheParametricType)
{
    // Leaves the pointer declaration without a parametric type for the length of this test. The
    // lookup must then return an error, and not an empty type that looks like success.
    Unbound unbound(g_pointerTypeDeclaration);
    Result<DataType> made = DataTypeLib::GetReferenceType(DataType(&Int32Type()), 0x10000000);
    ExpectError(made, CORE_ERROR::NULLPTR, nullptr);
    EXPECT_TRUE(IsFallbackError(made.GetError())) << "the null-return error";
}

TEST_F(ReferenceTypes, TypesOfDataValues)
{
    // The records made here outlive the test (the real sets keep theirs to the shut-down, the fakes theirs to the
    // end of the process): what they point at lives on.
    static Held errorType = Hold(PlainRecord("test.error", 8));
    static Held dataType = Hold(PlainRecord("test.data", 16, VALUEKIND::DATA));
    // The hooks are global to the process, so the previous functions are kept here and stored back
    // at the end of the test.
    auto savedError = g_dataTypeLibHooks.getErrorType.load();
    auto savedData = g_dataTypeLibHooks.getDataValueType.load();
    static const DataTypeImpl* s_error;
    static const DataTypeImpl* s_data;
    // The pointers are static so that the lambdas below can read them without a capture. They are
    // assigned apart from their declaration, so each run of the test sets them afresh.
    s_error = &errorType._type;
    s_data = &dataType._type;
    g_dataTypeLibHooks.getErrorType.store([]() -> Result<DataType> { return DataType(s_error); });
    g_dataTypeLibHooks.getDataValueType.store([]() -> Result<DataType> { return DataType(s_data); });

    DataType pointerToInt = PointerTo(DataType(&Int32Type()));
    // Two pointer levels, since the expected type is int32 itself: for a Data, pointers are
    // followed down to the value and not just one step.
    DataType pointerToPointer = PointerTo(pointerToInt);
    static Held block = Hold(PlainRecord("test.block", 16, VALUEKIND::BLOCK));
    block._type._elementType = DataType(&Int32Type());
    static Held voidResult = Hold(PlainRecord("test.resultvoid", 8, VALUEKIND::RESULT));
    // A result of void has no value besides its error, so the error type alone is expected. A
    // result of int32 needs room for both and becomes the tuple (test.error,int32), with the error
    // first.
    voidResult._type._elementType = DataTypeLib::GetVoidType();
    static Held intResult = Hold(PlainRecord("test.resultint", 16, VALUEKIND::RESULT));
    intResult._type._elementType = DataType(&Int32Type());
    static Held dataPtr = Hold(PlainRecord("test.dataptr", 16, VALUEKIND::DATAPTR));
    static Held array = Hold(PlainRecord("test.arrayobject", 8, VALUEKIND::ARRAY));
    // Carries two kinds that each have their own rule. Neither rule applies to the combination,
    // and the type is expected back unchanged.
    static Held blockResult = Hold(PlainRecord("test.both", 16, VALUEKIND::BLOCK | VALUEKIND::RESULT));
    static EntityReference iface =
        MakeRecord<EntityReference>(EntityBase::TYPE::INTERFACE, Id::FromLiteral("test.interface"));
    // Keeps the lower 28 bits and sets the top four to 3, the digit that gives the -R reference in
    // ByReferenceCode. This is where the expected test.nonvirtual-R gets its suffix.
    iface._flags = (iface._flags & 0x0FFFFFFFu) | 0x30000000u;
    static Held nonvirtual = Hold(PlainRecord("test.nonvirtual", 8, VALUEKIND::NONVIRTUAL_INTERFACE));
    // A nonvirtual interface points directly at its one definition, while the virtual one below
    // points at a null-separated list. The code is therefore read from the definition in the first
    // case and from the first list entry in the second.
    nonvirtual._type._typeArgs = &iface;
    static const EntityBase* list[] = {&iface, nullptr, &iface, nullptr};
    static Held virtualType = Hold(PlainRecord("<test.interface>", 88, VALUEKIND::VIRTUAL_INTERFACE));
    virtualType._type._typeArgs = list;

    struct Row
    {
        const char* name;
        const DataTypeImpl* type;
        const char* id;
    };
    const Row rows[] = {
        {"pointer to pointer to int32", pointerToPointer.GetPointer(), "int32"},
        {"block of int32", &block._type, "int32[]C"},
        {"result of void", &voidResult._type, "test.error"},
        {"result of int32", &intResult._type, "(test.error,int32)"},
        {"data pointer", &dataPtr._type, "test.data"},
        {"array object", &array._type, "test.arrayobject-C"},
        {"two kinds", &blockResult._type, "test.both"},
        {"interface by its code", &nonvirtual._type, "test.nonvirtual-R"},
        {"interface set by its first definition", &virtualType._type, "<test.interface>R"},
    };
    for (const Row& row : rows)
    {
        Result<DataType> found = DataTypeLib::GetDataTypeForData(DataType(row.type));
        ASSERT_TRUE(found) << row.name << ": " << ErrorText(found.GetError());
        EXPECT_STREQ(found.GetValue()->_id.GetText(), row.id) << row.name;
    }
    // A block's values go into the cowreference of the kernel's array of its elements.
    Result<DataType> ofBlock = DataTypeLib::GetDataTypeForData(DataType(&block._type));
    ASSERT_TRUE(ofBlock);
    EXPECT_EQ(ofBlock.GetValue()->_parametricType, GetParametricType(g_cowReferenceTypeDeclaration));
    EXPECT_EQ(ofBlock.GetValue()->_elementType->_parametricType, GetParametricType(g_arrayTypeDeclaration));
    EXPECT_STREQ(ofBlock.GetValue()->_elementType->_id.GetText(), "int32[]");
    // An empty type is a valid question and gets an empty answer, not an error.
    Result<DataType> none = DataTypeLib::GetDataTypeForData(DataType());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.GetValue());

    // Later tests in the same process must see the earlier hooks again and not the types made up
    // here.
    g_dataTypeLibHooks.getErrorType.store(savedError);
    g_dataTypeLibHooks.getDataValueType.store(savedData);
}

} // namespace
