// Writes on several threads while another adds and removes outputs of the same logger: every write walks the
// entries it took, and no output is used after it went.
#include <gtest/gtest.h>

#include <atomic>

#include "loggertest_support.h"
#include "zelvo/string.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

TEST(LoggerStress, WriteWhileChangingTypes)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ClassImpl* cls = loggertest::RecorderClass();
    ASSERT_NE(cls, nullptr);
    Result<LoggerRef> made = LoggerRef::Create();
    ASSERT_TRUE(made);
    LoggerRef logger = made.GetValue();
    // One output that stays, so that no write meets an empty logger.
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, cls));
    constexpr int WRITERS = 6;
    constexpr int WRITES = 2000;
    constexpr int CHANGES = 300;
    std::atomic<int> failed{0};
    std::atomic<bool> writing{true};
    std::atomic<int> writersLeft{WRITERS};
    zelvotest::RunTogether(WRITERS + 1,
                           [&](int t)
                           {
                               if (t == WRITERS)
                               {
                                   for (int i = 0; i < CHANGES || writing.load(); ++i)
                                   {
                                       if (!logger.AddLoggerType(TARGETAUDIENCE::ALL, cls))
                                           ++failed;
                                       BaseArray<LoggerEntry> entries = logger.GetLoggerTypes();
                                       LoggerTypeRef last = entries[entries.GetCount() - 1].type;
                                       if (!logger.RemoveLoggerType(last))
                                           ++failed;
                                   }
                                   return;
                               }
                               for (int i = 0; i < WRITES; ++i)
                               {
                                   if (!logger.Write(TARGETAUDIENCE::ALL, StringFromCString("w")))
                                       ++failed;
                               }
                               if (--writersLeft == 0)
                                   writing = false;
                           });
    EXPECT_EQ(failed.load(), 0);
    // Every write reached the output that stayed, and every line came whole.
    size_t written = 0;
    Bool whole = true;
    {
        std::lock_guard<std::mutex> guard(loggertest::GetRecordings().mutex);
        for (const auto& [object, lines] : loggertest::GetRecordings().lines)
        {
            written += lines.size();
            for (const loggertest::Written& line : lines)
                whole = whole && line.text == "w\n";
        }
    }
    EXPECT_GE(written, size_t(WRITERS) * WRITES);
    EXPECT_TRUE(whole);
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 1);
}

} // namespace
