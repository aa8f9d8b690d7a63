// The contiguous array: growth and rounding, the empty state, resizing and capacity hints, insertion and
// erasure, element kinds and their counts, copies, the text form, the sort, the inline buffer, record moves,
// failure at every allocation and huge counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/counted_handle.h"
#include "support/failing_copy.h"
#include "support/records.h"
#include "support/test_allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/collection.h"
#include "zelvo/errorbase.h"

using namespace zelvo;
using namespace arraytest;

namespace
{

using Int64Array = BaseArray<Int64>;
using HandleArray = BaseArray<CountedHandle>;
using TestInt64Array = BaseArray<Int64, 16, BASEARRAYFLAGS::NONE, TestAllocator>;
using TestHandleArray = BaseArray<CountedHandle, 16, BASEARRAYFLAGS::NONE, TestAllocator>;
using InlineInt64Array = BaseArray<Int64, 10, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Int64, 10>>;

constexpr COLLECTION_RESIZE_FLAGS SHRINK = COLLECTION_RESIZE_FLAGS::ON_SHRINK_FIT_TO_SIZE;
constexpr COLLECTION_RESIZE_FLAGS GROW_FIT = COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE;
constexpr COLLECTION_RESIZE_FLAGS FIT = COLLECTION_RESIZE_FLAGS::FIT_TO_SIZE;
// Lets growth skip clearing new elements of plain kinds such as Int64; handles are cleared all the
// same, as UninitializedGrowthOfHandlesIsZeroed checks.
constexpr COLLECTION_RESIZE_FLAGS UNINIT = COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED;

// Appends the values 100, 101 and so on behind whatever the array holds; a second call starts at
// 100 again. Capacity 0 leaves the growth to the array itself.
template <typename A> void Fill(A& array, Int count, Int capacity = 0)
{
    if (capacity > 0)
    {
        // Exact fit makes the start capacity the number the row names; a plain hint is rounded, so
        // that 17 would become 32.
        ASSERT_TRUE(array.SetCapacityHint(capacity, GROW_FIT));
    }
    for (Int i = 0; i < count; ++i)
        *array.Append() = Int64(100 + i);
}

template <typename A> std::vector<Int64> Values(const A& array)
{
    return std::vector<Int64>(array.begin(), array.end());
}

std::vector<Int64> HandleValues(const HandleArray& array)
{
    std::vector<Int64> values;
    for (const CountedHandle& h : array)
        values.push_back(h.GetValue());
    return values;
}

std::string Text(const CharArray& text)
{
    return std::string(text.GetFirst(), size_t(text.GetCount()));
}

// Wraps a test in a ledger: the counters start at zero, and after the body adds and releases have
// to balance and each test block has to be freed. Arrays and handles must therefore be local to
// the test, so that they are gone before TearDown looks.
class Counted : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_handles.Clear();
        g_recordReleases = false;
        g_releaseOrder.clear();
    }
    void TearDown() override
    {
        EXPECT_TRUE(g_handles.Balanced()) << "made " << g_handles.made << " adds " << g_handles.adds << " releases "
                                          << g_handles.releases << " frees " << g_handles.frees;
        EXPECT_EQ(TestAllocator::LiveBlocks(), 0);
        EXPECT_EQ(TestAllocator::Foreign(), 0);
        // Disarms failures that a test stopped by an ASSERT may have left set, which would
        // otherwise strike the next test.
        TestAllocator::FailAt(0);
        FailCopyAt(0);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Growth and rounding
// ---------------------------------------------------------------------------------------------------------

TEST(BaseArrayGrowth, CapacityRules)
{
    struct Row
    {
        const char* name;
        std::function<void(Int64Array&)> setup;
        std::function<Bool(Int64Array&)> op;
        Int capacity;
        // AppendSpace returns room behind the elements without counting it, so its rows keep the
        // old count, while InsertSpace and Resize raise it.
        Int count;
    };
    // The expected capacities agree with this arithmetic: a new array rounds the need up to a
    // multiple of 16 (17 gives 32). An existing block grows to 3/2 of the need for Append and
    // InsertSpace (17 * 3 / 2 = 25, so 32; 40 * 3 / 2 = 60, so 64) and to twice the need for
    // AppendSpace, Resize and hints (2 * 40 = 80), unless the call asks for an exact fit.
    const Row rows[] = {
        {"new Append", [](Int64Array&) {}, [](Int64Array& a) { return a.Append() != nullptr; }, 16, 1},
        {"17th Append", [](Int64Array& a) { Fill(a, 16); }, [](Int64Array& a) { return a.Append() != nullptr; }, 32,
         17},
        {"AppendSpace(17)", [](Int64Array&) {}, [](Int64Array& a) { return a.AppendSpace(17) != nullptr; }, 32, 0},
        {"AppendSpace(16)", [](Int64Array&) {}, [](Int64Array& a) { return a.AppendSpace(16) != nullptr; }, 16, 0},
        {"Resize(40) from 16/3", [](Int64Array& a) { Fill(a, 3, 16); }, [](Int64Array& a) { return a.Resize(40); }, 80,
         40},
        {"Resize(40, fit) from 16/3", [](Int64Array& a) { Fill(a, 3, 16); },
         [](Int64Array& a) { return a.Resize(40, GROW_FIT); }, 40, 40},
        {"InsertSpace(0, 20) from 32/20", [](Int64Array& a) { Fill(a, 20, 32); },
         [](Int64Array& a) { return a.InsertSpace(0, 20) != nullptr; }, 64, 40},
        {"AppendSpace(20) from 32/20", [](Int64Array& a) { Fill(a, 20, 32); },
         [](Int64Array& a) { return a.AppendSpace(20) != nullptr; }, 80, 20},
        {"SetCapacityHint(17) on new", [](Int64Array&) {}, [](Int64Array& a) { return a.SetCapacityHint(17); }, 32, 0},
        {"InsertSpace(0, 20) on flushed 16", [](Int64Array& a) { Fill(a, 3, 16), a.Flush(); },
         [](Int64Array& a) { return a.InsertSpace(0, 20) != nullptr; }, 32, 20},
    };
    for (const Row& row : rows)
    {
        Int64Array array;
        row.setup(array);
        EXPECT_TRUE(row.op(array)) << row.name;
        EXPECT_EQ(array.GetCapacity(), row.capacity) << row.name;
        EXPECT_EQ(array.GetCount(), row.count) << row.name;
    }
}

TEST(BaseArrayGrowth, MoveAndCopyObjectsActsAsNone)
{
    BaseArray<UInt64, 16, BASEARRAYFLAGS::MOVEANDCOPYOBJECTS> flagged;
    BaseArray<UInt64> plain;
    for (Int i = 0; i < 100; ++i)
    {
        *flagged.Append() = UInt64(i);
        *plain.Append() = UInt64(i);
        // Compared after each append, so that a differing growth step is caught where it happens;
        // with these sizes the blocks grow at the 17th, 33rd and 65th element.
        ASSERT_EQ(flagged.GetCapacity(), plain.GetCapacity()) << i;
    }
    // The hundred elements sit in 112 places (65 * 3 / 2 = 97, rounded up), so forty more make
    // InsertSpace grow both arrays.
    ASSERT_NE(flagged.InsertSpace(3, 40), nullptr);
    ASSERT_NE(plain.InsertSpace(3, 40), nullptr);
    EXPECT_EQ(flagged.GetCapacity(), plain.GetCapacity());
}

// Sources are typed: a run source of another element type does not match.
static_assert(RunSourceOf<ContiguousRunSource<Int64>, Int64>);
static_assert(!RunSourceOf<ContiguousRunSource<Int32>, Int64>);
static_assert(!RunSourceOf<ContiguousRunSource<UInt64>, Int64>);

// Zero bytes are the default value of these kinds; a type with another default is constructed by its own
// constructor.
struct NotZero
{
    Int32 value = 5;
};
static_assert(ZeroIsDefault<Int64>::value && ZeroIsDefault<Id>::value && ZeroIsDefault<CountedHandle>::value);
static_assert(!ZeroIsDefault<NotZero>::value);

TEST(BaseArrayGrowth, DefaultValuesThatAreNotZero)
{
    BaseArray<NotZero> array;
    ASSERT_TRUE(array.Resize(20));
    for (const NotZero& v : array)
        EXPECT_EQ(v.value, 5);
}

TEST(BaseArrayGrowth, ResizeZeroesNewElements)
{
    Int64Array array;
    Fill(array, 3, 16);
    ASSERT_TRUE(array.Resize(40));
    EXPECT_EQ(array.GetCapacity(), 80);
    EXPECT_EQ((std::vector<Int64>(array.begin(), array.begin() + 3)), (std::vector<Int64>{100, 101, 102}));
    for (Int i = 3; i < 40; ++i)
        EXPECT_EQ(array[i], 0) << "element " << i;
}

TEST(BaseArrayGrowth, MinimumChunk)
{
    struct Row
    {
        Int appended;
        Int capacity8;
        // For chunk 2 the steps are 3 * 3 / 2 = 4, 5 * 3 / 2 = 7 and so 8, 9 * 3 / 2 = 13 and so
        // 14, 15 * 3 / 2 = 22, and 23 * 3 / 2 = 34.
        Int capacity2;
    };
    // One by one: 8, 16, 32, 56 (from (32 + 1) * 3 / 2 = 49); 2, 4, 8, 14, 22, 34.
    const Row rows[] = {{1, 8, 2}, {3, 8, 4}, {9, 16, 14}, {17, 32, 22}, {33, 56, 34}};
    for (const Row& row : rows)
    {
        BaseArray<Int64, 8> eight;
        BaseArray<Int64, 2> two;
        Fill(eight, row.appended);
        Fill(two, row.appended);
        EXPECT_EQ(eight.GetCapacity(), row.capacity8) << row.appended << " appended";
        EXPECT_EQ(two.GetCapacity(), row.capacity2) << row.appended << " appended";
        EXPECT_EQ(eight.GetCapacity() % 8, 0);
        EXPECT_EQ(two.GetCapacity() % 2, 0);
    }
}

TEST(BaseArrayGrowth, InlineBuffer)
{
    InlineInt64Array array;
    // An array without a block points at its own record, not at null, and that holds with an
    // inline buffer too.
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    ASSERT_NE(array.AppendSpace(1), nullptr);
    EXPECT_EQ(array.GetCapacity(), 10);
    EXPECT_TRUE(array.GetAllocator().IsInline(array.GetFirst()));
    for (Int i = 0; i < 10; ++i)
        *array.Append() = 7 * i;
    EXPECT_EQ(array.GetCapacity(), 10);
    EXPECT_TRUE(array.GetAllocator().IsInline(array.GetFirst()));
    *array.Append() = 70;
    // The eleventh element no longer fits the ten places of the buffer: 11 * 3 / 2 = 16, rounded
    // up to the chunk of 10, gives 20 places outside the record, and the first ten values have to
    // be carried over.
    EXPECT_EQ(array.GetCapacity(), 20);
    EXPECT_FALSE(array.GetAllocator().IsInline(array.GetFirst()));
    for (Int i = 0; i <= 10; ++i)
        EXPECT_EQ(array[i], 7 * i) << "element " << i;
    // A trim to the buffer's size brings the elements back; Reset gives the empty state at the buffer.
    ASSERT_TRUE(array.Resize(6, SHRINK));
    EXPECT_TRUE(array.GetAllocator().IsInline(array.GetFirst()));
    EXPECT_EQ(Values(array), (std::vector<Int64>{0, 7, 14, 21, 28, 35}));
    array.Reset();
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    EXPECT_EQ(array.GetCapacity(), 0);
    // With ON_GROW_FIT_TO_SIZE AppendSpace takes at least the buffer, Resize exactly the count.
    ASSERT_NE(array.AppendSpace(3, GROW_FIT), nullptr);
    EXPECT_EQ(array.GetCapacity(), 10);
    InlineInt64Array exact;
    ASSERT_TRUE(exact.Resize(3, GROW_FIT));
    EXPECT_EQ(exact.GetCapacity(), 3);
    EXPECT_TRUE(exact.GetAllocator().IsInline(exact.GetFirst()));
}

// ---------------------------------------------------------------------------------------------------------
// Empty state, resize, capacity hints
// ---------------------------------------------------------------------------------------------------------

TEST(BaseArrayState, EmptyState)
{
    Int64Array array;
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.GetCapacity(), 0);
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    // The bare record takes 24 bytes; with a block its places are added, used or not: 24 + 16 * 8
    // = 152 after five elements.
    EXPECT_EQ(array.GetMemorySize(), 24);
    array.Reset();
    array.Flush();
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    EXPECT_EQ(array.GetCapacity(), 0);
    Fill(array, 5);
    EXPECT_EQ(array.GetMemorySize(), 24 + 16 * 8);
    // Flush drops the elements and keeps the block of 16; Reset gives the block back as well. Both
    // are also called above on an array that has none.
    array.Flush();
    EXPECT_EQ(array.GetCapacity(), 16);
    array.Reset();
    EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array));
    // A moved array points at its own record.
    Int64Array moved(std::move(array));
    // Because the empty state is a pointer to the own record, a move that copied the pointer would
    // leave it aimed at the old object.
    EXPECT_EQ(static_cast<const void*>(moved.GetFirst()), static_cast<const void*>(&moved));
}

TEST(BaseArrayState, ResizeAndHints)
{
    struct Row
    {
        const char* name;
        Int count;
        Int capacity;
        std::function<Bool(Int64Array&)> op;
        Bool result;
        Int countAfter;
        Int capacityAfter; // -1: the empty state
    };
    // Refused calls, a negative count and a shrinking hint below the count, change nothing. A
    // shrinking hint trims when it equals the count; 10 for 5 elements in 16 places leaves the
    // block alone. A larger hint gives 2 * 20 = 40, rounded up to 48, and with FIT exactly 20.
    const Row rows[] = {
        {"Resize(-1)", 5, 16, [](Int64Array& a) { return a.Resize(-1); }, false, 5, 16},
        {"Resize(0)", 5, 16, [](Int64Array& a) { return a.Resize(0); }, true, 0, 16},
        {"Resize(0, shrink)", 5, 16, [](Int64Array& a) { return a.Resize(0, SHRINK); }, true, 0, -1},
        {"Resize(count, shrink)", 5, 16, [](Int64Array& a) { return a.Resize(5, SHRINK); }, true, 5, 5},
        {"Resize(3, shrink)", 5, 16, [](Int64Array& a) { return a.Resize(3, SHRINK); }, true, 3, 3},
        {"hint between", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(10); }, true, 5, 16},
        {"hint between, shrink", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(10, SHRINK); }, true, 5, 16},
        {"hint below", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(2); }, true, 5, 16},
        {"hint below, shrink", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(2, SHRINK); }, false, 5, 16},
        {"hint = count, shrink", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(5, SHRINK); }, true, 5, 5},
        {"hint = count = capacity", 16, 16, [](Int64Array& a) { return a.SetCapacityHint(16, FIT); }, true, 16, 16},
        {"hint above, fit", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(20, FIT); }, true, 5, 20},
        {"hint above", 5, 16, [](Int64Array& a) { return a.SetCapacityHint(20); }, true, 5, 48},
    };
    for (const Row& row : rows)
    {
        Int64Array array;
        Fill(array, row.count, row.capacity);
        EXPECT_EQ(row.op(array), row.result) << row.name;
        EXPECT_EQ(array.GetCount(), row.countAfter) << row.name;
        // Resize to 0 keeps the block, but with SHRINK gives it up, which the table writes as -1;
        // the pointer then has to be back at the record.
        if (row.capacityAfter < 0)
        {
            EXPECT_EQ(array.GetCapacity(), 0) << row.name;
            EXPECT_EQ(static_cast<const void*>(array.GetFirst()), static_cast<const void*>(&array)) << row.name;
        }
        else
        {
            EXPECT_EQ(array.GetCapacity(), row.capacityAfter) << row.name;
        }
        for (Int i = 0; i < std::min(row.countAfter, row.count); ++i)
            EXPECT_EQ(array[i], 100 + i) << row.name << " element " << i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Insertion and erasure
// ---------------------------------------------------------------------------------------------------------

TEST(BaseArrayEdit, InsertEraseSwapErase)
{
    struct Row
    {
        const char* name;
        std::function<Bool(BaseArray<Char>&)> op;
        Bool result;
        std::string after;
    };
    // SwapErase fills the gap from the end instead of shifting: of abcdef it removes b and c and
    // puts e and f in their places, giving aefd. With (0, 5) just f is left to move, with (4, 2)
    // nothing is. An invalid range returns null or false and leaves the text alone; an empty range
    // at the end, Erase(6, 0), is valid.
    const Row rows[] = {
        {"InsertSpace(6, 2)",
         [](BaseArray<Char>& a)
         {
             // The new places are raw, so the row writes both before the text is compared; the
             // position 6, right behind the last element, is allowed.
             Char* p = a.InsertSpace(6, 2);
             if (p)
                 p[0] = 'x', p[1] = 'y';
             return p == a.GetFirst() + 6;
         },
         true, "abcdefxy"},
        {"InsertSpace(2, 2)",
         [](BaseArray<Char>& a)
         {
             Char* p = a.InsertSpace(2, 2);
             if (p)
                 p[0] = 'x', p[1] = 'y';
             return p != nullptr;
         },
         true, "abxycdef"},
        {"InsertSpace(7, 1)", [](BaseArray<Char>& a) { return a.InsertSpace(7, 1) != nullptr; }, false, "abcdef"},
        {"InsertSpace(-1, 1)", [](BaseArray<Char>& a) { return a.InsertSpace(-1, 1) != nullptr; }, false, "abcdef"},
        {"Erase(6, 0)", [](BaseArray<Char>& a) { return a.Erase(6, 0) == a.GetFirst() + 6; }, true, "abcdef"},
        {"Erase(1, 2)", [](BaseArray<Char>& a) { return a.Erase(1, 2) != nullptr; }, true, "adef"},
        {"Erase(0, 7)", [](BaseArray<Char>& a) { return a.Erase(0, 7) != nullptr; }, false, "abcdef"},
        {"Erase(-1, 1)", [](BaseArray<Char>& a) { return a.Erase(-1, 1) != nullptr; }, false, "abcdef"},
        {"Erase(2, -1)", [](BaseArray<Char>& a) { return a.Erase(2, -1) != nullptr; }, false, "abcdef"},
        {"SwapErase(1, 2)", [](BaseArray<Char>& a) { return a.SwapErase(1, 2); }, true, "aefd"},
        {"SwapErase(4, 2)", [](BaseArray<Char>& a) { return a.SwapErase(4, 2); }, true, "abcd"},
        {"SwapErase(0, 5)", [](BaseArray<Char>& a) { return a.SwapErase(0, 5); }, true, "f"},
        {"SwapErase(5, 2)", [](BaseArray<Char>& a) { return a.SwapErase(5, 2); }, false, "abcdef"},
        {"Insert(3) default", [](BaseArray<Char>& a) { return a.Insert(3) != nullptr; }, true,
         std::string("abc\0def", 7)},
    };
    for (const Row& row : rows)
    {
        BaseArray<Char> array;
        for (Char c : std::string("abcdef"))
            *array.Append() = c;
        EXPECT_EQ(row.op(array), row.result) << row.name;
        EXPECT_EQ(std::string(array.GetFirst(), size_t(array.GetCount())), row.after) << row.name;
    }
}

TEST(BaseArrayEdit, InsertBlocksCopyAndMove)
{
    Int64Array array;
    Fill(array, 4);
    Int64 more[] = {1, 2, 3};
    ASSERT_TRUE(array.Insert(1, Block<const Int64>(more, 3)));
    EXPECT_EQ(Values(array), (std::vector<Int64>{100, 1, 2, 3, 101, 102, 103}));
    // A block taken from the array itself is copied before the array grows.
    Fill(array, 9);
    // Seven elements plus the nine of Fill make the block of 16 full, so this insertion has to
    // take a new block while its source lies in the old one; elements 1 to 3 are 1, 2, 3 and must
    // arrive intact.
    ASSERT_TRUE(array.Insert(0, Block<const Int64>(array.GetFirst() + 1, 3)));
    EXPECT_EQ((std::vector<Int64>(array.begin(), array.begin() + 5)), (std::vector<Int64>{1, 2, 3, 100, 1}));
    EXPECT_FALSE(array.Insert(array.GetCount() + 1, Block<const Int64>(more, 3)));
}

// ---------------------------------------------------------------------------------------------------------
// Counted elements
// ---------------------------------------------------------------------------------------------------------

TEST_F(Counted, EraseFreesWhatItHeldOnce)
{
    HandleArray array;
    for (Int i = 0; i < 5; ++i)
        ASSERT_NE(array.Append(CountedHandle::Make(i)), nullptr);
    // A second reference to handle 3 keeps it alive through the erasure, so three elements go but
    // two objects are freed, and the reference left is this one.
    CountedHandle kept = array[3];
    ASSERT_NE(array.Erase(1, 3), nullptr);
    EXPECT_EQ(g_handles.frees, 2) << "1 and 2 were held once";
    EXPECT_EQ(kept.GetReferences(), 1);
    EXPECT_EQ(HandleValues(array), (std::vector<Int64>{0, 4}));
}

TEST_F(Counted, MovesChangeNoCount)
{
    HandleArray array;
    for (Int i = 0; i < 40; ++i)
        ASSERT_NE(array.Append(CountedHandle::Make(i)), nullptr);
    Int adds = g_handles.adds;
    Int releases = g_handles.releases;
    struct Row
    {
        const char* name;
        std::function<void(HandleArray&)> op;
    };
    const Row rows[] = {
        {"growth", [](HandleArray& a) { ASSERT_TRUE(a.SetCapacityHint(500)); }},
        {"insert and erase a null",
         [](HandleArray& a)
         {
             ASSERT_NE(a.Insert(0), nullptr);
             ASSERT_NE(a.Erase(0, 1), nullptr);
         }},
        {"MoveElements",
         [](HandleArray& a)
         {
             CountedHandle* gap = a.AppendSpace(3);
             ASSERT_NE(gap, nullptr);
             // The gap behind the counted elements is raw memory: three handles are moved there
             // and back without a count changing, and the array ends as it was.
             HandleArray::MoveElements(a.GetFirst(), gap, 3);
             HandleArray::MoveElements(gap, a.GetFirst(), 3);
         }},
        {"trim", [](HandleArray& a) { ASSERT_TRUE(a.SetCapacityHint(a.GetCount(), FIT)); }},
        {"move Insert",
         [](HandleArray& a)
         {
             HandleArray other;
             ASSERT_NE(other.Append(a[0]), nullptr); // one add, undone below
             // The third argument asks for a move: the element in the other array is null
             // afterwards, so that array has nothing to release. The trim before left no spare
             // place, so the insertion also has to grow.
             ASSERT_TRUE(a.Insert(2, other.GetBlock(), true));
             ASSERT_TRUE(other[0].IsNull());
             ASSERT_NE(a.Erase(2, 1), nullptr); // the one release
         }},
        {"array move",
         [](HandleArray& a)
         {
             HandleArray other(std::move(a));
             a = std::move(other);
         }},
    };
    for (const Row& row : rows)
    {
        row.op(array);
        // The differences are compared, not the counts themselves, because the move Insert row
        // makes one add for its extra handle and one release when it erases it.
        EXPECT_EQ(g_handles.adds - adds, g_handles.releases - releases) << row.name;
        adds = g_handles.adds;
        releases = g_handles.releases;
        EXPECT_EQ(array.GetCount(), 40) << row.name;
        for (Int i = 0; i < 40; ++i)
            EXPECT_EQ(array[i].GetReferences(), 1) << row.name << " element " << i;
    }
    EXPECT_EQ(g_handles.frees, 0);
}

TEST_F(Counted, RangesDestructLastFirst)
{
    HandleArray array;
    for (Int i = 0; i < 8; ++i)
        ASSERT_NE(array.Append(CountedHandle::Make(i)), nullptr);
    // Recording starts after the array is filled, so that the release of temporaries from Make
    // does not enter the list.
    g_recordReleases = true;
    ASSERT_NE(array.Erase(2, 3), nullptr);
    EXPECT_EQ(g_releaseOrder, (std::vector<Int>{4, 3, 2}));
    g_releaseOrder.clear();
    ASSERT_TRUE(array.Resize(2));
    EXPECT_EQ(g_releaseOrder, (std::vector<Int>{7, 6, 5}));
    g_releaseOrder.clear();
    array.Reset();
    EXPECT_EQ(g_releaseOrder, (std::vector<Int>{1, 0}));
    g_recordReleases = false;
}

TEST_F(Counted, IdsWithOwnedTextsAddOneReferenceEach)
{
    Id owned[3];
    const char* texts[] = {"alpha", "beta", "gamma"};
    for (Int i = 0; i < 3; ++i)
        ASSERT_TRUE(Id::Init(owned[i], texts[i], true));
    BaseArray<Id> source;
    for (const Id& id : owned)
        ASSERT_NE(source.Append(id), nullptr);
    UInt64 before[3];
    // The word counts in steps of 16, so before + 16 below means one more reference. The start
    // value already holds the references of owned and source, and it has to come back exactly when
    // the copy is gone.
    for (Int i = 0; i < 3; ++i)
        before[i] = ReferenceCountWord(owned[i]._text);
    {
        BaseArray<Id> copy;
        ASSERT_TRUE(copy.CopyFrom(source).IsOk());
        for (Int i = 0; i < 3; ++i)
            EXPECT_EQ(ReferenceCountWord(owned[i]._text), before[i] + 16) << texts[i];
        ASSERT_TRUE(copy.SetCapacityHint(100)); // growth moves the words
        ASSERT_NE(copy.Erase(0, 1), nullptr);
        EXPECT_EQ(ReferenceCountWord(owned[0]._text), before[0]);
        EXPECT_EQ(ReferenceCountWord(owned[1]._text), before[1] + 16);
    }
    for (Int i = 0; i < 3; ++i)
        EXPECT_EQ(ReferenceCountWord(owned[i]._text), before[i]) << texts[i];
    source.Reset();
    for (Id& id : owned)
        Id::ReleaseText(id);
}

TEST_F(Counted, UninitializedGrowthOfHandlesIsZeroed)
{
    HandleArray array;
    // Fills the spare places with a pattern that is no valid handle. The later Resize to 50 stays
    // within these 64 places, so any element it failed to clear would show the pattern and be
    // released as a pointer.
    std::memset(static_cast<void*>(array.AppendSpace(64)), 0xA5, 64 * sizeof(CountedHandle));
    ASSERT_TRUE(array.Resize(50, UNINIT));
    for (const CountedHandle& h : array)
        ASSERT_TRUE(h.IsNull());
    array.Reset();
    EXPECT_EQ(g_handles.frees, 0);
    EXPECT_EQ(g_handles.releases, 0);
    // Bytes honour the flag.
    Int64Array bytes;
    std::memset(bytes.AppendSpace(16), 0x5A, 16 * sizeof(Int64));
    ASSERT_TRUE(bytes.Resize(16, UNINIT));
    EXPECT_EQ(UInt64(bytes[15]), 0x5A5A5A5A5A5A5A5AULL);
}

// ---------------------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------------------

TEST_F(Counted, CopyFrom)
{
    HandleArray source;
    for (Int i = 0; i < 20; ++i)
        ASSERT_NE(source.Append(CountedHandle::Make(i)), nullptr);

    // Onto itself: nothing changes.
    const CountedHandle* data = source.GetFirst();
    ASSERT_TRUE(source.CopyFrom(source).IsOk());
    EXPECT_EQ(source.GetFirst(), data);
    EXPECT_EQ(source[5].GetReferences(), 1);

    // A block that has to grow holds exactly the source count.
    HandleArray grown;
    ASSERT_NE(grown.Append(CountedHandle::Make(99)), nullptr);
    ASSERT_TRUE(grown.CopyFrom(source).IsOk());
    // Exactly 20, not a multiple of 16 as ordinary growth would give.
    EXPECT_EQ(grown.GetCapacity(), 20);
    EXPECT_EQ(HandleValues(grown), HandleValues(source));
    EXPECT_EQ(source[5].GetReferences(), 2);

    // A larger block stays.
    HandleArray larger;
    ASSERT_TRUE(larger.SetCapacityHint(64));
    const CountedHandle* block = larger.GetFirst();
    ASSERT_TRUE(larger.CopyFrom(source).IsOk());
    EXPECT_EQ(larger.GetFirst(), block);
    EXPECT_EQ(larger.GetCapacity(), 64);

    // An empty source gives the empty state.
    HandleArray empty;
    ASSERT_TRUE(larger.CopyFrom(empty).IsOk());
    EXPECT_EQ(larger.GetCapacity(), 0);
    EXPECT_EQ(static_cast<const void*>(larger.GetFirst()), static_cast<const void*>(&larger));
}

TEST_F(Counted, FailedCopyKeepsTheOldContents)
{
    TestHandleArray source;
    for (Int i = 0; i < 20; ++i)
        ASSERT_NE(source.Append(CountedHandle::Make(i)), nullptr);
    TestHandleArray target;
    for (Int i = 0; i < 3; ++i)
        ASSERT_NE(target.Append(CountedHandle::Make(50 + i)), nullptr);
    // The target has room for 16, so the 20 elements need one allocation, and that first one is
    // made to fail. It is disarmed right after the call so that nothing else can fail.
    TestAllocator::FailAt(1);
    Result<void> result = target.CopyFrom(source);
    TestAllocator::FailAt(0);
    ASSERT_FALSE(result.IsOk());
    EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::OUT_OF_MEMORY);
    EXPECT_STREQ(GetErrorLocation(result.GetError()).file, "basearray");
    // The location is part of what is tested here: a failed allocation and, in the next test, a
    // failed element copy both report this same place.
    EXPECT_EQ(GetErrorLocation(result.GetError()).GetLine(), 1457);
    ASSERT_EQ(target.GetCount(), 3);
    for (Int i = 0; i < 3; ++i)
        EXPECT_EQ(target[i].GetValue(), 50 + i);
    EXPECT_EQ(source[0].GetReferences(), 1);
}

TEST_F(Counted, FailedElementCopyKeepsTheOldContents)
{
    BaseArray<FailingCopy> source;
    for (Int i = 0; i < 10; ++i)
        ASSERT_NE(source.Append(FailingCopy(i)), nullptr);
    BaseArray<FailingCopy> target;
    ASSERT_NE(target.Append(FailingCopy(77)), nullptr);
    // Ten elements fit the block the target has, so what fails is an element copy, not memory. The
    // copies made before it have to be undone, which the balance check in TearDown confirms, and
    // the old 77 must not have been overwritten.
    FailCopyAt(6);
    Result<void> result = target.CopyFrom(source);
    FailCopyAt(0);
    ASSERT_FALSE(result.IsOk());
    EXPECT_EQ(GetErrorLocation(result.GetError()).GetLine(), 1457);
    ASSERT_EQ(target.GetCount(), 1);
    EXPECT_EQ(target[0].GetValue(), 77);
    EXPECT_EQ(source[7].GetHandle().GetReferences(), 1);
    // Insert of copies that fail part way leaves the array as it was.
    FailCopyAt(3);
    EXPECT_FALSE(target.Insert(0, source.GetBlock()));
    FailCopyAt(0);
    ASSERT_EQ(target.GetCount(), 1);
    EXPECT_EQ(target[0].GetValue(), 77);
    ASSERT_TRUE(target.CopyFrom(source).IsOk());
    EXPECT_EQ(target.GetCount(), 10);
    EXPECT_EQ(source[7].GetHandle().GetReferences(), 2);
}

// A source of runs of 3, 5 and 2 elements whose elements lie two places apart.
template <typename T> class StridedTestSource
{
public:
    // Lays the values out run by run, doubling each run's storage and using the even places, so
    // that code which ignores the stride reads default values. Runs are cut to what is left: four
    // values give runs of 3 and 1.
    explicit StridedTestSource(std::vector<T> values) : _values(std::move(values))
    {
        Int runs[] = {3, 5, 2};
        Int first = 0;
        for (Int count : runs)
        {
            Int count2 = std::min<Int>(count, Int(_values.size()) - first);
            if (count2 <= 0)
                break;
            _storage.emplace_back(size_t(2 * count2));
            for (Int i = 0; i < count2; ++i)
                _storage.back()[size_t(2 * i)] = _values[size_t(first + i)];
            _firsts.push_back(first);
            first += count2;
        }
    }
    Int GetCount() const { return Int(_values.size()); }
    StridedRun<T> GetStridedBlock(Int index) const
    {
        for (size_t r = 0; r < _storage.size(); ++r)
        {
            Int count = Int(_storage[r].size()) / 2;
            if (index >= _firsts[r] && index < _firsts[r] + count)
            {
                ++fetches;
                // Returns the whole run that holds the index, not the part from the index on,
                // together with the run's first index; the stride is in bytes. Index 4 yields the
                // run of five that starts at 3.
                return StridedRun<T>{_storage[r].data(), count, Int(2 * sizeof(T)), _firsts[r]};
            }
        }
        return StridedRun<T>{nullptr, 0, Int(2 * sizeof(T)), index};
    }
    mutable Int fetches = 0;

private:
    std::vector<T> _values;
    std::vector<std::vector<T>> _storage;
    std::vector<Int> _firsts;
};

TEST(BaseArrayCopyFromArray, StridedRuns)
{
    std::vector<Int64> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Row
    {
        const char* name;
        Int sourceIndex;
        Int destinationIndex;
        Int n;
        Int destinationCount;
        Bool ok;
        std::vector<Int64> after;
    };
    // A count of -1 means up to the end of the source. When one side is too short, the part that
    // fits is still copied and then the error returned: from index 8 four elements are wanted but
    // two exist, so 9 and 10 arrive and the rest stays 0.
    const Row rows[] = {
        {"all", 0, 0, -1, 10, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"middle", 2, 1, 5, 8, true, {0, 3, 4, 5, 6, 7, 0, 0}},
        {"to the end from 7", 7, 0, -1, 4, true, {8, 9, 10, 0}},
        {"source short", 8, 0, 4, 6, false, {9, 10, 0, 0, 0, 0}},
        {"destination short", 0, 2, -1, 5, false, {0, 0, 1, 2, 3}},
        {"nothing", 3, 3, 0, 4, true, {0, 0, 0, 0}},
    };
    for (const Row& row : rows)
    {
        StridedTestSource<Int64> source(values);
        Int64Array destination;
        ASSERT_TRUE(destination.Resize(row.destinationCount));
        Result<void> result = destination.CopyFromArray(source, row.sourceIndex, row.destinationIndex, row.n);
        EXPECT_EQ(result.IsOk(), row.ok) << row.name;
        if (!row.ok)
        {
            EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT) << row.name;
            EXPECT_STREQ(GetErrorLocation(result.GetError()).file, "collection") << row.name;
            EXPECT_EQ(GetErrorLocation(result.GetError()).GetLine(), 946) << row.name;
        }
        EXPECT_EQ(Values(destination), row.after) << row.name;
    }
    // The runs are fetched once each.
    StridedTestSource<Int64> source(values);
    Int64Array destination;
    ASSERT_TRUE(destination.Resize(10));
    ASSERT_TRUE(CopyFromArray(destination, source).IsOk());
    EXPECT_EQ(source.fetches, 3);
}

TEST_F(Counted, CopyFromArrayOfHandles)
{
    HandleArray source;
    for (Int i = 0; i < 4; ++i)
        ASSERT_NE(source.Append(CountedHandle::Make(i)), nullptr);
    HandleArray destination;
    // CopyFromArray assigns to elements that exist and does not make the array longer, so the
    // target gets its four null handles first.
    ASSERT_TRUE(destination.Resize(4));
    ASSERT_TRUE(destination.CopyFromArray(source).IsOk());
    EXPECT_EQ(source[2].GetReferences(), 2);
    Int adds = g_handles.adds;
    Int releases = g_handles.releases;
    // Assigning every element its own pointer changes no count.
    ASSERT_TRUE(destination.CopyFromArray(source).IsOk());
    ASSERT_TRUE(destination.CopyFromArray(ContiguousRunSource(destination.GetBlock())).IsOk());
    EXPECT_EQ(g_handles.adds, adds);
    EXPECT_EQ(g_handles.releases, releases);
    // A block source, a strided source of handles.
    std::vector<CountedHandle> others{CountedHandle::Make(10), CountedHandle::Make(11)};
    ASSERT_TRUE(CopyFromArray(destination, Block<CountedHandle>(others.data(), 2), 0, 1).IsOk());
    EXPECT_EQ(HandleValues(destination), (std::vector<Int64>{0, 10, 11, 3}));
    StridedTestSource<CountedHandle> strided(std::vector<CountedHandle>(source.begin(), source.end()));
    ASSERT_TRUE(destination.CopyFromArray(strided).IsOk());
    EXPECT_EQ(HandleValues(destination), (std::vector<Int64>{0, 1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------------------

TEST(BaseArrayText, ToString)
{
    CharArray text;
    BaseArray<Int32> empty;
    ASSERT_TRUE(empty.ToString(text));
    EXPECT_EQ(Text(text), "{}");

    struct Row
    {
        const char* name;
        std::function<Bool(CharArray&)> write;
        const char* expected;
    };
    const Row rows[] = {
        {"Int32",
         [](CharArray& t)
         {
             BaseArray<Int32> a;
             for (Int32 v : {1, 2, 3})
                 *a.Append() = v;
             return a.ToString(t);
         },
         "{1,2,3}"},
        {"negative Int64, UInt64",
         [](CharArray& t)
         {
             BaseArray<Int64> a;
             *a.Append() = -5;
             BaseArray<UInt64> b;
             *b.Append() = ~UInt64(0);
             return a.ToString(t) && b.ToString(t);
         },
         "{-5}{18446744073709551615}"},
        {"ids",
         [](CharArray& t)
         {
             BaseArray<Id> a;
             *a.Append() = Id::FromLiteral("a");
             *a.Append() = Id::FromLiteral("b");
             return a.ToString(t);
         },
         "{a,b}"},
        {"floats and Bool",
         [](CharArray& t)
         {
             BaseArray<Float64> a;
             *a.Append() = 1.5;
             *a.Append() = -0.25;
             BaseArray<Bool> b;
             *b.Append() = true;
             return a.ToString(t) && b.ToString(t);
         },
         "{1.5,-0.25}{true}"},
        {"Char",
         [](CharArray& t)
         {
             BaseArray<Char> a;
             *a.Append() = 'x';
             return a.ToString(t);
         },
         "{x}"},
        {"records",
         [](CharArray& t)
         {
             BaseArray<IdHandleRecord> a;
             (void)a.Append(IdHandleRecord(Id::FromLiteral("k"), CountedHandle::Make(4)));
             (void)a.Append();
             return a.ToString(t);
         },
         "{(k, 4),(, nullptr)}"},
        {"nested",
         [](CharArray& t)
         {
             BaseArray<BaseArray<Int32>> a;
             *a.Append()->Append() = 1;
             (void)a.Append();
             return a.ToString(t);
         },
         "{{1},{}}"},
    };
    for (const Row& row : rows)
    {
        // Needed between rows because ToString appends, as the row with two lists in one text
        // shows.
        text.Flush();
        EXPECT_TRUE(row.write(text)) << row.name;
        EXPECT_EQ(Text(text), row.expected) << row.name;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Sort
// ---------------------------------------------------------------------------------------------------------

using SortedRecords = SortedBaseArray<KeyHandleRecord>;

// McIlroy's adversary: it decides the keys while the sort compares them, so that every pivot turns out bad;
// the keys it settles on are an input that drives the partition loop to its depth limit.
struct Adversary
{
    // Holds the key decided so far for each item. An item still at gas, the largest value, is
    // undecided; frozen items get 0, 1, 2 and so on in the order in which they are settled.
    std::vector<Int> value;
    Int gas = 0;
    Int solid = 0;
    // The undecided item that met a decided one last, and so probably the pivot in use; freezing
    // it first makes the pivot small.
    Int candidate = 0;

    void Freeze(Int item) { value[size_t(item)] = solid++; }
    // Decides only when it must: two undecided items cannot be ordered, so one is frozen. With
    // four items and gas 3, comparing 0 and 1 freezes item 0 at 0, makes item 1 the candidate and
    // returns 0 - 3 = -3, so item 0 is the smaller. Later answers stay consistent, since a frozen
    // value is below gas and keeps its number.
    Int Compare(Int x, Int y)
    {
        if (value[size_t(x)] == gas && value[size_t(y)] == gas)
            Freeze(x == candidate ? x : y);
        if (value[size_t(x)] == gas)
            candidate = x;
        else if (value[size_t(y)] == gas)
            candidate = y;
        return value[size_t(x)] - value[size_t(y)];
    }
};
// The comparison operators have nowhere to carry state, so they reach the running adversary
// through this pointer; it is set only while KillerKeys sorts.
Adversary* g_adversary = nullptr;

struct AdversaryKey
{
    Int item;
    friend Bool operator<(AdversaryKey a, AdversaryKey b) { return g_adversary->Compare(a.item, b.item) < 0; }
    friend Bool operator>(AdversaryKey a, AdversaryKey b) { return g_adversary->Compare(a.item, b.item) > 0; }
    friend Bool operator<=(AdversaryKey a, AdversaryKey b) { return g_adversary->Compare(a.item, b.item) <= 0; }
};
struct AdversaryKeyOf
{
    AdversaryKey operator()(const KeyHandleRecord& r) const { return AdversaryKey{r.key}; }
};

std::vector<Int32> KillerKeys(Int n)
{
    Adversary adversary;
    adversary.gas = n - 1;
    adversary.value.assign(size_t(n), n - 1);
    g_adversary = &adversary;
    std::vector<KeyHandleRecord> items(static_cast<size_t>(n));
    // Each record carries its start position as key, which the adversary uses as item number, so
    // keys[i] below belongs to position i of the input.
    for (Int i = 0; i < n; ++i)
        items[size_t(i)].key = Int32(i);
    // The values settled during this sort are the input: sorting them again gives the same answers
    // to the same comparisons and so the same bad pivots, as long as the sort itself makes no
    // random choices.
    SortDescending(items.data(), n, AdversaryKeyOf());
    g_adversary = nullptr;
    std::vector<Int32> keys(static_cast<size_t>(n));
    for (Int i = 0; i < n; ++i)
        keys[size_t(i)] = Int32(adversary.value[size_t(i)]);
    return keys;
}

std::vector<Int32> Pattern(const std::string& kind, Int n, std::mt19937_64& random)
{
    std::vector<Int32> keys(static_cast<size_t>(n));
    for (Int i = 0; i < n; ++i)
    {
        if (kind == "random")
            keys[size_t(i)] = Int32(random() % 1000);
        else if (kind == "sorted")
            keys[size_t(i)] = Int32(i);
        else if (kind == "reversed")
            keys[size_t(i)] = Int32(n - i);
        else if (kind == "equal")
            keys[size_t(i)] = 7;
        else if (kind == "organ pipe")
            keys[size_t(i)] = Int32(i < n / 2 ? i : n - i);
    }
    if (kind == "killer")
        keys = KillerKeys(n);
    return keys;
}

TEST_F(Counted, SortSmall)
{
    SortedRecords records;
    EXPECT_TRUE(records.IsSorted());
    records.Sort();
    EXPECT_TRUE(records.IsSorted());
    KeyHandleRecord* one = records.Append();
    // Append clears the sorted state even for a single element, since the key is written through
    // the returned pointer after the call.
    EXPECT_FALSE(records.IsSorted());
    one->key = 5;
    records.Sort();
    EXPECT_TRUE(records.IsSorted());
    records.Reset();
    for (Int32 key : {1, 3, 2})
    {
        KeyHandleRecord* r = records.Append();
        r->key = key;
        r->handle = CountedHandle::Make(key);
    }
    records.Sort();
    std::vector<Int32> keys;
    for (const KeyHandleRecord& r : records)
    {
        keys.push_back(r.key);
        EXPECT_EQ(r.handle.GetValue(), r.key);
        EXPECT_EQ(r.handle.GetReferences(), 1);
    }
    EXPECT_EQ(keys, (std::vector<Int32>{3, 2, 1}));
}

TEST_F(Counted, SortPatterns)
{
    std::mt19937_64 random(12345);
    const Int sizes[] = {2, 31, 32, 33, 1000, 100000};
    const char* kinds[] = {"random", "sorted", "reversed", "equal", "organ pipe", "killer"};
    for (Int n : sizes)
    {
        for (const char* kind : kinds)
        {
            std::vector<Int32> keys = Pattern(kind, n, random);
            SortedRecords records;
            ASSERT_NE(records.AppendSpace(n), nullptr);
            records.PrivateSetCount(0);
            for (Int i = 0; i < n; ++i)
            {
                KeyHandleRecord* r = records.Append();
                r->key = keys[size_t(i)];
                // The value of the handle is the start position and so unique; it tells records
                // apart when their keys are equal, as in the pattern of sevens.
                r->handle = CountedHandle::Make(i);
            }
            std::vector<std::pair<Int32, Int>> before;
            for (const KeyHandleRecord& r : records)
                before.emplace_back(r.key, r.handle.GetValue());
            Int adds = g_handles.adds;
            Int releases = g_handles.releases;
            // Read after Pattern, because making the killer keys runs a sort of its own that may
            // raise this counter.
            Int fallbacks = GetSortHeapFallbackCount();
            records.Sort();
            std::vector<std::pair<Int32, Int>> after;
            for (const KeyHandleRecord& r : records)
                after.emplace_back(r.key, r.handle.GetValue());
            for (size_t i = 1; i < after.size(); ++i)
                ASSERT_GE(after[i - 1].first, after[i].first) << kind << " n = " << n << " at " << i;
            // Both lists are put in one order before the comparison: the order among equal keys is
            // left open, but no record may be lost, doubled or parted from its handle.
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            EXPECT_EQ(before, after) << kind << " n = " << n;
            EXPECT_EQ(g_handles.adds, adds) << kind << " n = " << n;
            EXPECT_EQ(g_handles.releases, releases) << kind << " n = " << n;
            // The fallback must be reached for killer keys of 1000 and more and must stay away for
            // random keys and for up to 32 elements. For the remaining cases, such as a killer
            // input of 33, either outcome is accepted.
            if (std::string(kind) == "killer" && n >= 1000)
            {
                EXPECT_GT(GetSortHeapFallbackCount(), fallbacks) << "n = " << n;
            }
            if (std::string(kind) == "random" || n <= 32)
            {
                EXPECT_EQ(GetSortHeapFallbackCount(), fallbacks) << kind << " n = " << n;
            }
        }
    }
}

TEST(BaseArraySort, NumbersAroundTheThreshold)
{
    std::mt19937_64 random(99);
    // Covers each size on both sides of 32 and 64. With 17 possible values each run holds repeated
    // keys, so equal elements are sorted too.
    for (Int n = 28; n <= 70; ++n)
    {
        std::vector<Int64> values(static_cast<size_t>(n));
        for (Int64& v : values)
            v = Int64(random() % 17);
        std::vector<Int64> expected = values;
        std::sort(expected.begin(), expected.end(), std::greater<Int64>());
        SortDescending(values.data(), n);
        EXPECT_EQ(values, expected) << "n = " << n;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Arrays of arrays
// ---------------------------------------------------------------------------------------------------------

TEST(BaseArrayRecords, GrowthKeepsEmptyAndInlineMembersAtTheirOwnAddress)
{
    BaseArray<BaseArray<Int64>> arrays;
    BaseArray<InlineInt64Array> inlines;
    // Forty records make both outer arrays grow at the 17th and 33rd, so records are moved in all
    // three states: empty, with a block, and with the inline buffer in use. The pointers from
    // Append are used at once, because the next growth would leave them dangling.
    for (Int i = 0; i < 40; ++i)
    {
        BaseArray<Int64>* a = arrays.Append();
        InlineInt64Array* b = inlines.Append();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        if (i % 3 == 0)
        {
            *a->Append() = i;
            *b->Append() = i;
        }
    }
    EXPECT_GT(arrays.GetCapacity(), 40 - 1);
    for (Int i = 0; i < 40; ++i)
    {
        const BaseArray<Int64>& a = arrays[i];
        const InlineInt64Array& b = inlines[i];
        if (i % 3 == 0)
        {
            EXPECT_EQ(a[0], i);
            EXPECT_EQ(b[0], i);
            // The elements of an inline array lie within its record, so moving the record also has
            // to set the pointer to the new place.
            EXPECT_TRUE(b.GetAllocator().IsInline(b.GetFirst())) << i;
        }
        else
        {
            EXPECT_EQ(static_cast<const void*>(a.GetFirst()), static_cast<const void*>(&a)) << i;
            EXPECT_EQ(static_cast<const void*>(b.GetFirst()), static_cast<const void*>(&b)) << i;
        }
    }
    ASSERT_NE(arrays.InsertSpace(0, 1), nullptr);
    // InsertSpace hands out raw memory; an array has to be constructed there before the erasure,
    // the loop and the destructors treat it as one.
    new (&arrays[0]) BaseArray<Int64>();
    ASSERT_NE(arrays.Erase(5, 3), nullptr);
    for (const BaseArray<Int64>& a : arrays)
    {
        if (a.GetCount() == 0)
        {
            EXPECT_EQ(static_cast<const void*>(a.GetFirst()), static_cast<const void*>(&a));
        }
    }
    BaseArray<BaseArray<Int64>> copy;
    ASSERT_TRUE(copy.CopyFrom(arrays).IsOk());
    EXPECT_EQ(copy.GetCount(), arrays.GetCount());
    // Index 1 is the former first record, pushed back by the insertion and untouched by the
    // erasure of 5 to 7; it holds the element 0.
    EXPECT_EQ(copy[1][0], arrays[1][0]);
}

TEST(BaseArrayRecords, SharedDestructionHelpers)
{
    using Record = BaseArray<Int64, 16, BASEARRAYFLAGS::NONE, OwnerWordAllocator<>>;
    static_assert(sizeof(Record) == 32);
    BaseArray<Record> records;
    for (Int i = 0; i < 5; ++i)
    {
        Record* r = records.Append();
        ASSERT_NE(r, nullptr);
        for (Int k = 0; k < i; ++k)
            *r->Append() = k;
    }
    // Frees the blocks of the five records, the first of which has none, and leaves each in the
    // empty state. That state is needed, because the destructor of the outer array destructs the
    // same records once more.
    PrivateDestructTrivialBaseArrays(records.GetFirst(), records.GetCount());
    for (const Record& r : records)
    {
        EXPECT_EQ(r.GetCapacity(), 0);
        EXPECT_EQ(static_cast<const void*>(r.GetFirst()), static_cast<const void*>(&r));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Allocation locations, failures and huge counts
// ---------------------------------------------------------------------------------------------------------

TEST_F(Counted, Locations)
{
    struct Row
    {
        const char* name;
        std::function<void()> op;
        // The place that the array passes to the allocator differs with the path taken: plain
        // elements, handles and trimming each have their own number, so this also tells that the
        // intended path was used.
        Int line;
    };
    const Row rows[] = {
        {"bytes grow by reallocation",
         []
         {
             TestInt64Array a;
             ASSERT_NE(a.AppendSpace(3), nullptr);
         },
         269},
        {"handles grow by moves",
         []
         {
             TestHandleArray a;
             ASSERT_NE(a.AppendSpace(3), nullptr);
         },
         180},
        {"trim",
         []
         {
             TestInt64Array a;
             ASSERT_TRUE(a.Resize(20));
             ASSERT_TRUE(a.Resize(5, SHRINK));
         },
         1768},
    };
    for (const Row& row : rows)
    {
        row.op();
        EXPECT_STREQ(TestAllocator::LastFile(), "basearray") << row.name;
        EXPECT_EQ(TestAllocator::LastLine(), row.line) << row.name;
    }
}

struct Snapshot
{
    std::vector<Int64> values;
    Int capacity;
    // The address is compared as well, so an operation that fails must not even have moved equal
    // contents into another block.
    const void* data;
    Bool operator==(const Snapshot&) const = default;
};

template <typename A> Snapshot Take(const A& array)
{
    Snapshot s;
    for (const auto& e : array)
    {
        // Handles are noted by the value they hold, so the snapshot takes no reference and does
        // not disturb the counts it helps to check.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, CountedHandle>)
            s.values.push_back(e.GetValue());
        else
            s.values.push_back(e);
    }
    s.capacity = array.GetCapacity();
    s.data = array.GetFirst();
    return s;
}

// Runs op on a fresh array with the k-th allocation failing, for k = 1, 2, ... until op runs without a
// failure: every failed run must leave the array unchanged (or, for the trim, report success).
template <typename A>
void FailEachAllocation(const char* name, const std::function<void(A&)>& fill, const std::function<Bool(A&)>& op,
                        Bool trimOnly = false)
{
    // An operation with one allocation takes two rounds: k = 1 fails, k = 2 finds nothing left to
    // fail and ends the loop. The limit of 50 stops an operation that never gets through.
    for (Int k = 1; k < 50; ++k)
    {
        A array;
        fill(array);
        Snapshot before = Take(array);
        Int failures = TestAllocator::Failures();
        TestAllocator::FailAt(k);
        Bool ok = op(array);
        TestAllocator::FailAt(0);
        // An unchanged counter means that fewer than k allocations were made, so this was the
        // normal run. At k = 1 it would mean that the failure path was never tested, hence the
        // check.
        if (TestAllocator::Failures() == failures)
        {
            EXPECT_TRUE(ok) << name << " without failure";
            EXPECT_GT(k, 1) << name << " allocates nothing";
            return;
        }
        // Cutting the count needs no memory, so a failed trim is no error: the elements are gone
        // and the old, larger block is kept.
        if (trimOnly)
        {
            EXPECT_TRUE(ok) << name << " k = " << k;
            EXPECT_EQ(Take(array).capacity, before.capacity) << name << " k = " << k;
        }
        else
        {
            EXPECT_FALSE(ok) << name << " k = " << k;
            EXPECT_EQ(Take(array), before) << name << " k = " << k;
        }
    }
    ADD_FAILURE() << name << " kept failing";
}

template <typename A> void FailEveryOperation()
{
    using V = typename A::ValueType;
    // Full at 20 (the next element needs a new block), or 20 of 32.
    auto fill = [](A& a, Int capacity)
    {
        ASSERT_TRUE(a.SetCapacityHint(capacity, GROW_FIT));
        for (Int i = 0; i < 20; ++i)
        {
            if constexpr (std::is_same_v<V, CountedHandle>)
                ASSERT_NE(a.Append(CountedHandle::Make(i)), nullptr);
            else
                *a.Append() = i;
        }
    };
    auto full = [fill](A& a) { fill(a, 20); };
    auto spare = [fill](A& a) { fill(a, 32); };
    A source;
    // Sized at 40 with 20 numbered elements, then filled up with 20 default ones: copying it takes
    // more than the 20 places of a full array.
    fill(source, 40);
    for (Int i = 0; i < 20; ++i)
        (void)source.Append();
    FailEachAllocation<A>("Resize", full, [](A& a) { return a.Resize(100); });
    FailEachAllocation<A>("Resize fit", full, [](A& a) { return a.Resize(33, GROW_FIT); });
    FailEachAllocation<A>("SetCapacityHint", full, [](A& a) { return a.SetCapacityHint(300); });
    // Unlike the trim by Resize, a hint has no other effect to report, so when its allocation
    // fails it returns false and leaves the 32 places.
    FailEachAllocation<A>("trim by hint", spare, [](A& a) { return a.SetCapacityHint(20, FIT); });
    // Twelve elements are more than the ten of the inline buffer used by one of the tested types;
    // a trim to fewer would go into that buffer and need no allocation to fail.
    FailEachAllocation<A>(
        "trim by Resize", spare, [](A& a) { return a.Resize(12, SHRINK); }, true);
    FailEachAllocation<A>("AppendSpace", full, [](A& a) { return a.AppendSpace(13) != nullptr; });
    FailEachAllocation<A>("Append", full, [](A& a) { return a.Append() != nullptr; });
    FailEachAllocation<A>("Insert", full, [](A& a) { return a.Insert(3) != nullptr; });
    FailEachAllocation<A>("Insert copies", full,
                          [&source](A& a) { return a.Insert(5, Block<const V>(source.GetFirst(), 20)); });
    FailEachAllocation<A>("CopyFrom", full, [&source](A& a) { return a.CopyFrom(source).IsOk(); });
}

TEST_F(Counted, FailureAtEachAllocation)
{
    // The three types take different paths: plain values, counted handles, and an inline buffer
    // with the failing allocator behind it.
    FailEveryOperation<TestInt64Array>();
    FailEveryOperation<TestHandleArray>();
    FailEveryOperation<BaseArray<Int64, 10, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Int64, 10, TestAllocator>>>();
}

TEST(BaseArrayLimits, HugeCounts)
{
    // Chosen to trip the size arithmetic for 8-byte elements: 2^61 * 8 is 2^64 and wraps to 0, and
    // INT64_MAX / 8 + 1 is 2^60, whose 2^63 bytes are one more than an Int can hold. The negative
    // count has to be refused as well.
    const Int huge[] = {Int(1) << 61, INT64_MAX, INT64_MAX / 8 + 1, INT64_MAX / 3, (INT64_MAX / 16) * 10, -5};
    for (Int n : huge)
    {
        Int64Array array;
        Fill(array, 20);
        Snapshot before = Take(array);
        EXPECT_FALSE(array.Resize(n)) << n;
        EXPECT_FALSE(array.Resize(n, GROW_FIT)) << n;
        // A hint of -5 may succeed, since without SHRINK a hint below the present capacity is
        // accepted and changes nothing; the huge ones must fail.
        EXPECT_FALSE(array.SetCapacityHint(n) && n > 0) << n;
        EXPECT_EQ(array.AppendSpace(n), nullptr) << n;
        EXPECT_EQ(array.AppendSpace(n, GROW_FIT), nullptr) << n;
        EXPECT_EQ(array.InsertSpace(3, n), nullptr) << n;
        EXPECT_EQ(Take(array), before) << n;
        // With one-byte elements the count times the size does not overflow, so these requests are
        // refused for other reasons; the array has to stay in the empty state.
        BaseArray<Char> bytes;
        EXPECT_EQ(bytes.AppendSpace(n), nullptr) << n;
        EXPECT_EQ(bytes.GetCapacity(), 0) << n;
    }
}

} // namespace
