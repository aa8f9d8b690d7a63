// Connections and the Url file operations: the connection base's copy through streams and its move (through the
// "mem" scheme), the observable of refused opens, the browse base, the forwarding of a scheme without handler, the
// recursive deletion, the Url-or-stream holders, and the file connection's detection, deletion and folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memscheme.h"
#include "io_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioconnectionfile.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::BaseMessageOf;
using iotest::MessageOf;
using iotest::Text;
using namespace memtest;

namespace
{

// The mem files and their counters sit behind Fs(), which the tests share, so they are cleared on
// both sides of each test. Otherwise exact counts such as one input close would include what an
// earlier test did.
class Connections : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        Fs().Clear();
        _mem = RegisterMemHandler();
    }
    void TearDown() override
    {
        // Assigning an empty handle lets go of the registration, so the handler is gone before the
        // files it serves are cleared.
        _mem = RegistrationHandle();
        Fs().Clear();
    }

    // Declared before the registration handle and therefore destroyed after it, so a handle that
    // is still held is released while the object system runs.
    zelvotest::Started _started;
    RegistrationHandle _mem;
};

TEST_F(Connections, CopyKeepsBytesAttributesAndTimes)
{
    // 95 + 5 = 100 bytes. The differing end sits in the second half of the last ten-byte block, so
    // a copy that stops early or repeats a block shows in the comparison.
    Fs().AddFile("src.txt", std::string(95, 'a') + "hello");
    {
        // The inner scope drops the lock before the copy starts. The mutex is not recursive, so a
        // mem call taking it on this thread would otherwise block for good.
        std::lock_guard<std::mutex> guard(Fs().lock);
        Node& node = Fs().nodes["src.txt"];
        node.attributes = IOATTRIBUTES::OWNER_R | IOATTRIBUTES::OWNER_W;
        node.hasTimes = true;
        node.times[0] = 100;
        node.times[1] = 200;
        node.times[2] = 300;
    }
    std::vector<std::pair<Int64, Int64>> progress;
    // The lambda writes to a local vector by reference, which holds because the progress is read
    // only after IoCopyFile has returned.
    auto record = [&](Int64 copied, Int64 total) { progress.emplace_back(copied, total); };
    ASSERT_TRUE(MemUrl("src.txt").IoCopyFile(MemUrl("dst.txt"), false, false, CopyProgressDelegate(record)));
    EXPECT_EQ(Fs().Bytes("dst.txt"), std::string(95, 'a') + "hello");
    // Ten blocks of ten bytes, the total known from the start.
    ASSERT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress.back(), (std::pair<Int64, Int64>(100, 100)));
    // Taken only after Fs().Bytes has been called. From here on the test reads the node directly.
    std::lock_guard<std::mutex> guard(Fs().lock);
    const Node& copy = Fs().nodes["dst.txt"];
    EXPECT_EQ(copy.attributes, IOATTRIBUTES::OWNER_R | IOATTRIBUTES::OWNER_W);
    EXPECT_EQ(copy.times[0], 100);
    EXPECT_EQ(copy.times[1], 200);
    EXPECT_EQ(copy.times[2], 300);
    // Both streams were closed.
    EXPECT_EQ(Fs().inputCloses, 1);
    EXPECT_EQ(Fs().outputCloses, 1);
}

TEST_F(Connections, CopyWithoutAttributesStillGetsTheBytes)
{
    // Unlike the source in the test above, this node is given no attributes or times, and that
    // must not turn the copy into a failure.
    Fs().AddFile("plain.txt", "bytes");
    ASSERT_TRUE(MemUrl("plain.txt").IoCopyFile(MemUrl("copy.txt")));
    EXPECT_EQ(Fs().Bytes("copy.txt"), "bytes");
}

TEST_F(Connections, AFailedCopyLeavesNoDestination)
{
    Fs().AddFile("src.txt", std::string(100, 'x'));
    // With ten-byte blocks the read fails after 30 of the 100 bytes. A part of the destination may
    // then be written already, and the copy has to remove it.
    Fs().failReadAfterBlocks = 3;
    Result<void> copied = MemUrl("src.txt").IoCopyFile(MemUrl("dst.txt"));
    // The caller gets the error of the read itself, not one from closing the streams or removing
    // the partial file.
    ExpectError(copied, CORE_ERROR::ILLEGAL_STATE, "mem read failed");
    EXPECT_FALSE(Fs().Has("dst.txt"));
    EXPECT_TRUE(Fs().Has("src.txt"));
    // The failing path closes both streams as well, once each.
    EXPECT_EQ(Fs().inputCloses, 1);
    EXPECT_EQ(Fs().outputCloses, 1);
}

TEST_F(Connections, CopyOntoItself)
{
    Fs().AddFile("self.txt", "same");
    EXPECT_TRUE(MemUrl("self.txt").IoCopyFile(MemUrl("self.txt")));
    EXPECT_EQ(Fs().Bytes("self.txt"), "same");
    // The copy onto itself succeeds without opening the source. Opening the same file for writing
    // could empty it before it was read.
    EXPECT_EQ(Fs().inputOpens, 0);
    // Equal Urls alone are not a success: the source must exist, and the error names the missing
    // Url.
    Result<void> missing = MemUrl("missing.txt").IoCopyFile(MemUrl("missing.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(BaseMessageOf(missing.GetError()), "Url does not exist.");
    EXPECT_TRUE(GetIoErrorUrl(missing.GetError()) == MemUrl("missing.txt"));
}

TEST_F(Connections, MoveCopiesAndDeletesOrRefusesAnExistingDestination)
{
    Fs().AddFile("a.txt", "A");
    Fs().AddFile("b.txt", "B");
    // The temporary result holding the connection lives until the end of the full expression, and
    // so through the whole move.
    Result<void> onto = MemUrl("a.txt").OpenConnection().GetValue().IoMove(MemUrl("b.txt"));
    ASSERT_FALSE(onto);
    EXPECT_EQ(BaseMessageOf(onto.GetError()), "Destination file already exists.");
    EXPECT_TRUE(GetIoErrorUrl(onto.GetError()) == MemUrl("b.txt"));
    EXPECT_EQ(Fs().Bytes("a.txt"), "A");
    EXPECT_EQ(Fs().Bytes("b.txt"), "B");

    // A destination whose detection fails counts as existing.
    Url unknown;
    // A scheme without a handler makes IoDetect answer ERRORSTATE. The move must refuse then,
    // since it cannot know whether it would overwrite something.
    ASSERT_TRUE(unknown.SetScheme(Id::FromLiteral("nohandler")));
    ASSERT_TRUE(unknown.SetPath(StringFromCString("x"), false));
    Result<void> errorState = MemUrl("a.txt").OpenConnection().GetValue().IoMove(unknown);
    ASSERT_FALSE(errorState);
    EXPECT_EQ(BaseMessageOf(errorState.GetError()), "Destination file already exists.");

    // Onto itself nothing happens.
    EXPECT_TRUE(MemUrl("a.txt").OpenConnection().GetValue().IoMove(MemUrl("a.txt")));
    EXPECT_EQ(Fs().Bytes("a.txt"), "A");

    // To a new name: copied, then the source deleted.
    ASSERT_TRUE(MemUrl("a.txt").OpenConnection().GetValue().IoMove(MemUrl("c.txt")));
    EXPECT_FALSE(Fs().Has("a.txt"));
    EXPECT_EQ(Fs().Bytes("c.txt"), "A");

    // A source that cannot be deleted: the copy is taken back and the delete's error answered.
    Fs().failDelete = "c.txt";
    // failDelete names only the source, so deleting the fresh copy d.txt still works. The steps
    // are: copy to d.txt, fail to delete c.txt, delete d.txt, answer the first failure.
    Result<void> stuck = MemUrl("c.txt").OpenConnection().GetValue().IoMove(MemUrl("d.txt"));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(BaseMessageOf(stuck.GetError()), "mem delete failed");
    EXPECT_FALSE(Fs().Has("d.txt"));
    EXPECT_EQ(Fs().Bytes("c.txt"), "A");
}

TEST_F(Connections, BaseDefaultsAreNotImplemented)
{
    // The mem connection leaves these slots to the base.
    Result<IoConnectionRef> connection = MemUrl("x").OpenConnection();
    // No file "x" exists: opening a connection does not look for one. Only the later calls on it
    // depend on the file.
    ASSERT_TRUE(connection);
    const IoConnectionRef& c = connection.GetValue();
    ExpectError(c.OpenInOutputStream(OPENSTREAMFLAGS::NONE), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(c.GetContentLength(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(c.IoCreateDirectory(false, nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(c.IoRename(MemUrl("y")), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    Int64 available = 0;
    Int64 total = 0;
    ExpectError(c.IoGetFreeVolumeSpace(available, total), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(c.IoShowInOS(IOSHOWINOSFLAGS::SHOW_IN_EXPLORER), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_TRUE(c.GetUrl() == MemUrl("x"));
    // A null reference.
    EXPECT_EQ(IoConnectionRef().IoDetect(), IODETECT::ERRORSTATE);
    ExpectError(IoConnectionRef().IoDelete(false), CORE_ERROR::NULLPTR, nullptr);
}

TEST_F(Connections, ObservableErrorOpenFileIsMadeOnce)
{
    // Has to come before the first call with true: false only looks for the observable, true makes
    // it. Once it is made, both answer the same record.
    EXPECT_FALSE(IoConnectionBaseImpl::ObservableErrorOpenFile(false));
    ObservableRef first = IoConnectionBaseImpl::ObservableErrorOpenFile(true);
    ASSERT_TRUE(first);
    ObservableRef second = IoConnectionBaseImpl::ObservableErrorOpenFile(true);
    // Compares the records and not their contents, so a second observable with the same name would
    // fail here.
    EXPECT_EQ(first.GetRecord(), second.GetRecord());
    EXPECT_EQ(IoConnectionBaseImpl::ObservableErrorOpenFile(false).GetRecord(), first.GetRecord());
    EXPECT_EQ(std::string(first.GetName().GetText()), "ObservableErrorOpenFileDelegate");
    EXPECT_EQ(first.GetCombiner(), OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
}

TEST_F(Connections, BrowseBaseDefaults)
{
    ClassImpl* cls = FindRegisteredClass(IOBROWSEBASE_CLASS_ID);
    ASSERT_NE(cls, nullptr);
    // Creates the base class itself through the registry, with nothing overridden, so the answers
    // below are the base's own.
    Result<ObjectRef> made = ClassImpl::Create(cls);
    ASSERT_TRUE(made);
    IoBrowseRef browse(std::move(made.GetValue()));
    EXPECT_EQ(Text(browse.ToString()), "IoBrowseRef[basePath=, currentPath=]");
    EXPECT_FALSE(browse.HasEntry());
    EXPECT_TRUE(browse.GetBasePath().IsEmpty());
    EXPECT_TRUE(browse.GetCurrentPath().IsEmpty());
    EXPECT_EQ(browse.IoGetFlags(), IOBROWSEFLAGS::NONE);
    // -1 stands for an unknown size, as 0 would be the size of an empty file. The plain getters
    // answer such neutral values, while the calls returning a Result say that they are not
    // implemented.
    EXPECT_EQ(browse.GetSize(), -1);
    EXPECT_TRUE(browse.GetExtraData().IsEmpty());
    ExpectError(browse.Init(IoConnectionRef(), 0), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(browse.GetNext(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(browse.ResetIterator(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(browse.IoGetAttributes(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);

    // The mem iterator on the base: its ToString names the folder and the current entry.
    Fs().AddFolder("dir");
    Fs().AddFile("dir/one.txt", "1");
    Result<IoBrowseRef> listing = MemUrl("dir").GetBrowseIterator(0);
    ASSERT_TRUE(listing);
    // A new iterator already stands on its first entry, without a call of GetNext. The folder is
    // printed as a full Url, the entry by its name alone.
    EXPECT_EQ(Text(listing.GetValue().ToString()), "IoBrowseRef[basePath=mem:///dir, currentPath=one.txt]");
}

TEST_F(Connections, SchemeWithoutHandler)
{
    Url url;
    ASSERT_TRUE(url.SetScheme(Id::FromLiteral("nohandler")));
    ASSERT_TRUE(url.SetPath(StringFromCString("a/b"), false));
    Result<IoConnectionRef> connection = url.OpenConnection();
    // The call succeeds but the reference inside is null, so a caller has to test the result and
    // then the value. The Url operations below turn that null into an error.
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection.GetValue());
    EXPECT_EQ(url.IoDetect(), IODETECT::ERRORSTATE);
    Result<InputStreamRef> input = url.OpenInputStream();
    ASSERT_FALSE(input);
    // Compares the error objects themselves: the shared error for a null return comes through the
    // Url unchanged and is not wrapped in a new one.
    EXPECT_EQ(input.GetError().GetObject(), PrivateGetNullReturnError(0).GetObject());
    ExpectError(url.OpenOutputStream(), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(url.IoGetAttributes(), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(url.IoDelete(false, true), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(url.GetBrowseIterator(0), CORE_ERROR::NULLPTR, nullptr);
}

TEST_F(Connections, RecursiveDeleteKeepsWhatALinkLeadsTo)
{
    // Parents stand before their children. The tree lies below "r" because a recursive delete
    // refuses a Url with a single name, as the end of this test shows.
    for (const char* folder : {"r/outside", "r/tree", "r/tree/sub", "r/tree/sub/deeper"})
        Fs().AddFolder(folder);
    for (const char* file : {"r/outside/keep.txt", "r/tree/a.txt", "r/tree/sub/b.txt", "r/tree/sub/deeper/c.txt"})
        Fs().AddFile(file, "x");
    // A link to the outside folder (the mem iterator reports it as a folder and a link).
    Fs().AddLink("r/tree/sub/link");
    // The second argument asks for recursion. The link also counts as a folder, so the walk has to
    // treat it as a link first: going into it would take the contents of r/outside.
    ASSERT_TRUE(MemUrl("r/tree").IoDelete(false, true));
    for (const char* gone : {"r/tree", "r/tree/sub", "r/tree/sub/deeper", "r/tree/a.txt", "r/tree/sub/b.txt",
                             "r/tree/sub/deeper/c.txt", "r/tree/sub/link"})
        EXPECT_FALSE(Fs().Has(gone)) << gone;
    EXPECT_TRUE(Fs().Has("r/outside"));
    EXPECT_TRUE(Fs().Has("r/outside/keep.txt"));
    // Every folder after its contents, the tree last.
    ASSERT_FALSE(Fs().deleted.empty());
    // Checking the last entry is enough for the order, since a mem folder that still has contents
    // refuses its deletion and would have failed the whole call.
    EXPECT_EQ(Fs().deleted.back(), "r/tree");

    // Without recursion a folder is the connection's delete alone (a full one refuses).
    Fs().AddFolder("r/full");
    Fs().AddFile("r/full/f.txt", "x");
    // The same refusal seen directly: without recursion the contents are not touched and the
    // connection's own error comes back.
    Result<void> plain = MemUrl("r/full").IoDelete(false, false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(BaseMessageOf(plain.GetError()), "mem folder not empty");
    // A recursive delete of a plain file is a plain delete.
    ASSERT_TRUE(MemUrl("r/full/f.txt").IoDelete(false, true));
    EXPECT_FALSE(Fs().Has("r/full/f.txt"));
    // A single name has an empty directory.
    Fs().AddFolder("full");
    // The refusal comes before anything is deleted, so the folder is still there afterwards.
    ExpectError(MemUrl("full").IoDelete(false, true), CORE_ERROR::ILLEGAL_ARGUMENT, "input path is empty");
    EXPECT_TRUE(Fs().Has("full"));
}

TEST_F(Connections, RecursiveDeleteRefusesRoots)
{
    // These are the real folders of the machine running the test. It depends on the refusal coming
    // before any entry is visited; a change to the order of checks in the recursive delete must
    // keep that.
    for (const char* text : {"/home", "/"})
    {
        Result<Url> url = zelvotest::FileUrl(text);
        ASSERT_TRUE(url) << text;
        // Shows first that the Url does name an existing folder, so that the refusal below cannot
        // come from a missing one.
        ASSERT_EQ(url.GetValue().IoDetect(), IODETECT::DIRECTORY) << text;
        ExpectError(url.GetValue().IoDelete(false, true), CORE_ERROR::ILLEGAL_ARGUMENT, "input path is empty");
    }
    struct stat info;
    EXPECT_EQ(stat("/home", &info), 0);
}

TEST_F(Connections, HoldersOpenOnceAndCloseWhatTheyOpened)
{
    Fs().AddFile("in.txt", "data");
    // A stream handed in is returned and left open.
    Result<InputStreamRef> given = CreateMemInputStream("given");
    ASSERT_TRUE(given);
    UrlOrInputStream handed(given.GetValue());
    // The result holds a pointer to a stream reference, not a reference of its own. It is used
    // here only while the holder is alive.
    Result<InputStreamRef*> stream = handed.GetInputStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream.GetValue(), given.GetValue());
    EXPECT_TRUE(handed.Close());
    // The holder did not open this stream, so its Close succeeds and leaves closing to whoever
    // handed the stream in.
    EXPECT_EQ(Fs().inputCloses, 0);

    // A Url is opened once; the same stream comes back; Close closes it.
    UrlOrInputStream fromUrl(MemUrl("in.txt"));
    Result<InputStreamRef*> first = fromUrl.GetInputStream();
    ASSERT_TRUE(first);
    Result<InputStreamRef*> second = fromUrl.GetInputStream();
    ASSERT_TRUE(second);
    // The second request must not open the file again: a new stream would start at the first byte
    // and lose the position reached so far.
    EXPECT_EQ(*first.GetValue(), *second.GetValue());
    EXPECT_EQ(Fs().inputOpens, 2);
    EXPECT_TRUE(fromUrl.Close());
    // The count goes from 0 to 1: this stream was opened by the holder, so the holder closes it.
    EXPECT_EQ(Fs().inputCloses, 1);

    // A Url that does not open answers the open's error and tries again next time.
    UrlOrInputStream missing(MemUrl("missing.txt"));
    Result<InputStreamRef*> failed = missing.GetInputStream();
    ASSERT_FALSE(failed);
    EXPECT_EQ(BaseMessageOf(failed.GetError()), "Couldn't open file.");
    Fs().AddFile("missing.txt", "now");
    // The same holder now succeeds because the failed open was not remembered. A holder made by
    // FromError, below, keeps its error instead.
    EXPECT_TRUE(missing.GetInputStream());

    // Neither.
    UrlOrInputStream neither;
    ExpectError(neither.GetInputStream(), CORE_ERROR::ILLEGAL_STATE, "Illegal state: Condition _stream not fulfilled. ");
    UrlOrOutputStream noOutput;
    ExpectError(noOutput.GetOutputStream(), CORE_ERROR::ILLEGAL_STATE,
                "Illegal state: Condition _stream not fulfilled. ");
    // With nothing opened there is nothing to close, and that counts as success.
    EXPECT_TRUE(noOutput.Close());

    // An output holder of a Url opens and closes its stream; a stored error answers every request.
    UrlOrOutputStream out(MemUrl("out.txt"));
    Result<OutputStreamRef*> output = out.GetOutputStream();
    ASSERT_TRUE(output);
    EXPECT_TRUE(output.GetValue()->Write("xy", 2));
    // The bytes are checked only after the holder has closed the stream it opened.
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(Fs().outputCloses, 1);
    EXPECT_EQ(Fs().Bytes("out.txt"), "xy");
    UrlOrInputStream failing = UrlOrInputStream::FromError(CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "stored"));
    ExpectError(failing.GetInputStream(), CORE_ERROR::ILLEGAL_STATE, "stored");
}

// ---------------------------------------------------------------------------------------------------------
// The file connection
// ---------------------------------------------------------------------------------------------------------

class FileConnection : public ::testing::Test
{
protected:
    // These tests work on the real file system, each in a temporary folder of its own, and do not
    // register the mem handler unless they do it themselves.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    std::string PathOf(const std::string& name) const { return _folder.PathOf(name); }
    Url UrlOf(const std::string& name) const
    {
        Result<Url> url = zelvotest::FileUrl(PathOf(name).c_str());
        EXPECT_TRUE(url);
        // A failed conversion is recorded above and answered with an empty Url, as there is no
        // value to take from a failed result. The checks of the caller then fail too, instead of
        // reading a missing value.
        return url ? url.GetValue() : Url();
    }
    bool Exists(const std::string& name) const
    {
        struct stat info;
        // lstat looks at the link itself, so a link counts as existing even when its target is
        // gone, and a deleted link is not confused with the folder it led to.
        return lstat(PathOf(name).c_str(), &info) == 0;
    }

    zelvotest::Started _started;
    iotest::TempFolder _folder{"zelvo-connection"};
};

TEST_F(FileConnection, DetectAndDelete)
{
    // The temporary stream is closed at the end of the statement, so the byte is on disk before
    // the file is examined.
    std::ofstream(PathOf("file.txt")) << "x";
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(PathOf("sub").c_str(), PathOf("link").c_str()), 0);
    // A link to itself can be examined as a link, but any path below it runs in circles and fails
    // with ELOOP. Hence "loop" is LINK while "loop/below" is ERRORSTATE.
    ASSERT_EQ(symlink(PathOf("loop").c_str(), PathOf("loop").c_str()), 0);
    // IoDetect has no Result to carry an error, so a failed examination leaves it as the current
    // error of the thread. The last field says where one is expected; for the other rows the
    // current error is not looked at.
    struct Row
    {
        Url url;
        IODETECT expected;
        bool reported; // an error made the current error
    } rows[] = {
        {UrlOf("file.txt"), IODETECT::FILE, false},
        {UrlOf("sub"), IODETECT::DIRECTORY, false},
        {UrlOf("link"), IODETECT::LINK, false},
        {UrlOf("loop"), IODETECT::LINK, false},
        {UrlOf("missing"), IODETECT::NONEXISTENT, false},
        {UrlOf("file.txt/below"), IODETECT::NONEXISTENT, false},
        // What cannot be examined is not missing (ELOOP, ENAMETOOLONG): a caller must not create or replace it.
        {UrlOf("loop/below"), IODETECT::ERRORSTATE, true},
        {UrlOf(std::string(NAME_MAX + 1, 'n')), IODETECT::ERRORSTATE, true},
        // A device is no file (the loggers delete what answers FILE).
        {zelvotest::FileUrl("/dev/null").GetValue(), IODETECT::UNKNOWN, false},
        {Url(), IODETECT::ERRORSTATE, false},
    };
    for (const Row& row : rows)
    {
        // Cleared for each row, so that an error left by an earlier row cannot pass for one
        // reported by this row.
        ClearCurrentError();
        EXPECT_EQ(row.url.IoDetect(), row.expected) << Text(row.url.GetUrl());
        if (row.reported)
        {
            const Error error = GetCurrentError();
            EXPECT_TRUE(error) << Text(row.url.GetUrl());
            // The error must name the Url that was asked for, which also ties it to this row.
            EXPECT_TRUE(GetIoErrorUrl(error) == row.url) << Text(row.url.GetUrl());
        }
    }
    ClearCurrentError();

    ASSERT_TRUE(UrlOf("file.txt").IoDelete());
    EXPECT_FALSE(Exists("file.txt"));
    // Deleting what is already gone is an error and not a silent success.
    Result<void> again = UrlOf("file.txt").IoDelete();
    ASSERT_FALSE(again);
    EXPECT_EQ(BaseMessageOf(again.GetError()), "Could not delete file: File not found.");
    // A link goes as one object.
    ASSERT_TRUE(UrlOf("link").IoDelete(false, true));
    EXPECT_FALSE(Exists("link"));
    EXPECT_TRUE(Exists("sub"));
}

TEST_F(FileConnection, DetectFollowingLinks)
{
    std::ofstream(PathOf("file.txt")) << "x";
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(PathOf("file.txt").c_str(), PathOf("to file").c_str()), 0);
    // A link to a link, so following a single step would stop at "to file" and answer LINK.
    ASSERT_EQ(symlink(PathOf("to file").c_str(), PathOf("to link").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("sub").c_str(), PathOf("to folder").c_str()), 0);
    // "gone" is never created, which leaves this link without a target.
    ASSERT_EQ(symlink(PathOf("gone").c_str(), PathOf("dangling").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("sub").c_str(), PathOf("linked folder").c_str()), 0);
    std::ofstream(PathOf("sub/inside.txt")) << "y";
    // The target column is the Url handed back. Links are followed where the last name is one: "to
    // link" ends at file.txt. A link further up the path, as in "linked folder/inside.txt", leaves
    // the Url unchanged. A dangling link stays LINK under its own Url.
    const struct
    {
        const char* name;
        IODETECT expected;
        const char* target; // the Url that names what was detected
    } rows[] = {
        {"file.txt", IODETECT::FILE, "file.txt"},
        {"to file", IODETECT::FILE, "file.txt"},
        {"to link", IODETECT::FILE, "file.txt"},
        {"to folder", IODETECT::DIRECTORY, "sub"},
        {"linked folder/inside.txt", IODETECT::FILE, "linked folder/inside.txt"},
        {"dangling", IODETECT::LINK, "dangling"},
        {"missing", IODETECT::NONEXISTENT, "missing"},
    };
    for (const auto& row : rows)
    {
        // A new Url for each row, so a target left from the row before cannot satisfy the check.
        Url target;
        EXPECT_EQ(UrlOf(row.name).IoDetectFollowingLinks(target), row.expected) << row.name;
        EXPECT_TRUE(target == UrlOf(row.target)) << row.name << ": " << Text(target.GetUrl());
    }
}

TEST_F(FileConnection, CreateDirectoryWithParents)
{
    // Only "a" exists, so two levels are missing for "a/b/c".
    ASSERT_EQ(mkdir(PathOf("a").c_str(), 0700), 0);
    Result<void> without = UrlOf("a/b/c").IoCreateDirectory(false);
    ASSERT_FALSE(without);
    // The message and the error's Url name the missing parent "a/b", not the folder asked for. The
    // Url appears twice: once in the sentence and once in the brackets at the end.
    EXPECT_EQ(MessageOf(without.GetError()),
              "Directory " + Text(UrlOf("a/b").GetUrl()) + " does not exist (" + Text(UrlOf("a/b").GetUrl()) + ")");
    EXPECT_TRUE(GetIoErrorUrl(without.GetError()) == UrlOf("a/b"));
    // The refusal leaves nothing half made.
    EXPECT_FALSE(Exists("a/b"));

    BaseArray<Url> created;
    ASSERT_TRUE(UrlOf("a/b/c").IoCreateDirectory(true, &created));
    EXPECT_TRUE(Exists("a/b/c"));
    // The list holds only the folders this call made, the outer one first. "a" existed before and
    // is not among them.
    ASSERT_EQ(created.GetCount(), 2);
    EXPECT_TRUE(created[0] == UrlOf("a/b"));
    EXPECT_TRUE(created[1] == UrlOf("a/b/c"));

    Result<void> existing = UrlOf("a/b").IoCreateDirectory(false);
    // A folder that is already there is an error even though its parent exists.
    ASSERT_FALSE(existing);
    EXPECT_EQ(BaseMessageOf(existing.GetError()), "SysCreateDirectory failed.");

    // A parent that links to a folder counts as one.
    ASSERT_EQ(symlink(PathOf("a").c_str(), PathOf("alias").c_str()), 0);
    // Examined as it stands, the parent "alias" is a link and not a folder, so the check of the
    // parent has to follow it. The new folder then appears under "a".
    ASSERT_TRUE(UrlOf("alias/d").IoCreateDirectory(false));
    EXPECT_TRUE(Exists("a/d"));

    Result<Url> top = zelvotest::FileUrl("/x");
    ASSERT_TRUE(top);
    // The folder part of "/x" is empty, so the call is refused before it tries to make anything in
    // the root, even with parents allowed.
    Result<void> empty = top.GetValue().IoCreateDirectory(true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(BaseMessageOf(empty.GetError()), "IoCreateDirectory empty path");
}

TEST_F(FileConnection, CopyMoveAndAttributesGoToTheSystem)
{
    std::ofstream(PathOf("one.txt")) << "one";
    ASSERT_TRUE(UrlOf("one.txt").IoCopyFile(UrlOf("two.txt")));
    EXPECT_TRUE(Exists("two.txt"));
    // The file connection keeps the same rules as the mem copy: onto itself succeeds if the file
    // exists and fails with the same message if it does not.
    EXPECT_TRUE(UrlOf("one.txt").IoCopyFile(UrlOf("one.txt")));
    Result<void> missing = UrlOf("none.txt").IoCopyFile(UrlOf("none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(BaseMessageOf(missing.GetError()), "Url does not exist.");

    Result<IoConnectionRef> connection = UrlOf("two.txt").OpenConnection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection.GetValue().IoMove(UrlOf("three.txt")));
    EXPECT_FALSE(Exists("two.txt"));
    EXPECT_TRUE(Exists("three.txt"));
    ASSERT_TRUE(UrlOf("three.txt").OpenConnection().GetValue().IoRename(UrlOf("four.txt")));
    EXPECT_TRUE(Exists("four.txt"));

    ASSERT_TRUE(UrlOf("four.txt").IoSetAttributes(IOATTRIBUTES::READONLY, IOATTRIBUTES::READONLY));
    Result<IOATTRIBUTES> attributes = UrlOf("four.txt").IoGetAttributes();
    ASSERT_TRUE(attributes);
    // Only this one bit is tested, since the others depend on the mode the file was created with.
    EXPECT_NE(attributes.GetValue() & IOATTRIBUTES::READONLY, IOATTRIBUTES::NONE);
    ASSERT_TRUE(UrlOf("four.txt").IoSetTime(IOTIMEMODE::MODIFIED, UniversalDateTime::FromUnixTimestamp(1000)));
    // A whole second can be read back exactly even from a file system that keeps no fractions.
    EXPECT_EQ(UrlOf("four.txt").IoGetTime(IOTIMEMODE::MODIFIED).GetValue()._timestamp, 1000u);
    Int64 available = 0;
    Int64 total = 0;
    ASSERT_TRUE(UrlOf("four.txt").OpenConnection().GetValue().IoGetFreeVolumeSpace(available, total));
    // Only the total is checked: on a full volume the available space may be 0.
    EXPECT_GT(total, 0);
}

// The RAM-disk redirect (through the service's hook): reading goes to the redirect, writing and Urls marked
// "net.zelvo.urlflags.noramdiskredirect" to the file.
Result<Url> RedirectToMem(const Url& url)
{
    // The hook sees every file Url that is read or detected, and an empty Url means no redirect.
    // Only the name is compared, so the temporary folder does not matter.
    return url.GetName() == StringFromCString("redirected.txt") ? MemUrl("ram/red.txt") : Url();
}

TEST_F(FileConnection, RamDiskRedirectServesReading)
{
    // This fixture does not clear the mem files as Connections does, so the test does it here and
    // at its end.
    Fs().Clear();
    RegistrationHandle mem = RegisterMemHandler();
    Fs().AddFile("ram/red.txt", "from the ram disk");
    // All 17 bytes of the text now fit into a single block of the mem stream.
    Fs().blockSize = 100;
    SetRamDiskRedirectHook(&RedirectToMem);
    const Url url = UrlOf("redirected.txt");
    // Nothing of that name is on disk yet, so FILE can come only from the redirect.
    EXPECT_EQ(url.IoDetect(), IODETECT::FILE);
    Result<InputStreamRef> input = url.OpenInputStream();
    ASSERT_TRUE(input);
    Char bytes[17];
    ASSERT_TRUE(input.GetValue().Read(bytes, 17));
    // The buffer has no room for a terminating zero, so the string is built with the count.
    EXPECT_EQ(std::string(bytes, 17), "from the ram disk");
    (void)input.GetValue().Close();
    // Writing is never redirected: it makes the file on disk.
    {
        Result<OutputStreamRef> output = url.OpenOutputStream();
        ASSERT_TRUE(output);
        ASSERT_TRUE(output.GetValue().Close());
    }
    EXPECT_EQ(Fs().outputOpens, 0);
    EXPECT_TRUE(Exists("redirected.txt"));
    // The file on disk must go again. The NONEXISTENT checks below look at the disk and would
    // otherwise find it.
    ASSERT_EQ(unlink(PathOf("redirected.txt").c_str()), 0);
    // A redirect that does not exist is dropped.
    Fs().nodes.erase("ram/red.txt");
    // With the redirect gone the disk is asked, where the file is missing as well.
    EXPECT_EQ(url.IoDetect(), IODETECT::NONEXISTENT);
    Fs().AddFile("ram/red.txt", "again");

    // The attribute switches the redirect off.
    Url marked = url;
    Result<Data> key = MakeAttributeKey(g_urlFlagNoRamDiskRedirect);
    ASSERT_TRUE(key);
    Data yes;
    ASSERT_TRUE(SetDataValue<Bool>(yes, true));
    ASSERT_TRUE(marked.SetData(key.GetValue(), yes, true));
    // The mem file exists again at this point, so this answer shows that the redirect was passed
    // over and not merely missing.
    EXPECT_EQ(marked.IoDetect(), IODETECT::NONEXISTENT);
    Result<InputStreamRef> local = marked.OpenInputStream();
    ASSERT_FALSE(local);
    EXPECT_EQ(BaseMessageOf(local.GetError()), "Couldn't open file.");
    SetRamDiskRedirectHook(nullptr);
    // The mem file is still there and url carries no mark, so only the removed hook explains the
    // answer.
    EXPECT_EQ(url.IoDetect(), IODETECT::NONEXISTENT);
    Fs().Clear();
}

// The file handler's normalization and UI names (system paths), and the relative handler's UI names (paths).
TEST_F(FileConnection, NormalizeAndUiNames)
{
    Url drive;
    ASSERT_TRUE(drive.SetScheme(URL_SCHEME_FILE));
    // The path is set directly and names no real file. The drive letter is raised even with no
    // flags given.
    ASSERT_TRUE(drive.SetPath(StringFromCString("c:/x"), false));
    Result<Url> upper = drive.Normalize(NORMALIZEFLAGS::NONE);
    ASSERT_TRUE(upper);
    EXPECT_EQ(Text(upper.GetValue().GetPath()), "C:/x");

    Url dotted;
    ASSERT_TRUE(dotted.SetScheme(URL_SCHEME_FILE));
    // "." is dropped and "b/.." cancels out, which turns a/./b/../c into a/c.
    ASSERT_TRUE(dotted.SetPath(StringFromCString("a/./b/../c"), false));
    Result<Url> resolved = dotted.Normalize(NORMALIZEFLAGS::SCHEME_BASED);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(Text(resolved.GetValue().GetPath()), "a/c");
    // A volume that tells cases apart keeps them.
    Result<Url> cased = UrlOf("Mixed.TXT").IoNormalize(NORMALIZEFLAGS::CASE);
    ASSERT_TRUE(cased);
    EXPECT_EQ(Text(cased.GetValue().GetPath()), Text(UrlOf("Mixed.TXT").GetPath()));
    // A link stands for its target, dot segments of the target's Url resolved too; a plain file for itself.
    std::ofstream(PathOf("target.txt")) << "t";
    ASSERT_EQ(mkdir(PathOf("in").c_str(), 0700), 0);
    // The target is relative and counts from the folder of the link: in/../target.txt, which
    // becomes target.txt. Through "folderlink" two links have to be resolved, first the folder and
    // then the file.
    ASSERT_EQ(symlink("../target.txt", PathOf("in/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("in").c_str(), PathOf("folderlink").c_str()), 0);
    struct Link
    {
        Url url;
        Url expected;
    } links[] = {
        {UrlOf("in/link.txt"), UrlOf("target.txt")},
        {UrlOf("folderlink/link.txt"), UrlOf("target.txt")},
        {UrlOf("folderlink"), UrlOf("in")},
        {UrlOf("target.txt"), UrlOf("target.txt")},
        {UrlOf("in/./../target.txt"), UrlOf("target.txt")},
    };
    for (const Link& link : links)
    {
        // Links are followed with and without SCHEME_BASED, and the result must be the same.
        for (NORMALIZEFLAGS flags : {NORMALIZEFLAGS::NONE, NORMALIZEFLAGS::SCHEME_BASED})
        {
            Result<Url> followed = link.url.IoNormalize(flags);
            ASSERT_TRUE(followed) << Text(link.url.GetUrl());
            EXPECT_EQ(Text(followed.GetValue().GetUrl()), Text(link.expected.GetUrl())) << Text(link.url.GetUrl());
        }
    }

    // The flags are bits that combine: 2 gives the folder, 1 the name alone, 8 drops the suffix.
    // So 8 | 1 makes "a" out of /home/u/a.txt, while 8 alone keeps the folder: /home/u/a. A
    // leading "./" is dropped as well.
    struct Row
    {
        const char* path;
        UInt32 flags;
        const char* name;
    } rows[] = {
        {"/home/u/a.txt", 2, "/home/u"}, {"/home/u/a.txt", 8 | 1, "a"},           {"/home/u/a.txt", 1, "a.txt"},
        {"/home/u/a.txt", 0, "/home/u/a.txt"}, {"/home/u/a.txt", 8, "/home/u/a"}, {"d/a.txt", 0, "d/a.txt"},
        {"d/a.txt", 2, "d"},             {"./d/a.txt", 8, "d/a"},
    };
    for (const Row& row : rows)
    {
        Result<Url> url = zelvotest::FileUrl(row.path);
        ASSERT_TRUE(url) << row.path;
        // The name is made from the text of the Url, so the files in the table do not have to
        // exist.
        Result<String> name = url.GetValue().ConvertToUiName(row.flags, nullptr);
        ASSERT_TRUE(name) << row.path << " " << row.flags;
        EXPECT_EQ(Text(name.GetValue()), row.name) << row.path << " " << row.flags;
    }
}

} // namespace
