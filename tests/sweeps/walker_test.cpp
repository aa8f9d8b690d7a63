// Allocation-failure sweeps of the shell walker's reuse cache on a running object system, over the in-memory
// namespace provider: bindings stored (the first one starts the purge timer and its queue) and taken back, a purge,
// and a walker that resolves a file from the root, hands its binding back, and reopens it from the cache. A failed
// store leaves the cache as it was; every run ends with the cache shut down, so that its timer and queue go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../browse_walker/fakenamespace.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using namespace walkertest;
using zelvotest::SweepRun;

namespace
{

// The cache emptied and open again, its timer and queue gone (outside the refusals).
void ResetCache()
{
    ReuseResourceCache::ShutDown();
    ReuseResourceCache::Reopen();
}

class WalkerSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        zelvotest::StartedSweepTest::SetUp();
        UseAllocatorForThread(nullptr);
        _fake = std::make_unique<InstalledFake>();
        std::shared_ptr<FakeNode> phone = _fake->root->Add("Phone", SHELL_ATTR_FOLDER);
        std::shared_ptr<FakeNode> dcim = phone->Add("DCIM", SHELL_ATTR_FOLDER);
        dcim->Add("a.jpg", SHELL_ATTR_STREAM, "JPEGDATA");
        dcim->Add("b.jpg", SHELL_ATTR_STREAM, "B");
        UseAllocatorForThread(&_allocator);
    }
    void TearDown() override
    {
        UseAllocatorForThread(nullptr);
        _fake.reset();
        zelvotest::StartedSweepTest::TearDown();
    }

    std::unique_ptr<InstalledFake> _fake;
};

PidlBindingRef NewBinding()
{
    return PidlBindingRef::Adopt(new PidlBinding());
}

} // namespace

TEST_F(WalkerSweep, ReuseCache)
{
    std::vector<Url> urls;
    for (const char* text : {"storage:///Phone", "storage:///Phone/DCIM", "storage:///Phone/DCIM/a.jpg"})
        urls.push_back(U(text));
    std::vector<PidlBindingRef> bindings;
    for (size_t i = 0; i < urls.size() + 1; ++i)
        bindings.push_back(NewBinding());
    // The first store makes the purge timer's job queue; a refusal inside the queue's thread set-up (k = 6-8) is
    // survived by the queue: the row checks the whole result of every successful run.
    SweepWarmed({
        zelvotest::Recovering({"ReuseResourceCache::Put and Take",
                               [&](SweepRun& run)
                               {
                                   Result<void> stored = OK;
                                   run.Start();
                                   // Three Urls, the last one twice: the newest of its bindings comes back first.
                                   for (size_t i = 0; stored && i <= urls.size(); ++i)
                                   {
                                       const Int before = ReuseResourceCache::PrivateEntryCount();
                                       stored =
                                           ReuseResourceCache::Put(urls[std::min(i, urls.size() - 1)], bindings[i]);
                                       if (!stored)
                                           run.Check(ReuseResourceCache::PrivateEntryCount() == before,
                                                     "a failed store changed the cache");
                                   }
                                   if (run.Outcome(stored))
                                   {
                                       run.Check(ReuseResourceCache::PrivateEntryCount() == 4 &&
                                                     ReuseResourceCache::PrivateTimerRunning(),
                                                 "not every binding stored, or no purge timer");
                                       run.Check(ReuseResourceCache::Take(urls[2]).Get() == bindings[3].Get() &&
                                                     ReuseResourceCache::Take(urls[2]).Get() == bindings[2].Get() &&
                                                     ReuseResourceCache::Take(urls[0]).Get() == bindings[0].Get(),
                                                 "the bindings taken back differ");
                                   }
                                   ResetCache();
                               }}),
        {"ReuseResourceCache::Purge",
         [&](SweepRun& run)
         {
             // Bindings already past their lifetime: the purge removes them all, whatever it cannot keep.
             ReuseResourceCache::PrivateSetClock([]() -> Float64 { return 0.0; });
             bool stored = true;
             for (size_t i = 0; i < urls.size(); ++i)
                 stored = stored && ReuseResourceCache::Put(urls[i], bindings[i]);
             ReuseResourceCache::PrivateSetClock([]() -> Float64 { return 1000.0; });
             run.Start();
             ReuseResourceCache::Purge();
             run.Stop();
             run.MayRecover();
             run.Check(stored && ReuseResourceCache::PrivateEntryCount() == 0, "expired bindings stayed");
             ReuseResourceCache::PrivateSetClock(nullptr);
             ResetCache();
         }},
    });
}

// A walk from the root: the texts of the Url's components and of the items' names that cannot be made answer out of
// memory (never an empty name, which would bind the root or miss the file). The folders on the way go to the cache,
// whose first store makes the purge timer's job queue; a refusal inside the queue's thread set-up (k = 20-22) is
// survived by the queue: the row checks the whole result of every successful run.
TEST_F(WalkerSweep, OpenAndReopenFromTheCache)
{
    const Url file = U("storage:///Phone/DCIM/a.jpg");
    const Url neighbour = U("storage:///Phone/DCIM/b.jpg");
    SweepWarmed({
        zelvotest::Recovering(
            {"PidlBrowseState::Open from the root and from the cache",
             [&](SweepRun& run)
             {
                 Result<void> done = OK;
                 {
                     PidlBrowseState walker = MakeWalker();
                     run.Start();
                     Result<IODETECT> opened = walker.Open(file);
                     if (!opened)
                         done = opened.GetError();
                     else if (!run.Check(opened.GetValue() == IODETECT::FILE && walker.GetStream(), "not the file"))
                         done = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
                     if (done)
                         done = walker.Release();
                     if (done)
                     {
                         // The folders on the way and the file came to the cache: the neighbour is found below its
                         // folder, the file itself is taken from the cache.
                         Result<IODETECT> next = walker.Open(neighbour);
                         done = next ? Result<void>(OK) : Result<void>(next.GetError());
                         if (next)
                             run.Check(next.GetValue() == IODETECT::FILE, "the neighbour is no file");
                     }
                     if (done)
                     {
                         Result<IODETECT> again = walker.Open(file);
                         done = again ? Result<void>(OK) : Result<void>(again.GetError());
                         if (again)
                             run.Check(again.GetValue() == IODETECT::FILE && walker.GetStream(), "the reopened file");
                     }
                     if (done)
                         done = walker.Release();
                     run.Outcome(done);
                 }
                 ResetCache();
             }}),
    });
}
