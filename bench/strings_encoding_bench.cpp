// What moving text in and out of a zelvo::String costs: SetCString with the UTF-8 decoding and GetCString
// with the UTF-8 encoding on ASCII, Latin-1-heavy, CJK and emoji text of about 1 KB and 64 KB, and the stream
// decoder's ConvertImpl into an array of code points on the same texts, beside
// std::wstring_convert with codecvt_utf8<char32_t> and codecvt_utf8_utf16<char16_t>, ICU's u_strFromUTF8 when the
// build finds ICU (and memcpy, the floor for 7-bit text); SetUtf16 and GetUtf16 beside a std::u16string copy.
#include <codecvt>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#if ZELVO_BENCH_WITH_ICU
#include <unicode/ustring.h>
#endif

#include "zelvo/arrayinterface.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"

using namespace zelvo;

namespace
{

enum TEXT_KIND
{
    ASCII = 0,
    LATIN1 = 1,
    CJK = 2,
    EMOJI = 3,
};

const char* const KIND_NAMES[] = {"ascii", "latin1", "cjk", "emoji"};

// The code points of a text of the kind whose UTF-8 form has about bytes bytes.
std::u32string MakeText(int kind, size_t bytes)
{
    static const std::u32string fragments[] = {
        U"The quick brown fox jumps over the lazy dog. ",
        U"\u00C0 l'\u00E9t\u00E9, na\u00EFve fa\u00E7ade \u00FCber Stra\u00DFe \u00E5\u00F8\u00E6 ",
        U"\u4E2D\u6587\u5B57\u7B26\u6D4B\u8BD5\u3002\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3001",
        U"\U0001F600\U0001F680\U0001F44D\U0001F389 ok \U0001F4A1\U0001F30D ",
    };
    std::u32string text;
    size_t size = 0;
    const std::u32string& fragment = fragments[kind];
    for (size_t i = 0; size < bytes; i = (i + 1) % fragment.size())
    {
        char32_t c = fragment[i];
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        text += c;
    }
    return text;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Convert32 = std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t>;
using Convert16 = std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>;
#pragma GCC diagnostic pop

struct Sample
{
    std::u32string text;
    std::string utf8;
    std::u16string utf16;
    String string;
};

const Sample& GetSample(int kind, size_t bytes)
{
    static Sample samples[4][2];
    Sample& sample = samples[kind][bytes > 1024 ? 1 : 0];
    if (sample.utf8.empty())
    {
        sample.text = MakeText(kind, bytes);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        sample.utf8 = Convert32().to_bytes(sample.text);
        sample.utf16 = Convert16().from_bytes(sample.utf8);
#pragma GCC diagnostic pop
        (void)sample.string.SetUtf32(sample.text.data(), Int(sample.text.size())).IsOk();
    }
    return sample;
}

// The sample of the benchmark's arguments: kind, bytes.
const Sample& SampleOf(const benchmark::State& state)
{
    return GetSample(int(state.range(0)), size_t(state.range(1)));
}

// Runs round() once a timed round over the sample, then labels the run with the kind and the sample's UTF-8 bytes.
template <typename ROUND> void Rounds(benchmark::State& state, const Sample& sample, ROUND round)
{
    for (auto _ : state)
        round();
    state.SetLabel(KIND_NAMES[state.range(0)]);
    state.SetBytesProcessed(Int64(state.iterations()) * Int64(sample.utf8.size()));
}

// Decoding: UTF-8 bytes into a string.
void BM_SetCString_Utf8(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    String s;
    Rounds(state, sample,
           [&]
           {
               Result<void> set = s.SetCString(sample.utf8.data(), Int(sample.utf8.size()), GetUtf8StringDecoding());
               benchmark::DoNotOptimize(set.IsOk());
               benchmark::DoNotOptimize(s.GetInternalData().data);
           });
}

// The stream decoder that readers and the lexer's input go through: the decoding object's ConvertImpl on the
// whole text at once, into a kept array of code points (the peer's form: codecvt_utf8<char32_t> below).
void BM_Decode_Utf8ConvertImpl(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    BaseArray<Utf32Char> text;
    const StringDecodingRef& decoding = GetUtf8StringDecoding();
    Rounds(state, sample,
           [&]
           {
               text.Flush();
               BaseArrayInterface destination(text);
               Bool done = false;
               Result<Int> used = decoding->ConvertImpl(sample.utf8.data(), Int(sample.utf8.size()), destination,
                                                        STRING_CONVERSION_OPTION, true, done);
               benchmark::DoNotOptimize(used.IsOk());
               benchmark::DoNotOptimize(text.GetFirst());
           });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_Decode_CodecvtUtf8Char32(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Convert32 convert;
    Rounds(state, sample,
           [&]
           {
               std::u32string text = convert.from_bytes(sample.utf8.data(), sample.utf8.data() + sample.utf8.size());
               benchmark::DoNotOptimize(text.data());
           });
}

void BM_Decode_CodecvtUtf8Utf16(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Convert16 convert;
    Rounds(state, sample,
           [&]
           {
               std::u16string text = convert.from_bytes(sample.utf8.data(), sample.utf8.data() + sample.utf8.size());
               benchmark::DoNotOptimize(text.data());
           });
}
#pragma GCC diagnostic pop

#if ZELVO_BENCH_WITH_ICU
// ICU's validating decoder into a kept UTF-16 buffer of room enough (one unit per byte at most).
void BM_Decode_IcuFromUtf8(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    std::vector<char16_t> units(sample.utf8.size() + 1);
    Rounds(state, sample,
           [&]
           {
               int32_t length = 0;
               UErrorCode status = U_ZERO_ERROR;
               u_strFromUTF8(units.data(), int32_t(units.size()), &length, sample.utf8.data(),
                             int32_t(sample.utf8.size()), &status);
               benchmark::DoNotOptimize(length);
               benchmark::DoNotOptimize(status);
               benchmark::ClobberMemory();
           });
}
#endif

// The floor for 7-bit text: the bytes copied into a buffer that is kept.
void BM_Memcpy(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    std::vector<char> buffer(sample.utf8.size());
    Rounds(state, sample,
           [&]
           {
               std::memcpy(buffer.data(), sample.utf8.data(), sample.utf8.size());
               benchmark::ClobberMemory();
           });
}

// Encoding: a string out as UTF-8 bytes.
void BM_GetCString_Utf8(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    BaseArray<Char> bytes;
    Rounds(state, sample,
           [&]
           {
               Result<void> got = sample.string.GetCString(bytes, GetUtf8StringEncoding());
               benchmark::DoNotOptimize(got.IsOk());
               benchmark::DoNotOptimize(bytes.GetFirst());
           });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_Encode_CodecvtUtf8Char32(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Convert32 convert;
    Rounds(state, sample,
           [&]
           {
               std::string bytes = convert.to_bytes(sample.text);
               benchmark::DoNotOptimize(bytes.data());
           });
}

void BM_Encode_CodecvtUtf8Utf16(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Convert16 convert;
    Rounds(state, sample,
           [&]
           {
               std::string bytes = convert.to_bytes(sample.utf16);
               benchmark::DoNotOptimize(bytes.data());
           });
}
#pragma GCC diagnostic pop

// UTF-16 in and out beside a plain copy of the same units.
void BM_SetUtf16(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    String s;
    Rounds(state, sample,
           [&]
           {
               Result<void> set = s.SetUtf16(sample.utf16.data(), Int(sample.utf16.size()));
               benchmark::DoNotOptimize(set.IsOk());
               benchmark::DoNotOptimize(s.GetInternalData().data);
           });
}

void BM_GetUtf16(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Utf16CharArray units;
    Rounds(state, sample,
           [&]
           {
               Result<void> got = sample.string.GetUtf16(units);
               benchmark::DoNotOptimize(got.IsOk());
               benchmark::DoNotOptimize(units.GetFirst());
           });
}

void BM_U16StringCopy(benchmark::State& state)
{
    const Sample& sample = SampleOf(state);
    Rounds(state, sample,
           [&]
           {
               std::u16string copy(sample.utf16);
               benchmark::DoNotOptimize(copy.data());
           });
}

void AllTexts(benchmark::internal::Benchmark* b)
{
    for (int kind = ASCII; kind <= EMOJI; ++kind)
        for (int bytes : {1024, 65536})
            b->Args({kind, bytes});
}

void AsciiOnly(benchmark::internal::Benchmark* b)
{
    for (int bytes : {1024, 65536})
        b->Args({ASCII, bytes});
}

} // namespace

BENCHMARK(BM_SetCString_Utf8)->Apply(AllTexts);
BENCHMARK(BM_Decode_Utf8ConvertImpl)->Apply(AllTexts);
BENCHMARK(BM_Decode_CodecvtUtf8Char32)->Apply(AllTexts);
BENCHMARK(BM_Decode_CodecvtUtf8Utf16)->Apply(AllTexts);
#if ZELVO_BENCH_WITH_ICU
BENCHMARK(BM_Decode_IcuFromUtf8)->Apply(AllTexts);
#endif
BENCHMARK(BM_Memcpy)->Apply(AsciiOnly);
BENCHMARK(BM_GetCString_Utf8)->Apply(AllTexts);
BENCHMARK(BM_Encode_CodecvtUtf8Char32)->Apply(AllTexts);
BENCHMARK(BM_Encode_CodecvtUtf8Utf16)->Apply(AllTexts);
BENCHMARK(BM_SetUtf16)->Apply(AllTexts);
BENCHMARK(BM_GetUtf16)->Apply(AllTexts);
BENCHMARK(BM_U16StringCopy)->Apply(AllTexts);
