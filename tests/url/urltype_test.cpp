// The data type of Urls: its operations are the Url's own, its conversions from String and CString parse the
// text (a malformed one gives what the parser filled, and success), and its description names the four members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url_support.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/errortypes.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace urltest;

namespace
{

class UrlType : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    zelvotest::Started _started;
};

TEST_F(UrlType, OperationsAreTheUrls)
{
    const DataTypeImpl* type = GetUrlDataType();
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->_id.GetText(), "zelvo::Url");
    EXPECT_EQ(type->_size, Int(sizeof(Url)));
    const Url a = Parse("demo://h/a");
    const Url b = Parse("demo://h/b");
    const Url a2 = Parse("demo://h/a");
    EXPECT_EQ(Text(type->_toString(type, &a, nullptr)), "demo://h/a");
    EXPECT_TRUE(type->_isEqual(type, &a, &a2, EQUALITY::SHALLOW));
    EXPECT_FALSE(type->_isEqual(type, &a, &b, EQUALITY::SHALLOW));
    EXPECT_EQ(type->_compare(type, &a, &b), a.Compare(b));
    EXPECT_EQ(UInt64(type->_getHashCode(type, &a)), a.GetHashCode());
    EXPECT_TRUE(type->_getUniqueHashCode(type, &a) == a.GetUniqueHashCode());
}

// The type is found in the data type registry under its id, and its names are "zelvo::Url" and, short, "Url".
TEST_F(UrlType, RegisteredUnderItsIdWithItsShortName)
{
    const DataTypeImpl* type = GetUrlDataType();
    Result<DataType> found = GetDataType(Id::FromLiteral("zelvo::Url"));
    ASSERT_TRUE(found) << Text(ErrorToString(found.GetError()));
    EXPECT_EQ(found.GetValue().GetPointer(), type);
    EXPECT_STREQ(StaticSourceNameOf(type), URL_TYPE_NAME);
    const struct
    {
        Int32 form;
        const char* expected;
    } rows[] = {{1, "zelvo::Url"}, {0, "Url"}};
    for (const auto& row : rows)
    {
        Result<String> name = DataTypeBuilder::GetDataTypeName(DataType(type), row.form);
        ASSERT_TRUE(name) << "form " << row.form;
        EXPECT_EQ(Text(name.GetValue()), row.expected) << "form " << row.form;
    }
    EXPECT_STREQ(URL_TYPE_SHORT_NAME, "Url");
}

TEST_F(UrlType, ConversionsFromTexts)
{
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    const DataType cstringType = PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING);
    ASSERT_TRUE(stringType && cstringType);
    const char* texts[] = {"demo://h/a?x=1", "file:///C:/a.txt", "DEMO://H/A", "zip://[file:///a.zip]/b",
                           "zip://[file:///a.zip]x", "zip://[", "abc", "", "://x", "demo://u:p@h/a"};
    for (const char* text : texts)
    {
        Url expected;
        (void)expected.SetUrl(Str(text), true);
        const String value = Str(text);
        Url converted;
        Result<void> made =
            DataTypeImpl::Convert(DataType(GetUrlDataType()), &converted, ConstDataPtr{stringType.GetPointer(), &value});
        ASSERT_TRUE(made) << text << ": " << Text(ErrorToString(made.GetError()));
        EXPECT_TRUE(converted == expected) << text;
        EXPECT_EQ(Text(converted.GetUrl()), Text(expected.GetUrl())) << text;
        Result<CString> bytes = String::ToCString(value);
        ASSERT_TRUE(bytes);
        Url fromBytes;
        ASSERT_TRUE(DataTypeImpl::Convert(DataType(GetUrlDataType()), &fromBytes,
                                          ConstDataPtr{cstringType.GetPointer(), &bytes.GetValue()}))
            << text;
        EXPECT_TRUE(fromBytes == expected) << text;
    }
}

std::vector<std::string>* g_described = nullptr;

Result<void> Record(void*, const Char* name, const DataType&, Int, Int)
{
    g_described->push_back(name);
    return OK;
}

TEST_F(UrlType, DescribesFourMembers)
{
    std::vector<std::string> names;
    g_described = &names;
    auto previous = g_dataTypeHooks.describeElement.exchange(&Record);
    const DataTypeImpl* type = GetUrlDataType();
    Result<void> described = type->_describeIO(type, nullptr);
    g_dataTypeHooks.describeElement.store(previous);
    ASSERT_TRUE(described);
    EXPECT_EQ(names, (std::vector<std::string>{"_scheme", "_path", "_authority", "_data"}));
}

} // namespace
