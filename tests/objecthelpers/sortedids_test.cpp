// Sorted ids: the order, the searches over ids, pairs and entity entries, set insertion, the sorts against
// std::sort, and the growth of pair arrays.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/sortedids.h"

using namespace zelvo;

namespace
{

Id Literal(const char* text)
{
    Id id{};
    EXPECT_TRUE(Id::Init(id, text, false)) << text;
    return id;
}

std::string Text(const Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// The ids of the order table, in table order.
const char* const UNSORTED[] = {"b", "", "ab", "\xff", "a", "B", "a\x01"};
const char* const SORTED[] = {"", "B", "a", "a\x01", "ab", "b", "\xff"};

std::vector<Id> SortedIds()
{
    std::vector<Id> ids;
    for (const char* text : SORTED)
        ids.push_back(Literal(text));
    return ids;
}

// An entry as the interface lists keep them: a record pointer and a flag byte, 16 bytes.
struct Entry
{
    const EntityBase* record;
    UChar flag;
};
static_assert(sizeof(Entry) == 16);

} // namespace

TEST(SortedIds, Order)
{
    std::vector<Id> ids;
    for (const char* text : UNSORTED)
        ids.push_back(Literal(text));
    IntroSortIds(ids.data(), Int(ids.size()), 64);
    ASSERT_EQ(ids.size(), std::size(SORTED));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(Text(ids[i]), SORTED[i]) << "position " << i;
    std::vector<Id> again(ids.rbegin(), ids.rend());
    InsertionSortIds(again.data(), Int(again.size()));
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(Text(again[i]), SORTED[i]) << "insertion sort, position " << i;
}

// Every id is found at its index in every array kind; an absent id gives the complement of its place.
TEST(SortedIds, Searches)
{
    std::vector<Id> ids = SortedIds();
    std::vector<IdPair> pairs;
    std::vector<EntityBase> records(ids.size());
    std::vector<Entry> entries;
    for (size_t i = 0; i < ids.size(); ++i)
    {
        pairs.push_back(IdPair{ids[i], nullptr});
        records[i]._id = ids[i];
        entries.push_back(Entry{&records[i], 1});
    }
    const Int count = Int(ids.size());
    struct Row
    {
        const char* text;
        Int index;
    } rows[] = {{"", 0},     {"B", 1},   {"a", 2},  {"a\x01", 3}, {"ab", 4},        {"b", 5},
                {"\xff", 6}, {"aa", ~4}, {"A", ~1}, {"\x80", ~6}, {"\xff\xff", ~7}, {"a\x01\x01", ~4}};
    for (const Row& row : rows)
    {
        // A copy with its own text, so that no search may rely on the text's address.
        Id key{};
        ASSERT_TRUE(Id::Init(key, row.text, true));
        EntityBase probe;
        probe._id = key;
        EXPECT_EQ(FindIdInSortedArray(key, ids.data(), count), row.index) << Text(key);
        EXPECT_EQ(FindIdInSortedPairArray(key, pairs.data(), count), row.index) << Text(key);
        EXPECT_EQ(FindEntityInSortedArray(&probe, entries.data(), count), row.index) << Text(key);
        Id::ReleaseText(key);
    }
    EXPECT_EQ(FindEntityInSortedArray(nullptr, entries.data(), count), 0) << "null entity: the empty id";
    Id a = Literal("a");
    EXPECT_EQ(FindIdInSortedArray(a, nullptr, 0), ~0);
    EXPECT_EQ(FindIdInSortedArray(a, ids.data() + 2, 1), 0) << "one element";
    EXPECT_EQ(FindIdInSortedArray(Literal("b"), ids.data() + 2, 1), ~1);
}

// Equal words with other texts are other ids: they stay apart, in text order.
TEST(SortedIds, CollidingWordsStayApart)
{
    Id aa = Literal("Aa");
    Id bb = Literal("BB");
    ASSERT_EQ(aa.GetWord(), bb.GetWord()) << "the pair must collide";
    BaseArray<Id> set;
    ASSERT_TRUE(InsertIdIntoSortedSet(set, bb));
    ASSERT_TRUE(InsertIdIntoSortedSet(set, aa));
    ASSERT_TRUE(InsertIdIntoSortedSet(set, bb)) << "present: skipped";
    ASSERT_EQ(set.GetCount(), 2);
    EXPECT_EQ(Text(set[0]), "Aa");
    EXPECT_EQ(Text(set[1]), "BB");
    EXPECT_EQ(FindIdInSortedArray(aa, set.GetFirst(), 2), 0);
    EXPECT_EQ(FindIdInSortedArray(bb, set.GetFirst(), 2), 1);
}

// Set insertion keeps the order, skips present ids, shares owned texts and inserts nothing without memory.
TEST(SortedIds, SetInsertion)
{
    BaseArray<Id> set;
    for (const char* text : UNSORTED)
    {
        Id owned{};
        ASSERT_TRUE(Id::Init(owned, text, true));
        ASSERT_TRUE(InsertIdIntoSortedSet(set, owned)) << text;
        Id::ReleaseText(owned); // the set holds its own reference
    }
    ASSERT_EQ(set.GetCount(), Int(std::size(SORTED)));
    for (Int i = 0; i < set.GetCount(); ++i)
        EXPECT_EQ(Text(set[i]), SORTED[i]) << "position " << i;
    for (const char* text : SORTED)
        EXPECT_TRUE(InsertIdIntoSortedSet(set, Literal(text))) << text;
    EXPECT_EQ(set.GetCount(), Int(std::size(SORTED))) << "present ids change nothing";

    {
        BaseArray<Id> empty;
        ASSERT_TRUE(EnableNullAllocator());
        EXPECT_FALSE(InsertIdIntoSortedSet(empty, Literal("x")));
        ASSERT_TRUE(DisableNullAllocator());
        EXPECT_EQ(empty.GetCount(), 0);
    }
}

// The sorts give the order of std::sort with the same comparison, at any depth limit.
TEST(SortedIds, SortsMatchStdSort)
{
    std::mt19937_64 random(12345);
    std::vector<std::string> texts(100000);
    for (std::string& text : texts)
    {
        size_t length = size_t(random() % 12);
        text.resize(length);
        for (char& c : text)
            c = char(random() % 4 == 0 ? 0x80 + random() % 128 : 'a' + random() % 4);
    }
    std::vector<Id> ids;
    ids.reserve(texts.size());
    for (const std::string& text : texts)
        ids.push_back(Literal(text.c_str()));
    std::vector<Id> expected = ids;
    std::sort(expected.begin(), expected.end(), IdTextLess);
    struct Row
    {
        Int depthLimit;
        Int count;
    } rows[] = {{0, 100000}, {64, 100000}, {1, 100000}, {64, 17}, {0, 1}, {64, 0}};
    for (const Row& row : rows)
    {
        std::vector<Id> sorted(ids.begin(), ids.begin() + row.count);
        std::vector<Id> reference(sorted);
        std::sort(reference.begin(), reference.end(), IdTextLess);
        IntroSortIds(sorted.data(), row.count, row.depthLimit);
        Int mismatches = 0;
        for (Int i = 0; i < row.count; ++i)
            mismatches += Text(sorted[size_t(i)]) != Text(reference[size_t(i)]);
        EXPECT_EQ(mismatches, 0) << "depth " << row.depthLimit << " count " << row.count;
    }
    std::vector<Id> small(ids.begin(), ids.begin() + 300);
    std::vector<Id> reference(small);
    std::sort(reference.begin(), reference.end(), IdTextLess);
    InsertionSortIds(small.data(), Int(small.size()));
    for (size_t i = 0; i < small.size(); ++i)
        EXPECT_EQ(Text(small[i]), Text(reference[i])) << "insertion sort, position " << i;
    std::vector<Id> all = ids;
    SortIds(all.data(), Int(all.size()));
    for (size_t i = 0; i < all.size(); i += 997)
        EXPECT_EQ(Text(all[i]), Text(expected[i])) << "SortIds, position " << i;
}

// Opening a gap in a full pair array grows it to (count + n) * 3 / 2 rounded up to a multiple of 16; without
// memory the answer is null and the array is unchanged.
TEST(SortedIds, PairArrayGrowth)
{
    struct Row
    {
        Int count, added, capacity;
    } rows[] = {{0, 1, 16}, {16, 1, 32}, {32, 1, 64}, {112, 10, 192}};
    for (const Row& row : rows)
    {
        BaseArray<IdPair> pairs;
        if (row.count > 0)
        {
            ASSERT_TRUE(pairs.Resize(row.count, COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE));
        }
        ASSERT_EQ(pairs.GetCapacity(), row.count) << "full, count " << row.count;
        for (Int i = 0; i < row.count; ++i)
            pairs[i] = IdPair{Id{}, reinterpret_cast<void*>(UIntPtr(i + 1))};
        IdPair* gap = pairs.InsertSpace(row.count / 2, row.added);
        ASSERT_NE(gap, nullptr) << "count " << row.count;
        EXPECT_EQ(pairs.GetCapacity(), row.capacity) << "count " << row.count << " + " << row.added;
        EXPECT_EQ(pairs.GetCount(), row.count + row.added);
        if (row.count > 0)
        {
            EXPECT_EQ(pairs[row.count / 2 + row.added].value, reinterpret_cast<void*>(UIntPtr(row.count / 2 + 1)))
                << "the tail moved behind the gap";
        }
    }
    BaseArray<IdPair> full;
    ASSERT_TRUE(full.Resize(16));
    ASSERT_TRUE(EnableNullAllocator());
    EXPECT_EQ(full.InsertSpace(3, 1), nullptr);
    EXPECT_EQ(full.GetCount(), 16);
    EXPECT_EQ(full.GetCapacity(), 16);
    ASSERT_TRUE(DisableNullAllocator());
    full.Reset();
}
