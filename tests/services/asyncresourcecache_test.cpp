// Asynchronous resource caches: entries shared per key, immediate, synchronous and asynchronous results, failed and
// cancelled creations, least-recently-used eviction and its observable, invalidation, Reset, the entry's death,
// clearing at run-loop exit, the refusals of null handles, and the stress tests of one creation per key and of an
// entry found while its last release is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corejobqueue.h"
#include "services_support.h"
#include "zelvo/asyncresourcecache.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/jobqueue.h"
#include "zelvo/registrybase.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::Gate;
using zelvotest::PartOf;
using zelvotest::WaitFor;

namespace
{

// Keys and resources in these tests share this one data type. ValueOf reads with the same type, so
// both sides have to change together.
const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}

// A failed creation is recorded as a test failure and yields a null handle. A null handle is
// itself a valid key, so the calling test then goes on with the empty key.
SharedData Key(Int64 value)
{
    Result<SharedData> made = SharedData::Of(Int64Type(), value);
    EXPECT_TRUE(made);
    return made ? made.GetValue() : SharedData();
}

// -12345 stands for "holds no Int64". It lies outside the values the tests produce: keys from 0 to
// 99, resources of ten times the key, and the default value -1. A missing value therefore can't
// pass for one of them.
Int64 ValueOf(const Data& data)
{
    const void* value = Data::GetPtr(data, &Int64Type());
    return value ? *static_cast<const Int64*>(value) : -12345;
}

// A null handle gives the same -12345 as data without an Int64, so the null resource of a failed
// creation differs from the resource 0 of key 0.
Int64 ValueOf(const SharedData& data)
{
    return data ? ValueOf(data.GetData()) : -12345;
}

// The creation function of the tests: key k makes k * 10, counts its calls per key, notes creations of one key
// that overlap, and may be held at a gate (a held creation ends early when its job is cancelled).
struct Maker
{
    // Must be a power of two, because Make masks the key with KEYS - 1 to find its slot. Key 99
    // uses slot 99, but key 130 would share slot 2 with key 2, and their creations would then be
    // counted as overlapping.
    static constexpr int KEYS = 128;
    std::atomic<int> calls{0};
    std::atomic<int> perKey[KEYS]{};
    std::atomic<int> runningPerKey[KEYS]{};
    std::atomic<int> overlaps{0};
    std::atomic<int> sawCancel{0};
    // The key whose creation waits at the gate; -1 holds none, since the tests use no negative
    // key. The empty key counts as 0, so the value 0 would hold it as well.
    std::atomic<int> heldKey{-1};
    Gate gate;
    // Replaces the default of ten times the key when set. It has no lock, so assign it while no
    // creation can be reading it. A creation held at the gate reads it after leaving the gate, and
    // so sees a body assigned in the meantime.
    std::function<Result<SharedData>(const SharedData&)> body;

    // Runs on whichever thread the cache picks for the creation, perhaps several at once for
    // different keys, which is why the counters are atomic. The order is: count, check for
    // overlap, wait at the gate if held, then make the resource.
    Result<SharedData> Make(const SharedData& key)
    {
        const Int64 k = key ? ValueOf(key) : 0;
        const int slot = int(k) & (KEYS - 1);
        calls.fetch_add(1);
        perKey[slot].fetch_add(1);
        // fetch_add returns the old count. Anything but 0 means that another creation of this slot
        // has come past this line and not yet reached the fetch_sub below.
        if (runningPerKey[slot].fetch_add(1) != 0)
            overlaps.fetch_add(1);
        // The held key is compared once. Setting heldKey to -1 later spares new creations but
        // doesn't free one that already waits; that takes an open gate or a cancelled job.
        if (heldKey.load() == k)
        {
            // Tells the test that the creation is really running. Nothing here sets the gate back,
            // so it serves one wait per test: once opened, later creations of a held key pass
            // straight through.
            gate.entered.store(true);
            while (!gate.open.load())
            {
                if (ThreadServicesInterface::IsCurrentJobCancelled())
                {
                    // A cancelled creation leaves the loop but still goes on to make and return a
                    // resource. Tests that then find no callback and no recorded resource thus
                    // show that the cache discarded a finished result.
                    sawCancel.fetch_add(1);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        Result<SharedData> made = body ? body(key) : SharedData::Of(Int64Type(), k * 10);
        // Comes after the body, so a count of 0 tells a test that the creation function has done
        // its work, even when the body is slow or starts further requests.
        runningPerKey[slot].fetch_sub(1);
        return made;
    }
};

// Ready callbacks that note their arguments.
struct Ready
{
    std::atomic<int> calls{0};
    std::atomic<Int64> key{-1};
    // -1 is also the default value that MakeCache gives each cache, so a test expecting -1 has to
    // see calls rise first to know that the callback ran.
    std::atomic<Int64> resource{-1};

    // The callback keeps the address of this object, which therefore has to outlive every creation
    // that may still call it.
    AsyncResourceReadyCallback Callback()
    {
        return AsyncResourceReadyCallback(
            [this](const Data& k, const Data& r) -> Result<void>
            {
                key.store(ValueOf(k));
                resource.store(ValueOf(r));
                // Counted last. A test that has seen calls reach 1 can then read the key and
                // resource of that call without a further wait.
                calls.fetch_add(1);
                return OK;
            });
    }
};

// The fixture owns the maker and one handle to each cache it made. The maker has to outlive the
// caches, as their creation functions hold a plain pointer to it.
class AsyncCacheTest : public zelvotest::ServiceTest
{
protected:
    void TearDown() override
    {
        // A creation still held would go on spinning inside the maker, so the gate opens before
        // the cache handles go. The maker is missing if the test made no cache.
        if (_maker)
            _maker->gate.open.store(true);
        // The caches are let go before the base class tears down its part, and while the maker, a
        // member of the fixture, still exists.
        _caches.clear();
        zelvotest::ServiceTest::TearDown();
    }

    // A cache of the flags, maximum and download threads over the maker, with the default value -1.
    AsyncResourceCacheRef MakeCache(UInt32 flags = 0, Int maximum = 500, Int threads = 2)
    {
        // All caches of one test share a maker, so calls and perKey add up over them: key 1 made
        // in two caches counts 2 in perKey[1].
        if (!_maker)
            _maker = std::make_unique<Maker>();
        Data fallback;
        EXPECT_TRUE(fallback.SetValue(Int64Type(), Int64(-1)));
        Maker* maker = _maker.get();
        Result<AsyncResourceCacheRef> made = AsyncResourceCacheRef::Create(
            flags, std::move(fallback), threads, maximum,
            AsyncResourceCreateFunction([maker](const SharedData& key) { return maker->Make(key); }));
        EXPECT_TRUE(made);
        if (!made)
            return AsyncResourceCacheRef();
        // This second handle keeps the cache alive until TearDown. A test that wants to drop the
        // last reference has to clear _caches as well as its own handle.
        _caches.push_back(made.GetValue());
        return made.GetValue();
    }
    // Returns a null entry after a failure, which is already recorded; requests on it then fail in
    // turn instead of crashing.
    static AsyncResourceCacheEntryRef Entry(const AsyncResourceCacheRef& cache, const SharedData& key)
    {
        Result<AsyncResourceCacheEntryRef> entry = cache.FindOrCreateImpl(key);
        EXPECT_TRUE(entry);
        return entry ? entry.GetValue() : AsyncResourceCacheEntryRef();
    }
    // Expects the request itself to succeed. A resource that is not there yet is no failure: it
    // comes back as a success with ready false, which the tests check for themselves.
    static CacheData Get(const AsyncResourceCacheEntryRef& entry, Bool asynchronous,
                         AsyncResourceReadyCallback ready = AsyncResourceReadyCallback())
    {
        Result<CacheData> data = entry.GetDataImpl(std::move(ready), asynchronous);
        EXPECT_TRUE(data);
        return data ? std::move(data.GetValue()) : CacheData{};
    }
    static AsyncResourceCacheStatistics Statistics(const AsyncResourceCacheRef& cache)
    {
        Result<AsyncResourceCacheStatistics> statistics = cache.GetStatistics();
        EXPECT_TRUE(statistics);
        // No real count is negative, so after a failed call a comparison with an expected count
        // fails too.
        return statistics ? statistics.GetValue() : AsyncResourceCacheStatistics{-1, -1};
    }
    // Valid after the first MakeCache, which creates the maker. Tests therefore make their cache
    // before they set heldKey or body.
    Maker& GetMaker() { return *_maker; }

    std::unique_ptr<Maker> _maker;
    std::vector<AsyncResourceCacheRef> _caches;
};

// The observable serves as a mark on the entry. Comparing addresses wouldn't prove that the last
// entry is new, because the allocator may give the freed address out again.
TEST_F(AsyncCacheTest, EqualKeysShareOneEntryWhileItIsHeld)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef first = Entry(cache, Key(3));
    AsyncResourceCacheEntryRef second = Entry(cache, Key(3));
    EXPECT_EQ(first.GetPointer(), second.GetPointer());
    // The entry of key 4 is a temporary that dies at the end of this statement, so it doesn't show
    // in the entry count of 1 at the end.
    EXPECT_NE(Entry(cache, Key(4)).GetPointer(), first.GetPointer());
    EXPECT_TRUE(first.ObservableFreeCache(true));
    first.Reset();
    second.Reset();
    // A new entry: it has no observable yet.
    AsyncResourceCacheEntryRef again = Entry(cache, Key(3));
    EXPECT_FALSE(again.ObservableFreeCache(false));
    EXPECT_EQ(Statistics(cache).entryCount, 1);
}

TEST_F(AsyncCacheTest, TheEmptyKeyIsAKeyWithHashZero)
{
    AsyncResourceCacheRef cache = MakeCache();
    EXPECT_EQ(SharedData().GetHash(), 0u);
    Data empty;
    Result<SharedData> fromEmpty = SharedData::Create(std::move(empty));
    ASSERT_TRUE(fromEmpty);
    // Empty data gives a null handle, so the key made from empty data and the default-constructed
    // handle are the same key.
    EXPECT_FALSE(fromEmpty.GetValue());
    AsyncResourceCacheEntryRef entry = Entry(cache, SharedData());
    EXPECT_EQ(Entry(cache, SharedData()).GetPointer(), entry.GetPointer());
    CacheData data = Get(entry, false);
    EXPECT_TRUE(data.ready);
    // The maker counts the null key as 0 and makes 0 * 10. A null resource would read as -12345,
    // so 0 proves that a resource was made.
    EXPECT_EQ(ValueOf(data.resource), 0);
    EXPECT_EQ(GetMaker().calls.load(), 1);
}

TEST_F(AsyncCacheTest, ResultsImmediateSynchronousAndAsynchronous)
{
    AsyncResourceCacheRef cache = MakeCache();
    // Synchronous: ready after the job ended.
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(1));
    EXPECT_FALSE(entry.GetCacheCreationTime().exists) << "before any creation";
    CacheData made = Get(entry, false);
    EXPECT_TRUE(made.ready);
    EXPECT_EQ(ValueOf(made.resource), 10);
    EXPECT_TRUE(entry.GetCacheCreationTime().exists);
    // Existing: ready at once, no new creation.
    CacheData again = Get(entry, true);
    EXPECT_TRUE(again.ready);
    // Compares the shared records, not their values: the second request has to hand out the very
    // resource that the first one made.
    EXPECT_EQ(again.resource.Get(), made.resource.Get());
    EXPECT_EQ(GetMaker().calls.load(), 1);

    // Asynchronous on a new key: not ready, then the callback with the key and the resource; a second request
    // while the creation runs gets its callback after it.
    GetMaker().heldKey.store(2);
    AsyncResourceCacheEntryRef other = Entry(cache, Key(2));
    Ready first;
    Ready second;
    EXPECT_FALSE(Get(other, true, first.Callback()).ready);
    // Without this wait the second request could come before the creation has started, and the
    // test would not show joining a running one.
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    EXPECT_FALSE(Get(other, true, second.Callback()).ready);
    // Can be checked without a race, because the creation is held at the gate and has no resource
    // to pass on yet.
    EXPECT_EQ(second.calls.load(), 0);
    GetMaker().gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return first.calls.load() == 1 && second.calls.load() == 1; }));
    EXPECT_EQ(first.key.load(), 2);
    EXPECT_EQ(first.resource.load(), 20);
    EXPECT_EQ(second.key.load(), 2);
    EXPECT_EQ(second.resource.load(), 20);
    EXPECT_EQ(GetMaker().perKey[2].load(), 1);
    EXPECT_TRUE(Get(other, true).ready);
}

// A failure is stored like a resource, as a null one. Later requests are answered from it and
// don't run the creation again until the entry is invalidated or the cache is reset.
TEST_F(AsyncCacheTest, AFailedCreationIsReportedOnceAndRecordedAsNull)
{
    AsyncResourceCacheRef cache = MakeCache();
    GetMaker().body = [](const SharedData&) -> Result<SharedData>
    { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The source is broken."); };
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(5));
    const UInt64 before = UniversalDateTime::GetNow()._timestamp;
    Ready ready;
    {
        // Captures the output so that the reported error can be counted: one failed creation has
        // to give exactly one line.
        zelvotest::OutputCapture capture;
        EXPECT_FALSE(Get(entry, true, ready.Callback()).ready);
        // The recorded null counts as a resource, so a count of 1 shows that the failed creation
        // is over. No callback could be waited for here.
        ASSERT_TRUE(WaitFor([&] { return Statistics(cache).resourceCount == 1; }));
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith("The source is broken.").size(), 1u);
    }
    EXPECT_EQ(ready.calls.load(), 0) << "a failed creation calls no callback";
    // Both kinds of request are answered at once with ready true and a null resource. The call
    // count of 1 below shows that neither started another creation.
    for (Bool asynchronous : {true, false})
    {
        CacheData data = Get(entry, asynchronous);
        EXPECT_TRUE(data.ready);
        EXPECT_FALSE(data.resource);
    }
    CacheCreationTime time = entry.GetCacheCreationTime();
    EXPECT_TRUE(time.exists);
    EXPECT_GE(time.time._timestamp, before);
    EXPECT_LE(time.time._timestamp, UniversalDateTime::GetNow()._timestamp);
    EXPECT_EQ(GetMaker().calls.load(), 1);
    // An observer of a later entry gets the default value for the null resource.
    cache.Reset();
    GetMaker().heldKey.store(5);
    AsyncResourceCacheEntryRef fresh = Entry(cache, Key(5));
    Ready creator;
    Ready observer;
    EXPECT_FALSE(Get(fresh, true, creator.Callback()).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    EXPECT_FALSE(Get(fresh, true, observer.Callback()).ready);
    {
        zelvotest::OutputCapture capture;
        GetMaker().gate.open.store(true);
        ASSERT_TRUE(WaitFor([&] { return observer.calls.load() == 1; }));
    }
    // Ten times the key would be 50 and a missing value -12345; -1 is the fallback passed when the
    // cache was made.
    EXPECT_EQ(observer.resource.load(), -1);
}

TEST_F(AsyncCacheTest, ObservableFreeCacheIsMadeOnRequestOnly)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(1));
    EXPECT_FALSE(entry.ObservableFreeCache(false));
    ObservableRef made = entry.ObservableFreeCache(true);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made.GetName().GetText(), "ObservableFreeCache");
    // The same record each time: asking with true again returns the existing observable and makes
    // no second one, so observers connected earlier stay connected to it.
    EXPECT_EQ(entry.ObservableFreeCache(true).GetRecord(), made.GetRecord());
    EXPECT_EQ(entry.ObservableFreeCache(false).GetRecord(), made.GetRecord());
}

// With room for two resources, key 1 is made, then key 2, and key 1 is used once more. Making key
// 3 therefore has to drop key 2, although key 1 is the older resource.
TEST_F(AsyncCacheTest, TheLimitEvictsTheLeastRecentlyUsedAndTellsItsEntry)
{
    AsyncResourceCacheRef cache = MakeCache(ASYNCRESOURCECACHE_FLAG_LIMIT, 2);
    AsyncResourceCacheEntryRef one = Entry(cache, Key(1));
    AsyncResourceCacheEntryRef two = Entry(cache, Key(2));
    AsyncResourceCacheEntryRef three = Entry(cache, Key(3));
    ASSERT_TRUE(Get(one, false).ready);
    ASSERT_TRUE(Get(two, false).ready);
    // Separates the times of use, so that the refresh of key 1 is clearly later than the use of
    // key 2 and the eviction order is not left to clock resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(Get(one, true).ready) << "refreshes key 1";

    // The observer calls the cache: the notification runs after the cache's lock was let go.
    std::atomic<int> told{0};
    std::atomic<Int64> toldKey{-1};
    std::atomic<Int64> seenResources{-1};
    ObservableRef freed = two.ObservableFreeCache(true);
    ASSERT_TRUE(freed);
    ASSERT_TRUE(freed.ConnectTyped<CacheFreed>(
        [&](const CacheFreed& argument) -> Result<void>
        {
            toldKey.store(ValueOf(argument.key));
            seenResources.store(Statistics(cache).resourceCount);
            told.fetch_add(1);
            return OK;
        }));
    ASSERT_TRUE(Get(three, false).ready);
    // Checked without waiting: the eviction and its notification are over by the time the
    // synchronous request that caused them returns.
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(toldKey.load(), 2);
    EXPECT_EQ(seenResources.load(), 2) << "the observer's GetStatistics returned";
    EXPECT_EQ(Statistics(cache).resourceCount, 2);
    EXPECT_TRUE(Get(one, true).ready);
    EXPECT_FALSE(Get(two, true).ready) << "key 2 was dropped and is made anew";
    // Three creations for keys 1, 2 and 3 and one more for key 2. The last request is
    // asynchronous, so its creation has to be waited for.
    EXPECT_TRUE(WaitFor([&] { return GetMaker().calls.load() == 4; }));
}

// The maximum of 2 is passed on purpose without the limit flag: five resources stay, which shows
// that the number alone evicts nothing.
TEST_F(AsyncCacheTest, WithoutTheLimitFlagResourcesLiveWithTheirEntries)
{
    AsyncResourceCacheRef cache = MakeCache(0, 2);
    std::vector<AsyncResourceCacheEntryRef> entries;
    for (Int64 k = 0; k < 5; ++k)
    {
        entries.push_back(Entry(cache, Key(k)));
        ASSERT_TRUE(Get(entries.back(), false).ready);
    }
    EXPECT_EQ(Statistics(cache).resourceCount, 5) << "no limit";
    // Index 3 holds key 3, and this is its last handle. The vector keeps its size; the slot just
    // holds a null handle from here on.
    entries[3].Reset();
    EXPECT_EQ(Statistics(cache).resourceCount, 4) << "key 3's resource went with its entry";
    EXPECT_EQ(Statistics(cache).entryCount, 4);
    entries.clear();
    EXPECT_EQ(Statistics(cache).resourceCount, 0);
    EXPECT_EQ(Statistics(cache).entryCount, 0);
}

TEST_F(AsyncCacheTest, InvalidationDuringACreationCancelsItAndWaitsForIt)
{
    AsyncResourceCacheRef cache = MakeCache();
    GetMaker().heldKey.store(7);
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(7));
    Ready ready;
    EXPECT_FALSE(Get(entry, true, ready.Callback()).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    // The gate stays closed, so cancellation is the one way for the creation to end. The call
    // returns after that end, which is why the checks below read the counters without waiting.
    EXPECT_TRUE(cache.InvalidateCacheImpl(Key(7)));
    EXPECT_EQ(GetMaker().sawCancel.load(), 1) << "the creation was cancelled";
    EXPECT_EQ(GetMaker().runningPerKey[7].load(), 0) << "and had ended";
    EXPECT_EQ(Statistics(cache).resourceCount, 0);
    EXPECT_EQ(ready.calls.load(), 0);
    // The next request makes it anew.
    GetMaker().heldKey.store(-1);
    EXPECT_TRUE(Get(entry, false).ready);
    EXPECT_EQ(GetMaker().perKey[7].load(), 2);
    // Invalidation of a key without creation or resource succeeds.
    EXPECT_TRUE(cache.InvalidateCacheImpl(Key(99)));
}

TEST_F(AsyncCacheTest, ResetEmptiesBothCountsWhileHeldEntriesGoOn)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef one = Entry(cache, Key(1));
    AsyncResourceCacheEntryRef two = Entry(cache, Key(2));
    ASSERT_TRUE(Get(one, false).ready);
    ASSERT_TRUE(Get(two, false).ready);
    EXPECT_EQ(Statistics(cache).entryCount, 2);
    EXPECT_EQ(Statistics(cache).resourceCount, 2);
    cache.Reset();
    // The entries are still held by the test but no longer belong to the cache's map, so they
    // aren't counted. They keep their link to the cache and can ask it for resources again.
    EXPECT_EQ(Statistics(cache).entryCount, 0);
    EXPECT_EQ(Statistics(cache).resourceCount, 0);
    CacheData again = Get(one, false);
    EXPECT_TRUE(again.ready);
    EXPECT_EQ(ValueOf(again.resource), 10);
    EXPECT_EQ(GetMaker().perKey[1].load(), 2) << "made anew";
}

// Two entries of key 1 exist after the Reset: the old one, no longer in the map, and the new one
// in it. An entry that removed itself by key alone would take out the new one's node when the old
// one dies.
TEST_F(AsyncCacheTest, AnOldEntryDyingAfterResetLeavesTheNewEntryItsNode)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef old = Entry(cache, Key(1));
    cache.Reset();
    AsyncResourceCacheEntryRef fresh = Entry(cache, Key(1));
    ASSERT_NE(fresh.GetPointer(), old.GetPointer());
    old.Reset();
    // A third lookup has to find the new entry. Had its node been removed, this would make another
    // entry at another address.
    EXPECT_EQ(Entry(cache, Key(1)).GetPointer(), fresh.GetPointer());
    EXPECT_EQ(Statistics(cache).entryCount, 1);
}

// The running creation belongs to the key rather than to one entry: the Reset leaves it running,
// and a new entry of the key joins it instead of starting a second one.
TEST_F(AsyncCacheTest, EntriesOfOneKeyShareTheRunningCreationAcrossReset)
{
    AsyncResourceCacheRef cache = MakeCache();
    GetMaker().heldKey.store(4);
    AsyncResourceCacheEntryRef old = Entry(cache, Key(4));
    Ready first;
    EXPECT_FALSE(Get(old, true, first.Callback()).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    cache.Reset();
    AsyncResourceCacheEntryRef fresh = Entry(cache, Key(4));
    Ready second;
    EXPECT_FALSE(Get(fresh, true, second.Callback()).ready);
    // The old entry joined no one: its death does not cancel what the new entry joined.
    old.Reset();
    GetMaker().gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return first.calls.load() == 1 && second.calls.load() == 1; }));
    EXPECT_EQ(second.resource.load(), 40);
    // One creation served both entries, and the zero below shows that neither the Reset nor the
    // death of the old entry cancelled it.
    EXPECT_EQ(GetMaker().perKey[4].load(), 1);
    EXPECT_EQ(GetMaker().sawCancel.load(), 0);
}

TEST_F(AsyncCacheTest, ACancelledCreationLeftBehindCountsAsNone)
{
    // One download thread: key 1 runs (held), key 2 waits behind it; clearing the cache stops the queue, so key 2's
    // job ends unrun.
    AsyncResourceCacheRef cache = MakeCache(0, 500, 1);
    GetMaker().heldKey.store(1);
    AsyncResourceCacheEntryRef running = Entry(cache, Key(1));
    AsyncResourceCacheEntryRef waiting = Entry(cache, Key(2));
    EXPECT_FALSE(Get(running, true).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    EXPECT_FALSE(Get(waiting, true).ready);
    // The gate isn't opened, so the held creation of key 1 ends by being cancelled when the queue
    // stops.
    ClearAsyncResourceCache(cache);
    EXPECT_EQ(PrivateGetAsyncDownloadQueue(cache), nullptr);
    EXPECT_EQ(GetMaker().perKey[2].load(), 0);
    // Both keys are made anew, on a new queue.
    GetMaker().heldKey.store(-1);
    // The job of key 2 ended without running. If the cache still took it for a running creation,
    // this request would join it and get no resource; a result of 20 shows that a new one was
    // started.
    CacheData data = Get(waiting, false);
    EXPECT_TRUE(data.ready);
    EXPECT_EQ(ValueOf(data.resource), 20);
    EXPECT_TRUE(Get(running, false).ready);
    EXPECT_NE(PrivateGetAsyncDownloadQueue(cache), nullptr);
}

TEST_F(AsyncCacheTest, AnEntryReleasedWhileItsJobWaitsCancelsIt)
{
    AsyncResourceCacheRef cache = MakeCache(0, 500, 1);
    GetMaker().heldKey.store(1);
    AsyncResourceCacheEntryRef running = Entry(cache, Key(1));
    EXPECT_FALSE(Get(running, true).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    Ready ready;
    {
        // The scope holds the one handle to the entry of key 2, so leaving it kills the entry
        // while its job still waits behind key 1.
        AsyncResourceCacheEntryRef waiting = Entry(cache, Key(2));
        EXPECT_FALSE(Get(waiting, true, ready.Callback()).ready);
    }
    GetMaker().gate.open.store(true);
    ASSERT_TRUE(Get(running, false).ready);
    // The queue has one thread: once key 3 was made, key 2's job has ended.
    ASSERT_TRUE(Get(Entry(cache, Key(3)), false).ready);
    EXPECT_EQ(GetMaker().perKey[2].load(), 0);
    EXPECT_EQ(ready.calls.load(), 0);
}

TEST_F(AsyncCacheTest, TheLastReferencesDroppedWhileTheCreationRuns)
{
    // Taken before the cache exists and so before its download threads are busy; the last check
    // waits until the count is back at this level or below.
    const Int busy = BusyThreads();
    AsyncResourceCacheRef cache = MakeCache();
    GetMaker().heldKey.store(1);
    Ready ready;
    {
        AsyncResourceCacheEntryRef entry = Entry(cache, Key(1));
        EXPECT_FALSE(Get(entry, true, ready.Callback()).ready);
        ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    }
    // The running creation holds the cache: dropping every handle cancels it but frees nothing under it.
    _caches.clear();
    // The fixture's handles went just before, so this drops the last handle the test has. From
    // here on the running job alone keeps the cache alive.
    cache = AsyncResourceCacheRef();
    EXPECT_TRUE(WaitFor([&] { return GetMaker().sawCancel.load() == 1; }));
    GetMaker().gate.open.store(true);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().runningPerKey[1].load() == 0; }));
    EXPECT_EQ(ready.calls.load(), 0);
    // The creation job releases the cache and with it the download queue, whose record a job on the pool frees:
    // the built-in queues may go only once the download threads are back in the idle pools.
    EXPECT_TRUE(WaitFor([&] { return BusyThreads() <= busy; })) << "the download threads still run";
}

// Waiting inside a job must not block the creation waited for. The test does it once with a
// synchronous request and once with an invalidation, both from a job on the default queue.
TEST_F(AsyncCacheTest, WaitsFromAJobOnTheDefaultQueue)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(6));
    std::atomic<int> ready{-1};
    JobRef job = zelvotest::MakeStateJob([&](zelvotest::TestJob*) { ready.store(Get(entry, false).ready ? 1 : 0); });
    ThreadServicesInterface::Enqueue(PartOf(job), GetDefaultJobQueue());
    // The limit of 20 seconds turns a deadlock between the waiting job and the creation into a
    // failed test instead of a hang.
    ASSERT_TRUE(ThreadServicesInterface::Wait(PartOf(job), 20.0, THREADSERVICES_WAIT_ANY_THREAD));
    EXPECT_EQ(ready.load(), 1) << "the synchronous request from a job waited for the creation";

    GetMaker().heldKey.store(8);
    AsyncResourceCacheEntryRef held = Entry(cache, Key(8));
    EXPECT_FALSE(Get(held, true).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    std::atomic<int> runningAfter{-1};
    JobRef invalidate = zelvotest::MakeStateJob(
        [&](zelvotest::TestJob*)
        {
            // The gate stays closed here too, so the held creation ends through the cancellation.
            // The running count is read on the next line, inside the job, so that nothing else can
            // pass time between the return and the reading.
            EXPECT_TRUE(cache.InvalidateCacheImpl(Key(8)));
            runningAfter.store(GetMaker().runningPerKey[8].load());
        });
    ThreadServicesInterface::Enqueue(PartOf(invalidate), GetDefaultJobQueue());
    ASSERT_TRUE(ThreadServicesInterface::Wait(PartOf(invalidate), 20.0, THREADSERVICES_WAIT_ANY_THREAD));
    EXPECT_EQ(runningAfter.load(), 0) << "the invalidation returned after the creation ended";
}

// While it lives, every allocation of the calling thread is first shown to the hook's function, which may refuse it
// (true) or let it through to the hook that was there before.
class ThreadAllocationHook
{
public:
    using Filter = std::function<bool(Int size, Bool clear, const SourceLocation* location)>;
    // The previous hook, the thread and the filter are in place before the new hook is stored,
    // because other threads can enter Alloc the moment it is visible. The three are static, so two
    // of these objects must not be alive at once.
    explicit ThreadAllocationHook(Filter filter) : _previous(g_coreHooks.alloc.load())
    {
        Previous() = _previous;
        Thread() = std::this_thread::get_id();
        Function() = std::move(filter);
        g_coreHooks.alloc.store(&Alloc);
    }
    ~ThreadAllocationHook()
    {
        // The old hook goes back before the filter is emptied, since calling an empty
        // std::function throws. Previous() keeps its value: another thread may already be inside
        // Alloc and still has to be passed on.
        g_coreHooks.alloc.store(_previous);
        Function() = nullptr;
    }
    ThreadAllocationHook(const ThreadAllocationHook&) = delete;
    ThreadAllocationHook& operator=(const ThreadAllocationHook&) = delete;

private:
    static void* Alloc(Int size, Bool clear, const SourceLocation* location)
    {
        // The thread is compared first, so the filter is called, and its function read, on the
        // thread that made the hook. An allocation made by the filter itself comes through here
        // again, so a filter has to cope with being entered a second time.
        if (std::this_thread::get_id() == Thread() && Function()(size, clear, location))
            return nullptr;
        return Previous()(size, clear, location);
    }
    // The hook is a plain function pointer and has no object to go with it, so what Alloc needs
    // lives in function-local statics.
    static CoreHooks::AllocFn& Previous()
    {
        static CoreHooks::AllocFn previous = nullptr;
        return previous;
    }
    static std::thread::id& Thread()
    {
        static std::thread::id thread;
        return thread;
    }
    static Filter& Function()
    {
        static Filter function;
        return function;
    }

    CoreHooks::AllocFn _previous;
};

TEST_F(AsyncCacheTest, ACreationRunAtOnceOnTheRequestingThreadFindsTheLockFree)
{
    // One download thread, held by a running creation, its inbox full and unable to grow: the hand-over gives up
    // and the requesting thread runs the new creation itself, inside GetDataImpl.
    AsyncResourceCacheRef cache = MakeCache(0, 500, 1);
    AsyncResourceCacheEntryRef first = Entry(cache, Key(0));
    ASSERT_TRUE(Get(first, false).ready) << "the maps have their tables";
    GetMaker().heldKey.store(1);
    AsyncResourceCacheEntryRef held = Entry(cache, Key(1));
    EXPECT_FALSE(Get(held, true).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    CoreJobQueue* download = PrivateGetAsyncDownloadQueue(cache)->coreQueue;
    ASSERT_EQ(download->threadCount, 1);
    CoreThread* worker = download->threads[0];
    std::vector<JobRef> made;
    // Made before memory is refused, since making a job needs memory itself. 256 is more than the
    // inbox takes without growing, which the assertion after the loop confirms.
    for (int i = 0; i < 256; ++i)
        made.push_back(zelvotest::MakeStateJob());
    std::vector<JobRef> residents;
    {
        // With every allocation refused, Push can't grow the inbox and reports failure once its
        // existing space is used up.
        zelvotest::NoMemory none;
        for (const JobRef& resident : made)
        {
            if (!worker->context.inbox.Push(PartOf(resident)))
                break;
            // Added for jobs that Push has taken, so a refused one keeps its count. Until this
            // point made keeps the job alive, and the one worker is held at the gate and takes
            // nothing out.
            AddReference(resident.Get());
            residents.push_back(resident);
        }
    }
    // Fewer than 256 means that a Push was refused, so the inbox really is full. Had all been
    // taken, the rest of the test would prove nothing.
    ASSERT_LT(residents.size(), 256u);
    std::atomic<std::thread::id> ranOn{};
    GetMaker().body = [&ranOn](const SharedData& key) -> Result<SharedData>
    {
        // The held creation of key 1 will run this body too once the gate opens, and will then
        // store the worker's thread here. The check of ranOn therefore has to come before the gate
        // opens.
        ranOn.store(std::this_thread::get_id());
        return SharedData::Of(Int64Type(), ValueOf(key) * 10);
    };
    // Shortens the time for which a hand-over keeps trying, so the request gives up quickly. The
    // setting isn't tied to this cache, so it is set to 1.0 again below; no ASSERT may stand
    // between the two calls, as it would leave early.
    PrivateSetHandOverRetryTime(0.05);
    AsyncResourceCacheEntryRef other = Entry(cache, Key(2));
    Ready ready;
    {
        // The queue blocks an inbox asks for have no location and are not cleared.
        ThreadAllocationHook growthFails([](Int, Bool clear, const SourceLocation* location)
                                         { return !clear && !location; });
        EXPECT_FALSE(Get(other, true, ready.Callback()).ready);
    }
    PrivateSetHandOverRetryTime(1.0);
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id()) << "the creation ran on the requesting thread";
    // No waiting is needed: the creation ran inside the request, so its callback came before the
    // request returned, even though the result said ready false.
    EXPECT_EQ(ready.calls.load(), 1);
    EXPECT_EQ(ready.resource.load(), 20);
    EXPECT_TRUE(Get(other, true).ready);
    GetMaker().gate.open.store(true);
    for (const JobRef& resident : residents)
        EXPECT_TRUE(WaitFor([&] { return zelvotest::IsFinished(resident); }));
}

TEST_F(AsyncCacheTest, ACallbackJoiningACreationThatEndsMeanwhileGetsTheResource)
{
    AsyncResourceCacheRef cache = MakeCache();
    GetMaker().heldKey.store(5);
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(5));
    Ready creator;
    EXPECT_FALSE(Get(entry, true, creator.Callback()).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));
    // The joining request found the creation running; before it registers its observer (its first allocation
    // after that) the creation ends.
    Ready joiner;
    bool once = true;
    Result<CacheData> data = CacheData{};
    {
        ThreadAllocationHook hook(
            [&](Int, Bool, const SourceLocation*)
            {
                // The flag is cleared before anything else happens, so allocations made while
                // waiting here, and those that follow, pass straight through instead of waiting
                // again.
                if (std::exchange(once, false))
                {
                    GetMaker().gate.open.store(true);
                    EXPECT_TRUE(WaitFor([&] { return creator.calls.load() == 1; }));
                    // The callback of the creator runs before its job is completely over. The
                    // pause gives the job time to end, so that the joining request goes on with a
                    // creation that has finished.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // No allocation is refused; the hook just uses the moment of the first one to let
                // the creation end.
                return false;
            });
        data = entry.GetDataImpl(joiner.Callback(), true);
    }
    ASSERT_TRUE(data) << "no NullptrError for a creation that ended meanwhile";
    EXPECT_TRUE(WaitFor([&] { return joiner.calls.load() == 1; }));
    EXPECT_EQ(joiner.resource.load(), 50);
    // The joiner got the resource of the finished creation, 5 * 10, and not that of a second one.
    EXPECT_EQ(GetMaker().perKey[5].load(), 1);
}

TEST_F(AsyncCacheTest, SixteenThreadsAskingOneKeyGetOneCreation)
{
    AsyncResourceCacheRef cache = MakeCache();
    // Keeps the entry alive for the whole test. Without it a thread that finished early could
    // release the last handle, the resource would go with the entry, and a later thread would
    // rightly cause a second creation.
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(9));
    // Each thread writes its own element, and the test reads them after the joins, so no lock is
    // needed. The plain pointers are just compared.
    std::vector<const SharedDataRecord*> seen(16, nullptr);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back(
            [&, i]
            {
                // Lets the threads start asking together once all of them exist, which makes it
                // likely that many requests meet the same running creation.
                while (!go.load())
                    std::this_thread::yield();
                CacheData data = Get(Entry(cache, Key(9)), false);
                EXPECT_TRUE(data.ready);
                seen[i] = data.resource.Get();
            });
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(GetMaker().perKey[9].load(), 1);
    for (const SharedDataRecord* record : seen)
        EXPECT_EQ(record, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(AsyncCacheTest, ACreationThatAsksTheSameCacheForAnotherKey)
{
    AsyncResourceCacheRef cache = MakeCache();
    // The body captures a pointer, not a handle. The maker keeps the body beyond the moment the
    // fixture lets go of its caches, and a handle inside it would hold the cache alive.
    AsyncResourceCacheRef* self = &cache;
    Ready inner;
    // Held beyond the creation: the entry's death would cancel the creation it started.
    AsyncResourceCacheEntryRef other;
    GetMaker().body = [self, &inner, &other](const SharedData& key) -> Result<SharedData>
    {
        const Int64 k = ValueOf(key);
        if (k == 1)
        {
            Result<AsyncResourceCacheEntryRef> found = self->FindOrCreateImpl(Key(2));
            if (!found)
                return found.GetError();
            other = found.GetValue();
            // Asynchronous, so the creation of key 1 doesn't wait for that of key 2. A cache that
            // held its lock while calling the creation function would get stuck in this call or in
            // the lookup above.
            Result<CacheData> data = other.GetDataImpl(inner.Callback(), true);
            if (!data)
                return data.GetError();
        }
        return SharedData::Of(Int64Type(), k * 10);
    };
    AsyncResourceCacheEntryRef one = Entry(cache, Key(1));
    EXPECT_TRUE(Get(one, false).ready);
    ASSERT_TRUE(WaitFor([&] { return inner.calls.load() == 1; }));
    EXPECT_EQ(inner.resource.load(), 20);
}

TEST_F(AsyncCacheTest, ACreationThatInvalidatesItsOwnKeyRecordsNothing)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheRef* self = &cache;
    std::atomic<int> invalidated{0};
    GetMaker().body = [self, &invalidated](const SharedData& key) -> Result<SharedData>
    {
        // Cancels the creation that runs here, without waiting for itself.
        EXPECT_TRUE(self->InvalidateCacheImpl(key));
        invalidated.fetch_add(1);
        return SharedData::Of(Int64Type(), ValueOf(key) * 10);
    };
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(3));
    Ready ready;
    // Even a synchronous request ends without a resource here: its creation was cancelled from
    // within, and the request neither starts it again nor waits any longer.
    EXPECT_FALSE(Get(entry, false, ready.Callback()).ready);
    EXPECT_EQ(invalidated.load(), 1);
    EXPECT_EQ(ready.calls.load(), 0);
    // The body still returned 30 after the invalidation. Recording it would bring back a resource
    // that had just been declared out of date.
    EXPECT_EQ(Statistics(cache).resourceCount, 0);
}

TEST_F(AsyncCacheTest, RunLoopExitClearsTheRegisteredCachesOnly)
{
    AsyncResourceCacheRef registered = MakeCache();
    AsyncResourceCacheRef unregistered = MakeCache();
    RegistryImpl* registry = RegistryImpl::Find(ASYNCRESOURCECACHE_REGISTRY_ID);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(RegistryImpl::GetDataType(registry), &GetAsyncResourceCacheRefDataType());
    const Id id = Id::FromLiteral("test.asyncresourcecache.exit");
    // Puts a copy of the handle into the registry, which therefore also holds the cache. The
    // EraseEntry at the end takes it out again, so that it doesn't stay there for later tests.
    ASSERT_TRUE(RegistryImpl::InsertEntry(
        registry, id, ForwardingDataPtr::Copy(GetAsyncResourceCacheRefDataType(), registered), nullptr));
    AsyncResourceCacheEntryRef a = Entry(registered, Key(1));
    AsyncResourceCacheEntryRef b = Entry(unregistered, Key(1));
    ASSERT_TRUE(Get(a, false).ready);
    ASSERT_TRUE(Get(b, false).ready);
    // A creation still running when the loop exits is cancelled with the queue.
    GetMaker().heldKey.store(2);
    AsyncResourceCacheEntryRef running = Entry(registered, Key(2));
    EXPECT_FALSE(Get(running, true).ready);
    ASSERT_TRUE(WaitFor([&] { return GetMaker().gate.entered.load(); }));

    // Calls the hook that runs when a run loop ends, without running a loop. The clearing is
    // complete on return, so the counts are read at once; the gate is still closed, and the held
    // creation ends by cancellation.
    g_runLoopHooks.exitLoop.load()();
    EXPECT_EQ(Statistics(registered).resourceCount, 0);
    EXPECT_EQ(PrivateGetAsyncDownloadQueue(registered), nullptr);
    EXPECT_EQ(GetMaker().sawCancel.load(), 1);
    // The other cache shares the maker but isn't in the registry, so its resource and its queue
    // have to survive.
    EXPECT_EQ(Statistics(unregistered).resourceCount, 1);
    EXPECT_NE(PrivateGetAsyncDownloadQueue(unregistered), nullptr);
    // A later creation makes a new queue.
    GetMaker().heldKey.store(-1);
    EXPECT_TRUE(Get(a, false).ready);
    EXPECT_NE(PrivateGetAsyncDownloadQueue(registered), nullptr);
    EXPECT_TRUE(RegistryImpl::EraseEntry(registry, id));
}

TEST_F(AsyncCacheTest, CopiesOfAnEntryShareItsObservableAndACacheIsNotCopied)
{
    AsyncResourceCacheRef cache = MakeCache();
    AsyncResourceCacheEntryRef entry = Entry(cache, Key(1));
    ObservableRef observable = entry.ObservableFreeCache(true);
    ObjectRef shared = entry.GetObject();
    // The object is shared with entry, so making it writable has to produce a copy; the address
    // check below confirms it.
    Result<void*> copy = ObjectRef::MakeWritable(shared);
    ASSERT_TRUE(copy);
    ASSERT_NE(copy.GetValue(), entry.GetPointer());
    AsyncResourceCacheEntryRef copied(shared);
    // Asked with false, which creates nothing. Getting a record at all thus shows that the copy
    // took over the observable of the original.
    EXPECT_EQ(copied.ObservableFreeCache(false).GetRecord(), observable.GetRecord());
    EXPECT_TRUE(Get(copied, false).ready);
    // The resource was made through the copy, and the original finds it ready at once because
    // resources are recorded per key and not per entry object.
    EXPECT_TRUE(Get(entry, true).ready) << "the copy's resource is the key's";
    copied.Reset();
    shared.Reset();

    ObjectRef cacheObject = cache.GetObject();
    // Unlike an entry, the cache can't be duplicated: the attempt has to come back as an error
    // with this exact text.
    ExpectError(ObjectRef::MakeWritable(cacheObject), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Component net.zelvo.image.asyncresourcecacheimpl has members, but CopyFrom is not implemented!");
}

TEST_F(AsyncCacheTest, NullHandlesAnswerNullptrErrors)
{
    AsyncResourceCacheRef cache;
    ExpectError(cache.FindOrCreateImpl(Key(1)), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(cache.InvalidateCacheImpl(Key(1)), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(cache.GetStatistics(), CORE_ERROR::NULLPTR, nullptr);
    // Reset has no result to carry an error, so on a null handle it simply does nothing. The same
    // goes for the calls below that return a plain value: they answer with an empty one.
    cache.Reset();
    AsyncResourceCacheEntryRef entry;
    ExpectError(entry.GetDataImpl(AsyncResourceReadyCallback(), true), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_FALSE(entry.GetCacheCreationTime().exists);
    EXPECT_FALSE(entry.ObservableFreeCache(true));
    ClearAsyncResourceCache(cache);
    EXPECT_EQ(PrivateGetAsyncDownloadQueue(cache), nullptr);
}

// ---- Stress.

// Counts how a ready callback ended: called (at most once) or dropped uncalled with a cancelled creation.
struct CallbackSlot
{
    std::atomic<int> calls{0};
    std::atomic<int> dropped{0};
};

// Travels inside a ready callback and reports its end to the slot: when it is destroyed without
// having been called, the destructor counts a drop.
struct CallbackToken
{
    CallbackSlot* slot;
    bool called = false;
    explicit CallbackToken(CallbackSlot* s) : slot(s) {}
    // Takes the slot away from the source, so that tokens left behind by a move count nothing.
    // However often the cache moves a callback on, its end is counted once.
    CallbackToken(CallbackToken&& other) noexcept : slot(std::exchange(other.slot, nullptr)), called(other.called) {}
    CallbackToken& operator=(CallbackToken&&) = delete;
    ~CallbackToken()
    {
        if (slot && !called)
            slot->dropped.fetch_add(1);
    }
};

// A suite name of its own lets a test filter pick or leave out the stress tests; the fixture is
// otherwise unchanged.
class AsyncCacheStress : public AsyncCacheTest
{
};

TEST_F(AsyncCacheStress, SingleCreationPerKey)
{
    constexpr int THREADS = 16;
    constexpr int REQUESTS = 10000;
    constexpr int KEYS = 64;
    // 64 keys compete for 16 places, so evictions go on during the whole run, next to the resets
    // and invalidations below.
    AsyncResourceCacheRef cache = MakeCache(ASYNCRESOURCECACHE_FLAG_LIMIT, 16, 4);
    // One slot for each of the 160000 requests. The vector has its full size from the start and
    // must not be resized, because the tokens keep pointers into it.
    std::vector<CallbackSlot> slots(size_t(THREADS) * REQUESTS);
    std::atomic<int> immediate{0};
    std::atomic<bool> failed{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                // A different start value for each thread, the same in every run: thread 0 starts
                // with 1, thread 1 with 7920. The threads thus ask for different key sequences
                // that can be repeated.
                UInt64 seed = UInt64(t) * 7919 + 1;
                for (int i = 0; i < REQUESTS && !failed.load(); ++i)
                {
                    if (std::chrono::steady_clock::now() > deadline)
                    {
                        failed.store(true);
                        break;
                    }
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    // Takes the higher bits, as the low bits of such a generator repeat after
                    // short periods. The keys 0 to 63 fit into the maker's 128 slots without
                    // sharing, so a counted overlap is always one of a single key.
                    const Int64 k = Int64((seed >> 33) % KEYS);
                    // Out of 1000 values, 0 resets the cache and 1 and 2 invalidate the key; the
                    // others just make the request. Over 160000 requests that is roughly 160
                    // resets and 320 invalidations.
                    const UInt64 action = (seed >> 20) % 1000;
                    if (action == 0)
                    {
                        cache.Reset();
                    }
                    else if (action < 3)
                    {
                        EXPECT_TRUE(cache.InvalidateCacheImpl(Key(k)));
                    }
                    Result<AsyncResourceCacheEntryRef> entry = cache.FindOrCreateImpl(Key(k));
                    if (!entry)
                    {
                        failed.store(true);
                        break;
                    }
                    // Thread 2 in round 5 uses slot 20005. No two requests share a slot, so a sum
                    // other than 1 points to one particular callback.
                    CallbackSlot* slot = &slots[size_t(t) * REQUESTS + size_t(i)];
                    AsyncResourceReadyCallback ready(
                        [token = CallbackToken(slot)](const Data&, const Data&) mutable -> Result<void>
                        {
                            token.called = true;
                            token.slot->calls.fetch_add(1);
                            return OK;
                        });
                    // Rounds 0, 4, 8 and so on are synchronous and the three between them
                    // asynchronous, so both kinds meet on the same keys.
                    Result<CacheData> data = entry.GetValue().GetDataImpl(std::move(ready), (i & 3) != 0);
                    if (!data)
                    {
                        failed.store(true);
                        break;
                    }
                    if (data.GetValue().ready)
                        immediate.fetch_add(1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // Has to come before the wait for the slots. A run that stopped early leaves slots without a
    // request, whose counts stay 0, and that wait would then last its full 60 seconds.
    ASSERT_FALSE(failed.load()) << "a request failed or the 60 s guard was reached";
    const Int64 resources = Statistics(cache).resourceCount;
    EXPECT_LE(resources, 16);
    // Creations cancelled before they ran drop their callbacks at the latest with the cache.
    cache = AsyncResourceCacheRef();
    // Both handles have to go, the local one and the fixture's; otherwise the cache would live on
    // and could keep waiting callbacks.
    _caches.clear();
    // Every callback ends: called once, or dropped with a cancelled creation.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            for (CallbackSlot& slot : slots)
                if (slot.calls.load() + slot.dropped.load() == 0)
                    return false;
            return true;
        },
        std::chrono::seconds(60)));
    int called = 0;
    for (CallbackSlot& slot : slots)
    {
        EXPECT_LE(slot.calls.load(), 1);
        // A sum of 2 would mean a callback reported twice. Together with the wait above, which
        // rules out 0, this leaves exactly one end for each request.
        EXPECT_EQ(slot.calls.load() + slot.dropped.load(), 1);
        called += slot.calls.load();
    }
    EXPECT_EQ(GetMaker().overlaps.load(), 0) << "two creations of one key ran at once";
    // This and the next check guard against an empty success: the run must have had callbacks that
    // were called as well as requests answered at once.
    EXPECT_GT(called, 0);
    EXPECT_GT(immediate.load(), 0);
}

// Eight threads find, use and release the entry of one key with nothing else holding it, so its
// count keeps falling to zero while others look it up. A lookup must then give a usable entry, not
// the dying one.
TEST_F(AsyncCacheStress, FindingAnEntryWhoseLastReleaseIsUnderWay)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    AsyncResourceCacheRef cache = MakeCache();
    std::atomic<bool> failed{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&]
            {
                const SharedData key = Key(1);
                for (int i = 0; i < ROUNDS && !failed.load(); ++i)
                {
                    if (std::chrono::steady_clock::now() > deadline)
                    {
                        failed.store(true);
                        break;
                    }
                    // Found, used and released at once: other threads find it while its last release runs.
                    Result<AsyncResourceCacheEntryRef> entry = cache.FindOrCreateImpl(key);
                    if (!entry)
                    {
                        failed.store(true);
                        break;
                    }
                    (void)entry.GetValue().GetCacheCreationTime();
                    (void)entry.GetValue().ObservableFreeCache((i & 7) == 0);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_FALSE(failed.load());
    // All handles are gone after the joins. An entry that failed to take its node out of the map
    // while a new one replaced it would still be counted here.
    EXPECT_EQ(Statistics(cache).entryCount, 0);
}

} // namespace
