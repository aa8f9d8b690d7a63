// "@" formatting of diagnostic texts: the tagged argument, the formatted text FormatWithArgs makes, and the
// front ends that build argument lists and write the result as a diagnostic line.
//
// Format text: "@" takes the next argument in its default form, "@{options}" the next argument with options
// ("x": integers in lower-case hexadecimal; other options are ignored), "@@" writes one "@". A placeholder
// without an argument left is written as it stands. Integers are decimal, pointers "0x" and 16 upper-case
// hexadecimal digits, ids and texts their bytes, source locations their text ("b.cpp(12)").
#pragma once

#include <concepts>
#include <cstddef>

#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

struct Id;

enum class FORMAT_ARGUMENT_TYPE : UInt32
{
    TEXT = 0,           // zero-terminated 8-bit text (null: nothing)
    ID = 1,             // zelvo::Id
    INT = 2,            // signed integer
    UINT = 3,           // unsigned integer
    POINTER = 4,        // address
    SOURCELOCATION = 5, // zelvo::SourceLocation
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
    };
    // The argument's ArgumentFormatter once the string conversion service provides them; null: the
    // built-in form of its type.
    const void* formatter;
};

// The text FormatWithArgs made: one block of the allocation hook (so it has the counted-block header in
// front, count word 0) holding this record and, right behind it, length bytes of 8-bit text and a zero.
// Its one owner hands it to OutputFormattedString or FreeFormattedString, which free it.
struct FormattedString
{
    Int length; // bytes of text, without the terminating zero

    const Char* GetText() const { return reinterpret_cast<const Char*>(this + 1); }
    Char* GetText() { return reinterpret_cast<Char*>(this + 1); }
};

// A formatted string with room for length bytes of text (zero-terminated at length); null when out of memory.
[[nodiscard]] FormattedString* AllocFormattedString(Int length);
void FreeFormattedString(FormattedString* formatted);

// Formats through the format hook; null when out of memory. A null format formats as "".
[[nodiscard]] FormattedString* FormatWithArgs(const Char* format, Int argumentCount, const FormatArgument* arguments);

// Writes the formatted text as one diagnostic line with the flags (as OutputText) and frees it. A null
// object writes "Console output failed" as a CRITICAL | HEADER line with the location, whatever the flags.
void OutputFormattedString(OUTPUT flags, FormattedString* formatted, Int line, const Char* file);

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
