// The value types' operation sets: texts, equality, order and hashes of the scalars, markers, identifiers, times
// and records, the "not defined" stops and "not described" errors, and the faults of their order and hashes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_support.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/configinit.h"
#include "zelvo/datetime.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/stringconversion.h"
#include "zelvo/timevalue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace builtintest;
using datatypetest::Held;
using datatypetest::Hold;

namespace
{

// Each record passes an id text, the size of one value, a second number and the setter that fills
// in the operations. The sizes return in the tests as packed strides, such as 12 for LocalDateTime
// and 16 for Id, so a changed size here has to be followed there.
Held g_utf16 = Builtin("utf16char", 2, 2, &SetUtf16CharOperations);
Held g_byte = Builtin("byte", 1, 1, &SetByteOperations);
Held g_bool = Builtin("bool", 1, 1, &SetBoolOperations);
Held g_float32 = Builtin("float32", 4, 4, &SetFloat32Operations);
Held g_float64 = Builtin("float64", 8, 8, &SetFloat64Operations);
Held g_identVoid = Builtin("net.zelvo.ident_void", 1, 1, &SetIdentVoidOperations);
Held g_unit = Builtin("net.zelvo.datatype.unittype", 1, 1, &SetUnitTypeOperations);
Held g_id = Builtin("net.zelvo.datatype.id", 16, 8, &SetIdOperations);
Held g_literalId = Builtin("net.zelvo.datatype.literalid", 16, 8, &SetLiteralIdOperations);
Held g_internedId = Builtin("net.zelvo.datatype.internedid", 8, 8, &SetInternedIdOperations);
Held g_hash = Builtin("net.zelvo.datatype.hash", 16, 8, &SetUniqueHashOperations);
Held g_time = Builtin("net.zelvo.datatype.timevalue", 8, 8, &SetTimeValueOperations);
Held g_bytes = Builtin("net.zelvo.datatype.bytesvalue", 8, 8, &SetBytesValueOperations);
Held g_universal = Builtin("net.zelvo.datatype.universaldatetime", 8, 8, &SetUniversalDateTimeOperations);
Held g_local = Builtin("net.zelvo.datatype.localdatetime", 12, 4, &SetLocalDateTimeOperations);
Held g_config = Builtin("net.zelvo.datatype.configinit", 56, 8, &SetConfigInitOperations);
Held g_location = Builtin("net.zelvo.datatype.sourcelocation", 24, 8, &SetSourceLocationOperations);
Held g_member = Builtin("net.zelvo.datatype.member", 16, 8, &SetMemberOperations);

// Returns a reference into the Held, which therefore has to outlive every use. The operations are
// plain function pointers that take their own type first, hence the T(x)._op(&T(x), ...) pattern
// in the calls.
const DataTypeImpl& T(const Held& held)
{
    return held._type;
}

TEST(BuiltinValues, TimeValueTexts)
{
    // The unit follows the magnitude: 2.5 prints in ms and not in seconds, 0.0005 in us, and both
    // 2e-9 and zero in ns. Without a statement there is one decimal; "timer:.3" asks for three.
    // DBL_MAX is not printed as a number at all.
    const struct
    {
        Float64 value;
        const char* statement;
        const char* text;
    } rows[] = {
        {2.5, nullptr, "2500.0 ms"}, {0.0005, nullptr, "500.0 us"},      {2e-9, nullptr, "2.0 ns"},
        {0.0, nullptr, "0.0 ns"},    {DBL_MAX, nullptr, "<<infinite>>"}, {2.5, "timer:.3", "2500.000 ms"},
    };
    for (const auto& row : rows)
    {
        zelvotest::Statement statement(row.statement);
        TimeValue value{row.value};
        // The type's text operation and the static ToString must agree, so every row is checked
        // through both.
        EXPECT_EQ(ValueText(T(g_time), &value, statement.Get()), row.text) << row.value;
        EXPECT_EQ(Text(TimeValue::ToString(value, statement.Get())), row.text) << row.value;
    }
}

TEST(BuiltinValues, ScalarAndMarkerTexts)
{
    // Bytes stand in for bools because a C++ bool must not hold 2. That third byte reads as
    // "false", so the text is not a plain test for nonzero.
    UChar boolBytes[] = {0, 1, 2};
    EXPECT_EQ(ValueText(T(g_bool), &boolBytes[0]), "false");
    EXPECT_EQ(ValueText(T(g_bool), &boolBytes[1]), "true");
    EXPECT_EQ(ValueText(T(g_bool), &boolBytes[2]), "false");
    // A single UTF-16 unit prints as its number, so 65 gives "65" and not a letter.
    Utf16Char c = 65;
    EXPECT_EQ(ValueText(T(g_utf16), &c), "65");
    Byte b = Byte(0xAB);
    // The expected text comes from the conversion helper itself. This pins the agreement of the
    // two and leaves the digits' form to the helper.
    EXPECT_EQ(ValueText(T(g_byte), &b), Text(StringConversion::HexToString32(0xAB, false, false, nullptr)));
    // The two 64-bit halves are formatted separately and joined by a colon, the first member in
    // front.
    UniqueHash hash{0x12, 0xFE};
    EXPECT_EQ(ValueText(T(g_hash), &hash), Text(StringConversion::HexToString64(0x12, false, false, nullptr)) + ":" +
                                               Text(StringConversion::HexToString64(0xFE, false, false, nullptr)));
    IDENT_VOID marker;
    EXPECT_EQ(ValueText(T(g_identVoid), &marker), "IDENT_VOID");
    UChar unit = 0;
    EXPECT_EQ(ValueText(T(g_unit), &unit), "");
    BytesValue bytes{2048};
    EXPECT_EQ(ValueText(T(g_bytes), &bytes), Text(PrivateFormatMemorySize(2048, nullptr)));
    // Without this check the comparison above would also pass if both texts were empty.
    EXPECT_FALSE(ValueText(T(g_bytes), &bytes).empty());
    // One day is 86400 seconds and 3661 is 1 h 1 min 1 s, which gives the second of January at
    // 01:01:01.
    UniversalDateTime epoch{86400 + 3661};
    EXPECT_EQ(ValueText(T(g_universal), &epoch), "1970-01-02 01:01:01");
    // A statement beginning with "Format:" replaces the default date and time layout, here by the
    // year alone.
    zelvotest::Statement year("Format:%Y");
    EXPECT_EQ(ValueText(T(g_universal), &epoch, year.Get()), "1970");
    // One-digit months, days, hours, minutes and seconds are padded to two digits: 7, 5, 4 becomes
    // 07:05:04.
    LocalDateTime local{2024, 3, 9, 7, 5, 4, 0};
    EXPECT_EQ(ValueText(T(g_local), &local), "2024-03-09 07:05:04");
}

TEST(BuiltinValues, SourceLocationTexts)
{
    // The text keeps what follows the last slash or backslash and adds the line in parentheses. A
    // null file and the name "unknown" give no text, whatever the line. The last row shows that
    // higher bits of the line word are not printed: 0x7000005 appears as 5.
    const struct
    {
        const char* file;
        Int64 line;
        const char* text;
    } rows[] = {
        {"/src/main.cpp", 12, "main.cpp(12)"},
        {"a\\b\\c.cpp", 7, "c.cpp(7)"},
        {"plain.cpp", 3, "plain.cpp(3)"},
        {"unknown", 5, ""},
        {nullptr, 5, ""},
        {"/x/y.cpp", 0x7000005, "y.cpp(5)"},
    };
    for (const auto& row : rows)
    {
        SourceLocation location{row.file, row.line, "name"};
        EXPECT_EQ(ValueText(T(g_location), &location), row.text) << (row.file ? row.file : "null");
    }
}

TEST(BuiltinValues, FloatEqualityOrderAndHashes)
{
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    // Both variables hold the same NaN at different addresses, so the checks can tell a comparison
    // of values from one of addresses.
    Float64 a = nan, b = nan;
    const DataTypeImpl& f = T(g_float64);
    EXPECT_FALSE(f._isEqual(&f, &a, &b, EQUALITY::SHALLOW));
    // Even one address compared with itself is unequal, so the float operation must not take a
    // shortcut for identical pointers.
    EXPECT_FALSE(f._isEqual(&f, &a, &a, EQUALITY::DEEP));
    TimeValue t{nan};
    // TimeValue differs from the plain float here: the same address counts as equal although its
    // value is NaN, while two separate NaN values stay unequal.
    EXPECT_TRUE(T(g_time)._isEqual(&T(g_time), &t, &t, EQUALITY::SHALLOW));
    TimeValue u{nan};
    EXPECT_FALSE(T(g_time)._isEqual(&T(g_time), &t, &u, EQUALITY::SHALLOW));

    // A NaN sorts after every number; two NaNs are equal in order.
    const struct
    {
        Float64 x, y;
        COMPARERESULT order;
    } rows[] = {
        {1, 2, COMPARERESULT::LESS},   {2, 1, COMPARERESULT::GREATER},   {nan, 1, COMPARERESULT::GREATER},
        {1, nan, COMPARERESULT::LESS}, {nan, nan, COMPARERESULT::EQUAL}, {0.0, -0.0, COMPARERESULT::EQUAL},
    };
    // The same rows serve float64, TimeValue and float32. Narrowing to Float32 keeps NaN, the sign
    // of zero and the order of these small numbers, so the expected result does not change.
    for (const auto& row : rows)
    {
        // Order and equality disagree on purpose for NaN: two NaNs compare as EQUAL here, while
        // _isEqual above reports them as different.
        EXPECT_EQ(f._compare(&f, &row.x, &row.y), row.order) << row.x << " " << row.y;
        TimeValue x{row.x}, y{row.y};
        EXPECT_EQ(T(g_time)._compare(&T(g_time), &x, &y), row.order) << row.x << " " << row.y;
        Float32 x32 = Float32(row.x), y32 = Float32(row.y);
        EXPECT_EQ(T(g_float32)._compare(&T(g_float32), &x32, &y32), row.order) << row.x << " " << row.y;
    }

    // +0.0 and -0.0 are equal and hash alike.
    Float64 plus = 0.0, minus = -0.0;
    EXPECT_TRUE(f._isEqual(&f, &plus, &minus, EQUALITY::SHALLOW));
    // The two zeros differ in their sign bit, so hashing the raw bits would break the rule that
    // equal values have equal hashes.
    EXPECT_EQ(f._getHashCode(&f, &plus), f._getHashCode(&f, &minus));
    EXPECT_TRUE(f._getUniqueHashCode(&f, &plus) == f._getUniqueHashCode(&f, &minus));
    Float32 plus32 = 0.0f, minus32 = -0.0f;
    EXPECT_EQ(T(g_float32)._getHashCode(&T(g_float32), &plus32), T(g_float32)._getHashCode(&T(g_float32), &minus32));
    EXPECT_TRUE(T(g_float32)._getUniqueHashCode(&T(g_float32), &plus32) ==
                T(g_float32)._getUniqueHashCode(&T(g_float32), &minus32));
    TimeValue tp{0.0}, tm{-0.0};
    EXPECT_EQ(T(g_time)._getHashCode(&T(g_time), &tp), T(g_time)._getHashCode(&T(g_time), &tm));
    EXPECT_TRUE(T(g_time)._getUniqueHashCode(&T(g_time), &tp) == T(g_time)._getUniqueHashCode(&T(g_time), &tm));
    Float64 one = 1.0;
    // For other numbers the hash is PointerHash of the value's raw 64 bits.
    EXPECT_EQ(f._getHashCode(&f, &one), PointerHash(std::bit_cast<UInt64>(one)));
}

TEST(BuiltinValues, SortingFloatsWithNaNAndSignedZeros)
{
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    std::vector<Float64> values = {3.0, nan, -0.0, 1.0, nan, 0.0, -5.0, nan, 2.0, -0.0};
    // Adds 14 NaNs (i = 0, 3, ..., 39) among numbers from -3 to 3. With the three above, 17 of the
    // 50 values are NaN, spread over the whole range.
    for (int i = 0; i < 40; ++i)
        values.push_back(i % 3 == 0 ? nan : Float64(i % 7) - 3.0);
    const DataTypeImpl& f = T(g_float64);
    // std::sort requires a strict weak order. The built-in < does not give one with NaN, which
    // would look equivalent to 1 and to 2 although 1 < 2; _compare does, by placing NaN last.
    std::sort(values.begin(), values.end(),
              [&](const Float64& a, const Float64& b) { return f._compare(&f, &a, &b) == COMPARERESULT::LESS; });
    // Splits the result at the first NaN: nothing but NaN may follow it, and the numbers before it
    // must be ascending. Zeros of either sign may appear in any order among themselves.
    auto firstNaN = std::find_if(values.begin(), values.end(), [](Float64 v) { return std::isnan(v); });
    EXPECT_TRUE(std::all_of(firstNaN, values.end(), [](Float64 v) { return std::isnan(v); }));
    EXPECT_TRUE(std::is_sorted(values.begin(), firstNaN));
}

TEST(BuiltinValues, IdentifierEquality)
{
    // The last argument of Init decides whether the id owns a counted text of its own. Equality,
    // order and hash must ignore that difference and go by the characters.
    Id owned, plain;
    ASSERT_TRUE(Id::Init(owned, "net.zelvo.test", true));
    ASSERT_TRUE(Id::Init(plain, "net.zelvo.test", false));
    ASSERT_TRUE(owned.IsOwned());
    const DataTypeImpl& id = T(g_id);
    EXPECT_TRUE(id._isEqual(&id, &owned, &plain, EQUALITY::DEEP));
    EXPECT_TRUE(id._isEqual(&id, &owned, &plain, EQUALITY::SHALLOW));
    EXPECT_EQ(id._compare(&id, &owned, &plain), COMPARERESULT::EQUAL);
    EXPECT_EQ(id._getHashCode(&id, &owned), id._getHashCode(&id, &plain));
    // Differs in the last letter only, t against u, so the whole text has to be compared.
    Id other = Id::FromLiteral("net.zelvo.tesu");
    EXPECT_FALSE(id._isEqual(&id, &owned, &other, EQUALITY::SHALLOW));
    EXPECT_EQ(id._compare(&id, &owned, &other), COMPARERESULT::LESS);
    // An id without text sorts before one with text.
    Id empty{};
    EXPECT_EQ(id._compare(&id, &empty, &plain), COMPARERESULT::LESS);
    LiteralId literal = LiteralId::FromLiteral("net.zelvo.test");
    // The second operand is an Id that owns its text, so the literal type's equality has to go by
    // the text as well.
    EXPECT_TRUE(T(g_literalId)._isEqual(&T(g_literalId), &literal, &owned, EQUALITY::DEEP));
    EXPECT_EQ(ValueText(T(g_literalId), &literal), "net.zelvo.test");
    EXPECT_EQ(ValueText(id, &owned), "net.zelvo.test");
    // Self-copies and self-moves keep the value and its text's count (edge case of the same address).
    UInt64 count = ReferenceCountWord(owned._text);
    // The arguments are destination, its stride, source, its stride and the count. An operation
    // that released the destination before taking the source would drop the text it is about to
    // copy.
    ASSERT_TRUE(id._copyFrom(&id, &owned, 16, &owned, 16, 1));
    id._moveFrom(&id, &owned, 16, &owned, 16, 1);
    EXPECT_EQ(ReferenceCountWord(owned._text), count);
    EXPECT_STREQ(owned.GetText(), "net.zelvo.test");
    Id copies[2] = {};
    // A source stride of 0 repeats one source for every destination. Two copies add two
    // references, and one reference is 16 in the count word, hence + 32.
    ASSERT_TRUE(id._copyFrom(&id, copies, 16, &owned, 0, 2));
    EXPECT_EQ(ReferenceCountWord(owned._text), count + 32);
    id._destruct(&id, copies, 16, 2);
    EXPECT_EQ(ReferenceCountWord(owned._text), count);
    UInt64 payload = 0, copy = 0;
    ASSERT_TRUE(id._initData(&id, &payload));
    // Values behind a payload word are reached through _getDataPtr and never by reading the word
    // as an Id.
    Id* held = static_cast<Id*>(id._getDataPtr(&id, &payload));
    ASSERT_TRUE(id._copyFrom(&id, held, 16, &owned, 16, 1));
    ASSERT_TRUE(id._copyConstructData(&id, &copy, &payload));
    // The copy already holds an equal value, so replacing it gives one reference back and takes
    // one. The total stays at two more than before, one for each payload, which also shows that
    // the payloads do not share one Id.
    ASSERT_TRUE(id._copyFromData(&id, &copy, &payload));
    EXPECT_EQ(ReferenceCountWord(owned._text), count + 32);
    EXPECT_TRUE(id._isEqualData(&id, &payload, &copy, EQUALITY::DEEP));
    // After this self-move the payload must still own its value, or the release below would leave
    // the count wrong.
    id._moveFromData(&id, &payload, &payload);
    id._destructData(&id, &payload);
    id._destructData(&id, &copy);
    EXPECT_EQ(ReferenceCountWord(owned._text), count);
    id._destruct(&id, &owned, 16, 1);
    // Destruction gives the reference back and also leaves the id empty.
    EXPECT_TRUE(owned.IsEmpty());
}

TEST(BuiltinValues, InternedIds)
{
    const DataTypeImpl& type = T(g_internedId);
    InternedId empty;
    InternedId named;
    ASSERT_TRUE(InternedId::InitFromCharPtr(named, "net.zelvo.builtin.name", false));
    // The empty id has fixed results, hash 0 and unique hash {0, 0}, and sorts before a named one
    // from either side.
    EXPECT_EQ(type._getHashCode(&type, &empty), 0u);
    EXPECT_TRUE(type._getUniqueHashCode(&type, &empty) == (UniqueHash{0, 0}));
    EXPECT_EQ(type._compare(&type, &empty, &named), COMPARERESULT::LESS);
    EXPECT_EQ(type._compare(&type, &named, &empty), COMPARERESULT::GREATER);
    EXPECT_EQ(type._getHashCode(&type, &named), named.GetHashCode());
    EXPECT_EQ(ValueText(type, &named), "net.zelvo.builtin.name");
    EXPECT_EQ(ValueText(type, &empty), "");

    // A static record (bit 3) is never counted.
    alignas(16) static InternedIdRecord record = InternedIdRecord::MakeStatic(Id::FromLiteral("builtin.static"));
    // The record's alignment of 16 leaves the low four address bits free, so the handle can carry
    // its mark in bit 3.
    InternedId tagged = InternedId::FromStaticRecord(record);
    ASSERT_TRUE(tagged.IsStatic());
    UInt64 copy[3] = {};
    ASSERT_TRUE(type._copyFrom(&type, copy, 8, &tagged, 0, 3));
    // The copied handle must equal the original including the mark. If the mark were lost, the
    // destruction below would treat the static record as a counted one.
    EXPECT_EQ(copy[2], tagged.GetHandle());
    type._destruct(&type, copy, 8, 3);
    UInt64 payload = 0;
    ASSERT_TRUE(type._copyConstructData(&type, &payload, reinterpret_cast<const UInt64*>(&tagged)));
    type._destructData(&type, &payload);

    // Counted records: copies add, destruction and moves give back.
    UInt64 before = ReferenceCountWord(named.GetRecord());
    // A raw word takes the place of an id, so only the explicit operations below change the
    // record's count.
    UInt64 held = 0;
    ASSERT_TRUE(type._copyFrom(&type, &held, 8, &named, 8, 1));
    // One more holder is one step of 16 in the count word.
    EXPECT_EQ(ReferenceCountWord(named.GetRecord()), before + 16);
    // A self-move keeps the value (fault 5) and a self-copy changes no count.
    type._moveFromData(&type, &held, &held);
    ASSERT_TRUE(type._copyFrom(&type, &held, 8, &held, 8, 1));
    type._moveFrom(&type, &held, 8, &held, 8, 1);
    EXPECT_EQ(held, named.GetHandle());
    EXPECT_EQ(ReferenceCountWord(named.GetRecord()), before + 16);
    type._destruct(&type, &held, 8, 1);
    EXPECT_EQ(ReferenceCountWord(named.GetRecord()), before);
}

TEST(BuiltinValues, TimesAndRecords)
{
    // LocalDateTime: constructed with the flag at -1; values that differ only in the flag are equal and hash alike.
    LocalDateTime local[2];
    // Fills the memory with a pattern, so that fields which _construct leaves alone would show.
    std::memset(static_cast<void*>(local), 0x55, sizeof(local));
    T(g_local)._construct(&T(g_local), local, 12, 2);
    // The second value is checked because it is reached only if the stride of 12 is applied.
    EXPECT_EQ(local[1].daylightSavingTime, -1);
    EXPECT_EQ(local[1].year, 0);
    LocalDateTime a{2024, 6, 1, 12, 0, 0, 0}, b{2024, 6, 1, 12, 0, 0, 1};
    EXPECT_TRUE(T(g_local)._isEqual(&T(g_local), &a, &b, EQUALITY::SHALLOW));
    EXPECT_EQ(T(g_local)._getHashCode(&T(g_local), &a), T(g_local)._getHashCode(&T(g_local), &b));
    // An instance on the heap starts with the same flag of -1 and has to be given back through the
    // same type.
    Result<void*> instance = T(g_local)._newInstance(&T(g_local));
    ASSERT_TRUE(instance);
    EXPECT_EQ(static_cast<LocalDateTime*>(instance.GetValue())->daylightSavingTime, -1);
    T(g_local)._releaseInstance(&T(g_local), instance.GetValue());

    // SourceLocation: file pointer first, then the line word; the name takes no part.
    static const char files[2][8] = {"a.cpp", "b.cpp"};
    // Both names lie in one array, so the order of their addresses is defined. The lower file has
    // the higher line, 50 against 10, which proves that the file decides first.
    SourceLocation low{files[0], 50, "x"}, high{files[1], 10, "y"}, same{files[0], 50, "z"};
    const DataTypeImpl& loc = T(g_location);
    EXPECT_EQ(loc._compare(&loc, &low, &high), COMPARERESULT::LESS);
    EXPECT_EQ(loc._compare(&loc, &high, &low), COMPARERESULT::GREATER);
    EXPECT_EQ(loc._compare(&loc, &low, &same), COMPARERESULT::EQUAL);
    EXPECT_TRUE(loc._isEqual(&loc, &low, &same, EQUALITY::DEEP));
    EXPECT_EQ(loc._getHashCode(&loc, &low), 0u);

    // Member: by name, then by type; the hash combines the mixed type pointer with the name's word.
    InternedId alpha, beta;
    ASSERT_TRUE(InternedId::InitFromCharPtr(alpha, "alpha", true));
    ASSERT_TRUE(InternedId::InitFromCharPtr(beta, "beta", true));
    const DataTypeImpl& m = T(g_member);
    // The type names would order these two the other way round, so LESS can only come from the
    // names alpha and beta.
    Member first{DataType(&GetIntegerDataType(INTEGER_TYPE::INT64)), alpha};
    Member second{DataType(&GetIntegerDataType(INTEGER_TYPE::CHAR)), beta};
    Member unnamed{DataType(&GetIntegerDataType(INTEGER_TYPE::INT64)), InternedId()};
    Member byType{DataType(&GetIntegerDataType(INTEGER_TYPE::CHAR)), alpha};
    EXPECT_EQ(m._compare(&m, &first, &second), COMPARERESULT::LESS);
    EXPECT_EQ(m._compare(&m, &unnamed, &first), COMPARERESULT::LESS);
    EXPECT_EQ(m._compare(&m, &byType, &first), COMPARERESULT::LESS); // "char" before "int64"
    UInt64 mixed = PointerHash(UInt64(UIntPtr(first.type.GetPointer())));
    EXPECT_EQ(m._getHashCode(&m, &first), mixed * HASH_FOLD_MULTIPLIER + alpha.GetHashCode() + 1);
    // An unnamed member contributes 0 for its name, so only the type's part and the final 1
    // remain.
    EXPECT_EQ(m._getHashCode(&m, &unnamed), mixed * HASH_FOLD_MULTIPLIER + 1);
    EXPECT_TRUE(m._isEqual(&m, &first, &first, EQUALITY::SHALLOW));
    // The names are the same here, so the difference in type alone makes the members unequal.
    EXPECT_FALSE(m._isEqual(&m, &first, &byType, EQUALITY::SHALLOW));
    EXPECT_FALSE(m._getUniqueHashCode(&m, &first) == m._getUniqueHashCode(&m, &unnamed));

    // Copies and self-moves of members keep their counts.
    UInt64 count = ReferenceCountWord(alpha.GetRecord());
    Member copy;
    ASSERT_TRUE(m._copyFrom(&m, &copy, 16, &first, 16, 1));
    EXPECT_EQ(ReferenceCountWord(alpha.GetRecord()), count + 16);
    ASSERT_TRUE(m._copyFrom(&m, &copy, 16, &copy, 16, 1));
    m._moveFrom(&m, &copy, 16, &copy, 16, 1);
    EXPECT_EQ(copy.name.GetHandle(), alpha.GetHandle());
    EXPECT_EQ(ReferenceCountWord(alpha.GetRecord()), count + 16);
    m._destruct(&m, &copy, 16, 1);
    EXPECT_EQ(ReferenceCountWord(alpha.GetRecord()), count);
    // The explicit _destruct has already ended this member. A new one is built in its place
    // because the end of the scope destroys the variable once more.
    new (&copy) Member();
}

TEST(BuiltinValues, NotDefinedAndNotDescribed)
{
    // Has to exist before the first call, since the stops are read back from the captured output.
    zelvotest::OutputCapture capture;
    LocalDateTime value{};
    ConfigInit config{};
    // An operation that is not defined still returns a fixed value after its stop: INCOMPARABLE,
    // false, 0 and {0, 0}. The four calls run in the order of the expected lines below.
    EXPECT_EQ(T(g_local)._compare(&T(g_local), &value, &value), COMPARERESULT::INCOMPARABLE);
    EXPECT_FALSE(T(g_config)._isEqual(&T(g_config), &config, &config, EQUALITY::SHALLOW));
    EXPECT_EQ(T(g_config)._getHashCode(&T(g_config), &config), 0u);
    EXPECT_TRUE(T(g_local)._getUniqueHashCode(&T(g_local), &value) == (UniqueHash{0, 0}));
    std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
    const struct
    {
        const char* text;
        const char* line;
    } expected[] = {{"Stop: Compare not defined.", "195"},
                    {"Stop: IsEqual not defined.", "243"},
                    {"Stop: GetHashCode not defined.", "311"},
                    {"Stop: GetUniqueHashCode not defined.", "329"}};
    // Fatal on purpose: the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_NE(lines[i].find(expected[i].text), std::string::npos) << lines[i];
        // All four stops carry this word, also those for equality and hashes.
        EXPECT_NE(lines[i].find("compare"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(expected[i].line), std::string::npos) << lines[i];
    }

    Result<void> described = T(g_utf16)._describeIO(&T(g_utf16), nullptr);
    ExpectError(described, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_STREQ(GetErrorLocation(described.GetError()).file, "datatypefunctions");
    // The error's location is part of what is expected, so moving its origin changes this number.
    EXPECT_EQ(GetErrorLocation(described.GetError()).GetLine(), 23);
    // Describing without fields can still succeed, as for bool and the marker; utf16char and the
    // unit type report an error instead.
    EXPECT_TRUE(T(g_bool)._describeIO(&T(g_bool), nullptr));
    EXPECT_TRUE(T(g_identVoid)._describeIO(&T(g_identVoid), nullptr));
    EXPECT_FALSE(T(g_unit)._describeIO(&T(g_unit), nullptr));
}

TEST(BuiltinValues, Descriptions)
{
    datatypetest::TypeHooksGuard hooks;
    // The time value's member is the registered float64.
    g_dataTypeHooks.getDataType.store([](const Id& id) -> Result<DataType>
                                      { return id == Id::FromLiteral("float64") ? DataType(&T(g_float64)) : DataType(); });
    RecordingDescriber describer;
    // The three types are described in this order and append one element each, so elements 0, 1
    // and 2 belong to bytes, universal time and time value.
    ASSERT_TRUE(T(g_bytes)._describeIO(&T(g_bytes), nullptr));
    ASSERT_TRUE(T(g_universal)._describeIO(&T(g_universal), nullptr));
    ASSERT_TRUE(T(g_time)._describeIO(&T(g_time), nullptr));
    auto& elements = RecordingDescriber::Elements();
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[2].name, "_value");
    EXPECT_EQ(elements[2].type, &T(g_float64));
    EXPECT_EQ(elements[0].name, "_value");
    EXPECT_EQ(elements[0].type, &GetIntegerDataType(INTEGER_TYPE::INT64));
    EXPECT_EQ(elements[1].name, "timestamp");
    EXPECT_EQ(elements[1].type, &GetIntegerDataType(INTEGER_TYPE::UINT64));
    EXPECT_EQ(elements[1].flags, 0);
}

TEST(BuiltinValues, MarkersTouchOnlyWhatThePartsSay)
{
    // The unit type touches no byte, at any stride.
    UChar bytes[4] = {1, 2, 3, 4};
    const DataTypeImpl& unit = T(g_unit);
    unit._construct(&unit, bytes, 1, 4);
    unit._destruct(&unit, bytes, 1, 4);
    // Source and destination differ, so a real move would put 3 and 4 in front. The checks below
    // expect 1 and 2 still.
    unit._moveConstruct(&unit, bytes, 1, bytes + 2, 1, 2);
    unit._moveFrom(&unit, bytes, 1, bytes + 2, 1, 2);
    ASSERT_TRUE(unit._copyFrom(&unit, bytes, 1, bytes + 2, 1, 2));
    // The payload word is left alone too; any initialization would replace this pattern.
    UInt64 payload = 0x1234;
    ASSERT_TRUE(unit._initData(&unit, &payload));
    EXPECT_EQ(payload, 0x1234u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    // The bytes compared are 1 and 2, so equality here cannot come from their contents.
    EXPECT_EQ(unit._compare(&unit, bytes, bytes + 1), COMPARERESULT::EQUAL);
    EXPECT_TRUE(unit._isEqual(&unit, bytes, bytes + 1, EQUALITY::DEEP));
    // IDENT_VOID copies packed bytes only.
    const DataTypeImpl& marker = T(g_identVoid);
    // The stride equals the size, so the bytes become 3, 4, 3, 4.
    marker._moveConstruct(&marker, bytes, 1, bytes + 2, 1, 2);
    EXPECT_EQ(bytes[0], 3);
    // With a stride of 2 nothing is copied, or the first byte would now be 4.
    marker._moveConstruct(&marker, bytes, 2, bytes + 1, 2, 1);
    EXPECT_EQ(bytes[0], 3);
}

TEST(BuiltinValues, ByteCopyDirections)
{
    const DataTypeImpl& type = T(g_float64);
    // A range shifted by one element upward through negative strides: both walks read every source first.
    const struct
    {
        // Starts count elements and strides count bytes. In the first row 8, 7, 6, 5 receive 7, 6,
        // 5, 4: walking forwards reads each source just before it is overwritten, while walking
        // backwards would spread element 4 over all of them.
        Int destinationStart, destinationStride, sourceStart, sourceStride;
    } rows[] = {
        {8, -8, 7, -8}, // destination above source, negative: forwards
        {4, -8, 5, -8}, // destination below source, negative: backwards
        {2, 16, 0, 16}, // destination above, positive: backwards
        {0, 16, 2, 16}, // destination below, positive: forwards
        {0, 8, 1, 8},   // packed: one block move
        {1, 8, 0, 8},   // packed the other way
    };
    for (const auto& row : rows)
    {
        Float64 values[12];
        for (int i = 0; i < 12; ++i)
            values[i] = i;
        Float64 expected[12];
        std::memcpy(expected, values, sizeof(values));
        Int count = 4;
        // The expected values go through a separate buffer, so they do not depend on any copying
        // direction.
        Float64 sources[4];
        for (Int i = 0; i < count; ++i)
            sources[i] = values[row.sourceStart + i * row.sourceStride / 8];
        for (Int i = 0; i < count; ++i)
            expected[row.destinationStart + i * row.destinationStride / 8] = sources[i];
        type._moveFrom(&type, values + row.destinationStart, row.destinationStride, values + row.sourceStart,
                       row.sourceStride, count);
        // Compares all twelve elements, so writes outside the destination are found as well.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(values[i], expected[i])
                << "row " << row.destinationStart << "/" << row.destinationStride << " @" << i;
    }
    // Construct with a stride between values zero-fills the values only.
    Float64 spaced[6] = {1, 2, 3, 4, 5, 6};
    // A stride of 16 is twice the value's size: elements 0, 2 and 4 become zero and those between
    // keep their numbers.
    type._construct(&type, spaced, 16, 3);
    EXPECT_EQ(spaced[0], 0);
    EXPECT_EQ(spaced[1], 2);
    EXPECT_EQ(spaced[4], 0);
}

} // namespace
