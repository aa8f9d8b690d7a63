// Fuzz target of the compiler-signature reader behind type names (ParseTypeNameHelperSignature). The input, up to
// its first zero byte, is a signature read as it stands; it is also set as the second argument into a g++ clause
// ("[with First = int; X = ...; Last = int]") and a clang clause ("[First = int, X = ..., Last = int]") behind a
// function name. Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - the name found is a part of the signature (inside it, not past its end), or there is none: a null pointer with
//   the length -1; the record's first two words are left alone;
// - a plain type text (letters, digits, "_", ":", "*", "&" and inner blanks) set into either clause is found
//   exactly.
#include <cstdint>
#include <cstring>
#include <string>

#include "zelvo/typenamehelper.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("typename_signature", property, detail);
}

int g_first = 0;
int g_second = 0;

// The name found in the signature, checked to lie inside it; false when there is none.
bool Parse(const std::string& signature, std::string& name)
{
    TypeNameRecord record{&g_first, &g_second, reinterpret_cast<const Char*>(&g_first), 12345};
    ParseTypeNameHelperSignature(&record, signature.c_str());
    if (record.first != &g_first || record.second != &g_second)
        Fail("the record's first two words are left alone");
    if (!record.name)
    {
        if (record.length != -1)
            Fail("no name found has the length -1", std::to_string(record.length));
        return false;
    }
    const Char* begin = signature.c_str();
    const Char* end = begin + signature.size();
    if (record.name < begin || record.name > end || record.length < 0 || record.length > end - record.name)
        Fail("the name found is a part of the signature", std::to_string(record.length));
    name.assign(record.name, size_t(record.length));
    return true;
}

bool IsPlainTypeText(const std::string& text)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ')
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '*' || c == '&' || c == ' '))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    const std::size_t length = size ? strnlen(reinterpret_cast<const char*>(data), size) : 0;
    const std::string text(reinterpret_cast<const char*>(data), length);
    std::string name;
    Parse(text, name);
    TypeNameRecord none{&g_first, &g_second, nullptr, 0};
    ParseTypeNameHelperSignature(&none, nullptr);
    if (none.name || none.length != -1)
        Fail("a null signature has no name");

    const std::string clauses[] = {
        "static const Char* zelvo::details::TypeNameHelper<First, X, Last>::GetSignature() [with First = int; X = " +
            text + "; Last = int]",
        "static const zelvo::Char *zelvo::details::TypeNameHelper<int, X, int>::GetSignature() [First = int, X = " +
            text + ", Last = int]"};
    const bool plain = IsPlainTypeText(text);
    for (const std::string& signature : clauses)
    {
        const bool found = Parse(signature, name);
        if (plain && (!found || name != text))
            Fail("a plain type text set into a clause is found exactly", found ? name : "<none>");
    }
    return 0;
}
