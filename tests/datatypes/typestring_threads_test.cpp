// The type-string parser on many threads: every thread gets the records the first parse made.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "typestring_support.h"

using namespace zelvo;
using namespace typestringtest;

// Eight threads parse the same ten texts at once, 50 rounds each, and the pointers from their
// first rounds are compared with a later parse on the main thread. The texts cover made types as
// well as two that fail, whose null pointer must be the same everywhere.
TEST(TypeStringThreads, EightThreadsGetTheSameRecords)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    const char* texts[] = {"int32",
                           "int32*",
                           "int32&&&",
                           "int32-cU",
                           "net.zelvo.parametrictype.pointer<int64*>",
                           "enum<int32,\"a\":1,\"b\":2>",
                           "(int32 a,int64 b)*",
                           "int32[A*]",
                           "nothere",
                           "int32*["};
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50;
    // Sized before the threads start, so the outer vector does not move while each thread appends
    // to its own inner one without a lock.
    std::vector<std::vector<const DataTypeImpl*>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < ROUNDS; ++round)
                    for (const char* text : texts)
                    {
                        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
                        // Later rounds only add load.
                        if (round == 0)
                            seen[t].push_back(parsed.type.GetPointer());
                    }
            });
    for (std::thread& thread : threads)
        thread.join();
    // Read after the joins, when nobody writes any more.
    for (int t = 0; t < THREADS; ++t)
        for (size_t i = 0; i < std::size(texts); ++i)
            EXPECT_EQ(seen[t][i], DataTypeLib::ParseDataType(texts[i]).type.GetPointer()) << texts[i];
}
