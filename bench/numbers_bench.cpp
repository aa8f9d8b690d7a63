// Reading numbers from text beside the C++ and C library readers: ToInt64 and StringToInteger against
// std::from_chars and strtoll ("42", "-17", 19-digit values, hexadecimal "0x7fffffffffffffff"), ToFloat64 and
// StringToFloat against std::from_chars and strtod_l ("3.14159", "1e-7", 17-digit values, a 600-character text
// whose copy leaves the stack), and ScanStringXArgs of "@,@" against sscanf("%lld,%lld"). The kernel's readers
// take code points (as callers hand them over after reading a string as UTF-32); the peers take the same text as
// bytes. Both are prepared before the timed loop.
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/stringconversion.h"

using namespace zelvo;

namespace
{

// One text in the two forms the readers take: bytes for the library functions, code points for the
// kernel's. Both come from the same source text, so the two sides read the same characters.
struct Sample
{
    std::string bytes;
    std::u32string chars;
};

Sample MakeSample(const std::string& text)
{
    // Each byte becomes one code point without any decoding, which is right for ASCII only; a
    // sample with other characters would need a real conversion from UTF-8.
    return Sample{text, std::u32string(text.begin(), text.end())};
}

Block<const Utf32Char> CodePoints(const Sample& sample)
{
    // Built from a pointer into the sample and its length. The samples passed here live in static
    // lists, so the pointer stays valid through the timed rounds.
    return Block<const Utf32Char>(sample.chars.data(), Int(sample.chars.size()));
}

// Argument 0..3: "42", "-17", a 19-digit value, the largest Int64 in hexadecimal.
const std::vector<Sample>& IntegerSamples()
{
    // The order is fixed by the benchmark argument, which is used as an index. The 19-digit value
    // still fits a signed 64-bit integer, whose largest value is 9223372036854775807.
    static const std::vector<Sample> samples = {MakeSample("42"), MakeSample("-17"), MakeSample("9123456789012345678"),
                                                MakeSample("0x7fffffffffffffff")};
    return samples;
}

// Argument 0..3: "3.14159", "1e-7", a 17-digit value, 600 characters ("1." and 598 digits).
const std::vector<Sample>& FloatSamples()
{
    static const std::vector<Sample> samples = []
    {
        std::string longText = "1.";
        // The text starts with two characters and grows by one digit a round, so i runs from 0 to
        // 597 and the result begins "1.0123456789012".
        for (int i = 0; longText.size() < 600; ++i)
            longText += char('0' + i % 10);
        return std::vector<Sample>{MakeSample("3.14159"), MakeSample("1e-7"), MakeSample("0.12345678901234567"),
                                   MakeSample(longText)};
    }();
    return samples;
}

// The four samples of either list.
void SampleArguments(benchmark::internal::Benchmark* b)
{
    // The name shows up in the report, as in BM_Int_ToInt64/text:2. The loop bound has to match
    // the length of both lists, because the index is not checked where they are read.
    b->ArgName("text");
    for (int i = 0; i < 4; ++i)
        b->Arg(i);
}

using benchsupport::CountedRounds;

void BM_Int_ToInt64(benchmark::State& state)
{
    // Picked and wrapped before the rounds, so that only the reading itself is repeated.
    const Block<const Utf32Char> text = CodePoints(IntegerSamples()[size_t(state.range(0))]);
    CountedRounds(state,
                  [&]
                  {
                      Result<Int64> value = StringConversion::ToInt64(text, false);
                      // Marks the value as used; otherwise the optimizer could drop work whose
                      // result nobody reads.
                      benchmark::DoNotOptimize(value.GetValue());
                  });
}
BENCHMARK(BM_Int_ToInt64)->Apply(SampleArguments);

void BM_Int_StringToInteger(benchmark::State& state)
{
    const Block<const Utf32Char> text = CodePoints(IntegerSamples()[size_t(state.range(0))]);
    CountedRounds(state,
                  [&]
                  {
                      Int used;
                      // Besides the value, this reader reports through used how far it came, the
                      // counterpart of the end pointer of the peers, so both results are kept
                      // alive.
                      Result<UInt64> value = StringConversion::StringToInteger(text, 10, true, true, used);
                      benchmark::DoNotOptimize(value.GetValue());
                      benchmark::DoNotOptimize(used);
                  });
}
BENCHMARK(BM_Int_StringToInteger)->Apply(SampleArguments);

// std::from_chars knows no "0x": the hexadecimal sample is read as base 16 behind the prefix, as a caller would.
void BM_Int_FromChars(benchmark::State& state)
{
    const Sample& sample = IntegerSamples()[size_t(state.range(0))];
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text.
    const Bool hex = sample.bytes.rfind("0x", 0) == 0;
    // For "0x7fffffffffffffff" reading starts at the first 7 and takes 16 digits in base 16; "-17"
    // starts at its sign, which from_chars accepts.
    const char* first = sample.bytes.data() + (hex ? 2 : 0);
    const char* last = sample.bytes.data() + sample.bytes.size();
    CountedRounds(state,
                  [&]
                  {
                      long long value = 0;
                      std::from_chars_result read = std::from_chars(first, last, value, hex ? 16 : 10);
                      benchmark::DoNotOptimize(value);
                      benchmark::DoNotOptimize(read.ptr);
                  });
}
BENCHMARK(BM_Int_FromChars)->Apply(SampleArguments);

void BM_Int_Strtoll(benchmark::State& state)
{
    // strtoll gets no length and stops at the first character that does not fit, so it needs the
    // terminating zero that c_str() supplies.
    const char* text = IntegerSamples()[size_t(state.range(0))].bytes.c_str();
    CountedRounds(state,
                  [&]
                  {
                      char* end = nullptr;
                      // Base 0 lets strtoll choose by prefix: "0x" means 16, and "42" is read as
                      // decimal. The choice is thus part of its time, while the from_chars
                      // benchmark makes it before the rounds.
                      long long value = std::strtoll(text, &end, 0);
                      benchmark::DoNotOptimize(value);
                      benchmark::DoNotOptimize(end);
                  });
}
BENCHMARK(BM_Int_Strtoll)->Apply(SampleArguments);

void BM_Float_ToFloat64(benchmark::State& state)
{
    const Block<const Utf32Char> text = CodePoints(FloatSamples()[size_t(state.range(0))]);
    CountedRounds(state,
                  [&]
                  {
                      Result<Float64> value = StringConversion::ToFloat64(text, false);
                      benchmark::DoNotOptimize(value.GetValue());
                  });
}
BENCHMARK(BM_Float_ToFloat64)->Apply(SampleArguments);

void BM_Float_StringToFloat(benchmark::State& state)
{
    const Block<const Utf32Char> text = CodePoints(FloatSamples()[size_t(state.range(0))]);
    CountedRounds(state,
                  [&]
                  {
                      Int used;
                      // Takes no base or flags, only the text and the count to fill, so it is
                      // measured on the same four samples as ToFloat64.
                      Result<Float64> value = StringConversion::StringToFloat(text, used);
                      benchmark::DoNotOptimize(value.GetValue());
                      benchmark::DoNotOptimize(used);
                  });
}
BENCHMARK(BM_Float_StringToFloat)->Apply(SampleArguments);

void BM_Float_FromChars(benchmark::State& state)
{
    const Sample& sample = FloatSamples()[size_t(state.range(0))];
    const char* first = sample.bytes.data();
    const char* last = first + sample.bytes.size();
    CountedRounds(state,
                  [&]
                  {
                      double value = 0;
                      // Without a format argument both fixed and scientific notation are accepted,
                      // which "3.14159" and "1e-7" need.
                      std::from_chars_result read = std::from_chars(first, last, value);
                      benchmark::DoNotOptimize(value);
                      benchmark::DoNotOptimize(read.ptr);
                  });
}
BENCHMARK(BM_Float_FromChars)->Apply(SampleArguments);

void BM_Float_StrtodL(benchmark::State& state)
{
    const char* text = FloatSamples()[size_t(state.range(0))].bytes.c_str();
    // The "C" locale fixes the decimal point as '.', whatever locale the process has set. It is
    // made once before the rounds, because creating it is not part of reading a number.
    locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    CountedRounds(state,
                  [&]
                  {
                      char* end = nullptr;
                      double value = strtod_l(text, &end, locale);
                      benchmark::DoNotOptimize(value);
                      benchmark::DoNotOptimize(end);
                  });
    // Released only after the last round, since each strtod_l call uses it.
    freelocale(locale);
}
BENCHMARK(BM_Float_StrtodL)->Apply(SampleArguments);

void BM_Scan_ScanStringXArgs(benchmark::State& state)
{
    // Input and format are converted once outside the loop, so building strings does not count as
    // scanning.
    const String input = StringFromCString("123456,-789");
    const String format = StringFromCString("@,@");
    for (auto _ : state)
    {
        // Reset in each round, so a value left from the round before cannot pass for a fresh
        // result.
        Int64 a = 0;
        Int64 b = 0;
        Int used = 0;
        Bool scanned = ScanString(input, format, &used, a, b);
        benchmark::DoNotOptimize(scanned);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    // One scan counts as one item, so the report also gives scans per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scan_ScanStringXArgs);

void BM_Scan_Sscanf(benchmark::State& state)
{
    const char* input = "123456,-789";
    for (auto _ : state)
    {
        long long a = 0;
        long long b = 0;
        // The comma in the format must match the one in the input. A full match returns 2, with
        // 123456 in a and -789 in b.
        int scanned = std::sscanf(input, "%lld,%lld", &a, &b);
        benchmark::DoNotOptimize(scanned);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scan_Sscanf);

} // namespace

// The BENCHMARK lines above register their functions during static initialization, so the list is
// complete before main starts.
int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv);
}
