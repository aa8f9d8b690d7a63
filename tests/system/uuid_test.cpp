// UUIDs: the text form both ways, the hashes, refused texts and lengths (negative ones included), the byte
// copies, generation, the order, copy on write, the serializer description and the data type.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/uuid.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

// Each byte repeats one hex digit, so its place can be read off the text: byte 4 is 0x44 and shows
// as "44" right after the first dash. The bytes appear in memory order, without any swapping of
// the leading groups. Most tests below start from this value and change or refuse something
// against it.
constexpr UChar SAMPLE[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The digits are upper case because the tests compare ToString's result with this exactly; lower
// case is accepted only when parsing.
constexpr const char* SAMPLE_TEXT = "00112233-4455-6677-8899-AABBCCDDEEFF";

// A refused read counts as a failure of the calling test but does not end it, so this is meant for
// values that hold no error.
std::vector<UChar> BytesOf(const Uuid& uuid)
{
    std::vector<UChar> bytes(16);
    EXPECT_TRUE(uuid.Get(bytes.data(), 16));
    return bytes;
}

TEST(Uuids, TextFormBothWays)
{
    Uuid fromBytes = Uuid::FromBytes(SAMPLE, 16);
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(Utf8(fromBytes.ToString()), SAMPLE_TEXT);
    for (const char* text : {SAMPLE_TEXT, "00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AaBbCcDdEeFf"})
    {
        Uuid parsed = Uuid::FromString(Str(text));
        // A true handle only says that there is an object. A failed parse gives an object too,
        // with the error inside it, which is why GetError is checked separately.
        ASSERT_TRUE(parsed) << text;
        EXPECT_FALSE(parsed.GetError()) << text;
        EXPECT_EQ(BytesOf(parsed), std::vector<UChar>(SAMPLE, SAMPLE + 16)) << text;
        EXPECT_EQ(parsed.Compare(fromBytes), 0) << text;
    }
    // A text whose characters are wider than 8 bits, all ASCII, parses the same.
    String wide = Str(SAMPLE_TEXT);
    // The text fills positions 0 to 35, so the appended character sits at 36 and the erase takes
    // out exactly that one. What is left reads like the original text but had to be stored wide in
    // between.
    ASSERT_TRUE(wide.Append(Utf32Char(0x1F600)));
    ASSERT_TRUE(wide.Erase(36, 37 * 2)); // the end word of position 37
    EXPECT_EQ(Utf8(Uuid::FromString(wide).ToString()), SAMPLE_TEXT);
    // The null handle reads as the nil UUID.
    Uuid none;
    // The null handle counts as empty but still prints as 36 characters of zeros, while a value
    // holding an error prints as an empty text.
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(Utf8(none.ToString()), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuids, HashesFollowTheMixFormula)
{
    EXPECT_EQ(Uuid::FromBytes(SAMPLE, 16).GetHashCode(), 0xDBF0382716F7098AULL);
    const UChar nil[16] = {};
    EXPECT_EQ(Uuid::FromBytes(nil, 16).GetHashCode(), 0xBF58476D1CE4E5BAULL);
    // The null handle hashes like sixteen zero bytes, so both forms of the nil value agree. A
    // value holding an error hashes to 0 instead and is thereby told apart from nil.
    EXPECT_EQ(Uuid().GetHashCode(), 0xBF58476D1CE4E5BAULL);
    EXPECT_EQ(Uuid::FromBytes(SAMPLE, 16).GetUniqueHashCode(), ComputeUniqueHash(SAMPLE, 16));
    Uuid failed = Uuid::FromString(Str("nonsense"));
    EXPECT_EQ(failed.GetHashCode(), 0u);
    EXPECT_TRUE(failed.GetUniqueHashCode().IsZero());
}

TEST(Uuids, RefusedTextsLeaveTheNilValueHoldingTheError)
{
    // This is 34 characters followed by a two-byte UTF-8 sequence: 36 bytes, but 35 characters.
    // The string is a named local because rows keeps a pointer into it.
    const std::string accented = std::string("00112233-4455-6677-8899-AABBCCDDEE") + "\xC3\xA9";
    // Several rows are exactly 36 characters long, such as the one with the fifth dash, so a check
    // of the length alone could not refuse them.
    const char* rows[] = {
        "00112233-4455-6677-8899-AABBCCDDEEF",      // 35 characters
        "00112233-4455-6677-8899-AABBCCDDEEFF0",    // 37 characters
        "{00112233-4455-6677-8899-AABBCCDDEEFF}",   // braces
        "00112233-4455-6677-8899-AABBCCDDEEFG",     // not a digit
        "001122334-455-6677-8899-AABBCCDDEEFF",     // "-" off its place
        "00112233-4455-6677-8899-AABBCCDD-EEF",     // a fifth "-"
        "00112233+4455-6677-8899-AABBCCDDEEFF",     // another separator
        "",                                         // empty
        accented.c_str(),                           // a character above 127
    };
    for (const char* text : rows)
    {
        // Starting from a good value shows that a refused text drops the old bytes too, not only
        // that it sets an error.
        Uuid uuid = Uuid::FromBytes(SAMPLE, 16);
        ExpectError(uuid.Set(Str(text)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_TRUE(zelvotest::ErrorMatches(uuid.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr)) << text;
        EXPECT_TRUE(uuid.IsEmpty()) << text;
        EXPECT_EQ(Utf8(uuid.ToString()), "") << text;
        UChar bytes[16];
        ExpectError(uuid.Get(bytes, 16), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        // The record is read directly, since the copying Get answers with the error and would not
        // show that the bytes were zeroed.
        for (UChar byte : uuid.Get()->_bytes)
            EXPECT_EQ(byte, 0) << text;
        Uuid made = Uuid::FromString(Str(text));
        EXPECT_TRUE(made.IsEmpty()) << text;
        EXPECT_TRUE(zelvotest::ErrorMatches(made.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr)) << text;
        // A later successful write clears the error.
        EXPECT_TRUE(uuid.Set(Str(SAMPLE_TEXT))) << text;
        EXPECT_FALSE(uuid.GetError()) << text;
    }
}

TEST(Uuids, ByteCopiesInAndOut)
{
    Uuid uuid = Uuid::FromBytes(SAMPLE, 16);
    UChar other[16];
    for (Int i = 0; i < 16; ++i)
        other[i] = UChar(0xF0 - i);
    ASSERT_TRUE(uuid.Set(other, 16));
    EXPECT_EQ(BytesOf(uuid), std::vector<UChar>(other, other + 16));
    // 17 bytes: refused, the old bytes kept (the error answers the reads).
    UChar seventeen[17] = {};
    ExpectError(uuid.Set(seventeen, 17), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // Unlike a refused text, a refused length leaves the stored bytes alone. The value still
    // counts as empty, because the error decides that and not the bytes.
    EXPECT_EQ(std::memcmp(uuid.Get()->_bytes, other, 16), 0);
    EXPECT_TRUE(uuid.IsEmpty());
    // Fewer bytes copy over the start; reading fewer gives the start.
    ASSERT_TRUE(uuid.Set(SAMPLE, 4));
    UChar four[4] = {};
    ASSERT_TRUE(uuid.Get(four, 4));
    EXPECT_EQ(std::memcmp(four, SAMPLE, 4), 0);
    // Only bytes 0 to 3 were replaced, so byte 4 is still 0xEC from the earlier write. The
    // successful read before this also shows that the short write cleared the error.
    EXPECT_EQ(uuid.Get()->_bytes[4], other[4]);
    ExpectError(uuid.Get(seventeen, 17), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // From 10 bytes: the rest are zero.
    Uuid ten = Uuid::FromBytes(SAMPLE + 6, 10);
    // The ten bytes 0x66 to 0xFF move to the front and six zeros follow. A new value has nothing
    // older to keep, in contrast to the short write above.
    std::vector<UChar> expected(SAMPLE + 6, SAMPLE + 16);
    expected.resize(16, 0);
    EXPECT_EQ(BytesOf(ten), expected);
    ExpectError(Uuid::FromBytes(SAMPLE, 17).GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST(Uuids, NegativeLengthsAreRefused)
{
    // INT64_MIN has its low 32 bits all zero, so a length cut to 32 bits on the way would arrive
    // as 0 instead of as a negative number.
    const Int64 rows[] = {-1, INT_MIN, INT64_MIN};
    for (Int64 length : rows)
    {
        Uuid made = Uuid::FromBytes(SAMPLE, Int(length));
        ASSERT_TRUE(made) << length;
        EXPECT_TRUE(zelvotest::ErrorMatches(made.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr)) << length;
        EXPECT_TRUE(made.IsEmpty()) << length;
        Uuid set = Uuid::FromBytes(SAMPLE, 16);
        ExpectError(set.Set(SAMPLE, Int(length)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_TRUE(zelvotest::ErrorMatches(set.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr)) << length;
        EXPECT_EQ(std::memcmp(set.Get()->_bytes, SAMPLE, 16), 0) << length;
        Uuid read = Uuid::FromBytes(SAMPLE, 16);
        UChar bytes[16] = {};
        ExpectError(read.Get(bytes, Int(length)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        for (UChar byte : bytes)
            EXPECT_EQ(byte, 0) << length;
        // The slots refuse the same way.
        UuidImpl* record = UuidInterface::AllocFromBytes(ZELVO_SOURCE_LOCATION, SAMPLE, Int(length));
        // Even a refused length yields a record, which carries the error. It belongs to the
        // caller, so it has to be freed here.
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(UuidInterface::IsEmpty(record)) << length;
        UuidInterface::Free(record);
    }
}

TEST(Uuids, GeneratedValuesAreVersionFourAndDiffer)
{
    // The fixed bits sit among random ones: a generator that forgot them would still get the
    // version right in one of 16 values and the variant in one of 4. Sixty-four rounds make
    // passing by luck practically impossible.
    for (int round = 0; round < 64; ++round)
    {
        Uuid uuid = Uuid::Create();
        ASSERT_TRUE(uuid);
        EXPECT_FALSE(uuid.GetError());
        EXPECT_FALSE(uuid.IsEmpty());
        const std::vector<UChar> bytes = BytesOf(uuid);
        // The upper half of byte 6 must be 4, the version. The top two bits of byte 8 must be
        // binary 10, the variant, which puts that byte between 0x80 and 0xBF.
        EXPECT_EQ(bytes[6] & 0xF0, 0x40);
        EXPECT_EQ(bytes[8] & 0xC0, 0x80);
    }
    Result<String> first = Uuid::CreateUuidString();
    Result<String> second = Uuid::CreateUuidString();
    ASSERT_TRUE(first && second);
    const std::string a = Utf8(first.GetValue());
    const std::string b = Utf8(second.GetValue());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    for (char c : a)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << a;
    EXPECT_EQ(Utf8(Uuid::FromString(first.GetValue()).ToString()), a);
    UChar raw[16] = {};
    ASSERT_TRUE(Uuid::CreateUuid(raw));
    EXPECT_EQ(raw[6] & 0xF0, 0x40);
    ExpectError(Uuid::CreateUuid(nullptr), CORE_ERROR::NULLPTR, nullptr);
    Uuid regenerated = Uuid::FromBytes(SAMPLE, 16);
    ASSERT_TRUE(regenerated.CreateId());
    // SAMPLE has 0x66 as byte 6, whose upper half is 6, so no version four value can equal it and
    // this cannot fail by chance.
    EXPECT_NE(BytesOf(regenerated), std::vector<UChar>(SAMPLE, SAMPLE + 16));
}

TEST(Uuids, OrderByUnsignedBytesWithErrorsFirst)
{
    UChar low[16] = {};
    UChar high[16] = {};
    low[15] = 0x7F;
    high[15] = 0x80; // a signed comparison would put this first
    UChar firstHalf[16] = {};
    firstHalf[0] = 0x01;
    Uuid a = Uuid::FromBytes(low, 16);
    Uuid b = Uuid::FromBytes(high, 16);
    Uuid c = Uuid::FromBytes(firstHalf, 16);
    Uuid error = Uuid::FromString(Str("x"));
    Uuid error2 = Uuid::FromString(Str("y"));
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
    // The first byte outweighs the last: b ends in 0x80 and c starts with 0x01, and b still comes
    // first.
    EXPECT_EQ(b.Compare(c), -1);
    EXPECT_EQ(a.Compare(a), 0);
    EXPECT_EQ(error.Compare(a), -1);
    EXPECT_EQ(a.Compare(error), 1);
    // Two values holding errors compare equal whatever text caused them, so an order over mixed
    // values stays consistent.
    EXPECT_EQ(error.Compare(error2), 0);
    EXPECT_EQ(UuidInterface::Compare(a.Get(), nullptr), 1);
}

TEST(Uuids, CopiesShareUntilOneIsWritten)
{
    Uuid original = Uuid::FromBytes(SAMPLE, 16);
    Uuid copy = original;
    EXPECT_EQ(copy.Get(), original.Get());
    ASSERT_TRUE(copy.Set(Str("FFFFFFFF-4455-6677-8899-AABBCCDDEEFF")));
    EXPECT_NE(copy.Get(), original.Get());
    EXPECT_EQ(Utf8(original.ToString()), SAMPLE_TEXT);
    EXPECT_EQ(Utf8(copy.ToString()), "FFFFFFFF-4455-6677-8899-AABBCCDDEEFF");
    // The only owner writes in place.
    UuidImpl* before = copy.Get();
    // The write above separated copy from original, so nobody shares its record any more and the
    // address must stay the same.
    ASSERT_TRUE(copy.Set(SAMPLE, 16));
    EXPECT_EQ(copy.Get(), before);
    // A write to the null handle makes an object; a copy of one holding an error shares the error.
    Uuid none;
    ASSERT_TRUE(none.Set(SAMPLE, 16));
    EXPECT_EQ(Utf8(none.ToString()), SAMPLE_TEXT);
    Uuid failed = Uuid::FromString(Str("bad"));
    Uuid failedCopy = Uuid::Adopt(UuidInterface::AllocCopy(ZELVO_SOURCE_LOCATION, failed));
    EXPECT_TRUE(zelvotest::ErrorMatches(failedCopy.GetError(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr));
}

struct Described
{
    int helpers = 0;
    Int helperSize = 0;
    std::vector<std::string> names;
};
// The two recording functions ignore the pointer they are handed and find their target here. It
// therefore has to be set before they are installed and cleared only after they are removed.
Described* g_described = nullptr;

Result<void> RecordHelper(void*, Int size)
{
    ++g_described->helpers;
    g_described->helperSize = size;
    return OK;
}

Result<void> RecordElement(void*, const Char* name, const DataType&, Int, Int)
{
    // The name is copied into a string, so the check afterwards does not depend on how long the
    // caller's text lives.
    g_described->names.push_back(name);
    return OK;
}

TEST(Uuids, DescribeIODeclaresOneHelperWithItsText)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // Without a serializer the helper class is not implemented.
    ExpectError(UuidInterface::DescribeIO(nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    Described described;
    g_described = &described;
    // The earlier hooks are kept and put back below. Between the exchange and the restore there is
    // no ASSERT, which would return early and leave hooks pointing at a local that is gone.
    auto helper = g_prepareHelperClassHook.exchange(&RecordHelper);
    auto element = g_dataTypeHooks.describeElement.exchange(&RecordElement);
    EXPECT_TRUE(UuidInterface::DescribeIO(nullptr));
    g_dataTypeHooks.describeElement.store(element);
    g_prepareHelperClassHook.store(helper);
    g_described = nullptr;
    EXPECT_EQ(described.helpers, 1);
    // The helper is as large as one String, which fits the single element "_uuid": the value is
    // described as its text and not as sixteen bytes.
    EXPECT_EQ(described.helperSize, Int(sizeof(String)));
    EXPECT_EQ(described.names, std::vector<std::string>{"_uuid"});
}

TEST(Uuids, TheDataTypeCallsTheInterface)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    const DataTypeImpl* type = UuidType();
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(std::string(type->_id.GetText(), size_t(type->_id.GetLength())), "net.zelvo.interface.uuid");
    // The type is a member inside a StaticDataTypeStorage, so stepping back by the member's offset
    // reaches the storage and its source name. This holds only for a type that really lives in
    // such a storage.
    EXPECT_STREQ(reinterpret_cast<const StaticDataTypeStorage*>(reinterpret_cast<const char*>(type) -
                                                                offsetof(StaticDataTypeStorage, _type))
                     ->_sourceName,
                 UUID_TYPE_NAME);
    EXPECT_STREQ(UUID_TYPE_SHORT_NAME, "Uuid");
    Uuid a = Uuid::FromBytes(SAMPLE, 16);
    Uuid b = Uuid::FromString(Str("FFFFFFFF-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_EQ(Utf8(type->_toString(type, a.Get(), nullptr)), SAMPLE_TEXT);
    EXPECT_EQ(type->_compare(type, a.Get(), b.Get()), COMPARERESULT::LESS);
    EXPECT_TRUE(type->_isEqual(type, a.Get(), a.Get(), EQUALITY()));
    // The same number as in the hash test above, so the type's function has to agree with the
    // handle's.
    EXPECT_EQ(type->_getHashCode(type, a.Get()), UInt(0xDBF0382716F7098AULL));
    Result<void*> made = type->_newInstance(type);
    ASSERT_TRUE(made);
    // IsEmpty is true for a record holding an error, so false here shows that the new instance
    // starts without one. The test owns the instance and gives it back through the same type.
    EXPECT_FALSE(UuidInterface::IsEmpty(static_cast<UuidImpl*>(made.GetValue())));
    type->_releaseInstance(type, made.GetValue());
}

} // namespace
