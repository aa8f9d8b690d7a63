// What the Unicode tests share: code point lists written out for failure messages.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zelvo/apibase.h"

namespace unicodetest
{

// The values as four-digit (or longer) hex numbers, separated by spaces.
inline std::string Hex(const std::vector<zelvo::UInt32>& values)
{
    std::string text;
    for (zelvo::UInt32 v : values)
    {
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), "%s%04X", text.empty() ? "" : " ", v);
        text += buffer;
    }
    return text;
}

} // namespace unicodetest
