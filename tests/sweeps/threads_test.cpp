// Allocation-failure sweep of the thread layer's start: InitCoreThreads with each of the calling thread's
// allocations refused in turn either fails (markers, placeholder records, the main record, the queues' threads: a
// start with fewer threads than asked for is a failed start) or recovers with the whole layer (blocks it makes
// again later, such as names and the topology's tables), and StopCoreThreads and FreeCoreThreads after it give back
// every block the start made; then a full start and a clean stop.
#include <gtest/gtest.h>

#include <string>

#include "corejobqueue.h"
#include "zelvo/corethread.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::SweepRun;

namespace
{

class ThreadLayerSweep : public zelvotest::AllocationSweepTest
{
};

void StopAndFree()
{
    StopCoreThreads();
    FreeCoreThreads();
}

} // namespace

TEST_F(ThreadLayerSweep, EveryFailedStartIsUndoneByTheStopAndFree)
{
    // What a first start keeps for good is made by a first cycle.
    ASSERT_TRUE(InitCoreThreads(4, true));
    StopAndFree();
    OutputCapture capture;
    Sweep("InitCoreThreads", [](SweepRun& run)
    {
        run.MayRecover();
        run.Start();
        const Bool started = InitCoreThreads(4, true);
        if (run.Outcome(started))
        {
            run.Check(GetMainThreadCoreQueue()->threadCount == 1, "the main thread queue has no thread");
            run.Check(GetDefaultCoreQueue()->threadCount == 4,
                      "the default queue has " + std::to_string(GetDefaultCoreQueue()->threadCount) + " threads");
        }
        StopAndFree();
    });
    ASSERT_TRUE(InitCoreThreads(4, true));
    StopAndFree();
}
