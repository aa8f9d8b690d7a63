// The crash report properties: handles from 1 on a worker, freeing a property with the later ones, the second
// block at the 257th property, refusal without a record or on an alien record, handles that change nothing
// (a garbage handle allocates nothing), and the lookup of a thread's list by its system thread id.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "../threads/threadtest_support.h"
#include "zelvo/crashreportservices.h"
#include "zelvo/memorystatistics.h"

using namespace zelvo;
using zelvotest::PushJob;
using zelvotest::TestJob;
using zelvotest::WaitFor;

namespace
{

void* Value(UIntPtr value)
{
    return reinterpret_cast<void*>(value);
}

class CrashReportTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        ASSERT_TRUE(InitCoreThreads(2, true));
    }
    // Runs body on worker 0 and waits until it has run.
    template <typename BODY> void OnWorker(BODY body)
    {
        CoreThread* worker = GetDefaultCoreQueue()->threads[0];
        std::atomic<bool> done{false};
        JobRef job = PushJob(worker,
                             [&](TestJob*)
                             {
                                 body();
                                 done = true;
                             });
        ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    }
    CoreThread* Worker() const { return GetDefaultCoreQueue()->threads[0]; }
};

TEST_F(CrashReportTest, HandlesCountFromOneAndFreeingTakesTheLaterOnes)
{
    OnWorker(
        [&]
        {
            const CrashReportPropertyList& list = Worker()->crashReportProperties;
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(0x11), Value(0x12)), 1u);
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(0x21), Value(0x22)), 2u);
            struct Row
            {
                const char* name;
                Int32 handle;
                Int count;
            } rows[] = {{"0", 0, 2}, {"negative", -5, 2}, {"0xFFFFFFFF", -1, 2}, {"above the count", 3, 2},
                        {"2", 2, 1}, {"1", 1, 0}};
            for (const Row& row : rows)
            {
                CrashReportServicesInterface::FreeCrashReportProperty(row.handle);
                EXPECT_EQ(list.GetCount(), row.count) << row.name;
            }
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(1), Value(2)), 1u);
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(3), Value(4)), 2u);
            CrashReportServicesInterface::FreeCrashReportProperty(1);
            EXPECT_EQ(list.GetCount(), 0);
        });
}

TEST_F(CrashReportTest, The257thPropertyStartsASecondBlock)
{
    OnWorker(
        [&]
        {
            const CrashReportPropertyList& list = Worker()->crashReportProperties;
            for (UIntPtr i = 1; i <= 256; ++i)
                ASSERT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(i), Value(i + 1)), UInt32(i));
            EXPECT_EQ(list.GetUsedBlockCount(), 1);
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(257), Value(258)), 257u);
            EXPECT_EQ(list.GetUsedBlockCount(), 2);
            CrashReportServicesInterface::FreeCrashReportProperty(1);
            EXPECT_EQ(list.GetCount(), 0);
        });
}

// A garbage handle on an empty list allocates nothing and leaves the count at 0.
TEST_F(CrashReportTest, AGarbageHandleAllocatesNothing)
{
    OnWorker(
        [&]
        {
            const CrashReportPropertyList& list = Worker()->crashReportProperties;
            const Int before = list.GetBlockRecordCount();
            CrashReportServicesInterface::FreeCrashReportProperty(0x7FFFFFFF);
            EXPECT_EQ(list.GetCount(), 0);
            EXPECT_EQ(list.GetBlockRecordCount(), before);
            EXPECT_EQ(list.GetBlockListCapacity(), 0);
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(1), Value(2)), 1u);
            EXPECT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(3), Value(4)), 2u);
            CrashReportServicesInterface::FreeCrashReportProperty(1);
            EXPECT_EQ(list.GetCount(), 0);
        });
}

TEST_F(CrashReportTest, ThreadsWithoutAFrameworkRecordAreRefused)
{
    UInt32 plain = 0;
    UInt32 alien = 0;
    Bool hadRecord = true;
    std::thread(
        [&]
        {
            hadRecord = PeekCurrentCoreThread() != nullptr;
            plain = CrashReportServicesInterface::CreateCrashReportProperty(Value(1), Value(2));
            CrashReportServicesInterface::FreeCrashReportProperty(1);
            (void)GetCurrentCoreThread();
            alien = CrashReportServicesInterface::CreateCrashReportProperty(Value(1), Value(2));
        })
        .join();
    EXPECT_FALSE(hadRecord);
    EXPECT_EQ(plain, CRASH_REPORT_NO_PROPERTY);
    EXPECT_EQ(alien, CRASH_REPORT_NO_PROPERTY);
}

TEST_F(CrashReportTest, ListsAreFoundByThreadId)
{
    pid_t workerId = 0;
    OnWorker(
        [&]
        {
            workerId = gettid();
            ASSERT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(0xA1), Value(0xA2)), 1u);
            ASSERT_EQ(CrashReportServicesInterface::CreateCrashReportProperty(Value(0xB1), Value(0xB2)), 2u);
        });
    pid_t strangerId = 0;
    std::thread([&] { strangerId = gettid(); }).join();
    EXPECT_EQ(CrashReportServicesInterface::GetCrashReportProperties(UInt32(strangerId)), nullptr);
    const CrashReportPropertyList* list = CrashReportServicesInterface::GetCrashReportProperties(UInt32(workerId));
    ASSERT_EQ(list, &Worker()->crashReportProperties);
    ASSERT_EQ(list->GetCount(), 2);
    struct Row
    {
        Int index;
        UIntPtr first;
        UIntPtr second;
    } rows[] = {{0, 0xA1, 0xA2}, {1, 0xB1, 0xB2}};
    for (const Row& row : rows)
    {
        EXPECT_EQ((*list)[row.index].first, Value(row.first)) << row.index;
        EXPECT_EQ((*list)[row.index].second, Value(row.second)) << row.index;
    }
    OnWorker([] { CrashReportServicesInterface::FreeCrashReportProperty(1); });
    EXPECT_EQ(list->GetCount(), 0);
}

} // namespace
