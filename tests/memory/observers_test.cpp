// The low-memory protocol of the system allocator (idle threads returned, kind-0 and kind-1 observers, the
// retries), observers that allocate and free while they are notified, the threshold notification on upward
// crossings, and the observer lists under concurrent use.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory_test_support.h"
#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/system.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;
using namespace zelvo::testing;

namespace
{

std::mutex g_eventLock;
std::vector<std::string> g_events;

void Record(const std::string& event)
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    g_events.push_back(event);
}

// Hands out a copy taken under the lock, so the comparison in a test does not hold g_eventLock.
std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> guard(g_eventLock);
    return g_events;
}

// Takes the place of the service that returns idle worker threads and only logs the call. The
// number in the event is the argument the allocator passed, so "idle 0" also checks that it asked
// to keep none.
void IdleReturn(Int keep)
{
    Record("idle " + std::to_string(keep));
}

// An observer that names itself and checks that its list's lock is free while it runs.
struct Named
{
    const char* name;
    // The kind the entry is registered under; NamedObserver queries that same list, the one being
    // walked when it runs.
    Int kind;
};
void NamedObserver(void* context)
{
    auto* named = static_cast<Named*>(context);
    // Would spin forever if the notifying code still held the list's lock.
    (void)GetMemoryObserverCount(named->kind);
    Record(named->name);
}

class ObserverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearMemoryObservers();
        g_events.clear();
        // Swaps the hook in and keeps the previous one for TearDown, since g_memoryServices is
        // shared by the whole process.
        _idle = g_memoryServices.returnIdleWorkerThreads.exchange(&IdleReturn);
        FailingBackend::Reset();
        // A threshold left over from elsewhere could notify kind 2 in tests that count something
        // else.
        SetMemoryThreshold(0);
    }
    void TearDown() override
    {
        g_memoryServices.returnIdleWorkerThreads.store(_idle);
        ClearMemoryObservers();
        SetMemoryThreshold(0);
        FailingBackend::Reset();
    }

    MemoryServices::ReturnIdleWorkerThreadsFn _idle = nullptr;
};

// The backend fails the first n tries.
TEST_F(ObserverTest, FailureProtocol)
{
    // These live in the test body because the lists store their addresses as contexts; two entries
    // of kind 0 also let the test check the order within one kind.
    Named a0{"kind0 a", 0}, b0{"kind0 b", 0}, a1{"kind1 a", 1};
    ASSERT_TRUE(AddMemoryObserver(0, &NamedObserver, &a0, nullptr));
    ASSERT_TRUE(AddMemoryObserver(0, &NamedObserver, &b0, nullptr));
    ASSERT_TRUE(AddMemoryObserver(1, &NamedObserver, &a1, nullptr));
    struct Row
    {
        // Number of tries that fail before the backend succeeds. With 1, the first try fails, idle
        // threads are returned, kind 0 is notified and the second try succeeds. With 2, the second
        // try fails as well, kind 1 is notified and the third succeeds. With 3, the third try
        // fails too and the call returns null without any further event.
        Int failures;
        std::vector<std::string> events;
        Bool block;
    } rows[] = {
        {0, {}, true},
        {1, {"idle 0", "kind0 a", "kind0 b"}, true},
        {2, {"idle 0", "kind0 a", "kind0 b", "kind1 a"}, true},
        {3, {"idle 0", "kind0 a", "kind0 b", "kind1 a"}, false},
    };
    SystemAllocator allocator(FailingBackend::Get());
    for (const Row& row : rows)
    {
        // A small and a large request have to produce the same events.
        for (Int size : {Int(100), Int(1) << 20})
        {
            const std::string name = "n = " + std::to_string(row.failures) + ", size " + std::to_string(size);
            g_events.clear();
            FailingBackend::Reset(row.failures);
            void* block = allocator.Alloc(size, false, nullptr);
            EXPECT_EQ(block != nullptr, row.block) << name;
            EXPECT_EQ(Events(), row.events) << name;
            // In the row with three failures block is null, and Free is handed that null.
            allocator.Free(block);

            // The same protocol guards Realloc.
            FailingBackend::Reset();
            // Made while the backend works, so the failures counted below belong to the Realloc
            // alone.
            void* small = allocator.Alloc(16, false, nullptr);
            ASSERT_NE(small, nullptr) << name;
            g_events.clear();
            FailingBackend::Reset(row.failures);
            void* moved = allocator.Realloc(small, size, nullptr);
            EXPECT_EQ(moved != nullptr, row.block) << name << " realloc";
            EXPECT_EQ(Events(), row.events) << name << " realloc";
            // A failed Realloc leaves small valid and still owned by the test. After a successful
            // one small is gone and moved has to be freed in its place.
            allocator.Free(moved ? moved : small);
        }
    }
    // Every block was freed, so a charge left behind by a failed try would show up here.
    EXPECT_EQ(allocator.GetAllocatedBytes(), 0);
}

// Observers that allocate and free during the notification complete; an allocation of a
// failing allocator made inside the notification fails fast without notifying again; the outer call answers
// the result of its last try.
struct Reentrant
{
    SystemAllocator* failing;
    // Block that the first FreeingObserver run releases; it sets the field to null so that a
    // second notification does not free the same block again.
    void* toFree;
    // Counts inner tries on the failing allocator that returned null. innerBlocks counts successes
    // from both allocators, so one notification can add two to it.
    Int innerNulls;
    Int innerBlocks;
};
void AllocatingObserver(void* context)
{
    auto* state = static_cast<Reentrant*>(context);
    Record("allocating");
    // Through the failing allocator: one try, no protocol.
    void* inner = state->failing->Alloc(1024, false, nullptr);
    if (inner)
        ++state->innerBlocks;
    else
        ++state->innerNulls;
    // inner is null whenever the try failed, so this also covers freeing null during a
    // notification.
    state->failing->Free(inner);
    // Through an allocator that works: a real 1 KiB block.
    void* real = GetSystemAllocator()->Alloc(1024, true, nullptr);
    if (real)
        ++state->innerBlocks;
    GetSystemAllocator()->Free(real);
}
void FreeingObserver(void* context)
{
    auto* state = static_cast<Reentrant*>(context);
    Record("freeing");
    state->failing->Free(state->toFree);
    state->toFree = nullptr;
}

TEST_F(ObserverTest, ObserversThatAllocateAndFree)
{
    SystemAllocator allocator(FailingBackend::Get());
    struct Row
    {
        // With 1, the outer try uses up the only failure, so the inner allocation succeeds, and so
        // does the outer retry.
        Int failures; // -1: every try fails
        Bool block;
        std::vector<std::string> events;
    } rows[] = {
        {1, true, {"idle 0", "allocating", "freeing"}},
        {-1, false, {"idle 0", "allocating", "freeing", "allocating", "freeing"}},
    };
    for (const Row& row : rows)
    {
        const std::string name = "failures " + std::to_string(row.failures);
        // The entries of the previous row hold the address of a state that has gone out of scope,
        // so they must leave before anything notifies again.
        ClearMemoryObservers();
        FailingBackend::Reset();
        // The 64-byte block is allocated after the Reset above, while the backend works; it is
        // what FreeingObserver gives back during the notification.
        Reentrant state{&allocator, allocator.Alloc(64, false, nullptr), 0, 0};
        ASSERT_NE(state.toFree, nullptr);
        for (Int kind : {0, 1})
        {
            ASSERT_TRUE(AddMemoryObserver(kind, &AllocatingObserver, &state, nullptr));
            ASSERT_TRUE(AddMemoryObserver(kind, &FreeingObserver, &state, nullptr));
        }
        g_events.clear();
        FailingBackend::Reset(row.failures);
        void* block = allocator.Alloc(4096, false, nullptr);
        EXPECT_EQ(block != nullptr, row.block) << name;
        EXPECT_EQ(Events(), row.events) << name;
        // The mark that makes inner calls fail fast has to be lifted when the outer call returns;
        // otherwise later failures on this thread would notify nobody.
        EXPECT_FALSE(IsInsideMemoryNotification()) << name;
        if (row.failures < 0)
        {
            // Three outer tries and one inner try per notification; nothing nested.
            EXPECT_EQ(FailingBackend::tries.load(), 3 + 2) << name;
            EXPECT_EQ(state.innerNulls, 2) << name;
        }
        // With one failure both allocations of the observer succeed and the count is 2. With
        // endless failures only the block of the system allocator counts in each of the two
        // notifications.
        EXPECT_GE(state.innerBlocks, 1) << name;
        FailingBackend::Reset();
        allocator.Free(block);
        // Already null once FreeingObserver has run; the call matters only if no notification took
        // place.
        allocator.Free(state.toFree);
    }
    EXPECT_EQ(allocator.GetAllocatedBytes(), 0);
}

Int g_thresholdFired = 0;
void ThresholdObserver(void*)
{
    ++g_thresholdFired;
}

// Kind 2 fires on the upward crossing only and re-arms below the threshold.
TEST_F(ObserverTest, ThresholdCrossing)
{
    const Int MiB = Int(1) << 20;
    // Each function assigns its number and then returns true through the comma operator. The
    // second one supplies the 3 GiB that the end of the test expects as available memory, so the
    // result does not depend on the machine.
    PosixMemoryInfoSource fixed{[](Int* b) { return *b = Int(8) << 30, true; },
                                [](Int* b) { return *b = Int(3) << 30, true; }, [](Int* b) { return *b = -1, true; }};
    // fixed is a local, so the previous source must be put back before the test returns.
    const PosixMemoryInfoSource* previous = PosixSetMemoryInfoSource(&fixed);
    ASSERT_TRUE(AddMemoryObserver(2, &ThresholdObserver, nullptr, nullptr));
    SystemAllocator allocator(FailingBackend::Get());
    // The total covers the whole process, so the threshold is set relative to what is already
    // allocated.
    const Int base = SystemAllocator::GetAllocatedTotal();
    const Int threshold = base + MiB;
    g_thresholdFired = 0;
    System::SetMemoryAllocationThreshold(threshold);

    void* half = allocator.Alloc(MiB / 2, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 0) << "below the threshold";
    // Computed from the current total rather than from the requested half MiB, because a block may
    // be charged with more than was asked for.
    EXPECT_EQ(GetMemoryBelowLimit(), threshold - SystemAllocator::GetAllocatedTotal());
    // Two halves and 4096 bytes take the total past base + 1 MiB, so the crossing does not hang on
    // landing exactly on the threshold.
    void* crossing = allocator.Alloc(MiB / 2 + 4096, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 1) << "the crossing fires";
    EXPECT_EQ(GetMemoryBelowLimit(), 0) << "above the threshold";
    void* above = allocator.Alloc(100, false, nullptr);
    // Growing to 1 MiB while the total is already above the threshold is no new crossing.
    void* more = allocator.Realloc(above, MiB, nullptr);
    EXPECT_EQ(g_thresholdFired, 1) << "nothing more above the threshold";
    // half and more still hold 1.5 MiB after this, so the total goes below the threshold only when
    // more is freed.
    allocator.Free(crossing);
    EXPECT_EQ(g_thresholdFired, 1) << "falling below fires nothing";
    allocator.Free(more);
    EXPECT_GT(GetMemoryBelowLimit(), 0);
    // Only half is left at this point; another 1 MiB brings the total to 1.5 MiB above base and
    // crosses a second time.
    void* again = allocator.Alloc(MiB, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 2) << "crossing again fires again";
    allocator.Free(again);

    System::SetMemoryAllocationThreshold(0);
    void* none = allocator.Alloc(4 * MiB, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 2) << "no threshold, no notification";
    // With the threshold at 0 the limit is the available physical memory, here the 3 GiB of the
    // fixed source.
    EXPECT_EQ(GetMemoryBelowLimit(), GetPhysicalMemorySize(true));
    EXPECT_EQ(GetMemoryBelowLimit(), Int(3) << 30);
    allocator.Free(none);
    allocator.Free(half);
    EXPECT_EQ(SystemAllocator::GetAllocatedTotal(), base);
    PosixSetMemoryInfoSource(previous);
}

// The crossing counts the blocks of the process's system allocator that a living thread holds in its own
// record (taken before the threshold was set) as part of the total.
TEST_F(ObserverTest, ThresholdCrossingCountsEveryThread)
{
    const Int KiB = Int(1) << 10;
    ASSERT_TRUE(AddMemoryObserver(2, &ThresholdObserver, nullptr, nullptr));
    SystemAllocator* system = GetSystemAllocator();
    void* held = nullptr;
    // This thread has ended before base is read, so its 600 KiB test that the total keeps the
    // blocks of ended threads.
    std::thread([&] { held = system->Alloc(600 * KiB, false, nullptr); }).join();
    ASSERT_NE(held, nullptr);
    std::mutex lock;
    std::condition_variable changed;
    // Handshake under lock: 1 means the worker has its block, 2 means it may free it and end. In
    // between the worker stays alive, so its 300 KiB remain in the record of a living thread.
    Int phase = 0;
    void* living = nullptr;
    std::thread worker(
        [&]
        {
            living = system->Alloc(300 * KiB, false, nullptr);
            std::unique_lock<std::mutex> guard(lock);
            phase = 1;
            changed.notify_all();
            changed.wait(guard, [&] { return phase == 2; });
            system->Free(living);
        });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return phase == 1; });
    }
    // Read only after phase 1, so both earlier blocks are part of base and the threshold leaves
    // 1024 KiB of room for this thread.
    const Int base = SystemAllocator::GetAllocatedTotal();
    g_thresholdFired = 0;
    System::SetMemoryAllocationThreshold(base + 1024 * KiB);
    void* first = system->Alloc(512 * KiB, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 0) << "below the threshold";
    EXPECT_EQ(GetMemoryBelowLimit(), base + 1024 * KiB - SystemAllocator::GetAllocatedTotal());
    // 512 + 520 = 1032 KiB, which exceeds the room of 1024 KiB.
    void* second = system->Alloc(520 * KiB, false, nullptr);
    EXPECT_EQ(g_thresholdFired, 1) << "the crossing fires";
    system->Free(second);
    system->Free(first);
    {
        std::lock_guard<std::mutex> guard(lock);
        phase = 2;
        changed.notify_all();
    }
    worker.join();
    System::SetMemoryAllocationThreshold(0);
    system->Free(held);
    // base included the blocks of both other threads. With those freed as well, the total lies
    // below base by what they were charged, not by their requested sizes.
    EXPECT_EQ(SystemAllocator::GetAllocatedTotal(), base - SystemAllocator::ChargedBytes(300 * KiB) -
                                                        SystemAllocator::ChargedBytes(600 * KiB));
}

TEST_F(ObserverTest, Lists)
{
    Named named{"x", 0};
    struct Row
    {
        Int kind;
        Bool added;
    } rows[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, false}, {42, false}};
    for (const Row& row : rows)
        EXPECT_EQ(AddMemoryObserver(row.kind, &NamedObserver, &named, nullptr), row.added) << "kind " << row.kind;
    EXPECT_FALSE(AddMemoryObserver(0, nullptr, nullptr, nullptr)) << "null function";
    // Many entries: the list grows and keeps the order.
    std::vector<Named> many(100, Named{"m", 1});
    for (Named& n : many)
        ASSERT_TRUE(AddMemoryObserver(1, &NamedObserver, &n, nullptr));
    // The 100 new entries and the one that the table above added for kind 1.
    EXPECT_EQ(GetMemoryObserverCount(1), 101);
    EXPECT_TRUE(RemoveMemoryObserver(1, &NamedObserver, &named));
    // There was one entry with this function and context, so a second removal finds nothing.
    EXPECT_FALSE(RemoveMemoryObserver(1, &NamedObserver, &named));
    g_events.clear();
    NotifyMemoryObservers(1);
    EXPECT_EQ(Events().size(), 100u);
    ClearMemoryObservers();
    for (Int kind = 0; kind < MEMORY_OBSERVER_KINDS; ++kind)
        EXPECT_EQ(GetMemoryObserverCount(kind), 0) << kind;
}

// Atomic because the observers run on whichever thread had the failing allocation, four at a time.
std::atomic<Int> g_concurrentRuns{0};
void CountingObserver(void*)
{
    g_concurrentRuns.fetch_add(1);
}

// Threads add observers and fail allocations at once; every notification runs outside the list lock, so
// nothing deadlocks, and each failing call notifies each kind at most once.
TEST_F(ObserverTest, ConcurrentFailures)
{
    SystemAllocator allocator(FailingBackend::Get());
    ASSERT_TRUE(AddMemoryObserver(0, &CountingObserver, nullptr, nullptr));
    ASSERT_TRUE(AddMemoryObserver(1, &CountingObserver, nullptr, nullptr));
    g_concurrentRuns = 0;
    // Each try fails, so each Alloc goes through both notifications and returns null.
    FailingBackend::Reset(-1);
    constexpr Int THREADS = 4;
    constexpr Int CALLS = 50;
    std::vector<std::thread> threads;
    std::atomic<Int> blocks{0};
    for (Int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                for (Int i = 0; i < CALLS; ++i)
                {
                    if (allocator.Alloc(64, false, nullptr))
                        blocks.fetch_add(1);
                    // An extra entry that runs in later notifications: adding while others notify.
                    (void)AddMemoryObserver(2, &CountingObserver, nullptr, nullptr);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    FailingBackend::Reset();
    EXPECT_EQ(blocks.load(), 0);
    // 4 threads * 50 calls * 2 kinds = 400 runs. The exact number also requires that kind 2 is not
    // notified here: the threshold is 0 and no allocation succeeds.
    EXPECT_EQ(g_concurrentRuns.load(), THREADS * CALLS * 2) << "one kind-0 and one kind-1 run per failing call";
    // All 200 additions used the same function and a null context, so equal entries are kept side
    // by side and not merged.
    EXPECT_EQ(GetMemoryObserverCount(2), THREADS * CALLS);
}

} // namespace
