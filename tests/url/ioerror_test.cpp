// IO errors: the message with the Url, the stored Url without attributes, equality and hashes, the two marking
// subclasses, the maker of UnknownErrors with a String message, and system errors as the cause.
#include <gtest/gtest.h>

#include "url_support.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace urltest;

namespace
{

class IoErrors : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    zelvotest::Started _started;
};

std::string MessageOf(const Error& error)
{
    return Text(GetErrorObjectMessage(error));
}

TEST_F(IoErrors, MessageJoinsTheUrl)
{
    const Url url = Parse("demo://h/x");
    struct Row
    {
        const char* message;
        Bool withUrl;
        const char* expected;
    } rows[] = {
        {"Couldn't open file.", true, "Couldn't open file. (demo://h/x)"},
        {"", true, "demo://h/x"},
        {"Couldn't open file.", false, "Couldn't open file."},
    };
    for (const Row& row : rows)
    {
        // A message is followed by the Url in parentheses. If either one is empty, the other
        // stands alone, without parentheses.
        Error error = IoErrorWithUrl(ZELVO_SOURCE_LOCATION, row.withUrl ? url : Url(), Str(row.message));
        ASSERT_TRUE(ErrorImplements(error, IoErrorInterface::_declaration)) << row.expected;
        EXPECT_EQ(MessageOf(error), row.expected);
    }
    Error cause = MakeSystemError(ZELVO_SOURCE_LOCATION, 2);
    // No message is given, so the text is the Url alone. The cause adds nothing to it and is kept
    // as the same object, not as a copy.
    Error withCause = CreateIoErrorWithCause(ZELVO_SOURCE_LOCATION, url, cause);
    EXPECT_EQ(MessageOf(withCause), "demo://h/x");
    EXPECT_EQ(GetErrorCause(withCause).GetObject(), cause.GetObject());
}

TEST_F(IoErrors, TheStoredUrlHasNoAttributes)
{
    // The query is held as a persistent attribute, so leaving out the attributes also shortens the
    // stored Url's text by "?q=1". The caller's Url keeps its query.
    Url url = Parse("demo://h/x?q=1");
    Error error = IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "m");
    EXPECT_TRUE(GetIoErrorUrl(error).GetPersistentData().IsEmpty());
    EXPECT_EQ(Text(GetIoErrorUrl(error).GetUrl()), "demo://h/x");
    EXPECT_EQ(Text(url.GetUrl()), "demo://h/x?q=1");
}

TEST_F(IoErrors, EqualityAndHash)
{
    // All three errors share one location and one message, so the path is the only difference
    // between a and c.
    static const SourceLocation here = ZELVO_SOURCE_LOCATION;
    Error a = IoErrorWithUrl(here, Parse("demo://h/x"), "m");
    Error b = IoErrorWithUrl(here, Parse("demo://h/x"), "m");
    Error c = IoErrorWithUrl(here, Parse("demo://h/y"), "m");
    EXPECT_TRUE(ErrorsEqual(a, b));
    // Equal errors must hash alike. Nothing is asserted for the hash of c, since unequal values
    // may collide.
    EXPECT_EQ(ErrorHashCode(a), ErrorHashCode(b));
    EXPECT_FALSE(ErrorsEqual(a, c));
}

TEST_F(IoErrors, SubclassesAreIoErrors)
{
    const Url url = Parse("demo://h/x");
    Error size = UnknownFileSizeErrorWithUrl(ZELVO_SOURCE_LOCATION, url);
    Error format = FileFormatErrorWithUrl(ZELVO_SOURCE_LOCATION, url, Str("Bad header."));
    EXPECT_TRUE(ErrorImplements(size, UnknownFileSizeErrorInterface::_declaration));
    EXPECT_TRUE(ErrorImplements(format, FileFormatErrorInterface::_declaration));
    // Code that handles IO errors in general must recognise the subclass too, so the format error
    // is checked against both interfaces.
    EXPECT_TRUE(ErrorImplements(format, IoErrorInterface::_declaration));
    EXPECT_TRUE(GetIoErrorUrl(size) == url);
    // This maker takes no message, so the Url is the whole text.
    EXPECT_EQ(MessageOf(size), "demo://h/x");
    EXPECT_EQ(MessageOf(format), "Bad header. (demo://h/x)");
}

TEST_F(IoErrors, UnknownErrorWithAStringMessage)
{
    // The location is kept in a variable because its line is compared below; writing the macro
    // again there would give another line.
    static const SourceLocation here = ZELVO_SOURCE_LOCATION;
    Error error = CreateErrorWithMessage(here, Str("Something failed."));
    EXPECT_TRUE(ErrorIsOfClass(error, ERROR_CLASS::UNKNOWN));
    EXPECT_EQ(MessageOf(error), "Something failed.");
    EXPECT_EQ(GetErrorLocation(error).GetLine(), here.GetLine());
}

} // namespace
