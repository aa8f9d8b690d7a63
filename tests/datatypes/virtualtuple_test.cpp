// Dynamic virtual tuples: where AddMembers places members, the lookups by name, index and member map, the fast
// path, text, hash and equality, MakeWritable with its shared layout block, the factory's static interface, the
// fixed slots, and the failure paths (out of memory, a failing copy).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/allocator.h"
#include "zelvo/datatypelib.h"
#include "zelvo/dynamic_tuple.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

// Uses EXPECT and not ASSERT because a gtest ASSERT returns without a value and so cannot stand in
// a function that returns one. If interning fails, the test is marked failed but runs on with
// whatever id holds.
InternedId Name(const char* text)
{
    InternedId id;
    EXPECT_TRUE(InternedId::InitFromCharPtr(id, text, true));
    return id;
}

// The member refers to the type by address, so GetPointer() on its type gives back exactly the
// object passed in. A type built inside a test must therefore outlive the tuples that hold it.
Member M(const DataTypeImpl& type, const char* name)
{
    return Member{DataType(&type), Name(name)};
}

// Goes through the class record the tuple points to, so the tests call the functions that are
// really installed in the table. The reference belongs to the class record and not to the tuple
// handle.
const VirtualTupleOperations& Ops(const VirtualTupleRef& tuple)
{
    return *tuple->_class->tupleOperations;
}
const VirtualTupleObjectOperations& ObjectOps(const VirtualTupleRef& tuple)
{
    return *tuple->_class->objectOperations;
}

// A fresh tuple has no members and neither a layout nor a data block. Both come with the first
// AddMembers that has something to add.
VirtualTupleRef NewTuple()
{
    VirtualTupleRef tuple = VirtualTupleRef::Create(ZELVO_SOURCE_LOCATION);
    EXPECT_TRUE(tuple);
    return tuple;
}

// Adds the members through the class's table; the addresses it wrote.
std::vector<void*> Add(const VirtualTupleRef& tuple, const std::vector<Member>& members)
{
    // The slots start as null and are filled in request order, so out[i] belongs to members[i],
    // whatever index that member has in the tuple.
    std::vector<void*> out(members.size(), nullptr);
    Result<void> added = Ops(tuple).addMembers(tuple.Get(), Block<void*>(out.data(), Int(out.size())),
                                               Block<const Member>(members.data(), Int(members.size())));
    // The streamed text is evaluated only when the expectation fails, so GetError is not called on
    // a successful result.
    EXPECT_TRUE(added) << ErrorText(added.GetError());
    return out;
}

// A tuple of Int32 members named m0, m1, ... holding the values.
VirtualTupleRef Int32Tuple(const std::vector<Int32>& values)
{
    // All members go in with one call because AddMembers puts the data in a new block when it has
    // something to add. Addresses collected from one call per member would point into blocks
    // already replaced by the time the values are written.
    VirtualTupleRef tuple = NewTuple();
    std::vector<Member> members;
    for (size_t i = 0; i < values.size(); ++i)
        members.push_back(M(Int32Type(), ("m" + std::to_string(i)).c_str()));
    std::vector<void*> out = Add(tuple, members);
    for (size_t i = 0; i < values.size(); ++i)
        *static_cast<Int32*>(out[i]) = values[i];
    return tuple;
}

std::vector<Int> Offsets(const DynamicVirtualTupleImpl& tuple)
{
    // Copied into a vector so that the offsets can be compared with a literal list and printed
    // when they differ.
    Block<const Int> offsets = tuple.GetOffsets();
    return std::vector<Int>(offsets.begin(), offsets.end());
}

class VirtualTuples : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test touches tuples when the
    // start did not succeed.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    // Built anew for each test, before SetUp runs, and destroyed after the test body, so handles
    // local to a test are gone by then.
    Started _started;
};

// ---- Placement by AddMembers

TEST_F(VirtualTuples, AddMembersPlacesMembersInOrderAtAlignedOffsets)
{
    // Each inner list of calls is one AddMembers request, so a row can tell members added together
    // from members added one after another.
    struct Row
    {
        const char* name;
        std::vector<std::vector<Member>> calls;
        std::vector<Int> offsets;
        Int dataSize;
    };
    // Each offset is the end of the previous member rounded up to the new member's alignment.
    // Int32 then Int64 ends at 4, moves up to 8 and ends at 16. In the other order the Int32 sits
    // at 8 and the size is 12, so the end is not padded. For char, int32, char the ends are 1, 8
    // and 9.
    const Row rows[] = {
        {"a:int32 then b:int64", {{M(Int32Type(), "a")}, {M(Int64Type(), "b")}}, {0, 8}, 16},
        {"both in one call", {{M(Int32Type(), "a"), M(Int64Type(), "b")}}, {0, 8}, 16},
        {"b:int64 then a:int32", {{M(Int64Type(), "b")}, {M(Int32Type(), "a")}}, {0, 8}, 12},
        {"a again adds nothing", {{M(Int32Type(), "a")}, {M(Int32Type(), "a")}}, {0}, 4},
        {"a twice in one call", {{M(Int32Type(), "a"), M(Int32Type(), "a")}}, {0}, 4},
        {"char, int32, char", {{M(CharType(), "c"), M(Int32Type(), "i"), M(CharType(), "d")}}, {0, 4, 8}, 9},
        {"nothing", {{}}, {}, 0},
    };
    for (const Row& row : rows)
    {
        VirtualTupleRef tuple = NewTuple();
        for (const std::vector<Member>& call : row.calls)
            Add(tuple, call);
        // Offsets has one entry per distinct member, so its length also gives the expected count
        // for the rows that repeat a member.
        EXPECT_EQ(Offsets(*tuple.Get()), row.offsets) << row.name;
        EXPECT_EQ(tuple->_dataSize, row.dataSize) << row.name;
        EXPECT_EQ(tuple->_count, Int(row.offsets.size())) << row.name;
    }
}

// A request whose members are all present must be answered without new blocks, since addresses
// handed out earlier would otherwise go stale.
TEST_F(VirtualTuples, AddingAnExistingMemberChangesNothingAndAnswersItsAddress)
{
    VirtualTupleRef tuple = NewTuple();
    std::vector<void*> first = Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    // Both block addresses are kept so that a replaced block shows up even if its contents are the
    // same.
    void* layout = tuple->_layout;
    void* data = tuple->_data;
    // Requested in another order, so the fast path does not apply: found by name.
    std::vector<void*> again = Add(tuple, {M(Int64Type(), "b"), M(Int32Type(), "a")});
    EXPECT_EQ(tuple->_layout, layout);
    EXPECT_EQ(tuple->_data, data);
    // Answers follow the request and not the tuple: b was asked for first, so again[0] is the
    // address first returned in slot 1.
    EXPECT_EQ(again[0], first[1]);
    EXPECT_EQ(again[1], first[0]);
}

// Mixes new and existing members in one request. Existing ones keep their index, and new ones are
// appended in the order they are asked for.
TEST_F(VirtualTuples, AddingMembersKeepsTheOldValuesAndAnswersEveryRequestedAddress)
{
    VirtualTupleRef tuple = NewTuple();
    // first[0] is good only until the next Add, which moves the values to another block. The value
    // 41 is therefore read back through second[1].
    std::vector<void*> first = Add(tuple, {M(Int32Type(), "a")});
    *static_cast<Int32*>(first[0]) = 41;
    // The request is b, a, c, while the tuple ends up as a, b, c. The Int32 a stays at 0, the
    // Int64 b goes to 8 and the char c follows at 16.
    std::vector<void*> second = Add(tuple, {M(Int64Type(), "b"), M(Int32Type(), "a"), M(CharType(), "c")});
    ASSERT_EQ(tuple->_count, 3);
    EXPECT_EQ(Offsets(*tuple.Get()), (std::vector<Int>{0, 8, 16}));
    EXPECT_EQ(*static_cast<Int32*>(second[1]), 41);
    // Request slots 0, 1 and 2 match member indices 1, 0 and 2, which ties the returned addresses
    // to the lookup by index.
    EXPECT_EQ(second[1], Ops(tuple).getMemberPointer(tuple.Get(), 0));
    EXPECT_EQ(second[0], Ops(tuple).getMemberPointer(tuple.Get(), 1));
    EXPECT_EQ(second[2], Ops(tuple).getMemberPointer(tuple.Get(), 2));
    EXPECT_EQ(*static_cast<Int64*>(second[0]), 0) << "a new member's value is constructed";
}

TEST_F(VirtualTuples, AMemberWithoutTypeIsRefused)
{
    VirtualTupleRef tuple = NewTuple();
    Add(tuple, {M(Int32Type(), "a")});
    // The first member is valid and already present, so the refusal has to come from the second
    // one. One bad member rejects the whole request, and the count stays at 1.
    std::vector<Member> request = {M(Int32Type(), "a"), Member{DataType(), Name("x")}};
    std::vector<void*> out(2);
    Result<void> added =
        Ops(tuple).addMembers(tuple.Get(), Block<void*>(out.data(), 2), Block<const Member>(request.data(), 2));
    ExpectError(added, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(tuple->_count, 1);
}

// ---- Lookups

TEST_F(VirtualTuples, LookupsByNameFindTheFirstMemberOfThatNameOrNothing)
{
    // Three lookups are held to one expectation: the pointer by name, the index by name and the
    // pointers for a member list.
    VirtualTupleRef tuple = NewTuple();
    std::vector<void*> at = Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    struct Row
    {
        const char* name;
        Int index;
    };
    // A missing name gives index -1 and a null pointer. It is an ordinary answer and not an error.
    const Row rows[] = {{"a", 0}, {"b", 1}, {"absent", -1}};
    for (const Row& row : rows)
    {
        InternedId name = Name(row.name);
        void* expected = row.index >= 0 ? at[size_t(row.index)] : nullptr;
        EXPECT_EQ(Ops(tuple).findMemberPointer(tuple.Get(), name), expected) << row.name;
        EXPECT_EQ(ObjectOps(tuple).findMemberIndex(tuple.Get(), name), row.index) << row.name;
        // Types are not compared on the lookup path.
        Member request = M(CharType(), row.name);
        // Starts as a non-null value that is no member's address, so the absent row passes only if
        // the lookup really writes null into the slot.
        void* out = reinterpret_cast<void*>(1);
        Ops(tuple).getMemberPointers(tuple.Get(), Block<void*>(&out, 1), Block<const Member>(&request, 1));
        EXPECT_EQ(out, expected) << row.name;
    }
}

// Passing the tuple's own member array is the simplest full match. The answers must be the same
// addresses AddMembers gave.
TEST_F(VirtualTuples, GetMemberPointersTakesTheFastPathForTheOwnList)
{
    VirtualTupleRef tuple = NewTuple();
    std::vector<void*> at = Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    std::vector<void*> out(2);
    Ops(tuple).getMemberPointers(tuple.Get(), Block<void*>(out.data(), 2), tuple->GetMembers());
    EXPECT_EQ(out, at);
    // The block is longer than the tuple, which is allowed: two addresses are written for two
    // members, and the third slot still reads null.
    std::vector<void*> all(3, nullptr);
    Ops(tuple).getAllMemberPointers(tuple.Get(), Block<void*>(all.data(), 3));
    EXPECT_EQ(all, (std::vector<void*>{at[0], at[1], nullptr})) << "only as many entries as the tuple has";
    Block<const Member> members = Ops(tuple).getTupleMembers(tuple.Get());
    ASSERT_EQ(members.GetCount(), 2);
    // The type is compared by address, which shows that the tuple's list refers to the same type
    // object that was passed in.
    EXPECT_EQ(members[1].type.GetPointer(), &Int64Type());
    EXPECT_STREQ(members[1].name.GetText(), "b");
}

// The index is checked against the count on both sides, and a bad one gives null without an error.
TEST_F(VirtualTuples, GetMemberPointerAnswersNullOutsideTheMembers)
{
    VirtualTupleRef tuple = NewTuple();
    std::vector<void*> at = Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    VirtualTupleRef empty = NewTuple();
    struct Row
    {
        const VirtualTupleRef* tuple;
        Int index;
        void* expected;
    };
    // The rows with 1 << 40 guard against narrowing: cut to 32 bits, both it and its negative
    // become 0 and would wrongly answer the first member. The empty tuple shows that index 0 is
    // refused too when there are no members.
    const Row rows[] = {
        {&tuple, -1, nullptr},
        {&tuple, 0, at[0]},
        {&tuple, 1, at[1]},
        {&tuple, 2, nullptr},
        {&tuple, Int(1) << 40, nullptr},
        {&empty, 0, nullptr},
        {&tuple, -(Int(1) << 40), nullptr},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Ops(*row.tuple).getMemberPointer(row.tuple->Get(), row.index), row.expected) << row.index;
}

TEST_F(VirtualTuples, GetMemberPointersByMapWritesPairsInMapOrder)
{
    VirtualTupleRef tuple = NewTuple();
    std::vector<void*> at = Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    // Index 1 appears twice on purpose: a map may repeat a member, and each entry gets a pair of
    // its own, giving b, a, b.
    const Int indices[] = {1, 0, 1};
    Result<const MemberMap*> map = DataTypeLib::GetMemberMap(Block<const Int>(indices, 3));
    ASSERT_TRUE(map) << ErrorText(map.GetError());
    BaseArray<MemberPointerPair> out;
    Result<Int> written = ObjectOps(tuple).getMemberPointersByMap(tuple.Get(), out, map.GetValue());
    ASSERT_TRUE(written);
    // The result is 1 although three pairs are written, so callers must take the number of pairs
    // from the array and not from this value.
    EXPECT_EQ(written.GetValue(), 1);
    ASSERT_EQ(out.GetCount(), 3);
    const void* expected[] = {at[1], at[0], at[1]};
    for (Int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(out[i].address, expected[i]) << i;
        // The info word is the same for each pair here, whether the member is the Int32 or the
        // Int64.
        EXPECT_EQ(out[i].info, Int(0xff00000000)) << i;
    }
}

// ---- Text, hash, equality

TEST_F(VirtualTuples, ToStringListsTheValuesInParentheses)
{
    struct Row
    {
        std::vector<Int32> values;
        const char* expected;
    };
    // Values are separated by a comma without a space, and neither names nor types appear. No
    // members gives just the parentheses.
    const Row rows[] = {{{}, "()"}, {{1, 2}, "(1,2)"}, {{-3}, "(-3)"}, {{7, 0, 9}, "(7,0,9)"}};
    for (const Row& row : rows)
    {
        VirtualTupleRef tuple = Int32Tuple(row.values);
        EXPECT_EQ(Utf8(ObjectOps(tuple).toString(tuple.Get(), nullptr)), row.expected) << row.expected;
    }
}

// The fold starts at 0 and takes the members in order, so an empty tuple hashes to 0 and swapping
// two different values generally changes the result. Only the values' hashes go in, not the member
// names.
TEST_F(VirtualTuples, TheHashFoldsTheMemberHashes)
{
    VirtualTupleRef empty = NewTuple();
    EXPECT_EQ(ObjectOps(empty).getHashCode(empty.Get()), 0u);
    VirtualTupleRef tuple = Int32Tuple({1, 2});
    Int32 one = 1;
    Int32 two = 2;
    // Calls the type's own hash function on separate variables, so the expectation does not depend
    // on how the tuple stores its values.
    UInt64 expected = CombineHash(CombineHash(0, Int32Type()._getHashCode(&Int32Type(), &one)),
                                  Int32Type()._getHashCode(&Int32Type(), &two));
    EXPECT_EQ(UInt64(ObjectOps(tuple).getHashCode(tuple.Get())), expected);
    // The unique hash is the plain hash widened: the low half repeats it and the high half stays
    // 0.
    UniqueHash unique = ObjectOps(tuple).getUniqueHashCode(tuple.Get());
    EXPECT_EQ(unique.low, expected);
    EXPECT_EQ(unique.high, 0u);
}

// Each tuple differs from ab in one respect, so a failing row points to the comparison that broke.
// Values not written are the zeros AddMembers constructed.
TEST_F(VirtualTuples, EqualityNeedsTheSameMembersInTheSameOrderAndEqualValues)
{
    VirtualTupleRef ab = NewTuple();
    Add(ab, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    VirtualTupleRef abAgain = NewTuple();
    Add(abAgain, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    VirtualTupleRef ba = NewTuple();
    Add(ba, {M(Int64Type(), "b"), M(Int32Type(), "a")});
    VirtualTupleRef aOnly = NewTuple();
    Add(aOnly, {M(Int32Type(), "a")});
    VirtualTupleRef abOther = NewTuple();
    std::vector<void*> other = Add(abOther, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    *static_cast<Int64*>(other[1]) = 5;
    VirtualTupleRef empty1 = NewTuple();
    VirtualTupleRef empty2 = NewTuple();
    // Not a tuple: its first word is not the class record.
    const void* notATuple[6] = {&Int32Type(), nullptr, nullptr, nullptr, nullptr, nullptr};

    // The operands are plain addresses so that null and an object that is no tuple can be passed
    // as well.
    struct Row
    {
        const char* name;
        const void* a;
        const void* b;
        Bool expected;
    };
    // ab and ba hold the same names, types and zero values, so only the order separates them.
    // abOther differs by 5 against 0 in b. Two empty tuples are equal although they are separate
    // objects.
    const Row rows[] = {
        {"itself", ab.Get(), ab.Get(), true},
        {"same members and values", ab.Get(), abAgain.Get(), true},
        {"other order", ab.Get(), ba.Get(), false},
        {"other count", ab.Get(), aOnly.Get(), false},
        {"other value", ab.Get(), abOther.Get(), false},
        {"two empty tuples", empty1.Get(), empty2.Get(), true},
        {"null", ab.Get(), nullptr, false},
        {"not a tuple", ab.Get(), notATuple, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ObjectOps(ab).isEqual(row.a, row.b, EQUALITY::SHALLOW), row.expected) << row.name;
}

// ---- MakeWritable

TEST_F(VirtualTuples, AnUnsharedTupleIsWritableAsItIs)
{
    // With a single reference nobody else can see a write, so MakeWritable hands back the same
    // object and copies nothing.
    VirtualTupleRef tuple = Int32Tuple({1});
    DynamicVirtualTupleImpl* before = tuple.Get();
    Result<DynamicVirtualTupleImpl*> writable = tuple.MakeWritable();
    ASSERT_TRUE(writable);
    EXPECT_EQ(writable.GetValue(), before);
    EXPECT_EQ(tuple.Get(), before);
}

// Follows one shared tuple through the split, a write to the copy and the addition of a member,
// checking the reference counts at each stage.
TEST_F(VirtualTuples, MakeWritableOfASharedTupleSharesTheLayoutAndCopiesTheValues)
{
    VirtualTupleRef original = Int32Tuple({1, 2});
    // Copying the handle only adds a reference. Both handles name one object until MakeWritable is
    // called.
    VirtualTupleRef copy = original;
    EXPECT_GT(ReferenceCountWord(original.Get()), REFERENCE_SHARED_LIMIT);
    Result<DynamicVirtualTupleImpl*> writable = copy.MakeWritable();
    ASSERT_TRUE(writable) << ErrorText(writable.GetError());
    ASSERT_NE(copy.Get(), original.Get());
    // The copy's handle gave up its reference when it moved to the new tuple, so each object now
    // has exactly one owner.
    EXPECT_EQ(ReferenceCountWord(original.Get()), REFERENCE_ONE);
    EXPECT_EQ(ReferenceCountWord(copy.Get()), REFERENCE_ONE);
    EXPECT_EQ(copy->_layout, original->_layout);
    EXPECT_EQ(copy->_members, original->_members);
    // The layout block has a count of its own: one reference from each tuple. Members and offsets
    // can be shared because a write to a value does not touch them, while the data block must be
    // separate.
    EXPECT_EQ(ReferenceCountWord(original->_layout), 2 * REFERENCE_ONE);
    EXPECT_NE(copy->_data, original->_data);
    EXPECT_EQ(Utf8(ObjectOps(copy).toString(copy.Get(), nullptr)), "(1,2)");
    EXPECT_TRUE(ObjectOps(copy).isEqual(copy.Get(), original.Get(), EQUALITY::SHALLOW));

    // Changing the copy leaves the original alone.
    *static_cast<Int32*>(Ops(copy).getMemberPointer(copy.Get(), 0)) = 9;
    EXPECT_EQ(Utf8(ObjectOps(original).toString(original.Get(), nullptr)), "(1,2)");

    // Adding members gives the copy a layout block of its own; the original's loses the copy's reference.
    void* shared = original->_layout;
    Add(copy, {M(Int64Type(), "x")});
    EXPECT_NE(copy->_layout, shared);
    EXPECT_EQ(original->_layout, shared);
    EXPECT_EQ(ReferenceCountWord(shared), REFERENCE_ONE);
    EXPECT_EQ(ReferenceCountWord(copy->_layout), REFERENCE_ONE);
    // 9 was written to the copy, 2 came over from the original, and 0 is the newly constructed
    // Int64.
    EXPECT_EQ(Utf8(ObjectOps(copy).toString(copy.Get(), nullptr)), "(9,2,0)");
    EXPECT_EQ(original->_count, 2);
}

// Called without an argument, MakeWritable copies the values. With false it leaves out the members
// as well, so the caller gets a tuple to fill from the start.
TEST_F(VirtualTuples, MakeWritableWithoutValuesOrMembersGivesAnEmptyTuple)
{
    struct Row
    {
        const char* name;
        std::vector<Int32> values;
        Bool copyValues;
    };
    // The first row has members but asks for no copy. The second asks for a copy but has nothing
    // to copy. Both must end without any block.
    const Row rows[] = {{"no copy", {1, 2}, false}, {"no members", {}, true}};
    for (const Row& row : rows)
    {
        VirtualTupleRef original = Int32Tuple(row.values);
        VirtualTupleRef copy = original;
        Result<DynamicVirtualTupleImpl*> writable = copy.MakeWritable(row.copyValues);
        ASSERT_TRUE(writable) << row.name;
        ASSERT_NE(copy.Get(), original.Get()) << row.name;
        EXPECT_EQ(copy->_count, 0) << row.name;
        EXPECT_EQ(copy->_layout, nullptr) << row.name;
        EXPECT_EQ(copy->_data, nullptr) << row.name;
        // The original keeps its members, 2 and 0 for the two rows, so emptying the copy does not
        // reach back through the shared handle.
        EXPECT_EQ(original->_count, Int(row.values.size())) << row.name;
    }
}

// ---- Failures

// Runs the calling thread on a failing allocator (without the object system: the errors are core records); the
// tuple's blocks come from the thread's allocator, which the allocation hook does not reach.
class VirtualTupleAllocation : public zelvotest::FailingAllocatorTest
{
};

// The fast path must not allocate, neither for an equal list elsewhere in memory nor for the
// tuple's own array.
TEST_F(VirtualTupleAllocation, TheExactMemberListTakesTheFastPathAndAllocatesNothing)
{
    VirtualTupleRef tuple = NewTuple();
    Add(tuple, {M(Int32Type(), "a"), M(Int64Type(), "b")});
    void* data = tuple->_data;
    // Equal pairs in another array: the request matches pair by pair.
    std::vector<Member> same = {M(Int32Type(), "a"), M(Int64Type(), "b")};
    std::vector<void*> out(2);
    std::vector<void*> own(2);
    // Read after the names are interned and the vectors built, so that only the two AddMembers
    // calls lie between the two readings.
    Int requests = _allocator.requests;
    Result<void> added =
        Ops(tuple).addMembers(tuple.Get(), Block<void*>(out.data(), 2), Block<const Member>(same.data(), 2));
    EXPECT_TRUE(added);
    // The tuple's own array.
    Result<void> again = Ops(tuple).addMembers(tuple.Get(), Block<void*>(own.data(), 2), tuple->GetMembers());
    EXPECT_TRUE(again);
    EXPECT_EQ(_allocator.requests, requests);
    EXPECT_EQ(tuple->_data, data);
    // The Int32 starts the data block and the Int64 is aligned to 8, so the expected addresses
    // follow from the block's address alone.
    EXPECT_EQ(out, (std::vector<void*>{data, static_cast<char*>(data) + 8}));
    EXPECT_EQ(own, out);
}

// AddMembers must get both of its blocks before it changes the tuple. A failure at either one then
// leaves nothing to undo in the tuple.
TEST_F(VirtualTupleAllocation, AddMembersFailuresLeaveTheTupleAsItWas)
{
    struct Row
    {
        const char* name;
        Int failing; // which allocation of AddMembers fails
    };
    // The numbers follow the order of allocation, data block first and layout block second.
    // Changing that order in AddMembers means changing these rows.
    const Row rows[] = {{"data block", 1}, {"layout block", 2}};
    for (const Row& row : rows)
    {
        // The tuple and the request are made before arming, so their own allocations are not
        // counted towards the failing one.
        VirtualTupleRef tuple = Int32Tuple({4});
        void* layout = tuple->_layout;
        void* data = tuple->_data;
        std::vector<Member> request = {M(Int64Type(), "x")};
        void* out = nullptr;
        _allocator.Arm(row.failing);
        Result<void> added =
            Ops(tuple).addMembers(tuple.Get(), Block<void*>(&out, 1), Block<const Member>(request.data(), 1));
        // Disarmed before anything is checked, so that the checks and the next row's setup can
        // allocate.
        _allocator.Arm(0);
        ExpectError(added, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(tuple->_count, 1) << row.name;
        EXPECT_EQ(tuple->_layout, layout) << row.name;
        EXPECT_EQ(tuple->_data, data) << row.name;
        // Reads through the address saved before the call, so the old block must still be alive
        // and hold its value.
        EXPECT_EQ(*static_cast<Int32*>(data), 4) << row.name;
        EXPECT_EQ(ReferenceCountWord(layout), REFERENCE_ONE) << row.name;
    }
}

// A failed split must leave the handle on the shared tuple, so the caller can still read it and
// may try again.
TEST_F(VirtualTupleAllocation, MakeWritableFailuresGiveOutOfMemoryAndKeepTheHandle)
{
    struct Row
    {
        const char* name;
        Int failing; // which allocation of MakeWritable fails
    };
    // Only two allocations are listed because the copy shares the original's layout block and
    // needs none of its own.
    const Row rows[] = {{"tuple", 1}, {"data block", 2}};
    for (const Row& row : rows)
    {
        VirtualTupleRef original = Int32Tuple({1});
        VirtualTupleRef copy = original;
        _allocator.Arm(row.failing);
        Result<DynamicVirtualTupleImpl*> writable = copy.MakeWritable();
        _allocator.Arm(0);
        ExpectError(writable, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(copy.Get(), original.Get()) << row.name;
        // A count above one would mean that the abandoned copy had kept its reference to the
        // shared layout.
        EXPECT_EQ(ReferenceCountWord(original->_layout), REFERENCE_ONE) << row.name;
    }
    // AllocDynamic returns a plain pointer and not a Result, so running out of memory shows as
    // null.
    _allocator.Arm(1);
    EXPECT_EQ(VirtualTupleFactory::AllocDynamic(ZELVO_SOURCE_LOCATION), nullptr);
}

TEST_F(VirtualTuples, AFailingCopyFreesTheHalfMadeTupleAndAnswersItsError)
{
    // Both types are held outside the inner block because the tuples need them to destroy their
    // values.
    Held owned = Hold(MakeNativeDataType<Owned>(Id::FromLiteral("test.virtualtuple.owned")));
    Held failing = Hold(PlainRecord("test.virtualtuple.failingcopy", 4));
    // Replaces the copy function of this one type. The values of owned still copy normally.
    failing._type._copyFrom = [](const DataTypeImpl*, void*, Int, const void*, Int, Int) -> Result<void>
    { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "copy refused"); };
    // Taken as a base, so the test does not depend on how many Owned values exist when it starts.
    int liveBefore = Owned::live.load();
    {
        VirtualTupleRef original = NewTuple();
        // The order matters: o is copied before f refuses, so there is already a finished value
        // that has to be destroyed.
        std::vector<void*> at = Add(original, {M(owned._type, "o"), M(failing._type, "f")});
        // AddMembers has already constructed a value in this slot. It is destroyed before the
        // placement new, or the live count would stay one too high.
        static_cast<Owned*>(at[0])->~Owned();
        new (at[0]) Owned(3);
        VirtualTupleRef copy = original;
        Result<DynamicVirtualTupleImpl*> writable = copy.MakeWritable();
        ExpectError(writable, CORE_ERROR::ILLEGAL_STATE, "copy refused");
        EXPECT_EQ(copy.Get(), original.Get());
        // Just the original's value may remain. A count of two would mean that the copy of o was
        // never destroyed.
        EXPECT_EQ(Owned::live.load(), liveBefore + 1) << "the copied value went with the half-made tuple";
        EXPECT_EQ(ReferenceCountWord(original->_layout), REFERENCE_ONE);
    }
    EXPECT_EQ(Owned::live.load(), liveBefore);
}

// ---- The fixed slots, the class and the factory

TEST_F(VirtualTuples, TheFixedSlotsAnswerTheirValues)
{
    // These slots give fixed answers, so the tests pin the values as they stand. A tuple with one
    // member is used so that a change to its contents would show.
    VirtualTupleRef tuple = Int32Tuple({1});
    const VirtualTupleObjectOperations& ops = ObjectOps(tuple);
    EXPECT_TRUE(ops.reserved1(tuple.Get()));
    Result<Int> eight = ops.reserved8(tuple.Get());
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight.GetValue(), 1);
    EXPECT_EQ(ops.reserved9(tuple.Get()), 0);
    Result<Int> eleven = ops.reserved11(tuple.Get());
    ASSERT_TRUE(eleven);
    EXPECT_EQ(eleven.GetValue(), -1);
    ops.reserved12(tuple.Get());
    ops.reserved14(tuple.Get());
    // The two calls before return nothing to check, so the text shows that they left the tuple's
    // value alone.
    EXPECT_EQ(Utf8(ops.toString(tuple.Get(), nullptr)), "(1)");

    Result<void> unsupported = ops.reserved13(tuple.Get());
    ASSERT_FALSE(unsupported);
    EXPECT_STREQ(GetErrorClassId(unsupported.GetError()).GetText(), "net.zelvo.error.unsupportedoperation");
    // The error carries the location recorded in the implementation and not that of the caller.
    // Both the file text and the line are pinned, so changing either fails here.
    EXPECT_STREQ(GetErrorLocation(unsupported.GetError()).file, "virtualtuple_impl");
    EXPECT_EQ(GetErrorLocation(unsupported.GetError()).GetLine(), 293);

    // The record is a fixed answer as well: it names no allocator and does not give the location
    // that NewTuple passed to Create.
    const VirtualTupleAllocationRecord* record = ops.getAllocationRecord(tuple.Get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->allocator, nullptr);
    EXPECT_STREQ(record->location.file, "virtualtuple_impl");
}

TEST_F(VirtualTuples, TheFactoryMakesEmptyTuplesOfTheClass)
{
    // The factory returns a raw pointer that carries one reference. No handle takes it over here,
    // so the test itself has to release it.
    DynamicVirtualTupleImpl* tuple = VirtualTupleFactory::AllocDynamic(ZELVO_SOURCE_LOCATION);
    ASSERT_NE(tuple, nullptr);
    EXPECT_EQ(tuple->_class, &DynamicVirtualTupleImpl::GetClass());
    EXPECT_TRUE(DynamicVirtualTupleImpl::IsDynamicVirtualTuple(tuple));
    EXPECT_EQ(tuple->_layout, nullptr);
    EXPECT_EQ(tuple->_members, nullptr);
    EXPECT_EQ(tuple->_count, 0);
    EXPECT_EQ(tuple->_dataSize, 0);
    EXPECT_EQ(tuple->_data, nullptr);
    EXPECT_EQ(ReferenceCountWord(tuple), REFERENCE_ONE);
    ReleaseVirtualTuple(tuple);

    Block<const Char> name = DynamicVirtualTupleImpl::GetClassName();
    // Built from the pointer and the count, so the name need not end in a zero character.
    EXPECT_EQ(std::string(name.GetFirst(), size_t(name.GetCount())), "zelvo::DynamicVirtualTupleImpl");

    EXPECT_STREQ(g_virtualTupleFactoryImplementation._implementationName, "VirtualTupleFactoryImpl");
    InterfaceMapRecord* record = FindInterfaceMapRecord(Id::FromLiteral("net.zelvo.interface.virtualtuplefactory"));
    // The bound implementation is read under the map's lock, which is held for that one read only.
    // The comparison waits until it is released.
    Spinlock& lock = GetInterfaceMapLock();
    lock.Lock();
    // A missing record becomes null, so the test fails at the comparison and does not dereference
    // a null pointer.
    ImplementationDefinition* bound = record ? record->_staticImplementation : nullptr;
    lock.Unlock();
    EXPECT_EQ(bound, &g_virtualTupleFactoryImplementation);
}

} // namespace
