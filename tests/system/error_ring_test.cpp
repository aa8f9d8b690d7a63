// The thread's ring of recent errors while the object system runs: the pointers it hands out, the preallocated
// errors that stay out of it, the handing-over form, the debug-error observer, clearing, the debug error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/system.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

constexpr SourceLocation AT{"error_ring_test", 7, nullptr};

// The number in the text tells errors apart in a failure. The temporary string lives until the end
// of the full expression, so its characters are valid throughout the call.
Error Numbered(int n)
{
    return CreateErrorWithMessage(AT, ("error " + std::to_string(n)).c_str());
}

// The started system is a member, so it is constructed before SetUp and destroyed after TearDown.
// The errors are therefore cleared while the system is still there.
class ErrorRing : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    void TearDown() override { ClearCurrentError(); }
    zelvotest::Started _started;
};

} // namespace

TEST_F(ErrorRing, ThePlaceIsReusedAfter32MoreErrors)
{
    // The vector keeps its own reference to each error, so an error pushed out of the ring can
    // still be compared.
    std::vector<Error> errors;
    for (int i = 0; i < 33; ++i)
        errors.push_back(Numbered(i));
    const Error* first = System::SetCurrentError(errors[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, errors[0]);
    for (int i = 1; i < 33; ++i)
    {
        const Error* place = System::SetCurrentError(errors[size_t(i)]);
        EXPECT_EQ(*place, errors[size_t(i)]);
        // Calls 1 to 31 must answer other places than the first call did. Call 32 is the 33rd
        // error, and with 32 places it wraps round to index 32 % 32 = 0.
        EXPECT_EQ(place == first, i == 32) << i;
    }
    // The pointer names a place in the ring, not an error: what it shows changes once the place is
    // reused. A caller that needs the error for longer has to copy it.
    EXPECT_EQ(*first, errors[32]) << "the 33rd error took the first one's place";
    EXPECT_EQ(System::GetLastError(), first);
    EXPECT_EQ(GetCurrentError(), errors[32]) << "the front end answers a copy of the last error";
}

TEST_F(ErrorRing, AFreshThreadPointsAtAnEmptyReference)
{
    (void)System::SetCurrentError(Numbered(1));
    const Error* seen = nullptr;
    std::thread([&] { seen = System::GetLastError(); }).join();
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(*seen);
    // Both threads have a last-error pointer, and they must differ, or one thread would see the
    // other's error.
    EXPECT_NE(System::GetLastError(), seen);
}

TEST_F(ErrorRing, APreallocatedErrorAnswersItsPreallocationAndStaysOut)
{
    // A known last entry goes in first, so that a change to the ring would show in both the
    // pointer and the content.
    Error before = Numbered(5);
    const Error* place = System::SetCurrentError(before);
    Error preallocated = PrivateGetNullReturnError(0);
    // The preallocation is the address of an Error kept elsewhere. It is cast so that it can be
    // compared with the pointer the setter answers.
    const Error* key = static_cast<const Error*>(GetErrorPreallocation(preallocated));
    ASSERT_NE(key, nullptr) << "the null-pointer prototype is preallocated";
    EXPECT_EQ(System::SetCurrentError(preallocated), key);
    EXPECT_EQ(System::GetLastError(), place) << "the ring is unchanged";
    EXPECT_EQ(*System::GetLastError(), before);
}

TEST_F(ErrorRing, TheHandingOverFormEmptiesItsSource)
{
    Error error = Numbered(9);
    // The object's address is taken before the move, since the emptied source can no longer give
    // it. Finding it in the ring shows that the reference was handed over and no new error was
    // made.
    ErrorObject* object = error.GetObject();
    const Error* place = System::SetCurrentErrorMove(std::move(error));
    EXPECT_FALSE(error);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->GetObject(), object);
    EXPECT_EQ(System::SetCurrentErrorMove(Error()), nullptr) << "an empty error gives null";
}

TEST_F(ErrorRing, TheObserverSeesEveryCall)
{
    // Static storage lets the lambda use the vector without a capture. It outlives a single run,
    // so it is cleared for repeated runs.
    static std::vector<bool> seen;
    seen.clear();
    Delegate<void(const Error&)> observer([](const Error& error) { seen.push_back(bool(error)); });
    DelegateBase* stored = System::SetDebugErrorObserver(observer);
    EXPECT_TRUE(observer.IsEmpty()) << "moved into the stored observer";
    ASSERT_NE(stored, nullptr);
    // Moving a delegate onto itself could leave it empty, so the setter has to recognise its own
    // stored observer; the next check would catch the loss.
    EXPECT_EQ(System::SetDebugErrorObserver(*stored), stored) << "the stored observer itself changes nothing";
    EXPECT_FALSE(stored->IsEmpty());
    (void)System::SetCurrentError(Numbered(1));
    (void)System::SetCurrentError(Error());
    (void)System::SetCurrentErrorMove(Numbered(2));
    (void)System::SetCurrentError(PrivateGetNullReturnError(0));
    System::ResetDebugErrorObserver();
    EXPECT_TRUE(stored->IsEmpty());
    (void)System::SetCurrentError(Numbered(3));
    // Four calls count: a numbered error, an empty one (false), a moved one and a preallocated
    // one. The call after the reset adds no fifth value.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true}));
}

namespace
{
std::atomic<Int> g_released{0};
ErrorHooks::ReleaseObjectFn g_previousRelease = nullptr;
// The count is taken first and the error is then passed on to the former hook, so it is still
// released while being counted.
void CountingRelease(ErrorObject* error)
{
    g_released.fetch_add(1);
    g_previousRelease(error);
}
} // namespace

TEST_F(ErrorRing, ClearingReleasesEveryEntry)
{
    // Of the 40 errors, the first 8 are pushed out by the later ones, leaving 32. They are moved
    // in, so the test holds no reference that would outlast the clearing.
    for (int i = 0; i < 40; ++i)
        (void)System::SetCurrentErrorMove(Numbered(i));
    // Counting starts after the filling, which keeps the 8 displaced errors out of the result.
    g_released.store(0);
    g_previousRelease = g_errorHooks.releaseObject.exchange(&CountingRelease);
    ClearCurrentError();
    g_errorHooks.releaseObject.store(g_previousRelease);
    EXPECT_EQ(g_released.load(), 32);
    EXPECT_FALSE(*System::GetLastError());
    EXPECT_FALSE(GetCurrentError());
}

TEST_F(ErrorRing, TheDebugErrorOfTheThread)
{
    static const int key = 0;
    // Both keys hold 0, but distinct objects have distinct addresses, and the address is what is
    // passed as the key.
    static const int other = 0;
    Error detailed = Numbered(4);
    System::SetDebugError(&key, detailed);
    EXPECT_EQ(System::GetDebugError(&key), detailed);
    EXPECT_FALSE(System::GetDebugError(&other));
    Error seenElsewhere;
    std::thread([&] { seenElsewhere = System::GetDebugError(&key); }).join();
    EXPECT_FALSE(seenElsewhere) << "per thread";
    System::SetDebugError(&key, detailed);
    EXPECT_EQ(System::GetDebugError(&key), detailed) << "setting the same error again keeps it";
    PrivateClearDebugError();
    EXPECT_FALSE(System::GetDebugError(&key));
}

// A thread the kernel did not start releases the errors of its ring when it ends.
TEST_F(ErrorRing, AThreadTheKernelDidNotStartReleasesItsErrorsWhenItEnds)
{
    // The counting hook goes in before the thread starts and comes out after the join, because the
    // releases being counted happen while the thread ends.
    g_previousRelease = g_errorHooks.releaseObject.exchange(&CountingRelease);
    Int beforeEnd = 0;
    std::thread(
        [&beforeEnd]
        {
            for (int i = 0; i < 5; ++i)
                (void)System::SetCurrentErrorMove(Numbered(i));
            static const int key = 0;
            System::SetDebugError(&key, Numbered(99));
            // Read as the thread's last statement, this value covers releases made while it ran,
            // such as those of temporaries. Subtracting it leaves the ones at its end: 5 + 1 = 6.
            beforeEnd = g_released.load();
        })
        .join();
    g_errorHooks.releaseObject.store(g_previousRelease);
    EXPECT_EQ(g_released.load() - beforeEnd, 6) << "five ring entries and the debug error, as the thread ended";
}

namespace
{
std::atomic<int> g_triggers{0};
void CountTrigger(CoreThread*, void*)
{
    g_triggers.fetch_add(1);
}
} // namespace

// On the main thread's record the epoch hook runs before the error is kept (once per epoch).
TEST_F(ErrorRing, OnTheMainRecordTheEpochHookRunsFirst)
{
    ASSERT_TRUE(InitCoreThreads(1, true));
    CoreThread* main = GetMainCoreThread();
    ASSERT_NE(main, nullptr);
    // The hook belongs to the main record, so the test is meaningless unless this thread runs on
    // it.
    ASSERT_EQ(GetCurrentCoreThread(), main);
    auto previous = g_runLoopHooks.triggerMainThreadQueue.exchange(&CountTrigger);
    SetMainThreadBound(true);
    // An epoch of the test's own, far past the real one.
    static std::atomic<UInt64> ownEpoch{16};
    std::atomic<UInt64>* realEpoch = g_memoryServices.rcuEpoch.exchange(&ownEpoch);
    // The larger of both epochs plus 2^40 is used: a real epoch of 1000 gives 1000 +
    // 1099511627776. Including the test's own value keeps the epoch rising when the test is
    // repeated in one process.
    ownEpoch.store(std::max(realEpoch ? realEpoch->load() : 0, ownEpoch.load()) + (UInt64(1) << 40));
    g_triggers.store(0);
    // With the counter at zero, this step makes a new epoch, so the next call on the main record
    // is due to run the hook.
    ownEpoch.fetch_add(16);
    (void)System::SetCurrentError(Numbered(1));
    EXPECT_EQ(g_triggers.load(), 1);
    (void)System::SetCurrentError(Numbered(2));
    EXPECT_EQ(g_triggers.load(), 1) << "once per epoch";
    // The hook is due again, but the other thread's call must neither run it nor use the epoch up.
    // The main thread's next call then raises the count from 1 to 2.
    ownEpoch.fetch_add(16);
    std::thread([] { (void)System::SetCurrentError(Numbered(3)); }).join();
    EXPECT_EQ(g_triggers.load(), 1) << "another thread's record runs no hook";
    (void)System::SetCurrentError(PrivateGetNullReturnError(0));
    EXPECT_EQ(g_triggers.load(), 2) << "also before a preallocated error is answered";
    SetMainThreadBound(false);
    g_memoryServices.rcuEpoch.store(realEpoch);
    g_runLoopHooks.triggerMainThreadQueue.store(previous);
    // The ring is emptied while the main record still exists; the records are freed below, before
    // TearDown clears again.
    ClearCurrentError();
    StopCoreThreads();
    FreeCoreThreads();
    ReleaseDeadCoreThreads(true);
}

// A thread whose record cannot be made (or that runs on a shared dummy record) keeps its errors in a ring of its
// own, where they are read back and cleared.
TEST_F(ErrorRing, AThreadWithoutARecordKeepsItsErrorsInItsOwnRing)
{
    zelvotest::ThreadRefusalHook refusal;
    std::atomic<int> wrong{0};
    std::atomic<int> set{0};
    std::vector<const Error*> places(2, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back(
            [t, &wrong, &places, &set]
            {
                Error error = Numbered(t);
                static const int key = 0;
                zelvotest::ThreadRefusalHook::Refuse(true);
                CoreThread* record = GetCurrentCoreThread();
                // No record at all or either dummy record is acceptable. A real one adds 100 while
                // the other checks add 1, so a total of 201 would mean two real records and one
                // failed check.
                if (record && record != GetDummyCoreThread(0) && record != GetDummyCoreThread(1))
                    wrong.fetch_add(100);
                const Error* place = System::SetCurrentError(error);
                // The threads write different elements of a vector that does not grow, so no lock
                // is needed.
                places[size_t(t)] = place;
                // Both threads hold their errors at once.
                set.fetch_add(1);
                // Neither thread goes on until both have set an error. With one shared ring, the
                // later error would have moved the last-error pointer, and the earlier thread's
                // check would fail. It also keeps both rings alive together, so neither address
                // can be a reuse of the other.
                while (set.load() < 2)
                    std::this_thread::yield();
                if (!place || *place != error || System::GetLastError() != place)
                    wrong.fetch_add(1);
                System::SetDebugError(&key, error);
                if (System::GetDebugError(&key) != error)
                    wrong.fetch_add(1);
                ClearCurrentError();
                PrivateClearDebugError();
                if (*System::GetLastError() || System::GetDebugError(&key))
                    wrong.fetch_add(1);
                zelvotest::ThreadRefusalHook::Refuse(false);
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    refusal.Restore();
    EXPECT_EQ(wrong.load(), 0);
    // The addresses are merely compared here; their threads have ended, so they must not be
    // dereferenced.
    EXPECT_NE(places[0], places[1]) << "not one ring shared by every such thread";
}

// Threads that each fill their rings at once, the kernel's own threads and threads it did not start.
TEST_F(ErrorRing, ThreadsKeepTheirOwnRings)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
    {
        threads.emplace_back(
            [t, &wrong]
            {
                // 200 errors go round the 32 places more than six times, so the reuse of places is
                // exercised under concurrency too.
                for (int i = 0; i < 200; ++i)
                {
                    // The numbers cannot overlap between threads, because i stays below 1000:
                    // thread 3 at step 7 makes "error 3007". An error from a neighbour's ring
                    // would therefore be noticed.
                    Error error = Numbered(t * 1000 + i);
                    const Error* place = System::SetCurrentError(error);
                    if (*place != error || *System::GetLastError() != error)
                        wrong.fetch_add(1);
                }
                ClearCurrentError();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
