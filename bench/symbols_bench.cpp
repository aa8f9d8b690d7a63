// Symbol names of code addresses beside the C library's own: FindSymbol without a cache (dladdr, the demangler
// and the address text) and PrivateFindSymbol with a symbol cache on a repeated set of 64 frames, against
// backtrace_symbols (one text per frame, mangled, made anew every call) and, as the cache's floor, a
// std::unordered_map from address to the finished std::string.
#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "sys_posix/zelvo/posix_backtrace.h"
#include "zelvo/stacktrace.h"

using namespace zelvo;

namespace
{

// 64 return addresses inside exported kernel functions, as a stack trace holds them.
std::vector<void*> Frames()
{
    void* functions[] = {reinterpret_cast<void*>(&PosixGetModuleName), reinterpret_cast<void*>(&PosixDemangle),
                         reinterpret_cast<void*>(&PosixGetSymbolName), reinterpret_cast<void*>(&FreeSymbolCache)};
    std::vector<void*> frames;
    for (int i = 0; i < 64; ++i)
        frames.push_back(static_cast<char*>(functions[i % 4]) + 1 + i / 4);
    return frames;
}

void BM_FindSymbol_Uncached(benchmark::State& state)
{
    std::vector<void*> frames = Frames();
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    for (auto _ : state)
    {
        for (void* frame : frames)
        {
            Int line = 0;
            benchmark::DoNotOptimize(StackTraceInterface::FindSymbol(UInt(reinterpret_cast<UIntPtr>(frame)),
                                                                     Block<Char>(name), Block<Char>(module), line));
        }
    }
    state.SetItemsProcessed(state.iterations() * Int(frames.size()));
}
BENCHMARK(BM_FindSymbol_Uncached);

void BM_FindSymbol_Cached(benchmark::State& state)
{
    std::vector<void*> frames = Frames();
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    SymbolCache cache;
    for (auto _ : state)
    {
        for (void* frame : frames)
        {
            Int line = 0;
            benchmark::DoNotOptimize(StackTraceImpl::PrivateFindSymbol(
                UInt(reinterpret_cast<UIntPtr>(frame)), Block<Char>(name), Block<Char>(module), line, &cache));
        }
    }
    FreeSymbolCache(cache);
    state.SetItemsProcessed(state.iterations() * Int(frames.size()));
}
BENCHMARK(BM_FindSymbol_Cached);

void BM_Peer_BacktraceSymbols(benchmark::State& state)
{
    std::vector<void*> frames = Frames();
    for (auto _ : state)
    {
        char** texts = backtrace_symbols(frames.data(), int(frames.size()));
        benchmark::DoNotOptimize(texts);
        std::free(texts);
    }
    state.SetItemsProcessed(state.iterations() * Int(frames.size()));
}
BENCHMARK(BM_Peer_BacktraceSymbols);

void BM_Peer_UnorderedMapCache(benchmark::State& state)
{
    std::vector<void*> frames = Frames();
    std::unordered_map<const void*, std::string> cache;
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    for (auto _ : state)
    {
        for (void* frame : frames)
        {
            auto found = cache.find(frame);
            if (found == cache.end())
            {
                Int line = 0;
                (void)StackTraceInterface::FindSymbol(UInt(reinterpret_cast<UIntPtr>(frame)), Block<Char>(name),
                                                      Block<Char>(module), line);
                found = cache.emplace(frame, std::string(module) + "!" + name).first;
            }
            benchmark::DoNotOptimize(found->second.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * Int(frames.size()));
}
BENCHMARK(BM_Peer_UnorderedMapCache);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, false);
}
