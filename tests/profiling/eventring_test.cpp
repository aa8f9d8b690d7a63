// The per-thread profiling rings: order, the dropped oldest event of a full ring, the pending event, the
// backtrace ring, and a drainer racing a producer that keeps finding the ring full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "threadprofileeventring.h"

namespace
{

using namespace zelvo;

// An event whose every field is derived from n, so that a torn or reused slot shows.
ThreadProfileEvent EventOf(UInt64 n)
{
    // The field order is time, type, the 16-bit, 32-bit and pointer parameters, job, code and
    // reserved word. For n = 65537 the type is 1 and the 16-bit parameter 1, so both halves of n
    // are visible. The 99 in the last field is a marker that must not come out of the ring.
    return ThreadProfileEvent{n, UInt16(n & 0xFFFF), UInt16(n >> 16), UInt32(n * 7), n * 3, ~n, n ^ 0x5555, 99};
}

::testing::AssertionResult IsEventOf(const ThreadProfileEvent& event, UInt64 n)
{
    ThreadProfileEvent expected = EventOf(n);
    // EventOf puts 99 into the reserved field, but a popped event must carry 0 there, so a ring
    // that passed the field through would fail every comparison.
    expected._reserved = 0;
    if (event._time == expected._time && event._type == expected._type && event._parameter16 == expected._parameter16 &&
        event._parameter32 == expected._parameter32 && event._parameterPtr == expected._parameterPtr &&
        event._job == expected._job && event._code == expected._code && event._reserved == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "event " << event._time << " is not event " << n << " whole";
}

TEST(EventRing, LayoutAndConstruction)
{
    static_assert(sizeof(ThreadProfileEvent) == 48);
    auto ring = std::make_unique<ThreadProfileEventRing>();
    EXPECT_EQ(ring->GetHead(), 0u);
    EXPECT_EQ(ring->GetTail(), 0u);
    EXPECT_FALSE(ring->HasPending());
    ThreadProfileEvent event;
    EXPECT_EQ(event._time, 0u);
    EXPECT_EQ(event._code, 0u);
}

// Positions count from the first push and are not renumbered, so event n sits at position n even
// after older ones were lost.
TEST(EventRing, FullRingDropsItsOldestEvent)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    Int dropped = 0;
    // Push returns how many events it dropped. The ring holds 1024, so the pushes 0 to 1023 return
    // 0 and the push of 1024 returns 1, having given up event 0.
    for (UInt64 n = 0; n < 1025; ++n)
        dropped += ring->Push(EventOf(n));
    EXPECT_EQ(dropped, 1);
    ThreadProfileEvent event;
    UInt64 position = 0;
    for (UInt64 n = 1; n <= 1024; ++n)
    {
        ASSERT_TRUE(ring->Pop(event, position)) << "position " << n;
        EXPECT_EQ(position, n);
        EXPECT_TRUE(IsEventOf(event, n));
    }
    // The drop moved the tail from 0 to 1 and the 1024 pops moved it on to 1025. A Pop that finds
    // nothing must leave it there.
    UInt64 tail = ring->GetTail();
    EXPECT_FALSE(ring->Pop(event, position));
    EXPECT_EQ(ring->GetTail(), tail);
    EXPECT_EQ(tail, 1025u);
}

TEST(EventRing, EmptyRingLeavesTheTail)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    ThreadProfileEvent event;
    // 77 is a marker: a failed Pop must not write the position, so the value has to survive the
    // call.
    UInt64 position = 77;
    EXPECT_FALSE(ring->Pop(event, position));
    EXPECT_EQ(ring->GetTail(), 0u);
    EXPECT_EQ(position, 77u);
    ring->Push(EventOf(5));
    ASSERT_TRUE(ring->Pop(event, position));
    EXPECT_EQ(position, 0u);
    EXPECT_FALSE(ring->Pop(event, position));
    EXPECT_EQ(ring->GetTail(), 1u);
}

// A pending event takes a position only when the next Push puts it into the ring ahead of its own
// event. Here events 1, 2 and 4 get the positions 0, 1 and 2, and the discarded event 3 leaves no
// gap.
TEST(EventRing, PendingEventGoesFirst)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    ring->SetPending(EventOf(1));
    EXPECT_TRUE(ring->HasPending());
    EXPECT_EQ(ring->GetHead(), 0u) << "a pending event is not in the ring yet";
    ring->Push(EventOf(2));
    EXPECT_FALSE(ring->HasPending());
    // A discarded pending event never reaches the ring.
    ring->SetPending(EventOf(3));
    ring->DiscardPending();
    ring->Push(EventOf(4));
    const UInt64 expected[] = {1, 2, 4};
    ThreadProfileEvent event;
    UInt64 position = 0;
    for (UInt64 i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(ring->Pop(event, position)) << "event " << i;
        EXPECT_EQ(position, i);
        EXPECT_TRUE(IsEventOf(event, expected[i]));
    }
    EXPECT_FALSE(ring->Pop(event, position));
}

// 2000 pushes overrun the 1024 slots, so head and tail are both far from 0 before the reset.
// Afterwards the next event must get position 0 again, not 2000.
TEST(EventRing, ResetEmptiesRingAndPendingEvent)
{
    auto ring = std::make_unique<ThreadProfileEventRing>();
    for (UInt64 n = 0; n < 2000; ++n)
        ring->Push(EventOf(n));
    ring->SetPending(EventOf(1));
    ring->Reset();
    EXPECT_FALSE(ring->HasPending());
    ThreadProfileEvent event;
    UInt64 position = 0;
    EXPECT_FALSE(ring->Pop(event, position));
    ring->Push(EventOf(9));
    ASSERT_TRUE(ring->Pop(event, position));
    EXPECT_EQ(position, 0u);
    EXPECT_TRUE(IsEventOf(event, 9));
}

TEST(BacktraceRing, TracesFullAndDrained)
{
    auto ring = std::make_unique<ThreadProfileBacktraceRing>();
    UInt64 addresses[40];
    for (UInt64 i = 0; i < 40; ++i)
        addresses[i] = 0x1000 + i;
    struct Row
    {
        Int count;
        Int stored;
    };
    // More than 30 addresses keep 30; fewer are followed by a zero word.
    const Row rows[] = {{40, 30}, {30, 30}, {3, 3}, {0, 0}};
    // The count doubles as the time stamp, so each popped trace tells which row it came from.
    for (const Row& row : rows)
        ASSERT_TRUE(ring->Push(UInt64(row.count), addresses, row.count)) << "count " << row.count;
    UInt64 time = 0;
    UInt64 trace[ThreadProfileBacktraceRing::TRACE_WORDS];
    UInt64 position = 0;
    UInt64 expectedPosition = 0;
    for (const Row& row : rows)
    {
        ASSERT_TRUE(ring->Pop(time, trace, position)) << "count " << row.count;
        EXPECT_EQ(position, expectedPosition++);
        EXPECT_EQ(time, UInt64(row.count));
        for (Int i = 0; i < row.stored; ++i)
            EXPECT_EQ(trace[i], 0x1000u + UInt64(i)) << "count " << row.count << " word " << i;
        // The same array receives every trace, so a missing zero word would show: after the
        // 30-address rows, word 3 still holds 0x1003 when the 3-address trace arrives. The
        // condition keeps the read inside the array.
        if (row.stored < ThreadProfileBacktraceRing::TRACE_WORDS)
        {
            EXPECT_EQ(trace[row.stored], 0u) << "count " << row.count;
        }
    }
    EXPECT_FALSE(ring->Pop(time, trace, position));

    // 256 traces fill it; the next one is dropped until one is drained.
    for (Int i = 0; i < ThreadProfileBacktraceRing::SLOT_COUNT; ++i)
        ASSERT_TRUE(ring->Push(UInt64(i), addresses, 1)) << "trace " << i;
    // Unlike the event ring, a full backtrace ring refuses the new entry and keeps the old ones.
    // The four rows above used positions 0 to 3, so the oldest trace left is at 4.
    EXPECT_FALSE(ring->Push(999, addresses, 1));
    ASSERT_TRUE(ring->Pop(time, trace, position));
    EXPECT_EQ(position, 4u);
    EXPECT_TRUE(ring->Push(1000, addresses, 1));
    ring->Reset();
    EXPECT_FALSE(ring->Pop(time, trace, position));
}

// One producer keeps finding the ring full while a drainer pops: every event comes out whole at its own
// position, positions strictly increase, and every gap is an event the producer dropped.
TEST(EventRingStress, DropOldestAgainstDrainer)
{
    constexpr UInt64 PUSHES = 1000000;
    auto ring = std::make_unique<ThreadProfileEventRing>();
    std::atomic<bool> producing{true};
    std::atomic<Int> dropped{0};
    Int popped = 0;
    Int torn = 0;
    Int disordered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread producer(
        [&]
        {
            Int mine = 0;
            for (UInt64 n = 0; n < PUSHES; ++n)
                mine += ring->Push(EventOf(n));
            dropped = mine;
            producing = false;
        });
    Bool first = true;
    UInt64 last = 0;
    ThreadProfileEvent event;
    UInt64 position = 0;
    for (;;)
    {
        // The flag must be read before draining. Read afterwards, it could turn false between the
        // last empty Pop and the check, and events pushed in that gap would stay in the ring
        // uncounted.
        Bool done = !producing.load();
        while (ring->Pop(event, position))
        {
            ++popped;
            if (!IsEventOf(event, position))
                ++torn;
            // Position 0 is valid and last starts at 0, so the first event is exempt from the
            // comparison.
            if (!first && position <= last)
                ++disordered;
            first = false;
            last = position;
        }
        if (done || std::chrono::steady_clock::now() > deadline)
            break;
    }
    // The join comes before any ASSERT, because returning with a joinable std::thread would
    // terminate the program.
    producer.join();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the 60 s guard ran out";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(disordered, 0);
    // Each push ends up either popped or dropped, never both. Both ways move the tail by one, so
    // it must finish at the number of pushes.
    EXPECT_EQ(popped + dropped.load(), Int(PUSHES));
    EXPECT_EQ(ring->GetTail(), PUSHES);
}

} // namespace
