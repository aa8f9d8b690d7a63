// The application layer's data helpers: Factory::Create's refusals as the current error, the whole-buffer stream
// conversion over fixture conversions and the built-in UTF-8 decoding, the decimal texts of 32-bit integers, and
// the typed Data setters (with and without their types).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/applicationdata.h"
#include "zelvo/datadictionary.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/factory.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

// ---- Fixture conversions

constexpr StreamConversionClass FIXTURE_CLASS{"net.zelvo.test.fixtureconversion", 1, 1};

// A conversion of bytes to bytes that records every step and answers what its plan says: it copies what it
// consumes, and finishes on the first step with the end of the input and nothing left (or as its mode says).
class FixtureConversion final : public StreamConversionObject
{
public:
    enum class MODE
    {
        // Consumes everything, finishes on an empty final part.
        COPY_ALL,
        // Consumes nothing and never finishes: a final part neither taken nor written from.
        STALL,
        // Consumes everything but never finishes: the flush writes nothing.
        NEVER_FINISH,
        // Takes one element per step (a part that is consumed bit by bit).
        ONE_AT_A_TIME,
        // Consumes nothing from a part shorter than 3 elements until it sees it a second time.
        HESITANT,
    };

    struct Step
    {
        Int count;
        Bool inputFinished;
        Int option;
    };

    FixtureConversion(Int blockSize, MODE mode)
        : StreamConversionObject(FIXTURE_CLASS, LIFETIME::STATIC), _blockSize(blockSize), _mode(mode)
    {
    }

    Int GetBatchSize() const override { return _blockSize; }
    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int option,
                            Bool inputFinished, Bool& outputFinished) override
    {
        steps.push_back(Step{count, inputFinished, option});
        if (steps.size() > 1000)
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "runaway");
        Int take = 0;
        switch (_mode)
        {
        case MODE::COPY_ALL:
        case MODE::NEVER_FINISH:
            take = count;
            break;
        case MODE::STALL:
            take = 0;
            break;
        case MODE::ONE_AT_A_TIME:
            take = count > 0 ? 1 : 0;
            break;
        case MODE::HESITANT:
            take = (count >= 3 || ++_seen > 1) ? count : 0;
            break;
        }
        if (take > 0 && !destination.AppendBlock(source, take))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (_mode != MODE::STALL && _mode != MODE::NEVER_FINISH && inputFinished && count == 0)
            outputFinished = true;
        return take;
    }

    std::vector<Step> steps;

private:
    Int _blockSize;
    MODE _mode;
    int _seen = 0;
};

std::string Text(const BaseArray<Char>& bytes)
{
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", size_t(bytes.GetCount()));
}

TEST(ConvertWholeBuffer, FixtureConversions)
{
    struct Row
    {
        const char* what;
        Int blockSize;
        FixtureConversion::MODE mode;
        std::string source;
        // The part sizes of the steps (every one marked as the end of the input), the output, and the message
        // of the expected IllegalStateError (null: success).
        std::vector<Int> steps;
        std::string output;
        const char* error;
    } rows[] = {
        {"block size 1: the whole source in one final call", 1, FixtureConversion::MODE::COPY_ALL, "abcdefghij",
         {10, 0}, "abcdefghij", nullptr},
        {"an empty source is flushed until finished", 4, FixtureConversion::MODE::COPY_ALL, "", {0}, "", nullptr},
        {"10 elements, block size 4", 4, FixtureConversion::MODE::COPY_ALL, "abcdefghij", {}, "",
         "source size 10 must be a multiple of 4."},
        {"consumed bit by bit", 2, FixtureConversion::MODE::ONE_AT_A_TIME, "abcd", {4, 3, 2, 1, 0}, "abcd", nullptr},
        {"a short rest handed over as a copy, again", 1, FixtureConversion::MODE::HESITANT, "ab", {2, 2, 0}, "ab",
         nullptr},
        {"a final part neither consumed nor written from", 1, FixtureConversion::MODE::STALL, "ab", {2, 2}, "",
         "conversion net.zelvo.test.fixtureconversion consumed and wrote nothing at the end of the input without "
         "finishing."},
        {"a flush that never finishes", 1, FixtureConversion::MODE::NEVER_FINISH, "ab", {2, 0}, "ab",
         "conversion net.zelvo.test.fixtureconversion consumed and wrote nothing at the end of the input without "
         "finishing."},
    };
    for (const Row& row : rows)
    {
        FixtureConversion conversion(row.blockSize, row.mode);
        StreamConversionRef ref(&conversion);
        BaseArray<Char> output;
        BaseArrayInterface destination(output);
        ClearCurrentError();
        Result<void> converted =
            PrivateConvertWholeBuffer(ref, Block<const Char>(row.source.data(), Int(row.source.size())), destination, 77);
        if (row.error)
        {
            ExpectError(converted, CORE_ERROR::ILLEGAL_STATE, row.error);
            EXPECT_TRUE(GetCurrentError() == converted.GetError()) << row.what << ": made current";
        }
        else
        {
            EXPECT_TRUE(converted) << row.what;
        }
        EXPECT_EQ(Text(output), row.output) << row.what;
        std::vector<Int> counts;
        for (const FixtureConversion::Step& step : conversion.steps)
        {
            counts.push_back(step.count);
            EXPECT_TRUE(step.inputFinished) << row.what << ": every part is the final one";
            EXPECT_EQ(step.option, 77) << row.what << ": the flag word passes unchanged";
        }
        EXPECT_EQ(counts, row.steps) << row.what;
    }
}

TEST(ConvertWholeBuffer, BuiltInUtf8Decoding)
{
    const std::string text = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE4\xB8\xAD\xE6\x96\x87";
    BaseArray<Utf32Char> output;
    BaseArrayInterface destination(output);
    ASSERT_TRUE(PrivateConvertWholeBuffer(GetUtf8StringDecoding(), Block<const Char>(text.data(), Int(text.size())),
                                          destination, STRING_CONVERSION_OPTION));
    const std::u32string expected = U"Gr\u00FC\u00DFe \u4E2D\u6587";
    EXPECT_EQ(std::u32string(output.GetFirst(), size_t(output.GetCount())), expected);
    ExpectError(PrivateConvertWholeBuffer(StreamConversionRef(), Block<const Char>(), destination, 0),
                CORE_ERROR::NULLPTR, nullptr);
}

// ---- Decimal texts

TEST(DecimalTexts, ThirtyTwoBitLimits)
{
    struct Row
    {
        String text;
        const char* expected;
    } rows[] = {
        {PrivateStringFromUInt32(4294967295u), "4294967295"},
        {PrivateStringFromUInt32(0), "0"},
        {PrivateStringFromInt32(-2147483647 - 1), "-2147483648"},
        {PrivateStringFromInt32(2147483647), "2147483647"},
        {PrivateStringFromInt32(-7), "-7"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Utf8(row.text), row.expected);
}

// ---- Factory::Create

TEST(FactoryCreate, RefusalsBecomeTheCurrentError)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Result<DataDictionaryObjectRef> dictionary = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(dictionary);
    struct Row
    {
        const char* what;
        const FactoryRecord* factory;
        CORE_ERROR kind;
        const char* message;
    } rows[] = {
        {"null", nullptr, CORE_ERROR::NULLPTR, "Factory is nullptr."},
        {"no factory", static_cast<const FactoryRecord*>(dictionary.GetValue().GetPointer()),
         CORE_ERROR::ILLEGAL_ARGUMENT, "Object doesn't implement net.zelvo.interface.factory."},
    };
    for (const Row& row : rows)
    {
        ClearCurrentError();
        Result<void*> made = Factory::Create(row.factory, {});
        EXPECT_TRUE(zelvotest::ErrorMatches(made, row.kind, row.message)) << row.what;
        EXPECT_TRUE(zelvotest::ErrorMatches(GetCurrentError(), row.kind, row.message)) << row.what << ": current";
    }
}

// ---- Typed setters

constinit StaticDataTypeStorage g_objectRefStorage{
    {0, 0}, MakeNativeDataType<ObjectRef>(Id::FromLiteral("net.zelvo.test.objectref")), nullptr, nullptr};
const DataTypeImpl& g_objectRefType = g_objectRefStorage._type;

Result<DataType> MakeObjectRefType()
{
    return DataType(&g_objectRefType);
}

Result<DataType> FailToMakeType()
{
    return CreateUnregisteredDataTypeError(ZELVO_SOURCE_LOCATION, Id::FromLiteral("net.zelvo.test.missing"));
}

// Without the object system the declared types and the String type are not there: each new setter refuses an
// empty Data with an IllegalArgumentError and keeps a held value with the unregistered-data-type error.
TEST(TypedSetters, AMissingTypeKeepsTheHeldValue)
{
    ASSERT_EQ(GetObjectSystemState(), Int32(OBJECT_SYSTEM_STATE::STOPPED));
    LazyDataTypeRecord missing{};
    missing._maker = &FailToMakeType;
    struct Row
    {
        const char* what;
        Result<void> (*set)(Data& data, LazyDataTypeRecord& missing);
    } rows[] = {
        {"Float64", [](Data& d, LazyDataTypeRecord&) { return SetDataValue<Float64>(d, 1.5); }},
        {"BytesValue", [](Data& d, LazyDataTypeRecord&) { return SetDataValue<BytesValue>(d, BytesValue{3}); }},
        {"copied String", [](Data& d, LazyDataTypeRecord&) { return SetDataValueCopy(d, String()); }},
        {"object reference",
         [](Data& d, LazyDataTypeRecord& type)
         {
             ObjectRef none;
             return SetMovedObjectRef(d, type, none);
         }},
    };
    for (const Row& row : rows)
    {
        Data empty;
        ClearCurrentError();
        Result<void> refused = row.set(empty, missing);
        ExpectError(refused, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_TRUE(empty.IsEmpty()) << row.what;
        EXPECT_TRUE(GetCurrentError() == refused.GetError()) << row.what << ": made current";

        Data held;
        ASSERT_TRUE(SetDataValue<Int32>(held, 7));
        Result<void> kept = row.set(held, missing);
        ASSERT_FALSE(kept) << row.what;
        EXPECT_TRUE(IsUnregisteredDataTypeError(kept.GetError())) << row.what;
        EXPECT_EQ(held.GetType().GetPointer(), &GetIntegerDataType(INTEGER_TYPE::INT32)) << row.what;
        EXPECT_EQ(*static_cast<const Int32*>(held.GetValueAddress()), 7) << row.what;
    }
}

TEST(TypedSetters, PlainValues)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Data data;
    ASSERT_TRUE(SetDataValueCopy(data, Str("x")));
    // An Int32 over a String releases the string (the leak check sees it) and changes the type.
    ASSERT_TRUE(SetDataValue<Int32>(data, 5));
    EXPECT_EQ(data.GetType().GetPointer(), &GetIntegerDataType(INTEGER_TYPE::INT32));
    ASSERT_TRUE(SetDataValue<Int64>(data, Int64(1) << 40));
    EXPECT_STREQ(data.GetType()->_id.GetText(), "int64");
    EXPECT_EQ(*static_cast<const Int64*>(data.GetValueAddress()), Int64(1) << 40);
    ASSERT_TRUE(SetDataValue<Int64>(data, -3));
    EXPECT_EQ(*static_cast<const Int64*>(data.GetValueAddress()), -3) << "replaced in place";
    ASSERT_TRUE(SetDataValue<Float64>(data, 2.25));
    EXPECT_STREQ(data.GetType()->_id.GetText(), "float64");
    EXPECT_EQ(*static_cast<const Float64*>(data.GetValueAddress()), 2.25);
    ASSERT_TRUE(SetDataValue<BytesValue>(data, BytesValue{4096}));
    EXPECT_STREQ(data.GetType()->_id.GetText(), "net.zelvo.datatype.bytesvalue");
    EXPECT_EQ(static_cast<const BytesValue*>(data.GetValueAddress())->_value, 4096);
}

TEST(TypedSetters, CopiedStringKeepsTheCallersReference)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    const String text = Str("shared text");
    Data data;
    ASSERT_TRUE(SetDataValueCopy(data, text));
    EXPECT_EQ(Utf8(text), "shared text");
    EXPECT_EQ(static_cast<const String*>(data.GetValueAddress())->GetImpl(), text.GetImpl()) << "one record, shared";
    ASSERT_TRUE(SetDataValueCopy(data, Str("other")));
    EXPECT_EQ(Utf8(*static_cast<const String*>(data.GetValueAddress())), "other");
    EXPECT_EQ(Utf8(text), "shared text");
}

TEST(TypedSetters, IdArraysHoldCopies)
{
    Id owned;
    ASSERT_TRUE(Id::Init(owned, "owned.id", true));
    BaseArray<Id> ids;
    ASSERT_NE(ids.Append(owned), nullptr);
    ASSERT_NE(ids.Append(Id::FromLiteral("literal.id")), nullptr);
    Data data;
    ASSERT_TRUE(SetDataValueCopy(data, ids));
    // The caller's ids stay: the owned text gained a reference, so releasing the caller's leaves the copy.
    EXPECT_EQ(ids.GetCount(), 2);
    Id::ReleaseText(owned);
    ids.Flush();
    ASSERT_EQ(data.GetType().GetPointer(), &GetCowArrayDataType<Id>());
    const auto& array = *static_cast<const CowArrayRef<Id>*>(data.GetValueAddress());
    ASSERT_EQ(array.GetCount(), 2);
    EXPECT_STREQ(array.GetBlock()[0].GetText(), "owned.id");
    EXPECT_STREQ(array.GetBlock()[1].GetText(), "literal.id");
    EXPECT_EQ(Utf8(Data::ToString(data)), "{owned.id,literal.id}");

    // A shared array made writable copies the ids with references of their own.
    CowArrayRef<Id> first = array;
    EXPECT_TRUE(first.IsShared());
    BaseArray<Id>* writable = first.MakeWritable();
    ASSERT_NE(writable, nullptr);
    EXPECT_NE(first, array);
    ASSERT_NE(writable->Append(Id::FromLiteral("third")), nullptr);
    // Replacing the Data's array releases the old one; the writable copy still reads its owned id.
    ASSERT_TRUE(SetDataValue<CowArrayRef<Id>>(data, CowArrayRef<Id>()));
    EXPECT_STREQ(first.GetBlock()[0].GetText(), "owned.id");
    EXPECT_EQ(first.GetCount(), 3);
}

TEST(TypedSetters, MovedObjectReference)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    LazyDataTypeRecord type{};
    type._maker = &MakeObjectRefType;
    Result<ObjectRef> made = CreateObserverObject();
    ASSERT_TRUE(made);
    ObjectRef object = std::move(made).GetValue();
    void* const first = object.GetPointer();
    Data data;
    ASSERT_TRUE(SetDataValueCopy(data, Str("x")));
    ASSERT_TRUE(SetMovedObjectRef(data, type, object));
    EXPECT_FALSE(object) << "taken over";
    EXPECT_EQ(data.GetType().GetPointer(), &g_objectRefType);
    EXPECT_EQ(static_cast<const ObjectRef*>(data.GetValueAddress())->GetPointer(), first);
    // A second object replaces the first, which is released (the leak check sees it).
    Result<ObjectRef> second = CreateObserverObject();
    ASSERT_TRUE(second);
    ObjectRef other = std::move(second).GetValue();
    void* const secondPointer = other.GetPointer();
    ASSERT_TRUE(SetMovedObjectRef(data, type, other));
    EXPECT_FALSE(other);
    EXPECT_EQ(static_cast<const ObjectRef*>(data.GetValueAddress())->GetPointer(), secondPointer);

    // A type that cannot be made: a Data holding "x" keeps it, and the object stays the caller's.
    LazyDataTypeRecord missing{};
    missing._maker = &FailToMakeType;
    Result<ObjectRef> third = CreateObserverObject();
    ASSERT_TRUE(third);
    ObjectRef kept = std::move(third).GetValue();
    Data text;
    ASSERT_TRUE(SetDataValueCopy(text, Str("x")));
    Result<void> refused = SetMovedObjectRef(text, missing, kept);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsUnregisteredDataTypeError(refused.GetError()));
    EXPECT_TRUE(kept);
    EXPECT_EQ(Utf8(*static_cast<const String*>(text.GetValueAddress())), "x");
    Data::Reset(data);
}

} // namespace
