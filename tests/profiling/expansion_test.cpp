// The expansion of compact end events: the synthesis table, the tie rules, both forms, the reused lists.
#include <gtest/gtest.h>

#include <vector>

#include "zelvo/threadprofiling.h"

namespace
{

using namespace zelvo;
namespace EV = THREAD_PROFILE_EVENT;

// The arguments follow the field order of the event, and whatever a test leaves out is 0, the
// reserved field included.
ThreadProfileEvent Event(UInt64 time, UInt16 type, UInt16 p16 = 0, UInt32 p32 = 0, UInt64 ptr = 0, UInt64 job = 0,
                         UInt64 code = 0)
{
    return ThreadProfileEvent{time, type, p16, p32, ptr, job, code, 0};
}

// The array is emptied first because tests refill the same one. A failing ASSERT leaves only this
// function, so the caller would go on with a shorter array.
void Fill(ThreadProfileEventArray& array, const std::vector<ThreadProfileEvent>& events)
{
    array.Flush();
    for (const ThreadProfileEvent& event : events)
        ASSERT_NE(array.Append(event), nullptr);
}

// The (time, type) pairs of a list, for compact comparison.
template <typename LIST> std::vector<std::pair<UInt64, UInt16>> Shape(const LIST& list)
{
    // Only GetCount and indexing are used, so the same helper serves the event array and the event
    // list.
    std::vector<std::pair<UInt64, UInt16>> shape;
    for (Int i = 0; i < list.GetCount(); ++i)
        shape.emplace_back(list[i]._time, list[i]._type);
    return shape;
}

// The source array, the destination and the two working lists live as long as the test, so later
// calls in a test meet lists that still hold the contents and memory of earlier ones.
class ExpansionTest : public ::testing::Test
{
protected:
    std::vector<std::pair<UInt64, UInt16>> ExpandInto(const std::vector<ThreadProfileEvent>& events)
    {
        Fill(_events, events);
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
        // failure the shape of whatever the destination holds is still returned.
        EXPECT_TRUE(ExpandThreadEventsInto(_events, 0, _events.GetCount(), _destination, _output, _pending));
        return Shape(_destination);
    }

    ThreadProfileEventArray _events;
    ThreadProfileEventList _destination;
    ThreadProfileEventList _output;
    ThreadProfileEventList _pending;
};

TEST_F(ExpansionTest, SynthesisTable)
{
    struct Row
    {
        const Char* name;
        ThreadProfileEvent compact;
        Bool synthesizes;
        ThreadProfileEvent begin; // the synthesized event
        Bool after;               // it follows the compact event (else it comes before)
    };
    // In the 0x10x end rows the 16-bit parameter is a distance to the new event: 500 + 20 = 520,
    // with the compact event's time kept in the code field. In the 0x112, 0x602, 0x802 and class-9
    // rows the code field holds the begin time, and the begin gets the end time in return. For
    // 0x503 the run length is the 16-bit parameter times 2^32 plus the 32-bit one: 1000 - 300 =
    // 700. A run of 0, or one that reaches back to time 0 or beyond, makes no begin.
    const Row rows[] = {
        {"0x10A end", Event(500, 0x10A, 20, 7, 0x77, 5, 9), true, Event(520, 0x10F, 0, 0, 0x77, 0, 500), true},
        {"0x10C end", Event(500, 0x10C, 20, 7, 0x77, 5, 9), true, Event(520, 0x10F, 0, 0, 0x77, 0, 500), true},
        {"0x10D end", Event(500, 0x10D, 3, 7, 0x77, 5, 9), true, Event(503, 0x10F, 0, 0, 0x77, 0, 500), true},
        {"0x10E end", Event(500, 0x10E, 0, 7, 0x77, 5, 9), true, Event(500, 0x10F, 0, 0, 0x77, 0, 500), true},
        {"0x112 group", Event(900, 0x112, 3, 7, 0x77, 5, 400), true, Event(400, 0x111, 1, 0, 0x77, 0, 900), false},
        {"0x503 run", Event(1000, 0x503, 0, 300, 0x77, 5, 9), true, Event(700, 0x502, 0, 300, 0x77, 5, 9), false},
        {"0x503 high bits", Event(UInt64(1) << 40, 0x503, 1, 0, 0x77, 5, 9), true,
         Event((UInt64(1) << 40) - (UInt64(1) << 32), 0x502, 1, 0, 0x77, 5, 9), false},
        {"0x503 run 0", Event(1000, 0x503, 0, 0, 0x77, 5, 9), false, {}, false},
        {"0x503 run = time", Event(1000, 0x503, 0, 1000, 0x77, 5, 9), false, {}, false},
        {"0x503 run > time", Event(1000, 0x503, 0, 5000, 0x77, 5, 9), false, {}, false},
        {"0x602 wait", Event(900, 0x602, 3, 7, 0x77, 5, 400), true, Event(400, 0x601, 0, 0, 0x77, 5, 900), false},
        {"0x802 lock", Event(900, 0x802, 3, 7, 0x77, 5, 400), true, Event(400, 0x801, 0, 0, 0x77, 0, 900), false},
        {"0x902 scope", Event(900, 0x902, 1, 7, 0x77, 5, 100), true, Event(100, 0x901, 1, 0, 0x77, 5, 900), false},
        {"0x922 function", Event(900, 0x922, 0, 7, 0x77, 5, 100), true, Event(100, 0x921, 0, 0, 0x77, 5, 900), false},
        {"0x9FE scope", Event(900, 0x9FE, 0, 7, 0x77, 5, 100), true, Event(100, 0x9FD, 0, 0, 0x77, 5, 900), false},
        {"0x901 open passes", Event(900, 0x901, 0, 7, 0x77, 5, 100), false, {}, false},
        {"0x803 passes", Event(900, 0x803, 0, 7, 0x77, 5, 100), false, {}, false},
        {"0x001 passes", Event(900, 0x001, 0, 2, 0, 0, 0), false, {}, false},
    };
    for (const Row& row : rows)
    {
        Fill(_events, {row.compact});
        ASSERT_TRUE(ExpandThreadEventsInto(_events, 0, 1, _destination, _output, _pending)) << row.name;
        ASSERT_EQ(_destination.GetCount(), row.synthesizes ? 2 : 1) << row.name;
        // With a begin placed in front, the compact event is at index 1; in all other cases it is
        // at index 0.
        const ThreadProfileEvent& compact = _destination[row.synthesizes && !row.after ? 1 : 0];
        // The compact event must survive byte for byte, including the parameters that the
        // expansion has already used.
        EXPECT_EQ(std::memcmp(&compact, &row.compact, sizeof(compact)), 0) << row.name << ": the end unchanged";
        if (!row.synthesizes)
            continue;
        const ThreadProfileEvent& made = _destination[row.after ? 1 : 0];
        EXPECT_EQ(made._time, row.begin._time) << row.name;
        EXPECT_EQ(made._type, row.begin._type) << row.name;
        EXPECT_EQ(made._parameter16, row.begin._parameter16) << row.name;
        EXPECT_EQ(made._parameter32, row.begin._parameter32) << row.name;
        EXPECT_EQ(made._parameterPtr, row.begin._parameterPtr) << row.name;
        EXPECT_EQ(made._job, row.begin._job) << row.name;
        EXPECT_EQ(made._code, row.begin._code) << row.name;
        EXPECT_EQ(made._reserved, 0u) << row.name;
    }
}

TEST_F(ExpansionTest, JobBeginMergesAtItsTime)
{
    using P = std::pair<UInt64, UInt16>;
    // The run of 300 that ends at 1000 began at 700, so its begin has to move back over the event
    // at 800 and settle behind the one at 650.
    EXPECT_EQ(ExpandInto({Event(600, 0x701), Event(650, 0x702), Event(800, 0x703), Event(1000, 0x503, 0, 300)}),
              (std::vector<P>{{600, 0x701}, {650, 0x702}, {700, 0x502}, {800, 0x703}, {1000, 0x503}}));
    // A begin and a logged event of the same time stamp: the begin first.
    EXPECT_EQ(ExpandInto({Event(700, 0x701), Event(1000, 0x503, 0, 300)}),
              (std::vector<P>{{700, 0x502}, {700, 0x701}, {1000, 0x503}}));
    // Begins of the same time keep the order of their end events.
    Fill(_events, {Event(900, 0x902, 0, 0, 1, 0, 100), Event(950, 0x922, 0, 0, 2, 0, 100)});
    // Both begins fall on time 100. The scope that ended at 900 comes before the one that ended at
    // 950, and the pointers 1 and 2 tell them apart.
    ASSERT_TRUE(ExpandThreadEventsInto(_events, 0, 2, _destination, _output, _pending));
    ASSERT_EQ(_destination.GetCount(), 4);
    EXPECT_EQ(_destination[0]._type, 0x901);
    EXPECT_EQ(_destination[1]._type, 0x921);
    EXPECT_EQ(_destination[0]._parameterPtr, 1u);
    EXPECT_EQ(_destination[1]._parameterPtr, 2u);
}

TEST_F(ExpansionTest, DistributionEndFollowsItsStartDirectly)
{
    using P = std::pair<UInt64, UInt16>;
    // The end at 500 + 20 = 520 stays right behind its start although events at 505 and 510
    // follow. An expanded list is therefore not strictly sorted by time, and code that reads it
    // must not rely on that.
    EXPECT_EQ(ExpandInto({Event(500, 0x10C, 20), Event(505, 0x701), Event(510, 0x702), Event(530, 0x703)}),
              (std::vector<P>{{500, 0x10C}, {520, 0x10F}, {505, 0x701}, {510, 0x702}, {530, 0x703}}));
}

TEST_F(ExpansionTest, RangesEmptyArraysAndTheInPlaceForm)
{
    using P = std::pair<UInt64, UInt16>;
    // An empty array stays empty; an empty range gives an empty destination.
    _events.Flush();
    ASSERT_TRUE(ExpandThreadEvents(_events, 0, 0, _output, _pending));
    EXPECT_EQ(_events.GetCount(), 0);
    Fill(_events, {Event(10, 0x701), Event(1000, 0x503, 0, 300)});
    // A leftover event in the destination shows that the call clears it even when the range is
    // empty.
    ASSERT_NE(_destination.Append(Event(1, 1)), nullptr);
    ASSERT_TRUE(ExpandThreadEventsInto(_events, 1, 1, _destination, _output, _pending));
    EXPECT_EQ(_destination.GetCount(), 0);
    // A sub-range; an end beyond the count stops at it; the source stays.
    ASSERT_TRUE(ExpandThreadEventsInto(_events, 1, 99, _destination, _output, _pending));
    EXPECT_EQ(Shape(_destination), (std::vector<P>{{700, 0x502}, {1000, 0x503}}));
    EXPECT_EQ(_events.GetCount(), 2);
    // In place; expanding twice synthesizes twice.
    ASSERT_TRUE(ExpandThreadEvents(_events, 0, _events.GetCount(), _output, _pending));
    EXPECT_EQ(Shape(_events), (std::vector<P>{{10, 0x701}, {700, 0x502}, {1000, 0x503}}));
    // The 0x502 from the first pass is kept as an ordinary event, and the 0x503 produces another
    // at 700. The expansion does not notice earlier work, so a caller has to run it once only.
    ASSERT_TRUE(ExpandThreadEvents(_events, 0, _events.GetCount(), _output, _pending));
    EXPECT_EQ(Shape(_events), (std::vector<P>{{10, 0x701}, {700, 0x502}, {700, 0x502}, {1000, 0x503}}));
}

TEST_F(ExpansionTest, ManyBlocksAndReusedLists)
{
    // 3000 runs over three blocks: every end gets its begin at once after the previous end.
    _events.Flush();
    // Run i ends at i * 10 and lasts 5, so it begins at i * 10 - 5, after the previous end. The
    // output must therefore alternate begin and end without any overlap.
    for (UInt64 i = 1; i <= 3000; ++i)
        ASSERT_NE(_events.Append(Event(i * 10, 0x503, 0, 5)), nullptr);
    ASSERT_TRUE(ExpandThreadEvents(_events, 0, _events.GetCount(), _output, _pending));
    ASSERT_EQ(_events.GetCount(), 6000);
    for (Int i = 0; i < 6000; ++i)
    {
        // Two output events belong to each run: indexes 0 and 1 give run time 10 with the begin at
        // 5, indexes 2 and 3 give 20 with the begin at 15.
        UInt64 run = UInt64(i / 2 + 1) * 10;
        ASSERT_EQ(_events[i]._time, i % 2 == 0 ? run - 5 : run) << "event " << i;
        ASSERT_EQ(_events[i]._type, i % 2 == 0 ? 0x502 : 0x503) << "event " << i;
    }
    // The lists keep their memory for the next call.
    Int capacity = _output.GetCapacity();
    EXPECT_GE(capacity, 6000);
    // A call over only 10 events must neither shrink nor reallocate the list that grew to hold
    // 6000.
    ASSERT_TRUE(ExpandThreadEventsInto(_events, 0, 10, _destination, _output, _pending));
    EXPECT_EQ(_output.GetCapacity(), capacity);
}

} // namespace
