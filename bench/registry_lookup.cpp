// Registry lookups: FindEntryValue over a registry of 1,000 entries on 1 and 8 threads, without and with a writer
// thread that inserts and erases one more entry every 10 microseconds, against a std::unordered_map behind a
// std::shared_mutex with the same keys, readers and writer.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"

using namespace zelvo;

namespace
{

constexpr int ENTRY_COUNT = 1000;

// Runs during static initialisation, so the delegate is in place before main starts any benchmark
// or writer thread.
const bool g_delegateSet = []
{
    g_CpuYieldDelegate.store(&CpuYield);
    return true;
}();

// Constant initialisation makes the type usable from any static initialiser. Its address is handed
// to the registry and to each lookup, so it must live as long as the program.
constinit DataTypeImpl g_intType = MakeNativeDataType<Int>(Id::FromLiteral("int64"));

struct Keys
{
    std::vector<std::string> texts;
    std::vector<Id> ids;
    // Differs from all the reader keys, so the writer never removes an entry that a reader is
    // looking for.
    std::string writerText = "net.zelvo.bench.registry.writer";
    Id writerId{};

    Keys()
    {
        for (int i = 0; i < ENTRY_COUNT; ++i)
            texts.push_back("net.zelvo.bench.registry.entry." + std::to_string(i));
        // Keeps the order of texts, so index i names the same key in both vectors and both
        // benchmarks walk the same sequence.
        for (const std::string& text : texts)
        {
            Id id;
            static_cast<void>(Id::Init(id, text.c_str(), false));
            ids.push_back(id);
        }
        static_cast<void>(Id::Init(writerId, writerText.c_str(), false));
    }
};

Keys& GetKeys()
{
    static Keys keys;
    return keys;
}

// Built once, on first use, and never destroyed. Entry i holds the value i. If creation fails the
// pointer is null and the filling loop is skipped.
RegistryImpl* GetRegistry()
{
    static RegistryImpl* registry = []
    {
        Result<RegistryImpl*> made = RegistryImpl::Create(Id::FromLiteral("net.zelvo.registry.bench"), &g_intType);
        RegistryImpl* r = made ? made.GetValue() : nullptr;
        for (Int i = 0; r && i < ENTRY_COUNT; ++i)
            static_cast<void>(
                RegistryImpl::InsertEntry(r, GetKeys().ids[size_t(i)], ForwardingDataPtr::Copy(g_intType, i), nullptr));
        return r;
    }();
    return registry;
}

struct PeerMap
{
    std::shared_mutex mutex;
    std::unordered_map<std::string, Int> map;

    PeerMap()
    {
        for (Int i = 0; i < ENTRY_COUNT; ++i)
            map.emplace(GetKeys().texts[size_t(i)], i);
    }
};

PeerMap& GetPeer()
{
    static PeerMap peer;
    return peer;
}

// The writer of the runs with range(0) == 1.
std::atomic<bool> g_stopWriter{false};
// Shared by both benchmarks, whose runs follow one another. StopWriter must join it before the
// next start, because assigning to a joinable std::thread ends the process.
std::thread g_writer;

void Every10Microseconds()
{
    // Polls the clock and yields instead of sleeping, as a sleep this short can last several times
    // longer than asked.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

void StartRegistryWriter(const benchmark::State& state)
{
    // Called even when no writer is wanted, so the registry is built during setup and not by the
    // first timed lookup.
    GetRegistry();
    if (state.range(0) == 0)
        return;
    // The previous StopWriter left the flag true, and a new writer would quit at once.
    g_stopWriter = false;
    g_writer = std::thread(
        []
        {
            Int value = -1;
            // The flag is tested only after an erase, so the writer always ends with its entry
            // taken out again. One cycle lasts at least 20 microseconds.
            while (!g_stopWriter.load(std::memory_order_relaxed))
            {
                static_cast<void>(RegistryImpl::InsertEntry(GetRegistry(), GetKeys().writerId,
                                                            ForwardingDataPtr::Copy(g_intType, value), nullptr));
                Every10Microseconds();
                static_cast<void>(RegistryImpl::EraseEntry(GetRegistry(), GetKeys().writerId));
                Every10Microseconds();
            }
        });
}

void StartPeerWriter(const benchmark::State& state)
{
    GetPeer();
    if (state.range(0) == 0)
        return;
    g_stopWriter = false;
    g_writer = std::thread(
        []
        {
            PeerMap& peer = GetPeer();
            while (!g_stopWriter.load(std::memory_order_relaxed))
            {
                {
                    // The inner block releases the lock before the wait, so readers are shut out
                    // only during the change itself.
                    std::unique_lock<std::shared_mutex> lock(peer.mutex);
                    peer.map.emplace(GetKeys().writerText, -1);
                }
                Every10Microseconds();
                {
                    std::unique_lock<std::shared_mutex> lock(peer.mutex);
                    peer.map.erase(GetKeys().writerText);
                }
                Every10Microseconds();
            }
        });
}

void StopWriter(const benchmark::State&)
{
    g_stopWriter = true;
    // Not joinable after a run with argument 0, which started no thread.
    if (g_writer.joinable())
        g_writer.join();
}

void Registry_FindEntryValue(benchmark::State& state)
{
    const RegistryImpl* registry = GetRegistry();
    const std::vector<Id>& ids = GetKeys().ids;
    // Spreads the threads 127 entries apart, so thread 7 starts at 889. The start must stay below
    // ENTRY_COUNT because the wrap tests for equality, which limits this to 8 threads.
    size_t at = size_t(state.thread_index()) * 127;
    Int sum = 0;
    for (auto _ : state)
    {
        at = at + 1 == ENTRY_COUNT ? 0 : at + 1;
        // The result is dereferenced unchecked, which relies on every key having been inserted.
        auto* value = static_cast<const Int*>(RegistryImpl::FindEntryValue(registry, ids[at], &g_intType));
        sum += *value;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(g_delegateSet);
}

void SharedMutexMap_Find(benchmark::State& state)
{
    PeerMap& peer = GetPeer();
    const std::vector<std::string>& texts = GetKeys().texts;
    size_t at = size_t(state.thread_index()) * 127;
    Int sum = 0;
    for (auto _ : state)
    {
        at = at + 1 == ENTRY_COUNT ? 0 : at + 1;
        // Held until the end of the iteration, because the value is read through the iterator and
        // the writer may change the map once the lock is gone.
        std::shared_lock<std::shared_mutex> lock(peer.mutex);
        sum += peer.map.find(texts[at])->second;
    }
    benchmark::DoNotOptimize(sum);
}

} // namespace

// Argument: 0 without, 1 with the writer thread.
BENCHMARK(Registry_FindEntryValue)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Setup(StartRegistryWriter)
    ->Teardown(StopWriter)
    ->UseRealTime();
// Two arguments and two thread counts make four runs, matching the registry's rows. Setup and
// teardown surround each run, outside the timed loop.
BENCHMARK(SharedMutexMap_Find)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Setup(StartPeerWriter)
    ->Teardown(StopWriter)
    ->UseRealTime();
