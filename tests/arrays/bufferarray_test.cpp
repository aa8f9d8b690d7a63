// The byte array over a supplied first buffer: growth capped at the buffer while it can hold the need, the
// move to the heap, fitting back and forth, and a buffer that never reaches the memory functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/test_allocator.h"
#include "zelvo/array.h"

using namespace zelvo;
using namespace arraytest;

namespace
{

using BufferArray = BaseArray<Char, 16, BASEARRAYFLAGS::NONE, BlockBufferAllocator<TestAllocator>>;

constexpr COLLECTION_RESIZE_FLAGS SHRINK = COLLECTION_RESIZE_FLAGS::ON_SHRINK_FIT_TO_SIZE;
constexpr COLLECTION_RESIZE_FLAGS GROW_FIT = COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE;
constexpr COLLECTION_RESIZE_FLAGS FIT = COLLECTION_RESIZE_FLAGS::FIT_TO_SIZE;

// Writes the value only if Append delivered a place, and passes nullptr on otherwise, so tests can
// assert on the result.
Char* AppendByte(BufferArray& array, Char value)
{
    Char* place = array.Append();
    if (place)
        *place = value;
    return place;
}

// Fixture with the buffer the arrays are built over. The buffer is a member and outlives the
// arrays in the test body, which use it without owning it. TearDown runs after they are destroyed,
// so it also notices a destructor that hands the buffer to the memory functions.
class SuppliedBuffer : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(TestAllocator::Foreign(), 0) << "the buffer reached the memory functions";
        EXPECT_EQ(TestAllocator::LiveBlocks(), 0);
        TestAllocator::FailAt(0);
    }
    Char buffer[100];
};

TEST_F(SuppliedBuffer, FilledOneByteAtATime)
{
    BufferArray array(buffer, Int(sizeof(buffer)));
    Int requests = TestAllocator::Requests();
    std::vector<Int> capacities;
    for (Int i = 0; i < 100; ++i)
    {
        ASSERT_NE(AppendByte(array, Char('a' + i % 26)), nullptr);
        if (capacities.empty() || capacities.back() != array.GetCapacity())
            capacities.push_back(array.GetCapacity());
        ASSERT_EQ(array.GetFirst(), buffer) << "byte " << i;
        ASSERT_TRUE(array.GetAllocator().IsBufferInUse());
    }
    // Growth goes 16, 32, 64 as usual. The next step is cut to the 100 bytes of the buffer,
    // because they can hold the 65 needed.
    EXPECT_EQ(capacities, (std::vector<Int>{16, 32, 64, 100}));
    EXPECT_EQ(TestAllocator::Requests(), requests) << "no heap allocation before byte 101";
    ASSERT_NE(AppendByte(array, '!'), nullptr);
    EXPECT_EQ(array.GetCapacity(), 160);
    EXPECT_NE(array.GetFirst(), buffer);
    EXPECT_FALSE(array.GetAllocator().IsBufferInUse());
    // Moving from the buffer to the heap takes exactly one request; the 100 bytes checked below
    // must have been carried over.
    EXPECT_EQ(TestAllocator::Requests(), requests + 1);
    for (Int i = 0; i < 100; ++i)
        ASSERT_EQ(array[i], Char('a' + i % 26)) << "byte " << i;
    EXPECT_EQ(array[100], '!');
}

TEST_F(SuppliedBuffer, Capacities)
{
    // An operation on a fresh array, the capacity it must end with, and whether the elements must
    // still be in the buffer.
    struct Row
    {
        const char* name;
        Int bufferSize;
        Bool nullBuffer;
        std::function<Bool(BufferArray&)> op;
        Int capacity;
        Bool inBuffer;
    };
    // What counts is whether the needed size fits, not the usual growth. With 40 bytes stored,
    // inserting 50 needs 90 and stays in the buffer at its full 100, while inserting 70 needs 110
    // and goes to the heap. A 10-byte buffer gives capacity 10, below the usual first step of 16.
    const Row rows[] = {
        {"10-byte buffer, append 5", 10, false, [](BufferArray& a) { return a.AppendSpace(5) != nullptr; }, 10, true},
        {"Resize(37, fit) over 100", 100, false, [](BufferArray& a) { return a.Resize(37, GROW_FIT); }, 37, true},
        {"reserve exactly 100", 100, false, [](BufferArray& a) { return a.SetCapacityHint(100, FIT); }, 100, true},
        {"reserve 100 without fit", 100, false, [](BufferArray& a) { return a.SetCapacityHint(100); }, 100, true},
        {"reserve 100, one more", 100, false,
         [](BufferArray& a) { return a.Resize(100, GROW_FIT) && AppendByte(a, 'x'); }, 160, false},
        {"reserve 101", 100, false, [](BufferArray& a) { return a.SetCapacityHint(101); }, 112, false},
        {"buffer of size 0", 0, false, [](BufferArray& a) { return a.AppendSpace(5) != nullptr; }, 16, false},
        {"null buffer", 100, true, [](BufferArray& a) { return a.AppendSpace(5) != nullptr; }, 16, false},
        {"insert 70 at 0", 100, false, [](BufferArray& a) { return a.InsertSpace(0, 70) != nullptr; }, 80, true},
        {"insert 70 after 40", 100, false,
         [](BufferArray& a) { return a.Resize(40) && a.InsertSpace(10, 70) != nullptr; }, 176, false},
        {"insert 50 after 40", 100, false,
         [](BufferArray& a) { return a.Resize(40) && a.InsertSpace(10, 50) != nullptr; }, 100, true},
    };
    for (const Row& row : rows)
    {
        // A null buffer counts as no buffer even with a size of 100, so that row must behave like
        // the one of size 0.
        BufferArray array(row.nullBuffer ? nullptr : buffer, row.bufferSize);
        EXPECT_TRUE(row.op(array)) << row.name;
        EXPECT_EQ(array.GetCapacity(), row.capacity) << row.name;
        EXPECT_EQ(array.GetFirst() == buffer, row.inBuffer) << row.name;
        EXPECT_EQ(array.GetAllocator().IsBufferInUse(), row.inBuffer) << row.name;
    }
}

TEST_F(SuppliedBuffer, FittingMovesBetweenBufferAndHeap)
{
    BufferArray array(buffer, Int(sizeof(buffer)));
    ASSERT_TRUE(array.Resize(50));
    for (Int i = 0; i < 50; ++i)
        array[i] = Char('A' + i % 26);
    ASSERT_EQ(array.GetFirst(), buffer);

    // A smaller non-zero count: an exact heap block, the buffer free.
    ASSERT_TRUE(array.Resize(30, SHRINK));
    EXPECT_NE(array.GetFirst(), buffer);
    EXPECT_EQ(array.GetCapacity(), 30);
    EXPECT_FALSE(array.GetAllocator().IsBufferInUse());
    // Growing the heap block keeps it on the heap although the buffer is free.
    ASSERT_NE(array.AppendSpace(10), nullptr);
    EXPECT_NE(array.GetFirst(), buffer);
    // The 40 bytes needed no longer fit the exact block of 30, and ordinary growth applies again,
    // without the cap of the buffer.
    EXPECT_EQ(array.GetCapacity(), 64);
    // Fitting again to a count that fits: back in the buffer.
    ASSERT_TRUE(array.SetCapacityHint(30, FIT));
    EXPECT_EQ(array.GetFirst(), buffer);
    EXPECT_EQ(array.GetCapacity(), 30);
    EXPECT_TRUE(array.GetAllocator().IsBufferInUse());
    // The letters were written once, in the buffer. They have since been moved to an exact heap
    // block, through its growth and back, so this one check covers all these moves.
    for (Int i = 0; i < 30; ++i)
        ASSERT_EQ(array[i], Char('A' + i % 26)) << i;

    // Fitting to 0: the empty state, the buffer free, and the next growth uses it.
    ASSERT_TRUE(array.Resize(0, SHRINK));
    EXPECT_EQ(array.GetCapacity(), 0);
    // The empty state is marked by a pointer to the array itself, not to the buffer, although the
    // buffer remains available for the next growth.
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    EXPECT_FALSE(array.GetAllocator().IsBufferInUse());
    ASSERT_NE(array.AppendSpace(20), nullptr);
    EXPECT_EQ(array.GetFirst(), buffer);

    // Reset: the same.
    array.Reset();
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    EXPECT_FALSE(array.GetAllocator().IsBufferInUse());
    ASSERT_NE(array.AppendSpace(1), nullptr);
    EXPECT_EQ(array.GetFirst(), buffer);
    EXPECT_FALSE(array.Resize(-1));
    EXPECT_EQ(array.InsertSpace(array.GetCount() + 1, 1), nullptr);
}

TEST_F(SuppliedBuffer, CopiesAndMoves)
{
    BufferArray array(buffer, Int(sizeof(buffer)));
    for (Char c : std::string("hello"))
        ASSERT_NE(AppendByte(array, c), nullptr);
    ASSERT_EQ(array.GetFirst(), buffer);
    // An empty array of the same kind copied in: the empty state, the buffer free.
    BufferArray empty;
    // Copying from an empty array must not leave the old storage in place: the target gives up its
    // use of the buffer but can take it again, as the next copy shows.
    ASSERT_TRUE(array.CopyFrom(empty).IsOk());
    EXPECT_EQ(array.GetCapacity(), 0);
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    EXPECT_FALSE(array.GetAllocator().IsBufferInUse());
    // A copy that fits lands in the buffer.
    Char other[40];
    // The source has a buffer of its own, so the copy has to bring the bytes into the target's
    // buffer and must not take over the source's pointer.
    BufferArray source(other, Int(sizeof(other)));
    for (Char c : std::string("world"))
        ASSERT_NE(AppendByte(source, c), nullptr);
    ASSERT_TRUE(array.CopyFrom(source).IsOk());
    EXPECT_EQ(array.GetFirst(), buffer);
    // The length is given because the array holds five bytes without a terminating zero.
    EXPECT_EQ(std::string(array.GetFirst(), 5), "world");
    // A move takes the buffer along.
    BufferArray moved(std::move(array));
    EXPECT_EQ(moved.GetFirst(), buffer);
    EXPECT_TRUE(moved.GetAllocator().IsBufferInUse());
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    // The old array must forget the buffer, or both arrays could later write into the same memory.
    EXPECT_EQ(array.GetAllocator().GetBuffer(), nullptr);
}

TEST_F(SuppliedBuffer, FailedGrowthChangesNothing)
{
    BufferArray array(buffer, Int(sizeof(buffer)));
    // Fills the buffer completely, so any further growth needs the heap and meets the armed
    // failure.
    ASSERT_TRUE(array.Resize(100));
    std::memset(array.GetFirst(), 'z', 100);
    TestAllocator::FailAt(1);
    EXPECT_EQ(array.AppendSpace(1), nullptr);
    // Armed anew before each call, so the first allocation of that call is the one that fails.
    TestAllocator::FailAt(1);
    EXPECT_FALSE(array.Resize(101));
    TestAllocator::FailAt(0);
    EXPECT_EQ(array.GetFirst(), buffer);
    EXPECT_EQ(array.GetCapacity(), 100);
    EXPECT_TRUE(array.GetAllocator().IsBufferInUse());
    // The trim to a smaller count keeps the buffer when the heap block cannot be had.
    TestAllocator::FailAt(1);
    // Resize still succeeds, since the 50 elements fit where they are and the trim is only a
    // saving of space. SetCapacityHint below has no other task than the capacity and must report
    // the failure.
    EXPECT_TRUE(array.Resize(50, SHRINK));
    TestAllocator::FailAt(1);
    EXPECT_FALSE(array.SetCapacityHint(50, FIT));
    TestAllocator::FailAt(0);
    EXPECT_EQ(array.GetFirst(), buffer);
    EXPECT_EQ(array.GetCount(), 50);
    // Both attempts to trim failed, so the capacity is still the whole buffer, although the count
    // has dropped to 50.
    EXPECT_EQ(array.GetCapacity(), 100);
}

} // namespace
