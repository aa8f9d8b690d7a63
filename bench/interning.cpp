// What an interning lookup of a text that already has its record costs: InternedId::InitFromCharPtr plus the
// release of the handle, next to a std::unordered_map<std::string, record> behind a std::shared_mutex that
// does the same (find under the shared lock, count the holder, drop the count), on 1 and 8 threads over 4096
// texts of 16 to 32 bytes.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/internedid.h"

using namespace zelvo;

namespace
{

// Times two ways to look up a text that is already stored, one through InternedId and one through
// a hand-built table. Both loops draw on the same generated texts and walk them in the same order,
// so they differ only in the lookup and release. The texts, the held handles and the peer table
// are function-local statics, built once by the first thread to ask while the others wait. Each
// benchmark asks for them before its timed loop, which keeps the building out of the measurement.
constexpr size_t TEXT_COUNT = 4096;

const std::vector<std::string>& GetTexts()
{
    static const std::vector<std::string> texts = []
    {
        std::vector<std::string> result;
        // The fixed seed gives the same texts on every run.
        UInt32 state = 12345;
        auto next = [&state]
        {
            state = state * 1664525u + 1013904223u;
            // The low bits of a generator that wraps at a power of two repeat quickly, so they are
            // dropped.
            return state >> 8;
        };
        for (size_t i = 0; i < TEXT_COUNT; ++i)
        {
            // The remainder is 0 to 16, so n is 16 to 32; the 10-byte prefix leaves 6 to 22 random
            // letters.
            size_t n = 16 + next() % 17;
            std::string text = "net.zelvo.";
            while (text.size() < n)
                text.push_back(Char('a' + next() % 26));
            result.push_back(std::move(text));
        }
        return result;
    }();
    return texts;
}

// The records stay held for the whole run, so every lookup finds an existing one.
const std::vector<InternedId>& GetHeld()
{
    static const std::vector<InternedId> held = []
    {
        std::vector<InternedId> result(TEXT_COUNT);
        for (size_t i = 0; i < TEXT_COUNT; ++i)
            (void)InternedId::InitFromCharPtr(result[i], GetTexts()[i].c_str(), false).IsOk();
        return result;
    }();
    return held;
}

struct PeerRecord
{
    std::string text;
    // Starts at 1 for the table's own hold, so a lookup and its release go 1, 2, 1 and never reach
    // zero.
    std::atomic<Int> count{1};
};

// With is_transparent here and std::equal_to<> in the map, find takes a string_view and builds no
// std::string per lookup.
struct TextHash
{
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct PeerTable
{
    std::shared_mutex lock;
    std::unordered_map<std::string, std::unique_ptr<PeerRecord>, TextHash, std::equal_to<>> map;
};

PeerTable& GetPeer()
{
    static PeerTable* table = []
    {
        auto* result = new PeerTable;
        for (const std::string& text : GetTexts())
        {
            auto record = std::make_unique<PeerRecord>();
            record->text = text;
            result->map.emplace(text, std::move(record));
        }
        return result;
    }();
    return *table;
}

PeerRecord* PeerLookup(PeerTable& table, const Char* text)
{
    std::shared_lock<std::shared_mutex> guard(table.lock);
    auto found = table.map.find(std::string_view(text));
    if (found == table.map.end())
        return nullptr;
    found->second->count.fetch_add(1, std::memory_order_relaxed);
    // The pointer outlives the shared lock because entries are never erased once the table is
    // built.
    return found->second.get();
}

void PeerRelease(PeerRecord* record)
{
    record->count.fetch_sub(1, std::memory_order_acq_rel);
}

void BM_InternedIdLookup(benchmark::State& state)
{
    const auto& texts = GetTexts();
    (void)GetHeld();
    // Threads start 977 texts apart; the step of 7 shares no factor with 4096, so each walk meets
    // every text before repeating.
    size_t i = size_t(state.thread_index()) * 977;
    for (auto _ : state)
    {
        // Declared inside the loop so that its destructor runs, and is timed, in every iteration.
        InternedId id;
        bool ok = InternedId::InitFromCharPtr(id, texts[i % TEXT_COUNT].c_str(), false).IsOk();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(id.GetHandle());
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SharedMutexMapLookup(benchmark::State& state)
{
    const auto& texts = GetTexts();
    PeerTable& table = GetPeer();
    size_t i = size_t(state.thread_index()) * 977;
    for (auto _ : state)
    {
        PeerRecord* record = PeerLookup(table, texts[i % TEXT_COUNT].c_str());
        benchmark::DoNotOptimize(record);
        // Needs a non-null record, which holds because the table was filled from these same texts.
        PeerRelease(record);
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_InternedIdLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedMutexMapLookup)->Threads(1)->Threads(8)->UseRealTime();
