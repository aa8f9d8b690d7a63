// Allocation-failure sweep of the UTF text encoder and decoder: a 4 KB text of mixed widths through encodings 1 to
// 5 with their byte-order marks and back, each through a reader over a stream. A run fails with out of memory or
// gives back the very text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelvo/datadictionary.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace
{

class UtfTextSweep : public zelvotest::StartedSweepTest
{
};

using Bytes = std::vector<UChar>;

// Everything a reader of the conversion makes of the bytes, read from a memory stream in chunks of 256.
template <typename OUT> Result<OUT> ReadThrough(const StreamConversionRef& conversion, const Bytes& bytes)
{
    zelvotest::MemoryInput stream(bytes.data(), Int(bytes.size()), 256);
    if (!stream.Ref())
        return stream.GetError();
    Result<StreamConversionReader> reader = conversion->ConvertToReader(stream);
    if (!reader)
        return reader.GetError();
    OUT out;
    for (;;)
    {
        typename OUT::value_type buffer[97];
        Result<Int> read = reader.GetValue().Read(buffer, 97);
        if (!read)
            return read.GetError();
        if (read.GetValue() == 0)
            return out;
        out.insert(out.end(), buffer, buffer + read.GetValue());
    }
}

Result<StreamConversionRef> Make(const Id& id, TypedAttribute<Int32> attribute, Int32 value)
{
    DataDictionary settings;
    Result<void> set = SetAttribute(settings, attribute, value);
    if (!set)
        return set.GetError();
    return CreateStreamConversion(id, settings);
}

// Encodes the text in the encoding and decodes it again (the decoder reads the mark).
Result<std::u32string> RoundTrip(const std::u32string& text, Int32 encoding)
{
    Result<StreamConversionRef> encoder = Make(UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, encoding);
    if (!encoder)
        return encoder.GetError();
    Bytes input(text.size() * 4);
    std::memcpy(input.data(), text.data(), input.size());
    Result<Bytes> bytes = ReadThrough<Bytes>(encoder.GetValue(), input);
    if (!bytes)
        return bytes.GetError();
    Result<StreamConversionRef> decoder = Make(UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0);
    if (!decoder)
        return decoder.GetError();
    return ReadThrough<std::u32string>(decoder.GetValue(), bytes.GetValue());
}

} // namespace

TEST_F(UtfTextSweep, FourKilobytesThroughEveryEncoding)
{
    std::u32string text;
    for (Int i = 0; text.size() < 1024; ++i)
        text += char32_t(i % 5 == 0 ? 0x1F600 + i % 50 : i % 7 == 0 ? 0x20AC : i % 3 == 0 ? 0xE9 : 0x41 + i % 26);
    for (Int32 encoding : {1, 2, 3, 4, 5})
    {
        ASSERT_TRUE(RoundTrip(text, encoding)) << encoding;
        Sweep("UTF text encoding " + std::to_string(encoding), [&](SweepRun& run)
        {
            run.Start();
            Result<std::u32string> back = RoundTrip(text, encoding);
            if (run.Outcome(back))
                run.Check(back.GetValue() == text, "another text came back");
        });
    }
}
