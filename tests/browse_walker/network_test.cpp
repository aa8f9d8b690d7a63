// The scheme "network" over the Linux provider and a mount table fixture: servers and shares of the mounted cifs
// and smb3 file systems, a share listed through the file browse with "network" Urls, and the connection's rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakenamespace.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using namespace walkertest;

namespace
{

// Each test reads a mount table of its own instead of the machine's: SetUp writes it into a
// temporary folder and points the provider at it. The mount points s, d and m are real directories
// in that folder, so a share such as //srv/share leads to files that can be listed, read and
// detected. The reuse cache is emptied before and after each test, so that nothing kept under one
// table answers for another.
class Network : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Root();
        // Creating s/inner makes s as well. Together with a.txt this gives the share //srv/share
        // one file of 3 bytes and one folder.
        std::filesystem::create_directories(_root + "/s/inner");
        std::filesystem::create_directories(_root + "/d");
        std::filesystem::create_directories(_root + "/m");
        std::ofstream(_root + "/s/a.txt") << "abc";
        // The file system type and the source follow the " - " of each row. Only the cifs and smb3
        // rows count as shares, so the ext4 and nfs4 rows must not show up in a listing. The last
        // row mounts a folder inside //srv/share, and srv still lists "share" once and no "sub".
        WriteTable({"22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw",
                    "40 22 0:50 / " + _root + "/s rw,relatime shared:2 - cifs //srv/share rw,vers=3.0",
                    "41 22 0:51 / " + _root + "/d rw,relatime shared:3 - smb3 //srv/docs rw",
                    "42 22 0:52 / " + _root + "/m rw,relatime shared:4 - cifs //nas/media rw",
                    "43 22 0:53 / /mnt/n rw,relatime shared:5 - nfs4 files:/export rw",
                    "44 22 0:54 / /mnt/again rw,relatime shared:6 - cifs //srv/share/sub rw"});
    }
    void TearDown() override
    {
        // The provider leaves the fixture's table before the folder that holds it is removed.
        SetMountInfoPath(nullptr);
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        _temporary.Remove();
    }
    // Replaces the whole table, since opening the stream for writing drops the old content. A test
    // that calls this a second time also has to empty the reuse cache before it lists again.
    void WriteTable(const std::vector<std::string>& lines)
    {
        std::ofstream table(_root + "/mountinfo");
        for (const std::string& line : lines)
            table << line << "\n";
        // Closing writes out the buffered lines before the provider is pointed at the file.
        table.close();
        SetMountInfoPath((_root + "/mountinfo").c_str());
    }

    // Members are destroyed in reverse order, so the object system outlives the temporary folder
    // and the paths.
    zelvotest::Started _started;
    zelvotest::TemporaryFolder _temporary{"zelvo-network"};
    std::string _root;
};

TEST_F(Network, RootListsServersAndAServerItsShares)
{
    // The servers and the shares come in byte order.
    EXPECT_EQ(List(U("network:///")), (std::vector<std::string>{"network://nas", "network://srv"}));
    // The handler's append turns a named path into a "file" Url.
    EXPECT_EQ(List(U("network://srv")), (std::vector<std::string>{"file://srv/docs", "file://srv/share"}));
    EXPECT_EQ(List(U("network://nas")), (std::vector<std::string>{"file://nas/media"}));
    // The iterator stands on its first entry at once, without a GetNext. For srv that is "docs",
    // the first in byte order, and the checks below read that entry.
    Result<IoBrowseRef> browse = U("network://srv").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    EXPECT_EQ(browse.GetValue().IoGetFlags(), IOBROWSEFLAGS::IS_DIRECTORY);
    EXPECT_EQ(browse.GetValue().GetSize(), -1);
    // The Linux provider gives no details: the code's text with the entry's Url.
    Result<UniversalDateTime> time = browse.GetValue().IoGetTime(IOTIMEMODE::MODIFIED);
    ASSERT_FALSE(time);
    EXPECT_TRUE(walkertest::IsIoError(time.GetError()));
    EXPECT_EQ(Text(GetErrorObjectMessage(time.GetError())), "Error 0x80004001: Not implemented (file://srv/docs)");
    // 9 is no time mode, and the answer is an illegal argument rather than the "Not implemented"
    // that a proper mode gets above.
    ExpectError(browse.GetValue().IoGetTime(IOTIMEMODE(9)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // An unknown server is not found.
    Result<IoBrowseRef> missing = U("network://nowhere").GetBrowseIterator(0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(Text(GetErrorObjectMessage(missing.GetError())), "Path not found.");
    // Without shares the network is empty.
    WriteTable({"22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw"});
    // The servers were already listed from the old table, so the cache is emptied to have the new
    // one read.
    ReuseResourceCache::ShutDown();
    ReuseResourceCache::Reopen();
    EXPECT_TRUE(List(U("network:///")).empty());
}

TEST_F(Network, ShareIsListedByTheFileBrowseWithNetworkUrls)
{
    std::string base;
    std::vector<std::string> entries = List(U("network://srv/share"), &base);
    // A directory yields its entries in no fixed order, so they are sorted before the comparison.
    // The lists of servers and shares above need no sorting.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"network://srv/share/a.txt", "network://srv/share/inner"}));
    EXPECT_EQ(base, "network://srv/share");
    Result<IoBrowseRef> browse = U("network://srv/share").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    EXPECT_EQ(it.GetBasePath().GetScheme(), Id::FromLiteral("network"));
    // The guard ends the loop after 10 rounds even if the iterator never reaches its end. The
    // share has two entries, and the loop tells them apart by name because either may come first.
    for (int guard = 0; it.HasEntry() && guard < 10; ++guard)
    {
        const std::string name = Text(it.GetCurrentPath().GetName());
        EXPECT_EQ(it.GetCurrentPath().GetScheme(), Id::FromLiteral("network"));
        if (name == "a.txt")
        {
            // The 3 bytes are the "abc" that SetUp wrote.
            EXPECT_EQ(it.GetSize(), 3);
            EXPECT_EQ(it.IoGetFlags(), IOBROWSEFLAGS::NONE);
        }
        else
        {
            EXPECT_EQ(it.IoGetFlags(), IOBROWSEFLAGS::IS_DIRECTORY);
        }
        EXPECT_TRUE(it.IoGetTime(IOTIMEMODE::MODIFIED));
        ASSERT_TRUE(it.GetNext());
    }
    // Once the last entry has been passed, a further GetNext is an error and not a quiet success,
    // so callers have to ask HasEntry first.
    ExpectError(it.GetNext(), CORE_ERROR::ILLEGAL_STATE, "Invalid handle.");
    // Restarting lists again.
    ASSERT_TRUE(it.ResetIterator());
    // ResetIterator makes the first entry current again without a GetNext.
    EXPECT_TRUE(it.HasEntry());
}

TEST_F(Network, ConnectionRules)
{
    Result<IoConnectionRef> share = U("network://srv/share").OpenConnection();
    ASSERT_TRUE(share);
    // The connection of a share names itself with the "file" Url, unlike the root and a server,
    // whose connections keep the Url they were opened with.
    EXPECT_EQ(Text(share.GetValue().GetUrl().ToString()), "file://srv/share");
    EXPECT_EQ(share.GetValue().IoDetect(), IODETECT::DIRECTORY);
    EXPECT_EQ(U("network://srv/share/a.txt").IoDetect(), IODETECT::FILE);
    EXPECT_EQ(U("network://srv/share/missing").IoDetect(), IODETECT::NONEXISTENT);
    // The root and a bare server have no place in the file system behind them. Detection therefore
    // gives the error state, while the attributes are still answered, with no flag set.
    for (const char* text : {"network:///", "network://srv"})
    {
        const Url url = U(text);
        EXPECT_EQ(url.IoDetect(), IODETECT::ERRORSTATE) << text;
        Result<IOATTRIBUTES> attributes = url.IoGetAttributes();
        ASSERT_TRUE(attributes) << text;
        EXPECT_EQ(attributes.GetValue(), IOATTRIBUTES(0)) << text;
        Result<IoConnectionRef> connection = url.OpenConnection();
        ASSERT_TRUE(connection);
        EXPECT_TRUE(connection.GetValue().GetUrl() == url) << text;
        ExpectError(connection.GetValue().IoShowInOS(IOSHOWINOSFLAGS(0)), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                    nullptr);
    }
    Url appended = U("network:///");
    ASSERT_TRUE(appended.Append(StringFromCString("x")));
    // Appending leaves the "network" scheme even at the root, where the next part would be a
    // server. A "network" Url for a server is therefore made from its text, as in the loop above.
    EXPECT_EQ(appended.GetScheme(), URL_SCHEME_FILE);
    Url server = U("network://srv");
    ASSERT_TRUE(server.Append(StringFromCString("share")));
    EXPECT_EQ(Text(server.ToString()), "file://srv/share");
    // Reading a file of the share goes through the file connection.
    Result<InputStreamRef> input = U("network://srv/share/a.txt").OpenInputStream();
    ASSERT_TRUE(input);
    EXPECT_EQ(input.GetValue().GetStreamLength().GetValue(), 3);
}

// The scheme's connections and browses are not copied (the file browse's part could be; the network part not).
TEST_F(Network, ObjectsAreNotCopied)
{
    Result<IoConnectionRef> connection = U("network://srv").OpenConnection();
    ASSERT_TRUE(connection);
    Result<IoBrowseRef> root = U("network:///").GetBrowseIterator(0);
    ASSERT_TRUE(root);
    Result<IoBrowseRef> share = U("network://srv/share").GetBrowseIterator(0);
    ASSERT_TRUE(share);
    // The rows cover both kinds of browse: the root's list of servers and a share listed through
    // the file browse. Both carry the same class id.
    const std::pair<ObjectRef, const char*> rows[] = {
        {connection.GetValue().GetObject(), "net.zelvo.class.ioconnectionnetwork"},
        {root.GetValue().GetObject(), "net.zelvo.class.ionetworkbrowse"},
        {share.GetValue().GetObject(), "net.zelvo.class.ionetworkbrowse"},
    };
    for (const auto& row : rows)
        ExpectNotCopied(row.first, row.second);
}

} // namespace
