// Fuzz target of the UUID text reader. The input, decoded as UTF-8 into a String (ill-formed bytes replaced), is
// read by Uuid::FromString and Uuid::Set; its first 16 bytes (when it has them) are also set as a UUID's bytes.
// Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - a text is read exactly when it has 36 characters, hexadecimal digits of either case with "-" at 8, 13, 18
//   and 23;
// - a text read back writes the same text in upper case, and the bytes read give that text again;
// - a refused text leaves the UUID empty, with its error stored and the empty text written;
// - 16 bytes written as text read back as the same 16 bytes.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "zelvo/basearray.h"
#include "zelvo/string.h"
#include "zelvo/uuid.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("uuid_text", property, detail);
}

using zelvofuzz::Utf8Text;

Bool IsUuidText(const String& text)
{
    if (text.GetLength() != UUID_TEXT_LENGTH)
        return false;
    for (Int i = 0; i < UUID_TEXT_LENGTH; ++i)
    {
        const Utf32Char c = text.GetChar(i);
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != U'-')
                return false;
        }
        else if (!((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F')))
            return false;
    }
    return true;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void CheckRead(const Uuid& uuid, Bool expected, const std::string& text)
{
    const std::string written = Utf8Text(uuid.ToString());
    if (!expected)
    {
        if (!uuid.GetError().IsSet())
            Fail("a text that is no UUID is refused", written);
        if (!uuid.IsEmpty() || !written.empty())
            Fail("a refused text leaves the UUID empty and writes the empty text", written);
        return;
    }
    if (uuid.GetError().IsSet())
        Fail("a UUID text is read", GetErrorMessage(uuid.GetError()));
    if (written != Upper(text))
        Fail("a UUID text read back writes the same text in upper case", written);
    UChar bytes[16] = {};
    if (!uuid.Get(bytes, 16))
        Fail("the bytes of a UUID read from text are there");
    if (Utf8Text(Uuid::FromBytes(bytes, 16).ToString()) != written)
        Fail("the bytes of a UUID read from text give the text again");
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    String text;
    if (!text.SetCString(reinterpret_cast<const Char*>(data), Int(size)))
        return 0;
    const Bool expected = IsUuidText(text);
    const std::string utf8 = Utf8Text(text);
    const Uuid read = Uuid::FromString(text);
    CheckRead(read, expected, utf8);

    // Set over a UUID that held a value: the same answer, and a refusal still clears the old value.
    Uuid set = Uuid::Create();
    if (set.Set(text).IsOk() != expected)
        Fail("Set answers as FromString", expected ? "refused" : "accepted");
    CheckRead(set, expected, utf8);

    if (size >= 16)
    {
        const Uuid fromBytes = Uuid::FromBytes(data, 16);
        const String written = fromBytes.ToString();
        UChar back[16] = {};
        if (written.GetLength() != UUID_TEXT_LENGTH || !Uuid::FromString(written).Get(back, 16) ||
            std::memcmp(back, data, 16) != 0)
            Fail("16 bytes written as text read back as the same bytes", Utf8Text(written));
    }
    return 0;
}
