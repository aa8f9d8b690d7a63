// The C-library and system allocators: the round trip table, refused sizes, failed reallocs, moves between
// heap and page mappings, blocks of one allocator freed by another, and the process allocator's counts kept by
// each thread.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "memory_test_support.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

TEST(Allocators, RoundTrip)
{
    SystemAllocator fresh;
    struct Row
    {
        const char* name;
        AllocatorBase* allocator;
    } rows[] = {
        {"c library", GetCLibraryAllocator()},
        {"system", GetSystemAllocator()},
        {"system (own object)", &fresh},
    };
    for (const Row& row : rows)
        RunAllocatorRoundTrip(row.allocator, row.name);
    EXPECT_EQ(fresh.GetAllocatedBytes(), 0) << "every block of the round trip was freed";
}

TEST(Allocators, RefusedSizes)
{
    SystemAllocator failing(FailingBackend::Get());
    FailingBackend::Reset();
    struct Row
    {
        const char* name;
        AllocatorBase* allocator;
    } rows[] = {
        {"c library", GetCLibraryAllocator()},
        {"system", GetSystemAllocator()},
        {"null", GetNullAllocator()},
    };
    for (const Row& row : rows)
    {
        if (row.allocator == GetNullAllocator())
        {
            for (UInt64 size : REFUSED_SIZES)
                EXPECT_EQ(row.allocator->Alloc(Int(size), false, nullptr), nullptr) << row.name << " " << size;
            continue;
        }
        RunAllocatorRefusedSizes(row.allocator, row.name);
    }
    // A refused size never reaches the backend, so no wrapped-around small request can succeed.
    RunAllocatorRefusedSizes(&failing, "system (counted backend)");
    EXPECT_EQ(FailingBackend::tries.load(), 1) << "only the 64-byte block reached the backend";
}

// A realloc that fails answers null and leaves the old block, its bytes and its count word as they were;
// the rows cover a heap block, a mapped block and a move between the two.
TEST(Allocators, FailedReallocKeepsBlock)
{
    SystemAllocator allocator(FailingBackend::Get());
    struct Row
    {
        Int from;
        Int to;
    } rows[] = {
        {100, 200},                   // heap grows
        {100, Int(1) << 20},          // heap to mapping
        {Int(1) << 20, 100},          // mapping to heap
        {Int(1) << 20, Int(4) << 20}, // mapping grows
    };
    for (const Row& row : rows)
    {
        const std::string name = std::to_string(row.from) + " -> " + std::to_string(row.to);
        FailingBackend::Reset();
        void* block = allocator.Alloc(row.from, false, nullptr);
        ASSERT_NE(block, nullptr) << name;
        FillPattern(block, row.from);
        SetReferenceCountWord(block, 48);
        FailingBackend::Reset(-1);
        EXPECT_EQ(allocator.Realloc(block, row.to, nullptr), nullptr) << name;
        FailingBackend::Reset();
        EXPECT_EQ(FirstPatternMismatch(block, row.from), -1) << name;
        EXPECT_EQ(ReferenceCountWord(block), 48u) << name;
        EXPECT_GE(allocator.GetBlockSize(block), row.from) << name;
        void* moved = allocator.Realloc(block, row.to, nullptr);
        ASSERT_NE(moved, nullptr) << name << " after the backend recovered";
        EXPECT_EQ(FirstPatternMismatch(moved, row.from < row.to ? row.from : row.to), -1) << name;
        EXPECT_EQ(ReferenceCountWord(moved), 48u) << name;
        allocator.Free(moved);
    }
    EXPECT_EQ(allocator.GetAllocatedBytes(), 0);
}

// Every allocator frees and measures every other allocator's block, the default hook's included.
TEST(Allocators, ForeignBlocks)
{
    SystemAllocator own;
    struct Maker
    {
        const char* name;
        void* (*make)(SystemAllocator& own);
    } makers[] = {
        {"default hook", [](SystemAllocator&) { return CoreHookDefaults::Alloc(300, false, nullptr); }},
        {"c library", [](SystemAllocator&) { return GetCLibraryAllocator()->Alloc(300, false, nullptr); }},
        {"system", [](SystemAllocator&) { return GetSystemAllocator()->Alloc(300, false, nullptr); }},
        {"own system", [](SystemAllocator& a) { return a.Alloc(300, false, nullptr); }},
        {"own system mapped", [](SystemAllocator& a) { return a.Alloc(Int(1) << 20, false, nullptr); }},
    };
    AllocatorBase* freers[] = {GetCLibraryAllocator(), GetSystemAllocator(), &own, GetNullAllocator()};
    const char* freerNames[] = {"c library", "system", "own system", "null"};
    OutputCapture capture;
    for (const Maker& maker : makers)
    {
        for (Int f = 0; f < 4; ++f)
        {
            const std::string row = std::string(maker.name) + " freed by " + freerNames[f];
            void* block = maker.make(own);
            ASSERT_NE(block, nullptr) << row;
            FillPattern(block, 300);
            EXPECT_GE(freers[f]->GetBlockSize(block), 300) << row;
            EXPECT_EQ(GetAnyBlockSize(block), freers[f]->GetBlockSize(block)) << row;
            // A realloc through another allocator moves the block over and keeps bytes and count word.
            SetReferenceCountWord(block, 32);
            void* moved = f == 3 ? block : freers[f]->Realloc(block, 600, nullptr);
            ASSERT_NE(moved, nullptr) << row;
            EXPECT_EQ(FirstPatternMismatch(moved, 300), -1) << row;
            EXPECT_EQ(ReferenceCountWord(moved), 32u) << row;
            freers[f]->Free(moved);
        }
    }
    EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
    EXPECT_EQ(own.GetAllocatedBytes(), 0);
}

// The crossing between the heap and a mapping, both ways, through Realloc.
TEST(Allocators, ReallocAcrossTheMappingLimit)
{
    SystemAllocator allocator;
    Int sizes[] = {100,
                   SystemAllocator::LARGE_BLOCK_BYTES - 32,
                   SystemAllocator::LARGE_BLOCK_BYTES,
                   Int(3) << 20,
                   64,
                   Int(2) << 20,
                   0};
    void* block = allocator.Alloc(16, false, nullptr);
    ASSERT_NE(block, nullptr);
    Int kept = 16;
    FillPattern(block, kept);
    for (Int size : sizes)
    {
        block = allocator.Realloc(block, size, nullptr);
        ASSERT_NE(block, nullptr) << size;
        Int common = kept < size ? kept : size;
        EXPECT_EQ(FirstPatternMismatch(block, common), -1) << size;
        EXPECT_GE(allocator.GetBlockSize(block), size) << size;
        FillPattern(block, size);
        kept = size;
    }
    allocator.Free(block);
    EXPECT_EQ(allocator.GetAllocatedBytes(), 0);
}

// Page memory for allocators that carve it: aligned, zeroed, counted.
TEST(Allocators, Pages)
{
    SystemAllocator allocator;
    struct Row
    {
        Int bytes;
        Int alignment;
    } rows[] = {{1, 0}, {4096, 4096}, {Int(1) << 20, Int(4) << 20}, {Int(3) << 20, Int(2) << 20}};
    for (const Row& row : rows)
    {
        const std::string name = std::to_string(row.bytes) + " aligned " + std::to_string(row.alignment);
        Int before = SystemAllocator::GetAllocatedTotal();
        void* pages = allocator.AllocatePages(row.bytes, row.alignment);
        ASSERT_NE(pages, nullptr) << name;
        Int alignment = row.alignment > 4096 ? row.alignment : 4096;
        EXPECT_EQ(reinterpret_cast<UIntPtr>(pages) % UIntPtr(alignment), 0u) << name;
        EXPECT_TRUE(AllZero(pages, row.bytes)) << name;
        EXPECT_GE(SystemAllocator::GetAllocatedTotal() - before, row.bytes) << name;
        allocator.FreePages(pages, row.bytes);
        EXPECT_EQ(SystemAllocator::GetAllocatedTotal(), before) << name;
    }
    EXPECT_EQ(allocator.AllocatePages(4096, 3000), nullptr) << "alignment not a power of two";
    EXPECT_EQ(allocator.AllocatePages(-1, 0), nullptr);
}

// The process's system allocator counts each thread's blocks in the thread's own record: its counters and the
// allocated total still answer exactly, while the thread lives, after it ended, and for blocks freed by another
// thread than the one that took them.
TEST(Allocators, ProcessAllocatorCountsEveryThread)
{
    SystemAllocator* system = GetSystemAllocator();
    struct Counts
    {
        Int total, bytes, usable, held, blocks;
    };
    auto read = [system]
    {
        AllocatorStatistics stats{};
        system->GetStatistics(&stats);
        return Counts{SystemAllocator::GetAllocatedTotal(), system->GetAllocatedBytes(), stats.bytesInUse,
                      stats.bytesHeld, stats.blocksInUse};
    };
    auto expectGrown = [&read](const Counts& before, Int charged, Int blocks, const char* when)
    {
        Counts now = read();
        EXPECT_EQ(now.total - before.total, charged) << when;
        EXPECT_EQ(now.bytes - before.bytes, charged) << when;
        EXPECT_EQ(now.held - before.held, charged) << when;
        EXPECT_EQ(now.usable - before.usable, charged - blocks * TAGGED_BLOCK_PREFIX_BYTES) << when;
        EXPECT_EQ(now.blocks - before.blocks, blocks) << when;
    };
    const Int sizes[] = {40, 1000, 300000};
    const Int charged = SystemAllocator::ChargedBytes(40) + SystemAllocator::ChargedBytes(3000) +
                        SystemAllocator::ChargedBytes(300000);
    const Counts before = read();
    void* blocks[3] = {};
    std::mutex lock;
    std::condition_variable changed;
    Int phase = 0;
    std::thread worker(
        [&]
        {
            for (Int i = 0; i < 3; ++i)
                blocks[i] = system->Alloc(sizes[i], false, nullptr);
            blocks[1] = system->Realloc(blocks[1], 3000, nullptr);
            void* passing = system->Alloc(200, true, nullptr);
            system->Free(passing);
            std::unique_lock<std::mutex> guard(lock);
            phase = 1;
            changed.notify_all();
            changed.wait(guard, [&] { return phase == 2; });
        });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return phase == 1; });
    }
    ASSERT_NE(blocks[0], nullptr);
    ASSERT_NE(blocks[1], nullptr);
    ASSERT_NE(blocks[2], nullptr);
    expectGrown(before, charged, 3, "while the thread lives");
    {
        std::lock_guard<std::mutex> guard(lock);
        phase = 2;
        changed.notify_all();
    }
    worker.join();
    expectGrown(before, charged, 3, "after the thread ended");
    for (void* block : blocks)
        system->Free(block);
    expectGrown(before, 0, 0, "freed by another thread");
}

} // namespace
