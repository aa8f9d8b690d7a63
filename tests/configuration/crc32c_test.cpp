// CRC-32C: known values, the UTF-16 key hash, and the two paths agreeing at every alignment.
#include "zelvo/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zelvo/cpuid.h"

namespace
{

// Compares the table and SSE4.2 implementations of CRC-32C with fixed results and with each other.
// Crc32cHardware is called only after GetCpuFeatures reports sse42, because the instruction does
// not exist on processors without it. Where it does exist, the table version serves as the
// reference for random data.
TEST(Crc32c, KnownValues)
{
    struct Row
    {
        const char* text;
        zelvo::UInt32 expected;
    };
    const Row rows[] = {
        {"", 0x00000000u},
        {"123456789", 0xE3069283u},
        {"a", 0xC1D04330u},
    };
    for (const Row& row : rows)
    {
        const zelvo::Int size = static_cast<zelvo::Int>(std::strlen(row.text));
        EXPECT_EQ(zelvo::Crc32c(row.text, size), row.expected) << row.text;
        EXPECT_EQ(zelvo::Crc32cTable(row.text, size), row.expected) << row.text;
        if (zelvo::GetCpuFeatures().sse42)
        {
            EXPECT_EQ(zelvo::Crc32cHardware(row.text, size), row.expected) << row.text;
        }
    }
}

TEST(Crc32c, KeyHashOverUtf16Units)
{
    // The second argument counts UTF-16 units, not bytes: this key has 13 units in 26 bytes.
    EXPECT_EQ(zelvo::Crc32cUtf16(u"g_threadcount", 13), 0xAA57AA23u);
    EXPECT_EQ(zelvo::Crc32cUtf16(u"a", 1), 0x625FCAA3u);
}

TEST(Crc32c, PathsAgreeOnRandomInputsAtEveryAlignment)
{
    if (!zelvo::GetCpuFeatures().sse42)
        GTEST_SKIP() << "no SSE4.2 on this processor";
    // A fixed seed repeats the same sizes and bytes on each run, so a failing round can be
    // reproduced.
    std::mt19937 random(40);
    // The longest input is 300 bytes and the largest offset is 7, so at most 307 of the 316 bytes
    // are used.
    std::vector<unsigned char> buffer(300 + 16);
    for (int round = 0; round < 10000; ++round)
    {
        const int size = static_cast<int>(random() % 301);
        const int offset = round % 8;
        for (int i = 0; i < size; ++i)
            buffer[offset + i] = static_cast<unsigned char>(random());
        const void* data = buffer.data() + offset;
        ASSERT_EQ(zelvo::Crc32cHardware(data, size), zelvo::Crc32cTable(data, size))
            << "size " << size << " offset " << offset;
    }
}

} // namespace
