// What the UTF text conversions cost on 1 MB of text: the decoder and the encoder for UTF-8 (ASCII and CJK),
// UTF-16 and UTF-32 in both byte orders, through one ConvertImpl call and through a reader over a memory
// stream, beside std::wstring_convert with codecvt_utf8<char32_t> and codecvt_utf16<char32_t> (both byte
// orders); the UTF-32 forms beside a plain copy loop, the floor (the standard library has no UTF-32 codecvt).
#include <codecvt>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/arrayinterface.h"
#include "zelvo/iostream.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"

using namespace zelvo;

namespace
{

// Builds one sample text per encoding form on first use, then times decoding and encoding it in
// three ways each. The form number passed as the benchmark argument ties everything together: it
// picks the sample, the encoding number, the label and the standard converter. GetSamples has to
// run before a benchmark creates a converter, because building the samples also starts the object
// system. Converters are created inside the timed loops, so their set-up is part of each figure,
// while the samples and the read buffers are made outside.
constexpr size_t TEXT_BYTES = 1 << 20;

// The values index ENCODING, FORM_NAMES and Samples::forms, so all four must keep the same order.
// The order also carries meaning: comparisons such as form < UTF16_LE and form < UTF32_LE select
// the UTF-8, UTF-16 and UTF-32 groups.
enum FORM
{
    UTF8_ASCII = 0,
    UTF8_CJK = 1,
    UTF16_LE = 2,
    UTF16_BE = 3,
    UTF32_LE = 4,
    UTF32_BE = 5,
};

// The encoding number of each form.
constexpr Int32 ENCODING[] = {1, 1, 3, 2, 5, 4};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using ConvertUtf8 = std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t>;
using ConvertUtf16BE = std::wstring_convert<std::codecvt_utf16<char32_t>, char32_t>;
using ConvertUtf16LE = std::wstring_convert<std::codecvt_utf16<char32_t, 0x10FFFF, std::little_endian>, char32_t>;
#pragma GCC diagnostic pop

struct Sample
{
    std::u32string text; // the code points
    std::string bytes;   // their encoded form, with the byte-order mark
    std::string bare;    // the same without the mark (what the standard converters read and write)
};

// The constructor fills all six forms, encoding each text with the library's own encoder, so the
// decoders read what the encoders wrote.
struct Samples
{
    Bool started = false;
    Sample forms[6];

    Samples()
    {
        // Comes first because Encode, called in the loop below, creates converter objects.
        started = StartObjectSystem();
        const std::u32string ascii = U"The quick brown fox jumps over the lazy dog. ";
        const std::u32string cjk = U"\u4E2D\u6587\u5B57\u7B26\u6D4B\u8BD5\u3002\u65E5\u672C\u8A9E\u306E\u6587\u7AE0";
        for (int form = 0; form < 6; ++form)
        {
            const std::u32string& fragment = form == UTF8_ASCII ? ascii : cjk;
            std::u32string text;
            // Counts 1 byte per ASCII code point and 3 per CJK one. The 13-character CJK fragment
            // is added 26887 times, giving 349531 code points and 1048593 bytes of UTF-8. UTF-16
            // uses the same factor of 3 but stores these characters in 2 bytes, so its samples
            // hold only 699062 bytes without the mark.
            while (text.size() * (form == UTF8_ASCII ? 1 : 3) < TEXT_BYTES && form < UTF32_LE)
                text += fragment;
            // At 4 bytes per code point the UTF-32 forms stop at 262145 code points, or 1048580
            // bytes.
            while (text.size() * 4 < TEXT_BYTES && form >= UTF32_LE)
                text += fragment;
            forms[form].text = text;
            forms[form].bytes = Encode(ENCODING[form], text);
            // The byte-order mark takes 3 bytes in UTF-8, 2 in UTF-16 and 4 in UTF-32.
            const size_t mark = form < UTF16_LE ? 3 : form < UTF32_LE ? 2 : 4;
            // If Encode returned an empty string, substr throws std::out_of_range here, since the
            // start lies past the end.
            forms[form].bare = forms[form].bytes.substr(mark);
        }
    }

    // Converts the whole text in one ConvertImpl call and returns the encoded bytes, or an empty
    // string if no encoder could be created.
    static std::string Encode(Int32 encoding, const std::u32string& text)
    {
        DataDictionary settings;
        static_cast<void>(SetAttribute(settings, UTFTEXT_ENCODING, encoding));
        Result<StreamConversionRef> encoder = CreateUtfTextEncoder(settings);
        if (!encoder)
            return std::string();
        BaseArray<Char> bytes;
        BaseArrayInterface destination(bytes);
        Bool done = false;
        static_cast<void>(encoder.GetValue()->ConvertImpl(text.data(), Int(text.size()), destination,
                                                          STRING_CONVERSION_OPTION, true, done));
        // The length is passed explicitly because UTF-32 output contains zero bytes: U+4E2D in
        // little-endian is 2D 4E 00 00.
        return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
    }
};

// The local static is built by the first call and shared afterwards. The benchmarks call this
// before their timed loop, so the building is not measured.
const Samples& GetSamples()
{
    static Samples samples;
    return samples;
}

const char* const FORM_NAMES[] = {"utf8_ascii", "utf8_cjk", "utf16le", "utf16be", "utf32le", "utf32be"};

// Called after the timed loop, when the iteration count is final. The size is that of the encoded
// form in both directions, so decoding and encoding rates can be compared.
void Label(benchmark::State& state, int form, size_t bytes)
{
    state.SetLabel(FORM_NAMES[form]);
    state.SetBytesProcessed(Int64(state.iterations()) * Int64(bytes));
}

// All the converter puts out when read over a memory stream of size bytes, in buffer-sized reads; the units read.
template <typename UNIT>
Int ReadThrough(StreamConversionRef& converter, const void* bytes, Int size, std::vector<UNIT>& buffer)
{
    Result<InputStreamRef> stream =
        CreateBlockInputStream(Block<const Char>(static_cast<const Char*>(bytes), size), false);
    if (!stream)
        return 0;
    Result<StreamConversionReader> reader = converter->ConvertToReader(stream.GetValue());
    Int total = 0;
    for (;;)
    {
        // The count is in units, not bytes: the decoder benchmark asks for 4096 characters at a
        // time, the encoder benchmark for 16384 bytes.
        Result<Int> read = reader.GetValue().Read(buffer.data(), Int(buffer.size()));
        // A read of 0 marks the end; an error also stops the loop, and the total so far is
        // returned.
        if (!read || read.GetValue() == 0)
            break;
        total += read.GetValue();
    }
    return total;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// What work(converter) gives with the standard converter of a UTF-8 or UTF-16 form (a fresh one, as a caller
// makes it).
template <typename WORK> auto WithStdConverter(int form, WORK work)
{
    // The converters are different types, so work must accept any of them, as the generic lambdas
    // of the callers do. UTF-32 forms must not be passed: they would fall through to the UTF-16
    // big-endian converter.
    if (form <= UTF8_CJK)
    {
        ConvertUtf8 converter;
        return work(converter);
    }
    if (form == UTF16_LE)
    {
        ConvertUtf16LE converter;
        return work(converter);
    }
    ConvertUtf16BE converter;
    return work(converter);
}
#pragma GCC diagnostic pop

// The floor of the UTF-32 forms: the units copied, and swapped for big-endian.
void CopyUtf32(char32_t* to, const void* from, size_t count, Bool swap)
{
    // memcpy lets the source be plain bytes with no char32_t alignment, as in the encoded samples.
    std::memcpy(to, from, count * 4);
    if (swap)
    {
        // Swapped in place after the copy: 0x00004E2D becomes 0x2D4E0000. The same swap serves
        // both directions.
        for (size_t i = 0; i < count; ++i)
            to[i] = __builtin_bswap32(to[i]);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------------------

void BM_DecodeConvertImpl(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    BaseArray<Utf32Char> text;
    for (auto _ : state)
    {
        // One decoder per stream: the mark is detected once per object.
        Result<StreamConversionRef> decoder = CreateUtfTextDecoder();
        text.Flush();
        BaseArrayInterface destination(text);
        const Char* bytes = sample.bytes.data();
        Int left = Int(sample.bytes.size());
        Bool done = false;
        // A call may use only part of the input, so the pointer and the remaining count move on by
        // what it reports until done is set. An error leaves the loop early.
        while (!done)
        {
            Result<Int> used =
                decoder.GetValue()->ConvertImpl(bytes, left, destination, STRING_CONVERSION_OPTION, true, done);
            if (!used)
                break;
            bytes += used.GetValue();
            left -= used.GetValue();
        }
        benchmark::DoNotOptimize(text.GetFirst());
    }
    Label(state, form, sample.bytes.size());
}

void BM_DecodeReader(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    // Allocated once, outside the timed loop.
    std::vector<Utf32Char> buffer(4096);
    for (auto _ : state)
    {
        Result<StreamConversionRef> decoder = CreateUtfTextDecoder();
        Int total = ReadThrough(decoder.GetValue(), sample.bytes.data(), Int(sample.bytes.size()), buffer);
        benchmark::DoNotOptimize(total);
    }
    Label(state, form, sample.bytes.size());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Reads the bytes without the mark, because these converters, made without consume_header, would
// return it as a leading U+FEFF.
void BM_DecodeStd(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    for (auto _ : state)
    {
        // A new string each time, so its allocation is part of the measured cost.
        std::u32string text;
        if (form < UTF32_LE)
            text = WithStdConverter(form, [&](auto& converter) { return converter.from_bytes(sample.bare); });
        else
        {
            text.resize(sample.bare.size() / 4);
            CopyUtf32(text.data(), sample.bare.data(), text.size(), form == UTF32_BE);
        }
        benchmark::DoNotOptimize(text.data());
    }
    Label(state, form, sample.bare.size());
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------------------

void BM_EncodeConvertImpl(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    DataDictionary settings;
    static_cast<void>(SetAttribute(settings, UTFTEXT_ENCODING, ENCODING[form]));
    BaseArray<Char> bytes;
    for (auto _ : state)
    {
        Result<StreamConversionRef> encoder = CreateUtfTextEncoder(settings);
        bytes.Flush();
        BaseArrayInterface destination(bytes);
        Bool done = false;
        static_cast<void>(encoder.GetValue()->ConvertImpl(sample.text.data(), Int(sample.text.size()), destination,
                                                          STRING_CONVERSION_OPTION, true, done));
        benchmark::DoNotOptimize(bytes.GetFirst());
    }
    // CJK in UTF-8 counts as 1048596 bytes with the mark, not the 1398124 bytes of its UTF-32
    // source.
    Label(state, form, sample.bytes.size());
}

void BM_EncodeReader(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    DataDictionary settings;
    static_cast<void>(SetAttribute(settings, UTFTEXT_ENCODING, ENCODING[form]));
    std::vector<UChar> buffer(16384);
    for (auto _ : state)
    {
        Result<StreamConversionRef> encoder = CreateUtfTextEncoder(settings);
        // The stream works in bytes, hence 4 per code point, whereas ConvertImpl takes a count of
        // code points.
        Int total = ReadThrough(encoder.GetValue(), sample.text.data(), Int(sample.text.size() * 4), buffer);
        benchmark::DoNotOptimize(total);
    }
    Label(state, form, sample.bytes.size());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_EncodeStd(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    for (auto _ : state)
    {
        std::string bytes;
        if (form < UTF32_LE)
            bytes = WithStdConverter(form, [&](auto& converter) { return converter.to_bytes(sample.text); });
        else
        {
            bytes.resize(sample.text.size() * 4);
            CopyUtf32(reinterpret_cast<char32_t*>(bytes.data()), sample.text.data(), sample.text.size(),
                      form == UTF32_BE);
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    // The output here has no mark, so the size without it is counted.
    Label(state, form, sample.bare.size());
}
#pragma GCC diagnostic pop

// Adds one run per form; the benchmarks read the number back with state.range(0).
void Forms(benchmark::internal::Benchmark* benchmark)
{
    for (int form = 0; form < 6; ++form)
        benchmark->Arg(form);
}

} // namespace

BENCHMARK(BM_DecodeConvertImpl)->Apply(Forms);
BENCHMARK(BM_DecodeReader)->Apply(Forms);
BENCHMARK(BM_DecodeStd)->Apply(Forms);
BENCHMARK(BM_EncodeConvertImpl)->Apply(Forms);
BENCHMARK(BM_EncodeReader)->Apply(Forms);
BENCHMARK(BM_EncodeStd)->Apply(Forms);
