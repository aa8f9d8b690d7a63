// Crash mode: once a thread has entered crash handling, the system allocator frees nothing and measures
// nothing, and every thread allocates from the shared system allocator; with the switch cleared all is as
// before. Its own executable, because entering crash handling cannot be undone in a process.
#include <thread>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "zelvo/allocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

TEST(CrashMode, SystemAllocatorAndThreadSlot)
{
    ASSERT_TRUE(InitMemoryGlobals(false, true, true));
    SystemAllocator allocator;
    void* block = allocator.Alloc(200, false, nullptr);
    ASSERT_NE(block, nullptr);
    FillPattern(block, 200);
    AllocatorBase* normal = GetThreadAllocator();
    EXPECT_EQ(normal, GetCLibraryAllocator());

    // The configuration value alone does not count.
    g_inCrashhandler = true;
    EXPECT_FALSE(IsMemoryCrashMode());
    EXPECT_EQ(GetThreadAllocator(), normal);
    g_inCrashhandler = false;

    // Entered on a thread of its own, so that this thread keeps locking normally.
    std::thread([] { EnterCrashHandlerThread(); }).join();
    ASSERT_TRUE(IsMemoryCrashMode());
    struct Row
    {
        const char* name;
        AllocatorBase* (*get)();
    } rows[] = {{"this thread", [] { return GetThreadAllocator(); }},
                {"another thread", []
                 {
                     AllocatorBase* seen = nullptr;
                     std::thread([&] { seen = GetThreadAllocator(); }).join();
                     return seen;
                 }}};
    for (const Row& row : rows)
        EXPECT_EQ(row.get(), GetSystemAllocator()) << row.name;
    EXPECT_EQ(allocator.GetBlockSize(block), 0);
    Int held = allocator.GetAllocatedBytes();
    allocator.Free(block);
    EXPECT_EQ(allocator.GetAllocatedBytes(), held) << "nothing was freed";
    EXPECT_EQ(FirstPatternMismatch(block, 200), -1) << "the block is still there";
    // Allocation still works in crash mode, through the system allocator.
    void* during = System::Alloc(64, ZELVO_SOURCE_LOCATION);
    ASSERT_NE(during, nullptr);
    EXPECT_EQ(FindBlockAllocator(during), GetSystemAllocator());

    g_inCrashhandler = false;
    EXPECT_FALSE(IsMemoryCrashMode());
    EXPECT_EQ(GetThreadAllocator(), normal);
    EXPECT_GE(allocator.GetBlockSize(block), 200);
    allocator.Free(block);
    EXPECT_EQ(allocator.GetAllocatedBytes(), 0);
    System::Free(during);
    RunAllocatorRoundTrip(GetSystemAllocator(), "system after crash mode");
    FreeMemoryGlobals(nullptr);
}

} // namespace
