// The small-object churn that the allocator benchmarks share: one fixed sequence of (window index, size) steps,
// the same for every allocator and thread, the touch of a block's first and last byte, and the churn loop.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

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

// One thread's churn: a window of live blocks; each step frees one and allocates one into its place, touching its
// first and last byte. Calls provides static Alloc(size_t) and Free(void*).
template <typename Calls> void RunChurn(benchmark::State& state)
{
    std::vector<void*> window(WINDOW);
    for (Int i = 0; i < WINDOW; ++i)
    {
        UInt32 size = g_sequence[(i * 7) & (SEQUENCE - 1)].size;
        window[i] = Calls::Alloc(size);
        Touch(window[i], size);
    }
    Int position = (state.thread_index() * 4099) & (SEQUENCE - 1);
    for (auto _ : state)
    {
        for (Int k = 0; k < OPS_PER_ITERATION; ++k)
        {
            const Step step = g_sequence[position];
            position = (position + 1) & (SEQUENCE - 1);
            Calls::Free(window[step.index]);
            void* block = Calls::Alloc(step.size);
            Touch(block, step.size);
            window[step.index] = block;
        }
    }
    // An allocator that can tell what it holds reports it with the window still live (outside the timed loop).
    if constexpr (requires { Calls::HeldBytes(); })
    {
        state.counters["held_MiB"] = double(Calls::HeldBytes()) / double(1 << 20);
        state.counters["live_MiB"] = double(Calls::LiveBytes()) / double(1 << 20);
    }
    for (void* block : window)
        Calls::Free(block);
    state.SetItemsProcessed(state.iterations() * OPS_PER_ITERATION);
}

using benchsupport::RateReporter;

std::string ChurnName(const char* allocator, Int threads)
{
    return std::string("churn/") + allocator + "/real_time/threads:" + std::to_string(threads);
}

} // namespace churn
