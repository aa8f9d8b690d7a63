// Allocation-failure sweeps of the file operations through Urls on a running object system, in a temporary
// folder: a file created and written, read back, copied, moved, renamed and deleted, a folder made with its
// parents and one deleted with its contents. A failed operation answers out of memory and leaves the files as
// they were (a failed copy leaves no destination); a successful one gives the whole result.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zelvo/ioconnection.h"
#include "zelvo/iostream.h"
#include "zelvo/openstreamflags.h"
#include "zelvo/url.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace fs = std::filesystem;

namespace
{

// 4 KB of bytes that differ from line to line.
std::string Contents()
{
    std::string text;
    for (int line = 0; text.size() < 4096; ++line)
        text += "line " + std::to_string(line) + " of the swept file\n";
    text.resize(4096);
    return text;
}

class FileIoSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        zelvotest::StartedSweepTest::SetUp();
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
    }

    std::string PathOf(const std::string& name) const { return (_folder / name).string(); }
    // The Url of a name in the folder, made before a run starts.
    Url UrlOf(const std::string& name) const
    {
        Result<Url> url = zelvotest::FileUrl(PathOf(name).c_str());
        EXPECT_TRUE(url) << name;
        return url ? url.GetValue() : Url();
    }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(_folder / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream stream(_folder / name, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& name) const { return fs::exists(_folder / name); }

    zelvotest::TemporaryFolder _temporary{"zelvo-fileio-sweep"};
    fs::path _folder;
};

} // namespace

TEST_F(FileIoSweep, CreateWriteAndRead)
{
    const std::string contents = Contents();
    const Url written = UrlOf("written.txt");
    const Url source = UrlOf("source.txt");
    Write("source.txt", contents);
    SweepWarmed({
        {"OpenOutputStream, Write and Close",
         [&](SweepRun& run)
         {
             std::error_code ignored;
             fs::remove(_folder / "written.txt", ignored);
             run.Start();
             Result<OutputStreamRef> output = written.OpenOutputStream(OPENSTREAMFLAGS::NONE);
             Result<void> done = output ? Result<void>(OK) : Result<void>(output.GetError());
             for (size_t at = 0; done && at < contents.size(); at += 1024)
                 done = output.GetValue().Write(contents.data() + at, 1024);
             const Result<void> closed = output ? output.GetValue().Close() : Result<void>(OK);
             if (done)
                 done = closed;
             if (run.Outcome(done))
                 run.Check(Read("written.txt") == contents, "the file holds other bytes");
         }},
        {"OpenInputStream, ReadEOS and Close",
         [&](SweepRun& run)
         {
             std::string read;
             run.Start();
             Result<InputStreamRef> input = source.OpenInputStream(OPENSTREAMFLAGS::NONE);
             Result<void> done = input ? Result<void>(OK) : Result<void>(input.GetError());
             char bytes[1000];
             while (done)
             {
                 Result<Int64> got = input.GetValue().ReadEOS(bytes, sizeof(bytes));
                 if (!got)
                     done = got.GetError();
                 else if (got.GetValue() == 0)
                     break;
                 else
                     read.append(bytes, size_t(got.GetValue()));
             }
             if (done)
                 done = input.GetValue().Close();
             if (run.Outcome(done))
                 run.Check(read == contents, "read " + std::to_string(read.size()) + " other bytes");
             run.Check(Read("source.txt") == contents, "the source changed");
         }},
    });
}

TEST_F(FileIoSweep, CopyMoveRenameAndDelete)
{
    const std::string contents = Contents();
    Write("source.txt", contents);
    const Url source = UrlOf("source.txt");
    const Url copy = UrlOf("copy.txt");
    const Url moved = UrlOf("moved.txt");
    const Url renamed = UrlOf("renamed.txt");
    const Url doomed = UrlOf("doomed.txt");
    // The file back under its first name and nothing else in the folder.
    auto reset = [&]
    {
        std::error_code ignored;
        for (const char* name : {"moved.txt", "renamed.txt"})
            if (Exists(name))
                fs::rename(_folder / name, _folder / "source.txt", ignored);
        fs::remove(_folder / "copy.txt", ignored);
    };
    // A failed step leaves the source where it was, whole, and nothing under the other name.
    auto unchanged = [&](SweepRun& run, const char* other)
    {
        run.Check(Read("source.txt") == contents, "the source changed");
        run.Check(!Exists(other), std::string("a failed step left ") + other);
    };
    SweepWarmed({
        {"Url::IoCopyFile",
         [&](SweepRun& run)
         {
             reset();
             run.Start();
             if (run.Outcome(source.IoCopyFile(copy, false, false)))
                 run.Check(Read("copy.txt") == contents && Read("source.txt") == contents, "the copy differs");
             else
                 unchanged(run, "copy.txt");
         }},
        {"IoConnectionRef::IoMove",
         [&](SweepRun& run)
         {
             reset();
             run.Start();
             Result<IoConnectionRef> connection = source.OpenConnection();
             const Result<void> done = connection ? connection.GetValue().IoMove(moved) : connection.GetError();
             if (run.Outcome(done))
                 run.Check(Read("moved.txt") == contents && !Exists("source.txt"), "the move is not whole");
             else
                 unchanged(run, "moved.txt");
         }},
        {"IoConnectionRef::IoRename",
         [&](SweepRun& run)
         {
             reset();
             run.Start();
             Result<IoConnectionRef> connection = source.OpenConnection();
             const Result<void> done = connection ? connection.GetValue().IoRename(renamed) : connection.GetError();
             if (run.Outcome(done))
                 run.Check(Read("renamed.txt") == contents && !Exists("source.txt"), "the rename is not whole");
             else
                 unchanged(run, "renamed.txt");
         }},
        {"Url::IoDelete of a file",
         [&](SweepRun& run)
         {
             Write("doomed.txt", "doomed");
             run.Start();
             if (run.Outcome(doomed.IoDelete(false, false)))
                 run.Check(!Exists("doomed.txt"), "the file is still there");
             else
                 run.Check(Read("doomed.txt") == "doomed", "a failed delete changed the file");
             std::error_code ignored;
             fs::remove(_folder / "doomed.txt", ignored);
         }},
    });
}

TEST_F(FileIoSweep, Folders)
{
    const Url deep = UrlOf("made/one/two");
    // The parents' examination makes an error object for a missing folder and drops it: a refusal there changes
    // nothing, and the row checks the whole result of every successful run.
    SweepWarmed({
        zelvotest::Recovering({"Url::IoCreateDirectory with parents",
                               [&](SweepRun& run)
                               {
                                   std::error_code ignored;
                                   fs::remove_all(_folder / "made", ignored);
                                   BaseArray<Url> created;
                                   run.Start();
                                   if (run.Outcome(deep.IoCreateDirectory(true, &created)))
                                   {
                                       run.Check(fs::is_directory(_folder / "made/one/two"), "the folder is missing");
                                       run.Check(created.GetCount() == 3,
                                                 "created " + std::to_string(created.GetCount()) + " folders");
                                   }
                               }}),
    });
}

// The recursive delete asks the connection whether the Url is a folder; a refusal during that examination
// (which could answer the folder as missing) is answered as out of memory, not by deleting the folder as a file.
TEST_F(FileIoSweep, RecursiveDelete)
{
    const Url tree = UrlOf("tree");
    SweepWarmed({
        {"Url::IoDelete of a folder with its contents",
         [&](SweepRun& run)
         {
             std::error_code ignored;
             fs::remove_all(_folder / "tree", ignored);
             fs::create_directories(_folder / "tree/inner");
             for (const char* name : {"tree/a.txt", "tree/b.txt", "tree/inner/c.txt"})
                 Write(name, name);
             run.Start();
             if (run.Outcome(tree.IoDelete(false, true)))
                 run.Check(!Exists("tree"), "the folder is still there");
             // A failed recursive delete may have removed entries listed before the failure; the folder itself
             // goes last, so it is still there.
             else
                 run.Check(Exists("tree"), "a failed delete removed the folder");
         }},
    });
}
