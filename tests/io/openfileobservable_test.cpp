// The observable asked when a file cannot be opened for writing: concurrent first calls make one observable, which
// stays until the unit ends.
#include <gtest/gtest.h>

#include <vector>

#include "zelvo/ioconnection.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

TEST(OpenFileObservable, RacingFirstCallsShareOne)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    constexpr int THREADS = 6;
    std::vector<ObservableRecord*> seen(THREADS, nullptr);
    zelvotest::RunTogether(THREADS,
                           [&](int i)
                           {
                               ObservableRef observable = IoConnectionBaseImpl::ObservableErrorOpenFile(true);
                               seen[i] = observable.GetRecord();
                           });
    ASSERT_NE(seen[0], nullptr);
    for (ObservableRecord* record : seen)
        EXPECT_EQ(record, seen[0]);
    EXPECT_EQ(IoConnectionBaseImpl::ObservableErrorOpenFile(false).GetRecord(), seen[0]);
}
