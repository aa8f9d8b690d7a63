// Races of the scheduling code, each bounded by a count and a 60 s guard: the owner and a thief meeting on a
// deque's last job, and wake-ups of workers that go to sleep between single jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "jobtest_support.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

// The counts the tests are asked for; under a sanitizer a sixteenth of them.
constexpr int DIVISOR = STRESS_SCALE == 1 ? 1 : 16;

class DequeStress : public JobLayerTest
{
};

class WakeStress : public JobLayerTest
{
};

TEST_F(DequeStress, OwnerVsThiefLastJob)
{
    StartLayer(1);
    constexpr int ROUNDS = 1000000 / DIVISOR;
    StressDeadline deadline;
    LocalDeque deque;
    deque.buffer = static_cast<JobInterfacePart**>(HookAlloc(256 * Int(sizeof(void*)), true, nullptr));
    deque.capacity = 256;
    std::atomic<int> round{-1};
    std::atomic<int> thiefDone{-1};
    std::atomic<int> thiefWins{0};
    std::atomic<bool> stop{false};
    std::thread thief(
        [&]
        {
            int seen = -1;
            while (!stop.load(std::memory_order_relaxed))
            {
                int now = round.load(std::memory_order_acquire);
                if (now == seen)
                    continue;
                seen = now;
                JobInterfacePart* job = nullptr;
                // The try-lock may fail while the owner holds the lock: then the owner has it.
                if (StealLocalTop(&deque, &job))
                    thiefWins.fetch_add(1, std::memory_order_relaxed);
                thiefDone.store(now, std::memory_order_release);
            }
        });
    int ownerWins = 0;
    int both = 0;
    int neither = 0;
    auto* job = reinterpret_cast<JobInterfacePart*>(UIntPtr(0x1000));
    for (int r = 0; r < ROUNDS && !deadline.Passed(); ++r)
    {
        ASSERT_TRUE(CoreThreadContext::PushLocal(&deque, job));
        int before = thiefWins.load(std::memory_order_relaxed);
        round.store(r, std::memory_order_release);
        // Every 64th round the thief goes first, so that a loaded machine, where the owner may win every race,
        // still shows a steal; the other rounds race.
        if (r % 64 == 0)
        {
            while (thiefDone.load(std::memory_order_acquire) != r && !deadline.Passed())
            {
            }
        }
        JobInterfacePart* taken = nullptr;
        bool owner = PopLocalBottom(&deque, &taken);
        while (thiefDone.load(std::memory_order_acquire) != r && !deadline.Passed())
        {
        }
        bool thiefGot = thiefWins.load(std::memory_order_relaxed) != before;
        ownerWins += owner;
        both += owner && thiefGot;
        // A thief that lost its try-lock leaves the job: the owner then pops it afterwards.
        if (!owner && !thiefGot)
        {
            owner = PopLocalBottom(&deque, &taken);
            neither += !owner;
        }
        ASSERT_EQ(deque.bottom.load() - deque.top.load(), 0) << "round " << r;
    }
    stop.store(true);
    thief.join();
    EXPECT_FALSE(deadline.Passed()) << "the 60 s guard";
    EXPECT_EQ(both, 0) << "both sides got the job";
    EXPECT_EQ(neither, 0) << "the job was lost";
    EXPECT_GT(thiefWins.load(), 0);
    EXPECT_GT(ownerWins, 0);
    HookFree(deque.buffer);
}

TEST_F(WakeStress, NoLostWakeupSleepRace)
{
    StartLayer(4);
    constexpr int JOBS = 100000 / DIVISOR;
    StressDeadline deadline;
    std::mt19937 random(27);
    std::uniform_int_distribution<int> pause(0, 50);
    CoreThread* self = GetCurrentCoreThread();
    int timeouts = 0;
    for (int i = 0; i < JOBS && !deadline.Passed(); ++i)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause(random));
        while (std::chrono::steady_clock::now() < until)
        {
        }
        JobRef job = MakeStateJob();
        CoreJobQueue::Enqueue(_queue, self, PartOf(job), -1);
        CoreJobState* state = PartOf(job)->state.load();
        if (!state->finished.Wait(self, 2.0, nullptr))
            ++timeouts;
        ASSERT_EQ(timeouts, 0) << "job " << i << " was not run within 2 s";
    }
    EXPECT_FALSE(deadline.Passed()) << "the 60 s guard";
}

} // namespace
