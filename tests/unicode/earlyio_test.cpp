// The early input: the memory and file input streams.
#include "zelvo/earlyio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace
{

// Reads the whole stream by asking what is available first, as the table loader does; the sizes of the
// chunks it saw go to chunks.
std::string Drain(EarlyInputStream& stream, std::string* chunks = nullptr)
{
    // Queries and reads alternate until either gives 0 or fails. A failure is recorded by its
    // EXPECT, and the text gathered so far is still returned.
    std::string text;
    for (;;)
    {
        Result<Int> available = stream.BytesAvailable();
        EXPECT_TRUE(available);
        if (!available || available.GetValue() == 0)
            break;
        std::string buffer(size_t(available.GetValue()), '\0');
        Result<Int> read = stream.ReadEOS(buffer.data(), Int(buffer.size()));
        EXPECT_TRUE(read);
        if (!read || read.GetValue() == 0)
            break;
        // The count that was read decides how much is kept, since ReadEOS may deliver less than
        // the buffer holds.
        text.append(buffer.data(), size_t(read.GetValue()));
        // A space follows every count, so the expected strings end in one too, as in "3 3 3 1 ".
        if (chunks)
            *chunks += std::to_string(read.GetValue()) + " ";
    }
    return text;
}

} // namespace

TEST(EarlyIo, MemoryStreamChunks)
{
    const char text[] = "0123456789";
    struct Row
    {
        Int chunk;
        const char* chunks;
    };
    // Ten bytes in chunks of 3 come as 3, 3, 3 and 1. Chunk size 0 sets no limit, and 4096 is more
    // than the text holds, so both give one chunk of 10.
    static const Row rows[] = {{0, "10 "}, {1, "1 1 1 1 1 1 1 1 1 1 "}, {3, "3 3 3 1 "}, {4096, "10 "}};
    for (const Row& row : rows)
    {
        MemoryInputStream stream(text, 10, row.chunk);
        std::string chunks;
        EXPECT_EQ(Drain(stream, &chunks), "0123456789") << row.chunk;
        EXPECT_EQ(chunks, row.chunks) << row.chunk;
    }
    // Reading more than is left reads the rest; after Close reads fail.
    MemoryInputStream stream(text, 10);
    char buffer[32];
    Result<Int> read = stream.ReadEOS(buffer, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 4);
    read = stream.ReadEOS(buffer, 32);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 6);
    // The first read consumed "0123", so the second starts at '4' and leaves the bytes behind its
    // six untouched.
    EXPECT_EQ(std::memcmp(buffer, "456789", 6), 0);
    read = stream.ReadEOS(buffer, 32);
    ASSERT_TRUE(read);
    // The end of the data is a successful read of 0 bytes, unlike the closed stream below, which
    // gives an error.
    EXPECT_EQ(read.GetValue(), 0);
    EXPECT_TRUE(stream.Close());
    ExpectError(stream.BytesAvailable(), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");
    ExpectError(stream.ReadEOS(buffer, 1), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");
    // With a null pointer the given length of 5 does not count: nothing is available.
    MemoryInputStream nothing(nullptr, 5);
    Result<Int> available = nothing.BytesAvailable();
    ASSERT_TRUE(available);
    EXPECT_EQ(available.GetValue(), 0);
}

TEST(EarlyIo, FileStream)
{
    std::ifstream file(ZELVO_UNICODEDATA_SAMPLE_PATH, std::ios::binary);
    std::ostringstream expected;
    expected << file.rdbuf();

    FileInputStream stream;
    ASSERT_TRUE(stream.Open(ZELVO_UNICODEDATA_SAMPLE_PATH));
    Result<Int> available = stream.BytesAvailable();
    ASSERT_TRUE(available);
    EXPECT_EQ(available.GetValue(), Int(expected.str().size()));
    // One byte more than is read, zeroed, so that head is a terminated string when it is joined
    // with the rest below.
    char head[5] = {};
    Result<Int> read = stream.ReadEOS(head, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 4);
    available = stream.BytesAvailable();
    ASSERT_TRUE(available);
    EXPECT_EQ(available.GetValue(), Int(expected.str().size()) - 4) << "the rest of the file";
    EXPECT_EQ(std::string(head) + Drain(stream), expected.str());
    EXPECT_TRUE(stream.Close());
    // Closing a stream that is already closed succeeds as well.
    EXPECT_TRUE(stream.Close());
    ExpectError(stream.BytesAvailable(), CORE_ERROR::ILLEGAL_STATE, "The stream is closed.");

    struct Row
    {
        const char* path;
        const char* message;
    };
    // A directory must be refused by Open itself, with its own message, and not only by a later
    // read.
    static const Row rows[] = {
        {"/nonexistent/zelvo/UnicodeData.txt",
         "Cannot open \"/nonexistent/zelvo/UnicodeData.txt\": No such file or directory"},
        {"/", "Cannot open \"/\": Is a directory"},
    };
    for (const Row& row : rows)
    {
        FileInputStream missing;
        ExpectError(missing.Open(row.path), CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
        EXPECT_FALSE(missing.IsOpen()) << row.path;
    }
}
