// Delegate types of the data type library: one type per signature with its id and type arguments, the call of a
// delegate through its type with its checks, the signature getters, delegate values around the library's heap
// block (copied, moved and destroyed), and one record for threads that ask at once.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/madetypes.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

// A built-in type the kernel registers (its record is static and lives as long as the process).
const DataTypeImpl& BuiltinType(const char* id)
{
    Id key;
    EXPECT_TRUE(Id::Init(key, id, false));
    Result<DataType> type = DataTypeLib::GetDataType(key);
    EXPECT_TRUE(type && type.GetValue()) << id;
    return *type.GetValue();
}

const DataTypeImpl& DelegateBaseType()
{
    return BuiltinType("net.zelvo.datatype.delegatebase");
}

// Each test gets a start and a shut-down of its own, and the shut-down empties the set of delegate
// types. That matters because the first request for a signature fixes its invoker and user word:
// one test makes int32(int32) with the user word 0, another needs CallThroughBlock there and would
// get the older record if the set lived on.
class DelegateTypes : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    Started _started;
};

struct Calls
{
    static inline std::atomic<int> first{0};
    static inline std::atomic<int> second{0};
};

// Adds the two int32 arguments into the int32 result.
void AddInvoker(const void*, void* result, Block<void* const> arguments)
{
    ++Calls::first;
    *static_cast<Int32*>(result) = *static_cast<Int32*>(arguments[0]) + *static_cast<Int32*>(arguments[1]);
}

void OtherInvoker(const void*, void*, Block<void* const>)
{
    ++Calls::second;
}

void VoidInvoker(const void*, void* result, Block<void* const>)
{
    EXPECT_EQ(result, nullptr);
    ++Calls::first;
}

const void* Invoker(void (*function)(const void*, void*, Block<void* const>))
{
    return reinterpret_cast<const void*>(function);
}

// Requests a delegate type and returns an empty handle when that fails. The failure is recorded
// here but does not end the calling test, so a caller should assert the handle before looking
// inside. The default AddInvoker fills the place of the invoker, which must not be null.
DataType Signature(const DataTypeImpl& returned, std::vector<const DataTypeImpl*> parameters,
                   const void* invoker = Invoker(&AddInvoker), UInt64 userWord = 0)
{
    std::vector<DataType> handles;
    for (const DataTypeImpl* parameter : parameters)
        handles.emplace_back(parameter);
    Result<DataType> type = DataTypeLib::GetDelegateType(
        DataType(&returned), Block<const DataType>(handles.data(), Int(handles.size())), invoker, userWord);
    EXPECT_TRUE(type) << ErrorText(type.GetError());
    return type ? type.GetValue() : DataType();
}

TEST_F(DelegateTypes, OneTypePerSignatureKeepingTheFirstInvoker)
{
    // The two requests agree in the signature and differ in invoker and user word. If those
    // belonged to the key, two records would result; instead the second request gets the first
    // record, with AddInvoker and 11 and not OtherInvoker and 22.
    DataType first = Signature(Int32Type(), {&Int32Type(), &Int32Type()}, Invoker(&AddInvoker), 11);
    DataType second = Signature(Int32Type(), {&Int32Type(), &Int32Type()}, Invoker(&OtherInvoker), 22);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    const DelegateTypeImpl* record = DelegateTypeImpl::From(first.GetPointer());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->_invoker, &AddInvoker);
    EXPECT_EQ(record->_userWord, 11u);
    EXPECT_NE(Signature(Int32Type(), {&Int32Type()}), first) << "another parameter list";
    EXPECT_NE(Signature(BuiltinType("float64"), {&Int32Type(), &Int32Type()}), first) << "another return type";
}

TEST_F(DelegateTypes, IdsKindAndTypeArguments)
{
    struct Row
    {
        const DataTypeImpl* returned;
        std::vector<const DataTypeImpl*> parameters;
        const char* id;
    };
    // The id is the return type followed by the parameter ids in parentheses, separated by commas
    // without a space. An empty list gives int32(), and a void return is written out.
    const Row rows[] = {
        {&Int32Type(), {&BuiltinType("float64"), &Int32Type()}, "int32(float64,int32)"},
        {&Int32Type(), {}, "int32()"},
        {DataTypeLib::GetVoidType().GetPointer(), {&Int32Type()}, "void(int32)"},
    };
    for (const Row& row : rows)
    {
        DataType type = Signature(*row.returned, row.parameters);
        ASSERT_TRUE(type) << row.id;
        EXPECT_STREQ(type->_id.GetText(), row.id);
        EXPECT_TRUE(type->HasKind(VALUEKIND::DELEGATE)) << row.id;
        EXPECT_EQ(type->_size, Int(sizeof(DelegateBase))) << row.id << ": the delegate base's size";
        EXPECT_EQ(type->_underlyingType.GetPointer(), &DelegateBaseType()) << row.id;
        const TypeArguments* arguments = type->GetTypeArguments();
        ASSERT_NE(arguments, nullptr) << row.id;
        // The return type is argument 0 and parameter i is argument i + 1. For
        // int32(float64,int32) that makes a count of 3: int32, float64, int32.
        ASSERT_EQ(arguments->_count, Int(row.parameters.size()) + 1) << row.id;
        EXPECT_EQ(arguments->GetMembers()[0].type.GetPointer(), row.returned) << row.id;
        EXPECT_EQ(DataTypeLib::GetDelegateReturnType(type).GetPointer(), row.returned) << row.id;
        Block<const DataType> parameters = DataTypeLib::GetDelegateParameterTypes(type);
        ASSERT_EQ(parameters.GetCount(), Int(row.parameters.size())) << row.id;
        for (size_t i = 0; i < row.parameters.size(); ++i)
        {
            EXPECT_EQ(arguments->GetMembers()[i + 1].type.GetPointer(), row.parameters[i]) << row.id;
            EXPECT_EQ(parameters[Int(i)].GetPointer(), row.parameters[i]) << row.id;
        }
    }
}

TEST_F(DelegateTypes, BadRequestsFail)
{
    DataType int32(&Int32Type());
    DataType parameters[] = {int32, DataType()};
    // An empty parameter list is valid, as int32() shows above, so the null invoker is the one
    // thing wrong here. The expected message quotes the failed condition word for word.
    ExpectError(DataTypeLib::GetDelegateType(int32, {}, nullptr, 0), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition function not fulfilled. ");
    ExpectError(DataTypeLib::GetDelegateType(DataType(), {}, Invoker(&AddInvoker), 0), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition _type not fulfilled. ");
    ExpectError(DataTypeLib::GetDelegateType(int32, Block<const DataType>(parameters, 2), Invoker(&AddInvoker), 0),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition _types[i] not fulfilled. ");
}

TEST_F(DelegateTypes, FromResultsAnswersTheFirstError)
{
    Error second = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "second parameter");
    Error third = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "third parameter");
    Result<DataType> int32 = DataType(&Int32Type());
    // Index 0 holds a type, so the search passes it and stops at second; third must not replace
    // it.
    Result<DataType> parameters[] = {int32, second, third};
    Result<DataType> failed = DataTypeLib::GetDelegateTypeFromResults(
        int32, Block<const Result<DataType>>(parameters, 3), Invoker(&AddInvoker), 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.GetError(), second) << "unchanged";
    // The return type fails while the parameters still hold second. Getting third back shows that
    // the return type is looked at before the parameters.
    Result<DataType> badReturn = third;
    Result<DataType> fromReturn = DataTypeLib::GetDelegateTypeFromResults(
        badReturn, Block<const Result<DataType>>(parameters, 3), Invoker(&AddInvoker), 0);
    ASSERT_FALSE(fromReturn);
    EXPECT_EQ(fromReturn.GetError(), third) << "the return type first";
    Result<DataType> good[] = {int32, int32};
    Result<DataType> made =
        DataTypeLib::GetDelegateTypeFromResults(int32, Block<const Result<DataType>>(good, 2), Invoker(&AddInvoker), 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made.GetValue(), Signature(Int32Type(), {&Int32Type(), &Int32Type()}));
}

TEST_F(DelegateTypes, InvokeChecksItsArguments)
{
    DataType adder = Signature(Int32Type(), {&BuiltinType("float64"), &Int32Type()});
    DataType procedure = Signature(*DataTypeLib::GetVoidType(), {}, Invoker(&VoidInvoker));
    ASSERT_TRUE(adder && procedure);
    Int32 a = 2;
    Int32 b = 3;
    Int32 sum = 0;
    void* two[] = {&a, &b};
    void* one[] = {&a};
    int before = Calls::first;
    // The arguments are untyped pointers, and the call checks how many there are. AddInvoker reads
    // both places as Int32 whatever the signature says, hence 2 + 3 = 5.
    ASSERT_TRUE(DataTypeLib::InvokeDelegate(adder, nullptr, &sum, Block<void* const>(two, 2)));
    EXPECT_EQ(sum, 5);
    ExpectError(DataTypeLib::InvokeDelegate(adder, nullptr, &sum, Block<void* const>(one, 1)),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Delegate int32(float64,int32) expects 2 arguments, but 1 arguments provided.");
    // Refused before the invoker runs, which would write through the null pointer.
    ExpectError(DataTypeLib::InvokeDelegate(adder, nullptr, nullptr, Block<void* const>(two, 2)), CORE_ERROR::NULLPTR,
                "nullptr provided for pointer to result value of delegate int32(float64,int32).");
    EXPECT_TRUE(DataTypeLib::InvokeDelegate(procedure, nullptr, nullptr, {})) << "a void result needs no place";
    // Two calls got through, the good one of adder and the one of procedure. The two refused calls
    // left the counter alone.
    EXPECT_EQ(Calls::first, before + 2);
    ExpectError(DataTypeLib::InvokeDelegate(DataType(&Int32Type()), nullptr, &sum, {}), CORE_ERROR::ILLEGAL_ARGUMENT,
                nullptr);
}

TEST_F(DelegateTypes, ConstWrappersAreSkipped)
{
    DataType adder = Signature(Int32Type(), {&Int32Type(), &Int32Type()});
    ASSERT_TRUE(adder);
    // Nothing on this line gives the record a signature; the getters and the call reach it through
    // the underlying type set next.
    Held wrapper = Hold(PlainRecord("const int32(int32,int32)", 16, VALUEKIND::CONST_QUALIFIED | VALUEKIND::DELEGATE));
    wrapper._type._underlyingType = adder;
    DataType constant(&wrapper._type);
    EXPECT_EQ(DataTypeLib::GetDelegateReturnType(constant).GetPointer(), &Int32Type());
    EXPECT_EQ(DataTypeLib::GetDelegateParameterTypes(constant).GetCount(), 2);
    Int32 a = 4;
    Int32 sum = 0;
    void* two[] = {&a, &a};
    EXPECT_TRUE(DataTypeLib::InvokeDelegate(constant, nullptr, &sum, Block<void* const>(two, 2)));
    EXPECT_EQ(sum, 8);
    // The reference was put into the record by hand, so it is taken out by hand before wrapper
    // goes.
    wrapper._type._underlyingType.Reset();
}

// ---- Delegate values

// A callable that owns heap memory, so that a lost or doubled block shows under the sanitizers.
struct Owning
{
    std::shared_ptr<int> value;
    Int32 operator()(Int32 x) const { return *value + x; }
};

// The user word of the type: the invoke function of delegate values, called with the value's storage.
Int32 CallThroughBlock(void* storage, Int32 x)
{
    DelegateBlock* block;
    std::memcpy(&block, storage, sizeof(block));
    // The block keeps its callable without the signature, so the cast has to name the right one.
    // It fits only blocks made from a Delegate<Int32(Int32)>.
    return reinterpret_cast<const Delegate<Int32(Int32)>&>(block->callable).Invoke(x);
}

// A DelegateBase does not name its signature, so the call goes through the matching Delegate type.
// From there it reaches CallThroughBlock, which finds the block's callable and calls that. Use it
// only with values of the type int32(int32).
Int32 CallValue(const DelegateBase& value, Int32 x)
{
    return reinterpret_cast<const Delegate<Int32(Int32)>&>(value).Invoke(x);
}

TEST_F(DelegateTypes, ValuesCopyMoveAndDestroyTheirBlock)
{
    // The user word carries the address of CallThroughBlock, converted through UIntPtr so that no
    // bits get lost. AddInvoker is there because a null invoker is refused; the calls in this test
    // go through CallValue instead.
    DataType type = Signature(Int32Type(), {&Int32Type()}, Invoker(&AddInvoker),
                              UInt64(reinterpret_cast<UIntPtr>(&CallThroughBlock)));
    ASSERT_TRUE(type);
    auto shared = std::make_shared<int>(100);
    Delegate<Int32(Int32)> callable(Owning{shared});
    EXPECT_EQ(shared.use_count(), 2);

    DelegateBase value;
    ASSERT_TRUE(CreateDelegateValue(value, type, callable));
    EXPECT_TRUE(callable.IsEmpty()) << "the callable was moved into the block";
    DelegateBlock* block = GetDelegateBlock(value);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, type);
    EXPECT_EQ(CallValue(value, 5), 105);
    EXPECT_EQ(shared.use_count(), 2);

    DelegateBase copy;
    ASSERT_TRUE(copy.CopyFrom(value));
    EXPECT_NE(GetDelegateBlock(copy), block) << "a block of its own";
    EXPECT_EQ(CallValue(copy, 1), 101);
    EXPECT_EQ(shared.use_count(), 3);

    DelegateBase moved(std::move(value));
    EXPECT_EQ(GetDelegateBlock(moved), block) << "the block changed hands";
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(CallValue(moved, 2), 102);
    EXPECT_EQ(shared.use_count(), 3);

    // The target already owns the first block. The assignment has to destroy that one and take
    // over the copied block, so the count falls from 3 to 2; a lost block would leave it at 3.
    moved = std::move(copy);
    EXPECT_EQ(shared.use_count(), 2) << "the block moved over was destroyed";
    moved.Destroy();
    EXPECT_EQ(shared.use_count(), 1);
    // Both values were moved from and own no block any more. Destroying them must release nothing
    // a second time.
    value.Destroy();
    copy.Destroy();
}

TEST_F(DelegateTypes, CreateDelegateRefusesNonDelegateTypes)
{
    Delegate<Int32(Int32)> callable(Owning{std::make_shared<int>(1)});
    DelegateBase value;
    ExpectError(CreateDelegateValue(value, DataType(&Int32Type()), callable), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_FALSE(callable.IsEmpty()) << "nothing was taken";
    EXPECT_TRUE(value.IsEmpty());
}

TEST_F(DelegateTypes, ThreadsAskingAtOnceGetOneRecord)
{
    constexpr int THREADS = 8;
    std::vector<DataType> held(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Built before the wait, so that the threads race on the request itself and not on
                // looking up the parameter types.
                DataType parameters[] = {DataType(&BuiltinType("float64")), DataType(&BuiltinType("float64")),
                                         DataType(&Int32Type())};
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                Result<DataType> type = DataTypeLib::GetDelegateType(
                    DataType(&Int32Type()), Block<const DataType>(parameters, 3), Invoker(&AddInvoker), 0);
                // A thread writes only its own element, so held needs no lock. After a failure the
                // element stays empty, and the check after the joins reports it.
                if (type)
                    held[t] = type.GetValue();
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
    {
        ASSERT_TRUE(held[t]) << t;
        EXPECT_EQ(held[t], held[0]) << t;
    }
}

// Shut-down with a delegate type still held: reported when the leak report is on, emptied to "uninitialized"
// keeping its kind, and freed by its last release afterwards.
TEST(DelegateTypesOverTheShutDown, AHeldTypeIsReportedEmptiedAndFreedLater)
{
    Bool show = g_showDataTypeLeaks;
    g_showDataTypeLeaks = true;
    // Declared outside the inner scope, so that its reference outlives the shut-down that ends the
    // scope.
    DataType held;
    std::string printed;
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        held = Signature(Int32Type(), {&Int32Type(), &Int32Type(), &Int32Type()});
        ASSERT_TRUE(held);
        // Declared after started and so destroyed before it. By the time of the shut-down nobody
        // refers to this type.
        DataType dropped = Signature(Int32Type(), {&DelegateBaseType()});
        ::testing::internal::CaptureStdout();
    }
    // The shut-down ran at the closing brace above, so its report lies between the start of the
    // capture and this line. The output is taken back before the checks can print.
    printed = ::testing::internal::GetCapturedStdout();
    g_showDataTypeLeaks = show;
    EXPECT_NE(printed.find("Leaking type int32(int32,int32,int32)\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Leaking type int32(" + std::string("net.zelvo.datatype.delegatebase")), std::string::npos)
        << "a type nobody holds is no leak";
    ASSERT_TRUE(held);
    // The record outlives the shut-down because held still counts as a reference; otherwise
    // reading its id here would touch freed memory.
    EXPECT_STREQ(held->_id.GetText(), "uninitialized");
    EXPECT_TRUE(held->HasKind(VALUEKIND::DELEGATE));
    EXPECT_EQ(GetDelegateParameterTypesImpl(held).GetCount(), 0);
    EXPECT_EQ(GetMadeTypeSetInfo(MADE_TYPE_SET::DELEGATE_TYPES).count, 0);
    held.Reset();
}

} // namespace
