// The scheme "storage": the Linux computer folder (empty), and over the in-memory provider a device with a folder
// and a file: listing, reading, seeking, times, detection and the refusals of the connection.
#include <gtest/gtest.h>

#include "fakenamespace.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"
#include "zelvo/iostream.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace walkertest;

namespace
{

// Runs over the real Linux provider, so it starts the object system itself and does not use the
// fixture below, which installs the in-memory one. Emptying the reuse cache first keeps out
// anything bound earlier in the process.
TEST(StorageLinux, ComputerFolderIsAnEmptyDirectory)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ReuseResourceCache::ShutDown();
    ReuseResourceCache::Reopen();
    const Url root = U("storage:///");
    EXPECT_EQ(root.IoDetect(), IODETECT::DIRECTORY);
    EXPECT_TRUE(List(root).empty());
    // Nothing below it can be found.
    zelvotest::OutputCapture capture;
    EXPECT_EQ(U("storage:///sda").IoDetect(), IODETECT::ERRORSTATE);
}

class Storage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        auto phone = fake.root->Add("Phone", SHELL_ATTR_FOLDER | SHELL_ATTR_STORAGEANCESTOR);
        auto dcim = phone->Add("DCIM", SHELL_ATTR_FOLDER);
        photo = dcim->Add("a.jpg", SHELL_ATTR_STREAM, "0123456789");
        photo->modified.value.type = SHELL_VT_FILETIME;
        // A FILETIME counts steps of 100 nanoseconds from 1601. The large number is the start of
        // 1970 on that scale and 10000000 steps make a second, so the item's time is 1234 seconds
        // after 1970.
        photo->modified.value.ui8 = 116444736000000000ull + 10000000ull * 1234;
        // Reading the size of this folder fails, which the browse has to turn into -1 instead of
        // an error.
        dcim->Add("sub", SHELL_ATTR_FOLDER)->size.code = SHELL_E_NOTIMPL;
        // This item carries the file system attribute, so the listing of the root must leave it
        // out.
        fake.root->Add("C:", SHELL_ATTR_FOLDER | SHELL_ATTR_FILESYSTEM);
    }
    zelvotest::Started _started;
    InstalledFake fake;
    std::shared_ptr<FakeNode> photo;
};

TEST_F(Storage, ListsDevicesAndFoldersWithoutFileSystemItems)
{
    EXPECT_EQ(List(U("storage:///")), (std::vector<std::string>{"storage:///Phone"}));
    EXPECT_EQ(List(U("storage:///Phone/DCIM")),
              (std::vector<std::string>{"storage:///Phone/DCIM/a.jpg", "storage:///Phone/DCIM/sub"}));
    Result<IoBrowseRef> browse = U("storage:///Phone/DCIM").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    const IoBrowseRef& it = browse.GetValue();
    EXPECT_TRUE(it.GetBasePath() == U("storage:///Phone/DCIM"));
    // The first entry is a.jpg, as the fake lists items in the order they were added. A file has
    // no flag.
    EXPECT_EQ(it.IoGetFlags(), IOBROWSEFLAGS::NONE);
    EXPECT_EQ(it.GetSize(), 10);
    EXPECT_TRUE(it.GetExtraData().IsEmpty());
    // The browse entry answers the item's time; the connection has none.
    Result<UniversalDateTime> modified = it.IoGetTime(IOTIMEMODE::MODIFIED);
    ASSERT_TRUE(modified);
    EXPECT_EQ(Int64(modified.GetValue()._timestamp), 1234);
    // 7 is no time mode, so it is refused even though the item has a modification time.
    ExpectError(it.IoGetTime(IOTIMEMODE(7)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ExpectError(it.GetCurrentPath().IoGetTime(IOTIMEMODE::MODIFIED), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    Result<IOATTRIBUTES> attributes = it.IoGetAttributes();
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes.GetValue(), IOATTRIBUTES(0));
    ASSERT_TRUE(it.GetNext());
    EXPECT_EQ(it.IoGetFlags(), IOBROWSEFLAGS::IS_DIRECTORY);
    // The folder's size cannot be read: -1.
    EXPECT_EQ(it.GetSize(), -1);
    // Stepping past the last entry succeeds and only leaves the iterator without an entry.
    ASSERT_TRUE(it.GetNext());
    EXPECT_FALSE(it.HasEntry());
    // A file is no folder to list.
    Result<IoBrowseRef> file = U("storage:///Phone/DCIM/a.jpg").GetBrowseIterator(0);
    // A wrong kind of item is refused when the iterator is made, before anything is listed.
    ASSERT_FALSE(file);
    EXPECT_EQ(Text(GetErrorObjectMessage(file.GetError())), "Url is not a directory. (storage:///Phone/DCIM/a.jpg)");
}

TEST_F(Storage, ReadsSeeksAndSkipsThroughTheProviderStream)
{
    const Url url = U("storage:///Phone/DCIM/a.jpg");
    EXPECT_EQ(url.IoDetect(), IODETECT::FILE);
    Result<InputStreamRef> opened = url.OpenInputStream();
    ASSERT_TRUE(opened) << Text(GetErrorObjectMessage(opened.GetError()));
    const InputStreamRef& stream = opened.GetValue();
    EXPECT_EQ(stream.GetStreamLength().GetValue(), 10);
    Char bytes[4] = {};
    Result<Int64> read = stream.ReadEOS(Block<Char>(bytes, 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 4);
    EXPECT_EQ(std::string(bytes, 4), "0123");
    EXPECT_EQ(stream.GetPosition().GetValue(), 4);
    // Seeking to where the stream stands makes no provider call.
    fake.counters.seeks = 0;
    ASSERT_TRUE(stream.Seek(4));
    EXPECT_EQ(fake.counters.seeks.load(), 0);
    // Moves from 4 to 6 with one provider seek, which leaves 10 - 6 = 4 bytes to read.
    ASSERT_TRUE(stream.Skip(2));
    EXPECT_EQ(stream.GetPosition().GetValue(), 6);
    EXPECT_EQ(stream.BytesAvailable().GetValue(), 4);
    Char rest[8] = {};
    // Asks for 8 bytes with 4 left. The end of the stream gives a short count, not an error.
    read = stream.ReadEOS(Block<Char>(rest, 8));
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 4);
    EXPECT_EQ(std::string(rest, 4), "6789");
    ASSERT_TRUE(stream.Seek(1));
    // The two seeks are Skip(2) and Seek(1). Seek(4) made none, and neither did the read or the
    // questions for position and remaining bytes.
    EXPECT_EQ(fake.counters.seeks.load(), 2);
    EXPECT_EQ(stream.GetPosition().GetValue(), 1);
    // A failing seek leaves the position.
    ASSERT_FALSE(stream.Skip(-5));
    EXPECT_EQ(stream.GetPosition().GetValue(), 1);
    EXPECT_TRUE(stream.Close());
    // A folder is no file.
    Result<InputStreamRef> folder = U("storage:///Phone/DCIM").OpenInputStream();
    ASSERT_FALSE(folder);
    EXPECT_EQ(Text(GetErrorObjectMessage(folder.GetError())), "Url is not a file. (storage:///Phone/DCIM)");
}

TEST_F(Storage, ConnectionDetectsAndRefuses)
{
    EXPECT_EQ(U("storage:///Phone").IoDetect(), IODETECT::DIRECTORY);
    {
        zelvotest::OutputCapture capture;
        EXPECT_EQ(U("storage:///Phone/missing").IoDetect(), IODETECT::ERRORSTATE);
        bool named = false;
        // IoDetect answers with a bare state, so the reason for the failure can only be found in
        // the output. The text and the diagnostic flag must be on the same line.
        for (const zelvotest::OutputCapture::Line& line : zelvotest::OutputCapture::Entries())
            named = named ||
                    (line.text.find("Path not found.") != std::string::npos && HasAny(line.flags, OUTPUT::DIAGNOSTIC));
        EXPECT_TRUE(named);
    }
    const Url url = U("storage:///Phone/DCIM/a.jpg");
    Result<IOATTRIBUTES> attributes = url.IoGetAttributes();
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes.GetValue(), IOATTRIBUTES(0));
    // The connection only detects and reads: times, deletion and writing are refused as not
    // implemented, even for a file that exists.
    ExpectError(url.IoGetTime(IOTIMEMODE::CREATED), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(url.IoDelete(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(url.OpenOutputStream(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

TEST_F(Storage, FailingStreamCallsNameTheUrlAndTheCode)
{
    const Url url = U("storage:///Phone/DCIM/a.jpg");
    // Opening asks the provider stream for its Stat, so this failure already appears at
    // OpenInputStream.
    photo->statCode = SHELL_E_FAIL;
    Result<InputStreamRef> unreadable = url.OpenInputStream();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(IsIoError(unreadable.GetError()));
    EXPECT_EQ(Text(GetErrorObjectMessage(unreadable.GetError())),
              "Error 0x80004005: Unspecified error (storage:///Phone/DCIM/a.jpg)");
    photo->statCode = SHELL_S_OK;
    // With Stat working again the stream opens, and the failure comes only with the first read.
    photo->readCode = SHELL_E_OUTOFMEMORY;
    Result<InputStreamRef> opened = url.OpenInputStream();
    ASSERT_TRUE(opened);
    Char bytes[4] = {};
    Result<Int64> read = opened.GetValue().ReadEOS(Block<Char>(bytes, 4));
    ASSERT_FALSE(read);
    EXPECT_EQ(Text(GetErrorObjectMessage(read.GetError())),
              "Error 0x8007000e: Not enough memory resources are available to complete this operation. "
              "(storage:///Phone/DCIM/a.jpg)");
    // The failed read must not move the position, which therefore still is the start.
    EXPECT_EQ(opened.GetValue().GetPosition().GetValue(), 0);
}

// Connections, browses and streams of the scheme stand for one walk each: they are not copied.
TEST_F(Storage, ObjectsAreNotCopied)
{
    const Url url = U("storage:///Phone/DCIM/a.jpg");
    Result<IoConnectionRef> connection = url.OpenConnection();
    ASSERT_TRUE(connection);
    Result<IoBrowseRef> browse = U("storage:///Phone").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    Result<InputStreamRef> stream = url.OpenInputStream();
    ASSERT_TRUE(stream);
    // One row for each kind of object the scheme hands out: connection, browse and input stream.
    const std::pair<ObjectRef, const char*> rows[] = {
        {connection.GetValue().GetObject(), "net.zelvo.class.ioconnectionstorage"},
        {browse.GetValue().GetObject(), "net.zelvo.class.iostoragebrowse"},
        {stream.GetValue().GetObject(), "net.zelvo.class.iostorageinputstream"},
    };
    for (const auto& row : rows)
        ExpectNotCopied(row.first, row.second);
}

} // namespace
