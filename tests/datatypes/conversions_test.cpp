// Conversions between data types: the direct copies, the table of a destination with its exclusion mask and its
// growth, the parametric type as the last resort, Data::Convert, the destruction of the table, and the conversions
// between strings, numbers and data types that the string unit registers.
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classes_fixture.h"
#include "datatype_support.h"
#include "datatypelib_support.h"
#include "fakeparametric.h"
#include "implementation/parametric_operations_p.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/objectbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace fakeparametric;

namespace
{

// A conversion that writes a fixed 32-bit value, so that a test sees which entry ran.
ConversionFunction Writes(Int32 value)
{
    // The value is captured by copy, so the function stays valid after Writes returns. It ignores
    // the source and needs room for an Int32 at the destination.
    return ConversionFunction(
        [value](const DataPtr& destination, const ConstDataPtr&) -> Result<void>
        {
            *static_cast<Int32*>(destination._value) = value;
            return OK;
        });
}

// An unsupported-argument error: of the class of its own, so of none of the core kinds.
template <typename T> void ExpectUnsupported(const Result<T>& result, const char* message)
{
    // A fatal check leaves only this helper; the calling test goes on.
    ASSERT_FALSE(result);
    EXPECT_EQ(ErrorMessage(result.GetError()), message);
    EXPECT_FALSE(ImplementsErrorInterface(result.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT));
}

// Returns the destination's value whether or not the conversion succeeded. A caller that cares
// about the error passes outcome.
Int32 ConvertInt(const DataTypeImpl& destination, const DataTypeImpl& source, Int32 value, UInt32 mask,
                 Result<void>* outcome = nullptr)
{
    // No entry in these tests writes -1, so getting it back means that the destination was not
    // touched.
    Int32 result = -1;
    Result<void> done = DataTypeImpl::Convert(DataType(&destination), &result, ConstDataPtr{&source, &value}, mask);
    if (outcome)
        *outcome = done;
    return result;
}

// A callable with a counted heap value: copies and destructions show in Owned::live.
struct OwningCallable
{
    Owned owned;
    Int32 value;

    explicit OwningCallable(Int32 v) : owned(v), value(v) {}
    OwningCallable(OwningCallable&&) noexcept = default;
    OwningCallable(const OwningCallable& other) : value(other.value) { owned = other.owned; }
    // The result comes from the counted heap value and not from the plain copy beside it, so a
    // callable whose heap value was lost in a move cannot give the right number.
    Result<void> operator()(const DataPtr& destination, const ConstDataPtr&) const
    {
        *static_cast<Int32*>(destination._value) = owned.Value();
        return OK;
    }
};

// ---- Direct copies

TEST(Convert, DirectCopiesNeedNoTable)
{
    // The unsupported-argument error carries its message once its class exists.
    datatypelibtest::Started started;
    ASSERT_TRUE(started.Ok());
    Held plainHeld = Hold(PlainRecord("test.plain", 4));
    DataTypeImpl& plain = plainHeld._type;
    Held constHeld = Hold(PlainRecord("test.constplain", 4, VALUEKIND::CONST_QUALIFIED));
    DataTypeImpl& constPlain = constHeld._type;
    // This link is what the wrapper is stripped to. Without it the type would count as missing, as
    // NullTypesAndValues shows.
    constPlain._underlyingType = DataType(&plain);
    Held signedHeld = Hold(PlainRecord("test.i32", 4, VALUEKIND::INTEGRAL));
    Held unsignedHeld = Hold(PlainRecord("test.u32", 4, VALUEKIND::INTEGRAL));
    Held wideHeld = Hold(PlainRecord("test.u64", 8, VALUEKIND::INTEGRAL));
    Held genericHeld = Hold(PlainRecord("test.generic", 4, VALUEKIND::GENERIC));
    // Entries that would show if the table were asked.
    for (DataTypeImpl* destination : {&plain, &constPlain, &unsignedHeld._type, &genericHeld._type})
    {
        // Each entry writes -100, so the expected -7 can come only from the direct copy. All have
        // flags 0 and no mask could exclude them.
        ASSERT_TRUE(DataTypeImpl::AddConversion(*destination, &constPlain, 0, Writes(-100)));
        ASSERT_TRUE(DataTypeImpl::AddConversion(*destination, &plain, 0, Writes(-100)));
        ASSERT_TRUE(DataTypeImpl::AddConversion(*destination, &signedHeld._type, 0, Writes(-100)));
    }
    struct Row
    {
        const char* name;
        const DataTypeImpl* destination;
        const DataTypeImpl* source;
    };
    // Each row names a reason for copying bytes. The last one repeats the integral rule with the
    // kernel's own types, which got no entry here.
    const Row rows[] = {
        {"same type", &plain, &plain},
        {"const source", &plain, &constPlain},
        {"const destination", &constPlain, &plain},
        {"integral of one size", &unsignedHeld._type, &signedHeld._type},
        {"generic destination", &genericHeld._type, &signedHeld._type},
        {"kernel int32 to uint32", &GetIntegerDataType(INTEGER_TYPE::UINT32), &Int32Type()},
    };
    for (const Row& row : rows)
    {
        Result<void> outcome = OK;
        // Reading the unsigned destination back as Int32 gives -7 again, because the four bytes
        // are copied unchanged.
        EXPECT_EQ(ConvertInt(*row.destination, *row.source, -7, 0, &outcome), -7) << row.name;
        EXPECT_TRUE(outcome) << row.name;
    }
    // Integral types of different sizes are not copied.
    Result<void> outcome = OK;
    // Calls Convert directly, since ConvertInt offers a destination of only four bytes and this
    // type has eight.
    UInt64 wide = 0;
    Int32 value = 5;
    outcome = DataTypeImpl::Convert(DataType(&wideHeld._type), &wide, ConstDataPtr{&signedHeld._type, &value}, 0);
    ExpectUnsupported(outcome, "No known conversion from test.i32 to test.u64.");
    // Empties the tables before the local records end, as their entries point at one another.
    for (DataTypeImpl* record :
         {&plain, &constPlain, &unsignedHeld._type, &genericHeld._type, &wideHeld._type, &signedHeld._type})
        DataTypeImpl::Reset(*record);
}

// ---- The table

struct FakeConvertingParametric
{
    // The table takes a plain function pointer, so calls are recorded in statics. A test has to
    // set the counter back before it counts.
    static inline int calls = 0;
    static inline UInt32 lastMask = 0;

    static Result<void> ConvertFrom(const ParametricType&, const DataPtr& destination, const ConstDataPtr&, UInt32 mask)
    {
        // Records the call and the mask, then writes 77, which no table entry of the test writes.
        ++calls;
        lastMask = mask;
        *static_cast<Int32*>(destination._value) = 77;
        return OK;
    }
};

// Only the fourth operation, the conversion, is set; the other slots stay null.
constexpr ParametricTypeClassTable CONVERTING_TABLE{{nullptr, nullptr, nullptr, &FakeConvertingParametric::ConvertFrom},
                                                    {}};
const ParametricType g_convertingParametric{&CONVERTING_TABLE._record, nullptr, nullptr,
                                            Id::FromLiteral("test.parametric")};
// With every slot null this type is present but has no conversion to offer.
constexpr ParametricTypeClassTable MUTE_TABLE{};
const ParametricType g_muteParametric{&MUTE_TABLE._record, nullptr, nullptr, Id::FromLiteral("test.mute")};

TEST(Convert, TableByMaskThenParametricTypeThenError)
{
    // The unsupported-argument error carries its message once its class exists.
    datatypelibtest::Started started;
    ASSERT_TRUE(started.Ok());
    Held targetHeld = Hold(PlainRecord("T", 4));
    DataTypeImpl& target = targetHeld._type;
    Held otherHeld = Hold(PlainRecord("test.other", 4));
    // Stands first in the table but has another source. It must be passed over for int32 values
    // whatever the mask.
    ASSERT_TRUE(DataTypeImpl::AddConversion(target, &otherHeld._type, 0, Writes(-1)));
    ASSERT_TRUE(DataTypeImpl::AddConversion(target, &Int32Type(), 1, Writes(1)));
    ASSERT_TRUE(DataTypeImpl::AddConversion(target, &Int32Type(), 2, Writes(2)));
    // Same source and same flags as the entry before. It is kept and not merged, which the count
    // of 4 shows, but the search never reaches it.
    ASSERT_TRUE(DataTypeImpl::AddConversion(target, &Int32Type(), 2, Writes(3)));
    EXPECT_EQ(target.GetConversions().GetCount(), 4);

    struct Row
    {
        UInt32 mask;
        Int32 expected;
    };
    // An entry is skipped when its flags share a bit with the mask. For mask 1 the entry with
    // flags 1 drops out and the first with flags 2 writes 2; mask 4 meets neither, so flags 1
    // wins.
    const Row rows[] = {
        {0, 1},          // the first entry for the source
        {1, 2},          // flags 1 excluded: of two equal entries the first added wins
        {4, 1},          // a mask without common bits excludes nothing
        {0x80000000, 1}, //
    };
    for (const Row& row : rows)
    {
        Result<void> outcome = OK;
        EXPECT_EQ(ConvertInt(target, Int32Type(), 9, row.mask, &outcome), row.expected) << "mask " << row.mask;
        EXPECT_TRUE(outcome) << "mask " << row.mask;
    }

    // Nothing left: the parametric type is asked with the caller's mask.
    target._parametricType = &g_convertingParametric;
    FakeConvertingParametric::calls = 0;
    // Mask 3 covers flags 1 and 2, so all three int32 entries drop out. What is left has another
    // source, and the parametric type is asked.
    EXPECT_EQ(ConvertInt(target, Int32Type(), 9, 3), 77);
    EXPECT_EQ(FakeConvertingParametric::calls, 1);
    EXPECT_EQ(FakeConvertingParametric::lastMask, 3u);
    // A parametric type without conversions, and none at all, give the error.
    for (const ParametricType* parametric : {&g_muteParametric, static_cast<const ParametricType*>(nullptr)})
    {
        // One round has a type whose conversion slot is null and the other has no type; both must
        // end in the same error.
        target._parametricType = parametric;
        Result<void> outcome = OK;
        EXPECT_EQ(ConvertInt(target, Int32Type(), 9, 3, &outcome), -1) << "nothing written";
        ExpectUnsupported(outcome, "No known conversion from int32 to T.");
    }
    target._parametricType = nullptr;
    DataTypeImpl::Reset(target);
    EXPECT_EQ(target.GetConversions().GetCount(), 0);
    // Reset frees the storage as well as the entries, so address and capacity return to their
    // initial state.
    EXPECT_EQ(target._conversions._data, nullptr);
    EXPECT_EQ(target._conversions._capacity, 0);
}

TEST(Convert, ErrorsOfTheConversionPassThrough)
{
    Held targetHeld = Hold(PlainRecord("T", 4));
    DataTypeImpl& target = targetHeld._type;
    // The callable checks its own arguments: it receives the types together with the addresses,
    // not bare pointers.
    ASSERT_TRUE(DataTypeImpl::AddConversion(
        target, &Int32Type(), 0,
        ConversionFunction(
            [](const DataPtr& destination, const ConstDataPtr& source) -> Result<void>
            {
                EXPECT_STREQ(destination._type->_id.GetText(), "T");
                EXPECT_EQ(source._type, &Int32Type());
                return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "out of range");
            })));
    // Starts as success, so the error checked below must have come from the conversion.
    Result<void> outcome = OK;
    ConvertInt(target, Int32Type(), 1, 0, &outcome);
    // Kind and message are the callable's own. Convert does not replace them with its
    // unsupported-argument error.
    ExpectError(outcome, CORE_ERROR::ILLEGAL_ARGUMENT, "out of range");
    DataTypeImpl::Reset(target);
}

TEST(Convert, NullTypesAndValues)
{
    Int32 value = 1;
    Int32 result = 0;
    // One condition covers both types, so a missing source and a missing destination give the same
    // message.
    ExpectError(DataTypeImpl::Convert(DataType(&Int32Type()), &result, ConstDataPtr{nullptr, &value}),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition srcType && t not fulfilled. ");
    ExpectError(DataTypeImpl::Convert(DataType(), &result, ConstDataPtr{&Int32Type(), &value}),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition srcType && t not fulfilled. ");
    // A const wrapper without an underlying type strips to nothing.
    Held brokenHeld = Hold(PlainRecord("test.brokenconst", 4, VALUEKIND::CONST_QUALIFIED));
    ExpectError(DataTypeImpl::Convert(DataType(&brokenHeld._type), &result, ConstDataPtr{&Int32Type(), &value}),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition srcType && t not fulfilled. ");
    // Source and destination types are the same here, so only the address check stands between the
    // null pointer and a direct copy.
    ExpectError(DataTypeImpl::Convert(DataType(&Int32Type()), nullptr, ConstDataPtr{&Int32Type(), &value}),
                CORE_ERROR::NULLPTR, nullptr);
    ExpectError(DataTypeImpl::Convert(DataType(&Int32Type()), &result, ConstDataPtr{&Int32Type(), nullptr}),
                CORE_ERROR::NULLPTR, nullptr);
    // AddConversion names the missing source in its own condition, and the table stays empty.
    ExpectError(DataTypeImpl::AddConversion(brokenHeld._type, nullptr, 0, Writes(1)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition source not fulfilled. ");
    EXPECT_EQ(brokenHeld._type.GetConversions().GetCount(), 0);
}

TEST(Convert, TableGrowsAndDestroysItsCallables)
{
    Held targetHeld = Hold(PlainRecord("T", 4));
    DataTypeImpl& target = targetHeld._type;
    // The counter is shared by the whole program, so the test compares with the value found here
    // and not with zero.
    int live = Owned::live;
    struct Row
    {
        Int added;
        Int capacity;
    };
    // Empty: the added count rounded up to 16; full: 1.5 x (capacity + 1) rounded up to 16.
    const Row rows[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {65, 112}};
    // Runs on across the rows, so one table grows step by step. By the rule above, entry 17 asks
    // for 1.5 x 17 = 25.5 and gets 32, entry 33 asks for 49.5 and gets 64, and entry 65 asks for
    // 97.5 and gets 112.
    Int added = 0;
    for (const Row& row : rows)
    {
        for (; added < row.added; ++added)
        {
            ConversionFunction function{OwningCallable(Int32(added))};
            // Each entry gets one flag bit, and bit 0 returns at entry 31. A mask of all bits
            // except bit 5 thus leaves entries 5 and 36, of which the first wins, which is how a
            // single callable is singled out below.
            ASSERT_TRUE(
                DataTypeImpl::AddConversion(target, &Int32Type(), UInt32(1) << (added % 31), std::move(function)));
            EXPECT_TRUE(function.IsEmpty()) << "the caller's delegate is emptied";
        }
        EXPECT_EQ(target._conversions._capacity, row.capacity) << row.added << " entries";
    }
    EXPECT_EQ(Owned::live, live + 65) << "one callable per entry, none copied while moving";
    // Every callable survived its moves.
    EXPECT_EQ(ConvertInt(target, Int32Type(), 0, ~(UInt32(1) << 5)), 5);
    // Mask 0 excludes nothing, so the very first entry answers with its value 0.
    EXPECT_EQ(ConvertInt(target, Int32Type(), 0, 0), 0);
    DataTypeImpl::Reset(target);
    EXPECT_EQ(Owned::live, live) << "destroyed with the table";
}

TEST(Convert, FailedGrowthKeepsTheTable)
{
    Held targetHeld = Hold(PlainRecord("T", 4));
    DataTypeImpl& target = targetHeld._type;
    int live = Owned::live;
    // Sixteen entries fill the first block exactly, so the next addition has to allocate.
    for (Int i = 0; i < 16; ++i)
        ASSERT_TRUE(DataTypeImpl::AddConversion(target, &Int32Type(), 0, ConversionFunction(OwningCallable(7))));
    // Remembered to show that a failed growth neither moves nor frees the old block.
    void* storage = target._conversions._data;
    {
        // Built before allocations start to fail, because its own heap value needs one. The
        // failure then hits the growth of the table.
        ConversionFunction function(OwningCallable(8));
        FailingAllocation failing(1);
        ExpectError(DataTypeImpl::AddConversion(target, &Int32Type(), 0, std::move(function)),
                    CORE_ERROR::OUT_OF_MEMORY, nullptr);
        // The delegate is consumed even on failure, so a caller cannot try again with the same
        // object.
        EXPECT_TRUE(function.IsEmpty());
    }
    EXPECT_EQ(Owned::live, live + 16) << "the moved-in callable is destroyed";
    EXPECT_EQ(target._conversions._data, storage);
    EXPECT_EQ(target._conversions._count, 16);
    // The old entries still work, and the answer 7 shows that the callable with 8 was not added.
    EXPECT_EQ(ConvertInt(target, Int32Type(), 0, 0), 7);
    DataTypeImpl::Reset(target);
    EXPECT_EQ(Owned::live, live);
}

// ---- Data::Convert

TEST(DataConvert, NewValueOfTheDestination)
{
    // The unsupported-argument error carries its message once its class exists.
    datatypelibtest::Started started;
    ASSERT_TRUE(started.Ok());
    Held targetHeld = Hold(PlainRecord("T", 4));
    DataTypeImpl& target = targetHeld._type;
    // Doubles the value, so 42 from 21 proves that this entry ran and the bytes were not merely
    // copied.
    ASSERT_TRUE(DataTypeImpl::AddConversion(
        target, &Int32Type(), 0,
        ConversionFunction(
            [](const DataPtr& destination, const ConstDataPtr& source) -> Result<void>
            {
                *static_cast<Int32*>(destination._value) = *static_cast<const Int32*>(source._value) * 2;
                return OK;
            })));
    Data source;
    ASSERT_TRUE(source.SetValue(Int32Type(), Int32(21)));
    Result<Data> converted = Data::Convert(source, DataType(&target));
    ASSERT_TRUE(converted) << ErrorText(converted.GetError());
    // The new Data carries the requested type, not that of the source.
    EXPECT_EQ(converted.GetValue().GetType().GetPointer(), &target);
    EXPECT_EQ(*static_cast<const Int32*>(converted.GetValue().GetValueAddress()), 42);
    EXPECT_EQ(*static_cast<const Int32*>(source.GetValueAddress()), 21) << "the source is left alone";

    // An empty destination type is refused by Data::Convert's own condition. The empty source
    // below is refused by the condition of the conversion it calls, hence the other name in the
    // message.
    ExpectError(Data::Convert(source, DataType()), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition destType not fulfilled. ");
    ExpectError(Data::Convert(Data(), DataType(&target)), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition srcType && t not fulfilled. ");
    // A second destination without any entry, so the search in its table finds nothing.
    Held otherHeld = Hold(PlainRecord("test.other", 4));
    ExpectUnsupported(Data::Convert(source, DataType(&otherHeld._type)),
                      "No known conversion from int32 to test.other.");
    DataTypeImpl::Reset(target);
}

TEST(DataConvert, CountedDestinationIsHeldOnlyByTheResult)
{
    Held pattern = Hold(PlainRecord("test.counted", 4));
    // A record on the heap whose references are counted; the test holds the first one and frees
    // the record by hand at the end.
    DataTypeImpl* counted = NewHeapRecord(pattern._type);
    ASSERT_TRUE(DataTypeImpl::AddConversion(*counted, &Int32Type(), 0, Writes(3)));
    {
        Data source;
        ASSERT_TRUE(source.SetValue(Int32Type(), Int32(1)));
        Result<Data> converted = Data::Convert(source, DataType(counted));
        ASSERT_TRUE(converted);
        // One reference is the test's and one is that of the type inside converted. The temporary
        // DataType passed to the call has already given back its own.
        EXPECT_EQ(CountWord(counted), 2 * REFERENCE_ONE);
        // An empty source makes the conversion fail although the type is valid, so whatever was
        // prepared for the result has to release the type again.
        Result<Data> failed = Data::Convert(Data(), DataType(counted));
        EXPECT_FALSE(failed);
        EXPECT_EQ(CountWord(counted), 2 * REFERENCE_ONE) << "the failed value is gone with its reference";
    }
    // Leaving the block destroyed converted, and with it the second reference.
    EXPECT_EQ(CountWord(counted), REFERENCE_ONE);
    FreeHeapRecord(counted);
}

// ---- The conversions of strings

// A built-in type the kernel registers.
const DataTypeImpl* Builtin(const char* id)
{
    // The key does not own its text (last argument false). It is used only within this call, while
    // the caller's characters are still there.
    Id key;
    // These checks are not fatal, because a fatal one cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(Id::Init(key, id, false));
    Result<DataType> found = GetDataType(key);
    EXPECT_TRUE(found) << id;
    // A plain pointer that holds no reference, or null after a failed lookup, which the check
    // above has already reported.
    return found ? found.GetValue().GetPointer() : nullptr;
}

// The String data type: the kernel's copy-on-write reference to the string interface.
Result<DataType> MakeStringType()
{
    // The interface has to be found first, since the reference type is built on it. A failed
    // lookup is passed on unchanged.
    Result<DataType> interfaceType = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    if (!interfaceType)
        return interfaceType;
    return DataTypeLib::GetReferenceType(interfaceType.GetValue(), Int(REFERENCE_CODE::COW));
}

// The conversions of String values that the string unit registers, with the object system running.
class StringConversions : public ::testing::Test
{
protected:
    // The order matters: the system has to run before types can be looked up, and the conversions
    // are registered before a test uses them. A fatal failure here keeps the test body from
    // running.
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        _float64 = Builtin("float64");
        ASSERT_TRUE(RegisterStringDataTypeConversions());
        Result<DataType> string = MakeStringType();
        ASSERT_TRUE(string) << ErrorText(string.GetError());
        // The set keeps the record until the shut-down.
        _string = string.GetValue().GetPointer();
        // The reference type's id is that of the interface with "-C" at the end; error messages in
        // the tests contain it.
        ASSERT_STREQ(_string->_id.GetText(), "net.zelvo.interface.string-C");
    }

    // Wraps the text in a Data, converts it and copies the number out before the converted Data
    // ends. T has to be the C++ type that matches the data type, because the value is read through
    // a plain cast.
    template <typename T> Result<T> Read(const String& text, const DataTypeImpl& type)
    {
        Data source;
        EXPECT_TRUE(source.SetValue(*_string, text));
        Result<Data> converted = Data::Convert(source, DataType(&type));
        // Hands the error to the test, so that it can check kind and message.
        if (!converted)
            return converted.GetError();
        return *static_cast<const T*>(converted.GetValue().GetValueAddress());
    }

    // The opposite way: a number goes into a Data and comes back as UTF-8. A failed conversion is
    // reported and gives an empty text, so that no missing value is read.
    template <typename T> std::string Text(T value, const DataTypeImpl& type)
    {
        Data source;
        EXPECT_TRUE(source.SetValue(type, value));
        Result<Data> converted = Data::Convert(source, DataType(_string));
        EXPECT_TRUE(converted) << ErrorText(converted.GetError());
        if (!converted)
            return "";
        return Utf8(*static_cast<const String*>(converted.GetValue().GetValueAddress()));
    }

    // Declared first among the members, so it is constructed first and destroyed last.
    datatypelibtest::Started _started;
    const DataTypeImpl* _string = nullptr;
    const DataTypeImpl* _float64 = nullptr;
};

// The entries of type's table that convert from source.
Int ConversionsFrom(const DataTypeImpl& type, const DataTypeImpl* source)
{
    // Goes by the address of the source type and ignores the flags, so duplicates under different
    // flags count too.
    Int found = 0;
    for (const DataTypeConversion& entry : type.GetConversions())
        found += entry._source == source ? 1 : 0;
    return found;
}

TEST(StringConversionsWithout, TheCowReferenceTypeRegistersNothing)
{
    datatypelibtest::Started started;
    ASSERT_TRUE(started.Ok());
    const DataTypeImpl* float64 = Builtin("float64");
    // Made while the declaration is still bound; its address is needed for the comparison at the
    // end.
    Result<DataType> string = MakeStringType();
    ASSERT_TRUE(string) << ErrorText(string.GetError());
    const Int fromString = ConversionsFrom(*float64, string.GetValue().GetPointer());
    // Sizes of the tables of float64, int32 and the data type itself, as samples of what a
    // registration would change.
    const Int counts[] = {float64->GetConversions().GetCount(), Int32Type().GetConversions().GetCount(),
                          GetDataTypeType()->GetConversions().GetCount()};
    {
        // The declaration is unbound for this block only and works again after it.
        Unbound unbound(g_cowReferenceTypeDeclaration);
        Result<DataType> none = MakeStringType();
        ExpectError(none, CORE_ERROR::NULLPTR, nullptr);
        EXPECT_TRUE(IsFallbackError(none.GetError())) << "the null-return error of an unbound declaration";
        // Reports success although nothing can be registered, so the start of the unit does not
        // fail when the reference type is unavailable.
        EXPECT_TRUE(RegisterStringDataTypeConversions()) << "left for when the String data type can be made";
        const Int after[] = {float64->GetConversions().GetCount(), Int32Type().GetConversions().GetCount(),
                             GetDataTypeType()->GetConversions().GetCount()};
        for (size_t i = 0; i < std::size(counts); ++i)
            EXPECT_EQ(after[i], counts[i]) << "table " << i;
    }
    // Bound again, the same call registers them.
    ASSERT_TRUE(RegisterStringDataTypeConversions());
    // Exactly one entry, also when an earlier test had already registered it, so a repeated
    // registration adds no duplicate.
    EXPECT_EQ(ConversionsFrom(*float64, string.GetValue().GetPointer()), 1) << "had " << fromString;
}

TEST_F(StringConversions, NumbersToText)
{
    EXPECT_EQ(Text(Int64(-7), GetIntegerDataType(INTEGER_TYPE::INT64)), "-7");
    // Written as a subtraction because 2147483648 does not fit an Int32 and the minus sign is
    // applied only afterwards.
    EXPECT_EQ(Text(Int32(-2147483647 - 1), Int32Type()), "-2147483648");
    // Above the largest Int32, so reading the source as signed would print a negative number.
    EXPECT_EQ(Text(UInt32(4000000000u), GetIntegerDataType(INTEGER_TYPE::UINT32)), "4000000000");
    // The largest UInt64, with twenty digits; it would read as -1 if taken as signed.
    EXPECT_EQ(Text(UInt64(18446744073709551615ull), GetIntegerDataType(INTEGER_TYPE::UINT64)), "18446744073709551615");
    EXPECT_EQ(Text(Float64(1.5), *_float64), "1.5");
}

// An integer converted into a destination that already holds a String: a record only the destination holds is
// written over in place when it has room (its block kept, the narrowest width again); a shared one keeps its text
// for the other holder, and one without room for the text gets a new record.
TEST_F(StringConversions, IntegersIntoAHeldString)
{
    // The helper passes the address of a String that already holds a text, unlike Data::Convert,
    // which makes a new value for the result.
    const DataType string(_string);
    auto convert = [&](String& held, const DataTypeImpl& type, const void* value)
    { return DataTypeImpl::Convert(string, &held, ConstDataPtr{&type, value}); };
    // The numbers are named variables because the rows store their addresses.
    const Int32 smallest32 = std::numeric_limits<Int32>::min();
    const Int64 smallest64 = std::numeric_limits<Int64>::min();
    const UInt64 largest64 = std::numeric_limits<UInt64>::max();
    // Contains characters outside ASCII, so the result shows whether the record goes back to one
    // byte per character.
    const std::string wide = "\xf0\x9f\x98\x80 a wide text of some length \xe2\x82\xac";

    struct Row
    {
        std::string before;
        const DataTypeImpl* type;
        const void* value;
        std::string expected;
        bool shared;
        bool sameRecord;
    };
    // Room decides for a record with one holder: the one of "x" takes the 11 characters of the
    // smallest Int32 but not the 20 of the smallest Int64, while the longer texts have room for
    // both. With a second holder the record is never reused, even where the text would fit.
    const Row rows[] = {
        {"x", &Int32Type(), &smallest32, "-2147483648", false, true},
        {"x", &GetIntegerDataType(INTEGER_TYPE::INT64), &smallest64, "-9223372036854775808", false, false},
        {"a text long enough for the heap", &GetIntegerDataType(INTEGER_TYPE::INT64), &smallest64,
         "-9223372036854775808", false, true},
        {wide, &Int32Type(), &smallest32, "-2147483648", false, true},
        {wide, &GetIntegerDataType(INTEGER_TYPE::UINT64), &largest64, "18446744073709551615", false, true},
        {wide, &Int32Type(), &smallest32, "-2147483648", true, false},
        {"x", &GetIntegerDataType(INTEGER_TYPE::UINT64), &largest64, "18446744073709551615", true, false},
    };
    for (const Row& row : rows)
    {
        String held = StringFromCString(row.before.c_str());
        // Stays empty unless the row asks for a second holder; the assignment then makes both
        // refer to one record.
        String other;
        if (row.shared)
            other = held;
        // Only the address is kept, to see afterwards whether the same record is still in use.
        const XStringImpl* record = held.GetHeldImpl();
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(convert(held, *row.type, row.value)) << row.expected;
        EXPECT_EQ(Utf8(held), row.expected);
        // Checked in every row, since a record reused from the wide text must not keep its wider
        // characters.
        EXPECT_EQ(held.GetCharacterWidth(), 1) << row.expected;
        EXPECT_EQ(held.GetHeldImpl() == record, row.sameRecord) << row.before << " -> " << row.expected;
        if (row.shared)
        {
            EXPECT_EQ(Utf8(other), row.before) << "the other holder keeps its text";
        }
    }

    // A failed conversion into a held String leaves it as it was.
    Held otherHeld = Hold(PlainRecord("test.other", 4));
    String held = StringFromCString("kept");
    const Int32 value = 5;
    // The String type answers with its own wording here, not with the "No known conversion" text
    // of the plain records.
    ExpectUnsupported(DataTypeImpl::Convert(string, &held, ConstDataPtr{&otherHeld._type, &value}),
                      "Type net.zelvo.interface.string-C doesn't support conversions.");
    EXPECT_EQ(Utf8(held), "kept");
}

TEST_F(StringConversions, TextToNumbers)
{
    Result<Int32> answer = Read<Int32>(StringFromCString("42"), Int32Type());
    ASSERT_TRUE(answer) << ErrorText(answer.GetError());
    EXPECT_EQ(answer.GetValue(), 42);
    // A number followed by other characters is an error; the leading 4 is not accepted as a
    // partial result.
    ExpectError(Read<Int32>(StringFromCString("4x"), Int32Type()), CORE_ERROR::ILLEGAL_ARGUMENT,
                "ToInt/ToFloat: String contains additional characters.");
    // Does not fit a signed 64-bit integer, so the text has to be read as unsigned.
    Result<UInt64> big =
        Read<UInt64>(StringFromCString("18446744073709551615"), GetIntegerDataType(INTEGER_TYPE::UINT64));
    ASSERT_TRUE(big) << ErrorText(big.GetError());
    EXPECT_EQ(big.GetValue(), 18446744073709551615ull);
    Result<Float64> half = Read<Float64>(StringFromCString("0.5"), *_float64);
    ASSERT_TRUE(half) << ErrorText(half.GetError());
    // One half has an exact binary form, so comparing with == is sound here.
    EXPECT_EQ(half.GetValue(), 0.5);

    // The value is written also when the reader fails.
    Int32 value = 5;
    String text = StringFromCString("4x");
    // Converts straight into a variable, because Read returns only the error when the conversion
    // fails.
    Result<void> outcome = DataTypeImpl::Convert(DataType(&Int32Type()), &value, ConstDataPtr{_string, &text}, 0);
    EXPECT_FALSE(outcome);
    // Neither the 5 from before nor the 4 that was read: after an error the destination holds 0,
    // so a caller cannot count on its old value.
    EXPECT_EQ(value, 0);
}

TEST_F(StringConversions, TextToDataTypes)
{
    // A row has either an expected type or an expected message; the other one is null and selects
    // the branch below.
    struct Row
    {
        const char* text;
        const DataTypeImpl* expected;
        const char* message;
    };
    const Row rows[] = {
        {"int32", &Int32Type(), nullptr},
        {"int32)", nullptr, "Illegal datatype int32): Extra characters at the end."},
        {"", nullptr, "GetDataType called with empty identifier."},
    };
    for (const Row& row : rows)
    {
        Data source;
        ASSERT_TRUE(source.SetValue(*_string, StringFromCString(row.text)));
        // The destination is the type whose values are themselves data types, so the text is
        // looked up as a type's id.
        Result<Data> converted = Data::Convert(source, GetDataTypeType());
        if (row.expected)
        {
            ASSERT_TRUE(converted) << row.text << ": " << ErrorText(converted.GetError());
            // Compares addresses: the id has to lead to the very record the kernel uses for int32.
            EXPECT_EQ(static_cast<const DataType*>(converted.GetValue().GetValueAddress())->GetPointer(), row.expected)
                << row.text;
        }
        else
            ExpectError(converted, CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
    }
    // A null string is the empty text.
    DataType target(&Int32Type());
    String none;
    // The target begins as int32, so the empty type found afterwards shows that it was written in
    // spite of the error.
    ExpectError(DataTypeImpl::Convert(GetDataTypeType(), &target, ConstDataPtr{_string, &none}, 0),
                CORE_ERROR::ILLEGAL_ARGUMENT, "GetDataType called with empty identifier.");
    EXPECT_FALSE(target) << "the failed lookup's type replaces the target's";
}

TEST_F(StringConversions, RegisteredOnceInTheOrderOfTheTypes)
{
    // Registered again (the kernel module initialized once more): nothing is added twice.
    Int before = _string->GetConversions().GetCount();
    ASSERT_TRUE(RegisterStringDataTypeConversions());
    // Equality with the count taken before is what proves that the second call added nothing.
    EXPECT_EQ(_string->GetConversions().GetCount(), before);

    std::vector<const DataTypeImpl*> sources;
    for (const DataTypeConversion& entry : _string->GetConversions())
    {
        // Conversions into String all carry flags 4, and those out of String carry flags 1 further
        // down, so a mask can exclude either direction on its own.
        EXPECT_EQ(entry._flags, 4u);
        sources.push_back(entry._source);
    }
    // The string unit registers them at the start in the order of the types.
    std::vector<const DataTypeImpl*> expected{Builtin("float32"), _float64};
    // Appended after the two floating-point types, which completes the order that the end of the
    // table is compared with.
    for (const DataTypeImpl* type :
         {&Int32Type(), &GetIntegerDataType(INTEGER_TYPE::INT64), &GetIntegerDataType(INTEGER_TYPE::UINT32),
          &GetIntegerDataType(INTEGER_TYPE::UINT64)})
        expected.push_back(type);
    // Entries added by earlier starts of this process come first; the last ones are this order.
    ASSERT_GE(sources.size(), expected.size());
    // Compares only the tail of the list. The size check above is needed, because a shorter list
    // would make the start lie before its beginning.
    EXPECT_EQ(std::vector<const DataTypeImpl*>(sources.end() - Int(expected.size()), sources.end()), expected);
    // The same six types seen from the other side: each has to have exactly one conversion from
    // String.
    for (const DataTypeImpl* type : expected)
    {
        Int found = 0;
        for (const DataTypeConversion& entry : type->GetConversions())
        {
            if (entry._source == _string)
            {
                EXPECT_EQ(entry._flags, 1u) << type->_id.GetText();
                ++found;
            }
        }
        EXPECT_EQ(found, 1) << type->_id.GetText();
    }
    // The data type can be read from text as well, but it is not among the types that convert into
    // String above.
    EXPECT_EQ(ConversionsFrom(*GetDataTypeType(), _string), 1);
}

// ---- Typed places and Data values

// An array object of int32 values: an object of the class model, counted by the word in front of it and destroyed
// by PrivateReleaseObject at its last release (its counted component counts the destructions). The fake array
// table keeps each object's values beside it; a fragmented one hands out half of its elements as its first block.
struct ArrayValues
{
    std::vector<Int32> values;
    Bool fragmented = false;
};

std::map<const void*, ArrayValues>& ArrayValuesOf()
{
    // A map keeps its nodes in place, so references to one array's values stay valid when other
    // arrays are added.
    static std::map<const void*, ArrayValues> arrays;
    return arrays;
}

ArrayValues& ValuesAt(const void* array)
{
    // An unknown address gets a new, empty entry instead of an error, so a wrong pointer shows up
    // as an array without values.
    return ArrayValuesOf()[array];
}

// The object a reference word points at.
void* ArrayAt(const void* reference)
{
    // A reference is one word with the object's address, so this reads the word and does not touch
    // the object.
    return *static_cast<void* const*>(reference);
}

// Set by SetUp and cleared by TearDown. It holds no reference; the fixture's _arrayClass does.
ClassImpl* g_arrayClass = nullptr;

// A new array object of the array class, holding one reference for the caller; its values start empty.
Result<void*> NewArrayObject()
{
    Result<ObjectRef> made = ClassImpl::Create(g_arrayClass);
    if (!made)
        return made.GetError();
    // Disconnect hands the reference over without releasing it, so the raw pointer now stands for
    // one reference that the caller has to give back.
    void* object = std::move(made).GetValue().Disconnect();
    // Overwrites any entry at this address. Entries are not removed when an object is destroyed,
    // and a new object may get the memory of an old one.
    ArrayValuesOf()[object] = ArrayValues{};
    return object;
}

// Lambdas without captures turn into the plain function pointers this table needs. As they carry
// no state, each finds its values through the map.
constexpr GenericArrayOperations FAKE_ARRAYS{
    [](const DataType& element, void** reference) -> Result<void>
    {
        // Refuses other elements, because ArrayValues can hold nothing but Int32.
        if (element.GetPointer() != &Int32Type())
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "int32 arrays only");
        Result<void*> object = NewArrayObject();
        if (!object)
            return object.GetError();
        *reference = object.GetValue();
        return OK;
    },
    [](void** reference) -> Bool { return *reference != nullptr; },
    [](const void* array) -> Int { return Int(ValuesAt(array).values.size()); },
    [](void* array, Int count) -> Bool
    {
        // Growing may move the values, so element addresses taken before a resize must not be used
        // after it.
        ValuesAt(array).values.resize(size_t(count));
        return true;
    },
    [](void* array, Int index) -> void* { return &ValuesAt(array).values[size_t(index)]; },
    [](const void* array, Int index) -> Block<Char>
    {
        ArrayValues& values = ValuesAt(array);
        // The block runs from index to the end. With three values and index 0 it has 3 elements,
        // or 3 / 2 = 1 when fragmented, which a caller recognizes as less than the whole array.
        Int count = Int(values.values.size()) - index;
        if (values.fragmented)
            count /= 2;
        // The pointer is typed as Char, but the count is in elements and not in bytes.
        return Block<Char>(reinterpret_cast<Char*>(values.values.data() + index), count);
    },
    // The moves never print, compare or hash an array.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The parametric types and the array operations that the moves use; the Error and Data types are the kernel's.
class DataMoves : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        // Kept so that TearDown can put back whatever table was there. The hook is shared by the
        // whole program.
        _savedArrays = g_dataTypeLibHooks.arrays.load();
        g_dataTypeLibHooks.arrays.store(&FAKE_ARRAYS);
        Id classId{};
        ASSERT_TRUE(Id::Init(classId, "net.zelvo.test.conversions.array", true));
        _arrayClass = Class::Adopt(ClassImpl::Alloc(classId, Int32(CLASS_KIND::NORMAL)));
        // The id owns its text (last argument true), so SetUp has to give it back itself once the
        // class has been allocated.
        Id::ReleaseText(classId);
        // The counted component feeds the two counters with which TearDown looks for arrays that
        // were not destroyed.
        for (ComponentDefinition* component : {&classesfixture::g_componentA, &classesfixture::g_componentCounted})
            ASSERT_TRUE(ClassImpl::AddComponent(_arrayClass.GetPointer(), component));
        g_arrayClass = _arrayClass.GetPointer();
        // The reference type below is built on this array type, so the array has to be made first.
        Result<DataType> array =
            InstantiateParametricType(GetParametricType(g_arrayTypeDeclaration), DataType(&Int32Type()));
        ASSERT_TRUE(array) << ErrorText(array.GetError());
        _arrayOfInt = array.GetValue();
        ASSERT_STREQ(_arrayOfInt->_id.GetText(), "int32[]");
        Result<DataType> cow = DataTypeLib::GetReferenceType(_arrayOfInt, Int(REFERENCE_CODE::COW));
        ASSERT_TRUE(cow) << ErrorText(cow.GetError());
        _arrayReference = cow.GetValue();
        // Makes sure that this type belongs to the registered cowreference declaration and is not
        // some other type with a similar id.
        ASSERT_EQ(_arrayReference->_parametricType, GetParametricType(g_cowReferenceTypeDeclaration));
        Result<DataType> pointer = DataTypeLib::GetReferenceType(DataType(&Int32Type()), Int(REFERENCE_CODE::POINTER));
        ASSERT_TRUE(pointer) << ErrorText(pointer.GetError());
        _pointerToInt = pointer.GetValue();
        ASSERT_STREQ(_pointerToInt->_id.GetText(), "int32*");
        // The counters run on through all tests, so only their growth from here is compared.
        _destructs = classesfixture::g_countedDestructs.load();
        _constructs = classesfixture::g_countedConstructs.load();
    }
    void TearDown() override
    {
        // Puts the table back also after a test that set the hook to null itself.
        g_dataTypeLibHooks.arrays.store(_savedArrays);
        // Runs after the test body's own variables are gone, so the arrays they held should have
        // been destroyed by now.
        EXPECT_EQ(classesfixture::g_countedDestructs.load() - _destructs,
                  classesfixture::g_countedConstructs.load() - _constructs)
            << "every array went with its last reference";
        // Entries outlive their objects, so they are dropped here to give the next test an empty
        // map.
        ArrayValuesOf().clear();
        g_arrayClass = nullptr;
    }

    // A place type of the kinds that need no parametric type.
    static Held Place(const char* id, Int size, VALUEKIND kind, const DataTypeImpl* element)
    {
        // Builds a record by hand and links its element type, which may be null where the kind has
        // none. The tests set up a layout that matches the size given here.
        Held held = Hold(PlainRecord(id, size, kind));
        held._type._elementType = DataType(element);
        return held;
    }

    // Members are destroyed in reverse order, so the class and the types below are released while
    // the system is still running.
    datatypelibtest::Started _started;
    Class _arrayClass;
    DataType _arrayOfInt;
    DataType _arrayReference;
    DataType _pointerToInt;
    Int _destructs = 0;
    Int _constructs = 0;
    const GenericArrayOperations* _savedArrays = nullptr;
};

TEST_F(DataMoves, ConvertToDataFollowsPointers)
{
    Int32 value = 42;
    Int32* pointer = &value;
    Int32* none = nullptr;
    Data target;
    // The arguments are the target, the wanted type, the type of the given place and its address.
    // For a pointer that is the address of the pointer variable, and the value behind it is
    // stored.
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, DataType(&Int32Type()), _pointerToInt, &pointer));
    EXPECT_EQ(*static_cast<const Int32*>(target.GetValueAddress()), 42);
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, DataType(&Int32Type()), _pointerToInt, &none));
    EXPECT_EQ(target.GetType(), DataTypeLib::GetNullptrType()) << "a null pointer gives the nullptr type";

    // No conversion takes place here: int32 does not pass as uint32, although
    // DataTypeImpl::Convert copies between the two.
    ExpectError(DataTypeLib::ConvertToData(target, DataType(&GetIntegerDataType(INTEGER_TYPE::UINT32)),
                                           DataType(&Int32Type()), &value),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition dataType == type not fulfilled. ");
    // A reference type wanted: the Data holds the pointer itself.
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, _pointerToInt, DataType(&Int32Type()), &value));
    // The Data now depends on value, which has to live at least as long.
    EXPECT_EQ(*static_cast<Int32* const*>(target.GetValueAddress()), &value);
}

TEST_F(DataMoves, ConvertToDataOfResults)
{
    // A result without a value is a single word: null for success, otherwise the address of an
    // Error.
    Held voidResult = Place("test.result", 8, VALUEKIND::RESULT, DataTypeLib::GetVoidType().GetPointer());
    const Error failure = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "failed");
    // A failed result's word, as its producer writes it: this thread's own error slot.
    const Error* failed = nullptr;
    SetResultError(&failed, failure);
    struct Row
    {
        const char* name;
        const Error* word;
    };
    // The success row holds a null word and the failure row the address that SetResultError wrote.
    const Row rows[] = {{"success", nullptr}, {"failure", failed}};
    for (const Row& row : rows)
    {
        Data target;
        ASSERT_TRUE(
            DataTypeLib::ConvertToData(target, DataType(&GetErrorDataType()), DataType(&voidResult._type), &row.word))
            << row.name;
        // Success also gives a Data of the error type, only with an empty error in it, so a caller
        // needs to handle just one type.
        ASSERT_EQ(target.GetType().GetPointer(), &GetErrorDataType()) << row.name;
        const Error& held = *static_cast<const Error*>(target.GetValueAddress());
        EXPECT_EQ(held.GetObject(), row.word ? failure.GetObject() : nullptr) << row.name;
    }
    {
        // The word of a result made on another thread, which goes on writing its slot: the converted error is a
        // failure of its own, and the other thread's slot is never read here.
        std::atomic<const Error*> foreign{nullptr};
        // Keeps the producer writing until all conversions on this thread are done.
        std::atomic<bool> done{false};
        std::thread producer(
            [&]
            {
                const Error* word = nullptr;
                SetResultError(&word, CreateIllegalStateError(ZELVO_SOURCE_LOCATION));
                // Published through an atomic after the error was stored, so the word seen by the
                // other thread belongs to a finished result.
                foreign = word;
                // Writes the slot again and again, so that a conversion reading it from the
                // outside would run into a value that is just changing.
                while (!done)
                    SetResultError(&word, CreateIllegalStateError(ZELVO_SOURCE_LOCATION));
                // Clears the slot on the thread that owns it, before that thread ends.
                ResetResultError();
            });
        // The conversions may begin only when a word exists; a null word would mean success.
        while (!foreign.load())
            std::this_thread::yield();
        const Error* word = foreign.load();
        // Repeated so that many conversions overlap with the producer's writes.
        for (int i = 0; i < 100; ++i)
        {
            Data target;
            ASSERT_TRUE(
                DataTypeLib::ConvertToData(target, DataType(&GetErrorDataType()), DataType(&voidResult._type), &word));
            const Error& held = *static_cast<const Error*>(target.GetValueAddress());
            EXPECT_TRUE(held) << "another thread's failure stays a failure";
        }
        // Has to come before the join, as the producer's loop ends only on this flag.
        done = true;
        producer.join();
    }
    // Ends the use of this thread's slot. From here on only the null word of the first row is
    // passed.
    ResetResultError();
    Data target;
    ExpectError(DataTypeLib::ConvertToData(target, DataType(&Int32Type()), DataType(&voidResult._type), &rows[0].word),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition dataType == zelvo::GetDataType<Error>() not fulfilled. ");

    // A Result with a value goes into a tuple of the error and the value.
    Held intResult = Place("test.resultint", 16, VALUEKIND::RESULT, &Int32Type());
    // Lays out the 16 bytes by hand: the error word first and the value at offset 8.
    struct
    {
        const Error* word;
        Int32 value;
    } result{nullptr, 17};
    // The tuple's members have no names; the error comes first and the value second, as in the
    // result itself.
    const Member members[] = {{DataType(&GetErrorDataType()), {}}, {DataType(&Int32Type()), {}}};
    Result<DataType> made = datatypelibtest::MakeTuple(Block<const Member>(members));
    ASSERT_TRUE(made) << ErrorText(made.GetError());
    const DataType tuple = made.GetValue();
    ASSERT_STREQ(tuple->_id.GetText(), "(net.zelvo.datatype.error,int32)");
    // The reads below use the offset 8 directly, so it is secured here first.
    ASSERT_EQ(GetTupleMemberOffsets(*tuple)[1], 8);
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, tuple, DataType(&intResult._type), &result));
    const auto* words = static_cast<const Char*>(target.GetValueAddress());
    EXPECT_EQ(*reinterpret_cast<const Int32*>(words + 8), 17);
    EXPECT_FALSE(*reinterpret_cast<const Error*>(words));
    // With a value to deliver, a plain int32 is not enough as the wanted type: the error needs a
    // place too, so only a tuple is accepted.
    ExpectError(DataTypeLib::ConvertToData(target, DataType(&Int32Type()), DataType(&intResult._type), &result),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition dataType->GetValueKind() & VALUEKIND::TUPLE not fulfilled. ");
    // These hand-made records point at their element types and are emptied before they leave the
    // scope.
    DataTypeImpl::Reset(voidResult._type);
    DataTypeImpl::Reset(intResult._type);
}

TEST_F(DataMoves, ConvertToDataOfDataPointersAndBlocks)
{
    Held dataPtr = Place("test.dataptr", 16, VALUEKIND::DATAPTR, nullptr);
    Int32 value = 5;
    // A type together with an address; it owns nothing and refers to value.
    DataPtr pair{DataType(&Int32Type()), &value};
    Data target;
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, DataType(&GetDataDataType()), DataType(&dataPtr._type), &pair));
    // The target holds the int32 itself and not a Data inside another Data, so one step leads to
    // the number.
    EXPECT_EQ(*static_cast<const Int32*>(target.GetValueAddress()), 5);
    ExpectError(DataTypeLib::ConvertToData(target, DataType(&Int32Type()), DataType(&dataPtr._type), &pair),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition dataType->GetValueKind() & VALUEKIND::DATA not fulfilled. ");

    // A block becomes a new array behind the wanted reference.
    Held block = Place("test.block", 16, VALUEKIND::BLOCK, &Int32Type());
    Int32 values[] = {1, 2, 3};
    // The layout of a block: address first, then the number of elements, 16 bytes together.
    struct
    {
        Int32* data;
        Int count;
    } words{values, 3};
    Result<DataType> forData = DataTypeLib::GetDataTypeForData(DataType(&block._type));
    ASSERT_TRUE(forData) << ErrorText(forData.GetError());
    EXPECT_EQ(forData.GetValue(), _arrayReference) << "a block's values go into the cowreference of the array";
    ASSERT_TRUE(DataTypeLib::ConvertToData(target, _arrayReference, DataType(&block._type), &words));
    ASSERT_EQ(target.GetType(), _arrayReference);
    // The target stores a reference, so its value is the word that points at the array object.
    void* array = ArrayAt(target.GetValueAddress());
    ASSERT_TRUE(array);
    // The array has its own copy of the values, as NewArrayObject starts it empty and its storage
    // is a separate vector.
    EXPECT_EQ(ValuesAt(array).values, (std::vector<Int32>{1, 2, 3}));
    // Dividing by REFERENCE_ONE leaves the number of holders and drops the lower bits of the word.
    EXPECT_EQ(ReferenceCountWord(array) / REFERENCE_ONE, 1u) << "only the target holds it";
    // The wanted type is a reference, but it leads to an int32 and not to an array, so the block
    // has nowhere to go.
    ExpectError(DataTypeLib::ConvertToData(target, _pointerToInt, DataType(&block._type), &words),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition valueDataType->GetValueKind() & VALUEKIND::ARRAY not fulfilled. ");
    // Without the table no array can be made, which gives an error of its own kind. TearDown
    // installs the saved table again.
    g_dataTypeLibHooks.arrays.store(nullptr);
    ExpectError(DataTypeLib::ConvertToData(target, _arrayReference, DataType(&block._type), &words),
                CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    DataTypeImpl::Reset(block._type);
}

TEST_F(DataMoves, MoveFromDataOfNullValues)
{
    // Receives values that MoveFromData creates and then points at. It has to live as long as the
    // pointers written to the places.
    BaseArray<Data> temporaries;
    Data none;
    Int32 value = 3;
    // An int32 place cannot express a missing value, so flags 1 do not help here as they do for
    // pointers below.
    ExpectError(DataTypeLib::MoveFromData(DataType(&Int32Type()), &value, 1, none, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Can't write null reference to type int32.");
    ExpectError(DataTypeLib::MoveFromData(DataType(&Int32Type()), &value, 0, none, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    Data nullData;
    // A Data of the nullptr type differs from an empty Data: it has a type that says null. Both
    // are refused for an int32 place.
    ASSERT_TRUE(Data::Init(nullData, DataTypeLib::GetNullptrType()));
    ExpectError(DataTypeLib::MoveFromData(DataType(&Int32Type()), &value, 0, nullData, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Can't write null reference to type int32.");
    // None of the three failed calls wrote to the place.
    EXPECT_EQ(value, 3);

    // Pointer places: a null pointer, or with the flags' low byte a temporary default value.
    Int32* pointer = &value;
    ASSERT_TRUE(DataTypeLib::MoveFromData(_pointerToInt, &pointer, 0, nullData, temporaries));
    EXPECT_EQ(pointer, nullptr);
    ASSERT_TRUE(DataTypeLib::MoveFromData(_pointerToInt, &pointer, 1, none, temporaries));
    ASSERT_EQ(temporaries.GetCount(), 1);
    // The pointer leads into the list of temporaries, to a default int32 with the value 0, so it
    // becomes invalid when the list is emptied.
    EXPECT_EQ(pointer, temporaries[0].GetValueAddress());
    EXPECT_EQ(*pointer, 0);
    // A pointer needs a place even when it is null, which the int32 case below does not ask for.
    ExpectError(DataTypeLib::MoveFromData(_pointerToInt, nullptr, 0, nullData, temporaries), CORE_ERROR::NULLPTR,
                "Cannot store pointer to type int32 to a nullptr.");
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&Int32Type()), nullptr, 0, nullData, temporaries))
        << "no place for no value";
    Data some;
    ASSERT_TRUE(some.SetValue(Int32Type(), Int32(8)));
    // With an actual value the missing place is an error, and the message names the value's type.
    ExpectError(DataTypeLib::MoveFromData(DataType(&Int32Type()), nullptr, 0, some, temporaries), CORE_ERROR::NULLPTR,
                "Cannot store object of type int32 to a nullptr.");
}

TEST_F(DataMoves, MoveFromDataOfValues)
{
    BaseArray<Data> temporaries;
    Data some;
    ASSERT_TRUE(some.SetValue(Int32Type(), Int32(8)));
    Int32 value = 0;
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&Int32Type()), &value, 0, some, temporaries));
    EXPECT_EQ(value, 8);
    // As in the other direction, the types have to match exactly; a value of the same size is not
    // reinterpreted.
    ExpectError(
        DataTypeLib::MoveFromData(DataType(&GetIntegerDataType(INTEGER_TYPE::UINT32)), &value, 0, some, temporaries),
        CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition dataType == type not fulfilled. ");
    // A pointer place points into the source Data.
    Int32* pointer = nullptr;
    ASSERT_TRUE(DataTypeLib::MoveFromData(_pointerToInt, &pointer, 0, some, temporaries));
    // No copy is made, so the pointer is valid only while some keeps this value.
    EXPECT_EQ(pointer, some.GetValueAddress());

    // Data places take a copy.
    Data place;
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&GetDataDataType()), &place, 0, some, temporaries));
    // The place holds the int32 directly, as a copy of some and not as a Data that contains one.
    EXPECT_EQ(*static_cast<const Int32*>(place.GetValueAddress()), 8);
}

TEST_F(DataMoves, MoveFromDataOfResults)
{
    BaseArray<Data> temporaries;
    Held voidResult = Place("test.result", 8, VALUEKIND::RESULT, DataTypeLib::GetVoidType().GetPointer());
    const Error failure = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "failed");
    // Starts at an error, so the null after the first call shows that success was written and not
    // just left over.
    const Error* word = &failure;
    Data error;
    // An empty Error inside a Data stands for success.
    ASSERT_TRUE(error.SetValue(GetErrorDataType(), Error()));
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&voidResult._type), &word, 0, error, temporaries));
    EXPECT_EQ(word, nullptr) << "success";
    ASSERT_TRUE(error.SetValue(GetErrorDataType(), failure));
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&voidResult._type), &word, 0, error, temporaries));
    ASSERT_NE(word, nullptr);
    // Compares the error objects and not the addresses: the word may point at another Error that
    // holds the same object.
    EXPECT_EQ(word->GetObject(), failure.GetObject());
    EXPECT_EQ(GetCurrentError().GetObject(), failure.GetObject()) << "made the thread's current error";
    // Takes the failure off the thread again, so that it does not remain as the current error
    // after this test.
    ClearCurrentError();
    Data some;
    ASSERT_TRUE(some.SetValue(Int32Type(), Int32(8)));
    ExpectError(DataTypeLib::MoveFromData(DataType(&voidResult._type), &word, 0, some, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition dataType == zelvo::GetDataType<Error>() not fulfilled. ");
    DataTypeImpl::Reset(voidResult._type);
}

TEST_F(DataMoves, MoveFromDataOfDataPointers)
{
    BaseArray<Data> temporaries;
    Held dataPtr = Place("test.dataptr", 16, VALUEKIND::DATAPTR, nullptr);
    DataPtr pair;
    Data some;
    ASSERT_TRUE(some.SetValue(Int32Type(), Int32(8)));
    // A bare int32 is not taken for this place, although a type and an address could be given for
    // it; the source has to be a tuple, as below.
    ExpectError(DataTypeLib::MoveFromData(DataType(&dataPtr._type), &pair, 0, some, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition dataType == st not fulfilled. ");
    // A tuple with a single unnamed member of the Data type.
    const Member member{DataType(&GetDataDataType()), {}};
    Result<DataType> made = datatypelibtest::MakeTuple(Block<const Member>(&member, 1));
    ASSERT_TRUE(made) << ErrorText(made.GetError());
    const DataType dataTuple = made.GetValue();
    Data tupled;
    ASSERT_TRUE(Data::Init(tupled, dataTuple));
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&dataPtr._type), &pair, 0, tupled, temporaries));
    EXPECT_EQ(pair._type.GetPointer(), &GetDataDataType());
    // The pair points into tupled. With one member only, the member's address is that of the whole
    // tuple.
    EXPECT_EQ(pair._value, tupled.GetValueAddress());
    Data none;
    // An empty source with flags 1 clears both halves, which still held the tuple's type and
    // address from the call before.
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&dataPtr._type), &pair, 1, none, temporaries));
    EXPECT_FALSE(pair._type);
    EXPECT_EQ(pair._value, nullptr);
}

TEST_F(DataMoves, MoveFromDataOfArraysIntoBlocks)
{
    BaseArray<Data> temporaries;
    Held block = Place("test.block", 16, VALUEKIND::BLOCK, &Int32Type());
    Held strided = Place("test.strided", 24, VALUEKIND::STRIDED_BLOCK, &Int32Type());
    Data source;
    {
        Result<void*> made = NewArrayObject();
        ASSERT_TRUE(made) << ErrorText(made.GetError());
        // Takes over the reference that came with the new object and gives it back at the end of
        // this block, which leaves the Data as the only holder.
        ObjectRef held = ObjectRef::Adopt(made.GetValue());
        ValuesAt(held.GetPointer()).values = {4, 5, 6};
        void* word = held.GetPointer();
        ASSERT_TRUE(source.SetValue(*_arrayReference, word)) << "a copy of the reference word";
        EXPECT_EQ(ReferenceCountWord(held.GetPointer()) / REFERENCE_ONE, 2u) << "the Data's copy counts";
    }
    void* array = ArrayAt(source.GetValueAddress());
    EXPECT_EQ(ReferenceCountWord(array) / REFERENCE_ONE, 1u) << "the Data holds the last reference";
    const std::vector<Int32>& values = ValuesAt(array).values;
    // Serves both places: a block uses the first two words and a strided block also the third.
    struct
    {
        Int32* data;
        Int count;
        Int stride;
    } words{nullptr, 0, 0};
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&block._type), &words, 0, source, temporaries));
    EXPECT_EQ(words.data, values.data()) << "the block points into the source array";
    EXPECT_EQ(words.count, 3);
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&strided._type), &words, 0, source, temporaries));
    // The stride is in bytes, 4 for an int32, while the count is in elements.
    EXPECT_EQ(words.stride, 4);

    // Elements of another type: a temporary base array of the place's elements.
    Held dataBlock = Place("test.datablock", 16, VALUEKIND::BLOCK, &GetDataDataType());
    struct
    {
        Data* data;
        Int count;
    } dataWords{nullptr, 0};
    // The source has int32 elements and the place wants Data, so each number is wrapped in a Data
    // of its own. The block cannot point into the source array for that.
    ASSERT_TRUE(DataTypeLib::MoveFromData(DataType(&dataBlock._type), &dataWords, 0, source, temporaries));
    ASSERT_EQ(dataWords.count, 3);
    ASSERT_EQ(temporaries.GetCount(), 1) << "the base array lives in the temporaries";
    EXPECT_STREQ(temporaries[0].GetType()->_id.GetText(), "net.zelvo.datatype.data[A]") << "the kernel's base array";
    EXPECT_EQ(temporaries[0].GetType()->_parametricType, GetParametricType(g_baseArrayTypeDeclaration));
    for (Int i = 0; i < 3; ++i)
        EXPECT_EQ(*static_cast<const Int32*>(dataWords.data[i].GetValueAddress()), 4 + i) << i;

    // Now the first block covers 1 of 3 elements. A block place needs all of them in one piece, so
    // the move is refused instead of delivering a part.
    ValuesAt(array).fragmented = true;
    ExpectError(DataTypeLib::MoveFromData(DataType(&block._type), &words, 0, source, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Currently only the BaseArray implementation of ArrayInterface is supported by MoveFromData.");
    // A null int32 pointer, which is a reference but leads to no array.
    Data plain;
    ASSERT_TRUE(plain.SetValue(*_pointerToInt, static_cast<Int32*>(nullptr)));
    ExpectError(DataTypeLib::MoveFromData(DataType(&block._type), &words, 0, plain, temporaries),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // The words in dataWords point into these temporaries and must not be used after this.
    temporaries.Reset();
    for (Held* held : {&block, &strided, &dataBlock})
        DataTypeImpl::Reset(held->_type);
}

} // namespace
