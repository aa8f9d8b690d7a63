// What the profiling tests share: writing the spin-lock tracker's switches the way the lock paths read them.
#pragma once

namespace zelvotest
{

// The lock paths read the tracker's switches atomically on every thread; tests write them the same way.
template <typename T, typename V> void SetConfig(T& variable, V value)
{
    __atomic_store_n(&variable, T(value), __ATOMIC_RELAXED);
}

} // namespace zelvotest
