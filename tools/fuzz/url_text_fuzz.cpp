// Fuzz target of the Url text forms. The input, read as UTF-8 text, goes to Url::SetUrl with system paths
// allowed and refused, and to the Url of a String (Url::FromString), on the running object system. Besides the
// sanitizers' own findings it aborts when an answer breaks what callers rely on:
// - a Url compares EQUAL to a clone of itself, with the same hashes;
// - the plain text form reads back as the same Url, with the same user name and password, and for texts without
//   brackets it is stable after one round (t1 = GetUrl(SetUrl(t)), then GetUrl(SetUrl(t1)) = t1).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzsupport.h"
#include "zelvo/objectsystem.h"
#include "zelvo/url.h"

using namespace zelvo;

namespace
{

std::string Utf8(const String& text)
{
    BaseArray<Char> bytes;
    if (!text.GetCString(bytes))
        return std::string();
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

// The detail, when given, names the written forms that broke the property.
[[noreturn]] void Fail(const char* property, const String& text, const std::string& detail = std::string())
{
    const std::string bytes = Utf8(text);
    zelvofuzz::FailProperty("url text", property, detail.c_str(),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Check(const String& text, const Url& url)
{
    const String written = url.GetUrl();
    (void)url.GetUrlEncoded();
    Url clone = url;
    if (Url::MakeWritable(clone))
    {
        if (url.Compare(clone) != COMPARERESULT::EQUAL || url.GetHashCode() != clone.GetHashCode() ||
            !(url.GetUniqueHashCode() == clone.GetUniqueHashCode()))
            Fail("a clone compares EQUAL with equal hashes", text);
    }
    if (written.IsEmpty())
        return;
    Url again;
    if (!again.SetUrl(written, false))
        Fail("the written form parses", text);
    if (!(again == url))
        Fail("the written form reads back as the same Url", text,
             "\"" + Utf8(written) + "\" reads back as \"" + Utf8(again.GetUrl()) + "\"");
    for (const AttributeId* attribute : {&g_urlAttributeUserName, &g_urlAttributeUserPassword})
    {
        if (!again.GetStringAttribute(*attribute).IsEqual(url.GetStringAttribute(*attribute)))
            Fail("the written form reads back with the same user information", text,
                 "\"" + Utf8(written) + "\" reads back as user \"" +
                     Utf8(again.GetStringAttribute(g_urlAttributeUserName)) + "\" and password \"" +
                     Utf8(again.GetStringAttribute(g_urlAttributeUserPassword)) + "\"");
    }
    if (text.FindIndex(U'[') < 0 && text.FindIndex(U']') < 0 && !again.GetUrl().IsEqual(written))
        Fail("the written form is stable after one round", text);
}


} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    String text;
    if (!text.SetCString(reinterpret_cast<const Char*>(data), Int(size)))
        return 0;
    for (Bool allowSystemPath : {false, true})
    {
        Url url;
        (void)url.SetUrl(text, allowSystemPath);
        Check(text, url);
    }
    Result<Url> converted = Url::FromString(text);
    if (converted)
        Check(text, converted.GetValue());
    return 0;
}
