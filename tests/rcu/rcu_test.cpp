// RCU: the epoch and the memory tick, the safe stamp with sleeping, running, stuck and woken threads, the order
// of observers, the shutdown run, threads without a stamp, and the stress test of early reclamation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../jobs/stress_support.h"
#include "corercu.h"
#include "zelvo/corethread.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/rcu.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/rcustamps.h"

using namespace zelvo;

namespace
{

// Read during static initialization, before a test can run, because the tests advance the epoch
// and one of them stores 32 in it.
const UInt64 g_epochAtStart = g_rcuEpoch.load();

// A stamp from the pool, null when none can be made.
RCUStamp* TakeStamp()
{
    // The call's result is dropped because callers test the pointer instead, which is still null
    // if no stamp was made.
    RCUStamp* stamp = nullptr;
    (void)AcquireRCUStamp(GetRCUStampPool(), &stamp);
    return stamp;
}

// Advances by 16, which keeps the low four bits clear for the flags that share a stamp's word with
// the epoch: 32 becomes 48. The update has to follow the increment, or observers queued at the old
// epoch would keep waiting.
void Tick()
{
    g_rcuEpoch.fetch_add(16);
    PrivateUpdateRCUSafeStamp();
}

// Stamps of the test, released (asleep, so holding nobody back) when it ends.
class RCUTest : public ::testing::Test
{
protected:
    RCUStamp* Stamp()
    {
        RCUStamp* stamp = TakeStamp();
        // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_NE(stamp, nullptr);
        _stamps.push_back(stamp);
        return stamp;
    }
    void TearDown() override
    {
        // The thread must let go of its stamp before the stamp goes back to the pool, where
        // another owner can take it.
        SetCurrentRCUStamp(nullptr);
        // Runs before the release because observers are queued on stamps; none should be left on a
        // stamp that is handed back.
        RunAllRCUObserversForShutdown();
        for (RCUStamp* stamp : _stamps)
            ReleaseRCUStamp(stamp);
        // Turned off again so that diagnostic lines don't reach the output captured by a later
        // test.
        g_rcuDiag = false;
    }

private:
    std::vector<RCUStamp*> _stamps;
};

// Notes the sequence in which observers run. An observer gets a single pointer, so each test
// passes a pair of recorder and number, which has to outlive the run because only its address is
// queued.
struct Recorder
{
    std::vector<int> order;
    static void Callback(void* object)
    {
        auto* entry = static_cast<std::pair<Recorder*, int>*>(object);
        entry->first->order.push_back(entry->second);
    }
};

bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(RCUEpoch, StartsAt16AndTheMemoryTickDrivesIt)
{
    EXPECT_EQ(g_epochAtStart, 16u);
    // Compares addresses, which proves that the memory tick works on this very epoch and not on a
    // copy of its value.
    EXPECT_EQ(g_memoryServices.rcuEpoch.load(), &g_rcuEpoch);
    EXPECT_EQ(g_memoryServices.updateRCUSafeStamp.load(), &PrivateUpdateRCUSafeStamp);
}

TEST_F(RCUTest, AllAsleepSafeIsTheEpochAndObserversRunInOrder)
{
    RCUStamp* stamp = Stamp();
    // AddObserver queues on the calling thread's current stamp; without one the thread is reported
    // as not supporting RCU.
    SetCurrentRCUStamp(stamp);
    Recorder recorder;
    std::pair<Recorder*, int> first{&recorder, 1}, second{&recorder, 2};
    RCUInterface::AddObserver(&first, &Recorder::Callback);
    RCUInterface::AddObserver(&second, &Recorder::Callback);
    RCUMarkAsleep(stamp);
    Tick();
    // No stamp holds the epoch back when all are asleep. Observers queued at 32, for example, see
    // a safe stamp of 48 after the tick and run.
    EXPECT_EQ(GetRCUSafeStamp(), g_rcuEpoch.load());
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2}));
}

TEST_F(RCUTest, ObserverQueuedAtTheCurrentEpochWaitsForTheNextUpdate)
{
    RCUStamp* stamp = Stamp();
    SetCurrentRCUStamp(stamp);
    Recorder recorder;
    std::pair<Recorder*, int> entry{&recorder, 1};
    RCUMarkAsleep(stamp);
    RCUInterface::AddObserver(&entry, &Recorder::Callback);
    // Updates without advancing, so the safe stamp only equals the observer's epoch. That is not
    // enough: it must be greater, which the Tick below brings about.
    PrivateUpdateRCUSafeStamp();
    EXPECT_TRUE(recorder.order.empty());
    Tick();
    EXPECT_EQ(recorder.order.size(), 1u);
}

TEST_F(RCUTest, StuckThreadHoldsTheSafeStampAndIsNamed)
{
    // A fixed epoch makes the expected safe stamp and the number in the diagnostic line exact.
    g_rcuEpoch.store(32);
    RCUStamp* stuck = Stamp();
    // A made-up address that serves only to be recognized in the output.
    stuck->thread.store(reinterpret_cast<CoreThread*>(UIntPtr(0xAB12)));
    RCUMarkRunning(stuck);
    g_rcuDiag = true;
    zelvotest::OutputCapture capture;
    PrivateUpdateRCUSafeStamp();
    // The epoch climbs from 32 to 352 in twenty steps, while the running stamp stays at 32 and
    // holds the safe stamp there.
    for (int i = 0; i < 20; ++i)
    {
        Tick();
        EXPECT_EQ(GetRCUSafeStamp(), 32u) << "update " << i;
    }
    int stuckLines = 0;
    for (const std::string& line : zelvotest::OutputCapture::Lines())
        if (line == "RCU: stuck stamp 32 thread 0x000000000000AB12")
            ++stuckLines;
    EXPECT_EQ(stuckLines, 2) << "every tenth stuck update names the thread";
    // Put to sleep so that it no longer holds back the safe stamp.
    RCUMarkAsleep(stuck);
}

TEST_F(RCUTest, NewSafeStampIsReported)
{
    RCUStamp* stamp = Stamp();
    RCUMarkAsleep(stamp);
    g_rcuDiag = true;
    zelvotest::OutputCapture capture;
    Tick();
    // Checks the fixed part of the line only, as the number depends on how far earlier tests moved
    // the epoch.
    EXPECT_TRUE(Contains(zelvotest::OutputCapture::Lines(), "RCU: new safe stamp "));
}

TEST_F(RCUTest, WakingWhileSeenAsleepNeedsOneMoreAttempt)
{
    RCUStamp* stamp = Stamp();
    RCUMarkAsleep(stamp);
    PrivateUpdateRCUSafeStamp();
    // The update itself sets this flag on a sleeping stamp, and waking then has to deal with a
    // word that has changed.
    EXPECT_EQ(stamp->word.load() & RCU_FLAG_BITS, RCU_SEEN_ASLEEP);
    g_rcuDiag = true;
    zelvotest::OutputCapture capture;
    // The return value counts the extra attempts: one after an update has seen the sleeper, none
    // below, where no update runs between sleeping and waking.
    EXPECT_EQ(RCUMarkAwake(stamp), 1);
    EXPECT_EQ(stamp->word.load(), g_rcuEpoch.load() | RCU_AWAKE);
    EXPECT_TRUE(Contains(zelvotest::OutputCapture::Lines(), "RCU: wake up delayed 1 loops"));
    // Not seen asleep: no extra attempt.
    RCUMarkAsleep(stamp);
    EXPECT_EQ(RCUMarkAwake(stamp), 0);
}

TEST_F(RCUTest, WokenThreadHoldsItsEpochUntilItRuns)
{
    RCUStamp* woken = Stamp();
    RCUStamp* other = Stamp();
    // The observer goes to a sleeping stamp, so that the woken one alone can delay it.
    SetCurrentRCUStamp(other);
    RCUMarkAsleep(other);
    RCUMarkAsleep(woken);
    (void)RCUMarkAwake(woken); // e | 2
    Recorder recorder;
    std::pair<Recorder*, int> entry{&recorder, 1};
    RCUInterface::AddObserver(&entry, &Recorder::Callback); // queued at e
    Tick();
    EXPECT_TRUE(recorder.order.empty()) << "the woken thread may still read what was current at e";
    // Takes up the current epoch. With e at 48, the woken stamp kept the safe stamp at 48 through
    // the first tick; now it stands at 64, so the next update passes 48 and the observer runs.
    RCUMarkRunning(woken);
    Tick();
    EXPECT_EQ(recorder.order.size(), 1u);
    RCUMarkAsleep(woken);
}

TEST_F(RCUTest, ShutdownRunsEverythingLeft)
{
    RCUStamp* stamp = Stamp();
    SetCurrentRCUStamp(stamp);
    // A running stamp holds its own observer back: the tick leaves the safe stamp at the epoch
    // where the observer was queued.
    RCUMarkRunning(stamp);
    Recorder recorder;
    std::pair<Recorder*, int> entry{&recorder, 1};
    RCUInterface::AddObserver(&entry, &Recorder::Callback);
    Tick();
    EXPECT_TRUE(recorder.order.empty());
    // Ignores the safe stamp and runs the observer although the stamp is still marked as running.
    RunAllRCUObserversForShutdown();
    EXPECT_EQ(recorder.order.size(), 1u);
    RCUMarkAsleep(stamp);
}

TEST_F(RCUTest, ThreadWithoutStampSaysSoOnceAndIsStillReclaimed)
{
    Recorder recorder;
    std::pair<Recorder*, int> first{&recorder, 1}, second{&recorder, 2};
    std::vector<std::string> lines;
    // Joined at once, so lines is complete when it is read, and the observers have to survive the
    // end of the thread that queued them.
    std::thread(
        [&]
        {
            zelvotest::OutputCapture capture;
            RCUInterface::AddObserver(&first, &Recorder::Callback);
            RCUInterface::AddObserver(&second, &Recorder::Callback);
            lines = zelvotest::OutputCapture::Lines();
        })
        .join();
    // Two observers were added but the message came once.
    EXPECT_EQ(lines, (std::vector<std::string>{"Thread does not support RCU"}));
    PrivateUpdateRCUSafeStamp();
    EXPECT_TRUE(recorder.order.empty()) << "never in the update of its own epoch";
    Tick();
    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2}));
}

TEST_F(RCUTest, ThreadStampIsOwnedAsleepAndNoMemoryEndsTheRetries)
{
    // An invented address that is only stored and compared.
    auto* record = reinterpret_cast<CoreThread*>(UIntPtr(0xC0DE0));
    RCUStamp* stamp = AcquireThreadRCUStamp(GetRCUStampPool(), record);
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(stamp->thread.load(), record);
    // Starting asleep keeps a thread that has not run yet from holding back the safe stamp.
    EXPECT_EQ(stamp->word.load(), g_rcuEpoch.load() | RCU_ASLEEP);
    ReleaseRCUStamp(stamp);
    {
        // Stamps are unavailable only within this block; the acquisition after it must succeed
        // again.
        zelvotest::NoRCUStamps none;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(AcquireThreadRCUStamp(GetRCUStampPool(), record), nullptr) << "bounded, not for ever";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    RCUStamp* again = AcquireThreadRCUStamp(GetRCUStampPool(), record);
    EXPECT_NE(again, nullptr) << "memory back, stamps back";
    ReleaseRCUStamp(again);
}

TEST_F(RCUTest, FreeingThePoolRunsWhatIsLeftAndWaitsForStampsStillOut)
{
    // Taken directly and not through Stamp(), because the test releases it itself and TearDown
    // must not release it a second time.
    RCUStamp* held = TakeStamp();
    ASSERT_NE(held, nullptr);
    SetCurrentRCUStamp(held);
    // Keeps the observer from becoming due, so only the shutdown run inside FreeRCUStampPool can
    // explain that it ran.
    RCUMarkRunning(held);
    Recorder recorder;
    std::pair<Recorder*, int> entry{&recorder, 1};
    RCUInterface::AddObserver(&entry, &Recorder::Callback);
    SetCurrentRCUStamp(nullptr);
    EXPECT_FALSE(FreeRCUStampPool()) << "a stamp is still out";
    EXPECT_EQ(recorder.order.size(), 1u) << "the shutdown run came first";
    EXPECT_GT(GetRCUStampCounts().made, 0);
    ReleaseRCUStamp(held);
    EXPECT_TRUE(FreeRCUStampPool());
    EXPECT_EQ(GetRCUStampCounts().made, 0);
    EXPECT_EQ(GetRCUStampCounts().free, 0);
    RCUStamp* fresh = Stamp();
    EXPECT_NE(fresh, nullptr) << "the pool grows again after it was freed";
    // Exactly one, since the pool was emptied and counts from zero again.
    EXPECT_EQ(GetRCUStampCounts().made, 1);
}

// The registries hand erased entries to RCU while the thread layer runs; the hook says whether it took one.
TEST_F(RCUTest, RegistryEpochServiceQueuesWhileOpen)
{
    EXPECT_EQ(g_registryHooks.addEpochObserver.load(), &AddRCUEpochObserver);
    RCUStamp* stamp = Stamp();
    SetCurrentRCUStamp(stamp);
    RCUMarkAsleep(stamp);
    Recorder recorder;
    std::pair<Recorder*, int> before{&recorder, 1}, open{&recorder, 2}, after{&recorder, 3};
    // The hook takes the callback first and the object second, the reverse of AddObserver. False
    // means that the entry was not queued and stays with the caller.
    EXPECT_FALSE(g_registryHooks.addEpochObserver.load()(&Recorder::Callback, &before)) << "the layer is down";
    SetRCUEpochObserversOpen(true);
    EXPECT_TRUE(g_registryHooks.addEpochObserver.load()(&Recorder::Callback, &open));
    SetRCUEpochObserversOpen(false);
    EXPECT_FALSE(g_registryHooks.addEpochObserver.load()(&Recorder::Callback, &after));
    Tick();
    // Closing affects new entries only: the one accepted while open still runs, and the two
    // refused ones never do.
    EXPECT_EQ(recorder.order, (std::vector<int>{2}));
}

// Readers keep a pointer across epochs while a writer retires the blocks it replaces through RCU and the
// updater ticks; no block is freed while a reader may hold it.
TEST(RCUStress, NoEarlyReclaim)
{
    constexpr int READERS = 4;
    // Marks a live block. The observer overwrites it with 0 before deleting, so a reader that
    // still holds the block can notice.
    constexpr UInt64 ALIVE = 0x5AFE5AFE5AFE5AFEull;
    const int replacements = 100000 / zelvotest::STRESS_SCALE;
    struct Block
    {
        std::atomic<UInt64> magic{ALIVE};
        int value = 0;
    };
    std::atomic<Block*> shared{new Block};
    std::atomic<bool> stop{false};
    std::atomic<long> badReads{0};
    zelvotest::StressDeadline deadline;
    std::vector<std::thread> threads;
    for (int r = 0; r < READERS; ++r)
        threads.emplace_back(
            [&]
            {
                RCUStamp* stamp = TakeStamp();
                ASSERT_NE(stamp, nullptr);
                while (!stop.load(std::memory_order_acquire))
                {
                    // Announces the current epoch before loading the pointer and thereby gives up
                    // the block of the previous round. Loading first would leave the pointer
                    // unprotected until the announcement.
                    RCUMarkRunning(stamp);
                    Block* held = shared.load(std::memory_order_seq_cst);
                    // Holds the block across several epoch ticks.
                    for (int i = 0; i < 50; ++i)
                    {
                        if (held->magic.load(std::memory_order_relaxed) != ALIVE)
                            badReads.fetch_add(1);
                        std::this_thread::yield();
                    }
                }
                ReleaseRCUStamp(stamp);
            });
    threads.emplace_back(
        [&]
        {
            while (!stop.load(std::memory_order_acquire))
            {
                Tick();
                std::this_thread::yield();
            }
        });
    RCUStamp* writer = TakeStamp();
    ASSERT_NE(writer, nullptr);
    SetCurrentRCUStamp(writer);
    for (int i = 0; i < replacements && !deadline.Passed(); ++i)
    {
        // Renewed in each round; otherwise the writer's own stamp would pin the safe stamp at its
        // first epoch and no block could be reclaimed while it runs.
        RCUMarkRunning(writer);
        // The block is replaced before it is queued, so a reader that arrives later finds the new
        // one and only earlier readers have to be waited for.
        Block* old = shared.exchange(new Block, std::memory_order_seq_cst);
        RCUInterface::AddObserver(old,
                                  [](void* object)
                                  {
                                      auto* block = static_cast<Block*>(object);
                                      block->magic.store(0, std::memory_order_relaxed);
                                      delete block;
                                  });
        (void)RunRCUObservers(GetRCUStampPool(), &writer->observers, GetRCUSafeStamp());
    }
    // Must come before the joins, because the readers and the ticking thread loop until they see
    // it.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    SetCurrentRCUStamp(nullptr);
    ReleaseRCUStamp(writer);
    // All readers have ended, so the remaining blocks can be freed whatever the safe stamp is.
    RunAllRCUObserversForShutdown();
    // The last block was never replaced and so never queued, which leaves its deletion to the
    // test.
    delete shared.load();
    // Running out of time ends the writer's loop early and counts as a failure, not as a shorter
    // pass.
    EXPECT_FALSE(deadline.Passed());
    EXPECT_EQ(badReads.load(), 0);
}

} // namespace
