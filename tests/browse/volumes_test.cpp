// The volume iterator over mount-table and by-label fixtures: which mounts are volumes and in what order, decoded
// mount points, labels, the end of the listing, an unreadable table, and the file iterator's hand-over for an empty
// Url of another scheme.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io_support.h"
#include "sys_posix/zelvo/posix_browse_volumes.h"
#include "sys_posix/zelvo/posix_path.h"
#include "testschemes.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/iohandler.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::MessageOf;
using iotest::Text;

namespace
{

// Feeds the volume iterator a mount table and a label folder made in a temporary folder, and
// compares what it lists. The fixture sets the label folder and registers the volume scheme, a
// test then chooses its table, and both paths are cleared afterwards. Walk collects the entries
// and checks what volumes have in common. Most tests reach the iterator through the volume scheme,
// the last one through a connection of the file handler.
const char* const MOUNTS = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                           "23 22 8:1 / /boot rw,relatime shared:2 - vfat /dev/sda1 rw\n"
                           "24 22 8:17 / /mnt/my\\040disk rw - ext4 /dev/sdb1 rw\n"
                           "25 22 0:50 / /mnt/s rw - cifs //srv/share rw,vers=3.0\n"
                           "26 22 0:4 / /proc rw,nosuid - proc proc rw\n"
                           "27 22 0:5 / /sys rw - sysfs sysfs rw\n"
                           "28 22 0:6 / /dev/pts rw - devpts devpts rw\n"
                           "29 22 0:7 / /run rw - tmpfs tmpfs rw\n"
                           "30 22 8:1 / /boot rw - vfat /dev/sda1 rw\n";

struct Listed
{
    std::string path;
    std::string label;
};

class Volumes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
        // The folder has to exist before a test puts its label links into it.
        ASSERT_EQ(::mkdir(_folder.PathOf("by-label").c_str(), 0777), 0);
        SetVolumeLabelFolder(_folder.PathOf("by-label").c_str());
        _volume = browsetest::RegisterVolumeHandler();
    }
    void TearDown() override
    {
        // Both settings point into the temporary folder, so they must not stay in force for a
        // later test when that folder is gone.
        SetMountInfoPath(nullptr);
        SetVolumeLabelFolder(nullptr);
    }
    // May be called again in the middle of a test: it writes the same file name anew, and an open
    // iterator shows the new table after ResetIterator.
    void UseMounts(const std::string& table)
    {
        _folder.Write("mountinfo", table);
        SetMountInfoPath(_folder.PathOf("mountinfo").c_str());
    }
    static std::vector<Listed> Walk(const IoBrowseRef& it)
    {
        std::vector<Listed> listed;
        // Starts at the iterator's current entry and leaves it at the end. The guard stops after
        // 100 entries, so a GetNext that does not advance can't hang the test.
        for (int guard = 0; it.HasEntry() && guard < 100; ++guard)
        {
            EXPECT_EQ(Int(it.IoGetFlags()), Int(IOBROWSEFLAGS::IS_DIRECTORY));
            EXPECT_EQ(it.GetSize(), -1);
            ExpectError(it.IoGetTime(IOTIMEMODE::MODIFIED), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
            listed.push_back({Text(it.GetCurrentPath().ToString()), Text(it.GetExtraData())});
            EXPECT_TRUE(it.GetNext());
        }
        return listed;
    }

    // Members are destroyed in reverse order, so the registration handle goes first, while the
    // folder and the started object system still exist.
    zelvotest::Started _started;
    iotest::TempFolder _folder;
    RegistrationHandle _volume;
};

TEST_F(Volumes, TheRootThenBlockDevicesAndSharesInTableOrder)
{
    UseMounts(MOUNTS);
    // The link name holds the four characters \x20, which the label shows as a space. The target
    // is the device of the third volume, which gives listed[2] the label "My Data".
    ASSERT_EQ(::symlink("/dev/sdb1", _folder.PathOf("by-label/My\\x20Data").c_str()), 0);
    // No row of the table has this device, so the link must not give a label to a volume. A
    // symbolic link needs no existing target.
    ASSERT_EQ(::symlink("/dev/sdz9", _folder.PathOf("by-label/Other").c_str()), 0);

    const Url root = browsetest::SchemeUrl("volume");
    Result<IoBrowseRef> browse = root.GetBrowseIterator(0);
    ASSERT_TRUE(browse) << MessageOf(browse.GetError());
    const IoBrowseRef& it = browse.GetValue();
    EXPECT_TRUE(it.GetBasePath() == root);
    // A new iterator already stands on its first entry; no GetNext is needed before reading it.
    EXPECT_TRUE(it.GetCurrentPath() == zelvotest::FileUrl("/").GetValue());
    // The root's attributes are asked of its Url.
    EXPECT_TRUE(it.IoGetAttributes());
    const std::vector<Listed> listed = Walk(it);
    // Nine rows give four volumes: the proc, sysfs, devpts and tmpfs rows drop out, and the second
    // /boot row adds nothing. In the third path \040 is octal for 32, a space.
    ASSERT_EQ(listed.size(), 4u);
    const char* const paths[] = {"/", "/boot", "/mnt/my disk", "/mnt/s"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(listed[i].path, Text(zelvotest::FileUrl(paths[i]).GetValue().ToString())) << i;
    EXPECT_EQ(listed[2].label, "My Data");
    EXPECT_EQ(listed[0].label, "");
    EXPECT_EQ(listed[3].label, "");

    // Past the end: no entry, the empty Url and value, and the attributes are out of range.
    EXPECT_FALSE(it.HasEntry());
    EXPECT_TRUE(it.GetCurrentPath().IsEmpty());
    EXPECT_TRUE(it.GetExtraData().IsEmpty());
    ExpectError(it.IoGetAttributes(), CORE_ERROR::UNKNOWN, "volume id out of range");
    // Moving on past the end still succeeds, so a loop has to ask HasEntry to find the end.
    EXPECT_TRUE(it.GetNext());

    // Reset reads the table anew.
    UseMounts("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:33 / /data rw - xfs /dev/sdc1 rw\n");
    ASSERT_TRUE(it.ResetIterator());
    const std::vector<Listed> again = Walk(it);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].path, Text(zelvotest::FileUrl("/data").GetValue().ToString()));
}

TEST_F(Volumes, DecodedPointsAndPointsNoUrlCanHold)
{
    UseMounts("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
              "23 22 8:3 / /mnt/back\\134slash rw - ext4 /dev/sda3 rw\n"
              "24 22 8:4 / /mnt/new\\012line rw - ext4 /dev/sda4 rw\n"
              "25 22 0:9 / /mnt/n rw - nfs4 srv:/export rw\n");
    // Starts before the iterator is made, so that a message written while the table is read is
    // caught too.
    zelvotest::OutputCapture capture;
    Result<IoBrowseRef> browse = browsetest::SchemeUrl("volume").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const std::vector<Listed> listed = Walk(browse.GetValue());
    // Octal \134 is 92, a backslash, and that row is skipped; \012 is 10, a line feed, which a Url
    // can hold. Four rows therefore leave three volumes.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].path, Text(zelvotest::FileUrl("/mnt/new\nline").GetValue().ToString()));
    EXPECT_EQ(listed[2].path, Text(zelvotest::FileUrl("/mnt/n").GetValue().ToString()));
    int lines = 0;
    for (const std::string& line : zelvotest::OutputCapture::Lines())
        lines += line.find("Skipping mount point that no Url can hold: /mnt/back\\slash") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

TEST_F(Volumes, AnUnreadableTableIsTheSystemError)
{
    SetMountInfoPath(_folder.PathOf("missing").c_str());
    Result<IoBrowseRef> browse = browsetest::SchemeUrl("volume").GetBrowseIterator(0);
    ASSERT_FALSE(browse);
    // 2 is ENOENT, the system's code for a missing file; no test step has written this one.
    EXPECT_EQ(GetErrorObjectCode(browse.GetError()), 2);
    EXPECT_FALSE(GetErrorCause(browse.GetError()).IsSet());
}

TEST_F(Volumes, TheFileIteratorHandsAnEmptyUrlOverToTheVolumes)
{
    UseMounts(MOUNTS);
    // Asks for the file handler by its scheme, because looking up the volume Url itself would lead
    // to the handler of the tests.
    IoHandlerRef file = GetHandlerForScheme(URL_SCHEME_FILE);
    ASSERT_TRUE(file);
    Result<IoConnectionRef> connection = file.OpenConnection(browsetest::SchemeUrl("volume"));
    ASSERT_TRUE(connection && connection.GetValue());
    Result<IoBrowseRef> browse = connection.GetValue().GetBrowseIterator(0);
    ASSERT_TRUE(browse) << MessageOf(browse.GetError());
    EXPECT_TRUE(browse.GetValue().GetBasePath() == browsetest::SchemeUrl("volume"));
    const std::vector<Listed> listed = Walk(browse.GetValue());
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[3].path, Text(zelvotest::FileUrl("/mnt/s").GetValue().ToString()));
    // Walk has left the iterator at its end, and this message is the one the volume iterator gives
    // there, which shows that the hand-over took place.
    ExpectError(browse.GetValue().IoGetAttributes(), CORE_ERROR::UNKNOWN, "volume id out of range");
}

} // namespace
