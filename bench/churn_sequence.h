// The small-object churn that the allocator benchmarks share: one fixed sequence of (window index, size) steps,
// the same for every allocator and thread, and the touch of a block's first and last byte.
#pragma once

#include "zelvo/apibase.h"

namespace churn
{

using zelvo::Int;
using zelvo::UInt32;
using zelvo::UInt64;

inline constexpr Int WINDOW = 4096;
inline constexpr Int SEQUENCE = Int(1) << 16;
inline constexpr Int OPS_PER_ITERATION = 256;

struct Step
{
    UInt32 index;
    UInt32 size;
};
inline Step g_sequence[SEQUENCE];

// Sizes 16 ... 512 from a xorshift generator with a fixed seed.
inline void MakeSequence()
{
    UInt64 state = 0x9E3779B97F4A7C15ull;
    for (Step& step : g_sequence)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        step.index = UInt32(state % UInt64(WINDOW));
        step.size = UInt32(16 + (state >> 32) % (512 - 16 + 1));
    }
}

inline void Touch(void* block, UInt32 size)
{
    auto* bytes = static_cast<unsigned char*>(block);
    bytes[0] = 1;
    bytes[size - 1] = 1;
}

} // namespace churn
