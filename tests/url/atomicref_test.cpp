// Reference slots whose bit 0 is a spin lock: store, copy, compare-and-swap, the lazily made observables and
// their reset, plain strong-reference moves, and readers racing a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zelvo/atomicref.h"
#include "zelvo/genericfunction.h"
#include "zelvo/refcount.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

// Checks reference counting on slots that keep a block's address and a lock bit in one atomic
// word. The blocks are observable records from NewObservable, which hands its single reference to
// the caller as a raw pointer. The tests then store, copy, swap or reset slots and read the counts
// through References, where each slot that holds a block adds one to the owner's reference. The
// threaded tests judge slot and counts after joining, once no operation can still hold the lock.
// Further tests cover interface reference types and the block cache of array iterators.
ObservableRecord* NewObservable(const Id& name)
{
    Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), name);
    EXPECT_TRUE(made);
    return made ? made.GetValue().Disconnect() : nullptr;
}

// The count word advances by REFERENCE_ONE for each reference, so the division gives the number of
// references and drops whatever lies below.
UInt64 References(const void* block)
{
    return ReferenceCountWord(block) / REFERENCE_ONE;
}

// This reads the word without taking the lock. The result is a usable address only while no other
// thread works on the slot, because a set lock bit would be part of it.
void* SlotValue(const LockedRefSlot& slot)
{
    return reinterpret_cast<void*>(slot.load());
}

// Holds one reference to each of its blocks for the length of a test.
struct Held
{
    // Each block starts with the one reference owned here, so a count of 1 in the tests means that
    // no slot refers to the block.
    ObservableRecord* a = NewObservable(Id::FromLiteral("a"));
    ObservableRecord* b = NewObservable(Id::FromLiteral("b"));
    ~Held()
    {
        // Only the owner's references are given up here. A test has to empty its slots itself
        // before it ends.
        ReleaseObservableBlock(a);
        ReleaseObservableBlock(b);
    }
};

} // namespace

TEST(AtomicRef, StoreAddsAReferenceAndReleasesTheOldValue)
{
    Held held;
    LockedRefSlot slot{0};
    PrivateAtomicRefStore(slot, held.a, ReleaseObservableBlock);
    EXPECT_EQ(SlotValue(slot), held.a);
    // One reference of the holder and one of the slot.
    EXPECT_EQ(References(held.a), 2u);
    PrivateAtomicRefStore(slot, held.b, ReleaseObservableBlock);
    EXPECT_EQ(References(held.a), 1u);
    EXPECT_EQ(References(held.b), 2u);
    // Storing null is how a slot is emptied: the old reference is released and none is added.
    PrivateAtomicRefStore(slot, nullptr, ReleaseObservableBlock);
    // The whole word is compared with 0, so this also shows that the lock bit was cleared.
    EXPECT_EQ(slot.load(), 0u);
    EXPECT_EQ(References(held.b), 1u);
}

TEST(AtomicRef, CopyGivesTheDestinationAReferenceOfItsOwn)
{
    Held held;
    LockedRefSlot source{0};
    LockedRefSlot destination{0};
    PrivateAtomicRefStore(source, held.a, ReleaseObservableBlock);
    PrivateAtomicRefStore(destination, held.b, ReleaseObservableBlock);

    // Source and destination are the same lock here, so a copy that locked both would wait for
    // itself.
    PrivateAtomicRefCopy(source, source, ReleaseObservableBlock);
    EXPECT_EQ(SlotValue(source), held.a) << "copying a slot onto itself changes nothing";
    EXPECT_EQ(References(held.a), 2u);

    PrivateAtomicRefCopy(destination, source, ReleaseObservableBlock);
    EXPECT_EQ(SlotValue(destination), held.a);
    // The three are the holder, the source and the destination; copying leaves the source's
    // reference in place.
    EXPECT_EQ(References(held.a), 3u);
    EXPECT_EQ(References(held.b), 1u) << "the destination's old value is released";

    LockedRefSlot empty{0};
    // Copying from an empty slot empties the destination and releases what it held.
    PrivateAtomicRefCopy(destination, empty, ReleaseObservableBlock);
    EXPECT_EQ(destination.load(), 0u);
    EXPECT_EQ(References(held.a), 2u);
    // The source still owns a reference to a, which would otherwise outlive the test.
    PrivateAtomicRefStore(source, nullptr, ReleaseObservableBlock);
}

TEST(AtomicRef, CompareAndSwapReplacesOnlyTheExpectedValue)
{
    Held held;
    LockedRefSlot slot{0};
    struct Case
    {
        // block is what the swap puts in, expected what the slot must hold for it to happen; null
        // stands for an empty slot in both.
        void* block;
        void* expected;
        Bool replaced;
        void* after;
        // Both counts include the holder's own reference: 1 means the slot doesn't refer to the
        // block, 2 that it does.
        UInt64 referencesOfA;
        UInt64 referencesOfB;
    };
    // The slot starts empty; each row runs on the slot as the row above left it.
    const Case cases[] = {
        {held.a, held.b, false, nullptr, 1, 1},  // another value expected: nothing changes
        {held.a, nullptr, true, held.a, 2, 1},   // empty expected: a goes in with a reference of the slot
        {held.b, nullptr, false, held.a, 2, 1},  // the slot holds a already
        {held.b, held.a, true, held.b, 1, 2},    // a is replaced and its slot reference released
        {nullptr, held.b, true, nullptr, 1, 1},  // emptied
        {nullptr, nullptr, true, nullptr, 1, 1}, // empty by empty
    };
    int row = 0;
    for (const Case& c : cases)
    {
        // A refused swap must leave the count of the offered block alone too, which the first and
        // third rows show. The last two rows leave the slot empty, so nothing has to be released
        // after the loop.
        EXPECT_EQ(PrivateAtomicRefCompareAndSwap(slot, c.block, c.expected, ReleaseObservableBlock), c.replaced)
            << "row " << row;
        EXPECT_EQ(SlotValue(slot), c.after) << "row " << row;
        EXPECT_EQ(References(held.a), c.referencesOfA) << "row " << row;
        EXPECT_EQ(References(held.b), c.referencesOfB) << "row " << row;
        ++row;
    }
}

TEST(AtomicRef, StrongRefMoveAssign)
{
    Held held;
    // The two raw pointers below act as owning places, so each needs a reference besides the
    // holder's.
    AddReference(held.a);
    AddReference(held.b);
    void* destination = held.a;
    void* source = held.b;
    // Without special treatment, a move onto itself would release the reference or clear the place
    // it is meant to fill.
    StrongRef::MoveAssign(destination, destination, ReleaseObservableBlock);
    EXPECT_EQ(destination, held.a) << "moving a place onto itself changes nothing";
    EXPECT_EQ(References(held.a), 2u);

    StrongRef::MoveAssign(destination, source, ReleaseObservableBlock);
    EXPECT_EQ(destination, held.b);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(References(held.a), 1u) << "the destination's old value is released";
    EXPECT_EQ(References(held.b), 2u) << "the reference moves, none is added";
    // The source is null after the move above, so moving from it again empties the destination and
    // releases b.
    StrongRef::MoveAssign(destination, source, ReleaseObservableBlock);
    EXPECT_EQ(destination, nullptr);
    EXPECT_EQ(References(held.b), 1u);
}

TEST(AtomicRef, ResetsDisconnectTheObserversAndEmptyTheSlot)
{
    using Reset = void (*)(LockedRefSlot&);
    // Both reset functions have to behave alike, so each goes through the same steps with a slot
    // of its own.
    for (Reset reset : {&PrivateResetLazyObservable, &ResetLazyObservableSlot})
    {
        LockedRefSlot slot{0};
        reset(slot);
        EXPECT_EQ(slot.load(), 0u) << "an empty slot stays empty";

        // With create set, the slot gets the observable and kept is a second reference to it. That
        // reference keeps the record alive after the reset, so its observers can still be counted.
        ObservableRef kept = GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("watched"), true);
        ASSERT_TRUE(kept);
        int calls = 0;
        ASSERT_TRUE(kept.Connect(ObservableRef::Observer(
            [&calls](const void*) -> Result<void>
            {
                ++calls;
                return OK;
            })));
        EXPECT_EQ(kept.GetObserverCount(), 1);
        reset(slot);
        EXPECT_EQ(slot.load(), 0u);
        EXPECT_EQ(kept.GetObserverCount(), 0);
        // Notifying an observable without observers still succeeds; the counter shows that the
        // disconnected function isn't called.
        EXPECT_TRUE(kept.Notify(nullptr));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(References(kept.GetRecord()), 1u) << "the slot's reference is released";
    }
}

TEST(AtomicRef, LazyObservableIsMadeOnceOnDemand)
{
    LockedRefSlot slot{0};
    // With create false an empty slot gives an empty reference, so asking whether there is an
    // observable doesn't bring one about.
    EXPECT_FALSE(GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("lazy"), false));
    EXPECT_EQ(slot.load(), 0u) << "nothing is made without create";

    ObservableRef made = GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("lazy"), true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made.GetName(), Id::FromLiteral("lazy"));
    EXPECT_EQ(SlotValue(slot), made.GetRecord());
    // One reference belongs to the slot and one to made.
    EXPECT_EQ(References(made.GetRecord()), 2u);
    // The name matters only when an observable is made. Once the slot is filled, the same record
    // comes back whatever name or create flag is passed.
    ObservableRef again = GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("other"), false);
    EXPECT_EQ(again.GetRecord(), made.GetRecord());
    again = GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("other"), true);
    EXPECT_EQ(again.GetRecord(), made.GetRecord());

    // This makes an observable without any slot, so each call's result belongs to the caller
    // alone.
    Result<ObservableRef> direct = CreateLazyObservable(ObjectRef(), Id::FromLiteral("direct"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct.GetValue().GetName(), Id::FromLiteral("direct"));
    EXPECT_EQ(direct.GetValue().GetObserverCount(), 0);
    // The reset gives up the slot's reference; made and again release theirs at the end of the
    // test.
    PrivateResetLazyObservable(slot);
}

TEST(AtomicRef, RacingCreatorsShareOneObservable)
{
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < deadline; ++round)
    {
        // Each round needs a new empty slot, because threads compete to create only while the slot
        // is empty.
        LockedRefSlot slot{0};
        std::atomic<int> ready{0};
        std::vector<ObservableRef> got(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    ready.fetch_add(1);
                    // The threads wait for each other here, so that their calls overlap as closely
                    // as possible. Yielding lets the late ones run when there are fewer cores than
                    // threads.
                    while (ready.load() < THREADS)
                        std::this_thread::yield();
                    // Each thread writes only its own element of a vector that was sized
                    // beforehand, so the writes need no lock.
                    got[t] = GetLazyObservable(slot, ObjectRef(), Id::FromLiteral("race"), true);
                });
        }
        for (std::thread& thread : threads)
            thread.join();
        // A thread that lost the race has to answer the winner's observable and not the one it may
        // have made itself.
        for (const ObservableRef& one : got)
            ASSERT_EQ(one.GetRecord(), SlotValue(slot)) << "round " << round;
        // The raw pointer stays valid after the clear because the slot still holds its reference.
        ObservableRecord* survivor = got[0].GetRecord();
        got.clear();
        EXPECT_EQ(References(survivor), 1u) << "only the slot holds the observable, round " << round;
        // This releases the last reference, so survivor must not be used after it.
        PrivateResetLazyObservable(slot);
    }
}

// 8 threads × 200,000 mixed reads, stores and compare-and-swaps on one slot, with observables from a small pool:
// afterwards every pool observable holds exactly its own reference again (nothing leaked, nothing released twice).
TEST(AtomicRef, MixedOperationsOnOneSlotKeepTheCounts)
{
    constexpr int THREADS = 8;
    constexpr int OPERATIONS = 200000;
    std::vector<ObservableRecord*> pool;
    for (const Id& name : {Id::FromLiteral("p0"), Id::FromLiteral("p1"), Id::FromLiteral("p2"), Id::FromLiteral("p3")})
    {
        pool.push_back(NewObservable(name));
        ASSERT_NE(pool.back(), nullptr);
    }
    LockedRefSlot slot{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                // Each thread starts its own generator from its number, so the sequences differ
                // between threads but repeat from run to run. The + 1 keeps thread 0 from starting
                // at 0.
                UInt32 state = UInt32(t) * 2654435761u + 1u;
                int i = 0;
                // The clock is read only when i is a multiple of 4096, because the first half of
                // the condition settles the other passes; this keeps the slot operations close
                // together.
                for (; i < OPERATIONS && (i % 4096 != 0 || std::chrono::steady_clock::now() < deadline); ++i)
                {
                    state = state * 1664525u + 1013904223u;
                    // The block is chosen from bits 8 and 9 and the operation from bits 16 and 17,
                    // so the two choices don't go hand in hand.
                    ObservableRecord* pick = pool[(state >> 8) % pool.size()];
                    switch ((state >> 16) % 4)
                    {
                    case 0:
                        PrivateAtomicRefStore(slot, pick, ReleaseObservableBlock);
                        break;
                    case 1:
                    {
                        // The load adds a reference, so the expected block can't be freed, and its
                        // address can't be used for another block, before the swap compares it.
                        // Another thread may still change the slot in between, which is why the
                        // answer is ignored.
                        void* current = PrivateLoadLockedRef(slot);
                        (void)PrivateAtomicRefCompareAndSwap(slot, pick, current, ReleaseObservableBlock);
                        if (current)
                            ReleaseObservableBlock(current);
                        break;
                    }
                    // Two of the four values come here, so about half of the operations are plain
                    // reads: take a reference and give it back.
                    default:
                    {
                        void* current = PrivateLoadLockedRef(slot);
                        if (current)
                            ReleaseObservableBlock(current);
                        break;
                    }
                    }
                }
                // A thread stopped by the deadline isn't counted, which makes a shortened run
                // visible in the check after the joins.
                if (i == OPERATIONS)
                    done.fetch_add(1);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(done.load(), THREADS) << "the 60 s guard ended the operations";
    // Whichever block was stored last still has the slot's reference; it has to go before the
    // counts can all be 1.
    PrivateAtomicRefStore(slot, nullptr, ReleaseObservableBlock);
    for (ObservableRecord* record : pool)
    {
        EXPECT_EQ(References(record), 1u);
        // Only now is the pool's own reference released, after its count has been read.
        ReleaseObservableBlock(record);
    }
}

TEST(AtomicRef, ReadersNeverMeetAFreedBlock)
{
    // One thread replaces the slot's observable (store, compare-and-swap, copy) and releases the old one;
    // readers take references all along and read through them.
    LockedRefSlot slot{0};
    LockedRefSlot spare{0};
    ObservableRecord* initial = NewObservable(Id::FromLiteral("v0"));
    PrivateAtomicRefStore(slot, initial, ReleaseObservableBlock);
    // From here on the slot is the only owner, so a replaced block is freed as soon as no reader
    // holds it. An owner kept by the test would hide a premature release.
    ReleaseObservableBlock(initial);
    std::atomic<bool> stop{false};
    std::atomic<Int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
    {
        readers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    // The load already added a reference, so it is adopted without adding another;
                    // held gives it back at the end of each pass and may then be the last owner.
                    ObservableRef held =
                        ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
                    // Reading the name touches the block itself, so a block freed too early would
                    // be accessed here.
                    if (held && !held.GetName().IsEmpty())
                        ++reads;
                }
            });
    }
    // Replace until the readers have read plenty, bounded by a count and the time guard should they never run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At least 2,000 replacements are made; beyond that the loop goes on only while there are
    // fewer than 1,000 reads, up to 2,000,000 replacements.
    for (int i = 0; (i < 2000 || (reads.load() < 1000 && i < 2000000)) && std::chrono::steady_clock::now() < deadline;
         ++i)
    {
        ObservableRecord* next = NewObservable(Id::FromLiteral("next"));
        ASSERT_NE(next, nullptr);
        switch (i % 3)
        {
        case 0:
            PrivateAtomicRefStore(slot, next, ReleaseObservableBlock);
            break;
        case 1:
        {
            void* current = PrivateLoadLockedRef(slot);
            // This thread is the only one that changes the slot, so the swap must succeed, unlike
            // in the test with several writers.
            EXPECT_TRUE(PrivateAtomicRefCompareAndSwap(slot, next, current, ReleaseObservableBlock));
            if (current)
                ReleaseObservableBlock(current);
            break;
        }
        default:
            // The third way goes through a second slot, which is emptied again so that the main
            // slot ends up as the only one that owns the block.
            PrivateAtomicRefStore(spare, next, ReleaseObservableBlock);
            PrivateAtomicRefCopy(slot, spare, ReleaseObservableBlock);
            PrivateAtomicRefStore(spare, nullptr, ReleaseObservableBlock);
            break;
        }
        // The creator's reference is given up on each of the three paths, leaving the block to the
        // slot and the readers.
        ReleaseObservableBlock(next);
    }
    // The readers loop until this is set, so it has to come before the joins.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(reads.load(), 0);
    PrivateResetLazyObservable(slot);
    EXPECT_EQ(slot.load(), 0u);
}

TEST(AtomicRef, InterfaceReferenceTypes)
{
    // No data type before the object system runs: every step answers the UnregisteredDataTypeError.
    Result<DataType> early = PrivateGetInterfaceDataType(FunctionInterface::_declaration);
    // This part must stay before the object system is started below, since it expects the type to
    // be unavailable.
    ASSERT_FALSE(early);
    EXPECT_TRUE(IsUnregisteredDataTypeError(early.GetError()));
    // An empty base type is passed in; the const and the plain form have to answer the same kind
    // of error.
    for (Bool constant : {false, true})
    {
        Result<DataType> reference =
            MakeInterfaceReferenceType(DataType(), FunctionInterface::_declaration._id, constant);
        ASSERT_FALSE(reference);
        EXPECT_TRUE(IsUnregisteredDataTypeError(reference.GetError()));
    }

    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Result<DataType> type = PrivateGetInterfaceDataType(FunctionInterface::_declaration);
    ASSERT_TRUE(type);
    // A successful result may still carry an empty type, so the value is checked as well.
    ASSERT_TRUE(type.GetValue());
    Result<DataType> plain = MakeInterfaceReferenceType(type, FunctionInterface::_declaration._id, false);
    Result<DataType> constant = MakeInterfaceReferenceType(type, FunctionInterface::_declaration._id, true);
    ASSERT_TRUE(plain && constant);
    EXPECT_TRUE(plain.GetValue() && constant.GetValue());
    EXPECT_FALSE(plain.GetValue() == constant.GetValue()) << "the const form is its own type";
    // The same request is made a second time to show that the type is found again and not built
    // anew; equality with the first const form proves it.
    Result<DataType> again = MakeInterfaceReferenceType(type, FunctionInterface::_declaration._id, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.GetValue() == constant.GetValue()) << "an instance is made once";
}

namespace
{

// A generic array of ten Int32 values answered as blocks of blockLength elements, each cut into segments of
// 2^shift elements; a negative blockLength answers an error, zero a block that misses the index.
struct FakeArray
{
    // Each value equals its index, so reading an element tells which position a pointer refers to.
    Int32 values[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Int blockLength = 10;
    UChar shift = 0;
    // Access receives the array as const but still has to count how often it was asked.
    mutable int calls = 0;

    static Result<Int> Access(const void* array, Int index, ArrayBlock& block)
    {
        const auto& self = *static_cast<const FakeArray*>(array);
        ++self.calls;
        if (self.blockLength < 0)
            return CreateIllegalStateError(SourceLocation{__FILE__, __LINE__, nullptr}, "no blocks");
        if (self.blockLength == 0)
        {
            // The block offers elements 0 and 1 only, so any index from 2 on lies outside it
            // although the call itself succeeds.
            block = ArrayBlock{const_cast<char*>(reinterpret_cast<const char*>(self.values)), 2, 4, 0, 0};
            return Int(0);
        }
        // The division rounds down to the start of the block: index 4 with blocks of 3 gives 4 / 3
        // * 3 = 3.
        const Int start = index / self.blockLength * self.blockLength;
        // The last block is cut at the end of the ten values: with blocks of 3, the one at 9 holds
        // a single element.
        const Int count = start + self.blockLength <= 10 ? self.blockLength : 10 - start;
        block = ArrayBlock{const_cast<char*>(reinterpret_cast<const char*>(&self.values[start])), count,
                           Int(sizeof(Int32)), 0, self.shift};
        return start;
    }
};

} // namespace

TEST(AtomicRef, FetchArrayBlockCachesTheBlockThatHoldsTheIndex)
{
    struct Case
    {
        // blockLength and shift shape the fake array and index is what is asked for; start and end
        // are the expected cached range, with end not included.
        Int blockLength;
        UChar shift;
        Int index;
        Int start;
        Int end;
    };
    // With a shift of 2, index 5 lies in the segment 4 ... 8, and index 9 in the one from 8, which
    // ends at 10 with the block. Segments count from the start of their block: for length 6, shift
    // 1 and index 7 the block starts at 6, and offset 1 falls into its first segment, 6 ... 8.
    const Case cases[] = {
        {10, 0, 0, 0, 10}, {10, 0, 9, 0, 10}, {3, 0, 4, 3, 6},  {3, 0, 9, 9, 10},
        {10, 2, 5, 4, 8},  {10, 2, 9, 8, 10}, {10, 2, 0, 0, 4}, {6, 1, 7, 6, 8},
    };
    for (const Case& c : cases)
    {
        FakeArray array;
        array.blockLength = c.blockLength;
        array.shift = c.shift;
        ArrayIterator iterator{&array, &FakeArray::Access};
        iterator.index = c.index;
        Result<Int> start = PrivateFetchArrayBlock(iterator, true);
        ASSERT_TRUE(start) << c.index;
        // The answer is the start of the cached segment and not of the block the array gave: for
        // length 10, shift 2 and index 5 the block starts at 0, but the answer is 4.
        EXPECT_EQ(start.GetValue(), c.start) << c.index;
        EXPECT_EQ(iterator.start, c.start);
        EXPECT_EQ(iterator.end, c.end);
        EXPECT_EQ(iterator.stride, Int(sizeof(Int32)));
        EXPECT_EQ(*reinterpret_cast<Int32*>(iterator.current), c.index);
        // Within the cached range a checked fetch asks the array nothing; an unchecked one asks again.
        iterator.index = c.end - 1;
        ASSERT_TRUE(PrivateFetchArrayBlock(iterator, true));
        // The count is still 1, from the first fetch: the checked call found the index between
        // start and end.
        EXPECT_EQ(array.calls, 1);
        EXPECT_EQ(*reinterpret_cast<Int32*>(iterator.current), c.index) << "the current element stays";
        ASSERT_TRUE(PrivateFetchArrayBlock(iterator, false));
        EXPECT_EQ(array.calls, 2);
        // The unchecked fetch also sets the current pointer to the new index, which the checked
        // one left where it was.
        EXPECT_EQ(*reinterpret_cast<Int32*>(iterator.current), c.end - 1);
    }
}

TEST(AtomicRef, FetchArrayBlockFailuresLeaveTheIterator)
{
    // The two lengths fail in different ways: -1 makes the array answer an error, while 0 makes it
    // succeed with a block that doesn't reach index 7.
    for (Int blockLength : {Int(-1), Int(0)})
    {
        FakeArray array;
        array.blockLength = blockLength;
        ArrayIterator iterator{&array, &FakeArray::Access};
        iterator.index = 7;
        EXPECT_FALSE(PrivateFetchArrayBlock(iterator, true)) << blockLength;
        // The block must be accepted before anything is written to the iterator, or a failed fetch
        // would leave a pointer or a range that looks cached.
        EXPECT_EQ(iterator.current, nullptr);
        EXPECT_EQ(iterator.end, 0);
    }
    // An iterator without an array and without an access function has nothing to ask, and the
    // fetch has to answer an error for it.
    ArrayIterator none{};
    EXPECT_FALSE(PrivateFetchArrayBlock(none, false));
}
