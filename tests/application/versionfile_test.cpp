// The version files of a resource folder: the version keys of "version.h" (with saturated digit runs), the build
// text of "build.txt", the streams' failures, the once-read cache under racing threads, and the files the build
// writes beside the executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "zelvo/versionfile.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::MemoryInput;
using zelvotest::MemoryInputState;
using zelvotest::Utf8;

namespace
{

// The version is PV3_V1 * 1000 + PV3_V2 * 100 + PV3_V3 * 10 + PV3_V4, with a missing key counted
// as 0. Blanks and a sign: 2025000 + 900 - 10 + 3 = 2025893. Results outside 2024100 to 2028100
// become 0, which is also how a saturated digit run ends: it is kept as a huge number instead of
// wrapping into the range.
TEST(VersionHeader, Keys)
{
    struct Row
    {
        const char* what;
        // A std::string with an explicit length, since one row holds a zero byte in the middle:
        // its 20 bytes are all passed on, and the parser itself has to stop after the first 11.
        std::string text;
        Int64 expected;
    } rows[] = {
        {"the release", "#define PV3_V1 2026\n#define PV3_V2 1\n#define PV3_V3 0\n#define PV3_V4 0\n", 2026100},
        {"out of range", "PV3_V1 2030\nPV3_V2 1\nPV3_V3 0\nPV3_V4 0\n", 0},
        {"PV3_V4 missing", "PV3_V1 2026\nPV3_V2 1\nPV3_V3 0\n", 2026100},
        {"a long digit run saturates", "PV3_V1 99999999999\nPV3_V2 1\n", 0},
        {"a long run in a minor key", "PV3_V1 2026\nPV3_V4 99999999999999999999\n", 0},
        {"blanks and a sign", "PV3_V1 \t 2025\nPV3_V2 +9\nPV3_V3 -1\nPV3_V4 3\n", 2025893},
        {"the first occurrence counts", "PV3_V1 2026 PV3_V2 1 PV3_V1 2027\n", 2026100},
        {"no number behind a key", "PV3_V1 x PV3_V2 1\n", 0},
        {"the lowest version", "PV3_V1 2024 PV3_V2 1", 2024100},
        {"the highest version", "PV3_V1 2028 PV3_V2 1", 2028100},
        {"just above", "PV3_V1 2028 PV3_V2 1 PV3_V4 1", 0},
        {"a zero byte ends the text", std::string("PV3_V1 2026\0PV3_V2 1", 20), 2026000},
        {"empty", "", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseVersionHeader(row.text.data(), Int(row.text.size())), row.expected) << row.what;
}

TEST(VersionStreams, BuildText)
{
    struct Row
    {
        const char* what;
        std::string bytes;
        // An empty or undecodable file that could be read gives an empty text; "Unknown" is kept
        // for a stream that is missing or fails to read, as the Failures test shows.
        std::string expected;
    } rows[] = {
        {"line ends removed", "abc\r\n", "abc"},
        {"several line ends", "abc\n\r\n\n", "abc"},
        {"zero bytes", "", ""},
        {"not UTF-8", "\xFF\xFE", ""},
        {"UTF-8 kept", "b\xC3\xBCild 2026-12-28\n", "b\xC3\xBCild 2026-12-28"},
        {"inner blanks stay", " a b \n", " a b "},
    };
    for (const Row& row : rows)
    {
        MemoryInput build(row.bytes);
        ASSERT_TRUE(build.Ref()) << row.what;
        // Starts at -1 so that the 0 expected below shows that the call wrote it.
        Int64 version = -1;
        String text;
        ASSERT_TRUE(ReadVersionStreams(build, InputStreamRef(), version, text)) << row.what;
        EXPECT_EQ(version, 0) << row.what << ": no version.h";
        EXPECT_EQ(Utf8(text), row.expected) << row.what;
    }
}

TEST(VersionStreams, Failures)
{
    Int64 version = -1;
    String text;
    // Nothing opened: "Unknown" and 0.
    ASSERT_TRUE(ReadVersionStreams(InputStreamRef(), InputStreamRef(), version, text));
    EXPECT_EQ(Utf8(text), "Unknown");
    EXPECT_EQ(version, 0);

    // A stream that cannot be read leaves "Unknown" and is no failure.
    MemoryInput unreadable(std::string("abc"));
    unreadable.State().fault = MemoryInputState::FAULT::READ_FAILS;
    MemoryInput header(std::string("PV3_V1 2026 PV3_V2 1"));
    // The two streams are judged apart: the build text falls back while the version is still read
    // from the header.
    ASSERT_TRUE(ReadVersionStreams(unreadable, header, version, text));
    EXPECT_EQ(Utf8(text), "Unknown");
    EXPECT_EQ(version, 2026100);

    // A failing length is the answer.
    for (int which = 0; which < 2; ++which)
    {
        // Either stream is enough: round 0 breaks the length of the build file, round 1 that of
        // the header, and each time the error itself has to reach the caller, unlike the read
        // failure above.
        MemoryInput build(std::string("abc"));
        MemoryInput versionHeader(std::string("PV3_V1 2026 PV3_V2 1"));
        (which == 0 ? build : versionHeader).State().fault = MemoryInputState::FAULT::LENGTH_FAILS;
        ExpectError(ReadVersionStreams(build, versionHeader, version, text), CORE_ERROR::ILLEGAL_STATE,
                    "The length is not known.");
    }
}

// A folder of its own for the files of one test.
class Folder
{
public:
    void Write(const char* name, const std::string& bytes) const
    {
        std::ofstream(_path + "/" + name, std::ios::binary) << bytes;
    }
    Url GetUrl() const
    {
        Result<Url> url = zelvotest::FileUrl(_path.c_str());
        // ASSERT_TRUE needs a function that returns void, so a failed conversion is recorded here
        // and an empty Url goes on to the caller.
        EXPECT_TRUE(url);
        return url ? url.GetValue() : Url();
    }
    const std::string& Path() const { return _path; }

private:
    // Must stay above _path, whose initializer asks it for the folder; members are initialized in
    // the order of declaration.
    zelvotest::TemporaryFolder _temporary{"zelvo_versionfile", "/tmp"};
    std::string _path = _temporary.Root();
};

TEST(VersionFiles, ResourceFolder)
{
    Folder folder;
    // With an empty path Write would build names such as /version.h in the root of the file
    // system.
    ASSERT_FALSE(folder.Path().empty());
    Int64 version = -1;
    String build;
    // Neither file: no failure.
    ASSERT_TRUE(GetVersionFromBuildFile(folder.GetUrl(), version, build));
    EXPECT_EQ(version, 0);
    EXPECT_EQ(Utf8(build), "Unknown");
    folder.Write("version.h", "#define PV3_V1 2026\n#define PV3_V2 1\n#define PV3_V3 0\n#define PV3_V4 0\n");
    folder.Write("build.txt", "abc1234 2026-12-28\r\n");
    // The same folder is asked again and must show the new files, so this function keeps no result
    // of the first call.
    ASSERT_TRUE(GetVersionFromBuildFile(folder.GetUrl(), version, build));
    EXPECT_EQ(version, 2026100);
    EXPECT_EQ(Utf8(build), "abc1234 2026-12-28");
}

// What the build writes into bin/resource: the release's keys and the checkout's commit and date.
TEST(VersionFiles, TheBuildsResourceFolder)
{
    Result<Url> folder = zelvotest::FileUrl(ZELVO_BUILD_RESOURCE_DIR);
    ASSERT_TRUE(folder);
    Int64 version = 0;
    String build;
    ASSERT_TRUE(GetVersionFromBuildFile(folder.GetValue(), version, build));
    // Bound to the keys of the current release: a new release number has to be entered here too.
    EXPECT_EQ(version, 2026100);
    const std::string text = Utf8(build);
    // The two spellings differ: "Unknown" is the reader's answer without a usable file, "unknown"
    // is text that the file itself holds.
    EXPECT_NE(text, "Unknown") << "build.txt is written by the build";
    EXPECT_FALSE(text.empty());
    // "<commit> <date>" inside a checkout, "unknown" outside one.
    if (text != "unknown")
    {
        const size_t blank = text.find(' ');
        ASSERT_NE(blank, std::string::npos) << text;
        EXPECT_EQ(text.size() - blank - 1, 10u) << "a date of the form YYYY-MM-DD: " << text;
    }
}

// ---- The cache

struct CountingReader
{
    // Static, because the cache is handed a plain function and the function has no object to count
    // in; each test therefore sets both counters first. Atomic, because the racing test may call
    // Read from several threads.
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> failures{0};
    static Result<void> Read(const Url&, Int64& version, String& build)
    {
        ++calls;
        if (failures.load() > 0)
        {
            --failures;
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The length is not known.");
        }
        version = 2026100;
        return build.SetCString("cached");
    }
};

TEST(VersionFileCache, AFailureIsReadAgain)
{
    VersionFileCache cache;
    CountingReader::calls = 0;
    CountingReader::failures = 1;
    Int64 version = 0;
    String build;
    ExpectError(cache.Get(Url(), version, build, &CountingReader::Read), CORE_ERROR::ILLEGAL_STATE,
                "The length is not known.");
    EXPECT_EQ(cache._state, VersionFileCache::NOT_READ);
    ASSERT_TRUE(cache.Get(Url(), version, build, &CountingReader::Read));
    // Three calls of Get, two reads: the first fails and leaves nothing behind, the second reads
    // again, the third is answered from the cache.
    ASSERT_TRUE(cache.Get(Url(), version, build, &CountingReader::Read));
    EXPECT_EQ(CountingReader::calls.load(), 2) << "read again after the failure, then kept";
    EXPECT_EQ(version, 2026100);
    EXPECT_EQ(Utf8(build), "cached");
    cache.Reset();
    EXPECT_EQ(cache._state, VersionFileCache::NOT_READ);
}

TEST(VersionFileCache, RacingThreadsReadOnce)
{
    // A thread that loses the race must not return before the winner has stored both values, so
    // all 16 have to see the complete version and text; the 20 rounds give the race more chances
    // to show.
    for (int round = 0; round < 20; ++round)
    {
        VersionFileCache cache;
        CountingReader::calls = 0;
        CountingReader::failures = 0;
        std::atomic<int> good{0};
        zelvotest::RunTogether(16,
                               [&](int)
                               {
                                   Int64 version = 0;
                                   String build;
                                   if (cache.Get(Url(), version, build, &CountingReader::Read) &&
                                       version == 2026100 && Utf8(build) == "cached")
                                       ++good;
                               });
        EXPECT_EQ(CountingReader::calls.load(), 1);
        EXPECT_EQ(good.load(), 16);
        cache.Reset();
    }
}

} // namespace
