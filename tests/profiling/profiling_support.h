// What the profiling tests share: writing the spin-lock tracker's switches the way the lock paths read them, and
// a contended lock acquisition.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "zelvo/spinlock.h"

namespace zelvotest
{

// The lock paths read the tracker's switches atomically on every thread; tests write them the same way.
template <typename T, typename V> void SetConfig(T& variable, V value)
{
    __atomic_store_n(&variable, T(value), __ATOMIC_RELAXED);
}

// Takes lock while another thread (without a record: it logs nothing) holds it for 5 ms, so that this thread
// waits; the lock is held by the caller afterwards.
inline void LockContended(zelvo::Spinlock& lock)
{
    std::atomic<bool> held{false};
    std::atomic<bool> trying{false};
    std::thread holder(
        [&]
        {
            lock.Lock();
            held = true;
            // Held until the caller is about to lock, and then long enough that a loaded machine still lets it
            // reach its wait.
            while (!trying)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lock.Unlock();
        });
    while (!held)
        std::this_thread::yield();
    trying = true;
    lock.Lock();
    holder.join();
}

} // namespace zelvotest
