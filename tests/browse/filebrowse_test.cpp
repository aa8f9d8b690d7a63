// The folder iterator of "file" Urls: names, kinds, sizes and times of a real folder's entries, the lazy examination,
// skipped names, empty, missing and closed folders, the root, copies of an iterator, and the recursive deletion of
// a real tree holding a link to a folder outside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io_support.h"
#include "sys_posix/zelvo/posix_browse_files.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::MessageOf;
using iotest::Text;

namespace
{

// Expected only where statx reports no birth time; on file systems that keep one, the test
// compares the time itself.
const char* const NO_TIME_MESSAGE = "members dwLowDateTime and dwHighDateTime are not set";

// What List records for one entry. OnlyWhatIsAskedIsExamined stores default values instead,
// because there only the name may be asked for.
struct Entry
{
    IOBROWSEFLAGS flags = IOBROWSEFLAGS::NONE;
    Int64 size = 0;
    Url path;
};

// The hook is a plain function pointer and can carry no state of its own, so the count is global
// and has to be reset for each test.
std::atomic<int> g_examined{0};

// Counts the call and passes it on unchanged to the real statx, so tests see genuine results and
// can still tell how often the iterator examined an entry.
int CountingExamine(int folder, const char* name, int flags, unsigned int mask, struct statx* info)
{
    g_examined.fetch_add(1);
    return ::statx(folder, name, flags, mask, info);
}

// The number sits in the cause, not in the outer error, which carries the Url. It is not always
// the errno value: a folder without permissions gives 5 here, while EACCES is 13 on Linux.
Int64 CauseCode(const Error& error)
{
    return GetErrorObjectCode(GetErrorCause(error));
}

class FileBrowse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
        // The counter outlives a test, so it goes back to zero before the hook is set; otherwise
        // the exact counts below would depend on which tests ran earlier.
        g_examined = 0;
        PosixFileBrowseHooks::SetExamine(&CountingExamine);
    }
    // gtest also runs this after a fatal failure in SetUp, so the counting hook does not stay
    // behind for later tests.
    void TearDown() override { PosixFileBrowseHooks::SetExamine(nullptr); }
    // Creates one level only, so callers name parents before children. A failed ASSERT leaves just
    // this helper; the calling test carries on.
    void MakeFolder(const std::string& name) { ASSERT_EQ(::mkdir(_folder.PathOf(name).c_str(), 0777), 0) << name; }
    // Every entry of the folder by name, walked to the end.
    std::map<std::string, Entry> List(const Url& folder, Int flags = 0)
    {
        std::map<std::string, Entry> entries;
        // The iterator is created on its first entry, so the walk below asks HasEntry before any
        // GetNext.
        Result<IoBrowseRef> browse = folder.GetBrowseIterator(flags);
        EXPECT_TRUE(browse) << (browse ? "" : MessageOf(browse.GetError()));
        if (!browse)
            return entries;
        const IoBrowseRef& it = browse.GetValue();
        EXPECT_TRUE(it.GetBasePath() == folder);
        // The bound turns an iterator that never ends into a failure instead of a hang: after 1000
        // steps GetNext would still succeed, and the check after the loop expects an error. A
        // listed folder must therefore hold no more than 1000 entries.
        for (int guard = 0; it.HasEntry() && guard < 1000; ++guard)
        {
            const Url current = it.GetCurrentPath();
            // Checked before the assignment, since the map would silently replace an entry listed
            // twice and the size checks in the callers would not notice.
            EXPECT_EQ(entries.count(Text(current.GetName())), 0u) << "listed twice: " << Text(current.GetName());
            entries[Text(current.GetName())] = Entry{it.IoGetFlags(), it.GetSize(), current};
            EXPECT_TRUE(it.GetNext());
        }
        // Stepping off the last entry succeeds; only the step after that fails. With two entries,
        // two calls succeed and the third gives this error.
        ExpectError(it.GetNext(), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");
        return entries;
    }

    // Declared before the folder, so it is constructed first and destroyed last.
    zelvotest::Started _started;
    iotest::TempFolder _folder;
};

TEST_F(FileBrowse, ListsFlagsSizesAndTimes)
{
    MakeFolder("d");
    MakeFolder("d/sub");
    _folder.Write("d/a.txt", "hello");
    _folder.Write("d/.profile", "");
    _folder.Write("d/sub/b.txt", "x");
    _folder.Write("d/ro.txt", "abc");
    // The mode changes only after the content is written, because a file with mode 0444 cannot be
    // opened for writing by an ordinary user.
    ASSERT_EQ(::chmod(_folder.PathOf("d/ro.txt").c_str(), 0444), 0);
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // d/sub.
    ASSERT_EQ(::symlink("sub", _folder.PathOf("d/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", _folder.PathOf("d/broken").c_str()), 0);
    // The link names itself, so following it can never reach a file and the system gives up with
    // an error.
    ASSERT_EQ(::symlink("loop", _folder.PathOf("d/loop").c_str()), 0);

    const std::map<std::string, Entry> entries = List(_folder.UrlOf("d"));
    // Seven entries were made directly in d; the count also shows that "." and ".." are left out
    // and that d/sub is not descended into.
    ASSERT_EQ(entries.size(), 7u);
    struct Row
    {
        const char* name;
        IOBROWSEFLAGS flags;
        Int64 size;
    };
    // A folder, or a link that leads to one, has size -1. The link to sub carries both flags,
    // while the two links that reach nothing carry IS_LINK alone.
    const Row rows[] = {
        {"a.txt", IOBROWSEFLAGS::NONE, 5},
        {".profile", IOBROWSEFLAGS::IS_INVISIBLE, 0},
        {"ro.txt", IOBROWSEFLAGS::IS_READONLY, 3},
        {"sub", IOBROWSEFLAGS::IS_DIRECTORY, -1},
        {"link", IOBROWSEFLAGS::IS_LINK | IOBROWSEFLAGS::IS_DIRECTORY, -1},
        // A link that leads nowhere has its own size: the length of its target text.
        {"broken", IOBROWSEFLAGS::IS_LINK, 7},
        {"loop", IOBROWSEFLAGS::IS_LINK, 4},
    };
    for (const Row& row : rows)
    {
        auto found = entries.find(row.name);
        ASSERT_NE(found, entries.end()) << row.name;
        EXPECT_EQ(Int(found->second.flags), Int(row.flags)) << row.name;
        EXPECT_EQ(found->second.size, row.size) << row.name;
        // Without the resolving flag a link keeps its own Url, d/link rather than d/sub.
        EXPECT_TRUE(found->second.path == _folder.UrlOf(std::string("d/") + row.name)) << row.name;
    }

    // Times are the system's seconds; the creation time where the file system keeps one.
    Result<IoBrowseRef> browse = _folder.UrlOf("d").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    for (int guard = 0; it.HasEntry() && guard < 100; ++guard, static_cast<void>(it.GetNext()))
    {
        const std::string name = Text(it.GetCurrentPath().GetName());
        struct statx info;
        // AT_SYMLINK_NOFOLLOW reads the link itself, so the comparison requires the iterator to
        // give a link's own times and not those of its target. This is the plain system call and
        // leaves g_examined alone.
        ASSERT_EQ(::statx(AT_FDCWD, _folder.PathOf("d/" + name).c_str(), AT_SYMLINK_NOFOLLOW,
                          STATX_BASIC_STATS | STATX_BTIME, &info),
                  0);
        EXPECT_EQ(Int64(it.IoGetTime(IOTIMEMODE::MODIFIED).GetValue()._timestamp), Int64(info.stx_mtime.tv_sec));
        EXPECT_EQ(Int64(it.IoGetTime(IOTIMEMODE::ACCESSED).GetValue()._timestamp), Int64(info.stx_atime.tv_sec));
        // A mode other than the three named ones answers the modification time.
        EXPECT_EQ(Int64(it.IoGetTime(IOTIMEMODE(7)).GetValue()._timestamp), Int64(info.stx_mtime.tv_sec));
        Result<UniversalDateTime> created = it.IoGetTime(IOTIMEMODE::CREATED);
        // The kernel sets this bit in the returned mask only if it filled in the birth time;
        // without it stx_btime means nothing.
        if (info.stx_mask & STATX_BTIME)
        {
            EXPECT_EQ(Int64(created.GetValue()._timestamp), Int64(info.stx_btime.tv_sec)) << name;
        }
        else
        {
            ExpectError(created, CORE_ERROR::ILLEGAL_ARGUMENT, NO_TIME_MESSAGE);
        }
        // The attributes are a new query of the entry's Url.
        Result<IOATTRIBUTES> attributes = it.IoGetAttributes();
        Result<IOATTRIBUTES> direct = it.GetCurrentPath().IoGetAttributes();
        // Both queries must agree on failure as well as on the value, so success is compared first
        // and the values are read only when there are any.
        ASSERT_EQ(bool(attributes), bool(direct)) << name;
        if (attributes)
        {
            EXPECT_EQ(UInt64(attributes.GetValue()), UInt64(direct.GetValue())) << name;
        }
    }

    // The entry b.txt of the folder d/sub has the Url d/sub/b.txt.
    Result<IoBrowseRef> sub = _folder.UrlOf("d/sub").GetBrowseIterator(0);
    ASSERT_TRUE(sub && sub.GetValue().HasEntry());
    EXPECT_TRUE(sub.GetValue().GetCurrentPath() == _folder.UrlOf("d/sub/b.txt"));

    // Flag 2: a link answers its target's Url; a plain file and a loop stay as they are.
    Result<IoBrowseRef> resolving = _folder.UrlOf("d").GetBrowseIterator(FILEBROWSE_RESOLVE);
    ASSERT_TRUE(resolving);
    // A multiset, because two entries end up with the same Url: sub itself and link, which
    // resolves to it. A set would hold six elements instead of seven.
    std::multiset<std::string> resolved;
    for (const IoBrowseRef& r = resolving.GetValue(); r.HasEntry(); static_cast<void>(r.GetNext()))
    {
        resolved.insert(Text(r.GetCurrentPath().ToString()));
        if (r.GetCurrentPath().GetName() == StringFromCString("loop"))
        {
            EXPECT_EQ(Int(r.IoGetFlags()), Int(IOBROWSEFLAGS::IS_LINK));
        }
    }
    EXPECT_EQ(resolved.size(), 7u);
    EXPECT_EQ(resolved.count(Text(_folder.UrlOf("d/sub").ToString())), 2u);
    EXPECT_EQ(resolved.count(Text(_folder.UrlOf("d/link").ToString())), 0u);
    EXPECT_EQ(resolved.count(Text(_folder.UrlOf("d/a.txt").ToString())), 1u);
    EXPECT_EQ(resolved.count(Text(_folder.UrlOf("d/loop").ToString())), 1u);
}

TEST_F(FileBrowse, ListsEveryNameWithItsUrl)
{
    MakeFolder("names");
    for (const char* name : {"en-US", "de-DE", "zz", "a b", "de-AT"})
        MakeFolder(std::string("names/") + name);
    const std::map<std::string, Entry> entries = List(_folder.UrlOf("names"));
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries)
    {
        names.push_back(name);
        EXPECT_TRUE(entry.path == _folder.UrlOf("names/" + name)) << name;
    }
    // The sorted order comes from the map, not from the iterator, whose order is up to the file
    // system.
    EXPECT_EQ(names, (std::vector<std::string>{"a b", "de-AT", "de-DE", "en-US", "zz"}));
    EXPECT_FALSE(_folder.UrlOf("names/missing").GetBrowseIterator(0));
}

TEST_F(FileBrowse, TimesOfTheEntry)
{
    MakeFolder("t");
    _folder.Write("t/a.txt", "a");
    // The fractions are large enough to tell dropping from rounding: rounded, the expected values
    // would be 2001 and 1001.
    const struct timespec times[2] = {{2000, 700000000}, {1000, 999999999}}; // accessed, modified
    ASSERT_EQ(::utimensat(AT_FDCWD, _folder.PathOf("t/a.txt").c_str(), times, 0), 0);
    Result<IoBrowseRef> browse = _folder.UrlOf("t").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    ASSERT_TRUE(it.HasEntry());
    // Fractions of a second are dropped.
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE::MODIFIED).GetValue()._timestamp, 1000u);
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE::ACCESSED).GetValue()._timestamp, 2000u);
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE(7)).GetValue()._timestamp, 1000u);
}

TEST_F(FileBrowse, OnlyWhatIsAskedIsExamined)
{
    MakeFolder("s");
    for (const char* name : {"a", "b", "c"})
        _folder.Write(std::string("s/") + name, name);
    // A sparse file of 5 GiB.
    const int file = ::open(_folder.PathOf("s/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    // The size needs more than 32 bits, and the operand is widened before the shift because 5 <<
    // 30 does not fit in an int. Nothing is written, so the file takes next to no disk space.
    ASSERT_EQ(::ftruncate(file, Int64(5) << 30), 0);
    ::close(file);

    // This walk asks for names only, which the listing itself supplies, so it must leave the
    // counter at zero.
    const std::map<std::string, Entry> names = [&] {
        std::map<std::string, Entry> seen;
        Result<IoBrowseRef> browse = _folder.UrlOf("s").GetBrowseIterator(0);
        EXPECT_TRUE(browse);
        for (const IoBrowseRef& it = browse.GetValue(); it.HasEntry(); static_cast<void>(it.GetNext()))
            seen[Text(it.GetCurrentPath().GetName())] = Entry{};
        return seen;
    }();
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(g_examined.load(), 0);

    // One examination per entry, however many questions.
    const std::map<std::string, Entry> entries = List(_folder.UrlOf("s"));
    // List asks each of the four entries for flags and size. Eight questions giving four
    // examinations show that the first result is kept for the second question.
    EXPECT_EQ(g_examined.load(), 4);
    EXPECT_EQ(entries.at("big").size, 5368709120);
}

// With the kind-only flag the listing's entry types answer the flags: only a link is examined, and size and times
// still are.
TEST_F(FileBrowse, KindOnlyFlagsComeFromTheListing)
{
    MakeFolder("k");
    MakeFolder("k/sub");
    MakeFolder("k/.hidden");
    _folder.Write("k/a.txt", "hello");
    _folder.Write("k/.dot", "");
    ASSERT_EQ(::symlink("sub", _folder.PathOf("k/link").c_str()), 0);
    // Mode 0444 would normally give IS_READONLY. The kind-only listing is expected to leave it
    // out, as the mode is not part of an entry's type.
    ASSERT_EQ(::chmod(_folder.PathOf("k/a.txt").c_str(), 0444), 0);

    std::map<std::string, IOBROWSEFLAGS> flags;
    Result<IoBrowseRef> browse = _folder.UrlOf("k").GetBrowseIterator(FILEBROWSE_KIND_ONLY);
    ASSERT_TRUE(browse);
    for (const IoBrowseRef& it = browse.GetValue(); it.HasEntry(); static_cast<void>(it.GetNext()))
        flags[Text(it.GetCurrentPath().GetName())] = it.IoGetFlags();
    // The listing says that an entry is a link but not what it leads to, and IS_DIRECTORY depends
    // on the target.
    EXPECT_EQ(g_examined.load(), 1); // the link
    const std::map<std::string, IOBROWSEFLAGS> expected = {
        {"sub", IOBROWSEFLAGS::IS_DIRECTORY},
        {".hidden", IOBROWSEFLAGS::IS_DIRECTORY | IOBROWSEFLAGS::IS_INVISIBLE},
        {"a.txt", IOBROWSEFLAGS::NONE},
        {".dot", IOBROWSEFLAGS::IS_INVISIBLE},
        {"link", IOBROWSEFLAGS::IS_LINK | IOBROWSEFLAGS::IS_DIRECTORY}};
    EXPECT_EQ(flags, expected);

    // The size is examined as always; without the flag the read-only bit is there.
    g_examined = 0;
    const std::map<std::string, Entry> kinds = List(_folder.UrlOf("k"), FILEBROWSE_KIND_ONLY);
    EXPECT_EQ(kinds.at("a.txt").size, 5);
    // Five entries are asked for their size, so five examinations; the one made for the link's
    // flags also serves its size.
    EXPECT_EQ(g_examined.load(), 5);
    const std::map<std::string, Entry> full = List(_folder.UrlOf("k"));
    EXPECT_EQ(full.at("a.txt").flags, IOBROWSEFLAGS::IS_READONLY);
}

TEST_F(FileBrowse, NamesNoUrlCanHoldAreSkippedWithALine)
{
    MakeFolder("n");
    // The byte 0xFF never occurs in UTF-8, and the second name contains a backslash. The other two
    // names, one of them with accented letters in valid UTF-8, must be listed.
    for (const char* name : {"n/\xff", "n/a\\b", "n/plain", "n/\xc3\xa9t\xc3\xa9"})
        _folder.Write(name, "x");
    // Has to exist before the listing, whose lines it is to record.
    zelvotest::OutputCapture capture;
    const std::map<std::string, Entry> entries = List(_folder.UrlOf("n"));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.count("plain"), 1u);
    EXPECT_EQ(entries.count("\xc3\xa9t\xc3\xa9"), 1u);
    const std::string folder = Text(_folder.UrlOf("n").ToString());
    std::vector<std::string> skipped;
    for (const zelvotest::OutputCapture::Line& line : zelvotest::OutputCapture::Entries())
    {
        if (line.text.find("Skipping directory entry") != std::string::npos)
        {
            EXPECT_TRUE((line.flags & OUTPUT::DIAGNOSTIC) != OUTPUT::NONE) << line.text;
            skipped.push_back(line.text);
        }
    }
    ASSERT_EQ(skipped.size(), 2u);
    // The lines come in the order of the file system. Sorted, the escaped name is first, since a
    // backslash (0x5C) is less than "a" (0x61).
    std::sort(skipped.begin(), skipped.end());
    const std::string prefix = "Skipping directory entry with a name that no Url can hold: ";
    // The byte that is not text appears as the four characters \xFF, while the backslash in the
    // other name is printed as it is.
    EXPECT_NE(skipped[0].find(prefix + "\\xFF in " + folder), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[1].find(prefix + "a\\b in " + folder), std::string::npos) << skipped[1];
}

TEST_F(FileBrowse, EmptyMissingAndClosedFolders)
{
    MakeFolder("empty");
    Result<IoBrowseRef> empty = _folder.UrlOf("empty").GetBrowseIterator(0);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.GetValue().HasEntry());
    ExpectError(empty.GetValue().GetNext(), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");

    // The error names the search pattern; the cause is the system's code (2: the entry is missing).
    const Url missing = _folder.UrlOf("missing");
    Result<IoBrowseRef> none = missing.GetBrowseIterator(0);
    ASSERT_FALSE(none);
    EXPECT_TRUE(GetIoErrorUrl(none.GetError()) == _folder.UrlOf("missing/*.*"))
        << Text(GetIoErrorUrl(none.GetError()).ToString());
    EXPECT_EQ(CauseCode(none.GetError()), 2);
    // Flag 1: a folder that cannot be opened lists nothing.
    Result<IoBrowseRef> quiet = missing.GetBrowseIterator(FILEBROWSE_EMPTY_ON_FAILURE);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet.GetValue().HasEntry());

    // The superuser may open a folder whatever its mode, so the refusal can only be seen by an
    // ordinary user.
    if (::geteuid() != 0)
    {
        MakeFolder("closed");
        ASSERT_EQ(::chmod(_folder.PathOf("closed").c_str(), 0), 0);
        Result<IoBrowseRef> refused = _folder.UrlOf("closed").GetBrowseIterator(0);
        ASSERT_FALSE(refused);
        // A refused folder has a different code from a missing one, which gives 2.
        EXPECT_EQ(CauseCode(refused.GetError()), 5);
    }

    // Reset starts over; a folder deleted meanwhile fails as a missing one, or lists nothing with flag 1.
    MakeFolder("gone");
    _folder.Write("gone/a", "a");
    _folder.Write("gone/b", "b");
    // The order matters: the pass with flag 0 needs the folder and leaves it in place, and the
    // second pass deletes it.
    for (Int flags : {Int(0), FILEBROWSE_EMPTY_ON_FAILURE})
    {
        Result<IoBrowseRef> browse = _folder.UrlOf("gone").GetBrowseIterator(flags);
        ASSERT_TRUE(browse);
        const IoBrowseRef& it = browse.GetValue();
        const Url first = it.GetCurrentPath();
        // Moves off the first entry, so that the reset has something to undo.
        ASSERT_TRUE(it.GetNext());
        ASSERT_TRUE(it.ResetIterator());
        EXPECT_TRUE(it.GetCurrentPath() == first);
        if (flags == 0)
            continue;
        std::filesystem::remove_all(_folder.PathOf("gone"));
        ASSERT_TRUE(it.ResetIterator());
        EXPECT_FALSE(it.HasEntry());
    }
    Result<IoBrowseRef> again = _folder.UrlOf("gone").GetBrowseIterator(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(CauseCode(again.GetError()), 2);
}

TEST_F(FileBrowse, TheRootListsTheSystemRoot)
{
    Result<Url> root = zelvotest::FileUrl("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root.GetValue().IsEmpty());
    const std::map<std::string, Entry> entries = List(root.GetValue());
    ASSERT_EQ(entries.count("etc"), 1u);
    // Requires /etc to be a real folder; a link would carry IS_LINK as well.
    EXPECT_EQ(Int(entries.at("etc").flags), Int(IOBROWSEFLAGS::IS_DIRECTORY));
    EXPECT_TRUE(entries.at("etc").path == zelvotest::FileUrl("/etc").GetValue());
}

TEST_F(FileBrowse, ACopyStartsWithoutASearch)
{
    MakeFolder("c");
    _folder.Write("c/a", "a");
    _folder.Write("c/b", "b");
    Result<IoBrowseRef> browse = _folder.UrlOf("c").GetBrowseIterator(0);
    ASSERT_TRUE(browse && browse.GetValue().HasEntry());
    // A second reference to the same object makes it shared, so MakeWritable has to copy it. The
    // differing pointers below confirm that it did.
    ObjectRef shared = browse.GetValue().GetObject();
    ASSERT_TRUE(ObjectRef::MakeWritable(shared));
    ASSERT_NE(shared.GetPointer(), browse.GetValue().GetPointer());
    IoBrowseRef copy(std::move(shared));
    EXPECT_FALSE(copy.HasEntry());
    ExpectError(copy.GetNext(), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");
    ASSERT_TRUE(copy.ResetIterator());
    EXPECT_TRUE(copy.HasEntry());
    // The original goes on with its own search.
    EXPECT_TRUE(browse.GetValue().GetNext());
    // The folder has two entries, so after one step the original still stands on one. Had the
    // copy's reset disturbed the search, this would show it.
    EXPECT_TRUE(browse.GetValue().HasEntry());
    copy.Reset();
    browse.GetValue().Reset();
}

TEST_F(FileBrowse, AFolderChangedWhileListed)
{
    MakeFolder("m");
    for (int i = 0; i < 50; ++i)
        _folder.Write("m/f" + std::to_string(i), "x");
    Result<IoBrowseRef> browse = _folder.UrlOf("m").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    std::set<std::string> seen;
    int step = 0;
    // Every step creates another file, so an iterator that kept picking up new names would not
    // finish; the limit makes that a failure. POSIX leaves open whether names added or removed
    // during a listing appear, so the test expects no particular set, only that no name comes
    // twice.
    for (const IoBrowseRef& it = browse.GetValue(); it.HasEntry() && step < 1000; ++step)
    {
        EXPECT_TRUE(seen.insert(Text(it.GetCurrentPath().GetName())).second);
        (void)it.GetSize();
        ::unlink(_folder.PathOf("m/f" + std::to_string(49 - step % 50)).c_str());
        _folder.Write("m/g" + std::to_string(step), "y");
        // Must succeed even if the current entry's file has just been deleted. Step 0 removes f49
        // and step 49 removes f0; from step 50 on the unlink finds nothing, and its result is
        // ignored.
        ASSERT_TRUE(it.GetNext());
    }
    EXPECT_LT(step, 1000);
}

TEST_F(FileBrowse, RecursiveDeleteKeepsWhatALinkPointsTo)
{
    for (const char* folder : {"outside", "tree", "tree/a", "tree/a/b", "tree/c"})
        MakeFolder(folder);
    _folder.Write("outside/keep.txt", "keep");
    _folder.Write("tree/top.txt", "1");
    _folder.Write("tree/a/mid.txt", "2");
    _folder.Write("tree/a/b/deep.txt", "3");
    // The target is an absolute path outside the tree. A deletion that followed the link would
    // empty that folder, which the checks on keep.txt would catch.
    ASSERT_EQ(::symlink(_folder.PathOf("outside").c_str(), _folder.PathOf("tree/a/out").c_str()), 0);

    ASSERT_TRUE(_folder.UrlOf("tree").IoDelete(false, true));
    // symlink_status does not follow links, so anything left under this name counts as existing,
    // even a broken link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(_folder.PathOf("tree"))));
    EXPECT_TRUE(std::filesystem::is_directory(_folder.PathOf("outside")));
    EXPECT_EQ(_folder.Read("outside/keep.txt"), "keep");

    // A plain file is a plain delete.
    _folder.Write("single.txt", "s");
    ASSERT_TRUE(_folder.UrlOf("single.txt").IoDelete(false, true));
    EXPECT_FALSE(std::filesystem::exists(_folder.PathOf("single.txt")));
}

} // namespace
