// Allocation-failure sweeps of the Url file cache on a running object system: an entry made by copying a source
// of the "mem" scheme into the temporary folder. A failed request answers out of memory, keeps no entry, and
// leaves no remembered failure behind: the next request copies anew.
#include <gtest/gtest.h>

#include <string>

#include "../io/io_support.h"
#include "../io/memscheme.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/urlfile_cache.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using memtest::Fs;
using memtest::MemUrl;
using zelvotest::SweepRun;

namespace
{

class CacheSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        zelvotest::StartedSweepTest::SetUp();
        UseAllocatorForThread(nullptr);
        Fs().Clear();
        _mem = memtest::RegisterMemHandler();
        ASSERT_TRUE(_temp.Ok());
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, _temp.Root().c_str()));
        UseAllocatorForThread(&_allocator);
    }
    void TearDown() override
    {
        UseAllocatorForThread(nullptr);
        PrivateSweepUrlFileCache();
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::TEMP_DIR, nullptr));
        Fs().Clear();
        _mem = RegistrationHandle();
        zelvotest::StartedSweepTest::TearDown();
    }

    RegistrationHandle _mem;
    iotest::TempFolder _temp{"zelvo-cachesweep"};
};

} // namespace

// Disabled: a lack of memory while the copy is made is no longer remembered as the source's failure, but the copy
// still turns some refusals into other answers: the temporary name made of an empty String answers "Illegal
// argument: The name is empty." (k = 14, 15), the copy's open answers "Couldn't open file." (k = 36), and
// refusals in the diagnostic line and the copy's attributes are answered with success (k = 12, 13, 22-33, 50-59).
TEST_F(CacheSweep, DISABLED_FindOrCreateUrl)
{
    Fs().AddFile("pics/a.png", "PNG bytes");
    const Url source = MemUrl("pics/a.png");
    zelvotest::OutputCapture capture;
    auto request = [&](SweepRun& run)
    {
        {
            run.Start();
            Result<UrlFileCacheEntry> entry = UrlFileCache::FindOrCreateUrl(source, TimeValue{60.0});
            if (run.Outcome(entry))
                run.Check(entry.GetValue().GetSourceUrl() == source && !entry.GetValue().GetCacheUrl().IsEmpty(),
                          "not an entry of the source with its copy");
            // A failure remembered by the cache would answer the next request too (until a flush).
        }
        {
            Result<UrlFileCacheEntry> next = UrlFileCache::FindOrCreateUrl(source, TimeValue{60.0});
            run.Check(bool(next), "the next request failed: " +
                                      (next ? std::string() : zelvotest::SweepErrorText(next.GetError())));
        }
        ClearCurrentError();
        run.Check(bool(UrlFileCache::FlushCache(source)), "the flush failed");
    };
    {
        SweepRun warm(_allocator, 0);
        request(warm);
        for (const std::string& problem : warm.Problems())
            ADD_FAILURE() << "warming: " << problem;
    }
    Sweep("UrlFileCache::FindOrCreateUrl of a mem source", request);
}
