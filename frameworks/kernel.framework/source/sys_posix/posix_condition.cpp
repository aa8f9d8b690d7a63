// The condition records of the job system's waits on pthread: CLOCK_MONOTONIC time-outs, wake one or all.
#include "sys_posix/zelvo/posix_condition.h"

#include <cerrno>
#include <ctime>

namespace zelvo
{

constinit ConditionRecordHooks g_conditionRecordHooks{&pthread_cond_init, false, 0, 0};

namespace
{

void CountMutexTake()
{
    if (g_conditionRecordHooks.counting.load(std::memory_order_relaxed)) [[unlikely]]
        g_conditionRecordHooks.mutexTakes.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

Bool ConditionRecord::Init()
{
    if (g_conditionRecordHooks.counting.load(std::memory_order_relaxed))
        g_conditionRecordHooks.inits.fetch_add(1, std::memory_order_relaxed);
    if (pthread_mutex_init(&mutex, nullptr) != 0)
        return false;
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
    {
        pthread_mutex_destroy(&mutex);
        return false;
    }
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int made = g_conditionRecordHooks.condInit.load(std::memory_order_acquire)(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (made != 0)
    {
        pthread_mutex_destroy(&mutex);
        return false;
    }
    initialized.store(1, std::memory_order_release);
    return true;
}

Bool ConditionRecord::Notify(Int32 n)
{
    if (!initialized.load(std::memory_order_acquire))
        return false;
    Lock();
    Unlock();
    if (n == 1)
        pthread_cond_signal(&condition);
    else
        pthread_cond_broadcast(&condition);
    return true;
}

void ConditionRecord::Destroy()
{
    if (!initialized.load(std::memory_order_acquire))
        return;
    initialized.store(0, std::memory_order_relaxed);
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void ConditionRecord::Lock()
{
    CountMutexTake();
    pthread_mutex_lock(&mutex);
}

void ConditionRecord::Unlock()
{
    pthread_mutex_unlock(&mutex);
}

Bool ConditionRecord::Sleep(UInt32 milliseconds)
{
    if (milliseconds == CONDITION_INFINITE)
    {
        pthread_cond_wait(&condition, &mutex);
        return true;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return pthread_cond_timedwait(&condition, &mutex, &deadline) != ETIMEDOUT;
}

} // namespace zelvo
