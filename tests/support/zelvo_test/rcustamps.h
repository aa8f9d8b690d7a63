// What the tests of threads without an RCU stamp use: a scope in which the stamp pool can hand out no stamp,
// because every allocation of the RCU layer fails and the stamps it still had are held by the scope.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corercu.h"
#include "zelvo/corehooks.h"

namespace zelvotest
{

class NoRCUStamps
{
public:
    NoRCUStamps() : _previous(zelvo::g_coreHooks.alloc.load())
    {
        Previous() = _previous;
        zelvo::g_coreHooks.alloc.store(&Alloc);
        // The free list and the rest of the last block need no memory: take them all.
        zelvo::RCUStamp* stamp = nullptr;
        while (zelvo::AcquireRCUStamp(zelvo::GetRCUStampPool(), &stamp))
            _held.push_back(stamp);
        EXPECT_LE(_held.size(), 4096u);
    }
    ~NoRCUStamps()
    {
        zelvo::g_coreHooks.alloc.store(_previous);
        for (zelvo::RCUStamp* stamp : _held)
            zelvo::ReleaseRCUStamp(stamp);
    }
    NoRCUStamps(const NoRCUStamps&) = delete;
    NoRCUStamps& operator=(const NoRCUStamps&) = delete;

private:
    static void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location)
    {
        if (location && location->file && std::strcmp(location->file, "corercu") == 0)
            return nullptr;
        return Previous()(size, clear, location);
    }
    static zelvo::CoreHooks::AllocFn& Previous()
    {
        static zelvo::CoreHooks::AllocFn previous = nullptr;
        return previous;
    }
    zelvo::CoreHooks::AllocFn _previous;
    std::vector<zelvo::RCUStamp*> _held;
};

} // namespace zelvotest
