// Fuzz target of ids and interned ids made of arbitrary bytes. The input is the text of Id::Init (copied, and
// borrowed from a zero-terminated copy) and of InternedId::InitFromBlock, InitFromCharPtr and Init. An input of
// two or three bytes starting with 0xFF instead stands for a text of 2^20 - 3 to 2^20 + 1 bytes (the second byte
// picks the length) of its third byte ("a" without one), so the length limit is crossed now and then without making
// every run slow (a text that long takes seconds in the fuzzing build). Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - an id is made exactly when its text has at most Id::MAX_LENGTH bytes, and a refused one is left empty;
// - an id's text and length are its input, and its word is that of the text (Id::MakeWord), owned when copied;
// - a borrowed id of the same text is equal to the copied one and points at the caller's text;
// - interning refuses a block holding a zero byte or of 2^20 bytes or more, leaving the target as it was;
// - an interned id's text equals its input, and interning the same text again, from a block, a zero-terminated
//   text or an id, gives the same record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/id.h"
#include "zelvo/internedid.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("id_text", property, detail);
}

void CheckId(const std::string& text)
{
    const Int length = Int(text.size());
    Id copied;
    const Bool made = Id::Init(copied, text.data(), length, true);
    if (made != (length <= Id::MAX_LENGTH))
        Fail("an id is made exactly when its text is not too long", std::to_string(length));
    if (!made)
    {
        if (!copied.IsEmpty() || copied.GetWord() != 0)
            Fail("a refused id is left empty");
        return;
    }
    if (copied.GetLength() != length || std::memcmp(copied.GetText(), text.data(), text.size()) != 0 ||
        copied.GetText()[length] != 0)
        Fail("an id's text and length are its input", std::to_string(copied.GetLength()));
    if (length > 0 && copied.GetWord() != (Id::MakeWord(text.data(), length) | Id::OWNED_TEXT))
        Fail("a copied id has the word of its text and owns it");
    if (length == 0 && (copied.GetWord() != 0 || copied.IsOwned()))
        Fail("the empty text gives the empty id");

    // Borrowed from the caller's zero-terminated text (the std::string has its zero at size()).
    Id borrowed;
    if (!Id::Init(borrowed, text.c_str(), length, false))
        Fail("a borrowed id of a zero-terminated text is made");
    if (length > 0 && borrowed.GetText() != text.c_str())
        Fail("a borrowed id points at the caller's text");
    if (!(borrowed == copied) || !Id::IsEqual(borrowed, copied, EQUALITY::SHALLOW))
        Fail("a borrowed and a copied id of one text are equal");
    if (length > 0 && borrowed.IsOwned())
        Fail("a borrowed id does not own its text");
    Id::ReleaseText(copied);
}

void CheckInterned(const std::string& text)
{
    const Int length = Int(text.size());
    const Bool hasZero = text.find('\0') != std::string::npos;
    const Bool accepted = !hasZero && length < (Int(1) << 20);
    InternedId previous;
    if (!InternedId::InitFromCharPtr(previous, "net.zelvo.fuzz.before", true))
        Fail("a literal text is interned");
    const UIntPtr before = previous.GetHandle();
    InternedId interned = std::move(previous);
    const Result<void> made = InternedId::InitFromBlock(interned, Block<const Char>(text.data(), length));
    if (Bool(made) != accepted)
        Fail("interning refuses exactly blocks with a zero byte or of 2^20 bytes or more", std::to_string(length));
    if (!made)
    {
        if (interned.GetHandle() != before)
            Fail("a refused interning leaves the target as it was");
        return;
    }
    if (interned.GetLength() != length || std::memcmp(interned.GetText(), text.data(), text.size()) != 0)
        Fail("an interned id's text equals its input", std::to_string(interned.GetLength()));
    if (length == 0)
    {
        if (interned.GetHandle() != 0)
            Fail("the empty text interns as the null handle");
        return;
    }
    InternedId again;
    if (!InternedId::InitFromBlock(again, Block<const Char>(text.data(), length)) ||
        again.GetHandle() != interned.GetHandle())
        Fail("interning a block of the same text again gives the same record");
    InternedId fromText;
    if (!InternedId::InitFromCharPtr(fromText, text.c_str(), false) || fromText.GetHandle() != interned.GetHandle())
        Fail("interning the zero-terminated text gives the same record");
    Id id;
    if (!Id::Init(id, text.c_str(), length, false))
        Fail("a borrowed id of an interned text is made");
    InternedId fromId;
    if (!InternedId::Init(fromId, id) || fromId.GetHandle() != interned.GetHandle())
        Fail("interning the id of the text gives the same record");
    if (!(interned.GetId() == id))
        Fail("an interned id's id equals the id of its text");
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    std::string text(reinterpret_cast<const char*>(data), size);
    if ((size == 2 || size == 3) && data[0] == 0xFF)
        text.assign(std::size_t(Id::MAX_LENGTH) - 2 + data[1] % 5, size == 3 ? char(data[2]) : 'a');
    CheckId(text);
    CheckInterned(text);
    // The text up to its first zero byte, as callers with zero-terminated texts hand it in.
    const std::string head = text.substr(0, text.find('\0'));
    if (head.size() != text.size())
    {
        CheckId(head);
        CheckInterned(head);
    }
    return 0;
}
