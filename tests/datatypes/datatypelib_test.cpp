// The data type library: the fixed handles, the lookup by id and what it caches, the numbered ids, member maps,
// type-argument records, tuple offsets, named-tuple member lists, the "@" form of handles, and the empty maps after
// the free function.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

// Number of nodes in the id cache. The tests take it before a step and compare afterwards, so they
// need not know which ids were cached earlier.
Int IdentifierCount()
{
    return GetDataTypeLibMapInfo(DATATYPELIB_MAP::IDENTIFIERS).count;
}

// Copies the indices into a vector, so that a map can be compared with a literal list. The map is
// dereferenced unchecked and must not be null.
std::vector<Int> Indices(const MemberMap* map)
{
    return std::vector<Int>(map->GetIndices(), map->GetIndices() + map->_count);
}

// Asks for the map of the given indices. The vector dies when this returns, so the map has to hold
// its own copy of them. A refused request marks the test as failed without ending it, and the
// caller gets null.
const MemberMap* Intern(std::vector<Int> indices)
{
    Result<const MemberMap*> map = DataTypeLib::GetMemberMap(Block<const Int>(indices.data(), Int(indices.size())));
    EXPECT_TRUE(map) << ErrorText(map.GetError());
    return map ? map.GetValue() : nullptr;
}

// Declared first: the built-in types' static handles are there from load on, before the first start.
TEST(FixedTypes, StaticRecordsFromLoadOn)
{
    using Getter = const DataType& (*)();
    struct Row
    {
        Getter get;
        const char* id;
    };
    const Row rows[] = {
        {DataTypeLib::GetDataTypeType, "net.zelvo.datatype.datatype"},
        {DataTypeLib::GetVoidType, "void"},
        {DataTypeLib::GetNullptrType, "nullptr"},
        {DataTypeLib::GetGenericType, "net.zelvo.datatype.generic"},
        {DataTypeLib::GetGenericArithmeticType, "net.zelvo.datatype.genericarithmetic"},
        {DataTypeLib::PrivateGetPrimaryDataTypeType, "net.zelvo.datatype.primarydatatype"},
    };
    // Runs before any object system exists in this test, so a getter that needed the start-up code
    // would answer an empty handle here.
    for (const Row& row : rows)
        EXPECT_TRUE(row.get()) << row.id;
    Started started;
    ASSERT_TRUE(started.Ok());
    for (const Row& row : rows)
    {
        const DataType& handle = row.get();
        ASSERT_TRUE(handle) << row.id;
        EXPECT_STREQ(handle->_id.GetText(), row.id);
        EXPECT_TRUE(handle->IsStatic()) << row.id;
        // The getters return references, and callers may keep the address: a second call has to
        // give the same handle object, not an equal copy.
        EXPECT_EQ(&row.get(), &handle) << "one handle per getter";
    }
    EXPECT_EQ(DataTypeLib::GetDataTypeType().GetPointer(), &GetDataTypeValueRecord());
    EXPECT_EQ(GetDataTypeType().GetPointer(), &GetDataTypeValueRecord()) << "the type core asks the library";
    EXPECT_TRUE(DataTypeLib::GetGenericType()->HasKind(VALUEKIND::GENERIC | VALUEKIND::ABSTRACT));
    EXPECT_TRUE(DataTypeLib::GetVoidType()->HasKind(VALUEKIND::VOID_TYPE));
    // The invalid type is the sentinel an unbound type declaration answers.
    EXPECT_EQ(&DataTypeLib::GetInvalidType(),
              reinterpret_cast<const DataType*>(EntityReference::GetInvalidDataTypeSentinel()));
    EXPECT_EQ(DataTypeLib::GetInvalidType().GetPointer(), &GetInvalidTypeRecord());
    const DataType& parametric = DataTypeLib::GetParametricTypeType();
    ASSERT_TRUE(parametric) << "the type of the parametric type registry's values";
    EXPECT_STREQ(parametric->_id.GetText(), "net.zelvo.datatype.parametrictype");
    EXPECT_EQ(parametric->_size, 8);
    EXPECT_EQ(parametric->_valueKind, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED |
                                          VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE);
    EXPECT_EQ(parametric->_defaultValue, g_staticZeroBlock);
    EXPECT_STREQ(DataTypeLib::GetEllipsisType()->_id.GetText(), "...");

    // The values of this type are themselves type handles, so _toString gets the address of a
    // DataType variable and prints the name of the type in it. Passing the record's address
    // instead would be one indirection short.
    const DataType& primary = DataTypeLib::PrivateGetPrimaryDataTypeType();
    DataType value(&Int32Type());
    String text = primary->_toString(primary.GetPointer(), &value, nullptr);
    EXPECT_EQ(Utf8(text), "int32") << "its values are DataType handles";
}

// ---- Lookup by id

TEST(GetDataType, EmptyAndMalformedIds)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    // An empty id is refused before anything is stored, which the unchanged count shows.
    Int before = IdentifierCount();
    ExpectError(DataTypeLib::GetDataType(Id{}), CORE_ERROR::ILLEGAL_ARGUMENT,
                "GetDataType called with empty identifier.");
    EXPECT_EQ(IdentifierCount(), before) << "nothing cached";

    // The type parser stops at ")", so "int32" is read and one character is left over. Such a
    // syntax error can't change later, so it is cached like a type: two lookups add one node and
    // give the same error object.
    Result<DataType> first = DataTypeLib::GetDataType(Id::FromLiteral("int32)"));
    ExpectError(first, CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal datatype int32): Extra characters at the end.");
    Result<DataType> second = DataTypeLib::GetDataType(Id::FromLiteral("int32)"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.GetError(), first.GetError()) << "the same error object";
    EXPECT_EQ(IdentifierCount(), before + 1);

    // An opening parenthesis starts a tuple, and the text ends where a comma or the closing
    // parenthesis would have to follow.
    Result<DataType> start = DataTypeLib::GetDataType(Id::FromLiteral("(int32"));
    ExpectError(start, CORE_ERROR::ILLEGAL_ARGUMENT, "Comma missing in (int32.");
}

// A cached success for a static type leaves the type's count word as it was, however many handles
// are made from it.
TEST(GetDataType, SuccessesAreCachedWithoutCounting)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    UInt64 count = CountWord(&Int32Type());
    Int before = IdentifierCount();
    Result<DataType> first = GetDataType(Id::FromLiteral("int32"));
    ASSERT_TRUE(first) << ErrorText(first.GetError());
    Result<DataType> second = GetDataType(Id::FromLiteral("int32"));
    ASSERT_TRUE(second);
    EXPECT_EQ(first.GetValue().GetPointer(), &Int32Type());
    EXPECT_EQ(second.GetValue(), first.GetValue());
    // Compared while first and second still hold their handles, so neither those two nor the one
    // in the cache may have changed the word.
    EXPECT_EQ(CountWord(&Int32Type()), count);
    EXPECT_EQ(IdentifierCount(), before + 1);

    // An id whose text is a copy of another's finds the same node.
    Id copied;
    // The text is copied into memory of its own, so the lookup can't succeed by comparing text
    // addresses. It has to compare the characters, and the copy is released before the result is
    // used.
    ASSERT_TRUE(Id::Init(copied, "int32", true));
    Result<DataType> third = GetDataType(copied);
    Id::ReleaseText(copied);
    ASSERT_TRUE(third);
    EXPECT_EQ(third.GetValue(), first.GetValue());
    EXPECT_EQ(IdentifierCount(), before + 1);
}

// The cache keeps keys of its own: an id that points at a caller's text leaves no key behind that changes or dies
// with that text. "Aa" and "BB" have the same text hash, so the two texts of each row share the hash word, and
// the lookup of the second compares its text with the key the first one left.
TEST(GetDataType, KeysOwnTheirTexts)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct KeyRow
    {
        const char* first;
        Bool freed; // the caller frees its text after the lookup; otherwise it writes the second text into it
        const char* second;
        const char* expected; // the message of the second lookup, null for the type of the first
    };
    // Rows run in one object system, so each needs an id that no earlier row has cached; that is
    // why the malformed texts differ in "q" and "r". A malformed text stands for a cached error, a
    // plain type name for a cached type.
    const KeyRow rows[] = {
        {"int32)qAa", false, "int32)qBB", "Illegal datatype int32)qBB: Extra characters at the end."},
        {"int32)rAa", true, "int32)rBB", "Illegal datatype int32)rBB: Extra characters at the end."},
        {"uint16", true, "uint16", nullptr},
        {"int64", false, "int64", nullptr},
    };
    for (const KeyRow& row : rows)
    {
        const std::string name = row.first;
        const Int length = Int(std::strlen(row.first));
        // Guards the premise of the test: with different words the second lookup would miss on the
        // hash alone and never reach the text comparison. It also matters for the copy below,
        // which writes the second text with the length of the first.
        ASSERT_EQ(Id::MakeWord(row.first, length), Id::MakeWord(row.second, Int(std::strlen(row.second)))) << name;
        const Int before = IdentifierCount();
        auto text = std::make_unique<Char[]>(size_t(length) + 1);
        std::memcpy(text.get(), row.first, size_t(length) + 1);
        Id borrowed;
        // The false makes the id point at the buffer instead of copying it, so the test can change
        // or free the text behind the id after the lookup.
        ASSERT_TRUE(Id::Init(borrowed, text.get(), false));
        Result<DataType> first = GetDataType(borrowed);
        EXPECT_EQ(IdentifierCount(), before + 1) << name;
        // Either way the key the lookup left must not depend on this buffer. If it did,
        // overwriting it with "int32)qBB" would make the second lookup match the first node and
        // return the error that names "int32)qAa".
        if (row.freed)
            text.reset();
        else
            std::memcpy(text.get(), row.second, size_t(length) + 1);

        // The second text lives in another buffer, so a match with the cached key can come from
        // equal characters but not from an equal address.
        std::string copy = row.second;
        ASSERT_TRUE(Id::Init(borrowed, copy.c_str(), false));
        Result<DataType> second = GetDataType(borrowed);
        if (row.expected)
        {
            ExpectError(second, CORE_ERROR::ILLEGAL_ARGUMENT, row.expected);
            // Different texts with one hash word get a node and an error each, so the count rises
            // by two over the row. An equal text, as in the "uint16" row, finds the first node and
            // the count rises by one.
            EXPECT_NE(second.GetError(), first.GetError()) << name;
            EXPECT_EQ(IdentifierCount(), before + 2) << name;
        }
        else
        {
            ASSERT_TRUE(first && second) << name << ": " << ErrorText(first ? second.GetError() : first.GetError());
            EXPECT_EQ(second.GetValue(), first.GetValue()) << name;
            EXPECT_EQ(IdentifierCount(), before + 1) << name;
        }
    }
}

// An id asked for before its type is registered finds the type once it is: "not registered" is never cached, so
// unknown ids do not grow the cache either.
TEST(GetDataType, AnIdAskedBeforeItsRegistrationIsFoundAfterIt)
{
    // Made before the object system starts and freed after it has shut down: the cache holds a
    // reference to the record until then, so a shorter life would leave it pointing at freed
    // memory.
    DataTypeImpl* record = NewHeapRecord(MakeNativeDataType<Int32>(Id::FromLiteral("net.zelvo.test.lib.late")));
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        Int before = IdentifierCount();
        Result<DataType> early = GetDataType(Id::FromLiteral("net.zelvo.test.lib.late"));
        ASSERT_FALSE(early);
        // The error has to be recognisable as "not registered", because this is the failure that a
        // later registration can turn into a success.
        EXPECT_TRUE(IsUnregisteredDataTypeError(early.GetError()));
        for (int i = 0; i < 100; ++i)
        {
            char text[64];
            std::snprintf(text, sizeof(text), "net.zelvo.test.lib.unknown%d", i);
            Id id;
            // The id borrows a stack buffer that is gone after the iteration. That works because a
            // failed lookup of this kind stores no key.
            ASSERT_TRUE(Id::Init(id, text, false));
            EXPECT_FALSE(GetDataType(id));
        }
        EXPECT_EQ(IdentifierCount(), before) << "unknown ids are not kept";

        ASSERT_TRUE(PrivateRegisterDataType(*record));
        // The same id as in the early lookup. Had the first answer been cached, this would return
        // the old error although the type is now registered.
        Result<DataType> late = GetDataType(Id::FromLiteral("net.zelvo.test.lib.late"));
        ASSERT_TRUE(late) << ErrorText(late.GetError());
        EXPECT_EQ(late.GetValue().GetPointer(), record);
        EXPECT_EQ(IdentifierCount(), before + 1);
    }
    // The handles in the inner block are gone, and so is the cache's. Just the reference of
    // NewHeapRecord's caller is left, which FreeHeapRecord then gives up.
    EXPECT_EQ(CountWord(record), REFERENCE_ONE) << "the cache's reference went with the free function";
    FreeHeapRecord(record);
}

// GetDataType refuses "int32)" for its extra character, while the parser accepts it, stops after
// the type and reports the position. For that text end is text + 5, the address of ")", so a
// caller can go on reading a longer text from there.
TEST(GetDataType, TheParserReadsOneIdentifierUpToItsTerminator)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        const char* text;
        bool found;
        int end; // characters read; -1: no position
    };
    const Row rows[] = {
        {"int32", true, 5},
        {"int32)", true, 5},
        {"int32 x", true, 5},
        {"net.zelvo.test.lib.none", false, -1},
    };
    for (const Row& row : rows)
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(row.text);
        EXPECT_EQ(bool(parsed.type), row.found) << row.text;
        if (row.found)
        {
            EXPECT_FALSE(parsed.error) << row.text;
        }
        // A row with a position checks where reading stopped. The row with -1 checks the kind of
        // error instead, since no position is promised for an unregistered type.
        if (row.end >= 0)
            EXPECT_EQ(parsed.end, row.text + row.end) << row.text;
        else
            EXPECT_TRUE(IsUnregisteredDataTypeError(parsed.error)) << row.text;
    }
    // A null text is answered with an error, not read. The error is wrapped in a Result because
    // ExpectError takes results.
    ExpectError(Result<void>(DataTypeLib::ParseDataType(nullptr).error), CORE_ERROR::NULLPTR, nullptr);
}

// ---- Numbered ids

TEST(NumberedIds, TextsAndRange)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        Int index;
        const char* text;
    };
    // Covers both ends of the range, 0 and 9999, and a number for each text length from one to
    // four digits, without leading zeros.
    const Row rows[] = {{0, "_0"}, {17, "_17"}, {9999, "_9999"}, {100, "_100"}};
    for (const Row& row : rows)
    {
        const Id& id = DataTypeLib::GetNumberedId(row.index);
        EXPECT_STREQ(id.GetText(), row.text) << row.index;
        EXPECT_EQ(id.GetLength(), Int(std::strlen(row.text))) << row.index;
        // The id doesn't own its text, which lies in a buffer shared by the numbered ids, so
        // nobody may release it through the id.
        EXPECT_FALSE(id.IsOwned()) << row.index;
        EXPECT_EQ(&DataTypeLib::GetNumberedId(row.index), &id) << "no copy is made";
    }
    // The nearest numbers outside the range. The caller still gets a reference it can read, to an
    // empty id, and one line of output names the number. The capture is made anew in each round,
    // so each number is checked on its own.
    for (Int index : {Int(-1), Int(10000)})
    {
        OutputCapture capture;
        const Id& id = DataTypeLib::GetNumberedId(index);
        EXPECT_TRUE(id.IsEmpty()) << index;
        std::string line = "Stop: Numbered id " + std::to_string(index) + " is outside 0..9999.";
        EXPECT_EQ(OutputCapture::LinesWith(line).size(), 1u) << index;
    }
}

// ---- Member maps

TEST(MemberMaps, InternedMaps)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    // The empty list is a valid map with a count of 0. A null pointer with length 0 means the same
    // list and gives the same map.
    const MemberMap* empty = Intern({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->_count, 0);
    EXPECT_EQ(Intern({}), empty);
    EXPECT_EQ(DataTypeLib::GetMemberMap(Block<const Int>(nullptr, 0)).GetValue(), empty);

    // Equality is by content: the same indices in the same order give the same pointer, so maps
    // can be compared by address. {4, 2} is a prefix of {4, 2, 9} and must still be another map.
    const MemberMap* map = Intern({4, 2, 9});
    EXPECT_EQ(Intern({4, 2, 9}), map);
    EXPECT_NE(Intern({4, 2}), map);
    EXPECT_EQ(DataTypeLib::GetMemberMap(map->GetBlock()).GetValue(), map) << "a map's own indices give the map";
    EXPECT_EQ(Indices(map), (std::vector<Int>{4, 2, 9}));

    // A length of 2 without memory behind it is refused; a null pointer is accepted for length 0
    // alone.
    ExpectError(DataTypeLib::GetMemberMap(Block<const Int>(nullptr, 2)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST(MemberMaps, IdentityMaps)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataTypeLibMapInfo info = GetDataTypeLibMapInfo(DATATYPELIB_MAP::IDENTITY_MAPS);
    EXPECT_GE(info.count, 100) << "0 to 99 are made at start";
    // The mask is the number of buckets less one, so 1023 means 1024 buckets.
    EXPECT_EQ(info.mask, 1023);
    Result<const MemberMap*> five = DataTypeLib::GetIdentityMemberMap(5);
    ASSERT_TRUE(five);
    // An identity map is interned with the others: asked for by its size or by its indices 0 to 4,
    // it is the same object.
    EXPECT_EQ(five.GetValue(), Intern({0, 1, 2, 3, 4}));
    // 300 lies outside the range made at start, so this map is made on request and then kept, as
    // the second call shows.
    Result<const MemberMap*> large = DataTypeLib::GetIdentityMemberMap(300);
    ASSERT_TRUE(large);
    EXPECT_EQ(large.GetValue()->_count, 300);
    EXPECT_EQ(DataTypeLib::GetIdentityMemberMap(300).GetValue(), large.GetValue());
    // A negative count is reported as OUT_OF_MEMORY here, whereas CreateTypeArguments answers
    // ILLEGAL_ARGUMENT for one.
    ExpectError(DataTypeLib::GetIdentityMemberMap(-1), CORE_ERROR::OUT_OF_MEMORY, nullptr);
}

// Entry i of the result is first[second[i]], so the result has the length of the second map. With
// first {5, 6, 7} and second {2, 0} that is first[2] = 7 and first[0] = 5.
TEST(MemberMaps, Concatenation)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    const MemberMap* first = Intern({5, 6, 7});
    struct Row
    {
        std::vector<Int> second;
        std::vector<Int> expected;
    };
    // Besides the plain case: an empty second map gives the empty map, and a repeated index is
    // allowed, so {1, 1, 1} picks 6 three times.
    const Row rows[] = {
        {{2, 0}, {7, 5}},
        {{}, {}},
        {{1, 1, 1}, {6, 6, 6}},
    };
    for (const Row& row : rows)
    {
        const MemberMap* second = Intern(row.second);
        Result<const MemberMap*> composed = DataTypeLib::ConcatMemberMap(first, second);
        ASSERT_TRUE(composed) << ErrorText(composed.GetError());
        EXPECT_EQ(composed.GetValue(), Intern(row.expected)) << "interned";
        // The same pair again gives the same pointer.
        EXPECT_EQ(DataTypeLib::ConcatMemberMap(first, second).GetValue(), composed.GetValue());
    }
    // The entries of the second map have to be valid positions in the first, here 0 to 2. 3 is one
    // too far, and -1 becomes a huge number in the unsigned comparison, so one test catches both
    // ends. Interning these lists is fine; they fail when they are combined.
    for (std::vector<Int> outside : {std::vector<Int>{3}, std::vector<Int>{0, -1}})
        ExpectError(DataTypeLib::ConcatMemberMap(first, Intern(outside)), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Illegal argument: Condition UInt(m) < UInt(first->count) not fulfilled. ");
    ExpectError(DataTypeLib::ConcatMemberMap(nullptr, first), CORE_ERROR::NULLPTR, nullptr);
}

// 10^5 distinct maps in the fixed 1024 buckets: the chains grow evenly.
TEST(MemberMaps, ChainsAfterManyMaps)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    constexpr Int COUNT = 100000;
    // The first index makes the lists distinct. i % 7 adds a second one that repeats, so the hash
    // has to spread lists that differ little from their neighbours.
    for (Int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(Intern({i, i % 7}));
    DataTypeLibMapInfo info = GetDataTypeLibMapInfo(DATATYPELIB_MAP::MEMBER_MAPS);
    EXPECT_EQ(info.mask, 1023) << "never rehashed";
    EXPECT_GE(info.count, COUNT);
    // Integer division: 100000 entries in 1024 buckets give 97, so the longest chain has to stay
    // below 194. The count may be higher, because the maps made at start are in the same set.
    Int average = info.count / (info.mask + 1);
    std::printf("member maps: %lld entries, longest chain %lld (average %lld)\n", static_cast<long long>(info.count),
                static_cast<long long>(info.longestChain), static_cast<long long>(average));
    RecordProperty("longestChain", std::to_string(info.longestChain));
    EXPECT_LT(info.longestChain, 2 * average) << "an even spread";
}

// ---- Type arguments

TEST(TypeArguments, CreateAndFinalize)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    // Space for three members whose types and names are still blank, to be filled by the caller.
    // The record starts with one reference, which the caller owns and has to release.
    Result<TypeArguments*> empty = DataTypeLib::CreateTypeArguments(3);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.GetValue()->_count, 3);
    EXPECT_EQ(ReferenceCountWord(empty.GetValue()), REFERENCE_ONE);
    for (const Member& member : empty.GetValue()->GetMemberBlock())
        EXPECT_TRUE(!member.type && member.name.IsEmpty());
    // Finalizing works once per record. The answer tells whether this call did it, so a repeated
    // call returns false.
    EXPECT_TRUE(DataTypeLib::FinalizeTypeArguments(empty.GetValue()));
    EXPECT_FALSE(DataTypeLib::FinalizeTypeArguments(empty.GetValue())) << "the second time";
    ReleaseTypeArguments(empty.GetValue());

    Held float64 = Hold(PlainRecord("float64", 8, VALUEKIND::FLOATING_POINT));
    Held inner = Hold(PlainRecord("test.inner", 8));
    const Member three[] = {{DataType(&Int32Type()), {}}, {DataType(&inner._type), {}}, {DataType(&Int32Type()), {}}};
    Result<TypeArguments*> innerArguments = DataTypeLib::CreateTypeArgumentsFromMembers(Block<const Member>(three));
    ASSERT_TRUE(innerArguments);
    Held container = Hold(PlainRecord("test.container", 8, VALUEKIND::CONTAINER));
    // Only the pointer is stored and no reference is added here; the one from innerArguments stays
    // with the test. Together with the CONTAINER kind it makes the flattening below look into this
    // type.
    container._type._typeArgs = innerArguments.GetValue();

    const Member members[] = {
        {DataType(&Int32Type()), {}}, {DataType(&container._type), {}}, {DataType(&float64._type), {}}};
    Result<TypeArguments*> made = DataTypeLib::CreateTypeArgumentsFromMembers(Block<const Member>(members));
    ASSERT_TRUE(made);
    TypeArguments* arguments = made.GetValue();
    // starts[i] is where member i begins in the flattened list, and one more entry at the end
    // holds the total. int32 takes one place, the container three for its own arguments and
    // float64 one: 0, 0 + 1 = 1, 1 + 3 = 4, 4 + 1 = 5.
    std::vector<Int> starts(GetMemberStarts(*arguments).begin(), GetMemberStarts(*arguments).end());
    EXPECT_EQ(starts, (std::vector<Int>{0, 1, 4, 5}));
    std::vector<FlattenedMember> flattened(GetFlattenedMembers(*arguments).begin(),
                                           GetFlattenedMembers(*arguments).end());
    // Pairs of member index and index inside that member; -1 marks a member that is not expanded.
    // The container at index 1 therefore appears as {1, 0}, {1, 1} and {1, 2}, and not as an entry
    // of its own.
    EXPECT_EQ(flattened, (std::vector<FlattenedMember>{{0, -1}, {1, 0}, {1, 1}, {1, 2}, {2, -1}}));
    EXPECT_EQ(arguments->GetMembers()[1].type.GetPointer(), &container._type) << "copies of the members";
    // Arguments made from members are already finalized, so this attempt has nothing left to do
    // and answers false.
    EXPECT_FALSE(DataTypeLib::FinalizeTypeArguments(arguments));
    ReleaseTypeArguments(arguments);
    // The pointer is cleared before the last reference is released, so that the record never
    // refers to freed arguments.
    container._type._typeArgs = nullptr;
    ReleaseTypeArguments(innerArguments.GetValue());

    ExpectError(DataTypeLib::CreateTypeArguments(-1), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    {
        // The failing allocation is confined to its block, so that the calls after it and the
        // shut-down can allocate normally.
        FailingAllocation failing(1);
        ExpectError(DataTypeLib::CreateTypeArguments(2), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    {
        FailingAllocation failing(2);
        ExpectError(DataTypeLib::CreateTypeArgumentsFromMembers(Block<const Member>(members)),
                    CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
}

// The offsets lie directly behind the tuple's record, hence the expected address &type + 1. The
// function works on the records alone, so no object system is started.
TEST(TypeArguments, TupleMemberOffsets)
{
    Held tuple = Hold(PlainRecord("test.tuple", 8, VALUEKIND::TUPLE));
    Held constant = Hold(PlainRecord("test.const", 8, VALUEKIND::CONST_QUALIFIED | VALUEKIND::TUPLE));
    constant._type._underlyingType = DataType(&tuple._type);
    Held plain = Hold(PlainRecord("test.plain", 8));
    struct Row
    {
        const DataTypeImpl* type;
        const void* expected;
    };
    // A const-qualified tuple has no offsets of its own; the answer comes from the record of its
    // underlying type. A type that is not a tuple and an empty handle both give null.
    const Row rows[] = {
        {&tuple._type, &tuple._type + 1},
        {&constant._type, &tuple._type + 1},
        {&plain._type, nullptr},
        {nullptr, nullptr},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DataTypeLib::GetTupleMemberOffsets(DataType(row.type)), row.expected)
            << DataTypeImpl::NameOf(row.type);
    // Drops the handle that the test put into the record by hand, while the record it refers to
    // still exists.
    constant._type._underlyingType.Reset();
}

// ---- Named tuples

constinit NamedTupleMembers<2> g_pair{};

// Fills the storage it is given and returns the number of members written. The caller makes the
// tuple and container types from them, so both types and names have to be complete on return.
Int FillPair(Member* storage, NamedTupleMemberRecord&)
{
    storage[0].type = DataType(&Int32Type());
    static_cast<void>(InternedId::InitFromCharPtr(storage[0].name, "x", true));
    storage[1].type = DataType(&GetIntegerDataType(INTEGER_TYPE::UCHAR));
    static_cast<void>(InternedId::InitFromCharPtr(storage[1].name, "y", true));
    return 2;
}

TEST(NamedTuples, FilledOnceAndReleasedAtShutdown)
{
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        // The first call fills the record and the second finds it filled. g_pair has static
        // storage because it is linked into the kernel module's list, which outlives this test.
        EXPECT_EQ(DataTypeLib::PrivateGetNamedTupleMembers(g_kernelModule, g_pair, &FillPair), 2);
        EXPECT_EQ(DataTypeLib::PrivateGetNamedTupleMembers(g_kernelModule, g_pair, &FillPair), 2);
        EXPECT_EQ(g_pair.GetState(), NamedTupleMemberRecord::FILLED);
        ASSERT_EQ(g_pair._count, 2);
        EXPECT_EQ(g_pair._members, g_pair._storage);
        EXPECT_STREQ(g_pair._members[1].name.GetText(), "y");
        // The kernel's own tuple and container of the members.
        ASSERT_TRUE(g_pair._tupleType);
        ASSERT_TRUE(g_pair._containerType);
        EXPECT_STREQ(g_pair._tupleType->_id.GetText(), "(int32 x,uchar y)");
        EXPECT_EQ(g_pair._tupleType->_parametricType, GetParametricType(g_tupleParametricTypeDeclaration));
        // int32 occupies bytes 0 to 3, and a uchar needs no padding, so y begins at 4.
        EXPECT_EQ(GetTupleMemberOffsets(*g_pair._tupleType)[1], 4);
        EXPECT_STREQ(g_pair._containerType->_id.GetText(), "{int32 x,uchar y}");
        EXPECT_EQ(g_pair._containerType->_parametricType, GetParametricType(g_containerParametricTypeDeclaration));
        EXPECT_EQ(g_kernelModule._namedTupleMemberHead, &g_pair);
    }
    // Read after the object system has shut down. The record is back in its first state with types
    // and names released, and it is no longer in the module's list, so a later start can fill it
    // again.
    EXPECT_EQ(g_pair.GetState(), NamedTupleMemberRecord::EMPTY) << "could be filled again";
    EXPECT_EQ(g_pair._count, 0);
    EXPECT_FALSE(g_pair._tupleType);
    EXPECT_TRUE(g_pair._storage[0].name.IsEmpty());
    EXPECT_EQ(g_kernelModule._namedTupleMemberHead, nullptr);
}

TEST(NamedTuples, AFailingInstantiationLeavesBothTypesEmpty)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        bool suppress;
        int lines;
    };
    // With errors shown, the tuple and the container fail separately and print a line each, which
    // makes two. With errors suppressed nothing is printed, but the record ends up the same.
    const Row rows[] = {{false, 2}, {true, 0}};
    for (const Row& row : rows)
    {
        NamedTupleMembers<2> record{};
        // A module of its own, because the record is a local variable: linked into g_kernelModule
        // it would stay in that list after its end.
        ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.lib.tuples"), 0, nullptr);
        Bool saved = g_suppressParametricTypeErrors;
        g_suppressParametricTypeErrors = row.suppress;
        OutputCapture capture;
        // Declarations that answer no parametric type: nothing to instantiate.
        NoNamedTupleTypes unbound;
        EXPECT_EQ(DataTypeLib::PrivateGetNamedTupleMembers(module, record, &FillPair), 2);
        // The flag is global, so it is put back directly after the call, before any check.
        g_suppressParametricTypeErrors = saved;
        EXPECT_EQ(Int(OutputCapture::LinesWith("Error in PrivateGetNamedTupleMembers: ").size()), row.lines)
            << row.suppress;
        EXPECT_FALSE(record._tupleType);
        EXPECT_FALSE(record._containerType);
        // The members themselves are kept and the record is linked, although neither type could be
        // made. Callers therefore have to expect a filled record with empty type handles.
        EXPECT_EQ(record._count, 2);
        EXPECT_EQ(module._namedTupleMemberHead, &record);
    }
}

TEST(NamedTuples, InstantiationFromAHolder)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    const Member members[] = {{DataType(&Int32Type()), {}}};
    {
        // Ends with this block, which gives the declarations their types back. The same request is
        // then made again below and has to succeed.
        NoNamedTupleTypes unbound;
        ExpectError(InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, Block<const Member>(members)),
                    CORE_ERROR::NULLPTR, nullptr);
    }
    Result<DataType> made =
        InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, Block<const Member>(members));
    ASSERT_TRUE(made);
    // A member without a name contributes just its type to the text.
    EXPECT_STREQ(made.GetValue()->_id.GetText(), "(int32)");
    EXPECT_EQ(
        InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, Block<const Member>(members)).GetValue(),
        made.GetValue())
        << "one instance per argument list";
    // The same members under the other declaration give a different type, told apart by braces
    // instead of parentheses.
    Result<DataType> container =
        InstantiateParametricTypeFromHolder(g_containerParametricTypeDeclaration, Block<const Member>(members));
    ASSERT_TRUE(container);
    EXPECT_STREQ(container.GetValue()->_id.GetText(), "{int32}");
}

// ---- Text

TEST(Formatting, AtPrintsTypeHandles)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType int32(&Int32Type());
    // An empty handle is a valid argument and prints as "nullptr".
    DataType none;
    String text = FormattedStringToString(FormatText("@ and @", int32, none));
    EXPECT_EQ(Utf8(text), "int32 and nullptr");
    String direct;
    // The formatter takes the address of the handle, not the type record, and writes to the string
    // passed first.
    DataTypeHandleFormatter(direct, &int32, nullptr);
    EXPECT_EQ(Utf8(direct), "int32");
}

// ---- Shut-down

TEST(FreeFunction, EveryMapIsEmptyAfterwards)
{
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        // Puts entries into the id, member map and concatenation caches, so that the zero counts
        // after shut-down mean that something was released. Combining {1, 0} with itself gives {0,
        // 1}.
        ASSERT_TRUE(GetDataType(Id::FromLiteral("int32")));
        ASSERT_TRUE(Intern({1, 2, 3}));
        const MemberMap* a = Intern({1, 0});
        ASSERT_TRUE(DataTypeLib::ConcatMemberMap(a, a));
        struct Row
        {
            DATATYPELIB_MAP map;
            Int mask;
        };
        // The interface-type cache gets its table with its first type.
        const Row sized[] = {
            {DATATYPELIB_MAP::MEMBER_MAPS, 1023},    {DATATYPELIB_MAP::IDENTITY_MAPS, 1023},
            {DATATYPELIB_MAP::CONCATENATIONS, 1023}, {DATATYPELIB_MAP::ENUM_TYPES, 2047},
            {DATATYPELIB_MAP::DELEGATE_TYPES, 1023}, {DATATYPELIB_MAP::IDENTIFIERS, 1023},
        };
        for (const Row& row : sized)
            EXPECT_EQ(GetDataTypeLibMapInfo(row.map).mask, row.mask) << int(row.map);
    }
    // Runs over the whole enumeration up to COUNT, so a map added there later is checked as well.
    for (Int32 map = 0; map < Int32(DATATYPELIB_MAP::COUNT); ++map)
    {
        DataTypeLibMapInfo info = GetDataTypeLibMapInfo(DATATYPELIB_MAP(map));
        // No map may keep entries, whether or not it keeps its table. A mask of -1 means that
        // there is no table.
        EXPECT_EQ(info.count, 0) << map;
        // The made-type sets are fixed tables; every other map gives its table back.
        const Bool fixed = map == Int32(DATATYPELIB_MAP::ENUM_TYPES) || map == Int32(DATATYPELIB_MAP::DELEGATE_TYPES);
        if (!fixed)
        {
            EXPECT_EQ(info.mask, -1) << map;
        }
    }
    // 5 is in range, but without the buffer the lookup answers the empty id, as it does for a
    // number out of range.
    EXPECT_TRUE(DataTypeLib::GetNumberedId(5).IsEmpty()) << "the texts went with their buffer";
    EXPECT_EQ(GetDataTypeType().GetPointer(), &GetDataTypeValueRecord()) << "the type core answers by itself again";
}

} // namespace
