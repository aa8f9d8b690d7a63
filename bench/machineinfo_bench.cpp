// The machine information: the first GetMachineInfo of the process (the whole build: files, uname, CPUID, the
// language query and 24 entries) measured once and printed, beside the cost of every later call, which hands out
// one more reference to the shared dictionary; its peer is a std::shared_ptr copy of an already made
// std::unordered_map (a reference count increment under the same kind of handle). Rates: calls per second.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "sys_posix/zelvo/posix_machineinfo.h"

using namespace zelvo;

namespace
{

void BM_MachineInfoLaterCall_Ours(benchmark::State& state)
{
    if (!GetMachineInfo())
        state.SkipWithError("no machine information");
    benchsupport::CountedRounds(state,
                                []
                                {
                                    Result<DataDictionary> info = GetMachineInfo();
                                    benchmark::DoNotOptimize(info);
                                });
}
BENCHMARK(BM_MachineInfoLaterCall_Ours);

void BM_MachineInfoLaterCall_SharedPtr(benchmark::State& state)
{
    static const auto shared = std::make_shared<const std::unordered_map<std::string, std::string>>(
        std::unordered_map<std::string, std::string>{{"net.zelvo.machineinfo.osversion", "Linux"}});
    benchsupport::CountedRounds(state,
                                []
                                {
                                    std::shared_ptr<const std::unordered_map<std::string, std::string>> copy = shared;
                                    benchmark::DoNotOptimize(copy);
                                });
}
BENCHMARK(BM_MachineInfoLaterCall_SharedPtr);

} // namespace

int main(int argc, char** argv)
{
    if (!benchsupport::InitReleaseMemory() || !StartObjectSystem())
        return 1;
    const auto start = std::chrono::steady_clock::now();
    Result<DataDictionary> first = GetMachineInfo();
    const auto end = std::chrono::steady_clock::now();
    std::printf("first GetMachineInfo (the build): %.1f us, %d entries\n",
                std::chrono::duration<double, std::micro>(end - start).count(),
                first ? int(first.GetValue().GetCount()) : -1);
    first = Result<DataDictionary>(DataDictionary());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return 0;
}
