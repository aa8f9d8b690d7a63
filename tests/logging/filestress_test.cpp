// Eight threads writing into one file type through its queue, bounded by a count and a 60 s guard: every line
// reaches the file once, and each thread's lines keep their order. A multi-file type asked for its current file
// while it rotates.
#include <atomic>

#include "../jobs/stress_support.h"
#include "../threads/threadtest_support.h"
#include "filetest_support.h"
#include "zelvo_test/racingthreads.h"

using namespace zelvo;
using namespace filetest;

namespace
{

class FileLoggerStress : public FileType
{
};

TEST_F(FileLoggerStress, ConcurrentWritersOneFile)
{
    constexpr int WRITERS = 8;
    constexpr int LINES = 10000 / (zelvotest::STRESS_SCALE * zelvotest::STRESS_SCALE);
    ASSERT_TRUE(InitCoreThreads(2, true));
    const std::string path = _folder.File("stress.log");
    zelvotest::StressDeadline deadline;
    std::atomic<int> failed{0};
    std::atomic<int> written{0};
    {
        LoggerRef logger;
        LoggerTypeRef type = Make(logger, path, true, true);
        zelvotest::RunTogether(
            WRITERS,
            [&](int t)
            {
                for (int i = 0; i < LINES && !deadline.Passed(); ++i)
                {
                    if (!logger.Write(TARGETAUDIENCE::ALL, Str(std::to_string(t) + " " + std::to_string(i))))
                        ++failed;
                    ++written;
                }
            });
        LoggerTypeRef removed = type;
        ASSERT_TRUE(logger.RemoveLoggerType(removed));
    }
    // The type went with its logger, and its destruction waited for the last flush.
    EXPECT_FALSE(deadline.Passed()) << "the 60 s guard";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(written.load(), WRITERS * LINES);
    std::istringstream lines(Read(path));
    std::string line;
    int next[WRITERS] = {};
    int count = 0;
    while (std::getline(lines, line))
    {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const int thread = std::stoi(line.substr(0, blank));
        ASSERT_TRUE(thread >= 0 && thread < WRITERS) << line;
        ASSERT_EQ(line.substr(blank + 1), std::to_string(next[thread])) << "out of order or twice: " << line;
        ++next[thread];
        ++count;
    }
    EXPECT_EQ(count, WRITERS * LINES);
    for (int t = 0; t < WRITERS; ++t)
        EXPECT_EQ(next[t], LINES) << "thread " << t;
    StopCoreThreads();
    FreeCoreThreads();
}

// A multi-file type rotating on every line while another thread asks for its current file: the answer is
// always one of the rotation's files, read while no flush moves the index.
TEST_F(FileLoggerStress, CurrentFileWhileRotating)
{
    constexpr int LINES = 2000 / zelvotest::STRESS_SCALE;
    zelvotest::StressDeadline deadline;
    LoggerRef logger;
    LoggerTypeRef type = MakeType(logger, _folder.File("turn.txt"), LOGGER_TYPE_MULTIFILE_ID,
                                  [](const LoggerTypeRef& made) -> Result<void>
                                  {
                                      Result<void> set =
                                          SetLoggerTypeSetting(made, LOGGERTYPEFLAGS_ENQUEUEWRITE, false);
                                      if (set)
                                          set = SetLoggerTypeSetting(made, LOGGERTYPEFLAGS_MAXLINEBUFFER, 1);
                                      if (set)
                                          set = SetLoggerTypeSetting(made, LOGGERTYPEFLAGS_MAXFILEBUFFER, 3);
                                      return set;
                                  });
    const std::string files[] = {_folder.File("turn_0.txt"), _folder.File("turn_1.txt"), _folder.File("turn_2.txt")};
    std::atomic<int> failed{0};
    std::atomic<int> strange{0};
    zelvotest::RunTogether(2,
                           [&](int t)
                           {
                               for (int i = 0; i < LINES && !deadline.Passed(); ++i)
                               {
                                   if (t == 0)
                                   {
                                       if (!logger.Write(TARGETAUDIENCE::ALL, Str(std::to_string(i))))
                                           ++failed;
                                       continue;
                                   }
                                   const std::string current = TypeUrlText(type);
                                   if (current != files[0] && current != files[1] && current != files[2])
                                       ++strange;
                               }
                           });
    EXPECT_FALSE(deadline.Passed()) << "the 60 s guard";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(strange.load(), 0);
}

} // namespace
