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
#include "zelvo/earlyio.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"

using namespace zelvo;

namespace
{

constexpr size_t TEXT_BYTES = 1 << 20;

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

struct Samples
{
    Bool started = false;
    Sample forms[6];

    Samples()
    {
        started = StartObjectSystem();
        const std::u32string ascii = U"The quick brown fox jumps over the lazy dog. ";
        const std::u32string cjk = U"\u4E2D\u6587\u5B57\u7B26\u6D4B\u8BD5\u3002\u65E5\u672C\u8A9E\u306E\u6587\u7AE0";
        for (int form = 0; form < 6; ++form)
        {
            const std::u32string& fragment = form == UTF8_ASCII ? ascii : cjk;
            std::u32string text;
            while (text.size() * (form == UTF8_ASCII ? 1 : 3) < TEXT_BYTES && form < UTF32_LE)
                text += fragment;
            while (text.size() * 4 < TEXT_BYTES && form >= UTF32_LE)
                text += fragment;
            forms[form].text = text;
            forms[form].bytes = Encode(ENCODING[form], text);
            const size_t mark = form < UTF16_LE ? 3 : form < UTF32_LE ? 2 : 4;
            forms[form].bare = forms[form].bytes.substr(mark);
        }
    }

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
        return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
    }
};

const Samples& GetSamples()
{
    static Samples samples;
    return samples;
}

const char* const FORM_NAMES[] = {"utf8_ascii", "utf8_cjk", "utf16le", "utf16be", "utf32le", "utf32be"};

void Label(benchmark::State& state, int form, size_t bytes)
{
    state.SetLabel(FORM_NAMES[form]);
    state.SetBytesProcessed(Int64(state.iterations()) * Int64(bytes));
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
    std::vector<Utf32Char> buffer(4096);
    for (auto _ : state)
    {
        Result<StreamConversionRef> decoder = CreateUtfTextDecoder();
        MemoryInputStream stream(sample.bytes.data(), Int(sample.bytes.size()));
        Result<StreamConversionReader> reader = decoder.GetValue()->ConvertToReader(stream);
        Int total = 0;
        for (;;)
        {
            Result<Int> read = reader.GetValue().Read(buffer.data(), Int(buffer.size()));
            if (!read || read.GetValue() == 0)
                break;
            total += read.GetValue();
        }
        benchmark::DoNotOptimize(total);
    }
    Label(state, form, sample.bytes.size());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_DecodeStd(benchmark::State& state)
{
    const int form = int(state.range(0));
    const Sample& sample = GetSamples().forms[form];
    for (auto _ : state)
    {
        std::u32string text;
        if (form <= UTF8_CJK)
            text = ConvertUtf8().from_bytes(sample.bare);
        else if (form == UTF16_LE)
            text = ConvertUtf16LE().from_bytes(sample.bare);
        else if (form == UTF16_BE)
            text = ConvertUtf16BE().from_bytes(sample.bare);
        else
        {
            // The floor: the units copied (and swapped for big-endian).
            text.resize(sample.bare.size() / 4);
            std::memcpy(text.data(), sample.bare.data(), text.size() * 4);
            if (form == UTF32_BE)
                for (char32_t& c : text)
                    c = __builtin_bswap32(c);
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
        MemoryInputStream stream(sample.text.data(), Int(sample.text.size() * 4));
        Result<StreamConversionReader> reader = encoder.GetValue()->ConvertToReader(stream);
        Int total = 0;
        for (;;)
        {
            Result<Int> read = reader.GetValue().Read(buffer.data(), Int(buffer.size()));
            if (!read || read.GetValue() == 0)
                break;
            total += read.GetValue();
        }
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
        if (form <= UTF8_CJK)
            bytes = ConvertUtf8().to_bytes(sample.text);
        else if (form == UTF16_LE)
            bytes = ConvertUtf16LE().to_bytes(sample.text);
        else if (form == UTF16_BE)
            bytes = ConvertUtf16BE().to_bytes(sample.text);
        else
        {
            bytes.resize(sample.text.size() * 4);
            std::memcpy(bytes.data(), sample.text.data(), bytes.size());
            if (form == UTF32_BE)
            {
                auto* units = reinterpret_cast<char32_t*>(bytes.data());
                for (size_t i = 0; i < sample.text.size(); ++i)
                    units[i] = __builtin_bswap32(units[i]);
            }
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    Label(state, form, sample.bare.size());
}
#pragma GCC diagnostic pop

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
