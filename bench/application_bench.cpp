// What the application object's answers cost: PrivateGetUrl of a cached kind (RESOURCE_DIR, and PREFS_DIR after its
// first determination) next to a copy of a cached std::filesystem::path (the floor), and RemoveControlCharacters on
// 1 KB and 64 KB texts with 1 % and 50 % control characters next to std::erase_if on a std::u16string, and
// PrivateConvertWholeBuffer with the built-in UTF-8 decoding over 1 MB of ASCII and of CJK text next to
// std::codecvt_utf8_utf16<char16_t>::in and a plain decoding loop (the floor) over the same bytes. The closing lines
// give the rate ratios.
#include <stdlib.h>

#include <codecvt>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/application.h"
#include "zelvo/applicationdata.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/module.h"
#include "zelvo/streamconversion.h"

using namespace zelvo;

namespace
{

// Times calls into the application object and the text functions against standard-library or
// hand-written peers, then prints the ratio of each pair. main has to start memory, the object
// system and the application before the benchmarks run, and takes them down afterwards. The
// reporter collects the rates under the benchmark names, and PrintRatio finds them again by those
// names. Renaming a benchmark or changing its arguments therefore means changing the strings in
// main as well.
void UrlOfKind(benchmark::State& state, APPLICATION_URLTYPE kind)
{
    benchsupport::CountedRounds(state,
                                [kind]
                                {
                                    Result<Url> url = PrivateGetUrl(kind, "net.zelvo.kernel", &g_zelvo);
                                    benchmark::DoNotOptimize(url);
                                });
}

void BM_GetUrlResource(benchmark::State& state)
{
    UrlOfKind(state, APPLICATION_URLTYPE::RESOURCE_DIR);
}
BENCHMARK(BM_GetUrlResource);

void BM_GetUrlPrefs(benchmark::State& state)
{
    UrlOfKind(state, APPLICATION_URLTYPE::PREFS_DIR);
}
BENCHMARK(BM_GetUrlPrefs);

void BM_PathCopy(benchmark::State& state)
{
    // Static, so the lambda can use it without a capture and building it is not timed. At 27
    // characters the path is too long for the usual short-string buffers, so each copy has to
    // allocate.
    static const std::filesystem::path cached = "/opt/tollivant/bin/resource";
    benchsupport::CountedRounds(state,
                                []
                                {
                                    std::filesystem::path copy = cached;
                                    benchmark::DoNotOptimize(copy);
                                });
}
BENCHMARK(BM_PathCopy);

// A text of size characters, every (100 / percent)-th of them a control character.
std::u16string MakeText(Int size, Int percent)
{
    std::u16string text;
    // The spacing between control characters: 1 percent gives 100 and 50 percent gives 2. The
    // percentage must lie between 1 and 100, since 0 would divide by zero here and more than 100
    // would make the spacing zero. Because position 0 always counts, 1024 characters at 1 percent
    // hold 11 tabs, at 0, 100 and so on up to 1000.
    const Int every = 100 / percent;
    for (Int i = 0; i < size; ++i)
        text.push_back(i % every == 0 ? u'\t' : char16_t(u'a' + i % 26));
    return text;
}

void BM_RemoveControlCharacters(benchmark::State& state)
{
    const std::u16string units = MakeText(state.range(0), state.range(1));
    String source;
    if (!source.SetUtf16(units.data(), Int(units.size())))
    {
        state.SkipWithError("no text");
        return;
    }
    benchsupport::CountedRounds(state,
                                [&source]
                                {
                                    // The removal changes the text in place, so each round needs a
                                    // new copy of the source. BM_EraseIf copies inside its round
                                    // too.
                                    String text = source;
                                    Result<void> removed = RemoveControlCharacters(text);
                                    benchmark::DoNotOptimize(removed);
                                    benchmark::DoNotOptimize(text);
                                });
}
// The pairs are size and percentage. They become part of the benchmark names, such as
// BM_RemoveControlCharacters/1024/50, which main looks up.
BENCHMARK(BM_RemoveControlCharacters)->Args({1024, 1})->Args({1024, 50})->Args({65536, 1})->Args({65536, 50});

void BM_EraseIf(benchmark::State& state)
{
    const std::u16string source = MakeText(state.range(0), state.range(1));
    benchsupport::CountedRounds(state,
                                [&source]
                                {
                                    std::u16string text = source;
                                    // Drops the code units 0 to 31 in one pass and moves the rest
                                    // together. The tabs from MakeText (9) fall in this range and
                                    // the letters do not.
                                    std::erase_if(text, [](char16_t c) { return c <= 31; });
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_EraseIf)->Args({1024, 1})->Args({1024, 50})->Args({65536, 1})->Args({65536, 50});

// 1 MB of UTF-8: ASCII letters (kind 0) or CJK ideographs of three bytes each (kind 1).
const std::string& Utf8Text(Int kind)
{
    static const std::string texts[2] = {[]
                                         {
                                             std::string text;
                                             for (Int i = 0; i < (Int(1) << 20); ++i)
                                                 text.push_back(char('a' + i % 26));
                                             return text;
                                         }(),
                                         []
                                         {
                                             std::string text;
                                             // A third of the count, as each character takes three
                                             // bytes: 349,525 ideographs give 1,048,575 bytes, one
                                             // less than the ASCII text.
                                             for (Int i = 0; i < (Int(1) << 20) / 3; ++i)
                                             {
                                                 // Runs from U+4E00 to U+9DFF and then starts over.
                                                 // That range lies between U+0800 and the surrogates,
                                                 // so the three-byte form is right for each value.
                                                 // U+4E00, for example, becomes E4 B8 80.
                                                 const char32_t c = U'\u4E00' + char32_t(i % 0x5000);
                                                 text.push_back(char(0xE0 | (c >> 12)));
                                                 text.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                                                 text.push_back(char(0x80 | (c & 0x3F)));
                                             }
                                             return text;
                                         }()};
    return texts[kind];
}

void BM_ConvertWholeBuffer(benchmark::State& state)
{
    const std::string& text = Utf8Text(state.range(0));
    BaseArray<Utf32Char> output;
    BaseArrayInterface destination(output);
    for (auto _ : state)
    {
        // Empties the array that the destination writes to; without this the results of the rounds
        // would pile up.
        output.Flush();
        Result<void> converted = PrivateConvertWholeBuffer(GetUtf8StringDecoding(),
                                                           Block<const Char>(text.data(), Int(text.size())),
                                                           destination, STRING_CONVERSION_OPTION);
        if (!converted)
        {
            state.SkipWithError("the conversion failed");
            return;
        }
        benchmark::DoNotOptimize(output.GetFirst());
    }
    // Items are input bytes here and in both peers. The rates can be compared even though the
    // outputs differ in unit size, and a CJK text gives only a third as many characters as bytes.
    state.SetItemsProcessed(Int64(state.iterations()) * Int64(text.size()));
}
BENCHMARK(BM_ConvertWholeBuffer)->Arg(0)->Arg(1);

void BM_CodecvtUtf8Utf16(benchmark::State& state)
{
    const std::string& text = Utf8Text(state.range(0));
    std::codecvt_utf8_utf16<char16_t> converter;
    for (auto _ : state)
    {
        // One unit per input byte is always enough: sequences of one to three bytes give one
        // UTF-16 unit and those of four bytes give two. Allocating and zeroing the vector is part
        // of the round.
        std::vector<char16_t> output(text.size());
        // A fresh state each round, so nothing carries over from the one before.
        std::mbstate_t mbstate{};
        const char* next = nullptr;
        char16_t* written = nullptr;
        const auto result = converter.in(mbstate, text.data(), text.data() + text.size(), next, output.data(),
                                         output.data() + output.size(), written);
        // Anything but ok, including a partial conversion, means that the whole text was not
        // converted.
        if (result != std::codecvt_base::ok)
        {
            state.SkipWithError("the conversion failed");
            return;
        }
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(Int64(state.iterations()) * Int64(text.size()));
}
BENCHMARK(BM_CodecvtUtf8Utf16)->Arg(0)->Arg(1);

// The floor: well-formed input taken as it is, one code point per lead byte.
void BM_PlainUtf8Loop(benchmark::State& state)
{
    const std::string& text = Utf8Text(state.range(0));
    for (auto _ : state)
    {
        std::vector<char32_t> output(text.size());
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
        const unsigned char* end = in + text.size();
        char32_t* out = output.data();
        // The lead byte decides the length, and the payload bits are joined without checking the
        // continuation bytes: E4 B8 80 gives 0x4000 | 0xE00 | 0 = U+4E00. Each branch first makes
        // sure that the bytes it reads exist. A sequence cut off at the end fails all of these
        // tests and reaches the break, so nothing is read past the end.
        while (in < end)
        {
            const unsigned char lead = *in;
            if (lead < 0x80)
            {
                *out++ = lead;
                in += 1;
            }
            else if (lead < 0xE0 && in + 1 < end)
            {
                *out++ = char32_t(lead & 0x1F) << 6 | (in[1] & 0x3F);
                in += 2;
            }
            else if (lead < 0xF0 && in + 2 < end)
            {
                *out++ = char32_t(lead & 0x0F) << 12 | char32_t(in[1] & 0x3F) << 6 | (in[2] & 0x3F);
                in += 3;
            }
            else if (in + 3 < end)
            {
                *out++ = char32_t(lead & 0x07) << 18 | char32_t(in[1] & 0x3F) << 12 | char32_t(in[2] & 0x3F) << 6 |
                         (in[3] & 0x3F);
                in += 4;
            }
            else
                break;
        }
        // Both the end position and the data are marked as used, so the compiler can't remove the
        // decoding.
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(Int64(state.iterations()) * Int64(text.size()));
}
BENCHMARK(BM_PlainUtf8Loop)->Arg(0)->Arg(1);

// Prints how many times the peer's rate ours reaches, so 300 against 200 gives 1.50 and values
// above 1 mean ours is faster. When a filter has left out one of the two, or the peer's rate is
// zero, nothing is printed.
void PrintRatio(const std::map<std::string, double>& rates, const std::string& ours, const std::string& peer)
{
    const auto a = rates.find(ours);
    const auto b = rates.find(peer);
    if (a != rates.end() && b != rates.end() && b->second > 0)
        std::printf("%s / %s: %.2f\n", ours.c_str(), peer.c_str(), a->second / b->second);
}

} // namespace

int main(int argc, char** argv)
{
    if (!benchsupport::InitReleaseMemory())
        return 1;
    if (!StartObjectSystem())
    {
        std::fprintf(stderr, "the object system could not be started\n");
        return 1;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char folder[] = "/tmp/application_bench_XXXXXX";
    // The environment is pointed at this folder before the application starts, so paths taken from
    // HOME or TMPDIR lie inside it and not in the user's own directories. XDG_CONFIG_HOME is
    // removed because it would normally take precedence over HOME.
    if (!::mkdtemp(folder))
        return 1;
    ::setenv("HOME", folder, 1);
    ::setenv("TMPDIR", folder, 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Has to come before InitApplication. The path copied in BM_PathCopy lies under the same
    // directory.
    SetStartupPathOverride(u"/opt/tollivant/bin");
    if (!InitApplication())
    {
        std::fprintf(stderr, "the application object could not be started\n");
        return 1;
    }
    (void)PrivateGetUrl(APPLICATION_URLTYPE::PREFS_DIR, "net.zelvo.kernel", &g_zelvo);
    // Takes the flags it knows out of argc and argv. By now the first lookup of the preferences
    // folder has been made, so its cost is not in BM_GetUrlPrefs.
    benchmark::Initialize(&argc, argv);
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatio(reporter.rates, "BM_GetUrlResource", "BM_PathCopy");
    PrintRatio(reporter.rates, "BM_GetUrlPrefs", "BM_PathCopy");
    // These strings repeat the Args of the two benchmarks; a pair that is missing here is still
    // measured but gets no ratio.
    for (const char* args : {"1024/1", "1024/50", "65536/1", "65536/50"})
        PrintRatio(reporter.rates, std::string("BM_RemoveControlCharacters/") + args,
                   std::string("BM_EraseIf/") + args);
    // 0 is the ASCII text and 1 the CJK text. Each is set against the library converter and then
    // against the bare loop.
    for (const char* kind : {"0", "1"})
    {
        PrintRatio(reporter.rates, std::string("BM_ConvertWholeBuffer/") + kind, std::string("BM_CodecvtUtf8Utf16/") + kind);
        PrintRatio(reporter.rates, std::string("BM_ConvertWholeBuffer/") + kind, std::string("BM_PlainUtf8Loop/") + kind);
    }
    // Takes things down in the reverse of the starting order: the application before the object
    // system, and the memory globals last, once nothing more needs them.
    FreeApplication();
    std::filesystem::remove_all(folder);
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return 0;
}
