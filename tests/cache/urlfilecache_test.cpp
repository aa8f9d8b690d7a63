// The Url file cache: which Urls need no copy, the copy into the temporary folder, one copy for racing requests,
// remembered failures until a flush, the sweep and the timer, a flush while the copy runs, deletions that do not
// hold up the cache, undeletable copies, and the shutdown.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../io/io_support.h"
#include "../io/memscheme.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/objectsystem.h"
#include "zelvo/urlfile_cache.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using memtest::Fs;
using memtest::MemUrl;

namespace
{

TimeValue Seconds(Float64 value)
{
    return TimeValue{value};
}

// A gate threads wait at until it opens.
struct Gate
{
    // The mutex guards both open and arrived. Waiting threads and the test share one condition
    // variable, so each change wakes all of them and each checks its own condition.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;

    // Counts the caller as arrived before it blocks, so the test can tell that a thread has
    // reached this point. After 60 seconds the caller goes on even if the gate is still shut,
    // which keeps a failed test from hanging.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    // False means that fewer than count threads had come after 60 seconds. Arrivals are not taken
    // back when a thread leaves.
    bool WaitForArrivals(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= count; });
    }
    // The gate stays open: a thread that arrives later finds the condition met and passes at once.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Counts the captured lines that contain the text anywhere, each line once. The tests that call it
// are left out when URLFILECACHE_TIMER_TEST is defined, hence the attribute.
[[maybe_unused]] int CountLines(const std::string& start)
{
    int count = 0;
    for (const std::string& line : zelvotest::OutputCapture::Lines())
        if (line.find(start) != std::string::npos)
            ++count;
    return count;
}

// Gives an empty string when the Url has no path in the system.
std::string SystemPathOf(const Url& url)
{
    Result<String> path = url.GetSystemPath();
    return path ? zelvotest::Utf8(path.GetValue()) : std::string();
}

// The object system runs for the whole suite, and the cache with it, so entries would carry over
// from one test to the next. Each test gets an empty "mem" file system for its sources and a
// temporary folder of its own for the copies. It has to flush whatever the sweep in TearDown would
// leave: failed sources and entries whose keep time still runs.
class UrlFileCacheTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StartObjectSystem()); }
    static void TearDownTestSuite() { ShutdownObjectSystem(); }
    void SetUp() override
    {
        Fs().Clear();
        _mem = memtest::RegisterMemHandler();
        ASSERT_TRUE(_temp.Ok());
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, _temp.Root().c_str()));
    }
    void TearDown() override
    {
        // Sweeps first, while the folder that holds the copies is still there, because dropping an
        // entry deletes its file.
        PrivateSweepUrlFileCache();
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, nullptr));
        Fs().Clear();
    }

    RegistrationHandle _mem;
    iotest::TempFolder _temp{"zelvo-cachetest"};
};

} // namespace

#ifndef URLFILECACHE_TIMER_TEST

TEST_F(UrlFileCacheTest, OnlyFileAndNetworkUrlsAreAccessible)
{
    struct Row
    {
        Id scheme;
        bool accessible;
    } rows[] = {{Id::FromLiteral("file"), true},
                {Id::FromLiteral("network"), true},
                {Id::FromLiteral("mem"), false},
                {Id::FromLiteral("storage"), false},
                {Id{}, false}};
    for (const Row& row : rows)
    {
        Url url;
        // False only for the last row, whose Url stays entirely empty: no scheme and no path.
        if (row.accessible || row.scheme != Id{})
        {
            ASSERT_TRUE(url.SetScheme(row.scheme));
            ASSERT_TRUE(url.SetPath(zelvotest::Str("a/b"), false));
        }
        EXPECT_EQ(UrlFileCache::IsAccessible(url), row.accessible) << zelvotest::Utf8(url.ToString());
    }
}

TEST_F(UrlFileCacheTest, TheCopyLiesInTheTemporaryFolderUnderAUuidWithTheSourcesSuffix)
{
    Fs().AddFile("pics/a.png", "PNG bytes");
    const Url source = MemUrl("pics/a.png");
    zelvotest::OutputCapture capture;
    Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(source, Seconds(60));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry.GetValue().GetSourceUrl() == source);
    const Url cache = entry.GetValue().GetCacheUrl();
    const std::string path = SystemPathOf(cache);
    ASSERT_EQ(path.rfind(_temp.Root() + "/", 0), 0u) << path;
    const std::string name = path.substr(_temp.Root().size() + 1);
    // A UUID as text has 36 characters, the first hyphen at index 8, and ".png" adds 4.
    EXPECT_EQ(name.size(), 36u + 4u) << name;
    EXPECT_EQ(name.substr(36), ".png");
    EXPECT_EQ(name[8], '-');
    EXPECT_EQ(_temp.Read(name), "PNG bytes");
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask leaves only the permission bits. The copy can be read and written by its owner and
    // nobody else, whatever the source allowed.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(CountLines("Creating File Cache: "), 1);
    EXPECT_TRUE(PrivateUrlFileCacheHasTimer()) << "the first creation starts the sweep timer";
    // The same source again: the same entry, no new copy.
    Result<UrlFileCacheEntry> again = UrlFileCache::FindOrCreateUrl(MemUrl("pics/a.png"), Seconds(0));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue().GetPointer(), entry.GetValue().GetPointer());
    EXPECT_EQ(Fs().inputOpens, 1);
    // Flushed and released by every holder: the file goes.
    EXPECT_TRUE(UrlFileCache::FlushCache(source));
    EXPECT_EQ(PrivateUrlFileCacheCount(), 0);
    EXPECT_EQ(stat(path.c_str(), &info), 0) << "still held";
    entry.GetValue().Reset();
    again.GetValue().Reset();
    EXPECT_NE(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(UrlFileCache::FlushCache(MemUrl("never/cached"))) << "an uncached Url flushes fine";
}

TEST_F(UrlFileCacheTest, TwoThreadsAskingAtOnceShareOneCopy)
{
    Fs().AddFile("pics/a.png", "PNG bytes");
    // The pause keeps the first copy running long enough for the other thread to ask while it is
    // still being made.
    Fs().onOpenInput = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    zelvotest::OutputCapture capture;
    // Each thread writes only its own slot, so no lock is needed. The addresses are only compared
    // after the threads have ended, not followed.
    void* entries[2] = {};
    zelvotest::RunTogether(2,
                           [&](int t)
                           {
                               Result<UrlFileCacheEntry> entry =
                                   UrlFileCache::FindOrCreateUrl(MemUrl("pics/a.png"), Seconds(0));
                               entries[t] = entry ? entry.GetValue().GetPointer() : nullptr;
                           });
    EXPECT_NE(entries[0], nullptr);
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_EQ(Fs().inputOpens, 1);
    EXPECT_EQ(CountLines("Creating File Cache: "), 1);
    EXPECT_TRUE(UrlFileCache::FlushCache(MemUrl("pics/a.png")));
}

TEST_F(UrlFileCacheTest, AFailedCopyIsRememberedUntilFlushed)
{
    std::atomic<int> attempts{0};
    // The hook runs on each attempt to open a source, also when the file does not exist, so it
    // counts failed copies too.
    Fs().onOpenInput = [&](const std::string&) { ++attempts; };
    const Url source = MemUrl("missing.jpg");
    Result<UrlFileCacheEntry> first = UrlFileCache::FindOrCreateUrl(source, Seconds(0));
    ASSERT_FALSE(first);
    Result<UrlFileCacheEntry> second = UrlFileCache::FindOrCreateUrl(source, Seconds(0));
    ASSERT_FALSE(second);
    EXPECT_EQ(GetErrorKind(second.GetError()), GetErrorKind(first.GetError()));
    EXPECT_STREQ(GetErrorMessage(second.GetError()), GetErrorMessage(first.GetError()));
    EXPECT_EQ(attempts.load(), 1) << "the error is answered without a new copy";
    PrivateSweepUrlFileCache();
    EXPECT_EQ(PrivateUrlFileCacheCount(), 1) << "the sweep leaves failed sources";
    // Adding the file would not be enough by itself, since the remembered error would still be the
    // answer. The flush forgets it, and the next request makes the second attempt.
    ASSERT_TRUE(UrlFileCache::FlushCache(source));
    Fs().AddFile("missing.jpg", "now here");
    Result<UrlFileCacheEntry> third = UrlFileCache::FindOrCreateUrl(source, Seconds(0));
    ASSERT_TRUE(third);
    EXPECT_EQ(attempts.load(), 2);
    // The empty Url: the copy's error, remembered like any other.
    Result<UrlFileCacheEntry> empty = UrlFileCache::FindOrCreateUrl(Url(), Seconds(0));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(UrlFileCache::FindOrCreateUrl(Url(), Seconds(0)));
    // Failed sources outlive every sweep, so without this flush the empty Url would still be
    // counted in the next test.
    EXPECT_TRUE(UrlFileCache::FlushCache(Url()));
    EXPECT_TRUE(UrlFileCache::FlushCache(source));
}

TEST_F(UrlFileCacheTest, TheSweepDropsUnusedEntriesAfterTheirKeepTime)
{
    Fs().AddFile("a.txt", "a");
    Fs().AddFile("b.txt", "b");
    // Keep time 0, released by its caller: gone after the next sweep, with its file.
    Result<UrlFileCacheEntry> dropped = UrlFileCache::FindOrCreateUrl(MemUrl("a.txt"), Seconds(0));
    ASSERT_TRUE(dropped);
    const std::string droppedPath = SystemPathOf(dropped.GetValue().GetCacheUrl());
    dropped.GetValue().Reset();
    // Held: survives every sweep; its keep time counts from the last sweep that saw it held.
    Result<UrlFileCacheEntry> held = UrlFileCache::FindOrCreateUrl(MemUrl("b.txt"), Seconds(0.3));
    ASSERT_TRUE(held);
    const std::string heldPath = SystemPathOf(held.GetValue().GetCacheUrl());
    struct stat info = {};
    for (int sweep = 0; sweep < 3; ++sweep)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        PrivateSweepUrlFileCache();
        // From the first sweep on only b.txt is left, because a.txt was released with no keep
        // time.
        EXPECT_EQ(PrivateUrlFileCacheCount(), 1) << sweep;
    }
    EXPECT_NE(stat(droppedPath.c_str(), &info), 0) << "the dropped copy's file is gone";
    EXPECT_EQ(stat(heldPath.c_str(), &info), 0);
    held.GetValue().Reset();
    PrivateSweepUrlFileCache();
    EXPECT_EQ(PrivateUrlFileCacheCount(), 1) << "less than its keep time since the last sweep that saw it held";
    EXPECT_TRUE(PrivateUrlFileCacheHasTimer());
    // 350 milliseconds are more than the keep time of 300, and nobody holds the entry any more, so
    // this time it goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    PrivateSweepUrlFileCache();
    EXPECT_EQ(PrivateUrlFileCacheCount(), 0);
    EXPECT_NE(stat(heldPath.c_str(), &info), 0);
    EXPECT_FALSE(PrivateUrlFileCacheHasTimer()) << "the last expiry stops the timer";
    // A new request starts a timer again.
    Result<UrlFileCacheEntry> next = UrlFileCache::FindOrCreateUrl(MemUrl("a.txt"), Seconds(0));
    ASSERT_TRUE(next);
    EXPECT_TRUE(PrivateUrlFileCacheHasTimer());
    next.GetValue().Reset();
    PrivateSweepUrlFileCache();
    EXPECT_FALSE(PrivateUrlFileCacheHasTimer());
}

TEST_F(UrlFileCacheTest, AFlushWhileTheCopyRunsLeavesCreatorAndWaitersWhole)
{
    Fs().AddFile("slow.bin", "slow bytes");
    Gate gate;
    // Stops the creator in the middle of its copy, so that the flush is certain to meet an entry
    // still being made.
    Fs().onOpenInput = [&](const std::string&) { gate.Wait(); };
    const Url source = MemUrl("slow.bin");
    // Slot 0 belongs to the creator, slots 1 and 2 to the waiters.
    void* entries[3] = {};
    std::thread creator(
        [&]
        {
            Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(source, Seconds(0));
            entries[0] = entry ? entry.GetValue().GetPointer() : nullptr;
        });
    // The waiters start only when the creator is known to be in its copy, which fixes who creates
    // and who waits.
    ASSERT_TRUE(gate.WaitForArrivals(1));
    std::thread waiters[2];
    for (int w = 0; w < 2; ++w)
        waiters[w] = std::thread(
            [&, w]
            {
                Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(source, Seconds(0));
                entries[w + 1] = entry ? entry.GetValue().GetPointer() : nullptr;
            });
    // Waiters do not pass the gate, so nothing announces them. The pause gives them time to join
    // the running creation before the flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(UrlFileCache::FlushCache(source));
    EXPECT_EQ(PrivateUrlFileCacheCount(), 1) << "a node in creation stays until its copy ends";
    gate.Open();
    creator.join();
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_NE(entries[0], nullptr);
    // The waiters get the creator's entry although the flush came before the copy was done; they
    // are not sent to make a second one, as the single open below confirms.
    EXPECT_EQ(entries[1], entries[0]);
    EXPECT_EQ(entries[2], entries[0]);
    EXPECT_EQ(PrivateUrlFileCacheCount(), 0) << "the creator removed the flushed node";
    EXPECT_EQ(Fs().inputOpens, 1);
}

namespace
{

// Answers only for the temporary folder; every other kind of folder still comes from the default.
Result<Url> MemTempFolder(APPLICATION_URLTYPE kind)
{
    if (kind == APPLICATION_URLTYPE::TEMP_DIR)
        return MemUrl("tmp");
    return KernelFolderHookDefaults::GetFolderUrl(kind);
}

// The cache's copies in the "mem" scheme while it lives.
struct MemTemporaryFolder
{
    // The exchange installs the new hook and keeps the earlier one in a single step, and the
    // destructor puts that one back. With the copies in "mem", a test can hold up a deletion or
    // make it fail through the hooks of that file system.
    KernelFolderHooks::GetFolderUrlFn previous = g_kernelFolderHooks.getFolderUrl.exchange(&MemTempFolder);
    ~MemTemporaryFolder() { g_kernelFolderHooks.getFolderUrl.store(previous); }
};

} // namespace

TEST_F(UrlFileCacheTest, ADeletionByTheSweepDoesNotHoldUpTheCache)
{
    MemTemporaryFolder memTemp;
    Fs().AddFile("one.txt", "1");
    Fs().AddFile("two.txt", "2");
    Result<UrlFileCacheEntry> one = UrlFileCache::FindOrCreateUrl(MemUrl("one.txt"), Seconds(0));
    ASSERT_TRUE(one);
    // Makes sure the redirection took effect; otherwise the copy would lie on disk and the delete
    // hook below would not be reached.
    ASSERT_EQ(zelvotest::Utf8(one.GetValue().GetCacheUrl().GetPath()).rfind("tmp/", 0), 0u);
    // The entry stays in the cache but has no keep time, so the next sweep drops it and deletes
    // its copy.
    one.GetValue().Reset();
    Gate gate;
    Fs().onDelete = [&](const std::string&) { gate.Wait(); };
    // The sweep runs on its own thread because it will stand at the gate, inside the deletion,
    // until the test opens it.
    std::thread sweeper([] { PrivateSweepUrlFileCache(); });
    ASSERT_TRUE(gate.WaitForArrivals(1)) << "the sweep's release deletes the copy";
    // The deletion blocks; the cache serves another source meanwhile.
    Result<UrlFileCacheEntry> two = UrlFileCache::FindOrCreateUrl(MemUrl("two.txt"), Seconds(60));
    EXPECT_TRUE(two);
    gate.Open();
    sweeper.join();
    // The hook refers to the gate on this function's stack, so it is removed before the gate is
    // gone and TearDown sweeps again.
    Fs().onDelete = nullptr;
    // With a keep time of 60 seconds this entry would survive the sweep in TearDown.
    EXPECT_TRUE(UrlFileCache::FlushCache(MemUrl("two.txt")));
}

TEST_F(UrlFileCacheTest, ACopyThatCannotBeDeletedIsReported)
{
    MemTemporaryFolder memTemp;
    Fs().AddFile("keep.txt", "k");
    Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(MemUrl("keep.txt"), Seconds(0));
    ASSERT_TRUE(entry);
    {
        std::lock_guard<std::mutex> lock(Fs().lock);
        Fs().failDelete = zelvotest::Utf8(entry.GetValue().GetCacheUrl().GetPath());
    }
    zelvotest::OutputCapture capture;
    // The flush succeeds because the entry is still held and nothing is deleted yet. The deletion
    // comes with the release after it, which has no result to return, so the failure can only be
    // reported in the output.
    EXPECT_TRUE(UrlFileCache::FlushCache(MemUrl("keep.txt")));
    entry.GetValue().Reset();
    EXPECT_EQ(CountLines("Error deleting file: "), 1);
    EXPECT_EQ(CountLines("(cache file from: mem:"), 1);
}

// Starts and stops the object system itself, because the shutdown is what is tested; the fixture
// above would stop it only after its last test.
TEST(UrlFileCacheShutdown, DeletesTheCopiesNobodyHoldsAndStopsTheTimer)
{
    iotest::TempFolder temp("zelvo-cacheshutdown");
    ASSERT_TRUE(temp.Ok());
    // Declared outside the block so that the file can be looked for after the shutdown.
    std::string path;
    {
        ASSERT_TRUE(StartObjectSystem());
        RegistrationHandle mem = memtest::RegisterMemHandler();
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, temp.Root().c_str()));
        Fs().AddFile("left.txt", "left");
        // With 600 seconds to keep, no sweep would drop the entry during the test. If the file is
        // gone afterwards, the shutdown deleted it.
        Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(MemUrl("left.txt"), Seconds(600));
        ASSERT_TRUE(entry);
        path = SystemPathOf(entry.GetValue().GetCacheUrl());
        // Leaves the cache as the only holder of the entry.
        entry.GetValue().Reset();
        EXPECT_TRUE(PrivateUrlFileCacheHasTimer());
        // The folder setting and the "mem" handler are taken back before the shutdown. The copy
        // must still be deleted, at the place it was given when it was made.
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, nullptr));
        mem.Reset();
        ShutdownObjectSystem();
    }
    struct stat info = {};
    EXPECT_NE(stat(path.c_str(), &info), 0) << path;
    // The timer and the count can still be asked for after the shutdown, and they answer as for an
    // empty cache.
    EXPECT_FALSE(PrivateUrlFileCacheHasTimer());
    EXPECT_EQ(PrivateUrlFileCacheCount(), 0);
    Fs().Clear();
}

TEST_F(UrlFileCacheTest, TheEntriesHaveAStaticDataType)
{
    const DataTypeImpl* type = UrlFileCacheEntryType();
    EXPECT_STREQ(type->_id.GetText(), "net.zelvo.interface.urlfilecacheentry");
}

#endif
