// One way for the suites to check a failure: the result failed with an error of the kind and, when a message
// is given, exactly that message. Reads the error through the kernel's accessors, so it keeps working however
// the error objects are made.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvo/errorbase.h"
#include "zelvo/result.h"

namespace zelvotest
{

inline ::testing::AssertionResult ErrorMatches(const zelvo::Error& error, zelvo::CORE_ERROR kind, const char* message)
{
    if (!error)
        return ::testing::AssertionFailure() << "no error";
    if (zelvo::GetErrorKind(error) != kind)
        return ::testing::AssertionFailure() << "error kind " << int(zelvo::GetErrorKind(error)) << ", expected "
                                             << int(kind) << " (message \"" << zelvo::GetErrorMessage(error) << "\")";
    if (message != nullptr)
    {
        const char* actual = zelvo::GetErrorMessage(error);
        if (std::string(actual ? actual : "") != message)
            return ::testing::AssertionFailure() << "message \"" << (actual ? actual : "") << "\", expected \""
                                                 << message << "\"";
    }
    return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult ErrorMatches(const zelvo::Result<T>& result, zelvo::CORE_ERROR kind, const char* message)
{
    if (result)
        return ::testing::AssertionFailure() << "the operation succeeded";
    return ErrorMatches(result.GetError(), kind, message);
}

// The result failed with an error whose message begins with start (of any kind: an IO error adds its Url).
template <typename T>
::testing::AssertionResult ErrorMessageStarts(const zelvo::Result<T>& result, const char* start)
{
    if (result)
        return ::testing::AssertionFailure() << "the operation succeeded";
    const char* actual = zelvo::GetErrorMessage(result.GetError());
    if (std::string(actual ? actual : "").rfind(start, 0) != 0)
        return ::testing::AssertionFailure() << "message \"" << (actual ? actual : "") << "\", expected it to begin \""
                                             << start << "\"";
    return ::testing::AssertionSuccess();
}

} // namespace zelvotest

// ExpectError(result, CORE_ERROR::ILLEGAL_ARGUMENT, "Split symbol missing."); nullptr for "any message".
#define ExpectError(result, kind, message) EXPECT_TRUE(::zelvotest::ErrorMatches((result), (kind), (message)))
// ExpectErrorStart(result, "Couldn't open file.").
#define ExpectErrorStart(result, start) EXPECT_TRUE(::zelvotest::ErrorMessageStarts((result), (start)))
