// The file logger type in a temporary folder: the batch points (32 line breaks, 4096 characters, every write
// with alwaysflush), the deletion at Init, UTF-8 in the file, the closing diagnostic, a refused empty Url, two
// threads flushing in turn, and the flushes through the type's own queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "../threads/threadtest_support.h"
#include "zelvo/logger.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/fileloggerXXXXXX";
        _path = mkdtemp(pattern) ? pattern : "";
    }
    ~TemporaryFolder()
    {
        if (!_path.empty())
            std::system(("rm -rf '" + _path + "'").c_str());
    }
    std::string File(const char* name) const { return _path + "/" + name; }

private:
    std::string _path;
};

std::string Read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Bool Exists(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0;
}

String Str(const std::string& text)
{
    String result;
    EXPECT_TRUE(result.AppendUtf8(text.c_str(), Int(text.size())));
    return result;
}

std::string TypeUrlText(const LoggerTypeRef& type)
{
    BaseArray<Char> bytes;
    (void)GetFileLoggerTypeUrl(type).GetPath().GetCString(bytes);
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

class FileType : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    void TearDown() override { g_debugFileLogger = false; }

    // A logger with one file type on path; settings before Init.
    LoggerTypeRef Make(LoggerRef& logger, const std::string& path, Bool alwaysFlush, Bool enqueueWrite)
    {
        logger = LoggerRef::Create().GetValue();
        Url url = Url::FromText(path.c_str()).GetValue();
        LoggerTypeInitFunction init(
            [&](const LoggerTypeRef& type) -> Result<void>
            {
                Result<void> set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ALWAYSFLUSH, alwaysFlush);
                if (set)
                    set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ENQUEUEWRITE, enqueueWrite);
                if (set)
                    set = InitFileLoggerType(type, url);
                return set;
            });
        EXPECT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(LOGGER_TYPE_FILE_ID), init));
        return logger.GetLoggerTypes()[0].type;
    }

    TemporaryFolder _folder;
    zelvotest::Started _started;
};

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
    ASSERT_TRUE(InitFileLoggerType(type, Url::FromText(path.c_str()).GetValue()));
    EXPECT_FALSE(Exists(path));
    ExpectError(InitFileLoggerType(type, Url()), CORE_ERROR::ILLEGAL_ARGUMENT, "The Url is empty.");
    EXPECT_EQ(TypeUrlText(type), path);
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

TEST_F(FileType, TheQueueWritesEveryLine)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    const std::string path = _folder.File("queue.log");
    {
        LoggerRef logger;
        LoggerTypeRef type = Make(logger, path, true, true);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("q" + std::to_string(i))));
        LoggerTypeRef removed = type;
        ASSERT_TRUE(logger.RemoveLoggerType(removed));
    }
    // The type went with its logger: its destruction waited for the queue.
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += "q" + std::to_string(i) + "\n";
    EXPECT_EQ(Read(path), expected);
    StopCoreThreads();
    FreeCoreThreads();
}

} // namespace
