// Vectors, colours and matrices and the integral constants as the kernel's objects make them: ids, members, value
// kinds, the values their Construct and Data operations make, the argument checks in their order, the conversions
// into them, the argument text and the relation of their instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "zelvo/datatypelib.h"
#include "zelvo/errortypes.h"
#include "zelvo/internedid.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

#include "parametric_support.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;

// Looks a type up by its id and hands back a plain reference. The handle behind that reference has
// to stay alive somewhere, so it is stored before the function returns, one more entry per call.
const DataTypeImpl& Registered(const Id& id)
{
    Result<DataType> type = GetDataType(id);
    EXPECT_TRUE(type) << id.GetText();
    // The vector is allocated once and not deleted, so the references handed out stay usable until
    // the process ends, even while other static objects are being destroyed.
    static std::vector<DataType>* kept = new std::vector<DataType>();
    kept->push_back(type ? type.GetValue() : DataType());
    return *kept->back();
}

const DataTypeImpl& Float64Type()
{
    return Registered(Id::FromLiteral("float64"));
}

const DataTypeImpl& Float32Type()
{
    return Registered(Id::FromLiteral("float32"));
}

// Returns the raw Result, for tests that expect a refusal and read its error. Tests that expect
// success go through Made instead.
Result<DataType> Instantiate(EntityReference& declaration, const std::vector<DataType>& types,
                             const std::vector<Int>& integers)
{
    return InstantiateWithTypes(declaration, types, integers);
}

// Reports a failed instantiation as a non-fatal test failure with the error's message, then
// returns an empty DataType. Callers that dereference the type therefore check it with ASSERT_TRUE
// first where a failure would matter.
DataType Made(EntityReference& declaration, const std::vector<DataType>& types, const std::vector<Int>& integers)
{
    Result<DataType> made = Instantiate(declaration, types, integers);
    EXPECT_TRUE(made) << declaration._id.GetText() << ": " << (made ? "" : MessageOf(made.GetError()));
    return made ? made.GetValue() : DataType();
}

DataType Vec(const DataTypeImpl& component, Int n)
{
    return Made(g_vecParametricTypeDeclaration, {DataType(&component)}, {n});
}

DataType Col(const DataTypeImpl& component, Int n)
{
    return Made(g_colParametricTypeDeclaration, {DataType(&component)}, {n});
}

// Unlike Vec and Col, this takes the type of a whole row, not of a component. The row's own length
// is independent of n, which lets the tests build matrices that are not square.
DataType SqMat(const DataType& row, Int n)
{
    return Made(g_sqmatParametricTypeDeclaration, {row}, {n});
}

// The members of the tuple under an instance.
Block<const Member> TypeArgumentsOfTuple(const DataType& type)
{
    // The instance's type arguments are not its members. The members belong to the tuple reached
    // through _underlyingType, and an empty type or a missing tuple gives an empty block instead
    // of a crash.
    const DataTypeImpl* tuple = type ? type->_underlyingType.GetPointer() : nullptr;
    const TypeArguments* arguments = tuple ? tuple->GetTypeArguments() : nullptr;
    return arguments ? arguments->GetMemberBlock() : Block<const Member>();
}

// Joins the member names with commas, so one string comparison checks their count, order and
// spelling.
std::string MemberNames(const DataType& type)
{
    std::string text;
    for (const Member& member : TypeArgumentsOfTuple(type))
        text += (text.empty() ? "" : ",") + std::string(member.name.GetText());
    return text;
}

// A constructed value as doubles (4- or 8-byte components).
template <typename T> std::vector<T> Constructed(const DataType& type)
{
    // The buffer starts at -7 in each component, a value no test expects, so a component that the
    // construct operation skips shows up in the comparison. T must have the width of the type's
    // components, since the element count is the type's size divided by sizeof(T).
    std::vector<T> values(size_t(type->_size) / sizeof(T), T(-7));
    type->_construct(type.GetPointer(), values.data(), type->_size, 1);
    return values;
}

// Reads the stored default value byte for byte without running the construct operation. Tests
// compare it with the result of Constructed, because the two are separate sources of the same
// initial value.
template <typename T> std::vector<T> DefaultOf(const DataType& type)
{
    std::vector<T> values(size_t(type->_size) / sizeof(T));
    std::memcpy(values.data(), type->_defaultValue, size_t(type->_size));
    return values;
}

// Row-major order: element (i, i) is at i * n + i, so for n = 3 the ones are at 0, 4 and 8.
std::vector<Float64> Identity(Int n)
{
    std::vector<Float64> values(size_t(n * n), 0.0);
    for (Int i = 0; i < n; ++i)
        values[size_t(i * n + i)] = 1.0;
    return values;
}

// Checks the error's class as well as its text. The checks on instantiation arguments use an error
// kind instead and go through ExpectError.
void ExpectUnsupported(const Error& error, const std::string& message)
{
    EXPECT_TRUE(ErrorIsOfClass(error, ERROR_CLASS::UNSUPPORTED_ARGUMENT));
    EXPECT_EQ(MessageOf(error), message);
}

// An instantiation that one of the checks refuses, with the check's message.
struct CheckRow
{
    const char* name;
    std::vector<DataType> types;
    std::vector<Int> integers;
    const char* message;
};

// N is deduced from the array, so rows can be added without keeping a count. A row that is wrongly
// accepted ends this helper through ASSERT_FALSE and skips the rows after it, but the calling test
// carries on.
template <size_t N> void ExpectChecks(EntityReference& declaration, const CheckRow (&rows)[N])
{
    for (const CheckRow& row : rows)
    {
        Result<DataType> made = Instantiate(declaration, row.types, row.integers);
        ASSERT_FALSE(made) << row.name;
        ExpectError(made.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Vectors : public Parametric
{
};

TEST_F(Vectors, VecHasItsIdSizeMembersAndOneInstance)
{
    DataType vec3 = Vec(Float64Type(), 3);
    ASSERT_TRUE(vec3);
    EXPECT_EQ(IdOf(vec3), "net.zelvo.parametrictype.vec<3,float64>");
    // Three float64 components of 8 bytes, with no padding.
    EXPECT_EQ(vec3->_size, 24);
    EXPECT_EQ(MemberNames(vec3), "x,y,z");
    EXPECT_TRUE(vec3->HasKind(VALUEKIND::STRUCT));
    // Asking twice with the same arguments must give the same type, not an equal copy, since types
    // are compared by handle.
    EXPECT_EQ(vec3, Vec(Float64Type(), 3));
    // The first four components have letter names, and from index 4 on the name is an underscore
    // and the zero-based index. Matrix rows below count from 1 instead.
    EXPECT_EQ(MemberNames(Vec(Float64Type(), 6)), "x,y,z,w,_4,_5");
    EXPECT_EQ(MemberNames(Col(Float32Type(), 5)), "r,g,b,a,_4");
    EXPECT_EQ(MemberNames(SqMat(vec3, 3)), "v1,v2,v3");
    // The tuple's inheritable bits only, INT_SIZE_OR_LESS by size.
    const DataTypeImpl* tuple = vec3->_underlyingType.GetPointer();
    // The CONTAINS bits are masked off the instance before the comparison, so the expected side is
    // STRUCT plus the bits the mask lets through from the tuple.
    EXPECT_EQ(UInt64(vec3->_valueKind & ~VALUEKIND::CONTAINS_MASK),
              UInt64(VALUEKIND::STRUCT | (tuple->_valueKind & VALUEKIND(0x20bf800000000))));
    // Two float32 take 8 bytes and fit in an integer; the three float64 of vec3 take 24 and do
    // not.
    EXPECT_TRUE(Vec(Float32Type(), 2)->HasKind(VALUEKIND::INT_SIZE_OR_LESS));
    EXPECT_FALSE(vec3->HasKind(VALUEKIND::INT_SIZE_OR_LESS));
}

TEST_F(Vectors, ComponentCountsAtTheEdges)
{
    struct Row
    {
        Int n;
        bool made;
    };
    // 4 and 5 lie on both sides of the change from letter names to numbered ones, and 10000 and
    // 10001 on both sides of the upper limit, which is inclusive.
    for (Row row : {Row{1, true}, Row{4, true}, Row{5, true}, Row{10000, true}, Row{10001, false}})
    {
        Result<DataType> made = Instantiate(g_vecParametricTypeDeclaration, {DataType(&Int32Type())}, {row.n});
        EXPECT_EQ(Bool(made), row.made) << row.n;
        if (made)
            EXPECT_EQ(made.GetValue()->_size, row.n * 4) << row.n;
        else
            ExpectError(made.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT,
                        "Illegal argument: Condition iargs[0] <= 10000 not fulfilled. ");
    }
    Result<DataType> big = Instantiate(g_vecParametricTypeDeclaration, {DataType(&Int32Type())}, {10000});
    ASSERT_TRUE(big);
    Block<const Member> members = TypeArgumentsOfTuple(big.GetValue());
    // The last member of the largest vector: indices run from 0, so 10000 components end at _9999.
    EXPECT_STREQ(members[9999].name.GetText(), "_9999");
}

TEST_F(Vectors, ColoursConstructWithAlphaOne)
{
    DataType col4 = Col(Float32Type(), 4);
    ASSERT_TRUE(col4);
    // A type that does not start as all zero bytes must not carry ZERO_INITIALIZED, otherwise code
    // relying on that kind could clear the memory and lose the alpha of 1.
    EXPECT_FALSE(col4->HasKind(VALUEKIND::ZERO_INITIALIZED));
    EXPECT_EQ(Constructed<Float32>(col4), (std::vector<Float32>{0, 0, 0, 1}));
    EXPECT_EQ(DefaultOf<Float32>(col4), (std::vector<Float32>{0, 0, 0, 1}));
    // Through a const qualifier the colour's kind still decides.
    DataType constant = Make(g_constTypeDeclaration, col4);
    ASSERT_TRUE(constant);
    EXPECT_EQ(Constructed<Float32>(constant), (std::vector<Float32>{0, 0, 0, 1}));
    DataType col3 = Col(Float32Type(), 3);
    EXPECT_TRUE(col3->HasKind(VALUEKIND::ZERO_INITIALIZED));
    EXPECT_EQ(Constructed<Float32>(col3), (std::vector<Float32>{0, 0, 0}));
    // Alpha starts at 1 for exactly four components. With five, the fourth is still named a but
    // starts at 0. The kind is absent here although the value is all zeros, so a missing
    // ZERO_INITIALIZED does not imply a non-zero value.
    DataType col5 = Col(Float32Type(), 5);
    EXPECT_FALSE(col5->HasKind(VALUEKIND::ZERO_INITIALIZED));
    EXPECT_EQ(Constructed<Float32>(col5), (std::vector<Float32>{0, 0, 0, 0, 0}));
    // Runs of values, forwards and backwards.
    std::vector<Float32> run(12, 5.0f);
    // The stride is in bytes: 16 for four float32. Three values fill the 12 floats exactly.
    col4->_construct(col4.GetPointer(), run.data(), 16, 3);
    EXPECT_EQ(run, (std::vector<Float32>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    std::vector<Float32> back(12, 5.0f);
    // With a negative stride the pointer names the first value made, which is the last in memory:
    // floats 8, then 4, then 0. The finished buffer must equal the forward run.
    col4->_construct(col4.GetPointer(), back.data() + 8, -16, 3);
    EXPECT_EQ(back, run);
}

TEST_F(Vectors, SquareMatricesConstructTheIdentity)
{
    DataType vec3 = Vec(Float64Type(), 3);
    DataType sq = SqMat(vec3, 3);
    ASSERT_TRUE(sq);
    EXPECT_FALSE(sq->HasKind(VALUEKIND::ZERO_INITIALIZED));
    EXPECT_EQ(Constructed<Float64>(sq), Identity(3));
    EXPECT_EQ(DefaultOf<Float64>(sq), Identity(3));
    // Integer rows get no ones on the diagonal: the matrix starts as nine zeros.
    DataType intRows = SqMat(Vec(Int32Type(), 3), 3);
    EXPECT_EQ(Constructed<Int32>(intRows), std::vector<Int32>(9, 0));
    // Rows of other lengths: ones only where row and column exist, never past the value.
    DataType narrow = SqMat(Vec(Float64Type(), 2), 3);
    EXPECT_EQ(Constructed<Float64>(narrow), (std::vector<Float64>{1, 0, 0, 1, 0, 0}));
    // Three rows of four: the step between diagonal elements is the row length plus one, so the
    // ones are at 0, 5 and 10.
    DataType wide = SqMat(Vec(Float64Type(), 4), 3);
    EXPECT_EQ(Constructed<Float64>(wide), (std::vector<Float64>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    // A row type without type arguments.
    DataType plain = SqMat(DataType(&Float64Type()), 3);
    EXPECT_EQ(Constructed<Float64>(plain), std::vector<Float64>(3, 0.0));
}

TEST_F(Vectors, MatricesHaveAnOffsetAndASquareMatrix)
{
    DataType vec3 = Vec(Float64Type(), 3);
    // The first type is the offset and the second the matrix row; the integer is the number of
    // rows.
    DataType mat = Made(g_matParametricTypeDeclaration, {vec3, vec3}, {3});
    ASSERT_TRUE(mat);
    EXPECT_EQ(MemberNames(mat), "off,sqmat");
    EXPECT_EQ(IdOf(mat), "net.zelvo.parametrictype.mat<3," + IdOf(vec3) + "," + IdOf(vec3) + ">");
    // The offset comes first in memory: three zeros, then the nine identity components, 12 float64
    // altogether.
    std::vector<Float64> expected(3, 0.0);
    for (Float64 v : Identity(3))
        expected.push_back(v);
    EXPECT_EQ(Constructed<Float64>(mat), expected);
    EXPECT_EQ(DefaultOf<Float64>(mat), expected);
}

TEST_F(Vectors, ChecksInTheirOrder)
{
    const DataType f64(&Float64Type());
    const char* const COUNT = "Illegal argument: Condition args.GetCount() == _typeCount not fulfilled. ";
    const char* const INTEGERS = "Illegal argument: Condition iargs.GetCount() == 1 not fulfilled. ";
    const char* const POSITIVE = "Illegal argument: Condition iargs[0] > 0 not fulfilled. ";
    // Rows that break two rules pin down the order of the checks. Two types and no integer reports
    // the type count, and the integers 0 and 3 report the integer count before the zero is looked
    // at.
    const CheckRow rows[] = {
        {"two types", {f64, f64}, {3}, COUNT},
        {"all wrong", {f64, f64}, {}, COUNT},
        {"no integer", {f64}, {}, INTEGERS},
        {"two integers", {f64}, {3, 3}, INTEGERS},
        {"two integers, zero", {f64}, {0, 3}, INTEGERS},
        {"zero", {f64}, {0}, POSITIVE},
        {"negative", {f64}, {-2}, POSITIVE},
    };
    ExpectChecks(g_vecParametricTypeDeclaration, rows);
    // The same text as for one type too many on a vector: the message names _typeCount and not its
    // value, which is two here and one there.
    Result<DataType> mat = Instantiate(g_matParametricTypeDeclaration, {f64}, {3});
    ASSERT_FALSE(mat);
    ExpectError(mat.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, COUNT);
}

template <typename T>
Result<void> ConvertInto(const DataType& type, std::vector<T>& target, const DataTypeImpl& from, const void* value)
{
    // The target is constructed before the conversion because some conversions write just part of
    // it. What they leave alone keeps its constructed value, such as the alpha of 1 when a scalar
    // goes into a four-component colour.
    target.assign(size_t(type->_size) / sizeof(T), T(0));
    type->_construct(type.GetPointer(), target.data(), type->_size, 1);
    // The conversion is asked of the target's parametric type, and the source may be any type,
    // including a plain scalar.
    const ParametricType* object = type->_parametricType;
    return object->GetInterface().convertFrom(*object, DataPtr{type, target.data()}, ConstDataPtr{&from, value}, 0);
}

// Components of one width, and of another through the built-in scalar conversions.
TEST_F(Vectors, ConversionsIntoVectors)
{
    const Float32 v = 2.5f;
    std::vector<Float32> col4;
    // A scalar is spread over the colour's first three components and the alpha stays 1. In a
    // vector, further down, it reaches each component.
    ASSERT_TRUE(ConvertInto(Col(Float32Type(), 4), col4, Float32Type(), &v));
    EXPECT_EQ(col4, (std::vector<Float32>{v, v, v, 1}));
    std::vector<Float64> vec3;
    // The source is float32 and the target float64, so this goes through a scalar conversion. 2.5
    // is exact in both widths, which makes the exact comparison valid.
    ASSERT_TRUE(ConvertInto(Vec(Float64Type(), 3), vec3, Float32Type(), &v));
    EXPECT_EQ(vec3, (std::vector<Float64>{2.5, 2.5, 2.5}));
    const Float64 w = 3.5;
    ASSERT_TRUE(ConvertInto(Vec(Float64Type(), 3), vec3, Float64Type(), &w));
    EXPECT_EQ(vec3, (std::vector<Float64>{w, w, w}));

    const Float32 pair[2] = {1, 2};
    // A shorter vector fills the first components, and the third keeps its constructed 0.
    ASSERT_TRUE(ConvertInto(Vec(Float64Type(), 3), vec3, *Vec(Float32Type(), 2), pair));
    EXPECT_EQ(vec3, (std::vector<Float64>{1, 2, 0}));
    const Float64 pair64[2] = {1, 2};
    ASSERT_TRUE(ConvertInto(Vec(Float64Type(), 3), vec3, *Vec(Float64Type(), 2), pair64));
    EXPECT_EQ(vec3, (std::vector<Float64>{1, 2, 0}));

    // Three colour components into four: the alpha is not in the source and keeps its constructed
    // 1.
    const Float32 rgb[3] = {0.5f, 0.25f, 1};
    ASSERT_TRUE(ConvertInto(Col(Float32Type(), 4), col4, *Col(Float32Type(), 3), rgb));
    EXPECT_EQ(col4, (std::vector<Float32>{0.5f, 0.25f, 1, 1}));

    // Dropping the alpha multiplies it into the other components: with alpha 0.5, 0.5 becomes
    // 0.25, 1 becomes 0.5 and 0.25 becomes 0.125. The inputs are powers of two, so the products
    // are exact.
    const Float32 rgba[4] = {0.5f, 1, 0.25f, 0.5f};
    std::vector<Float32> col3;
    ASSERT_TRUE(ConvertInto(Col(Float32Type(), 3), col3, *Col(Float32Type(), 4), rgba));
    EXPECT_EQ(col3, (std::vector<Float32>{0.25f, 0.5f, 0.125f}));
    std::vector<Float64> col3of64;
    ASSERT_TRUE(ConvertInto(Col(Float64Type(), 3), col3of64, *Col(Float32Type(), 4), rgba));
    EXPECT_EQ(col3of64, (std::vector<Float64>{0.25, 0.5, 0.125}));
    const Float64 rgba64[4] = {0.5, 1, 0.25, 0.5};
    ASSERT_TRUE(ConvertInto(Col(Float64Type(), 3), col3of64, *Col(Float64Type(), 4), rgba64));
    EXPECT_EQ(col3of64, (std::vector<Float64>{0.25, 0.5, 0.125}));

    // A colour reduction into components the alpha cannot be written in, or of integer components, is refused.
    struct Row
    {
        const char* name;
        DataType target;
        DataType source;
    };
    // These 16 bytes stand in as the source of each row, even the float32 one. The expected result
    // is a refusal, so their values do not enter into any comparison.
    const Int32 ints[4] = {1, 2, 3, 4};
    const Row rows[] = {
        {"int16 components", Col(GetIntegerDataType(INTEGER_TYPE::INT16), 3), Col(Float32Type(), 4)},
        {"int32 components", Col(Int32Type(), 3), Col(Int32Type(), 4)},
        {"int32 alpha", Col(Float32Type(), 3), Col(Int32Type(), 4)},
    };
    for (const Row& row : rows)
    {
        std::vector<unsigned char> value(size_t(row.target->_size));
        const ParametricType* object = row.target->_parametricType;
        Result<void> refused = object->GetInterface().convertFrom(*object, DataPtr{row.target, value.data()},
                                                                  ConstDataPtr{row.source.GetPointer(), ints}, 0);
        ASSERT_FALSE(refused) << row.name;
        // The message names the parametric type of the target by its bare id, without arguments,
        // but the source by its full id.
        ExpectUnsupported(refused.GetError(), "Parametric type net.zelvo.parametrictype.col doesn't support "
                                              "conversion from " +
                                                  IdOf(row.source) + ".");
    }
}

TEST_F(Vectors, ConversionsIntoMatrices)
{
    DataType vec3 = Vec(Float64Type(), 3);
    DataType mat = Made(g_matParametricTypeDeclaration, {vec3, vec3}, {3});
    const Float64 offset[3] = {1, 2, 3};
    std::vector<Float64> value;
    // A vector converts into the offset and leaves the square matrix as the identity it was
    // constructed with.
    ASSERT_TRUE(ConvertInto(mat, value, *vec3, offset));
    std::vector<Float64> expected{1, 2, 3};
    for (Float64 v : Identity(3))
        expected.push_back(v);
    EXPECT_EQ(value, expected);

    DataType sq2 = SqMat(Vec(Float64Type(), 2), 2);
    DataType sq3 = SqMat(vec3, 3);
    const Float64 rows[4] = {1, 2, 3, 4};
    // The 2x2 source lands in the upper left corner: 1, 2 in row 0 and 3, 4 in row 1. The last
    // diagonal element ends as 0, not the 1 from construction, so a smaller matrix is padded with
    // zeros and not with the identity.
    ASSERT_TRUE(ConvertInto(sq3, value, *sq2, rows));
    EXPECT_EQ(value, (std::vector<Float64>{1, 2, 0, 3, 4, 0, 0, 0, 0}));

    const Float64 plain = 1;
    // A scalar can be spread over a vector but is refused for a square matrix.
    Result<void> scalar = ConvertInto(sq3, value, Float64Type(), &plain);
    ASSERT_FALSE(scalar);
    ExpectUnsupported(scalar.GetError(),
                      "Parametric type net.zelvo.parametrictype.sqmat doesn't support conversion from float64.");
    // The colour has the same size and component type as the offset vector. It is refused all the
    // same, so the decision depends on the source's parametric type and not on its layout.
    DataType col3 = Col(Float64Type(), 3);
    Result<void> colour = ConvertInto(mat, value, *col3, offset);
    ASSERT_FALSE(colour);
    const std::string message =
        "Parametric type net.zelvo.parametrictype.mat doesn't support conversion from " + IdOf(col3) + ".";
    ExpectUnsupported(colour.GetError(), message.c_str());
    // An offset type that no vector type made cannot take the vector.
    DataType odd = Made(g_matParametricTypeDeclaration, {DataType(&Float64Type()), vec3}, {3});
    Result<void> noOffset = ConvertInto(odd, value, *vec3, offset);
    ASSERT_FALSE(noOffset);
    EXPECT_TRUE(ErrorIsOfClass(noOffset.GetError(), ERROR_CLASS::UNSUPPORTED_ARGUMENT));
}

// Runs longer than a few kilobytes of values next to each other are made by copying the first values on: every value
// of the run is the one value, and nothing past the run is touched.
TEST_F(Vectors, LongRunsConstructLikeOneValue)
{
    const DataType vec3 = Vec(Float64Type(), 3);
    // The values take 16, 72 and 40 bytes, so the set includes sizes that do not divide 4096.
    for (const DataType& type : {Col(Float32Type(), 4), SqMat(vec3, 3), Col(Float64Type(), 5)})
    {
        const size_t size = size_t(type->_size);
        // A single value made on its own is the reference that each value of the longer runs is
        // compared with.
        const std::vector<unsigned char> one = [&]
        {
            std::vector<unsigned char> value(size);
            type->_construct(type.GetPointer(), value.data(), type->_size, 1);
            return value;
        }();
        // The second and third counts lie on both sides of 4096 bytes. For the 72-byte matrix they
        // are 56 values, or 4032 bytes, and 57 values, or 4104 bytes.
        for (Int count : {Int(1), Int(4096 / Int(size)), Int(4096 / Int(size)) + 1, Int(1000), Int(2500)})
        {
            // One value's worth of extra space stays filled with 0xab behind the run.
            std::vector<unsigned char> run(size * size_t(count + 1), 0xab);
            type->_construct(type.GetPointer(), run.data(), type->_size, count);
            for (Int i = 0; i < count; ++i)
                ASSERT_EQ(std::memcmp(run.data() + size_t(i) * size, one.data(), size), 0)
                    << IdOf(type) << ", count " << count << ", value " << i;
            // If any byte of that extra space was written, the count falls below the size of one
            // value.
            EXPECT_EQ(std::count(run.end() - std::ptrdiff_t(size), run.end(), 0xab), std::ptrdiff_t(size))
                << IdOf(type) << ", count " << count;
        }
    }
}

TEST_F(Vectors, DataOperationsUseTheVectorConstruct)
{
    DataType col4 = Col(Float32Type(), 4);
    UInt64 payload[2] = {0, 0};
    ASSERT_TRUE(col4->_initData(col4.GetPointer(), payload));
    // Sixteen bytes do not fit in the 8-byte payload word, so the word holds the address of a
    // separate block.
    auto* block = reinterpret_cast<Float32*>(UIntPtr(payload[0]));
    EXPECT_EQ(std::vector<Float32>(block, block + 4), (std::vector<Float32>{0, 0, 0, 1}));
    // Changed before the copy, so that the copy can be told from a newly constructed value, which
    // would have 0 here.
    block[0] = 0.5f;
    UInt64 copy = 0;
    ASSERT_TRUE(col4->_copyConstructData(col4.GetPointer(), &copy, payload));
    auto* copied = reinterpret_cast<Float32*>(UIntPtr(copy));
    EXPECT_EQ(std::vector<Float32>(copied, copied + 4), (std::vector<Float32>{0.5f, 0, 0, 1}));
    // The payload and its copy are each destructed once, after the last read through either
    // pointer.
    col4->_destructData(col4.GetPointer(), payload);
    col4->_destructData(col4.GetPointer(), &copy);

    DataType col2 = Col(Float32Type(), 2);
    // Two float32 fit in the word itself. It starts with all bits set, so reading 0 afterwards
    // proves that the value was written in place.
    UInt64 inlineValue = ~UInt64(0);
    ASSERT_TRUE(col2->_initData(col2.GetPointer(), &inlineValue));
    EXPECT_EQ(inlineValue, 0u);

    Result<void*> instance = col4->_newInstance(col4.GetPointer());
    ASSERT_TRUE(instance);
    auto* made = static_cast<Float32*>(instance.GetValue());
    EXPECT_EQ(made[3], 1.0f);
    // An instance goes back through the type that made it.
    col4->_releaseInstance(col4.GetPointer(), made);
}

TEST_F(Vectors, ParsingAndRelations)
{
    DataType vec3 = Vec(Float64Type(), 3);
    // The text starts just behind the opening bracket, as the parametric type receives it.
    const Char* text = "3,float64>";
    ParsedDataType parsed = Object(g_vecParametricTypeDeclaration)
                                .GetInterface()
                                .parseArguments(Object(g_vecParametricTypeDeclaration), text, 0);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    EXPECT_EQ(parsed.type, vec3);
    // The end points at the closing bracket, index 9, and not past it, so consuming the bracket is
    // left to the caller.
    EXPECT_EQ(parsed.end, text + 9);
    // The number reads up to a comma or ">": another separator is the number's error.
    ParsedDataType missing = Object(g_vecParametricTypeDeclaration)
                                 .GetInterface()
                                 .parseArguments(Object(g_vecParametricTypeDeclaration), "3>float64", 0);
    ExpectError(missing.error, CORE_ERROR::ILLEGAL_ARGUMENT,
                "Invalid arguments 3>float64 for parametric type net.zelvo.parametrictype.vec, comma mising.");
    ParsedDataType semicolon = Object(g_vecParametricTypeDeclaration)
                                   .GetInterface()
                                   .parseArguments(Object(g_vecParametricTypeDeclaration), "3;float64", 0);
    ExpectError(semicolon.error, CORE_ERROR::ILLEGAL_ARGUMENT, "Invalid argument 3;float64, expected number.");

    const ParametricType& vec = Object(g_vecParametricTypeDeclaration);
    // The relation holds for the same instance. Another component count or a colour of equal size
    // and component type does not qualify.
    EXPECT_TRUE(vec.GetInterface().isBaseOfOrSameInstance(vec, vec3.GetPointer(), vec3.GetPointer(), 0));
    EXPECT_FALSE(
        vec.GetInterface().isBaseOfOrSameInstance(vec, vec3.GetPointer(), Vec(Float64Type(), 2).GetPointer(), 0));
    EXPECT_FALSE(
        vec.GetInterface().isBaseOfOrSameInstance(vec, vec3.GetPointer(), Col(Float64Type(), 3).GetPointer(), 0));
}

TEST_F(Vectors, TheParserReadsTheAliases)
{
    // Goes through the whole type-string parser, and the short name must lead to the same instance
    // as the declaration does.
    ParsedDataType v = DataTypeLib::ParseDataType("v<3,float64>");
    ASSERT_FALSE(v.error) << MessageOf(v.error);
    EXPECT_EQ(v.type, Vec(Float64Type(), 3));
    ParsedDataType c = DataTypeLib::ParseDataType("c<4,float32>");
    ASSERT_FALSE(c.error) << MessageOf(c.error);
    EXPECT_EQ(c.type, Col(Float32Type(), 4));
}

TEST_F(Vectors, IntegralConstants)
{
    DataType five = Made(g_integralConstantTypeDeclaration, {DataType(&Int32Type())}, {5});
    ASSERT_TRUE(five);
    EXPECT_EQ(IdOf(five), "int32<5>");
    // The 5 is part of the type, visible in its id, and not stored in the value. The size is still
    // 1, and the default value is the shared zero block.
    EXPECT_EQ(five->_size, 1);
    EXPECT_EQ(five->_defaultValue, GetStaticZeroBlock());
    EXPECT_TRUE(five->HasKind(VALUEKIND::INT_SIZE_OR_LESS));
    EXPECT_FALSE(five->HasKind(VALUEKIND::VALUE | VALUEKIND::ORDERED));
    EXPECT_EQ(five, Made(g_integralConstantTypeDeclaration, {DataType(&Int32Type())}, {5}));
    unsigned char a = 0;
    unsigned char b = 0;
    {
        // The capture must be in place before the comparison, because the stop line is printed
        // while _compare runs. The call still returns, with INCOMPARABLE as its result.
        zelvotest::OutputCapture capture;
        EXPECT_EQ(five->_compare(five.GetPointer(), &a, &b), COMPARERESULT::INCOMPARABLE);
        bool stopped = false;
        for (const std::string& line : zelvotest::OutputCapture::Lines())
            stopped = stopped || line.find("Stop: Compare not defined.") != std::string::npos;
        EXPECT_TRUE(stopped);
    }
    Result<void*> instance = five->_newInstance(five.GetPointer());
    ASSERT_TRUE(instance);
    five->_releaseInstance(five.GetPointer(), instance.GetValue());
    UInt64 payload = 0x55;
    ASSERT_TRUE(five->_initData(five.GetPointer(), &payload));
    // Initialising leaves the payload as it was, since the value has no content to write. Its data
    // pointer is the payload's own address, so no block is allocated for it.
    EXPECT_EQ(payload, 0x55u);
    EXPECT_EQ(five->_getDataPtr(five.GetPointer(), &payload), &payload);
    const ParametricType& object = Object(g_integralConstantTypeDeclaration);
    // The type comes first and the number second, the reverse of a vector's arguments. As there,
    // the end points at the closing bracket, index 7.
    const Char* text = "int32,7>";
    ParsedDataType parsed = object.GetInterface().parseArguments(object, text, 0);
    ASSERT_FALSE(parsed.error) << MessageOf(parsed.error);
    EXPECT_EQ(IdOf(parsed.type), "int32<7>");
    EXPECT_EQ(parsed.end, text + 7);
    ParsedDataType missing = object.GetInterface().parseArguments(object, "int32", 0);
    ExpectError(missing.error, CORE_ERROR::ILLEGAL_ARGUMENT,
                "Invalid arguments int32 for parametric type net.zelvo.parametrictype.integralconstant, comma "
                "mising.");
    // One condition covers the number of types, the number of integers and an empty type, so both
    // failures below give the same message.
    const char* const CHECK =
        "Illegal argument: Condition args.GetCount() == 1 && iargs.GetCount() == 1 && args[0].type not fulfilled. ";
    Result<DataType> noInteger = Instantiate(g_integralConstantTypeDeclaration, {DataType(&Int32Type())}, {});
    ASSERT_FALSE(noInteger);
    ExpectError(noInteger.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, CHECK);
    Result<DataType> noType = Instantiate(g_integralConstantTypeDeclaration, {}, {5});
    ASSERT_FALSE(noType);
    ExpectError(noType.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, CHECK);
}

// The integers are the number of lanes, then the number of components.
Result<DataType> Simd(const DataTypeImpl& element, std::vector<Int> integers)
{
    return Instantiate(g_simdTypeDeclaration, {DataType(&element)}, integers);
}

TEST_F(Vectors, SimdTypesCarryTheirLayout)
{
    Result<DataType> made = Simd(Float32Type(), {4, 3});
    ASSERT_TRUE(made) << MessageOf(made.GetError());
    const DataType& type = made.GetValue();
    EXPECT_EQ(IdOf(type), "float32*4*3");
    // The size counts the value's own components, 3 * 4 bytes. The alignment of 16 is that of a
    // row of four lanes.
    EXPECT_EQ(type->_size, 12);
    EXPECT_EQ(type->_alignment, 16);
    EXPECT_EQ(UInt64(type->_valueKind & ~VALUEKIND::CONTAINS_MASK), 0xe800800000u);
    EXPECT_FALSE(type->HasKind(VALUEKIND::INT_SIZE_OR_LESS));
    EXPECT_EQ(type->_defaultValue, GetStaticZeroBlock());
    EXPECT_EQ(type->_elementType.GetPointer(), &Float32Type());
    // The layout fields belong to the derived type object, so the cast is valid just for types
    // made by this declaration.
    const auto& simd = static_cast<const SimdElementTypeImpl&>(*type);
    EXPECT_EQ(simd._rowMask, 15);
    EXPECT_EQ(simd._laneMask, 3);
    EXPECT_EQ(simd._elementShift, 2);
    EXPECT_EQ(simd._elementSize, 4);
    // Values in a block share its rows: stepping 4 bytes moves to the next lane, and after the
    // fourth lane the address has passed one 16-byte row. The two remaining rows, 2 * 16 = 32
    // bytes, are then skipped to reach the next block at 48.
    EXPECT_EQ(simd._blockSkip, 32);
    EXPECT_EQ(simd._rowMaskShort, 15);
    EXPECT_EQ(simd._laneShift, 2);
    EXPECT_EQ(simd._blockSkipShort, 32);
    EXPECT_EQ(Simd(Float32Type(), {4, 3}).GetValue(), type);
    EXPECT_TRUE(Simd(Float32Type(), {2, 2}).GetValue()->HasKind(VALUEKIND::INT_SIZE_OR_LESS));
    const ParametricType& object = Object(g_simdTypeDeclaration);
    EXPECT_EQ(object.GetInterface().getInstanceData(object, *type), &simd._cacheLink);
    // A lone value would reach past its size: no Data or instance holds one.
    DataType small = Simd(Float32Type(), {4, 2}).GetValue();
    alignas(16) UInt64 payload[4] = {7, 7, 7, 7};
    ExpectError(small->_initData(small.GetPointer(), payload), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_EQ(std::vector<UInt64>(std::begin(payload), std::end(payload)), std::vector<UInt64>(4, 7));
    EXPECT_FALSE(small->_newInstance(small.GetPointer()));
    ExpectError(type->_copyConstructData(type.GetPointer(), payload, payload + 1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                nullptr);
}

TEST_F(Vectors, SimdChecks)
{
    DataTypeImpl& twelve = Persistent("twelvebytes");
    twelve._size = 12;
    // Its 8 bytes pass the power-of-two check, so the row using it gets as far as the check for
    // trivial copying, which it fails because the type was made without the kinds for that.
    DataTypeImpl& counted = Persistent("countedword", VALUEKIND::INT_SIZE_OR_LESS);
    counted._size = 8;
    const char* const TYPE = "Illegal argument: Condition args.GetCount() == 1 && "
                             "IsPowerOfTwo(UInt(args[0].type.GetSize())) not fulfilled. ";
    const char* const TRIVIAL =
        "Illegal argument: Condition args[0].type is trivially copyable and destructible not fulfilled. ";
    const char* const INTEGERS =
        "Illegal argument: Condition iargs.GetCount() == 2 && IsPowerOfTwo(UInt(iargs[0])) not fulfilled. ";
    const char* const COMPONENTS = "Illegal argument: Condition iargs[1] > 0 not fulfilled. ";
    const char* const BOUND = "Illegal argument: Condition iargs[0] * iargs[1] * size <= 0x7fffffff not fulfilled. ";
    const DataType f32(&Float32Type());
    // The bound has to survive overflow. 2^20 lanes times 2^20 components times 4 bytes is 2^42,
    // well over the limit. 2^63 is negative as an Int but a power of two as a UInt, so it passes
    // the lane check, and its product with 4 would wrap to 0 in 64 bits.
    const CheckRow rows[] = {
        {"B = 3", {f32}, {3, 3}, INTEGERS},
        {"B = 0", {f32}, {0, 3}, INTEGERS},
        {"12-byte element", {DataType(&twelve)}, {4, 3}, TYPE},
        {"two types", {f32, f32}, {4, 3}, TYPE},
        {"no type", {}, {4, 3}, TYPE},
        {"one integer", {f32}, {4}, INTEGERS},
        {"three integers", {f32}, {4, 3, 1}, INTEGERS},
        {"counted element", {DataType(&counted)}, {4, 3}, TRIVIAL},
        {"C = 0", {f32}, {4, 0}, COMPONENTS},
        {"C < 0", {f32}, {4, -1}, COMPONENTS},
        {"too large", {f32}, {Int(1) << 20, Int(1) << 20}, BOUND},
        {"B = 2^63", {f32}, {Int(UInt64(1) << 63), 1}, BOUND},
    };
    ExpectChecks(g_simdTypeDeclaration, rows);
}

// The addresses of the count values of a run from at, by the layout rule.
std::vector<size_t> SimdValueOffsets(const SimdElementTypeImpl& simd, size_t start, Int count)
{
    // Computes the expected byte offsets from the layout fields, independently of the operations
    // under test. With four lanes, three components and 4-byte elements, a start of 4 gives 4, 8,
    // 12, then 16 crosses the row and becomes 48, then 52. The start must lie in the first row of
    // a block.
    std::vector<size_t> offsets;
    size_t at = start;
    for (Int i = 0; i < count; ++i)
    {
        offsets.push_back(at);
        at += size_t(simd._elementSize);
        if ((at & size_t(simd._rowMask)) == 0)
            at += size_t(simd._blockSkip);
    }
    return offsets;
}

TEST_F(Vectors, SimdConstructRuns)
{
    DataType type = Simd(Int32Type(), {4, 3}).GetValue();
    ASSERT_TRUE(type);
    const auto& simd = static_cast<const SimdElementTypeImpl&>(*type);
    // The alignment makes offsets within the buffer agree with addresses under the row mask, which
    // the expected offsets rely on.
    alignas(64) Int32 buffer[64];
    // From the start of a block: two whole blocks, then 2 values.
    std::fill(std::begin(buffer), std::end(buffer), -1);
    // Ten values are two blocks of four plus two lanes of a third. A block is 12 integers, so the
    // first 24 are cleared completely.
    type->_construct(type.GetPointer(), buffer, 12, 10);
    for (Int i = 0; i < 24; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
    // In the third block, lanes 0 and 1 of each of the three rows are written and lanes 2 and 3
    // keep -1. The block starts at 24, a multiple of 4, so i % 4 is the lane.
    for (Int i = 24; i < 36; ++i)
        EXPECT_EQ(buffer[i], (i % 4) < 2 ? 0 : -1) << i;
    EXPECT_EQ(buffer[36], -1);
    // Runs that start in the middle of a block, 0 to 2B + 1 values.
    for (Int lane = 0; lane < 4; ++lane)
    {
        // Together with the starting lanes this covers an empty run, a partial first block, whole
        // blocks and a partial last one. The furthest case, lane 3 with nine values, ends in the
        // third block and stays inside the buffer.
        for (Int count = 0; count <= 9; ++count)
        {
            std::fill(std::begin(buffer), std::end(buffer), -1);
            type->_construct(type.GetPointer(), buffer + lane, 12, count);
            std::vector<Int32> expected(64, -1);
            // A byte offset over 4 is the index of a value's first component, and each further
            // component is one row of four lanes later. Lanes outside the run stay -1 in the
            // expected buffer, so stray writes fail too.
            for (size_t offset : SimdValueOffsets(simd, size_t(lane) * 4, count))
                for (Int j = 0; j < 3; ++j)
                    expected[offset / 4 + size_t(j) * 4] = 0;
            EXPECT_EQ(std::vector<Int32>(std::begin(buffer), std::end(buffer)), expected)
                << "lane " << lane << ", count " << count;
        }
    }
}

TEST_F(Vectors, SimdCopiesAndText)
{
    DataType type = Simd(Int32Type(), {4, 3}).GetValue();
    ASSERT_TRUE(type);
    const auto& simd = static_cast<const SimdElementTypeImpl&>(*type);
    alignas(64) Int32 source[64];
    alignas(64) Int32 target[64];
    // The source values are all different, so a component taken from the wrong lane or row is
    // noticed.
    for (Int i = 0; i < 64; ++i)
        source[i] = Int32(100 + i);
    for (Int lane = 0; lane < 4; ++lane)
    {
        for (Int count = 0; count <= 9; ++count)
        {
            // A stride of 0 repeats the one source value over the whole run, while 12, the type's
            // size, walks the source through its blocks like the target.
            for (Int stride : {Int(0), Int(12)})
            {
                std::fill(std::begin(target), std::end(target), -1);
                ASSERT_TRUE(type->_copyFrom(type.GetPointer(), target + lane, 12, source + lane, stride, count));
                std::vector<Int32> expected(64, -1);
                const std::vector<size_t> offsets = SimdValueOffsets(simd, size_t(lane) * 4, count);
                for (size_t offset : offsets)
                    for (Int j = 0; j < 3; ++j)
                    {
                        // For a stride of 0 the read stays at the first offset. With a count of 0
                        // the list is empty, but this loop body is then not entered, so the first
                        // element is not touched.
                        const size_t from = (stride == 0 ? offsets[0] : offset) / 4 + size_t(j) * 4;
                        expected[offset / 4 + size_t(j) * 4] = source[from];
                    }
                EXPECT_EQ(std::vector<Int32>(std::begin(target), std::end(target)), expected)
                    << "lane " << lane << ", count " << count << ", stride " << stride;
                std::fill(std::begin(target), std::end(target), -1);
                // Move construction must give exactly what the copy gave, so the same expected
                // buffer is used after the target is reset.
                type->_moveConstruct(type.GetPointer(), target + lane, 12, source + lane, stride, count);
                EXPECT_EQ(std::vector<Int32>(std::begin(target), std::end(target)), expected)
                    << "move: lane " << lane << ", count " << count << ", stride " << stride;
            }
        }
    }
    // Lane 0 holds 1, 2 and 3 at integers 0, 4 and 8. The text must step by rows, because reading
    // neighbouring integers would give 1, 0, 0.
    alignas(16) Int32 value[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(zelvotest::Utf8(type->_toString(type.GetPointer(), value, nullptr)), "(1,2,3)");
}

// A type whose lone value reaches past the zero block has a zeroed default of its own, freed with the type (the
// sanitizer build sees every component read inside it, and nothing left at the end).
TEST_F(Vectors, LargeSimdTypesOwnTheirDefault)
{
    struct Row
    {
        Int lanes;
        Int components;
        bool owned;
    };
    // The last component starts (C - 1) rows in and ends 8 bytes later: 4096 bytes is the zero block's size.
    for (Row row : {Row{1, 512, false}, Row{1, 513, true}, Row{4, 200, true}, Row{4, 3, false}})
    {
        const std::string name = std::to_string(row.lanes) + "*" + std::to_string(row.components);
        Result<DataType> made = Simd(Float64Type(), {row.lanes, row.components});
        ASSERT_TRUE(made) << name << ": " << MessageOf(made.GetError());
        const DataType& type = made.GetValue();
        EXPECT_EQ(type->_defaultValue != GetStaticZeroBlock(), row.owned) << name;
        EXPECT_EQ((type->GetFlags() & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE) != 0, row.owned) << name;
        // Turning the default into text reads each of its components, so a default that is too
        // short would be read past its end here.
        std::string zeros = "(";
        for (Int j = 0; j < row.components; ++j)
            zeros += j == 0 ? "0" : ",0";
        EXPECT_EQ(zelvotest::Utf8(type->_toString(type.GetPointer(), type->_defaultValue, nullptr)), zeros + ")")
            << name;
    }
    // The allocator aligns to 16 bytes: an element that needs more is refused when its default would be allocated.
    static DataTypeImpl& wide = Persistent("test.vectors.simd.aligned32");
    wide._size = 32;
    wide._alignment = 32;
    // 127 * 32 + 32 = 4096 still fits the shared zero block, so nothing is allocated and the
    // 32-byte alignment does no harm. With 200 components the value ends at 6400 and would need a
    // block of its own.
    EXPECT_TRUE(Simd(wide, {1, 128}));
    Result<DataType> refused = Simd(wide, {1, 200});
    ASSERT_FALSE(refused);
    ExpectError(refused.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition args[0].type.GetAlignment() <= 16 || (iargs[1] - 1) * iargs[0] * size + "
                "size <= 4096 not fulfilled. ");
}

// Every allocation of a new instance may fail: the answer is then OutOfMemoryError and the object's set is unchanged
// (the sanitizer build sees that nothing leaks).
TEST_F(Vectors, FailingAllocationsLeaveTheSetsUnchanged)
{
    // Types used by no other test, so the instances below do not exist yet. An instance that was
    // already there would be returned without the allocations this test makes fail.
    static DataTypeImpl& component = Persistent("test.vectors.failing");
    static DataTypeImpl& row = Persistent("test.vectors.failingrow");
    const DataType c(&component);
    struct Row
    {
        EntityReference* declaration;
        std::vector<DataType> types;
        std::vector<Int> integers;
    };
    const Row rows[] = {
        {&g_vecParametricTypeDeclaration, {c}, {6}},
        {&g_colParametricTypeDeclaration, {c}, {4}},
        {&g_sqmatParametricTypeDeclaration, {DataType(&row)}, {3}},
        {&g_matParametricTypeDeclaration, {c, c}, {5}},
        {&g_integralConstantTypeDeclaration, {c}, {9}},
        {&g_simdTypeDeclaration, {c}, {8, 3}},
        // A default of its own past the zero block.
        {&g_simdTypeDeclaration, {c}, {1, 2000}},
    };
    for (const Row& made : rows)
    {
        const ParametricType& object = Object(*made.declaration);
        // Makes the first allocation fail, then the second, and so on, until an attempt finishes
        // before reaching the failing one. That attempt must succeed and ends the loop, so each
        // allocation on the way has failed once.
        for (int failing = 1;; ++failing)
        {
            Int before = GetInstanceMap(object).GetCount();
            // Declared outside the inner block because it is examined after the failing allocator
            // is gone. The checks and their messages can then allocate normally.
            Result<DataType> result = Result<DataType>(DataType());
            bool failed;
            {
                zelvotest::FailingAllocation fail(failing);
                result = Instantiate(*made.declaration, made.types, made.integers);
                // Read while the failing allocator is still active; it tells a run that hit the
                // failure from one that needed fewer allocations.
                failed = zelvotest::FailingAllocation::Failed();
            }
            if (!failed)
            {
                ASSERT_TRUE(result) << object._id.GetText();
                // The successful attempt adds exactly one instance to the set, so the failed
                // attempts before it left no half-made entry behind.
                EXPECT_EQ(GetInstanceMap(object).GetCount(), before + 1) << object._id.GetText();
                break;
            }
            EXPECT_TRUE(zelvotest::ErrorMatches(result, CORE_ERROR::OUT_OF_MEMORY, nullptr))
                << object._id.GetText() << " " << failing;
            EXPECT_EQ(GetInstanceMap(object).GetCount(), before) << object._id.GetText() << " " << failing;
        }
    }
}

} // namespace
