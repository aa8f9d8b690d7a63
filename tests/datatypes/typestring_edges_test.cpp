// The type-string parser at its edges: the inline buffer's limit, deep nesting, long postfix runs, round trips,
// quoted texts; the work buffer's growth and the moved-in Data setters.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "typestring_support.h"
#include "zelvo/madetypes.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"

using namespace zelvo;
using namespace typestringtest;

namespace
{

// The result's end is read as a position in the text, so a caller that looks at it must keep the
// string alive. Calls that pass a temporary look only at the type and the error.
ParsedDataType Parse(const std::string& text)
{
    return DataTypeLib::ParseDataType(text.c_str());
}

} // namespace

TEST(TypeStringEdges, IdentifiersAroundTheInlineBuffer)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // The work buffer holds 60 bytes inline, as the growth table below shows, so these lengths lie
    // just under, at, just over and far past that limit. The prefix takes 15 characters, so length
    // 59 is filled up with 44 x's.
    for (size_t length : {59u, 60u, 61u, 200u})
    {
        std::string id = "net.zelvo.test.";
        id += std::string(length - id.size(), 'x');
        // The entry lives for one pass of the loop. It registers the int32 type under a second
        // key, which is why the pointer's id below reads "int32*" and not the long name.
        Registered entry(DATATYPE_REGISTRY_ID, id, DataType(&datatypetest::Int32Type()));
        // At the end of the text (looked up in place) and followed by more (copied).
        ParsedDataType whole = Parse(id);
        ASSERT_FALSE(whole.error) << length << ": " << MessageOf(whole.error);
        EXPECT_EQ(whole.type.GetPointer(), &datatypetest::Int32Type()) << length;
        // The parser stops behind the type it could read, so the trailing " rest" is not an error.
        ParsedDataType pointer = Parse(id + "* rest");
        ASSERT_FALSE(pointer.error) << length << ": " << MessageOf(pointer.error);
        EXPECT_EQ(IdOf(pointer.type), "int32*") << length;
        // One character more than a registered id must not match it. The message has to carry the
        // whole identifier, also when it was copied to the heap, and without the comma that ended
        // it.
        std::string unknown = id + "y";
        ParsedDataType missing = Parse(unknown + ",");
        EXPECT_EQ(MessageOf(missing.error), "No datatype registered for id " + unknown + ".") << length;
    }
}

TEST(TypeStringEdges, DeepNestingStopsWithAnError)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // Each opener enters a nested type by a different way: tuple, parametric type id, container
    // and enumeration. The limit has to hold for all four.
    const std::string openers[] = {"(", "net.zelvo.parametrictype.pointer<", "{", "enum<"};
    for (const std::string& opener : openers)
    {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += opener;
        text += "int32";
        ParsedDataType parsed = Parse(text);
        // The first 256 openers are consumed and the 257th is refused, so the message quotes the
        // remaining 44 openers followed by int32.
        std::string rest = text.substr(opener.size() * 256);
        EXPECT_EQ(MessageOf(parsed.error), "Datatype nested deeper than 256 levels in " + rest + ".") << opener;
        EXPECT_EQ(GetErrorKind(parsed.error), CORE_ERROR::ILLEGAL_ARGUMENT) << opener;
    }
    // 256 levels are fine.
    std::string text;
    // The innermost int32 is a level too, so 255 pointers around it reach exactly 256.
    for (int i = 0; i < 255; ++i)
        text += "net.zelvo.parametrictype.pointer<";
    text += "int32";
    for (int i = 0; i < 255; ++i)
        text += ">";
    ParsedDataType parsed = Parse(text);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    EXPECT_EQ(IdOf(parsed.type), "int32" + std::string(255, '*'));
}

TEST(TypeStringEdges, TenThousandPostfixes)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // Postfixes do not count as nesting: 10000 of them pass although the limit is 256 levels.
    std::string text = "int32" + std::string(10000, '*');
    ParsedDataType parsed = Parse(text);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    EXPECT_EQ(IdOf(parsed.type), text);
}

TEST(TypeStringEdges, RoundTrips)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // C++ escapes lie on top of the type string's own: the q\\\"uote in the source reaches the
    // parser as q\"uote.
    const char* texts[] = {
        "int32*",
        "int32&",
        "int32&&",
        "int32-c",
        "int32*c",
        "int32-cU",
        "int32*R",
        "int32-C",
        "int32-A",
        "int32-B",
        "int32-S",
        "int32*cR",
        "enum<int32,\"a\":1,\"b\":2>",
        "enum<int64,\"q\\\"uote\":7>",
        "enum<int32,\"back\\\\slash\":1,\"\xc3\xa9t\xc3\xa9\":2>*",
        // Values of types other than numbers and the four text types are written quoted and read back converted.
        "enum<net.zelvo.interface.string-A,\"a\":x,\"b\":\"y z\">",
    };
    for (const char* text : texts)
    {
        ParsedDataType parsed = Parse(text);
        ASSERT_FALSE(parsed.error) << text << ": " << MessageOf(parsed.error);
        // The id may be spelled differently from the text, for instance with x written as "x", so
        // the types are compared and not the strings.
        std::string id = IdOf(parsed.type);
        ParsedDataType again = Parse(id);
        ASSERT_FALSE(again.error) << id << ": " << MessageOf(again.error);
        EXPECT_EQ(again.type, parsed.type) << text << " -> " << id;
        // Trailing text is no parse error, so only the end position shows that the whole id was
        // read.
        EXPECT_EQ(*again.end, 0) << id;
    }
    // An atomic type's id does not parse back, and never as another type.
    Result<DataType> atomic =
        InstantiateLazyParametricType(g_atomicTypeDeclaration, DataType(&datatypetest::Int32Type()));
    ASSERT_TRUE(atomic);
    ParsedDataType parsed = Parse(IdOf(atomic.GetValue()));
    EXPECT_TRUE(parsed.error) << IdOf(atomic.GetValue());
    EXPECT_FALSE(parsed.type);
}

TEST(TypeStringEdges, EnumeratorNamesWithQuotesBackslashesAndHighBytes)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // The last two names are a lone quote and a lone backslash. Written without an escape, the one
    // would end the quoted text early and the other would swallow its closing quote.
    const char* names[] = {"q\"uote", "back\\slash", "\xc3\xa9t\xc3\xa9", "\"", "\\"};
    std::vector<IdDataPair> enumerators(std::size(names));
    for (size_t i = 0; i < std::size(names); ++i)
    {
        ASSERT_TRUE(Id::Init(enumerators[i].name, names[i], true));
        Int32 value = Int32(i + 1);
        ASSERT_TRUE(enumerators[i].value.SetValue(datatypetest::Int32Type(), value));
    }
    Result<DataType> made = DataTypeLib::GetEnumType(
        DataType(&datatypetest::Int32Type()), Block<const IdDataPair>(enumerators.data(), Int(enumerators.size())));
    ASSERT_TRUE(made) << MessageOf(made.GetError());
    ParsedDataType parsed = Parse(IdOf(made.GetValue()));
    ASSERT_FALSE(parsed.error) << IdOf(made.GetValue()) << ": " << MessageOf(parsed.error);
    // The enumeration made directly and the one made by parsing its id must be equal as types,
    // which covers the names, the values and the underlying type together.
    EXPECT_EQ(parsed.type, made.GetValue()) << IdOf(made.GetValue());
}

TEST(TypeStringEdges, QuotedTextsReadBackAsWritten)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // Random non-zero bytes, quoted as the enumeration ids quote them, come back as the enumerator's name; the
    // lengths cross the work buffer's inline size.
    std::mt19937 random(2112);
    // Zero is left out because the name is handed over through c_str(), where a zero byte would
    // cut it short. The fixed seed makes a failing round come back on the next run.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 150);
    for (int round = 0; round < 400; ++round)
    {
        std::string name(size_t(length(random)), ' ');
        for (char& c : name)
            c = char(byte(random));
        // Quotes and backslashes in every few rounds, where random bytes rarely put them.
        if (round % 4 == 0)
            name += "\\\"\"";
        CString quoted;
        ASSERT_TRUE(AppendQuotedText(quoted, name.c_str())) << round;
        Block<const Char> bytes = quoted.GetInternalData();
        // The quoted bytes are copied by their count, without relying on a terminator. The
        // enumeration has a single enumerator, so the name read back can only be this one.
        std::string text = "enum<int32," + std::string(bytes.GetFirst(), size_t(bytes.GetCount())) + ":1>";
        ParsedDataType parsed = Parse(text);
        ASSERT_FALSE(parsed.error) << round << ": " << MessageOf(parsed.error);
        EXPECT_EQ(*parsed.end, 0) << round;
        const EnumTypeImpl* made = EnumTypeImpl::From(parsed.type.GetPointer());
        ASSERT_NE(made, nullptr) << round;
        Block<const IdDataPair> enumerators = made->GetEnumerators();
        ASSERT_EQ(enumerators.GetCount(), 1) << round;
        const Id& read = enumerators[0].name;
        // The length is passed explicitly, so a name that came back too short or too long fails as
        // surely as one with wrong bytes.
        EXPECT_EQ(std::string(read.GetText(), size_t(read.GetLength())), name) << round;
    }
}

// ---- The work buffer

TEST(ParserBuffer, Growth)
{
    struct Row
    {
        Int start; // bytes counted before
        Int added;
        Int flags;
        Int capacity; // afterwards
        bool inlined;
    };
    // Without EXACT the capacity doubles: 61 bytes do not fit in 60 and give 120, and one byte
    // more than 120 gives 240. With EXACT 100 bytes give 100, while 10 bytes still stay in the
    // inline 60.
    const Row rows[] = {
        {0, 60, 0, 60, true},
        {0, 1, 0, 60, true},
        {0, 61, 0, 120, false},
        {120, 1, 0, 240, false},
        {0, 10, ParserBuffer::EXACT, 60, true},
        {0, 100, ParserBuffer::EXACT, 100, false},
    };
    for (const Row& row : rows)
    {
        ParserBuffer buffer;
        if (row.start > 0)
        {
            ASSERT_TRUE(ParserBuffer::Grow(buffer, row.start));
            // Set by hand, so that the growth under test starts behind exactly row.start used
            // bytes.
            buffer._count = row.start;
        }
        Char* place = ParserBuffer::Grow(buffer, row.added, row.flags);
        ASSERT_TRUE(place) << row.start << "+" << row.added;
        // The returned place is the first byte behind the counted ones. It is compared with _data
        // as it is after the call, because growing can move the storage.
        EXPECT_EQ(place, buffer._data + row.start) << row.start << "+" << row.added;
        EXPECT_EQ(buffer._capacity, row.capacity) << row.start << "+" << row.added;
        EXPECT_EQ(buffer.IsInline(), row.inlined) << row.start << "+" << row.added;
    }
    // The inline bytes go along to the heap, and heap storage stays there.
    ParserBuffer buffer;
    ASSERT_TRUE(buffer.Set("abc", 3));
    // 3 bytes held plus 100 more exceed the inline 60, so the content has to move.
    ASSERT_TRUE(ParserBuffer::Grow(buffer, 100));
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_STREQ(buffer.GetText(), "abc");
    // With a count of 0 a single byte would fit inline again; the buffer must keep its heap block
    // all the same.
    buffer._count = 0;
    ASSERT_TRUE(ParserBuffer::Grow(buffer, 1));
    EXPECT_FALSE(buffer.IsInline());
}

// ---- The moved-in setters

TEST(MovedInSetters, IdStringAndInternedId)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    // Without the Id type: an error, and the Data keeps what it holds.
    {
        fakeparametric::Unbound unbound(g_idDataTypeDeclaration);
        Data empty;
        EXPECT_EQ(GetErrorKind(SetDataValue<Id>(empty, Id::FromLiteral("a")).GetError()), CORE_ERROR::ILLEGAL_ARGUMENT);
        EXPECT_TRUE(empty.IsEmpty());
        // The failure is tried on a filled Data as well as an empty one: the type must be checked
        // before the old value is given up.
        Data held;
        ASSERT_TRUE(held.SetValue(datatypetest::Int64Type(), Int64(5)));
        EXPECT_EQ(GetErrorKind(SetDataValue<Id>(held, Id::FromLiteral("a")).GetError()), CORE_ERROR::ILLEGAL_ARGUMENT);
        EXPECT_EQ(held.GetType().GetPointer(), &datatypetest::Int64Type());
        EXPECT_EQ(*static_cast<const Int64*>(held.GetValueAddress()), 5);
    }
    // Static, so the type record outlives every Data that refers to it and the object system of
    // this test. The handle is declared after the record and is therefore destroyed before it.
    static DataTypeImpl idRecord = MakeNativeDataType<Id>(Id::FromLiteral("net.zelvo.datatype.id"));
    static DataType idHandle = DataType::Adopt(&idRecord);
    fakeparametric::Rebound bound(g_idDataTypeDeclaration, &idHandle);
    Data data;
    // Starts with an Int64, so the first Id has to replace the type along with the value; the
    // second Id then meets a value of its own type.
    ASSERT_TRUE(data.SetValue(datatypetest::Int64Type(), Int64(5)));
    Id owned;
    ASSERT_TRUE(Id::Init(owned, "first", true));
    ASSERT_TRUE(SetDataValue<Id>(data, owned));
    EXPECT_EQ(data.GetType().GetPointer(), &idRecord);
    EXPECT_STREQ(static_cast<const Id*>(data.GetValueAddress())->GetText(), "first");
    // Replacing releases the old owned text (the leak check sees it).
    Id second;
    ASSERT_TRUE(Id::Init(second, "second", true));
    ASSERT_TRUE(SetDataValue<Id>(data, second));
    EXPECT_STREQ(static_cast<const Id*>(data.GetValueAddress())->GetText(), "second");
    // The text is released by hand, and the Id is overwritten before the Reset so that the Data no
    // longer refers to the released text.
    Id::ReleaseText(*static_cast<Id*>(data.GetValueAddress()));
    *static_cast<Id*>(data.GetValueAddress()) = Id();
    Data::Reset(data);

    // A CString replaced in place releases the old block.
    Data text;
    // The count decides and not the terminator: 2 of the 3 characters give "ab".
    Result<CString> a = PrivateCStringFromBlock(Block<const Char>("abc", 2));
    ASSERT_TRUE(a);
    EXPECT_STREQ(a.GetValue().GetText(), "ab");
    if (PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING))
    {
        ASSERT_TRUE(SetDataValue<CString>(text, std::move(a).GetValue()));
        Result<CString> b = PrivateCStringFromBlock(Block<const Char>("xyz", 3));
        ASSERT_TRUE(b);
        // The Data already holds a CString here, so this call takes the path that replaces a value
        // of the same type.
        ASSERT_TRUE(SetDataValue<CString>(text, std::move(b).GetValue()));
        EXPECT_STREQ(static_cast<const CString*>(text.GetValueAddress())->GetText(), "xyz");
    }
    // Interned ids of the same type replace the value.
    Data name;
    InternedId first;
    ASSERT_TRUE(InternedId::InitFromCharPtr(first, "one", false));
    ASSERT_TRUE(SetDataValue<InternedId>(name, std::move(first)));
    InternedId other;
    ASSERT_TRUE(InternedId::InitFromCharPtr(other, "two", false));
    ASSERT_TRUE(SetDataValue<InternedId>(name, std::move(other)));
    EXPECT_STREQ(static_cast<const InternedId*>(name.GetValueAddress())->GetText(), "two");
}
