// What reading a zelvo::String costs beside the standard library: FindIndex for a character and a string on
// 1-, 2- and 4-byte strings of 16, 1024 and 65536 characters against std::string / u16string / u32string
// find; ComparePart BYTEWISE and CHARACTERS_NUMBERS against std::string::compare; GetHashCode against
// std::hash<std::string>; GetUniqueHashCode against XXH3_128bits; handle copies against std::string copies;
// UpperCase over the Basic Multilingual Plane against std::towupper in a UTF-8 locale.
#include <clocale>
#include <cwctype>
#include <string>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "zelvo/allocator.h"
#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"

using namespace zelvo;

namespace
{

// The first character of each width's alphabet: Latin, Cyrillic, and emoji beyond the BMP.
char32_t BaseOfWidth(Int width)
{
    return width == 1 ? U'a' : width == 2 ? U'\u0430' : U'\U0001F300';
}

// count characters of 20 letters of the width's alphabet in a scrambled order, ending in the needle, which
// occurs nowhere else: the searches read the whole text.
std::u32string Haystack(Int width, Int count)
{
    const char32_t base = BaseOfWidth(width);
    std::u32string text;
    UInt32 x = 12345;
    for (Int i = 0; i < count - 3; ++i)
    {
        x = x * 1103515245 + 12345;
        text += char32_t(base + (x >> 16) % 20);
    }
    text += base + 21;
    text += base + 22;
    text += base + 23;
    return text;
}

std::u32string Needle(Int width)
{
    const char32_t base = BaseOfWidth(width);
    return {char32_t(base + 21), char32_t(base + 22), char32_t(base + 23)};
}

String MakeString(const std::u32string& text)
{
    String s;
    if (!s.Append(text.data(), Int(text.size())))
        s.Reset();
    return s;
}

template <typename STD> STD MakeStd(const std::u32string& text)
{
    STD s;
    for (char32_t c : text)
        s.push_back(typename STD::value_type(c));
    return s;
}

template <typename STD> struct StdOfWidth;
template <> struct StdOfWidth<std::string>
{
    static constexpr Int WIDTH = 1;
};
template <> struct StdOfWidth<std::u16string>
{
    static constexpr Int WIDTH = 2;
};
template <> struct StdOfWidth<std::u32string>
{
    static constexpr Int WIDTH = 4;
};

// Arguments: width, characters.
void SearchArguments(benchmark::internal::Benchmark* b)
{
    for (Int width : {1, 2, 4})
    {
        for (Int count : {16, 1024, 65536})
            b->Args({width, count});
    }
}

// Searches a text of count characters of the width: find() searches it once and gives what it found.
template <typename FIND> void Searches(benchmark::State& state, Int width, Int count, FIND find)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(find());
    state.SetBytesProcessed(Int(state.iterations()) * count * width);
}

void BM_FindChar_String(benchmark::State& state)
{
    const Int width = state.range(0);
    const String s = MakeString(Haystack(width, state.range(1)));
    const Utf32Char c = Needle(width)[0];
    Searches(state, width, state.range(1), [&] { return s.FindIndex(c, 0); });
}
BENCHMARK(BM_FindChar_String)->Apply(SearchArguments);

template <typename STD> void BM_FindChar_Std(benchmark::State& state)
{
    const Int width = StdOfWidth<STD>::WIDTH;
    const STD s = MakeStd<STD>(Haystack(width, state.range(0)));
    const auto c = typename STD::value_type(Needle(width)[0]);
    Searches(state, width, state.range(0), [&] { return s.find(c); });
}
BENCHMARK_TEMPLATE(BM_FindChar_Std, std::string)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindChar_Std, std::u16string)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindChar_Std, std::u32string)->Arg(16)->Arg(1024)->Arg(65536);

void BM_FindString_String(benchmark::State& state)
{
    const Int width = state.range(0);
    const String s = MakeString(Haystack(width, state.range(1)));
    const String needle = MakeString(Needle(width));
    Searches(state, width, state.range(1), [&] { return s.FindIndex(needle, 0); });
}
BENCHMARK(BM_FindString_String)->Apply(SearchArguments);

template <typename STD> void BM_FindString_Std(benchmark::State& state)
{
    const Int width = StdOfWidth<STD>::WIDTH;
    const STD s = MakeStd<STD>(Haystack(width, state.range(0)));
    const STD needle = MakeStd<STD>(Needle(width));
    Searches(state, width, state.range(0), [&] { return s.find(needle); });
}
BENCHMARK_TEMPLATE(BM_FindString_Std, std::string)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindString_Std, std::u16string)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindString_Std, std::u32string)->Arg(16)->Arg(1024)->Arg(65536);

// ---------------------------------------------------------------------------------------------------------
// Comparison: two equal 1 KB texts but for their last character, so that the whole text is read.
// ---------------------------------------------------------------------------------------------------------

std::u32string AsciiWithNumbers(char32_t last)
{
    std::u32string text;
    for (Int i = 0; text.size() < 1023; ++i)
    {
        for (char c : "item " + std::to_string(i * 37) + ", ")
            text += char32_t(c);
    }
    text.resize(1023);
    text += last;
    return text;
}

// Latin text whose accented letters decompose into 2 or 3 code points.
std::u32string Decomposing(char32_t last)
{
    const std::u32string piece = U"\u00C0 l'\u00E9t\u00E9 \u1E08 na\u00EFve \u01C4 ";
    std::u32string text;
    while (text.size() < 1023)
        text += piece;
    text.resize(1023);
    text += last;
    return text;
}

void BM_Compare_String(benchmark::State& state, CompareMode mode, std::u32string (*make)(char32_t))
{
    const String a = MakeString(make(U'x'));
    const String b = MakeString(make(U'y'));
    COMPARERESULT result = COMPARERESULT::EQUAL;
    for (auto _ : state)
    {
        result = a.Compare(b, mode);
        benchmark::DoNotOptimize(result);
    }
    // A comparison that needed a heap block would be INCOMPARABLE under the null allocator.
    Int heapNeeded = 0;
    if (EnableNullAllocator())
    {
        heapNeeded = a.Compare(b, mode) == COMPARERESULT::INCOMPARABLE ? 1 : 0;
        DisableNullAllocator();
    }
    state.counters["heap_needed"] = double(heapNeeded);
    if (result != COMPARERESULT::LESS)
        state.SkipWithError("wrong comparison result");
}
BENCHMARK_CAPTURE(BM_Compare_String, bytewise_ascii, CompareMode::BYTEWISE, &AsciiWithNumbers);
BENCHMARK_CAPTURE(BM_Compare_String, numbers_ascii, CompareMode::CHARACTERS_NUMBERS, &AsciiWithNumbers);
BENCHMARK_CAPTURE(BM_Compare_String, characters_decomposing, CompareMode::CHARACTERS, &Decomposing);

void BM_Compare_Std(benchmark::State& state)
{
    const std::string a = MakeStd<std::string>(AsciiWithNumbers(U'x'));
    const std::string b = MakeStd<std::string>(AsciiWithNumbers(U'y'));
    for (auto _ : state)
        benchmark::DoNotOptimize(a.compare(b));
}
BENCHMARK(BM_Compare_Std);

// ---------------------------------------------------------------------------------------------------------
// Hashing
// ---------------------------------------------------------------------------------------------------------

void BM_HashCode_String(benchmark::State& state)
{
    const String s = MakeString(Haystack(1, state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.GetHashCode());
}
BENCHMARK(BM_HashCode_String)->Arg(16)->Arg(1024);

void BM_HashCode_Std(benchmark::State& state)
{
    const std::string s = MakeStd<std::string>(Haystack(1, state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(std::hash<std::string>{}(s));
}
BENCHMARK(BM_HashCode_Std)->Arg(16)->Arg(1024);

// Arguments: width, characters; the characters of widths 2 and 4 are Latin ones, hashed narrowed to bytes.
void BM_UniqueHash_String(benchmark::State& state)
{
    String s = MakeString(Haystack(1, state.range(1)));
    if (state.range(0) > 1)
    {
        XStringImpl* record = s.MakeWritable();
        if (!record || !record->Reencode(state.range(0) == 2 ? XSTRINGMODE::BIT16 : XSTRINGMODE::BIT32, 0))
            state.SkipWithError("no memory");
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(s.GetUniqueHashCode());
}
BENCHMARK(BM_UniqueHash_String)->Args({1, 16})->Args({1, 1024})->Args({2, 16})->Args({2, 1024})->Args({4, 1024});

void BM_UniqueHash_Xxh3(benchmark::State& state)
{
    const std::string s = MakeStd<std::string>(Haystack(1, state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(XXH3_128bits(s.data(), s.size()));
}
BENCHMARK(BM_UniqueHash_Xxh3)->Arg(16)->Arg(1024);

// ---------------------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------------------

void BM_Copy_String(benchmark::State& state)
{
    const String s = MakeString(Haystack(1, state.range(0)));
    for (auto _ : state)
    {
        String copy(s);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Copy_String)->Arg(10)->Arg(1000);

void BM_Copy_Std(benchmark::State& state)
{
    const std::string s = MakeStd<std::string>(Haystack(1, state.range(0)));
    for (auto _ : state)
    {
        std::string copy(s);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Copy_Std)->Arg(10)->Arg(1000);

// ---------------------------------------------------------------------------------------------------------
// Case mapping over U+0000 ... U+FFFF
// ---------------------------------------------------------------------------------------------------------

// Each round maps every code point below U+10000 and sums the results.
template <typename UNIT, typename UPPER> void UpperCases(benchmark::State& state, UPPER upper)
{
    for (auto _ : state)
    {
        UNIT sum = 0;
        for (UNIT c = 0; c < 0x10000; ++c)
            sum += upper(c);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(Int(state.iterations()) * 0x10000);
}

void BM_UpperCase_Unicode(benchmark::State& state)
{
    UpperCases<Utf32Char>(state, [](Utf32Char c) { return UnicodeUtilsImpl::UpperCase(c); });
}
BENCHMARK(BM_UpperCase_Unicode);

void BM_UpperCase_Towupper(benchmark::State& state)
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        state.SkipWithError("no UTF-8 locale");
    UpperCases<wint_t>(state, [](wint_t c) { return std::towupper(c); });
}
BENCHMARK(BM_UpperCase_Towupper);

} // namespace
