// Function types and generic instantiations as the kernel's objects make them: their class tables and sets, the
// records they build from the function reference type and from the generic type, their keys, their argument checks,
// the argument text of generic instantiations and the round trip of their ids through the type-string parser.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/datatypelib.h"
#include "zelvo/genericfunction.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"

#include "parametric_support.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;

// The value kind bits that an instance doesn't take over from its generic type. The expected kinds
// below clear this mask from the generic type's bits and then add GENERIC_INSTANTIATION, so the
// mask has to agree with the one the kernel applies.
constexpr VALUEKIND DROPPED_BY_INSTANTIATION = VALUEKIND(0xcffbf407ffe019c7);

// A failed interning is recorded as a non-fatal test failure, and the caller goes on with whatever
// id is left in name. Worker threads call this too.
InternedId Name(const char* text)
{
    InternedId name;
    EXPECT_TRUE(InternedId::InitFromCharPtr(name, text, true));
    return name;
}

// The blocks are formed from the start and length of the initializer lists. Those arrays live
// until the end of the caller's full expression, which covers the call to Instantiate.
Result<DataType> Instantiate(EntityReference& declaration, std::initializer_list<Member> members,
                             std::initializer_list<Int> integers = {})
{
    return Object(declaration)
        .Instantiate(Block<const Member>(members.begin(), Int(members.size())),
                     Block<const Int>(integers.begin(), Int(integers.size())));
}

// Reports an error with its message but doesn't stop the test; the caller then gets an empty
// DataType, which must be checked before its fields are read.
DataType Made(EntityReference& declaration, std::initializer_list<Member> members)
{
    Result<DataType> made = Instantiate(declaration, members);
    EXPECT_TRUE(made) << (made ? "" : MessageOf(made.GetError()));
    return made ? made.GetValue() : DataType();
}

// Without a name the member carries a default InternedId, which marks it as anonymous. The member
// refers to the type by address, so the type has to outlive whatever instance is made from it.
Member Of(const DataTypeImpl& type, const char* name = nullptr)
{
    return Member{DataType(&type), name ? Name(name) : InternedId()};
}

// Empty after a failure, like the result of Made, so the test asserts it before reading size or
// operations.
DataType FunctionRef()
{
    Result<DataType> type = GetDataTypeOfFunctionRef();
    EXPECT_TRUE(type);
    return type ? type.GetValue() : DataType();
}

// The 22 operation slots, which follow the default value pointer to the end of the common part.
bool SameOperations(const DataTypeImpl& a, const DataTypeImpl& b)
{
    // Everything from _construct to the end of the structure is compared as raw bytes, so a field
    // added behind the slots would take part as well. The default value pointer lies before the
    // start and is left out, which lets a function type match the reference type although its
    // default value is its own.
    constexpr size_t start = offsetof(DataTypeImpl, _construct);
    return std::memcmp(reinterpret_cast<const char*>(&a) + start, reinterpret_cast<const char*>(&b) + start,
                       sizeof(DataTypeImpl) - start) == 0;
}

using Functions = Parametric;
using Instantiations = Parametric;

// ---- Objects

// First in the file: no reset has emptied the sets since the object system's first start sized them.
TEST_F(Functions, ClassTablesAndSets)
{
    struct Row
    {
        EntityReference* declaration;
        const char* name;
    };
    const Row rows[] = {
        {&g_functionParametricTypeDeclaration, "zelvo::FunctionTypeImpl"},
        {&g_genericInstantiationTypeDeclaration, "zelvo::GenericInstantiationTypeImpl"},
        {&g_intersectionTypeDeclaration, "zelvo::IntersectionUnionTypeImpl<true>"},
        {&g_unionTypeDeclaration, "zelvo::IntersectionUnionTypeImpl<false>"},
    };
    for (const Row& row : rows)
    {
        const ParametricType& object = Object(*row.declaration);
        // The name is built with its explicit length, so the comparison doesn't depend on a
        // terminator.
        EXPECT_EQ(std::string(object._class->_typeName, size_t(object._class->_typeNameLength)), row.name);
        EXPECT_STREQ(object._id.GetText(), row.declaration->_id.GetText());
        // A mask is the table size minus one: 1023 stands for 1024 slots.
        EXPECT_EQ(GetInstanceMap(object).GetMask(), 1023) << row.name;
        // Registered as a Data of the parametric-type type holding the object.
        const void* value =
            RegistryImpl::FindEntryValue(RegistryImpl::Find(PARAMETRIC_TYPE_REGISTRY_ID), row.declaration->_id,
                                         DataTypeLib::GetParametricTypeType().GetPointer());
        // Fatal, because the next check reads through the pointer.
        ASSERT_NE(value, nullptr) << row.name;
        // The registry hands out the address of the stored value, and that value is itself a
        // pointer to the object, hence the additional level of indirection in the cast.
        EXPECT_EQ(*static_cast<const ParametricType* const*>(value), &object) << row.name;
    }
    const ParametricType& functions = Object(g_functionParametricTypeDeclaration);
    EXPECT_EQ(functions._class->_free, Object(g_intersectionTypeDeclaration)._class->_free) << "one free function";
    EXPECT_EQ(functions._class->_free, Object(g_unionTypeDeclaration)._class->_free);
    // Generic instantiations have their own free function, while function, intersection and union
    // types share one.
    EXPECT_NE(functions._class->_free, Object(g_genericInstantiationTypeDeclaration)._class->_free);

    // Neither converts; function types have no text form of their own.
    ParsedDataType parsed = functions.GetInterface().parseArguments(functions, "int32,int64>", 0);
    EXPECT_TRUE(zelvotest::ErrorMatches(parsed.error, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr));
    DataType function = Made(g_functionParametricTypeDeclaration, {Of(Int64Type()), Of(Int32Type())});
    EXPECT_TRUE(
        functions.GetInterface().isBaseOfOrSameInstance(functions, function.GetPointer(), function.GetPointer(), 0));
    // Same parameter type but another result type: the two instances are distinct, and the
    // interface has to treat them as unrelated.
    DataType other = Made(g_functionParametricTypeDeclaration, {Of(Int32Type()), Of(Int32Type())});
    EXPECT_FALSE(
        functions.GetInterface().isBaseOfOrSameInstance(functions, function.GetPointer(), other.GetPointer(), 0))
        << "identity";
}

TEST(ParametricKeys, HashesOfArgumentListsAndInstantiations)
{
    // The multiplier of the kernel's hash combination, repeated here so that the expected values
    // are spelled out independently. All arithmetic is unsigned and wraps modulo 2^64.
    constexpr UInt64 C = 0xbf58476d1ce4e5b9ull;
    const DataTypeImpl* t = &Int64Type();
    InternedId n = Name("n");
    const Member anonymous[] = {Member{DataType(t), InternedId()}};
    const Member named[] = {Member{DataType(t), n}};
    const Int integers[] = {3};
    using ParametricTypeKey::ArgumentsKey;
    using ParametricTypeKey::InstantiationKey;
    // A generic type enters the instantiation key through the hash of its id, whereas argument
    // types enter through the hash of their address.
    const UInt64 word = Int32Type()._id.GetHashCode();
    struct Row
    {
        const char* what;
        UInt64 actual;
        UInt64 expected;
    };
    // In an arguments key the hash of the type arguments is multiplied by C and the integer part
    // is added: no integers contribute 1, the list {3} contributes PointerHash(3) + 2. In an
    // instantiation key the generic type's hash is multiplied by C and the part for the further
    // arguments is added, which is 1 when there are none. An anonymous member has no name term, so
    // its empty name has to hash to 0.
    const Row rows[] = {
        {"nothing", ParametricTypeKey::Default::GetHashCode(ArgumentsKey{}), 1},
        {"one type", ParametricTypeKey::Default::GetHashCode(ArgumentsKey{Block<const Member>(anonymous), {}}),
         1 + (PointerHash(t) * C + 2) * C},
        {"one named type and an integer",
         ParametricTypeKey::Default::GetHashCode(ArgumentsKey{Block<const Member>(named), Block<const Int>(integers)}),
         (PointerHash(UInt64(3)) + 1 + 1) + (PointerHash(t) * C + n.GetHashCode() + 2) * C},
        {"a generic type alone", ParametricTypeKey::Instantiation::GetHashCode(InstantiationKey{&Int32Type(), {}}),
         1 + word * C},
        {"a generic type and a named argument",
         ParametricTypeKey::Instantiation::GetHashCode(InstantiationKey{&Int32Type(), Block<const Member>(named)}),
         (PointerHash(t) * C + n.GetHashCode() + 1) + 2 + word * C},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.what;
}

// ---- Function types

TEST_F(Functions, AFunctionTypeIsAFunctionReferenceThatRecordsItsArguments)
{
    DataType reference = FunctionRef();
    ASSERT_TRUE(reference);
    // The result type comes first in the argument list, the parameter type second, while the id
    // reads the other way round: {int64, int32} becomes int32->int64.
    DataType function = Made(g_functionParametricTypeDeclaration, {Of(Int64Type()), Of(Int32Type())});
    ASSERT_TRUE(function);
    EXPECT_EQ(IdOf(function), "int32->int64");
    EXPECT_EQ(function->_size, reference->_size);
    EXPECT_EQ(function->_alignment, reference->_alignment);
    EXPECT_TRUE(SameOperations(*function, *reference));
    // Besides the bits of the reference type and the two marks for functions and instantiations,
    // the expected kind takes the CONTAINS_MASK bits of int64, the result type.
    EXPECT_EQ(function->_valueKind, reference->_valueKind | VALUEKIND::FUNCTION | VALUEKIND::GENERIC_INSTANTIATION |
                                        (Int64Type()._valueKind & VALUEKIND::CONTAINS_MASK));
    // The function reference type itself is the underlying type; the element type is carried over
    // from it.
    EXPECT_EQ(function->_underlyingType, reference);
    EXPECT_EQ(function->_elementType, reference->_elementType);
    EXPECT_EQ(function->_parametricType, &Object(g_functionParametricTypeDeclaration));
    // The function type makes a default value of its own.
    EXPECT_NE(function->_defaultValue, nullptr);
    EXPECT_EQ(MembersOf(function), "int64,int32") << "the result first";

    // A second request with equal arguments must find the existing record instead of building
    // another. The swapped pair below is a different key, since order counts.
    EXPECT_EQ(Made(g_functionParametricTypeDeclaration, {Of(Int64Type()), Of(Int32Type())}), function);
    DataType swapped = Made(g_functionParametricTypeDeclaration, {Of(Int32Type()), Of(Int64Type())});
    EXPECT_NE(swapped, function);
    EXPECT_EQ(IdOf(swapped), "int64->int32");

    // The data type library reaches the same record through the function declaration.
    Result<DataType> throughDeclaration =
        InstantiateFunctionType(nullptr, DataType(&Int64Type()), DataType(&Int32Type()));
    // InstantiateFunctionType takes the result type before the parameter type as well, so this is
    // the same key as above.
    ASSERT_TRUE(throughDeclaration);
    EXPECT_EQ(throughDeclaration.GetValue(), function);
}

TEST_F(Functions, ArgumentChecks)
{
    // An empty DataType, which fills a position in the argument list without naming a type.
    const DataType none;
    struct Row
    {
        const char* what;
        std::vector<Member> members;
        const char* message;
    };
    // The messages also fix the order of the checks. With both types empty the complaint is about
    // params, so the parameter is checked before the result, and a wrong number of arguments is
    // reported as such before either type is looked at.
    const Row rows[] = {
        {"no parameters", {Of(Int64Type()), Member{none, {}}}, "Illegal argument: Condition params not fulfilled. "},
        {"neither", {Member{none, {}}, Member{none, {}}}, "Illegal argument: Condition params not fulfilled. "},
        {"no result", {Member{none, {}}, Of(Int32Type())}, "Illegal argument: Condition result not fulfilled. "},
        {"one argument", {Of(Int64Type())}, "Illegal argument: Condition args.GetCount() == 2 not fulfilled. "},
        {"none", {}, "Illegal argument: Condition args.GetCount() == 2 not fulfilled. "},
        {"three",
         {Of(Int64Type()), Of(Int32Type()), Of(Int32Type())},
         "Illegal argument: Condition args.GetCount() == 2 not fulfilled. "},
    };
    for (const Row& row : rows)
    {
        // The rows hold vectors of different lengths, which can't be turned into the initializer
        // list the Instantiate helper takes, so the block is built directly. For the empty row its
        // count is 0.
        Result<DataType> made = Object(g_functionParametricTypeDeclaration)
                                    .Instantiate(Block<const Member>(row.members.data(), Int(row.members.size())));
        EXPECT_TRUE(zelvotest::ErrorMatches(made, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.what;
    }
}

// ---- Generic instantiations

TEST_F(Instantiations, AnInstanceBehavesLikeTheGenericTypeAndRecordsTheFurtherArguments)
{
    // The first member is the generic type, the ones after it are the further arguments. Only the
    // latter are recorded as members of the instance, although the id lists both.
    DataType named = Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type(), "n")});
    ASSERT_TRUE(named);
    EXPECT_EQ(IdOf(named), "net.zelvo.parametrictype.genericinstantiation<int32,int64 n>");
    EXPECT_EQ(MembersOf(named), "int64 n") << "the generic type is no type argument";
    EXPECT_EQ(named->_underlyingType.GetPointer(), &Int32Type());
    EXPECT_EQ(named->_size, Int32Type()._size);
    EXPECT_EQ(named->_alignment, Int32Type()._alignment);
    EXPECT_TRUE(SameOperations(*named, Int32Type()));
    // The default value pointer is shared with the generic type, unlike that of a function type.
    EXPECT_EQ(named->_defaultValue, Int32Type()._defaultValue);
    EXPECT_EQ(named->_valueKind,
              VALUEKIND::GENERIC_INSTANTIATION | (Int32Type()._valueKind & ~DROPPED_BY_INSTANTIATION));
    EXPECT_FALSE(named->HasKind(VALUEKIND::SIGNED | VALUEKIND::INT_SIZE_OR_LESS));
    EXPECT_TRUE(DataType::IsBaseOfOrSame(DataType(&Int32Type()), named, 0)) << "the generic type is its base";

    // Member names belong to an instance's identity: int64, int64 n and int64 m after the same
    // generic type give three distinct instances, and asking for n again returns the first.
    DataType anonymous = Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type())});
    EXPECT_EQ(IdOf(anonymous), "net.zelvo.parametrictype.genericinstantiation<int32,int64>");
    EXPECT_NE(anonymous, named);
    DataType renamed = Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type(), "m")});
    EXPECT_NE(renamed, named) << "other names, another instance";
    EXPECT_EQ(Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type(), "n")}), named);
    // The generic type alone is a valid list: the instance has no recorded members, and its id has
    // no comma.
    DataType alone = Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type())});
    EXPECT_EQ(IdOf(alone), "net.zelvo.parametrictype.genericinstantiation<int32>");
    EXPECT_EQ(MembersOf(alone), "");
}

TEST_F(Instantiations, TheGenericTypesAbstractAndTupleBitsAreDropped)
{
    // Bits which the instance must keep. The generic type below adds four more, ABSTRACT, TUPLE,
    // STRUCT and NAMED_TUPLE, all of which have to disappear.
    constexpr VALUEKIND KEPT = VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_COPYABLE;
    static DataTypeImpl& generic = Persistent("test.generic", VALUEKIND::ABSTRACT | VALUEKIND::TUPLE |
                                                                  VALUEKIND::STRUCT | VALUEKIND::NAMED_TUPLE | KEPT);
    DataType instance = Made(g_genericInstantiationTypeDeclaration, {Of(generic), Of(Int64Type())});
    ASSERT_TRUE(instance);
    // An exact comparison, so it fails for a lost bit as well as for one that slips through from
    // the generic type or from the int64 argument.
    EXPECT_EQ(instance->_valueKind, VALUEKIND::GENERIC_INSTANTIATION | KEPT);
}

TEST_F(Instantiations, ArgumentChecks)
{
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    const DataType none;
    struct Row
    {
        const char* what;
        std::vector<Member> members;
        std::vector<Int> integers;
        CORE_ERROR kind;
        const char* message;
    };
    // The number of type arguments and the absence of integers are tested in one condition, so
    // both violations yield the same text.
    const char* counts = "Illegal argument: Condition args.GetCount() >= 1 && iargs.GetCount() == 0 not fulfilled. ";
    // Names may contain neither a comma nor a closing bracket because the id has to parse back:
    // with the name a,b the text int32,int64 a,b> would read as three arguments, and with a>b the
    // list would end after a.
    const Row rows[] = {
        {"an integer argument", {Of(Int32Type())}, {1}, CORE_ERROR::ILLEGAL_ARGUMENT, counts},
        {"no type argument", {}, {}, CORE_ERROR::ILLEGAL_ARGUMENT, counts},
        {"a const generic type",
         {Member{constInt, {}}, Of(Int64Type())},
         {},
         CORE_ERROR::ILLEGAL_ARGUMENT,
         "Illegal argument: Condition !(args[0].type.GetValueKind() & VALUEKIND::QUALIFIER_MASK) not fulfilled. "},
        {"no generic type",
         {Member{none, {}}, Of(Int64Type())},
         {},
         CORE_ERROR::ILLEGAL_ARGUMENT,
         "Illegal argument: Condition args[0].type not fulfilled. "},
        {"a further argument without type",
         {Of(Int32Type()), Member{none, Name("n")}},
         {},
         CORE_ERROR::ILLEGAL_ARGUMENT,
         "Illegal argument: Condition m.type not fulfilled. "},
        {"a name with a comma",
         {Of(Int32Type()), Of(Int64Type(), "a,b")},
         {},
         CORE_ERROR::ILLEGAL_ARGUMENT,
         "Illegal member name a,b in type arguments."},
        {"a name with a closing bracket",
         {Of(Int32Type()), Of(Int64Type(), "a>b")},
         {},
         CORE_ERROR::ILLEGAL_ARGUMENT,
         "Illegal member name a>b in type arguments."},
    };
    for (const Row& row : rows)
    {
        Result<DataType> made = Object(g_genericInstantiationTypeDeclaration)
                                    .Instantiate(Block<const Member>(row.members.data(), Int(row.members.size())),
                                                 Block<const Int>(row.integers.data(), Int(row.integers.size())));
        EXPECT_TRUE(zelvotest::ErrorMatches(made, row.kind, row.message)) << row.what;
    }
}

TEST_F(Instantiations, ArgumentTextEndsAtTheClosingBracket)
{
    const ParametricType& object = Object(g_genericInstantiationTypeDeclaration);
    const char* text = "int32,int64 n>rest";
    // The parser gets the text that follows the opening bracket, not the whole id.
    ParsedDataType parsed = object.GetInterface().parseArguments(object, text, 0);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    // The end points at the closing bracket, not behind it: int32 takes offsets 0 to 4, the comma
    // 5, int64 6 to 10, the space 11 and n 12, so the bracket is at 13.
    EXPECT_EQ(parsed.end, text + 13);
    EXPECT_EQ(IdOf(parsed.type), "net.zelvo.parametrictype.genericinstantiation<int32,int64 n>");

    // Without a closing bracket the last member is incomplete: the result is an error and an empty
    // type, not an instance made from what was read so far.
    ParsedDataType open = object.GetInterface().parseArguments(object, "int32,int64 n", 0);
    EXPECT_TRUE(zelvotest::ErrorMatches(open.error, CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal member in int32,int64 n."));
    EXPECT_FALSE(open.type);
}

TEST_F(Instantiations, IdsParseBackToTheirInstances)
{
    // The rows cover a named argument, a name that itself contains a space, an anonymous argument
    // followed by a named one, and no further argument at all.
    const DataType instances[] = {
        Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type(), "n")}),
        Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type(), "first name")}),
        Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type()), Of(Int64Type()), Of(Int32Type(), "b")}),
        Made(g_genericInstantiationTypeDeclaration, {Of(Int32Type())}),
    };
    for (const DataType& instance : instances)
    {
        const char* id = instance->_id.GetText();
        ParsedDataType parsed = DataTypeLib::ParseDataType(id);
        ASSERT_FALSE(parsed.error) << id << ": " << MessageOf(parsed.error);
        // Parsing must lead to the existing instance, not to an equal second one.
        EXPECT_EQ(parsed.type, instance) << id;
        // Here the closing bracket belongs to the id, so the whole text is consumed and the end is
        // at the terminator.
        EXPECT_EQ(parsed.end, id + std::strlen(id)) << id;
    }
}

// Every allocation of a new instance may fail: the answer is then OutOfMemoryError and the set is unchanged (the
// sanitizer build sees that nothing leaks).
TEST_F(Instantiations, FailingAllocationsLeaveTheSetsUnchanged)
{
    // Types of this test's own, so no instance with them is in the sets yet. A request for an
    // existing instance would have nothing to add, and the count check after success would fail.
    // They are static because the published instances go on referring to them.
    static DataTypeImpl& first = Persistent("test.failing.first");
    static DataTypeImpl& second = Persistent("test.failing.second");
    struct Row
    {
        EntityReference* declaration;
        std::vector<Member> members;
    };
    const Row rows[] = {
        {&g_functionParametricTypeDeclaration, {Of(first), Of(second)}},
        {&g_genericInstantiationTypeDeclaration, {Of(first), Of(second, "n")}},
        {&g_intersectionTypeDeclaration, {Of(first), Of(second)}},
        {&g_unionTypeDeclaration, {Of(first), Of(second)}},
    };
    for (const Row& row : rows)
    {
        const ParametricType& object = Object(*row.declaration);
        // Makes the first allocation fail, then the second and so on, until an attempt gets
        // through without reaching the failing one. If an instance needed 3 allocations, passes 1
        // to 3 would fail and pass 4 would succeed. There is no upper bound, so the loop relies on
        // such an attempt coming.
        for (int failing = 1;; ++failing)
        {
            Int before = GetInstanceMap(object).GetCount();
            // Declared outside the inner block because the result is examined after the failing
            // allocator is gone.
            Result<DataType> made = Result<DataType>(DataType());
            bool failed;
            {
                // Limited to this block so that the checks and their messages allocate normally.
                // Failed() is read while the object still exists.
                zelvotest::FailingAllocation fail(failing);
                made = object.Instantiate(Block<const Member>(row.members.data(), Int(row.members.size())));
                failed = zelvotest::FailingAllocation::Failed();
            }
            // No allocation failed, so the instance must have been made and added exactly once,
            // even after all the failed attempts before it.
            if (!failed)
            {
                ASSERT_TRUE(made) << object._id.GetText();
                EXPECT_EQ(GetInstanceMap(object).GetCount(), before + 1) << object._id.GetText();
                break;
            }
            // A failed allocation has to surface as an error; a success that hides it is rejected
            // too.
            EXPECT_TRUE(zelvotest::ErrorMatches(made, CORE_ERROR::OUT_OF_MEMORY, nullptr))
                << object._id.GetText() << " " << failing;
            EXPECT_EQ(GetInstanceMap(object).GetCount(), before) << object._id.GetText() << " " << failing;
        }
    }
}

// Threads that ask at once for one new instance all get the record that was published.
TEST_F(Instantiations, ConcurrentRequestsShareOneRecord)
{
    // Used by no other test here, so the threads compete to create the instances rather than find
    // them.
    static DataTypeImpl& generic = Persistent("test.concurrentgeneric");
    constexpr int THREADS = 8;
    // Thread t writes only slots 2t and 2t + 1, for example 6 and 7 for thread 3, and the vector
    // is never resized, so the writes need no lock.
    std::vector<const DataTypeImpl*> seen(THREADS * 2);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                // The names are interned before the barrier, so that the threads are released as
                // close as possible to the instantiation itself.
                InternedId a = Name("a");
                InternedId b = Name("b");
                // A starting line: each thread reports itself and then waits until all 8 have done
                // so, which makes overlapping requests likely.
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                // The two lists differ only in the member name, so each thread asks for two
                // distinct instances.
                const Member first[] = {Member{DataType(&generic), {}}, Member{DataType(&Int64Type()), a}};
                const Member second[] = {Member{DataType(&generic), {}}, Member{DataType(&Int64Type()), b}};
                const ParametricType& object = Object(g_genericInstantiationTypeDeclaration);
                Result<DataType> x = object.Instantiate(Block<const Member>(first));
                Result<DataType> y = object.Instantiate(Block<const Member>(second));
                // A failure is stored as null and judged by the main thread, since a fatal
                // assertion inside the lambda would leave only the lambda.
                seen[size_t(2 * t)] = x ? x.GetValue().GetPointer() : nullptr;
                seen[size_t(2 * t + 1)] = y ? y.GetValue().GetPointer() : nullptr;
            });
    // Joining comes before any read of seen, and also keeps the locals captured by reference alive
    // while the threads use them.
    for (std::thread& thread : threads)
        thread.join();
    // Thread 0 serves as the reference. Once its two records are known to be non-null, the
    // comparisons below also catch a null left by another thread.
    ASSERT_NE(seen[0], nullptr);
    ASSERT_NE(seen[1], nullptr);
    EXPECT_NE(seen[0], seen[1]);
    for (int t = 0; t < THREADS; ++t)
    {
        EXPECT_EQ(seen[size_t(2 * t)], seen[0]) << t;
        EXPECT_EQ(seen[size_t(2 * t + 1)], seen[1]) << t;
    }
}

} // namespace
