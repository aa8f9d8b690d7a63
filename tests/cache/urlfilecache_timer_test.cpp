// The Url file cache's own timer: its sweep every 2 s drops an unused entry and stops the timer, and the next copy
// starts one again. Apart from the other cache tests, because the sweep then runs on the cache's queue thread.
#define URLFILECACHE_TIMER_TEST 1
#include "urlfilecache_test.cpp"

TEST_F(UrlFileCacheTest, TheTimersSweepDropsAnUnusedEntryAndStopsItself)
{
    Fs().AddFile("timed.txt", "t");
    Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(MemUrl("timed.txt"), Seconds(0));
    ASSERT_TRUE(entry);
    const std::string path = SystemPathOf(entry.GetValue().GetCacheUrl());
    entry.GetValue().Reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((PrivateUrlFileCacheCount() != 0 || PrivateUrlFileCacheHasTimer()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PrivateUrlFileCacheCount(), 0) << "the sweep every 2 s took it";
    EXPECT_FALSE(PrivateUrlFileCacheHasTimer());
    struct stat info = {};
    EXPECT_NE(stat(path.c_str(), &info), 0);
    // And a timer again for the next copy, which is swept the same way.
    Result<UrlFileCacheEntry> again = UrlFileCache::FindOrCreateUrl(MemUrl("timed.txt"), Seconds(0));
    ASSERT_TRUE(again);
    EXPECT_TRUE(PrivateUrlFileCacheHasTimer());
    again.GetValue().Reset();
    while (PrivateUrlFileCacheHasTimer() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(PrivateUrlFileCacheHasTimer());
}

