// Intersections and unions as the kernel's objects make them: the canonical form of a set (a single type, flattening,
// subsumption, the member order), the instance record, the base-of relations, the argument checks, the argument
// text and the round trip of their ids through the type-string parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/internedid.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registration.h"
#include "zelvo_test/expecterror.h"

#include "parametric_support.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;

// Interface entities of the fixture types: Z; A derived from Z; B derived from A; C derived from Z; E derived from A
// and C; D on its own.
EntityReference Interface(const char* id)
{
    EntityReference record = MakeRecord<EntityReference>(EntityBase::TYPE::INTERFACE, Id{});
    EXPECT_TRUE(Id::Init(record._id, id, false));
    return record;
}
EntityReference g_a = Interface("test.a");
EntityReference g_b = Interface("test.b");
EntityReference g_c = Interface("test.c");
EntityReference g_d = Interface("test.d");
EntityReference g_e = Interface("test.e");
EntityReference g_z = Interface("test.z");
// The key list, a null end, the complete list in id order, a null end.
const EntityBase* const g_listA[] = {&g_a, nullptr, &g_a, &g_z, nullptr};
const EntityBase* const g_listB[] = {&g_b, nullptr, &g_a, &g_b, &g_z, nullptr};
const EntityBase* const g_listC[] = {&g_c, nullptr, &g_c, &g_z, nullptr};
const EntityBase* const g_listD[] = {&g_d, nullptr, &g_d, nullptr};
const EntityBase* const g_listE[] = {&g_e, nullptr, &g_a, &g_c, &g_e, &g_z, nullptr};
const EntityBase* const g_listZ[] = {&g_z, nullptr, &g_z, nullptr};

const DataTypeImpl& InterfaceType(const char* id, const EntityBase* const* list)
{
    DataTypeImpl& type = Persistent(id, VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::ABSTRACT);
    type._typeArgs = const_cast<const EntityBase**>(list);
    return type;
}
const DataTypeImpl& A = InterfaceType("test.a", g_listA);
const DataTypeImpl& B = InterfaceType("test.b", g_listB);
const DataTypeImpl& C = InterfaceType("test.c", g_listC);
const DataTypeImpl& D = InterfaceType("test.d", g_listD);
const DataTypeImpl& E = InterfaceType("test.e", g_listE);
const DataTypeImpl& Z = InterfaceType("test.z", g_listZ);

// A member of a set: a type, or a set made first, with an optional name.
struct Argument
{
    DataType type;
    const char* name = nullptr;

    Argument(const DataTypeImpl& t, const char* n = nullptr) : type(&t), name(n) {}
    Argument(DataType t, const char* n = nullptr) : type(std::move(t)), name(n) {}
};

std::vector<Member> MembersFrom(const std::vector<Argument>& arguments)
{
    std::vector<Member> members;
    for (const Argument& argument : arguments)
    {
        InternedId name;
        if (argument.name)
        {
            EXPECT_TRUE(InternedId::InitFromCharPtr(name, argument.name, true));
        }
        members.push_back(Member{argument.type, std::move(name)});
    }
    return members;
}

Result<DataType> Try(bool intersection, const std::vector<Argument>& arguments, std::vector<Int> integers = {})
{
    std::vector<Member> members = MembersFrom(arguments);
    return Object(intersection ? g_intersectionTypeDeclaration : g_unionTypeDeclaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())),
                     Block<const Int>(integers.data(), Int(integers.size())));
}

DataType Set(bool intersection, const std::vector<Argument>& arguments)
{
    Result<DataType> made = Try(intersection, arguments);
    EXPECT_TRUE(made) << (made ? "" : MessageOf(made.GetError()));
    return made ? made.GetValue() : DataType();
}
DataType All(const std::vector<Argument>& arguments)
{
    return Set(true, arguments);
}
DataType Any(const std::vector<Argument>& arguments)
{
    return Set(false, arguments);
}

using Sets = Parametric;

TEST_F(Sets, SetsThatComeDownToOneTypeAreThatType)
{
    struct Row
    {
        const char* what;
        bool intersection;
        std::vector<Argument> members;
        const DataTypeImpl* expected;
    };
    const Row rows[] = {
        {"the intersection of one type", true, {A}, &A},
        {"the union of one type", false, {A}, &A},
        {"one named type", true, {{A, "x"}}, &A},
        {"the intersection of a base and a derived type", true, {A, B}, &B},
        {"the union of a base and a derived type", false, {A, B}, &A},
        {"the intersection, the other way", true, {B, A}, &B},
        {"the union, the other way", false, {B, A}, &A},
        {"a type twice", true, {A, A}, &A},
        {"a type twice, the union", false, {A, A}, &A},
        {"a chain, the intersection", true, {A, Z, B}, &B},
        {"a chain, the union", false, {A, Z, B}, &Z},
        {"a type derived from both", true, {A, E, C}, &E},
    };
    for (const Row& row : rows)
    {
        Result<DataType> made = Try(row.intersection, row.members);
        ASSERT_TRUE(made) << row.what;
        EXPECT_EQ(made.GetValue().GetPointer(), row.expected) << row.what << ": " << IdOf(made.GetValue());
    }
}

TEST_F(Sets, NestedSetsFlattenAndMembersSort)
{
    DataType nested = All({A, All({C, D})});
    EXPECT_EQ(IdOf(nested), "net.zelvo.parametrictype.intersection<test.a,test.c,test.d>");
    EXPECT_EQ(MembersOf(nested), "test.a,test.c,test.d");
    EXPECT_EQ(All({D, C, A}), nested) << "one instance for the set, whatever the order and nesting";
    EXPECT_EQ(All({All({D, A}), C}), nested);
    EXPECT_EQ(Any({A, Any({C, D})}), Any({D, C, A}));
    EXPECT_EQ(MembersOf(Any({D, C, A})), "test.a,test.c,test.d");

    // Flattened members are subsumed like the others; a set of the other kind stays one member.
    EXPECT_EQ(MembersOf(All({B, All({A, C})})), "test.b,test.c");
    DataType mixed = All({A, Any({C, D})});
    EXPECT_EQ(IdOf(mixed),
              "net.zelvo.parametrictype.intersection<net.zelvo.parametrictype.union<test.c,test.d>,test.a>");
}

TEST_F(Sets, TheFirstOfEqualTypesStaysAndNamedMembersSortLast)
{
    DataType namedFirst = All({{A, "x"}, A, C});
    EXPECT_EQ(MembersOf(namedFirst), "test.c,test.a x");
    EXPECT_EQ(IdOf(namedFirst), "net.zelvo.parametrictype.intersection<test.c,test.a>") << "no names in the id";
    DataType unnamedFirst = All({A, {A, "x"}, C});
    EXPECT_EQ(MembersOf(unnamedFirst), "test.a,test.c");
    EXPECT_NE(namedFirst, unnamedFirst);

    // Names decide before types; equal names order by the type's id.
    EXPECT_EQ(MembersOf(Any({{C, "x"}, {A, "y"}, D})), "test.d,test.c x,test.a y");
    EXPECT_EQ(MembersOf(Any({{D, "x"}, {C, "x"}})), "test.c x,test.d x");
    EXPECT_EQ(MembersOf(Any({{D, "ab"}, {C, "a"}})), "test.c a,test.d ab") << "a text that begins the other first";
}

TEST_F(Sets, AnInstanceIsAnAbstractTypeWithoutValues)
{
    DataType both = Any({C, A});
    ASSERT_TRUE(both);
    EXPECT_EQ(IdOf(both), "net.zelvo.parametrictype.union<test.a,test.c>");
    EXPECT_EQ(both->_size, 0);
    EXPECT_EQ(both->_alignment, 0);
    EXPECT_EQ(both->_valueKind, VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS);
    EXPECT_EQ(both->_flags, 0u);
    EXPECT_FALSE(both->_underlyingType);
    EXPECT_FALSE(both->_elementType);
    EXPECT_EQ(both->_defaultValue, nullptr);
    EXPECT_EQ(both->_parametricType, &Object(g_unionTypeDeclaration));
    EXPECT_EQ(Any({A, C}), both);
    EXPECT_NE(All({A, C}), both);

    Data value;
    ExpectError(Data::Init(value, both), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type net.zelvo.parametrictype.union<test.a,test.c>.");
}

TEST_F(Sets, Relations)
{
    const DataType all = All({A, C});
    const DataType any = Any({A, C});
    struct Row
    {
        const char* what;
        DataType a;
        DataType b;
        bool expected;
    };
    const Row rows[] = {
        {"both members are bases of E", all, DataType(&E), true},
        {"C is no base of B", all, DataType(&B), false},
        {"C is no base of A", all, DataType(&A), false},
        {"A is the same as a member", DataType(&A), all, true},
        {"C is the same as a member", DataType(&C), all, true},
        {"Z is a base of a member", DataType(&Z), all, true},
        {"B is a base of no member", DataType(&B), all, false},
        {"D is a base of no member", DataType(&D), all, false},
        {"A is a base of B", any, DataType(&B), true},
        {"A and C are bases of E", any, DataType(&E), true},
        {"no member is a base of D", any, DataType(&D), false},
        {"no member is a base of Z", any, DataType(&Z), false},
        {"Z is a base of both members", DataType(&Z), any, true},
        {"A is no base of C", DataType(&A), any, false},
        {"E is a base of neither", DataType(&E), any, false},
        {"the union of two is a base of their intersection", any, all, true},
        {"the intersection is no base of the union", all, any, false},
        {"the same instance", all, all, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DataType::IsBaseOfOrSame(row.a, row.b, 0), row.expected) << row.what;
}

TEST_F(Sets, ArgumentChecks)
{
    const char* counts = "Illegal argument: Condition args.IsPopulated() && iargs.IsEmpty() not fulfilled. ";
    struct Row
    {
        const char* what;
        bool intersection;
        std::vector<Argument> members;
        std::vector<Int> integers;
        const char* message;
    };
    const Row rows[] = {
        {"no type argument", true, {}, {}, counts},
        {"no type argument, the union", false, {}, {}, counts},
        {"an integer argument", true, {A, C}, {1}, counts},
        {"an integer argument with one type", false, {A}, {1}, counts},
        {"a member without type", true, {A, DataType()}, {}, "Illegal argument: Condition m.type not fulfilled. "},
        {"only a member without type", false, {DataType()}, {}, "Illegal argument: Condition m.type not fulfilled. "},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(zelvotest::ErrorMatches(Try(row.intersection, row.members, row.integers),
                                            CORE_ERROR::ILLEGAL_ARGUMENT, row.message))
            << row.what;
}

TEST_F(Sets, ArgumentTextEndsAtTheClosingBracket)
{
    struct Row
    {
        EntityReference* declaration;
        const char* text;
        Int end;
        const char* id;
    };
    const Row rows[] = {
        {&g_intersectionTypeDeclaration, "int32,int64>", 11, "net.zelvo.parametrictype.intersection<int32,int64>"},
        {&g_unionTypeDeclaration, "int64,int32>>", 11, "net.zelvo.parametrictype.union<int32,int64>"},
        {&g_unionTypeDeclaration, "int32>", 5, "int32"},
    };
    for (const Row& row : rows)
    {
        const ParametricType& object = Object(*row.declaration);
        ParsedDataType parsed = object.GetInterface().parseArguments(object, row.text, 0);
        ASSERT_FALSE(parsed.error) << row.text << ": " << MessageOf(parsed.error);
        EXPECT_EQ(parsed.end, row.text + row.end) << row.text;
        EXPECT_EQ(IdOf(parsed.type), row.id) << row.text;
    }
    const ParametricType& intersection = Object(g_intersectionTypeDeclaration);
    ParsedDataType open = intersection.GetInterface().parseArguments(intersection, "int32,int64", 0);
    EXPECT_TRUE(zelvotest::ErrorMatches(open.error, CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal member in int32,int64."));
    EXPECT_FALSE(open.type);
    ParsedDataType missing = intersection.GetInterface().parseArguments(intersection, "int32,nothere>", 0);
    EXPECT_TRUE(IsUnregisteredDataTypeError(missing.error)) << "the parser's error, unchanged";
}

TEST_F(Sets, IdsParseBackToTheirInstances)
{
    InternedId n;
    ASSERT_TRUE(InternedId::InitFromCharPtr(n, "n", true));
    const Member generic[] = {Member{DataType(&Int32Type()), {}}, Member{DataType(&Int64Type()), n}};
    Result<DataType> instantiation =
        Object(g_genericInstantiationTypeDeclaration).Instantiate(Block<const Member>(generic));
    ASSERT_TRUE(instantiation);
    const DataType instances[] = {
        All({Int32Type(), Int64Type()}),
        Any({Int64Type(), Int32Type()}),
        All({Int32Type(), Any({Int64Type(), Make(g_pointerTypeDeclaration, Int32Type())})}),
        Any({Int64Type(), instantiation.GetValue()}),
    };
    for (const DataType& instance : instances)
    {
        ASSERT_TRUE(instance);
        const char* id = instance->_id.GetText();
        ParsedDataType parsed = DataTypeLib::ParseDataType(id);
        ASSERT_FALSE(parsed.error) << id << ": " << MessageOf(parsed.error);
        EXPECT_EQ(parsed.type, instance) << id;
        EXPECT_EQ(parsed.end, id + std::strlen(id)) << id;
    }
}

} // namespace
