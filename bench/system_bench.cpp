// The System table's hot paths beside their plain peers: making an error, setting it as the thread's current one
// and reading it back against a std::runtime_error made into a thread_local counted pointer, the unique hash slot
// against XXH3-128 called directly, and one console line into a log file against fputs + fflush. The object system
// runs on the release memory model.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "bench_support.h"

#include "zelvo/errorhelpers.h"
#include "zelvo/system.h"

using namespace zelvo;

namespace
{

// Each round makes a new error and stores it as the thread's current one, then reads it back: storing the same error
// again would leave the peer's thread_local with nothing to do (a shared_ptr assigned its own value).
void BM_System_SetCurrentErrorAndGetLastError(benchmark::State& state)
{
    const SourceLocation place{"bench", 1, nullptr};
    for (auto _ : state)
    {
        const Error* stored = System::SetCurrentError(CreateErrorWithMessage(place, "bench"));
        benchmark::DoNotOptimize(stored);
        benchmark::DoNotOptimize(System::GetLastError());
    }
    ClearCurrentError();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_System_SetCurrentErrorAndGetLastError);

thread_local std::shared_ptr<std::runtime_error> t_current;

void BM_Peer_ThreadLocalCountedPointer(benchmark::State& state)
{
    for (auto _ : state)
    {
        t_current = std::make_shared<std::runtime_error>("bench");
        benchmark::DoNotOptimize(t_current.get());
    }
    t_current.reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_ThreadLocalCountedPointer);

void BM_System_UniqueHash(benchmark::State& state)
{
    std::vector<char> bytes(size_t(state.range(0)), 'z');
    for (auto _ : state)
        benchmark::DoNotOptimize(System::PrivateGetUniqueHashCode(bytes.data(), Int(bytes.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_System_UniqueHash)->Arg(16)->Arg(4096);

void BM_Peer_Xxh3_128(benchmark::State& state)
{
    std::vector<char> bytes(size_t(state.range(0)), 'z');
    for (auto _ : state)
        benchmark::DoNotOptimize(XXH3_128bits(bytes.data(), bytes.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_Xxh3_128)->Arg(16)->Arg(4096);

const std::string LINE = std::string(59, 'l') + "\n";

void BM_System_ConsoleLineIntoLogFile(benchmark::State& state)
{
    std::FILE* log = std::tmpfile();
    std::FILE* out = std::fopen("/dev/null", "w");
    std::FILE* previousLog = SetConsoleLogFile(log);
    std::FILE* previousOut = SetConsoleStandardOutput(out);
    for (auto _ : state)
        System::_ConsoleOutput(LINE.c_str(), SourceLocation{"bench", 1, nullptr}, OUTPUT::NONE);
    SetConsoleLogFile(previousLog);
    SetConsoleStandardOutput(previousOut);
    std::fclose(log);
    std::fclose(out);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_System_ConsoleLineIntoLogFile);

void BM_Peer_FputsFflush(benchmark::State& state)
{
    std::FILE* log = std::tmpfile();
    for (auto _ : state)
    {
        std::fputs(LINE.c_str(), log);
        std::fflush(log);
    }
    std::fclose(log);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_FputsFflush);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true);
}
