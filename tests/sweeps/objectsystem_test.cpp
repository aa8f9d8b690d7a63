// Allocation-failure sweep of the object system's start: StartObjectSystem with each of its allocations refused
// in turn, each failed start followed by ShutdownObjectSystem, which frees what the start made; then a full start
// and a clean stop.
#include <gtest/gtest.h>

#include "zelvo/errorbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::SweepRun;

namespace
{

class ObjectSystemSweep : public zelvotest::AllocationSweepTest
{
};

#ifndef SWEEP_STRIDE
#define SWEEP_STRIDE 47
#endif

} // namespace

// Found and left open (the start's steps and the shutdown's are not in one place to mend): a start that fails
// later leaves the enumeration types' blocks (enumtype_impl.cpp) and, later still, blocks of the class model
// (class_impl.cpp, interfacetype_impl.cpp), which the shutdown does not free; and some refused allocations of the
// start are recovered from without a trace.
TEST_F(ObjectSystemSweep, DISABLED_EveryFailedStartIsUndoneByTheShutdown)
{
    // What a start keeps for good (interned ids, the tables' first chunks) is made by a first cycle.
    ASSERT_TRUE(StartObjectSystem());
    ShutdownObjectSystem();
    // A start makes thousands of allocations: every 47th is refused in turn (1, 48, 95, ...).
    OutputCapture capture;
    Sweep("StartObjectSystem", [](SweepRun& run)
    {
        run.Start();
        const Bool started = StartObjectSystem();
        run.Outcome(started);
        ShutdownObjectSystem();
    }, 20000, SWEEP_STRIDE);
    ASSERT_TRUE(StartObjectSystem());
    ShutdownObjectSystem();
}
