// The type-string parser against the kernel's own parametric types: tuples, containers, base arrays, arrays and
// function types over real tuples round-trip through their ids, and the forms whose types are only declared fail
// with the null-return error.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/parametric_type.h"

#include "parametric_support.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;

ParsedDataType Parse(const char* text)
{
    return DataTypeLib::ParseDataType(text);
}

TEST_F(Parametric, ParserTableAgainstTheRealTypes)
{
    struct Row
    {
        const char* text;
        EntityReference* declaration; // of the parsed type's parametric type
        const char* id;               // null: the text itself
    };
    const Row rows[] = {
        {"(int32 a,int64 b)", &g_tupleParametricTypeDeclaration, nullptr},
        {"(int32,int64)", &g_tupleParametricTypeDeclaration, nullptr},
        {"(int32 first name)", &g_tupleParametricTypeDeclaration, nullptr},
        {"()", &g_tupleParametricTypeDeclaration, nullptr},
        {"int32[A]", &g_baseArrayTypeDeclaration, nullptr},
        {"int32*[A]", &g_baseArrayTypeDeclaration, nullptr},
        {"(int32,int64)[A]", &g_baseArrayTypeDeclaration, nullptr},
        {"int32[A*]", &g_pointerTypeDeclaration, "int32[A]*"},
        {"{int32 a,int64 b}", &g_containerParametricTypeDeclaration, nullptr},
        {"{}", &g_containerParametricTypeDeclaration, nullptr},
        {"int32*[]", &g_arrayTypeDeclaration, nullptr},
        {"int32[*]", &g_arrayTypeDeclaration, "int32*[]"},
        {"(int32 a,int64 b)[]", &g_arrayTypeDeclaration, nullptr},
        {"()->()", &g_functionParametricTypeDeclaration, nullptr},
        {"(int32 a)->(int64 r)", &g_functionParametricTypeDeclaration, nullptr},
    };
    for (const Row& row : rows)
    {
        ParsedDataType parsed = Parse(row.text);
        ASSERT_FALSE(parsed.error) << row.text << ": " << MessageOf(parsed.error);
        EXPECT_EQ(IdOf(parsed.type), row.id ? row.id : row.text) << row.text;
        EXPECT_EQ(parsed.type->_parametricType, &Object(*row.declaration)) << row.text;
        // The id parses to the same record.
        EXPECT_EQ(Parse(parsed.type->_id.GetText()).type, parsed.type) << row.text;
    }
    // The function type over two empty tuples: the results first.
    ParsedDataType function = Parse("()->()");
    const TypeArguments* arguments = function.type->GetTypeArguments();
    ASSERT_NE(arguments, nullptr);
    ASSERT_EQ(arguments->_count, 2);
    const DataType empty = Parse("()").type;
    EXPECT_EQ(arguments->GetMembers()[0].type, empty);
    EXPECT_EQ(arguments->GetMembers()[1].type, empty);
    ParsedDataType named = Parse("(int32 a)->(int64 r)");
    EXPECT_EQ(IdOf(named.type->GetTypeArguments()->GetMembers()[0].type), "(int64 r)");
    EXPECT_EQ(IdOf(named.type->GetTypeArguments()->GetMembers()[1].type), "(int32 a)");
    // A base array of a tuple keeps the tuple as its element.
    EXPECT_EQ(Parse("(int32,int64)[A]").type->_elementType, Parse("(int32,int64)").type);
    // The bracket form makes the same record as the plain one.
    EXPECT_EQ(Parse("int32[*]").type, Parse("int32*[]").type);
    // The array containers are only declared: their forms give the null-return error.
    for (const char* text : {"{int32 a}s", "{int32 a}a"})
    {
        ParsedDataType parsed = Parse(text);
        EXPECT_TRUE(IsFallbackError(parsed.error)) << text;
        EXPECT_EQ(GetErrorKind(parsed.error), CORE_ERROR::NULLPTR) << text;
        EXPECT_FALSE(parsed.type) << text;
    }
    // A tuple has no argument text of its own: only its bracket form makes one.
    ParsedDataType byId = Parse("net.zelvo.parametrictype.tuple<int32 a,int64 b>");
    EXPECT_EQ(GetErrorKind(byId.error), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED);
    EXPECT_EQ(MessageOf(byId.error), "");
}

} // namespace
