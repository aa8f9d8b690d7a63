// Allocation-failure sweep of the object system's start: StartObjectSystem with each of its allocations refused
// in turn, each failed start followed by ShutdownObjectSystem, which frees what the start made; then a full start
// and a clean stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A refused allocation that the start recovers from by design: a hash table that cannot double keeps its old one
// (the entity index, "rehash"), the IO error that the language set-up makes for a name file that is not there
// and then drops is made without its place when its copy is refused (an object of "net.zelvo.class.ioerrorobject"),
// and a thread's scheduling context (made for the job queues' threads) that cannot have its first deque buffer or
// record pool grows them when it first needs them ("contextbuffers").
bool IsRecoveredByDesign(const zelvotest::FailingAllocator& allocator)
{
    const std::string& name = allocator.refusedName;
    return name == "rehash" || name == "net.zelvo.class.ioerrorobject" || name == "contextbuffers";
}

// Every failed start names what failed: after the error's text a line "<what> failed." ("Initialization of
// <kind> <id> failed.", "Registering the kernel's modules failed.", ...), or "Initialization of data type failed:
// <error>".
bool NamesWhatFailed(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
    {
        if (line.find(" failed.") != std::string::npos || line.find(" failed: ") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST_F(ObjectSystemSweep, EveryFailedStartIsUndoneByTheShutdown)
{
    // What a start keeps for good (interned ids, the tables' first chunks) is made by a first cycle.
    ASSERT_TRUE(StartObjectSystem());
    ShutdownObjectSystem();
    // A start makes thousands of allocations: every 47th is refused in turn (1, 48, 95, ...).
    OutputCapture capture;
    const zelvotest::FailingAllocator& allocator = _allocator;
    Sweep("StartObjectSystem", [&allocator](SweepRun& run)
    {
        OutputCapture::Take();
        run.Start();
        const Bool started = StartObjectSystem();
        run.Stop();
        if (started && run.Refused() && IsRecoveredByDesign(allocator))
            run.MayRecover();
        run.Outcome(started);
        const std::vector<std::string> lines = OutputCapture::Take();
        if (!started)
            run.Check(NamesWhatFailed(lines), "the failed start names nothing: \"" +
                                                  (lines.empty() ? std::string() : lines.front()) + "\"");
        ShutdownObjectSystem();
    }, 20000, SWEEP_STRIDE);
    ASSERT_TRUE(StartObjectSystem());
    ShutdownObjectSystem();
}
