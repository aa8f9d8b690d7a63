// Secure random numbers: the generator behind the null provider, the provider's handle word, the default
// provider's refusal while no system bytes can be had, the system draw through EINTR and short counts, and
// threads drawing from the generator at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "zelvo/errorbase.h"
#include "zelvo/secure_random.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace
{

// Puts the provider back as the unit's initialization step leaves it.
class ProviderScope
{
public:
    ProviderScope() : _hook(g_getRandomHook.load()), _state(PrivateGetRandomGeneratorState()) {}
    ~ProviderScope()
    {
        g_getRandomHook.store(_hook);
        EXPECT_TRUE(PrivateInitSecureRandom());
        PrivateSetRandomGeneratorState(_state);
    }

private:
    GetRandomFn _hook;
    UInt32 _state;
};

ssize_t FailsWithNoSystem(void*, size_t, unsigned int)
{
    errno = ENOSYS;
    return -1;
}

int g_calls = 0;

// Interrupted on every other call, and at most three bytes at a time.
ssize_t InterruptedAndShort(void* buffer, size_t count, unsigned int)
{
    if (g_calls++ % 2 == 0)
    {
        errno = EINTR;
        return -1;
    }
    const size_t given = count < 3 ? count : 3;
    std::memset(buffer, 0xA5, given);
    return ssize_t(given);
}

TEST(SecureRandom, TheNullProviderDrawsFromTheGenerator)
{
    ProviderScope scope;
    PrivateSetRandomGeneratorState(1);
    UChar bytes[8] = {0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    EXPECT_TRUE(SecureRandom::GetRandomNumber(nullptr, Block<UChar>(bytes, 6)));
    const UChar expected[8] = {0xCE, 0x0D, 0x01, 0x00, 0xF7, 0x83, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    EXPECT_EQ(PrivateGetRandomGeneratorState(), 0x1C5983F7u);
    // No bytes, or fewer than none: true, the state untouched.
    EXPECT_TRUE(SecureRandom::GetRandomNumber(nullptr, Block<UChar>(bytes, 0)));
    EXPECT_TRUE(SecureRandom::GetRandomNumber(nullptr, Block<UChar>(bytes, -4)));
    EXPECT_EQ(PrivateGetRandomGeneratorState(), 0x1C5983F7u);
    // A null pointer advances without writing.
    EXPECT_TRUE(SecureRandom::GetRandomNumber(nullptr, Block<UChar>(nullptr, 5)));
    EXPECT_EQ(PrivateGetRandomGeneratorState(), UInt32(UInt32(0x1C5983F7u * 69069u + 1) * 69069u + 1));
    EXPECT_EQ(PrivateSeedRandomGenerator(1), 69070u);
    EXPECT_EQ(PrivateGetRandomGeneratorState(), 69070u);
}

TEST(SecureRandom, AProviderWhoseHandleIsZeroRefuses)
{
    UIntPtr handle = 0;
    UChar bytes[4] = {};
    EXPECT_FALSE(SecureRandom::GetRandomNumber(&handle, Block<UChar>(bytes, 4)));
    handle = 1;
    EXPECT_TRUE(SecureRandom::GetRandomNumber(&handle, Block<UChar>(bytes, 4)));
    EXPECT_FALSE(SecureRandom::GetRandomNumber(&handle, Block<UChar>(nullptr, 4)));
    EXPECT_FALSE(SecureRandom::GetRandomNumber(&handle, Block<UChar>(bytes, -1)));
}

TEST(SecureRandom, TheDefaultProviderFillsWithSystemBytes)
{
    ProviderScope scope;
    ASSERT_TRUE(PrivateInitSecureRandom());
    SecureRandomProvider provider = SecureRandom::GetDefaultProvider();
    ASSERT_NE(provider, nullptr);
    UChar first[32] = {};
    UChar second[32] = {};
    ASSERT_TRUE(SecureRandom::GetRandomNumber(provider, Block<UChar>(first)));
    ASSERT_TRUE(SecureRandom::GetRandomNumber(provider, Block<UChar>(second)));
    EXPECT_NE(std::memcmp(first, second, 32), 0);
    // The system's answers of EINTR and short counts are gone through.
    g_calls = 0;
    g_getRandomHook.store(&InterruptedAndShort);
    UChar block[10] = {};
    EXPECT_TRUE(PrivateGetSystemRandomBytes(block, 10));
    for (UChar byte : block)
        EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(g_calls, 8); // four interruptions, four draws of 3, 3, 3 and 1 bytes
}

TEST(SecureRandom, AFailedAcquisitionLeavesTheDefaultProviderRefusing)
{
    ProviderScope scope;
    g_getRandomHook.store(&FailsWithNoSystem);
    Result<void> started = PrivateInitSecureRandom();
    ExpectError(started, CORE_ERROR::UNKNOWN, "Could not acquire crypt context.");
    // Never null, but its handle word is 0: secure bytes are refused, not made up.
    SecureRandomProvider provider = SecureRandom::GetDefaultProvider();
    ASSERT_NE(provider, nullptr);
    UChar bytes[16] = {};
    EXPECT_FALSE(SecureRandom::GetRandomNumber(provider, Block<UChar>(bytes)));
    EXPECT_FALSE(SecureRandom::GetRandomNumber(SecureRandom::GetDefaultProvider(), Block<UChar>(bytes, 1)));
}

TEST(SecureRandom, TheUnitsEndDropsTheHandle)
{
    ProviderScope scope;
    ASSERT_TRUE(PrivateInitSecureRandom());
    UChar bytes[4] = {};
    EXPECT_TRUE(SecureRandom::GetRandomNumber(SecureRandom::GetDefaultProvider(), Block<UChar>(bytes)));
    PrivateFreeSecureRandom();
    EXPECT_FALSE(SecureRandom::GetRandomNumber(SecureRandom::GetDefaultProvider(), Block<UChar>(bytes)));
}

TEST(SecureRandom, ThreadsDrawFromTheGeneratorAtOnce)
{
    ProviderScope scope;
    PrivateSetRandomGeneratorState(7);
    constexpr int THREADS = 8;
    constexpr int DRAWS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            []
            {
                UChar bytes[4];
                for (int i = 0; i < DRAWS; ++i)
                    EXPECT_TRUE(SecureRandom::GetRandomNumber(nullptr, Block<UChar>(bytes)));
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Every step was taken once: the state is the one after all of them.
    UInt32 expected = 7;
    for (int i = 0; i < THREADS * DRAWS; ++i)
        expected = expected * 69069u + 1;
    EXPECT_EQ(PrivateGetRandomGeneratorState(), expected);
}

} // namespace
