// Strings to and from the tests' UTF-8 texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

} // namespace zelvotest
