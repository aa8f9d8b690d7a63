// The blocking pair under the job system's condition waits: a condition variable on the monotonic clock with
// its mutex, made only when the first waiter needs it.
#pragma once

#include <pthread.h>

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

// A sleep without time-out.
inline constexpr UInt32 CONDITION_INFINITE = 0xFFFFFFFF;

struct ConditionRecord
{
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    std::atomic<UChar> initialized; // 0 until Init succeeded

    // Clears the initialised flag.
    void Construct() { initialized.store(0, std::memory_order_relaxed); }
    // Makes the mutex and the condition variable; false (and nothing kept) when either cannot be made.
    [[nodiscard]] Bool Init();
    // Wakes one sleeper (n = 1) or all, after taking and dropping the mutex so that a waiter between its last
    // check and its sleep is not missed. False when the record was never initialised.
    Bool Notify(Int32 n);
    // Destroys both objects when initialised.
    void Destroy();

    void Lock();
    void Unlock();
    // Sleeps with the mutex held for at most milliseconds (CONDITION_INFINITE: no time-out); false on time-out.
    // Any other return counts as a wake-up: the caller tests its condition again.
    Bool Sleep(UInt32 milliseconds);
};

// Test seams: the condition variable's init call (replaceable to make it fail) and, while counting is on, the
// number of Init calls and of mutex takes of all records.
struct ConditionRecordHooks
{
    using CondInitFn = int (*)(pthread_cond_t* condition, const pthread_condattr_t* attributes);
    std::atomic<CondInitFn> condInit;
    std::atomic<Bool> counting;
    std::atomic<Int64> inits;
    std::atomic<Int64> mutexTakes;
};
extern constinit ConditionRecordHooks g_conditionRecordHooks;

} // namespace zelvo
