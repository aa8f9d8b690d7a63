// Allocation-failure sweeps of the observables' combiners on a running object system: an observable made with a
// combiner, a Bool observer connected, and a Bool notification. A failed connect leaves the observer out; a
// notification never answers an outcome of observers that were not called.
#include <gtest/gtest.h>

#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace
{

class ObservablesSweep : public zelvotest::StartedSweepTest
{
};

constexpr Id COMBINED = Id::FromLiteral("combined");

// Makes an observer that gives a fixed answer and counts its calls through the pointer. The lambda
// keeps only the address, so the counter must still exist at every notification that can reach the
// observer.
ObservableRef::BoolObserver Answering(Bool answer, int* called)
{
    return ObservableRef::BoolObserver(
        [answer, called](const void*) -> Result<Bool>
        {
            ++*called;
            return answer;
        });
}

} // namespace

TEST_F(ObservablesSweep, Combiners)
{
    // Warm what the first observable of a combiner keeps.
    {
        Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), COMBINED, OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE);
        ASSERT_TRUE(made);
        int called = 0;
        ASSERT_TRUE(made.GetValue().ConnectBool(Answering(true, &called)));
        // Connecting and notifying once here keeps first-use allocations out of the rows below,
        // which use the same id.
        ASSERT_TRUE(made.GetValue().NotifyBool(nullptr));
    }
    Sweep({
        {"ObservableRef::Create with a combiner",
         [](SweepRun& run)
         {
             run.Start();
             Result<ObservableRef> made =
                 ObservableRef::Create(ObjectRef(), COMBINED, OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
             if (run.Outcome(made))
                 run.Check(made.GetValue().GetCombiner() == OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "another combiner");
         }},
        {"ObservableRef::ConnectBool",
         [](SweepRun& run)
         {
             Result<ObservableRef> made =
                 ObservableRef::Create(ObjectRef(), COMBINED, OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE);
             if (!run.Check(bool(made), "the observable could not be made"))
                 return;
             int first = 0;
             int second = 0;
             // Connected before run.Start(), so the refusals fall on the second connect. It
             // answers false because BOOL_UNTIL_TRUE would stop at a true answer and never reach
             // the second observer.
             run.Check(bool(made.GetValue().ConnectBool(Answering(false, &first))), "the first connect failed");
             run.Start();
             Result<Int> connected = made.GetValue().ConnectBool(Answering(true, &second));
             // A failed connect does not end the run: the notification below has to show that the
             // observable still works with the first observer alone.
             const bool added = run.Outcome(connected);
             Result<Bool> told = made.GetValue().NotifyBool(nullptr);
             // With the second observer connected, the answers false and true give true and the
             // counters are 1 and 1. After a refused connect only false remains, so the answer is
             // false and the counters are 1 and 0.
             run.Check(bool(told) && told.GetValue() == added && first == 1 && second == (added ? 1 : 0),
                       "the observers called are not the connected ones");
         }},
        {"ObservableRef::NotifyBool",
         [](SweepRun& run)
         {
             Result<ObservableRef> made =
                 ObservableRef::Create(ObjectRef(), COMBINED, OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE);
             if (!run.Check(bool(made), "the observable could not be made"))
                 return;
             int calls[3] = {};
             // Only the last observer (i == 2) answers true, so the notification must pass the two
             // false answers to get there. A true result with counters 1, 1, 1 therefore proves
             // that no observer was skipped or called twice.
             for (int i = 0; i < 3; ++i)
                 run.Check(bool(made.GetValue().ConnectBool(Answering(i == 2, &calls[i]))), "a connect failed");
             run.Start();
             Result<Bool> told = made.GetValue().NotifyBool(nullptr);
             if (run.Outcome(told))
                 run.Check(told.GetValue() && calls[0] == 1 && calls[1] == 1 && calls[2] == 1,
                           "not the answer of all three observers");
         }},
    });
}
