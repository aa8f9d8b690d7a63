// Crypto keys: buffer sizes, keys without bits or without bytes, the moved callback destroyed once, keys refused as a
// whole (a buffer that cannot be made, a negative bit size), and key material cleared before its buffer is freed, on an
// allocator that watches the blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "zelvo/allocator.h"
#include "zelvo/cryptography_key.h"
#include "zelvo/datatype.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Utf8;

namespace
{

// No byte in here is zero. The clearing test relies on that: a buffer freed with its key bytes
// still in it can't pass for a cleared one.
const UChar BYTES[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                         0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// The calling thread's allocator for a test: it records the size of every block it hands out (they come from the
// system allocator) and, for the blocks it is told to watch, whether their bytes were all zero when they were
// freed. A block range resolver names it as the owner of its blocks, so that every free of them reaches it.
struct WatchingAllocator final : AllocatorBase
{
    // The three maps below are read and written under this lock. It is not recursive, so no method
    // may call back into Resolve, SizeOf, Watch or ZeroAtFree while holding it.
    std::mutex mutex;
    std::map<const void*, Int> sizes;
    std::map<const void*, Int> watched;
    std::map<const void*, bool> zeroAtFree;
    // The request refused (counted from 1; 0 refuses none).
    Int failAt = 0;
    // Counts refused requests too, so a test can tell from the difference whether more requests
    // followed a refusal.
    Int requests = 0;

    // Refuses the n-th request from now on.
    void Arm(Int n) { failAt = requests + n; }

    // Resolve is installed as a plain function without an object argument, so it finds the
    // allocator of the running test through this pointer. It is null outside SetUp and TearDown.
    static WatchingAllocator*& Current()
    {
        static WatchingAllocator* current = nullptr;
        return current;
    }
    static AllocatorBase* Resolve(const void* block)
    {
        WatchingAllocator* self = Current();
        if (!self)
            return nullptr;
        // Returning null for a block that isn't in sizes leaves blocks from elsewhere to their own
        // owner.
        std::lock_guard<std::mutex> lock(self->mutex);
        return self->sizes.count(block) ? self : nullptr;
    }

    // The -1 for an unknown block lets a size check prove the origin as well: a buffer from
    // another allocator can't match an expected size.
    Int SizeOf(const void* block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sizes.find(block);
        return found == sizes.end() ? -1 : found->second;
    }
    void Watch(const void* block, Int bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        watched[block] = bytes;
    }
    // 1 when the block was freed with zero bytes, 0 when freed with others, -1 when not freed.
    int ZeroAtFree(const void* block)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = zeroAtFree.find(block);
        return found == zeroAtFree.end() ? -1 : int(found->second);
    }

    void Destroy() override {}
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override
    {
        // The counter is raised before the comparison, so it is at least 1 here and a failAt of 0
        // matches no request. After Arm(2) with 5 requests made, failAt is 7: request 6 passes, 7
        // is refused and 8 passes again.
        if (++requests == failAt)
            return nullptr;
        void* block = GetSystemAllocator()->Alloc(size, clear, location);
        if (block)
        {
            // Taken after the system allocator has answered, so the lock covers just the map
            // entry. A failed request leaves no entry.
            std::lock_guard<std::mutex> lock(mutex);
            sizes[block] = size;
        }
        return block;
    }
    void* Realloc(void* block, Int size, const SourceLocation* location) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sizes.erase(block);
        }
        return GetSystemAllocator()->Realloc(block, size, location);
    }
    void Free(void* block) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The bytes have to be examined here, while the block is still allocated; after
            // FreeAnyBlock they may not be read any more.
            auto found = watched.find(block);
            if (found != watched.end())
            {
                bool zero = true;
                for (Int i = 0; i < found->second; ++i)
                    zero = zero && static_cast<const UChar*>(block)[i] == 0;
                zeroAtFree[block] = zero;
                // The system allocator may hand the same address out again, and a later block
                // there must not be judged by this one's length. The verdict itself stays in
                // zeroAtFree.
                watched.erase(found);
            }
            // From here the block belongs to the system allocator again.
            sizes.erase(block);
        }
        // Runs after the lock's scope has ended and the block has left sizes. If the resolver is
        // asked about the block again, it can take the mutex and no longer names this allocator,
        // so the free does not come back here.
        FreeAnyBlock(block);
    }
    Int GetBlockSize(const void* block) override { return GetAnyBlockSize(block); }
    Int ReleaseUnused(Bool) override { return 0; }
    void GetStatistics(AllocatorStatistics*) override {}
    Bool MergeInto(AllocatorBase*) override { return true; }
    Bool EnumerateBlocks(AllocatorBlockCallback, void*) override { return false; }
};

// Runs the calling thread on a WatchingAllocator.
class CryptoKeys : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to succeed before anything else is installed; on failure the ASSERT leaves SetUp and
        // the test body is not run.
        ASSERT_TRUE(InitMemoryGlobals(false, true, false));
        _previousResolver = GetBlockRangeResolver();
        // Set before the resolver is installed, so that Resolve finds an allocator from its first
        // call on.
        WatchingAllocator::Current() = &_allocator;
        SetBlockRangeResolver(&WatchingAllocator::Resolve);
        UseAllocatorForThread(&_allocator);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: first no new blocks come from _allocator, then the earlier
        // resolver returns, and the pointer Resolve reads is cleared last.
        UseAllocatorForThread(nullptr);
        SetBlockRangeResolver(_previousResolver);
        WatchingAllocator::Current() = nullptr;
        FreeMemoryGlobals(nullptr);
    }

    // GoogleTest builds a new fixture object for each test, so the maps and the request counter
    // start out empty and at 0.
    WatchingAllocator _allocator;
    BlockRangeResolverFn _previousResolver = nullptr;
};

TEST_F(CryptoKeys, BuffersHoldTheFewestWholeBytes)
{
    struct Row
    {
        Int bits;
        Int bytes;
    };
    // Bits are rounded up to whole bytes: 8 bits fit in 1 byte, 9 need 2, and 12 need 2 with four
    // bits left over.
    const Row rows[] = {{12, 2}, {128, 16}, {1, 1}, {8, 1}, {9, 2}};
    for (const Row& row : rows)
    {
        EXPECT_EQ(CryptoKeyBufferSize(row.bits), row.bytes) << row.bits;
        CryptoKey key =
            CryptoKey::Create(Id::FromLiteral("aes"), 128, BYTES, row.bits, BYTES, row.bits, 0, CryptoKeyCallback());
        ASSERT_TRUE(key) << row.bits;
        EXPECT_EQ(_allocator.SizeOf(key.GetKey1()), row.bytes) << row.bits;
        EXPECT_EQ(_allocator.SizeOf(key.GetKey2()), row.bytes) << row.bits;
        // Compares whole bytes, so for 12 bits the unused half of the second byte must have been
        // copied too, not masked off.
        EXPECT_EQ(std::memcmp(key.GetKey1(), BYTES, size_t(row.bytes)), 0) << row.bits;
        EXPECT_NE(key.GetKey1(), BYTES) << "a copy of its own";
        EXPECT_EQ(key.GetKey1BitSize(), row.bits);
    }
}

TEST_F(CryptoKeys, NoBitsNoBufferAndNoBytesAZeroedBuffer)
{
    CryptoKey empty = CryptoKey::Create(Id::FromLiteral("aes"), 128, BYTES, 0, nullptr, 0, 0, CryptoKeyCallback());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.GetKey1(), nullptr) << "also when a pointer was passed";
    EXPECT_EQ(empty.GetKey2(), nullptr);

    // 20 bits lie between 16 and 24, so the buffer has 3 bytes. A bit size without a source
    // pointer is a valid request and not an error.
    CryptoKey zeroed = CryptoKey::Create(Id::FromLiteral("des"), 64, nullptr, 20, nullptr, 0, 0, CryptoKeyCallback());
    ASSERT_TRUE(zeroed);
    ASSERT_NE(zeroed.GetKey1(), nullptr);
    EXPECT_EQ(_allocator.SizeOf(zeroed.GetKey1()), 3);
    for (Int i = 0; i < 3; ++i)
        EXPECT_EQ(zeroed.GetKey1()[i], 0) << i;
    EXPECT_STREQ(zeroed.GetCryptoAlgorithm().GetText(), "des");
    EXPECT_EQ(zeroed.GetBlockBitSize(), 64);
}

TEST_F(CryptoKeys, TheCallbackIsMovedInAndDestroyedOnce)
{
    // A callable that reports its own destruction. Moving hands the destroyed counter on and
    // leaves null behind, so moved-from shells go uncounted and the total tells how often the live
    // callable was destroyed.
    struct Probe
    {
        std::atomic<int>* destroyed;
        std::atomic<int>* calls;
        Probe(std::atomic<int>* d, std::atomic<int>* c) : destroyed(d), calls(c) {}
        Probe(Probe&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), calls(other.calls) {}
        Probe(const Probe&) = delete;
        ~Probe()
        {
            if (destroyed)
                destroyed->fetch_add(1);
        }
        Result<void> operator()(const CryptoKey&) const
        {
            calls->fetch_add(1);
            return OK;
        }
    };
    std::atomic<int> destroyed{0};
    std::atomic<int> calls{0};
    CryptoKeyCallback callback{Probe(&destroyed, &calls)};
    ASSERT_TRUE(callback);
    CryptoKey key = CryptoKey::Create(Id::FromLiteral("aes"), 128, BYTES, 128, nullptr, 0, 3, std::move(callback));
    ASSERT_TRUE(key);
    EXPECT_FALSE(callback) << "the caller's delegate is empty";
    ASSERT_TRUE(key.GetCallbackFunction());
    EXPECT_TRUE(key.GetCallbackFunction()(key));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(key.GetFlags(), 3u);
    // Neither the moves into the delegate and the key nor the call itself may have destroyed the
    // live Probe; that has to wait for the key to go.
    EXPECT_EQ(destroyed.load(), 0);
    key.Reset();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(CryptoKeys, AKeyThatCannotBeWholeIsNotMade)
{
    std::atomic<int> destroyed{0};
    struct Counted
    {
        std::atomic<int>* destroyed;
        explicit Counted(std::atomic<int>* d) : destroyed(d) {}
        Counted(Counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
        ~Counted()
        {
            if (destroyed)
                destroyed->fetch_add(1);
        }
        Result<void> operator()(const CryptoKey&) const { return OK; }
    };
    // Allocation 1 is the key block, 2 the first buffer, 3 the second.
    for (int failing : {1, 2, 3})
    {
        // Built before Arm, so whatever the delegate itself may request is not counted among the
        // three allocations of the key.
        CryptoKeyCallback callback{Counted(&destroyed)};
        _allocator.Arm(failing);
        const Int before = _allocator.requests;
        CryptoKeyImpl* key = CryptoKeyInterface::Alloc(ZELVO_SOURCE_LOCATION, Id::FromLiteral("aes"), 128, BYTES, 128,
                                                       BYTES, 64, 0, std::move(callback));
        // With failing at 2, the key block is granted and the first buffer refused, so the counter
        // rises by exactly 2. A try for the second buffer would make it 3.
        EXPECT_EQ(_allocator.requests, before + failing) << "nothing allocated after the refusal, " << failing;
        EXPECT_EQ(key, nullptr) << failing;
        EXPECT_TRUE(callback) << "the callback stays with the caller, " << failing;
    }
    // One destruction per round, at the end of the loop body where the caller's own delegate goes
    // out of scope.
    EXPECT_EQ(destroyed.load(), 3);
    // A truncating (bits + 7) / 8 gives 0 bytes for both values, the same as for an empty key, so
    // the sign has to be judged on the bit size. The two calls put the bad size on the first and
    // then on the second key.
    for (Int bits : {Int(-8), Int(-1)})
    {
        EXPECT_EQ(
            CryptoKeyInterface::Alloc(ZELVO_SOURCE_LOCATION, Id{}, 0, BYTES, bits, nullptr, 0, 0, CryptoKeyCallback()),
            nullptr);
        EXPECT_EQ(
            CryptoKeyInterface::Alloc(ZELVO_SOURCE_LOCATION, Id{}, 0, nullptr, 0, BYTES, bits, 0, CryptoKeyCallback()),
            nullptr);
    }
}

TEST_F(CryptoKeys, KeyMaterialIsClearedBeforeItsBufferIsFreed)
{
    CryptoKey key = CryptoKey::Create(Id::FromLiteral("aes"), 128, BYTES, 128, BYTES, 12, 0, CryptoKeyCallback());
    ASSERT_TRUE(key);
    // Fetched before Reset, because the key is empty afterwards. Once the buffers are freed, the
    // pointers serve just as map keys and are not read through.
    const UChar* first = key.GetKey1();
    const UChar* second = key.GetKey2();
    _allocator.Watch(first, 16);
    // The second key has 12 bits, hence 2 bytes. Watching more would read past the end of the
    // block.
    _allocator.Watch(second, 2);
    key.Reset();
    // Expecting 1 rules out two failures: 0 would mean key bytes were still there, -1 that the
    // buffer was not freed at all.
    EXPECT_EQ(_allocator.ZeroAtFree(first), 1);
    EXPECT_EQ(_allocator.ZeroAtFree(second), 1);
}

} // namespace
