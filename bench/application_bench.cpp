// What the application object's answers cost: PrivateGetUrl of a cached kind (RESOURCE_DIR, and PREFS_DIR after its
// first determination) next to a copy of a cached std::filesystem::path (the floor), and RemoveControlCharacters on
// 1 KB and 64 KB texts with 1 % and 50 % control characters next to std::erase_if on a std::u16string. The closing
// lines give the rate ratios.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/application.h"
#include "zelvo/module.h"

using namespace zelvo;

namespace
{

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
                                    String text = source;
                                    Result<void> removed = RemoveControlCharacters(text);
                                    benchmark::DoNotOptimize(removed);
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_RemoveControlCharacters)->Args({1024, 1})->Args({1024, 50})->Args({65536, 1})->Args({65536, 50});

void BM_EraseIf(benchmark::State& state)
{
    const std::u16string source = MakeText(state.range(0), state.range(1));
    benchsupport::CountedRounds(state,
                                [&source]
                                {
                                    std::u16string text = source;
                                    std::erase_if(text, [](char16_t c) { return c <= 31; });
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_EraseIf)->Args({1024, 1})->Args({1024, 50})->Args({65536, 1})->Args({65536, 50});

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
    char folder[] = "/tmp/application_bench_XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    ::setenv("HOME", folder, 1);
    ::setenv("TMPDIR", folder, 1);
    ::unsetenv("XDG_CONFIG_HOME");
    SetStartupPathOverride(u"/opt/tollivant/bin");
    if (!InitApplication())
    {
        std::fprintf(stderr, "the application object could not be started\n");
        return 1;
    }
    (void)PrivateGetUrl(APPLICATION_URLTYPE::PREFS_DIR, "net.zelvo.kernel", &g_zelvo);
    benchmark::Initialize(&argc, argv);
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatio(reporter.rates, "BM_GetUrlResource", "BM_PathCopy");
    PrintRatio(reporter.rates, "BM_GetUrlPrefs", "BM_PathCopy");
    for (const char* args : {"1024/1", "1024/50", "65536/1", "65536/50"})
        PrintRatio(reporter.rates, std::string("BM_RemoveControlCharacters/") + args,
                   std::string("BM_EraseIf/") + args);
    FreeApplication();
    std::filesystem::remove_all(folder);
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return 0;
}
