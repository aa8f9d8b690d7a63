// Background entries: the master made once, active entries and their history (kept or not, removed or dying), the
// state-change and total-progress notifications, states, the asynchronous cancel, walks whose callbacks call the
// registry, a failing append, null references, the tuple data type, observer-object names and ObserverDestroyed,
// and entries of many threads dying at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services_support.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/closurejob.h"
#include "zelvo/errorbase.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::Str;
using zelvotest::Utf8;
using zelvotest::WaitFor;

namespace
{

// This refers to the test support's shared clock rather than to a copy of it, so a store here
// changes the time from which entries measure their duration.
std::atomic<Float64>& g_clock = zelvotest::g_progressClock;

// The state changes seen while it lives: (code, entry pointer).
class StateChanges
{
public:
    // The callback captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving. The observable is process-wide, so changes of other
    // registries are recorded too, not just those of the registry under test.
    StateChanges()
    {
        _observable = BackgroundProgress::GetMaster().ObservableStateChanged(true);
        // EXPECT rather than ASSERT: the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(_observable);
        Result<Int> connected = _observable.ConnectTyped<BackgroundStateChange>(
            [this](const BackgroundStateChange& change) -> Result<void>
            {
                // A notification may arrive on another thread than the one that calls Take, so
                // both sides lock.
                std::lock_guard<std::mutex> lock(_mutex);
                // Just the address is kept, for comparison. Storing a reference would prolong the
                // entry's life and spoil the tests about dying entries. The address is null when
                // the change names no entry.
                _seen.push_back({change.code, change.entry ? change.entry->GetPointer() : nullptr});
                return OK;
            });
        EXPECT_TRUE(connected);
        _connection = connected ? connected.GetValue() : 0;
    }
    // The connection ends before the members are destroyed; a later notification would otherwise
    // lock a mutex and fill a vector that no longer exist.
    ~StateChanges() { _observable.Disconnect(_connection); }

    struct Change
    {
        // As the tests below show, 0 follows an added entry, 1 a removed or dead one, 3 a change
        // of the history and 4 the setting of a cancel delegate.
        UInt32 code;
        void* entry;
        bool operator==(const Change& other) const { return code == other.code && entry == other.entry; }
    };
    // Hands over what was recorded and leaves the list empty, so a second call returns just the
    // changes since the first. Tests also call it to discard the notifications of their own setup.
    std::vector<Change> Take()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::exchange(_seen, {});
    }

private:
    ObservableRef _observable;
    Int _connection = 0;
    std::mutex _mutex;
    std::vector<Change> _seen;
};

class BackgroundTest : public zelvotest::ProgressClockTest
{
protected:
    // The helpers return a value, which rules out ASSERT. On failure they record it and return a
    // null reference, so the test goes on to report instead of reading a missing value.
    static BackgroundProgressRef MakeRegistry()
    {
        Result<BackgroundProgressRef> made = BackgroundProgressRef::Create();
        EXPECT_TRUE(made);
        return made ? made.GetValue() : BackgroundProgressRef();
    }
    // The result is the caller's strong reference. The registry does not keep the entry alive, so
    // dropping the result at once makes the entry die and, with keep set, go into the history.
    static BackgroundProgressRef Add(const BackgroundProgressRef& registry, const char* name, Bool keep)
    {
        Result<BackgroundProgressRef> added = registry.AddActiveEntry(Str(name), keep);
        EXPECT_TRUE(added) << name;
        return added ? added.GetValue() : BackgroundProgressRef();
    }
    // Copies the references out of the walk. They keep the archived objects alive, so a test may
    // still compare their addresses after the registry has removed them.
    static std::vector<BackgroundEntryRef> History(const BackgroundProgressRef& registry)
    {
        std::vector<BackgroundEntryRef> entries;
        EXPECT_TRUE(registry.GetHistoryEntries(BackgroundEntryCallback(
            [&entries](const BackgroundEntryRef& entry) -> Result<Bool>
            {
                entries.push_back(entry);
                // True continues the walk; false would end it after this entry.
                return true;
            })));
        return entries;
    }
    static std::vector<std::pair<UInt32, std::string>> States(const BackgroundEntryRef& entry)
    {
        std::vector<std::pair<UInt32, std::string>> states;
        EXPECT_TRUE(entry.GetStates(BackgroundStatesCallback(
            [&states](UInt32 state, const String& text) -> Result<Bool>
            {
                states.emplace_back(state, Utf8(text));
                return true;
            })));
        return states;
    }
};

TEST_F(BackgroundTest, ManyThreadsAskingForTheMasterGetOne)
{
    // Each thread writes its own slot and the slots are read after the threads have run, so no
    // lock is needed.
    std::vector<void*> seen(16, nullptr);
    zelvotest::RunTogether(16, [&](int t) { seen[size_t(t)] = BackgroundProgress::GetMaster().GetPointer(); });
    ASSERT_NE(seen[0], nullptr);
    for (void* master : seen)
        EXPECT_EQ(master, seen[0]);
    EXPECT_EQ(BackgroundProgressImpl::GetMaster().GetPointer(), seen[0]);
    ObservableRef masters = BackgroundProgress::GetMaster().ObservableStateChanged(true);
    EXPECT_EQ(masters.GetName(), BACKGROUND_STATE_CHANGED_NAME);
    EXPECT_TRUE(masters.GetOwner()) << "owned by an observer object of its own";
    // False asks for an existing observable without making one. It is found because the call with
    // true above has already made it, although this registry is brand new.
    EXPECT_EQ(masters.GetRecord(), MakeRegistry().ObservableStateChanged(false).GetRecord())
        << "every registry answers the process-wide observables";
}

TEST_F(BackgroundTest, AKeptEntryGoesIntoTheHistoryWithItsNameStatesAndElapsedTime)
{
    BackgroundProgressRef registry = MakeRegistry();
    // Built before the first Add, so that the notification with code 0 is part of the list
    // compared below.
    StateChanges changes;
    BackgroundProgressRef entry = Add(registry, "copy files", true);
    ASSERT_TRUE(entry);
    EXPECT_EQ(registry.GetActiveCount(), 1);
    EXPECT_EQ(Utf8(entry.GetEntry().GetName()), "copy files");
    EXPECT_EQ(Utf8(GetObserverName(entry.GetPointer())), "copy files") << "the observer name is the entry's name";
    ASSERT_TRUE(entry.GetEntry().AddState(1, Str("scanning")));
    ASSERT_TRUE(entry.GetEntry().AddState(4, Str("copying")));
    ASSERT_TRUE(entry.GetEntry().AddState(8, String()));
    // 1, 4 and 8 are combined as flags: 1 + 4 + 8 = 13. The third call has an empty text, so two
    // of the three states carry one and the count is 2.
    EXPECT_EQ(entry.GetEntry().GetState(), 13u) << "an empty text only changes the flags";
    EXPECT_EQ(entry.GetEntry().GetStateCount(), 2);
    ASSERT_TRUE(entry.SetProgressAndCheckBreak(0, 0.5));
    // Moves the clock by hand instead of sleeping. The archived duration is expected to be exactly
    // 3.0, so the entry began at 100.
    g_clock.store(103.0);

    ASSERT_TRUE(registry.RemoveActiveEntry(entry));
    EXPECT_EQ(registry.GetActiveCount(), 0);
    std::vector<BackgroundEntryRef> history = History(registry);
    ASSERT_EQ(history.size(), 1u);
    // The archive holds a new object, not the entry itself: the caller may keep using its own
    // reference after the removal.
    EXPECT_NE(history[0].GetPointer(), entry.GetPointer());
    EXPECT_EQ(Utf8(history[0].GetName()), "copy files");
    EXPECT_EQ(history[0].GetState(), 13u);
    EXPECT_EQ(States(history[0]), (std::vector<std::pair<UInt32, std::string>>{{1, "scanning"}, {4, "copying"}}));
    EXPECT_EQ(history[0].GetDuration()._value, 3.0);
    // The start time is copied, not moved: it can still be read from the removed entry, unlike the
    // name and the states.
    EXPECT_EQ(history[0].GetStartTime()._timestamp, entry.GetEntry().GetStartTime()._timestamp);
    EXPECT_GT(history[0].GetStartTime()._timestamp, 0u);
    EXPECT_TRUE(entry.GetEntry().GetName().IsEmpty()) << "the entry keeps neither name nor states";
    EXPECT_EQ(entry.GetEntry().GetStateCount(), 0);
    // An explicit removal names the entry in its notification, because the entry is still alive.
    // Compare the next test, where it dies.
    EXPECT_EQ(changes.Take(), (std::vector<StateChanges::Change>{{0, entry.GetPointer()}, {1, entry.GetPointer()}}));

    BackgroundProgressRef unkept = Add(registry, "not kept", false);
    ASSERT_TRUE(registry.RemoveActiveEntry(unkept));
    EXPECT_EQ(registry.GetHistoryCount(), 1) << "without the flag nothing is archived";
    // The first removal took the entry off the active list, so the second finds nothing and
    // reports an error instead of succeeding quietly.
    ExpectError(registry.RemoveActiveEntry(unkept), CORE_ERROR::ILLEGAL_ARGUMENT, "The entry is not an active entry.");
    ExpectError(registry.RemoveActiveEntry(BackgroundProgressRef()), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST_F(BackgroundTest, TheLastReleaseOfAnActiveEntryRemovesAndArchivesIt)
{
    BackgroundProgressRef registry = MakeRegistry();
    StateChanges changes;
    BackgroundProgressRef kept = Add(registry, "kept", true);
    BackgroundProgressRef dropped = Add(registry, "dropped", false);
    ASSERT_TRUE(kept.GetEntry().AddState(1, Str("running")));
    // Discards the two notifications with code 0, so that the final comparison sees the deaths
    // alone.
    changes.Take();
    kept.Reset();
    dropped.Reset();
    EXPECT_EQ(registry.GetActiveCount(), 0);
    std::vector<BackgroundEntryRef> history = History(registry);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(Utf8(history[0].GetName()), "kept");
    EXPECT_EQ(history[0].GetStateCount(), 1);
    // Both deaths are notified, also that of the entry which is not archived. The pointer is null
    // in each, since an entry being destroyed can no longer be handed out.
    EXPECT_EQ(changes.Take(), (std::vector<StateChanges::Change>{{1, nullptr}, {1, nullptr}}));
}

TEST_F(BackgroundTest, HistoryRemovalAndClearing)
{
    BackgroundProgressRef registry = MakeRegistry();
    Add(registry, "one", true).Reset();
    Add(registry, "two", true).Reset();
    // Built after the two entries have come and gone, so their notifications are not in the list.
    StateChanges changes;
    // Another registry's object viewed as an entry: a valid reference that is not in this history.
    // Like the null reference after it, it is accepted as a success without effect.
    ASSERT_TRUE(registry.RemoveHistoryEntry(BackgroundEntryRef(MakeRegistry().GetObject())));
    ASSERT_TRUE(registry.RemoveHistoryEntry(BackgroundEntryRef()));
    EXPECT_TRUE(changes.Take().empty()) << "an unknown entry: nothing happens";
    std::vector<BackgroundEntryRef> history = History(registry);
    ASSERT_EQ(history.size(), 2u);
    ASSERT_TRUE(registry.RemoveHistoryEntry(history[0]));
    EXPECT_EQ(registry.GetHistoryCount(), 1);
    ASSERT_TRUE(registry.ClearHistory());
    EXPECT_EQ(registry.GetHistoryCount(), 0);
    ASSERT_TRUE(registry.ClearHistory());
    // Removing one entry names it, while clearing sends one notification with a null pointer for
    // the whole history. Three effective-looking calls therefore give two changes. The local
    // vector keeps history[0] alive for the comparison.
    EXPECT_EQ(changes.Take(), (std::vector<StateChanges::Change>{{3, history[0].GetPointer()}, {3, nullptr}}))
        << "an empty history is not cleared again";
}

TEST_F(BackgroundTest, TheTotalProgressIsTheMeanOfTheActiveEntries)
{
    BackgroundProgressRef registry = MakeRegistry();
    // Starts at a value no progress can have, so a notification that never came is not mistaken
    // for a total of 0.
    std::atomic<Float64> total{-1.0};
    std::atomic<void*> from{nullptr};
    ObservableRef observable = registry.ObservableTotalProgressNotification(true);
    ASSERT_TRUE(observable);
    Result<Int> connection = observable.ConnectTyped<BackgroundTotalProgress>(
        [&](const BackgroundTotalProgress& n) -> Result<void>
        {
            total.store(n.overall);
            from.store(n.registry->GetPointer());
            return OK;
        });
    ASSERT_TRUE(connection);
    BackgroundProgressRef half = Add(registry, "half", false);
    BackgroundProgressRef done = Add(registry, "done", false);
    ASSERT_TRUE(half.SetProgressAndCheckBreak(0, 0.5));
    ASSERT_TRUE(done.SetProgressAndCheckBreak(0, 1.0)) << "the completion is always notified";
    // (0.5 + 1.0) / 2 = 0.75. The value is read after the completing call, whose notification is
    // certain to be sent.
    EXPECT_EQ(total.load(), 0.75);
    EXPECT_EQ(from.load(), registry.GetPointer());
    // The observable outlives this test and the callback refers to locals, so the connection must
    // end before they go out of scope.
    observable.Disconnect(connection.GetValue());
}

TEST_F(BackgroundTest, CancellingTheWholeEntryRunsOneJobAtATime)
{
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef entry = Add(registry, "cancel me", false);
    StateChanges changes;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::atomic<void*> caller{nullptr};
    // The delegate spins until release is set, which holds the first cancel job in the running
    // state while the test asks for another. It captures entry by reference: a copy inside the
    // entry's own delegate would keep the entry alive for ever.
    ASSERT_TRUE(entry.SetCancelJobDelegate(ProgressCancelDelegate(
        [&](const ObjectRef& object) -> Result<void>
        {
            EXPECT_EQ(object.GetPointer(), entry.GetPointer());
            caller.store(ThreadServicesImpl::GetCurrentJob());
            calls.fetch_add(1);
            while (!release.load())
                std::this_thread::yield();
            return OK;
        })));
    EXPECT_EQ(changes.Take(), (std::vector<StateChanges::Change>{{4, entry.GetPointer()}}));
    ASSERT_TRUE(entry.CancelJob(-1)) << "returns at once: the cancel runs as a job";
    // The flag is set by the call itself and not by the job, so it can be checked before the
    // delegate is known to have run.
    EXPECT_EQ(entry.GetEntry().GetState() & BACKGROUND_STATE_CANCELLED, BACKGROUND_STATE_CANCELLED);
    ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
    // The test thread's current job differs from the one the delegate saw, which shows that the
    // delegate did not run directly inside CancelJob.
    EXPECT_NE(caller.load(), ThreadServicesImpl::GetCurrentJob());
    ASSERT_TRUE(entry.CancelJob(-1)) << "a cancel is pending: nothing more";
    release.store(true);
    // Once the first job is done, a new cancel makes a new job.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            if (calls.load() >= 2)
                return true;
            (void)entry.CancelJob(-1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }));
    // Gives a surplus job time to run, so that the count below would show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(BackgroundTest, AFailedCancelIsWrittenLeavesTheJobPendingAndTheEntryStillDies)
{
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef entry = Add(registry, "refuses", true);
    std::atomic<int> calls{0};
    // The error goes back to the job, not to the caller of CancelJob, which has long returned with
    // success.
    ASSERT_TRUE(entry.SetCancelJobDelegate(ProgressCancelDelegate(
        [&calls](const ObjectRef&) -> Result<void>
        {
            calls.fetch_add(1);
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "cannot stop now");
        })));
    {
        OutputCapture capture;
        ASSERT_TRUE(entry.CancelJob(-1));
        // The job writes the line on a worker thread, so the test has to wait for it.
        ASSERT_TRUE(WaitFor([&] { return !OutputCapture::LinesWith("BackgroundProgressImpl::CancelJob: ").empty(); }));
        std::vector<std::string> lines = OutputCapture::LinesWith("BackgroundProgressImpl::CancelJob: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("cannot stop now"), std::string::npos) << lines[0];
    }
    // Still answers success although nothing is started. In the test above a delegate that
    // succeeded made room for a new job; one that failed does not.
    ASSERT_TRUE(entry.CancelJob(-1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1) << "the failed job stays pending: no second job";
    // The job holds the entry weakly, so the last release frees both (the leak check sees the rest).
    std::atomic<bool> died{false};
    ObservableRef destroyed = GetObserverDestroyed(entry.GetPointer(), true);
    ASSERT_TRUE(destroyed.ConnectTyped<ObserverDestroyedNotification>(
        [&died](const ObserverDestroyedNotification&) -> Result<void>
        {
            died.store(true);
            return OK;
        }));
    // Destruction runs inside this call, so the flag and the counts can be checked at once,
    // without waiting. The entry was added with keep set and is archived despite the failed
    // cancel.
    entry.Reset();
    EXPECT_TRUE(died.load());
    EXPECT_EQ(registry.GetActiveCount(), 0);
    EXPECT_EQ(registry.GetHistoryCount(), 1);
}

TEST_F(BackgroundTest, AnEntryDyingInAJobWithItsCancelPendingEndsWithoutComplaint)
{
    // Both workers of the "Default Queue" are busy, so the cancel job the test thread enqueues stays queued; the
    // entry dies in one of the busy jobs, which did not enqueue the cancel job and still may wait for it.
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef entry = Add(registry, "dies in a job", false);
    ASSERT_TRUE(entry.SetCancelJobDelegate(ProgressCancelDelegate([](const ObjectRef&) -> Result<void> { return OK; })));
    std::atomic<int> running{0};
    std::atomic<bool> drop{false};
    std::atomic<bool> dropped{false};
    std::atomic<bool> release{false};
    // A second strong reference on the heap, so that the dying job decides with its delete on
    // which thread, and when, the entry is destroyed.
    BackgroundProgressRef* held = new BackgroundProgressRef(entry);
    Result<JobRef> dying = MakeClosureJob(ClosureJob::Closure(
                                              [&, held]() -> Result<void>
                                              {
                                                  running.fetch_add(1);
                                                  while (!drop.load())
                                                      std::this_thread::yield();
                                                  delete held;
                                                  // Set after the delete has returned; seeing it
                                                  // proves that the entry's destructor came back.
                                                  dropped.store(true);
                                                  return OK;
                                              }),
                                          ZELVO_SOURCE_LOCATION);
    Result<JobRef> busy = MakeClosureJob(ClosureJob::Closure(
                                             [&]() -> Result<void>
                                             {
                                                 running.fetch_add(1);
                                                 while (!release.load())
                                                     std::this_thread::yield();
                                                 return OK;
                                             }),
                                         ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(dying && busy);
    OutputCapture capture;
    ThreadServicesImpl::Enqueue(JobInterfacePart::FromBlock(dying.GetValue().Get()), GetDefaultJobQueue());
    ThreadServicesImpl::Enqueue(JobInterfacePart::FromBlock(busy.GetValue().Get()), GetDefaultJobQueue());
    // Both jobs must occupy their workers before the cancel is enqueued. Otherwise a free worker
    // would run the cancel job and it would no longer be pending when the entry dies.
    ASSERT_TRUE(WaitFor([&] { return running.load() == 2; }));
    ASSERT_TRUE(entry.CancelJob(-1));
    // The test's own reference goes first, which leaves the one behind held as the last.
    entry.Reset();
    drop.store(true);
    // EXPECT, so that the test goes on to set release even on failure. Returning here would leave
    // the busy job spinning on locals that are gone.
    EXPECT_TRUE(WaitFor([&] { return dropped.load(); })) << "the destruction's wait returns";
    release.store(true);
    // Both closures refer to locals of this test, so the jobs have to be finished before it
    // returns.
    EXPECT_TRUE(ThreadServicesImpl::Wait(JobInterfacePart::FromBlock(dying.GetValue().Get()), 20.0, 0));
    EXPECT_TRUE(ThreadServicesImpl::Wait(JobInterfacePart::FromBlock(busy.GetValue().Get()), 20.0, 0));
    EXPECT_TRUE(OutputCapture::LinesWith("Only the enqueuing job is allowed to wait.").empty());
    EXPECT_EQ(registry.GetActiveCount(), 0);
}

TEST_F(BackgroundTest, WalkCallbacksMayCallTheRegistry)
{
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef a = Add(registry, "a", true);
    BackgroundProgressRef b = Add(registry, "b", false);
    int visits = 0;
    // The callback removes the very entry it was given and asks for the count, so the walk must
    // neither hold a lock these calls need nor depend on the active list staying unchanged.
    Result<Bool> walked = registry.GetActiveEntries(BackgroundProgressCallback(
        [&](const BackgroundProgressRef& entry) -> Result<Bool>
        {
            ++visits;
            // The visited entry is still active at this point: the count is 2 on the first visit
            // and 1 on the second.
            EXPECT_GE(registry.GetActiveCount(), 1);
            Result<void> removed = registry.RemoveActiveEntry(entry);
            if (!removed)
                return removed.GetError();
            return true;
        }));
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked.GetValue());
    // Removing the first entry during the walk does not make the walk skip the second.
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(registry.GetActiveCount(), 0);
    // Just "a" was added with keep set, so one of the two removals is archived.
    EXPECT_EQ(registry.GetHistoryCount(), 1);

    // A false flag ends the walk; an error ends it and is the result.
    BackgroundProgressRef c = Add(registry, "c", false);
    BackgroundProgressRef d = Add(registry, "d", false);
    visits = 0;
    walked = registry.GetActiveEntries(BackgroundProgressCallback(
        [&](const BackgroundProgressRef&) -> Result<Bool>
        {
            ++visits;
            return false;
        }));
    ASSERT_TRUE(walked);
    EXPECT_FALSE(walked.GetValue());
    EXPECT_EQ(visits, 1);
    // The history still holds "a", so the callback is called once and its error becomes the
    // result.
    ExpectError(registry.GetHistoryEntries(BackgroundEntryCallback(
                    [](const BackgroundEntryRef&) -> Result<Bool>
                    { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "stop"); })),
                CORE_ERROR::ILLEGAL_STATE, "stop");
}

TEST_F(BackgroundTest, AFailingAppendAnswersOutOfMemoryAndDoesNotHang)
{
    BackgroundProgressRef registry = MakeRegistry();
    StateChanges changes;
    // Affects a single append: the Add at the end of this test succeeds again.
    PrivateFailNextBackgroundAppend();
    ExpectError(registry.AddActiveEntry(Str("no room"), true), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_EQ(registry.GetActiveCount(), 0);
    // The entry asked to be kept and was destroyed after the failure, yet it leaves no trace: no
    // archive entry, and no notification of an addition or removal.
    EXPECT_EQ(registry.GetHistoryCount(), 0) << "the entry never was active";
    EXPECT_TRUE(changes.Take().empty());
    // Succeeding here also shows that the failed call left no lock held that would block the next
    // one.
    EXPECT_TRUE(Add(registry, "next", false));
}

TEST_F(BackgroundTest, EntriesDyingOneAfterTheOtherAreEachArchivedOnceWithTheirNames)
{
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef first = Add(registry, "first", true);
    BackgroundProgressRef second = Add(registry, "second", true);
    BackgroundProgressRef third = Add(registry, "third", true);
    first.Reset();
    ASSERT_TRUE(registry.RemoveActiveEntry(third));
    third.Reset() /* removed before it died: not archived again */;
    second.Reset();
    std::vector<std::string> names;
    for (const BackgroundEntryRef& entry : History(registry))
        names.push_back(Utf8(entry.GetName()));
    // The history follows the order in which the entries ceased to be active, not the order in
    // which they were added. "third" was removed explicitly before "second" died and stands once,
    // although its object died later.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "third", "second"}));
}

TEST_F(BackgroundTest, ANullReferenceAnswersNullptrOrNothing)
{
    BackgroundProgressRef none;
    // Calls that can report a failure answer NULLPTR, while the counts, getters and observables
    // below answer zero, empty or a null reference.
    ExpectError(none.AddActiveEntry(Str("x"), true), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.RemoveActiveEntry(none), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.GetActiveEntries(BackgroundProgressCallback()), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.GetHistoryEntries(BackgroundEntryCallback()), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.RemoveHistoryEntry(BackgroundEntryRef()), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.ClearHistory(), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(none.CancelJob(-1), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_EQ(none.GetActiveCount(), 0);
    EXPECT_EQ(none.GetHistoryCount(), 0);
    EXPECT_FALSE(none.ObservableStateChanged(true));
    EXPECT_FALSE(none.ObservableTotalProgressNotification(true));
    BackgroundEntryRef entry;
    EXPECT_TRUE(entry.GetName().IsEmpty());
    EXPECT_EQ(entry.GetState(), 0u);
    EXPECT_EQ(entry.GetStateCount(), 0);
    EXPECT_EQ(entry.GetDuration()._value, 0.0);
    EXPECT_EQ(entry.GetStartTime()._timestamp, 0u);
    ExpectError(entry.GetStates(BackgroundStatesCallback()), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(entry.AddState(1, Str("x")), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_TRUE(GetObserverName(nullptr).IsEmpty());
    // Nothing to compare: the call must simply return without touching the null pointer.
    SetObserverName(nullptr, Str("x"));
    EXPECT_FALSE(GetObserverDestroyed(nullptr, true));
    // An object without the interfaces.
    Result<ProgressRef> progress = ProgressRef::Create();
    ASSERT_TRUE(progress);
    // A real object without the registry interface behaves like a null reference, for calls with a
    // result and for plain getters alike.
    ExpectError(BackgroundProgressRef(progress.GetValue().GetObject()).ClearHistory(), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_EQ(BackgroundEntryRef(progress.GetValue().GetObject()).GetStateCount(), 0);
}

TEST_F(BackgroundTest, CopyingAHistoryEntryIsRefused)
{
    BackgroundProgressRef registry = MakeRegistry();
    Add(registry, "kept", true).Reset();
    std::vector<BackgroundEntryRef> history = History(registry);
    ASSERT_EQ(history.size(), 1u);
    // A further reference to the same object, not a copy. The object is now shared with the
    // registry and the vector, so making it writable requires a real copy, which this class
    // refuses.
    ObjectRef copy = history[0].GetObject();
    ExpectError(ObjectRef::MakeWritable(copy), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Component net.zelvo.class.backgroundhistoryentry has members, but CopyFrom is not implemented!");
}

TEST_F(BackgroundTest, ObserverObjectsHaveANameAndTellTheirDeath)
{
    Result<ObjectRef> made = CreateObserverObject();
    ASSERT_TRUE(made);
    ObjectRef observer = std::move(made.GetValue());
    EXPECT_TRUE(GetObserverName(observer.GetPointer()).IsEmpty());
    SetObserverName(observer.GetPointer(), Str("watcher"));
    EXPECT_EQ(Utf8(GetObserverName(observer.GetPointer())), "watcher");
    EXPECT_FALSE(GetObserverDestroyed(observer.GetPointer(), false)) << "made on first ask";
    ObservableRef destroyed = GetObserverDestroyed(observer.GetPointer(), true);
    ASSERT_TRUE(destroyed);
    // Once made, the same observable is answered whether or not creation is asked for.
    EXPECT_EQ(GetObserverDestroyed(observer.GetPointer(), false).GetRecord(), destroyed.GetRecord());
    // Saved now, because the reference no longer gives the address after the Reset.
    void* address = observer.GetPointer();
    void* told = nullptr;
    std::string nameAtDeath;
    ASSERT_TRUE(destroyed.ConnectTyped<ObserverDestroyedNotification>(
        [&](const ObserverDestroyedNotification& n) -> Result<void>
        {
            told = n.object;
            // Looks the name up by pointer while the object is being destroyed. It is copied into
            // a string at once, since it cannot be asked for afterwards.
            nameAtDeath = Utf8(GetObserverName(n.object));
            return OK;
        }));
    observer.Reset();
    EXPECT_EQ(told, address);
    EXPECT_EQ(nameAtDeath, "watcher") << "the data are whole while observers run";
    // The observable is still held here, so it can be queried after its object has died.
    EXPECT_EQ(destroyed.GetObserverCount(), 0) << "disconnected once told";
}

TEST_F(BackgroundTest, TheTupleTypeComparesHashesAndPrints)
{
    Result<DataType> registered = GetDataType(BACKGROUND_ENTRY_TUPLE_TYPE_ID);
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered.GetValue().GetPointer(), &GetBackgroundEntryTupleType());
    const DataTypeImpl& type = GetBackgroundEntryTupleType();
    BackgroundProgressRef registry = MakeRegistry();
    BackgroundProgressRef entry = Add(registry, "tuple", false);

    // Calculates the expected hash independently of the type. Values below 16 pass unchanged, as
    // each shift gives zero: fold(7) = 7. Unsigned arithmetic keeps the wrap-around well defined.
    auto fold = [](std::uint64_t h)
    {
        h ^= h >> 32;
        h ^= (h >> 12) ^ (h >> 20);
        h ^= (h >> 7) ^ (h >> 4);
        return h;
    };
    struct Row
    {
        bool withEntry;
        Int64 value;
    };
    // The rows cover each part alone, both together, a negative number, the smallest integer and
    // the empty tuple.
    for (const Row& row : {Row{true, 0}, Row{true, 7}, Row{false, -3}, Row{true, INT64_MIN}, Row{false, 0}})
    {
        BackgroundEntryTuple tuple;
        ASSERT_TRUE(tuple.Set(row.withEntry ? entry.GetEntry() : BackgroundEntryRef(), row.value));
        const std::uint64_t address = row.withEntry ? std::uint64_t(reinterpret_cast<std::uintptr_t>(entry.GetPointer())) : 0;
        // With no entry and the integer 0 both folds are 0, so the hash is 1. With the integer 7
        // and an entry it is fold(address) times the factor, plus 7 + 1 = 8.
        EXPECT_EQ(std::uint64_t(type._getHashCode(&type, &tuple)),
                  fold(std::uint64_t(row.value)) + fold(address) * 0xbf58476d1ce4e5b9ULL + 1)
            << row.value;
    }

    Data a;
    Data b;
    {
        BackgroundEntryTuple tuple;
        ASSERT_TRUE(tuple.Set(entry.GetEntry(), 5));
        ASSERT_TRUE(a.SetValue(type, std::move(tuple)));
    }
    ASSERT_TRUE(Data::CopyFrom(b, a));
    EXPECT_TRUE(Data::IsEqual(a, b)) << "one entry, one integer";
    const auto* copied = static_cast<const BackgroundEntryTuple*>(Data::GetPtr(b, &type));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->entry.PrivateGetTarget(), entry.GetPointer());
    // The tuples of the loop and the one moved into a have given up their weak references; had one
    // been left registered, the count would exceed 3.
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(entry.GetPointer()), 1 + 2) << "the registry's and two tuples'";
    std::string text = Utf8(Data::ToString(a));
    // A search from the end limited to position 0 matches at the start alone, so this tests the
    // prefix.
    EXPECT_EQ(text.rfind("net.zelvo.interface.backgroundentry@", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "/5") << text;
    {
        OutputCapture capture;
        // The type defines no order. The comparison still answers EQUAL, but writes one critical
        // line, which the capture keeps for the check.
        EXPECT_EQ(Data::Compare(a, b), COMPARERESULT::EQUAL);
        std::vector<std::string> lines = OutputCapture::LinesWith("LessThan");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: LessThan not defined.", 0), 0u) << lines[0];
    }
    // The last strong reference: the tuples in a and b hold the entry weakly and do not prevent
    // its death.
    entry.Reset();
    EXPECT_EQ(copied->entry.PrivateGetTarget(), nullptr) << "a dead entry clears the tuple";
    // Both tuples now hold a null entry and the integer 5, so they stay equal after the death.
    EXPECT_TRUE(Data::IsEqual(a, b));
}

// Entries of 8 threads die at once; each is archived once, with its own name.
class BackgroundStress : public BackgroundTest
{
};

TEST_F(BackgroundStress, ConcurrentEntryDeaths)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 100;
    constexpr int PER_THREAD = 4;
    // Checked at the start of each round, so that a slow run ends with a failure instead of going
    // through the remaining rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    BackgroundProgressRef registry = MakeRegistry();
    int expected = 0;
    for (int round = 0; round < ROUNDS; ++round)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the 60 s guard";
        // The outer vector is complete before the threads start and each thread clears just its
        // own inner vector, so the vectors need no lock. What the threads contend for is the
        // registry.
        std::vector<std::vector<BackgroundProgressRef>> entries(THREADS);
        // The names are unique over the whole test, for example "3/5/2" for round 3, thread 5,
        // entry 2; the final check relies on this.
        for (int t = 0; t < THREADS; ++t)
            for (int i = 0; i < PER_THREAD; ++i)
                entries[size_t(t)].push_back(
                    Add(registry, (std::to_string(round) + "/" + std::to_string(t) + "/" + std::to_string(i)).c_str(),
                        true));
        // Clearing drops the last references, so each thread destroys its 4 entries while the
        // others do the same.
        zelvotest::RunTogether(THREADS, [&](int t) { entries[size_t(t)].clear(); });
        // The history is not cleared between rounds: it grows by 8 * 4 = 32 each time and reaches
        // 3200 after 100 rounds.
        expected += THREADS * PER_THREAD;
        ASSERT_EQ(registry.GetActiveCount(), 0) << round;
        ASSERT_EQ(registry.GetHistoryCount(), expected) << round;
    }
    // A set merges equal names. Its size can match the history count only if no name was archived
    // twice.
    std::set<std::string> names;
    for (const BackgroundEntryRef& entry : History(registry))
        names.insert(Utf8(entry.GetName()));
    EXPECT_EQ(names.size(), size_t(expected)) << "each archived once, each with its name";
    // An empty name would mean that an entry had lost its name before it was archived.
    EXPECT_EQ(names.count(""), 0u);
}

} // namespace
