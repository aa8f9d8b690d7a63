// The file-system operations on a temporary folder: detection, attributes, times, deletion with the emulated
// write protection, folders, copies (temporary sibling, clean-up, the same file under other names), moves and
// renames (across file systems through the hook), volume queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../url/url_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "io_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::BaseMessageOf;
using iotest::MessageOf;
using namespace urltest;
using zelvotest::ErrorMatches;

namespace
{

// The Sys functions wrap a cause in the error they return, and the tests compare the number of
// that cause: 2 for a missing file, 5 for a refused deletion, 183 for a folder that already
// exists.
Int64 CauseCode(const Error& error)
{
    return GetErrorObjectCode(GetErrorCause(error));
}

// The hook's answers: the call kind to fail, with what errno, after how many calls of that kind.
struct HookPlan
{
    // Calls of another kind pass through and are not counted in seen.
    PosixFileIoHooks::CALL call = PosixFileIoHooks::CALL::OPEN;
    // Zero switches the plan off, so a default HookPlan lets every call through.
    int error = 0;
    // How many calls of the kind pass before the first failure; 0 fails the very first one.
    int after = 0;
    // Counts the matching calls so far. It has to start at 0 for each plan, which is why the tests
    // assign a whole new HookPlan instead of changing single fields.
    int seen = 0;
};
// PlannedHook is a plain function with no context argument, so its plan reaches it through this
// global. TearDown resets it, or a plan would carry over into the next test.
HookPlan g_plan;

int PlannedHook(PosixFileIoHooks::CALL call, const Char*)
{
    if (call != g_plan.call || g_plan.error == 0)
        return 0;
    // The count rises on each matching call, and once it has reached after, the failures go on.
    // With after = 2, the calls that find seen at 0 and 1 pass, and the third and later ones get
    // the errno.
    return g_plan.seen++ >= g_plan.after ? g_plan.error : 0;
}

class FileIo : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    // The hook and the chunk size are set through static functions and outlive the fixture object,
    // so they are put back here even when an assertion ended the test early.
    void TearDown() override
    {
        PosixFileIoHooks::SetHook(nullptr);
        PosixFileIoHooks::SetCopyChunkSize(0);
        g_plan = HookPlan();
    }
    std::string PathOf(const std::string& name) const { return _folder.PathOf(name); }
    Url UrlOf(const std::string& name) const { return Parse(PathOf(name).c_str()); }
    // The stream is a temporary that closes at the end of its statement, so the bytes are written
    // before the mode changes. The explicit chmod makes the mode exact whatever the umask is. A
    // nested name such as d/f needs its folder to exist already.
    void Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const
    {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
        ASSERT_EQ(chmod(PathOf(name).c_str(), mode), 0);
    }
    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails instead of crashing.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Follows links and keeps only the permission and special bits, without the file type. A
    // missing file gives 0.
    mode_t ModeOf(const std::string& name) const
    {
        struct stat info;
        return stat(PathOf(name).c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
    // Equal inodes before and after an operation show that the file was renamed and not copied.
    ino_t InodeOf(const std::string& name) const
    {
        struct stat info;
        return stat(PathOf(name).c_str(), &info) == 0 ? info.st_ino : 0;
    }
    // Uses lstat, so a link is looked up by itself and counts as existing even when its target is
    // gone.
    Bool Exists(const std::string& name) const
    {
        struct stat info;
        return lstat(PathOf(name).c_str(), &info) == 0;
    }
    // Counts only the direct entries of the temporary folder, enough to notice a leftover
    // temporary file beside a destination.
    size_t EntryCount() const
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(_root))
            ++count;
        return count;
    }

    // Members are destroyed in reverse order, so the folder goes away before the started object
    // system does.
    zelvotest::Started _started;
    iotest::TempFolder _folder{"zelvo-fileio"};
    // Must stay below _folder, because its initializer calls a method of that member.
    const std::string& _root = _folder.Root();
};

TEST_F(FileIo, DetectTellsFilesFoldersAndLinks)
{
    Write("a.txt", "x");
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(PathOf("d").c_str(), PathOf("l").c_str()), 0);
    EXPECT_EQ(SysDetect(UrlOf("a.txt")).GetValue(), IODETECT::FILE);
    EXPECT_EQ(SysDetect(UrlOf("d")).GetValue(), IODETECT::DIRECTORY);
    // The link points to a folder, yet the answer is LINK: detection looks at the entry itself and
    // does not follow it.
    EXPECT_EQ(SysDetect(UrlOf("l")).GetValue(), IODETECT::LINK);
    Result<IODETECT> missing = SysDetect(UrlOf("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(CauseCode(missing.GetError()), 2);
    EXPECT_TRUE(GetIoErrorUrl(missing.GetError()) == UrlOf("missing"));
    // The file-only operations refuse other schemes.
    Url other = Parse("demo://h/x");
    for (Error error : {SysDetect(other).GetError(), SysGetAttributes(other).GetError(),
                        SysDelete(other, false).GetError(), SysCreateDirectory(other).GetError(),
                        SysGetTime(other, IOTIMEMODE::MODIFIED).GetError()})
        EXPECT_EQ(MessageOf(error), "Url is not URLSCHEME_FILESYSTEM. (demo://h/x)");
}

TEST_F(FileIo, AttributesFollowTheMode)
{
    Write("a.txt", "x", 0644);
    Write("r.txt", "x", 0444);
    Write(".profile", "x", 0600);
    using A = IOATTRIBUTES;
    EXPECT_EQ(SysGetAttributes(UrlOf("a.txt")).GetValue(), A::OWNER_R | A::OWNER_W | A::GROUP_R | A::PUBLIC_R);
    // Mode 0444 lacks the owner's write bit, and that is what adds READONLY to the three read
    // flags.
    EXPECT_EQ(SysGetAttributes(UrlOf("r.txt")).GetValue(), A::READONLY | A::OWNER_R | A::GROUP_R | A::PUBLIC_R);
    // HIDDEN comes from the leading dot of the name; no mode bit stands for it.
    EXPECT_EQ(SysGetAttributes(UrlOf(".profile")).GetValue(), A::HIDDEN | A::OWNER_R | A::OWNER_W);
    // Clearing read-only gives the owner's write bit; HIDDEN is ignored.
    ASSERT_TRUE(SysSetAttributes(UrlOf("r.txt"), A::HIDDEN, A::READONLY | A::HIDDEN));
    // 0444 plus the owner's write bit 0200 gives 0644; the group and public write bits stay clear.
    EXPECT_EQ(ModeOf("r.txt"), mode_t(0644));
    ASSERT_TRUE(SysSetAttributes(UrlOf("a.txt"), A::READONLY, A::READONLY));
    EXPECT_EQ(ModeOf("a.txt"), mode_t(0444));
    // The permission bits of the mask are set exactly, the others kept.
    ASSERT_TRUE(SysSetAttributes(UrlOf("a.txt"), A::OWNER_X | A::PUBLIC_W, A::OWNER_X | A::PUBLIC_W | A::GROUP_R));
    // From 0444, OWNER_X adds 0100 and PUBLIC_W adds 0002. GROUP_R is in the mask but not in the
    // value, so 0040 goes, which leaves 0506.
    EXPECT_EQ(ModeOf("a.txt"), mode_t(0506));
    EXPECT_FALSE(SysSetAttributes(UrlOf("missing"), A::NONE, A::READONLY));
}

TEST_F(FileIo, TimesReadBackAsSet)
{
    Write("a.txt", "x");
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    for (const char* name : {"a.txt", "d"})
    {
        for (IOTIMEMODE mode : {IOTIMEMODE::MODIFIED, IOTIMEMODE::ACCESSED})
        {
            // Zero is the Unix epoch itself and must be stored as a real time, not taken as a
            // missing value.
            for (Int64 seconds : {Int64(0), Int64(1700000000)})
            {
                ASSERT_TRUE(SysSetTime(UrlOf(name), mode, UniversalDateTime::FromUnixTimestamp(seconds)));
                Result<UniversalDateTime> read = SysGetTime(UrlOf(name), mode);
                ASSERT_TRUE(read);
                EXPECT_EQ(Int64(read.GetValue()._timestamp), seconds);
            }
        }
    }
    // Setting one slot leaves the other.
    ASSERT_TRUE(SysSetTime(UrlOf("a.txt"), IOTIMEMODE::MODIFIED, UniversalDateTime::FromUnixTimestamp(100)));
    // The access time is set second, so the check below would catch a call that overwrites the
    // modification time of 100 along the way.
    ASSERT_TRUE(SysSetTime(UrlOf("a.txt"), IOTIMEMODE::ACCESSED, UniversalDateTime::FromUnixTimestamp(200)));
    EXPECT_EQ(Int64(SysGetTime(UrlOf("a.txt"), IOTIMEMODE::MODIFIED).GetValue()._timestamp), 100);
    EXPECT_TRUE(ErrorMatches(SysSetTime(UrlOf("a.txt"), IOTIMEMODE::CREATED, UniversalDateTime()),
                             CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr));
    // A creation time is either recorded or not implemented, never another failure.
    Result<UniversalDateTime> created = SysGetTime(UrlOf("a.txt"), IOTIMEMODE::CREATED);
    // Whether a creation time is available depends on the file system, so both outcomes are
    // accepted, but a failure must be exactly this error.
    if (!created)
    {
        EXPECT_TRUE(ErrorMatches(created, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr));
    }
    EXPECT_FALSE(SysGetTime(UrlOf("missing"), IOTIMEMODE::MODIFIED));
}

// POSIX lets a file be unlinked when its folder is writable, whatever the file's own mode is. The
// refusal of a 0444 file therefore has to come from a check in SysDelete, which the second
// argument turns off.
TEST_F(FileIo, DeleteEmulatesWriteProtection)
{
    Write("r.txt", "x", 0444);
    Result<void> refused = SysDelete(UrlOf("r.txt"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(BaseMessageOf(refused.GetError()), "Could not delete file: Access denied.");
    EXPECT_EQ(CauseCode(refused.GetError()), 5);
    EXPECT_TRUE(Exists("r.txt"));
    ASSERT_TRUE(SysDelete(UrlOf("r.txt"), true));
    EXPECT_FALSE(Exists("r.txt"));
    Result<void> missing = SysDelete(UrlOf("r.txt"), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(BaseMessageOf(missing.GetError()), "Could not delete file: File not found.");
    EXPECT_EQ(CauseCode(missing.GetError()), 2);
    // Folders: only empty ones go.
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    Write("d/f", "x");
    EXPECT_FALSE(SysDelete(UrlOf("d"), false));
    // Passing true lifts the write protection only; it does not make the deletion recursive, so
    // the folder and its file stay.
    Result<void> full = SysDelete(UrlOf("d"), true);
    ASSERT_FALSE(full);
    EXPECT_EQ(BaseMessageOf(full.GetError()), "RemoveDirectoryW failed.");
    EXPECT_TRUE(Exists("d/f"));
    ASSERT_TRUE(SysDelete(UrlOf("d/f"), false));
    ASSERT_TRUE(SysDelete(UrlOf("d"), false));
    EXPECT_FALSE(Exists("d"));
    // A link goes, not its target.
    Write("t", "x", 0444);
    ASSERT_EQ(symlink(PathOf("t").c_str(), PathOf("l").c_str()), 0);
    // The target is read-only, yet the link goes without force: the protection check must not look
    // through the link.
    ASSERT_TRUE(SysDelete(UrlOf("l"), false));
    EXPECT_TRUE(Exists("t"));
}

TEST_F(FileIo, CreateDirectoryMakesTheLastFolder)
{
    ASSERT_TRUE(SysCreateDirectory(UrlOf("d")));
    EXPECT_EQ(SysDetect(UrlOf("d")).GetValue(), IODETECT::DIRECTORY);
    // An existing folder is an error, not a silent success.
    Result<void> again = SysCreateDirectory(UrlOf("d"));
    ASSERT_FALSE(again);
    EXPECT_EQ(BaseMessageOf(again.GetError()), "SysCreateDirectory failed.");
    EXPECT_EQ(CauseCode(again.GetError()), 183);
    // The parent x does not exist and is not created on the way.
    EXPECT_FALSE(SysCreateDirectory(UrlOf("x/y")));
}

TEST_F(FileIo, CopyRefusesOrReplacesAnExistingFile)
{
    Write("src", "source bytes", 0640);
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf("src").c_str(), nullptr, 0), 0);
    // Slot 0 is the access time and slot 1 the modification time, the one the copy is expected to
    // carry over.
    struct timespec times[2] = {{1000, 0}, {123456789, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf("src").c_str(), times, 0), 0);
    Write("dst", "old");
    Result<void> refused = SysCopyFile(UrlOf("src"), UrlOf("dst"), false, false, CopyProgressDelegate());
    ASSERT_FALSE(refused);
    EXPECT_EQ(BaseMessageOf(refused.GetError()), "Could not copy file " + Text(UrlOf("src").GetUrl()) + ".");
    // The message names the source while the error's URL names the destination, the file that
    // stood in the way.
    EXPECT_TRUE(GetIoErrorUrl(refused.GetError()) == UrlOf("dst"));
    EXPECT_EQ(Read("dst"), "old");
    std::vector<std::pair<Int64, Int64>> steps;
    // The 12 source bytes are copied in pieces of 5, 5 and 2, hence three progress steps, the last
    // reporting 12 of 12.
    PosixFileIoHooks::SetCopyChunkSize(5);
    CopyProgressDelegate progress([&steps](Int64 done, Int64 total) { steps.emplace_back(done, total); });
    ASSERT_TRUE(SysCopyFile(UrlOf("src"), UrlOf("dst"), true, false, progress));
    EXPECT_EQ(Read("dst"), "source bytes");
    EXPECT_EQ(ModeOf("dst"), mode_t(0640));
    EXPECT_EQ(Int64(SysGetTime(UrlOf("dst"), IOTIMEMODE::MODIFIED).GetValue()._timestamp), 123456789);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps.back(), std::make_pair(Int64(12), Int64(12)));
    // No temporary sibling is left; a new destination is made directly.
    ASSERT_TRUE(SysCopyFile(UrlOf("src"), UrlOf("new"), false, true, CopyProgressDelegate()));
    EXPECT_EQ(Read("new"), "source bytes");
    EXPECT_EQ(ModeOf("new"), mode_t(0640));
    // The three entries are src, dst and new.
    EXPECT_EQ(EntryCount(), 3u);
    // Write protection is removed when asked.
    Write("ro", "r", 0444);
    ASSERT_TRUE(SysCopyFile(UrlOf("ro"), UrlOf("rw"), false, true, CopyProgressDelegate()));
    // With the fourth argument true, the copy of a 0444 file gains the owner's write bit and
    // becomes 0644. The 0640 source above was already writable, so its mode came through
    // unchanged.
    EXPECT_EQ(ModeOf("rw"), mode_t(0644));
    EXPECT_FALSE(SysCopyFile(UrlOf("missing"), UrlOf("m2"), false, false, CopyProgressDelegate()));
    EXPECT_FALSE(Exists("m2"));
}

TEST_F(FileIo, AFailedCopyLeavesNothingBehind)
{
    Write("src", std::string(100, 'a'));
    Write("dst", "old");
    // 100 bytes in pieces of 10 make ten pieces, so a failure at the third comes when 20 bytes
    // have already been copied.
    PosixFileIoHooks::SetCopyChunkSize(10);
    PosixFileIoHooks::SetHook(&PlannedHook);
    const size_t before = EntryCount();
    // The two passes take different paths: without overwrite the new file is written directly and
    // must be removed again; with overwrite the temporary sibling must go and the old destination
    // must keep its content.
    for (Bool overwrite : {false, true})
    {
        // The third piece fails.
        g_plan = HookPlan{PosixFileIoHooks::CALL::COPY_CHUNK, EIO, 2, 0};
        Result<void> failed =
            SysCopyFile(UrlOf("src"), UrlOf(overwrite ? "dst" : "fresh"), overwrite, false, CopyProgressDelegate());
        ASSERT_FALSE(failed);
        EXPECT_EQ(EntryCount(), before);
        EXPECT_EQ(Read("dst"), "old");
    }
    // The rename over the destination fails: the temporary file goes, the destination stays.
    g_plan = HookPlan{PosixFileIoHooks::CALL::RENAME, EACCES, 0, 0};
    // The plan now concerns RENAME only, so the pieces are all copied and the failure hits the
    // last step.
    EXPECT_FALSE(SysCopyFile(UrlOf("src"), UrlOf("dst"), true, false, CopyProgressDelegate()));
    EXPECT_EQ(EntryCount(), before);
    EXPECT_EQ(Read("dst"), "old");
}

// Source and destination are one file under different names. Opening such a destination for
// truncation would empty the source before it was read, so identity has to be noticed first, and
// comparing the URLs' text is not enough.
TEST_F(FileIo, CopyOntoItselfUnderAnyNameKeepsTheFile)
{
    Write("src", "keep me");
    ASSERT_EQ(symlink(PathOf("src").c_str(), PathOf("link").c_str()), 0);
    ASSERT_EQ(link(PathOf("src").c_str(), PathOf("hard").c_str()), 0);
    // The folder has to exist because the system looks up d before it applies the dot-dot after
    // it.
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    Url dotted = UrlOf("d");
    ASSERT_TRUE(dotted.Append(Str("..")));
    ASSERT_TRUE(dotted.Append(Str("src")));
    for (const Url& same : {UrlOf("link"), UrlOf("hard"), dotted})
    {
        SCOPED_TRACE(Text(same.GetUrl()));
        ASSERT_TRUE(SysCopyFile(UrlOf("src"), same, true, false, CopyProgressDelegate()));
        // Succeeds even without overwrite: a file copied onto itself does not count as an existing
        // destination.
        ASSERT_TRUE(SysCopyFile(UrlOf("src"), same, false, false, CopyProgressDelegate()));
        EXPECT_EQ(Read("src"), "keep me");
        // The move succeeds too but must not remove the source, which the next pass needs again.
        ASSERT_TRUE(SysMoveFile(UrlOf("src"), same));
        EXPECT_EQ(Read("src"), "keep me");
    }
}

// The plain POSIX rename replaces an existing file silently, so the refusal is behavior that
// SysMoveFile and SysRename have to provide themselves.
TEST_F(FileIo, MoveAndRenameNeverReplace)
{
    Write("a", "A");
    Write("b", "B");
    const ino_t inode = InodeOf("a");
    Result<void> moved = SysMoveFile(UrlOf("a"), UrlOf("b"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(BaseMessageOf(moved.GetError()), "Could not move file " + Text(UrlOf("a").GetUrl()) + ".");
    Result<void> renamed = SysRename(UrlOf("a"), UrlOf("b"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(MessageOf(GetErrorCause(renamed.GetError())), "Errno #17: File exists");
    EXPECT_EQ(Read("a"), "A");
    EXPECT_EQ(Read("b"), "B");
    ASSERT_TRUE(SysMoveFile(UrlOf("a"), UrlOf("c")));
    EXPECT_FALSE(Exists("a"));
    // The same inode under the new name shows that the file was renamed in place, not copied and
    // deleted.
    EXPECT_EQ(InodeOf("c"), inode);
    ASSERT_TRUE(SysRename(UrlOf("c"), UrlOf("a")));
    EXPECT_EQ(InodeOf("a"), inode);
    // Folders move whole.
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    Write("d/f", "F");
    ASSERT_TRUE(SysMoveFile(UrlOf("d"), UrlOf("e")));
    EXPECT_EQ(Read("e/f"), "F");
}

TEST_F(FileIo, AcrossFileSystemsFilesAndTreesAreCopied)
{
    // The rename answers EXDEV as between two file systems.
    PosixFileIoHooks::SetHook(&PlannedHook);
    // With after = 0 each RENAME call in this test fails, so all the moves below have to fall back
    // to copying and then deleting the source.
    g_plan = HookPlan{PosixFileIoHooks::CALL::RENAME, EXDEV, 0, 0};
    // A mode other than the helper's default 0644 shows that the fallback carries the mode over.
    Write("a", "A", 0600);
    ASSERT_TRUE(SysMoveFile(UrlOf("a"), UrlOf("b")));
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(Read("b"), "A");
    EXPECT_EQ(ModeOf("b"), mode_t(0600));
    ASSERT_EQ(mkdir(PathOf("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(PathOf("t/sub").c_str(), 0755), 0);
    Write("t/one", "1");
    Write("t/sub/two", "2");
    // The target is relative, so the moved link finds u/one beside it. An absolute target would
    // still point into t, which is gone after the move.
    ASSERT_EQ(symlink("one", PathOf("t/ln").c_str()), 0);
    ASSERT_TRUE(SysMoveFile(UrlOf("t"), UrlOf("u")));
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(Read("u/one"), "1");
    EXPECT_EQ(Read("u/sub/two"), "2");
    // The link is recreated as a link, not replaced by a copy of the file it points to.
    EXPECT_EQ(SysDetect(UrlOf("u/ln")).GetValue(), IODETECT::LINK);
    EXPECT_EQ(Read("u/ln"), "1");
    // An existing destination file stops the move; the source stays.
    Write("c", "C");
    Write("d", "D");
    // The rule against replacing holds on the copying path as well.
    EXPECT_FALSE(SysMoveFile(UrlOf("c"), UrlOf("d")));
    EXPECT_EQ(Read("c"), "C");
    EXPECT_EQ(Read("d"), "D");
}

TEST_F(FileIo, MovesBetweenRealFileSystems)
{
    // /dev/shm is a memory file system on most machines; without one on another device there is nothing to show.
    struct stat shm;
    struct stat here;
    // Equal device numbers mean one file system, where a plain rename would succeed and the
    // copying path would not run.
    if (stat("/dev/shm", &shm) != 0 || stat(_root.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system";
    std::string pattern = "/dev/shm/zelvo-fileio-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and the
    // path may be used only after the call.
    if (mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "/dev/shm is not writable";
    const std::string other = pattern;
    {
        std::ofstream(other + "/f") << "file";
        ASSERT_EQ(mkdir((other + "/t").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((other + "/t/sub").c_str(), 0755), 0);
        std::ofstream(other + "/t/sub/g") << "deep";
    }
    // These are EXPECT checks so that a failure still reaches the removal of the folder at the
    // end.
    EXPECT_TRUE(SysMoveFile(Parse((other + "/f").c_str()), UrlOf("f")));
    EXPECT_TRUE(SysMoveFile(Parse((other + "/t").c_str()), UrlOf("t")));
    EXPECT_EQ(Read("f"), "file");
    EXPECT_EQ(Read("t/sub/g"), "deep");
    struct stat gone;
    EXPECT_NE(lstat((other + "/f").c_str(), &gone), 0);
    EXPECT_NE(lstat((other + "/t").c_str(), &gone), 0);
    std::error_code ignored;
    // This folder lies outside the fixture's temporary folder, so the test removes it itself. The
    // error_code overload reports a failure without throwing.
    std::filesystem::remove_all(other, ignored);
}

TEST_F(FileIo, VolumeQueries)
{
    // Starting at -1, a value no volume can report, shows that the call really filled both
    // results.
    Int64 available = -1;
    Int64 total = -1;
    ASSERT_TRUE(SysGetFreeVolumeSpace(Parse(_root.c_str()), available, total));
    struct statvfs info;
    ASSERT_EQ(statvfs(_root.c_str(), &info), 0);
    EXPECT_GE(available, 0);
    EXPECT_LE(available, total);
    // f_blocks is counted in units of f_frsize. The total can be compared exactly, while the free
    // space may change between two calls and is only checked against its bounds.
    EXPECT_EQ(total, Int64(info.f_blocks) * Int64(info.f_frsize));
    Bool sensitive = false;
    Bool preserving = false;
    ASSERT_TRUE(SysGetVolumeCaseFlags(Parse(_root.c_str()), sensitive, preserving));
    // Only the preserving flag is asserted; whether names are case-sensitive depends on the file
    // system that holds the temporary folder.
    EXPECT_TRUE(preserving);
    EXPECT_FALSE(SysGetFreeVolumeSpace(UrlOf("missing"), available, total));
    // The root keeps the first path segment, so /a/b/c gives /a and not a bare slash.
    Url root = SysGetRootUrl(Parse("file:///a/b/c"));
    EXPECT_EQ(Text(root.GetUrl()), "file:///a");
}

} // namespace
