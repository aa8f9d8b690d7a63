// The create and init functions of the factory tests: they make counted blocks holding a number.
#pragma once

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/factory.h"
#include "zelvo/refcount.h"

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

} // namespace zelvotest
