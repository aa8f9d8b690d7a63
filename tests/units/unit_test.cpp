// Units: the registered units and their lists, compound units and their names and factors, powers (the power 0
// and the limit of 127), both Copy forms, AddToDimension, Reduce, and the two registries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "units_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using unitstest::DimensionOf;
using unitstest::Text;
using unitstest::UnitOf;
using unitstest::Value;
using zelvotest::Utf8;

namespace
{

// Builds units from registered ones and checks the id, the SI factor, the dimension and, for
// copies, the stored components. Units and dimensions point at each other: a unit holds its
// dimension, and a dimension keeps a list of units that AddToDimension extends. UnitNames takes
// that list and answers the ids in order. The listed dimension objects are shared by all tests of
// the process and nothing here removes a unit again, so tests on a list look for members or
// compare sizes before and after.
std::vector<std::string> UnitNames(const Dimension& dimension)
{
    std::vector<std::string> names;
    UnitArrayRef units = dimension.GetUnits();
    for (const Unit& unit : units.GetBlock())
        names.push_back(Text(unit.GetId()));
    return names;
}

Bool Holds(const std::vector<std::string>& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Units, TheLengthDimensionListsItsRegisteredUnits)
{
    const std::vector<std::string> names = UnitNames(DimensionOf("length"));
    // Only membership is checked, because another test appends units to this same dimension.
    for (const char* name : {"m", "cm", "ft"})
        EXPECT_TRUE(Holds(names, name)) << name;
    EXPECT_EQ(UnitOf("ft").GetSIConversionFactor(), 0.3048);
    EXPECT_EQ(UnitOf("cm").GetSIConversionFactor(), 0.01);
    EXPECT_TRUE(UnitOf("m").GetDimension() == DimensionOf("length"));
    // The lookup name is the lower-case k, the symbol shown is K.
    EXPECT_EQ(Utf8(UnitOf("k").ToString()), "K");
}

TEST(Units, CompoundUnitsNameThemselvesAndCombineTheirFactors)
{
    Unit m = UnitOf("m");
    Unit cm = UnitOf("cm");
    Unit s = UnitOf("s");
    Unit kg = UnitOf("kg");

    Unit square = Value(cm * cm);
    EXPECT_EQ(Text(square.GetId()), "cm2");
    // The expected factor repeats the multiplication instead of stating 0.0001, so that the exact
    // comparison doesn't depend on how a literal rounds.
    EXPECT_EQ(square.GetSIConversionFactor(), 0.01 * 0.01);
    EXPECT_EQ(Text(square.GetDimension().GetId()), "length2");

    // The exponents cancel, 1 - 1 = 0, which leaves no component to name and a factor of 1.
    Unit one = Value(m / m);
    EXPECT_EQ(Text(one.GetId()), "1");
    EXPECT_EQ(one.GetSIConversionFactor(), 1.0);
    EXPECT_EQ(Text(one.GetDimension().GetId()), "1");

    Unit speed = Value(m / s);
    EXPECT_EQ(Text(speed.GetId()), "m.s-1");
    EXPECT_EQ(Text(speed.GetDimension().GetId()), "length.time-1");

    // Components keep the order in which the operands bring them: kg, then m, then s with 0 - 2 =
    // -2.
    Unit force = Value(Value(kg * m) / Value(s ^ 2));
    EXPECT_EQ(Text(force.GetId()), "kg.m.s-2");
    EXPECT_EQ(Utf8(force.ToString()), "kg.m.s-2");

    // speed * s takes s from -1 to 0, which leaves m alone. Multiplying by cm then adds a second
    // component: m and cm are both lengths but are not merged or converted.
    Unit back = Value(Value(speed * s) * cm);
    EXPECT_EQ(Text(back.GetId()), "m.cm") << "the exponent of s became 0 and its entry went";
    EXPECT_TRUE(Value(m * Unit()) == m) << "an empty operand";
}

TEST(Units, PowersRepeatTheFactorAndDropComponentsOfExponentZero)
{
    Unit ft = UnitOf("ft");
    Unit inverse = Value(ft ^ -2);
    EXPECT_EQ(Text(inverse.GetId()), "ft-2");
    const Float64 step = 1.0 / 0.3048;
    // A negative power multiplies by the reciprocal step by step, starting from 1.0. The expected
    // value follows the same steps, since 1 / (0.3048 * 0.3048) may round differently in the last
    // bit.
    EXPECT_EQ(inverse.GetSIConversionFactor(), 1.0 * step * step);
    EXPECT_EQ(Text(inverse.GetDimension().GetId()), "length-2");
    EXPECT_TRUE(Value(ft ^ 1) == ft);

    Unit zero = Value(UnitOf("m") ^ 0);
    EXPECT_EQ(Text(zero.GetId()), "1");
    EXPECT_EQ(zero.GetSIConversionFactor(), 1.0);
    EXPECT_EQ(Text(zero.GetDimension().GetId()), "1");

    const char* message = "Dimension exponent out of range.";
    Unit far = Value(ft ^ 127);
    EXPECT_EQ(Text(far.GetId()), "ft127");
    ExpectError(ft ^ 128, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    // Units are limited to -127 ... 127 on both sides, whereas a dimension takes the power -128.
    ExpectError(ft ^ -128, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    // The factor of a power is built by repeated multiplication, so the range has to be checked
    // before that work starts; 2^62 steps would never end in practice.
    ExpectError(ft ^ (Int(1) << 62), CORE_ERROR::ILLEGAL_ARGUMENT, message) << "answered at once, no loop";
    // Each operand is valid by itself; the sum 100 + 100 = 200 is what exceeds the limit.
    ExpectError(Value(ft ^ 100) * Value(ft ^ 100), CORE_ERROR::ILLEGAL_ARGUMENT, message);
}

TEST(Units, CopyWithAnIdMakesANamedUnit)
{
    Unit m = UnitOf("m");
    Unit meter = Value(m.Copy(Id::FromLiteral("meter")));
    EXPECT_FALSE(meter == m);
    EXPECT_EQ(Utf8(meter.ToString()), "meter");
    // A named unit stands for itself, so it keeps no components to spell its name from. Its factor
    // and its dimension object still come from the original.
    EXPECT_EQ(meter.GetPointer()->_components.GetCount(), 0);
    EXPECT_EQ(meter.GetPointer()->_isNamed, 1);
    EXPECT_EQ(meter.GetSIConversionFactor(), 1.0);
    EXPECT_TRUE(meter.GetDimension() == m.GetDimension());
    // Asking for the id the unit already has makes no new object.
    EXPECT_TRUE(Value(m.Copy(Id::FromLiteral("m"))) == m);
}

TEST(Units, CopyToADimensionNeedsAnEquivalentOne)
{
    Unit m = UnitOf("m");
    ExpectError(m.Copy(DimensionOf("time")), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Dimension time isn't equivalent to the quantity length of this unit.");
    // An empty dimension is refused like a wrong one, and the message shows it as nullptr.
    ExpectError(m.Copy(Dimension()), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Dimension nullptr isn't equivalent to the quantity length of this unit.");
    EXPECT_TRUE(Value(m.Copy(DimensionOf("length"))) == m) << "its own dimension object";

    Unit speed = Value(m / UnitOf("s"));
    Dimension velocity = DimensionOf("velocity");
    // The dimension of m / s is the derived length.time-1. velocity has the same exponents, so the
    // copy may carry it; only the dimension object changes, while name, factor and both components
    // stay.
    Unit carried = Value(speed.Copy(velocity));
    EXPECT_FALSE(carried == speed);
    EXPECT_EQ(Text(carried.GetId()), "m.s-1");
    EXPECT_EQ(carried.GetSIConversionFactor(), speed.GetSIConversionFactor());
    EXPECT_TRUE(carried.GetDimension() == velocity);
    EXPECT_EQ(carried.GetPointer()->_components.GetCount(), 2);
}

TEST(Units, AddToDimensionAppendsToTheListAndNeedsADimension)
{
    Dimension length = DimensionOf("length");
    Unit meter = Value(UnitOf("m").Copy(Id::FromLiteral("metre")));
    const size_t before = UnitNames(length).size();
    // The same unit is added twice on purpose, so the list has to grow by two.
    ASSERT_TRUE(meter.AddToDimension());
    ASSERT_TRUE(meter.AddToDimension());
    const std::vector<std::string> after = UnitNames(length);
    EXPECT_EQ(after.size(), before + 2);
    EXPECT_EQ(std::count(after.begin(), after.end(), "metre"), 2) << "a second unit of an id is not checked for";

    // A unit without a dimension can't be had from the registry, so one is made by clearing the
    // field of a fresh copy; the registered m keeps its dimension. Disconnect gives up the local
    // reference and Adopt takes it over, so the count stays balanced.
    Unit lonely = Unit::Adopt(
        []
        {
            Result<Unit> made = UnitOf("m").Copy(Id::FromLiteral("lonely"));
            Unit unit = made ? made.GetValue() : Unit();
            unit.GetPointer()->_quantity.Reset();
            return unit.Disconnect();
        }());
    ExpectError(lonely.AddToDimension(), CORE_ERROR::ILLEGAL_STATE,
                "Illegal state: Condition _quantity.GetPointer() not fulfilled. ");
    // The product needs the dimensions of both operands, so a missing one ends in the null error.
    ExpectError(lonely * UnitOf("m"), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Units, ReduceAnswersTheUnitItself)
{
    Unit ft = UnitOf("ft");
    EXPECT_TRUE(Value(ft.Reduce()) == ft);
    ExpectError(Unit().Reduce(), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Units, BothRegistriesHoldTheirElevenEntries)
{
    // These are the nine base dimensions plus velocity and density. The count below also catches
    // an entry that this list doesn't know.
    const char* dimensions[] = {
        "length", "time",       "mass",     "temperature", "amountofsubstance", "electriccurrent", "luminousintensity",
        "angle",  "solidangle", "velocity", "density"};
    for (const char* name : dimensions)
        EXPECT_TRUE(DimensionOf(name)) << name;
    EXPECT_EQ(RegistryImpl::GetCount(RegistryImpl::Find(DIMENSION_REGISTRY_ID)), 11);

    struct Row
    {
        const char* declaration;
        const char* symbol;
        const char* dimension;
    };
    // Three units of length and one for each of the other eight base dimensions make eleven;
    // velocity and density have none here.
    const Row units[] = {{"m", "m", "length"},
                         {"cm", "cm", "length"},
                         {"ft", "ft", "length"},
                         {"kg", "kg", "mass"},
                         {"s", "s", "time"},
                         {"k", "K", "temperature"},
                         {"mol", "mol", "amountofsubstance"},
                         {"a", "A", "electriccurrent"},
                         {"cd", "cd", "luminousIntensity"},
                         {"rad", "rad", "angle"},
                         {"sr", "sr", "solidangle"}};
    for (const Row& row : units)
    {
        Unit unit = UnitOf(row.declaration);
        EXPECT_EQ(Text(unit.GetId()), row.symbol);
        EXPECT_EQ(Text(unit.GetDimension().GetId()), row.dimension) << row.declaration;
    }
    // This counts registry entries. Units appended with AddToDimension go to a dimension's list
    // and don't appear here.
    EXPECT_EQ(RegistryImpl::GetCount(RegistryImpl::Find(UNIT_REGISTRY_ID)), 11);
}

} // namespace
