// A logger announced from a worker: AddNewLogger answers at once, and its observers run on the main thread when
// that thread runs its queue.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../threads/threadtest_support.h"
#include "zelvo/logger.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using zelvotest::PushJob;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

TEST(NewLogger, AnnouncedFromAWorkerTheObserversRunOnTheMainThread)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ASSERT_TRUE(InitCoreThreads(2, true));
    ObservableRef observable = LoggerInterface::ObservableLoggerNew(true);
    ASSERT_TRUE(observable);
    std::atomic<pid_t> observerThread{0};
    ASSERT_TRUE(observable.ConnectTyped<LoggerRef>(
        [&](const LoggerRef&) -> Result<void>
        {
            observerThread = gettid();
            return OK;
        }));
    LoggerRef logger = LoggerRef::Create().GetValue();
    const Id id = Id::FromLiteral("net.zelvo.test.workerlogger");
    std::atomic<bool> done{false};
    std::atomic<bool> added{false};
    std::atomic<bool> toldBeforeAnswer{false};
    JobRef job = PushJob(GetDefaultCoreQueue()->threads[0],
                         [&](TestJob*)
                         {
                             added = bool(LoggerInterface::AddNewLogger(id, logger, nullptr));
                             toldBeforeAnswer = observerThread.load() != 0;
                             done = true;
                         });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    // The job's state lives in the thread layer's pool: it goes before the layer.
    job.Reset();
    EXPECT_TRUE(added.load());
    EXPECT_FALSE(toldBeforeAnswer.load());
    EXPECT_EQ(observerThread.load(), 0);
    // The main thread runs its queue.
    CoreThread* main = GetMainCoreThread();
    ASSERT_TRUE(WaitFor(
        [&]
        {
            (void)RunStep(main, 0);
            return observerThread.load() != 0;
        }));
    EXPECT_EQ(observerThread.load(), gettid());
    (void)RegistryImpl::EraseEntry(RegistryImpl::Find(LOGGER_REGISTRY_ID), id);
    observable.PrivateDisconnectAll();
    StopCoreThreads();
    FreeCoreThreads();
}

// A main queue that is cancelled before it runs the notification: the job ends unrun and lets go of the logger
// and the observable (ASan's leak check sees the rest).
TEST(NewLogger, ANotificationThatNeverRunsLetsGoOfTheLogger)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ASSERT_TRUE(InitCoreThreads(2, true));
    ObservableRef observable = LoggerInterface::ObservableLoggerNew(true);
    ASSERT_TRUE(observable);
    std::atomic<int> told{0};
    ASSERT_TRUE(observable.ConnectTyped<LoggerRef>(
        [&](const LoggerRef&) -> Result<void>
        {
            ++told;
            return OK;
        }));
    LoggerRef logger = LoggerRef::Create().GetValue();
    const Id id = Id::FromLiteral("net.zelvo.test.unrunlogger");
    std::atomic<bool> done{false};
    UInt64 before = 0;
    JobRef job = PushJob(GetDefaultCoreQueue()->threads[0],
                         [&](TestJob*)
                         {
                             (void)LoggerInterface::AddNewLogger(id, logger, nullptr);
                             done = true;
                         });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    job.Reset();
    (void)RegistryImpl::EraseEntry(RegistryImpl::Find(LOGGER_REGISTRY_ID), id);
    before = ReferenceCountWord(logger.Get());
    (void)CancelMainThreadJobs();
    EXPECT_EQ(told.load(), 0);
    EXPECT_LT(ReferenceCountWord(logger.Get()), before) << "the notification's reference went with its job";
    observable.PrivateDisconnectAll();
    StopCoreThreads();
    FreeCoreThreads();
}

} // namespace
