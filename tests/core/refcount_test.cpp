// Counted blocks: concurrent reference pairs keep the count and the flag bits, the last release is seen exactly
// once, the shared threshold, and the weak-reference mark in the second header word.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

struct BlockFixture : ::testing::Test
{
    void SetUp() override
    {
        block = HookAlloc(64, true, nullptr);
        ASSERT_NE(block, nullptr);
    }
    void TearDown() override { HookFree(block); }
    void* block = nullptr;
};

} // namespace

TEST_F(BlockFixture, NewBlockHeaderIsZero)
{
    EXPECT_EQ(ReferenceCountWord(block), 0u);
    EXPECT_EQ(*WeakMarkWordAddress(block), 0u);
    EXPECT_FALSE(HasWeakReferenceMark(block));
}

TEST_F(BlockFixture, ConcurrentPairsKeepCountAndFlags)
{
    constexpr UInt64 FLAGS = 5; // bits 0 and 2: one reference with them still reads as not shared
    SetReferenceCountWord(block, REFERENCE_ONE | FLAGS);
    constexpr int THREADS = 8;
    constexpr int PAIRS = 100000;
    std::atomic<int> lastAnswers{0};
    std::atomic<int> sharedMisses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < PAIRS; ++i)
                {
                    AddReference(block);
                    if (!IsShared(block))
                        sharedMisses.fetch_add(1, std::memory_order_relaxed);
                    if (ReleaseReference(block))
                        lastAnswers.fetch_add(1, std::memory_order_relaxed);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(lastAnswers.load(), 0) << "a release while another reference was held answered last";
    EXPECT_EQ(sharedMisses.load(), 0) << "a block held twice read as not shared";
    EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE | FLAGS);
    EXPECT_FALSE(IsShared(block));
    EXPECT_TRUE(ReleaseReference(block)) << "the single final release is the last";
}

TEST_F(BlockFixture, LastReleaseIsAnsweredOnceAcrossThreads)
{
    constexpr int THREADS = 8;
    SetReferenceCountWord(block, REFERENCE_ONE * THREADS);
    std::atomic<int> lastAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&]
            {
                if (ReleaseReference(block))
                    lastAnswers.fetch_add(1, std::memory_order_relaxed);
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(lastAnswers.load(), 1);
}

TEST_F(BlockFixture, SharedAndLastTable)
{
    struct Row
    {
        UInt64 word;
        Bool shared;
        Bool lastOnRelease;
    };
    const Row rows[] = {
        {0, false, true},
        {16, false, true},
        {17, false, true},
        {21, false, true},
        {23, false, true},
        // Flag bit 3 makes a single reference read as shared, though its release is still the last.
        {24, true, true},
        {31, true, true},
        {32, true, false},
        {33, true, false},
        {48, true, false},
        {1600, true, false},
    };
    for (const Row& row : rows)
    {
        SetReferenceCountWord(block, row.word);
        EXPECT_EQ(IsShared(block), row.shared) << "count word " << row.word;
        EXPECT_EQ(ReleaseReference(block), row.lastOnRelease) << "count word " << row.word;
        EXPECT_EQ(ReferenceCountWord(block), row.word - REFERENCE_ONE) << "count word " << row.word;
        AddReference(block);
        EXPECT_EQ(ReferenceCountWord(block), row.word) << "count word " << row.word;
    }
}

TEST_F(BlockFixture, WeakMarkIsBitZeroOfTheSecondWord)
{
    SetReferenceCountWord(block, REFERENCE_ONE);
    SetWeakReferenceMark(block, true);
    EXPECT_TRUE(HasWeakReferenceMark(block));
    EXPECT_EQ(*WeakMarkWordAddress(block), WEAK_REFERENCE_MARK);
    EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE) << "the mark is not a count flag";
    *WeakMarkWordAddress(block) |= 0x100;
    SetWeakReferenceMark(block, false);
    EXPECT_FALSE(HasWeakReferenceMark(block));
    EXPECT_EQ(*WeakMarkWordAddress(block), 0x100u) << "clearing the mark leaves the other bits";
    *WeakMarkWordAddress(block) = 0;
}

namespace
{
Int g_frees = 0;
void CountingFree(void* block)
{
    ++g_frees;
    CoreHookDefaults::Free(block);
}
} // namespace

TEST(CountedBlock, ReleaseCountedBlockFreesAfterTheLast)
{
    g_coreHooks.free.store(&CountingFree, std::memory_order_release);
    void* block = HookAlloc(32, false, nullptr);
    ASSERT_NE(block, nullptr);
    SetReferenceCountWord(block, REFERENCE_ONE);
    AddReference(block);
    EXPECT_FALSE(ReleaseCountedBlock(block));
    EXPECT_EQ(g_frees, 0);
    EXPECT_TRUE(ReleaseCountedBlock(block));
    EXPECT_EQ(g_frees, 1);
    EXPECT_FALSE(ReleaseCountedBlock(nullptr));
    EXPECT_EQ(g_frees, 1);
    g_coreHooks.free.store(&CoreHookDefaults::Free, std::memory_order_release);
}
