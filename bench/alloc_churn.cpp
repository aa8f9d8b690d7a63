// Small-object churn: the slot allocator (release model) beside glibc malloc, mimalloc, jemalloc and
// tcmalloc. Each thread keeps a window of 4,096 live blocks of 16 ... 512 bytes taken from one fixed
// pseudo-random sequence, frees one block and allocates one into its place, touching its first and last
// byte; rate = blocks per second, on 1 and 8 threads. A second table (no goal) churns blocks allocated on
// one thread and freed on another.
//
// The peers are loaded with dlopen and local binding and called through their own entry points, so none
// replaces the process's malloc. jemalloc needs static TLS room that a dlopen'ed library only gets when the
// process starts with a larger surplus, so the program restarts itself once with that tunable set.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "churn_sequence.h"

#include "zelvo/allocator.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace
{

using zelvo::Int;
using zelvo::UInt32;
using zelvo::UInt64;

using namespace churn;

// ---------------------------------------------------------------------------------------------------------
// The allocators: each is a pair of entry points, called from the loops below without further indirection
// (a peer's through the pointers dlsym gave).
// ---------------------------------------------------------------------------------------------------------

struct Api
{
    void* (*alloc)(size_t size);
    void (*free)(void* block);
};

const zelvo::SourceLocation g_location = ZELVO_SOURCE_LOCATION;

// The slot allocator the way the System slots reach it: the thread allocator allocates, the main allocator
// frees.
struct SlotSystemCalls
{
    static bool Ready() { return true; }
    static void* Alloc(size_t size) { return zelvo::System::Alloc(Int(size), g_location); }
    static void Free(void* block) { zelvo::System::Free(block); }
    // The calling thread's heap: bytes taken from the system for its pages and caches, and its live bytes.
    static zelvo::AllocatorStatistics Statistics()
    {
        zelvo::AllocatorStatistics stats{};
        zelvo::GetThreadAllocator()->GetStatistics(&stats);
        return stats;
    }
    static Int HeldBytes() { return Statistics().bytesHeld; }
    static Int LiveBytes() { return Statistics().bytesInUse; }
};

// The same two allocators without the checks of the entry points around them.
struct SlotAllocatorCalls
{
    static bool Ready() { return true; }
    static void* Alloc(size_t size) { return zelvo::GetThreadAllocator()->Alloc(Int(size), false, nullptr); }
    static void Free(void* block) { zelvo::GetMainAllocator()->Free(block); }
};

struct GlibcCalls
{
    static bool Ready() { return true; }
    static void* Alloc(size_t size) { return std::malloc(size); }
    static void Free(void* block) { std::free(block); }
};

// Peers from their shared libraries.
Api g_mimalloc{};
Api g_tcmalloc{};
void* (*g_mallocx)(size_t, int) = nullptr;
void (*g_dallocx)(void*, int) = nullptr;

template <Api& peer> struct PeerCalls
{
    static bool Ready() { return peer.alloc != nullptr; }
    static void* Alloc(size_t size) { return peer.alloc(size); }
    static void Free(void* block) { peer.free(block); }
};

struct JemallocCalls
{
    static bool Ready() { return g_mallocx != nullptr; }
    static void* Alloc(size_t size) { return g_mallocx(size, 0); }
    static void Free(void* block) { g_dallocx(block, 0); }
};

struct Candidate
{
    const char* name;
    const char* libraries[2];
    const char* allocSymbol;
    const char* freeSymbol;
};

// Loads a peer; answers its entry points, or an empty Api and the reason in why.
Api LoadPeer(const Candidate& candidate, std::string* why)
{
    for (const char* library : candidate.libraries)
    {
        if (!library)
            continue;
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
        {
            *why = dlerror();
            continue;
        }
        void* alloc = dlsym(handle, candidate.allocSymbol);
        void* free = dlsym(handle, candidate.freeSymbol);
        if (alloc && free)
            return Api{reinterpret_cast<void* (*)(size_t)>(alloc), reinterpret_cast<void (*)(void*)>(free)};
        *why = std::string(library) + " lacks " + candidate.allocSymbol + "/" + candidate.freeSymbol;
    }
    return Api{};
}

// ---------------------------------------------------------------------------------------------------------
// Same-thread churn
// ---------------------------------------------------------------------------------------------------------

template <typename Calls> void Churn(benchmark::State& state)
{
    if (!Calls::Ready())
    {
        state.SkipWithError("skipped: the library could not be loaded");
        return;
    }
    RunChurn<Calls>(state);
}

// ---------------------------------------------------------------------------------------------------------
// Cross-thread churn: pairs of threads; one allocates into a ring of 4,096 blocks, the other takes them out
// and frees them.
// ---------------------------------------------------------------------------------------------------------

struct alignas(64) Ring
{
    alignas(64) std::atomic<UInt64> head{0}; // written by the consumer
    alignas(64) std::atomic<UInt64> tail{0}; // written by the producer
    alignas(64) void* slots[WINDOW];
};

constexpr Int CROSS_BLOCKS_PER_PAIR = Int(1) << 21;

template <typename Calls> void CrossThreadChurn(benchmark::State& state)
{
    if (!Calls::Ready())
    {
        state.SkipWithError("skipped: the library could not be loaded");
        return;
    }
    const Int pairs = state.range(0);
    for (auto _ : state)
    {
        std::vector<Ring> rings(static_cast<size_t>(pairs));
        std::atomic<Int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (Int p = 0; p < pairs; ++p)
        {
            Ring& ring = rings[size_t(p)];
            threads.emplace_back(
                [&, p]
                {
                    Int position = (p * 4099) & (SEQUENCE - 1);
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                        ;
                    for (Int i = 0; i < CROSS_BLOCKS_PER_PAIR; ++i)
                    {
                        UInt32 size = g_sequence[position].size;
                        position = (position + 1) & (SEQUENCE - 1);
                        void* block = Calls::Alloc(size);
                        Touch(block, size);
                        UInt64 tail = ring.tail.load(std::memory_order_relaxed);
                        while (tail - ring.head.load(std::memory_order_acquire) >= UInt64(WINDOW))
                            ;
                        ring.slots[tail % WINDOW] = block;
                        ring.tail.store(tail + 1, std::memory_order_release);
                    }
                });
            threads.emplace_back(
                [&]
                {
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                        ;
                    for (Int i = 0; i < CROSS_BLOCKS_PER_PAIR; ++i)
                    {
                        UInt64 head = ring.head.load(std::memory_order_relaxed);
                        while (ring.tail.load(std::memory_order_acquire) == head)
                            ;
                        void* block = ring.slots[head % WINDOW];
                        static_cast<unsigned char*>(block)[0] = 2;
                        Calls::Free(block);
                        ring.head.store(head + 1, std::memory_order_release);
                    }
                });
        }
        while (ready.load() != 2 * pairs)
            ;
        auto start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& thread : threads)
            thread.join();
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The ended threads' allocators were merged; destroy them so runs do not pile them up.
        zelvo::ReleaseThreadAllocator(nullptr);
    }
    state.SetItemsProcessed(state.iterations() * pairs * CROSS_BLOCKS_PER_PAIR);
}

// ---------------------------------------------------------------------------------------------------------
// Registration and the ratio table
// ---------------------------------------------------------------------------------------------------------

struct Row
{
    const char* name;
    void (*churn)(benchmark::State&);
    void (*crossThread)(benchmark::State&);
};

template <typename Calls> constexpr Row MakeRow(const char* name)
{
    return Row{name, &Churn<Calls>, &CrossThreadChurn<Calls>};
}

const Row ROWS[] = {
    MakeRow<SlotSystemCalls>("slot"),   MakeRow<SlotAllocatorCalls>("slot_allocator"),
    MakeRow<GlibcCalls>("glibc"),       MakeRow<PeerCalls<g_mimalloc>>("mimalloc"),
    MakeRow<JemallocCalls>("jemalloc"), MakeRow<PeerCalls<g_tcmalloc>>("tcmalloc"),
};


std::string CrossName(const char* allocator, Int threads)
{
    return std::string("cross_thread/") + allocator + "/" + std::to_string(threads / 2) + "/manual_time";
}

void PrintRatios(const RateReporter& reporter, const char* title, std::string (*nameOf)(const char*, Int),
                 const Int (&threadCounts)[2])
{
    std::printf("\n%s: best rate in blocks per second (millions)\n", title);
    std::printf("%-12s %11lld threads %11lld threads\n", "allocator", static_cast<long long>(threadCounts[0]),
                static_cast<long long>(threadCounts[1]));
    for (const Row& row : ROWS)
    {
        std::printf("%-12s", row.name);
        for (Int threads : threadCounts)
        {
            auto rate = reporter.rates.find(nameOf(row.name, threads));
            if (rate == reporter.rates.end())
                std::printf(" %19s", "skipped");
            else
                std::printf(" %19.1f", rate->second / 1e6);
        }
        std::printf("\n");
    }
    std::printf("\n%s: slot allocator rate / peer rate\n", title);
    std::printf("%-12s %11lld threads %11lld threads\n", "peer", static_cast<long long>(threadCounts[0]),
                static_cast<long long>(threadCounts[1]));
    for (const Row& row : ROWS)
    {
        if (std::strncmp(row.name, "slot", 4) == 0)
            continue;
        std::printf("%-12s", row.name);
        for (Int threads : threadCounts)
        {
            auto slot = reporter.rates.find(nameOf("slot", threads));
            auto peer = reporter.rates.find(nameOf(row.name, threads));
            if (slot == reporter.rates.end() || peer == reporter.rates.end())
                std::printf(" %19s", "skipped");
            else
                std::printf(" %19.2f", slot->second / peer->second);
        }
        std::printf("\n");
    }
}

// Restarts the program once with room for the static TLS of dlopen'ed allocators.
void EnsureStaticTlsRoom(char** argv)
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if ((tunables && std::strstr(tunables, "glibc.rtld.optional_static_tls")) || std::getenv("ZELVO_BENCH_RESTARTED"))
        return;
    std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    value += "glibc.rtld.optional_static_tls=65536";
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    setenv("ZELVO_BENCH_RESTARTED", "1", 1);
    execv("/proc/self/exe", argv);
    // Could not restart: go on, jemalloc will be reported as skipped if it cannot load.
}

} // namespace

int main(int argc, char** argv)
{
    EnsureStaticTlsRoom(argv);
    MakeSequence();
    if (!zelvo::InitMemoryGlobals(false, false, true))
    {
        std::fprintf(stderr, "the release memory model could not be set up\n");
        return 1;
    }

    const Candidate candidates[] = {
        {"mimalloc", {"libmimalloc.so.2", "libmimalloc.so"}, "mi_malloc", "mi_free"},
        {"jemalloc", {"libjemalloc.so.2", "libjemalloc.so"}, "mallocx", "dallocx"},
        {"tcmalloc", {"libtcmalloc_minimal.so.4", "libtcmalloc.so.4"}, "tc_malloc", "tc_free"},
    };
    for (Int i = 0; i < 3; ++i)
    {
        std::string why;
        Api api = LoadPeer(candidates[i], &why);
        if (!api.alloc)
        {
            std::printf("skipped: %s (%s)\n", candidates[i].name, why.c_str());
            continue;
        }
        if (i == 0)
            g_mimalloc = api;
        else if (i == 2)
            g_tcmalloc = api;
        else
        {
            g_mallocx = reinterpret_cast<void* (*)(size_t, int)>(reinterpret_cast<void*>(api.alloc));
            g_dallocx = reinterpret_cast<void (*)(void*, int)>(reinterpret_cast<void*>(api.free));
        }
    }

    for (const Row& row : ROWS)
    {
        benchmark::RegisterBenchmark((std::string("churn/") + row.name).c_str(), row.churn)
            ->Threads(1)
            ->Threads(8)
            ->UseRealTime();
    }
    for (const Row& row : ROWS)
    {
        benchmark::RegisterBenchmark((std::string("cross_thread/") + row.name).c_str(), row.crossThread)
            ->Arg(1)
            ->Arg(4)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter, "churn", &ChurnName, {1, 8});
    PrintRatios(reporter, "cross-thread churn (1 and 4 producer/consumer pairs)", &CrossName, {2, 8});
    benchmark::Shutdown();
    zelvo::FreeMemoryGlobals(nullptr);
    return 0;
}
