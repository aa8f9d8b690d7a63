// zelvo::HashMap: the record and its growth, iteration over the used list, erasing while walking, Flush,
// Reset and CopyFrom, id keys, sets and intrusive records, out-of-memory behaviour with an allocator that
// fails a chosen request, the key hashes, the synchronized table and the report of a synchronized map.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"

#include "support/counted_handle.h"
#include "support/test_allocator.h"
#include "zelvo_test/consolecapture.h"

using namespace zelvo;

namespace
{

// The shared test allocator, with its counts taken from the start of each case.
struct TestAllocator : arraytest::TestAllocator
{
    // The base class counts on across the cases, so the values at the start are kept and
    // subtracted.
    static inline Int startRequests = 0;
    static inline Int startFailures = 0;

    // The number of the request to fail counts from this call, 1 being the next request; 0 arms
    // nothing. A case that arms a failure calls Start again without an argument to disarm it.
    static void Start(Int failAt = 0)
    {
        startRequests = Requests();
        startFailures = Failures();
        FailAt(failAt);
    }
    static Int RequestsSinceStart() { return Requests() - startRequests; }
    // Failed requests count as requests but yield no block. With 5 requests since the start, 1 of
    // them failed, the result is 4.
    static Int AllocationsSinceStart() { return RequestsSinceStart() - (Failures() - startFailures); }
    // Unlike the two counts above this one is absolute: blocks of maps that are still alive are
    // included, whenever they were allocated.
    static Int Live() { return LiveBlocks(); }
};

using arraytest::CountedHandle;

using IntMap = HashMap<UInt64, UInt64, DefaultCompare, HashMapKeyValuePair, TestAllocator>;
using HandleMap = HashMap<UInt64, CountedHandle, DefaultCompare, HashMapKeyValuePair, TestAllocator>;
using SyncMap =
    HashMap<UInt64, UInt64, DefaultCompare, HashMapKeyValuePair, TestAllocator, HASHMAP_MODE::SYNCHRONIZED, 16, 0>;

// Mirrors the first six words of the map in their order, so that tests can see state without going
// through the map's methods. If the members of the map are reordered, this has to follow.
struct Record
{
    void* table;
    Int mask;
    HashMapBucket** used;
    Int usedCount;
    Int count;
    Int limit;
};
template <typename MAP> Record ReadRecord(const MAP& map)
{
    Record record;
    // Copies the six words only; a synchronized map has a seventh, the signature, which is left
    // out.
    std::memcpy(&record, &map, sizeof(record));
    return record;
}
Bool operator==(const Record& a, const Record& b)
{
    // The six words leave no padding, so a byte comparison is exact. It includes the pointers:
    // equal records mean the same table block, not just the same contents.
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

// The keys in the order of the used list, each chain from its head, read from the record itself.
template <typename MAP> std::vector<UInt64> UsedListOrder(const MAP& map)
{
    Record record = ReadRecord(map);
    std::vector<UInt64> keys;
    for (Int i = 0; i < record.usedCount; ++i)
    {
        // The bucket stores an untyped node base, and the cast gives back the entry type of this
        // map so that the key can be read.
        for (auto* node = static_cast<const typename MAP::Entry*>(record.used[i]->_head); node; node = node->GetNext())
            keys.push_back(node->GetKey());
    }
    return keys;
}
template <typename MAP> std::vector<UInt64> IterationOrder(const MAP& map)
{
    // Walks through the public iterators. Comparing the result with UsedListOrder checks the
    // iterator against the raw used list.
    std::vector<UInt64> keys;
    for (const auto& entry : map)
        keys.push_back(entry.GetKey());
    return keys;
}

CORE_ERROR CurrentErrorKind()
{
    return GetErrorKind(GetCurrentError());
}
std::string CurrentErrorFile()
{
    return GetErrorLocation(GetCurrentError()).file;
}

// Two different keys of the same bucket in a table of mask + 1 buckets.
std::pair<UInt64, UInt64> KeysOfOneBucket(UInt64 mask)
{
    // Starts at 1 so that the two keys differ. The result holds for the given mask only: after a
    // doubling one more hash bit counts and the keys may part.
    for (UInt64 b = 1;; ++b)
    {
        if ((PointerHash(b) & mask) == (PointerHash(UInt64(0)) & mask))
            return {0, b};
    }
}

// Every key hashes to 7: equal hashes, different keys.
struct SevenCompare
{
    // A constant hash keeps the entries in one chain at every table size, so a lookup has to tell
    // them apart by IsEqual.
    static UInt64 GetHashCode(UInt64) { return 7; }
    static Bool IsEqual(UInt64 a, UInt64 b) { return a == b; }
};

} // namespace

TEST(HashMapHash, Values)
{
    struct Row
    {
        UInt64 input;
        UInt64 expected;
    };
    // Exact values are pinned because the hash decides the bucket, and with it the iteration order
    // that other cases here rely on.
    const Row rows[] = {
        {0, 0},
        {1, 1},
        {0x100000000ull, 0x112113121ull},
        {0x123456789ABCDEF0ull, 0x133249B77D953F11ull},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PointerHash(row.input), row.expected) << "PointerHash(" << std::hex << row.input << ")";

    const UInt64 sequence[] = {1, 2, 3};
    EXPECT_EQ(FoldHashes(sequence, 3), 0x639F0F304607B091ull);
    // An empty sequence folds to 0.
    EXPECT_EQ(FoldHashes(sequence, 0), 0u);
    // The assertions at compile time also require both functions to be usable in constant
    // expressions.
    static_assert(PointerHash(0x100000000ull) == 0x112113121ull);
    static_assert(CombineHash(0, 5) == 6);

    // Pointers hash as their address, ids as their word without the owned-text flag.
    int object = 0;
    EXPECT_EQ(DefaultCompare::GetHashCode(&object), PointerHash(UInt64(reinterpret_cast<UIntPtr>(&object))));
    Id id = Id::FromLiteral("key");
    // Same text pointer and same word but for the flag. If the flag entered the hash, an owned and
    // a borrowed id of one text could land in different buckets and not find each other.
    Id owned{id._text, id._word | Id::OWNED_TEXT};
    EXPECT_EQ(DefaultCompare::GetHashCode(owned), id._word);
}

TEST(HashMap, NewRecordAndLayout)
{
    IntMap map;
    // A map without a table has mask -1, so that mask + 1 gives 0 buckets.
    const Record empty{nullptr, -1, nullptr, 0, 0, 0};
    EXPECT_TRUE(ReadRecord(map) == empty);
    static_assert(sizeof(IntMap) == 6 * sizeof(void*), "the default map is six words");
    static_assert(sizeof(IntMap::Entry) == 32, "a node is {next, hash, key, value}");
    static_assert(sizeof(HashMap<Id>::Entry) == 32, "a set node is {next, hash, key}");
    // Lookup, erasure and iteration have to cope with the missing table, since creating a map
    // allocates nothing.
    EXPECT_EQ(map.Find(UInt64(1)), nullptr);
    EXPECT_FALSE(map.Erase(UInt64(1)));
    EXPECT_TRUE(map.Begin() == map.End());
}

TEST(HashMap, FirstInsertionAndDoubling)
{
    TestAllocator::Start();
    {
        IntMap map;
        Bool created = false;
        IntMap::Entry* first = map.InsertEntry(UInt64(1000), created);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(created);
        EXPECT_EQ(first->GetValue(), 0u);
        EXPECT_EQ(map.GetMask(), 31);
        // The limit is 10/16 of the buckets: 32 * 10 / 16 = 20.
        EXPECT_EQ(map.GetGrowthLimit(), 20);
        first->GetValue() = 1;

        // Rows come in pairs around a limit: 20 keys still fit 32 buckets and the 21st doubles
        // them to 64 with limit 40; likewise 40 keys fit and the 41st makes 128 buckets with limit
        // 80.
        struct Row
        {
            Int keys;
            Int mask;
            Int limit;
        };
        // After the given number of distinct keys.
        const Row rows[] = {{20, 31, 20}, {21, 63, 40}, {40, 63, 40}, {41, 127, 80}};
        UInt64 next = 1;
        for (const Row& row : rows)
        {
            // The rows go on with the same map. Key 1000 from above is counted, so the first row
            // adds 19 keys; it is no multiple of 7919 and cannot collide with them.
            while (map.GetCount() < row.keys)
            {
                IntMap::Entry* entry = map.InsertEntry(next * 7919, created);
                ASSERT_NE(entry, nullptr);
                EXPECT_TRUE(created);
                entry->GetValue() = next * 7919;
                ++next;
            }
            EXPECT_EQ(map.GetMask(), row.mask) << "after " << row.keys << " keys";
            EXPECT_EQ(map.GetGrowthLimit(), row.limit) << "after " << row.keys << " keys";
            EXPECT_EQ(IterationOrder(map), UsedListOrder(map)) << "after " << row.keys << " keys";
            // Every key added so far is looked up again, since a doubling has to relink the older
            // nodes to their new buckets.
            for (UInt64 k = 1; k < next; ++k)
            {
                const IntMap::Entry* entry = map.Find(k * 7919);
                ASSERT_NE(entry, nullptr) << "key " << k * 7919 << " after " << row.keys << " keys";
                EXPECT_EQ(entry->GetValue(), k * 7919);
                EXPECT_EQ(entry->GetHash(), PointerHash(k * 7919));
            }
        }
        // An existing key: the same node, not created, the count unchanged.
        Int count = map.GetCount();
        // The pointer was taken before two doublings and must still be the node: growing relinks
        // nodes without moving them, so callers may keep entry pointers across insertions.
        EXPECT_EQ(map.InsertEntry(UInt64(1000), created), first);
        EXPECT_FALSE(created);
        EXPECT_EQ(map.GetCount(), count);
        // The value set at the beginning is still there, so finding an existing key does not reset
        // it.
        EXPECT_EQ(first->GetValue(), 1u);
    }
    // The map is gone at this point, so its table and node blocks must have been returned.
    EXPECT_EQ(TestAllocator::Live(), 0);
}

TEST(HashMap, OneBucketNewestFirstAndEqualHashes)
{
    IntMap map;
    // 31 is the mask of the first table, which the two insertions below create.
    auto [a, b] = KeysOfOneBucket(31);
    Bool created;
    ASSERT_NE(map.InsertEntry(a, created), nullptr);
    ASSERT_NE(map.InsertEntry(b, created), nullptr);
    // A new node goes in at the head of its chain, so the later key is met first.
    EXPECT_EQ(IterationOrder(map), (std::vector<UInt64>{b, a}));
    EXPECT_EQ(map.GetUsedBucketCount(), 1);

    HashMap<UInt64, UInt64, SevenCompare, HashMapKeyValuePair, TestAllocator> same;
    auto* one = same.InsertEntry(UInt64(1), created);
    auto* two = same.InsertEntry(UInt64(2), created);
    // This is the flag of the second insertion: an equal hash alone must not pass for an existing
    // key.
    EXPECT_TRUE(created);
    EXPECT_NE(one, two);
    EXPECT_EQ(same.GetCount(), 2);
    EXPECT_EQ(same.Find(UInt64(1)), one);
    EXPECT_EQ(same.Find(UInt64(2)), two);
    EXPECT_EQ(IterationOrder(same), (std::vector<UInt64>{2, 1}));
}

TEST(HashMap, ResizeTable)
{
    struct Row
    {
        Int n;
        Int buckets;
    };
    // The argument is a number of entries, not of buckets. 20 gives 64 buckets although the limit
    // of 32 is exactly 20; 0 and a negative count give the smallest table, 4.
    const Row rows[] = {{0, 4}, {1, 8}, {16, 32}, {20, 64}, {1000, 2048}, {-5, 4}};
    for (const Row& row : rows)
    {
        TestAllocator::Start();
        IntMap map;
        ASSERT_TRUE(map.PrivateResizeTable(row.n)) << "n = " << row.n;
        EXPECT_EQ(map.GetMask() + 1, row.buckets) << "n = " << row.n;
        // The division rounds down: 4 buckets have the limit 2, 8 have 5 and 2048 have 1280.
        EXPECT_EQ(map.GetGrowthLimit(), row.buckets * 10 / 16) << "n = " << row.n;
        Int requests = TestAllocator::RequestsSinceStart();
        ASSERT_TRUE(map.PrivateResizeTable(row.n)) << "n = " << row.n;
        EXPECT_EQ(TestAllocator::RequestsSinceStart(), requests) << "the same size again allocates, n = " << row.n;
    }

    // Entries survive a resize, and a huge count changes nothing.
    IntMap map;
    Bool created;
    // Storing k + 1 keeps the value of key 0 apart from the 0 of a fresh entry.
    for (UInt64 k = 0; k < 100; ++k)
        map.InsertEntry(k, created)->GetValue() = k + 1;
    ASSERT_TRUE(map.PrivateResizeTable(1000));
    EXPECT_EQ(map.GetMask(), 2047);
    EXPECT_EQ(IterationOrder(map).size(), 100u);
    // The largest counts no longer fit a signed 64-bit word when scaled by 16, as (1 << 59) * 16
    // is 2^63. 1 << 40 does fit but would need more than a trillion buckets at the 10/16 load.
    const Int huge[] = {Int(1) << 60, Int(1) << 59, Int(1) << 58, Int(1) << 40, INT64_MAX};
    for (Int n : huge)
    {
        Record before = ReadRecord(map);
        EXPECT_FALSE(map.PrivateResizeTable(n)) << "n = " << n;
        EXPECT_TRUE(ReadRecord(map) == before) << "n = " << n;
    }
    // A table that cannot be had changes nothing either.
    TestAllocator::FailAt(1);
    Record before = ReadRecord(map);
    EXPECT_FALSE(map.PrivateResizeTable(5000));
    EXPECT_TRUE(ReadRecord(map) == before);
    // Disarms the allocator before the map is used further.
    TestAllocator::FailAt(0);
    for (UInt64 k = 0; k < 100; ++k)
    {
        ASSERT_NE(map.Find(k), nullptr) << k;
        EXPECT_EQ(map.Find(k)->GetValue(), k + 1);
    }
    // Shrinking below the count is allowed; the next insertion grows again.
    ASSERT_TRUE(map.PrivateResizeTable(0));
    // 4 buckets now carry 100 entries in long chains. The limit decides when to grow, not how many
    // entries a table can hold.
    EXPECT_EQ(map.GetMask(), 3);
    EXPECT_EQ(IterationOrder(map).size(), 100u);
    map.InsertEntry(UInt64(500), created);
    // An insertion doubles once, from 4 to 8 buckets, even though 101 entries are far above the
    // new limit of 5.
    EXPECT_EQ(map.GetMask(), 7);
}

TEST(HashMap, ModelAgainstUnorderedMap)
{
    TestAllocator::Start();
    {
        IntMap map;
        std::unordered_map<UInt64, UInt64> model;
        // The seed is fixed, so a step number in a failure message leads to the same state on the
        // next run.
        std::mt19937_64 random(12345);
        for (Int step = 0; step < 20000; ++step)
        {
            // 700 possible keys over 20000 steps make repeated insertions, hits and misses all
            // common, and the map grows through several tables.
            UInt64 key = random() % 700;
            Int op = Int(random() % 100);
            // Half of the steps insert, 20 in 100 erase by key, 15 erase through an iterator and
            // the rest look up. An iterator erasure drawn on an empty map becomes a lookup.
            if (op < 50)
            {
                Bool created;
                IntMap::Entry* entry = map.InsertEntry(key, created);
                ASSERT_NE(entry, nullptr);
                // The model has to be asked before it is updated two lines below, or the key would
                // already be there.
                EXPECT_EQ(created, model.find(key) == model.end()) << "step " << step;
                entry->GetValue() = UInt64(step);
                model[key] = UInt64(step);
            }
            else if (op < 70)
            {
                EXPECT_EQ(map.Erase(key), model.erase(key) == 1) << "step " << step;
            }
            else if (op < 85 && map.GetCount() > 0)
            {
                // Erase at a walked position (previous known) or at a found entry (position unknown).
                IntMap::Iterator it;
                // 70 to 77 walk to a random position and 78 to 84 build the iterator from a found
                // entry, so erasing is tried with and without the predecessor in the chain.
                if (op < 78)
                {
                    Int index = Int(random() % UInt64(map.GetCount()));
                    it = map.Begin();
                    while (index-- > 0)
                        ++it;
                }
                else
                {
                    auto found = model.begin();
                    std::advance(found, Int(random() % model.size()));
                    it = map.GetIterator(map.Find(found->first));
                }
                // The key is copied out because the entry is gone after Erase.
                UInt64 erased = it->GetKey();
                // The walk from the result on meets exactly the entries that followed the erased one.
                std::multiset<UInt64> following;
                // Works on a copy of the iterator and steps before the first test, so the entry to
                // be erased is left out and the rest is listed while the iterator is still valid.
                for (IntMap::Iterator rest = it; ++rest != map.End();)
                    following.insert(rest->GetKey());
                IntMap::Iterator result = map.Erase(it);
                model.erase(erased);
                std::multiset<UInt64> walked;
                for (; result != map.End(); ++result)
                    walked.insert(result->GetKey());
                // The sets are compared without order, because erasing may move another bucket
                // forward in the used list. As multisets they still show an entry that is met
                // twice or left out.
                ASSERT_EQ(walked, following) << "step " << step;
            }
            else
            {
                const IntMap::Entry* entry = map.Find(key);
                auto found = model.find(key);
                ASSERT_EQ(entry != nullptr, found != model.end()) << "step " << step;
                if (entry)
                {
                    EXPECT_EQ(entry->GetValue(), found->second) << "step " << step;
                }
            }
            ASSERT_EQ(map.GetCount(), Int(model.size())) << "step " << step;
            // The full comparison costs a walk over map and model, so it runs at every 500th step;
            // the count is checked at each one.
            if (step % 500 == 0)
            {
                std::vector<UInt64> keys = IterationOrder(map);
                ASSERT_EQ(keys, UsedListOrder(map)) << "step " << step;
                std::set<UInt64> seen(keys.begin(), keys.end());
                // Duplicate keys would collapse in the set and make it smaller than the model.
                ASSERT_EQ(seen.size(), model.size()) << "step " << step;
                for (const auto& [k, v] : model)
                {
                    const IntMap::Entry* entry = map.Find(k);
                    ASSERT_NE(entry, nullptr) << "step " << step << " key " << k;
                    EXPECT_EQ(entry->GetValue(), v);
                }
            }
        }
    }
    EXPECT_EQ(TestAllocator::Live(), 0);
}

TEST(HashMap, EraseEveryEntryWhileWalking)
{
    struct Row
    {
        Int entries;
        Bool sameBucket;
    };
    const Row rows[] = {{1, false}, {3, false}, {1000, false}, {5, true}};
    for (const Row& row : rows)
    {
        TestAllocator::Start();
        {
            HashMap<UInt64, UInt64, SevenCompare, HashMapKeyValuePair, TestAllocator> same;
            IntMap map;
            Bool created;
            std::set<UInt64> visited;
            Int erased = 0;
            // Generic because the two maps have different types: the row picks the one that is
            // filled and the other stays empty.
            auto walk = [&](auto& m)
            {
                for (UInt64 k = 0; k < UInt64(row.entries); ++k)
                    m.InsertEntry(k * 13, created);
                // The step only counts; the iterator advances by the result of Erase, as the
                // erased node can no longer be stepped from.
                for (auto it = m.Begin(); it != m.End(); ++erased)
                {
                    EXPECT_TRUE(visited.insert(it->GetKey()).second) << "visited twice, " << row.entries;
                    it = m.Erase(it);
                }
                EXPECT_EQ(m.GetCount(), 0) << row.entries;
                // A bucket whose chain becomes empty must leave the used list, or later walks
                // would visit it.
                EXPECT_EQ(m.GetUsedBucketCount(), 0) << row.entries;
            };
            if (row.sameBucket)
                walk(same);
            else
                walk(map);
            EXPECT_EQ(Int(visited.size()), row.entries);
            EXPECT_EQ(erased, row.entries);
        }
        EXPECT_EQ(TestAllocator::Live(), 0);
    }
}

TEST(HashMap, EraseAtWhenAnotherBucketMovesIn)
{
    IntMap map;
    Bool created;
    // Keys 0, 1, 2 hash to buckets 0, 1, 2: the used list is [0, 1, 2].
    for (UInt64 k = 0; k < 3; ++k)
        map.InsertEntry(k, created);
    // Checks the starting order, on which the rest of the case depends.
    ASSERT_EQ(IterationOrder(map), (std::vector<UInt64>{0, 1, 2}));
    // Erasing the sole node of bucket 0 empties it. The last listed bucket fills the gap, so [0,
    // 1, 2] becomes [2, 1] without shifting the list.
    IntMap::Iterator it = map.Erase(map.Begin());
    // Bucket 2 moved into the freed place 0: the walk goes on there, then with bucket 1.
    ASSERT_TRUE(it != map.End());
    EXPECT_EQ(it->GetKey(), 2u);
    // The returned position is still 0. Had the walk gone on to position 1, bucket 2 would have
    // been skipped.
    EXPECT_EQ(it.GetPosition(), 0);
    ++it;
    ASSERT_TRUE(it != map.End());
    EXPECT_EQ(it->GetKey(), 1u);
    ++it;
    EXPECT_TRUE(it == map.End());
    EXPECT_EQ(IterationOrder(map), (std::vector<UInt64>{2, 1}));

    // The last listed bucket emptied: nothing moves in, the result is the end.
    it = map.Begin();
    // The list is [2, 1], so the iterator now stands on key 1 in the last place.
    ++it;
    EXPECT_TRUE(map.Erase(it) == map.End());
    EXPECT_EQ(IterationOrder(map), (std::vector<UInt64>{2}));

    // The tail of a chain: the walk goes on with the next listed bucket.
    IntMap chain;
    auto [a, b] = KeysOfOneBucket(31);
    chain.InsertEntry(a, created);
    chain.InsertEntry(b, created);
    // Looks for a key outside the shared bucket; b is passed over as well, since it lies in the
    // bucket of a.
    UInt64 other = 1;
    while ((PointerHash(other) & 31) == (PointerHash(a) & 31))
        ++other;
    chain.InsertEntry(other, created);
    it = chain.Begin();
    ASSERT_EQ(it->GetKey(), b);
    ++it;
    ASSERT_EQ(it->GetKey(), a);
    // b stays in the chain, so its bucket stays listed and no other bucket moves. The iterator
    // must leave the finished chain by itself.
    it = chain.Erase(it);
    ASSERT_TRUE(it != chain.End());
    EXPECT_EQ(it->GetKey(), other);
    EXPECT_EQ(IterationOrder(chain), (std::vector<UInt64>{b, other}));
}

TEST(HashMap, FlushAndReset)
{
    struct Row
    {
        Int entries;
    };
    // 3 entries clear bucket by bucket (16 * 3 < 1023), 600 zero the whole array.
    const Row rows[] = {{3}, {600}};
    for (const Row& row : rows)
    {
        TestAllocator::Start();
        {
            CountedHandle value = CountedHandle::Make(1);
            HandleMap map;
            // 1024 buckets have the limit 640, so even the row of 600 entries fills the table
            // without growing it, and the table pointer can be compared later.
            ASSERT_TRUE(map.PrivateResizeTable(600));
            ASSERT_EQ(map.GetMask(), 1023);
            Bool created;
            for (UInt64 k = 0; k < UInt64(row.entries); ++k)
                map.InsertEntry(k, created)->GetValue() = value;
            // One reference is the local handle, and each entry holds a copy.
            EXPECT_EQ(value.GetReferences(), 1 + row.entries);
            Record before = ReadRecord(map);
            map.Flush();
            Record after = ReadRecord(map);
            // Flush keeps the table and the used list at their addresses, along with mask and
            // limit, so refilling the map needs no new table.
            EXPECT_EQ(after.table, before.table) << row.entries;
            EXPECT_EQ(after.mask, 1023) << row.entries;
            EXPECT_EQ(after.used, before.used) << row.entries;
            EXPECT_EQ(after.usedCount, 0) << row.entries;
            EXPECT_EQ(after.count, 0) << row.entries;
            EXPECT_EQ(after.limit, before.limit) << row.entries;
            // Back to the local handle: the values are destroyed by Flush itself and not left
            // until the nodes are used again.
            EXPECT_EQ(value.GetReferences(), 1) << row.entries;
            EXPECT_EQ(TestAllocator::Live(), 1) << "only the table is left, " << row.entries;
            const HashMapBucket* buckets = static_cast<const HashMapBucket*>(after.table);
            // Looks at the raw buckets because a head left behind would point to a released node,
            // while count and used list would already look empty.
            for (Int i = 0; i < 1024; ++i)
                ASSERT_EQ(buckets[i]._head, nullptr) << "bucket " << i << ", " << row.entries;
            EXPECT_TRUE(map.Begin() == map.End());
            // The map is usable again.
            map.InsertEntry(UInt64(5), created)->GetValue() = value;
            EXPECT_TRUE(created);
            EXPECT_EQ(IterationOrder(map), (std::vector<UInt64>{5}));
            map.Reset();
            // Reset also gives up the table, which brings back the record of a new map.
            EXPECT_TRUE(ReadRecord(map) == (Record{nullptr, -1, nullptr, 0, 0, 0}));
            EXPECT_EQ(value.GetReferences(), 1);
            // Both calls now meet a map without a table and must do nothing.
            map.Flush();
            map.Reset();
        }
        EXPECT_EQ(TestAllocator::Live(), 0);
    }
}

TEST(HashMap, CopyFrom)
{
    TestAllocator::Start();
    {
        // Keeps one handle to each value, so that the reference counts can be read from outside
        // the maps.
        std::vector<CountedHandle> values;
        HandleMap source;
        Bool created;
        for (UInt64 k = 0; k < 10; ++k)
        {
            values.push_back(CountedHandle::Make(Int(k)));
            source.InsertEntry(k * 101, created)->GetValue() = values.back();
        }
        HandleMap target;
        ASSERT_TRUE(target.CopyFrom(source).IsOk());
        EXPECT_EQ(target.GetMask(), 31);
        EXPECT_EQ(target.GetCount(), 10);
        for (const auto& entry : source)
        {
            const HandleMap::Entry* copy = target.Find(entry.GetKey());
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->GetHash(), entry.GetHash());
            EXPECT_TRUE(copy->GetValue() == entry.GetValue());
        }
        // Three references: the vector, the source and the target. The copy shares the value
        // objects through their handles.
        for (const CountedHandle& value : values)
            EXPECT_EQ(value.GetReferences(), 3);

        // Onto itself: nothing changes.
        Record before = ReadRecord(target);
        ASSERT_TRUE(target.CopyFrom(target).IsOk());
        EXPECT_TRUE(ReadRecord(target) == before);
        for (const CountedHandle& value : values)
            EXPECT_EQ(value.GetReferences(), 3);

        // Into a map with entries: they go first.
        CountedHandle extra = CountedHandle::Make(99);
        HandleMap other;
        other.InsertEntry(UInt64(999999), created)->GetValue() = extra;
        ASSERT_TRUE(other.CopyFrom(source).IsOk());
        // The old entry was destroyed and not merely hidden, so the handle is down to the local
        // one.
        EXPECT_EQ(extra.GetReferences(), 1);
        EXPECT_EQ(other.Find(UInt64(999999)), nullptr);
        EXPECT_EQ(other.GetCount(), 10);
        // The second copy adds a fourth reference.
        for (const CountedHandle& value : values)
            EXPECT_EQ(value.GetReferences(), 4);
    }
    EXPECT_EQ(TestAllocator::Live(), 0);
}

TEST(HashMap, CopyFromOutOfMemory)
{
    HandleMap source;
    CountedHandle value = CountedHandle::Make(5);
    Bool created;
    for (UInt64 k = 0; k < 5; ++k)
        source.InsertEntry(k, created)->GetValue() = value;
    // The source stays alive through the case, so its blocks are the baseline for the live count
    // instead of 0.
    const Int sourceBlocks = TestAllocator::Live();
    // Request 1 is the table, request 2 the node slab that holds all five nodes.
    struct Row
    {
        Int failAt;
        Int copied;
    };
    const Row rows[] = {{1, 0}, {2, 0}};
    for (const Row& row : rows)
    {
        HandleMap target;
        // Armed after the source has been filled, so the numbers count the requests of the copy
        // alone.
        TestAllocator::Start(row.failAt);
        ClearCurrentError();
        Result<void> result = target.CopyFrom(source);
        ASSERT_FALSE(result.IsOk()) << "fail at " << row.failAt;
        EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::OUT_OF_MEMORY) << "fail at " << row.failAt;
        EXPECT_STREQ(GetErrorLocation(result.GetError()).file, "hashmap") << "fail at " << row.failAt;
        // Failing on the slab leaves the target without entries although its table was already
        // there.
        EXPECT_EQ(target.GetCount(), row.copied) << "fail at " << row.failAt;
        // The local handle and the five entries of the source make 6; a half-made copy would add
        // to that.
        EXPECT_EQ(value.GetReferences(), 1 + 5 + row.copied) << "fail at " << row.failAt;
        // Whatever table the target got before the failure is released here.
        target.Reset();
        EXPECT_EQ(TestAllocator::Live(), sourceBlocks) << "fail at " << row.failAt;
    }
    // Leaves no failure armed for the next case.
    TestAllocator::Start();
}

TEST(HashMap, IdKeys)
{
    // Two arrays with equal text at different addresses: comparing pointers would take them for
    // different keys.
    Char first[] = "alpha";
    Char second[] = "alpha";
    Id a, b, owned;
    ASSERT_TRUE(Id::Init(a, first, false));
    ASSERT_TRUE(Id::Init(b, second, false));
    ASSERT_TRUE(Id::Init(owned, "alpha", true));
    // Makes sure that the texts really are apart; otherwise the rows below would prove nothing.
    ASSERT_NE(a._text, b._text);
    ASSERT_TRUE(owned.IsOwned());
    {
        HashMap<Id, Int> map;
        Bool created;
        auto* node = map.InsertEntry(a, created);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(created);
        EXPECT_EQ(node->GetHash(), a.GetHashCode());
        struct Row
        {
            const Char* name;
            const Id* key;
        };
        const Row rows[] = {{"same text elsewhere", &b}, {"owned copy", &owned}};
        for (const Row& row : rows)
        {
            // The lookups go by content, so a borrowed and an owned id both lead to the node that
            // was made from the first array.
            EXPECT_EQ(map.InsertEntry(*row.key, created), node) << row.name;
            EXPECT_FALSE(created) << row.name;
            EXPECT_EQ(map.Find(*row.key), node) << row.name;
        }
        EXPECT_EQ(map.GetCount(), 1);
        Id other = Id::FromLiteral("beta");
        EXPECT_EQ(map.Find(other), nullptr);

        // An owned key takes a reference on its text and drops it with its node.
        UInt64 word = ReferenceCountWord(owned._text);
        HashMap<Id> set;
        ASSERT_NE(set.InsertEntry(owned, created), nullptr);
        EXPECT_EQ(ReferenceCountWord(owned._text), word + REFERENCE_ONE);
        EXPECT_TRUE(set.Contains(a));
        // Erased through a borrowed id with the same text; the reference dropped is that of the
        // key stored in the node.
        EXPECT_TRUE(set.Erase(a));
        EXPECT_EQ(ReferenceCountWord(owned._text), word);
        // Inserted again and left there, so that this time the destructor of the set has to drop
        // the reference.
        ASSERT_NE(set.InsertEntry(owned, created), nullptr);
        EXPECT_EQ(ReferenceCountWord(owned._text), word + REFERENCE_ONE);
    }
    // Both maps are gone and the reference of the test itself remains. The map above found its
    // node with the owned id and must not have kept a reference for that.
    EXPECT_EQ(ReferenceCountWord(owned._text), REFERENCE_ONE);
    Id::ReleaseText(owned);
}

namespace
{
struct Entity
{
    UInt64 key = 0;
    // The chain link lives in the record, so the map needs no node for it; while linked, the
    // record must stay at its address.
    HashMapLink link;
    Int payload = 0;
    HashMapLink& GetHashMapLink() { return link; }
};
struct EntityKey
{
    // The hash of a bare key and that of a record with this key must agree, or a record inserted
    // by its own hash could not be found by key.
    static UInt64 GetHashCode(UInt64 key) { return PointerHash(key); }
    static UInt64 GetHashCode(const Entity& entity) { return PointerHash(entity.key); }
    static Bool IsEqual(const Entity& entity, UInt64 key) { return entity.key == key; }
    static Bool IsEqual(const Entity& entity, const Entity& other) { return entity.key == other.key; }
};
} // namespace

TEST(HashMap, IntrusiveRecords)
{
    TestAllocator::Start();
    // Sized once and declared outside the scope of the map, so the addresses stay valid for as
    // long as the map points to them.
    std::vector<Entity> records(100);
    {
        HashMap<Entity, UnitType, EntityKey, HashMapKeyHashValuePair, TestAllocator> map;
        Bool created;
        for (UInt64 k = 0; k < 100; ++k)
        {
            records[k].key = k;
            records[k].payload = Int(k) * 3;
            EXPECT_EQ(map.InsertRecord(&records[k], created), &records[k]);
            EXPECT_TRUE(created);
            EXPECT_EQ(records[k].link._hash, PointerHash(k));
        }
        // 100 entries: the first table and three doublings, no node of the map's own.
        EXPECT_EQ(TestAllocator::AllocationsSinceStart(), 4);
        Entity duplicate;
        duplicate.key = 42;
        // Returns the record already present and leaves the duplicate unlinked, so the local
        // object may go out of scope while the map lives on.
        EXPECT_EQ(map.InsertRecord(&duplicate, created), &records[42]);
        EXPECT_FALSE(created);
        for (UInt64 k = 0; k < 100; ++k)
            EXPECT_EQ(map.Find(k), &records[k]);
        EXPECT_TRUE(map.Erase(UInt64(42)));
        EXPECT_EQ(map.Find(UInt64(42)), nullptr);
        // Erasing unlinks the record but does not destroy it: 42 * 3 = 126 is still there.
        EXPECT_EQ(records[42].payload, 126);
        Int walked = 0;
        for (auto it = map.Begin(); it != map.End(); it = map.Erase(it))
            ++walked;
        EXPECT_EQ(walked, 99);
        EXPECT_EQ(map.GetCount(), 0);
        // A record that has been erased can be inserted again.
        map.InsertRecord(&records[1], created);
        map.Flush();
        EXPECT_EQ(map.GetCount(), 0);
    }
    // After erasing, flushing and the end of the map the records are unchanged, as they belong to
    // the caller.
    for (UInt64 k = 0; k < 100; ++k)
        EXPECT_EQ(records[k].payload, Int(k) * 3);
    EXPECT_EQ(TestAllocator::Live(), 0);
}

TEST(HashMap, OutOfMemory)
{
    const Record empty{nullptr, -1, nullptr, 0, 0, 0};
    // Request 1 is the first table, request 2 the node slab.
    const Int fails[] = {1, 2};
    for (Int failAt : fails)
    {
        TestAllocator::Start(failAt);
        ClearCurrentError();
        IntMap map;
        // Starts as true, so the check below shows that a failed insertion writes the flag.
        Bool created = true;
        EXPECT_EQ(map.InsertEntry(UInt64(1), created), nullptr) << "fail at " << failAt;
        EXPECT_FALSE(created) << "fail at " << failAt;
        EXPECT_EQ(CurrentErrorKind(), CORE_ERROR::OUT_OF_MEMORY) << "fail at " << failAt;
        EXPECT_EQ(CurrentErrorFile(), "hashmap") << "fail at " << failAt;
        // With request 2 failing the table had already been allocated. It has to be given back as
        // well, which the live count confirms while the map still exists.
        EXPECT_TRUE(ReadRecord(map) == empty) << "fail at " << failAt;
        EXPECT_EQ(TestAllocator::Live(), 0) << "fail at " << failAt;
    }

    // A failed doubling: request 1 is the first table, 2 the slab of the first 32 nodes and 3 the doubling at
    // the 21st key.
    TestAllocator::Start(3);
    {
        IntMap map;
        Bool created;
        // The 21st key passes the limit of 20 and asks for the doubling, which fails. The key goes
        // in nevertheless, because a bigger table is for speed and a node is at hand.
        for (UInt64 k = 0; k < 21; ++k)
            ASSERT_NE(map.InsertEntry(k, created), nullptr) << k;
        EXPECT_EQ(TestAllocator::RequestsSinceStart(), 3);
        EXPECT_EQ(map.GetMask(), 31);
        EXPECT_EQ(map.GetCount(), 21);
        for (UInt64 k = 0; k < 21; ++k)
            EXPECT_NE(map.Find(k), nullptr) << k;
        // The count is still above the limit, so the next insertion tries again and gets its 64
        // buckets.
        ASSERT_NE(map.InsertEntry(UInt64(21), created), nullptr);
        EXPECT_EQ(map.GetMask(), 63);
        EXPECT_EQ(map.GetGrowthLimit(), 40);
        for (UInt64 k = 0; k < 22; ++k)
            EXPECT_NE(map.Find(k), nullptr) << k;
        EXPECT_EQ(IterationOrder(map), UsedListOrder(map));
    }
    EXPECT_EQ(TestAllocator::Live(), 0);

    // A failure at every request in turn: a failed insertion changes nothing, the others go on.
    for (Int failAt = 1; failAt <= 60; ++failAt)
    {
        TestAllocator::Start(failAt);
        {
            IntMap map;
            std::set<UInt64> keys;
            for (UInt64 k = 0; k < 50; ++k)
            {
                Record before = ReadRecord(map);
                Bool created;
                IntMap::Entry* entry = map.InsertEntry(k * 3, created);
                if (!entry)
                {
                    EXPECT_TRUE(ReadRecord(map) == before) << "fail at " << failAt;
                    // A refused key is not tried again; the set collects those that went in and is
                    // the measure for the checks below.
                    continue;
                }
                keys.insert(k * 3);
            }
            EXPECT_EQ(map.GetCount(), Int(keys.size())) << "fail at " << failAt;
            for (UInt64 k : keys)
                EXPECT_NE(map.Find(k), nullptr) << "fail at " << failAt;
            EXPECT_EQ(IterationOrder(map), UsedListOrder(map)) << "fail at " << failAt;
        }
        EXPECT_EQ(TestAllocator::Live(), 0) << "fail at " << failAt;
    }
    TestAllocator::Start();
    EXPECT_EQ(TestAllocator::Foreign(), 0) << "every block freed was one of the allocator's";
}

// Nodes come from per-map slabs of 32 to 256 nodes. A slab that cannot be had (or whose directory cannot grow)
// refuses the insertion with the map as before; a map that grows to 2^20 entries and is erased back keeps no
// more slab room than twice its live entries beside one slab in use and one spare.
TEST(HashMap, NodeSlabs)
{
    TestAllocator::Start();
    {
        IntMap map;
        Bool created;
        // 32 entries use up the first slab exactly.
        for (UInt64 k = 0; k < 32; ++k)
            ASSERT_NE(map.InsertEntry(k, created), nullptr);
        Int slabs, nodes;
        map.GetNodeSlabs(slabs, nodes);
        EXPECT_EQ(slabs, 1);
        EXPECT_EQ(nodes, 32);
        // Key 32 needs a second slab (request 1) and the slab directory (request 2).
        for (Int failAt : {1, 2})
        {
            TestAllocator::Start(failAt);
            ClearCurrentError();
            // Read anew in each round. With the directory refused, the new slab has already been
            // allocated and must be returned for this count to match.
            Int live = TestAllocator::Live();
            Record before = ReadRecord(map);
            EXPECT_EQ(map.InsertEntry(UInt64(32), created), nullptr) << "fail at " << failAt;
            EXPECT_EQ(CurrentErrorKind(), CORE_ERROR::OUT_OF_MEMORY) << "fail at " << failAt;
            EXPECT_EQ(CurrentErrorFile(), "hashmap") << "fail at " << failAt;
            EXPECT_TRUE(ReadRecord(map) == before) << "fail at " << failAt;
            EXPECT_EQ(TestAllocator::Live(), live) << "fail at " << failAt;
            map.GetNodeSlabs(slabs, nodes);
            EXPECT_EQ(slabs, 1) << "fail at " << failAt;
        }
        TestAllocator::Start();
        ASSERT_NE(map.InsertEntry(UInt64(32), created), nullptr);
        map.GetNodeSlabs(slabs, nodes);
        EXPECT_EQ(slabs, 2);
        // The second slab is twice as large as the first: 32 and 64 nodes.
        EXPECT_EQ(nodes, 32 + 64);
        for (UInt64 k = 0; k <= 32; ++k)
            EXPECT_EQ(map.Find(k)->GetKey(), k);
        // The nodes of a slab start on a cache line, so a 32-byte node never straddles two lines.
        for (UInt64 k = 0; k <= 32; ++k)
        {
            // A 32-byte node may start at offset 0 or 32 of a line, as 32 + 32 = 64. At offset 48
            // it would end at 80 and cross into the next line.
            UIntPtr at = reinterpret_cast<UIntPtr>(map.Find(k));
            EXPECT_LE(at % 64 + sizeof(IntMap::Entry), 64u) << "node of " << k;
        }
    }
    EXPECT_EQ(TestAllocator::Live(), 0) << "a map freed with live entries frees its slabs";

    struct Row
    {
        const char* order;
        bool reverse;
    };
    for (const Row& row : {Row{"insertion order", false}, Row{"reverse order", true}})
    {
        IntMap map;
        Bool created;
        constexpr UInt64 TOP = UInt64(1) << 20;
        for (UInt64 k = 0; k < TOP; ++k)
            map.InsertEntry(k, created)->GetValue() = k;
        Int slabs, nodes;
        map.GetNodeSlabs(slabs, nodes);
        // The slack of two slabs of 256 nodes covers the slab that is partly filled.
        EXPECT_LE(nodes, Int(TOP) + 2 * 256) << row.order;
        // Stops 8 entries short of empty, so that slabs have to be given back while the map is
        // still in use.
        for (UInt64 i = 0; i < TOP - 8; ++i)
        {
            // Reversed, the first key erased is TOP - 1 and the last is 8. The survivors are keys
            // 0 to 7, and in insertion order the last eight.
            UInt64 k = row.reverse ? TOP - 1 - i : i;
            ASSERT_TRUE(map.Erase(k)) << row.order << " " << k;
            // i & (i + 1) is 0 for 0, 1, 3, 7 and so on, so the room is checked at doubling
            // distances and once more after the last erasure. With 8 entries left the bound is 2 *
            // 8 + 512 = 528 nodes.
            if ((i & (i + 1)) == 0 || i == TOP - 9)
            {
                map.GetNodeSlabs(slabs, nodes);
                ASSERT_LE(nodes, 2 * map.GetCount() + 2 * 256) << row.order << " at " << map.GetCount();
            }
        }
        EXPECT_EQ(map.GetCount(), 8);
        for (UInt64 i = TOP - 8; i < TOP; ++i)
        {
            UInt64 k = row.reverse ? TOP - 1 - i : i;
            // The survivors must still be found with their values after the slabs around them have
            // been released.
            ASSERT_NE(map.Find(k), nullptr) << row.order;
            EXPECT_EQ(map.Find(k)->GetValue(), k) << row.order;
        }
        map.GetNodeSlabs(slabs, nodes);
        EXPECT_LE(slabs, 2) << row.order;
    }
}

TEST(HashMapSynchronized, Table)
{
    TestAllocator::Start();
    {
        SyncMap map("sync");
        static_assert(sizeof(SyncMap) == 7 * sizeof(void*), "six words and the signature");
        EXPECT_TRUE(ReadRecord(map) == (Record{nullptr, -1, nullptr, 0, 0, 0}));
        std::vector<const SyncMap::Entry*> nodes;
        Bool created;
        for (UInt64 k = 0; k < 1000; ++k)
        {
            nodes.push_back(map.InsertEntry(k, created));
            ASSERT_NE(nodes.back(), nullptr);
            EXPECT_TRUE(created);
        }
        Record record = ReadRecord(map);
        // The table keeps its 16 buckets under 1000 entries: in this mode an insertion does not
        // grow it, and the limit of INT64_MAX is out of reach.
        EXPECT_EQ(record.mask, 15);
        EXPECT_EQ(record.limit, INT64_MAX);
        // There is no used list in this mode, so a walk has to go over the buckets themselves.
        EXPECT_EQ(record.used, nullptr);
        EXPECT_EQ(record.usedCount, 0);
        EXPECT_EQ(record.count, 1000);
        EXPECT_EQ(map.InsertEntry(UInt64(7), created), nodes[7]);
        EXPECT_FALSE(created);

        // Iteration runs from bucket 0 to the mask.
        Int last = -1;
        Int seen = 0;
        for (auto it = map.Begin(); it != map.End(); ++it, ++seen)
        {
            // The position of the iterator is the bucket index here, which is the low four bits of
            // the hash.
            EXPECT_EQ(Int(it->GetHash() & 15), it.GetPosition());
            EXPECT_GE(it.GetPosition(), last);
            last = it.GetPosition();
        }
        EXPECT_EQ(seen, 1000);

        // Growth is an explicit call, and its argument counts buckets: 4096 gives mask 4095.
        ASSERT_TRUE(map.ResizeTable(4096));
        EXPECT_EQ(map.GetMask(), 4095);
        // Asking for fewer buckets than there are succeeds and leaves the table as it is.
        ASSERT_TRUE(map.ResizeTable(100));
        EXPECT_EQ(map.GetMask(), 4095);
        // The nodes keep their addresses over the resize, so entries handed out earlier remain
        // valid.
        for (UInt64 k = 0; k < 1000; ++k)
            EXPECT_EQ(map.Find(k), nodes[k]) << k;
        Record before = ReadRecord(map);
        EXPECT_FALSE(map.ResizeTable(Int(1) << 62));
        EXPECT_TRUE(ReadRecord(map) == before);

        // A copy goes in without search.
        SyncMap copy("copy");
        ASSERT_TRUE(copy.CopyFrom(map).IsOk());
        // The copy starts with its own 16 buckets and does not take over the 4096 of the source.
        EXPECT_EQ(copy.GetMask(), 15);
        EXPECT_EQ(copy.GetCount(), 1000);
        for (UInt64 k = 0; k < 1000; ++k)
            EXPECT_NE(copy.Find(k), nullptr) << k;
        copy.Reset();
        map.Reset();
        EXPECT_TRUE(ReadRecord(map) == (Record{nullptr, -1, nullptr, 0, 0, 0}));
    }
    EXPECT_EQ(TestAllocator::Live(), 0);

    // Without memory for the first table: null, not created, the out-of-memory error.
    TestAllocator::Start(1);
    ClearCurrentError();
    {
        SyncMap map;
        Bool created = true;
        EXPECT_EQ(map.InsertEntry(UInt64(1), created), nullptr);
        EXPECT_FALSE(created);
        EXPECT_EQ(CurrentErrorKind(), CORE_ERROR::OUT_OF_MEMORY);
        // The failed first table leaves the map as new, without a table.
        EXPECT_EQ(map.GetMask(), -1);
    }
    TestAllocator::Start();
}

TEST(HashMapSynchronized, IntrusiveRecords)
{
    TestAllocator::Start();
    std::vector<Entity> records(40);
    {
        HashMap<Entity, UnitType, EntityKey, HashMapKeyHashValuePair, TestAllocator, HASHMAP_MODE::SYNCHRONIZED, 16, 0>
            map("records");
        Bool created;
        for (UInt64 k = 0; k < 40; ++k)
        {
            records[k].key = k;
            // This overload takes the key and its hash from the caller, who must pass the values
            // that EntityKey would give for the record.
            EXPECT_EQ(map.InsertRecord(&records[k], k, PointerHash(k), created), &records[k]);
            EXPECT_TRUE(created);
        }
        Entity duplicate;
        duplicate.key = 3;
        EXPECT_EQ(map.InsertRecord(&duplicate, created), &records[3]);
        EXPECT_FALSE(created);
        EXPECT_TRUE(map.Unlink(&records[3]));
        // The second call finds the record no longer in its chain and reports that instead of
        // lowering the count again.
        EXPECT_FALSE(map.Unlink(&records[3]));
        EXPECT_EQ(map.Find(UInt64(3)), nullptr);
        EXPECT_EQ(map.GetCount(), 39);
        Int disposed = 0;
        // The callback gets the records still linked, 39 of 40, so that their owner can dispose of
        // them; the one unlinked before must not turn up.
        map.Reset(
            [&](Entity* entity)
            {
                EXPECT_NE(entity, &records[3]);
                ++disposed;
            });
        EXPECT_EQ(disposed, 39);
        EXPECT_EQ(map.GetMask(), -1);
    }
    // The first table is the only block: the records carry their links, and the table does not
    // grow by itself.
    EXPECT_EQ(TestAllocator::AllocationsSinceStart(), 1);
    EXPECT_EQ(TestAllocator::Live(), 0);
}

namespace
{
class Report : public ::testing::Test
{
protected:
    // The switch is global, so it is turned off again after each case to keep other maps from
    // printing.
    void SetUp() override { g_showSynchronizedHashMapDiagnostics = true; }
    void TearDown() override { g_showSynchronizedHashMapDiagnostics = false; }

    // The map lives in an inner scope because the report is written when it is reset or destroyed,
    // and the output may be collected only after that.
    static std::string DestroyWith(Int entries, Bool reset)
    {
        ::testing::internal::CaptureStdout();
        {
            SyncMap map("zelvo::HashMap<const void *, zelvo::StrongRef<Record>>");
            Bool created;
            for (UInt64 k = 0; k < UInt64(entries); ++k)
                (void)map.InsertEntry(k, created);
            if (reset)
                map.Reset();
        }
        return ::testing::internal::GetCapturedStdout();
    }
};
} // namespace

TEST_F(Report, Text)
{
    const std::string line = "        zelvo::HashMap<const void *, zelvo::StrongRef<Record>>\n";
    struct Row
    {
        Bool enabled;
        Int entries;
        Bool reset;
        std::string expected;
    };
    // The numbers are count and mask. 15/15 is still plain while 16/15 is an overload, so the mark
    // begins where the count exceeds the mask. A map without entries prints nothing, and after
    // Reset the destructor does not report a second time.
    const Row rows[] = {
        {true, 20, false, "******** OVERLOAD 20/15\n" + line},
        {true, 15, false, "15/15\n" + line},
        {true, 16, true, "******** OVERLOAD 16/15\n" + line},
        {true, 0, false, ""},
        {false, 20, false, ""},
    };
    for (const Row& row : rows)
    {
        // Set before the map is built and destroyed inside DestroyWith, and overrides the value
        // from SetUp.
        g_showSynchronizedHashMapDiagnostics = row.enabled;
        EXPECT_EQ(DestroyWith(row.entries, row.reset), row.expected)
            << row.entries << " entries, switch " << row.enabled << ", reset " << row.reset;
    }

    // Without a signature only the numbers; a replaced System slot sees the three arguments.
    g_showSynchronizedHashMapDiagnostics = true;
    ::testing::internal::CaptureStdout();
    ShowSynchronizedHashMapDiagnostics(3, 15, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3/15\n");

    // Static because the replacement must be a plain function pointer, and a lambda with captures
    // does not convert to one.
    static Int seenCount, seenMask;
    static const Char* seenSignature;
    {
        // Declared before the map and so destroyed after it: the report from the map's destructor
        // still reaches the replacement.
        zelvotest::ScopedSlot report(System::_table.PrivateShowSynchronizedHashMapDiagnostics,
                                     +[](Int count, Int mask, const Char* signature)
                                     {
                                         seenCount = count;
                                         seenMask = mask;
                                         seenSignature = signature;
                                     });
        SyncMap map("sig");
        Bool created;
        (void)map.InsertEntry(UInt64(1), created);
    }
    // The values were written at the end of the scope above, when the map with its one entry was
    // destroyed.
    EXPECT_EQ(seenCount, 1);
    EXPECT_EQ(seenMask, 15);
    EXPECT_STREQ(seenSignature, "sig");
}
