// What making an id costs: Id::Init without copy (length given, and zero-terminated) next to XXH3_64bits over
// the same texts of 16 to 64 bytes. Argument 0 is a mix of all lengths from 16 to 64.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "zelvo/id.h"

using namespace zelvo;

namespace
{

constexpr size_t TEXT_COUNT = 1024;

struct Texts
{
    std::vector<std::string> storage;
    std::vector<const Char*> text;
    std::vector<Int> length;
};

// Wanted picks one of the 65 sets, so it must lie between 0 and 64. A set is filled on its first
// request and kept for the whole run. The filling takes no lock, which suits the single-threaded
// registrations below.
const Texts& GetTexts(Int wanted)
{
    static Texts sets[65];
    Texts& set = sets[wanted];
    if (set.storage.empty())
    {
        // The seed depends on nothing but wanted, so the three benchmarks see the same texts for
        // one length, in each run of the program.
        UInt32 state = UInt32(wanted) * 2654435761u + 17;
        auto next = [&state]
        {
            state = state * 1664525u + 1013904223u;
            // The low bits of a generator modulo a power of two repeat after short periods, so
            // they are dropped.
            return state >> 8;
        };
        for (size_t i = 0; i < TEXT_COUNT; ++i)
        {
            // For 0 the remainder 0 to 48 gives lengths from 16 to 64.
            size_t n = wanted ? size_t(wanted) : 16 + next() % 49;
            std::string text = "net.zelvo.";
            while (text.size() < n)
                text.push_back(Char('a' + next() % 26));
            text.resize(n);
            set.storage.push_back(std::move(text));
        }
        // Pointers are taken after the last push_back. A growing vector moves its strings, and a
        // short string holds its characters inside the object, so earlier pointers could dangle.
        for (const std::string& text : set.storage)
        {
            set.text.push_back(text.c_str());
            set.length.push_back(Int(text.size()));
        }
    }
    return set;
}

void BM_IdInit(benchmark::State& state)
{
    const Texts& texts = GetTexts(state.range(0));
    size_t i = 0;
    for (auto _ : state)
    {
        Id id;
        Bool ok = Id::Init(id, texts.text[i], texts.length[i], false);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(id);
        i = (i + 1) % TEXT_COUNT;
    }
}

void BM_IdInitZeroTerminated(benchmark::State& state)
{
    const Texts& texts = GetTexts(state.range(0));
    size_t i = 0;
    for (auto _ : state)
    {
        Id id;
        Bool ok = Id::Init(id, texts.text[i], false);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(id);
        i = (i + 1) % TEXT_COUNT;
    }
}

void BM_XXH3_64bits(benchmark::State& state)
{
    const Texts& texts = GetTexts(state.range(0));
    size_t i = 0;
    for (auto _ : state)
    {
        XXH64_hash_t hash = XXH3_64bits(texts.text[i], size_t(texts.length[i]));
        benchmark::DoNotOptimize(hash);
        i = (i + 1) % TEXT_COUNT;
    }
}

} // namespace

BENCHMARK(BM_IdInit)->Arg(16)->Arg(32)->Arg(48)->Arg(64)->Arg(0);
BENCHMARK(BM_IdInitZeroTerminated)->Arg(16)->Arg(32)->Arg(48)->Arg(64)->Arg(0);
BENCHMARK(BM_XXH3_64bits)->Arg(16)->Arg(32)->Arg(48)->Arg(64)->Arg(0);
