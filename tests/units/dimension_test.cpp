// Dimensions: the base dimensions and their exponents, the names of derived dimensions, the shortcuts that answer
// a dimension itself, velocity and density, equivalence, the refused copy of a dimension object, operands holding
// errors, and exponents at the limits of 8 signed bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "units_support.h"
#include "zelvo/errorbase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using unitstest::DimensionOf;
using unitstest::Text;
using unitstest::Value;
using zelvotest::OutputCapture;
using zelvotest::Utf8;

namespace
{

// Looks up registered dimensions by name, combines them with *, / and ^, and checks each result by
// its id, its nine exponents and its relation to other dimensions. Two comparisons matter
// throughout: == tells dimension objects apart, while IsEquivalent looks at the exponents alone,
// so a renamed copy passes the second and fails the first. Operators answer a Result, which Value
// unwraps where success is expected and ExpectError examines where it is not.
TEST(Dimensions, TheBaseDimensionsCarryTheirNamesAndOneExponent)
{
    struct Row
    {
        const char* declaration;
        const char* name;
        Int32 index;
    };
    // The lookup name and the id are separate columns because they can differ: luminousintensity
    // is looked up in lower case but names itself luminousIntensity. The index is the place of the
    // dimension's own exponent.
    const Row rows[] = {{"length", "length", 0},
                        {"time", "time", 1},
                        {"mass", "mass", 2},
                        {"temperature", "temperature", 3},
                        {"amountofsubstance", "amountofsubstance", 4},
                        {"electriccurrent", "electriccurrent", 5},
                        {"luminousintensity", "luminousIntensity", 6},
                        {"angle", "angle", 7},
                        {"solidangle", "solidangle", 8}};
    for (const Row& row : rows)
    {
        Dimension dimension = DimensionOf(row.declaration);
        EXPECT_EQ(Text(dimension.GetId()), row.name) << row.declaration;
        EXPECT_EQ(Utf8(dimension.ToString()), row.name) << row.declaration;
        EXPECT_EQ(Utf8(dimension.GetObject().ToString()), row.name) << "the object's own text, " << row.declaration;
        // Every slot is checked, not just the dimension's own: for mass, index 2 must be 1 and the
        // other eight 0.
        for (Int32 i = 0; i < Int32(DIMENSION_BASE_COUNT); ++i)
            EXPECT_EQ(dimension.GetExponent(i), i == row.index ? 1 : 0) << row.declaration << " index " << i;
    }
}

TEST(Dimensions, DerivedDimensionsNameThemselves)
{
    Dimension length = DimensionOf("length");
    Dimension time = DimensionOf("time");
    Dimension mass = DimensionOf("mass");
    Dimension cubed = Value(length ^ 3);
    struct Row
    {
        Result<Dimension> made;
        const char* name;
    };
    // Names keep the order of the operands, so time / length is "time.length-1" and not
    // "length-1.time". An exponent of 1 is left out, a negative one follows the name directly, an
    // exponent of 0 drops its base, and "1" remains when no base is left.
    const Row rows[] = {{length / time, "length.time-1"},
                        {mass / cubed, "mass.length-3"},
                        {length ^ 2, "length2"},
                        {length ^ 0, "1"},
                        {time ^ -1, "time-1"},
                        {time / length, "time.length-1"},
                        {length * time, "length.time"},
                        {length / length, "1"}};
    for (const Row& row : rows)
    {
        // This stops the test before GetValue is called on a failed result.
        ASSERT_TRUE(row.made) << row.name;
        EXPECT_EQ(Text(row.made.GetValue().GetId()), row.name);
    }
    Dimension zero = Value(length ^ 0);
    EXPECT_FALSE(zero == length) << "a new dimension";
    for (Int32 i = 0; i < Int32(DIMENSION_BASE_COUNT); ++i)
        EXPECT_EQ(zero.GetExponent(i), 0);
}

TEST(Dimensions, ShortcutsAnswerTheDimensionItself)
{
    Dimension length = DimensionOf("length");
    Dimension dimensionless = Value(length ^ 0);
    // Adding the exponents of a dimensionless operand changes nothing, so the operator answers its
    // left operand. The check uses == because IsEquivalent would also accept a newly made object.
    EXPECT_TRUE(Value(length * dimensionless) == length);
    EXPECT_TRUE(Value(length / dimensionless) == length);
    // An empty right operand counts as dimensionless. On the left it is an error instead, as the
    // test of operands holding errors shows.
    EXPECT_TRUE(Value(length * Dimension()) == length) << "an empty operand";
    EXPECT_TRUE(Value(length ^ 1) == length);
    EXPECT_TRUE(Value(length.Copy(Id::FromLiteral("length"))) == length) << "its own name";
    // A different id has to give a second object, since the registered one keeps its own name; the
    // exponents are carried over.
    Dimension renamed = Value(length.Copy(Id::FromLiteral("distance")));
    EXPECT_FALSE(renamed == length);
    EXPECT_EQ(Text(renamed.GetId()), "distance");
    EXPECT_TRUE(renamed.IsEquivalent(length));
}

TEST(Dimensions, VelocityAndDensityAreTheQuotientsUnderTheirNames)
{
    Dimension length = DimensionOf("length");
    Dimension velocity = DimensionOf("velocity");
    Dimension density = DimensionOf("density");
    EXPECT_EQ(Text(velocity.GetId()), "velocity");
    EXPECT_EQ(Text(density.GetId()), "density");
    // The ids differ, "velocity" against "length.time-1", but both carry length 1 and time -1, and
    // that is what equivalence compares.
    EXPECT_TRUE(velocity.IsEquivalent(Value(length / DimensionOf("time"))));
    // The right operand must be cubed before the division: mass 1 and length -3.
    EXPECT_TRUE(density.IsEquivalent(Value(DimensionOf("mass") / Value(length ^ 3))));
    EXPECT_FALSE(velocity.IsEquivalent(density));
}

TEST(Dimensions, AnEmptyOperandIsEquivalentOnlyToADimensionlessOne)
{
    Dimension length = DimensionOf("length");
    // The empty dimension is compared as if all its exponents were 0, so the 1 of length makes the
    // difference.
    EXPECT_FALSE(length.IsEquivalent(Dimension()));
    EXPECT_TRUE(Value(length ^ 0).IsEquivalent(Dimension()));
    // Which base a dimensionless value came from leaves no trace: 1 - 1 for length and the power 0
    // of time both end with nine zeros.
    EXPECT_TRUE(Value(length / length).IsEquivalent(Value(DimensionOf("time") ^ 0)));
}

TEST(Dimensions, AnIndexOutsideTheBaseQuantitiesAnswersZeroWithAnAssertionLine)
{
    Dimension length = DimensionOf("length");
    // Valid indexes run from 0 to 8, so -1 and 9 are the nearest values outside on either side.
    for (Int32 index : {-1, 9, 1000})
    {
        // The capture lives for one pass of the loop, so each index is expected to account for
        // exactly one line.
        OutputCapture capture;
        EXPECT_EQ(length.GetExponent(index), 0) << index;
        EXPECT_EQ(OutputCapture::LinesWith("Assertion failed: ").size(), 1u) << index;
    }
}

TEST(Dimensions, CopyingADimensionObjectIsRefused)
{
    Dimension length = DimensionOf("length");
    ObjectRef object = length.GetObject();
    // The second handle makes the object shared. A writable version then needs a clone, and the
    // clone is what a dimension object refuses.
    ObjectRef shared = object;
    OutputCapture capture;
    Result<void*> clone = ObjectRef::MakeWritable(shared);
    ExpectError(clone, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_TRUE(shared == object) << "the handle is unchanged";
    const std::string message = "Component net.zelvo.class.dimension has members, but CopyFrom is not implemented!";
    std::vector<OutputCapture::Line> critical;
    // The entries are gathered instead of merely counted, because the flags and the source
    // location of the one match are checked below.
    for (const OutputCapture::Line& line : OutputCapture::Entries())
    {
        if (line.text.find(message) != std::string::npos)
            critical.push_back(line);
    }
    // The count must be certain before critical[0] is read.
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(HasAny(critical[0].flags, OUTPUT::CRITICAL));
    EXPECT_NE(critical[0].text.find(".cpp"), std::string::npos) << "with its location: " << critical[0].text;
}

TEST(Dimensions, AnOperandHoldingAnErrorGivesThatErrorBack)
{
    Dimension length = DimensionOf("length");
    const Error error = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "the operand's own error");
    // The right operand may itself be a Result, which lets expressions be chained without
    // unwrapping. Its error comes out as the same error object, not as a new one that describes
    // it.
    for (Result<Dimension> made : {length * Result<Dimension>(error), length / Result<Dimension>(error)})
    {
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.GetError() == error);
    }
    ExpectError(Dimension() * length, CORE_ERROR::NULLPTR, nullptr);
}

// Exponents are 8 signed bits: results beyond -128 ... 127 fail instead of wrapping.
TEST(Dimensions, ExponentsOutsideEightSignedBitsFail)
{
    Dimension length = DimensionOf("length");
    Dimension max = Value(length ^ 127);
    Dimension min = Value(length ^ -128);
    EXPECT_EQ(max.GetExponent(0), 127);
    EXPECT_EQ(min.GetExponent(0), -128);
    EXPECT_EQ(Text(min.GetId()), "length-128");
    const char* message = "Dimension exponent out of range.";
    ExpectError(length ^ 128, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    ExpectError(length ^ -129, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    // The low 32 bits of 2^40 are all 0, so narrowing the power before the range check would turn
    // this into a valid power 0.
    ExpectError(length ^ (Int(1) << 40), CORE_ERROR::ILLEGAL_ARGUMENT, message);
    // A product adds exponents, 127 + 1 = 128, and the quotient below subtracts them, -128 - 1 =
    // -129; each is one step past its limit.
    ExpectError(max * length, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    ExpectError(min / length, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    // The range isn't symmetric: -128 is valid, but its negation 128 is not.
    ExpectError(min ^ -1, CORE_ERROR::ILLEGAL_ARGUMENT, message);
    EXPECT_EQ(Value(max / length).GetExponent(0), 126);
    EXPECT_EQ(Value(min * length).GetExponent(0), -127);
    // The limit applies to the resulting exponents and not to the power: 0 * 1000 is still 0.
    EXPECT_EQ(Value(Value(length ^ 0) ^ 1000).GetExponent(0), 0) << "a dimensionless power stays in range";
}

} // namespace
