// The create and init functions of the factory tests: they make counted blocks holding a number.
#pragma once

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/factory.h"
#include "zelvo/refcount.h"
#include "zelvo_test/expecterror.h"

namespace zelvotest
{

// How often CountingRelease ran.
inline zelvo::Int g_releases = 0;

inline void CountingRelease(void* made)
{
    ++g_releases;
    (void)zelvo::ReleaseCountedBlock(made);
}

// A counted block holding the user data's number (0 without) plus the argument count.
inline zelvo::Result<void*> MakeNumber(void* userData, const zelvo::FactoryRecord*, zelvo::FactoryArguments arguments)
{
    auto* block = static_cast<zelvo::Int*>(zelvo::HookAlloc(16, true, nullptr));
    if (!block)
        return zelvo::CreateOutOfMemoryError(zelvo::SourceLocation{});
    zelvo::SetReferenceCountWord(block, zelvo::REFERENCE_ONE);
    *block = (userData ? *static_cast<zelvo::Int*>(userData) : 0) + arguments.GetCount();
    return static_cast<void*>(block);
}

// Adds the first argument to the number; a negative one fails with "negative".
inline zelvo::Result<void> InitNumber(void*, void* made, zelvo::FactoryArguments arguments)
{
    if (arguments.GetCount() > 0 && *static_cast<const zelvo::Int*>(arguments[0]) < 0)
        return zelvo::IllegalArgumentErrorWithMessage(zelvo::SourceLocation{}, "negative");
    *static_cast<zelvo::Int*>(made) += arguments.GetCount() > 0 ? *static_cast<const zelvo::Int*>(arguments[0]) : 0;
    return zelvo::OK;
}

// Runs a factory of MakeNumber and InitNumber over the user data 1000 (with CountingRelease): argument 5 makes
// 1006 and releases nothing; -1 fails with the init's own error and releases what was made once.
inline void ExpectCreateAndInit(const zelvo::FactoryRef& factory)
{
    struct Row
    {
        zelvo::Int argument;
        zelvo::Bool ok;
        zelvo::Int value;
        zelvo::Int releases;
    } rows[] = {{5, true, 1006, 0}, {-1, false, 0, 1}};
    for (const Row& row : rows)
    {
        g_releases = 0;
        const void* const arguments[] = {&row.argument};
        zelvo::Result<void*> made = zelvo::Factory::Create(factory, zelvo::FactoryArguments(arguments));
        EXPECT_EQ(made.IsOk(), row.ok) << "argument " << row.argument;
        EXPECT_EQ(g_releases, row.releases) << "argument " << row.argument;
        if (made)
        {
            EXPECT_EQ(*static_cast<zelvo::Int*>(made.GetValue()), row.value);
            EXPECT_TRUE(zelvo::ReleaseCountedBlock(made.GetValue()));
        }
        else
        {
            ExpectError(made, zelvo::CORE_ERROR::ILLEGAL_ARGUMENT, "negative");
        }
    }
}

} // namespace zelvotest
