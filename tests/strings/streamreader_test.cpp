// The built-in UTF-16 and 8-bit codings, readers over streams (batches, chunked streams, conversions that stall
// at the end), class objects as conversion references and making conversions by id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelvo/arrayinterface.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"

using namespace zelvo;

namespace
{

// Makes exactly one ConvertImpl call, so a test sees what a single step consumes. Counts are in
// source elements, not bytes: three UTF-16 units are a count of 3, not 6. The result is appended
// to out, so a caller that reuses the same container has to clear it between calls.
template <typename OUT, typename IN>
Result<Int> Convert(const StreamConversionRef& conversion, const IN* source, Int count, OUT& out, Bool finished,
                    Bool* done = nullptr)
{
    // The element type comes from the caller's container and has to match what the conversion
    // writes: char16_t for the UTF-16 encoder, char32_t for the decoders.
    BaseArray<typename OUT::value_type> array;
    BaseArrayInterface destination(array);
    Bool finishedFlag = false;
    Result<Int> used =
        conversion->ConvertImpl(source, count, destination, STRING_CONVERSION_OPTION, finished, finishedFlag);
    // Copied before the result is looked at, so output written ahead of an error still reaches the
    // caller.
    out.insert(out.end(), array.begin(), array.end());
    if (done)
        *done = finishedFlag;
    return used;
}

// A decoding of batch size 4 (it checks that it gets whole batches while the input lasts) that, when told to
// stall, never consumes the last byte it is given.
class HoldingDecoding final : public StreamConversionObject
{
public:
    // The 1 and 4 match the UChar elements that ConvertImpl reads and the Utf32Char elements it
    // appends.
    static constexpr StreamConversionClass CLASS{"test.holding", 1, 4};
    explicit HoldingDecoding(Bool stall) : StreamConversionObject(CLASS), _stall(stall) {}

    Int GetBatchSize() const override { return 4; }
    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        ++calls;
        EXPECT_TRUE(inputFinished || count % 4 == 0) << "whole batches while the input lasts";
        Int use = count;
        // With "xyz" this consumes two bytes and keeps 'z'. Offered 'z' alone, it consumes 0, and
        // that repeats however often it is called. The count > 0 test keeps an empty call from
        // returning -1.
        if (_stall && count > 0)
            use = count - 1;
        const auto* bytes = static_cast<const UChar*>(source);
        for (Int i = 0; i < use; ++i)
        {
            Utf32Char c = bytes[i];
            if (!destination.AppendBlock(&c, 1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        // Finished is reported only once the input has ended and every byte offered was taken, so
        // a stalled call with bytes left never claims to be done.
        outputFinished = inputFinished && use == count;
        return use;
    }

    Int calls = 0;

private:
    Bool _stall;
};

} // namespace

TEST(BuiltInCodings, Utf16EncodesAndDecodes)
{
    struct Row
    {
        std::u32string text;
        std::u16string units;
    };
    // U+1D49E lies above the 16-bit range and becomes the pair D835 DC9E. A lone surrogate and a
    // value past U+10FFFF each become U+FFFD, without an error; both are built from numbers
    // because a string literal cannot spell them as escapes.
    const Row rows[] = {
        {U"A\u00E9\u7EDF", u"A\u00E9\u7EDF"},
        {U"\U0001D49E", u"\U0001D49E"},
        {std::u32string(1, char32_t(0xD800)), std::u16string(1, char16_t(0xFFFD))},
        {std::u32string(1, char32_t(0x110000)), std::u16string(1, char16_t(0xFFFD))},
    };
    for (const Row& row : rows)
    {
        std::u16string units;
        Result<Int> used = Convert(GetUtf16StringEncoding(), row.text.data(), Int(row.text.size()), units, true);
        ASSERT_TRUE(used);
        EXPECT_EQ(units, row.units);
    }
    // Decoding from an odd address; a high surrogate at the end waits unless the input is finished.
    std::vector<UChar> bytes(1 + 6);
    const char16_t units[] = {u'A', 0xD835, 0xDC9E};
    // The three units start at offset 1, so none of them is aligned for char16_t. They are copied
    // as bytes because storing through a misaligned char16_t pointer would be undefined.
    std::memcpy(bytes.data() + 1, units, 6);
    std::u32string text;
    // The two units are 'A' and the high surrogate D835. Only 'A' is consumed, so the caller has
    // to offer D835 again together with the unit that follows it.
    Result<Int> used = Convert(GetUtf16StringDecoding(), bytes.data() + 1, 2, text, false);
    ASSERT_TRUE(used);
    EXPECT_EQ(used.GetValue(), 1);
    EXPECT_EQ(text, U"A");
    text.clear();
    // With the input finished no partner can arrive, so the same D835 is now consumed and replaced
    // by U+FFFD.
    used = Convert(GetUtf16StringDecoding(), bytes.data() + 1, 2, text, true);
    ASSERT_TRUE(used);
    EXPECT_EQ(used.GetValue(), 2);
    EXPECT_EQ(text, std::u32string(U"A") + char32_t(0xFFFD));
    text.clear();
    // Now the pair is complete: 0x10000 + (0x35 << 10) + 0x9E gives U+1D49E.
    used = Convert(GetUtf16StringDecoding(), bytes.data() + 1, 3, text, true);
    ASSERT_TRUE(used);
    EXPECT_EQ(text, U"A\U0001D49E");
    // A lone low surrogate.
    const char16_t low[] = {0xDC00, u'b'};
    text.clear();
    // Only the stray unit is replaced; the 'b' after it is decoded normally and not swallowed with
    // it.
    ASSERT_TRUE(Convert(GetUtf16StringDecoding(), low, 2, text, true));
    EXPECT_EQ(text, std::u32string(1, char32_t(0xFFFD)) + U"b");
}

TEST(BuiltInCodings, Bit8DecodesEveryByte)
{
    std::vector<UChar> bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(UChar(b));
    std::u32string text;
    Bool done = false;
    Result<Int> used = Convert(GetBit8StringDecoding(), bytes.data(), 256, text, true, &done);
    ASSERT_TRUE(used);
    EXPECT_EQ(used.GetValue(), 256);
    EXPECT_TRUE(done);
    // Each byte maps to the code point of the same number, 0xE9 to U+00E9 for example, so no byte
    // value is invalid here.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(text[size_t(b)], char32_t(b));
}

TEST(BuiltInCodings, MadeByIdWithTheirCounterparts)
{
    struct Row
    {
        Id id;
        Id counterpart;
        Int source;
        Int destination;
    };
    // The last two columns are element sizes in bytes, and they swap between a coding and its
    // counterpart. The 8-bit decoding reports an empty id as its counterpart.
    const Row rows[] = {
        {UTF8_STRING_ENCODING_ID, UTF8_STRING_DECODING_ID, 4, 1},
        {UTF8_STRING_DECODING_ID, UTF8_STRING_ENCODING_ID, 1, 4},
        {UTF16_STRING_ENCODING_ID, UTF16_STRING_DECODING_ID, 4, 2},
        {UTF16_STRING_DECODING_ID, UTF16_STRING_ENCODING_ID, 2, 4},
        {BIT8_STRING_DECODING_ID, Id(), 1, 4},
    };
    for (const Row& row : rows)
    {
        Result<StreamConversionRef> made = CreateStreamConversion(row.id);
        ASSERT_TRUE(made) << row.id.GetText();
        const StreamConversionRef& conversion = made.GetValue();
        EXPECT_TRUE(conversion->GetCounterpart() == row.counterpart) << row.id.GetText();
        EXPECT_EQ(conversion->GetSourceType()->_size, row.source) << row.id.GetText();
        EXPECT_EQ(conversion->GetDestinationType()->_size, row.destination) << row.id.GetText();
        EXPECT_EQ(conversion->GetBlockSize(), 1);
        EXPECT_EQ(conversion->GetObject(), nullptr);
    }
    EXPECT_TRUE(CreateStreamConversion(UTF8_STRING_DECODING_ID).GetValue().IsOfSameClass(GetUtf8StringDecoding()));
}

TEST(Readers, OfferWholeBatchesAndReadInTheStreamsPieces)
{
    const std::string input = "abcdefghijklmnopq"; // 17 bytes: four batches and one byte at the end
    // Pieces of 1 and 3 bytes are smaller than a batch of 4, so the reader has to gather several
    // before it converts. Pieces of 5 leave a remainder to carry over, and 4096 delivers the whole
    // input at once.
    for (Int chunk : {Int(1), Int(3), Int(5), Int(4096)})
    {
        auto* decoding = new HoldingDecoding(false);
        StreamConversionRef conversion(decoding);
        zelvotest::MemoryInput stream(input.data(), Int(input.size()), chunk);
        Result<StreamConversionReader> reader = conversion->ConvertToReader(stream);
        ASSERT_TRUE(reader);
        std::u32string text;
        for (;;)
        {
            // Three elements are fewer than one batch produces, so the reader has to keep the
            // surplus for the next Read.
            char32_t buffer[3];
            Result<Int> read = reader.GetValue().Read(buffer, 3);
            ASSERT_TRUE(read) << chunk;
            if (read.GetValue() == 0)
                break;
            text.append(buffer, size_t(read.GetValue()));
        }
        EXPECT_EQ(text, U"abcdefghijklmnopq") << chunk;
        EXPECT_EQ(reader.GetValue().GetPendingSourceByteCount(), 0);
        EXPECT_EQ(reader.GetValue().GetPendingOutput().GetCount(), 0);
        Result<Int> after = reader.GetValue().Read(&text[0], 1);
        ASSERT_TRUE(after);
        EXPECT_EQ(after.GetValue(), 0) << "the end stays the end";
    }
}

TEST(Readers, AConversionThatStallsAtTheEndEndsWithAnError)
{
    StreamConversionRef conversion(new HoldingDecoding(true));
    zelvotest::MemoryInput stream("xyz", 3);
    Result<StreamConversionReader> reader = conversion->ConvertToReader(stream);
    ASSERT_TRUE(reader);
    // Larger than the whole input, so a short count comes from the conversion and not from a full
    // buffer.
    char32_t buffer[8];
    // What was converted comes first, then the error, once.
    Result<Int> read = reader.GetValue().Read(buffer, 8);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::u32string(buffer, size_t(read.GetValue())), U"xy");
    ExpectError(reader.GetValue().Read(buffer, 8), CORE_ERROR::ILLEGAL_STATE,
                "The conversion makes no progress at the end of the input.");
    // The error is not repeated: a caller that ignores it sees what looks like an ordinary end of
    // input.
    Result<Int> after = reader.GetValue().Read(buffer, 8);
    ASSERT_TRUE(after);
    EXPECT_EQ(after.GetValue(), 0);
}

TEST(Readers, StreamErrorsAndMisuse)
{
    StreamConversionReader unstarted;
    char buffer[4];
    ExpectError(unstarted.Read(buffer, 1), CORE_ERROR::ILLEGAL_STATE, nullptr);
    zelvotest::MemoryInput stream("ab", 2);
    ExpectError(unstarted.Start(StreamConversionRef(), stream), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ASSERT_TRUE(stream.Ref().Close());
    Result<StreamConversionReader> reader = GetUtf8StringDecoding()->ConvertToReader(stream);
    // Making the reader succeeds even on a closed stream; the failure only surfaces at the first
    // Read.
    ASSERT_TRUE(reader);
    ExpectError(reader.GetValue().Read(buffer, 1), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");

    // An encoder's source of code points that ends inside one.
    zelvotest::MemoryInput ragged("A\0\0\0B\0", 6);
    // Six bytes are one whole 4-byte code point, 'A' in little-endian order, and two bytes of the
    // next. The length is passed explicitly because the data contains zero bytes.
    Result<StreamConversionReader> encoding = GetUtf8StringEncoding()->ConvertToReader(ragged);
    ASSERT_TRUE(encoding);
    BaseArray<UChar> bytes;
    ExpectError(encoding.GetValue().ReadAll(bytes), CORE_ERROR::ILLEGAL_ARGUMENT,
                "The input ends inside a source element of the conversion.");
    // ReadAll fails, yet what was converted before the ragged end stays in the array.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetFirst()), size_t(bytes.GetCount())), "A");
}

TEST(ObjectConversions, OnlyStreamConversionObjectsAreTaken)
{
    ExpectError(StreamConversionFromObject(ObjectRef()), CORE_ERROR::NULLPTR, nullptr);
    // A live object of an unrelated class: it gets a different error code from the null reference
    // above.
    Result<ObjectRef> owner = CreateObserverObject();
    ASSERT_TRUE(owner);
    ExpectError(StreamConversionFromObject(owner.GetValue()), CORE_ERROR::ILLEGAL_ARGUMENT,
                "The object is no stream conversion.");
    // The base class is abstract: it has no instances of its own.
    ClassImpl* base = FindRegisteredClass(STREAM_CONVERSION_BASE_CLASS_ID);
    // The base class can be looked up by its id although creating an instance of it fails.
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(ClassImpl::Create(base));
}
