// The built-in conversions: every scalar pair with its kinds, values and bounds errors, the saturating float
// conversions, the direct copies that stay and the Bool destinations that leave them, the colour reductions and the
// identifier conversions, the exclusion masks, a second fill, and a differential run over random bit patterns with
// the floating-point traps enabled.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zelvo/builtinvalues.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"

// The model below converts only values it has checked; clang would otherwise be free to convert first and select
// afterwards, which raises the exceptions the traps stop at.
#if defined(__clang__)
#pragma clang fp exceptions(strict)
#endif

namespace
{

using namespace zelvo;

// The scalar types in the order of the conversion matrix.
enum S : int
{
    // The values index NAMES, WIDTH, SIGNED, the kind strings and the result rows below, so a new
    // or moved type must be changed in all of them together. COUNT is the number of types and not
    // a type itself.
    BOOL,
    CHAR,
    UCHAR,
    INT16,
    INT32,
    INT64,
    UINT16,
    UINT32,
    UINT64,
    FLOAT32,
    FLOAT64,
    COUNT,
};

// These are the ids the types are looked up by, and also the names the bounds messages print for
// the destination.
const char* const NAMES[COUNT] = {"bool",   "char",   "uchar",  "int16",   "int32",  "int64",
                                  "uint16", "uint32", "uint64", "float32", "float64"};
// In bytes. The copies, the value limits and the cutting in the model are all derived from it.
constexpr int WIDTH[COUNT] = {1, 1, 1, 2, 4, 8, 2, 4, 8, 4, 8};
// Picks the signed or unsigned printing of a source value and the limits of the integer types; the
// floats are entered as signed.
constexpr bool SIGNED[COUNT] = {false, true, false, true, true, true, false, false, false, true, true};

const DataTypeImpl& Type(int which)
{
    static const DataTypeImpl* types[COUNT] = {};
    // Looked up once and kept. A failed lookup is recorded as a test failure and falls back to the
    // Bool record, so that there is still something to return a reference to.
    if (!types[which])
    {
        Result<DataType> found = GetDataType(Id{NAMES[which], Id::MakeWord(NAMES[which], Int(strlen(NAMES[which])))});
        EXPECT_TRUE(found) << NAMES[which];
        // Registered built-in types are static records: the pointer outlives the handle.
        types[which] = found ? found.GetValue().GetPointer() : &GetBoolDataType();
    }
    return *types[which];
}

const DataTypeConversion* EntryOf(const DataTypeImpl& destination, const DataTypeImpl& source)
{
    // Compares record addresses, not names, and gives the first match or null. Callers must expect
    // null, above all for a type paired with itself.
    for (const DataTypeConversion& entry : destination.GetConversions())
        if (entry._source == &source)
            return &entry;
    return nullptr;
}

// Source values as raw little-endian bits of their width.
struct alignas(8) Value
{
    // Larger than the widest scalar and zeroed, so the bytes behind a narrow value are 0. The
    // alignment of 8 lets Read look at the bytes as an Int64 or Float64.
    unsigned char bytes[16] = {};
};

template <typename T> Value ValueOf(T v)
{
    Value value;
    // Copies the bytes as they are. The type of the argument must therefore be that of the scalar
    // meant, which is why the tables spell out ValueOf<Int16>(2) and the like.
    std::memcpy(value.bytes, &v, sizeof(T));
    return value;
}

Value Bits(int type, unsigned long long bits)
{
    Value value;
    // Takes the low bytes and drops the rest: for INT16 the bits 0x12345 leave 0x2345.
    std::memcpy(value.bytes, &bits, size_t(WIDTH[type]));
    return value;
}

// A scalar read back as long double (exact for every type here); Bool as its byte.
long double Read(int type, const Value& value)
{
    const unsigned char* b = value.bytes;
    switch (type)
    {
    case BOOL:
    case UCHAR:
        // The raw byte, also for a Bool: a converter that stored 7 in a Bool would be read as 7
        // and fail the comparison with 1.
        return *b;
    case CHAR:
        // signed char is named because the sign of plain char depends on the platform.
        return *reinterpret_cast<const signed char*>(b);
    case INT16:
        return *reinterpret_cast<const Int16*>(b);
    case INT32:
        return *reinterpret_cast<const Int32*>(b);
    case INT64:
        return *reinterpret_cast<const Int64*>(b);
    case UINT16:
        return *reinterpret_cast<const UInt16*>(b);
    case UINT32:
        return *reinterpret_cast<const UInt32*>(b);
    case UINT64:
        return *reinterpret_cast<const UInt64*>(b);
    case FLOAT32:
        return *reinterpret_cast<const Float32*>(b);
    default:
        return *reinterpret_cast<const Float64*>(b);
    }
}

bool IsNaNBits(int type, const Value& value)
{
    if (type == FLOAT32)
    {
        UInt32 bits;
        std::memcpy(&bits, value.bytes, 4);
        // With the sign masked off, infinity is exactly 0x7f800000 and each NaN is larger:
        // 0x7f800001 is a NaN, 0xff800000 (minus infinity) is not. The test works on integers, so
        // even a signalling NaN raises no floating-point exception.
        return (bits & 0x7fffffffu) > 0x7f800000u;
    }
    if (type == FLOAT64)
    {
        UInt64 bits;
        std::memcpy(&bits, value.bytes, 8);
        return (bits & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
    }
    return false;
}

struct Outcome
{
    // Meaningful after a failure as well: the bounds errors leave the cut value in the
    // destination, and the tests check it.
    Value value;
    bool failed = false;
    std::string message;
};

Outcome Call(const DataTypeConversion& entry, int destination, int source, const Value& in)
{
    Outcome outcome;
    // Runs the entry itself and not DataTypeImpl::Convert, which copies integers of the same size
    // without consulting their entry.
    Result<void> done = entry._function.Invoke(DataPtr{DataType(&Type(destination)), outcome.value.bytes},
                                               ConstDataPtr{&Type(source), in.bytes});
    if (!done)
    {
        outcome.failed = true;
        const char* message = GetErrorMessage(done.GetError());
        // A missing message becomes the empty string, since a std::string must not be made from a
        // null pointer.
        outcome.message = message ? message : "";
    }
    return outcome;
}

std::string PairName(int source, int destination)
{
    // Source first, as the text reads, whereas Call and EntryOf take the destination first. Both
    // are plain ints, so the compiler does not notice a swap.
    return std::string(NAMES[source]) + " -> " + NAMES[destination];
}

// ---- The matrix

TEST(NumericConversions, EveryScalarPairHasItsEntry)
{
    // Rows: source, columns: destination; E exact widening, R range limited, F a floating side.
    const char* const kinds[COUNT] = {"-EEEEEEEEFF", "R-REEERRRFF", "RR-EEEEEEFF", "RRR-EERRRFF",
                                      "RRRR-ERRRFF", "RRRRR-RRRFF", "RRRREE-EEFF", "RRRRRER-EFF",
                                      "RRRRRRRR-FF", "FFFFFFFFF-E", "FFFFFFFFFF-"};
    // One source value per type, and what each destination holds afterwards ('!' marks the bounds error).
    struct Row
    {
        int source;
        Value value;
        const char* results[COUNT];
    };
    // An integer that does not fit is cut to the low bits and reported: 70000 is 0x11170, so one
    // byte keeps 0x70 = 112 and two bytes keep 0x1170 = 4464. Floats are truncated towards zero
    // and held at the limits without an error: 300.5 gives 127 as a char and 300 as an int16, and
    // -2.75 gives 0 in the unsigned types. A uchar of 200 becomes the Bool 1 without an error,
    // while an int16 of -300 becomes 1 with one.
    const Row rows[] = {
        {BOOL, ValueOf<UChar>(1), {"", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}},
        {CHAR,
         ValueOf<signed char>(-5),
         {"1!", "", "251!", "-5", "-5", "-5", "65531!", "4294967291!", "18446744073709551611!", "-5", "-5"}},
        {UCHAR, ValueOf<UChar>(200), {"1", "-56!", "", "200", "200", "200", "200", "200", "200", "200", "200"}},
        {INT16,
         ValueOf<Int16>(-300),
         {"1!", "-44!", "212!", "", "-300", "-300", "65236!", "4294966996!", "18446744073709551316!", "-300", "-300"}},
        {INT32,
         ValueOf<Int32>(70000),
         {"1!", "112!", "112!", "4464!", "", "70000", "4464!", "70000", "70000", "70000", "70000"}},
        {INT64,
         ValueOf<Int64>(-5000000000),
         {"1!", "0!", "0!", "3584!", "-705032704!", "", "3584!", "3589934592!", "18446744068709551616!", "-5000000000",
          "-5000000000"}},
        {UINT16,
         ValueOf<UInt16>(65535),
         {"1!", "-1!", "255!", "-1!", "65535", "65535", "", "65535", "65535", "65535", "65535"}},
        {UINT32,
         ValueOf<UInt32>(3000000000u),
         {"1!", "0!", "0!", "24064!", "-1294967296!", "3000000000", "24064!", "", "3000000000", "3000000000",
          "3000000000"}},
        {UINT64,
         ValueOf<UInt64>(UInt64(1) << 63),
         {"1!", "0!", "0!", "0!", "0!", "-9223372036854775808!", "0!", "0!", "", "9223372036854775808",
          "9223372036854775808"}},
        {FLOAT32, ValueOf<Float32>(-2.75f), {"0", "-2", "0", "-2", "-2", "-2", "0", "0", "0", "", "-2.75"}},
        {FLOAT64, ValueOf<Float64>(300.5), {"1", "127", "255", "300", "300", "300", "300", "300", "300", "300.5", ""}},
    };
    int entries = 0;
    for (const Row& row : rows)
    {
        for (int d = 0; d < COUNT; ++d)
        {
            const std::string name = PairName(row.source, d);
            const DataTypeConversion* entry = EntryOf(Type(d), Type(row.source));
            // A type has no entry from itself, so the diagonal holds '-' in the kinds and an empty
            // string in the results.
            if (d == row.source)
            {
                EXPECT_EQ(entry, nullptr) << name;
                continue;
            }
            ASSERT_NE(entry, nullptr) << name;
            ++entries;
            const char kind = kinds[row.source][d];
            const UInt32 expectedKind = kind == 'E'   ? UInt32(CONVERSIONKIND::EXACT_WIDENING)
                                        : kind == 'R' ? UInt32(CONVERSIONKIND::RANGE_LIMITED)
                                                      : UInt32(CONVERSIONKIND::FLOAT_ROUNDING);
            // Compared for equality, so an entry that carried a second kind besides the expected
            // one would fail too.
            EXPECT_EQ(entry->_flags, expectedKind) << name;
            Outcome outcome = Call(*entry, d, row.source, row.value);
            std::string expected = row.results[d];
            const bool fails = !expected.empty() && expected.back() == '!';
            if (fails)
                expected.pop_back();
            EXPECT_EQ(outcome.failed, fails) << name << ": " << outcome.message;
            const long double got = Read(d, outcome.value);
            // Checked for failing conversions too. The comparison is exact and needs a long double
            // with 64 significant bits, for values such as 18446744073709551611.
            EXPECT_EQ(got, std::stold(expected)) << name;
            if (fails)
            {
                // The message prints the source value in the signedness of the source. No floating
                // row is marked '!', so the casts to an integer only see whole numbers.
                const std::string number = SIGNED[row.source]
                                               ? std::to_string((long long)Read(row.source, row.value))
                                               : std::to_string((unsigned long long)Read(row.source, row.value));
                EXPECT_EQ(outcome.message, "Conversion of " + number + " to " + NAMES[d] + " exceeds bounds.") << name;
            }
        }
    }
    // 11 sources times 11 destinations, less the 11 pairs of a type with itself.
    EXPECT_EQ(entries, 110);
}

// The cases the conversions are known by, through their entries.
TEST(NumericConversions, EdgeValues)
{
    // NaN has no single integer result: int32 and int64 get their lowest value, uint64 gets 2^63,
    // char gets 0 and Bool gets 1, in each case without an error.
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    // Infinities end at the limit of the destination. That holds for Float32 as well, where
    // infinity and 1e39 both give the largest finite value.
    const Float64 infinity = std::numeric_limits<Float64>::infinity();
    struct Row
    {
        const char* name;
        int source;
        Value value;
        int destination;
        // long double, so that the limits of both 64-bit integer types can be written exactly.
        long double expected;
        bool fails;
    };
    // Into a Bool, a char fails only below zero and a uchar not at all, while an int16 of 2 fails.
    // Around 2^31 the Float32 2147483520 still fits an int32 and the next one, 2147483648, is held
    // at 2147483647. Integers too long for a float are rounded: 2^64 - 1 becomes 2^64 as a
    // Float32, and 2^53 + 1 lies halfway between two Float64 values and goes to the even one,
    // 2^53.
    const Row rows[] = {
        {"int16 2 to bool", INT16, ValueOf<Int16>(2), BOOL, 1, true},
        {"char 2 to bool", CHAR, ValueOf<signed char>(2), BOOL, 1, false},
        {"char 127 to bool", CHAR, ValueOf<signed char>(127), BOOL, 1, false},
        {"uchar 200 to bool", UCHAR, ValueOf<UChar>(200), BOOL, 1, false},
        {"char -1 to bool", CHAR, ValueOf<signed char>(-1), BOOL, 1, true},
        {"char 0 to bool", CHAR, ValueOf<signed char>(0), BOOL, 0, false},
        {"int32 -1 to uint32", INT32, ValueOf<Int32>(-1), UINT32, 4294967295.0L, true},
        {"int32 128 to char", INT32, ValueOf<Int32>(128), CHAR, -128, true},
        {"uint64 2^63 to int64", UINT64, ValueOf<UInt64>(UInt64(1) << 63), INT64, -9223372036854775808.0L, true},
        {"uint16 65535 to int32", UINT16, ValueOf<UInt16>(65535), INT32, 65535, false},
        {"char -5 to int64", CHAR, ValueOf<signed char>(-5), INT64, -5, false},
        {"bool 0 to float64", BOOL, ValueOf<UChar>(0), FLOAT64, 0, false},
        {"bool 1 to float64", BOOL, ValueOf<UChar>(1), FLOAT64, 1, false},
        {"300.7 to uchar", FLOAT64, ValueOf(300.7), UCHAR, 255, false},
        {"-0.5 to uchar", FLOAT64, ValueOf(-0.5), UCHAR, 0, false},
        {"254.9 to uchar", FLOAT64, ValueOf(254.9), UCHAR, 254, false},
        {"-1e300 to int64", FLOAT64, ValueOf(-1e300), INT64, -9223372036854775808.0L, false},
        {"nan to int32", FLOAT64, ValueOf(nan), INT32, -2147483648.0L, false},
        {"nan to uint64", FLOAT64, ValueOf(nan), UINT64, 9223372036854775808.0L, false},
        {"nan to char", FLOAT64, ValueOf(nan), CHAR, 0, false},
        {"float32 nan to int32", FLOAT32, ValueOf(std::numeric_limits<Float32>::quiet_NaN()), INT32, -2147483648.0L,
         false},
        {"float32 2^31 - 128 to int32", FLOAT32, ValueOf(2147483520.0f), INT32, 2147483520, false},
        {"float32 2^31 to int32", FLOAT32, ValueOf(2147483648.0f), INT32, 2147483647, false},
        {"float64 2^31 - 0.5 to int32", FLOAT64, ValueOf(2147483647.5), INT32, 2147483647, false},
        {"float32 2^32 to uint32", FLOAT32, ValueOf(4294967296.0f), UINT32, 4294967295.0L, false},
        {"float64 2^64 to uint64", FLOAT64, ValueOf(18446744073709551616.0), UINT64, 18446744073709551615.0L, false},
        {"-infinity to int16", FLOAT64, ValueOf(-infinity), INT16, -32768, false},
        {"1e39 to float32", FLOAT64, ValueOf(1e39), FLOAT32, std::numeric_limits<Float32>::max(), false},
        {"infinity to float32", FLOAT64, ValueOf(infinity), FLOAT32, std::numeric_limits<Float32>::max(), false},
        {"-infinity to float32", FLOAT64, ValueOf(-infinity), FLOAT32, -std::numeric_limits<Float32>::max(), false},
        {"float32 -0.0001 to bool", FLOAT32, ValueOf(-0.0001f), BOOL, 0, false},
        {"float32 0.0001 to bool", FLOAT32, ValueOf(0.0001f), BOOL, 1, false},
        {"float32 -0 to bool", FLOAT32, ValueOf(-0.0f), BOOL, 0, false},
        {"float64 nan to bool", FLOAT64, ValueOf(nan), BOOL, 1, false},
        {"uint64 2^64 - 1 to float32", UINT64, ValueOf(~UInt64(0)), FLOAT32, 18446744073709551616.0L, false},
        {"int64 2^53 + 1 to float64", INT64, ValueOf<Int64>((Int64(1) << 53) + 1), FLOAT64, 9007199254740992.0L, false},
        {"float32 denormal to float64", FLOAT32, ValueOf(std::numeric_limits<Float32>::denorm_min()), FLOAT64,
         std::numeric_limits<Float32>::denorm_min(), false},
    };
    for (const Row& row : rows)
    {
        const DataTypeConversion* entry = EntryOf(Type(row.destination), Type(row.source));
        ASSERT_NE(entry, nullptr) << row.name;
        Outcome outcome = Call(*entry, row.destination, row.source, row.value);
        // The value is compared before the failure flag is looked at, because a failing row states
        // what is left in the destination as well.
        EXPECT_EQ(Read(row.destination, outcome.value), row.expected) << row.name;
        EXPECT_EQ(outcome.failed, row.fails) << row.name << ": " << outcome.message;
    }
    // NaN stays NaN, and keeps its sign.
    const DataTypeConversion* narrow = EntryOf(Type(FLOAT32), Type(FLOAT64));
    ASSERT_NE(narrow, nullptr);
    // NaN compares unequal to everything, itself included, so this case cannot be a row of the
    // table above; its bits and its sign are read instead.
    Outcome outcome = Call(*narrow, FLOAT32, FLOAT64, ValueOf(-nan));
    EXPECT_TRUE(IsNaNBits(FLOAT32, outcome.value));
    EXPECT_TRUE(std::signbit(*reinterpret_cast<const Float32*>(outcome.value.bytes)));
}

TEST(NumericConversions, BoundsMessagesPrintNumbers)
{
    struct Row
    {
        int source;
        Value value;
        int destination;
        const char* message;
        // What the destination holds after the error: 300 is 0x12c, and its low byte 0x2c is 44.
        long double left;
    };
    const Row rows[] = {
        {INT32, ValueOf<Int32>(300), UCHAR, "Conversion of 300 to uchar exceeds bounds.", 44},
        {CHAR, ValueOf<signed char>(-1), UINT16, "Conversion of -1 to uint16 exceeds bounds.", 65535},
        {UCHAR, ValueOf<UChar>(200), CHAR, "Conversion of 200 to char exceeds bounds.", -56},
        {UINT64, ValueOf<UInt64>(~UInt64(0)), INT64, "Conversion of 18446744073709551615 to int64 exceeds bounds.", -1},
    };
    for (const Row& row : rows)
    {
        const DataTypeConversion* entry = EntryOf(Type(row.destination), Type(row.source));
        ASSERT_NE(entry, nullptr) << row.message;
        // Eight zeroed bytes, enough for each destination in the table; the bytes a narrow
        // converter does not write stay 0.
        Int64 destination = 0;
        Result<void> done = entry->_function.Invoke(DataPtr{DataType(&Type(row.destination)), &destination},
                                                    ConstDataPtr{&Type(row.source), row.value.bytes});
        ExpectError(done, CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
        Value left;
        // Copies all eight bytes; Read then looks only at as many as the destination type is wide.
        std::memcpy(left.bytes, &destination, sizeof(destination));
        EXPECT_EQ(Read(row.destination, left), row.left) << row.message;
    }
}

// ---- Through Convert and Data::Convert

TEST(NumericConversions, SameSizeIntegersCopyButBoolsRunTheirEntries)
{
    // Same-size integral pairs are copied byte for byte, without the bounds check of their entries.
    struct Copy
    {
        int source;
        int destination;
    };
    // All eight pairs differ in signedness only, so both sides have the same width.
    for (Copy pair : {Copy{INT16, UINT16}, Copy{UINT16, INT16}, Copy{INT32, UINT32}, Copy{UINT32, INT32},
                      Copy{INT64, UINT64}, Copy{UINT64, INT64}, Copy{CHAR, UCHAR}, Copy{UCHAR, CHAR}})
    {
        // All bits set is -1 in a signed type and the maximum in an unsigned one. Each of these
        // pairs would report a bounds error through its entry, so a success shows that the entry
        // was not used.
        UInt64 in = ~UInt64(0);
        UInt64 out = 0;
        Result<void> done =
            DataTypeImpl::Convert(DataType(&Type(pair.destination)), &out, ConstDataPtr{&Type(pair.source), &in});
        EXPECT_TRUE(done) << PairName(pair.source, pair.destination);
        // Compares just the width of the type, since the higher bytes of out are not written and
        // stay 0.
        EXPECT_EQ(std::memcmp(&in, &out, size_t(WIDTH[pair.source])), 0) << PairName(pair.source, pair.destination);
    }
    // A byte into a Bool is 0 or 1, through the Bool's entry.
    struct Row
    {
        int source;
        Value value;
        bool fails;
    };
    const Row rows[] = {{CHAR, ValueOf<signed char>(2), false},
                        {CHAR, ValueOf<signed char>(-1), true},
                        {UCHAR, ValueOf<UChar>(200), false}};
    for (const Row& row : rows)
    {
        const std::string name = PairName(row.source, BOOL) + " " + std::to_string((int)Read(row.source, row.value));
        // 7 is neither of the two values a Bool may take, so a 1 afterwards must have been written
        // by the conversion, also in the row that fails.
        UChar out = 7;
        Result<void> done =
            DataTypeImpl::Convert(DataType(&Type(BOOL)), &out, ConstDataPtr{&Type(row.source), row.value.bytes});
        EXPECT_EQ(out, 1) << name;
        EXPECT_EQ(!done, row.fails) << name;
        // The same rows once more through Data, which has storage of its own. The source is made
        // as an empty value of the type and its single byte filled in.
        Data source;
        ASSERT_TRUE(Data::Init(source, DataType(&Type(row.source))));
        std::memcpy(source.GetValueAddress(), row.value.bytes, 1);
        Result<Data> converted = Data::Convert(source, DataType(&Type(BOOL)));
        EXPECT_EQ(!converted, row.fails) << name;
        // A failed result has no value to look at, so the byte is checked only for the rows that
        // succeed.
        if (converted)
        {
            EXPECT_EQ(*static_cast<const UChar*>(converted.GetValue().GetValueAddress()), 1) << name;
        }
    }
    // A Bool into itself is still the plain copy.
    UChar in = 1;
    UChar out = 0;
    EXPECT_TRUE(DataTypeImpl::Convert(DataType(&Type(BOOL)), &out, ConstDataPtr{&Type(BOOL), &in}));
    EXPECT_EQ(out, 1);
}

TEST(NumericConversions, MasksPassOverTheirKinds)
{
    Int64 wide = 5;
    Int32 narrow = 0;
    // The last argument names the kinds to leave out. The int64 to int32 entry is range limited,
    // so it is passed over, and the error reads as if there were no such conversion.
    Result<void> done = DataTypeImpl::Convert(DataType(&Type(INT32)), &narrow, ConstDataPtr{&Type(INT64), &wide},
                                              UInt32(CONVERSIONKIND::RANGE_LIMITED));
    ASSERT_FALSE(done);
    EXPECT_STREQ(GetErrorMessage(done.GetError()), "No known conversion from int64 to int32.");
    // The same pair without a mask: the entry is there and was only passed over.
    EXPECT_TRUE(DataTypeImpl::Convert(DataType(&Type(INT32)), &narrow, ConstDataPtr{&Type(INT64), &wide}));
    EXPECT_EQ(narrow, 5);
    Int32 integer = 3;
    Float64 real = 0;
    done = DataTypeImpl::Convert(DataType(&Type(FLOAT64)), &real, ConstDataPtr{&Type(INT32), &integer},
                                 UInt32(CONVERSIONKIND::FLOAT_ROUNDING));
    ASSERT_FALSE(done);
    EXPECT_STREQ(GetErrorMessage(done.GetError()), "No known conversion from int32 to float64.");
    // Here the mask names another kind. The int32 to float64 entry is a float rounding one, so
    // leaving out range-limited entries does not touch it.
    EXPECT_TRUE(DataTypeImpl::Convert(DataType(&Type(FLOAT64)), &real, ConstDataPtr{&Type(INT32), &integer},
                                      UInt32(CONVERSIONKIND::RANGE_LIMITED)));
    EXPECT_EQ(real, 3.0);
}

TEST(NumericConversions, NoEntryFromItsOwnTypeAndNoneTwiceAfterAnotherFill)
{
    std::vector<Int> counts;
    for (int d = 0; d < COUNT; ++d)
    {
        for (const DataTypeConversion& entry : Type(d).GetConversions())
            EXPECT_NE(entry._source, &Type(d)) << NAMES[d];
        // The whole table of each destination is counted, colour entries included, so a second
        // fill may not add an entry of any sort.
        counts.push_back(Type(d).GetConversions().GetCount());
    }
    // The object system has filled the tables already, so this is a repeated fill; it has to
    // succeed and still add nothing.
    ASSERT_TRUE(InitBuiltinConversions());
    for (int d = 0; d < COUNT; ++d)
        EXPECT_EQ(Type(d).GetConversions().GetCount(), counts[size_t(d)]) << NAMES[d];
}

// ---- Colours and identifiers

DataType Colour(Int components)
{
    // The component count travels as a block of one Int that points at the parameter, so it is
    // good only for the length of this call.
    Result<DataType> made = InstantiateParametricType(GetParametricType(g_colParametricTypeDeclaration),
                                                      DataType(&Type(FLOAT64)), {&components, 1});
    EXPECT_TRUE(made);
    // On a failure the callers get a null type, which they test for before using it.
    return made ? made.GetValue() : DataType();
}

TEST(NumericConversions, ColoursReduce)
{
    DataType colour = Colour(3);
    DataType alphaColour = Colour(4);
    ASSERT_TRUE(colour && alphaColour);
    struct Kind
    {
        const DataTypeImpl* destination;
        const DataTypeImpl* source;
        UInt32 kinds;
    };
    const UInt32 reduction = UInt32(CONVERSIONKIND::COMPONENT_REDUCTION);
    // Reducing to an Int64 can also leave the range and so carries both kinds; a mask with either
    // of them passes over the entry. Reducing to a Float64, or from four components to three,
    // carries the reduction alone.
    for (Kind kind : {Kind{&Type(INT64), colour.GetPointer(), reduction | UInt32(CONVERSIONKIND::RANGE_LIMITED)},
                      Kind{&Type(INT64), alphaColour.GetPointer(), reduction | UInt32(CONVERSIONKIND::RANGE_LIMITED)},
                      Kind{&Type(FLOAT64), colour.GetPointer(), reduction},
                      Kind{&Type(FLOAT64), alphaColour.GetPointer(), reduction},
                      Kind{colour.GetPointer(), alphaColour.GetPointer(), reduction}})
    {
        const DataTypeConversion* entry = EntryOf(*kind.destination, *kind.source);
        ASSERT_NE(entry, nullptr) << kind.destination->_id.GetText() << " from " << kind.source->_id.GetText();
        EXPECT_EQ(entry->_flags, kind.kinds) << kind.destination->_id.GetText();
    }
    // A multiplication by the Float64 nearest to one third, not a division by 3.
    const Float64 rgb[3] = {0.1, 0.2, 0.3};
    Float64 average = 0;
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&Type(FLOAT64)), &average, ConstDataPtr{colour.GetPointer(), rgb}));
    // The exact comparison tells the two methods apart. Added from left to right, the components
    // come out one step above 0.6; divided by 3 that rounds to 0.20000000000000004, multiplied by
    // the third it rounds to 0.2.
    EXPECT_EQ(average, 0.2);
    const Float64 rgba[4] = {1, 2, 3, 0.5};
    Float64 premultiplied[3] = {};
    // Dropping the fourth component multiplies the others by it: 1, 2 and 3 times 0.5.
    ASSERT_TRUE(DataTypeImpl::Convert(colour, premultiplied, ConstDataPtr{alphaColour.GetPointer(), rgba}));
    EXPECT_EQ(premultiplied[0], 0.5);
    EXPECT_EQ(premultiplied[1], 1.0);
    EXPECT_EQ(premultiplied[2], 1.5);
    ASSERT_TRUE(
        DataTypeImpl::Convert(DataType(&Type(FLOAT64)), &average, ConstDataPtr{alphaColour.GetPointer(), rgba}));
    // The fourth component counts in the average as well: (0.5 + 1 + 1.5) / 3 is 1, where the
    // plain average of 1, 2 and 3 would be 2.
    EXPECT_EQ(average, 1.0);
    // A fourth component above 1 is not held at 1: each component becomes 3 * 2 = 6, and so does
    // the average.
    const Float64 weighted[4] = {3, 3, 3, 2};
    Int64 integer = 0;
    ASSERT_TRUE(
        DataTypeImpl::Convert(DataType(&Type(INT64)), &integer, ConstDataPtr{alphaColour.GetPointer(), weighted}));
    EXPECT_EQ(integer, 6);
    // Saturated as a Float64 into an Int64.
    const Float64 huge[3] = {1e300, 1e300, -3e300};
    const Float64 bright[3] = {1e300, 1e300, 1e300};
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&Type(INT64)), &integer, ConstDataPtr{colour.GetPointer(), bright}));
    EXPECT_EQ(integer, std::numeric_limits<Int64>::max());
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&Type(INT64)), &integer, ConstDataPtr{colour.GetPointer(), huge}));
    EXPECT_EQ(integer, std::numeric_limits<Int64>::min());
}

// The shut-down takes the colours' entries out of the scalar tables, and the next start adds them for the colours it
// makes; the scalar entries stay and are not added twice.
Int ScalarEntries(const DataTypeImpl& destination)
{
    // Counts the entries whose source is one of the scalar types, so that colour entries coming
    // and going do not change the number.
    Int count = 0;
    for (const DataTypeConversion& entry : destination.GetConversions())
        for (int s = 0; s < COUNT; ++s)
            count += entry._source == &Type(s) ? 1 : 0;
    return count;
}

Int ColourEntries(const DataTypeImpl& destination)
{
    Int count = 0;
    // Recognised by the kind and not by the source, so no colour type has to exist for the count;
    // it can be taken while the object system is stopped.
    for (const DataTypeConversion& entry : destination.GetConversions())
        count += (entry._flags & UInt32(CONVERSIONKIND::COMPONENT_REDUCTION)) != 0 ? 1 : 0;
    return count;
}

TEST(NumericConversions, ARestartFillsOnce)
{
    std::vector<Int> counts;
    for (int d = 0; d < COUNT; ++d)
        counts.push_back(ScalarEntries(Type(d)));
    ShutdownObjectSystem();
    ASSERT_TRUE(StartObjectSystem());
    // Type keeps its pointers over the restart. That works because the scalar records are static
    // and are not made again.
    for (int d = 0; d < COUNT; ++d)
        EXPECT_EQ(ScalarEntries(Type(d)), counts[size_t(d)]) << NAMES[d];
    // Made after the restart, because the entries now refer to the colour types of the new start;
    // handles from before the shut-down would not do for the lookup below.
    DataType colour = Colour(3);
    DataType alphaColour = Colour(4);
    ASSERT_TRUE(colour && alphaColour);
    for (const DataTypeImpl* destination : {&Type(INT64), &Type(FLOAT64)})
    {
        // One entry for three components and one for four. An entry left over from before the
        // shut-down would raise the count above 2.
        EXPECT_EQ(ColourEntries(*destination), 2) << destination->_id.GetText();
        EXPECT_NE(EntryOf(*destination, *colour), nullptr) << destination->_id.GetText();
        EXPECT_NE(EntryOf(*destination, *alphaColour), nullptr) << destination->_id.GetText();
    }
}

// While the object system is stopped no colour can be made: the fill answers that error, after the scalar pairs (all
// there already) and before any colour entry.
TEST(NumericConversions, TheFirstFailureEndsTheFill)
{
    std::vector<Int> counts;
    for (int d = 0; d < COUNT; ++d)
        counts.push_back(ScalarEntries(Type(d)));
    ShutdownObjectSystem();
    // Called directly while the system is stopped, so the fill gets past the scalar pairs and
    // fails at the first colour.
    EXPECT_FALSE(InitBuiltinConversions());
    for (int d = 0; d < COUNT; ++d)
        EXPECT_EQ(ScalarEntries(Type(d)), counts[size_t(d)]) << NAMES[d];
    EXPECT_EQ(ColourEntries(Type(INT64)), 0);
    EXPECT_EQ(ColourEntries(Type(FLOAT64)), 0);
    // The tests that follow need a running object system, so it is started again here; the start
    // also brings the two colour entries back.
    ASSERT_TRUE(StartObjectSystem());
    EXPECT_EQ(ColourEntries(Type(INT64)), 2);
    EXPECT_EQ(ColourEntries(Type(FLOAT64)), 2);
}

const DataTypeImpl& Registered(const char* id, Int length)
{
    // The caller passes the length and it must match the text, as with 21 for
    // "net.zelvo.datatype.id", because the word of the id is made from it.
    Result<DataType> found = GetDataType(Id{id, Id::MakeWord(id, length)});
    EXPECT_TRUE(found) << id;
    // As in Type, a failed lookup is recorded and answered with the Bool record; nothing is kept
    // between calls here.
    return found ? *found.GetValue().GetPointer() : GetBoolDataType();
}

TEST(NumericConversions, IdentifiersConvert)
{
    const DataTypeImpl& idType = Registered("net.zelvo.datatype.id", 21);
    const DataTypeImpl& internedType = Registered("net.zelvo.datatype.internedid", 29);
    const DataTypeImpl& literalType = Registered("net.zelvo.datatype.literalid", 28);
    const DataTypeImpl& dataTypeType = *DataTypeLib::GetDataTypeType().GetPointer();
    struct Kind
    {
        const DataTypeImpl* destination;
        const DataTypeImpl* source;
        UInt32 kinds;
    };
    // Three of the entries have flags 0, so they carry no kind that an exclusion mask could name.
    // A data type to its id counts as an exact widening.
    for (Kind kind :
         {Kind{&idType, &internedType, 0}, Kind{&internedType, &idType, 0}, Kind{&internedType, &literalType, 0},
          Kind{&idType, &dataTypeType, UInt32(CONVERSIONKIND::EXACT_WIDENING)}})
    {
        const DataTypeConversion* entry = EntryOf(*kind.destination, *kind.source);
        ASSERT_NE(entry, nullptr) << kind.destination->_id.GetText() << " from " << kind.source->_id.GetText();
        EXPECT_EQ(entry->_flags, kind.kinds) << kind.destination->_id.GetText();
    }
    // The interned text is shared, and an owned one gains a reference.
    Id owned{};
    ASSERT_TRUE(Id::Init(owned, "test.numericconversions.owned", true));
    InternedId interned;
    ASSERT_TRUE(InternedId::Init(interned, owned));
    // The source's hold on the text is given up before the conversion, so the copy below has to
    // rest on the text that interned keeps.
    Id::ReleaseText(owned);
    Id copy{};
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&idType), &copy, ConstDataPtr{&internedType, &interned}));
    // Compares the two pointers and not the characters: an equal text at another address would
    // fail.
    EXPECT_EQ(copy.GetText(), interned.GetText());
    EXPECT_TRUE(copy == interned.GetId());
    // A null interned id gives the empty id, and the text the copy held is let go.
    InternedId empty;
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&idType), &copy, ConstDataPtr{&internedType, &empty}));
    EXPECT_TRUE(copy.IsEmpty());
    // Ids and literal ids are interned.
    const Id plain = Id::FromLiteral("test.numericconversions.plain");
    InternedId made;
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&internedType), &made, ConstDataPtr{&idType, &plain}));
    InternedId expected;
    ASSERT_TRUE(InternedId::Init(expected, plain));
    // Interning through the conversion and through Init must end at the same interned id, not
    // merely at equal text.
    EXPECT_TRUE(made == expected);
    const LiteralId literal = LiteralId::FromLiteral("test.numericconversions.literal");
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&internedType), &made, ConstDataPtr{&literalType, &literal}));
    EXPECT_STREQ(made.GetText(), "test.numericconversions.literal");
    // A data type gives its id; no type the empty id.
    DataType int32(&Type(INT32));
    // The value converted is the handle itself, so the source pointer is the address of the
    // DataType variable and not that of the type record.
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&idType), &copy, ConstDataPtr{&dataTypeType, &int32}));
    EXPECT_STREQ(copy.GetText(), "int32");
    DataType none;
    ASSERT_TRUE(DataTypeImpl::Convert(DataType(&idType), &copy, ConstDataPtr{&dataTypeType, &none}));
    // The last conversion leaves copy empty, so it holds no text that would still have to be
    // released.
    EXPECT_TRUE(copy.IsEmpty());
}

// ---- Against a long double model, with the floating-point traps on

// Traps on invalid, overflow and division by zero for the scope; a converter that raised one would stop the test.
class Traps
{
public:
    Traps()
    {
        // Old flags are cleared first: the check at the end of the scope must see only what ran
        // inside it, and in x87 arithmetic a flag that is already set can trap as soon as its trap
        // is enabled.
        std::feclearexcept(FE_ALL_EXCEPT);
        // Inexact and underflow stay off, since ordinary rounding raises them, as in 2^53 + 1 to a
        // Float64.
        feenableexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO);
    }
    ~Traps() { fedisableexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO); }
    // Not copyable, because the destructor of a copy would switch the traps off while the original
    // is still in scope.
    Traps(const Traps&) = delete;
    Traps& operator=(const Traps&) = delete;
};

long double Lowest(int type)
{
    // For the integer types: an int16 gives -2^15 = -32768, an unsigned type 0. The model settles
    // floating destinations before it asks for a limit.
    return SIGNED[type] ? -std::ldexp(1.0L, 8 * WIDTH[type] - 1) : 0.0L;
}

long double Highest(int type)
{
    // By its width a Bool would get 255, but it holds 0 or 1.
    if (type == BOOL)
        return 1;
    // One bit fewer for a signed type: 2^7 - 1 = 127 for char, 2^8 - 1 = 255 for uchar. For uint64
    // the result 2^64 - 1 needs 64 significant bits.
    return std::ldexp(1.0L, 8 * WIDTH[type] - (SIGNED[type] ? 1 : 0)) - 1;
}

bool IsFloat(int type)
{
    return type == FLOAT32 || type == FLOAT64;
}

// What the destination holds and whether the conversion fails, told from the source's exact value. NaN is read
// from the bits, and nothing outside a type's range is converted to it, so the model raises no exception either.
struct Expected
{
    // Not looked at when nan is set, because a NaN cannot be compared by value.
    long double value;
    bool nan;
    bool fails;
};

Expected Model(int source, const Value& in, int destination)
{
    // Has to come before Read: widening a signalling NaN to long double would raise the invalid
    // exception and trap inside the model.
    if (IsNaNBits(source, in))
    {
        switch (destination)
        {
        case BOOL:
            return {1, false, false};
        case INT32:
            return {-2147483648.0L, false, false};
        case INT64:
            return {-9223372036854775808.0L, false, false};
        case UINT64:
            return {9223372036854775808.0L, false, false};
        case FLOAT32:
        case FLOAT64:
            return {0, true, false};
        // The remaining integer types, char, uchar, int16, uint16 and uint32, get 0.
        default:
            return {0, false, false};
        }
    }
    const long double x = Read(source, in);
    if (destination == BOOL)
    {
        // A float gives 1 only above zero, so -2.75 and -0 both give 0, unlike the integers below,
        // where any value but 0 gives 1.
        if (IsFloat(source))
            return {x > 0 ? 1.0L : 0.0L, false, false};
        // A char fails when negative, a uchar never, and each wider integer when it is neither 0
        // nor 1. The value does not depend on the failure: -1 gives 1 and fails.
        const bool fails = source == CHAR ? x < 0 : source == UCHAR ? false : (x != 0 && x != 1);
        return {x != 0 ? 1.0L : 0.0L, false, fails};
    }
    if (destination == FLOAT32)
    {
        const long double largest = std::numeric_limits<Float32>::max();
        // The cast is reached only by values strictly inside the finite Float32 range, so it
        // cannot overflow; infinities and larger values have been replaced by the largest finite
        // value of their sign.
        return {x >= largest ? largest : x <= -largest ? -largest : (long double)(Float32)x, false, false};
    }
    // No limit is needed, as each of the sources fits the Float64 range. Long integers are rounded
    // by the cast, and an infinite Float32 stays infinite.
    if (destination == FLOAT64)
        return {(long double)(Float64)x, false, false};
    if (IsFloat(source))
    {
        // Truncated before the comparison with the limits, so 2147483647.5 into an int32 is
        // 2147483647 and within range. For an unsigned destination -0.5 becomes -0, which compares
        // equal to 0.
        const long double t = std::trunc(x);
        return {t > Highest(destination)  ? Highest(destination)
                : t < Lowest(destination) ? Lowest(destination)
                                          : t,
                false, false};
    }
    // Cut to the destination's width, in its signedness.
    const __int128 exact = (__int128)x;
    const int bits = 8 * WIDTH[destination];
    unsigned __int128 cut = (unsigned __int128)exact & ((((unsigned __int128)1) << bits) - 1);
    __int128 value = (__int128)cut;
    // Reads the cut bits as a signed number when the top one is set. For an int32 of 128 into a
    // char, cut is 128, bit 7 is set, and 128 - 256 gives -128.
    if (SIGNED[destination] && (cut >> (bits - 1)) != 0)
        value -= (__int128)1 << bits;
    // The failure is judged by the uncut value, so a number whose low bits happen to look
    // plausible is still reported.
    return {(long double)value, false, x < Lowest(destination) || x > Highest(destination)};
}

// Random bits of the source's width; Bools are 0 or 1, and denormal floats are flushed to a zero of their sign
// here, in the test.
Value RandomValue(int type, std::mt19937_64& random)
{
    // One draw per value whatever the type; Bits drops what lies above the width of the type.
    unsigned long long bits = random();
    if (type == BOOL)
        bits &= 1;
    // An exponent of zero covers the zeros and the denormals; keeping just the sign bit turns both
    // into a zero of that sign.
    if (type == FLOAT32 && (bits & 0x7f800000u) == 0)
        bits &= 0x80000000u;
    if (type == FLOAT64 && (bits & 0x7ff0000000000000ull) == 0)
        bits &= 0x8000000000000000ull;
    return Bits(type, bits);
}

TEST(NumericConversions, AgreeWithTheModelOverRandomBitsWithTrapsOn)
{
    // A fixed seed, so each run tests the same values and a mismatch can be met again.
    std::mt19937_64 random(0x5eed);
    // Collected as text and reported after the inner scope, so that the failure output of the test
    // framework does not run with the traps enabled.
    std::vector<std::string> mismatches;
    {
        Traps traps;
        for (int s = 0; s < COUNT; ++s)
        {
            for (int d = 0; d < COUNT; ++d)
            {
                // A pair without an entry is skipped here; that each pair has one is checked by
                // the test of the whole matrix.
                const DataTypeConversion* entry = s == d ? nullptr : EntryOf(Type(d), Type(s));
                if (!entry)
                    continue;
                // With 110 pairs this makes 440000 conversions.
                for (int i = 0; i < 4000; ++i)
                {
                    Value in = RandomValue(s, random);
                    Outcome outcome = Call(*entry, d, s, in);
                    Expected expected = Model(s, in, d);
                    const bool nan = IsNaNBits(d, outcome.value);
                    // An expected NaN is met by any NaN. Otherwise the result must not be one, and
                    // that is asked before Read so that no NaN is widened to long double.
                    const bool same = expected.nan ? nan : !nan && Read(d, outcome.value) == expected.value;
                    // At most 20 are kept, because one broken converter could otherwise fill the
                    // output with thousands of lines.
                    if ((!same || outcome.failed != expected.fails) && mismatches.size() < 20)
                    {
                        // The source bits as a number; passed to Bits with the same type they give
                        // the failing value again.
                        unsigned long long bits = 0;
                        std::memcpy(&bits, in.bytes, size_t(WIDTH[s]));
                        mismatches.push_back(PairName(s, d) + " bits " + std::to_string(bits));
                    }
                }
            }
        }
        // Read while the scope is still open and in addition to the traps: a flag left set fails
        // the test even if nothing stopped at it.
        EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO), 0);
    }
    for (const std::string& mismatch : mismatches)
        ADD_FAILURE() << mismatch;
}

// Signalling NaNs, infinities and the limits raise nothing either.
TEST(NumericConversions, SpecialFloatsRaiseNothing)
{
    // Given as bits and not as float constants, because a signalling NaN that passes through a
    // floating-point value may be quieted or raise the invalid exception on the way. The last
    // pattern is a denormal, a sort of value that RandomValue flushes away.
    const unsigned long long floats32[] = {0x7f800001u, 0xff800001u, 0x7fc00000u, 0x7f800000u, 0xff800000u,
                                           0x7f7fffffu, 0x4f000000u, 0xcf000000u, 0x5f800000u, 0x00000001u};
    const unsigned long long floats64[] = {0x7ff0000000000001ull, 0xfff0000000000001ull, 0x7ff8000000000000ull,
                                           0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7fefffffffffffffull,
                                           0x43e0000000000000ull, 0xc3e0000000000000ull, 0x43f0000000000000ull,
                                           0x47efffffe0000000ull};
    std::vector<std::string> mismatches;
    {
        Traps traps;
        for (int s : {FLOAT32, FLOAT64})
        {
            // Both arms are made into vectors because the two sides of the conditional need one
            // type; the temporary lives until the loop ends.
            for (unsigned long long bits :
                 s == FLOAT32 ? std::vector<unsigned long long>(std::begin(floats32), std::end(floats32))
                              : std::vector<unsigned long long>(std::begin(floats64), std::end(floats64)))
            {
                for (int d = 0; d < COUNT; ++d)
                {
                    const DataTypeConversion* entry = s == d ? nullptr : EntryOf(Type(d), Type(s));
                    if (!entry)
                        continue;
                    Value in = Bits(s, bits);
                    Outcome outcome = Call(*entry, d, s, in);
                    Expected expected = Model(s, in, d);
                    const bool nan = IsNaNBits(d, outcome.value);
                    // True for a mismatch: a number where a NaN is due, a NaN where a number is
                    // due, or a wrong number. As above, Read is reached only when the result is
                    // not a NaN.
                    if (expected.nan ? !nan : (nan || Read(d, outcome.value) != expected.value))
                        mismatches.push_back(PairName(s, d) + " bits " + std::to_string(bits));
                }
            }
        }
        // Checked before the Traps object goes out of scope, so the flags are those left by the
        // conversions and the model.
        EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO), 0);
    }
    for (const std::string& mismatch : mismatches)
        ADD_FAILURE() << mismatch;
}

} // namespace
