// Data values: initialization, copies and moves (a Data moved onto itself included), the typed pointers, the typed
// access of GetPtr, comparison, equality and text, and values of exactly 8 and of 9 bytes through every operation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/datatype.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;

namespace
{

// A record for Data values themselves.
DataTypeImpl DataRecord()
{
    Held recordHeld = Hold(PlainRecord("test.data", 16, VALUEKIND::DATA));
    DataTypeImpl& record = recordHeld._type;
    return record;
}

Data IntData(Int32 value)
{
    Data data;
    EXPECT_TRUE(data.SetValue(Int32Type(), value));
    return data;
}

Int32 IntOf(const Data& data)
{
    return *static_cast<const Int32*>(Data::GetPtr(data, &Int32Type()));
}

TEST(DataValues, Init)
{
    Data data = IntData(42);
    ASSERT_TRUE(Data::Init(data, DataType(&Int32Type())));
    EXPECT_EQ(IntOf(data), 42) << "the held type keeps its value";
    Held dataTypeHeld = Hold(DataRecord());
    DataTypeImpl& dataType = dataTypeHeld._type;
    ASSERT_TRUE(Data::Init(data, DataType(&dataType)));
    EXPECT_TRUE(data.IsEmpty()) << "a Data never holds a Data";
    ASSERT_TRUE(Data::Init(data, DataType(&Int32Type())));
    EXPECT_EQ(IntOf(data), 0);
    ASSERT_TRUE(Data::Init(data, DataType()));
    EXPECT_TRUE(data.IsEmpty());
    Held abstractHeld = Hold(PlainRecord("test.abstract", 4, VALUEKIND::ABSTRACT));
    DataTypeImpl& abstract = abstractHeld._type;
    ExpectError(Data::Init(data, DataType(&abstract)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type test.abstract.");
    EXPECT_TRUE(data.IsEmpty());
}

TEST(DataValues, CopyAndMove)
{
    Data target = IntData(1);
    Data empty;
    ASSERT_TRUE(Data::CopyFrom(target, empty));
    EXPECT_TRUE(target.IsEmpty()) << "copying an empty Data empties the target";

    Held ownedTypeHeld = Hold(MakeNativeDataType<Owned>(Id::FromLiteral("test.owned")));

    DataTypeImpl& ownedType = ownedTypeHeld._type;
    Owned::live = 0;
    {
        Data a;
        Data b;
        ASSERT_TRUE(a.SetValue(ownedType, Owned(5)));
        ASSERT_TRUE(b.SetValue(ownedType, Owned(6)));
        EXPECT_EQ(Owned::live, 2);
        Data::MoveAssign(a, b);
        EXPECT_TRUE(b.IsEmpty()) << "the source is left empty";
        EXPECT_EQ(static_cast<Owned*>(a.GetValueAddress())->Value(), 6);
        EXPECT_EQ(Owned::live, 1) << "the moved-over value and the moved-from source are destroyed";
        Data::MoveAssign(a, a);
        EXPECT_EQ(static_cast<Owned*>(a.GetValueAddress())->Value(), 6) << "moving onto itself changes nothing";
        ASSERT_TRUE(Data::CopyFrom(b, a));
        EXPECT_EQ(Owned::live, 2);
        OutputCapture output;
        EXPECT_FALSE(Data::IsEqual(a, b)) << "Owned has no equality: the default answers false";
        EXPECT_EQ(OutputCapture::LinesWith("Stop: Function IsEqual not implemented by test.owned.").size(), 1u);
    }
    EXPECT_EQ(Owned::live, 0);
}

// A 4-byte value that logs its moves and destructions.
struct Logged
{
    static inline std::vector<std::string> log;
    Int32 v = 0;
    Logged() = default;
    explicit Logged(Int32 value) : v(value) {}
    Logged(Logged&& other) noexcept : v(other.v)
    {
        log.push_back("move " + std::to_string(v));
        other.v = -1;
    }
    Logged& operator=(const Logged& other) = default;
    ~Logged() { log.push_back("destruct " + std::to_string(v)); }
};

TEST(DataValues, MovingBetweenTwoFourByteValuesDestroysTheSourceAfterTheMove)
{
    Held typeHeld = Hold(MakeNativeDataType<Logged>(Id::FromLiteral("test.logged")));
    DataTypeImpl& type = typeHeld._type;
    ASSERT_EQ(type._size, 4);
    Data a;
    Data b;
    ASSERT_TRUE(a.SetValue(type, Logged(5)));
    ASSERT_TRUE(b.SetValue(type, Logged(6)));
    Logged::log.clear();
    Data::MoveAssign(a, b);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(static_cast<Logged*>(a.GetValueAddress())->v, 6);
    const std::vector<std::string> expected = {"destruct 5", "move 6", "destruct -1"};
    EXPECT_EQ(Logged::log, expected);
}

// Fault: a heap value moved onto itself must keep its block.
TEST(DataValues, AHeapValueMovedOntoItselfStays)
{
    Held nineHeld = Hold(PlainRecord("test.bytes9", 9));
    DataTypeImpl& nine = nineHeld._type;
    Data data;
    ASSERT_TRUE(Data::Init(data, DataType(&nine)));
    static_cast<char*>(data.GetValueAddress())[8] = 'x';
    void* block = data.GetValueAddress();
    Data::MoveAssign(data, data);
    ASSERT_FALSE(data.IsEmpty());
    EXPECT_EQ(data.GetValueAddress(), block);
    EXPECT_EQ(static_cast<char*>(data.GetValueAddress())[8], 'x');
}

TEST(DataValues, Compare)
{
    Data empty;
    Data otherEmpty;
    Data one = IntData(1);
    Data two = IntData(2);
    Held alphaHeld = Hold(PlainRecord("a.type", 4));
    DataTypeImpl& alpha = alphaHeld._type;
    Held betaHeld = Hold(PlainRecord("b.type", 4));
    DataTypeImpl& beta = betaHeld._type;
    Data a;
    Data b;
    ASSERT_TRUE(Data::Init(a, DataType(&alpha)));
    ASSERT_TRUE(Data::Init(b, DataType(&beta)));
    struct Row
    {
        const char* what;
        const Data* x;
        const Data* y;
        COMPARERESULT expected;
    };
    const Row rows[] = {
        {"empty vs set", &empty, &one, COMPARERESULT::LESS},
        {"set vs empty", &one, &empty, COMPARERESULT::GREATER},
        {"both empty", &empty, &otherEmpty, COMPARERESULT::EQUAL},
        {"1 vs 2", &one, &two, COMPARERESULT::LESS},
        {"unrelated types by id", &a, &b, COMPARERESULT::LESS},
        {"unrelated types reversed", &b, &a, COMPARERESULT::GREATER},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Data::Compare(*row.x, *row.y), row.expected) << row.what;
    EXPECT_TRUE(Data::IsEqual(empty, otherEmpty));
    EXPECT_FALSE(Data::IsEqual(empty, one));
    EXPECT_TRUE(Data::IsEqual(one, IntData(1)));
    EXPECT_FALSE(Data::IsEqual(a, b)) << "unrelated types are never equal";
}

TEST(DataValues, GetPtr)
{
    Held dataTypeHeld = Hold(DataRecord());
    DataTypeImpl& dataType = dataTypeHeld._type;
    Held genericHeld = Hold(PlainRecord("test.generic", 0, VALUEKIND::GENERIC | VALUEKIND::ABSTRACT));
    DataTypeImpl& generic = genericHeld._type;
    Data empty;
    Data value = IntData(-7);
    EXPECT_EQ(Data::GetPtr(empty, &dataType), &empty) << "the Data itself, even empty";
    EXPECT_EQ(Data::GetPtr(empty, &Int32Type()), nullptr);
    EXPECT_EQ(Data::GetPtr(value, nullptr), nullptr);
    EXPECT_EQ(Data::GetPtr(value, &generic), value.GetValueAddress());
    const struct
    {
        INTEGER_TYPE type;
        bool readable;
    } rows[] = {{INTEGER_TYPE::INT32, true},
                {INTEGER_TYPE::UINT32, true},
                {INTEGER_TYPE::INT64, false},
                {INTEGER_TYPE::INT16, false}};
    for (const auto& row : rows)
    {
        const DataTypeImpl& type = GetIntegerDataType(row.type);
        EXPECT_EQ(Data::GetPtr(value, &type) != nullptr, row.readable) << DataTypeImpl::NameOf(&type);
    }
}

// A pointer-like type to element, under id.
Held PointerTo(const char* id, const DataTypeImpl& element)
{
    Held held = Hold(PlainRecord(id, 8, VALUEKIND::REF_OR_POINTER | VALUEKIND::POINTER));
    held._type._elementType = DataType(&element);
    return held;
}

TEST(TypeRelations, StructureAndCompatibility)
{
    const DataTypeImpl& int32 = Int32Type();
    const DataTypeImpl& uint32 = GetIntegerDataType(INTEGER_TYPE::UINT32);
    Held first = PointerTo("test.pointer.int32.a", int32);
    Held second = PointerTo("test.pointer.int32.b", int32);
    Held other = PointerTo("test.pointer.uint32", uint32);
    Held generic = Hold(PlainRecord("test.generic", 0, VALUEKIND::GENERIC | VALUEKIND::ABSTRACT));
    EXPECT_TRUE(DataType::IsSameStructure(DataType(&first._type), DataType(&second._type)));
    EXPECT_FALSE(DataType::IsSameStructure(DataType(&first._type), DataType(&other._type)));
    EXPECT_FALSE(DataType::IsSameStructure(DataType(), DataType(&first._type)));
    struct Row
    {
        const char* what;
        const DataTypeImpl* a;
        const DataTypeImpl* b;
        bool compatible;
    };
    const Row rows[] = {
        {"the same record", &int32, &int32, true},
        {"a null side", &int32, nullptr, false},
        {"a generic reader", &generic._type, &int32, true},
        {"integral of one size", &uint32, &int32, true},
        {"integral of another size", &GetIntegerDataType(INTEGER_TYPE::INT64), &int32, false},
        {"pointers to one element", &first._type, &second._type, true},
        {"pointers to unrelated elements", &first._type, &other._type, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DataType::IsCompatibleWith(row.a, row.b), row.compatible) << row.what;
}

struct Implementing
{
    static const void* Entry(const void* object, const EntityBase&) { return object; }
    static const void* None(const void*, const EntityBase&) { return nullptr; }
};

TEST(TypeRelations, ObjectCasts)
{
    TypeHooksGuard guard;
    EntityBase interfaceRecord{};
    const EntityBase* interfaces[] = {&interfaceRecord, nullptr};
    Held interfaceType = Hold(PlainRecord("test.interface", 8, VALUEKIND::VIRTUAL_INTERFACE));
    interfaceType._type._typeArgs = const_cast<const EntityBase**>(interfaces);
    int object = 0;
    g_dataTypeHooks.findImplementationEntry.store(&Implementing::None);
    EXPECT_EQ(PrivateCastObject(&object, DataType(&interfaceType._type)), nullptr) << "the class implements nothing";
    g_dataTypeHooks.findImplementationEntry.store(&Implementing::Entry);
    EXPECT_EQ(PrivateCastObject(&object, DataType(&interfaceType._type)), &object);
    EXPECT_EQ(PrivateCastObject(nullptr, DataType(&interfaceType._type)), nullptr);
    Held referenceType = Hold(PlainRecord("test.objectref", 8, VALUEKIND::OBJECT_REF));
    referenceType._type._elementType = DataType(&interfaceType._type);
    const void* reference = &object;
    EXPECT_EQ(PrivateCastObjectRef(&reference, DataType(&referenceType._type)), &reference);
    const void* none = nullptr;
    EXPECT_EQ(PrivateCastObjectRef(&none, DataType(&referenceType._type)), nullptr);
    interfaceType._type._typeArgs = nullptr;
}

TEST(DataValues, Text)
{
    Data empty;
    EXPECT_EQ(Utf8(Data::ToString(empty)), "nulldata");
    EXPECT_EQ(Utf8(Data::ToString(IntData(-12))), "-12");
    EXPECT_EQ(Utf8(ConstDataPtr::ToString(ConstDataPtr{&Int32Type(), nullptr})), "nulldata");
    EXPECT_EQ(Utf8(ConstDataPtr::ToString(ConstDataPtr{nullptr, nullptr})), "nulldata");
    Int32 v = 9;
    EXPECT_EQ(Utf8(ConstDataPtr::ToString(ConstDataPtr{&Int32Type(), &v})), "9");
}

TEST(DataValues, TypedPointers)
{
    Held ownedTypeHeld = Hold(MakeNativeDataType<Owned>(Id::FromLiteral("test.owned")));
    DataTypeImpl& ownedType = ownedTypeHeld._type;
    Owned::live = 0;
    {
        Owned source(3);
        Result<Data> copied = Data::FromForwardingPtr(ForwardingDataPtr::Copy(ownedType, source));
        ASSERT_TRUE(copied);
        EXPECT_EQ(source.Value(), 3);
        Result<Data> moved = Data::FromForwardingPtr(ForwardingDataPtr::Move(ownedType, source));
        ASSERT_TRUE(moved);
        EXPECT_EQ(source.Value(), -1) << "moved from";
        EXPECT_EQ(static_cast<Owned*>(moved.GetValue().GetValueAddress())->Value(), 3);
        // A DATA pointer copies or moves the pointed Data.
        Held dataTypeHeld = Hold(DataRecord());
        DataTypeImpl& dataType = dataTypeHeld._type;
        Data inner = IntData(4);
        Data outer;
        ASSERT_TRUE(Data::SetFromPtr(outer, ConstDataPtr{&dataType, &inner}));
        EXPECT_EQ(IntOf(outer), 4);
        ASSERT_TRUE(Data::MoveFromPtr(outer, MoveDataPtr{&dataType, &inner}));
        EXPECT_TRUE(inner.IsEmpty());
        ExpectError(Data::SetFromPtr(outer, ConstDataPtr{&Int32Type(), nullptr}), CORE_ERROR::NULLPTR, nullptr);
        ASSERT_TRUE(Data::SetFromPtr(outer, ConstDataPtr{}));
        EXPECT_TRUE(outer.IsEmpty());
    }
    EXPECT_EQ(Owned::live, 0);
}

// A type of 8 or 9 bytes whose copy fails on request.
struct Sized
{
    static inline bool failCopy = false;
    static DataTypeImpl Make(const char* id, Int size)
    {
        Held typeHeld = Hold(PlainRecord(id, size));
        DataTypeImpl& type = typeHeld._type;
        type._copyFrom = [](const DataTypeImpl* t, void* destination, Int, const void* source, Int, Int) -> Result<void>
        {
            if (failCopy)
                return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "copy failed");
            std::memcpy(destination, source, size_t(t->_size));
            return OK;
        };
        return type;
    }
};

TEST(DataValues, EightAndNineBytesThroughEveryOperation)
{
    for (Int size : {8, 9})
    {
        SCOPED_TRACE(size);
        Held typeHeld = Hold(Sized::Make(size == 8 ? "test.sized8" : "test.sized9", size));
        DataTypeImpl& type = typeHeld._type;
        Held otherHeld = Hold(Sized::Make("test.sizedother", size));
        DataTypeImpl& other = otherHeld._type;
        char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        Data a;
        ASSERT_TRUE(Data::SetFromPtr(a, ConstDataPtr{&type, bytes}));
        EXPECT_EQ(std::memcmp(a.GetValueAddress(), bytes, size_t(size)), 0);
        Data b;
        ASSERT_TRUE(Data::CopyFrom(b, a));
        EXPECT_TRUE(Data::IsEqual(a, b));
        EXPECT_EQ(Data::Compare(a, b), COMPARERESULT::EQUAL);
        EXPECT_NE(b.GetValueAddress(), a.GetValueAddress());
        Data c;
        Data::MoveAssign(c, b);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_TRUE(Data::IsEqual(a, c));
        ASSERT_TRUE(Data::CopyFrom(c, a)) << "the same type copies in place";

        Sized::failCopy = true;
        Data failed;
        ExpectError(Data::CopyFrom(failed, a), CORE_ERROR::ILLEGAL_STATE, "copy failed");
        EXPECT_TRUE(failed.IsEmpty()) << "a failed copy-construction leaves the destination empty";
        ExpectError(Data::CopyFrom(c, a), CORE_ERROR::ILLEGAL_STATE, "copy failed");
        EXPECT_TRUE(c.IsEmpty()) << "a failed copy-assignment resets the destination";
        Data d;
        ASSERT_TRUE(Data::Init(d, DataType(&other)));
        ExpectError(Data::SetFromPtr(d, ConstDataPtr{&type, bytes}), CORE_ERROR::ILLEGAL_STATE, "copy failed");
        EXPECT_TRUE(d.IsEmpty());
        EXPECT_FALSE(a.IsEmpty()) << "the source is untouched";
        Sized::failCopy = false;

        Data e;
        ASSERT_TRUE(Data::MoveFromPtr(e, MoveDataPtr{&type, bytes}));
        EXPECT_EQ(std::memcmp(e.GetValueAddress(), bytes, size_t(size)), 0);
        Data::Reset(e);
        EXPECT_TRUE(e.IsEmpty());
    }
}

TEST(DataValues, OutOfMemoryLeavesTheDataEmpty)
{
    Held nineHeld = Hold(PlainRecord("test.bytes9", 9));
    DataTypeImpl& nine = nineHeld._type;
    Data data = IntData(5);
    {
        FailingAllocation failure(1);
        ExpectError(Data::Init(data, DataType(&nine)), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    EXPECT_TRUE(data.IsEmpty());
}

} // namespace
