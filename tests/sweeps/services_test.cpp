// Allocation-failure sweeps of the job system's services on a running object system: closure jobs, background
// entries (added, given states, archived) and the asynchronous resource cache (its entries and their data). A
// failed step is reported with the out-of-memory error and leaves the registry or cache as it was.
//
// Only the calling thread's allocations are refused: a creation the cache hands to its download queue runs on a
// worker thread with that thread's allocator, and is not covered (the rows wait for it before they end).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "zelvo/asyncresourcecache.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/closurejob.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

// The cache's download queue has threads of its own, which go to the idle pools when the cache goes: the fixture
// ends them after the object system's stop.
class ServiceSweep : public zelvotest::StartedSweepTest
{
};

const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}

Int64 ValueOf(const SharedData& data)
{
    const void* value = data ? Data::GetPtr(data.GetData(), &Int64Type()) : nullptr;
    return value ? *static_cast<const Int64*>(value) : -12345;
}

} // namespace

TEST_F(ServiceSweep, ClosureJobs)
{
    Sweep("MakeClosureJob",
          [](SweepRun& run)
          {
              auto runs = std::make_shared<std::atomic<int>>(0);
              run.Start();
              Result<JobRef> made = MakeClosureJob(ClosureJob::Closure(
                                                       [runs]() -> Result<void>
                                                       {
                                                           runs->fetch_add(1);
                                                           return OK;
                                                       }),
                                                   ZELVO_SOURCE_LOCATION);
              if (!run.Outcome(made))
              {
                  // The closure is destroyed with a job that could not be made.
                  run.Check(runs.use_count() == 1, "the closure was kept");
                  return;
              }
              run.Check(ClosureJob::IsClosureJob(made.GetValue().Get()), "not a closure job");
          });
}

TEST_F(ServiceSweep, BackgroundEntries)
{
    Result<BackgroundProgressRef> made = BackgroundProgressRef::Create();
    ASSERT_TRUE(made);
    const BackgroundProgressRef registry = made.GetValue();
    const String name = Str("a background entry with a long name");
    const String stateText = Str("copying the files of the project");
    // The process-wide observables and the class model's parts are made by the first entry.
    {
        Result<BackgroundProgressRef> first = registry.AddActiveEntry(name, true);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first.GetValue().GetEntry().AddState(1, stateText));
        ASSERT_TRUE(registry.RemoveActiveEntry(first.GetValue()));
        ASSERT_TRUE(registry.ClearHistory());
    }
    Sweep({
        {"AddActiveEntry",
         [&](SweepRun& run)
         {
             run.Start();
             Result<BackgroundProgressRef> entry = registry.AddActiveEntry(name, false);
             if (run.Outcome(entry))
             {
                 run.Check(registry.GetActiveCount() == 1, "active " + std::to_string(registry.GetActiveCount()));
                 run.Check(Utf8(entry.GetValue().GetEntry().GetName()) == Utf8(name), "the name");
                 run.Check(bool(registry.RemoveActiveEntry(entry.GetValue())), "the entry could not be removed");
             }
             run.Check(registry.GetActiveCount() == 0, "active " + std::to_string(registry.GetActiveCount()));
             run.Check(registry.GetHistoryCount() == 0, "history " + std::to_string(registry.GetHistoryCount()));
         }},
        {"AddState",
         [&](SweepRun& run)
         {
             Result<BackgroundProgressRef> entry = registry.AddActiveEntry(name, false);
             if (!run.Check(bool(entry), "no entry"))
                 return;
             const BackgroundEntryRef states = entry.GetValue().GetEntry();
             run.Start();
             Result<void> added = states.AddState(4, stateText);
             if (run.Outcome(added))
                 run.Check(states.GetStateCount() == 1 && states.GetState() == 4, "the state was not added");
             else
                 run.Check(states.GetStateCount() == 0, "a failed AddState kept a record");
             run.Check(bool(registry.RemoveActiveEntry(entry.GetValue())), "the entry could not be removed");
         }},
        {"RemoveActiveEntry into the history",
         [&](SweepRun& run)
         {
             Result<BackgroundProgressRef> entry = registry.AddActiveEntry(name, true);
             if (!run.Check(bool(entry), "no entry"))
                 return;
             run.Start();
             Result<void> removed = registry.RemoveActiveEntry(entry.GetValue());
             if (run.Outcome(removed))
                 run.Check(registry.GetActiveCount() == 0 && registry.GetHistoryCount() == 1,
                           "active " + std::to_string(registry.GetActiveCount()) + ", history " +
                               std::to_string(registry.GetHistoryCount()));
             else
                 run.Check(bool(registry.RemoveActiveEntry(entry.GetValue())), "the entry could not be removed");
             entry = BackgroundProgressRef();
             run.Check(bool(registry.ClearHistory()), "the history could not be cleared");
         }},
    });
}

TEST_F(ServiceSweep, TheAsynchronousResourceCache)
{
    Data fallback;
    ASSERT_TRUE(fallback.SetValue(Int64Type(), Int64(-1)));
    Result<AsyncResourceCacheRef> made = AsyncResourceCacheRef::Create(
        0, std::move(fallback), 1, 100,
        AsyncResourceCreateFunction([](const SharedData& key)
                                    { return SharedData::Of(Int64Type(), ValueOf(key) * 10); }));
    ASSERT_TRUE(made);
    const AsyncResourceCacheRef cache = made.GetValue();
    Result<SharedData> key = SharedData::Of(Int64Type(), Int64(7));
    ASSERT_TRUE(key);
    // The first entry makes the cache's table and the class model's parts.
    {
        Result<AsyncResourceCacheEntryRef> first = cache.FindOrCreateImpl(key.GetValue());
        ASSERT_TRUE(first);
        Result<CacheData> data = first.GetValue().GetDataImpl(AsyncResourceReadyCallback(), false);
        ASSERT_TRUE(data && data.GetValue().ready);
        ASSERT_EQ(ValueOf(data.GetValue().resource), 70);
    }
    cache.Reset();
    auto entryCount = [&cache]() -> Int64
    {
        Result<AsyncResourceCacheStatistics> statistics = cache.GetStatistics();
        return statistics ? statistics.GetValue().entryCount : -1;
    };
    Sweep({
        {"FindOrCreateImpl",
         [&](SweepRun& run)
         {
             run.Start();
             Result<AsyncResourceCacheEntryRef> entry = cache.FindOrCreateImpl(key.GetValue());
             if (run.Outcome(entry))
                 run.Check(entryCount() == 1, "entries " + std::to_string(entryCount()));
             else
                 run.Check(entryCount() == 0, "a failed FindOrCreateImpl kept an entry");
             entry = AsyncResourceCacheEntryRef();
             cache.Reset();
         }},
        // The creation runs on the download queue's thread; the calling thread's part is the request and the wait.
        {"GetDataImpl waiting",
         [&](SweepRun& run)
         {
             Result<AsyncResourceCacheEntryRef> entry = cache.FindOrCreateImpl(key.GetValue());
             if (!run.Check(bool(entry), "no entry"))
                 return;
             run.Start();
             Result<CacheData> data = entry.GetValue().GetDataImpl(AsyncResourceReadyCallback(), false);
             if (run.Outcome(data))
                 run.Check(data.GetValue().ready && ValueOf(data.GetValue().resource) == 70,
                           "the resource " + std::to_string(ValueOf(data.GetValue().resource)));
             data = CacheData{};
             entry = AsyncResourceCacheEntryRef();
             cache.Reset();
         }},
    });
}
