// The early files: seeking input streams, the output stream, the path-or-stream value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zelvo/earlyio.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace
{

Url UrlOf(const std::string& path)
{
    Result<Url> url = zelvotest::FileUrl(path.c_str());
    EXPECT_TRUE(url);
    return url ? url.GetValue() : Url();
}

// A temporary folder, removed with what it holds.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/earlyfilesXXXXXX";
        _path = mkdtemp(pattern) ? pattern : "";
    }
    ~TemporaryFolder()
    {
        if (!_path.empty())
            std::system(("rm -rf '" + _path + "'").c_str());
    }
    const std::string& Path() const { return _path; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = _path + "/" + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file)
        {
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        }
        return path;
    }
    std::string Read(const std::string& name) const
    {
        std::string content;
        FILE* file = std::fopen((_path + "/" + name).c_str(), "rb");
        if (!file)
            return "<missing>";
        char buffer[256];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            content.append(buffer, got);
        std::fclose(file);
        return content;
    }

private:
    std::string _path;
};

// The output stream's flush.
TEST(EarlyPaths, Flush)
{
    TemporaryFolder folder;
    const std::string path = folder.Path() + "/out.txt";
    Url url = UrlOf(path);
    FileOutputStream stream;
    ExpectError(stream.Flush(), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");
    ASSERT_TRUE(stream.Open(url));
    ASSERT_TRUE(stream.Write("abc", 3));
    ASSERT_TRUE(stream.Flush());
    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 3);
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(unlink(path.c_str()), 0);
    // The early streams open "file" Urls without authority (and "relative" ones) only.
    Url hosted = url;
    ASSERT_TRUE(hosted.SetAuthority(StringFromCString("host")));
    FileOutputStream refused;
    ExpectError(refused.Open(hosted), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

} // namespace

TEST(EarlyStreams, MemoryAndFileStreamsSeek)
{
    TemporaryFolder folder;
    const std::string path = folder.Write("data.bin", "0123456789");
    FileInputStream file;
    ASSERT_TRUE(file.Open(UrlOf(path)));
    MemoryInputStream memory("0123456789", 10);
    EarlyInputStream* streams[] = {&memory, &file};
    for (EarlyInputStream* stream : streams)
    {
        EXPECT_TRUE(stream->SeekSupported());
        char buffer[4] = {};
        ASSERT_TRUE(stream->ReadEOS(buffer, 3));
        Result<Int> position = stream->GetPosition();
        ASSERT_TRUE(position);
        EXPECT_EQ(position.GetValue(), 3);
        ASSERT_TRUE(stream->Seek(8));
        Result<Int> read = stream->ReadEOS(buffer, 4);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(buffer, size_t(read.GetValue())), "89");
        ASSERT_TRUE(stream->Seek(1));
        Result<Int> available = stream->BytesAvailable();
        ASSERT_TRUE(available);
        EXPECT_EQ(available.GetValue(), 9);
        ExpectError(stream->Seek(11), CORE_ERROR::ILLEGAL_ARGUMENT, "The seek position lies outside the stream.");
        ExpectError(stream->Seek(-1), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_TRUE(stream->Close());
        ExpectError(stream->GetPosition(), CORE_ERROR::ILLEGAL_STATE, nullptr);
    }
    MemoryInputStream fixed("ab", 2);
    fixed.SetSeekSupported(false);
    EXPECT_FALSE(fixed.SeekSupported());
    ExpectError(fixed.Seek(0), CORE_ERROR::ILLEGAL_STATE, "The stream does not support Seek.");
    ExpectError(fixed.GetPosition(), CORE_ERROR::ILLEGAL_STATE, "The stream does not support Seek.");
}

TEST(EarlyStreams, OutputStreamWritesTruncatesAndAppends)
{
    TemporaryFolder folder;
    const Url url = UrlOf(folder.Path() + "/out.txt");
    struct Row
    {
        OPENSTREAMFLAGS flags;
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {OPENSTREAMFLAGS::NONE, "hello", "hello"},
        {OPENSTREAMFLAGS::NONE, "de-DE", "de-DE"},
        {OPENSTREAMFLAGS::SEEK_TO_END, "!", "de-DE!"},
        {OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE, "X", "Xe-DE!"},
    };
    for (const Row& row : rows)
    {
        FileOutputStream stream;
        ASSERT_TRUE(stream.Open(url, row.flags)) << row.text;
        ASSERT_TRUE(stream.Write(row.text, Int(std::string(row.text).size())));
        ASSERT_TRUE(stream.Write(nullptr, 0));
        ASSERT_TRUE(stream.Close());
        EXPECT_EQ(folder.Read("out.txt"), row.expected) << row.text;
        ExpectError(stream.Write("x", 1), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");
    }
    FileOutputStream missingFolder;
    ExpectError(missingFolder.Open(UrlOf(folder.Path() + "/none/out.txt")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}

TEST(EarlyPaths, UrlOrInputStreamOpensOnceAndClosesWhatItOpened)
{
    TemporaryFolder folder;
    const std::string path = folder.Write("in.txt", "abc");
    // From a path: opened on the first request, the same stream afterwards, closed by Close.
    EarlyUrlOrInputStream fromUrl = EarlyUrlOrInputStream::FromUrl(UrlOf(path));
    EXPECT_FALSE(fromUrl.IsOpenedFromUrl());
    Result<EarlyInputStream*> first = fromUrl.GetInputStream();
    Result<EarlyInputStream*> second = fromUrl.GetInputStream();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.GetValue(), second.GetValue());
    EXPECT_TRUE(fromUrl.IsOpenedFromUrl());
    EarlyUrlOrInputStream moved = std::move(fromUrl);
    EXPECT_TRUE(fromUrl.IsEmpty());
    Result<EarlyInputStream*> afterMove = moved.GetInputStream();
    ASSERT_TRUE(afterMove);
    char buffer[4] = {};
    Result<Int> read = afterMove.GetValue()->ReadEOS(buffer, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    ASSERT_TRUE(moved.Close());
    ExpectError(afterMove.GetValue()->ReadEOS(buffer, 1), CORE_ERROR::ILLEGAL_STATE, nullptr);

    // A stream of the caller is not closed.
    MemoryInputStream memory("xy", 2);
    EarlyUrlOrInputStream fromStream = EarlyUrlOrInputStream::FromStream(&memory);
    Result<EarlyInputStream*> held = fromStream.GetInputStream();
    ASSERT_TRUE(held);
    EXPECT_EQ(held.GetValue(), &memory);
    ASSERT_TRUE(fromStream.Close());
    EXPECT_FALSE(memory.IsClosed());

    // Neither, no stream, and an opening error that is kept.
    EarlyUrlOrInputStream empty;
    ExpectError(empty.GetInputStream(), CORE_ERROR::ILLEGAL_STATE, nullptr);
    EarlyUrlOrInputStream noStream = EarlyUrlOrInputStream::FromStream(nullptr);
    ExpectError(noStream.GetInputStream(), CORE_ERROR::NULLPTR, "invalid input stream.");
    EarlyUrlOrInputStream missing = EarlyUrlOrInputStream::FromUrl(UrlOf(folder.Path() + "/missing.txt"));
    ExpectError(missing.GetInputStream(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    folder.Write("missing.txt", "now");
    ExpectError(missing.GetInputStream(), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_TRUE(missing.Close());
}
