// Allocation-failure sweep of the thread layer's start: InitCoreThreads with each of the calling thread's
// allocations refused in turn either fails (markers, placeholder records, the main record, the queues' threads, the
// processor topology: a start with fewer threads than asked for, or without its topology, is a failed start) or
// recovers with the whole layer (blocks it makes again later, such as names, the job states and the records' first
// buffers), and StopCoreThreads and FreeCoreThreads after it give back every block the start made; then a full
// start and a clean stop.
#include <gtest/gtest.h>

#include <string>

#include "corejobqueue.h"
#include "sys_posix/zelvo/posix_topology.h"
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
    // What a first start keeps for good is made by a first cycle; it also tells the topology a start reads.
    ASSERT_TRUE(InitCoreThreads(4, true));
    const Int cores = GetPhysicalCoreCount();
    const Int entries = GetProcessorEntryCount();
    StopAndFree();
    OutputCapture capture;
    Sweep("InitCoreThreads", [&](SweepRun& run)
    {
        run.MayRecover();
        run.Start();
        const Bool started = InitCoreThreads(4, true);
        if (run.Outcome(started))
        {
            run.Check(GetMainThreadCoreQueue()->threadCount == 1, "the main thread queue has no thread");
            run.Check(GetDefaultCoreQueue()->threadCount == 4,
                      "the default queue has " + std::to_string(GetDefaultCoreQueue()->threadCount) + " threads");
            // A recovered start has the whole topology, never one that reads as no cores.
            run.Check(GetPhysicalCoreCount() == cores && GetProcessorEntryCount() == entries,
                      "the topology has " + std::to_string(GetPhysicalCoreCount()) + " cores and " +
                          std::to_string(GetProcessorEntryCount()) + " processors");
        }
        StopAndFree();
    });
    ASSERT_TRUE(InitCoreThreads(4, true));
    StopAndFree();
}
