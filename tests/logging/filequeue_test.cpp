// The file logger type's flushes through its own queue: every line written, and the type's destruction waits
// for the queue.
#include "../threads/threadtest_support.h"
#include "filetest_support.h"

using namespace zelvo;
using namespace filetest;

namespace
{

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

TEST_F(FileType, AQueuedFlushWithNothingLeftSucceeds)
{
    ASSERT_TRUE(InitCoreThreads(2, true));
    const std::string path = _folder.File("queued.log");
    {
        LoggerRef logger;
        LoggerTypeRef type = Make(logger, path, false, true);
        ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("one")));
        // The queued flush may already have closed the stream when the stream's own flush is asked for.
        EXPECT_TRUE(type.Flush());
        EXPECT_TRUE(type.Flush());
        LoggerTypeRef removed = type;
        ASSERT_TRUE(logger.RemoveLoggerType(removed));
    }
    EXPECT_EQ(Read(path), "one\n");
    StopCoreThreads();
    FreeCoreThreads();
}

} // namespace
