// The entry points of the System table: memory observers wrapped as jobs, the epoch slot (with a queue that cannot
// grow), and the external dependencies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../objectsystem/objectsystem_support.h"
#include "corercu.h"
#include "zelvo/entityreference.h"
#include "zelvo/corejob.h"
#include "zelvo/corehooks.h"
#include "zelvo/delegate.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/system.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

TEST(MemoryAddObserver, KindsOtherThan0To2AndEmptyDelegatesAreRefused)
{
    Delegate<void()> delegate([] {});
    // 3 and -1 are the values just outside the accepted range. The delegate is valid, so the kind
    // alone can be the reason for the refusal.
    EXPECT_FALSE(System::MemoryAddObserver(3, delegate));
    EXPECT_FALSE(System::MemoryAddObserver(-1, delegate));
    EXPECT_FALSE(delegate.IsEmpty()) << "a refused kind leaves the delegate";
    Delegate<void()> empty;
    // Kind 0 is valid here, which leaves the empty delegate as the cause.
    EXPECT_FALSE(System::MemoryAddObserver(0, empty));
}

TEST(MemoryAddObserver, TheDelegateRunsAsAJobWhenTheListIsNotified)
{
    // Static because the test does not remove the observer again: a later notification may still
    // run the lambda, when a local counter would be gone.
    static std::atomic<int> calls{0};
    Delegate<void()> delegate([] { calls.fetch_add(1); });
    // Other observers may already be registered, so the test compares with the earlier count
    // instead of a fixed number.
    Int before = GetMemoryObserverCount(0);
    ASSERT_TRUE(System::MemoryAddObserver(0, delegate));
    EXPECT_TRUE(delegate.IsEmpty()) << "moved into the job";
    EXPECT_EQ(GetMemoryObserverCount(0), before + 1);
    NotifyMemoryObservers(0);
    // Read straight after the notification without any waiting, so the job must have finished by
    // the time the call returns.
    EXPECT_EQ(calls.load(), 1);
}

TEST(MemoryAddObserver, TheJobAnswersItsNameAndRunsItsDelegate)
{
    static std::atomic<int> calls{0};
    Delegate<void()> delegate([] { calls.fetch_add(1); });
    void* block = PrivateWrapDelegateAsJob(delegate);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(delegate.IsEmpty());
    // From here the JobRef holds the block and the test releases nothing itself. The raw pointer
    // is used until the last call, so the reference has to stay in scope that long.
    JobRef job = JobRef::Adopt(block);
    auto* part = JobInterfacePart::FromBlock(block);
    EXPECT_STREQ(static_cast<const char*>(part->jumpTable->getInfo(block, JOB_INFO_NAME, 0)), "WrapDelegateAsJob");
    EXPECT_EQ(part->jumpTable->getInfo(block, JOB_INFO_OPTIONS, 0), nullptr) << "other queries answer nothing";
    // Calls the job directly through its jump table, with no observer list involved; the delegate
    // has run when invoke returns.
    EXPECT_EQ(part->jumpTable->invoke(block, nullptr), nullptr);
    EXPECT_EQ(calls.load(), 1);
}

TEST(MemoryAddObserver, NoMemoryForTheJobGivesFalse)
{
    Delegate<void()> delegate([] {});
    // Between code 3 here and code 4 below, the job's allocation is expected to fail. The result
    // is kept in a variable so that the failing mode is over before an expectation is evaluated.
    ASSERT_EQ(System::MemoryDiagnostics(3, nullptr, nullptr), 1);
    Bool added = System::MemoryAddObserver(1, delegate);
    (void)System::MemoryDiagnostics(4, nullptr, nullptr);
    EXPECT_FALSE(added);
}

namespace
{
// The observer takes a plain function and a context pointer, so the static callback finds its
// counter through the context. The object has to outlive each observer registered with it.
struct Counted
{
    std::atomic<int> calls{0};
    static void Callback(void* context) { static_cast<Counted*>(context)->calls.fetch_add(1); }
};
} // namespace

TEST(AddEpochObserver, TheCallbackRunsOnceWithItsContextAfterTheEpoch)
{
    RCUStamp* stamp = nullptr;
    ASSERT_TRUE(AcquireRCUStamp(GetRCUStampPool(), &stamp));
    // The stamp is made the thread's current one before the observer is added, and is put to sleep
    // before the first update.
    SetCurrentRCUStamp(stamp);
    Counted counted;
    System::AddEpochObserver(&counted, &Counted::Callback);
    RCUMarkAsleep(stamp);
    PrivateUpdateRCUSafeStamp();
    // An update alone must not run the callback; the epoch has to move on first, which the test
    // brings about by adding to the counter itself.
    EXPECT_EQ(counted.calls.load(), 0) << "the epoch has not passed";
    g_rcuEpoch.fetch_add(16);
    PrivateUpdateRCUSafeStamp();
    EXPECT_EQ(counted.calls.load(), 1);
    // A second epoch passes so that an observer left in the queue after its run would be called
    // again and seen.
    g_rcuEpoch.fetch_add(16);
    PrivateUpdateRCUSafeStamp();
    EXPECT_EQ(counted.calls.load(), 1) << "once";
    // Cleared before the stamp goes back to the pool, so the thread does not keep pointing at a
    // stamp that another may acquire.
    SetCurrentRCUStamp(nullptr);
    ReleaseRCUStamp(stamp);
}

// A thread whose allocations fail fills its queue: the push is retried for a second, then the observer is dropped
// with a line instead of spinning for ever.
TEST(AddEpochObserver, AQueueThatCannotGrowDropsTheObserverWithALine)
{
    zelvotest::OutputCapture capture;
    zelvotest::ThreadRefusalHook refusal;
    Counted counted;
    std::atomic<Int> pushed{0};
    // The refusal is switched on from inside this thread, so the main thread with the test
    // framework can go on allocating.
    std::thread(
        [&]
        {
            RCUStamp* stamp = nullptr;
            ASSERT_TRUE(AcquireRCUStamp(GetRCUStampPool(), &stamp));
            SetCurrentRCUStamp(stamp);
            zelvotest::ThreadRefusalHook::Refuse(true);
            // The limit ends the loop even if the queue never fills. Normally it stops at the
            // first dropped observer, which is why exactly one line is expected.
            for (Int i = 0; i < 100000; ++i)
            {
                System::AddEpochObserver(&counted, &Counted::Callback);
                pushed.fetch_add(1);
                if (!zelvotest::OutputCapture::LinesWith("AddEpochObserver").empty())
                    break;
            }
            // Allocation is allowed again before the stamp is put to sleep and returned.
            zelvotest::ThreadRefusalHook::Refuse(false);
            RCUMarkAsleep(stamp);
            SetCurrentRCUStamp(nullptr);
            ReleaseRCUStamp(stamp);
        })
        .join();
    refusal.Restore();
    std::vector<std::string> lines = capture.LinesWith("AddEpochObserver");
    ASSERT_EQ(lines.size(), 1u) << pushed.load() << " pushed";
    EXPECT_NE(lines[0].find("CRITICAL: Stop: AddEpochObserver: out of memory, observer dropped."), std::string::npos)
        << lines[0];
    // Runs what is still queued while the counter, a local of this test, exists; the observers
    // hold its address.
    RunAllRCUObserversForShutdown();
    // The dropped push was counted as well: after 500 pushes, of which the last was dropped, 499
    // callbacks have run.
    EXPECT_EQ(counted.calls.load(), pushed.load() - 1) << "every observer but the dropped one ran";
}

namespace
{
std::atomic<int> g_dependencyCalls{0};
void Dependency()
{
    g_dependencyCalls.fetch_add(1);
}
} // namespace

// Compares the address of the record, not its name, so another binary with an equal name does not
// count.
bool Listed(const BinaryRecord& binary)
{
    RegisteredModules modules = GetRegisteredModules();
    for (Int i = 0; i < modules.GetCount(); ++i)
    {
        if (modules.GetItems()[i].binary == &binary)
            return true;
    }
    return false;
}

TEST(ExternalDependency, InitCallsTheFunctionRegistersAndResolves)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // With neither a function nor a binary there is nothing to do, and that counts as success.
    EXPECT_TRUE(System::PrivateInitExternalDependency(nullptr, nullptr));

    objectsystemtest::SyntheticBinary synthetic;
    ModuleInfo& module = synthetic.AddModule("net.zelvo.test.external");
    (void)synthetic.AddUnit(module, "external.cpp");
    synthetic.Binary().binaryName = module._id;
    g_dependencyCalls.store(0);
    EXPECT_TRUE(System::PrivateInitExternalDependency(&Dependency, &synthetic.Binary()));
    EXPECT_EQ(g_dependencyCalls.load(), 1);
    EXPECT_TRUE(Listed(synthetic.Binary()));
    // The reset works without a function and takes the binary off the list. It has to come before
    // the end of the test, because the record belongs to a local object.
    EXPECT_TRUE(System::PrivateResetExternalDependency(nullptr, &synthetic.Binary()));
    EXPECT_FALSE(Listed(synthetic.Binary()));
}

TEST(ExternalDependency, AResolutionThatFailsWritesAStopLine)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    objectsystemtest::SyntheticBinary synthetic;
    ModuleInfo& module = synthetic.AddModule("net.zelvo.test.external.mismatch");
    TranslationUnit& unit = synthetic.AddUnit(module, "mismatch.cpp");
    synthetic.Binary().binaryName = module._id;
    // A declaration of another kind under the id of one of the kernel's data types.
    static constinit EntityReference declaration{};
    // The static keeps its state between runs in one process, so it is set back before being
    // initialised again.
    declaration = EntityReference{};
    InitEntityDeclaration(declaration, EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.datatype.job"), unit,
                          module);
    zelvotest::OutputCapture capture;
    EXPECT_FALSE(System::PrivateInitExternalDependency(nullptr, &synthetic.Binary()));
    // The search text ends at the opening bracket, which leaves the line number in the message
    // free to change.
    std::vector<std::string> stops = capture.LinesWith("CRITICAL: Stop [system_impl.cpp(");
    EXPECT_EQ(stops.size(), 1u);
    // The reset is called after the failed init too and must succeed, so that no entry for the
    // local binary stays on the list.
    EXPECT_TRUE(System::PrivateResetExternalDependency(nullptr, &synthetic.Binary()));
    EXPECT_FALSE(Listed(synthetic.Binary()));
}
