// The type-string parser: what the texts give (type and end), its messages, ParseInt and ParseMember, the library's
// lookup through it, the legacy ids, the unregistered-data-type errors and the parametric types that read their own
// arguments.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "typestring_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/madetypes.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using namespace typestringtest;

namespace
{

// Feeds texts to the parser and compares the resulting type's id, the end position and the error.
// Tables of rows go through two helpers, one for texts that parse and one for texts that are
// refused; other tests look inside the type records, at type arguments, element types and
// enumerators. Tests that resolve type names first start an environment or a plain object system
// and assert that it is up before they parse. The number reader is tested without either.
ParsedDataType Parse(const char* text)
{
    return DataTypeLib::ParseDataType(text);
}

// The end is kept as a count from the start of the text, so a row can say that parsing stops
// early: "int32 rest" gives 5, leaving the space and what follows to the caller.
struct ParseRow
{
    const char* text;
    const char* id; // the Id of the result
    int end;        // characters read; -1: the whole text
};

// The error is asserted first because the id is read from the type, which a refused text leaves
// empty. A failing assert returns from this helper alone, so the caller's loop still goes on to
// its other rows.
void ExpectParses(const ParseRow& row)
{
    ParsedDataType parsed = Parse(row.text);
    ASSERT_FALSE(parsed.error) << row.text << ": " << MessageOf(parsed.error);
    EXPECT_EQ(IdOf(parsed.type), row.id) << row.text;
    // With -1 nothing may be left over: "int32*" has to end 6 characters in, at its terminating
    // zero.
    int end = row.end >= 0 ? row.end : int(std::strlen(row.text));
    // Compares addresses, not characters: the end must point into the very text that was passed
    // in.
    EXPECT_EQ(parsed.end, row.text + end) << row.text;
}

// The message is the complete expected text. It is null in the row with the value x for an int32
// enumeration, which states the kind alone.
struct MessageRow
{
    const char* text;
    CORE_ERROR kind;
    const char* message;
};

// A refused text must give neither a type nor an end, even if its beginning was readable, as the
// int32 in "int32]" is.
void ExpectMessage(const MessageRow& row)
{
    ParsedDataType parsed = Parse(row.text);
    EXPECT_FALSE(parsed.type) << row.text;
    EXPECT_EQ(parsed.end, nullptr) << row.text;
    EXPECT_TRUE(zelvotest::ErrorMatches(parsed.error, row.kind, row.message)) << row.text;
}

} // namespace

// Postfixes build on the type read so far, from left to right: "int32*[A]" is a base array of
// pointers. Inside the brackets the place of the star decides: in "[A*]" it follows the A and
// makes a pointer to the base array, while in "[*]" it goes to the element first and makes an
// array of pointers.
TEST(TypeString, ParserTable)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // References collapse as in C++, so "int32&&&" is "int32&". The row ending at 41 counts 32
    // characters of name, 8 of bracketed argument and the star behind it, and stops before the
    // space. Member names may hold spaces, and inside a tuple even a ">", since a comma or the
    // closing parenthesis ends them there.
    const ParseRow rows[] = {
        {"int32", "int32", -1},
        {"int32 rest", "int32", 5},
        {"int32)", "int32", 5},
        {"int32*", "int32*", -1},
        {"int32&&", "int32&&", -1},
        {"int32&&&", "int32&", -1},
        {"int32*c", "int32*c", -1},
        {"int32-c", "int32-c", -1},
        {"int32-cU", "int32-cU", -1},
        {"int32*R", "int32*R", -1},
        {"int32[*]", "net.zelvo.parametrictype.array<int32*>", -1},
        {"int32*[]", "net.zelvo.parametrictype.array<int32*>", -1},
        {"int32[A*]", "net.zelvo.parametrictype.basearray<int32>*", -1},
        {"int32*[A]", "net.zelvo.parametrictype.basearray<int32*>", -1},
        {"int32*O", "net.zelvo.parametrictype.optional<int32*>", -1},
        {"int32?", "net.zelvo.parametrictype.result<int32>", -1},
        {"void", "void", -1},
        {"nullptr", "nullptr", -1},
        {"invalid", "invalid", -1},
        {"net.zelvo.datatype.datatype", "net.zelvo.datatype.datatype", -1},
        {"net.zelvo.datatype.parametrictype", "net.zelvo.datatype.parametrictype", -1},
        {"net.zelvo.parametrictype.pointer<int32*>", "int32**", -1},
        {"net.zelvo.parametrictype.pointer<int32*>* x", "int32***", 41},
        {"()", "net.zelvo.parametrictype.tuple<>", -1},
        {"(int32,int64)", "net.zelvo.parametrictype.tuple<int32,int64>", -1},
        {"(int32,int64) more", "net.zelvo.parametrictype.tuple<int32,int64>", 13},
        {"(int32 a,int64 b)", "net.zelvo.parametrictype.tuple<int32 a,int64 b>", -1},
        {"(int32 first name)", "net.zelvo.parametrictype.tuple<int32 first name>", -1},
        {"(int32 a>b)", "net.zelvo.parametrictype.tuple<int32 a>b>", -1},
        {"(int32)*", "net.zelvo.parametrictype.tuple<int32>*", -1},
        {"{int32 a,int64 b}", "net.zelvo.parametrictype.container<int32 a,int64 b>", -1},
        {"{int32 a,int64 b}s",
         "net.zelvo.parametrictype.staticarraycontainer<net.zelvo.parametrictype.container<int32 a,int64 b>>", -1},
        {"{int32 a,int64 b}a",
         "net.zelvo.parametrictype.arraycontainer<net.zelvo.parametrictype.container<int32 a,int64 b>>", -1},
        {"()->()", "net.zelvo.parametrictype.tuple<>->net.zelvo.parametrictype.tuple<>", -1},
    };
    for (const ParseRow& row : rows)
        ExpectParses(row);
    // The bracket forms make the same records as the plain ones.
    EXPECT_EQ(Parse("int32[*]").type, Parse("int32*[]").type);
    // Going through the pointer's element type shows the nesting itself: what the pointer refers
    // to is the same type that "int32[A]" gives.
    EXPECT_EQ(Parse("int32[A*]").type->_elementType, Parse("int32[A]").type);
}

// The text and the id put the parameters before the arrow, but the type arguments are stored the
// other way round. For "(int32 a)->(int64 r)" index 0 holds the tuple with r and index 1 the tuple
// with a, so code that reads them by index must not follow the order of the text.
TEST(TypeString, FunctionTypesPutTheReturnValuesFirst)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    ParsedDataType parsed = Parse("(int32 a)->(int64 r)");
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    // The kernel's function type over the tuple fake's instances.
    EXPECT_EQ(parsed.type->_parametricType, GetParametricType(g_functionParametricTypeDeclaration));
    EXPECT_TRUE(parsed.type->HasKind(VALUEKIND::FUNCTION | VALUEKIND::GENERIC_INSTANTIATION));
    EXPECT_EQ(IdOf(parsed.type), "net.zelvo.parametrictype.tuple<int32 a>->net.zelvo.parametrictype.tuple<int64 r>");
    TypeArguments* arguments = parsed.type->GetTypeArguments();
    ASSERT_TRUE(arguments);
    // One tuple for each side of the arrow. This is asserted because the reads of index 0 and 1
    // below rely on both being there.
    ASSERT_EQ(arguments->_count, 2);
    EXPECT_EQ(IdOf(arguments->GetMembers()[0].type), "net.zelvo.parametrictype.tuple<int64 r>");
    EXPECT_EQ(IdOf(arguments->GetMembers()[1].type), "net.zelvo.parametrictype.tuple<int32 a>");
    // The names a and r belong to the members inside the tuples; the two tuples themselves are
    // unnamed arguments.
    EXPECT_TRUE(arguments->GetMembers()[0].name.IsEmpty());
    EXPECT_TRUE(arguments->GetMembers()[1].name.IsEmpty());
}

// A message quotes either the whole text or just the rest from the place of the failure. "(int32"
// is quoted in full because its comma is missing, while "(int32,)" reports only the ")" where a
// type was expected.
TEST(TypeString, Messages)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    constexpr CORE_ERROR ILLEGAL = CORE_ERROR::ILLEGAL_ARGUMENT;
    // Names are all or nothing: "(int32 a,int64)" fails, and so does a function type with names on
    // one side only. A space after a comma is not skipped, so "(int32, int64)" has an empty type
    // there. Refused enumerations name the underlying type by its id and not as written, which
    // turns "int32&c" into "int32&-c".
    const MessageRow rows[] = {
        {"", ILLEGAL, "Empty datatype in ."},
        {")", ILLEGAL, "Empty datatype in )."},
        {"(int32,)", ILLEGAL, "Empty datatype in )."},
        {"(int32, int64)", ILLEGAL, "Empty datatype in  int64)."},
        {"(int32", ILLEGAL, "Comma missing in (int32."},
        {"(int32 a,int64)", ILLEGAL, "A member name is missing in (int32 a,int64)."},
        {"(int32 a)->(int64)", ILLEGAL, "A return value name is missing in (int32 a)->(int64)."},
        {"(int32)->(int64 r)", ILLEGAL, "A parameter name is missing in (int32)->(int64 r)."},
        {"<net.zelvo.interface.nothere>", ILLEGAL, "Virtual interface net.zelvo.interface.nothere not found."},
        {"<net.zelvo.interface.error", ILLEGAL, "Comma missing in <net.zelvo.interface.error."},
        {"int32*[", ILLEGAL, "Closing ] missing in int32*[."},
        {"net.zelvo.parametrictype.pointer<int32 x>", CORE_ERROR::UNEXPECTED,
         "Assertion failed: Condition *pos == '>' not fulfilled. "},
        {"enum<int32,a:1>", ILLEGAL, "Expected \" around the enumerator name in enum<int32,a:1>."},
        {"enum<int32,\"a\"1>", ILLEGAL, "Expected : behind the enumerator name in enum<int32,\"a\"1>."},
        {"enum<int32,\"a", ILLEGAL, "Illegal string in enum type enum<int32,\"a."},
        {"enum<int32,\"a\\", ILLEGAL, "Illegal string in enum type enum<int32,\"a\\."},
        {"enum<int32,\"a\":1", ILLEGAL, "Illegal enumerator value in enum type enum<int32,\"a\":1."},
        {"enum<int32,\"a\":\"1\">", ILLEGAL, "Unsupported underlying type int32 of enumeration."},
        // Values that would refer to storage the enumeration does not own, refused before any value is made.
        {"enum<int32&,\"a\":1>", ILLEGAL, "Unsupported underlying type int32& of enumeration."},
        {"enum<int32&&,\"a\":1>", ILLEGAL, "Unsupported underlying type int32&& of enumeration."},
        {"enum<net.zelvo.interface.string&,\"a\":x>", ILLEGAL,
         "Unsupported underlying type net.zelvo.interface.string& of enumeration."},
        {"enum<net.zelvo.interface.string&&,\"a\":x>", ILLEGAL,
         "Unsupported underlying type net.zelvo.interface.string&& of enumeration."},
        {"enum<int32*,\"a\":\"\">", ILLEGAL, "Unsupported underlying type int32* of enumeration."},
        {"enum<int32-B>", ILLEGAL, "Unsupported underlying type int32-B of enumeration."},
        {"enum<int32&c>", ILLEGAL, "Unsupported underlying type int32&-c of enumeration."},
        {"enum<enum<int32,\"a\":1>,\"b\":a>", ILLEGAL,
         "Unsupported underlying type enum<int32,\"a\":1> of enumeration."},
        {"enum<net.zelvo.datatype.generic-C,\"a\":x>", ILLEGAL,
         "Unsupported underlying type net.zelvo.datatype.generic-C of enumeration."},
        {"enum<int32,\"a\":x>", ILLEGAL, nullptr},
        // What is neither a postfix nor a terminator (a bundle's or a SIMD type's id), and a stray "]".
        {"(int32 a)b", ILLEGAL, "Illegal character in datatype (int32 a)b."},
        {"int32*4*3", ILLEGAL, "Illegal character in datatype int32*4*3."},
        {"int32*zO", ILLEGAL, "Illegal character in datatype int32*zO."},
        {"int32]", ILLEGAL, "Illegal character in datatype int32]."},
        {"int32[]]", ILLEGAL, "Illegal character in datatype int32[]]."},
        {"int32-*", ILLEGAL, "Illegal character in datatype int32-*."},
        {"int32-", ILLEGAL, "Illegal character in datatype int32-."},
    };
    for (const MessageRow& row : rows)
        ExpectMessage(row);
    // Has no column for the kind, because these errors are recognized by their class instead.
    struct UnregisteredRow
    {
        const char* text;
        const char* message;
    };
    // The quoted id shows how much was taken as a name. A c directly behind int32 belongs to the
    // name, so "int32c" is looked up whole, unlike "int32*c" and "int32-c" where it is a postfix.
    // Of "q<int32>" only the q in front of the bracket is looked up, and among the parametric
    // types.
    const UnregisteredRow unregistered[] = {
        {"nothere", "No datatype registered for id nothere."},
        {"int32c", "No datatype registered for id int32c."},
        {"zelvo.Nothing", "No datatype registered for id zelvo.Nothing."},
        {"q<int32>", "No parametric datatype registered for id q."},
    };
    for (const UnregisteredRow& row : unregistered)
    {
        ParsedDataType parsed = Parse(row.text);
        // The predicate and the class test must agree about the same error.
        EXPECT_TRUE(IsUnregisteredDataTypeError(parsed.error)) << row.text;
        EXPECT_TRUE(ErrorIsOfClass(parsed.error, ERROR_CLASS::UNREGISTERED_DATA_TYPE)) << row.text;
        EXPECT_EQ(MessageOf(parsed.error), row.message) << row.text;
        EXPECT_FALSE(parsed.type) << row.text;
    }
    // Null is told apart from the empty text: it gives NULLPTR, while "" gives the message about
    // an empty datatype. The bare error is wrapped because the check is made on a Result.
    ExpectError(Result<void>(Parse(nullptr).error), CORE_ERROR::NULLPTR, nullptr);
    // The default ParseArguments of a parametric type that reads none.
    ExpectError(Result<void>(Parse("net.zelvo.parametrictype.const<int32>").error),
                CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

// After a type has read its arguments, the parser goes on with the same text. In the row ending at
// 44 the name takes 32 characters and the bracketed arguments 11; the star behind them is then
// applied as a postfix, and the space ends the type.
TEST(TypeString, RegisteredParametricTypesReadTheirOwnArguments)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    Fakes& fakes = environment.GetFakes();
    // The vec and the recursive container are the real ones: vec reads its number and type, the placeholders their
    // number themselves; the fake reads members.
    Registered vec(fakes.vec);
    const ParseRow rows[] = {
        {"v<3,int32>", "net.zelvo.parametrictype.vec<3,int32>", -1},
        {"net.zelvo.parametrictype.fakevec<3,int32>", "net.zelvo.parametrictype.fakevec<3,int32>", -1},
        {"net.zelvo.parametrictype.fakevec<2,int64 x>* rest", "net.zelvo.parametrictype.fakevec<2,int64 x>*", 44},
        {"net.zelvo.parametrictype.recursivecontainer<1>", "net.zelvo.parametrictype.recursivecontainer<1>", -1},
        {"{int32 a,net.zelvo.parametrictype.recursivecontainer<1>* next}",
         "net.zelvo.parametrictype.container<int32 a,net.zelvo.parametrictype.recursivecontainer<1>* next>", -1},
    };
    // The texts recorded by the fake are compared directly after this loop, in row order. The
    // message rows further down parse another fakevec text, so moving the comparison behind them
    // would change what it sees.
    for (const ParseRow& row : rows)
        ExpectParses(row);
    // Each gets the text after its "<" and leaves the ">" to the parser.
    EXPECT_EQ(fakes.vec.ArgumentTexts(), (std::vector<std::string>{"3,int32>", "2,int64 x>* rest"}));
    // Parsed once more to see where the arguments are stored, which the id alone does not show.
    ParsedDataType parsed = Parse("v<3,int32>");
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    TypeArguments* arguments = parsed.type->GetTypeArguments();
    ASSERT_TRUE(arguments);
    ASSERT_EQ(arguments->_count, 1);
    EXPECT_EQ(arguments->GetMembers()[0].type.GetPointer(), &datatypetest::Int32Type());
    // The number is not a member. For "v<3,int32>" the members hold just int32 and the 3 stands in
    // the table of integers, so both counts are 1.
    const TypeArgumentIndexTable& integers = arguments->_tables[TYPE_ARGUMENT_INTEGERS];
    ASSERT_EQ(integers._count, 1);
    EXPECT_EQ(integers._data[0], 3u);

    // What ParseArguments answers comes back unchanged; a missing ">" after the arguments is the parser's.
    const MessageRow messages[] = {
        {"v<3>", CORE_ERROR::ILLEGAL_ARGUMENT,
         "Invalid arguments 3> for parametric type net.zelvo.parametrictype.vec, comma mising."},
        {"v<x,int32>", CORE_ERROR::ILLEGAL_ARGUMENT, "Invalid argument x,int32>, expected number."},
        {"net.zelvo.parametrictype.fakevec<3,int32 >", CORE_ERROR::ILLEGAL_ARGUMENT, "Invalid member name in int32 >."},
        {"net.zelvo.parametrictype.recursivecontainer<1,2>", CORE_ERROR::UNEXPECTED,
         "Assertion failed: Condition *pos == '>' not fulfilled. "},
    };
    // In "recursivecontainer<1,2>" the number reader accepts the comma as an end and stops behind
    // the 1. The parser then finds "," where it needs ">", which gives its assertion message and
    // not one about the number.
    for (const MessageRow& row : messages)
        ExpectMessage(row);
}

TEST(TypeString, UnboundParametricTypesGiveTheNullReturnError)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // The start binds the tuple's declaration; one that answers no object stays so.
    fakeparametric::Rebound tuple(g_tupleParametricTypeDeclaration, EntityReference::GetNoParametricTypeSentinel());
    // The tuple is needed in two ways, written directly and as the sides of a function type; both
    // must end in an error.
    for (const char* text : {"(int32)", "()->()"})
    {
        ParsedDataType parsed = Parse(text);
        EXPECT_TRUE(IsFallbackError(parsed.error)) << text;
        EXPECT_EQ(GetErrorKind(parsed.error), CORE_ERROR::NULLPTR) << text;
    }
}

TEST(TypeString, InterfaceSetsStartWithTheObjectInterface)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    ParsedDataType plain = Parse("<net.zelvo.interface.error>");
    ASSERT_FALSE(plain.error) << MessageOf(plain.error);
    // What follows the "@" must not change the result: both spellings give the same type.
    ParsedDataType hashed = Parse("<net.zelvo.interface.error@1a2e71fb>");
    ASSERT_FALSE(hashed.error) << MessageOf(hashed.error);
    EXPECT_EQ(plain.type, hashed.type);
    // The text names only the error interface, yet the expected set has the object interface in
    // front of it. The count 2 passed below is the length of this array.
    const EntityBase* interfaces[] = {GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.object")),
                                      GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.error"))};
    Result<DataType> expected = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(interfaces, 2));
    ASSERT_TRUE(expected);
    EXPECT_EQ(plain.type, expected.GetValue());
}

TEST(TypeString, Enumerations)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    const char* text = "enum<int32,\"a\":1,\"b\":2>";
    ParsedDataType parsed = Parse(text);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    // The id of an enumeration repeats its text with all names and values, so the same string
    // serves as input, as expected id and as measure for the end.
    EXPECT_EQ(IdOf(parsed.type), text);
    EXPECT_EQ(parsed.end, text + std::strlen(text));
    Block<const IdDataPair> enumerators = DataTypeLib::GetEnumerators(parsed.type);
    // Asserted because index 0 and 1 are read next.
    ASSERT_EQ(enumerators.GetCount(), 2);
    EXPECT_STREQ(enumerators[0].name.GetText(), "a");
    // The value's address carries no type; the cast fits because the underlying type is int32.
    // Index 1 is b, hence 2.
    EXPECT_EQ(*static_cast<const Int32*>(enumerators[1].value.GetValueAddress()), 2);
    Int32 two = 2;
    Int32 three = 3;
    // A value that has an enumerator prints as its name, so 2 gives "b". 3 equals neither 1 nor 2
    // and prints as its number.
    EXPECT_EQ(zelvotest::Utf8(DataType::ValueToString(*parsed.type, &two, nullptr)), "b");
    EXPECT_EQ(zelvotest::Utf8(DataType::ValueToString(*parsed.type, &three, nullptr)), "3");

    // An enumeration without enumerators is legal and gives an empty block, not an error.
    ParsedDataType empty = Parse("enum<int32>");
    ASSERT_FALSE(empty.error) << MessageOf(empty.error);
    EXPECT_EQ(DataTypeLib::GetEnumerators(empty.type).GetCount(), 0);
}

TEST(TypeString, GetDataTypeReadsTheWholeId)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // The parser alone would stop at the space and succeed, as it does for "int32 rest". The
    // lookup by id accepts no leftover and turns it into an error.
    Result<DataType> extra = GetDataType(Id::FromLiteral("int32 x"));
    ExpectError(extra, CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal datatype int32 x: Extra characters at the end.");
    Result<DataType> pointer = GetDataType(Id::FromLiteral("int32*"));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(IdOf(pointer.GetValue()), "int32*");
}

TEST(TypeString, LegacyIds)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // Registers the existing int64 record under a second id, so the lookup below has to answer
    // that very record.
    Registered legacy(LEGACY_DATATYPE_REGISTRY_ID, "zelvo.Int64", DataType(&datatypetest::Int64Type()));
    ParsedDataType int64 = Parse("zelvo.Int64");
    ASSERT_FALSE(int64.error) << MessageOf(int64.error);
    EXPECT_EQ(int64.type.GetPointer(), &datatypetest::Int64Type());
    // These two old names are understood without any registration made in this test.
    EXPECT_EQ(Parse("Generic").type, DataTypeLib::GetGenericType());
    EXPECT_EQ(Parse("GenericArithmetic").type, DataTypeLib::GetGenericArithmeticType());
    // No guessing from prefixes.
    EXPECT_TRUE(IsUnregisteredDataTypeError(Parse("zelvo.Int").error));
}

// The same call gives two forms of error: before the object system starts a plain one, afterwards
// an error object. Predicate and message must be the same for both, so callers need not know which
// form they hold.
TEST(TypeString, UnregisteredDataTypeErrors)
{
    const Id id = Id::FromLiteral("nothere");
    // Has to be created before the start further down, otherwise it would not be the form without
    // an object.
    Error core = CreateUnregisteredDataTypeError(SourceLocation{"here", 7, nullptr}, id);
    EXPECT_TRUE(IsUnregisteredDataTypeError(core));
    EXPECT_FALSE(IsErrorObject(core));
    EXPECT_EQ(MessageOf(core), "No datatype registered for id nothere.");
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Error object = CreateUnregisteredDataTypeError(SourceLocation{"here", 7, nullptr}, id);
    EXPECT_TRUE(IsUnregisteredDataTypeError(object));
    EXPECT_TRUE(ErrorIsOfClass(object, ERROR_CLASS::UNREGISTERED_DATA_TYPE));
    EXPECT_EQ(MessageOf(object), "No datatype registered for id nothere.");
    EXPECT_EQ(GetErrorLocation(object).GetLine(), 7);
    // Counter-check: an error of another sort must not pass the predicate.
    EXPECT_FALSE(IsUnregisteredDataTypeError(CreateIllegalArgumentError(SourceLocation{"here", 1, nullptr})));
}

TEST(ParseInt, Rows)
{
    struct Row
    {
        const char* text;
        Int64 value;
        int end; // -1: fails
    };
    // Digits must be followed by the end of the text, a comma or a ">" in these rows; "1a" fails.
    // No digits at all count as 0 with nothing read. INT64_MAX is the last value accepted, and one
    // more fails. 18446744073709551619 is 2^64 + 3, which would wrap round to a harmless looking 3
    // in 64 bits, so it must be refused as well.
    const Row rows[] = {
        {"12,", 12, 2},
        {"", 0, 0},
        {"7>", 7, 1},
        {"9223372036854775807>", INT64_MAX, 19},
        {"9223372036854775808", 0, -1},
        {"18446744073709551619", 0, -1},
        {"-1", 0, -1},
        {"1a", 0, -1},
    };
    for (const Row& row : rows)
    {
        ParsedInt parsed = DataTypeLib::ParseInt(row.text);
        // A negative end marks a row that must fail; its value column is not looked at. The
        // message quotes the text from the first character, even when leading digits were readable
        // as in "1a".
        if (row.end < 0)
        {
            std::string message = std::string("Invalid argument ") + row.text + ", expected number.";
            EXPECT_TRUE(zelvotest::ErrorMatches(parsed.error, CORE_ERROR::ILLEGAL_ARGUMENT, message.c_str()))
                << row.text;
            EXPECT_EQ(parsed.end, nullptr) << row.text;
            continue;
        }
        EXPECT_FALSE(parsed.error) << row.text;
        EXPECT_EQ(parsed.value, row.value) << row.text;
        EXPECT_EQ(parsed.end, row.text + row.end) << row.text;
    }
    ExpectError(Result<void>(DataTypeLib::ParseInt(nullptr).error), CORE_ERROR::NULLPTR, nullptr);
}

TEST(ParseMember, Rows)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    struct Row
    {
        const char* text;
        const char* type;
        const char* name; // null: no name
        int end;
    };
    // The first space separates type and name, later ones belong to the name: "int32 first name"
    // is read to 16. A comma or ">" ends the name and is not consumed, so "int32 a,b" stops at 7.
    const Row rows[] = {
        {"int32 first name", "int32", "first name", 16},
        {"int32 a,b", "int32", "a", 7},
        {"int32 a>", "int32", "a", 7},
        {"int32", "int32", nullptr, 5},
        {"int32,", "int32", nullptr, 5},
    };
    for (const Row& row : rows)
    {
        ParsedMember parsed = DataTypeLib::ParseMember(row.text);
        ASSERT_FALSE(parsed.error) << row.text << ": " << MessageOf(parsed.error);
        EXPECT_EQ(IdOf(parsed.member.type), row.type) << row.text;
        // A member without a name is valid and leaves the name empty.
        if (row.name)
            EXPECT_STREQ(parsed.member.name.GetText(), row.name) << row.text;
        else
            EXPECT_TRUE(parsed.member.name.IsEmpty()) << row.text;
        EXPECT_EQ(parsed.end, row.text + row.end) << row.text;
    }
    // Once the space is there a name has to follow, so "int32 " fails although "int32" is fine.
    for (const char* text : {"int32 ", "int32 ,", "int32 >"})
    {
        ParsedMember parsed = DataTypeLib::ParseMember(text);
        std::string message = std::string("Invalid member name in ") + text + ".";
        EXPECT_TRUE(zelvotest::ErrorMatches(parsed.error, CORE_ERROR::ILLEGAL_ARGUMENT, message.c_str())) << text;
    }
}
