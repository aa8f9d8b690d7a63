// The stand-in binary documents: the header, number widths, every member kind, describe helpers with their final
// read, cut and crafted documents, the id check, and the describe hooks' answers to describers that are not ours.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/string.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/temporaryfolder.h"

namespace
{

using namespace zelvo;

// Encodes sample values under this id and decodes them again, comparing the bytes, the restored
// members and the errors. Data type records carry a describe hook that names each member's type
// and offset, and the same hook serves writing and reading. Write makes the in-memory document
// that the tests then read, cut, patch or compare with a file. The id's 23 characters are part of
// the header, so the hand-written header bytes and the offsets of the form 6 + 1 + 23 must change
// along with it.
constexpr Id DOCUMENT = Id::FromLiteral("net.zelvo.threadprofile");

// Wraps the built-in integer record by address, so the DataType refers to that record.
DataType Integer(INTEGER_TYPE type)
{
    return DataType(&GetIntegerDataType(type));
}

// A value with one member of every kind.
struct Inner
{
    Int16 a = 0;
    UInt64 b = 0;
};

// Offsets reach the serializer through DescribeSample, so a member added here takes part in a
// document only when it also gets a row in that table. fromHelper and finalReads have no row: the
// helper hooks alone fill them.
struct Sample
{
    UChar u8 = 0;
    Int16 i16 = 0;
    UInt32 u32 = 0;
    Int64 i64 = 0;
    String text;
    Url path;
    Inner inner;
    BaseArray<Char> bytes;
    BaseArray<Inner> inners;
    HashMap<UInt64, Inner> map;
    // Filled from the helper by the read hook; finalReads counts the final call.
    UInt64 fromHelper = 0;
    // Not written to the document. A freshly read Sample starts at 0, so a value of 1 proves
    // exactly one final call.
    Int finalReads = 0;
};

// Temporary object standing between the document and Sample::fromHelper: the document holds word,
// and the hooks copy between the two.
struct SampleHelper
{
    UInt64 word = 0;
};

// Stops at the first element that fails and hands its error on. The order of the calls fixes the
// order of a and b in the document, which has to be the same for writing and reading.
Result<void> DescribeInner(const DataTypeImpl*, void* describer)
{
    if (Result<void> a = DescribeElement(describer, "a", Integer(INTEGER_TYPE::INT16), offsetof(Inner, a), 0); !a)
        return a;
    return DescribeElement(describer, "b", Integer(INTEGER_TYPE::UINT64), offsetof(Inner, b), 0);
}

// constinit makes the record ready before any dynamic initialiser runs, with its hook already set,
// so DescribeSample can take its address at any time.
constinit DataTypeImpl g_innerType = [] {
    DataTypeImpl record = MakeNativeDataType<Inner>(Id::FromLiteral("test.inner"));
    record._describeIO = &DescribeInner;
    return record;
}();

// Looks the type up by id at each call, so it can't be part of a constant record. A failed lookup
// gives an empty DataType instead of an error.
DataType StringType()
{
    Result<DataType> type = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    return type ? type.GetValue() : DataType();
}

// Sample holds Strings and arrays, so it is not standard-layout; its member offsets are still fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
Result<void> DescribeSample(const DataTypeImpl*, void* describer)
{
    // Five parts: create, destroy, the read hook, the write hook and the options. Creation and
    // destruction must match, here new and delete of a SampleHelper, because the helper travels as
    // a void pointer.
    DescribeHelperClass helper{
        []() -> void* { return new SampleHelper(); }, [](void* h) { delete static_cast<SampleHelper*>(h); },
        [](void* value, void* h, UInt64 key) -> Result<void>
        {
            auto& sample = *static_cast<Sample*>(value);
            // With the final-read option the read hook is also called with this special key, which
            // stands for no member. Without the branch that call would store the helper's word a
            // second time and finalReads would stay 0.
            if (key == DESCRIBE_FINAL_KEY)
                ++sample.finalReads;
            else
                sample.fromHelper = static_cast<SampleHelper*>(h)->word;
            return OK;
        },
        [](const void* value, void* h, UInt64 key) -> Result<void>
        {
            // Runs on writing. The value is const, so only the helper changes. Adding key % 2
            // makes the stored word depend on the key passed in: with fromHelper 40 it is 40 for
            // an even key and 41 for an odd one, which lets the round trip check the key as well.
            static_cast<SampleHelper*>(h)->word = static_cast<const Sample*>(value)->fromHelper + key % 2;
            return OK;
        },
        DESCRIBE_OPTION_FINAL_READ};
    const DataType inner(&g_innerType);
    // Comes before the members because the "word" row needs a helper to exist. An error here is
    // kept in r and ends the loop below at its first pass.
    Result<void> r = PrepareHelperClass(describer, helper);
    // One row per member, in document order. The offset counts from the start of Sample, except
    // for "word", whose DESCRIBE_HELPER flag makes it count from the start of SampleHelper. Array
    // rows give the element's type, not the container's, and an access function for that exact
    // container type; a mismatch would treat the memory as another container.
    const struct
    {
        const Char* name;
        DataType type;
        Int offset;
        Int flags;
        ArrayAccessFn access;
    } members[] = {
        {"u8", Integer(INTEGER_TYPE::UCHAR), offsetof(Sample, u8), 0, nullptr},
        {"i16", Integer(INTEGER_TYPE::INT16), offsetof(Sample, i16), 0, nullptr},
        {"u32", Integer(INTEGER_TYPE::UINT32), offsetof(Sample, u32), 0, nullptr},
        {"i64", Integer(INTEGER_TYPE::INT64), offsetof(Sample, i64), 0, nullptr},
        {"text", StringType(), offsetof(Sample, text), 0, nullptr},
        {"path", DataType(&GetEarlyUrlDataType()), offsetof(Sample, path), 0, nullptr},
        {"inner", inner, offsetof(Sample, inner), 0, nullptr},
        {"bytes", Integer(INTEGER_TYPE::CHAR), offsetof(Sample, bytes), DESCRIBE_ARRAY,
         &ArrayImpl<BaseArray<Char>>::Access},
        {"inners", inner, offsetof(Sample, inners), DESCRIBE_ARRAY, &ArrayImpl<BaseArray<Inner>>::Access},
        {"map", inner, offsetof(Sample, map), DESCRIBE_ARRAY, &ArrayImpl<HashMap<UInt64, Inner>>::Access},
        {"word", Integer(INTEGER_TYPE::UINT64), offsetof(SampleHelper, word), DESCRIBE_HELPER, nullptr},
    };
    for (const auto& member : members)
    {
        // Checks the result of the previous step, so nothing is described after a failure. The
        // last row's result leaves the loop unchecked and is returned below.
        if (!r)
            return r;
        r = member.access
                ? DescribeArrayElement(describer, member.name, member.type, member.offset, member.flags, member.access)
                : DescribeElement(describer, member.name, member.type, member.offset, member.flags);
    }
    return r;
}
#pragma GCC diagnostic pop

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constinit DataTypeImpl g_sampleType = [] {
    DataTypeImpl record = MakeNativeDataType<Sample>(Id::FromLiteral("test.sample"));
    record._describeIO = &DescribeSample;
    return record;
}();
#pragma GCC diagnostic pop

// A fatal failure in SetUp keeps the test body from running, so no test goes on to look up types
// without a started object system. The member is built before SetUp and lives until the fixture is
// destroyed.
class EarlySerialize : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    zelvotest::Started _started;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// write the caller therefore still gets whatever bytes were produced.
std::vector<UChar> Write(const DataTypeImpl& type, const void* value)
{
    BaseArray<UChar> bytes;
    EXPECT_TRUE(WriteBinaryDocument(bytes, DOCUMENT, DataType(&type), value));
    return std::vector<UChar>(bytes.begin(), bytes.end());
}

TEST_F(EarlySerialize, HeaderAndNumberWidths)
{
    struct Row
    {
        INTEGER_TYPE type;
        Int64 value;
        std::vector<UChar> body;
    };
    // The body is a width byte followed by that many bytes, lowest first, using the smallest width
    // of 1, 2, 4 or 8 that keeps the value. Unsigned 255 fits one byte, but signed 128 needs two,
    // since a lone 0x80 would read back as -128. Likewise -129 is 0xFF7F, stored as 7F FF.
    const Row rows[] = {
        {INTEGER_TYPE::UINT64, 0, {1, 0}},
        {INTEGER_TYPE::UINT64, 255, {1, 255}},
        {INTEGER_TYPE::UINT64, 256, {2, 0, 1}},
        {INTEGER_TYPE::UINT64, 0x10000, {4, 0, 0, 1, 0}},
        {INTEGER_TYPE::UINT64, Int64(0x100000000), {8, 0, 0, 0, 0, 1, 0, 0, 0}},
        {INTEGER_TYPE::INT64, -1, {1, 0xFF}},
        {INTEGER_TYPE::INT64, 127, {1, 127}},
        {INTEGER_TYPE::INT64, 128, {2, 128, 0}},
        {INTEGER_TYPE::INT64, -129, {2, 0x7F, 0xFF}},
        {INTEGER_TYPE::INT16, -32768, {2, 0, 0x80}},
    };
    // 33 bytes: the six-byte mark, the id's length and its 23 characters, then the tag 'v' with
    // version 2 and a closing 0xFF.
    const std::vector<UChar> header = {0xFF, 'Z', 'E', 'L', 'V', 'O', 23, 'n', 'e', 't', '.', 'z', 'e', 'l', 'v',
                                       'o',  '.', 't', 'h', 'r', 'e', 'a', 'd', 'p', 'r', 'o', 'f', 'i', 'l', 'e',
                                       'v',  2,   0xFF};
    for (const Row& row : rows)
    {
        const DataTypeImpl& type = GetIntegerDataType(row.type);
        UInt64 value = 0;
        // Copies only as many bytes as the type holds. For INT16 and -32768 these are the low
        // bytes 00 80 of the 64-bit row value, which relies on little-endian memory.
        std::memcpy(&value, &row.value, size_t(type._size));
        std::vector<UChar> bytes = Write(type, &value);
        std::vector<UChar> expected = header;
        expected.insert(expected.end(), row.body.begin(), row.body.end());
        EXPECT_EQ(bytes, expected) << row.value;
        UInt64 back = 0;
        ASSERT_TRUE(ReadBinaryDocument(bytes.data(), Int(bytes.size()), DOCUMENT, DataType(&type), &back));
        EXPECT_EQ(std::memcmp(&back, &row.value, size_t(type._size)), 0) << row.value;
        EXPECT_TRUE(IsKnownBinaryDocument(bytes.data(), Int(bytes.size())));
    }
    // A number too wide for its member is refused.
    UInt64 wide = 70000;
    // 70000 is 0x11170, above the 65535 a UInt16 can hold, so it is stored with width 4. Reading
    // must fail rather than cut it to 0x1170, which is 4464.
    std::vector<UChar> bytes = Write(GetIntegerDataType(INTEGER_TYPE::UINT64), &wide);
    UInt16 narrow = 0;
    ExpectError(ReadBinaryDocument(bytes.data(), Int(bytes.size()), DOCUMENT,
                                   DataType(&GetIntegerDataType(INTEGER_TYPE::UINT16)), &narrow),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST_F(EarlySerialize, EveryMemberKindRoundTrips)
{
    // The numbers sit where a wrong width or sign would show: 4000000000 is above the signed
    // 32-bit maximum, -5000000000 needs more than 32 bits, and inner.b has its top bit set.
    Sample sample;
    sample.u8 = 200;
    sample.i16 = -300;
    sample.u32 = 4000000000u;
    sample.i64 = -5000000000LL;
    ASSERT_TRUE(sample.text.SetCString("grüße"));
    sample.path = zelvotest::FileUrl("/tmp/a b/c.txt").GetValue();
    sample.inner = Inner{-7, 0xFEDCBA9876543210ull};
    // The explicit length 9 keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "raw".
    for (Char c : std::string("raw\0bytes", 9))
        ASSERT_NE(sample.bytes.Append(c), nullptr);
    ASSERT_NE(sample.inners.Append(Inner{1, 2}), nullptr);
    ASSERT_NE(sample.inners.Append(Inner{3, 4}), nullptr);
    Bool created = false;
    sample.map.InsertEntry(UInt64(99), created)->GetValue() = Inner{5, 6};
    // A key of 2 to the power 60 next to 99 shows that map keys survive at full 64-bit width.
    sample.map.InsertEntry(UInt64(1) << 60, created)->GetValue() = Inner{7, 8};
    sample.fromHelper = 40;
    std::vector<UChar> bytes = Write(g_sampleType, &sample);

    Sample back;
    ASSERT_TRUE(ReadBinaryDocument(bytes.data(), Int(bytes.size()), DOCUMENT, DataType(&g_sampleType), &back));
    EXPECT_EQ(back.u8, 200);
    EXPECT_EQ(back.i16, -300);
    EXPECT_EQ(back.u32, 4000000000u);
    EXPECT_EQ(back.i64, -5000000000LL);
    EXPECT_TRUE(back.text.IsEqual(sample.text));
    EXPECT_TRUE(back.path == sample.path);
    EXPECT_EQ(back.inner.a, -7);
    EXPECT_EQ(back.inner.b, 0xFEDCBA9876543210ull);
    ASSERT_EQ(back.bytes.GetCount(), 9);
    EXPECT_EQ(std::string(back.bytes.GetFirst(), 9), std::string("raw\0bytes", 9));
    ASSERT_EQ(back.inners.GetCount(), 2);
    EXPECT_EQ(back.inners[1].a, 3);
    EXPECT_EQ(back.inners[1].b, 4u);
    ASSERT_EQ(back.map.GetCount(), 2);
    EXPECT_EQ(back.map.FindValue(UInt64(99))->b, 6u);
    EXPECT_EQ(back.map.FindValue(UInt64(1) << 60)->a, 7);
    // The write hook put the word in the helper, the read hook took it back; the final read came once.
    EXPECT_EQ(back.fromHelper, 40 + Id::HashText("word", 4) % 2);
    EXPECT_EQ(back.finalReads, 1);
}

TEST_F(EarlySerialize, DamagedDocumentsAreRefused)
{
    Sample sample;
    ASSERT_TRUE(sample.text.SetCString("text"));
    // Several elements give the cuts below places inside the array, between elements as well as
    // within one.
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(sample.inners.Append(Inner{Int16(i), UInt64(i)}), nullptr);
    std::vector<UChar> bytes = Write(g_sampleType, &sample);
    // Every cut is refused.
    for (size_t n = 0; n < bytes.size(); ++n)
    {
        Sample back;
        EXPECT_FALSE(ReadBinaryDocument(bytes.data(), Int(n), DOCUMENT, DataType(&g_sampleType), &back)) << n;
    }
    // Bytes after the value are refused too.
    std::vector<UChar> longer = bytes;
    longer.push_back(0);
    // Shared by the reads below, refused ones included, so its contents prove nothing; only the
    // results are checked.
    Sample back;
    EXPECT_FALSE(ReadBinaryDocument(longer.data(), Int(longer.size()), DOCUMENT, DataType(&g_sampleType), &back));
    // Another id: an error naming both.
    ExpectError(ReadBinaryDocument(bytes.data(), Int(bytes.size()), Id::FromLiteral("net.zelvo.other"),
                                   DataType(&g_sampleType), &back),
                CORE_ERROR::ILLEGAL_ARGUMENT, "The document is net.zelvo.threadprofile, not net.zelvo.other.");
    // A version other than 2, and a converted document.
    for (UChar tag : {UChar('v'), UChar('c')})
    {
        std::vector<UChar> changed = bytes;
        // Index 30 is the tag after the mark (0 to 5), the length (6) and the id (7 to 29); index
        // 31 is the byte that held version 2.
        changed[6 + 1 + 23] = tag;
        changed[6 + 1 + 23 + 1] = 3;
        EXPECT_FALSE(ReadBinaryDocument(changed.data(), Int(changed.size()), DOCUMENT, DataType(&g_sampleType), &back));
        EXPECT_FALSE(IsKnownBinaryDocument(changed.data(), Int(changed.size())));
    }
    // An unknown tag is skipped by its length.
    std::vector<UChar> tagged = bytes;
    // A tag, the length 2 and two bytes. Inserted at index 30, it moves 'v' to index 34, where the
    // reader arrives only if it skips exactly these four bytes.
    const std::vector<UChar> extra = {'x', 2, 'a', 'b'};
    tagged.insert(tagged.begin() + 6 + 1 + 23, extra.begin(), extra.end());
    EXPECT_TRUE(ReadBinaryDocument(tagged.data(), Int(tagged.size()), DOCUMENT, DataType(&g_sampleType), &back));
}

TEST_F(EarlySerialize, ACountLargerThanTheBytesLeftIsRefusedBeforeAnythingGrows)
{
    Sample sample;
    std::vector<UChar> bytes = Write(g_sampleType, &sample);
    // Every zero number of the body (the counts among them) made huge in turn: nothing grows for it.
    int refused = 0;
    // Starts at index 33, the first byte after the header. An empty Sample encodes its zeros as
    // the pair 1, 0, which is the pattern searched for.
    for (size_t at = 6 + 1 + 23 + 3; at + 1 < bytes.size(); ++at)
    {
        if (bytes[at] != 1 || bytes[at + 1] != 0)
            continue;
        std::vector<UChar> changed = bytes;
        // Width 8 and the value 2 to the power 60, still positive as a signed 64-bit count. The
        // document grows by only seven bytes, so a reader that reserved room for the count before
        // comparing it with the bytes left would show up in the capacities below.
        const std::vector<UChar> huge = {8, 0, 0, 0, 0, 0, 0, 0, 0x10};
        changed.erase(changed.begin() + std::ptrdiff_t(at), changed.begin() + std::ptrdiff_t(at) + 2);
        changed.insert(changed.begin() + std::ptrdiff_t(at), huge.begin(), huge.end());
        Sample back;
        // A 64-bit member takes the huge number; every other place refuses it.
        if (!ReadBinaryDocument(changed.data(), Int(changed.size()), DOCUMENT, DataType(&g_sampleType), &back))
            ++refused;
        EXPECT_EQ(back.inners.GetCapacity(), 0) << at;
        EXPECT_EQ(back.bytes.GetCapacity(), 0) << at;
        EXPECT_EQ(back.map.GetCount(), 0) << at;
    }
    // u8, i16, u32, the text, the path, inner.a, bytes, inners, map.
    EXPECT_GE(refused, 9);
}

// Sets the helper flag without calling PrepareHelperClass first, which is the order the serializer
// has to reject.
Result<void> HelperMemberWithoutHelper(const DataTypeImpl*, void* describer)
{
    return DescribeElement(describer, "word", Integer(INTEGER_TYPE::UINT64), 0, DESCRIBE_HELPER);
}

TEST_F(EarlySerialize, DescribeHooksAnswerForeignDescribers)
{
    DataTypeImpl record = MakeNativeDataType<UInt64>(Id::FromLiteral("test.helperless"));
    record._describeIO = &HelperMemberWithoutHelper;
    UInt64 value = 1;
    BaseArray<UChar> bytes;
    ExpectError(WriteBinaryDocument(bytes, DOCUMENT, DataType(&record), &value), CORE_ERROR::ILLEGAL_ARGUMENT,
                "DescribeIO uses DescribeHelper, but no helper exists.");
    // A null or foreign describer keeps the error of the serializer that is missing.
    int foreign = 0;
    for (void* describer : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)})
    {
        EXPECT_FALSE(IsEarlyDescriber(describer));
        ExpectError(DescribeElement(describer, "a", Integer(INTEGER_TYPE::UINT64), 0, 0),
                    CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                    "Function DescribeElement not implemented by net.zelvo.interface.dataserialize.");
        ExpectError(DescribeArrayElement(describer, "a", Integer(INTEGER_TYPE::UINT64), 0, DESCRIBE_ARRAY,
                                         &ArrayImpl<BaseArray<UInt64>>::Access),
                    CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
        ExpectError(PrepareHelperClass(describer, DescribeHelperClass{}), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                    nullptr);
    }
}

// The file writer hands the document to its stream in pieces as it is encoded: the file holds the same bytes as
// the document made in memory, for documents shorter and longer than a piece and with a text or a byte array
// running across the pieces' ends; the file reader reads it back. A stream that refuses the bytes is the stream's
// error, not an out-of-memory one.
TEST_F(EarlySerialize, AFileHoldsTheSameBytesAsTheDocumentInMemory)
{
    zelvotest::TemporaryFolder folder("zelvo_early");
    ASSERT_TRUE(folder.Ok());
    // Each kind of member is the large one in some row: the text, then the byte array, then all
    // three together. With the 33 header bytes, even the 65530-character row comes to more than
    // 65536 bytes.
    const struct
    {
        Int textLength;
        Int byteCount;
        Int innerCount;
    } rows[] = {{0, 0, 0}, {10, 3, 2}, {65530, 0, 0}, {70000, 10, 1}, {10, 140000, 3}, {200000, 65536, 20000}};
    for (const auto& row : rows)
    {
        const std::string name = std::to_string(row.textLength) + "/" + std::to_string(row.byteCount) + "/" +
                                 std::to_string(row.innerCount);
        Sample sample;
        ASSERT_TRUE(sample.text.SetCString(std::string(size_t(row.textLength), 'x').c_str())) << name;
        // The changing pattern makes a lost, doubled or shifted byte visible in the comparison,
        // which a constant fill would hide.
        for (Int i = 0; i < row.byteCount; ++i)
            ASSERT_NE(sample.bytes.Append(Char(i * 7)), nullptr);
        // The shift gives the numbers different widths, so elements differ in length: 3 << 3 is 24
        // and takes one byte, while 20 << 20 is 20971520 and takes four. The remainder keeps the
        // shift below 64, and 19999 is small enough for -i to fit an Int16.
        for (Int i = 0; i < row.innerCount; ++i)
            ASSERT_NE(sample.inners.Append(Inner{Int16(-i), UInt64(i) << (i % 60)}), nullptr);
        const std::vector<UChar> document = Write(g_sampleType, &sample);
        const std::string path = folder.PathOf("sample.bin");
        const Url url = zelvotest::FileUrl(path.c_str()).GetValue();
        {
            Result<DataFormatWriterRef> writer = CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, url);
            ASSERT_TRUE(writer) << name;
            ASSERT_TRUE(writer.GetValue().WriteDocument(DOCUMENT, DataType(&g_sampleType), &sample)) << name;
            // Must come before the file is read, since bytes still held by the stream reach the
            // file at the close.
            ASSERT_TRUE(writer.GetValue().CloseOutput()) << name;
        }
        std::ifstream file(path, std::ios::binary);
        const std::vector<UChar> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Compares with == so that a mismatch reports the two sizes rather than the contents.
        // Equality here also covers the element values, which is why only lengths and counts are
        // checked after the read.
        EXPECT_TRUE(written == document) << name << ": " << written.size() << " bytes, " << document.size()
                                         << " in memory";
        Sample back;
        ASSERT_TRUE(ReadBinaryDocument(written.data(), Int(written.size()), DOCUMENT, DataType(&g_sampleType), &back))
            << name;
        EXPECT_EQ(back.text.GetLength(), row.textLength) << name;
        EXPECT_EQ(back.inners.GetCount(), row.innerCount) << name;
    }
    // The device exists on Linux and fails writes for lack of space; where it can't be opened,
    // this part is skipped without a failure.
    if (std::ifstream("/dev/full").good())
    {
        // A full device: the writes fail, at a piece handed on or at the close.
        for (Int byteCount : {Int(10), Int(200000)})
        {
            Sample sample;
            for (Int i = 0; i < byteCount; ++i)
                ASSERT_NE(sample.bytes.Append(Char(i)), nullptr);
            Result<DataFormatWriterRef> writer =
                CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, zelvotest::FileUrl("/dev/full").GetValue());
            ASSERT_TRUE(writer);
            // The stream may keep what it was given until it is closed.
            Result<void> written = writer.GetValue().WriteDocument(DOCUMENT, DataType(&g_sampleType), &sample);
            // Closes even after a failed write. With 10 bytes the write may succeed and the error
            // come only here, so either call may report it.
            Result<void> closed = writer.GetValue().CloseOutput();
            const Error& failure = written ? closed.GetError() : written.GetError();
            // Fails if both calls claimed success, which would mean the lost bytes went
            // unreported.
            ASSERT_TRUE(failure) << byteCount;
            EXPECT_NE(GetErrorKind(failure), CORE_ERROR::OUT_OF_MEMORY) << byteCount << ": " << GetErrorMessage(failure);
        }
    }
}

} // namespace
