// Sorting 100,000 ids: IntroSortIds against std::sort with the same comparison (texts as unsigned bytes, a
// prefix first). Both sort the same random ids, copied back into place before every run.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/id.h"
#include "zelvo/sortedids.h"

using namespace zelvo;

namespace
{

constexpr size_t COUNT = 100000;

struct Input
{
    std::vector<std::string> texts;
    std::vector<Id> ids;
    Input()
    {
        std::mt19937_64 random(2026);
        texts.resize(COUNT);
        for (std::string& text : texts)
        {
            // Shared prefixes, as in "net.zelvo.…" ids, then a random tail.
            text = random() % 2 ? "net.zelvo.datatype." : "net.zelvo.class.";
            size_t tail = 4 + size_t(random() % 12);
            for (size_t i = 0; i < tail; ++i)
                text.push_back(char('a' + random() % 26));
        }
        for (const std::string& text : texts)
        {
            Id id{};
            if (Id::Init(id, text.c_str(), false))
                ids.push_back(id);
        }
    }
};

const Input& Ids()
{
    static const Input input;
    return input;
}

void IntroSortIds_100k(benchmark::State& state)
{
    const std::vector<Id>& source = Ids().ids;
    std::vector<Id> work(source.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), work.begin());
        state.ResumeTiming();
        SortIds(work.data(), Int(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
}

void StdSort_100k(benchmark::State& state)
{
    const std::vector<Id>& source = Ids().ids;
    std::vector<Id> work(source.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), work.begin());
        state.ResumeTiming();
        std::sort(work.begin(), work.end(), [](const Id& a, const Id& b) { return IdTextLess(a, b); });
        benchmark::DoNotOptimize(work.data());
    }
}

} // namespace

BENCHMARK(IntroSortIds_100k)->Unit(benchmark::kMillisecond);
BENCHMARK(StdSort_100k)->Unit(benchmark::kMillisecond);
