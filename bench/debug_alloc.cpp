// Small-object churn on the debug memory model beside the release model and glibc malloc: the same churn as
// alloc_churn (a window of 4,096 live blocks of 16 ... 512 bytes from one fixed pseudo-random sequence; free
// one, allocate one in its place, touch its first and last byte), through the System entry points with the
// model switched before each run; rate = blocks per second, on 1 and 8 threads. A last row (no goal) adds a
// back-trace to every debug block. The closing table gives the debug model's slowdown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "churn_sequence.h"

#include "zelvo/debugallocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace
{

using zelvo::Int;
using zelvo::UInt32;
using zelvo::UInt64;

using namespace churn;

const zelvo::SourceLocation g_location = ZELVO_SOURCE_LOCATION;

struct SystemCalls
{
    static void* Alloc(size_t size) { return zelvo::System::Alloc(Int(size), g_location); }
    static void Free(void* block) { zelvo::System::Free(block); }
};

struct GlibcCalls
{
    static void* Alloc(size_t size) { return std::malloc(size); }
    static void Free(void* block) { std::free(block); }
};

template <typename Calls> void Churn(benchmark::State& state)
{
    RunChurn<Calls>(state);
}

// Each run starts the model it measures; the ended model's blocks are all freed by then.
void SwitchModel(zelvo::Bool debug, zelvo::Bool backtrace)
{
    zelvo::FreeMemoryGlobals(nullptr);
    zelvo::g_memoryBacktrace = backtrace;
    if (!zelvo::InitMemoryGlobals(debug, false, true))
    {
        std::fprintf(stderr, "the memory model could not be set up\n");
        std::exit(1);
    }
}

struct Row
{
    const char* name;
    void (*churn)(benchmark::State&);
    void (*setup)(const benchmark::State&);
};

const Row ROWS[] = {
    {"release", &Churn<SystemCalls>, [](const benchmark::State&) { SwitchModel(false, false); }},
    {"debug", &Churn<SystemCalls>, [](const benchmark::State&) { SwitchModel(true, false); }},
    {"glibc", &Churn<GlibcCalls>, [](const benchmark::State&) { SwitchModel(false, false); }},
    {"debug_backtrace", &Churn<SystemCalls>, [](const benchmark::State&) { SwitchModel(true, true); }},
};


double RateOf(const RateReporter& reporter, const char* row, Int threads)
{
    auto rate = reporter.rates.find(ChurnName(row, threads));
    return rate == reporter.rates.end() ? 0.0 : rate->second;
}

void PrintTables(const RateReporter& reporter)
{
    const Int threadCounts[] = {1, 8};
    std::printf("\nchurn: best rate in blocks per second (millions)\n%-16s %11s %11s\n", "allocator", "1 thread",
                "8 threads");
    for (const Row& row : ROWS)
    {
        std::printf("%-16s", row.name);
        for (Int threads : threadCounts)
            std::printf(" %11.2f", RateOf(reporter, row.name, threads) / 1e6);
        std::printf("\n");
    }
    std::printf("\nslowdown of the debug model: other rate / debug rate\n%-16s %11s %11s\n", "against", "1 thread",
                "8 threads");
    for (const char* other : {"release", "glibc"})
    {
        std::printf("%-16s", other);
        for (Int threads : threadCounts)
        {
            double debug = RateOf(reporter, "debug", threads);
            std::printf(" %11.2f", debug > 0 ? RateOf(reporter, other, threads) / debug : 0.0);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    MakeSequence();
    for (const Row& row : ROWS)
    {
        benchmark::RegisterBenchmark((std::string("churn/") + row.name).c_str(), row.churn)
            ->Setup(row.setup)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTables(reporter);
    benchmark::Shutdown();
    zelvo::FreeMemoryGlobals(nullptr);
    return 0;
}
