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

    // The hasher that began this state serves it to the end, even when the hook is replaced meanwhile.
    const UniqueHasher* hasher;
    alignas(64) UChar storage[STORAGE_BYTES];
};

// The streaming hasher of this binary; the same rules as g_uniqueHashFunction.
extern constinit std::atomic<const UniqueHasher*> g_uniqueHasher;

// The default: XXH3-128 streaming with the default seed, XOR the same hash of empty input.
extern const UniqueHasher g_defaultUniqueHasher;

inline void PrivateHasherInitialize(UniqueHasherState& state)
{
    state.hasher = g_uniqueHasher.load(std::memory_order_acquire);
    state.hasher->initialize(state);
}

// Adds length bytes at data (nothing for a length of 0 or below).
inline void PrivateHasherCombine(UniqueHasherState& state, const void* data, Int length)
{
    if (length > 0)
        state.hasher->combine(state, data, length);
}

// Adds a hash as its 16 bytes: the low word, then the high word, each in the machine's byte order.
inline void PrivateHasherCombine(UniqueHasherState& state, const UniqueHash& hash)
{
    const UInt64 words[2] = {hash.low, hash.high};
    state.hasher->combine(state, words, Int(sizeof(words)));
}

inline UniqueHash PrivateHasherFinalize(UniqueHasherState& state)
{
    return state.hasher->finalize(state);
}

} // namespace zelvo
