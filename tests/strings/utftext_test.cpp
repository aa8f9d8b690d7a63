// The UTF text encoder and decoder: the encodings with their byte-order marks, detection and defaults, truncated
// units at the end, the same conversions through readers over streams of several chunk sizes, the registry
// entries and their factories, the twelve self-test dictionaries run as tests, the typed attribute access,
// the pair arrays and reading whole files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "zelvo/arrayinterface.h"
#include "zelvo/datadictionary.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

using Bytes = std::vector<UChar>;
using CodePoints = std::u32string;

// Four code points lie above U+FFFF and the last one below it, so the set needs surrogate pairs
// and single units in UTF-16, and sequences of four and three bytes in UTF-8. U+12000 has a zero
// low byte, which shows up code that takes a zero for the end of the text.
const CodePoints P = U"\U0002008A\U00010437\U00012000\U0001D49E\u7EDF";
// Encoding 0 keeps the low byte of each code point and writes no mark: U+2008A becomes 8A, U+10437
// becomes 37, U+12000 becomes 00. The text cannot be recovered from these bytes.
const Bytes E0 = {0x8A, 0x37, 0x00, 0x9E, 0xDF};
// UTF-8 with the mark EF BB BF in front, which the tests strip with Tail(E1, 3).
const Bytes E1 = {0xEF, 0xBB, 0xBF, 0xF0, 0xA0, 0x82, 0x8A, 0xF0, 0x90, 0x90, 0xB7,
                  0xF0, 0x92, 0x80, 0x80, 0xF0, 0x9D, 0x92, 0x9E, 0xE7, 0xBB, 0x9F};
// UTF-16 big-endian after the mark FE FF. U+10437 minus 0x10000 is 0x437, whose upper ten bits are
// 1 and lower ten bits 0x37, so the pair is D801 DC37.
const Bytes E2 = {0xFE, 0xFF, 0xD8, 0x40, 0xDC, 0x8A, 0xD8, 0x01, 0xDC, 0x37,
                  0xD8, 0x08, 0xDC, 0x00, 0xD8, 0x35, 0xDC, 0x9E, 0x7E, 0xDF};
// UTF-16 little-endian: the units of E2 with the two bytes of each swapped, the mark included.
const Bytes E3 = {0xFF, 0xFE, 0x40, 0xD8, 0x8A, 0xDC, 0x01, 0xD8, 0x37, 0xDC,
                  0x08, 0xD8, 0x00, 0xDC, 0x35, 0xD8, 0x9E, 0xDC, 0xDF, 0x7E};
// UTF-32 big-endian: a mark of four bytes, then four bytes for each code point.
const Bytes E4 = {0x00, 0x00, 0xFE, 0xFF, 0x00, 0x02, 0x00, 0x8A, 0x00, 0x01, 0x04, 0x37,
                  0x00, 0x01, 0x20, 0x00, 0x00, 0x01, 0xD4, 0x9E, 0x00, 0x00, 0x7E, 0xDF};
// UTF-32 little-endian. Its mark starts with FF FE, which is the whole mark of E3, so a decoder
// has to see the next two bytes before it can tell the two apart.
const Bytes E5 = {0xFF, 0xFE, 0x00, 0x00, 0x8A, 0x00, 0x02, 0x00, 0x37, 0x04, 0x01, 0x00,
                  0x00, 0x20, 0x01, 0x00, 0x9E, 0xD4, 0x01, 0x00, 0xDF, 0x7E, 0x00, 0x00};

// Drops the leading bytes, here the mark: 3 for UTF-8, 2 for UTF-16, 4 for UTF-32. The skip must
// not exceed the size, as the iterator is moved without a check.
Bytes Tail(const Bytes& bytes, size_t skip)
{
    return Bytes(bytes.begin() + Bytes::difference_type(skip), bytes.end());
}

// The tests compare these strings instead of the containers, so a failed expectation prints
// readable bytes.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    // Two digits, the space and the terminating zero fill the four characters exactly. This holds
    // because the elements are unsigned and stay at or below FF.
    char part[4];
    for (UChar b : bytes)
    {
        std::snprintf(part, sizeof(part), "%02X ", b);
        text += part;
    }
    return text;
}

std::string Hex(const CodePoints& text)
{
    std::string out;
    // Room for the widest 32-bit value: "U+", eight digits, the space and the terminating zero
    // make twelve.
    char part[12];
    for (char32_t c : text)
    {
        std::snprintf(part, sizeof(part), "U+%04X ", unsigned(c));
        out += part;
    }
    return out;
}

// The helpers that return a value use EXPECT, because the ASSERT macros return from the function
// without a value and compile only in void functions.
DataDictionary Settings(TypedAttribute<Int32> attribute, Int32 value)
{
    DataDictionary settings;
    EXPECT_TRUE(SetAttribute(settings, attribute, value));
    return settings;
}

// Each call makes a new conversion object. That matters because an encoder writes its mark only
// for the first stream it converts, so a test that expects a mark needs an encoder of its own.
StreamConversionRef Encoder(Int32 encoding, Bool dontWriteHeader = false)
{
    DataDictionary settings = Settings(UTFTEXT_ENCODING, encoding);
    EXPECT_TRUE(SetAttribute(settings, UTFTEXT_DONTWRITEHEADER, dontWriteHeader));
    Result<StreamConversionRef> made = CreateStreamConversion(UTFTEXT_ENCODER_ID, settings);
    EXPECT_TRUE(made) << GetErrorMessage(made.GetError());
    return made ? made.GetValue() : StreamConversionRef();
}

// The default decoding applies when the input starts with no mark. Each call gives a decoder that
// has not looked for a mark yet.
StreamConversionRef Decoder(Int32 defaultDecoding)
{
    Result<StreamConversionRef> made =
        CreateStreamConversion(UTFTEXT_DECODER_ID, Settings(UTFTEXT_DEFAULT_DECODING, defaultDecoding));
    EXPECT_TRUE(made) << GetErrorMessage(made.GetError());
    return made ? made.GetValue() : StreamConversionRef();
}

// One conversion step.
template <typename OUT, typename IN>
Result<Int> Step(const StreamConversionRef& conversion, const IN& source, OUT& out, Bool finished, Bool& done)
{
    // The array is new for each step, so it holds only what this call produced.
    BaseArray<typename OUT::value_type> array;
    BaseArrayInterface destination(array);
    // Callers reuse the variable over several steps, so a true left from an earlier one must not
    // be taken for the result of this one.
    done = false;
    Result<Int> used = conversion->ConvertImpl(source.data(), Int(source.size()), destination, STRING_CONVERSION_OPTION,
                                               finished, done);
    // The output is appended before the result is looked at, so units produced by a call that then
    // fails still reach the caller.
    out.insert(out.end(), array.begin(), array.end());
    return used;
}

// The whole input with the finished flag, presenting what is not consumed again until the output is finished.
template <typename OUT, typename IN> Result<OUT> ConvertAll(const StreamConversionRef& conversion, IN source)
{
    OUT out;
    // The bound turns a conversion that makes no progress into an error instead of a hang. It also
    // limits the input: the 70000 code points of the long text have to get through in 64 calls.
    for (Int round = 0; round < 64; ++round)
    {
        Bool done = false;
        Result<Int> used = Step(conversion, source, out, true, done);
        if (!used)
            return used.GetError();
        // The source was taken by value, so its consumed front can be cut off here. The rest is
        // presented again in the next round.
        source.erase(source.begin(), source.begin() + typename IN::difference_type(used.GetValue()));
        // Only the done flag ends the loop, not an empty source: output may still be pending when
        // all input is consumed, and an empty input still gets its one call with the finished
        // flag.
        if (done)
            return out;
    }
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "the conversion does not finish");
}

// Everything a reader makes of the bytes, read from a memory stream in chunks of the size.
template <typename OUT> Result<OUT> ReadThrough(const StreamConversionRef& conversion, const Bytes& bytes, Int chunk)
{
    // The stream is declared before the reader and therefore outlives it, which matters as the
    // reader pulls its bytes from it during Read.
    zelvotest::MemoryInput stream(bytes.data(), Int(bytes.size()), chunk);
    Result<StreamConversionReader> reader = conversion->ConvertToReader(stream);
    if (!reader)
        return reader.GetError();
    OUT out;
    for (;;)
    {
        // Seven does not divide the batch size of 256, so reads stop in the middle of a batch and
        // the reader has to keep the remainder for the next call.
        typename OUT::value_type buffer[7];
        Result<Int> read = reader.GetValue().Read(buffer, 7);
        if (!read)
            return read.GetError();
        // Zero elements mean the end. A short read is no end, so the loop goes on after it.
        if (read.GetValue() == 0)
            return out;
        out.insert(out.end(), buffer, buffer + read.GetValue());
    }
}

// The memory image of the text in the byte order of the machine, four bytes per code point. An
// encoder's reader takes its source elements from a byte stream in this form.
Bytes BytesOf(const CodePoints& text)
{
    Bytes bytes(text.size() * 4);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Encoder and decoder
// ---------------------------------------------------------------------------------------------------------

TEST(UtfText, EncodesEveryEncodingWithItsMark)
{
    struct Row
    {
        Int32 encoding;
        Bool dontWriteHeader;
        Bytes expected;
    };
    // The last two rows show that encodings outside 0 to 5 fall back to UTF-8 without a mark, even
    // though the header is not switched off. Encoding 0 has no mark to write in the first place.
    const Row rows[] = {
        {0, false, E0}, {1, false, E1}, {1, true, Tail(E1, 3)}, {2, false, E2},          {3, false, E3},
        {4, false, E4}, {5, false, E5}, {3, true, Tail(E3, 2)}, {6, false, Tail(E1, 3)}, {-1, false, Tail(E1, 3)}};
    for (const Row& row : rows)
    {
        // A new encoder for each row, since one that has already written its mark would leave it
        // out.
        Result<Bytes> bytes = ConvertAll<Bytes>(Encoder(row.encoding, row.dontWriteHeader), P);
        ASSERT_TRUE(bytes) << row.encoding;
        EXPECT_EQ(Hex(bytes.GetValue()), Hex(row.expected))
            << "encoding " << row.encoding << " dontwriteheader " << row.dontWriteHeader;
    }
}

TEST(UtfText, DecodesMarksAndDefaults)
{
    struct Row
    {
        const char* name;
        Bytes input;
        Int32 defaultDecoding;
        CodePoints expected;
    };
    // A mark wins over the default, as in "E1 default 2". Without one the default decides: C3 A4
    // would be the single U+00E4 in UTF-8, but decoding 6 turns each byte into a code point of its
    // own. A mark with nothing behind it gives an empty text and no error.
    const Row rows[] = {
        {"E0 as 8-bit", E0, 0, CodePoints{0x8A, 0x37, 0x00, 0x9E, 0xDF}},
        {"E1", E1, 0, P},
        {"E2", E2, 0, P},
        {"E3", E3, 0, P},
        {"E4", E4, 0, P},
        {"E5", E5, 0, P},
        {"E1 default 2", E1, 2, P},
        {"UTF-8 without mark", Tail(E1, 3), 1, P},
        {"ABC default 1", {0x41, 0x42, 0x43}, 1, U"ABC"},
        {"decoding 6 is 8-bit", {0xC3, 0xA4}, 6, U"\u00C3\u00A4"},
        {"UTF-16 LE without mark", Tail(E3, 2), 3, P},
        {"UTF-32 BE without mark", Tail(E4, 4), 4, P},
        {"FE FF alone", {0xFE, 0xFF}, 0, U""},
        {"FF FE alone", {0xFF, 0xFE}, 0, U""},
        {"EF BB BF alone", {0xEF, 0xBB, 0xBF}, 0, U""},
        {"empty", {}, 1, U""},
    };
    for (const Row& row : rows)
    {
        Result<CodePoints> text = ConvertAll<CodePoints>(Decoder(row.defaultDecoding), row.input);
        ASSERT_TRUE(text) << row.name << ": " << GetErrorMessage(text.GetError());
        EXPECT_EQ(Hex(text.GetValue()), Hex(row.expected)) << row.name;
    }
}

TEST(UtfText, DetectsTheMarkOncePerObject)
{
    StreamConversionRef decoder = Decoder(0);
    CodePoints out;
    Bool done = false;
    // A mark split over calls: one byte is not enough to decide.
    Result<Int> used = Step(decoder, Bytes{0xFF}, out, false, done);
    ASSERT_TRUE(used);
    // FF could begin the mark of UTF-16 or of UTF-32 little-endian. The byte is left with the
    // caller, who has to present it again together with what follows.
    EXPECT_EQ(used.GetValue(), 0);
    // FF FE 00 00 alone: the mark is consumed, nothing is produced.
    used = Step(decoder, Bytes{0xFF, 0xFE, 0x00, 0x00}, out, false, done);
    ASSERT_TRUE(used);
    // The four bytes could also be the UTF-16 mark followed by U+0000. The decoder prefers the
    // longer mark, so all four are consumed and no zero character comes out.
    EXPECT_EQ(used.GetValue(), 4);
    EXPECT_TRUE(out.empty());
    // The rest is UTF-32 little-endian, and a second FF FE is no mark any more.
    used = Step(decoder, Bytes{0x41, 0x00, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00}, out, true, done);
    ASSERT_TRUE(used);
    EXPECT_EQ(used.GetValue(), 8);
    EXPECT_TRUE(done);
    // The detection is over for this object, so the bytes FF FE 00 00 are now the ordinary code
    // point U+FEFF and stay in the text.
    EXPECT_EQ(Hex(out), Hex(CodePoints(U"A\uFEFF")));

    // Three bytes without the finished flag: nothing is consumed.
    StreamConversionRef abc = Decoder(1);
    out.clear();
    used = Step(abc, Bytes{0x41, 0x42, 0x43}, out, false, done);
    ASSERT_TRUE(used);
    // 41 is the start of no mark, yet the decoder waits for more input. The same three bytes give
    // "ABC" once the finished flag is set, so a caller must set it at the end or lose short
    // inputs.
    EXPECT_EQ(used.GetValue(), 0);
    EXPECT_TRUE(out.empty());
}

TEST(UtfText, SecondStreamThroughOneEncoderGetsNoMark)
{
    StreamConversionRef encoder = Encoder(3);
    Result<Bytes> first = ConvertAll<Bytes>(encoder, P);
    // The encoder remembers that the mark is written, and finishing a stream does not reset this.
    // Two files that both need a mark need two encoders.
    Result<Bytes> second = ConvertAll<Bytes>(encoder, P);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Hex(first.GetValue()), Hex(E3));
    EXPECT_EQ(Hex(second.GetValue()), Hex(Tail(E3, 2)));
}

TEST(UtfText, TruncatedUnitsEndWithAnError)
{
    struct Row
    {
        const char* name;
        Bytes input;
        Int32 defaultDecoding;
        CodePoints before;
        const char* message;
    };
    const char* utf16 = "Incomplete UTF-16 code unit at the end of the input.";
    const char* utf32 = "Incomplete UTF-32 code unit at the end of the input.";
    // With the finished flag a mark is recognised even if fewer than four bytes are there: FF FE
    // 41 is the UTF-16 mark and one byte left over. The rows cover each possible remainder, 1 for
    // UTF-16 and 1 to 3 for UTF-32.
    const Row rows[] = {
        {"UTF-16 LE odd", {0xFF, 0xFE, 0x41, 0x00, 0x42}, 0, U"A", utf16},
        {"UTF-16 BE odd", {0xFE, 0xFF, 0x00, 0x41, 0x00}, 0, U"A", utf16},
        {"UTF-16 mark and one byte", {0xFF, 0xFE, 0x41}, 0, U"", utf16},
        {"UTF-16 default odd", {0x41}, 3, U"", utf16},
        {"UTF-32 LE 1 left", {0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}, 0, U"A", utf32},
        {"UTF-32 BE 2 left", {0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00}, 0, U"A", utf32},
        {"UTF-32 LE 3 left", {0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00}, 0, U"", utf32},
    };
    for (const Row& row : rows)
    {
        // Through steps: the valid units come first, then the error; the loop ends.
        StreamConversionRef decoder = Decoder(row.defaultDecoding);
        Bytes source = row.input;
        CodePoints out;
        Error error;
        // The bound stops a decoder that neither fails nor advances. The error is then still
        // unset, and the comparison after the loop reports it.
        for (Int round = 0; round < 16 && !error.IsSet(); ++round)
        {
            Bool done = false;
            Result<Int> used = Step(decoder, source, out, true, done);
            if (!used)
                error = used.GetError();
            else
                source.erase(source.begin(), source.begin() + Bytes::difference_type(used.GetValue()));
            // A truncated input must never be reported as done, neither by the step that delivers
            // the valid units nor by the one that fails.
            ASSERT_FALSE(done) << row.name;
        }
        EXPECT_TRUE(zelvotest::ErrorMatches(error, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.name;
        // For "UTF-16 LE odd" this is the A from 41 00, while the lone 42 must not appear as a
        // character.
        EXPECT_EQ(Hex(out), Hex(row.before)) << row.name;

        // Through a reader: the same code points, then the same error.
        Result<CodePoints> read = ReadThrough<CodePoints>(Decoder(row.defaultDecoding), row.input, 1);
        // ReadThrough returns the error in place of the text collected so far, so the error is
        // what is compared here. Chunks of one byte split every mark and unit.
        ExpectError(read, CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
    }
}

TEST(UtfText, ReadersGiveTheSameResultsInEveryChunkSize)
{
    struct Row
    {
        const char* name;
        Bytes input;
        Int32 defaultDecoding;
        CodePoints expected;
    };
    const Row decodes[] = {
        {"E0", E0, 0, CodePoints{0x8A, 0x37, 0x00, 0x9E, 0xDF}},
        {"E1", E1, 0, P},
        {"E2", E2, 0, P},
        {"E3", E3, 0, P},
        {"E4", E4, 0, P},
        {"E5", E5, 0, P},
        {"ABC", {0x41, 0x42, 0x43}, 1, U"ABC"},
        {"decoding 6", {0xC3, 0xA4}, 6, U"\u00C3\u00A4"},
    };
    // One byte splits everything, three bytes fall out of step with units of two and four, and
    // 4096 delivers each of these short inputs at once.
    for (Int chunk : {Int(1), Int(3), Int(4096)})
    {
        for (const Row& row : decodes)
        {
            Result<CodePoints> text = ReadThrough<CodePoints>(Decoder(row.defaultDecoding), row.input, chunk);
            ASSERT_TRUE(text) << row.name << " chunk " << chunk << ": " << GetErrorMessage(text.GetError());
            EXPECT_EQ(Hex(text.GetValue()), Hex(row.expected)) << row.name << " chunk " << chunk;
        }
        struct EncodeRow
        {
            Int32 encoding;
            Bytes expected;
        };
        const EncodeRow encodes[] = {{0, E0}, {1, E1}, {2, E2}, {3, E3}, {4, E4}, {5, E5}, {6, Tail(E1, 3)}};
        for (const EncodeRow& row : encodes)
        {
            // The chunk counts bytes while the encoder wants whole code points of four bytes, so
            // with chunks of 1 and 3 the reader has to put the elements together before it can
            // convert them.
            Result<Bytes> bytes = ReadThrough<Bytes>(Encoder(row.encoding), BytesOf(P), chunk);
            ASSERT_TRUE(bytes) << row.encoding << " chunk " << chunk;
            EXPECT_EQ(Hex(bytes.GetValue()), Hex(row.expected)) << "encoding " << row.encoding << " chunk " << chunk;
        }
    }
}

TEST(UtfText, LongTextsCrossBatchesAndReads)
{
    // Many batches of 256 and reads of 65536 bytes, with the units of UTF-16 big-endian straddling both.
    CodePoints text;
    // Every third code point lies between U+1F600 and U+1F631, the others are the letters A to Z.
    // In UTF-16 a group of three takes 4 + 2 + 2 = 8 bytes, so the whole text with its mark is
    // 186670 bytes and spans several reads.
    for (Int i = 0; i < 70000; ++i)
        text += char32_t(i % 3 == 0 ? 0x1F600 + i % 50 : 0x41 + i % 26);
    // Encoding 0 is left out because it cannot be reversed: U+1F600 would become the byte 00.
    for (Int32 encoding : {1, 2, 3, 4, 5})
    {
        Result<Bytes> bytes = ReadThrough<Bytes>(Encoder(encoding), BytesOf(text), 0);
        ASSERT_TRUE(bytes) << encoding;
        // Default 0 would read bytes as 8-bit characters, so the round trip succeeds only if the
        // mark written by the encoder is found and selects the decoding.
        Result<CodePoints> back = ReadThrough<CodePoints>(Decoder(0), bytes.GetValue(), 0);
        ASSERT_TRUE(back) << encoding << ": " << GetErrorMessage(back.GetError());
        // Compared as a plain condition, so that a failure prints the encoding and not 70000 code
        // points.
        EXPECT_TRUE(back.GetValue() == text) << "encoding " << encoding;
        // The same in one call each, which works through the buffers piece by piece.
        Result<Bytes> whole = ConvertAll<Bytes>(Encoder(encoding), text);
        ASSERT_TRUE(whole) << encoding;
        EXPECT_TRUE(whole.GetValue() == bytes.GetValue()) << "encoding " << encoding;
        Result<CodePoints> wholeBack = ConvertAll<CodePoints>(Decoder(0), whole.GetValue());
        ASSERT_TRUE(wholeBack) << encoding;
        EXPECT_TRUE(wholeBack.GetValue() == text) << "encoding " << encoding;
    }
}

TEST(UtfText, ObjectsReportTheirOperations)
{
    StreamConversionRef encoder = Encoder(1);
    StreamConversionRef decoder = Decoder(1);
    ASSERT_TRUE(encoder && decoder);
    struct Row
    {
        const StreamConversionRef* conversion;
        Id counterpart;
        const DataTypeImpl* source;
        const DataTypeImpl* destination;
    };
    // The two rows mirror each other: source and destination types change places, and each
    // conversion names the other as its counterpart.
    const Row rows[] = {
        {&encoder, UTFTEXT_DECODER_ID, &GetUtf32CharDataType(), &GetIntegerDataType(INTEGER_TYPE::CHAR)},
        {&decoder, UTFTEXT_ENCODER_ID, &GetIntegerDataType(INTEGER_TYPE::CHAR), &GetUtf32CharDataType()},
    };
    for (const Row& row : rows)
    {
        const StreamConversionRef& conversion = *row.conversion;
        EXPECT_EQ(conversion->GetBatchSize(), 256);
        EXPECT_EQ(conversion->GetBlockSize(), 256);
        EXPECT_TRUE(conversion->GetCounterpart() == row.counterpart);
        // Types are compared by address, so the conversion has to hand out the shared descriptor
        // and not an equal copy of it.
        EXPECT_EQ(conversion->GetSourceType(), row.source);
        EXPECT_EQ(conversion->GetDestinationType(), row.destination);
        EXPECT_FALSE(conversion->SupportInplaceConversion());
        EXPECT_NE(conversion->GetObject(), nullptr);
    }
    // The class does not depend on the settings: encoders for encodings 1 and 3 belong to the same
    // one.
    EXPECT_TRUE(encoder.IsOfSameClass(Encoder(3)));
    EXPECT_FALSE(encoder.IsOfSameClass(decoder));
    EXPECT_STREQ(encoder->GetClass().id, "net.zelvo.class.utftextencoder");
    // The element sizes are in bytes: four for a code point going into the encoder, one for a byte
    // going into the decoder.
    EXPECT_EQ(encoder->GetClass().sourceElementSize, 4);
    EXPECT_EQ(decoder->GetClass().sourceElementSize, 1);
}

TEST(UtfText, CopyingAConversionIsRefused)
{
    for (const Id& id : {UTFTEXT_ENCODER_ID, UTFTEXT_DECODER_ID})
    {
        Result<StreamConversionRef> conversion = CreateStreamConversion(id);
        ASSERT_TRUE(conversion);
        ObjectRef object = ObjectRef::Share(conversion.GetValue()->GetObject());
        // The second reference makes the object shared, so MakeWritable has to clone it and cannot
        // hand back the object itself.
        ObjectRef shared = object;
        // The capture has to exist before the clone is tried, because the message is printed
        // during that call.
        zelvotest::OutputCapture capture;
        Result<void*> clone = ObjectRef::MakeWritable(shared);
        ExpectError(clone, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
        const std::string expected =
            std::string("Component ") +
            (id == UTFTEXT_ENCODER_ID ? "net.zelvo.class.utftextencoder" : "net.zelvo.class.utftextdecoder") +
            " has members, but CopyFrom is not implemented!";
        EXPECT_EQ(capture.LinesWith(expected).size(), 1u) << capture.Text();
        // The failed clone leaves the reference on the original object, so the caller can go on
        // using it.
        EXPECT_TRUE(shared == object);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Registry entries and the self-test set
// ---------------------------------------------------------------------------------------------------------

TEST(UtfTextRegistry, BothFactoriesAreRegisteredAndOnlyTheEncoderIsOne)
{
    const StreamConversionFactory* encoder =
        FindStreamConversionFactory(STREAM_CONVERSION_REGISTRY_ID, UTFTEXT_ENCODER_ID);
    const StreamConversionFactory* decoder =
        FindStreamConversionFactory(STREAM_CONVERSION_REGISTRY_ID, UTFTEXT_DECODER_ID);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    EXPECT_TRUE(GetAttribute(encoder->GetAttributes(), STREAMCONVERSION_ISENCODER, false));
    EXPECT_FALSE(GetAttribute(decoder->GetAttributes(), STREAMCONVERSION_ISENCODER, false));
    // Asking with both defaults tells an absent attribute from a stored false: a stored value
    // would give the same answer twice, while here the answer follows the default.
    EXPECT_TRUE(GetAttribute(decoder->GetAttributes(), STREAMCONVERSION_ISENCODER, true)) << "absent gives the default";
    // The self tests have a registry of their own, so someone listing the conversions does not
    // come across them. TestSet finds the same id there.
    EXPECT_EQ(FindStreamConversionFactory(STREAM_CONVERSION_REGISTRY_ID, UTFTEXT_TEST_ID), nullptr);

    // An encoder made from the empty dictionary has encoding 0 and writes no mark.
    Result<void*> made = Factory::Create(encoder->factory, FactoryArguments());
    ASSERT_TRUE(made);
    // The factory returns an untyped pointer. It is wrapped in a reference at once, so the object
    // is released with it, and the conversion interface is then obtained from the object.
    Result<StreamConversionRef> conversion = StreamConversionFromObject(ObjectRef::Adopt(made.GetValue()));
    ASSERT_TRUE(conversion);
    Result<Bytes> bytes = ConvertAll<Bytes>(conversion.GetValue(), P);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Hex(bytes.GetValue()), Hex(E0));

    ExpectError(CreateStreamConversion(Id::FromLiteral("net.zelvo.streamconversion.none")),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "No stream conversion registered for id net.zelvo.streamconversion.none.");
}

namespace
{

// Gives an empty array if the factory is missing or fails. The callers check for a count of 12
// before they index into it.
CowArrayRef<DataDictionary> TestSet()
{
    const StreamConversionFactory* tests =
        FindStreamConversionFactory(STREAM_CONVERSION_TEST_REGISTRY_ID, UTFTEXT_TEST_ID);
    EXPECT_NE(tests, nullptr);
    if (!tests)
        return CowArrayRef<DataDictionary>();
    Result<void*> made = Factory::Create(tests->factory, FactoryArguments());
    EXPECT_TRUE(made);
    // The cast from the untyped pointer is not checked at run time, so the factory under this id
    // must produce an array of dictionaries and not a conversion object.
    return made ? CowArrayRef<DataDictionary>::Adopt(static_cast<CowArrayObject<DataDictionary>*>(made.GetValue()))
                : CowArrayRef<DataDictionary>();
}

// The count is passed along with the pointer, so zero elements, like the 00 in E0, stay part of
// the string instead of ending it. An attribute that is absent arrives here as an empty array.
template <typename T> std::basic_string<T> Elements(const CowArrayRef<T>& array)
{
    return std::basic_string<T>(array.GetBlock().GetFirst(), size_t(array.GetCount()));
}

// Runs one test dictionary: its chain's conversion over srcdata, compared with comparedata, in one go and
// through a reader.
void RunConversionTest(const DataDictionary& test, Int index)
{
    CowArrayRef<ConversionTestSet> chain = GetAttribute(test, CONVERSIONTEST_CONVERSIONTESTSET, {});
    ASSERT_EQ(chain.GetCount(), 1) << index;
    // The reference points into the block of the chain, which therefore has to stay alive as long
    // as the step is used.
    const ConversionTestSet& step = chain.GetBlock()[0];
    Result<StreamConversionRef> conversion = CreateStreamConversion(step.conversionId, step.settings);
    ASSERT_TRUE(conversion) << index;
    // The direction is read from the conversion itself. It decides which pair of attributes holds
    // the data: UTF-32 source and char result for an encoder, the reverse for a decoder.
    const Bool encoder = conversion.GetValue()->GetSourceType() == &GetUtf32CharDataType();
    if (encoder)
    {
        const CodePoints source = Elements(GetAttribute(test, CONVERSIONTEST_SRCDATA_UTF32, {}));
        const std::string expected = Elements(GetAttribute(test, CONVERSIONTEST_COMPAREDATA_CHAR, {}));
        Result<Bytes> bytes = ConvertAll<Bytes>(conversion.GetValue(), source);
        ASSERT_TRUE(bytes) << index;
        // Going through Bytes turns char into its unsigned value. Where char is signed, 8A would
        // otherwise be negative and be printed as FFFFFF8A.
        EXPECT_EQ(Hex(bytes.GetValue()), Hex(Bytes(expected.begin(), expected.end()))) << "test " << index;
        // The reader run needs a new conversion, because the first one has already written its
        // mark and would leave it out now.
        Result<StreamConversionRef> again = CreateStreamConversion(step.conversionId, step.settings);
        Result<Bytes> read = ReadThrough<Bytes>(again.GetValue(), BytesOf(source), 3);
        ASSERT_TRUE(read) << index;
        EXPECT_EQ(Hex(read.GetValue()), Hex(Bytes(expected.begin(), expected.end()))) << "test " << index;
    }
    else
    {
        const std::string source = Elements(GetAttribute(test, CONVERSIONTEST_SRCDATA_CHAR, {}));
        const CodePoints expected = Elements(GetAttribute(test, CONVERSIONTEST_COMPAREDATA_UTF32, {}));
        Result<CodePoints> text = ConvertAll<CodePoints>(conversion.GetValue(), Bytes(source.begin(), source.end()));
        ASSERT_TRUE(text) << index;
        EXPECT_EQ(Hex(text.GetValue()), Hex(expected)) << "test " << index;
        // The first decoder has already made its decision about the mark, so the bytes are read
        // again through a new one.
        Result<StreamConversionRef> again = CreateStreamConversion(step.conversionId, step.settings);
        Result<CodePoints> read = ReadThrough<CodePoints>(again.GetValue(), Bytes(source.begin(), source.end()), 1);
        ASSERT_TRUE(read) << index;
        EXPECT_EQ(Hex(read.GetValue()), Hex(expected)) << "test " << index;
    }
}

// The parameter is the index of the dictionary, starting at 0.
class UtfTextSelfTest : public ::testing::TestWithParam<Int>
{
};

} // namespace

TEST(UtfTextRegistry, TheTestFactoryYieldsTwelveDictionariesInOrder)
{
    CowArrayRef<DataDictionary> tests = TestSet();
    ASSERT_EQ(tests.GetCount(), 12);
    struct Row
    {
        Id conversion;
        TypedAttribute<Int32> setting;
        Int32 value;
    };
    // Encoders and decoders alternate, and the little-endian encodings 3 and 5 come before their
    // big-endian partners 2 and 4. Every decoder has default 0, so it depends on the mark wherever
    // the data is not 8-bit.
    const Row rows[] = {
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 0}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 1}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 3}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 2}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 5}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
        {UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 4}, {UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0},
    };
    Int previousLine = 0;
    for (Int i = 0; i < 12; ++i)
    {
        const DataDictionary& test = tests.GetBlock()[i];
        // Source location, duplication flag, conversion chain, one source and one compare
        // attribute make five. A dictionary that carried the data for both directions would have
        // more.
        EXPECT_EQ(test.GetCount(), 5) << i;
        const SourceLocation location = GetAttribute(test, CONVERSIONTEST_SOURCELOCATION, SourceLocation{});
        EXPECT_NE(std::string(location.file).find("utftext"), std::string::npos) << i;
        // Strictly rising lines show that the entries keep the order in which they are written in
        // the source. Starting from 0 also demands a line above zero from the first one.
        EXPECT_GT(location.GetLine(), previousLine) << i;
        previousLine = location.GetLine();
        EXPECT_TRUE(GetAttribute(test, CONVERSIONTEST_FORBIDSOURCEDUPLICATION, false)) << i;
        CowArrayRef<ConversionTestSet> chain = GetAttribute(test, CONVERSIONTEST_CONVERSIONTESTSET, {});
        ASSERT_EQ(chain.GetCount(), 1) << i;
        EXPECT_TRUE(chain.GetBlock()[0].conversionId == rows[i].conversion) << i;
        // The default -1 occurs in no row, so a missing setting cannot pass for an expected 0.
        EXPECT_EQ(GetAttribute(chain.GetBlock()[0].settings, rows[i].setting, Int32(-1)), rows[i].value) << i;
        const Bool encoder = rows[i].conversion == UTFTEXT_ENCODER_ID;
        // Exactly one of the two source attributes holds data, and which one depends on the
        // direction.
        EXPECT_EQ(GetAttribute(test, CONVERSIONTEST_SRCDATA_UTF32, {}).GetCount() > 0, encoder) << i;
        EXPECT_EQ(GetAttribute(test, CONVERSIONTEST_SRCDATA_CHAR, {}).GetCount() > 0, !encoder) << i;
    }
}

TEST_P(UtfTextSelfTest, Passes)
{
    CowArrayRef<DataDictionary> tests = TestSet();
    // Checked before the index is used, as TestSet may return an empty array.
    ASSERT_EQ(tests.GetCount(), 12);
    // The messages count from 1, so index 0 is reported as test 1.
    RunConversionTest(tests.GetBlock()[GetParam()], GetParam() + 1);
}

// The end of the range is excluded, giving the indexes 0 to 11. It has to follow the number of
// dictionaries: a new one would otherwise never be run. The casts make Range yield the parameter
// type of the fixture.
INSTANTIATE_TEST_SUITE_P(Twelve, UtfTextSelfTest, ::testing::Range(Int(0), Int(12)));

// ---------------------------------------------------------------------------------------------------------
// Typed attribute access and pair arrays
// ---------------------------------------------------------------------------------------------------------

TEST(UtfTextAttributes, GetGivesTheDefaultUntilSet)
{
    DataDictionary settings;
    EXPECT_EQ(GetAttribute(settings, UTFTEXT_ENCODING, Int32(7)), 7);
    ASSERT_TRUE(SetAttribute(settings, UTFTEXT_ENCODING, Int32(3)));
    EXPECT_EQ(GetAttribute(settings, UTFTEXT_ENCODING, Int32(7)), 3);
    // Another attribute, and a value of another type under the attribute, give the default.
    EXPECT_EQ(GetAttribute(settings, UTFTEXT_DEFAULT_DECODING, Int32(9)), 9);
    DataDictionary wrong;
    // A handle that stores a Bool under the attribute otherwise read as Int32. The entry exists,
    // but its type does not match, so the lookup gives the default and does not reinterpret the
    // value.
    ASSERT_TRUE(SetAttribute(wrong, TypedAttribute<Bool>{&g_attributeUtfTextEncoding}, true));
    EXPECT_EQ(GetAttribute(wrong, UTFTEXT_ENCODING, Int32(7)), 7);
    // The empty dictionary of the kernel is empty.
    EXPECT_EQ(GetAttribute(GetEmptyDataDictionary(), UTFTEXT_ENCODING, Int32(4)), 4);
}

TEST(UtfTextAttributes, TypedSettersReplaceOrKeepTheType)
{
    Data data;
    ASSERT_TRUE(SetDataValue<Bool>(data, true));
    EXPECT_EQ(data.GetType().GetPointer(), &GetBoolDataType());
    ASSERT_TRUE(SetDataValue<Int32>(data, 5));
    const DataTypeImpl* int32 = data.GetType().GetPointer();
    EXPECT_EQ(int32, &GetIntegerDataType(INTEGER_TYPE::INT32));
    EXPECT_EQ(*static_cast<const Int32*>(data.GetValueAddress()), 5);
    // Setting a value of the same type again changes the value and keeps the type.
    ASSERT_TRUE(SetDataValue<Int32>(data, 6));
    EXPECT_EQ(data.GetType().GetPointer(), int32);
    EXPECT_EQ(*static_cast<const Int32*>(data.GetValueAddress()), 6);

    // A source location lives in a heap block that the next one overwrites.
    ASSERT_TRUE(SetDataValue<SourceLocation>(data, SourceLocation{"a.cpp", 3, nullptr}));
    const void* block = data.GetValueAddress();
    ASSERT_TRUE(SetDataValue<SourceLocation>(data, SourceLocation{"b.cpp", 4, nullptr}));
    // The same address means that the block was reused and not allocated anew. A pointer to the
    // value therefore sees the new content after the next set.
    EXPECT_EQ(data.GetValueAddress(), block);
    EXPECT_STREQ(static_cast<const SourceLocation*>(block)->file, "b.cpp");

    // An array reference is moved in; a replaced one is released.
    Result<CowArrayRef<Char>> first = CowArrayRef<Char>::Create();
    Result<CowArrayRef<Char>> second = CowArrayRef<Char>::Create();
    ASSERT_TRUE(first && second);
    // A second reference to the first array. Once the original is moved into the data, whether
    // this one is shared tells if the data still holds the array.
    CowArrayRef<Char> watch = first.GetValue();
    ASSERT_TRUE(SetDataValue(data, std::move(first.GetValue())));
    EXPECT_TRUE(watch.IsShared());
    ASSERT_TRUE(SetDataValue(data, std::move(second.GetValue())));
    // Replacing the value gave back the reference of the data, so only this one is left.
    EXPECT_FALSE(watch.IsShared());
    DestructData(data);
    EXPECT_TRUE(data.IsEmpty());
}

TEST(UtfTextAttributes, AMissingTypeLeavesTheDataAlone)
{
    Data data;
    ASSERT_TRUE(SetDataValue<Bool>(data, true));
    const Int32 value = 5;
    // The type pointer is null, as for a type that is not registered, and the id serves to name it
    // in the error.
    Result<void> set = PrivateSetPlainDataValue(data, nullptr, Id::FromLiteral("int32"), &value);
    ASSERT_FALSE(set);
    EXPECT_TRUE(IsUnregisteredDataTypeError(set.GetError()));
    EXPECT_STREQ(GetErrorMessage(set.GetError()), "No datatype registered for id int32.");
    // The old Bool is still there with its type and value, so the type is checked before the
    // previous content is destroyed.
    EXPECT_EQ(data.GetType().GetPointer(), &GetBoolDataType());
    EXPECT_TRUE(*static_cast<const Bool*>(data.GetValueAddress()));
    Data empty;
    ExpectError(PrivateSetPlainDataValue(empty, nullptr, Id::FromLiteral("int32"), &value),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(UtfTextAttributes, AppendSpaceGrowsPairArraysByTheArrayRule)
{
    struct Row
    {
        Int filled;
        Int added;
        Int capacity;
    };
    // Capacities for the growth: 0 + 1 gives 16, 16 + 1 no longer fits and gives 32, and 0 + 20
    // goes to 32 at once. 3 + 1 fits into the room already reserved, so nothing grows there.
    const Row rows[] = {{0, 1, 16}, {16, 1, 32}, {3, 1, 16}, {0, 20, 32}};
    for (const Row& row : rows)
    {
        BaseArray<IdRefPair> pairs;
        if (row.filled > 0)
        {
            ASSERT_TRUE(pairs.AppendSpace(row.filled));
            // AppendSpace only reserves raw memory, so the pairs are constructed in place first
            // and the count is raised afterwards.
            for (Int i = 0; i < row.filled; ++i)
                new (pairs.GetFirst() + i) IdRefPair();
            pairs.PrivateSetCount(row.filled);
        }
        const Int before = pairs.GetCapacity();
        IdRefPair* slot = pairs.AppendSpace(row.added);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot, pairs.GetFirst() + row.filled);
        // Reserving does not change the count. The new slots belong to the array only once the
        // caller has filled them and set the count.
        EXPECT_EQ(pairs.GetCount(), row.filled);
        EXPECT_EQ(pairs.GetCapacity(), row.filled + row.added <= before ? before : row.capacity)
            << row.filled << " + " << row.added;
    }
}

TEST(UtfTextAttributes, PairArraysReleaseAndMove)
{
    DataDictionary settings = Settings(UTFTEXT_ENCODING, 1);
    Id owned = {};
    ASSERT_TRUE(Id::Init(owned, "net.zelvo.streamconversion.owned", -1, true));
    IdRefPair pairs[4];
    pairs[0].conversionId = UTFTEXT_ENCODER_ID;
    pairs[0].settings = settings;
    pairs[1].conversionId = owned;
    pairs[1].settings = settings;
    EXPECT_TRUE(settings.IsShared());
    // Moving up by two, overlapping: backwards, each source cleared.
    MoveIdRefPairs(pairs, pairs + 2, 2);
    // The arguments are source, destination and count. With A and B for the two pairs, the slots
    // go from A, B, empty, empty to empty, empty, A, B.
    EXPECT_TRUE(pairs[0].conversionId.IsEmpty() && pairs[1].conversionId.IsEmpty());
    EXPECT_TRUE(pairs[2].conversionId == UTFTEXT_ENCODER_ID);
    EXPECT_TRUE(pairs[3].conversionId == owned);
    // Still the same record: the move passes the reference on and does not copy the dictionary.
    EXPECT_TRUE(pairs[3].settings.IsSameRecord(settings));
    // Down by one, overlapping: forwards.
    MoveIdRefPairs(pairs + 2, pairs + 1, 2);
    // Now the slots are empty, A, B, empty. Slot 2 is both source and destination, so A has to
    // leave it before B moves in; the other order would overwrite A.
    EXPECT_TRUE(pairs[1].conversionId == UTFTEXT_ENCODER_ID);
    EXPECT_TRUE(pairs[2].conversionId == owned);
    EXPECT_TRUE(pairs[3].conversionId.IsEmpty());
    // Covers all four slots, including the empty ones at both ends, which must be accepted.
    ReleaseIdRefPairArray(pairs, 4);
    for (const IdRefPair& pair : pairs)
    {
        EXPECT_TRUE(pair.conversionId.IsEmpty());
        EXPECT_TRUE(pair.settings.IsEmpty());
    }
    // No longer shared means that every reference taken by the pairs was given back, with none
    // lost or doubled during the two moves.
    EXPECT_FALSE(settings.IsShared());

    // Two entries share the record and the third is empty, which the release has to tolerate as
    // well.
    DataDictionary dictionaries[3] = {settings, settings, DataDictionary()};
    EXPECT_TRUE(settings.IsShared());
    ReleaseDataDictionaryArray(dictionaries, 3);
    EXPECT_FALSE(settings.IsShared());
    EXPECT_TRUE(dictionaries[0].IsEmpty());
}

TEST(UtfTextAttributes, DictionaryObjectsCarryByteValues)
{
    Result<DataDictionaryObjectRef> object = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(object);
    EXPECT_FALSE(GetAttribute(object.GetValue(), STREAMCONVERSION_ISENCODER, false));
    ASSERT_TRUE(SetAttribute(object.GetValue(), STREAMCONVERSION_ISENCODER, true));
    EXPECT_TRUE(GetAttribute(object.GetValue(), STREAMCONVERSION_ISENCODER, false));
    Data byte;
    ASSERT_TRUE(SetByteValue(byte, GetBoolDataType(), 1));
    EXPECT_EQ(byte.GetType().GetPointer(), &GetBoolDataType());
    // A code point takes four bytes, so a setter for values of a single byte has to refuse the
    // type.
    ExpectError(SetByteValue(byte, GetUtf32CharDataType(), 1), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // An empty reference has no object to write to, and this comes back as an error.
    ExpectError(SetAttribute(DataDictionaryObjectRef(), STREAMCONVERSION_ISENCODER, true), CORE_ERROR::NULLPTR,
                nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------------------------------------

TEST(UtfText, ReadUtfFileHonoursTheMarkAndClosesWhatItOpened)
{
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X in
    // place.
    char folder[] = "/tmp/utftextXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct Row
    {
        const char* name;
        Bytes bytes;
        CodePoints expected;
    };
    // The first file has no mark and still gives P, so files without one are read as UTF-8 here,
    // unlike with a decoder whose default is 0.
    const Row rows[] = {
        {"utf8.txt", Tail(E1, 3), P},
        {"utf16.txt", E3, P},
        {"mark.txt", E1, P},
        {"empty.txt", {}, U""},
    };
    for (const Row& row : rows)
    {
        const std::string path = std::string(folder) + "/" + row.name;
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // An empty vector may have a null data pointer, which must not go to fwrite. The file is
        // still created, with no content.
        if (!row.bytes.empty())
            std::fwrite(row.bytes.data(), 1, row.bytes.size(), file);
        // Closing flushes the buffered bytes, which have to be in the file before it is read
        // below.
        std::fclose(file);
        Result<Url> url = zelvotest::FileUrl(path.c_str());
        ASSERT_TRUE(url);
        UrlOrInputStream input(url.GetValue());
        BaseArray<Utf32Char> text;
        // The character already in the array has to survive, which shows that the text is appended
        // and does not replace the content.
        ASSERT_TRUE(text.Append(U'>'));
        Result<void> read = ReadUtfFile(input, text);
        ASSERT_TRUE(read) << row.name << ": " << GetErrorMessage(read.GetError());
        EXPECT_EQ(Hex(CodePoints(text.GetFirst(), size_t(text.GetCount()))), Hex(U">" + row.expected)) << row.name;
        EXPECT_TRUE(input.HasStream());
        // Each file is removed in its round, because rmdir at the end works only on an empty
        // folder.
        std::remove(path.c_str());
    }
    // A stream of the caller stays open.
    zelvotest::MemoryInput stream(E2.data(), Int(E2.size()));
    UrlOrInputStream input(stream.Ref());
    BaseArray<Utf32Char> text;
    ASSERT_TRUE(ReadUtfFile(input, text));
    EXPECT_EQ(Hex(CodePoints(text.GetFirst(), size_t(text.GetCount()))), Hex(P));
    EXPECT_FALSE(stream.IsClosed());
    // A missing file is the opening error.
    Result<Url> missing = zelvotest::FileUrl((std::string(folder) + "/missing.txt").c_str());
    UrlOrInputStream nothing(missing.GetValue());
    // Only the start of the message is compared, so further details behind it do not matter.
    ExpectErrorStart(ReadUtfFile(nothing, text), "Couldn't open file.");
    rmdir(folder);
}
