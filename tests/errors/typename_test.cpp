// Type names read from the signature texts that this compiler itself makes for TypeNameHelper.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "zelvo/id.h"
#include "zelvo/typenamehelper.h"

using namespace zelvo;

namespace
{

// Declared in an unnamed namespace so that its printed name carries the compiler's own spelling of
// that namespace, which ANONYMOUS holds.
struct Local
{
};

// X stands between two int arguments, so a parse that picks a neighbour yields "int" and fails the
// rows of other types.
template <typename X> const Char* SignatureOf()
{
    return details::TypeNameHelper<int, X, int>::GetSignature();
}

std::string Parse(const Char* signature, TypeNameRecord* out = nullptr)
{
    // The two pointers are markers that the parse must leave alone. The length starts at 77,
    // neither -1 nor the length of an expected name, so a parser that never sets it is noticed.
    TypeNameRecord record{reinterpret_cast<void*>(0x1111), reinterpret_cast<void*>(0x2222), nullptr, 77};
    ParseTypeNameHelperSignature(&record, signature);
    EXPECT_EQ(record.first, reinterpret_cast<void*>(0x1111)) << signature;
    EXPECT_EQ(record.second, reinterpret_cast<void*>(0x2222)) << signature;
    // Copied before the early return, so the caller sees the record of a failed parse too.
    if (out)
        *out = record;
    // Returning here also keeps a null signature from the length() call below.
    if (record.length < 0)
        return "<none>";
    // The name points into the signature and has no terminator of its own: only the length ends
    // it, and the signature must outlive the record.
    EXPECT_GE(record.name, signature);
    EXPECT_LE(record.name + record.length, signature + std::char_traits<char>::length(signature));
    return std::string(record.name, size_t(record.length));
}

#if defined(__clang__)
constexpr const char* CONST_CHAR_POINTER = "const char *";
constexpr const char* INT_ARRAY = "int[3]";
constexpr const char* ANONYMOUS = "(anonymous namespace)::Local";
#else
constexpr const char* CONST_CHAR_POINTER = "const char*";
constexpr const char* INT_ARRAY = "int [3]";
constexpr const char* ANONYMOUS = "{anonymous}::Local";
#endif

} // namespace

TEST(TypeName, NamesTheMiddleArgument)
{
    struct Row
    {
        const Char* signature;
        const char* expected;
    };
    Row rows[] = {
        {SignatureOf<int>(), "int"},
        {SignatureOf<Id>(), "zelvo::Id"},
        {SignatureOf<std::pair<int, float>>(), "std::pair<int, float>"},
        {SignatureOf<const char*>(), CONST_CHAR_POINTER},
        {SignatureOf<int[3]>(), INT_ARRAY},
        {SignatureOf<void (*)(int)>(), "void (*)(int)"},
        {SignatureOf<Local>(), ANONYMOUS},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Parse(row.signature), row.expected) << row.signature;
}

TEST(TypeName, TextsWithoutTheArgumentGiveMinusOne)
{
    // The clause is absent, stops after First, breaks off inside Last or names nothing; empty and
    // null texts must give the same result.
    const Char* rows[] = {
        "static const Char* zelvo::details::TypeNameHelper<int, X, int>::GetSignature()",
        "static const Char* f() [with First = int]",
        "static const Char* f() [with First = int; Last",
        "static const char *f() [First = int]",
        "[with ]",
        "",
        nullptr,
    };
    for (const Char* signature : rows)
    {
        TypeNameRecord record{};
        std::string name = Parse(signature ? signature : nullptr, &record);
        EXPECT_EQ(record.length, -1) << (signature ? signature : "null");
        EXPECT_EQ(record.name, nullptr) << (signature ? signature : "null");
    }
}

// Written-out texts let a build with either compiler check both separators, "; " and ", ".
TEST(TypeName, WrittenClausesOfBothCompilers)
{
    struct Row
    {
        const Char* signature;
        const char* expected;
    };
    // Separators and brackets inside a type must not end the name: stopping at the first comma
    // would give "std::map<int", at the first "]" "int (*)[4".
    Row rows[] = {
        {"static const Char* zelvo::details::TypeNameHelper<First, X, Last>::GetSignature() [with First = int; X = "
         "std::map<int, std::pair<int, int> >; Last = int; zelvo::Char = char]",
         "std::map<int, std::pair<int, int> >"},
        {"static const zelvo::Char *zelvo::details::TypeNameHelper<int, std::map<int, int>, int>::GetSignature() "
         "[First = int, X = std::map<int, int>, Last = int]",
         "std::map<int, int>"},
        {"static const Char* f() [with First = int; X = int (*)[4]; Last = int]", "int (*)[4]"},
        {"static const char *f() [First = int, X = int (*)[4], Last = int]", "int (*)[4]"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Parse(row.signature), row.expected) << row.signature;
}
