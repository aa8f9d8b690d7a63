// The reuse cache of walker bindings: expiry and purge on a clock of the test's own, the purge timer that stops once
// the cache is empty, the refusal after the free step, and one binding taken by two walkers on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakenamespace.h"
#include "threadlist.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace walkertest;

namespace
{

std::atomic<Float64> g_now{1000.0};

Float64 TestClock()
{
    return g_now.load();
}

PidlBindingRef NewBinding()
{
    return PidlBindingRef::Adopt(new PidlBinding());
}

// The worker of the cache's queue goes to the job layer's idle pool when the queue stops; the pool is not emptied
// at the end of the process, so the suite ends its pooled threads itself.
class EndPooledThreads : public ::testing::Environment
{
public:
    void TearDown() override
    {
        (void)ReturnIdleWorkerThreads(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};
[[maybe_unused]] ::testing::Environment* const g_endPooledThreads =
    ::testing::AddGlobalTestEnvironment(new EndPooledThreads());

Bool WaitUntil(Bool (*condition)())
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Cache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        g_now = 1000.0;
        ReuseResourceCache::PrivateSetClock(&TestClock);
    }
    void TearDown() override
    {
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        ReuseResourceCache::PrivateSetClock(nullptr);
    }
    zelvotest::Started _started;
};

TEST_F(Cache, ExpiredEntriesStayUntilThePurge)
{
    const Url url = U("storage:///Phone");
    PidlBindingRef binding = NewBinding();
    ASSERT_TRUE(ReuseResourceCache::Put(url, binding));
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 1);
    // Past its lifetime, but no purge ran: still taken (and taking removes it).
    g_now = 1000.0 + ReuseResourceCache::LIFETIME + 1.0;
    EXPECT_EQ(ReuseResourceCache::Take(url).Get(), binding.Get());
    EXPECT_FALSE(ReuseResourceCache::Take(url));
    // The newest of several is taken first.
    PidlBindingRef older = NewBinding();
    PidlBindingRef newer = NewBinding();
    ASSERT_TRUE(ReuseResourceCache::Put(url, older));
    ASSERT_TRUE(ReuseResourceCache::Put(url, newer));
    EXPECT_EQ(ReuseResourceCache::Take(url).Get(), newer.Get());
    ASSERT_TRUE(ReuseResourceCache::Put(url, newer));
    // A purge before the expiry keeps them, one after removes them.
    ReuseResourceCache::Purge();
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 2);
    g_now = g_now.load() + ReuseResourceCache::LIFETIME + 1.0;
    ReuseResourceCache::Purge();
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 0);
    EXPECT_FALSE(ReuseResourceCache::Take(url));
}

TEST_F(Cache, PurgeTimerRunsWhileEntriesExist)
{
    EXPECT_FALSE(ReuseResourceCache::PrivateTimerRunning());
    ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
    ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///b"), NewBinding()));
    EXPECT_TRUE(ReuseResourceCache::PrivateTimerRunning());
    // The timer's own purge empties the cache once the entries expired, and then stops.
    g_now = 1000.0 + ReuseResourceCache::LIFETIME + 1.0;
    EXPECT_TRUE(WaitUntil([]() -> Bool { return ReuseResourceCache::PrivateEntryCount() == 0; }));
    EXPECT_TRUE(WaitUntil([]() -> Bool { return !ReuseResourceCache::PrivateTimerRunning(); }));
    // A new entry starts it again.
    ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///c"), NewBinding()));
    EXPECT_TRUE(ReuseResourceCache::PrivateTimerRunning());
}

TEST_F(Cache, NothingIsStoredAfterTheFreeStep)
{
    ReuseResourceCache::ShutDown();
    EXPECT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 0);
    EXPECT_FALSE(ReuseResourceCache::PrivateTimerRunning());
    EXPECT_FALSE(ReuseResourceCache::Take(U("storage:///a")));
}

TEST(CacheUnit, FreeStepOfTheUnitShutsTheCacheDown)
{
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
        EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 1);
    }
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 0);
    EXPECT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 0);
    zelvotest::Started again;
    ASSERT_TRUE(again.Ok());
    ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 1);
    ReuseResourceCache::ShutDown();
    ReuseResourceCache::Reopen();
}

// The free step stops a purge timer whose job has run on the queue, and leaves nothing behind.
TEST(CacheUnit, FreeStepStopsAPurgeThatRan)
{
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        g_now = 1000.0;
        ReuseResourceCache::PrivateSetClock(&TestClock);
        ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///a"), NewBinding()));
        g_now = 1000.0 + ReuseResourceCache::LIFETIME + 1.0;
        EXPECT_TRUE(WaitUntil([]() -> Bool { return ReuseResourceCache::PrivateEntryCount() == 0; }));
        ASSERT_TRUE(ReuseResourceCache::Put(U("storage:///b"), NewBinding()));
        EXPECT_TRUE(ReuseResourceCache::PrivateTimerRunning());
    }
    ReuseResourceCache::PrivateSetClock(nullptr);
    EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 0);
    EXPECT_FALSE(ReuseResourceCache::PrivateTimerRunning());
    zelvotest::Started again;
    ASSERT_TRUE(again.Ok());
}

// One binding stored once is taken by one of two racing threads only.
TEST_F(Cache, TakeHandsABindingToOneThreadOnly)
{
    const Url url = U("storage:///Phone");
    for (int round = 0; round < 200; ++round)
    {
        PidlBindingRef binding = NewBinding();
        ASSERT_TRUE(ReuseResourceCache::Put(url, binding));
        std::atomic<int> taken{0};
        zelvotest::RunTogether(2,
                               [&](int)
                               {
                                   if (ReuseResourceCache::Take(url).Get() == binding.Get())
                                       ++taken;
                               });
        EXPECT_EQ(taken.load(), 1);
    }
}

// Two walkers on two threads open the Url of one cached binding at the same time: one binds from it, the other
// walks down from the nearest cached folder (one listing); both answer FILE, and both bindings go back to the cache.
TEST_F(Cache, TwoWalkersShareOneCachedBinding)
{
    ReuseResourceCache::PrivateSetClock(nullptr);
    InstalledFake fake;
    auto folder = fake.root->Add("Phone", SHELL_ATTR_FOLDER);
    folder->Add("a.jpg", SHELL_ATTR_STREAM, "x");
    const Url url = U("storage:///Phone/a.jpg");
    auto skip = [](UInt32 attributes) -> Bool { return (attributes & SHELL_ATTR_FILESYSTEM) != 0; };
    auto directory = [](UInt32 attributes) -> Bool { return (attributes & SHELL_ATTR_FOLDER) != 0; };
    constexpr UInt32 ENUMERATION = SHELL_ENUM_FOLDERS | SHELL_ENUM_NONFOLDERS;
    constexpr UInt32 MASK = SHELL_ATTR_FOLDER | SHELL_ATTR_STREAM;
    for (int round = 0; round < 50; ++round)
    {
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        {
            PidlBrowseState first(SHELL_ROOT_DRIVES, ENUMERATION, MASK, skip, directory);
            ASSERT_TRUE(first.Open(url));
        }
        // The file and the folder on the way.
        ASSERT_EQ(ReuseResourceCache::PrivateEntryCount(), 2);
        fake.counters.enumObjects = 0;
        std::atomic<int> files{0};
        std::atomic<int> opened{0};
        zelvotest::RunTogether(2,
                               [&](int)
                               {
                                   PidlBrowseState walker(SHELL_ROOT_DRIVES, ENUMERATION, MASK, skip, directory);
                                   Result<IODETECT> detected = walker.Open(url);
                                   if (detected && detected.GetValue() == IODETECT::FILE && walker.GetStream())
                                       ++files;
                                   // Both hold their bindings until both are open.
                                   ++opened;
                                   while (opened.load() < 2)
                                       std::this_thread::yield();
                               });
        EXPECT_EQ(files.load(), 2);
        EXPECT_EQ(fake.counters.enumObjects.load(), 1);
        EXPECT_EQ(ReuseResourceCache::PrivateEntryCount(), 3);
    }
}

} // namespace
