// Data types on many threads: handles of static and counted records copied and dropped at once, and a lazily made
// type asked for by many threads at once, whose maker runs once.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zelvo_test/racingthreads.h"
#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/datatype.h"

using namespace zelvo;
using namespace datatypetest;

namespace
{

struct Unreferenced
{
    static inline std::atomic<int> calls{0};
    static void Record(DataTypeImpl*) { ++calls; }
};

TEST(Threads, HandlesOfStaticAndCountedRecords)
{
    TypeHooksGuard guard;
    g_dataTypeHooks.handleUnreferencedType.store(&Unreferenced::Record);
    Unreferenced::calls = 0;
    StaticDataTypeStorage staticStorage{{0, 0}, PlainRecord("test.threads.static", 4), "", nullptr};
    const UInt64 staticWord = staticStorage._header[1];
    Held patternHeld = Hold(PlainRecord("test.threads.counted", 4));
    DataTypeImpl& pattern = patternHeld._type;
    DataTypeImpl* counted = NewHeapRecord(pattern);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 1000000;
    {
        DataType countedHandle = DataType::Adopt(counted);
        DataType staticHandle(&staticStorage._type);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back(
                [&]
                {
                    for (int round = 0; round < ROUNDS; ++round)
                    {
                        DataType a = countedHandle;
                        DataType b = staticHandle;
                        DataType c = a;
                        DataType::Assign(c, b);
                        DataType::Reset(a);
                    }
                });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(ReferenceCountWord(counted), REFERENCE_ONE);
        EXPECT_EQ(Unreferenced::calls, 0);
    }
    EXPECT_EQ(staticStorage._header[1], staticWord) << "the static count word never moved";
    EXPECT_EQ(Unreferenced::calls, 1) << "the counted record reached the library once";
    FreeHeapRecord(counted);
}

constinit StaticDataTypeStorage g_onceStorage{};

struct OnceMaker
{
    static inline std::atomic<int> calls{0};
    static Result<DataType> Make()
    {
        ++calls;
        // Let the others arrive while this one makes the type.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_onceStorage._type = PlainRecord("test.threads.once", 4);
        g_onceStorage._type._flags = 0;
        return DataType(&g_onceStorage._type);
    }
};

// Fault: the maker runs once however many threads ask at once, and every thread sees the one type.
TEST(Threads, ALazyTypeIsMadeOnce)
{
    LazyDataTypeRecord record;
    record._maker = &OnceMaker::Make;
    constexpr int THREADS = 16;
    std::vector<const DataTypeImpl*> seen(THREADS, nullptr);
    zelvotest::RunTogether(THREADS, [&](int t) { seen[size_t(t)] = LazyDataTypeRecord::Get(record).GetPointer(); });
    EXPECT_EQ(OnceMaker::calls, 1);
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(seen[size_t(t)], &g_onceStorage._type) << t;
    EXPECT_TRUE(g_onceStorage._type.IsStatic());
    EXPECT_EQ(ReferenceCountWord(&g_onceStorage._type), REFERENCE_ONE) << "the one reference the static type keeps";
}

} // namespace
