// Strings to and from the tests' texts (UTF-8 and code points), the readable form of a text for failure messages,
// and the small translations the string tests share: a character width to its storage mode, and comparison
// results by name and reversed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "zelvo/basearray.h"
#include "zelvo/string.h"

namespace zelvotest
{

// A String of UTF-8 text (a failure is a test failure).
inline zelvo::String Str(const std::string& utf8)
{
    zelvo::String s;
    EXPECT_TRUE(s.SetCString(utf8.data(), zelvo::Int(utf8.size())));
    return s;
}

// The UTF-8 text of a String, every character included.
inline std::string Utf8(const zelvo::String& s)
{
    zelvo::BaseArray<zelvo::Char> bytes;
    EXPECT_TRUE(s.GetCString(bytes));
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", size_t(bytes.GetCount()));
}

// The code points a String's record holds, read character by character.
inline std::u32string CodePoints(const zelvo::String& s)
{
    const zelvo::XStringImpl* record = s.GetImpl();
    std::u32string text;
    for (zelvo::Int i = 0; i < record->Length(); ++i)
        text += record->CharAt(i);
    return text;
}

// Readable form for failure messages: quoted, printable ASCII as it is, everything else as <hex>.
template <typename TEXT> std::string Show(const TEXT& text)
{
    std::string shown;
    for (auto c : text)
    {
        zelvo::UInt32 value = zelvo::UInt32(std::make_unsigned_t<typename TEXT::value_type>(c));
        if (value >= 0x20 && value < 0x7F)
        {
            shown += char(value);
        }
        else
        {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "<%X>", unsigned(value));
            shown += hex;
        }
    }
    return "\"" + shown + "\"";
}

// The storage mode of a character width in bytes (1, 2 or 4).
inline zelvo::XSTRINGMODE ModeOfWidth(zelvo::Int width)
{
    return width == 4 ? zelvo::XSTRINGMODE::BIT32 : width == 2 ? zelvo::XSTRINGMODE::BIT16 : zelvo::XSTRINGMODE::BIT7;
}

inline const char* CompareResultName(zelvo::COMPARERESULT result)
{
    switch (result)
    {
    case zelvo::COMPARERESULT::LESS:
        return "LESS";
    case zelvo::COMPARERESULT::EQUAL:
        return "EQUAL";
    case zelvo::COMPARERESULT::GREATER:
        return "GREATER";
    default:
        return "INCOMPARABLE";
    }
}

// The result of the comparison with its operands swapped.
inline zelvo::COMPARERESULT Reversed(zelvo::COMPARERESULT result)
{
    if (result == zelvo::COMPARERESULT::LESS)
        return zelvo::COMPARERESULT::GREATER;
    if (result == zelvo::COMPARERESULT::GREATER)
        return zelvo::COMPARERESULT::LESS;
    return result;
}

} // namespace zelvotest
