// Large blocks: allocating and freeing 1 MiB blocks through the large-block cache (directly, and as the release
// model's System::Alloc serves them) beside plain mmap/munmap and glibc malloc/free; once with the block
// untouched, once with one byte written per page, as a program that uses the block would.
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "zelvo/largeblockcache.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

using namespace zelvo;

namespace
{

constexpr Int BLOCK_BYTES = Int(1) << 20;
const Int g_page = Int(sysconf(_SC_PAGESIZE));
const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

void Touch(void* block, Bool touch)
{
    if (!touch)
        return;
    auto* bytes = static_cast<volatile char*>(block);
    for (Int offset = 0; offset < BLOCK_BYTES; offset += g_page)
        bytes[offset] = 1;
}

void Cache_AllocFree(benchmark::State& state)
{
    LargeBlockCache* cache = GetLargeBlockCache();
    for (auto _ : state)
    {
        void* block = cache->Alloc(BLOCK_BYTES, false, nullptr);
        benchmark::DoNotOptimize(block);
        Touch(block, state.range(0) != 0);
        cache->Free(block);
    }
}

void ReleaseModel_AllocFree(benchmark::State& state)
{
    // The program's main set the model up.
    if (GetMemoryModel() != MEMORY_MODEL::RELEASE)
    {
        state.SkipWithError("not on the release memory model");
        return;
    }
    for (auto _ : state)
    {
        void* block = System::Alloc(BLOCK_BYTES, HERE);
        benchmark::DoNotOptimize(block);
        Touch(block, state.range(0) != 0);
        System::Free(block);
    }
}

void Mmap_AllocFree(benchmark::State& state)
{
    for (auto _ : state)
    {
        void* block = mmap(nullptr, size_t(BLOCK_BYTES), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
        {
            state.SkipWithError("mmap failed");
            return;
        }
        benchmark::DoNotOptimize(block);
        Touch(block, state.range(0) != 0);
        munmap(block, size_t(BLOCK_BYTES));
    }
}

void Malloc_AllocFree(benchmark::State& state)
{
    for (auto _ : state)
    {
        void* block = std::malloc(size_t(BLOCK_BYTES));
        benchmark::DoNotOptimize(block);
        Touch(block, state.range(0) != 0);
        std::free(block);
    }
}

BENCHMARK(Cache_AllocFree)->ArgName("touch")->Arg(0)->Arg(1);
BENCHMARK(ReleaseModel_AllocFree)->ArgName("touch")->Arg(0)->Arg(1);
BENCHMARK(Mmap_AllocFree)->ArgName("touch")->Arg(0)->Arg(1);
BENCHMARK(Malloc_AllocFree)->ArgName("touch")->Arg(0)->Arg(1);

} // namespace
