// Containers, recursive containers and arrays as the real parametric types make them: ids, value kinds, generic
// containers, the resolution of recursive members, container and array values, the set's reset, member maps and
// member orders between containers, the parser's container and array texts, and allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes_fixture.h"
#include "implementation/membermap_cache_p.h"
#include "parametric_support.h"
#include "zelvo/corehooks.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errortypes.h"
#include "zelvo/objectbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;
using zelvotest::Started;

using parametrictest::IdOf;
using parametrictest::Int32Type;
using parametrictest::Int64Type;
using parametrictest::MessageOf;
using parametrictest::Object;

// A member type that lives as long as the process: the sets key their records by member addresses.
DataTypeImpl& Persistent(const std::string& id, const DataTypeImpl& pattern = Int32Type())
{
    // Nothing deletes these records. The static vector keeps them reachable, so a leak checker
    // does not count them as lost.
    static auto* kept = new std::vector<DataTypeImpl*>();
    // Copying the pattern gives a type that behaves like int32 or int64 but has its own address.
    // Containers made from it are therefore new to the set even when the member names have been
    // used before.
    auto* record = new DataTypeImpl(pattern);
    // The id takes its own copy of the text, because callers pass temporary strings that end with
    // the call.
    EXPECT_TRUE(Id::Init(record->_id, id.c_str(), true));
    kept->push_back(record);
    return *record;
}

// Interned without a copy requested by the caller; equal texts lead to the same record, which is
// what lets members be compared and ordered by record address.
InternedId Name(const char* text)
{
    InternedId name;
    EXPECT_TRUE(InternedId::InitFromCharPtr(name, text, false));
    return name;
}

std::string IdOf(const DataTypeImpl* type)
{
    return IdOf(DataType(type));
}

// Without a name the member gets an empty interned id, which makes it an anonymous member.
Member M(const DataTypeImpl& type, const char* name = nullptr)
{
    return Member{DataType(&type), name ? Name(name) : InternedId()};
}
Member M(const DataType& type, const char* name = nullptr)
{
    return Member{type, name ? Name(name) : InternedId()};
}

Result<DataType> Container(const std::vector<Member>& members)
{
    // The block only points into the caller's vector, which has to live until the call returns.
    return Object(g_containerParametricTypeDeclaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())));
}

// Members are accepted here although a valid placeholder has none; the parameter exists for the
// rows that must be refused.
Result<DataType> Placeholder(const std::vector<Int>& integers, const std::vector<Member>& members = {})
{
    return Object(g_recursiveContainerTypeDeclaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())),
                     Block<const Int>(integers.data(), Int(integers.size())));
}

// Turns a failure into a test failure with the error's text and an empty type, so a test goes on
// after it. Callers that look into the result at once need the call to have succeeded. The message
// is read only from a failed result, since a successful one has no error to ask for.
DataType Made(Result<DataType>&& made)
{
    EXPECT_TRUE(made) << (made ? "" : MessageOf(made.GetError()));
    return made ? std::move(made).GetValue() : DataType();
}

// Makes the type with a single argument, such as the array of a given element type.
DataType Of(EntityReference& declaration, const DataType& argument)
{
    return Made(InstantiateParametricType(&Object(declaration), argument));
}

// Refers into the container's own record, so the result must not be used after the last handle to
// the container is gone.
const ContainerData& DataOf(const DataType& container)
{
    return ContainerRecord::DataOf(*container);
}

// Copies the indices out so that orders can be compared as vectors; a missing order gives an empty
// one.
std::vector<Int> Order(const void* order)
{
    const auto* array = static_cast<const TupleMemberArray*>(order);
    return array ? std::vector<Int>(array->_data, array->_data + array->_count) : std::vector<Int>{};
}

// Like Order, but for member maps: entry i is the position in the target of the source's member i.
std::vector<Int> IndicesOf(const MemberMap* map)
{
    return map ? std::vector<Int>(map->GetIndices(), map->GetIndices() + map->_count) : std::vector<Int>{};
}

// Reads a placeholder's number from its integer arguments; -1 stands for any other count of
// integers than one.
Int NumberOf(const DataTypeImpl* type)
{
    const TypeArgumentIndexTable& integers = type->GetTypeArguments()->_tables[TYPE_ARGUMENT_INTEGERS];
    return integers._count == 1 ? Int(integers._data[0]) : -1;
}

// Gives the type that the container really stores, which for a recursive member is the resolved
// record and not the one passed in. The pointer carries no reference and is valid as long as the
// container is.
const DataTypeImpl* MemberType(const DataType& type, Int index)
{
    return type->GetTypeArguments()->GetMemberBlock()[index].type.GetPointer();
}

// A class of the fixture's counted component (the class tests' support starts the object system for the whole
// executable, so its helpers are not used here).
ObjectRef NewCountedObject()
{
    Id classId{};
    // The id owns a copy of its text, which is released by hand below once the class has been
    // allocated.
    EXPECT_TRUE(Id::Init(classId, "net.zelvo.test.containers.value", true));
    Class cls = Class::Adopt(ClassImpl::Alloc(classId, Int32(CLASS_KIND::NORMAL)));
    Id::ReleaseText(classId);
    // The counted component is what makes the destruction of the object observable through its
    // counter.
    for (ComponentDefinition* component : {&classesfixture::g_componentA, &classesfixture::g_componentCounted})
        EXPECT_TRUE(ClassImpl::AddComponent(cls.GetPointer(), component));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    EXPECT_TRUE(made);
    return made ? std::move(made).GetValue() : ObjectRef();
}

class Containers : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running without a started object system.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    // Constructed with the fixture object, so it exists before SetUp and stays until the test is
    // over.
    Started _started;
};

// The kinds that the empty and the typed container have in common; the tests add GENERIC_CONTAINER
// or NAMED to them.
constexpr VALUEKIND CONTAINER_KIND = VALUEKIND::CONTAINER | VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS;

// ---- Containers

TEST_F(Containers, EmptyTypedAndGenericContainers)
{
    DataType empty = Made(Container({}));
    EXPECT_EQ(IdOf(empty), "{}");
    EXPECT_EQ(empty->_valueKind, CONTAINER_KIND | VALUEKIND::GENERIC_CONTAINER);
    EXPECT_EQ(DataOf(empty)._genericContainer.GetPointer(), empty.GetPointer()) << "its own generic container";
    Result<const MemberMap*> identity0 = DataTypeLib::GetIdentityMemberMap(0);
    ASSERT_TRUE(identity0);
    // The empty container uses the shared identity map for 0 members.
    EXPECT_EQ(DataOf(empty)._memberMap, identity0.GetValue());

    DataType typed = Made(Container({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    EXPECT_EQ(IdOf(typed), "{int32 a,int64 b}");
    EXPECT_EQ(typed->_valueKind, CONTAINER_KIND | VALUEKIND::NAMED);
    EXPECT_EQ(typed->_size, 0);
    EXPECT_EQ(typed->_alignment, 0);
    // The types int32 and int64 are replaced by void, and the names and their sequence stay.
    EXPECT_EQ(IdOf(DataOf(typed)._genericContainer), "{void a,void b}");
    // The typed container has no map of its own; it is found through its generic container.
    EXPECT_EQ(DataOf(typed)._memberMap, nullptr);
    EXPECT_TRUE(DataOf(typed)._recursiveTypes.IsEmpty());

    // A first member of the void type makes a generic container: identity map, order by name record address.
    const DataType& voidType = DataTypeLib::GetVoidType();
    InternedId c = Name("c"), a = Name("a");
    DataType generic = Made(Container({Member{voidType, c}, Member{voidType, a}}));
    EXPECT_EQ(IdOf(generic), "{void c,void a}");
    // A container of void members has neither this kind nor a generic container of its own, unlike
    // the empty one, which has both.
    EXPECT_FALSE(generic->HasKind(VALUEKIND::GENERIC_CONTAINER));
    EXPECT_FALSE(DataOf(generic)._genericContainer);
    Result<const MemberMap*> identity2 = DataTypeLib::GetIdentityMemberMap(2);
    ASSERT_TRUE(identity2);
    EXPECT_EQ(DataOf(generic)._memberMap, identity2.GetValue());
    // Record addresses differ from run to run, so the expected order is worked out here: with the
    // record of "c" at the lower address it is {0, 1}, otherwise {1, 0}, since "c" is member 0.
    std::vector<Int> byAddress = c.GetRecord() < a.GetRecord() ? std::vector<Int>{0, 1} : std::vector<Int>{1, 0};
    EXPECT_EQ(Order(&DataOf(generic)._memberOrder), byAddress);

    // One instance per key; the names in another order make another container.
    EXPECT_EQ(Made(Container({M(Int32Type(), "a"), M(Int64Type(), "b")})), typed);
    DataType swapped = Made(Container({M(Int32Type(), "b"), M(Int64Type(), "a")}));
    // The types come in the same sequence and only the names are exchanged, so the names must be
    // part of the key.
    EXPECT_NE(swapped, typed);
    EXPECT_EQ(Made(Container({})), empty);
}

TEST_F(Containers, RefusedAndAcceptedMemberLists)
{
    struct Row
    {
        const char* name;
        std::vector<Member> members;
        const char* message; // null: accepted
    };
    // Anonymous members have to come before named ones. The characters refused in names are those
    // that structure the id: a member int32 named "a,int32 b" would give "{int32 a,int32 b}", the
    // same text as two members. A blank does no such harm and is accepted.
    const Row rows[] = {
        {"unnamed after named",
         {M(Int32Type(), "a"), M(Int64Type())},
         "Anonymous member after named member in {int32 a,int64}."},
        {"named after unnamed", {M(Int32Type()), M(Int64Type(), "b")}, nullptr},
        {"a blank in a name", {M(Int32Type(), "first name")}, nullptr},
        {"a comma in a name", {M(Int32Type(), "a,int32 b")}, "Illegal member name a,int32 b in type arguments."},
        {"a parenthesis in a name", {M(Int32Type(), "a)")}, "Illegal member name a) in type arguments."},
        {"a brace in a name", {M(Int32Type(), "a}")}, "Illegal member name a} in type arguments."},
        {"a member without a type",
         {Member{DataType(), Name("a")}},
         "Illegal argument: Condition type not fulfilled. "},
    };
    for (const Row& row : rows)
    {
        Result<DataType> made = Container(row.members);
        if (!row.message)
        {
            EXPECT_TRUE(made) << row.name << ": " << (made ? "" : MessageOf(made.GetError()));
            continue;
        }
        ASSERT_FALSE(made) << row.name;
        // The kind is checked as well as the text, since callers may branch on the kind.
        EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT) << row.name;
        EXPECT_EQ(MessageOf(made.GetError()), row.message) << row.name;
    }
}

// ---- Recursive containers

TEST_F(Containers, Placeholders)
{
    // One condition covers all three refusals: too few integers, too many, and a member list
    // beside a correct integer.
    const char* refused = "Illegal argument: Condition args.IsEmpty() && iargs.GetCount() == 1 not fulfilled. ";
    for (const std::vector<Int>& integers : {std::vector<Int>{}, std::vector<Int>{1, 2}})
    {
        Result<DataType> made = Placeholder(integers);
        ASSERT_FALSE(made) << integers.size();
        EXPECT_EQ(MessageOf(made.GetError()), refused) << integers.size();
    }
    Result<DataType> withMembers = Placeholder({1}, {M(Int32Type())});
    ASSERT_FALSE(withMembers);
    EXPECT_EQ(MessageOf(withMembers.GetError()), refused);

    DataType two = Made(Placeholder({2}));
    EXPECT_EQ(IdOf(two), "net.zelvo.parametrictype.recursivecontainer<2>");
    // Containing a recursive container is true for the placeholder itself too. Types built from it
    // are marked in the same way of reference, so an unresolved number can be noticed further out.
    EXPECT_TRUE(two->HasKind(VALUEKIND::RECURSIVE_CONTAINER | VALUEKIND::CONTAINS_RECURSIVE_CONTAINER));
    EXPECT_FALSE(two->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER));
    EXPECT_EQ(IdOf(two->_underlyingType), "{}") << "an unresolved placeholder stands for the empty container";
    // The same number gives the same record, so placeholders can be compared by pointer.
    EXPECT_EQ(Made(Placeholder({2})), two);

    // The parser is called with the text after the opening bracket. It reads the 2 and stops at
    // the closing bracket, which it leaves to the caller; hence the end at text + 1.
    const char* text = "2>";
    const ParametricType& object = Object(g_recursiveContainerTypeDeclaration);
    ParsedDataType parsed = object.GetInterface().parseArguments(object, text, 0);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    EXPECT_EQ(parsed.type, two);
    EXPECT_EQ(parsed.end, text + 1);
    ExpectError(object.GetInterface().convertFrom(object, DataPtr{}, ConstDataPtr{}, 0),
                CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

// The number counts containers outward from the member: 1 is the container that directly holds it,
// 2 the next one around that. When a container is made, members that refer to it are replaced by
// resolved records that point back to it.
TEST_F(Containers, RecursiveMembersResolveToTheirContainer)
{
    DataType one = Made(Placeholder({1}));
    DataType two = Made(Placeholder({2}));
    DataType three = Made(Placeholder({3}));

    // K's member of the placeholder for 1 becomes the resolved placeholder of K.
    DataType k = Made(Container({M(Int32Type(), "value"), M(one, "next")}));
    // The member keeps its number and its id; what changes is the record, which now has the
    // container as its underlying type in place of the empty one.
    const DataTypeImpl* resolved = MemberType(k, 1);
    EXPECT_TRUE(resolved->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER));
    EXPECT_EQ(NumberOf(resolved), 1);
    EXPECT_EQ(IdOf(resolved), "net.zelvo.parametrictype.recursivecontainer<1>");
    EXPECT_EQ(resolved->_underlyingType.GetPointer(), k.GetPointer());
    ASSERT_EQ(DataOf(k)._recursiveTypes.GetCount(), 2);
    // The container's list holds the very record that its member uses, not a second one.
    EXPECT_EQ(DataOf(k)._recursiveTypes[1].GetPointer(), resolved);
    // Looking up has to use the description with unresolved placeholders, otherwise a container
    // could not be found again by what it was made from.
    EXPECT_EQ(Made(Container({M(Int32Type(), "value"), M(one, "next")})), k) << "the same description finds K";
    // A resolved placeholder in a description goes back to the unresolved one.
    EXPECT_EQ(Made(Container({M(Int32Type(), "value"), M(DataType(resolved), "next")})), k);

    struct Row
    {
        const char* name;
        DataType member;
        const char* resolvedTo; // the member's element (or the member), null: unchanged
    };
    // An array counts as a level because it has a base container of its own, while a base array
    // does not. So under an array the number 1 means the array's own container and stays as it is,
    // and 2 reaches the container made here. With 3 there is no container to refer to yet.
    const Row rows[] = {
        {"base array of 1 (no level)", Of(g_baseArrayTypeDeclaration, one), "k"},
        {"array of 1 (one level)", Of(g_arrayTypeDeclaration, one), nullptr},
        {"array of 2 refers to K", Of(g_arrayTypeDeclaration, two), "k"},
        {"3 is deeper than the nesting", three, nullptr},
    };
    for (const Row& row : rows)
    {
        DataType container = Made(Container({M(row.member, "m")}));
        const DataTypeImpl* member = MemberType(container, 0);
        if (!row.resolvedTo)
        {
            EXPECT_EQ(member, row.member.GetPointer()) << row.name;
            // Two forms mean that nothing was resolved: no list at all, or a list whose last entry
            // is empty.
            EXPECT_TRUE(DataOf(container)._recursiveTypes.IsEmpty() || !DataOf(container)._recursiveTypes.GetLast())
                << row.name;
            continue;
        }
        ASSERT_NE(member, row.member.GetPointer()) << row.name;
        // The rows that resolve have an array as their member, so the placeholder sits one step
        // further in, as the array's element type.
        const DataTypeImpl* element = member->_elementType.GetPointer();
        ASSERT_NE(element, nullptr) << row.name;
        EXPECT_TRUE(element->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER)) << row.name;
        EXPECT_EQ(element->_underlyingType.GetPointer(), container.GetPointer()) << row.name;
        // Asking again with the original, unresolved member must find the same container.
        EXPECT_EQ(Made(Container({M(row.member, "m")})), container) << row.name << ": found again";
    }
}

// Containers nested three deep, each level referring out by 1 to 3; the set's reset while a resolved member type is
// still held leaves that type without a container instead of a freed one.
TEST_F(Containers, AResetLeavesAHeldResolvedTypeWithoutItsContainer)
{
    // Declared outside the block, so that it is the one handle from the nested containers that
    // survives it.
    DataType held;
    {
        DataType one = Made(Placeholder({1}));
        DataType two = Made(Placeholder({2}));
        DataType three = Made(Placeholder({3}));
        // Traced outward: "a" with 1 refers to inner itself, "b" with 2 to the container around
        // it, and "c" with 3 to the one around that. The last two can be settled only when middle
        // and outer are made.
        DataType inner = Made(Container({M(one, "a"), M(two, "b"), M(three, "c")}));
        DataType middle = Made(Container({M(inner, "inner"), M(two, "up")}));
        DataType outer = Made(Container({M(middle, "middle")}));
        const DataTypeImpl* resolvedMiddle = MemberType(outer, 0);
        // Making the outer container can't change middle, which is an instance of its own. It
        // stores another record for it instead, in which the references to the outer container are
        // resolved.
        ASSERT_NE(resolvedMiddle, middle.GetPointer());
        const DataTypeImpl* resolvedInner = MemberType(DataType(resolvedMiddle), 0);
        // Member 2 of inner is "c", the one with the number 3.
        const DataTypeImpl* toOuter = MemberType(DataType(resolvedInner), 2);
        ASSERT_TRUE(toOuter->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER));
        EXPECT_EQ(toOuter->_underlyingType.GetPointer(), outer.GetPointer()) << "3 from the inner level is the outer";
        held = DataType(toOuter);
    }
    // The reset changes the set, while the lookup gives a const object, hence the cast.
    ParametricType& object = const_cast<ParametricType&>(Object(g_containerParametricTypeDeclaration));
    object._reset(object);
    EXPECT_EQ(GetInstanceMap(object).GetCount(), 0);
    // Read through the held record: its container went with the reset.
    EXPECT_EQ(IdOf(held), "net.zelvo.parametrictype.recursivecontainer<3>");
    // The link from a resolved placeholder to its container does not keep the container alive, so
    // the reset has to clear it. The arguments and the id belong to the held record and stay
    // readable.
    EXPECT_FALSE(held->_underlyingType);
    EXPECT_EQ(NumberOf(held.GetPointer()), 3);
}

// ---- Container values

TEST_F(Containers, ValuesAreObjectsOfTheClassModel)
{
    DataType typed = Made(Container({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    Data data;
    // A container type is abstract: its values are objects behind references, so there is no
    // default value to put into a Data.
    ExpectError(typed->_initData(typed.GetPointer(), reinterpret_cast<UInt64*>(&data)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type {int32 a,int64 b}.");

    ObjectRef first = NewCountedObject();
    ObjectRef second = NewCountedObject();
    ASSERT_TRUE(first.GetPointer() && second.GetPointer());
    const void* a = first.GetPointer();
    const void* b = second.GetPointer();
    const DataTypeImpl* type = typed.GetPointer();

    EXPECT_EQ(zelvotest::Utf8(type->_toString(type, a, nullptr)), zelvotest::Utf8(first.ToString()));
    // Finds an object's entry for a method of the object interface. The tests below call it
    // directly and compare the answer with what the container type's function gives.
    auto entry = [](const void* object, Int index)
    { return GetObjectMethodEntry(object, ObjectInterface::_declaration, index); };
    const MethodEntry* isEqual = entry(a, ObjectInterface::IsEqual);
    ASSERT_TRUE(isEqual && isEqual->function);
    auto objectIsEqual = MethodFunction<ObjectInterface::IsEqualFn>(*isEqual);
    // The method expects the part of the object that implements it, so the entry's adjustment is
    // added to the object's address first. The other operand is passed as it is.
    const void* self = static_cast<const Char*>(a) + isEqual->adjustment;
    EXPECT_EQ(type->_isEqual(type, a, b, EQUALITY::DEEP), objectIsEqual(self, b, EQUALITY::DEEP));
    EXPECT_TRUE(type->_isEqual(type, a, a, EQUALITY::SHALLOW));
    const MethodEntry* hash = entry(a, ObjectInterface::GetHashCodeImpl);
    ASSERT_TRUE(hash && hash->function);
    EXPECT_EQ(type->_getHashCode(type, a), MethodFunction<ObjectInterface::GetHashCodeImplFn>(*hash)(
                                               static_cast<const Char*>(a) + hash->adjustment));
    const MethodEntry* unique = entry(a, ObjectInterface::GetUniqueHashCodeImpl);
    ASSERT_TRUE(unique && unique->function);
    UniqueHash expected = MethodFunction<ObjectInterface::GetUniqueHashCodeImplFn>(*unique)(
        static_cast<const Char*>(a) + unique->adjustment);
    UniqueHash got = type->_getUniqueHashCode(type, a);
    // Compares all the bytes of both hashes, not just one half.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(UniqueHash)), 0);

    // ReleaseInstance takes one reference; the last one destroys the object.
    Int destructs = classesfixture::g_countedDestructs;
    type->_addInstanceReference(type, a);
    type->_releaseInstance(type, a);
    EXPECT_EQ(classesfixture::g_countedDestructs.load(), destructs);
    // The two calls before this raise the count to two and bring it back to one. Disconnect hands
    // over the remaining reference, so the ObjectRef does not release the destroyed object again
    // when it goes.
    type->_releaseInstance(type, first.Disconnect());
    EXPECT_EQ(classesfixture::g_countedDestructs.load(), destructs + 1);
}

// ---- Arrays

struct FakeArray
{
    // The fakes read nothing but the count. The test objects leave this pointer null, so the array
    // type has to go through the installed table and not through the object.
    const void* operations;
    Int* data;
    Int count;
    Int capacity;
};

// Gives the new block one reference, which belongs to the caller, and reports a refused allocation
// as an out-of-memory error.
Result<void> NewFakeArray(const DataType&, void** reference)
{
    SourceLocation location{__FILE__, __LINE__, nullptr};
    void* block = HookAlloc(Int(sizeof(FakeArray)), true, &location);
    if (!block)
        return CreateOutOfMemoryError(location);
    SetReferenceCountWord(block, REFERENCE_ONE);
    *reference = block;
    return OK;
}
Int FakeCount(const void* array)
{
    return static_cast<const FakeArray*>(array)->count;
}
// The results of these functions contain the count in different ways, so a test can tell which one
// was called: for 3 elements the text is "fake 3", the hash 103 and the low half of the unique
// hash 203.
String FakeToString(const void* array, const FormatStatement*)
{
    return StringFromCString(("fake " + std::to_string(FakeCount(array))).c_str());
}
// Two different objects with equal counts are equal here, which shows that the answer comes from
// the table and not from comparing addresses.
Bool FakeIsEqual(const void* a, const void* b, EQUALITY)
{
    return FakeCount(a) == FakeCount(b);
}
UInt FakeHash(const void* array)
{
    return UInt(100 + FakeCount(array));
}
UniqueHash FakeUniqueHash(const void* array)
{
    return UniqueHash{UInt64(200 + FakeCount(array)), 0};
}
// The null slots are operations that these tests do not reach; a test that needs one has to supply
// it.
const GenericArrayOperations FAKE_ARRAYS{&NewFakeArray, nullptr,       &FakeCount,   nullptr,   nullptr,
                                         nullptr,       &FakeToString, &FakeIsEqual, &FakeHash, &FakeUniqueHash};

struct Described
{
    std::string name;
    std::string type;
    Int offset;
    Int flags;
};
// Global because the recording function is installed as a plain function pointer and ignores its
// context argument. Tests clear it before they use it.
std::vector<Described> g_described;

Result<void> Record(void*, const Char* name, const DataType& type, Int offset, Int flags)
{
    g_described.push_back({name, IdOf(type), offset, flags});
    return OK;
}

class Arrays : public Containers
{
protected:
    void SetUp() override
    {
        // An ASSERT that fails in here returns only from the base SetUp, so the exchange below
        // still takes place and _previous is always filled when TearDown runs.
        Containers::SetUp();
        _previous = g_dataTypeLibHooks.arrays.exchange(&FAKE_ARRAYS);
    }
    // Restores the table from before the test, also after a test that has stored null in the hook
    // itself.
    void TearDown() override { g_dataTypeLibHooks.arrays.store(_previous); }

    const GenericArrayOperations* _previous = nullptr;
};

// An array type is built around a container with one anonymous member, the element type, and takes
// its type arguments from it. The test checks the record's fields and that a second request finds
// the same record.
TEST_F(Arrays, InstanceRecord)
{
    DataType array = Of(g_arrayTypeDeclaration, DataType(&Int32Type()));
    EXPECT_EQ(IdOf(array), "int32[]");
    EXPECT_EQ(array->_size, 32);
    EXPECT_EQ(array->_alignment, 8);
    EXPECT_EQ(array->_valueKind, VALUEKIND::ARRAY | VALUEKIND::ABSTRACT | VALUEKIND::ELEMENT_TYPE_AS_ARG);
    EXPECT_EQ(array->_elementType.GetPointer(), &Int32Type());
    EXPECT_EQ(IdOf(array->_auxiliaryType), "{int32}");
    // A comparison of pointers: the arguments are one object used by both types, not equal copies.
    EXPECT_EQ(array->GetTypeArguments(), array->_auxiliaryType->GetTypeArguments()) << "shared with the container";
    EXPECT_EQ(array->_defaultValue, nullptr);
    EXPECT_EQ(Of(g_arrayTypeDeclaration, DataType(&Int32Type())), array);
    Data data;
    ExpectError(array->_initData(array.GetPointer(), reinterpret_cast<UInt64*>(&data)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type int32[].");
}

TEST_F(Arrays, ValuesGoThroughTheArrayTable)
{
    DataType array = Of(g_arrayTypeDeclaration, DataType(&Int32Type()));
    const DataTypeImpl* type = array.GetPointer();
    // Objects on the stack with no operations are enough here, since the functions of the fake
    // table look at the count only.
    FakeArray empty{nullptr, nullptr, 0, 0};
    FakeArray full{nullptr, nullptr, 3, 3};
    FakeArray other{nullptr, nullptr, 3, 3};
    struct Row
    {
        const char* name;
        const void* a;
        const void* b;
        Bool equal;
    };
    // A null object on either side is an empty array, and it is never called through.
    const Row rows[] = {
        {"null, null", nullptr, nullptr, true},     {"null, empty", nullptr, &empty, true},
        {"empty, null", &empty, nullptr, true},     {"null, non-empty", nullptr, &full, false},
        {"non-empty, null", &full, nullptr, false}, {"same counts", &full, &other, true},
        {"other counts", &full, &empty, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(type->_isEqual(type, row.a, row.b, EQUALITY::DEEP), row.equal) << row.name;
    EXPECT_EQ(zelvotest::Utf8(type->_toString(type, nullptr, nullptr)), "nullptr");
    EXPECT_EQ(zelvotest::Utf8(type->_toString(type, &full, nullptr)), "fake 3");
    EXPECT_EQ(type->_getHashCode(type, &full), UInt(103));
    // A null array has the hash 0 without the table being asked; the fake would have answered at
    // least 100.
    EXPECT_EQ(type->_getHashCode(type, nullptr), UInt(0));
    EXPECT_EQ(type->_getUniqueHashCode(type, &full).low, UInt64(203));
    {
        // Comparing arrays by order is not available: the call writes one line to the output and
        // answers that the values can't be compared. The capture keeps that line out of the test's
        // own output and lets it be counted.
        zelvotest::OutputCapture capture;
        EXPECT_EQ(type->_compare(type, &full, &other), COMPARERESULT::INCOMPARABLE);
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith("Stop: Not implemented.").size(), size_t(1));
    }

    auto previous = g_dataTypeHooks.describeElement.exchange(&Record);
    g_described.clear();
    EXPECT_TRUE(type->_describeIO(type, nullptr));
    // The hook goes back before the ASSERT that follows, which could leave the test early.
    g_dataTypeHooks.describeElement.store(previous);
    ASSERT_EQ(g_described.size(), size_t(1));
    EXPECT_EQ(g_described[0].name, "_content");
    EXPECT_EQ(g_described[0].type, "int32");
    EXPECT_EQ(g_described[0].offset, 0);
    EXPECT_EQ(g_described[0].flags, 2048);

    // A fresh object whose factory reference was given back.
    Result<void*> fresh = type->_newInstance(type);
    ASSERT_TRUE(fresh);
    ASSERT_NE(fresh.GetValue(), nullptr);
    // The factory gave the block one reference and the type's function took it away again, so the
    // caller receives an object that nobody holds yet. It has to be freed directly, as there is no
    // reference whose release would do it.
    EXPECT_EQ(ReferenceCountWord(fresh.GetValue()), UInt64(0));
    HookFree(fresh.GetValue());
    // Without a table the type can't make an instance and has to say so with an error. TearDown
    // puts the real table back.
    g_dataTypeLibHooks.arrays.store(nullptr);
    ExpectError(type->_newInstance(type), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

TEST_F(Arrays, MemberOrderAndMapsOfAnArrayAreThoseOfItsBaseContainer)
{
    DataType array = Of(g_arrayTypeDeclaration, DataType(&Int32Type()));
    // A reference into the array's record, so the array handle has to stay alive while it is used.
    const DataType& base = array->_auxiliaryType;
    // The path is from the array to its base container, then to the generic container of that,
    // where the order is kept. Equal addresses show that no copy is made on the way.
    EXPECT_EQ(DataTypeLib::GetMemberOrder(array), &DataOf(DataOf(base)._genericContainer)._memberOrder);
    EXPECT_EQ(Order(DataTypeLib::GetMemberOrder(array)), std::vector<Int>{0});
    // Its member maps are those of its base container.
    Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(array, base);
    ASSERT_TRUE(map) << MessageOf(map.GetError());
    // The array and its base container have the same generic container, so the map between them is
    // its identity map.
    EXPECT_EQ(map.GetValue(), DataOf(DataOf(base)._genericContainer)._memberMap);
    // A generic container with members answers its own order.
    const DataType& voidType = DataTypeLib::GetVoidType();
    DataType generic = Made(Container({Member{voidType, Name("x")}, Member{voidType, Name("y")}}));
    EXPECT_EQ(DataTypeLib::GetMemberOrder(generic), &DataOf(generic)._memberOrder);
    EXPECT_EQ(Order(DataTypeLib::GetMemberOrder(generic)).size(), size_t(2));
    DataType empty = Made(Container({}));
    EXPECT_EQ(DataTypeLib::GetMemberOrder(empty), &DataOf(empty)._memberOrder);
}

// ---- Member maps

TEST_F(Containers, MemberMapsBetweenContainers)
{
    DataType k = Made(Container({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    // Remembered to show that a request with equal types is answered by the identity map before
    // the cache is touched.
    const MemberMapCache* before = DataOf(DataOf(k)._genericContainer)._memberMapCache.load();
    Result<const MemberMap*> self = DataTypeLib::GetMemberMapOfTypes(k, k);
    ASSERT_TRUE(self);
    EXPECT_EQ(self.GetValue(), DataOf(DataOf(k)._genericContainer)._memberMap);
    EXPECT_EQ(DataOf(DataOf(k)._genericContainer)._memberMapCache.load(), before) << "the cache is left alone";

    struct Row
    {
        const char* name;
        std::vector<Member> source;
        std::vector<Member> target;
        // Position i belongs to source member i. In the first row "a" is the third member of the
        // target and "b" its first, which gives {2, 0}.
        std::vector<Int> indices;
        const char* message; // set: the error's message
    };
    // Anonymous members are matched by position whatever their types are, so int32 may meet int64.
    // A target with one anonymous member takes them all, as in {0, 0}. With three against two the
    // third has no partner and the request fails. In the error for a missing name the source
    // appears in its generic form.
    const Row rows[] = {
        {"by name",
         {M(Int32Type(), "a"), M(Int32Type(), "b")},
         {M(Int32Type(), "b"), M(Int32Type(), "c"), M(Int32Type(), "a")},
         {2, 0},
         nullptr},
        {"unnamed onto unnamed", {M(Int32Type()), M(Int64Type())}, {M(Int64Type()), M(Int32Type())}, {0, 1}, nullptr},
        {"unnamed onto one unnamed", {M(Int32Type()), M(Int64Type())}, {M(Int64Type())}, {0, 0}, nullptr},
        {"a missing name",
         {M(Int32Type(), "c")},
         {M(Int32Type(), "a")},
         {},
         "Member c of {void c} not found in {int32 a}."},
        {"an unnamed member without a partner",
         {M(Int32Type()), M(Int32Type()), M(Int32Type())},
         {M(Int64Type()), M(Int64Type())},
         {},
         "Illegal argument: Condition UInt(idx) < UInt(rta.count) && rta[idx].name.IsEmpty() not fulfilled. "},
    };
    for (const Row& row : rows)
    {
        DataType source = Made(Container(row.source));
        DataType target = Made(Container(row.target));
        Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(source, target);
        if (row.message)
        {
            ASSERT_FALSE(map) << row.name;
            EXPECT_EQ(MessageOf(map.GetError()), row.message) << row.name;
            continue;
        }
        ASSERT_TRUE(map) << row.name << ": " << MessageOf(map.GetError());
        EXPECT_EQ(IndicesOf(map.GetValue()), row.indices) << row.name;
        // The second request must give the same address: callers may keep the pointer, and the map
        // is not computed again.
        Result<const MemberMap*> again = DataTypeLib::GetMemberMapOfTypes(source, target);
        ASSERT_TRUE(again) << row.name;
        EXPECT_EQ(again.GetValue(), map.GetValue()) << row.name << ": the same map pointer";
    }

    DataType tuple = Made(GetParametricType(g_tupleParametricTypeDeclaration)->Instantiate({}));
    struct Refusal
    {
        const char* name;
        DataType a;
        DataType b;
        const char* message;
    };
    const DataType& voidType = DataTypeLib::GetVoidType();
    // Its only member has the void type, so it has no generic container from which a map could be
    // made, and that is the last refusal below.
    DataType generic = Made(Container({Member{voidType, Name("a")}}));
    const Refusal refusals[] = {
        {"a missing type", k, DataType(), "Illegal argument: Condition staticType && runtimeType not fulfilled. "},
        {"not a container", k, tuple,
         "Illegal argument: Condition (staticType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER "
         "&& (runtimeType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER not fulfilled. "},
        {"no generic container", generic, k, "Illegal argument: Condition s && r not fulfilled. "},
    };
    for (const Refusal& refusal : refusals)
    {
        Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(refusal.a, refusal.b);
        ASSERT_FALSE(map) << refusal.name;
        EXPECT_EQ(MessageOf(map.GetError()), refusal.message) << refusal.name;
    }
}

// Two threads compute the same map: one cache, one entry, one map.
TEST_F(Containers, TwoThreadsShareOneCacheAndOneEntry)
{
    for (int round = 0; round < 20; ++round)
    {
        // A new member type in each round makes the two containers new as well, so the threads do
        // not just find those of the round before.
        DataTypeImpl& x = Persistent("test.race.x" + std::to_string(round));
        DataType source = Made(Container({M(x, "p"), M(x, "q")}));
        DataType target = Made(Container({M(x, "q"), M(x, "p")}));
        const MemberMap* maps[2] = {};
        zelvotest::RunTogether(2,
                               [&](int t)
                               {
                                   Result<const MemberMap*> map = DataTypeLib::GetMemberMapOfTypes(source, target);
                                   // Each thread writes its own element, so the array needs no
                                   // lock; it is read after both have finished.
                                   maps[t] = map ? map.GetValue() : nullptr;
                               });
        ASSERT_NE(maps[0], nullptr);
        EXPECT_EQ(maps[0], maps[1]) << round;
        // In the target "p" is member 1 and "q" is member 0.
        EXPECT_EQ(IndicesOf(maps[0]), (std::vector<Int>{1, 0}));
        // The cache belongs to the target's generic container, not to the source's.
        const MemberMapCache* cache = DataOf(DataOf(target)._genericContainer)._memberMapCache.load();
        ASSERT_NE(cache, nullptr);
        // When both threads have computed the map, only one may be entered; the count would
        // otherwise be 2.
        EXPECT_EQ(cache->count.load(), 1) << round;
    }
}

// Threads that make the same container with a recursive member at once: one instance, whose recursive member is
// resolved to it; the records of the threads that lost are destroyed with their resolved records.
TEST_F(Containers, ThreadsShareOneRecursiveContainer)
{
    // One placeholder serves all rounds and threads, since resolving makes new records and leaves
    // it unchanged.
    DataType one = Made(Placeholder({1}));
    for (int round = 0; round < 10; ++round)
    {
        DataTypeImpl& value = Persistent("test.race.value" + std::to_string(round));
        constexpr int THREADS = 8;
        // Sized before the threads start, so that each one assigns to an element of its own and
        // the vector never grows under them.
        std::vector<DataType> made(THREADS);
        zelvotest::RunTogether(THREADS,
                               [&](int t)
                               {
                                   Result<DataType> container = Container({M(value, "v"), M(one, "next")});
                                   if (container)
                                       made[size_t(t)] = std::move(container).GetValue();
                               });
        ASSERT_TRUE(made[0]) << round;
        for (int t = 1; t < THREADS; ++t)
            EXPECT_EQ(made[size_t(t)], made[0]) << round << " thread " << t;
        // The member of the shared instance must point back to that instance and not to the record
        // of a thread that lost, which is gone by now.
        EXPECT_EQ(MemberType(made[0], 1)->_underlyingType.GetPointer(), made[0].GetPointer()) << round;
    }
}

// ---- The parser and named tuples

TEST_F(Arrays, TheParserMakesRealContainersAndArrays)
{
    for (const char* text : {"{int32 a,int64 b}", "int32*[]", "{}", "int32[]"})
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
        ASSERT_FALSE(parsed.error) << text << ": " << MessageOf(parsed.error);
        EXPECT_EQ(IdOf(parsed.type), text);
    }
    ParsedDataType pointers = DataTypeLib::ParseDataType("int32*[]");
    ASSERT_TRUE(pointers.type);
    EXPECT_TRUE(pointers.type->HasKind(VALUEKIND::ARRAY));
    EXPECT_EQ(IdOf(pointers.type->_elementType), "int32*");
    // Another way to write the array of pointers; both texts must lead to one record, not to two
    // equal ones.
    ParsedDataType star = DataTypeLib::ParseDataType("int32[*]");
    ASSERT_FALSE(star.error) << MessageOf(star.error);
    EXPECT_EQ(star.type, pointers.type) << "the record of int32*[]";
    // A letter straight after the closing brace is not part of any container text and has to be
    // refused, not skipped.
    for (const char* text : {"{int32 a}s", "{int32 a}a"})
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
        EXPECT_TRUE(parsed.error) << text;
    }
}

// Its storage has room for two members, the number that FillPair writes and returns.
constinit NamedTupleMembers<2> g_pair{};

Int FillPair(Member* storage, NamedTupleMemberRecord&)
{
    storage[0].type = DataType(&Int32Type());
    // The callback can report only a count, so the result of the interning is discarded
    // explicitly.
    static_cast<void>(InternedId::InitFromCharPtr(storage[0].name, "x", true));
    storage[1].type = DataType(&Int64Type());
    static_cast<void>(InternedId::InitFromCharPtr(storage[1].name, "y", true));
    return 2;
}

TEST_F(Containers, NamedTupleMembersGetRealTupleAndContainerTypes)
{
    // The call fills the members through the callback and then makes both types from them; its
    // answer is the callback's count.
    EXPECT_EQ(DataTypeLib::PrivateGetNamedTupleMembers(g_kernelModule, g_pair, &FillPair), 2);
    EXPECT_EQ(IdOf(g_pair._tupleType), "(int32 x,int64 y)");
    EXPECT_EQ(IdOf(g_pair._containerType), "{int32 x,int64 y}");
    // The pointer is tested first, so that a missing type fails the check and is not dereferenced.
    EXPECT_TRUE(g_pair._containerType && IsContainerRecord(*g_pair._containerType));
}

// ---- Allocation failures

// Every allocation of a new typed container (generic container, member map order, type arguments) and of one with a
// recursive member (the resolved record, the recursive types) fails once in turn: out of memory each time until the
// step that succeeds, the container set unchanged by a failure, and nothing leaks (LeakSanitizer).
TEST_F(Containers, AllocationFailureAtEveryStep)
{
    for (Bool recursive : {false, true})
    {
        Bool succeeded = false;
        Int failures = 0;
        Int grownOnFailure = 0;
        // Step n lets allocation n of the call fail. Once n is greater than the number of
        // allocations the call makes, it succeeds and the loop ends. The limit of 300 stops the
        // loop if that never happens.
        for (int step = 1; step < 300 && !succeeded; ++step)
        {
            // New ids in each step, because a container that is already in the set would be found
            // without most of the allocations being made.
            std::string id = std::string("test.fail.container") + (recursive ? "r" : "") + std::to_string(step);
            DataTypeImpl& first = Persistent(id + "a");
            DataTypeImpl& second = Persistent(id + "b", Int64Type());
            std::vector<Member> members{M(first, "x"), M(second, "y")};
            // Made before the failures are switched on, so that the counted allocations belong to
            // the container alone.
            Result<DataType> placeholder = Placeholder({1});
            ASSERT_TRUE(placeholder);
            if (recursive)
                members.push_back(M(placeholder.GetValue(), "next"));
            const HashMapBase& set = GetInstanceMap(Object(g_containerParametricTypeDeclaration));
            Int before = set.GetCount();
            Result<DataType> made = [&]
            {
                // Ends with the lambda, so the checks and messages that follow can allocate
                // normally.
                zelvotest::FailingAllocation failing(step);
                return Container(members);
            }();
            // A failed container leaves no entry of its own; the generic container of its names may stay, a valid
            // instance that every later step shares (its names are the same), so it is made once over all steps.
            if (made)
            {
                // At least one entry more: the container itself, and its generic container too if
                // no earlier step has left that behind.
                EXPECT_GE(set.GetCount(), before + 1) << recursive << " step " << step;
            }
            else
                grownOnFailure += set.GetCount() - before;
            if (made)
            {
                succeeded = true;
                if (recursive)
                {
                    EXPECT_TRUE(MemberType(made.GetValue(), 2)->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER));
                }
                continue;
            }
            ++failures;
            EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::OUT_OF_MEMORY) << recursive << " step " << step;
        }
        EXPECT_TRUE(succeeded) << recursive;
        // Shows that failures really hit several different allocations and that the loop did not
        // succeed at once.
        EXPECT_GT(failures, 3) << recursive;
        // For instance, the first step that fails after the generic container was made adds 1, and
        // later failing steps find that container and add 0. Both passes of the outer loop count
        // for themselves, since the member "next" gives the recursive one a different generic
        // container.
        EXPECT_LE(grownOnFailure, 1) << recursive << ": failed steps left only the shared generic container";
    }
}

} // namespace
