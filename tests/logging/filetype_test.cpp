// The file logger type in a temporary folder: the batch points (32 line breaks, 4096 characters, every write
// with alwaysflush), the deletion at Init, UTF-8 in the file, the closing diagnostic, a refused empty Url and two
// threads flushing in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "filetest_support.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace filetest;

namespace
{

TEST_F(FileType, LinesAreWrittenInBatches)
{
    const std::string path = _folder.File("batch.log");
    LoggerRef logger;
    LoggerTypeRef type = Make(logger, path, false, false);
    std::string expected;
    for (int i = 1; i <= 31; ++i)
    {
        ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("line " + std::to_string(i))));
        expected += "line " + std::to_string(i) + "\n";
    }
    EXPECT_FALSE(Exists(path));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("line 32")));
    expected += "line 32\n";
    EXPECT_EQ(Read(path), expected);
    // 4096 characters without a line break flush too.
    const std::string block(4096, 'x');
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str(block), ZELVO_SOURCE_LOCATION, WRITEMETA::NONEWLINE));
    EXPECT_EQ(Read(path), expected + block);
    EXPECT_EQ(TypeUrlText(type), path);
}

TEST_F(FileType, InitDeletesTheFileAndRefusesAnEmptyUrl)
{
    const std::string path = _folder.File("start.log");
    std::ofstream(path) << "old run\n";
    LoggerRef logger;
    LoggerTypeRef type = Make(logger, path, true, false);
    EXPECT_FALSE(Exists(path));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E")));
    EXPECT_EQ(Read(path), "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\n");
    ASSERT_TRUE(InitFileLoggerType(type, zelvotest::FileUrl(path.c_str()).GetValue()));
    EXPECT_FALSE(Exists(path));
    ExpectError(InitFileLoggerType(type, Url()), CORE_ERROR::ILLEGAL_ARGUMENT, "The Url is empty.");
    EXPECT_EQ(TypeUrlText(type), path);
}

// A log file that is a symbolic link (a user who keeps the log elsewhere) stays one: the file it leads to is
// emptied at Init and written, as for a plain file.
TEST_F(FileType, ALogFileThatIsALinkIsWrittenWhereItLeads)
{
    const std::string target = _folder.File("kept elsewhere.log");
    const std::string path = _folder.File("linked.log");
    std::ofstream(target) << "old run\n";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    LoggerRef logger;
    LoggerTypeRef type = Make(logger, path, true, false);
    EXPECT_FALSE(Exists(target)) << "the old run's log was kept";
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("new run")));
    EXPECT_EQ(Read(target), "new run\n");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
}

TEST_F(FileType, TheClosingDiagnosticNamesTheFile)
{
    const std::string path = _folder.File("debug.log");
    LoggerRef logger;
    (void)Make(logger, path, true, false);
    g_debugFileLogger = true;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("d")));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"FileLogger closes stream to " + path});
}

TEST_F(FileType, AFailedWriteKeepsTheTextsForTheNextFlush)
{
    // Writes to /dev/full fail once they pass the stream's buffer; texts larger than it fail at once.
    LoggerRef logger;
    LoggerTypeRef type = Make(logger, "/dev/full", false, false);
    const std::string first(10000, 'a');
    const std::string second(10000, 'b');
    EXPECT_FALSE(logger.Write(TARGETAUDIENCE::ALL, Str(first), ZELVO_SOURCE_LOCATION, WRITEMETA::NONEWLINE));
    EXPECT_FALSE(logger.Write(TARGETAUDIENCE::ALL, Str(second), ZELVO_SOURCE_LOCATION, WRITEMETA::NONEWLINE));
    const std::string path = _folder.File("later.log");
    ASSERT_TRUE(InitFileLoggerType(type, zelvotest::FileUrl(path.c_str()).GetValue()));
    ASSERT_TRUE(type.Flush());
    EXPECT_EQ(Read(path), first + second);
}

TEST_F(FileType, AFlushWithNothingLeftSucceeds)
{
    const std::string path = _folder.File("flushed.log");
    LoggerRef logger;
    LoggerTypeRef type = Make(logger, path, false, false);
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("one")));
    // The flush writes and closes the stream (reusestream off): nothing is left, which is success.
    EXPECT_TRUE(type.Flush());
    EXPECT_EQ(Read(path), "one\n");
    EXPECT_TRUE(type.Flush());
}

TEST_F(FileType, TwoWritingThreadsFlushInTurn)
{
    const std::string path = _folder.File("threads.log");
    LoggerRef logger;
    (void)Make(logger, path, true, false);
    constexpr int LINES = 300;
    auto writer = [&](char name)
    {
        for (int i = 0; i < LINES; ++i)
            EXPECT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str(std::string(1, name) + std::to_string(i))));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::istringstream lines(Read(path));
    std::string line;
    int next[2] = {0, 0};
    int count = 0;
    while (std::getline(lines, line))
    {
        ASSERT_FALSE(line.empty());
        const int which = line[0] == 'a' ? 0 : 1;
        EXPECT_EQ(line.substr(1), std::to_string(next[which])) << line;
        ++next[which];
        ++count;
    }
    EXPECT_EQ(count, 2 * LINES);
}

} // namespace
