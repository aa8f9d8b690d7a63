// Allocation-failure sweeps of the dimension and unit operators: every run with a refused allocation answers the
// out-of-memory error and leaves no block behind; the run without refusal gives the full result. Each operation runs
// once before its sweep, so that the names it makes are in the dimension table already (which keeps every name).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelvo/units.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace
{

// Runs dimension and unit operators again and again while allocations are refused, through one
// helper, SweepOperation. It takes the operation as a function, calls it once to warm up, then
// hands it to Sweep and compares the id of a successful result with the expected name. The
// operands are looked up by Base and Named before the sweeps begin, so the swept functions contain
// the operators alone.
class UnitsSweep : public zelvotest::StartedSweepTest
{
protected:
    static Dimension Base(const Id& id)
    {
        Dimension dimension = FindDimension(id);
        EXPECT_TRUE(dimension);
        return dimension;
    }
    static Unit Named(const Id& id)
    {
        Unit unit = FindUnit(id);
        EXPECT_TRUE(unit);
        return unit;
    }

    template <typename T>
    void SweepOperation(const std::string& name, const std::function<Result<T>()>& operation, const char* expected)
    {
        // The unrefused call has to succeed first, since a sweep of an operation that fails anyway
        // would say nothing about memory. A failed ASSERT leaves only this helper, so the
        // operations after it still run.
        ASSERT_TRUE(operation()) << name;
        const zelvotest::SweepSummary summary =
            Sweep(name,
                  [&](SweepRun& run)
                  {
                      run.Start();
                      // The result is local to the run and is released when the run's function
                      // returns.
                      Result<T> made = operation();
                      // Outcome answers whether there is a value to look at; on a refused run
                      // GetValue must not be reached.
                      if (run.Outcome(made))
                          run.Check(std::string(made.GetValue().GetId().GetText()) == expected, "another name");
                  });
        // Without a failing run no allocation was refused, and the sweep would pass without having
        // tried the error path.
        EXPECT_GT(summary.failingRuns, 0) << name << ": the operation allocates";
        EXPECT_TRUE(summary.completed) << name;
    }
};

TEST_F(UnitsSweep, DimensionOperators)
{
    const Dimension length = Base(Id::FromLiteral("net.zelvo.dimension.length"));
    const Dimension time = Base(Id::FromLiteral("net.zelvo.dimension.time"));
    const Dimension mass = Base(Id::FromLiteral("net.zelvo.dimension.mass"));
    SweepOperation<Dimension>(
        "length / time", [&] { return length / time; }, "length.time-1");
    SweepOperation<Dimension>(
        "length ^ 2", [&] { return length ^ 2; }, "length2");
    SweepOperation<Dimension>(
        "mass / length ^ 3",
        [&]() -> Result<Dimension>
        {
            // Two operators form one operation, so the refusal can strike in the cube or in the
            // division. A failed cube is returned as it is, which keeps the original error.
            Result<Dimension> cube = length ^ 3;
            if (!cube)
                return cube;
            return mass / cube;
        },
        "mass.length-3");
    // The new id makes this a real copy; with the id "length" the same object would come back.
    SweepOperation<Dimension>(
        "Copy", [&] { return length.Copy(Id::FromLiteral("distance")); }, "distance");
}

TEST_F(UnitsSweep, UnitOperators)
{
    const Unit m = Named(Id::FromLiteral("net.zelvo.unit.m"));
    const Unit cm = Named(Id::FromLiteral("net.zelvo.unit.cm"));
    const Unit s = Named(Id::FromLiteral("net.zelvo.unit.s"));
    const Unit ft = Named(Id::FromLiteral("net.zelvo.unit.ft"));
    SweepOperation<Unit>(
        "cm * cm", [&] { return cm * cm; }, "cm2");
    SweepOperation<Unit>(
        "m / s", [&] { return m / s; }, "m.s-1");
    SweepOperation<Unit>(
        "ft ^ -2", [&] { return ft ^ -2; }, "ft-2");
    SweepOperation<Unit>(
        "Copy id", [&] { return m.Copy(Id::FromLiteral("meter")); }, "meter");
    // velocity is found outside the function, so the sweep covers the division and the copy but
    // not the lookup.
    const Dimension velocity = Base(Id::FromLiteral("net.zelvo.dimension.velocity"));
    SweepOperation<Unit>(
        "Copy dimension",
        [&]() -> Result<Unit>
        {
            Result<Unit> speed = m / s;
            // speed must hold a value before GetValue is used for the copy, which takes a plain
            // unit on its left.
            if (!speed)
                return speed;
            return speed.GetValue().Copy(velocity);
        },
        "m.s-1");
}

} // namespace
