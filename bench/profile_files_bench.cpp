// Profile files: saving and loading a profile of 10^6 events over 16 threads beside the same per-thread event
// arrays written and read raw with fwrite/fread, and the order repair on 10^6 reversed and shuffled events beside
// std::stable_sort and boost's spinsort (the insertion sort it replaces on 10^4 reversed events for comparison).
// The ratios (ours / peer, by rate) are printed at the end.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/sort/spinsort/spinsort.hpp>

#include "bench_support.h"
#include "zelvo_test/fileurl.h"
#include "zelvo/threadprofilingfiles.h"
#include "zelvo/threadprofilingsession.h"

namespace
{

using namespace zelvo;

// Divides evenly by THREADS into 62500 events per thread, so the item counts based on EVENTS match
// what Fill appends.
constexpr Int EVENTS = 1000000;
constexpr Int THREADS = 16;

// On Linux /dev/shm is held in memory, which keeps the speed of a disk out of the comparison; /tmp
// is the fallback.
std::string Folder()
{
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// Only the saves are given this path. The load benchmark and the cleanup in main use the same stem
// with the ending .dump.
std::string ProfilePath()
{
    return Folder() + "/zelvo_bench_profile.prf";
}

// Builds the same profile in each run, since the random generator has a fixed seed.
void Fill(QueueProfileData& data)
{
    data.timerFrequency = 3000000000;
    data.startTime = 1;
    data.endTime = UInt64(EVENTS) * 10 + 10;
    data.cpuThreads = 16;
    data.cpuPerformanceCoreCount = 8;
    data.cpuVirtualCoreCount = 8;
    data.flags = QueueProfileData::FLAG_EXPANDED;
    std::mt19937_64 random(1);
    for (Int t = 0; t < THREADS; ++t)
    {
        ThreadProfileData* thread = data.thread.Append();
        thread->SetName(("Worker " + std::to_string(t)).c_str());
        thread->workerThreadIndex = t;
        // Times rise by 10 within a thread and are shifted by the thread index: event 2 of thread
        // 3 is at 2 * 10 + 3 = 23. Each thread is therefore in order while the threads overlap.
        for (Int i = 0; i < EVENTS / THREADS; ++i)
        {
            // The codes repeat in a cycle of six. The random calls below stand in a braced list,
            // which is evaluated from left to right, so the values are reproducible too.
            const UInt16 codes[] = {0x202, 0x502, 0x503, 0x701, 0x702, 0x111};
            (void)thread->event.Append(ThreadProfileEvent{UInt64(i) * 10 + UInt64(t), codes[i % 6], 0, UInt32(i),
                                                          random() & 0xFFFFFFFF, random(), random() & 0xFFFFFF, 0});
        }
    }
}

// Made by main on the started object system and destroyed before it stops.
QueueProfileData* g_profile = nullptr;

// Does not test for null: it may be called only while the benchmarks run, between Fill and the
// delete in main.
QueueProfileData& Profile()
{
    return *g_profile;
}

// A path that gives no Url ends up as a default Url, so an error shows only in the save or load
// that uses it.
Url UrlOf(const std::string& path)
{
    Result<Url> url = zelvotest::FileUrl(path.c_str());
    return url ? url.GetValue() : Url();
}

void BM_SaveProfile(benchmark::State& state)
{
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create();
    // The session works on the shared profile, which main deletes itself. Session and Url are
    // prepared outside the loop, so only the save is timed.
    ThreadProfilingSessionInterface::SetData(session.Get(), &Profile(), false);
    const Url url = UrlOf(ProfilePath());
    for (auto _ : state)
    {
        if (!ThreadProfilingWithScopesImpl::SaveProfilingData(session.Get(), url, PROFILE_SAVE_DOCUMENT))
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_SaveProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes for each thread the event count followed by the bare events. BM_LoadRawFread relies on
// this layout and reads the file left behind here, so this benchmark has to run first.
void BM_SaveRawFwrite(benchmark::State& state)
{
    const std::string path = Folder() + "/zelvo_bench_raw.bin";
    for (auto _ : state)
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        for (const ThreadProfileData& thread : Profile().thread)
        {
            const Int count = thread.event.GetCount();
            std::fwrite(&count, sizeof(count), 1, file);
            for (Int i = 0; i < count;)
            {
                // A run is the contiguous block that holds index i, and i - run.first is the
                // offset within it. With first 1024 and count 1024, i = 1024 writes 1024 events
                // from offset 0 and moves on to 2048.
                BlockArrayRun<const ThreadProfileEvent> run = thread.event.GetBlock(i);
                std::fwrite(run.data + (i - run.first), sizeof(ThreadProfileEvent), size_t(run.count - (i - run.first)),
                            file);
                i = run.first + run.count;
            }
        }
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_SaveRawFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saves the profile itself before the timing starts, so it does not depend on BM_SaveProfile
// having run.
void BM_LoadProfile(benchmark::State& state)
{
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create();
    ThreadProfilingSessionInterface::SetData(session.Get(), &Profile(), false);
    (void)ThreadProfilingWithScopesImpl::SaveProfilingData(session.Get(), UrlOf(ProfilePath()), PROFILE_SAVE_DOCUMENT);
    const Url url = UrlOf(Folder() + "/zelvo_bench_profile.dump");
    for (auto _ : state)
    {
        Result<ThreadProfilingSessionRef> loaded = ThreadProfilingWithScopesImpl::LoadProfilingData(url);
        if (!loaded)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_LoadProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadRawFread(benchmark::State& state)
{
    const std::string path = Folder() + "/zelvo_bench_raw.bin";
    for (auto _ : state)
    {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        // Made anew in each iteration, so allocating and freeing the events count here as they do
        // for the loaded session.
        QueueProfileData data;
        for (Int t = 0; t < THREADS; ++t)
        {
            Int count = 0;
            if (std::fread(&count, sizeof(count), 1, file) != 1)
                break;
            ThreadProfileData* thread = data.thread.Append();
            // The array gets its full size first, so that fread can fill the blocks in place
            // without a copy in between.
            if (!thread->event.Resize(count))
                break;
            for (Int i = 0; i < count;)
            {
                BlockArrayRun<ThreadProfileEvent> run = thread->event.GetBlock(i);
                std::fread(run.data + (i - run.first), sizeof(ThreadProfileEvent), size_t(run.count - (i - run.first)),
                           file);
                i = run.first + run.count;
            }
        }
        std::fclose(file);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_LoadRawFread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Orders: 0 reversed, 1 shuffled.
std::vector<ThreadProfileEvent> Unordered(Int count, Int order)
{
    std::vector<ThreadProfileEvent> events(static_cast<size_t>(count));
    // The time falls while the index rises: a count of 4 gives 4, 3, 2, 1. No time occurs twice,
    // so there is just one correct order and stability cannot change the result.
    for (Int i = 0; i < count; ++i)
        events[size_t(i)] = ThreadProfileEvent{UInt64(count - i), 0x502, 0, 0, UInt64(i), 0, 0, 0};
    // The fixed seed gives the repair and its peers the same shuffled input.
    if (order == 1)
        std::shuffle(events.begin(), events.end(), std::mt19937_64(7));
    return events;
}

// Strictly less, as the sorts demand: two events with equal times are equivalent.
bool ByTime(const ThreadProfileEvent& a, const ThreadProfileEvent& b)
{
    return a._time < b._time;
}

void BM_FixEventOrder(benchmark::State& state)
{
    const std::vector<ThreadProfileEvent> source = Unordered(EVENTS, state.range(0));
    QueueProfileData data;
    ThreadProfileData* thread = data.thread.Append();
    for (auto _ : state)
    {
        // The repair works in place, so its input has to be rebuilt before each round; the timer
        // is stopped meanwhile.
        state.PauseTiming();
        thread->event.Flush();
        for (const ThreadProfileEvent& event : source)
            (void)thread->event.Append(event);
        state.ResumeTiming();
        benchmark::DoNotOptimize(FixEventOrder(data));
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
// Without UseRealTime the names carry no suffix, so the results are BM_FixEventOrder/0 and
// BM_FixEventOrder/1, as main looks them up.
BENCHMARK(BM_FixEventOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One body for both peers, chosen at compile time: 0 is std::stable_sort, other values are
// spinsort.
template <int PEER> void BM_SortPeer(benchmark::State& state)
{
    const std::vector<ThreadProfileEvent> source = Unordered(EVENTS, state.range(0));
    std::vector<ThreadProfileEvent> events;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Restores the unordered input, since the last round left it sorted.
        events = source;
        state.ResumeTiming();
        if constexpr (PEER == 0)
            std::stable_sort(events.begin(), events.end(), &ByTime);
        else
            boost::sort::spinsort(events.begin(), events.end(), &ByTime);
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
// The given names replace the template's own; main builds its lookup keys from them, so they have
// to change together.
BENCHMARK(BM_SortPeer<0>)->Name("BM_StdStableSort")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortPeer<1>)->Name("BM_BoostSpinsort")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The insertion sort the repair replaces, on 10^4 reversed events.
void BM_InsertionSort10k(benchmark::State& state)
{
    // Reversed input is the worst case: 10^4 events need 10^4 * 9999 / 2 = 49995000 shifts, and
    // 10^6 events would need about 5 * 10^11.
    const std::vector<ThreadProfileEvent> source = Unordered(10000, 0);
    std::vector<ThreadProfileEvent> events;
    for (auto _ : state)
    {
        state.PauseTiming();
        events = source;
        state.ResumeTiming();
        for (size_t i = 1; i < events.size(); ++i)
        {
            ThreadProfileEvent event = events[i];
            size_t j = i;
            // The strict comparison stops at an equal time, so events with the same time keep
            // their order.
            while (j > 0 && events[j - 1]._time > event._time)
            {
                events[j] = events[j - 1];
                --j;
            }
            events[j] = event;
        }
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_InsertionSort10k)->Unit(benchmark::kMillisecond);

// Prints nothing if a name is missing, as after a run with a filter, or if the peer's rate is
// zero. A ratio above 1 means that ours is faster.
void PrintRatio(const std::map<std::string, double>& rates, const char* ours, const char* peer)
{
    auto a = rates.find(ours);
    auto b = rates.find(peer);
    if (a != rates.end() && b != rates.end() && b->second > 0)
        std::printf("%-28s / %-28s %.2f\n", ours, peer, a->second / b->second);
}

} // namespace

int main(int argc, char** argv)
{
    // Memory first, then the object system, then the profile; the teardown at the end goes through
    // the same steps backwards.
    if (!benchsupport::InitReleaseMemory())
        return 1;
    if (!StartObjectSystem())
        return 1;
    g_profile = new QueueProfileData();
    Fill(*g_profile);
    benchmark::Initialize(&argc, argv);
    benchsupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nratios (ours / peer, by rate):\n");
    // The library adds /real_time to the names of benchmarks that use UseRealTime, so it belongs
    // to the key.
    PrintRatio(reporter.rates, "BM_SaveProfile/real_time", "BM_SaveRawFwrite/real_time");
    PrintRatio(reporter.rates, "BM_LoadProfile/real_time", "BM_LoadRawFread/real_time");
    for (const char* arg : {"0", "1"})
    {
        const std::string ours = std::string("BM_FixEventOrder/") + arg;
        PrintRatio(reporter.rates, ours.c_str(), (std::string("BM_StdStableSort/") + arg).c_str());
        PrintRatio(reporter.rates, ours.c_str(), (std::string("BM_BoostSpinsort/") + arg).c_str());
    }
    // With an error code the removal does not throw, so a file that was not written because of a
    // filter does no harm.
    std::error_code ignored;
    for (const char* name : {"/zelvo_bench_profile.dump", "/zelvo_bench_raw.bin"})
        std::filesystem::remove(Folder() + name, ignored);
    delete g_profile;
    ShutdownObjectSystem();
    FreeMemoryGlobals(nullptr);
    return 0;
}
