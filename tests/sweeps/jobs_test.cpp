// Allocation-failure sweeps of the job system's objects on a running object system: progress objects with many
// jobs, loggers with their names, and timers. A failed step is reported; what was made before it
// stays intact.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/logger.h"
#include "zelvo/progress.h"
#include "zelvo/timer.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class JobObjectSweep : public zelvotest::StartedSweepTest
{
};

} // namespace

TEST_F(JobObjectSweep, ProgressObjectsAndLoggers)
{
    const String jobName = Str("a progress job with a name");
    const String loggerName = Str("a logger of the sweep");
    // What the class model keeps for good once the first progress object was made.
    {
        Result<ProgressRef> first = ProgressRef::Create();
        ASSERT_TRUE(first);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(first.GetValue().AddProgressJob(1.0, jobName));
    }
    Sweep({
        {"progress jobs", [&](SweepRun& run)
         {
             run.Start();
             Result<ProgressRef> progress = ProgressRef::Create();
             if (!progress)
             {
                 run.Outcome(progress);
                 return;
             }
             Int added = 0;
             Result<Int> job = Int(0);
             for (; added < 20; ++added)
             {
                 job = progress.GetValue().AddProgressJob(1.0, jobName);
                 if (!job)
                     break;
             }
             run.Outcome(job);
             // The first job claims the implicit one of weight 1.
             run.Check(progress.GetValue().GetTotalWeight() == Float64(added == 0 ? 1 : added),
                       "weight " + std::to_string(progress.GetValue().GetTotalWeight()) + " after " +
                           std::to_string(added));
         }},
        // A name that could not be set leaves the logger without one (the setter answers nothing).
        {"LoggerRef::Create with a name", [&](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             Result<LoggerRef> logger = LoggerRef::Create();
             if (!run.Outcome(logger))
                 return;
             run.Start();
             logger.GetValue().SetName(loggerName);
             run.Stop();
             const std::string name = Utf8(logger.GetValue().GetName());
             run.Check(name == Utf8(loggerName) || (run.Refused() && name.empty()), "the name is \"" + name + "\"");
         }},
    });
}

// A timer whose observer object could not be made was answered without it, as if the object system did not run
// (k = 2): it now fails with the out-of-memory error.
TEST_F(JobObjectSweep, ATimerIsMadeWholeOrNotAtAll)
{
    Sweep("TimerRef::Create", [](SweepRun& run)
    {
        run.Start();
        Result<TimerRef> timer = TimerRef::Create();
        if (run.Outcome(timer))
            run.Check(bool(timer.GetValue()) && timer.GetValue().Get()->owner, "no timer, or one without its owner");
    });
}
