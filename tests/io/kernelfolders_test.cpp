// The kernel's folders: the rules of the three kinds, the folders set for tests, the hook, the private temporary
// folder (made 0700; refused when others may write it, when it is a link or belongs to another user) and the
// names of new temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/kernelfolders.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/registeredenumerators.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace iotest;
using zelvotest::EnvironmentValue;

namespace
{

class KernelFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
    }
    void TearDown() override
    {
        // The folders set by a test are kept outside the fixture. An empty Url for each kind takes
        // them back, so the next test starts from the rules again.
        for (APPLICATION_URLTYPE kind :
             {APPLICATION_URLTYPE::RESOURCE_DIR, APPLICATION_URLTYPE::TEMP_DIR, APPLICATION_URLTYPE::PREFS_DIR})
            EXPECT_TRUE(SetKernelFolderUrl(kind, Url()));
    }
    // Folds both outcomes into one string, so that a table row can expect a folder or an error in
    // the same column. The "error: " prefix keeps the two apart.
    static std::string FolderText(APPLICATION_URLTYPE kind)
    {
        Result<Url> folder = GetKernelFolderUrl(kind);
        return folder ? Text(folder.GetValue().GetUrl()) : "error: " + MessageOf(folder.GetError());
    }
    // The name carries the effective user id, for example zelvo-1000, so each user has a folder of
    // their own under a shared base.
    std::string TempName() const { return "zelvo-" + std::to_string(geteuid()); }
    // lstat describes a link itself and not what it points to. The mask keeps the setuid, setgid
    // and sticky bits too, so a comparison with 0700 also rules those out. A result of 0 covers a
    // path that cannot be examined.
    mode_t ModeOf(const std::string& name) const
    {
        struct stat info;
        return lstat(_folder.PathOf(name).c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    zelvotest::Started _started;
    TempFolder _folder;
};

// Gives the same answer for every kind, and one that neither the rules nor the folders set in the
// test give, so it shows that the hook was used.
Result<Url> AnswerTheRoot(APPLICATION_URLTYPE)
{
    return zelvotest::FileUrl("/");
}

} // namespace

TEST_F(KernelFolders, ResourcesLieBesideTheExecutable)
{
    char executable[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    // A failure returns -1 and stops the test at the next line.
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    ASSERT_GT(length, 0);
    std::string folder(executable, size_t(length));
    folder.resize(folder.rfind('/'));
    EXPECT_EQ(FolderText(APPLICATION_URLTYPE::RESOURCE_DIR), "file://" + folder + "/resource");
}

TEST_F(KernelFolders, PreferencesFollowTheEnvironment)
{
    struct Row
    {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // XDG_CONFIG_HOME wins over HOME, and only HOME gets ".config" added. An empty value counts
    // like a missing one, and a trailing slash is not doubled. With neither variable usable there
    // is an error instead of a guessed folder.
    const Row rows[] = {
        {"/x/config", "/home/u", "file:///x/config/Zelvo"},
        {"/x/config/", nullptr, "file:///x/config/Zelvo"},
        {"", "/home/u", "file:///home/u/.config/Zelvo"},
        {nullptr, "/home/u/", "file:///home/u/.config/Zelvo"},
        {nullptr, nullptr, "error: The folder of the kernel cannot be determined."},
        {"", "", "error: The folder of the kernel cannot be determined."},
    };
    for (const Row& row : rows)
    {
        EnvironmentValue xdg("XDG_CONFIG_HOME", row.xdg);
        EnvironmentValue home("HOME", row.home);
        // The environment changes from row to row within one process, so the folder must be worked
        // out at each call; an answer kept from the first row would fail the second part of the
        // table.
        EXPECT_EQ(FolderText(APPLICATION_URLTYPE::PREFS_DIR), row.expected)
            << (row.xdg ? row.xdg : "null") << " " << (row.home ? row.home : "null");
    }
}

TEST_F(KernelFolders, SetFoldersAndTheHook)
{
    // Kept from before anything is set, to show below that taking the folder back restores the
    // answer of the rule.
    const std::string resources = FolderText(APPLICATION_URLTYPE::RESOURCE_DIR);
    for (APPLICATION_URLTYPE kind :
         {APPLICATION_URLTYPE::RESOURCE_DIR, APPLICATION_URLTYPE::TEMP_DIR, APPLICATION_URLTYPE::PREFS_DIR})
    {
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(kind, "/data/set"));
        EXPECT_EQ(FolderText(kind), "file:///data/set");
    }
    // A null path takes back this kind alone; the preferences folder set in the loop must stay.
    ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr));
    EXPECT_EQ(FolderText(APPLICATION_URLTYPE::RESOURCE_DIR), resources);
    EXPECT_EQ(FolderText(APPLICATION_URLTYPE::PREFS_DIR), "file:///data/set");

    // None of these numbers is one of the three kinds. Getting and setting must both refuse them,
    // even when the Url to set is empty.
    for (Int32 kind : {0, 3, 7, 16})
    {
        ExpectError(GetKernelFolderUrl(APPLICATION_URLTYPE(kind)), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "The kernel has no folder of that kind.");
        ExpectError(SetKernelFolderUrl(APPLICATION_URLTYPE(kind), Url()), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "The kernel has no folder of that kind.");
    }

    // The hook is global, so the previous one is saved and put back. Only an EXPECT stands in
    // between, which does not leave the test on failure, so the restore is always reached.
    const KernelFolderHooks::GetFolderUrlFn saved = g_kernelFolderHooks.getFolderUrl.load();
    g_kernelFolderHooks.getFolderUrl.store(&AnswerTheRoot);
    EXPECT_EQ(FolderText(APPLICATION_URLTYPE::PREFS_DIR), "file:///");
    g_kernelFolderHooks.getFolderUrl.store(saved);
    // The hook went before the folder that was set but did not replace it: the set folder answers
    // again at once.
    EXPECT_EQ(FolderText(APPLICATION_URLTYPE::PREFS_DIR), "file:///data/set");
}

TEST_F(KernelFolders, TheTemporaryFolderIsMadePrivate)
{
    // The first round makes the folder and the second finds it there, so making and reusing are
    // both covered. The base with a trailing slash must lead to the same path.
    for (const std::string& base : {_folder.Root(), _folder.Root() + "/"})
    {
        EnvironmentValue tmp("TMPDIR", base.c_str());
        EXPECT_EQ(FolderText(APPLICATION_URLTYPE::TEMP_DIR), "file://" + _folder.PathOf(TempName()));
        EXPECT_EQ(ModeOf(TempName()), mode_t(0700));
    }
    {
        // A folder that others cannot write is used as it is.
        ASSERT_EQ(chmod(_folder.PathOf(TempName()).c_str(), 0755), 0);
        EnvironmentValue tmp("TMPDIR", _folder.Root().c_str());
        EXPECT_EQ(FolderText(APPLICATION_URLTYPE::TEMP_DIR), "file://" + _folder.PathOf(TempName()));
        // The mode must still be 0755: a folder that is accepted is not tightened to 0700.
        EXPECT_EQ(ModeOf(TempName()), mode_t(0755));
    }
    {
        // A $TMPDIR that is no absolute path counts as unset.
        EnvironmentValue tmp("TMPDIR", "relative/folder");
        Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR);
        // The folder under /tmp is not under the test's control and may be refused on some
        // machines. The error names the same Url, so the path can be checked in both cases.
        const Url named = folder ? folder.GetValue() : GetIoErrorUrl(folder.GetError());
        EXPECT_EQ(Text(named.GetUrl()), "file:///tmp/" + TempName());
    }
}

TEST_F(KernelFolders, ATemporaryFolderOthersCouldReachIsRefused)
{
    EnvironmentValue tmp("TMPDIR", _folder.Root().c_str());
    const std::string path = _folder.PathOf(TempName());
    const std::string message = "Temporary folder file://" + path + " is not private.";
    // An ASSERT in a lambda leaves only the lambda, so the test goes on to the next case; the text
    // in what tells which one failed. The Url that follows the message is cut off and compared on
    // its own.
    const auto expectRefused = [&](const char* what)
    {
        Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR);
        ASSERT_FALSE(folder) << what;
        EXPECT_EQ(BaseMessageOf(folder.GetError()), message) << what;
        EXPECT_EQ(Text(GetIoErrorUrl(folder.GetError()).GetUrl()), "file://" + path) << what;
    };

    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Covers write access for both group and others (0777), for the group alone (0770) and for
    // others alone (0702). One such bit is enough to refuse.
    for (mode_t mode : {mode_t(0777), mode_t(0770), mode_t(0702)})
    {
        // chmod sets the mode exactly, while the mode given to mkdir would lose the bits of the
        // umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        expectRefused("group or other write");
        EXPECT_EQ(ModeOf(TempName()), mode) << "the mode was changed";
    }
    // Each case puts something else under the same name, so the path must be free again before the
    // next one.
    ASSERT_EQ(rmdir(path.c_str()), 0);

    // A link, even to a private folder of the user.
    ASSERT_EQ(mkdir(_folder.PathOf("private").c_str(), 0700), 0);
    // The target has the right owner and mode and would pass by itself, so the refusal can only be
    // due to the link.
    ASSERT_EQ(symlink(_folder.PathOf("private").c_str(), path.c_str()), 0);
    expectRefused("a link");
    ASSERT_EQ(unlink(path.c_str()), 0);

    _folder.Write(TempName(), "a file");
    expectRefused("a file");
    // A refused file must be left as it was, neither replaced by a folder nor emptied.
    EXPECT_EQ(_folder.Read(TempName()), "a file");
    ASSERT_EQ(unlink(path.c_str()), 0);

    if (geteuid() == 0)
    {
        // Another owner (only root can make one here).
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        // The mode stays 0700, so the owner is the only thing left to refuse.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        expectRefused("another owner");
    }
    // Nothing was written into the base folder but what the test made.
    EXPECT_EQ(access(_folder.PathOf("private").c_str(), F_OK), 0);
}

TEST_F(KernelFolders, TemporaryNamesAreNew)
{
    Result<Url> folder = zelvotest::FileUrl(_folder.Root().c_str());
    ASSERT_TRUE(folder);
    Result<Url> first = GetTempUrl(folder.GetValue());
    // No file is made between the two calls, so the names cannot differ merely because the first
    // one is already taken.
    Result<Url> second = GetTempUrl(folder.GetValue());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first.GetValue() == second.GetValue());
    for (const Url& url : {first.GetValue(), second.GetValue()})
    {
        // The new name must lie directly in the given folder, with no further level in between.
        EXPECT_TRUE(url.GetDirectory() == folder.GetValue());
        EXPECT_EQ(Text(url.GetName()).size(), 36u) << Text(url.GetUrl());
    }
}

TEST_F(KernelFolders, TheKindsMatchTheRegisteredType)
{
    std::vector<std::pair<std::string, Int64>> enumerators;
    ASSERT_TRUE(zelvotest::RegisteredEnumerators("net.zelvo.datatype.enum.application_urltype", enumerators));
    // Looking names up with at() throws when one is not registered, whereas [] would quietly add
    // it with the value 0.
    const std::map<std::string, Int64> registered(enumerators.begin(), enumerators.end());
    EXPECT_EQ(registered.at("RESOURCE_DIR"), Int64(APPLICATION_URLTYPE::RESOURCE_DIR));
    EXPECT_EQ(registered.at("TEMP_DIR"), Int64(APPLICATION_URLTYPE::TEMP_DIR));
    EXPECT_EQ(registered.at("PREFS_DIR"), Int64(APPLICATION_URLTYPE::PREFS_DIR));
}

TEST_F(KernelFolders, SettingWhileOthersReadGivesOneOfTheFolders)
{
    Result<Url> first = zelvotest::FileUrl("/data/first");
    Result<Url> second = zelvotest::FileUrl("/data/second");
    ASSERT_TRUE(first && second);
    // Set before the threads start: a reader that came before the first set would otherwise get
    // the folder of the rule, which counts as wrong.
    ASSERT_TRUE(SetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR, first.GetValue()));
    // Ends the loops on a very slow machine, where the 2000 rounds might take too long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> wrong{0};
    zelvotest::RunTogether(4,
                           [&](int t)
                           {
                               for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i)
                               {
                                   // One thread sets and the others only read. Round 0 sets the
                                   // second folder, so the value changes from the very start and
                                   // then alternates.
                                   if (t == 0)
                                   {
                                       (void)SetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR,
                                                                i % 2 ? first.GetValue() : second.GetValue());
                                       continue;
                                   }
                                   Result<Url> read = GetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR);
                                   // A Url read while it is half replaced would equal neither
                                   // folder, and that is what is counted.
                                   if (read && !(read.GetValue() == first.GetValue()) &&
                                       !(read.GetValue() == second.GetValue()))
                                       ++wrong;
                               }
                           });
    EXPECT_EQ(wrong.load(), 0);
}
