// The folder iterator of "file" Urls: names, kinds, sizes and times of a real folder's entries, empty and missing
// folders, and the recursive deletion of a real tree holding a link to a folder outside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "io_support.h"
#include "sys_posix/zelvo/posix_browse_files.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::MessageOf;
using iotest::Text;

namespace
{

struct Entry
{
    IOBROWSEFLAGS flags = IOBROWSEFLAGS::NONE;
    Int64 size = 0;
};

class FileBrowse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
    }
    // Every entry of the folder by name, walked to the end.
    std::map<std::string, Entry> List(const Url& folder, Int flags = 0)
    {
        std::map<std::string, Entry> entries;
        Result<IoBrowseRef> browse = folder.GetBrowseIterator(flags);
        EXPECT_TRUE(browse) << (browse ? "" : MessageOf(browse.GetError()));
        if (!browse)
            return entries;
        const IoBrowseRef& it = browse.GetValue();
        EXPECT_TRUE(it.GetBasePath() == folder);
        for (int guard = 0; it.HasEntry() && guard < 100; ++guard)
        {
            const Url current = it.GetCurrentPath();
            entries[Text(current.GetName())] = Entry{it.IoGetFlags(), it.GetSize()};
            EXPECT_TRUE(it.IoGetTime(IOTIMEMODE::MODIFIED));
            EXPECT_TRUE(it.IoGetAttributes());
            EXPECT_TRUE(it.GetNext());
        }
        ExpectError(it.GetNext(), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");
        return entries;
    }

    zelvotest::Started _started;
    iotest::TempFolder _folder;
};

TEST_F(FileBrowse, ListsNamesKindsAndSizes)
{
    ASSERT_EQ(::mkdir(_folder.PathOf("d").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(_folder.PathOf("d/sub").c_str(), 0777), 0);
    _folder.Write("d/a.txt", "hello");
    _folder.Write("d/.profile", "");
    _folder.Write("d/sub/inner.txt", "x");
    _folder.Write("d/ro.txt", "abc");
    ASSERT_EQ(::chmod(_folder.PathOf("d/ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(::symlink("sub", _folder.PathOf("d/tosub").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", _folder.PathOf("d/toa").c_str()), 0);
    // A name that is not UTF-8 has no Url: it is left out.
    _folder.Write("d/bad\xff.bin", "z");

    const std::map<std::string, Entry> entries = List(_folder.UrlOf("d"));
    ASSERT_EQ(entries.size(), 6u);
    struct Row
    {
        const char* name;
        IOBROWSEFLAGS flags;
        Int64 size;
    };
    const Row rows[] = {
        {"a.txt", IOBROWSEFLAGS::NONE, 5},
        {".profile", IOBROWSEFLAGS::IS_HIDDEN | IOBROWSEFLAGS::IS_INVISIBLE, 0},
        {"ro.txt", IOBROWSEFLAGS::IS_READONLY, 3},
        {"sub", IOBROWSEFLAGS::IS_DIRECTORY, -1},
        {"tosub", IOBROWSEFLAGS::IS_LINK | IOBROWSEFLAGS::IS_DIRECTORY, -1},
        {"toa", IOBROWSEFLAGS::IS_LINK, 5},
    };
    for (const Row& row : rows)
    {
        auto found = entries.find(row.name);
        ASSERT_NE(found, entries.end()) << row.name;
        EXPECT_EQ(Int(found->second.flags), Int(row.flags)) << row.name;
        // A link to a file has its own size: the length of its target text ("a.txt").
        EXPECT_EQ(found->second.size, row.size) << row.name;
    }

    // Reset starts over; the entry's Url is the folder's plus the name.
    Result<IoBrowseRef> browse = _folder.UrlOf("d/sub").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    ASSERT_TRUE(it.HasEntry());
    EXPECT_TRUE(it.GetCurrentPath() == _folder.UrlOf("d/sub/inner.txt"));
    ASSERT_TRUE(it.GetNext());
    EXPECT_FALSE(it.HasEntry());
    ASSERT_TRUE(it.ResetIterator());
    EXPECT_TRUE(it.HasEntry());
    EXPECT_EQ(it.GetSize(), 1);

    // Flag 2: the entry's Url is also resolved; a plain file resolves to itself.
    Result<IoBrowseRef> resolving = _folder.UrlOf("d/sub").GetBrowseIterator(FILEBROWSE_RESOLVE);
    ASSERT_TRUE(resolving);
    ASSERT_TRUE(resolving.GetValue().HasEntry());
    EXPECT_TRUE(resolving.GetValue().GetCurrentPath() == _folder.UrlOf("d/sub/inner.txt"));
}

TEST_F(FileBrowse, TimesOfTheEntry)
{
    ASSERT_EQ(::mkdir(_folder.PathOf("t").c_str(), 0777), 0);
    _folder.Write("t/a.txt", "a");
    const struct timespec times[2] = {{2000, 0}, {1000, 0}}; // accessed, modified
    ASSERT_EQ(::utimensat(AT_FDCWD, _folder.PathOf("t/a.txt").c_str(), times, 0), 0);
    Result<IoBrowseRef> browse = _folder.UrlOf("t").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    ASSERT_TRUE(it.HasEntry());
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE::MODIFIED).GetValue()._timestamp, 1000u);
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE::ACCESSED).GetValue()._timestamp, 2000u);
    // Any other mode answers the modification time.
    EXPECT_EQ(it.IoGetTime(IOTIMEMODE(7)).GetValue()._timestamp, 1000u);
    // The creation time, where the file system keeps one; otherwise not implemented.
    Result<UniversalDateTime> created = it.IoGetTime(IOTIMEMODE::CREATED);
    if (!created)
        ExpectError(created, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

TEST_F(FileBrowse, EmptyAndMissingFolders)
{
    ASSERT_EQ(::mkdir(_folder.PathOf("empty").c_str(), 0777), 0);
    Result<IoBrowseRef> empty = _folder.UrlOf("empty").GetBrowseIterator(0);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty.GetValue().HasEntry());

    const Url missing = _folder.UrlOf("missing");
    Result<IoBrowseRef> none = missing.GetBrowseIterator(0);
    ASSERT_FALSE(none);
    EXPECT_TRUE(GetIoErrorUrl(none.GetError()) == missing);
    EXPECT_TRUE(bool(GetErrorCause(none.GetError())));
    // Flag 1: a folder that cannot be opened lists nothing.
    Result<IoBrowseRef> quiet = missing.GetBrowseIterator(FILEBROWSE_EMPTY_ON_FAILURE);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet.GetValue().HasEntry());
}

TEST_F(FileBrowse, RecursiveDeleteKeepsWhatALinkPointsTo)
{
    for (const char* folder : {"outside", "tree", "tree/a", "tree/a/b", "tree/c"})
        ASSERT_EQ(::mkdir(_folder.PathOf(folder).c_str(), 0777), 0) << folder;
    _folder.Write("outside/keep.txt", "keep");
    _folder.Write("tree/top.txt", "1");
    _folder.Write("tree/a/mid.txt", "2");
    _folder.Write("tree/a/b/deep.txt", "3");
    ASSERT_EQ(::symlink(_folder.PathOf("outside").c_str(), _folder.PathOf("tree/a/out").c_str()), 0);

    ASSERT_TRUE(_folder.UrlOf("tree").IoDelete(false, true));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(_folder.PathOf("tree"))));
    EXPECT_TRUE(std::filesystem::is_directory(_folder.PathOf("outside")));
    EXPECT_EQ(_folder.Read("outside/keep.txt"), "keep");

    // A plain file is a plain delete.
    _folder.Write("single.txt", "s");
    ASSERT_TRUE(_folder.UrlOf("single.txt").IoDelete(false, true));
    EXPECT_FALSE(std::filesystem::exists(_folder.PathOf("single.txt")));
}

} // namespace
