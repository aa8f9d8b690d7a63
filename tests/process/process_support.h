// What the process suites share: Urls from text, error texts and codes, and the stream openers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/iostream.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/string.h"
#include "zelvo/url.h"
#include "zelvo_test/stringtext.h"

namespace proctest
{

using zelvotest::Utf8;
inline std::string Text(const zelvo::String& text)
{
    return Utf8(text);
}

inline zelvo::Url UrlOf(const std::string& text)
{
    zelvo::Result<zelvo::Url> url = zelvo::Url::FromString(zelvo::StringFromCString(text.c_str()));
    EXPECT_TRUE(url) << text;
    return url ? url.GetValue() : zelvo::Url();
}

// A pipe Url, with PIPE_CREATE set when server.
inline zelvo::Url PipeUrl(const std::string& text, bool server)
{
    zelvo::Url url = UrlOf(text);
    if (server)
    {
        EXPECT_TRUE(zelvo::SetPipeCreate(url, true));
    }
    return url;
}

inline std::string MessageOf(const zelvo::Error& error)
{
    const char* message = zelvo::GetErrorMessage(error);
    return message ? message : "";
}

// The code of an error's SystemError cause (-1 without one).
inline zelvo::Int64 CauseCode(const zelvo::Error& error)
{
    const zelvo::Error cause = zelvo::GetErrorCause(error);
    return cause ? zelvo::GetErrorObjectCode(cause) : -1;
}

inline std::string ReadAll(const zelvo::InputStreamRef& stream)
{
    std::string all;
    char buffer[256];
    for (;;)
    {
        zelvo::Result<zelvo::Int64> got = stream.ReadEOS(buffer, sizeof(buffer));
        if (!got || got.GetValue() == 0)
            return all;
        all.append(buffer, size_t(got.GetValue()));
    }
}

} // namespace proctest
