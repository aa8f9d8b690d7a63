// Names asked before the object system starts: the builder's table is bound from the start, so the call answers an
// empty name (no entries and no registered types yet) instead of failing as an unresolved call, and
// DataType::ToString prints the Id.
#include <gtest/gtest.h>

#include "zelvo/datatype_builder.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;

TEST(TypeNamesUnstarted, ANameBeforeTheStart)
{
    const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
    Result<String> full = DataTypeBuilder::GetDataTypeName(int32, 1);
    ASSERT_TRUE(full);
    EXPECT_EQ(zelvotest::Utf8(full.GetValue()), "");
    Result<String> brief = DataTypeBuilder::GetDataTypeName(int32, 0);
    ASSERT_TRUE(brief);
    EXPECT_EQ(zelvotest::Utf8(brief.GetValue()), "");
    zelvotest::Statement statement("datatype:fullname");
    EXPECT_EQ(zelvotest::Utf8(DataType::ToString(int32, statement.Get())), "int32");
    Result<String> none = DataTypeBuilder::GetDataTypeName(DataType(), 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.GetValue().IsEmpty());
}

} // namespace
