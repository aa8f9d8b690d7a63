// An allocator for the tests of failing allocations: it refuses one chosen request and hands out system-allocator
// blocks otherwise, and a fixture that runs the calling thread on it.
#pragma once

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/systemallocator.h"

namespace zelvotest
{

// Refuses its failAt-th request (Alloc and Realloc counted from 1; 0 refuses none) and counts the requests.
struct FailingAllocator final : zelvo::AllocatorBase
{
    zelvo::Int failAt = 0;
    zelvo::Int requests = 0;

    // Refuses the n-th request from now on.
    void Arm(zelvo::Int n) { failAt = requests + n; }

    void Destroy() override {}
    void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location) override
    {
        return ++requests == failAt ? nullptr : zelvo::GetSystemAllocator()->Alloc(size, clear, location);
    }
    void* Realloc(void* block, zelvo::Int size, const zelvo::SourceLocation* location) override
    {
        return ++requests == failAt ? nullptr : zelvo::GetSystemAllocator()->Realloc(block, size, location);
    }
    void Free(void* block) override { zelvo::FreeAnyBlock(block); }
    zelvo::Int GetBlockSize(const void* block) override { return zelvo::GetAnyBlockSize(block); }
    zelvo::Int ReleaseUnused(zelvo::Bool) override { return 0; }
    void GetStatistics(zelvo::AllocatorStatistics*) override {}
    zelvo::Bool MergeInto(zelvo::AllocatorBase*) override { return true; }
    zelvo::Bool EnumerateBlocks(zelvo::AllocatorBlockCallback, void*) override { return false; }
};

// Runs the calling thread on a FailingAllocator (the memory globals without the object system).
class FailingAllocatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zelvo::InitMemoryGlobals(false, true, false));
        zelvo::UseAllocatorForThread(&_allocator);
        ASSERT_EQ(zelvo::GetThreadAllocator(), &_allocator);
    }
    void TearDown() override { zelvo::FreeMemoryGlobals(nullptr); }

    FailingAllocator _allocator;
};

} // namespace zelvotest
