// Eight threads writing into one file type through its queue, bounded by a count and a 60 s guard: every line
// reaches the file once, and each thread's lines keep their order.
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

} // namespace
