// Small value types of the built-in data types that have no family of their own: zelvo::Byte (an 8-bit value
// that is not a number), the marker zelvo::IDENT_VOID, zelvo::Generic (the stand-in of any type, no storage) and
// zelvo::LiteralId (an id whose text is a literal, never owned).
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/id.h"

namespace zelvo
{

enum class Byte : UChar
{
};
static_assert(sizeof(Byte) == 1, "a byte is one byte");

// A value that means "nothing given"; its one byte has no meaning.
struct IDENT_VOID
{
    friend constexpr Bool operator==(IDENT_VOID, IDENT_VOID) { return true; }
};
static_assert(sizeof(IDENT_VOID) == 1, "a marker is one byte");

// Stands for a value of any type; it has no storage of its own.
struct Generic
{
};

// An id over a text that outlives it: the two words of a zelvo::Id without the owned-text flag, copied as bytes.
struct LiteralId
{
    Id _id = {};

    template <Int N> static consteval LiteralId FromLiteral(const Char (&text)[N])
    {
        return LiteralId{Id::FromLiteral(text)};
    }
    const Id& AsId() const { return _id; }
    const Char* GetText() const { return _id.GetText(); }
};
static_assert(sizeof(LiteralId) == 16 && alignof(LiteralId) == 8, "a literal id is the two words of an id");

} // namespace zelvo
