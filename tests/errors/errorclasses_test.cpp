// The standard error classes: their prototypes and own interfaces, the ErrnoError message, errors cloned from the
// prototypes, the makers of the data type sources, the message argument formatters and data wrapper errors.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "errortest_support.h"
#include "zelvo/datawrapper_error.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"

using namespace zelvo;
using namespace errortest;

namespace
{

// Checks the error classes as real error objects of the object system. It first walks the
// enumeration and holds each class's id, interfaces, slot and registration against a table, then
// shows that the makers hand out clones whose changes do not reach the shared prototype. Later
// tests call the argument formatters directly, without the format engine, and follow one data
// wrapper error while its value is set, replaced, copied and emptied. Expected ids are plain
// strings, so a renamed or reordered class shows up here.
const SourceLocation AT_A12{"src/a.cpp", 12, nullptr};

class ErrorClasses : public ObjectSystemSuite
{
};

// A formatter takes the address of its argument, so a pointer argument is passed as the address of
// the pointer variable. A null statement asks for the default form.
std::string Formatted(ArgumentFormatter formatter, const void* value, const FormatStatement* statement = nullptr)
{
    String result;
    formatter(result, value, statement);
    return Text(result);
}

} // namespace

TEST_F(ErrorClasses, EachClassHasItsPrototype)
{
    // The order is that of ERROR_CLASS, since the loop casts the index: the 18th entry, job, is
    // checked as ERROR_CLASS(17). The static_assert catches a class added without an entry but not
    // two swapped ones; those fail in the loop.
    const char* const ids[] = {
        "net.zelvo.error.outofmemory",
        "net.zelvo.error.nullptr",
        "net.zelvo.error.illegalargument",
        "net.zelvo.error.illegalstate",
        "net.zelvo.error.unknown",
        "net.zelvo.error.shutdown",
        "net.zelvo.error.unexpected",
        "net.zelvo.error.unresolved",
        "net.zelvo.error.functionnotimplemented",
        "net.zelvo.error.unsupportedoperation",
        "net.zelvo.error.unsupportedargument",
        "net.zelvo.error.unregistereddatatype",
        "net.zelvo.error.disabled",
        "net.zelvo.error.errno",
        "net.zelvo.object.aggregatederror",
        "net.zelvo.error.datawrapper",
        "net.zelvo.error.OperationCancelledError",
        "net.zelvo.error.job",
    };
    static_assert(sizeof(ids) / sizeof(ids[0]) == size_t(ERROR_CLASS::COUNT));
    for (Int i = 0; i < Int(ERROR_CLASS::COUNT); ++i)
    {
        const ERROR_CLASS errorClass = ERROR_CLASS(i);
        EXPECT_STREQ(GetErrorClassIdOf(errorClass).GetText(), ids[i]) << i;
        const Error& prototype = GetErrorPrototype(errorClass);
        ASSERT_TRUE(IsErrorObject(prototype)) << ids[i];
        EXPECT_STREQ(GetErrorClassId(prototype).GetText(), ids[i]);
        EXPECT_TRUE(ErrorImplements(prototype, *GetErrorClassInterface(errorClass))) << ids[i];
        EXPECT_TRUE(ErrorImplements(prototype, ErrorInterface::_declaration)) << ids[i];
        // A prototype knows the slot it is kept in; errors cloned from it carry none.
        EXPECT_EQ(GetErrorPreallocation(prototype), GetErrorPrototypeSlot(errorClass)) << ids[i];
        // The errno class builds its message from its number, so its prototype is left out of the
        // rule that a prototype has no message.
        if (errorClass != ERROR_CLASS::ERRNO)
        {
            EXPECT_EQ(GetErrorMessage(prototype), nullptr) << ids[i];
        }
        EXPECT_EQ(GetErrorObjectCode(prototype), 0) << ids[i];
        EXPECT_NE(FindRegisteredClass(GetErrorClassIdOf(errorClass)), nullptr) << ids[i];
    }
    // COUNT lies one past the last class and is answered with an empty error.
    EXPECT_FALSE(GetErrorPrototype(ERROR_CLASS::COUNT));
}

TEST_F(ErrorClasses, TheJobSystemsErrorsAreObjectsOfTheirClasses)
{
    struct Row
    {
        const char* name;
        Error error;
        // Two different enumerations: errorClass names the class of the error object, kind the
        // value the core's accessors report for it.
        ERROR_CLASS errorClass;
        CORE_ERROR kind;
        const char* message;
        bool cancelled;
    };
    const Row rows[] = {
        {"CreateJobError", CreateJobError(AT_A12, "Job not finished yet"), ERROR_CLASS::JOB, CORE_ERROR::JOB,
         "Job not finished yet", false},
        {"CreateJobError without a message", CreateJobError(AT_A12, nullptr), ERROR_CLASS::JOB, CORE_ERROR::JOB,
         nullptr, false},
        {"CreateErrorAtLocation", CreateErrorAtLocation(AT_A12), ERROR_CLASS::OPERATION_CANCELLED,
         CORE_ERROR::OPERATION_CANCELLED, nullptr, true},
        {"with a message",
         CreateStandardErrorWithMessage(CORE_ERROR::OPERATION_CANCELLED, AT_A12, "Caller was cancelled"),
         ERROR_CLASS::OPERATION_CANCELLED, CORE_ERROR::OPERATION_CANCELLED, "Caller was cancelled", true},
        {"a job error by kind", CreateStandardErrorWithMessage(CORE_ERROR::JOB, AT_A12, "Group not finished yet"),
         ERROR_CLASS::JOB, CORE_ERROR::JOB, "Group not finished yet", false},
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(IsErrorObject(row.error)) << row.name;
        EXPECT_TRUE(ErrorIsOfClass(row.error, row.errorClass)) << row.name;
        EXPECT_TRUE(ImplementsErrorInterface(row.error, row.kind)) << row.name;
        EXPECT_EQ(GetErrorKind(row.error), row.kind) << row.name;
        EXPECT_EQ(IsOperationCancelledError(row.error), row.cancelled) << row.name;
        // A row without a message demands null, so an empty text would fail.
        if (row.message)
            EXPECT_STREQ(GetErrorMessage(row.error), row.message) << row.name;
        else
            EXPECT_EQ(GetErrorMessage(row.error), nullptr) << row.name;
        EXPECT_EQ(GetErrorLocation(row.error).GetLine(), 12) << row.name;
        EXPECT_NE(row.error.GetObject(), GetErrorPrototype(row.errorClass).GetObject()) << row.name;
    }
    // The two kinds of the job system stay apart: code that looks for cancellation must not take
    // an ordinary job error for one.
    EXPECT_FALSE(ImplementsErrorInterface(CreateJobError(AT_A12, "x"), CORE_ERROR::OPERATION_CANCELLED));
}

TEST_F(ErrorClasses, ANullPointerErrorIsAnIllegalArgumentError)
{
    Error nullptrError = NullptrError::Create(AT_A12, "parent is nullptr.");
    Error illegal = CreateIllegalArgumentError(AT_A12);
    // The relation runs one way: a null pointer error passes where an illegal argument error is
    // asked for, but not the reverse. GetErrorKind names only the exact class, so code that wants
    // to accept both has to ask for the interface.
    EXPECT_TRUE(ErrorImplements(nullptrError, NullptrErrorInterface::_declaration));
    EXPECT_TRUE(ErrorImplements(nullptrError, IllegalArgumentErrorInterface::_declaration));
    EXPECT_FALSE(ErrorImplements(illegal, NullptrErrorInterface::_declaration));
    EXPECT_TRUE(ErrorImplements(illegal, IllegalArgumentErrorInterface::_declaration));
    EXPECT_EQ(GetErrorKind(nullptrError), CORE_ERROR::NULLPTR);
    EXPECT_TRUE(ImplementsErrorInterface(nullptrError, CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_FALSE(ImplementsErrorInterface(illegal, CORE_ERROR::NULLPTR));
}

TEST_F(ErrorClasses, ErrnoErrorsNameTheNumber)
{
    Error error = CreateErrnoError(AT_A12, 2);
    ASSERT_TRUE(ErrorIsOfClass(error, ERROR_CLASS::ERRNO));
    // The wording comes from the C library and differs between platforms, so it is fetched at run
    // time and not written out.
    const std::string expected = std::string("Errno #2: ") + std::strerror(2);
    EXPECT_EQ(Text(GetErrorObjectMessage(error)), expected);
    EXPECT_STREQ(GetErrorMessage(error), expected.c_str());
    // Searching with rfind from position 0 is a starts-with test; the location may follow the
    // message.
    EXPECT_EQ(TextOf(error).rfind(expected, 0), 0u) << TextOf(error);
    EXPECT_EQ(GetErrorObjectCode(error), 2);
    // A number the C library does not know prints what it gives for it.
    EXPECT_EQ(Text(GetErrorObjectMessage(CreateErrnoError(AT_A12, 99999))).rfind("Errno #99999: ", 0), 0u);
}

TEST_F(ErrorClasses, ClonesNeverChangeThePrototype)
{
    // Must stay a reference: a copy would raise the count word checked at the end from 16 to 32.
    const Error& prototype = GetErrorPrototype(ERROR_CLASS::ILLEGAL_STATE);
    Error first = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, AT_A12);
    Error second = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"b.cpp", 7, nullptr});
    EXPECT_NE(first.GetObject(), second.GetObject());
    EXPECT_NE(first.GetObject(), prototype.GetObject());
    EXPECT_EQ(GetErrorLocation(first).GetLine(), 12);
    EXPECT_EQ(GetErrorLocation(second).GetLine(), 7);
    Error one;
    Error two;
    // These makers fill the error passed in. Both errors come from one prototype, so a message
    // stored in the prototype instead of the clone would make the first one read "two".
    CreateIllegalStateError(one, AT_A12, Str("one"));
    CreateIllegalStateError(two, AT_A12, Str("two"));
    EXPECT_NE(one.GetObject(), two.GetObject());
    EXPECT_STREQ(GetErrorMessage(one), "one");
    EXPECT_STREQ(GetErrorMessage(two), "two");
    ASSERT_TRUE(SetErrorMessage(one, Str("changed")));
    EXPECT_STREQ(GetErrorMessage(two), "two");
    EXPECT_EQ(GetErrorMessage(prototype), nullptr);
    EXPECT_STREQ(GetErrorLocation(prototype).file, "unknown");
    EXPECT_EQ(ReferenceCountWord(prototype.GetObject()), 16u) << "only its declaration holds the prototype";
}

TEST_F(ErrorClasses, TheMakersOfTheDataTypeSources)
{
    struct Row
    {
        const char* name;
        Error error;
        const char* classId;
        const char* message;
    };
    Error state;
    CreateIllegalStateError(state, AT_A12, Str("state"));
    Error argument;
    CreateUnsupportedArgumentError(argument, AT_A12, Str("argument"));
    Error missing;
    CreateFunctionNotImplementedError(missing, AT_A12, Str("missing"));
    Error operation;
    // The error also comes back as the return value; both handles hold one object, so it is not
    // made twice.
    Error answered = CreateUnsupportedOperationError(operation, AT_A12);
    EXPECT_EQ(answered.GetObject(), operation.GetObject());
    Row rows[] = {
        {"illegal state", state, "net.zelvo.error.illegalstate", "state"},
        {"unsupported argument", argument, "net.zelvo.error.unsupportedargument", "argument"},
        {"function not implemented", missing, "net.zelvo.error.functionnotimplemented", "missing"},
        {"unsupported operation", operation, "net.zelvo.error.unsupportedoperation", nullptr},
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(IsErrorObject(row.error)) << row.name;
        EXPECT_STREQ(GetErrorClassId(row.error).GetText(), row.classId) << row.name;
        EXPECT_EQ(GetErrorLocation(row.error).GetLine(), 12) << row.name;
        if (row.message)
        {
            EXPECT_STREQ(GetErrorMessage(row.error), row.message) << row.name;
        }
        else
        {
            EXPECT_EQ(GetErrorMessage(row.error), nullptr) << row.name;
        }
    }
    // With no message the text falls back to the last part of the class id.
    EXPECT_EQ(TextOf(operation), "unsupportedoperation [a.cpp(12)]");
    // The declarations the makers read are bound to the prototypes' slots.
    EXPECT_EQ(GetUnsupportedOperationErrorDeclaration().LoadReference(),
              GetErrorPrototypeSlot(ERROR_CLASS::UNSUPPORTED_OPERATION));
}

TEST_F(ErrorClasses, MessageArgumentFormatters)
{
    // The table below stores the addresses of these locals, so they have to live until the loop is
    // done.
    const DataTypeImpl* noType = nullptr;
    const DataTypeImpl* int64Type = &GetIntegerDataType(INTEGER_TYPE::INT64);
    const Id id = Id::FromLiteral("net.zelvo.some.id");
    const InternedId noInterned;
    const Error noError;
    const Error error = IllegalArgumentErrorWithMessage(AT_A12, "bad value");
    const UInt64 number = 0xff;
    // The address is only printed, never followed, so it need not point to anything.
    const void* pointer = reinterpret_cast<const void*>(UIntPtr(0xab));
    struct Row
    {
        const char* name;
        ArgumentFormatter formatter;
        const void* value;
        const FormatStatement* statement;
        const char* text;
    } rows[] = {
        {"null data type", &DataTypeImplArgumentFormatter, &noType, nullptr, "nullptr"},
        {"no error", &ErrorArgumentFormatter, &noError, nullptr, "nullptr"},
        {"error", &ErrorArgumentFormatter, &error, nullptr, "bad value [a.cpp(12)]"},
        {"id", &IdArgumentFormatter, &id, nullptr, "net.zelvo.some.id"},
        {"no interned id", &InternedIdArgumentFormatter, &noInterned, nullptr, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Formatted(row.formatter, row.value, row.statement), row.text) << row.name;
    EXPECT_EQ(Formatted(&DataTypeImplArgumentFormatter, &int64Type), std::string(int64Type->_id.GetText()));
    // Numbers and pointers: hexadecimal by default.
    const std::string hex = Formatted(&HexArgumentFormatter, &number);
    EXPECT_NE(hex.find("ff"), std::string::npos) << hex;
    // Lets the formatter pad with zeros but with nothing else: "00ff" has its first other digit at
    // 2, which is 4 - 2, and a plain "ff" has it at 0.
    EXPECT_EQ(hex.find_first_not_of("0"), hex.size() - 2) << hex;
    const std::string address = Formatted(&PointerArgumentFormatter, &pointer);
    EXPECT_NE(address.find("ab"), std::string::npos) << address;
    // Asking for hexadecimal outright must give the same text as the default.
    Options explicitHex("int", "x");
    EXPECT_EQ(Formatted(&HexArgumentFormatter, &number, explicitHex.Get()), hex);
}

TEST_F(ErrorClasses, DataWrapperErrorsHoldOneValue)
{
    const DataTypeImpl& int64Type = GetIntegerDataType(INTEGER_TYPE::INT64);
    const DataTypeImpl& int32Type = GetIntegerDataType(INTEGER_TYPE::INT32);
    Error error = DataWrapperError::Create(AT_A12);
    ASSERT_TRUE(ErrorIsOfClass(error, ERROR_CLASS::DATA_WRAPPER));
    // A new wrapper is empty until SetData gives it a value.
    EXPECT_TRUE(DataWrapperError::GetData(error).IsEmpty());

    Data first;
    ASSERT_TRUE(first.SetValue(int64Type, Int64(5)));
    ASSERT_TRUE(DataWrapperError::SetData(error, std::move(first)));
    EXPECT_TRUE(first.IsEmpty()) << "the argument is moved in";
    // The type is compared before the value is read through a cast, because the cast is right only
    // while an Int64 is stored.
    EXPECT_EQ(DataWrapperError::GetData(error).GetType().GetPointer(), &int64Type);
    EXPECT_EQ(*static_cast<const Int64*>(DataWrapperError::GetData(error).GetValueAddress()), 5);

    Data same;
    ASSERT_TRUE(same.SetValue(int64Type, Int64(6)));
    ASSERT_TRUE(DataWrapperError::SetData(error, std::move(same)));
    EXPECT_TRUE(same.IsEmpty()) << "the same type moves the payload";
    EXPECT_EQ(*static_cast<const Int64*>(DataWrapperError::GetData(error).GetValueAddress()), 6);

    Data other;
    ASSERT_TRUE(other.SetValue(int32Type, Int32(7)));
    ASSERT_TRUE(DataWrapperError::SetData(error, std::move(other)));
    EXPECT_TRUE(other.IsEmpty());
    EXPECT_EQ(DataWrapperError::GetData(error).GetType().GetPointer(), &int32Type) << "another type replaces both";
    EXPECT_EQ(*static_cast<const Int32*>(DataWrapperError::GetData(error).GetValueAddress()), 7);

    // A copy of the error copies the value.
    Error copy = error;
    // Copying the handle only shares the object. With two references MakeErrorWritable has to
    // clone it, and only then do the two errors have values of their own.
    ASSERT_TRUE(MakeErrorWritable(copy));
    EXPECT_NE(copy.GetObject(), error.GetObject());
    EXPECT_EQ(*static_cast<const Int32*>(DataWrapperError::GetData(copy).GetValueAddress()), 7);

    Data empty;
    ASSERT_TRUE(DataWrapperError::SetData(error, std::move(empty)));
    EXPECT_TRUE(DataWrapperError::GetData(error).IsEmpty()) << "an empty value leaves nothing";
    // Emptying the original must leave the clone's 7 in place.
    EXPECT_FALSE(DataWrapperError::GetData(copy).IsEmpty());

    // Only data wrapper errors take values; the data wrapper component is final.
    Error illegal = CreateIllegalArgumentError(AT_A12);
    Data value;
    ASSERT_TRUE(value.SetValue(int64Type, Int64(1)));
    EXPECT_FALSE(DataWrapperError::SetData(illegal, std::move(value)));
    // A refused call does not take the value: the caller still owns it after a failed result.
    EXPECT_FALSE(value.IsEmpty());
    EXPECT_TRUE(GetErrorClassInterface(ERROR_CLASS::DATA_WRAPPER));
}
