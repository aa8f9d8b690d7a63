// System errors: the class's message, copies of its default instance with their own location and code, and an
// error that is never null (without memory, and before the object system runs).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "zelvo/allocator.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;

std::string MessageOf(const Error& error)
{
    return zelvotest::Utf8(GetErrorObjectMessage(error));
}

TEST(SystemError, Messages)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        Int64 code;
        const Char* expected;
    };
    const Row rows[] = {
        {ENOENT, "Windows System Error #2: No such file or directory"},
        {EACCES, "Windows System Error #13: Permission denied"},
        {123456, "Windows System Error #123456"},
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
    }
}

TEST(SystemError, CopiesOfTheDefaultInstance)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    static const SourceLocation first = ZELVO_SOURCE_LOCATION;
    static const SourceLocation second = ZELVO_SOURCE_LOCATION;
    Error a = MakeSystemError(first, ENOENT);
    Error b = MakeSystemError(second, EPERM);
    const Error& prototype = GetSystemErrorPrototype();
    ASSERT_TRUE(prototype);
    EXPECT_NE(a.GetObject(), b.GetObject());
    EXPECT_NE(a.GetObject(), prototype.GetObject());
    EXPECT_EQ(GetErrorObjectCode(a), ENOENT);
    EXPECT_EQ(GetErrorObjectCode(b), EPERM);
    EXPECT_EQ(GetErrorLocation(a).GetLine(), first.GetLine());
    EXPECT_EQ(GetErrorLocation(b).GetLine(), second.GetLine());
    EXPECT_EQ(GetErrorObjectCode(prototype), 0);
    EXPECT_EQ(MessageOf(prototype), "Windows System Error #0: Success");

    // The reference given in is released and replaced.
    Error reused = a;
    CreateSystemError(reused, second, EIO);
    EXPECT_NE(reused.GetObject(), a.GetObject());
    EXPECT_EQ(GetErrorObjectCode(a), ENOENT);
    EXPECT_EQ(GetErrorObjectCode(reused), EIO);
}

TEST(SystemError, WithoutMemoryTheDefaultInstance)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Error error;
    {
        zelvotest::NoMemory noMemory;
        CreateSystemError(error, ZELVO_SOURCE_LOCATION, ENOENT);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.GetObject(), GetSystemErrorPrototype().GetObject());
    EXPECT_EQ(GetErrorObjectCode(error), 0);
}

TEST(SystemError, BeforeTheObjectSystemACoreErrorWithTheCode)
{
    ASSERT_FALSE(GetSystemErrorPrototype());
    Error error = MakeSystemError(ZELVO_SOURCE_LOCATION, ENOENT);
    ASSERT_TRUE(error);
    EXPECT_EQ(GetErrorKind(error), CORE_ERROR::UNKNOWN);
    EXPECT_EQ(GetErrorCode(error), ENOENT);
    EXPECT_STREQ(GetErrorMessage(error), "Windows System Error #2: No such file or directory");
    Char text[256];
    GetErrorText(error, text, Int(sizeof(text)), false);
    EXPECT_NE(std::string(text).find("Windows System Error #2"), std::string::npos) << text;
}

} // namespace
