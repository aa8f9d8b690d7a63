// An element whose copy fails on request: the k-th copy from now on fails (CopyFrom answers false), and
// every element holds a counted handle so that the counts show what a failed copy leaves behind.
#pragma once

#include "counted_handle.h"

namespace arraytest
{

// The copy that fails: 1 for the next one, 0 for none.
inline Int g_failCopyAt = 0;
inline Int g_copiesMade = 0;

inline void FailCopyAt(Int k)
{
    g_failCopyAt = k;
    g_copiesMade = 0;
}

class FailingCopy
{
public:
    static constexpr Bool ZERO_IS_DEFAULT = true;

    FailingCopy() = default;
    explicit FailingCopy(Int value) : _handle(CountedHandle::Make(value)) {}
    FailingCopy(FailingCopy&&) noexcept = default;
    FailingCopy& operator=(FailingCopy&&) noexcept = default;
    FailingCopy(const FailingCopy&) = delete;
    FailingCopy& operator=(const FailingCopy&) = delete;

    [[nodiscard]] Bool CopyFrom(const FailingCopy& source)
    {
        ++g_copiesMade;
        if (g_failCopyAt > 0 && g_copiesMade == g_failCopyAt)
            return false;
        _handle = source._handle;
        return true;
    }

    Int GetValue() const { return _handle.GetValue(); }
    const CountedHandle& GetHandle() const { return _handle; }

private:
    CountedHandle _handle;
};

} // namespace arraytest
