// The multi-file logger type in a temporary folder: the rotation over maxfilebuffer files of maxlinebuffer
// pieces, the names beside the base, pieces of one text, counts below 1 raised to 1, lines kept through a failed
// open, and the stream diagnostics.
#include <sys/stat.h>
#include <unistd.h>

#include "filetest_support.h"

using namespace zelvo;
using namespace filetest;

namespace
{

class MultiFileType : public FileType
{
protected:
    // A logger with one multi-file type on path, flushing at once on the writing thread.
    LoggerTypeRef MakeMulti(LoggerRef& logger, const std::string& path, Int32 lines, Int32 files)
    {
        return MakeType(logger, path, LOGGER_TYPE_MULTIFILE_ID,
                        [&](const LoggerTypeRef& type) -> Result<void>
                        {
                            Result<void> set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ENQUEUEWRITE, false);
                            if (set)
                                set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, lines);
                            if (set)
                                set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXFILEBUFFER, files);
                            return set;
                        });
    }

    void WriteLines(LoggerRef& logger, int first, int last)
    {
        for (int i = first; i <= last; ++i)
            ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str(std::to_string(i))));
    }
};

TEST_F(MultiFileType, LinesRotateOverTheFiles)
{
    std::ofstream(_folder.File("log_0.txt")) << "old run\n";
    LoggerRef logger;
    LoggerTypeRef type = MakeMulti(logger, _folder.File("log.txt"), 2, 2);
    EXPECT_FALSE(Exists(_folder.File("log_0.txt")));
    EXPECT_EQ(TypeUrlText(type), _folder.File("log_0.txt"));
    WriteLines(logger, 1, 4);
    EXPECT_EQ(Read(_folder.File("log_0.txt")), "1\n2\n");
    EXPECT_EQ(Read(_folder.File("log_1.txt")), "3\n4\n");
    EXPECT_EQ(TypeUrlText(type), _folder.File("log_1.txt"));
    WriteLines(logger, 5, 5);
    EXPECT_EQ(Read(_folder.File("log_0.txt")), "5\n");
    EXPECT_EQ(Read(_folder.File("log_1.txt")), "3\n4\n");
    EXPECT_FALSE(Exists(_folder.File("log.txt")));
}

TEST_F(MultiFileType, NamesKeepAShortSuffixInTheName)
{
    const struct
    {
        const char* base;
        const char* first;
    } rows[] = {{"log", "log_0."}, {"a.b", "a.b_0.b"}, {"app.log", "app_0.log"}, {"x.tar.gz", "x.tar_0.gz"}};
    for (const auto& row : rows)
    {
        LoggerRef logger;
        LoggerTypeRef type = MakeMulti(logger, _folder.File(row.base), 2, 2);
        EXPECT_EQ(TypeUrlText(type), _folder.File(row.first)) << row.base;
    }
}

TEST_F(MultiFileType, EachPieceOfATextIsOneLine)
{
    LoggerRef logger;
    (void)MakeMulti(logger, _folder.File("p.txt"), 1, 3);
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("a\nb"), ZELVO_SOURCE_LOCATION, WRITEMETA::NONEWLINE));
    EXPECT_EQ(Read(_folder.File("p_0.txt")), "a\n");
    EXPECT_EQ(Read(_folder.File("p_1.txt")), "b");
    EXPECT_FALSE(Exists(_folder.File("p_2.txt")));
}

TEST_F(MultiFileType, CountsBelowOneAreOne)
{
    for (const Int32 count : {0, -5})
    {
        const std::string base = "c" + std::to_string(-count);
        LoggerRef logger;
        (void)MakeMulti(logger, _folder.File((base + ".txt").c_str()), count, count);
        WriteLines(logger, 1, 3);
        // One file of one line: every line empties it again.
        EXPECT_EQ(Read(_folder.File((base + "_0.txt").c_str())), "3\n") << count;
        EXPECT_FALSE(Exists(_folder.File((base + "_1.txt").c_str()))) << count;
    }
}

TEST_F(MultiFileType, AFailedOpenKeepsTheLines)
{
    const std::string folder = _folder.File("later");
    LoggerRef logger;
    LoggerTypeRef type = MakeMulti(logger, folder + "/m.txt", 2, 2);
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(logger.Write(TARGETAUDIENCE::ALL, Str(std::to_string(i)))) << i;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(type.Flush());
    EXPECT_EQ(Read(folder + "/m_0.txt"), "1\n2\n");
    EXPECT_EQ(Read(folder + "/m_1.txt"), "3\n");
}

// Moving to the next file writes out what the full one still holds: when that fails (its file on a full
// device), the write is reported as failed instead of the lines being lost without a word; the lines after them
// wait for the next flush, which goes on in the next file.
TEST_F(MultiFileType, AFailedWriteOutOfAFullFileIsReported)
{
    ASSERT_EQ(symlink("/dev/full", _folder.File("full_0.txt").c_str()), 0);
    LoggerRef logger;
    LoggerTypeRef type = MakeMulti(logger, _folder.File("full.txt"), 1, 2);
    EXPECT_FALSE(logger.Write(TARGETAUDIENCE::ALL, Str("lost\nkept"), ZELVO_SOURCE_LOCATION, WRITEMETA::NONEWLINE));
    ASSERT_TRUE(type.Flush());
    EXPECT_EQ(Read(_folder.File("full_1.txt")), "kept");
}

// A log file that is a link stays one: the file it leads to is emptied and written.
TEST_F(MultiFileType, ALogFileThatIsALinkIsWrittenWhereItLeads)
{
    const std::string target = _folder.File("elsewhere.txt");
    std::ofstream(target) << "old run\n";
    ASSERT_EQ(symlink(target.c_str(), _folder.File("linked_0.txt").c_str()), 0);
    LoggerRef logger;
    (void)MakeMulti(logger, _folder.File("linked.txt"), 2, 2);
    EXPECT_FALSE(Exists(target)) << "the old run's log was kept";
    WriteLines(logger, 1, 2);
    EXPECT_EQ(Read(target), "1\n2\n");
    struct stat info;
    ASSERT_EQ(lstat(_folder.File("linked_0.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
}

TEST_F(MultiFileType, TheStreamDiagnosticsNameTheFile)
{
    LoggerRef logger;
    (void)MakeMulti(logger, _folder.File("d.txt"), 2, 2);
    g_debugFileLogger = true;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("d")));
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"MultiFileLogger opens stream to " + _folder.File("d_0.txt"),
                                        "MultiFileLogger closes stream to " + _folder.File("d_0.txt")}));
}

TEST_F(MultiFileType, CopyingIsNotImplemented)
{
    LoggerRef logger;
    LoggerTypeRef type = MakeMulti(logger, _folder.File("copy.txt"), 2, 2);
    ObjectRef copy = type.GetObject();
    Result<void*> writable = ObjectRef::MakeWritable(copy);
    ExpectError(writable, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Component net.zelvo.core.loggertype.multifile has members, but CopyFrom is not implemented!");
    EXPECT_EQ(copy.GetPointer(), type.GetPointer());
}

} // namespace
