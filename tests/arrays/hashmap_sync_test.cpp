// The synchronized zelvo::HashMap under contention: many threads inserting the same keys end with one node a
// key, lookups running meanwhile never miss a finished insertion, and threads racing the first insertion into
// a map without a table lose no node.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/hashmap.h"

using namespace zelvo;

namespace
{

// Counts the values built and destroyed: one is built with every node.
struct Probe
{
    // Relaxed increments are enough for both counters because the checks read them after the
    // inserting threads have been joined, and the join makes their writes visible.
    static inline std::atomic<Int> built{0};
    static inline std::atomic<Int> destroyed{0};

    Probe() { built.fetch_add(1, std::memory_order_relaxed); }
    // A copy counts as a build too, so built minus destroyed stays the number of live probes even
    // if a value were copied on its way into a node.
    Probe(const Probe&) { built.fetch_add(1, std::memory_order_relaxed); }
    ~Probe() { destroyed.fetch_add(1, std::memory_order_relaxed); }
};

using SyncMap =
    HashMap<UInt64, Probe, DefaultCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED, 16, 0>;

} // namespace

TEST(HashMapSynchronizedThreads, ManyInsertersOneNodeAKey)
{
    constexpr Int THREADS = 16;
    // With 100000 operations over 50000 keys each thread inserts every key twice, so the second
    // visit must find the node that the first one returned.
    constexpr Int OPERATIONS = 100000;
    constexpr Int KEYS = 50000;
    constexpr Int FINDERS = 2;
    // The counters are static and outlive a map, so they start from zero here for the balance at
    // the end to hold.
    Probe::built = 0;
    Probe::destroyed = 0;

    SyncMap map("zelvo::HashMap<unsigned long long, Probe>");
    ASSERT_TRUE(map.ResizeTable(1 << 16)); // before the map is shared
    std::vector<std::atomic<UChar>> inserted(KEYS);
    // Each thread writes its own row, so the table needs no locking; the rows are compared after
    // the joins.
    std::vector<std::vector<const SyncMap::Entry*>> nodes(THREADS, std::vector<const SyncMap::Entry*>(KEYS));
    std::atomic<Int> failures{0};
    std::atomic<Int> misses{0};
    std::atomic<Int> created{0};
    std::atomic<Bool> done{false};

    std::vector<std::thread> finders;
    for (Int f = 0; f < FINDERS; ++f)
    {
        finders.emplace_back(
            [&, f]
            {
                std::mt19937_64 random(UInt64(1000 + f));
                while (!done.load(std::memory_order_acquire))
                {
                    UInt64 key = random() % KEYS;
                    // The flag has to be read before the lookup. In the other order a lookup could
                    // miss, the key be inserted, and the flag then be seen set, which would count
                    // a miss that did not happen.
                    if (inserted[key].load(std::memory_order_acquire) && !map.Find(key))
                        misses.fetch_add(1, std::memory_order_relaxed);
                }
            });
    }
    std::vector<std::thread> inserters;
    for (Int t = 0; t < THREADS; ++t)
    {
        inserters.emplace_back(
            [&, t]
            {
                // A fixed seed per thread gives different but repeatable orders, so the threads
                // meet on different keys at different moments.
                std::mt19937_64 random(UInt64(t + 1));
                std::vector<UInt64> order(OPERATIONS);
                for (Int i = 0; i < OPERATIONS; ++i)
                    order[i] = UInt64(i % KEYS);
                std::shuffle(order.begin(), order.end(), random);
                for (UInt64 key : order)
                {
                    Bool isNew = false;
                    const SyncMap::Entry* entry = map.InsertEntry(key, isNew);
                    if (!entry || entry->GetKey() != key)
                    {
                        failures.fetch_add(1, std::memory_order_relaxed);
                        // Leaving out the rest keeps the flag unset, so the finders do not expect
                        // a key whose insertion failed.
                        continue;
                    }
                    if (isNew)
                        created.fetch_add(1, std::memory_order_relaxed);
                    // The slot is null on a thread's first visit to the key and holds the node on
                    // its second.
                    const SyncMap::Entry*& seen = nodes[t][key];
                    if (seen && seen != entry)
                        failures.fetch_add(1, std::memory_order_relaxed);
                    seen = entry;
                    // The release store comes after the insertion has returned and pairs with the
                    // acquire load of the finders: whoever reads 1 must also find the node.
                    inserted[key].store(1, std::memory_order_release);
                }
            });
    }
    for (std::thread& thread : inserters)
        thread.join();
    // Set after the inserters have joined, so the lookups overlap the whole time of contention.
    done.store(true, std::memory_order_release);
    for (std::thread& thread : finders)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(misses.load(), 0);
    // Of the 16 threads inserting a key exactly one may be told that it created the node; two
    // winners for a key would push the sum over 50000.
    EXPECT_EQ(created.load(), KEYS);
    EXPECT_EQ(map.GetCount(), KEYS);
    EXPECT_EQ(map.GetMask(), (1 << 16) - 1);
    for (Int key = 0; key < KEYS; ++key)
    {
        const SyncMap::Entry* entry = map.Find(UInt64(key));
        ASSERT_NE(entry, nullptr) << key;
        for (Int t = 0; t < THREADS; ++t)
            ASSERT_EQ(nodes[t][key], entry) << "thread " << t << " key " << key;
    }
    Int walked = 0;
    for (auto it = map.Begin(); it != map.End(); ++it)
        ++walked;
    EXPECT_EQ(walked, KEYS);
    // The map holds 50000 values now, so the difference must be exactly that. If 300 insertions
    // had built a node and lost the race, 50300 would be built and 300 destroyed.
    EXPECT_EQ(Probe::built.load(), KEYS + Probe::destroyed.load()) << "every node built is published or destroyed";
    // How many insertions lost a race (informational: the published-or-destroyed balance above covers them).
    RecordProperty("racesLost", std::to_string(Probe::destroyed.load()));
    map.Reset();
    EXPECT_EQ(Probe::built.load(), Probe::destroyed.load());
}

TEST(HashMapSynchronizedThreads, RacingTheFirstTable)
{
    constexpr Int ROUNDS = 2000;
    constexpr Int WORKERS = 2;
    std::unique_ptr<SyncMap> map;
    // The main thread is the third participant, which lets it replace the map while both workers
    // wait.
    std::barrier sync(WORKERS + 1);
    std::atomic<Int> failures{0};
    std::vector<std::thread> workers;
    for (Int w = 0; w < WORKERS; ++w)
    {
        workers.emplace_back(
            [&, w]
            {
                for (Int round = 0; round < ROUNDS; ++round)
                {
                    sync.arrive_and_wait(); // the map is new
                    Bool isNew = false;
                    // The workers insert different keys, 0 and 1, so both must be told that their
                    // node is new, whichever thread's table wins.
                    if (!map->InsertEntry(UInt64(w), isNew) || !isNew)
                        failures.fetch_add(1, std::memory_order_relaxed);
                    sync.arrive_and_wait(); // both inserted
                }
            });
    }
    Int lost = 0;
    for (Int round = 0; round < ROUNDS; ++round)
    {
        map = std::make_unique<SyncMap>();
        // The first wait releases the workers onto the new map, the second returns once both have
        // inserted. Each round needs this pair on both sides, or the threads would fall out of
        // step.
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // Mask 15 is the first table of 16 buckets. A node put into a table that lost the race
        // would show here as a missing key.
        if (map->GetCount() != WORKERS || map->GetMask() != 15 || !map->Find(UInt64(0)) || !map->Find(UInt64(1)))
            ++lost;
        map->Reset();
    }
    for (std::thread& thread : workers)
        thread.join();
    map.reset();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lost, 0);
}
