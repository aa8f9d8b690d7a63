// zelvo::UniqueHash: the 128-bit hash that identifies a value's contents, the hook that computes it over
// bytes (XXH3-128 of the bytes XOR XXH3-128 of no bytes, so that empty input hashes to zero), and the streaming
// hasher that gives the same hash for the bytes fed in pieces.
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

// The default hasher: XXH3-128 with the default seed of the bytes, XOR the same hash of empty input.
UniqueHash DefaultUniqueHash(const void* data, Int length);

// The unique hash of the bytes through the System table (slot PrivateGetUniqueHashCode).
UniqueHash ComputeUniqueHash(const void* data, Int length);

// The streaming hasher. Its state lives with the caller (no allocation); the bytes combined in any number of
// pieces hash as ComputeUniqueHash of all of them at once under the default hashers.
struct UniqueHasherState;

struct UniqueHasher
{
    void (*initialize)(UniqueHasherState& state);
    void (*combine)(UniqueHasherState& state, const void* data, Int length);
    UniqueHash (*finalize)(UniqueHasherState& state);
};

struct UniqueHasherState
{
    static constexpr Int STORAGE_BYTES = 640;

    alignas(64) UChar storage[STORAGE_BYTES];
};

// The default: XXH3-128 streaming with the default seed, XOR the same hash of empty input.
extern const UniqueHasher g_defaultUniqueHasher;

// The streaming front ends, through the System table's hasher slots.
void PrivateHasherInitialize(UniqueHasherState& state);
// Adds length bytes at data (nothing for a length of 0 or below).
void PrivateHasherCombine(UniqueHasherState& state, const void* data, Int length);
// Adds a hash as its 16 bytes: the low word, then the high word, each in the machine's byte order.
void PrivateHasherCombine(UniqueHasherState& state, const UniqueHash& hash);
UniqueHash PrivateHasherFinalize(UniqueHasherState& state);

} // namespace zelvo
