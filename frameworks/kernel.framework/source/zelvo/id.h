// zelvo::Id: an identifier of two words, a pointer to zero-terminated 8-bit text and a word that holds the
// text length (bits 44-63), the owned-text flag (bit 43: the text is a counted block owned by the id) and the
// low 43 bits of the text hash (h = h * 31 + byte, from 0, modulo 2^64).
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

class String;
class CString;
class FormatStatement;
struct UniqueHash;

// How two values are compared: SHALLOW trusts the stored length and hash words, DEEP compares the contents.
enum class EQUALITY
{
    SHALLOW,
    DEEP,
};

// An aggregate so that records holding ids can be constant-initialised; Id{} is the empty id.
struct Id
{
    const Char* _text;
    UInt64 _word;

    static constexpr Int LENGTH_SHIFT = 44;
    static constexpr UInt64 OWNED_TEXT = UInt64(1) << 43;
    static constexpr UInt64 HASH_MASK = OWNED_TEXT - 1;
    // The length field has 20 bits; a longer text would wrap it.
    static constexpr Int MAX_LENGTH = (Int(1) << 20) - 1;

    // The full 64-bit text hash (h = h * 31 + unsigned byte, from 0, with wrap-around).
    static constexpr UInt64 HashText(const Char* text, Int length)
    {
        UInt64 h = 0;
        for (Int i = 0; i < length; ++i)
            h = h * 31 + UInt64(static_cast<UChar>(text[i]));
        return h;
    }

    // The word of an id of that text, without the owned-text flag.
    static constexpr UInt64 MakeWord(const Char* text, Int length)
    {
        return (UInt64(length) << LENGTH_SHIFT) | (HashText(text, length) & HASH_MASK);
    }

    // An id of a string literal, made at compile time: no allocation, the text is not owned. The text ends at
    // its first zero; "" gives the empty id.
    template <Int N> static consteval Id FromLiteral(const Char (&text)[N])
    {
        static_assert(N >= 1 && N - 1 <= MAX_LENGTH, "an id text has at most 2^20 - 1 bytes");
        if (text[N - 1] != 0)
            IdLiteralMustEndWithZero();
        Int length = 0;
        while (text[length] != 0)
            ++length;
        if (length == 0)
            return Id{nullptr, 0};
        return Id{text, MakeWord(text, length)};
    }

    // Sets the id from length bytes of text, or from a zero-terminated text with length -1. Without copy the id
    // points at the text, which must end where the length says (text[length] is 0); with copy the bytes go into
    // a counted block from the allocation hook, zero-terminated and owned by the id (bit 43). An empty text
    // gives the empty id (null text, word 0) and allocates nothing. False, with the id left empty and nothing
    // allocated, when the text is longer than MAX_LENGTH, does not end at its length, the length is below -1,
    // the text is null with a positive length, or the copy cannot be allocated. Whatever the id held before is
    // not released.
    [[nodiscard]] static Bool Init(Id& id, const Char* text, Int length, Bool copy);
    // The same for a zero-terminated text.
    [[nodiscard]] static Bool Init(Id& id, const Char* text, Bool copy) { return Init(id, text, -1, copy); }
    // The same with the answer in a flag.
    static void Init(Id& id, Bool& success, const Char* text, Bool copy) { success = Init(id, text, -1, copy); }

    // Adds one reference to an owned text and returns the text; does nothing without bit 43.
    static const Char* AddTextReference(const Id& id);
    // Drops one reference of an owned text and frees it through the allocation hook after the last; does
    // nothing without bit 43. The id keeps its words.
    static void ReleaseText(const Id& id);

    // DEEP: the same text pointer, or both texts present and equal as zero-terminated byte strings. SHALLOW:
    // the words agree outside bit 43, and the texts are the same pointer or both present with equal first
    // length bytes.
    static Bool IsEqual(const Id& a, const Id& b, EQUALITY equality = EQUALITY::SHALLOW);

    // These come with the string library.
    // From the UTF-8 text of a string, copied into an owned text; false only when memory runs out.
    [[nodiscard]] static Bool InitFromString(Id& id, const String& string);
    // Takes over the text block of an 8-bit string (made unique first); false when memory runs out.
    [[nodiscard]] static Bool InitFromCString(Id& id, const CString& string);
    // From a copy of the bytes of an 8-bit string; false when memory runs out.
    [[nodiscard]] static Bool CopyFromCString(Id& id, const CString& string);
    // The text decoded as UTF-8 (empty for the empty id); false when memory runs out.
    [[nodiscard]] static Bool ToString(const Id& id, String& result, const FormatStatement* format = nullptr);
    [[nodiscard]] static Bool ToCString(const Id& id, CString& result);

    // The 128-bit unique hash of the text, through the system's hasher.
    static UniqueHash GetUniqueHashCode(const Id& id);

    constexpr Int GetLength() const { return Int(_word >> LENGTH_SHIFT); }
    // Never null: "" for the empty id.
    constexpr const Char* GetText() const { return _text ? _text : ""; }
    constexpr Bool IsEmpty() const { return (_word >> LENGTH_SHIFT) == 0; }
    constexpr Bool IsOwned() const { return (_word & OWNED_TEXT) != 0; }
    constexpr UInt64 GetWord() const { return _word; }
    // The key of hash maps: the word without the owned-text flag, 0 for the empty id.
    constexpr UInt64 GetHashCode() const { return _word & ~OWNED_TEXT; }

    // SHALLOW equality.
    Bool operator==(const Id& other) const
    {
        if ((_word ^ other._word) & ~OWNED_TEXT)
            return false;
        if (_text == other._text)
            return true;
        return IsEqual(*this, other, EQUALITY::SHALLOW);
    }

private:
    // Not constexpr: reaching it while a literal id is made means the array does not end with a zero.
    static void IdLiteralMustEndWithZero();
};

static_assert(sizeof(Id) == 16, "an id is two words");

} // namespace zelvo
