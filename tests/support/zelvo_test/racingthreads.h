// Runs one body on several threads that are released together, to make races likely.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace zelvotest
{

// Calls body(t) for t in 0..count-1, each on a thread of its own; the threads start the body once all of them
// run, and the call returns when all have ended.
template <typename BODY> void RunTogether(int count, BODY body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(size_t(count));
    for (int t = 0; t < count; ++t)
        threads.emplace_back(
            [&, t]
            {
                ++ready;
                while (ready.load() < count)
                    std::this_thread::yield();
                body(t);
            });
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace zelvotest
