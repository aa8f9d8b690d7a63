// Generic functions: the class a constant lands in, what constant functions report, write and print, their copies,
// the checks of the results they write into, wrapper functions and the user data they own, and function types.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/genericfunction.h"
#include "zelvo/madetypes.h"
#include "zelvo/system.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

// A results tuple of one member over a buffer.
struct TestResults
{
    std::vector<Member> members;
    alignas(16) unsigned char buffer[64] = {};

    explicit TestResults(const DataTypeImpl* type) { members.push_back(Member{DataType(type), InternedId()}); }
    FunctionResults Get()
    {
        FunctionResults results;
        results.tuple = this;
        results.getTupleMembers = [](const void* tuple) -> Block<const Member>
        {
            const auto* self = static_cast<const TestResults*>(tuple);
            return Block<const Member>(self->members.data(), Int(self->members.size()));
        };
        results.getMemberPointer = [](const void* tuple, Int index) -> void*
        { return index == 0 ? const_cast<unsigned char*>(static_cast<const TestResults*>(tuple)->buffer) : nullptr; };
        return results;
    }
};

// The object system runs for each test; the tuple and function types are the kernel's. Their sets hold the types of
// the constants until it shuts down, so the tests' own records are kept (Kept) for the process.
class Functions : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    Started _started;
};

ObjectRef Constant(const DataTypeImpl& type, const void* value, const char* name = nullptr)
{
    InternedId id;
    if (name)
    {
        EXPECT_TRUE(InternedId::InitFromCharPtr(id, name, true));
    }
    Result<ObjectRef> made = FunctionLib::CreateConstantFunction(id, DataType(&type), ConstDataPtr{&type, value});
    EXPECT_TRUE(made) << ErrorText(made.GetError());
    return made ? made.GetValue() : ObjectRef();
}

std::string ClassOf(const ObjectRef& object)
{
    if (!object)
        return "";
    const Id& id = ClassImpl::GetId(GetObjectClassInfo(object.GetPointer())->_class);
    return std::string(id.GetText(), size_t(id.GetLength()));
}

std::string TextOf(const ObjectRef& object)
{
    return Utf8(object.ToString());
}

String FloatText(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    Float32 f;
    std::memcpy(&f, value, sizeof(f));
    char text[64];
    std::snprintf(text, sizeof(text), "float:%g", double(f));
    return StringFromCString(text);
}

DataTypeImpl FloatRecord()
{
    DataTypeImpl record = MakeNativeDataType<Float32>(Id::FromLiteral("float32"));
    record._toString = &FloatText;
    return record;
}

constexpr VALUEKIND PLAIN = VALUEKIND::TRIVIALLY_COPYABLE;

TEST_F(Functions, TheValueChoosesTheClass)
{
    Held& two = Kept(PlainRecord("test.two", 2, PLAIN));
    Held& three = Kept(PlainRecord("test.three", 3, PLAIN));
    Held& twenty = Kept(PlainRecord("test.twenty", 20, PLAIN));
    Held& forty = Kept(PlainRecord("test.forty", 40, PLAIN));
    Held& eight = Kept(PlainRecord("test.eight", 8, PLAIN));
    Held& twelve = Kept(PlainRecord("test.twelve", 12, PLAIN));
    Held& sixteen = Kept(PlainRecord("test.sixteen", 16, PLAIN));
    Held& twentyFour = Kept(PlainRecord("test.twentyfour", 24, PLAIN));
    Held& thirtyTwo = Kept(PlainRecord("test.thirtytwo", 32, PLAIN));
    Held& one = Kept(PlainRecord("test.one", 1, PLAIN));
    Held& owning = Kept(PlainRecord("test.owning", 8)); // not trivially copyable
    Held& reference = Kept(PlainRecord("test.reference", 8, PLAIN | VALUEKIND::LV_REFERENCE));
    Held& rvalue = Kept(PlainRecord("test.rvalue", 8, PLAIN | VALUEKIND::RV_REFERENCE));
    struct Row
    {
        const DataTypeImpl* type;
        const char* cls;
    };
    const Row rows[] = {
        {&Int32Type(), "net.zelvo.class.constantfunction4"},
        {&one._type, "net.zelvo.class.constantfunction1"},
        {&eight._type, "net.zelvo.class.constantfunction8"},
        {&twelve._type, "net.zelvo.class.constantfunction12"},
        {&sixteen._type, "net.zelvo.class.constantfunction16"},
        {&twentyFour._type, "net.zelvo.class.constantfunction24"},
        {&thirtyTwo._type, "net.zelvo.class.constantfunction32"},
        {&two._type, "net.zelvo.class.genericconstantfunction"},
        {&three._type, "net.zelvo.class.genericconstantfunction"},
        {&twenty._type, "net.zelvo.class.genericconstantfunction"},
        {&forty._type, "net.zelvo.class.genericconstantfunction"},
        {&owning._type, "net.zelvo.class.genericconstantfunction"},
        {&reference._type, "net.zelvo.class.genericconstantfunction"},
        {&rvalue._type, "net.zelvo.class.genericconstantfunction"},
    };
    const unsigned char zeros[64] = {};
    for (const Row& row : rows)
    {
        ObjectRef function = Constant(*row.type, zeros);
        EXPECT_EQ(ClassOf(function), row.cls) << row.type->_id.GetText();
        EXPECT_TRUE(FunctionObject::GetFunctionType(function)) << row.type->_id.GetText();
    }
}

TEST_F(Functions, AnInt32ConstantReportsWritesAndPrintsItsValue)
{
    Int32 five = 5;
    ObjectRef function = Constant(Int32Type(), &five, "x");
    ASSERT_TRUE(function);
    EXPECT_EQ(TextOf(function), "ConstantFunction(5)");
    FunctionConstant constant = FunctionObject::GetConstantValue(function);
    EXPECT_EQ(constant.type.GetPointer(), &Int32Type());
    ASSERT_NE(constant.value, nullptr);
    EXPECT_EQ(*static_cast<const Int32*>(constant.value), 5);
    five = 6;
    EXPECT_EQ(*static_cast<const Int32*>(constant.value), 5) << "the function holds its own copy";
    TestResults results(&Int32Type());
    Int32 ignored = 99;
    for (int call = 0; call < 2; ++call)
    {
        std::memset(results.buffer, 0, sizeof(results.buffer));
        ASSERT_TRUE(FunctionObject::Invoke(function, results.Get(), &ignored)) << call;
        Int32 written;
        std::memcpy(&written, results.buffer, sizeof(written));
        EXPECT_EQ(written, 5) << call;
    }
}

// The compact classes keep the bytes but report and print them as the constant's own type.
TEST_F(Functions, SizedClassesReportTheConstantsOwnType)
{
    Held& floats = Kept(FloatRecord());
    Held& bools = Kept(MakeNativeDataType<Bool>(Id::FromLiteral("bool")));
    Float32 half = 1.5f;
    ObjectRef function = Constant(floats._type, &half);
    EXPECT_EQ(ClassOf(function), "net.zelvo.class.constantfunction4");
    FunctionConstant constant = FunctionObject::GetConstantValue(function);
    EXPECT_EQ(constant.type.GetPointer(), &floats._type) << "not int32";
    EXPECT_EQ(*static_cast<const Float32*>(constant.value), 1.5f);
    EXPECT_EQ(TextOf(function), "ConstantFunction(float:1.5)");

    Bool yes = true;
    ObjectRef flag = Constant(bools._type, &yes);
    EXPECT_EQ(ClassOf(flag), "net.zelvo.class.constantfunction1");
    EXPECT_EQ(FunctionObject::GetConstantValue(flag).type.GetPointer(), &bools._type) << "not char";
}

TEST_F(Functions, AConstQualifiedTypeStaysInTheResultMember)
{
    Held& eight = Kept(PlainRecord("test.eight", 8, PLAIN));
    Held& constant = Kept(PlainRecord("const test.eight", 8, PLAIN | VALUEKIND::CONST_QUALIFIED));
    constant._type._underlyingType = DataType(&eight._type);
    UInt64 value = 0x1122334455667788;
    ObjectRef function = Constant(constant._type, &value);
    EXPECT_EQ(ClassOf(function), "net.zelvo.class.constantfunction8");
    EXPECT_EQ(FunctionObject::GetConstantValue(function).type.GetPointer(), &eight._type) << "const stripped";
    // The result tuple was made of the declared (const) type.
    const DataType& functionType = FunctionObject::GetFunctionType(function);
    ASSERT_TRUE(functionType);
    const DataType& resultTuple = functionType->GetTypeArguments()->GetMembers()[0].type;
    EXPECT_STREQ(resultTuple->_id.GetText(), "(const test.eight)");
    ASSERT_EQ(resultTuple->GetTypeArguments()->_count, 1);
    EXPECT_EQ(resultTuple->GetTypeArguments()->GetMembers()[0].type.GetPointer(), &constant._type);
    TestResults results(&constant._type);
    ASSERT_TRUE(FunctionObject::Invoke(function, results.Get(), nullptr));
    UInt64 written;
    std::memcpy(&written, results.buffer, sizeof(written));
    EXPECT_EQ(written, value);
    function.Reset();
    constant._type._underlyingType.Reset();
}

TEST_F(Functions, SizedTextsOfTypesWithoutTextsOfTheirOwn)
{
    Held& twelve = Kept(PlainRecord("test.twelve", 12, PLAIN));
    Held& sixteen = Kept(PlainRecord("test.sixteen", 16, PLAIN));
    Held& thirtyTwo = Kept(PlainRecord("test.thirtytwo", 32, PLAIN));
    Held& one = Kept(PlainRecord("test.one", 1, PLAIN));
    const Int32 triple[] = {1, -2, 3};
    const Int64 pair[] = {10, -20};
    const Int64 quad[] = {1, 2, 3, 4};
    const char letter = 'A';
    struct Row
    {
        const DataTypeImpl* type;
        const void* value;
        const char* text;
    };
    const Row rows[] = {
        {&twelve._type, triple, "ConstantFunction((1,-2,3))"},
        {&sixteen._type, pair, "ConstantFunction((10,-20))"},
        {&thirtyTwo._type, quad, "ConstantFunction((1,2,3,4))"},
        {&one._type, &letter, "ConstantFunction(A)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TextOf(Constant(*row.type, row.value)), row.text) << row.type->_id.GetText();
}

TEST_F(Functions, TheResultsMustTakeTheConstantsType)
{
    Int32 five = 5;
    ObjectRef function = Constant(Int32Type(), &five);
    Held& wide = Kept(PlainRecord("test.wide", 8, PLAIN));
    TestResults wrong(&wide._type);
    ExpectError(FunctionObject::Invoke(function, wrong.Get(), nullptr), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    for (unsigned char byte : wrong.buffer)
        ASSERT_EQ(byte, 0) << "nothing written";
    TestResults none(nullptr);
    none.members.clear();
    ExpectError(FunctionObject::Invoke(function, none.Get(), nullptr), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    Held& sameSize = Kept(PlainRecord("test.four", 4, PLAIN));
    TestResults fitting(&sameSize._type);
    EXPECT_TRUE(FunctionObject::Invoke(function, fitting.Get(), nullptr)) << "a type of the same size takes it";
}

TEST_F(Functions, AGenericConstantHoldsAData)
{
    Held& twenty = Kept(PlainRecord("test.twenty", 20, PLAIN));
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    ObjectRef function = Constant(twenty._type, bytes);
    FunctionConstant constant = FunctionObject::GetConstantValue(function);
    EXPECT_EQ(constant.type.GetPointer(), &twenty._type);
    ASSERT_NE(constant.value, nullptr);
    EXPECT_EQ(std::memcmp(constant.value, bytes, 20), 0);
    TestResults results(&twenty._type);
    for (int call = 0; call < 2; ++call)
    {
        std::memset(results.buffer, 0, sizeof(results.buffer));
        ASSERT_TRUE(FunctionObject::Invoke(function, results.Get(), nullptr));
        EXPECT_EQ(std::memcmp(results.buffer, bytes, 20), 0) << call;
    }
    EXPECT_EQ(TextOf(function).rfind("ConstantFunction(test.twenty(", 0), 0u) << TextOf(function);
}

TEST_F(Functions, AReferenceResultGetsTheAddressOfTheStoredValue)
{
    Held& reference = Kept(PlainRecord("test.reference", 8, PLAIN | VALUEKIND::LV_REFERENCE));
    Int32 target = 77;
    Int32* pointer = &target;
    ObjectRef function = Constant(reference._type, &pointer);
    EXPECT_EQ(ClassOf(function), "net.zelvo.class.genericconstantfunction");
    FunctionConstant constant = FunctionObject::GetConstantValue(function);
    TestResults results(&reference._type);
    ASSERT_TRUE(FunctionObject::Invoke(function, results.Get(), nullptr));
    const void* written;
    std::memcpy(&written, results.buffer, sizeof(written));
    EXPECT_EQ(written, constant.value) << "the address of the stored value, not a copy";
}

TEST_F(Functions, CopiesOfConstants)
{
    Int32 five = 5;
    ObjectRef sized = Constant(Int32Type(), &five);
    ObjectRef shared = sized;
    Result<void*> writable = ObjectRef::MakeWritable(sized);
    ASSERT_TRUE(writable) << ErrorText(writable.GetError());
    EXPECT_NE(sized, shared) << "a clone";
    EXPECT_EQ(TextOf(sized), "ConstantFunction(5)");
    EXPECT_EQ(FunctionObject::GetFunctionType(sized), FunctionObject::GetFunctionType(shared));

    Held& twenty = Kept(PlainRecord("test.twenty", 20, PLAIN));
    unsigned char bytes[20] = {};
    ObjectRef generic = Constant(twenty._type, bytes);
    ObjectRef other = generic;
    OutputCapture capture;
    Result<void*> refused = ObjectRef::MakeWritable(generic);
    ExpectError(refused, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    bool reported = false;
    for (const std::string& line : OutputCapture::Lines())
        reported =
            reported || line.find("Component net.zelvo.class.genericconstantfunction has members, but CopyFrom is not "
                                  "implemented!") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_EQ(generic, other) << "the handle is unchanged";
}

TEST_F(Functions, FailuresOfCreateConstantFunction)
{
    Int32 five = 5;
    ExpectError(FunctionLib::CreateConstantFunction(InternedId(), DataType(), ConstDataPtr{&Int32Type(), &five}),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ExpectError(FunctionLib::CreateConstantFunction(InternedId(), DataType(&Int32Type()), ConstDataPtr{}),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // A declaration bound to no object stands for a missing function type.
    static const ParametricType* const none = nullptr;
    void* bound = g_functionParametricTypeDeclaration.LoadReference();
    EntityReference::Bind(g_functionParametricTypeDeclaration, const_cast<const ParametricType**>(&none));
    Result<ObjectRef> noFunctionType =
        FunctionLib::CreateConstantFunction(InternedId(), DataType(&Int32Type()), ConstDataPtr{&Int32Type(), &five});
    EntityReference::Bind(g_functionParametricTypeDeclaration, bound);
    ASSERT_FALSE(noFunctionType);
    EXPECT_TRUE(IsUnregisteredDataTypeError(noFunctionType.GetError()));
}

// ---- Wrappers

struct WrapperLog
{
    static inline int cleanups = 0;
    static inline int invocations = 0;
};

void Cleanup(void* userData)
{
    ++WrapperLog::cleanups;
    EXPECT_EQ(*static_cast<Int32*>(userData), 42);
}

Result<void> WrappedInvoke(void* userData, const FunctionResults& results, const void*)
{
    ++WrapperLog::invocations;
    void* place = results.getMemberPointer(results.tuple, 0);
    std::memcpy(place, userData, sizeof(Int32));
    return OK;
}

void* NewUserData()
{
    void* block = System::Alloc(Int(sizeof(Int32)), ZELVO_SOURCE_LOCATION);
    *static_cast<Int32*>(block) = 42;
    return block;
}

TEST_F(Functions, AWrapperCallsItsFunctionAndCleansUpOnce)
{
    WrapperLog::cleanups = 0;
    WrapperLog::invocations = 0;
    DataType type(&Int32Type());
    {
        Result<ObjectRef> wrapper = FunctionLib::PrivateCreateWrapper(NewUserData(), type, &Cleanup, &WrappedInvoke);
        ASSERT_TRUE(wrapper) << ErrorText(wrapper.GetError());
        EXPECT_EQ(ClassOf(wrapper.GetValue()), "net.zelvo.class.wrapperfunction");
        EXPECT_EQ(FunctionObject::GetFunctionType(wrapper.GetValue()), type);
        FunctionConstant constant = FunctionObject::GetConstantValue(wrapper.GetValue());
        EXPECT_FALSE(constant.type);
        EXPECT_EQ(constant.value, nullptr);
        TestResults results(&Int32Type());
        ASSERT_TRUE(FunctionObject::Invoke(wrapper.GetValue(), results.Get(), nullptr));
        EXPECT_EQ(WrapperLog::invocations, 1);
        Int32 written;
        std::memcpy(&written, results.buffer, sizeof(written));
        EXPECT_EQ(written, 42);
        EXPECT_EQ(WrapperLog::cleanups, 0);
    }
    EXPECT_EQ(WrapperLog::cleanups, 1) << "when the wrapper goes";
}

TEST_F(Functions, AFailingWrapperStillCleansUpItsUserData)
{
    WrapperLog::cleanups = 0;
    void* userData = NewUserData();
    Result<ObjectRef> wrapper = Error();
    {
        FailingAllocation failure(1);
        wrapper = FunctionLib::PrivateCreateWrapper(userData, DataType(&Int32Type()), &Cleanup, &WrappedInvoke);
    }
    ExpectError(wrapper, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_EQ(WrapperLog::cleanups, 1);
}

// ---- Function types

TEST_F(Functions, FunctionTypesComeFromTheFunctionParametricType)
{
    // The function type holds its arguments until the object system's shut-down resets its set, after the test.
    static Held results = Hold(PlainRecord("test.results", 8));
    static Held arguments = Hold(PlainRecord("test.arguments", 8));
    Result<DataType> type = InstantiateFunctionType(nullptr, DataType(&results._type), DataType(&arguments._type));
    ASSERT_TRUE(type) << ErrorText(type.GetError());
    const ParametricType* functions = GetParametricType(g_functionParametricTypeDeclaration);
    ASSERT_NE(functions, nullptr);
    EXPECT_EQ(type.GetValue()->_parametricType, functions);
    EXPECT_STREQ(type.GetValue()->_id.GetText(), "test.arguments->test.results");
    Result<DataType> again = InstantiateFunctionType(functions, DataType(&results._type), DataType(&arguments._type));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue(), type.GetValue());

    // A constant's type: the results tuple first, then the (empty) parameter tuple.
    Int32 five = 5;
    ObjectRef function = Constant(Int32Type(), &five, "x");
    const DataType& constantType = FunctionObject::GetFunctionType(function);
    ASSERT_TRUE(constantType);
    EXPECT_EQ(constantType->_parametricType, functions);
    const TypeArguments* members = constantType->GetTypeArguments();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->_count, 2);
    // The constant's name names the result member.
    Member result{DataType(&Int32Type()), {}};
    ASSERT_TRUE(InternedId::InitFromCharPtr(result.name, "x", true));
    EXPECT_EQ(members->GetMembers()[0].type, MakeTuple(Block<const Member>(&result, 1)).GetValue());
    EXPECT_EQ(members->GetMembers()[1].type, MakeTuple(Block<const Member>()).GetValue());
    EXPECT_STREQ(constantType->_id.GetText(), "()->(int32 x)");
}

} // namespace
