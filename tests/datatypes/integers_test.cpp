// The integer types: their records, comparisons, hashes, strided and overlap-safe copies, construction, text, and
// their registration in "net.zelvo.registry.datatypes".
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace datatypetest;
using zelvotest::Started;

namespace
{

// Returns the shared static record by reference, so tests can compare its address with the pointer
// in a handle that the registry gives out.
const DataTypeImpl& Type(INTEGER_TYPE type)
{
    return GetIntegerDataType(type);
}

TEST(Integers, Records)
{
    // Alignment has no column of its own: the loop checks it against size, so each integer type
    // must be aligned to its full width, for example 8 for int64.
    const struct
    {
        INTEGER_TYPE type;
        const char* id;
        Int size;
        VALUEKIND kind;
    } rows[] = {
        {INTEGER_TYPE::UCHAR, "uchar", 1, INTEGER_VALUEKIND},
        {INTEGER_TYPE::UINT16, "uint16", 2, INTEGER_VALUEKIND},
        {INTEGER_TYPE::UINT32, "uint32", 4, INTEGER_VALUEKIND},
        {INTEGER_TYPE::UINT64, "uint64", 8, INTEGER_VALUEKIND},
        {INTEGER_TYPE::CHAR, "char", 1, SIGNED_INTEGER_VALUEKIND},
        {INTEGER_TYPE::INT16, "int16", 2, SIGNED_INTEGER_VALUEKIND},
        {INTEGER_TYPE::INT32, "int32", 4, SIGNED_INTEGER_VALUEKIND},
        {INTEGER_TYPE::INT64, "int64", 8, SIGNED_INTEGER_VALUEKIND},
    };
    for (const auto& row : rows)
    {
        const DataTypeImpl& type = Type(row.type);
        EXPECT_STREQ(type._id.GetText(), row.id);
        EXPECT_EQ(type._size, row.size) << row.id;
        EXPECT_EQ(type._alignment, row.size) << row.id;
        EXPECT_EQ(type._valueKind, row.kind) << row.id;
        EXPECT_TRUE(type.IsStatic()) << row.id;
    }
    // The kinds are pinned as raw numbers, so a change to how a kind is put together shows up
    // here. The two differ in a single bit, 0x400000000000, which is set for the signed kind.
    EXPECT_EQ(UInt64(INTEGER_VALUEKIND), 0xbfc00000018u);
    EXPECT_EQ(UInt64(SIGNED_INTEGER_VALUEKIND), 0x4bfc00000018u);
}

// The record's compare function takes untyped pointers, so T must have the width and sign of the
// given type. Callers name T explicitly, which converts both literals before their addresses are
// taken.
template <typename T> COMPARERESULT CompareValues(INTEGER_TYPE type, T a, T b)
{
    const DataTypeImpl& record = Type(type);
    return record._compare(&record, &a, &b);
}

TEST(Integers, CompareBySignedness)
{
    EXPECT_EQ(CompareValues<Char>(INTEGER_TYPE::CHAR, -1, 1), COMPARERESULT::LESS);
    // The same byte read as signed would be -1 and give LESS. The 0xFFFFFFFF and 0x8000 rows below
    // separate signed from unsigned reading in the same way at 4 and 2 bytes.
    EXPECT_EQ(CompareValues<UChar>(INTEGER_TYPE::UCHAR, 255, 1), COMPARERESULT::GREATER);
    EXPECT_EQ(CompareValues<UInt32>(INTEGER_TYPE::UINT32, 0xFFFFFFFFu, 0), COMPARERESULT::GREATER);
    EXPECT_EQ(CompareValues<Int32>(INTEGER_TYPE::INT32, Int32(-1), 0), COMPARERESULT::LESS);
    EXPECT_EQ(CompareValues<Int64>(INTEGER_TYPE::INT64, 7, 7), COMPARERESULT::EQUAL);
    EXPECT_EQ(CompareValues<UInt16>(INTEGER_TYPE::UINT16, 0x8000, 1), COMPARERESULT::GREATER);
    EXPECT_EQ(CompareValues<Int16>(INTEGER_TYPE::INT16, Int16(-32768), 1), COMPARERESULT::LESS);
}

// As in CompareValues, T must match the type's width, because the hash function reads the value
// through an untyped pointer.
template <typename T> UInt HashOf(INTEGER_TYPE type, T value)
{
    const DataTypeImpl& record = Type(type);
    return record._getHashCode(&record, &value);
}

TEST(Integers, Hashes)
{
    // A narrow signed value is widened with its sign before hashing, so -1 hashes alike at 1, 2
    // and 4 bytes. Widening with zeros would turn the char into 255, which hashes to 241 as the
    // uchar check below shows.
    EXPECT_EQ(HashOf<Char>(INTEGER_TYPE::CHAR, -1), HashOf<Int32>(INTEGER_TYPE::INT32, -1));
    EXPECT_EQ(HashOf<Int16>(INTEGER_TYPE::INT16, -1), HashOf<Int32>(INTEGER_TYPE::INT32, -1));
    // Traced with the shifts written out below for uint16: 255 >> 12 is 0, 255 >> 7 is 1 and 255
    // >> 4 is 15, so the result is 255 ^ 1 ^ 15 = 241.
    EXPECT_EQ(HashOf<UChar>(INTEGER_TYPE::UCHAR, 255), 241u);
    UInt64 v = 0x123456789abcdefull;
    // A 64-bit value first folds its upper half into the lower one, then goes through two rounds
    // of shifts. The upper half of s is kept, so the expected hash is compared at full 64-bit
    // width.
    UInt64 s = v ^ (v >> 32);
    s = s ^ (s >> 12) ^ (s >> 20);
    EXPECT_EQ(HashOf<UInt64>(INTEGER_TYPE::UINT64, v), s ^ (s >> 4) ^ (s >> 7));
    UInt u = 0xbeef;
    // For a value below 65536 the two rounds above shrink to one expression: u >> 20 is 0, and u
    // >> 12 is at most 15, so nothing of it survives a further shift by 4 or 7.
    EXPECT_EQ(HashOf<UInt16>(INTEGER_TYPE::UINT16, 0xbeef), u ^ (u >> 12) ^ (u >> 7) ^ (u >> 4));
    const DataTypeImpl& int32 = Type(INTEGER_TYPE::INT32);
    Int32 x = 77;
    // The unique hash is taken over the 4 bytes of the value in memory, unlike the shift-based
    // hash above.
    EXPECT_EQ(int32._getUniqueHashCode(&int32, &x), ComputeUniqueHash(&x, 4));
}

TEST(Integers, OverlappingMovesCopyInTheSafeDirection)
{
    const DataTypeImpl& int32 = Type(INTEGER_TYPE::INT32);
    struct Row
    {
        const char* what;
        Int destinationOffset; // in Int32 units from the source
        Int stride;            // bytes
        // Ten words, counted from the lower of the source start and the destination start.
        std::vector<Int32> expected;
    };
    // Source values 1, 2, 3 at words 0, 2, 4 of a buffer of 10 words (stride 8).
    const Row rows[] = {
        {"destination 8 bytes above", 2, 8, {1, 0, 1, 0, 2, 0, 3, 0, 0, 0}},
        {"destination 8 bytes below", -2, 8, {1, 0, 2, 0, 3, 0, 3, 0, 0, 0}},
    };
    for (const Row& row : rows)
    {
        // Twelve words cover both windows: words 2 to 11 when the destination lies above the
        // source, and words 0 to 9 when it lies below.
        Int32 buffer[12] = {};
        Int32* base = buffer + 2; // room below for the second row
        base[0] = 1;
        base[2] = 2;
        base[4] = 3;
        // Each row breaks if copied in the wrong order. With the destination above, going first to
        // last would write 1 over the 2 before it is read and leave 1, 1, 1, 1. With it below,
        // going last to first would write 3 over the 2 and spread the 3 in the same way.
        int32._moveFrom(&int32, base + row.destinationOffset, row.stride, base, row.stride, 3);
        std::vector<Int32> actual(buffer + 2 + (row.destinationOffset < 0 ? row.destinationOffset : 0),
                                  buffer + 2 + (row.destinationOffset < 0 ? row.destinationOffset : 0) + 10);
        EXPECT_EQ(actual, row.expected) << row.what;
    }
    Int32 contiguous[5] = {1, 2, 3, 4, 5};
    // Here the stride equals the value size, so the values are adjacent and four of them move up
    // by one. The 5 is overwritten, and a plain forward copy would leave five ones.
    int32._moveFrom(&int32, contiguous + 1, 4, contiguous, 4, 4);
    EXPECT_EQ(std::vector<Int32>(contiguous, contiguous + 5), (std::vector<Int32>{1, 1, 2, 3, 4}));
}

TEST(Integers, ConstructWritesZerosAndNothingForNoCount)
{
    const DataTypeImpl& int16 = Type(INTEGER_TYPE::INT16);
    // The count is signed, so a negative one must be treated like zero and not as a huge length.
    // The filler 5 makes any stray write visible.
    for (Int count : {0, -1})
    {
        Int16 values[4] = {5, 5, 5, 5};
        int16._construct(&int16, values, 2, count);
        EXPECT_EQ(std::vector<Int16>(values, values + 4), (std::vector<Int16>{5, 5, 5, 5})) << count;
    }
    Int16 strided[6] = {5, 5, 5, 5, 5, 5};
    // Strides are in bytes: 4 is twice the size of an Int16, so every second element is skipped
    // and must keep its 5.
    int16._construct(&int16, strided, 4, 3);
    EXPECT_EQ(std::vector<Int16>(strided, strided + 6), (std::vector<Int16>{0, 5, 0, 5, 0, 5}));
    Int16 contiguous[3] = {5, 5, 5};
    int16._construct(&int16, contiguous, 2, 3);
    EXPECT_EQ(std::vector<Int16>(contiguous, contiguous + 3), (std::vector<Int16>{0, 0, 0}));
}

TEST(Integers, StridedCopyAndInstances)
{
    const DataTypeImpl& uint16 = Type(INTEGER_TYPE::UINT16);
    UInt16 source[3] = {1, 2, 3};
    UInt16 target[6] = {};
    // Each side has its own stride, destination first: values packed at 2 bytes are spread out to
    // 4, and the gaps in the target stay untouched.
    ASSERT_TRUE(uint16._copyFrom(&uint16, target, 4, source, 2, 3));
    EXPECT_EQ(std::vector<UInt16>(target, target + 6), (std::vector<UInt16>{1, 0, 2, 0, 3, 0}));
    Result<void*> instance = uint16._newInstance(&uint16);
    ASSERT_TRUE(instance);
    EXPECT_EQ(*static_cast<UInt16*>(instance.GetValue()), 0);
    // A new instance starts with one reference, so this makes two and it takes both releases below
    // to free it. The pointer must not be used after the second one.
    uint16._addInstanceReference(&uint16, instance.GetValue());
    uint16._releaseInstance(&uint16, instance.GetValue());
    uint16._releaseInstance(&uint16, instance.GetValue()); // the last one frees it
    {
        // When memory runs out, _newInstance must report an error through its Result. The block
        // limits the lifetime of the failure object to this one check.
        FailingAllocation failure(1);
        EXPECT_FALSE(uint16._newInstance(&uint16));
    }
}

TEST(Integers, Text)
{
    struct Row
    {
        INTEGER_TYPE type;
        Int64 value;
        const char* expected;
    };
    const Row rows[] = {
        {INTEGER_TYPE::INT32, -5, "-5"},     {INTEGER_TYPE::UINT64, -1, "18446744073709551615"}, // all bits set
        {INTEGER_TYPE::CHAR, 'A', "A"},      {INTEGER_TYPE::UCHAR, 'z', "z"},
        {INTEGER_TYPE::INT16, -300, "-300"},
    };
    for (const Row& row : rows)
    {
        const DataTypeImpl& type = Type(row.type);
        // The type is handed the address of a 64-bit value and reads just its own width from the
        // start. On a little-endian machine those are the low bytes, so -300 read as int16 is
        // still -300.
        Int64 value = row.value;
        EXPECT_EQ(Utf8(type._toString(&type, &value, nullptr)), row.expected) << row.expected;
    }
}

// The text of the value at the type's width through the kernel's front end of that type, ToString(T, statement).
template <typename T> std::string FrontEndText(Int64 bits, const FormatStatement* statement)
{
    T value;
    // Takes the first sizeof(T) bytes, the same ones the type's record reads from the Int64, so
    // both routes start from the same value.
    std::memcpy(&value, &bits, sizeof(T));
    return Utf8(ToString(value, statement));
}

// The statement reaches the kernel's integer text through the type's ToString and through Data::ToString, which
// then give what the direct front ends give.
TEST(Integers, TextUnderAStatementAsTheFrontEnds)
{
    using FrontEnd = std::string (*)(Int64, const FormatStatement*);
    // Pairs each type with an instance of FrontEndText, so the loop can pick the statically typed
    // front end from a runtime type.
    const struct
    {
        INTEGER_TYPE type;
        FrontEnd frontEnd;
    } types[] = {
        {INTEGER_TYPE::UCHAR, &FrontEndText<UChar>},   {INTEGER_TYPE::UINT16, &FrontEndText<UInt16>},
        {INTEGER_TYPE::UINT32, &FrontEndText<UInt32>}, {INTEGER_TYPE::UINT64, &FrontEndText<UInt64>},
        {INTEGER_TYPE::CHAR, &FrontEndText<Char>},     {INTEGER_TYPE::INT16, &FrontEndText<Int16>},
        {INTEGER_TYPE::INT32, &FrontEndText<Int32>},   {INTEGER_TYPE::INT64, &FrontEndText<Int64>},
    };
    struct Row
    {
        INTEGER_TYPE type;
        Int64 value;
        const char* statement;
        const char* expected;
    };
    // Some rows pin finer rules. 'X' fills up to the type's width, so uint16 255 gives 00FF, while
    // 'y' drops the leading zeros and int32 255 gives ff. Fill goes in front of the sign, so -42
    // under 5'0' gives 00-42. "4x8" means four digits in a field of eight. A statement with no
    // integer entry, such as "float:2", leaves the default text, so 7 stays 7 and the char 'A'
    // stays a letter.
    const Row rows[] = {
        // Negative values in hexadecimal at the type's width.
        {INTEGER_TYPE::CHAR, -1, "x", "ff"},
        {INTEGER_TYPE::INT16, -5, "x", "fffb"},
        {INTEGER_TYPE::INT32, -2, "x", "fffffffe"},
        {INTEGER_TYPE::INT64, std::numeric_limits<Int64>::min(), "x", "8000000000000000"},
        {INTEGER_TYPE::UCHAR, 200, "x", "c8"},
        {INTEGER_TYPE::UINT16, 255, "X", "00FF"},
        {INTEGER_TYPE::UINT32, 0xFFFFFFFF, "x", "ffffffff"},
        {INTEGER_TYPE::UINT64, -1, "X", "FFFFFFFFFFFFFFFF"},
        {INTEGER_TYPE::INT32, 255, "y", "ff"},
        // Width and fill.
        {INTEGER_TYPE::INT32, 42, "8'0'", "00000042"},
        {INTEGER_TYPE::INT64, -42, "5'0'", "00-42"},
        {INTEGER_TYPE::UINT16, 255, "4x8", "    00ff"},
        {INTEGER_TYPE::UINT64, 42, "8", "      42"},
        // Characters and memory sizes.
        {INTEGER_TYPE::INT32, 65, "c", "A"},
        {INTEGER_TYPE::UINT32, 0x1F600, "c", "\xF0\x9F\x98\x80"},
        {INTEGER_TYPE::INT64, 2048, "m", "2.00 KiB"},
        {INTEGER_TYPE::UINT32, 1610612736, "m", "1.50 GiB"},
        // The integer entry of a statement of several, read at the type's own width and sign.
        {INTEGER_TYPE::INT16, -1, "float:2|int:Y", "FFFF"},
        {INTEGER_TYPE::CHAR, -1, "float:2|int:Y", "FF"},
        {INTEGER_TYPE::UINT64, 255, "float:2|int:Y", "FF"},
        {INTEGER_TYPE::INT32, 7, "float:2", "7"},
        // The bytes: a character unless the statement asks for the number.
        {INTEGER_TYPE::CHAR, 'A', nullptr, "A"},
        {INTEGER_TYPE::CHAR, 'A', "float:2", "A"},
        {INTEGER_TYPE::UCHAR, 'z', nullptr, "z"},
        {INTEGER_TYPE::CHAR, 'A', "int:5", "   65"},
        {INTEGER_TYPE::INT16, -300, nullptr, "-300"},
    };
    for (const Row& row : rows)
    {
        // The result is dereferenced without a test for the end, so types needs an entry for each
        // type that appears in rows.
        const auto& type = *std::find_if(std::begin(types), std::end(types),
                                         [&](const auto& entry) { return entry.type == row.type; });
        const DataTypeImpl& record = Type(row.type);
        // The statement may be null, and a std::string must not be built from a null pointer,
        // hence the substitute text.
        const std::string name = std::string(record._id.GetText()) + " " + std::to_string(row.value) + " '" +
                                 (row.statement ? row.statement : "<none>") + "'";
        zelvotest::Statement statement(row.statement);
        // Created after the statement, so the check for no output at the end of the loop body
        // concerns the conversions.
        OutputCapture capture;
        Int64 value = row.value;
        const std::string direct = type.frontEnd(value, statement.Get());
        // The literal is checked on the direct route alone, and the other two routes are then
        // compared with direct. A mismatch here therefore points at the kernel's formatting, and
        // one below at the way the statement or value is passed on.
        EXPECT_EQ(direct, row.expected) << "row " << name;
        EXPECT_EQ(Utf8(DataType::ValueToString(record, &value, statement.Get())), direct) << "row " << name;
        Data data;
        ASSERT_TRUE(data.SetValue(record, value)) << "row " << name;
        EXPECT_EQ(Utf8(Data::ToString(data, statement.Get())), direct) << "row " << name;
        EXPECT_TRUE(OutputCapture::Lines().empty()) << "row " << name;
    }
}

// A module of this test with two lazily made types, which the object system makes when it registers the module.
constinit ModuleInfo g_lazyModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.datatypes.lazy"), 0, &g_zelvo);
// Being constinit, the records are ready before any dynamic initializer runs, so g_lazyRegistered
// can use them whatever the initialization order.
constinit LazyDataTypeRecord g_lazyInt32{};
constinit LazyDataTypeRecord g_lazyBroken{};

// Hands out the existing static int32 record, so the test can recognise the result by its address.
Result<DataType> MakeLazyInt32()
{
    return DataType(&GetIntegerDataType(INTEGER_TYPE::INT32));
}

// Always fails. The message is searched for in the captured output, so the two texts must stay in
// step.
Result<DataType> MakeLazyBroken()
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "lazy maker broke");
}

// The variable exists to run the lambda during static initialization, which attaches both records
// to g_lazyModule before a test starts the object system. Its value carries no information.
[[maybe_unused]] const bool g_lazyRegistered = []
{
    LazyDataTypeRecord::Register(g_lazyInt32, &MakeLazyInt32, g_lazyModule);
    LazyDataTypeRecord::Register(g_lazyBroken, &MakeLazyBroken, g_lazyModule);
    return true;
}();

TEST(Integers, RegisteredAtStart)
{
    const DataTypeImpl& int32 = Type(INTEGER_TYPE::INT32);
    // The second round shows that the types are registered again after a full stop, since started
    // is destroyed at the end of each round.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        Started started;
        ASSERT_TRUE(started.Ok());
        // Read after the start and before the first lookup, so the comparison below covers exactly
        // the handles made and copied by the two lookups.
        UInt64 count = CountWord(&int32);
        Result<DataType> first = GetDataType(Id::FromLiteral("int32"));
        ASSERT_TRUE(first) << ErrorText(first.GetError());
        EXPECT_EQ(first.GetValue().GetPointer(), &int32);
        Result<DataType> second = GetDataType(Id::FromLiteral("int32"));
        ASSERT_TRUE(second);
        EXPECT_EQ(second.GetValue(), first.GetValue());
        EXPECT_EQ(CountWord(&int32), count) << "static: no count changes";
        EXPECT_EQ(int32._defaultValue, g_zelvo.GetZeroBlock());
        for (const char* text : {"uchar", "uint16", "uint32", "uint64", "char", "int16", "int64"})
        {
            Id id;
            ASSERT_TRUE(Id::Init(id, text, false));
            Result<DataType> found = GetDataType(id);
            ASSERT_TRUE(found) << text;
            EXPECT_STREQ(found.GetValue()->_id.GetText(), text);
        }
        Result<DataType> unknown = GetDataType(Id::FromLiteral("net.zelvo.datatype.test.unknown"));
        ASSERT_FALSE(unknown);
        EXPECT_TRUE(IsUnregisteredDataTypeError(unknown.GetError()));
        EXPECT_EQ(ErrorMessage(unknown.GetError()), "No datatype registered for id net.zelvo.datatype.test.unknown.");
        // An empty id has its own message and does not fall through to the "No datatype
        // registered" one.
        Result<DataType> empty = GetDataType(Id{});
        ASSERT_FALSE(empty);
        EXPECT_EQ(ErrorMessage(empty.GetError()), "GetDataType called with empty identifier.");
    }
    // By now both Started objects are gone. A lookup without a running object system must return
    // an error, even though the int32 record itself is static and still exists.
    Result<DataType> stopped = GetDataType(Id::FromLiteral("int32"));
    EXPECT_FALSE(stopped) << "the registry goes with the object system";
}

TEST(Integers, TheModuleRegistrationMakesTheLazyTypes)
{
    // Fresh records, whichever test started the object system before.
    for (LazyDataTypeRecord* record : {&g_lazyInt32, &g_lazyBroken})
    {
        // Both makers have to run during the start below. A record left made by an earlier test
        // would already satisfy IsMade(), and the check for exactly one failure line relies on the
        // broken maker running.
        record->_state = LazyDataTypeRecord::EMPTY;
        DataType::Reset(record->_type);
    }
    // Must come before started, because the makers run, and the failure is printed, while the
    // object system starts.
    OutputCapture output;
    Started started;
    ASSERT_TRUE(started.Ok());
    EXPECT_TRUE(g_lazyInt32.IsMade());
    EXPECT_EQ(g_lazyInt32._type.GetPointer(), &GetIntegerDataType(INTEGER_TYPE::INT32));
    // A maker that fails still leaves its record made, holding the invalid type, and does not stop
    // the object system from starting.
    EXPECT_TRUE(g_lazyBroken.IsMade());
    EXPECT_EQ(g_lazyBroken._type, GetInvalidType());
    std::vector<std::string> failed = OutputCapture::LinesWith("Initialization of data type failed: ");
    // An ASSERT, because failed[0] is read next and must exist.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("lazy maker broke"), std::string::npos) << failed[0];
    EXPECT_TRUE(OutputCapture::LinesWith("Error while initializing data type").empty()) << "made with report off";
}

TEST(Integers, ARecordRegisteredByHandIsFoundAndReleasedWithTheRegistry)
{
    // Created outside the inner block, so that the test's own reference outlives the registry and
    // the count can still be read after the stop.
    DataTypeImpl* record = NewHeapRecord(MakeNativeDataType<Int32>(Id::FromLiteral("net.zelvo.datatype.test.byhand")));
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        ASSERT_TRUE(PrivateRegisterDataType(*record));
        // One reference belongs to the test and one to the registry; registering leaves no third
        // one behind.
        EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE) << "the registry took over the local handle's reference";
        Result<DataType> found = GetDataType(Id::FromLiteral("net.zelvo.datatype.test.byhand"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found.GetValue().GetPointer(), record);
        // Read afresh because found is still alive here, so the count need not be the one checked
        // above.
        UInt64 before = CountWord(record);
        Result<void> again = PrivateRegisterDataType(*record);
        ASSERT_FALSE(again);
        EXPECT_EQ(ErrorMessage(again.GetError()),
                  "There already exists a registry entry with identifier net.zelvo.datatype.test.byhand.");
        EXPECT_EQ(CountWord(record), before) << "the refused reference went back";
    }
    // The inner block has ended, so found and then the registry have given up their references and
    // just the test's own is left. FreeHeapRecord must come after this check.
    EXPECT_EQ(CountWord(record), REFERENCE_ONE) << "freed with the registry";
    FreeHeapRecord(record);
}

} // namespace

// Brings g_lazyModule into the registration that the object system performs at start. Without it
// the two lazy records would stay empty and the test of the lazy types would fail.
ZELVO_STATIC_REGISTER(g_lazyModule, nullptr, nullptr)
