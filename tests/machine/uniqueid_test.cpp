// The local machine's unique id: made once and kept in "rpc.prefs" in the preferences folder, read back by the
// next run, a damaged file replaced, a folder that cannot be written only reported, one load for racing threads.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "../io/io_support.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/machine.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;

namespace
{

// The object system running with the preferences folder at path.
class PrefsRun
{
public:
    explicit PrefsRun(const std::string& path) : _started(StartObjectSystem())
    {
        EXPECT_TRUE(_started);
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, path.c_str())) << path;
    }
    ~PrefsRun()
    {
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, nullptr));
        ShutdownObjectSystem();
    }
    PrefsRun(const PrefsRun&) = delete;
    PrefsRun& operator=(const PrefsRun&) = delete;

private:
    bool _started;
};

std::string LocalId()
{
    return zelvotest::Utf8(Machines::GetLocal().GetUniqueId());
}

// The id the file holds, or "" when it holds no such document.
std::string IdInFile(const iotest::TempFolder& folder)
{
    const std::string bytes = folder.Read(MACHINE_PREFS_FILE_NAME);
    String id;
    Result<DataType> type = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    if (!type || !ReadBinaryDocument(reinterpret_cast<const UChar*>(bytes.data()), Int(bytes.size()), PREFS_UUID_FILE_ID,
                                      type.GetValue(), &id))
        return "";
    return zelvotest::Utf8(id);
}

bool HasLineStartingWith(const std::string& start)
{
    for (const std::string& line : zelvotest::OutputCapture::Lines())
        if (line.find(start) != std::string::npos)
            return true;
    return false;
}

std::atomic<int> g_prefsLookups{0};
KernelFolderHooks::GetFolderUrlFn g_previousFolderHook = nullptr;

Result<Url> CountingFolderHook(APPLICATION_URLTYPE kind)
{
    if (kind == APPLICATION_URLTYPE::PREFS_DIR)
        ++g_prefsLookups;
    return g_previousFolderHook(kind);
}

} // namespace

TEST(UniqueId, TheFirstCallWritesItAndTheNextRunReadsItBack)
{
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    std::string first;
    {
        PrefsRun run(folder.Root());
        first = LocalId();
        EXPECT_EQ(first.size(), 36u);
        EXPECT_EQ(LocalId(), first) << "loaded once";
        EXPECT_EQ(IdInFile(folder), first);
        char host[256] = {};
        ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
        EXPECT_EQ(zelvotest::Utf8(Machines::GetLocal().ToString()), first + ": " + host);
    }
    PrefsRun again(folder.Root());
    EXPECT_EQ(LocalId(), first);
}

TEST(UniqueId, ADamagedFileIsReplacedByOneWithANewId)
{
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    folder.Write(MACHINE_PREFS_FILE_NAME, std::string("\x13\x99garbage\xff\x00\x01 of no kind", 22));
    PrefsRun run(folder.Root());
    zelvotest::OutputCapture capture;
    const std::string id = LocalId();
    EXPECT_TRUE(HasLineStartingWith("warning: couldn't read prefs ")) << "the read failure is reported";
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(IdInFile(folder), id);
}

// "rpc.prefs" as a symbolic link to the file that holds the id (a user who keeps preferences elsewhere): the id is
// read from the file it leads to and the link stays; an id is never made anew for it.
TEST(UniqueId, APreferenceFileThatIsALinkIsRead)
{
    iotest::TempFolder kept;
    ASSERT_TRUE(kept.Ok());
    std::string first;
    {
        PrefsRun run(kept.Root());
        first = LocalId();
        ASSERT_EQ(IdInFile(kept), first);
    }
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string link = folder.PathOf(MACHINE_PREFS_FILE_NAME);
    ASSERT_EQ(symlink(kept.PathOf(MACHINE_PREFS_FILE_NAME).c_str(), link.c_str()), 0);
    PrefsRun run(folder.Root());
    EXPECT_EQ(LocalId(), first);
    EXPECT_EQ(IdInFile(kept), first);
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
}

// A file that cannot be looked at (a loop of links where it should be) may hold the id: it is reported and left
// alone, the id empty, instead of being replaced by a new one.
TEST(UniqueId, AFileThatCannotBeLookedAtIsLeftAlone)
{
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    ASSERT_EQ(symlink(folder.PathOf("loop").c_str(), folder.PathOf("loop").c_str()), 0);
    PrefsRun run(folder.PathOf("loop"));
    zelvotest::OutputCapture capture;
    EXPECT_EQ(LocalId(), "");
    EXPECT_TRUE(HasLineStartingWith("warning: couldn't read prefs ")) << "the failure is reported";
    EXPECT_FALSE(HasLineStartingWith("error writing prefs ")) << "a new id was written";
}

TEST(UniqueId, AFolderThatCannotBeWrittenLeavesTheIdEmpty)
{
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    // A folder below a plain file cannot hold anything, whoever runs the test.
    folder.Write("plain", "x");
    PrefsRun run(folder.PathOf("plain/prefs"));
    zelvotest::OutputCapture capture;
    EXPECT_EQ(LocalId(), "");
    EXPECT_TRUE(HasLineStartingWith("error writing prefs ")) << "the write failure is reported";
    EXPECT_TRUE(HasLineStartingWith(" with error: "));
    const std::string text = zelvotest::Utf8(Machines::GetLocal().ToString());
    EXPECT_EQ(text.rfind(": ", 0), 0u) << text;
}

TEST(UniqueId, ThreadsAskingFirstAtOnceSeeOneLoadAndOneId)
{
    iotest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    PrefsRun run(folder.Root());
    g_prefsLookups = 0;
    g_previousFolderHook = g_kernelFolderHooks.getFolderUrl.exchange(&CountingFolderHook);
    std::string ids[8];
    zelvotest::RunTogether(8, [&](int t) { ids[t] = LocalId(); });
    g_kernelFolderHooks.getFolderUrl.store(g_previousFolderHook);
    EXPECT_EQ(g_prefsLookups.load(), 1);
    EXPECT_EQ(ids[0].size(), 36u);
    for (const std::string& id : ids)
        EXPECT_EQ(id, ids[0]);
}
