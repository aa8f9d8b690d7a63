// The Url file cache's lookup of a cached source beside absl::flat_hash_map from the Url text to a std::shared_ptr
// entry under absl::Mutex (1 and 8 threads), and a dimension's unit list read by 8 threads while a writer adds a
// unit every millisecond beside std::atomic<std::shared_ptr<const std::vector<...>>>::load. Prints the ratios
// (ours ÷ peer, of the times per item) at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/units.h"
#include "zelvo/urlfile_cache.h"

using namespace zelvo;

namespace
{

// ---- The cache: one cached source.

std::string g_sourcePath;
Url g_source;
std::string g_sourceText;

struct PeerEntry
{
    std::string source;
    std::string cache;
};
// Guards g_peerMap in the timed lookups. PrepareCache fills the map without it because main calls
// that before any benchmark thread exists.
absl::Mutex g_peerMutex;
absl::flat_hash_map<std::string, std::shared_ptr<PeerEntry>> g_peerMap;

// Puts one source into both caches so that the timed loops find it already there. On false, main
// quits before running a benchmark.
bool PrepareCache()
{
    // A writable array, since mkstemp replaces the six X characters in place. The resulting name
    // is kept in g_sourcePath so that main can delete the file at the end.
    char pattern[] = "/tmp/zelvo-cachebench-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return false;
    (void)write(fd, "bytes", 5);
    close(fd);
    g_sourcePath = pattern;
    Result<Url> url = EarlyUrlFromSystemPath(pattern);
    if (!url)
        return false;
    g_source = url.GetValue();
    // This first call makes the entry with the same arguments the timed loop passes, which keeps
    // the cost of creating it out of the measurement.
    if (!UrlFileCache::FindOrCreateUrl(g_source, TimeValue{3600.0}))
        return false;
    g_sourceText = g_sourcePath;
    g_peerMap.emplace(g_sourceText, std::make_shared<PeerEntry>(PeerEntry{g_sourceText, g_sourceText + ".copy"}));
    return true;
}

void BM_FindOrCreateUrl_Cached(benchmark::State& state)
{
    for (auto _ : state)
    {
        Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(g_source, TimeValue{3600.0});
        benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FindOrCreateUrl_AbslMapMutex(benchmark::State& state)
{
    for (auto _ : state)
    {
        // The peer hashes the Url's text as the cache hashes the Url.
        std::shared_ptr<PeerEntry> entry;
        {
            // The shared_ptr is copied while the lock is held; its reference is dropped later,
            // outside the lock.
            absl::MutexLock lock(&g_peerMutex);
            auto found = g_peerMap.find(g_sourceText);
            if (found != g_peerMap.end())
                entry = found->second;
        }
        benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(state.iterations());
}

// UseRealTime and Threads become part of the reported name, as in
// BM_FindOrCreateUrl_Cached/real_time/threads:8. main looks the rates up by these exact names, so
// a change here must be repeated there.
BENCHMARK(BM_FindOrCreateUrl_Cached)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FindOrCreateUrl_AbslMapMutex)->Threads(1)->Threads(8)->UseRealTime();

// ---- Unit lists: 8 readers, one writer adding a unit every millisecond.

constexpr int READERS = 8;

Dimension g_dimension;
// The writer swaps in a whole new list and leaves published ones unchanged, so readers need no
// lock. main stores an empty list first because the readers dereference the pointer unchecked.
std::atomic<std::shared_ptr<const std::vector<Unit>>> g_peerUnits;
std::atomic<bool> g_writerRuns{false};
std::thread g_writer;
// A plain int is enough: one writer runs at a time, and main reads the sum after the last join. It
// covers both benchmarks and all their runs.
int g_added = 0;

// Starts the writer on the first reader thread's setup, stops it on its teardown.
template <bool OURS> void StartWriter(const benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    // Set before the thread exists; otherwise its loop could see false and end at once.
    g_writerRuns = true;
    g_writer = std::thread(
        []
        {
            while (g_writerRuns.load(std::memory_order_relaxed))
            {
                if constexpr (OURS)
                    (void)g_dimension.AddUnit(Id::FromLiteral("benchunit"), 1.0);
                else
                {
                    // Load, copy and store need no compare-exchange because this is the only
                    // thread that stores while the readers run. The whole list is copied for each
                    // addition: the 500th copies 499 units.
                    auto current = g_peerUnits.load();
                    auto next = std::make_shared<std::vector<Unit>>(*current);
                    next->push_back(Unit());
                    g_peerUnits.store(std::move(next));
                }
                ++g_added;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
}

void StopWriter(const benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    // The join below also matters for the next run: assigning a new thread to g_writer while the
    // old one is still joinable would terminate the process.
    g_writerRuns = false;
    if (g_writer.joinable())
        g_writer.join();
}

void BM_GetUnits_UnderAdditions(benchmark::State& state)
{
    Int total = 0;
    for (auto _ : state)
    {
        UnitArrayRef units = g_dimension.GetUnits();
        total += units ? units.GetCount() : 0;
        benchmark::DoNotOptimize(units);
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetUnits_AtomicSharedPtrLoad(benchmark::State& state)
{
    size_t total = 0;
    for (auto _ : state)
    {
        std::shared_ptr<const std::vector<Unit>> units = g_peerUnits.load();
        total += units->size();
        benchmark::DoNotOptimize(units);
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetUnits_UnderAdditions)
    ->Threads(READERS)
    ->UseRealTime()
    ->Setup(&StartWriter<true>)
    ->Teardown(&StopWriter);
BENCHMARK(BM_GetUnits_AtomicSharedPtrLoad)
    ->Threads(READERS)
    ->UseRealTime()
    ->Setup(&StartWriter<false>)
    ->Teardown(&StopWriter);

// Turns two rates of items per second into a ratio of times. With ours at 50 million and the peer
// at 100 million the result is 2.00: ours takes twice as long. A name that is absent, as after a
// filtered run, or a zero rate for ours gives 0.
double Ratio(const std::map<std::string, double>& rates, const std::string& ours, const std::string& peer)
{
    auto a = rates.find(ours);
    auto b = rates.find(peer);
    if (a == rates.end() || b == rates.end() || a->second <= 0)
        return 0;
    // Times per item: the peer's rate over ours.
    return b->second / a->second;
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
    g_dimension = FindDimension(Id::FromLiteral("net.zelvo.dimension.length"));
    g_peerUnits.store(std::make_shared<const std::vector<Unit>>());
    if (!g_dimension || !PrepareCache())
    {
        std::fprintf(stderr, "the benchmark could not be prepared\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& rates = reporter.rates;
    std::printf("ratio FindOrCreateUrl cached, 1 thread (ours / absl map + mutex): %.2f\n",
                Ratio(rates, "BM_FindOrCreateUrl_Cached/real_time/threads:1",
                      "BM_FindOrCreateUrl_AbslMapMutex/real_time/threads:1"));
    std::printf("ratio FindOrCreateUrl cached, 8 threads (ours / absl map + mutex): %.2f\n",
                Ratio(rates, "BM_FindOrCreateUrl_Cached/real_time/threads:8",
                      "BM_FindOrCreateUrl_AbslMapMutex/real_time/threads:8"));
    std::printf("ratio GetUnits, 8 readers and a writer (ours / atomic shared_ptr load): %.2f\n",
                Ratio(rates, "BM_GetUnits_UnderAdditions/real_time/threads:8",
                      "BM_GetUnits_AtomicSharedPtrLoad/real_time/threads:8"));
    std::printf("units added meanwhile: %d\n", g_added);
    // The globals that hold the library's objects are emptied before ShutdownObjectSystem, not
    // left to static destruction after it. g_source goes last of them because FlushCache still
    // needs it.
    g_dimension.Reset();
    g_peerUnits.store(nullptr);
    (void)UrlFileCache::FlushCache(g_source);
    g_source = Url();
    ShutdownObjectSystem();
    std::remove(g_sourcePath.c_str());
    FreeMemoryGlobals(nullptr);
    return 0;
}
