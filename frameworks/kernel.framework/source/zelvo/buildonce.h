// Values built once on first use, guarded by a 32-bit state word: 0 not built, 1 being built, 2 built. The caller
// whose compare-and-swap turns 0 into 1 builds and then stores 2, or 0 after a failure (so that a later caller
// tries again); the others spin with the kernel's back-off until the word is 2 or they can claim it.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

// Builds under the state word. build() answers whether the value stays built (false: the word goes back to 0) or
// an error, which is passed on (the word then 2 with keepFailure, else 0). The answer is true for the call that
// ran build, false for one that found the value built.
template <typename BUILD>
[[nodiscard]] Result<Bool> BuildOnce(std::atomic<Int32>& state, Bool keepFailure, BUILD&& build)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &state};
    for (;;)
    {
        Int32 seen = state.load(std::memory_order_acquire);
        if (seen == 2)
            break;
        if (seen == 0 && state.compare_exchange_strong(seen, 1, std::memory_order_acq_rel))
        {
            Result<Bool> built = build();
            state.store((built ? built.GetValue() : keepFailure) ? 2 : 0, std::memory_order_release);
            PrivateReportSpinWaitEnd(wait);
            if (!built)
                return built.GetError();
            return true;
        }
        PrivateSpinBackoff(&wait);
    }
    PrivateReportSpinWaitEnd(wait);
    return false;
}

} // namespace zelvo
