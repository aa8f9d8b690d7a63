// What the stress tests of the job system share: how much smaller their counts are under a sanitizer, and a
// deadline that ends a test that hangs.
#pragma once

#include <chrono>

namespace zelvotest
{

// Sanitizers make every atomic step many times slower; the stress tests divide their counts by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int STRESS_SCALE = 8;
#else
inline constexpr int STRESS_SCALE = 1;
#endif

// A fixed point in time after which a stress test gives up and fails.
class StressDeadline
{
public:
    explicit StressDeadline(std::chrono::seconds limit = std::chrono::seconds(60))
        : _end(std::chrono::steady_clock::now() + limit)
    {
    }
    bool Passed() const { return std::chrono::steady_clock::now() >= _end; }

private:
    std::chrono::steady_clock::time_point _end;
};

} // namespace zelvotest
