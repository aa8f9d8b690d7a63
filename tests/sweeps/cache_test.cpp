// Allocation-failure sweeps of the Url file cache on a running object system: an entry made by copying a source
// of the "mem" scheme into the temporary folder. A failed request answers out of memory, keeps no entry, and
// leaves no remembered failure behind: the next request copies anew.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
#include "zelvo_test/stringtext.h"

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

// The diagnostic line and the copy's attributes and times are best effort: a refusal in them still gives the
// whole entry, which the row checks (its copy holds the source's bytes under a name with the source's suffix).
TEST_F(CacheSweep, FindOrCreateUrl)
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
            {
                const Url& copy = entry.GetValue().GetCacheUrl();
                run.Check(entry.GetValue().GetSourceUrl() == source && !copy.IsEmpty(),
                          "not an entry of the source with its copy");
                run.Check(zelvotest::Utf8(copy.GetSuffix()) == "png", "the copy lost the suffix");
                Result<String> path = copy.GetSystemPath();
                std::ifstream stream(path ? zelvotest::Utf8(path.GetValue()) : std::string(), std::ios::binary);
                std::stringstream bytes;
                bytes << stream.rdbuf();
                run.Check(bytes.str() == "PNG bytes", "the copy holds \"" + bytes.str() + "\"");
            }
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
    Sweep("UrlFileCache::FindOrCreateUrl of a mem source",
          [&](SweepRun& run)
          {
              run.MayRecover();
              request(run);
          });
}
