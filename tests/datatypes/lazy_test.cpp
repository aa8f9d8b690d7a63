// Lazily made types, the instantiation of parametric types, members, type-argument records and the binding of a
// static tuple type to its run-time tuple type.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/datatype.h"
#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;

namespace
{

// ---- Lazy records

constinit StaticDataTypeStorage g_madeStorage{};

struct Makers
{
    // Shared by both makers and raised on each of their calls, so a test that counts sets it to 0
    // just before the step it measures.
    static inline int calls = 0;
    static inline Error error;
    static Result<DataType> Succeed()
    {
        ++calls;
        // The record is built on the first call only; later calls hand out the same address, which
        // is what the tests compare with.
        if (g_madeStorage._type._id.IsEmpty())
            g_madeStorage._type = PlainRecord("test.lazy.made", 4);
        // Cleared on every call, so a FLAG_STATIC seen afterwards must have been set after this
        // point and cannot be left over from an earlier call.
        g_madeStorage._type._flags = 0;
        return DataType(&g_madeStorage._type);
    }
    static Result<DataType> Fail()
    {
        ++calls;
        return error;
    }
};

TEST(LazyTypes, ASuccessfulMakerGivesAStaticType)
{
    LazyDataTypeRecord record;
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.lazy"), 0, nullptr);
    LazyDataTypeRecord::Register(record, &Makers::Succeed, module);
    // Were the record pushed again while it is already the head of the module's list, its _next
    // would point to itself; a null _next shows that the second registration changed nothing.
    LazyDataTypeRecord::Register(record, &Makers::Succeed, module);
    EXPECT_EQ(module._lazyDataTypeHead, &record);
    EXPECT_EQ(record._next, nullptr) << "registered once";
    Makers::calls = 0;
    const DataType& type = LazyDataTypeRecord::Get(record);
    EXPECT_EQ(type.GetPointer(), &g_madeStorage._type);
    EXPECT_TRUE(g_madeStorage._type._flags & DataTypeImpl::FLAG_STATIC);
    // Addresses are compared, not types: Get must return the same DataType object each time, so a
    // reference kept by a caller stays good.
    EXPECT_EQ(&LazyDataTypeRecord::Get(record), &type);
    EXPECT_TRUE(LazyDataTypeRecord::Initialize(record, true)) << "made already: nothing to do";
    // Two calls of Get and one of Initialize have run by now, and together they called the maker
    // once.
    EXPECT_EQ(Makers::calls, 1);
}

TEST(LazyTypes, AFailingMakerLeavesTheInvalidType)
{
    struct Row
    {
        const char* what;
        Error error;
        bool report;
        bool printed;
    };
    // The first two rows differ in the error alone: with the report on, an unregistered type stays
    // silent while another error is printed. The third shows that the same error prints nothing
    // once the report is off.
    const Row rows[] = {
        {"unregistered, report on", CreateUnregisteredDataTypeError(ZELVO_SOURCE_LOCATION, Id::FromLiteral("x.y")),
         true, false},
        {"other error, report on",
         CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "maker broke"), true, true},
        {"other error, report off",
         CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "maker broke"), false, false},
    };
    for (const Row& row : rows)
    {
        LazyDataTypeRecord record;
        // The maker is set directly and the record is not registered, so no module list keeps a
        // pointer to this local of the loop.
        record._maker = &Makers::Fail;
        Makers::error = row.error;
        // Has to exist before Initialize runs, since that call does the printing; Lines() is then
        // read while the capture is still alive.
        OutputCapture output;
        Result<void> made = LazyDataTypeRecord::Initialize(record, row.report);
        ASSERT_FALSE(made) << row.what;
        EXPECT_EQ(made.GetError(), row.error) << row.what;
        // After a failure the record holds the invalid type, a real record with an id and kinds,
        // and not a null handle.
        EXPECT_EQ(record._type, GetInvalidType()) << row.what;
        EXPECT_EQ(record._type.GetPointer(), &GetInvalidTypeRecord()) << row.what;
        std::vector<std::string> lines = OutputCapture::Lines();
        if (row.printed)
            EXPECT_EQ(lines, std::vector<std::string>{"Error while initializing data type: " + ErrorText(row.error)})
                << row.what;
        else
            EXPECT_TRUE(lines.empty()) << row.what;
    }
    // The static would otherwise hold on to the last row's error after the test has ended.
    Makers::error = Error();
}

TEST(LazyTypes, TheInvalidTypeIsTheUnboundSentinel)
{
    void** sentinel = EntityReference::GetInvalidDataTypeSentinel();
    // The sentinel's address is that of the DataType object GetInvalidType returns, so code that
    // reads a DataType through the sentinel gets the invalid type and not a null one.
    EXPECT_EQ(&GetInvalidType(), reinterpret_cast<const DataType*>(sentinel));
    EXPECT_EQ(GetInvalidType().GetPointer(), &GetInvalidTypeRecord());
    EXPECT_STREQ(GetInvalidTypeRecord()._id.GetText(), "invalid");
    EXPECT_TRUE(GetInvalidTypeRecord().HasKind(VALUEKIND::CONTAINS_INVALID_TYPE));
    EXPECT_TRUE(GetInvalidTypeRecord().IsStatic());
}

// ---- Parametric types

struct FakeParametric
{
    static inline int calls = 0;
    // Keyed by the type pointers of the arguments in their order. A std::map does not move its
    // elements on insertion, so the pointers handed out stay valid while instances are added.
    static inline std::map<std::vector<const DataTypeImpl*>, DataTypeImpl> instances;
    static Result<DataType> Instantiate(const ParametricType&, Block<const Member> members, Block<const Int>)
    {
        // Counted before the lookup, so a call that finds an existing instance counts too. That
        // lets the tests tell whether a request reached this function at all.
        ++calls;
        std::vector<const DataTypeImpl*> key;
        // Only the member types enter the key; member names and the integer arguments play no part
        // in telling instances apart.
        for (const Member& member : members)
            key.push_back(member.type.GetPointer());
        auto found = instances.find(key);
        if (found == instances.end())
            found = instances.emplace(key, PlainRecord("test.instance", 8)).first;
        return DataType(&found->second);
    }
};

constexpr ParametricTypeClassTable FAKE_TABLE{{nullptr, &FakeParametric::Instantiate}, {}};
const ParametricType g_fake{&FAKE_TABLE._record, nullptr, nullptr, Id::FromLiteral("net.zelvo.parametrictype.test")};

TEST(ParametricTypes, InstantiationPassesArgumentsAndErrors)
{
    FakeParametric::calls = 0;
    DataType int32(&Int32Type());
    Result<DataType> first = InstantiateParametricType(&g_fake, int32);
    ASSERT_TRUE(first);
    Result<DataType> again = InstantiateParametricType(&g_fake, int32);
    ASSERT_TRUE(again);
    EXPECT_EQ(first.GetValue(), again.GetValue()) << "one instance per argument list";
    // Both requests reached Instantiate: the equal handles come from the map of the fake and not
    // from a cache in front of it.
    EXPECT_EQ(FakeParametric::calls, 2);

    ExpectError(InstantiateParametricType(&g_fake, DataType()), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_EQ(FakeParametric::calls, 2) << "a null argument does not reach the parametric type";

    // The key is now {int32, uchar}, which differs from the key {int32} used before, so a second
    // instance is made.
    const DataType pair[] = {int32, DataType(&GetIntegerDataType(INTEGER_TYPE::UCHAR))};
    Result<DataType> two = InstantiateParametricTypeWithArgs(&g_fake, Block<const DataType>(pair, 2));
    ASSERT_TRUE(two);
    EXPECT_NE(two.GetValue(), first.GetValue());

    Error argumentError = CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "argument");
    // An argument that is already an error is handed back with its own code and message in place
    // of an instance.
    ExpectError(InstantiateParametricTypeFromResult(&g_fake, Result<DataType>(argumentError)),
                CORE_ERROR::ILLEGAL_STATE, "argument");
    Result<DataType> fromResult = InstantiateParametricTypeFromResult(&g_fake, Result<DataType>(int32));
    ASSERT_TRUE(fromResult);
    EXPECT_EQ(fromResult.GetValue(), first.GetValue());

    Error second = CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "second");
    Error third = CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "third");
    // Two errors at indices 1 and 2 after a good argument at index 0: the answer must be the one
    // that comes first in the list, and the good argument must not lead to a call with a partial
    // list.
    const Result<DataType> results[] = {Result<DataType>(int32), Result<DataType>(second), Result<DataType>(third)};
    int before = FakeParametric::calls;
    Result<DataType> failed = InstantiateParametricTypeFromResults(&g_fake, Block<const Result<DataType>>(results, 3));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.GetError(), second);
    EXPECT_EQ(FakeParametric::calls, before);
    // The same two types as in pair, now wrapped in results; they give the same key and therefore
    // the instance made for two.
    const Result<DataType> good[] = {Result<DataType>(int32), Result<DataType>(pair[1])};
    Result<DataType> fromResults =
        InstantiateParametricTypeFromResults(&g_fake, Block<const Result<DataType>>(good, 2));
    ASSERT_TRUE(fromResults);
    EXPECT_EQ(fromResults.GetValue(), two.GetValue());
}

// ---- Members

TEST(Members, Text)
{
    InternedId x;
    ASSERT_TRUE(InternedId::InitFromCharPtr(x, "x", true));
    // With a name the text is type, space, name; without a name the space goes as well; without a
    // type it is "null".
    EXPECT_EQ(Utf8(Member::ToString(Member{DataType(&Int32Type()), x})), "int32 x");
    EXPECT_EQ(Utf8(Member::ToString(Member{DataType(&Int32Type()), InternedId()})), "int32");
    EXPECT_EQ(Utf8(Member::ToString(Member{})), "null");
}

struct Describer
{
    static inline std::vector<std::string> described;
    static Result<void> Describe(void*, const Char* name, const DataType& type, Int offset, Int flags)
    {
        // One line per element, as name, type name, offset and flags. NameOf is also given null
        // types here and answers "nullptr", which the expected list relies on.
        described.push_back(std::string(name) + " " + DataTypeImpl::NameOf(type.GetPointer()) + " " +
                            std::to_string(offset) + " " + std::to_string(flags));
        return OK;
    }
};

TEST(Members, DescribeIO)
{
    TypeHooksGuard guard;
    // This call has to come before the store below: with no describeElement hook set it gives the
    // error, and with the hook the same call succeeds.
    ExpectError(Member::DescribeIO(nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Function DescribeElement not implemented by net.zelvo.interface.dataserialize.");
    g_dataTypeHooks.describeElement.store(&Describer::Describe);
    Describer::described.clear();
    ASSERT_TRUE(Member::DescribeIO(nullptr));
    // A Member is described as two elements in this order: the type at byte 0 and the name at byte
    // 8, both with flags 0.
    const std::vector<std::string> expected = {"type net.zelvo.datatype.datatype 0 0", "name nullptr 8 0"};
    EXPECT_EQ(Describer::described, expected) << "no interned-id type is registered yet";
}

// ---- Type arguments

TypeArguments* NewTypeArguments(std::vector<Member> members)
{
    // Record and members share one block: SizeFor gives the size for the count, and the members
    // are built in place behind the header.
    auto* arguments =
        static_cast<TypeArguments*>(HookAlloc(TypeArguments::SizeFor(Int(members.size())), true, nullptr));
    new (arguments) TypeArguments{};
    arguments->_count = Int(members.size());
    // Placement new, because there is no Member in the raw memory yet that an assignment could
    // work on.
    for (size_t i = 0; i < members.size(); ++i)
        new (&arguments->GetMembers()[i]) Member(std::move(members[i]));
    // The caller starts with the one reference, which SetTypeArguments later takes over.
    SetReferenceCountWord(arguments, REFERENCE_ONE);
    return arguments;
}

TEST(TypeArgumentRecords, SetAndRelease)
{
    InternedId name;
    ASSERT_TRUE(InternedId::InitFromCharPtr(name, "net.zelvo.test.member.name", false));
    // The second member carries the invalid type, so that the type receiving these arguments has a
    // kind to take over from a member.
    TypeArguments* arguments = NewTypeArguments({Member{DataType(&Int32Type()), name}, Member{GetInvalidType(), {}}});
    // 64 bytes are eight UInt64 slots, matching the capacity of 8. The block comes from HookAlloc
    // so that the release of the record has a table to free.
    arguments->_tables[1]._data = static_cast<UInt64*>(HookAlloc(64, true, nullptr));
    arguments->_tables[1]._capacity = 8;
    Held typeHeld = Hold(PlainRecord("test.witharguments", 8));
    DataTypeImpl& type = typeHeld._type;
    // SetTypeArguments takes the reference out of the variable it is given and nulls it. The plain
    // pointer arguments stays behind for looking at the record and owns nothing.
    TypeArguments* handle = arguments;
    DataTypeImpl::SetTypeArguments(type, handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(type._typeArgs, arguments);
    // Comes from the second member; the recursive-container kind stays off because neither member
    // has it.
    EXPECT_TRUE(type.HasKind(VALUEKIND::CONTAINS_INVALID_TYPE));
    EXPECT_FALSE(type.HasKind(VALUEKIND::CONTAINS_RECURSIVE_CONTAINER));

    // The count goes from one to two and back to one. The type still owns its reference, which is
    // why the record can be read after the release.
    AddReference(arguments);
    ReleaseTypeArguments(arguments);
    EXPECT_EQ(ReferenceCountWord(arguments), REFERENCE_ONE) << "two references: only decremented";
    EXPECT_EQ(arguments->_count, 2);
    EXPECT_EQ(arguments->GetMembers()[1].type, GetInvalidType());
    DataTypeImpl::Reset(type); // the last reference: members, tables and record go (the leak check sees it)
    EXPECT_EQ(type._typeArgs, nullptr);
}

Block<const Int> TestOffsets(const DataTypeImpl&)
{
    // Static because the returned block points at it after the function has returned. An int32 at
    // 0 and an int64 at 8 leave four bytes of padding between them.
    static const Int offsets[] = {0, 8};
    return Block<const Int>(offsets, 2);
}

TEST(TypeArgumentRecords, InitFromRuntimeTuple)
{
    TypeHooksGuard guard;
    g_dataTypeHooks.getTupleMemberOffsets.store(&TestOffsets);
    InternedId a;
    InternedId b;
    ASSERT_TRUE(InternedId::InitFromCharPtr(a, "a", true));
    ASSERT_TRUE(InternedId::InitFromCharPtr(b, "b", true));
    Held tupleHeld = Hold(PlainRecord("test.tuple", 16, VALUEKIND::TUPLE));
    DataTypeImpl& tuple = tupleHeld._type;
    TypeArguments* arguments = NewTypeArguments(
        {Member{DataType(&Int32Type()), a}, Member{DataType(&GetIntegerDataType(INTEGER_TYPE::INT64)), b}});
    // The tuple owns the record from here on and arguments is null, so the checks below go through
    // tuple._typeArgs.
    DataTypeImpl::SetTypeArguments(tuple, arguments);

    // Fault: a mismatch stops the binding.
    Held mismatchedHeld = Hold(PlainRecord("test.struct.bad", 16, VALUEKIND::STRUCT));
    DataTypeImpl& mismatched = mismatchedHeld._type;
    // Member a agrees at 0; member b is at 4 here but at 8 in the tuple, so the error has to name
    // b.
    const Int wrong[] = {0, 4};
    {
        OutputCapture output;
        Result<void> bound =
            DataTypeImpl::InitFromRuntimeTuple(mismatched, DataType(&tuple), Block<const Int>(wrong, 2));
        ExpectError(bound, CORE_ERROR::ILLEGAL_STATE, "Offset mismatch of member b of test.struct.bad.");
        std::vector<std::string> lines = OutputCapture::Lines();
        ASSERT_EQ(lines.size(), 2u);
        // rfind with position 0 matches only at the start of the line, so whatever follows the
        // known text is left open.
        EXPECT_EQ(lines[0].rfind("CRITICAL: Offset mismatch of member b of test.struct.bad.", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("CRITICAL: Stop: ", 0), 0u) << lines[1];
    }
    EXPECT_TRUE(mismatched._underlyingType.IsNull()) << "left unbound";
    EXPECT_EQ(mismatched._typeArgs, nullptr);

    Held matchingHeld = Hold(PlainRecord("test.struct.good", 16, VALUEKIND::STRUCT));

    DataTypeImpl& matching = matchingHeld._type;
    const Int right[] = {0, 8};
    ASSERT_TRUE(DataTypeImpl::InitFromRuntimeTuple(matching, DataType(&tuple), Block<const Int>(right, 2)));
    EXPECT_EQ(matching._underlyingType.GetPointer(), &tuple);
    EXPECT_EQ(matching._typeArgs, tuple._typeArgs) << "shared";
    // One reference belongs to the tuple and one to the struct, since binding shares the record
    // and does not copy it.
    EXPECT_EQ(ReferenceCountWord(tuple._typeArgs), 2 * REFERENCE_ONE);
    EXPECT_EQ(matching._describeIO, tuple._describeIO);
    // Each Reset gives up one of the two references, and the shared record goes with the second.
    // The struct is reset first, while the tuple it names as its underlying type is still whole.
    DataTypeImpl::Reset(matching);
    DataTypeImpl::Reset(tuple);
}

} // namespace
