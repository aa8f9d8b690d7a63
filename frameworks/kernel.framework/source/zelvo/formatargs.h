// "@" formatting of diagnostic texts: the tagged argument, the formatted text FormatWithArgs makes, and the
// front ends that build argument lists and write the result as a diagnostic line.
//
// Format text: "@" takes the next argument in its default form, "@{options}" the next argument with options,
// "@@" writes one "@" (the full grammar is that of the string conversion service, zelvo/stringconversion.h,
// behind the format hook). Integers are decimal ("@{x}": lower-case hexadecimal), pointers "0x" and 16
// upper-case hexadecimal digits, ids and texts their bytes, source locations their text ("b.cpp(12)"); any
// other value comes with its own formatter. A format the engine refuses is still written: its placeholders
// take the arguments in order and a placeholder without an argument left is written as it stands.
#pragma once

#include <concepts>
#include <cstddef>

#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

struct Id;
class String;
class FormatStatement;

// The per-argument function of "@" formatting: replaces result with the text of the value under the
// placeholder's options (statement; null: none).
using ArgumentFormatter = void (*)(String& result, const void* value, const FormatStatement* statement);

enum class FORMAT_ARGUMENT_TYPE : UInt32
{
    TEXT = 0,           // zero-terminated 8-bit text (null: nothing)
    ID = 1,             // zelvo::Id
    INT = 2,            // signed integer
    UINT = 3,           // unsigned integer
    POINTER = 4,        // address
    SOURCELOCATION = 5, // zelvo::SourceLocation
    OBJECT = 6,         // any value, written by its formatter
};

struct FormatArgument
{
    FORMAT_ARGUMENT_TYPE type;
    union
    {
        const Char* text;
        const Id* id;
        Int64 intValue;
        UInt64 uintValue;
        const void* pointer;
        const SourceLocation* location;
        const void* object;
    };
    // The formatter of an OBJECT argument; null for the built-in kinds, which have their fixed forms.
    ArgumentFormatter formatter;
};

// The result of "@" formatting: one block of the allocation hook (so it has the counted-block header in front,
// count word 0) holding this record: the formatted string and, for texts made by FormatWithArgs or
// AllocFormattedString, its length bytes of UTF-8 text right behind the record with a zero. Its one owner hands
// it to OutputFormattedString, FormattedStringToString (zelvo/stringconversion.h) or FreeFormattedString, which
// free it.
struct FormattedString
{
    Int length; // bytes of text behind the record, without the terminating zero; -1: no bytes
    // Where the zelvo::String of the text lives (GetString); null when only the bytes were made, or for an empty
    // text. Kept as storage so that this header needs no string declarations.
    alignas(void*) unsigned char stringStorage[sizeof(void*)];

    Bool HasText() const { return length >= 0; }
    const Char* GetText() const { return reinterpret_cast<const Char*>(this + 1); }
    Char* GetText() { return reinterpret_cast<Char*>(this + 1); }
    String& GetString();
    const String& GetString() const;
};

// A formatted string with room for length bytes of text (zero-terminated at length) and no string; null when
// out of memory.
[[nodiscard]] FormattedString* AllocFormattedString(Int length);
// A formatted string holding the string (taken over) and no bytes; null when out of memory.
[[nodiscard]] FormattedString* AllocFormattedString(String&& string);
// Releases the held string and frees the block; null does nothing.
void FreeFormattedString(FormattedString* formatted);

// Formats through the format hook; null when out of memory. A null format formats as "".
[[nodiscard]] FormattedString* FormatWithArgs(const Char* format, Int argumentCount, const FormatArgument* arguments);

// Writes the formatted text as one diagnostic line with the flags (as OutputText) and frees it. A null
// object writes "Console output failed" as a CRITICAL | HEADER line with the location, whatever the flags.
void OutputFormattedString(OUTPUT flags, FormattedString* formatted, Int line, const Char* file);

// The text the built-in form of an argument of a built-in kind writes (hex: the "x" option), bytes of text,
// without a terminating zero; with a null out only measured. An OBJECT argument writes nothing here.
Int PrivateBuiltInArgumentText(const FormatArgument& argument, Bool hex, Char* out);
// Whether the built-in forms read the option text as asking for hexadecimal: "x" as one of its comma-separated
// options.
Bool PrivateHasHexOption(const Char* options, Int length);

// The formatters of the string conversion service that argument building needs (zelvo/stringconversion.h).
void FormatStringArgument(String& result, const void* value, const FormatStatement* statement);
template <typename T> void ToStringFormatter(String& result, const void* value, const FormatStatement* statement);

// Building arguments. A char is refused: pass it as text or as an integer, so neither is guessed.
inline FormatArgument MakeFormatArgument(const Char* text)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::TEXT, {}, nullptr};
    argument.text = text;
    return argument;
}
inline FormatArgument MakeFormatArgument(Char* text)
{
    return MakeFormatArgument(static_cast<const Char*>(text));
}
inline FormatArgument MakeFormatArgument(const Id& id)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::ID, {}, nullptr};
    argument.id = &id;
    return argument;
}
inline FormatArgument MakeFormatArgument(const SourceLocation& location)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::SOURCELOCATION, {}, nullptr};
    argument.location = &location;
    return argument;
}
template <std::signed_integral T> FormatArgument MakeFormatArgument(T value)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::INT, {}, nullptr};
    argument.intValue = Int64(value);
    return argument;
}
template <std::unsigned_integral T> FormatArgument MakeFormatArgument(T value)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::UINT, {}, nullptr};
    argument.uintValue = UInt64(value);
    return argument;
}
template <typename T> FormatArgument MakeFormatArgument(T* pointer)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::POINTER, {}, nullptr};
    argument.pointer = pointer;
    return argument;
}
inline FormatArgument MakeFormatArgument(std::nullptr_t)
{
    return MakeFormatArgument(static_cast<const void*>(nullptr));
}
FormatArgument MakeFormatArgument(Char) = delete;
// A value written by its own formatter; the value must outlive the formatting.
inline FormatArgument MakeFormatArgumentWithFormatter(const void* value, ArgumentFormatter formatter)
{
    FormatArgument argument{FORMAT_ARGUMENT_TYPE::OBJECT, {}, formatter};
    argument.object = value;
    return argument;
}
inline FormatArgument MakeFormatArgument(const String& string)
{
    return MakeFormatArgumentWithFormatter(&string, &FormatStringArgument);
}
inline FormatArgument MakeFormatArgument(const Float32& value)
{
    return MakeFormatArgumentWithFormatter(&value, &ToStringFormatter<Float32>);
}
inline FormatArgument MakeFormatArgument(const Float64& value)
{
    return MakeFormatArgumentWithFormatter(&value, &ToStringFormatter<Float64>);
}

// FormatWithArgs over the given values; the arguments are read before it returns.
template <typename... ARGS> [[nodiscard]] FormattedString* FormatText(const Char* format, const ARGS&... values)
{
    if constexpr (sizeof...(ARGS) == 0)
    {
        return FormatWithArgs(format, 0, nullptr);
    }
    else
    {
        const FormatArgument arguments[] = {MakeFormatArgument(values)...};
        return FormatWithArgs(format, Int(sizeof...(ARGS)), arguments);
    }
}

} // namespace zelvo

// One formatted diagnostic line with the caller's place: ZELVO_OUTPUT(OUTPUT::WARNING, "@ has @ methods", id, n).
#define ZELVO_OUTPUT(flags, format, ...)                                                                               \
    ::zelvo::OutputFormattedString(flags, ::zelvo::FormatText(format __VA_OPT__(, ) __VA_ARGS__), __LINE__, __FILE__)
