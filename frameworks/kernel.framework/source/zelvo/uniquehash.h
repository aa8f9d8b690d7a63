// zelvo::UniqueHash: the 128-bit hash that identifies a value's contents, and the hook that computes it over
// bytes (XXH3-128 of the bytes XOR XXH3-128 of no bytes, so that empty input hashes to zero).
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

struct UniqueHash
{
    UInt64 low;
    UInt64 high;

    constexpr Bool IsZero() const { return (low | high) == 0; }
    friend constexpr Bool operator==(const UniqueHash& a, const UniqueHash& b)
    {
        return a.low == b.low && a.high == b.high;
    }
};

// The unique hash of length bytes at data (length 0 gives the zero hash; data may then be null).
using UniqueHashFunction = UniqueHash (*)(const void* data, Int length);

// The hasher of this binary. Constant-initialised with the default, so it serves static initializers too; the
// object system may replace it with the system's hasher, and putting the default back restores the start state.
extern constinit std::atomic<UniqueHashFunction> g_uniqueHashFunction;

// The default hasher: XXH3-128 with the default seed of the bytes, XOR the same hash of empty input.
UniqueHash DefaultUniqueHash(const void* data, Int length);

// The unique hash of the bytes through the current hasher.
inline UniqueHash ComputeUniqueHash(const void* data, Int length)
{
    return g_uniqueHashFunction.load(std::memory_order_acquire)(data, length);
}

} // namespace zelvo
