// The memory globals: the models, blocks that cross the memory start and shutdown, the null allocator per
// thread, the main allocator and the thread slot, the System memory entry points with their checks, and the
// physical memory size.
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_roundtrip.h"
#include "memory_test_support.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

// Starts and ends the memory models repeatedly in one process and checks which allocator serves a
// thread before, during and after a model. Model, hooks, main thread and physical memory source
// are process-wide, while the null allocator and the count of refusals belong to a thread; the
// tests start threads to tell these apart and read their results after a join or a latch.
// RecordingAllocator, the weak-reference hook and the destructor write to one log, which makes the
// order of steps in a free visible. TearDown ends a model that a test left running, since the next
// InitMemoryGlobals would be refused otherwise.
const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

// Fixed physical memory facts, so that the available memory does not move between two calls.
const PosixMemoryInfoSource FIXED_INFO{[](Int* b) { return *b = Int(8) << 30, true; },
                                       [](Int* b) { return *b = Int(3) << 30, true; },
                                       [](Int* b) { return *b = -1, true; }};

// There is no SetUp: a test begins without a model and starts the one it needs, or uses memory
// before the start on purpose. TearDown brings that state back.
class MemoryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // DisableNullAllocator answers true when it switched the allocator off, so the loop ends
        // at the first false. Left on, it would carry over to the next test on this thread, even
        // across a new Init.
        while (DisableNullAllocator())
        {
        }
        FreeMemoryGlobals(nullptr);
        SetMemoryThreshold(0);
        g_memoryServices.clearWeakReferences.store(&MemoryServiceDefaults::ClearWeakReferences);
    }
};

// The flags choose the model; the debug model is refused with one critical line.
TEST_F(MemoryTest, Models)
{
    struct Row
    {
        // The flags in the order InitMemoryGlobals takes them. With debug and c both set, the
        // debug model wins.
        Bool debug, c, main;
        Bool ok;
        MEMORY_MODEL model;
        Int criticalLines;
    } rows[] = {
        {false, false, true, true, MEMORY_MODEL::RELEASE, 0},  {false, true, true, true, MEMORY_MODEL::C, 0},
        {false, false, false, true, MEMORY_MODEL::RELEASE, 0}, {false, true, false, true, MEMORY_MODEL::C, 0},
        {true, false, true, true, MEMORY_MODEL::DEBUG, 0},     {true, true, true, true, MEMORY_MODEL::DEBUG, 0},
    };
    for (const Row& row : rows)
    {
        const std::string name = std::string("debug ") + (row.debug ? "1" : "0") + " c " + (row.c ? "1" : "0") +
                                 " main " + (row.main ? "1" : "0");
        OutputCapture capture;
        EXPECT_EQ(InitMemoryGlobals(row.debug, row.c, row.main), row.ok) << name;
        EXPECT_EQ(capture.Count("CRITICAL: "), row.criticalLines) << name;
        EXPECT_EQ(capture.Lines().size(), size_t(row.criticalLines)) << name;
        EXPECT_EQ(GetMemoryModel(), row.model) << name;
        EXPECT_EQ(IsMemoryInitialized(), row.ok) << name;
        if (row.ok)
        {
            EXPECT_FALSE(InitMemoryGlobals(row.debug, row.c, row.main)) << name << ": already initialised";
            // With main false no thread is the main one, and the id is 0.
            EXPECT_EQ(GetMainThreadId(), row.main ? CurrentAllocatorThreadId() : 0) << name;
            if (row.main)
            {
                EXPECT_EQ(GetMainAllocator(), GetThreadAllocator()) << name;
            }
            else if (row.model == MEMORY_MODEL::RELEASE)
            {
                // The starting thread has an allocator of its own, and it is not the main one.
                EXPECT_NE(GetMainAllocator(), GetThreadAllocator()) << name;
                EXPECT_EQ(GetMainAllocator(), GetSharedAllocator()) << name;
            }
            // The C model answers with the C library's allocator, whereas the release model gives
            // a thread its own. Rows with debug are left out because debug wins over c.
            if (row.c && !row.debug)
            {
                EXPECT_EQ(GetThreadAllocator(), GetCLibraryAllocator()) << name;
            }
            // Every model allocates through the hook and System alike.
            void* block = HookAlloc(40, true, nullptr);
            ASSERT_NE(block, nullptr) << name;
            EXPECT_TRUE(AllZero(block, 40)) << name;
            HookFree(block);
        }
        FreeMemoryGlobals(nullptr);
        EXPECT_FALSE(IsMemoryInitialized()) << name;
        EXPECT_EQ(GetMemoryModel(), MEMORY_MODEL::NONE) << name;
    }
}

// Another thread becomes the main one.
TEST_F(MemoryTest, UpdateMainThreadAllocator)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, false));
    EXPECT_EQ(GetMainThreadId(), 0u) << "the starting thread is not the main one";
    // Two steps: checked tells this thread that the results are in, and done keeps the other
    // thread alive, because it stops being the main one when it ends.
    std::latch checked(1);
    std::latch done(1);
    UInt64 otherId = 0;
    Bool mainIsOthers = false;
    std::thread other(
        [&]
        {
            UpdateMainThreadAllocator();
            otherId = CurrentAllocatorThreadId();
            mainIsOthers = GetMainAllocator() == GetThreadAllocator();
            checked.count_down();
            done.wait();
        });
    // After the latch otherId and mainIsOthers can be read without a lock: both were written
    // before count_down.
    checked.wait();
    EXPECT_EQ(GetMainThreadId(), otherId);
    EXPECT_NE(GetMainThreadId(), CurrentAllocatorThreadId());
    EXPECT_TRUE(mainIsOthers);
    // This thread's blocks go back through the other thread's allocator, which accepts them.
    void* block = System::Alloc(100, HERE);
    ASSERT_NE(block, nullptr);
    System::Free(block);
    done.count_down();
    other.join();
    // The main thread ended: its allocator was merged, and the shared one frees from now on.
    EXPECT_EQ(GetMainThreadId(), 0u);
    EXPECT_EQ(GetMainAllocator(), GetSharedAllocator());
    block = System::Alloc(100, HERE);
    System::Free(block);
    ReleaseThreadAllocator(nullptr);
}

// The round trip and the refused sizes through each model's thread allocator and the System entry points.
TEST_F(MemoryTest, ModelsRoundTripAndRefusedSizes)
{
    for (Bool c : {false, true})
    {
        const char* name = c ? "c model" : "release model";
        ASSERT_TRUE(InitMemoryGlobals(false, c, true)) << name;
        RunAllocatorRoundTrip(GetThreadAllocator(), name);
        RunAllocatorRefusedSizes(GetThreadAllocator(), name);
        void* block = System::Alloc(64, HERE);
        ASSERT_NE(block, nullptr) << name;
        // The list is unsigned and the sizes are cast to Int, so a value above Int's maximum
        // arrives as a negative size. No entry point may return a block for these sizes.
        for (UInt64 size : REFUSED_SIZES)
        {
            EXPECT_EQ(System::Alloc(Int(size), HERE), nullptr) << name << " " << size;
            EXPECT_EQ(System::AllocClear(Int(size), HERE), nullptr) << name << " " << size;
            EXPECT_EQ(System::Realloc(nullptr, Int(size), HERE), nullptr) << name << " " << size;
            // A refused Realloc leaves the old block with the caller, which is why the same block
            // serves the next size and is freed after the loop.
            EXPECT_EQ(System::Realloc(block, Int(size), HERE), nullptr) << name << " " << size;
        }
        System::Free(block);
        FreeMemoryGlobals(nullptr);
    }
}

// Blocks cross the memory start and shutdown in both directions without a line.
TEST_F(MemoryTest, BlocksAcrossStartAndShutdown)
{
    for (Bool c : {false, true})
    {
        const char* name = c ? "c model" : "release model";
        // Covers the complete iteration, so a line at the start, at the shutdown or at a late free
        // fails the test.
        OutputCapture capture;
        EXPECT_FALSE(IsMemoryInitialized()) << name;
        void* early[] = {HookAlloc(24, false, nullptr), HookAlloc(Int(1) << 20, true, nullptr),
                         System::Alloc(300, HERE), System::Alloc(Int(2) << 20, HERE)};
        for (void* block : early)
            ASSERT_NE(block, nullptr) << name;
        ASSERT_TRUE(InitMemoryGlobals(false, c, true)) << name;
        void* late[] = {HookAlloc(24, false, nullptr), System::Alloc(100, HERE), System::AllocClear(5000, HERE),
                        System::Alloc(Int(3) << 20, HERE)};
        for (void* block : late)
            ASSERT_NE(block, nullptr) << name;
        // Early blocks: freed and resized by the running model.
        EXPECT_GE(System::GetAllocSize(early[0]), 24) << name;
        HookFree(early[0]);
        // Crosses the entry points: a block from the hook goes back through System, and early[3]
        // goes the other way.
        System::Free(early[1]);
        early[2] = System::Realloc(early[2], 600, HERE);
        ASSERT_NE(early[2], nullptr) << name;
        System::Free(early[2]);
        HookFree(early[3]);
        FreeMemoryGlobals(nullptr);
        EXPECT_FALSE(IsMemoryInitialized()) << name;
        // Blocks of the ended model: freed by the fallback and by the default hook (at-exit destructors).
        EXPECT_GE(HookBlockSize(late[1]), 100) << name;
        HookFree(late[0]);
        System::Free(late[1]);
        // Shrinks from 5000 to 10 bytes with no model running; the fallback has to cope with a
        // block of the ended one.
        late[2] = System::Realloc(late[2], 10, HERE);
        ASSERT_NE(late[2], nullptr) << name;
        CoreHookDefaults::Free(late[2]);
        System::Free(late[3]);
        EXPECT_TRUE(capture.Lines().empty()) << name << ": " << capture.Lines().front();
    }
}

// after the shutdown the fallback answers on every thread.
TEST_F(MemoryTest, FallbackAfterShutdown)
{
    EXPECT_EQ(GetThreadAllocator(), GetSystemAllocator());
    ASSERT_TRUE(InitMemoryGlobals(false, true, true));
    EXPECT_NE(GetThreadAllocator(), GetSystemAllocator());
    FreeMemoryGlobals(nullptr);
    FreeMemoryGlobals(nullptr); // a second shutdown does nothing
    EXPECT_EQ(GetThreadAllocator(), GetSystemAllocator());
    EXPECT_EQ(GetMainAllocator(), GetSystemAllocator());
    AllocatorBase* other = nullptr;
    std::thread([&] { other = GetThreadAllocator(); }).join();
    EXPECT_EQ(other, GetSystemAllocator());
    EXPECT_EQ(g_coreHooks.alloc.load(), &CoreHookDefaults::Alloc) << "the hook is back at its default";
}

// The null allocator is per thread.
TEST_F(MemoryTest, NullAllocator)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    void* before = System::Alloc(32, HERE);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(IsNullAllocatorEnabled());
    // The answer tells whether the call changed anything. The switch does not count its calls:
    // after two enables one disable turns it off, and the second disable returns false.
    EXPECT_TRUE(EnableNullAllocator());
    EXPECT_FALSE(EnableNullAllocator());
    EXPECT_TRUE(IsNullAllocatorEnabled());
    EXPECT_EQ(System::Alloc(32, HERE), nullptr);
    EXPECT_EQ(System::AllocClear(32, HERE), nullptr);
    EXPECT_EQ(System::Realloc(nullptr, 32, HERE), nullptr);
    // The refused Realloc must not free the old block; its size is read next and it is freed
    // further down.
    EXPECT_EQ(System::Realloc(before, 64, HERE), nullptr);
    EXPECT_GE(System::GetAllocSize(before), 32) << "sizes of real blocks still work";
    // Another thread allocates normally meanwhile.
    Bool otherNull = true;
    void* otherBlock = nullptr;
    std::thread(
        [&]
        {
            otherNull = IsNullAllocatorEnabled();
            otherBlock = System::Alloc(32, HERE);
        })
        .join();
    EXPECT_FALSE(otherNull);
    EXPECT_NE(otherBlock, nullptr);
    // Freed while the null allocator is on for this thread: it refuses new memory, not the return
    // of blocks.
    System::Free(otherBlock);
    System::Free(before); // frees still work
    EXPECT_TRUE(DisableNullAllocator());
    EXPECT_FALSE(DisableNullAllocator());
    EXPECT_FALSE(IsNullAllocatorEnabled());
    void* after = System::Alloc(32, HERE);
    EXPECT_NE(after, nullptr);
    System::Free(after);

    // Two threads enabling at once both switch; a thread that ends with it on leaves its blocks valid.
    std::latch start(2);
    void* kept[2] = {nullptr, nullptr};
    Bool enabled[2] = {false, false};
    Bool refused[2] = {false, false};
    std::vector<std::thread> threads;
    for (Int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Taken before the latch, since the thread gets nothing once its null allocator is
                // on.
                kept[t] = System::Alloc(48, HERE);
                start.arrive_and_wait();
                enabled[t] = EnableNullAllocator();
                refused[t] = System::Alloc(8, HERE) == nullptr;
            });
    for (std::thread& thread : threads)
        thread.join();
    for (Int t = 0; t < 2; ++t)
    {
        EXPECT_TRUE(enabled[t]) << "thread " << t;
        EXPECT_TRUE(refused[t]) << "thread " << t;
        ASSERT_NE(kept[t], nullptr) << "thread " << t;
        std::memset(kept[t], 0x5A, 48);
        System::Free(kept[t]);
    }
    EXPECT_FALSE(IsNullAllocatorEnabled()) << "this thread was not touched";
    ReleaseThreadAllocator(nullptr);
}

// Every entry point counts the calling thread's refused allocations (a size of 0 is no request); a watch sees them,
// and another thread's refusals are its own.
TEST_F(MemoryTest, RefusedAllocationsAreCounted)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    void* block = System::Alloc(32, HERE);
    ASSERT_NE(block, nullptr);
    // Taken as a baseline and not assumed to be 0: the count belongs to the thread, and earlier
    // tests may have raised it.
    const UInt64 start = GetRefusedAllocationCount();
    const RefusedAllocationWatch watch;
    EXPECT_FALSE(watch.Seen()) << "a granted block is no refusal";
    ASSERT_TRUE(EnableNullAllocator());
    EXPECT_EQ(System::Alloc(0, HERE), nullptr);
    EXPECT_EQ(GetRefusedAllocationCount(), start);
    const struct
    {
        const char* name;
        void* (*request)(void* block);
    } requests[] = {
        {"Alloc", [](void*) { return System::Alloc(32, HERE); }},
        {"AllocClear", [](void*) { return System::AllocClear(32, HERE); }},
        {"Realloc", [](void* b) { return System::Realloc(b, 64, HERE); }},
        {"hook", [](void*) { return HookAlloc(32, false, &HERE); }},
    };
    UInt64 expected = start;
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.request(block), nullptr) << request.name;
        // Exactly one step per request, so the four entry points end at start + 4. Two steps would
        // mean that one refusal is counted again on its way through another layer.
        EXPECT_EQ(GetRefusedAllocationCount(), ++expected) << request.name;
    }
    EXPECT_TRUE(watch.Seen());
    UInt64 otherBefore = 1;
    UInt64 otherAfter = 0;
    std::thread(
        [&]
        {
            otherBefore = GetRefusedAllocationCount();
            System::Free(System::Alloc(16, HERE));
            otherAfter = GetRefusedAllocationCount();
        })
        .join();
    EXPECT_EQ(otherBefore, otherAfter);
    EXPECT_TRUE(DisableNullAllocator());
    EXPECT_EQ(GetRefusedAllocationCount(), expected);
    System::Free(block);
}

// Kinds 3 and 4 of MemoryDiagnostics and the null allocator before memory starts.
TEST_F(MemoryTest, NullAllocatorWithoutMemory)
{
    // The switch works on the thread without a model, so it can be set before the first Init and
    // survives it.
    EXPECT_TRUE(EnableNullAllocator());
    EXPECT_EQ(System::Alloc(8, HERE), nullptr);
    ASSERT_TRUE(InitMemoryGlobals(false, true, true));
    EXPECT_EQ(System::Alloc(8, HERE), nullptr) << "stays on across the start";
    EXPECT_TRUE(DisableNullAllocator());
    void* block = System::Alloc(8, HERE);
    EXPECT_NE(block, nullptr);
    System::Free(block);
}

// An allocator that records what happens to it; blocks come from the system allocator.
struct RecordingAllocator final : AllocatorBase
{
    std::vector<std::string>* log;
    explicit RecordingAllocator(std::vector<std::string>* target) : log(target) {}
    // Nothing to do: the tests keep the instance on the stack, so the allocator must not delete
    // itself.
    void Destroy() override {}
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override
    {
        return GetSystemAllocator()->Alloc(size, clear, location);
    }
    void* Realloc(void* block, Int size, const SourceLocation* location) override
    {
        log->push_back("realloc");
        return GetSystemAllocator()->Realloc(block, size, location);
    }
    void Free(void* block) override
    {
        log->push_back("free");
        FreeAnyBlock(block);
    }
    Int GetBlockSize(const void* block) override { return GetAnyBlockSize(block); }
    // Two answers that tell the argument apart: the row for kind 5 expects 12345, so that kind
    // must have asked for a full collection.
    Int ReleaseUnused(Bool collectAll) override { return collectAll ? 12345 : 1; }
    void GetStatistics(AllocatorStatistics* stats) override
    {
        stats->bytesInUse += 1000;
        stats->bytesHeld += 3000;
    }
    Bool MergeInto(AllocatorBase*) override { return true; }
    Bool EnumerateBlocks(AllocatorBlockCallback, void*) override { return false; }
};

std::vector<std::string> g_log;
// What the weak hook answers next: true lets the free go on, false keeps the block.
Bool g_weakAnswer = true;
Bool RecordingWeakHook(void* block)
{
    g_log.push_back("weak");
    // The mark goes only with a true answer. After a refusal it stays set, and the tests check for
    // that.
    if (g_weakAnswer)
        SetWeakReferenceMark(block, false);
    return g_weakAnswer;
}
void RecordingDestructor(void*)
{
    g_log.push_back("destructor");
}

// The MemoryDiagnostics table, through a custom allocator that is the main one.
TEST_F(MemoryTest, MemoryDiagnostics)
{
    // Fixes the available memory at 3 GiB for exact comparison. The previous source goes back at
    // the end of the test, because PhysicalMemorySize asserts that none is installed.
    const PosixMemoryInfoSource* previous = PosixSetMemoryInfoSource(&FIXED_INFO);
    ASSERT_TRUE(InitMemoryGlobals(false, true, false));
    RecordingAllocator recording(&g_log);
    // Order matters: UpdateMainThreadAllocator makes the calling thread's current allocator the
    // main one, so the recording allocator has to be in place first.
    UseAllocatorForThread(&recording);
    UpdateMainThreadAllocator();
    ASSERT_EQ(GetMainAllocator(), &recording);
    ASSERT_EQ(GetThreadAllocator(), &recording);
    Int inUse = GetMemoryStatistics(false, nullptr);
    Int held = 0;
    (void)GetMemoryStatistics(false, &held);
    ASSERT_GE(inUse, 1000);
    struct Row
    {
        // The rows depend on their order, as kinds 3 and 4 switch the null allocator: 3 gives 1,
        // then 0 when it is on already, and 4 does the same for switching it off. An unknown kind
        // such as 42 answers like 0.
        Int kind;
        Int result;
        Bool writesTotal;
    } rows[] = {
        {-1, 0, false}, {0, inUse, true}, {1, inUse, true}, {2, inUse, true},  {3, 1, false},
        {3, 0, false},  {4, 1, false},    {4, 0, false},    {5, 12345, false}, {42, inUse, true},
    };
    for (const Row& row : rows)
    {
        // -7 marks a value that was not written: kinds -1, 3, 4 and 5 must leave the total alone,
        // whereas the available memory is written in every row.
        Int total = -7;
        Int available = -7;
        EXPECT_EQ(System::MemoryDiagnostics(row.kind, &total, &available), row.result) << "kind " << row.kind;
        EXPECT_EQ(total, row.writesTotal ? held : -7) << "kind " << row.kind;
        EXPECT_EQ(available, Int(3) << 30) << "kind " << row.kind;
    }
    EXPECT_EQ(System::MemoryDiagnostics(-1, nullptr, nullptr), 0) << "without pointers";
    EXPECT_EQ(System::MemoryDiagnostics(0, nullptr, nullptr), inUse) << "without pointers";
    // With a threshold the answer is what remains up to it: 100 bytes above the current total
    // leaves 100, far below the 3 GiB of the source.
    SetMemoryThreshold(SystemAllocator::GetAllocatedTotal() + 100);
    Int available = 0;
    EXPECT_EQ(System::MemoryDiagnostics(-1, nullptr, &available), 0);
    EXPECT_EQ(available, 100);
    EXPECT_FALSE(AddMemoryObserver(
        3, [](void*) {}, nullptr, nullptr));
    PosixSetMemoryInfoSource(previous);
}

// The weak-reference check comes first; a false answer keeps the block.
TEST_F(MemoryTest, FreeChecksWeakReferences)
{
    ASSERT_TRUE(InitMemoryGlobals(false, true, false));
    RecordingAllocator recording(&g_log);
    UseAllocatorForThread(&recording);
    UpdateMainThreadAllocator();
    g_memoryServices.clearWeakReferences.store(&RecordingWeakHook);
    struct Row
    {
        Bool marked;
        Bool answer;
        Bool withDestructor;
        // The expected calls in order. Weak references are asked first, then the destructor runs,
        // then the memory goes; a false answer stops the sequence before the destructor, so the
        // object stays whole.
        std::vector<std::string> log;
    } rows[] = {
        {false, true, false, {"free"}},        {false, true, true, {"destructor", "free"}},
        {true, true, false, {"weak", "free"}}, {true, true, true, {"weak", "destructor", "free"}},
        {true, false, false, {"weak"}},        {true, false, true, {"weak"}},
    };
    for (const Row& row : rows)
    {
        const std::string name = std::string("marked ") + (row.marked ? "1" : "0") + " answer " +
                                 (row.answer ? "1" : "0") + " destructor " + (row.withDestructor ? "1" : "0");
        void* block = System::Alloc(64, HERE);
        ASSERT_NE(block, nullptr) << name;
        // Set by hand; an unmarked block must not reach the hook at all, hence no "weak" entry in
        // the first two rows.
        SetWeakReferenceMark(block, row.marked);
        g_log.clear();
        g_weakAnswer = row.answer;
        if (row.withDestructor)
            System::PrivateFreeWithDestructor(block, &RecordingDestructor);
        else
            System::Free(block);
        EXPECT_EQ(g_log, row.log) << name;
        if (!row.answer)
        {
            // Kept: still readable, still marked; free it for real.
            EXPECT_TRUE(HasWeakReferenceMark(block)) << name;
            // Without the mark the hook is not asked, so its false answer no longer stands in the
            // way of the free.
            SetWeakReferenceMark(block, false);
            System::Free(block);
        }
    }
    System::Free(nullptr);
}

// System::Realloc refuses a shared block and a block whose weak references stay.
TEST_F(MemoryTest, ReallocRefusesSharedBlocks)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    g_memoryServices.clearWeakReferences.store(&RecordingWeakHook);
    struct Row
    {
        // Words 0 and 16 can be reallocated, while 32 and 48 are refused as shared.
        UInt64 count;
        Bool marked;
        Bool answer;
        const char* line; // null: reallocated
    } rows[] = {
        {0, false, true, nullptr},
        {16, false, true, nullptr},
        {16, true, true, nullptr},
        {32, false, true,
         "CRITICAL: Stop: Having more than one strong reference to a block which is going to be "
         "reallocated is unsafe."},
        {48, true, true, "CRITICAL: Stop: Having more than one strong reference"},
        {16, true, false, "CRITICAL: Stop: You cannot take ownership of a block which is going to be reallocated."},
    };
    for (const Row& row : rows)
    {
        const std::string name = "count " + std::to_string(row.count) + " marked " + (row.marked ? "1" : "0") +
                                 " answer " + (row.answer ? "1" : "0");
        void* block = System::Alloc(100, HERE);
        ASSERT_NE(block, nullptr) << name;
        FillPattern(block, 100);
        SetReferenceCountWord(block, row.count);
        SetWeakReferenceMark(block, row.marked);
        g_weakAnswer = row.answer;
        OutputCapture capture;
        void* moved = System::Realloc(block, 5000, HERE);
        if (row.line)
        {
            EXPECT_EQ(moved, nullptr) << name;
            EXPECT_EQ(capture.Count(row.line), 1) << name;
            EXPECT_EQ(capture.Lines().size(), 1u) << name;
            // A refusal has no side effects: contents, count word and mark stay as they were, and
            // the block still belongs to the caller.
            EXPECT_EQ(FirstPatternMismatch(block, 100), -1) << name;
            EXPECT_EQ(ReferenceCountWord(block), row.count) << name;
            // In the row with 48 the hook would answer true and clear the mark, yet the mark must
            // survive: the count is checked before the weak references.
            EXPECT_EQ(HasWeakReferenceMark(block), row.marked) << name;
            moved = block;
        }
        else
        {
            ASSERT_NE(moved, nullptr) << name;
            EXPECT_TRUE(capture.Lines().empty()) << name;
            EXPECT_EQ(FirstPatternMismatch(moved, 100), -1) << name;
            EXPECT_EQ(ReferenceCountWord(moved), row.count) << name;
            EXPECT_FALSE(HasWeakReferenceMark(moved)) << name << ": cleared before the move";
        }
        // g_weakAnswer may still be false; without the mark the free does not ask the hook.
        SetWeakReferenceMark(moved, false);
        System::Free(moved);
    }
}

// blocks change threads; a thread that ends without the thread layer is merged.
TEST_F(MemoryTest, BlocksBetweenThreads)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    AllocatorStatistics before{};
    GetSharedAllocator()->GetStatistics(&before);
    void* fromOther = nullptr;
    AllocatorBase* otherAllocator = nullptr;
    std::thread(
        [&]
        {
            fromOther = System::Alloc(700, HERE);
            otherAllocator = GetThreadAllocator();
            FillPattern(fromOther, 700);
        })
        .join(); // the thread ended: its key destructor merged its allocator
    ASSERT_NE(fromOther, nullptr);
    // Compares the pointer alone; the allocator it named was merged when the thread ended and must
    // not be used.
    EXPECT_NE(otherAllocator, GetSharedAllocator()) << "the thread had an allocator of its own";
    AllocatorStatistics merged{};
    GetSharedAllocator()->GetStatistics(&merged);
    EXPECT_GE(merged.bytesInUse - before.bytesInUse, 700) << "its live block now belongs to the shared allocator";
    EXPECT_EQ(FirstPatternMismatch(fromOther, 700), -1);
    // Grows from 700 bytes to 1 MiB on a thread that did not make the block; the first 700 bytes
    // have to come along.
    void* resized = System::Realloc(fromOther, Int(1) << 20, HERE);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(FirstPatternMismatch(resized, 700), -1);
    void* back = nullptr;
    std::thread(
        [&]
        {
            // A Realloc to size 0 returns a block and not null, unlike Alloc with size 0, and the
            // main thread frees it after the join.
            back = System::Realloc(resized, 0, HERE);
            System::Free(System::Alloc(10, HERE));
        })
        .join();
    ASSERT_NE(back, nullptr);
    System::Free(back);
    // A thread that never allocates leaves nothing to release.
    std::thread([] {}).join();
    ReleaseThreadAllocator(nullptr);
    ReleaseThreadAllocator(GetSystemAllocator()); // not a per-thread allocator: left alone
    void* block = GetSystemAllocator()->Alloc(10, false, nullptr);
    EXPECT_NE(block, nullptr);
    System::Free(block);
}

// a thread that outlives the memory shutdown and ends under the next model still hands its
// allocator over; its block stays valid.
TEST_F(MemoryTest, ThreadOutlivesTheModel)
{
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    // The latches fix the order: block made, model replaced, thread ended. Without them the thread
    // could end under the first model and the case would not be tested.
    std::latch allocated(1);
    std::latch restarted(1);
    void* block = nullptr;
    std::thread other(
        [&]
        {
            block = System::Alloc(900, HERE);
            FillPattern(block, 900);
            allocated.count_down();
            restarted.wait();
        });
    allocated.wait();
    // Starts before the first shutdown and stays to the end, so neither replacement of the model
    // may print a line.
    OutputCapture capture;
    FreeMemoryGlobals(nullptr);
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    restarted.count_down();
    other.join();
    // The same, with the thread allocating again under the new model before it ends.
    std::latch firstMade(1);
    std::latch again(1);
    void* second = nullptr;
    std::thread another(
        [&]
        {
            void* first = System::Alloc(40, HERE);
            firstMade.count_down();
            again.wait();
            second = System::Realloc(first, 5000, HERE);
            FillPattern(second, 5000);
        });
    firstMade.wait();
    FreeMemoryGlobals(nullptr);
    ASSERT_TRUE(InitMemoryGlobals(false, false, true));
    again.count_down();
    another.join();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(FirstPatternMismatch(second, 5000), -1);
    System::Free(second);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(FirstPatternMismatch(block, 900), -1);
    // This block has seen three models: made under the first, handed over when its thread ended
    // under the second, and freed under the third.
    System::Free(block);
    ReleaseThreadAllocator(nullptr);
    EXPECT_TRUE(capture.Lines().empty());
}

// UseSystemAllocatorForThread: the thread's blocks come from the system allocator and any allocator frees
// them.
TEST_F(MemoryTest, UseSystemAllocatorForThread)
{
    ASSERT_TRUE(InitMemoryGlobals(false, true, true));
    void* block = nullptr;
    AllocatorBase* used = nullptr;
    std::thread(
        [&]
        {
            // Gives the thread an allocator of the model before the switch, so that the switch has
            // one to replace.
            System::Free(System::Alloc(8, HERE));
            UseSystemAllocatorForThread();
            used = GetThreadAllocator();
            block = System::Alloc(64, HERE);
        })
        .join();
    EXPECT_EQ(used, GetSystemAllocator());
    ASSERT_NE(block, nullptr);
    // The owner is looked up from the block itself, so the thread that took it need not exist any
    // more; the main thread frees it.
    EXPECT_EQ(FindBlockAllocator(block), GetSystemAllocator());
    System::Free(block);
}

// The physical memory size, the available memory and the failure answer.
TEST_F(MemoryTest, PhysicalMemorySize)
{
    // Null stands for the system's own figures, which the first checks compare with sysconf. A
    // source left behind by another test would make them meaningless.
    ASSERT_EQ(PosixGetMemoryInfoSource(), nullptr);
    Int physical = Int(sysconf(_SC_PHYS_PAGES)) * Int(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(GetPhysicalMemorySize(false), physical);
    EXPECT_LE(GetPhysicalMemorySize(true), physical);
    EXPECT_GT(GetPhysicalMemorySize(true), 0);

    auto fail = [](Int*) { return false; };
    auto ok = [](Int* b) { return *b = Int(8) << 30, true; };
    auto limit = [](Int* b) { return *b = Int(2) << 30, true; };
    struct Row
    {
        const char* name;
        // Holds the functions for the physical size, the available memory and the address-space
        // limit, in this order. Available memory is the smallest of them, so 8, 8 and 2 GiB give 2
        // GiB; a null limit does not bound it.
        PosixMemoryInfoSource source;
        Bool available;
        // A failure gives 1 GiB and one critical line. The second function matters only if
        // available memory is asked for, so its failure goes unnoticed in the row that asks for
        // the physical size.
        Int expected;
        Int lines;
    } rows[] = {
        {"all fail", {fail, fail, fail}, false, Int(1) << 30, 1},
        {"all fail, available", {fail, fail, fail}, true, Int(1) << 30, 1},
        {"meminfo fails", {ok, fail, ok}, true, Int(1) << 30, 1},
        {"meminfo fails, not asked", {ok, fail, ok}, false, Int(8) << 30, 0},
        {"bounded by the address-space limit", {ok, ok, limit}, true, Int(2) << 30, 0},
        {"available not larger than physical", {limit, ok, nullptr}, true, Int(2) << 30, 0},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        const PosixMemoryInfoSource* previous = PosixSetMemoryInfoSource(&row.source);
        EXPECT_EQ(GetPhysicalMemorySize(row.available), row.expected) << row.name;
        PosixSetMemoryInfoSource(previous);
        EXPECT_EQ(capture.Count("CRITICAL: Stop: GlobalMemoryStatusEx failed: this should never happen."), row.lines)
            << row.name;
        EXPECT_EQ(capture.Lines().size(), size_t(row.lines)) << row.name;
    }
}

// The flag outlives the test and TearDown does not reset it, so the test has to leave it false, as
// it found it.
TEST_F(MemoryTest, ApplicationActive)
{
    EXPECT_FALSE(IsMemoryApplicationActive());
    MemorySetApplicationActive(true);
    EXPECT_TRUE(IsMemoryApplicationActive());
    MemorySetApplicationActive(false);
    EXPECT_FALSE(IsMemoryApplicationActive());
}

} // namespace
