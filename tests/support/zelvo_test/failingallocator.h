// What the tests of failing allocations use: an allocator that refuses one chosen request and hands out
// blocks of its backing allocator (the system allocator when none is set) otherwise, a fixture that runs the calling thread on it, an allocation hook that fails
// once on request, and a scope on the null allocator.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemallocator.h"

namespace zelvotest
{

// Refuses its failAt-th request (Alloc and Realloc counted from 1; 0 refuses none) and counts the requests. The
// blocks it hands out come from backing (null: the system allocator).
struct FailingAllocator final : zelvo::AllocatorBase
{
    zelvo::Int failAt = 0;
    zelvo::Int requests = 0;
    zelvo::AllocatorBase* backing = nullptr;

    // Refuses the n-th request from now on.
    void Arm(zelvo::Int n) { failAt = requests + n; }

    void Destroy() override {}
    // Where the refused request came from (file and name of its source place, empty when it had none).
    std::string refusedFile;
    std::string refusedName;

    void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location) override
    {
        if (++requests == failAt)
            return Refuse(location);
        return Backing()->Alloc(size, clear, location);
    }
    void* Realloc(void* block, zelvo::Int size, const zelvo::SourceLocation* location) override
    {
        if (++requests == failAt)
            return Refuse(location);
        // A block of another allocator (one made before the thread came to this allocator) moves over.
        return backing ? zelvo::ReallocAnyBlock(backing, block, size, location)
                       : zelvo::GetSystemAllocator()->Realloc(block, size, location);
    }
    void Free(void* block) override { zelvo::FreeAnyBlock(block); }
    zelvo::Int GetBlockSize(const void* block) override { return zelvo::GetAnyBlockSize(block); }
    zelvo::Int ReleaseUnused(zelvo::Bool) override { return 0; }
    void GetStatistics(zelvo::AllocatorStatistics*) override {}
    zelvo::Bool MergeInto(zelvo::AllocatorBase*) override { return true; }
    zelvo::Bool EnumerateBlocks(zelvo::AllocatorBlockCallback, void*) override { return false; }

private:
    zelvo::AllocatorBase* Backing() const { return backing ? backing : zelvo::GetSystemAllocator(); }
    void* Refuse(const zelvo::SourceLocation* location)
    {
        refusedFile = location && location->file ? location->file : "";
        refusedName = location && location->name ? location->name : "";
        return nullptr;
    }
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

// While it lives, the allocation number `failing` from now on (1 = the next one) answers null; every other
// allocation goes to the hook that was there before.
class FailingAllocation
{
public:
    explicit FailingAllocation(int failing) : _previous(zelvo::g_coreHooks.alloc.load())
    {
        Previous() = _previous;
        Countdown().store(failing - 1);
        zelvo::g_coreHooks.alloc.store(&Alloc);
    }
    ~FailingAllocation() { zelvo::g_coreHooks.alloc.store(_previous); }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // Whether the failing allocation was reached.
    static bool Failed() { return Countdown().load() < 0; }

private:
    static void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location)
    {
        if (Countdown().fetch_sub(1) == 0)
            return nullptr;
        return Previous()(size, clear, location);
    }
    static std::atomic<int>& Countdown()
    {
        static std::atomic<int> countdown{-1};
        return countdown;
    }
    static zelvo::CoreHooks::AllocFn& Previous()
    {
        static zelvo::CoreHooks::AllocFn previous = nullptr;
        return previous;
    }

    zelvo::CoreHooks::AllocFn _previous;
};

// Puts in, for its lifetime or until Restore, a core allocation hook that refuses every request of a thread while
// that thread has called Refuse(true), and hands the other requests to the hook it replaced.
class ThreadRefusalHook
{
public:
    ThreadRefusalHook() { Previous() = zelvo::g_coreHooks.alloc.exchange(&Alloc); }
    ~ThreadRefusalHook() { Restore(); }
    ThreadRefusalHook(const ThreadRefusalHook&) = delete;
    ThreadRefusalHook& operator=(const ThreadRefusalHook&) = delete;

    void Restore()
    {
        if (_installed)
            zelvo::g_coreHooks.alloc.store(Previous());
        _installed = false;
    }
    // Whether the calling thread's requests are refused.
    static void Refuse(bool on) { Refusing() = on; }

private:
    static bool& Refusing()
    {
        static thread_local bool refusing = false;
        return refusing;
    }
    static zelvo::CoreHooks::AllocFn& Previous()
    {
        static zelvo::CoreHooks::AllocFn previous = nullptr;
        return previous;
    }
    static void* Alloc(zelvo::Int size, zelvo::Bool clear, const zelvo::SourceLocation* location)
    {
        return Refusing() ? nullptr : Previous()(size, clear, location);
    }

    bool _installed = true;
};

// Switches the calling thread to the null allocator for one scope.
struct NoMemory
{
    NoMemory() { EXPECT_TRUE(zelvo::EnableNullAllocator()); }
    ~NoMemory() { EXPECT_TRUE(zelvo::DisableNullAllocator()); }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

} // namespace zelvotest
