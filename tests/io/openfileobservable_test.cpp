// The observable asked when a file cannot be opened for writing: concurrent first calls make one observable, which
// stays until the unit ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelvo/ioconnection.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

TEST(OpenFileObservable, RacingFirstCallsShareOne)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    constexpr int THREADS = 6;
    std::vector<ObservableRecord*> seen(THREADS, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(
            [&, i]
            {
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                ObservableRef observable = IoConnectionBaseImpl::ObservableErrorOpenFile(true);
                seen[i] = observable.GetRecord();
            });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (ObservableRecord* record : seen)
        EXPECT_EQ(record, seen[0]);
    EXPECT_EQ(IoConnectionBaseImpl::ObservableErrorOpenFile(false).GetRecord(), seen[0]);
}
