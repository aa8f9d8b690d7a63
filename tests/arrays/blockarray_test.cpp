// The block array: block and list growth, the uniform fast path, splits, overflowing inserts, erasure with
// spare records, the append-only variant, a model test against std::vector, and failure at every
// allocation and at every element copy.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "support/counted_handle.h"
#include "support/failing_copy.h"
#include "support/test_allocator.h"
#include "zelvo/blockarray.h"

using namespace zelvo;
using namespace arraytest;

namespace
{

using IntBlocks = BlockArray<Int32>;
using TestIntBlocks = BlockArray<Int32, 10, BLOCKARRAYFLAGS::NONE, TestAllocator>;

// Stores the values of the half-open range from..to with one Append per value, so blocks fill
// along the ordinary append path. The result of Append is dereferenced unchecked, so this is for
// arrays with no allocation failure armed.
template <typename B> void AppendValues(B& array, Int from, Int to)
{
    for (Int i = from; i < to; ++i)
        *array.Append() = typename B::ValueType(i);
}

// Reads by index through operator[], so the result shows the logical order whatever the division
// into blocks. Handles are represented by their value and plain elements by conversion to Int64,
// which lets both kinds be compared with Range or with a model vector.
template <typename B> std::vector<Int64> Values(const B& array)
{
    std::vector<Int64> values;
    for (Int i = 0; i < array.GetCount(); ++i)
    {
        if constexpr (std::is_same_v<typename B::ValueType, CountedHandle>)
            values.push_back(array[i].GetValue());
        else
            values.push_back(Int64(array[i]));
    }
    return values;
}

// Half-open like AppendValues: appending a to b to an empty array must give exactly Range(a, b).
// Equal bounds give an empty list.
std::vector<Int64> Range(Int from, Int to)
{
    std::vector<Int64> values;
    for (Int i = from; i < to; ++i)
        values.push_back(i);
    return values;
}

// The record invariants: no block over 2^N, the count from the last block, uniform blocks full, empty
// spares, records without storage pointing at themselves. Returns a message, empty when all hold.
template <typename B> std::string CheckInvariants(const B& array)
{
    Int sum = 0;
    Int used = array.GetUsedBlockCount();
    // Walks the spare records too, because the rules for spares and for missing storage concern
    // records past the used ones. Only the used blocks enter the sum.
    for (Int b = 0; b < array.GetBlockRecordCount(); ++b)
    {
        const auto& record = array.GetBlockRecord(b);
        if (record.GetCount() > B::BLOCK_SIZE)
            return "block " + std::to_string(b) + " holds " + std::to_string(record.GetCount());
        if (b >= used && record.GetCount() != 0)
            return "spare " + std::to_string(b) + " holds elements";
        // A record without storage has its own address as its element pointer. Whenever such a
        // record changes place in memory the pointer must be renewed, or it would refer to the old
        // place.
        if (record.GetCapacity() == 0 && static_cast<const void*>(record.GetFirst()) != &record)
            return "record " + std::to_string(b) + " without storage points elsewhere";
        // The last used block may be partly filled even in a uniform array, so the test stops
        // before it. Full blocks in front are what allow element i to be found directly in block i
        // / BLOCK_SIZE.
        if (b < used - 1 && array.IsUniform() && record.GetCount() != B::BLOCK_SIZE)
            return "uniform with block " + std::to_string(b) + " not full";
        if (b < used)
            sum += record.GetCount();
    }
    // Checked apart from GetCount so that a failure tells which figure is off. With 1025 elements
    // in blocks of 1024, the count before the last block is 1024 and the last record adds 1.
    if (used > 0 && array.GetCountBeforeLast() + array.GetBlockRecord(used - 1).GetCount() != sum)
        return "count before last " + std::to_string(array.GetCountBeforeLast()) + " does not add up";
    if (array.GetCount() != sum)
        return "count " + std::to_string(array.GetCount()) + " but blocks hold " + std::to_string(sum);
    // The self-pointing rule applies to the array as a whole as well: without an allocated block
    // list, the list pointer equals the address of the array object and must follow that object
    // when it is moved.
    if (array.GetBlockList().GetCapacity() == 0 &&
        static_cast<const void*>(array.GetBlockList().GetFirst()) != static_cast<const void*>(&array))
        return "empty block list points elsewhere";
    return "";
}

// Fixture for tests that count handles and allocations. The counters are global, and gtest calls
// TearDown after the test body has returned, when its local arrays and handles are already
// destroyed. Anything still live at that point was leaked. Code that keeps such objects beyond the
// body would break these checks.
class Counted : public ::testing::Test
{
protected:
    void SetUp() override { g_handles.Clear(); }
    void TearDown() override
    {
        EXPECT_TRUE(g_handles.Balanced()) << "made " << g_handles.made << " adds " << g_handles.adds << " releases "
                                          << g_handles.releases << " frees " << g_handles.frees;
        EXPECT_EQ(TestAllocator::LiveBlocks(), 0);
        EXPECT_EQ(TestAllocator::Foreign(), 0);
        // Disarms both failure triggers, because a fatal assertion may leave a test body before
        // its own reset and the setting would then reach the next test.
        TestAllocator::FailAt(0);
        FailCopyAt(0);
    }
};

TEST(BlockArrayGrowth, FirstBlockAndListGrowth)
{
    IntBlocks array;
    EXPECT_EQ(array.GetMemorySize(), 64);
    EXPECT_EQ(static_cast<const void*>(array.GetBlockList().GetFirst()), static_cast<const void*>(&array));
    ASSERT_NE(array.Insert(0), nullptr);
    EXPECT_EQ(array.GetUsedBlockCount(), 1);
    EXPECT_EQ(array.GetBlockRecord(0).GetCapacity(), 1024);
    EXPECT_EQ(array.GetBlockListCapacity(), 16);
    // The object itself takes 64 bytes, the list 16 records of 32 bytes, and the first block 1024
    // values of 4 bytes: 64 + 512 + 4096 = 4672.
    EXPECT_EQ(array.GetMemorySize(), 64 + 16 * 32 + 1024 * 4);
    std::vector<Int> capacities{16};
    // One element is already stored, so the loop ends at 113 * 1024 + 1 elements in 114 blocks.
    // The list therefore grows with the 17th, 33rd, 65th and 113th block, which gives the five
    // capacities expected below.
    for (Int i = 1; i < 113 * 1024 + 1; ++i)
    {
        ASSERT_NE(array.Append(), nullptr);
        if (array.GetBlockListCapacity() != capacities.back())
            capacities.push_back(array.GetBlockListCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<Int>{16, 32, 64, 112, 176}));
    EXPECT_EQ(CheckInvariants(array), "");
}

TEST(BlockArrayGrowth, AppendsFillBlocksInOrder)
{
    IntBlocks array;
    AppendValues(array, 0, 1025);
    EXPECT_EQ(array.GetUsedBlockCount(), 2);
    EXPECT_EQ(array.GetBlockRecord(0).GetCount(), 1024);
    EXPECT_EQ(array.GetBlockRecord(1).GetCount(), 1);
    EXPECT_TRUE(array.IsUniform());
    EXPECT_EQ(array.GetElement(1024), array.GetBlockRecord(1).GetFirst());
    // A run starts at the requested index, not at the start of its block. Index 1024 is the first
    // element of the second block, and only that one element follows to the end.
    BlockArrayRun<Int32> run = array.GetBlock(1024);
    EXPECT_EQ(run.first, 1024);
    EXPECT_EQ(run.count, 1);
    EXPECT_EQ(*run.data, 1024);
    // The index equal to the count is already outside: the run has no data and no elements, but
    // still reports the index that was asked for.
    BlockArrayRun<Int32> outside = array.GetBlock(1025);
    EXPECT_EQ(outside.data, nullptr);
    EXPECT_EQ(outside.count, 0);
    EXPECT_EQ(outside.first, 1025);
    // Appending never moves what is stored.
    Int32* first = array.GetElement(0);
    // Grows the array from two blocks to five (4 * 1024 + 904), so the unchanged address of
    // element 0 is tested across new blocks and not just within one.
    AppendValues(array, 1025, 5000);
    EXPECT_EQ(array.GetElement(0), first);
    EXPECT_EQ(Values(array), Range(0, 5000));
}

// Append(value) copies a value that lives in the array itself (first block, last block) correctly, and a
// long run of one-by-one copies into many small blocks, again after Flush with all records kept, stays
// linear: each append looks only at the last block for an overlap (this run took hours while every block
// was searched).
TEST(BlockArrayGrowth, AppendingCopiesLooksOnlyAtTheLastBlock)
{
    BlockArray<Int32, 2> own;
    AppendValues(own, 0, 6);
    // The array starts as {0, 1, 2, 3} and {4, 5}. The first source lies in the full first block,
    // the second in the last block. The third, own[7], is the final slot of a last block that is
    // now full, so the append has to open a block while its source lies in the previous one.
    ASSERT_NE(own.Append(own[0]), nullptr);
    ASSERT_NE(own.Append(own[5]), nullptr);
    ASSERT_NE(own.Append(own[7]), nullptr);
    EXPECT_EQ(Values(own), (std::vector<Int64>{0, 1, 2, 3, 4, 5, 0, 5, 5}));
    EXPECT_EQ(CheckInvariants(own), "");

    constexpr Int COUNT = Int(1) << 20;
    // One deadline covers both rounds. When it passes, the loop just stops, and the count check
    // after it reports the round; a slow append thus fails the test instead of blocking it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<Int32> source(static_cast<size_t>(COUNT));
    // The values count down from COUNT to 1, so the first and last element differ and are easy to
    // check after each round.
    for (Int i = 0; i < COUNT; ++i)
        source[size_t(i)] = Int32(COUNT - i);
    BlockArray<Int32, 2> array;
    for (Int round = 0; round < 2; ++round)
    {
        // In round 0 there is nothing to flush. In round 1 all 262144 records of four elements are
        // kept, and the appends must refill them without adding records, which the record count
        // below confirms.
        array.Flush();
        for (Int i = 0; i < COUNT && std::chrono::steady_clock::now() < deadline; ++i)
            ASSERT_NE(array.Append(source[size_t(i)]), nullptr);
        ASSERT_EQ(array.GetCount(), COUNT) << "round " << round << " ran out of time";
        EXPECT_EQ(array.GetBlockRecordCount(), COUNT / 4);
        EXPECT_EQ(array[0], COUNT);
        EXPECT_EQ(array[COUNT - 1], 1);
    }
    EXPECT_EQ(CheckInvariants(array), "");
}

TEST(BlockArrayGrowth, CopyIntoAContiguousArray)
{
    IntBlocks array;
    AppendValues(array, 0, 3000);
    // Removes the last 24 elements of the first block, leaving 1000, 1024 and 952. The second
    // block now starts at index 1000, so a copy that assumed full blocks would place everything
    // behind it wrongly.
    ASSERT_NE(array.Erase(1000, 24), nullptr);
    BaseArray<Int32> contiguous;
    ASSERT_TRUE(contiguous.Resize(array.GetCount()));
    ASSERT_TRUE(contiguous.CopyFromArray(array).IsOk());
    for (Int i = 0; i < array.GetCount(); ++i)
        ASSERT_EQ(contiguous[i], array[i]) << i;
}

TEST_F(Counted, AllocationLocations)
{
    TestIntBlocks array;
    // Clears the record right before the first Append, so that it holds just the two requests of
    // that call: one for the block list and one for the block storage.
    TestAllocator::ClearLines();
    ASSERT_NE(array.Append(), nullptr);
    EXPECT_STREQ(TestAllocator::LastFile(), "basearray");
    // The block list grows by new blocks and moves, block storage by reallocation.
    EXPECT_EQ(TestAllocator::Lines(), (std::vector<Int>{180, 269}));
    BlockArray<CountedHandle, 10, BLOCKARRAYFLAGS::NONE, TestAllocator> handles;
    TestAllocator::ClearLines();
    ASSERT_NE(handles.Append(), nullptr);
    EXPECT_EQ(TestAllocator::Lines(), (std::vector<Int>{180, 180})) << "handles move one by one";
}

TEST(BlockArrayUniform, WhatClearsAndSetsIt)
{
    // One operation on a prepared array, with the uniform state it must leave behind and whether
    // the next append has to open a new block.
    struct Row
    {
        const char* name;
        std::function<void(IntBlocks&)> op;
        Bool uniform;
        Bool nextAppendOpensBlock;
    };
    const Row rows[] = {
        {"append", [](IntBlocks& a) { ASSERT_NE(a.Append(), nullptr); }, true, false},
        {"erase one in the middle", [](IntBlocks& a) { ASSERT_NE(a.Erase(500, 1), nullptr); }, false, true},
        {"erase 0 before the end", [](IntBlocks& a) { ASSERT_NE(a.Erase(5, 0), nullptr); }, false, true},
        {"erase the tail", [](IntBlocks& a) { ASSERT_NE(a.Erase(1000, 200), nullptr); }, true, false},
        {"empty run in the middle", [](IntBlocks& a) { (void)a.InsertSpace(7, Block<Int32>(nullptr, 0)); }, false,
         true},
        {"empty run at the end", [](IntBlocks& a) { (void)a.InsertSpace(a.GetCount(), Block<Int32>(nullptr, 0)); },
         true, false},
        {"insert in the middle", [](IntBlocks& a) { ASSERT_NE(a.Insert(3), nullptr); }, false, true},
    };
    for (const Row& row : rows)
    {
        IntBlocks array;
        // The starting point is a full block and one of 176. In a uniform array the next append
        // goes into the 848 free places of the second block; once an operation has cleared the
        // uniform state, it opens a third block although that room exists. Erasing or inserting
        // nothing before the end clears the state too.
        AppendValues(array, 0, 1200);
        row.op(array);
        EXPECT_EQ(array.IsUniform(), row.uniform) << row.name;
        Int blocks = array.GetUsedBlockCount();
        ASSERT_NE(array.Append(), nullptr) << row.name;
        EXPECT_EQ(array.GetUsedBlockCount(), blocks + (row.nextAppendOpensBlock ? 1 : 0)) << row.name;
        EXPECT_EQ(CheckInvariants(array), "") << row.name;
        // Flush must empty the array and make it uniform again without giving memory back. The
        // first block stays in use with a count of 0, and the others become spares.
        Int size = array.GetMemorySize();
        array.Flush();
        EXPECT_TRUE(array.IsUniform()) << row.name;
        EXPECT_EQ(array.GetMemorySize(), size) << row.name;
        EXPECT_EQ(array.GetCount(), 0) << row.name;
        EXPECT_EQ(array.GetUsedBlockCount(), 1) << row.name;
        EXPECT_EQ(CheckInvariants(array), "") << row.name;
        // Two blocks hold 1201 elements and every row has kept at least two, so refilling must not
        // change the memory size.
        AppendValues(array, 0, 1201);
        EXPECT_EQ(Values(array), Range(0, 1201)) << row.name;
        EXPECT_EQ(size, array.GetMemorySize()) << row.name << ": flushed blocks are reused";
    }
}

TEST(BlockArrayInsert, SplitsAndOverflow)
{
    // A start count, an insertion, and the block counts it must produce. The counts pin down how
    // elements are divided, which the values alone would not show.
    struct Row
    {
        const char* name;
        Int initial;
        Int index;
        Int inserted;
        std::vector<Int> blockCounts;
    };
    // The run is laid out behind the head, and the tail joins its last block if it fits. For 1000
    // at 50 into 100, 26 of the run are left after the first block and the tail of 50 joins them:
    // 76. For 3000 at 10, the third block has 962, the tail of 1014 no longer fits, and it keeps a
    // block of its own in front of the untouched 1024.
    const Row rows[] = {
        {"1 at 600 into a full block", 1024, 600, 1, {601, 424}},
        {"1 at 300 into a full block", 1024, 300, 1, {301, 724}},
        {"1 at 0 into a full block", 1024, 0, 1, {1, 1024}},
        {"1000 at 50 into 100", 100, 50, 1000, {1024, 76}},
        {"3000 at 10 into 2048", 2048, 10, 3000, {1024, 1024, 962, 1014, 1024}},
        {"2000 at the end of 100", 100, 100, 2000, {1024, 1024, 52}},
    };
    for (const Row& row : rows)
    {
        IntBlocks array;
        AppendValues(array, 0, row.initial);
        Int32* gap = array.InsertSpace(row.index, row.inserted);
        ASSERT_NE(gap, nullptr) << row.name;
        EXPECT_EQ(gap, array.GetElement(row.index)) << row.name;
        // The gap may span several blocks, so it is filled by index; counting up from the returned
        // pointer would run past the end of the first block. The negative marks cannot be confused
        // with the old values.
        for (Int i = 0; i < row.inserted; ++i)
            array[row.index + i] = Int32(-1 - i);
        std::vector<Int64> expected = Range(0, row.index);
        for (Int i = 0; i < row.inserted; ++i)
            expected.push_back(-1 - i);
        std::vector<Int64> tail = Range(row.index, row.initial);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(Values(array), expected) << row.name;
        std::vector<Int> counts;
        for (Int b = 0; b < array.GetUsedBlockCount(); ++b)
            counts.push_back(array.GetBlockRecord(b).GetCount());
        EXPECT_EQ(counts, row.blockCounts) << row.name;
        EXPECT_EQ(CheckInvariants(array), "") << row.name;
    }
    // At 600 the tail went into a new block behind, at 300 the head into a new block in front.
    IntBlocks behind;
    AppendValues(behind, 0, 1024);
    // The storage address shows which part stayed. Inserting at 600 moves the 424 elements behind
    // the gap and leaves the first 600 in place.
    const Int32* oldBlock = behind.GetBlockRecord(0).GetFirst();
    ASSERT_NE(behind.Insert(600), nullptr);
    EXPECT_EQ(behind.GetBlockRecord(0).GetFirst(), oldBlock);
    EXPECT_EQ(behind.GetBlockRecord(1).GetFirst()[0], 600);
    IntBlocks front;
    AppendValues(front, 0, 1024);
    oldBlock = front.GetBlockRecord(0).GetFirst();
    ASSERT_NE(front.Insert(300), nullptr);
    // The old storage is now the second block, and its first element is 300: the 300 in front have
    // left and the remaining 724 have moved down to the start of the block.
    EXPECT_EQ(front.GetBlockRecord(1).GetFirst(), oldBlock);
    EXPECT_EQ(front.GetBlockRecord(1).GetFirst()[0], 300);
}

TEST(BlockArrayInsert, SplittingTheLastBlockWithSparesBehind)
{
    IntBlocks array;
    AppendValues(array, 0, 3 * 1024);
    // Leaves one full block followed by emptied records. The two assertions below secure this
    // precondition, since without spares the insertion would take the ordinary path of a split at
    // the end of the list.
    ASSERT_NE(array.Erase(1024, 2048), nullptr);
    ASSERT_EQ(array.GetUsedBlockCount(), 1);
    ASSERT_GT(array.GetBlockRecordCount(), 1);
    ASSERT_NE(array.Insert(700), nullptr);
    array[700] = -7;
    EXPECT_EQ(array.GetCount(), 1025);
    EXPECT_EQ(array.GetUsedBlockCount(), 2);
    EXPECT_EQ(CheckInvariants(array), "");
    std::vector<Int64> expected = Range(0, 1024);
    expected.insert(expected.begin() + 700, -7);
    EXPECT_EQ(Values(array), expected);
}

TEST(BlockArrayErase, ResizeSwapEraseAndRanges)
{
    IntBlocks array;
    // Starts at 1, not 0, so that the zeros Resize must put into the new elements can be told from
    // the old values.
    AppendValues(array, 1, 101);
    ASSERT_TRUE(array.Resize(3000));
    EXPECT_EQ(array.GetCount(), 3000);
    for (Int i = 100; i < 3000; ++i)
        ASSERT_EQ(array[i], 0) << i;
    ASSERT_TRUE(array.Resize(40));
    EXPECT_EQ(Values(array), Range(1, 41));
    EXPECT_FALSE(array.Resize(-1));
    EXPECT_EQ(array.GetCount(), 40);

    IntBlocks ten;
    AppendValues(ten, 0, 10);
    // Removes 2, 3 and 4 and closes the hole with the last three elements, 7, 8 and 9, so 5 and 6
    // stay where they are. Order is not kept, unlike with Erase.
    ASSERT_TRUE(ten.SwapErase(2, 3));
    EXPECT_EQ(Values(ten), (std::vector<Int64>{0, 1, 7, 8, 9, 5, 6}));
    // The range 5..8 goes past the count of 7, so the call must fail as a whole and not erase the
    // part that exists.
    EXPECT_FALSE(ten.SwapErase(5, 3));
    EXPECT_EQ(ten.GetCount(), 7);

    // Erasing nothing at the end is valid and returns the position just past the last element. An
    // index beyond the count fails even for 0 elements, as the call with 8 shows.
    EXPECT_EQ(ten.Erase(7, 0), ten.GetElement(6) + 1);
    EXPECT_EQ(ten.Erase(6, 2), nullptr);
    EXPECT_EQ(ten.Erase(8, 0), nullptr);
    EXPECT_EQ(ten.Erase(-1, 1), nullptr);
    EXPECT_EQ(Values(ten), (std::vector<Int64>{0, 1, 7, 8, 9, 5, 6}));
    // Returns the element that follows the erased ones: with 1 and 7 gone, that is 8.
    Int32* next = ten.Erase(1, 2);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next, 8);

    IntBlocks empty;
    // An empty array has no element to point at and returns its own address. This keeps nullptr as
    // the sign of failure; the pointer must not be dereferenced.
    EXPECT_EQ(static_cast<void*>(empty.Erase(0, 0)), static_cast<void*>(&empty));
    EXPECT_EQ(empty.Erase(0, 1), nullptr);
}

TEST_F(Counted, EmptiedLastBlockIsReusedWithoutAllocating)
{
    TestIntBlocks array;
    AppendValues(array, 0, 1024 + 5);
    Int records = array.GetBlockRecordCount();
    ASSERT_NE(array.Erase(1024, 5), nullptr);
    EXPECT_EQ(array.GetUsedBlockCount(), 1);
    EXPECT_EQ(array.GetBlockRecordCount(), records);
    EXPECT_EQ(array.GetBlockRecord(1).GetCapacity(), 1024);
    // The baseline is taken after the erasure. The 76 appends then fit into the emptied second
    // block, which still has its capacity of 1024, so not one request may be added.
    Int requests = TestAllocator::Requests();
    AppendValues(array, 1024, 1100);
    EXPECT_EQ(TestAllocator::Requests(), requests);
    EXPECT_EQ(Values(array), Range(0, 1100));
}

TEST(BlockArrayAppendOnly, InsertAndEraseOnlyAtTheEnd)
{
    BlockArray<Int32, 10, BLOCKARRAYFLAGS::NOINSERTERASE> array;
    AppendValues(array, 0, 2000);
    EXPECT_EQ(array.InsertSpace(0, 1), nullptr);
    EXPECT_EQ(array.Insert(1999), nullptr);
    // Erasure must reach the end of the array. Removing 0..1998 of 2000 is refused because one
    // element would remain behind the range, while 1500..1999 below is accepted.
    EXPECT_EQ(array.Erase(5, 1), nullptr);
    EXPECT_EQ(array.Erase(0, 1999), nullptr);
    EXPECT_TRUE(array.IsUniform());
    EXPECT_EQ(Values(array), Range(0, 2000));
    ASSERT_NE(array.Erase(1500, 500), nullptr);
    ASSERT_TRUE(array.Resize(3000));
    EXPECT_EQ(array.GetCount(), 3000);
    EXPECT_EQ(array[2999], 0);
    ASSERT_TRUE(array.Resize(10));
    EXPECT_EQ(Values(array), Range(0, 10));
    EXPECT_TRUE(array.IsUniform());
    BlockArray<Int32, 10, BLOCKARRAYFLAGS::NOINSERTERASE> copy;
    ASSERT_TRUE(copy.CopyFrom(array).IsOk());
    EXPECT_EQ(Values(copy), Range(0, 10));
}

TEST(BlockArrayGeneric, OtherBlockSizes)
{
    BlockArray<Int32, 8> lists;
    AppendValues(lists, 0, 1000);
    EXPECT_EQ(lists.GetBlockRecord(0).GetCapacity(), 256);
    EXPECT_EQ(lists.GetUsedBlockCount(), 4);
    BlockArray<Int32, 6> sixtyFour;
    AppendValues(sixtyFour, 0, 65);
    EXPECT_EQ(sixtyFour.GetUsedBlockCount(), 2);
    // Splits a full block of 64 at 40: the 40 elements in front and the new one make 41, and 24 go
    // into the block behind.
    ASSERT_NE(sixtyFour.Insert(40), nullptr);
    EXPECT_EQ(sixtyFour.GetBlockRecord(0).GetCount(), 41); // split at 40 > 31: the tail went behind
    BlockArray<Int32, 2> four;
    AppendValues(four, 0, 9);
    EXPECT_EQ(four.GetUsedBlockCount(), 3);
    EXPECT_EQ(CheckInvariants(four), "");
    // A moved array's empty block list points at the array it moved to.
    BlockArray<Int32, 2> empty;
    // The list pointer of an empty array is its own address, so a plain copy of the members would
    // leave the new array pointing at the old one.
    BlockArray<Int32, 2> moved(std::move(empty));
    EXPECT_EQ(static_cast<const void*>(moved.GetBlockList().GetFirst()), static_cast<const void*>(&moved));
    BlockArray<Int32, 2> full(std::move(four));
    EXPECT_EQ(Values(full), Range(0, 9));
    // Reading the moved-from array is intended: a move must leave it as a valid empty array.
    EXPECT_EQ(four.GetCount(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Model test
// ---------------------------------------------------------------------------------------------------------

template <Int N> void RunModel(unsigned seed, Int maxCount, Int maxRun)
{
    using Blocks = BlockArray<CountedHandle, N>;
    // The seed is fixed, so a failure repeats at the same step and the step number in the message
    // is enough to reach it again.
    std::mt19937_64 random(seed);
    Blocks array;
    std::vector<Int64> model;
    // Each new element gets the next number, so values do not repeat and an element that is lost,
    // doubled or misplaced shows up in the comparison.
    Int next = 0;
    // The limit is included, so an index may equal the count (insertion at the end) and a run may
    // be empty. A limit of 0 or less gives 0 without using up a random number.
    auto pick = [&](Int limit) { return limit <= 0 ? Int(0) : Int(random() % UInt64(limit + 1)); };
    for (Int step = 0; step < 10000; ++step)
    {
        Int count = Int(model.size());
        // Chooses the operation by percentage. Once the count reaches maxCount, the two run
        // insertions are skipped and their share, 25 to 54, falls through to Erase, so the array
        // shrinks again instead of growing without bound.
        Int op = Int(random() % 100);
        std::string name;
        if (op < 25)
        {
            name = "Insert";
            Int index = pick(count);
            CountedHandle* element = array.Insert(index);
            ASSERT_NE(element, nullptr);
            *element = CountedHandle::Make(next);
            model.insert(model.begin() + index, next++);
        }
        else if (op < 40 && count < maxCount)
        {
            name = "InsertSpace";
            Int index = pick(count);
            Int n = pick(maxRun);
            std::vector<CountedHandle> run;
            for (Int i = 0; i < n; ++i)
                run.push_back(CountedHandle::Make(next + i));
            // A successful insertion moves the handles out of the run, which is why they must be
            // null afterwards. For an empty run the returned pointer is not tested.
            ASSERT_TRUE(array.InsertSpace(index, Block<CountedHandle>(run.data(), n)) != nullptr || n == 0);
            for (Int i = 0; i < n; ++i)
            {
                ASSERT_TRUE(run[size_t(i)].IsNull());
                model.insert(model.begin() + index + i, next++);
            }
        }
        else if (op < 55 && count < maxCount)
        {
            name = "InsertBlockCopy";
            Int index = pick(count);
            Int n = pick(maxRun);
            std::vector<CountedHandle> run;
            for (Int i = 0; i < n; ++i)
                run.push_back(CountedHandle::Make(next + i));
            // The run is copied here, so both the run and the array hold the handles until the run
            // is destroyed; the balance in TearDown covers these extra references.
            ASSERT_TRUE(array.InsertBlockCopy(index, Block<const CountedHandle>(run.data(), n)));
            for (Int i = 0; i < n; ++i)
                model.insert(model.begin() + index + i, next++);
        }
        else if (op < 75)
        {
            name = "Erase";
            Int index = pick(count);
            Int n = pick(std::min(count - index, maxRun));
            ASSERT_NE(array.Erase(index, n), nullptr);
            model.erase(model.begin() + index, model.begin() + index + n);
        }
        else if (op < 88)
        {
            name = "SwapErase";
            Int index = pick(count);
            Int n = pick(std::min(count - index, maxRun / 4 + 1));
            ASSERT_TRUE(array.SwapErase(index, n));
            // Only elements behind the erased range may fill it. With count 10, index 6 and n 3,
            // start is max(9, 7) = 9, so just element 9 moves, to index 6, and 7 elements remain.
            // With index 2 it is 7, and three elements move.
            Int start = std::max(index + n, count - n);
            for (Int i = start; i < count; ++i)
                model[size_t(index + i - start)] = model[size_t(i)];
            model.resize(size_t(count - n));
        }
        else if (op < 96)
        {
            name = "Resize";
            Int n = pick(std::min(maxCount, count + maxRun));
            ASSERT_TRUE(array.Resize(n));
            // New elements must be null before they get handles. The numbers are computed from
            // next without advancing it, because the second loop gives the same ones to the model
            // and advances it there.
            for (Int i = count; i < n; ++i)
            {
                ASSERT_TRUE(array[i].IsNull());
                array[i] = CountedHandle::Make(next + i - count);
            }
            model.resize(size_t(n));
            for (Int i = count; i < n; ++i)
                model[size_t(i)] = next++;
        }
        else if (op < 98)
        {
            name = "Flush";
            array.Flush();
            model.clear();
        }
        else
        {
            name = "Reset";
            array.Reset();
            model.clear();
        }
        // Compared after each step, so a failure names the operation that caused it and not a
        // later one that stumbled over the damage.
        ASSERT_EQ(Values(array), model) << "step " << step << " " << name;
        ASSERT_EQ(CheckInvariants(array), "") << "step " << step << " " << name;
    }
    array.Reset();
    // The array object still exists here, so this tests that Reset itself releases the elements
    // and does not leave them to the destructor.
    EXPECT_EQ(g_handles.Live(), 0);
}

TEST_F(Counted, ModelWithBlocksOfFour)
{
    // Runs of up to 12 span three or more blocks of four, so splits and block insertions are
    // frequent.
    RunModel<2>(7, 300, 12);
}

TEST_F(Counted, ModelWithBlocksOf1024)
{
    // Runs of up to 2500 exceed two blocks of 1024, while many shorter ones stay inside one block.
    RunModel<10>(11, 6000, 2500);
}

// ---------------------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------------------

using TestHandleBlocks = BlockArray<CountedHandle, 10, BLOCKARRAYFLAGS::NONE, TestAllocator>;

void FillHandles(TestHandleBlocks& array, Int count)
{
    for (Int i = 0; i < count; ++i)
        *array.Append() = CountedHandle::Make(i);
}

// Runs op with the k-th allocation failing, for k = 1, 2, ... until it runs without a failure: a run that
// fails leaves the same elements in the same order, one that succeeds (a block that could not be reserved
// gets its storage on the next request) the same elements as a run without failures; the invariants hold
// and the counts balance.
void FailEachAllocation(const char* name, Int initial, const std::function<Bool(TestHandleBlocks&)>& op)
{
    // The result of an undisturbed run serves as the reference for attempts that succeed in spite
    // of a failed allocation.
    std::vector<Int64> expected;
    {
        TestHandleBlocks reference;
        FillHandles(reference, initial);
        ASSERT_TRUE(op(reference)) << name;
        expected = Values(reference);
    }
    for (Int k = 1; k < 200; ++k)
    {
        // A fresh array is built for each k before the failure is armed, so k counts the
        // allocations of op alone and not those of the filling.
        TestHandleBlocks array;
        FillHandles(array, initial);
        std::vector<Int64> before = Values(array);
        Int failures = TestAllocator::Failures();
        TestAllocator::FailAt(k);
        Bool ok = op(array);
        // Disarmed before the checks, because the final Append may need memory itself.
        TestAllocator::FailAt(0);
        // The failure counter runs on across attempts, so it is compared with its earlier value.
        // No change means op makes fewer than k allocations and all of them have been tried.
        if (TestAllocator::Failures() == failures)
        {
            EXPECT_TRUE(ok) << name << " without failure";
            // Stopping at k = 1 would mean that op allocated nothing and the test had proved
            // nothing.
            EXPECT_GT(k, 1) << name << " allocates nothing";
            EXPECT_EQ(CheckInvariants(array), "") << name;
            return;
        }
        EXPECT_EQ(Values(array), ok ? expected : before) << name << " k = " << k << (ok ? " (succeeded)" : "");
        EXPECT_EQ(CheckInvariants(array), "") << name << " k = " << k;
        // The array still works.
        ASSERT_NE(array.Append(), nullptr) << name << " k = " << k;
    }
    ADD_FAILURE() << name << " kept failing";
}

TEST_F(Counted, FailureAtEachAllocation)
{
    std::vector<CountedHandle> run;
    for (Int i = 0; i < 3000; ++i)
        run.push_back(CountedHandle::Make(5000 + i));
    FailEachAllocation("Append", 1024, [](TestHandleBlocks& a) { return a.Append() != nullptr; });
    FailEachAllocation("first Insert", 0, [](TestHandleBlocks& a) { return a.Insert(0) != nullptr; });
    FailEachAllocation("split", 1024, [](TestHandleBlocks& a) { return a.Insert(600) != nullptr; });
    FailEachAllocation("split in front", 1024 * 17, [](TestHandleBlocks& a) { return a.Insert(300) != nullptr; });
    FailEachAllocation("overflowing insert", 100,
                       [&run](TestHandleBlocks& a)
                       {
                           // A successful insertion empties the handles it is given, so every call
                           // works on its own copy of the run.
                           std::vector<CountedHandle> copy(run.begin(), run.end());
                           Bool ok = a.InsertSpace(50, Block<CountedHandle>(copy.data(), 3000)) != nullptr;
                           // After success all handles must be null, after failure none may be. On
                           // a mismatch the opposite of the real result is returned, so the caller
                           // compares with the wrong list and the test fails.
                           for (const CountedHandle& h : copy)
                               if (ok != h.IsNull())
                                   return !ok;
                           return ok;
                       });
    FailEachAllocation("InsertBlockCopy", 2000,
                       [&run](TestHandleBlocks& a)
                       { return a.InsertBlockCopy(1500, Block<const CountedHandle>(run.data(), 2500)); });
    FailEachAllocation("Resize", 10, [](TestHandleBlocks& a) { return a.Resize(5000); });
    // Shares its handles with run. A failed CopyFrom must leave the ten old elements of the target
    // in place, not a part of these 1500.
    TestHandleBlocks source;
    for (Int i = 0; i < 1500; ++i)
        *source.Append() = run[size_t(i)];
    FailEachAllocation("CopyFrom", 10, [&source](TestHandleBlocks& a) { return a.CopyFrom(source).IsOk(); });
}

TEST_F(Counted, FailedCopyIsUndone)
{
    std::vector<FailingCopy> run;
    for (Int i = 0; i < 3000; ++i)
        run.emplace_back(100 + i);
    // Positions of the failing copy among the 3000: the very first, when there is nothing to undo,
    // some in the middle, and the last, when 2999 finished copies must be destroyed again.
    const Int at[] = {1, 500, 1200, 2999, 3000};
    for (Int k : at)
    {
        BlockArray<FailingCopy, 10> array;
        for (Int i = 0; i < 1500; ++i)
            *array.Append() = FailingCopy(i);
        // Armed after the array is filled, so the copies are counted from the start of the
        // insertion.
        FailCopyAt(k);
        EXPECT_FALSE(array.InsertBlockCopy(700, Block<const FailingCopy>(run.data(), 3000))) << "k = " << k;
        FailCopyAt(0);
        ASSERT_EQ(array.GetCount(), 1500) << "k = " << k;
        for (Int i = 0; i < 1500; ++i)
            ASSERT_EQ(array[i].GetValue(), i) << "k = " << k;
        EXPECT_EQ(CheckInvariants(array), "") << "k = " << k;
        // A count of 1 means that just the run still refers to the first value: a copy made before
        // the failure has been destroyed and not merely dropped from the array.
        EXPECT_EQ(run[0].GetHandle().GetReferences(), 1);
    }
}

TEST(BlockArrayLimits, HugeCounts)
{
    // The sizes strain the arithmetic in different ways. At 4 bytes each, 2^61 elements need 2^63
    // bytes, one more than INT64_MAX. Adding the existing 100 to INT64_MAX overflows the count
    // itself. INT64_MAX / 4 is 2^61 - 1, whose byte size still fits but cannot be allocated.
    const Int huge[] = {Int(1) << 61, INT64_MAX, INT64_MAX / 4};
    for (Int n : huge)
    {
        IntBlocks array;
        AppendValues(array, 0, 100);
        EXPECT_EQ(array.InsertSpace(50, n), nullptr) << n;
        EXPECT_FALSE(array.Resize(n)) << n;
        EXPECT_EQ(Values(array), Range(0, 100)) << n;
    }
}

} // namespace
