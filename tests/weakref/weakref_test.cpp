// Weak references and memory-block observers: strong reads while the target lives and after it died, the
// registration kept right by copy, move, reset and transfer, observers and exclusive ownership, memory failures,
// the free and reallocation paths of the memory layer, and readers racing the last release.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/refcount.h"
#include "zelvo/slotallocator.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

// The memory layer's free path is what consults the weak-reference services. Memory stays up until the
// process ends, as in a program.
class MemoryEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(InitMemoryGlobals(false, false, true)); }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

constexpr UInt64 MAGIC = 0x5EED5EED5EED5EEDull;

// A counted block with one reference and a recognisable payload.
void* NewCountedOfSize(Int size)
{
    auto* block = static_cast<UInt64*>(System::Alloc(size, HERE));
    if (!block)
        return nullptr;
    for (Int i = 0; i < 8; ++i)
        block[i] = MAGIC;
    SetReferenceCountWord(block, REFERENCE_ONE);
    return block;
}

void* NewCounted()
{
    return NewCountedOfSize(64);
}

Bool Release(void* block)
{
    return ReleaseCountedBlock(block);
}

// Lines compared whole, line break included.
using OutputCapture = zelvotest::OutputCapture;

// An observer that writes what it was called with into a log and answers as told.
struct ObserverLog
{
    std::vector<std::string> events;
    MEMORY_OBSERVER_FLAGS answer = MEMORY_OBSERVER_FLAGS::DEFAULT;
    const void* block = nullptr;
};
struct NamedObserver
{
    const char* name;
    ObserverLog* log;
    MEMORY_OBSERVER_FLAGS answer;
};
MEMORY_OBSERVER_FLAGS LoggingObserver(void* context, void* block, MEMORY_OBSERVER_FLAGS flags)
{
    auto* observer = static_cast<NamedObserver*>(context);
    observer->log->events.push_back(std::string(observer->name) + " flags " + std::to_string(Int(flags)));
    observer->log->block = block;
    return observer->answer;
}

ObserverLog* g_destructorLog = nullptr;
void LoggingDestructor(void*)
{
    g_destructorLog->events.push_back("destructor");
}

// Counts the calls of an observer that marks the end of a block (used where threads race).
MEMORY_OBSERVER_FLAGS CountingObserver(void* context, void*, MEMORY_OBSERVER_FLAGS)
{
    static_cast<std::atomic<Int>*>(context)->fetch_add(1);
    return MEMORY_OBSERVER_FLAGS::DEFAULT;
}

class WeakRefTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        while (DisableNullAllocator())
        {
        }
    }
};

} // namespace

// A slot reads its target strongly while it lives, null once the last reference is gone; the block is freed.
TEST_F(WeakRefTest, StrongReadsFollowTheTargetsLife)
{
    void* block = NewCounted();
    ASSERT_NE(block, nullptr);
    std::atomic<Int> ends{0};
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
    WeakRef slot;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk());
    EXPECT_TRUE(HasWeakReferenceMark(block));

    void* strong = PrivateLoadLockedRef(slot);
    EXPECT_EQ(strong, block);
    EXPECT_EQ(ReferenceCountWord(block), 2 * REFERENCE_ONE);
    EXPECT_FALSE(Release(strong)) << "the owner's reference remains";
    EXPECT_EQ(slot.PrivateGetWord().load() & WeakRef::LOCK_BIT, 0u) << "a read leaves the slot unlocked";

    EXPECT_TRUE(Release(block));
    EXPECT_EQ(ends.load(), 1) << "freed once";
    EXPECT_TRUE(slot.IsEmpty());
    EXPECT_EQ(PrivateLoadLockedRef(slot), nullptr);
    WeakRef never;
    EXPECT_EQ(PrivateLoadLockedRef(never), nullptr);
}

// A slot whose target's count fell below one reference reads null even before it is cleared.
TEST_F(WeakRefTest, DyingTargetReadsNull)
{
    void* block = NewCounted();
    ASSERT_NE(block, nullptr);
    WeakRef slot;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk());
    ASSERT_TRUE(ReleaseReference(block)) << "the last reference, without the free yet";
    EXPECT_EQ(PrivateLoadLockedRef(slot), nullptr);
    EXPECT_EQ(ReferenceCountWord(block), 0u) << "no reader brings a dead block back";
    EXPECT_TRUE(WeakRefServices::ClearAllWeakReferences(block));
    EXPECT_TRUE(slot.IsEmpty());
    EXPECT_FALSE(HasWeakReferenceMark(block));
    System::Free(block);
}

// CopyFrom registers the new slot, MoveFrom moves the registration, Reset unregisters; a slot registered twice
// for one target is registered once.
TEST_F(WeakRefTest, RegistrationFollowsCopyMoveAndReset)
{
    void* block = NewCounted();
    void* other = NewCounted();
    ASSERT_NE(block, nullptr);
    ASSERT_NE(other, nullptr);
    WeakRef a, b, c;
    struct Row
    {
        const char* step;
        void (*run)(WeakRef& a, WeakRef& b, WeakRef& c, void* block, void* other);
        Int count;      // slots registered with block
        Int otherCount; // slots registered with other
        Bool aSet, bSet, cSet;
    } rows[] = {
        {"add a",
         [](WeakRef& a, WeakRef&, WeakRef&, void* t, void*)
         { ASSERT_TRUE(WeakRefServices::AddWeakReference(a, t).IsOk()); },
         1, 0, true, false, false},
        {"add a again",
         [](WeakRef& a, WeakRef&, WeakRef&, void* t, void*)
         { ASSERT_TRUE(WeakRefServices::AddWeakReference(a, t).IsOk()); },
         1, 0, true, false, false},
        {"copy a to b", [](WeakRef& a, WeakRef& b, WeakRef&, void*, void*) { ASSERT_TRUE(b.CopyFrom(a).IsOk()); }, 2, 0,
         true, true, false},
        {"copy b to itself", [](WeakRef&, WeakRef& b, WeakRef&, void*, void*) { ASSERT_TRUE(b.CopyFrom(b).IsOk()); }, 2,
         0, true, true, false},
        {"move b to c", [](WeakRef&, WeakRef& b, WeakRef& c, void*, void*) { c.MoveFrom(b); }, 2, 0, true, false, true},
        {"re-point c",
         [](WeakRef&, WeakRef&, WeakRef& c, void*, void* o)
         { ASSERT_TRUE(WeakRefServices::AddWeakReference(c, o).IsOk()); },
         1, 1, true, false, true},
        {"copy c over a", [](WeakRef& a, WeakRef&, WeakRef& c, void*, void*) { ASSERT_TRUE(a.CopyFrom(c).IsOk()); }, 0,
         2, true, false, true},
        {"reset a", [](WeakRef& a, WeakRef&, WeakRef&, void*, void*) { a.Reset(); }, 0, 1, false, false, true},
        {"move empty b to c", [](WeakRef&, WeakRef& b, WeakRef& c, void*, void*) { c.MoveFrom(b); }, 0, 0, false, false,
         false},
        {"add null",
         [](WeakRef& a, WeakRef&, WeakRef&, void*, void*)
         { ASSERT_TRUE(WeakRefServices::AddWeakReference(a, nullptr).IsOk()); },
         0, 0, false, false, false},
    };
    for (const Row& row : rows)
    {
        row.run(a, b, c, block, other);
        EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(block), row.count) << row.step;
        EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(other), row.otherCount) << row.step;
        EXPECT_EQ(WeakRefServices::HasWeakReferences(block), row.count > 0) << row.step;
        EXPECT_EQ(HasWeakReferenceMark(block), row.count > 0) << row.step;
        EXPECT_EQ(!a.IsEmpty(), row.aSet) << row.step;
        EXPECT_EQ(!b.IsEmpty(), row.bSet) << row.step;
        EXPECT_EQ(!c.IsEmpty(), row.cSet) << row.step;
    }
    EXPECT_TRUE(Release(block));
    EXPECT_TRUE(Release(other));
}

// Transfer points every slot at the new block; the old one keeps nothing.
TEST_F(WeakRefTest, TransferPointsAllSlotsAtTheNewBlock)
{
    void* from = NewCounted();
    void* to = NewCounted();
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    WeakRef slots[6];
    for (WeakRef& slot : slots)
        ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, from).IsOk());
    WeakRef already;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(already, to).IsOk());

    ASSERT_TRUE(WeakRefServices::TransferAllWeakReferences(from, to).IsOk());
    EXPECT_FALSE(WeakRefServices::HasWeakReferences(from));
    EXPECT_FALSE(HasWeakReferenceMark(from));
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(to), 7);
    for (const WeakRef& slot : slots)
        EXPECT_EQ(slot.PrivateGetTarget(), to);
    EXPECT_FALSE(WeakRefServices::TransferAllWeakReferences(from, nullptr).IsOk()) << "no block to move to";
    EXPECT_TRUE(WeakRefServices::TransferAllWeakReferences(from, to).IsOk()) << "nothing left to move";

    EXPECT_TRUE(Release(from));
    EXPECT_EQ(slots[0].PrivateGetTarget(), to) << "the old block's end leaves the moved slots alone";
    EXPECT_TRUE(Release(to));
    for (const WeakRef& slot : slots)
        EXPECT_TRUE(slot.IsEmpty());
    EXPECT_TRUE(already.IsEmpty());
}

// Observers run in order with (context, block, flags so far), before the destructor; the block is then freed.
TEST_F(WeakRefTest, ObserversRunBeforeTheDestructor)
{
    ObserverLog log;
    g_destructorLog = &log;
    void* block = NewCounted();
    ASSERT_NE(block, nullptr);
    NamedObserver first{"first", &log, MEMORY_OBSERVER_FLAGS::DEFAULT};
    NamedObserver second{"second", &log, MEMORY_OBSERVER_FLAGS::DEFAULT};
    NamedObserver third{"third", &log, MEMORY_OBSERVER_FLAGS::DEFAULT};
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &LoggingObserver, &first));
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &LoggingObserver, &second));
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &LoggingObserver, &third));
    EXPECT_TRUE(HasWeakReferenceMark(block));
    EXPECT_FALSE(WeakRefServices::HasWeakReferences(block)) << "observers are no weak references";
    ASSERT_TRUE(ReleaseReference(block));
    System::PrivateFreeWithDestructor(block, &LoggingDestructor);
    EXPECT_EQ(log.events, (std::vector<std::string>{"first flags 0", "second flags 0", "third flags 0", "destructor"}));
    EXPECT_EQ(log.block, block);
}

// An observer may take the block over: it is neither destroyed nor freed; a second one that asks is reported.
TEST_F(WeakRefTest, ExclusiveOwnership)
{
    struct Row
    {
        const char* name;
        MEMORY_OBSERVER_FLAGS first, second;
        Bool destroyed;
        std::vector<std::string> events;
        Int stopLines;
    } rows[] = {
        {"none",
         MEMORY_OBSERVER_FLAGS::DEFAULT,
         MEMORY_OBSERVER_FLAGS::DEFAULT,
         true,
         {"first flags 0", "second flags 0", "destructor"},
         0},
        {"one",
         MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP,
         MEMORY_OBSERVER_FLAGS::DEFAULT,
         false,
         {"first flags 0", "second flags 1"},
         0},
        {"two",
         MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP,
         MEMORY_OBSERVER_FLAGS::EXCLUSIVE_OWNERSHIP,
         false,
         {"first flags 0", "second flags 1"},
         1},
    };
    for (const Row& row : rows)
    {
        ObserverLog log;
        g_destructorLog = &log;
        auto* block = static_cast<UInt64*>(NewCounted());
        ASSERT_NE(block, nullptr) << row.name;
        NamedObserver first{"first", &log, row.first};
        NamedObserver second{"second", &log, row.second};
        ASSERT_TRUE(WeakRefServices::AddObserver(block, &LoggingObserver, &first)) << row.name;
        ASSERT_TRUE(WeakRefServices::AddObserver(block, &LoggingObserver, &second)) << row.name;
        ASSERT_TRUE(ReleaseReference(block)) << row.name;
        std::vector<std::string> lines;
        {
            OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
            System::PrivateFreeWithDestructor(block, &LoggingDestructor);
            lines = OutputCapture::Take();
        }
        EXPECT_EQ(log.events, row.events) << row.name;
        Int stops = 0;
        for (const std::string& line : lines)
            stops += line.rfind("CRITICAL: Stop: The creator already has asked for exclusive ownership", 0) == 0;
        EXPECT_EQ(stops, row.stopLines) << row.name;
        EXPECT_EQ(Int(lines.size()), row.stopLines) << row.name;
        if (!row.destroyed)
        {
            // Kept whole and unmarked (the observers ran once); its new owner frees it.
            EXPECT_EQ(block[3], MAGIC) << row.name;
            EXPECT_FALSE(HasWeakReferenceMark(block)) << row.name;
            System::Free(block);
        }
    }
}

// A block still referenced when its weak references are cleared stays (its observers with it); the last
// release frees it later.
TEST_F(WeakRefTest, ReferencedBlockStaysUntilItsLastRelease)
{
    void* block = NewCounted();
    ASSERT_NE(block, nullptr);
    std::atomic<Int> ends{0};
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
    WeakRef slot;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk());
    void* reader = PrivateLoadLockedRef(slot);
    ASSERT_EQ(reader, block);

    EXPECT_FALSE(Release(block)) << "the reader's reference keeps it";
    EXPECT_FALSE(WeakRefServices::ClearAllWeakReferences(block)) << "a strong reference exists";
    EXPECT_TRUE(slot.IsEmpty());
    EXPECT_EQ(ends.load(), 0) << "its observers wait for its end";
    EXPECT_TRUE(HasWeakReferenceMark(block));
    EXPECT_TRUE(Release(reader)) << "the reader's release is the last";
    EXPECT_EQ(ends.load(), 1);
}

// Memory failures: nothing registered, no mark left behind, the slot null.
TEST_F(WeakRefTest, MemoryFailures)
{
    void* block = NewCounted();
    void* other = NewCounted();
    ASSERT_NE(block, nullptr);
    ASSERT_NE(other, nullptr);
    WeakRef slots[5];
    std::atomic<Int> ends{0};

    ASSERT_TRUE(EnableNullAllocator());
    EXPECT_FALSE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
    EXPECT_FALSE(HasWeakReferenceMark(block)) << "AddObserver";
    Result<void> added = WeakRefServices::AddWeakReference(slots[0], block);
    EXPECT_FALSE(added.IsOk());
    EXPECT_EQ(GetErrorKind(added.GetError()), CORE_ERROR::OUT_OF_MEMORY);
    EXPECT_TRUE(slots[0].IsEmpty());
    EXPECT_FALSE(HasWeakReferenceMark(block)) << "AddWeakReference";
    ASSERT_TRUE(DisableNullAllocator());

    // The record holds four slots of its own; the fifth needs memory. The first observer array holds two.
    for (Int i = 0; i < 4; ++i)
        ASSERT_TRUE(WeakRefServices::AddWeakReference(slots[i], block).IsOk());
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
    ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
    ASSERT_TRUE(EnableNullAllocator());
    EXPECT_FALSE(WeakRefServices::AddWeakReference(slots[4], block).IsOk());
    EXPECT_FALSE(slots[4].CopyFrom(slots[0]).IsOk());
    EXPECT_TRUE(slots[4].IsEmpty());
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(block), 4);
    EXPECT_FALSE(WeakRefServices::AddObserver(block, &CountingObserver, &ends)) << "the observer array is full";
    EXPECT_FALSE(WeakRefServices::TransferAllWeakReferences(block, other).IsOk());
    EXPECT_FALSE(HasWeakReferenceMark(other)) << "no empty record left on the target";
    ASSERT_TRUE(DisableNullAllocator());

    EXPECT_TRUE(Release(block));
    EXPECT_EQ(ends.load(), 2);
    for (const WeakRef& slot : slots)
        EXPECT_TRUE(slot.IsEmpty());
    EXPECT_TRUE(Release(other));
}

// Reallocation clears the weak references first; a block that is still referenced is refused.
TEST_F(WeakRefTest, ReallocationClearsOrRefuses)
{
    struct Row
    {
        UInt64 count;
        Bool reallocated;
        const char* line;
    } rows[] = {
        {0, true, nullptr},
        {REFERENCE_ONE, false,
         "CRITICAL: Stop: You cannot take ownership of a block which is going to be reallocated."},
    };
    for (const Row& row : rows)
    {
        void* block = System::Alloc(32, HERE);
        ASSERT_NE(block, nullptr);
        SetReferenceCountWord(block, REFERENCE_ONE);
        WeakRef slot;
        ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk());
        SetReferenceCountWord(block, row.count);
        void* grown;
        std::vector<std::string> lines;
        {
            OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
            grown = System::Realloc(block, 4096, HERE);
            lines = OutputCapture::Take();
        }
        EXPECT_TRUE(slot.IsEmpty()) << "count " << row.count;
        EXPECT_EQ(grown != nullptr, row.reallocated) << "count " << row.count;
        if (row.line)
        {
            ASSERT_EQ(lines.size(), 1u) << "count " << row.count;
            EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0];
        }
        else
        {
            EXPECT_TRUE(lines.empty()) << "count " << row.count;
        }
        void* left = grown ? grown : block;
        EXPECT_FALSE(HasWeakReferenceMark(left)) << "count " << row.count;
        SetReferenceCountWord(left, 0);
        System::Free(left);
    }
}

// The free path reads a block's mark word only on pages where a block was marked: the first mark sets its page's
// flag, a marked block freed by another thread still runs its clearing, and the flag goes when the page
// empties. (Blocks of 7,000 bytes: a class nothing else in this program uses.)
TEST_F(WeakRefTest, PageWeakFlagFollowsTheFirstMarkAndTheEmptyPage)
{
    constexpr Int SIZE = 7000;
    void* marked = NewCountedOfSize(SIZE);
    void* neighbour = System::Alloc(SIZE, HERE);
    ASSERT_NE(marked, nullptr);
    ASSERT_NE(neighbour, nullptr);
    ASSERT_TRUE(IsSlotBlock(marked));
    EXPECT_FALSE(MayCarryWeakMark(marked)) << "no mark on the page yet";

    std::atomic<Int> ends{0};
    ASSERT_TRUE(WeakRefServices::AddObserver(marked, &CountingObserver, &ends));
    WeakRef slot;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, marked).IsOk());
    EXPECT_TRUE(MayCarryWeakMark(marked));
    EXPECT_TRUE(MayCarryWeakMark(neighbour)) << "the flag is the page's";

    std::thread other([&] { EXPECT_TRUE(Release(marked)); });
    other.join();
    EXPECT_EQ(ends.load(), 1) << "the remote free ran the clearing";
    EXPECT_TRUE(slot.IsEmpty());

    System::Free(neighbour);
    static_cast<void>(GetThreadAllocator()->ReleaseUnused(true));
    EXPECT_FALSE(MayCarryWeakMark(neighbour)) << "the emptied page lost its flag";
    void* again = System::Alloc(SIZE, HERE);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(MayCarryWeakMark(again));
    System::Free(again);
}

// An array of slots that grows hands every registration to the slot's new place.
TEST_F(WeakRefTest, ArraysOfSlotsGrow)
{
    void* block = NewCounted();
    ASSERT_NE(block, nullptr);
    BaseArray<WeakRef> slots;
    for (Int i = 0; i < 40; ++i)
    {
        WeakRef* slot = slots.Append();
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(WeakRefServices::AddWeakReference(*slot, block).IsOk());
    }
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(block), 40);
    for (const WeakRef& slot : slots)
        EXPECT_EQ(slot.PrivateGetTarget(), block);
    EXPECT_TRUE(Release(block));
    for (const WeakRef& slot : slots)
        EXPECT_TRUE(slot.IsEmpty());
    slots.Reset();
}

// A reset waits for a reader that holds the slot's lock bit; so does the clearing at the target's end.
TEST_F(WeakRefTest, ResetAndClearingWaitForALockedSlot)
{
    struct Row
    {
        const char* name;
        Bool clearing; // the waiting side is the target's end, not a reset
    } rows[] = {{"reset", false}, {"clearing", true}};
    for (const Row& row : rows)
    {
        void* block = NewCounted();
        ASSERT_NE(block, nullptr) << row.name;
        WeakRef slot;
        ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk()) << row.name;
        // Stand in for a reader between its lock and its unlock.
        std::atomic<UIntPtr>& word = slot.PrivateGetWord();
        UIntPtr target = word.load();
        word.store(target | WeakRef::LOCK_BIT);
        std::atomic<Bool> finished{false};
        std::thread other(
            [&]
            {
                if (row.clearing)
                    (void)Release(block);
                else
                    slot.Reset();
                finished.store(true);
            });
        for (Int i = 0; i < 1000 && !finished.load(); ++i)
            std::this_thread::yield();
        EXPECT_FALSE(finished.load()) << row.name << ": it must wait for the lock bit";
        EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(block), 1) << row.name;
        word.store(target);
        other.join();
        EXPECT_TRUE(slot.IsEmpty()) << row.name;
        if (!row.clearing)
        {
            EXPECT_FALSE(HasWeakReferenceMark(block)) << row.name;
            EXPECT_TRUE(Release(block)) << row.name;
        }
    }
}

// Eight threads read one slot while the owner drops its reference: every read is null or a live block, and the
// block is freed exactly once, by the reader whose release is the last (each reader holds a reference it read
// before the owner let go).
TEST_F(WeakRefTest, ReadersRaceTheLastRelease)
{
    constexpr Int ROUNDS = 200;
    constexpr Int READERS = 8;
    for (Int round = 0; round < ROUNDS; ++round)
    {
        auto* block = static_cast<UInt64*>(NewCounted());
        ASSERT_NE(block, nullptr);
        std::atomic<Int> ends{0};
        ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
        WeakRef slot;
        ASSERT_TRUE(WeakRefServices::AddWeakReference(slot, block).IsOk());
        std::atomic<Int> holding{0};
        std::atomic<Int> bad{0};
        std::vector<std::thread> readers;
        for (Int r = 0; r < READERS; ++r)
        {
            readers.emplace_back(
                [&, r]
                {
                    auto* held = static_cast<UInt64*>(PrivateLoadLockedRef(slot));
                    if (held != block)
                        bad.fetch_add(1);
                    holding.fetch_add(1);
                    while (holding.load() <= READERS)
                    {
                    }
                    for (Int i = 0; i < 50; ++i)
                    {
                        if (i == 10 + r && held)
                            (void)Release(ClearPointer(held));
                        auto* strong = static_cast<UInt64*>(PrivateLoadLockedRef(slot));
                        if (!strong)
                            continue;
                        if (strong != block || strong[5] != MAGIC || ReferenceCountWord(strong) < REFERENCE_ONE)
                            bad.fetch_add(1);
                        (void)Release(strong);
                    }
                    if (held)
                        (void)Release(held);
                });
        }
        while (holding.load() < READERS)
        {
        }
        EXPECT_FALSE(Release(block)) << "round " << round << ": the readers hold it";
        holding.fetch_add(1);
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(bad.load(), 0) << "round " << round;
        EXPECT_EQ(ends.load(), 1) << "round " << round;
        EXPECT_TRUE(slot.IsEmpty()) << "round " << round;
        EXPECT_EQ(PrivateLoadLockedRef(slot), nullptr) << "round " << round;
    }
}

// Threads copy, move and reset their own slots from a shared one while readers read and the target dies.
TEST_F(WeakRefTest, ConcurrentRegistrationChanges)
{
    constexpr Int WRITERS = 4;
    constexpr Int ROUNDS = 20;
    for (Int round = 0; round < ROUNDS; ++round)
    {
        void* block = NewCounted();
        ASSERT_NE(block, nullptr);
        std::atomic<Int> ends{0};
        ASSERT_TRUE(WeakRefServices::AddObserver(block, &CountingObserver, &ends));
        WeakRef shared;
        ASSERT_TRUE(WeakRefServices::AddWeakReference(shared, block).IsOk());
        std::atomic<Bool> go{false};
        std::vector<std::thread> threads;
        for (Int w = 0; w < WRITERS; ++w)
        {
            threads.emplace_back(
                [&]
                {
                    while (!go.load())
                    {
                    }
                    WeakRef mine, moved;
                    for (Int i = 0; i < 200; ++i)
                    {
                        if (!mine.CopyFrom(shared).IsOk())
                            continue;
                        moved.MoveFrom(mine);
                        if (void* strong = PrivateLoadLockedRef(moved))
                            (void)Release(strong);
                        if (i % 3 == 0)
                            moved.Reset();
                    }
                });
        }
        go.store(true);
        (void)Release(block);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(ends.load(), 1) << "round " << round;
        EXPECT_TRUE(shared.IsEmpty()) << "round " << round;
    }
}
