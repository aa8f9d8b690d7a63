// Tuples, bundles, ranges and base arrays as the real parametric types make them: layouts, ids and value kinds, the
// instance sets and their keys, the refused member lists, the operations of tuple-structured values and of base
// arrays.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/basearray.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errortypes.h"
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

// A reference to the library's own record, not a copy: the range and base array tests compare
// element types with it by address.
const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}
const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}
const DataTypeImpl& CharType()
{
    return GetIntegerDataType(INTEGER_TYPE::CHAR);
}

// A member type that lives as long as the process: the sets key their records by member addresses.
DataTypeImpl& Persistent(const char* id, const DataTypeImpl& pattern = GetIntegerDataType(INTEGER_TYPE::INT32))
{
    // The vector is allocated once and not freed, and the records in it stay too. A record
    // destroyed at the end of a test could leave its address to a later one, which would then hit
    // an old key.
    static auto* kept = new std::vector<DataTypeImpl*>();
    // The copy lets a test change size, value kind or operations of the new record without
    // touching the shared pattern. Whatever a test does not override behaves as in the pattern, an
    // int32 by default.
    auto* record = new DataTypeImpl(pattern);
    EXPECT_TRUE(Id::Init(record->_id, id, true));
    kept->push_back(record);
    return *record;
}

// The kernel's unit type (its declaration is bound while the object system runs): one byte that a tuple member of it
// does not occupy.
const DataTypeImpl& UnitRecord()
{
    // The pointer is set while the object system runs, so this must be called from within a test
    // of the fixture and not from a static initializer.
    const DataTypeImpl* unit = PrivateGetUnitType();
    EXPECT_NE(unit, nullptr);
    return *unit;
}

InternedId Name(const char* text)
{
    InternedId name;
    EXPECT_TRUE(InternedId::InitFromCharPtr(name, text, false));
    return name;
}

// An empty type gives the text "null", so the tables can state that a tuple has no underlying type
// in the same column as an id.
std::string IdOf(const DataType& type)
{
    return type ? type->_id.GetText() : "null";
}

// An error without a message gives an empty string, because building a std::string from a null
// pointer is undefined.
std::string MessageOf(const Error& error)
{
    const Char* message = GetErrorMessage(error);
    return message ? message : "";
}

// Resolves the declaration to the registered object that makes the instances. The check is an
// EXPECT because an ASSERT returns without a value and so does not compile in a function that
// returns a reference.
const ParametricType& Object(EntityReference& declaration)
{
    const ParametricType* object = GetParametricType(declaration);
    EXPECT_NE(object, nullptr) << declaration._id.GetText();
    return *object;
}

// Calls Instantiate directly, without the parser. The blocks only view the vectors, which the
// caller's full expression keeps alive for the call. The integers are further arguments that
// belong to the key but describe no member.
Result<DataType> Tuple(const std::vector<Member>& members, const std::vector<Int>& integers = {})
{
    return Object(g_tupleParametricTypeDeclaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())),
                     Block<const Int>(integers.data(), Int(integers.size())));
}

Result<DataType> Bundle(const std::vector<Member>& members)
{
    return Object(g_bundleParametricTypeDeclaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())));
}

// Unwraps a result that is expected to succeed. On failure it records the error text and returns
// an empty type instead of stopping the test, so a test that goes on to dereference the type
// should assert it first, as LayoutTable does.
DataType Made(Result<DataType>&& made)
{
    EXPECT_TRUE(made) << (made ? "" : MessageOf(made.GetError()));
    return made ? std::move(made).GetValue() : DataType();
}

// Copies the offsets into a vector, so that a comparison checks their number too and a mismatch
// prints both lists.
std::vector<Int> Offsets(const DataType& tuple)
{
    Block<const Int> offsets = GetTupleMemberOffsets(*tuple);
    return std::vector<Int>(offsets.begin(), offsets.end());
}

// Without a name the member gets a default InternedId, which marks it as anonymous. The DataType
// is made from the address of the record, so the record has to outlive the tuples built from it.
Member M(const DataTypeImpl& type, const char* name = nullptr)
{
    return Member{DataType(&type), name ? Name(name) : InternedId()};
}

// The object system runs for each test.
class Tuples : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // system that did not start.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    // Googletest builds a new fixture object for each test, so this member is constructed before
    // SetUp and destroyed after the test body. Records made by Persistent outlive it.
    Started _started;
};

// ---- Layouts, ids and value kinds

TEST_F(Tuples, LayoutTable)
{
    // An ordinary type of size 0, in contrast to the unit type: as a member it still takes one
    // byte, so {empty, char} has the offsets 0 and 1 and the size 2.
    DataTypeImpl& empty = Persistent("test.empty");
    empty._size = 0;
    empty._alignment = 1;
    DataType constUnit =
        Made(InstantiateParametricType(GetParametricType(g_constTypeDeclaration), DataType(&UnitRecord())));
    DataType unitRef =
        Made(InstantiateParametricType(GetParametricType(g_lvReferenceTypeDeclaration), DataType(&UnitRecord())));
    // These two bits allow a value to be compared and hashed as raw bytes. That is wrong for a
    // tuple with padding, as two equal values may differ in the bytes between or after their
    // members.
    const VALUEKIND GAP_BITS = VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;
    struct Row
    {
        const char* name;
        std::vector<Member> members;
        // An empty id means that the id of the row is not compared.
        std::string id;
        std::vector<Int> offsets;
        Int size;
        Int alignment;
        // The bits in has must all be set, those in lacks must all be clear. Bits in neither
        // column are left unchecked, so a row states just what matters to it.
        VALUEKIND has;
        VALUEKIND lacks;
        // The anonymous twin of a named tuple. Anonymous tuples have none, which IdOf turns into
        // "null".
        std::string underlying;
    };
    // Offsets follow from rounding up. For {char, int64} the char ends at 1, which rounds up to 8
    // for the int64, and the size is 16 with seven bytes of padding. In {int32, unit, int32} the
    // unit sits at 4 and adds nothing, so the second int32 is at 4 too and the size stays 8. A
    // reference to unit adds no bytes either but aligns to 8: after a char it sits at 8, and the
    // size is 8.
    const Row rows[] = {
        {"empty",
         {},
         "()",
         {},
         0,
         1,
         VALUEKIND::TUPLE | VALUEKIND::TUPLE_INHERIT_MASK | VALUEKIND::INT_SIZE_OR_LESS,
         VALUEKIND::NAMED,
         "null"},
        {"gap after char",
         {M(CharType(), "a"), M(Int64Type(), "b")},
         "(char a,int64 b)",
         {0, 8},
         16,
         8,
         VALUEKIND::NAMED_TUPLE | VALUEKIND::NAMED | VALUEKIND::TRIVIALLY_COPYABLE,
         GAP_BITS | VALUEKIND::TUPLE | VALUEKIND::INT_SIZE_OR_LESS,
         "(char,int64)"},
        {"tail padding",
         {M(Int64Type()), M(CharType())},
         "(int64,char)",
         {0, 8},
         16,
         8,
         VALUEKIND::TUPLE,
         GAP_BITS,
         "null"},
        {"dense",
         {M(Int32Type()), M(Int32Type())},
         "(int32,int32)",
         {0, 4},
         8,
         4,
         VALUEKIND::TUPLE | GAP_BITS | VALUEKIND::INT_SIZE_OR_LESS,
         VALUEKIND::NONE,
         "null"},
        {"size 0 takes a byte",
         {M(empty), M(CharType())},
         "(test.empty,char)",
         {0, 1},
         2,
         1,
         VALUEKIND::TUPLE,
         GAP_BITS,
         "null"},
        {"unit member",
         {M(Int32Type()), M(UnitRecord()), M(Int32Type())},
         "(int32,net.zelvo.datatype.unittype,int32)",
         {0, 4, 4},
         8,
         4,
         VALUEKIND::TUPLE | GAP_BITS,
         VALUEKIND::NONE,
         "null"},
        {"const unit member",
         {M(Int32Type()), M(*constUnit), M(Int32Type())},
         "",
         {0, 4, 4},
         8,
         4,
         VALUEKIND::TUPLE | GAP_BITS,
         VALUEKIND::NONE,
         "null"},
        {"unit reference keeps its alignment",
         {M(CharType()), M(*unitRef)},
         "",
         {0, 8},
         8,
         8,
         VALUEKIND::TUPLE,
         VALUEKIND::NONE,
         "null"},
    };
    for (const Row& row : rows)
    {
        DataType tuple = Made(Tuple(row.members));
        ASSERT_TRUE(tuple) << row.name;
        if (!row.id.empty())
        {
            EXPECT_EQ(IdOf(tuple), row.id) << row.name;
        }
        EXPECT_EQ(Offsets(tuple), row.offsets) << row.name;
        EXPECT_EQ(tuple->_size, row.size) << row.name;
        EXPECT_EQ(tuple->_alignment, row.alignment) << row.name;
        // Masking and comparing with the mask itself demands that each bit of it is set. A plain
        // test for nonzero would accept a single one.
        EXPECT_EQ(tuple->_valueKind & row.has, row.has) << row.name;
        EXPECT_EQ(tuple->_valueKind & row.lacks, VALUEKIND::NONE) << row.name;
        EXPECT_EQ(IdOf(tuple->_underlyingType), row.underlying) << row.name;
        EXPECT_EQ(tuple->_parametricType, &Object(g_tupleParametricTypeDeclaration)) << row.name;
        ASSERT_NE(tuple->GetTypeArguments(), nullptr) << row.name;
        // The type arguments count unit members too: {int32, unit, int32} has three, although the
        // unit occupies no bytes.
        EXPECT_EQ(tuple->GetTypeArguments()->_count, Int(row.members.size())) << row.name;
    }
}

// Types are compared by identity here: the same key must give the same record. The key covers
// member types, names, their order and the integer arguments.
TEST_F(Tuples, OneInstancePerKey)
{
    DataType first = Made(Tuple({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    EXPECT_EQ(Made(Tuple({M(Int32Type(), "a"), M(Int64Type(), "b")})), first) << "the same members";
    EXPECT_NE(Made(Tuple({M(Int32Type(), "x"), M(Int64Type(), "b")})), first) << "other names";
    EXPECT_NE(Made(Tuple({M(Int32Type(), "b"), M(Int64Type(), "a")})), first) << "names in another order";
    // The named tuple does not own a private twin: its underlying type is the very instance that a
    // request for the anonymous list returns.
    EXPECT_EQ(Made(Tuple({M(Int32Type()), M(Int64Type())})), first->_underlyingType) << "the twin";
    // The integers change nothing in the layout, yet {1}, {2} and no integers at all must give
    // three different instances.
    DataType one = Made(Tuple({M(Int32Type())}, {1}));
    EXPECT_EQ(Made(Tuple({M(Int32Type())}, {1})), one);
    DataType two = Made(Tuple({M(Int32Type())}, {2}));
    EXPECT_NE(two, one);
    EXPECT_NE(Made(Tuple({M(Int32Type())})), one) << "no integers";
    // Integer arguments are kept in a table of their own next to the members, and the value can be
    // read back from the finished type.
    const TypeArgumentIndexTable& integers = two->GetTypeArguments()->_tables[TYPE_ARGUMENT_INTEGERS];
    ASSERT_EQ(integers._count, 1);
    EXPECT_EQ(integers._data[0], 2u);
}

// A refused list must give the right error and also leave the instance set as it was, so the count
// is taken on both sides of the call.
TEST_F(Tuples, RefusedMemberLists)
{
    struct Row
    {
        const char* name;
        Bool bundle;
        std::vector<Member> members;
        const char* message;
    };
    // Names become part of the id, so characters that structure an id are refused. With the name
    // "a,int32 b" a tuple of one int32 would read "(int32 a,int32 b)", exactly the id of a tuple
    // with two members. Tuples accept a list with no names at all but not a mixed one, while
    // bundles need a name for each member.
    const Row rows[] = {
        {"mixed", false, {M(Int32Type(), "a"), M(Int32Type())}, "Mixed named/anonymous members in type arguments."},
        {"no type", false, {Member{DataType(), Name("a")}}, "Illegal argument: Condition m.type not fulfilled. "},
        {"comma", false, {M(Int32Type(), "a,int32 b")}, "Illegal member name a,int32 b in type arguments."},
        {"parenthesis", false, {M(Int32Type(), "a)")}, "Illegal member name a) in type arguments."},
        {"brace", false, {M(Int32Type(), "a}")}, "Illegal member name a} in type arguments."},
        {"bundle without name",
         true,
         {M(Int32Type(), "a"), M(Int64Type())},
         "Illegal argument: Condition m.type && m.name.IsPopulated() not fulfilled. "},
        {"bundle without type",
         true,
         {Member{DataType(), Name("a")}},
         "Illegal argument: Condition m.type && m.name.IsPopulated() not fulfilled. "},
        {"bundle comma", true, {M(Int32Type(), "a,b")}, "Illegal member name a,b in type arguments."},
    };
    for (const Row& row : rows)
    {
        // The set to count belongs to the parametric type under test, as tuples and bundles keep
        // separate ones.
        Int before =
            GetInstanceMap(Object(row.bundle ? g_bundleParametricTypeDeclaration : g_tupleParametricTypeDeclaration))
                .GetCount();
        Result<DataType> made = row.bundle ? Bundle(row.members) : Tuple(row.members);
        ASSERT_FALSE(made) << row.name;
        EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT) << row.name;
        EXPECT_EQ(MessageOf(made.GetError()), row.message) << row.name;
        EXPECT_EQ(
            GetInstanceMap(Object(row.bundle ? g_bundleParametricTypeDeclaration : g_tupleParametricTypeDeclaration))
                .GetCount(),
            before)
            << row.name;
    }
    // Blanks stay allowed.
    EXPECT_EQ(IdOf(Made(Tuple({M(Int32Type(), "first name")}))), "(int32 first name)");
}

// A bundle is abstract: it has names and types but no layout, hence size 0, alignment 0 and no
// default value. Its id ends in "b", which keeps it apart from the tuple with the same members.
TEST_F(Tuples, Bundles)
{
    DataType bundle = Made(Bundle({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    EXPECT_EQ(IdOf(bundle), "(int32 a,int64 b)b");
    EXPECT_EQ(bundle->_size, 0);
    EXPECT_EQ(bundle->_alignment, 0);
    // The whole value kind is compared, not a mask, so an additional bit fails the test as well.
    // INT_SIZE_OR_LESS is there because the size is 0.
    EXPECT_EQ(bundle->_valueKind, VALUEKIND::BUNDLE | VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS);
    EXPECT_EQ(bundle->_defaultValue, nullptr);
    EXPECT_EQ(Made(Bundle({M(Int32Type(), "a"), M(Int64Type(), "b")})), bundle);
    UInt64 payload = 0;
    // An abstract type still has an _initData function, but it reports an error that names the
    // type instead of filling the payload.
    ExpectError(bundle->_initData(bundle.GetPointer(), &payload), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type (int32 a,int64 b)b.");

    // The member order follows the addresses of the name records, not the names.
    std::vector<Member> members{M(Int32Type(), "c"), M(Int32Type(), "a"), M(Int32Type(), "b")};
    DataType ordered = Made(Bundle(members));
    // The expected order is computed at run time, because the addresses of the name records may
    // differ from run to run. The elements are indices into the list as given: if the records of
    // "a", "b" and "c" lay in that order, the result would be {1, 2, 0}.
    std::vector<Int> expected{0, 1, 2};
    std::sort(expected.begin(), expected.end(),
              [&](Int x, Int y)
              {
                  // The pointers are converted to integers first, since the built-in < on pointers
                  // to unrelated objects gives an unspecified result.
                  return reinterpret_cast<UIntPtr>(members[size_t(x)].name.GetRecord()) <
                         reinterpret_cast<UIntPtr>(members[size_t(y)].name.GetRecord());
              });
    // A bundle stores the sorted indices as its member array, and the members themselves keep the
    // order in which they were given.
    Block<const Int64> order = TupleRecord::MembersOf(*ordered).GetBlock();
    EXPECT_EQ(std::vector<Int>(order.begin(), order.end()), expected);
}

// The const-qualified type carries the BUNDLE bit as well but is a different record. The lookup
// has to reach the unqualified bundle, which the comparison of addresses shows: an equal copy of
// the array would not pass.
TEST_F(Tuples, GetMemberOrderOfBundles)
{
    DataType bundle = Made(Bundle({M(Int32Type(), "b"), M(Int32Type(), "a")}));
    DataType constBundle = Made(InstantiateParametricType(GetParametricType(g_constTypeDeclaration), bundle));
    ASSERT_TRUE(constBundle->HasKind(VALUEKIND::BUNDLE | VALUEKIND::CONST_QUALIFIED));
    const void* order = &TupleRecord::MembersOf(*bundle);
    EXPECT_EQ(DataTypeLib::GetMemberOrder(bundle), order);
    EXPECT_EQ(DataTypeLib::GetMemberOrder(constBundle), order) << "the bundle's own array";
}

// The text is parsed and printed back unchanged, and the result must come from the same parametric
// type that Tuple uses, so parsed and directly made tuples share their instances.
TEST_F(Tuples, TheParserMakesRealTuples)
{
    for (const char* text : {"(int32 a,int64 b)", "(int32,int64)", "()"})
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
        ASSERT_FALSE(parsed.error) << text << ": " << MessageOf(parsed.error);
        EXPECT_EQ(IdOf(parsed.type), text);
        EXPECT_EQ(parsed.type->_parametricType, &Object(g_tupleParametricTypeDeclaration)) << text;
    }
}

// Checks a compiled struct against the tuple computed at run time. Both place an int32 at 0 and an
// int64 at 8 with size 16, so binding succeeds once the true offsets are passed.
TEST_F(Tuples, StaticRecordBindsToTheRealTuple)
{
    struct Pair
    {
        Int32 a;
        Int64 b;
    };
    // The int64 pattern supplies the alignment of 8 that the tuple (int32 a,int64 b) has. Size and
    // value kind are then set to those of a struct.
    DataTypeImpl& record = Persistent("test.pair", GetIntegerDataType(INTEGER_TYPE::INT64));
    record._size = Int(sizeof(Pair));
    record._valueKind = VALUEKIND::STRUCT;
    DataType runtime = Made(Tuple({M(Int32Type(), "a"), M(Int64Type(), "b")}));
    // Offset 0 is right for a, but 4 contradicts the 8 computed for b, so the message has to name
    // b.
    const Int wrong[] = {0, 4};
    {
        // The capture is confined to this block, as only the failing call is expected to write
        // output.
        zelvotest::OutputCapture output;
        Result<void> mismatch = DataTypeImpl::InitFromRuntimeTuple(record, runtime, Block<const Int>(wrong, 2));
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(GetErrorKind(mismatch.GetError()), CORE_ERROR::ILLEGAL_STATE);
        // The member that does not match is named, then the stop.
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith("Offset mismatch of member b of test.pair.").size(), 1u)
            << zelvotest::OutputCapture::Text();
        const char* stop = "Stop: The static type does not match its run-time tuple type.";
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith(stop).size(), 1u) << zelvotest::OutputCapture::Text();
    }
    // The offsets come from the compiler, so the comparison covers the real layout of Pair. The
    // same record is used as in the refused call, which therefore must not leave it half bound.
    const Int offsets[] = {Int(offsetof(Pair, a)), Int(offsetof(Pair, b))};
    ASSERT_TRUE(DataTypeImpl::InitFromRuntimeTuple(record, runtime, Block<const Int>(offsets, 2)));
    EXPECT_EQ(record._underlyingType, runtime);
}

// ---- Operations of tuple values

struct Calls
{
    // The counters are global because the functions that raise them are stored as plain function
    // pointers, and a lambda converts to one only if it captures nothing.
    std::atomic<int> isEqual{0};
    std::atomic<int> destruct{0};
};
Calls g_calls;

// An int32 that counts its comparisons and destructions, with the value-kind bits a row asks for.
DataTypeImpl& CountingInt32(const char* id, VALUEKIND drop)
{
    DataTypeImpl& record = Persistent(id);
    // Clearing a trivial bit takes the byte-wise shortcut away from the tuple and makes it call
    // the member's function, where the call is counted.
    record._valueKind = record._valueKind & ~drop;
    record._isEqual = [](const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality)
    {
        ++g_calls.isEqual;
        return GetIntegerDataType(INTEGER_TYPE::INT32)._isEqual(type, a, b, equality);
    };
    // Adds the number of elements and not 1 per call, so the result does not depend on whether a
    // caller destructs a run of elements in one call or several. An int32 has nothing to release.
    record._destruct = [](const DataTypeImpl*, void*, Int, Int count) { g_calls.destruct += int(count); };
    return record;
}

// The expected hashes are built from the hashes of the int32 members, so the test fixes how they
// are combined without depending on their values.
TEST_F(Tuples, TextOrderAndHashes)
{
    DataType pair = Made(Tuple({M(Int32Type()), M(Int32Type())}));
    const Int32 a[] = {1, 2};
    const Int32 b[] = {1, 9};
    const Int32 c[] = {2, 0};
    EXPECT_EQ(zelvotest::Utf8(pair->_toString(pair.GetPointer(), a, nullptr)), "(1,2)");
    DataType empty = Made(Tuple({}));
    EXPECT_EQ(zelvotest::Utf8(empty->_toString(empty.GetPointer(), a, nullptr)), "()");
    // The first member that differs decides: {1, 9} is less than {2, 0} although its second member
    // is greater.
    EXPECT_EQ(pair->_compare(pair.GetPointer(), b, c), COMPARERESULT::LESS);
    EXPECT_EQ(pair->_compare(pair.GetPointer(), c, b), COMPARERESULT::GREATER);
    EXPECT_EQ(pair->_compare(pair.GetPointer(), a, a), COMPARERESULT::EQUAL);

    const DataTypeImpl& int32 = Int32Type();
    UInt64 h0 = UInt64(int32._getHashCode(&int32, &a[0]));
    UInt64 h1 = UInt64(int32._getHashCode(&int32, &a[1]));
    DataType single = Made(Tuple({M(Int32Type())}));
    // The first hash enters unchanged, without the multiplier or the added 1, so a tuple of one
    // member hashes like that member.
    EXPECT_EQ(UInt64(single->_getHashCode(single.GetPointer(), a)), h0);
    // For two members the result is h0 * multiplier + h1 + 1 in 64-bit arithmetic that wraps. The
    // multiplication makes the order of the members count.
    EXPECT_EQ(UInt64(pair->_getHashCode(pair.GetPointer(), a)), h0 * 0xbf58476d1ce4e5b9 + h1 + 1);
    EXPECT_EQ(UInt64(empty->_getHashCode(empty.GetPointer(), a)), 0u);
    // The pair is dense, so its unique hash equals that of its 8 raw bytes. Member-wise hashing of
    // a tuple without gaps would have to agree with this.
    UniqueHash bytes = ComputeUniqueHash(a, 8);
    UniqueHash unique = pair->_getUniqueHashCode(pair.GetPointer(), a);
    EXPECT_EQ(unique.low, bytes.low);
    EXPECT_EQ(unique.high, bytes.high);
}

TEST_F(Tuples, ByteComparisonSkipsMemberCalls)
{
    struct Row
    {
        const char* name;
        VALUEKIND drop;
        int calls;
    };
    // x and y differ in their first member, 3 against 5. The byte comparison needs no member call
    // at all, and the member-wise one stops after one call instead of making two.
    const Row rows[] = {{"trivially equatable", VALUEKIND::NONE, 0},
                        {"member-wise", VALUEKIND::TRIVIALLY_EQUATABLE, 1}};
    for (const Row& row : rows)
    {
        DataTypeImpl& member = CountingInt32(row.name, row.drop);
        DataType tuple = Made(Tuple({M(member), M(member)}));
        const Int32 x[] = {3, 4};
        const Int32 y[] = {5, 4};
        // The counters are shared by the tests and rows, so they are reset just before the call
        // that is measured.
        g_calls.isEqual = 0;
        EXPECT_FALSE(tuple->_isEqual(tuple.GetPointer(), x, y, EQUALITY::DEEP)) << row.name;
        EXPECT_EQ(g_calls.isEqual.load(), row.calls) << row.name << ": the first unequal member stops";
        EXPECT_TRUE(tuple->_isEqual(tuple.GetPointer(), x, x, EQUALITY::SHALLOW)) << row.name;
    }
}

// Moving a value out of a payload also ends the life of the source. The destructor call is left
// out only where the member type says that it is trivial.
TEST_F(Tuples, DataMovesDestructTheSourceUnlessTriviallyDestructible)
{
    struct Row
    {
        const char* name;
        VALUEKIND drop;
        int destructs;
    };
    const Row rows[] = {{"counted", VALUEKIND::TRIVIALLY_DESTRUCTIBLE, 1}, {"trivial", VALUEKIND::NONE, 0}};
    for (const Row& row : rows)
    {
        DataTypeImpl& member = CountingInt32(row.name, row.drop);
        DataType tuple = Made(Tuple({M(member)}));
        // Inline means that the value lies in the 8-byte payload itself and not behind a pointer.
        // The memcpy calls below rely on this to write and read the int32 directly.
        ASSERT_TRUE(tuple->IsInline());
        UInt64 target = 0;
        UInt64 source = 0;
        ASSERT_TRUE(tuple->_initData(tuple.GetPointer(), &target));
        ASSERT_TRUE(tuple->_initData(tuple.GetPointer(), &source));
        const Int32 seven = 7;
        std::memcpy(&source, &seven, sizeof seven);
        // Reset after both payloads are initialized, so that only destructions caused by the move
        // are counted.
        g_calls.destruct = 0;
        tuple->_moveFromData(tuple.GetPointer(), &target, &source);
        Int32 moved = 0;
        std::memcpy(&moved, &target, sizeof moved);
        EXPECT_EQ(moved, 7) << row.name;
        EXPECT_EQ(g_calls.destruct.load(), row.destructs) << row.name;
    }
}

// Covers a copy that fails inside a tuple: the error of the member is passed on unchanged and the
// target payload is still 0 afterwards.
TEST_F(Tuples, AFailedMemberCopyLeavesTheTargetEmpty)
{
    DataTypeImpl& failing = Persistent("test.failingcopy", Int64Type());
    // With the trivial bit set the tuple could copy its bytes and would not call the failing
    // _copyFrom.
    failing._valueKind = failing._valueKind & ~VALUEKIND::TRIVIALLY_COPYABLE;
    failing._copyFrom = [](const DataTypeImpl*, void*, Int, const void*, Int, Int) -> Result<void>
    { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "copy refused"); };
    DataType tuple = Made(Tuple({M(Int64Type()), M(failing)}));
    // 16 bytes do not fit into the 8-byte payload, so the value has storage of its own. A payload
    // of 0 then means that there is no such storage.
    ASSERT_EQ(tuple->_size, 16);
    UInt64 source = 0;
    ASSERT_TRUE(tuple->_initData(tuple.GetPointer(), &source));
    UInt64 target = 0;
    ExpectError(tuple->_copyConstructData(tuple.GetPointer(), &target, &source), CORE_ERROR::ILLEGAL_STATE,
                "copy refused");
    EXPECT_EQ(target, 0u);
    // The source survives the failed copy and must still be released. The destructor sets the
    // payload back to 0.
    tuple->_destructData(tuple.GetPointer(), &source);
    EXPECT_EQ(source, 0u);
}

// Strides are in bytes and apply separately to target and source, so equal strides of 8 mean
// densely packed pairs.
TEST_F(Tuples, StridedCopiesAndMoves)
{
    DataType pair = Made(Tuple({M(Int32Type()), M(Int32Type())}));
    Int32 values[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    // Dense and overlapping: one block move.
    pair->_moveFrom(pair.GetPointer(), values + 2, 8, values, 8, 3);
    EXPECT_EQ(std::vector<Int32>(values, values + 8), (std::vector<Int32>{1, 2, 1, 2, 3, 4, 5, 6}));
    // Twice the size apart.
    Int32 spread[8] = {};
    // With a target stride of 16 the two pairs land at the indices 0 and 4. The ints at 2, 3, 6
    // and 7 lie between them and must keep their zeros. After the move above both source pairs are
    // {1,2}.
    ASSERT_TRUE(pair->_copyFrom(pair.GetPointer(), spread, 16, values, 8, 2));
    EXPECT_EQ(std::vector<Int32>(spread, spread + 8), (std::vector<Int32>{1, 2, 0, 0, 1, 2, 0, 0}));
}

// A describer that keeps what it was told.
struct Described
{
    std::string name;
    std::string type;
    Int offset;
};
// Global because Record is installed as a plain function pointer and can't capture. The test
// clears it before each row.
std::vector<Described> g_described;

Result<void> Record(void*, const Char* name, const DataType& type, Int offset, Int flags)
{
    EXPECT_EQ(flags, 0);
    g_described.push_back({name, IdOf(type), offset});
    return OK;
}

TEST_F(Tuples, DescribeIONamesMembersAndSkipsUnitMembers)
{
    // The hook is shared by the whole process, so the old function is kept and put back after the
    // loop. Otherwise the last check, and later tests, would still see Record.
    auto previous = g_dataTypeHooks.describeElement.load();
    g_dataTypeHooks.describeElement.store(&Record);
    DataType constUnit =
        Made(InstantiateParametricType(GetParametricType(g_constTypeDeclaration), DataType(&UnitRecord())));
    struct Row
    {
        const char* name;
        std::vector<Member> members;
        std::vector<std::string> names;
        std::vector<Int> offsets;
    };
    // Anonymous members are named by their index in the full list. In {int32, unit, int32} the
    // unit is skipped but still counts, so the names are _0 and _2 and not _0 and _1.
    const Row rows[] = {
        {"named", {M(CharType(), "a"), M(Int64Type(), "b")}, {"a", "b"}, {0, 8}},
        {"anonymous", {M(Int32Type()), M(Int32Type())}, {"_0", "_1"}, {0, 4}},
        {"unit", {M(Int32Type()), M(UnitRecord()), M(Int32Type())}, {"_0", "_2"}, {0, 4}},
        {"const unit", {M(Int32Type()), M(*constUnit), M(Int32Type())}, {"_0", "_2"}, {0, 4}},
    };
    for (const Row& row : rows)
    {
        DataType tuple = Made(Tuple(row.members));
        g_described.clear();
        EXPECT_TRUE(tuple->_describeIO(tuple.GetPointer(), nullptr)) << row.name;
        std::vector<std::string> names;
        std::vector<Int> offsets;
        for (const Described& described : g_described)
        {
            names.push_back(described.name);
            offsets.push_back(described.offset);
        }
        EXPECT_EQ(names, row.names) << row.name;
        EXPECT_EQ(offsets, row.offsets) << row.name;
    }
    g_dataTypeHooks.describeElement.store(previous);
    // The default describer is not implemented.
    DataType pair = Made(Tuple({M(Int32Type())}));
    ExpectError(pair->_describeIO(pair.GetPointer(), nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

// A range has its own id and instance set, and takes layout and operations from the tuple of two
// equal elements that is its underlying type.
TEST_F(Tuples, RangesAreTuplesOfTwoElements)
{
    DataType range = Made(InstantiateParametricType(&Object(g_rangeTypeDeclaration), DataType(&Int32Type())));
    EXPECT_EQ(IdOf(range), "net.zelvo.parametrictype.range<int32>");
    EXPECT_EQ(range->_size, 8);
    EXPECT_EQ(range->_alignment, 4);
    EXPECT_TRUE(range->HasKind(VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ELEMENT_TYPE_AS_ARG));
    // The TUPLE bit stays clear although the value is structured like one, so code that tests this
    // bit does not treat a range as a tuple.
    EXPECT_FALSE(range->HasKind(VALUEKIND::TUPLE));
    EXPECT_EQ(IdOf(range->_underlyingType), "(int32,int32)");
    EXPECT_EQ(range->_elementType.GetPointer(), &Int32Type());
    // Equality of pointers: the range holds no default value of its own, so the storage belongs to
    // the tuple.
    EXPECT_EQ(range->_defaultValue, range->_underlyingType->_defaultValue) << "borrowed from the tuple";
    const Int32 value[] = {1, 2};
    EXPECT_EQ(zelvotest::Utf8(range->_toString(range.GetPointer(), value, nullptr)), "(1,2)");
    const Int32 other[] = {1, 3};
    EXPECT_EQ(range->_compare(range.GetPointer(), value, other), COMPARERESULT::LESS);
    EXPECT_EQ(Made(InstantiateParametricType(&Object(g_rangeTypeDeclaration), DataType(&Int32Type()))), range);
}

// ---- Base arrays

DataType BaseArrayOf(const DataTypeImpl& element)
{
    return Made(InstantiateParametricType(&Object(g_baseArrayTypeDeclaration), DataType(&element)));
}

// Builds the array with the compiled class. The tests then pass its address to the run-time
// operations, so the class and GenericBaseArray must agree in layout.
BaseArray<Int32> Values(std::initializer_list<Int32> values)
{
    BaseArray<Int32> array;
    for (Int32 value : values)
        EXPECT_TRUE(array.Append(value));
    return array;
}

// The instance has the same size and alignment for any element type, since the elements lie
// outside the record.
TEST_F(Tuples, BaseArrayInstances)
{
    DataType array = BaseArrayOf(Int32Type());
    EXPECT_EQ(IdOf(array), "int32[A]");
    EXPECT_EQ(array->_size, 24);
    EXPECT_EQ(array->_alignment, 8);
    EXPECT_TRUE(array->HasKind(VALUEKIND::BASEARRAY | VALUEKIND::ELEMENT_TYPE_AS_ARG));
    EXPECT_EQ(array->_elementType.GetPointer(), &Int32Type());
    ASSERT_NE(array->_defaultValue, nullptr);
    // An empty array holds nothing that depends on the element type, so int32[A] and int64[A] can
    // share one record as default value.
    EXPECT_EQ(array->_defaultValue, BaseArrayOf(Int64Type())->_defaultValue) << "one shared empty record";
    const auto* empty = static_cast<const GenericBaseArray*>(array->_defaultValue);
    // Empty is expressed by a data pointer to the record itself and not by null. This is why the
    // moves below have to set the pointer anew instead of copying it.
    EXPECT_EQ(empty->_data, empty);
    EXPECT_EQ(empty->_count, 0);
    ExpectError(array->_describeIO(array.GetPointer(), nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Function DescribeIO not implemented by int32[A].");
}

TEST_F(Tuples, BaseArrayValues)
{
    DataType type = BaseArrayOf(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    GenericBaseArray made[2];
    // Two records are constructed with one call, and each must point at its own address. A wrong
    // stride or a pointer shared by both would show in made[1].
    t->_construct(t, made, Int(sizeof(GenericBaseArray)), 2);
    EXPECT_EQ(made[0]._data, &made[0]);
    EXPECT_EQ(made[1]._data, &made[1]);

    // Moves: an empty source leaves the target pointing at itself, a full one hands over its storage.
    BaseArray<Int32> full = Values({1, 2, 3});
    GenericBaseArray target;
    // Copying the bytes of the empty source would leave target pointing at made[0]. The move must
    // recognize the self-reference and point the target at itself.
    t->_moveConstruct(t, &target, 0, &made[0], 0, 1);
    EXPECT_EQ(target._data, &target);
    t->_moveFrom(t, &target, 0, &full, 0, 1);
    EXPECT_EQ(target._count, 3);
    EXPECT_EQ(full.GetFirst(), reinterpret_cast<Int32*>(&full)) << "the moved-from array points at itself";
    EXPECT_EQ(full.GetCount(), 0);
    EXPECT_EQ(zelvotest::Utf8(t->_toString(t, &target, nullptr)), "{1,2,3}");
    // The target is an untyped GenericBaseArray, so the storage taken from full has to be released
    // through the type's own function. It leaves the record in the empty state.
    t->_destruct(t, &target, 0, 1);
    EXPECT_EQ(target._data, &target);

    struct Row
    {
        std::initializer_list<Int32> a;
        std::initializer_list<Int32> b;
        COMPARERESULT order;
        Bool equal;
    };
    // Elements are compared first and the length decides only if one array is the start of the
    // other: {1,2} is less than {1,2,3}, but {2} is greater than the longer {1,5}.
    const Row rows[] = {{{1, 2}, {1, 2, 3}, COMPARERESULT::LESS, false}, {{}, {}, COMPARERESULT::EQUAL, true},
                        {{}, {0}, COMPARERESULT::LESS, false},           {{0}, {}, COMPARERESULT::GREATER, false},
                        {{1, 2}, {1, 2}, COMPARERESULT::EQUAL, true},    {{2}, {1, 5}, COMPARERESULT::GREATER, false}};
    for (const Row& row : rows)
    {
        BaseArray<Int32> a = Values(row.a);
        BaseArray<Int32> b = Values(row.b);
        EXPECT_EQ(t->_compare(t, &a, &b), row.order) << Int(row.a.size()) << " against " << Int(row.b.size());
        EXPECT_EQ(t->_isEqual(t, &a, &b, EQUALITY::DEEP), row.equal) << Int(row.a.size());
        if (row.equal)
        {
            EXPECT_EQ(t->_getHashCode(t, &a), t->_getHashCode(t, &b));
        }
    }
    BaseArray<Int32> pair = Values({4, 5});
    const DataTypeImpl& int32 = Int32Type();
    // Starts at 0 and adds 1 for the first element too. An array of one element therefore hashes
    // to h0 + 1, unlike a tuple of one member, which gives h0.
    UInt64 h = 0;
    for (Int32 value : pair)
        h = h * 0xbf58476d1ce4e5b9 + UInt64(int32._getHashCode(&int32, &value)) + 1;
    EXPECT_EQ(UInt64(t->_getHashCode(t, &pair)), h);

    // Copies resize the target; a failed resize leaves it as it was.
    BaseArray<Int32> copy = Values({9});
    // The target held one element and must grow to two. The next step relies on copy being {4,5}
    // from here on.
    ASSERT_TRUE(t->_copyFrom(t, &copy, 0, &pair, 0, 1));
    EXPECT_TRUE(t->_isEqual(t, &copy, &pair, EQUALITY::DEEP));
    // Twenty elements are built before allocation is cut off, so that the failure can come only
    // from the copy, which has to enlarge a target of two elements.
    BaseArray<Int32> longer = Values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    {
        zelvotest::NoMemory none;
        ExpectError(t->_copyFrom(t, &copy, 0, &longer, 0, 1), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(copy[1], 5);
}

// Overlapping moves in both directions, and pairs that are the same record.
TEST_F(Tuples, BaseArrayMovesOverOverlappingRanges)
{
    DataType type = BaseArrayOf(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    constexpr Int STRIDE = Int(sizeof(GenericBaseArray));
    // Reduces the arrays to their first elements and shows an empty one as 0, which is why the
    // arrays in this test start with values from 1.
    auto firsts = [&](BaseArray<Int32>* arrays, Int n)
    {
        std::vector<Int32> result;
        for (Int i = 0; i < n; ++i)
            result.push_back(arrays[i].IsEmpty() ? 0 : arrays[i][0]);
        return result;
    };
    {
        BaseArray<Int32> arrays[3] = {Values({1}), Values({2}), Values({3})};
        // The targets 1 and 2 overlap the sources 0 and 1, so the move must go from the back. From
        // the front, {1} would go to slot 1 and then on to slot 2, giving {0, 0, 1} and losing
        // {2}.
        t->_moveFrom(t, &arrays[1], STRIDE, &arrays[0], STRIDE, 2);
        EXPECT_EQ(firsts(arrays, 3), (std::vector<Int32>{0, 1, 2})) << "upward";
    }
    {
        BaseArray<Int32> arrays[3] = {Values({1}), Values({2}), Values({3})};
        // The mirrored case needs the order from the front: {2} goes to slot 0, then {3} to slot
        // 1, and slot 2 ends empty. From the back the result would be {3, 0, 0}.
        t->_moveFrom(t, &arrays[0], STRIDE, &arrays[1], STRIDE, 2);
        EXPECT_EQ(firsts(arrays, 3), (std::vector<Int32>{2, 3, 0})) << "downward";
    }
    {
        // The second pair is arrays[1] onto itself: it keeps its elements and storage.
        BaseArray<Int32> arrays[2] = {Values({1}), Values({2})};
        // The target stride of 0 directs both pairs at arrays[1]. The first replaces {2} with {1}
        // and empties arrays[0]. Emptying the source in the second would also empty the target, so
        // equal addresses have to be left alone.
        t->_moveFrom(t, &arrays[1], 0, &arrays[0], STRIDE, 2);
        EXPECT_EQ(firsts(arrays, 2), (std::vector<Int32>{0, 1}));
        EXPECT_EQ(arrays[0].GetFirst(), reinterpret_cast<Int32*>(&arrays[0]));
    }
}

// ---- Failures and threads

// Every allocation of a new tuple, named tuple (with its twin) and bundle fails once in turn: out of memory, nothing
// published, and the set as it was until the step that succeeds.
TEST_F(Tuples, AllocationFailureAtEveryStep)
{
    struct Row
    {
        const char* name;
        Bool bundle;
        Bool named;
    };
    const Row rows[] = {{"tuple", false, false}, {"named tuple", false, true}, {"bundle", true, true}};
    for (const Row& row : rows)
    {
        const ParametricType& object =
            Object(row.bundle ? g_bundleParametricTypeDeclaration : g_tupleParametricTypeDeclaration);
        Bool succeeded = false;
        Int failures = 0;
        // The failing allocation moves one further with each step until instantiation needs fewer
        // than step allocations and succeeds. The limit of 200 ends the loop if that does not
        // happen.
        for (int step = 1; step < 200 && !succeeded; ++step)
        {
            // Fresh member types each step, so that no part of the result is cached yet.
            std::string id = std::string("test.fail.") + row.name + std::to_string(step);
            DataTypeImpl& first = Persistent((id + "a").c_str());
            DataTypeImpl& second = Persistent((id + "b").c_str(), Int64Type());
            // Names and member types are created before the failure is armed, so the step counts
            // only allocations made by the instantiation.
            std::vector<Member> members{M(first, row.named ? "x" : nullptr), M(second, row.named ? "y" : nullptr)};
            Int before = GetInstanceMap(object).GetCount();
            // The lambda limits the life of the failing allocator to the one call. The checks,
            // their messages and the next step can then allocate normally.
            Result<DataType> made = [&]
            {
                zelvotest::FailingAllocation failing(step);
                return row.bundle ? Bundle(members) : Tuple(members);
            }();
            if (made)
            {
                succeeded = true;
                continue;
            }
            ++failures;
            EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::OUT_OF_MEMORY) << row.name << " step " << step;
            // A named tuple brings an anonymous twin that lives in the same set. The twin can be
            // there already when a later allocation fails, so the count is not compared for this
            // row.
            if (!row.named || row.bundle)
            {
                EXPECT_EQ(GetInstanceMap(object).GetCount(), before) << row.name << " step " << step;
            }
        }
        EXPECT_TRUE(succeeded) << row.name;
        // Guards against a test that passes without testing: at least three different allocations
        // must have been hit before the first success.
        EXPECT_GT(failures, 2) << row.name;
    }
}

TEST_F(Tuples, ThreadsShareOneInstancePerKey)
{
    // No tuple of this new member type exists yet, so the threads race to create the instance and
    // not merely to find it.
    DataTypeImpl& member = Persistent("test.threads.member");
    constexpr int THREADS = 16;
    // The vectors get their full size before the threads start and thread t writes only slot t, so
    // no lock is needed for the results.
    std::vector<const DataTypeImpl*> same(THREADS, nullptr);
    std::vector<const DataTypeImpl*> keyed(THREADS, nullptr);
    zelvotest::RunTogether(THREADS,
                           [&](int t)
                           {
                               // Failures are stored as null and examined after RunTogether, which
                               // leaves the checks to the main thread.
                               Result<DataType> shared = Tuple({M(member, "v")});
                               same[size_t(t)] = shared ? shared.GetValue().GetPointer() : nullptr;
                               // Keys that differ only in their integer arguments race for the same bucket chains.
                               Result<DataType> own = Tuple({M(member)}, {Int(t % 2) + 1});
                               keyed[size_t(t)] = own ? own.GetValue().GetPointer() : nullptr;
                           });
    for (int t = 0; t < THREADS; ++t)
    {
        EXPECT_EQ(same[size_t(t)], same[0]) << t;
        ASSERT_NE(keyed[size_t(t)], nullptr) << t;
        const TypeArgumentIndexTable& integers = keyed[size_t(t)]->GetTypeArguments()->_tables[TYPE_ARGUMENT_INTEGERS];
        ASSERT_EQ(integers._count, 1) << t;
        EXPECT_EQ(Int(integers._data[0]), Int(t % 2) + 1) << t;
        // Even threads ask for the integer 1 and odd ones for 2, so slot t must match slot t % 2:
        // thread 5 has to hold the same record as thread 1.
        EXPECT_EQ(keyed[size_t(t)], keyed[size_t(t % 2)]) << t;
    }
    // The two keys share the member and differ in the integer alone, and must still end as two
    // instances.
    EXPECT_NE(keyed[0], keyed[1]);
}

} // namespace
