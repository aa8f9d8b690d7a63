// The member lists of the instance builders: growing and moving member arrays, releasing members and type handles,
// and the type arguments an instance gets from its members and integer arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zelvo/datatypelib.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"

namespace
{

using namespace zelvo;
using zelvotest::FailingAllocation;
using zelvotest::Started;

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}
const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}

// A counted record on the hook's heap, so that handles count it; the caller's reference is the first.
class CountedType
{
public:
    explicit CountedType(const char* id, VALUEKIND kind = VALUEKIND::NONE)
    {
        void* block = HookAlloc(Int(sizeof(DataTypeImpl)), true, nullptr);
        _record = new (block) DataTypeImpl{};
        EXPECT_TRUE(Id::Init(_record->_id, id, false));
        _record->_size = 8;
        _record->_alignment = 8;
        _record->_valueKind = kind;
        DataTypeImpl::FillDefaultOperations(*_record);
        SetReferenceCountWord(_record, REFERENCE_ONE);
    }
    ~CountedType()
    {
        EXPECT_EQ(ReferenceCountWord(_record), REFERENCE_ONE) << _record->_id.GetText() << ": a reference is left";
        _record->~DataTypeImpl();
        HookFree(_record);
    }
    CountedType(const CountedType&) = delete;
    CountedType& operator=(const CountedType&) = delete;

    const DataTypeImpl* Get() const { return _record; }
    // The references beside the owner's.
    UInt64 Extra() const { return (ReferenceCountWord(_record) - REFERENCE_ONE) / REFERENCE_ONE; }

private:
    DataTypeImpl* _record;
};

Member MakeMember(const DataTypeImpl* type, const char* name)
{
    Member member{DataType(type), InternedId()};
    if (name)
    {
        EXPECT_TRUE(InternedId::InitFromCharPtr(member.name, name, false)) << name;
    }
    return member;
}

// count members "m0", "m1", ... of type, appended through Grow.
void FillMembers(BaseArray<Member>& array, const DataTypeImpl* type, Int count)
{
    Member* places = MemberArray::Grow(array, count, 2);
    ASSERT_NE(places, nullptr);
    for (Int i = 0; i < count; ++i)
    {
        std::string name = "m" + std::to_string(i);
        new (places + i) Member(MakeMember(type, name.c_str()));
        array.PrivateSetCount(array.GetCount() + 1);
    }
}

class MemberArrays : public zelvotest::FailingAllocatorTest
{
};

TEST_F(MemberArrays, GrowFollowsTheArrayRuleOrTheExactSize)
{
    BaseArray<Member> exact;
    ASSERT_NE(MemberArray::Grow(exact, 3, 2), nullptr);
    EXPECT_EQ(exact.GetCapacity(), 3);
    EXPECT_EQ(exact.GetCount(), 0);
    BaseArray<Member> ruled;
    ASSERT_NE(MemberArray::Grow(ruled, 3, 0), nullptr);
    EXPECT_EQ(ruled.GetCapacity(), 16);

    CountedType type("net.zelvo.test.member");
    {
        BaseArray<Member> array;
        FillMembers(array, type.Get(), 3);
        EXPECT_EQ(type.Extra(), 3u);
        Member* first = array.GetFirst();
        EXPECT_EQ(MemberArray::Grow(array, 0, 0), first + 3);
        Member* free = MemberArray::Grow(array, 2, 2);
        ASSERT_NE(free, nullptr);
        EXPECT_EQ(array.GetCapacity(), 5);
        EXPECT_EQ(free, array.GetFirst() + 3);
        EXPECT_EQ(type.Extra(), 3u) << "moved, not copied";
        for (Int i = 0; i < 3; ++i)
            EXPECT_STREQ(array[i].name.GetText(), ("m" + std::to_string(i)).c_str()) << i;

        _allocator.Arm(1);
        Member* failed = MemberArray::Grow(array, 10, 0);
        _allocator.Arm(0);
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(array.GetCount(), 3);
        EXPECT_EQ(array.GetCapacity(), 5);
        EXPECT_EQ(array[2].type.GetPointer(), type.Get());
        EXPECT_STREQ(array[2].name.GetText(), "m2");
    }
    EXPECT_EQ(type.Extra(), 0u);
}

TEST_F(MemberArrays, RelocateKeepsEveryMemberWhereverTheTargetLies)
{
    struct Row
    {
        const char* what;
        Int from;
        Int to;
    };
    const Row rows[] = {
        {"overlapping from above", 0, 2}, {"overlapping from below", 3, 1}, {"separate", 0, 5}, {"in place", 2, 2}};
    constexpr Int COUNT = 4;
    CountedType type("net.zelvo.test.moved");
    for (const Row& row : rows)
    {
        BaseArray<Member> array;
        ASSERT_TRUE(array.Resize(10));
        Member* storage = array.GetFirst();
        for (Int i = 0; i < COUNT; ++i)
            storage[row.from + i] = MakeMember(type.Get(), ("m" + std::to_string(i)).c_str());
        MemberArray::Relocate(storage + row.from, storage + row.to, COUNT);
        EXPECT_EQ(type.Extra(), UInt64(COUNT)) << row.what;
        for (Int i = 0; i < COUNT; ++i)
        {
            EXPECT_EQ(storage[row.to + i].type.GetPointer(), type.Get()) << row.what << " " << i;
            EXPECT_STREQ(storage[row.to + i].name.GetText(), ("m" + std::to_string(i)).c_str()) << row.what << " " << i;
        }
        for (Int i = row.from; i < row.from + COUNT; ++i)
        {
            if (i >= row.to && i < row.to + COUNT)
                continue;
            EXPECT_TRUE(storage[i].type.IsNull()) << row.what << ": place " << i;
            EXPECT_TRUE(storage[i].name.IsEmpty()) << row.what << ": place " << i;
        }
    }
    EXPECT_EQ(type.Extra(), 0u);
}

TEST_F(MemberArrays, ReleasesDropEveryReferenceAndSkipNullAndStaticEntries)
{
    CountedType a("net.zelvo.test.a");
    CountedType b("net.zelvo.test.b");
    Member members[] = {MakeMember(a.Get(), "x"), MakeMember(nullptr, "y"), MakeMember(&Int32Type(), nullptr),
                        MakeMember(b.Get(), nullptr)};
    EXPECT_EQ(a.Extra(), 1u);
    ReleaseMemberArray(members, 4);
    for (const Member& member : members)
    {
        EXPECT_TRUE(member.type.IsNull());
        EXPECT_TRUE(member.name.IsEmpty());
    }
    EXPECT_EQ(a.Extra(), 0u);
    EXPECT_EQ(b.Extra(), 0u);

    DataType handles[] = {DataType(a.Get()), DataType(), DataType(&Int64Type()), DataType(b.Get()), DataType(a.Get())};
    EXPECT_EQ(a.Extra(), 2u);
    ReleaseDataTypeArray(handles, 5);
    for (const DataType& handle : handles)
        EXPECT_TRUE(handle.IsNull());
    EXPECT_EQ(a.Extra(), 0u);
    EXPECT_EQ(b.Extra(), 0u);
    ReleaseDataTypeArray(handles, 0);
}

// ---- Type arguments of instances

TEST(InstanceTypeArguments, MembersAndIntegersGoIntoTheInstancesRecord)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    CountedType marked("net.zelvo.test.marked", VALUEKIND::CONTAINS_INVALID_TYPE);
    DataTypeImpl instance{};
    instance._valueKind = VALUEKIND::TUPLE;
    {
        Member members[] = {MakeMember(&Int32Type(), "a"), MakeMember(marked.Get(), nullptr)};
        const Int integers[] = {3, -1, Int(1) << 40};
        ASSERT_TRUE(
            AttachInstanceTypeArguments(Block<const Member>(members, 2), Block<const Int>(integers, 3), instance));
        TypeArguments* arguments = instance.GetTypeArguments();
        ASSERT_NE(arguments, nullptr);
        ASSERT_EQ(arguments->_count, 2);
        EXPECT_EQ(arguments->GetMembers()[0].type.GetPointer(), &Int32Type());
        EXPECT_STREQ(arguments->GetMembers()[0].name.GetText(), "a");
        EXPECT_EQ(arguments->GetMembers()[1].type.GetPointer(), marked.Get());
        EXPECT_TRUE(arguments->GetMembers()[1].name.IsEmpty());
        const TypeArgumentIndexTable& table = arguments->_tables[TYPE_ARGUMENT_INTEGERS];
        ASSERT_EQ(table._count, 3);
        EXPECT_EQ(table._capacity, 16) << "the array rule";
        for (Int i = 0; i < 3; ++i)
            EXPECT_EQ(Int(table._data[i]), integers[i]) << i;
        EXPECT_EQ(GetMemberStarts(*arguments).GetCount(), 3) << "the record is finished";
        EXPECT_TRUE(instance.HasKind(VALUEKIND::CONTAINS_INVALID_TYPE | VALUEKIND::TUPLE));
        EXPECT_EQ(marked.Extra(), 2u) << "the caller's member and the record's";
        ReleaseMemberArray(members, 2);
    }
    // A second attachment replaces the record; without integers the table stays empty.
    Member single = MakeMember(&Int64Type(), nullptr);
    ASSERT_TRUE(AttachInstanceTypeArguments(Block<const Member>(&single, 1), {}, instance));
    EXPECT_EQ(marked.Extra(), 0u) << "the replaced record went";
    ASSERT_NE(instance.GetTypeArguments(), nullptr);
    EXPECT_EQ(instance.GetTypeArguments()->_count, 1);
    EXPECT_EQ(instance.GetTypeArguments()->_tables[TYPE_ARGUMENT_INTEGERS]._count, 0);
    ASSERT_TRUE(AttachInstanceTypeArguments({}, {}, instance));
    EXPECT_EQ(instance.GetTypeArguments()->_count, 0);
    DataTypeImpl::Reset(instance);
    EXPECT_EQ(instance._typeArgs, nullptr);
}

TEST(InstanceTypeArguments, FailuresLeaveTheInstanceWithoutTypeArguments)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    CountedType type("net.zelvo.test.failing");
    Member members[] = {MakeMember(type.Get(), "a")};
    const Int integers[] = {7};
    Bool succeeded = false;
    for (int failing = 1; failing <= 8 && !succeeded; ++failing)
    {
        DataTypeImpl instance{};
        Result<void> attached;
        {
            FailingAllocation failure(failing);
            attached =
                AttachInstanceTypeArguments(Block<const Member>(members, 1), Block<const Int>(integers, 1), instance);
        }
        if (attached)
        {
            succeeded = true;
            DataTypeImpl::Reset(instance);
            continue;
        }
        ExpectError(attached, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(instance._typeArgs, nullptr) << failing;
        EXPECT_EQ(type.Extra(), 1u) << failing << ": only the caller's member holds the type";
    }
    EXPECT_TRUE(succeeded);
    DataTypeImpl instance{};
    ExpectError(AttachInstanceTypeArguments({}, Block<const Int>(nullptr, 2), instance), CORE_ERROR::NULLPTR, nullptr);
    ReleaseMemberArray(members, 1);
}

} // namespace
