// System errors: the class's message, copies of its default instance with their own location and code, and an
// error that is never null (without memory, and before the object system runs).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/allocator.h"
#include "zelvo/atomicref.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/parametric_type.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;

// Reads the message through the error object's own accessor, so the tests compare exactly what the
// class answers, without location or other formatting around it.
std::string MessageOf(const Error& error)
{
    return zelvotest::Utf8(GetErrorObjectMessage(error));
}

// Each row makes a fresh error and checks the stored code as well as the text, so a code that is
// cut short or loses its sign shows up in both.
TEST(SystemError, Messages)
{
    // The object system runs only for this test's scope. Tests further down start by expecting
    // that it is not running, so it must not outlive the test.
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        // 64 bits wide because the rows hold negative codes and 1 << 40, which a 32-bit field
        // would turn into 0.
        Int64 code;
        const Char* expected;
    };
    // A code with a known errno gets a colon and that errno's text; other codes get the number
    // alone. The application row is 536870912 (bit 29) plus 71, the Linux value of EPROTO, which
    // gives 536870983.
    const Row rows[] = {
        {WindowsError::FILE_NOT_FOUND, "Windows System Error #2: No such file or directory"},
        {WindowsError::PATH_NOT_FOUND, "Windows System Error #3: Not a directory"},
        {WindowsError::ACCESS_DENIED, "Windows System Error #5: Permission denied"},
        {WindowsError::APPLICATION_BIT | EPROTO, "Windows System Error #536870983: Protocol error"},
        {99999, "Windows System Error #99999"},
        {0, "Windows System Error #0"},
        // An HRESULT with its high bit set, stored with its sign.
        {Int64(Int32(0x80004005u)), "Windows System Error #-2147467259"},
        {-7, "Windows System Error #-7"},
        {Int64(1) << 40, "Windows System Error #1099511627776"},
    };
    for (const Row& row : rows)
    {
        Error error;
        CreateSystemError(error, ZELVO_SOURCE_LOCATION, row.code);
        ASSERT_TRUE(error) << "code " << row.code;
        EXPECT_TRUE(ErrorImplements(error, SystemErrorInterface::_declaration)) << "code " << row.code;
        EXPECT_EQ(GetErrorObjectCode(error), row.code) << "code " << row.code;
        EXPECT_EQ(MessageOf(error), row.expected) << "code " << row.code;
        // The message is made from the code on every call: two calls agree, and a message set is not answered.
        EXPECT_EQ(MessageOf(error), row.expected) << "code " << row.code;
        // The call has to succeed, otherwise the unchanged message below would prove nothing about
        // a set message being passed over.
        ASSERT_TRUE(SetErrorMessage(error, StringFromCString("set")));
        EXPECT_EQ(MessageOf(error), row.expected) << "code " << row.code;
    }
}

// The mapping is many to one: EMFILE and ENFILE both give 4, but 4 gives back only EMFILE.
TEST(SystemError, ErrnoMappingBothWays)
{
    struct Row
    {
        int errnoValue;
        UInt32 code;
        bool reverse; // the row's errno is the one the code maps back to
    };
    // EAGAIN and EPROTO have no code of their own here: the errno travels under APPLICATION_BIT
    // and comes back unchanged. Zero maps to zero, which is also the answer for a code without an
    // errno, so a zero result alone does not tell the two apart.
    const Row rows[] = {
        {ENOENT, 2, true},        {ENOTDIR, 3, true},     {EMFILE, 4, true},     {ENFILE, 4, false},
        {EACCES, 5, true},        {EPERM, 5, false},      {EBADF, 6, true},      {ENOMEM, 8, true},
        {EXDEV, 17, true},        {EROFS, 19, true},      {EBUSY, 32, true},     {ETXTBSY, 32, false},
        {ENOSYS, 50, true},       {EOPNOTSUPP, 50, false}, {EINVAL, 87, true},   {EPIPE, 109, true},
        {ENOSPC, 112, true},      {EDQUOT, 112, false},   {ENOTEMPTY, 145, true}, {EEXIST, 183, true},
        {ENAMETOOLONG, 206, true}, {EISCONN, 535, true},  {ETIMEDOUT, 1460, true}, {ELOOP, 1921, true},
        {0, 0, true},
        {EAGAIN, WindowsError::APPLICATION_BIT | EAGAIN, true},
        {EPROTO, WindowsError::APPLICATION_BIT | EPROTO, true},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(WindowsErrorFromErrno(row.errnoValue), row.code) << "errno " << row.errnoValue;
        // Rows such as EPERM are skipped here, since their code 5 leads back to EACCES.
        if (row.reverse)
        {
            EXPECT_EQ(ErrnoFromWindowsError(row.code), row.errnoValue) << "code " << row.code;
        }
    }
    // Codes without an errno.
    for (UInt32 code : {UInt32(18), UInt32(99999), UInt32(0x80004005u)})
        EXPECT_EQ(ErrnoFromWindowsError(code), 0) << "code " << code;
    // errno is set directly before the call that reads it; a library call in between could
    // overwrite it.
    errno = EISCONN;
    EXPECT_EQ(LastWindowsError(), WindowsError::PIPE_CONNECTED);
}

TEST(SystemError, CopiesOfTheDefaultInstance)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // The two locations stand on separate lines, so their line numbers differ and a location
    // shared between the copies would be noticed.
    static const SourceLocation first = ZELVO_SOURCE_LOCATION;
    static const SourceLocation second = ZELVO_SOURCE_LOCATION;
    Error a = MakeSystemError(first, WindowsError::FILE_NOT_FOUND);
    Error b = MakeSystemError(second, WindowsError::ACCESS_DENIED);
    // Looked at after both copies were made: its code must still be 0, which shows that creating
    // an error writes to the copy and not to the shared default instance.
    const Error& prototype = GetSystemErrorPrototype();
    ASSERT_TRUE(prototype);
    EXPECT_NE(a.GetObject(), b.GetObject());
    EXPECT_NE(a.GetObject(), prototype.GetObject());
    EXPECT_EQ(GetErrorObjectCode(a), 2);
    EXPECT_EQ(GetErrorObjectCode(b), 5);
    EXPECT_EQ(GetErrorLocation(a).GetLine(), first.GetLine());
    EXPECT_EQ(GetErrorLocation(b).GetLine(), second.GetLine());
    EXPECT_EQ(GetErrorObjectCode(prototype), 0);
    EXPECT_EQ(MessageOf(prototype), "Windows System Error #0");

    // The reference given in is released and replaced.
    Error reused = a;
    // Before this call reused and a refer to the same object. The call must put a new object into
    // reused and not write through the shared one, so a keeps code 2 while reused has 87.
    CreateSystemError(reused, second, WindowsError::INVALID_PARAMETER);
    EXPECT_NE(reused.GetObject(), a.GetObject());
    EXPECT_EQ(GetErrorObjectCode(a), 2);
    EXPECT_EQ(GetErrorObjectCode(reused), 87);
}

TEST(SystemError, WithoutMemoryTheDefaultInstance)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // Declared outside the inner block, so the checks run once memory is available again.
    Error error;
    {
        // Comes after the object system has started, because the default instance must already
        // exist to be handed out when no copy can be allocated. The caller then gets a non-null
        // error, but the requested code 2 is lost and reads as 0.
        zelvotest::NoMemory noMemory;
        CreateSystemError(error, ZELVO_SOURCE_LOCATION, WindowsError::FILE_NOT_FOUND);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.GetObject(), GetSystemErrorPrototype().GetObject());
    EXPECT_EQ(GetErrorObjectCode(error), 0);
}

// The declaration's value type is the copy-on-write reference to the systemerror interface's type, made on first
// use by each run of the object system; without the interface's type it is the UnregisteredDataTypeError.
TEST(SystemError, TheValueTypeIsTheCopyOnWriteReferenceToTheInterface)
{
    // Asked before any start in this test, so the interface's type does not exist yet and the
    // result must carry an error.
    Result<DataType> early = GetSystemErrorValueType();
    ASSERT_FALSE(early);
    EXPECT_TRUE(IsUnregisteredDataTypeError(early.GetError()));
    // Two runs, because a type kept from the first run would not match the interface type made by
    // the second.
    for (int run = 0; run < 2; ++run)
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        Result<DataType> interfaceType = PrivateGetInterfaceDataType(SystemErrorInterface::_declaration);
        // Two conditions: the result must not be an error, and the type reference inside it must
        // not be null.
        ASSERT_TRUE(interfaceType && interfaceType.GetValue()) << "run " << run;
        Result<DataType> type = GetSystemErrorValueType();
        ASSERT_TRUE(type && type.GetValue()) << "run " << run;
        EXPECT_EQ(type.GetValue()->_parametricType, GetParametricType(g_cowReferenceTypeDeclaration)) << "run " << run;
        EXPECT_TRUE(type.GetValue()->HasKind(VALUEKIND::COW_REFERENCE)) << "run " << run;
        EXPECT_EQ(type.GetValue()->_elementType.GetPointer(), interfaceType.GetValue().GetPointer()) << "run " << run;
        // Asking again within the same run must give the identical type object, hence the
        // comparison of pointers.
        Result<DataType> again = GetSystemErrorValueType();
        ASSERT_TRUE(again);
        EXPECT_EQ(again.GetValue().GetPointer(), type.GetValue().GetPointer()) << "made once per run";
    }
}

TEST(SystemError, BeforeTheObjectSystemACoreErrorWithTheCode)
{
    // Precondition of the test: with no default instance there is nothing to copy, so the error
    // has to be made in another way.
    ASSERT_FALSE(GetSystemErrorPrototype());
    Error error = MakeSystemError(ZELVO_SOURCE_LOCATION, WindowsError::FILE_NOT_FOUND);
    ASSERT_TRUE(error);
    // The fallback has the general kind UNKNOWN, yet unlike the case without memory it keeps the
    // requested code and its full message.
    EXPECT_EQ(GetErrorKind(error), CORE_ERROR::UNKNOWN);
    EXPECT_EQ(GetErrorCode(error), 2);
    EXPECT_STREQ(GetErrorMessage(error), "Windows System Error #2: No such file or directory");
    Char text[256];
    GetErrorText(error, text, Int(sizeof(text)), false);
    // Searches for a part only, as the full error text may hold more than the message.
    EXPECT_NE(std::string(text).find("Windows System Error #2"), std::string::npos) << text;
}

} // namespace
