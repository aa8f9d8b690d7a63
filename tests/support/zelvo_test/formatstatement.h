// Format statements from the tests' texts: entries "key:value" separated by "|", as an option block holds them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvo/stringconversion.h"

namespace zelvotest
{

// A statement of the entries of text (an entry without ":" is under the empty key); a null text stands for no
// statement at all, so that Get answers null.
class Statement
{
public:
    explicit Statement(const char* text) : _given(text != nullptr)
    {
        if (!text)
            return;
        std::string rest(text);
        for (;;)
        {
            const size_t bar = rest.find('|');
            const std::string entry = rest.substr(0, bar);
            const size_t colon = entry.find(':');
            const std::string key = colon == std::string::npos ? "" : entry.substr(0, colon);
            const std::string value = colon == std::string::npos ? entry : entry.substr(colon + 1);
            EXPECT_TRUE(zelvo::FormatStatement::Set(_statement, key.empty() ? nullptr : key.c_str(), value.c_str()))
                << text;
            if (bar == std::string::npos)
                break;
            rest = rest.substr(bar + 1);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    const zelvo::FormatStatement* Get() const { return _given ? &_statement : nullptr; }

private:
    zelvo::FormatStatement _statement;
    bool _given;
};

} // namespace zelvotest
